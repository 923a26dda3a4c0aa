// STUN (RFC 8489) and TURN (RFC 8656) messages for the ICE agent: recognising and parsing a
// message without copying, writing attributes in place, the XOR address coding, MESSAGE-INTEGRITY
// and FINGERPRINT, ChannelData and the framing of both on a TCP or TLS stream, and the builders of
// every message the agent sends. All multi-byte fields on the wire are big-endian.
//
// TURN long-term credentials are hashed as given: no SASLprep is applied, so only ASCII user
// names and passwords are safe to use with every server.
#pragma once

#include "lib/base/base_types.h"
#include "os/net/os_net_address.h"

// ---------------------------------------------------------------------------------------------
// Constants

static constexpr u32 STUN_HEADER_SIZE = 20;
static constexpr u32 STUN_MAGIC_COOKIE = 0x2112A442;
static constexpr u32 STUN_FINGERPRINT_XOR = 0x5354554E;
static constexpr u32 STUN_MAX_UNKNOWN = 8;
static constexpr u32 STUN_OUTPUT_SLOT_SIZE = 576;   // the agent's queued output messages
static constexpr u32 STUN_SCRATCH_SIZE = 1280;      // checks and responses built on the spot
static constexpr u32 STUN_USERNAME_MAX = 513;
static constexpr u32 STUN_REALM_MAX = 763;
static constexpr u32 STUN_NONCE_MAX = 763;
static constexpr u32 TURN_DEFAULT_LIFETIME = 600;   // seconds asked for in Allocate and Refresh
static constexpr u16 TURN_CHANNEL_MIN = 0x4000;
static constexpr u16 TURN_CHANNEL_MAX = 0x4FFF;

// Classes.
static constexpr u16 STUN_CLASS_REQUEST = 0;
static constexpr u16 STUN_CLASS_INDICATION = 1;
static constexpr u16 STUN_CLASS_SUCCESS = 2;
static constexpr u16 STUN_CLASS_ERROR = 3;

// Methods.
static constexpr u16 STUN_METHOD_BINDING = 0x001;
static constexpr u16 STUN_METHOD_ALLOCATE = 0x003;
static constexpr u16 STUN_METHOD_REFRESH = 0x004;
static constexpr u16 STUN_METHOD_SEND = 0x006;
static constexpr u16 STUN_METHOD_DATA = 0x007;
static constexpr u16 STUN_METHOD_CREATE_PERMISSION = 0x008;
static constexpr u16 STUN_METHOD_CHANNEL_BIND = 0x009;

// Attribute types.
static constexpr u16 STUN_ATTR_MAPPED_ADDRESS = 0x0001;
static constexpr u16 STUN_ATTR_USERNAME = 0x0006;
static constexpr u16 STUN_ATTR_MESSAGE_INTEGRITY = 0x0008;
static constexpr u16 STUN_ATTR_ERROR_CODE = 0x0009;
static constexpr u16 STUN_ATTR_UNKNOWN_ATTRIBUTES = 0x000A;
static constexpr u16 STUN_ATTR_CHANNEL_NUMBER = 0x000C;
static constexpr u16 STUN_ATTR_LIFETIME = 0x000D;
static constexpr u16 STUN_ATTR_XOR_PEER_ADDRESS = 0x0012;
static constexpr u16 STUN_ATTR_DATA = 0x0013;
static constexpr u16 STUN_ATTR_REALM = 0x0014;
static constexpr u16 STUN_ATTR_NONCE = 0x0015;
static constexpr u16 STUN_ATTR_XOR_RELAYED_ADDRESS = 0x0016;
static constexpr u16 STUN_ATTR_REQUESTED_TRANSPORT = 0x0019;
static constexpr u16 STUN_ATTR_XOR_MAPPED_ADDRESS = 0x0020;
static constexpr u16 STUN_ATTR_PRIORITY = 0x0024;
static constexpr u16 STUN_ATTR_USE_CANDIDATE = 0x0025;
static constexpr u16 STUN_ATTR_SOFTWARE = 0x8022;
static constexpr u16 STUN_ATTR_ALTERNATE_SERVER = 0x8023;
static constexpr u16 STUN_ATTR_FINGERPRINT = 0x8028;
static constexpr u16 STUN_ATTR_ICE_CONTROLLED = 0x8029;
static constexpr u16 STUN_ATTR_ICE_CONTROLLING = 0x802A;

