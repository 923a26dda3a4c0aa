// glb_parse of a real model (2CylinderEngine.glb) and of a generated 50 MB GLB beside tinygltf's
// parse of the same bytes plus a loop that converts the same accessors to floats (what our parse
// does while it reads). Prints MB/s and the ratio at the end (goal >= 1).
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#define TINYGLTF_NO_STB_IMAGE
#define TINYGLTF_NO_STB_IMAGE_WRITE
#define TINYGLTF_NO_EXTERNAL_IMAGE
#include <tiny_gltf.h>

#include "lib/base/base_arena.h"
#include "lib/gltf/gltf.h"

namespace {

// Gives an empty vector when the file can't be opened, the same as for an empty file; main tests
// for emptiness to report a missing model.
std::vector<u8> read_file(const char* path) {
  std::vector<u8> out;
  FILE* f = fopen(path, "rb");
  if (!f) return out;
  u8 buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.insert(out.end(), buf, buf + n);
  fclose(f);
  return out;
}

// Low byte first, as GLB requires on any host: 0x00000102 is appended as 02 01 00 00.
void put32(std::vector<u8>& v, u32 x) {
  for (u32 b = 0; b < 4; b++) v.push_back((u8)(x >> (8 * b)));
}

// Meshes of 10,000 vertices (float positions and normals, normalised u16 texcoords) and 30,000 u32
// indices each, until the BIN chunk reaches about 50 MB.
std::vector<u8> generated_glb() {
  // One mesh adds 120,000 + 120,000 + 40,000 + 120,000 = 400,000 bytes, so 120 meshes make
  // 48,000,000 bytes of BIN data.
  const u32 verts = 10000, indices = 30000, meshes = 120;
  std::vector<u8> bin;
  std::string views, accessors, mesh_list;
  u32 view = 0;
  // Pads the BIN data to 4 bytes before taking the offset, so the offset in the JSON is where the
  // data really starts. Returns the index of the view it just added.
  auto add_view = [&](const void* data, size_t n) {
    while (bin.size() % 4) bin.push_back(0);
    char buf[128];
    snprintf(buf, sizeof buf, "%s{\"buffer\":0,\"byteOffset\":%zu,\"byteLength\":%zu}", view ? "," : "", bin.size(), n);
    views += buf;
    bin.insert(bin.end(), (const u8*)data, (const u8*)data + n);
    return view++;
  };
  std::vector<f32> pos(verts * 3), nrm(verts * 3);
  std::vector<u16> uv(verts * 2);
  std::vector<u32> idx(indices);
  for (u32 m = 0; m < meshes; m++) {
    for (u32 i = 0; i < verts * 3; i++) {
      pos[i] = (f32)(i * 0.001 + m);
      nrm[i] = (f32)((i % 3) == 2);
    }
    // The cast wraps at 65536, since i * 7 reaches 139,993; every result is still a valid
    // normalised coordinate.
    for (u32 i = 0; i < verts * 2; i++) uv[i] = (u16)(i * 7 + m);
    // The modulo keeps each index below the vertex count, so the mesh stays valid whatever the
    // scatter.
    for (u32 i = 0; i < indices; i++) idx[i] = (i * 31 + m) % verts;
    // Each mesh appends exactly four accessors, so mesh 2 owns numbers 8 to 11. The mesh JSON
    // below relies on this order.
    u32 a = m * 4;
    char buf[1024];
    // C++ may evaluate these add_view calls in any order, so the views need not lie in attribute
    // order. Each accessor still names its own data because the call returns the index it created.
    snprintf(buf, sizeof buf,
             "%s{\"bufferView\":%u,\"componentType\":5126,\"type\":\"VEC3\",\"count\":%u},"
             "{\"bufferView\":%u,\"componentType\":5126,\"type\":\"VEC3\",\"count\":%u},"
             "{\"bufferView\":%u,\"componentType\":5123,\"normalized\":true,\"type\":\"VEC2\",\"count\":%u},"
             "{\"bufferView\":%u,\"componentType\":5125,\"type\":\"SCALAR\",\"count\":%u}",
             m ? "," : "", add_view(pos.data(), pos.size() * 4), verts, add_view(nrm.data(), nrm.size() * 4), verts,
             add_view(uv.data(), uv.size() * 2), verts, add_view(idx.data(), idx.size() * 4), indices);
    accessors += buf;
    snprintf(buf, sizeof buf,
             "%s{\"primitives\":[{\"attributes\":{\"POSITION\":%u,\"NORMAL\":%u,\"TEXCOORD_0\":%u},\"indices\":%u}]}",
             m ? "," : "", a, a + 1, a + 2, a + 3);
    mesh_list += buf;
  }
  while (bin.size() % 4) bin.push_back(0);
  // Built last because byteLength needs the final, padded size of the BIN data. The JSON is then
  // padded with spaces, which a JSON reader ignores, so that the next chunk starts on a multiple
  // of 4.
  std::string json = "{\"asset\":{\"version\":\"2.0\"},\"buffers\":[{\"byteLength\":" + std::to_string(bin.size()) +
                     "}],\"bufferViews\":[" + views + "],\"accessors\":[" + accessors + "],\"meshes\":[" + mesh_list + "]}";
  while (json.size() % 4) json += ' ';
  std::vector<u8> glb;
  put32(glb, GLB_MAGIC);
  put32(glb, 2);
  // Total file length: the 12-byte header, then an 8-byte chunk header in front of each of the two
  // payloads.
  put32(glb, (u32)(12 + 8 + json.size() + 8 + bin.size()));
  put32(glb, (u32)json.size());
  put32(glb, GLB_CHUNK_JSON);
  glb.insert(glb.end(), json.begin(), json.end());
  put32(glb, (u32)bin.size());
  put32(glb, GLB_CHUNK_BIN);
  glb.insert(glb.end(), bin.begin(), bin.end());
  return glb;
}

struct Case {
  const char* name;
  std::vector<u8> bytes;
};

// The registered benchmarks keep pointers to these elements, so nothing may be added once
// registration has begun: a growing vector would move them.
std::vector<Case>& cases() {
  static std::vector<Case> c;
  return c;
}

void BM_ours(benchmark::State& state, const Case* c) {
  Arena* arena = arena_create(GB(1), MB(1));
  Allocator alloc;
  arena_allocator(&alloc, arena);
  for (auto _ : state) {
    // Drops the previous iteration's document, so memory use doesn't grow with the iteration
    // count. The reset is part of the measured time.
    arena_reset(arena);
    GltfDocument doc;
    if (!glb_parse(c->bytes.data(), (u32)c->bytes.size(), nullptr, &doc, &alloc)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc.meshes);
  }
  // Makes the library compute the bytes_per_second counter that RatioReporter picks up.
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)c->bytes.size());
  arena_destroy(arena);
}

