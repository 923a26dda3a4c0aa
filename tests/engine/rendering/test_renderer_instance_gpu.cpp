// The draw-data records of live instances (owned and borrowed palettes, LOD indices, the projection
// override, blendshape words, several UV ranges): read by a python3 struct reader of the record's
// table against the values the renderer was given, and read on lavapipe by a compute program
// through the shared draw-data include after the buffer's flush, equal to the CPU words.
#include <math.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_renderer_instance_fixture.h"

namespace {

// Each record takes 20 output words, of which 18 are written, and floats go out as raw bits so the
// CPU side can compare exactly. The early return matters because a group always runs 64
// invocations, usually more than there are slots. Word b + 16 puts layout, LOD and override back
// at the bit positions they have in word 14 of the record.
const char* kReadProgram = R"(#version 450
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"
#include "renderer/qx_draw_data.glsl"
layout(local_size_x = 64) in;
QX_BUFFER_RO(1) readonly buffer Slots { uint slots[]; } src;
QX_BUFFER_RW(0) buffer Out { uint words[]; } dst;
void main() {
  uint i = gl_GlobalInvocationID.x;
  if (i >= src.slots.length()) return;
  QxDrawData d = qx_draw_data_read(src.slots[i]);
  uint b = 20u * i;
  dst.words[b + 0u] = d.vertex_base;
  dst.words[b + 1u] = d.vertex_stride;
  dst.words[b + 2u] = d.material_offset;
  dst.words[b + 3u] = d.palette_offset;
  for (uint k = 0u; k < 3u; k++) {
    dst.words[b + 4u + k] = floatBitsToUint(d.box_min[k]);
    dst.words[b + 7u + k] = floatBitsToUint(d.box_extent[k]);
  }
  dst.words[b + 10u] = floatBitsToUint(d.uv_min.x);
  dst.words[b + 11u] = floatBitsToUint(d.uv_min.y);
  dst.words[b + 12u] = floatBitsToUint(d.uv_extent.x);
  dst.words[b + 13u] = floatBitsToUint(d.uv_extent.y);
  dst.words[b + 14u] = d.blendshape_data;
  dst.words[b + 15u] = d.blendshape_weights;
  dst.words[b + 16u] = d.layout_bits | (d.lod << 8u) | (d.projection_override << 23u);
  dst.words[b + 17u] = d.transform_offset;
}
)";

// Widens a half to the f32 of the same value: the exponent is rebiased by 127 - 15 = 112 and the
// mantissa moves up 13 bits. For 0x3555, e is 13 and m is 0x155, giving 0x3EAAA000, about 0.33325.
f32 half_to_float(u32 h) {
  u32 sign = (h & 0x8000u) << 16, e = (h >> 10) & 31, m = h & 1023;
  u32 bits;
  if (e == 0) bits = sign;  // the cut never makes subnormals
  else if (e == 31) bits = sign | 0x7F800000u | (m << 13);
  else bits = sign | ((e + 112) << 23) | (m << 13);
  f32 f;
  memcpy(&f, &bits, 4);
  return f;
}

