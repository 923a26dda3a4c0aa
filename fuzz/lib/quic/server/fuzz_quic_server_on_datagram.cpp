// Datagrams from several senders through one server: byte 0 picks the validation mode, then
// records of [flags u8][length u16][bytes]. Flags: bits 0-1 the sender (address and port), bit 2
// advances the clock 150 ms, bit 3 runs the update and drains the send side, bit 4 seals the
// record as a client Initial ([id length u8][id][payload], padded to 1200 bytes) under the Initial
// keys of that id so that accepted connections see the payload as frames; bit 5 reuses the last
// Retry token the server sent to that sender.
#include "server_fuzz_common.h"

#include "lib/quic/protect/quic_protect.h"

static void drain(QuicServer* s, u64 now, u8* token, u32* token_len) {
  u8 buf[1500];
  NetAddress to;
  u32 path;
  for (int i = 0; i < 64; i++) {
    u32 n = quic_server_send(s, now, buf, sizeof buf, &to, &path);
    if (!n) break;
    QuicPacketHeader h;
    if ((buf[0] & 0xF0) == 0xF0 && quic_parse_header(buf, n, 4, &h) && h.type == QUIC_PACKET_RETRY &&
        h.token_len <= 96) {
      memcpy(token, h.token, h.token_len);
      *token_len = h.token_len;
    }
  }
}

static u32 seal_initial(const u8* rec, u32 len, const u8* token, u32 token_len, u8* out) {
  if (len < 1) return 0;
  u32 idlen = rec[0] % 21;
  if (len < 1 + idlen) return 0;
  const u8* id = rec + 1;
  const u8* payload = rec + 1 + idlen;
  u32 plen = len - 1 - idlen;
  if (plen > 1000) plen = 1000;
  u8 frames[1200] = {};
  memcpy(frames, payload, plen);
  QuicKeys ck, sk;
  quic_initial_keys(id, idlen, &ck, &sk);
  WireWriter w = wire_writer(out, 1500);
  wire_write_u8(&w, 0xc1);
  wire_write_u32(&w, QUIC_VERSION_1);
  wire_write_u8(&w, (u8)idlen);
  wire_write_bytes(&w, id, idlen);
  wire_write_u8(&w, 8);
  u8 scid[8];
  memset(scid, 0x44, 8);
  wire_write_bytes(&w, scid, 8);
  wire_write_varint(&w, token_len);
  wire_write_bytes(&w, token, token_len);
  u32 header = (u32)(w.pos - out) + 2;
  u32 body = 1200 - header;  // packet number (2), frames (zero padding after the input), tag
  wire_write_u16(&w, 0x4000 | body);
  u32 pn_offset = (u32)(w.pos - out);
  wire_write_u16(&w, 0);
  wire_write_bytes(&w, frames, body - 2 - 16);
  quic_packet_seal(&ck, 0, out, pn_offset, 2, body - 2 - 16);
  return 1200;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 16384) return 0;
  serverfuzz::Env* env = serverfuzz::env();
  env->reseed();
  QuicServer s;
  quic_server_create(&s, &env->config, serverfuzz::heap(), &env->rng, 0x33, 8);
  s.validation_mode = data[0] % 3;
  u64 now = 1000000;
  u8 token[96];
  u32 token_len = 0;
  u32 pos = 1;
  u8 buf[1500];
  while (pos + 3 <= size) {
    u32 flags = data[pos];
    u32 len = (u32)data[pos + 1] << 8 | data[pos + 2];
    pos += 3;
    if (len > size - pos) len = (u32)size - pos;
    NetAddress from = {};
    from.family = NET_FAMILY_IPV4;
    from.address[0] = 10;
    from.address[3] = (u8)(flags & 1);
    from.port = (u16)(5000 + ((flags >> 1) & 1));
    if (flags & 4) now += 150000;
    u32 n = len;
    const u8* src = data + pos;
    if (flags & 16) {
      n = seal_initial(src, len, token, (flags & 32) ? token_len : 0, buf);
      src = buf;
    } else {
      if (n > sizeof buf) n = sizeof buf;
      memcpy(buf, data + pos, n);
    }
    if (n) {
      QuicConn* c = quic_server_find_conn(&s, buf, n);
      (void)c;
      quic_server_on_datagram(&s, now, flags >> 6, &from, buf, n);
    }
    if (flags & 8) {
      drain(&s, now, token, &token_len);
      quic_server_free_slot(&s, now);
    }
    pos += len;
  }
  drain(&s, now, token, &token_len);
  quic_server_free_slot(&s, now + 60000000);
  quic_server_free(&s);
  return 0;
}
