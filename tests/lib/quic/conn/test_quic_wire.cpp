// QUIC wire formats of the connection layer: transport parameters byte for byte and their
// validation, headers and packet numbers against RFC 9000 and RFC 9001 appendix A, frame parsing
// and ACK frames built from range sets.
#include <gtest/gtest.h>
#include <string.h>

#include "lib/net/tls13/tls13.h"
#include "lib/quic/conn/quic_conn.h"
#include "lib/quic/protect/quic_protect.h"
#include "lib/quic/ranges/quic_range_set.h"
#include "lib/quic/conn/quic_vectors.h"
#include "lib/quic/quic_test_heap.h"

namespace {

// Kept as hex text because it serves twice: decoded into the parameters, and spliced into the
// expected encoding.
const char* kK = "0102030405060708";

// A client's parameters with this program's defaults and connection id K.
QuicTransportParams client_defaults() {
  // Starts from zero, so the optional parameters not set below count as absent. A test for the
  // server side adds its own fields to the result.
  QuicTransportParams p = {};
  p.initial_scid_len = 8;
  memcpy(p.initial_scid, unhex(kK).data(), 8);
  p.has_initial_scid = 1;
  p.max_idle_timeout = 30000;
  p.max_udp_payload_size = 1452;
  p.initial_max_data = 16777216;
  p.initial_max_stream_data_bidi_local = p.initial_max_stream_data_bidi_remote = p.initial_max_stream_data_uni = 1048576;
  p.initial_max_streams_bidi = p.initial_max_streams_uni = 128;
  p.ack_delay_exponent = 3;
  p.max_ack_delay = 25;
  p.active_connection_id_limit = 8;
  p.max_datagram_frame_size = 65535;
  p.min_ack_delay = 1000;
  p.has_min_ack_delay = 1;
  p.timestamps = 3;
  return p;
}

// A failed encode returns length 0 and so shows up as an empty string.
std::string encode(const QuicTransportParams& p, u32 is_server) {
  u8 buf[QUIC_TP_BUFFER];
  u32 n = quic_tp_encode(&p, is_server, buf, sizeof buf);
  return hex(buf, n);
}

// The flag tells who sent the parameters, not who is reading them: 1 applies the rules for a
// server's set, 0 those for a client's.
int decode_hex(const std::string& h, u32 peer_is_server, QuicTransportParams* out) {
  std::vector<u8> b = unhex(h);
  return quic_tp_decode(b.data(), (u32)b.size(), peer_is_server, out);
}

TEST(QuicTransportParams, ClientDefaultsByteForByte) {
  QuicTransportParams p = client_defaults();
  // Parameters are id, length, value, each number a varint. The ack delay exponent 3 and max ack
  // delay 25 equal the protocol defaults and are left out, so ids 0a and 0b do not appear here,
  // yet decoding gives both values back.
  std::string want = std::string("0f08") + kK +
                     "0104800075300302"
                     "45ac040481000000050480100000060480100000070480100000" "08024080" "09024080"
                     "0e0108200480" "00ffff" "c0000000ff04de1b0243e8" "8000715801" "03";
  std::string got = encode(p, 0);
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.size() / 2, 78u);
  // 30000 is above 16383 and needs a 4-byte varint (80007530); 10000 fits in two (6710). The total
  // falls from 78 to 76 bytes. Hex offset 20 is right behind the ten bytes of the connection id
  // parameter.
  p.max_idle_timeout = 10000;
  got = encode(p, 0);
  EXPECT_EQ(got.size() / 2, 76u);
  EXPECT_EQ(got.substr(20, 8), "01026710");

