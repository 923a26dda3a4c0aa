// The tile painter over single triangles (colours, relief, steep and downward faces, tile repeat,
// offsets), the builder's settings signature and tile ids (against python3's hashlib), and the
// refusals of a baked tile's catalogue item.
#include "tabletop/tabletop.h"
#include "tabletop/tt_tile_bake.h"
#include "tabletop/tt_tile_builder.h"

#include "os/core/os_log.h"
#include "os/io/os_file_read.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

struct Canvas {
  u32 n;
  std::vector<u8> px;
  Canvas(u32 size, u8 r, u8 g, u8 b) : n(size), px(size * size * 4) {
    for (u32 i = 0; i < size * size; ++i) {
      px[i * 4 + 0] = r;
      px[i * 4 + 1] = g;
      px[i * 4 + 2] = b;
      px[i * 4 + 3] = 255;
    }
  }
  const u8* at(u32 i, u32 j) const { return &px[(j * n + i) * 4]; }
};

// A 2 x 2 picture: red, green / blue, orange (rows top to bottom), alpha as given for blue.
std::vector<u8> quad_picture(u8 blue_alpha = 255) {
  return {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, blue_alpha, 255, 128, 0, 255};
}

// The unit square of texture space as two triangles lying flat, spanning `w` metres, texture u
// along x and v along z; facing up, or down when `down`.
void flat_square(f32 w, bool down, TtTileVertex out[6]) {
  auto vert = [&](f32 u, f32 v, f32 y) { return TtTileVertex{u, v, v3{(u - 0.5f) * w, y, (v - 0.5f) * w}}; };
  TtTileVertex a = vert(0, 0, 0), b = vert(1, 0, 0), c = vert(1, 1, 0), d = vert(0, 1, 0);
  TtTileVertex tris[6] = {a, c, b, a, d, c};
  for (u32 k = 0; k < 6; ++k) out[k] = tris[k];
  // Make the winding face up (or down): the first triangle's normal y sign decides.
  v3 e1 = v3_sub(out[1].p, out[0].p), e2 = v3_sub(out[2].p, out[0].p);
  f32 ny = e2.x * e1.z - e2.z * e1.x;
  if ((ny > 0) == down) {
    std::swap(out[1], out[2]);
    std::swap(out[4], out[5]);
  }
}

TtTileProjection projection(Canvas* c, const std::vector<u8>& pic, u32 pw, u32 ph) {
  TtTileProjection p = {};
  p.picture = pic.data();
  p.picture_width = pw;
  p.picture_height = ph;
  p.canvas = c->px.data();
  p.size = c->n;
  p.scale_w = p.scale_h = 1;
  p.cos_t = 1;
  p.cell_size = 0.04388f;
  return p;
}

void paint(const TtTileProjection& p, const TtTileVertex* t) {
  tt_tile_project_triangle(&p, &t[0], &t[1], &t[2]);
  tt_tile_project_triangle(&p, &t[3], &t[4], &t[5]);
}

std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, f)) out += buf;
  pclose(f);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

struct Lane {
  LaneGroup group{};
  ThreadContext ctx;
  Lane() {
    tctx_create(&ctx, 0, 1, &group, nullptr, MB(64), KB(64));
    tctx_set_current(&ctx);
  }
  ~Lane() {
    tctx_set_current(nullptr);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
};

}  // namespace

// Relief 0 paints the picture's colours; relief 1 multiplies them by the canvas texel's luminance;
// transparent texels keep the base.
TEST(TtTile, ProjectColoursAndRelief) {
  const std::vector<u8> pic = quad_picture(0);
  TtTileVertex sq[6];
  flat_square(1, false, sq);
  Canvas c(8, 200, 100, 50);
  paint(projection(&c, pic, 2, 2), sq);
  EXPECT_EQ(std::vector<u8>(c.at(1, 1), c.at(1, 1) + 4), (std::vector<u8>{255, 0, 0, 255}));
  EXPECT_EQ(std::vector<u8>(c.at(6, 1), c.at(6, 1) + 4), (std::vector<u8>{0, 255, 0, 255}));
  EXPECT_EQ(std::vector<u8>(c.at(1, 6), c.at(1, 6) + 4), (std::vector<u8>{200, 100, 50, 255}));  // transparent
  EXPECT_EQ(std::vector<u8>(c.at(6, 6), c.at(6, 6) + 4), (std::vector<u8>{255, 128, 0, 255}));
  // L = (0.2126 x 200 + 0.7152 x 100 + 0.0722 x 50) / 255 = 0.461373; orange x L + 0.5, truncated.
  Canvas d(8, 200, 100, 50);
  TtTileProjection p = projection(&d, pic, 2, 2);
  p.relief = 1;
  paint(p, sq);
  // (Texels off the shared diagonal, which both triangles paint.)
  EXPECT_EQ(std::vector<u8>(d.at(6, 5), d.at(6, 5) + 3), (std::vector<u8>{118, 59, 0}));
  EXPECT_EQ(std::vector<u8>(d.at(1, 2), d.at(1, 2) + 3), (std::vector<u8>{118, 0, 0}));
  // Half relief: k = 1 - (1 - L) / 2 = 0.730686.
  Canvas h(8, 200, 100, 50);
  p = projection(&h, pic, 2, 2);
  p.relief = 0.5f;
  paint(p, sq);
  EXPECT_EQ(std::vector<u8>(h.at(6, 5), h.at(6, 5) + 3), (std::vector<u8>{186, 94, 0}));
}

