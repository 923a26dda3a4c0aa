// Join tickets and the simulated-network text: the first byte chooses what the rest is (0: ticket
// bytes, 1: net_sim text, 2: hexadecimal ticket text). A ticket that parses must account for every
// byte, point inside the input and give a fall-back URL that fits its buffer.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "engine/netcode/net_runtime.h"
#include "fuzz_netcode_lane.h"
#include "os/core/os_log.h"

static void quiet(const LogSinkRecord*, void*) {}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  fuzz_netcode_enter_lane();
  os_log_set_sink(quiet, nullptr);
  if (size == 0) return 0;
  u8 mode = data[0] % 3;
  const u8* b = data + 1;
  u32 n = (u32)(size - 1 > 4096 ? 4096 : size - 1);
  if (mode == 0) {
    NetJoinTicket t;
    if (netcode_ticket_parse(b, n, &t)) {
      if (61ull + t.host_len + 32ull * t.digest_count + t.token_len != n) abort();
      if (t.session_key + 32 != b + n || t.token_len > NET_CONNECT_TOKEN_SIZE || t.digest_count > 4) abort();
      char url[300];
      u32 k = netcode_ticket_fallback_url(&t, url, sizeof url);
      if (k >= sizeof url || strlen(url) != k) abort();
      char hex[65];
      netcode_ticket_digest_hex(b, n, hex, sizeof hex);
    }
  } else if (mode == 1) {
    std::string text((const char*)b, n);
    u32 connection;
    NetSim sim;
    if (net_sim_parse(text.c_str(), &connection, &sim)) {
      if (sim.up.loss > 1000000 || sim.down.loss > 1000000) abort();
    }
  } else {
    std::string text((const char*)b, n);
    u8 out[NETCODE_TICKET_MAX];
    u32 k = netcode_hex_decode(text.c_str(), out, sizeof out);
    if (k) {
      NetJoinTicket t;
      netcode_ticket_parse(out, k, &t);
    }
  }
  os_log_set_sink(nullptr, nullptr);
  return 0;
}