  QuicTransportParams back;
  ASSERT_EQ(decode_hex(want, 0, &back), 1);
  EXPECT_EQ(back.max_idle_timeout, 30000u);
  EXPECT_EQ(back.max_udp_payload_size, 1452u);
  EXPECT_EQ(back.initial_max_data, 16777216u);
  EXPECT_EQ(back.initial_max_streams_uni, 128u);
  EXPECT_EQ(back.ack_delay_exponent, 3u);
  EXPECT_EQ(back.max_ack_delay, 25u);
  EXPECT_EQ(back.active_connection_id_limit, 8u);
  EXPECT_EQ(back.min_ack_delay, 1000u);
  EXPECT_EQ(back.has_min_ack_delay, 1u);
  EXPECT_EQ(back.timestamps, 3u);
  EXPECT_EQ(back.initial_scid_len, 8);
  // Too small a buffer gives 0.
  u8 small[40];
  // The full set takes 76 bytes at this point, so 40 cannot hold it, and the encoder reports that
  // instead of returning a truncated block.
  EXPECT_EQ(quic_tp_encode(&p, 0, small, sizeof small), 0u);
}

TEST(QuicTransportParams, ServerOrderAndPreferredAddress) {
  QuicTransportParams p = client_defaults();
  p.original_dcid_len = 16;
  memset(p.original_dcid, 0xAA, 16);
  p.has_original_dcid = 1;
  memset(p.stateless_reset_token, 0x55, 16);
  p.has_stateless_reset_token = 1;
  std::string got = encode(p, 1);
  // The server's ids come first: 00 with length 0x10 and sixteen aa bytes, then 02 with length
  // 0x10 for the reset token.
  EXPECT_EQ(got.substr(0, 4 + 32 + 4), "0010" + std::string(32, 'a') + "0210");
  QuicTransportParams back;
  ASSERT_EQ(decode_hex(got, 1, &back), 1);
  EXPECT_EQ(back.has_stateless_reset_token, 1u);
  EXPECT_EQ(decode_hex(got, 0, &back), 0);  // from a client these ids are refused

  p.has_preferred_address = 1;
  p.preferred_ipv4[0] = 127, p.preferred_ipv4[3] = 1;
  p.preferred_ipv4_port = 4433;
  p.preferred_cid_len = 8;
  memset(p.preferred_cid, 0x77, 8);
  memset(p.preferred_reset_token, 0x66, 16);
  got = encode(p, 1);
  ASSERT_EQ(decode_hex(got, 1, &back), 1);
  EXPECT_EQ(back.has_preferred_address, 1u);
  EXPECT_EQ(back.preferred_ipv4_port, 4433);
  EXPECT_EQ(back.preferred_cid_len, 8);
  // The token is the last field of the preferred address, so its last byte would be wrong if any
  // field before it had the wrong width.
  EXPECT_EQ(back.preferred_reset_token[15], 0x66);
}

