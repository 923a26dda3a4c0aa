// Login keys and certificate digest texts of a server that requires verified identities.
#include "engine/netcode/net_identity.h"

#include <string.h>

#include "engine/netcode/net_runtime_internal.h"
#include "lib/base/base_arena.h"
#include "lib/net/cert/net_cert.h"
#include "os/core/os_log.h"

// Creates the identity block once and returns the same identity on later calls. The block's
// existence is what marks a server as requiring logins; netcode_identity_keys then fills in the
// keys, netcode_refresh_digests the time and digests, and activate hands the identity to the
// server. digest_texts points into the block itself, so the block must not be copied or moved.
NetcodeIdentity* netcode_identity_create(NetcodeRuntime* rt) {
  if (!rt->identity_block) {
    rt->identity_block = (NetcodeIdentityBlock*)netcode_alloc(rt, sizeof(NetcodeIdentityBlock));
    NetcodeIdentityBlock* b = rt->identity_block;
    for (u32 i = 0; i < NETCODE_TICKET_MAX_DIGESTS; ++i) b->digest_texts[i] = b->digests[i];
    b->identity.digests = b->digest_texts;
  }
  return &rt->identity_block->identity;
}

void netcode_identity_free(NetcodeRuntime* rt) {
  NetcodeIdentityBlock* b = rt->identity_block;
  if (!b) return;
  // The arena holds the keys, issuer and audience. It goes first because the memset below erases
  // the pointer to it.
  if (b->keys_arena) arena_destroy(b->keys_arena);
  memset(b, 0, sizeof *b);
  netcode_free(rt, b);
  rt->identity_block = nullptr;
}

static char* arena_copy(Allocator* a, const char* text, u32 length) {
  char* out = (char*)a->alloc(a->ctx, length + 1ull, 1, 0);
  memcpy(out, text, length);
  out[length] = 0;
  return out;
}

// out must hold cap + 1 bytes: with a cap of 4, "abcdef" is stored as "abcd" and 4 is returned.
// Null gives an empty string and 0.
static u32 copy_capped(char* out, const char* text, u32 cap) {
  u32 n = text ? (u32)strlen(text) : 0;
  if (n > cap) n = cap;
  if (n) memcpy(out, text, n);
  out[n] = 0;
  return n;
}

// Logins are required from the moment the keys stand; on a host only once its own player (who
// joins in-process and carries no token) is admitted, and that player is who the host says it is.
static void activate(NetcodeRuntime* rt) {
  NetcodeIdentityBlock* b = rt->identity_block;
  // Can be called at any time and does nothing until keys are installed and the server and its
  // slot table exist.
  if (!b->installed || !rt->server || !rt->slot_client) return;
  bool host_player = false;
  for (u32 slot = 0; slot < rt->max_connections; ++slot) {
    if (rt->slot_client[slot] != NETCODE_HOST_PLAYER) continue;
    NetServerConnection* c = &rt->server->connections[slot];
    if (!c->in_use || !c->admitted || !c->identity) continue;
    host_player = true;
    if (c->identity_verified && c->id_length == b->host_subject_len &&
        memcmp(c->identity, b->host_subject, b->host_subject_len) == 0)
      continue;
    // The buffer holds the subject at its start and the name at a fixed offset. Clearing it first
    // leaves no tail of a longer earlier value behind either one.
    memset(c->identity, 0, NET_SERVER_IDENTITY_BYTES);
    memcpy(c->identity, b->host_subject, b->host_subject_len);
    memcpy(c->identity + NET_SERVER_IDENTITY_NAME_AT, b->host_name, b->host_name_len);
    c->id_length = b->host_subject_len;
    c->name_length = b->host_name_len;
    c->identity_verified = 1;
  }
  // Without a host player to wait for, other roles start checking at once.
  if (rt->role != NETCODE_HOST || host_player) rt->server->identity = &b->identity;
}

bool netcode_identity_keys(NetcodeRuntime* rt, const NetcodeIdentityKeysDesc* d) {
  NetcodeIdentityBlock* b = rt->identity_block;
  if (!b) {
    LOG_ERROR("netcode", "netcode_identity_keys: this server was not created with require_identity");
    return false;
  }
  if (!d || !d->issuer || !d->issuer[0] || !d->audience || !d->audience[0] || !d->jwks || !d->jwks_len) {
    LOG_ERROR("netcode", "netcode_identity_keys: issuer, audience and jwks are required");
    return false;
  }
  // The new keys are built in their own arena, and the old one is destroyed only after parsing
  // succeeds, so a rejected key set leaves the current keys in force.
  Arena* arena = arena_create(64ull << 20, 64ull << 10);
  Allocator alloc;
  arena_allocator(&alloc, arena);
  Jwks keys{};
  if (!jwks_parse(d->jwks, d->jwks_len, &alloc, &keys) || keys.count == 0) {
    arena_destroy(arena);
    LOG_ERROR("netcode", "netcode_identity_keys: the JWKS has no RS256 signing key");
    return false;
  }
  // Copied into the keys' arena, so they live exactly as long as the keys and don't depend on the
  // caller's strings.
  const char* issuer = arena_copy(&alloc, d->issuer, (u32)strlen(d->issuer));
  const char* audience = arena_copy(&alloc, d->audience, (u32)strlen(d->audience));
  if (b->keys_arena) arena_destroy(b->keys_arena);
  b->keys_arena = arena;
  b->identity.keys = keys;
  b->identity.issuer = issuer;
  b->identity.audience = audience;
  b->host_subject_len = copy_capped(b->host_subject, d->host_subject, NET_IDENTITY_MAX_ID);
  b->host_name_len = copy_capped(b->host_name, d->host_name, NET_IDENTITY_MAX_NAME);
  b->installed = 1;
  activate(rt);
  LOG_INFO("netcode", "netcode: % identity key(s) of % for %", keys.count, issuer, audience);
  return true;
}

void netcode_refresh_digests(NetcodeRuntime* rt) {
  NetcodeIdentityBlock* b = rt->identity_block;
  if (!b) return;
  b->identity.now = (i64)netcode_unix_s();
  u8 digests[NETCODE_TICKET_MAX_DIGESTS][32];
  // Without certificates the count is 0, which also retires digests published earlier.
  u32 count = rt->certs ? net_cert_fingerprint(rt->certs, digests, NETCODE_TICKET_MAX_DIGESTS) : 0;
  for (u32 i = 0; i < count; ++i) {
    netcode_hex_encode(digests[i], 32, b->digests[i], sizeof b->digests[i]);
    // 32 digest bytes become 64 hex characters.
    b->digest_lengths[i] = 64;
  }
  b->identity.digest_count = count;
  // Tries again here because a host's own player may be admitted after the keys were installed.
  activate(rt);
}
