// The handshake state machine every complete handshake message passes through, the operations
// both roles share (key agreement, signatures, certificates) and the client role of DTLS 1.2
// and 1.3.
#include <string.h>

#include "lib/net/dtls/dtls.h"
#include "lib/net/dtls/dtls_internal.h"

// A ServerHello whose random equals these 32 bytes is handled as a HelloRetryRequest. Both
// server_hello_read and dtls_handshake_message test for it, the second to decide who adds the
// message to the transcript, so the two tests have to agree.
const u8 kDtlsHrrRandom[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                               0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                               0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};
// Compared with bytes 24 to 30 of the server random when a client that also allows DTLS 1.3 is
// answered with DTLS 1.2. Byte 31 is tested separately for 0 or 1.
const u8 kDtlsDowngrade[7] = {0x44, 0x4F, 0x57, 0x4E, 0x47, 0x52, 0x44};

namespace {

// config.versions is a bit set: 1 allows DTLS 1.2, 2 allows DTLS 1.3, and 3 allows both.
u32 allowed12(const DtlsConn* c) { return c->config.versions & 1; }
u32 allowed13(const DtlsConn* c) { return c->config.versions & 2; }

// The group of the share a ClientHello carries.
u16 share_group(const DtlsConn* c) {
  // Once a ClientHello or a HelloRetryRequest has fixed the group, later hellos keep it. Before
  // that X25519 (29) is taken if its bit is set in config.groups, otherwise P-256 (23).
  if (c->group) return c->group;
  return (c->config.groups & 1) ? 29 : 23;
}

// The two fields change together: handshake_state sends later handshake messages to
// dtls_post_handshake, while state lets application data through dtls_seal and
// dtls_record_dispatch.
void complete_connection(DtlsConn* conn) {
  conn->handshake_state = DTLS_HS_COMPLETE;
  conn->state = DTLS_STATE_CONNECTED;
}

// Reads the peer's use_srtp answer, which must hold exactly one profile and an empty MKI. The
// output is written only on success, so a rejected answer leaves the caller's value alone.
int read_srtp(WireReader* r, u16* profile) {
  WireReader list = wire_read_vector(r, WIRE_LEN_U16);
  WireReader mki = wire_read_vector(r, WIRE_LEN_U8);
  if (r->failed || wire_remaining(&list) != 2 || wire_remaining(&mki) != 0 || wire_remaining(r) != 0) return 0;
  u16 p = wire_read_u16(&list);
  if (p != 7 && p != 1) return 0;
  *profile = p;
  return 1;
}

// --- ServerHello
void server_hello_read(DtlsConn* conn, const u8* body, u32 length, u64 now) {
  WireReader r = wire_reader(body, length);
  u16 legacy = wire_read_u16(&r);
  const u8* random = wire_read_bytes(&r, 32);
  WireReader sid = wire_read_vector(&r, WIRE_LEN_U8);
  u16 suite = wire_read_u16(&r);
  u8 compression = wire_read_u8(&r);
  // A ServerHello may end right after the compression byte. It still parses, but without
  // extensions it can reach neither the DTLS 1.3 branch nor pass the extended master secret check,
  // so it is refused later.
  WireReader exts = wire_reader(nullptr, 0);
  u32 has_exts = 0;
  if (!r.failed && wire_remaining(&r)) {
    exts = wire_read_vector(&r, WIRE_LEN_U16);
    has_exts = 1;
  }
  if (r.failed || wire_remaining(&r)) return dtls_fail(conn, "malformed ServerHello", 50);
  u32 seen = 0;
  u16 srtp = 0, selected = 0, share_grp = 0;
  u32 has_versions = 0, has_ems = 0, has_cookie = 0, has_share = 0;
  const u8* share = nullptr;
  u32 share_len = 0;
  WireReader cookie = wire_reader(nullptr, 0);
  while (has_exts && wire_remaining(&exts)) {
    u16 type = wire_read_u16(&exts);
    WireReader e = wire_read_vector(&exts, WIRE_LEN_U16);
    if (exts.failed) return dtls_fail(conn, "malformed ServerHello extensions", 50);
    // Each extension the client can accept gets its own bit in seen. A type without a bit was not
    // offered and ends the handshake, and a bit already set means the extension came twice.
    u32 bit;
    switch (type) {
      case 11: bit = 1; break;
      case 14: bit = 2; break;
      case 23: bit = 4; break;
      case 43: bit = 8; break;
      case 44: bit = 16; break;
      case 51: bit = 32; break;
      case 0xFF01: bit = 64; break;
      default: return dtls_fail(conn, "ServerHello extension we did not offer", 110);
    }
    if (seen & bit) return dtls_fail(conn, "malformed ServerHello extension", 50);
    seen |= bit;
    int ok = 1;
    switch (type) {
      case 11: e.pos = e.end; break;
      case 14: ok = read_srtp(&e, &srtp); break;
      case 23: has_ems = 1; break;
      case 43: selected = wire_read_u16(&e); has_versions = 1; break;
      case 44: cookie = wire_read_vector(&e, WIRE_LEN_U16); has_cookie = 1; break;
      case 51:
        share_grp = wire_read_u16(&e);
        has_share = 1;
        // A HelloRetryRequest names just the group, so share stays null. A real ServerHello adds
        // the key, which makes share non-null; the retry branch relies on this difference.
        if (!e.failed && wire_remaining(&e)) {
          WireReader ke = wire_read_vector(&e, WIRE_LEN_U16);
          share = ke.pos;
          share_len = wire_remaining(&ke);
        }
        break;
      case 0xFF01: ok = wire_read_u8(&e) == 0; break;
    }
    // Leftover bytes count as an error too, so each case above has to consume its extension
    // completely, as case 11 does by moving pos to the end.
    if (!ok || e.failed || wire_remaining(&e)) return dtls_fail(conn, "malformed ServerHello extension", 50);
  }
  if (compression != 0 || (has_versions && selected != DTLS_VERSION_13))
    return dtls_fail(conn, "ServerHello picked something we did not offer", 47);
  int hrr = memcmp(random, kDtlsHrrRandom, 32) == 0;
  // The supported_versions extension decides the version, not the legacy field, because a DTLS 1.3
  // server also writes the DTLS 1.2 number there.
  if (has_versions) {
    if (!allowed13(conn)) return dtls_fail(conn, "DTLS 1.3 ServerHello to a client that did not offer it", 47);
    // The ClientHello is written with an empty session id, so a DTLS 1.3 answer has nothing to
    // echo.
    if (wire_remaining(&sid)) return dtls_fail(conn, "DTLS 1.3 ServerHello echoes a session id we did not send", 47);
    if (suite != 0x1301 && suite != 0x1303)
      return dtls_fail(conn, "DTLS 1.3 ServerHello picked a cipher suite we did not offer", 47);
    if (!hrr && !has_share) return dtls_fail(conn, "DTLS 1.3 ServerHello without a key share", 47);
    // conn->suite still holds the suite of the HelloRetryRequest here. The comparison must come
    // before the assignment below or it would always match.
    if (conn->retried && suite != conn->suite)
      return dtls_fail(conn, "DTLS 1.3 ServerHello suite differs from its HelloRetryRequest's", 47);
    conn->version = DTLS_VERSION_13;
    conn->suite = suite;
    conn->chacha = suite == 0x1303;
    if (hrr) {
      // One retry is allowed. A second HelloRetryRequest fails, so a server cannot keep the client
      // sending hellos.
      if (conn->retried) return dtls_fail(conn, "HelloRetryRequest we cannot follow", 47);
      u16 group = share_group(conn);
      if (has_share) {
        u32 ok_group = (share_grp == 29 && (conn->config.groups & 1)) || (share_grp == 23 && (conn->config.groups & 2));
        // A retry may ask for another group only if it is enabled in config.groups and differs
        // from the one already sent. With groups = 3 and a first share for 29, the only group
        // accepted here is 23.
        if (share || !ok_group || share_grp == group) return dtls_fail(conn, "HelloRetryRequest we cannot follow", 47);
        group = share_grp;
      } else if (!has_cookie) {
        // With neither a new group nor a cookie the second ClientHello would be no different in
        // substance, so such a retry is refused.
        return dtls_fail(conn, "HelloRetryRequest we cannot follow", 47);
      }
      if (has_cookie) {
        u32 n = wire_remaining(&cookie);
        // cookie_length is a u8, so the copy is limited to 255 bytes, and an empty cookie is
        // malformed.
        if (n < 1 || n > 255) return dtls_fail(conn, "HelloRetryRequest cookie", 50);
        memcpy(conn->cookie, cookie.pos, n);
        conn->cookie_length = (u8)n;
      } else {
        conn->cookie_length = 0;
      }
      if (group == 23 && !dtls_make_p256(conn)) return;
      // group and retried must be set before dtls_client_hello_write. It picks the key share
      // through share_group and uses retried to put the cookie in the extension instead of the
      // legacy field.
      conn->group = group;
      conn->retried = 1;
      // The transcript is first reworked for the retry and only then takes in the
      // HelloRetryRequest itself, which dtls_handshake_message left out for this reason. The
      // sequence number minus one is that of this message, as next_receive_seq has already moved
      // past it.
      dtls13_transcript_hrr(conn);
      dtls_transcript_add(conn, 2, conn->next_receive_seq - 1, body, length);
      dtls_client_hello_write(conn, now);
      return;
    }
    u8 shared[32];
    // The server must use the very group the client sent a share for. A group that is merely
    // enabled is not enough, since no public key was sent for it.
    if (share_grp != share_group(conn) || !dtls_key_agree(conn, share_grp, share, share_len, shared))
      return dtls_fail(conn, "server key share", 47);
    conn->group = share_grp;
    memcpy(conn->server_random, random, 32);
    // The ServerHello is already in the transcript at this point, so the handshake keys are
    // derived over ClientHello and ServerHello. The shared secret is wiped once they exist.
    dtls13_derive_handshake_keys(conn, shared);
    crypto_wipe(shared, sizeof shared);
    conn->handshake_state = 6;
    return;
  }
  if (!allowed12(conn) || legacy != DTLS_VERSION_12 || hrr)
    return dtls_fail(conn, "server picked a version we did not offer", 70);
  // A server that supports DTLS 1.3 marks its random when it settles for DTLS 1.2. Seeing the mark
  // after offering 1.3 means the offer was changed on the way, so the handshake stops. A client
  // limited to 1.2 skips the test.
  if (allowed13(conn) && memcmp(random + 24, kDtlsDowngrade, 7) == 0 && random[31] <= 1)
    return dtls_fail(conn, "downgrade to DTLS 1.2 detected", 47);
  if ((suite != 0xC02B && suite != 0xCCA9) || has_cookie || has_share)
    return dtls_fail(conn, "DTLS 1.2 ServerHello picked something we did not offer", 47);
  // The master secret of DTLS 1.2 is bound to the handshake hash through this extension. There is
  // no fallback to the older derivation, so a server without it is refused.
  if (!has_ems) return dtls_fail(conn, "server lacks extended master secret", 40);
  conn->version = DTLS_VERSION_12;
  conn->suite = suite;
  conn->chacha = suite == 0xCCA9;
  conn->srtp_profile = srtp;
  memcpy(conn->server_random, random, 32);
  conn->handshake_state = 1;
}

// Takes the cookie of a DTLS 1.2 server and sends the hello again. retried stays 0, which makes
// dtls_client_hello_write put the cookie in the legacy field.
void hello_verify_read(DtlsConn* conn, const u8* body, u32 length, u64 now) {
  WireReader r = wire_reader(body, length);
  wire_read_u16(&r);
  WireReader cookie = wire_read_vector(&r, WIRE_LEN_U8);
  if (r.failed || wire_remaining(&r) || !wire_remaining(&cookie))
    return dtls_fail(conn, "malformed HelloVerifyRequest", 50);
  if (!allowed12(conn)) return dtls_fail(conn, "HelloVerifyRequest to a DTLS 1.3-only client", 70);
  conn->cookie_length = (u8)wire_remaining(&cookie);
  memcpy(conn->cookie, cookie.pos, conn->cookie_length);
  // DTLS 1.2 leaves the first ClientHello and the HelloVerifyRequest out of the handshake hash, so
  // the transcript restarts before the new hello is written.
  dtls_transcript_restart(conn);
  dtls_client_hello_write(conn, now);
}

// --- DTLS 1.2 client
void server_key_exchange_read(DtlsConn* conn, const u8* body, u32 length) {
  WireReader r = wire_reader(body, length);
  u8 curve_type = wire_read_u8(&r);
  u16 group = wire_read_u16(&r);
  WireReader point = wire_read_vector(&r, WIRE_LEN_U8);
  u32 n = wire_remaining(&point);
  // Curve type 3 is a named curve. The point length must fit the group, 32 bytes for X25519 and 65
  // for an uncompressed P-256 point, and the group must be enabled in config.groups.
  if (r.failed || curve_type != 3 || !((group == 29 && (conn->config.groups & 1) && n == 32) ||
                                       (group == 23 && (conn->config.groups & 2) && n == 65)))
    return dtls_fail(conn, "ServerKeyExchange group or point", 47);
  // The signed parameters are the curve type (1 byte), the group (2), the point length (1) and the
  // point: 36 bytes for X25519, 69 for P-256. Both randoms go in front, which ties the signature
  // to this handshake.
  u32 params = 4 + n;
  Sha256Ctx c;
  dtls_sha256_start(&c);
  sha256_update(&c, conn->client_random, 32);
  sha256_update(&c, conn->server_random, 32);
  sha256_update(&c, body, params);
  u8 digest[32];
  sha256_final(&c, digest);
  // Reading continues in r right after the point, where the signature starts. The group and point
  // are stored only once the signature holds, so client_flight12 never works with an
  // unauthenticated share.
  if (!dtls_verify_peer_signature(conn, &r, digest)) return;
  if (wire_remaining(&r)) return dtls_fail(conn, "malformed ServerKeyExchange", 50);
  conn->group = group;
  memcpy(conn->peer_share, point.pos, n);
  conn->peer_share_length = n;
  conn->handshake_state = 3;
}

void certificate_request12_read(DtlsConn* conn, const u8* body, u32 length) {
  WireReader r = wire_reader(body, length);
  WireReader types = wire_read_vector(&r, WIRE_LEN_U8);
  WireReader algs = wire_read_vector(&r, WIRE_LEN_U16);
  // The list of certificate authorities is read for its framing and otherwise ignored; the client
  // has one identity to offer.
  wire_read_vector(&r, WIRE_LEN_U16);
  if (r.failed || wire_remaining(&r)) return dtls_fail(conn, "malformed CertificateRequest", 50);
  u32 ecdsa = 0, scheme = 0;
  while (wire_remaining(&types)) ecdsa |= wire_read_u8(&types) == 64;
  while (wire_remaining(&algs) >= 2) scheme |= wire_read_u16(&algs) == 0x0403;
  // The server must list both certificate type 64 and scheme 0x0403, because
  // dtls_write_certificate_verify produces no other kind of signature.
  if (!ecdsa || !scheme) return dtls_fail(conn, "server does not accept ECDSA P-256 certificates", 40);
  conn->certificate_requested = 1;
  conn->handshake_state = 4;
}

// Answers ServerHelloDone with the client's whole flight: Certificate if requested,
// ClientKeyExchange, CertificateVerify if requested, ChangeCipherSpec and Finished. The key
// agreement runs first, so a bad server share fails before anything is queued.
void client_flight12(DtlsConn* conn, u64 now) {
  u8 premaster[32];
  if (!dtls_key_agree(conn, conn->group, conn->peer_share, conn->peer_share_length, premaster))
    return dtls_fail(conn, "server key share", 47);
  dtls_flight_reset(conn);
  if (conn->certificate_requested && !dtls12_write_certificate(conn)) return;
  u32 pub_len = conn->group == 29 ? 32 : 65;
  WireWriter w = dtls_flight_begin(conn, 22, 16, 0, 1 + pub_len);
  wire_write_u8(&w, pub_len);
  wire_write_bytes(&w, conn->group == 29 ? conn->x25519_public : conn->p256_public, pub_len);
  if (!dtls_flight_finish(conn, &w)) return;
  // The extended master secret covers the handshake up to and including ClientKeyExchange. The
  // keys are therefore derived after that message is finished and before CertificateVerify extends
  // the transcript.
  dtls12_derive_keys(conn, premaster);
  crypto_wipe(premaster, sizeof premaster);
  if (conn->certificate_requested) {
    u8 hash[32];
    dtls_transcript_hash(conn, hash);
    if (!dtls_write_certificate_verify(conn, 0, hash)) return;
  }
  if (!dtls12_write_change_and_finished(conn, 1)) return;
  dtls_flight_start(conn, now, 1);
  conn->handshake_state = 5;
}

// The server's Finished shows that our last flight arrived, so the flight is dropped instead of
// being resent. The hash in before must not include this Finished, since the server computed its
// value without it.
void server_finished12(DtlsConn* conn, const u8* body, u32 length, const u8 before[32]) {
  if (!dtls12_finished_verifies(conn, 0, before, body, length))
    return dtls_fail(conn, "server Finished does not verify", 51);
  dtls_flight_reset(conn);
  conn->current_timeout = conn->config.initial_timeout;
  complete_connection(conn);
}

// --- DTLS 1.3 client
void encrypted_extensions_read(DtlsConn* conn, const u8* body, u32 length) {
  WireReader r = wire_reader(body, length);
  WireReader exts = wire_read_vector(&r, WIRE_LEN_U16);
  if (r.failed || wire_remaining(&r)) return dtls_fail(conn, "malformed EncryptedExtensions", 50);
  u32 srtp_seen = 0;
  while (wire_remaining(&exts)) {
    u16 type = wire_read_u16(&exts);
    WireReader e = wire_read_vector(&exts, WIRE_LEN_U16);
    if (exts.failed) return dtls_fail(conn, "malformed EncryptedExtensions", 50);
    // Type 10, supported_groups, may be sent by a server for information and is skipped. Besides
    // it only use_srtp is accepted, and once, because DTLS 1.3 negotiates the profile here and not
    // in the ServerHello.
    if (type == 10) continue;
    if (type != 14 || srtp_seen) return dtls_fail(conn, "EncryptedExtensions carries one we did not offer", 110);
    srtp_seen = 1;
    if (!read_srtp(&e, &conn->srtp_profile)) return dtls_fail(conn, "malformed EncryptedExtensions", 50);
  }
  conn->handshake_state = 7;
}

void certificate_request13_read(DtlsConn* conn, const u8* body, u32 length) {
  WireReader r = wire_reader(body, length);
  WireReader ctx = wire_read_vector(&r, WIRE_LEN_U8);
  WireReader exts = wire_read_vector(&r, WIRE_LEN_U16);
  if (r.failed || wire_remaining(&r)) return dtls_fail(conn, "malformed CertificateRequest", 50);
  u32 scheme = 0;
  while (wire_remaining(&exts)) {
    u16 type = wire_read_u16(&exts);
    WireReader e = wire_read_vector(&exts, WIRE_LEN_U16);
    if (exts.failed) return dtls_fail(conn, "malformed CertificateRequest", 50);
    // Other extensions of the request are skipped. Only signature_algorithms matters, and a
    // request without it fails below because scheme stays 0.
    if (type != 13) continue;
    WireReader list = wire_read_vector(&e, WIRE_LEN_U16);
    if (e.failed || wire_remaining(&e) || (wire_remaining(&list) & 1))
      return dtls_fail(conn, "malformed CertificateRequest", 50);
    while (wire_remaining(&list)) scheme |= wire_read_u16(&list) == 0x0403;
  }
  if (!scheme) return dtls_fail(conn, "server does not accept ECDSA P-256 certificates", 40);
  // The context is kept because dtls13_write_certificate must echo it in the client's Certificate.
  conn->request_context_length = (u8)wire_remaining(&ctx);
  memcpy(conn->request_context, ctx.pos, conn->request_context_length);
  conn->certificate_requested = 1;
  conn->handshake_state = 8;
}

// Finishes the DTLS 1.3 handshake on the client. The message is checked against the hash before
// it, while the application keys use the hash that includes it.
void client_finish13(DtlsConn* conn, const u8* body, u32 length, const u8 before[32], u64 now) {
  if (!dtls13_finished_verifies(conn->server_hs_secret, before, body, length))
    return dtls_fail(conn, "server Finished does not verify", 51);
  u8 hash[32];
  dtls_transcript_hash(conn, hash);
  // The application keys have to be derived before the client's own Certificate, CertificateVerify
  // and Finished are written, as their hash ends with the server's Finished.
  dtls13_derive_app_keys(conn, hash);
  dtls_flight_reset(conn);
  if (conn->certificate_requested && !dtls13_write_certificate_and_verify(conn)) return;
  if (!dtls13_write_finished(conn, conn->client_hs_secret)) return;
  // The connection counts as established before the server confirms this flight. dtls_poll_output
  // also sends flights in the connected state, and dtls_next_timeout still reports their deadline.
  dtls_flight_start(conn, now, 1);
  complete_connection(conn);
}

}  // namespace

