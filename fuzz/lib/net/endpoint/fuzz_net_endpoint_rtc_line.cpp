// The rtc line reader on outside text: a line it accepts is written again by the line writer
// and reads back to the same offer.
#include <stdlib.h>
#include <string.h>

#include "lib/net/endpoint/net_rtc.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size > 4096) return 0;
  NetRtcOffer offer;
  if (!net_rtc_parse_offer((const char*)data, (u32)size, &offer)) {
    static const u8 zero[sizeof(NetRtcOffer)] = {};
    if (memcmp(&offer, zero, sizeof offer) != 0) abort();
    return 0;
  }
  if (offer.role < 1 || offer.role > 3 || offer.sctp_port < 1 || offer.sctp_port > 65535 || offer.max_message == 0)
    abort();
  char line[NET_RTC_LINE_MIN + 40];
  const u32 max = offer.max_message == 0xFFFFFFFFu ? 0 : offer.max_message;
  const u32 n = net_rtc_make_offer(offer.role, offer.sctp_port, max, offer.fingerprint, line, sizeof line);
  NetRtcOffer again;
  if (!n || !net_rtc_parse_offer(line, n, &again) || memcmp(&again, &offer, sizeof offer) != 0) abort();
  return 0;
}
