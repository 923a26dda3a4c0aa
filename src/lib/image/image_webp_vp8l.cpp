// WebP lossless (VP8L): bit reader, prefix codes, image streams with their transforms, colour
// cache and entropy image, the LZ77 pixel loop over a bounded row window, the inverse transforms
// and the RGBA and alpha row emitters.
#include <string.h>

#include "lib/image/image_webp.h"

// Decodes a VP8L bit stream into ARGB pixels and emits them as RGBA or alpha rows.
// vp8l_decode_image_stream reads the transforms, colour cache size and prefix codes; it calls
// itself for the small images that carry transform data, the palette and the group map. For the
// main image it stops once that state sits in Vp8lDecoder, and vp8l_decode_argb or
// vp8l_decode_alpha_bytes then decodes pixels into the row window. Each finished band of rows is
// run backwards through the transforms and written out before the window may drop it. Scratch
// buffers must be allocated before any stream is read, and the pixel window before the main
// image's pixels are decoded.
QX_IMG_NS_BEGIN

namespace {

// Largest band handed to the inverse transforms at once. The band buffer is sized for exactly this
// many rows plus one saved row, so raising it means enlarging the allocation in
// vp8l_alloc_argb_rows too.
constexpr i32 kCacheRows = 16;
constexpr i32 kMaxCacheBits = 11;
constexpr i32 kCodeLengthCodes = 19;
// read_symbol indexes the root table with the literal mask 0xff, so this value and that mask must
// change together.
constexpr i32 kRootBits = 8;
constexpr i32 kClRootBits = 7;
// Green alphabet with the largest colour cache: 280 + 2048 = 2328 symbols. It sizes the scratch
// arrays.
constexpr i32 kMaxAlphabet = 280 + (1 << kMaxCacheBits);
constexpr i32 kPackedBits = 6;
// Added to a packed entry's bit count to mark a green symbol that is not a literal. Real counts
// stay below 6, so a comparison with the marker separates the two kinds.
constexpr i32 kSpecialMarker = 0x100;

const u8 kCodeLengthOrder[kCodeLengthCodes] = {17, 18, 0, 1, 2, 3, 4, 5, 16, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
// Index 0 is green: 256 literals plus 24 length prefixes, to which the cache size is added.
// Indices 1 to 3 are the other channels and index 4 holds the 40 distance prefixes.
const i32 kAlphabetBase[5] = {280, 256, 256, 256, 40};
// Table entries reserved per group of five codes, indexed by cache bits. This sizes only the first
// segment; tables_reserve opens another when the space runs out.
const i32 kTableSizeByCacheBits[12] = {2954, 2956, 2958, 2962, 2970, 2986, 3018, 3082, 3212, 3468, 3980, 5004};

// The 120 short distance codes of the format: (xi, yi) packed as yi << 4 | (8 - xi).
const u8 kCodeToPlane[120] = {
    0x18, 0x07, 0x17, 0x19, 0x28, 0x06, 0x27, 0x29, 0x16, 0x1a, 0x26, 0x2a, 0x38, 0x05, 0x37, 0x39, 0x15, 0x1b, 0x36, 0x3a,
    0x25, 0x2b, 0x48, 0x04, 0x47, 0x49, 0x14, 0x1c, 0x35, 0x3b, 0x46, 0x4a, 0x24, 0x2c, 0x58, 0x45, 0x4b, 0x34, 0x3c, 0x03,
    0x57, 0x59, 0x13, 0x1d, 0x56, 0x5a, 0x23, 0x2d, 0x44, 0x4c, 0x55, 0x5b, 0x33, 0x3d, 0x68, 0x02, 0x67, 0x69, 0x12, 0x1e,
    0x66, 0x6a, 0x22, 0x2e, 0x54, 0x5c, 0x43, 0x4d, 0x65, 0x6b, 0x32, 0x3e, 0x78, 0x01, 0x77, 0x79, 0x53, 0x5d, 0x11, 0x1f,
    0x64, 0x6c, 0x42, 0x4e, 0x76, 0x7a, 0x21, 0x2f, 0x75, 0x7b, 0x31, 0x3f, 0x63, 0x6d, 0x52, 0x5e, 0x00, 0x74, 0x7c, 0x41,
    0x4f, 0x10, 0x20, 0x62, 0x6e, 0x30, 0x73, 0x7d, 0x51, 0x5f, 0x40, 0x72, 0x7e, 0x61, 0x6f, 0x50, 0x71, 0x7f, 0x60, 0x70};

// ---------------------------------------------------------------------------------------------
// Bit reader

const u32 kBitMask[25] = {0,        0x1,      0x3,      0x7,      0xf,      0x1f,    0x3f,    0x7f,   0xff,
                          0x1ff,    0x3ff,    0x7ff,    0xfff,    0x1fff,   0x3fff,  0x7fff,  0xffff, 0x1ffff,
                          0x3ffff,  0x7ffff,  0xfffff,  0x1fffff, 0x3fffff, 0x7fffff, 0xffffff};

// bit_position counts the consumed bits of the 64-bit value. Exactly 64 with no bytes left means
// the input was used up to its last bit, which is still valid; only a position beyond that means
// bits were read that do not exist.
inline bool br_at_end(const Vp8lBitReader* br) {
  return br->eos || (br->position == br->length && br->bit_position > 64);
}

// The flag is sticky for br_read, which returns 0 from then on. Resetting the position keeps later
// shifts small.
inline void br_set_end(Vp8lBitReader* br) {
  br->eos = 1;
  br->bit_position = 0;
}

// Drops whole consumed bytes from the low end and brings new ones in at the top, so the next
// unread bit is always at bit_position. Afterwards fewer than 8 bits are consumed unless the input
// has ended.
inline void br_shift_bytes(Vp8lBitReader* br) {
  while (br->bit_position >= 8 && br->position < br->length) {
    br->value >>= 8;
    br->value |= (u64)br->buffer[br->position] << 56;
    ++br->position;
    br->bit_position -= 8;
  }
  if (br_at_end(br)) br_set_end(br);
}

// Leaves at least 33 unread bits while input lasts, enough for two symbols of up to 15 bits.
// Callers decode at most two symbols between refills.
inline void br_fill(Vp8lBitReader* br) {
  if (br->bit_position >= 32) {
    if (br->position + 8 < br->length) {
      u32 v;
      // Four bytes are loaded in host order, which agrees with the byte-wise refill on
      // little-endian machines.
      memcpy(&v, br->buffer + br->position, 4);
      br->value >>= 32;
      br->bit_position -= 32;
      br->value |= (u64)v << 32;
      br->position += 4;
      return;
    }
    br_shift_bytes(br);
  }
}

// n may be 0 to 24, the range of kBitMask. A read that crosses the end still returns its value but
// sets eos, so callers can check once after several reads.
inline u32 br_read(Vp8lBitReader* br, i32 n) {
  if (!br->eos && n <= 24) {
    u32 v = (u32)(br->value >> (br->bit_position & 63)) & kBitMask[n];
    br->bit_position += n;
    br_shift_bytes(br);
    return v;
  }
  br_set_end(br);
  return 0;
}

// The mask keeps the shift below 64 when the position has run to the end of the value.
inline u32 br_peek(const Vp8lBitReader* br) { return (u32)(br->value >> (br->bit_position & 63)); }
inline void br_skip(Vp8lBitReader* br, i32 n) { br->bit_position += n; }

// Two-level lookup by the next 8 bits. A root entry with bits above 8 points to a second table:
// with bits = 11, the 8 root bits are skipped and the next 3 bits choose among 8 entries, starting
// at this entry's address plus its value. The final entry holds only the bits still to skip. The
// caller must have refilled the reader.
inline u32 read_symbol(const Vp8lHuffmanCode* table, Vp8lBitReader* br) {
  u32 val = br_peek(br);
  table += val & 0xff;
  i32 nbits = table->bits - kRootBits;
  if (nbits > 0) {
    br_skip(br, kRootBits);
    val = br_peek(br);
    table += table->value;
    table += val & ((1u << nbits) - 1);
  }
  br_skip(br, table->bits);
  return table->value;
}

// ---------------------------------------------------------------------------------------------
// Prefix codes

inline u32 next_key(u32 key, i32 len) {
  // Keys are stored with their bits reversed, because the stream delivers the first code bit
  // lowest. The increment therefore carries from the top bit down: for len 3 the keys run 0, 4, 2,
  // 6, 1. When all len bits are set the key is returned unchanged.
  u32 step = 1u << (len - 1);
  while (key & step) step >>= 1;
  return step ? (key & (step - 1)) + step : key;
}

// Writes the code to every slot whose low bits match its key, from the highest down to table[0].
// end must be a positive multiple of step, or the loop would write before the table. A 2-bit code
// in a 256-entry root has step 4 and fills 64 slots.
inline void replicate(Vp8lHuffmanCode* table, i32 step, i32 end, Vp8lHuffmanCode code) {
  do {
    end -= step;
    table[end] = code;
  } while (end > 0);
}

// Widens a second-level table until the codes left under this root slot fill it. count holds only
// codes not yet placed. With root_bits 8, len 9, count[9] = 1 and count[10] = 2, one slot is left
// at length 9, which doubles to 2 and is used up at length 10, so the result is 2 bits.
i32 next_table_bits(const i32* count, i32 len, i32 root_bits) {
  i32 left = 1 << (len - root_bits);
  while (len < 15) {
    left -= count[len];
    if (left <= 0) break;
    ++len;
    left <<= 1;
  }
  return len - root_bits;
}

// Canonical table over code_lengths[0..n): the total size, 0 when the lengths are invalid. A null
// root only sizes the table.
i32 fill_huffman_table(Vp8lHuffmanCode* root, i32 root_bits, const i32* code_lengths, i32 n, u16* sorted) {
  i32 count[16] = {};
  i32 offset[16];
  for (i32 s = 0; s < n; ++s) {
    if (code_lengths[s] > 15) return 0;
    ++count[code_lengths[s]];
  }
  // With no used symbol there is no code to build.
  if (count[0] == n) return 0;
  offset[1] = 0;
  for (i32 len = 1; len < 15; ++len) {
    if (count[len] > (1 << len)) return 0;
    offset[len + 1] = offset[len] + count[len];
  }
  // Counting sort by length, then by symbol. Each offset ends where the next length begins, so
  // offset[15] becomes the number of used symbols. Lengths {2, 0, 1, 2} give sorted {2, 0, 3} and
  // offset[15] = 3.
  for (i32 s = 0; s < n; ++s) {
    i32 len = code_lengths[s];
    if (len > 0) sorted[offset[len]++] = (u16)s;
  }
  i32 table_size = 1 << root_bits;
  i32 total = table_size;
  // A lone symbol costs no bits whatever its stated length. The zero in bits is what
  // read_huffman_groups tests to find channels with a constant value.
  if (offset[15] == 1) {
    if (root) {
      Vp8lHuffmanCode code = {0, sorted[0]};
      replicate(root, 1, total, code);
    }
    return total;
  }
  Vp8lHuffmanCode* table = root;
  i32 table_bits = root_bits;
  i32 symbol = 0;
  u32 key = 0;
  // These follow the code tree: num_open is the number of free nodes at the current depth,
  // num_nodes the total so far. A negative num_open means more codes than the tree can hold.
  i32 num_nodes = 1, num_open = 1;
  u32 mask = (u32)total - 1;
  // No masked key can equal this, so the first long code opens a second-level table.
  u32 low = 0xffffffffu;
  i32 step = 2;
  for (i32 len = 1; len <= root_bits; ++len, step <<= 1) {
    num_open <<= 1;
    num_nodes += num_open;
    num_open -= count[len];
    if (num_open < 0) return 0;
    // The sizing pass leaves key at 0 instead of advancing it. The total is the same, because
    // short codes cover whole root slots and the long codes start at a fresh slot either way.
    if (!root) continue;
    for (; count[len] > 0; --count[len]) {
      Vp8lHuffmanCode code = {(u8)len, sorted[symbol++]};
      replicate(&table[key], step, table_size, code);
      key = next_key(key, len);
    }
  }
  // The step restarts because second-level tables are indexed by the bits after the root bits.
  step = 2;
  for (i32 len = root_bits + 1; len <= 15; ++len, step <<= 1) {
    num_open <<= 1;
    num_nodes += num_open;
    num_open -= count[len];
    if (num_open < 0) return 0;
    for (; count[len] > 0; --count[len]) {
      // The low root bits of the key changed, so this code belongs to another root slot and needs
      // its own table, placed straight after the previous one.
      if ((key & mask) != low) {
        if (root) table += table_size;
        table_bits = next_table_bits(count, len, root_bits);
        table_size = 1 << table_bits;
        total += table_size;
        low = key & mask;
        if (root) {
          root[low].bits = (u8)(table_bits + root_bits);
          // The offset is relative to the root entry itself, not to the table start, since
          // read_symbol adds it to the entry it has just looked up.
          root[low].value = (u16)((table - root) - low);
        }
      }
      if (root) {
        Vp8lHuffmanCode code = {(u8)(len - root_bits), sorted[symbol++]};
        replicate(&table[key >> root_bits], step, table_size, code);
      }
      key = next_key(key, len);
    }
  }
  // A full binary tree with n leaves has 2n - 1 nodes, so this rejects codes that leave bit
  // patterns unassigned. For lengths {2, 0, 1, 2} the nodes are 1 + 2 + 2 = 5, which matches 2 * 3
  // - 1.
  if (num_nodes != 2 * offset[15] - 1) return 0;
  return total;
}

// Makes sure the current segment has room for needed contiguous entries. A table must not straddle
// segments, so the tail of a segment that is too full is left unused. Existing tables do not move,
// which keeps the pointers held by the groups valid.
bool tables_reserve(Vp8lDecoder* dec, i32 needed) {
  Vp8lHuffmanTables* t = &dec->tables;
  Vp8lTableSegment* seg = t->current;
  if (seg && seg->current + needed <= seg->start + seg->size) return true;
  i32 size = seg && seg->size > needed ? seg->size : needed;
  Vp8lTableSegment* next = (Vp8lTableSegment*)webp_arena_alloc(dec->arena, sizeof(Vp8lTableSegment));
  Vp8lHuffmanCode* mem = (Vp8lHuffmanCode*)webp_arena_alloc(dec->arena, (u64)size * sizeof(Vp8lHuffmanCode));
  if (!next || !mem) return false;
  next->start = next->current = mem;
  next->size = size;
  next->next = nullptr;
  if (seg)
    seg->next = next;
  else
    t->root = next;
  t->current = next;
  return true;
}

// Builds a table into the current segment (null tables: validate only); the size, 0 on failure.
i32 build_huffman_table(Vp8lDecoder* dec, bool store, i32 root_bits, const i32* code_lengths, i32 n) {
  // The first pass only measures and validates, so storage is reserved for a good code alone. The
  // segment's current pointer is not advanced here: the caller takes the table address from it
  // first and then adds the returned size.
  i32 total = fill_huffman_table(nullptr, root_bits, code_lengths, n, dec->sorted);
  if (total == 0 || !store) return total;
  if (!tables_reserve(dec, total)) return 0;
  fill_huffman_table(dec->tables.current->current, root_bits, code_lengths, n, dec->sorted);
  return total;
}

bool read_code_lengths(Vp8lDecoder* dec, const i32* cl_lengths, i32 num_symbols, i32* code_lengths) {
  Vp8lBitReader* br = &dec->br;
  // Code length codes are at most 7 bits long, the width of this root table, so there is no second
  // level and one lookup decodes a symbol.
  if (fill_huffman_table(nullptr, kClRootBits, cl_lengths, kCodeLengthCodes, dec->sorted) == 0) return false;
  fill_huffman_table(dec->cl_table, kClRootBits, cl_lengths, kCodeLengthCodes, dec->sorted);
  i32 max_symbol;
  // An optional limit on how many code length symbols follow. It counts symbols read, not lengths
  // produced, so a repeat uses up one. Lengths not reached keep the zero the caller has set.
  if (br_read(br, 1)) {
    i32 length_bits = 2 + 2 * (i32)br_read(br, 3);
    max_symbol = 2 + (i32)br_read(br, length_bits);
    if (max_symbol > num_symbols) return false;
  } else {
    max_symbol = num_symbols;
  }
  i32 symbol = 0;
  // The length repeated by symbol 16 when no nonzero length has come before it.
  i32 prev = 8;
  while (symbol < num_symbols) {
    if (max_symbol-- == 0) break;
    br_fill(br);
    const Vp8lHuffmanCode* p = &dec->cl_table[br_peek(br) & ((1u << kClRootBits) - 1)];
    br_skip(br, p->bits);
    i32 code_len = p->value;
    if (code_len < 16) {
      code_lengths[symbol++] = code_len;
      // Zeros are not remembered, so symbol 16 after a run of zeros repeats the last nonzero
      // length.
      if (code_len != 0) prev = code_len;
    } else {
      // Symbol 16 repeats the previous nonzero length 3 to 6 times, 17 writes 3 to 10 zeros and 18
      // writes 11 to 138 zeros.
      static const u8 kExtraBits[3] = {2, 3, 7};
      static const u8 kExtraOffset[3] = {3, 3, 11};
      i32 slot = code_len - 16;
      i32 repeat = (i32)br_read(br, kExtraBits[slot]) + kExtraOffset[slot];
      // A repeat that overruns the alphabet is an error, not cut short.
      if (symbol + repeat > num_symbols) return false;
      i32 length = slot == 0 ? prev : 0;
      while (repeat-- > 0) code_lengths[symbol++] = length;
    }
  }
  return !br->eos;
}

// Reads one code; the table size, 0 on failure.
i32 read_huffman_code(i32 alphabet, Vp8lDecoder* dec, i32* code_lengths, bool store) {
  Vp8lBitReader* br = &dec->br;
  // At least 256 entries are cleared because a simple code can name any 8-bit symbol, even for the
  // 40-symbol distance alphabet. The table builder scans only the alphabet's own entries.
  memset(code_lengths, 0, (u64)(alphabet > 256 ? alphabet : 256) * sizeof(i32));
  bool ok;
  // The simple form lists one or two symbols, each given length 1. Naming the same symbol twice
  // leaves a single one, which then costs no bits.
  if (br_read(br, 1)) {
    i32 num_symbols = (i32)br_read(br, 1) + 1;
    i32 first_bits = br_read(br, 1) ? 8 : 1;
    code_lengths[br_read(br, first_bits)] = 1;
    if (num_symbols == 2) code_lengths[br_read(br, 8)] = 1;
    ok = true;
  } else {
    i32 cl[kCodeLengthCodes] = {};
    // Gives 4 to 19 lengths, so the index into kCodeLengthOrder stays in range. Lengths not sent
    // remain 0.
    i32 num_codes = (i32)br_read(br, 4) + 4;
    for (i32 i = 0; i < num_codes; ++i) cl[kCodeLengthOrder[i]] = (i32)br_read(br, 3);
    ok = read_code_lengths(dec, cl, alphabet, code_lengths);
  }
  ok = ok && !br->eos;
  i32 size = ok ? build_huffman_table(dec, store, kRootBits, code_lengths, alphabet) : 0;
  if (size == 0) dec->error = 1;
  return size;
}

// Precomputes a whole pixel for each value of the next 6 bits, decoding green, red, blue and alpha
// in stream order. It depends on the caller's check that the longest codes of the four channels
// total less than 6 bits, so one index holds every bit needed and no second-level table is
// involved.
void build_packed_table(Vp8lHuffmanGroup* g) {
  for (u32 code = 0; code < (1u << kPackedBits); ++code) {
    u32 bits = code;
    Vp8lPackedCode* out = &g->packed[code];
    const Vp8lHuffmanCode* h = &g->tables[VP8L_GREEN][bits & 0xff];
    // A length or cache symbol has no red, blue or alpha after it, so only green is decoded and
    // the entry is marked.
    if (h->value >= 256) {
      out->bits = h->bits + kSpecialMarker;
      out->value = h->value;
      continue;
    }
    out->bits = 0;
    out->value = 0;
    static const i32 kOrder[4] = {VP8L_GREEN, VP8L_RED, VP8L_BLUE, VP8L_ALPHA};
    static const i32 kShift[4] = {8, 16, 0, 24};
    for (i32 k = 0; k < 4; ++k) {
      const Vp8lHuffmanCode* c = &g->tables[kOrder[k]][bits & 0xff];
      out->bits += c->bits;
      out->value |= (u32)c->value << kShift[k];
      bits >>= c->bits;
    }
  }
}

// mapping translates the group numbers of the stream to dense indices, with -1 for numbers that no
// tile uses. Without it the two counts must be equal.
bool read_huffman_groups(Vp8lDecoder* dec, i32 cache_bits, i32 num_groups, i32 num_groups_max, const i32* mapping) {
  Vp8lBitReader* br = &dec->br;
  if (!mapping && num_groups != num_groups_max) return false;
  if (num_groups > num_groups_max) return false;
  // Each group has five codes and the shortest code takes 4 bits, so a group needs at least 20
  // bits. A count the remaining input cannot hold is rejected before anything is allocated; the 64
  // covers bits already loaded in the reader.
  if ((i64)(br->length - br->position) * 8 + 64 < (i64)20 * num_groups_max) return false;
  Vp8lHuffmanGroup* groups =
      (Vp8lHuffmanGroup*)webp_arena_alloc(dec->arena, (u64)num_groups * sizeof(Vp8lHuffmanGroup));
  if (!groups) return false;
  i32 first = num_groups < (num_groups <= 256 ? 16 : 52) ? num_groups : (num_groups <= 256 ? 16 : 52);
  dec->tables.root = dec->tables.current = nullptr;
  if (!tables_reserve(dec, first * kTableSizeByCacheBits[cache_bits])) return false;
  i32 cache_size = cache_bits > 0 ? 1 << cache_bits : 0;
  i32* lengths = dec->code_lengths;
  for (i32 i = 0; i < num_groups_max; ++i) {
    // The codes of an unused group are still parsed and validated, because the next group starts
    // where they end, but nothing is stored.
    if (mapping && mapping[i] == -1) {
      for (i32 j = 0; j < 5; ++j) {
        i32 alphabet = kAlphabetBase[j] + (j == 0 ? cache_size : 0);
        if (read_huffman_code(alphabet, dec, lengths, false) == 0) return false;
      }
      continue;
    }
    Vp8lHuffmanGroup* g = &groups[mapping ? mapping[i] : i];
    bool trivial_literal = true;
    i32 total_bits = 0;
    i32 max_bits = 0;
    for (i32 j = 0; j < 5; ++j) {
      i32 alphabet = kAlphabetBase[j] + (j == 0 ? cache_size : 0);
      i32 size = read_huffman_code(alphabet, dec, lengths, true);
      if (size == 0) return false;
      // Taken after the read, since storing the table may have switched to a new segment, and
      // before the pointer is advanced below.
      g->tables[j] = dec->tables.current->current;
      if (trivial_literal && j >= 1 && j <= 3) trivial_literal = g->tables[j][0].bits == 0;
      total_bits += g->tables[j][0].bits;
      dec->tables.current->current += size;
      if (j <= 3) {
        // Sums the longest code of the four pixel channels and leaves distance out. A lone symbol
        // counts as its stated length although it costs nothing, so the sum is an upper bound.
        i32 local_max = 0;
        for (i32 k = 0; k < alphabet; ++k)
          if (lengths[k] > local_max) local_max = lengths[k];
        max_bits += local_max;
      }
    }
    g->trivial_literal = trivial_literal;
    g->trivial_code = 0;
    // Red, blue and alpha are constant, so a literal needs only its green symbol. If green and
    // distance also cost no bits and green is a literal, every pixel of the group is the same and
    // the pixel loop reads nothing for it.
    if (trivial_literal) {
      u32 red = g->tables[VP8L_RED][0].value, blue = g->tables[VP8L_BLUE][0].value,
          alpha = g->tables[VP8L_ALPHA][0].value;
      g->literal_arb = alpha << 24 | red << 16 | blue;
      if (total_bits == 0 && g->tables[VP8L_GREEN][0].value < 256) {
        g->trivial_code = 1;
        g->literal_arb |= (u32)g->tables[VP8L_GREEN][0].value << 8;
      }
    }
    g->packed = nullptr;
    if (!g->trivial_code && max_bits < kPackedBits) {
      g->packed = (Vp8lPackedCode*)webp_arena_alloc(dec->arena, sizeof(Vp8lPackedCode) << kPackedBits);
      if (!g->packed) return false;
      build_packed_table(g);
    }
  }
  dec->groups = groups;
  dec->num_groups = num_groups;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Image streams

inline i32 sub_sample(i32 size, i32 bits) { return (size + (1 << bits) - 1) >> bits; }

// The main image and its helper images share these fields, so each helper stream clears them when
// it ends. The transforms and the pixel window are left alone.
void clear_metadata(Vp8lDecoder* dec) {
  dec->cache_size = 0;
  dec->cache_colors = nullptr;
  dec->cache_shift = 0;
  dec->cache_bits = 0;
  dec->huffman_mask = 0;
  dec->huffman_bits = 0;
  dec->huffman_xsize = 0;
  dec->huffman_image = nullptr;
  dec->num_groups = 0;
  dec->groups = nullptr;
  dec->tables.root = dec->tables.current = nullptr;
}

bool read_transform(i32* xsize, i32 ysize, Vp8lDecoder* dec) {
  Vp8lBitReader* br = &dec->br;
  i32 type = (i32)br_read(br, 2);
  // A type may appear once. With four possible types this also bounds num_transforms to 4.
  if (dec->transforms_seen & (1u << type)) return false;
  dec->transforms_seen |= 1u << type;
  Vp8lTransform* t = &dec->transforms[dec->num_transforms++];
  t->type = type;
  t->xsize = *xsize;
  t->ysize = ysize;
  t->data = nullptr;
  t->bits = 0;
  switch (type) {
    case 0:
    case 1:
      // Tiles are 4 to 512 pixels wide and high; the transform data holds one pixel per tile.
      t->bits = (i32)br_read(br, 3) + 2;
      return vp8l_decode_image_stream(sub_sample(t->xsize, t->bits), sub_sample(t->ysize, t->bits), false, dec,
                                      &t->data);
    case 3: {
      i32 num_colors = (i32)br_read(br, 8) + 1;
      // Small palettes pack several indices into one pixel: 5 to 16 colours give 2 per pixel, 3 or
      // 4 give 4, and 1 or 2 give 8. The caller's width shrinks to match, so 10 pixels with 2
      // colours become 2, while t->xsize keeps the unpacked width.
      i32 bits = num_colors > 16 ? 0 : num_colors > 4 ? 1 : num_colors > 2 ? 2 : 3;
      *xsize = sub_sample(t->xsize, bits);
      t->bits = bits;
      u32* palette = nullptr;
      if (!vp8l_decode_image_stream(num_colors, 1, false, dec, &palette)) return false;
      // The map has room for every index the packing can express, 256, 16, 4 or 2, so lookups need
      // no range check.
      i32 final_colors = 1 << (8 >> bits);
      u32* map = (u32*)webp_arena_alloc(dec->arena, (u64)final_colors * 4);
      if (!map) return false;
      const u8* src = (const u8*)palette;
      u8* dst = (u8*)map;
      memcpy(dst, src, 4);
      // Each palette entry is stored as a difference from the one before, per channel and modulo
      // 256.
      for (i32 i = 4; i < 4 * num_colors; ++i) dst[i] = (u8)(src[i] + dst[i - 4]);
      t->data = map;
      return true;
    }
    default: return true;
  }
}

// The window's row count for a stream of width w and height h.
i32 window_rows_for(i32 w, i32 h) {
  // m is the largest copy distance minus one: 1048456 for plain codes, or 7 * w + 8 for the short
  // codes of very wide images. The sum covers two longest copies of 4096 pixels, two reaches of
  // the largest distance and some spare rows. For w = 1000 that is 2 * 5 + 2 * 1049 + 38 = 2146
  // rows, or h if smaller.
  i64 m = 7 * (i64)w + 7;
  if (m < 1048455) m = 1048455;
  i64 rows = 2 * (((i64)w + 4094) / w) + 2 * (((i64)w + m) / w) + 38;
  return rows < h ? (i32)rows : h;
}

i32 keep_rows_for(i32 w) {
  // Number of rows to keep behind the output position so that the farthest copy source stays in
  // the window. For width 1000 it is 1049 rows.
  i64 m = 7 * (i64)w + 7;
  if (m < 1048455) m = 1048455;
  return (i32)(((i64)w + m) / w);
}

// Zero huffman_bits means a single group and no map, so huffman_image is not touched then.
inline const Vp8lHuffmanGroup* group_at(const Vp8lDecoder* dec, i32 x, i32 y) {
  if (dec->huffman_bits == 0) return dec->groups;
  return &dec->groups[dec->huffman_image[dec->huffman_xsize * (y >> dec->huffman_bits) + (x >> dec->huffman_bits)]];
}

inline i32 prefix_value(i32 prefix, Vp8lBitReader* br) {
  // Values 1 to 4 are direct; larger prefixes name a range and read extra bits. Prefix 7 has 2
  // extra bits and offset 12, giving 13 to 16. Lengths and distances both use this.
  if (prefix < 4) return prefix + 1;
  i32 extra = (prefix - 2) >> 1;
  i32 offset = (2 + (prefix & 1)) << extra;
  return offset + (i32)br_read(br, extra) + 1;
}

// Codes up to 120 name a nearby pixel by rows up and columns left. Code 1 is 0x18, one row up, and
// code 2 is 0x07, one pixel left. In a narrow image the offset can fall to zero or below, as with
// 1 row up and 7 columns right at width 4, and is then raised to 1.
inline i64 plane_distance(i32 xsize, i32 code) {
  if (code > 120) return code - 120;
  i32 d = kCodeToPlane[code - 1];
  i32 yoff = d >> 4, xoff = 8 - (d & 0xf);
  i64 dist = (i64)yoff * xsize + xoff;
  return dist >= 1 ? dist : 1;
}

// ---------------------------------------------------------------------------------------------
// Inverse transforms

inline u32 add_pixels(u32 a, u32 b) {
  // Adds two channels at a time, so each carry lands in an unused byte and is masked away. Every
  // channel wraps modulo 256.
  u32 ag = (a & 0xff00ff00u) + (b & 0xff00ff00u);
  u32 rb = (a & 0x00ff00ffu) + (b & 0x00ff00ffu);
  return (ag & 0xff00ff00u) | (rb & 0x00ff00ffu);
}
// Rounded-down average per channel without overflow: shared bits plus half the differing ones. The
// mask stops a low bit from moving into the channel below. For 5 and 8 it gives (13 & 0xfe) / 2 +
// 0 = 6.
inline u32 average2(u32 a, u32 b) { return (((a ^ b) & 0xfefefefeu) >> 1) + (a & b); }
inline i32 clip255(i32 v) { return v < 0 ? 0 : v > 255 ? 255 : v; }
inline i32 sub3(i32 a, i32 b, i32 c) {
  i32 pb = b - c, pa = a - c;
  return (pb < 0 ? -pb : pb) - (pa < 0 ? -pa : pa);
}
// Chooses whichever of top and left is closer to t + l - tl, summed over the channels. The
// distance to t is |l - tl| and to l is |t - tl|, which sub3 subtracts; a tie goes to top.
inline u32 select_pred(u32 t, u32 l, u32 tl) {
  i32 s = sub3((i32)(t >> 24), (i32)(l >> 24), (i32)(tl >> 24)) +
          sub3((i32)((t >> 16) & 0xff), (i32)((l >> 16) & 0xff), (i32)((tl >> 16) & 0xff)) +
          sub3((i32)((t >> 8) & 0xff), (i32)((l >> 8) & 0xff), (i32)((tl >> 8) & 0xff)) +
          sub3((i32)(t & 0xff), (i32)(l & 0xff), (i32)(tl & 0xff));
  return s <= 0 ? t : l;
}
inline u32 clamp_add_sub_full(u32 a, u32 b, u32 c) {
  u32 out = 0;
  for (i32 s = 0; s < 32; s += 8)
    out |= (u32)clip255((i32)((a >> s) & 0xff) + (i32)((b >> s) & 0xff) - (i32)((c >> s) & 0xff)) << s;
  return out;
}
inline u32 clamp_add_sub_half(u32 a, u32 b, u32 c) {
  u32 ave = average2(a, b);
  u32 out = 0;
  for (i32 s = 0; s < 32; s += 8) {
    i32 x = (i32)((ave >> s) & 0xff), y = (i32)((c >> s) & 0xff);
    // The division rounds toward zero, unlike a shift: x = 10 and y = 13 give 10 - 1 = 9, not 8.
    out |= (u32)clip255(x + (x - y) / 2) << s;
  }
  return out;
}

// top points at the pixel directly above. In the last column top[1] is the first pixel of the
// current row, because rows are contiguous, and that pixel is already decoded.
inline u32 predict(i32 mode, u32 left, const u32* top) {
  switch (mode) {
    case 1: return left;
    case 2: return top[0];
    case 3: return top[1];
    case 4: return top[-1];
    case 5: return average2(average2(left, top[1]), top[0]);
    case 6: return average2(left, top[-1]);
    case 7: return average2(left, top[0]);
    case 8: return average2(top[-1], top[0]);
    case 9: return average2(top[0], top[1]);
    case 10: return average2(average2(left, top[-1]), average2(top[0], top[1]));
    case 11: return select_pred(top[0], left, top[-1]);
    case 12: return clamp_add_sub_full(left, top[0], top[-1]);
    case 13: return clamp_add_sub_half(left, top[0], top[-1]);
    default: return 0xff000000u;
  }
}

// One run of pixels with one predictor: out[i] = in[i] + pred(out[i - 1], upper + i).
template <int Mode>
void predictor_run(const u32* in, const u32* upper, i32 n, u32* out) {
  for (i32 i = 0; i < n; ++i) out[i] = add_pixels(in[i], predict(Mode, out[i - 1], upper + i));
}

typedef void (*PredictorRun)(const u32*, const u32*, i32, u32*);
// Predictors 14 and 15 act as 0, so any 4-bit value read from the data selects a valid entry.
const PredictorRun kPredictorRuns[16] = {
    predictor_run<0>,  predictor_run<1>,  predictor_run<2>,  predictor_run<3>,  predictor_run<4>,  predictor_run<5>,
    predictor_run<6>,  predictor_run<7>,  predictor_run<8>,  predictor_run<9>,  predictor_run<10>, predictor_run<11>,
    predictor_run<12>, predictor_run<13>, predictor_run<0>,  predictor_run<0>};

// When y_start is above 0, the finished previous row must lie directly before out.
// inverse_transform saves it there after each band.
void predictor_inverse(const Vp8lTransform* t, i32 y_start, i32 y_end, const u32* in, u32* out) {
  i32 width = t->xsize;
  if (y_start == 0) {
    // The top row ignores the tile predictors: its first pixel is predicted from opaque black and
    // the others from the left.
    out[0] = add_pixels(in[0], 0xff000000u);
    for (i32 x = 1; x < width; ++x) out[x] = add_pixels(in[x], out[x - 1]);
    in += width;
    out += width;
    ++y_start;
  }
  i32 tile_width = 1 << t->bits;
  i32 mask = tile_width - 1;
  i32 tiles_per_row = sub_sample(width, t->bits);
  const u32* modes_row = t->data + (y_start >> t->bits) * tiles_per_row;
  for (i32 y = y_start; y < y_end; ++y) {
    const u32* modes = modes_row;
    // The first column is always predicted from above, since it has no left neighbour.
    out[0] = add_pixels(in[0], out[-width]);
    i32 x = 1;
    while (x < width) {
      PredictorRun run = kPredictorRuns[((*modes++) >> 8) & 0xf];
      // Runs stop at tile edges. As x starts at 1, the first run with 4-pixel tiles covers 3
      // pixels and later ones 4.
      i32 x_end = (x & ~mask) + tile_width;
      if (x_end > width) x_end = width;
      run(in + x, out + x - width, x_end - x, out + x);
      x = x_end;
    }
    in += width;
    out += width;
    // The row of predictors changes only after the last row of a tile, so a band may start or end
    // inside one.
    if (((y + 1) & mask) == 0) modes_row += tiles_per_row;
  }
}

// Both factors are signed and the product has 5 fraction bits, so a multiplier of 32 stands for
// 1.0.
inline i32 color_delta(i8 pred, i8 color) { return ((i32)pred * color) >> 5; }

void color_transform_inverse(const Vp8lTransform* t, i32 y_start, i32 y_end, const u32* in, u32* out) {
  i32 width = t->xsize;
  i32 tile_width = 1 << t->bits;
  i32 mask = tile_width - 1;
  i32 tiles_per_row = sub_sample(width, t->bits);
  const u32* pred_row = t->data + (y_start >> t->bits) * tiles_per_row;
  for (i32 y = y_start; y < y_end; ++y) {
    const u32* pred = pred_row;
    for (i32 x = 0; x < width; x += tile_width) {
      u32 code = *pred++;
      i8 g2r = (i8)(code & 0xff), g2b = (i8)((code >> 8) & 0xff), r2b = (i8)((code >> 16) & 0xff);
      i32 end = x + tile_width < width ? x + tile_width : width;
      for (i32 i = x; i < end; ++i) {
        u32 argb = in[i];
        i8 green = (i8)(argb >> 8);
        i32 red = (i32)((argb >> 16) & 0xff);
        i32 blue = (i32)(argb & 0xff);
        // Red must be restored first, because the last step for blue uses the finished red value.
        red = (red + color_delta(g2r, green)) & 0xff;
        blue = (blue + color_delta(g2b, green)) & 0xff;
        blue = (blue + color_delta(r2b, (i8)red)) & 0xff;
        out[i] = (argb & 0xff00ff00u) | (u32)red << 16 | (u32)blue;
      }
    }
    in += width;
    out += width;
    if (((y + 1) & mask) == 0) pred_row += tiles_per_row;
  }
}

void add_green(const u32* in, i64 n, u32* out) {
  for (i64 i = 0; i < n; ++i) {
    u32 argb = in[i];
    u32 green = (argb >> 8) & 0xff;
    u32 rb = (argb & 0x00ff00ffu) + (green << 16 | green);
    out[i] = (argb & 0xff00ff00u) | (rb & 0x00ff00ffu);
  }
}

// Packed indices of an alpha plane (2, 4 or 8 to the byte) to their values: each byte through a
// table of the values of all its pixels, built for the call.
template <i32 Bits>
void color_index_bytes(const u32* map, i32 width, i32 y_start, i32 y_end, const u8* src, u8* dst) {
  constexpr i32 kPerByte = 1 << Bits;
  constexpr i32 kBitsPerPixel = 8 >> Bits;
  constexpr u32 kMask = (1u << kBitsPerPixel) - 1;
  u8 table[256][kPerByte];
  // The first pixel sits in the lowest bits of the byte. Values come from the green channel of the
  // map.
  for (u32 b = 0; b < 256; ++b)
    for (i32 k = 0; k < kPerByte; ++k) table[b][k] = (u8)(map[(b >> (k * kBitsPerPixel)) & kMask] >> 8);
  i32 whole = width / kPerByte, rest = width % kPerByte;
  for (i32 y = y_start; y < y_end; ++y) {
    for (i32 i = 0; i < whole; ++i) {
      memcpy(dst, table[*src++], kPerByte);
      dst += kPerByte;
    }
    // Every row starts on a new byte, so the unused bits of a last partial byte are skipped. Width
    // 10 at 8 pixels per byte is one whole byte plus 2 pixels from the next.
    if (rest) {
      memcpy(dst, table[*src++], (u64)rest);
      dst += rest;
    }
  }
}

// Indices are the bytes themselves or the green channel of ARGB pixels; the output is the whole
// colour or its green byte.
template <typename Out, typename In>
void color_index_inverse(const Vp8lTransform* t, i32 y_start, i32 y_end, const In* src, Out* dst) {
  i32 width = t->xsize;
  i32 bits = t->bits;
  const u32* map = t->data;
  auto index_of = [](In v) -> u32 {
    if (sizeof(In) == 1) return (u32)v;
    return ((u32)v >> 8) & 0xff;
  };
  auto value_of = [](u32 c) -> Out {
    if (sizeof(Out) == 1) return (Out)((c >> 8) & 0xff);
    return (Out)c;
  };
  if (bits > 0 && sizeof(In) == 1 && sizeof(Out) == 1) {
    switch (bits) {
      case 1: color_index_bytes<1>(map, width, y_start, y_end, (const u8*)src, (u8*)dst); return;
      case 2: color_index_bytes<2>(map, width, y_start, y_end, (const u8*)src, (u8*)dst); return;
      default: color_index_bytes<3>(map, width, y_start, y_end, (const u8*)src, (u8*)dst); return;
    }
  }
  if (bits > 0) {
    i32 bits_per_pixel = 8 >> bits;
    i32 count_mask = (1 << bits) - 1;
    u32 bit_mask = (1u << bits_per_pixel) - 1;
    for (i32 y = y_start; y < y_end; ++y) {
      u32 packed = 0;
      for (i32 x = 0; x < width; ++x) {
        // A new packed value is loaded every 1 << bits pixels and at the start of each row.
        if ((x & count_mask) == 0) packed = index_of(*src++);
        *dst++ = value_of(map[packed & bit_mask]);
        packed >>= bits_per_pixel;
      }
    }
  } else {
    for (i64 i = 0, n = (i64)(y_end - y_start) * width; i < n; ++i) dst[i] = value_of(map[index_of(src[i])]);
  }
}

void inverse_transform(const Vp8lTransform* t, i32 row_start, i32 row_end, const u32* in, u32* out) {
  i32 width = t->xsize;
  switch (t->type) {
    case 2: add_green(in, (i64)(row_end - row_start) * width, out); break;
    case 0:
      predictor_inverse(t, row_start, row_end, in, out);
      // Keeps the last restored row just in front of the band buffer for the next band. It has to
      // happen here, before later transforms change the band in place. After the final row nothing
      // needs it.
      if (row_end != t->ysize) memcpy(out - width, out + (i64)(row_end - row_start - 1) * width, (u64)width * 4);
      break;
    case 1: color_transform_inverse(t, row_start, row_end, in, out); break;
    case 3:
      // Unpacking in place would overwrite indices not yet read, so the packed rows first move to
      // the end of the output area. For 16 rows of width 10 packed 8 to 1, the 32 inputs move to
      // offset 128 of 160.
      if (in == out && t->bits > 0) {
        i64 out_stride = (i64)(row_end - row_start) * width;
        i64 in_stride = (i64)(row_end - row_start) * sub_sample(t->xsize, t->bits);
        u32* src = out + out_stride - in_stride;
        memmove(src, out, (u64)in_stride * 4);
        color_index_inverse<u32, u32>(t, row_start, row_end, src, out);
      } else {
        color_index_inverse<u32, u32>(t, row_start, row_end, in, out);
      }
      break;
  }
}

}  // namespace

// Transforms are undone in the reverse of the order they were read. The first one reads from the
// window and writes to argb_cache, and the rest work there in place. The window rows stay
// unchanged, as later copies still use them as their source.
void vp8l_apply_inverse_transforms(Vp8lDecoder* dec, i32 start_row, i32 num_rows, const u32* rows) {
  i32 n = dec->num_transforms;
  const u32* in = rows;
  u32* out = dec->argb_cache;
  while (n-- > 0) {
    inverse_transform(&dec->transforms[n], start_row, start_row + num_rows, in, out);
    in = out;
  }
  if (in != out) memcpy(out, in, (u64)dec->width * num_rows * 4);
}

namespace {

inline u32* window_row(Vp8lDecoder* dec, i32 row) {
  return dec->pixels + (i64)(row - dec->window_first_row) * dec->width;
}

void emit_rgba_rows(Vp8lDecoder* dec, i32 row, bool at_band_end_only) {
  // While pixels are being decoded, rows go out only in full bands; the last call of a decode
  // passes false to flush the remainder.
  if (at_band_end_only && (row % kCacheRows) != 0) return;
  WebpIo* io = dec->io;
  WebpOutput* out = dec->output;
  i32 cur = dec->last_row;
  while (cur < row) {
    i32 n = row - cur > kCacheRows ? kCacheRows : row - cur;
    // Runs for rows outside the crop as well, since the predictor needs every earlier row.
    vp8l_apply_inverse_transforms(dec, cur, n, window_row(dec, cur));
    i32 first = cur > io->crop_top ? cur : io->crop_top;
    i32 last = cur + n < io->crop_bottom ? cur + n : io->crop_bottom;
    i32 io_width = io->crop_right - io->crop_left;
    for (i32 y = first; y < last; ++y) {
      const u32* src = dec->argb_cache + (i64)(y - cur) * io->width + io->crop_left;
      // last_out_row counts the rows already written and so gives the position in the output,
      // independent of the crop's top.
      u8* dst = out->pixels + (u64)(dec->last_out_row + (y - first)) * out->stride;
      for (i32 x = 0; x < io_width; ++x) {
        u32 v = src[x];
        dst[4 * x + 0] = (u8)(v >> 16);
        dst[4 * x + 1] = (u8)(v >> 8);
        dst[4 * x + 2] = (u8)v;
        dst[4 * x + 3] = (u8)(v >> 24);
      }
    }
    if (last > first) {
      io->band_y = first - io->crop_top;
      io->band_w = io_width;
      io->band_h = last - first;
      dec->last_out_row += last - first;
    }
    cur += n;
  }
  dec->last_row = row;
}

void emit_alpha_rows(Vp8lDecoder* dec, i32 row, bool at_band_end_only) {
  if (at_band_end_only && (row % kCacheRows) != 0) return;
  AlphaDecoder* a = dec->alpha;
  i32 width = dec->io->width;
  i32 cur = dec->last_row;
  while (cur < row) {
    i32 n = row - cur > kCacheRows ? kCacheRows : row - cur;
    // Comes before dst is computed, because dst depends on the alpha window's first row.
    alpha_window_make_room(a, cur, cur + n);
    vp8l_apply_inverse_transforms(dec, cur, n, window_row(dec, cur));
    u8* dst = a->window + (i64)(cur - a->window_first_row) * width;
    // The alpha value travels in the green channel.
    for (i64 i = 0, m = (i64)width * n; i < m; ++i) dst[i] = (u8)(dec->argb_cache[i] >> 8);
    alpha_unfilter_rows(a, cur, cur + n, dst, width);
    cur += n;
  }
  dec->last_row = dec->last_out_row = row;
}

void emit_paletted_alpha_rows(Vp8lDecoder* dec, i32 row) {
  AlphaDecoder* a = dec->alpha;
  alpha_window_make_room(a, dec->last_out_row, row);
  // With a filter each row may depend on the one above, so rows before the crop are needed too.
  // Without one, work can start at crop_top.
  i32 first = a->filter != 0 ? dec->last_row : (dec->last_row > dec->io->crop_top ? dec->last_row : dec->io->crop_top);
  if (first < row) {
    i32 width = dec->io->width;
    // The pixel window holds one byte per packed pixel here, so the source uses the packed width
    // and the output the full width.
    const u8* in = (const u8*)dec->pixels + (i64)(first - dec->window_first_row) * dec->width;
    u8* out = a->window + (i64)(first - a->window_first_row) * width;
    color_index_inverse<u8, u8>(&dec->transforms[0], first, row, in, out);
    alpha_unfilter_rows(a, first, row, out, width);
    dec->last_out_row = row;
  }
  dec->last_row = row;
}

inline void emit_rows(Vp8lDecoder* dec, i32 mode, i32 row, bool band_end_only) {
  if (mode == 1)
    emit_rgba_rows(dec, row, band_end_only);
  else if (mode == 2)
    emit_alpha_rows(dec, row, band_end_only);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pixel decoding

i64 vp8l_window_shift(void* window, i64 row_width, i32 element_size, i32 keep_row, i64 position,
                      i32* window_first_row) {
  // Drops the rows before keep_row and returns how many elements that was; the caller must
  // subtract it from every window-relative position. With rows of 100, first row 0, keep_row 3 and
  // position 550, it moves 250 elements and returns 300. A keep_row at or before the first row,
  // even a negative one, does nothing.
  if (keep_row <= *window_first_row) return 0;
  i64 dropped = (i64)(keep_row - *window_first_row) * row_width;
  if (position > dropped)
    memmove(window, (u8*)window + dropped * element_size, (u64)(position - dropped) * element_size);
  *window_first_row = keep_row;
  return dropped;
}

// Decodes from last_pixel until row last_row is complete; mode 0 none (sub-images, whole), 1 RGBA
// rows, 2 alpha rows. Positions in the loop are relative to the window.
static bool decode_argb(Vp8lDecoder* dec, u32* data, i32 width, i32 height, i32 last_row, i32 mode) {
  Vp8lBitReader* br = &dec->br;
  i64 base = (i64)dec->window_first_row * width;  // absolute index of data[0]
  i64 pos = dec->last_pixel - base;
  i64 end = (i64)width * height - base;
  i64 last = (i64)width * last_row - base;
  i64 last_cached = pos;
  i32 col = (i32)(dec->last_pixel % width);
  i32 row = (i32)(dec->last_pixel / width);
  i32 mask = dec->huffman_mask;
  bool windowed = mode != 0 && dec->window_rows < height;
  // Between two checks come at most the rest of a row, width - 1 pixels, and one copy of 4096.
  // Starting below this limit, the position therefore ends inside window_rows * width.
  i64 threshold = windowed ? (i64)(dec->window_rows - 1) * width - 4095 : INT64_MAX;
  i32 keep = keep_rows_for(width);
  u32* cache = dec->cache_colors;
  i32 cache_shift = dec->cache_shift;
  i32 cache_limit = 280 + dec->cache_size;
  const Vp8lHuffmanGroup* g = pos < last ? group_at(dec, col, row) : nullptr;
  bool ok = true;

  // Pixels enter the colour cache lazily but in decoding order. The slot is the top cache_bits
  // bits of the product. It must run before a cache lookup and before the window shifts, as it
  // reads from data.
  auto flush_cache = [&]() {
    if (!cache) return;
    while (last_cached < pos) {
      u32 argb = data[last_cached++];
      cache[(0x1e35a7bdu * argb) >> cache_shift] = argb;
    }
  };
  auto maybe_shift = [&]() {
    if (!windowed || pos < threshold) return;
    // Rows not yet emitted must stay, and so must the rows before them that a copy can still
    // reach.
    i32 keep_row = dec->last_row - keep;
    i64 dropped = vp8l_window_shift(data, width, 4, keep_row, pos, &dec->window_first_row);
    if (dropped > 0) {
      pos -= dropped;
      end -= dropped;
      last -= dropped;
      last_cached -= dropped;
      base += dropped;
    }
  };

  while (pos < last) {
    if ((col & mask) == 0) g = group_at(dec, col, row);
    u32 code;
    // No bits are consumed for such a pixel, so neither a refill nor an end check is needed.
    if (g->trivial_code) {
      data[pos] = g->literal_arb;
      goto advance_one;
    }
    br_fill(br);
    if (g->packed) {
      const Vp8lPackedCode* p = &g->packed[br_peek(br) & ((1u << kPackedBits) - 1)];
      // One lookup gives the complete pixel; a marked entry gives only the green symbol, handled
      // below like a normal one.
      if (p->bits < kSpecialMarker) {
        br_skip(br, p->bits);
        data[pos] = p->value;
        if (br_at_end(br)) break;
        goto advance_one;
      }
      br_skip(br, p->bits - kSpecialMarker);
      code = p->value;
    } else {
      code = read_symbol(g->tables[VP8L_GREEN], br);
    }
    if (br_at_end(br)) break;
    if (code < 256) {
      if (g->trivial_literal) {
        data[pos] = g->literal_arb | code << 8;
      } else {
        u32 red = read_symbol(g->tables[VP8L_RED], br);
        // Green and red may have used 30 bits, so the reader is refilled before blue and alpha.
        br_fill(br);
        u32 blue = read_symbol(g->tables[VP8L_BLUE], br);
        u32 alpha = read_symbol(g->tables[VP8L_ALPHA], br);
        if (br_at_end(br)) break;
        data[pos] = alpha << 24 | red << 16 | code << 8 | blue;
      }
    // Shared by every path that produces a single pixel. At the end of a row the order matters:
    // emitting advances last_row, the cache takes its pixels from the window, and only then may
    // the window move.
    advance_one:
      ++pos;
      ++col;
      if (col >= width) {
        col = 0;
        ++row;
        emit_rows(dec, mode, row, true);
        flush_cache();
        maybe_shift();
      }
    } else if (code < 280) {
      i32 length = prefix_value((i32)code - 256, br);
      u32 dist_symbol = read_symbol(g->tables[VP8L_DIST], br);
      br_fill(br);
      i32 dist_code = prefix_value((i32)dist_symbol, br);
      i64 dist = plane_distance(width, dist_code);
      if (br_at_end(br)) break;
      // The source must not start before the data held, and the copy must not run past the end of
      // the image.
      if (pos < dist || end - pos < length) {
        ok = false;
        break;
      }
      u32* dst = data + pos;
      const u32* src = dst - dist;
      // memcpy is valid only without overlap. A nearer source repeats the pixels just written, so
      // the forward loop turns distance 2 and length 5 into a b a b a.
      if (dist >= length) {
        memcpy(dst, src, (u64)length * 4);
      } else if (dist == 1) {
        u32 v = src[0];
        for (i32 i = 0; i < length; ++i) dst[i] = v;
      } else {
        for (i32 i = 0; i < length; ++i) dst[i] = src[i];
      }
      pos += length;
      col += length;
      // A copy can finish several rows. Each is reported in turn so that no multiple of 16 is
      // passed over.
      while (col >= width) {
        col -= width;
        ++row;
        emit_rows(dec, mode, row, true);
      }
      flush_cache();
      maybe_shift();
      // The copy may end inside another tile, and the check at the top of the loop reloads the
      // group only at a tile's left edge.
      if (pos < last && (col & mask)) g = group_at(dec, col, row);
    } else if ((i32)code < cache_limit) {
      i32 key = (i32)code - 280;
      // The lookup must see every pixel up to this one, including those still waiting to be
      // inserted.
      flush_cache();
      data[pos] = cache[key];
      goto advance_one;
    } else {
      ok = false;
      break;
    }
  }
  br->eos = br_at_end(br) ? 1 : 0;
  if (!ok || br->eos) {
    dec->error = 1;
    return false;
  }
  // A copy may have run past last_row and emitted bands beyond it; the rows emitted never go back.
  i32 target = row > last_row ? last_row : row;
  if (target > dec->last_row) emit_rows(dec, mode, target, false);
  // Stored as an absolute index, so a later call can resume even after the window has moved.
  dec->last_pixel = pos + base;
  return true;
}

bool vp8l_decode_argb(Vp8lDecoder* dec, i32 last_row, i32 mode) {
  return decode_argb(dec, dec->pixels, dec->width, dec->height, last_row, mode);
}

// Helper images are read with is_level0 false, which skips transforms and the group map, so the
// recursion goes no deeper than one level.
bool vp8l_decode_image_stream(i32 xsize, i32 ysize, bool is_level0, Vp8lDecoder* dec, u32** out) {
  Vp8lBitReader* br = &dec->br;
  i32 txsize = xsize;
  bool ok = true;
  i32 cache_bits = 0;
  u32* huffman_image = nullptr;
  i32* mapping = nullptr;
  i32 num_groups = 1, num_groups_max = 1, huffman_bits = 0;
  if (is_level0) {
    while (ok && br_read(br, 1)) ok = read_transform(&txsize, ysize, dec);
  }
  if (ok && br_read(br, 1)) {
    cache_bits = (i32)br_read(br, 4);
    ok = cache_bits >= 1 && cache_bits <= kMaxCacheBits;
  }
  if (ok && is_level0 && br_read(br, 1)) {
    huffman_bits = (i32)br_read(br, 3) + 2;
    i32 hx = sub_sample(txsize, huffman_bits), hy = sub_sample(ysize, huffman_bits);
    i64 tiles = (i64)hx * hy;
    ok = vp8l_decode_image_stream(hx, hy, false, dec, &huffman_image);
    if (ok) {
      num_groups_max = 0;
      for (i64 i = 0; i < tiles; ++i) {
        // The group number is held in the red and green bytes. It is written back as a plain
        // index, the form group_at expects.
        u32 group = (huffman_image[i] >> 8) & 0xffff;
        huffman_image[i] = group;
        if ((i32)group >= num_groups_max) num_groups_max = (i32)group + 1;
      }
      // Sparse numbering is made dense so that storage is allocated only for groups in use. With
      // three tiles numbered 5, 900 and 5, the maximum count is 901, 5 becomes 0, 900 becomes 1
      // and two groups are stored.
      if (num_groups_max > 200 || num_groups_max > tiles) {
        mapping = (i32*)webp_arena_alloc(dec->arena, (u64)num_groups_max * 4);
        ok = mapping != nullptr;
        if (ok) {
          memset(mapping, 0xff, (u64)num_groups_max * 4);
          num_groups = 0;
          for (i64 i = 0; i < tiles; ++i) {
            i32* m = &mapping[huffman_image[i]];
            if (*m == -1) *m = num_groups++;
            huffman_image[i] = (u32)*m;
          }
        }
      } else {
        num_groups = num_groups_max;
      }
      if (ok && num_groups == 1) {
        // one group: no lookups (the codes of the unused indices are still read)
        huffman_bits = 0;
      }
    }
  }
  if (ok && br->eos) ok = false;
  if (ok) ok = read_huffman_groups(dec, cache_bits, num_groups, num_groups_max, mapping);
  if (ok && cache_bits > 0) {
    dec->cache_size = 1 << cache_bits;
    dec->cache_colors = (u32*)webp_arena_alloc(dec->arena, (u64)4 << cache_bits);
    dec->cache_shift = 32 - cache_bits;
    dec->cache_bits = cache_bits;
    ok = dec->cache_colors != nullptr;
  } else if (ok) {
    dec->cache_size = 0;
    dec->cache_colors = nullptr;
  }
  if (!ok) {
    dec->error = 1;
    clear_metadata(dec);
    return false;
  }
  // Set only now because the nested streams above use the same fields and clear them when they
  // finish.
  dec->huffman_bits = huffman_bits;
  dec->huffman_image = huffman_image;
  dec->width = txsize;
  dec->height = ysize;
  dec->huffman_xsize = sub_sample(txsize, huffman_bits);
  // With one group the mask has all bits set, so the group check in the pixel loop fires only at
  // column 0.
  dec->huffman_mask = huffman_bits == 0 ? ~0 : (1 << huffman_bits) - 1;
  // The main image's pixels are decoded later in steps, so out is not written here and the state
  // stays in place for that.
  if (is_level0) {
    dec->last_pixel = 0;
    return true;
  }
  u32* data = (u32*)webp_arena_alloc(dec->arena, (u64)txsize * ysize * 4);
  if (!data) {
    dec->error = 1;
    clear_metadata(dec);
    return false;
  }
  dec->last_pixel = 0;
  // A helper image is held whole in its own buffer, so its rows count from 0 while it is decoded.
  i32 saved_first = dec->window_first_row;
  dec->window_first_row = 0;
  ok = decode_argb(dec, data, txsize, ysize, ysize, 0);
  dec->window_first_row = saved_first;
  ok = ok && !br->eos;
  clear_metadata(dec);
  dec->last_pixel = 0;
  if (!ok) {
    dec->error = 1;
    return false;
  }
  *out = data;
  return true;
}

// These buffers are reused for each prefix code, so a code's lengths are valid only until the next
// one is read.
bool vp8l_alloc_scratch(Vp8lDecoder* dec) {
  dec->code_lengths = (i32*)webp_arena_alloc(dec->arena, (u64)kMaxAlphabet * 4 + 32);
  dec->sorted = (u16*)webp_arena_alloc(dec->arena, (u64)kMaxAlphabet * 2 + 32);
  dec->cl_table = (Vp8lHuffmanCode*)webp_arena_alloc(dec->arena, 128 * sizeof(Vp8lHuffmanCode));
  return dec->code_lengths && dec->sorted && dec->cl_table;
}

void vp8l_bit_reader_init(Vp8lBitReader* br, const u8* data, u64 length) {
  br->value = 0;
  br->buffer = data;
  br->length = length;
  br->bit_position = 0;
  br->eos = 0;
  // Loads up to 8 bytes with the first in the lowest bits, the layout br_shift_bytes maintains.
  u64 n = length < 8 ? length : 8;
  for (u64 i = 0; i < n; ++i) br->value |= (u64)data[i] << (8 * i);
  br->position = n;
}

bool vp8l_read_header(Vp8lBitReader* br, i32* width, i32* height, i32* alpha_hint) {
  // The signature byte comes first, then width and height as 14-bit values minus one, giving 1 to
  // 16384, the alpha hint and a 3-bit version that must be 0. The outputs may be set even when the
  // result is false.
  if (br_read(br, 8) != 0x2f) return false;
  *width = (i32)br_read(br, 14) + 1;
  *height = (i32)br_read(br, 14) + 1;
  *alpha_hint = (i32)br_read(br, 1);
  if (br_read(br, 3) != 0) return false;
  return !br->eos;
}

bool vp8l_alloc_argb_rows(Vp8lDecoder* dec, i32 final_width) {
  dec->window_rows = window_rows_for(dec->width, dec->height);
  // The extra 17 rows at the final width are the band buffer: one row for the predictor's saved
  // row and 16 for the band. argb_cache starts after the first of them, so out - width is valid
  // memory.
  u64 pixels = (u64)dec->width * dec->window_rows + 17ull * final_width;
  dec->pixels = (u32*)webp_arena_alloc(dec->arena, pixels * 4);
  if (!dec->pixels) {
    dec->error = 1;
    return false;
  }
  dec->argb_cache = dec->pixels + (u64)dec->width * dec->window_rows + final_width;
  dec->window_first_row = 0;
  return true;
}

// Tells whether one byte per pixel is enough: the palette is the sole transform, there is no
// colour cache, and red, blue and alpha cost no bits in any group. vp8l_decode_alpha_bytes relies
// on this, as it reads only green symbols and distances.
bool vp8l_alpha_8b_ok(const Vp8lDecoder* dec) {
  if (dec->num_transforms != 1 || dec->transforms[0].type != 3 || dec->cache_size != 0) return false;
  for (i32 i = 0; i < dec->num_groups; ++i) {
    const Vp8lHuffmanGroup* g = &dec->groups[i];
    if (g->tables[VP8L_RED][0].bits > 0 || g->tables[VP8L_BLUE][0].bits > 0 || g->tables[VP8L_ALPHA][0].bits > 0)
      return false;
  }
  return true;
}

bool vp8l_alloc_alpha_bytes(Vp8lDecoder* dec) {
  dec->window_rows = window_rows_for(dec->width, dec->height);
  dec->pixels = (u32*)webp_arena_alloc(dec->arena, (u64)dec->width * dec->window_rows);
  if (!dec->pixels) {
    dec->error = 1;
    return false;
  }
  dec->window_first_row = 0;
  return true;
}

bool vp8l_decode_alpha_bytes(Vp8lDecoder* dec, i32 last_row) {
  Vp8lBitReader* br = &dec->br;
  i32 width = dec->width, height = dec->height;
  u8* data = (u8*)dec->pixels;
  i64 base = (i64)dec->window_first_row * width;
  i64 pos = dec->last_pixel - base;
  i64 end = (i64)width * height - base;
  i64 last = (i64)width * last_row - base;
  i32 row = (i32)(dec->last_pixel / width), col = (i32)(dec->last_pixel % width);
  i32 mask = dec->huffman_mask;
  bool windowed = dec->window_rows < height;
  i64 threshold = windowed ? (i64)(dec->window_rows - 1) * width - 4095 : INT64_MAX;
  i32 keep = keep_rows_for(width);
  const Vp8lHuffmanGroup* g = pos < last ? group_at(dec, col, row) : nullptr;
  bool ok = true;
  auto row_end = [&]() {
    // Rows also go out early when the window is nearly full, because the shift below can drop only
    // rows already emitted. The threshold is unreachable when the whole image fits.
    if (row <= last_row && ((row % kCacheRows) == 0 || pos >= threshold)) emit_paletted_alpha_rows(dec, row);
    if (pos >= threshold) {
      i64 dropped = vp8l_window_shift(data, width, 1, dec->last_row - keep, pos, &dec->window_first_row);
      pos -= dropped;
      end -= dropped;
      last -= dropped;
      base += dropped;
    }
  };
  while (!br->eos && pos < last) {
    if ((col & mask) == 0) g = group_at(dec, col, row);
    br_fill(br);
    u32 code = read_symbol(g->tables[VP8L_GREEN], br);
    if (code < 256) {
      data[pos] = (u8)code;
      ++pos;
      ++col;
      if (col >= width) {
        col = 0;
        ++row;
        row_end();
      }
    } else if (code < 280) {
      i32 length = prefix_value((i32)code - 256, br);
      u32 dist_symbol = read_symbol(g->tables[VP8L_DIST], br);
      br_fill(br);
      i32 dist_code = prefix_value((i32)dist_symbol, br);
      i64 dist = plane_distance(width, dist_code);
      if (pos < dist || end - pos < length) {
        ok = false;
        break;
      }
      u8* dst = data + pos;
      // Copies forward byte by byte so that an overlapping source repeats the bytes just written.
      for (i32 i = 0; i < length; ++i) dst[i] = dst[i - dist];
      pos += length;
      col += length;
      while (col >= width) {
        col -= width;
        ++row;
        row_end();
      }
      if (pos < last && (col & mask)) g = group_at(dec, col, row);
    } else {
      // Without a colour cache, no symbol from 280 up is valid.
      ok = false;
      break;
    }
    br->eos = br_at_end(br) ? 1 : 0;
  }
  // Emits the complete rows left after the last band, but none beyond last_row.
  if (ok) emit_paletted_alpha_rows(dec, row > last_row ? last_row : row);
  br->eos = br_at_end(br) ? 1 : 0;
  // Running out of input is accepted when the image's last pixel has been decoded, and is an error
  // otherwise.
  if (!ok || (br->eos && pos < end)) {
    dec->error = 1;
    return false;
  }
  dec->last_pixel = pos + base;
  return true;
}

QX_IMG_NS_END