void dtls_sha256_start(Sha256Ctx* ctx) { tls13_sha256_init(ctx); }

// Makes the P-256 key pair on first need and keeps it, so repeated hellos carry the same public
// key. On failure it has already called dtls_fail, and callers just return.
int dtls_make_p256(DtlsConn* conn) {
  if (conn->p256_made) return 1;
  if (!p256_keygen(conn->config.rng, conn->p256_private, conn->p256_public)) {
    dtls_fail(conn, "P-256 key generation failed", 80);
    return 0;
  }
  conn->p256_made = 1;
  return 1;
}

// Computes the shared secret and returns 0 on a missing share, a wrong length, an unknown group or
// a failed computation. It does not call dtls_fail itself, so the caller chooses the alert.
int dtls_key_agree(DtlsConn* conn, u16 group, const u8* peer, u32 length, u8 out[32]) {
  if (group == 29) return peer && length == 32 && x25519_shared(out, conn->x25519_private, peer);
  if (group == 23) {
    if (!peer || length != 65) return 0;
    // A side that has not sent a P-256 share yet gets its key pair here. A client that offered
    // group 23 already has one and must keep it, or the secrets would differ.
    if (!conn->p256_made && !p256_keygen(conn->config.rng, conn->p256_private, conn->p256_public)) return 0;
    conn->p256_made = 1;
    return p256_ecdh(conn->p256_private, peer, out);
  }
  return 0;
}

