// Staged buffers: a mapped upload copy and a device buffer of the same size, element ranges from
// an append position or an offset allocator, at most 16 dirty ranges merged at 1 KiB, uploads
// through the frame's dynamic arena (the staging ring when it is full), doubling growth up to the
// ceiling, and the out-of-memory report that names the setting to raise.
#include <string.h>

#include "engine/gpu/gpu_internal.h"
#include "os/core/os_log.h"

// Hands out element ranges in a buffer that the CPU fills and the GPU reads. An allocation picks
// an offset, grows both copies if the range ends past the committed size, and updates the usage
// counters. Callers write into the mapped copy and mark what they touched; a flush then records
// copies of just those spans into the device buffer. Offsets, counts and dirty spans are in
// elements, and become bytes only when multiplied by the stride. Running out of room ends the
// program, except in the ensure call, which returns 0.
static constexpr u32 GPU_STAGED_DEFAULT_NODES = 0x20000;
static constexpr u32 GPU_STAGED_NO_TOKEN = 0xFFFFFFFFu;

static const char* gpu_staged_name(const GpuStagedBuffer* b) { return b->name ? b->name : "(unnamed)"; }

// Composes the out-of-memory report and stops the program with it.
static void gpu_staged_buffer_refuse(GpuStagedBuffer* b, const char* reason, u32 n) {
  u64 stride = b->stride;
  // The upper half of the allocator's answer is the size of the range in elements. An append-only
  // buffer has a single free range, from the used position to the ceiling.
  u64 largest = b->offset_allocator ? (oa_largest_free(b->offset_allocator) >> 32) * stride
                                    : (u64)(b->ceiling > b->used ? b->ceiling - b->used : 0) * stride;
  u64 memory = g_gpu ? g_gpu->adapter.video_memory : 0;
  char report[1024];
  u64 len = format_textf(report, sizeof(report),
                         "staged buffer '%' out of memory (%): requested %, in use %, largest free %, committed %, ceiling %, "
                         "live ranges %, GPU memory %",
                         gpu_staged_name(b), reason, fmt_bytes((u64)n * stride), fmt_bytes((u64)b->used * stride), fmt_bytes(largest),
                         fmt_bytes((u64)b->committed * stride), fmt_bytes((u64)b->ceiling * stride),
                         b->offset_allocator ? b->live_ranges : 1u, fmt_bytes(memory));
  if (b->raise_setting) format_textf(report + len, sizeof(report) - len, "; raise %", b->raise_setting);
  QX_FATAL("%", report);
}

