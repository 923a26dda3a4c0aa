// The rtc line: "rtc ROLE PORT MAX-MESSAGE FINGERPRINT", written and read.
#include <stdio.h>
#include <string.h>

#include "lib/net/endpoint/net_rtc.h"

// Turns the parameters of a peer-to-peer session into one line of text and back, without touching
// any session. The writer puts in defaults for an unknown role and a zero port; the reader splits
// on runs of spaces, checks every field and fills its output only after the last check has passed.
u32 net_rtc_make_offer(u32 role, u32 sctp_port, u32 max_message, const u8 fingerprint[32], char* out, u32 capacity) {
  if (capacity < NET_RTC_LINE_MIN) return 0;
  const char* word = role == NET_RTC_ROLE_ACTIVE ? "active" : role == NET_RTC_ROLE_PASSIVE ? "passive" : "actpass";
  char hex[DTLS_FINGERPRINT_TEXT + 1];
  const u32 n = dtls_fingerprint_hex(fingerprint, hex);
  hex[n] = 0;
  const int written = snprintf(out, capacity, "rtc %s %u %u %s", word, sctp_port ? sctp_port : NET_RTC_SCTP_PORT,
                               max_message, hex);
  return written > 0 && (u32)written < capacity ? (u32)written : 0;
}

// Active is answered with passive; actpass and passive are both answered with active.
u32 net_rtc_answer_role(u32 offer_role) {
  return offer_role == NET_RTC_ROLE_ACTIVE ? NET_RTC_ROLE_PASSIVE : NET_RTC_ROLE_ACTIVE;
}

// 1 to 10 decimal digits, at most 0xFFFFFFFF.
static bool parse_u32(const char* p, u32 n, u32* out) {
  // Ten digits cannot overflow the u64, so the range check can wait until after the loop:
  // 4294967296 is read in full and then refused.
  if (n == 0 || n > 10) return false;
  u64 v = 0;
  for (u32 i = 0; i < n; i++) {
    if (p[i] < '0' || p[i] > '9') return false;
    v = v * 10 + (u64)(p[i] - '0');
  }
  if (v > 0xFFFFFFFFull) return false;
  *out = (u32)v;
  return true;
}

static bool field_is(const char* p, u32 n, const char* word) { return strlen(word) == n && memcmp(p, word, n) == 0; }

int net_rtc_parse_offer(const char* line, u32 length, NetRtcOffer* out) {
  memset(out, 0, sizeof *out);
  while (length && (line[length - 1] == '\r' || line[length - 1] == '\n')) length--;
  const char* field[6];
  u32 size[6];
  u32 count = 0;
  for (u32 at = 0; at < length;) {
    if (line[at] == ' ') {
      at++;
      continue;
    }
    u32 end = at;
    while (end < length && line[end] != ' ') end++;
    // A sixth field is still stored, so that count ends at 6 and fails the test for 5; a seventh
    // would overrun the arrays.
    if (count == 6) return 0;
    field[count] = line + at;
    size[count++] = end - at;
    at = end;
  }
  if (count != 5 || !field_is(field[0], size[0], "rtc")) return 0;
  NetRtcOffer o;
  memset(&o, 0, sizeof o);
  if (!parse_u32(field[2], size[2], &o.sctp_port) || o.sctp_port < 1 || o.sctp_port > 65535) return 0;
  if (!parse_u32(field[3], size[3], &o.max_message)) return 0;
  // A 0 on the line means no limit, stored as the largest value.
  if (o.max_message == 0) o.max_message = 0xFFFFFFFFu;
  if (!dtls_parse_fingerprint(field[4], size[4], o.fingerprint)) return 0;
  if (field_is(field[1], size[1], "actpass"))
    o.role = NET_RTC_ROLE_ACTPASS;
  else if (field_is(field[1], size[1], "active"))
    o.role = NET_RTC_ROLE_ACTIVE;
  else if (field_is(field[1], size[1], "passive"))
    o.role = NET_RTC_ROLE_PASSIVE;
  else
    return 0;
  *out = o;
  return 1;
}