// Normalised integers are divided by their maximum, so a u16 of 65535 becomes 1.0. Wider values go
// through memcpy because p may be unaligned; a component type not listed gives 0.
f32 to_float(const u8* p, int type, bool norm) {
  switch (type) {
    case 5121: return norm ? p[0] / 255.0f : p[0];
    case 5123: {
      u16 s;
      memcpy(&s, p, 2);
      return norm ? s / 65535.0f : s;
    }
    case 5125: {
      u32 s;
      memcpy(&s, p, 4);
      return (f32)s;
    }
    case 5126: {
      f32 s;
      memcpy(&s, p, 4);
      return s;
    }
  }
  return 0;
}

// The accessors of every primitive converted to floats (indices to u32), as a user of tinygltf would.
void convert(const tinygltf::Model& m, std::vector<f32>& floats, std::vector<u32>& idx) {
  auto floats_of = [&](int index) {
    const tinygltf::Accessor& a = m.accessors[index];
    // An accessor without a view has no bytes to read, so the buffer keeps what the previous
    // accessor left there.
    if (a.bufferView < 0) return;
    const tinygltf::BufferView& v = m.bufferViews[a.bufferView];
    const u8* base = m.buffers[v.buffer].data.data() + v.byteOffset + a.byteOffset;
    int comps = tinygltf::GetNumComponentsInType(a.type), csize = tinygltf::GetComponentSizeInBytes(a.componentType);
    // The view's own stride if it has one, otherwise the packed element size, so interleaved and
    // packed data take the same loop.
    size_t stride = a.ByteStride(v);
    floats.resize((size_t)comps * a.count);
    for (size_t j = 0; j < a.count; j++)
      for (int k = 0; k < comps; k++) floats[j * comps + k] = to_float(base + stride * j + (size_t)csize * k, a.componentType, a.normalized);
  };
  for (const tinygltf::Mesh& mesh : m.meshes)
    for (const tinygltf::Primitive& p : mesh.primitives) {
      // Every attribute overwrites the same buffer: only the conversion work matters here, not its
      // result.
      for (const auto& at : p.attributes) floats_of(at.second);
      if (p.indices >= 0) {
        const tinygltf::Accessor& a = m.accessors[p.indices];
        const tinygltf::BufferView& v = m.bufferViews[a.bufferView];
        const u8* base = m.buffers[v.buffer].data.data() + v.byteOffset + a.byteOffset;
        int csize = tinygltf::GetComponentSizeInBytes(a.componentType);
        idx.resize(a.count);
        for (size_t j = 0; j < a.count; j++) {
          u32 x = 0;
          // Widens 1-, 2- or 4-byte indices by copying into the low bytes of a zeroed u32, which
          // holds on a little-endian machine: bytes 34 12 give 0x1234.
          memcpy(&x, base + (size_t)csize * j, csize);
          idx[j] = x;
        }
      }
    }
}

