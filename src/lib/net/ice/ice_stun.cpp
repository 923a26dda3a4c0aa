// STUN and TURN message reading and writing.
#include "lib/net/ice/ice_stun.h"

#include <string.h>

#include "lib/codec/codec_checksum.h"
#include "lib/crypto/crypto_random.h"
#include "lib/crypto/crypto_sha1.h"

// Converts STUN and TURN bytes to records and back, with big-endian loads and stores that need no
// aligned pointers. Reading runs from stun_is_message through the attribute walk in stun_parse,
// which fills one StunMessage whose pointers refer to the caller's bytes; stun_check_integrity is
// a separate step after it because it needs a key. Writing starts at stun_writer_begin, appends
// attributes that keep the header length current, then adds integrity, then the fingerprint, and
// ends in stun_writer_finish. A write that does not fit sets a sticky error in the StunWriter, so
// builders chain calls unchecked and return 0 at the end.
static u16 load_u16(const u8* p) { return (u16)((p[0] << 8) | p[1]); }
static u32 load_u32(const u8* p) { return ((u32)p[0] << 24) | ((u32)p[1] << 16) | ((u32)p[2] << 8) | p[3]; }
static void store_u16(u8* p, u16 v) {
  p[0] = (u8)(v >> 8);
  p[1] = (u8)v;
}
static void store_u32(u8* p, u32 v) {
  p[0] = (u8)(v >> 24);
  p[1] = (u8)(v >> 16);
  p[2] = (u8)(v >> 8);
  p[3] = (u8)v;
}
// Rounds up to a multiple of 4: 0 stays 0, 5 becomes 8. A value within 3 of the u32 limit would
// wrap to 0, so callers bound the length first.
static u32 pad4(u32 n) { return (n + 3u) & ~3u; }

// ---------------------------------------------------------------------------------------------
// Reading

int stun_is_message(const void* bytes, u32 length) {
  // The length test comes first so that the byte reads below stay in range. A first byte above 3
  // has one of its top two bits set, which is how ChannelData (first byte 0x40 to 0x4F) is told
  // apart from STUN.
  const u8* p = (const u8*)bytes;
  if (length < STUN_HEADER_SIZE || p[0] > 3) return 0;
  if (load_u32(p + 4) != STUN_MAGIC_COOKIE) return 0;
  return (p[3] & 3) == 0;
}

// Plain or XOR address layout (the XOR one codes with the cookie and the transaction id).
static int read_address(const u8* value, u32 value_length, const u8* transaction_id, bool xored, NetAddress* out) {
  // Clearing first means that a failed read leaves an all-zero address, and that an IPv4 result
  // has zeros in its 12 unused bytes, which whole-array comparisons of addresses rely on.
  memset(out, 0, sizeof(*out));
  if (value_length < 8) return 0;
  u8 family = value[1];
  u16 port = load_u16(value + 2);
  u8 mask[16];
  store_u32(mask, STUN_MAGIC_COOKIE);
  // Bytes 4 to 15 of the mask matter only for XOR-coded IPv6. In the plain layout they stay unset
  // and are not read.
  if (xored) memcpy(mask + 4, transaction_id, 12);
  if (family == 1) {
    if (value_length != 8) return 0;
    out->family = NET_FAMILY_IPV4;
    // With the cookie 21 12 A4 42, the wire bytes E1 12 A6 43 decode to C0 00 02 01, that is
    // 192.0.2.1.
    for (u32 i = 0; i < 4; ++i) out->address[i] = (u8)(value[4 + i] ^ (xored ? mask[i] : 0));
  } else if (family == 2) {
    if (value_length != 20) return 0;
    out->family = NET_FAMILY_IPV6;
    for (u32 i = 0; i < 16; ++i) out->address[i] = (u8)(value[4 + i] ^ (xored ? mask[i] : 0));
  } else {
    return 0;
  }
  // The port is coded with the top half of the cookie: 0xA147 ^ 0x2112 gives 0x8055, port 32853.
  // The result is in host order.
  out->port = xored ? (u16)(port ^ (STUN_MAGIC_COOKIE >> 16)) : port;
  return 1;
}