// Checks a signature by peer_key, so the peer's certificate must have been read before. r is left
// just behind the signature, and the callers test for trailing bytes. On failure dtls_fail has
// been called.
int dtls_verify_peer_signature(DtlsConn* conn, WireReader* r, const u8 digest[32]) {
  u16 scheme = wire_read_u16(r);
  WireReader der = wire_read_vector(r, WIRE_LEN_U16);
  if (r->failed || scheme != 0x0403) {
    dtls_fail(conn, "peer signed with an algorithm we did not offer", 47);
    return 0;
  }
  u8 sig[64];
  if (!ecdsa_sig_from_der(der.pos, wire_remaining(&der), sig) || !ecdsa_p256_verify(conn->peer_key, digest, sig)) {
    dtls_fail(conn, "peer signature does not verify", 51);
    return 0;
  }
  return 1;
}

// Only the first certificate, the peer's own, is parsed; any others in the list are ignored. An
// empty list reaches dtls_check_peer_certificate as a null pointer with length 0.
int dtls12_read_certificate(DtlsConn* conn, const u8* body, u32 length) {
  WireReader r = wire_reader(body, length);
  WireReader list = wire_read_vector(&r, WIRE_LEN_U24);
  const u8* der = nullptr;
  u32 der_len = 0;
  if (!r.failed && wire_remaining(&list)) {
    WireReader cert = wire_read_vector(&list, WIRE_LEN_U24);
    der = cert.pos;
    der_len = wire_remaining(&cert);
    if (list.failed) r.failed = 1;
  }
  if (r.failed || wire_remaining(&r)) {
    dtls_fail(conn, "malformed Certificate", 50);
    return 0;
  }
  return dtls_check_peer_certificate(conn, der, der_len);
}

