// Network addresses: the NetAddress value every network subsystem passes by value, its
// conversions to and from the system's socket addresses, numeric address text, and the
// machine's own unicast addresses.
#pragma once

#include "lib/base/base_types.h"

// ---------------------------------------------------------------------------------------------
// Records

// Families of NetAddress.
static constexpr i16 NET_FAMILY_NONE = 0;  // no address; as a bind address: any, dual stack
static constexpr i16 NET_FAMILY_IPV4 = 4;
static constexpr i16 NET_FAMILY_IPV6 = 6;
// Bytes of the system socket-address buffer that os_addr_to_sockaddr fills.
static constexpr u32 NET_SOCKADDR_BUFFER_SIZE = 128;

// An IPv4 or IPv6 socket address. All zero is "no address"; equal when every field is equal.
struct NetAddress {
  i16 family;      // NET_FAMILY_*
  u16 port;        // host byte order
  u32 scope_id;    // IPv6 scope (interface index); 0 for IPv4
  u8 address[16];  // IPv6 bytes, or the IPv4 address in the first 4 (network order), zeros after
};

// ---------------------------------------------------------------------------------------------
// Functions

// Parses numeric IPv4/IPv6 text (optionally in brackets, optionally with a %zone) with the given
// port; the port is never taken from the text. False (output zeroed) when it is not an address.
bool os_addr_parse(const char* text, u16 port, NetAddress* out);
// Converts a system socket address (sockaddr_in / sockaddr_in6); an IPv4-mapped IPv6 address
// gives family 4, any other family an all-zero address.
void os_addr_from_sockaddr(const void* sockaddr, NetAddress* out);
// Writes the system socket address for a socket of the given kind into a zeroed 128-byte buffer
// and returns its length: an IPv6 socket takes every family (IPv4 mapped, family 0 = wildcard);
// an IPv4 socket takes family 4 only (0 for anything else).
u32 os_addr_to_sockaddr(const NetAddress* address, bool socket_is_ipv6, void* out);
// Equal when every field is equal.
bool os_addr_equal(const NetAddress* a, const NetAddress* b);
// The unicast addresses of the adapters that are up, without loopback and link-local ones,
// ports and scope ids 0; at most max. 0 when the list cannot be read.
u32 os_net_adapters(NetAddress* out, u32 max);
