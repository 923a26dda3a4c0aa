// The certificate store: identities, serving, self-signed rotation, PEM reloads, retirement.
#include "lib/net/cert/net_cert.h"

#include <string.h>

#include "lib/base/base_memory.h"
#include "lib/base/base_string.h"
#include "lib/crypto/crypto.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/net/os_tcp_listener.h"
#include "os/system/os_env.h"
#include "os/system/os_files.h"

namespace {

// Keys the digest of the PEM inputs; used for nothing else (14 bytes).
const char kFilesDigestKey[] = "net cert files";
// net_cert_load_files passes the length as a literal 14, so the key text and that number have to
// change together. The subtraction leaves out the terminating zero.
static_assert(sizeof kFilesDigestKey - 1 == 14, "digest key length");

void* cert_alloc(NetCert* c, u64 size) { return c->allocator.alloc(c->allocator.ctx, size, 16, 1); }
// Accepts null, so cleanup paths can release optional buffers without testing them first.
void cert_release(NetCert* c, void* p) {
  if (p) c->allocator.free(c->allocator.ctx, p);
}

// Null stays null, so a test on the copied config field still tells whether the setting was given.
char* cert_strdup(NetCert* c, const char* s) {
  if (!s) return nullptr;
  u32 n = (u32)strlen(s);
  char* d = (char*)cert_alloc(c, n + 1);
  memcpy(d, s, n + 1);
  return d;
}

const char* cert_password(const NetCert* c) { return c->config.pkcs12_password; }

// Capacity grows 8, 16, 32 and so on. Being on this list is what makes the store own an identity:
// net_cert_tick retires from it and net_cert_free empties it.
void cert_list_add(NetCert* c, NetCertIdentity* identity) {
  if (c->identity_list_count == c->identity_capacity) {
    u32 capacity = c->identity_capacity ? c->identity_capacity * 2 : 8;
    c->identities = (NetCertIdentity**)c->allocator.realloc(c->allocator.ctx, c->identities,
                                                             capacity * sizeof(NetCertIdentity*), 1);
    c->identity_capacity = capacity;
  }
  c->identities[c->identity_list_count++] = identity;
}

// Reads a PEM text from a file or the environment into store memory; null when missing.
char* read_text(NetCert* c, const char* path, const char* env, u32* length_out) {
  // A path takes precedence over the environment, and a file that cannot be read does not fall
  // back to the variable.
  if (path) {
    ByteBuffer b = os_read_file(path, &c->allocator);
    if (!b.ok) return nullptr;
    if (b.size < 1 || b.size > NET_CERT_PEM_MAX) {
      crypto_wipe(b.data, b.size);
      cert_release(c, b.data);
      return nullptr;
    }
    *length_out = b.size;
    return (char*)b.data;
  }
  if (!env) return nullptr;
  char* buffer = (char*)cert_alloc(c, NET_CERT_PEM_MAX);
  u32 n = os_get_env(env, buffer, NET_CERT_PEM_MAX);
  // Zero and anything above NET_CERT_PEM_MAX - 1 count as missing. The whole buffer is wiped here
  // because n is no usable length in these cases.
  if (n < 1 || n > NET_CERT_PEM_MAX - 1) {
    crypto_wipe(buffer, NET_CERT_PEM_MAX);
    cert_release(c, buffer);
    return nullptr;
  }
  *length_out = n;
  return buffer;
}

// A capacity_hint of 0 wipes just the text's length, as used for file buffers. Environment texts
// pass NET_CERT_PEM_MAX, the size read_text allocated for them.
void release_text(NetCert* c, char* text, u32 length, u32 capacity_hint) {
  if (!text) return;
  crypto_wipe(text, capacity_hint ? capacity_hint : length);
  cert_release(c, text);
}

}  // namespace

// Holds just the latest message: a later failure replaces the earlier one in last_error, while the
// log receives both.
void net_cert_fail(NetCert* cert, const char* message) {
  cstr_copy_n(cert->last_error, sizeof cert->last_error, message, (u32)strlen(message));
  LOG_ERROR("net", "net cert: %", message);
}

