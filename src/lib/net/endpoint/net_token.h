// Connect tokens: 164 bytes that admit one client. Magic "QXT2", protocol id and expiry (Unix
// seconds) in the clear as additional data; client id, 64 bytes of user data and a 32-byte
// session key sealed with XChaCha20-Poly1305 under the server's token key. A table of used tokens
// (optionally shared by the endpoints of one host, under its own mutex) stops one token from being
// used from two addresses.
#pragma once

#include "lib/base/base_memory.h"
#include "os/net/os_net_address.h"

struct Allocator;
struct CryptoRng;

static constexpr u32 NET_CONNECT_TOKEN_SIZE = 164;
static constexpr u32 NET_TOKEN_REFUSED = 258;
static constexpr u32 NET_TOKEN_EXPIRED = 259;

struct NetConnectToken {
  u64 client_id;
  u64 expiry;
  u8 user_data[64];
  u8 session_key[32];
  u8 tag[16];
};

struct NetLockedMapEntry {
  u8 tag[16];
  u64 expiry;  // 0: never used
  NetAddress address;
};

struct NetLockedMap {
  Mutex mutex;
  NetLockedMapEntry* entries;
  u32 mask;
  u32 live;
  const Allocator* allocator;
};

// Writes a token into out (164 bytes) and returns 164; session_key_out may be null.
u32 net_connect_token_write(const u8 key[32], u64 protocol_id, u64 client_id, const void* user_data,
                            u32 user_data_length, u64 expiry, CryptoRng* rng, u8* out, u8* session_key_out);
// 0 with out filled, 258 (refused) or 259 (expired).
u32 net_connect_token_read(const u8 key[32], u64 protocol_id, const u8* token, u32 length, u64 now_s,
                           NetConnectToken* out);

void net_locked_map_init(NetLockedMap* map, const Allocator* allocator, u32 wanted);
void net_locked_map_free(NetLockedMap* map);
// 1 when the session may go on; 0 when the token was used from another address or no slot is
// free (*full set to 1 in that case when full is given).
int net_used_tokens_claim(NetLockedMap* map, const NetConnectToken* token, const NetAddress* peer, u64 now_s,
                          u32* full);
