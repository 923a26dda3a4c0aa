// QUIC version 1 packet protection (RFC 9001 section 5): per-direction key records derived from
// TLS traffic secrets, Initial keys from a connection id, key updates, the header-protection
// mask, in-place sealing, and the Retry integrity tag.
#pragma once

#include "lib/base/base_types.h"
#include "lib/crypto/crypto_aes.h"

struct QuicKeys {
  AesGcmKey gcm;      // packet key unless the suite is 0x1303
  AesKey hp_aes;      // header-protection key unless the suite is 0x1303
  u8 chacha_key[32];  // packet key for 0x1303
  u8 hp_chacha[32];   // header-protection key for 0x1303
  u8 iv[12];
  u8 secret[32];
  u16 suite;
  u32 valid;
};

static constexpr u32 QUIC_TAG_BYTES = 16;

void quic_keys_from_secret(QuicKeys* keys, u16 suite, const u8 secret[32]);
void quic_initial_keys(const u8* dcid, u32 dcid_len, QuicKeys* client_keys, QuicKeys* server_keys);
void quic_keys_update(QuicKeys* next, const QuicKeys* current);
void quic_hp_mask(const QuicKeys* keys, const u8 sample[16], u8 mask[5]);
// Seals packet[pn_offset + pn_len, + payload_len) in place, writes the tag after it and applies
// header protection. pn_len + payload_len >= 4.
void quic_packet_seal(const QuicKeys* keys, u64 pn, u8* packet, u32 pn_offset, u32 pn_len, u32 payload_len);
// The AEAD nonce of packet number pn.
void quic_packet_nonce(const QuicKeys* keys, u64 pn, u8 nonce[12]);
// odcid: a length byte then up to 20 bytes; retry: the Retry packet before its tag.
void quic_retry_tag(const u8* odcid, const u8* retry, u32 retry_len, u8 tag[16]);
