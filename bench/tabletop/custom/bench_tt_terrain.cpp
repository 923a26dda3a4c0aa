// Terrain tiles, one lane, best of several runs each:
// - Painting a 1024 x 768 picture onto a tile's texture atlas of 1024^2 and 2048^2 texels (the
//   bake's painting over the two triangles of a flat tile that covers the whole atlas, relief 2)
//   beside a plain loop that samples the same picture once per texel and blends it by its alpha.
//   Goal: at most 2x the plain loop.
// - The 256^2 preview bake's painting: the atlas painted at 256^2, then the top faces seen from
//   above into the preview. Goal: under 4 ms.
// - Placing a tile, a liquid tile, a tree and a 24-hex tile with 500 and 2,000 terrain pieces on the
//   table (the free-hex search, the stacks and the table bounds). Goals: under 5 ms and 16 ms.
// The model decode, the PNG of the atlas and the GPU upload are not part of these figures.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <vector>

#include "bench_timing.h"
#include "engine/assets/asset_load.h"
#include "engine/assets/asset_paths.h"
#include "engine/assets/asset_system.h"
#include "lib/formats/formats_types.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/io/os_file_read.h"
#include "os/lanes/os_lanes.h"
#include "tabletop/tabletop.h"
#include "tabletop/tt_tile_bake.h"

namespace {

// Steps are timed by the calling thread's CPU clock: on a shared machine the figures leave out the
// time the lane waited for a core.
constexpr clockid_t kStepClock = CLOCK_THREAD_CPUTIME_ID;

// A flat tile `w` metres across whose top covers the whole texture square: two triangles facing up.
void flat_tile(f32 w, TtTileVertex out[6]) {
  auto vert = [&](f32 u, f32 v) { return TtTileVertex{u, v, v3{(u - 0.5f) * w, 0, (v - 0.5f) * w}}; };
  TtTileVertex a = vert(0, 0), b = vert(1, 0), c = vert(1, 1), d = vert(0, 1);
  TtTileVertex tris[6] = {a, c, b, a, d, c};
  for (u32 k = 0; k < 6; ++k) out[k] = tris[k];
  v3 e1 = v3_sub(out[1].p, out[0].p), e2 = v3_sub(out[2].p, out[0].p);
  if (!(e2.x * e1.z - e2.z * e1.x > 0)) {
    TtTileVertex t = out[1];
    out[1] = out[2], out[2] = t;
    t = out[4];
    out[4] = out[5], out[5] = t;
  }
}

// The plain anchor: every texel takes the picture's texel at the same place, blended by its alpha.
void plain_paint(u8* canvas, u32 n, const u8* pic, u32 pw, u32 ph) {
  for (u32 j = 0; j < n; ++j) {
    const u32 ty = (u32)((u64)j * ph / n);
    for (u32 i = 0; i < n; ++i) {
      const u8* src = pic + ((u64)ty * pw + (u64)i * pw / n) * 4;
      u8* dst = canvas + ((u64)j * n + i) * 4;
      f32 a = (f32)src[3] / 255.0f;
      for (u32 c = 0; c < 3; ++c) dst[c] = (u8)((f32)dst[c] * (1.0f - a) + (f32)src[c] * a + 0.5f);
    }
  }
}

const char* kCatalog = R"({"items":[
  {"id":"hex","name":"Grass","mesh":"hex.glb","baseMesh":"Single-Hex"},
  {"id":"water","name":"Water","mesh":"water.glb","baseMesh":"Liquid-Tile"},
  {"id":"oak","name":"Oak","mesh":"oak.glb","baseMesh":"Oak-Tree"},
  {"id":"big","name":"Big","mesh":"big.glb","baseMesh":"24-Hex","footprintHexCount":2}],
  "footprints":{"big.glb":[[0,0],[1,0]]}})";

void quiet_sink(const LogSinkRecord*, void*) {}

}  // namespace

