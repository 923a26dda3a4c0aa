// CPU submesh upload through a renderer on lavapipe: the u16 limit, u32 indices stored as u16,
// computed and given boxes, the stored record and its words, destruction returning the ranges;
// and the upload's assertions.
#include <math.h>
#include <string.h>

#include <vector>

#include "material_test_blobs.h"
#include "os/core/os_thread_context.h"
#include "renderer_child.h"

namespace {

// Gives the calling thread its own ThreadContext for the life of the object, so code in the same
// scope can use temporary arenas. The sizes passed are 256 MiB and 64 KiB. Declare it before the
// code that needs temporary memory, and let it go out of scope last.
struct UploadLane {
  ThreadContext ctx;
  // This initializer runs before the constructor body, so it saves the context that was current
  // before ctx replaces it.
  ThreadContext* previous = tctx_get();
  UploadLane() {
    tctx_create(&ctx, 0, 1, nullptr, nullptr, 256ull << 20, 64 << 10);
    tctx_set_current(&ctx);
  }
  ~UploadLane() {
    // The old context is put back before the arenas are destroyed, so the thread never has a
    // current context whose arenas are gone.
    tctx_set_current(previous);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
};

// Owns the arrays of one synthetic mesh. desc() hands out raw pointers into them, so the Grid must
// outlive each description made from it, and its vectors must not grow in between.
struct Grid {
  std::vector<v3> pos, nrm;
  std::vector<v2> uv;
  std::vector<u32> idx32;
  std::vector<u16> idx16;
  SubMeshDesc desc(u32 format) {
    SubMeshDesc d = {};
    d.vertex_count = (u32)pos.size();
    d.positions = pos.data(), d.normals = nrm.data(), d.uvs = uv.data();
    d.index_format = format;
    // A format other than U32 selects the u16 array. The invalid format 7 in the death test
    // therefore still comes with a valid pointer, because only the format field is changed there.
    d.indices = format == GPU_INDEX_FORMAT_U32 ? (const void*)idx32.data() : (const void*)idx16.data();
    // Both index arrays have the same length, so the u32 count serves either format.
    d.index_count = (u32)idx32.size();
    return d;
  }
};

// Positions follow from the index, so bounds can be worked out by hand: x repeats every 256
// vertices up to 127.5, y rises by 0.25 per 256 vertices, and z cycles through 0, 1, 2. Ten
// vertices give x up to 4.5 and eight give 3.5, both with y at 0.
Grid grid(u32 verts) {
  Grid g;
  for (u32 i = 0; i < verts; i++) {
    g.pos.push_back(v3{(f32)(i % 256) * 0.5f, (f32)(i / 256) * 0.25f, (f32)(i % 3)});
    g.nrm.push_back(v3{0, 1, 0});
    // u covers 0 to 1 across 256 vertices, while v is constant, which gives the upload a UV axis
    // of zero extent.
    g.uv.push_back(v2{(f32)(i % 256) / 255.0f, 2.0f});
  }
  // Each run of three neighbouring vertices is a triangle: n vertices give n - 2 triangles, so 8
  // give 18 indices. Writing i + 2 < verts rather than subtracting keeps the unsigned test right
  // for fewer than two vertices.
  for (u32 i = 0; i + 2 < verts; i++) g.idx32.insert(g.idx32.end(), {i, i + 1, i + 2});
  // The cast wraps above 65535, so idx16 matches idx32 only while each index fits in 16 bits. The
  // 100,000-vertex grid must use the u32 format.
  for (u32 v : g.idx32) g.idx16.push_back((u16)v);
  return g;
}

TEST(RendererGeometryUpload, SubmeshesOnLavapipe) {
  int fails = renderer_child([] {
    UploadLane lane;
    RendererInitDesc d = {};
    d.output_width = 64, d.output_height = 48;
    RendererState* r = renderer_init(&d);
    CK(r->geometry != nullptr && r->vertex_buffer == r->geometry->vertices.device_buffer);
    // 65,535 vertices upload, with u32 indices stored as u16.
    Grid big = grid(65535);
    SubMeshDesc bd = big.desc(GPU_INDEX_FORMAT_U32);
    u64 h = renderer_upload_submesh(r, &bd);
    RendererSubmesh* s = renderer_get_submesh(r, h);
    CK(s != nullptr);
    if (!s) return;
    CK(s->range.vertex_count == 65535 && s->range.index_count == bd.index_count);
    // The stride is counted in u32 words: 4 words are the 16 bytes per vertex compared further
    // down.
    CK(s->range.vertex_stride == 4 && s->range.vertex_range.count == 65535 * 4);
    CK(s->material == 0 && s->blendshape_target_count == 0 && s->blendshape_offset == 0);
    // The offset is added after the cast, so it counts u16 elements, not bytes.
    const u16* ib = (const u16*)gpu_staged_buffer_ptr(&r->geometry->indices) + s->range.index_range.offset;
    CK(memcmp(ib, big.idx16.data(), big.idx16.size() * 2) == 0);
    // All-zero bounds: the exact box of the positions; the UV range from the UVs.
    CK(s->range.bounds.min.x == 0 && s->range.bounds.max.x == 127.5f && s->range.bounds.max.z == 2.0f);
    // v is 2.0 at every vertex; its extent is stored as 1e-6 instead of zero.
    CK(s->range.uv_min[0] == 0 && s->range.uv_extent[0] == 1.0f && s->range.uv_min[1] == 2.0f && s->range.uv_extent[1] == 1e-6f);
    // The words are the packer's words for the same description.
    Arena* ar = arena_create(64ull << 20, 0);
    Allocator al;
    arena_allocator(&al, ar);
    SubMeshDesc bd16 = big.desc(GPU_INDEX_FORMAT_U16);
    // The packer gets the box the upload settled on, so both sets of words are made against the
    // same bounds.
    bd16.bounds = s->range.bounds;
    MeshPackedVertices p = mesh_pack_submesh_desc(&bd16, &al);
    // As with the indices, the offset counts elements of the cast type, here u32 words.
    const u32* vw = (const u32*)gpu_staged_buffer_ptr(&r->geometry->vertices) + s->range.vertex_range.offset;
    CK(memcmp(vw, p.vertices, 65535ull * 16) == 0);
    // A larger given box is used unchanged.
    Grid small = grid(10);
    SubMeshDesc sd = small.desc(GPU_INDEX_FORMAT_U16);
    sd.bounds = {{-10, -10, -10}, {1000, 10, 10}};
    RendererSubmesh* t = renderer_get_submesh(r, renderer_upload_submesh(r, &sd));
    CK(t && t->range.bounds.min.x == -10 && t->range.bounds.max.x == 1000);
    // A box of NaNs counts as zero: computed.
    sd.bounds = {{NAN, NAN, NAN}, {0, 0, NAN}};
    t = renderer_get_submesh(r, renderer_upload_submesh(r, &sd));
    CK(t && t->range.bounds.min.x == 0 && t->range.bounds.max.x == 4.5f);
    // Destroying returns both ranges (three frames later) and makes the handle stale.
    u32 live = r->geometry->vertices.live_ranges;
    renderer_destroy_submesh(r, h);
    CK(renderer_get_submesh(r, h) == nullptr);
    // Destroying the stale handle again must change nothing: the retire count below stays at 1.
    renderer_destroy_submesh(r, h);
    CK(r->geometry->retire_count == 1);
    // Passing a frame index three ahead releases the ranges without running three frames.
    geometry_pool_retire(r->geometry, gpu_get_frame_index() + 3);
    CK(r->geometry->vertices.live_ranges == live - 1 && r->geometry->indices.live_ranges == live - 1);
    arena_destroy(ar);
  });
  EXPECT_EQ(fails, 0);
}

// A description past the u16 limit becomes one model with one mesh of several parts, each within
// the limit, together holding every triangle; the parts share one box, which is the model's;
// every part takes the default material, or the description's material made once and shared.
TEST(RendererGeometryUpload, MeshOfAnySizeBecomesOneModel) {
  int fails = renderer_child([] {
    UploadLane lane;
    RendererInitDesc d = {};
    d.output_width = 64, d.output_height = 48;
    RendererState* r = renderer_init(&d);
    // 100,000 vertices exceed 65,535, so one part cannot hold them.
    Grid big = grid(100000);
    SubMeshDesc bd = big.desc(GPU_INDEX_FORMAT_U32);
    u64 model = renderer_upload_mesh(r, &bd);
    RendererModel* m = renderer_get_model(r, model);
    CK(m != nullptr && m->meshes.count == 1);
    if (!m) return;
    const RendererList<u64>& parts = m->meshes.items[0].submeshes;
    CK(parts.count >= 2);
    u32 indices = 0;
    // The limits start inverted, so the first part's box replaces them; later parts must then
    // match it exactly.
    f32 lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};
    for (u32 i = 0; i < parts.count; i++) {
      RendererSubmesh* s = renderer_get_submesh(r, parts.items[i]);
      CK(s != nullptr);
      if (!s) return;
      CK(s->range.vertex_count <= 65535 && s->material == r->default_material);
      indices += s->range.index_count;
      const f32 a[3] = {s->range.bounds.min.x, s->range.bounds.min.y, s->range.bounds.min.z};
      const f32 b[3] = {s->range.bounds.max.x, s->range.bounds.max.y, s->range.bounds.max.z};
      for (u32 k = 0; k < 3; k++) {
        CK(i == 0 || (a[k] == lo[k] && b[k] == hi[k]));  // one box shared by every part
        lo[k] = fminf(lo[k], a[k]), hi[k] = fmaxf(hi[k], b[k]);
      }
    }
    CK(indices == bd.index_count);
    for (u32 k = 0; k < 3; k++) CK(m->bounds_min[k] == lo[k] && m->bounds_max[k] == hi[k]);
    // The last vertex, 99999, lies in row 99999 / 256 = 390, so the highest y is 390 * 0.25 =
    // 97.5.
    CK(lo[0] == 0 && hi[0] == 127.5f && hi[1] == (f32)(99999 / 256) * 0.25f && hi[2] == 2.0f);
    // With a material: made once, shared by every part.
    MaterialTestBlobs blobs;
    // The description is zeroed before reflection fills its pipeline and bindings are resolved
    // from that. bd.material points at it, so it is deleted only after the upload.
    MaterialDesc* md = new MaterialDesc();
    memset(md, 0, sizeof(*md));
    MaterialRasterState raster = {GPU_CULL_NONE, 1, 1};
    shader_blob_read_reflection(blobs.variant(), "mesh", &raster, &md->pipeline);
    renderer_resolve_shader_bindings(r, md, &md->pipeline);
    bd.material = md;
    u32 before = r->materials.handles.count;
    m = renderer_get_model(r, renderer_upload_mesh(r, &bd));
    CK(m != nullptr && r->materials.handles.count == before + 1);
    u64 shared = m ? renderer_get_submesh(r, m->meshes.items[0].submeshes.items[0])->material : 0;
    CK(shared != 0);
    for (u32 i = 0; m && i < m->meshes.items[0].submeshes.count; i++)
      CK(renderer_get_submesh(r, m->meshes.items[0].submeshes.items[i])->material == shared);
    delete md;
  });
  EXPECT_EQ(fails, 0);
}

TEST(RendererGeometryUploadDeathTest, Assertions) {
  // In this style the test program is started afresh for each death test instead of only forking,
  // so the setup below runs again in each child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Arena* arena;
  RendererState* r = renderer_test_state(&arena);
  UploadLane lane;
  Grid g = grid(8);
  // The description is taken by value, so each case is independent. The text is a regular
  // expression, which is why literal parentheses are escaped.
  auto die = [&](SubMeshDesc d, const char* text) { EXPECT_DEATH(renderer_upload_submesh(r, &d), text); };
  SubMeshDesc d = g.desc(GPU_INDEX_FORMAT_U16);
  SubMeshDesc e = d;
  e.vertex_count = 0;
  die(e, "assert triggered: renderer_upload_submesh: vertex_count is zero");
  e = d, e.normals = nullptr;
  die(e, "positions and normals are required \\(positions set, normals NULL\\)");
  e = d, e.index_count = 0;
  die(e, "renderer_upload_submesh: 0 indices \\(a mesh needs at least one triangle\\)");
  // The arrays still hold only 8 vertices, so the limit has to be checked before the positions are
  // read.
  e = d, e.vertex_count = 65536;
  die(e, "65536 vertices is past the u16 index limit \\(65535\\): upload it with renderer_upload_mesh");
  e = d, e.index_format = 7;
  die(e, "renderer_upload_submesh: indices must be u16 or u32");
  Grid g32 = grid(8);
  // Element 4 is the middle index of the second triangle (1, 2, 3). The value 8 is one past the
  // last vertex, 7.
  g32.idx32[4] = 8;
  e = g32.desc(GPU_INDEX_FORMAT_U32);
  die(e, "renderer_upload_submesh: index 4 is 8 but the mesh has 8 vertices");
  // Only x falls short: vertex 7 lies at 7 * 0.5 = 3.5, outside 3.25, while y and z fit.
  e = d, e.bounds = {{0, 0, 0}, {3.25f, 1, 2}};
  die(e, "renderer_upload_submesh: bounds \\(0, 0, 0\\)..\\(3.25, 1, 2\\) do not contain the positions \\(0, 0, 0\\)..\\(3.5, 0, 2\\); leave bounds zero");
  // Unlike the NaN box in the lavapipe test, this one has other components that are not zero, so
  // it counts as given and fails the containment check.
  e = d, e.bounds = {{0, 0, 0}, {NAN, 1, 2}};
  die(e, "do not contain the positions");
  // This case comes last because it leaves the state recording. The description is the valid one,
  // so only the recording feature can trigger the assertion.
  static RendererFeatureRecord rec[1] = {};
  strcpy(rec[0].name, "painter");
  r->features = rec;
  r->recording_feature = 0;
  die(d, "renderer_upload_submesh: geometry uploads run outside pass recording; feature 'painter' is recording");
  arena_destroy(arena);
}

}  // namespace
