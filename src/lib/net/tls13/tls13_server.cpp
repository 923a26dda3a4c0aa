// The server role: ClientHello parsing and choices, HelloRetryRequest, ServerHello and the
// server's flight (EncryptedExtensions, Certificate, CertificateVerify, Finished).
#include <string.h>

#include "lib/crypto/crypto.h"
#include "lib/net/tls13/tls13.h"
#include "lib/net/tls13/tls13_shared.h"
#include "os/core/os_thread_context.h"

namespace {

// The position doubles as a preference rank: callers compare results, and the lower index wins.
i32 index_of(const u16* list, u32 count, u16 v) {
  for (u32 i = 0; i < count; i++)
    if (list[i] == v) return (i32)i;
  return -1;
}

// Whether a u16 list (a reader over its entries) holds v.
int list_has(WireReader list, u16 v) {
  // The reader is passed by value, so the caller's own list stays where it was and can be searched
  // again.
  while (list.pos + 1 < list.end) {
    if (wire_read_u16(&list) == v) return 1;
  }
  return 0;
}

}  // namespace

// Checks the hello and records the server's choices in s. The session id, share and list readers
// in s point into the message, so its bytes must outlive s. It also writes the client random and
// the peer's transport parameters to conn. On success either share_group or retry_group is set.
int tls13_parse_client_hello(Tls13Conn* conn, WireReader* body, Tls13ClientHelloSummary* s) {
  Tls13Config* c = &conn->config;
  // Zero stands for "none" in chosen_suite, share_group and retry_group, and the checks below
  // depend on that.
  memset(s, 0, sizeof *s);
  u16 version = wire_read_u16(body);
  if (body->failed) return tls13_fail(conn, TLS13_ALERT_DECODE_ERROR);
  // TLS 1.3 freezes this field at 0x0303; the real version is offered in extension 43.
  if (version != 0x0303) return tls13_fail(conn, TLS13_ALERT_PROTOCOL_VERSION);
  const u8* random = wire_read_bytes(body, 32);
  WireReader session = wire_read_vector(body, WIRE_LEN_U8);
  WireReader suites = wire_read_vector(body, WIRE_LEN_U16);
  WireReader compression = wire_read_vector(body, WIRE_LEN_U8);
  WireReader exts = wire_read_vector(body, WIRE_LEN_U16);
  u32 suites_len = (u32)(suites.end - suites.pos);
  // One check covers all the reads above, so none of their results may be used before it. Suites
  // are two bytes each, hence the odd-length test.
  if (body->failed || body->pos != body->end || session.end - session.pos > 32 || suites_len == 0 || (suites_len & 1))
    return tls13_fail(conn, TLS13_ALERT_DECODE_ERROR);
  // TLS 1.3 allows exactly one compression method, null.
  if (compression.end - compression.pos != 1 || compression.pos[0] != 0)
    return tls13_fail(conn, TLS13_ALERT_ILLEGAL_PARAMETER);
  // A second hello after a retry does not replace the random, so key log entries carry the one
  // from the first hello.
  if (!conn->retried) memcpy(conn->client_random, random, 32);
  s->session_id = session.pos;
  s->session_id_len = (u32)(session.end - session.pos);
  // suite_count means "nothing found yet". With server suites {A, B} and a client offering B then
  // A, best goes 2, 1, 0 and A is chosen: the client's order has no influence.
  i32 best = c->suite_count;
  while (suites.pos < suites.end) {
    u16 suite = wire_read_u16(&suites);
    i32 at = index_of(c->suites, c->suite_count, suite);
    if (at >= 0 && at < best) best = at, s->chosen_suite = suite;
  }

  Tls13ExtSeen seen = {};
  while (exts.pos < exts.end) {
    u16 type = wire_read_u16(&exts);
    WireReader e = wire_read_vector(&exts, WIRE_LEN_U16);
    if (exts.failed) return tls13_fail(conn, TLS13_ALERT_DECODE_ERROR);
    if (!tls13_ext_seen_add(&seen, type)) return tls13_fail(conn, TLS13_ALERT_ILLEGAL_PARAMETER);
    // Type 41 is accepted only as the last extension, which is the TLS 1.3 rule for
    // pre_shared_key.
    if (type == 41 && exts.pos != exts.end) return tls13_fail(conn, TLS13_ALERT_ILLEGAL_PARAMETER);
    switch (type) {
      case 10: {
        WireReader list = wire_read_vector(&e, WIRE_LEN_U16);
        u32 n = (u32)(list.end - list.pos);
        if (e.failed || n == 0 || (n & 1)) return tls13_fail(conn, TLS13_ALERT_DECODE_ERROR);
        s->groups_present = 1;
        s->groups = list;
        break;
      }
      case 13: {
        WireReader list = wire_read_vector(&e, WIRE_LEN_U16);
        u32 n = (u32)(list.end - list.pos);
        if (e.failed || n == 0 || (n & 1)) return tls13_fail(conn, TLS13_ALERT_DECODE_ERROR);
        s->signature_algorithms_present = 1;
        s->ecdsa_offered = list_has(list, 0x0403);
        s->rsa_pss_offered = list_has(list, 0x0804);
        break;
      }
      case 16: {
        WireReader list = wire_read_vector(&e, WIRE_LEN_U16);
        if (e.failed || list.pos == list.end) return tls13_fail(conn, TLS13_ALERT_DECODE_ERROR);
        s->alpn_present = 1;
        s->alpn = list;
        break;
      }
      case 43: {
        WireReader list = wire_read_vector(&e, WIRE_LEN_U8);
        u32 n = (u32)(list.end - list.pos);
        if (e.failed || n == 0 || (n & 1)) return tls13_fail(conn, TLS13_ALERT_DECODE_ERROR);
        s->tls13_offered = list_has(list, 0x0304);
        break;
      }
      // Only noted here; tls13_server_on_client_hello refuses it, because the retry this server
      // writes contains no cookie.
      case 44: s->cookie_present = 1; break;
      case 51: {
        WireReader list = wire_read_vector(&e, WIRE_LEN_U16);
        // An empty list is accepted: the client then simply has no usable share, which leads to a
        // retry.
        if (e.failed) return tls13_fail(conn, TLS13_ALERT_DECODE_ERROR);
        s->key_share_present = 1;
        s->key_shares = list;
        break;
      }
      case 57: {
        u32 n = (u32)(e.end - e.pos);
        // The length must be checked before the copy into the connection's buffer.
        if (n > TLS13_MAX_TRANSPORT_PARAMS) return tls13_fail(conn, TLS13_ALERT_ILLEGAL_PARAMETER);
        memcpy(conn->peer_transport_params, e.pos, n);
        conn->peer_transport_params_len = n;
        s->transport_params_present = 1;
        break;
      }
      default: break;
    }
  }
  // Tested first, so a client without TLS 1.3 gets protocol_version and not a complaint about
  // extensions it could not know.
  if (!s->tls13_offered) return tls13_fail(conn, TLS13_ALERT_PROTOCOL_VERSION);
  if (!s->chosen_suite) return tls13_fail(conn, TLS13_ALERT_HANDSHAKE_FAILURE);
  if (!s->groups_present || !s->key_share_present || !s->signature_algorithms_present)
    return tls13_fail(conn, TLS13_ALERT_MISSING_EXTENSION);
  // The configured key type decides which signature scheme the client must have offered, and
  // tls13_server_write_flight branches on the same rsa_key.
  if (!(c->rsa_key ? s->rsa_pss_offered : s->ecdsa_offered)) return tls13_fail(conn, TLS13_ALERT_HANDSHAKE_FAILURE);
  if (!s->transport_params_present) return tls13_fail(conn, TLS13_ALERT_MISSING_EXTENSION);
  if (!s->alpn_present) return tls13_fail(conn, TLS13_ALERT_NO_APPLICATION_PROTOCOL);

  // Key shares: the server's most preferred group among them.
  WireReader shares = s->key_shares;
  u16 share_groups[32];
  u32 share_count = 0;
  // Same ranking as for the suites: group_count means none, and a lower index replaces a higher
  // one.
  i32 best_group = c->group_count;
  while (shares.pos < shares.end) {
    u16 group = wire_read_u16(&shares);
    WireReader kx = wire_read_vector(&shares, WIRE_LEN_U16);
    if (shares.failed || kx.pos == kx.end) return tls13_fail(conn, TLS13_ALERT_DECODE_ERROR);
    for (u32 i = 0; i < share_count; i++)
      if (share_groups[i] == group) return tls13_fail(conn, TLS13_ALERT_ILLEGAL_PARAMETER);
    if (share_count < 32) share_groups[share_count++] = group;
    // A share is only valid for a group the client also listed as supported.
    if (!list_has(s->groups, group)) return tls13_fail(conn, TLS13_ALERT_ILLEGAL_PARAMETER);
    i32 at = index_of(c->groups, c->group_count, group);
    if (at >= 0 && at < best_group) {
      best_group = at;
      s->share_group = group;
      s->share = kx.pos;
      s->share_len = (u32)(kx.end - kx.pos);
    }
  }
  // No share matched a configured group, so the server's first group that the client supports is
  // requested instead. With none in common the handshake ends.
  if (!s->share_group) {
    for (u32 i = 0; i < c->group_count && !s->retry_group; i++)
      if (list_has(s->groups, c->groups[i])) s->retry_group = c->groups[i];
    if (!s->retry_group) return tls13_fail(conn, TLS13_ALERT_HANDSHAKE_FAILURE);
  }
  return 1;
}

