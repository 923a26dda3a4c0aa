// The TLS 1.3 connection record, the input path and dispatcher, and the client role.
#include <string.h>

#include "lib/crypto/crypto.h"
#include "lib/net/tls13/tls13.h"
#include "lib/net/tls13/tls13_shared.h"

namespace {

// A zero size yields null without reaching the allocator, so an empty buffer needs no special case
// at the call sites.
u8* conn_alloc(Tls13Conn* conn, u32 size) {
  if (!size) return nullptr;
  return (u8*)conn->allocator->alloc(conn->allocator->ctx, size, 16, 0);
}
// Accepting null lets tls13_conn_free pass every pointer without testing it, including
// out[2].data, which tls13_conn_init leaves null.
void conn_free(Tls13Conn* conn, void* p) {
  if (p) conn->allocator->free(conn->allocator->ctx, p);
}

int in_list(const u16* list, u32 count, u16 v) {
  for (u32 i = 0; i < count; i++)
    if (list[i] == v) return 1;
  return 0;
}

}  // namespace

// The first alert is kept and later ones are dropped, so the recorded value names the original
// cause. The constant 0 result lets a handler fail and return in one statement.
int tls13_fail(Tls13Conn* conn, u8 alert) {
  if (!conn->alert) conn->alert = alert;
  return 0;
}

// The configuration is copied by plain assignment, so the arrays inside it are duplicated, but the
// ALPN data, transport parameters, certificate chain, keys and server name stay the caller's
// memory and must outlive their use here. Clearing the record first matters too: tls13_conn_free
// relies on unallocated pointers being null, and tls13_input on alert being 0.
void tls13_conn_init(Tls13Conn* conn, const Tls13Config* config, CryptoRng* rng, const Allocator* allocator) {
  memset(conn, 0, sizeof *conn);
  conn->config = *config;
  conn->rng = rng;
  conn->allocator = allocator;
  Tls13Config* c = &conn->config;
  // With no suites configured both are offered, the faster one for this CPU first: AES-GCM when
  // AES instructions exist, ChaCha20-Poly1305 otherwise.
  if (c->suite_count == 0) {
    int aes = (crypto_cpu_features() & CRYPTO_CPU_AES) != 0;
    c->suites[0] = aes ? TLS13_AES_128_GCM_SHA256 : TLS13_CHACHA20_POLY1305_SHA256;
    c->suites[1] = aes ? TLS13_CHACHA20_POLY1305_SHA256 : TLS13_AES_128_GCM_SHA256;
    c->suite_count = 2;
  }
  tls13_sha256_init(&conn->transcript);
  conn->in_level = 0;
  conn->state = c->is_server ? TLS13_SERVER_WAIT_CH : TLS13_CLIENT_IDLE;
  // Index 0 is a valid ALPN choice, so -1 has to mean that none has been agreed.
  conn->alpn_index = -1;
  conn->msg_cap = 4096;
  conn->msg_buf = conn_alloc(conn, conn->msg_cap);
  if (c->is_server) {
    conn->out[0].cap = 1888;
    u32 chain = 0;
    // Each certificate costs its DER bytes plus 5: a 3-byte length before it and a 2-byte
    // extensions length after it. Certificates of 600 and 900 bytes add up to 1510.
    for (u32 i = 0; i < c->cert_count; i++) chain += c->cert_chain[i].length + 5;
    conn->out[1].cap = c->transport_params_len + chain + 1024;
  } else {
    // Transport parameters count twice because a retry appends a second ClientHello to the same
    // buffer, and each hello carries them in full.
    conn->out[0].cap = 2 * c->transport_params_len + 4610;
    // The client's own message at this level is Finished, a 4-byte header and a 32-byte MAC, so 64
    // bytes hold it.
    conn->out[1].cap = 64;
  }
  conn->out[0].data = conn_alloc(conn, conn->out[0].cap);
  conn->out[1].data = conn_alloc(conn, conn->out[1].cap);
  conn->peer_transport_params = conn_alloc(conn, TLS13_MAX_TRANSPORT_PARAMS);
  if (!c->is_server) {
    crypto_rng_fill(rng, conn->client_random, 32);
    // The ML-KEM decapsulation key is too large to sit in the record, so it gets a buffer only
    // when the hybrid group is configured. Code that uses the group checks this pointer first.
    if (in_list(c->groups, c->group_count, TLS13_GROUP_X25519MLKEM768)) conn->mlkem_secret = conn_alloc(conn, MLKEM768_DK_BYTES);
  }
}

