// ".tlm" batches: the writer, the validator, the spool (names, limits, claims, clean-up) and the
// memory ring.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lib/base/base_arena.h"
#include "lib/telemetry/telemetry.h"
#include "lib/upload/upload.h"
#include "os/core/os_log.h"
#include "os/system/os_files.h"

// These helpers go through memcpy so that a field may sit at an unaligned offset, such as an event
// after a payload of odd length. Values keep the machine's own byte order, which the writer and
// the validator share.
static void put16(u8* p, u16 v) { memcpy(p, &v, 2); }
static void put32(u8* p, u32 v) { memcpy(p, &v, 4); }
static void put64(u8* p, u64 v) { memcpy(p, &v, 8); }
static u16 get16(const u8* p) {
  u16 v;
  memcpy(&v, p, 2);
  return v;
}
static u64 get64(const u8* p) {
  u64 v;
  memcpy(&v, p, 8);
  return v;
}

// Writes the header with an event count of 0 and leaves the batch ready for events from
// TLM_HEADER_SIZE on. A missing or too small buffer sets failed, which keeps telemetry_record from
// appending and telemetry_close_batch from spooling.
bool tlm_batch_begin(TlmBatch* batch, u8* buffer, u32 capacity, const TlmHeader* h) {
  batch->buffer = buffer;
  batch->capacity = capacity;
  batch->used = 0;
  batch->event_count = 0;
  batch->failed = 0;
  if (!buffer || capacity < TLM_HEADER_SIZE) {
    batch->failed = 1;
    return false;
  }
  memcpy(buffer, "QXTL", 4);
  put16(buffer + 4, 1);
  buffer[6] = h->build_kind;
  buffer[7] = h->variant;
  put64(buffer + 8, h->upload_tag);
  put64(buffer + 16, h->machine);
  put64(buffer + 24, h->session);
  put64(buffer + 32, h->engine_sha);
  put64(buffer + 40, h->batch_start_ms);
  // The count is not known yet; telemetry_close_batch patches these two bytes before it spools the
  // batch.
  put16(buffer + 48, 0);
  put16(buffer + 50, 0);
  batch->used = TLM_HEADER_SIZE;
  return true;
}

// Accepts bytes when the header values are in range and the events end exactly at length, so cut
// files and trailing bytes both fail. out may be null and is left untouched on a false return.
bool tlm_batch_validate(const u8* bytes, u64 length, TlmHeader* out) {
  if (!bytes || length < TLM_HEADER_SIZE || length > TLM_MAX_FILE) return false;
  if (memcmp(bytes, "QXTL", 4) != 0 || get16(bytes + 4) != 1 || bytes[6] > 2 || bytes[7] > 5 ||
      get16(bytes + 50) != 0)
    return false;
  u16 count = get16(bytes + 48);
  if (count > TLM_MAX_EVENTS) return false;
  // Sums in 64 bits: a length field never wraps the walk.
  u64 at = TLM_HEADER_SIZE;
  for (u32 i = 0; i < count; i++) {
    // The 8 byte event head must fit before its length field is read. Two events with payloads of
    // 8 and 0 bytes advance the walk by 16 and 8, so length must be the header plus 24.
    if (at + 8 > length) return false;
    u64 payload = get16(bytes + at + 2);
    if (payload > TLM_MAX_PAYLOAD || at + 8 + payload > length) return false;
    at += 8 + payload;
  }
  if (at != length) return false;
  if (out) {
    out->version = 1;
    out->build_kind = bytes[6];
    out->variant = bytes[7];
    out->upload_tag = get64(bytes + 8);
    out->machine = get64(bytes + 16);
    out->session = get64(bytes + 24);
    out->engine_sha = get64(bytes + 32);
    out->batch_start_ms = get64(bytes + 40);
    out->event_count = count;
    out->events_offset = TLM_HEADER_SIZE;
    out->events_end = (u32)length;
  }
  return true;
}