int stun_read_xor_address(const u8* value, u32 value_length, const u8 transaction_id[12], NetAddress* out) {
  return read_address(value, value_length, transaction_id, true, out);
}

// Reads one understood attribute into the record; 0 when its value breaks the attribute's rule.
static int read_attribute(StunMessage* m, u16 type, const u8* v, u32 n) {
  // A flag may be set in present before the value proves bad; stun_parse then rejects the whole
  // message, so flags count only after it returns 1. When an attribute repeats, the later value
  // replaces the earlier one, except for XOR-RELAYED-ADDRESS. Text and data values are stored as
  // pointers with lengths and have no terminating zero.
  switch (type) {
    case STUN_ATTR_MAPPED_ADDRESS:
      m->present |= STUN_HAS_MAPPED_ADDRESS;
      return read_address(v, n, m->transaction_id, false, &m->mapped_address);
    case STUN_ATTR_ALTERNATE_SERVER:
      m->present |= STUN_HAS_ALTERNATE_SERVER;
      return read_address(v, n, m->transaction_id, false, &m->alternate_server);
    case STUN_ATTR_XOR_PEER_ADDRESS:
      m->present |= STUN_HAS_XOR_PEER_ADDRESS;
      return read_address(v, n, m->transaction_id, true, &m->xor_peer_address);
    case STUN_ATTR_XOR_MAPPED_ADDRESS:
      m->present |= STUN_HAS_XOR_MAPPED_ADDRESS;
      return read_address(v, n, m->transaction_id, true, &m->xor_mapped_address);
    case STUN_ATTR_XOR_RELAYED_ADDRESS:
      // A repeat returns before its value is decoded, so even a malformed second relayed address
      // does not fail the message.
      if (m->present & STUN_HAS_XOR_RELAYED_ADDRESS) return 1;  // the first one stays
      m->present |= STUN_HAS_XOR_RELAYED_ADDRESS;
      return read_address(v, n, m->transaction_id, true, &m->xor_relayed_address);
    case STUN_ATTR_USERNAME:
      if (n > STUN_USERNAME_MAX) return 0;
      m->present |= STUN_HAS_USERNAME;
      m->username = v;
      m->username_length = n;
      return 1;
    case STUN_ATTR_REALM:
      if (n > STUN_REALM_MAX) return 0;
      m->present |= STUN_HAS_REALM;
      m->realm = v;
      m->realm_length = n;
      return 1;
    case STUN_ATTR_NONCE:
      if (n > STUN_NONCE_MAX) return 0;
      m->present |= STUN_HAS_NONCE;
      m->nonce = v;
      m->nonce_length = n;
      return 1;
    case STUN_ATTR_DATA:
      m->present |= STUN_HAS_DATA;
      m->data = v;
      m->data_length = n;
      return 1;
    case STUN_ATTR_SOFTWARE:
      m->present |= STUN_HAS_SOFTWARE;
      m->software = v;
      m->software_length = n;
      return 1;
    case STUN_ATTR_ERROR_CODE: {
      if (n < 4) return 0;
      // The class is the low three bits of the third byte and the number is the fourth byte: 4 and
      // 87 make 487. Classes outside 3 to 6 and numbers of 100 or more are refused, so error_code
      // lies between 300 and 699.
      u32 klass = v[2] & 7u, number = v[3];
      if (klass < 3 || klass > 6 || number >= 100) return 0;
      m->present |= STUN_HAS_ERROR_CODE;
      m->error_code = (u16)(klass * 100 + number);
      m->error_reason = v + 4;
      m->error_reason_length = n - 4;
      return 1;
    }
    case STUN_ATTR_CHANNEL_NUMBER:
      if (n != 4) return 0;
      m->present |= STUN_HAS_CHANNEL_NUMBER;
      m->channel_number = load_u16(v);
      return 1;
    case STUN_ATTR_LIFETIME:
      if (n != 4) return 0;
      m->present |= STUN_HAS_LIFETIME;
      m->lifetime = load_u32(v);
      return 1;
    case STUN_ATTR_REQUESTED_TRANSPORT:
      if (n != 4) return 0;
      m->present |= STUN_HAS_REQUESTED_TRANSPORT;
      // The protocol number is the first of the four bytes; the other three are ignored.
      m->requested_transport = v[0];
      return 1;
    case STUN_ATTR_PRIORITY:
      if (n != 4) return 0;
      m->present |= STUN_HAS_PRIORITY;
      m->priority = load_u32(v);
      return 1;
    case STUN_ATTR_USE_CANDIDATE:
      if (n != 0) return 0;
      m->present |= STUN_HAS_USE_CANDIDATE;
      return 1;
    case STUN_ATTR_ICE_CONTROLLED:
    case STUN_ATTR_ICE_CONTROLLING:
      if (n != 8) return 0;
      // Both roles share tie_breaker, so the presence flag is what tells which role the sender
      // claimed.
      m->present |= type == STUN_ATTR_ICE_CONTROLLED ? STUN_HAS_ICE_CONTROLLED : STUN_HAS_ICE_CONTROLLING;
      m->tie_breaker = ((u64)load_u32(v) << 32) | load_u32(v + 4);
      return 1;
    case STUN_ATTR_MESSAGE_INTEGRITY:
      return 0;  // handled by the walk
    default:
      // Types below 0x8000 must be understood by the receiver, so they are kept for a 420 answer.
      // Once STUN_MAX_UNKNOWN are stored further ones are dropped, and types from 0x8000 up are
      // skipped; neither case fails the parse.
      if (type < 0x8000 && m->unknown_count < STUN_MAX_UNKNOWN) m->unknown_types[m->unknown_count++] = type;
      return 1;
  }
}

