// ICE candidates, priorities, foundations, credentials and the candidate line.
#include "lib/net/ice/ice_candidate.h"

#include <stdio.h>
#include <string.h>

#include "lib/codec/codec_checksum.h"
#include "lib/crypto/crypto_random.h"

// Turns candidate records, addresses and credentials into signalling text and back, and derives
// the numbers and hashes that rank and group candidates. Formatting builds in local buffers and
// copies to the caller only when the whole result fits. Parsing cuts a line into IceToken views
// with next_token, checks them in line order, and hands the address text to ice_address_parse_n,
// which chooses between parse_ipv4 and parse_ipv6. The generator and the validity checks share one
// 64-character set: the table here and the ranges in is_ice_char must stay equal. No state is kept
// between calls.
static const char ICE_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

static bool is_ice_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}
static bool is_digit(char c) { return c >= '0' && c <= '9'; }
static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ---------------------------------------------------------------------------------------------
// Names, priorities and foundations

const char* ice_candidate_type_name(u32 type) {
  switch (type) {
    case ICE_CANDIDATE_SRFLX: return "srflx";
    case ICE_CANDIDATE_PRFLX: return "prflx";
    case ICE_CANDIDATE_RELAY: return "relay";
    default: return "host";
  }
}

u32 ice_priority(u32 type_preference, u32 local_preference) {
  // The low byte is 256 minus the component, and the component is fixed at 1. The local preference
  // is masked so it cannot spill into the type byte. Example: type 126 with local preference 50000
  // gives 2113929216 + 12800000 + 255 = 2126729471.
  return (type_preference << 24) | ((local_preference & 0xFFFF) << 8) | 255u;
}

u32 ice_host_priority(i16 family, u32 index) {
  u32 base = family == NET_FAMILY_IPV6 ? 60000u : 50000u;
  // Earlier addresses rank higher, and IPv6 starts 10000 above IPv4. An index at or past the base
  // yields 0, because the unsigned subtraction would otherwise wrap to a huge preference.
  return ice_priority(ICE_TYPE_PREF_HOST, index < base ? base - index : 0);
}

u32 ice_srflx_priority(i16 family) {
  return ice_priority(ICE_TYPE_PREF_SRFLX, family == NET_FAMILY_IPV6 ? 65535u : 65534u);
}

u32 ice_relay_priority(u32 transport, u32 allocation) {
  u32 k = transport == ICE_TURN_UDP ? 3 : transport == ICE_TURN_TCP ? 2 : 1;
  // Each transport gets its own band: 24576 for UDP, 16384 for TCP, 8192 for anything else. The
  // allocation number only lowers the value within its band, so UDP allocation 3 (24573) still
  // beats TCP allocation 0.
  return ice_priority(ICE_TYPE_PREF_RELAY, 8192u * k - allocation);
}

// Keeps bits 8 to 23, the local preference, and replaces the type byte. A host priority of
// 0x7EC350FF becomes 0x6EC350FF.
u32 ice_check_priority(u32 local_priority) { return (ICE_TYPE_PREF_PRFLX << 24) | (local_priority & 0x00FFFF00u) | 255u; }

// Writes bytes in a fixed order so the hashed keys, and with them the foundations, do not depend
// on the machine's endianness.
static void store_le16(u8* p, u16 v) {
  p[0] = (u8)v;
  p[1] = (u8)(v >> 8);
}
static void store_le32(u8* p, u32 v) {
  for (u32 i = 0; i < 4; ++i) p[i] = (u8)(v >> (8 * i));
}

void ice_local_foundation(u32 type, u32 server_number, const NetAddress* keyed, char out[ICE_FOUNDATION_MAX + 1]) {
  // The fields fill 26 bytes but all 28 are hashed, so the zero initialiser is needed for a
  // repeatable result. Equal type, server number and address bytes give equal foundations.
  u8 key[28] = {};
  store_le32(key, type);
  store_le32(key + 4, server_number);
  store_le16(key + 8, (u16)keyed->family);
  memcpy(key + 10, keyed->address, 16);
  snprintf(out, ICE_FOUNDATION_MAX + 1, "%u", crc32(0, key, sizeof(key)));
}

