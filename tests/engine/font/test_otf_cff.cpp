// CFF and CFF2 tables, exact reals, Type 2 and CFF2 charstrings.
#include <random>

#include "font_test_build.h"
#include "font_test_util.h"

// ---------------------------------------------------------------------------------------------
// Reals

TEST(FontCff, ParseRealEqualsStrtod) {
  FontTestArena arena;
  // The fixed seed gives the same texts on each run, so a reported mismatch can be reproduced.
  std::mt19937_64 rng(12345);
#if defined(QX_SANITIZE)
  const u32 count = 100000;
#else
  const u32 count = 1000000;
#endif
  // The longest text is a sign, 29 digits, a point, 29 digits, E, a sign and three exponent
  // digits: 65 characters plus the terminator, which fits with room for the size given to snprintf
  // below.
  char text[80];
  u32 mismatches = 0;
  for (u32 i = 0; i < count; i++) {
    u32 len = 0;
    if (rng() % 4 == 0) text[len++] = rng() % 2 ? '-' : '+';
    u32 int_digits = (u32)(rng() % 30), frac_digits = (u32)(rng() % 30);
    // A number needs at least one digit. Without this a text such as "+." could come up, and the
    // parser would be right to refuse it, while the loop counts each refusal as a mismatch.
    if (int_digits + frac_digits == 0) int_digits = 1;
    // Long runs of one digit reach the halfway cases.
    char fill = (char)('0' + rng() % 10);
    // About one digit in three is the fill digit and the others are random.
    for (u32 k = 0; k < int_digits; k++) text[len++] = rng() % 3 ? (char)('0' + rng() % 10) : fill;
    if (frac_digits || rng() % 2) {
      text[len++] = '.';
      for (u32 k = 0; k < frac_digits; k++) text[len++] = rng() % 3 ? (char)('0' + rng() % 10) : fill;
    }
    if (rng() % 2) {
      text[len++] = rng() % 2 ? 'E' : 'e';
      if (rng() % 2) text[len++] = rng() % 2 ? '-' : '+';
      // Exponents reach 399 either way, past the range of a double, so overflow to infinity and
      // underflow to subnormals and zero are compared as well.
      i32 e = (i32)(rng() % 800);
      len += (u32)snprintf(text + len, 8, "%d", e % 400);
    }
    // The DICT reader accepts at most 64 characters of text, as RealEdgeCases checks. Only the
    // 65-character form is cut here, and it loses just its last exponent digit. Both parsers then
    // read the same shortened text.
    if (len > 64) len = 64;
    while (len && (text[len - 1] == 'E' || text[len - 1] == 'e' || text[len - 1] == '-' || text[len - 1] == '+')) len--;
    text[len] = 0;
    f64 ours;
    if (!otf_parse_real(text, len, &ours, arena.get())) {
      if (mismatches++ < 5) ADD_FAILURE() << "refused " << text;
      continue;
    }
    f64 theirs = strtod(text, nullptr);
    // Comparing the bytes tells -0 from 0, which == would not. The counter goes up for each
    // mismatch, but only the first five are printed, so a broken parser does not flood the log.
    if (memcmp(&ours, &theirs, 8) != 0 && mismatches++ < 5) ADD_FAILURE() << text << ": " << ours << " vs " << theirs;
    if ((i & 1023) == 0) arena.reset();
  }
  EXPECT_EQ(mismatches, 0u);
}

