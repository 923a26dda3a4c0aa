// Canonical Huffman codes: length-limited code lengths from frequencies (package-merge), a check
// of a length table, canonical code words in the bit order of the bit streams (first bit to send
// in bit 0) and a two-level decode table.
//
// Code word (u32): bits 8 and up hold the code reversed, bits 0..7 its length, so
// bit_writer_write(w, word >> 8, word & 0xFF) sends the code's first bit first.
// Decode table entries (u32), 2^b first-level entries followed by second-level blocks:
//   symbol entry: symbol << 8 | length (1..15, bit 7 clear)
//   link entry (first level only): block offset << 8 | 0x80 | extra bits; the block holds
//   2^extra symbol entries with the full code length.
//
// Lengths read from outside input must pass huffman_lengths_valid before a table is built from
// them; huffman_canonical_codes and the table builders assert it.
#pragma once

#include "lib/base/base_types.h"

struct Allocator;
struct BitReader;

// ---- Constants --------------------------------------------------------------------------------

static constexpr u32 HUFFMAN_MIN_SYMBOLS = 2;
static constexpr u32 HUFFMAN_MAX_SYMBOLS = 4096;
static constexpr u32 HUFFMAN_MAX_LENGTH = 15;
static constexpr u32 HUFFMAN_ENTRY_LINK = 0x80;

// ---- Functions --------------------------------------------------------------------------------

// Code lengths of at most max_length bits for count symbols (package-merge). False unless count
// is 2..4096, max_length 1..15 and 2^max_length >= count. Scratch comes from the allocator and is
// not freed (pass a scratch allocator).
bool huffman_build_lengths(const u64* frequencies, u32 count, u32 max_length, u8* out_lengths,
                           const Allocator* allocator);
// Symbol indices in ascending frequency; equal frequencies keep ascending symbol order.
void huffman_sort_symbols(const u64* frequencies, u32* out_order, u32* scratch, u32 count);
// Count 2..4096, max_length 1..15, every length 1..max_length, and the code space filled exactly.
bool huffman_lengths_valid(const u8* lengths, u32 count, u32 max_length);
// One code word per symbol for valid lengths.
void huffman_canonical_codes(const u8* lengths, u32 count, u32* out_words);
// Entries of the decode table for these lengths and first-level bits (1..15).
u32 huffman_decode_table_size(const u8* lengths, u32 count, u32 first_bits);
// Fills a table of huffman_decode_table_size entries.
void huffman_build_decode_table(const u8* lengths, u32 count, u32 first_bits, u32* out_table);
// Reads one symbol through a decode table; -1 when the stream ends inside the code (the reader's
// overflow flag is then set).
i32 huffman_decode_symbol(const u32* table, u32 first_bits, BitReader* reader);
