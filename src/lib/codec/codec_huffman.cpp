// Canonical Huffman codes: package-merge lengths, canonical words and two-level decode tables.
#include "lib/codec/codec_huffman.h"

#include <string.h>

#include "lib/base/base_arena.h"
#include "lib/codec/codec_bits.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

// Turns symbol frequencies into length-limited prefix codes and decodes them by table lookup.
// huffman_build_lengths sorts the symbols by frequency and chooses lengths;
// huffman_canonical_codes turns valid lengths into bit-reversed words, which the table functions
// spread over 2^b first-level entries and linked second-level blocks. A caller sizes the table
// with huffman_decode_table_size, fills it with huffman_build_decode_table using the same lengths,
// count and b, then passes that b to huffman_decode_symbol. The table functions take their work
// memory from the thread's scratch arena and release it before returning.
void huffman_sort_symbols(const u64* freq, u32* order, u32* scratch, u32 count) {
  for (u32 i = 0; i < count; i++) order[i] = i;
  u32* src = order;
  u32* dst = scratch;
  for (u32 width = 1; width < count; width *= 2) {
    for (u32 lo = 0; lo < count; lo += 2 * width) {
      u32 mid = lo + width < count ? lo + width : count;
      u32 hi = lo + 2 * width < count ? lo + 2 * width : count;
      // The right run wins only when strictly smaller, so symbols of equal frequency stay in index
      // order and the result is reproducible.
      u32 i = lo, j = mid, k = lo;
      while (i < mid && j < hi) dst[k++] = freq[src[j]] < freq[src[i]] ? src[j++] : src[i++];
      while (i < mid) dst[k++] = src[i++];
      while (j < hi) dst[k++] = src[j++];
    }
    u32* t = src;
    src = dst;
    dst = t;
  }
  // The arrays swap roles after each pass, so an odd number of passes ends in scratch: 5 symbols
  // take widths 1, 2 and 4, three passes, and need the copy.
  if (src != order) memcpy(order, src, sizeof(u32) * count);
}

bool huffman_build_lengths(const u64* freq, u32 count, u32 max_length, u8* lengths, const Allocator* allocator) {
  if (count < HUFFMAN_MIN_SYMBOLS || count > HUFFMAN_MAX_SYMBOLS) return false;
  if (max_length < 1 || max_length > HUFFMAN_MAX_LENGTH) return false;
  // A code of at most max_length bits has 2^max_length words at the most, so 5 symbols cannot be
  // coded in 2 bits.
  if (((u64)1 << max_length) < count) return false;

  // m is the number of items the final walk takes from list 0, and hence the row width of weight
  // and leaf.
  const u32 n = count, L = max_length, m = 2 * n - 2;
  u32* order = (u32*)allocator->alloc(allocator->ctx, sizeof(u32) * n, 16, 0);
  u32* scratch = (u32*)allocator->alloc(allocator->ctx, sizeof(u32) * n, 16, 0);
  u64* weight = (u64*)allocator->alloc(allocator->ctx, sizeof(u64) * (u64)L * m, 16, 0);
  u8* leaf = (u8*)allocator->alloc(allocator->ctx, (u64)L * m, 16, 0);
  u32* size = (u32*)allocator->alloc(allocator->ctx, sizeof(u32) * L, 16, 0);
  huffman_sort_symbols(freq, order, scratch, n);

  // List L − 1: the leaves in ascending order.
  u64* w_last = weight + (u64)(L - 1) * m;
  u8* f_last = leaf + (u64)(L - 1) * m;
  for (u32 i = 0; i < n; i++) {
    w_last[i] = freq[order[i]];
    f_last[i] = 1;
  }
  size[L - 1] = n;
  // List a − 1 merges the leaves with the packages (pairs) of list a; ties go to the leaf.
  for (u32 a = L - 1; a >= 1; a--) {
    const u64* wa = weight + (u64)a * m;
    u64* wd = weight + (u64)(a - 1) * m;
    u8* fd = leaf + (u64)(a - 1) * m;
    // An odd last item has no partner and is left out of the packages.
    u32 packages = size[a] / 2, pi = 0, li = 0, k = 0;
    // A list stops at m items because the walk looks at no more.
    while (k < m) {
      if (pi == packages) {
        if (li == n) break;
        wd[k] = freq[order[li++]];
        fd[k++] = 1;
        continue;
      }
      u64 pw = wa[2 * pi] + wa[2 * pi + 1];
      if (li < n && freq[order[li]] <= pw) {
        wd[k] = freq[order[li++]];
        fd[k++] = 1;
      } else {
        wd[k] = pw;
        fd[k++] = 0;
        pi++;
      }
    }
    size[a - 1] = k;
  }
  // Walk the lists from the shortest codes: the leaves among the first t items of list j each add
  // one bit to the c lightest symbols.
  memset(lengths, 0, n);
  // With frequencies 1, 2, 4 and a limit of 2, list 0 is 1, 2, package 3, 4. All four items are
  // taken, three of them leaves, so each symbol gets one bit. t becomes 2 × (4 − 3) = 2, and list
  // 1 adds a bit to the two lightest: lengths 2, 2, 1.
  u64 t = m;
  for (u32 j = 0; j < L && t > 0; j++) {
    const u8* fj = leaf + (u64)j * m;
    u64 limit = t < size[j] ? t : size[j];
    u32 c = 0;
    for (u64 i = 0; i < limit; i++) c += fj[i];
    for (u32 i = 0; i < c; i++) lengths[order[i]] += 1;
    // Each package taken stands for two items of the next list.
    t = 2 * (t - c);
  }
  return true;
}

