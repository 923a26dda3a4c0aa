// Pipeline compilation off the frame and the on-disk pipeline cache: two "gpu-compile" threads
// that build pipelines from job copies of their descriptions and code; the cache keys; the cache
// file "vulkan.qxa" (a cooked blob with the device identity and the driver's blobs in key order),
// its checks, lookup, store, background saves every 16 new entries and the replace-by-rename
// write.
#include <string.h>

#include "engine/gpu/gpu_internal.h"
#include "lib/base/base_string.h"
#include "lib/formats/formats_blob.h"
#include "os/core/os_log.h"
#include "os/process/os_process.h"
#include "os/system/os_files.h"

// Keeps compiled pipelines across launches and builds new ones on worker threads. A worker's build
// can open a driver cache by key, seeded from a stored blob on a hit, and closing it stores the
// driver's data if the blob was new. Lookups see two sorted sets: the entries stored this run,
// guarded by the cache mutex, and the payload loaded from disk, which stays unchanged until it is
// freed. Jobs pass through slots whose atomic status hands them from worker back to the polling
// side. At shutdown the compile threads must be stopped before the cache is freed, since workers
// use its path, mutex and blobs.
static constexpr u32 GPU_CACHE_HEADER_BYTES = 112;
static constexpr u32 GPU_CACHE_VERSION = 2;
static constexpr u32 GPU_CACHE_SAVE_BATCH = 16;

static u32 gpu_fnv32(const char* s) {
  u32 h = 0x811C9DC5u;
  for (; *s; s++) h = (h ^ (u8)*s) * 0x01000193u;
  return h;
}

// Takes the running hash as its start value, so chained calls give the same result as one call
// over the joined bytes. The key functions rely on this to add words, code and optional fields one
// after another.
static u64 gpu_fnv64(u64 h, const void* data, u64 size) {
  const u8* p = (const u8*)data;
  for (u64 i = 0; i < size; i++) h = (h ^ p[i]) * 0x100000001B3ull;
  return h;
}

// Reads through memcpy because blobs are packed back to back, so a field can lie at an address
// that is not a multiple of its size.
static u32 gpu_rd32(const u8* p) {
  u32 v;
  memcpy(&v, p, 4);
  return v;
}
static u64 gpu_rd64(const u8* p) {
  u64 v;
  memcpy(&v, p, 8);
  return v;
}

// ---------------------------------------------------------------------------------------------
// Keys: 64-bit FNV-1a from the layout's hash over a packed record of the Vulkan state (explicit
// words, no pointers or padding) and the code; the view count's bytes join above one view.

struct GpuKeyWords {
  u32 w[160];
  u32 n;
  void put(u32 v) {
    // Words past the array are dropped without notice, which would let different pipelines share a
    // key. The render key puts at most 116: 16 up to the target flag, 8 targets of 9, 2 for the
    // layout, 8 attributes of 3, and 2 code lengths. Recount when adding fields.
    if (n < 160) w[n++] = v;
  }
};