void ice_prflx_foundation(const NetAddress* from, char out[ICE_FOUNDATION_MAX + 1]) {
  // The four fields cover all 24 bytes, so no initialiser is needed. Port and scope are included
  // here, unlike in the local key: two ports on one address are keyed differently.
  u8 key[24];
  store_le16(key, (u16)from->family);
  store_le16(key + 2, from->port);
  store_le32(key + 4, from->scope_id);
  memcpy(key + 8, from->address, 16);
  snprintf(out, ICE_FOUNDATION_MAX + 1, "p%u", crc32(0, key, sizeof(key)));
}

// ---------------------------------------------------------------------------------------------
// Credentials

void ice_generate_credentials(CryptoRng* rng, char ufrag[ICE_UFRAG_LENGTH + 1], char password[ICE_PASSWORD_LENGTH + 1]) {
  u8 bytes[ICE_UFRAG_LENGTH + ICE_PASSWORD_LENGTH];
  crypto_rng_fill(rng, bytes, sizeof(bytes));
  // The mask picks each of the 64 characters equally often, since 256 is a multiple of 64. Each
  // character carries 6 random bits: 48 for the fragment, 144 for the password.
  for (u32 i = 0; i < ICE_UFRAG_LENGTH; ++i) ufrag[i] = ICE_ALPHABET[bytes[i] & 63];
  for (u32 i = 0; i < ICE_PASSWORD_LENGTH; ++i) password[i] = ICE_ALPHABET[bytes[ICE_UFRAG_LENGTH + i] & 63];
  ufrag[ICE_UFRAG_LENGTH] = 0;
  password[ICE_PASSWORD_LENGTH] = 0;
  // These bytes determine the password, so they must not linger on the stack.
  crypto_wipe(bytes, sizeof(bytes));
}

// Scanning stops at the first bad character or once the text exceeds max, so an overlong string is
// not read to its end.
static bool ice_text_valid(const char* text, u32 min, u32 max) {
  u32 n = 0;
  for (; text[n]; ++n)
    if (n >= max || !is_ice_char(text[n])) return false;
  return n >= min;
}

int ice_credentials_valid(const char* ufrag, const char* password) {
  return ufrag && password && ice_text_valid(ufrag, 4, 256) && ice_text_valid(password, 22, 256);
}

// ---------------------------------------------------------------------------------------------
// Address text

u32 ice_address_format(const NetAddress* address, char* buffer, u32 capacity) {
  // Work happens in a local buffer so that the caller's buffer stays untouched when 0 is returned.
  char text[ICE_ADDRESS_TEXT_MAX + 8];
  const u8* a = address->address;
  int n = 0;
  if (address->family == NET_FAMILY_IPV4) {
    n = snprintf(text, sizeof(text), "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
  } else if (address->family == NET_FAMILY_IPV6) {
    // IPv4-mapped addresses keep their last four bytes in dotted form, such as ::ffff:192.0.2.1.
    static const u8 mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (memcmp(a, mapped, 12) == 0) {
      n = snprintf(text, sizeof(text), "::ffff:%u.%u.%u.%u", a[12], a[13], a[14], a[15]);
    } else {
      u32 groups[8];
      for (u32 i = 0; i < 8; ++i) groups[i] = ((u32)a[2 * i] << 8) | a[2 * i + 1];
      // The longest run of two or more zero groups, the first on a tie.
      i32 best = -1, best_length = 1;
      for (i32 i = 0; i < 8;) {
        if (groups[i] != 0) {
          ++i;
          continue;
        }
        i32 j = i;
        while (j < 8 && groups[j] == 0) ++j;
        // Starting best_length at 1 leaves a lone zero group written as "0", and the strict
        // comparison keeps the first of equal runs. 2001:db8:0:0:1:0:0:1 has two runs of length 2;
        // the one at group 2 wins, giving 2001:db8::1:0:0:1.
        if (j - i > best_length) {
          best = i;
          best_length = j - i;
        }
        i = j;
      }
      for (i32 i = 0; i < 8;) {
        if (i == best) {
          n += snprintf(text + n, sizeof(text) - (u32)n, "::");
          i += best_length;
          continue;
        }
        // The "::" already supplies the separator for the group behind it. With no run, best is -1
        // and best + best_length is 0, which the i > 0 test excludes.
        bool after_gap = i > 0 && i == best + best_length;
        n += snprintf(text + n, sizeof(text) - (u32)n, "%s%x", (i == 0 || after_gap) ? "" : ":", groups[i]);
        ++i;
      }
    }
  } else {
    return 0;
  }
  if (n <= 0 || (u32)n + 1 > capacity) return 0;
  memcpy(buffer, text, (u32)n + 1);
  return (u32)n;
}

// Four decimal parts of one to three digits, each at most 255.
static bool parse_ipv4(const char* s, u32 n, u8 out[4]) {
  u32 i = 0;
  for (u32 part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= n || s[i] != '.') return false;
      ++i;
    }
    u32 digits = 0, value = 0;
    // Takes up to four digits so that a fourth one is seen and refused below, while value stays
    // far from overflow. Leading zeros are accepted and read as decimal: "010" is 10.
    while (i < n && is_digit(s[i]) && digits < 4) {
      value = value * 10 + (u32)(s[i] - '0');
      ++i;
      ++digits;
    }
    if (digits < 1 || digits > 3 || value > 255) return false;
    out[part] = (u8)value;
  }
  return i == n;
}

