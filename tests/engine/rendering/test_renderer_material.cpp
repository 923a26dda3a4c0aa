// Materials: creation from a cooked shader, sharing of equal data one frame after the last change,
// copy-on-write, the quality pass, the property setters and the draw templates.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <tuple>
#include <string>
#include <vector>

#include "engine/rendering/renderer_internal.h"
#include "os/core/os_thread_context.h"
#include "lib/formats/formats_types.h"
#include "engine/gpu/gpu_internal.h"
#include "engine/gpu/gpu_target_util.h"
#include "renderer_child.h"

#include "material_test_blobs.h"

std::vector<u8> mesh_test_morph_mesh(u32 submeshes, const u32* vertex_counts, u32 targets, const u32* element_counts,
                                     const u32* el_submesh, const u32* el_count, const std::vector<i16>* el_diffs,
                                     const std::vector<i16>* el_q, const f32* el_box);

namespace {

MaterialRasterState opaque_raster() { return MaterialRasterState{GPU_CULL_NONE, 1, 1}; }

RendererState* child_renderer() {
  RendererInitDesc d = {};
  GpuRenderTargetDesc od = {};
  od.name = "material test output";
  od.width = 64;
  od.height = 48;
  od.color_count = 1;
  od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
  od.needs_depth = 1;
  d.output_target = gpu_make_render_target(&od);
  d.output_width = 64;
  d.output_height = 48;
  d.main_pipeline = renderer_child_pipeline(0);
  RendererState* r = renderer_init(&d);
  // The table tests start from empty tables: the standard materials of start-up go.
  for (u64* m : {&r->default_material, &r->default_skinned_material, &r->default_blendshape_material}) {
    renderer_destroy_material(r, *m);
    *m = 0;
  }
  return r;
}

void wait_pipelines() {
  for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
}

// Two materials from one shader share one record after a frame without changes; a change through
// one handle copies the record again and the other keeps its words; the quality pass records the
// level once nothing compiles.
TEST(RendererMaterial, SharingAndQuality) {
  int fails = renderer_child([] {
    RendererState* r = child_renderer();
    MaterialTestBlobs blobs;
    const ShaderVariantBlobAsset* v = blobs.variant();
    u64 a = renderer_create_material_from_shader(r, "mat_test", v, builtin_standard_material_shader(), opaque_raster());
    u64 b = renderer_create_material_from_shader(r, "mat_test", v, builtin_standard_material_shader(), opaque_raster());
    CK(a && b && a != b);
    RendererMaterialTables* t = &r->materials;
    CK(t->dirty_count == 2);
    CK(renderer_material_data(r, a) != renderer_material_data(r, b));
    CK(renderer_material_data(r, a)->buffer_view.size == 17);
    CK(renderer_material_data(r, a)->pipeline_index == renderer_material_data(r, b)->pipeline_index);
    renderer_commit_dirty_materials(r);  // changed in the frame just ended: stay pending
    CK(t->dirty_count == 2 && t->map_count == 0);
    renderer_commit_dirty_materials(r);
    CK(t->dirty_count == 0);
    CK(renderer_material_data(r, a) == renderer_material_data(r, b));
    CK(renderer_material_data(r, a)->share_count == 2 && renderer_material_data(r, a)->in_map);
    CK(t->data.count == 1 && t->map_count == 1);
    material_set_float(r, a, "metallic", 0.5f);
    const RendererMaterial* ma = renderer_material_data(r, a);
    const RendererMaterial* mb = renderer_material_data(r, b);
    CK(ma != mb && ma->share_count == 1 && mb->share_count == 1);
    const u32* words = (const u32*)gpu_staged_buffer_ptr(&r->material_buffer);
    f32 fa, fb;
    memcpy(&fa, &words[ma->buffer_view.offset + 4], 4);
    memcpy(&fb, &words[mb->buffer_view.offset + 4], 4);
    CK(fa == 0.5f && fb == 0.0f);
    // Back to equal: shared again after a quiet frame.
    material_set_float(r, a, "metallic", 0.0f);
    renderer_commit_dirty_materials(r);
    renderer_commit_dirty_materials(r);
    CK(renderer_material_data(r, a) == renderer_material_data(r, b) && t->data.count == 1);
    wait_pipelines();
    r->quality_level = RENDERER_QUALITY_LOW;
    renderer_apply_material_quality(r);
    CK(t->resolved_quality == RENDERER_QUALITY_LOW);
    renderer_destroy_material(r, a);
    renderer_destroy_material(r, a);  // stale: nothing
    CK(renderer_material_data(r, b)->share_count == 1 && t->handles.count == 1);
  });
  EXPECT_EQ(fails, 0);
}


// A material of hand-made properties over the test programs.
struct PropMaterial {
  MaterialTestBlobs programs;
  std::vector<u8> shader;
  u64 make(RendererState* r, u32 data_size, const std::vector<PropSpecT>& props, const char* name = "mat_props") {
    shader = mt_material_shader(data_size, props);
    return renderer_create_material_from_shader(r, name, programs.variant(), (const MaterialShaderBlobAsset*)shader.data(),
                                                opaque_raster());
  }
};

static const std::vector<PropSpecT> kProps = {
    {"f", MAT_PROP_FLOAT, 0, 0, 0, 0},     {"v2", MAT_PROP_VEC2, 1, 0, 0, 0},   {"v3", MAT_PROP_VEC3, 3, 0, 0, 0},
    {"v4", MAT_PROP_VEC4, 6, 0, 0, 0},     {"c3", MAT_PROP_COLOR3, 10, 0, 0, 0}, {"c4", MAT_PROP_COLOR4, 13, 0, 0, 0},
    {"u", MAT_PROP_UINT, 17, 0, 0, 0},     {"tex", MAT_PROP_TEXTURE, 18, 1, 0, 0}, {"arr", MAT_PROP_TEXTURE, 19, 7, 3, 2},
    {"cube", MAT_PROP_TEXTURE, 22, 0, 0, 1}, {"vol", MAT_PROP_TEXTURE, 23, 2, 0, 3}, {"tex2", MAT_PROP_TEXTURE, 24, 3, 2, 0},
};

static u32 word(RendererState* r, u64 m, u32 i) {
  const RendererMaterial* d = renderer_material_data(r, m);
  return ((const u32*)gpu_staged_buffer_ptr(&r->material_buffer))[d->buffer_view.offset + i];
}
static f32 wordf(RendererState* r, u64 m, u32 i) {
  u32 w = word(r, m, i);
  f32 f;
  memcpy(&f, &w, 4);
  return f;
}

// A description as renderer_create_material_from_shader builds one (the caller keeps it).
MaterialDesc* shader_desc(RendererState* r, const ShaderVariantBlobAsset* v, const MaterialShaderBlobAsset* shader, const char* name) {
  MaterialDesc* d = (MaterialDesc*)calloc(1, sizeof(MaterialDesc));
  MaterialRasterState rs = opaque_raster();
  shader_blob_read_reflection(v, name, &rs, &d->pipeline);
  d->is_gbuffer = r->render_mode != RENDERER_MODE_FORWARD;
  d->is_taau = r->render_mode == RENDERER_MODE_TAAU;
  material_desc_from_shader_blob(d, shader);
  renderer_resolve_shader_bindings(r, d, &d->pipeline);
  return d;
}

// Creation remembers property-name hashes by address and text: names of every length around the
// remembered 32 bytes, one ending at a page's last byte before an unreadable page, all rewritten in
// place (same addresses, new texts, the NUL moved) between creations, hash as their current text.
TEST(RendererMaterial, CreationNameHashesFollowTheText) {
  int fails = renderer_child([] {
    RendererState* r = child_renderer();
    MaterialTestBlobs blobs;
    MaterialDesc* d = shader_desc(r, blobs.variant(), builtin_standard_material_shader(), "mat_names");
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    char* pages = (char*)mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CK(pages != MAP_FAILED && mprotect(pages + page, page, PROT_NONE) == 0);
    static const u32 kLengths[] = {1, 15, 16, 17, 31, 32, 33, 47};
    const u32 n = sizeof(kLengths) / sizeof(kLengths[0]);
    CK(d->property_count > n);
    char* at[n + 1];
    for (u32 k = 0; k < n; k++) at[k] = pages + 64 * k;
    at[n] = pages + page - 6;  // five letters and the NUL end the readable page
    auto write_names = [&](char letter, u32 shift) {
      for (u32 k = 0; k <= n; k++) {
        u32 len = k < n ? kLengths[(k + shift) % n] : 5;
        memset(at[k], letter + (char)k, len);
        at[k][len] = 0;
        if (k < n) memset(at[k] + len + 1, 'z', 63 - len);  // bytes past the NUL change too
        d->properties[k].name = at[k];
      }
    };
    for (u32 round = 0; round < 4; round++) {
      write_names(round & 1 ? 'a' : 'A', round);
      u64 m = renderer_create_material(r, d);
      const RendererMaterial* md = renderer_material_data(r, m);
      CK(md && md->mat.property_count == d->property_count);
      for (u32 k = 0; md && k < md->mat.property_count; k++) {
        CK(md->mat.properties[k].name == d->properties[k].name);
        CK(md->mat.properties[k].name_hash == renderer_fnv1a32(d->properties[k].name));
      }
      CK(material_find_property(r, m, at[n], nullptr, nullptr));
    }
    munmap(pages, 2 * page);
    free(d);
  });
  EXPECT_EQ(fails, 0);
}

// Materials from one description find its pipeline again; a description whose blend, cull, depth
// compare or depth bias differs gets an entry of its own with that state, and going back finds
// the first again without a new entry.
TEST(RendererMaterial, CreationFindsPipelinesByTheirState) {
  int fails = renderer_child([] {
    RendererState* r = child_renderer();
    MaterialTestBlobs blobs;
    MaterialDesc* d = shader_desc(r, blobs.variant(), builtin_standard_material_shader(), "mat_states");
    auto pipeline_of = [&] {
      u64 m = renderer_create_material(r, d);
      const RendererMaterial* md = renderer_material_data(r, m);
      return md ? md->pipeline_index : 0xFFFFFFFFu;
    };
    const GpuPipelineDesc base = d->pipeline;
    u32 first = pipeline_of();
    CK(first < r->pipeline_entry_count);
    CK(pipeline_of() == first);
    u32 entries = r->pipeline_entry_count;
    const std::vector<std::function<void(GpuPipelineDesc*)>> changes = {
        [](GpuPipelineDesc* p) { p->cull_mode = p->cull_mode == GPU_CULL_BACK ? GPU_CULL_NONE : GPU_CULL_BACK; },
        [](GpuPipelineDesc* p) { p->depth_compare = p->depth_compare == GPU_COMPARE_ALWAYS ? GPU_COMPARE_LESS : GPU_COMPARE_ALWAYS; },
        [](GpuPipelineDesc* p) { p->blend.enabled = !p->blend.enabled; },
        [](GpuPipelineDesc* p) { p->depth_bias = p->depth_bias + 1.0f; },
    };
    std::vector<u32> seen = {first};
    for (const auto& change : changes) {
      change(&d->pipeline);
      u32 other = pipeline_of();
      CK(other < r->pipeline_entry_count && std::find(seen.begin(), seen.end(), other) == seen.end());
      CK(r->pipeline_entries[other].cull_mode == d->pipeline.cull_mode);
      CK(pipeline_of() == other);
      seen.push_back(other);
      d->pipeline = base;
      CK(pipeline_of() == first);
    }
    CK(r->pipeline_entry_count == entries + changes.size());
    free(d);
  });
  EXPECT_EQ(fails, 0);
}

// A new material's slice reads zeros (but for its default texture words) where a destroyed
// material's values lay.
TEST(RendererMaterial, NewSliceIsZeroedWhereOldValuesLay) {
  int fails = renderer_child([] {
    RendererState* r = child_renderer();
    PropMaterial pm;
    u64 a = pm.make(r, 26, kProps);
    const f32 v[4] = {1.5f, 2.5f, 3.5f, 4.5f};
    material_set_float(r, a, "f", 7.0f);
    material_set_vec4(r, a, "v4", v);
    material_set_vec3(r, a, "v3", v);
    material_set_uint(r, a, "u", 99);
    u32 offset = renderer_material_data(r, a)->buffer_view.offset;
    renderer_destroy_material(r, a);
    u64 b = pm.make(r, 26, kProps);
    CK(renderer_material_data(r, b)->buffer_view.offset == offset);  // the freed range again
    for (u32 i = 0; i < 18; i++) CK(word(r, b, i) == 0);
  });
  EXPECT_EQ(fails, 0);
}

// Every setter: the value lands in its words; an unchanged value makes no copy and no dirty entry;
// stale handles, unknown names and null vectors change nothing.
TEST(RendererMaterial, SettersTable) {
  int fails = renderer_child([] {
    RendererState* r = child_renderer();
    RendererMaterialTables* t = &r->materials;
    PropMaterial pm;
    u64 a = pm.make(r, 26, kProps);
    u64 b = renderer_clone_material(r, a);
    renderer_commit_dirty_materials(r);
    renderer_commit_dirty_materials(r);
    CK(t->dirty_count == 0 && renderer_material_data(r, a) == renderer_material_data(r, b));
    // Defaults at creation: 2D D0 with sampler bits 0; the array property's code 7 reads as A1;
    // the cube property holds the neutral cube; a 2D array of 2 fills both words.
    CK(word(r, a, 18) == gpu_get_descriptor_index(r->neutral_2d[0]));
    CK(word(r, a, 19) == gpu_get_texture_array_srv_index(r->neutral_array[1]) && word(r, a, 21) == word(r, a, 19));
    CK(word(r, a, 22) == gpu_get_descriptor_index(r->neutral_cube[0]));
    CK(word(r, a, 23) == gpu_get_texture_3d_srv_index(r->neutral_3d[2]));
    CK(word(r, a, 24) == gpu_get_descriptor_index(r->neutral_2d[2]) && word(r, a, 25) == word(r, a, 24));
    f32 v3[3] = {1, 2, 3}, v4[4] = {4, 5, 6, 7};
    struct Row {
      const char* what;
      std::function<void(u64)> set;
      u32 first, count;
      std::vector<f32> expect;  // words as floats (uint rows compare bits)
    };
    std::vector<Row> rows = {
        {"float", [&](u64 h) { material_set_float(r, h, "f", 0.25f); }, 0, 1, {0.25f}},
        {"vec2", [&](u64 h) { material_set_vec2(r, h, "v2", 1.5f, -2.0f); }, 1, 2, {1.5f, -2.0f}},
        {"vec3", [&](u64 h) { material_set_vec3(r, h, "v3", v3); }, 3, 3, {1, 2, 3}},
        {"vec4", [&](u64 h) { material_set_vec4(r, h, "v4", v4); }, 6, 4, {4, 5, 6, 7}},
        {"color3", [&](u64 h) { material_set_color3(r, h, "c3", ColorF32{1.0f, 0.5f, 0.0f, 0.3f}); }, 10, 3,
         {1.0f, renderer_srgb_to_linear(0.5f), 0.0f}},
        {"color", [&](u64 h) { material_set_color(r, h, "c4", ColorF32{0.02f, 0.5f, 1.0f, 0.5f}); }, 13, 4,
         {0.02f / 12.92f, renderer_srgb_to_linear(0.5f), 1.0f, 0.5f}},
        {"float on vec4", [&](u64 h) { material_set_float(r, h, "v4", 9.0f); }, 6, 1, {9.0f}},
    };
    for (Row& row : rows) {
      u64 before = renderer_material_data(r, b) ? 1 : 0;
      row.set(a);
      CK(renderer_material_data(r, a) != renderer_material_data(r, b));  // copied on write
      for (u32 i = 0; i < row.count; i++) {
        f32 got = wordf(r, a, row.first + i);
        if (fabsf(got - row.expect[i]) > 1e-6f) {
          fprintf(stderr, "%s word %u: %g, wanted %g\n", row.what, i, got, row.expect[i]);
          g_child_fails++;
        }
      }
      // The same value again: no dirty entry, nothing copied.
      renderer_commit_dirty_materials(r);
      renderer_commit_dirty_materials(r);
      u32 records = t->data.count;
      row.set(a);
      CK(t->dirty_count == 0 && t->data.count == records);
      (void)before;
    }
    // uint: the word and the value; the raw word of a texture property.
    material_set_uint(r, a, "u", 0xDEADBEEFu);
    CK(word(r, a, 17) == 0xDEADBEEFu);
    material_set_uint(r, a, "tex", 0x40000005u);
    CK(word(r, a, 18) == 0x40000005u);
    // Stale handle, unknown name, null vectors.
    renderer_commit_dirty_materials(r);
    renderer_commit_dirty_materials(r);
    material_set_float(r, a, "nope", 1.0f);
    material_set_vec3(r, a, "v3", nullptr);
    material_set_vec4(r, a, "v4", nullptr);
    material_set_float(r, a + (2ull << 32), "f", 3.0f);
    CK(t->dirty_count == 0);
    // Sampler: 4 is refused and reported; the current one is silent; a new one rewrites 2D words only.
    RenderLogCapture log;
    log.install();
    material_set_sampler(r, a, 4);
    CK(log.count("material_set_sampler: 4 is not a MaterialSampler") == 1 && t->dirty_count == 0);
    material_set_sampler(r, a, 0);
    CK(t->dirty_count == 0);
    u32 arr = word(r, a, 19), cube = word(r, a, 22), vol = word(r, a, 23), t2 = word(r, a, 24);
    u64 bid = renderer_material_data(r, a)->binding_id;
    material_set_sampler(r, a, 3);
    CK(word(r, a, 24) == (3u << 30 | t2) && word(r, a, 25) == (3u << 30 | t2) && (word(r, a, 18) >> 30) == 3);
    CK(word(r, a, 19) == arr && word(r, a, 22) == cube && word(r, a, 23) == vol);
    CK(renderer_material_data(r, a)->binding_id != bid);
    // A texture of the wrong kind gives the property's default, reported once per call.
    u8 px[16] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
    GpuTextureDesc td = {px, 16, 1, 2, 2, 0, 0};
    GpuTexture tex = gpu_make_texture(&td);
    u8 faces[24] = {};
    GpuTexture cubetex = gpu_make_cubemap_rgba8(faces, 1, false);
    material_set_texture(r, a, "tex", cubetex);
    CK(log.count("material: a 3 texture set on a 0 property") == 1);
    CK(renderer_material_data(r, a)->mat.properties[7].value.tex.texture == r->neutral_2d[0]);
    material_set_texture(r, a, "tex", tex);
    CK(word(r, a, 18) == (3u << 30 | gpu_get_descriptor_index(tex)));
    CK(renderer_material_data(r, a)->binding_id == renderer_material_binding_hash(renderer_material_data(r, a)));
    material_set_texture(r, a, "cube", cubetex);
    CK(word(r, a, 22) == gpu_get_descriptor_index(cubetex));
    material_set_texture(r, a, "cube", tex);  // a 2D texture on the cube property: the neutral cube
    CK(word(r, a, 22) == gpu_get_descriptor_index(r->neutral_cube[0]) && log.count("material: a 0 texture set on a 3 property") == 1);
    log.remove();
    // b never changed: its words are the creation defaults.
    CK(wordf(r, b, 0) == 0.0f && word(r, b, 17) == 0 && (word(r, b, 18) >> 30) == 0);
    gpu_destroy_texture(tex);
    gpu_destroy_texture(cubetex);
  });
  EXPECT_EQ(fails, 0);
}

// Names are looked up by their text, whatever the setters remember: a buffer rewritten with
// another name sets the other property; a name ending at a page's edge (the next page unreadable)
// and a long unknown name are read only up to their NUL. A colour over raw words of the same
// numbers is converted, then left alone; 0 and 1 channels need no conversion.
TEST(RendererMaterial, SetterNamesAndUnchangedColours) {
  int fails = renderer_child([] {
    RendererState* r = child_renderer();
    RendererMaterialTables* t = &r->materials;
    PropMaterial pm;
    u64 a = pm.make(r, 26, kProps);
    auto settle = [&] {
      renderer_commit_dirty_materials(r);
      renderer_commit_dirty_materials(r);
    };
    char name[32] = "f";
    material_set_float(r, a, name, 0.5f);
    material_set_float(r, a, name, 0.5f);
    settle();
    material_set_float(r, a, name, 0.5f);
    CK(wordf(r, a, 0) == 0.5f && t->dirty_count == 0);
    strcpy(name, "v2");  // same address, another name
    material_set_float(r, a, name, 7.0f);
    CK(wordf(r, a, 1) == 7.0f && wordf(r, a, 0) == 0.5f);
    strcpy(name, "f");
    material_set_float(r, a, name, 0.75f);
    CK(wordf(r, a, 0) == 0.75f && wordf(r, a, 1) == 7.0f);
    // "f" in the last two bytes before an unreadable page, set twice (a read past it would fault).
    long page = sysconf(_SC_PAGESIZE);
    u8* pages = (u8*)mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CK(pages != MAP_FAILED && mprotect(pages + page, page, PROT_NONE) == 0);
    char* edge = (char*)pages + page - 2;
    memcpy(edge, "f", 2);
    for (f32 v : {0.25f, 0.25f, 0.125f}) {
      material_set_float(r, a, edge, v);
      CK(wordf(r, a, 0) == v);
    }
    munmap(pages, 2 * page);
    material_set_float(r, a, "a_name_longer_than_sixteen_bytes", 1.0f);
    material_set_float(r, a, nullptr, 1.0f);
    CK(wordf(r, a, 0) == 0.125f);
    // Raw words equal to the colour's numbers: converted, then unchanged (no dirty entry).
    struct Row {
      ColorF32 c;
      f32 linear[4];
    };
    const Row rows[] = {
        {{0.5f, 0.25f, 0.75f, 0.5f}, {renderer_srgb_to_linear(0.5f), renderer_srgb_to_linear(0.25f), renderer_srgb_to_linear(0.75f), 0.5f}},
        {{0.0f, 1.0f, 0.5f, 1.0f}, {0.0f, 1.0f, renderer_srgb_to_linear(0.5f), 1.0f}},
        {{1.0f, 0.0f, 1.0f, 0.0f}, {1.0f, 0.0f, 1.0f, 0.0f}},
    };
    for (const Row& row : rows) {
      f32 raw[4] = {row.c.r, row.c.g, row.c.b, row.c.a};
      material_set_vec4(r, a, "c4", raw);
      material_set_color(r, a, "c4", row.c);
      for (u32 i = 0; i < 4; i++) CK(fabsf(wordf(r, a, 13 + i) - row.linear[i]) <= 1e-6f);
      material_set_vec3(r, a, "c3", raw);
      material_set_color3(r, a, "c3", row.c);
      for (u32 i = 0; i < 3; i++) CK(fabsf(wordf(r, a, 10 + i) - row.linear[i]) <= 1e-6f);
      settle();
      material_set_color(r, a, "c4", row.c);
      material_set_color3(r, a, "c3", row.c);
      CK(t->dirty_count == 0);
      ColorF32 other = row.c;
      other.a += 0.25f;  // only alpha differs: written
      material_set_color(r, a, "c4", other);
      CK(wordf(r, a, 16) == other.a && t->dirty_count == 1);
    }
  });
  EXPECT_EQ(fails, 0);
}

// Type rules on the assertion path.
TEST(RendererMaterialDeathTest, SetterTypeAssertions) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH({ if (renderer_child([] {
      RendererState* r = child_renderer();
      PropMaterial pm;
      u64 a = pm.make(r, 26, kProps);
      material_set_float(r, a, "u", 1.0f);
    }) >= 100) abort(); }, "material_set_float called on uint property 'u'. use material_set_uint");
  EXPECT_DEATH({ if (renderer_child([] {
      RendererState* r = child_renderer();
      PropMaterial pm;
      u64 a = pm.make(r, 26, kProps);
      material_set_uint(r, a, "f", 1u);
    }) >= 100) abort(); }, "material_set_uint called on non-uint property 'f'");
}

