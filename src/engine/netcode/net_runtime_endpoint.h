// The endpoint headers as the runtime sees them. The endpoint's session control records and the
// netcode message kinds both name a HELLO; the endpoint's is seen here as NET_SESSION_MSG_HELLO so
// that both can stand in one source. Include this before any netcode coding header.
#pragma once

#define NET_MSG_HELLO NET_SESSION_MSG_HELLO
#include "lib/net/endpoint/net_endpoint.h"
#include "lib/net/endpoint/net_loopback.h"
#include "lib/net/endpoint/net_sim.h"
#include "lib/net/endpoint/net_udp.h"
#include "lib/net/endpoint/net_websocket.h"
#undef NET_MSG_HELLO
