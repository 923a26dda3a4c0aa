// Root signatures from declared bindings (order, root indices, visibility, static samplers,
// hashes) and the Vulkan pipeline layouts made from them under the device's limits.
#include <stdio.h>
#include <string.h>

#include <memory>
#include <utility>
#include <vector>

#include "gpu_test_util.h"
#include "lib/ktx/ktx.h"

namespace {

// Fields not passed here stay zero, since the descriptor starts from an empty initialiser.
GpuTextureBindingDesc tex(u32 stage, u32 reg, u32 space, u32 array, u32 mode) {
  GpuTextureBindingDesc t = {};
  t.stage = stage;
  t.texture_binding = reg;
  t.register_space = space;
  t.array_size = array;
  t.bind_mode = mode;
  return t;
}

// Builds the declaration set the render tests start from. Each call returns a fresh heap copy, so
// a test can edit its own without touching the next. Registers, spaces and stages differ between
// entries so that a root index stored in the wrong place shows up as a wrong number.
std::unique_ptr<GpuPipelineDesc> render_desc() {
  std::unique_ptr<GpuPipelineDesc> d(new GpuPipelineDesc());
  memset(d.get(), 0, sizeof(GpuPipelineDesc));
  d->uniform_block_count = 2;
  d->uniform_blocks[0] = {GPU_STAGE_VERTEX, 64, 5, 0, 0xAAAA};
  d->uniform_blocks[1] = {GPU_STAGE_FRAGMENT, 64, 0, 0, 0xBBBB};
  d->srv_buffer_count = 2;
  // The third value decides the root parameter's kind: with 1 the buffer at register 2 becomes a
  // root SRV, with 0 the one at register 3 becomes a root UAV, although both sit in the
  // srv_buffers list.
  d->srv_buffers[0] = {GPU_STAGE_VERTEX, 2, 1, 16, 0};
  d->srv_buffers[1] = {GPU_STAGE_FRAGMENT, 3, 0, 16, 0};
  d->has_srv_heap = 1;
  d->texture_binding_count = 4;
  // The bindless entries leave their array size at 0. With the heap on, their tables take the slot
  // capacity passed to the root signature builder instead.
  d->texture_bindings[0] = tex(GPU_STAGE_FRAGMENT, 0, 2, 0, GPU_TEX_BIND_BINDLESS);
  d->texture_bindings[1] = tex(GPU_STAGE_FRAGMENT, 3, 0, 1, GPU_TEX_BIND_SINGLE);
  d->texture_bindings[2] = tex(GPU_STAGE_VERTEX, 4, 1, 1, GPU_TEX_BIND_SINGLE);
  d->texture_bindings[3] = tex(GPU_STAGE_FRAGMENT, 0, 4, 0, GPU_TEX_BIND_BINDLESS_ARRAY);
  // Six bytes is deliberately not a multiple of four: root constants are counted in 32-bit words,
  // so this rounds up to 2.
  d->push_constants_size = 6;
  d->push_constants_stage = GPU_STAGE_VERTEX_FRAGMENT;
  d->push_constants_binding = 7;
  d->sampler_binding_count = 4;
  d->sampler_bindings[0] = {GPU_STAGE_FRAGMENT, GPU_SAMPLER_LINEAR, 1, 0, 0};
  d->sampler_bindings[1] = {GPU_STAGE_FRAGMENT, GPU_SAMPLER_NEAREST, 1, 0, 0};  // same register and space
  d->sampler_bindings[2] = {GPU_STAGE_FRAGMENT, GPU_SAMPLER_DEPTH, 2, 0, 0};
  // The last value sets this entry apart from the three above: it comes out as a sampler table of
  // four descriptors at register 8, reported through material_samplers, and not as a static
  // sampler.
  d->sampler_bindings[3] = {GPU_STAGE_VERTEX, GPU_SAMPLER_LINEAR, 8, 5, 1};
  return d;
}

// The field order matters, because the expected lists below fill it by position: kind, visibility,
// register, space, descriptor count.
struct Expect {
  u32 kind, visibility, reg, space, count;
};

// Compares the parameters in order, so position in the list is the expected root index. The count
// is asserted first because the loop indexes e by the signature's own count. A failed assertion
// leaves only this helper; the calling test carries on with its index checks.
void check(const GpuRootSignature& s, const std::vector<Expect>& e) {
  ASSERT_EQ(s.param_count, (u32)e.size());
  for (u32 i = 0; i < s.param_count; i++) {
    EXPECT_EQ(s.params[i].kind, e[i].kind) << i;
    EXPECT_EQ(s.params[i].visibility, e[i].visibility) << i;
    EXPECT_EQ(s.params[i].base_register, e[i].reg) << i;
    EXPECT_EQ(s.params[i].space, e[i].space) << i;
    EXPECT_EQ(s.params[i].count, e[i].count) << i;
  }
}

}  // namespace