// A plain model of sharing: per handle its description and values; the renderer must agree with it
// after every one of 10,000 random operations, and its map, shares and pending list must hold.
TEST(RendererMaterial, SharingModel) {
  int fails = renderer_child([] {
    RendererState* r = child_renderer();
    RendererMaterialTables* t = &r->materials;
    // A four-bucket map, so that the run grows it several times.
    u64* small_map = (u64*)r->allocator.alloc(r->allocator.ctx, 32, 16, 0);
    memset(small_map, 0xFF, 32);
    r->dedup_table = small_map;
    r->dedup_mask = 3;
    static const std::vector<PropSpecT> props = {
        {"f0", MAT_PROP_FLOAT, 0, 0, 0, 0}, {"f1", MAT_PROP_FLOAT, 1, 0, 0, 0}, {"f2", MAT_PROP_FLOAT, 2, 0, 0, 0},
        {"tex", MAT_PROP_TEXTURE, 3, 0, 0, 0}};
    PropMaterial descs[5];
    const char* names[5] = {"share_a", "share_b", "share_c", "share_d", "share_e"};
    u8 px[16] = {1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 10, 11, 12, 255};
    GpuTextureDesc td = {px, 16, 1, 2, 2, 0, 0};
    GpuTexture textures[3] = {0, gpu_make_texture(&td), gpu_make_texture(&td)};
    struct Model {
      u32 desc;
      f32 f[3];
      u32 tex;  // index into textures (0: the default)
      u32 sampler;
      bool pending;
      u32 changed_epoch;
    };
    std::map<u64, Model> model;
    u64 rng = 0x9E3779B97F4A7C15ull;
    auto next = [&rng](u32 n) {
      rng ^= rng << 13, rng ^= rng >> 7, rng ^= rng << 17;
      return (u32)(rng % n);
    };
    auto pick = [&]() {
      auto it = model.begin();
      std::advance(it, next((u32)model.size()));
      return it;
    };
    u32 epoch = 0, checks_failed = 0;
    auto check = [&](u32 op) {
      bool ok = true;
      int why = 0;
      auto need = [&](bool c, int n) {
        if (ok && !c) why = n;
        ok = ok && c;
      };
      std::map<const RendererMaterial*, u32> names_of;
      for (auto& [h, m] : model) {
        const RendererMaterial* d = renderer_material_data(r, h);
        if (!d) {
          ok = false;
          continue;
        }
        names_of[d]++;
        const u32* w = (const u32*)gpu_staged_buffer_ptr(&r->material_buffer) + d->buffer_view.offset;
        for (u32 k = 0; k < 3; k++) need(memcmp(&w[k], &m.f[k], 4) == 0, 1);
        GpuTexture tx = m.tex ? textures[m.tex] : r->neutral_2d[0];
        need(w[3] == (m.sampler << 30 | gpu_get_descriptor_index(tx)), 2);
        need(d->mat.sampler == m.sampler, 3);
        const MaterialHandleRecord* e = renderer_material_entry(r, h);
        need((e->dirty_index != 0xFFFFFFFFu) == m.pending, 4);
      }
      need(names_of.size() == t->data.count, 5);
      u32 in_map = 0;
      for (auto& [d, n] : names_of) {
        need(d->share_count == n, 6);
        in_map += d->in_map;
      }
      // The map: exactly the in_map records under their hash, at most half full.
      u32 entries = 0;
      for (u64 j = 0; j <= r->dedup_mask; j++) {
        u64 e = r->dedup_table[j];
        if ((e >> 32) == 0xFFFFFFFFu) continue;
        entries++;
        u32 dense = (u32)(e >> 32);
        need(dense < t->data.count && t->data.items[dense].in_map && t->data.items[dense].content_hash == (u32)e, 7);
      }
      need(entries == in_map && entries == t->map_count && 2ull * t->map_count <= r->dedup_mask + 1, 8);
      // No two committed records are equal.
      for (u32 a = 0; a < t->data.count; a++)
        for (u32 b = a + 1; b < t->data.count; b++)
          if (t->data.items[a].in_map && t->data.items[b].in_map)
            need(!renderer_material_data_equal(r, &t->data.items[a], &t->data.items[b]), 9);
      u32 pending = 0;
      for (auto& [h, m] : model) pending += m.pending;
      need(pending == t->dirty_count, 10);
      if (!ok && checks_failed++ < 5) fprintf(stderr, "sharing model differs after operation %u (check %d)\n", op, why);
    };
    const f32 values[3] = {0.0f, 1.0f, 2.0f};
    u64 arena_mark = 0;
    for (u32 op = 0; op < 10000; op++) {
      if (op == 1000) arena_mark = r->arena->position;
      u32 kind = model.empty() ? 0 : next(100);
      if (kind < 8 && model.size() < 300) {  // create
        u32 k = next(5);
        u64 h = descs[k].make(r, 4, props, names[k]);
        model[h] = Model{k, {0, 0, 0}, 0, 0, true, epoch};
      } else if (kind < 16 && model.size() < 300) {  // clone
        auto it = pick();
        u64 h = renderer_clone_material(r, it->first);
        Model m = it->second;
        m.pending = false;
        model[h] = m;  // the source stays pending: cloning shares it at once without taking it off
      } else if (kind < 22) {  // destroy
        auto it = pick();
        renderer_destroy_material(r, it->first);
        model.erase(it);
      } else if (kind < 30) {  // a frame
        renderer_commit_dirty_materials(r);
        for (auto& [h, m] : model)
          if (m.pending && m.changed_epoch != epoch) m.pending = false;
        epoch++;
      } else if (kind < 80) {  // a float, often to the value it has
        auto it = pick();
        u32 k = next(3);
        f32 v = values[next(3)];
        material_set_float(r, it->first, k == 0 ? "f0" : k == 1 ? "f1" : "f2", v);
        if (it->second.f[k] != v) {
          it->second.f[k] = v;
          it->second.pending = true;
          it->second.changed_epoch = epoch;
        }
      } else if (kind < 90) {  // a texture
        auto it = pick();
        u32 x = next(3);
        GpuTexture tx = x ? textures[x] : r->neutral_2d[0];
        material_set_texture(r, it->first, "tex", tx);
        if (it->second.tex != x) {
          it->second.tex = x;
          it->second.pending = true;
          it->second.changed_epoch = epoch;
        }
      } else {  // a sampler
        auto it = pick();
        u32 sm = next(4);
        material_set_sampler(r, it->first, sm);
        if (it->second.sampler != sm) {
          it->second.sampler = sm;
          it->second.pending = true;
          it->second.changed_epoch = epoch;
        }
      }
      check(op);
    }
    CK(checks_failed == 0);
    CK(t->map_count > 0 && r->dedup_mask > 3);
    // Creations and copies take their scratch from a scope: after the mark the renderer's arena
    // grows only by the tables' doublings, not with the thousands of copies and creations.
    u64 doublings = 2 * (handle_array_memory_size(t->data.capacity, sizeof(RendererMaterial)) +
                         handle_array_memory_size(t->handles.capacity, sizeof(MaterialHandleRecord)));
    CK(r->arena->position - arena_mark < doublings + (1u << 20));
    gpu_destroy_texture(textures[1]);
    gpu_destroy_texture(textures[2]);
  });
  EXPECT_EQ(fails, 0);
}

