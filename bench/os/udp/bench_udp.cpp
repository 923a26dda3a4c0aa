// UDP datagrams per second over IPv4 loopback: batches through os_net_send/os_net_recv beside a
// plain sendmmsg/recvmmsg loop on two bare sockets. Each iteration sends a batch of 64 datagrams
// of 1200 bytes and receives them all back.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "os/udp/os_udp.h"

// Both benchmarks run a batch's round trip on one thread: socket a sends to the port of socket b,
// then b is polled until it has returned as many datagrams as the send call reported. Send
// descriptors are built once, ahead of the timed loop, while receive descriptors are rebuilt
// before each receive call.
static constexpr u32 kBatch = 64;
static constexpr u32 kSize = 1200;

static void BM_QxBatches(benchmark::State& state) {
  Arena* arena = ARENA_CREATE(MB(64), 0);
  Allocator allocator;
  arena_allocator(&allocator, arena);
  NetSocketDesc d{};
  os_addr_parse("127.0.0.1", 0, &d.local);
  NetSocket* a = os_net_socket_open(&d, &allocator);
  NetSocket* b = os_net_socket_open(&d, &allocator);
  // Every outgoing datagram points at the same 1200 bytes; incoming ones get a 2048-byte slot
  // each, 64 * 2048 = 131072 bytes in all.
  std::vector<u8> payload(kSize, 7), in((size_t)kBatch * 2048);
  NetDatagram out[kBatch], rx[kBatch];
  for (u32 i = 0; i < kBatch; i++) {
    out[i] = NetDatagram{};
    out[i].peer = d.local;
    // The sockets were opened with port 0, so the port b really got has to be read back from it.
    out[i].peer.port = os_net_local_address(b).port;
    out[i].data = payload.data();
    out[i].length = kSize;
  }
  for (auto _ : state) {
    u32 sent = os_net_send(a, out, kBatch);
    u32 got = 0;
    while (got < sent) {
      for (u32 i = 0; i < kBatch; i++) {
        rx[i].data = in.data() + (size_t)i * 2048;
        rx[i].capacity = 2048;
      }
      // Asks only for what is still due: after 40 of 64 have arrived, the next call offers 24
      // slots, starting again at slot 0.
      got += os_net_recv(b, rx, kBatch - got);
    }
  }
  state.SetItemsProcessed((i64)state.iterations() * kBatch);
  os_net_socket_close(a);
  os_net_socket_close(b);
  arena_destroy(arena);
}
BENCHMARK(BM_QxBatches);

static int bare_socket(sockaddr_in* bound) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  // 4 << 20 is 4194304 bytes; the kernel may cap the request at its own limit.
  int size = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, (sockaddr*)&sa, sizeof(sa));
  socklen_t len = sizeof(*bound);
  // The bind left the port at 0, so the kernel chose one; this hands it to the caller as the
  // address to send to.
  getsockname(fd, (sockaddr*)bound, &len);
  return fd;
}

static void BM_PlainSendmmsg(benchmark::State& state) {
  sockaddr_in addr_a, addr_b;
  int a = bare_socket(&addr_a), b = bare_socket(&addr_b);
  std::vector<u8> payload(kSize, 7), in((size_t)kBatch * 2048);
  mmsghdr out[kBatch], rx[kBatch];
  iovec out_iov[kBatch], rx_iov[kBatch];
  for (u32 i = 0; i < kBatch; i++) {
    out_iov[i] = {payload.data(), kSize};
    memset(&out[i], 0, sizeof(out[i]));
    out[i].msg_hdr.msg_name = &addr_b;
    out[i].msg_hdr.msg_namelen = sizeof(addr_b);
    out[i].msg_hdr.msg_iov = &out_iov[i];
    out[i].msg_hdr.msg_iovlen = 1;
  }
  for (auto _ : state) {
    int sent = sendmmsg(a, out, kBatch, 0);
    int got = 0;
    while (got < sent) {
      for (u32 i = 0; i < kBatch; i++) {
        rx_iov[i] = {in.data() + (size_t)i * 2048, 2048};
        // recvmmsg writes lengths and flags into these headers, so they are cleared before reuse.
        memset(&rx[i], 0, sizeof(rx[i]));
        rx[i].msg_hdr.msg_iov = &rx_iov[i];
        rx[i].msg_hdr.msg_iovlen = 1;
      }
      // On an empty queue this returns -1 at once, which must not be added to the count.
      int n = recvmmsg(b, rx, kBatch - got, MSG_DONTWAIT, nullptr);
      if (n > 0) got += n;
    }
  }
  state.SetItemsProcessed((i64)state.iterations() * kBatch);
  close(a);
  close(b);
}
BENCHMARK(BM_PlainSendmmsg);

BENCHMARK_MAIN();
