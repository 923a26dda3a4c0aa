// Submesh instances: the box rule against Eigen (the 8 corners moved one by one, unit and scaled
// quaternions, negative and zero scales), the truncating half floats, the draw-data record and the
// side arrays of a created instance, the setters with a counting static-shadow hook, destruction and
// stale handles, and the creation assertions.
#include <math.h>
#include <string.h>

#include <Eigen/Geometry>
#include <random>
#include <vector>

#include "engine/assets/asset_builtin.h"
#include "material_test_blobs.h"
#include "os/core/os_thread_context.h"
#include "renderer_child.h"
#include "test_renderer_instance_fixture.h"

namespace {

// The box of the 8 corners, each moved by an Eigen affine transform built from the same values.
void brute_box(const RendererTransform& t, const f32 lo[3], const f32 hi[3], f32 out[6]) {
  Eigen::Quaterniond q(t.rotation[3], t.rotation[0], t.rotation[1], t.rotation[2]);
  Eigen::Matrix3d rot = q.norm() > 0 ? q.normalized().toRotationMatrix() : Eigen::Matrix3d::Identity();
  Eigen::Matrix3d m = rot * Eigen::Vector3d(t.scale[0], t.scale[1], t.scale[2]).asDiagonal();
  Eigen::Vector3d p(t.position[0], t.position[1], t.position[2]);
  for (int k = 0; k < 3; k++) out[k] = 1e30f, out[3 + k] = -1e30f;
  for (int c = 0; c < 8; c++) {
    Eigen::Vector3d v(c & 1 ? hi[0] : lo[0], c & 2 ? hi[1] : lo[1], c & 4 ? hi[2] : lo[2]);
    Eigen::Vector3d w = m * v + p;
    for (int k = 0; k < 3; k++) out[k] = fminf(out[k], (f32)w[k]), out[3 + k] = fmaxf(out[3 + k], (f32)w[k]);
  }
}

TEST(RendererInstance, BoxRuleAgainstEigen) {
  // The 90 degree case: scale (2, 1, 1), then a quarter turn about Z; and the same quaternion
  // scaled by 2 gives the same box.
  const f32 local[6] = {-1, -1, -1, 1, 1, 1};
  for (f32 k : {1.0f, 2.0f}) {
    RendererTransform t = {{5, 6, 7}, {0, 0, 0.7071068f * k, 0.7071068f * k}, {2, 1, 1}};
    f32 box[6];
    renderer_transform_box(&t, local, box);
    const f32 want[6] = {4, 4, 6, 6, 8, 8};
    for (int i = 0; i < 6; i++) EXPECT_NEAR(box[i], want[i], 1e-5f) << "k " << k << " i " << i;
  }
  // A zero quaternion is the identity rotation.
  RendererTransform z = {{0, 0, 0}, {0, 0, 0, 0}, {1, 2, 3}};
  f32 zb[6];
  renderer_transform_box(&z, local, zb);
  EXPECT_EQ(zb[0], -1.0f);
  EXPECT_EQ(zb[5], 3.0f);
  std::mt19937 rng(7);
  std::uniform_real_distribution<f32> u(-1, 1);
  f32 worst = 0;
  for (int n = 0; n < 2000; n++) {
    RendererTransform t;
    f32 len = n % 3 == 0 ? 1.0f : 0.1f + 4.0f * (u(rng) + 1);
    f32 q[4] = {u(rng), u(rng), u(rng), u(rng)};
    f32 qn = sqrtf(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    for (int k = 0; k < 4; k++) t.rotation[k] = q[k] / qn * len;
    for (int k = 0; k < 3; k++) {
      t.position[k] = 10 * u(rng);
      t.scale[k] = n % 7 == 0 && k == 1 ? 0.0f : 3 * u(rng);
    }
    f32 lo[3], hi[3], box[6], ref[6];
    for (int k = 0; k < 3; k++) {
      f32 a = 2 * u(rng), b = 2 * u(rng);
      lo[k] = fminf(a, b), hi[k] = fmaxf(a, b);
    }
    const f32 l6[6] = {lo[0], lo[1], lo[2], hi[0], hi[1], hi[2]};
    renderer_transform_box(&t, l6, box);
    brute_box(t, lo, hi, ref);
    for (int i = 0; i < 6; i++) worst = fmaxf(worst, fabsf(box[i] - ref[i]));
  }
  EXPECT_LT(worst, 2e-4f);
}

TEST(RendererInstance, HalfFloatsTruncate) {
  struct Row {
    f32 v;
    u16 h;
  } rows[] = {
      {0.0f, 0x0000},       {-0.0f, 0x8000},      {1.0f, 0x3C00},      {-2.0f, 0xC000},
      {1.0f / 3.0f, 0x3555},  // 0x3555.5 cut, not rounded
      {65504.0f, 0x7BFF},   {65520.0f, 0x7BFF},   {65536.0f, 0x7C00},  {-1e9f, 0xFC00},
      {6.0e-5f, 0x0000},    {6.11e-5f, 0x0401},  {6.2e-5f, 0x0410},   {6.104e-5f, 0x0400}, {INFINITY, 0x7C00},
  };
  for (const Row& r : rows) EXPECT_EQ(renderer_half_from_float(r.v), r.h) << r.v;
}

TEST(RendererInstanceDeathTest, CreationAssertions) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Arena* arena;
  RendererState* r = renderer_test_state(&arena);
  handle_array_init(&r->submeshes, 8, 0, &r->allocator);
  RendererSubmeshInstanceDesc d = {};
  d.transform.scale[0] = 1;
  EXPECT_DEATH(instantiate(r, &d, nullptr), "assert triggered: instantiate: invalid submesh handle");
  RendererSubmesh s = {};
  d.submesh = handle_array_alloc(&r->submeshes, &s);
  u32 borrowed = 5;
  d.bone_count = 2;
  d.borrowed_palette = &borrowed;
  EXPECT_DEATH(instantiate(r, &d, nullptr), "assert triggered: instantiate: an instance owns its palette or borrows one, not both");
  d.bone_count = 0;
  EXPECT_DEATH(instantiate(r, &d, nullptr), "assert triggered: instantiate: no valid material");
  // Stale and zero handles change nothing and answer nothing.
  EXPECT_EQ(renderer_get_submesh_instance(r, 0), nullptr);
  renderer_destroy_submesh_instance(r, 0x300000002ull);
  renderer_submesh_instance_set_visible(r, 0x300000002ull, 0);
  EXPECT_EQ(renderer_submesh_instance_get_material(r, 0x300000002ull), 0u);
  arena_destroy(arena);
}

// The record, its draw data and side arrays; templates shared; shadows; palettes in both copies.
TEST(RendererInstance, CreationOnLavapipe) {
  int fails = renderer_child([] {
    InstanceFixture fx;
    RendererState* r = fx.r;
    RendererSubmesh* sub = renderer_get_submesh(r, fx.quad);
    RendererMaterial* mat = renderer_material_data(r, fx.material);
    // A desc with a null material draws with the submesh's own; zero scale is the identity.
    RendererSubmeshInstanceDesc d = fx.desc();
    d.transform = RendererTransform{};
    u64 a = renderer_instantiate_submesh(r, &d);
    RendererSubmeshInstance* ia = renderer_get_submesh_instance(r, a);
    CK(ia && ia->transform.scale[0] == 1 && ia->transform.rotation[3] == 1 && ia->view_mask == 1);
    CK(ia->flags == (RENDERER_INSTANCE_TRANSFORM_DIRTY | RENDERER_INSTANCE_VISIBLE) && ia->pass_mask == 0xFF);
    CK(ia->shadow_bits == 0x0F && ia->static_cascades == 0 && ia->lod_fade == 0);
    CK(renderer_submesh_instance_get_material(r, a) == fx.material);
    const u32* w = fx.draw(a);
    const u64 ta = *renderer_instance_transform_alloc(r, (u32)a);
    CK(w[0] == sub->range.vertex_range.offset && w[1] == sub->range.vertex_stride && w[2] == mat->buffer_view.offset);
    CK(w[3] == 0xFFFFFFFFu && w[12] == 0xFFFFFFFFu && w[13] == 0 && w[14] == (0xFF000000u | submesh_vertex_layout_bits(&sub->range)));
    CK(w[15] == (u32)ta);
    f32 f[6];
    memcpy(f, w + 4, 24);
    CK(f[0] == sub->range.bounds.min.x && f[3] == sub->range.bounds.max.x - sub->range.bounds.min.x);
    CK(w[10] == ((u32)renderer_half_from_float(sub->range.uv_min[0]) | (u32)renderer_half_from_float(sub->range.uv_min[1]) << 16));
    // Scale (0, 0, 1) is kept as given.
    d.transform.scale[2] = 1;
    u64 b = renderer_instantiate_submesh(r, &d);
    CK(renderer_get_submesh_instance(r, b)->transform.scale[0] == 0);
    // Two instances of one submesh and material share a template of count 2.
    u16 tpl = ia->draw_template;
    CK(renderer_get_submesh_instance(r, b)->draw_template == tpl && r->materials.templates[tpl].ref_count == 2);
    // Shadows disabled: the bits stay clear and the hook is not called.
    d = fx.desc();
    d.casts_shadow = d.static_shadow = 1;
    u64 c = renderer_instantiate_submesh(r, &d);
    CK((renderer_get_submesh_instance(r, c)->flags & 0xC0) == 0 && fx.hook_calls == 0);
    r->shadows_enabled = 1;
    u64 e = renderer_instantiate_submesh(r, &d);
    CK((renderer_get_submesh_instance(r, e)->flags & 0xC0) == 0xC0 && fx.hook_calls == 1);
    // An owned palette of 3: identity matrices in both copies, the offset in the draw data.
    d = fx.desc();
    d.bone_count = 3;
    u64 p = renderer_instantiate_submesh(r, &d);
    const RendererInstanceSlotInfo* info = renderer_instance_slot_info(r, (u32)p);
    CK(info->bone_count == 3 && fx.draw(p)[3] == info->palette_offset);
    CK(fx.palette_identity(info->palette_offset, 3, 0));
    CK(!renderer_palette_double_buffered(r) || fx.palette_identity(info->palette_offset, 3, 1));
    // A shared transform: bit 2 set, the caller's allocation kept and never freed.
    u64 shared = oa_alloc(&r->transform_ranges, 12);
    d.bone_count = 0;
    u64 s = instantiate(r, &d, &shared);
    CK((renderer_get_submesh_instance(r, s)->flags & RENDERER_INSTANCE_SHARED_TRANSFORM) && *renderer_instance_transform_alloc(r, (u32)s) == shared);
    const u32 free_before = r->transform_ranges.free_storage, palette_free = r->palette_cpu.free_storage;
    renderer_destroy_submesh_instance(r, s);
    renderer_destroy_submesh_instance(r, p);
    CK(r->transform_ranges.free_storage == free_before + 12 && r->palette_cpu.free_storage > palette_free);
    // Destroying every sharer of a template frees its index; the next template takes it.
    CK(r->materials.templates[tpl].ref_count == 4);
    renderer_destroy_submesh_instance(r, a);
    renderer_destroy_submesh_instance(r, b);
    renderer_destroy_submesh_instance(r, b);  // twice: nothing
    CK(renderer_get_submesh_instance(r, a) == nullptr && r->materials.templates[tpl].ref_count == 2);
    renderer_destroy_submesh_instance(r, c);
    u32 calls = fx.hook_calls;
    renderer_destroy_submesh_instance(r, e);  // a visible static caster tells the cache
    CK(fx.hook_calls == calls + 1 && r->materials.templates[tpl].ref_count == 0);
    d = fx.desc();
    d.submesh = fx.tri;
    u64 t2 = renderer_instantiate_submesh(r, &d);
    CK(renderer_get_submesh_instance(r, t2)->draw_template == tpl);
  });
  EXPECT_EQ(fails, 0);
}

// Each setter as a row: the hook calls and boxes it makes, and what it stores.
TEST(RendererInstance, SettersWithCountingHook) {
  int fails = renderer_child([] {
    InstanceFixture fx;
    RendererState* r = fx.r;
    r->shadows_enabled = 1;
    RendererSubmeshInstanceDesc d = fx.desc();
    d.casts_shadow = d.static_shadow = 1;
    u64 h = renderer_instantiate_submesh(r, &d);
    RendererSubmeshInstance* s = renderer_get_submesh_instance(r, h);
    fx.reset();
    // A move reports the old box and then the new one; the same transform again reports nothing.
    RendererTransform t = d.transform;
    t.position[0] += 10;
    f32 old_box[6] = {s->world_min[0], s->world_min[1], s->world_min[2], s->world_max[0], s->world_max[1], s->world_max[2]};
    s->flags &= (u8)~RENDERER_INSTANCE_TRANSFORM_DIRTY;
    renderer_submesh_instance_set_transform(r, h, &t);
    CK(fx.hook_calls == 2 && fx.boxes[0] == old_box[0] && fx.boxes[6] == old_box[0] + 10);
    CK(s->flags & RENDERER_INSTANCE_TRANSFORM_DIRTY);
    s->flags &= (u8)~RENDERER_INSTANCE_TRANSFORM_DIRTY;
    renderer_submesh_instance_set_transform(r, h, &t);
    CK(fx.hook_calls == 2 && !(s->flags & RENDERER_INSTANCE_TRANSFORM_DIRTY));
    struct Row {
      const char* what;
      void (*set)(RendererState*, u64, u32);
      u32 value;
      u32 calls;  // hook calls it adds
    } rows[] = {
        {"hide", renderer_submesh_instance_set_visible, 0, 1},
        {"hide again", renderer_submesh_instance_set_visible, 0, 0},
        {"hidden shadow while hidden", renderer_submesh_instance_set_hidden_shadow, 1, 1},
        {"hidden shadow again", renderer_submesh_instance_set_hidden_shadow, 1, 0},
        {"show", renderer_submesh_instance_set_visible, 1, 1},
        {"hidden shadow off while shown", renderer_submesh_instance_set_hidden_shadow, 0, 0},
        {"casts off", renderer_submesh_instance_set_casts_shadow, 0, 1},
        {"static off, not casting", renderer_submesh_instance_set_static_shadow, 0, 0},
        {"static on, not casting", renderer_submesh_instance_set_static_shadow, 1, 0},
        {"casts on", renderer_submesh_instance_set_casts_shadow, 1, 1},
        {"static off, casting", renderer_submesh_instance_set_static_shadow, 0, 1},
        {"static on, casting", renderer_submesh_instance_set_static_shadow, 1, 1},
    };
    for (const Row& row : rows) {
      u32 before = fx.hook_calls;
      s->static_cascades = 0x5;
      u8 static_before = s->flags & RENDERER_INSTANCE_STATIC_SHADOW;
      row.set(r, h, row.value);
      if (fx.hook_calls != before + row.calls) {
        fprintf(stderr, "row '%s': %u hook calls\n", row.what, fx.hook_calls - before);
        g_child_fails++;
      }
      if (row.set == renderer_submesh_instance_set_static_shadow)
        CK(s->static_cascades == (static_before != (s->flags & RENDERER_INSTANCE_STATIC_SHADOW) ? 0 : 0x5));
    }
    CK((s->flags & 0xC8) == 0xC8 && (s->shadow_bits & 0x80) == 0);
    // Shadows disabled: casting and static set to true store false.
    r->shadows_enabled = 0;
    renderer_submesh_instance_set_casts_shadow(r, h, 1);
    renderer_submesh_instance_set_static_shadow(r, h, 1);
    CK((s->flags & 0xC0) == 0);
    // Sort priority lands in the slot info; the projection override counts and marks word 14.
    renderer_submesh_instance_set_sort_priority(r, h, -7);
    CK(renderer_instance_slot_info(r, (u32)h)->sort_priority == -7);
    renderer_submesh_instance_set_projection_override(r, h, 1);
    renderer_submesh_instance_set_projection_override(r, h, 1);
    CK(r->instance_state->override_count == 1 && (fx.draw(h)[14] & RENDERER_DRAW_PROJECTION_OVERRIDE));
    // The material it already has: the same template, the same list position, the record rewritten.
    u64 other = renderer_instantiate_submesh(r, &d);  // now the head of the list
    u16 tpl = s->draw_template;
    u32 refs = r->materials.templates[tpl].ref_count;
    const u32* next = (const u32*)r->instance_materials[2];
    CK(renderer_material_entry(r, fx.material)->first_instance == (u32)other && next[(u32)other] == (u32)h);
    fx.draw_mut(h)[2] = 12345;
    renderer_submesh_instance_set_material(r, h, fx.material);
    CK(s->draw_template == tpl && r->materials.templates[tpl].ref_count == refs);
    CK(renderer_material_entry(r, fx.material)->first_instance == (u32)other && next[(u32)other] == (u32)h);
    CK(fx.draw(h)[2] == renderer_material_data(r, fx.material)->buffer_view.offset);
    // Another material: relinked at its head, a new template, the old one released.
    renderer_submesh_instance_set_material(r, h, fx.material2);
    CK(renderer_submesh_instance_get_material(r, h) == fx.material2 && renderer_material_entry(r, fx.material2)->first_instance == (u32)h);
    CK(renderer_material_entry(r, fx.material)->first_instance == (u32)other && next[(u32)other] == 0xFFFFFFFFu);
    CK(r->materials.templates[tpl].ref_count == refs - 1);
    renderer_submesh_instance_set_material(r, h, 0x500000007ull);  // stale: nothing
    CK(renderer_submesh_instance_get_material(r, h) == fx.material2);
    // Destroying with the override set lowers the count.
    renderer_destroy_submesh_instance(r, h);
    CK(r->instance_state->override_count == 0);
  });
  EXPECT_EQ(fails, 0);
}

}  // namespace