// Collects the written groups in order and remembers where "::" stood; the zero groups are put in
// only at the end, once the count is known.
static bool parse_ipv6(const char* s, u32 n, u8 out[16]) {
  u16 groups[8];
  u32 count = 0, i = 0;
  i32 gap = -1;  // group index where "::" stands
  if (n >= 2 && s[0] == ':' && s[1] == ':') {
    gap = 0;
    i = 2;
  } else if (n >= 1 && s[0] == ':') {
    return false;
  }
  while (i < n) {
    // One part: up to the next ':' or the end.
    u32 end = i;
    bool dotted = false;
    while (end < n && s[end] != ':') {
      if (s[end] == '.') dotted = true;
      ++end;
    }
    if (dotted) {
      u8 v4[4];
      // A dotted tail must end the text and fills two groups, so at most six may precede it.
      if (end != n || count > 6 || !parse_ipv4(s + i, end - i, v4)) return false;
      groups[count++] = (u16)((v4[0] << 8) | v4[1]);
      groups[count++] = (u16)((v4[2] << 8) | v4[3]);
      i = end;
      break;
    }
    // An empty part fails here, which also rejects a third colon as in "1:::2".
    if (end - i < 1 || end - i > 4 || count >= 8) return false;
    u32 value = 0;
    for (u32 k = i; k < end; ++k) {
      int h = hex_value(s[k]);
      if (h < 0) return false;
      value = value * 16 + (u32)h;
    }
    groups[count++] = (u16)value;
    i = end;
    if (i == n) break;
    // A separator: ":" or the one "::".
    if (i + 1 < n && s[i + 1] == ':') {
      // A second "::" would leave the split of zero groups ambiguous.
      if (gap >= 0) return false;
      gap = (i32)count;
      i += 2;
    } else {
      ++i;
      if (i == n) return false;  // trailing single ':'
    }
  }
  // Without "::" all eight groups must be written; with it at most seven, so it stands for at
  // least one zero group.
  if (gap < 0 ? count != 8 : count > 7) return false;
  memset(out, 0, 16);
  // Groups after the gap are aligned to the end. For "fe80::1:2", count is 3 and gap is 1, so tail
  // is 2 and head is 1: fe80 goes to group 0, 1 and 2 go to groups 6 and 7, and the rest stay
  // zero.
  u32 tail = gap < 0 ? 0 : count - (u32)gap;
  u32 head = count - tail;
  for (u32 k = 0; k < head; ++k) {
    out[2 * k] = (u8)(groups[k] >> 8);
    out[2 * k + 1] = (u8)groups[k];
  }
  for (u32 k = 0; k < tail; ++k) {
    u32 at = 8 - tail + k;
    out[2 * at] = (u8)(groups[head + k] >> 8);
    out[2 * at + 1] = (u8)groups[head + k];
  }
  return true;
}

