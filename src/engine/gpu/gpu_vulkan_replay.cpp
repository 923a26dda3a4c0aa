// Rendering scopes and the commands recorded inside them, with the per-layer replay of multiview
// scopes. Some drivers run the vertex stage of a multiview draw once per view but rasterize
// every view into the first layer and give the fragment stage view index 0 (Mesa's lavapipe):
// there a scope with a view mask keeps its commands on a tape and, when it ends, records them
// once per layer, each time into one-layer views of its images without a view mask, with every
// multiview pipeline bound as a one-view variant whose programs read the layer as a constant in
// place of the ViewIndex built-in. Everything outside such a scope records straight into the
// frame's command buffer, as on every other device.
#include <string.h>

#include "engine/gpu/gpu_internal.h"
#include "lib/base/base_string.h"
#include "os/core/os_core.h"
#include "os/core/os_log.h"

// ---------------------------------------------------------------------------------------------
// The view index as a constant

static constexpr u32 SPV_OP_ENTRY_POINT = 15, SPV_OP_TYPE_POINTER = 32, SPV_OP_CONSTANT = 43, SPV_OP_VARIABLE = 59,
                     SPV_OP_DECORATE = 71, SPV_OP_MEMBER_DECORATE = 72, SPV_OP_DECORATE_ID = 332, SPV_OP_DECORATE_STRING = 5632,
                     SPV_OP_FUNCTION = 54, SPV_DECORATION_BUILT_IN = 11, SPV_BUILT_IN_VIEW_INDEX = 4440, SPV_STORAGE_PRIVATE = 6;

