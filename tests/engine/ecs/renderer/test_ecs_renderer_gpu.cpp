// The binding over a renderer on lavapipe (each test in a child process with its own device and
// renderer, validation on): start-up, spawning with instances, the destructor hooks against the
// renderer's live counts, the synchronisation systems over submesh, model and submesh entities
// (setter calls counted by link-time wrappers), the render lists, and a spawned box's picture
// against a rasteriser written here.
#include <math.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "engine/ecs/ecs_test_util.h"
#include "engine/ecs/renderer/ecs_renderer_internal.h"
#include "engine/gpu/gpu_target_util.h"
#include "engine/rendering/test_renderer_instance_fixture.h"
#include "setter_counts.h"

namespace {

// A fixture renderer and a world bound to it, with the calling thread as lane 0 of one.
struct Binding {
  InstanceFixture fx;
  EcsTestContext context;
  RendererState* r;
  EcsWorld* w;
  std::vector<std::string> log;
  static void sink(const LogSinkRecord* rec, void* user) {
    ((Binding*)user)->log.push_back(std::string(rec->message, rec->message_len));
  }
  explicit Binding(u32 secondary = 0) {
    r = fx.r;
    w = ecs_world_create();
    ecs_renderer_register_resources(w, r, secondary);
    os_log_set_sink(sink, this);
  }
  ~Binding() {
    os_log_set_sink(nullptr, nullptr);
    ecs_world_destroy(w);
  }
  bool logged(const char* s) const {
    for (const auto& l : log)
      if (l.find(s) != std::string::npos) return true;
    return false;
  }
  u64 id(u32 which) { return ecs_renderer_component(w, which); }
  template <typename T>
  T* get(u64 e, u32 which) {
    return (T*)ecs_get(w, e, id(which));
  }
  void frame() {
    ecs_renderer_register_systems(w);
    ecs_flush(w, 1.0f / 60.0f);
    renderer_drain_static_shadow_boxes(r);
  }
  u32 live_submesh() { return renderer_instance_tables(r)->submesh_instances.count; }
  u32 live_model() { return renderer_instance_tables(r)->model_instances.count; }
  u32 live_material() { return r->materials.handles.count; }
  RendererSubmeshInstance* si(u64 e) {
    const EcsSubMeshInstance* c = get<EcsSubMeshInstance>(e, ERC_SUBMESH_INSTANCE);
    return c ? renderer_get_submesh_instance(r, c->instance) : nullptr;
  }
  EcsRendererSpawnDesc desc(u64 submesh, f32 x) {
    EcsRendererSpawnDesc d = {};
    d.submesh = submesh;
    d.position[0] = x;
    d.rotation[3] = 1;
    d.scale[0] = d.scale[1] = d.scale[2] = 1;
    d.casts_shadow = 1;
    d.view_mask = 1;
    return d;
  }
  // A model of n submeshes (quad, triangle, quad, ...), each with the fixture's first material.
  u64 model(u32 n) {
    std::vector<u64> entries;
    for (u32 i = 0; i < n; i++) entries.insert(entries.end(), {i % 2 ? fx.tri : fx.quad, fx.material});
    return create_model(r, entries.data(), n, 0);
  }
  bool override_bit(u64 h) {
    return (renderer_instance_tables(r)->override_bits[(u32)h >> 6] >> ((u32)h & 63)) & 1;
  }
};

bool visible(RendererState* r, u64 h) {
  return (renderer_get_submesh_instance(r, h)->flags & RENDERER_INSTANCE_VISIBLE) != 0;
}

}  // namespace

TEST(EcsRendererGpu, InitBindsTheRenderer) {
  int fails = renderer_child([] {
    ThreadContext ctx;
    tctx_create(&ctx, 0, 1, nullptr, nullptr, 256ull << 20, 64 << 10);
    tctx_set_current(&ctx);
    RendererInitDesc d = {};
    GpuRenderTargetDesc od = {};
    od.name = "binding output";
    od.width = 64, od.height = 48, od.color_count = 1;
    od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
    od.needs_depth = 1;
    d.output_target = gpu_make_render_target(&od);
    d.output_width = 64, d.output_height = 48;
    d.main_pipeline = renderer_child_pipeline(0);
    EcsWorld* w = ecs_world_create();  // no asset system: no unloaders, nothing reported
    RendererState* r = ecs_renderer_init(w, &d);
    CK(r && ecs_renderer_get(w) == r);
    CK(ecs_resource_get(w, ecs_resource_find(w, "RendererState")) == r);
    CK(ecs_resource_get(w, ecs_resource_find(w, "EcsRenderListsResource")) != nullptr);
    ecs_world_destroy(w);
  });
  EXPECT_EQ(fails, 0);
}