// Presence flags of StunMessage::present, one per understood attribute.
static constexpr u32 STUN_HAS_MAPPED_ADDRESS = 1u << 0;
static constexpr u32 STUN_HAS_USERNAME = 1u << 1;
static constexpr u32 STUN_HAS_MESSAGE_INTEGRITY = 1u << 2;
static constexpr u32 STUN_HAS_ERROR_CODE = 1u << 3;
static constexpr u32 STUN_HAS_CHANNEL_NUMBER = 1u << 4;
static constexpr u32 STUN_HAS_LIFETIME = 1u << 5;
static constexpr u32 STUN_HAS_XOR_PEER_ADDRESS = 1u << 6;
static constexpr u32 STUN_HAS_DATA = 1u << 7;
static constexpr u32 STUN_HAS_REALM = 1u << 8;
static constexpr u32 STUN_HAS_NONCE = 1u << 9;
static constexpr u32 STUN_HAS_XOR_RELAYED_ADDRESS = 1u << 10;
static constexpr u32 STUN_HAS_REQUESTED_TRANSPORT = 1u << 11;
static constexpr u32 STUN_HAS_XOR_MAPPED_ADDRESS = 1u << 12;
static constexpr u32 STUN_HAS_PRIORITY = 1u << 13;
static constexpr u32 STUN_HAS_USE_CANDIDATE = 1u << 14;
static constexpr u32 STUN_HAS_SOFTWARE = 1u << 15;
static constexpr u32 STUN_HAS_ALTERNATE_SERVER = 1u << 16;
static constexpr u32 STUN_HAS_FINGERPRINT = 1u << 17;
static constexpr u32 STUN_HAS_ICE_CONTROLLED = 1u << 18;
static constexpr u32 STUN_HAS_ICE_CONTROLLING = 1u << 19;

// ---------------------------------------------------------------------------------------------
// Records

// A parsed message. Pointers point into the caller's bytes, which must outlive the record.
struct StunMessage {
  u16 method;                  // STUN_METHOD_*
  u16 message_class;           // STUN_CLASS_*
  u8 transaction_id[12];
  const u8* bytes;             // the whole message
  u32 length;
  u32 present;                 // STUN_HAS_* flags
  NetAddress mapped_address;
  NetAddress xor_mapped_address;
  NetAddress xor_peer_address;
  NetAddress xor_relayed_address;
  NetAddress alternate_server;
  const u8* username;
  u32 username_length;
  const u8* realm;
  u32 realm_length;
  const u8* nonce;
  u32 nonce_length;
  const u8* data;
  u32 data_length;
  const u8* software;
  u32 software_length;
  const u8* error_reason;
  u32 error_reason_length;
  u16 error_code;              // class × 100 + number
  u16 channel_number;
  u32 priority;
  u64 tie_breaker;             // from ICE-CONTROLLING or ICE-CONTROLLED
  u32 lifetime;                // seconds
  u8 requested_transport;      // protocol number
  u32 integrity_offset;        // offset of the MESSAGE-INTEGRITY attribute header
  u16 unknown_types[STUN_MAX_UNKNOWN];  // unknown comprehension-required types, first eight
  u32 unknown_count;
};

// Builds one message in place in a caller's buffer. Any write that does not fit sets `error`
// for good; a message whose writer ends in error is not sent.
struct StunWriter {
  u8* buffer;
  u32 capacity;
  u32 position;
  b32 error;
};

// The authentication group of a TURN request: written only when `key` is set (once the server
// has supplied a realm and a nonce). The key is turn_long_term_key's.
struct TurnAuth {
  const char* username;
  u32 username_length;
  const u8* realm;
  u32 realm_length;
  const u8* nonce;
  u32 nonce_length;
  const u8* key;  // 16 bytes, or null: no authentication group
};

// What a connectivity check carries.
struct StunCheckDesc {
  const char* remote_ufrag;    // USERNAME = remote ":" local
  const char* local_ufrag;
  const char* remote_password; // the MESSAGE-INTEGRITY key
  u32 priority;                // PRIORITY (ice_check_priority of the local candidate)
  u64 tie_breaker;
  b32 controlling;             // ICE-CONTROLLING when set, else ICE-CONTROLLED
  b32 use_candidate;           // USE-CANDIDATE when nominating
};

// ---------------------------------------------------------------------------------------------
// Reading