// Returns a copy of a SPIR-V module in which the ViewIndex input is a private variable holding the
// constant `view`, or null when the module has no such input or cannot be walked. The variable
// keeps its id, so the loads in the function bodies stay as they are. The caller owns the result
// and frees it with os_mem_free and the size `len` + 64, not with `*out_len`, which is the byte
// length actually written.
u32* gpu_vk_spirv_fixed_view_index(const void* code, u32 len, u32 view, u32* out_len) {
  const u32* w = (const u32*)code;
  const u32 n = code ? len / 4 : 0;
  // Five words make up the SPIR-V header, and the first must be the format's magic number. Null
  // code gives n = 0 and leaves here too.
  if (n < 5 || w[0] != 0x07230203u) return nullptr;
  // The variable decorated BuiltIn ViewIndex, among the annotations.
  u32 var = 0;
  for (u32 i = 5; i < n;) {
    const u32 op = w[i] & 0xFFFFu, count = w[i] >> 16;
    // Each instruction holds its length in words in the upper 16 bits, so a zero count would loop
    // for good and a count past the end would read outside the module. Decorations and global
    // variables come before the first function, hence the stop there.
    if (count == 0 || i + count > n || op == SPV_OP_FUNCTION) break;
    if (op == SPV_OP_DECORATE && count >= 4 && w[i + 2] == SPV_DECORATION_BUILT_IN && w[i + 3] == SPV_BUILT_IN_VIEW_INDEX) var = w[i + 1];
    i += count;
  }
  // A program that never reads the view index needs no rewriting; the caller then keeps its
  // original code.
  if (!var) return nullptr;
  // Its pointer type's pointee (a 32-bit integer).
  u32 pointer_type = 0, pointee = 0;
  for (u32 i = 5; i < n;) {
    const u32 op = w[i] & 0xFFFFu, count = w[i] >> 16;
    if (count == 0 || i + count > n || op == SPV_OP_FUNCTION) break;
    // Word 1 of OpVariable is the id of its pointer type and word 2 its own id. The type must be
    // resolved in a further pass to reach the integer type that the new constant needs.
    if (op == SPV_OP_VARIABLE && count >= 4 && w[i + 2] == var) pointer_type = w[i + 1];
    i += count;
  }
  for (u32 i = 5; i < n && pointer_type;) {
    const u32 op = w[i] & 0xFFFFu, count = w[i] >> 16;
    if (count == 0 || i + count > n || op == SPV_OP_FUNCTION) break;
    if (op == SPV_OP_TYPE_POINTER && count == 4 && w[i + 1] == pointer_type) pointee = w[i + 3];
    i += count;
  }
  if (!pointee) return nullptr;
  const bool before_1_4 = w[1] < 0x00010400u;  // interfaces list Input and Output variables only
  // The replacement for the variable is 13 words where at least 4 stood, so the module grows by at
  // most 9 words, or 36 bytes. The 64 spare bytes cover that.
  u32* out = (u32*)os_mem_alloc((u64)len + 64);
  u32 o = 0;
  for (u32 i = 0; i < 5; i++) out[o++] = w[i];
  // Ids in a module are below the bound in header word 3, so the bound itself and the one after it
  // are free. With a bound of 50 the new pointer type is 50, the constant 51 and the new bound 52.
  const u32 private_pointer = w[3], constant = w[3] + 1;
  out[3] = w[3] + 2;  // the id bound
  for (u32 i = 5; i < n;) {
    const u32 op = w[i] & 0xFFFFu, count = w[i] >> 16;
    if (count == 0 || i + count > n) {
      // Unlike the searches above, this pass runs through the function bodies as well, so a
      // malformed length there is first met here and the half-written copy is dropped.
      os_mem_free(out, (u64)len + 64);
      return nullptr;
    }
    const bool decorates = (op == SPV_OP_DECORATE || op == SPV_OP_DECORATE_ID || op == SPV_OP_DECORATE_STRING || op == SPV_OP_MEMBER_DECORATE) &&
                           count >= 2 && w[i + 1] == var;
    // A BuiltIn decoration may not stay on a private variable, so the annotations aimed at it are
    // left out of the copy.
    if (decorates) {
      i += count;
      continue;
    }
    // Before SPIR-V 1.4 an entry point may list only Input and Output variables, so the now
    // private one has to leave the list. From 1.4 on the list names the other global variables
    // too, and the instruction is copied unchanged.
    if (op == SPV_OP_ENTRY_POINT && before_1_4) {
      // Model, function, the name's words (the last one ends with a zero byte), then interfaces.
      u32 at = i + 3;
      while (at < i + count && (w[at] >> 24) != 0) at++;
      // Steps over the name's last word to the first interface id. For "main" the word at i + 3 is
      // full and the word at i + 4 is zero, so the interfaces start at i + 5.
      at++;
      const u32 start = o;
      for (u32 k = i; k < at && k < i + count; k++) out[o++] = w[k];
      for (u32 k = at; k < i + count; k++)
        if (w[k] != var) out[o++] = w[k];
      // The length is written again from what was really copied, since dropping the variable makes
      // the instruction one word shorter.
      out[start] = (o - start) << 16 | op;
      i += count;
      continue;
    }
    // The declaration becomes three: a private pointer type, the constant, and the variable
    // initialised with it. They go where the old variable stood because an id must be declared
    // before it is used, and the pointee type is already declared by then.
    if (op == SPV_OP_VARIABLE && count >= 4 && w[i + 2] == var) {
      out[o++] = 4u << 16 | SPV_OP_TYPE_POINTER;
      out[o++] = private_pointer;
      out[o++] = SPV_STORAGE_PRIVATE;
      out[o++] = pointee;
      out[o++] = 4u << 16 | SPV_OP_CONSTANT;
      out[o++] = pointee;
      out[o++] = constant;
      out[o++] = view;
      out[o++] = 5u << 16 | SPV_OP_VARIABLE;
      out[o++] = private_pointer;
      out[o++] = var;
      out[o++] = SPV_STORAGE_PRIVATE;
      out[o++] = constant;
      i += count;
      continue;
    }
    for (u32 k = 0; k < count; k++) out[o++] = w[i + k];
    i += count;
  }
  *out_len = o * 4;
  return out;
}

