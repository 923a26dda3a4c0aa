// sctp_input on an established association with messages in flight both ways: every chunk
// handler, reassembly, ordered delivery, FORWARD-TSN and RE-CONFIG. The input is a series of
// records {flags u8, length u16 big-endian, bytes}: flag bit 0 writes the association's ports and
// tag over the packet's first 8 bytes (so most packets pass the header checks), bit 1 advances the
// clock by 100 ms and runs the timers. Between records both sides build their packets and the
// peer takes them.
#include <stdlib.h>
#include <string.h>

#include "lib/base/base_arena.h"
#include "lib/crypto/crypto_random.h"
#include "lib/net/sctp/sctp.h"

namespace {

int g_live = 0;
void* heap_alloc(void*, u64 size, u64 align, i32 zero) {
  void* p = aligned_alloc(align < 16 ? 16 : align, (size + 15) & ~15ull);
  if (p && zero) memset(p, 0, size);
  if (p) g_live++;
  return p;
}
void* heap_realloc(void*, void* ptr, u64 size, i32) { return realloc(ptr, size); }
void heap_free(void*, void* ptr) {
  if (ptr) g_live--;
  free(ptr);
}
Allocator g_heap = {heap_alloc, heap_realloc, nullptr, nullptr, heap_free, nullptr, nullptr, nullptr, nullptr};

u64 g_delivered_bytes = 0;
void on_message(void*, u16 stream, u32, const u8* data, u32 length) {
  if (stream >= 18 || (length > 0 && data == nullptr)) abort();
  g_delivered_bytes += length;
}

SctpAssoc* make(CryptoRng* rng, u8 seed) {
  u8 key[32] = {seed};
  crypto_rng_init_seed(rng, key);
  SctpConfig c = {};
  c.stream_count = 18;
  c.max_message = 8192;
  c.on_message = on_message;
  c.rng = rng;
  c.allocator = &g_heap;
  return sctp_assoc_create(&c, 1000);
}

void exchange(SctpAssoc* a, SctpAssoc* b, u64 now) {
  u8 buf[2048];
  for (int round = 0; round < 8; round++) {
    bool moved = false;
    while (u32 n = sctp_output(a, buf, sizeof buf, now)) {
      sctp_input(b, buf, n, now);
      moved = true;
    }
    while (u32 n = sctp_output(b, buf, sizeof buf, now)) {
      sctp_input(a, buf, n, now);
      moved = true;
    }
    if (!moved) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size > 65536) return 0;
  int live = g_live;
  CryptoRng ra, rb;
  SctpAssoc* a = make(&ra, 1);
  SctpAssoc* b = make(&rb, 2);
  u64 now = 1000;
  exchange(a, b, now);
  if (sctp_assoc_state(a) != 1 || sctp_assoc_state(b) != 1) abort();
  static u8 big[5000];
  sctp_send(a, 1, 53, big, sizeof big, 0, -1);
  sctp_send(a, 2, 51, big, 10, 1, 0);
  sctp_send(b, 3, 53, big, 3000, 0, 1);
  u8 buf[2048];
  if (u32 n = sctp_output(a, buf, sizeof buf, now)) sctp_input(b, buf, n, now);
  size_t at = 0;
  u8 packet[4096];
  while (at + 3 <= size) {
    u8 flags = data[at];
    u32 length = (u32)data[at + 1] << 8 | data[at + 2];
    at += 3;
    if (length > size - at) length = (u32)(size - at);
    if (length > sizeof packet) length = sizeof packet;
    memcpy(packet, data + at, length);
    at += length;
    if ((flags & 1) && length >= 12) {
      packet[0] = 0x13, packet[1] = 0x88, packet[2] = 0x13, packet[3] = 0x88;
      u32 tag = b->own_tag;
      packet[4] = (u8)(tag >> 24), packet[5] = (u8)(tag >> 16), packet[6] = (u8)(tag >> 8), packet[7] = (u8)tag;
      memset(packet + 8, 0, 4);
    }
    if (flags & 2) {
      now += 100000;
      sctp_tick(a, now);
      sctp_tick(b, now);
    }
    sctp_input(b, packet, length, now);
    exchange(a, b, now);
    if (sctp_buffered_bytes(a) > SCTP_MAX_QUEUED || sctp_buffered_bytes(b) > SCTP_MAX_QUEUED) abort();
    if (b->held > SCTP_MAX_QUEUED + 65536) abort();
    if (sctp_assoc_state(b) == 2 && sctp_next_timeout(b) != ~0ull) abort();
  }
  sctp_assoc_free(a);
  sctp_assoc_free(b);
  if (g_live != live) abort();
  return 0;
}
