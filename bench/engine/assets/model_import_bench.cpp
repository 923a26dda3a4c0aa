// Preparing and writing a model's geometry (parse, triangulation, normals and tangents, welding,
// cache order, coded indices and vertex streams) beside libassimp importing the same bytes with
// Triangulate, JoinIdenticalVertices, CalcTangentSpace and ImproveCacheLocality, on one lane; and
// the coded sizes beside zstd -3 of the raw 16-bit indices and float vertices.
//   counters: ratio_to_assimp (ours / assimp, same file), coded_bytes, zstd3_raw_bytes
#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>
#include <zstd.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/assets/model_import_geometry.h"
#include "lib/base/base_arena.h"
#include "lib/gltf/gltf.h"
#include "os/core/os_thread_context.h"

namespace {

// Each case gets a GLB in memory, read from disk or generated, and bench_model hands the same
// bytes to our importer and then to assimp in every iteration. Both sides time themselves with a
// steady clock; only our time is reported as the iteration time, while assimp's goes into the
// ratio counter. Our run works in an arena of its own that is destroyed afterwards, so iterations
// do not share memory from it. A file that cannot be read yields an empty buffer, which makes the
// benchmark skip with an error.
std::vector<u8> read_file(const char* path) {
  std::vector<u8> out;
  FILE* f = fopen(path, "rb");
  if (!f) return out;
  fseek(f, 0, SEEK_END);
  out.resize((size_t)ftell(f));
  fseek(f, 0, SEEK_SET);
  if (fread(out.data(), 1, out.size(), f) != out.size()) out.clear();
  fclose(f);
  return out;
}

// A GLB of a grid of quads (positions, normals, texture coordinates, 32-bit indices).
std::vector<u8> grid_glb(u32 n) {
  // n counts quads per side, so there are (n + 1)² vertices and 2n² triangles; vertices on shared
  // edges are stored once.
  std::vector<f32> pos, nrm, uv;
  std::vector<u32> idx;
  for (u32 y = 0; y <= n; y++)
    for (u32 x = 0; x <= n; x++) {
      f32 fx = (f32)x / n, fy = (f32)y / n, h = 0.05f * sinf(fx * 20) * cosf(fy * 17);
      pos.insert(pos.end(), {fx, h, fy});
      nrm.insert(nrm.end(), {0, 1, 0});
      uv.insert(uv.end(), {fx, fy});
    }
  for (u32 y = 0; y < n; y++)
    for (u32 x = 0; x < n; x++) {
      // The corners of one quad, c and d lying one row further on. With n = 2, the quad at x = 1,
      // y = 1 has corners 4, 5, 7, 8 and gives the triangles 4, 7, 5 and 5, 7, 8.
      u32 a = y * (n + 1) + x, b = a + 1, c = a + n + 1, d = c + 1;
      idx.insert(idx.end(), {a, c, b, b, c, d});
    }
  const u32 V = (n + 1) * (n + 1);
  std::vector<u8> bin;
  // Appends a block and returns its byte offset for the bufferViews. Every block holds 4-byte
  // values, so each offset stays a multiple of 4 with no padding.
  auto add = [&](const void* p, size_t bytes) {
    size_t at = bin.size();
    bin.resize(at + bytes);
    memcpy(bin.data() + at, p, bytes);
    return at;
  };
  size_t o_pos = add(pos.data(), pos.size() * 4), o_nrm = add(nrm.data(), nrm.size() * 4);
  size_t o_uv = add(uv.data(), uv.size() * 4), o_idx = add(idx.data(), idx.size() * 4);
  char json[4096];
  snprintf(json, sizeof json,
           "{\"asset\":{\"version\":\"2.0\"},\"scene\":0,\"scenes\":[{\"nodes\":[0]}],\"nodes\":[{\"mesh\":0}],"
           "\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":0,\"NORMAL\":1,\"TEXCOORD_0\":2},\"indices\":3,"
           "\"material\":0}]}],\"materials\":[{\"normalTexture\":{\"index\":0}}],\"textures\":[{\"source\":0}],"
           "\"images\":[{\"uri\":\"n.png\"}],"
           "\"buffers\":[{\"byteLength\":%zu}],\"bufferViews\":[{\"buffer\":0,\"byteOffset\":%zu,\"byteLength\":%zu},"
           "{\"buffer\":0,\"byteOffset\":%zu,\"byteLength\":%zu},{\"buffer\":0,\"byteOffset\":%zu,\"byteLength\":%zu},"
           "{\"buffer\":0,\"byteOffset\":%zu,\"byteLength\":%zu}],\"accessors\":["
           "{\"bufferView\":0,\"componentType\":5126,\"count\":%u,\"type\":\"VEC3\",\"min\":[0,-1,0],\"max\":[1,1,1]},"
           "{\"bufferView\":1,\"componentType\":5126,\"count\":%u,\"type\":\"VEC3\"},"
           "{\"bufferView\":2,\"componentType\":5126,\"count\":%u,\"type\":\"VEC2\"},"
           "{\"bufferView\":3,\"componentType\":5125,\"count\":%zu,\"type\":\"SCALAR\"}]}",
           bin.size(), o_pos, pos.size() * 4, o_nrm, nrm.size() * 4, o_uv, uv.size() * 4, o_idx, idx.size() * 4, V, V,
           V, idx.size());
  // GLB chunks must end on a 4-byte boundary; the JSON is filled up with spaces, which parsers
  // ignore, and the binary chunk with zeros.
  std::string j = json;
  while (j.size() % 4) j += ' ';
  while (bin.size() % 4) bin.push_back(0);
  // A 12-byte file header, then an 8-byte head in front of each of the two chunks.
  std::vector<u8> glb(12 + 8 + j.size() + 8 + bin.size());
  // The first three words are the file header (magic, version, total length), the last two the
  // length and type of the JSON chunk.
  u32 words[5] = {0x46546C67u, 2, (u32)glb.size(), (u32)j.size(), 0x4E4F534Au};
  memcpy(glb.data(), words, 20);
  memcpy(glb.data() + 20, j.data(), j.size());
  u32 bw[2] = {(u32)bin.size(), 0x004E4942u};
  memcpy(glb.data() + 20 + j.size(), bw, 8);
  // 28 is the file header and both chunk heads: 12 + 8 + 8.
  memcpy(glb.data() + 28 + j.size(), bin.data(), bin.size());
  return glb;
}

struct Run {
  f64 seconds = 0;
  u64 coded = 0;
};

Run run_ours(const std::vector<u8>& glb) {
  static ThreadContext ctx;
  // The context is created on the first run only and is static, so later runs find it still
  // current.
  if (!tctx_get()) {
    tctx_create(&ctx, 0, 1, nullptr, nullptr, GB(8), MB(4));
    tctx_set_current(&ctx);
  }
  // Reserved before the clock starts, so setting up the arena is not part of the measured import.
  Arena* arena = arena_create(GB(8), MB(4));
  Allocator a;
  arena_allocator(&a, arena);
  auto t0 = std::chrono::steady_clock::now();
  GltfDocument doc;
  memset(&doc, 0, sizeof doc);
  Run r;
  // Each step runs only if the one before it succeeded; on a failure `coded` stays 0, but the time
  // spent is still recorded.
  if (glb_parse(glb.data(), (u32)glb.size(), nullptr, &doc, &a) && model_geometry_prepare(&doc, "bench", 1.0f, &a)) {
    u32 size = 0;
    void* blob = model_geometry_write(&doc, &a, &size);
    ModelGeometrySummary s;
    if (blob) model_geometry_summarize(blob, &s), r.coded = s.index_bytes + s.vertex_bytes;
  }
  // Taken before the arena is destroyed. The result holds only numbers, so nothing in it refers to
  // the arena's memory.
  r.seconds = std::chrono::duration<f64>(std::chrono::steady_clock::now() - t0).count();
  arena_destroy(arena);
  tctx_reset_temp();
  return r;
}

// assimp's time, and zstd -3 of its raw output (16-bit indices per mesh, float positions,
// normals, tangents and first texture coordinates).
Run run_assimp(const std::vector<u8>& glb, u64* zstd_bytes) {
  auto t0 = std::chrono::steady_clock::now();
  // The importer owns the scene, so the scene can be read only until this function returns.
  Assimp::Importer importer;
  const aiScene* scene = importer.ReadFileFromMemory(glb.data(), glb.size(),
                                                     aiProcess_Triangulate | aiProcess_JoinIdenticalVertices |
                                                         aiProcess_CalcTangentSpace | aiProcess_ImproveCacheLocality,
                                                     "glb");
  Run r;
  // Stopped here so that gathering and compressing the raw data below does not count as assimp's
  // time.
  r.seconds = std::chrono::duration<f64>(std::chrono::steady_clock::now() - t0).count();
  if (zstd_bytes && scene) {
    std::vector<u8> raw;
    for (u32 m = 0; m < scene->mNumMeshes; m++) {
      const aiMesh* mesh = scene->mMeshes[m];
      for (u32 f = 0; f < mesh->mNumFaces; f++)
        for (u32 k = 0; k < mesh->mFaces[f].mNumIndices; k++) {
          u16 i = (u16)mesh->mFaces[f].mIndices[k];
          raw.insert(raw.end(), (u8*)&i, (u8*)&i + 2);
        }
      auto put = [&](const void* p, size_t bytes) { raw.insert(raw.end(), (const u8*)p, (const u8*)p + bytes); };
      // Vertices are written interleaved, 12 + 12 + 12 + 8 = 44 bytes each when all the attributes
      // are there. assimp keeps three floats per texture coordinate, and only the first two are
      // taken.
      for (u32 v = 0; v < mesh->mNumVertices; v++) {
        put(&mesh->mVertices[v], 12);
        if (mesh->mNormals) put(&mesh->mNormals[v], 12);
        if (mesh->mTangents) put(&mesh->mTangents[v], 12);
        if (mesh->mTextureCoords[0]) put(&mesh->mTextureCoords[0][v], 8);
      }
    }
    // ZSTD_compressBound gives the worst-case output size, so the compression cannot run out of
    // room.
    std::vector<u8> out(ZSTD_compressBound(raw.size()));
    *zstd_bytes = ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 3);
  }
  return r;
}