int main() {
  LaneGroup group{};
  ThreadContext ctx;
  tctx_create(&ctx, 0, 1, &group, nullptr, MB(256), KB(64));
  tctx_set_current(&ctx);

  // A 1024 x 768 picture, half of it partly transparent.
  const u32 pw = 1024, ph = 768;
  std::vector<u8> pic((size_t)pw * ph * 4);
  u32 x = 0x9E3779B9u;
  for (size_t i = 0; i < pic.size(); i += 4) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    pic[i] = (u8)x, pic[i + 1] = (u8)(x >> 8), pic[i + 2] = (u8)(x >> 16);
    pic[i + 3] = (i / 4) % pw < pw / 2 ? 255 : (u8)(128 + (x >> 25));
  }
  TtTileVertex tile[6];
  flat_tile(0.05f, tile);

  printf("Atlas painting beside a plain per-texel sampling loop (goal: <= 2x)\n");
  for (u32 n : {1024u, 2048u}) {
    std::vector<u8> canvas((size_t)n * n * 4, 128), plain((size_t)n * n * 4, 128);
    TtTileProjection p = {};
    p.picture = pic.data(), p.picture_width = pw, p.picture_height = ph;
    p.canvas = canvas.data(), p.size = n;
    p.scale_w = p.scale_h = 0.05f, p.cos_t = 1, p.relief = 0.5f, p.cell_size = 0.04388f;
    f64 ours = best_ms(5, [&] {
      tt_tile_project_triangle(&p, &tile[0], &tile[1], &tile[2]);
      tt_tile_project_triangle(&p, &tile[3], &tile[4], &tile[5]);
    }, kStepClock);
    f64 ref = best_ms(5, [&] { plain_paint(plain.data(), n, pic.data(), pw, ph); }, kStepClock);
    printf("  %4u^2  ours %7.2f ms  plain %7.2f ms  ratio %.2fx\n", n, ours, ref, ours / ref);
  }

  printf("Preview painting at 256^2 (goal: < 4 ms)\n");
  {
    const u32 n = TT_TILE_PREVIEW_SIZE;
    std::vector<u8> canvas((size_t)n * n * 4), preview((size_t)n * n * 4);
    f64 ms = best_ms(20, [&] {
      memset(canvas.data(), 128, canvas.size());
      memset(preview.data(), 0, preview.size());
      TtTileProjection p = {};
      p.picture = pic.data(), p.picture_width = pw, p.picture_height = ph;
      p.canvas = canvas.data(), p.size = n;
      p.scale_w = p.scale_h = 0.05f, p.cos_t = 1, p.relief = 0.5f, p.cell_size = 0.04388f;
      TtTileProjection v = {};
      v.picture = canvas.data(), v.picture_width = v.picture_height = n;
      v.canvas = preview.data(), v.size = n;
      v.scale_w = v.scale_h = 1, v.cos_t = 1, v.preview = 1;
      for (u32 t = 0; t < 6; t += 3) tt_tile_project_triangle(&p, &tile[t], &tile[t + 1], &tile[t + 2]);
      for (u32 t = 0; t < 6; t += 3) {
        TtTileVertex w[3];
        for (u32 c = 0; c < 3; ++c) {
          const TtTileVertex& s = tile[t + c];
          w[c] = TtTileVertex{s.p.x / 0.05f + 0.5f, s.p.z / 0.05f + 0.5f, v3{s.u - 0.5f, 0, s.v - 0.5f}};
        }
        tt_tile_project_triangle(&v, &w[0], &w[1], &w[2]);
      }
    }, kStepClock);
    printf("  256^2 preview  %.3f ms\n", ms);
  }

  printf("Placement with terrain pieces on the table (goals: 500 < 5 ms, 2000 < 16 ms)\n");
  os_log_set_sink(quiet_sink, nullptr);
  if (!type_table_find(reflect_typehash("ModelBlobAsset"))) {
    type_table_reset();
    u32 n = 0;
    const TypeInfo* const* types = reflect_builtin_types(&n);
    type_table_register(types, n);
    asset_register_reflect_types();
    type_table_finalize();
  }
  for (u32 count : {500u, 2000u}) {
    EcsWorld* w = ecs_world_create();
    EcsRigidBodyWorldDesc d = {};
    d.physics.gravity = v3{0, -9.81f, 0};
    ecs_rigidbody_init(w, &d);
    tt_table_singletons_init(w, nullptr, nullptr);
    EcsQuery pieces;
    const EcsTerm terms[2] = {EcsIn(TablePiece), EcsIn(WorldTransform)};
    memset(&pieces, 0, sizeof(pieces));
    ecs_query_init(&pieces, w, terms, 2);
    AssetSystemCreateDesc ad = {};
    ad.reserve_size = ad.lane_reserve_size = 64ull << 20;
    ad.commit_size = 256ull << 10;
    AssetSystem* assets = asset_system_create(&ad);
    ecs_resource_set(w, ecs_resource_declare(w, "AssetSystem"), assets);
    TtVorelBundle* b = (TtVorelBundle*)calloc(1, sizeof(TtVorelBundle));
    tt_vorel_bundle_open(b);
    os_read_file_release(b->manifest_read);
    os_read_file_release(b->catalog_read);
    b->manifest_read = b->catalog_read = nullptr;
    tt_vorel_catalog_read(b, kCatalog);
    tt_vorel_bundle_attach(w, b);
    TableGrid* g = tt_table_grid(w);
    g->half_x = 1.2f, g->half_z = 0.9f;
    const u64 wt_id = ecs_component_register(w, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform");
    const u64 cb_id = ecs_component_register(w, sizeof(ColliderBody), alignof(ColliderBody), "ColliderBody");
    // The table filled through placement itself: tiles, with a liquid tile and a tree now and then.
    u32 made = 0;
    for (u32 i = 0; i < count; ++i) {
      u32 row = i % 7 == 3 ? 2u : (i % 11 == 5 ? 1u : 0u);
      u64 e = tt_vorel_place_item(b, row, w, nullptr, assets, &pieces);
      const ColliderBody* cb = e ? (const ColliderBody*)ecs_get(w, e, cb_id) : nullptr;
      WorldTransform* t = e ? (WorldTransform*)ecs_get(w, e, wt_id) : nullptr;
      if (cb && t) t->position = cb->pos, t->rotation = cb->rot, made++;
    }
    const char* names[4] = {"tile", "liquid", "tree", "24-hex"};
    printf("  %u pieces on the table:", made);
    for (u32 row = 0; row < 4; ++row) {
      v3 at = {};
      f64 ms = best_ms(5, [&] { at = tt_vorel_place_position(b, &b->items[row], w, &pieces); }, kStepClock);
      printf("  %s %.3f ms", names[row], ms);
      (void)at;
    }
    printf("\n");
    ecs_rigidbody_destroy(w);
    ecs_world_destroy(w);
    if (b->arena) arena_destroy(b->arena);
    free(b);
  }
  os_log_set_sink(nullptr, nullptr);
  tctx_set_current(nullptr);
  arena_destroy(ctx.temp[0]);
  arena_destroy(ctx.temp[1]);
  return 0;
}
