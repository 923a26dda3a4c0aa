/*
 * Holds the steps that carry a file from a pending folder to a server, along with the clock,
 * settings and text helpers they need. A pending file is claimed by renaming it, read into an
 * arena, and sent with its digest; afterwards it is moved to a sent folder or put back under its
 * own name. Reads and requests are polled, so the caller repeats a call until it reports an end.
 * Claim names and sent-file times come from one replaceable global clock.
 */
#include "lib/upload/upload.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "lib/base/base_arena.h"
#include "lib/codec/codec_checksum.h"
#include "lib/formats/formats_blob.h"
#include "lib/formats/formats_qxt.h"
#include "lib/formats/formats_types.h"
#include "os/core/os_core.h"
#include "os/core/os_log.h"
#include "os/http/os_http.h"
#include "os/io/os_file_read.h"
#include "os/system/os_files.h"
#include "os/system/os_system.h"

// ---------------------------------------------------------------------------------------------
// Clock

static u64 upload_system_wall_ms(void*) { return os_unix_time_ms(); }
static u64 upload_system_mono_ns(void*) { return os_time_ns(); }
static const UploadClock k_system_clock = {upload_system_wall_ms, upload_system_mono_ns, nullptr};
static const UploadClock* g_upload_clock = &k_system_clock;

// The pointer is kept, not a copy, so a clock put in place must stay alive until it is replaced.
void upload_set_clock(const UploadClock* clock) { g_upload_clock = clock ? clock : &k_system_clock; }
u64 upload_wall_ms(void) { return g_upload_clock->wall_ms(g_upload_clock->user); }
u64 upload_mono_ns(void) { return g_upload_clock->mono_ns(g_upload_clock->user); }

// ---------------------------------------------------------------------------------------------
// Folders, digests, texts

bool upload_root_dir(char* buffer, u32 capacity) {
  char local[UPLOAD_PATH_CAP];
  if (os_known_dir(OS_KNOWN_DIR_LOCAL_APP_DATA, local, (i32)sizeof local) <= 0) return false;
  // Later paths are joined with forward slashes, so the folder is brought to the same form.
  for (char* c = local; *c; c++)
    if (*c == '\\') *c = '/';
  int n = snprintf(buffer, capacity, "%s/qx", local);
  // snprintf returns the length it wanted to write, so a result of capacity or more means the path
  // was cut.
  return n > 0 && (u32)n < capacity;
}

void upload_sha512_hex(const void* body, u64 length, char out[129]) {
  Sha512Ctx ctx;
  sha512_init(&ctx);
  const u8* p = (const u8*)body;
  // Feeding the hash in pieces of at most 4 MiB gives the same digest as one pass. A length of 0
  // skips the loop and yields the digest of an empty body.
  while (length) {
    u64 step = length < MB(4) ? length : MB(4);
    sha512_update(&ctx, p, step);
    p += step;
    length -= step;
  }
  u8 digest[64];
  sha512_final(&ctx, digest);
  static const char hex[] = "0123456789abcdef";
  for (u32 i = 0; i < 64; i++) {
    out[2 * i] = hex[digest[i] >> 4];
    out[2 * i + 1] = hex[digest[i] & 15];
  }
  out[128] = 0;
}

char* upload_strdup(Allocator* allocator, const char* text) {
  u64 n = text ? strlen(text) : 0;
  char* copy = (char*)allocator->alloc(allocator->ctx, n + 1, 1, 0);
  if (n) memcpy(copy, text, n);
  copy[n] = 0;
  return copy;
}

bool upload_key_ok(const char* key) { return key && strlen(key) == UPLOAD_KEY_LENGTH; }

Arena* upload_arena_create(u64 reserve, u64 step, Allocator* out_allocator) {
  Arena* arena = ARENA_CREATE(reserve, step);
  if (arena) arena_allocator(out_allocator, arena);
  return arena;
}