void tls13_conn_free(Tls13Conn* conn) {
  conn_free(conn, conn->msg_buf);
  for (Tls13Output& o : conn->out) conn_free(conn, o.data);
  conn_free(conn, conn->peer_transport_params);
  // This secret lives outside the record, so the final wipe of conn does not reach it and it must
  // be cleared before its memory goes back.
  if (conn->mlkem_secret) {
    crypto_wipe(conn->mlkem_secret, MLKEM768_DK_BYTES);
    conn_free(conn, conn->mlkem_secret);
  }
  conn_free(conn, conn->cookie);
  // Comes last because conn_free reads the allocator, and the calls above read their pointers,
  // from the record being erased.
  crypto_wipe(conn, sizeof *conn);
}

int tls13_client_start(Tls13Conn* conn) {
  Tls13Config* c = &conn->config;
  if (!c->alpn_count || !c->group_count || !c->pinned_count) return tls13_fail(conn, TLS13_ALERT_INTERNAL_ERROR);
  // The count is normalised here and stored back, since the ServerHello checks later treat the
  // first key_share_count entries of groups as the ones that got a share. Unset becomes 1, and 3
  // with two groups becomes 2.
  if (!c->key_share_count) c->key_share_count = 1;
  if (c->key_share_count > c->group_count) c->key_share_count = c->group_count;
  conn->state = TLS13_CLIENT_WAIT_SH;
  return tls13_client_write_hello(conn, 0);
}