// Draw templates against a plain map on random acquires and releases: equal keys share an index,
// counts match, freed indices are reused last first, the table holds exactly the live templates and
// stays at most half full.
TEST(RendererDrawTemplate, AgainstMapModel) {
  Arena* arena = nullptr;
  RendererState* r = renderer_test_state(&arena);
  RendererMaterialTables* t = &r->materials;
  RendererMaterial mats[4] = {};
  for (u32 i = 0; i < 4; i++) {
    mats[i].pipeline_index = i & 1;
    mats[i].shadow_pipeline_index = 0xFFFFFFFFu;
    mats[i].extra_pass_count = i >> 1;
    mats[i].ext_binding_id = i == 3 ? 0x1234567800000001ull : 0;
  }
  struct Live {
    u16 index;
    u32 refs;
  };
  std::map<std::tuple<u32, u32, u32>, Live> model;  // (material, first, count)
  std::vector<u16> freed;
  u64 rng = 12345;
  auto next = [&rng](u32 n) {
    rng = rng * 6364136223846793005ull + 1442695040888963407ull;
    return (u32)((rng >> 33) % n);
  };
  for (u32 op = 0; op < 20000; op++) {
    u32 m = next(4), first = next(40) * 3, count = 3 + 3 * next(2);
    auto key = std::make_tuple(m, first, count);
    auto it = model.find(key);
    if (next(100) < 55) {
      u16 index = renderer_acquire_draw_template(r, 0x100000001ull + m, &mats[m], first, count);
      if (it != model.end()) {
        EXPECT_EQ(index, it->second.index);
        it->second.refs++;
      } else {
        if (!freed.empty()) {
          EXPECT_EQ(index, freed.back());
          freed.pop_back();
        }
        model[key] = Live{index, 1};
      }
    } else if (it != model.end()) {
      renderer_release_draw_template(r, it->second.index);
      if (--it->second.refs == 0) {
        freed.push_back(it->second.index);
        model.erase(it);
      }
    }
    if (op % 97 == 0) {
      u32 occupied = 0;
      for (u64 j = 0; j <= t->template_mask; j++) occupied += (r->template_hash[j] >> 32) != 0xFFFFFFFFu;
      ASSERT_EQ(occupied, (u32)model.size());
      ASSERT_EQ(t->template_live, (u32)model.size());
      ASSERT_LE(2ull * t->template_live, t->template_mask + 1);
      for (auto& [k, live] : model) ASSERT_EQ(t->templates[live.index].ref_count, live.refs);
    }
  }
  // A freed template whose index another key took: asked again, the first key gets a template of
  // its own (the remembered index no longer names it).
  u16 a = renderer_acquire_draw_template(r, 0x200000001ull, &mats[0], 999, 3);
  renderer_release_draw_template(r, a);
  u16 b = renderer_acquire_draw_template(r, 0x200000001ull, &mats[0], 1002, 3);
  u16 c = renderer_acquire_draw_template(r, 0x200000001ull, &mats[0], 999, 3);
  EXPECT_EQ(b, a);
  EXPECT_NE(c, a);
  EXPECT_EQ(t->templates[c].first_index, 999u);
  EXPECT_EQ(t->templates[b].ref_count, 1u);
  // Out-of-range and 0xFFFF releases are ignored; a template already at 0 is left alone.
  renderer_release_draw_template(r, 0xFFFF);
  renderer_release_draw_template(r, (u16)t->template_count);
  arena_destroy(arena);
}

