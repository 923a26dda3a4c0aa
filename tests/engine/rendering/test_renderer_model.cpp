// Models, model instances and their LOD rows on lavapipe: create_model, row building (LOD index
// cut to 7, joint-attached meshes with their own transform records, skinned meshes borrowing the
// palette and bounded by the model box), the shadow bytes of the rows, refusals leaving every pool
// as before, slot transforms there and back, the state setters, levels of detail (set_lods keeping
// matching rows, its refusals, lods_equal, a culled instance), and the creation assertions.
#include <float.h>
#include <math.h>
#include <string.h>

#include "test_renderer_instance_fixture.h"

namespace {

struct PoolSizes {
  u32 transforms, tables, palette, submesh_instances, model_instances, templates;
  static PoolSizes of(RendererState* r) {
    RendererInstanceTables* t = renderer_instance_tables(r);
    return {r->transform_ranges.free_storage, r->instance_tables.free_storage, r->palette_cpu.free_storage,
            t->submesh_instances.count, t->model_instances.count, r->materials.template_live};
  }
  bool operator==(const PoolSizes& o) const { return memcmp(this, &o, sizeof(o)) == 0; }
};

struct ModelFixture : InstanceFixture {
  u64 model = 0;
  explicit ModelFixture(RendererInitDesc* d = nullptr) : InstanceFixture(d) {
    const u64 entries[4] = {quad, 0, tri, 0};
    model = create_model(r, entries, 2, 0);
  }
  RendererModelInstanceDesc mdesc(u64 m = 0) const {
    RendererModelInstanceDesc d = {};
    d.model = m ? m : model;
    d.transform = RendererTransform{{1, 2, 3}, {0, 0, 0, 1}, {1, 1, 1}};
    return d;
  }
  u64 instantiate() {
    RendererModelInstanceDesc d = mdesc();
    return model_instantiate(r, &d);
  }
  // Every submesh instance of a row.
  std::vector<u64> row(u64 h, u32 i) {
    std::vector<u64> out;
    RendererModelInstance* mi = renderer_get_model_instance(r, h);
    if (!mi || i >= mi->lods.count) return out;
    ModelInstanceLod* row = &mi->lods.items[i];
    for (u32 m = 0; m < row->meshes.count; m++)
      for (u32 k = 0; k < row->meshes.items[m].instances.count; k++) out.push_back(row->meshes.items[m].instances.items[k]);
    return out;
  }
  u64 second_model() {
    const u64 entries[2] = {tri, 0};
    return create_model(r, entries, 1, 0);
  }
};

TEST(RendererModelDeathTest, CreationAssertions) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Arena* arena;
  RendererState* r = renderer_test_state(&arena);
  handle_array_init(&r->submeshes, 8, 0, &r->allocator);
  RendererSubmesh s = {};
  const u64 entries[4] = {handle_array_alloc(&r->submeshes, &s), 0, 0x700000003ull, 0};
  EXPECT_DEATH(create_model(r, entries, 0, 0), "assert triggered: create_model: empty submesh list");
  EXPECT_DEATH(create_model(r, entries, 2, 0), "assert triggered: create_model: invalid submesh handle \\(1\\)");
  RendererModelInstanceDesc d = {};
  EXPECT_DEATH(model_instantiate(r, &d), "assert triggered: model_instantiate: invalid model handle");
  EXPECT_DEATH(add_lod(r, 0, 0, 0.5f), "assert triggered: add_lod: invalid instance or model");
  // Stale handles: nothing happens and nothing is answered.
  EXPECT_EQ(renderer_get_model_instance(r, 0x100000000ull), nullptr);
  renderer_destroy_model_instance(r, 0x100000000ull);
  renderer_model_instance_set_visible(r, 0x300000001ull, 0);
  set_lods(r, nullptr, 0x300000001ull, nullptr, 0);
  EXPECT_EQ(renderer_model_instance_lods_equal(r, 0x300000001ull, nullptr, 0), 0u);
  arena_destroy(arena);
}