// Wipes key material before releasing it; the chain is public and is merely released. It does not
// touch the identity list, so a caller freeing a listed identity has to drop the entry itself.
void net_cert_identity_free(NetCert* cert, NetCertIdentity* identity) {
  if (!identity) return;
  crypto_wipe(identity->p256_key, 32);
  if (identity->rsa_key) {
    crypto_wipe(identity->rsa_key, sizeof(RsaKey));
    cert_release(cert, identity->rsa_key);
  }
  cert_release(cert, identity->chain_data);
  if (identity->pkcs12) {
    crypto_wipe(identity->pkcs12, identity->pkcs12_len);
    cert_release(cert, identity->pkcs12);
  }
  cert_release(cert, identity);
}

// Checks that the private key belongs to the leaf, certs[0], then packs chain and key into one
// identity. A non-null p256_scalar selects the EC path, otherwise key_der is read as RSA. The
// inputs are copied, so the caller may free them afterwards. The result is listed but not yet
// served; that takes net_cert_serve. Null means failure, with the reason in last_error.
NetCertIdentity* net_cert_build_identity(NetCert* cert, const u8* const* certs, const u32* lengths, u32 count,
                                         const u8* p256_scalar, const u8* key_der, u32 key_length) {
  if (count < 1 || count > NET_CERT_MAX_CHAIN) {
    net_cert_fail(cert, "a chain of 1 to 8 certificates is needed");
    return nullptr;
  }
  TempScope scope;
  ThreadContext* ctx = tctx_get();
  temp_scope_begin(&scope, ctx ? ctx->temp[0] : tctx_fallback_arena());
  // The EC path needs no room for key_der and gets 256 bytes; a 1200-byte RSA key gets 1456.
  u32 pkcs8_cap = (p256_scalar ? 0 : key_length) + 256;
  u8* pkcs8 = (u8*)arena_alloc(scope.arena, pkcs8_cap, 16, 1);
  u32 pkcs8_length = 0;
  RsaKey* rsa = nullptr;
  if (p256_scalar) {
    u8 leaf_key[65], own_key[65];
    // The public key is derived from the scalar and compared with the leaf's. On a mismatch
    // pkcs8_length stays 0, which is the failure signal shared by both key types.
    if (x509_cert_p256_key(certs[0], lengths[0], leaf_key) && p256_public_key(p256_scalar, own_key) &&
        memcmp(leaf_key, own_key, 65) == 0) {
      pkcs8_length = x509_write_ec_pkcs8(p256_scalar, pkcs8, pkcs8_cap);
    }
  } else {
    RsaKeyParts parts;
    const u8* pkcs1;
    u32 pkcs1_length;
    const u8* modulus;
    u32 modulus_length;
    u64 exponent;
    if (key_der && x509_parse_rsa_key(key_der, key_length, &parts, &pkcs1, &pkcs1_length)) {
      // Allocated from the store rather than the temporary arena, because the identity keeps it
      // after the scope ends.
      rsa = (RsaKey*)cert_alloc(cert, sizeof(RsaKey));
      int ok = rsa_key_load(rsa, &parts) && x509_cert_rsa_key(certs[0], lengths[0], &modulus, &modulus_length, &exponent);
      // A DER integer carries a leading zero byte when its top bit is set, so a 2048-bit modulus
      // can arrive as 257 bytes. Zeros are stripped to make it comparable with the 256 bytes of
      // the loaded key. Length and exponent are compared first, so the memcmp stays within both
      // buffers.
      if (ok) {
        while (modulus_length > 0 && modulus[0] == 0) modulus++, modulus_length--;
        u32 bytes = rsa_modulus_bytes(rsa);
        u8 own[RSA_MAX_BYTES];
        ok = exponent == rsa->e && modulus_length == bytes;
        if (ok) {
          bn_to_bytes(rsa->n, rsa->L, own, bytes);
          ok = memcmp(own, modulus, bytes) == 0;
        }
      }
      if (ok) pkcs8_length = x509_write_rsa_pkcs8(pkcs1, pkcs1_length, pkcs8, pkcs8_cap);
      // No identity owns the RSA key yet, so a rejected one has to be wiped and released here.
      if (!pkcs8_length) {
        crypto_wipe(rsa, sizeof(RsaKey));
        cert_release(cert, rsa);
        rsa = nullptr;
      }
    }
  }
  if (!pkcs8_length) {
    crypto_wipe(pkcs8, pkcs8_cap);
    temp_scope_end(&scope);
    net_cert_fail(cert, "the key is not the leaf certificate's (P-256 or RSA 2048-4096)");
    return nullptr;
  }

  NetCertIdentity* id = (NetCertIdentity*)cert_alloc(cert, sizeof(NetCertIdentity));
  u32 total = 0;
  for (u32 i = 0; i < count; i++) total += lengths[i];
  // The chain is stored as one block with chain[i] pointing into it. Lengths 900 and 1100 give
  // offsets 0 and 900 and a total of 2000. The block therefore has to live as long as the
  // identity.
  id->chain_data = (u8*)cert_alloc(cert, total ? total : 1);
  u32 at = 0;
  for (u32 i = 0; i < count; i++) {
    memcpy(id->chain_data + at, certs[i], lengths[i]);
    id->chain[i] = NetBytes{id->chain_data + at, lengths[i]};
    at += lengths[i];
  }
  id->chain_count = count;
  id->chain_bytes = total;
  if (p256_scalar) memcpy(id->p256_key, p256_scalar, 32);
  id->rsa_key = rsa;
  // Covers the leaf's DER alone; net_cert_fingerprint hands out this value.
  sha256(certs[0], lengths[0], id->digest);
  // Leaves 2048 bytes for the PKCS#12 wrapping: a 2000-byte chain and a 150-byte key give 4198.
  u32 pfx_cap = total + pkcs8_length + 2048;
  id->pkcs12 = (u8*)cert_alloc(cert, pfx_cap);
  id->pkcs12_len = pkcs12_write(id->chain, count, pkcs8, pkcs8_length, cert_password(cert), &cert->rng, id->pkcs12, pfx_cap);
  crypto_wipe(pkcs8, pkcs8_cap);
  temp_scope_end(&scope);
  if (!id->pkcs12_len) {
    // Keep the wipe of the whole buffer: the writer leaves nothing behind, but the length is 0.
    id->pkcs12_len = pfx_cap;
    net_cert_identity_free(cert, id);
    net_cert_fail(cert, "PKCS#12 encoding failed");
    return nullptr;
  }
  if (!x509_cert_validity(certs[0], lengths[0], &id->not_before, &id->not_after)) {
    net_cert_identity_free(cert, id);
    net_cert_fail(cert, "the leaf certificate's validity does not parse");
    return nullptr;
  }
  // Numbering and listing come last, so the failure paths above can free the identity without
  // leaving a dangling list entry. The id later becomes the store's generation, where 0 is read as
  // nothing served yet.
  id->id = ++cert->next_id;
  cert_list_add(cert, id);
  return id;
}

