// What the endpoint's fuzz targets share: the C heap as an allocator, and a server endpoint
// without sockets whose messages may be at most 4096 bytes (made once per process).
#pragma once

#include <stdlib.h>
#include <string.h>

#include "lib/net/endpoint/net_endpoint.h"

static void* fz_alloc(void*, u64 size, u64, i32 zero) {
  void* p = malloc(size ? size : 1);
  if (zero) memset(p, 0, size);
  return p;
}
static void fz_free(void*, void* p) { free(p); }
static Allocator g_heap = {fz_alloc, nullptr, nullptr, nullptr, fz_free, nullptr, nullptr, nullptr, nullptr};

// An endpoint over no sockets with small messages: a server, or a client with a fall-back URL.
static NetEndpoint* fz_make_endpoint(u32 server, const char* fallback_url) {
  NetEndpoint* ep = (NetEndpoint*)calloc(1, sizeof(NetEndpoint));
  NetEndpointConfig config;
  net_quic_config_defaults(&config);
  config.max_message_size = 4096;
  config.message_arena_reserve = 1u << 20;
  if (fallback_url) config.fallback_url = fallback_url;
  NetDatagramIo io{};
  net_endpoint_init(ep, &config, &g_heap, &io, nullptr, 1000000, 1800000000, server);
  return ep;
}

static NetEndpoint* fz_server_endpoint() {
  static NetEndpoint* ep = nullptr;
  if (!ep) ep = fz_make_endpoint(1, nullptr);
  return ep;
}
