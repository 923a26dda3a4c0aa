// Symbol map upload: each map is offered with a HEAD request and PUT only after a 404, hashed a
// slice per update so no frame pays for a whole file.

#include <stdio.h>
#include <string.h>

#include "lib/base/base_arena.h"
#include "lib/codec/codec_checksum.h"
#include "lib/upload/upload.h"
#include "os/core/os_log.h"
#include "os/http/os_http.h"
#include "os/io/os_file_read.h"
#include "os/system/os_files.h"

// Takes a list of symbol maps through a small state machine, one map at a time, driven by calling
// symbol_upload_update until it returns non-zero. A map passes from a size check to the probe, the
// read, the hashing and the PUT. Stored, skipped or failed, it advances index and returns to
// SYMBOL_NEXT, so one bad map does not stop the rest. Requests and reads go on between calls, and
// the state says which of them is awaited.
enum : u32 {
  SYMBOL_NEXT = 0,
  SYMBOL_PROBE = 1,
  SYMBOL_READING = 2,
  SYMBOL_HASHING = 3,
  SYMBOL_UPLOAD = 4,
  SYMBOL_DONE = 5,
};

// Two arenas with different lifetimes: arena holds this struct and the copied texts for the whole
// run, body_arena holds one map's bytes and is emptied between maps. request and read are non-null
// only while a transfer is in hand, which symbol_upload_stop relies on.
struct SymbolUploader {
  Arena* arena;
  Allocator allocator;
  char* api_base;
  char* bearer;
  SymbolFile* files;
  u32 file_count;
  u64 hash_step;
  u32 index;
  u32 state;
  HttpRequest* request;
  FileRead* read;
  Arena* body_arena;
  Allocator body_allocator;
  const u8* body;
  u64 body_length;
  u64 hashed;
  Sha512Ctx sha;
  char digest[129];
  u32 uploaded, already_stored, failed;
  u64 uploaded_bytes;
  char url[2048];
};

SymbolUploader* symbol_upload_start(const SymbolUploadDesc* desc) {
  if (!desc || !desc->files || desc->file_count == 0 || !upload_key_ok(desc->key) || !desc->api_base) return nullptr;
  Allocator a;
  Arena* arena = upload_arena_create(MB(1), KB(64), &a);
  if (!arena) return nullptr;
  // state, index, request, read and the counters are not assigned in this function, so the run
  // depends on this block starting as zeros; zero is also SYMBOL_NEXT.
  SymbolUploader* u = (SymbolUploader*)arena_alloc(arena, sizeof(SymbolUploader), 16, 1);
  u->arena = arena;
  u->allocator = a;
  u->api_base = upload_strdup(&u->allocator, desc->api_base);
  // The accepted key has 64 characters, so the text takes 7 + 64 + 1 = 72 of the 128 bytes.
  char bearer[128];
  snprintf(bearer, sizeof bearer, "Bearer %s", desc->key);
  u->bearer = upload_strdup(&u->allocator, bearer);
  memset(bearer, 0, sizeof bearer);
  u->files = (SymbolFile*)arena_alloc(arena, sizeof(SymbolFile) * desc->file_count, 8, 1);
  for (u32 i = 0; i < desc->file_count; i++) {
    u->files[i].path = upload_strdup(&u->allocator, desc->files[i].path);
    u->files[i].module_id = upload_strdup(&u->allocator, desc->files[i].module_id);
    u->files[i].store_name = upload_strdup(&u->allocator, desc->files[i].store_name);
    u->files[i].kind = upload_strdup(&u->allocator, desc->files[i].kind);
  }
  u->file_count = desc->file_count;
  // The step must not stay 0: hashing would then advance by nothing and never end.
  u->hash_step = desc->hash_step ? desc->hash_step : SYMBOL_HASH_STEP;
  u->body_arena = upload_arena_create(SYMBOL_BODY_RESERVE, MB(1), &u->body_allocator);
  if (!u->body_arena) {
    arena_destroy(arena);
    return nullptr;
  }
  return u;
}

char* symbol_upload_url(const SymbolUploader* u, Allocator* allocator) {
  const SymbolFile* f = &u->files[u->index];
  char encoded[1024];
  if (!upload_percent_encode(f->store_name, encoded, sizeof encoded)) encoded[0] = 0;
  char url[2048];
  snprintf(url, sizeof url, "%s/v1/symbols/%s/%s", u->api_base, f->module_id, encoded);
  return upload_strdup(allocator, url);
}

// Records a failure of the current file and moves on, so index must still be below file_count, and
// the caller must not advance it again. The body arena is left as it is.
void symbol_upload_result(SymbolUploader* u, const char* reason) {
  const SymbolFile* f = &u->files[u->index];
  LOG_WARN("lib", "symbols: % (%) not stored: %", f->store_name, f->module_id, reason);
  u->failed++;
  u->index++;
  u->state = SYMBOL_NEXT;
}

static void symbol_fail_status(SymbolUploader* u, const char* what, i32 status) {
  char reason[96];
  snprintf(reason, sizeof reason, "%s %d", what, status);
  symbol_upload_result(u, reason);
}

static HttpRequest* symbol_request(SymbolUploader* u, u32 method) {
  HttpHeaderPair headers[4] = {{"Authorization", u->bearer},
                               {"X-Symbol-Kind", u->files[u->index].kind},
                               {"X-Content-SHA512", u->digest},
                               {"Content-Type", "application/octet-stream"}};
  HttpRequestDesc desc = {};
  desc.method = method;
  desc.url = u->url;
  desc.headers = headers;
  // The probe runs before the file is read, when digest is still empty or belongs to an earlier
  // map, so a HEAD sends just the first header.
  desc.header_count = method == HTTP_HEAD ? 1 : 4;
  if (method == HTTP_PUT) {
    desc.body = u->body;
    // The cast loses nothing, since SYMBOL_READING rejects bodies over SYMBOL_MAX_BYTES, far below
    // 4 GiB.
    desc.body_size = (u32)u->body_length;
  }
  return os_http_request(&desc);
}