// Switches to an identity that is already on the list. Pointer and generation change under the
// mutex, so an endpoint that sees the new generation and then takes the lock finds a matching
// current.
void net_cert_serve(NetCert* cert, NetCertIdentity* identity) {
  mutex_lock(cert->mutex);
  cert->current = identity;
  __atomic_exchange_n(&cert->generation, identity->id, __ATOMIC_SEQ_CST);
  mutex_unlock(cert->mutex);
  // A listener that refuses the identity is reported but does not undo the switch; the remaining
  // listeners and the endpoints still move on.
  for (u32 i = 0; i < cert->listener_count; i++) {
    if (!os_tcp_listener_set_tls(cert->listeners[i], identity->pkcs12, identity->pkcs12_len, cert_password(cert)))
      net_cert_fail(cert, "a TLS listener refused the new identity");
  }
  cert->served_count++;
  cert->current_not_after = identity->not_after;
  LOG_INFO("net", "net cert: serving certificate % (valid until %, % in the chain)", identity->id, identity->not_after,
           identity->chain_count);
}

// Creates a key and certificate without serving them: net_cert_init serves the result at once,
// net_cert_tick holds it as pending first. Returns null when key generation, writing or building
// fails.
NetCertIdentity* net_cert_self_signed(NetCert* cert, u64 now_s) {
  TempScope scope;
  ThreadContext* ctx = tctx_get();
  temp_scope_begin(&scope, ctx ? ctx->temp[0] : tctx_fallback_arena());
  u8 scalar[32], point[65];
  NetCertIdentity* id = nullptr;
  if (p256_keygen(&cert->rng, scalar, point)) {
    u8* der = (u8*)arena_alloc(scope.arena, 1024, 16, 1);
    const char* name = cert->config.name ? cert->config.name : "localhost";
    // Starting the validity 60 seconds in the past lets peers with slightly slow clocks accept the
    // certificate right away.
    u32 length = x509_write_self_signed(scalar, point, name, now_s - 60, NET_CERT_SELF_SIGNED_VALIDITY_S, &cert->rng, der, 1024);
    if (length) {
      const u8* certs[1] = {der};
      id = net_cert_build_identity(cert, certs, &length, 1, scalar, nullptr, 0);
    }
  }
  // The identity holds its own copy of the scalar by now, so the one on the stack is wiped on
  // success and failure alike.
  crypto_wipe(scalar, 32);
  temp_scope_end(&scope);
  return id;
}