// Group 0 means a first hello with shares for the first key_share_count groups; any other value
// means a retry with one share for that group. The message is built in place behind whatever
// out[0] already holds, with zero lengths patched once the contents are known. The output length
// and the transcript advance only at the end, so a failure leaves no half-written hello counted.
int tls13_client_write_hello(Tls13Conn* conn, u16 group) {
  Tls13Config* c = &conn->config;
  Tls13Output* o = &conn->out[0];
  u8* start = o->data + o->len;
  WireWriter w = wire_writer(start, o->cap - o->len);
  wire_write_u8(&w, 1);
  u8* body_len = w.pos;
  wire_write_u24(&w, 0);
  wire_write_u16(&w, 0x0303);
  wire_write_bytes(&w, conn->client_random, 32);
  // The legacy session id is empty, which is why tls13_client_on_server_hello rejects a reply that
  // echoes anything else.
  wire_write_u8(&w, 0);
  wire_write_u16(&w, 2 * c->suite_count);
  for (u32 i = 0; i < c->suite_count; i++) wire_write_u16(&w, c->suites[i]);
  wire_write_u16(&w, 0x0100);
  u8* ext_len = w.pos;
  wire_write_u16(&w, 0);
  int ok = 1;
  if (c->server_name) {
    u32 n = (u32)strlen(c->server_name);
    // The extension body is the name plus 5 bytes of framing and its length must fit in 16 bits.
    // An 11-byte name gives lengths 16, 14 and 11 for the extension, the list and the name.
    if (n > 0xFFFF - 5) return tls13_fail(conn, TLS13_ALERT_INTERNAL_ERROR);
    wire_write_u16(&w, 0x0000);
    wire_write_u16(&w, n + 5);
    wire_write_u16(&w, n + 3);
    wire_write_u8(&w, 0);
    wire_write_u16(&w, n);
    wire_write_bytes(&w, c->server_name, n);
  }
  wire_write_u16(&w, 0x000A);
  wire_write_u16(&w, 2 * c->group_count + 2);
  wire_write_u16(&w, 2 * c->group_count);
  for (u32 i = 0; i < c->group_count; i++) wire_write_u16(&w, c->groups[i]);
  // The schemes offered, 0x0403 and 0x0804, are the two that tls13_client_on_certificate_verify
  // accepts. Adding one here needs a matching verifier there.
  static const u8 kSigAlgs[] = {0x00, 0x0D, 0x00, 0x06, 0x00, 0x04, 0x04, 0x03, 0x08, 0x04};
  wire_write_bytes(&w, kSigAlgs, sizeof kSigAlgs);
  static const u8 kVersions[] = {0x00, 0x2B, 0x00, 0x03, 0x02, 0x03, 0x04};
  wire_write_bytes(&w, kVersions, sizeof kVersions);
  wire_write_u16(&w, 0x0010);
  u8* alpn_ext = w.pos;
  wire_write_u16(&w, 0);
  u8* alpn_list = w.pos;
  wire_write_u16(&w, 0);
  for (u32 i = 0; i < c->alpn_count; i++) {
    // An ALPN name has a one-byte length prefix, so a longer name marks the hello as failed
    // instead of going out with a truncated length.
    if (c->alpn[i].length > 255) ok = 0;
    wire_write_u8(&w, c->alpn[i].length);
    wire_write_bytes(&w, c->alpn[i].data, c->alpn[i].length);
  }
  if (!w.failed) ok &= tls13_patch_length(alpn_list, 2, w.pos) & tls13_patch_length(alpn_ext, 2, w.pos);
  // Set only after a HelloRetryRequest that carried a cookie, which the second hello must return
  // unchanged.
  if (conn->cookie_len) {
    wire_write_u16(&w, 0x002C);
    wire_write_u16(&w, conn->cookie_len + 2);
    wire_write_u16(&w, conn->cookie_len);
    wire_write_bytes(&w, conn->cookie, conn->cookie_len);
  }
  wire_write_u16(&w, 0x0039);
  wire_write_u16(&w, c->transport_params_len);
  wire_write_bytes(&w, c->transport_params, c->transport_params_len);
  wire_write_u16(&w, 0x0033);
  u8* ks_ext = w.pos;
  wire_write_u16(&w, 0);
  u8* ks_list = w.pos;
  wire_write_u16(&w, 0);
  // A new X25519 key is drawn for every hello, before the loop, because the plain and the hybrid
  // share both use it. Drawing it per share would leave the earlier public key without its private
  // half.
  crypto_rng_fill(conn->rng, conn->x25519_private, 32);
  u16 one[1] = {group};
  const u16* share_groups = group ? one : c->groups;
  u32 share_count = group ? 1 : c->key_share_count;
  for (u32 i = 0; i < share_count && ok; i++) {
    u16 g = share_groups[i];
    wire_write_u16(&w, g);
    if (g == TLS13_GROUP_SECP256R1) {
      wire_write_u16(&w, 65);
      // Key generation writes straight to w.pos and bypasses the writer's own bounds check, so
      // room is tested by hand here and in the other branches.
      if (wire_room(&w) < 65) {
        w.failed = 1;
        break;
      }
      if (!p256_keygen(conn->rng, conn->p256_private, w.pos)) ok = 0;
      w.pos += 65;
    } else if (g == TLS13_GROUP_X25519MLKEM768) {
      wire_write_u16(&w, 1216);
      // The hybrid share is 1216 bytes: a 1184-byte ML-KEM-768 encapsulation key followed by the
      // 32-byte X25519 public key.
      if (wire_room(&w) < 1216 || !conn->mlkem_secret) {
        w.failed = 1;
        break;
      }
      mlkem768_keygen(conn->rng, w.pos, conn->mlkem_secret);
      x25519_public_key(w.pos + 1184, conn->x25519_private);
      w.pos += 1216;
    } else {
      wire_write_u16(&w, 32);
      if (wire_room(&w) < 32) {
        w.failed = 1;
        break;
      }
      x25519_public_key(w.pos, conn->x25519_private);
      w.pos += 32;
    }
  }
  if (w.failed || !ok) return tls13_fail(conn, TLS13_ALERT_INTERNAL_ERROR);
  // key_share is written last so that its list, the extension, the extension block and the whole
  // message all end at w.pos. An extension added after it would need the first two lengths patched
  // earlier.
  if (!tls13_patch_length(ks_list, 2, w.pos) || !tls13_patch_length(ks_ext, 2, w.pos) || !tls13_patch_length(ext_len, 2, w.pos) ||
      !tls13_patch_length(body_len, 3, w.pos))
    return tls13_fail(conn, TLS13_ALERT_INTERNAL_ERROR);
  u32 size = (u32)(w.pos - start);
  sha256_update(&conn->transcript, start, size);
  o->len += size;
  return 1;
}

