// Decal and reflection probe components: a decal is made once its textures are resident, kept in
// step with its component, transform and visibility, and released with the component; a probe is
// made on first sight with the cube texture of its environment asset once that is ready, and the
// render lists whose versions changed are handed to the probes for capture.
#include <math.h>
#include <string.h>

#include "engine/assets/asset_system.h"
#include "engine/ecs/renderer/ecs_renderer_internal.h"
#include "lib/formats/formats_types.h"

// ---------------------------------------------------------------------------------------------
// Reflected types with their ranges

namespace {

// The flags say which bounds count, so the 0 in the maximum's place is not a limit here.
constexpr FieldRange k_at_least_0 = FieldRange{0.0, 0, 0, 0, 0, RANGE_HAS_MIN};
constexpr FieldRange k_fade = FieldRange{0.0, 8.0, 0, 0, 0, RANGE_HAS_MIN | RANGE_HAS_MAX};
constexpr FieldRange k_unit = FieldRange{0.0, 1.0, 0, 0, 0, RANGE_HAS_MIN | RANGE_HAS_MAX};

// Returns a copy of the field with its range attached. Only the pointer is stored, so the range
// must live as long as the table, as the constants above do.
constexpr FieldInfo ranged(FieldInfo f, const FieldRange* r) {
  f.range = r;
  return f;
}

#define COLOR(T, m) REFLECT_FIELD_T(T, m, FIELD_TYPE_STRUCT, &type_info_color_f32)
#define REF(T, m) REFLECT_FIELD(T, m, FIELD_TYPE_ASSET_REF)

// The ranges here are what decal_desc clamps to. Fields without one, such as normal_fade, have no
// range of their own. The entry count is repeated by hand in type_info_ecs_decal and must follow
// any field added or removed.
const FieldInfo k_decal_fields[] = {
    REF(EcsDecal, albedo),
    REF(EcsDecal, normal),
    REF(EcsDecal, orm),
    REFLECT_FIELD(EcsDecal, size, FIELD_TYPE_VEC3),
    COLOR(EcsDecal, color),
    ranged(REFLECT_FIELD(EcsDecal, emission_intensity, FIELD_TYPE_F32), &k_at_least_0),
    ranged(REFLECT_FIELD(EcsDecal, fade_upper, FIELD_TYPE_F32), &k_fade),
    ranged(REFLECT_FIELD(EcsDecal, fade_lower, FIELD_TYPE_F32), &k_fade),
    REFLECT_FIELD(EcsDecal, normal_fade, FIELD_TYPE_F32),
    ranged(REFLECT_FIELD(EcsDecal, normal_strength, FIELD_TYPE_F32), &k_unit),
    REFLECT_FIELD(EcsDecal, layers, FIELD_TYPE_U32),
    REFLECT_FIELD(EcsDecal, priority, FIELD_TYPE_U32),
};

// Only intensity, blend_distance and max_distance carry a range. The 17 in the type info below has
// to match the number of entries.
const FieldInfo k_probe_fields[] = {
    REFLECT_FIELD(EcsReflectionProbe, size, FIELD_TYPE_VEC3),
    REFLECT_FIELD(EcsReflectionProbe, origin_offset, FIELD_TYPE_VEC3),
    ranged(REFLECT_FIELD(EcsReflectionProbe, intensity, FIELD_TYPE_F32), &k_at_least_0),
    ranged(REFLECT_FIELD(EcsReflectionProbe, blend_distance, FIELD_TYPE_F32), &k_at_least_0),
    ranged(REFLECT_FIELD(EcsReflectionProbe, max_distance, FIELD_TYPE_F32), &k_at_least_0),
    REFLECT_FIELD(EcsReflectionProbe, projection_size, FIELD_TYPE_VEC3),
    REFLECT_FIELD(EcsReflectionProbe, box_projection, FIELD_TYPE_BOOL),
    REFLECT_FIELD(EcsReflectionProbe, interior, FIELD_TYPE_BOOL),
    REFLECT_FIELD(EcsReflectionProbe, enable_shadows, FIELD_TYPE_BOOL),
    REFLECT_FIELD(EcsReflectionProbe, ambient_mode, FIELD_TYPE_U32),
    COLOR(EcsReflectionProbe, ambient_color),
    REFLECT_FIELD(EcsReflectionProbe, ambient_color_energy, FIELD_TYPE_F32),
    REFLECT_FIELD(EcsReflectionProbe, cull_mask, FIELD_TYPE_U32),
    REFLECT_FIELD(EcsReflectionProbe, update_mode, FIELD_TYPE_U32),
    REFLECT_FIELD(EcsReflectionProbe, locked, FIELD_TYPE_BOOL),
    REF(EcsReflectionProbe, source),
    REFLECT_FIELD(EcsReflectionProbe, source_intensity, FIELD_TYPE_F32),
};

#undef COLOR
#undef REF

}  // namespace

