// The shader cook's reflection step: a variant cooked from real programs carries the binding
// tables the engine's convention gives them (the material test programs: one read-only block
// "_MaterialData", a 4-byte root constant in the fragment stage; the bindless array and the
// material samplers; a compute program's writable buffer and workgroup); "@material" lines give
// the standard shader's built-in layout; bad lines are refused with their line; and the build's
// cook writes keyword variants under the FNV-1a 64 of their sorted, "|"-joined keywords as
// python3 computes it.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/assets/asset_builtin.h"
#include "lib/formats/formats_types.h"
#include "os/core/os_log.h"

namespace {

// Owns the memory behind the blobs cooked in a test. The arena is initialized before the
// constructor body binds the allocator to it, and the destructor frees everything at once, so
// pointers into a cooked blob are valid only while the Scratch lives. The arena is created with
// 256 MiB.
struct Scratch {
  Arena* arena = arena_create(256ull << 20, 0);
  Allocator a;
  Scratch() { arena_allocator(&a, arena); }
  ~Scratch() { arena_destroy(arena); }
};

// Compiles GLSL by running glslc in a fresh temporary folder and reads the SPIR-V back as words.
// `name` matters, because glslc takes the shader stage from its extension: .vert, .frag or .comp.
// If the folder cannot be made or the compiler fails, the result is empty, so callers check for
// that before they cook.
std::vector<u32> compile(const std::string& text, const char* name) {
  char dir[] = "/tmp/qx_cook_XXXXXX";
  if (!mkdtemp(dir)) return {};
  std::string src = std::string(dir) + "/" + name, out = src + ".spv";
  FILE* f = fopen(src.c_str(), "wb");
  fputs(text.c_str(), f);
  fclose(f);
  // The two include folders let test programs include engine files such as qx_bindings.glsl by
  // bare name, though their source lies in a temporary folder.
  std::string cmd = qx_src("glslc --target-env=vulkan1.3 -I " "@QX_SOURCE_DIR@" "/shaders -I " "@QX_SOURCE_DIR@" "/shaders/renderer -o ") + out + " " + src;
  std::vector<u32> words;
  if (system(cmd.c_str()) == 0) {
    f = fopen(out.c_str(), "rb");
    u32 w;
    while (f && fread(&w, 4, 1, f) == 1) words.push_back(w);
    if (f) fclose(f);
  }
  // Runs after success and after a compiler error alike, so neither leaves the folder behind.
  std::string rm = std::string("rm -rf ") + dir;
  (void)system(rm.c_str());
  return words;
}

// Returns the file's bytes unchanged, or an empty string if it cannot be opened.
std::string read_text(const char* path) {
  std::string out;
  FILE* f = fopen(path, "rb");
  char buf[4096];
  size_t n;
  while (f && (n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  if (f) fclose(f);
  return out;
}

template <typename T>
const T* array(const BlobPtr* p, const char* type, u32* count) {
  // The result points into the blob and `count` receives the number of elements. The element size
  // passed on is sizeof(T), so the small structs declared in the tests must mirror the stored
  // records field by field.
  return (const T*)blob_ptr_get(p, type, sizeof(T), count);
}

// A separate FNV-1a, so the expected name hashes do not come from the engine code under test.
u32 fnv1a32(const char* s) {
  u32 h = 0x811C9DC5u;
  for (; *s; s++) h = (h ^ (u8)*s) * 0x01000193u;
  return h;
}

}  // namespace

TEST(AssetShaderCook, MaterialTestProgramsReflect) {
  Scratch s;
  std::vector<u32> vs = compile(read_text(qx_src("@QX_SOURCE_DIR@" "/shaders/renderer/material_test.vert")), "material_test.vert");
  std::vector<u32> fs = compile(read_text(qx_src("@QX_SOURCE_DIR@" "/shaders/renderer/material_test.frag")), "material_test.frag");
  ASSERT_FALSE(vs.empty() || fs.empty());
  ShaderVariantCookDesc d = {};
  // The cook takes sizes in bytes while the vectors count words, hence the factor 4.
  d.vs_spirv = vs.data(), d.vs_size = (u32)vs.size() * 4;
  d.fs_spirv = fs.data(), d.fs_size = (u32)fs.size() * 4;
  u32 size = 0;
  const ShaderVariantBlobAsset* v = (const ShaderVariantBlobAsset*)shader_variant_cook(&d, &s.a, &size);
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(blob_header_check(v, size));
  EXPECT_TRUE(v->has_vs && v->has_fs && !v->has_cs);
  u32 n = 0;
  const u8* code = array<u8>(&v->fs_bytecode, "u8", &n);
  ASSERT_EQ(n, fs.size() * 4);
  // The program is stored byte for byte; reflection adds tables beside it and does not alter the
  // code.
  EXPECT_EQ(memcmp(code, fs.data(), n), 0);
  struct Buffer {
    u32 stage, binding, readonly, stride, name_hash;
  };
  const Buffer* b = array<Buffer>(&v->srv_buffers, "GpuStructuredBufferDesc", &n);
  ASSERT_EQ(n, 1u);
  // Stages are bits: 1 for vertex, 2 for fragment and 4 for compute. A binding used by vertex and
  // fragment therefore reads 3, as the uniform block does in a later test.
  EXPECT_EQ(b->stage, 2u);
  EXPECT_EQ(b->binding, 0u);
  EXPECT_EQ(b->readonly, 1u);
  EXPECT_EQ(b->stride, 4u);
  EXPECT_EQ(b->name_hash, fnv1a32("_MaterialData"));
  const StringBlob* names = array<StringBlob>(&v->srv_names, "StringBlob", &n);
  // Names are kept in a list of their own beside the buffer records, which carry just the hash;
  // here both lists hold one element.
  ASSERT_EQ(n, 1u);
  EXPECT_STREQ(blob_string_get(names), "_MaterialData");
  EXPECT_EQ(v->push_constants_size, 4u);
  EXPECT_EQ(v->push_constants_stage, 2u);
  // One bit per output location: a single output at location 0 gives 1.
  EXPECT_EQ(v->fs_output_mask, 1u);
  EXPECT_EQ(v->has_srv_heap, 0u);
  EXPECT_EQ(v->uses_view_index, 0u);
  EXPECT_EQ(v->uniform_blocks.size, 0u);
  EXPECT_EQ(v->vertex_stride, 0u);  // the quad is made in the vertex program
}

// A program that reads only the bindless cube array still reads the shader-visible heap.
TEST(AssetShaderCook, CubeArrayAloneReadsTheHeap) {
  Scratch s;
  // This vertex program has no inputs and no bindings, so the heap flag checked below can come
  // only from the fragment program.
  std::vector<u32> vs = compile(R"(#version 450
void main() { gl_Position = vec4(0.0, 0.0, 0.0, 1.0); }
)", "c.vert");
  std::vector<u32> fs = compile(R"(#version 450
#include "qx_bindings.glsl"
layout(location = 0) out vec4 a;
void main() { a = qx_sample_cube_lod(3u, vec3(1.0, 0.0, 0.0), 0.0); }
)", "c.frag");
  ASSERT_FALSE(vs.empty() || fs.empty());
  ShaderVariantCookDesc d = {};
  d.vs_spirv = vs.data(), d.vs_size = (u32)vs.size() * 4;
  d.fs_spirv = fs.data(), d.fs_size = (u32)fs.size() * 4;
  u32 size = 0;
  const ShaderVariantBlobAsset* v = (const ShaderVariantBlobAsset*)shader_variant_cook(&d, &s.a, &size);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->has_srv_heap, 1u);
}

TEST(AssetShaderCook, BindlessSamplersInputsAndCompute) {
  Scratch s;
  // The three inputs differ in type and size to exercise formats and offsets, and reading
  // gl_BaseInstanceARB is what should set `push_constants_base_instance`.
  std::vector<u32> vs = compile(R"(#version 450
#extension GL_ARB_shader_draw_parameters : require
layout(location = 0) in vec3 position;
layout(location = 1) in vec2 uv;
layout(location = 2) in uint id;
layout(location = 0) out vec2 v_uv;
layout(std140, set = 1, binding = 2) uniform _SceneParams { mat4 view_projection; } scene;
void main() { v_uv = uv; gl_Position = scene.view_projection * vec4(position, float(id + gl_BaseInstanceARB)); }
)", "v.vert");
  // Outputs at locations 0 and 2 leave a gap on purpose, to tell a location mask from an output
  // count. _SceneParams repeats the vertex program's declaration so that the two can merge into
  // one record.
  std::vector<u32> fs = compile(R"(#version 450
#include "qx_bindings.glsl"
layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 a;
layout(location = 2) out vec4 b;
QX_TEXTURE(1) uniform textureCube sky;
QX_SAMPLER(3) uniform sampler sky_sampler;
layout(std140, set = 1, binding = 2) uniform _SceneParams { mat4 view_projection; } scene;
void main() { a = qx_sample_2d(0u, 1u, v_uv) + scene.view_projection[0]; b = texture(samplerCube(sky, sky_sampler), vec3(v_uv, 1.0)); }
)", "f.frag");
  ASSERT_FALSE(vs.empty() || fs.empty());
  ShaderCookSampler samplers[4];
  const char* text = "// @sampler sky_sampler nearest_clamp\n// @sampler other aniso\n// @sampler bad nosuchtype\n";
  // Of the three lines, the one with the unknown type is dropped, leaving two. `other` is valid
  // but names no sampler in the programs, and it must not add a binding: the cooked table below
  // still holds just two samplers.
  u32 sampler_count = shader_cook_samplers(text, strlen(text), samplers, 4, &s.a);
  ASSERT_EQ(sampler_count, 2u);
  ShaderVariantCookDesc d = {};
  d.vs_spirv = vs.data(), d.vs_size = (u32)vs.size() * 4;
  d.fs_spirv = fs.data(), d.fs_size = (u32)fs.size() * 4;
  d.samplers = samplers, d.sampler_count = sampler_count;
  u32 size = 0, n = 0;
  const ShaderVariantBlobAsset* v = (const ShaderVariantBlobAsset*)shader_variant_cook(&d, &s.a, &size);
  ASSERT_NE(v, nullptr);
  struct Ub {
    u32 stage, size, binding, per_pass, name_hash;
  };
  const Ub* ub = array<Ub>(&v->uniform_blocks, "GpuUniformBlockDesc", &n);
  ASSERT_EQ(n, 1u);  // one block read by both stages
  // Both stages read the block, so the bits combine: 1 | 2 = 3.
  EXPECT_EQ(ub->stage, 3u);
  // One mat4 is 16 floats of 4 bytes, 64 bytes in all.
  EXPECT_EQ(ub->size, 64u);
  EXPECT_EQ(ub->binding, 2u);
  EXPECT_EQ(ub->name_hash, fnv1a32("_SceneParams"));
  struct Tex {
    u32 stage, binding, space, array_size, mode, depth, wgsl, name_hash;
  };
  const Tex* t = array<Tex>(&v->texture_bindings, "GpuTextureBindingDesc", &n);
  // The two records are the bindless 2D array and `sky`. The loop recognizes them by mode, so the
  // check does not depend on their order.
  ASSERT_EQ(n, 2u);
  bool bindless = false, cube = false;
  for (u32 i = 0; i < n; i++) {
    // The bindless array's size is the include's QX_BINDLESS_SLOTS (70 beside the 16-slot cube array).
    if (t[i].mode == 2) bindless = t[i].array_size == 70 && t[i].space == 2 && t[i].stage == 2;
    // Binding 1 comes from QX_TEXTURE(1), and a single texture counts as an array of one.
    if (t[i].mode == 4) cube = t[i].binding == 1 && t[i].array_size == 1 && t[i].name_hash == fnv1a32("sky");
  }
  EXPECT_TRUE(bindless && cube);
  EXPECT_EQ(v->has_srv_heap, 1u);
  struct Smp {
    u32 stage, type, binding, space, is_material;
  };
  const Smp* sm = array<Smp>(&v->sampler_bindings, "GpuSamplerBindingDesc", &n);
  ASSERT_EQ(n, 2u);
  bool material = false, fixed = false;
  for (u32 i = 0; i < n; i++) {
    // The material sampler behind qx_sample_2d sits at binding 0. The other one is `sky_sampler`,
    // at binding 3 from QX_SAMPLER(3), and its type comes from the "@sampler" line.
    if (sm[i].is_material) material = sm[i].binding == 0;
    else fixed = sm[i].binding == 3 && sm[i].type == 5;  // nearest_clamp
  }
  EXPECT_TRUE(material && fixed);
  struct Attr {
    u32 format, offset, location;
  };
  const Attr* at = array<Attr>(&v->vertex_attrs, "GpuVertexAttr", &n);
  ASSERT_EQ(n, 3u);
  // Attributes are packed in location order: the vec3 takes bytes 0 to 11, the vec2 starts at 12,
  // the uint at 12 + 8 = 20, and the stride is 20 + 4 = 24.
  EXPECT_TRUE(at[0].format == 1 && at[0].offset == 0 && at[0].location == 0);
  EXPECT_TRUE(at[1].format == 0 && at[1].offset == 12 && at[1].location == 1);
  EXPECT_TRUE(at[2].format == 3 && at[2].offset == 20 && at[2].location == 2);
  EXPECT_EQ(v->vertex_stride, 24u);
  EXPECT_EQ(v->push_constants_base_instance, 1u);
  // Locations 0 and 2 set bits 1 and 4, which makes 5; the unused location 1 stays clear.
  EXPECT_EQ(v->fs_output_mask, 0x5u);
  // A compute program: its writable buffer and workgroup.
  std::vector<u32> cs = compile(R"(#version 450
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"
layout(local_size_x = 32, local_size_y = 2) in;
QX_BUFFER_RW(3) buffer Out { vec2 v[]; } o;
void main() { o.v[gl_GlobalInvocationID.x] = vec2(1.0); }
)", "c.comp");
  ASSERT_FALSE(cs.empty());
  // A fresh description, so no graphics program or sampler list carries over into the compute
  // cook.
  ShaderVariantCookDesc c = {};
  c.cs_spirv = cs.data(), c.cs_size = (u32)cs.size() * 4;
  v = (const ShaderVariantBlobAsset*)shader_variant_cook(&c, &s.a, &size);
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(v->has_cs && !v->has_vs);
  // The program leaves out local_size_z, which GLSL takes as 1.
  EXPECT_TRUE(v->thread_group_x == 32 && v->thread_group_y == 2 && v->thread_group_z == 1);
  struct Buffer {
    u32 stage, binding, readonly, stride, name_hash;
  };
  const Buffer* u = array<Buffer>(&v->uav_buffers, "GpuStructuredBufferDesc", &n);
  ASSERT_EQ(n, 1u);
  // Stage 4 is the compute bit, and the stride of 8 is one tightly packed vec2.
  EXPECT_TRUE(u->stage == 4 && u->binding == 3 && u->readonly == 0 && u->stride == 8);
  // Not a module: refused.
  u32 junk[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The size is a whole number of words, so the content has to cause the refusal: the first word
  // is not the SPIR-V magic number.
  c.cs_spirv = junk, c.cs_size = 32;
  // This sink drops the records, which keeps the expected error out of the test output until the
  // sink is cleared below.
  os_log_set_sink([](const LogSinkRecord*, void*) {}, nullptr);
  EXPECT_EQ(shader_variant_cook(&c, &s.a, &size), nullptr);
  os_log_set_sink(nullptr, nullptr);
}

// The standard shader's properties written as "@material" lines give the built-in layout.
TEST(AssetShaderCook, MaterialLinesGiveTheStandardLayout) {
  Scratch s;
  // The prose line and the program line carry no "@material" and must be passed over, and the
  // comment marks in front of a property line must not matter.
  const char* text = R"(// The standard material's properties.
// @material vec4 color
// @material float metallic
// @material float smoothness
// @material vec4 emission_color
// @material float emission_intensity
// @material texture albedo default=1
// @material texture normal_map default=2
// @material texture orm_map default=4
// @material float occlusion_strength
// @material float alpha_cutoff_offset
// @material texture emission_map default=1
void main() {}
)";
  u32 size = 0, n = 0, bn = 0;
  const MaterialShaderBlobAsset* m = (const MaterialShaderBlobAsset*)material_shader_cook(text, strlen(text), "standard", &s.a, &size);
  ASSERT_NE(m, nullptr);
  const MaterialShaderBlobAsset* builtin = builtin_standard_material_shader();
  EXPECT_EQ(m->material_data_size, builtin->material_data_size);
  const MaterialShaderPropertyBlob* p = array<MaterialShaderPropertyBlob>(&m->properties, "MaterialShaderPropertyBlob", &n);
  const MaterialShaderPropertyBlob* q = array<MaterialShaderPropertyBlob>(&builtin->properties, "MaterialShaderPropertyBlob", &bn);
  // Must hold before the loop, which uses one index for both tables.
  ASSERT_EQ(n, bn);
  for (u32 i = 0; i < n; i++) {
    EXPECT_STREQ(blob_string_get(&p[i].name), blob_string_get(&q[i].name)) << i;
    EXPECT_EQ(p[i].type, q[i].type) << i;
    EXPECT_EQ(p[i].offset, q[i].offset) << i;
    EXPECT_EQ(p[i].default_texture, q[i].default_texture) << i;
    EXPECT_EQ(p[i].array_count, q[i].array_count) << i;
    EXPECT_EQ(p[i].texture_kind, q[i].texture_kind) << i;
  }
  // Arrays, kinds and flags; then lines that are refused, each naming its line.
  const char* more = "@material color3 tint array=4\n@material texture sky kind=1 alpha_is_data\n@material mat4 m\n";
  m = (const MaterialShaderBlobAsset*)material_shader_cook(more, strlen(more), "more", &s.a, &size);
  ASSERT_NE(m, nullptr);
  // Sizes and offsets count words. The color3 array takes 3 * 4 = 12, the texture 1 and the mat4
  // 16, which makes 29 and puts the texture at offset 12 and the matrix at 13.
  EXPECT_EQ(m->material_data_size, 12u + 1 + 16);
  p = array<MaterialShaderPropertyBlob>(&m->properties, "MaterialShaderPropertyBlob", &n);
  ASSERT_EQ(n, 3u);
  EXPECT_TRUE(p[0].array_count == 4 && p[1].offset == 12 && p[1].texture_kind == 1 && p[1].alpha_is_data == 1 && p[2].offset == 13);
  struct Bad {
    std::string text, message;
  };
  std::string many;
  for (int i = 0; i < 65; i++) many += "@material float f" + std::to_string(i) + "\n";
  // The first row starts with an ordinary line to show that reported line numbers count every line
  // of the text, not just the "@material" ones. In the array row, 16 words * 5000 = 80,000, which
  // is over the limit of 65,535.
  const Bad bad[] = {
      {"x\n@material quat q\n", "bad:2: unknown @material type 'quat'"},
      {"@material float\n", "bad:1: @material needs a type and a name"},
      {"@material float f weight=2\n", "bad:1: bad @material option 'weight=2'"},
      {"@material texture t kind=4\n", "bad:1: bad @material option 'kind=4'"},
      {"@material mat4 huge array=5000\n", "bad:1: the material data passes 65,535 words"},
      {many, "bad:65: more than 64 @material properties"},
  };
  // Static because the sink is a plain function pointer: its lambda cannot capture a local
  // variable but can reach a static one. The messages are copied by length, so they need no
  // terminator.
  static std::vector<std::string> logged;
  os_log_set_sink([](const LogSinkRecord* r, void*) { logged.emplace_back(r->message, r->message_len); }, nullptr);
  for (const Bad& b : bad) {
    logged.clear();
    EXPECT_EQ(material_shader_cook(b.text.data(), b.text.size(), "bad", &s.a, &size), nullptr) << b.message;
    // Exactly one message per bad text, so a refusal is neither silent nor followed by further
    // errors. The check also guards the access to logged[0] below.
    ASSERT_EQ(logged.size(), 1u) << b.message;
    EXPECT_NE(logged[0].find(b.message), std::string::npos) << logged[0];
  }
  os_log_set_sink(nullptr, nullptr);
}

// The build's cook of the material test programs with keywords "B_2" and "A": the variant lies
// under the hash python3 computes for "A|B_2", the base variant under the shader's name alone,
// and the program text's material lines beside them.
TEST(AssetShaderCook, KeywordVariantsLieUnderTheirHash) {
  // This test runs no cook itself; it looks at files that must already lie in this folder.
  std::string root = QX_COOK_TEST_DIR;
  // FNV-1a with 64 bits. Python integers do not wrap, so the mask cuts the product back to 64
  // bits. '%x' prints no leading zeros, and the file name has to follow the same form.
  FILE* py = popen("/usr/bin/python3 -c \"h=0xcbf29ce484222325\n"
                   "for c in b'A|B_2': h=((h^c)*0x100000001b3)&0xFFFFFFFFFFFFFFFF\n"
                   "print('%x'%h)\"",
                   "r");
  ASSERT_NE(py, nullptr);
  char hex[64] = {};
  ASSERT_NE(fgets(hex, sizeof(hex), py), nullptr);
  pclose(py);
  // print ends its output with a newline, which would otherwise become part of the file name.
  hex[strcspn(hex, "\n")] = 0;
  std::string keyed = root + "/cooked/shaders/cook_test_" + hex + "_vulkan.qxa";
  std::string base = root + "/cooked/shaders/cook_test_vulkan.qxa";
  EXPECT_EQ(access(keyed.c_str(), R_OK), 0) << keyed;
  EXPECT_EQ(access(base.c_str(), R_OK), 0) << base;
  EXPECT_EQ(access((root + "/cooked/shaders/cook_test_material.qxa").c_str(), R_OK), 0);
  std::string bytes = read_text(keyed.c_str());
  // The size is checked first so that the header check has at least a whole root structure to
  // read.
  ASSERT_GE(bytes.size(), sizeof(ShaderVariantBlobAsset));
  EXPECT_TRUE(blob_header_check(bytes.data(), bytes.size()));
}
