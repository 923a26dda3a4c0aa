// QPACK: static table, Huffman code, prefixed integers, strings, field sections, stream checks.
#include "lib/quic/qpack/qpack.h"

#include <string.h>

namespace {

struct StaticEntry {
  const char* name;
  const char* value;
};

// The position of an entry is its index on the wire, as fixed by RFC 9204, so entries must not be
// reordered, inserted or removed.
constexpr StaticEntry kStatic[QPACK_STATIC_ENTRIES] = {
    {":authority", ""},
    {":path", "/"},
    {"age", "0"},
    {"content-disposition", ""},
    {"content-length", "0"},
    {"cookie", ""},
    {"date", ""},
    {"etag", ""},
    {"if-modified-since", ""},
    {"if-none-match", ""},
    {"last-modified", ""},
    {"link", ""},
    {"location", ""},
    {"referer", ""},
    {"set-cookie", ""},
    {":method", "CONNECT"},
    {":method", "DELETE"},
    {":method", "GET"},
    {":method", "HEAD"},
    {":method", "OPTIONS"},
    {":method", "POST"},
    {":method", "PUT"},
    {":scheme", "http"},
    {":scheme", "https"},
    {":status", "103"},
    {":status", "200"},
    {":status", "304"},
    {":status", "404"},
    {":status", "503"},
    {"accept", "*/*"},
    {"accept", "application/dns-message"},
    {"accept-encoding", "gzip, deflate, br"},
    {"accept-ranges", "bytes"},
    {"access-control-allow-headers", "cache-control"},
    {"access-control-allow-headers", "content-type"},
    {"access-control-allow-origin", "*"},
    {"cache-control", "max-age=0"},
    {"cache-control", "max-age=2592000"},
    {"cache-control", "max-age=604800"},
    {"cache-control", "no-cache"},
    {"cache-control", "no-store"},
    {"cache-control", "public, max-age=31536000"},
    {"content-encoding", "br"},
    {"content-encoding", "gzip"},
    {"content-type", "application/dns-message"},
    {"content-type", "application/javascript"},
    {"content-type", "application/json"},
    {"content-type", "application/x-www-form-urlencoded"},
    {"content-type", "image/gif"},
    {"content-type", "image/jpeg"},
    {"content-type", "image/png"},
    {"content-type", "text/css"},
    {"content-type", "text/html; charset=utf-8"},
    {"content-type", "text/plain"},
    {"content-type", "text/plain;charset=utf-8"},
    {"range", "bytes=0-"},
    {"strict-transport-security", "max-age=31536000"},
    {"strict-transport-security", "max-age=31536000; includesubdomains"},
    {"strict-transport-security", "max-age=31536000; includesubdomains; preload"},
    {"vary", "accept-encoding"},
    {"vary", "origin"},
    {"x-content-type-options", "nosniff"},
    {"x-xss-protection", "1; mode=block"},
    {":status", "100"},
    {":status", "204"},
    {":status", "206"},
    {":status", "302"},
    {":status", "400"},
    {":status", "403"},
    {":status", "421"},
    {":status", "425"},
    {":status", "500"},
    {"accept-language", ""},
    {"access-control-allow-credentials", "FALSE"},
    {"access-control-allow-credentials", "TRUE"},
    {"access-control-allow-headers", "*"},
    {"access-control-allow-methods", "get"},
    {"access-control-allow-methods", "get, post, options"},
    {"access-control-allow-methods", "options"},
    {"access-control-expose-headers", "content-length"},
    {"access-control-request-headers", "content-type"},
    {"access-control-request-method", "get"},
    {"access-control-request-method", "post"},
    {"alt-svc", "clear"},
    {"authorization", ""},
    {"content-security-policy", "script-src 'none'; object-src 'none'; base-uri 'none'"},
    {"early-data", "1"},
    {"expect-ct", ""},
    {"forwarded", ""},
    {"if-range", ""},
    {"origin", ""},
    {"purpose", "prefetch"},
    {"server", ""},
    {"timing-allow-origin", "*"},
    {"upgrade-insecure-requests", "1"},
    {"user-agent", ""},
    {"x-forwarded-for", ""},
    {"x-frame-options", "deny"},
    {"x-frame-options", "sameorigin"},
};

// constexpr, so the length tables below can be built at compile time.
constexpr u32 cstr_len(const char* s) {
  u32 n = 0;
  while (s[n]) n++;
  return n;
}

// Lengths fit a u8 because the longest name or value in the table is far below 256 characters.
struct StaticLengths {
  u8 name[QPACK_STATIC_ENTRIES];
  u8 value[QPACK_STATIC_ENTRIES];
};
constexpr StaticLengths make_static_lengths() {
  StaticLengths l{};
  for (u32 i = 0; i < QPACK_STATIC_ENTRIES; i++) {
    l.name[i] = (u8)cstr_len(kStatic[i].name);
    l.value[i] = (u8)cstr_len(kStatic[i].value);
  }
  return l;
}
constexpr StaticLengths kStaticLen = make_static_lengths();

// The static entries grouped by name length (in index order within a group), so that the
// encoder compares only names of the field's length.
struct StaticByLength {
  // The extra element start[65] closes the group of length 64, so start[n + 1] is valid for every
  // n up to 64.
  u8 start[66];  // entries of name length n: order[start[n] .. start[n + 1])
  u8 order[QPACK_STATIC_ENTRIES];
};
// A counting sort. No name is shorter than three bytes and "age" is the only one of three, so
// start[3] = 0, start[4] = 1 and order[0] = 2. Scanning in index order keeps each group sorted by
// index.
constexpr StaticByLength make_by_length() {
  StaticByLength t{};
  u32 count[65] = {};
  for (u32 i = 0; i < QPACK_STATIC_ENTRIES; i++) count[kStaticLen.name[i]]++;
  u32 at = 0;
  for (u32 n = 0; n <= 64; n++) {
    t.start[n] = (u8)at;
    at += count[n];
  }
  t.start[65] = (u8)at;
  u32 fill[65] = {};
  for (u32 i = 0; i < QPACK_STATIC_ENTRIES; i++) {
    u32 n = kStaticLen.name[i];
    t.order[t.start[n] + fill[n]++] = (u8)i;
  }
  return t;
}
constexpr StaticByLength kByLength = make_by_length();

// Code lengths of the 256 byte values and EOS (RFC 7541 appendix B). The code is canonical:
// codes are assigned in order of length, then of symbol.
constexpr u8 kHuffLen[257] = {
    13, 23, 28, 28, 28, 28, 28, 28, 28, 24, 30, 28, 28, 30, 28, 28, 28, 28, 28, 28, 28, 28, 30, 28, 28, 28,
    28, 28, 28, 28, 28, 28, 6,  10, 10, 12, 13, 6,  8,  11, 10, 10, 8,  11, 8,  6,  6,  6,  5,  5,  5,  6,
    6,  6,  6,  6,  6,  6,  7,  8,  15, 6,  12, 10, 13, 6,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,
    7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  8,  7,  8,  13, 19, 13, 14, 6,  15, 5,  6,  5,  6,  5,  6,  6,
    6,  5,  7,  7,  6,  6,  6,  5,  6,  7,  6,  5,  5,  6,  7,  7,  7,  7,  7,  15, 11, 14, 13, 28, 20, 22,
    20, 20, 22, 22, 22, 23, 22, 23, 23, 23, 23, 23, 24, 23, 24, 24, 22, 23, 24, 23, 23, 23, 23, 21, 22, 23,
    22, 23, 23, 24, 22, 21, 20, 22, 22, 23, 23, 21, 23, 22, 22, 24, 21, 22, 23, 23, 21, 21, 22, 21, 23, 22,
    23, 23, 20, 22, 22, 22, 23, 22, 22, 23, 26, 26, 20, 19, 22, 23, 22, 25, 26, 26, 26, 27, 27, 26, 24, 25,
    19, 21, 26, 27, 27, 26, 27, 24, 21, 21, 26, 26, 28, 27, 27, 27, 20, 24, 20, 21, 22, 21, 21, 23, 22, 22,
    25, 25, 24, 24, 26, 23, 26, 27, 26, 26, 27, 27, 27, 27, 27, 28, 27, 27, 27, 27, 27, 26, 30,
};

// Encoding uses code; decoding uses the per-length first, count and offset to turn a code into a
// position in sorted. Symbol 256 is EOS.
struct HuffTables {
  u32 code[257];
  u32 first[31];   // first code of each length
  u32 count[31];   // codes of each length
  u32 offset[31];  // index of the first symbol of each length in `sorted`
  u16 sorted[257];
};

// Rebuilds the codes from their lengths alone, so kHuffLen is the single source for both encoder
// and decoder.
constexpr HuffTables make_huff() {
  HuffTables t{};
  for (u32 s = 0; s < 257; s++) t.count[kHuffLen[s]]++;
  u32 code = 0, index = 0;
  for (u32 len = 1; len <= 30; len++) {
    t.first[len] = code;
    t.offset[len] = index;
    index += t.count[len];
    // The next length starts one past the last code with a zero bit appended. Ten symbols have
    // length 5 and take codes 0 to 9, so length 6 starts at (0 + 10) << 1 = 20.
    code = (code + t.count[len]) << 1;
  }
  u32 next[31] = {};
  for (u32 s = 0; s < 257; s++) {
    u32 len = kHuffLen[s];
    // Symbols are visited in ascending order, so next[len] hands out consecutive codes, and the
    // same offset places the symbol in sorted.
    t.code[s] = t.first[len] + next[len];
    t.sorted[t.offset[len] + next[len]] = (u16)s;
    next[len]++;
  }
  return t;
}
constexpr HuffTables kHuff = make_huff();
static_assert(kHuff.code[0] == 0x1ff8 && kHuff.code[256] == 0x3fffffff && kHuff.code['a'] == 0x3, "Huffman code");

// -1 overflow or too long, 0 truncated, 1 read.
int read_int(const u8* b, u32 n, u32* pos, u32 prefix, u64* out) {
  // *pos and *out are written only on success, so a caller can retry from the same position once
  // more bytes have arrived.
  if (*pos >= n) return 0;
  u64 mask = (1u << prefix) - 1;
  u64 v = b[*pos] & mask;
  u32 p = *pos + 1;
  // A prefix of all ones means continuation bytes follow, seven bits each, lowest first. With a
  // 7-bit prefix, 7F AD 01 reads as 127 + 45 + (1 << 7) = 300.
  if (v == mask) {
    u32 shift = 0;
    for (;;) {
      if (p >= n) return 0;
      // Allows shifts 0 to 56, that is nine continuation bytes. Running out of input is tested
      // first, so a value cut off here counts as truncated.
      if (shift > 56) return -1;
      u8 c = b[p++];
      v += (u64)(c & 0x7f) << shift;
      // Testing after each addition keeps v below 2^62, so adding at most 127 << 56 cannot wrap
      // the u64.
      if (v > 0x3fffffffffffffffull) return -1;
      if (!(c & 0x80)) break;
      shift += 7;
    }
  }
  *pos = p;
  *out = v;
  return 1;
}

// Returns 1 on success and 0 on bad data or a full output buffer; *out_len is set only on success.
// acc holds the unread bits left-aligned, with bits saying how many are real.
int huff_decode(const u8* in, u32 n, u8* out, u32 cap, u32* out_len) {
  u64 acc = 0;
  u32 bits = 0, i = 0, o = 0;
  for (;;) {
    // Tops up to at least 57 bits while input lasts, more than the longest code of 30 bits needs.
    while (bits <= 56 && i < n) {
      acc |= (u64)in[i++] << (56 - bits);
      bits += 8;
    }
    if (!bits) break;
    // Below the real bits acc is zero-filled, so lengths beyond bits are not tried; otherwise that
    // filler could be matched as part of a code.
    u32 max = bits < 30 ? bits : 30;
    u32 len = 5, sym = 257;
    for (; len <= max; len++) {
      u32 code = (u32)(acc >> (64 - len));
      // The code belongs to this length when it lies in first .. first + count. At length 5, bits
      // 00011 give 3, which is below the count of 10, so the symbol is sorted[3], 'a'. Lengths
      // without codes have count 0 and never match.
      if (code - kHuff.first[len] < kHuff.count[len] && code >= kHuff.first[len]) {
        sym = kHuff.sorted[kHuff.offset[len] + code - kHuff.first[len]];
        break;
      }
    }
    if (sym == 257) {
      // Only padding may be left: at most 7 bits, all ones, and the input used up.
      if (i < n || bits > 7) return 0;
      // bits is 1 to 7 here, because zero left the loop above, so the shift stays in range.
      u64 ones = ~0ull << (64 - bits);
      return (acc & ones) == ones ? (*out_len = o, 1) : 0;
    }
    // A complete EOS code inside a string is an error; only its leading one bits may appear, as
    // padding.
    if (sym == 256 || o >= cap) return 0;
    out[o++] = (u8)sym;
    acc <<= len;
    bits -= len;
  }
  *out_len = o;
  return 1;
}

bool bytes_equal(const u8* a, u32 an, const char* b, u32 bn) { return an == bn && memcmp(a, b, an) == 0; }

}  // namespace

