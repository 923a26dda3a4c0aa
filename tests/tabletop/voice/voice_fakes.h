// In-memory stand-ins of the voice socket and the microphone: connections with an inbox, a record
// of what was sent and a settable state and send queue; a microphone fed by the test.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "lib/base/base_arena.h"
#include "os/http/os_websocket.h"
#include "tabletop/voice/tt_voice.h"

// One connection seen from the voice code: a test pushes packets into inbox for it to receive and
// reads what it transmitted from sent.
struct FakeConn {
  u32 state = WS_STATE_CONNECTING;
  std::deque<std::vector<u8>> inbox;
  std::vector<std::vector<u8>> sent;
  u32 pending = 0;
  bool closed = false;
};

struct FakeNet {
  bool fail_connect = false;
  u32 state_on_connect = WS_STATE_OPEN;
  std::vector<std::string> urls;
  // A deque, because connect hands out pointers to its elements and adding at the end leaves those
  // valid; a vector could move them.
  std::deque<FakeConn> conns;
  FakeConn* last() { return conns.empty() ? nullptr : &conns.back(); }

  static void* connect(void* u, const char* url) {
    FakeNet* n = (FakeNet*)u;
    // Recorded before the failure check, so refused attempts can be counted too.
    n->urls.push_back(url);
    if (n->fail_connect) return nullptr;
    n->conns.emplace_back();
    n->conns.back().state = n->state_on_connect;
    return &n->conns.back();
  }
  static u32 state(void*, void* c) { return ((FakeConn*)c)->state; }
  // Hands over one message per call, oldest first, copied into memory from the caller's allocator.
  // The copy must come before pop_front, which destroys the bytes m refers to. The extra byte
  // keeps the request above zero for an empty message.
  static bool recv(void*, void* c, WsMessage* out, Allocator* a) {
    FakeConn* k = (FakeConn*)c;
    if (k->inbox.empty()) return false;
    std::vector<u8>& m = k->inbox.front();
    out->kind = WS_KIND_BINARY;
    out->length = (u32)m.size();
    out->data = (u8*)a->alloc(a->ctx, m.size() + 1, 16, 0);
    memcpy(out->data, m.data(), m.size());
    k->inbox.pop_front();
    return true;
  }
  // Copies the bytes and accepts them whatever the connection's state, closed included.
  static bool send(void*, void* c, const void* b, u32 n) {
    ((FakeConn*)c)->sent.emplace_back((const u8*)b, (const u8*)b + n);
    return true;
  }
  static u32 pending(void*, void* c) { return ((FakeConn*)c)->pending; }
  // Only marks the connection; it stays in conns, so a test can still inspect what was sent.
  static void close(void*, void* c) { ((FakeConn*)c)->closed = true; }
  // The table carries this as its user pointer, so the FakeNet must stay in place while the table
  // is used.
  VoiceTransport transport() {
    VoiceTransport t = {this, connect, state, recv, send, pending, close};
    return t;
  }
};

struct FakeMic {
  std::vector<f32> samples;  // waiting to be read
  bool open = false;
  u32 opens = 0;
  bool last_aec = false;
  static u32 permission(void*) { return 1; }
  static void request(void*) {}
  static bool is_open(void* u) { return ((FakeMic*)u)->open; }
  static bool open_fn(void* u, bool aec) {
    FakeMic* m = (FakeMic*)u;
    m->open = true;
    m->opens += 1;
    m->last_aec = aec;
    return true;
  }
  // Reports 0 while closed, so a rate exists only after open_fn.
  static u32 rate(void* u) { return ((FakeMic*)u)->open ? 48000u : 0u; }
  // Returns at most what is waiting and removes it: with 960 samples queued, a read of 480 leaves
  // 480, and an empty queue gives 0.
  static i32 read(void* u, f32* out, i32 n) {
    FakeMic* m = (FakeMic*)u;
    i32 k = (i32)m->samples.size() < n ? (i32)m->samples.size() : n;
    if (k > 0) memcpy(out, m->samples.data(), (size_t)k * sizeof(f32));
    m->samples.erase(m->samples.begin(), m->samples.begin() + k);
    return k;
  }
  static void close(void* u) { ((FakeMic*)u)->open = false; }
  VoiceMicIo io() {
    VoiceMicIo m = {this, permission, request, is_open, open_fn, rate, read, close};
    return m;
  }
};

inline std::vector<u8> voice_packet(u8 seat, u8 flags, u16 seq, u8 slot, const std::vector<u8>& payload, u8 count = 3) {
  std::vector<u8> p(8);
  voice_packet_write_header(p.data(), seat, flags, seq, slot);
  // The header writer takes no peer count, so byte 7 is filled in after it.
  p[7] = count;
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}