// "a b" becomes "a%20b": the result is 5 and the buffer needs 6 bytes with the NUL. An empty text
// also returns 0, so the result alone cannot tell it from one that does not fit. When a character
// does not fit, out is left without a NUL and must not be read as a string.
u32 upload_percent_encode(const char* text, char* out, u32 capacity) {
  static const char hex[] = "0123456789ABCDEF";
  u32 n = 0;
  for (const u8* p = (const u8*)text; *p; p++) {
    // The unsigned byte keeps c >> 4 within 0 to 15 for bytes above 127 too.
    u8 c = *p;
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~';
    u32 need = keep ? 1 : 3;
    if (n + need >= capacity) return 0;
    if (keep) {
      out[n++] = (char)c;
    } else {
      out[n++] = '%';
      out[n++] = hex[c >> 4];
      out[n++] = hex[c & 15];
    }
  }
  // The loop keeps n below capacity, so this catches only an empty text with a capacity of 0.
  if (n >= capacity) return 0;
  out[n] = 0;
  return n;
}

// ---------------------------------------------------------------------------------------------
// Settings

struct UploadSettingsBlob {
  BlobAssetHeader header;
  StringBlob api_base;
  StringBlob key;
};

static constexpr FieldInfo upload_str_field(FieldInfo f) {
  f.is_string_blob = 1;
  return f;
}
// Describes UploadSettingsBlob to the parser; a field added there needs an entry here and a higher
// count in k_upload_settings_type.
static const FieldInfo k_upload_settings_fields[] = {
    REFLECT_FIELD_T(UploadSettingsBlob, header, FIELD_TYPE_BLOB_HEADER, &type_info_blob_asset_header),
    upload_str_field(REFLECT_FIELD_T(UploadSettingsBlob, api_base, FIELD_TYPE_STRING, &type_info_string_blob)),
    upload_str_field(REFLECT_FIELD_T(UploadSettingsBlob, key, FIELD_TYPE_STRING, &type_info_string_blob)),
};
static const TypeInfo k_upload_settings_type =
    reflect_type("UploadSettings", sizeof(UploadSettingsBlob), 8, k_upload_settings_fields, 3);

bool upload_settings_read(const char* root, UploadSettings* out) {
  // Cleared first and filled only after both settings pass, so each failure leaves empty strings.
  memset(out, 0, sizeof(*out));
  char path[UPLOAD_PATH_CAP];
  if (!root || snprintf(path, sizeof path, "%s/upload.qxt", root) >= (int)sizeof path) return false;
  if (!os_file_exists(path)) return false;
  // Scratch for the file text and the parsed blob. base and key may point into it, so they are
  // copied out before it is destroyed.
  Arena* arena = ARENA_CREATE(MB(1), KB(64));
  if (!arena) return false;
  Allocator a;
  arena_allocator(&a, arena);
  bool ok = false;
  ByteBuffer file = os_read_file(path, &a);
  if (file.ok) {
    u32 size = 0;
    const UploadSettingsBlob* blob = (const UploadSettingsBlob*)qxtext_parse_to_blob(
        String{(const char*)file.data, file.size}, &k_upload_settings_type, &size, &a);
    if (!blob) {
      LOG_WARN("lib", "upload: % does not parse; nothing is uploaded", path);
    } else {
      const char* base = blob->api_base.len ? blob_string_get(&blob->api_base) : "";
      const char* key = blob->key.len ? blob_string_get(&blob->key) : "";
      if (strncmp(base, "https://", 8) != 0 || strlen(base) >= sizeof out->api_base) {
        LOG_WARN("lib", "upload: api_base in % is not an https:// URL; nothing is uploaded", path);
      } else if (!upload_key_ok(key)) {
        LOG_WARN("lib", "upload: the key in % is not 64 characters; nothing is uploaded", path);
      } else {
        // Uploads go to the base without a trailing slash.
        size_t n = strlen(base);
        while (n > 8 && base[n - 1] == '/') n--;
        // The trimming stops at 8 characters, the length of the scheme prefix, so the prefix
        // survives even when only slashes follow it.
        memcpy(out->api_base, base, n);
        out->api_base[n] = 0;
        memcpy(out->key, key, UPLOAD_KEY_LENGTH);
        out->key[UPLOAD_KEY_LENGTH] = 0;
        ok = true;
      }
    }
  }
  arena_destroy(arena);
  return ok;
}