void bench_model(benchmark::State& state, const std::vector<u8>& glb) {
  if (glb.empty()) {
    state.SkipWithError("model missing");
    return;
  }
  f64 ours = 0, theirs = 0;
  u64 coded = 0, zstd_bytes = 0;
  for (auto _ : state) {
    Run a = run_ours(glb);
    // The compressed size is worked out until one run has delivered it; after that a null pointer
    // skips the work.
    Run b = run_assimp(glb, zstd_bytes ? nullptr : &zstd_bytes);
    ours += a.seconds, theirs += b.seconds, coded = a.coded;
    state.SetIterationTime(a.seconds);
  }
  // Total time against total time, so below 1 means we are faster: 0.3 s against 0.6 s gives 0.5.
  state.counters["ratio_to_assimp"] = theirs > 0 ? ours / theirs : 0;
  state.counters["coded_bytes"] = (f64)coded;
  state.counters["zstd3_raw_bytes"] = (f64)zstd_bytes;
}

void BM_ModelImport2CylinderEngine(benchmark::State& state) {
  static std::vector<u8> glb = read_file(qx_src("@QX_SOURCE_DIR@" "/tests/data/gltf/2CylinderEngine.glb"));
  bench_model(state, glb);
}

void BM_ModelImportGrid200kTriangles(benchmark::State& state) {
  // 317 quads per side make 2 * 317² = 200,978 triangles over 318² = 101,124 vertices. Being
  // static, the grid is built once.
  static std::vector<u8> glb = grid_glb(317);
  bench_model(state, glb);
}

// Manual time makes the library use the value passed to SetIterationTime, which leaves out the
// assimp run inside the same loop.
BENCHMARK(BM_ModelImport2CylinderEngine)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ModelImportGrid200kTriangles)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
