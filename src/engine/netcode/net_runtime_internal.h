// What the runtime's sources share: the command sender, allocation helpers and the phase bodies.
#pragma once

#include "engine/netcode/net_runtime.h"
#include "engine/netcode/net_runtime_host.h"

static constexpr u32 NETCODE_SENDER_BUFFER = 1200;

// The client's side of the transport: its one session's commands, hello, ID token and RPCs, and
// the counters of what it received.
struct NetcodeSender {
  NetcodeClient* client;
  NetEndpoint* endpoint;
  u32 lane;
  u32 tick_us;
  u64 send_failures;
  u8* buffer;  // 1200 bytes
  u32 hello_sent, token_sent;
  u64 recv_unreliable, recv_unreliable_bytes;
  u64 recv_fields, recv_field_bytes;
  u64 recv_reliable;
  u64 recv_malformed;
};

void* netcode_alloc(const NetcodeRuntime* rt, u64 size);
void netcode_free(const NetcodeRuntime* rt, void* p);
char* netcode_strdup(const NetcodeRuntime* rt, const char* text, u32 length);
void netcode_keep_error(NetcodeRuntime* rt, const char* text);
u64 netcode_now_us();
u64 netcode_unix_s();
void netcode_sender_free(NetcodeRuntime* rt);
void netcode_cancel_lookup(NetcodeRuntime* rt);
void netcode_poll_lookup(NetcodeRuntime* rt);
void netcode_listener_free(NetcodeRuntime* rt);
// The endpoint description every server endpoint gets.
void netcode_server_endpoint_config(const NetcodeRuntime* rt, NetEndpointConfig* out);

// Phase bodies.
void netcode_host_begin(void* rt, u32 lane, u32 lanes);
void netcode_host_slots(void* rt, u32 lane, u32 lanes);
void netcode_host_events(void* rt, u32 lane, u32 lanes);
void netcode_joined_phase(void* rt, u32 lane, u32 lanes);
void netcode_flush_begin(void* rt, u32 lane, u32 lanes);
void netcode_flush_end(void* rt, u32 lane, u32 lanes);
void netcode_client_flush(void* rt, u32 lane, u32 lanes);