// Accepts only a complete code: the shares of the code space must fill it exactly. Lengths 1, 2, 2
// with a limit of 2 give 2 + 1 + 1 = 4 = 2^2. Gaps, overlaps and symbols of length 0 are refused.
bool huffman_lengths_valid(const u8* lengths, u32 count, u32 max_length) {
  if (count < HUFFMAN_MIN_SYMBOLS || count > HUFFMAN_MAX_SYMBOLS) return false;
  if (max_length < 1 || max_length > HUFFMAN_MAX_LENGTH) return false;
  u64 space = 0;
  for (u32 i = 0; i < count; i++) {
    if (lengths[i] < 1 || lengths[i] > max_length) return false;
    space += (u64)1 << (max_length - lengths[i]);
  }
  return space == ((u64)1 << max_length);
}

// Streams start at the least significant bit, so the first code bit has to be bit 0: 110 becomes
// 011.
static inline u32 huffman_reverse(u32 code, u32 length) {
  u32 r = 0;
  for (u32 i = 0; i < length; i++) r |= ((code >> i) & 1) << (length - 1 - i);
  return r;
}

void huffman_canonical_codes(const u8* lengths, u32 count, u32* words) {
  QX_ASSERT(huffman_lengths_valid(lengths, count, HUFFMAN_MAX_LENGTH));
  u32 per_length[HUFFMAN_MAX_LENGTH + 1] = {};
  for (u32 i = 0; i < count; i++) per_length[lengths[i]]++;
  u32 next[HUFFMAN_MAX_LENGTH + 1] = {};
  // First code of each length, following on from the shorter ones. Lengths 1, 2, 2 give next[2] =
  // 2 × (0 + 1) = 2, so the codes are 0, 10 and 11.
  for (u32 k = 2; k <= HUFFMAN_MAX_LENGTH; k++) next[k] = 2 * (next[k - 1] + per_length[k - 1]);
  for (u32 i = 0; i < count; i++) {
    u32 len = lengths[i];
    u32 code = next[len]++;
    // Reversed code above, length in the low 8 bits; code 10 is stored as 1 << 8 | 2.
    words[i] = huffman_reverse(code, len) << 8 | len;
  }
}

// The scratch arena of the table functions: the lane's first temporary arena, or the thread's
// fallback arena off the lanes.
static Arena* huffman_scratch_arena(void) { return tctx_scratch_arena(nullptr); }

