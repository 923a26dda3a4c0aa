/*
 * Gives an endpoint batched receive and send with one system call per datagram, turning ports
 * between host and network byte order.
 */
#pragma once
// A NetDatagramIo over a raw non-blocking IPv4 UDP socket, for the carrier tests on real sockets.
#include <arpa/inet.h>
#include <string.h>
#include <sys/socket.h>

#include "lib/net/endpoint/net_endpoint_io.h"

struct FdIo {
  int fd = -1;
  NetAddress local{};
  static u32 recv(void* user, NetDatagram* d, u32 capacity) {
    FdIo* io = (FdIo*)user;
    u32 n = 0;
    while (n < capacity) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t got = recvfrom(io->fd, d[n].data, d[n].capacity, 0, (sockaddr*)&from, &len);
      // An empty non-blocking socket also ends here; the datagrams read so far are returned.
      if (got < 0) break;
      d[n].length = (u32)got;
      d[n].segment_size = 0;
      d[n].peer = NetAddress{};
      d[n].peer.family = NET_FAMILY_IPV4;
      d[n].peer.port = ntohs(from.sin_port);
      memcpy(d[n].peer.address, &from.sin_addr, 4);
      n++;
    }
    return n;
  }
  static u32 send(void* user, const NetDatagram* d, u32 count) {
    FdIo* io = (FdIo*)user;
    for (u32 i = 0; i < count; i++) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(d[i].peer.port);
      memcpy(&to.sin_addr, d[i].peer.address, 4);
      sendto(io->fd, d[i].data, d[i].length, 0, (sockaddr*)&to, sizeof to);
    }
    // The batch counts as taken whatever sendto said, so a refused datagram is simply lost, as UDP
    // allows.
    return count;
  }
};