// Keys with the same material-data handle and index range that differ in one other field each
// (pipeline, shadow pipeline, either half of the binding, extra passes): each is a template of its
// own and found again while more of them are live than the quick front holds; a released one is
// not found again, and the others keep their counts.
TEST(RendererDrawTemplate, KeysSharingDataAndRange) {
  Arena* arena = nullptr;
  RendererState* r = renderer_test_state(&arena);
  RendererMaterialTables* t = &r->materials;
  RendererMaterial mats[6] = {};
  for (RendererMaterial& m : mats) m.shadow_pipeline_index = 0xFFFFFFFFu;
  mats[1].pipeline_index = 1;
  mats[2].shadow_pipeline_index = 4;
  mats[3].ext_binding_id = 0x10001;
  mats[4].ext_binding_id = 0x100000000ull;
  mats[5].extra_pass_count = 2;
  u16 made[6];
  for (u32 i = 0; i < 6; i++) made[i] = renderer_acquire_draw_template(r, 0x100000001ull, &mats[i], 30, 6);
  for (u32 round = 0; round < 3; round++)
    for (u32 i = 0; i < 6; i++) ASSERT_EQ(renderer_acquire_draw_template(r, 0x100000001ull, &mats[i], 30, 6), made[i]) << i;
  for (u32 i = 0; i < 6; i++) {
    EXPECT_EQ(t->templates[made[i]].ref_count, 4u);
    for (u32 j = 0; j < i; j++) EXPECT_NE(made[i], made[j]);
  }
  for (u32 n = 0; n < 4; n++) renderer_release_draw_template(r, made[0]);
  EXPECT_EQ(t->template_live, 5u);
  // A key of another range takes the freed index; the released key, asked again, gets a new one.
  EXPECT_EQ(renderer_acquire_draw_template(r, 0x100000001ull, &mats[0], 90, 6), made[0]);
  u16 again = renderer_acquire_draw_template(r, 0x100000001ull, &mats[0], 30, 6);
  EXPECT_NE(again, made[0]);
  EXPECT_EQ(t->templates[again].ref_count, 1u);
  for (u32 i = 1; i < 6; i++) {
    EXPECT_EQ(renderer_acquire_draw_template(r, 0x100000001ull, &mats[i], 30, 6), made[i]);
    EXPECT_EQ(t->templates[made[i]].ref_count, 5u);
  }
  arena_destroy(arena);
}

// The 65,535 ceiling: the next distinct combination logs once and gets 0xFFFF; a released index
// is then taken by a new template.
TEST(RendererDrawTemplate, Ceiling) {
  Arena* arena = nullptr;
  RendererState* r = renderer_test_state(&arena);
  RendererMaterial m = {};
  m.shadow_pipeline_index = 0xFFFFFFFFu;
  for (u32 i = 0; i < 65535; i++) ASSERT_EQ(renderer_acquire_draw_template(r, 0x100000001ull, &m, i, 3), (u16)i);
  RenderLogCapture log;
  log.install();
  EXPECT_EQ(renderer_acquire_draw_template(r, 0x100000001ull, &m, 70000, 3), 0xFFFF);
  EXPECT_EQ(renderer_acquire_draw_template(r, 0x100000001ull, &m, 70001, 3), 0xFFFF);
  log.remove();
  EXPECT_EQ(log.count("renderer: draw template ceiling (65535) reached; those instances will not draw"), 1u);
  EXPECT_EQ(renderer_acquire_draw_template(r, 0x100000001ull, &m, 7, 3), 7);  // an equal one is still found
  renderer_release_draw_template(r, 9);
  EXPECT_EQ(renderer_acquire_draw_template(r, 0x100000001ull, &m, 70000, 3), 9);
  arena_destroy(arena);
}

// Instance lists: linking puts a slot at the head; unlinking a middle, head and last slot keeps the
// list; a copy on write re-points each listed instance to a template of the new record and writes
// its data offset into the draw data; destroying the material leaves its instances alone.
static u16 g_slot_templates[16];
static u16* test_instance_template(RendererState*, u32 slot) { return slot < 16 ? &g_slot_templates[slot] : nullptr; }

TEST(RendererMaterial, InstanceListsAndRepointing) {
  int fails = renderer_child([] {
    RendererState* r = child_renderer();
    r->materials.instance_template = test_instance_template;
    gpu_staged_buffer_ensure(&r->draw_data, 16);
    PropMaterial pm;
    u64 a = pm.make(r, 26, kProps);
    u64 b = renderer_clone_material(r, a);
    const u32* first = &renderer_material_entry(r, a)->first_instance;
    for (u32 s = 0; s < 4; s++) {
      renderer_link_instance_material(r, a, s);
      g_slot_templates[s] = renderer_acquire_draw_template(r, renderer_material_entry(r, a)->data, renderer_material_data(r, a), 30, 6);
    }
    renderer_link_instance_material(r, b, 5);
    const u32* next = (const u32*)r->instance_materials[2];
    CK(*first == 3 && next[3] == 2 && next[2] == 1 && next[1] == 0 && next[0] == 0xFFFFFFFFu);
    renderer_material_unlink_instance(r, 2);  // middle
    renderer_material_unlink_instance(r, 3);  // head
    CK(*first == 1 && next[1] == 0 && next[0] == 0xFFFFFFFFu && ((const u64*)r->instance_materials[0])[3] == 0);
    u16 old = g_slot_templates[0];
    CK(g_slot_templates[1] == old && r->materials.templates[old].ref_count == 4);
    material_set_float(r, a, "f", 2.0f);  // a's record was shared with b: a copy, and re-pointing
    const RendererMaterial* ma = renderer_material_data(r, a);
    CK(g_slot_templates[0] == g_slot_templates[1] && g_slot_templates[0] != old);
    CK(r->materials.templates[g_slot_templates[0]].material == renderer_material_entry(r, a)->data);
    CK(r->materials.templates[old].ref_count == 2);  // slots 2 and 3 still hold theirs
    const u32* draw = (const u32*)gpu_staged_buffer_ptr(&r->draw_data);
    CK(draw[16 * 0 + 2] == ma->buffer_view.offset && draw[16 * 1 + 2] == ma->buffer_view.offset);
    renderer_destroy_material(r, a);
    CK(((const u64*)r->instance_materials[0])[0] == a);  // not touched
    renderer_material_unlink_instance(r, 0);  // a stale handle: only the slot is cleared
    CK(((const u64*)r->instance_materials[0])[0] == 0);
  });
  EXPECT_EQ(fails, 0);
}

// One frame of the material test programs over a 4 x 1 RGBA32F target: pixels 0-1 show the block's
// words 0-3, pixels 2-3 the slot and sampler bits of the texture word at 4. Returns the 16 floats.
static std::vector<f32> draw_material(RendererState* r, u64 material, GpuRenderTarget target, GpuPipeline pipeline) {
  const RendererMaterial* m = renderer_material_data(r, material);
  gpu_begin_frame();
  gpu_staged_buffer_flush(&r->material_buffer);
  GpuPassDesc pass = {};
  pass.render_target = target;
  gpu_begin_pass(&pass);
  gpu_apply_pipeline(pipeline);
  RendererSrvBuffers srv = {};
  renderer_resolve_srv_buffers(r, m->pipeline_index, m, &srv);
  GpuBindings b = {};
  b.storage_buffer_count = srv.count;
  for (u32 i = 0; i < srv.count; i++) b.storage_buffers[i] = srv.buffers[i];
  gpu_apply_bindings(&b);
  u32 block = m->buffer_view.offset;
  gpu_set_root_constants(&block, 4);
  gpu_draw(3, 1);
  gpu_end_pass();
  gpu_end_frame();
  gpu_wait_idle();
  std::vector<u8> px = gpu_test_read_texture(gpu_get_render_target_color(target, 0), 0, 0, 16);
  std::vector<f32> out(16);
  memcpy(out.data(), px.data(), 64);
  return out;
}

// On lavapipe: a material's block, found through the storage buffers of its pipeline entry at its
// data offset, draws its linear colour words exactly and its texture word's slot and sampler bits;
// after setters and a flush the next frame shows the new values; a texture of the wrong kind shows
// the property's default.
TEST(RendererMaterialGpu, BlockAndTextureWords) {
  int fails = renderer_child([] {
    RendererState* r = child_renderer();
    PropMaterial pm;
    u64 a = pm.make(r, 5, {{"color", MAT_PROP_COLOR4, 0, 0, 0, 0}, {"albedo", MAT_PROP_TEXTURE, 4, 0, 0, 0}}, "gpu_block");
    const RendererMaterial* m = renderer_material_data(r, a);
    // The entry's own description, drawn into the test target.
    GpuRenderTargetDesc td = {};
    td.name = "material readback";
    td.width = 4;
    td.height = 1;
    td.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA32F;
    GpuRenderTarget target = gpu_make_render_target(&td);
    GpuPipelineDesc* pd = new GpuPipelineDesc(*r->pipeline_entries[m->pipeline_index].desc);
    pd->color_attachment_count = 1;
    pd->color_formats[0] = GPU_TEXTURE_FORMAT_RGBA32F;
    pd->sample_count = 1;
    pd->depth_test = pd->depth_write = 0;
    pd->no_depth = 1;
    pd->compile_async = 0;
    GpuPipeline pipeline = gpu_make_pipeline(pd);
    CK(pipeline != 0);
    u8 texels[16] = {10, 20, 30, 255, 200, 150, 100, 50, 1, 2, 3, 4, 5, 6, 7, 8};
    GpuTextureDesc tx = {texels, 16, 5, 2, 2, 0, 0};
    GpuTexture tex = gpu_make_texture(&tx);
    material_set_color(r, a, "color", ColorF32{0.25f, 0.5f, 0.75f, 0.125f});
    material_set_texture(r, a, "albedo", tex);
    for (u32 sampler = 0; sampler < 4; sampler++) {
      material_set_sampler(r, a, sampler);
      std::vector<f32> px = draw_material(r, a, target, pipeline);
      const u32* w = (const u32*)gpu_staged_buffer_ptr(&r->material_buffer) + renderer_material_data(r, a)->buffer_view.offset;
      for (u32 c = 0; c < 4; c++) CK(memcmp(&px[c], &w[c], 4) == 0 && memcmp(&px[4 + c], &w[c], 4) == 0);
      CK(w[4] >> 30 == sampler);
      CK(px[8] == (f32)gpu_get_descriptor_index(tex) && px[9] == (f32)sampler && px[12] == px[8] && px[13] == px[9]);
    }
    material_set_color(r, a, "color", ColorF32{1.0f, 0.0f, 0.04045f, 1.0f});
    u8 faces[24] = {};
    GpuTexture cube = gpu_make_cubemap_rgba8(faces, 1, false);
    material_set_texture(r, a, "albedo", cube);  // wrong kind: the white default
    std::vector<f32> px = draw_material(r, a, target, pipeline);
    CK(px[0] == 1.0f && px[1] == 0.0f && px[2] == 0.04045f * 0.07739938f && px[3] == 1.0f);
    CK(px[8] == (f32)gpu_get_descriptor_index(r->neutral_2d[0]) && px[9] == 3.0f);
    gpu_destroy_pipeline(pipeline);
    gpu_destroy_texture(tex);
    gpu_destroy_texture(cube);
    delete pd;
  });
  EXPECT_EQ(fails, 0);
}