// The one-view state of a multiview pipeline for a layer: made the first time a replayed scope
// binds it (up to GPU_LAYER_VARIANTS per pipeline; a failure is reported once and the layer is
// drawn with nothing bound from this pipeline).
static VkPipeline gpu_vk_layer_state(GpuRenderPipelineRecord* r, u32 constant, u32 coverage_free, u32 layer) {
  // Looks through the variants made so far, then builds the missing one from a changed copy of the
  // pipeline's description. Program constant, layer and coverage_free together identify a variant.
  GpuVkPipelineObjects* o = r->objects;
  for (u32 i = 0; i < o->layer_variant_count; i++)
    if (o->layer_constants[i] == constant && o->layer_of[i] == layer && o->layer_coverage_free[i] == coverage_free) return o->layer_variants[i];
  // One failed build stops further builds for this pipeline, while variants made earlier are still
  // found by the loop above. A full table also yields no pipeline, without a message.
  if (o->layer_failed || o->layer_variant_count == GPU_LAYER_VARIANTS) return VK_NULL_HANDLE;
  // The copy is shallow: its code pointers may be replaced below, and the pipeline's own
  // description stays as it was for the next layer.
  GpuPipelineDesc v = *r->desc;
  v.program_constant = constant;
  if (coverage_free) v.tile_coverage = 0;
  // The replayed scope begins with a view mask of 0, and a pipeline has to be made for the same
  // view mask as the scope it is used in.
  v.view_count = 0;
  u32 vs_len = 0, fs_len = 0;
  // Null here means that this stage does not read the view index, so the copied description goes
  // on pointing at the original code.
  u32* vs = gpu_vk_spirv_fixed_view_index(r->desc->vs_code, r->desc->vs_code_len, layer, &vs_len);
  u32* fs = r->desc->fs_code ? gpu_vk_spirv_fixed_view_index(r->desc->fs_code, r->desc->fs_code_len, layer, &fs_len) : nullptr;
  if (vs) {
    v.vs_code = vs;
    v.vs_code_len = vs_len;
  }
  if (fs) {
    v.fs_code = fs;
    v.fs_code_len = fs_len;
  }
  VkPipeline p = VK_NULL_HANDLE;
  // Gives the variant a key apart from its parent's. The layer is shifted by 8 so that
  // coverage_free has the low byte to itself: layer 1 with coverage_free 1 adds 0x101.
  const u64 key = r->key ^ (0x6C61796572000000ull + ((u64)layer << 8) + coverage_free) ^ ((u64)constant * 0x9E3779B97F4A7C15ull);
  VkResult res = gpu_vk_render_build(&v, r->objects->layout.layout, key, &p);
  // The sizes repeat the allocation made by gpu_vk_spirv_fixed_view_index, the original length
  // plus 64; vs_len and fs_len would be the wrong sizes to free with.
  if (vs) os_mem_free(vs, (u64)r->desc->vs_code_len + 64);
  if (fs) os_mem_free(fs, (u64)r->desc->fs_code_len + 64);
  if (res != VK_SUCCESS || !p) {
    LOG_ERROR("gpu", "gpu_apply_pipeline '%': the one-view variant for layer % failed (% 0x%); that layer is not drawn with it",
              r->name ? r->name : "?", layer, gpu_vk_result_name(res), fmt_hex((u32)res));
    o->layer_failed = 1;
    return VK_NULL_HANDLE;
  }
  if (r->name) gpu_vk_set_debug_name((u64)p, VK_OBJECT_TYPE_PIPELINE, r->name);
  // The four arrays are parallel, with one index per variant. A layer fits in a byte because it
  // comes from a bit position in a 32-bit view mask.
  const u32 at = o->layer_variant_count++;
  o->layer_variants[at] = p;
  o->layer_constants[at] = constant;
  o->layer_of[at] = (u8)layer;
  o->layer_coverage_free[at] = (u8)coverage_free;
  return p;
}

// Returns a 2D view of one layer at mip 0, made on first request and kept in the resource. The
// resolve code fills the same array for its destinations. A null resource or a layer out of range
// gives a null view.
VkImageView gpu_vk_layer_view(GpuResource* r, u32 layer) {
  GpuDevice* d = g_gpu;
  if (!r || layer >= r->layer_count) return VK_NULL_HANDLE;
  if (!r->layer_views) {
    r->layer_views = (VkImageView*)allocator_alloc(&d->heap_allocator, sizeof(VkImageView) * r->layer_count);
    // Null marks a view not made yet, so the array has to start cleared.
    memset(r->layer_views, 0, sizeof(VkImageView) * r->layer_count);
  }
  if (!r->layer_views[layer]) {
    VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vi.image = r->image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = r->format;
    vi.subresourceRange = {r->aspect, 0, 1, layer, 1};
    // A failed creation leaves the slot null, so the next request for this layer tries again.
    if (vkCreateImageView(d->device, &vi, nullptr, &r->layer_views[layer]) != VK_SUCCESS) r->layer_views[layer] = VK_NULL_HANDLE;
  }
  return r->layer_views[layer];
}

// ---------------------------------------------------------------------------------------------
// The tape

enum GpuVkTapeOp : u32 {
  // Each kind has one recording function below and one case in gpu_vk_replay_layer; a new kind
  // needs both, since the replay asserts on an unknown op.
  GPU_TAPE_BIND_PIPELINE,
  GPU_TAPE_PUSH_CONSTANTS,
  GPU_TAPE_BIND_SET,
  GPU_TAPE_PUSH_DESCRIPTORS,
  GPU_TAPE_VERTEX_BUFFER,
  GPU_TAPE_INDEX_BUFFER,
  GPU_TAPE_VIEWPORTS,
  GPU_TAPE_DRAW,
  GPU_TAPE_DRAW_INDEXED,
};

