/*
 * Converts NetAddress values to and from numeric text and the system's socket address structs, and
 * lists the machine's own addresses. Each conversion into a NetAddress zeroes the output before
 * filling it, so unused bytes stay zero and os_addr_equal can compare whole fields. IPv4-mapped
 * IPv6 addresses are folded into plain IPv4 on the way in and built again on the way out for IPv6
 * sockets. The functions share no state.
 */
#include "os/net/os_net_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

// Address text and zone buffers (63 characters and a NUL).
static constexpr u32 NET_ADDR_TEXT_CAP = 64;

bool os_addr_parse(const char* text, u16 port, NetAddress* out) {
  if (!out) return false;
  memset(out, 0, sizeof(*out));
  if (!text) return false;
  const char* p = text;
  if (*p == '[') p++;
  char addr[NET_ADDR_TEXT_CAP];
  char zone[NET_ADDR_TEXT_CAP];
  u32 n = 0, z = 0;
  bool has_zone = false;
  while (*p && *p != ']' && *p != '%' && n < NET_ADDR_TEXT_CAP - 1) addr[n++] = *p++;
  addr[n] = 0;
  if (*p == '%') {
    has_zone = true;
    p++;
    while (*p && *p != ']' && z < NET_ADDR_TEXT_CAP - 1) zone[z++] = *p++;
  }
  zone[z] = 0;
  // A zone is first looked up as an interface name; failing that, its leading digits are read as
  // the index. With no interface named "12", "%12" gives 0 * 10 + 1 = 1, then 1 * 10 + 2 = 12.
  u32 scope = 0;
  if (has_zone && z > 0) {
    scope = if_nametoindex(zone);
    if (scope == 0) {
      for (u32 i = 0; i < z && zone[i] >= '0' && zone[i] <= '9'; i++) scope = scope * 10 + (u32)(zone[i] - '0');
    }
  }
  // For IPv4, inet_pton writes 4 bytes and the other 12 keep their zeros; a parsed zone is
  // dropped, since scope_id belongs to IPv6.
  if (inet_pton(AF_INET, addr, out->address) == 1) {
    out->family = NET_FAMILY_IPV4;
  } else if (inet_pton(AF_INET6, addr, out->address) == 1) {
    out->family = NET_FAMILY_IPV6;
    out->scope_id = scope;
  } else {
    memset(out, 0, sizeof(*out));
    return false;
  }
  out->port = port;
  return true;
}

void os_addr_from_sockaddr(const void* sa, NetAddress* out) {
  memset(out, 0, sizeof(*out));
  if (!sa) return;
  sa_family_t family;
  memcpy(&family, sa, sizeof(family));
  if (family == AF_INET) {
    sockaddr_in in;
    memcpy(&in, sa, sizeof(in));
    out->family = NET_FAMILY_IPV4;
    out->port = ntohs(in.sin_port);
    memcpy(out->address, &in.sin_addr, 4);
  } else if (family == AF_INET6) {
    sockaddr_in6 in6;
    memcpy(&in6, sa, sizeof(in6));
    const u8* b = in6.sin6_addr.s6_addr;
    static const u8 mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    out->port = ntohs(in6.sin6_port);
    if (memcmp(b, mapped_prefix, 12) == 0) {
      out->family = NET_FAMILY_IPV4;
      memcpy(out->address, b + 12, 4);
    } else {
      out->family = NET_FAMILY_IPV6;
      memcpy(out->address, b, 16);
      out->scope_id = in6.sin6_scope_id;
    }
  }
}

u32 os_addr_to_sockaddr(const NetAddress* a, bool socket_is_ipv6, void* out) {
  memset(out, 0, NET_SOCKADDR_BUFFER_SIZE);
  if (!a) return 0;
  if (socket_is_ipv6) {
    sockaddr_in6 in6;
    memset(&in6, 0, sizeof(in6));
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(a->port);
    // Family 0 matches neither branch and leaves the address all zero, which is the IPv6 wildcard,
    // with the port still set.
    if (a->family == NET_FAMILY_IPV4) {
      in6.sin6_addr.s6_addr[10] = 0xFF;
      in6.sin6_addr.s6_addr[11] = 0xFF;
      memcpy(in6.sin6_addr.s6_addr + 12, a->address, 4);
    } else if (a->family == NET_FAMILY_IPV6) {
      memcpy(in6.sin6_addr.s6_addr, a->address, 16);
      in6.sin6_scope_id = a->scope_id;
    }
    memcpy(out, &in6, sizeof(in6));
    return (u32)sizeof(in6);
  }
  if (a->family != NET_FAMILY_IPV4) return 0;
  sockaddr_in in;
  memset(&in, 0, sizeof(in));
  in.sin_family = AF_INET;
  in.sin_port = htons(a->port);
  memcpy(&in.sin_addr, a->address, 4);
  memcpy(out, &in, sizeof(in));
  return (u32)sizeof(in);
}

bool os_addr_equal(const NetAddress* a, const NetAddress* b) {
  return a->family == b->family && a->port == b->port && a->scope_id == b->scope_id &&
         memcmp(a->address, b->address, 16) == 0;
}

// getifaddrs stands in for the adapter list: an interface that is up and running counts as an
// adapter whose operational status is up; the loopback interface is the software loopback.
u32 os_net_adapters(NetAddress* out, u32 max) {
  if (!out || max == 0) return 0;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  u32 count = 0;
  for (ifaddrs* it = list; it && count < max; it = it->ifa_next) {
    // getifaddrs gives a null address for an interface that has none.
    if (!it->ifa_addr) continue;
    if (!(it->ifa_flags & IFF_UP) || !(it->ifa_flags & IFF_RUNNING)) continue;
    if (it->ifa_flags & IFF_LOOPBACK) continue;
    i32 family = it->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    NetAddress a;
    os_addr_from_sockaddr(it->ifa_addr, &a);
    a.port = 0;
    a.scope_id = 0;
    if (a.family == NET_FAMILY_IPV4 && a.address[0] == 169 && a.address[1] == 254) continue;
    // Link-local IPv6 is fe80::/10, so only the top two bits of the second byte count: 0x9A & 0xC0
    // = 0x80 is skipped, 0xC0 & 0xC0 = 0xC0 is not.
    if (a.family == NET_FAMILY_IPV6 && a.address[0] == 0xFE && (a.address[1] & 0xC0) == 0x80) continue;
    if (a.family == NET_FAMILY_NONE) continue;
    out[count++] = a;
  }
  freeifaddrs(list);
  return count;
}
