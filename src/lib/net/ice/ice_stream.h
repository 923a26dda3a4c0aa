// The TCP and TLS streams to TURN servers: the operations the ICE endpoint uses to keep a
// server's stream open, and their implementation over the platform's TCP and TLS client. TLS
// checks the server's certificate chain and name as the platform's client does.
#pragma once

#include "lib/base/base_types.h"
#include "os/net/os_net_address.h"

// Operations with a user pointer handed to each.
struct IceStreamIo {
  void* user;
  // A stream to the server (to host_name when given with TLS, else to the address text), or
  // null on failure.
  void* (*open)(void* user, const NetAddress* server, const char* host_name, u32 use_tls);
  // 0 connecting, 1 open, 2 closed or failed.
  u32 (*state)(void* user, void* stream);
  // Bytes copied, 0 when none are waiting.
  u32 (*recv)(void* user, void* stream, void* buffer, u32 capacity);
  // 1 when queued, 0 when refused (more than 1 MiB would be waiting).
  u32 (*send)(void* user, void* stream, const void* bytes, u32 length);
  void (*close)(void* user, void* stream);
};

static constexpr u32 TURN_STREAM_MAX_QUEUED = 1048576;

void* turn_stream_open(void* user, const NetAddress* server, const char* host_name, u32 use_tls);
u32 turn_stream_state(void* user, void* stream);
u32 turn_stream_recv(void* user, void* stream, void* buffer, u32 capacity);
u32 turn_stream_send(void* user, void* stream, const void* bytes, u32 length);
void turn_stream_close(void* user, void* stream);
// Fills the record with the platform implementation above and a null user pointer.
void net_ice_agent_callbacks(IceStreamIo* out);