// On lavapipe, validation silent: a material whose program samples its texture through the
// bindless array (the texture word's slot and sampler bits) reads a 2 x 2 texture at (1.1, 0.25)
// as each material sampler filters it there (linear wrap blends the last and the first column,
// linear and point clamp give the last, point wrap the first). The renderer's neutral cubes,
// arrays and volumes, which share the slots, leave the validation layer silent.
TEST(RendererMaterialGpu, SamplesItsTextureThroughTheBindlessArray) {
  int fails = renderer_child([] {
    RendererState* r = child_renderer();
    std::vector<u8> vs = mt_read_file(std::string(QX_MATERIAL_TEST_SHADER_DIR) + "/material_test.vert.spv");
    std::vector<u8> fs = mt_read_file(std::string(QX_MATERIAL_TEST_SHADER_DIR) + "/material_sample.frag.spv");
    ShaderVariantCookDesc cd = {};
    cd.vs_spirv = (const u32*)vs.data(), cd.vs_size = (u32)vs.size();
    cd.fs_spirv = (const u32*)fs.data(), cd.fs_size = (u32)fs.size();
    Arena* arena = arena_create(64ull << 20, 0);
    Allocator al;
    arena_allocator(&al, arena);
    u32 size = 0;
    const ShaderVariantBlobAsset* variant = (const ShaderVariantBlobAsset*)shader_variant_cook(&cd, &al, &size);
    CK(variant && variant->has_srv_heap == 1 && variant->push_constants_size == 12);
    if (!variant) return;
    std::vector<u8> shader = mt_material_shader(5, {{"color", MAT_PROP_COLOR4, 0, 0, 0, 0}, {"albedo", MAT_PROP_TEXTURE, 4, 0, 0, 0}});
    u64 a = renderer_create_material_from_shader(r, "sampled", variant, (const MaterialShaderBlobAsset*)shader.data(), opaque_raster());
    const RendererMaterial* m = renderer_material_data(r, a);
    CK(m != nullptr);
    if (!m) return;
    GpuRenderTargetDesc td = {};
    td.name = "sampled readback";
    td.width = td.height = 1;
    td.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA32F;
    GpuRenderTarget target = gpu_make_render_target(&td);
    GpuPipelineDesc* pd = new GpuPipelineDesc(*r->pipeline_entries[m->pipeline_index].desc);
    pd->color_attachment_count = 1;
    pd->color_formats[0] = GPU_TEXTURE_FORMAT_RGBA32F;
    pd->sample_count = 1;
    pd->depth_test = pd->depth_write = 0;
    pd->no_depth = 1;
    pd->compile_async = 0;
    GpuPipeline pipeline = gpu_make_pipeline(pd);
    CK(pipeline != 0);
    const u8 texels[16] = {10, 20, 30, 255, 200, 150, 100, 50, 1, 2, 3, 4, 5, 6, 7, 8};
    GpuTextureDesc tx = {texels, 16, 5, 2, 2, 0, 0};
    GpuTexture tex = gpu_make_texture(&tx);
    for (int spin = 0; spin < 5 && !gpu_texture_is_ready(tex); spin++) {
      gpu_begin_frame();
      gpu_end_frame();
    }
    CK(gpu_texture_is_ready(tex) == 1);
    auto draw = [&]() {
      m = renderer_material_data(r, a);
      gpu_begin_frame();
      gpu_staged_buffer_flush(&r->material_buffer);
      GpuPassDesc pass = {};
      pass.render_target = target;
      gpu_begin_pass(&pass);
      gpu_apply_pipeline(pipeline);
      RendererSrvBuffers srv = {};
      renderer_resolve_srv_buffers(r, m->pipeline_index, m, &srv);
      GpuBindings b = {};
      b.storage_buffer_count = srv.count;
      for (u32 i = 0; i < srv.count; i++) b.storage_buffers[i] = srv.buffers[i];
      gpu_apply_bindings(&b);
      u32 root[3] = {m->buffer_view.offset, 0, 0};
      const f32 at[2] = {1.1f, 0.25f};
      memcpy(&root[1], at, 8);
      gpu_set_root_constants(root, 12);
      gpu_draw(3, 1);
      gpu_end_pass();
      gpu_end_frame();
      gpu_wait_idle();
      std::vector<u8> px = gpu_test_read_texture(gpu_get_render_target_color(target, 0), 0, 0, 16);
      std::vector<f32> out(4);
      memcpy(out.data(), px.data(), 16);
      return out;
    };
    material_set_texture(r, a, "albedo", tex);
    for (u32 sampler = 0; sampler < 4; sampler++) {
      material_set_sampler(r, a, sampler);
      std::vector<f32> px = draw();
      for (u32 c = 0; c < 4; c++) {
        f64 first = texels[c] / 255.0, last = texels[4 + c] / 255.0;
        f64 want = sampler == 0 ? 0.3 * last + 0.7 * first : sampler == 2 ? first : last;
        CK(fabs(px[c] - want) <= (sampler == 0 ? 2.5 / 255.0 : 1e-6));
      }
    }
    gpu_destroy_pipeline(pipeline);
    gpu_destroy_texture(tex);
    gpu_destroy_render_target(target);
    arena_destroy(arena);
    delete pd;
  });
  EXPECT_EQ(fails, 0);
}

// On lavapipe, validation silent: a material's cube property (kind 1) carries its cube's slot in
// the bindless cube array, and a program sampling it along +X, -X, +Y, -Y, +Z and -Z reads: the
// neutral cube of the property's default (magenta) while no texture is set; each face's own colour
// once a six-colour cube is set; the neutral cube again when a 2D texture (the wrong kind) is set.
TEST(RendererMaterialGpu, CubePropertySamplesThroughTheCubeArray) {
  int fails = renderer_child([] {
    RendererState* r = child_renderer();
    std::vector<u8> vs = mt_read_file(std::string(QX_MATERIAL_TEST_SHADER_DIR) + "/material_test.vert.spv");
    std::vector<u8> fs = mt_read_file(std::string(QX_MATERIAL_TEST_SHADER_DIR) + "/material_sample_cube.frag.spv");
    ShaderVariantCookDesc cd = {};
    cd.vs_spirv = (const u32*)vs.data(), cd.vs_size = (u32)vs.size();
    cd.fs_spirv = (const u32*)fs.data(), cd.fs_size = (u32)fs.size();
    Arena* arena = arena_create(64ull << 20, 0);
    Allocator al;
    arena_allocator(&al, arena);
    u32 size = 0;
    const ShaderVariantBlobAsset* variant = (const ShaderVariantBlobAsset*)shader_variant_cook(&cd, &al, &size);
    CK(variant != nullptr);
    if (!variant) return;
    std::vector<u8> shader = mt_material_shader(5, {{"color", MAT_PROP_COLOR4, 0, 0, 0, 0}, {"sky", MAT_PROP_TEXTURE, 4, 4, 0, 1}});
    u64 a = renderer_create_material_from_shader(r, "cube sampled", variant, (const MaterialShaderBlobAsset*)shader.data(), opaque_raster());
    const RendererMaterial* m = renderer_material_data(r, a);
    CK(m != nullptr);
    if (!m) return;
    GpuRenderTargetDesc td = {};
    td.name = "cube readback";
    td.width = 6;
    td.height = 1;
    td.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA32F;
    GpuRenderTarget target = gpu_make_render_target(&td);
    GpuPipelineDesc* pd = new GpuPipelineDesc(*r->pipeline_entries[m->pipeline_index].desc);
    pd->color_attachment_count = 1;
    pd->color_formats[0] = GPU_TEXTURE_FORMAT_RGBA32F;
    pd->sample_count = 1;
    pd->depth_test = pd->depth_write = 0;
    pd->no_depth = 1;
    pd->compile_async = 0;
    GpuPipeline pipeline = gpu_make_pipeline(pd);
    CK(pipeline != 0);
    const u8 colours[6][4] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 0, 255}, {0, 255, 255, 128}, {40, 80, 160, 255}};
    const u32 F = 2;
    u8 faces[6 * F * F * 4];
    for (u32 f = 0; f < 6; f++)
      for (u32 i = 0; i < F * F; i++) memcpy(&faces[(f * F * F + i) * 4], colours[f], 4);
    GpuTexture cube = gpu_make_cubemap_rgba8(faces, F, false);
    const u8 flat[4] = {9, 9, 9, 9};
    GpuTexture flat_2d = gpu_make_texture_from_pixels(1, 1, flat, gpu_texture_format_native(GPU_TEXTURE_FORMAT_RGBA8));
    for (int spin = 0; spin < 5 && !(gpu_texture_is_ready(cube) && gpu_texture_is_ready(r->neutral_cube[4])); spin++) {
      gpu_begin_frame();
      gpu_end_frame();
    }
    CK(gpu_texture_is_ready(cube) == 1);
    auto draw = [&]() {
      m = renderer_material_data(r, a);
      gpu_begin_frame();
      gpu_staged_buffer_flush(&r->material_buffer);
      GpuPassDesc pass = {};
      pass.render_target = target;
      gpu_begin_pass(&pass);
      gpu_apply_pipeline(pipeline);
      RendererSrvBuffers srv = {};
      renderer_resolve_srv_buffers(r, m->pipeline_index, m, &srv);
      GpuBindings b = {};
      b.storage_buffer_count = srv.count;
      for (u32 i = 0; i < srv.count; i++) b.storage_buffers[i] = srv.buffers[i];
      gpu_apply_bindings(&b);
      u32 block = m->buffer_view.offset;
      gpu_set_root_constants(&block, 4);
      gpu_draw(3, 1);
      gpu_end_pass();
      gpu_end_frame();
      gpu_wait_idle();
      std::vector<u8> px = gpu_test_read_texture(gpu_get_render_target_color(target, 0), 0, 0, 96);
      std::vector<f32> out(24);
      memcpy(out.data(), px.data(), 96);
      return out;
    };
    auto word = [&]() {
      return ((const u32*)gpu_staged_buffer_ptr(&r->material_buffer))[renderer_material_data(r, a)->buffer_view.offset + 4];
    };
    auto reads_neutral = [&](const std::vector<f32>& px) {
      bool ok = true;
      for (u32 f = 0; f < 6; f++) ok &= px[4 * f] == 1.0f && px[4 * f + 1] == 0.0f && px[4 * f + 2] == 1.0f && px[4 * f + 3] == 1.0f;
      return ok;
    };
    CK(word() == gpu_get_texture_cube_srv_index(r->neutral_cube[4]));
    CK(reads_neutral(draw()));
    material_set_texture(r, a, "sky", cube);
    CK(word() == gpu_get_texture_cube_srv_index(cube));
    std::vector<f32> px = draw();
    for (u32 f = 0; f < 6; f++)
      for (u32 c = 0; c < 4; c++) CK(fabs(px[4 * f + c] * 255.0 - colours[f][c]) < 0.5);
    material_set_texture(r, a, "sky", flat_2d);  // wrong kind: the neutral cube
    CK(word() == gpu_get_texture_cube_srv_index(r->neutral_cube[4]));
    CK(reads_neutral(draw()));
    gpu_destroy_pipeline(pipeline);
    gpu_destroy_texture(cube);
    gpu_destroy_texture(flat_2d);
    gpu_destroy_render_target(target);
    arena_destroy(arena);
    delete pd;
  });
  EXPECT_EQ(fails, 0);
}

