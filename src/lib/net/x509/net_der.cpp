// The DER subset: element reader, time reader and the writers with length back-patching.
#include <string.h>

#include "lib/net/x509/net_x509.h"

// These tables hold only the content bytes of each identifier. der_read_oid compares against them
// after stripping tag and length, and der_write_oid puts both in front.
const u8 kOidEcPublicKey[7] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
const u8 kOidPrime256v1[8] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
const u8 kOidEcdsaSha256[8] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};
const u8 kOidRsaEncryption[9] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
const u8 kOidCommonName[3] = {0x55, 0x04, 0x03};
const u8 kOidSubjectAltName[3] = {0x55, 0x1D, 0x11};
const u8 kOidExtensionRequest[9] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x0E};
const u8 kOidLocalKeyId[9] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x15};
const u8 kOidX509Certificate[10] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x16, 0x01};
const u8 kOidPkcs7Data[9] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
const u8 kOidCertBag[11] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x0A, 0x01, 0x03};
const u8 kOidShroudedKeyBag[11] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x0A, 0x01, 0x02};
const u8 kOidPbes2[9] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x0D};
const u8 kOidPbkdf2[9] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x0C};
const u8 kOidHmacSha256[8] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x09};
const u8 kOidAes256Cbc[9] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x2A};
const u8 kOidSha256[9] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};

// Reads one element and points out at its content without copying. A 0 comes in two kinds:
// truncated input also sets r->failed, while a wrong tag or unsupported length form does not. In
// either case out is a failed reader.
int der_read(WireReader* r, u8 tag, WireReader* out) {
  *out = WireReader{nullptr, nullptr, 1};
  if (r->failed || r->pos >= r->end) {
    r->failed = 1;
    return 0;
  }
  // The tag byte is consumed even on a mismatch, so a caller testing for an optional element must
  // peek or work on a copy of the reader.
  if (*r->pos++ != tag) return 0;
  u32 first = wire_read_u8(r);
  if (r->failed) return 0;
  u32 length = first;
  if (first >= 0x80) {
    u32 count = first - 0x80;
    // A count of 0 is the indefinite form, which DER forbids. Three bytes at most keep length
    // within 24 bits: 82 01 0A reads as 266.
    if (count == 0 || count > 3) return 0;
    length = 0;
    for (u32 i = 0; i < count; i++) length = (length << 8) | wire_read_u8(r);
    if (r->failed) return 0;
  }
  if ((u64)(r->end - r->pos) < length) {
    r->failed = 1;
    return 0;
  }
  *out = WireReader{r->pos, r->pos + length, 0};
  r->pos += length;
  return 1;
}

int der_skip(WireReader* r) {
  if (r->failed || r->end - r->pos < 2) {
    r->failed = 1;
    return 0;
  }
  WireReader sub;
  // Passing the element's own tag means the tag test cannot fail, so only the length matters.
  return der_read(r, *r->pos, &sub);
}

// The element is consumed whether or not it matches; comparing it with several identifiers takes a
// fresh copy of the reader each time.
int der_read_oid(WireReader* r, const u8* body, u32 body_length) {
  WireReader oid;
  if (!der_read(r, 0x06, &oid)) return 0;
  return (u32)(oid.end - oid.pos) == body_length && memcmp(oid.pos, body, body_length) == 0;
}