// Spawn rows with a renderer, then the hooks: removing each instance component releases exactly
// its object; a generation-0 value releases nothing; so does a world whose renderer is unbound.
TEST(EcsRendererGpu, SpawnAndHooks) {
  int fails = renderer_child([] {
    for (u32 secondary = 0; secondary < 2; secondary++) {
      Binding b(secondary);
      RendererState* r = b.r;
      EcsRendererSpawnDesc d = b.desc(b.fx.quad, 1);
      d.view_mask = 3;
      const u32 sub0 = b.live_submesh(), mod0 = b.live_model();
      const u64 s = ecs_renderer_spawn(b.w, r, &d);
      RendererSubmeshInstance* inst = b.si(s);
      CK(inst && b.live_submesh() == sub0 + 1);
      CK(inst->view_mask == (secondary ? 0x43 : 0x03));
      CK(b.get<EcsVisibility>(s, ERC_VISIBILITY)->view_mask == 3);
      CK(inst->transform.position[0] == 1);
      // Hidden: the instance exists (shown) and the visibility says hidden.
      d.hidden = 1;
      const u64 h = ecs_renderer_spawn(b.w, r, &d);
      CK(b.si(h) && b.get<EcsVisibility>(h, ERC_VISIBILITY)->visible == 0);
      CK(b.si(h)->flags & RENDERER_INSTANCE_VISIBLE);  // made shown; the first frame hides it
      b.frame();
      CK(!(b.si(h)->flags & RENDERER_INSTANCE_VISIBLE) && (b.si(s)->flags & RENDERER_INSTANCE_VISIBLE));
      // A model: one model instance with a submesh instance per submesh.
      d = b.desc(0, 2);
      d.model = b.model(3);
      const u64 m = ecs_renderer_spawn(b.w, r, &d);
      const EcsModelInstance* mi = b.get<EcsModelInstance>(m, ERC_MODEL_INSTANCE);
      CK(mi && renderer_get_model_instance(r, mi->instance) && b.live_model() == mod0 + 1);
      CK(b.live_submesh() == sub0 + 5);
      CK(renderer_get_model_instance(r, mi->instance)->view_mask == (secondary ? 0x41 : 0x01));
      // Nothing named: reported, the entity kept without geometry.
      d = b.desc(0, 0);
      d.name = secondary ? nullptr : "token";
      const u64 none = ecs_renderer_spawn(b.w, r, &d);
      CK(ecs_is_alive(b.w, none) && !b.si(none) && !b.get<EcsModelInstance>(none, ERC_MODEL_INSTANCE));
      CK(b.logged(secondary ? "ecs_renderer_spawn: no submesh, model or model asset for '(unnamed)': the entity is not drawn"
                            : "ecs_renderer_spawn: no submesh, model or model asset for 'token': the entity is not drawn"));
      CK(b.live_submesh() == sub0 + 5);

      // Hooks as rows: component, entity, expected drops in (submesh, model, material) counts.
      const u64 clone = renderer_clone_material(r, b.fx.material);
      EcsMaterialInstance mat = {clone};
      ecs_set(b.w, s, b.id(ERC_MATERIAL_INSTANCE), &mat);
      const u64 zero = ecs_entity_new(b.w);
      EcsSubMeshInstance zs = {7};  // generation 0
      EcsModelInstance zm = {9};
      EcsMaterialInstance zmat = {b.fx.material & 0xFFFFFFFFull};
      ecs_set(b.w, zero, b.id(ERC_SUBMESH_INSTANCE), &zs);
      ecs_set(b.w, zero, b.id(ERC_MODEL_INSTANCE), &zm);
      ecs_set(b.w, zero, b.id(ERC_MATERIAL_INSTANCE), &zmat);
      struct Row {
        u64 entity;
        u32 component;
        u32 submesh, model, material;
      } rows[] = {
          {s, ERC_MATERIAL_INSTANCE, 0, 0, 1}, {s, ERC_SUBMESH_INSTANCE, 1, 0, 0}, {m, ERC_MODEL_INSTANCE, 3, 1, 0},
          {zero, ERC_SUBMESH_INSTANCE, 0, 0, 0}, {zero, ERC_MODEL_INSTANCE, 0, 0, 0}, {zero, ERC_MATERIAL_INSTANCE, 0, 0, 0},
      };
      for (const Row& row : rows) {
        const u32 a = b.live_submesh(), mo = b.live_model(), ma = b.live_material();
        ecs_remove(b.w, row.entity, b.id(row.component));
        CK(b.live_submesh() == a - row.submesh);
        CK(b.live_model() == mo - row.model);
        CK(b.live_material() == ma - row.material);
      }
      // An unbound renderer: removing releases nothing.
      ecs_resource_set(b.w, ecs_resource_find(b.w, "RendererState"), nullptr);
      const u32 a = b.live_submesh();
      ecs_entity_destroy(b.w, h);
      CK(b.live_submesh() == a);
      ecs_resource_set(b.w, ecs_resource_find(b.w, "RendererState"), r);
    }
  });
  EXPECT_EQ(fails, 0);
}