// Writes a ServerHello or, when retry is set, a HelloRetryRequest. The two have the same layout
// and differ in the random and the key_share body. conn->suite and conn->group must be set
// beforehand. The transcript and o->len change only after the whole message fitted.
int tls13_server_write_hello(Tls13Conn* conn, const Tls13ClientHelloSummary* s, const u8* share, u32 share_len, int retry) {
  Tls13Output* o = &conn->out[0];
  u8* start = o->data + o->len;
  WireWriter w = wire_writer(start, o->cap - o->len);
  wire_write_u8(&w, 2);
  // Remembers where the length goes; it is filled in once the end of the message is known.
  u8* body_len = w.pos;
  wire_write_u24(&w, 0);
  wire_write_u16(&w, 0x0303);
  if (retry) {
    wire_write_bytes(&w, kTls13HrrRandom, 32);
  } else if (wire_room(&w) >= 32) {
    // The generator writes straight into the output, past the writer's own bounds check, which is
    // why the room is tested first.
    crypto_rng_fill(conn->rng, w.pos, 32);
    w.pos += 32;
  } else {
    w.failed = 1;
  }
  // The client's session id is echoed back unchanged, as TLS 1.3 requires.
  wire_write_u8(&w, s->session_id_len);
  wire_write_bytes(&w, s->session_id, s->session_id_len);
  wire_write_u16(&w, conn->suite);
  wire_write_u8(&w, 0);
  u8* ext_len = w.pos;
  wire_write_u16(&w, 0);
  static const u8 kVersion[] = {0x00, 0x2B, 0x00, 0x02, 0x03, 0x04};
  wire_write_bytes(&w, kVersion, sizeof kVersion);
  wire_write_u16(&w, 0x0033);
  if (retry) {
    // A retry names only the wanted group, so the body is two bytes with no key.
    wire_write_u16(&w, 2);
    wire_write_u16(&w, conn->group);
  } else {
    // Group and key length take two bytes each: an X25519 share of 32 gives an extension length of
    // 36.
    wire_write_u16(&w, share_len + 4);
    wire_write_u16(&w, conn->group);
    wire_write_u16(&w, share_len);
    wire_write_bytes(&w, share, share_len);
  }
  if (w.failed || !tls13_patch_length(ext_len, 2, w.pos) || !tls13_patch_length(body_len, 3, w.pos))
    return tls13_fail(conn, TLS13_ALERT_INTERNAL_ERROR);
  u32 size = (u32)(w.pos - start);
  sha256_update(&conn->transcript, start, size);
  o->len += size;
  return 1;
}