TEST(QuicTransportParams, Validation) {
  // The smallest valid sets: a client has to send its initial source id (0f), a server the
  // original destination id (00) as well. Most rows append one parameter to these, so a refusal
  // can be put down to that parameter.
  const std::string scid = "0f0401020304";
  const std::string odcid = "000411223344";
  // Limits are tested from both sides where possible: 44af is 1199 and refused, 44b0 is 1200 and
  // accepted. min_ack_delay is in microseconds but max_ack_delay in milliseconds, so 25 allows up
  // to 25000. A preferred address has 24 bytes of addresses and ports, a length byte, the id and
  // 16 token bytes: 41 (0x29) without an id, 42 (0x2a) with one byte.
  struct Case {
    const char* name;
    std::string bytes;
    u32 peer_is_server;
    int ok;
  } cases[] = {
      {"minimal client", scid, 0, 1},
      {"missing initial_scid", "04020000", 0, 0},
      {"server without original dcid", scid, 1, 0},
      {"server with original dcid", odcid + scid, 1, 1},
      {"client sends original dcid", odcid + scid, 0, 0},
      {"client sends reset token", scid + "0210" + std::string(32, '0'), 0, 0},
      {"client sends retry scid", scid + "100101", 0, 0},
      {"max_udp_payload_size 1199", scid + "030244af", 0, 0},
      {"max_udp_payload_size 1200", scid + "030244b0", 0, 1},
      {"ack_delay_exponent 21", scid + "0a0115", 0, 0},
      {"ack_delay_exponent 20", scid + "0a0114", 0, 1},
      {"max_ack_delay 16384", scid + "0b0480004000", 0, 0},
      {"active_connection_id_limit 1", scid + "0e0101", 0, 0},
      {"initial_max_streams_bidi 2^60+1", scid + "0808d000000000000001", 0, 0},
      {"initial_max_streams_uni 2^60", scid + "0908d000000000000000", 0, 1},
      {"timestamps 0", scid + "800071580100", 0, 0},
      {"timestamps 4", scid + "800071580104", 0, 0},
      {"reset token of 15 bytes", odcid + scid + "020f" + std::string(30, '0'), 1, 0},
      {"disable_active_migration with a value", scid + "0c0100", 0, 0},
      {"disable_active_migration empty", scid + "0c00", 0, 1},
      {"min_ack_delay 25001 over max_ack_delay 25", scid + "c0000000ff04de1b04800061a9", 0, 0},
      {"min_ack_delay 25000", scid + "c0000000ff04de1b04800061a8", 0, 1},
      {"repeated timestamps", scid + "800071580103800071580103", 0, 0},
      {"repeated unknown 0x1234", scid + "523401ff523401ff", 0, 1},
      {"repeated known id", scid + "04020000" + "04020000", 0, 0},
      {"integer with a trailing byte", scid + "04020000", 0, 0},
      {"integer in a longer varint", scid + "04024000", 0, 1},
      {"integer longer than its varint", scid + "0403000000", 0, 0},
      {"length past the end", scid + "0410", 0, 0},
      {"truncated varint", scid + "40", 0, 0},
      {"cid of 21 bytes", "0f15" + std::string(42, '1'), 0, 0},
      {"preferred address cid length 0",
       odcid + scid + "0d29" + std::string(48, '0') + "00" + std::string(32, '0'), 1, 0},
      {"preferred address well formed",
       odcid + scid + "0d2a" + std::string(48, '0') + "0101" + std::string(32, '0'), 1, 1},
  };
  for (const Case& c : cases) {
    QuicTransportParams p;
    EXPECT_EQ(decode_hex(c.bytes, c.peer_is_server, &p), c.ok) << c.name;
  }
  // The struct is deliberately not cleared, so the values checked below must have been written by
  // the decoder as defaults for absent parameters. 65527 is the largest UDP payload, 65535 less
  // the 8-byte header.
  QuicTransportParams p;
  ASSERT_EQ(decode_hex(scid, 0, &p), 1);
  EXPECT_EQ(p.max_udp_payload_size, 65527u);
  EXPECT_EQ(p.ack_delay_exponent, 3u);
  EXPECT_EQ(p.max_ack_delay, 25u);
  EXPECT_EQ(p.active_connection_id_limit, 2u);
}

TEST(QuicPacket, PacketNumbers) {
  // RFC 9000 appendix A.3 and A.2.
  EXPECT_EQ(quic_decode_packet_number(0xa82f30ea, 0x9b32, 2), 0xa82f9b32u);
  // With nothing received yet, the truncated number is taken as the full one.
  EXPECT_EQ(quic_decode_packet_number(QUIC_NONE, 5, 1), 5u);
  // The decoder picks the candidate nearest to the next expected number. After 0xff that is 0x100,
  // so 01 becomes 0x101. After 0x101 it is 0x102, and ff becomes 0xff because 0x1ff would be
  // further away.
  EXPECT_EQ(quic_decode_packet_number(0xff, 0x01, 1), 0x101u);   // wraps forward
  EXPECT_EQ(quic_decode_packet_number(0x101, 0xff, 1), 0xffu);  // and back
  // The length must cover twice the distance to the largest acknowledged number. Here that
  // distance is 29519, and 59038 fits in 16 bits; on the next line it is 65611, and 131222 needs a
  // third byte.
  EXPECT_EQ(quic_packet_number_length(0xac5c02, 0xabe8b3), 2u);
  EXPECT_EQ(quic_packet_number_length(0xace8fe, 0xabe8b3), 3u);
  EXPECT_EQ(quic_packet_number_length(0, QUIC_NONE), 1u);
  // A packet number field has at most 4 bytes, so the result stops there however large the
  // distance is.
  EXPECT_EQ(quic_packet_number_length(1ull << 40, 0), 4u);
}

