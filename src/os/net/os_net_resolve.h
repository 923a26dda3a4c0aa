// Asynchronous name resolution. The datagram side polls a ResolveRequest that yields at most one
// IPv4 and one IPv6 address, each looked up on a "qx-resolve" thread of its own. Stream owners
// resolve through their embedded NetLookup: the lookup runs on the resolver threads, and its
// completion puts up to eight addresses (IPv4 and IPv6 interleaved) into the owner's StreamConn
// and starts the racing connection attempts.
#pragma once

#include "os/net/os_net_address.h"
#include "os/net/os_net_stream.h"

// ---------------------------------------------------------------------------------------------
// Records

static constexpr u32 RESOLVE_HOST_SIZE = 256;  // 1..255 characters and a NUL
// ResolveRequest states.
static constexpr u32 RESOLVE_PENDING = 0;
static constexpr u32 RESOLVE_DONE = 1;
static constexpr u32 RESOLVE_FAILED = 2;

// A datagram-side lookup. One zero-filled allocation.
struct ResolveRequest {
  char host[RESOLVE_HOST_SIZE];
  u16 port;
  u16 pad;
  NetAddress addresses[2];
  u32 count;  // 0..2
  u32 state;  // atomic: RESOLVE_*
  u32 refs;   // atomic: the caller's, and the lookup thread's while it runs
};

static constexpr u32 NET_LOOKUP_SERVICE_SIZE = 8;
// A stream lookup's timeout when the owner gives no connect timeout.
static constexpr u32 NET_LOOKUP_DEFAULT_TIMEOUT_S = 30;
// Resolver threads for stream lookups, started as lookups wait.
static constexpr u32 NET_RESOLVER_THREADS_MAX = 4;

struct NetLookupJob;  // one running lookup (internal)

// Embedded in each stream owner next to its NetStream. The host is the NetStream's host.
struct NetLookup {
  u32 active;                              // a lookup is queued or running
  char service[NET_LOOKUP_SERVICE_SIZE];   // the port as decimal text, written by the connect call
  u32 pad;
  OsEntity* owner;                         // the owner the completion reports to
  NetLookupJob* cancel;                    // the running lookup, what the owner's close cancels
};

// One address of a lookup's result list, as a system socket address.
struct NetResolvedEntry {
  i32 family;  // AF_INET, AF_INET6 or other
  u32 length;  // socket address length
  u8 address[NET_STREAM_ADDRESS_SIZE];
};
static constexpr u32 NET_RESOLVED_MAX = 32;
struct NetResolvedList {
  u32 count;
  u32 pad;
  NetResolvedEntry entries[NET_RESOLVED_MAX];
};

// The stream lookups' resolver: fills `out` in the system's order and returns 0 or a Windows
// error number. Runs on a resolver thread and may block. The default calls getaddrinfo
// (AF_UNSPEC, SOCK_STREAM, IPPROTO_TCP); tests install a scripted one.
typedef u32 (*NetResolverFn)(void* user, const char* host, const char* service, NetResolvedList* out);

// ---------------------------------------------------------------------------------------------
// Datagram side

// Null for a null or empty host, one over 255 characters, or no memory. Numeric text (brackets
// and zones allowed) is born resolved without a thread.
ResolveRequest* os_resolve_start(const char* host, u16 port);
// The state (a null request gives RESOLVE_FAILED). *count is 0 first; when resolved it copies
// min(count, max) addresses and sets *count to that.
u32 os_resolve_poll(ResolveRequest* request, NetAddress* out, u32 max, u32* count);
// Drops the caller's reference (null allowed); a running lookup frees the request when it ends.
void os_resolve_release(ResolveRequest* request);
// The routine of a "qx-resolve" thread.
void os_resolve_thread(void* request);

// ---------------------------------------------------------------------------------------------
// Stream side

// Queues the owner's lookup (NetStream host and NetLookup service filled). False when it could
// not be queued; the owner then sets its failed flag.
bool net_lookup_start(OsEntity* owner);
// Cancels a queued or running lookup of a closing owner: its completion runs now (it sees the
// closing flag and only drops its reference).
void net_lookup_cancel(NetLookup* lookup);
// The completion: error 0 with results, or an error (results may be null). Frees the results
// and drops the lookup's owner reference on every path.
void net_lookup_complete(OsEntity* owner, u32 error, NetResolvedList* results);
// Orders a result list into at most `max` socket addresses: the family of the first usable entry
// first, then alternating while both families have entries. Returns the count.
u32 net_lookup_order(const NetResolvedList* results, u8 (*addresses)[NET_STREAM_ADDRESS_SIZE], u32* lengths, u32 max);
// Installs the stream lookups' resolver (null restores getaddrinfo).
void net_lookup_set_resolver(NetResolverFn fn, void* user);
// getaddrinfo for stream lookups (the default resolver).
u32 net_resolve_system(void* user, const char* host, const char* service, NetResolvedList* out);
