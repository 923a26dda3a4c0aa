// Stream buffers (three mapped frame copies, a device buffer, per-page dirty spans marked with
// atomic minimum and maximum from any lane, runs of dirty pages copied as one) and the table of
// frame uniform blocks.
#include <string.h>

#include "engine/gpu/gpu_internal.h"
#include "os/core/os_log.h"

// Moves per-frame CPU data to the device and hands out places in a table of uniform blocks.
// Writers change a mapped copy and mark elements; marking widens a span per page and sets a
// countdown, and each flush copies the dirty pages from the current slot's copy and counts them
// down. The page tables are sized for the reserve at creation, so growing the buffers leaves them
// in place. Marking uses atomics, but the flush reads the tables plainly, so marking must be
// finished before it runs. The uniform table is separate and has its own spin lock.
static constexpr u32 GPU_STREAM_CLEAN_LO = 0xFFFFFFFFu;

// Rounds up, so one element past a full page needs another page. The 64-bit sum keeps counts near
// the 32-bit limit from wrapping.
static u32 gpu_stream_pages(u32 count) { return (u32)(((u64)count + GPU_STREAM_PAGE_ELEMENTS - 1) >> GPU_STREAM_PAGE_SHIFT); }

// Reads the stride and name from the stream, so create must set them before the first call.
static GpuBuffer gpu_stream_make(const GpuStreamBuffer* s, u32 kind, u32 usage, u32 count, u32 reserve_bytes) {
  GpuBufferDesc bd = {};
  bd.type = kind;
  bd.usage = usage;
  bd.size = count * s->stride;
  bd.stride = s->stride;
  bd.label = s->name;
  bd.reserve_size = reserve_bytes;
  return gpu_vk_make_buffer(&bd, 0);
}

void gpu_stream_buffer_create(GpuStreamBuffer* out, const GpuStreamBufferDesc* desc) {
  memset(out, 0, sizeof(*out));
  u32 reserve = desc->initial_count > desc->reserve_count ? desc->initial_count : desc->reserve_count;
  u32 pages = gpu_stream_pages(reserve);
  out->allocator = *desc->allocator;
  // At least one element is requested, so an empty reserve still gets real tables, and destroy can
  // use page_dirty to tell whether there is anything to free.
  out->page_dirty = (u8*)allocator_alloc(&out->allocator, pages ? pages : 1);
  out->page_lo = (u32*)allocator_alloc(&out->allocator, (u64)(pages ? pages : 1) * 4);
  out->page_hi = (u32*)allocator_alloc(&out->allocator, (u64)(pages ? pages : 1) * 4);
  out->stride = desc->stride;
  out->count = desc->initial_count;
  out->reserve = reserve;
  out->page_count = gpu_stream_pages(desc->initial_count);
  // The countdown defaults to 3, one flush for each frame copy. It is stored in a byte per page,
  // so it has to fit in one.
  out->dirty_frames = desc->dirty_frames ? desc->dirty_frames : 3;
  out->name = desc->name;
  for (u32 p = 0; p < pages; p++) {
    if (p < out->page_count) {
      u32 lo = p << GPU_STREAM_PAGE_SHIFT;
      u32 hi = lo + GPU_STREAM_PAGE_ELEMENTS;
      // The initial contents count as dirty for a single flush, with the last page's span cut to
      // the element count.
      out->page_dirty[p] = 1;
      out->page_lo[p] = lo;
      out->page_hi[p] = hi < desc->initial_count ? hi : desc->initial_count;
    } else {
      out->page_dirty[p] = 0;
      // An empty span has the highest possible low end and a high end of 0, so the first atomic
      // minimum and maximum replace both.
      out->page_lo[p] = GPU_STREAM_CLEAN_LO;
      out->page_hi[p] = 0;
    }
  }
  // Without a device the tables still exist, so marking works, but there are no mapped copies to
  // write to.
  if (!g_gpu) return;
  for (u32 i = 0; i < 3; i++) {
    out->copies[i] = gpu_stream_make(out, desc->kind, GPU_USAGE_UPLOAD, desc->initial_count, 0);
    GpuBufferRecord* rec = gpu_vk_buffer(out->copies[i]);
    out->mapped[i] = rec ? rec->mapped : nullptr;
    QX_ASSERTF(out->mapped[i] != nullptr, "gpu_stream_buffer_create '%': % of upload memory refused", desc->name ? desc->name : "?",
               fmt_bytes((u64)desc->initial_count * desc->stride));
  }
  u64 reserve_bytes = reserve > desc->initial_count ? (u64)reserve * desc->stride : 0;
  out->gpu_buffer = gpu_stream_make(out, desc->kind, GPU_USAGE_GPU_WRITE, desc->initial_count,
                                    reserve_bytes > GPU_MAX_BUFFER_SIZE ? (u32)GPU_MAX_BUFFER_SIZE : (u32)reserve_bytes);
}

