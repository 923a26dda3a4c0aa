// GPU tier lookup: the adapter's description normalized, the entries of its class whose model key
// occurs in it as whole tokens, the one closest by edit distance, and its 1080p frame rate as a tier.
#include <string.h>

#include "engine/rendering/rendering.h"
#include "os/core/os_thread_context.h"

// Rates a GPU by comparing its reported name with a table of known ones. The name is reduced to
// lower-case tokens, entries of the other device class or without a matching model key are passed
// over, and the smallest edit distance to an entry's full name decides. The limits that turn frame
// rate into tier differ for mobile, and 0 means no match. The working buffers are scratch memory
// released before the return.
static inline bool tier_alnum(u8 c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

u32 gpu_tier_normalize(const char* description, char* out) {
  u32 n = 0;
  bool pending = false;
  for (const u8* p = (const u8*)description; *p && n < 255; ++p) {
    u8 c = *p;
    if (c >= 'A' && c <= 'Z') c = (u8)(c - 'A' + 'a');
    if (tier_alnum(c)) {
      if (pending && n + 2 <= 255) out[n++] = ' ';
      pending = false;
      out[n++] = (char)c;
    } else if (n > 0) {
      // The space waits until another letter or digit follows, so none leads or trails: "GPU-X
      // (2)" gives "gpu x 2".
      pending = true;
    }
  }
  out[n] = 0;
  return n;
}

u32 gpu_tier_edit_distance(const char* a, u32 a_len, const char* b, u32 b_len, u32* row) {
  for (u32 j = 0; j <= b_len; j++) row[j] = j;
  for (u32 i = 1; i <= a_len; i++) {
    u32 diagonal = row[0];
    row[0] = i;
    for (u32 j = 1; j <= b_len; j++) {
      // This cell still holds the previous row's value, which becomes the next column's diagonal.
      u32 above = row[j];
      u32 best = diagonal + (a[i - 1] != b[j - 1]);
      if (above + 1 < best) best = above + 1;
      if (row[j - 1] + 1 < best) best = row[j - 1] + 1;
      row[j] = best;
      diagonal = above;
    }
  }
  return row[b_len];
}

// First position where `key` occurs in `name` bounded by the ends or spaces; -1 when it does not.
static i32 tier_find_tokens(const char* name, u32 len, const char* key, u32 key_len) {
  if (key_len == 0 || key_len > len) return -1;
  for (u32 at = 0; at + key_len <= len; at++) {
    if (at > 0 && name[at - 1] != ' ') continue;
    // Key "x 4" is refused in "gpu x 40" because a digit follows it.
    if (at + key_len < len && name[at + key_len] != ' ') continue;
    if (memcmp(name + at, key, key_len) == 0) return (i32)at;
  }
  return -1;
}

static u32 tier_from_fps(f32 f, u32 mobile) {
  if (mobile) return f >= 130.0f ? 4 : f >= 100.0f ? 3 : f >= 50.0f ? 2 : 1;
  return f >= 60.0f ? 4 : f >= 30.0f ? 3 : f >= 15.0f ? 2 : 1;
}

u32 gpu_tier_lookup(const GpuTierTableBlob* table, const char* description, u32 mobile) {
  if (!table || !description || !description[0]) return 0;
  u32 count = 0;
  const GpuTierEntryBlob* entries =
      (const GpuTierEntryBlob*)blob_ptr_get(&table->entries, "GpuTierEntryBlob", sizeof(GpuTierEntryBlob), &count);
  if (!entries) return 0;
  Arena* arena = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, arena);
  char* name = (char*)arena_alloc(arena, 256, 16, 0);
  u32* row = (u32*)arena_alloc(arena, 1024, 16, 0);
  u32 len = gpu_tier_normalize(description, name);
  u32 best = 0xFFFFFFFFu;
  f32 best_fps = 0.0f;
  for (u32 i = 0; i < count; i++) {
    const GpuTierEntryBlob* e = &entries[i];
    if ((e->mobile != 0) != (mobile != 0)) continue;
    if (len < e->model.len) continue;
    if (tier_find_tokens(name, len, blob_string_get(&e->model), e->model.len) < 0) continue;
    // The 1024-byte row has 256 cells, enough for a name of 255 bytes plus one.
    if (e->name.len >= 256) continue;
    u32 d = gpu_tier_edit_distance(name, len, blob_string_get(&e->name), e->name.len, row);
    // On equal distances the earlier table entry wins.
    if (d < best) best = d, best_fps = e->fps_1080p;
  }
  temp_scope_end(&scope);
  return best == 0xFFFFFFFFu ? 0 : tier_from_fps(best_fps, mobile);
}
