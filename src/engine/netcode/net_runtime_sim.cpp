// The text form of simulated-network settings (a profile, or name=value fields per direction, for
// every connection or one) and applying them to a running runtime.
#include <string.h>
#include <strings.h>

#include "engine/netcode/net_link.h"
#include "engine/netcode/net_runtime_internal.h"
#include "os/core/os_log.h"

// Turns a line of text into a NetSim and applies finished settings to a running server or client.
// net_sim_parse strips an optional connection number, then reads the rest as a field list if it
// holds an equals sign and as a profile name otherwise. net_sim_parse_field handles one name and
// value, for one direction or both. netcode_set_sim does not depend on the text form and takes any
// NetSim.
static bool is_space(char c) { return c == ' ' || c == '\t'; }
static bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One or more digits, at most 4294967295.
static bool parse_decimal(const char* t, u32 n, u32* out) {
  if (n == 0) return false;
  u64 v = 0;
  for (u32 i = 0; i < n; ++i) {
    if (!is_digit(t[i])) return false;
    v = v * 10 + (u64)(t[i] - '0');
    // Tested at each digit, so v is below 2^32 before the next multiplication and the u64 cannot
    // overflow, however long the text is.
    if (v > 0xFFFFFFFFull) return false;
  }
  *out = (u32)v;
  return true;
}

// Reads a percentage in ten-thousandths of a percent: 2.5 becomes 2 * 10000 + 5000 = 25000.
// Decimals past the fourth must be digits but are dropped, so 0.00019 gives 1. A lone dot fails,
// while .5 and 5. pass.
bool net_sim_parse_percent(const char* t, u32 n, u32* out) {
  if (n == 0) return false;
  u64 whole = 0, frac = 0;
  u32 frac_digits = 0, digits = 0;
  bool dot = false;
  for (u32 i = 0; i < n; ++i) {
    char c = t[i];
    if (c == '.') {
      if (dot) return false;
      dot = true;
      continue;
    }
    if (!is_digit(c)) return false;
    digits++;
    if (!dot) {
      whole = whole * 10 + (u64)(c - '0');
      if (whole > 100) return false;
    } else if (frac_digits < 4) {
      frac = frac * 10 + (u64)(c - '0');
      frac_digits++;
    }
  }
  if (digits == 0) return false;
  while (frac_digits < 4) {
    frac *= 10;
    frac_digits++;
  }
  u64 v = whole * 10000 + frac;
  // The check on whole lets 100.5 through, which arrives here as 1005000.
  if (v > 1000000) return false;
  *out = (u32)v;
  return true;
}

// A name without a prefix sets both directions. Fields not named keep their values, so successive
// calls on one NetSim add up and a later field overrides an earlier one.
bool net_sim_parse_field(const char* name, u32 name_len, const char* value, u32 value_len, NetSim* sim) {
  bool up = true, down = true;
  if (name_len > 3 && strncasecmp(name, "up_", 3) == 0) {
    down = false;
    name += 3;
    name_len -= 3;
  } else if (name_len > 5 && strncasecmp(name, "down_", 5) == 0) {
    up = false;
    name += 5;
    name_len -= 5;
  }
  auto is = [&](const char* s) { return strlen(s) == name_len && strncasecmp(name, s, name_len) == 0; };
  NetSimDirection* dirs[2] = {up ? &sim->up : nullptr, down ? &sim->down : nullptr};
  u32 v = 0;
  if (is("lag") || is("jitter")) {
    if (!parse_decimal(value, value_len, &v)) return false;
    for (NetSimDirection* d : dirs)
      if (d) (is("lag") ? d->lag : d->jitter) = v;
    return true;
  }
  if (is("loss") || is("dup") || is("reorder")) {
    if (!net_sim_parse_percent(value, value_len, &v)) return false;
    for (NetSimDirection* d : dirs) {
      if (!d) continue;
      if (is("loss")) d->loss = v;
      if (is("dup")) d->duplicate = v;
      if (is("reorder")) {
        d->reorder = v;
        // No field name reaches reorder_delay, so the text form supplies 30 here unless a delay is
        // already set.
        if (d->reorder_delay == 0) d->reorder_delay = 30;
      }
    }
    return true;
  }
  if (is("kbps")) {
    // One kbps is 125 bytes per second, so 1000 becomes 125000. The limit keeps the product in 32
    // bits: 34359738 * 125 = 4294967250.
    if (!parse_decimal(value, value_len, &v) || v > 34359738u) return false;
    for (NetSimDirection* d : dirs)
      if (d) d->rate = d->queue = v * 125;
    return true;
  }
  if (is("mtu")) {
    // There is one MTU for both directions, so up_mtu and down_mtu are refused.
    if (!up || !down || !parse_decimal(value, value_len, &v)) return false;
    sim->mtu = v;
    return true;
  }
  return false;
}

