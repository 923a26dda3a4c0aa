// Upload: chunks of at most 65535 vertices along the triangle list, tangents with handedness and
// their fallbacks, scaled uvs, optional streams passed through.
#include "pg_test_util.h"

#include <math.h>

using namespace pg_test;

namespace {

struct Chunk {
  u32 vertex_count, index_count;
  std::vector<u16> indices;
  std::vector<v3> positions, normals;
  std::vector<v4> tangents;
  std::vector<PgV2> uvs;
  bool colors, aux, outline;
  u32 colors_f16;
  aabb bounds;
};

struct Recorder {
  std::vector<Chunk> chunks;
  static u64 submit(void* user, const PgUploadChunk* c) {
    Recorder* r = (Recorder*)user;
    Chunk k = {};
    k.vertex_count = c->vertex_count;
    k.index_count = c->index_count;
    k.indices.assign(c->indices, c->indices + c->index_count);
    k.positions.assign(c->positions, c->positions + c->vertex_count);
    k.normals.assign(c->normals, c->normals + c->vertex_count);
    k.tangents.assign(c->tangents, c->tangents + c->vertex_count);
    k.uvs.assign(c->uvs, c->uvs + c->vertex_count);
    k.colors = c->colors != nullptr;
    k.aux = c->aux != nullptr;
    k.outline = c->outline_normals != nullptr;
    k.colors_f16 = c->colors_f16;
    k.bounds = c->bounds;
    r->chunks.push_back(std::move(k));
    return 1000 + r->chunks.size();
  }
  PgUploadSink sink() { return PgUploadSink{&Recorder::submit, this}; }
};

}  // namespace

class PgUpload : public PgTest {
 protected:
  // A grid strip of `quads` quads (2 * quads + 2 vertices) whose triangles reuse the last two vertices.
  PgMesh* strip(u32 vertices) {
    PgMesh* m = new_mesh(vertices, 3 * vertices);
    for (u32 i = 0; i < vertices; ++i)
      pg_mesh_add_vertex(m, v3{(f32)(i / 2), (f32)(i % 2), 0}, v3{0, 0, 1}, PgV2{(f32)(i / 2), (f32)(i % 2)});
    for (u32 i = 0; i + 2 < vertices; i += 2) {
      pg_mesh_add_triangle(m, i, i + 2, i + 1);
      if (i + 3 < vertices) pg_mesh_add_triangle(m, i + 1, i + 2, i + 3);
    }
    return m;
  }
};

TEST_F(PgUpload, SplitsAtTheSixteenBitLimitWithoutBreakingTriangles) {
  LogCapture log;
  Recorder rec;
  PgUploadSink sink = rec.sink();
  PgMesh* one = strip(65535);
  PgMeshUpload u = pg_mesh_upload_to(&sink, one, 1);
  ASSERT_EQ(u.count, 1u);
  EXPECT_EQ(u.handles[0], 1001u);
  EXPECT_EQ(rec.chunks[0].vertex_count, 65535u);
  EXPECT_EQ(log.count(LOG_LEVEL_INFO, "exceeded the u16 limit"), 0u);

  rec.chunks.clear();
  PgMesh* two = strip(65536);
  u = pg_mesh_upload_to(&sink, two, 1);
  ASSERT_EQ(u.count, 2u);
  EXPECT_EQ(log.count(LOG_LEVEL_INFO, "pg_mesh: 65536 verts exceeded the u16 limit, split into 2 submeshes"), 1u);
  u32 triangles = 0;
  for (auto& c : rec.chunks) {
    EXPECT_LE(c.vertex_count, 65535u);
    triangles += c.index_count / 3;
    for (u16 i : c.indices) ASSERT_LT(i, c.vertex_count);
  }
  EXPECT_EQ(triangles, pg_mesh_triangle_count(two));
  // Every chunk triangle is one of the mesh's, in order, with its own positions.
  u32 t = 0;
  for (auto& c : rec.chunks)
    for (u32 k = 0; k < c.index_count; k += 3, ++t)
      for (u32 j = 0; j < 3; ++j) {
        v3 a = c.positions[c.indices[k + j]], b = two->positions.data[two->indices.data[3 * t + j]];
        ASSERT_TRUE(a.x == b.x && a.y == b.y && a.z == b.z) << "triangle " << t;
      }

  // Three fresh vertices never straddle chunks: after a first triangle of two vertices, triangles of
  // three new vertices fill the chunk to 65534 and the next one starts a new chunk.
  rec.chunks.clear();
  PgMesh* loose = new_mesh(65540, 65540);
  for (u32 i = 0; i < 65540; ++i) pg_mesh_add_vertex(loose, v3{(f32)i, (f32)(i % 3), 0}, v3{0, 0, 1}, PgV2{0, 0});
  pg_mesh_add_triangle(loose, 0, 1, 0);
  for (u32 i = 2; i < 65540; i += 3) pg_mesh_add_triangle(loose, i, i + 1, i + 2);
  u = pg_mesh_upload_to(&sink, loose, 1);
  ASSERT_EQ(u.count, 2u);
  EXPECT_EQ(rec.chunks[0].vertex_count, 65534u);
  EXPECT_EQ(rec.chunks[1].vertex_count, 6u);

  // More than 65535 vertices and no triangles: no submesh, the INFO line with 0.
  rec.chunks.clear();
  PgMesh* bare = new_mesh(70000, 0);
  for (u32 i = 0; i < 70000; ++i) pg_mesh_add_vertex(bare, v3{0, 0, 0}, v3{0, 1, 0}, PgV2{0, 0});
  u = pg_mesh_upload_to(&sink, bare, 1);
  EXPECT_EQ(u.count, 0u);
  EXPECT_EQ(log.count(LOG_LEVEL_INFO, "pg_mesh: 70000 verts exceeded the u16 limit, split into 0 submeshes"), 1u);
  // An empty mesh warns and gives nothing.
  u = pg_mesh_upload_to(&sink, new_mesh(), 1);
  EXPECT_EQ(u.count, 0u);
  EXPECT_EQ(u.handles, nullptr);
  EXPECT_EQ(log.count(LOG_LEVEL_WARN, "pg_mesh_upload: this part has no geometry, so the model is built without it"), 1u);
  // So does a small mesh of vertices without triangles (the renderer takes no submesh without indices).
  PgMesh* points = new_mesh();
  pg_mesh_add_vertex(points, v3{0, 0, 0}, v3{0, 1, 0}, PgV2{0, 0});
  u = pg_mesh_upload_to(&sink, points, 1);
  EXPECT_EQ(u.count, 0u);
  EXPECT_EQ(rec.chunks.size(), 0u);
  EXPECT_EQ(log.count(LOG_LEVEL_WARN, "pg_mesh_upload: this part has no geometry, so the model is built without it"), 2u);
}