const TypeInfo type_info_ecs_decal = reflect_type("EcsDecal", sizeof(EcsDecal), 8, k_decal_fields, 12);
const TypeInfo type_info_ecs_reflection_probe =
    reflect_type("EcsReflectionProbe", sizeof(EcsReflectionProbe), 8, k_probe_fields, 17);

namespace {

#define FETCH(run, terms, p)                 \
  void* p[sizeof(terms) / sizeof(terms[0])]; \
  ecs_run_fetch(run, terms, (i32)(sizeof(terms) / sizeof(terms[0])), p)

// ---------------------------------------------------------------------------------------------
// Decals

RendererDecalDesc decal_desc(const EcsDecal* decal, const WorldTransform* t) {
  // Clamping works on a copy, so the component keeps the values it was given and only the renderer
  // sees the limited ones.
  EcsDecal c = *decal;
  reflect_clamp_struct(&type_info_ecs_decal, &c);
  RendererDecalDesc d = {};
  d.position = t->position;
  d.rotation[0] = t->rotation.x, d.rotation[1] = t->rotation.y, d.rotation[2] = t->rotation.z;
  d.rotation[3] = t->rotation.w;
  // The absolute scale keeps a mirrored entity from turning the size negative: size 2 at scale -3
  // gives 6.
  d.size = v3{c.size[0] * fabsf(t->scale.x), c.size[1] * fabsf(t->scale.y), c.size[2] * fabsf(t->scale.z)};
  d.albedo = c.albedo.handle;
  d.normal = c.normal.handle;
  d.orm = c.orm.handle;
  d.color[0] = c.color.r, d.color[1] = c.color.g, d.color[2] = c.color.b, d.color[3] = c.color.a;
  d.emission_intensity = c.emission_intensity;
  d.fade_upper = c.fade_upper;
  d.fade_lower = c.fade_lower;
  d.normal_fade = c.normal_fade;
  d.normal_strength = c.normal_strength;
  // Only the low 8 bits fit the mask, and an empty mask is taken as every layer: 0x105 gives 5,
  // while 0 and 0x100 both give 255.
  d.layer_mask = (u8)(c.layers & 0xFF) ? (u8)(c.layers & 0xFF) : (u8)255;
  // Limited before the cast, which would otherwise wrap: 300 becomes 255 and not 44.
  d.priority = (u8)(c.priority > 255 ? 255 : c.priority);
  return d;
}

// Makes the decal when its textures are resident (hidden when its entity is), and stores its
// handle, or 0 when it was not made.
void make_decal(EcsWorld* w, RendererState* r, u64 e, const RendererDecalDesc* d) {
  u64 decal = 0;
  if (renderer_decal_textures_pending(r, d) == 0) {
    decal = renderer_create_decal(r, d);
    // Visibility is applied at creation because sync_decal_visibility_system passes over tables
    // that have not changed and could miss a decal made later.
    const EcsVisibility* v = (const EcsVisibility*)ecs_get(w, e, ecs_renderer_component(w, ERC_VISIBILITY));
    if (v && !v->visible && ecs_renderer_handle_valid(decal)) renderer_decal_set_visible(r, decal, 0);
  }
  EcsDecalInstance inst = {decal};
  // Stored even when the handle is 0, so the entity counts as handled instead of still waiting for
  // its decal.
  ecs_set(w, e, ECS_RENDERER_ID(w, EcsDecalInstance), &inst);
}

}  // namespace