// Differs from DTLS 1.2 in the leading context, which must be empty here, and in the extension
// block after the certificate, which is read over without being interpreted.
int dtls13_read_certificate(DtlsConn* conn, const u8* body, u32 length) {
  WireReader r = wire_reader(body, length);
  WireReader ctx = wire_read_vector(&r, WIRE_LEN_U8);
  WireReader list = wire_read_vector(&r, WIRE_LEN_U24);
  const u8* der = nullptr;
  u32 der_len = 0;
  if (!r.failed && wire_remaining(&list)) {
    WireReader cert = wire_read_vector(&list, WIRE_LEN_U24);
    der = cert.pos;
    der_len = wire_remaining(&cert);
    if (wire_remaining(&list)) wire_read_vector(&list, WIRE_LEN_U16);
    if (list.failed) r.failed = 1;
  }
  if (r.failed || wire_remaining(&r) || wire_remaining(&ctx)) {
    dtls_fail(conn, "malformed Certificate", 50);
    return 0;
  }
  return dtls_check_peer_certificate(conn, der, der_len);
}

int dtls12_write_certificate(DtlsConn* conn) {
  const DtlsIdentity* id = conn->config.identity;
  u32 n = id->certificate_length;
  // The body is a 3-byte list length, a 3-byte certificate length and the certificate. With n =
  // 400 the body takes 406 bytes and the list length is 403.
  WireWriter w = dtls_flight_begin(conn, 22, 11, 0, 6 + n);
  wire_write_u24(&w, 3 + n);
  wire_write_u24(&w, n);
  wire_write_bytes(&w, id->certificate, n);
  return dtls_flight_finish(conn, &w);
}