// 1 when the bytes look like a STUN message: at least 20 bytes, first byte at most 3, the magic
// cookie in bytes 4 to 7 and the two low bits of the length field zero.
int stun_is_message(const void* bytes, u32 length);
// Parses one whole message (the length must be exactly the header's + 20) into a zeroed record.
// 0 when any rule is broken: a FINGERPRINT that does not match, an attribute that breaks its
// rule, a length that does not add up. Pointers of the record point into bytes.
int stun_parse(const void* bytes, u32 length, StunMessage* out);
// Decodes an XOR address value with the message's transaction id. 0 when malformed.
int stun_read_xor_address(const u8* value, u32 value_length, const u8 transaction_id[12], NetAddress* out);
// 1 when MESSAGE-INTEGRITY is present and its HMAC-SHA-1 under key matches (constant time).
int stun_check_integrity(const StunMessage* message, const void* key, u32 key_length);
// The length of the first complete STUN message or ChannelData frame (padded to 4) on a stream,
// 0 when more bytes are needed, -1 when the bytes are neither.
i32 stun_frame_length(const void* bytes, u32 buffered);
// Reads a ChannelData frame (UDP: length at least 4 + data; a stream frame's padding may follow).
// 0 when the channel is outside 0x4000..0x4FFF or the data does not fit.
int turn_channel_data_parse(const void* bytes, u32 length, u16* channel, const u8** data, u32* data_length);

// ---------------------------------------------------------------------------------------------
// Writing

// Starts a message: the 20-byte header with the type, length 0, the cookie and the transaction id.
void stun_writer_begin(StunWriter* writer, void* buffer, u32 capacity, u16 type, const u8 transaction_id[12]);
// The message type for a method and class (bits interleaved as RFC 8489 section 5 says).
u16 stun_message_type(u16 method, u16 message_class);
// Appends an attribute header and zeroed padding; returns the value area or null (error set).
u8* stun_add_attribute(StunWriter* writer, u16 type, u32 value_length);
// Appends a 4-byte big-endian attribute.
void stun_add_u32(StunWriter* writer, u16 type, u32 value);
// Appends an XOR address attribute coded with the transaction id in the writer's header.
void stun_add_xor_address(StunWriter* writer, u16 type, const NetAddress* address);
// Appends MESSAGE-INTEGRITY: HMAC-SHA-1 under key over everything before it.
void stun_add_integrity(StunWriter* writer, const void* key, u32 key_length);
// Appends FINGERPRINT, which must come last.
void stun_add_fingerprint(StunWriter* writer);
// The bytes to send: the message length, or 0 when the writer is in error.
u32 stun_writer_finish(const StunWriter* writer);

// The messages the agent sends; each returns the message length, 0 when it did not fit.
u32 stun_write_binding_request(void* buffer, u32 capacity, const u8 transaction_id[12]);
u32 stun_write_check(void* buffer, u32 capacity, const u8 transaction_id[12], const StunCheckDesc* desc);
// Binding success response to a check from `from`, under the local password.
u32 stun_write_binding_success(void* buffer, u32 capacity, const u8 transaction_id[12], const NetAddress* from,
                               const char* local_password);
// Binding error response: 487 "Role Conflict" or 420 "Unknown Attribute" (with the unknown types).
u32 stun_write_binding_error(void* buffer, u32 capacity, const u8 transaction_id[12], u16 code,
                             const u16* unknown_types, u32 unknown_count, const char* local_password);
u32 turn_write_allocate(void* buffer, u32 capacity, const u8 transaction_id[12], u32 lifetime, const TurnAuth* auth);
u32 turn_write_refresh(void* buffer, u32 capacity, const u8 transaction_id[12], u32 lifetime, const TurnAuth* auth);
u32 turn_write_create_permission(void* buffer, u32 capacity, const u8 transaction_id[12], const NetAddress* peer,
                                 const TurnAuth* auth);
u32 turn_write_channel_bind(void* buffer, u32 capacity, const u8 transaction_id[12], u16 channel,
                            const NetAddress* peer, const TurnAuth* auth);
u32 turn_write_send_indication(void* buffer, u32 capacity, const u8 transaction_id[12], const NetAddress* peer,
                               const void* data, u32 data_length);
// A ChannelData frame; on a stream (TCP or TLS) zero-padded to a multiple of 4. 0 when it does
// not fit or the channel is outside 0x4000..0x4FFF.
u32 turn_write_channel_data(void* buffer, u32 capacity, u16 channel, const void* data, u32 data_length,
                            b32 stream);
// The long-term key: MD5 of username ":" realm ":" password.
void turn_long_term_key(const char* username, u32 username_length, const u8* realm, u32 realm_length,
                        const char* password, u32 password_length, u8 out[16]);
