// Resource states and barriers: the layer keeps its own state numbers per buffer and per texture
// subresource and records Vulkan barriers from one translation table (state -> image layout,
// stages, access). Barriers are recorded at once, batched, or kept on the pending out-of-frame
// list, where transitions of one subresource merge and cancel.
#include <string.h>

#include "engine/gpu/gpu_internal.h"
#include "os/core/os_log.h"

// ---------------------------------------------------------------------------------------------
// The translation table

static const VkPipelineStageFlags2 GPU_VK_SHADER_STAGES =
    VK_PIPELINE_STAGE_2_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;

// One row gives what a single state bit means to Vulkan. The layout matters only for images;
// stages and access serve both sides of a barrier, as source when the state is left and as
// destination when it is entered.
struct GpuVkStateBit {
  u32 bit;
  VkImageLayout layout;
  VkPipelineStageFlags2 stages;
  VkAccessFlags2 access;
};

// Each row is matched by its bit, so a state made of several bits picks up several rows. Row order
// does not change the result, because stages and access are OR-ed and differing layouts end as
// GENERAL whichever comes first.
static const GpuVkStateBit g_gpu_state_bits[] = {
    {GPU_STATE_VERTEX_AND_CONSTANT_BUFFER, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
     VK_PIPELINE_STAGE_2_VERTEX_ATTRIBUTE_INPUT_BIT | GPU_VK_SHADER_STAGES,
     VK_ACCESS_2_VERTEX_ATTRIBUTE_READ_BIT | VK_ACCESS_2_UNIFORM_READ_BIT},
    {GPU_STATE_INDEX_BUFFER, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_2_INDEX_INPUT_BIT,
     VK_ACCESS_2_INDEX_READ_BIT},
    {GPU_STATE_RENDER_TARGET, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
     VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT},
    {GPU_STATE_UNORDERED_ACCESS, VK_IMAGE_LAYOUT_GENERAL, GPU_VK_SHADER_STAGES,
     VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT},
    {GPU_STATE_DEPTH_WRITE, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
     VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
     VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT},
    {GPU_STATE_DEPTH_READ, VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL,
     VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT | GPU_VK_SHADER_STAGES,
     VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_2_SHADER_SAMPLED_READ_BIT},
    {GPU_STATE_NON_PIXEL_SHADER_RESOURCE, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
     VK_PIPELINE_STAGE_2_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
     VK_ACCESS_2_SHADER_SAMPLED_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_UNIFORM_READ_BIT},
    {GPU_STATE_PIXEL_SHADER_RESOURCE, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
     VK_ACCESS_2_SHADER_SAMPLED_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_UNIFORM_READ_BIT},
    {0x100, VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT},
    {GPU_STATE_INDIRECT_ARGUMENT, VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_DRAW_INDIRECT_BIT,
     VK_ACCESS_2_INDIRECT_COMMAND_READ_BIT},
    {GPU_STATE_COPY_DEST, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT,
     VK_ACCESS_2_TRANSFER_WRITE_BIT},
    {GPU_STATE_COPY_SOURCE, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT,
     VK_ACCESS_2_TRANSFER_READ_BIT},
    {GPU_STATE_RESOLVE_DEST, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
     VK_PIPELINE_STAGE_2_RESOLVE_BIT | VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT},
    {GPU_STATE_RESOLVE_SOURCE, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
     VK_PIPELINE_STAGE_2_RESOLVE_BIT | VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT},
};