// ---------------------------------------------------------------------------------------------
// Claims and sent folders

bool upload_claim(const char* path, char* claimed, u32 capacity) {
  int n = snprintf(claimed, capacity, "%s.claim-%llu", path, (unsigned long long)upload_wall_ms());
  if (n <= 0 || (u32)n >= capacity) return false;
  // The rename is the claim itself: when two runs try the same file, the one that comes second no
  // longer finds it under its old name.
  if (!os_move_file(path, claimed)) {
    // An empty claimed name means that no claim is held, which upload_unclaim tests.
    claimed[0] = 0;
    return false;
  }
  return true;
}

// "a.qxreport.claim-1700000000000" gives a base length of 10 and a claim time of 1700000000000.
// The first ".claim-" in the name counts, and reading stops at the first character that is not a
// digit.
bool upload_claim_split(const char* name, u32* base_length, u64* claim_ms) {
  const char* c = strstr(name, ".claim-");
  if (!c) return false;
  *base_length = (u32)(c - name);
  u64 v = 0;
  for (const char* d = c + 7; *d >= '0' && *d <= '9'; d++) v = v * 10 + (u64)(*d - '0');
  *claim_ms = v;
  return true;
}

void upload_trim_sent(const char* folder, u32 keep) {
  Arena* arena = ARENA_CREATE(MB(8), KB(64));
  if (!arena) return;
  Allocator a;
  arena_allocator(&a, arena);
  PathList files = os_list_files(folder, nullptr, &a);
  // The extra element keeps the allocation from being empty when the folder has no files.
  u64* times = (u64*)arena_alloc(arena, sizeof(u64) * (files.count + 1), 8, 0);
  bool* gone = (bool*)arena_alloc(arena, files.count + 1, 1, 1);
  for (u32 i = 0; i < files.count; i++) times[i] = os_file_stat(files.items[i]).mtime_us;
  u32 left = files.count;
  while (left > keep) {
    // files.count stands for "none chosen yet". With left above keep, a file not yet gone remains,
    // so the search finds one; equal times go to the earlier entry.
    u32 oldest = files.count;
    for (u32 i = 0; i < files.count; i++)
      if (!gone[i] && (oldest == files.count || times[i] < times[oldest])) oldest = i;
    os_delete_file(files.items[oldest]);
    // Marked as gone even if the delete failed, so the loop ends: 23 files with keep 20 means
    // three rounds.
    gone[oldest] = true;
    left--;
  }
  arena_destroy(arena);
}

void upload_finish_into(const char* claimed, const char* sent_folder, const char* name, u32 keep) {
  char target[UPLOAD_PATH_CAP + 256];
  int n = snprintf(target, sizeof target, "%s/%s", sent_folder, name);
  // With no usable target name the claimed file is deleted, so it is not picked up and sent again.
  if (n <= 0 || (size_t)n >= sizeof target) {
    os_delete_file(claimed);
    return;
  }
  if (os_file_exists(target)) os_delete_file(target);
  if (os_move_file(claimed, target)) {
    // The stamp, in microseconds, must come before the trim. Trimming goes by modification time,
    // and a report written long ago could otherwise be the first one deleted.
    os_set_file_time(target, upload_wall_ms() * 1000);
  } else {
    os_delete_file(claimed);
  }
  upload_trim_sent(sent_folder, keep);
}

bool upload_read_finished(FileRead** read, ByteBuffer* out, bool* taken) {
  u32 s = os_read_file_poll(*read);
  if (s == FILE_READ_RUNNING) return false;
  *out = ByteBuffer{};
  *taken = s == FILE_READ_DONE && os_read_file_take(*read, out);
  // Released here only when no bytes were taken; either way the caller's pointer becomes null, so
  // a later cleanup does not touch the handle again.
  if (!*taken) os_read_file_release(*read);
  *read = nullptr;
  return true;
}