// Accepts handshake bytes in pieces of any size, cuts them into messages and dispatches each one.
// A result of 1 also covers a message that is still incomplete; its bytes wait in msg_buf for the
// next call. After 0 the connection stays failed, since a recorded alert stops every later call at
// once.
int tls13_input(Tls13Conn* conn, u32 level, const u8* data, u32 len) {
  if (conn->alert) return 0;
  if (len == 0) return 1;
  if (level != conn->in_level || conn->state == TLS13_CLIENT_IDLE) return tls13_fail(conn, TLS13_ALERT_UNEXPECTED_MESSAGE);
  u32 at = 0;
  while (at < len) {
    u32 level_before = conn->in_level;
    const u8* message = nullptr;
    u32 size = 0;
    // A message that lies whole in the input is parsed in place without copying. This requires
    // msg_len to be 0, as otherwise these bytes continue a message begun in an earlier call.
    if (conn->msg_len == 0 && len - at >= 4) {
      u32 body = ((u32)data[at + 1] << 16) | ((u32)data[at + 2] << 8) | data[at + 3];
      if (4 + body > TLS13_MAX_MESSAGE) return tls13_fail(conn, TLS13_ALERT_UNEXPECTED_MESSAGE);
      if (len - at >= 4 + body) {
        message = data + at;
        size = 4 + body;
        at += size;
      }
    }
    if (!message) {
      // Gather: the header first, then the body.
      while (conn->msg_len < 4 && at < len) conn->msg_buf[conn->msg_len++] = data[at++];
      // Until all four header bytes are in, the length is unknown, so the input simply ends here
      // and the next call resumes the gathering.
      if (conn->msg_len < 4) return 1;
      u32 body = ((u32)conn->msg_buf[1] << 16) | ((u32)conn->msg_buf[2] << 8) | conn->msg_buf[3];
      u32 total = 4 + body;
      if (total > TLS13_MAX_MESSAGE) return tls13_fail(conn, TLS13_ALERT_UNEXPECTED_MESSAGE);
      if (total > conn->msg_cap) {
        // Growth doubles the buffer or jumps straight to the needed size, up to the message limit.
        // From 4096, a 5000-byte message gives 8192 and a 40000-byte one gives 40000. The total
        // was checked against that limit above, so the clamp can't make the buffer too small.
        u32 cap = 2 * conn->msg_cap > total ? 2 * conn->msg_cap : total;
        if (cap > TLS13_MAX_MESSAGE) cap = TLS13_MAX_MESSAGE;
        u8* bigger = conn_alloc(conn, cap);
        memcpy(bigger, conn->msg_buf, conn->msg_len);
        conn_free(conn, conn->msg_buf);
        conn->msg_buf = bigger;
        conn->msg_cap = cap;
      }
      u32 take = total - conn->msg_len < len - at ? total - conn->msg_len : len - at;
      memcpy(conn->msg_buf + conn->msg_len, data + at, take);
      conn->msg_len += take;
      at += take;
      if (conn->msg_len < total) return 1;
      message = conn->msg_buf;
      size = total;
      // Resetting the count before dispatch leaves the bytes in place. The message pointer stays
      // valid because msg_buf is not written again until the next round of gathering.
      conn->msg_len = 0;
    }
    WireReader body = wire_reader(message + 4, size - 4);
    if (!tls13_dispatch(conn, message[0], &body, message, size)) return 0;
    // When a message moves the connection to a new level, nothing may follow it at the old one.
    // Bytes trailing a ServerHello, for instance, came under level 0 while the state now expects
    // level 1.
    if (conn->in_level != level_before && at < len) return tls13_fail(conn, TLS13_ALERT_UNEXPECTED_MESSAGE);
  }
  return 1;
}