u64 gpu_vk_render_pipeline_key(const GpuPipelineDesc* d, u64 layout_hash) {
  GpuKeyWords k = {};
  k.put(d->primitive);
  k.put(d->wireframe);
  k.put(d->cull_mode);
  k.put(d->face_winding);
  k.put(d->depth_clip_disable);
  k.put((u32)(i32)d->depth_bias);
  // Hashes the float's exact bits; a cast to an integer would give slopes 1.25 and 1.5 the same
  // word.
  u32 slope;
  memcpy(&slope, &d->slope_scaled_depth_bias, 4);
  k.put(slope);
  // Zero samples means one, so both spellings reach the same key.
  k.put(d->sample_count ? d->sample_count : 1);
  k.put(d->alpha_to_coverage);
  k.put(d->no_depth);
  // Without a depth buffer the test, write and format settings are keyed as zero, so descriptions
  // that differ only there share one entry.
  k.put(d->no_depth ? 0 : d->depth_test);
  k.put(d->no_depth ? 0 : d->depth_write);
  k.put(d->depth_compare);
  k.put(d->no_depth ? 0 : d->depth_format);
  // No colour attachments listed still means one target, unless colour writes are off. The flag
  // put after the count keeps that implicit target apart from an explicit single one, and its
  // format is keyed as 0.
  u32 targets = d->color_write_disabled ? 0 : d->color_attachment_count ? d->color_attachment_count : 1;
  if (targets > 8) targets = 8;
  k.put(targets);
  k.put(d->color_attachment_count ? 1 : 0);
  for (u32 i = 0; i < targets; i++) {
    const GpuBlendState* b = d->independent_blend ? &d->blend_attachments[i] : &d->blend;
    k.put(b->enabled);
    k.put(b->src_factor);
    k.put(b->dst_factor);
    k.put(b->op);
    k.put(b->src_factor_alpha);
    k.put(b->dst_factor_alpha);
    k.put(b->op_alpha);
    k.put(d->color_write_mask[i]);
    k.put(d->color_attachment_count ? d->color_formats[i] : 0);
  }
  u32 attrs = d->vertex_layout.attr_count < 8 ? d->vertex_layout.attr_count : 8;
  k.put(d->vertex_layout.stride);
  k.put(attrs);
  for (u32 i = 0; i < attrs; i++) {
    k.put(d->vertex_layout.attrs[i].format);
    k.put(d->vertex_layout.attrs[i].offset);
    k.put(d->vertex_layout.attrs[i].shader_location);
  }
  // Both lengths go into the hash because the code bytes are joined without a separator: 100 + 60
  // bytes and 80 + 80 bytes could otherwise be the same stream.
  k.put(d->vs_code_len);
  k.put(d->fs_code ? d->fs_code_len : 0);
  u64 h = gpu_fnv64(layout_hash, k.w, k.n * 4ull);
  if (d->vs_code) h = gpu_fnv64(h, d->vs_code, d->vs_code_len);
  if (d->fs_code) h = gpu_fnv64(h, d->fs_code, d->fs_code_len);
  u32 views = d->view_count;
  if (views > 1) h = gpu_fnv64(h, &views, 4);
  // Joined only when set, so a program constant of zero leaves the key as it was without the
  // field.
  if (d->program_constant) h = gpu_fnv64(h, &d->program_constant, 4);
  return h;
}

u64 gpu_vk_compute_pipeline_key(const GpuComputePipelineDesc* d, u64 layout_hash) {
  return gpu_fnv64(layout_hash, d->cs_code, d->cs_code_len);
}

// ---------------------------------------------------------------------------------------------
// The file format

bool gpu_pipeline_cache_parse(const u8* f, u64 size, const GpuPipelineCacheIdentity* id, GpuPipelineCacheView* out) {
  memset(out, 0, sizeof(*out));
  // The upper limit matches the format, whose offsets and sizes are 32-bit. Every fixed header
  // read below lies under byte 112, so this check has to come first.
  if (!f || size < GPU_CACHE_HEADER_BYTES || size > 0xFFFFFFFFull) return false;
  if (memcmp(f, BLOB_ASSET_MAGIC, 8) != 0 || gpu_rd32(f + 24) != BLOB_ASSET_VERSION) return false;
  // The size recorded in the header must equal the bytes at hand, so a truncated or extended file
  // is refused here.
  if (gpu_rd64(f + 16) != gpu_fnv32("GpuPipelineCacheBlob") || gpu_rd64(f + 8) != size) return false;
  if (gpu_rd32(f + 56) != GPU_CACHE_VERSION || gpu_rd32(f + 60) != 1) return false;
  // Any change of device or driver version refuses the whole file; the cache then starts without
  // loaded entries.
  if (gpu_rd32(f + 64) != id->vendor_id || gpu_rd32(f + 68) != id->device_id || gpu_rd64(f + 72) != id->driver_version) return false;
  if (memcmp(f + 80, id->uuid, 16) != 0) return false;
  // Relative to the reference's own position at byte 96. The writer stores 16, which puts the
  // payload at byte 112, right behind the header. Read as signed, so a negative offset fails the
  // lower bound.
  i32 offset = (i32)gpu_rd32(f + 96);
  u64 payload_size = gpu_rd32(f + 100);
  if (gpu_rd32(f + 104) != 1 || gpu_rd32(f + 108) != gpu_fnv32("u8")) return false;
  // The payload lies behind its reference, inside the file.
  if (offset < 16 || 96ull + (u64)offset + payload_size > size || payload_size < 8) return false;
  const u8* p = f + 96 + offset;
  u64 n = gpu_rd64(p);
  // Bounds the count by division before 16 * n is formed, so a huge count cannot wrap. A payload
  // of 40 bytes allows at most (40 - 8) / 16 = 2 entries.
  if (n > (payload_size - 8) / 16) return false;
  u64 data_start = 8 + 16 * n;
  for (u64 i = 0; i < n; i++) {
    const u8* e = p + 8 + 16 * i;
    // Widened to 64 bits so that the sum of position and length cannot wrap in the next check.
    // Positions count from the payload's start, and a blob may not overlap the entry table.
    u64 at = gpu_rd32(e + 8), len = gpu_rd32(e + 12);
    if (at < data_start || at + len > payload_size) return false;
    // Keys must rise strictly: the binary search needs the order, and it rules out duplicates.
    if (i && gpu_rd64(e) <= gpu_rd64(e - 16)) return false;
  }
  // The view points into the caller's buffer and is valid only as long as that buffer is.
  out->payload = p;
  out->payload_size = payload_size;
  out->count = n;
  return true;
}