static std::string model_script() { return std::string(QX_MATERIAL_TEST_SOURCE_DIR) + "/material_model.py"; }

// Runs the python3 model with `input` on its standard input (through a file) and returns its output.
static std::string run_model(const std::string& mode, const std::string& input) {
  char in_path[] = "/tmp/qx_material_model_XXXXXX";
  int fd = mkstemp(in_path);
  if (fd < 0) return "";
  if (write(fd, input.data(), input.size()) != (ssize_t)input.size()) input.size();
  close(fd);
  std::string cmd = "/usr/bin/python3 " + model_script() + " " + mode + " < " + in_path;
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  if (p) pclose(p);
  unlink(in_path);
  return out;
}

// sRGB to linear for all 256 8-bit codes, within 1e-6 of python3's formula; alpha passes unchanged.
TEST(RendererMaterial, SrgbCodesAgainstPython) {
  int fails = renderer_child([] {
    RendererState* r = child_renderer();
    PropMaterial pm;
    u64 a = pm.make(r, 26, kProps);
    std::string out = run_model("srgb", "");
    std::vector<double> want;
    for (size_t at = 0; at < out.size();) {
      size_t end = out.find('\n', at);
      want.push_back(atof(out.substr(at, end - at).c_str()));
      at = end == std::string::npos ? out.size() : end + 1;
    }
    CK(want.size() == 256);
    u32 bad = 0;
    for (u32 i = 0; i < 256 && want.size() == 256; i++) {
      f32 c = i / 255.0f;
      material_set_color(r, a, "c4", ColorF32{c, c, c, c});
      for (u32 k = 0; k < 3; k++) bad += fabs(wordf(r, a, 13 + k) - want[i]) > 1e-6;
      bad += wordf(r, a, 16) != c;
    }
    CK(bad == 0);
  });
  EXPECT_EQ(fails, 0);
}

// Texture words and the binding hash of random materials equal the python3 model of the encodings.
TEST(RendererMaterial, TextureWordsAgainstPython) {
  int fails = renderer_child([] {
    RendererState* r = child_renderer();
    u8 px[16] = {};
    GpuTextureDesc td = {px, 16, 1, 2, 2, 0, 0};
    GpuTexture two_d[2] = {gpu_make_texture(&td), gpu_make_texture(&td)};
    u8 faces[24] = {};
    GpuTexture cube = gpu_make_cubemap_rgba8(faces, 1, false);
    u64 rng = 77;
    auto next = [&rng](u32 n) {
      rng = rng * 6364136223846793005ull + 1442695040888963407ull;
      return (u32)((rng >> 33) % n);
    };
    std::string input;
    std::vector<std::vector<u32>> words;
    std::vector<u64> ids;
    std::vector<PropMaterial> mats(60);
    for (u32 i = 0; i < 60; i++) {
      std::vector<PropSpecT> props;
      u16 at = 0;
      u32 n = 1 + next(5);
      for (u32 k = 0; k < n; k++) {
        u8 kind = (u8)next(4);
        u16 count = (u16)(kind == 1 ? 0 : next(3));
        props.push_back({"t" + std::to_string(k), MAT_PROP_TEXTURE, at, (u8)next(8), count, kind});
        at += count ? count : 1;
      }
      u64 h = mats[i].make(r, at, props, "words");
      material_set_sampler(r, h, next(4));
      for (u32 k = 0; k < n; k++) {
        if (next(2) || props[k].array_count > 1) continue;  // the setter writes element 0 only
        GpuTexture t = props[k].texture_kind == 1 ? cube : props[k].texture_kind == 0 ? two_d[next(2)] : 0;
        if (t) material_set_texture(r, h, props[k].name.c_str(), t);
      }
      const RendererMaterial* m = renderer_material_data(r, h);
      input += std::to_string(m->mat.sampler);
      std::vector<u32> w;
      for (u32 k = 0; k < m->mat.property_count; k++) {
        const MaterialProperty& p = m->mat.properties[k];
        GpuTexture t = p.value.tex.texture;
        u32 slot = p.texture_kind == 2 ? gpu_get_texture_array_srv_index(t)
                   : p.texture_kind == 3 ? gpu_get_texture_3d_srv_index(t)
                                         : gpu_get_descriptor_index(t);
        input += " " + std::to_string(p.name_hash) + ":" + std::to_string(p.texture_kind) + ":" + std::to_string(p.default_texture) + ":" +
                 std::to_string((u32)t) + ":" + std::to_string(t > 0xFFFFFFFFull ? 1 : 0) + ":" + std::to_string(slot) + ":" +
                 std::to_string(p.array_count);
        for (u32 e = 0; e < (p.array_count ? p.array_count : 1); e++) w.push_back(word(r, h, p.offset + e));
      }
      input += "\n";
      words.push_back(w);
      ids.push_back(m->binding_id);
    }
    std::string out = run_model("words", input);
    size_t at = 0;
    u32 bad = 0;
    for (u32 i = 0; i < 60; i++) {
      size_t end = out.find('\n', at);
      std::string line = out.substr(at, end - at);
      at = end == std::string::npos ? out.size() : end + 1;
      std::vector<unsigned long long> v;
      for (size_t p = 0; p < line.size();) {
        size_t q = line.find(' ', p);
        v.push_back(strtoull(line.substr(p, q - p).c_str(), nullptr, 10));
        p = q == std::string::npos ? line.size() : q + 1;
      }
      bool ok = v.size() == words[i].size() + 1 && v[0] == ids[i];
      for (size_t k = 0; ok && k < words[i].size(); k++) ok = v[k + 1] == words[i][k];
      bad += !ok;
    }
    CK(bad == 0);
  });
  EXPECT_EQ(fails, 0);
}