// Submesh and model entities: what reaches their instances in the next frame, and what an
// unchanged table costs (no setter call).
TEST(EcsRendererGpu, InstanceSync) {
  int fails = renderer_child([] {
    Binding b;
    RendererState* r = b.r;
    r->shadows_enabled = 1;
    u64 e[3];
    for (u32 i = 0; i < 3; i++) {
      EcsRendererSpawnDesc d = b.desc(b.fx.quad, (f32)i);
      e[i] = ecs_renderer_spawn(b.w, r, &d);
    }
    EcsRendererSpawnDesc md = b.desc(0, 5);
    md.model = b.model(2);
    const u64 m = ecs_renderer_spawn(b.w, r, &md);
    const u64 mh = b.get<EcsModelInstance>(m, ERC_MODEL_INSTANCE)->instance;
    b.frame();
    setter_counts_reset();
    b.frame();
    CK(g_setter_counts.total() == 0);  // nothing changed: nothing pushed

    // A move reaches the instance; the per-table gate pushes the whole table once.
    EcsTransform t = {{7, 8, 9}, {0, 0, 0, 1}, {1, 1, 1}};
    ecs_renderer_set_transform(b.w, e[1], &t);
    b.frame();
    CK(b.si(e[1])->transform.position[1] == 8 && b.si(e[0])->transform.position[0] == 0);
    CK(g_setter_counts.transform == 3 && g_setter_counts.visible == 3 && g_setter_counts.model_transform == 0);
    setter_counts_reset();
    b.frame();
    CK(g_setter_counts.total() == 0);

    // Hidden: the flag clears and the last transform is kept; shown again, the move arrives.
    EcsVisibility v = *b.get<EcsVisibility>(e[2], ERC_VISIBILITY);
    v.visible = 0;
    ecs_set(b.w, e[2], b.id(ERC_VISIBILITY), &v);
    b.frame();
    CK(!(b.si(e[2])->flags & RENDERER_INSTANCE_VISIBLE));
    t.position.x = -4;
    ecs_renderer_set_transform(b.w, e[2], &t);
    b.frame();
    CK(b.si(e[2])->transform.position[0] == 2);
    v.visible = 1;
    ecs_set(b.w, e[2], b.id(ERC_VISIBILITY), &v);
    b.frame();
    CK((b.si(e[2])->flags & RENDERER_INSTANCE_VISIBLE) && b.si(e[2])->transform.position[0] == -4);

    // The model entity: transform and hidden shadow.
    ecs_renderer_set_transform(b.w, m, &t);
    b.frame();
    CK(renderer_get_model_instance(r, mh)->transform.position[0] == -4);
    v = *b.get<EcsVisibility>(m, ERC_VISIBILITY);
    v.visible = 0, v.hidden_shadow = 1;
    ecs_set(b.w, m, b.id(ERC_VISIBILITY), &v);
    b.frame();
    CK(renderer_get_model_instance(r, mh)->visible == 0 && renderer_get_model_instance(r, mh)->hidden_shadow == 1);

    // Static shadow: set by the tag, kept after the tag goes.
    EcsStaticShadow tag = {};
    ecs_set(b.w, e[0], b.id(ERC_STATIC_SHADOW), &tag);
    ecs_set(b.w, m, b.id(ERC_STATIC_SHADOW), &tag);
    b.frame();
    CK(b.si(e[0])->flags & RENDERER_INSTANCE_STATIC_SHADOW);
    CK(renderer_get_model_instance(r, mh)->static_shadow == 1);
    ecs_remove(b.w, e[0], b.id(ERC_STATIC_SHADOW));
    b.frame();
    CK(b.si(e[0])->flags & RENDERER_INSTANCE_STATIC_SHADOW);

    // Projection override follows the component both ways.
    const u64 ov = ecs_component_register(b.w, sizeof(EcsProjectionOverride), alignof(EcsProjectionOverride),
                                          "EcsProjectionOverride");
    EcsProjectionOverride po = {1};
    const u64 h1 = b.get<EcsSubMeshInstance>(e[1], ERC_SUBMESH_INSTANCE)->instance;
    ecs_set(b.w, e[1], ov, &po);
    b.frame();
    CK(b.override_bit(h1) && !b.override_bit(b.get<EcsSubMeshInstance>(e[2], ERC_SUBMESH_INSTANCE)->instance));
    ecs_remove(b.w, e[1], ov);
    b.frame();
    CK(!b.override_bit(h1));

    // A material instance reaches the instance; removing it destroys the material. The instance
    // keeps the handle until it gets another, and that handle is stale: it names no material, also
    // once its slot holds a new one.
    const u64 blue = renderer_clone_material(r, b.fx.material);
    EcsMaterialInstance mat = {blue};
    ecs_set(b.w, e[1], b.id(ERC_MATERIAL_INSTANCE), &mat);
    ecs_set(b.w, m, b.id(ERC_MATERIAL_INSTANCE), &mat);  // a model takes it on every submesh
    b.frame();
    CK(renderer_submesh_instance_get_material(r, h1) == blue);
    const RendererModelInstance* mrec = renderer_get_model_instance(r, mh);
    for (u32 k = 0; k < mrec->lods.items[0].meshes.items[0].instances.count; k++)
      CK(renderer_submesh_instance_get_material(r, mrec->lods.items[0].meshes.items[0].instances.items[k]) == blue);
    ecs_remove(b.w, e[1], b.id(ERC_MATERIAL_INSTANCE));
    b.frame();
    CK(renderer_material_data(r, blue) == nullptr);
    const u64 kept = renderer_submesh_instance_get_material(r, h1);
    CK(kept == blue && renderer_material_data(r, kept) == nullptr);
    const u64 next = renderer_clone_material(r, b.fx.material);
    CK((u32)next == (u32)blue && next != blue);  // the freed slot, a new generation
    CK(renderer_material_data(r, next) != nullptr && renderer_material_data(r, kept) == nullptr);
    b.frame();  // the stale handle is skipped by the draw
    CK(renderer_material_data(r, renderer_submesh_instance_get_material(r, h1)) == nullptr);
  });
  EXPECT_EQ(fails, 0);
}

