// SPIR-V reflection: every engine program (shaders/ and the tests' programs, compiled here by
// glslc) read by us and by spirv-cross --reflect gives the same resources (kinds, sets,
// bindings, names, block sizes, array sizes, read-only buffers), stage inputs and outputs, entry
// point and workgroup size; built-ins read; and malformed modules refused without reading past
// their words.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/spirv/spirv_reflect.h"

namespace {

struct Scratch {
  Arena* arena = arena_create(256ull << 20, 0);
  Allocator a;
  Scratch() { arena_allocator(&a, arena); }
  ~Scratch() { arena_destroy(arena); }
};

std::string temp_dir() {
  char dir[] = "/tmp/qx_spirv_XXXXXX";
  return mkdtemp(dir) ? dir : "";
}

std::vector<u32> read_words(const std::string& path) {
  std::vector<u32> words;
  FILE* f = fopen(path.c_str(), "rb");
  u32 w;
  while (f && fread(&w, 4, 1, f) == 1) words.push_back(w);
  if (f) fclose(f);
  return words;
}

std::vector<u32> compile(const std::string& source, const std::string& out, const std::string& flags = "") {
  std::string cmd = qx_src("glslc --target-env=vulkan1.3 -I " "@QX_SOURCE_DIR@" "/shaders ") + flags + " -o " + out + " " + source +
                    " 2>/dev/null";
  if (system(cmd.c_str()) != 0) return {};
  return read_words(out);
}

// Compiles many programs with one glslc run per folder (a run's start costs far more than a small
// program's compile): each source into <its folder>/<its file name>.spv, sources that share a file
// name in different folders. A program that does not build leaves no module; the others are
// written all the same. Returns each source's module path.
std::vector<std::string> compile_all(const std::string& dir, const std::vector<std::string>& sources) {
  std::vector<std::string> outs(sources.size());
  std::vector<std::vector<std::string>> names;  // per folder, the file names it holds
  std::vector<std::string> lists;
  for (size_t i = 0; i < sources.size(); i++) {
    const std::string name = std::filesystem::path(sources[i]).filename().string();
    size_t k = 0;
    while (k < names.size() && std::find(names[k].begin(), names[k].end(), name) != names[k].end()) k++;
    if (k == names.size()) names.emplace_back(), lists.emplace_back();
    names[k].push_back(name);
    lists[k] += " '" + sources[i] + "'";
    outs[i] = dir + "/batch" + std::to_string(k) + "/" + name + ".spv";
  }
  for (size_t k = 0; k < lists.size(); k++) {
    const std::string folder = dir + "/batch" + std::to_string(k);
    std::filesystem::create_directories(folder);
    std::string cmd = "cd '" + folder + "' && " + qx_src("glslc --target-env=vulkan1.3 -I " "@QX_SOURCE_DIR@" "/shaders -c") + lists[k] +
                      " >/dev/null 2>&1";
    (void)system(cmd.c_str());
  }
  return outs;
}

std::vector<u32> compile_text(const std::string& dir, const char* name, const char* text) {
  std::string path = dir + "/" + name;
  FILE* f = fopen(path.c_str(), "wb");
  fputs(text, f);
  fclose(f);
  return compile(path, path + ".spv");
}

void json_string(std::string* out, const char* s) {
  *out += '"';
  for (; *s; s++) {
    if (*s == '"' || *s == '\\') *out += '\\';
    *out += *s;
  }
  *out += '"';
}

std::string dump(const std::string& path, const SpirvReflection& r) {
  std::string o = "{\"path\": ";
  json_string(&o, path.c_str());
  o += ", \"stage\": " + std::to_string(r.stage) + ", \"entry\": ";
  json_string(&o, r.entry_name);
  o += ", \"local_size\": [" + std::to_string(r.local_size[0]) + ", " + std::to_string(r.local_size[1]) + ", " +
       std::to_string(r.local_size[2]) + "], \"resources\": [";
  for (u32 i = 0; i < r.resource_count; i++) {
    const SpirvResource& s = r.resources[i];
    o += i ? ", " : "";
    o += "{\"kind\": " + std::to_string(s.kind) + ", \"set\": " + std::to_string(s.set) + ", \"binding\": " +
         std::to_string(s.binding) + ", \"block_size\": " + std::to_string(s.block_size) +
         ", \"array_size\": " + std::to_string(s.array_size) + ", \"readonly\": " + std::to_string(s.readonly) + ", \"name\": ";
    json_string(&o, s.name);
    o += "}";
  }
  for (int io = 0; io < 2; io++) {
    o += io ? "], \"outputs\": [" : "], \"inputs\": [";
    const SpirvInterfaceVar* list = io ? r.outputs : r.inputs;
    u32 n = io ? r.output_count : r.input_count;
    for (u32 i = 0; i < n; i++) {
      o += i ? ", " : "";
      o += "{\"location\": " + std::to_string(list[i].location) + ", \"name\": ";
      json_string(&o, list[i].name);
      o += "}";
    }
  }
  return o + "]}\n";
}

}  // namespace