int dtls13_write_certificate(DtlsConn* conn) {
  const DtlsIdentity* id = conn->config.identity;
  // Only a client echoes a request context; a server's Certificate in the handshake has an empty
  // one. With c = 0 and n = 400 the body is 409 bytes and the list length 405, which counts the
  // empty extension block.
  u32 n = id->certificate_length, c = conn->config.role ? 0 : conn->request_context_length;
  WireWriter w = dtls_flight_begin(conn, 22, 11, 2, 1 + c + 3 + 3 + n + 2);
  wire_write_u8(&w, c);
  wire_write_bytes(&w, conn->request_context, c);
  wire_write_u24(&w, 3 + n + 2);
  wire_write_u24(&w, n);
  wire_write_bytes(&w, id->certificate, n);
  wire_write_u16(&w, 0);
  return dtls_flight_finish(conn, &w);
}

// The hash is taken after Certificate has been finished, because the signature of
// CertificateVerify must cover it.
int dtls13_write_certificate_and_verify(DtlsConn* conn) {
  if (!dtls13_write_certificate(conn)) return 0;
  u8 hash[32];
  dtls_transcript_hash(conn, hash);
  return dtls_write_certificate_verify(conn, 2, hash);
}

int dtls13_write_finished(DtlsConn* conn, const u8 traffic_secret[32]) {
  u8 hash[32], fin[32];
  // Reads the hash before this Finished is begun: the value covers all earlier messages but not
  // itself. The peer checks it against the same point in dtls13_finished_verifies.
  dtls_transcript_hash(conn, hash);
  dtls13_finished(traffic_secret, hash, fin);
  WireWriter w = dtls_flight_begin(conn, 22, 20, 2, 32);
  wire_write_bytes(&w, fin, 32);
  crypto_wipe(fin, sizeof fin);
  return dtls_flight_finish(conn, &w);
}