void gpu_staged_buffer_create(GpuStagedBuffer* out, const GpuStagedBufferDesc* desc) {
  u32 ceiling = desc->initial_count > desc->max_count ? desc->initial_count : desc->max_count;
  // Address space is reserved only if the buffer can still grow. With 1000 initial elements, a
  // maximum of 4000 and a stride of 16, the buffer starts at 16000 bytes with 64000 reserved; with
  // 4000 and 4000 the reserve is 0 and the full ceiling counts as committed.
  u64 reserve = desc->initial_count < desc->max_count ? (u64)desc->max_count * desc->stride : 0;
  memset(out, 0, sizeof(*out));
  out->ceiling = ceiling;
  out->stride = desc->stride;
  out->gpu_writable = desc->gpu_writable ? 1 : 0;
  GpuBufferDesc bd = {};
  bd.type = desc->kind;
  bd.usage = GPU_USAGE_UPLOAD;
  bd.size = (u32)((u64)desc->initial_count * desc->stride);
  bd.stride = desc->stride;
  bd.label = desc->name;
  bd.reserve_size = reserve > GPU_MAX_BUFFER_SIZE ? (u32)GPU_MAX_BUFFER_SIZE : (u32)reserve;
  if (g_gpu) out->upload_buffer = gpu_vk_make_buffer(&bd, 0);
  // Only the usage changes between the two calls, so both buffers have the same size, stride and
  // reserve.
  bd.usage = desc->gpu_writable ? GPU_USAGE_GPU_WRITE : GPU_USAGE_STATIC;
  if (g_gpu) out->device_buffer = gpu_vk_make_buffer(&bd, 0);
  if (desc->initial_count >= desc->max_count) {
    out->committed = ceiling;
  } else {
    u32 held = desc->stride ? gpu_buffer_capacity(out->device_buffer) / desc->stride : 0;
    out->committed = held < ceiling ? held : ceiling;
  }
  out->raise_setting = desc->raise_setting;
  if (desc->allocator) {
    // The allocator is copied into the buffer because destroy and node growth need it after the
    // descriptor is gone.
    out->allocator = *desc->allocator;
    out->offset_allocator = (OffsetAllocator*)allocator_alloc(&out->allocator, sizeof(OffsetAllocator));
    // The range allocator covers the whole ceiling, not just the committed part, so an offset it
    // returns may lie in memory that alloc still has to commit.
    oa_init(out->offset_allocator, ceiling, desc->max_allocations ? desc->max_allocations : GPU_STAGED_DEFAULT_NODES, &out->allocator);
  }
  out->name = desc->name;
  // Without a device there is nothing to create, and nothing is refused.
  if (g_gpu && (!out->upload_buffer || !out->device_buffer)) gpu_staged_buffer_refuse(out, "the gpu buffer could not be created", out->committed);
}

void gpu_staged_buffer_destroy(GpuStagedBuffer* b) {
  if (b->tracked) {
    // The tracker holds a pointer to this peak field, so the pool has to leave the list before the
    // buffer's memory is reused.
    gpu_memory_tracker_remove(&b->peak);
    b->tracked = 0;
  }
  if (b->offset_allocator) {
    oa_release(b->offset_allocator, &b->allocator);
    allocator_free(&b->allocator, b->offset_allocator);
    b->offset_allocator = nullptr;
  }
  if (g_gpu) {
    if (b->upload_buffer) gpu_destroy_buffer(b->upload_buffer);
    if (b->device_buffer) gpu_destroy_buffer(b->device_buffer);
  }
  // With the handles, the allocator pointer and the tracked flag cleared, a second destroy finds
  // nothing left to release.
  b->upload_buffer = 0;
  b->device_buffer = 0;
}

// Grows both buffers to `bytes` (at most the ceiling); false when there is no device or a grow fails.
static bool gpu_staged_grow(GpuStagedBuffer* b, u64 bytes) {
  if (!g_gpu) return false;
  u32 size = bytes > GPU_MAX_BUFFER_SIZE ? (u32)GPU_MAX_BUFFER_SIZE : (u32)bytes;
  if (!gpu_buffer_grow(b->upload_buffer, size) || !gpu_buffer_grow(b->device_buffer, size)) return false;
  u32 held = gpu_buffer_capacity(b->device_buffer) / b->stride;
  // The committed count changes only after both buffers have grown, and it follows the capacity
  // the device buffer actually reached, cut to the ceiling.
  b->committed = held < b->ceiling ? held : b->ceiling;
  return true;
}

// Picks the larger of the need and twice the committed size, then cuts it to the ceiling. With 512
// elements committed, a stride of 16 and a need of 700, the need is 11200 bytes and the doubled
// size 16384, so 16384 wins; a ceiling of 900 elements would limit it to 14400.
static u64 gpu_staged_grow_bytes(const GpuStagedBuffer* b, u64 need) {
  u64 ceiling = (u64)b->ceiling * b->stride;
  u64 doubled = (u64)b->committed * b->stride * 2;
  u64 want = need * b->stride > doubled ? need * b->stride : doubled;
  return want < ceiling ? want : ceiling;
}