struct GpuTapeHeader {
  u32 op, size;  // size: the whole entry, a multiple of 8
};
// Both the engine handle and the Vulkan pipeline are kept: the handle leads to the one-view
// variants, and `state` is bound as it is for pipelines that are not multiview.
struct GpuTapeBindPipeline {
  GpuPipeline pipeline;
  VkPipeline state;
  u32 constant, coverage_free;
};
// The bytes are held in the entry itself, so the caller's data may change or go away before the
// scope ends.
struct GpuTapePushConstants {
  VkPipelineLayout layout;
  u32 size;
  u8 bytes[GPU_PUSH_CONSTANT_BYTES];
};
struct GpuTapeBindSet {
  VkPipelineLayout layout;
  VkDescriptorSet set;
  u32 bind_point, first;
};
// The descriptor is copied next to its write because the write's pointers lead to the caller's
// memory. At replay those pointers tell only which kind was given and are then aimed at `buffer`
// or `image`.
struct GpuTapeWrite {
  VkWriteDescriptorSet write;
  VkDescriptorBufferInfo buffer;
  VkDescriptorImageInfo image;
};
// Shared by vertex and index buffers; index_type is 0 and not read for a vertex buffer.
struct GpuTapeBuffer {
  VkBuffer buffer;
  VkDeviceSize offset;
  u32 index_type;
};
// The top bit of `count` marks an entry that sets scissors only, in which case `viewports` is left
// unwritten.
struct GpuTapeViewports {
  u32 count;
  VkViewport viewports[GPU_MAX_VIEWPORTS];
  VkRect2D scissors[GPU_MAX_VIEWPORTS];
};
// Serves both kinds of draw; for a non-indexed one `first` and `first_instance` are 0 and the
// replay does not read them.
struct GpuTapeDraw {
  u32 count, instances, first, first_instance;
};

// True between the begin and the end of a scope held for replay. The gpu_vk_cmd_ functions below
// ask this to choose between the command buffer and the tape.
static bool gpu_vk_recording(void) {
  GpuDevice* d = g_gpu;
  return d->replay.recording != 0;
}

// Appends an entry and returns its body, uninitialised, for the caller to fill. The pointer is
// good only until the next push, which may move the tape to a larger block.
static void* gpu_vk_tape_push(u32 op, u32 size) {
  GpuVkReplay* t = &g_gpu->replay;
  // Rounds header and body up to a multiple of 8, so that the next entry's pointers and 64-bit
  // fields stay aligned. A body of 20 bytes makes 28 with its header and takes 32.
  const u32 entry = (u32)((sizeof(GpuTapeHeader) + size + 7) & ~7ull);
  if (t->tape_size + entry > t->tape_capacity) {
    // Starts at 64 KB and doubles, so a full 64 KB tape moves to 128 KB. Ending a scope resets the
    // size but not the capacity, and later scopes reuse the memory.
    u32 capacity = t->tape_capacity ? t->tape_capacity * 2 : KB(64);
    while (capacity < t->tape_size + entry) capacity *= 2;
    u8* grown = (u8*)os_mem_alloc(capacity);
    if (t->tape) {
      memcpy(grown, t->tape, t->tape_size);
      os_mem_free(t->tape, t->tape_capacity);
    }
    t->tape = grown;
    t->tape_capacity = capacity;
  }
  GpuTapeHeader* h = (GpuTapeHeader*)(t->tape + t->tape_size);
  h->op = op;
  h->size = entry;
  t->tape_size += entry;
  return h + 1;
}

// `constant` and `coverage_free` matter only on the tape, where they pick the one-view variant at
// replay; the direct path binds the state it was given.
void gpu_vk_cmd_bind_pipeline(VkPipeline state, GpuPipeline pipeline, u32 constant, u32 coverage_free) {
  GpuDevice* d = g_gpu;
  if (!gpu_vk_recording()) {
    vkCmdBindPipeline(d->cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, state);
    return;
  }
  GpuTapeBindPipeline* e = (GpuTapeBindPipeline*)gpu_vk_tape_push(GPU_TAPE_BIND_PIPELINE, sizeof(GpuTapeBindPipeline));
  *e = {pipeline, state, constant, coverage_free};
}

