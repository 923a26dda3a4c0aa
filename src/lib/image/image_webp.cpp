// WebP container: the RIFF header walk, the features probe and the decode arena.
#include <string.h>

#include "lib/image/image_webp.h"
#include "os/core/os_core.h"

// ---------------------------------------------------------------------------------------------
// Arena

// Blocks released by this thread's decodes, kept for its next ones: mapping fresh pages and
// faulting them in cost more than clearing pages already mapped.
struct WebpBlockCache {
  WebpArenaBlock* list;
  u64 bytes;
  u32 closed;  // set at thread exit: nothing more is kept
  ~WebpBlockCache() {
    webp_arena_cache_release();
    // Set once the list is empty, so an arena released later in the thread's exit gives its blocks
    // to the OS and not to a list that is already drained.
    closed = 1;
  }
};
static thread_local WebpBlockCache webp_block_cache;

u64 webp_arena_cache_release(void) {
  WebpBlockCache* c = &webp_block_cache;
  u64 freed = c->bytes;
  while (c->list) {
    // Read before the free, because the link lives inside the block being returned.
    WebpArenaBlock* next = c->list->next;
    os_mem_free(c->list, c->list->capacity);
    c->list = next;
  }
  c->bytes = 0;
  return freed;
}

u64 webp_arena_cache_bytes(void) { return webp_block_cache.bytes; }

// A block of at least capacity bytes: a kept one of the same size (a large one: no more than
// twice as large), else fresh pages. Blocks of small requests keep their one size.
static WebpArenaBlock* block_take(u64 capacity) {
  WebpBlockCache* c = &webp_block_cache;
  for (WebpArenaBlock** at = &c->list; *at; at = &(*at)->next) {
    WebpArenaBlock* b = *at;
    // For a request of 600,064 bytes a kept block of 1,200,128 fits and one of 1,200,192 does not.
    // A kept 1 MiB block is passed over even if large enough, which leaves it for small requests.
    bool fits = capacity == WEBP_ARENA_BLOCK ? b->capacity == capacity
                                             : b->capacity != WEBP_ARENA_BLOCK && b->capacity >= capacity &&
                                                   b->capacity / 2 <= capacity;
    if (fits) {
      *at = b->next;
      c->bytes -= b->capacity;
      // Old contents remain past the header, so lowering clean makes block_carve zero them on the
      // way out. The next and used fields are still stale here; webp_arena_alloc sets both.
      b->clean = sizeof(WebpArenaBlock);
      return b;
    }
  }
  WebpArenaBlock* b = (WebpArenaBlock*)os_mem_alloc(capacity);
  if (b) {
    b->capacity = capacity;
    // Counting the whole block as clean skips the memset in block_carve, which relies on
    // os_mem_alloc returning zeroed pages.
    b->clean = capacity;
  }
  return b;
}

// Hands out [used, used + size) of block b zeroed.
static u8* block_carve(WebpArenaBlock* b, u64 size) {
  u64 end = b->used + size;
  // In a reused block with used and clean at 64, a request for 128 bytes clears bytes 64 to 191
  // and moves clean to 192.
  if (end > b->clean) {
    u64 from = b->used > b->clean ? b->used : b->clean;
    memset((u8*)b + from, 0, end - from);
    b->clean = end;
  }
  u8* p = (u8*)b + b->used;
  b->used = end;
  return p;
}

void* webp_arena_alloc(WebpArena* arena, u64 size) {
  // The limit keeps the rounding and the header addition below from wrapping.
  if (size > 0x100000000ull) return nullptr;
  // 100 becomes 128, so used stays a multiple of 64. A size of 0 reserves nothing but can still
  // yield an address.
  size = (size + 63) & ~(u64)63;
  WebpArenaBlock* head = *arena;
  if (head && head->used + size <= head->capacity) return block_carve(head, size);
  // 524,288 bytes go into a shared 1 MiB block; 524,352 reach the limit and ask for a block of
  // 524,416, header included.
  u64 capacity = size < WEBP_ARENA_LARGE ? WEBP_ARENA_BLOCK : size + 64;
  WebpArenaBlock* block = block_take(capacity);
  if (!block) return nullptr;
  block->used = 64;
  if (!head) {
    block->next = nullptr;
    *arena = block;
  } else if (size >= WEBP_ARENA_LARGE) {
    // A large block goes behind the head, so the room left in the head still serves later small
    // requests.
    block->next = head->next;
    head->next = block;
  } else {
    block->next = head;
    *arena = block;
  }
  return block_carve(block, size);
}