// Returns the offset of the first element. The token is what free needs later; an append-only
// buffer gives GPU_STAGED_NO_TOKEN, which free rejects. The refusals do not return, so the code
// after each check can rely on it having passed.
u32 gpu_staged_buffer_alloc(GpuStagedBuffer* b, u32 n, u32* out_token) {
  // Tracking starts with the first allocation, so a buffer that is never allocated from adds no
  // pool.
  if (b->name && !b->tracked) {
    gpu_memory_tracker_add(b->name, &b->peak, b->stride);
    b->tracked = 1;
  }
  u32 offset;
  u32 token = GPU_STAGED_NO_TOKEN;
  if (b->offset_allocator) {
    OffsetAllocator* oa = b->offset_allocator;
    // A zero free_offset is treated as an exhausted node table, so the table is enlarged before
    // the allocation asks for a node.
    if (oa->free_offset == 0 && !oa_grow_nodes(oa, oa->max_allocs * 2 - 4, &b->allocator))
      gpu_staged_buffer_refuse(b, "the range table could not grow", n);
    OffsetAllocation a = oa_alloc(oa, n);
    if (a == OA_NO_SPACE) gpu_staged_buffer_refuse(b, "no free range that large below the ceiling", n);
    b->live_ranges++;
    token = (u32)(a >> 32);
    offset = oa_allocation_offset(a);
  } else {
    offset = b->used;
    // The sum is taken in 64 bits so that a huge request cannot wrap around and pass the test.
    if ((u64)b->used + n > b->ceiling) gpu_staged_buffer_refuse(b, "the ceiling is reached", n);
  }
  if ((u64)offset + n > b->committed) {
    if (b->committed >= b->ceiling) gpu_staged_buffer_refuse(b, "the device refused to grow the buffer", n);
    if (!gpu_staged_grow(b, gpu_staged_grow_bytes(b, (u64)offset + n))) gpu_staged_buffer_refuse(b, "the device refused to grow the buffer", n);
  }
  b->used += n;
  // The tracker reads this high-water mark, so freeing ranges does not lower the usage it reports.
  if (b->used > b->peak) b->peak = b->used;
  // Integer form of a 75 percent test: with a ceiling of 4000 elements it first holds at 3000 in
  // use. The warned flag limits it to one message per buffer.
  if (b->raise_setting && !b->warned && (u64)b->used * 100 >= (u64)b->ceiling * 75) {
    LOG_WARN("gpu", "staged buffer '%' is % percent full: % of % in use (committed %); raise %", gpu_staged_name(b), 75,
             fmt_bytes((u64)b->used * b->stride), fmt_bytes((u64)b->ceiling * b->stride), fmt_bytes((u64)b->committed * b->stride),
             b->raise_setting);
    b->warned = 1;
  }
  if (out_token) *out_token = token;
  return offset;
}

void gpu_staged_buffer_alloc_with_data(GpuStagedRange* out, GpuStagedBuffer* b, const void* data, u32 n) {
  u32 token = 0;
  u32 offset = gpu_staged_buffer_alloc(b, n, &token);
  out->offset = offset;
  out->count = n;
  out->token = token;
  if (data && n) {
    u8* cpu = (u8*)gpu_staged_buffer_ptr(b);
    if (cpu) memcpy(cpu + (u64)offset * b->stride, data, (u64)n * b->stride);
  }
  // The range is marked even when no data was passed, so a caller can reserve it, fill it through
  // the mapped pointer and have it uploaded, as long as the filling is done before the flush.
  gpu_staged_buffer_mark_dirty(b, offset, n);
}