// Faces steeper than about 63 degrees and faces turned down keep the base; a preview paints any
// face and takes the picture's alpha.
TEST(TtTile, ProjectSkipsSteepAndDownwardFaces) {
  const std::vector<u8> pic = quad_picture();
  struct Case {
    const char* what;
    f32 rise;  // metres of height across the square along z
    bool down;
    u32 preview;
    bool painted;
  };
  const Case cases[] = {{"flat", 0, false, 0, true},       {"45 degrees", 1, false, 0, true},
                        {"60 degrees", 1.7f, false, 0, true}, {"66 degrees", 2.3f, false, 0, false},
                        {"wall", 50, false, 0, false},     {"downward", 0, true, 0, false},
                        {"downward preview", 0, true, 1, true}};
  for (const Case& k : cases) {
    TtTileVertex sq[6];
    flat_square(1, k.down, sq);
    for (TtTileVertex& v : sq) v.p.y = v.v * k.rise;
    Canvas c(8, 10, 20, 30);
    for (u32 i = 0; i < 64; ++i) c.px[i * 4 + 3] = 7;
    TtTileProjection p = projection(&c, pic, 2, 2);
    p.preview = k.preview;
    paint(p, sq);
    EXPECT_EQ(c.at(1, 1)[0] == 255, k.painted) << k.what;
    EXPECT_EQ(c.at(1, 1)[3], k.preview ? 255 : 7) << k.what;
  }
}

// "Tile" repeats the picture once per hex cell: a texel and the texel one cell further along x
// carry the same colour; offsets shift the picture by fractions of it.
TEST(TtTile, ProjectTileRepeatAndOffsets) {
  Lane lane;
  std::vector<u8> pic(16 * 16 * 4);
  for (u32 i = 0; i < 256; ++i) {
    pic[i * 4 + 0] = (u8)((i % 16) * 16);
    pic[i * 4 + 1] = (u8)((i / 16) * 16);
    pic[i * 4 + 2] = 77;
    pic[i * 4 + 3] = 255;
  }
  const f32 s = 0.04388f;
  TtTileVertex sq[6];
  flat_square(4 * s * 0.8660254f, false, sq);  // 64 texels = 4 cells along x: one cell = 16 texels
  Canvas c(64, 0, 0, 0);
  TtTileProjection p = projection(&c, pic, 16, 16);
  p.tile = 1;
  p.cell_size = s;
  p.scale_w = p.scale_h = s;
  paint(p, sq);
  u32 same = 0, total = 0, distinct_rows = 0;
  for (u32 j = 0; j < 64; ++j)
    for (u32 i = 0; i + 16 < 64; ++i) {
      ++total;
      same += memcmp(c.at(i, j), c.at(i + 16, j), 3) == 0;
    }
  for (u32 j = 1; j < 64; ++j) distinct_rows += memcmp(c.at(5, j), c.at(5, j - 1), 3) != 0;
  EXPECT_GE(same * 100, total * 97) << same << " of " << total;
  EXPECT_GT(distinct_rows, 8u);
  // At a cell centre the picture's centre texel shows.
  v3 centre = tt_tile_cell_centre(0.004f, -0.003f, s);
  EXPECT_EQ(centre.x, 0);
  EXPECT_EQ(centre.z, 0);
  v3 next = tt_tile_cell_centre(s * 0.8660254f + 0.002f, 0.001f, s);
  EXPECT_NEAR(next.x, s * 0.8660254f, 1e-6f);

  // Offsets: a quarter of the picture along its width moves column 1 of the 2 x 2 picture to
  // the texels a quarter in.
  const std::vector<u8> quad = quad_picture();
  flat_square(1, false, sq);
  Canvas o(8, 0, 0, 0);
  TtTileProjection q = projection(&o, quad, 2, 2);
  q.offset_w = 0.25f;
  paint(q, sq);
  EXPECT_EQ(o.at(2, 1)[1], 255);  // u 0.3125 + 0.25 -> column 1 (green)
  EXPECT_EQ(o.at(1, 1)[0], 255);  // u 0.1875 + 0.25 -> column 0 (red)
  EXPECT_EQ(o.at(6, 1)[0], 0);    // past the picture: the base stays
  EXPECT_EQ(o.at(6, 1)[1], 0);
}