TEST(RendererModel, ModelsAndRowsOnLavapipe) {
  int fails = renderer_child([] {
    ModelFixture fx;
    RendererState* r = fx.r;
    // create_model: the box of both submeshes; a null material keeps the submesh's, a given one
    // becomes the submesh's own.
    RendererModel* m = renderer_get_model(r, fx.model);
    CK(m && m->meshes.count == 1 && m->meshes.items[0].submeshes.count == 2 && m->meshes.items[0].attach_joint == 0xFFFFFFFFu);
    CK(m->bounds_min[2] == 0.0f && m->bounds_max[2] == 1.0f && m->has_skeleton == 0 && m->extra == 0);
    CK(renderer_get_submesh(r, fx.quad)->material == fx.material);
    const u64 with_material[2] = {fx.tri, fx.material2};
    u64 m2 = create_model(r, with_material, 1, 9);
    CK(renderer_get_submesh(r, fx.tri)->material == fx.material2 && renderer_get_model(r, m2)->extra == 9);
    renderer_get_submesh(r, fx.tri)->material = fx.material;
    // An instance: zero scale is the identity, view mask 0 is 1, a negative cull coverage is 0,
    // shadows disabled store false.
    RendererModelInstanceDesc d = fx.mdesc();
    d.transform = RendererTransform{};
    d.cull_coverage = -2;
    d.casts_shadow = d.static_shadow = 1;
    u64 h = model_instantiate(r, &d);
    RendererModelInstance* mi = renderer_get_model_instance(r, h);
    CK(mi && mi->transform.scale[1] == 1 && mi->transform.rotation[3] == 1 && mi->view_mask == 1 && mi->cull_coverage == 0);
    CK(mi->casts_shadow == 0 && mi->static_shadow == 0 && mi->visible == 1 && mi->palette_base == 0xFFFFFFFFu);
    CK(mi->lods.count == 1 && mi->lods.capacity == (u32)r->plan.l && mi->lods.items[0].switch_coverage == FLT_MAX);
    CK(mi->lods.items[0].row_flags == 0x0F && *renderer_model_instance_stamp(r, h) == -1.0);
    // Row 0: one instance per submesh, all sharing the model instance's transform record.
    std::vector<u64> row0 = fx.row(h, 0);
    CK(row0.size() == 2);
    for (u64 s : row0) {
      RendererSubmeshInstance* si = renderer_get_submesh_instance(r, s);
      CK(si && (si->flags & RENDERER_INSTANCE_SHARED_TRANSFORM) && (si->flags & RENDERER_INSTANCE_VISIBLE));
      CK(fx.draw(s)[15] == mi->transform_slot && ((fx.draw(s)[14] >> 8) & 7) == 0);
    }
    // A row built with LOD index 9 writes 7; a hidden row clears the visible bit.
    ModelInstanceLod extra = {};
    u32 none = 0xFFFFFFFFu;
    model_instance_build_lod_row(&extra.meshes, r, fx.model, none, &mi->transform, &mi->transform_range, 9, 0, 0, 0, 1, 0, 0,
                                 &extra.table);
    for (u32 k = 0; k < extra.meshes.items[0].instances.count; k++) {
      u64 s = extra.meshes.items[0].instances.items[k];
      CK(((fx.draw(s)[14] >> 8) & 7) == 7 && !(renderer_get_submesh_instance(r, s)->flags & RENDERER_INSTANCE_VISIBLE));
    }
    model_instance_free_lod_row(r, &extra);
    // Joint-attached meshes get their own transform records; skinned meshes borrow the palette
    // and are bounded by the model box.
    RendererModelMesh* mesh = &renderer_get_model(r, fx.model)->meshes.items[0];
    mesh->attach_joint = 2;
    u64 ha = fx.instantiate();
    for (u64 s : fx.row(ha, 0)) CK(!(renderer_get_submesh_instance(r, s)->flags & RENDERER_INSTANCE_SHARED_TRANSFORM));
    mesh->attach_joint = 0xFFFFFFFFu;
    mesh->skinned = 1;
    m = renderer_get_model(r, fx.model);
    m->has_skeleton = 1;
    m->skin_matrix_count = 4;
    u64 hs = fx.instantiate();
    RendererModelInstance* ms = renderer_get_model_instance(r, hs);
    CK(ms->palette_base != 0xFFFFFFFFu && ms->palette_bones == 4 && fx.palette_identity(ms->palette_base, 4, 0));
    for (u64 s : fx.row(hs, 0)) {
      CK(fx.draw(s)[3] == ms->palette_base);
      const f32* lb = renderer_instance_local_bounds(r, (u32)s);
      CK(lb[2] == 0.0f && lb[5] == 1.0f);  // the whole model's box, not the submesh's
    }
    ModelInstanceLod bare = {};
    model_instance_build_lod_row(&bare.meshes, r, fx.model, none, &ms->transform, &ms->transform_range, 1, 0, 0, 0, 1, 0, 0,
                                 &bare.table);
    CK(fx.draw(bare.meshes.items[0].instances.items[0])[3] == 0xFFFFFFFFu);
    model_instance_free_lod_row(r, &bare);
    mesh->skinned = 0;
    m->has_skeleton = 0;
    m->skin_matrix_count = 0;
    // Extra bones on a model without a skeleton: a palette of 2 identities.
    RendererModelInstanceDesc de = fx.mdesc();
    de.extra_bones = 2;
    u64 hx = model_instantiate(r, &de);
    RendererModelInstance* mx = renderer_get_model_instance(r, hx);
    CK(mx->palette_base != 0xFFFFFFFFu && fx.palette_identity(mx->palette_base, 2, 0));
    // gpu_animated without a skeleton: refused with its message, every pool as before.
    RenderLogCapture log;
    log.install();
    PoolSizes before = PoolSizes::of(r);
    RendererModelInstanceDesc dg = fx.mdesc();
    dg.gpu_animated = 1;
    CK(model_instantiate(r, &dg) == 0);
    m->has_skeleton = 1;
    m->skin_matrix_count = 3;
    CK(model_instantiate(r, &dg) == 0);  // no GPU-written palette region
    m->has_skeleton = 0;
    m->skin_matrix_count = 0;
    // The morph-weight report names its caller and the model's target count.
    m->meshes.items[0].morph_target_count = 6;
    renderer_report_gpu_morph_weights(r, "add_lod", m);
    m->meshes.items[0].morph_target_count = 0;
    log.remove();
    CK(r->desc->max_gpu_morph_weights
           ? log.count("add_lod: GPU morph weights full, 6 needed (raise RendererInitDesc.max_gpu_morph_weights)") == 1
           : log.count("add_lod: a gpu_animated model with morph targets needs RendererInitDesc.max_gpu_morph_weights") == 1);
    CK(PoolSizes::of(r) == before);
    CK(log.count("renderer: a gpu_animated instance needs a model with a skeleton and no extra bones") == 1);
    CK(log.count("renderer: a gpu_animated instance needs RendererInitDesc.max_gpu_bones") == 1);
    // Destroying gives everything back; the handle goes stale and the slot is reused.
    PoolSizes with = PoolSizes::of(r);
    u64 tmp = fx.instantiate();
    renderer_destroy_model_instance(r, tmp);
    renderer_destroy_model_instance(r, tmp);
    CK(PoolSizes::of(r) == with && renderer_get_model_instance(r, tmp) == nullptr);
    u64 again = fx.instantiate();
    CK((u32)again == (u32)tmp && again != tmp);
    renderer_model_instance_set_visible(r, tmp, 0);
    CK(renderer_get_model_instance(r, again)->visible == 1);
    (void)ha;
  });
  EXPECT_EQ(fails, 0);
}

