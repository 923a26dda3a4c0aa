// Netcode messages: the kinds, the byte-oriented hello, ID token and fragment messages, the order in
// which the server admits a connection, the split of large snapshots into fragments and their
// reassembly, and the reasons for which the server drops a connection.
#pragma once

#include "lib/base/base_types.h"

struct Allocator;

// ---- Constants --------------------------------------------------------------------------------

enum NetMsgKind : u8 {
  NET_MSG_SNAPSHOT = 1,
  NET_MSG_COMMANDS = 2,
  NET_MSG_RPC = 3,
  NET_MSG_HELLO = 4,
  NET_MSG_ID_TOKEN = 5,
  NET_MSG_FIELD = 6,
  NET_MSG_FRAGMENT = 7,
  NET_MSG_BLOCK = 8,
  NET_MSG_CONTROL = 9,
};

enum NetDropReason : u32 {
  NET_DROP_NONE = 0,
  NET_DROP_MALFORMED = 1,
  NET_DROP_TYPES_DIFFER = 2,
  NET_DROP_LOGIN = 3,
};

static constexpr u32 NET_HELLO_SIZE = 9;
static constexpr u32 NET_FRAGMENT_HEADER = 5;
static constexpr u32 NET_FRAGMENT_MAX = 8;
static constexpr u32 NET_FRAGMENT_FIRST_CAPACITY = 4096;
static constexpr u32 NET_BLOCKS_IN_FLIGHT = 4;
static constexpr u32 NET_RPC_MESSAGE_ROOM = 1200;

// ---- Records ----------------------------------------------------------------------------------

// Admission state of a server connection.
struct NetAdmission {
  u32 hello_accepted;
  u32 admitted;
  u32 login_verified;
};

// What the server does with a message once the admission rules have passed it.
enum NetMsgRoute : u32 {
  NET_ROUTE_NONE = 0,      // handled or ignored
  NET_ROUTE_RPC = 1,       // decode it with net_rpc_receive; a failure is NET_DROP_MALFORMED
  NET_ROUTE_COMMANDS = 2,  // read it as a command packet
};

struct NetAdmitResult {
  NetDropReason drop;
  NetMsgRoute route;
};

// Checks a login ID token (the bytes after the kind); true when it verifies.
typedef bool (*NetLoginCheckFn)(void* context, const u8* token, u32 length);

struct NetAdmitDesc {
  u64 registry_hash;          // the server's
  u32 login_required;         // the server holds identity keys
  NetLoginCheckFn login_check;
  void* login_context;
  u32 connection_row;         // for the log line
};

// Reassembly of one fragmented message in progress (one per connection).
struct NetFragmentAssembly {
  u8* buffer;
  u32 capacity;
  u32 held;                   // bytes held
  u32 sequence;
  u32 count;                  // 0 = none in progress
  u32 mask;                   // pieces held
  u32 offset[NET_FRAGMENT_MAX];
  u32 length[NET_FRAGMENT_MAX];
  u8* whole;                  // the rebuilt message
  u32 whole_capacity;
};

// ---- Functions --------------------------------------------------------------------------------

// Writes the 9-byte hello.
u32 net_hello_write(u8* out, u64 registry_hash);
// Writes the ID token message (kind 5 and the token); returns its length.
u32 net_id_token_write(u8* out, u32 capacity, const u8* token, u32 length);
// The admission rules of the server for one received message (length > 0).
NetAdmitResult net_admit_message(NetAdmission* state, const NetAdmitDesc* desc, const u8* message, u32 length);
// The session close reason text of a drop reason ("" for codes outside the table).
const char* net_drop_reason_text(u32 reason);

// Number of fragments a snapshot of length bytes needs with messages of at most room bytes.
u32 net_fragment_count(u32 length, u32 room);
// Writes the header of fragment `index` of a snapshot; returns the length of its piece of the
// snapshot, which starts at *out_begin.
u32 net_fragment_head(u8 head[NET_FRAGMENT_HEADER], u32 length, u32 room, u16 sequence, u32 index, u32 count,
                      u32* out_begin);
// Writes fragment `index` of a snapshot; returns its length.
u32 net_fragment_write(u8* out, const u8* snapshot, u32 length, u32 room, u16 sequence, u32 index, u32 count);
// Adds one fragment; returns the whole message's length (*out_whole points at it) when it completed
// a snapshot, else 0.
u32 net_fragment_add(NetFragmentAssembly* state, Allocator* allocator, const u8* message, u32 length,
                     const u8** out_whole);
void net_fragment_free(NetFragmentAssembly* state, Allocator* allocator);

// The client's checks of a received snapshot: longer than 5 bytes, tick not 0, epoch current.
bool net_snapshot_acceptable(const u8* message, u32 length, u8 epoch);
// The client keeps a block when fewer than 4 are held; the fifth is dropped with its ERROR line.
bool net_block_keep(u32 held);