// i must be below QPACK_STATIC_ENTRIES; the field section decoder checks this before calling. The
// returned pointers refer to static storage and stay valid.
QpackField qpack_static_entry(u32 i) {
  return QpackField{(const u8*)kStatic[i].name, (const u8*)kStatic[i].value, kStaticLen.name[i], kStaticLen.value[i]};
}

// Folds malformed and truncated into 0. The stream checks call read_int directly because they must
// tell the two apart.
int qpack_read_prefix_int(const u8* bytes, u32 length, u32* pos, u32 prefix_bits, u64* out) {
  return read_int(bytes, length, pos, prefix_bits, out) == 1;
}

// high_bits carries the instruction pattern above the prefix and must not overlap the prefix bits.
void qpack_write_prefix_int(WireWriter* w, u32 high_bits, u32 prefix_bits, u64 value) {
  u64 mask = (1u << prefix_bits) - 1;
  if (value < mask) {
    wire_write_u8(w, (u32)(high_bits | value));
    return;
  }
  // A value equal to the mask also takes this path and is followed by a zero byte: 127 with a
  // 7-bit prefix becomes 7F 00. 300 becomes 7F, then 173 as AD 01.
  wire_write_u8(w, (u32)(high_bits | mask));
  value -= mask;
  while (value >= 0x80) {
    wire_write_u8(w, (u32)(0x80 | (value & 0x7f)));
    value >>= 7;
  }
  wire_write_u8(w, (u32)value);
}