// ChangeCipherSpec leaves in epoch 0, and Finished is the first message under the new keys in
// epoch 1. dtls12_derive_keys must have run before.
int dtls12_write_change_and_finished(DtlsConn* conn, int client) {
  WireWriter ccs = dtls_flight_begin(conn, 20, 0, 0, 0);
  if (!dtls_flight_finish(conn, &ccs)) return 0;
  u8 hash[32], fin[12];
  dtls_transcript_hash(conn, hash);
  dtls12_finished(conn, client, hash, fin);
  WireWriter f = dtls_flight_begin(conn, 22, 20, 1, 12);
  wire_write_bytes(&f, fin, 12);
  return dtls_flight_finish(conn, &f);
}

int dtls12_finished_verifies(const DtlsConn* conn, int client, const u8 before[32], const u8* body, u32 length) {
  u8 expect[12];
  dtls12_finished(conn, client, before, expect);
  // The length is tested first, so a short body is never read past its end. crypto_equal then
  // compares all 12 bytes.
  int ok = length == 12 && crypto_equal(body, expect, 12);
  crypto_wipe(expect, sizeof expect);
  return ok;
}

int dtls13_finished_verifies(const u8 traffic_secret[32], const u8 before[32], const u8* body, u32 length) {
  u8 expect[32];
  dtls13_finished(traffic_secret, before, expect);
  int ok = length == 32 && crypto_equal(body, expect, 32);
  crypto_wipe(expect, sizeof expect);
  return ok;
}