bool gpu_pipeline_cache_view_find(const GpuPipelineCacheView* v, u64 key, const u8** blob, u32* size) {
  // Narrows to the first entry whose key is not below the wanted one; only that entry can match.
  u64 lo = 0, hi = v->count;
  while (lo < hi) {
    u64 mid = (lo + hi) / 2;
    if (gpu_rd64(v->payload + 8 + 16 * mid) < key)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo >= v->count) return false;
  const u8* e = v->payload + 8 + 16 * lo;
  if (gpu_rd64(e) != key) return false;
  *blob = v->payload + gpu_rd32(e + 8);
  *size = gpu_rd32(e + 12);
  return true;
}

// Checks the 32-byte header that Vulkan defines for cache data. A driver given data it does not
// recognise may still succeed with an empty cache, which would count as a hit and keep the new
// result from being stored.
bool gpu_vk_cache_blob_check(const void* blob, u64 size, const GpuPipelineCacheIdentity* id) {
  const u8* b = (const u8*)blob;
  if (!b || size < 32) return false;
  u32 header = gpu_rd32(b);
  return header >= 32 && header <= size && gpu_rd32(b + 4) == VK_PIPELINE_CACHE_HEADER_VERSION_ONE &&
         gpu_rd32(b + 8) == id->vendor_id && gpu_rd32(b + 12) == id->device_id && memcmp(b + 16, id->uuid, 16) == 0;
}

// Builds the whole file in one allocation that the caller must free with *out_size. Entries must
// come in strictly ascending key order or the parser refuses the file. With blobs of 100 and 50
// bytes the payload is 8 + 32 + 150 = 190, the blobs start at 40 and 140, and the file is 302
// bytes.
u8* gpu_pipeline_cache_image(const GpuPipelineCacheIdentity* id, const GpuPipelineCacheEntry* entries, u32 count, u64* out_size) {
  u64 payload = 8 + 16ull * count;
  for (u32 i = 0; i < count; i++) payload += entries[i].size;
  *out_size = 0;
  if (payload > 0xFFFFFFFFull - GPU_CACHE_HEADER_BYTES) return nullptr;
  u64 total = GPU_CACHE_HEADER_BYTES + payload;
  u8* f = (u8*)os_mem_alloc(total);
  if (!f) return nullptr;
  // Only the header needs clearing, because it has unused gaps; the count, table and blobs fill
  // the payload completely.
  memset(f, 0, GPU_CACHE_HEADER_BYTES);
  memcpy(f, BLOB_ASSET_MAGIC, 8);
  u64 type = gpu_fnv32("GpuPipelineCacheBlob");
  u32 words[] = {BLOB_ASSET_VERSION, GPU_CACHE_VERSION, 1, id->vendor_id, id->device_id};
  memcpy(f + 8, &total, 8);
  memcpy(f + 16, &type, 8);
  memcpy(f + 24, &words[0], 4);
  // Copies four words at once: the cache version, the constant 1, the vendor and the device, at
  // bytes 56 to 71.
  memcpy(f + 56, &words[1], 16);
  memcpy(f + 72, &id->driver_version, 8);
  memcpy(f + 80, id->uuid, 16);
  u32 ref[4] = {16, (u32)payload, 1, gpu_fnv32("u8")};
  memcpy(f + 96, ref, 16);
  u8* p = f + GPU_CACHE_HEADER_BYTES;
  u64 n = count;
  memcpy(p, &n, 8);
  u32 at = (u32)(8 + 16ull * count);
  for (u32 i = 0; i < count; i++) {
    u8* e = p + 8 + 16ull * i;
    memcpy(e, &entries[i].key, 8);
    memcpy(e + 8, &at, 4);
    memcpy(e + 12, &entries[i].size, 4);
    memcpy(p + at, entries[i].blob, entries[i].size);
    at += entries[i].size;
  }
  *out_size = total;
  return f;
}

