// The network simulator under any settings: the first 108 bytes are the 27 settings words (bit 0
// of the next byte: a server's simulator), then steps of (direction and action, time advance,
// length). Datagrams leave whole, never longer than 2048 bytes, and never more often than they
// were offered and duplicated.
#include <stdlib.h>
#include <string.h>

#include "lib/base/base_arena.h"
#include "lib/net/endpoint/net_sim.h"

static void* fz_alloc(void*, u64 size, u64, i32 zero) {
  void* p = malloc(size ? size : 1);
  if (zero) memset(p, 0, size);
  return p;
}
static void fz_free(void*, void* p) { free(p); }
static Allocator g_heap = {fz_alloc, nullptr, nullptr, nullptr, fz_free, nullptr, nullptr, nullptr, nullptr};

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size < sizeof(NetSim) + 1) return 0;
  NetSim settings;
  memcpy(&settings, data, sizeof settings);
  NetSimulator sim;
  net_sim_init(&sim, &settings, 42, &g_heap);
  sim.server_side = data[sizeof settings] & 1;
  static u8 datagram[2400], out[2400];
  NetAddress address{};
  address.family = NET_FAMILY_IPV4;
  u64 now = 1000000;
  u32 taken[2] = {0, 0};
  for (size_t at = sizeof settings + 1; at + 3 <= size; at += 3) {
    const u32 direction = data[at] & 1;
    now += (u64)data[at + 1] * 1000;
    if (data[at] & 2) {
      const u32 length = (u32)data[at + 2] * 9;  // up to 2295: some too big
      memset(datagram, data[at], length);
      net_sim_offer(&sim, direction, now, &address, datagram, length);
    } else {
      NetAddress from;
      const u32 capacity = (data[at] & 4) ? 100 : sizeof out;
      u32 n;
      while ((n = net_sim_take(&sim, direction, now, &from, out, capacity)) != 0) {
        if (n > NET_SIM_MAX_DATAGRAM || n > capacity) abort();
        taken[direction]++;
      }
    }
  }
  for (u32 d = 0; d < 2; d++) {
    const NetSimStats& st = sim.stats[d];
    if (taken[d] > st.delivered || st.delivered > st.offered + st.duplicated) abort();
  }
  net_sim_free(&sim);
  return 0;
}