// Pairs each state with the message type it accepts, so anything out of order ends in
// unexpected_message. The hash is taken before the message joins the transcript, because
// CertificateVerify and Finished both cover the handshake up to but not including themselves.
int tls13_dispatch(Tls13Conn* conn, u8 type, WireReader* body, const u8* message, u32 message_len) {
  u8 hash[32];
  tls13_transcript_hash(conn, hash);
  switch (conn->state) {
    case TLS13_CLIENT_WAIT_SH:
      // ServerHello is not hashed here: its handler must first learn whether it is a retry
      // request, which restarts the transcript before the message is added.
      if (type == 2) return tls13_client_on_server_hello(conn, body, message, message_len);
      break;
    case TLS13_CLIENT_WAIT_EE:
      if (type == 8) {
        sha256_update(&conn->transcript, message, message_len);
        return tls13_client_on_encrypted_extensions(conn, body);
      }
      break;
    case TLS13_CLIENT_WAIT_CERT:
      if (type == 11) {
        sha256_update(&conn->transcript, message, message_len);
        return tls13_client_on_certificate(conn, body);
      }
      break;
    case TLS13_CLIENT_WAIT_CV:
      if (type == 15) {
        sha256_update(&conn->transcript, message, message_len);
        return tls13_client_on_certificate_verify(conn, body, hash);
      }
      break;
    case TLS13_CLIENT_WAIT_FINISHED:
      if (type == 20) {
        if (!tls13_check_finished(conn, body, conn->read_secrets[0], hash)) return 0;
        sha256_update(&conn->transcript, message, message_len);
        // Application secrets are bound to the transcript ending with the server's Finished, so
        // they are derived after that message is hashed and before the client's own Finished is
        // written.
        tls13_derive_application_secrets(conn);
        if (!tls13_write_finished(conn, 1, conn->write_secrets[0])) return 0;
        conn->state = TLS13_CONNECTED;
        conn->in_level = 2;
        conn->handshake_done = 1;
        return 1;
      }
      break;
    case TLS13_SERVER_WAIT_CH:
      if (type == 1) return tls13_server_on_client_hello(conn, body, message, message_len);
      break;
    case TLS13_SERVER_WAIT_FINISHED:
      if (type == 20) {
        if (!tls13_check_finished(conn, body, conn->read_secrets[0], hash)) return 0;
        sha256_update(&conn->transcript, message, message_len);
        conn->state = TLS13_CONNECTED;
        conn->in_level = 2;
        conn->handshake_done = 1;
        return 1;
      }
      break;
    case TLS13_CONNECTED:
      // Returning 1 skips the ticket and keeps the connection up. Any other message after the
      // handshake, and any at all on a server, is an error.
      if (type == 4 && !conn->config.is_server) return 1;  // NewSessionTicket: no resumption here
      break;
  }
  return tls13_fail(conn, TLS13_ALERT_UNEXPECTED_MESSAGE);
}