void gpu_staged_buffer_free(GpuStagedBuffer* b, u32 token) {
  QX_ASSERTF(b->offset_allocator != nullptr, "gpu_staged_buffer_free: no offset allocator, buffer is append-only");
  QX_ASSERTF(token != GPU_STAGED_NO_TOKEN, "gpu_staged_buffer_free: invalid alloc token");
  OffsetAllocator* oa = b->offset_allocator;
  QX_ASSERTF(token < oa->max_allocs + 2 && oa->nodes[token].used, "gpu_staged_buffer_free: invalid alloc token");
  // The size has to be read before oa_free, which takes the node back.
  u32 size = oa->nodes[token].data_size;
  // Rebuilds the handle that oa_alloc returned, with the node index in the upper half and the
  // offset in the lower.
  oa_free(oa, ((u64)token << 32) | oa->nodes[token].data_offset);
  if (b->live_ranges) b->live_ranges--;
  b->used = b->used > size ? b->used - size : 0;
}

// Commits room ahead of time without reserving a range: the used count stays the same.
u32 gpu_staged_buffer_ensure(GpuStagedBuffer* b, u32 n) {
  if (b->committed >= n) return 1;
  if (b->committed >= b->ceiling || !g_gpu) return 0;
  return gpu_staged_grow(b, gpu_staged_grow_bytes(b, n)) ? 1 : 0;
}

// Keeps the spans sorted by start and apart from each other. With a stride of 16 the merge
// distance is 64 elements, so marking 150 to 160 next to an existing span of 100 to 110 gives one
// span of 100 to 160.
void gpu_staged_buffer_mark_dirty(GpuStagedBuffer* b, u32 first, u32 count) {
  if (count == 0) return;
  u32 f = first;
  u32 e = first + count;
  u32 g = b->stride ? 1024 / b->stride : 0;
  GpuStagedDirtyRange* r = b->dirty;
  u32 n = b->dirty_count;
  // Marks often arrive in rising order, so the search starts at the last span when that one begins
  // at or before the new one.
  u32 i = n > 0 && r[n - 1].start <= f ? n - 1 : 0;
  while (i < n && (u64)r[i].end + g < f) i++;
  // Spans i up to but not including j touch the new one or lie within the merge distance. They
  // collapse into slot i, and the tail moves down over the rest.
  u32 j = i;
  while (j < n && !((u64)r[j].start > (u64)e + g)) j++;
  if (j > i) {
    r[i].start = r[i].start < f ? r[i].start : f;
    r[i].end = r[j - 1].end > e ? r[j - 1].end : e;
    u32 removed = j - i - 1;
    if (removed) memmove(&r[i + 1], &r[j], (n - j) * sizeof(GpuStagedDirtyRange));
    b->dirty_count = n - removed;
    return;
  }
  // No neighbour is close enough, so the span goes in at its sorted place. The list may briefly
  // hold one more than GPU_STAGED_DIRTY_MAX, so the array needs that spare slot.
  memmove(&r[i + 1], &r[i], (n - i) * sizeof(GpuStagedDirtyRange));
  r[i] = GpuStagedDirtyRange{f, e};
  n++;
  if (n > GPU_STAGED_DIRTY_MAX) {
    u32 k = 0;
    // Over the limit, the two neighbours with the smallest gap are joined. This uploads the clean
    // elements between them as well, but no marked element is lost; on a tie the earliest pair is
    // taken.
    u32 best = r[1].start - r[0].end;
    for (u32 m = 1; m + 1 < n; m++) {
      u32 gap = r[m + 1].start - r[m].end;
      if (gap < best) best = gap, k = m;
    }
    r[k].end = r[k + 1].end;
    memmove(&r[k + 1], &r[k + 2], (n - k - 2) * sizeof(GpuStagedDirtyRange));
    n--;
  }
  b->dirty_count = n;
}

void* gpu_staged_buffer_ptr(GpuStagedBuffer* b) {
  if (!g_gpu || !b->upload_buffer) return nullptr;
  return gpu_buffer_mapped_ptr(b->upload_buffer);
}