// Loads the PEM pair and serves it if it changed. Returns 1 for unchanged input too. On 0 the
// identity served before stays in place, so a bad file does not interrupt service.
int net_cert_load_files(NetCert* cert) {
  u32 chain_length = 0, key_length = 0;
  char* chain = read_text(cert, cert->config.cert_path, cert->config.cert_env, &chain_length);
  char* key = read_text(cert, cert->config.key_path, cert->config.key_env, &key_length);
  u32 chain_cap = cert->config.cert_path ? 0 : NET_CERT_PEM_MAX;
  u32 key_cap = cert->config.key_path ? 0 : NET_CERT_PEM_MAX;
  if (!chain || !key) {
    release_text(cert, chain, chain_length, chain_cap);
    release_text(cert, key, key_length, key_cap);
    net_cert_fail(cert, "the certificate chain or key cannot be read");
    return 0;
  }
  u8 digest[32];
  HmacSha256Ctx hmac;
  hmac_sha256_init(&hmac, kFilesDigestKey, 14);
  hmac_sha256_update(&hmac, chain, chain_length);
  hmac_sha256_update(&hmac, key, key_length);
  hmac_sha256_final(&hmac, digest);
  // Unchanged text stops here; otherwise each poll would build a new identity and push it to the
  // listeners.
  if (cert->files_digest_valid && crypto_equal(digest, cert->files_digest, 32)) {
    release_text(cert, chain, chain_length, chain_cap);
    release_text(cert, key, key_length, key_cap);
    return 1;
  }

  // Base64 text is longer than the DER it encodes, so the PEM length is enough for the decoded
  // certificates together. They are packed back to back, with used marking the next free byte.
  u8* der = (u8*)cert_alloc(cert, chain_length);
  const u8* certs[NET_CERT_MAX_CHAIN];
  u32 lengths[NET_CERT_MAX_CHAIN];
  u32 count = 0, used = 0;
  for (u32 i = 0; i < NET_CERT_MAX_CHAIN; i++) {
    u32 n = pem_decode(chain, chain_length, "CERTIFICATE", i, der + used, chain_length - used);
    if (!n) break;
    certs[count] = der + used;
    lengths[count++] = n;
    used += n;
  }
  u8* key_der = (u8*)cert_alloc(cert, key_length);
  // Labels are tried in order until one decodes. PRIVATE KEY can hold either key type, so the
  // choice between P-256 and RSA rests on x509_parse_ec_key and not on the label.
  static const char* const kKeyLabels[3] = {"EC PRIVATE KEY", "PRIVATE KEY", "RSA PRIVATE KEY"};
  u32 key_der_length = 0;
  for (u32 i = 0; i < 3 && !key_der_length; i++) key_der_length = pem_decode(key, key_length, kKeyLabels[i], 0, key_der, key_length);
  u8 scalar[32];
  int is_p256 = key_der_length && x509_parse_ec_key(key_der, key_der_length, scalar);
  NetCertIdentity* id = nullptr;
  if (!count || !key_der_length) {
    net_cert_fail(cert, "the PEM holds no certificate or no private key");
  } else {
    id = net_cert_build_identity(cert, certs, lengths, count, is_p256 ? scalar : nullptr, key_der, key_der_length);
  }
  crypto_wipe(scalar, 32);
  crypto_wipe(key_der, key_length);
  cert_release(cert, key_der);
  cert_release(cert, der);
  release_text(cert, chain, chain_length, chain_cap);
  release_text(cert, key, key_length, key_cap);
  // The digest is stored after a successful build only, so a rejected pair, such as a new chain
  // beside an old key, is tried again at the next poll.
  if (!id) return 0;
  memcpy(cert->files_digest, digest, 32);
  cert->files_digest_valid = 1;
  net_cert_serve(cert, id);
  return 1;
}