int dtls_write_certificate_verify(DtlsConn* conn, u64 epoch, const u8 hash[32]) {
  // 72 bytes hold the longest DER form of a P-256 signature: a 2-byte sequence header and two
  // integers of 2 + 33 bytes each, the 33rd byte being a leading zero.
  u8 digest[32], sig[64], der[72];
  // DTLS 1.3 signs a digest built from the transcript hash and the signer's role, while DTLS 1.2
  // signs the transcript hash directly. conn->version must be settled before this call.
  if (conn->version == DTLS_VERSION_13)
    dtls13_cert_verify_digest(digest, hash, conn->config.role != 0);
  else
    memcpy(digest, hash, 32);
  if (!ecdsa_p256_sign(conn->config.identity->private_key, digest, conn->config.rng, sig)) {
    dtls_fail(conn, "signing failed", 80);
    return 0;
  }
  u32 n = ecdsa_sig_to_der(sig, der);
  WireWriter w = dtls_flight_begin(conn, 22, 15, epoch, 4 + n);
  wire_write_u16(&w, 0x0403);
  wire_write_u16(&w, n);
  wire_write_bytes(&w, der, n);
  return dtls_flight_finish(conn, &w);
}

// Writes the first ClientHello and each repeat after a cookie or retry. client_random is reused
// unchanged, so all hellos of one connection share it.
void dtls_client_hello_write(DtlsConn* conn, u64 now) {
  dtls_flight_reset(conn);
  u16 group = share_group(conn);
  if (group == 23 && !dtls_make_p256(conn)) return;
  conn->group = group;
  WireWriter w = dtls_flight_begin(conn, 22, 1, 0, 1024);
  u8* start = w.pos;
  wire_write_u16(&w, DTLS_VERSION_12);
  wire_write_bytes(&w, conn->client_random, 32);
  wire_write_u8(&w, 0);
  // After a HelloRetryRequest the legacy field stays empty and the cookie goes into extension 44
  // below. After a HelloVerifyRequest it is the other way round.
  u32 legacy_cookie = conn->retried ? 0 : conn->cookie_length;
  wire_write_u8(&w, legacy_cookie);
  wire_write_bytes(&w, conn->cookie, legacy_cookie);
  u16 suites[4];
  u32 n = 0;
  if (allowed13(conn)) {
    // The order states the preference. DTLS 1.3 suites come before those of 1.2, and prefer_aes
    // decides which cipher leads within each version.
    suites[n++] = conn->prefer_aes ? 0x1301 : 0x1303;
    suites[n++] = conn->prefer_aes ? 0x1303 : 0x1301;
  }
  if (allowed12(conn)) {
    suites[n++] = conn->prefer_aes ? 0xC02B : 0xCCA9;
    suites[n++] = conn->prefer_aes ? 0xCCA9 : 0xC02B;
  }
  wire_write_u16(&w, 2 * n);
  for (u32 i = 0; i < n; ++i) wire_write_u16(&w, suites[i]);
  wire_write_u8(&w, 1);
  wire_write_u8(&w, 0);
  // The total length of the extensions is not known yet, so two bytes are reserved here and filled
  // in at the end.
  u8* ext_len = w.pos;
  wire_write_u16(&w, 0);
  u32 groups = conn->config.groups;
  wire_write_u16(&w, 10);
  // Two bytes per enabled group: with groups = 3 the list is 4 bytes long and the extension 6, as
  // it includes the list's own length.
  u32 gl = 2 * (((groups & 1) ? 1 : 0) + ((groups & 2) ? 1 : 0));
  wire_write_u16(&w, 2 + gl);
  wire_write_u16(&w, gl);
  if (groups & 1) wire_write_u16(&w, 29);
  if (groups & 2) wire_write_u16(&w, 23);
  static const u8 fixed[] = {0, 13, 0, 4, 0, 2, 4, 3,                   // signature_algorithms
                             0, 14, 0, 7, 0, 4, 0, 7, 0, 1, 0};          // use_srtp
  wire_write_bytes(&w, fixed, sizeof fixed);
  if (allowed12(conn)) {
    static const u8 v12[] = {0, 11, 0, 2, 1, 0,          // ec_point_formats
                             0, 23, 0, 0,                // extended_master_secret
                             0xFF, 0x01, 0, 1, 0};       // renegotiation_info
    wire_write_bytes(&w, v12, sizeof v12);
  }
  if (allowed13(conn)) {
    wire_write_u16(&w, 43);
    u32 vl = allowed12(conn) ? 4 : 2;
    wire_write_u16(&w, 1 + vl);
    wire_write_u8(&w, vl);
    wire_write_u16(&w, DTLS_VERSION_13);
    if (allowed12(conn)) wire_write_u16(&w, DTLS_VERSION_12);
    u32 kl = group == 29 ? 32 : 65;
    wire_write_u16(&w, 51);
    // Lengths nest from the outside in. For X25519 the extension is 38 bytes, the list of shares
    // 36 and the key 32; for P-256 they are 71, 69 and 65.
    wire_write_u16(&w, 2 + 4 + kl);
    wire_write_u16(&w, 4 + kl);
    wire_write_u16(&w, group);
    wire_write_u16(&w, kl);
    wire_write_bytes(&w, group == 29 ? conn->x25519_public : conn->p256_public, kl);
    if (conn->retried && conn->cookie_length) {
      wire_write_u16(&w, 44);
      wire_write_u16(&w, 2 + conn->cookie_length);
      wire_write_u16(&w, conn->cookie_length);
      wire_write_bytes(&w, conn->cookie, conn->cookie_length);
    }
  }
  if (!w.failed) {
    // The two reserved bytes are not counted. A length of 300 is stored as 0x01 0x2C.
    u32 len = (u32)(w.pos - ext_len - 2);
    ext_len[0] = (u8)(len >> 8);
    ext_len[1] = (u8)len;
  }
  (void)start;
  if (!dtls_flight_finish(conn, &w)) return;
  dtls_flight_start(conn, now, 1);
}