// Appends one event, opening a batch when none is open. A batch without room is closed, and so
// spooled, and the event then starts a new one. A payload over TLM_MAX_PAYLOAD is ignored.
void telemetry_record(Telemetry* t, u16 kind, const void* payload, u32 length) {
  if (!t || !t->enabled || length > TLM_MAX_PAYLOAD) return;
  TlmBatch* b = &t->batch;
  // The sums run in 64 bits so that used + length + 8 cannot wrap past the limits. A failed batch
  // is closed too, which drops it.
  if (t->batch_open && (b->failed || b->event_count >= TLM_MAX_EVENTS || (u64)b->used + length + 8 > b->capacity ||
                        (u64)b->used + length + 8 > TLM_MAX_FILE))
    telemetry_close_batch(t);
  if (!t->batch_open) {
    t->batch_start_ms = upload_wall_ms();
    t->batch_start_ns = upload_mono_ns();
    TlmHeader h = {};
    h.build_kind = t->build_kind;
    h.variant = t->variant;
    h.upload_tag = t->upload_tag;
    h.machine = t->machine;
    h.session = t->session;
    h.engine_sha = t->engine_sha;
    h.batch_start_ms = t->batch_start_ms;
    tlm_batch_begin(b, b->buffer, TLM_BATCH_CAPACITY, &h);
    t->batch_open = 1;
  }
  if (!b->failed && b->event_count < TLM_MAX_EVENTS && (u64)b->used + length + 8 <= b->capacity &&
      (u64)b->used + length + 8 <= TLM_MAX_FILE) {
    u64 now = upload_mono_ns();
    // Milliseconds since the batch opened: 2500000 ns gives 2. A reading before the start gives 0,
    // as the unsigned difference would wrap, and one too large for the field is pinned to
    // 0xFFFFFFFF below.
    u64 ms = now < t->batch_start_ns ? 0 : (now - t->batch_start_ns) / 1000000;
    u8* e = b->buffer + b->used;
    put16(e, kind);
    put16(e + 2, (u16)length);
    put32(e + 4, ms > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)ms);
    if (length) memcpy(e + 8, payload, length);
    b->used += 8 + length;
    b->event_count++;
  } else {
    b->failed = 1;
  }
}

// Clears batch_open before it looks at the contents, so the next telemetry_record opens a new
// batch however this one ends. An empty or failed batch is dropped.
void telemetry_close_batch(Telemetry* t) {
  if (!t || !t->enabled || !t->batch_open) return;
  t->batch_open = 0;
  TlmBatch* b = &t->batch;
  if (b->event_count == 0 || b->failed) return;
  put16(b->buffer + 48, b->event_count);
  telemetry_spool_batch(t, b->buffer, b->used);
}

// Keeps a batch in the ring of four, dropping the oldest when it is full.
static void telemetry_ring_push(Telemetry* t, const u8* bytes, u32 length) {
  // Slots are allocated here as well because a service with a spool folder has not been through
  // telemetry_memory_mode when a write fails.
  for (u32 i = 0; i < TLM_RING_SLOTS; i++)
    if (!t->ring[i]) t->ring[i] = (u8*)arena_alloc(t->arena, TLM_BATCH_CAPACITY, 16, 0);
  // With oldest 2 and count 4, oldest becomes 3 and count 3, so the new batch lands in slot (3 +
  // 3) % 4 = 2, the one just given up.
  if (t->ring_count == TLM_RING_SLOTS) {
    t->ring_oldest = (t->ring_oldest + 1) % TLM_RING_SLOTS;
    t->ring_count--;
  }
  u32 slot = (t->ring_oldest + t->ring_count) % TLM_RING_SLOTS;
  memcpy(t->ring[slot], bytes, length);
  t->ring_length[slot] = length;
  t->ring_count++;
}

// Moves the oldest batch into t->upload. It is out of the ring from then on, so a send that must
// be repeated has to go through telemetry_ring_put_back.
static bool telemetry_ring_take(Telemetry* t) {
  if (!t->ring_count) return false;
  u32 slot = t->ring_oldest;
  memcpy(t->upload, t->ring[slot], t->ring_length[slot]);
  t->upload_length = t->ring_length[slot];
  t->ring_oldest = (t->ring_oldest + 1) % TLM_RING_SLOTS;
  t->ring_count--;
  return true;
}