// Builds the store and brings it up in the configured mode. The config strings are copied, so the
// caller need not keep them. Null is returned if the mode cannot start, after releasing what was
// set up.
NetCert* net_cert_init(const NetCertConfig* config, const Allocator* allocator, u64 now_us, u64 now_s) {
  NetCert* c = (NetCert*)allocator->alloc(allocator->ctx, sizeof(NetCert), 16, 1);
  // Has to come before the copies below, since cert_strdup allocates through c->allocator.
  c->allocator = *allocator;
  // Copies the caller's string pointers as well. Each one has to be replaced by a duplicate below,
  // or net_cert_free would release memory the store does not own.
  c->config = *config;
  NetCertConfig* k = &c->config;
  k->name = cert_strdup(c, config->name);
  k->cert_path = cert_strdup(c, config->cert_path);
  k->key_path = cert_strdup(c, config->key_path);
  k->cert_env = cert_strdup(c, config->cert_env);
  k->key_env = cert_strdup(c, config->key_env);
  k->acme_directory = cert_strdup(c, config->acme_directory);
  k->acme_contact = cert_strdup(c, config->acme_contact);
  k->acme_store = cert_strdup(c, config->acme_store);
  k->http01_address = cert_strdup(c, config->http01_address ? config->http01_address : "0.0.0.0");
  k->pkcs12_password = cert_strdup(c, config->pkcs12_password ? config->pkcs12_password : PKCS12_DEFAULT_PASSWORD);
  // Zero selects the default: retire after 30 seconds, rotate with 4 days left (345600 s), overlap
  // for 10 minutes, poll every 5 seconds.
  if (!k->retire_ms) k->retire_ms = 30000;
  if (!k->rotate_s) k->rotate_s = 345600;
  if (!k->overlap_s) k->overlap_s = 600;
  if (!k->poll_ms) k->poll_ms = 5000;
  if (!k->http01_port) k->http01_port = 80;
  c->mutex = mutex_create();
  crypto_rng_init(&c->rng);

  switch (k->mode) {
    case NET_CERT_SELF_SIGNED: {
      // A fresh certificate has NET_CERT_SELF_SIGNED_LIFETIME_S left: a rotate_s at or above that
      // would renew every overlap_s for ever.
      QX_ASSERTF((u64)k->rotate_s > 2ull * k->overlap_s && k->rotate_s < NET_CERT_SELF_SIGNED_LIFETIME_S,
                 "net cert: rotate_s must exceed twice overlap_s and stay under 14 days");
      NetCertIdentity* id = net_cert_self_signed(c, now_s);
      if (!id) break;
      net_cert_serve(c, id);
      return c;
    }
    case NET_CERT_FILES:
      // Both a chain source and a key source are needed, and the first load has to succeed. Later
      // failures, met while polling, are tolerated.
      if ((k->cert_path || k->cert_env) && (k->key_path || k->key_env) && net_cert_load_files(c)) {
        c->next_poll = now_us + (u64)k->poll_ms * 1000;
        return c;
      }
      break;
    case NET_CERT_ACME:
      // ACME needs the identifier, the CA's directory and the folder for keys and certificate.
      if (!k->name || !k->acme_directory || !k->acme_store) {
        net_cert_fail(c, "ACME mode needs name, acme_directory and acme_store");
        break;
      }
      // Unlike the other modes, this branch does not itself serve an identity, so callers should
      // ask net_cert_has_identity before relying on one.
      if (net_acme_account_key(c, now_us, now_s)) return c;
      break;
    default:
      break;
  }
  net_cert_free(c);
  return nullptr;
}