u32 qpack_huffman_length(const u8* bytes, u32 length) {
  u64 bits = 0;
  for (u32 i = 0; i < length; i++) bits += kHuffLen[bytes[i]];
  return (u32)((bits + 7) / 8);
}

// high_bits is given without the Huffman flag, which sits just above the length prefix and is
// added here when that form is chosen.
void qpack_write_string(WireWriter* w, u32 prefix_bits, u32 high_bits, const u8* bytes, u32 length) {
  u32 h = qpack_huffman_length(bytes, length);
  // On a tie the plain form wins, as it needs no decoding: "PATCH" takes 34 bits, rounded up to 5
  // bytes, and so stays plain.
  if (h >= length) {
    qpack_write_prefix_int(w, high_bits, prefix_bits, length);
    wire_write_bytes(w, bytes, length);
    return;
  }
  qpack_write_prefix_int(w, high_bits | (1u << prefix_bits), prefix_bits, h);
  // The loop below writes through a raw pointer, bypassing the writer's own calls, so room for all
  // h bytes is established first.
  if (wire_room(w) < h) {
    w->failed = 1;
    return;
  }
  u64 acc = 0;
  u32 bits = 0;
  u8* out = w->pos;
  for (u32 i = 0; i < length; i++) {
    u32 len = kHuffLen[bytes[i]];
    // At most 7 bits are pending and a code adds at most 30, so the live bits fit. Older bits
    // drift upward and the u8 cast drops them.
    acc = acc << len | kHuff.code[bytes[i]];
    bits += len;
    while (bits >= 8) {
      bits -= 8;
      *out++ = (u8)(acc >> bits);
    }
  }
  // Fills the last byte with ones, the padding the decoder demands. "aaa" is 15 bits, 00011 three
  // times, and becomes 18 C7 with one padding bit.
  if (bits) *out++ = (u8)((acc << (8 - bits)) | (0xffu >> bits));
  w->pos = out;
}