// The zero-padded start time comes first and the sequence last, so that sorting names as text puts
// older batches first; pruning and claiming rely on that. Returns 0 when the path does not fit.
u32 telemetry_spool_name(const Telemetry* t, u64 batch_start_ms, u32 sequence, char* out, u32 capacity) {
  int n = snprintf(out, capacity, "%s/%013llu%s%016llx-%06u.tlm", t->spool ? t->spool : "",
                   (unsigned long long)batch_start_ms, t->tag_text, (unsigned long long)t->session, sequence);
  return n > 0 && (u32)n < capacity ? (u32)n : 0;
}

void telemetry_spool_batch(Telemetry* t, const u8* bytes, u32 length) {
  if (t->memory_only) {
    telemetry_ring_push(t, bytes, length);
    return;
  }
  // Makes room before the write: with max_batches at 500 the oldest files go until 499 are left,
  // and the new one makes 500.
  telemetry_prune(t->spool, t->max_batches - 1, TLM_SPOOL_MAX_BYTES - length);
  char path[TLM_PATH_CAP];
  u32 n = telemetry_spool_name(t, t->batch_start_ms, t->sequence, path, sizeof path);
  t->sequence++;
  if (!n || os_write_file_atomic(path, bytes, length, 0) != OS_ATOMIC_WRITTEN) {
    // The batch is not lost: it waits in the memory ring and is sent from there.
    LOG_WARN("lib", "telemetry: could not spool a batch into %; it stays in memory", t->spool);
    telemetry_ring_push(t, bytes, length);
  }
}

static int telemetry_name_cmp(const void* a, const void* b) { return strcmp(*(char* const*)a, *(char* const*)b); }