// The settings signature: every setting but the biome and the name changes it.
TEST(TtTile, SettingsSignature) {
  TtTileBuilder a = {};
  a.image = 3;
  a.base = 1;
  a.mapping = 2;
  a.rotation = 4;
  a.relief = 2;
  a.scale = -1;
  a.offset_x = 3;
  a.offset_z = -4;
  a.uv_mode = 1;
  // 2 x (9 x (9 x (7 x (5 x (6 x (3 x (4 x 4 + 1) + 2) + 4) + 2) - 1) + 3) - 4) + 1 + 404
  EXPECT_EQ(tt_tile_settings_sig(&a), (u64)(2 * (9 * (9 * (7 * (5 * (6 * (3 * (4 * 4 + 1) + 2) + 4) + 2) - 1) + 3) - 4) + 1 + 404));
  const u64 base = tt_tile_settings_sig(&a);
  TtTileBuilder b = a;
  b.biome = 5;
  b.last_tile_id.len = 3;
  EXPECT_EQ(tt_tile_settings_sig(&b), base);
  u32 TtTileBuilder::*fields[] = {&TtTileBuilder::image, &TtTileBuilder::base, &TtTileBuilder::mapping,
                                  &TtTileBuilder::rotation, &TtTileBuilder::relief, &TtTileBuilder::uv_mode};
  for (auto f : fields) {
    TtTileBuilder c = a;
    c.*f ^= 1;
    EXPECT_NE(tt_tile_settings_sig(&c), base);
  }
  i32 TtTileBuilder::*ints[] = {&TtTileBuilder::scale, &TtTileBuilder::offset_x, &TtTileBuilder::offset_z};
  for (auto f : ints) {
    TtTileBuilder c = a;
    c.*f += 1;
    EXPECT_NE(tt_tile_settings_sig(&c), base);
  }
}

// The tile id is "tile-<base>-" and the SHA-256 of "<atlas>/<picture>/<biome>/<name>", cut to 63.
TEST(TtTile, TileIdMatchesHashlib) {
  Lane lane;
  const std::string atlas(64, 'a'), picture = std::string(60, '0') + "beef";
  char id[80];
  tt_tile_id_make(id, sizeof id, 2, atlas.c_str(), picture.c_str(), 4, "River Bend");
  std::string expect = run("/usr/bin/python3 -c \"import hashlib;print(('tile-2-'+hashlib.sha256(b'" + atlas + "/" +
                           picture + "/4/River Bend').hexdigest())[:63])\"");
  ASSERT_EQ(expect.size(), 63u);
  EXPECT_EQ(std::string(id), expect);
  char again[80];
  tt_tile_id_make(again, sizeof again, 2, atlas.c_str(), picture.c_str(), 4, "River Bend");
  EXPECT_STREQ(again, id);
  tt_tile_id_make(again, sizeof again, 2, atlas.c_str(), picture.c_str(), 5, "River Bend");
  EXPECT_STRNE(again, id);
}