// *pos and *fill move only on success. Each Huffman string is placed after the previous one in
// scratch, so earlier results remain valid while later strings are read.
int qpack_read_string(const u8* bytes, u32 length, u32* pos, u32 prefix_bits, u8* scratch, u32 scratch_cap,
                      u32* fill, const u8** out, u32* out_len) {
  if (*pos >= length) return 0;
  u32 huffman = bytes[*pos] & (1u << prefix_bits);
  u64 n;
  u32 p = *pos;
  if (read_int(bytes, length, &p, prefix_bits, &n) != 1) return 0;
  // A successful read leaves p at or below length, so the subtraction cannot wrap, and comparing
  // as u64 precedes the narrowing of n.
  if (n > length - p) return 0;
  if (!huffman) {
    *out = bytes + p;
    *out_len = (u32)n;
  } else {
    u32 got;
    // The first test keeps scratch_cap - *fill from wrapping to a huge capacity.
    if (*fill > scratch_cap || !huff_decode(bytes + p, (u32)n, scratch + *fill, scratch_cap - *fill, &got)) return 0;
    *out = scratch + *fill;
    *out_len = got;
    *fill += got;
  }
  *pos = p + (u32)n;
  return 1;
}

// Names are compared byte for byte with the lowercase static names, so a name in another case is
// sent as a literal.
u32 qpack_encode_field_section(WireWriter* w, const QpackField* fields, u32 count) {
  wire_write_u8(w, 0);
  wire_write_u8(w, 0);
  for (u32 f = 0; f < count; f++) {
    const QpackField* x = &fields[f];
    i32 name_match = -1, exact = -1;
    // Names over 64 bytes get an empty search range, which keeps the index into start within
    // bounds.
    u32 from = x->name_len <= 64 ? kByLength.start[x->name_len] : 0;
    u32 to = x->name_len <= 64 ? kByLength.start[x->name_len + 1] : 0;
    for (u32 k = from; k < to; k++) {
      u32 i = kByLength.order[k];
      if (memcmp(x->name, kStatic[i].name, x->name_len) != 0) continue;
      // Keeps the lowest matching index for a name reference while the search goes on for an exact
      // value.
      if (name_match < 0) name_match = (i32)i;
      if (bytes_equal(x->value, x->value_len, kStatic[i].value, kStaticLen.value[i])) {
        exact = (i32)i;
        break;
      }
    }
    if (exact >= 0) {
      // Indexed static line: ":method" with "GET" is entry 17 and takes the single byte D1.
      qpack_write_prefix_int(w, 0xC0, 6, (u64)exact);
    } else if (name_match >= 0) {
      // Literal value with a static name: ":method" with "PATCH" refers to entry 15, which fills
      // the 4-bit prefix and is written as 5F 00 before the value.
      qpack_write_prefix_int(w, 0x50, 4, (u64)name_match);
      qpack_write_string(w, 7, 0x00, x->value, x->value_len);
    } else {
      // Literal name: its length has a 3-bit prefix, leaving 0x08 as the Huffman flag.
      qpack_write_string(w, 3, 0x20, x->name, x->name_len);
      qpack_write_string(w, 7, 0x00, x->value, x->value_len);
    }
  }
  return count;
}