TEST(SpirvReflect, EveryEngineProgramAgreesWithSpirvCross) {
  if (system("spirv-cross --help >/dev/null 2>&1; command -v spirv-cross >/dev/null && command -v spirv-dis >/dev/null") != 0)
    GTEST_SKIP() << "spirv-cross or spirv-dis is not installed";
  std::string dir = temp_dir();
  ASSERT_FALSE(dir.empty());
  std::vector<std::string> sources;
  namespace fs = std::filesystem;
  for (const char* root : {qx_src("@QX_SOURCE_DIR@" "/shaders"), qx_src("@QX_SOURCE_DIR@" "/tests")})
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      std::string ext = e.path().extension().string();
      if (ext == ".vert" || ext == ".frag" || ext == ".comp") sources.push_back(e.path().string());
    }
  std::sort(sources.begin(), sources.end());
  Scratch s;
  std::string lines;
  u32 compiled = 0, n = 0;
  const std::vector<std::string> modules = compile_all(dir, sources);
  for (size_t i = 0; i < sources.size(); i++) {
    const std::string& src = sources[i];
    std::string out = modules[i];
    // Programs that only build with their keywords are compiled with the names their folders'
    // lists give; those that still do not build are skipped.
    std::vector<u32> words = read_words(out);
    if (words.empty()) {
      out = dir + "/" + std::to_string(n++) + ".spv";
      words = compile(src, out, qx_src("-DQX_NONE -I " "@QX_SOURCE_DIR@" "/shaders/tests"));
    }
    if (words.empty()) continue;
    compiled++;
    SpirvReflection r;
    ASSERT_TRUE(spirv_reflect(words.data(), words.size(), &s.a, &r)) << src;
    lines += dump(out, r);
  }
  EXPECT_GE(compiled, 30u) << "of " << sources.size();
  printf("%u of %zu programs compiled and read\n", compiled, sources.size());
  std::string list = dir + "/ours.jsonl";
  FILE* f = fopen(list.c_str(), "wb");
  fputs(lines.c_str(), f);
  fclose(f);
  std::string cmd = qx_src("/usr/bin/python3 " "@QX_SOURCE_DIR@/tests/lib/spirv" "/spirv_reflect_check.py ") + list;
  EXPECT_EQ(system(cmd.c_str()), 0);
  fs::remove_all(dir);
}

// Built-ins read, vertex inputs with their widths, fragment outputs, and block sizes with matrix
// and array strides, a row-major matrix and a trailing runtime array.
TEST(SpirvReflect, BuiltinsInterfacesAndSizes) {
  std::string dir = temp_dir();
  Scratch s;
  std::vector<u32> vs = compile_text(dir, "b.vert", R"(#version 450
#extension GL_EXT_multiview : require
#extension GL_ARB_shader_draw_parameters : require
layout(location = 0) in vec3 position;
layout(location = 2) in uvec2 ids;
layout(location = 0) out vec4 tint;
layout(std140, set = 1, binding = 3) uniform Sizes { vec3 a; float b; mat4 m; vec2 arr[3]; layout(row_major) mat3x4 rm; } sizes;
layout(std430, set = 1, binding = 40) readonly buffer Items { vec4 head; uvec2 items[]; } items;
void main() {
  tint = vec4(float(gl_ViewIndex + gl_BaseInstanceARB + ids.x), sizes.b, items.items[0].x, sizes.arr[1].x) + sizes.m[0] + sizes.rm[0];
  gl_Position = vec4(position, 1.0) + items.head;
}
)");
  ASSERT_FALSE(vs.empty());
  SpirvReflection r;
  ASSERT_TRUE(spirv_reflect(vs.data(), vs.size(), &s.a, &r));
  EXPECT_EQ(r.stage, (u32)SPIRV_STAGE_VERTEX);
  EXPECT_TRUE(r.uses_view_index);
  EXPECT_TRUE(r.uses_base_instance);
  ASSERT_EQ(r.input_count, 2u);
  for (u32 i = 0; i < 2; i++) {
    const SpirvInterfaceVar& v = r.inputs[i];
    if (v.location == 0) EXPECT_TRUE(v.components == 3 && !v.is_integer);
    else EXPECT_TRUE(v.location == 2 && v.components == 2 && v.is_integer);
  }
  ASSERT_EQ(r.resource_count, 2u);
  for (u32 i = 0; i < r.resource_count; i++) {
    const SpirvResource& res = r.resources[i];
    if (res.kind == SPIRV_UNIFORM_BLOCK) {
      // a 0, b 12, m 16..80, arr (stride 16) 80..128, rm (row-major 3x4: 4 rows of 16) 128..192.
      EXPECT_EQ(res.block_size, 192u);
      EXPECT_STREQ(res.name, "Sizes");
      EXPECT_EQ(res.binding, 3u);
    } else {
      EXPECT_EQ(res.kind, (u32)SPIRV_STORAGE_BUFFER);
      EXPECT_EQ(res.block_size, 16u);
      EXPECT_EQ(res.element_stride, 8u);
      EXPECT_TRUE(res.readonly);
      EXPECT_STREQ(res.name, "Items");
    }
  }
  std::vector<u32> fs = compile_text(dir, "b.frag", R"(#version 450
layout(location = 0) out vec4 a;
layout(location = 3) out vec4 b;
void main() { a = vec4(1.0); b = vec4(0.5); }
)");
  ASSERT_TRUE(spirv_reflect(fs.data(), fs.size(), &s.a, &r));
  EXPECT_EQ(r.output_count, 2u);
  EXPECT_FALSE(r.uses_view_index);
  std::filesystem::remove_all(dir);
}