TEST(RendererModel, StateLodsAndSlotsOnLavapipe) {
  int fails = renderer_child([] {
    ModelFixture fx;
    RendererState* r = fx.r;
    r->shadows_enabled = 1;
    RendererModelInstanceDesc d = fx.mdesc();
    d.casts_shadow = 1;
    u64 h = model_instantiate(r, &d);
    u64 lod1 = fx.second_model();
    add_lod(r, h, lod1, 0.5f);
    RendererModelInstance* mi = renderer_get_model_instance(r, h);
    CK(mi->lods.count == 2 && fx.row(h, 1).size() == 1);
    CK(!(renderer_get_submesh_instance(r, fx.row(h, 1)[0])->flags & RENDERER_INSTANCE_VISIBLE));
    CK(((fx.draw(fx.row(h, 1)[0])[14] >> 8) & 7) == 1);
    // Hidden, casting, hidden_shadow: 0x8F on the drawn row's instances, 0x0F on the other row.
    renderer_model_instance_set_hidden_shadow(r, h, 1);
    renderer_model_instance_set_visible(r, h, 0);
    for (u64 s : fx.row(h, 0)) {
      RendererSubmeshInstance* si = renderer_get_submesh_instance(r, s);
      CK(si->shadow_bits == 0x8F && !(si->flags & RENDERER_INSTANCE_VISIBLE));
    }
    CK(renderer_get_submesh_instance(r, fx.row(h, 1)[0])->shadow_bits == 0x0F && mi->lods.items[0].row_flags == 0x8F);
    renderer_model_instance_set_visible(r, h, 1);
    CK(mi->lods.items[0].row_flags == 0x0F && renderer_get_submesh_instance(r, fx.row(h, 0)[0])->shadow_bits == 0x0F);
    // Casting off clears the bit on every row; static shadow is refused for a palette instance.
    renderer_model_instance_set_casts_shadow(r, h, 0);
    for (u32 i = 0; i < 2; i++)
      for (u64 s : fx.row(h, i)) CK(!(renderer_get_submesh_instance(r, s)->flags & RENDERER_INSTANCE_CASTS_SHADOW));
    renderer_model_instance_set_casts_shadow(r, h, 1);
    // Static shadow on: every instance's bit, its cascade byte cleared, one hook call each.
    fx.reset();
    renderer_model_instance_set_static_shadow(r, h, 1);
    CK(mi->static_shadow == 1 && fx.hook_calls == 3);
    // A move of a static caster: the old box, then the new one; the same transform again nothing.
    fx.reset();
    RendererTransform t = mi->transform;
    t.position[1] += 4;
    renderer_model_instance_set_transform(r, h, &t);
    renderer_model_instance_set_transform(r, h, &t);
    CK(fx.hook_calls == 2 && fx.boxes[1] + 4 == fx.boxes[7] && mi->transform_dirty == 1);
    model_instance_push_lod_transforms(r, mi, 0);
    CK(renderer_get_submesh_instance(r, fx.row(h, 0)[0])->transform.position[1] == t.position[1]);
    // Sort priority into every slot info; bounds override marks the instance.
    renderer_model_instance_set_sort_priority(r, h, 5);
    for (u64 s : fx.row(h, 1)) CK(renderer_instance_slot_info(r, (u32)s)->sort_priority == 5);
    const f32 box[6] = {-3, -3, -3, 3, 3, 3};
    *renderer_model_instance_stamp(r, h) = 7.0;
    renderer_model_instance_set_bounds(r, h, box);
    CK(mi->bounds_dirty && mi->local_bounds[3] == 3 && *renderer_model_instance_stamp(r, h) == -1.0);
    renderer_model_instance_set_projection_override(r, h, 1);
    CK(r->instance_state->override_count == 3);
    renderer_model_instance_set_material(r, h, fx.material2);
    for (u64 s : fx.row(h, 0)) CK(renderer_submesh_instance_get_material(r, s) == fx.material2);
    // Slot transforms: slot 1 gets its own record, then follows the instance again; a slot past
    // every row changes nothing.
    PoolSizes before = PoolSizes::of(r);
    RendererTransform own = {{9, 9, 9}, {0, 0, 0, 1}, {1, 1, 1}};
    u64 s1 = fx.row(h, 0)[1];
    renderer_model_instance_set_slot_transforms(r, h, 1, &own);
    RendererSubmeshInstance* si1 = renderer_get_submesh_instance(r, s1);
    CK(!(si1->flags & RENDERER_INSTANCE_SHARED_TRANSFORM) && fx.draw(s1)[15] != mi->transform_slot && si1->transform.position[0] == 9);
    CK(r->transform_ranges.free_storage == before.transforms - 12);
    renderer_model_instance_set_slot_transforms(r, h, 1, nullptr);
    CK((si1->flags & RENDERER_INSTANCE_SHARED_TRANSFORM) && fx.draw(s1)[15] == mi->transform_slot);
    CK(si1->transform.position[1] == mi->transform.position[1] && PoolSizes::of(r) == before);
    renderer_model_instance_set_slot_transforms(r, h, 99, &own);
    CK(PoolSizes::of(r) == before);
    // set_lods: equal entries keep the rows (same handles), rewriting the coverage.
    RenderLogCapture log;
    log.install();
    u64 lod2 = fx.second_model();
    RendererLodEntry e[3] = {{0, 0.5f, lod1}, {0, 0.25f, lod2}, {0, 0.1f, lod1}};
    set_lods(r, nullptr, h, e, 2);
    mi = renderer_get_model_instance(r, h);
    std::vector<u64> kept = fx.row(h, 1), last = fx.row(h, 2);
    CK(mi->lods.count == 3 && renderer_model_instance_lods_equal(r, h, e, 2));
    e[0].switch_coverage = 0.6f;
    CK(!renderer_model_instance_lods_equal(r, h, e, 2));
    set_lods(r, nullptr, h, e, 2);
    CK(fx.row(h, 1) == kept && fx.row(h, 2) == last && mi->lods.items[1].switch_coverage == 0.6f);
    // A list differing in its last entry rebuilds only the last row.
    e[1].model = lod1;
    set_lods(r, nullptr, h, e, 2);
    CK(fx.row(h, 1) == kept && fx.row(h, 2) != last && renderer_model_instance_lods_equal(r, h, e, 2));
    // Values not strictly falling: refused with the row number, nothing changed.
    RendererLodEntry bad[2] = {{0, 0.5f, lod1}, {0, 0.5f, lod1}};
    set_lods(r, nullptr, h, bad, 2);
    RendererLodEntry top[1] = {{0, FLT_MAX, lod1}};
    set_lods(r, nullptr, h, top, 1);
    CK(log.count("renderer: set_lods: switch_coverage must be strictly descending (lod 2)") == 1);
    CK(log.count("renderer: set_lods: switch_coverage must be strictly descending (lod 1)") == 1);
    CK(fx.row(h, 1) == kept && mi->lods.count == 3);
    // An entry naming an asset never uploaded: not equal, and set_lods reports the upload.
    RendererLodEntry asset_only[1] = {{0x100000004ull, 0.5f, 0}};
    CK(!renderer_model_instance_lods_equal(r, h, asset_only, 1));
    CK(model_instance_lod_entry_matches(r, &mi->lods.items[1], asset_only) == 0);
    renderer_set_uploaded_model(r, 0x100000004ull, lod1);
    CK(model_instance_lod_entry_matches(r, &mi->lods.items[1], asset_only) == 1);
    renderer_set_uploaded_model(r, 0x100000004ull, 0);
    set_lods(r, nullptr, h, asset_only, 1);
    CK(log.count("add_lod: upload failed") == 1 && mi->lods.count == 1);
    // The empty list keeps row 0 only; rows past max_lods are refused, each with its message.
    set_lods(r, nullptr, h, nullptr, 0);
    CK(mi->lods.count == 1 && renderer_model_instance_lods_equal(r, h, nullptr, 0));
    const u32 cap = mi->lods.capacity;
    for (u32 i = 1; i <= cap; i++) add_lod(r, h, lod1, 1.0f / (f32)(i + 1));
    CK(mi->lods.count == cap && log.count("add_lod: the instance already has") == 1);
    log.remove();
    // A culled instance (current_lod = row count): showing it makes no instance visible.
    renderer_model_instance_set_visible(r, h, 0);
    mi->current_lod = mi->lods.count;
    renderer_model_instance_set_visible(r, h, 1);
    model_instance_refresh_lod_flags(r, mi);
    for (u32 i = 0; i < mi->lods.count; i++)
      for (u64 s : fx.row(h, i)) CK(!(renderer_get_submesh_instance(r, s)->flags & RENDERER_INSTANCE_VISIBLE));
    // set_lods from a switched row shows row 0 again.
    mi->current_lod = 1;
    set_lods(r, nullptr, h, nullptr, 0);
    CK(mi->current_lod == 0 && (renderer_get_submesh_instance(r, fx.row(h, 0)[0])->flags & RENDERER_INSTANCE_VISIBLE));
    renderer_destroy_model_instance(r, h);
    CK(renderer_instance_tables(r)->submesh_instances.count == 0);
  });
  EXPECT_EQ(fails, 0);
}

}  // namespace