// On an error *out_count still tells how many leading entries of out were filled. Those entries
// point into b, scratch or the static table, so b and scratch must outlive them.
u32 qpack_decode_field_section(const u8* b, u32 n, QpackField* out, u32 capacity, u32* out_count, u8* scratch,
                               u32 scratch_cap, u64 max_section_size) {
  *out_count = 0;
  u32 pos = 0;
  u64 v;
  if (n == 0) return QPACK_MALFORMED;
  // The Required Insert Count must be 0, since anything else depends on a dynamic table. The pos
  // test ensures the Base byte exists before it is read.
  if (read_int(b, n, &pos, 8, &v) != 1 || v != 0 || pos >= n) return QPACK_MALFORMED;
  // A sign bit asks for a Base below the Required Insert Count (0): a negative Base.
  if ((b[pos] & 0x80) || read_int(b, n, &pos, 7, &v) != 1) return QPACK_MALFORMED;
  // Shared by every string of the section, so that decoded names and values never overwrite one
  // another.
  u32 fill = 0;
  u64 size = 0;
  while (pos < n) {
    u8 c = b[pos];
    QpackField f;
    if (c & 0x80) {
      // Bit 0x40 selects the static table; without it the index would refer to the dynamic table.
      if (!(c & 0x40) || read_int(b, n, &pos, 6, &v) != 1 || v >= QPACK_STATIC_ENTRIES) return QPACK_MALFORMED;
      f = qpack_static_entry((u32)v);
    } else if (c & 0x40) {
      // Here the static table bit is 0x10. Bit 0x20, which marks a field as never to be indexed,
      // is accepted but not passed on.
      if (!(c & 0x10) || read_int(b, n, &pos, 4, &v) != 1 || v >= QPACK_STATIC_ENTRIES) return QPACK_MALFORMED;
      QpackField s = qpack_static_entry((u32)v);
      f.name = s.name;
      f.name_len = s.name_len;
      if (!qpack_read_string(b, n, &pos, 7, scratch, scratch_cap, &fill, &f.value, &f.value_len))
        return QPACK_MALFORMED;
    } else if (c & 0x20) {
      if (!qpack_read_string(b, n, &pos, 3, scratch, scratch_cap, &fill, &f.name, &f.name_len) ||
          !qpack_read_string(b, n, &pos, 7, scratch, scratch_cap, &fill, &f.value, &f.value_len))
        return QPACK_MALFORMED;
    } else {
      return QPACK_MALFORMED;  // post-base forms reference a dynamic table
    }
    if (*out_count >= capacity) return QPACK_TOO_LARGE;
    // Each field counts 32 bytes beyond its name and value, as HTTP/3 defines section size:
    // ":method" with "GET" counts 7 + 3 + 32 = 42.
    size += (u64)f.name_len + f.value_len + 32;
    if (size > max_section_size) return QPACK_TOO_LARGE;
    out[(*out_count)++] = f;
  }
  return QPACK_DECODED;
}