TEST(GpuRootSignature, RenderOrderWithTheBindlessHeap) {
  auto d = render_desc();
  std::unique_ptr<GpuRootSignature> s(new GpuRootSignature());
  GpuRootIndices x;
  // 86 stands in for a device's slot capacity, so no device is needed. It reappears as the
  // descriptor count of both bindless tables.
  gpu_vk_root_signature_render(d.get(), 86, s.get(), &x);
  const u32 V = GPU_VISIBILITY_VERTEX, P = GPU_VISIBILITY_PIXEL, A = GPU_VISIBILITY_ALL;
  // Parameters follow the order uniform blocks, buffers, textures, root constants, material
  // samplers, and within a group the order of declaration. With the heap on, tables keep the
  // visibility of their stage, except the bindless array, which is declared for the fragment stage
  // but visible to all.
  check(*s, {{GPU_ROOT_CBV, V, 5, 0, 1},
             {GPU_ROOT_CBV, P, 0, 0, 1},
             {GPU_ROOT_SRV, V, 2, 1, 1},
             {GPU_ROOT_UAV, P, 3, 1, 1},
             {GPU_ROOT_TABLE_SRV, P, 0, 2, 86},
             {GPU_ROOT_TABLE_SRV, P, 3, 0, 1},
             {GPU_ROOT_TABLE_SRV, V, 4, 1, 1},
             {GPU_ROOT_TABLE_SRV, A, 0, 4, 86},
             {GPU_ROOT_CONSTANTS, A, 7, 0, 2},
             {GPU_ROOT_TABLE_SAMPLER, V, 8, 2, 4}});
  // Uniform and buffer indices are looked up by shader register, not by declaration order: the
  // first block was declared at register 5, so uniform[5] holds root index 0. A register nobody
  // declared reads -1.
  EXPECT_EQ(x.uniform[5], 0);
  EXPECT_EQ(x.uniform_hash[5], 0xAAAAu);
  EXPECT_EQ(x.uniform[0], 1);
  EXPECT_EQ(x.uniform[1], -1);
  EXPECT_EQ(x.srv_buffer[2], 2);
  EXPECT_EQ(x.uav_buffer[3], 3);
  // Bindless tables are found by register space, counted from space 2: space 2 gives bindless[0]
  // and space 4 gives bindless[2], while the unused space 3 leaves bindless[1] at -1. The texture
  // array goes by declaration position and holds only single textures here, so texture[0] is -1
  // although entry 0 exists.
  EXPECT_EQ(x.bindless[0], 4);
  EXPECT_EQ(x.texture[0], -1);
  EXPECT_EQ(x.texture[1], 5);
  EXPECT_EQ(x.texture[2], 6);
  EXPECT_EQ(x.bindless[2], 7);
  EXPECT_EQ(x.bindless[1], -1);
  EXPECT_EQ(x.constants, 8);
  EXPECT_EQ(x.material_samplers, 9);
  // Two declarations at s1 space 2 (with the heap) make one static sampler.
  ASSERT_EQ(s->sampler_count, 2u);
  // The first declaration at a register wins: the linear sampler stays and the nearest one at the
  // same register is dropped, so the depth sampler moves up to position 1.
  EXPECT_EQ(s->samplers[0].type, (u32)GPU_SAMPLER_LINEAR);
  EXPECT_EQ(s->samplers[0].space, 2u);
  EXPECT_EQ(s->samplers[1].type, (u32)GPU_SAMPLER_DEPTH);
  // Render signatures carry the input layout flag; the compute test below expects 0.
  EXPECT_EQ(s->input_layout, 1u);
}

TEST(GpuRootSignature, TablesWithoutTheHeapAndTileInputs) {
  auto d = render_desc();
  // Without the heap, the bindless entries turn into ordinary tables sized by their own
  // array_size, and the 86 passed below no longer shows in any count checked here.
  d->has_srv_heap = 0;
  d->texture_bindings[3].array_size = 0;
  d->texture_bindings[0].array_size = 3;
  d->sampler_binding_count = 0;
  d->push_constants_size = 0;
  // Two bits are set, and each adds one parameter after the textures: tile_color at 8 and
  // tile_coverage at 9.
  d->tile_input = 1 | 4;
  std::unique_ptr<GpuRootSignature> s(new GpuRootSignature());
  GpuRootIndices x;
  gpu_vk_root_signature_render(d.get(), 86, s.get(), &x);
  // Vertex and fragment textures: every table is visible to all stages.
  ASSERT_EQ(s->param_count, 4u + 4u + 2u);
  // Four uniform and buffer parameters come first, so the four textures take 4 to 7 and the tile
  // inputs 8 and 9.
  EXPECT_EQ(s->params[4].count, 3u);
  EXPECT_EQ(s->params[7].count, 1u);  // array size 0 gives one descriptor
  for (u32 i = 4; i < 8; i++) EXPECT_EQ(s->params[i].visibility, (u32)GPU_VISIBILITY_ALL);
  // With the heap off, the bindless entries get a place in the texture array too, so all four
  // positions are filled.
  for (u32 i = 0; i < 4; i++) EXPECT_EQ(x.texture[i], (i32)(4 + i));
  EXPECT_EQ(x.tile_color, 8);
  EXPECT_EQ(x.tile_coverage, 9);
  EXPECT_EQ(s->params[9].base_register, 1u);
  EXPECT_EQ(s->params[9].space, 6u);
  // A push constant size of 0 adds no parameter, which leaves the index at -1.
  EXPECT_EQ(x.constants, -1);
}

TEST(GpuRootSignature, ComputeTablesAndHashes) {
  std::unique_ptr<GpuComputePipelineDesc> c(new GpuComputePipelineDesc());
  memset(c.get(), 0, sizeof(GpuComputePipelineDesc));
  c->has_srv_heap = 1;
  c->srv_buffer_count = 1;
  c->srv_buffers[0] = {GPU_STAGE_COMPUTE, 0, 1, 4, 0};
  c->uav_buffer_count = 2;
  c->uav_buffers[0] = {GPU_STAGE_COMPUTE, 1, 0, 4, 0};
  // The read-only marker works in this list as well: a 1 in the third place turns the entry into a
  // root SRV at register 2, so it is later found through srv_buffer[2] and not through uav_buffer.
  c->uav_buffers[1] = {GPU_STAGE_COMPUTE, 2, 1, 4, 0};
  c->storage_image_count = 2;
  // Registers 0 and 3 are not adjacent, so the two images cannot share one range.
  c->storage_images[0].binding = 0;
  c->storage_images[1].binding = 3;
  std::unique_ptr<GpuRootSignature> s(new GpuRootSignature());
  GpuRootIndices x;
  gpu_vk_root_signature_compute(c.get(), 86, s.get(), &x);
  const u32 A = GPU_VISIBILITY_ALL;
  // Compute parameters are visible to all stages. The order is srv_buffers, uav_buffers, one table
  // for the storage images, then the heap table, which has_srv_heap adds by itself: no texture
  // binding was declared.
  check(*s, {{GPU_ROOT_SRV, A, 0, 1, 1}, {GPU_ROOT_UAV, A, 1, 1, 1}, {GPU_ROOT_SRV, A, 2, 1, 1}, {GPU_ROOT_TABLE_UAV, A, 0, 0, 1},
             {GPU_ROOT_TABLE_SRV, A, 0, 2, 86}});
  EXPECT_EQ(x.srv_buffer[2], 2);
  EXPECT_EQ(x.uav_buffer[1], 1);
  EXPECT_EQ(x.storage_images, 3);
  // Both storage images live in one table with two ranges. The second starts at register 3 but at
  // offset 1, because the descriptors are packed in the table while the registers keep their gap.
  EXPECT_EQ(s->params[3].range_count, 2u);
  EXPECT_EQ(s->ranges[s->params[3].first_range + 1].base_register, 3u);
  EXPECT_EQ(s->ranges[s->params[3].first_range + 1].offset, 1u);
  EXPECT_EQ(s->input_layout, 0u);
  // Equal lists hash alike; any change moves the hash.
  std::unique_ptr<GpuRootSignature> again(new GpuRootSignature());
  gpu_vk_root_signature_compute(c.get(), 86, again.get(), &x);
  EXPECT_EQ(gpu_vk_root_signature_hash(s.get()), gpu_vk_root_signature_hash(again.get()));
  // Only the register of the second image changes, and that is kept in the range list, so the
  // hashes can differ only if the hash covers the ranges as well as the parameters.
  c->storage_images[1].binding = 4;
  gpu_vk_root_signature_compute(c.get(), 86, again.get(), &x);
  EXPECT_NE(gpu_vk_root_signature_hash(s.get()), gpu_vk_root_signature_hash(again.get()));
  // The alternative program.
  static const u32 code[2] = {1, 2}, alt[3] = {3, 4, 5};
  c->cs_code = code;
  c->cs_code_len = 8;
  // Asking for the alternative when none is set returns 0 and leaves the main program in place, so
  // a caller can go on with the descriptor as it was.
  EXPECT_EQ(gpu_pipeline_desc_use_alt_code(c.get(), 1), 0u);
  EXPECT_EQ(c->cs_code, (const void*)code);
  EXPECT_EQ(gpu_pipeline_desc_use_alt_code(c.get(), 0), 1u);
  c->alt_cs_code = alt;
  c->alt_cs_code_len = 12;
  // The switch overwrites cs_code and its length together, so the descriptor afterwards describes
  // the alternative: 12 bytes for three words. Asking again succeeds and changes nothing that
  // matters to the caller.
  EXPECT_EQ(gpu_pipeline_desc_use_alt_code(c.get(), 1), 1u);
  EXPECT_EQ(c->cs_code, (const void*)alt);
  EXPECT_EQ(c->cs_code_len, 12u);
  EXPECT_EQ(gpu_pipeline_desc_use_alt_code(c.get(), 1), 1u);
}

