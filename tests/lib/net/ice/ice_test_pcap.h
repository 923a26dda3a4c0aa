#pragma once
// A capture file of the datagrams a test sends and receives, for tshark to read afterwards: pcap
// with raw IPv4 packets (link type 101), the IPv4 and UDP headers made from the addresses.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "lib/base/base_types.h"
#include "os/net/os_net_address.h"

struct IceTestPcap {
  FILE* file = nullptr;
  u32 packets = 0;

  bool open(const char* path) {
    file = fopen(path, "wb");
    if (!file) return false;
    const u32 header[6] = {0xa1b2c3d4u, 0x00040002u, 0, 0, 65535, 101};
    return fwrite(header, sizeof(header), 1, file) == 1;
  }
  void add(const NetAddress& from, const NetAddress& to, const u8* data, u32 length) {
    if (!file || from.family != NET_FAMILY_IPV4 || to.family != NET_FAMILY_IPV4 || length > 65000) return;
    u8 head[28] = {};
    u32 total = 28 + length;
    head[0] = 0x45;
    head[2] = (u8)(total >> 8);
    head[3] = (u8)total;
    head[8] = 64;
    head[9] = 17;
    memcpy(head + 12, from.address, 4);
    memcpy(head + 16, to.address, 4);
    u32 sum = 0;
    for (int i = 0; i < 20; i += 2) sum += (u32)head[i] << 8 | head[i + 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    head[10] = (u8)(~sum >> 8);
    head[11] = (u8)~sum;
    head[20] = (u8)(from.port >> 8);
    head[21] = (u8)from.port;
    head[22] = (u8)(to.port >> 8);
    head[23] = (u8)to.port;
    head[24] = (u8)((8 + length) >> 8);
    head[25] = (u8)(8 + length);  // UDP checksum 0: none
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    const u32 record[4] = {(u32)ts.tv_sec, (u32)(ts.tv_nsec / 1000), total, total};
    fwrite(record, sizeof(record), 1, file);
    fwrite(head, sizeof(head), 1, file);
    fwrite(data, length, 1, file);
    packets++;
  }
  void close() {
    if (file) fclose(file);
    file = nullptr;
  }
  ~IceTestPcap() { close(); }
};