// Brings existing decals in step with their component and transform. While the textures stay the
// same the decal is updated in place; when they differ, the state of the new ones decides whether
// it is updated, made, sent back to wait or dropped.
void sync_decals_system(EcsSystemRun* run) {
  if (!ecs_run_table_changed(run)) return;
  FETCH(run, t_sync_decals, p);
  const EcsDecal* decals = (const EcsDecal*)p[0];
  const WorldTransform* t = (const WorldTransform*)p[1];
  const EcsDecalInstance* inst = (const EcsDecalInstance*)p[2];
  RendererState* r = (RendererState*)p[3];
  if (!decals || !t || !inst || !r) return;
  EcsWorld* w = run->world;
  for (i32 i = 0; i < run->count; i++) {
    const u64 e = run->entities[i];
    const RendererDecalDesc d = decal_desc(&decals[i], &t[i]);
    const u64 handle = inst[i].decal;
    // Null both for an entity whose decal was not made and for a handle the renderer no longer
    // finds, so the two are treated alike below.
    const RendererDecalDesc* held = ecs_renderer_handle_valid(handle) ? renderer_get_decal(r, handle) : nullptr;
    if (held && held->albedo == d.albedo && held->normal == d.normal && held->orm == d.orm) {
      renderer_set_decal(r, handle, &d);
      continue;
    }
    // 0 means that the textures are resident and 1 that they are still loading. Any other value
    // falls to the last branch, where waiting would not help.
    const u32 pending = renderer_decal_textures_pending(r, &d);
    if (pending == 0) {
      if (held)
        renderer_set_decal(r, handle, &d);
      else
        make_decal(w, r, e, &d);
    } else if (pending == 1) {
      // Waits in create_decals_system until the textures are resident; the instance's hook
      // destroys the decal it names.
      ecs_remove(w, e, ECS_RENDERER_ID(w, EcsDecalInstance));
    } else if (held) {
      renderer_destroy_decal(r, handle);
      // The component stays with a handle of 0, unlike in the loading case, so the entity does not
      // go back to waiting. A later change of textures is picked up by this system.
      EcsDecalInstance none = {0};
      ecs_set(w, e, ECS_RENDERER_ID(w, EcsDecalInstance), &none);
    }
  }
}

// Makes the decals that were waiting for textures. It has no test for a changed table, because a
// texture can finish loading without any component changing.
void create_decals_system(EcsSystemRun* run) {
  FETCH(run, t_create_decals, p);
  const EcsDecal* decals = (const EcsDecal*)p[0];
  const WorldTransform* t = (const WorldTransform*)p[1];
  RendererState* r = (RendererState*)p[3];
  if (!decals || !t || !r) return;
  for (i32 i = 0; i < run->count; i++) {
    const RendererDecalDesc d = decal_desc(&decals[i], &t[i]);
    if (renderer_decal_textures_pending(r, &d) == 1) continue;  // loading: next frame
    // Also reached when the textures are neither resident nor loading; make_decal then stores 0,
    // which ends the wait.
    make_decal(run->world, r, run->entities[i], &d);
  }
}

void sync_decal_visibility_system(EcsSystemRun* run) {
  if (!ecs_run_table_changed(run)) return;
  FETCH(run, t_decal_visibility, p);
  const EcsDecalInstance* inst = (const EcsDecalInstance*)p[0];
  const EcsVisibility* v = (const EcsVisibility*)p[1];
  RendererState* r = (RendererState*)p[2];
  if (!inst || !v || !r) return;
  for (i32 i = 0; i < run->count; i++)
    if (ecs_renderer_handle_valid(inst[i].decal)) renderer_decal_set_visible(r, inst[i].decal, v[i].visible);
}

// Only removes the instance component. The decal itself is destroyed by that component's hook, so
// no renderer call is needed here.
void release_orphan_decals_system(EcsSystemRun* run) {
  const u64 id = ECS_RENDERER_ID(run->world, EcsDecalInstance);
  for (i32 i = 0; i < run->count; i++) ecs_remove(run->world, run->entities[i], id);
}

// ---------------------------------------------------------------------------------------------
// Reflection probes

namespace {

// Tells whether a probe still has a cube to fetch: its environment is ready, and it has neither a
// cube nor a recorded rejection. Without the last two tests a finished or rejected probe would
// make its table be worked through on every run.
bool probe_env_ready(EcsWorld* w, AssetSystem* assets, u64 e, const EcsReflectionProbe* probe) {
  if (!ecs_renderer_env_ready(assets, &probe->source)) return false;
  const EcsReflectionProbeInstance* inst =
      (const EcsReflectionProbeInstance*)ecs_get(w, e, ECS_RENDERER_ID(w, EcsReflectionProbeInstance));
  return !inst || (!ecs_renderer_handle_valid(inst->cube_texture) && !inst->env_rejected);
}

}  // namespace