TEST(QuicPacket, AppendixAPacketsParseAndOpen) {
  std::vector<u8> dcid = unhex(kDcidHex);
  QuicKeys c, s;
  // Both directions' Initial keys come from the destination id the client chose first, so the same
  // 8 bytes serve for the client's packet and the server's reply.
  quic_initial_keys(dcid.data(), 8, &c, &s);

  std::vector<u8> p = unhex(kClientPacket);
  QuicPacketHeader h;
  ASSERT_EQ(quic_parse_header(p.data(), (u32)p.size(), 8, &h), 1);
  EXPECT_EQ(h.type, QUIC_PACKET_INITIAL);
  EXPECT_EQ(h.version, 1u);
  EXPECT_EQ(h.dcid_len, 8);
  EXPECT_EQ(0, memcmp(h.dcid, dcid.data(), 8));
  EXPECT_EQ(h.scid_len, 0);
  EXPECT_EQ(h.token_len, 0u);
  // Counted up to the packet number, which is still protected: 1 first byte, 4 version, 1 + 8
  // destination id, 1 source id length, 1 token length and 2 Length bytes make 18.
  EXPECT_EQ(h.header_len, 18u);
  EXPECT_EQ(h.packet_len, 1200u);
  u64 pn = 0;
  u32 pn_len = 0, payload_len = 0;
  // Opening works in place, so the damaged variant is a separate copy and p stays intact for the
  // real attempt. One flipped bit in the ciphertext must make authentication fail.
  std::vector<u8> tampered = p;
  tampered[700] ^= 1;
  EXPECT_EQ(quic_packet_open(&c, tampered.data(), 1200, 18, QUIC_NONE, &pn, &pn_len, &payload_len), 0);
  ASSERT_EQ(quic_packet_open(&c, p.data(), 1200, 18, QUIC_NONE, &pn, &pn_len, &payload_len), 1);
  EXPECT_EQ(pn, 2u);
  EXPECT_EQ(pn_len, 4u);
  // 1200 bytes less the 18 of the header, 4 of the packet number and 16 of the tag. The plaintext
  // therefore begins at offset 22 of the same buffer.
  EXPECT_EQ(payload_len, 1162u);
  std::vector<u8> want = unhex(kClientPayload);
  EXPECT_EQ(0, memcmp(p.data() + 22, want.data(), want.size()));

  p = unhex(kServerPacket);
  // The id length passed in matters for short headers alone; a long header carries its own
  // lengths, so the 0 does not stop the 8-byte source id from being read.
  ASSERT_EQ(quic_parse_header(p.data(), (u32)p.size(), 0, &h), 1);
  EXPECT_EQ(h.type, QUIC_PACKET_INITIAL);
  EXPECT_EQ(h.scid_len, 8);
  EXPECT_EQ(h.packet_len, (u32)p.size());
  ASSERT_EQ(quic_packet_open(&s, p.data(), h.packet_len, h.header_len, QUIC_NONE, &pn, &pn_len, &payload_len), 1);
  EXPECT_EQ(pn, 1u);
  want = unhex(kServerPayload);
  ASSERT_EQ(payload_len, want.size());
  EXPECT_EQ(0, memcmp(p.data() + h.header_len + pn_len, want.data(), want.size()));

  p = unhex(kRetryPacket);
  ASSERT_EQ(quic_parse_header(p.data(), (u32)p.size(), 8, &h), 1);
  EXPECT_EQ(h.type, QUIC_PACKET_RETRY);
  // A Retry packet has no Length field: its token is whatever lies between the source id and the
  // 16-byte integrity tag at the end.
  EXPECT_EQ(std::string((const char*)h.token, h.token_len), "token");
  EXPECT_EQ(hex(h.scid, h.scid_len), "f067a5502a4262b5");

  QuicKeys k;
  quic_keys_from_secret(&k, TLS13_CHACHA20_POLY1305_SHA256, unhex(kChachaSecret).data());
  p = unhex(kChachaPacket);
  ASSERT_EQ(quic_parse_header(p.data(), (u32)p.size(), 0, &h), 1);
  EXPECT_EQ(h.type, QUIC_PACKET_1RTT);
  EXPECT_EQ(h.header_len, 1u);
  // Three packet number bytes are on the wire, and the largest number received so far, 654360563,
  // is what allows them to be expanded to the next one.
  ASSERT_EQ(quic_packet_open(&k, p.data(), (u32)p.size(), 1, 654360563, &pn, &pn_len, &payload_len), 1);
  EXPECT_EQ(pn, 654360564u);
  EXPECT_EQ(pn_len, 3u);
  ASSERT_EQ(payload_len, 1u);
  // The payload starts after 1 header byte and 3 packet number bytes, and 01 is a PING frame.
  EXPECT_EQ(p[4], 0x01);
}