// Takes ownership of the blob and frees it on every path, even when nothing could be written.
// Writing beside the target and then moving means a failed write leaves the previous file in
// place.
void gpu_pipeline_cache_write_file(const char* path, void* blob, u64 size) {
  u64 cap = cstr_len(path) + 32;
  char* tmp = (char*)os_mem_alloc(cap);
  if (tmp) {
    // The process id keeps two running instances from writing the same temporary file.
    format_textf(tmp, cap, "%.%.tmp", path, os_process_id());
    if (!os_write_file(tmp, blob, size) || !os_move_file(tmp, path)) {
      os_delete_file(tmp);
      LOG_WARN("gpu", "pipeline cache: could not replace %; the next launch compiles what it misses", path);
    }
    os_mem_free(tmp, cap);
  }
  os_mem_free(blob, size);
}

// ---------------------------------------------------------------------------------------------
// The cache in memory

static u32 gpu_entries_lower_bound(const GpuPipelineCacheEntry* e, u32 count, u64 key) {
  u32 lo = 0, hi = count;
  while (lo < hi) {
    u32 mid = (lo + hi) / 2;
    if (e[mid].key < key)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

void gpu_pipeline_cache_load(void) {
  GpuDevice* d = g_gpu;
  GpuPipelineCache* c = &d->pipeline_cache;
  VkPhysicalDeviceProperties props;
  vkGetPhysicalDeviceProperties(d->physical, &props);
  c->id.vendor_id = props.vendorID;
  c->id.device_id = props.deviceID;
  c->id.driver_version = props.driverVersion;
  memcpy(c->id.uuid, props.pipelineCacheUUID, 16);
  c->mutex = os_mutex_create();
  // For this vendor the path stays null, and a null path turns off find, store, open, serialize
  // and the background save.
  if (c->id.vendor_id != GPU_VENDOR_NVIDIA) {
    char dir[1024];
    u32 n = os_user_data_dir("pipeline_cache", dir, sizeof(dir));
    // The sizeof includes the terminator: a 20-character directory needs 20 + 12 = 32 bytes, the
    // same size the free later derives from the string's length plus one.
    if (n && n + sizeof("/vulkan.qxa") <= 1024) {
      c->path = (char*)os_mem_alloc(n + sizeof("/vulkan.qxa"));
      format_textf(c->path, n + sizeof("/vulkan.qxa"), "%/vulkan.qxa", (const char*)dir);
    }
  }
  if (c->path && os_file_size(c->path) >= GPU_CACHE_HEADER_BYTES) {
    ByteBuffer file = os_read_file(c->path, &d->heap_allocator);
    GpuPipelineCacheView v;
    if (file.data && gpu_pipeline_cache_parse(file.data, file.size, &c->id, &v) && v.count) {
      c->loaded_size = v.payload_size;
      // The view points into the file buffer, which is released below, so the payload is copied to
      // live on by itself. Entry positions are relative to the payload and stay valid in the copy.
      u8* copy = (u8*)os_mem_alloc(v.payload_size);
      if (copy) {
        memcpy(copy, v.payload, v.payload_size);
        c->loaded.payload = copy;
        c->loaded.payload_size = v.payload_size;
        c->loaded.count = v.count;
      }
    }
    if (file.data) allocator_free(&d->heap_allocator, file.data);
  }
  LOG_INFO("gpu", "vulkan: pipeline cache % (% entries)", c->loaded.count ? "loaded from disk" : "empty", c->loaded.count);
}

// Looks at this run's entries first, so a blob stored now takes precedence over one from disk. The
// returned pointer outlives the lock: growing or shifting the array moves only the records, and
// the blobs are freed only when the cache is.
bool gpu_pipeline_cache_find(u64 key, const void** blob, u32* size) {
  GpuPipelineCache* c = &g_gpu->pipeline_cache;
  if (!c->path) return false;
  os_mutex_lock(c->mutex);
  u32 at = gpu_entries_lower_bound(c->entries, c->count, key);
  bool hit = at < c->count && c->entries[at].key == key;
  if (hit) {
    *blob = c->entries[at].blob;
    *size = c->entries[at].size;
  }
  os_mutex_unlock(c->mutex);
  if (hit) return true;
  const u8* b = nullptr;
  // Needs no lock, since the loaded payload is not modified between load and shutdown.
  if (!c->loaded.count || !gpu_pipeline_cache_view_find(&c->loaded, key, &b, size)) return false;
  *blob = b;
  return true;
}

void gpu_pipeline_cache_store(u64 key, VkPipelineCache cache) {
  GpuDevice* d = g_gpu;
  GpuPipelineCache* c = &d->pipeline_cache;
  if (!c->path) return;
  size_t size = 0;
  // The first call only asks for the size. The limit keeps it within the entry's 32-bit field.
  if (vkGetPipelineCacheData(d->device, cache, &size, nullptr) != VK_SUCCESS || !size || size > 0x7FFFFFFF) return;
  u8* copy = (u8*)os_mem_alloc(size);
  if (!copy) return;
  if (vkGetPipelineCacheData(d->device, cache, &size, copy) != VK_SUCCESS || !size) {
    os_mem_free(copy, size);
    return;
  }
  os_mutex_lock(c->mutex);
  u32 at = gpu_entries_lower_bound(c->entries, c->count, key);
  // Two threads can build the same key at once, as both miss before either stores. The first blob
  // stays and the later copy is dropped.
  if (at < c->count && c->entries[at].key == key) {
    os_mutex_unlock(c->mutex);
    os_mem_free(copy, size);
    return;
  }
  if (c->count == c->capacity) {
    // Capacity goes 256, 512, 1024 and so on. If the allocation fails the old array is left intact
    // and just this blob is lost.
    u32 cap = c->capacity ? c->capacity * 2 : 256;
    GpuPipelineCacheEntry* grown = (GpuPipelineCacheEntry*)os_mem_alloc(cap * sizeof(GpuPipelineCacheEntry));
    if (!grown) {
      os_mutex_unlock(c->mutex);
      os_mem_free(copy, size);
      return;
    }
    if (c->count) memcpy(grown, c->entries, c->count * sizeof(GpuPipelineCacheEntry));
    if (c->entries) os_mem_free(c->entries, c->capacity * sizeof(GpuPipelineCacheEntry));
    c->entries = grown;
    c->capacity = cap;
  }
  // Opens a gap to keep the keys sorted: putting 20 between 10 and 30 gives at = 1 and moves 30 to
  // index 2.
  memmove(c->entries + at + 1, c->entries + at, (c->count - at) * sizeof(GpuPipelineCacheEntry));
  c->entries[at] = {key, copy, (u32)size};
  c->count++;
  os_mutex_unlock(c->mutex);
}

// A driver cache for one creation: the stored blob when one passes the header check (*hit 1).
VkPipelineCache gpu_vk_pipeline_cache_open(u64 key, u32* hit) {
  GpuDevice* d = g_gpu;
  *hit = 0;
  // Vulkan accepts a null cache handle at pipeline creation, so callers can go on without one.
  if (!d->pipeline_cache.path) return VK_NULL_HANDLE;
  VkPipelineCacheCreateInfo ci = {VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO};
  const void* blob = nullptr;
  u32 size = 0;
  // A blob of another driver, device or a damaged header counts as one the driver refused.
  if (gpu_pipeline_cache_find(key, &blob, &size) && gpu_vk_cache_blob_check(blob, size, &d->pipeline_cache.id)) {
    ci.initialDataSize = size;
    ci.pInitialData = blob;
    *hit = 1;
  }
  VkPipelineCache cache = VK_NULL_HANDLE;
  if (vkCreatePipelineCache(d->device, &ci, nullptr, &cache) != VK_SUCCESS) {
    *hit = 0;
    // A driver may refuse the stored data outright. The second try starts empty, and with *hit
    // back at 0 the fresh result will be stored under the key.
    ci.initialDataSize = 0;
    ci.pInitialData = nullptr;
    if (vkCreatePipelineCache(d->device, &ci, nullptr, &cache) != VK_SUCCESS) return VK_NULL_HANDLE;
  }
  // Atomic because both compile threads may get here at the same time; nothing else is ordered by
  // this counter.
  if (*hit) __atomic_add_fetch(&d->pipeline_cache.hits, 1, __ATOMIC_RELAXED);
  return cache;
}

void gpu_vk_pipeline_cache_close(VkPipelineCache cache, u64 key, u32 hit, bool made) {
  if (!cache) return;
  // Stores only after a successful build that did not start from a stored blob; a hit would just
  // write back what is already kept.
  if (made && !hit) gpu_pipeline_cache_store(key, cache);
  vkDestroyPipelineCache(g_gpu->device, cache, nullptr);
}

// Merges the loaded and the new entries, both sorted, into one file image the caller owns. Loaded
// keys 10, 20 and new keys 20, 30 give 10, the new 20, and 30. Returns null with size 0 when there
// is nothing to write or memory runs out.
u8* gpu_pipeline_cache_serialize(u64* out_size) {
  GpuPipelineCache* c = &g_gpu->pipeline_cache;
  *out_size = 0;
  if (!c->path) return nullptr;
  os_mutex_lock(c->mutex);
  u64 total = c->count + c->loaded.count;
  GpuPipelineCacheEntry* merged = total ? (GpuPipelineCacheEntry*)os_mem_alloc(total * sizeof(GpuPipelineCacheEntry)) : nullptr;
  u32 n = 0;
  if (merged) {
    u64 i = 0, j = 0;
    while (i < c->loaded.count || j < c->count) {
      const u8* e = i < c->loaded.count ? c->loaded.payload + 8 + 16 * i : nullptr;
      u64 lk = e ? gpu_rd64(e) : ~0ull;
      // The test for a missing loaded entry must stay: the stand-by key of all ones is only a
      // filler once the loaded list is used up.
      if (j < c->count && (!e || c->entries[j].key <= lk)) {
        if (e && c->entries[j].key == lk) i++;  // the new entry wins
        merged[n++] = c->entries[j++];
      } else {
        // Borrows the blob from the loaded payload; the image builder makes the actual copy.
        merged[n++] = {lk, (u8*)c->loaded.payload + gpu_rd32(e + 8), gpu_rd32(e + 12)};
        i++;
      }
    }
  }
  u8* image = n ? gpu_pipeline_cache_image(&c->id, merged, n, out_size) : nullptr;
  // Set before the lock is dropped, so an entry stored by a worker right after this counts as
  // unsaved.
  c->saved_count = c->count;
  os_mutex_unlock(c->mutex);
  if (merged) os_mem_free(merged, total * sizeof(GpuPipelineCacheEntry));
  return image;
}

void gpu_pipeline_cache_save(void) {
  GpuDevice* d = g_gpu;
  if (!d) return;
  u64 size = 0;
  u8* image = gpu_pipeline_cache_serialize(&size);
  // Writes on the calling thread; the writer frees the image.
  if (image) gpu_pipeline_cache_write_file(d->pipeline_cache.path, image, size);
}

// Frees without taking the mutex, so no thread may still be using the cache. The final clear also
// nulls the path, which turns later lookups into misses.
static void gpu_pipeline_cache_free(void) {
  GpuPipelineCache* c = &g_gpu->pipeline_cache;
  for (u32 i = 0; i < c->count; i++) os_mem_free(c->entries[i].blob, c->entries[i].size);
  if (c->entries) os_mem_free(c->entries, c->capacity * sizeof(GpuPipelineCacheEntry));
  if (c->loaded.payload) os_mem_free((void*)c->loaded.payload, c->loaded.payload_size);
  if (c->path) os_mem_free(c->path, cstr_len(c->path) + 1);
  if (c->mutex) os_mutex_destroy(c->mutex);
  memset(c, 0, sizeof(*c));
}

// ---------------------------------------------------------------------------------------------
// Compile threads

static GpuCompileQueue* gpu_queue(void) {
  GpuDevice* d = g_gpu;
  if (!d->compile) {
    d->compile = (GpuCompileQueue*)os_mem_alloc(sizeof(GpuCompileQueue));
    if (d->compile) memset(d->compile, 0, sizeof(GpuCompileQueue));
  }
  return d->compile;
}

// Each semaphore post stands for one index in the ring, so a wakened worker always has something
// to read. The lock covers only the ring; the job itself belongs to the worker until its status is
// set.
static void gpu_compile_worker(void* user) {
  GpuCompileQueue* q = (GpuCompileQueue*)user;
  os_thread_set_priority(0);
  for (;;) {
    os_semaphore_wait(q->semaphore);
    os_mutex_lock(q->mutex);
    u32 index = q->ring[q->read % GPU_COMPILE_RING];
    q->read++;
    os_mutex_unlock(q->mutex);
    // The stop word, queued once per worker at shutdown.
    if (index == 0xFFFFFFFFu) return;
    GpuCompileJob* job = &q->jobs[index];
    u32 status;
    if (job->cache_write) {
      gpu_pipeline_cache_write_file(g_gpu->pipeline_cache.path, job->blob, job->blob_size);
      // The writer has already freed the blob.
      job->blob = nullptr;
      status = 1;
    } else {
      job->result = job->compute ? gpu_vk_compute_build(&job->cdesc, job->layout, job->key, &job->pipeline)
                                 : gpu_vk_render_build(&job->gdesc, job->layout, job->key, &job->pipeline);
      status = job->result == VK_SUCCESS ? 1 : 2;
    }
    // Publishes the job: its result and pipeline must be written before this. The worker must not
    // touch the job afterwards, because its slot can be freed and reused at once.
    __atomic_exchange_n(&q->slots[index].status, (i32)status, __ATOMIC_SEQ_CST);
  }
}

// Claims a free slot and clears its job; returns null when all slots are taken. The caller fills
// the job and then submits it, or must give the slot back.
GpuCompileJob* gpu_compile_job_prepare(u32* out_index) {
  GpuCompileQueue* q = gpu_queue();
  if (!q) return nullptr;
  for (u32 i = 0; i < GPU_COMPILE_SLOTS; i++) {
    if (q->slots[i].in_use) continue;
    q->slots[i].in_use = 1;
    q->slots[i].orphaned = 0;
    q->slots[i].status = 0;
    q->live++;
    memset(&q->jobs[i], 0, sizeof(GpuCompileJob));
    *out_index = i;
    return &q->jobs[i];
  }
  return nullptr;
}

void gpu_compile_submit(u32 index) {
  GpuCompileQueue* q = g_gpu->compile;
  // Threads, mutex and semaphore are made with the first job, so a run that compiles nothing in
  // the background starts no threads.
  if (!q->started) {
    q->mutex = os_mutex_create();
    q->semaphore = os_semaphore_create(0);
    for (u32 i = 0; i < 2; i++) {
      q->threads[i] = os_thread_start(gpu_compile_worker, q);
      os_thread_set_name(q->threads[i], "gpu-compile");
    }
    q->started = 1;
  }
  os_mutex_lock(q->mutex);
  q->ring[q->write % GPU_COMPILE_RING] = index;
  q->write++;
  os_mutex_unlock(q->mutex);
  // While held, the index waits in the ring without a post, so the workers stay asleep; the count
  // tells how many posts are owed.
  if (q->held) q->withheld++;
  else os_semaphore_post(q->semaphore);
}

void gpu_compile_hold(u32 hold) {
  // Creates the queue if needed, so a hold can be set before the first job exists.
  GpuCompileQueue* q = g_gpu ? gpu_queue() : nullptr;
  if (!q) return;
  q->held = hold ? 1 : 0;
  // Before the first submit there is no semaphore to post to and nothing has been withheld.
  if (hold || !q->started) return;
  for (; q->withheld; q->withheld--) os_semaphore_post(q->semaphore);
}

// Frees the job's own copies of code and name. Pointers are cleared so that a second call does
// nothing; the pipeline is left to the caller.
void gpu_compile_job_release(GpuCompileJob* job) {
  if (job->code) os_mem_free(job->code, job->code_size);
  if (job->name) os_mem_free(job->name, cstr_len(job->name) + 1);
  job->code = nullptr;
  job->name = nullptr;
}

static void gpu_compile_slot_free(u32 index) {
  GpuCompileQueue* q = g_gpu->compile;
  gpu_compile_job_release(&q->jobs[index]);
  q->slots[index].in_use = 0;
  q->live--;
}

// Moves a finished job's result into its record; true when the job is gone.
bool gpu_compile_job_poll(u32* job_plus_one, VkPipeline* out, u32* failed) {
  // Handles are stored as index + 1 so that zero can mean no job: slot 3 is kept as 4.
  if (!*job_plus_one) return true;
  GpuCompileQueue* q = g_gpu->compile;
  u32 index = *job_plus_one - 1;
  i32 status = __atomic_load_n(&q->slots[index].status, __ATOMIC_SEQ_CST);
  if (status == 0) return false;
  GpuCompileJob* job = &q->jobs[index];
  if (status == 1) {
    *out = job->pipeline;
  } else {
    *failed = 1;
    LOG_ERROR("gpu", "gpu_make_%pipeline: '%' failed to compile (% 0x%)", job->compute ? "compute_" : "", job->name ? job->name : "unnamed",
              gpu_vk_result_name(job->result), fmt_hex((u32)job->result));
  }
  // The pipeline now belongs to the caller. Freeing the slot also releases the job's name, so the
  // error message above has to come first.
  job->pipeline = VK_NULL_HANDLE;
  gpu_compile_slot_free(index);
  *job_plus_one = 0;
  return true;
}

// A pipeline destroyed while its job runs: the job keeps the objects until it finishes.
void gpu_compile_job_orphan(u32 job_plus_one, GpuVkPipelineObjects* objects) {
  GpuCompileQueue* q = g_gpu->compile;
  // Only marks the slot; the harvest destroys the pipeline and the objects once the worker has
  // finished with them.
  q->slots[job_plus_one - 1].orphaned = 1;
  q->jobs[job_plus_one - 1].orphan_objects = objects;
}

// Handles finished slots by kind: cache writes and orphans are cleaned up and freed here, while
// ordinary jobs go to the collect function of their pipeline type. Slots with status 0 still
// belong to a worker and are skipped.
void gpu_compile_jobs_harvest(void) {
  GpuDevice* d = g_gpu;
  GpuCompileQueue* q = d->compile;
  if (!q || !q->live) return;
  for (u32 i = 0; i < GPU_COMPILE_SLOTS && q->live; i++) {
    if (!q->slots[i].in_use || __atomic_load_n(&q->slots[i].status, __ATOMIC_SEQ_CST) == 0) continue;
    GpuCompileJob* job = &q->jobs[i];
    if (job->cache_write) {
      // Lets the next background save start.
      d->pipeline_cache.write_in_flight = 0;
      gpu_compile_slot_free(i);
    } else if (q->slots[i].orphaned) {
      if (job->pipeline) vkDestroyPipeline(d->device, job->pipeline, nullptr);
      job->pipeline = VK_NULL_HANDLE;
      if (job->orphan_objects) gpu_vk_pipeline_objects_destroy(job->orphan_objects);
      gpu_compile_slot_free(i);
    } else if (job->compute) {
      gpu_vk_compute_collect(job->handle);
    } else {
      gpu_vk_render_collect(job->handle);
    }
  }
}

// Harvests first, so finished jobs are collected before counting. Orphans and cache writes are
// left out, as no live pipeline waits for them.
u32 gpu_compile_jobs_pending(void) {
  GpuCompileQueue* q = g_gpu ? g_gpu->compile : nullptr;
  if (!q) return 0;
  gpu_compile_jobs_harvest();
  u32 n = 0;
  for (u32 i = 0; i < GPU_COMPILE_SLOTS; i++)
    if (q->slots[i].in_use && !q->slots[i].orphaned && !q->jobs[i].cache_write) n++;
  return n;
}

u32 gpu_pipelines_pending(void) { return gpu_compile_jobs_pending(); }

u32 gpu_compile_threads_started(void) { return g_gpu && g_gpu->compile ? g_gpu->compile->started : 0; }

void gpu_pipeline_cache_service(void) {
  GpuDevice* d = g_gpu;
  GpuPipelineCache* c = &d->pipeline_cache;
  // One write at a time: all writes of this process use the same temporary file name.
  if (!c->path || c->write_in_flight) return;
  os_mutex_lock(c->mutex);
  // With 40 entries saved, the next write is due at 56.
  bool due = c->count >= c->saved_count + GPU_CACHE_SAVE_BATCH;
  os_mutex_unlock(c->mutex);
  if (!due) return;
  u32 index;
  // The slot is claimed before serializing, because serializing marks the entries as saved; with
  // no slot free they stay due for a later call.
  GpuCompileJob* job = gpu_compile_job_prepare(&index);
  if (!job) return;
  u64 size = 0;
  u8* image = gpu_pipeline_cache_serialize(&size);
  if (!image) {
    gpu_compile_slot_free(index);
    return;
  }
  job->cache_write = 1;
  job->blob = image;
  job->blob_size = size;
  c->write_in_flight = 1;
  gpu_compile_submit(index);
}

void gpu_compile_shutdown(void) {
  GpuDevice* d = g_gpu;
  GpuCompileQueue* q = d->compile;
  if (q && q->started) {
    gpu_compile_hold(0);  // jobs held back run before the threads read their stop words
    os_mutex_lock(q->mutex);
    // The stop words go behind the jobs already queued, so those are taken first. Each worker
    // leaves after reading one, hence two words and two posts.
    for (u32 i = 0; i < 2; i++) q->ring[q->write++ % GPU_COMPILE_RING] = 0xFFFFFFFFu;
    os_mutex_unlock(q->mutex);
    os_semaphore_post(q->semaphore);
    os_semaphore_post(q->semaphore);
    // Both threads must have ended before the mutex and semaphore they wait on are destroyed.
    for (u32 i = 0; i < 2; i++)
      if (q->threads[i]) os_thread_join(q->threads[i], 0);
    os_mutex_destroy(q->mutex);
    os_entity_free((OsEntity*)q->semaphore);
    q->started = 0;
  }
  // With the threads gone, this last pass picks up what they finished, including orphaned
  // pipelines and cache writes.
  gpu_compile_jobs_harvest();
}

// Runs after the compile threads have stopped, since it frees the cache and the queue they work
// from. Entries short of a full batch are written here.
void gpu_pipeline_cache_shutdown(void) {
  GpuDevice* d = g_gpu;
  GpuPipelineCache* c = &d->pipeline_cache;
  if (c->path && c->count > c->saved_count) gpu_pipeline_cache_save();
  gpu_pipeline_cache_free();
  if (d->compile) os_mem_free(d->compile, sizeof(GpuCompileQueue));
  d->compile = nullptr;
}
