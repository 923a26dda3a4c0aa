// The server role: parsing the ClientHello, choosing version, suite and group, the DTLS 1.2 and
// 1.3 server flights (with a cookie-less HelloRetryRequest), and the client's final flight.
// No HelloVerifyRequest is ever sent: a server connection is only made on a validated path.
#include <string.h>

#include "lib/net/dtls/dtls_internal.h"

namespace {

// The readers and `random` are views into the ClientHello body, so they must not outlive it. The
// has_ flags tell an absent extension from an empty one, as a zeroed reader looks the same in both
// cases.
struct DtlsClientHelloInfo {
  u16 legacy_version;
  const u8* random;
  WireReader legacy_session_id;
  WireReader cookie;
  WireReader cipher_suites;
  WireReader supported_versions;
  WireReader supported_groups;
  WireReader client_shares;
  WireReader signature_algorithms;
  WireReader ec_point_formats;
  u16 srtp_profile;
  u32 has_supported_versions, has_supported_groups, has_signature_algorithms, has_extended_master_secret,
      has_renegotiation_info;
};

// The list is passed by value, so searching it does not move the caller's reader and the same list
// can be searched again. An odd last byte is ignored.
int lists_u16(WireReader list, u16 value) {
  while (wire_remaining(&list) >= 2)
    if (wire_read_u16(&list) == value) return 1;
  return 0;
}
int lists_u8(WireReader list, u8 value) {
  while (wire_remaining(&list))
    if (wire_read_u8(&list) == value) return 1;
  return 0;
}

int client_hello_read(DtlsConn* conn, const u8* body, u32 length, DtlsClientHelloInfo* info) {
  memset(info, 0, sizeof *info);
  WireReader r = wire_reader(body, length);
  info->legacy_version = wire_read_u16(&r);
  info->random = wire_read_bytes(&r, 32);
  info->legacy_session_id = wire_read_vector(&r, WIRE_LEN_U8);
  info->cookie = wire_read_vector(&r, WIRE_LEN_U8);
  info->cipher_suites = wire_read_vector(&r, WIRE_LEN_U16);
  WireReader compression = wire_read_vector(&r, WIRE_LEN_U8);
  // A ClientHello may end after the compression methods; the extension list is then empty and not
  // an error.
  WireReader exts = wire_reader(nullptr, 0);
  if (!r.failed && wire_remaining(&r)) exts = wire_read_vector(&r, WIRE_LEN_U16);
  // Read failures are collected in r.failed, so the fields above are checked together here.
  // Nothing may follow the extensions, compression method 0 must be offered, and the session id
  // may have at most 32 bytes.
  if (r.failed || wire_remaining(&r) || !lists_u8(compression, 0) || wire_remaining(&info->legacy_session_id) > 32) {
    dtls_fail(conn, "malformed ClientHello", 50);
    return 0;
  }
  u32 seen = 0;
  while (wire_remaining(&exts)) {
    u16 type = wire_read_u16(&exts);
    WireReader e = wire_read_vector(&exts, WIRE_LEN_U16);
    if (exts.failed) {
      dtls_fail(conn, "malformed ClientHello extensions", 50);
      return 0;
    }
    // One bit per known extension marks it as seen, so a second copy fails through `ok`. For
    // unknown types `continue` goes on to the next extension, so repeats of those are not noticed.
    u32 bit = 0;
    switch (type) {
      case 10: bit = 1; break;
      case 11: bit = 2; break;
      case 13: bit = 4; break;
      case 14: bit = 8; break;
      case 23: bit = 16; break;
      case 43: bit = 32; break;
      case 51: bit = 64; break;
      case 0xFF01: bit = 128; break;
      default: continue;
    }
    int ok = !(seen & bit);
    seen |= bit;
    switch (type) {
      case 10:
        info->supported_groups = wire_read_vector(&e, WIRE_LEN_U16);
        info->has_supported_groups = 1;
        break;
      case 11: info->ec_point_formats = wire_read_vector(&e, WIRE_LEN_U8); break;
      case 13:
        info->signature_algorithms = wire_read_vector(&e, WIRE_LEN_U16);
        info->has_signature_algorithms = 1;
        break;
      case 14: {
        WireReader profiles = wire_read_vector(&e, WIRE_LEN_U16);
        WireReader mki = wire_read_vector(&e, WIRE_LEN_U8);
        u32 n = wire_remaining(&profiles);
        // The profile list must be non-empty and of even length. Profile 7 is preferred to 1
        // whatever the client's order; with neither offered, or with a non-empty MKI, srtp_profile
        // stays 0 and the handshake goes on without the extension.
        if (e.failed || n == 0 || (n & 1)) ok = 0;
        else if (!wire_remaining(&mki))
          info->srtp_profile = lists_u16(profiles, 7) ? 7 : lists_u16(profiles, 1) ? 1 : 0;
        break;
      }
      case 23: info->has_extended_master_secret = 1; break;
      case 43:
        info->supported_versions = wire_read_vector(&e, WIRE_LEN_U8);
        info->has_supported_versions = 1;
        break;
      case 51: info->client_shares = wire_read_vector(&e, WIRE_LEN_U16); break;
      case 0xFF01:
        info->has_renegotiation_info = 1;
        // On a first handshake the renegotiation value must be empty, so its whole body is a
        // single zero length byte.
        if (wire_read_u8(&e) != 0) ok = 0;
        break;
    }
    // Each extension must be used up exactly. Type 23 reads nothing, so it is accepted only when
    // empty.
    if (!ok || e.failed || wire_remaining(&e)) {
      dtls_fail(conn, "malformed ClientHello extension", 50);
      return 0;
    }
  }
  return 1;
}

// The order is the server's: 29 (X25519, config bit 1) before 23 (P-256, config bit 2), wherever
// the client lists them. 0 means there is no common group.
u16 pick_group(const DtlsConn* conn, const DtlsClientHelloInfo* info) {
  if (!info->has_supported_groups) return 0;
  if ((conn->config.groups & 1) && lists_u16(info->supported_groups, 29)) return 29;
  if ((conn->config.groups & 2) && lists_u16(info->supported_groups, 23)) return 23;
  return 0;
}

// The server's preference decides, not the client's order; prefer_aes only swaps which of the two
// suites is tried first. 0 means neither is offered.
u16 pick_suite(const DtlsConn* conn, WireReader suites, u16 aes, u16 chacha) {
  u16 first = conn->prefer_aes ? aes : chacha, second = conn->prefer_aes ? chacha : aes;
  if (lists_u16(suites, first)) return first;
  if (lists_u16(suites, second)) return second;
  return 0;
}

void put_u16_at(u8* p, u32 v) {
  p[0] = (u8)(v >> 8);
  p[1] = (u8)v;
}

// Builds the whole DTLS 1.2 answer as one flight: ServerHello, certificate, signed key exchange,
// certificate request and done message. The checks come before any connection state changes, and
// an early return leaves handshake_state as it was; only a started flight moves it to 12.
void server_flight12(DtlsConn* conn, u16 message_seq, const DtlsClientHelloInfo* info, u16 suite, u64 now) {
  if (!info->has_extended_master_secret) return dtls_fail(conn, "client lacks extended master secret", 40);
  u16 group = pick_group(conn, info);
  // A client that sends no point formats is accepted, but a list it does send must contain format
  // 0, the uncompressed one used for P-256 here.
  int formats_ok = !wire_remaining(&info->ec_point_formats) || lists_u8(info->ec_point_formats, 0);
  if (!group || !formats_ok || !info->has_signature_algorithms || !lists_u16(info->signature_algorithms, 0x0403))
    return dtls_fail(conn, "no common group or signature algorithm", 40);
  if (group == 23 && !dtls_make_p256(conn)) return;
  conn->version = DTLS_VERSION_12;
  conn->suite = suite;
  conn->group = group;
  conn->chacha = suite == 0xCCA9;
  // A client can signal secure renegotiation by the extension or by the pseudo suite 0x00FF in its
  // suite list; both get the same echo.
  conn->echo_renegotiation_info = info->has_renegotiation_info || lists_u16(info->cipher_suites, 0x00FF);
  conn->echo_ec_point_formats = wire_remaining(&info->ec_point_formats) ? 1 : 0;
  crypto_rng_fill(conn->config.rng, conn->server_random, 32);
  // A server that also supports 1.3 marks its random when it settles for 1.2, so that a client
  // able to do 1.3 notices a forced downgrade. The mark takes bytes 24 to 30 and byte 31, and must
  // be in place before the random is sent and signed.
  if (conn->config.versions & 2) {
    memcpy(conn->server_random + 24, kDtlsDowngrade, 7);
    conn->server_random[31] = 1;
  }
  dtls_flight_reset(conn);
  // The answer takes up the numbering at the ClientHello's own message_seq, so a hello numbered 1
  // is answered starting with 1.
  conn->next_send_seq = message_seq;
  WireWriter w = dtls_flight_begin(conn, 22, 2, 0, 128);
  wire_write_u16(&w, DTLS_VERSION_12);
  wire_write_bytes(&w, conn->server_random, 32);
  wire_write_u8(&w, 0);
  wire_write_u16(&w, suite);
  wire_write_u8(&w, 0);
  // Remembers where the extension length goes, as the total is known only after the optional
  // extensions.
  u8* ext_len = w.pos;
  wire_write_u16(&w, 0);
  wire_write_u16(&w, 23);
  wire_write_u16(&w, 0);
  if (conn->echo_renegotiation_info) {
    static const u8 reneg[] = {0xFF, 0x01, 0, 1, 0};
    wire_write_bytes(&w, reneg, sizeof reneg);
  }
  if (conn->echo_ec_point_formats) {
    static const u8 formats[] = {0, 11, 0, 2, 1, 0};
    wire_write_bytes(&w, formats, sizeof formats);
  }
  if (info->srtp_profile) {
    conn->srtp_profile = info->srtp_profile;
    static const u8 srtp[] = {0, 14, 0, 5, 0, 2};
    wire_write_bytes(&w, srtp, sizeof srtp);
    wire_write_u16(&w, info->srtp_profile);
    wire_write_u8(&w, 0);
  }
  // The length excludes its own 2 bytes. With just extension 23 the distance is 6, so 4 is stored;
  // the renegotiation echo makes it 9. After a failed write the position is not relied on.
  if (!w.failed) put_u16_at(ext_len, (u32)(w.pos - ext_len - 2));
  if (!dtls_flight_finish(conn, &w)) return;
  if (!dtls12_write_certificate(conn)) return;
  // ServerKeyExchange: the parameters, then their signature.
  u32 kl = group == 29 ? 32 : 65;
  u8 params[70];
  params[0] = 3;
  put_u16_at(params + 1, group);
  params[3] = (u8)kl;
  memcpy(params + 4, group == 29 ? conn->x25519_public : conn->p256_public, kl);
  Sha256Ctx c;
  dtls_sha256_start(&c);
  // The signature covers both randoms before the parameters, which ties the key share to this
  // handshake and stops it from being replayed in another.
  sha256_update(&c, conn->client_random, 32);
  sha256_update(&c, conn->server_random, 32);
  sha256_update(&c, params, 4 + kl);
  u8 digest[32], sig[64], der[72];
  sha256_final(&c, digest);
  if (!ecdsa_p256_sign(conn->config.identity->private_key, digest, conn->config.rng, sig))
    return dtls_fail(conn, "signing failed", 80);
  u32 dl = ecdsa_sig_to_der(sig, der);
  // The second 4 counts the signature algorithm and the signature length, 2 bytes each. X25519
  // with a 71-byte signature gives 4 + 32 + 4 + 71 = 111.
  WireWriter ske = dtls_flight_begin(conn, 22, 12, 0, 4 + kl + 4 + dl);
  wire_write_bytes(&ske, params, 4 + kl);
  wire_write_u16(&ske, 0x0403);
  wire_write_u16(&ske, dl);
  wire_write_bytes(&ske, der, dl);
  if (!dtls_flight_finish(conn, &ske)) return;
  static const u8 request[] = {1, 64, 0, 2, 4, 3, 0, 0};
  WireWriter cr = dtls_flight_begin(conn, 22, 13, 0, sizeof request);
  wire_write_bytes(&cr, request, sizeof request);
  if (!dtls_flight_finish(conn, &cr)) return;
  WireWriter done = dtls_flight_begin(conn, 22, 14, 0, 0);
  if (!dtls_flight_finish(conn, &done)) return;
  dtls_flight_start(conn, now, 1);
  conn->handshake_state = 12;
}

// Answers a 1.3 ClientHello in one of two ways. Without a usable key share it sends a
// HelloRetryRequest and leaves handshake_state alone, so the second hello arrives here again;
// otherwise it sends the full flight from ServerHello to Finished and moves to state 16.
void server_flight13(DtlsConn* conn, u16 message_seq, const DtlsClientHelloInfo* info, u16 suite, u64 now) {
  if (wire_remaining(&info->cookie)) return dtls_fail(conn, "DTLS 1.3 ClientHello with a legacy cookie", 47);
  if (!info->has_signature_algorithms || !lists_u16(info->signature_algorithms, 0x0403))
    return dtls_fail(conn, "client cannot verify ECDSA P-256", 40);
  // Keeps the first share of each enabled group and skips the others. The pointers refer to the
  // message body, and the lengths are left for dtls_key_agree.
  WireReader shares = info->client_shares;
  const u8* x25519 = nullptr;
  const u8* p256 = nullptr;
  u32 x_len = 0, p_len = 0;
  while (wire_remaining(&shares)) {
    u16 group = wire_read_u16(&shares);
    WireReader ke = wire_read_vector(&shares, WIRE_LEN_U16);
    if (shares.failed) return dtls_fail(conn, "malformed key_share", 50);
    if (group == 29 && (conn->config.groups & 1) && !x25519) {
      x25519 = ke.pos;
      x_len = wire_remaining(&ke);
    } else if (group == 23 && (conn->config.groups & 2) && !p256) {
      p256 = ke.pos;
      p_len = wire_remaining(&ke);
    }
  }
  conn->version = DTLS_VERSION_13;
  conn->suite = suite;
  conn->chacha = suite == 0x1303;
  conn->next_send_seq = message_seq;
  // With both shares present X25519 wins, whichever the client put first.
  u16 group = x25519 ? 29 : p256 ? 23 : 0;
  const WireReader& sid = info->legacy_session_id;
  u32 sid_len = wire_remaining(&sid);
  if (!group) {
    // Only one retry is allowed: a second hello without a usable share ends the connection.
    if (conn->retried) return dtls_fail(conn, "no common key share group", 47);
    u16 g = pick_group(conn, info);
    if (!g) return dtls_fail(conn, "no common key share group", 40);
    if (g == 23 && !dtls_make_p256(conn)) return;
    conn->retried = 1;
    conn->group = g;
    // The first hello must be folded into its hash before the HelloRetryRequest enters the
    // transcript, or the two sides' hashes differ.
    dtls13_transcript_hrr(conn);
    dtls_flight_reset(conn);
    conn->next_send_seq = message_seq;
    // The terms are version, random, session id with its length byte, suite with compression,
    // extension length and 12 bytes of extensions: 52 with an empty session id.
    WireWriter w = dtls_flight_begin(conn, 22, 2, 0, 2 + 32 + 1 + sid_len + 3 + 2 + 12);
    wire_write_u16(&w, DTLS_VERSION_12);
    wire_write_bytes(&w, kDtlsHrrRandom, 32);
    wire_write_u8(&w, sid_len);
    wire_write_bytes(&w, sid.pos, sid_len);
    wire_write_u16(&w, suite);
    wire_write_u8(&w, 0);
    const u8 ext[] = {0, 12, 0, 43, 0, 2, 0xFE, 0xFC, 0, 51, 0, 2, (u8)(g >> 8), (u8)g};
    wire_write_bytes(&w, ext, sizeof ext);
    if (!dtls_flight_finish(conn, &w)) return;
    dtls_flight_start(conn, now, 0);
    return;
  }
  // After a retry the client must supply a share for the group that was asked for; another enabled
  // group does not do.
  if (conn->retried && group != conn->group)
    return dtls_fail(conn, "second ClientHello lacks the requested key share", 47);
  u8 shared[32];
  if (!dtls_key_agree(conn, group, group == 29 ? x25519 : p256, group == 29 ? x_len : p_len, shared))
    return dtls_fail(conn, "client key share", 47);
  conn->group = group;
  crypto_rng_fill(conn->config.rng, conn->server_random, 32);
  dtls_flight_reset(conn);
  conn->next_send_seq = message_seq;
  u32 kl = group == 29 ? 32 : 65;
  // The longest body, with a 32-byte session id and a P-256 share, is 151 bytes, so 256 leaves
  // room.
  WireWriter w = dtls_flight_begin(conn, 22, 2, 0, 256);
  wire_write_u16(&w, DTLS_VERSION_12);
  wire_write_bytes(&w, conn->server_random, 32);
  wire_write_u8(&w, sid_len);
  wire_write_bytes(&w, sid.pos, sid_len);
  wire_write_u16(&w, suite);
  wire_write_u8(&w, 0);
  // The version extension takes 6 bytes and the key share 8 plus the key: 46 in all for X25519, 79
  // for P-256.
  wire_write_u16(&w, 6 + 8 + kl);
  static const u8 versions[] = {0, 43, 0, 2, 0xFE, 0xFC};
  wire_write_bytes(&w, versions, sizeof versions);
  wire_write_u16(&w, 51);
  wire_write_u16(&w, 4 + kl);
  wire_write_u16(&w, group);
  wire_write_u16(&w, kl);
  wire_write_bytes(&w, group == 29 ? conn->x25519_public : conn->p256_public, kl);
  if (!dtls_flight_finish(conn, &w)) {
    crypto_wipe(shared, sizeof shared);
    return;
  }
  // This has to sit between the ServerHello and the next message: the secrets hash the transcript
  // through the ServerHello, and what follows is sent in epoch 2 under these keys.
  dtls13_derive_handshake_keys(conn, shared);
  crypto_wipe(shared, sizeof shared);
  u32 srtp = info->srtp_profile;
  conn->srtp_profile = (u16)srtp;
  // Either 2 bytes for an empty extension list, or 2 + 9 = 11 with the SRTP answer. The profile is
  // 7 or 1 here, so it fits the single low byte.
  WireWriter ee = dtls_flight_begin(conn, 22, 8, 2, srtp ? 11 : 2);
  if (srtp) {
    const u8 e[] = {0, 9, 0, 14, 0, 5, 0, 2, 0, (u8)srtp, 0};
    wire_write_bytes(&ee, e, sizeof e);
  } else {
    wire_write_u16(&ee, 0);
  }
  if (!dtls_flight_finish(conn, &ee)) return;
  static const u8 request[] = {0, 0, 8, 0, 13, 0, 4, 0, 2, 4, 3};
  WireWriter cr = dtls_flight_begin(conn, 22, 13, 2, sizeof request);
  wire_write_bytes(&cr, request, sizeof request);
  if (!dtls_flight_finish(conn, &cr)) return;
  if (!dtls13_write_certificate_and_verify(conn)) return;
  if (!dtls13_write_finished(conn, conn->server_hs_secret)) return;
  u8 hash[32];
  // Application secrets hash the transcript through the server's own Finished, so the hash is
  // taken now, before any of the client's final messages is added.
  dtls_transcript_hash(conn, hash);
  dtls13_derive_app_keys(conn, hash);
  dtls_flight_start(conn, now, 1);
  conn->handshake_state = 16;
}

void server_client_hello(DtlsConn* conn, u16 message_seq, const u8* body, u32 length, u64 now) {
  DtlsClientHelloInfo info;
  if (!client_hello_read(conn, body, length, &info)) return;
  u32 v13 = 0, v12 = 0;
  // When the extension is present it alone decides and legacy_version is ignored; without it only
  // 1.2 can be chosen.
  if (info.has_supported_versions) {
    WireReader l = info.supported_versions;
    while (wire_remaining(&l) >= 2) {
      u16 v = wire_read_u16(&l);
      v13 |= v == DTLS_VERSION_13;
      v12 |= v == DTLS_VERSION_12;
    }
  } else {
    v12 = info.legacy_version == DTLS_VERSION_12;
  }
  // 1.3 wins when both sides allow it, and 1.2 is considered only if it does not. Config bit 2
  // enables 1.3 and bit 1 enables 1.2.
  v13 = v13 && (conn->config.versions & 2);
  v12 = !v13 && v12 && (conn->config.versions & 1);
  if (!v13 && !v12) return dtls_fail(conn, "no common DTLS version", 70);
  // A hello after a retry must still lead to 1.3 and repeat the first random. The comparison has
  // to come before the copy below, which overwrites the stored one.
  if (conn->retried && (!v13 || memcmp(info.random, conn->client_random, 32) != 0))
    return dtls_fail(conn, "second ClientHello differs from the first", 47);
  memcpy(conn->client_random, info.random, 32);
  u16 suite = v13 ? pick_suite(conn, info.cipher_suites, 0x1301, 0x1303)
                  : pick_suite(conn, info.cipher_suites, 0xC02B, 0xCCA9);
  if (!suite) return dtls_fail(conn, "no common cipher suite", 40);
  if (v13)
    server_flight13(conn, message_seq, &info, suite, now);
  else
    server_flight12(conn, message_seq, &info, suite, now);
}

// The client's Finished shows that it received the server's earlier flight, so that flight can be
// dropped. The server's closing flight takes its place, and the connection counts as connected
// without waiting for a reply.
void server_finish12(DtlsConn* conn, const u8* body, u32 length, const u8 before[32], u64 now) {
  if (!dtls12_finished_verifies(conn, 1, before, body, length))
    return dtls_fail(conn, "client Finished does not verify", 51);
  dtls_flight_reset(conn);
  if (!dtls12_write_change_and_finished(conn, 0)) return;
  dtls_flight_start(conn, now, 0);
  conn->handshake_state = DTLS_HS_COMPLETE;
  conn->state = DTLS_STATE_CONNECTED;
}

}  // namespace