TEST(QuicPacket, HeaderEdges) {
  QuicPacketHeader h;
  // The cid_len column is what the receiver knows of its own ids, since a short header does not
  // carry the length. "Other version" is accepted although its last bytes, 01 02, would not form a
  // valid version 1 Initial: past the ids, a foreign version's layout is not interpreted.
  struct Case {
    const char* name;
    std::string bytes;
    u32 cid_len;
    int ok;
    u32 type;
  } cases[] = {
      {"empty", "", 8, 0, 0},
      {"short without fixed bit", "01aabbccdd", 0, 0, 0},
      {"short shorter than its cid", "41aabb", 8, 0, 0},
      {"short", "41aabbccddeeff0011", 8, 1, QUIC_PACKET_1RTT},
      {"long of 4 bytes", "c0000000", 8, 0, 0},
      {"version negotiation", "80000000000401020304040506070800000001", 8, 1, QUIC_PACKET_VERSION_NEGOTIATION},
      {"other version", "c0ff00001d00000102", 8, 1, QUIC_PACKET_INITIAL},
      {"v1 without fixed bit", "800000000100000000", 8, 0, 0},
      {"dcid of 21 bytes", "c00000000115" + std::string(42, '0') + "00", 8, 0, 0},
      {"Length below 4", "e0000000010000" "03" "000000", 8, 0, 0},
      {"Length past the end", "e0000000010000" "08" "00000000", 8, 0, 0},
      {"handshake", "e0000000010000" "04" "00000000", 8, 1, QUIC_PACKET_HANDSHAKE},
      {"initial token past the end", "c000000001000005aa", 8, 0, 0},
      {"retry without a tag", "f0000000010000" + std::string(30, '0'), 8, 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<u8> b = unhex(c.bytes);
    int ok = quic_parse_header(b.data(), (u32)b.size(), c.cid_len, &h);
    EXPECT_EQ(ok, c.ok) << c.name;
    // After a refusal the header's contents mean nothing, so the type is compared on success
    // alone.
    if (ok) {
      EXPECT_EQ(h.type, c.type) << c.name;
    }
  }
  std::vector<u8> vn = unhex("80000000000401020304040506070800000001");
  ASSERT_EQ(quic_parse_header(vn.data(), (u32)vn.size(), 8, &h), 1);
  EXPECT_EQ(h.vn_dcid_len, 4);
  EXPECT_EQ(h.vn_scid[0], 5);
  // Coalesced: the first packet's length ends where the second begins.
  std::vector<u8> two = unhex("e0000000010000" "04" "00000000" "41aabbccddeeff0011");
  ASSERT_EQ(quic_parse_header(two.data(), (u32)two.size(), 8, &h), 1);
  // Eight header bytes (first byte, version, two empty id lengths, Length) and the 4 that Length
  // announces. A receiver continues at offset 12, where the 9-byte short packet starts.
  EXPECT_EQ(h.packet_len, 12u);
}

// Each row is one complete frame, and parsing it must use up the input exactly. Three zero bytes
// therefore count as a single PADDING frame, since the parser takes a run of them together.
TEST(QuicFrames, ParseEveryType) {
  struct Case {
    const char* bytes;
    u64 type;
  } cases[] = {
      {"000000", QUIC_FRAME_PADDING},
      {"01", QUIC_FRAME_PING},
      {"020a0001020101", QUIC_FRAME_ACK},
      {"030a000003010203", QUIC_FRAME_ACK_ECN},
      {"04040506", QUIC_FRAME_RESET_STREAM},
      {"050405", QUIC_FRAME_STOP_SENDING},
      {"06000161", QUIC_FRAME_CRYPTO},
      {"0702aabb", QUIC_FRAME_NEW_TOKEN},
      {"0f04050161", 0x0f},
      {"0804616263", 0x08},
      {"1040ff", QUIC_FRAME_MAX_DATA},
      {"110407", QUIC_FRAME_MAX_STREAM_DATA},
      {"1205", QUIC_FRAME_MAX_STREAMS_BIDI},
      {"1305", QUIC_FRAME_MAX_STREAMS_UNI},
      {"1405", QUIC_FRAME_DATA_BLOCKED},
      {"150405", QUIC_FRAME_STREAM_DATA_BLOCKED},
      {"1605", QUIC_FRAME_STREAMS_BLOCKED_BIDI},
      {"1705", QUIC_FRAME_STREAMS_BLOCKED_UNI},
      {"18020104a1a2a3a400112233445566778899aabbccddeeff", QUIC_FRAME_NEW_CONNECTION_ID},
      {"1903", QUIC_FRAME_RETIRE_CONNECTION_ID},
      {"1a0102030405060708", QUIC_FRAME_PATH_CHALLENGE},
      {"1b0102030405060708", QUIC_FRAME_PATH_RESPONSE},
      {"1c0a0603627965", QUIC_FRAME_CONNECTION_CLOSE},
      {"1d0a02686a", QUIC_FRAME_CONNECTION_CLOSE_APP},
      {"1e", QUIC_FRAME_HANDSHAKE_DONE},
      {"1f", QUIC_FRAME_IMMEDIATE_ACK},
      {"30616263", QUIC_FRAME_DATAGRAM},
      {"3103616263", QUIC_FRAME_DATAGRAM_LEN},
      {"40af010243e803", QUIC_FRAME_ACK_FREQUENCY},
      {"42f54064", QUIC_FRAME_TIME_STAMP},
  };
  for (const Case& c : cases) {
    std::vector<u8> b = unhex(c.bytes);
    WireReader r = wire_reader(b.data(), (u32)b.size());
    QuicFrame f;
    EXPECT_EQ(quic_parse_frame(&r, &f), 0u) << c.bytes;
    EXPECT_EQ(f.type, c.type) << c.bytes;
    EXPECT_EQ(wire_remaining(&r), 0u) << c.bytes;
    // Every proper prefix of a frame with fields is malformed.
    for (size_t cut = 1; cut < b.size(); cut++) {
      // These types have valid prefixes: shorter padding is still padding, and a DATAGRAM or
      // STREAM frame without a length runs to the end of the packet. The mask covers all eight
      // STREAM types, 0x08 to 0x0f, and so skips the one with a length too.
      if (c.type == QUIC_FRAME_PADDING || c.type == QUIC_FRAME_DATAGRAM || (c.type & ~7ull) == 0x08) break;
      WireReader t = wire_reader(b.data(), (u32)cut);
      QuicFrame g;
      EXPECT_EQ(quic_parse_frame(&t, &g), QUIC_FRAME_ENCODING_ERROR) << c.bytes << " cut " << cut;
    }
  }
  // Field values of a few.
  std::vector<u8> b = unhex("0f04050161");
  // Type 0x0f has the offset, length and FIN bits all set, so the fields follow in the order
  // stream id, offset, length, data.
  WireReader r = wire_reader(b.data(), (u32)b.size());
  QuicFrame f;
  quic_parse_frame(&r, &f);
  EXPECT_EQ(f.stream_id, 4u);
  EXPECT_EQ(f.offset, 5u);
  EXPECT_EQ(f.length, 1u);
  EXPECT_EQ(f.fin, 1u);
  b = unhex("1c0a0603627965");
  r = wire_reader(b.data(), (u32)b.size());
  quic_parse_frame(&r, &f);
  EXPECT_EQ(f.error_code, 10u);
  // The 1c form names the frame type that caused the close, here 6, between the error code and the
  // reason; the 1d form used by applications has no such field.
  EXPECT_EQ(f.frame_type, 6u);
  EXPECT_EQ(std::string((const char*)f.reason, f.reason_len), "bye");
}

TEST(QuicFrames, MalformedFrames) {
  const char* bad[] = {
      "020a00010b",                  // first range above largest
      "020a000100" "0900",           // gap + 2 above the smallest (10): 9 + 2 = 11
      "020a000100" "0809",           // length takes the range below 0
      "0700",                        // empty NEW_TOKEN
      "06" "bfffffffffffffff" "02aabb",  // CRYPTO offset + length past 2^62 - 1
      "0a00" "05" "aa",             // STREAM length past the packet
      "12d000000000000001",          // MAX_STREAMS above 2^60
      "18020100" "00112233445566778899aabbccddeeff",  // NEW_CONNECTION_ID of length 0
      "180203" "04a1a2a3a4" "00112233445566778899aabbccddeeff",  // retire prior to above sequence
      "1801001501" "00",             // connection id of 21 bytes
      "21",                          // unknown type
      "4021",
  };
  for (const char* h : bad) {
    std::vector<u8> b = unhex(h);
    WireReader r = wire_reader(b.data(), (u32)b.size());
    QuicFrame f;
    EXPECT_EQ(quic_parse_frame(&r, &f), QUIC_FRAME_ENCODING_ERROR) << h;
  }
  // A gap that lands exactly on 0 is fine.
  std::vector<u8> b = unhex("020a000100" "0800");
  WireReader r = wire_reader(b.data(), (u32)b.size());
  QuicFrame f;
  // Ranges are rebuilt downwards: the next range ends at the previous smallest number less the gap
  // less 2, so 10 - 8 - 2 = 0 is the last value that fits. The list above has the same frame with
  // a gap of 9, which would give -1.
  EXPECT_EQ(quic_parse_frame(&r, &f), 0u);
}

TEST(QuicFrames, AckFromRangeSet) {
  CountingHeap heap;
  counting_heap_init(&heap);
  QuicRangeSet set = {};
  set.allocator = &heap.allocator;
  // Ends are exclusive, so the set is 0-2, 10-12 and so on up to 310-312. The spacing keeps
  // neighbours from merging, which gives 32 ranges.
  for (u64 i = 0; i < 32; i++) quic_range_set_add(&set, i * 10, i * 10 + 3);
  ASSERT_EQ(set.count, 32u);
  // One byte each for the type, delay, range count and first range, and two for the largest
  // number, because 312 does not fit in a 1-byte varint.
  EXPECT_EQ(quic_ack_frame_size(&set, 5, 1), 1u + 2 + 1 + 1 + 1);
  // The last argument caps the number of ranges written, newest first. Asking for 40 of the 32
  // present must write 32, and the size predicted has to match the bytes written in each case.
  for (u32 n : {1u, 16u, 32u, 40u}) {
    u8 buf[256];
    WireWriter w = wire_writer(buf, sizeof buf);
    quic_write_ack_frame(&w, &set, 5, n);
    ASSERT_FALSE(w.failed);
    u32 k = n < 32 ? n : 32;
    EXPECT_EQ((u32)(w.pos - buf), quic_ack_frame_size(&set, 5, n));
    WireReader r = wire_reader(buf, (u32)(w.pos - buf));
    QuicFrame f;
    ASSERT_EQ(quic_parse_frame(&r, &f), 0u);
    EXPECT_EQ(f.largest, 312u);
    EXPECT_EQ(f.first_range, 2u);
    // The first range has a field of its own, so the count covers the ones after it.
    EXPECT_EQ(f.range_count, k - 1);
    // Walk the ranges down: each gap 6 (7 missing numbers), each length 2.
    WireReader g = wire_reader(f.ranges, (u32)(f.ranges_end - f.ranges));
    for (u32 i = 1; i < k; i++) {
      EXPECT_EQ(wire_read_varint(&g), 6u);
      EXPECT_EQ(wire_read_varint(&g), 2u);
    }
  }
  QuicRangeSet empty = {};
  // An empty set has no largest number to report, so there is no frame to write and the size is 0.
  EXPECT_EQ(quic_ack_frame_size(&empty, 0, 4), 0u);
  // The set's storage came from the counting heap, so it has to be freed before the live count is
  // checked. The empty set never allocated and needs no free.
  quic_range_set_free(&set);
  EXPECT_EQ(heap.live, 0);
}

}  // namespace
