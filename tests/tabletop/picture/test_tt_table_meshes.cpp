// The table's and the room's geometry on the processor: the outline table, closed prisms with
// outward side normals and the shoelace volume, the rectangle's and the outline rim's builder
// slots, the emerald felt's per-metre coordinates, and the five closed furniture slots with their
// bounds.
#include <gtest/gtest.h>
#include <math.h>

#include "engine/rendering/rendering.h"
#include "gameplay/mesh_builder/mesh_builder.h"
#include "mesh_checks.h"
#include "os/core/os_thread_context.h"
#include "tabletop/tabletop.h"

using namespace tt_picture;

namespace {

struct Scratch {
  Arena* arena = arena_create(64ull << 20, 0);
  ~Scratch() { arena_destroy(arena); }
};

TriMesh from_desc(const SubMeshDesc& d) {
  TriMesh m;
  m.positions.assign(d.positions, d.positions + d.vertex_count);
  const u16* idx = (const u16*)d.indices;
  m.indices.assign(idx, idx + d.index_count);
  return m;
}

TriMesh from_pg(const PgMesh* p) {
  TriMesh m;
  m.positions.assign(p->positions.data, p->positions.data + p->positions.count);
  m.indices.assign(p->indices.data, p->indices.data + p->indices.count);
  return m;
}

f64 shoelace(const f32* p, u32 n) {
  f64 a = 0;
  for (u32 i = 0; i < n; ++i) {
    u32 j = (i + 1) % n;
    a += (f64)p[2 * i] * p[2 * j + 1] - (f64)p[2 * j] * p[2 * i + 1];
  }
  return fabs(a) / 2;
}

TableStyle style_of(u32 shape, f32 w, f32 d) {
  TableStyle s = {};
  s.shape = shape;
  s.width = w;
  s.depth = d;
  return s;
}

}  // namespace

TEST(TtTableMeshes, OutlinesAndPrisms) {
  struct Case {
    u32 shape;
    f32 w, d;
    u32 points;
  };
  const Case cases[] = {{1, 1.8f, 1.2f, 32}, {2, 1.8f, 1.2f, 6}, {3, 2.4f, 1.2f, 30}, {3, 1.2f, 1.18f, 32}, {0, 1.8f, 1.2f, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "shape " << c.shape << " " << c.w << "x" << c.d);
    TableStyle s = style_of(c.shape, c.w, c.d);
    f32 p[64];
    u32 n = tt_table_outline(&s, 0, p);
    ASSERT_EQ(n, c.points);
    if (c.shape == 3 && c.points == 32) {
      EXPECT_NEAR(p[0], c.d / 2, 1e-6);  // a circle of radius sizeZ/2
    }
    Scratch sc;
    SubMeshDesc d;
    tt_prism_fill(&d, sc.arena, p, n, -0.084f, -0.002f, 1.5f);
    EXPECT_EQ(d.vertex_count, 6 * n + 2);
    EXPECT_EQ(d.index_count, 12 * n);
    TriMesh m = from_desc(d);
    EXPECT_TRUE(closed(m));
    EXPECT_NEAR(volume(m), shoelace(p, n) * 0.082, 1e-6);
    // Side normals point away from the centre and caps up and down.
    for (u32 v = 2 * n + 2; v < d.vertex_count; ++v) {
      v3 q = d.positions[v], nr = d.normals[v];
      EXPECT_GT(q.x * nr.x + q.z * nr.z, 0.0f);
      EXPECT_EQ(nr.y, 0.0f);
    }
    EXPECT_EQ(d.normals[0].y, 1.0f);
    EXPECT_EQ(d.normals[n + 1].y, -1.0f);
    EXPECT_FLOAT_EQ(d.uvs[1].x, p[0] * 1.5f);
  }
  // A repeated point gives no side face.
  Scratch sc;
  const f32 square[10] = {1, -1, 1, 1, 1, 1, -1, 1, -1, -1};
  SubMeshDesc d;
  tt_prism_fill(&d, sc.arena, square, 5, 0, 1, 1);
  EXPECT_EQ(d.vertex_count, 2u * 6 + 4 * 4);
}

