// Datagrams for a fresh client or server connection whose first packet is sealed under the Initial
// keys of a connection id the input chooses, so that inputs reach the frame layer:
//   byte 0: bit 0 the receiver's role (0 client, 1 server); byte 1: the id's length (mod 21);
//   then the id, a 2-byte payload length and the payload (frames) of that Initial packet, and the
//   rest of the datagram as raw bytes after it (coalesced packets, garbage, reset tokens).
// The receiver then sends and runs its timers.
#include "quic_fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > 8192) return 0;
  quicfuzz::Env* env = quicfuzz::env();
  env->reseed();
  u32 server = data[0] & 1;
  u32 idlen = data[1] % 21;
  if (size < 2 + idlen + 2) return 0;
  const u8* id = data + 2;
  u32 plen = ((u32)data[2 + idlen] << 8) | data[3 + idlen];
  const u8* payload = data + 4 + idlen;
  u32 rest = (u32)size - 4 - idlen;
  if (plen > rest) plen = rest;
  if (rest < 4) return 0;
  if (plen < 4) plen = 4;
  const u8* tail = payload + plen;
  u32 tail_len = rest - plen;
  NetAddress peer = {};
  peer.family = NET_FAMILY_IPV4;
  peer.port = 443;
  u64 now = 1000000;
  QuicConfig cfg = env->config;
  QuicConn* c;
  u8 scid[8];
  memset(scid, 0x44, 8);
  QuicKeys ck, sk;
  quic_initial_keys(id, idlen, &ck, &sk);
  const QuicKeys* seal_keys;
  u8 dcid[QUIC_MAX_CID];
  u32 dcid_len;
  if (server) {
    QuicPacketHeader h = {};
    h.type = QUIC_PACKET_INITIAL;
    h.dcid_len = (u8)idlen;
    memcpy(h.dcid, id, idlen);
    h.scid_len = 8;
    memcpy(h.scid, scid, 8);
    c = quic_conn_create_server(&cfg, quicfuzz::heap(), &env->rng, nullptr, &h, 0, &peer, now);
    seal_keys = &ck;
    dcid_len = idlen;
    memcpy(dcid, id, idlen);
  } else {
    c = quic_conn_create_client(&cfg, quicfuzz::heap(), &env->rng, nullptr, &peer, now);
    // The client's first Initial went to the chosen id: its keys and peer id follow it.
    c->odcid_len = (u8)idlen;
    memcpy(c->odcid, id, idlen);
    c->peer_cids[0].len = (u8)idlen;
    memcpy(c->peer_cids[0].id, id, idlen);
    c->spaces[0].tx = ck;
    c->spaces[0].rx = sk;
    seal_keys = &sk;
    dcid_len = c->local_cids[0].len;
    memcpy(dcid, c->local_cids[0].id, dcid_len);
  }
  u8 buf[1500];
  NetAddress to;
  u32 path;
  quic_conn_send(c, now, buf, sizeof buf, &to, &path);
  // The Initial packet: header, 2-byte packet number 0, payload, tag; then the raw tail.
  u32 cap = 64 + plen + 16 + tail_len;
  u8* d = (u8*)malloc(cap);
  WireWriter w = wire_writer(d, cap);
  wire_write_u8(&w, 0xc1);
  wire_write_u32(&w, QUIC_VERSION_1);
  wire_write_u8(&w, dcid_len);
  wire_write_bytes(&w, dcid, dcid_len);
  wire_write_u8(&w, 8);
  wire_write_bytes(&w, scid, 8);
  wire_write_varint(&w, 0);
  wire_write_u16(&w, 0x4000 | (2 + plen + 16));
  u32 pn_offset = (u32)(w.pos - d);
  wire_write_u16(&w, 0);
  wire_write_bytes(&w, payload, plen);
  quic_packet_seal(seal_keys, 0, d, pn_offset, 2, plen);
  w.pos += 16;
  wire_write_bytes(&w, tail, tail_len);
  quic_conn_on_datagram(c, now + 1000, 0, &peer, d, (u32)(w.pos - d));
  quicfuzz::exercise(c, now + 1000);
  free(d);
  quic_conn_free(c);
  return 0;
}