// Days since 1970-01-01, counted in years that start in March so that the leap day falls last. For
// 1970-01-01 the year becomes 1969, giving era 4, yoe 369, doy 306 and doe 135080, and 584388 +
// 135080 - 719468 is 0.
i64 der_days_from_civil(i64 year, u32 month, u32 day) {
  year -= month <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down.
  i64 era = (year >= 0 ? year : year - 399) / 400;
  i64 yoe = year - era * 400;
  i64 doy = (153 * (i64)(month > 2 ? month - 3 : month + 9) + 2) / 5 + (i64)day - 1;
  i64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The inverse of der_days_from_civil. 951782400 is day 11016, which gives era 4, doe 146096, yoe
// 399 and doy 365, and so 2000-02-29.
CivilTime der_civil_time(CivilTime* out, u64 seconds) {
  u64 days = seconds / 86400, rest = seconds % 86400;
  u64 z = days + 719468;
  u64 era = z / 146097;
  u64 doe = z - era * 146097;
  u64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  u64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  u64 mp = (5 * doy + 2) / 153;
  u32 day = (u32)(doy - (153 * mp + 2) / 5 + 1);
  u32 month = (u32)(mp < 10 ? mp + 3 : mp - 9);
  u64 year = yoe + era * 400 + (month <= 2);
  *out = CivilTime{(u32)year, month, day, (u32)(rest / 3600), (u32)(rest / 60 % 60), (u32)(rest % 60)};
  return *out;
}

// Does not check its input: der_read_time verifies that the characters are digits beforehand.
static u32 der_digits(const u8* p, u32 n) {
  u32 v = 0;
  for (u32 i = 0; i < n; i++) v = v * 10 + (u32)(p[i] - '0');
  return v;
}

int der_read_time(WireReader* r, u64* seconds_out) {
  *seconds_out = 0;
  if (r->failed || r->end - r->pos < 2) {
    r->failed = 1;
    return 0;
  }
  u8 tag = *r->pos;
  WireReader t;
  if (!der_read(r, tag, &t)) return 0;
  u32 n = (u32)(t.end - t.pos);
  // Only the two fixed forms pass: 13 characters with a two-digit year, or 15 with a four-digit
  // one, both ending in Z.
  if ((tag != 0x17 || n != 13) && (tag != 0x18 || n != 15)) return 0;
  const u8* p = t.pos;
  for (u32 i = 0; i + 1 < n; i++)
    if (p[i] < '0' || p[i] > '9') return 0;
  if (p[n - 1] != 'Z') return 0;
  i64 year;
  if (tag == 0x17) {
    year = der_digits(p, 2);
    // The X.509 pivot for two-digit years: 49 is 2049 and 50 is 1950.
    year += year < 50 ? 2000 : 1900;
    p += 2;
  } else {
    year = der_digits(p, 4);
    p += 4;
  }
  u32 month = der_digits(p, 2), day = der_digits(p + 2, 2);
  u32 hour = der_digits(p + 4, 2), minute = der_digits(p + 6, 2), second = der_digits(p + 8, 2);
  if (month < 1 || month > 12 || day < 1 || day > 31) return 0;
  i64 s = der_days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  *seconds_out = s < 0 ? 0 : (u64)s;  // before 1970 reads as 0, never as a wrapped far future
  return 1;
}

// Fills in the length byte just before open. Longer content is moved right to make room for k more
// length bytes, so nested elements must be closed innermost first, and pointers into the content
// go stale. For 300 bytes k is 2 and the header becomes 82 01 2C.
void der_end(WireWriter* w, u8* open) {
  if (w->failed) return;
  u64 length = (u64)(w->pos - open);
  if (length < 128) {
    open[-1] = (u8)length;
    return;
  }
  u32 k = length < 256 ? 1 : 2;
  if (length > 65535 || (u64)(w->end - w->pos) < k) {
    w->failed = 1;
    return;
  }
  // Source and destination overlap, so memcpy would not do.
  memmove(open + k, open, length);
  open[-1] = (u8)(0x80 + k);
  if (k == 1) {
    open[0] = (u8)length;
  } else {
    open[0] = (u8)(length >> 8);
    open[1] = (u8)length;
  }
  w->pos += k;
}

void der_write_uint(WireWriter* w, u32 value) {
  u8* open = der_begin(w, 0x02);
  // Skips leading zero bytes but keeps at least one, so 0 is written as 02 01 00.
  u32 start = value > 0xFFFFFF ? 0 : value > 0xFFFF ? 1 : value > 0xFF ? 2 : 3;
  u8 bytes[4] = {(u8)(value >> 24), (u8)(value >> 16), (u8)(value >> 8), (u8)value};
  // INTEGER is signed, so a set top bit needs a zero byte in front: 200 becomes 02 02 00 C8.
  if (bytes[start] & 0x80) wire_write_u8(w, 0);
  wire_write_bytes(w, bytes + start, 4 - start);
  der_end(w, open);
}

void der_write_octets(WireWriter* w, const void* bytes, u32 length) {
  u8* open = der_begin(w, 0x04);
  wire_write_bytes(w, bytes, length);
  der_end(w, open);
}

void der_write_oid(WireWriter* w, const u8* body, u32 body_length) {
  wire_write_u8(w, 0x06);
  // The length is a single short-form byte, so body_length must stay below 128.
  wire_write_u8(w, body_length);
  wire_write_bytes(w, body, body_length);
}

void der_write_time(WireWriter* w, u64 seconds) {
  CivilTime c;
  der_civil_time(&c, seconds);
  u8 text[15];
  u32 n = 0;
  // Two-digit years cover dates through 2049, matching the pivot in der_read_time. Earlier than
  // 1970 cannot occur because seconds is unsigned.
  if (c.year < 2050) {
    wire_write_u8(w, 0x17);
    wire_write_u8(w, 13);
    u32 yy = c.year % 100;
    text[n++] = (u8)('0' + yy / 10);
    text[n++] = (u8)('0' + yy % 10);
  } else {
    wire_write_u8(w, 0x18);
    wire_write_u8(w, 15);
    u32 y = c.year % 10000;
    text[n++] = (u8)('0' + y / 1000);
    text[n++] = (u8)('0' + y / 100 % 10);
    text[n++] = (u8)('0' + y / 10 % 10);
    text[n++] = (u8)('0' + y % 10);
  }
  u32 fields[5] = {c.month, c.day, c.hour, c.minute, c.second};
  for (u32 f : fields) {
    text[n++] = (u8)('0' + f / 10);
    text[n++] = (u8)('0' + f % 10);
  }
  text[n++] = 'Z';
  wire_write_bytes(w, text, n);
}
