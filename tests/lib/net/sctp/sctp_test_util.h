/*
 * Drives two associations against each other with no sockets and no real clock. SctpLink owns the
 * time and both sides; each SctpSide owns its association and records what the callbacks report.
 * Packets go from sctp_output of one side straight into sctp_input of the other, so callbacks run
 * inside the pump. The run loop ticks before it pumps, and jumps to the next deadline only when no
 * packet moved.
 */
#pragma once
// Fixtures for the association tests: a heap allocator that counts live blocks, a seeded
// generator, and a pair of associations joined by an in-memory link with optional loss.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "lib/base/base_arena.h"
#include "lib/crypto/crypto_random.h"
#include "lib/net/sctp/sctp.h"

struct SctpHeap {
  // One counter for the whole program, shared by all associations, so a leak test has to compare
  // with an earlier reading, not with zero.
  static int& live() {
    static int count = 0;
    return count;
  }
  static void* alloc(void*, u64 size, u64 align, i32 zero) {
    void* p = aligned_alloc(align < 16 ? 16 : align, (size + 15) & ~15ull);
    if (p && zero) memset(p, 0, size);
    if (p) live()++;
    return p;
  }
  // A resized block is still one block, so the count does not change.
  static void* realloc_(void*, void* ptr, u64 size, i32) { return ::realloc(ptr, size); }
  static void free_(void*, void* ptr) {
    if (ptr) live()--;
    ::free(ptr);
  }
  static const Allocator* get() {
    static Allocator a = {alloc, realloc_, nullptr, nullptr, free_, nullptr, nullptr, nullptr, nullptr};
    return &a;
  }
};

struct SctpReceived {
  u16 stream;
  u32 ppid;
  std::string data;
};

struct SctpSide {
  SctpAssoc* assoc = nullptr;
  // The association keeps working with this generator and with the side as callback user, so a
  // side must not move after create.
  CryptoRng rng;
  std::vector<SctpReceived> received;
  std::vector<std::pair<u16, u16>> resets;
  // A count, not a flag, so that a second close notification would show.
  int closed = 0;

  static void on_message(void* user, u16 stream, u32 ppid, const u8* data, u32 length) {
    ((SctpSide*)user)->received.push_back({stream, ppid, std::string((const char*)data, length)});
  }
  static void on_reset(void* user, u16 first, u16 last) { ((SctpSide*)user)->resets.push_back({first, last}); }
  static void on_closed(void* user) { ((SctpSide*)user)->closed++; }

  void create(u8 seed, u64 now, u16 streams = 18, u32 mtu = 1200, u16 port = 5000) {
    u8 key[32] = {seed};
    crypto_rng_init_seed(&rng, key);
    SctpConfig c = {};
    c.mtu = mtu;
    c.local_port = port;
    c.peer_port = port;
    c.stream_count = streams;
    c.rate = 100u << 20;
    c.on_message = on_message;
    c.on_reset = on_reset;
    c.on_closed = on_closed;
    c.user = this;
    c.rng = &rng;
    c.allocator = SctpHeap::get();
    assoc = sctp_assoc_create(&c, now);
  }
  ~SctpSide() { sctp_assoc_free(assoc); }
};

// Moves packets between two associations; drop_every > 0 drops every n-th DATA-carrying packet.
struct SctpLink {
  SctpSide a, b;
  u64 now = 1000000;
  u32 drop_every = 0;
  // Counts only while drop_every is set, and is not reset when drop_every changes.
  u32 data_packets = 0;
  // Holds dropped packets too, as each is stored before the loss decision.
  std::vector<std::vector<u8>> captured;

  SctpLink() {
    a.create(1, now);
    b.create(2, now);
  }
  // Returns the number of packets moved.
  u32 pump_once() {
    u32 moved = 0;
    u8 buf[2048];
    SctpSide* sides[2] = {&a, &b};
    for (int i = 0; i < 2; i++) {
      for (;;) {
        u32 n = sctp_output(sides[i]->assoc, buf, sizeof buf, now);
        if (n == 0) break;
        moved++;
        captured.push_back(std::vector<u8>(buf, buf + n));
        bool has_data = false;
        for (u32 at = 12; at + 4 <= n;) {
          u32 len = (u32)buf[at + 2] << 8 | buf[at + 3];
          if (buf[at] == 0) has_data = true;
          // A length below 4 would not cover the chunk header, and 0 would loop forever.
          if (len < 4) break;
          at += (len + 3) & ~3u;
        }
        // With drop_every at 5, packets 5, 10 and so on are lost; at 1, all are. A lost packet
        // still counts as moved.
        if (has_data && drop_every && (++data_packets % drop_every) == 0) continue;
        sctp_input(sides[1 - i]->assoc, buf, n, now);
      }
    }
    return moved;
  }
  // Runs until both sides are quiet, advancing time to the next deadline; bounded.
  void run(u32 rounds = 4000) {
    for (u32 r = 0; r < rounds; r++) {
      now += 1000;
      sctp_tick(a.assoc, now);
      sctp_tick(b.assoc, now);
      if (pump_once() == 0) {
        u64 t = sctp_next_timeout(a.assoc);
        u64 u = sctp_next_timeout(b.assoc);
        u64 next = t < u ? t : u;
        // All ones means no deadline; the smaller value being that means neither side is waiting.
        if (next == ~0ull) return;
        // Never moves time back: an overdue deadline is left for the next round's tick.
        if (next > now) now = next;
      }
    }
  }
};