// Runs the step of one state per call; a break inside a case means either "still waiting" or
// "state changed", and the code after the switch turns both into the result. Once done, further
// calls give the same result.
u32 symbol_upload_update(SymbolUploader* u) {
  if (!u) return 1;
  switch (u->state) {
    case SYMBOL_NEXT: {
      if (u->index >= u->file_count) {
        u->state = SYMBOL_DONE;
        break;
      }
      FileStat st = os_file_stat(u->files[u->index].path);
      if (!st.exists || st.size == 0) {
        symbol_upload_result(u, "the file is missing");
        break;
      }
      // Checked before the probe, so an oversized map costs neither a request nor a read.
      if (st.size > SYMBOL_MAX_BYTES) {
        char reason[96];
        snprintf(reason, sizeof reason, "%llu bytes is over the %llu byte limit", (unsigned long long)st.size,
                 (unsigned long long)SYMBOL_MAX_BYTES);
        symbol_upload_result(u, reason);
        break;
      }
      Allocator scratch = u->allocator;
      char* url = symbol_upload_url(u, &scratch);
      snprintf(u->url, sizeof u->url, "%s", url);
      u->request = symbol_request(u, HTTP_HEAD);
      if (!u->request) {
        symbol_upload_result(u, "could not start the request");
        break;
      }
      u->state = SYMBOL_PROBE;
      break;
    }
    case SYMBOL_PROBE: {
      i32 status;
      if (!upload_request_finished(&u->request, &status)) break;
      if (status == 200) {
        u->already_stored++;
        u->index++;
        u->state = SYMBOL_NEXT;
      } else if (status == 404) {
        // A map whose upload failed leaves its bytes in the arena, so it is emptied before the
        // next read as well as after a success.
        arena_reset(u->body_arena);
        u->read = os_start_read_file_v2(u->files[u->index].path, &u->body_allocator);
        if (!u->read) {
          symbol_upload_result(u, "could not read the file");
          break;
        }
        u->state = SYMBOL_READING;
      } else {
        symbol_fail_status(u, "the store answered", status);
      }
      break;
    }
    case SYMBOL_READING: {
      ByteBuffer body;
      bool taken;
      if (!upload_read_finished(&u->read, &body, &taken)) break;
      // The size is tested again because the file can change between the stat and the read.
      if (!taken || body.size == 0 || body.size > SYMBOL_MAX_BYTES) {
        symbol_upload_result(u, "could not read the file");
        break;
      }
      u->body = (const u8*)body.data;
      u->body_length = body.size;
      u->hashed = 0;
      sha512_init(&u->sha);
      u->state = SYMBOL_HASHING;
      break;
    }
    case SYMBOL_HASHING: {
      u64 left = u->body_length - u->hashed;
      // With the default step, a 10 MiB body takes three updates: 4194304, 4194304 and 2097152
      // bytes. The third also finishes the digest and starts the PUT.
      u64 n = left < u->hash_step ? left : u->hash_step;
      sha512_update(&u->sha, u->body + u->hashed, n);
      u->hashed += n;
      if (u->hashed < u->body_length) break;
      u8 digest[64];
      sha512_final(&u->sha, digest);
      static const char hex[] = "0123456789abcdef";
      for (u32 i = 0; i < 64; i++) {
        u->digest[2 * i] = hex[digest[i] >> 4];
        u->digest[2 * i + 1] = hex[digest[i] & 15];
      }
      u->digest[128] = 0;
      u->request = symbol_request(u, HTTP_PUT);
      if (!u->request) {
        symbol_upload_result(u, "could not start the upload");
        break;
      }
      u->state = SYMBOL_UPLOAD;
      break;
    }
    case SYMBOL_UPLOAD: {
      i32 status;
      if (!upload_request_finished(&u->request, &status)) break;
      // A PUT answered 200 counts as already stored and adds nothing to uploaded_bytes.
      if (status == 201 || status == 200) {
        if (status == 201) {
          u->uploaded++;
          u->uploaded_bytes += u->body_length;
        } else {
          u->already_stored++;
        }
        arena_reset(u->body_arena);
        u->index++;
        u->state = SYMBOL_NEXT;
      } else {
        symbol_fail_status(u, "the upload answered", status);
      }
      break;
    }
    default:
      break;
  }
  // Lets the call that settles the last map report the end itself, without another update.
  if (u->state == SYMBOL_NEXT && u->index >= u->file_count) u->state = SYMBOL_DONE;
  if (u->state != SYMBOL_DONE) return 0;
  return u->failed ? 2 : 1;
}

void symbol_upload_stop(SymbolUploader* u) {
  if (!u) return;
  // Transfers end before the arenas go, because the read fills body_arena and the PUT body points
  // into it. The arena holding the uploader itself goes last, so read the counters before
  // stopping.
  if (u->request) {
    os_http_cancel(u->request);
    os_http_release(u->request);
  }
  if (u->read) os_read_file_release(u->read);
  arena_destroy(u->body_arena);
  arena_destroy(u->arena);
}

u32 symbol_upload_uploaded(const SymbolUploader* u) { return u ? u->uploaded : 0; }
u32 symbol_upload_already_stored(const SymbolUploader* u) { return u ? u->already_stored : 0; }
u32 symbol_upload_failed(const SymbolUploader* u) { return u ? u->failed : 0; }