// Handles both the real ServerHello and HelloRetryRequest, which share one format. A retry leaves
// the state and level as they are and sends a second hello, so this handler runs again; a real
// reply produces the handshake secrets and moves on to level 1.
int tls13_client_on_server_hello(Tls13Conn* conn, WireReader* body, const u8* message, u32 message_len) {
  Tls13Config* c = &conn->config;
  u16 version = wire_read_u16(body);
  if (body->failed) return tls13_fail(conn, TLS13_ALERT_DECODE_ERROR);
  if (version != 0x0303) return tls13_fail(conn, TLS13_ALERT_PROTOCOL_VERSION);
  const u8* random = wire_read_bytes(body, 32);
  WireReader session = wire_read_vector(body, WIRE_LEN_U8);
  u16 suite = wire_read_u16(body);
  u8 compression = wire_read_u8(body);
  WireReader exts = wire_read_vector(body, WIRE_LEN_U16);
  if (body->failed || body->pos != body->end) return tls13_fail(conn, TLS13_ALERT_DECODE_ERROR);
  if (session.pos != session.end || compression != 0) return tls13_fail(conn, TLS13_ALERT_ILLEGAL_PARAMETER);
  if (!in_list(c->suites, c->suite_count, suite)) return tls13_fail(conn, TLS13_ALERT_ILLEGAL_PARAMETER);
  // A retry request is recognised only by its fixed random value. A second one is refused, which
  // limits the exchange to one extra round, and the suite named in the first must be kept.
  int hrr = memcmp(random, kTls13HrrRandom, 32) == 0;
  if (hrr && conn->retried) return tls13_fail(conn, TLS13_ALERT_UNEXPECTED_MESSAGE);
  if (conn->retried && suite != conn->suite) return tls13_fail(conn, TLS13_ALERT_ILLEGAL_PARAMETER);

  Tls13ExtSeen seen = {};
  u32 version_ok = 0, has_share = 0, has_cookie = 0;
  u16 share_group = 0;
  WireReader share = {}, cookie = {};
  while (exts.pos < exts.end) {
    u16 type = wire_read_u16(&exts);
    WireReader e = wire_read_vector(&exts, WIRE_LEN_U16);
    if (exts.failed) return tls13_fail(conn, TLS13_ALERT_DECODE_ERROR);
    if (!tls13_ext_seen_add(&seen, type)) return tls13_fail(conn, TLS13_ALERT_ILLEGAL_PARAMETER);
    if (type == 43) {
      // A truncated value is caught by the e.failed test at the end of the loop body, which also
      // rejects leftover bytes in every extension.
      version_ok = wire_read_u16(&e) == 0x0304;
    } else if (type == 44) {
      if (!hrr) return tls13_fail(conn, TLS13_ALERT_UNSUPPORTED_EXTENSION);
      cookie = wire_read_vector(&e, WIRE_LEN_U16);
      if (!e.failed && cookie.pos == cookie.end) return tls13_fail(conn, TLS13_ALERT_DECODE_ERROR);
      has_cookie = 1;
    } else if (type == 51) {
      share_group = wire_read_u16(&e);
      // In a retry request this extension holds only the group the server wants; the key itself
      // comes with the real ServerHello.
      if (!hrr) share = wire_read_vector(&e, WIRE_LEN_U16);
      has_share = !e.failed;
    } else {
      return tls13_fail(conn, TLS13_ALERT_UNSUPPORTED_EXTENSION);
    }
    if (e.failed || e.pos != e.end) return tls13_fail(conn, TLS13_ALERT_DECODE_ERROR);
  }
  if (!version_ok) return tls13_fail(conn, TLS13_ALERT_PROTOCOL_VERSION);

  if (hrr) {
    if (has_share) {
      // The requested group must be one the client offered but sent no share for. With three
      // groups and key_share_count 1, the second and third are acceptable, while the first would
      // make the retry pointless.
      if (!in_list(c->groups, c->group_count, share_group) || in_list(c->groups, c->key_share_count, share_group))
        return tls13_fail(conn, TLS13_ALERT_ILLEGAL_PARAMETER);
    } else if (!has_cookie) {
      // With neither a new group nor a cookie, the second hello would have nothing to change.
      return tls13_fail(conn, TLS13_ALERT_ILLEGAL_PARAMETER);
    }
    conn->retried = 1;
    conn->suite = suite;
    if (has_cookie) {
      conn->cookie_len = (u32)(cookie.end - cookie.pos);
      conn->cookie = conn_alloc(conn, conn->cookie_len);
      memcpy(conn->cookie, cookie.pos, conn->cookie_len);
    }
    // Must run before the retry message is hashed: TLS 1.3 replaces the first ClientHello in the
    // transcript by its hash, and the retry request follows that.
    tls13_transcript_restart(conn);
    sha256_update(&conn->transcript, message, message_len);
    // A retry that brings only a cookie names no group, so the second hello shares the most
    // preferred one again, with a fresh key.
    conn->group = has_share ? share_group : c->groups[0];
    return tls13_client_write_hello(conn, conn->group);
  }

  if (!has_share) return tls13_fail(conn, TLS13_ALERT_MISSING_EXTENSION);
  // After a retry the server must use the group just shared; otherwise any group among the shares
  // sent will do. Without this check a merely listed group would be used with a private key that
  // was never generated.
  if (conn->retried ? share_group != conn->group : !in_list(c->groups, c->key_share_count, share_group))
    return tls13_fail(conn, TLS13_ALERT_ILLEGAL_PARAMETER);
  conn->suite = suite;
  conn->group = share_group;
  sha256_update(&conn->transcript, message, message_len);
  u32 n = (u32)(share.end - share.pos);
  u8 shared[64];
  u32 shared_len = 32;
  int ok = 0;
  if (share_group == TLS13_GROUP_X25519) {
    ok = n == 32 && x25519_shared(shared, conn->x25519_private, share.pos);
  } else if (share_group == TLS13_GROUP_SECP256R1) {
    ok = n == 65 && p256_ecdh(conn->p256_private, share.pos, shared);
  } else if (share_group == TLS13_GROUP_X25519MLKEM768) {
    shared_len = 64;
    // The server's hybrid share is 1120 bytes, a 1088-byte ML-KEM ciphertext and a 32-byte X25519
    // key. The shared secret keeps the same order, ML-KEM half first, and both peers must agree on
    // it.
    ok = n == 1120 && conn->mlkem_secret &&
         mlkem768_decaps(conn->mlkem_secret, MLKEM768_DK_BYTES, share.pos, MLKEM768_CT_BYTES, shared) &&
         x25519_shared(shared + 32, conn->x25519_private, share.pos + 1088);
  }
  if (ok) tls13_derive_handshake_secrets(conn, shared, shared_len);
  // Wiping happens before ok is tested, so the shared secret and the private keys are erased on
  // failure as well. No later step needs them.
  crypto_wipe(shared, 64);
  if (conn->mlkem_secret) crypto_wipe(conn->mlkem_secret, MLKEM768_DK_BYTES);
  crypto_wipe(conn->x25519_private, 32);
  crypto_wipe(conn->p256_private, 32);
  if (!ok) return tls13_fail(conn, TLS13_ALERT_ILLEGAL_PARAMETER);
  conn->state = TLS13_CLIENT_WAIT_EE;
  conn->in_level = 1;
  return 1;
}