// Gives the tests that need a device a suite of their own; GpuSlotTest builds on it.
class GpuLayoutTest : public GpuDeviceTest {};

TEST_F(GpuLayoutTest, LayoutsUnderTheDeviceLimits) {
  ASSERT_TRUE(make_device());
  auto d = render_desc();
  // Both tile input bits, 1 and 4, are set, so the layout is also made with tile inputs declared.
  d->tile_input = 5;
  std::unique_ptr<GpuRootSignature> s(new GpuRootSignature());
  GpuRootIndices x;
  // The device's own slot capacity is used from here on, since the layout has to fit a real device
  // and not the fixed 86 of the tests above.
  gpu_vk_root_signature_render(d.get(), g_gpu->slot_capacity, s.get(), &x);
  GpuVkLayout layout;
  const char* why = "";
  // The second argument says whether the layout is for compute: false here, true for the compute
  // signatures below. On failure why points at the reason, so it is printed with the assertion.
  ASSERT_TRUE(gpu_vk_layout_create(s.get(), false, &layout, &why)) << why;
  // 2 uniform blocks, 2 buffers, 2 single textures, 2 static samplers.
  EXPECT_EQ(layout.push_descriptors, 8u);
  // Bindless tables, the material sampler table, tile inputs and root constants add nothing to the
  // count of 8; only descriptors pushed per draw use up that limit.
  EXPECT_EQ(layout.sampler_count, 2u);
  // Released before the refusal cases, which write into the same variable.
  gpu_vk_layout_destroy(&layout);
  // Refusals: root constants past 128 bytes, too many push descriptors, too many uniform blocks.
  struct Case {
    // Each case pairs one edit of a valid description with the exact text expected in why. The
    // lambdas capture nothing, which is what lets them convert to plain function pointers.
    const char* reason;
    void (*edit)(GpuPipelineDesc*);
  } cases[] = {
      {"root constants above 128 bytes", [](GpuPipelineDesc* p) { p->push_constants_size = 132; }},
      {"more push descriptors than the device allows",
       [](GpuPipelineDesc* p) {
         // The 30 buffers come on top of the two uniform blocks, two single textures and two
         // static samplers that render_desc declares, which makes 36 push descriptors.
         p->srv_buffer_count = 30;
         for (u32 i = 0; i < 30; i++) p->srv_buffers[i] = {GPU_STAGE_FRAGMENT, i, 1, 4, 0};
       }},
      {"more uniform blocks per stage than the device allows",
       [](GpuPipelineDesc* p) {
         // Buffers, textures and samplers are removed so that the total number of push descriptors
         // stays at 16 and the refusal can be put down to the uniform blocks of one stage.
         p->srv_buffer_count = 0;
         p->texture_binding_count = 0;
         p->sampler_binding_count = 0;
         p->uniform_block_count = 16;
         for (u32 i = 0; i < 16; i++) p->uniform_blocks[i] = {GPU_STAGE_FRAGMENT, 16, i, 0, 0};
       }},
  };
  for (const Case& c : cases) {
    // A fresh description each time keeps one case's edit from leaking into the next.
    auto e = render_desc();
    c.edit(e.get());
    gpu_vk_root_signature_render(e.get(), g_gpu->slot_capacity, s.get(), &x);
    EXPECT_FALSE(gpu_vk_layout_create(s.get(), false, &layout, &why)) << c.reason;
    EXPECT_STREQ(why, c.reason);
    // A refused layout leaves a null handle, so the loop has nothing to destroy.
    EXPECT_EQ(layout.layout, (VkPipelineLayout)VK_NULL_HANDLE);
  }
  // A compute layout with storage images.
  std::unique_ptr<GpuComputePipelineDesc> cd(new GpuComputePipelineDesc());
  memset(cd.get(), 0, sizeof(GpuComputePipelineDesc));
  cd->storage_image_count = 1;
  cd->uniform_block_count = 1;
  cd->uniform_blocks[0] = {GPU_STAGE_COMPUTE, 16, 0, 0, 0};
  cd->has_srv_heap = 1;
  gpu_vk_root_signature_compute(cd.get(), g_gpu->slot_capacity, s.get(), &x);
  ASSERT_TRUE(gpu_vk_layout_create(s.get(), true, &layout, &why)) << why;
  // One for the uniform block and one for the storage image; the heap's table is again not
  // counted.
  EXPECT_EQ(layout.push_descriptors, 2u);
  gpu_vk_layout_destroy(&layout);
}