// Reports success without touching the pixels, so embedded images neither fail the load nor add
// decoding time.
bool no_image_decode(tinygltf::Image*, const int, std::string*, std::string*, int, int, const unsigned char*, int, void*) {
  return true;
}

void BM_tinygltf(benchmark::State& state, const Case* c) {
  // Declared outside the loop so their capacity is reused; the model and the loader are built and
  // destroyed in every iteration.
  std::vector<f32> floats;
  std::vector<u32> idx;
  for (auto _ : state) {
    tinygltf::Model m;
    tinygltf::TinyGLTF loader;
    loader.SetImageLoader(no_image_decode, nullptr);
    std::string err, warn;
    if (!loader.LoadBinaryFromMemory(&m, &err, &warn, c->bytes.data(), (unsigned)c->bytes.size()))
      state.SkipWithError("tinygltf parse failed");
    convert(m, floats, idx);
    benchmark::DoNotOptimize(floats.data());
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)c->bytes.size());
}

// Bytes per second by benchmark name, such as "ours/generated_50MB.glb". RatioReporter fills it
// during the run and main reads it afterwards.
std::map<std::string, double> g_rate;

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // Runs without the counter are left out, so they get no rate.
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) g_rate[r.benchmark_name()] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  cases().push_back({"2CylinderEngine.glb", read_file(qx_src("@QX_SOURCE_DIR@" "/tests/data/gltf/2CylinderEngine.glb"))});
  cases().push_back({"generated_50MB.glb", generated_glb()});
  for (const Case& c : cases()) {
    if (c.bytes.empty()) {
      printf("missing %s\n", c.name);
      return 1;
    }
    benchmark::RegisterBenchmark((std::string("ours/") + c.name).c_str(), BM_ours, &c)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("tinygltf/") + c.name).c_str(), BM_tinygltf, &c)->Unit(benchmark::kMillisecond);
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const Case& c : cases()) {
    // Looking up a name that was filtered out inserts 0, and the test below then skips the ratio
    // line for that model.
    double ours = g_rate[std::string("ours/") + c.name], tg = g_rate[std::string("tinygltf/") + c.name];
    if (ours > 0 && tg > 0)
      printf("%s (%.2f MB): ours %.0f MB/s, tinygltf + conversion %.0f MB/s; ratio %.2f (goal >= 1)\n", c.name,
             c.bytes.size() / 1e6, ours / 1e6, tg / 1e6, ours / tg);
  }
  benchmark::Shutdown();
  return 0;
}