// Takes the server's ALPN choice and transport parameters, both of which are mandatory. Everything
// but the four known extension types is refused.
int tls13_client_on_encrypted_extensions(Tls13Conn* conn, WireReader* body) {
  Tls13Config* c = &conn->config;
  WireReader exts = wire_read_vector(body, WIRE_LEN_U16);
  if (body->failed || body->pos != body->end) return tls13_fail(conn, TLS13_ALERT_DECODE_ERROR);
  Tls13ExtSeen seen = {};
  u32 have_tp = 0;
  while (exts.pos < exts.end) {
    u16 type = wire_read_u16(&exts);
    WireReader e = wire_read_vector(&exts, WIRE_LEN_U16);
    if (exts.failed) return tls13_fail(conn, TLS13_ALERT_DECODE_ERROR);
    if (!tls13_ext_seen_add(&seen, type)) return tls13_fail(conn, TLS13_ALERT_ILLEGAL_PARAMETER);
    if (type == 0) {
      if (e.pos != e.end) return tls13_fail(conn, TLS13_ALERT_DECODE_ERROR);
    } else if (type == 10) {
      // The server's group list is informational and its contents are skipped, which satisfies the
      // check for an empty remainder made for the other types.
      e.pos = e.end;
    } else if (type == 16) {
      WireReader list = wire_read_vector(&e, WIRE_LEN_U16);
      WireReader name = wire_read_vector(&list, WIRE_LEN_U8);
      // The server must pick exactly one non-empty name, so a second entry in the list is a decode
      // error.
      if (e.failed || list.failed || name.pos == name.end || list.pos != list.end || e.pos != e.end)
        return tls13_fail(conn, TLS13_ALERT_DECODE_ERROR);
      u32 n = (u32)(name.end - name.pos);
      conn->alpn_index = -1;
      for (u32 i = 0; i < c->alpn_count; i++) {
        if (c->alpn[i].length == n && memcmp(c->alpn[i].data, name.pos, n) == 0) {
          conn->alpn_index = (i32)i;
          break;
        }
      }
      if (conn->alpn_index < 0) return tls13_fail(conn, TLS13_ALERT_ILLEGAL_PARAMETER);
    } else if (type == 57) {
      u32 n = (u32)(e.end - e.pos);
      // The destination buffer has exactly this fixed size, so the limit has to be tested before
      // the copy.
      if (n > TLS13_MAX_TRANSPORT_PARAMS) return tls13_fail(conn, TLS13_ALERT_ILLEGAL_PARAMETER);
      memcpy(conn->peer_transport_params, e.pos, n);
      conn->peer_transport_params_len = n;
      have_tp = 1;
    } else {
      return tls13_fail(conn, TLS13_ALERT_UNSUPPORTED_EXTENSION);
    }
  }
  if (conn->alpn_index < 0) return tls13_fail(conn, TLS13_ALERT_NO_APPLICATION_PROTOCOL);
  if (!have_tp) return tls13_fail(conn, TLS13_ALERT_MISSING_EXTENSION);
  conn->state = TLS13_CLIENT_WAIT_CERT;
  return 1;
}