void gpu_stream_buffer_destroy(GpuStreamBuffer* s) {
  if (s->tracked) {
    gpu_memory_tracker_remove(&s->max_written);
    s->tracked = 0;
  }
  if (g_gpu) {
    for (u32 i = 0; i < 3; i++)
      if (s->copies[i]) gpu_destroy_buffer(s->copies[i]);
    if (s->gpu_buffer) gpu_destroy_buffer(s->gpu_buffer);
  }
  if (s->page_dirty) {
    allocator_free(&s->allocator, s->page_dirty);
    allocator_free(&s->allocator, s->page_lo);
    allocator_free(&s->allocator, s->page_hi);
  }
  memset(s, 0, sizeof(*s));
}

u32 gpu_stream_buffer_ensure_count(GpuStreamBuffer* s, u32 n) {
  if (s->count >= n) return 1;
  if (n > s->reserve) {
    LOG_ERROR("gpu", "gpu_stream_buffer_ensure_count: '%' needs % elements, reserve is %", s->name ? s->name : "unlabeled", n, s->reserve);
    return 0;
  }
  if (!g_gpu) return 0;
  // Doubles the count unless more is needed, within the reserve. From 1000 elements a need of 1500
  // gives 2000, or 1800 when that is the reserve.
  u64 target = (u64)s->count * 2 > n ? (u64)s->count * 2 : n;
  if (target > s->reserve) target = s->reserve;
  if (!gpu_buffer_grow(s->gpu_buffer, (u32)(target * s->stride))) return 0;
  u32 held = gpu_buffer_capacity(s->gpu_buffer) / s->stride;
  u32 count = held < s->reserve ? held : s->reserve;
  for (u32 i = 0; i < 3; i++) {
    GpuBuffer fresh = gpu_stream_make(s, GPU_BUFFER_STORAGE, GPU_USAGE_UPLOAD, count, 0);
    GpuBufferRecord* rec = gpu_vk_buffer(fresh);
    if (!rec || !rec->mapped) {
      if (fresh) gpu_destroy_buffer(fresh);
      return 0;
    }
    // The old contents move over before the old copy is destroyed, because pages still counting
    // down will be read from the new one.
    memcpy(rec->mapped, s->mapped[i], (u64)s->count * s->stride);
    gpu_destroy_buffer(s->copies[i]);
    s->copies[i] = fresh;
    s->mapped[i] = rec->mapped;
  }
  s->page_count = gpu_stream_pages(count);
  s->count = count;
  return 1;
}

void gpu_stream_buffer_write(GpuStreamBuffer* s, u32 first, const void* data, u32 n) {
  if (n == 0) return;
  if (!gpu_stream_buffer_ensure_count(s, first + n)) return;
  // All three copies get the data, since the next flushes each read from whichever slot is current
  // at the time.
  for (u32 i = 0; i < 3; i++) memcpy((u8*)s->mapped[i] + (u64)first * s->stride, data, (u64)n * s->stride);
  gpu_stream_buffer_mark_dirty(s, first, n);
}

// Gives the current slot's copy only. A marked page is copied again in later flushes from the
// other slots, so data written through this pointer has to be written there too while the
// countdown runs.
void* gpu_stream_buffer_ptr(GpuStreamBuffer* s) { return s->mapped[g_gpu ? g_gpu->frame_slot : 0]; }

