// ICE candidates (RFC 8445) and the signalling lines two agents exchange: the candidate record,
// its priority and foundation, the candidate line (RFC 8839 form, without "a="), address text,
// generated and accepted credentials.
#pragma once

#include "lib/base/base_types.h"
#include "os/net/os_net_address.h"

struct CryptoRng;

// ---------------------------------------------------------------------------------------------
// Constants

static constexpr u32 ICE_CANDIDATE_HOST = 0;
static constexpr u32 ICE_CANDIDATE_SRFLX = 1;
static constexpr u32 ICE_CANDIDATE_PRFLX = 2;
static constexpr u32 ICE_CANDIDATE_RELAY = 3;

static constexpr u32 ICE_TYPE_PREF_HOST = 126;
static constexpr u32 ICE_TYPE_PREF_SRFLX = 100;
static constexpr u32 ICE_TYPE_PREF_PRFLX = 110;
static constexpr u32 ICE_TYPE_PREF_RELAY = 0;

// TURN transports, as they enter a relayed candidate's priority and foundation.
static constexpr u32 ICE_TURN_UDP = 0;
static constexpr u32 ICE_TURN_TCP = 1;
static constexpr u32 ICE_TURN_TLS = 2;

static constexpr u32 ICE_FOUNDATION_MAX = 32;
static constexpr u32 ICE_LINE_CAPACITY = 256;   // a line has at most 255 characters
static constexpr u32 ICE_UFRAG_LENGTH = 8;      // generated local credentials
static constexpr u32 ICE_PASSWORD_LENGTH = 24;
static constexpr u32 ICE_ADDRESS_TEXT_MAX = 46; // longest address text with its NUL

// ---------------------------------------------------------------------------------------------
// Records

// One local or remote candidate, copied by value into events and signalling. Component is 1.
struct IceCandidate {
  u32 type;                    // ICE_CANDIDATE_*
  NetAddress address;          // family 4 or 6, scope id 0
  NetAddress related_address;  // family 0 when absent: the base (srflx) or the reported srflx (relay)
  u32 priority;
  char foundation[ICE_FOUNDATION_MAX + 1];
  u8 allocation;               // relayed candidates: the owning TURN allocation (0..3)
};

// ---------------------------------------------------------------------------------------------
// Names, priorities and foundations

// "host", "srflx", "prflx" or "relay"; any other value is "host".
const char* ice_candidate_type_name(u32 type);
// (type preference << 24) | (local preference << 8) | 255.
u32 ice_priority(u32 type_preference, u32 local_preference);
// Host candidate at position index of the configured host address list (skipped ones count).
u32 ice_host_priority(i16 family, u32 index);
u32 ice_srflx_priority(i16 family);
// Relayed candidate of allocation number allocation over the TURN transport (ICE_TURN_*).
u32 ice_relay_priority(u32 transport, u32 allocation);
// The PRIORITY a check carries: peer-reflexive type preference, the local candidate's local
// preference.
u32 ice_check_priority(u32 local_priority);
// Foundation of a local candidate: the decimal CRC-32 of type, server number and the keyed
// address (its family and bytes, not its port). A zero keyed address (family 0) keys all zero
// bytes with family 0.
void ice_local_foundation(u32 type, u32 server_number, const NetAddress* keyed, char out[ICE_FOUNDATION_MAX + 1]);
// Foundation of a remote peer-reflexive candidate: "p" and the decimal CRC-32 of the address.
void ice_prflx_foundation(const NetAddress* from, char out[ICE_FOUNDATION_MAX + 1]);

// ---------------------------------------------------------------------------------------------
// Credentials

// A fresh username fragment (8 characters) and password (24), NUL-terminated.
void ice_generate_credentials(CryptoRng* rng, char ufrag[ICE_UFRAG_LENGTH + 1],
                              char password[ICE_PASSWORD_LENGTH + 1]);
// 1 when the fragment has 4 to 256 and the password 22 to 256 ICE characters (A-Z a-z 0-9 + /).
int ice_credentials_valid(const char* ufrag, const char* password);

// ---------------------------------------------------------------------------------------------
// Lines and address text

// Writes the candidate line (NUL-terminated, no "a=", no line end); its length, or 0 when the
// line and its terminator do not fit in capacity.
u32 ice_candidate_format(const IceCandidate* candidate, char* buffer, u32 capacity);
// Reads a candidate line (optional "a=" and "candidate:" prefixes) into a zeroed candidate.
// 0 when malformed or when the address is a multicast-DNS name.
int ice_candidate_parse(const char* line, IceCandidate* out);
// 1 when the line is a host candidate line whose address is a multicast-DNS name (".local").
int ice_candidate_is_mdns(const char* line);
// Address text without port, brackets or zone (RFC 5952 for IPv6); its length, 0 when it does
// not fit or the family is neither 4 nor 6.
u32 ice_address_format(const NetAddress* address, char* buffer, u32 capacity);
// IPv4 or IPv6 text (brackets and a zone allowed) with the given port, scope id 0. 0 (family 0)
// when it is not an address.
int ice_address_parse(const char* text, u16 port, NetAddress* out);
// The same over a text that is not NUL-terminated.
int ice_address_parse_n(const char* text, u32 length, u16 port, NetAddress* out);