// Walks the attributes once, checking lengths and the fingerprint. Success does not mean the
// sender is authenticated: MESSAGE-INTEGRITY is only located here, and a missing one is no error.
// After a 0 the record may be partly filled and must not be used.
int stun_parse(const void* bytes, u32 length, StunMessage* out) {
  memset(out, 0, sizeof(*out));
  const u8* p = (const u8*)bytes;
  if (!stun_is_message(p, length)) return 0;
  if ((u32)load_u16(p + 2) + STUN_HEADER_SIZE != length) return 0;
  u16 type = load_u16(p);
  // The two class bits sit at bits 4 and 8, in between the method bits, so the method is gathered
  // from three pieces. For 0x0113 the method is 3 (Allocate) and the class is 2 | 1 = 3 (error).
  out->method = (u16)((type & 0x000F) | ((type & 0x00E0) >> 1) | ((type & 0x3E00) >> 2));
  out->message_class = (u16)(((type >> 7) & 2) | ((type >> 4) & 1));
  memcpy(out->transaction_id, p + 8, 12);
  out->bytes = p;
  out->length = length;
  bool integrity_seen = false;
  u32 offset = STUN_HEADER_SIZE;
  while (offset < length) {
    if (length - offset < 4) return 0;
    u16 attr = load_u16(p + offset);
    u32 n = load_u16(p + offset + 2);
    // Subtracting from the known remainder avoids an overflow that adding to offset could cause.
    // The padding must be present too: a value of 5 bytes needs 8 left after its 4-byte header.
    if (pad4(n) > length - offset - 4) return 0;
    const u8* value = p + offset + 4;
    if (attr == STUN_ATTR_FINGERPRINT) {
      // FINGERPRINT must be the last attribute: 4 bytes of header plus 4 of value have to end
      // exactly at length. The CRC covers what precedes it, including a header length that already
      // counts these 8 bytes.
      if (n != 4 || offset + 8 != length) return 0;
      if ((crc32(0, p, offset) ^ STUN_FINGERPRINT_XOR) != load_u32(value)) return 0;
      out->present |= STUN_HAS_FINGERPRINT;
      return 1;
    }
    // Attributes after MESSAGE-INTEGRITY are not covered by its HMAC, so they are stepped over
    // without reaching the record. FINGERPRINT is tested earlier in the loop and so still counts.
    if (!integrity_seen) {
      if (attr == STUN_ATTR_MESSAGE_INTEGRITY) {
        if (n != 20) return 0;
        integrity_seen = true;
        out->present |= STUN_HAS_MESSAGE_INTEGRITY;
        // stun_check_integrity later uses this offset to know how much was hashed; the length test
        // above guarantees that 20 bytes of HMAC follow the attribute header.
        out->integrity_offset = offset;
      } else if (!read_attribute(out, attr, value, n)) {
        return 0;
      }
    }
    offset += 4 + pad4(n);
  }
  return 1;
}