TEST(FontCff, RealEdgeCases) {
  FontTestArena arena;
  struct Case {
    const char* text;
    bool ok;
    const char* reference;  // strtod text of the expected value
  };
  // The two 2.47...E-324 texts lie on either side of half the smallest subnormal, 2^-1075 =
  // 2.47032822920623272...E-324. The one ending in 28 is above it and rounds up to 4.94E-324, the
  // one ending in 27 is below it and rounds to 0.
  const Case cases[] = {
      {"9007199254740993", true, "9007199254740992"},  // 2^53 + 1: ties to even
      {"-0", true, "-0"},
      {"1E400", true, "inf"},
      {"1E-400", true, "0"},
      {"4.9406564584124654E-324", true, "4.9406564584124654E-324"},
      {"2.4703282292062328E-324", true, "4.9406564584124654E-324"},
      {"2.4703282292062327E-324", true, "0"},
      {"1.7976931348623157E308", true, "1.7976931348623157E308"},
      {".5", true, "0.5"},
      {"5.", true, "5"},
      {"", false, nullptr},
      {".", false, nullptr},
      {"1E", false, nullptr},
      {"1x", false, nullptr},
  };
  for (const Case& c : cases) {
    f64 v;
    ASSERT_EQ(otf_parse_real(c.text, (u32)strlen(c.text), &v, arena.get()), c.ok) << c.text;
    // Refused cases stop here because their reference is null, which strtod must not be given.
    if (!c.ok) continue;
    f64 want = strtod(c.reference, nullptr);
    EXPECT_EQ(memcmp(&v, &want, 8), 0) << c.text;
  }
  // DICT nibbles: 1 . 5 E- 3 end gives the double nearest 0.0015.
  const u8 nibbles[] = {0x1A, 0x5C, 0x3F};
  OtfDictParser p;
  otf_dict_init(&p, nibbles, 3, 48, arena.get());
  f64 v;
  ASSERT_TRUE(otf_dict_read_real(&p, &v, arena.get()));
  EXPECT_EQ(v, 0.0015);
  // The nibbles are 1, D, 5, end. D is reserved in a DICT real, so the whole number is refused
  // rather than the nibble skipped.
  const u8 with_d[] = {0x1D, 0x5F};
  otf_dict_init(&p, with_d, 2, 48, arena.get());
  EXPECT_FALSE(otf_dict_read_real(&p, &v, arena.get()));
  // 65 characters of text are refused, 64 accepted.
  Bytes digits(32, 0x11);
  digits.push_back(0x1F);  // 65 digits
  otf_dict_init(&p, digits.data(), digits.size(), 48, arena.get());
  EXPECT_FALSE(otf_dict_read_real(&p, &v, arena.get()));
  // The first nibble of 0xFF now ends the number directly after the 64 digits held by the 32 bytes
  // before it.
  digits[32] = 0xFF;  // 64 digits
  otf_dict_init(&p, digits.data(), digits.size(), 48, arena.get());
  EXPECT_TRUE(otf_dict_read_real(&p, &v, arena.get()));
}

