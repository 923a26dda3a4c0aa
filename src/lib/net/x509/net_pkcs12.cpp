// The PKCS#12 (RFC 7292) writer: certificates in a plain data bag, the key in a PBES2 shrouded
// bag (PBKDF2-HMAC-SHA256, AES-256-CBC) and a SHA-256 MAC; and the PKCS#12 key derivation.
#include <string.h>

#include "lib/crypto/crypto.h"
#include "lib/net/x509/net_x509.h"
#include "lib/net/x509/net_x509_scratch.h"

namespace {

// Used for both the PBKDF2 key and the MAC key. It is also written into the output beside each
// salt, because a reader needs the same count to derive the same keys.
const u32 kIterations = 2048;

// UTF-8 to big-endian UTF-16 (surrogate pairs beyond the BMP, as OpenSSL's importer does) plus
// the two-byte terminator. Returns the byte count, or 0 for malformed UTF-8.
u32 utf8_to_bmp(const char* text, u8* out) {
  // The output buffer has no bound here, so the caller sizes it. An input byte yields at most two
  // output bytes (ASCII 1 to 2, a four-byte sequence 4 to 4), plus two for the terminator.
  const u8* s = (const u8*)text;
  u32 n = 0;
  while (*s) {
    u32 c = *s, extra = 0;
    if (c < 0x80) {
      extra = 0;
    } else if ((c & 0xE0) == 0xC0) {
      c &= 0x1F, extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
      c &= 0x0F, extra = 2;
    } else if ((c & 0xF8) == 0xF0) {
      c &= 0x07, extra = 3;
    } else {
      return 0;
    }
    s++;
    for (u32 i = 0; i < extra; i++, s++) {
      // A sequence cut short by the end of the string fails here too, since the terminating zero
      // is not a continuation byte; the scan therefore does not run past it.
      if ((*s & 0xC0) != 0x80) return 0;
      c = (c << 6) | (*s & 0x3F);
    }
    // Smallest code point allowed for each sequence length, which rejects overlong forms: C0 80
    // decodes to 0, below 0x80. Encoded surrogates are refused as well, so surrogates in the
    // output come from the pair split below.
    static const u32 kMin[4] = {0, 0x80, 0x800, 0x10000};
    if (c < kMin[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    if (c >= 0x10000) {
      // For U+1F600, v is 0xF600, hi becomes 0xD83D and lo 0xDE00.
      u32 v = c - 0x10000, hi = 0xD800 | (v >> 10), lo = 0xDC00 | (v & 0x3FF);
      out[n++] = (u8)(hi >> 8), out[n++] = (u8)hi, out[n++] = (u8)(lo >> 8), out[n++] = (u8)lo;
    } else {
      out[n++] = (u8)(c >> 8), out[n++] = (u8)c;
    }
  }
  // The terminator is part of the derivation input. It also makes the result for an empty string
  // 2, which keeps 0 free to mean malformed.
  out[n++] = 0;
  out[n++] = 0;
  return n;
}

void write_null(WireWriter* w) {
  wire_write_u8(w, 0x05);
  wire_write_u8(w, 0x00);
}

}  // namespace

// Computes U1 = HMAC(salt, block index 1), feeds each U back through the HMAC and XORs them all
// together. One block is enough because the 32-byte key is exactly one SHA-256 output. The
// password is taken as raw bytes, without a terminator.
void pkcs12_pbkdf2_sha256(const void* password, u32 password_length, const u8* salt, u32 salt_length, u32 iterations,
                          u8 out[32]) {
  HmacSha256Ctx base, ctx;
  hmac_sha256_init(&base, password, password_length);
  u8 u[32], t[32];
  static const u8 kBlock1[4] = {0, 0, 0, 1};
  // Copying the keyed state spares hashing the password again on each of the iterations; base
  // itself must stay unmodified.
  ctx = base;
  hmac_sha256_update(&ctx, salt, salt_length);
  hmac_sha256_update(&ctx, kBlock1, 4);
  hmac_sha256_final(&ctx, u);
  memcpy(t, u, 32);
  // Starts at 1 because U1 is already in t. 2048 iterations mean 2047 passes here.
  for (u32 i = 1; i < iterations; i++) {
    ctx = base;
    hmac_sha256_update(&ctx, u, 32);
    hmac_sha256_final(&ctx, u);
    for (u32 j = 0; j < 32; j++) t[j] ^= u[j];
  }
  memcpy(out, t, 32);
  crypto_wipe(&base, sizeof base);
  crypto_wipe(&ctx, sizeof ctx);
  crypto_wipe(u, 32);
  crypto_wipe(t, 32);
}

// Hashes the id block, the stretched salt and the stretched password, then rehashes the digest.
// The id separates keys made for different purposes from one password; pkcs12_write passes 3 for
// its MAC key. A null password counts as the empty string.
int pkcs12_kdf(const char* password, const u8* salt, u32 salt_length, u32 iterations, u8 id, u8 out[32]) {
  NetScratch scratch;
  net_scratch_begin(&scratch);
  u32 text_length = password ? (u32)strlen(password) : 0;
  u32 bmp_cap = 4 * text_length + 2;
  u8* bmp = net_scratch_alloc(&scratch, bmp_cap);
  u32 bmp_length = utf8_to_bmp(password ? password : "", bmp);
  if (bmp_length == 0) {
    crypto_wipe(bmp, bmp_cap);
    net_scratch_end(&scratch);
    return 0;
  }
  u8 d[64];
  memset(d, id, 64);
  Sha256Ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, d, 64);
  // The salt is repeated to fill whole 64-byte blocks: 16 bytes are hashed four times over. An
  // empty salt gives length 0, so the loop and its modulo do not run.
  u32 s_length = (salt_length + 63) / 64 * 64;
  for (u32 i = 0; i < s_length; i++) sha256_update(&ctx, &salt[i % salt_length], 1);
  u32 p_length = (bmp_length + 63) / 64 * 64;
  // Whole copies of the password, then a partial one to end on the block boundary. "ab" is 6 bytes
  // with its terminator, so ten copies and 4 more bytes fill 64.
  for (u32 i = 0; i < p_length; i += bmp_length) {
    u32 n = p_length - i < bmp_length ? p_length - i : bmp_length;
    sha256_update(&ctx, bmp, n);
  }
  u8 a[32];
  sha256_final(&ctx, a);
  // The digest is hashed in place, which relies on sha256 accepting the same buffer as input and
  // output. The hash above counts as the first iteration.
  for (u32 i = 1; i < iterations; i++) sha256(a, 32, a);
  memcpy(out, a, 32);
  crypto_wipe(a, 32);
  crypto_wipe(bmp, bmp_cap);
  net_scratch_end(&scratch);
  return 1;
}

// Leaves three elements open. The caller closes the returned octets first, then the explicit tag,
// then the sequence, since each outer length depends on the final size of what it holds.
u8* pkcs12_open_data(WireWriter* w, u8** sequence_out, u8** explicit_out) {
  *sequence_out = der_begin(w, 0x30);
  der_write_oid(w, kOidPkcs7Data, 9);
  *explicit_out = der_begin(w, 0xA0);
  return der_begin(w, 0x04);
}

// The same id goes on the first certificate and on the key bag, which is how an importer pairs the
// two.
void pkcs12_write_local_key_id(WireWriter* w, const u8 id[32]) {
  u8* set = der_begin(w, 0x31);
  u8* attr = der_begin(w, 0x30);
  der_write_oid(w, kOidLocalKeyId, 9);
  u8* values = der_begin(w, 0x31);
  der_write_octets(w, id, 32);
  der_end(w, values);
  der_end(w, attr);
  der_end(w, set);
}

// Encrypts the key in scratch memory, writes the certificate and key bags, then adds a MAC over
// them. certs[0] must be the certificate that belongs to the key. An empty password is accepted, a
// null one is not.
u32 pkcs12_write(const NetBytes* certs, u32 count, const u8* pkcs8, u32 key_length, const char* password, CryptoRng* rng,
                 u8* out, u32 capacity) {
  if (count == 0 || key_length == 0 || !password) return 0;
  // Secrets kept together so that one wipe clears them: localKeyId, salts, IV, key, MAC key, MAC.
  struct {
    u8 local_key_id[32];
    u8 salt[16];
    u8 iv[16];
    u8 mac_salt[16];
    u8 key[32];
    u8 mac_key[32];
    u8 mac[32];
  } s;
  static_assert(sizeof s == 176, "secret block");
  sha256(certs[0].data, certs[0].length, s.local_key_id);
  crypto_rng_fill(rng, s.salt, 16);
  crypto_rng_fill(rng, s.iv, 16);
  crypto_rng_fill(rng, s.mac_salt, 16);

  NetScratch scratch;
  net_scratch_begin(&scratch);
  // Padding adds 1 to 16 bytes, each holding the pad count. A 138-byte key grows to 144 with six
  // bytes of 6; a 32-byte one grows to 48 with sixteen bytes of 16.
  u32 padded_length = key_length / 16 * 16 + 16;
  u8* padded = net_scratch_alloc(&scratch, padded_length);
  memcpy(padded, pkcs8, key_length);
  memset(padded + key_length, (int)(padded_length - key_length), padded_length - key_length);
  pkcs12_pbkdf2_sha256(password, (u32)strlen(password), s.salt, 16, kIterations, s.key);
  AesKey aes;
  aes_init(&aes, s.key, 32);
  // CBC in place: chain points at the previous block, which is already ciphertext when the next
  // one is mixed with it.
  const u8* chain = s.iv;
  for (u32 i = 0; i < padded_length; i += 16) {
    for (u32 j = 0; j < 16; j++) padded[i + j] ^= chain[j];
    aes_encrypt_block(&aes, padded + i, padded + i);
    chain = padded + i;
  }
  crypto_wipe(&aes, sizeof aes);

  WireWriter w = wire_writer(out, capacity);
  u8* pfx = der_begin(&w, 0x30);
  der_write_uint(&w, 3);
  u8 *auth_seq, *auth_explicit;
  u8* auth_octets = pkcs12_open_data(&w, &auth_seq, &auth_explicit);
  u8* safe = der_begin(&w, 0x30);
  {
    u8 *ci_seq, *ci_explicit;
    u8* ci_octets = pkcs12_open_data(&w, &ci_seq, &ci_explicit);
    u8* contents = der_begin(&w, 0x30);
    for (u32 i = 0; i < count; i++) {
      u8* bag = der_begin(&w, 0x30);
      der_write_oid(&w, kOidCertBag, 11);
      u8* bag_value = der_begin(&w, 0xA0);
      u8* cert_bag = der_begin(&w, 0x30);
      der_write_oid(&w, kOidX509Certificate, 10);
      u8* cert_value = der_begin(&w, 0xA0);
      der_write_octets(&w, certs[i].data, certs[i].length);
      der_end(&w, cert_value);
      der_end(&w, cert_bag);
      der_end(&w, bag_value);
      if (i == 0) pkcs12_write_local_key_id(&w, s.local_key_id);
      der_end(&w, bag);
    }
    der_end(&w, contents);
    der_end(&w, ci_octets);
    der_end(&w, ci_explicit);
    der_end(&w, ci_seq);
  }
  {
    u8 *ci_seq, *ci_explicit;
    u8* ci_octets = pkcs12_open_data(&w, &ci_seq, &ci_explicit);
    u8* contents = der_begin(&w, 0x30);
    u8* bag = der_begin(&w, 0x30);
    der_write_oid(&w, kOidShroudedKeyBag, 11);
    u8* bag_value = der_begin(&w, 0xA0);
    u8* epki = der_begin(&w, 0x30);
    u8* alg = der_begin(&w, 0x30);
    der_write_oid(&w, kOidPbes2, 9);
    u8* params = der_begin(&w, 0x30);
    u8* kdf = der_begin(&w, 0x30);
    der_write_oid(&w, kOidPbkdf2, 9);
    u8* kdf_params = der_begin(&w, 0x30);
    der_write_octets(&w, s.salt, 16);
    der_write_uint(&w, kIterations);
    // The PRF is spelled out because PBKDF2 parameters without one mean HMAC-SHA-1, which would
    // give a reader a different key.
    u8* prf = der_begin(&w, 0x30);
    der_write_oid(&w, kOidHmacSha256, 8);
    write_null(&w);
    der_end(&w, prf);
    der_end(&w, kdf_params);
    der_end(&w, kdf);
    u8* scheme = der_begin(&w, 0x30);
    der_write_oid(&w, kOidAes256Cbc, 9);
    der_write_octets(&w, s.iv, 16);
    der_end(&w, scheme);
    der_end(&w, params);
    der_end(&w, alg);
    der_write_octets(&w, padded, padded_length);
    der_end(&w, epki);
    der_end(&w, bag_value);
    pkcs12_write_local_key_id(&w, s.local_key_id);
    der_end(&w, bag);
    der_end(&w, contents);
    der_end(&w, ci_octets);
    der_end(&w, ci_explicit);
    der_end(&w, ci_seq);
  }
  der_end(&w, safe);
  // Taken after the inner sequence is closed, so its length is final, and before the octet string
  // is closed, whose longer length field may move the content.
  u32 safe_length = (u32)(w.pos - auth_octets);
  der_end(&w, auth_octets);
  der_end(&w, auth_explicit);
  der_end(&w, auth_seq);
  // The AuthenticatedSafe ends the authSafe, so once every length before it is final it is the
  // last safe_length bytes written.
  const u8* safe_bytes = w.pos - safe_length;
  if (!w.failed) {
    // PBKDF2 takes any bytes, so a password that is malformed UTF-8 is first noticed here. Setting
    // failed sends it through the shared cleanup below.
    if (!pkcs12_kdf(password, s.mac_salt, 16, kIterations, 3, s.mac_key)) w.failed = 1;
  }
  if (!w.failed) {
    // The MAC covers the octet string's content without its tag and length. It has to be computed
    // before pfx is closed, because widening that length can shift the bytes safe_bytes points at.
    hmac_sha256(s.mac_key, 32, safe_bytes, safe_length, s.mac);
    u8* mac_data = der_begin(&w, 0x30);
    u8* digest_info = der_begin(&w, 0x30);
    u8* digest_alg = der_begin(&w, 0x30);
    der_write_oid(&w, kOidSha256, 9);
    write_null(&w);
    der_end(&w, digest_alg);
    der_write_octets(&w, s.mac, 32);
    der_end(&w, digest_info);
    der_write_octets(&w, s.mac_salt, 16);
    der_write_uint(&w, kIterations);
    der_end(&w, mac_data);
    der_end(&w, pfx);
  }
  crypto_wipe(&s, sizeof s);
  // Must come before the scratch scope ends and gives the memory back.
  crypto_wipe(padded, padded_length);
  net_scratch_end(&scratch);
  if (w.failed) {
    crypto_wipe(out, capacity);
    return 0;
  }
  return (u32)(w.pos - out);
}