void gpu_vk_cmd_push_constants(VkPipelineLayout layout, u32 size, const void* data) {
  GpuDevice* d = g_gpu;
  if (size > GPU_PUSH_CONSTANT_BYTES) size = GPU_PUSH_CONSTANT_BYTES;
  if (d->multiview_replay) {
    // Kept for the scopes that begin later: their layers start from the constants pushed before.
    d->replay.push_size = data ? size : 0;
    // Pushes made inside a recorded scope update this copy as well, so a scope that begins
    // afterwards starts from the latest values.
    if (data && size) memcpy(d->replay.push_bytes, data, size);
  }
  if (!gpu_vk_recording()) {
    vkCmdPushConstants(d->cmd, layout, VK_SHADER_STAGE_ALL, 0, size, data);
    return;
  }
  GpuTapePushConstants* e = (GpuTapePushConstants*)gpu_vk_tape_push(GPU_TAPE_PUSH_CONSTANTS, sizeof(GpuTapePushConstants));
  e->layout = layout;
  e->size = size;
  if (data && size) memcpy(e->bytes, data, size);
}

// The dynamic offset count is 0 on both paths, so a set with dynamic offsets cannot be bound
// through here.
void gpu_vk_cmd_bind_set(VkPipelineBindPoint bind_point, VkPipelineLayout layout, u32 first, VkDescriptorSet set) {
  GpuDevice* d = g_gpu;
  if (!gpu_vk_recording()) {
    vkCmdBindDescriptorSets(d->cmd, bind_point, layout, first, 1, &set, 0, nullptr);
    return;
  }
  GpuTapeBindSet* e = (GpuTapeBindSet*)gpu_vk_tape_push(GPU_TAPE_BIND_SET, sizeof(GpuTapeBindSet));
  *e = {layout, set, (u32)bind_point, first};
}

// Pushes graphics descriptors into set 1. On the tape the body is a 16-byte head, with the layout
// at byte 0 and the count at byte 8, followed by `count` GpuTapeWrite records from byte 16.
void gpu_vk_cmd_push_descriptors(VkPipelineLayout layout, u32 count, const VkWriteDescriptorSet* writes) {
  GpuDevice* d = g_gpu;
  if (!gpu_vk_recording()) {
    d->push_descriptor_set(d->cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 1, count, writes);
    return;
  }
  // One descriptor per write (the binding code gathers them so), kept with its buffer or image.
  u8* e = (u8*)gpu_vk_tape_push(GPU_TAPE_PUSH_DESCRIPTORS, 16 + count * (u32)sizeof(GpuTapeWrite));
  memcpy(e, &layout, sizeof(layout));
  memcpy(e + 8, &count, sizeof(count));
  GpuTapeWrite* out = (GpuTapeWrite*)(e + 16);
  for (u32 i = 0; i < count; i++) {
    QX_ASSERTF(writes[i].descriptorCount == 1 && !writes[i].pTexelBufferView, "a pushed write of one buffer or image");
    out[i] = {};
    // The copied write still holds the caller's pointers. The replay tests them for null but reads
    // the descriptor from the copies stored beside it.
    out[i].write = writes[i];
    if (writes[i].pBufferInfo) out[i].buffer = writes[i].pBufferInfo[0];
    if (writes[i].pImageInfo) out[i].image = writes[i].pImageInfo[0];
  }
}

void gpu_vk_cmd_vertex_buffer(VkBuffer buffer, VkDeviceSize offset) {
  GpuDevice* d = g_gpu;
  if (!gpu_vk_recording()) {
    vkCmdBindVertexBuffers(d->cmd, 0, 1, &buffer, &offset);
    return;
  }
  GpuTapeBuffer* e = (GpuTapeBuffer*)gpu_vk_tape_push(GPU_TAPE_VERTEX_BUFFER, sizeof(GpuTapeBuffer));
  *e = {buffer, offset, 0};
}

void gpu_vk_cmd_index_buffer(VkBuffer buffer, VkDeviceSize offset, VkIndexType type) {
  GpuDevice* d = g_gpu;
  if (!gpu_vk_recording()) {
    vkCmdBindIndexBuffer(d->cmd, buffer, offset, type);
    return;
  }
  GpuTapeBuffer* e = (GpuTapeBuffer*)gpu_vk_tape_push(GPU_TAPE_INDEX_BUFFER, sizeof(GpuTapeBuffer));
  *e = {buffer, offset, (u32)type};
}

// `viewports` may be null, which changes the scissors and leaves the viewports alone; `scissors`
// is read in either case and has to hold `count` entries.
void gpu_vk_cmd_viewports(u32 count, const VkViewport* viewports, const VkRect2D* scissors) {
  GpuDevice* d = g_gpu;
  QX_ASSERTF(count <= GPU_MAX_VIEWPORTS, "too many viewports");
  if (!gpu_vk_recording()) {
    if (viewports) vkCmdSetViewport(d->cmd, 0, count, viewports);
    vkCmdSetScissor(d->cmd, 0, count, scissors);
    return;
  }
  GpuTapeViewports* e = (GpuTapeViewports*)gpu_vk_tape_push(GPU_TAPE_VIEWPORTS, sizeof(GpuTapeViewports));
  // The missing viewports are noted in the top bit: one scissor alone is stored as 0x80000001,
  // which the replay splits into a count of 1 and the flag.
  e->count = count | (viewports ? 0 : 0x80000000u);
  if (viewports) memcpy(e->viewports, viewports, sizeof(VkViewport) * count);
  memcpy(e->scissors, scissors, sizeof(VkRect2D) * count);
}