// Entry point for each complete handshake message of both roles. It checks the epoch, updates the
// transcript and then picks the reader by state and type. What matches no client step is offered
// to dtls_server_message, and if that declines too, the handshake fails.
void dtls_handshake_message(DtlsConn* conn, u8 type, u16 message_seq, const u8* body, u32 length, u64 epoch, u64 now) {
  if (conn->handshake_state == DTLS_HS_COMPLETE) return dtls_post_handshake(conn, type, body, length, epoch, now);
  if (conn->on_message) return conn->on_message(conn, type, message_seq, body, length, epoch, now);
  // A complete message is progress from the peer, so the backoff starts over and the running timer
  // is disarmed.
  conn->current_timeout = conn->config.initial_timeout;
  conn->timer_armed = 0;
  // Messages must arrive under the right keys. In DTLS 1.3 the hellos use epoch 0 and the rest
  // epoch 2; in DTLS 1.2 only Finished uses epoch 1. Until a version is chosen everything must be
  // plaintext.
  u64 want = 0;
  if (conn->version == DTLS_VERSION_13)
    want = (type == 1 || type == 2) ? 0 : 2;
  else if (conn->version == DTLS_VERSION_12)
    want = type == 20 ? 1 : 0;
  if (epoch != want) return dtls_fail(conn, "handshake message in the wrong epoch", 10);
  u8 before[32];
  // CertificateVerify and Finished are checked against the hash of the messages before them, so it
  // is saved before this message is added. For other types before stays unset and must not be
  // read.
  if (type == 15 || type == 20) dtls_transcript_hash(conn, before);
  u32 client = conn->config.role == 0;
  // The random starts at offset 2, after the version, hence the minimum of 34 bytes.
  // server_hello_read adds a HelloRetryRequest itself once the transcript has been adjusted.
  if (!(client && type == 2 && length >= 34 && memcmp(body + 2, kDtlsHrrRandom, 32) == 0))
    dtls_transcript_add(conn, type, message_seq, body, length);
  // The number names what the client waits for. DTLS 1.2: 1 Certificate, 2 ServerKeyExchange, 3
  // CertificateRequest or ServerHelloDone, 4 ServerHelloDone, 5 Finished. DTLS 1.3: 6
  // EncryptedExtensions, 7 CertificateRequest or Certificate, 8 Certificate, 9 CertificateVerify,
  // 10 Finished. State 0 waits for the first answer.
  u32 s = conn->handshake_state;
  if (s == 0 && type == 2) return server_hello_read(conn, body, length, now);
  // version becomes nonzero with a HelloRetryRequest, so a HelloVerifyRequest after one is no
  // longer accepted.
  if (s == 0 && type == 3 && conn->version == 0) return hello_verify_read(conn, body, length, now);
  if (s == 1 && type == 11) {
    if (dtls12_read_certificate(conn, body, length)) conn->handshake_state = 2;
    return;
  }
  if (s == 2 && type == 12) return server_key_exchange_read(conn, body, length);
  if (s == 3 && type == 13) return certificate_request12_read(conn, body, length);
  if ((s == 3 || s == 4) && type == 14) return client_flight12(conn, now);
  if (s == 5 && type == 20) return server_finished12(conn, body, length, before);
  if (s == 6 && type == 8) return encrypted_extensions_read(conn, body, length);
  if (s == 7 && type == 13) return certificate_request13_read(conn, body, length);
  if ((s == 7 || s == 8) && type == 11) {
    if (dtls13_read_certificate(conn, body, length)) conn->handshake_state = 9;
    return;
  }
  if (s == 9 && type == 15) {
    u8 digest[32];
    // The 1 selects the server's role in the signed text, since this is the client checking the
    // server.
    dtls13_cert_verify_digest(digest, before, 1);
    WireReader r = wire_reader(body, length);
    if (!dtls_verify_peer_signature(conn, &r, digest)) return;
    if (wire_remaining(&r)) return dtls_fail(conn, "malformed CertificateVerify", 50);
    conn->handshake_state = 10;
    return;
  }
  if (s == 10 && type == 20) return client_finish13(conn, body, length, before, now);
  if (dtls_server_message(conn, type, message_seq, body, length, before, now)) return;
  dtls_fail(conn, "unexpected handshake message", 10);
}
