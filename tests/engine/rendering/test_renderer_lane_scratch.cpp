// The prepare stage's pool records: one lane scratch record per lane counted at start-up with each
// list in an arena of its own (capacities from the per-lane budgets, growth in place), the global
// bucket list, its hash and the transparent list in theirs, and so the merged shadow buckets and
// their hash once shadows draw; a frame on fewer lanes than counted
// gives the same draws as one on every lane, and a list that cannot grow drops the frame's draws
// with the reserve message instead of stopping the program.
#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <set>
#include <unordered_map>
#include <vector>

#include "engine/rendering/renderer_internal.h"
#include "test_renderer_instance_fixture.h"

namespace {

struct ListView {
  const void* items;
  u32 capacity, maximum;
  u64 size;
  const Arena* arena;
};
template <typename T>
ListView view(const RendererLaneList<T>& l) {
  return ListView{l.items, l.capacity, l.maximum, sizeof(T), l.arena};
}
bool inside(const Arena* a, const void* p, u64 bytes) {
  return a && (const u8*)p >= a->buffer && (const u8*)p + bytes <= a->buffer + a->reserved;
}

TEST(RendererLaneScratch, RecordsPerCountedLaneEachListInItsArena) {
  int fails = renderer_child([] {
    InstanceFixture fx(nullptr, 4);
    RendererState* r = fx.r;
    RendererPrepareState* p = renderer_prepare_state(r);
    const RendererPoolPlan& o = r->plan;
    CK(o.lanes == 4 && p->lanes_counted == 4 && p->lane_count == 4 && r->lane_scratch == p->lanes);
    CK(((uintptr_t)p->lanes & 63) == 0);
    const u64 q = o.lane_q, rr = o.lane_r;
    CK(q == 8192 / 4 + 256 && rr == 8192 / 4 + 256);
    std::set<const Arena*> arenas;
    for (u32 l = 0; l < 4; l++) {
      const RendererLaneScratch& k = p->lanes[l];
      struct Want {
        ListView v;
        u64 budget;
        u32 initial;
      } lists[] = {
          {view(k.buckets), 65534 * sizeof(RendererLaneBucket) + 4096, 8},
          {view(k.bucket_pool), 8 * q + 4096, 8},
          {view(k.entries), 16 * rr + 4096, 8},
          {view(k.transparent), 80 * o.tr + 4096, 8},
          {view(k.mirror_pairs), 4 * (2 * (8192 / 4) + 512) + 4096, 16},
          {view(k.palette_ranges), 8 * o.mi + 4096, 16},
      };
      for (const Want& w : lists) {
        u64 most = w.budget / w.v.size;
        if (w.v.size == sizeof(RendererLaneBucket) && most > 65535) most = 65535;
        CK(w.v.arena && w.v.arena->reserved >= w.budget && w.v.capacity == w.initial && w.v.maximum == most);
        CK(inside(w.v.arena, w.v.items, w.v.capacity * w.v.size));
        CK(arenas.insert(w.v.arena).second);
      }
      CK(k.bucket_hash_slots == 512 && k.bucket_hash_mask == 511 && inside(k.hash_arena, k.bucket_hash, 1024));
      CK(arenas.insert(k.hash_arena).second);
      CK(!k.shadow_hash_arena && !k.shadow_buckets.arena);  // shadow lists only once shadows draw
    }
    // Global tables: each alone in its arena; the transparent keys in the shared arena.
    CK(inside(p->bucket_arena, p->buckets, 8 * sizeof(RendererBucket)) && p->bucket_capacity == 8);
    CK(inside(p->bucket_hash_arena, p->bucket_hash, 1024) && p->bucket_hash_slots == 512 && r->bucket_hash == p->bucket_hash);
    CK(inside(r->arena, p->transparent_keys, 512 * 1024) && inside(r->arena, p->sort_scratch, 512 * 1024) &&
       inside(r->arena, p->transparent_order, 128 * 1024));
    CK(inside(p->transparent_arena, p->transparent, 8 * sizeof(RendererTransparentDraw)) && p->transparent_capacity == 8);
    CK(arenas.count(p->bucket_arena) == 0 && arenas.count(p->transparent_arena) == 0);

    // Growth in place: 3000 lane buckets and 3000 global buckets double inside their arenas, and
    // so do their hashes; every key is found again.
    RendererLaneScratch* k = &p->lanes[2];
    const void* items = k->buckets.items;
    const u16* hash = k->bucket_hash;
    for (u32 i = 0; i < 3000; i++) CK(renderer_lane_bucket_add(r, k, 1, 3 * i, 3, 0, 5, 0, 0) == i);
    CK(k->buckets.items == items && k->buckets.capacity == 4096 && k->bucket_hash == hash && k->bucket_hash_slots == 8192);
    for (u32 i = 0; i < 3000; i++) CK(renderer_lane_bucket_add(r, k, 1, 3 * i, 3, 0, 5, 0, 0) == i);
    const void* gb = p->buckets;
    const u16* gh = p->bucket_hash;
    for (u32 i = 0; i < 3000; i++) CK(renderer_bucket_add(r, 2, 3 * i, 3, 7, 0, 0, 0) == i);
    CK(p->buckets == gb && p->bucket_capacity == 4096 && p->bucket_hash == gh && p->bucket_hash_slots == 8192);
    CK(renderer_bucket_find(r, 2, 3 * 2999, 3, 7) == 2999);
    // The merged shadow buckets and their hash: nothing until shadows draw, then each alone in its
    // arena, doubling in place from 8 records and S slots.
    CK(!p->shadow_bucket_arena && !p->shadow_hash && renderer_shadow_bucket_find(r, 0, 3, 1, 0, 0, 0) == 0xFFFF);
    CK(renderer_shadow_bucket_add(r, 0, 3, 1, 0, 0, 0, 0) == 0);
    CK(p->shadow_bucket_arena && !strcmp(p->shadow_bucket_arena->name, "renderer: shadow_buckets (global)"));
    CK(p->shadow_hash_arena && !strcmp(p->shadow_hash_arena->name, "renderer: shadow_bucket_hash (global)"));
    CK(p->shadow_bucket_arena->reserved >= 3149728 && p->shadow_hash_arena->reserved >= 266240);
    CK(arenas.insert(p->shadow_bucket_arena).second && arenas.insert(p->shadow_hash_arena).second);
    CK(p->shadow_bucket_capacity == 8 && p->shadow_hash_slots == 512 && inside(p->shadow_hash_arena, p->shadow_hash, 1024));
    const void* sgb = p->shadow_buckets;
    const u16* sgh = p->shadow_hash;
    for (u32 i = 1; i < 3000; i++) CK(renderer_shadow_bucket_add(r, 3 * i, 3, 1, 0, 0, 0, 0) == i);
    CK(p->shadow_buckets == sgb && p->shadow_bucket_capacity == 4096 && p->shadow_hash == sgh && p->shadow_hash_slots == 8192);
    CK(inside(p->shadow_bucket_arena, p->shadow_buckets, 4096 * sizeof(RendererShadowBucket)));
    CK(renderer_shadow_bucket_find(r, 3 * 2999, 3, 1, 0, 0, 0) == 2999 && renderer_shadow_bucket_find(r, 1, 3, 1, 0, 0, 0) == 0xFFFF);
    renderer_shadow_bucket_pools_create(r);  // made once
    CK(p->shadow_buckets == sgb && p->shadow_bucket_count == 3000);
    // Shadow lists, made once: their own arenas, growing in place too.
    renderer_lane_shadow_lists(r, k);
    CK(k->shadow_hash_arena && arenas.insert(k->shadow_hash_arena).second && arenas.insert(k->shadow_buckets.arena).second);
    CK(arenas.insert(k->shadow_pool.arena).second && arenas.insert(k->shadow_entries.arena).second);
    CK(k->shadow_entries.maximum == (64 * rr + 4096) / 8 && k->shadow_pool.maximum == (32 * q + 4096) / 4);
    const void* sb = k->shadow_buckets.items;
    for (u32 i = 0; i < 1000; i++) CK(renderer_lane_shadow_bucket_add(r, k, 3 * i, 3, 0xFFFFFFFFu, 0, 0, 0) == i);
    CK(k->shadow_buckets.items == sb && k->shadow_buckets.capacity == 1024);

    // The draw templates, their free list and the uploaded model assets: each in its own pool,
    // doubling in place.
    RendererMaterialTables* mt = &r->materials;
    const Arena* ta = allocator_get_arena(mt->template_allocator);
    const Arena* fa = allocator_get_arena(mt->template_free_allocator);
    CK(ta && fa && ta != fa && !strcmp(ta->name, "renderer: draw templates") && !strcmp(fa->name, "renderer: draw template free list"));
    const RendererMaterial* m = renderer_material_data(r, fx.material);
    u64 data = renderer_material_entry(r, fx.material)->data;
    std::vector<u16> made;
    for (u32 i = 0; i < 200; i++) made.push_back(renderer_acquire_draw_template(r, data, m, 3000 + 3 * i, 3));
    const void* templates = mt->templates;
    CK(mt->template_capacity >= 256 && inside(ta, mt->templates, mt->template_count * sizeof(RendererDrawTemplate)));
    for (u16 i : made) renderer_release_draw_template(r, i);
    CK(mt->template_free_count >= 200 && mt->template_free_capacity >= 256 && inside(fa, mt->template_free, 2 * mt->template_free_count));
    for (u32 i = 0; i < 200; i++) renderer_acquire_draw_template(r, data, m, 9000 + 3 * i, 3);
    CK(mt->templates == templates);
    RendererInstanceTables* it = r->instance_state;
    const Arena* ua = allocator_get_arena(it->uploaded_allocator);
    CK(ua && it->uploaded_count == 1024 && inside(ua, it->uploaded, 16 * 1024));
    const u64* uploaded = it->uploaded;
    const u64 asset = 5000 | 7ull << 32;
    renderer_set_uploaded_model(r, asset, 99ull << 32 | 3);
    CK(it->uploaded == uploaded && it->uploaded_count == 8192 && renderer_find_uploaded_model(r, asset) == (99ull << 32 | 3));
  });
  EXPECT_EQ(fails, 0);
}

// The draw template hash: alone in "renderer: draw template hash", doubling in place from 256
// slots to 2^17 as templates come and go (against a map model); every live template is found
// again after each doubling and the arena never passes its 2,101,248 bytes.
TEST(RendererLaneScratch, TemplateHashDoublesInPlaceInItsArena) {
  int fails = renderer_child([] {
    InstanceFixture fx;
    RendererState* r = fx.r;
    RendererMaterialTables* mt = &r->materials;
    const Arena* ha = allocator_get_arena(mt->template_hash_allocator);
    CK(ha && !strcmp(ha->name, "renderer: draw template hash") && ha->reserved >= 2101248 && ha->reserved < 2101248 + 65536);
    CK(mt->template_mask == 255 && inside(ha, r->template_hash, 256 * 8));
    const u64* table = r->template_hash;
    const RendererMaterial* m = renderer_material_data(r, fx.material);
    u64 data = renderer_material_entry(r, fx.material)->data;
    std::unordered_map<u32, u16> model;  // first index -> template
    std::vector<u32> keys;
    std::mt19937 rng(5);
    auto all_found = [&] {
      bool ok = true;
      for (auto& [first, index] : model) {
        ok &= renderer_acquire_draw_template(r, data, m, first, 3) == index;
        renderer_release_draw_template(r, index);
      }
      return ok;
    };
    u64 mask = mt->template_mask;
    u32 doublings = 0;
    u32 next_key = 0;
    while (model.size() < 65535) {
      if (!keys.empty() && rng() % 4 == 0) {  // a release: the template leaves the table
        u32 at = rng() % keys.size();
        u32 first = keys[at];
        renderer_release_draw_template(r, model[first]);
        model.erase(first);
        keys[at] = keys.back();
        keys.pop_back();
      } else {
        u32 first = 3 * next_key++;
        u16 index = renderer_acquire_draw_template(r, data, m, first, 3);
        CK(index != 0xFFFF && model.emplace(first, index).second);
        keys.push_back(first);
      }
      if (mt->template_mask != mask) {
        mask = mt->template_mask;
        doublings++;
        CK(r->template_hash == table && inside(ha, table, 8 * (mask + 1)) && ha->position <= 2101248);
        CK(all_found());
      }
    }
    CK(doublings == 9 && mask == (1u << 17) - 1 && mt->template_live == 65535 && ha->position <= 2101248);
    u32 occupied = 0;
    for (u64 j = 0; j <= mask; j++) occupied += (table[j] >> 32) != 0xFFFFFFFFu;
    CK(occupied == 65535 && all_found());
  });
  EXPECT_EQ(fails, 0);
}

static Camera test_camera() {
  Camera c = {};
  c.view.m[0] = c.view.m[5] = c.view.m[10] = c.view.m[15] = 1.0f;
  return c;
}

// One frame of the lane job on `lanes` lanes, run one after another on this thread.
static void run_frame(RendererState* r, const Camera* cam, u32 lanes) {
  renderer_lane_scratch(r, lanes - 1);
  RendererLodContext ctx = {};
  for (u32 l = 0; l < lanes; l++) renderer_prepare_models_lane(r, cam, l, lanes, &ctx);
  renderer_store_lod_context(r, &ctx);
  for (u32 l = 0; l < lanes; l++) renderer_prepare_instances_lane(r, cam, l, lanes);
  renderer_merge_buckets(r, lanes);
}

static std::vector<u64> frame_of(RendererState* r) {
  RendererPrepareState* p = renderer_prepare_state(r);
  std::vector<u64> m;
  for (u32 b = 0; b < p->bucket_count; b++) {
    const RendererBucket& x = p->buckets[b];
    m.insert(m.end(), {x.pipeline, x.first_index, x.index_count, x.start, x.count, x.binding});
  }
  const u32* w = (const u32*)gpu_stream_buffer_ptr(&r->instance_indices);
  m.insert(m.end(), w, w + p->visible + p->transparent_count);
  return m;
}

// 6000 visible instances with two materials, every tenth mirrored, start-up counting 4 lanes (a
// lane's entry list holds 5120): on 1, 2 and 3 lanes every counted share keeps to its record and
// the frame equals the one on 4 lanes (and on 6, past those counted).
TEST(RendererLaneScratch, FewerLanesThanCountedDrawTheSame) {
  int fails = renderer_child([] {
    InstanceFixture fx(nullptr, 4);
    RendererState* r = fx.r;
    RendererFrustumSet set = {};
    set.count = 1;
    const v4 planes[6] = {{1, 0, 0, 100}, {-1, 0, 0, 100}, {0, 1, 0, 100}, {0, -1, 0, 100}, {0, 0, 1, 100}, {0, 0, -1, 100}};
    memcpy(set.planes[0], planes, sizeof(planes));
    renderer_set_camera_frusta(r, &set);
    Camera cam = test_camera();
    std::mt19937 rng(11);
    std::uniform_real_distribution<f32> u(-50.0f, 50.0f);
    for (u32 i = 0; i < 6000; i++) {
      RendererSubmeshInstanceDesc d = fx.desc();
      d.submesh = (i % 2) ? fx.quad : fx.tri;
      d.material = (i % 3) ? fx.material : fx.material2;
      d.transform.position[0] = u(rng), d.transform.position[1] = u(rng), d.transform.position[2] = u(rng);
      if (i % 10 == 0) d.transform.scale[0] = -1.0f;
      renderer_instantiate_submesh(r, &d);
    }
    RendererPrepareState* p = renderer_prepare_state(r);
    CK(p->lanes[0].entries.maximum < 6000);
    run_frame(r, &cam, 4);
    std::vector<u64> four = frame_of(r);
    CK(p->visible == 6000);
    for (u32 lanes : {1u, 2u, 3u, 6u}) {
      run_frame(r, &cam, lanes);
      CK(p->visible == 6000 && frame_of(r) == four);
      for (u32 l = 0; l < 4; l++) CK(p->lanes[l].entries.count > 0 && !p->lanes[l].words_short);
    }
  });
  EXPECT_EQ(fails, 0);
}

// A lane whose instance words outgrow their list (its maximum lowered here) marks itself short:
// the merge logs the reserve message and the frame draws no instances; the next frame with room
// draws them all again.
TEST(RendererLaneScratch, ShortListDropsTheFrameWithTheReserveMessage) {
  int fails = renderer_child([] {
    InstanceFixture fx;
    RendererState* r = fx.r;
    RendererFrustumSet set = {};
    set.count = 1;
    const v4 planes[6] = {{1, 0, 0, 100}, {-1, 0, 0, 100}, {0, 1, 0, 100}, {0, -1, 0, 100}, {0, 0, 1, 100}, {0, 0, -1, 100}};
    memcpy(set.planes[0], planes, sizeof(planes));
    renderer_set_camera_frusta(r, &set);
    Camera cam = test_camera();
    for (u32 i = 0; i < 40; i++) {
      RendererSubmeshInstanceDesc d = fx.desc();
      d.submesh = fx.quad;
      d.transform.position[0] = (f32)i;
      renderer_instantiate_submesh(r, &d);
    }
    RendererPrepareState* p = renderer_prepare_state(r);
    RendererLaneScratch* k = &p->lanes[0];
    RenderLogCapture log;
    log.install();
    const u32 keep = k->bucket_pool.maximum;
    k->bucket_pool.maximum = k->bucket_pool.capacity < 16 ? 16 : k->bucket_pool.capacity;
    run_frame(r, &cam, 1);
    CK(k->words_short == 1 && p->visible == 0 && p->bucket_count == 0);
    CK(log.count("renderer: instance indices need 40 (visible 40 + transparent 0) but the reserve is short") == 1);
    k->bucket_pool.maximum = keep;
    run_frame(r, &cam, 1);
    CK(k->words_short == 0 && p->visible == 40);
    log.remove();
  });
  EXPECT_EQ(fails, 0);
}

}  // namespace