// Writes the four messages after ServerHello to out[1]. The handshake secrets must already be
// derived and alpn_index chosen. Each message is hashed as soon as it is complete, because
// CertificateVerify and Finished cover what came before them.
int tls13_server_write_flight(Tls13Conn* conn) {
  Tls13Config* c = &conn->config;
  Tls13Output* o = &conn->out[1];
  // EncryptedExtensions.
  u8* start = o->data + o->len;
  WireWriter w = wire_writer(start, o->cap - o->len);
  const NetBytes* alpn = &c->alpn[conn->alpn_index];
  wire_write_u8(&w, 8);
  u8* ee_len = w.pos;
  wire_write_u24(&w, 0);
  u8* exts = w.pos;
  wire_write_u16(&w, 0);
  wire_write_u16(&w, 0x0010);
  // Three nested lengths: for a two-byte name such as "h2" they are 5 for the extension, 3 for the
  // list and 2 for the name.
  wire_write_u16(&w, alpn->length + 3);
  wire_write_u16(&w, alpn->length + 1);
  wire_write_u8(&w, alpn->length);
  wire_write_bytes(&w, alpn->data, alpn->length);
  wire_write_u16(&w, 0x0039);
  wire_write_u16(&w, c->transport_params_len);
  wire_write_bytes(&w, c->transport_params, c->transport_params_len);
  if (w.failed || !tls13_patch_length(exts, 2, w.pos) || !tls13_patch_length(ee_len, 3, w.pos))
    return tls13_fail(conn, TLS13_ALERT_INTERNAL_ERROR);
  sha256_update(&conn->transcript, start, (u32)(w.pos - start));
  // Certificate.
  u8* cert_start = w.pos;
  wire_write_u8(&w, 11);
  u8* cert_len = w.pos;
  wire_write_u24(&w, 0);
  // An empty request context, as this certificate does not answer a CertificateRequest.
  wire_write_u8(&w, 0);
  u8* list_len = w.pos;
  wire_write_u24(&w, 0);
  for (u32 i = 0; i < c->cert_count; i++) {
    wire_write_u24(&w, c->cert_chain[i].length);
    wire_write_bytes(&w, c->cert_chain[i].data, c->cert_chain[i].length);
    // Each certificate entry ends with its own extension list, left empty here.
    wire_write_u16(&w, 0);
  }
  if (w.failed || !tls13_patch_length(list_len, 3, w.pos) || !tls13_patch_length(cert_len, 3, w.pos))
    return tls13_fail(conn, TLS13_ALERT_INTERNAL_ERROR);
  sha256_update(&conn->transcript, cert_start, (u32)(w.pos - cert_start));
  // CertificateVerify.
  u8 hash[32], digest[32];
  // Must be taken here, after Certificate and before CertificateVerify, since the signature covers
  // exactly that span.
  tls13_transcript_hash(conn, hash);
  tls13_cert_verify_digest(digest, hash, 1);
  u8* cv_start = w.pos;
  wire_write_u8(&w, 15);
  u8* cv_len = w.pos;
  wire_write_u24(&w, 0);
  if (c->rsa_key) {
    // rsa_sign needs more scratch than a thread without a lane context has: such a thread ends
    // the handshake with internal_error instead of stopping the program.
    ThreadContext* ctx = tctx_get();
    if (!ctx) return tls13_fail(conn, TLS13_ALERT_INTERNAL_ERROR);
    TempScope scope;
    // temp[1] is used because tls13_server_on_client_hello still holds its key exchange scratch in
    // temp[0].
    temp_scope_begin(&scope, ctx->temp[1]);
    u8* sig = (u8*)arena_alloc(scope.arena, 512, 16, 0);
    u32 n = rsa_sign(c->rsa_key, digest, conn->rng, sig, 512);
    wire_write_u16(&w, 0x0804);
    wire_write_u16(&w, n);
    wire_write_bytes(&w, sig, n);
    temp_scope_end(&scope);
    // Tested after the scope is closed, so a failed signature does not leave it open.
    if (!n) return tls13_fail(conn, TLS13_ALERT_INTERNAL_ERROR);
  } else {
    u8 raw[64], der[ECDSA_P256_DER_MAX_BYTES];
    if (!c->ecdsa_key || !ecdsa_p256_sign(c->ecdsa_key, digest, conn->rng, raw)) return tls13_fail(conn, TLS13_ALERT_INTERNAL_ERROR);
    // The signer returns a raw 64-byte pair, while TLS carries ECDSA signatures in DER, whose
    // length varies.
    u32 n = ecdsa_sig_to_der(raw, der);
    wire_write_u16(&w, 0x0403);
    wire_write_u16(&w, n);
    wire_write_bytes(&w, der, n);
  }
  if (w.failed || !tls13_patch_length(cv_len, 3, w.pos)) return tls13_fail(conn, TLS13_ALERT_INTERNAL_ERROR);
  sha256_update(&conn->transcript, cv_start, (u32)(w.pos - cv_start));
  // Must come before tls13_write_finished, which appends at o->len and would otherwise overwrite
  // these messages.
  o->len += (u32)(w.pos - start);
  return tls13_write_finished(conn, 1, conn->write_secrets[0]);
}