// Submesh entities over an owner instantiated from a two-level model (3 and 2 submeshes).
TEST(EcsRendererGpu, SubmeshEntities) {
  int fails = renderer_child([] {
    Binding b;
    RendererState* r = b.r;
    EcsRendererSpawnDesc d = b.desc(0, 0);
    d.model = b.model(3);
    const u64 owner = ecs_renderer_spawn(b.w, r, &d);
    const u64 mh = b.get<EcsModelInstance>(owner, ERC_MODEL_INSTANCE)->instance;
    add_lod(r, mh, b.model(2), 0.1f);
    RendererModelInstance* mi = renderer_get_model_instance(r, mh);
    CK(mi->lods.count == 2);
    auto slot = [&](u32 lod, u32 s) { return ecs_renderer_slot_instance(&mi->lods.items[lod], s); };
    // Slots 1 and 2 get submesh entities under the owner with an identity local transform.
    const EcsTransform identity = {{0, 0, 0}, {0, 0, 0, 1}, {1, 1, 1}};
    u64 sub[3] = {};
    for (u32 s = 1; s < 3; s++) {
      sub[s] = ecs_entity_new(b.w);
      EcsSubMesh sm = {};
      sm.model = owner, sm.slot = s;
      ecs_set(b.w, sub[s], b.id(ERC_SUBMESH), &sm);
      EcsParent p = {owner};
      ecs_set(b.w, sub[s], b.id(ERC_PARENT), &p);
      ecs_set(b.w, sub[s], b.id(ERC_LOCAL_TRANSFORM), &identity);
      ecs_set(b.w, sub[s], b.id(ERC_WORLD_TRANSFORM), &identity);
      EcsVisibility v = {1, 1, 0, 0, 1};
      ecs_set(b.w, sub[s], b.id(ERC_VISIBILITY), &v);
    }
    b.frame();
    setter_counts_reset();
    b.frame();
    CK(g_setter_counts.slot_transforms == 0 && g_setter_counts.material == 0);
    CK(!ecs_has(b.w, sub[1], b.id(ERC_SUBMESH_OWN_TRANSFORM)));

    // A slot's material reaches every level that has the slot; the shorter level is left alone.
    const u64 red = renderer_clone_material(r, b.fx.material);
    EcsMaterialInstance mat = {red};
    ecs_set(b.w, sub[1], b.id(ERC_MATERIAL_INSTANCE), &mat);
    const u64 green = renderer_clone_material(r, b.fx.material);
    EcsMaterialInstance mat2 = {green};
    ecs_set(b.w, sub[2], b.id(ERC_MATERIAL_INSTANCE), &mat2);
    b.frame();
    CK(renderer_submesh_instance_get_material(r, slot(0, 1)) == red);
    CK(renderer_submesh_instance_get_material(r, slot(1, 1)) == red);
    CK(renderer_submesh_instance_get_material(r, slot(0, 2)) == green);
    CK(slot(1, 2) == 0);
    CK(renderer_submesh_instance_get_material(r, slot(0, 0)) == b.fx.material);

    // Visibility is pushed every frame, whoever changed the instance meanwhile.
    EcsVisibility v = {0, 1, 0, 0, 1};
    ecs_set(b.w, sub[1], b.id(ERC_VISIBILITY), &v);
    b.frame();
    CK(!visible(r, slot(0, 1)) && !visible(r, slot(1, 1)) && visible(r, slot(0, 2)));
    renderer_submesh_instance_set_visible(r, slot(0, 1), 1);
    b.frame();
    CK(!visible(r, slot(0, 1)));

    // The own transform: a moved slot gets its world transform and the tag; back at the
    // identity under its owner, the slot follows the model again and the tag goes.
    const EcsTransform moved = {{0, 3, 0}, {0, 0, 0, 1}, {1, 1, 1}};
    ecs_set(b.w, sub[2], b.id(ERC_LOCAL_TRANSFORM), &moved);
    ecs_set(b.w, sub[2], b.id(ERC_WORLD_TRANSFORM), &moved);
    setter_counts_reset();
    b.frame();
    CK(ecs_has(b.w, sub[2], b.id(ERC_SUBMESH_OWN_TRANSFORM)) && g_setter_counts.slot_transforms == 1);
    CK(renderer_get_submesh_instance(r, slot(0, 2))->transform.position[1] == 3);
    CK(!ecs_has(b.w, sub[1], b.id(ERC_SUBMESH_OWN_TRANSFORM)));
    ecs_set(b.w, sub[2], b.id(ERC_LOCAL_TRANSFORM), &identity);
    ecs_set(b.w, sub[2], b.id(ERC_WORLD_TRANSFORM), &identity);
    b.frame();
    CK(!ecs_has(b.w, sub[2], b.id(ERC_SUBMESH_OWN_TRANSFORM)));
    CK(renderer_get_submesh_instance(r, slot(0, 2))->transform.position[1] == 0);

    // Orphans are left alone.
    EcsSubMeshOrphan orphan = {};
    ecs_set(b.w, sub[1], b.id(ERC_SUBMESH_ORPHAN), &orphan);
    mat2.material = renderer_clone_material(r, b.fx.material);
    ecs_set(b.w, sub[1], b.id(ERC_MATERIAL_INSTANCE), &mat2);
    v.visible = 1;
    ecs_set(b.w, sub[1], b.id(ERC_VISIBILITY), &v);
    b.frame();
    CK(renderer_submesh_instance_get_material(r, slot(0, 1)) != mat2.material && !visible(r, slot(0, 1)));

    // Destroying the model entity destroys its submesh entities.
    Allocator* a = ecs_renderer_alloc_ensure(b.w);
    EcsSubMeshChildren children = {};
    children.capacity = children.count = 3;
    children.entities = (u64*)a->alloc(a->ctx, 3 * sizeof(u64), 16, 1);
    memcpy(children.entities, sub, sizeof(sub));
    children.allocator = a;
    ecs_set(b.w, owner, b.id(ERC_SUBMESH_CHILDREN), &children);
    const u32 live = b.live_model();
    ecs_entity_destroy(b.w, owner);
    CK(!ecs_is_alive(b.w, sub[1]) && !ecs_is_alive(b.w, sub[2]) && b.live_model() == live - 1);
  });
  EXPECT_EQ(fails, 0);
}