TEST(TtTableMeshes, RectangleAndRimSlots) {
  ThreadContext ctx;
  tctx_create(&ctx, 0, 1, nullptr, nullptr, 64ull << 20, 64 << 10);
  tctx_set_current(&ctx);
  {
    Scratch sc;
    TableStyle s = style_of(0, 1.8f, 1.2f);
    MeshBuilder b;
    MeshBuilderDesc bd = {};
    bd.slot_count = 3;
    mesh_builder_begin(&b, sc.arena, &bd);
    tt_table_rect_add(&b, &s, 1.6f);
    for (u32 slot = 0; slot < 3; ++slot) EXPECT_TRUE(closed(from_pg(mesh_builder_slot(&b, slot)))) << slot;
    aabb base = pg_mesh_bounds(mesh_builder_slot(&b, 0));
    EXPECT_NEAR(base.max.x, (1.8f + 0.099f) / 2, 1e-5);
    EXPECT_NEAR(base.min.y, -0.11f, 1e-5);
    aabb felt = pg_mesh_bounds(mesh_builder_slot(&b, 1));
    EXPECT_NEAR(felt.max.y, 0.0f, 1e-6);
    aabb rim = pg_mesh_bounds(mesh_builder_slot(&b, 2));
    EXPECT_NEAR(rim.max.z, 0.6f + 0.045f, 1e-5);
    EXPECT_NEAR(rim.max.y, 0.01512f + 0.021f, 1e-5);
    // Emerald felt: the uploaded coordinates (times the finish's 1.6) are metres from the corner.
    const PgMesh* fm = mesh_builder_slot(&b, 1);
    for (u32 i = 0; i < fm->positions.count; ++i) {
      v3 q = fm->positions.data[i];
      ASSERT_NEAR(fm->uvs.data[i].x * 1.6f, q.x + 0.9f, 1e-5);
      ASSERT_NEAR(fm->uvs.data[i].y * 1.6f, q.z + 0.6f, 1e-5);
    }
    // Another surface keeps the builder's own coordinates.
    s.surface = 3;
    MeshBuilder b2;
    mesh_builder_begin(&b2, sc.arena, &bd);
    tt_table_rect_add(&b2, &s, 1.6f);
    const PgMesh* other = mesh_builder_slot(&b2, 1);
    bool differs = false;
    for (u32 i = 0; i < other->positions.count; ++i)
      differs |= fabsf(other->uvs.data[i].x * 1.6f - (other->positions.data[i].x + 0.9f)) > 1e-3f;
    EXPECT_TRUE(differs);
  }
  {
    // Rim of a hex table: six closed boxes along the outline at inset e/2.
    Scratch sc;
    TableStyle s = style_of(2, 1.8f, 1.2f);
    TtRimProfile rp = tt_table_rim_profile(2);
    f32 p[64];
    u32 n = tt_table_outline(&s, rp.width / 2, p);
    MeshBuilder b;
    MeshBuilderDesc bd = {};
    bd.slot_count = 1;
    mesh_builder_begin(&b, sc.arena, &bd);
    EXPECT_EQ(tt_table_rim_add(&b, p, n, &rp), 6u);
    TriMesh m = from_pg(mesh_builder_slot(&b, 0));
    EXPECT_GT(m.indices.size(), 0u);
    aabb box = pg_mesh_bounds(mesh_builder_slot(&b, 0));
    // The corner at +x: the boxes reach past the outline's radius by their half width and length.
    EXPECT_GT(box.max.x, 0.9f + 0.0225f);
    EXPECT_LT(box.max.x, 0.9f + 0.0225f + 0.045f + 0.0324f);
    EXPECT_NEAR(box.max.y, 0.01512f + 0.021f, 1e-5);
    EXPECT_EQ(tt_table_rim_profile(3).width, 0.064f);
  }
  {
    // The room's five furniture slots are closed solids; the walls stand at +-5.
    Scratch sc;
    MeshBuilder b;
    MeshBuilderDesc bd = {};
    bd.slot_count = 5;
    mesh_builder_begin(&b, sc.arena, &bd);
    tt_room_furniture_add(&b);
    for (u32 slot = 0; slot < 5; ++slot) EXPECT_TRUE(closed(from_pg(mesh_builder_slot(&b, slot)))) << slot;
    aabb walls = pg_mesh_bounds(mesh_builder_slot(&b, 1));
    EXPECT_NEAR(walls.min.z, -5.06f, 1e-4);
    EXPECT_NEAR(walls.max.x, 5.06f, 1e-4);
    EXPECT_NEAR(walls.min.y, -0.75f, 1e-4);
    aabb trestle = pg_mesh_bounds(mesh_builder_slot(&b, 0));
    EXPECT_NEAR(trestle.max.x, 0.74f, 1e-4);  // the stretcher
    EXPECT_NEAR(trestle.min.y, -0.735f, 1e-4);
    aabb glass = pg_mesh_bounds(mesh_builder_slot(&b, 4));
    EXPECT_NEAR(glass.max.y, 0.49f + 0.105f, 1e-4);
    SubMeshDesc d;
    tt_room_cushion_fill(&d, sc.arena);
    EXPECT_EQ(d.index_count, 18u);
    EXPECT_FLOAT_EQ(d.positions[7].y, -0.143f);
  }
  tctx_set_current(nullptr);
  arena_destroy(ctx.temp[0]);
  arena_destroy(ctx.temp[1]);
}