void gpu_vk_cmd_draw(u32 vertex_count, u32 instance_count) {
  GpuDevice* d = g_gpu;
  if (!gpu_vk_recording()) {
    vkCmdDraw(d->cmd, vertex_count, instance_count, 0, 0);
    return;
  }
  GpuTapeDraw* e = (GpuTapeDraw*)gpu_vk_tape_push(GPU_TAPE_DRAW, sizeof(GpuTapeDraw));
  *e = {vertex_count, instance_count, 0, 0};
}

// The vertex offset is fixed at 0 here and in the replay, so the indices address the bound vertex
// buffer directly.
void gpu_vk_cmd_draw_indexed(u32 index_count, u32 instance_count, u32 first_index, u32 first_instance) {
  GpuDevice* d = g_gpu;
  if (!gpu_vk_recording()) {
    vkCmdDrawIndexed(d->cmd, index_count, instance_count, first_index, 0, first_instance);
    return;
  }
  GpuTapeDraw* e = (GpuTapeDraw*)gpu_vk_tape_push(GPU_TAPE_DRAW_INDEXED, sizeof(GpuTapeDraw));
  *e = {index_count, instance_count, first_index, first_instance};
}

// Binds a pipeline entry for a layer; a multiview pipeline as its one-view variant.
static void gpu_vk_replay_pipeline(const GpuTapeBindPipeline* e, u32 layer) {
  GpuDevice* d = g_gpu;
  // The handle is looked up again for each layer at replay. When it gives no usable record, the
  // state recorded with the entry is bound instead.
  GpuRenderPipelineRecord* r = gpu_vk_render(e->pipeline);
  VkPipeline state = e->state;
  if (r && r->objects && r->desc && r->view_count > 1) state = gpu_vk_layer_state(r, e->constant, e->coverage_free, layer);
  if (state) vkCmdBindPipeline(d->cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, state);
}