// Needs a record filled by a successful stun_parse, with the message bytes still alive, since the
// HMAC is computed over those bytes and not over the record.
int stun_check_integrity(const StunMessage* message, const void* key, u32 key_length) {
  if (!(message->present & STUN_HAS_MESSAGE_INTEGRITY)) return 0;
  const u8* p = message->bytes;
  u32 at = message->integrity_offset;
  u8 length_field[2];
  // The sender hashed the header while its length ended at this attribute, before FINGERPRINT was
  // added. With the attribute at offset 80 the length hashed is 80 - 20 + 24 = 84, although a
  // fingerprinted message says 92 on the wire. Feeding the replacement in separately leaves the
  // caller's bytes untouched.
  store_u16(length_field, (u16)(at - STUN_HEADER_SIZE + 24));
  HmacSha1Ctx ctx;
  hmac_sha1_init(&ctx, key, key_length);
  hmac_sha1_update(&ctx, p, 2);
  hmac_sha1_update(&ctx, length_field, 2);
  hmac_sha1_update(&ctx, p + 4, at - 4);
  u8 mac[20];
  hmac_sha1_final(&ctx, mac);
  return crypto_equal(mac, p + at + 4, 20);
}

i32 stun_frame_length(const void* bytes, u32 buffered) {
  const u8* p = (const u8*)bytes;
  // Four bytes are enough to tell the two formats apart and to read either length field.
  if (buffered < 4) return 0;
  if (p[0] > 3) {
    u16 channel = load_u16(p);
    if (channel < TURN_CHANNEL_MIN || channel > TURN_CHANNEL_MAX) return -1;
    // The length field of ChannelData excludes the padding, but on a stream the padding has to be
    // consumed too: 5 data bytes make a frame of 4 + 8 = 12.
    u32 frame = 4 + pad4(load_u16(p + 2));
    return buffered >= frame ? (i32)frame : 0;
  }
  // The cookie is tested as soon as 8 bytes are there, so a stream that is out of step is reported
  // without waiting for a whole message. With 4 to 7 bytes the result is 0, as a frame has at
  // least 20.
  if (buffered >= 8 && load_u32(p + 4) != STUN_MAGIC_COOKIE) return -1;
  u16 n = load_u16(p + 2);
  if (n & 3) return -1;
  u32 frame = STUN_HEADER_SIZE + n;
  return buffered >= frame ? (i32)frame : 0;
}

int turn_channel_data_parse(const void* bytes, u32 length, u16* channel, const u8** data, u32* data_length) {
  const u8* p = (const u8*)bytes;
  if (length < 4) return 0;
  u16 number = load_u16(p);
  u32 n = load_u16(p + 2);
  // The earlier test for 4 bytes keeps length - 4 from wrapping. Bytes beyond the data are
  // allowed, and on failure the outputs are left untouched.
  if (number < TURN_CHANNEL_MIN || number > TURN_CHANNEL_MAX || n > length - 4) return 0;
  *channel = number;
  *data = p + 4;
  *data_length = n;
  return 1;
}

