// QPACK field coding: RFC 7541 C.1 integers and C.4/C.6 Huffman strings, RFC 9204 static-table
// examples, malformed and oversized sections, the peer stream checks, and random field sets
// through nghttp3's decoder (our encoder) and nghttp3's encoder (our decoder).
#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "lib/quic/qpack/qpack.h"

#if QX_HAVE_NGHTTP3
#include <nghttp3/nghttp3.h>
#endif

namespace {

// Digits must come in pairs, since each pass steps over two characters; spaces may stand between
// pairs.
std::vector<u8> hex(const char* s) {
  std::vector<u8> out;
  for (; *s; s++) {
    if (*s == ' ') continue;
    unsigned v;
    sscanf(s, "%2x", &v);
    out.push_back((u8)v);
    s++;
  }
  return out;
}

// The QpackField entries point into the strings of set, which therefore has to outlive the encode
// call. The buffer is cut to the bytes written.
std::vector<u8> encode_fields(const std::vector<std::pair<std::string, std::string>>& set) {
  std::vector<QpackField> f;
  for (auto& p : set)
    f.push_back(QpackField{(const u8*)p.first.data(), (const u8*)p.second.data(), (u32)p.first.size(),
                           (u32)p.second.size()});
  std::vector<u8> buf(65536);
  WireWriter w = wire_writer(buf.data(), (u32)buf.size());
  qpack_encode_field_section(&w, f.data(), (u32)f.size());
  EXPECT_FALSE(w.failed);
  buf.resize(w.pos - buf.data());
  return buf;
}

// Holds copies of the strings, because the buffers the decoder's results point into end with
// decode().
struct Decoded {
  u32 result;
  std::vector<std::pair<std::string, std::string>> fields;
};

// The defaults allow 64 fields and 16384 bytes, and the size tests below probe exactly these
// limits.
Decoded decode(const std::vector<u8>& in, u32 cap = 64, u64 max = 16384) {
  std::vector<QpackField> out(cap + 1);
  std::vector<u8> scratch(qpack_scratch_size((u32)in.size()));
  u32 n = 0;
  Decoded d;
  d.result = qpack_decode_field_section(in.data(), (u32)in.size(), out.data(), cap, &n, scratch.data(),
                                        (u32)scratch.size(), max);
  // Copies as many fields as the decoder reports in n, whatever the result was, so callers check
  // result as well.
  for (u32 i = 0; i < n; i++)
    d.fields.push_back({std::string((const char*)out[i].name, out[i].name_len),
                        std::string((const char*)out[i].value, out[i].value_len)});
  return d;
}

TEST(Qpack, IntegersOfRfc7541) {
  // A value below 2^prefix - 1 fits in the prefix; otherwise the prefix is all ones and the rest
  // follows in groups of 7 bits, lowest first. 1337 with 5 bits: 1337 - 31 = 1306 = 10 * 128 + 26,
  // so 1f, then 26 with the continuation bit (9a), then 0a. 63 with 6 bits leaves a rest of 0,
  // which still needs its byte.
  struct Case {
    u32 prefix;
    u64 value;
    const char* bytes;
  } cases[] = {{5, 10, "0a"}, {5, 1337, "1f9a0a"}, {8, 42, "2a"}, {6, 62, "3e"}, {6, 63, "3f00"},
               {7, 127, "7f00"}, {7, 0x3fffffffffffffffull, "7f80ffffffffffffff3f"}};
  for (const Case& c : cases) {
    u8 buf[16];
    WireWriter w = wire_writer(buf, sizeof buf);
    qpack_write_prefix_int(&w, 0, c.prefix, c.value);
    std::vector<u8> want = hex(c.bytes);
    ASSERT_EQ((size_t)(w.pos - buf), want.size()) << c.value;
    EXPECT_EQ(memcmp(buf, want.data(), want.size()), 0) << c.value;
    u32 pos = 0;
    u64 v = 0;
    ASSERT_TRUE(qpack_read_prefix_int(want.data(), (u32)want.size(), &pos, c.prefix, &v));
    EXPECT_EQ(v, c.value);
    EXPECT_EQ(pos, want.size());
    pos = 0;  // every shorter input is truncated
    // Without its last byte the input ends on a full prefix or a set continuation bit, so the
    // reader must report failure and not return a partial value.
    if (want.size() > 1) { EXPECT_FALSE(qpack_read_prefix_int(want.data(), (u32)want.size() - 1, &pos, c.prefix, &v)); }
  }
  // Above 2^62 - 1, and 11 bytes, fail.
  std::vector<u8> big = hex("7f81ffffffffffffff3f"), longer = hex("1f8080808080808080808000");
  // big differs from the last row above only in 81 for 80, which makes it 2^62. longer adds
  // nothing but zero bits to the prefix, so its value would be just 31: it is the number of bytes
  // that is refused.
  u32 pos = 0;
  u64 v;
  EXPECT_FALSE(qpack_read_prefix_int(big.data(), (u32)big.size(), &pos, 7, &v));
  pos = 0;
  EXPECT_FALSE(qpack_read_prefix_int(longer.data(), (u32)longer.size(), &pos, 5, &v));
}

TEST(Qpack, HuffmanStringsOfRfc7541) {
  struct Case {
    const char* text;
    const char* code;
  } cases[] = {
      {"www.example.com", "f1e3c2e5f23a6ba0ab90f4ff"},
      {"no-cache", "a8eb10649cbf"},
      {"custom-key", "25a849e95ba97d7f"},
      {"custom-value", "25a849e95bb8e8b4bf"},
      {"302", "6402"},
      {"private", "aec3771a4b"},
      {"Mon, 21 Oct 2013 20:13:21 GMT", "d07abe941054d444a8200595040b8166e082a62d1bff"},
      {"https://www.example.com", "9d29ad171863c78f0b97c8e9ae82ae43d3"},
      {"307", "640eff"},
      {"gzip", "9bd9ab"},
      {"foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1",
       "94e7821dd7f2e6c7b335dfdfcd5b3960d5af27087f3672c1ab270fb5291f9587316065c003ed4ee5b1063d5007"},
  };
  for (const Case& c : cases) {
    std::vector<u8> code = hex(c.code);
    u32 n = (u32)strlen(c.text);
    // The predicted length has to equal the real code size, padding included, as the writer's
    // choice below depends on it.
    EXPECT_EQ(qpack_huffman_length((const u8*)c.text, n), code.size()) << c.text;
    // The writer codes in Huffman only when strictly shorter ("307" codes to 3 bytes: plain).
    u8 buf[128];
    WireWriter w = wire_writer(buf, sizeof buf);
    qpack_write_string(&w, 7, 0, (const u8*)c.text, n);
    if (code.size() < n) {
      // Every code here is shorter than 127 bytes, so its length fits in the 7-bit prefix and
      // takes a single byte, with the Huffman flag 0x80 on top.
      ASSERT_EQ((size_t)(w.pos - buf), 1 + code.size()) << c.text;
      EXPECT_EQ(buf[0], 0x80 | code.size());
      EXPECT_EQ(memcmp(buf + 1, code.data(), code.size()), 0) << c.text;
    } else {
      EXPECT_EQ(buf[0], n) << c.text;
    }
    // The coded form decodes whichever way the writer chose.
    std::vector<u8> in = code;
    // Builds the string by hand with the flag set, so that "307", which the writer leaves plain,
    // goes through the Huffman decoder too.
    in.insert(in.begin(), (u8)(0x80 | code.size()));
    u8 scratch[128];
    u32 pos = 0, fill = 0, len = 0;
    const u8* out;
    ASSERT_TRUE(qpack_read_string(in.data(), (u32)in.size(), &pos, 7, scratch, sizeof scratch, &fill, &out, &len));
    EXPECT_EQ(std::string((const char*)out, len), c.text);
    // fill counts the scratch bytes in use, so after one string it equals the decoded length.
    EXPECT_EQ(fill, n);
    pos = fill = 0;  // too little scratch space fails
    // Both positions went forward in the successful read, so they are reset first; n - 1 is one
    // byte less than the text needs.
    EXPECT_FALSE(qpack_read_string(in.data(), (u32)in.size(), &pos, 7, scratch, n - 1, &fill, &out, &len));
  }
  // Every byte value round-trips.
  std::string all;
  for (int i = 0; i < 256; i++) all.push_back((char)i);
  // Rare byte values have codes of up to 30 bits, so the 256 values alone would be sent plain. 'a'
  // takes 5 bits, and 3000 of them save 9000 bits, more than the rare values cost.
  std::string text = all + std::string(3000, 'a');  // long enough that the code is shorter
  std::vector<u8> buf(4096), scratch(4096);
  WireWriter w = wire_writer(buf.data(), (u32)buf.size());
  qpack_write_string(&w, 7, 0, (const u8*)text.data(), (u32)text.size());
  // Were the string plain, the read below would pass without testing the Huffman decoder.
  ASSERT_TRUE(buf[0] & 0x80);
  u32 pos = 0, fill = 0, len;
  const u8* out;
  ASSERT_TRUE(qpack_read_string(buf.data(), (u32)(w.pos - buf.data()), &pos, 7, scratch.data(), (u32)scratch.size(),
                                &fill, &out, &len));
  EXPECT_EQ(std::string((const char*)out, len), text);
}

TEST(Qpack, ShortStringsStayPlainAndBadHuffmanFails) {
  // 'a' needs 5 bits, which still fill one byte, and "www" needs 3 * 7 = 21 bits, which fill
  // three. Neither is strictly shorter, so the first byte is the bare length.
  for (const char* s : {"a", "www", ""}) {
    u8 buf[8];
    WireWriter w = wire_writer(buf, sizeof buf);
    qpack_write_string(&w, 7, 0, (const u8*)s, (u32)strlen(s));
    EXPECT_EQ(buf[0], strlen(s)) << s;
  }
  u8 scratch[64];
  const u8* out;
  u32 len;
  struct Case {
    const char* bytes;
    int ok;
  } cases[] = {
      {"8107", 1},      // '0' (00000) and 3 bits of padding
      {"821fff", 0},    // 'a' (00011) and 11 bits of ones: padding above 7 bits
      {"81ff", 0},      // 8 bits of ones
      {"84ffffffff", 0},  // EOS (30 ones) inside the string
      {"8100", 0},      // leftover bits that are not ones
      {"8307ff", 0},    // length 3, two bytes follow
  };
  // pos and fill start at zero for each case, so one failed read can't affect the next.
  for (const Case& c : cases) {
    std::vector<u8> b = hex(c.bytes);
    u32 pos = 0, fill = 0;
    EXPECT_EQ(qpack_read_string(b.data(), (u32)b.size(), &pos, 7, scratch, sizeof scratch, &fill, &out, &len), c.ok)
        << c.bytes;
  }
}

TEST(Qpack, StaticTableExamplesAndEncoderChoices) {
  // The two zero bytes are the section prefix, Required Insert Count and Base. d9 is an indexed
  // line (80) into the static table (40) with index 25.
  EXPECT_EQ(encode_fields({{":status", "200"}}), hex("0000d9"));
  EXPECT_EQ(encode_fields({{":method", "CONNECT"}}), hex("0000cf"));
  std::vector<u8> path = encode_fields({{":path", "/qx"}});
  // 0x51 is a literal value with a name reference (40) into the static table (10), index 1, which
  // is :path.
  EXPECT_EQ(path[2], 0x51);
  EXPECT_EQ(path[3], 3);  // "/qx" is not shorter in Huffman
  std::vector<u8> lit = encode_fields({{"sec-webtransport-http3-draft", "draft02"}});
  // The mask leaves out the Huffman flag and the three length bits, and checks only the pattern of
  // a literal name without the never-indexed bit.
  EXPECT_EQ(lit[2] & 0xF0, 0x20);
  // A name whose length passes the 3-bit prefix uses continuation bytes; names match exactly.
  EXPECT_EQ(qpack_static_entry(98).value_len, 10u);
  // The string is built without a length, so this also requires static names to end in a zero
  // byte.
  EXPECT_EQ(std::string((const char*)qpack_static_entry(85).name), "content-security-policy");
  // The set mixes full static matches (:method, :scheme), names found with another value
  // (:authority, :path, user-agent) and a name not in the table. 'z' takes 7 bits, so 300 of them
  // code to 263 bytes and the value length needs continuation bytes.
  Decoded d = decode(encode_fields({{":method", "GET"},
                                    {":scheme", "https"},
                                    {":authority", "localhost"},
                                    {":path", "/index.html"},
                                    {"user-agent", "qx"},
                                    {"x-custom", std::string(300, 'z')}}));
  ASSERT_EQ(d.result, QPACK_DECODED);
  ASSERT_EQ(d.fields.size(), 6u);
  EXPECT_EQ(d.fields[2].second, "localhost");
  EXPECT_EQ(d.fields[5].second, std::string(300, 'z'));
  // Writer overflow only sets the failure flag.
  u8 small[4];
  // The section prefix takes two of the four bytes, so the field can't fit.
  WireWriter w = wire_writer(small, sizeof small);
  QpackField f{(const u8*)"x-long", (const u8*)"value", 6, 5};
  qpack_encode_field_section(&w, &f, 1);
  EXPECT_TRUE(w.failed);
}

TEST(Qpack, MalformedAndOversizedSections) {
  // Field lines start at the third byte, after the two-byte prefix. In 0000ff24 the 6-bit index is
  // full, so 63 + 0x24 = 99. In 000028ff the name is empty, and ff then opens a value length whose
  // continuation byte is absent.
  struct Case {
    const char* bytes;
    u32 result;
  } cases[] = {
      {"", QPACK_MALFORMED},
      {"00", QPACK_MALFORMED},        // nothing after Required Insert Count
      {"0100d9", QPACK_MALFORMED},    // Required Insert Count 1
      {"0000", QPACK_DECODED},        // an empty section
      {"000080", QPACK_MALFORMED},    // indexed, dynamic (T = 0)
      {"0000ff24", QPACK_MALFORMED},  // static index 99
      {"0000ff23", QPACK_DECODED},    // static index 98
      {"000010", QPACK_MALFORMED},    // post-base indexed
      {"000000", QPACK_MALFORMED},    // post-base name reference
      {"000041", QPACK_MALFORMED},    // name reference into the dynamic table
      {"00005103", QPACK_MALFORMED},  // value truncated
      {"0000510081", QPACK_MALFORMED},
      {"00002361626303787878", QPACK_DECODED},
      {"0000236162", QPACK_MALFORMED},
      {"000028ff", QPACK_MALFORMED},  // Huffman name of 0 bytes then garbage? length 0 with H set, then 0xff
      {"0000d9d9", QPACK_DECODED},
  };
  for (const Case& c : cases) EXPECT_EQ(decode(hex(c.bytes)).result, c.result) << c.bytes;
  // The 65th field, and a section above 16384 bytes counting 32 per field.
  std::vector<std::pair<std::string, std::string>> many(65, {":status", "200"});
  // 65 fields are one more than the default cap of decode(), and the resize to 64 brings the count
  // back to the last accepted value.
  EXPECT_EQ(decode(encode_fields(many)).result, QPACK_TOO_LARGE);
  many.resize(64);
  EXPECT_EQ(decode(encode_fields(many)).result, QPACK_DECODED);
  // With the 6 letters of "x-size" and 32 for the field this counts as exactly 16384. 'q' codes to
  // 7 bits, so the section on the wire is smaller than the limit: what counts is the decoded size.
  std::string v(16384 - 32 - 6, 'q');
  EXPECT_EQ(decode(encode_fields({{"x-size", v}})).result, QPACK_DECODED);
  v.push_back('q');
  EXPECT_EQ(decode(encode_fields({{"x-size", v}})).result, QPACK_TOO_LARGE);
}

TEST(Qpack, PeerEncoderAndDecoderStreams) {
  // An error of 0 means the bytes are acceptable so far, which includes an instruction cut short
  // such as 3f. In 3fe11f the capacity is 31 + 97 + 31 * 128 = 4096. The rows with nine bytes of
  // 80 never end their integer and are refused instead of waiting for more.
  struct Case {
    bool encoder;
    const char* bytes;
    u64 error;
    const char* reason;
  } cases[] = {
      {true, "20", 0, nullptr},
      {true, "2020", 0, nullptr},
      {true, "21", QPACK_ENCODER_STREAM_ERROR, "dynamic table capacity above our maximum"},
      {true, "3f", 0, nullptr},  // incomplete so far
      {true, "3fe11f", QPACK_ENCODER_STREAM_ERROR, "dynamic table capacity above our maximum"},
      {true, "c0", QPACK_ENCODER_STREAM_ERROR, "insert into a table of capacity 0"},
      {true, "4161", QPACK_ENCODER_STREAM_ERROR, "insert into a table of capacity 0"},
      {true, "00", QPACK_ENCODER_STREAM_ERROR, "insert into a table of capacity 0"},
      {true, "3f808080808080808080", QPACK_ENCODER_STREAM_ERROR, "malformed capacity"},
      {false, "40", 0, nullptr},
      {false, "7f8001", 0, nullptr},
      {false, "80", QPACK_DECODER_STREAM_ERROR, "acknowledgement for a table never used"},
      {false, "01", QPACK_DECODER_STREAM_ERROR, "acknowledgement for a table never used"},
      {false, "7f808080808080808080", QPACK_DECODER_STREAM_ERROR, "malformed stream cancellation"},
  };
  for (const Case& c : cases) {
    std::vector<u8> b = hex(c.bytes);
    QpackStreamCheck s = {};
    const char* reason = nullptr;
    // Byte by byte and at once give the same answer.
    u64 e1 = 0;
    // s carries an unfinished instruction from one call to the next, as stream data may be split
    // at any byte.
    for (u8 x : b) {
      e1 = c.encoder ? qpack_check_encoder_stream(&s, &x, 1, &reason) : qpack_check_decoder_stream(&s, &x, 1, &reason);
      // Stops at the first error, so that a later byte can't overwrite the result.
      if (e1) break;
    }
    QpackStreamCheck t = {};
    const char* r2 = nullptr;
    u64 e2 = c.encoder ? qpack_check_encoder_stream(&t, b.data(), (u32)b.size(), &r2)
                       : qpack_check_decoder_stream(&t, b.data(), (u32)b.size(), &r2);
    EXPECT_EQ(e1, c.error) << c.bytes;
    EXPECT_EQ(e2, c.error) << c.bytes;
    if (c.reason) {
      ASSERT_NE(reason, nullptr);
      EXPECT_STREQ(reason, c.reason);
    }
  }
}

// Every index a field line or a peer's stream instruction carries, at its last valid value and
// the first invalid one. The table holds only the static entries (0-98) and the dynamic table's
// capacity is 0, so each dynamic or post-base index is invalid from 0 on. A field section that
// fails is a connection error above this layer (QPACK_DECOMPRESSION_FAILED), never a read.
TEST(Qpack, EveryIndexAtItsLastValidValueAndTheFirstInvalid) {
  // The 4-bit name index in 5f53 is full, so 15 + 0x53 = 98, and 7f only adds the never-indexed
  // bit. In ffc0...3f the rest added to 63 gives 2^62 - 1, the largest integer the reader accepts;
  // c1 goes one above it. A sign bit of 1 puts the Base at 0 - 0 - 1, below zero.
  struct Section {
    const char* bytes;
    u32 result;
    const char* what;
  } sections[] = {
      {"0000ff23", QPACK_DECODED, "indexed static 98"},
      {"0000ff24", QPACK_MALFORMED, "indexed static 99"},
      {"0000ffc0ffffffffffffff3f", QPACK_MALFORMED, "indexed static 2^62 - 1"},
      {"0000ffc1ffffffffffffff3f", QPACK_MALFORMED, "indexed static 2^62"},
      {"000080", QPACK_MALFORMED, "indexed dynamic 0"},
      {"00005f5300", QPACK_DECODED, "name reference static 98"},
      {"00007f5300", QPACK_DECODED, "name reference static 98, never indexed"},
      {"00005f5400", QPACK_MALFORMED, "name reference static 99"},
      {"00004000", QPACK_MALFORMED, "name reference dynamic 0"},
      {"000010", QPACK_MALFORMED, "indexed post-base 0"},
      {"00000000", QPACK_MALFORMED, "name reference post-base 0"},
      {"00000800", QPACK_MALFORMED, "name reference post-base 0, never indexed"},
      {"0000d9", QPACK_DECODED, "Required Insert Count 0"},
      {"0100d9", QPACK_MALFORMED, "Required Insert Count 1"},
      {"007f00d9", QPACK_DECODED, "Delta Base 127, sign 0"},
      {"0080d9", QPACK_MALFORMED, "Delta Base 0, sign 1 (a negative Base)"},
  };
  for (const Section& c : sections) {
    Decoded d = decode(hex(c.bytes));
    EXPECT_EQ(d.result, c.result) << c.what;
    // The text in what also selects rows here: only those that mention 98 have their name
    // compared, so rewording a row can drop its check.
    if (c.result == QPACK_DECODED && d.fields.size() == 1 && strstr(c.what, "98")) {
      QpackField last = qpack_static_entry(98);
      EXPECT_EQ(d.fields[0].first, std::string((const char*)last.name, last.name_len)) << c.what;
    }
  }
  // Our encoder writes the last static entry by its index 98, which our decoder reads back.
  QpackField last = qpack_static_entry(98);
  std::string name((const char*)last.name, last.name_len), value((const char*)last.value, last.value_len);
  // The first field matches the entry in name and value, the second in name only, so both ways to
  // refer to entry 98 are used.
  std::vector<u8> out = encode_fields({{name, value}, {name, "other"}});
  ASSERT_GE(out.size(), 5u);
  // The full 6-bit prefix plus 0x23: 63 + 35 = 98.
  EXPECT_EQ(out[2], 0xff);
  EXPECT_EQ(out[3], 0x23);
  EXPECT_EQ(out[4] & 0xF0, 0x50);  // the second by a reference to the name
  Decoded back = decode(out);
  ASSERT_EQ(back.result, QPACK_DECODED);
  ASSERT_EQ(back.fields.size(), 2u);
  EXPECT_EQ(back.fields[0].second, value);
  EXPECT_EQ(back.fields[1].first, name);
  EXPECT_EQ(back.fields[1].second, "other");

  // Capacity 0 is the only one allowed, so 0 and 1 are the two sides of that limit. Each insert
  // fails whether or not its name index exists, since nothing fits a table of capacity 0. A
  // cancelled stream ID may be any value up to 2^62 - 1.
  struct Instruction {
    bool encoder;
    const char* bytes;
    u64 error;
    const char* what;
  } streams[] = {
      {true, "20", 0, "Set Dynamic Table Capacity 0"},
      {true, "21", QPACK_ENCODER_STREAM_ERROR, "Set Dynamic Table Capacity 1"},
      {true, "3fe0ffffffffffffff3f", QPACK_ENCODER_STREAM_ERROR, "Set Dynamic Table Capacity 2^62 - 1"},
      {true, "ff2300", QPACK_ENCODER_STREAM_ERROR, "Insert With Name Reference, static 98"},
      {true, "ff2400", QPACK_ENCODER_STREAM_ERROR, "Insert With Name Reference, static 99"},
      {true, "8000", QPACK_ENCODER_STREAM_ERROR, "Insert With Name Reference, dynamic 0"},
      {true, "00", QPACK_ENCODER_STREAM_ERROR, "Duplicate 0"},
      {false, "40", 0, "Stream Cancellation 0"},
      {false, "7fc0ffffffffffffff3f", 0, "Stream Cancellation 2^62 - 1"},
      {false, "7fc1ffffffffffffff3f", QPACK_DECODER_STREAM_ERROR, "Stream Cancellation 2^62"},
      {false, "80", QPACK_DECODER_STREAM_ERROR, "Section Acknowledgment 0"},
      {false, "00", QPACK_DECODER_STREAM_ERROR, "Insert Count Increment 0"},
      {false, "01", QPACK_DECODER_STREAM_ERROR, "Insert Count Increment 1"},
  };
  for (const Instruction& c : streams) {
    std::vector<u8> b = hex(c.bytes);
    QpackStreamCheck s = {};
    const char* reason = nullptr;
    u64 e = c.encoder ? qpack_check_encoder_stream(&s, b.data(), (u32)b.size(), &reason)
                      : qpack_check_decoder_stream(&s, b.data(), (u32)b.size(), &reason);
    EXPECT_EQ(e, c.error) << c.what;
    if (!c.error) {
      // Nothing of a complete instruction may stay behind in the state, or it would be joined to
      // the next one.
      EXPECT_EQ(s.length, 0u) << c.what << ": the instruction is complete";
    }
  }
}

#if QX_HAVE_NGHTTP3

// Yields 1 to 12 fields, with repeats and in any order, since the coding does not depend on header
// rules. The generator is taken by reference so that each round continues the sequence.
std::vector<std::pair<std::string, std::string>> random_fields(std::mt19937& rng) {
  static const char* names[] = {":method", ":path", ":authority", ":status", "content-type", "user-agent",
                                "accept",  "x-qx",  "cookie",     "etag",    "sec-webtransport-http3-draft"};
  static const char* values[] = {"GET", "/", "/qx", "200", "404", "text/plain", "localhost", "*/*", "", "draft02"};
  std::vector<std::pair<std::string, std::string>> set;
  int n = 1 + (int)(rng() % 12);
  for (int i = 0; i < n; i++) {
    // The moduli 11 here and 10 for the values must follow the lengths of the two arrays.
    std::string name = names[rng() % 11];
    // About a quarter of the names are made up, which forces literal names of 3 to 22 bytes.
    if (rng() % 4 == 0) {
      name = "x-";
      int len = 1 + (int)(rng() % 20);
      for (int k = 0; k < len; k++) name.push_back((char)('a' + rng() % 26));
    }
    std::string value = values[rng() % 10];
    if (rng() % 2) {
      int len = (int)(rng() % 200);
      value.clear();
      // Two in three bytes are printable, 0x20 to 0x7e, and the rest take any value, so both short
      // and very long Huffman codes occur.
      for (int k = 0; k < len; k++) value.push_back((char)(rng() % 3 ? 0x20 + rng() % 95 : rng() % 256));
    }
    set.push_back({name, value});
  }
  return set;
}

TEST(Qpack, RoundTripsWithNghttp3) {
  const nghttp3_mem* mem = nghttp3_mem_default();
  // The fixed seed makes a failing round number repeatable.
  std::mt19937 rng(1234);
  for (int round = 0; round < 300; round++) {
    auto set = random_fields(rng);
    // Ours into nghttp3's decoder at table capacity 0.
    std::vector<u8> ours = encode_fields(set);
    nghttp3_qpack_decoder* dec;
    ASSERT_EQ(nghttp3_qpack_decoder_new(&dec, 0, 0, mem), 0);
    nghttp3_qpack_stream_context* sctx;
    ASSERT_EQ(nghttp3_qpack_stream_context_new(&sctx, 0, mem), 0);
    std::vector<std::pair<std::string, std::string>> got;
    const u8* p = ours.data();
    size_t left = ours.size();
    // Each call consumes some input and emits at most one field. The last argument, 1, says that
    // the input is the whole section, which lets the decoder report the final flag.
    for (;;) {
      nghttp3_qpack_nv nv;
      uint8_t flags = 0;
      nghttp3_ssize r = nghttp3_qpack_decoder_read_request(dec, sctx, &nv, &flags, p, left, 1);
      // A negative result is an error code and must be caught before it moves p and left.
      ASSERT_GE(r, 0) << "round " << round;
      p += r;
      left -= (size_t)r;
      if (flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) {
        nghttp3_vec n = nghttp3_rcbuf_get_buf(nv.name), v = nghttp3_rcbuf_get_buf(nv.value);
        got.push_back({std::string((const char*)n.base, n.len), std::string((const char*)v.base, v.len)});
        // The decoder hands over a reference to each buffer with the field, so it is released
        // here, after the bytes were copied.
        nghttp3_rcbuf_decref(nv.name);
        nghttp3_rcbuf_decref(nv.value);
      }
      if (flags & NGHTTP3_QPACK_DECODE_FLAG_FINAL) break;
      // No bytes consumed and no field emitted means no progress: leaving avoids an endless loop,
      // and the comparison below shows what is absent.
      if (r == 0 && !(flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT)) break;
    }
    EXPECT_EQ(got, set) << "round " << round;
    nghttp3_qpack_stream_context_del(sctx);
    nghttp3_qpack_decoder_del(dec);
    // nghttp3's encoder (no dynamic table) into our decoder.
    nghttp3_qpack_encoder* enc;
    ASSERT_EQ(nghttp3_qpack_encoder_new(&enc, 0, mem), 0);
    // The entries borrow the strings in set, which must not change before the encoder has run.
    std::vector<nghttp3_nv> nva;
    for (auto& f : set)
      nva.push_back(nghttp3_nv{(uint8_t*)f.first.data(), (uint8_t*)f.second.data(), f.first.size(), f.second.size(),
                               NGHTTP3_NV_FLAG_NONE});
    nghttp3_buf pbuf, rbuf, ebuf;
    nghttp3_buf_init(&pbuf);
    nghttp3_buf_init(&rbuf);
    nghttp3_buf_init(&ebuf);
    ASSERT_EQ(nghttp3_qpack_encoder_encode(enc, &pbuf, &rbuf, &ebuf, 0, nva.data(), nva.size()), 0);
    // Without a dynamic table there is nothing to insert, so the encoder stream must stay empty.
    EXPECT_EQ(ebuf.last - ebuf.pos, 0);
    // nghttp3 writes the section prefix and the field lines to separate buffers; our decoder
    // expects them joined, prefix first.
    std::vector<u8> theirs(pbuf.pos, pbuf.last);
    theirs.insert(theirs.end(), rbuf.pos, rbuf.last);
    Decoded d = decode(theirs, 64, 1 << 20);
    EXPECT_EQ(d.result, QPACK_DECODED);
    EXPECT_EQ(d.fields, set) << "round " << round;
    nghttp3_buf_free(&pbuf, mem);
    nghttp3_buf_free(&rbuf, mem);
    nghttp3_buf_free(&ebuf, mem);
    nghttp3_qpack_encoder_del(enc);
  }
}

#endif

}  // namespace
