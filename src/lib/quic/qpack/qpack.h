#pragma once
// QPACK field coding (RFC 9204) without a dynamic table in either direction: the encoder only
// references the static table and never opens an encoder or decoder stream, and the decoder
// refuses every dynamic reference. Prefixed integers and Huffman strings follow RFC 7541
// (section 5.1 and appendix B). Nothing here allocates or logs; decoded plain strings point into
// the input, Huffman strings into the caller's scratch buffer.

#include "lib/base/base_types.h"
#include "lib/wire/wire.h"

static constexpr u32 QPACK_STATIC_ENTRIES = 99;
static constexpr u64 QPACK_DECOMPRESSION_FAILED = 0x200;
static constexpr u64 QPACK_ENCODER_STREAM_ERROR = 0x201;
static constexpr u64 QPACK_DECODER_STREAM_ERROR = 0x202;

// Results of qpack_decode_field_section.
enum : u32 {
  QPACK_DECODED = 0,
  QPACK_MALFORMED = 1,
  QPACK_TOO_LARGE = 2,  // more fields than the capacity, or above the max field section size
};

struct QpackField {
  const u8* name;
  const u8* value;
  u32 name_len;
  u32 value_len;
};

// Static table entry i (0..98): name and value with their lengths.
QpackField qpack_static_entry(u32 index);

// --- Integers and strings
// Reads a prefixed integer at *pos (the prefix is the low prefix_bits of that byte); 1 with *pos
// advanced, 0 when truncated, longer than 10 bytes or above 2^62 - 1.
int qpack_read_prefix_int(const u8* bytes, u32 length, u32* pos, u32 prefix_bits, u64* out);
void qpack_write_prefix_int(WireWriter* w, u32 high_bits, u32 prefix_bits, u64 value);
// Reads a string whose length has a prefix of prefix_bits (the H bit is the bit above it). A plain
// string is returned in place; a Huffman string is decoded into scratch at *fill (which advances).
// 0 when truncated, on bad Huffman data (EOS, padding over 7 bits or not all ones) or when the
// scratch space runs out.
int qpack_read_string(const u8* bytes, u32 length, u32* pos, u32 prefix_bits, u8* scratch, u32 scratch_cap,
                      u32* fill, const u8** out, u32* out_len);
// Writes the string Huffman-coded when that is strictly shorter, else plain.
void qpack_write_string(WireWriter* w, u32 prefix_bits, u32 high_bits, const u8* bytes, u32 length);
// Bytes of the Huffman coding of the input (padding included).
u32 qpack_huffman_length(const u8* bytes, u32 length);

// --- Field sections
// Writes the prefix (Required Insert Count 0, Base 0) and the fields: indexed for an exact static
// match, a name reference for a name match, literal name otherwise. Returns the fields written
// (overflow sets the writer's failure flag).
u32 qpack_encode_field_section(WireWriter* w, const QpackField* fields, u32 count);
// Decodes a field section; QPACK_DECODED, QPACK_MALFORMED or QPACK_TOO_LARGE. scratch needs
// floor(8 * length / 5) + 1 bytes to hold any Huffman content.
u32 qpack_decode_field_section(const u8* bytes, u32 length, QpackField* out, u32 capacity, u32* out_count, u8* scratch,
                               u32 scratch_cap, u64 max_section_size);
static inline u32 qpack_scratch_size(u32 section_length) { return (u32)((8ull * section_length) / 5 + 1); }

// --- The peer's encoder and decoder streams, checked byte by byte. Only Set Dynamic Table
// Capacity 0 (encoder stream) and Stream Cancellation (decoder stream) are acceptable.
struct QpackStreamCheck {
  u8 instruction[16];
  u32 length;
};
// 0 while acceptable; else QPACK_ENCODER_STREAM_ERROR / QPACK_DECODER_STREAM_ERROR with the
// error's fixed text in *reason.
u64 qpack_check_encoder_stream(QpackStreamCheck* state, const u8* bytes, u32 length, const char** reason);
u64 qpack_check_decoder_stream(QpackStreamCheck* state, const u8* bytes, u32 length, const char** reason);