// A baked tile's item is refused for a malformed id, a full catalogue, a base without a template
// and an atlas that is not a stored hash (a document's "../" names read nothing).
TEST(TtTile, TileAddRefusals) {
  Lane lane;
  TtVorelBundle* b = (TtVorelBundle*)calloc(1, sizeof(TtVorelBundle));
  b->arena = arena_create_loc(0x2000000ull, 0x20000ull, __FILE__, __LINE__);
  b->cell_size = 0.04388f;
  tt_vorel_catalog_read(b, R"({"items":[{"id":"hex","mesh":"hex.glb","texture":"grass.png"},
      {"id":"bare","mesh":"liquid.glb","baseMesh":"Liquid-Tile"}]})");
  TtAssetStore* store = (TtAssetStore*)calloc(1, sizeof(TtAssetStore));
  store->arena = arena_create_loc(64ull << 20, 1ull << 20, __FILE__, __LINE__);
  arena_allocator(&store->allocator, store->arena);
  EXPECT_EQ(tt_tile_base_item(b, 0), 0);
  EXPECT_EQ(tt_tile_base_item(b, 7), 0);
  EXPECT_EQ(tt_tile_base_item(b, 1), -1);  // no item of that base has a texture
  const std::string hash(64, 'c');
  struct Case {
    const char* id;
    const char* atlas;
  };
  const Case cases[] = {{"tile-4-abcdef", hash.c_str()}, {"tiles-0-abcdef", hash.c_str()}, {"tile-0", hash.c_str()},
                        {"tile-0x", hash.c_str()},       {"tile-1-abcdef", hash.c_str()},   {"tile-2-abcdef", hash.c_str()},
                        {"tile-0-abcdef", "../../../etc/passwd"}, {"tile-0-abcdef", hash.c_str()}};
  for (const Case& c : cases) EXPECT_EQ(tt_vorel_tile_add(b, store, nullptr, c.id, c.atlas, "T", "Desert", "", "/tmp/qx-none"), -1) << c.id;
  EXPECT_EQ(b->item_count, 2u);
  EXPECT_EQ(store->count, 0u);
  // A document's piece: its id and atlas key never reach a path; a key without its file restores nothing.
  EcsWorld* w = ecs_world_create();
  tt_asset_store_attach(w, store);
  tt_tile_builder_attach(w, nullptr, "/tmp/qx-none-saves");
  const std::string key(60, 'c');
  EXPECT_EQ(tt_vorel_tile_restore(w, b, "tile-0-../../x", "../../../../../../etc/passwd"), -1);
  EXPECT_EQ(tt_vorel_tile_restore(w, b, "../tile-0-abc", key.c_str()), -1);
  EXPECT_EQ(tt_vorel_tile_restore(w, b, "tile-0-abc", (std::string(59, 'c') + "/").c_str()), -1);
  EXPECT_EQ(tt_vorel_tile_restore(w, b, "tile-0-abc", key.c_str()), -1);
  EXPECT_EQ(store->count, 0u);
  EXPECT_EQ(b->item_count, 2u);
  ecs_world_destroy(w);
  b->item_count = TT_VOREL_MAX_ITEMS;
  EXPECT_EQ(tt_vorel_tile_add(b, store, nullptr, "tile-0-abcdef", hash.c_str(), "T", "Desert", "", "/tmp/qx-none"), -1);
  arena_destroy(store->arena);
  free(store);
  arena_destroy(b->arena);
  free(b);
}

namespace {

// The painter's per-texel formula written out plainly, every texel of the bounding box visited.
void reference_project(const TtTileProjection* pp, const TtTileVertex* p0, const TtTileVertex* p1, const TtTileVertex* p2) {
  if (!pp->preview) {
    v3 e1 = v3_sub(p1->p, p0->p), e2 = v3_sub(p2->p, p0->p);
    f32 ny = e2.x * e1.z - e2.z * e1.x;
    f32 nx = e2.z * e1.y - e1.z * e2.y;
    f32 nz = e1.x * e2.y - e2.x * e1.y;
    if (!(ny > 0) || 0.2f * (nx * nx + ny * ny + nz * nz) > ny * ny) return;
  }
  f32 d = (p2->v - p0->v) * (p1->u - p0->u) - (p2->u - p0->u) * (p1->v - p0->v);
  if (!(fabsf(d) >= 1e-12f) || !(pp->scale_w > 0) || !(pp->scale_h > 0)) return;
  const u32 n = pp->size;
  auto clamp01 = [](f32 x) { return x < 0 ? 0.0f : (x > 1 ? 1.0f : x); };
  f32 umin = clamp01(fminf(p0->u, fminf(p1->u, p2->u))), umax = clamp01(fmaxf(p0->u, fmaxf(p1->u, p2->u)));
  f32 vmin = clamp01(fminf(p0->v, fminf(p1->v, p2->v))), vmax = clamp01(fmaxf(p0->v, fmaxf(p1->v, p2->v)));
  for (u32 j = (u32)(vmin * (f32)n); j < n && (f32)j + 0.5f <= vmax * (f32)n; ++j) {
    for (u32 i = (u32)(umin * (f32)n); i < n && (f32)i + 0.5f <= umax * (f32)n; ++i) {
      f32 cu = ((f32)i + 0.5f) / (f32)n, cv = ((f32)j + 0.5f) / (f32)n;
      f32 b1 = ((cu - p0->u) * (p2->v - p0->v) - (cv - p0->v) * (p2->u - p0->u)) / d;
      f32 b2 = ((cv - p0->v) * (p1->u - p0->u) - (cu - p0->u) * (p1->v - p0->v)) / d;
      if (!(b1 >= 0 && b2 >= 0 && b1 + b2 <= 1)) continue;
      f32 x = p0->p.x + b1 * (p1->p.x - p0->p.x) + b2 * (p2->p.x - p0->p.x) - pp->origin_x;
      f32 z = p0->p.z + b1 * (p1->p.z - p0->p.z) + b2 * (p2->p.z - p0->p.z) - pp->origin_z;
      if (pp->tile) {
        v3 c = tt_tile_cell_centre(x, z, pp->cell_size);
        x -= c.x;
        z -= c.z;
      }
      f32 s = (pp->cos_t * x + pp->sin_t * z) / pp->scale_w + 0.5f + pp->offset_w;
      f32 t = (pp->cos_t * z - pp->sin_t * x) / pp->scale_h + 0.5f + pp->offset_h;
      if (pp->tile) s -= floorf(s), t -= floorf(t);
      if (!(s >= 0 && s < 1 && t >= 0 && t < 1)) continue;
      u32 sx = (u32)((f32)pp->picture_width * s), ty = (u32)((f32)pp->picture_height * t);
      if (sx >= pp->picture_width) sx = pp->picture_width - 1;
      if (ty >= pp->picture_height) ty = pp->picture_height - 1;
      const u8* src = pp->picture + ((u64)ty * pp->picture_width + sx) * 4;
      u8* dst = pp->canvas + ((u64)j * n + i) * 4;
      f32 a = (f32)src[3] / 255.0f;
      f32 lum = (0.2126f * dst[0] + 0.7152f * dst[1] + 0.0722f * dst[2]) / 255.0f;
      f32 k = 1.0f - (1.0f - lum) * pp->relief;
      for (u32 c = 0; c < 3; ++c) {
        f32 v = (f32)dst[c] * (1.0f - a) + (f32)src[c] * k * a + 0.5f;
        dst[c] = (u8)(v < 0 ? 0 : (v > 255 ? 255 : (i32)v));
      }
      if (pp->preview) dst[3] = src[3];
    }
  }
}

}  // namespace