// One layer: the state bound before the scope, then the scope's commands.
static void gpu_vk_replay_layer(u32 layer) {
  GpuDevice* d = g_gpu;
  GpuVkReplay* t = &d->replay;
  // With nothing recorded there is no state to set up. The caller still begins and ends the scope,
  // so the attachments' load and store operations take place.
  if (t->tape_size == 0) return;
  if (t->entry_set) vkCmdBindDescriptorSets(d->cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, d->bindless_pipeline_layout, 0, 1, &t->entry_set, 0, nullptr);
  // The pipeline bound before the scope only when a draw comes before the scope binds one (its
  // layer variant is not made for nothing).
  bool bound = !t->entry_pipeline && !t->entry_state;
  // Through the bindless layout, whose push range every pipeline layout shares: the layout the
  // constants were pushed with may be gone by now.
  if (t->entry_push_size) vkCmdPushConstants(d->cmd, d->bindless_pipeline_layout, VK_SHADER_STAGE_ALL, 0, t->entry_push_size, t->entry_push_bytes);
  for (u32 at = 0; at < t->tape_size;) {
    const GpuTapeHeader* h = (const GpuTapeHeader*)(t->tape + at);
    const void* body = h + 1;
    // The first draw finds no pipeline bound by the scope itself, so the one from before the scope
    // is bound now. `bound` starts true when there was none to carry over.
    if (!bound && (h->op == GPU_TAPE_DRAW || h->op == GPU_TAPE_DRAW_INDEXED)) {
      GpuTapeBindPipeline e = {t->entry_pipeline, t->entry_state, t->entry_constant, t->entry_coverage_free};
      gpu_vk_replay_pipeline(&e, layer);
      bound = true;
    }
    if (h->op == GPU_TAPE_BIND_PIPELINE) bound = true;
    switch (h->op) {
      case GPU_TAPE_BIND_PIPELINE: gpu_vk_replay_pipeline((const GpuTapeBindPipeline*)body, layer); break;
      case GPU_TAPE_PUSH_CONSTANTS: {
        const GpuTapePushConstants* e = (const GpuTapePushConstants*)body;
        vkCmdPushConstants(d->cmd, e->layout, VK_SHADER_STAGE_ALL, 0, e->size, e->bytes);
        break;
      }
      case GPU_TAPE_BIND_SET: {
        const GpuTapeBindSet* e = (const GpuTapeBindSet*)body;
        vkCmdBindDescriptorSets(d->cmd, (VkPipelineBindPoint)e->bind_point, e->layout, e->first, 1, &e->set, 0, nullptr);
        break;
      }
      case GPU_TAPE_PUSH_DESCRIPTORS: {
        const u8* b = (const u8*)body;
        VkPipelineLayout layout;
        u32 count;
        memcpy(&layout, b, sizeof(layout));
        memcpy(&count, b + 8, sizeof(count));
        // The tape is read in place: `writes` points into it, so the buffer and image copies stay
        // valid through the push call below.
        GpuTapeWrite* writes = (GpuTapeWrite*)(b + 16);
        VkWriteDescriptorSet list[GPU_PUSH_PENDING_MAX];
        for (u32 i = 0; i < count && i < GPU_PUSH_PENDING_MAX; i++) {
          list[i] = writes[i].write;
          // An extension chain would lead to memory of the caller's that may be gone by now, so
          // none is passed on.
          list[i].pNext = nullptr;
          if (list[i].pBufferInfo) list[i].pBufferInfo = &writes[i].buffer;
          if (list[i].pImageInfo) list[i].pImageInfo = &writes[i].image;
        }
        d->push_descriptor_set(d->cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 1, count < GPU_PUSH_PENDING_MAX ? count : GPU_PUSH_PENDING_MAX, list);
        break;
      }
      case GPU_TAPE_VERTEX_BUFFER: {
        const GpuTapeBuffer* e = (const GpuTapeBuffer*)body;
        vkCmdBindVertexBuffers(d->cmd, 0, 1, &e->buffer, &e->offset);
        break;
      }
      case GPU_TAPE_INDEX_BUFFER: {
        const GpuTapeBuffer* e = (const GpuTapeBuffer*)body;
        vkCmdBindIndexBuffer(d->cmd, e->buffer, e->offset, (VkIndexType)e->index_type);
        break;
      }
      case GPU_TAPE_VIEWPORTS: {
        const GpuTapeViewports* e = (const GpuTapeViewports*)body;
        // Takes the flag bit off the count before use; the flag itself decides on the next line
        // whether viewports are set.
        const u32 count = e->count & 0x7FFFFFFFu;
        if (!(e->count & 0x80000000u)) vkCmdSetViewport(d->cmd, 0, count, e->viewports);
        vkCmdSetScissor(d->cmd, 0, count, e->scissors);
        break;
      }
      case GPU_TAPE_DRAW: {
        const GpuTapeDraw* e = (const GpuTapeDraw*)body;
        vkCmdDraw(d->cmd, e->count, e->instances, 0, 0);
        break;
      }
      case GPU_TAPE_DRAW_INDEXED: {
        const GpuTapeDraw* e = (const GpuTapeDraw*)body;
        vkCmdDrawIndexed(d->cmd, e->count, e->instances, e->first, 0, e->first_instance);
        break;
      }
      default: QX_ASSERTF(false, "a tape entry of no known kind"); break;
    }
    at += h->size;
  }
}

// ---------------------------------------------------------------------------------------------
// Scopes