// b bytes of the arena at 16-byte alignment, or null when they do not fit.
static u8* gpu_staged_arena_take(Arena* a, u64 bytes) {
  u64 at = align_up_pow2(a->position, 16);
  // The fit is tested before the allocation, so a full arena gives null and the flush can turn to
  // staging memory. From position 100 the block starts at 112.
  if (at > a->committed || bytes > a->committed - at) return nullptr;
  return (u8*)arena_alloc(a, bytes, 16, 0);
}

void gpu_staged_buffer_flush(GpuStagedBuffer* b) {
  GpuDevice* d = g_gpu;
  u32 count = b->dirty_count;
  // The list is emptied before the early returns, so marks made without a device or after its loss
  // are dropped, not saved up. The loop below still reads the spans through the saved count.
  b->dirty_count = 0;
  if (!d || d->lost || count == 0) return;
  GpuBufferRecord* dst = gpu_vk_buffer(b->device_buffer);
  const u8* cpu = (const u8*)gpu_staged_buffer_ptr(b);
  if (!dst || !dst->resource || !cpu) return;
  // Inside a frame the copies go on the frame's list from the slot's dynamic arena; outside one
  // they go on the buffer batch list from the staging ring (the arena's slot may be reused first).
  VkCommandBuffer cmd = d->in_frame ? d->cmd : gpu_vk_buffer_batch_list();
  if (!cmd) {
    LOG_ERROR("gpu", "gpu_staged_buffer_flush: no direct allocator");
    return;
  }
  GpuResource* dedicated[GPU_STAGED_DIRTY_MAX + 1];
  u32 dedicated_count = 0;
  gpu_vk_transition_whole(cmd, dst->resource, dst->state, GPU_STATE_COPY_DEST);
  for (u32 i = 0; i < count; i++) {
    u64 src_offset = (u64)b->dirty[i].start * b->stride;
    u64 bytes = (u64)(b->dirty[i].end - b->dirty[i].start) * b->stride;
    // Spans are cut to the device buffer's size, because a copy command may not reach past the end
    // of its destination.
    if (src_offset + bytes > dst->size) bytes = src_offset < dst->size ? dst->size - src_offset : 0;
    if (bytes == 0) continue;
    u8* at = d->in_frame ? gpu_staged_arena_take(d->dynamic_arenas[d->frame_slot], bytes) : nullptr;
    if (at) {
      // The bytes are captured now, so later CPU writes to the upload copy do not alter a copy
      // that is already recorded.
      memcpy(at, cpu + src_offset, bytes);
      VkBufferCopy copy = {(u64)(at - (u8*)d->dynamic_buffer->mapped), src_offset, bytes};
      vkCmdCopyBuffer(cmd, d->dynamic_buffer->buffer, dst->resource->buffer, 1, &copy);
      continue;
    }
    GpuUploadStaging staging;
    if (!gpu_vk_upload_staging(bytes, &staging, d->in_frame ? 2 : 1)) {
      LOG_ERROR("gpu", "gpu_staged_buffer_flush: upload of % bytes failed", bytes);
      continue;
    }
    memcpy(staging.cpu, cpu + src_offset, bytes);
    VkBufferCopy copy = {staging.offset, src_offset, bytes};
    vkCmdCopyBuffer(cmd, staging.resource->buffer, dst->resource->buffer, 1, &copy);
    if (staging.resource != d->upload_ring) dedicated[dedicated_count++] = staging.resource;
  }
  // A buffer the GPU writes goes back to unordered access, and others to the read state. The
  // record is updated to match, since the next flush uses it as the state to transition from.
  u32 after = dst->usage == GPU_USAGE_GPU_WRITE ? GPU_STATE_UNORDERED_ACCESS : GPU_STATE_GENERIC_READ;
  gpu_vk_transition_whole(cmd, dst->resource, GPU_STATE_COPY_DEST, after);
  dst->state = after;
  // Separate staging buffers are released once the copies are done (outside a frame this
  // submits the batch list first).
  for (u32 i = 0; i < dedicated_count; i++) gpu_vk_release_resource(dedicated[i]);
}