// Reflection into a pipeline description and a material: the edge cases of the reader.
TEST(ShaderReflection, EdgeCases) {
  VariantSpec spec;
  spec.fs = {3, 2, 35, 7, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  for (u32 b : {3u, 1u, 2u}) spec.buffers.push_back(GpuStructuredBufferDesc{GPU_STAGE_FRAGMENT, b, 1, 4 * b, 0});
  spec.buffer_names = {"three", "", "two"};
  spec.uniforms.push_back(GpuUniformBlockDesc{GPU_STAGE_VERTEX_FRAGMENT, 880, 0, 0, renderer_fnv1a32("_SceneParams")});
  spec.attrs.push_back(GpuVertexAttr{GPU_VERTEX_FORMAT_FLOAT3, 0, 0});
  spec.push_constants_size = 8;
  spec.push_constants_stage = GPU_STAGE_VERTEX;
  std::vector<u8> blob = mt_variant_blob(spec);
  GpuPipelineDesc* d = new GpuPipelineDesc();
  memset(d, 0x5A, sizeof(*d));
  MaterialRasterState raster = {GPU_CULL_FRONT, 1, 0};
  EXPECT_TRUE(shader_blob_read_reflection((const ShaderVariantBlobAsset*)blob.data(), "edge", &raster, d));
  EXPECT_STREQ(d->name, "edge");
  EXPECT_EQ(d->vs_code, nullptr);
  EXPECT_EQ(d->vs_code_len, 0u);
  EXPECT_EQ(d->fs_code_len, 20u);
  EXPECT_EQ(d->cull_mode, (u32)GPU_CULL_FRONT);
  EXPECT_EQ(d->depth_test, 1u);
  EXPECT_EQ(d->depth_write, 0u);
  EXPECT_EQ(d->blend.enabled, 0u);  // zeroed
  ASSERT_EQ(d->srv_buffer_count, 3u);
  for (u32 i = 0; i < 3; i++) EXPECT_EQ(d->srv_buffers[i].binding, i + 1);
  EXPECT_EQ(d->srv_names[0], nullptr);  // binding 1's name was empty
  EXPECT_STREQ(d->srv_names[1], "two");
  EXPECT_STREQ(d->srv_names[2], "three");
  EXPECT_EQ(d->uniform_block_count, 1u);
  EXPECT_EQ(d->uniform_blocks[0].size, 880u);
  EXPECT_EQ(d->vertex_layout.attr_count, 1u);
  EXPECT_EQ(d->push_constants_size, 8u);
  EXPECT_EQ(d->push_constants_stage, (u32)GPU_STAGE_VERTEX);
  // A material from a description: sampler 7 reads as LINEAR_REPEAT; only 16 buffers get slots.
  MaterialDesc* md = new MaterialDesc();
  memset(md, 0, sizeof(*md));
  md->sampler = 7;
  md->pipeline.srv_buffer_count = 20;
  for (u32 i = 0; i < 16; i++) md->srv_semantics[i] = i % 21;
  md->property_count = 2;
  md->properties[0] = MaterialPropertyDesc{"", MAT_PROP_FLOAT, MAT_SEMANTIC_TIME, 3, 4, 1, 2, 0, 0};
  md->properties[1] = MaterialPropertyDesc{"albedo", MAT_PROP_TEXTURE, 0, 0, 5, 0, 9, 2, 2};
  Material* m = new Material();
  material_from_desc(m, md, 0x500000001ull);
  EXPECT_EQ(m->sampler, (u32)MATERIAL_SAMPLER_LINEAR_REPEAT);
  EXPECT_EQ(m->srv_slot_count, 16u);
  EXPECT_EQ(m->srv_slots[15], 15u);
  EXPECT_EQ(m->pipeline, 0x500000001ull);
  EXPECT_EQ(m->properties[0].name_hash, 0x811C9DC5u);
  EXPECT_EQ(m->properties[0].semantic, (u32)MAT_SEMANTIC_TIME);
  EXPECT_EQ(m->properties[0].offset, 4);
  EXPECT_EQ(m->properties[1].name_hash, renderer_fnv1a32("albedo"));
  EXPECT_EQ(m->properties[1].array_count, 2u);
  EXPECT_EQ(m->properties[1].texture_kind, 2);
  // The shader blob's properties: in order, with their word offsets.
  MaterialDesc* sd = new MaterialDesc();
  memset(sd, 0, sizeof(*sd));
  material_desc_from_shader_blob(sd, builtin_standard_material_shader());
  EXPECT_EQ(sd->material_data_size, 17u);
  ASSERT_EQ(sd->property_count, 11u);
  EXPECT_STREQ(sd->properties[5].name, "albedo");
  EXPECT_EQ(sd->properties[5].offset, 11);
  EXPECT_EQ(sd->properties[10].offset, 16);
  delete d;
  delete md;
  delete m;
  delete sd;
}

// Faulty cooked blobs written by python3: a property past the data size and a 65th property are
// dropped with one ERROR per shader; 40 uniform blocks are cut at 32 with an ERROR.
TEST(ShaderReflection, FaultyBlobsFromPython) {
  char dir[] = "/tmp/qx_material_blobs_XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::string cmd = "/usr/bin/python3 " + std::string(QX_MATERIAL_TEST_SOURCE_DIR) + "/material_blobs.py " + dir;
  ASSERT_EQ(system(cmd.c_str()), 0);
  std::vector<u8> past = mt_read_file(std::string(dir) + "/past_size.qxa");
  std::vector<u8> many = mt_read_file(std::string(dir) + "/many_props.qxa");
  std::vector<u8> blocks = mt_read_file(std::string(dir) + "/many_blocks.qxa");
  system((std::string("rm -rf ") + dir).c_str());
  ASSERT_FALSE(past.empty() || many.empty() || blocks.empty());
  RenderLogCapture log;
  log.install();
  MaterialDesc* d = new MaterialDesc();
  memset(d, 0, sizeof(*d));
  d->pipeline.name = "faulty";
  material_desc_from_shader_blob(d, (const MaterialShaderBlobAsset*)past.data());
  EXPECT_EQ(d->property_count, 2u);
  EXPECT_STREQ(d->properties[0].name, "base");
  EXPECT_STREQ(d->properties[1].name, "last");
  EXPECT_EQ(log.count("material shader 'faulty': property 'tint' at u32 offset 6 (4 u32s) is past its data size 8; dropped"), 1u);
  memset(d, 0, sizeof(*d));
  d->pipeline.name = "crowded";
  material_desc_from_shader_blob(d, (const MaterialShaderBlobAsset*)many.data());
  EXPECT_EQ(d->property_count, 64u);
  EXPECT_STREQ(d->properties[63].name, "p63");
  EXPECT_EQ(log.count("material shader 'crowded': property 'p64' is past the 64 a material holds; dropped"), 1u);
  GpuPipelineDesc* p = new GpuPipelineDesc();
  MaterialRasterState raster = {GPU_CULL_BACK, 1, 1};
  EXPECT_FALSE(shader_blob_read_reflection((const ShaderVariantBlobAsset*)blocks.data(), "blocks", &raster, p));
  EXPECT_EQ(p->uniform_block_count, 32u);
  EXPECT_EQ(p->uniform_blocks[31].binding, 31u);
  EXPECT_EQ(log.count("shader 'blocks': 40 uniform blocks reflected, at most 32; the rest are dropped"), 1u);
  ASSERT_EQ(p->srv_buffer_count, 3u);
  EXPECT_STREQ(p->srv_names[0], "buf1");
  EXPECT_STREQ(p->srv_names[2], "buf3");
  log.remove();
  // The loader's check of a variant from outside: whole, cut short, an array or a name pointing out.
  EXPECT_TRUE(shader_variant_blob_validate(blocks.data(), blocks.size()));
  EXPECT_FALSE(shader_variant_blob_validate(blocks.data(), blocks.size() - 1));
  std::vector<u8> bad = blocks;
  ((ShaderVariantBlobAsset*)bad.data())->uniform_blocks.offset += 4096;
  EXPECT_FALSE(shader_variant_blob_validate(bad.data(), bad.size()));
  bad = blocks;
  ((ShaderVariantBlobAsset*)bad.data())->srv_buffers.typehash ^= 1;
  EXPECT_FALSE(shader_variant_blob_validate(bad.data(), bad.size()));
  bad = blocks;
  bad[bad.size() - 1] = 'x';  // the last name loses its NUL
  EXPECT_FALSE(shader_variant_blob_validate(bad.data(), bad.size()));
  // Creation refuses the variant: the pipeline cache binds 12 uniform blocks.
  int fails = renderer_child([blocks] {
    RendererState* r = child_renderer();
    RenderLogCapture cap;
    cap.install();
    CK(renderer_create_material_from_shader(r, "blocks", (const ShaderVariantBlobAsset*)blocks.data(), nullptr, opaque_raster()) == 0);
    cap.remove();
    CK(cap.count("material 'blocks': its shader has 32 uniform blocks and the renderer binds at most 12; not created") == 1);
    CK(r->materials.handles.count == 0);
    // A data block no material buffer could share: refused.
    std::vector<u8> huge = mt_material_shader(r->material_buffer.ceiling / 8 + 1, {{"x", MAT_PROP_FLOAT, 0, 0, 0, 0}});
    MaterialTestBlobs programs;
    cap.install();
    CK(renderer_create_material_from_shader(r, "huge", programs.variant(), (const MaterialShaderBlobAsset*)huge.data(), opaque_raster()) == 0);
    cap.remove();
    CK(cap.count("material 'huge': its data block of " + std::to_string(r->material_buffer.ceiling / 8 + 1) + " words is over an eighth") == 1);
  });
  EXPECT_EQ(fails, 0);
  delete d;
  delete p;
}

// A description of the test programs under a name.
static MaterialDesc* test_desc(RendererState* r, MaterialTestBlobs* blobs, const char* name) {
  MaterialDesc* d = new MaterialDesc();
  memset(d, 0, sizeof(*d));
  MaterialRasterState raster = opaque_raster();
  shader_blob_read_reflection(blobs->variant(), name, &raster, &d->pipeline);
  d->pipeline.depth_compare = GPU_COMPARE_EQUAL;
  renderer_resolve_shader_bindings(r, d, &d->pipeline);
  return d;
}

// Render-mode variants, the LOD-fade twin and the motion pipeline, made as real pipelines.
TEST(RendererMaterialVariants, ModesFadeAndMotion) {
  int fails = renderer_child([] {
    RendererState* r = child_renderer();
    r->hdr_render_modes = 0x3;  // a registered pass draws GBUFFER beside the FORWARD main pass
    MaterialTestBlobs blobs;
    RenderLogCapture log;
    log.install();
    MaterialDesc* d = test_desc(r, &blobs, "variants");
    d->mode_variants[1] = blobs.variant();
    d->lod_fade_variant = blobs.variant();  // no mode_fade_variants[1]
    u64 a = renderer_create_material(r, d);
    CK(log.count("material 'variants': no render mode 1 variant for its LOD fade, which a registered pipeline's pass draws with; that "
                 "pass does not draw it") == 1);
    const RendererMaterial* m = renderer_material_data(r, a);
    u32 main = m->pipeline_index, fade = m->lod_fade_pipeline_index;
    CK(main != 0xFFFFFFFFu && fade != 0xFFFFFFFFu && main != fade);
    u32 gbuffer = renderer_material_mode_variant(r, main, 1);
    CK(gbuffer != 0xFFFFFFFFu && gbuffer != main);
    CK(r->pipeline_entries[gbuffer].mode_entries[0] == -1 && r->pipeline_entries[gbuffer].mode_entries[1] == (i32)gbuffer &&
       r->pipeline_entries[gbuffer].mode_entries[2] == -1);
    CK(renderer_material_mode_variant(r, main, 0) == main);
    CK(renderer_material_mode_variant(r, main, 2) == 0xFFFFFFFFu);
    CK(renderer_material_mode_variant(r, main, 2) == 0xFFFFFFFFu);
    CK(log.count("renderer: 'variants' has no render mode 2 variant (made before a pipeline declaring that mode registered, or never "
                 "cooked); the passes drawing with that mode do not draw it") == 1);
    // The twin: EQUAL becomes GREATER_EQUAL with depth writes.
    const GpuPipelineDesc* fd = r->pipeline_entries[fade].desc;
    CK(fd->depth_compare == GPU_COMPARE_GREATER_EQUAL && fd->depth_write == 1);
    CK(r->pipeline_entries[main].desc->depth_compare == GPU_COMPARE_EQUAL);
    // A transparent material gets no twin.
    MaterialDesc* t = test_desc(r, &blobs, "variants_transparent");
    t->lod_fade_variant = blobs.variant();
    t->is_transparent = 1;
    u64 b = renderer_create_material(r, t);
    CK(renderer_material_data(r, b)->lod_fade_pipeline_index == 0xFFFFFFFFu);
    CK(r->pipeline_entries[renderer_material_data(r, b)->pipeline_index].transparent == 1);
    // The motion pipeline's fixed state.
    MaterialDesc* md = test_desc(r, &blobs, "variants_motion");
    u32 motion = renderer_material_build_motion_pipeline(r, blobs.variant(), "variants_motion", 0x77, MaterialRasterState{GPU_CULL_BACK, 1, 1},
                                                         GPU_COMPARE_GREATER_EQUAL, md);
    const RendererPipelineEntry& me = r->pipeline_entries[motion];
    CK(me.desc->color_attachment_count == 1 && me.desc->color_formats[0] == GPU_TEXTURE_FORMAT_RGBA16F);
    CK(me.desc->depth_format == GPU_DEPTH_FORMAT_D32_FLOAT && me.desc->sample_count == 1);
    CK(me.depth_compare == GPU_COMPARE_GREATER_EQUAL && me.cull_mode == GPU_CULL_BACK && me.depth_write == 1);
    CK(renderer_material_build_motion_pipeline(r, blobs.variant(), "variants_motion", 0x77, MaterialRasterState{GPU_CULL_BACK, 1, 1},
                                               GPU_COMPARE_GREATER_EQUAL, md) == motion);  // the same variant twice: one entry
    // Alpha to coverage without a cutout: reported and cleared in the caller's description.
    MaterialDesc* c = test_desc(r, &blobs, "variants_a2c");
    c->alpha_to_coverage = 1;
    renderer_create_material(r, c);
    CK(c->alpha_to_coverage == 0 &&
       log.count("renderer_create_material: 'variants_a2c' asks for alpha_to_coverage without a cutout (alpha_cutoff); ignored") == 1);
    log.remove();
    for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
    CK(gpu_pipeline_status(r->pipeline_entries[main].pipeline) == 1 && gpu_pipeline_status(r->pipeline_entries[fade].pipeline) == 1);
    CK(gpu_pipeline_status(me.pipeline) == 1);
    delete d;
    delete t;
    delete md;
    delete c;
  });
  EXPECT_EQ(fails, 0);
}

// A quality change while pipelines compile: materials whose level pipelines are ready switch at
// once, one still compiling keeps its pipelines, one whose pipeline failed (QX_GPU_FAULT) never
// switches, and the level is recorded in the first pass with nothing compiling.
TEST(RendererMaterialVariants, QualitySwitch) {
  int fails = renderer_child([] {
    RendererState* r = child_renderer();
    MaterialTestBlobs blobs;
    MaterialDesc* d[3];
    u64 h[3];
    const char* names[3] = {"quality_ready", "quality_compiling", "quality_failing"};
    for (u32 i = 0; i < 3; i++) {
      d[i] = test_desc(r, &blobs, names[i]);
      h[i] = renderer_create_material(r, d[i]);
    }
    for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
    r->quality_level = RENDERER_QUALITY_HIGH;
    renderer_apply_material_quality(r);
    CK(r->materials.resolved_quality == RENDERER_QUALITY_HIGH);
    // LOW pipelines: material 0 takes material 1's ready main pipeline; material 2's fails to
    // compile; material 1's own is built last and is still compiling.
    RendererMaterial* m0 = renderer_material_data_for_write(r, h[0]);
    m0->quality_pipeline[RENDERER_QUALITY_LOW] = renderer_material_data(r, h[1])->pipeline_index;
    setenv("QX_GPU_FAULT", "vkCreateGraphicsPipelines:1", 1);
    gpu_vk_fault_reset();
    d[2]->variant_hash = 0x1111;
    u32 failing = 0, unused = 0;
    renderer_material_build_pipeline(r, d[2], &failing, &unused);
    for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
    unsetenv("QX_GPU_FAULT");
    gpu_vk_fault_reset();
    CK(gpu_pipeline_status(r->pipeline_entries[failing].pipeline) == 2);
    renderer_material_data_for_write(r, h[2])->quality_pipeline[RENDERER_QUALITY_LOW] = failing;
    d[1]->variant_hash = 0x2222;
    u32 compiling = 0;
    renderer_material_build_pipeline(r, d[1], &compiling, &unused);
    renderer_material_data_for_write(r, h[1])->quality_pipeline[RENDERER_QUALITY_LOW] = compiling;
    u32 old1 = renderer_material_data(r, h[1])->pipeline_index, old2 = renderer_material_data(r, h[2])->pipeline_index;
    r->quality_level = RENDERER_QUALITY_LOW;
    u32 status_before = gpu_pipeline_status(r->pipeline_entries[compiling].pipeline);
    renderer_apply_material_quality(r);
    CK(renderer_material_data(r, h[0])->pipeline_index == renderer_material_data(r, h[0])->quality_pipeline[0]);
    CK(renderer_material_data(r, h[2])->pipeline_index == old2);
    if (status_before == 0) {
      CK(renderer_material_data(r, h[1])->pipeline_index == old1);
      CK(r->materials.resolved_quality == RENDERER_QUALITY_HIGH);
    } else {
      fprintf(stderr, "note: the LOW pipeline compiled before the pass; the compiling case was not seen\n");
    }
    for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
    renderer_apply_material_quality(r);
    CK(renderer_material_data(r, h[1])->pipeline_index == compiling);
    CK(renderer_material_data(r, h[1])->mat.pipeline == r->pipeline_entries[compiling].pipeline);
    CK(renderer_material_data(r, h[2])->pipeline_index == old2);
    CK(r->materials.resolved_quality == RENDERER_QUALITY_LOW);
    MaterialPipelineState ps = renderer_material_pipeline_state(r, h[1]);
    CK(ps.found == 1 && ps.status == 1 && ps.depth_test == 1);
    CK(renderer_material_pipeline_state(r, 0).found == 0);
    for (u32 i = 0; i < 3; i++) delete d[i];
  });
  EXPECT_EQ(fails, 0);
}

// Storage buffers of a draw: an EXTERNAL block nobody supplied is reported once per pipeline entry
// and bound to the neutral storage buffer; a material's own buffer (material_set_buffer) then wins
// and changes its binding identities (the external one odd: FNV-1a over the buffers alone).
TEST(RendererMaterial, ExternalBuffers) {
  int fails = renderer_child([] {
    RendererState* r = child_renderer();
    VariantSpec spec;
    spec.vs = mt_read_file(std::string(QX_MATERIAL_TEST_SHADER_DIR) + "/material_test.vert.spv");
    spec.fs = mt_read_file(std::string(QX_MATERIAL_TEST_SHADER_DIR) + "/material_test.frag.spv");
    spec.buffers.push_back(GpuStructuredBufferDesc{GPU_STAGE_FRAGMENT, 0, 1, 4, 0});
    spec.buffer_names.push_back("_TableMarks");
    spec.push_constants_size = 4;
    spec.push_constants_stage = GPU_STAGE_FRAGMENT;
    std::vector<u8> blob = mt_variant_blob(spec);
    u64 a = renderer_create_material_from_shader(r, "external", (const ShaderVariantBlobAsset*)blob.data(), nullptr, opaque_raster());
    const RendererMaterial* m = renderer_material_data(r, a);
    CK(r->pipeline_entries[m->pipeline_index].buffer_semantics[0] == MAT_SRV_EXTERNAL);
    RenderLogCapture log;
    log.install();
    RendererSrvBuffers out = {};
    renderer_resolve_srv_buffers(r, m->pipeline_index, m, &out);
    renderer_resolve_srv_buffers(r, m->pipeline_index, m, &out);
    log.remove();
    CK(out.count == 1 && out.buffers[0] == r->neutral_storage && out.written == 1);
    CK(log.count("renderer: shader 'external' reads SSBO block '_TableMarks' and nothing supplied it -- call material_set_buffer(r, mat, "
                 "\"_TableMarks\", buf) or publish it from a feature") == 1);
    CK(m->ext_binding_id == 0);
    GpuBufferDesc bd = {};
    bd.type = GPU_BUFFER_STORAGE;
    bd.size = 64;
    bd.stride = 4;
    bd.label = "table marks";
    GpuBuffer buf = gpu_make_buffer(&bd);
    u64 before = m->binding_id;
    material_set_buffer(r, a, "_TableMarks", buf);
    m = renderer_material_data(r, a);
    u64 h = 0xCBF29CE484222325ull;
    h = (h ^ renderer_fnv1a32("_TableMarks")) * 0x100000001B3ull;
    h = (h ^ (u32)buf) * 0x100000001B3ull;
    CK(m->ext_buf_count == 1 && m->ext_binding_id == (h | 1) && m->binding_id != before);
    CK(m->binding_id == renderer_material_binding_hash(m));
    renderer_resolve_srv_buffers(r, m->pipeline_index, m, &out);
    CK(out.buffers[0] == buf);
    material_set_buffer(r, a, "_TableMarks", buf);  // the same buffer: nothing pending beyond the first change
    CK(r->materials.dirty_count == 1);
    gpu_destroy_buffer(buf);
  });
  EXPECT_EQ(fails, 0);
}

// The blendshape blocks ("_BSData", "_BSWeights") bind the fallback buffer until the blendshape
// store has made its buffers, then the store's data and weight buffers.
TEST(RendererMaterial, BlendshapeBuffersBindTheStore) {
  int fails = renderer_child([] {
    RendererState* r = child_renderer();
    ThreadContext ctx;
    tctx_create(&ctx, 0, 1, nullptr, nullptr, 64ull << 20, 64 << 10);
    tctx_set_current(&ctx);
    VariantSpec spec;
    spec.vs = mt_read_file(std::string(QX_MATERIAL_TEST_SHADER_DIR) + "/material_test.vert.spv");
    spec.fs = mt_read_file(std::string(QX_MATERIAL_TEST_SHADER_DIR) + "/material_test.frag.spv");
    spec.buffers.push_back(GpuStructuredBufferDesc{GPU_STAGE_VERTEX_FRAGMENT, 0, 1, 4, 0});
    spec.buffers.push_back(GpuStructuredBufferDesc{GPU_STAGE_VERTEX_FRAGMENT, 1, 1, 4, 0});
    spec.buffer_names.push_back("_BSData");
    spec.buffer_names.push_back("_BSWeights");
    std::vector<u8> blob = mt_variant_blob(spec);
    u64 a = renderer_create_material_from_shader(r, "morph", (const ShaderVariantBlobAsset*)blob.data(), nullptr, opaque_raster());
    const RendererMaterial* m = renderer_material_data(r, a);
    CK(m && r->pipeline_entries[m->pipeline_index].buffer_semantics[0] == MAT_SRV_BS_DATA &&
       r->pipeline_entries[m->pipeline_index].buffer_semantics[1] == MAT_SRV_BS_WEIGHTS);
    if (!m) return;
    RendererSrvBuffers out = {};
    renderer_resolve_srv_buffers(r, m->pipeline_index, m, &out);
    CK(out.count == 2 && out.buffers[0] == r->neutral_storage && out.buffers[1] == r->neutral_storage);
    const u32 vc = 3, per = 1, sub = 0, cnt = 1;
    std::vector<i16> d = {1}, q = {0, 0, 0};
    f32 box[6] = {0, 0, 0, 1, 1, 1};
    std::vector<u8> mesh = mesh_test_morph_mesh(1, &vc, 1, &per, &sub, &cnt, &d, &q, box);
    RendererBlendshapeSystem* bs = (RendererBlendshapeSystem*)r->blendshape_system;
    u32 off = 0;
    CK(blendshapes_vtx(bs, (const MeshBlobAsset*)mesh.data(), &off) != 0);
    renderer_resolve_srv_buffers(r, m->pipeline_index, m, &out);
    CK(out.buffers[0] == bs->data_buffer.device_buffer && out.buffers[1] == bs->weights.gpu_buffer);
    CK(out.buffers[0] != r->neutral_storage && out.buffers[1] != r->neutral_storage);
    tctx_set_current(nullptr);
  });
  EXPECT_EQ(fails, 0);
}

// Feature outputs: a material's texture property of an output's name and kind takes the output's
// published texture at creation and whenever it is published again (shared records too), and the
// neutral texture of its own default code once the feature is removed.
TEST(RendererMaterial, FeatureOutputTextures) {
  int fails = renderer_child([] {
    RendererState* r = child_renderer();
    u8 px[16] = {};
    GpuTextureDesc td = {px, 16, 1, 2, 2, 0, 0};
    GpuTexture first = gpu_make_texture(&td), second = gpu_make_texture(&td);
    RendererFeatureDesc fd = {};
    fd.name = "test_outputs";
    fd.outputs[0] = RendererFeatureOutput{"qx_test_shadow", 0, 2};
    u32 feature = renderer_add_feature(r, &fd);
    renderer_feature_publish(r, feature, "qx_test_shadow", first);
    PropMaterial pm;
    std::vector<PropSpecT> props = {{"qx_test_shadow", MAT_PROP_TEXTURE, 0, 3, 0, 0}, {"other", MAT_PROP_TEXTURE, 1, 0, 0, 0}};
    u64 a = pm.make(r, 2, props, "outputs");
    u64 b = renderer_clone_material(r, a);
    CK(word(r, a, 0) == gpu_get_descriptor_index(first) && word(r, a, 1) == gpu_get_descriptor_index(r->neutral_2d[0]));
    u64 id = renderer_material_data(r, a)->binding_id;
    renderer_feature_publish(r, feature, "qx_test_shadow", second);
    CK(word(r, a, 0) == gpu_get_descriptor_index(second) && word(r, b, 0) == word(r, a, 0));
    CK(renderer_material_data(r, a)->binding_id != id && renderer_material_data(r, a)->binding_id == renderer_material_binding_hash(renderer_material_data(r, a)));
    renderer_remove_feature(r, feature);
    CK(word(r, a, 0) == gpu_get_descriptor_index(r->neutral_2d[2]));  // default code 3: black
    gpu_destroy_texture(first);
    gpu_destroy_texture(second);
  });
  EXPECT_EQ(fails, 0);
}

}  // namespace