static void gpu_atomic_min(u32* at, u32 value) {
  u32 seen = __atomic_load_n(at, __ATOMIC_RELAXED);
  // A failed exchange reloads seen with the stored value, so the loop ends as soon as another lane
  // has put in something as low. The weak form may also fail for no reason, which the loop
  // absorbs. Relaxed order protects this value only, not the element data.
  while (value < seen && !__atomic_compare_exchange_n(at, &seen, value, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }
}

static void gpu_atomic_max(u32* at, u32 value) {
  u32 seen = __atomic_load_n(at, __ATOMIC_RELAXED);
  while (value > seen && !__atomic_compare_exchange_n(at, &seen, value, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }
}

// Splits the range at page borders. On pages of P elements, marking 4 from P-2 gives page 0 the
// span P-2 to P and page 1 the span P to P+2. Marking again during a countdown restarts it and
// widens the span.
void gpu_stream_buffer_mark_dirty(GpuStreamBuffer* s, u32 first, u32 n) {
  if (n == 0) return;
  u64 e = (u64)first + n;
  u32 first_page = first >> GPU_STREAM_PAGE_SHIFT;
  u64 last_page = (e - 1) >> GPU_STREAM_PAGE_SHIFT;
  // Pages past the reserve have no table entries: ignored.
  u32 reserve_pages = gpu_stream_pages(s->reserve);
  if (last_page >= reserve_pages) last_page = (u64)reserve_pages - 1;
  for (u64 p = first_page; p <= last_page && p < reserve_pages; p++) {
    u64 lo = p << GPU_STREAM_PAGE_SHIFT;
    u64 hi = lo + GPU_STREAM_PAGE_ELEMENTS;
    gpu_atomic_min(&s->page_lo[p], (u32)(first > lo ? first : lo));
    gpu_atomic_max(&s->page_hi[p], (u32)(e < hi ? e : hi));
    // Stores only on change, so lanes marking the same pages do not keep taking the line away.
    if (__atomic_load_n(&s->page_dirty[p], __ATOMIC_RELAXED) != s->dirty_frames)
      __atomic_store_n(&s->page_dirty[p], s->dirty_frames, __ATOMIC_RELAXED);
  }
  // The end is held to 32 bits. The tracker reads this value as the stream's element count in use.
  gpu_atomic_max(&s->max_written, e > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)e);
}

void gpu_stream_buffer_flush(GpuStreamBuffer* s) {
  GpuDevice* d = g_gpu;
  if (!d) return;
  if (s->name && !s->tracked) {
    gpu_memory_tracker_add(s->name, &s->max_written, s->stride);
    s->tracked = 1;
  }
  if (d->lost) return;
  GpuBuffer source = s->copies[d->frame_slot];
  VkCommandBuffer cmd = d->cmd;
  GpuVkAllocator* a = nullptr;
  u32 run_start = 0, run_end = 0;
  bool in_run = false;
  // Runs one step past the last page, where dirty is false, so a run that reaches the end is still
  // closed and copied. Marked pages beyond page_count keep their countdown until growth takes them
  // in.
  for (u32 p = 0; p <= s->page_count; p++) {
    bool dirty = p < s->page_count && s->page_dirty[p] != 0;
    if (dirty) {
      if (!in_run) run_start = s->page_lo[p];
      in_run = true;
      // A run reaches from the first page's low end to the last page's high end, so unmarked
      // elements between the spans are copied too.
      run_end = s->page_hi[p];
      // The span is kept until the countdown ends, so each of the flushes copies the same
      // elements, and only then is it reset to empty.
      if (--s->page_dirty[p] == 0) {
        s->page_lo[p] = GPU_STREAM_CLEAN_LO;
        s->page_hi[p] = 0;
      }
      continue;
    }
    if (!in_run) continue;
    in_run = false;
    u32 end = run_end < s->count ? run_end : s->count;
    if (run_start >= end) continue;
    if (!cmd) {
      // Outside a frame: the upload context's list on a fresh direct allocator, submitted below.
      a = gpu_vk_acquire_allocator(GPU_LIST_DIRECT);
      cmd = gpu_vk_immediate_list_open(a);
      if (!cmd) {
        LOG_ERROR("gpu", "gpu_stream_buffer_flush: no direct allocator");
        return;
      }
    }
    gpu_copy_buffer(cmd, s->gpu_buffer, (u64)run_start * s->stride, source, (u64)run_start * s->stride, (u64)(end - run_start) * s->stride);
  }
  if (!d->in_frame && cmd) gpu_submit_upload(nullptr, a);
}

// ---------------------------------------------------------------------------------------------
// Frame uniform blocks

static void gpu_uniform_table_lock(GpuFrameUniformTable* t) {
  u32 expected = 0;
  while (!__atomic_compare_exchange_n(&t->lock, &expected, 1u, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
    // A failed exchange writes the value it saw into expected, so it must go back to 0 or the next
    // try would succeed against a held lock.
    expected = 0;
    __builtin_ia32_pause();
  }
}

static void gpu_uniform_table_unlock(GpuFrameUniformTable* t) { __atomic_exchange_n(&t->lock, 0u, __ATOMIC_RELEASE); }

// The first registration of an id fixes its size and offset; a repeat changes nothing and warns
// only if it asks for more.
void gpu_register_frame_uniform_block(u32 id, u32 size) {
  GpuDevice* d = g_gpu;
  if (!d) return;
  GpuFrameUniformTable* t = &d->frame_uniforms;
  gpu_uniform_table_lock(t);
  u32 count = __atomic_load_n(&t->count, __ATOMIC_RELAXED);
  for (u32 i = 0; i < count; i++) {
    if (t->blocks[i].id != id) continue;
    if (t->blocks[i].size < size)
      LOG_WARN("gpu", "gpu_register_frame_uniform_block: block % grew from % to % bytes; larger values bind per draw", fmt_hex(id),
               t->blocks[i].size, size);
    gpu_uniform_table_unlock(t);
    return;
  }
  // Sizes round up to 16 bytes to keep the next block's offset aligned: 20 bytes take up 32.
  u64 rounded = ((u64)size + 15) & ~15ull;
  if (count < GPU_FRAME_UNIFORM_BLOCKS_MAX && t->bytes_used + rounded <= GPU_FRAME_UNIFORM_SHADOW_BYTES) {
    t->blocks[count] = GpuFrameUniformBlock{id, size, t->bytes_used};
    t->cache[count] = GpuFrameUniformCache{};
    t->bytes_used += (u32)rounded;
    // The count is raised last, with release order, so a reader that loads it with acquire order
    // finds the block and cache entry filled in.
    __atomic_store_n(&t->count, count + 1, __ATOMIC_RELEASE);
    gpu_uniform_table_unlock(t);
    return;
  }
  LOG_WARN("gpu", "gpu_register_frame_uniform_block: table full, block % binds per draw", fmt_hex(id));
  gpu_uniform_table_unlock(t);
}
