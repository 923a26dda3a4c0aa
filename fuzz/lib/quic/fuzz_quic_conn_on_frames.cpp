// Decrypted payloads handed to quic_conn_on_frames of an established connection. The first byte
// picks the role (bit 0) and the packet number space (bits 1-2, 3 taken as Application); the rest
// is the payload. Application keys are installed so that the send side then builds answers
// (ACKs, stream and control frames) and runs its timers on the state the frames left.
#include "quic_fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 16384) return 0;
  quicfuzz::Env* env = quicfuzz::env();
  env->reseed();
  u32 server = data[0] & 1;
  u32 space = (data[0] >> 1) & 3;
  if (space == 3) space = QUIC_SPACE_APPLICATION;
  QuicConfig cfg = env->config;
  cfg.tls.is_server = server;
  QuicConn* c = (QuicConn*)quicfuzz::heap()->alloc(nullptr, sizeof(QuicConn), 16, 1);
  NetAddress peer = {};
  peer.family = NET_FAMILY_IPV4;
  peer.port = 443;
  u64 now = 1000000;
  quic_conn_init(c, &cfg, quicfuzz::heap(), &env->rng, nullptr, &peer, now);
  c->is_server = server;
  c->path.validated = 1;
  c->peer_cids[0].len = 8;
  memset(c->peer_cids[0].id, 0x33, 8);
  c->peer_cids[0].active = 1;
  quic_conn_tls_setup(c);
  // As after a handshake: peer parameters of this program's defaults, keys in every space.
  u8 tp[QUIC_TP_BUFFER];
  QuicTransportParams p = c->local_params;
  p.initial_scid_len = 8;
  memset(p.initial_scid, 0x33, 8);
  p.has_original_dcid = 1;
  u32 n = quic_tp_encode(&p, 1, tp, sizeof tp);
  if (!quic_tp_decode(tp, n, 1, &c->peer_params)) abort();
  c->peer_params_applied = 1;
  c->peer_max_data = c->peer_params.initial_max_data;
  c->peer_max_streams[0] = c->peer_params.initial_max_streams_bidi;
  c->peer_max_streams[1] = c->peer_params.initial_max_streams_uni;
  c->state = QUIC_STATE_ESTABLISHED;
  c->handshake_confirmed = server;
  for (u32 i = 0; i < 3; i++) {
    quic_keys_from_secret(&c->spaces[i].rx, TLS13_AES_128_GCM_SHA256, env->key);
    quic_keys_from_secret(&c->spaces[i].tx, TLS13_AES_128_GCM_SHA256, env->key);
    c->spaces[i].keys_ready = 1;
    c->spaces[i].next_pn = 40;  // so that ACK frames may acknowledge something
  }
  u64 ids[2];
  if (quic_conn_open_stream(c, 1, &ids[0])) quic_conn_stream_write(c, ids[0], data, (u32)size, 0);
  if (quic_conn_open_stream(c, 0, &ids[1])) quic_conn_stream_write(c, ids[1], data, (u32)size, 1);
  quicfuzz::exercise(c, now);
  u8 dcid[9] = {8};
  memcpy(dcid + 1, c->local_cids[0].id, 8);
  QuicPacketInfo info = {};
  info.space = space;
  info.packet_type = space == 0 ? QUIC_PACKET_INITIAL : space == 1 ? QUIC_PACKET_HANDSHAKE : QUIC_PACKET_1RTT;
  info.dcid = dcid;
  info.from = &peer;
  info.datagram_size = 1200;
  u8* payload = (u8*)malloc(size - 1 ? size - 1 : 1);
  memcpy(payload, data + 1, size - 1);
  u64 frame_type;
  u64 err = quic_conn_on_frames(c, &info, payload, (u32)(size - 1), now + 30000, &frame_type);
  if (err) quic_conn_close_error(c, err, frame_type);
  quicfuzz::exercise(c, now + 30000);
  free(payload);
  quic_conn_free(c);
  return 0;
}