TEST(RendererInstanceGpu, DrawDataReadersOnLavapipe) {
  int fails = renderer_child([] {
    InstanceFixture fx;
    RendererState* r = fx.r;
    // Submeshes with UV ranges that test the cut: tiny, negative, large and ordinary values.
    std::vector<u64> subs = {fx.quad, fx.tri};
    // Each row is uv_min followed by uv_extent. As halves, 1e-7, 6.1e-5 and 3e-5 lie below the
    // smallest normal half and become 0, while 70000 is past the range and becomes infinity.
    const f32 uv_cases[][4] = {{-0.3333333f, 1e-7f, 70000.0f, 1.0f}, {1.0f / 3.0f, -2.5f, 6.1e-5f, 0.999f}, {123.456f, -65504.0f, 0.5f, 3e-5f}};
    for (const auto& c : uv_cases) {
      u64 h = fx.upload(5, 2.0f);
      RendererSubmesh* s = renderer_get_submesh(r, h);
      // The range has to be patched before the instance is made, because creation packs these
      // values into the draw data.
      memcpy(s->range.uv_min, c, 8);
      memcpy(s->range.uv_extent, c + 2, 8);
      // The descriptions below name no material, so each instance draws with the one stored on its
      // submesh.
      s->material = fx.material2;
      subs.push_back(h);
    }
    std::vector<u64> inst;
    std::vector<u32> lods;
    // The position in subs is also the position in inst, and later code relies on it: 1 owns a
    // palette, 2 borrows one, 3 gets the override, 0 gets the blendshape words.
    for (u32 i = 0; i < subs.size(); i++) {
      RendererSubmeshInstanceDesc d = fx.desc();
      d.submesh = subs[i];
      d.bone_count = i == 1 ? 5 : 0;
      // Declared outside the if so that it is still alive when the instantiate call reads the
      // description. Index 2 keeps bone_count at 0, since owning and borrowing together asserts.
      u32 borrowed = 17;
      if (i == 2) d.borrowed_palette = &borrowed;
      inst.push_back(renderer_instantiate_submesh(r, &d));
      lods.push_back(0);
    }
    renderer_submesh_instance_set_projection_override(r, inst[3], 1);
    // A model row at LOD index 9 (stored as 7) and one at 2.
    const u64 entries[4] = {fx.quad, 0, subs[4], 0};
    u64 model = create_model(r, entries, 2, 0);
    RendererModelInstanceDesc md = {};
    md.model = model;
    u64 mh = model_instantiate(r, &md);
    RendererModelInstance* mi = renderer_get_model_instance(r, mh);
    for (u32 lod : {9u, 2u}) {
      ModelInstanceLod row = {};
      model_instance_build_lod_row(&row.meshes, r, model, 0xFFFFFFFFu, &mi->transform, &mi->transform_range, lod, 1, 0, 0, 1, 0, 0,
                                   &row.table);
      // These instances go after the first five, so the fixed indices 0 to 4 keep their meaning.
      for (u32 k = 0; k < row.meshes.items[0].instances.count; k++) {
        inst.push_back(row.meshes.items[0].instances.items[k]);
        // Keeps the requested index, so the JSON says 9 where the three LOD bits of the record
        // hold 7.
        lods.push_back(lod);
      }
    }
    // Blendshape words written as a model row does.
    fx.draw_mut(inst[0])[12] = 4096, fx.draw_mut(inst[0])[13] = 12;
    // The python3 struct reader against the source values.
    char dir[] = "/tmp/qx_draw_records_XXXXXX";
    // mkdtemp rewrites the X characters in place, so dir must be a writable array and the paths
    // can only be built afterwards.
    CK(mkdtemp(dir) != nullptr);
    std::string bin = std::string(dir) + "/records.bin", js = std::string(dir) + "/expected.json";
    FILE* fb = fopen(bin.c_str(), "wb");
    FILE* fj = fopen(js.c_str(), "wb");
    fputs("[", fj);
    for (u32 i = 0; i < inst.size(); i++) {
      // Writes the 16 words of the CPU copy. Record i of the binary file pairs with element i of
      // the JSON array.
      fwrite(fx.draw(inst[i]), 64, 1, fb);
      const u64 sh = renderer_instance_slot_info(r, (u32)inst[i])->submesh;
      const RendererSubmesh* s = renderer_get_submesh(r, sh);
      const GeometryRange& g = s->range;
      // Taken from the slot info and not from word 3 of the record, so the reader compares two
      // separately stored values.
      const u32 pal = renderer_instance_slot_info(r, (u32)inst[i])->palette_offset;
      // Nine significant digits bring an f32 back exactly. The JSON gives the box's max corner,
      // whereas the record stores min and extent.
      fprintf(fj,
              "%s{\"vertex_base\": %u, \"stride\": %u, \"material\": %u, \"palette\": %u, \"box_min\": [%.9g, %.9g, %.9g], "
              "\"box_max\": [%.9g, %.9g, %.9g], \"uv_min\": [%.9g, %.9g], \"uv_extent\": [%.9g, %.9g], \"bs_data\": %u, "
              "\"bs_weights\": %u, \"layout\": %u, \"lod\": %u, \"override\": %u, \"transform\": %u}",
              i ? ", " : "", g.vertex_range.offset, g.vertex_stride,
              renderer_material_data(r, renderer_submesh_instance_get_material(r, inst[i]))->buffer_view.offset, pal, g.bounds.min.x,
              g.bounds.min.y, g.bounds.min.z, g.bounds.max.x, g.bounds.max.y, g.bounds.max.z, g.uv_min[0], g.uv_min[1],
              g.uv_extent[0], g.uv_extent[1], i == 0 ? 4096u : 0xFFFFFFFFu, i == 0 ? 12u : 0u, submesh_vertex_layout_bits(&g),
              lods[i], i == 3 ? 1u : 0u, (u32)*renderer_instance_transform_alloc(r, (u32)inst[i]));
    }
    fputs("]\n", fj);
    fclose(fb);
    fclose(fj);
    std::string cmd = std::string("/usr/bin/python3 ") + QX_SOURCE_DIR + "/tests/engine/rendering/test_renderer_instance_draw_data.py " +
                      bin + " " + js;
    CK(system(cmd.c_str()) == 0);
    // rmdir removes only an empty directory, so both files go first.
    remove(bin.c_str());
    remove(js.c_str());
    rmdir(dir);
    // The compute program reads every record after the flush.
    std::vector<u32> code = rt_compile_glsl(kReadProgram, "read.comp");
    CK(!code.empty());
    if (code.empty()) return;
    std::vector<u32> slots;
    // The low 32 bits of a handle are the slot, the same index fx.draw uses.
    for (u64 h : inst) slots.push_back((u32)h);
    const u32 n = (u32)slots.size();
    GpuBufferDesc sd = {};
    sd.type = GPU_BUFFER_STORAGE;
    sd.usage = GPU_USAGE_STATIC;
    sd.size = n * 4;
    sd.stride = 4;
    sd.data = slots.data();
    sd.label = "draw data slots";
    GpuBuffer sb = gpu_make_buffer(&sd);
    GpuBufferDesc od = {};
    od.type = GPU_BUFFER_STORAGE;
    od.usage = GPU_USAGE_GPU_WRITE;
    // 80 bytes are the 20 words per record that the program strides by; the two must change
    // together.
    od.size = n * 80;
    od.stride = 4;
    od.allow_readback = 1;
    od.label = "draw data read";
    GpuBuffer ob = gpu_make_buffer(&od);
    GpuComputePipelineDesc* cd = new GpuComputePipelineDesc();
    memset(cd, 0, sizeof(*cd));
    cd->name = "draw_data_read";
    cd->cs_code = code.data();
    cd->cs_code_len = (u32)code.size() * 4;
    cd->srv_buffer_count = 2;
    // Slot 0 is the draw data at 64 bytes a record, slot 1 the uint list the program declares with
    // QX_BUFFER_RO(1). The bindings set below fill them in this order.
    cd->srv_buffers[0] = {GPU_STAGE_COMPUTE, 0, 1, 64, 0};
    cd->srv_buffers[1] = {GPU_STAGE_COMPUTE, 1, 1, 4, 0};
    cd->uav_buffer_count = 1;
    cd->uav_buffers[0] = {GPU_STAGE_COMPUTE, 0, 0, 4, 0};
    cd->thread_group_x = 64, cd->thread_group_y = cd->thread_group_z = 1;
    GpuComputePipeline p = gpu_make_compute_pipeline(cd);
    delete cd;
    CK(p != 0);
    gpu_begin_frame();
    // Must come before the dispatch: the blendshape words were written straight into the CPU copy,
    // and the program reads the device buffer.
    gpu_staged_buffer_flush(&r->draw_data);
    gpu_apply_compute_pipeline(p);
    GpuComputeBindings* set = new GpuComputeBindings();
    memset(set, 0, sizeof(*set));
    set->srv_buffer_count = 2;
    set->srv_buffers[0] = r->draw_data.device_buffer;
    set->srv_buffers[1] = sb;
    set->uav_buffer_count = 1;
    set->uav_buffers[0] = ob;
    gpu_apply_compute_bindings(set);
    delete set;
    // Rounds up to whole groups: 7 records need 1 group, 65 need 2.
    gpu_dispatch((n + 63) / 64, 1, 1);
    // The read is queued inside the frame, after the dispatch, and its result is fetched only once
    // the device is idle.
    gpu_queue_buffer_read(ob);
    gpu_end_frame();
    gpu_wait_idle();
    std::vector<u32> got(n * 20);
    CK(gpu_get_buffer_read(ob, 0, got.data(), n * 80) == 1);
    u32 bad = 0;
    for (u32 i = 0; i < n; i++) {
      const u32* w = fx.draw(inst[i]);
      u32 want[18];
      // Words 0 to 9 sit at the same place in the record and in the output.
      memcpy(want, w, 40);
      // Words 10 and 11 each pack two halves, the first in the low 16 bits; widened they fill four
      // output words, which shifts the blendshape words from 12 and 13 to 14 and 15.
      const f32 uv[4] = {half_to_float(w[10] & 0xFFFF), half_to_float(w[10] >> 16), half_to_float(w[11] & 0xFFFF),
                         half_to_float(w[11] >> 16)};
      memcpy(want + 10, uv, 16);
      want[14] = w[12], want[15] = w[13];
      // Keeps the six layout bits, three LOD bits and the override bit, dropping the rest, such as
      // the top byte: 0xFF800205 becomes 0x00800205.
      want[16] = w[14] & (63u | (7u << 8) | (1u << 23));
      want[17] = w[15];
      // Stops at 18 because the program leaves the last two words of each stride unwritten. Every
      // mismatch is counted, but only the first ten are printed.
      for (u32 k = 0; k < 18; k++)
        if (got[20 * i + k] != want[k] && bad++ < 10) fprintf(stderr, "record %u word %u: gpu %08x, cpu %08x\n", i, k, got[20 * i + k], want[k]);
    }
    CK(bad == 0);
    gpu_destroy_compute_pipeline(p);
    gpu_destroy_buffer(sb);
    gpu_destroy_buffer(ob);
  });
  EXPECT_EQ(fails, 0);
}

}  // namespace
