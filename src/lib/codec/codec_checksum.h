// Checksums and digests: CRC-32 (IEEE 802.3, reflected polynomial 0xEDB88320, the CRC of PNG,
// Ethernet and zlib), SHA-512 (FIPS 180-4) and MD5 (RFC 1321).
//
// Digests are raw bytes; callers that need text print them (uploads send the SHA-512 as 128
// lowercase hexadecimal digits in "X-Content-SHA512").
#pragma once

#include "lib/base/base_types.h"

// ---- Records ----------------------------------------------------------------------------------

// SHA-512 context. w holds the current block as big-endian words; the bytes of an unfinished
// word are collected from its top byte down. sha512_final wipes the whole record.
struct Sha512Ctx {
  u64 state[8];    // chaining values
  u64 w[16];       // message words of the current block
  u64 bits_high;   // message length in bits, high half
  u64 bits_low;    // message length in bits, low half
  u64 count;       // bytes in the current block (0..127)
};

// MD5 context (not wiped by md5_final).
struct Md5Ctx {
  u32 state[4];    // chaining values
  u64 count;       // bytes fed so far
  u8 block[64];    // buffered bytes of the current block
};

// ---- Constants --------------------------------------------------------------------------------

// From this length on, crc32 takes the carry-less multiplication path when the processor has it.
static constexpr u64 CRC32_CLMUL_MIN_LENGTH = 4096;
static constexpr u32 SHA512_DIGEST_SIZE = 64;
static constexpr u32 SHA512_BLOCK_SIZE = 128;
static constexpr u32 MD5_DIGEST_SIZE = 16;
static constexpr u32 MD5_BLOCK_SIZE = 64;

// ---- CRC-32 -----------------------------------------------------------------------------------

// CRC-32 of length bytes continuing from previous (0 to start): crc32(crc32(0, a), b) is the CRC
// of a followed by b. A null data pointer gives 0; length 0 gives previous.
u32 crc32(u32 previous, const void* data, u64 length);
// The two update paths on the inverted state (identical results). The table path slices by 8;
// the carry-less path needs PCLMULQDQ, SSSE3 and SSE4.1 (crypto_cpu_features bit 1).
u32 crc32_update_table(u32 state, const void* data, u64 length);
u32 crc32_update_clmul(u32 state, const void* data, u64 length);

// ---- SHA-512 ----------------------------------------------------------------------------------

void sha512_init(Sha512Ctx* ctx);
void sha512_update(Sha512Ctx* ctx, const void* data, u64 length);
// Writes the 64-byte digest and wipes the context to zero bytes.
void sha512_final(Sha512Ctx* ctx, u8 out[64]);
// init, update and final in one call.
void sha512(u8 out[64], const void* data, u64 length);
// Reads count big-endian u64 words from bytes; returns count.
u64 load_be64_array(u64* words, const u8* bytes, u64 count);

// ---- MD5 --------------------------------------------------------------------------------------

void md5_init(Md5Ctx* ctx);
void md5_update(Md5Ctx* ctx, const void* data, u64 length);
// Writes the 16-byte digest.
void md5_final(Md5Ctx* ctx, u8 out[16]);