// A program written against the shared include runs under a layout made from its declarations:
// uniform block, read-only and read-write buffers, root constants and a bindless texel, all
// through the convention's set numbers, with the validation layer silent.
TEST_F(GpuLayoutTest, TheIncludeAndTheLayoutsAgree) {
  ASSERT_TRUE(make_device());
  FILE* f = fopen(qx_src("@QX_BINARY_DIR@/tests/engine/gpu/shaders" "/convention.comp.spv"), "rb");
  ASSERT_NE(f, nullptr);
  std::vector<u32> code(4096);
  size_t words = fread(code.data(), 4, code.size(), f);
  fclose(f);
  // A SPIR-V module begins with a header of five words, so anything that short holds no
  // instructions.
  ASSERT_GT(words, 5u);
  code.resize(words);

  const u32 n = 200;
  std::vector<u32> input(n);
  // Every element gets a different value, so a buffer bound at the wrong offset or a skipped
  // element changes the result.
  for (u32 i = 0; i < n; i++) input[i] = i * 3 + 1;
  GpuBufferDesc bd = {};
  bd.type = GPU_BUFFER_STORAGE;
  bd.usage = GPU_USAGE_GPU_WRITE;
  bd.size = n * 4;
  bd.data = input.data();
  bd.label = "input";
  GpuBuffer in = gpu_make_buffer(&bd);
  // The same descriptor is reused for the output: no initial data, and readback allowed so that
  // the result can be fetched at the end.
  bd.data = nullptr;
  bd.allow_readback = 1;
  bd.label = "output";
  GpuBuffer out = gpu_make_buffer(&bd);
  // The red byte is the 9 that appears in the expected sum, which proves that the program read
  // this texel and not another slot.
  const u8 pixel[4] = {9, 0, 0, 255};
  // This local hides the tex() helper above for the rest of the test.
  GpuTexture tex = gpu_make_texture_from_pixels(1, 1, pixel, GPU_DXGI_R8G8B8A8_UNORM);
  // The upload needs frames to pass before the texture counts as ready.
  frames(2);
  ASSERT_TRUE(gpu_texture_is_ready(tex));

  std::unique_ptr<GpuComputePipelineDesc> cd(new GpuComputePipelineDesc());
  memset(cd.get(), 0, sizeof(GpuComputePipelineDesc));
  cd->uniform_block_count = 1;
  // Eight bytes, the size of the two words in params below; the root constants are eight bytes as
  // well.
  cd->uniform_blocks[0] = {GPU_STAGE_COMPUTE, 8, 0, 0, 0};
  cd->srv_buffer_count = 1;
  cd->srv_buffers[0] = {GPU_STAGE_COMPUTE, 0, 1, 4, 0};
  cd->uav_buffer_count = 1;
  cd->uav_buffers[0] = {GPU_STAGE_COMPUTE, 1, 0, 4, 0};
  cd->push_constants_size = 8;
  cd->has_srv_heap = 1;
  std::unique_ptr<GpuRootSignature> s(new GpuRootSignature());
  GpuRootIndices x;
  gpu_vk_root_signature_compute(cd.get(), g_gpu->slot_capacity, s.get(), &x);
  GpuVkLayout layout;
  const char* why = "";
  ASSERT_TRUE(gpu_vk_layout_create(s.get(), true, &layout, &why)) << why;
  // The pipeline is made with plain Vulkan calls and not through gpu_make_compute_pipeline, so the
  // outcome depends directly on the layout created above.
  VkShaderModuleCreateInfo mi = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  mi.codeSize = code.size() * 4;
  mi.pCode = code.data();
  VkShaderModule module;
  ASSERT_EQ(vkCreateShaderModule(g_gpu->device, &mi, nullptr, &module), VK_SUCCESS);
  VkComputePipelineCreateInfo pi = {VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
  pi.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_COMPUTE_BIT, module, "main", nullptr};
  pi.layout = layout.layout;
  VkPipeline pipeline;
  ASSERT_EQ(vkCreateComputePipelines(g_gpu->device, VK_NULL_HANDLE, 1, &pi, nullptr, &pipeline), VK_SUCCESS);

  gpu_begin_frame();
  void* cpu = nullptr;
  // Uniform memory belongs to the frame being recorded, so it is taken after gpu_begin_frame. The
  // range names a block of the current frame slot's chain and an offset in it, and the descriptor
  // below needs both.
  GpuUniformRange range = gpu_upload_uniforms(8, &cpu);
  const u32 params[2] = {5, n};
  memcpy(cpu, params, 8);
  // The dispatch below is recorded directly, so the transitions it relies on are requested here by
  // hand, before it.
  gpu_buffer_barrier(in, GPU_ACCESS_READ);
  gpu_buffer_barrier(out, GPU_ACCESS_STORAGE);
  gpu_texture_barrier(tex, GPU_ACCESS_READ);
  VkCommandBuffer cmd = g_gpu->cmd;
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
  VkDescriptorBufferInfo infos[3] = {{g_gpu->uniforms[g_gpu->frame_slot].blocks[range.block]->buffer, range.offset, 8},
                                     {gpu_vk_buffer(in)->resource->buffer, 0, n * 4},
                                     {gpu_vk_buffer(out)->resource->buffer, 0, n * 4}};
  VkWriteDescriptorSet writes[3] = {};
  // A binding number is the base for its kind plus the shader register. The output was declared at
  // register 1, hence the +1; the other two are at register 0.
  const u32 bindings[3] = {GPU_BINDING_UNIFORM + 0, GPU_BINDING_SRV_BUFFER + 0, GPU_BINDING_UAV_BUFFER + 1};
  for (u32 i = 0; i < 3; i++) {
    writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    writes[i].dstBinding = bindings[i];
    writes[i].descriptorCount = 1;
    writes[i].descriptorType = i == 0 ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    writes[i].pBufferInfo = &infos[i];
  }
  // The three buffers are pushed into set 1. The texture is not among them: the program reaches it
  // by the slot index passed in the root constants.
  g_gpu->push_descriptor_set(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layout.layout, 1, 3, writes);
  // The first word is the constant added to every element, the second the slot of the 1x1 texture.
  const u32 root[2] = {1000, gpu_get_descriptor_index(tex)};
  // Vulkan requires the layout's push constant range to cover the stages named here, so this only
  // holds if the layout declares its constants for all stages, compute included.
  vkCmdPushConstants(cmd, layout.layout, VK_SHADER_STAGE_ALL, 0, 8, root);
  // Rounds up to whole groups of 64: 200 elements need (200 + 63) / 64 = 4 groups. Plain division
  // would give 3 and leave the last 8 elements unwritten.
  vkCmdDispatch(cmd, (n + 63) / 64, 1, 1);
  // The read is queued in the same frame, after the dispatch, and its data is fetched only once
  // the fence wait below has returned.
  gpu_queue_buffer_read(out);
  gpu_end_frame();
  gpu_wait_fence(g_gpu->fence_value);
  std::vector<u32> got(n);
  ASSERT_EQ(gpu_get_buffer_read(out, 0, got.data(), n * 4), 1u);
  // For i = 2 the input is 7, so the result is 7 * 5 + 1000 + 9 = 1044: the uniform's factor, the
  // root constant and the texel each leave their own trace.
  for (u32 i = 0; i < n; i++) ASSERT_EQ(got[i], input[i] * 5 + 1000 + 9) << i;
  // Vulkan objects may be destroyed only when no pending work uses them; the fence wait above
  // ensures that.
  vkDestroyPipeline(g_gpu->device, pipeline, nullptr);
  vkDestroyShaderModule(g_gpu->device, module, nullptr);
  gpu_vk_layout_destroy(&layout);
  gpu_destroy_buffer(in);
  gpu_destroy_buffer(out);
  gpu_destroy_texture(tex);
}