// ---------------------------------------------------------------------------------------------
// Writing

u16 stun_message_type(u16 method, u16 message_class) {
  // Inverse of the decoding in stun_parse. Method 3 with class 3 gives 0x0003 | 0x0010 | 0x0100 =
  // 0x0113.
  return (u16)((method & 0x000F) | ((method & 0x0070) << 1) | ((method & 0x0F80) << 2) | ((message_class & 1) << 4) |
               ((message_class & 2) << 7));
}

// Must come before any other writer call. The transaction id put in the header is read back by
// stun_add_xor_address, so the header has to stay intact while attributes are added.
void stun_writer_begin(StunWriter* writer, void* buffer, u32 capacity, u16 type, const u8 transaction_id[12]) {
  writer->buffer = (u8*)buffer;
  writer->capacity = capacity;
  writer->position = 0;
  writer->error = capacity < STUN_HEADER_SIZE;
  if (writer->error) return;
  u8* p = writer->buffer;
  store_u16(p, type);
  store_u16(p + 2, 0);
  store_u32(p + 4, STUN_MAGIC_COOKIE);
  memcpy(p + 8, transaction_id, 12);
  writer->position = STUN_HEADER_SIZE;
}

// The caller must fill the value itself, as only the padding is zeroed. The type's length field
// holds the unpadded size while position moves by the padded one: 9 bytes are recorded as 9 and
// take 4 + 12.
u8* stun_add_attribute(StunWriter* writer, u16 type, u32 value_length) {
  // The bound of 65535 keeps pad4 from wrapping and the value within its 16-bit field; the 64-bit
  // sum cannot overflow. An earlier error also lands here, so nothing is written after a failure.
  if (writer->error || value_length > 65535 || (u64)writer->position + 4 + pad4(value_length) > writer->capacity) {
    writer->error = 1;
    return nullptr;
  }
  u8* p = writer->buffer + writer->position;
  store_u16(p, type);
  store_u16(p + 2, (u16)value_length);
  memset(p + 4 + value_length, 0, pad4(value_length) - value_length);
  writer->position += 4 + pad4(value_length);
  // Updating the header after each attribute is what lets the integrity and fingerprint steps hash
  // a header that already counts their own attribute.
  store_u16(writer->buffer + 2, (u16)(writer->position - STUN_HEADER_SIZE));
  return p + 4;
}

void stun_add_u32(StunWriter* writer, u16 type, u32 value) {
  u8* v = stun_add_attribute(writer, type, 4);
  if (v) store_u32(v, value);
}

static void add_bytes(StunWriter* writer, u16 type, const void* bytes, u32 length) {
  u8* v = stun_add_attribute(writer, type, length);
  // A zero length skips the copy, so bytes may then be null; the empty attribute is still written.
  if (v && length) memcpy(v, bytes, length);
}

void stun_add_xor_address(StunWriter* writer, u16 type, const NetAddress* address) {
  bool v6 = address->family == NET_FAMILY_IPV6;
  // An address of any other family, such as an unset one, puts the writer in error, so the whole
  // message ends as length 0.
  if (!v6 && address->family != NET_FAMILY_IPV4) {
    writer->error = 1;
    return;
  }
  u8* v = stun_add_attribute(writer, type, v6 ? 20 : 8);
  if (!v) return;
  u8 mask[16];
  store_u32(mask, STUN_MAGIC_COOKIE);
  // The mask continues with the transaction id from the header just as read_address expects. IPv4
  // uses only the four cookie bytes.
  memcpy(mask + 4, writer->buffer + 8, 12);
  v[0] = 0;
  v[1] = v6 ? 2 : 1;
  store_u16(v + 2, (u16)(address->port ^ (STUN_MAGIC_COOKIE >> 16)));
  for (u32 i = 0; i < (v6 ? 16u : 4u); ++i) v[4 + i] = (u8)(address->address[i] ^ mask[i]);
}

