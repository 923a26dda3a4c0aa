// The WebSocket benchmark's outside anchors (libwebsockets, iperf3).
#pragma once

#include "lib/base/base_types.h"

// Messages per second from a libwebsockets client to a libwebsockets server on 127.0.0.1 (each
// counted once the server has all of it); 0 when the pair could not run. seconds: the run's time.
double lws_pair_rate(u32 size, u32 count, double* seconds);
// iperf3's TCP rate over 127.0.0.1 in bytes per second (a two-second run); 0 without iperf3.
double iperf3_loopback_bytes_per_second();
