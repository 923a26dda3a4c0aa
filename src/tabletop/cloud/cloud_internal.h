// Shared inside the cloud client: a text builder over an arena and small helpers.
#pragma once

#include "tabletop/cloud/cloud.h"

#include "lib/base/base_arena.h"

#define TT_CLOUD_LOG "tabletop"

// A growing text in an arena, kept NUL-terminated.
struct TtBuf {
  Arena* arena;
  char* data;
  u32 len;
  u32 cap;
};

void tt_buf_init(TtBuf* b, Arena* arena, u32 capacity);
void tt_buf_bytes(TtBuf* b, const void* bytes, u32 n);
void tt_buf_cstr(TtBuf* b, const char* text);
void tt_buf_u32(TtBuf* b, u32 value);
// A JSON string with quotes, backslashes and control characters escaped.
void tt_buf_json_string(TtBuf* b, const char* text, u32 n);
// The text percent-encoded as tt_url_encode does.
void tt_buf_url(TtBuf* b, const char* text);

// An allocator over the arena (a record the caller keeps).
Allocator tt_cloud_allocator(Arena* arena);
char* tt_cloud_strdup(Arena* arena, const char* text, u32 len);

void tt_cloud_toast(TtCloudState* state, const char* text);
void tt_cloud_room(TtCloudState* state, u32 event, const char* text);
// Forgets the current list and the game details.
void tt_cloud_drop_list(TtCloudState* state);
void tt_cloud_string256(String256Bytes* out, const char* text, u32 len);
void tt_cloud_wipe_string256(String256Bytes* s);

// Handlers of the parts of the client.
void tt_signin_handle(TtCloudState* state, u32 kind, const TtCloudJson* root, const char* raw, u32 raw_len);
void tt_signin_refresh_failed(TtCloudState* state, i32 status);
void tt_signin_frame(TtCloudState* state);
void tt_library_handle(TtCloudState* state, u32 kind, const TtCloudJson* root, const char* raw, u32 raw_len);
void tt_library_download_failed(TtCloudState* state);
void tt_publish_handle(TtCloudState* state, u32 kind, const TtCloudJson* root);