// Malformed modules are refused; every truncation and many single-word changes of a real module
// read inside its words (the sanitizer build checks the reads).
TEST(SpirvReflect, MalformedModules) {
  std::string dir = temp_dir();
  Scratch s;
  std::vector<u32> good = compile_text(dir, "m.comp", R"(#version 450
#extension GL_EXT_samplerless_texture_functions : require
layout(local_size_x = 8, local_size_y = 4) in;
layout(std430, set = 1, binding = 64) buffer Out { float v[]; } o;
layout(set = 1, binding = 128) uniform texture2D t;
void main() { o.v[gl_GlobalInvocationID.x] = texelFetch(t, ivec2(0), 0).x; }
)");
  ASSERT_FALSE(good.empty());
  SpirvReflection r;
  ASSERT_TRUE(spirv_reflect(good.data(), good.size(), &s.a, &r));
  EXPECT_EQ(r.local_size[0], 8u);
  EXPECT_EQ(r.local_size[1], 4u);
  EXPECT_EQ(r.local_size[2], 1u);
  struct Case {
    const char* what;
    void (*mutate)(std::vector<u32>*);
  } cases[] = {
      {"empty", [](std::vector<u32>* w) { w->clear(); }},
      {"bad magic", [](std::vector<u32>* w) { (*w)[0] ^= 1; }},
      {"bound 0", [](std::vector<u32>* w) { (*w)[3] = 0; }},
      {"huge bound", [](std::vector<u32>* w) { (*w)[3] = 0xFFFFFFF0u; }},
      {"instruction past the end", [](std::vector<u32>* w) { (*w)[5] = (0xFFFFu << 16) | ((*w)[5] & 0xFFFF); }},
      {"zero-length instruction", [](std::vector<u32>* w) { (*w)[5] &= 0xFFFF; }},
      {"no entry point", [](std::vector<u32>* w) {
         for (size_t at = 5; at < w->size(); at += (*w)[at] >> 16)
           if (((*w)[at] & 0xFFFF) == 15) (*w)[at] = ((*w)[at] & 0xFFFF0000u) | 0;  // becomes OpNop
       }},
  };
  for (const Case& c : cases) {
    std::vector<u32> w = good;
    c.mutate(&w);
    EXPECT_FALSE(spirv_reflect(w.data(), w.size(), &s.a, &r)) << c.what;
  }
  for (size_t cut = 0; cut < good.size(); cut++) spirv_reflect(good.data(), cut, &s.a, &r);
  u32 x = 7;
  for (int k = 0; k < 3000; k++) {
    std::vector<u32> w = good;
    x = x * 1664525u + 1013904223u;
    size_t at = 5 + x % (good.size() - 5);
    x = x * 1664525u + 1013904223u;
    w[at] = k % 3 == 0 ? x : k % 3 == 1 ? (w[at] ^ (1u << (x % 32))) : (x % 64);
    spirv_reflect(w.data(), w.size(), &s.a, &r);
  }
  std::filesystem::remove_all(dir);
}