// The same program through the layer's compute calls: pipeline, bindings, uniform data, root
// constants and two dispatches with the UAV barrier between them.
TEST_F(GpuLayoutTest, ComputeThroughTheLayer) {
  ASSERT_TRUE(make_device());
  FILE* f = fopen(qx_src("@QX_BINARY_DIR@/tests/engine/gpu/shaders" "/convention.comp.spv"), "rb");
  ASSERT_NE(f, nullptr);
  std::vector<u32> code(4096);
  size_t words = fread(code.data(), 4, code.size(), f);
  fclose(f);
  code.resize(words);
  std::unique_ptr<GpuComputePipelineDesc> cd(new GpuComputePipelineDesc());
  memset(cd.get(), 0, sizeof(GpuComputePipelineDesc));
  cd->name = "convention";
  cd->cs_code = code.data();
  // The code pointer is valid and only the length is zero, so the refusal below comes from the
  // length check. The same descriptor is then completed and used.
  cd->cs_code_len = 0;
  EXPECT_EQ(gpu_make_compute_pipeline(cd.get()), 0u);  // no length: refused
  EXPECT_TRUE(log.has("vulkan: pipeline shader bytecode is not a SPIR-V module"));
  cd->cs_code_len = (u32)(words * 4);
  cd->uniform_block_count = 1;
  cd->uniform_blocks[0] = {GPU_STAGE_COMPUTE, 8, 0, 0, 0};
  cd->srv_buffer_count = 1;
  cd->srv_buffers[0] = {GPU_STAGE_COMPUTE, 0, 1, 4, 0};
  cd->uav_buffer_count = 1;
  cd->uav_buffers[0] = {GPU_STAGE_COMPUTE, 1, 0, 4, 0};
  cd->push_constants_size = 8;
  cd->has_srv_heap = 1;
  GpuComputePipeline p = gpu_make_compute_pipeline(cd.get());
  ASSERT_NE(p, 0u);

  // 130 is not a multiple of 64, so the dispatches need a partly filled third group: (130 + 63) /
  // 64 = 3.
  const u32 n = 130;
  std::vector<u32> input(n);
  for (u32 i = 0; i < n; i++) input[i] = i + 7;
  GpuBufferDesc bd = {};
  bd.type = GPU_BUFFER_STORAGE;
  bd.usage = GPU_USAGE_GPU_WRITE;
  bd.size = n * 4;
  bd.data = input.data();
  bd.label = "input";
  GpuBuffer in = gpu_make_buffer(&bd);
  bd.data = nullptr;
  bd.allow_readback = 1;
  bd.label = "output";
  GpuBuffer out = gpu_make_buffer(&bd);
  frames(1);

  gpu_begin_frame();
  // The pipeline goes first, because the bindings, uniforms and root constants that follow are
  // applied for the pipeline that is current.
  gpu_apply_compute_pipeline(p);
  std::unique_ptr<GpuComputeBindings> set(new GpuComputeBindings());
  memset(set.get(), 0, sizeof(GpuComputeBindings));
  set->srv_buffer_count = 1;
  set->srv_buffers[0] = in;
  set->uav_buffer_count = 1;
  set->uav_buffers[0] = out;
  gpu_apply_compute_bindings(set.get());
  const u32 params[2] = {3, n};
  gpu_apply_compute_uniforms(0, params, 8);
  const u32 root[2] = {500, 0};  // slot 0: the default texture (zero)
  gpu_set_root_constants(root, 8);
  gpu_dispatch((n + 63) / 64, 1, 1);
  // Taken after the first dispatch, so that only the barrier caused by the second one is counted.
  // Both write the same output buffer, which is why a barrier has to separate them.
  u64 calls = g_gpu->barrier_calls;
  gpu_dispatch((n + 63) / 64, 1, 1);
  EXPECT_EQ(g_gpu->barrier_calls, calls + 1);  // the UAV barrier between the two
  gpu_queue_buffer_read(out);
  gpu_end_frame();
  gpu_wait_fence(g_gpu->fence_value);
  std::vector<u32> got(n);
  ASSERT_EQ(gpu_get_buffer_read(out, 0, got.data(), n * 4), 1u);
  // The second dispatch computes the same values from the unchanged input, so the result is not
  // accumulated: for i = 0 it is 7 * 3 + 500 = 521, with nothing added by the empty texture.
  for (u32 i = 0; i < n; i++) ASSERT_EQ(got[i], input[i] * 3 + 500) << i;
  gpu_destroy_compute_pipeline(p);
  // Destroyed twice on purpose: the second call must find a stale handle and log it.
  gpu_destroy_compute_pipeline(p);
  EXPECT_TRUE(log.has("gpu_destroy_compute_pipeline: invalid pipeline handle"));
  gpu_destroy_buffer(in);
  gpu_destroy_buffer(out);
}

// Storage textures take a texture slot only when a program is to find them by index: more 2D
// storage textures than there are slots live at once, and the one whose index is asked for in the
// middle of a frame (after the slot array was bound) is the texel the program reads. Run with the
// slot array's plain layout and with its update-after-bind form.
class GpuSlotTest : public GpuLayoutTest {
 protected:
  // The body shared by both tests; they differ only in the global flag set before it runs.
  void storage_slots();
  void TearDown() override {
    // The flag is a global, so it is cleared here and not at the end of the test: teardown also
    // runs after a failed assertion, and later tests then start with the plain layout.
    GpuLayoutTest::TearDown();
    g_gpu_test_bindless_update_after_bind = 0;
  }
};

