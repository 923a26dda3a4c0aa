// The server's login keys: the JSON Web Key Set that verifies the ID tokens connections present,
// the issuer and audience those tokens must name, the texts of the server's current certificate
// digests (a token's nonce names one of them) and the host's own player identity.
#pragma once

#include "engine/netcode/net_runtime.h"
#include "engine/netcode/net_server_intake.h"

struct Arena;

struct NetcodeIdentityKeysDesc {
  const char* issuer;
  const char* audience;
  const char* jwks;
  u32 jwks_len;
  const char* host_subject;
  const char* host_name;
};

// Held by a server created with require_identity; the server reads `identity`.
struct NetcodeIdentityBlock {
  NetcodeIdentity identity;
  Arena* keys_arena;  // the keys, their bytes, the issuer and the audience; replaced on each call
  char digests[NETCODE_TICKET_MAX_DIGESTS][65];
  u32 digest_lengths[NETCODE_TICKET_MAX_DIGESTS];
  const char* digest_texts[NETCODE_TICKET_MAX_DIGESTS];
  char host_subject[NET_IDENTITY_MAX_ID + 1];
  u32 host_subject_len;
  char host_name[NET_IDENTITY_MAX_NAME + 1];
  u32 host_name_len;
  u32 installed;  // keys were given; logins are required once the host's own player is in
};

bool netcode_identity_keys(NetcodeRuntime* runtime, const NetcodeIdentityKeysDesc* desc);
// The current Unix time and certificate digest texts (every frame while the block exists).
void netcode_refresh_digests(NetcodeRuntime* runtime);
// Runtime hooks: the block for a server created with require_identity, and its release.
NetcodeIdentity* netcode_identity_create(NetcodeRuntime* runtime);
void netcode_identity_free(NetcodeRuntime* runtime);
