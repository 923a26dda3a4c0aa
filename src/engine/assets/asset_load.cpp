/*
 * Loads queued assets in parallel on several lanes, then publishes them in a commit. A lane works
 * in passes: it polls its reads, turns ended ones into results, registers their dependencies,
 * takes entries from the shared priority queue and starts them. Results stay in the lane's temp
 * arena until asset_commit moves them into their entries, so the commit has to run before that
 * memory is reused. Entries with dependencies wait until those are ready, or fail when they cannot
 * become so. Queue, entries and shared counters are guarded by the system mutex, while reads are
 * started and decoded outside it.
 */
#include "engine/assets/asset_load.h"

#include <string.h>

#include "engine/assets/asset_internal.h"
#include "engine/assets/asset_paths.h"
#include "lib/base/base_format.h"
#include "lib/base/base_string.h"
#include "lib/formats/formats_types.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/http/os_http.h"
#include "os/io/os_file_read.h"
#include "os/system/os_files.h"

// ---------------------------------------------------------------------------------------------
// Counters (under the lock)

static void counter_sub(u32* counter, u32 n, const char* name) {
  // The counters are unsigned: taking 1 from 0 would wrap to 4294967295, and the tests for zero
  // that end a lane's step would no longer hold.
  QX_ASSERTF(n <= *counter, "asset system: % would drop below zero (% - %)", name, *counter, n);
  *counter -= n;
}

// ---------------------------------------------------------------------------------------------
// Load queue

static bool precedes(const AssetQueueItem& a, const AssetQueueItem& b) {
  // The sequence number breaks ties, so equal priorities leave the queue in the order they were
  // pushed. A binary heap alone does not keep that order.
  return a.priority > b.priority || (a.priority == b.priority && a.sequence < b.sequence);
}

// Keeps the queue as a binary heap with the next item to serve at index 0. It does not look for an
// older item of the same handle, so an entry can have several; asset_queue_pop skips those that no
// longer match. Queue and sequence are shared, so the caller holds the system lock.
void asset_queue_push(AssetSystem* system, i32 priority, u64 handle) {
  if (system->queue_count == system->queue_capacity) {
    system->queue = (AssetQueueItem*)asset_list_grow(system, system->queue, &system->queue_capacity,
                                                     sizeof(AssetQueueItem));
  }
  AssetQueueItem* q = system->queue;
  u32 i = system->queue_count++;
  q[i] = AssetQueueItem{priority, system->sequence++, handle};
  while (i > 0) {
    // The new item rises from the end: from index 5 it is compared with its parent (5 - 1) / 2 =
    // 2, and from there with index 0.
    u32 parent = (i - 1) / 2;
    if (!precedes(q[i], q[parent])) break;
    AssetQueueItem t = q[i];
    q[i] = q[parent];
    q[parent] = t;
    i = parent;
  }
}

// Needs a non-empty queue, which asset_queue_pop checks. The last item fills the gap at the front
// and sinks, changing places with the child that comes first in order, until neither child
// precedes it.
static AssetQueueItem queue_take_front(AssetSystem* system) {
  AssetQueueItem* q = system->queue;
  AssetQueueItem top = q[0];
  u32 n = --system->queue_count;
  if (n) {
    q[0] = q[n];
    u32 i = 0;
    for (;;) {
      u32 l = 2 * i + 1, r = l + 1, best = i;
      if (l < n && precedes(q[l], q[best])) best = l;
      if (r < n && precedes(q[r], q[best])) best = r;
      if (best == i) break;
      AssetQueueItem t = q[i];
      q[i] = q[best];
      q[best] = t;
      i = best;
    }
  }
  return top;
}