static const char* telemetry_base_name(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// Deletes from the oldest name on until both the count and the total size are within their limits.
// Five files with a max_files of 2 lose at least the first three. Without an arena nothing is
// deleted.
void telemetry_prune(const char* folder, u32 max_files, u64 max_bytes) {
  Arena* arena = ARENA_CREATE(MB(8), KB(64));
  if (!arena) return;
  Allocator a;
  arena_allocator(&a, arena);
  PathList files = os_list_files(folder, ".tlm", &a);
  if (files.count > 1) qsort(files.items, files.count, sizeof(char*), telemetry_name_cmp);
  u64 total = 0;
  for (u32 i = 0; i < files.count; i++) total += os_file_stat(files.items[i]).size;
  u32 left = files.count;
  for (u32 i = 0; i < files.count && (left > max_files || total > max_bytes); i++) {
    total -= os_file_stat(files.items[i]).size;
    os_delete_file(files.items[i]);
    left--;
  }
  arena_destroy(arena);
}

// The tag text follows the 13 digits of the start time. The length test keeps memcmp inside the
// name, and batches with another upload tag stay unclaimed.
bool telemetry_spool_name_matches(const Telemetry* t, const char* path) {
  const char* base = telemetry_base_name(path);
  size_t tag = strlen(t->tag_text);
  return strlen(base) > 13 + tag && memcmp(base + 13, t->tag_text, tag) == 0;
}

// Fills t->upload with the oldest batch that can be claimed and passes validation. t->claim
// records the source for telemetry_upload_result: set for a spool file, null for a ring batch.
bool telemetry_claim_spool(Telemetry* t) {
  t->claim = nullptr;
  if (t->memory_only) return telemetry_ring_take(t);
  Arena* arena = ARENA_CREATE(MB(8), KB(64));
  if (!arena) return false;
  Allocator a;
  arena_allocator(&a, arena);
  PathList files = os_list_files(t->spool, ".tlm", &a);
  if (files.count > 1) qsort(files.items, files.count, sizeof(char*), telemetry_name_cmp);
  bool claimed = false;
  for (u32 i = 0; i < files.count && !claimed; i++) {
    const char* path = files.items[i];
    if (!telemetry_spool_name_matches(t, path) || strlen(path) >= TLM_PATH_CAP) continue;
    if (!upload_claim(path, t->claimed_path, TLM_PATH_CAP)) continue;
    u64 size = os_file_stat(t->claimed_path).size;
    bool ok = false;
    if (size >= 1 && size <= TLM_MAX_FILE) {
      ByteBuffer file = os_read_file(t->claimed_path, &a);
      if (!file.ok || file.size != size) {
        // Unreadable now: it goes back under its name for a later try.
        os_move_file(t->claimed_path, path);
        continue;
      }
      ok = tlm_batch_validate((const u8*)file.data, file.size, nullptr);
      if (ok) {
        memcpy(t->upload, file.data, file.size);
        t->upload_length = file.size;
      }
    }
    // A file of wrong size or content would fail the same way on each later try, so it is deleted
    // instead of going back.
    if (!ok) {
      os_delete_file(t->claimed_path);
      continue;
    }
    // The path lives in the scratch arena destroyed below, so it is copied; the length test at the
    // top of the loop makes it fit.
    strcpy(t->unclaimed_path, path);
    t->claim = t->claimed_path;
    claimed = true;
  }
  arena_destroy(arena);
  // Batches the spool could not take wait in the ring.
  if (!claimed) claimed = telemetry_ring_take(t);
  return claimed;
}

// Leading decimal digits of a base name (0 when there are none).
static u64 telemetry_leading_number(const char* base) {
  u64 v = 0;
  for (const char* d = base; *d >= '0' && *d <= '9'; d++) v = v * 10 + (u64)(*d - '0');
  return v;
}

static bool telemetry_ends_with(const char* s, const char* suffix) {
  size_t n = strlen(s), m = strlen(suffix);
  return n >= m && memcmp(s + n - m, suffix, m) == 0;
}

void telemetry_spool_recover(Telemetry* t) {
  Arena* arena = ARENA_CREATE(MB(8), KB(64));
  if (!arena) return;
  Allocator a;
  arena_allocator(&a, arena);
  u64 now = upload_wall_ms();
  PathList files = os_list_files(t->spool, nullptr, &a);
  for (u32 i = 0; i < files.count; i++) {
    const char* path = files.items[i];
    const char* base = telemetry_base_name(path);
    u32 base_len;
    u64 claim_ms;
    if (upload_claim_split(path, &base_len, &claim_ms)) {
      // A claim dated in the future is skipped first, since now - claim_ms would wrap to a huge
      // age. A recent claim may belong to a running process and is left alone.
      if (claim_ms > now || now - claim_ms < UPLOAD_STALE_CLAIM_MS) continue;
      char unclaimed[TLM_PATH_CAP];
      if (base_len >= sizeof unclaimed) continue;
      memcpy(unclaimed, path, base_len);
      unclaimed[base_len] = 0;
      os_move_file(path, unclaimed);
    } else if (telemetry_ends_with(base, ".tlm")) {
      // Age comes from the name, not from the file's times. A name without leading digits gives a
      // start of 0 and so counts as very old.
      u64 start = telemetry_leading_number(base);
      if (start <= now && now - start >= TLM_MAX_AGE_MS) os_delete_file(path);
    } else if (telemetry_ends_with(base, ".qxtmp") || telemetry_ends_with(base, ".tmp")) {
      u64 start = telemetry_leading_number(base);
      if (start <= now && now - start >= UPLOAD_STALE_CLAIM_MS) os_delete_file(path);
    }
  }
  arena_destroy(arena);
}

void telemetry_memory_mode(Telemetry* t) {
  t->memory_only = 1;
  for (u32 i = 0; i < TLM_RING_SLOTS; i++)
    if (!t->ring[i]) t->ring[i] = (u8*)arena_alloc(t->arena, TLM_BATCH_CAPACITY, 16, 0);
  t->ring_oldest = 0;
  t->ring_count = 0;
}

bool telemetry_dirs(Allocator* allocator, const char* root, char** spool_out, char** sent_out) {
  char spool[TLM_PATH_CAP], sent[TLM_PATH_CAP];
  if (snprintf(spool, sizeof spool, "%s/telemetry/spool", root) >= (int)sizeof spool) return false;
  if (snprintf(sent, sizeof sent, "%s/telemetry/sent", root) >= (int)sizeof sent) return false;
  *spool_out = upload_strdup(allocator, spool);
  *sent_out = upload_strdup(allocator, sent);
  return true;
}