// Code words and the second-level widths extra[i] (0 = none) for each first-level index i.
static void huffman_layout(const u8* lengths, u32 count, u32 b, Arena* arena, u32** out_words, u8** out_extra) {
  u32* words = (u32*)arena_alloc(arena, sizeof(u32) * count, 16, 0);
  u8* extra = (u8*)arena_alloc(arena, (u64)1 << b, 16, 1);
  huffman_canonical_codes(lengths, count, words);
  u32 mask = (1u << b) - 1;
  for (u32 s = 0; s < count; s++) {
    u32 len = words[s] & 0xFF;
    if (len <= b) continue;
    u32 i = (words[s] >> 8) & mask;
    // Codes sharing their first b bits share one block, sized for the longest: with b = 2, lengths
    // 3 and 5 give a width of 3, or 8 entries.
    if (len - b > extra[i]) extra[i] = (u8)(len - b);
  }
  *out_words = words;
  *out_extra = extra;
}

// The result counts u32 entries, not bytes. Lengths 1, 2, 2 with b = 1 need 2 first-level entries
// and one block of 2, so 4.
u32 huffman_decode_table_size(const u8* lengths, u32 count, u32 b) {
  QX_ASSERT(b >= 1 && b <= HUFFMAN_MAX_LENGTH);
  Arena* arena = huffman_scratch_arena();
  TempScope scope;
  temp_scope_begin(&scope, arena);
  u32* words;
  u8* extra;
  huffman_layout(lengths, count, b, arena, &words, &extra);
  u32 size = 1u << b;
  for (u32 i = 0; i < (1u << b); i++)
    if (extra[i]) size += 1u << extra[i];
  temp_scope_end(&scope);
  return size;
}

void huffman_build_decode_table(const u8* lengths, u32 count, u32 b, u32* table) {
  QX_ASSERT(b >= 1 && b <= HUFFMAN_MAX_LENGTH);
  Arena* arena = huffman_scratch_arena();
  TempScope scope;
  temp_scope_begin(&scope, arena);
  u32* words;
  u8* extra;
  huffman_layout(lengths, count, b, arena, &words, &extra);
  const u32 first = 1u << b;
  u32* block = (u32*)arena_alloc(arena, sizeof(u32) * first, 16, 0);
  u32 next = first;
  for (u32 i = 0; i < first; i++) {
    if (!extra[i]) continue;
    // A link keeps the block's start index where a symbol entry keeps its symbol, and the block's
    // width where that keeps the code length.
    table[i] = next << 8 | HUFFMAN_ENTRY_LINK | extra[i];
    block[i] = next;
    next += 1u << extra[i];
  }
  for (u32 s = 0; s < count; s++) {
    u32 len = words[s] & 0xFF, r = words[s] >> 8;
    u32 entry = s << 8 | len;
    if (len <= b) {
      // Every index whose low len bits equal the code gets the entry, whatever bits follow: with b
      // = 3, code 0 of length 1 fills 0, 2, 4 and 6.
      for (u32 j = r; j < first; j += 1u << len) table[j] = entry;
    } else {
      u32 i = r & (first - 1);
      u32 width = 1u << extra[i];
      // The same filling inside the block, indexed by the bits after the first b.
      for (u32 j = r >> b; j < width; j += 1u << (len - b)) table[block[i] + j] = entry;
    }
  }
  temp_scope_end(&scope);
}

i32 huffman_decode_symbol(const u32* table, u32 b, BitReader* reader) {
  // Peeking past the end supplies zero bits without an overflow, so a short last code still
  // decodes when fewer than b bits remain.
  u32 entry = table[bit_reader_peek(reader, b)];
  if (entry & HUFFMAN_ENTRY_LINK) {
    u32 extra = entry & 0x7F;
    // Nothing has been consumed yet, so this peek starts at the code's first bit again; the shift
    // then drops the b bits already used.
    u32 bits = bit_reader_peek(reader, b + extra);
    entry = table[(entry >> 8) + (bits >> b)];
  }
  // Consumes the full code length, including the first b bits. Only this read reveals a code cut
  // off by the end of the data, hence the check after it.
  bit_reader_read(reader, entry & 0x7F);
  if (reader->overflow) return -1;
  return (i32)(entry >> 8);
}