// The status is fetched before the release, while the request still exists. The -1 of a failed
// request matches no HTTP status, so it falls into the caller's branch for unexpected answers.
bool upload_request_finished(HttpRequest** request, i32* status) {
  u32 s = os_http_poll(*request);
  if (s == HTTP_STATE_RUNNING) return false;
  *status = s == HTTP_STATE_DONE ? os_http_status(*request) : -1;
  os_http_release(*request);
  *request = nullptr;
  return true;
}

HttpRequest* upload_send_digested(u32 method, const char* url, const char* bearer, const char* content_type,
                                  const void* body, u32 length, char digest[129], u32 timeout_s) {
  // Hashes the whole body within this call, so its cost grows with length. The digest must be
  // ready before sending, as a header points to it.
  upload_sha512_hex(body, length, digest);
  HttpHeaderPair headers[3] = {{"Authorization", bearer}, {"X-Content-SHA512", digest}, {"Content-Type", content_type}};
  HttpRequestDesc desc = {};
  desc.method = method;
  desc.url = url;
  desc.headers = headers;
  desc.header_count = 3;
  desc.body = body;
  desc.body_size = length;
  desc.connect_timeout_s = timeout_s;
  desc.idle_timeout_s = timeout_s;
  return os_http_request(&desc);
}

// Call this before resetting or destroying the arena that the read fills.
void upload_cancel_transfers(HttpRequest* request, FileRead* read) {
  if (request) {
    os_http_cancel(request);
    os_http_release(request);
  }
  if (read) os_read_file_release(read);
}

// base_length counts from the start of claimed_path, so it must include the folder part.
void upload_move_back(const char* claimed_path, u32 base_length) {
  char back[UPLOAD_PATH_CAP];
  if (base_length >= sizeof back) return;
  memcpy(back, claimed_path, base_length);
  back[base_length] = 0;
  os_move_file(claimed_path, back);
}

void upload_unclaim(char* claimed, const char* unclaimed) {
  if (claimed[0]) os_move_file(claimed, unclaimed);
  // Forgotten even when the move fails, so a second call does nothing.
  claimed[0] = 0;
}

u32 upload_pending_begin(const UploadPendingSlot* slot, const char* path, u64 min_size, u64 max_size, u64* size) {
  // The length is tested before the claim, so the strcpy below fits and no file is renamed without
  // its own name being kept.
  if (!os_file_exists(path) || strlen(path) >= slot->unclaimed_capacity) return UPLOAD_PENDING_SKIPPED;
  if (!upload_claim(path, slot->claimed, slot->claimed_capacity)) return UPLOAD_PENDING_SKIPPED;
  strcpy(slot->unclaimed, path);
  *size = os_file_stat(slot->claimed).size;
  // The claim stays held here, and the caller decides what becomes of the file.
  if (*size < min_size || *size > max_size) return UPLOAD_PENDING_OUT_OF_SIZE;
  arena_reset(slot->body_arena);
  *slot->read = os_start_read_file_v2(slot->claimed, slot->body_allocator);
  if (*slot->read) return UPLOAD_PENDING_READING;
  upload_unclaim(slot->claimed, slot->unclaimed);
  return UPLOAD_PENDING_SKIPPED;
}

// Repeat until the result is not READING; after that the read pointer is null and there is nothing
// left to poll.
u32 upload_pending_body(UploadPendingSlot slot, ByteBuffer* body) {
  bool taken;
  if (!upload_read_finished(slot.read, body, &taken)) return UPLOAD_BODY_READING;
  if (taken) return UPLOAD_BODY_READY;
  upload_unclaim(slot.claimed, slot.unclaimed);
  return UPLOAD_BODY_DROPPED;
}