void sync_reflection_probes_system(EcsSystemRun* run) {
  FETCH(run, t_reflection_probes, p);
  const EcsReflectionProbe* probes = (const EcsReflectionProbe*)p[0];
  const WorldTransform* t = (const WorldTransform*)p[1];
  RendererState* r = (RendererState*)p[2];
  AssetSystem* assets = (AssetSystem*)p[3];
  if (!probes || !t || !r) return;
  EcsWorld* w = run->world;
  // An asset that becomes ready does not change the table, so an unchanged one is still searched
  // for a probe with a cube to fetch. One such probe is enough to have the whole table processed.
  if (!ecs_run_table_changed(run)) {
    bool any = false;
    for (i32 i = 0; i < run->count && !any; i++) any = probe_env_ready(w, assets, run->entities[i], &probes[i]);
    if (!any) return;
  }
  const u64 inst_id = ECS_RENDERER_ID(w, EcsReflectionProbeInstance);
  for (i32 i = 0; i < run->count; i++) {
    const u64 e = run->entities[i];
    const EcsReflectionProbeInstance* inst = (const EcsReflectionProbeInstance*)ecs_get(w, e, inst_id);
    GpuTexture cube = inst ? inst->cube_texture : 0;
    u32 rejected = inst ? inst->env_rejected : 0;
    // The cube is asked for only while none is held. A rejection comes back through the last
    // argument and is stored with the instance, so the same request is not repeated.
    if (!ecs_renderer_handle_valid(cube) && probe_env_ready(w, assets, e, &probes[i]))
      cube = ecs_renderer_env_cube(assets, &probes[i].source, e, &rejected);
    EcsReflectionProbe c = probes[i];
    // As with decals, the limits are applied to a copy and the component is left as it was.
    reflect_clamp_struct(&type_info_ecs_reflection_probe, &c);
    RendererReflectionProbeDesc d = {};
    d.position = t[i].position;
    d.size = v3{c.size[0], c.size[1], c.size[2]};
    d.origin_offset = v3{c.origin_offset[0], c.origin_offset[1], c.origin_offset[2]};
    d.intensity = c.intensity;
    d.blend_distance = c.blend_distance;
    d.max_distance = c.max_distance;
    d.projection_size = v3{c.projection_size[0], c.projection_size[1], c.projection_size[2]};
    d.box_projection = c.box_projection;
    d.interior = c.interior;
    d.enable_shadows = c.enable_shadows;
    d.ambient_mode = c.ambient_mode;
    d.ambient_color = v3{c.ambient_color.r, c.ambient_color.g, c.ambient_color.b};
    d.ambient_color_energy = c.ambient_color_energy;
    d.cull_mask = c.cull_mask;
    d.update_mode = c.update_mode;
    d.locked = c.locked;
    d.background_cube = cube;
    d.background_intensity = c.source_intensity;
    if (inst) {
      const u64 probe = inst->probe;
      // The renderer gets the description each time, but the instance component is written only
      // when its cube or rejection flag differs.
      const bool changed = cube != inst->cube_texture || rejected != inst->env_rejected;
      renderer_set_reflection_probe(r, probe, &d);
      if (changed) {
        EcsReflectionProbeInstance next = {probe, cube, rejected};
        ecs_set(w, e, inst_id, &next);
      }
    } else {
      // The probe is made even if its cube is not there yet; a later run fills it in through the
      // branch above.
      EcsReflectionProbeInstance made = {renderer_create_reflection_probe(r, &d), cube, rejected};
      ecs_set(w, e, inst_id, &made);
    }
  }
}

// Hands a render list to the probes when its version differs from the one last handed over, and
// records that version in place.
void sync_reflection_probe_lists_system(EcsSystemRun* run) {
  FETCH(run, t_probe_lists, p);
  const EcsRenderListsResource* lists = (const EcsRenderListsResource*)p[0];
  EcsReflectionProbeLists* seen = (EcsReflectionProbeLists*)p[1];
  RendererState* r = (RendererState*)p[2];
  if (!lists || !seen || !r) return;
  for (u32 i = 0; i < ECS_RENDER_LIST_COUNT; i++) {
    // Until the first pass is complete every list is handed over, even if its version happens to
    // equal the stored starting value.
    if (seen->initialised && lists->versions[i] == seen->seen_versions[i]) continue;
    // The capture list points at the resource's own handle array; nothing is copied here.
    RendererCaptureList list = {lists->lists[i].handles, lists->lists[i].count, 0};
    renderer_reflection_probes_set_capture_list(r, i, &list);
    seen->seen_versions[i] = lists->versions[i];
  }
  // Set after the loop, since setting it inside would let the remaining lists of the first pass be
  // skipped.
  seen->initialised = 1;
}