int ice_address_parse_n(const char* text, u32 length, u16 port, NetAddress* out) {
  // The family is set only after the text has parsed, so a failure leaves it at zero. Address
  // bytes may already be partly written by then; callers must go by the family or the result.
  memset(out, 0, sizeof(*out));
  if (length >= 2 && text[0] == '[' && text[length - 1] == ']') {
    ++text;
    length -= 2;
  }
  bool v6 = memchr(text, ':', length) != nullptr;
  if (v6) {
    const char* zone = (const char*)memchr(text, '%', length);
    // The zone is cut off rather than resolved, which is why the scope id stays 0.
    if (zone) length = (u32)(zone - text);
    if (!parse_ipv6(text, length, out->address)) return 0;
    out->family = NET_FAMILY_IPV6;
  } else {
    if (!parse_ipv4(text, length, out->address)) return 0;
    out->family = NET_FAMILY_IPV4;
  }
  out->port = port;
  return 1;
}

int ice_address_parse(const char* text, u16 port, NetAddress* out) {
  return ice_address_parse_n(text, (u32)strlen(text), port, out);
}

// ---------------------------------------------------------------------------------------------
// Candidate lines

u32 ice_candidate_format(const IceCandidate* candidate, char* buffer, u32 capacity) {
  char address[ICE_ADDRESS_TEXT_MAX + 8], related[ICE_ADDRESS_TEXT_MAX + 8];
  if (!ice_address_format(&candidate->address, address, sizeof(address))) return 0;
  char foundation[ICE_FOUNDATION_MAX + 1];
  // Copying the full field and adding a terminator bounds the %s below even if the record's
  // foundation has none.
  memcpy(foundation, candidate->foundation, ICE_FOUNDATION_MAX);
  foundation[ICE_FOUNDATION_MAX] = 0;
  // Twice the line capacity leaves room for the longest fields together, so n remains a valid
  // offset for the second snprintf.
  char line[ICE_LINE_CAPACITY * 2];
  const char* type = ice_candidate_type_name(candidate->type);
  int n = snprintf(line, sizeof(line), "candidate:%s 1 udp %u %s %u typ %s", foundation, candidate->priority,
                   address, candidate->address.port, type);
  // A line written as a host line never carries a related address.
  if (strcmp(type, "host") != 0 && candidate->related_address.family != NET_FAMILY_NONE &&
      ice_address_format(&candidate->related_address, related, sizeof(related)))
    n += snprintf(line + n, sizeof(line) - (u32)n, " raddr %s rport %u", related, candidate->related_address.port);
  // The terminator counts: a 255-character line needs a capacity of 256. On failure the buffer
  // becomes an empty string, unless it has no room even for that.
  if (n <= 0 || (u32)n + 1 > capacity) {
    if (capacity) buffer[0] = 0;
    return 0;
  }
  memcpy(buffer, line, (u32)n + 1);
  return (u32)n;
}

// A token of a line: runs of spaces and tabs separate tokens; CR, LF and the end stop them.
struct IceToken {
  // Points into the caller's line and is not NUL-terminated, so it must be used with length and
  // only while the line lives.
  const char* text;
  u32 length;  // 0: none left
};

