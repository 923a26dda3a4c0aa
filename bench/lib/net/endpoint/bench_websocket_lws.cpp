// The outside anchors of the WebSocket benchmark: a libwebsockets client and server in one
// context on 127.0.0.1 passing the same binary messages as our pair (64-byte records, 1 MiB
// messages), counted when the server has each whole message; and iperf3's TCP rate over loopback
// as the ceiling of any WebSocket over TCP.
#include "bench_websocket_lws.h"

#include <libwebsockets.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

u64 lws_now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (u64)ts.tv_sec * 1000000u + (u64)ts.tv_nsec / 1000u;
}

struct LwsRun {
  u32 size = 0, count = 0;
  u32 sent = 0, got = 0;
  bool established = false, failed = false;
  std::vector<u8> buffer;  // LWS_PRE free bytes, then the message
};

int lws_callback(lws* wsi, lws_callback_reasons reason, void*, void* in, size_t len) {
  LwsRun* run = (LwsRun*)lws_context_user(lws_get_context(wsi));
  switch (reason) {
    case LWS_CALLBACK_CLIENT_ESTABLISHED:
      run->established = true;
      lws_callback_on_writable(wsi);
      break;
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
    case LWS_CALLBACK_CLIENT_CLOSED:
      if (run->got < run->count) run->failed = true;
      break;
    case LWS_CALLBACK_CLIENT_WRITEABLE:
      // One whole message per writeable turn; the library keeps what the socket did not take and
      // calls again once it is out.
      if (run->sent < run->count) {
        if (lws_write(wsi, run->buffer.data() + LWS_PRE, run->size, LWS_WRITE_BINARY) < (int)run->size) {
          run->failed = true;
          return -1;
        }
        run->sent++;
        if (run->sent < run->count) lws_callback_on_writable(wsi);
      }
      break;
    case LWS_CALLBACK_RECEIVE:
      if (lws_is_final_fragment(wsi) && lws_remaining_packet_payload(wsi) == 0) run->got++;
      (void)in;
      (void)len;
      break;
    default:
      break;
  }
  return 0;
}

const lws_protocols kProtocols[] = {
    {"qx1", lws_callback, 0, 1u << 16, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

}  // namespace

double lws_pair_rate(u32 size, u32 count, double* seconds) {
  lws_set_log_level(LLL_ERR, nullptr);
  LwsRun run;
  run.size = size;
  run.count = count;
  run.buffer.assign(LWS_PRE + size, 0x5A);
  lws_context_creation_info info;
  memset(&info, 0, sizeof info);
  info.port = 0;  // any free port
  info.iface = "127.0.0.1";
  info.protocols = kProtocols;
  info.user = &run;
  info.options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
  lws_context* context = lws_create_context(&info);
  if (!context) return 0;
  lws_vhost* vhost = lws_get_vhost_by_name(context, "default");
  const int port = vhost ? lws_get_vhost_listen_port(vhost) : -1;
  double rate = 0;
  if (port > 0) {
    lws_client_connect_info ci;
    memset(&ci, 0, sizeof ci);
    ci.context = context;
    ci.address = "127.0.0.1";
    ci.port = port;
    ci.path = "/qx";
    ci.host = "127.0.0.1";
    ci.origin = "127.0.0.1";
    ci.protocol = "qx1";
    lws* client = lws_client_connect_via_info(&ci);
    const u64 deadline = lws_now_us() + 10000000;
    while (client && !run.established && !run.failed && lws_now_us() < deadline) lws_service(context, 0);
    if (run.established) {
      const u64 start = lws_now_us();
      while (run.got < count && !run.failed && lws_now_us() - start < 60000000) lws_service(context, 0);
      const double s = (double)(lws_now_us() - start) / 1e6;
      if (run.got == count && s > 0) {
        rate = (double)count / s;
        if (seconds) *seconds = s;
      }
    }
  }
  lws_context_destroy(context);
  return rate;
}

double iperf3_loopback_bytes_per_second() {
  if (system("command -v iperf3 >/dev/null 2>&1") != 0) return 0;
  const int port = 20000 + (int)(getpid() % 20000);
  const std::string server = "iperf3 -s -1 -B 127.0.0.1 -p " + std::to_string(port) + " >/dev/null 2>&1 &";
  if (system(server.c_str()) != 0) return 0;
  usleep(300000);
  const std::string client = "iperf3 -c 127.0.0.1 -p " + std::to_string(port) + " -t 2 -J 2>/dev/null";
  FILE* f = popen(client.c_str(), "r");
  if (!f) return 0;
  std::string json;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) json.append(chunk, n);
  pclose(f);
  // "sum_received": { ..., "bits_per_second": N, ... }
  const size_t at = json.find("\"sum_received\"");
  if (at == std::string::npos) return 0;
  const size_t bits = json.find("\"bits_per_second\"", at);
  if (bits == std::string::npos) return 0;
  const size_t colon = json.find(':', bits);
  return colon == std::string::npos ? 0 : atof(json.c_str() + colon + 1) / 8.0;
}