// Starts from the widest answer, GENERAL with all commands and all memory access, and narrows it
// by OR-ing the rows whose bits are set. COPY_DEST alone gives TRANSFER_DST_OPTIMAL; DEPTH_READ
// with PIXEL_SHADER_RESOURCE gives GENERAL, since their layouts differ, with the stages and access
// of both.
GpuVkStateInfo gpu_vk_state_info(u32 state, bool image) {
  GpuVkStateInfo info = {VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                         VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT};
  // COMMON keeps the widest answer. For an image on the "before" side, gpu_vk_record_barriers then
  // replaces the layout with the tracked one.
  if (state == GPU_STATE_COMMON) return info;
  info.stages = 0;
  info.access = 0;
  // Tells a layout taken from a row from the GENERAL default; without it the first row would be
  // compared with that default and nearly every state would end as GENERAL.
  bool first = true;
  for (const GpuVkStateBit& b : g_gpu_state_bits) {
    if (!(state & b.bit)) continue;
    info.stages |= b.stages;
    info.access |= b.access;
    // Combined read states share one layout when their bits agree, else GENERAL.
    if (first)
      info.layout = b.layout;
    else if (info.layout != b.layout)
      info.layout = VK_IMAGE_LAYOUT_GENERAL;
    first = false;
  }
  if (!image) info.layout = VK_IMAGE_LAYOUT_UNDEFINED;
  // No row matched, so the state is unknown here. Full stages and access are restored, because
  // zero masks would make a barrier that waits for nothing.
  if (first) {
    info.stages = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    info.access = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
  }
  return info;
}

// ---------------------------------------------------------------------------------------------
// Recording

// Keeps the image's recorded layout (what the bindless slots name it in).
static void gpu_vk_note_layout(GpuResource* r, u32 sub, VkImageLayout layout) {
  // r->layout is the one layout shared by the whole image, or MAX_ENUM when subresources differ.
  // The per-subresource array is created only when a single subresource of a larger image changes;
  // a whole-image change brings all entries back into agreement.
  GpuDevice* d = g_gpu;
  VkImageLayout before = r->layout;
  u32 count = r->mip_count * r->layer_count;
  if (sub == GPU_ALL_SUBRESOURCES || count == 1) {
    r->layout = layout;
    if (r->sub_layouts)
      for (u32 i = 0; i < count; i++) r->sub_layouts[i] = layout;
  } else {
    // While no array exists the image is uniform, so r->layout is still a real layout and can seed
    // every entry before the one that changed is overwritten.
    if (!r->sub_layouts) {
      r->sub_layouts = (VkImageLayout*)allocator_alloc(&d->heap_allocator, sizeof(VkImageLayout) * count);
      for (u32 i = 0; i < count; i++) r->sub_layouts[i] = r->layout;
    }
    if (sub < count) r->sub_layouts[sub] = layout;
    // Entry 0 is the candidate and a single mismatch turns it into MAX_ENUM. With layouts {A, A,
    // B} the result is MAX_ENUM; once the third entry becomes A too, it is A again.
    r->layout = r->sub_layouts[0];
    for (u32 i = 1; i < count; i++)
      if (r->sub_layouts[i] != r->layout) r->layout = VK_IMAGE_LAYOUT_MAX_ENUM;
  }
  // Only a change of the collapsed value of an image that sits in a slot marks the bindless
  // layouts dirty, so repeated barriers to the same layout cost nothing here.
  if (r->in_slot && r->layout != before) d->bindless_layouts_dirty = 1;
}

// The key by which the pending list decides that two barriers concern the same resource. An
// aliasing barrier is filed under the resource that takes over the memory.
static GpuResource* gpu_vk_barrier_resource(const GpuBarrier* b) {
  return b->type == GPU_BARRIER_ALIASING ? b->aliasing.after : b->transition.resource;
}