TEST(FontCff, IndexReading) {
  OtfCffIndex idx;
  // An empty INDEX is the two-byte count alone, with no offset size or offsets after it, so the
  // reader must stop at position 2.
  Bytes empty = {0, 0};
  OtfReader r = {empty.data(), empty.size(), 0};
  ASSERT_TRUE(otf_index_read(&r, false, false, &idx));
  EXPECT_EQ(otf_index_count(&idx), 0u);
  EXPECT_EQ(r.pos, 2u);
  // Count 1 with an offset size of 5. Offsets take 1 to 4 bytes, so the INDEX is refused even
  // though its data is all there.
  Bytes five = {0, 1, 5, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  r = {five.data(), five.size(), 0};
  EXPECT_FALSE(otf_index_read(&r, false, false, &idx));
  // The offsets are 1, 3, 2, 3. Item 0 is "ab", item 1 would run backwards from 3 to 2, and item 2
  // is "b". Reading the INDEX succeeds because offsets are checked when an item is fetched, so one
  // bad item leaves its neighbours usable.
  Bytes decreasing = {0, 3, 1, 1, 3, 2, 3, 'a', 'b'};
  r = {decreasing.data(), decreasing.size(), 0};
  ASSERT_TRUE(otf_index_read(&r, false, false, &idx));
  OtfView item;
  EXPECT_TRUE(otf_index_get(&idx, 0, &item));
  EXPECT_FALSE(otf_index_get(&idx, 1, &item));
  EXPECT_TRUE(otf_index_get(&idx, 2, &item));
  // The index is signed, and a subroutine number can be negative once the bias is added, so values
  // below 0 must be refused too.
  EXPECT_FALSE(otf_index_get(&idx, -1, &item));
}

// ---------------------------------------------------------------------------------------------
// CFF tables

struct CffDesc {
  u32 major = 1;
  u32 hdr_size = 4;
  std::vector<Bytes> charstrings;
  std::vector<Bytes> global_subrs;
  std::vector<Bytes> local_subrs;
  // Writes the Private operator into the Top DICT. It has no effect when cid is set, since the
  // Private DICT then hangs off the Font DICT.
  bool private_dict = true;
  i32 subrs_offset_extra = 0;  // added to the Subrs offset
  Bytes font_matrix;           // raw DICT operands of FontMatrix, empty = absent
  Bytes encoding;              // custom encoding bytes, empty = none
  // Written as the Encoding operand when it is 0 or more; -1 leaves the operator out.
  i32 encoding_predefined = -1;
  bool cid = false;
  i32 charset_predefined = -1;  // CID: charset operand 0..2 instead of a custom charset
  Bytes fd_select;              // CID: format byte and data
};

// Packs the text two characters to a byte after the prefix byte 30. ".0005" gives the nibbles A 0
// 0 0 5 F, so the bytes 0xA0 0x00 0x5F. A minus sign gets the plain minus nibble wherever it
// stands, so pass no negative exponents.
static Bytes dict_real(const char* nibble_text) {
  Bytes b;
  put8(b, 30);
  std::vector<u8> n;
  for (const char* c = nibble_text; *c; c++) {
    if (*c >= '0' && *c <= '9') n.push_back((u8)(*c - '0'));
    if (*c == '.') n.push_back(0xA);
    if (*c == 'E') n.push_back(0xB);
    if (*c == '-') n.push_back(0xE);
  }
  n.push_back(0xF);
  // The end nibble is doubled when the count is odd, so that the last byte is full.
  if (n.size() % 2) n.push_back(0xF);
  for (size_t i = 0; i < n.size(); i += 2) put8(b, (u32)(n[i] << 4 | n[i + 1]));
  return b;
}

static Bytes cff_build(const CffDesc& d) {
  // The Top DICT comes before the data it points to, so its offsets are not known while it is
  // written. The lambda takes them as input and returns the positions it really used, in the same
  // slots. Slot 7 holds the size of the Private DICT, not an offset.
  auto build = [&](const std::vector<i32>& at) {
    // at: charstrings, private, charset, encoding, fdarray, fdselect offsets
    Bytes top;
    // Byte 139 encodes the number 0, so this is ROS with three zero operands. ROS marks the font
    // as CID-keyed and has to be the first operator of the Top DICT.
    if (d.cid) put8(top, 139), put8(top, 139), put8(top, 139), dict_op(top, 1230);
    dict_int(top, at[0]), dict_op(top, 17);
    if (!d.font_matrix.empty()) put_bytes(top, d.font_matrix), dict_op(top, 1207);
    // Private takes two operands, the size first and then the offset.
    if (d.private_dict && !d.cid) dict_int(top, at[7]), dict_int(top, at[1]), dict_op(top, 18);
    if (d.cid) {
      // Operands 0 to 2 name a predefined charset; larger values are offsets. A font that is not
      // CID-keyed gets no charset operator at all, although the charset data is still written
      // further down.
      dict_int(top, d.charset_predefined >= 0 ? d.charset_predefined : at[2]), dict_op(top, 15);
      dict_int(top, at[4]), dict_op(top, 1236);
      dict_int(top, at[5]), dict_op(top, 1237);
    }
    if (!d.encoding.empty()) dict_int(top, at[3]), dict_op(top, 16);
    if (d.encoding_predefined >= 0) dict_int(top, d.encoding_predefined), dict_op(top, 16);
    Bytes b;
    // The third byte is the header size. With hdr_size 5 one zero byte follows, and a reader that
    // assumes 4 bytes would start the Name INDEX too early.
    put8(b, d.major), put8(b, 0), put8(b, d.hdr_size), put8(b, 4);
    while (b.size() < d.hdr_size) put8(b, 0);
    // The Name, Top DICT, String and Global Subr INDEXes have no offsets pointing to them. They
    // are found only by following each other in this order.
    put_bytes(b, cff_index({{'T'}}));
    put_bytes(b, cff_index({top}));
    put_bytes(b, cff_index({}));
    put_bytes(b, cff_index(d.global_subrs));
    std::vector<i32> pos(8, 0);
    pos[0] = (i32)b.size();
    put_bytes(b, cff_index(d.charstrings));
    Bytes priv;
    if (!d.local_subrs.empty()) {
      dict_int(priv, 0), dict_op(priv, 19);
      priv.clear();
      // The Subrs offset counts from the start of the Private DICT. The DICT is one 5-byte number
      // and a 1-byte operator, so 6 points right behind it, where the local subroutines are
      // written.
      dict_int(priv, 5 + 1 + d.subrs_offset_extra), dict_op(priv, 19);  // right after the DICT
    }
    pos[1] = (i32)b.size();
    pos[7] = (i32)priv.size();
    put_bytes(b, priv);
    if (!d.local_subrs.empty()) put_bytes(b, cff_index(d.local_subrs));
    pos[2] = (i32)b.size();
    put8(b, 0);  // charset format 0
    // Glyph 0 is implied by the format and not listed; each later glyph g gets the identifier g.
    for (size_t g = 1; g < d.charstrings.size(); g++) put16(b, (u32)g);
    pos[3] = (i32)b.size();
    put_bytes(b, d.encoding);
    if (d.cid) {
      // One Font DICT whose Private DICT has the local subrs.
      Bytes fpriv;
      // As above, 6 is the length of this DICT itself, so its subroutines start directly after it.
      dict_int(fpriv, 6), dict_op(fpriv, 19);
      Bytes fd;
      i32 fpriv_at = (i32)b.size();
      put_bytes(b, fpriv);
      put_bytes(b, cff_index(d.local_subrs));
      dict_int(fd, (i32)fpriv.size()), dict_int(fd, fpriv_at), dict_op(fd, 18);
      pos[4] = (i32)b.size();
      put_bytes(b, cff_index({fd}));
      pos[5] = (i32)b.size();
      put_bytes(b, d.fd_select);
    }
    return std::make_pair(b, pos);
  };
  std::vector<i32> zero(8, 0);
  // The first pass only measures. Its positions hold for the second pass because offsets are
  // encoded at a fixed width, so the Top DICT keeps its length whatever the values are.
  auto first = build(zero);
  auto second = build(first.second);
  return second.first;
}

static bool cff_init(const CffDesc& d, OtfCffFont* out, Allocator* a, u32 upem = 1000) {
  // The table bytes stay alive after the return, until the next call on the same thread replaces
  // them. Finish with one font before initialising another through this helper.
  static thread_local Bytes keep;
  keep = cff_build(d);
  return otf_cff_init(out, OtfView{keep.data(), keep.size()}, (u16)upem, a);
}

static Bytes cs(std::initializer_list<i32> program) {
  // Values above 10000 are operators (op + 10000); others are numbers.
  Bytes b;
  for (i32 v : program)
    if (v >= 10000)
      cs_op(b, (u32)(v - 10000));
    else
      cs_num(b, v);
  return b;
}
// Two-byte operators are written as 1200 plus the second byte, so OP(1210) is 12 10.
#define OP(x) (10000 + (x))

// One rmoveto and one rlineto with two pairs: a move to (0, 0), then lines to (100, 0) and (100,
// 100). The sink therefore gets 3 commands, the count that tests below rely on.
static const Bytes SQUARE_CS = cs({0, 0, OP(21), 100, 0, 0, 100, OP(5), OP(14)});

TEST(FontCff, TableParsing) {
  FontTestArena arena;
  OtfCffFont f;
  CffDesc d;
  d.charstrings = {cs({OP(14)}), SQUARE_CS};
  ASSERT_TRUE(cff_init(d, &f, arena.get()));
  EXPECT_EQ(f.glyph_count, 2);
  EXPECT_EQ(f.transform, 0u);
  d.hdr_size = 5;
  EXPECT_TRUE(cff_init(d, &f, arena.get()));
  d.hdr_size = 4;
  d.major = 2;
  EXPECT_FALSE(cff_init(d, &f, arena.get()));
  d.major = 1;

  CffDesc big = d;
  // The count of a CFF INDEX has 16 bits, so 65535 charstrings are the most a table can hold.
  big.charstrings.assign(65536, Bytes{14});
  EXPECT_FALSE(cff_init(big, &f, arena.get()));
  big.charstrings.resize(65535);
  EXPECT_TRUE(cff_init(big, &f, arena.get()));

  CffDesc m = d;
  // The six operands are .0005 0 0 .0005 0 0. That is 1/2000, the natural scale for 2000 units per
  // em, and the font still records that it has a matrix of its own.
  m.font_matrix = dict_real(".0005");
  put8(m.font_matrix, 139), put8(m.font_matrix, 139);
  put_bytes(m.font_matrix, dict_real(".0005"));
  put8(m.font_matrix, 139), put8(m.font_matrix, 139);
  ASSERT_TRUE(cff_init(m, &f, arena.get(), 2000));
  EXPECT_EQ(f.transform, 1u);
  EXPECT_EQ(f.font_matrix[0], 0.0005f);

  CffDesc e = d;
  // Encoding format 2 does not exist and is refused; the next one is format 0 with a single code,
  // 65.
  e.encoding = {2, 0};
  EXPECT_FALSE(cff_init(e, &f, arena.get()));
  e.encoding = {0, 1, 65};
  EXPECT_TRUE(cff_init(e, &f, arena.get()));
  e.encoding.clear();
  e.encoding_predefined = 1;
  EXPECT_TRUE(cff_init(e, &f, arena.get()));

  CffDesc s = d;
  s.local_subrs = {cs({OP(11)})};
  EXPECT_TRUE(cff_init(s, &f, arena.get()));
  EXPECT_EQ(otf_index_count(&f.local_subrs), 1u);
  // Moves the subroutines about a million bytes on, far beyond the end of this small table.
  s.subrs_offset_extra = 1 << 20;
  EXPECT_FALSE(cff_init(s, &f, arena.get()));

  CffDesc cid = d;
  cid.cid = true;
  cid.local_subrs = {cs({100, 0, OP(5), OP(11)})};
  // Format 3 with one range: from glyph 0 on, Font DICT 0, and the sentinel 2, which equals the
  // glyph count.
  cid.fd_select = {3, 0, 1, 0, 0, 0, 0, 2};
  // In glyph 1, -107 plus the bias 107 calls local subroutine 0, which draws the first line. The 3
  // commands expected below come out only if the subroutine is found through FDSelect, the Font
  // DICT and its Private DICT.
  cid.charstrings = {cs({OP(14)}), cs({0, 0, OP(21), -107, OP(10), 0, 100, OP(5), OP(14)})};
  ASSERT_TRUE(cff_init(cid, &f, arena.get()));
  EXPECT_EQ(f.cid_keyed, 1u);
  FontPathSink sink;
  font_path_sink_init(&sink, arena.get());
  OtfGlyphBox box;
  ASSERT_TRUE(otf_cff_glyph_outline(&f, 1, &sink.callbacks, &box, arena.get()));
  EXPECT_EQ(sink.count, 3u);
  CffDesc cid0 = cid;
  cid0.charset_predefined = 0;
  EXPECT_FALSE(cff_init(cid0, &f, arena.get()));
  CffDesc cid4 = cid;
  // The same mapping in format 4, which has 32-bit counts and glyph numbers and belongs to CFF2
  // only.
  cid4.fd_select = {4, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  EXPECT_FALSE(cff_init(cid4, &f, arena.get()));
}

// ---------------------------------------------------------------------------------------------
// Charstrings

struct CsRun {
  FontTestArena arena;
  OtfCffFont font;
  std::vector<FontPathCommand> cmds;
  // Builds a table, loads it and draws one glyph. False can mean that the table was refused or
  // that the charstring was, so the tests expecting a failure keep everything else valid.
  bool run(const std::vector<Bytes>& glyphs, u32 glyph = 0, const std::vector<Bytes>& local = {},
           const std::vector<Bytes>& global = {}, u32 upem = 1000) {
    CffDesc d;
    d.charstrings = glyphs;
    d.local_subrs = local;
    d.global_subrs = global;
    // Returning here leaves cmds as the previous run filled it.
    if (!cff_init(d, &font, arena.get(), upem)) return false;
    FontPathSink sink;
    font_path_sink_init(&sink, arena.get());
    OtfGlyphBox box;
    bool ok = otf_cff_glyph_outline(&font, glyph, &sink.callbacks, &box, arena.get());
    cmds.assign(sink.commands, sink.commands + sink.count);
    return ok;
  }
};

TEST(FontCff, CharstringBasics) {
  CsRun r;
  ASSERT_TRUE(r.run({SQUARE_CS}));
  ASSERT_EQ(r.cmds.size(), 3u);
  EXPECT_EQ(r.cmds[2].to.x, 100);
  EXPECT_EQ(r.cmds[2].to.y, 100);
  // Without a FontMatrix the scale is 1/1000 per unit, so at 2048 units per em 100 becomes 100 *
  // 2048 / 1000 = 204.8.
  ASSERT_TRUE(r.run({SQUARE_CS}, 0, {}, {}, 2048));
  EXPECT_FLOAT_EQ((f32)r.cmds[2].to.x, 204.8f);
  EXPECT_FALSE(r.run({cs({100, 0, OP(5), OP(14)})}));                   // rlineto before moveto
  EXPECT_FALSE(r.run({cs({0, 0, OP(21), OP(14), 139})}));               // a byte after endchar
  EXPECT_FALSE(r.run({cs({0, 0, OP(21), 1, 2, OP(1210), OP(14)})}));    // add
  EXPECT_FALSE(r.run({cs({0, 0, OP(21), OP(1223), OP(14)})}));          // random
  EXPECT_TRUE(r.run({cs({0, 0, OP(21), OP(1200), 10, 0, OP(5), OP(14)})}));  // dotsection
  EXPECT_FALSE(r.run({cs({0, 0, OP(21), 10, 0, OP(5)})}));              // no endchar
  // hintmask after hstem with 4 operands and vstem with 6: 5 stems, one mask byte.
  Bytes hm = cs({1, 2, 3, 4, OP(1), 1, 2, 3, 4, 5, 6, OP(3), OP(19)});
  put8(hm, 0xFF);
  put_bytes(hm, SQUARE_CS);
  EXPECT_TRUE(r.run({hm}));
  // With 9 stems the mask takes two bytes.
  Bytes hm2 = cs({1, 2, 3, 4, 5, 6, 7, 8, OP(1), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, OP(3), OP(19)});
  // If only one mask byte were skipped, the second 0xFF would be read as the start of a number and
  // swallow the four bytes after it.
  put8(hm2, 0xFF), put8(hm2, 0xFF);
  put_bytes(hm2, SQUARE_CS);
  EXPECT_TRUE(r.run({hm2}));
  EXPECT_EQ(r.cmds.size(), 3u);
}

TEST(FontCff, SubroutineLimitsAndBias) {
  CsRun r;
  // Eleven nested calls are refused, ten allowed.
  std::vector<Bytes> chain;
  // Subroutine i calls i + 1, written as i + 1 - 107 because of the bias. The glyph calls
  // subroutine 0, so reaching subroutine 10 takes 11 nested calls.
  for (int i = 0; i < 11; i++) chain.push_back(i < 10 ? cs({i + 1 - 107, OP(10), OP(11)}) : cs({OP(11)}));
  chain[10] = cs({OP(11)});
  EXPECT_FALSE(r.run({cs({0, 0, OP(21), -107, OP(10), OP(14)})}, 0, chain));
  // Ending the chain at subroutine 9 leaves exactly ten nested calls.
  chain[9] = cs({OP(11)});
  EXPECT_TRUE(r.run({cs({0, 0, OP(21), -107, OP(10), 10, 0, OP(5), OP(14)})}, 0, chain));
  // A subroutine that calls itself forever stops at 4096 calls.
  EXPECT_FALSE(r.run({cs({0, 0, OP(21), -107, OP(10), OP(14)})}, 0, {cs({-107, OP(10), -107, OP(10), OP(11)})}));
  // Bias 1131 from 1240 subroutines, 107 from 1239.
  std::vector<Bytes> subs(1240, cs({OP(11)}));
  // Only subroutine 0 draws anything, so an end point at x = 50 proves that the bias led to index
  // 0: -1131 + 1131 here and -107 + 107 after the resize.
  subs[0] = cs({50, 0, OP(5), OP(11)});
  ASSERT_TRUE(r.run({cs({0, 0, OP(21), -1131, OP(10), OP(14)})}, 0, subs));
  EXPECT_EQ(r.cmds.back().to.x, 50);
  subs.resize(1239);
  ASSERT_TRUE(r.run({cs({0, 0, OP(21), -107, OP(10), OP(14)})}, 0, subs));
  EXPECT_EQ(r.cmds.back().to.x, 50);
}

TEST(FontCff, AccentedEndchar) {
  // ISOAdobe charset: code 0x41 is SID 34, which is glyph 34.
  std::vector<Bytes> glyphs(40, cs({OP(14)}));
  glyphs[34] = cs({0, 0, OP(21), 10, 0, OP(5), OP(14)});
  glyphs[1] = cs({100, 200, OP(21), 0, 10, OP(5), OP(14)});  // SID 1: space (code 0x20)
  // Endchar with four operands: accent shift x 5 and y 6, base code 0x41, accent code 0x20. The
  // glyph is composed of glyphs 34 and 1.
  glyphs[0] = cs({5, 6, 0x41, 0x20, OP(14)});
  CsRun r;
  CffDesc d;
  d.charstrings = glyphs;
  Bytes t = cff_build(d);
  // Switch the charset to ISOAdobe: the charset operand is absent in this Top DICT.
  OtfCffFont f;
  ASSERT_TRUE(otf_cff_init(&f, OtfView{t.data(), t.size()}, 1000, r.arena.get()));
  f.charset_kind = OTF_CHARSET_ISO_ADOBE;
  u32 g;
  ASSERT_TRUE(otf_cff_seac_glyph(&f, 0x41, &g));
  EXPECT_EQ(g, 34u);
  FontPathSink sink;
  font_path_sink_init(&sink, r.arena.get());
  OtfGlyphBox box;
  ASSERT_TRUE(otf_cff_glyph_outline(&f, 0, &sink.callbacks, &box, r.arena.get()));
  // The base comes first with a move and a line, then the accent with its own two commands. The
  // accent's move to (100, 200) lands at (105, 206).
  ASSERT_EQ(sink.count, 4u);
  EXPECT_EQ(sink.commands[0].to.x, 0);
  EXPECT_EQ(sink.commands[2].to.x, 105);  // accent moved by (adx, ady) = (5, 6)
  EXPECT_EQ(sink.commands[2].to.y, 206);
  // The Expert charset has no SID 34, so the same code finds no glyph.
  f.charset_kind = OTF_CHARSET_EXPERT;
  EXPECT_FALSE(otf_cff_seac_glyph(&f, 0x41, &g));
  // Three operands are ignored.
  f.charset_kind = OTF_CHARSET_ISO_ADOBE;
  glyphs[0] = cs({0, 0, OP(21), 10, 0, OP(5), 1, 2, 3, OP(14)});
  EXPECT_TRUE(r.run(glyphs));
}

// ---------------------------------------------------------------------------------------------
// CFF2

// A CFF2 record over hand-made parts: one item variation data with `regions` regions on one axis.
struct Cff2Run {
  FontTestArena arena;
  // Filled by hand in setup() without otf_cff2_init, so each field has to agree with the bytes in
  // vstore.
  OtfCff2Font font = {};
  // The views in font point into these two buffers, so they must live and stay unchanged while
  // font is in use.
  Bytes cs_index, vstore;
  std::vector<FontPathCommand> cmds;
  void setup(const std::vector<Bytes>& glyphs, u32 regions, u32 axes) {
    cs_index = cff_index(glyphs, true);
    OtfReader r = {cs_index.data(), cs_index.size(), 0};
    ASSERT_TRUE(otf_index_read(&r, true, false, &font.charstrings));
    font.global_subrs.offset_size = font.local_subrs.offset_size = font.fd_array.offset_size = 1;
    // Store: format, region list offset, one data; regions with peak 1 on every axis.
    vstore.clear();
    // This header is 2 + 4 + 2 + 4 = 12 bytes, which is why the region list offset is 12. The last
    // field, the offset of the variation data, is patched below.
    put16(vstore, 1), put32(vstore, 12), put16(vstore, 1), put32(vstore, 0);
    // The region list has a 4-byte head and 6 bytes per axis of each region. One axis and three
    // regions give 12 + 4 + 18 = 34.
    u32 data_at = 12 + 4 + 6 * axes * regions;
    vstore[8] = (u8)(data_at >> 24), vstore[9] = (u8)(data_at >> 16), vstore[10] = (u8)(data_at >> 8), vstore[11] = (u8)data_at;
    put16(vstore, axes), put16(vstore, regions);
    // Start 0, peak 1.0 and end 1.0 as 2.14 fixed point. At the default coordinate 0 such a region
    // has the factor 0, so no delta counts.
    for (u32 i = 0; i < regions * axes; i++) put16(vstore, 0), put16(vstore, 0x4000), put16(vstore, 0x4000);
    put16(vstore, 0), put16(vstore, 0), put16(vstore, regions);
    for (u32 i = 0; i < regions; i++) put16(vstore, i);
    font.vstore = OtfView{vstore.data(), vstore.size()};
    font.data_offsets = OtfView{vstore.data() + 8, 4};
    font.region_axis_count = (u16)axes;
    font.region_count = (u16)regions;
    font.regions = OtfView{vstore.data() + 16, 6 * (u64)axes * regions};
  }
  bool run(u32 axis_count) {
    FontPathSink sink;
    font_path_sink_init(&sink, arena.get());
    OtfGlyphBox box;
    bool ok = otf_cff2_glyph_outline(&font, axis_count, 0, &sink.callbacks, &box, arena.get());
    cmds.assign(sink.commands, sink.commands + sink.count);
    return ok;
  }
};

TEST(FontCff2, BlendAtTheDefaultInstance) {
  Cff2Run r;
  // m = 2 with 3 regions: 2 defaults + 6 deltas + the count.
  r.setup({cs({0, 0, OP(21), 100, 50, 1, 2, 3, 4, 5, 6, 2, OP(16), OP(5)})}, 3, 1);
  ASSERT_TRUE(r.run(1));
  ASSERT_EQ(r.cmds.size(), 2u);
  EXPECT_EQ(r.cmds[1].to.x, 100);
  EXPECT_EQ(r.cmds[1].to.y, 50);
  // Without a usable fvar the face's axis count is 0: the region list's own axes still give the
  // default instance, never the sum of all deltas.
  ASSERT_TRUE(r.run(0));
  EXPECT_EQ(r.cmds[1].to.x, 100);
  EXPECT_EQ(r.cmds[1].to.y, 50);
  // Too few operands for the blend.
  r.setup({cs({0, 0, OP(21), 100, 50, 1, 2, 3, 4, 5, 2, OP(16), OP(5)})}, 3, 1);
  EXPECT_FALSE(r.run(1));
  // vsindex after blend, a second vsindex, 12 0 and endchar are refused.
  r.setup({cs({0, 0, OP(21), 1, 0, 0, 0, 1, OP(16), 0, OP(15), OP(5)})}, 3, 1);
  EXPECT_FALSE(r.run(1));
  r.setup({cs({0, OP(15), 0, OP(15), 0, 0, OP(21)})}, 3, 1);
  EXPECT_FALSE(r.run(1));
  r.setup({cs({0, OP(15), 0, 0, OP(21), 10, 0, OP(5)})}, 3, 1);
  EXPECT_TRUE(r.run(1));
  r.setup({cs({0, 0, OP(21), OP(1200)})}, 3, 1);
  EXPECT_FALSE(r.run(1));
  r.setup({cs({0, 0, OP(21), OP(14)})}, 3, 1);
  EXPECT_FALSE(r.run(1));
}

TEST(FontCff2, FontsWithoutFvarDrawTheDefaultInstance) {
  // The same variable font with and without its fvar table gives the same outlines.
  std::vector<u8> a = font_read_file(font_test_path("QxVar-CFF2.otf"));
  std::vector<u8> b = font_read_file(font_test_path("QxVar-CFF2-NoFvar.otf"));
  FontTestArena arena;
  OtfFace fa, fb;
  ASSERT_TRUE(otf_face_init(&fa, a.data(), a.size(), 0, arena.get()));
  ASSERT_TRUE(otf_face_init(&fb, b.data(), b.size(), 0, arena.get()));
  EXPECT_EQ(fa.axis_count, 1);
  EXPECT_EQ(fb.axis_count, 0);
  for (u32 g = 0; g < fa.glyph_count; g++) {
    TestOutline oa, ob;
    bool ka = test_our_outline(&fa, g, &oa, arena.get());
    bool kb = test_our_outline(&fb, g, &ob, arena.get());
    // A glyph that one face draws and the other refuses is a failure too, so the results are
    // compared before the outlines.
    ASSERT_EQ(ka, kb) << g;
    if (ka) {
      EXPECT_EQ(test_outline_distance(oa, ob), 0) << g;
    }
  }
}

TEST(FontCff2, SeveralFontDictsTakeTheirOwnSubrs) {
  std::vector<u8> bytes = font_read_file(font_test_path("NotoSansCJKjp-Subset-CFF2.otf"));
  FontTestArena arena;
  OtfFace face;
  ASSERT_TRUE(otf_face_init(&face, bytes.data(), bytes.size(), 0, arena.get()));
  EXPECT_EQ(face.cff2.per_glyph_subrs, 1u);
  EXPECT_GT(otf_index_count(&face.cff2.fd_array), 1u);
  // Every glyph's outline equals the CID-keyed CFF original's.
  std::vector<u8> cff_bytes = font_read_file(font_test_path("NotoSansCJKjp-Subset.otf"));
  OtfFace cff;
  ASSERT_TRUE(otf_face_init(&cff, cff_bytes.data(), cff_bytes.size(), 0, arena.get()));
  ASSERT_EQ(cff.glyph_count, face.glyph_count);
  u32 differ = 0;
  for (u32 g = 0; g < face.glyph_count; g++) {
    TestOutline a, b;
    bool ka = test_our_outline(&face, g, &a, arena.get());
    bool kb = test_our_outline(&cff, g, &b, arena.get());
    // Glyphs are counted rather than reported one by one, and a glyph that only one of the fonts
    // can draw counts as different.
    if (ka != kb || (ka && test_outline_distance(a, b) > 0)) differ++;
  }
  EXPECT_EQ(differ, 0u);
}