void stun_add_integrity(StunWriter* writer, const void* key, u32 key_length) {
  // The position is taken before the attribute is appended, so the HMAC covers the bytes before
  // it, but with a header length that already includes its 24 bytes. stun_check_integrity rebuilds
  // that same length.
  u32 at = writer->position;
  u8* v = stun_add_attribute(writer, STUN_ATTR_MESSAGE_INTEGRITY, 20);
  if (v) hmac_sha1(key, key_length, writer->buffer, at, v);
}

void stun_add_fingerprint(StunWriter* writer) {
  // The same order as for integrity: append first, then take the CRC of the bytes before the
  // attribute. Adding anything afterwards would change the header length and make the CRC wrong.
  u32 at = writer->position;
  u8* v = stun_add_attribute(writer, STUN_ATTR_FINGERPRINT, 4);
  if (v) store_u32(v, crc32(0, writer->buffer, at) ^ STUN_FINGERPRINT_XOR);
}

u32 stun_writer_finish(const StunWriter* writer) { return writer->error ? 0 : writer->position; }

// Carries neither user name nor integrity, just the header and the fingerprint: 20 + 8 = 28 bytes.
u32 stun_write_binding_request(void* buffer, u32 capacity, const u8 transaction_id[12]) {
  StunWriter w;
  stun_writer_begin(&w, buffer, capacity, stun_message_type(STUN_METHOD_BINDING, STUN_CLASS_REQUEST), transaction_id);
  stun_add_fingerprint(&w);
  return stun_writer_finish(&w);
}

u32 stun_write_check(void* buffer, u32 capacity, const u8 transaction_id[12], const StunCheckDesc* desc) {
  StunWriter w;
  stun_writer_begin(&w, buffer, capacity, stun_message_type(STUN_METHOD_BINDING, STUN_CLASS_REQUEST), transaction_id);
  u32 remote_length = (u32)strlen(desc->remote_ufrag), local_length = (u32)strlen(desc->local_ufrag);
  // The receiver's fragment comes first. With two 4-character fragments the value is 9 bytes,
  // padded to 12, and a full check with USE-CANDIDATE takes 92 bytes.
  u8* v = stun_add_attribute(&w, STUN_ATTR_USERNAME, remote_length + 1 + local_length);
  if (v) {
    memcpy(v, desc->remote_ufrag, remote_length);
    v[remote_length] = ':';
    memcpy(v + remote_length + 1, desc->local_ufrag, local_length);
  }
  stun_add_u32(&w, STUN_ATTR_PRIORITY, desc->priority);
  v = stun_add_attribute(&w, desc->controlling ? STUN_ATTR_ICE_CONTROLLING : STUN_ATTR_ICE_CONTROLLED, 8);
  if (v) {
    // High word first, matching how read_attribute joins the two halves.
    store_u32(v, (u32)(desc->tie_breaker >> 32));
    store_u32(v + 4, (u32)desc->tie_breaker);
  }
  if (desc->use_candidate) stun_add_attribute(&w, STUN_ATTR_USE_CANDIDATE, 0);
  // Keyed with the peer's password, which the peer verifies as its own local one. It follows the
  // other attributes because whatever comes after it is not covered.
  stun_add_integrity(&w, desc->remote_password, (u32)strlen(desc->remote_password));
  stun_add_fingerprint(&w);
  return stun_writer_finish(&w);
}