// The painter skips what cannot be inside a triangle and keeps row and column terms out of its
// loops: texel for texel it paints what the plain formula paints, on random triangles (thin ones,
// ones past the atlas, both windings) in every mode.
TEST(TtTile, ProjectEqualsThePlainFormula) {
  u32 x = 0x2545F491u;
  auto rnd = [&] {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    return (f32)(x >> 8) / 16777216.0f;
  };
  std::vector<u8> pic(37 * 29 * 4);
  for (u8& b : pic) b = (u8)(rnd() * 256);
  u32 painted = 0;
  for (u32 round = 0; round < 400; ++round) {
    const u32 n = round % 3 == 0 ? 61 : 128;
    Canvas ours(n, 90, 140, 60), plain(n, 90, 140, 60);
    TtTileProjection p = {};
    p.picture = pic.data(), p.picture_width = 37, p.picture_height = 29, p.size = n;
    p.scale_w = 0.02f + rnd() * 0.06f, p.scale_h = 0.02f + rnd() * 0.06f;
    const f32 turn = rnd() * 6.3f;
    p.cos_t = cosf(turn), p.sin_t = sinf(turn);
    p.relief = (f32)(round % 5) * 0.25f, p.tile = round % 4 == 1, p.preview = round % 7 == 3;
    p.offset_w = (rnd() - 0.5f) * 0.5f, p.offset_h = (rnd() - 0.5f) * 0.5f, p.cell_size = 0.04388f;
    TtTileVertex v[3];
    const bool thin = round % 6 == 5;
    for (u32 k = 0; k < 3; ++k) {
      const f32 u = rnd() * 1.4f - 0.2f, w = thin && k == 2 ? v[1].v + (v[1].u - v[0].u) * 1e-3f : rnd() * 1.4f - 0.2f;
      v[k] = TtTileVertex{thin && k == 2 ? v[0].u + (v[1].u - v[0].u) * 0.999f : u, w, v3{(u - 0.5f) * 0.05f, rnd() * 0.004f, (w - 0.5f) * 0.05f}};
    }
    p.canvas = ours.px.data();
    tt_tile_project_triangle(&p, &v[0], &v[1], &v[2]);
    p.canvas = plain.px.data();
    reference_project(&p, &v[0], &v[1], &v[2]);
    ASSERT_EQ(ours.px, plain.px) << "round " << round;
    painted += ours.px != Canvas(n, 90, 140, 60).px;
  }
  EXPECT_GT(painted, 150u);
}