// Each block is judged alone: one that would exceed the limit is freed, while a smaller one after
// it can still be kept. Blocks join the cache of the calling thread.
void webp_arena_release(WebpArena* arena) {
  WebpBlockCache* c = &webp_block_cache;
  WebpArenaBlock* b = *arena;
  while (b) {
    WebpArenaBlock* next = b->next;
    if (!c->closed && c->bytes + b->capacity <= WEBP_ARENA_KEEP) {
      b->next = c->list;
      c->list = b;
      c->bytes += b->capacity;
    } else {
      os_mem_free(b, b->capacity);
    }
    b = next;
  }
  *arena = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Header walk

static u32 le24(const u8* p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16; }
static u32 le32(const u8* p) { return le24(p) | (u32)p[3] << 24; }
static bool tag_is(const u8* p, const char* tag) { return memcmp(p, tag, 4) == 0; }

// The cursor p and the count left advance together until p stands on the frame payload. Without a
// RIFF header riff_size stays 0 and the checks against it are skipped, so a bare chunk or a bare
// payload also parses.
WebpStatus webp_parse_headers(const u8* data, u64 size, i32* width, i32* height, i32* has_alpha,
                              i32* has_animation, WebpHeaders* headers) {
  if (!data || size < 12) return WEBP_STATUS_TRUNCATED;
  bool decode_mode = headers && headers->have_all_data;
  const u8* p = data;
  u64 left = size;
  u64 riff_size = 0;
  if (tag_is(p, "RIFF")) {
    if (!tag_is(p + 8, "WEBP")) return WEBP_STATUS_BAD;
    riff_size = le32(p + 4);
    if (riff_size < 12 || riff_size >= 0xfffffff7u) return WEBP_STATUS_BAD;
    // The RIFF size leaves out the tag and the size field, hence 8. The subtraction can't wrap, as
    // size is at least 12 here.
    if (decode_mode && riff_size > size - 8) return WEBP_STATUS_TRUNCATED;
    p += 12;
    left -= 12;
  }
  if (left < 8) return WEBP_STATUS_TRUNCATED;

  bool found_vp8x = false;
  i32 canvas_w = 0, canvas_h = 0;
  u32 flags = 0;
  if (tag_is(p, "VP8X")) {
    if (le32(p + 4) != 10) return WEBP_STATUS_BAD;
    if (left < 18) return WEBP_STATUS_TRUNCATED;
    flags = p[8];
    // Both dimensions are stored less one: 1919 means 1920.
    u64 w = 1 + (u64)le24(p + 12), h = 1 + (u64)le24(p + 15);
    if (w * h >= 0x100000000ull) return WEBP_STATUS_BAD;
    canvas_w = (i32)w;
    canvas_h = (i32)h;
    found_vp8x = true;
    p += 18;
    left -= 18;
  }
  i32 alpha = (flags & 0x10) ? 1 : 0;
  i32 animation = (flags & 0x02) ? 1 : 0;
  if (!headers && found_vp8x && animation) {
    *width = canvas_w;
    *height = canvas_h;
    *has_alpha = alpha;
    *has_animation = 1;
    return WEBP_STATUS_OK;
  }

  bool truncated = false;
  const u8* alpha_data = nullptr;
  u64 alpha_size = 0;
  u64 compressed_size = 0;
  bool lossless = false;
  i32 frame_w = 0, frame_h = 0;
  do {
    if (left < 4) {
      truncated = true;
      break;
    }
    if (found_vp8x) {
      // The RIFF size also counts the 4 bytes of "WEBP" and the 18 of the VP8X chunk already
      // passed.
      u64 total = 22;
      for (;;) {
        if (left < 8) {
          truncated = true;
          break;
        }
        u32 csize = le32(p + 4);
        if (csize >= 0xfffffff7u) return WEBP_STATUS_BAD;
        // Chunk header plus payload, padded to an even length: payloads of 5 and 6 bytes both take
        // 14.
        u64 disk = ((u64)csize + 9) & ~(u64)1;
        total += disk;
        if (riff_size > 0 && total > riff_size) return WEBP_STATUS_BAD;
        if (tag_is(p, "VP8 ") || tag_is(p, "VP8L")) break;
        if (left < disk) {
          truncated = true;
          break;
        }
        // Recorded only after the length test above, so the alpha range lies inside the input.
        if (tag_is(p, "ALPH")) {
          alpha_data = p + 8;
          alpha_size = csize;
        }
        p += disk;
        left -= disk;
      }
      // The breaks above leave only the chunk loop; this one leaves the outer block.
      if (truncated) break;
    }
    if (left < 8) {
      truncated = true;
      break;
    }
    bool is_vp8 = tag_is(p, "VP8 "), is_vp8l = tag_is(p, "VP8L");
    if (is_vp8 || is_vp8l) {
      u32 csize = le32(p + 4);
      if (riff_size >= 12 && csize > riff_size - 12) return WEBP_STATUS_BAD;
      if (decode_mode && csize > left - 8) return WEBP_STATUS_TRUNCATED;
      compressed_size = csize;
      lossless = is_vp8l;
      p += 8;
      left -= 8;
    } else {
      // No chunk header, so the payload starts at p and its first bytes decide the codec. Files
      // with VP8X don't get here, since their loop stops at a frame chunk or as truncated.
      compressed_size = left;
      lossless = left >= 5 && p[0] == 0x2f && (p[4] >> 5) == 0;
    }
    if (compressed_size >= 0xfffffff7u) return WEBP_STATUS_BAD;
    if (!lossless) {
      if (left < 10) {
        truncated = true;
        break;
      }
      u32 bits = le24(p);
      if (bits & 1) return WEBP_STATUS_BAD;             // inter frame
      if (((bits >> 1) & 7) > 3) return WEBP_STATUS_BAD;  // version
      if (!((bits >> 4) & 1)) return WEBP_STATUS_BAD;     // not shown
      if ((bits >> 5) >= compressed_size) return WEBP_STATUS_BAD;
      if (p[3] != 0x9d || p[4] != 0x01 || p[5] != 0x2a) return WEBP_STATUS_BAD;
      frame_w = (i32)((p[6] | p[7] << 8) & 0x3fff);
      frame_h = (i32)((p[8] | p[9] << 8) & 0x3fff);
      if (frame_w == 0 || frame_h == 0) return WEBP_STATUS_BAD;
    } else {
      if (left < 5) {
        truncated = true;
        break;
      }
      if (p[0] != 0x2f) return WEBP_STATUS_BAD;
      // 14 bits of width less one, 14 of height less one, an alpha bit and 3 version bits:
      // 0x95c31f is 800 by 600 without alpha.
      u32 v = le32(p + 1);
      frame_w = (i32)(v & 0x3fff) + 1;
      frame_h = (i32)((v >> 14) & 0x3fff) + 1;
      // Replaces the VP8X flag, though an ALPH chunk still turns alpha on below.
      alpha = (i32)((v >> 28) & 1);
      if ((v >> 29) != 0) return WEBP_STATUS_BAD;
    }
    if (found_vp8x && (canvas_w != frame_w || canvas_h != frame_h)) return WEBP_STATUS_BAD;
  } while (false);

  if (truncated) {
    // A probe without headers can still answer from the VP8X canvas; with headers the frame itself
    // is needed.
    if (headers || !found_vp8x) return WEBP_STATUS_TRUNCATED;
    *width = canvas_w;
    *height = canvas_h;
    *has_alpha = alpha || alpha_data ? 1 : 0;
    *has_animation = animation;
    return WEBP_STATUS_OK;
  }
  *width = frame_w;
  *height = frame_h;
  *has_alpha = alpha || alpha_data ? 1 : 0;
  *has_animation = animation;
  if (headers) {
    headers->data = data;
    headers->data_size = size;
    headers->offset = (u64)(p - data);
    headers->riff_size = riff_size;
    // Outside decode mode this is the declared size, which may run past the end of data.
    headers->compressed_size = compressed_size;
    headers->alpha_data = alpha_data;
    headers->alpha_data_size = alpha_size;
    headers->is_lossless = lossless ? 1 : 0;
  }
  return WEBP_STATUS_OK;
}

// The first walk passes null headers so that a cut-off VP8X file can still report its canvas; the
// second only finds is_lossless, which stays 0 if that walk fails. On failure the features stay
// zeroed.
bool webp_get_features(const void* data, u64 size, WebpFeatures* features, const char** message) {
  *features = WebpFeatures{};
  i32 w, h, alpha, animation;
  WebpStatus s = webp_parse_headers((const u8*)data, size, &w, &h, &alpha, &animation, nullptr);
  if (s != WEBP_STATUS_OK) {
    *message = s == WEBP_STATUS_TRUNCATED ? "webp: truncated file" : "webp: corrupt or unsupported header";
    return false;
  }
  features->width = w;
  features->height = h;
  features->has_alpha = alpha;
  features->has_animation = animation;
  if (animation) return true;
  WebpHeaders headers = {};
  i32 w2, h2, a2, n2;
  if (webp_parse_headers((const u8*)data, size, &w2, &h2, &a2, &n2, &headers) == WEBP_STATUS_OK)
    features->is_lossless = headers.is_lossless;
  return true;
}