u64 asset_queue_pop(AssetSystem* system) {
  while (system->queue_count) {
    AssetQueueItem item = queue_take_front(system);
    AssetEntry* e = asset_entry_get(system, item.handle);
    // Since the push, the entry may have been unloaded, taken through another item or given a new
    // priority. Dropping such items here saves a search through the heap whenever an entry
    // changes, but it means that queue_count can include items that lead to no load.
    if (!e || e->state != ASSET_QUEUED || e->priority != item.priority) continue;  // stale
    return item.handle;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Checks

bool asset_header_check(const char* path, const void* bytes, u64 length) {
  // The length is tested before the header is copied, so the copy cannot read past the end of a
  // short buffer.
  if (length < BLOB_HEADER_SIZE || !bytes) {
    LOG_ERROR(ASSET_LOG, "invalid asset: %. buffer len (%)< sizeof(BlobAssetHeader) (%)", path, length,
              (u32)BLOB_HEADER_SIZE);
    return false;
  }
  BlobAssetHeader h;
  memcpy(&h, bytes, sizeof(h));
  if (memcmp(h.magic, BLOB_ASSET_MAGIC, 8) != 0) {
    u64 got, expected;
    memcpy(&got, h.magic, 8);
    memcpy(&expected, BLOB_ASSET_MAGIC, 8);
    LOG_ERROR(ASSET_LOG, "invalid asset: %. magic mismatch. got % expected %", path, fmt_hex(got, 16),
              fmt_hex(expected, 16));
    return false;
  }
  if (h.version != BLOB_ASSET_VERSION) {
    LOG_ERROR(ASSET_LOG, "invalid asset: %. version mismatch. got % expected %", path, h.version,
              (u32)BLOB_ASSET_VERSION);
    return false;
  }
  // The stored size has to match exactly, which refuses a truncated blob as well as one with extra
  // bytes at its end.
  if (h.asset_size != length) {
    LOG_ERROR(ASSET_LOG, "invalid asset: %. size mismatch. got % expected %", path, h.asset_size, length);
    return false;
  }
  // Blobs arrive from mods and over HTTP: every offset is checked before anything reads through it.
  const char* reason = nullptr;
  // The type table is searched with the low 32 bits of the hash. The result is null for an
  // unregistered type; build_result then refuses the blob if its asset type is marked
  // needs_layout.
  const TypeInfo* type = type_table_find((u32)h.asset_type_hash);
  if (!blob_validate_ex(bytes, length, type, &reason)) {
    LOG_ERROR(ASSET_LOG, "invalid asset: %. refused by validation: %", path, reason ? reason : "?");
    return false;
  }
  return true;
}

// Decides whether a downloaded body may be stored under its own name. The name must begin with
// "cooked/" and go on after it (7 characters plus at least one), and it may hold no NUL byte,
// because the file calls take a C string that would end there.
bool asset_write_back_path_ok(const char* name, u32 len) {
  if (!name || len == 0 || memchr(name, 0, len)) return false;
  if (len < 8 || memcmp(name, "cooked/", 7) != 0) return false;
  // Both separators count: the file layer accepts either.
  u32 start = 0;
  // The loop runs one step past the last character so that the final segment is tested too. In
  // "cooked/a/../b" the segment from 9 to 11 has length 2 and is refused, while the segment "a..b"
  // in "cooked/a..b" has length 4 and passes.
  for (u32 i = 0; i <= len; ++i) {
    if (i == len || name[i] == '/' || name[i] == '\\') {
      if (i - start == 2 && name[start] == '.' && name[start + 1] == '.') return false;
      start = i + 1;
    } else if (name[i] == ':') {
      return false;  // drive letters and stream names
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Lane memory

static u64 lane_largest_free(AssetLane* lane) {
  mutex_lock(lane->locked.mutex);
  u64 n = tlsf_largest_free(lane->heap);
  mutex_unlock(lane->locked.mutex);
  return n;
}

static void* lane_heap_alloc(AssetLane* lane, const char* path, u64 size) {
  mutex_lock(lane->locked.mutex);
  void* p = nullptr;
  // The largest free block is compared first, so a blob that is too big gives null and the message
  // below. Test and allocation share one hold of the mutex, as the block could otherwise be used
  // up in between.
  if (tlsf_largest_free(lane->heap) >= size) p = tlsf_alloc(lane->heap, size, 16, 0);
  mutex_unlock(lane->locked.mutex);
  if (!p) {
    LOG_ERROR(ASSET_LOG, "asset %: % does not fit this lane's file heap (AssetSystemCreateDesc.lane_reserve_size, %)", path,
              fmt_bytes(size), fmt_bytes(lane->heap->reserved));
  }
  return p;
}

// Decompresses a zstd frame into the lane's file heap; null (logged) on failure.
static u8* decompress(AssetLane* lane, const char* path, const u8* frame, u32 length, Allocator* scratch) {
  u32 size = zstd_content_size(frame, length);
  // The output buffer is allocated in full before decoding, so a frame that yields no size cannot
  // be handled.
  if (size == 0) {
    LOG_ERROR(ASSET_LOG, "asset %: zstd frame without a content size", path);
    return nullptr;
  }
  u8* out = (u8*)lane_heap_alloc(lane, path, size);
  if (!out) return nullptr;
  if (!zstd_decompress_exact(out, size, frame, length, scratch)) {
    allocator_free(&lane->allocator, out);
    LOG_ERROR(ASSET_LOG, "zstd decode failed for asset: %", path);
    return nullptr;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Load step

struct LaneWork {
  AssetSystem* system;
  AssetLane* lane;
  u32 index;
  // The calling thread's first temp arena. Results, dependency keys and plain HTTP bodies lie here
  // and must outlive the load step.
  Arena* arena;
  Allocator scratch;
  AssetLoadResult* results;
  u32 result_count;
  u32 result_capacity;
};

static AssetLoadResult* push_result(LaneWork* w, const AssetRead* r) {
  // Growth by doubling needs a start capacity above zero, which asset_load_step provides. The
  // array may move, so a result pointer is good only until the next push.
  if (w->result_count == w->result_capacity) {
    u32 cap = w->result_capacity * 2;
    w->results = (AssetLoadResult*)w->scratch.realloc(w->scratch.ctx, w->results, (u64)cap * sizeof(AssetLoadResult), 0);
    w->result_capacity = cap;
  }
  AssetLoadResult* res = &w->results[w->result_count++];
  // Zeroing sets ok to 0, so each early return in finish_read and build_result reports a failure
  // without further work.
  memset(res, 0, sizeof(*res));
  res->handle = r->handle;
  res->path = r->path;
  res->raw = r->raw;
  return res;
}

// The header check, the dependency list and, without dependencies, the resolve.
static void build_result(LaneWork* w, const AssetRead* r, AssetLoadResult* res) {
  AssetSystem* s = w->system;
  // Raw files carry no blob header, so there is nothing to check and their bytes are the data.
  if (r->raw) {
    res->ok = 1;
    res->data = res->bytes;
    return;
  }
  if (!asset_header_check(r->path, res->bytes, res->length)) return;
  const BlobAssetHeader* h = (const BlobAssetHeader*)res->bytes;
  res->type_hash = h->asset_type_hash;
  const AssetTypeEntry* type = asset_type_find(s, res->type_hash);
  if (type && type->needs_layout && !type_table_find((u32)res->type_hash)) {
    // Without its layout the blob could not be validated: its callbacks would read unchecked offsets.
    LOG_ERROR(ASSET_LOG, "invalid asset: %. refused by validation: its type has no registered layout (asset_register_reflect_types)",
              r->path);
    return;
  }
  if (type && type->dependencies) {
    AssetDependencyList list{};
    // For remote sources and registered blobs, callbacks such as asset_loader_texture name the
    // wanted file without looking for it on disk.
    u32 remote = (s->remote_url || r->in_memory) ? 1 : 0;
    type->dependencies(&list, res->bytes, res->length, remote, &w->scratch);
    if (list.count && list.items) {
      res->dependency_list = list;
      res->dependency_count = list.count;
      res->keys = (AssetRequestKey*)w->scratch.alloc(w->scratch.ctx, sizeof(AssetRequestKey) * list.count, 16, 1);
      for (u32 k = 0; k < list.count; ++k) {
        const AssetDependency* d = &list.items[k];
        // The 1 before the scratch allocator puts off disk probing. Keys that need it come back
        // with probe_later set, and register_dependencies treats those separately.
        res->keys[k] = asset_request_make(s, d->path ? d->path : "", nullptr, d->raw ? 1 : 0, d->compressed ? 1 : 0,
                                          d->type_hash, 1, &w->scratch);
      }
      res->dependency_handles = (u64*)w->scratch.alloc(w->scratch.ctx, sizeof(u64) * list.count, 16, 1);
      res->has_dependencies = 1;
      res->ok = 1;
      // The resolve step is left to publish, which runs it once all dependencies are ready; until
      // then res->data stays null.
      return;
    }
  }
  // This resolve runs on the lane, possibly while other lanes run theirs, and gets no dependency
  // handles. Its allocator is the lane's temp arena, whereas publish passes the system's
  // allocator.
  if (type && type->resolve) {
    AssetResolveContext ctx{res->bytes, res->length, res->bytes, r->path, r->path_hash, res->type_hash, nullptr, 0, s,
                            &w->scratch};
    res->data = type->resolve(&ctx);
    // The commit keeps the offset into the bytes, so the blob seen must lie inside them.
    if (res->data && ((u8*)res->data < res->bytes || (u8*)res->data >= res->bytes + res->length)) {
      LOG_ERROR(ASSET_LOG, "asset %: its resolve step returned an address outside the blob", r->path);
      res->data = nullptr;
    }
    res->ok = res->data != nullptr;
  } else {
    res->data = res->bytes;
    res->ok = 1;
  }
}

// Turns an ended read into a result.
static void finish_read(LaneWork* w, AssetRead* r) {
  AssetSystem* s = w->system;
  AssetLane* lane = w->lane;
  // The result is pushed before any temp scope opens. If the array grew inside a scope, ending
  // that scope would take the new array with it.
  AssetLoadResult* res = push_result(w, r);
  // A read that failed to start still leaves a result, so that the commit can mark its entry as
  // failed.
  if (r->failed) return;

  if (r->in_memory) {
    res->bytes = (u8*)r->memory_data;
    res->length = r->memory_size;
    res->owner = 0;
    r->memory_data = nullptr;  // the result owns it now
  } else if (r->http_started) {
    // A compressed frame lives in a temp scope that ends once it is decoded; a plain body stays
    // in scratch memory until the commit copies it.
    TempScope scope;
    temp_scope_begin(&scope, w->arena);
    u64 keep = w->arena->position;
    ByteBuffer body{};
    // Only status 200 counts as success, so the body of an error answer is not taken for asset
    // data.
    bool ok = os_http_poll(r->http) == HTTP_STATE_DONE && os_http_status(r->http) == 200 &&
              os_http_take_body(r->http, &body, &w->scratch);
    if (!ok) {
      temp_scope_end(&scope);
      LOG_WARN(ASSET_LOG, "http load failed for asset: % (this lane's file heap can still give % of %)", r->path,
               fmt_bytes(lane_largest_free(lane)), fmt_bytes(lane->heap->reserved));
      os_http_release(r->http);
      // Cleared because asset_lane_poll calls release_read_io after this function and would
      // otherwise release the request twice.
      r->http = nullptr;
      return;
    }
    r->http = nullptr;  // taking the body released the request
    // A plain body has to survive this function, so the position behind it is noted and only the
    // inner names scope is rolled back later. Ending the outer scope would free the memory that
    // res->bytes points to.
    if (!r->compressed) keep = w->arena->position;
    TempScope names;
    temp_scope_begin(&names, w->arena);
    String name = r->compressed ? asset_compressed_path(String{r->path, r->path_len}, ASSET_ZSTD_SUFFIX, &w->scratch)
                                : String{r->path, r->path_len};
    // A remote-only system does not read local files, so it stores none. Otherwise the body is
    // written as received, under the compressed name if it is a frame, and start_read finds it
    // there next time. The load itself goes on from memory and does not depend on the write.
    if (!s->remote_only) {
      if (asset_write_back_path_ok(name.value, name.len)) {
        String dir = string_path_dirname(name, &w->scratch);
        if (dir.len) os_make_dir_all(dir.value);
        os_write_file_atomic(name.value, body.data, body.size, 0);
      } else {
        LOG_WARN(ASSET_LOG, "asset %: not written to disk: % lies outside the cooked folder", r->path, name);
      }
    }
    if (r->compressed) {
      // The size is read while the frame still exists: ending the scope frees the frame, whereas
      // the decoded blob lies in the lane's heap and stays.
      u32 size = zstd_content_size(body.data, body.size);
      res->bytes = decompress(lane, r->path, body.data, body.size, &w->scratch);
      temp_scope_end(&scope);
      if (!res->bytes) return;
      res->length = size;
      // Owner 0 stands for the asset heap, so lanes are shifted by one: lane 2 is stored as 3. The
      // cast to u8 limits the lane index to 254.
      res->owner = (u8)(w->index + 1);
    } else {
      temp_scope_end(&names);
      QX_ASSERT(w->arena->position == keep);
      res->bytes = body.data;
      res->length = body.size;
      // Tells the commit to copy the bytes into the asset heap. They lie in scratch memory, so
      // drop_result must not hand them to asset_free_owned.
      res->copy = 1;
    }
  } else {
    if (os_read_file_poll(r->read) != FILE_READ_DONE) {
      LOG_WARN(ASSET_LOG, "file read error for asset: % (this lane's file heap can still give % of %)", r->path,
               fmt_bytes(lane_largest_free(lane)), fmt_bytes(lane->heap->reserved));
      os_read_file_release(r->read);
      r->read = nullptr;
      return;
    }
    ByteBuffer b{};
    if (r->compressed) {
      TempScope scope;
      temp_scope_begin(&scope, w->arena);
      if (!os_read_file_copy(r->read, &b, &w->scratch)) {
        temp_scope_end(&scope);
        LOG_WARN(ASSET_LOG, "failed to get file data for asset: %", r->path);
        os_read_file_release(r->read);
        r->read = nullptr;
        return;
      }
      // After a successful copy or take the handle is given up and cleared; after a failed one it
      // is still held and has to be released here.
      r->read = nullptr;
      u32 size = zstd_content_size(b.data, b.size);
      res->bytes = decompress(lane, r->path, b.data, b.size, &w->scratch);
      temp_scope_end(&scope);
      if (!res->bytes) return;
      res->length = size;
    } else {
      // start_read gave this read the lane's allocator, so the buffer is already in the lane's
      // file heap and reaches the entry without another copy.
      if (!os_read_file_take(r->read, &b)) {
        LOG_WARN(ASSET_LOG, "failed to get file data for asset: %", r->path);
        os_read_file_release(r->read);
        r->read = nullptr;
        return;
      }
      r->read = nullptr;
      res->bytes = b.data;
      res->length = b.size;
    }
    res->owner = (u8)(w->index + 1);
  }
  build_result(w, r, res);
}

// Starts a read taken from the queue (not in-memory ones: they have nothing to start).
static void start_read(LaneWork* w, AssetRead* r) {
  AssetSystem* s = w->system;
  String name = r->compressed ? asset_compressed_path(String{r->path, r->path_len}, ASSET_ZSTD_SUFFIX, &w->scratch)
                              : String{r->path, r->path_len};
  // Without a remote URL each read is local. With one, a file on disk still comes first, unless
  // remote_only sends the read straight to HTTP.
  bool local = !s->remote_url || (!s->remote_only && os_file_exists(name.value));
  if (local) {
    r->read = r->compressed ? os_start_read_file(name.value) : os_start_read_file_pooled(name.value, &w->lane->allocator);
  } else {
    String url = string_formatf(&w->scratch, "%%", String{s->remote_url, s->remote_url_len}, name);
    r->http = os_http_get(url.value);
    if (r->http) r->http_started = 1;
  }
  if (!r->read && !r->http) {
    LOG_ERROR(ASSET_LOG, "failed to start loading asset: %", r->path);
    // The read keeps its slot; the next poll sees it as ended and turns it into a failed result.
    r->failed = 1;
  }
}

static void release_read_io(AssetRead* r) {
  if (r->read) os_read_file_release(r->read);
  if (r->http) os_http_release(r->http);
  r->read = nullptr;
  r->http = nullptr;
}

// Registers one result's dependencies (under the lock); returns the count left to look up again.
static u32 register_dependencies(AssetSystem* s, AssetLoadResult* res, bool* made_entries) {
  AssetEntry* owner = asset_entry_get(s, res->handle);
  // Dependencies inherit the priority of their owner. If the owner was unloaded during the read
  // they are still acquired, and drop_result gives the references back at commit.
  res->priority = owner ? owner->priority : 0;
  u32 missing = 0;
  for (u32 k = 0; k < res->dependency_count; ++k) {
    const AssetRequestKey* key = &res->keys[k];
    u64 h = 0;
    // A complete key is acquired at once, which makes the entry if needed. A key that needs a disk
    // probe is only looked up, since probing under the lock would hold up the other lanes; a miss
    // leaves handle 0 for asset_lane_request_missing.
    if (!key->probe_later) {
      bool queued, added;
      h = asset_acquire_locked(s, key, nullptr, nullptr, res->priority, &queued, &added);
      if (queued) *made_entries = true;
    } else {
      h = asset_index_find(s, key->hash, key->raw, key->path.value, key->path.len);
      if (h) {
        asset_raise_priority_locked(s, h, res->priority);
        // The lookup only finds the entry, so the reference that the owner will hold is counted
        // here.
        asset_entry_get(s, h)->ref_count++;
      } else {
        missing++;
      }
    }
    res->dependency_handles[k] = h;
  }
  return missing;
}

// One pass of a lane's load loop: what ended, what it left missing and what was taken.
struct AssetLanePass {
  // Results from this index on were made in this pass; the dependencies of earlier ones are
  // already registered.
  u32 first_result;
  // Kept apart because they settle different counters: a request moves from loads_in_progress to
  // reads_outstanding once started, while a local read stays in loads_in_progress until it has
  // ended.
  u32 finished_http, finished_local, cancelled;
  u32 missing;
  bool made_entries;
  u32 taken_first, taken;
  bool done;
};

// Reads of unloaded entries: started requests go now, others once they have ended.
static void asset_lane_drop_unloaded(AssetSystem* s, AssetLane* lane) {
  mutex_lock(s->mutex);
  // Runs backwards because a removed slot is filled with the last read, which this order has
  // already looked at.
  for (u32 i = lane->count; i-- > 0;) {
    AssetRead* r = &lane->reads[i];
    if (asset_entry_get(s, r->handle)) continue;
    if (r->http_started) {
      release_read_io(r);
      counter_sub(&lane->outstanding, 1, "lane outstanding");
      counter_sub(&s->reads_outstanding, 1, "reads_outstanding");
      lane->reads[i] = lane->reads[--lane->count];
    } else {
      r->cancel = 1;
    }
  }
  mutex_unlock(s->mutex);
}

// Polls the lane's reads and finishes (or drops, when cancelled) those that have ended.
static void asset_lane_poll(LaneWork* w, AssetLanePass* p) {
  AssetSystem* s = w->system;
  AssetLane* lane = w->lane;
  for (u32 i = 0; i < lane->count;) {
    AssetRead* r = &lane->reads[i];
    // Failed and in-memory reads have no I/O to wait for, so they count as ended at once.
    bool ended = true;
    if (!r->failed && !r->in_memory) {
      if (r->http) {
        ended = os_http_poll(r->http) != HTTP_STATE_RUNNING;
      } else if (r->read) {
        ended = os_read_file_poll(r->read) != FILE_READ_RUNNING;
      }
    }
    if (!ended) {
      ++i;
      continue;
    }
    if (r->cancel) {
      release_read_io(r);
      // A cancelled in-memory read still owns its blob, because no result took it over.
      if (r->memory_data) allocator_free(&s->allocator, r->memory_data);
      p->cancelled++;
    } else {
      bool was_http = r->http_started != 0;
      finish_read(w, r);
      release_read_io(r);
      if (was_http) {
        p->finished_http++;
        // The lane's own count is changed here without the lock; the shared counters follow in
        // asset_lane_settle.
        counter_sub(&lane->outstanding, 1, "lane outstanding");
      } else {
        p->finished_local++;
      }
    }
    // The last read moves into this slot and i stays put, so the moved read is polled next.
    lane->reads[i] = lane->reads[--lane->count];
  }
}

// Takes up to the lane's share of the queue (under the lock) into new reads.
static void asset_lane_take(AssetSystem* s, AssetLane* lane, AssetLanePass* p) {
  // The share is rounded up: 10 queued items on 4 lanes give (10 + 3) / 4 = 3. An empty queue
  // gives 0, which is raised to 1, and the loop then ends at the first pop.
  u32 share = (s->queue_count + s->lane_count - 1) / s->lane_count;
  if (share < 1) share = 1;
  u32 limit = lane->count + share;
  if (limit > lane->capacity) limit = lane->capacity;
  p->taken_first = lane->count;
  while (lane->count < limit) {
    u64 h = asset_queue_pop(s);
    if (!h) break;
    AssetEntry* e = asset_entry_get(s, h);
    // Set under the same lock as the pop, so that another queued item of this entry is recognised
    // as stale by any lane.
    e->state = ASSET_LOADING;
    AssetRead* r = &lane->reads[lane->count++];
    memset(r, 0, sizeof(*r));
    r->handle = h;
    r->path = e->path;
    r->path_len = e->path_len;
    r->path_hash = e->path_hash;
    r->in_memory = e->in_memory;
    r->memory_data = e->memory_data;  // the read owns a registered blob from here on
    r->memory_size = e->memory_size;
    e->memory_data = nullptr;
    r->raw = e->raw;
    r->compressed = e->compressed;
    s->loads_in_progress++;
  }
  p->taken = lane->count - p->taken_first;
}

// Dependencies, counters, new work, and whether this lane is done; a lane with only requests in
// flight and nothing to do waits for a wake. Returns true when it waited (the pass starts over).
static bool asset_lane_settle(LaneWork* w, AssetLanePass* p, u32* http_started) {
  AssetSystem* s = w->system;
  AssetLane* lane = w->lane;
  mutex_lock(s->mutex);
  p->missing = 0;
  p->made_entries = false;
  for (u32 i = p->first_result; i < w->result_count; ++i) {
    if (w->results[i].has_dependencies) p->missing += register_dependencies(s, &w->results[i], &p->made_entries);
  }
  // A read leaves loads_in_progress when it is cancelled or when its request has started. Started
  // requests are counted in reads_outstanding instead, so lanes need not stay in the step for
  // them.
  counter_sub(&s->loads_in_progress, p->cancelled + *http_started, "loads_in_progress");
  // While lookups are missing, finished local reads stay counted. Otherwise the count could reach
  // zero and other lanes could end their step before those dependencies are queued.
  if (!p->missing) counter_sub(&s->loads_in_progress, p->finished_local, "loads_in_progress");
  s->reads_outstanding += *http_started;
  counter_sub(&s->reads_outstanding, p->finished_http, "reads_outstanding");
  *http_started = 0;

  // Comes after the registration above, so dependencies queued in this pass can be taken right
  // away.
  asset_lane_take(s, lane, p);

  // Reads just taken are not in outstanding until they start. With 3 requests in flight and 1 new
  // read, 4 differs from 3, so equality also means that nothing was taken in this pass.
  bool only_http = lane->count == lane->outstanding;
  // A lane may end when the queue is empty and no load is left that could add dependencies, or
  // when requests fill all its slots and it could take nothing more. Requests in flight stay in
  // the lane for the next step.
  p->done = !p->missing && only_http &&
            ((s->queue_count == 0 && s->loads_in_progress == 0) || lane->count == lane->capacity);
  // New entries give sleeping lanes work, and a count of zero lets them find that they are done.
  if (s->waiting_lanes && (p->made_entries || s->loads_in_progress == 0)) cond_broadcast(s->wake);
  if (!p->done && !p->missing && only_http) {
    s->waiting_lanes++;
    // Another lane still loads something that may queue work. The wait gives up the mutex only
    // while asleep, so a broadcast cannot slip in between the test and the wait. After waking, the
    // next pass begins at the current result count, and these results are not registered twice.
    cond_wait(s->wake, s->mutex, 0);
    s->waiting_lanes--;
    mutex_unlock(s->mutex);
    return true;
  }
  mutex_unlock(s->mutex);
  return false;
}

// Dependencies that were not requested yet and may lie in the assets folder: map them with
// disk probing outside the lock, then request them.
static void asset_lane_request_missing(LaneWork* w, const AssetLanePass* p) {
  AssetSystem* s = w->system;
  for (u32 i = p->first_result; i < w->result_count; ++i) {
    AssetLoadResult* res = &w->results[i];
    for (u32 k = 0; k < res->dependency_count; ++k) {
      if (res->dependency_handles[k]) continue;
      const AssetDependency* d = &res->dependency_list.items[k];
      // Handle 0 marks what register_dependencies left open. This time the 0 before the scratch
      // allocator allows disk probing, which is why the loop runs without the lock.
      res->keys[k] = asset_request_make(s, d->path ? d->path : "", nullptr, d->raw ? 1 : 0, d->compressed ? 1 : 0,
                                        d->type_hash, 0, &w->scratch);
    }
  }
  mutex_lock(s->mutex);
  bool made = false;
  for (u32 i = p->first_result; i < w->result_count; ++i) {
    AssetLoadResult* res = &w->results[i];
    for (u32 k = 0; k < res->dependency_count; ++k) {
      if (res->dependency_handles[k]) continue;
      bool queued, added;
      // Another lane may have made the entry since the first lookup; the acquire then finds it
      // instead of queuing a second one.
      res->dependency_handles[k] =
          asset_acquire_locked(s, &res->keys[k], nullptr, nullptr, res->priority, &queued, &added);
      made |= queued;
    }
  }
  // The local reads held back in asset_lane_settle leave the count only now, in the same hold of
  // the lock that queued their dependencies.
  counter_sub(&s->loads_in_progress, p->finished_local, "loads_in_progress");
  if (s->waiting_lanes && (made || s->loads_in_progress == 0)) cond_broadcast(s->wake);
  mutex_unlock(s->mutex);
}

// Starts the reads taken this pass (in-memory entries need none).
static void asset_lane_start_taken(LaneWork* w, const AssetLanePass* p, u32* http_started) {
  AssetLane* lane = w->lane;
  // No read is removed between the take and this point, so the index range still covers the new
  // reads.
  for (u32 i = p->taken_first; i < p->taken_first + p->taken; ++i) {
    AssetRead* r = &lane->reads[i];
    if (r->in_memory) continue;
    start_read(w, r);
    if (r->http_started) {
      lane->outstanding++;
      (*http_started)++;
    }
  }
}

// The lane is done: its started requests are counted and its results handed over.
static void asset_lane_finish(LaneWork* w, u32 http_started) {
  AssetSystem* s = w->system;
  mutex_lock(s->mutex);
  counter_sub(&s->loads_in_progress, http_started, "loads_in_progress");
  s->reads_outstanding += http_started;
  // Only the pointer is handed over. The results stay in this lane's temp arena, which must not be
  // rewound before asset_commit has run.
  w->lane->results = w->results;
  w->lane->result_count = w->result_count;
  mutex_unlock(s->mutex);
}

// A pass that changed nothing waits on a local read, else sleeps a little.
static void asset_lane_idle_wait(const AssetLane* lane) {
  FileRead* wait_on = nullptr;
  for (u32 i = 0; i < lane->count && !wait_on; ++i) {
    if (lane->reads[i].read && !lane->reads[i].http_started) wait_on = lane->reads[i].read;
  }
  if (wait_on) {
    // One read is enough to wait on, because the time limit brings the lane back to poll the
    // others as well.
    os_read_file_wait(wait_on, ASSET_READ_WAIT_US);
  } else {
    os_sleep_precise(ASSET_READ_WAIT_US);
  }
}

void asset_load_step(AssetSystem* s, u32 lane_index) {
  ThreadContext* ctx = tctx_get();
  QX_ASSERTF(ctx, "asset_load_step: lane % has no thread context", lane_index);
  QX_ASSERTF(lane_index < s->lane_count, "asset_load_step: lane % of %", lane_index, s->lane_count);
  LaneWork w{};
  w.system = s;
  w.lane = &s->lanes[lane_index];
  w.index = lane_index;
  w.arena = ctx->temp[0];
  arena_allocator(&w.scratch, w.arena);
  w.result_capacity = ASSET_LANE_RESULTS;
  w.results = (AssetLoadResult*)w.scratch.alloc(w.scratch.ctx, sizeof(AssetLoadResult) * w.result_capacity, 16, 0);

  // Done once per step. An entry unloaded later in the step still yields a result, which the
  // commit then drops.
  asset_lane_drop_unloaded(s, w.lane);
  u32 http_started = 0;  // since the last pass
  for (;;) {
    AssetLanePass p = {};
    p.first_result = w.result_count;
    asset_lane_poll(&w, &p);
    if (asset_lane_settle(&w, &p, &http_started)) continue;
    if (p.missing) asset_lane_request_missing(&w, &p);
    asset_lane_start_taken(&w, &p, &http_started);
    if (p.done) {
      asset_lane_finish(&w, http_started);
      return;
    }
    // A pass that finished, dropped or took something goes straight on, since the next one may
    // find more to do.
    if (p.finished_http + p.finished_local + p.cancelled == 0 && p.taken == 0) asset_lane_idle_wait(w.lane);
  }
}

// ---------------------------------------------------------------------------------------------
// Commit

static const char* type_name_of(u64 type_hash) {
  const TypeInfo* t = type_table_find((u32)type_hash);
  return t ? t->name : "<unknown>";
}

// Resolves a loaded entry whose dependencies are ready and makes it ready (or failed). Called
// without the lock.
static void publish(AssetSystem* s, u64 handle) {
  mutex_lock(s->mutex);
  AssetEntry* e = asset_entry_get(s, handle);
  // The lock was free before this call, so the entry may have been unloaded in the meantime.
  if (!e || e->ref_count == 0) {
    mutex_unlock(s->mutex);
    return;
  }
  const AssetTypeEntry* type = asset_type_find(s, e->type_hash);
  void* data = e->allocation;
  if (type && type->resolve) {
    AssetResolveContext ctx{e->allocation, e->size, e->allocation, e->path, e->path_hash, e->type_hash,
                            e->dependencies, e->dependency_count, s, &s->allocator};
    // The resolve step runs without the lock while the entry has to stay in place. An unload that
    // arrives during it shows up as release_pending, and the release is carried out below.
    e->publishing = 1;
    mutex_unlock(s->mutex);
    data = type->resolve(&ctx);
    mutex_lock(s->mutex);
    // Looked up again, because a pointer from before the unlock may no longer be good.
    e = asset_entry_get(s, handle);
    e->publishing = 0;
    if (e->release_pending) {
      asset_entry_release_locked(s, handle);
      mutex_unlock(s->mutex);
      return;
    }
  }
  e->data = data;
  e->state = data ? ASSET_READY : ASSET_FAILED;
  mutex_unlock(s->mutex);
  // Callbacks run after the state is set and without the lock, so they see a ready entry and can
  // call into the asset system.
  if (data) asset_fire_callbacks(s, handle);
}

static void drop_result(AssetSystem* s, AssetLoadResult* res) {
  if (!res->copy) asset_free_owned(s, res->bytes, res->owner);
  // References the lane took on its dependencies go with it.
  if (res->has_dependencies) {
    for (u32 k = 0; k < res->dependency_count; ++k) {
      if (res->dependency_handles[k]) asset_unload(s, res->dependency_handles[k]);
    }
  }
}

// Moves a lane's result into its entry. Until the entry takes over, the result owns its bytes and
// dependency references, and the early exits return both through drop_result. An entry with
// dependencies is published at once or joins the waiting list; one without them becomes ready
// here.
static void commit_result(AssetSystem* s, AssetLoadResult* res) {
  mutex_lock(s->mutex);
  AssetEntry* e = asset_entry_get(s, res->handle);
  if (!e || e->ref_count == 0) {
    mutex_unlock(s->mutex);
    drop_result(s, res);
    return;
  }
  if (!res->ok) {
    e->state = ASSET_FAILED;
    mutex_unlock(s->mutex);
    drop_result(s, res);
    return;
  }

  u8* bytes = res->bytes;
  u8 owner = res->owner;
  bool fits = true;
  if (res->copy) {
    owner = 0;
    if (res->length) {
      // The heap mutex is taken inside the system mutex. Code that holds the heap mutex must not
      // ask for the system mutex, or two threads could block each other.
      mutex_lock(s->heap_locked.mutex);
      bytes = tlsf_largest_free(s->heap) >= res->length ? (u8*)tlsf_alloc(s->heap, res->length, 16, 0) : nullptr;
      mutex_unlock(s->heap_locked.mutex);
      if (bytes) {
        memcpy(bytes, res->bytes, res->length);
      } else {
        fits = false;
      }
    } else {
      bytes = nullptr;
    }
  }
  // The entry holds the dependency references from here on, so its unload releases them.
  if (res->has_dependencies) {
    e->dependencies = (u64*)s->allocator.alloc(s->allocator.ctx, sizeof(u64) * res->dependency_count, 16, 0);
    memcpy(e->dependencies, res->dependency_handles, sizeof(u64) * res->dependency_count);
    e->dependency_count = res->dependency_count;
  }
  // Tested only after the dependency references have moved, so that unloading the failed entry
  // gives them back.
  if (!fits) {
    e->state = ASSET_FAILED;
    mutex_unlock(s->mutex);
    LOG_ERROR(ASSET_LOG, "asset %: % does not fit the asset system heap (AssetSystemCreateDesc.reserve_size)", res->path,
              fmt_bytes(res->length));
    return;
  }
  e->allocation = bytes;
  e->size = res->length;
  e->owner = owner;
  if (!res->raw) e->type_hash = res->type_hash;

  if (res->has_dependencies) {
    u32 ready = 0;
    for (u32 k = 0; k < e->dependency_count; ++k) {
      AssetEntry* d = asset_entry_get(s, e->dependencies[k]);
      if (d && d->state == ASSET_READY) ready++;
    }
    if (ready == e->dependency_count) {
      e->dependencies_ready = 1;
      // publish takes the mutex itself, so it has to be released first.
      mutex_unlock(s->mutex);
      publish(s, res->handle);
      return;
    }
    e->state = ASSET_WAITING;
    if (s->waiting_count == s->waiting_capacity) {
      s->waiting = (u64*)asset_list_grow(s, s->waiting, &s->waiting_capacity, sizeof(u64));
    }
    s->waiting[s->waiting_count++] = res->handle;
    mutex_unlock(s->mutex);
    return;
  }
  // The data pointer is carried over as an offset, because the bytes may have been copied: a
  // resolve result 64 bytes into the scratch body ends up 64 bytes into the heap block.
  e->data = bytes ? bytes + ((u8*)res->data - res->bytes) : nullptr;
  e->state = ASSET_READY;
  mutex_unlock(s->mutex);
  asset_fire_callbacks(s, res->handle);
}

// Walks the waiting list until a walk changes nothing. Entries whose dependencies failed fail once
// nothing loads any more; entries whose dependencies only wait on each other fail then too.
static void walk_waiting(AssetSystem* s) {
  bool changed = true;
  while (changed) {
    changed = false;
    mutex_lock(s->mutex);
    // With nothing queued, loading or in flight, no further load result can make a missing
    // dependency ready.
    bool idle = s->queue_count == 0 && s->loads_in_progress == 0 && s->reads_outstanding == 0;
    for (u32 i = s->waiting_count; i-- > 0;) {
      if (i >= s->waiting_count) continue;  // the list shrank while the lock was released
      u64 h = s->waiting[i];
      AssetEntry* e = asset_entry_get(s, h);
      if (!e || e->state != ASSET_WAITING || e->ref_count == 0) {
        s->waiting[i] = s->waiting[--s->waiting_count];
        continue;
      }
      u32 ready = 0;
      i32 failed = -1;
      for (u32 k = 0; k < e->dependency_count; ++k) {
        AssetEntry* d = asset_entry_get(s, e->dependencies[k]);
        if (d && d->state == ASSET_READY) {
          ready++;
        } else if ((!d || d->state == ASSET_FAILED) && failed < 0) {
          failed = (i32)k;
        }
      }
      if (failed >= 0) {
        if (!idle) continue;
        AssetEntry* d = asset_entry_get(s, e->dependencies[failed]);
        LOG_ERROR(ASSET_LOG, "dependency failed for asset '%' (type='%', %/% deps ready): dep[%]='%' (type='%')", e->path,
                  type_name_of(e->type_hash), ready, e->dependency_count, failed, d ? d->path : "<missing>",
                  d ? type_name_of(d->type_hash) : "<unknown>");
        e->state = ASSET_FAILED;
        s->waiting[i] = s->waiting[--s->waiting_count];
        changed = true;
      } else if (ready == e->dependency_count) {
        e->dependencies_ready = 1;
        // Removed before the lock is released, because the list may change during publish and
        // index i could then belong to another entry.
        s->waiting[i] = s->waiting[--s->waiting_count];
        mutex_unlock(s->mutex);
        publish(s, h);
        mutex_lock(s->mutex);
        // Asks for another walk, because this entry may be what an already visited one waits for.
        // If A waits on B and A was visited first, A is published in the next walk.
        changed = true;
      }
    }
    if (!changed && idle && s->waiting_count) {
      // Nothing loads and nothing changed: what still waits, waits on entries that wait too.
      for (u32 i = 0; i < s->waiting_count; ++i) {
        AssetEntry* e = asset_entry_get(s, s->waiting[i]);
        if (!e || e->state != ASSET_WAITING) continue;
        LOG_ERROR(ASSET_LOG, "dependency cycle for asset '%' (type='%'): its dependencies wait on each other", e->path,
                  type_name_of(e->type_hash));
        e->state = ASSET_FAILED;
      }
      s->waiting_count = 0;
      changed = true;
    }
    mutex_unlock(s->mutex);
  }
}

// Runs after the lanes have ended their load step and before their temp arenas are reused. All
// results are committed before the waiting list is walked, so an entry also finds dependencies
// that another lane loaded in the same step.
void asset_commit(AssetSystem* s, u32 lane_count) {
  if (lane_count > s->lane_count) lane_count = s->lane_count;
  for (u32 l = 0; l < lane_count; ++l) {
    mutex_lock(s->mutex);
    AssetLoadResult* results = s->lanes[l].results;
    u32 count = s->lanes[l].result_count;
    mutex_unlock(s->mutex);
    for (u32 i = 0; i < count; ++i) commit_result(s, &results[i]);
  }
  walk_waiting(s);
  mutex_lock(s->mutex);
  for (u32 l = 0; l < lane_count; ++l) {
    // Cleared so that a commit without a new load step does not process these results again; their
    // bytes and references have already been handed over or released.
    s->lanes[l].results = nullptr;
    s->lanes[l].result_count = 0;
  }
  mutex_unlock(s->mutex);
}