// Turns a list of barriers into a single vkCmdPipelineBarrier2. Barriers in one call have no order
// among themselves, so a caller that needs two successive transitions of one subresource must
// split them over two calls, as gpu_vk_flush_pending_barriers does.
void gpu_vk_record_barriers(VkCommandBuffer cmd, u32 count, const GpuBarrier* barriers) {
  GpuDevice* d = g_gpu;
  if (!count || !cmd) return;
  VkImageMemoryBarrier2 image_stack[GPU_BARRIER_BATCH_MAX];
  VkBufferMemoryBarrier2 buffer_stack[GPU_BARRIER_BATCH_MAX];
  VkImageMemoryBarrier2* images = image_stack;
  VkBufferMemoryBarrier2* buffers = buffer_stack;
  // Each input adds at most one image or buffer entry, so count entries in each array are enough
  // even if all inputs are of one kind. Both arrays move to the heap together.
  if (count > GPU_BARRIER_BATCH_MAX) {
    images = (VkImageMemoryBarrier2*)allocator_alloc(&d->heap_allocator, sizeof(VkImageMemoryBarrier2) * count);
    buffers = (VkBufferMemoryBarrier2*)allocator_alloc(&d->heap_allocator, sizeof(VkBufferMemoryBarrier2) * count);
  }
  // All UAV and aliasing barriers fold into this one global barrier by OR-ing masks. Three UAV
  // barriers and one aliasing barrier still give a memoryBarrierCount of 1.
  VkMemoryBarrier2 memory = {VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
  u32 image_count = 0, buffer_count = 0, memory_count = 0;
  for (u32 i = 0; i < count; i++) {
    const GpuBarrier* b = &barriers[i];
    if (b->type == GPU_BARRIER_UAV) {
      // Storage writes before later storage reads and writes.
      memory.srcStageMask |= GPU_VK_SHADER_STAGES;
      memory.srcAccessMask |= VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT;
      memory.dstStageMask |= GPU_VK_SHADER_STAGES;
      memory.dstAccessMask |= VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT;
      memory_count = 1;
      continue;
    }
    if (b->type == GPU_BARRIER_ALIASING) {
      // Aliased memory may have been written by any command through the other resource, so this
      // waits for all earlier writes and covers all later access. The image layout is not touched
      // here.
      memory.srcStageMask |= VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
      memory.srcAccessMask |= VK_ACCESS_2_MEMORY_WRITE_BIT;
      memory.dstStageMask |= VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
      memory.dstAccessMask |= VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
      memory_count = 1;
      continue;
    }
    GpuResource* r = b->transition.resource;
    if (!r) continue;
    bool image = r->kind == GPU_RESOURCE_IMAGE;
    GpuVkStateInfo before = gpu_vk_state_info(b->transition.before, image);
    GpuVkStateInfo after = gpu_vk_state_info(b->transition.after, image);
    // Buffers have no layout, so only stages and access are used, and the barrier spans the whole
    // buffer whatever subresource the transition names.
    if (!image) {
      VkBufferMemoryBarrier2* bb = &buffers[buffer_count++];
      memset(bb, 0, sizeof(*bb));
      bb->sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER_2;
      bb->srcStageMask = before.stages;
      bb->srcAccessMask = before.access;
      bb->dstStageMask = after.stages;
      bb->dstAccessMask = after.access;
      bb->srcQueueFamilyIndex = bb->dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      bb->buffer = r->buffer;
      bb->offset = 0;
      bb->size = VK_WHOLE_SIZE;
      continue;
    }
    VkImageMemoryBarrier2* ib = &images[image_count++];
    memset(ib, 0, sizeof(*ib));
    ib->sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    // COMMON is UNDEFINED for an image never written, else what the image was last left in.
    if (b->transition.before == GPU_STATE_COMMON) {
      before.layout = r->common_layout;
      // An image with no contents yet has no earlier work to wait for, so the source side becomes
      // empty instead of the all-commands mask that COMMON translates to.
      if (r->common_layout == VK_IMAGE_LAYOUT_UNDEFINED) {
        before.stages = VK_PIPELINE_STAGE_2_NONE;
        before.access = VK_ACCESS_2_NONE;
      }
    }
    // An old layout of UNDEFINED lets the driver drop the contents. Source stages and access stay
    // as computed, so earlier use of the image is still waited for.
    if (b->flags & GPU_BARRIER_FLAG_DISCARD) before.layout = VK_IMAGE_LAYOUT_UNDEFINED;
    // COMMON translates to GENERAL, and remembering it makes a later barrier out of COMMON name
    // the layout the image is really in rather than UNDEFINED.
    if (b->transition.after == GPU_STATE_COMMON) r->common_layout = after.layout;
    ib->srcStageMask = before.stages;
    ib->srcAccessMask = before.access;
    ib->dstStageMask = after.stages;
    ib->dstAccessMask = after.access;
    ib->oldLayout = before.layout;
    ib->newLayout = after.layout;
    ib->srcQueueFamilyIndex = ib->dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    ib->image = r->image;
    // Subresources are numbered mip first, then layer: index = mip + layer * mip_count. With 4
    // mips, index 6 is mip 2 (6 % 4) of layer 1 (6 / 4). gpu_vk_transition_subresources builds its
    // index the same way.
    u32 sub = b->transition.subresource;
    if (sub == GPU_ALL_SUBRESOURCES)
      ib->subresourceRange = {r->aspect, 0, r->mip_count, 0, r->layer_count};
    else
      ib->subresourceRange = {r->aspect, sub % r->mip_count, 1, sub / r->mip_count, 1};
    gpu_vk_note_layout(r, sub, after.layout);
  }
  VkDependencyInfo dep = {VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  dep.memoryBarrierCount = memory_count;
  dep.pMemoryBarriers = &memory;
  dep.bufferMemoryBarrierCount = buffer_count;
  dep.pBufferMemoryBarriers = buffers;
  dep.imageMemoryBarrierCount = image_count;
  dep.pImageMemoryBarriers = images;
  // Nothing is left to record when each input was a transition without a resource. Otherwise the
  // counter grows by the input count, so barriers folded into the global one are still counted
  // singly.
  if (memory_count || buffer_count || image_count) {
    vkCmdPipelineBarrier2(cmd, &dep);
    d->barriers_recorded += count;
    d->barrier_calls++;
  }
  // Testing one pointer is enough, since both arrays came from the heap or neither did.
  if (images != image_stack) {
    allocator_free(&d->heap_allocator, images);
    allocator_free(&d->heap_allocator, buffers);
  }
}

// Records at once, into the frame's command buffer while a frame is open and into the batch list
// otherwise. gpu_submit_barrier also comes here for unbatched barriers inside a frame.
void gpu_vk_out_of_frame_barriers(u32 count, const GpuBarrier* barriers) {
  GpuDevice* d = g_gpu;
  VkCommandBuffer cmd = d->in_frame ? d->cmd : gpu_vk_buffer_batch_list();
  if (!cmd) {
    LOG_ERROR("gpu", "vulkan: no direct allocator for % out-of-frame barrier(s)", count);
    return;
  }
  gpu_vk_record_barriers(cmd, count, barriers);
}

// Closes the gap by shifting the tail down, which keeps the remaining barriers in submission
// order; swapping in the last entry would break that. Returns the new count, and the entry after
// the removed one now sits at the same index.
u32 gpu_vk_pending_barrier_remove(u32 index) {
  GpuList* list = &g_gpu->pending_barriers;
  GpuBarrier* items = (GpuBarrier*)list->items;
  QX_ASSERT(index < list->count);
  memmove(&items[index], &items[index + 1], sizeof(GpuBarrier) * (list->count - index - 1));
  return --list->count;
}

// Replays the list in order, cut into runs in which each resource occurs once. For A, B, A, C the
// second A ends the first run: [A, B] is recorded, then [A, C]. Different subresources of one
// resource also split a run, since only the resource is compared.
void gpu_vk_flush_pending_barriers(VkCommandBuffer cmd) {
  GpuDevice* d = g_gpu;
  GpuList* list = &d->pending_barriers;
  GpuBarrier* items = (GpuBarrier*)list->items;
  u32 start = 0;
  // Runs end before a resource would occur twice in one call.
  for (u32 i = 0; i < list->count; i++) {
    GpuResource* r = gpu_vk_barrier_resource(&items[i]);
    for (u32 j = start; j < i; j++)
      if (gpu_vk_barrier_resource(&items[j]) == r) {
        gpu_vk_record_barriers(cmd, i - start, items + start);
        start = i;
        break;
      }
  }
  // The last run has no repeat to end it, so it is recorded here. For an empty list both values
  // are 0 and nothing is recorded.
  if (list->count > start) gpu_vk_record_barriers(cmd, list->count - start, items + start);
  list->count = 0;
}

// Opens a batch: until gpu_vk_batch_submit, barriers submitted inside a frame are collected in
// d->batch. Batches do not nest, as a second begin resets the count.
void gpu_vk_batch_begin(void) {
  g_gpu->batch_count = 0;
  g_gpu->batching = 1;
}

void gpu_vk_batch_submit(void) {
  GpuDevice* d = g_gpu;
  if (d->batch_count && d->in_frame) gpu_vk_record_barriers(d->cmd, d->batch_count, d->batch);
  d->batch_count = 0;
  d->batching = 0;
}

// Routes a barrier by device state. Inside a frame it is recorded at once or copied into the open
// batch; outside a frame it goes to the pending list, where it may merge with an earlier one. The
// barrier is copied, so the caller's struct may be a local.
void gpu_submit_barrier(const GpuBarrier* barrier) {
  GpuDevice* d = g_gpu;
  if (!d || d->lost) return;
  if (d->in_frame) {
    if (!d->batching) {
      gpu_vk_out_of_frame_barriers(1, barrier);
    } else if (d->batch_count == GPU_BARRIER_BATCH_MAX) {
      LOG_WARN("gpu", "gpu_submit_barrier: batched barrier overflow, submitting immediately");
      gpu_vk_out_of_frame_barriers(1, barrier);
    } else {
      d->batch[d->batch_count++] = *barrier;
    }
    return;
  }
  GpuList* list = &d->pending_barriers;
  GpuBarrier* items = (GpuBarrier*)list->items;
  GpuResource* r = gpu_vk_barrier_resource(barrier);
  // Searches from the newest entry back. The test-then-decrement form suits the unsigned index and
  // does nothing on an empty list.
  for (u32 i = list->count; i-- > 0;) {
    if (gpu_vk_barrier_resource(&items[i]) != r) continue;
    if (items[i].type == GPU_BARRIER_TRANSITION && barrier->type == GPU_BARRIER_TRANSITION &&
        items[i].transition.subresource == barrier->transition.subresource) {
      // A pending A -> B followed by B -> C becomes A -> C. If C -> A follows, the entry becomes A
      // -> A and is removed, so no barrier is left.
      items[i].transition.after = barrier->transition.after;
      if (items[i].transition.before == items[i].transition.after) gpu_vk_pending_barrier_remove(i);
      return;
    }
    // Only the newest entry of this resource may absorb the barrier. Merging into an older one
    // would move the change ahead of the entry in between, for example a whole-resource transition
    // standing between two changes of one mip.
    break;
  }
  GpuBarrier* at = (GpuBarrier*)gpu_list_push(list, sizeof(GpuBarrier));
  *at = *barrier;
}

// ---------------------------------------------------------------------------------------------
// Texture states

void gpu_vk_texture_init_states(GpuTextureRecord* t, u32 mips, u32 layers, u32 state, u32 use) {
  // Sets up tracking only and records no barrier, so the state passed in must be the one the
  // resource is really in. It replaces the array pointers without freeing old ones and therefore
  // expects a record that has none.
  GpuDevice* d = g_gpu;
  // Zero counts become 1, so there is at least one subresource; gpu_vk_transition_texture reads
  // sub_states[0] without a check.
  t->mip_count = mips ? mips : 1;
  t->layer_count = layers ? layers : 1;
  u32 n = t->mip_count * t->layer_count;
  t->sub_states = (u32*)allocator_alloc(&d->heap_allocator, sizeof(u32) * n);
  t->sub_uses = (u32*)allocator_alloc(&d->heap_allocator, sizeof(u32) * n);
  for (u32 i = 0; i < n; i++) {
    t->sub_states[i] = state;
    t->sub_uses[i] = use;
  }
  t->state = state;
  t->use = use;
}

// Submits the barrier but leaves the tracked states alone; the callers update them afterwards.
static void gpu_vk_texture_transition_barrier(GpuTextureRecord* t, u32 subresource, u32 before, u32 after) {
  GpuBarrier b = {};
  b.type = GPU_BARRIER_TRANSITION;
  b.transition.resource = t->resource;
  b.transition.subresource = subresource;
  b.transition.before = before;
  b.transition.after = after;
  gpu_submit_barrier(&b);
}

// Returns 1 when no first use is outstanding or it has just been settled, and 0 while the upload
// is open or the fence still holds ~0. Settling moves the whole texture from COMMON to
// shader-readable and clears the fence, so it happens once.
u32 gpu_vk_texture_first_use(GpuTextureRecord* t) {
  if (!t->first_use_fence) return 1;
  if (t->upload_open || t->first_use_fence == ~0ull) return 0;
  gpu_vk_set_texture_state(t, GPU_STATE_ALL_SHADER_RESOURCE, GPU_ACCESS_READ);
  t->first_use_fence = 0;
  GpuBarrier b = {};
  b.type = GPU_BARRIER_TRANSITION;
  b.transition.resource = t->resource;
  b.transition.subresource = GPU_ALL_SUBRESOURCES;
  b.transition.before = GPU_STATE_COMMON;
  b.transition.after = GPU_STATE_ALL_SHADER_RESOURCE;
  // Recorded directly rather than through gpu_submit_barrier, so an open batch cannot delay it
  // behind the commands that follow.
  gpu_vk_out_of_frame_barriers(1, &b);
  return 1;
}

// Changes only the tracked values, for all subresources and the texture as a whole. The matching
// barrier has to come from the caller.
void gpu_vk_set_texture_state(GpuTextureRecord* t, u32 state, u32 use) {
  u32 n = t->mip_count * t->layer_count;
  for (u32 i = 0; i < n; i++) {
    t->sub_states[i] = state;
    t->sub_uses[i] = use;
  }
  t->state = state;
  t->use = use;
}

void gpu_vk_transition_subresources(GpuTextureRecord* t, u32 first_mip, u32 mip_count, u32 first_layer, u32 layer_count,
                                    u32 state, u32 use) {
  if (t->external) return;
  // Must come before the tracked states are read: settling the first use rewrites them all, and a
  // "before" state taken earlier would be out of date.
  if (g_gpu->in_frame && t->first_use_fence) gpu_vk_texture_first_use(t);
  // Ranges are cut at the texture's end. With 10 mips, first_mip 8 and mip_count 4 give mips 8 and
  // 9; a start beyond the end gives an empty loop.
  u32 layer_end = first_layer + layer_count < t->layer_count ? first_layer + layer_count : t->layer_count;
  u32 mip_end = first_mip + mip_count < t->mip_count ? first_mip + mip_count : t->mip_count;
  for (u32 layer = first_layer; layer < layer_end; layer++)
    for (u32 mip = first_mip; mip < mip_end; mip++) {
      u32 i = mip + layer * t->mip_count;
      // A subresource already in the wanted state gets no transition, only its new use. The
      // whole-texture t->state is not changed by this function, so sub_states is the array to
      // trust after a partial transition.
      if (t->sub_states[i] != state) {
        gpu_vk_texture_transition_barrier(t, i, t->sub_states[i], state);
        t->sub_states[i] = state;
      }
      t->sub_uses[i] = use;
    }
}

void gpu_vk_transition_texture(GpuTextureRecord* t, u32 state, u32 use) {
  if (t->external) return;
  if (g_gpu->in_frame && t->first_use_fence) gpu_vk_texture_first_use(t);
  u32 n = t->mip_count * t->layer_count;
  // Uniformity is judged from sub_states, not t->state, which a partial transition leaves as it
  // was. A uniform texture needs one barrier for all subresources; a mixed one needs a barrier per
  // subresource, because each must name its own "before" state.
  u32 common = t->sub_states[0];
  bool uniform = true;
  for (u32 i = 1; i < n && uniform; i++) uniform = t->sub_states[i] == common;
  if (!uniform)
    gpu_vk_transition_subresources(t, 0, t->mip_count, 0, t->layer_count, state, use);
  else if (common != state)
    gpu_vk_texture_transition_barrier(t, GPU_ALL_SUBRESOURCES, common, state);
  gpu_vk_set_texture_state(t, state, use);
}

// GPU_INVALID_INDEX marks an access with no texture state, and both public texture functions then
// return without touching the texture.
static u32 gpu_texture_access_state(u32 access) {
  switch (access) {
    case GPU_ACCESS_READ: return GPU_STATE_ALL_SHADER_RESOURCE;
    case GPU_ACCESS_STORAGE: return GPU_STATE_UNORDERED_ACCESS;
    case GPU_ACCESS_COLOR_TARGET: return GPU_STATE_RENDER_TARGET;
    case GPU_ACCESS_DEPTH_WRITE: return GPU_STATE_DEPTH_WRITE;
    case GPU_ACCESS_COPY_SOURCE: return GPU_STATE_COPY_SOURCE;
    case GPU_ACCESS_COPY_DEST: return GPU_STATE_COPY_DEST;
    default: return GPU_INVALID_INDEX;
  }
}

void gpu_texture_barrier(GpuTexture texture, u32 access) {
  if (!g_gpu || g_gpu->lost) return;
  u32 state = gpu_texture_access_state(access);
  GpuTextureRecord* t = gpu_vk_texture(texture);
  if (state == GPU_INVALID_INDEX || !t) return;
  gpu_vk_transition_texture(t, state, access);
}

// Applies to the given mips in all layers of the texture; mips beyond the last one are ignored.
void gpu_texture_barrier_subresource(GpuTexture texture, u32 mip, u32 mip_count, u32 access) {
  if (!g_gpu || g_gpu->lost) return;
  u32 state = gpu_texture_access_state(access);
  GpuTextureRecord* t = gpu_vk_texture(texture);
  if (state == GPU_INVALID_INDEX || !t) return;
  gpu_vk_transition_subresources(t, mip, mip_count, 0, t->layer_count, state, access);
}

// ---------------------------------------------------------------------------------------------
// Buffer barriers

void gpu_buffer_barrier(GpuBuffer buffer, u32 access) {
  GpuDevice* d = g_gpu;
  if (!d || d->lost) return;
  GpuBufferRecord* b = gpu_vk_buffer(buffer);
  if (!b || !b->resource) return;
  GpuBarrier uav = {};
  uav.type = GPU_BARRIER_UAV;
  uav.uav.resource = b->resource;
  // 1. A GPU-writable buffer read after storage: a UAV barrier, the state stays.
  if (b->usage == GPU_USAGE_GPU_WRITE && access == GPU_ACCESS_READ) {
    // The buffer stays in UNORDERED_ACCESS across reads, so the next storage access needs no
    // transition and takes the UAV barrier further down instead. In another state only last_access
    // is updated.
    if (b->state == GPU_STATE_UNORDERED_ACCESS) gpu_submit_barrier(&uav);
    b->last_access = access;
    return;
  }
  // A read reaches this switch only for buffers whose usage is not GPU_WRITE. An access not listed
  // returns before the state or last_access is changed.
  u32 target;
  switch (access) {
    case GPU_ACCESS_READ: target = GPU_STATE_GENERIC_READ; break;
    case GPU_ACCESS_STORAGE: target = GPU_STATE_UNORDERED_ACCESS; break;
    case GPU_ACCESS_INDIRECT: target = GPU_STATE_INDIRECT_ARGUMENT; break;
    case GPU_ACCESS_COPY_SOURCE: target = GPU_STATE_COPY_SOURCE; break;
    case GPU_ACCESS_COPY_DEST: target = GPU_STATE_COPY_DEST; break;
    default: return;
  }
  // 2. Indirect arguments written as storage: the UAV barrier first.
  if (b->usage == GPU_USAGE_GPU_WRITE && access == GPU_ACCESS_INDIRECT && b->state == GPU_STATE_UNORDERED_ACCESS)
    gpu_submit_barrier(&uav);
  if (target == b->state) {
    // Storage after storage keeps the state, yet the second pass must see the writes of the first,
    // so a UAV barrier stands in for the transition. Other repeated states submit nothing.
    if (target == GPU_STATE_UNORDERED_ACCESS) gpu_submit_barrier(&uav);
  } else {
    GpuBarrier t = {};
    t.type = GPU_BARRIER_TRANSITION;
    t.transition.resource = b->resource;
    t.transition.subresource = GPU_ALL_SUBRESOURCES;
    t.transition.before = b->state;
    t.transition.after = target;
    gpu_submit_barrier(&t);
    // The tracked state moves on at submission, even if the barrier is still batched or pending.
    // The next "before" thus equals this "after", which the merging in gpu_submit_barrier relies
    // on.
    b->state = target;
  }
  b->last_access = access;
}