u32 stun_write_binding_success(void* buffer, u32 capacity, const u8 transaction_id[12], const NetAddress* from,
                               const char* local_password) {
  StunWriter w;
  stun_writer_begin(&w, buffer, capacity, stun_message_type(STUN_METHOD_BINDING, STUN_CLASS_SUCCESS), transaction_id);
  stun_add_xor_address(&w, STUN_ATTR_XOR_MAPPED_ADDRESS, from);
  // The answer is keyed with the same password as the check it answers: local on this side, remote
  // on the side that sent the check.
  stun_add_integrity(&w, local_password, (u32)strlen(local_password));
  stun_add_fingerprint(&w);
  return stun_writer_finish(&w);
}

u32 stun_write_binding_error(void* buffer, u32 capacity, const u8 transaction_id[12], u16 code,
                             const u16* unknown_types, u32 unknown_count, const char* local_password) {
  StunWriter w;
  stun_writer_begin(&w, buffer, capacity, stun_message_type(STUN_METHOD_BINDING, STUN_CLASS_ERROR), transaction_id);
  const char* reason = code == 487 ? "Role Conflict" : code == 420 ? "Unknown Attribute" : "";
  u32 reason_length = (u32)strlen(reason);
  u8* v = stun_add_attribute(&w, STUN_ATTR_ERROR_CODE, 4 + reason_length);
  if (v) {
    v[0] = v[1] = 0;
    // 487 is sent as 4 and 87. Codes other than 487 and 420 go out with an empty reason.
    v[2] = (u8)(code / 100);
    v[3] = (u8)(code % 100);
    memcpy(v + 4, reason, reason_length);
  }
  if (code == 420) {
    // Two bytes per type, so three types give a value of 6 bytes padded to 8. For other codes
    // unknown_types is not read and may be null.
    v = stun_add_attribute(&w, STUN_ATTR_UNKNOWN_ATTRIBUTES, unknown_count * 2);
    if (v)
      for (u32 i = 0; i < unknown_count; ++i) store_u16(v + 2 * i, unknown_types[i]);
  }
  stun_add_integrity(&w, local_password, (u32)strlen(local_password));
  stun_add_fingerprint(&w);
  return stun_writer_finish(&w);
}

// USERNAME, REALM, NONCE and MESSAGE-INTEGRITY, once the server has supplied realm and nonce.
static void add_auth(StunWriter* w, const TurnAuth* auth) {
  // Without a key the request goes out unauthenticated. With one, this must be called after the
  // request's own attributes so that the HMAC covers them.
  if (!auth || !auth->key) return;
  add_bytes(w, STUN_ATTR_USERNAME, auth->username, auth->username_length);
  add_bytes(w, STUN_ATTR_REALM, auth->realm, auth->realm_length);
  add_bytes(w, STUN_ATTR_NONCE, auth->nonce, auth->nonce_length);
  stun_add_integrity(w, auth->key, 16);
}

u32 turn_write_allocate(void* buffer, u32 capacity, const u8 transaction_id[12], u32 lifetime, const TurnAuth* auth) {
  StunWriter w;
  stun_writer_begin(&w, buffer, capacity, stun_message_type(STUN_METHOD_ALLOCATE, STUN_CLASS_REQUEST), transaction_id);
  // The protocol number fills the first byte and the other three stay zero; 17 is UDP, the
  // transport on the relay's far side.
  stun_add_u32(&w, STUN_ATTR_REQUESTED_TRANSPORT, 17u << 24);
  stun_add_u32(&w, STUN_ATTR_LIFETIME, lifetime);
  add_auth(&w, auth);
  stun_add_fingerprint(&w);
  return stun_writer_finish(&w);
}

u32 turn_write_refresh(void* buffer, u32 capacity, const u8 transaction_id[12], u32 lifetime, const TurnAuth* auth) {
  StunWriter w;
  stun_writer_begin(&w, buffer, capacity, stun_message_type(STUN_METHOD_REFRESH, STUN_CLASS_REQUEST), transaction_id);
  stun_add_u32(&w, STUN_ATTR_LIFETIME, lifetime);
  add_auth(&w, auth);
  stun_add_fingerprint(&w);
  return stun_writer_finish(&w);
}