void gpu_vk_begin_rendering(const VkRenderingInfo* info, const GpuVkScopeImages* images) {
  // Opens a scope directly, or holds it back for replay when the device needs that, the scope has
  // a view mask and its images are given. A held scope puts nothing in the command buffer until
  // gpu_vk_end_rendering, so its attachments and starting state are copied here.
  GpuDevice* d = g_gpu;
  if (!d->multiview_replay || info->viewMask == 0 || !images) {
    vkCmdBeginRendering(d->cmd, info);
    return;
  }
  GpuVkReplay* t = &d->replay;
  QX_ASSERTF(!t->recording, "a rendering scope is already open");
  QX_ASSERTF(info->colorAttachmentCount <= 8, "too many colour attachments");
  // The attachment pointers inside this copy still lead to the caller's structures. Later they are
  // tested for null only; the contents come from the copies made below.
  t->info = *info;
  for (u32 i = 0; i < info->colorAttachmentCount; i++) t->colors[i] = info->pColorAttachments[i];
  if (info->pDepthAttachment) t->depth = *info->pDepthAttachment;
  if (info->pStencilAttachment) t->stencil = *info->pStencilAttachment;
  memcpy(t->color_images, images->colors, sizeof(t->color_images));
  memcpy(t->color_resolves, images->color_resolves, sizeof(t->color_resolves));
  t->depth_image = images->depth;
  t->depth_resolve = images->depth_resolve;
  t->tape_size = 0;
  // What the layers start from: the bound pipeline, the bindless set and the pushed constants.
  GpuRenderPipelineRecord* r = d->current_pipeline ? gpu_vk_render(d->current_pipeline) : nullptr;
  // A handle that no longer resolves counts as no pipeline, and the replay then has nothing to
  // bind before the first draw.
  t->entry_pipeline = r ? d->current_pipeline : 0;
  t->entry_state = VK_NULL_HANDLE;
  t->entry_constant = 0;
  t->entry_coverage_free = 0;
  if (r && r->objects && r->desc) {
    // A program that reads the constant was bound with the device's current value; another one
    // uses the value in its description. The loop below looks for the pipeline built for that
    // value and keeps the base pipeline when there is none.
    t->entry_constant = r->reads_program_constant ? d->bound_program_constant : r->desc->program_constant;
    t->entry_state = r->objects->pipeline;
    for (u32 i = 0; r->reads_program_constant && i < r->objects->constant_variant_count; i++)
      if (r->objects->constant_values[i] == t->entry_constant) t->entry_state = r->objects->constant_variants[i];
  }
  t->entry_set = d->bindless_set;
  t->entry_push_size = t->push_size;
  // A second copy is needed because pushes inside the scope overwrite push_bytes, while every
  // layer has to start from the values before the scope.
  memcpy(t->entry_push_bytes, t->push_bytes, t->push_size);
  t->recording = 1;
}

// Closes a direct scope, or records a held one: for each bit in the view mask it begins a
// one-layer scope, plays the whole tape into it and ends it.
void gpu_vk_end_rendering(void) {
  GpuDevice* d = g_gpu;
  GpuVkReplay* t = &d->replay;
  if (!t->recording) {
    vkCmdEndRendering(d->cmd);
    return;
  }
  // Cleared before the replay, so that commands from here on go to the command buffer again.
  t->recording = 0;
  t->scopes++;
  // Highest set bit plus one. A mask of 0b101 has 29 leading zeros, so views is 3 and the loop
  // draws layers 0 and 2 and skips 1. The mask is not 0 here, since begin passes such scopes
  // straight through; __builtin_clz is undefined for 0.
  const u32 views = 32 - (u32)__builtin_clz(t->info.viewMask);
  for (u32 layer = 0; layer < views; layer++) {
    if (!((t->info.viewMask >> layer) & 1)) continue;
    // Fresh copies for every layer, because the views put into them below differ from layer to
    // layer.
    VkRenderingAttachmentInfo colors[8], depth = t->depth, stencil = t->stencil;
    VkRenderingInfo ri = t->info;
    // The attachments become one-layer views, so the layer choice lies in the view and the scope
    // itself is an ordinary one with a single layer.
    ri.viewMask = 0;
    ri.layerCount = 1;
    for (u32 i = 0; i < t->info.colorAttachmentCount; i++) {
      colors[i] = t->colors[i];
      if (colors[i].imageView) colors[i].imageView = gpu_vk_layer_view(t->color_images[i], layer);
      if (colors[i].resolveImageView) colors[i].resolveImageView = gpu_vk_layer_view(t->color_resolves[i], layer);
    }
    ri.pColorAttachments = colors;
    if (t->info.pDepthAttachment) {
      depth.imageView = gpu_vk_layer_view(t->depth_image, layer);
      if (depth.resolveImageView) depth.resolveImageView = gpu_vk_layer_view(t->depth_resolve, layer);
      ri.pDepthAttachment = &depth;
    }
    if (t->info.pStencilAttachment) {
      // Stencil shares the image given for depth; the scope's images have no separate stencil
      // entry.
      stencil.imageView = gpu_vk_layer_view(t->depth_image, layer);
      if (stencil.resolveImageView) stencil.resolveImageView = gpu_vk_layer_view(t->depth_resolve, layer);
      ri.pStencilAttachment = &stencil;
    }
    vkCmdBeginRendering(d->cmd, &ri);
    gpu_vk_replay_layer(layer);
    vkCmdEndRendering(d->cmd);
  }
  t->tape_size = 0;
}

// Frees the tape and returns it to its empty state, from which a later push would allocate anew.
void gpu_vk_replay_shutdown(void) {
  GpuVkReplay* t = &g_gpu->replay;
  if (t->tape) os_mem_free(t->tape, t->tape_capacity);
  t->tape = nullptr;
  t->tape_size = t->tape_capacity = 0;
  t->recording = 0;
}