TEST_F(GpuSlotTest, StorageTexturesTakeASlotWhenTheirIndexIsAskedFor) { storage_slots(); }

TEST_F(GpuSlotTest, UpdateAfterBindPoolsServeTheSlotArray) {
  // Must be set before storage_slots(), which creates the device and with it the slot array.
  g_gpu_test_bindless_update_after_bind = 1;
  storage_slots();
  // The log line shows that the device really took the update-after-bind form; without it the test
  // could pass on the plain layout.
  EXPECT_TRUE(log.has("cube slots (update-after-bind limits)"));
}

void GpuSlotTest::storage_slots() {
  ASSERT_TRUE(make_device());
  FILE* f = fopen(qx_src("@QX_BINARY_DIR@/tests/engine/gpu/shaders" "/convention.comp.spv"), "rb");
  ASSERT_NE(f, nullptr);
  std::vector<u32> code(4096);
  size_t words = fread(code.data(), 4, code.size(), f);
  fclose(f);
  code.resize(words);
  std::unique_ptr<GpuComputePipelineDesc> cd(new GpuComputePipelineDesc());
  memset(cd.get(), 0, sizeof(GpuComputePipelineDesc));
  cd->name = "convention";
  cd->cs_code = code.data();
  cd->cs_code_len = (u32)(words * 4);
  cd->uniform_block_count = 1;
  cd->uniform_blocks[0] = {GPU_STAGE_COMPUTE, 8, 0, 0, 0};
  cd->srv_buffer_count = 1;
  cd->srv_buffers[0] = {GPU_STAGE_COMPUTE, 0, 1, 4, 0};
  cd->uav_buffer_count = 1;
  cd->uav_buffers[0] = {GPU_STAGE_COMPUTE, 1, 0, 4, 0};
  cd->push_constants_size = 8;
  cd->has_srv_heap = 1;
  GpuComputePipeline p = gpu_make_compute_pipeline(cd.get());
  ASSERT_NE(p, 0u);
  const u32 n = 64;
  // All ones, so every element has the same expected result and only the texel's share is in
  // question.
  std::vector<u32> input(n, 1);
  GpuBufferDesc bd = {};
  bd.type = GPU_BUFFER_STORAGE;
  bd.usage = GPU_USAGE_GPU_WRITE;
  bd.size = n * 4;
  bd.data = input.data();
  bd.label = "input";
  GpuBuffer in = gpu_make_buffer(&bd);
  bd.data = nullptr;
  bd.allow_readback = 1;
  bd.label = "output";
  GpuBuffer out = gpu_make_buffer(&bd);
  const u8 pixel[4] = {9, 0, 0, 255};
  GpuTexture source = gpu_make_texture_from_pixels(1, 1, pixel, GPU_DXGI_R8G8B8A8_UNORM);
  frames(2);
  ASSERT_TRUE(gpu_texture_is_ready(source));

  // The baseline is taken once the source texture exists, so its slot does not disturb the
  // comparisons below.
  const u32 free0 = gpu_texture_slots_free();
  std::vector<GpuTexture> storage;
  const GpuStorageTextureDesc one = {GPU_TEXTURE_2D, GPU_TEXTURE_FORMAT_RGBA8, 1, 1, 1, 1, 1};
  // Eight more than the slot array can hold: if each texture took a slot when it was made, the
  // array would run out before the loop ended.
  for (u32 i = 0; i < g_gpu->slot_capacity + 8; i++) {
    storage.push_back(gpu_make_storage_texture(&one));
    ASSERT_NE(storage.back(), 0u) << i;
  }
  EXPECT_EQ(gpu_texture_slots_free(), free0);
  GpuTexture read = storage[storage.size() / 2];
  gpu_begin_frame();
  // Puts the value 9 into the chosen storage texture in a frame of its own, before the frame that
  // reads it.
  gpu_copy_texture(read, source);
  gpu_end_frame();

  gpu_begin_frame();
  gpu_apply_compute_pipeline(p);
  std::unique_ptr<GpuComputeBindings> set(new GpuComputeBindings());
  memset(set.get(), 0, sizeof(GpuComputeBindings));
  set->srv_buffer_count = 1;
  set->srv_buffers[0] = in;
  set->uav_buffer_count = 1;
  set->uav_buffers[0] = out;
  gpu_apply_compute_bindings(set.get());
  const u32 params[2] = {2, n};
  gpu_apply_compute_uniforms(0, params, 8);
  // The texture was last a copy destination, so it is moved to a readable state before the
  // dispatch.
  gpu_texture_barrier(read, GPU_ACCESS_READ);
  const u32 index = gpu_get_descriptor_index(read);
  EXPECT_EQ(gpu_get_descriptor_index(read), index);  // asked again: the same slot
  // Two requests for the index cost one slot.
  EXPECT_EQ(gpu_texture_slots_free(), free0 - 1);
  const u32 root[2] = {100, index};
  gpu_set_root_constants(root, 8);
  gpu_dispatch(1, 1, 1);
  gpu_queue_buffer_read(out);
  gpu_end_frame();
  gpu_wait_fence(g_gpu->fence_value);
  std::vector<u32> got(n);
  ASSERT_EQ(gpu_get_buffer_read(out, 0, got.data(), n * 4), 1u);
  // 1 * 2 + 100 + 9 = 111; any other slot's texel would change the last term.
  for (u32 i = 0; i < n; i++) ASSERT_EQ(got[i], 1u * 2 + 100 + 9) << i;
  for (GpuTexture t : storage) gpu_destroy_texture(t);
  // The count is compared only after more frames have run, which gives the slot of the destroyed
  // texture time to come back.
  frames(3);
  EXPECT_EQ(gpu_texture_slots_free(), free0);
  gpu_destroy_texture(source);
  gpu_destroy_compute_pipeline(p);
  gpu_destroy_buffer(in);
  gpu_destroy_buffer(out);
}