// Closes the listeners before freeing the identities they were given. Reference counts are not
// consulted, so endpoints must have stopped using their chain and key pointers by now.
void net_cert_free(NetCert* cert) {
  if (!cert) return;
  net_acme_free(cert);
  for (u32 i = 0; i < cert->listener_count; i++) os_tcp_listener_close(cert->listeners[i]);
  for (u32 i = 0; i < cert->identity_list_count; i++) net_cert_identity_free(cert, cert->identities[i]);
  cert_release(cert, cert->identities);
  NetCertConfig* k = &cert->config;
  // Has to name each string net_cert_init duplicates; the password is handled apart because it is
  // wiped first.
  const char* strings[] = {k->name, k->cert_path, k->key_path, k->cert_env, k->key_env, k->acme_directory,
                           k->acme_contact, k->acme_store, k->http01_address};
  for (const char* s : strings) cert_release(cert, (void*)s);
  if (k->pkcs12_password) {
    crypto_wipe((void*)k->pkcs12_password, (u32)strlen(k->pkcs12_password));
    cert_release(cert, (void*)k->pkcs12_password);
  }
  mutex_destroy(cert->mutex);
  crypto_wipe(&cert->rng, sizeof cert->rng);
  // The allocator lives inside the block being wiped, so it is copied out to make the final free
  // possible.
  Allocator a = cert->allocator;
  crypto_wipe(cert, sizeof *cert);
  a.free(a.ctx, cert);
}