// ---------------------------------------------------------------------------------------------
// The binding's picture: a unit box spawned through ecs_renderer_spawn, drawn by the real frame
// (one sample, fixed High quality, validation and synchronization validation on) into a small
// sRGB output and read back, against a rasteriser written here.

namespace {

constexpr u32 kPicW = 96, kPicH = 72;
// The rasteriser's grid: lavapipe places vertices on a 1/256 pixel grid (8 sub-pixel bits).
constexpr f64 kSubpixel = 256.0;
constexpr f64 kEdgeBand = 1e-3;  // pixel centres this close to an edge are not compared

// A unit box around the origin: four vertices per face with the face's normal, counter-clockwise
// seen from outside.
u64 upload_unit_box(RendererState* r) {
  std::vector<v3> pos, nrm;
  std::vector<v2> uv;
  std::vector<u16> idx;
  for (u32 axis = 0; axis < 3; axis++)
    for (i32 s = -1; s <= 1; s += 2) {
      f32 n[3] = {}, u[3] = {}, v[3] = {};
      n[axis] = (f32)s;
      u[(axis + 1) % 3] = 1;
      v[(axis + 2) % 3] = 1;
      const f32 corner[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
      const u16 base = (u16)pos.size();
      for (u32 k = 0; k < 4; k++) {
        const f32 a = corner[k][0], b = corner[k][1];
        pos.push_back(v3{0.5f * (n[0] + a * u[0] + b * v[0]), 0.5f * (n[1] + a * u[1] + b * v[1]),
                         0.5f * (n[2] + a * u[2] + b * v[2])});
        nrm.push_back(v3{n[0], n[1], n[2]});
        uv.push_back(v2{0.5f + 0.5f * a, 0.5f + 0.5f * b});
      }
      if (s > 0) idx.insert(idx.end(), {base, (u16)(base + 1), (u16)(base + 2), base, (u16)(base + 2), (u16)(base + 3)});
      else idx.insert(idx.end(), {base, (u16)(base + 2), (u16)(base + 1), base, (u16)(base + 3), (u16)(base + 2)});
    }
  SubMeshDesc d = {};
  d.vertex_count = (u32)pos.size();
  d.positions = pos.data(), d.normals = nrm.data(), d.uvs = uv.data();
  d.index_format = GPU_INDEX_FORMAT_U16;
  d.indices = idx.data();
  d.index_count = (u32)idx.size();
  return renderer_upload_submesh(r, &d);
}

// Expected coverage of the box at `offset`: 1 covered, 0 not, 2 not compared. Each triangle's
// projected corners are placed on the sub-pixel grid; a pixel centre is covered when it is inside
// a triangle or on an edge that is a top or left edge (y down); centres within kEdgeBand of any
// triangle edge are left out.
std::vector<u8> rasterise_box(const Camera& cam, const f32 offset[3]) {
  const f32* m = cam.view_proj.m;
  const bool y_down = camera_clip_conventions().ndc_y_down != 0;
  f64 sx[8], sy[8];
  for (u32 c = 0; c < 8; c++) {
    const f64 p[3] = {offset[0] + ((c & 1) ? 0.5 : -0.5), offset[1] + ((c & 2) ? 0.5 : -0.5),
                      offset[2] + ((c & 4) ? 0.5 : -0.5)};
    const f64 cx = m[0] * p[0] + m[4] * p[1] + m[8] * p[2] + m[12];
    const f64 cy = m[1] * p[0] + m[5] * p[1] + m[9] * p[2] + m[13];
    const f64 cw = m[3] * p[0] + m[7] * p[1] + m[11] * p[2] + m[15];
    const f64 x = (cx / cw * 0.5 + 0.5) * kPicW, y = ((y_down ? cy : -cy) / cw * 0.5 + 0.5) * kPicH;
    sx[c] = nearbyint(x * kSubpixel) / kSubpixel;
    sy[c] = nearbyint(y * kSubpixel) / kSubpixel;
  }
  // Two triangles per face, corners by their bits (x, y, z).
  static const u8 kFaces[6][4] = {{0, 2, 6, 4}, {1, 3, 7, 5}, {0, 1, 5, 4}, {2, 3, 7, 6}, {0, 1, 3, 2}, {4, 5, 7, 6}};
  std::vector<u8> out((size_t)kPicW * kPicH, 0);
  for (u32 py = 0; py < kPicH; py++)
    for (u32 px = 0; px < kPicW; px++) {
      const f64 qx = px + 0.5, qy = py + 0.5;
      bool inside = false, near = false;
      for (const auto& f : kFaces)
        for (u32 t = 0; t < 2; t++) {
          u32 v[3] = {f[0], f[1 + t], f[2 + t]};
          f64 area = (sx[v[1]] - sx[v[0]]) * (sy[v[2]] - sy[v[0]]) - (sy[v[1]] - sy[v[0]]) * (sx[v[2]] - sx[v[0]]);
          if (area == 0) continue;
          if (area < 0) std::swap(v[1], v[2]);
          bool in = true;
          for (u32 e = 0; e < 3; e++) {
            const f64 ax = sx[v[e]], ay = sy[v[e]], bx = sx[v[(e + 1) % 3]], by = sy[v[(e + 1) % 3]];
            const f64 dx = bx - ax, dy = by - ay;
            const f64 side = dx * (qy - ay) - dy * (qx - ax);  // > 0: the triangle's side
            const bool top_left = -dy > 0 || (dy == 0 && dx > 0);
            if (side < 0 || (side == 0 && !top_left)) in = false;
            // Distance from the centre to the edge's segment.
            const f64 len2 = dx * dx + dy * dy;
            f64 k = ((qx - ax) * dx + (qy - ay) * dy) / len2;
            k = k < 0 ? 0 : k > 1 ? 1 : k;
            const f64 ex = ax + k * dx - qx, ey = ay + k * dy - qy;
            if (ex * ex + ey * ey < kEdgeBand * kEdgeBand) near = true;
          }
          inside = inside || in;
        }
      out[(size_t)py * kPicW + px] = near ? 2 : inside ? 1 : 0;
    }
  return out;
}

struct PictureCounts {
  u32 compared = 0, inside = 0, wrong = 0, red = 0, blue = 0, lit = 0;
};

// Drawn pixels (anything but the black clear) against the expected coverage; red and blue count
// the covered pixels whose red (blue) channel exceeds both others.
PictureCounts compare_picture(const std::vector<u8>& img, const std::vector<u8>& expect) {
  PictureCounts c;
  for (size_t p = 0; p < expect.size(); p++) {
    const u8* px = &img[4 * p];
    const bool drawn = px[0] || px[1] || px[2];
    c.lit += drawn;
    if (expect[p] == 2) continue;
    c.compared++;
    if (expect[p] == 1) c.inside++;
    if (drawn != (expect[p] == 1)) c.wrong++;
    if (expect[p] == 1 && px[0] > px[1] && px[0] > px[2]) c.red++;
    if (expect[p] == 1 && px[2] > px[0] && px[2] > px[1]) c.blue++;
  }
  return c;
}

}  // namespace

TEST(EcsRendererGpu, PictureOfASpawnedBox) {
  int fails = renderer_child(
      [] {
        EcsTestContext context;
        GpuRenderTargetDesc od = {};
        od.name = "binding picture output";
        od.width = kPicW, od.height = kPicH, od.color_count = 1;
        od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
        od.needs_depth = 1;
        const GpuRenderTarget output = gpu_make_render_target(&od);
        RendererInitDesc d = {};
        d.output_target = output;
        d.output_width = kPicW, d.output_height = kPicH;
        d.dynamic_quality_off = 1;
        d.quality_set = 1;
        d.quality_level = RENDERER_QUALITY_HIGH;
        d.msaa_samples = 1;
        RendererState* r = renderer_init(&d);
        CK(r && (renderer_default_material(r) >> 32));
        if (!r) return;
        EcsWorld* w = ecs_world_create();
        ecs_renderer_register_resources(w, r, 0);
        const u64 box = upload_unit_box(r);
        const u64 red = renderer_clone_material(r, renderer_default_material(r));
        const u64 blue = renderer_clone_material(r, renderer_default_material(r));
        material_set_color(r, red, "color", ColorF32{1, 0, 0, 1});
        material_set_color(r, blue, "color", ColorF32{0, 0, 1, 1});
        CK((box >> 32) && (red >> 32) && (blue >> 32));
        // A camera up and to the side, lit from where it stands: every face it sees is lit.
        const v3 eye = {1.9f, 2.3f, 2.9f};
        Camera cam = {};
        CameraDesc cd = {};
        cd.pos = eye;
        cd.fov = 45.0f;
        camera_init(&cam, &cd);
        camera_update(&cam, kPicW, kPicH);
        RendererDirectionalLight light = {};
        light.direction = v3{-eye.x, -eye.y, -eye.z};
        light.color = v3{1, 1, 1};
        light.intensity = 60000;
        renderer_set_directional_lights(r, &light, 1);
        RendererBeginFrameDesc fr = {};
        fr.camera = &cam;
        fr.views[0] = fr.views[1] = &cam;
        fr.clear_color[3] = 1.0f;
        // One frame: the binding's systems, then the renderer's frame.
        auto frame = [&] {
          ecs_renderer_register_systems(w);
          ecs_flush(w, 1.0f / 60.0f);
          renderer_drain_static_shadow_boxes(r);
          for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
          gpu_begin_frame();
          renderer_draw_frame(r, &fr);
          gpu_end_frame();
        };
        auto picture = [&] {
          gpu_wait_idle();
          std::vector<u8> img = gpu_test_read_texture(gpu_get_render_target_color(output, 0), 0, 0, 4);
          CK(img.size() == (size_t)kPicW * kPicH * 4);
          img.resize((size_t)kPicW * kPicH * 4);
          return img;
        };
        EcsRendererSpawnDesc sd = {};
        sd.submesh = box;
        sd.material = red;
        sd.rotation[3] = 1;
        sd.scale[0] = sd.scale[1] = sd.scale[2] = 1;
        sd.view_mask = 1;
        sd.name = "box";
        const u64 e = ecs_renderer_spawn(w, r, &sd);
        CK(ecs_get(w, e, ecs_renderer_component(w, ERC_SUBMESH_INSTANCE)) != nullptr);
        // Pipelines are compiled while the first frames run; the picture is the third.
        for (u32 f = 0; f < 3; f++) frame();
        const f32 at_origin[3] = {0, 0, 0};
        PictureCounts c = compare_picture(picture(), rasterise_box(cam, at_origin));
        fprintf(stderr, "at the origin: compared %u inside %u wrong %u red %u\n", c.compared, c.inside, c.wrong, c.red);
        CK(c.wrong == 0 && c.inside > 600 && c.compared > kPicW * kPicH - 60 && c.red == c.inside);
        // A new world transform: the box is drawn there in the next frame.
        const f32 moved[3] = {0.25f, 0.0f, -0.5f};
        const EcsTransform t = {{moved[0], moved[1], moved[2]}, {0, 0, 0, 1}, {1, 1, 1}};
        ecs_set(w, e, ecs_renderer_component(w, ERC_WORLD_TRANSFORM), &t);
        frame();
        c = compare_picture(picture(), rasterise_box(cam, moved));
        fprintf(stderr, "moved: compared %u inside %u wrong %u red %u\n", c.compared, c.inside, c.wrong, c.red);
        CK(c.wrong == 0 && c.inside > 500 && c.red == c.inside);
        // Hidden: nothing is drawn in the next frame.
        const u64 vis_id = ecs_renderer_component(w, ERC_VISIBILITY);
        EcsVisibility v = *(const EcsVisibility*)ecs_get(w, e, vis_id);
        v.visible = 0;
        ecs_set(w, e, vis_id, &v);
        frame();
        c = compare_picture(picture(), rasterise_box(cam, moved));
        CK(c.lit == 0);
        // Shown again with a blue clone as its material instance: blue where it was red.
        v.visible = 1;
        ecs_set(w, e, vis_id, &v);
        const EcsMaterialInstance mat = {blue};
        ecs_set(w, e, ecs_renderer_component(w, ERC_MATERIAL_INSTANCE), &mat);
        frame();
        c = compare_picture(picture(), rasterise_box(cam, moved));
        fprintf(stderr, "blue: compared %u inside %u wrong %u blue %u red %u\n", c.compared, c.inside, c.wrong, c.blue,
                c.red);
        CK(c.wrong == 0 && c.blue == c.inside && c.red == 0);
        ecs_world_destroy(w);
      },
      kPicW, kPicH);
  EXPECT_EQ(fails, 0);
}