// A render pipeline through the layer: one counter-clockwise triangle into the back buffer's sRGB
// view, with the cull and front-face table deciding what is drawn.
TEST_F(GpuLayoutTest, RenderPipelineCullAndFrontFace) {
  ASSERT_TRUE(make_device());
  auto load = [](const char* path) {
    std::vector<u32> code(4096);
    FILE* f = fopen(path, "rb");
    // EXPECT and not ASSERT, because the lambda returns a value and a fatal assertion works only
    // in functions returning void. A missing file therefore gives an empty vector.
    EXPECT_NE(f, nullptr);
    size_t words = f ? fread(code.data(), 4, code.size(), f) : 0;
    if (f) fclose(f);
    code.resize(words);
    return code;
  };
  std::vector<u32> vs = load(qx_src("@QX_BINARY_DIR@/tests/engine/gpu/shaders" "/triangle.vert.spv"));
  std::vector<u32> fs = load(qx_src("@QX_BINARY_DIR@/tests/engine/gpu/shaders" "/triangle.frag.spv"));
  // The triangle is counter-clockwise, so it is front-facing when the winding is CCW and
  // back-facing when it is CW. It vanishes just when the culled side is the side it shows: front
  // with CCW, or back with CW.
  struct Case {
    u32 cull, winding;
    bool drawn;
  } cases[] = {
      {GPU_CULL_NONE, GPU_FACE_CCW, true},  {GPU_CULL_BACK, GPU_FACE_CCW, true},  {GPU_CULL_FRONT, GPU_FACE_CCW, false},
      {GPU_CULL_BACK, GPU_FACE_CW, false}, {GPU_CULL_FRONT, GPU_FACE_CW, true},
  };
  const u32 w = 64, h = 48;
  VkResult vr;
  const char* call;
  // One host-visible buffer of 64 * 48 * 4 = 12288 bytes serves all cases, which works because
  // each case waits for its frame before the next one records.
  GpuResource* rb = gpu_vk_create_buffer(w * h * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT, 2, "backbuffer readback", &vr, &call);
  for (const Case& c : cases) {
    std::unique_ptr<GpuPipelineDesc> d(new GpuPipelineDesc());
    memset(d.get(), 0, sizeof(GpuPipelineDesc));
    d->name = "triangle";
    d->vs_code = vs.data();
    d->vs_code_len = (u32)vs.size() * 4;
    d->fs_code = fs.data();
    d->fs_code_len = (u32)fs.size() * 4;
    d->no_depth = 1;
    d->cull_mode = c.cull;
    d->face_winding = c.winding;
    d->push_constants_size = 16;
    d->push_constants_stage = GPU_STAGE_VERTEX_FRAGMENT;
    GpuPipeline p = gpu_make_pipeline(d.get());
    ASSERT_NE(p, 0u);
    gpu_begin_frame();
    // Clears to blue and draws in red, so channels 0 and 2 tell the two apart. Only 0 and 1 are
    // used because sRGB encoding leaves these values unchanged.
    const f32 clear[4] = {0, 0, 1, 1};
    ASSERT_TRUE(gpu_vk_begin_backbuffer_pass(clear));
    GpuResource* target = g_gpu->back_buffers[g_gpu->back_buffer_index];
    GpuViewport vp = {0, 0, (f32)w, (f32)h, 0, 1};
    gpu_set_viewports(&vp, 1);
    gpu_apply_pipeline(p);
    const f32 red[4] = {1, 0, 0, 1};
    // The colour's bits are passed on as they are; root constants are untyped words.
    gpu_set_root_constants((const u32*)red, 16);
    gpu_draw(3, 1);
    gpu_end_pass();
    // The finished pass leaves the back buffer ready to present, so the copy has to start from
    // that state.
    GpuBarrier b = {};
    b.type = GPU_BARRIER_TRANSITION;
    b.transition.resource = target;
    b.transition.subresource = GPU_ALL_SUBRESOURCES;
    b.transition.before = GPU_STATE_PRESENT;
    b.transition.after = GPU_STATE_COPY_SOURCE;
    gpu_vk_record_barriers(g_gpu->cmd, 1, &b);
    // With the row length left at zero, Vulkan packs the rows tightly, and the pixel offsets below
    // rely on this.
    VkBufferImageCopy copy = {};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {w, h, 1};
    vkCmdCopyImageToBuffer(g_gpu->cmd, target->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, rb->buffer, 1, &copy);
    // Swapping the two states gives the barrier back to the present state, which the image needs
    // again before the frame ends.
    std::swap(b.transition.before, b.transition.after);
    gpu_vk_record_barriers(g_gpu->cmd, 1, &b);
    // Waiting for the fence does not by itself make the copied bytes visible to the CPU; this
    // barrier from transfer writes to host reads does.
    VkMemoryBarrier2 mb = {VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    mb.srcStageMask = VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT;
    mb.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    mb.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
    mb.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
    VkDependencyInfo dep = {VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dep.memoryBarrierCount = 1;
    dep.pMemoryBarriers = &mb;
    vkCmdPipelineBarrier2(g_gpu->cmd, &dep);
    gpu_end_frame();
    gpu_wait_fence(g_gpu->fence_value);
    const u8* px = (const u8*)rb->mapped;
    // Row 45, column 2, at byte (45 * 64 + 2) * 4 = 11528, lies inside the triangle. The other
    // sample, row 2 and column 61 at byte 756, lies outside and must stay blue in every case, so
    // an image turned upside down or mirrored fails too.
    const u8* lower_left = px + ((h - 3) * w + 2) * 4;
    const u8* upper_right = px + (2 * w + (w - 3)) * 4;
    EXPECT_EQ(lower_left[0], c.drawn ? 255 : 0) << c.cull << " " << c.winding;
    EXPECT_EQ(lower_left[2], c.drawn ? 0 : 255) << c.cull << " " << c.winding;
    EXPECT_EQ(upper_right[0], 0);
    EXPECT_EQ(upper_right[2], 255);
    gpu_destroy_pipeline(p);
  }
  gpu_vk_destroy_resource(rb);
}

// Uniform slots and draw bindings: a registered block's equal bytes upload once a frame, a range
// of an earlier frame binds nothing, missing and surplus storage buffers, a texture in flight.
TEST_F(GpuLayoutTest, UniformsAndDrawBindings) {
  ASSERT_TRUE(make_device());
  auto load = [](const char* path) {
    std::vector<u32> code(4096);
    FILE* f = fopen(path, "rb");
    size_t words = f ? fread(code.data(), 4, code.size(), f) : 0;
    if (f) fclose(f);
    code.resize(words);
    return code;
  };
  std::vector<u32> vs = load(qx_src("@QX_BINARY_DIR@/tests/engine/gpu/shaders" "/triangle.vert.spv"));
  std::vector<u32> fs = load(qx_src("@QX_BINARY_DIR@/tests/engine/gpu/shaders" "/triangle.frag.spv"));
  std::unique_ptr<GpuPipelineDesc> d(new GpuPipelineDesc());
  memset(d.get(), 0, sizeof(GpuPipelineDesc));
  d->vs_code = vs.data();
  d->vs_code_len = (u32)vs.size() * 4;
  d->fs_code = fs.data();
  d->fs_code_len = (u32)fs.size() * 4;
  d->no_depth = 1;
  d->push_constants_size = 16;
  d->uniform_block_count = 2;
  // The last value is the block's hash. It matches the one registered below, which is what makes
  // the first slot reuse equal uploads; the second slot has none.
  d->uniform_blocks[0] = {GPU_STAGE_FRAGMENT, 64, 0, 0, 0x1234};
  d->uniform_blocks[1] = {GPU_STAGE_FRAGMENT, 64, 1, 0, 0};
  d->srv_buffer_count = 1;
  d->srv_buffers[0] = {GPU_STAGE_FRAGMENT, 0, 1, 4, 0};
  GpuPipeline p = gpu_make_pipeline(d.get());
  ASSERT_NE(p, 0u);
  // The descriptor is reused for a second pipeline that declares a texture and no storage buffer,
  // so a refusal later can only come from the texture.
  d->srv_buffer_count = 0;
  d->texture_binding_count = 1;
  d->texture_bindings[0] = tex(GPU_STAGE_FRAGMENT, 0, 0, 1, GPU_TEX_BIND_SINGLE);
  GpuPipeline textured = gpu_make_pipeline(d.get());
  ASSERT_NE(textured, 0u);
  gpu_register_frame_uniform_block(0x1234, 64);
  GpuBuffer buffers[2] = {gpu_vk_make_test_buffer(256, GPU_USAGE_GPU_WRITE, "a"), gpu_vk_make_test_buffer(256, GPU_USAGE_GPU_WRITE, "b")};

  gpu_begin_frame();
  const f32 clear[4] = {0, 0, 0, 1};
  ASSERT_TRUE(gpu_vk_begin_backbuffer_pass(clear));
  GpuViewport vp = {0, 0, 64, 48, 0, 1};
  gpu_set_viewports(&vp, 1);
  gpu_apply_pipeline(p);
  u8 bytes[64];
  memset(bytes, 7, sizeof(bytes));
  GpuUniformChain* chain = &g_gpu->uniforms[g_gpu->frame_slot];
  // Two counters are watched: the chain's position moves when bytes are uploaded, uniform_binds
  // when a range is bound. A reused upload raises the second but not the first.
  u64 binds = g_gpu->uniform_binds;
  gpu_apply_uniform_data(0, bytes, 64);
  u64 after_first = chain->position;
  gpu_apply_uniform_data(0, bytes, 64);
  EXPECT_EQ(chain->position, after_first);  // equal bytes: the same upload bound again
  EXPECT_EQ(g_gpu->uniform_binds, binds + 2);
  // One changed byte is enough to make the data different and force a new upload.
  bytes[3] = 9;
  gpu_apply_uniform_data(0, bytes, 64);
  EXPECT_GT(chain->position, after_first);
  gpu_apply_uniform_data(1, bytes, 64);  // not registered: uploaded every time
  u64 before = chain->position;
  gpu_apply_uniform_data(1, bytes, 64);
  EXPECT_GT(chain->position, before);
  void* cpu = nullptr;
  // Kept past the end of this frame to serve as the outdated range in the next one.
  GpuUniformRange old = gpu_upload_uniforms(64, &cpu);
  // Bindings: fewer storage buffers than declared fail; more than declared bind the declared one.
  GpuBindings set = {};
  // The pipeline declares one storage buffer and the set has none, so the call fails and turns
  // draws off; the next successful call turns them on again.
  EXPECT_EQ(gpu_apply_bindings(&set), 0u);
  EXPECT_TRUE(log.has("gpu_apply_bindings: pipeline SRV 0 exceeds bindings array len 0"));
  EXPECT_EQ(g_gpu->draws_disabled, 1u);
  set.storage_buffer_count = 2;
  set.storage_buffers[0] = buffers[0];
  set.storage_buffers[1] = buffers[1];
  EXPECT_EQ(gpu_apply_bindings(&set), 1u);
  EXPECT_EQ(g_gpu->draws_disabled, 0u);
  const f32 red[4] = {1, 0, 0, 1};
  gpu_set_root_constants((const u32*)red, 16);
  gpu_draw(3, 1);
  gpu_end_pass();
  gpu_end_frame();
  // A range of an earlier frame binds nothing.
  gpu_begin_frame();
  gpu_vk_begin_backbuffer_pass(clear);
  gpu_apply_pipeline(p);
  // Read again after the pipeline is applied, so that only the call with the old range is
  // measured.
  binds = g_gpu->uniform_binds;
  gpu_apply_uniforms(0, &old);
  EXPECT_EQ(g_gpu->uniform_binds, binds);
  // A texture whose upload is still open skips the draw.
  u32 size = ktx_rgba8_size(4, 4, 1);
  std::vector<u8> file(size);
  u32 offset = 0;
  ktx_write_rgba8_header(file.data(), 4, 4, 1, false, &offset);
  Allocator* a = &g_gpu->heap_allocator;
  // Only begins the upload. The copy is held back until after the frame, so the texture is certain
  // to be unready when it is bound.
  GpuTextureUpload* up = gpu_texture_upload_begin(file.data(), size, a);
  ASSERT_NE(up, nullptr);
  gpu_apply_pipeline(textured);
  GpuBindings tset = {};
  tset.texture_count = 1;
  tset.textures[0] = up->texture;
  EXPECT_EQ(gpu_apply_bindings(&tset), 0u);
  EXPECT_TRUE(log.has("gpu_apply_bindings: texture not ready (copy in flight), skipping draw"));
  gpu_end_pass();
  gpu_end_frame();
  // The upload is completed after the refusal has been checked. The texture handle is read out
  // before the upload record is freed, and the record goes back to the allocator it was begun
  // with.
  gpu_texture_upload_copy(up, file.data());
  GpuTexture t = up->texture;
  gpu_texture_upload_end(up);
  allocator_free(a, up);
  gpu_destroy_texture(t);
  gpu_destroy_pipeline(p);
  gpu_destroy_pipeline(textured);
  gpu_destroy_buffer(buffers[0]);
  gpu_destroy_buffer(buffers[1]);
}
