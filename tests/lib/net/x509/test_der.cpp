#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "lib/net/x509/net_x509.h"

namespace {

u64 unix_time(i64 y, u32 mo, u32 d, u32 h, u32 mi, u32 s) {
  return (u64)(der_days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s);
}

// Reads one time element built from tag and text.
int read_time(u8 tag, const char* text, u64* out) {
  std::vector<u8> der = {tag, (u8)strlen(text)};
  der.insert(der.end(), text, text + strlen(text));
  WireReader r = wire_reader(der.data(), (u32)der.size());
  return der_read_time(&r, out);
}

std::string written_time(u64 seconds) {
  u8 buf[32];
  WireWriter w = wire_writer(buf, sizeof buf);
  der_write_time(&w, seconds);
  return std::string((const char*)buf, (size_t)(w.pos - buf));
}

TEST(Der, LengthsBackPatched) {
  for (u32 n : {127u, 128u, 255u, 256u, 1000u}) {
    std::vector<u8> out(n + 8);
    WireWriter w = wire_writer(out.data(), (u32)out.size());
    u8* open = der_begin(&w, 0x04);
    for (u32 i = 0; i < n; i++) wire_write_u8(&w, (u8)i);
    der_end(&w, open);
    ASSERT_EQ(w.failed, 0u);
    u32 header = n < 128 ? 2 : n < 256 ? 3 : 4;
    ASSERT_EQ((u32)(w.pos - out.data()), header + n);
    if (n == 128) { EXPECT_EQ(0, memcmp(out.data(), "\x04\x81\x80", 3)); }
    if (n == 256) { EXPECT_EQ(0, memcmp(out.data(), "\x04\x82\x01\x00", 4)); }
    for (u32 i = 0; i < n; i++) ASSERT_EQ(out[header + i], (u8)i);  // content moved intact
    WireReader r = wire_reader(out.data(), (u32)(w.pos - out.data())), sub;
    ASSERT_TRUE(der_read(&r, 0x04, &sub));
    EXPECT_EQ((u32)(sub.end - sub.pos), n);
  }
  // No room for the extra length byte: the writer fails instead of cutting the content.
  std::vector<u8> out(130);
  WireWriter w = wire_writer(out.data(), 130);
  u8* open = der_begin(&w, 0x04);
  for (u32 i = 0; i < 128; i++) wire_write_u8(&w, 1);
  der_end(&w, open);
  EXPECT_EQ(w.failed, 1u);
}

TEST(Der, ReadRefusals) {
  struct Case {
    std::vector<u8> bytes;
    int ok;
    u32 failed;
  } cases[] = {
      {{0x04, 0x80, 0x00, 0x00}, 0, 0},        // indefinite length
      {{0x04, 0x84, 0, 0, 0, 1, 9}, 0, 0},     // four length bytes
      {{0x04, 0x81, 0x05, 1, 2, 3, 4, 5}, 1, 0},  // non-minimal length accepted
      {{0x04, 0x05, 1, 2}, 0, 1},              // runs past the end
      {{0x05, 0x00}, 0, 0},                    // wrong tag
      {{}, 0, 1},
  };
  for (auto& c : cases) {
    WireReader r = wire_reader(c.bytes.data(), (u32)c.bytes.size()), sub;
    EXPECT_EQ(der_read(&r, 0x04, &sub), c.ok);
    EXPECT_EQ(r.failed, c.failed);
    if (c.ok) { EXPECT_EQ(sub.end - sub.pos, 5); }
  }
}

TEST(Der, TimesRead) {
  struct Case {
    u8 tag;
    const char* text;
    int ok;
    u64 value;
  } cases[] = {
      {0x17, "491231235959Z", 1, unix_time(2049, 12, 31, 23, 59, 59)},
      {0x17, "700101000000Z", 1, 0},
      {0x17, "500101000000Z", 1, 0},  // 1950: before 1970 reads as 0, never as a wrapped far future
      {0x17, "691231235959Z", 1, 0},
      {0x18, "20240231000000Z", 1, unix_time(2024, 3, 2, 0, 0, 0)},  // 31 February counts on
      {0x18, "20500101000000Z", 1, unix_time(2050, 1, 1, 0, 0, 0)},
      {0x18, "19500101000000Z", 1, 0},
      {0x17, "2401011200Z", 0, 0},
      {0x17, "240101120000.5Z", 0, 0},
      {0x17, "2401011200+0100", 0, 0},
      {0x17, "241301000000Z", 0, 0},
      {0x17, "240100000000Z", 0, 0},
      {0x18, "2024010100000Z", 0, 0},
      {0x16, "240101000000Z", 0, 0},
  };
  for (auto& c : cases) {
    u64 v = 7;
    EXPECT_EQ(read_time(c.tag, c.text, &v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  EXPECT_EQ(unix_time(2049, 12, 31, 23, 59, 59), 2524607999ull);
}

TEST(Der, TimesWritten) {
  EXPECT_EQ(written_time(unix_time(2049, 12, 31, 23, 59, 59)), std::string("\x17\x0d" "491231235959Z"));
  EXPECT_EQ(written_time(unix_time(2050, 1, 1, 0, 0, 0)), std::string("\x18\x0f" "20500101000000Z"));
  EXPECT_EQ(written_time(0), std::string("\x17\x0d" "700101000000Z"));
  for (u64 t : {0ull, 951782400ull, 4102444799ull, 253402300799ull}) {
    CivilTime c;
    der_civil_time(&c, t);
    EXPECT_EQ(unix_time(c.year, c.month, c.day, c.hour, c.minute, c.second), t);
    std::string w = written_time(t);
    WireReader r = wire_reader(w.data(), (u32)w.size());
    u64 back = 0;
    EXPECT_TRUE(der_read_time(&r, &back));
    EXPECT_EQ(back, t);
  }
}

TEST(Der, Integers) {
  struct Case {
    u32 value;
    std::vector<u8> content;
  } cases[] = {
      {0, {0x00}},          {127, {0x7F}}, {128, {0x00, 0x80}}, {255, {0x00, 0xFF}}, {256, {0x01, 0x00}},
      {2048, {0x08, 0x00}}, {0x7FFFFFFF, {0x7F, 0xFF, 0xFF, 0xFF}}, {0x80000000, {0x00, 0x80, 0, 0, 0}},
      {0xFFFFFFFF, {0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (auto& c : cases) {
    u8 buf[8];
    WireWriter w = wire_writer(buf, sizeof buf);
    der_write_uint(&w, c.value);
    std::vector<u8> expect = {0x02, (u8)c.content.size()};
    expect.insert(expect.end(), c.content.begin(), c.content.end());
    EXPECT_EQ(std::vector<u8>(buf, w.pos), expect) << c.value;
  }
}

}  // namespace

namespace {

// A certificate shell around a given SubjectPublicKeyInfo: the readers walk by position only.
std::vector<u8> shell_cert(const std::vector<u8>& spki, bool with_version) {
  std::vector<u8> out(4096);
  WireWriter w = wire_writer(out.data(), (u32)out.size());
  u8* cert = der_begin(&w, 0x30);
  u8* tbs = der_begin(&w, 0x30);
  if (with_version) wire_write_bytes(&w, "\xA0\x03\x02\x01\x02", 5);
  der_write_uint(&w, 7);
  wire_write_bytes(&w, "\x30\x00", 2);
  wire_write_bytes(&w, "\x30\x00", 2);
  u8* validity = der_begin(&w, 0x30);
  der_write_time(&w, 1700000000);
  der_write_time(&w, 1800000000);
  der_end(&w, validity);
  wire_write_bytes(&w, "\x30\x00", 2);
  wire_write_bytes(&w, spki.data(), (u32)spki.size());
  der_end(&w, tbs);
  der_end(&w, cert);
  out.resize((size_t)(w.pos - out.data()));
  return out;
}

std::vector<u8> rsa_spki(const std::vector<u8>& modulus, const std::vector<u8>& exponent) {
  std::vector<u8> buf(2048);
  WireWriter w = wire_writer(buf.data(), (u32)buf.size());
  u8* spki = der_begin(&w, 0x30);
  wire_write_bytes(&w, "\x30\x0D\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x01\x01\x05\x00", 15);
  u8* bits = der_begin(&w, 0x03);
  wire_write_u8(&w, 0);
  u8* key = der_begin(&w, 0x30);
  u8* n = der_begin(&w, 0x02);
  wire_write_bytes(&w, modulus.data(), (u32)modulus.size());
  der_end(&w, n);
  u8* e = der_begin(&w, 0x02);
  wire_write_bytes(&w, exponent.data(), (u32)exponent.size());
  der_end(&w, e);
  der_end(&w, key);
  der_end(&w, bits);
  der_end(&w, spki);
  buf.resize((size_t)(w.pos - buf.data()));
  return buf;
}

TEST(X509Readers, RsaExponentsAndModulusSpans) {
  std::vector<u8> modulus(257, 0xC5);
  modulus[0] = 0;
  struct Case {
    std::vector<u8> e;
    int ok;
    u64 value;
  } cases[] = {
      {{0x01, 0x00, 0x01}, 1, 65537},
      {{0x00, 0x00, 0x01, 0x00, 0x01}, 1, 65537},
      {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09}, 0, 0},
      {{0x00, 0x7F, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}, 1, 0x7F02030405060708ull},
      {{0x81}, 0, 0},
      {{}, 0, 0},
  };
  for (auto& c : cases) {
    for (int v = 0; v < 2; v++) {
      std::vector<u8> cert = shell_cert(rsa_spki(modulus, c.e), v);
      const u8* n;
      u32 nl;
      u64 e = 0;
      EXPECT_EQ(x509_cert_rsa_key(cert.data(), (u32)cert.size(), &n, &nl, &e), c.ok);
      if (c.ok) {
        EXPECT_EQ(e, c.value);
        EXPECT_EQ(nl, 257u);  // the leading zero byte stays in the span
        EXPECT_EQ(n[0], 0);
      }
      u64 nb, na;
      EXPECT_TRUE(x509_cert_validity(cert.data(), (u32)cert.size(), &nb, &na));
      EXPECT_EQ(nb, 1700000000u);
      EXPECT_EQ(na, 1800000000u);
    }
  }
  // A modulus with its top bit set (negative) is refused.
  std::vector<u8> negative(256, 0xC5);
  std::vector<u8> cert = shell_cert(rsa_spki(negative, {1, 0, 1}), true);
  const u8* n;
  u32 nl;
  u64 e;
  EXPECT_FALSE(x509_cert_rsa_key(cert.data(), (u32)cert.size(), &n, &nl, &e));
  // Cut anywhere: refused, never read past the end.
  cert = shell_cert(rsa_spki(modulus, {1, 0, 1}), true);
  for (u32 cut = 0; cut < cert.size(); cut += 7) {
    std::vector<u8> part(cert.begin(), cert.begin() + cut);
    EXPECT_FALSE(x509_cert_rsa_key(part.data(), cut, &n, &nl, &e)) << cut;
  }
}

}  // namespace
