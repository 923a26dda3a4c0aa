/*
 * Gives SCTP chunk code its byte-level groundwork: big-endian 16- and 32-bit loads and stores,
 * sequence comparisons that survive wrap-around, and the timer bounds. The byte helpers check no
 * lengths, so a caller has to know that two or four bytes are there. The prototypes are the calls
 * that cross between the two halves, and they all work on one SctpAssoc. Handlers take a chunk
 * with its length, writers take an output pointer with the room left.
 */
#pragma once
// Helpers shared by the association's set-up and data halves.
#include "lib/net/sctp/sctp.h"

enum : u32 { SCTP_BITMAP_BITS = 16384 };
constexpr u64 SCTP_RTO_MIN = 200000;   // lower bound of the retransmission timeout
constexpr u64 SCTP_RTO_MAX = 3000000;  // upper bound of every timer interval

enum : u8 {
  SCTP_DATA_E = 1,
  SCTP_DATA_B = 2,
  SCTP_DATA_U = 4,
  SCTP_DATA_I = 8,
};

static inline u32 sctp_rd32(const u8* p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }
static inline u16 sctp_rd16(const u8* p) { return (u16)(p[0] << 8 | p[1]); }
static inline void sctp_wr32(u8* p, u32 v) {
  p[0] = (u8)(v >> 24);
  p[1] = (u8)(v >> 16);
  p[2] = (u8)(v >> 8);
  p[3] = (u8)v;
}
static inline void sctp_wr16(u8* p, u16 v) {
  p[0] = (u8)(v >> 8);
  p[1] = (u8)v;
}
// Serial comparisons of TSNs (32-bit) and SSNs (16-bit).
static inline i32 sctp_tsn_diff(u32 a, u32 b) { return (i32)(a - b); }
// The cast back to u16 drops the int promotion before the sign is read: 2 against 65535 gives 3,
// so 2 counts as later.
static inline i16 sctp_ssn_diff(u16 a, u16 b) { return (i16)(u16)(a - b); }

void sctp_close_error(SctpAssoc* a, const char* reason);
u64 sctp_rto(const SctpAssoc* a);
u64 sctp_pto_capped(const SctpAssoc* a);
bool sctp_send_side_empty(const SctpAssoc* a);
void sctp_enter_shutdown_ack(SctpAssoc* a, u64 deadline);

// Data half (sctp_data.cpp).
void sctp_on_data(SctpAssoc* a, const u8* chunk, u32 length);
void sctp_on_sack(SctpAssoc* a, const u8* chunk, u32 length, u64 now);
void sctp_on_shutdown(SctpAssoc* a, const u8* chunk, u32 length, u64 now);
void sctp_on_forward_tsn(SctpAssoc* a, const u8* chunk, u32 length);
void sctp_on_reconfig(SctpAssoc* a, const u8* chunk, u32 length);
u32 sctp_write_sack(SctpAssoc* a, u8* out, u32 room);
u32 sctp_write_forward_tsn(SctpAssoc* a, u8* out, u32 room, u64 now);
u32 sctp_write_data(SctpAssoc* a, u8* out, u32 room, u64 now);
void sctp_data_tick(SctpAssoc* a, u64 now);
void sctp_data_free(SctpAssoc* a);