TEST_F(PgUpload, TangentsUvScaleAndStreams) {
  LogCapture log;
  Recorder rec;
  PgUploadSink sink = rec.sink();
  PgMesh* box = new_mesh();
  pg_box(box, v3{1, 2, 3}, 1, 1, 1);
  pg_mesh_upload_to(&sink, box, 2);
  ASSERT_EQ(rec.chunks.size(), 1u);
  const Chunk& c = rec.chunks[0];
  EXPECT_FALSE(c.colors || c.aux || c.outline);
  EXPECT_EQ(c.colors_f16, 0u);
  EXPECT_EQ(c.bounds.max.z, 1.5f);
  // On every face the tangent runs along +u (the direction in which u grows), its sign makes
  // n x t agree with +v, and uvs are doubled.
  for (u32 f = 0; f < 6; ++f) {
    u32 a = f * 4, b = f * 4 + 1;  // ix 0 and 1 on the first row
    v3 du = v3_sub(box->positions.data[b], box->positions.data[a]);
    v4 t = c.tangents[a];
    EXPECT_GT(v3_dot(v3{t.x, t.y, t.z}, du), 0) << "face " << f;
    EXPECT_NEAR(v3_dot(v3{t.x, t.y, t.z}, box->normals.data[a]), 0, 1e-6);
    u32 up = f * 4 + 2;  // iy 1: v falls by the face's V
    v3 dv = v3_sub(box->positions.data[a], box->positions.data[up]);  // direction of growing v
    v3 bit = v3_scale(v3_cross(box->normals.data[a], v3{t.x, t.y, t.z}), t.w);
    EXPECT_GT(v3_dot(bit, dv), 0) << "face " << f;
    EXPECT_EQ(c.uvs[b].x, 2 * box->uvs.data[b].x);
    EXPECT_EQ(c.uvs[a].y, 2 * box->uvs.data[a].y);
  }
  // The logged uv range is the unscaled one.
  EXPECT_EQ(log.count(LOG_LEVEL_INFO, "pg_mesh: 24 verts 12 tris  uv u[0 .. 3] v[0 .. 3]  charts 1"), 1u) << log.lines[0].message;

  // Collinear uvs contribute nothing: the fallback from the y axis (normal not near vertical) or the
  // x axis (normal near vertical).
  rec.chunks.clear();
  PgMesh* m = new_mesh();
  pg_mesh_enable_attributes(m, PG_MESH_COLORS | PG_MESH_AUX | PG_MESH_OUTLINE_NORMALS);
  pg_mesh_add_vertex(m, v3{0, 0, 0}, v3{0, 0, 1}, PgV2{0, 0});
  pg_mesh_add_vertex(m, v3{1, 0, 0}, v3{0, 0, 1}, PgV2{1, 1});
  pg_mesh_add_vertex(m, v3{0, 1, 0}, v3{0, 0, 1}, PgV2{2, 2});
  pg_mesh_add_vertex(m, v3{0, 0, 1}, v3{0, 1, 0}, PgV2{0, 0});
  pg_mesh_add_triangle(m, 0, 1, 2);
  pg_mesh_add_triangle(m, 3, 1, 2);
  pg_mesh_upload_to(&sink, m, 0.5f);
  const Chunk& d = rec.chunks[0];
  EXPECT_NEAR(d.tangents[0].x, 1, 1e-6);  // (0, 1, 0) x (0, 0, 1) = (1, 0, 0)
  EXPECT_NEAR(d.tangents[3].z, 1, 1e-6);  // (1, 0, 0) x (0, 1, 0) = (0, 0, 1)
  EXPECT_TRUE(d.colors && d.aux && d.outline);
  EXPECT_EQ(d.colors_f16, 1u);
  EXPECT_EQ(d.uvs[2].x, 1.0f);
}

TEST_F(PgUpload, PartChecksStop) {
  Recorder rec;
  PgUploadSink sink = rec.sink();
  EXPECT_DEATH(pg_mesh_upload_part(&sink, new_mesh(), 1), "assert triggered: pg_mesh_upload: empty mesh");
  PgMesh* big = new_mesh(65536, 0);
  for (u32 i = 0; i < 65536; ++i) pg_mesh_add_vertex(big, v3{0, 0, 0}, v3{0, 1, 0}, PgV2{0, 0});
  EXPECT_DEATH(pg_mesh_upload_part(&sink, big, 1), "assert triggered: pg_mesh_upload: part exceeds the u16 index limit");
}