// Drives rotation, file polling or ACME, then retires unused identities, so it has to be called
// regularly. With the default overlap, a self-signed replacement made at second 1000 is announced
// as pending, served from 1600, and the old digest is reported until 2200.
void net_cert_tick(NetCert* cert, u64 now_us, u64 now_s) {
  NetCertConfig* k = &cert->config;
  if (k->mode == NET_CERT_SELF_SIGNED) {
    if (!cert->pending) {
      if (cert->current && cert->current->not_after < now_s + k->rotate_s) {
        // If creation fails, pending stays null and the next tick tries again.
        cert->pending = net_cert_self_signed(cert, now_s);
        cert->switch_at = now_s + k->overlap_s;
      }
    } else if (now_s >= cert->switch_at) {
      // Taken before net_cert_serve replaces current. The digest is copied because the old
      // identity may be retired long before the overlap ends.
      memcpy(cert->previous_digest, cert->current->digest, 32);
      cert->previous_until = now_s + k->overlap_s;
      net_cert_serve(cert, cert->pending);
      cert->pending = nullptr;
    }
    if (cert->previous_until && now_s >= cert->previous_until) cert->previous_until = 0;
  } else if (k->mode == NET_CERT_FILES) {
    // Polling needs at least one path; a pair given wholly through the environment is read at
    // start-up only. The next poll is scheduled whether or not the load succeeds.
    if ((k->cert_path || k->key_path) && now_us >= cert->next_poll) {
      net_cert_load_files(cert);
      cert->next_poll = now_us + (u64)k->poll_ms * 1000;
    }
  } else if (k->mode == NET_CERT_ACME) {
    net_acme_http(cert, now_us, now_s);
  }
  // Endpoints change refs under this mutex, so a count read as 0 cannot rise before the identity
  // is freed.
  mutex_lock(cert->mutex);
  for (u32 i = 0; i < cert->identity_list_count;) {
    NetCertIdentity* id = cert->identities[i];
    if (id == cert->current || id == cert->pending || id->refs > 0) {
      // An identity in use again loses its release time, so its waiting period starts afresh when
      // it is next let go.
      id->released_at = 0;
      i++;
      continue;
    }
    if (!id->released_at) id->released_at = now_us;
    // Idle time is in microseconds: a retire_ms of 30000 means 30,000,000. The clock starts at the
    // first tick that finds the identity unused.
    if (now_us - id->released_at >= (u64)k->retire_ms * 1000) {
      net_cert_identity_free(cert, id);
      // The last entry fills the gap, and i stays put so that the moved entry is examined in this
      // same pass.
      cert->identities[i] = cert->identities[--cert->identity_list_count];
      continue;
    }
    i++;
  }
  cert->identity_count = cert->identity_list_count;
  mutex_unlock(cert->mutex);
}

int net_cert_has_identity(NetCert* cert) { return cert->current != nullptr; }

// Reports the upcoming, current and just replaced digests, so a peer pinning them can connect on
// either side of a switch. Returns how many were written; a small capacity drops the later ones
// first.
u32 net_cert_fingerprint(NetCert* cert, u8 (*digests)[32], u32 capacity) {
  u32 n = 0;
  if (cert->pending && n < capacity) memcpy(digests[n++], cert->pending->digest, 32);
  if (cert->current && n < capacity) memcpy(digests[n++], cert->current->digest, 32);
  if (cert->previous_until && n < capacity) memcpy(digests[n++], cert->previous_digest, 32);
  return n;
}

// Needs an identity to be served already. The store keeps the listener, passes it later identities
// through net_cert_serve and closes it in net_cert_free.
TcpListener* net_cert_tls_listen(NetCert* cert, const char* address, u16 port) {
  if (!cert->current || cert->listener_count >= NET_CERT_MAX_LISTENERS) return nullptr;
  TcpListener* l = os_tcp_listen_tls(address, port, cert->current->pkcs12, cert->current->pkcs12_len, cert_password(cert));
  if (l) cert->listeners[cert->listener_count++] = l;
  return l;
}

// Moves an endpoint to the current identity. The usual case, with the endpoint's id equal to the
// generation, costs one atomic load and no lock.
void net_endpoint_refresh_cert(NetEndpointCert* endpoint) {
  NetCert* cert = endpoint->cert;
  if (!cert) return;
  u32 generation = __atomic_load_n(&cert->generation, __ATOMIC_ACQUIRE);
  if (generation == 0) return;
  if (endpoint->cert_identity && endpoint->cert_identity->id == generation) return;
  // Reading current and raising refs happen under one lock, so net_cert_tick cannot retire the
  // identity in between. Dropping the old reference lets that identity's retirement begin.
  mutex_lock(cert->mutex);
  NetCertIdentity* id = cert->current;
  id->refs++;
  if (endpoint->cert_identity) endpoint->cert_identity->refs--;
  mutex_unlock(cert->mutex);
  endpoint->cert_identity = id;
  // These pointers reach into the identity and stay valid while the endpoint holds its reference.
  // Just one of the two key pointers is set, matching the leaf's key type.
  endpoint->tls_cert_chain = id->chain;
  endpoint->tls_cert_count = id->chain_count;
  endpoint->tls_p256_key = id->rsa_key ? nullptr : id->p256_key;
  endpoint->tls_rsa_key = id->rsa_key;
}