u32 turn_write_create_permission(void* buffer, u32 capacity, const u8 transaction_id[12], const NetAddress* peer,
                                 const TurnAuth* auth) {
  StunWriter w;
  stun_writer_begin(&w, buffer, capacity, stun_message_type(STUN_METHOD_CREATE_PERMISSION, STUN_CLASS_REQUEST),
                    transaction_id);
  // A permission applies to a host and not to a port, so the port is cleared, in a copy that
  // leaves the caller's address alone.
  NetAddress no_port = *peer;
  no_port.port = 0;
  stun_add_xor_address(&w, STUN_ATTR_XOR_PEER_ADDRESS, &no_port);
  add_auth(&w, auth);
  stun_add_fingerprint(&w);
  return stun_writer_finish(&w);
}

u32 turn_write_channel_bind(void* buffer, u32 capacity, const u8 transaction_id[12], u16 channel,
                            const NetAddress* peer, const TurnAuth* auth) {
  StunWriter w;
  stun_writer_begin(&w, buffer, capacity, stun_message_type(STUN_METHOD_CHANNEL_BIND, STUN_CLASS_REQUEST),
                    transaction_id);
  // The number occupies the first two bytes and the rest are zero: 0x4001 is sent as 40 01 00 00.
  stun_add_u32(&w, STUN_ATTR_CHANNEL_NUMBER, (u32)channel << 16);
  stun_add_xor_address(&w, STUN_ATTR_XOR_PEER_ADDRESS, peer);
  add_auth(&w, auth);
  stun_add_fingerprint(&w);
  return stun_writer_finish(&w);
}

// An indication gets no response, and this one has no integrity or fingerprint. For an IPv4 peer
// it adds 20 + 12 + 4 = 36 bytes to the padded data.
u32 turn_write_send_indication(void* buffer, u32 capacity, const u8 transaction_id[12], const NetAddress* peer,
                               const void* data, u32 data_length) {
  StunWriter w;
  stun_writer_begin(&w, buffer, capacity, stun_message_type(STUN_METHOD_SEND, STUN_CLASS_INDICATION), transaction_id);
  stun_add_xor_address(&w, STUN_ATTR_XOR_PEER_ADDRESS, peer);
  add_bytes(&w, STUN_ATTR_DATA, data, data_length);
  return stun_writer_finish(&w);
}

u32 turn_write_channel_data(void* buffer, u32 capacity, u16 channel, const void* data, u32 data_length,
                            b32 stream) {
  if (channel < TURN_CHANNEL_MIN || channel > TURN_CHANNEL_MAX || data_length > 65535) return 0;
  // The length field below keeps the real size even when padded: 5 data bytes take 9 bytes in a
  // datagram and 12 on a stream.
  u32 total = 4 + (stream ? pad4(data_length) : data_length);
  if (total > capacity) return 0;
  u8* p = (u8*)buffer;
  store_u16(p, channel);
  store_u16(p + 2, (u16)data_length);
  // memmove allows the payload to overlap the output buffer. It must run before the padding is
  // cleared, which could otherwise overwrite payload bytes.
  if (data_length) memmove(p + 4, data, data_length);
  memset(p + 4 + data_length, 0, total - 4 - data_length);
  return total;
}

void turn_long_term_key(const char* username, u32 username_length, const u8* realm, u32 realm_length,
                        const char* password, u32 password_length, u8 out[16]) {
  Md5Ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, username, username_length);
  md5_update(&ctx, ":", 1);
  md5_update(&ctx, realm, realm_length);
  md5_update(&ctx, ":", 1);
  md5_update(&ctx, password, password_length);
  md5_final(&ctx, out);
  // The context has processed the password, so it is wiped before its stack space is reused.
  crypto_zero(&ctx, sizeof(ctx));
}
