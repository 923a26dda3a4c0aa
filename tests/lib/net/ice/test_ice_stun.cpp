// STUN and TURN messages: the RFC 5769 vectors, the reader's rules, the writers' exact output and
// the stream framing of messages and ChannelData.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "lib/codec/codec_checksum.h"
#include "lib/net/ice/ice_stun.h"

namespace {

// Skips everything that is not a digit or a lower-case a to f, so the vectors can be spaced
// freely, even in the middle of a byte. Upper-case digits are skipped as well, and an odd digit at
// the end is dropped.
std::vector<u8> hex(const char* text) {
  std::vector<u8> out;
  // -1 means that no first digit is waiting. Zero could not serve, because it is a valid digit.
  int high = -1;
  for (const char* p = text; *p; ++p) {
    int v = (*p >= '0' && *p <= '9') ? *p - '0' : (*p >= 'a' && *p <= 'f') ? *p - 'a' + 10 : -1;
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      // The shift binds tighter than the or: 'a' then '4' gives 10 << 4 | 4 = 0xa4.
      out.push_back((u8)(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

// RFC 5769 section 2.1 to 2.4 (the 0x20 padding bytes are the RFC's own).
const char* kRequest =
    "00010058 2112a442 b7e7a701 bc34d686 fa87dfae 80220010 5354554e 20746573 7420636c 69656e74"
    "00240004 6e0001ff 80290008 932ff9b1 51263b36 00060009 6576746a 3a683676 59202020"
    "00080014 9aeaa70c bfd8cb56 781ef2b5 b2d3f249 c1b571a2 80280004 e57a3bcf";
// The mapped address is stored XORed with the magic cookie 2112a442. The port a147 ^ 2112 is 8055,
// that is 32853, and e112a643 ^ 2112a442 is c0000201, that is 192.0.2.1.
const char* kIpv4Response =
    "0101003c 2112a442 b7e7a701 bc34d686 fa87dfae 8022000b 74657374 20766563 746f7220"
    "00200008 0001a147 e112a643 00080014 2b91f599 fd9e90c3 8c7489f9 2af9ba53 f06be7d7"
    "80280004 c07d4c96";
// For IPv6 the XOR runs on from the cookie into the transaction id: 0113a9fa ^ 2112a442 =
// 20010db8, then a5d3f179 ^ b7e7a701 = 12345678.
const char* kIpv6Response =
    "01010048 2112a442 b7e7a701 bc34d686 fa87dfae 8022000b 74657374 20766563 746f7220"
    "00200014 0002a147 0113a9fa a5d3f179 bc25f4b5 bed2b9d9 00080014 a382954e 4be67bf1"
    "1784c97c 8292c275 bfe3ed41 80280004 c8fb0b4c";
// An attribute's length leaves out its padding: USERNAME says 0x12, 18 bytes, and two zero bytes
// follow to reach a multiple of four. The message ends with MESSAGE-INTEGRITY.
const char* kLongTerm =
    "00010060 2112a442 78ad3433 c6ad72c0 29da412e 00060012 e3839ee3 8388e383 aae38383"
    "e382afe3 82b90000 0015001c 662f2f34 39396b39 35346436 4f4c3334 6f4c3946 53547679"
    "36347341 0014000b 6578616d 706c652e 6f726700 00080014 f6702465 6dd64a3e 02b8e071"
    "2e85c9a2 8ca89666";
// The 22 characters are themselves the integrity key of the three vectors above that use
// short-term credentials.
const char* kShortTermPassword = "VOgYmcXo6WrTqBz/QlBxDz";

// Cuts a value by its length, since the bytes in a message carry no terminator.
std::string text(const u8* p, u32 n) { return std::string((const char*)p, n); }

}  // namespace

TEST(IceStun, Rfc5769Vectors) {
  // Section 2.1: short-term request.
  std::vector<u8> request = hex(kRequest);
  StunMessage m;
  ASSERT_EQ(stun_parse(request.data(), (u32)request.size(), &m), 1);
  EXPECT_EQ(m.method, STUN_METHOD_BINDING);
  EXPECT_EQ(m.message_class, STUN_CLASS_REQUEST);
  EXPECT_EQ(text(m.software, m.software_length), "STUN test client");
  EXPECT_EQ(text(m.username, m.username_length), "evtj:h6vY");
  EXPECT_EQ(m.priority, 0x6e0001ffu);
  EXPECT_TRUE(m.present & STUN_HAS_ICE_CONTROLLED);
  EXPECT_EQ(m.tie_breaker, 0x932ff9b151263b36ull);
  EXPECT_TRUE(m.present & STUN_HAS_FINGERPRINT);
  EXPECT_EQ(stun_check_integrity(&m, kShortTermPassword, 22), 1);
  // The same password with its last letter changed, which shows that the check depends on the key.
  EXPECT_EQ(stun_check_integrity(&m, "VOkJxbRl1RmTxUk/WvJxBu", 22), 0);

  // Sections 2.2 and 2.3: responses with XOR-MAPPED-ADDRESS.
  struct {
    const char* bytes;
    i16 family;
    // The IPv4 row names four bytes and the language zeroes the other twelve. All 16 are compared
    // below, so the reader has to zero the tail of an IPv4 address, even though m is reused from
    // one parse to the next.
    u8 address[16];
  } responses[] = {
      {kIpv4Response, NET_FAMILY_IPV4, {192, 0, 2, 1}},
      {kIpv6Response,
       NET_FAMILY_IPV6,
       {0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0x56, 0x78, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}},
  };
  for (auto& r : responses) {
    std::vector<u8> bytes = hex(r.bytes);
    ASSERT_EQ(stun_parse(bytes.data(), (u32)bytes.size(), &m), 1);
    EXPECT_EQ(m.message_class, STUN_CLASS_SUCCESS);
    EXPECT_EQ(text(m.software, m.software_length), "test vector");
    EXPECT_EQ(m.xor_mapped_address.family, r.family);
    EXPECT_EQ(m.xor_mapped_address.port, 32853);
    EXPECT_EQ(memcmp(m.xor_mapped_address.address, r.address, 16), 0);
    // The check is given just m and the key, so keep the message bytes alive and unchanged until
    // it has run.
    EXPECT_EQ(stun_check_integrity(&m, kShortTermPassword, 22), 1);
  }

  // Section 2.4: long-term credentials, no FINGERPRINT.
  std::vector<u8> lt = hex(kLongTerm);
  ASSERT_EQ(stun_parse(lt.data(), (u32)lt.size(), &m), 1);
  EXPECT_FALSE(m.present & STUN_HAS_FINGERPRINT);
  EXPECT_EQ(text(m.nonce, m.nonce_length), "f//499k954d6OL34oL9FSTvy64sA");
  EXPECT_EQ(text(m.realm, m.realm_length), "example.org");
  // Six characters of three UTF-8 bytes each make the 18 bytes that the vector's USERNAME
  // declares.
  const char user[] = "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9";
  EXPECT_EQ(text(m.username, m.username_length), std::string(user));
  u8 key[16];
  // Long-term credentials go through a key derived from username, realm and password. The check
  // then takes that 16-byte key and not the password text.
  turn_long_term_key(user, (u32)strlen(user), m.realm, m.realm_length, "TheMatrIX", 9, key);
  EXPECT_EQ(stun_check_integrity(&m, key, 16), 1);
}

// One flipped bit anywhere in a protected message is refused by parsing or by the integrity check.
TEST(IceStun, FlippedBitsRefused) {
  std::vector<u8> request = hex(kRequest);
  std::vector<u8> lt = hex(kLongTerm);
  u8 key[16];
  const char user[] = "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9";
  // Derived from constants and not from the parsed message, so a flip in the username or realm
  // cannot change the key along with it.
  turn_long_term_key(user, (u32)strlen(user), (const u8*)"example.org", 11, "TheMatrIX", 9, key);
  struct {
    // A pointer, so the loop flips bits in the vector itself, and so its address can single out
    // the request below.
    std::vector<u8>* bytes;
    const void* key;
    u32 key_length;
  } cases[] = {{&request, kShortTermPassword, 22}, {&lt, key, 16}};
  for (auto& c : cases) {
    std::vector<u8>& b = *c.bytes;
    // Covers the whole message, header and padding included: 108 bytes or 864 bits for the
    // request, 116 bytes or 928 bits for the long-term one.
    for (u32 bit = 0; bit < b.size() * 8; ++bit) {
      u32 at = bit / 8;
      // A FINGERPRINT whose type changes is an unknown optional attribute after MESSAGE-INTEGRITY:
      // walked over, and a message without FINGERPRINT is accepted.
      if (c.bytes == &request && (b.size() - at == 8 || b.size() - at == 7)) continue;
      b[at] ^= (u8)(1u << (bit % 8));
      StunMessage m;
      // The order matters: m is handed to the integrity check only when the parser has accepted
      // the message.
      bool accepted = stun_parse(b.data(), (u32)b.size(), &m) && stun_check_integrity(&m, c.key, c.key_length);
      EXPECT_FALSE(accepted) << "bit " << bit;
      // Flipping the same bit again restores the byte, so each round tests a message with a single
      // wrong bit.
      b[at] ^= (u8)(1u << (bit % 8));
    }
  }
}

TEST(IceStun, ReaderRules) {
  u8 tid[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  u8 buf[256];
  u32 n = stun_write_binding_request(buf, sizeof(buf), tid);
  // A 20-byte header plus an 8-byte FINGERPRINT, so the length field holds 8.
  ASSERT_EQ(n, 28u);
  StunMessage m;
  ASSERT_EQ(stun_parse(buf, n, &m), 1);
  // Length field 4 more than the bytes present; 4 bytes after the declared end.
  buf[3] += 4;
  EXPECT_EQ(stun_parse(buf, n, &m), 0);
  buf[3] -= 4;
  memset(buf + n, 0, 4);
  // The declared length is 8 again but 12 bytes follow the header. The reader wants exactly one
  // message, so extra bytes are refused just as missing ones are.
  EXPECT_EQ(stun_parse(buf, n + 4, &m), 0);

  // An attribute after FINGERPRINT; FINGERPRINT off by one bit.
  StunWriter w;
  stun_writer_begin(&w, buf, sizeof(buf), 0x0001, tid);
  stun_add_fingerprint(&w);
  // The writer does not enforce the order of attributes, which is what lets this test build a
  // message the reader must refuse.
  stun_add_u32(&w, STUN_ATTR_PRIORITY, 5);
  EXPECT_EQ(stun_parse(buf, stun_writer_finish(&w), &m), 0);
  n = stun_write_binding_request(buf, sizeof(buf), tid);
  // The last byte belongs to the CRC value, so the structure stays correct and just the checksum
  // is wrong.
  buf[n - 1] ^= 1;
  EXPECT_EQ(stun_parse(buf, n, &m), 0);

  // A second PRIORITY after MESSAGE-INTEGRITY changes nothing.
  stun_writer_begin(&w, buf, sizeof(buf), 0x0001, tid);
  stun_add_u32(&w, STUN_ATTR_PRIORITY, 7);
  stun_add_integrity(&w, "key", 3);
  // Bytes after MESSAGE-INTEGRITY are not covered by it, so a value added there must not replace
  // the protected one.
  stun_add_u32(&w, STUN_ATTR_PRIORITY, 9);
  ASSERT_EQ(stun_parse(buf, stun_writer_finish(&w), &m), 1);
  EXPECT_EQ(m.priority, 7u);

  // ERROR-CODE: class 7 and number 100 refused, 4/1 gives 401.
  struct {
    // The code is class * 100 + number: 4 and 1 give 401, 6 and 99 give 699. Classes 2 and 7 are
    // refused, as is number 100, which would otherwise run over into the next class.
    u8 klass, number;
    int ok;
    u16 code;
  } errors[] = {{7, 0, 0, 0}, {4, 100, 0, 0}, {2, 0, 0, 0}, {4, 1, 1, 401}, {6, 99, 1, 699}};
  for (auto& e : errors) {
    stun_writer_begin(&w, buf, sizeof(buf), 0x0111, tid);
    // Returns a pointer to the value for the caller to fill: four bytes of code, of which two are
    // reserved, and then the two-letter reason. The length is 6, and the padding to 8 is left to
    // the writer.
    u8* v = stun_add_attribute(&w, STUN_ATTR_ERROR_CODE, 6);
    v[0] = v[1] = 0;
    v[2] = e.klass;
    v[3] = e.number;
    v[4] = 'n';
    v[5] = 'o';
    EXPECT_EQ(stun_parse(buf, stun_writer_finish(&w), &m), e.ok) << (int)e.klass << " " << (int)e.number;
    if (e.ok) {
      EXPECT_EQ(m.error_code, e.code);
      EXPECT_EQ(text(m.error_reason, m.error_reason_length), "no");
    }
  }

  // XOR-MAPPED-ADDRESS of family 2 with an 8-byte value.
  stun_writer_begin(&w, buf, sizeof(buf), 0x0101, tid);
  u8* v = stun_add_attribute(&w, STUN_ATTR_XOR_MAPPED_ADDRESS, 8);
  memset(v, 0, 8);
  // Byte 1 of the value is the family, and 2 means IPv6, which needs 4 + 16 = 20 bytes. Eight are
  // enough for IPv4 alone.
  v[1] = 2;
  EXPECT_EQ(stun_parse(buf, stun_writer_finish(&w), &m), 0);

  // Nine unknown comprehension-required attributes and one optional one.
  stun_writer_begin(&w, buf, sizeof(buf), 0x0001, tid);
  // Types below 0x8000 must be understood by the receiver, so these are reported as unknown.
  // 0x8070 is in the optional range and is passed over without being counted.
  for (u16 t = 0; t < 9; ++t) stun_add_attribute(&w, (u16)(0x0030 + t), 0);
  stun_add_attribute(&w, 0x8070, 2);
  ASSERT_EQ(stun_parse(buf, stun_writer_finish(&w), &m), 1);
  // The list holds eight entries. The ninth type is dropped from it, and the message is still
  // accepted.
  ASSERT_EQ(m.unknown_count, 8u);
  for (u16 t = 0; t < 8; ++t) EXPECT_EQ(m.unknown_types[t], 0x0030 + t);

  // A repeated XOR-RELAYED-ADDRESS keeps the first; other repeats overwrite.
  NetAddress a = {NET_FAMILY_IPV4, 1000, 0, {10, 0, 0, 1}}, b = {NET_FAMILY_IPV4, 2000, 0, {10, 0, 0, 2}};
  // The same two addresses are written in the same order under both attributes, so the different
  // outcomes below come from the reader's rule for each attribute.
  stun_writer_begin(&w, buf, sizeof(buf), 0x0103, tid);
  stun_add_xor_address(&w, STUN_ATTR_XOR_RELAYED_ADDRESS, &a);
  stun_add_xor_address(&w, STUN_ATTR_XOR_RELAYED_ADDRESS, &b);
  stun_add_xor_address(&w, STUN_ATTR_XOR_MAPPED_ADDRESS, &a);
  stun_add_xor_address(&w, STUN_ATTR_XOR_MAPPED_ADDRESS, &b);
  ASSERT_EQ(stun_parse(buf, stun_writer_finish(&w), &m), 1);
  EXPECT_TRUE(os_addr_equal(&m.xor_relayed_address, &a));
  EXPECT_TRUE(os_addr_equal(&m.xor_mapped_address, &b));

  // Value rules: USERNAME above 513, USE-CANDIDATE with a value, truncated attribute header.
  stun_writer_begin(&w, buf, sizeof(buf), 0x0001, tid);
  stun_add_attribute(&w, STUN_ATTR_USE_CANDIDATE, 4);
  EXPECT_EQ(stun_parse(buf, stun_writer_finish(&w), &m), 0);
  // A 514-byte value is padded to 516, and with its 4-byte header and the 20-byte message header
  // it comes to 540, more than buf can hold.
  u8 big[600];
  stun_writer_begin(&w, big, sizeof(big), 0x0001, tid);
  stun_add_attribute(&w, STUN_ATTR_USERNAME, 514);
  EXPECT_EQ(stun_parse(big, stun_writer_finish(&w), &m), 0);
  stun_writer_begin(&w, buf, sizeof(buf), 0x0001, tid);
  v = stun_add_attribute(&w, STUN_ATTR_DATA, 4);
  // v points just past the attribute's header, so v[-1] is the low byte of its length.
  v[-1] = 5;  // the value (padded to 8) no longer fits
  EXPECT_EQ(stun_parse(buf, stun_writer_finish(&w), &m), 0);
}

TEST(IceStun, IsMessage) {
  u8 tid[12] = {};
  u8 buf[64];
  u32 n = stun_write_binding_request(buf, sizeof(buf), tid);
  EXPECT_EQ(stun_is_message(buf, n), 1);
  // One byte less than the fixed header.
  EXPECT_EQ(stun_is_message(buf, 19), 0);
  // The type's high byte goes up to 3 in the types MessageTypes reads, and 4 is the first value
  // beyond that.
  buf[0] = 4;
  EXPECT_EQ(stun_is_message(buf, n), 0);
  buf[0] = 0;
  // A length of 2 is not a multiple of four, and it does not match the 8 bytes that are there.
  buf[3] = 2;
  EXPECT_EQ(stun_is_message(buf, n), 0);
  // Puts the true length back, so that the damaged cookie in byte 4 is the one fault left.
  buf[3] = 8;
  buf[4] = 0;
  EXPECT_EQ(stun_is_message(buf, n), 0);
}

TEST(IceStun, WritersAndWriterOverflow) {
  // The transaction id of the RFC vectors. IPv6 addresses are XORed with it, so the byte
  // comparison with the RFC's response further down works with this id and no other.
  u8 tid[12] = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
  u8 buf[STUN_SCRATCH_SIZE];
  StunMessage m;

  // A check from the RFC 5769 request's parameters carries what that request carries.
  StunCheckDesc check = {"evtj", "h6vY", kShortTermPassword, 0x6e0001ff, 0x932ff9b151263b36ull, 0, 1};
  u32 n = stun_write_check(buf, sizeof(buf), tid, &check);
  ASSERT_GT(n, 0u);
  ASSERT_EQ(stun_parse(buf, n, &m), 1);
  EXPECT_EQ(buf[0], 0x00);
  EXPECT_EQ(buf[1], 0x01);
  EXPECT_EQ(text(m.username, m.username_length), "evtj:h6vY");
  EXPECT_EQ(m.priority, 0x6e0001ffu);
  EXPECT_EQ(m.tie_breaker, 0x932ff9b151263b36ull);
  EXPECT_TRUE(m.present & STUN_HAS_ICE_CONTROLLED);
  EXPECT_TRUE(m.present & STUN_HAS_USE_CANDIDATE);
  EXPECT_TRUE(m.present & STUN_HAS_FINGERPRINT);
  EXPECT_EQ(stun_check_integrity(&m, kShortTermPassword, 22), 1);

  // Success response: XOR-MAPPED-ADDRESS from the request, IPv4 and IPv6.
  NetAddress from6 = {NET_FAMILY_IPV6, 32853, 0, {0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0x56, 0x78, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}};
  n = stun_write_binding_success(buf, sizeof(buf), tid, &from6, "pw");
  ASSERT_EQ(stun_parse(buf, n, &m), 1);
  EXPECT_EQ((buf[0] << 8) | buf[1], 0x0101);
  EXPECT_TRUE(os_addr_equal(&m.xor_mapped_address, &from6));
  EXPECT_EQ(stun_check_integrity(&m, "pw", 2), 1);
  // The XOR-MAPPED-ADDRESS value is the RFC 5769 section 2.3 one.
  std::vector<u8> v6 = hex(kIpv6Response);
  // Our response starts with the address attribute, at offset 20. The RFC's has SOFTWARE first, 4
  // + 12 bytes with padding, which puts the address at 36. The 24 bytes are the attribute header,
  // the family and port, and 16 address bytes.
  EXPECT_EQ(memcmp(buf + 20, v6.data() + 36, 24), 0);

  // Error responses.
  u16 unknown[2] = {0x0031, 0x0042};
  n = stun_write_binding_error(buf, sizeof(buf), tid, 420, unknown, 2, "pw");
  ASSERT_EQ(stun_parse(buf, n, &m), 1);
  EXPECT_EQ((buf[0] << 8) | buf[1], 0x0111);
  EXPECT_EQ(m.error_code, 420);
  EXPECT_EQ(text(m.error_reason, m.error_reason_length), "Unknown Attribute");
  EXPECT_EQ(m.unknown_count, 1u);  // UNKNOWN-ATTRIBUTES is itself comprehension-required, unknown to the reader
  n = stun_write_binding_error(buf, sizeof(buf), tid, 487, nullptr, 0, "pw");
  ASSERT_EQ(stun_parse(buf, n, &m), 1);
  EXPECT_EQ(m.error_code, 487);
  EXPECT_EQ(text(m.error_reason, m.error_reason_length), "Role Conflict");

  // TURN requests with and without the authentication group.
  u8 key[16];
  turn_long_term_key("user", 4, (const u8*)"realm", 5, "pass", 4, key);
  // A zeroed TurnAuth leaves out the authentication attributes, which is the form of a first
  // request, sent before the server has named its realm and nonce.
  TurnAuth none = {};
  TurnAuth auth = {"user", 4, (const u8*)"realm", 5, (const u8*)"nonce1", 6, key};
  NetAddress peer = {NET_FAMILY_IPV4, 4242, 0, {10, 231, 0, 2}};
  n = turn_write_allocate(buf, sizeof(buf), tid, TURN_DEFAULT_LIFETIME, &none);
  ASSERT_EQ(stun_parse(buf, n, &m), 1);
  EXPECT_EQ((buf[0] << 8) | buf[1], 0x0003);
  // 17 is the IP protocol number of UDP.
  EXPECT_EQ(m.requested_transport, 17);
  EXPECT_EQ(m.lifetime, 600u);
  EXPECT_FALSE(m.present & (STUN_HAS_USERNAME | STUN_HAS_MESSAGE_INTEGRITY));
  n = turn_write_allocate(buf, sizeof(buf), tid, 300, &auth);
  ASSERT_EQ(stun_parse(buf, n, &m), 1);
  EXPECT_EQ(text(m.username, m.username_length), "user");
  EXPECT_EQ(text(m.realm, m.realm_length), "realm");
  EXPECT_EQ(text(m.nonce, m.nonce_length), "nonce1");
  EXPECT_EQ(stun_check_integrity(&m, key, 16), 1);
  n = turn_write_refresh(buf, sizeof(buf), tid, 0, &auth);
  ASSERT_EQ(stun_parse(buf, n, &m), 1);
  EXPECT_EQ((buf[0] << 8) | buf[1], 0x0004);
  // The flag is checked along with the value because a lifetime of 0 is meaningful: it ends the
  // allocation, so it has to be written and not left out.
  EXPECT_TRUE(m.present & STUN_HAS_LIFETIME);
  EXPECT_EQ(m.lifetime, 0u);
  n = turn_write_create_permission(buf, sizeof(buf), tid, &peer, &auth);
  ASSERT_EQ(stun_parse(buf, n, &m), 1);
  EXPECT_EQ((buf[0] << 8) | buf[1], 0x0008);
  // A permission applies to an address whatever its port, so the peer's 4242 is written as 0.
  // ChannelBind below is tied to the port as well and keeps it.
  EXPECT_EQ(m.xor_peer_address.port, 0);
  EXPECT_EQ(memcmp(m.xor_peer_address.address, peer.address, 4), 0);
  n = turn_write_channel_bind(buf, sizeof(buf), tid, 0x4001, &peer, &auth);
  ASSERT_EQ(stun_parse(buf, n, &m), 1);
  EXPECT_EQ((buf[0] << 8) | buf[1], 0x0009);
  EXPECT_EQ(m.channel_number, 0x4001);
  EXPECT_TRUE(os_addr_equal(&m.xor_peer_address, &peer));
  n = turn_write_send_indication(buf, sizeof(buf), tid, &peer, "hello", 5);
  ASSERT_EQ(stun_parse(buf, n, &m), 1);
  EXPECT_EQ((buf[0] << 8) | buf[1], 0x0016);
  EXPECT_EQ(text(m.data, m.data_length), "hello");
  // Indications get no response and carry no credentials. Here the FINGERPRINT is left out too.
  EXPECT_FALSE(m.present & (STUN_HAS_FINGERPRINT | STUN_HAS_MESSAGE_INTEGRITY));

  // The writer drops, never truncates: every capacity short of the message gives 0.
  u32 full = stun_write_check(buf, sizeof(buf), tid, &check);
  for (u32 capacity = 0; capacity < full; ++capacity) {
    u8 small[STUN_SCRATCH_SIZE];
    EXPECT_EQ(stun_write_check(small, capacity, tid, &check), 0u) << capacity;
  }
  StunWriter w;
  stun_writer_begin(&w, buf, sizeof(buf), 0x0001, tid);
  // 70000 fits neither the buffer nor the attribute's 16-bit length field. Code that fills a value
  // itself must test for this null before writing through it.
  EXPECT_EQ(stun_add_attribute(&w, STUN_ATTR_DATA, 70000), nullptr);
  // The failed add is remembered by the writer, so a caller can make a series of adds and test
  // just the final length for 0.
  EXPECT_EQ(stun_writer_finish(&w), 0u);
}

TEST(IceStun, MessageTypes) {
  // The class bits sit inside the method bits, at bits 4 and 8 of the type. Method 0x0FF with
  // class 3 splits into 0x00F, 0x070 moved up one to 0x0E0 and 0x080 moved up two to 0x200; the
  // class adds 0x110, giving 0x3FF.
  struct {
    u16 method, klass, type;
  } cases[] = {{1, 0, 0x0001}, {1, 2, 0x0101}, {1, 3, 0x0111}, {3, 0, 0x0003}, {4, 0, 0x0004},
               {8, 0, 0x0008}, {9, 0, 0x0009}, {6, 1, 0x0016}, {7, 1, 0x0017}, {3, 3, 0x0113}, {0x0FF, 3, 0x03FF}};
  for (auto& c : cases) {
    EXPECT_EQ(stun_message_type(c.method, c.klass), c.type);
    u8 tid[12] = {};
    u8 buf[32];
    StunWriter w;
    // A bare header with no attributes is enough to take the type through the reader and back to
    // method and class.
    stun_writer_begin(&w, buf, sizeof(buf), c.type, tid);
    StunMessage m;
    ASSERT_EQ(stun_parse(buf, stun_writer_finish(&w), &m), 1);
    EXPECT_EQ(m.method, c.method);
    EXPECT_EQ(m.message_class, c.klass);
  }
}

TEST(IceStun, StreamFramingAndChannelData) {
  struct {
    // A positive result is the size of the first frame, 0 asks for more bytes, and -1 means the
    // stream cannot continue as either kind of frame. Errors show early: a wrong cookie or a
    // length of 2 is found with 8 bytes present, and channel 0x5000 with 4.
    const char* bytes;
    u32 length;  // bytes given from the hex
    i32 frame;
  } cases[] = {
      {"400000 05 0102030405 000000", 12, 12},  // ChannelData of 5, padded to 8
      {"400000 05 0102030405 000000", 11, 0},   // not all there
      {"500000 00", 4, -1},
      {"3fff0000", 4, -1},
      {"000100", 3, 0},
      {"0001 0000 2112a442 000000000000000000000000", 20, 20},
      {"0001 0000 2112a442", 8, 0},
      {"0001 0000 2112a443", 8, -1},
      {"0001 0002 2112a442", 8, -1},
      {"0001 0008", 4, 0},
  };
  for (auto& c : cases) {
    std::vector<u8> b = hex(c.bytes);
    EXPECT_EQ(stun_frame_length(b.data(), c.length), c.frame) << c.bytes << " / " << c.length;
  }

  u8 out[64];
  // A 4-byte header plus 5 bytes of data is 9, padded to 12 for a stream, where the next frame has
  // to start on a multiple of four. Without padding, as for a datagram, it stays 9.
  EXPECT_EQ(turn_write_channel_data(out, sizeof(out), 0x4000, "\x01\x02\x03\x04\x05", 5, 1), 12u);
  EXPECT_EQ(stun_frame_length(out, 12), 12);
  EXPECT_EQ(out[9] | out[10] | out[11], 0);
  EXPECT_EQ(turn_write_channel_data(out, sizeof(out), 0x4000, "\x01\x02\x03\x04\x05", 5, 0), 9u);
  // Channel numbers start at 0x4000. The range is what tells ChannelData from a STUN message by
  // the first bytes.
  EXPECT_EQ(turn_write_channel_data(out, sizeof(out), 0x3FFF, "a", 1, 0), 0u);
  // Even unpadded the frame needs 9 bytes, one more than the capacity given.
  EXPECT_EQ(turn_write_channel_data(out, 8, 0x4000, "abcde", 5, 0), 0u);
  u16 channel;
  const u8* data;
  u32 length;
  u32 n = turn_write_channel_data(out, sizeof(out), 0x4FFF, "abc", 3, 1);
  ASSERT_EQ(turn_channel_data_parse(out, n, &channel, &data, &length), 1);
  EXPECT_EQ(channel, 0x4FFF);
  // The length comes from the header, so the padding byte in the 8-byte frame is not handed out as
  // data.
  EXPECT_EQ(text(data, length), "abc");
  // The header announces 3 bytes of data, so at least 7 are needed.
  EXPECT_EQ(turn_channel_data_parse(out, 6, &channel, &data, &length), 0);
}

// Every message the agent writes, read by Wireshark's STUN dissector (tshark): no malformed
// packet, every FINGERPRINT good, the types and error codes as written.
TEST(IceStun, WritersReadByTshark) {
  if (access("/usr/bin/tshark", X_OK) != 0) GTEST_SKIP() << "tshark is not installed (package tshark)";
  u8 tid[12] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xa0, 0xb0, 0xc0};
  u8 key[16];
  turn_long_term_key("user", 4, (const u8*)"realm", 5, "pass", 4, key);
  TurnAuth auth = {"user", 4, (const u8*)"realm", 5, (const u8*)"nonce1", 6, key};
  NetAddress peer = {NET_FAMILY_IPV4, 4242, 0, {10, 231, 0, 2}};
  NetAddress peer6 = {NET_FAMILY_IPV6, 4243, 0, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}};
  StunCheckDesc check = {"remote", "local", "0123456789012345678901", 0x6e00ffff, 0x0102030405060708ull, 1, 1};
  u16 unknown[1] = {0x0031};
  std::vector<std::vector<u8>> messages;
  // The writer call is an argument, so it has finished filling buf before the body copies it. The
  // copy is needed because all the messages share one buffer.
  auto add = [&](u32 n, const u8* buf) { messages.emplace_back(buf, buf + n); };
  u8 buf[STUN_OUTPUT_SLOT_SIZE];
  add(stun_write_binding_request(buf, sizeof(buf), tid), buf);
  add(stun_write_check(buf, sizeof(buf), tid, &check), buf);
  add(stun_write_binding_success(buf, sizeof(buf), tid, &peer6, "pw"), buf);
  add(stun_write_binding_error(buf, sizeof(buf), tid, 487, nullptr, 0, "pw"), buf);
  add(stun_write_binding_error(buf, sizeof(buf), tid, 420, unknown, 1, "pw"), buf);
  add(turn_write_allocate(buf, sizeof(buf), tid, 600, nullptr), buf);
  add(turn_write_allocate(buf, sizeof(buf), tid, 600, &auth), buf);
  add(turn_write_refresh(buf, sizeof(buf), tid, 600, &auth), buf);
  add(turn_write_create_permission(buf, sizeof(buf), tid, &peer, &auth), buf);
  add(turn_write_channel_bind(buf, sizeof(buf), tid, 0x4000, &peer, &auth), buf);
  add(turn_write_send_indication(buf, sizeof(buf), tid, &peer, "hello", 5), buf);
  // In the order of the add calls above. A message added or moved there needs the same change
  // here, and in the index 10 used further down.
  const char* want[] = {"0x0001", "0x0001", "0x0101", "0x0111", "0x0111", "0x0003",
                        "0x0003", "0x0004", "0x0008", "0x0009", "0x0016"};

  // A pcap of raw IPv4/UDP packets to the STUN port.
  char path[] = "/tmp/qx_ice_stunXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::vector<u8> pcap;
  // Values go in host byte order. A pcap reader works out the order from the magic number, so
  // nothing in the file or record headers needs swapping.
  auto put32 = [&](u32 v) { pcap.insert(pcap.end(), (u8*)&v, (u8*)&v + 4); };
  auto put16 = [&](u16 v) { pcap.insert(pcap.end(), (u8*)&v, (u8*)&v + 2); };
  // The file header: magic number, format version 2.4, two zero fields, the largest packet size
  // and the link type.
  put32(0xa1b2c3d4);
  put16(2);
  put16(4);
  put32(0);
  put32(0);
  put32(65535);
  put32(101);  // raw IP
  for (size_t i = 0; i < messages.size(); ++i) {
    // A writer that failed returned 0 and left an empty entry, which is caught here with its
    // index.
    ASSERT_GT(messages[i].size(), 0u) << i;
    // 20 bytes of IPv4 header and 8 of UDP header. The 28-byte Binding request makes a packet of
    // 56.
    u32 total = 28 + (u32)messages[i].size();
    // The record header: seconds, microseconds, captured length and original length. The index
    // serves as the time.
    put32((u32)i);
    put32(0);
    put32(total);
    put32(total);
    // IPv4 with a 20-byte header, protocol 17, from port 0xc350 (50000) to 0x0d96 (3478). The UDP
    // length is total - 20, which is 36 for a packet of 56. A UDP checksum of 0 means none was
    // computed, which IPv4 allows.
    u8 ip[28] = {0x45, 0, (u8)(total >> 8), (u8)total, 0, 0, 0x40, 0, 64, 17, 0, 0, 10, 231, 0, 1, 10, 231, 0, 2,
                 0xc3, 0x50, 0x0d, 0x96, (u8)((total - 20) >> 8), (u8)(total - 20), 0, 0};
    u32 sum = 0;
    // Bytes 10 and 11, the checksum's own place, are still zero here, as the calculation requires.
    // The carries are then folded back into 16 bits and the complement is stored, high byte first.
    for (u32 k = 0; k < 20; k += 2) sum += (u32)(ip[k] << 8 | ip[k + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    ip[10] = (u8)(~sum >> 8);
    ip[11] = (u8)~sum;
    pcap.insert(pcap.end(), ip, ip + 28);
    pcap.insert(pcap.end(), messages[i].begin(), messages[i].end());
  }
  ASSERT_EQ(write(fd, pcap.data(), pcap.size()), (ssize_t)pcap.size());
  close(fd);
  std::string command = std::string("tshark -n -o stun.udp.port:3478 -r ") + path +
                        " -T fields -E separator=, -e stun.type -e stun.att.crc32.status -e _ws.malformed"
                        " -e _ws.expert.severity 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<std::string> rows;
  char line[512];
  while (fgets(line, sizeof(line), pipe)) {
    std::string s(line);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    rows.push_back(s);
  }
  pclose(pipe);
  // pclose has already waited for tshark to end, so the capture is no longer being read.
  unlink(path);
  ASSERT_EQ(rows.size(), messages.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    // Message 10 is the Send indication, which is written without a FINGERPRINT.
    bool has_fingerprint = i != 10;
    // The last two fields, malformed and expert severity, must be empty: a good Binding request
    // reads "0x0001,1,," and the Send indication "0x0016,,,".
    std::string expect = std::string(want[i]) + "," + (has_fingerprint ? "1" : "") + ",,";  // 1: CRC good
    EXPECT_EQ(rows[i], expect) << "message " << i;
  }
}