// Handles the first hello and the one that follows a retry. It ends in one of three ways: a
// failure, a HelloRetryRequest that leaves the state unchanged, or the full server flight with
// application secrets derived.
int tls13_server_on_client_hello(Tls13Conn* conn, WireReader* body, const u8* message, u32 message_len) {
  Tls13Config* c = &conn->config;
  Tls13ClientHelloSummary s;
  if (!tls13_parse_client_hello(conn, body, &s)) return 0;
  if (s.cookie_present) return tls13_fail(conn, TLS13_ALERT_ILLEGAL_PARAMETER);
  // The second hello must bring a share for the requested group and lead to the same suite. A
  // missing share has group 0 and fails here too, so there is at most one retry.
  if (conn->retried && (s.share_group != conn->group || s.chosen_suite != conn->suite))
    return tls13_fail(conn, TLS13_ALERT_ILLEGAL_PARAMETER);
  if (!s.share_group) {
    conn->suite = s.chosen_suite;
    conn->group = s.retry_group;
    conn->retried = 1;
    sha256_update(&conn->transcript, message, message_len);
    // The first hello has to be folded into its hash before the retry message is added to the
    // transcript.
    tls13_transcript_restart(conn);
    return tls13_server_write_hello(conn, &s, nullptr, 0, 1);
  }
  // ALPN: the server's order decides.
  conn->alpn_index = -1;
  for (u32 i = 0; i < c->alpn_count && conn->alpn_index < 0; i++) {
    WireReader list = s.alpn;
    while (list.pos < list.end) {
      WireReader name = wire_read_vector(&list, WIRE_LEN_U8);
      if (list.failed || name.pos == name.end) return tls13_fail(conn, TLS13_ALERT_DECODE_ERROR);
      if ((u32)(name.end - name.pos) == c->alpn[i].length && memcmp(name.pos, c->alpn[i].data, c->alpn[i].length) == 0) {
        conn->alpn_index = (i32)i;
        break;
      }
    }
  }
  if (conn->alpn_index < 0) return tls13_fail(conn, TLS13_ALERT_NO_APPLICATION_PROTOCOL);
  conn->suite = s.chosen_suite;
  conn->group = s.share_group;
  // Placed after the retry branch so that each hello enters the transcript once, and before
  // ServerHello is written.
  sha256_update(&conn->transcript, message, message_len);
  // 65 is an uncompressed P-256 point, and 1216 is the 1184-byte ML-KEM-768 key followed by a
  // 32-byte X25519 key.
  u32 expect = s.share_group == TLS13_GROUP_X25519 ? 32 : s.share_group == TLS13_GROUP_SECP256R1 ? 65 : 1216;
  // The key exchange calls below read fixed sizes from s.share, so the length must match exactly.
  if (s.share_len != expect) return tls13_fail(conn, TLS13_ALERT_ILLEGAL_PARAMETER);

  // Key exchange in wiped scratch memory: private key, share and shared secret.
  ThreadContext* ctx = tctx_get();
  TempScope scope;
  temp_scope_begin(&scope, ctx ? ctx->temp[0] : tctx_fallback_arena());
  // 32 for the private key, 64 for the shared secret and 1120 for the largest share add up to
  // 1216.
  u8* scratch = (u8*)arena_alloc(scope.arena, 1216, 16, 1);
  u8* priv = scratch;             // 32
  u8* shared = scratch + 32;      // 64
  u8* share = scratch + 96;       // up to 1120
  u32 share_len = 0, shared_len = 32;
  int ok = 0;
  if (s.share_group == TLS13_GROUP_SECP256R1) {
    ok = p256_keygen(conn->rng, priv, share) && p256_ecdh(priv, s.share, shared);
    share_len = 65;
  } else if (s.share_group == TLS13_GROUP_X25519) {
    crypto_rng_fill(conn->rng, priv, 32);
    x25519_public_key(share, priv);
    ok = x25519_shared(shared, priv, s.share);
    share_len = 32;
  } else {
    // In the hybrid group the ML-KEM part comes first in the share and in the secret, and X25519
    // follows. Both peers must join the halves in this order to derive the same keys.
    ok = mlkem768_encaps(conn->rng, s.share, MLKEM768_EK_BYTES, share, shared);
    crypto_rng_fill(conn->rng, priv, 32);
    x25519_public_key(share + MLKEM768_CT_BYTES, priv);
    ok = ok && x25519_shared(shared + 32, priv, s.share + MLKEM768_EK_BYTES);
    share_len = 1120;
    shared_len = 64;
  }
  if (!ok) {
    tls13_fail(conn, TLS13_ALERT_ILLEGAL_PARAMETER);
  } else if (tls13_server_write_hello(conn, &s, share, share_len, 0)) {
    // Runs after ServerHello has joined the transcript and before the flight, whose Finished is
    // keyed with write_secrets[0].
    tls13_derive_handshake_secrets(conn, shared, shared_len);
    ok = tls13_server_write_flight(conn);
  } else {
    // The failed write has already reported its alert, so only the result is cleared.
    ok = 0;
  }
  // Success and failure both pass through here, so the private key and shared secret are erased
  // before the arena memory is released.
  crypto_wipe(scratch, 1216);
  temp_scope_end(&scope);
  if (!ok) return 0;
  // The application secrets cover the server's Finished, so they can only be derived once the
  // flight is written.
  tls13_derive_application_secrets(conn);
  conn->state = TLS13_SERVER_WAIT_FINISHED;
  conn->in_level = 1;
  return 1;
}