// State 11 waits for a ClientHello. DTLS 1.2 then goes through 12 certificate, 13 key exchange, 14
// signature and 15 Finished; DTLS 1.3 through 16 certificate, 17 signature and 18 Finished. A
// message that does not fit the current state returns 0. A return of 1 means only that the message
// was taken up, even if handling it failed the connection.
int dtls_server_message(DtlsConn* conn, u8 type, u16 message_seq, const u8* body, u32 length, const u8 before[32],
                        u64 now) {
  u32 s = conn->handshake_state;
  if (s == 11 && type == 1) {
    server_client_hello(conn, message_seq, body, length, now);
  } else if (s == 12 && type == 11) {
    if (dtls12_read_certificate(conn, body, length)) conn->handshake_state = 13;
  } else if (s == 13 && type == 16) {
    WireReader r = wire_reader(body, length);
    WireReader pub = wire_read_vector(&r, WIRE_LEN_U8);
    u8 premaster[32];
    if (r.failed || wire_remaining(&r) ||
        !dtls_key_agree(conn, conn->group, pub.pos, wire_remaining(&pub), premaster)) {
      dtls_fail(conn, "client key share", 47);
    } else {
      dtls12_derive_keys(conn, premaster);
      conn->handshake_state = 14;
    }
    // Reached on success and failure alike, so the shared secret does not stay on the stack.
    crypto_wipe(premaster, sizeof premaster);
  } else if ((s == 14 || s == 17) && type == 15) {
    u8 digest[32];
    // DTLS 1.3 signs a digest built from the transcript hash and the signer's side, here the
    // client; DTLS 1.2 signs the transcript hash itself. Both use the hash from before this
    // message, as a signature cannot cover itself.
    if (s == 17)
      dtls13_cert_verify_digest(digest, before, 0);
    else
      memcpy(digest, before, 32);
    WireReader r = wire_reader(body, length);
    if (!dtls_verify_peer_signature(conn, &r, digest)) return 1;
    if (wire_remaining(&r)) {
      dtls_fail(conn, "malformed CertificateVerify", 50);
      return 1;
    }
    // Both versions share this branch: 14 becomes 15 and 17 becomes 18, each waiting for Finished.
    conn->handshake_state = s + 1;
  } else if (s == 15 && type == 20) {
    server_finish12(conn, body, length, before, now);
  } else if (s == 16 && type == 11) {
    if (dtls13_read_certificate(conn, body, length)) conn->handshake_state = 17;
  } else if (s == 18 && type == 20) {
    if (!dtls13_finished_verifies(conn->client_hs_secret, before, body, length)) {
      dtls_fail(conn, "client Finished does not verify", 51);
      return 1;
    }
    conn->current_timeout = conn->config.initial_timeout;
    conn->handshake_state = DTLS_HS_COMPLETE;
    conn->state = DTLS_STATE_CONNECTED;
    dtls_flight_reset(conn);
    // No server handshake message follows in 1.3, so the client's final flight needs an explicit
    // ACK; without one the client would keep retransmitting it.
    conn->ack_due = 1;
  } else {
    return 0;
  }
  return 1;
}