// The cursor never moves past a line end or NUL, so further calls keep returning empty tokens.
// Callers can therefore read several fields in a row and check afterwards.
static IceToken next_token(const char** cursor) {
  const char* p = *cursor;
  while (*p == ' ' || *p == '\t') ++p;
  const char* start = p;
  while (*p && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') ++p;
  *cursor = p;
  return IceToken{start, (u32)(p - start)};
}

static bool token_is(IceToken t, const char* word) {
  u32 n = (u32)strlen(word);
  return t.length == n && memcmp(t.text, word, n) == 0;
}

// Setting bit 0x20 folds ASCII capitals, so "UDP" and "udp" both match; token_is, used for the
// other words, is case-sensitive.
static bool token_is_udp(IceToken t) {
  if (t.length != 3) return false;
  for (u32 i = 0; i < 3; ++i)
    if ((t.text[i] | 0x20) != "udp"[i]) return false;
  return true;
}

// 1 to 10 decimal digits, at most 4294967295.
static bool token_u32(IceToken t, u32* out) {
  // Ten digits reach at most 9999999999, which fits the u64, so the range test after the loop sees
  // the true value.
  if (t.length < 1 || t.length > 10) return false;
  u64 value = 0;
  for (u32 i = 0; i < t.length; ++i) {
    if (!is_digit(t.text[i])) return false;
    value = value * 10 + (u64)(t.text[i] - '0');
  }
  if (value > 0xFFFFFFFFull) return false;
  *out = (u32)value;
  return true;
}

static bool token_port(IceToken t, u16* out) {
  u32 value;
  if (!token_u32(t, &value) || value < 1 || value > 65535) return false;
  *out = (u16)value;
  return true;
}

static bool ends_with_local(IceToken t) {
  return t.length >= 6 && memcmp(t.text + t.length - 6, ".local", 6) == 0;
}

// Fields are read in fixed order: foundation, component, transport, priority, address, port,
// "typ", type. Both prefixes are optional, and each failed check returns 0 with the candidate
// unusable.
int ice_candidate_parse(const char* line, IceCandidate* out) {
  memset(out, 0, sizeof(*out));
  const char* p = line;
  if (strncmp(p, "a=", 2) == 0) p += 2;
  if (strncmp(p, "candidate:", 10) == 0) p += 10;
  IceToken foundation = next_token(&p);
  if (foundation.length < 1 || foundation.length > ICE_FOUNDATION_MAX) return 0;
  for (u32 i = 0; i < foundation.length; ++i)
    if (!is_ice_char(foundation.text[i])) return 0;
  u32 component, priority;
  if (!token_u32(next_token(&p), &component) || component != 1) return 0;
  if (!token_is_udp(next_token(&p))) return 0;
  if (!token_u32(next_token(&p), &priority)) return 0;
  IceToken address = next_token(&p);
  u16 port;
  if (address.length == 0 || !token_port(next_token(&p), &port)) return 0;
  if (!token_is(next_token(&p), "typ")) return 0;
  IceToken type = next_token(&p);
  // Needed ahead of the address parser, which drops zones: "fe80::1%a.local" would otherwise be
  // accepted as fe80::1.
  if (ends_with_local(address)) return 0;
  if (!ice_address_parse_n(address.text, address.length, port, &out->address)) return 0;
  if (token_is(type, "host")) out->type = ICE_CANDIDATE_HOST;
  else if (token_is(type, "srflx")) out->type = ICE_CANDIDATE_SRFLX;
  else if (token_is(type, "prflx")) out->type = ICE_CANDIDATE_PRFLX;
  else if (token_is(type, "relay")) out->type = ICE_CANDIDATE_RELAY;
  else {
    // The address was already filled in, so the record is cleared again before refusing an unknown
    // type.
    memset(out, 0, sizeof(*out));
    return 0;
  }
  // The rest of the line is read as name and value pairs. Unknown names are skipped, a repeated
  // name takes its last usable value, and a name without a value ends the loop. The related
  // address is parsed only afterwards because raddr and rport may come in either order.
  IceToken raddr = {nullptr, 0};
  u32 rport = 0;
  for (;;) {
    IceToken name = next_token(&p);
    if (name.length == 0) break;
    IceToken value = next_token(&p);
    if (value.length == 0) break;
    u32 number;
    if (token_is(name, "raddr")) raddr = value;
    else if (token_is(name, "rport") && token_u32(value, &number)) rport = number;
  }
  // A bad related address does not reject the candidate; it is just recorded as absent. A missing
  // rport leaves port 0.
  if (raddr.length && rport <= 65535 && !ice_address_parse_n(raddr.text, raddr.length, (u16)rport, &out->related_address))
    memset(&out->related_address, 0, sizeof(out->related_address));
  memcpy(out->foundation, foundation.text, foundation.length);
  out->foundation[foundation.length] = 0;
  out->priority = priority;
  return 1;
}

// Unlike ice_candidate_parse, this requires the "candidate:" prefix. The foundation and priority
// need only be present.
int ice_candidate_is_mdns(const char* line) {
  const char* p = line;
  if (strncmp(p, "a=", 2) == 0) p += 2;
  if (strncmp(p, "candidate:", 10) != 0) return 0;
  p += 10;
  // By index: 0 foundation, 1 component, 2 transport, 3 priority, 4 address, 5 port, 6 "typ", 7
  // type.
  IceToken t[8];
  for (u32 i = 0; i < 8; ++i) {
    t[i] = next_token(&p);
    if (t[i].length == 0) return 0;
  }
  u32 component;
  u16 port;
  if (!token_u32(t[1], &component) || component != 1 || !token_is_udp(t[2])) return 0;
  if (!token_port(t[5], &port) || !token_is(t[6], "typ") || !token_is(t[7], "host")) return 0;
  // More than six characters means that something must stand before ".local".
  return t[4].length > 6 && ends_with_local(t[4]);
}