// s keeps a partial instruction between calls, so it must start with length 0 and stay with one
// stream. Only the byte 0x20 completes an acceptable instruction; 0x3F is held until its
// continuation bytes give a value, which is at least 31 and so refused.
u64 qpack_check_encoder_stream(QpackStreamCheck* s, const u8* bytes, u32 length, const char** reason) {
  for (u32 i = 0; i < length; i++) {
    if (s->length == 16) {
      *reason = "encoder instruction too long";
      return QPACK_ENCODER_STREAM_ERROR;
    }
    s->instruction[s->length++] = bytes[i];
    // The top three bits 001 mark Set Dynamic Table Capacity; the other patterns are inserts or
    // duplicates.
    if ((s->instruction[0] & 0xE0) != 0x20) {
      *reason = "insert into a table of capacity 0";
      return QPACK_ENCODER_STREAM_ERROR;
    }
    u32 pos = 0;
    u64 v;
    // Rereads the instruction from its start for each new byte. A result of 0 means more bytes are
    // needed, and the loop goes on.
    int r = read_int(s->instruction, s->length, &pos, 5, &v);
    if (r == 1) {
      if (v != 0) {
        *reason = "dynamic table capacity above our maximum";
        return QPACK_ENCODER_STREAM_ERROR;
      }
      s->length = 0;
    } else if (r < 0 || s->length >= 10) {
      *reason = "malformed capacity";
      return QPACK_ENCODER_STREAM_ERROR;
    }
  }
  return 0;
}

// Works like the encoder check with a 6-bit prefix, but accepts any stream id and ignores it, as
// there are no table references to release: 0x44 cancels stream 4.
u64 qpack_check_decoder_stream(QpackStreamCheck* s, const u8* bytes, u32 length, const char** reason) {
  for (u32 i = 0; i < length; i++) {
    if (s->length == 16) {
      *reason = "decoder instruction too long";
      return QPACK_DECODER_STREAM_ERROR;
    }
    s->instruction[s->length++] = bytes[i];
    // Pattern 01 is Stream Cancellation. Section acknowledgements and insert count increments have
    // other top bits and are refused.
    if ((s->instruction[0] & 0xC0) != 0x40) {
      *reason = "acknowledgement for a table never used";
      return QPACK_DECODER_STREAM_ERROR;
    }
    u32 pos = 0;
    u64 v;
    int r = read_int(s->instruction, s->length, &pos, 6, &v);
    if (r == 1) {
      s->length = 0;
    } else if (r < 0 || s->length >= 10) {
      *reason = "malformed stream cancellation";
      return QPACK_DECODER_STREAM_ERROR;
    }
  }
  return 0;
}