static const char* const kUsage =
    "net_sim: [<connection>:]<profile> | none | lag=ms,jitter=ms,loss=%,dup=%,reorder=%,kbps=N,mtu=N";

bool net_sim_parse(const char* text, u32* out_connection, NetSim* out) {
  *out_connection = NETCODE_NONE;
  memset(out, 0, sizeof *out);
  u32 n = (u32)strlen(text);
  u32 b = 0;
  while (b < n && is_space(text[b])) b++;
  while (n > b && is_space(text[n - 1])) n--;
  // A connection prefix: digits followed by ':' or a space.
  u32 d = b;
  while (d < n && is_digit(text[d])) d++;
  // A bare number is no prefix: 7 alone is looked up as a profile name, while 7:lag=50 addresses
  // connection 7.
  if (d > b && d < n && (text[d] == ':' || is_space(text[d]))) {
    u32 conn = 0;
    if (!parse_decimal(text + b, d - b, &conn)) {
      char shown[32];
      u32 k = d - b < 31 ? d - b : 31;
      memcpy(shown, text + b, k);
      shown[k] = 0;
      LOG_ERROR("netcode", "net_sim: connection '%' is not a number", shown);
      return false;
    }
    *out_connection = conn;
    b = d + 1;
    while (b < n && is_space(text[b])) b++;
  }
  if (b >= n) {
    LOG_ERROR("netcode", "%", kUsage);
    return false;
  }
  const char* rest = text + b;
  u32 len = n - b;
  if (memchr(rest, '=', len)) {
    u32 at = 0;
    while (at < len) {
      u32 end = at;
      while (end < len && rest[end] != ',') end++;
      u32 s = at, e = end;
      while (s < e && is_space(rest[s])) s++;
      while (e > s && is_space(rest[e - 1])) e--;
      // Lets blanks after a trailing comma pass. An empty part in the middle, as in lag=5,,loss=1,
      // has no equals sign and fails below.
      if (s == e && end == len) break;  // an empty last part
      const char* eq = (const char*)memchr(rest + s, '=', e - s);
      bool ok = eq != nullptr;
      if (ok) {
        u32 ns = s, ne = (u32)(eq - rest), vs = ne + 1, ve = e;
        while (ne > ns && is_space(rest[ne - 1])) ne--;
        while (vs < ve && is_space(rest[vs])) vs++;
        ok = net_sim_parse_field(rest + ns, ne - ns, rest + vs, ve - vs, out);
      }
      if (!ok) {
        char shown[128];
        u32 k = len - at < 127 ? len - at : 127;
        memcpy(shown, rest + at, k);
        shown[k] = 0;
        LOG_ERROR("netcode",
                  "net_sim: '%' is not a field (lag, jitter, loss, dup, reorder, kbps, mtu; up_/down_ prefixes)",
                  shown);
        // Earlier fields of the list may already be stored, so the result is cleared rather than
        // left half filled.
        memset(out, 0, sizeof *out);
        return false;
      }
      at = end + 1;
    }
    return true;
  }
  for (u32 i = 0; i < NET_SIM_PROFILES; ++i) {
    const char* name = net_sim_profile_name(i);
    // rest may still carry trailing blanks beyond len, so the lengths are compared as well as the
    // characters.
    if (strlen(name) == len && strncasecmp(name, rest, len) == 0) {
      *out = net_sim_profile(i);
      return true;
    }
  }
  char shown[128];
  u32 k = len < 127 ? len : 127;
  memcpy(shown, rest, k);
  shown[k] = 0;
  LOG_ERROR("netcode",
            "net_sim: '%' is not a profile (none lan broadband wifi mobile loss5 loss20 bursts lag300 jitter reorder "
            "duplicate drop7 mtu1280 bitflip rate256k hell)",
            shown);
  return false;
}

// A server stores settings meant for all connections, so a listener started later gets them too.
// On a client the connection number is ignored, and the call works only once make_simulator has
// run.
bool netcode_set_sim(NetcodeRuntime* rt, u32 connection, const NetSim* sim) {
  NetSim zero{};
  const NetSim* s = sim ? sim : &zero;
  if (rt->server) {
    if (connection == NETCODE_NONE) {
      rt->sim = *s;
      if (rt->listening)
        for (u32 e = 0; e < rt->endpoint_count; ++e) net_server_set_sim(rt->endpoints[e], sim);
      return true;
    }
    // The bound on connection must be tested before its link row is read, and a row not in use has
    // no session to change.
    if (!rt->listening || connection >= rt->max_connections || !rt->link->rows[connection].in_use) return false;
    const NetLinkRow* r = &rt->link->rows[connection];
    net_session_set_sim(rt->endpoints[r->endpoint], r->session, sim);
    return true;
  }
  if (!rt->sim_active) return false;
  net_sim_copy(&rt->sim_state->settings, s);
  rt->sim = *s;
  return true;
}
