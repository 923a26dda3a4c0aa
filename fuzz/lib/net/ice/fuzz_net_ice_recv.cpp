// net_ice_recv over outside bytes: a peer slot with a remote candidate, datagrams from the UDP
// socket and bytes from an open TURN stream (STUN and ChannelData framing), then sends to the
// peer's pseudo address. The input is a series of records {kind u8, length u16 big-endian, bytes}:
// kind bit 0 picks the stream (else the socket), bit 1 ticks the endpoint 50 ms later.
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <vector>

#include "lib/base/base_arena.h"
#include "lib/net/ice/net_ice.h"

namespace {

// Drives an ICE endpoint through fake socket and stream callbacks that serve bytes from two
// queues. Each record goes into one queue, may be followed by a tick, and then one receive batch
// is pulled through the bound io, its results are checked, and a 100-byte datagram is sent to the
// peer's pseudo address.
void* heap_alloc(void*, u64 size, u64 align, i32 zero) {
  void* p = aligned_alloc(align < 16 ? 16 : align, (size + 15) & ~15ull);
  if (p && zero) memset(p, 0, size);
  return p;
}
void* heap_realloc(void*, void* ptr, u64 size, i32) { return realloc(ptr, size); }
void heap_free(void*, void* ptr) { free(ptr); }
Allocator g_heap = {heap_alloc, heap_realloc, nullptr, nullptr, heap_free, nullptr, nullptr, nullptr, nullptr};

struct Inputs {
  std::deque<std::vector<u8>> udp;
  std::vector<u8> stream;
  NetAddress from;
};
// The callbacks ignore their user argument and find the queues here, so it is set before the
// endpoint is created.
Inputs* g_in;

u32 sock_recv(void*, NetDatagram* d, u32 capacity) {
  u32 n = 0;
  while (n < capacity && !g_in->udp.empty()) {
    std::vector<u8>& b = g_in->udp.front();
    // A datagram larger than the buffer is cut and its rest dropped, as on a UDP socket; an empty
    // one still counts, with length 0.
    u32 len = (u32)(b.size() < d[n].capacity ? b.size() : d[n].capacity);
    if (len > 0) memcpy(d[n].data, b.data(), len);
    d[n].length = len;
    d[n].peer = g_in->from;
    d[n].segment_size = 0;
    g_in->udp.pop_front();
    n++;
  }
  return n;
}
u32 sock_send(void*, const NetDatagram*, u32 count) { return count; }
// The handle is a dummy that must not be dereferenced; the stream callbacks ignore it, as all
// streams share one queue.
void* stream_open(void*, const NetAddress*, const char*, u32) { return (void*)1; }
u32 stream_state(void*, void*) { return 1; }
u32 stream_recv(void*, void*, void* buffer, u32 capacity) {
  u32 n = (u32)(g_in->stream.size() < capacity ? g_in->stream.size() : capacity);
  if (n == 0) return 0;
  memcpy(buffer, g_in->stream.data(), n);
  // Only the bytes handed out are removed, so a frame may be split over several reads or completed
  // by a later record.
  g_in->stream.erase(g_in->stream.begin(), g_in->stream.begin() + n);
  return n;
}
u32 stream_send(void*, void*, const void*, u32) { return 1; }
void stream_close(void*, void*) {}

NetAddress v4(u8 a, u8 d, u16 port) {
  NetAddress x = {};
  x.family = NET_FAMILY_IPV4;
  x.port = port;
  x.address[0] = a;
  x.address[3] = d;
  return x;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size > 32768) return 0;
  Inputs in;
  in.from = v4(10, 2, 5000);
  g_in = &in;
  NetAddress host = v4(10, 1, 5000);
  IceStreamIo io = {nullptr, stream_open, stream_state, stream_recv, stream_send, stream_close};
  IceServerDesc turn = {};
  turn.kind = ICE_SERVER_TURN;
  turn.transport = ICE_TRANSPORT_TCP;
  turn.address = v4(10, 9, 3478);
  turn.username = "u";
  turn.username_length = 1;
  turn.password = "p";
  turn.password_length = 1;
  static const u8 seed[32] = {7};
  NetIceDesc desc = {};
  desc.io.recv_batch = sock_recv;
  desc.io.send_batch = sock_send;
  desc.io.local_address = host;
  desc.agent.host_addresses = &host;
  desc.agent.host_count = 1;
  desc.agent.servers = &turn;
  desc.agent.server_count = 1;
  desc.agent.rng_seed = seed;
  desc.stream_io = &io;
  NetIce ice;
  if (!net_ice_create(&ice, &desc, &g_heap, 1000)) abort();
  NetDatagramIo dio;
  net_ice_bind_io(&dio, &ice);
  u32 peer = 0;
  NetAddress pseudo = net_ice_accept(&ice, 1, 0, &peer);
  net_ice_add_signal(&ice, peer, "ice-credentials abcd abcdefghijklmnopqrstuv");
  // This is the address sock_recv stamps on its datagrams, so socket input comes from a signalled
  // candidate.
  net_ice_add_signal(&ice, peer, "candidate:1 1 udp 2126729471 10.0.0.2 5000 typ host");
  u64 now = 1000;
  net_ice_tick(&ice, now);
  static u8 buffers[8][2048];
  size_t at = 0;
  while (at + 3 <= size) {
    u8 kind = data[at];
    // Bytes 0x01 0x2C give 300; the length is then cut to the bytes that remain.
    u32 length = (u32)data[at + 1] << 8 | data[at + 2];
    at += 3;
    if (length > size - at) length = (u32)(size - at);
    if (kind & 1) in.stream.insert(in.stream.end(), data + at, data + at + length);
    else in.udp.emplace_back(data + at, data + at + length);
    at += length;
    if (kind & 2) {
      now += 50000;
      net_ice_tick(&ice, now);
    }
    NetDatagram d[8];
    for (u32 k = 0; k < 8; k++) {
      d[k] = {};
      d[k].data = buffers[k];
      d[k].capacity = 2048;
    }
    // At most 8 datagrams come out per record; input the endpoint has not yet read stays queued
    // for later rounds.
    u32 n = dio.recv_batch(dio.user, d, 8);
    for (u32 k = 0; k < n; k++) {
      // Whatever is passed up must fit its buffer and carry an address that maps to a peer slot.
      if (d[k].length > 2048 || net_ice_slot_of(&ice, &d[k].peer) < 0) abort();
    }
    NetDatagram out = {};
    out.peer = pseudo;
    // The payload is whatever the first receive buffer holds, since its content does not matter to
    // the fake senders.
    out.data = buffers[0];
    out.length = 100;
    dio.send_batch(dio.user, &out, 1);
  }
  net_ice_free_peers(&ice);
  return 0;
}