// Trust rests on the leaf's SHA-256 digest matching a pinned one; issuers, names and dates are not
// examined here. The public key is then copied into the record, because the message bytes are gone
// by the time CertificateVerify arrives.
int tls13_client_on_certificate(Tls13Conn* conn, WireReader* body) {
  u8 context_len = wire_read_u8(body);
  if (body->failed) return tls13_fail(conn, TLS13_ALERT_DECODE_ERROR);
  if (context_len != 0) return tls13_fail(conn, TLS13_ALERT_ILLEGAL_PARAMETER);
  WireReader list = wire_read_vector(body, WIRE_LEN_U24);
  if (body->failed || body->pos != body->end) return tls13_fail(conn, TLS13_ALERT_DECODE_ERROR);
  WireReader leaf = {};
  u32 first = 1;
  while (list.pos < list.end) {
    // The whole list is walked to validate its framing, though only the first entry is used.
    // Per-certificate extensions are read past and ignored.
    WireReader cert = wire_read_vector(&list, WIRE_LEN_U24);
    wire_read_vector(&list, WIRE_LEN_U16);
    if (list.failed) return tls13_fail(conn, TLS13_ALERT_DECODE_ERROR);
    if (first) {
      if (cert.pos == cert.end) return tls13_fail(conn, TLS13_ALERT_DECODE_ERROR);
      leaf = cert;
      first = 0;
    }
  }
  if (first) return tls13_fail(conn, TLS13_ALERT_DECODE_ERROR);
  u32 leaf_len = (u32)(leaf.end - leaf.pos);
  u8 digest[32];
  Sha256Ctx leaf_hash;
  tls13_sha256_init(&leaf_hash);
  sha256_update(&leaf_hash, leaf.pos, leaf_len);
  sha256_final(&leaf_hash, digest);
  int pinned = 0;
  // Results are ORed with no early exit, so each pin is compared whichever one matches. The bound
  // of 4 is the size of the array, whatever pinned_count says.
  for (u32 i = 0; i < conn->config.pinned_count && i < 4; i++) pinned |= crypto_equal(digest, conn->config.pinned_digests[i], 32);
  if (!pinned) return tls13_fail(conn, TLS13_ALERT_BAD_CERTIFICATE);
  const u8* modulus;
  u32 modulus_len;
  u64 exponent;
  if (x509_cert_p256_key(leaf.pos, leaf_len, conn->peer_p256_key)) {
    conn->peer_key_is_rsa = 0;
  } else if (x509_cert_rsa_key(leaf.pos, leaf_len, &modulus, &modulus_len, &exponent)) {
    while (modulus_len > 0 && modulus[0] == 0) modulus++, modulus_len--;
    // Measured after leading zeros are stripped: DER puts a zero byte before a modulus whose top
    // bit is set, so a 4096-bit key arrives as 513 bytes and fits as 512.
    if (modulus_len > sizeof conn->peer_rsa_modulus) return tls13_fail(conn, TLS13_ALERT_BAD_CERTIFICATE);
    memcpy(conn->peer_rsa_modulus, modulus, modulus_len);
    conn->peer_rsa_modulus_len = modulus_len;
    conn->peer_rsa_exponent = exponent;
    conn->peer_key_is_rsa = 1;
  } else {
    return tls13_fail(conn, TLS13_ALERT_BAD_CERTIFICATE);
  }
  conn->state = TLS13_CLIENT_WAIT_CV;
  return 1;
}

// Proves that the server holds the private key of the pinned leaf. The hash passed in must exclude
// this message, which tls13_dispatch ensures by taking it first.
int tls13_client_on_certificate_verify(Tls13Conn* conn, WireReader* body, const u8 transcript_hash[32]) {
  u16 scheme = wire_read_u16(body);
  WireReader sig = wire_read_vector(body, WIRE_LEN_U16);
  if (body->failed || body->pos != body->end) return tls13_fail(conn, TLS13_ALERT_DECODE_ERROR);
  // The scheme has to fit the key type found in the certificate, so an RSA signature is never
  // tried against a P-256 key or the reverse.
  if (scheme != (conn->peer_key_is_rsa ? 0x0804 : 0x0403)) return tls13_fail(conn, TLS13_ALERT_ILLEGAL_PARAMETER);
  u8 digest[32];
  tls13_cert_verify_digest(digest, transcript_hash, 1);
  u32 n = (u32)(sig.end - sig.pos);
  int ok;
  if (conn->peer_key_is_rsa) {
    ok = rsa_verify(conn->peer_rsa_modulus, conn->peer_rsa_modulus_len, conn->peer_rsa_exponent, digest, sig.pos, n);
  } else {
    u8 raw[64];
    // The verifier takes a fixed 64-byte signature, so the DER form is converted first, and a
    // malformed encoding fails before raw is read.
    ok = ecdsa_sig_from_der(sig.pos, n, raw) && ecdsa_p256_verify(conn->peer_p256_key, digest, raw);
  }
  if (!ok) return tls13_fail(conn, TLS13_ALERT_DECRYPT_ERROR);
  conn->state = TLS13_CLIENT_WAIT_FINISHED;
  return 1;
}
