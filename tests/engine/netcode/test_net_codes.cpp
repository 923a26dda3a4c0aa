// The v1 code, zigzag, the ghost type tables and types hash, and the codebook: recording, cooking
// into .qxt text, reading it back into a cooked asset, validation and the registry hash.
#include <gtest/gtest.h>

#include "engine/netcode/net_codes.h"
#include "engine/netcode/net_delta.h"
#include "lib/base/base_format.h"
#include "lib/formats/formats_qxt.h"
#include "net_test_util.h"

namespace {

// Bits come out lowest first within each byte, the order the writer fills them in: byte 0x06 gives
// "0110" for nbits 4.
std::string bits_of(const u8* buf, u32 nbits) {
  std::string s;
  for (u32 i = 0; i < nbits; ++i) s += (buf[i / 8] >> (i % 8) & 1) ? '1' : '0';
  return s;
}
std::string bits_lsb(u64 v, u32 n) {
  std::string s;
  for (u32 i = 0; i < n; ++i) s += (v >> i & 1) ? '1' : '0';
  return s;
}

TEST(NetCodes, V1Vectors) {
  // The cases pair a class prefix with the offset from the class base, low bit first. 351 is
  // offset 255 of the class starting at 96, the last value with 8 extra bits; 352 is offset 0 of
  // the next, which has 10. The largest value takes 6 + 32 = 38 bits.
  struct Case {
    u32 v;
    std::string bits;
  } cases[] = {
      {0, "00"},
      {1, "010"},
      {351, "11010" + bits_lsb(255, 8)},
      {352, "11011" + bits_lsb(0, 10)},
      {0xFFFFFFFFu, "111111" + bits_lsb(0xFFFFFFFFu - 153392480u, 32)},
  };
  for (const Case& c : cases) {
    u8 buf[16] = {};
    BitWriter w;
    bit_writer_init(&w, buf, sizeof buf);
    net_v1_write(&w, c.v);
    u32 n = bit_writer_bits_written(&w);
    bit_writer_finish(&w);
    EXPECT_EQ(bits_of(buf, n), c.bits) << c.v;
    EXPECT_EQ(n, net_v1_bits(c.v));
  }
}

TEST(NetCodes, V1RoundTripOfEveryClassBoundary) {
  std::vector<u32> values;
  for (u32 c = 0; c < NET_V1_CLASSES; ++c) {
    u32 base = NET_V1[c].base;
    u32 last = c + 1 < NET_V1_CLASSES ? NET_V1[c + 1].base - 1 : 0xFFFFFFFFu;
    // The classes must have exactly the size their extra bits can count: from base 352 with 10
    // extra bits the last value is 1375, and 1375 - 352 = 1023. A class with 32 extra bits is kept
    // out of the shift, since shifting a u32 by 32 is undefined.
    EXPECT_EQ(last - base, NET_V1[c].extra == 32 ? 0xFFFFFFFFu - base : (1u << NET_V1[c].extra) - 1) << c;
    // In the class that holds 0 alone, base + 1 is in the next class and last - 1 wraps to
    // 4294967295. Both are still values that have to come back.
    for (u32 v : {base, base + 1, last - 1, last}) values.push_back(v);
  }
  std::vector<u8> buf(values.size() * 8 + 8);
  BitWriter w;
  bit_writer_init(&w, buf.data(), (u32)buf.size());
  for (u32 v : values) net_v1_write(&w, v);
  u32 n = bit_writer_finish(&w);
  BitReader r;
  bit_reader_init(&r, buf.data(), n);
  for (u32 v : values) {
    EXPECT_EQ(net_v1_class(v), net_v1_class(v)); // class lookup is total
    EXPECT_EQ(net_v1_read(&r), v);
  }
  EXPECT_EQ(r.overflow, 0u);
  for (u32 c = 0; c < NET_V1_CLASSES; ++c) EXPECT_EQ(net_v1_class(NET_V1[c].base), c);
}

// The reader takes codes from its buffered bits while enough are at hand and through its
// byte-wise calls near the end: every bit alignment reads back the same values, and a code cut
// short by the message end overflows.
TEST(NetCodes, V1ReadsAtEveryAlignmentAndOverflowsWhenCutShort) {
  std::vector<u32> values;
  for (u32 c = 0; c < NET_V1_CLASSES; ++c)
    for (u32 v : {NET_V1[c].base, c + 1 < NET_V1_CLASSES ? NET_V1[c + 1].base - 1 : 0xFFFFFFFFu}) values.push_back(v);
  // The lead bits shift the codes to each of the eight positions within a byte; with lead 3 the
  // reader must first return 0x5A & 7 = 2.
  for (u32 lead = 0; lead < 8; ++lead) {
    std::vector<u8> buf(values.size() * 8 + 8);
    BitWriter w;
    bit_writer_init(&w, buf.data(), (u32)buf.size());
    bit_writer_write(&w, 0x5Au, lead);
    for (u32 v : values) net_v1_write(&w, v);
    u32 bits = bit_writer_bits_written(&w);
    u32 n = bit_writer_finish(&w);
    BitReader r;
    bit_reader_init(&r, buf.data(), n);
    EXPECT_EQ(bit_reader_read(&r, lead), 0x5Au & ((1u << lead) - 1));
    for (u32 v : values) EXPECT_EQ(net_v1_read(&r), v) << "lead " << lead;
    EXPECT_EQ(r.overflow, 0u);
    // The position must be exact, so neither way of reading may take more bits than the code
    // holds.
    EXPECT_EQ(bit_reader_bits_read(&r), bits);
  }
  for (u32 c = 0; c < NET_V1_CLASSES; ++c) {
    u32 v = c + 1 < NET_V1_CLASSES ? NET_V1[c + 1].base - 1 : 0xFFFFFFFFu;
    // Sixteen bytes of zero codes, then the code, cut at each byte inside it.
    u8 buf[32] = {};
    BitWriter w;
    bit_writer_init(&w, buf, sizeof buf);
    // 64 codes of 2 bits are 128 bits, so the code under test starts exactly at byte 16 and the
    // sizes below cut only that one.
    for (u32 i = 0; i < 64; ++i) net_v1_write(&w, 0);
    net_v1_write(&w, v);
    u32 end = bit_writer_bits_written(&w);
    bit_writer_finish(&w);
    // A 38-bit code ends at bit 166, so it is tried with 16 to 20 bytes; even the 2-bit code of 0
    // ends past bit 128 and gets one cut.
    for (u32 size = 16; size * 8 < end; ++size) {
      BitReader r;
      bit_reader_init(&r, buf, size);
      for (u32 i = 0; i < 64; ++i) ASSERT_EQ(net_v1_read(&r), 0u);
      EXPECT_EQ(r.overflow, 0u);
      net_v1_read(&r);
      EXPECT_EQ(r.overflow, 1u) << "class " << c << ", " << size << " bytes";
      EXPECT_EQ(net_v1_read(&r), 0u);  // reads after an overflow give 0
    }
  }
}

// Signed differences map to unsigned values so that small ones of either sign get small codes. The
// two extremes land on the two largest values and must survive the way back too.
TEST(NetCodes, Zigzag) {
  EXPECT_EQ(net_zz(0), 0u);
  EXPECT_EQ(net_zz(-1), 1u);
  EXPECT_EQ(net_zz(1), 2u);
  EXPECT_EQ(net_zz(2147483647), 0xFFFFFFFEu);
  EXPECT_EQ(net_zz((i32)0x80000000u), 0xFFFFFFFFu);
  for (i32 d : {0, 1, -1, 2147483647, (i32)0x80000000u, 12345, -98765}) EXPECT_EQ(net_unzz(net_zz(d)), d);
}

// Components of 15 and 18 words with 6 and 3 fields.
struct LayoutFixture {
  NetTestTypes t;
  NetComponentDesc* a;
  NetComponentDesc* b;
  LayoutFixture() {
    a = t.desc("Body", 11, std::string(15, 'i'), 6);
    b = t.desc("Look", 22, std::string(18, 'i'), 3);
  }
};

TEST(NetGhostTypes, LayoutTable) {
  net_test_enter_lane();
  NetTestArena arena;
  LayoutFixture f;
  f.t.type("Plain", {f.a, f.b});
  f.t.type("Optional", {f.a, f.b}, 2);
  NetGhostCodec c[2];
  ASSERT_EQ(net_ghost_types_init(c, f.t.type_list.data(), 2, nullptr, &arena.alloc), 2u);
  // 33 is 15 + 18 words and 9 is 6 + 3 fields; the second component therefore starts at word 15
  // with field 6.
  EXPECT_EQ(c[0].W, 33u);
  EXPECT_EQ(c[0].total_fields, 9u);
  EXPECT_EQ(c[0].F, 1u);
  EXPECT_EQ(c[0].first_word[1], 15u);
  EXPECT_EQ(c[0].word_field[15], 6u);
  EXPECT_EQ(c[0].word_component[15], 1u);
  // The optional component puts a presence word in front as word 0, which moves both components up
  // by one word.
  EXPECT_EQ(c[1].W, 34u);
  EXPECT_EQ(c[1].presence_word, 1u);
  EXPECT_EQ(c[1].word_field[0], 0u);
  EXPECT_EQ(c[1].word_component[0], NET_PRESENCE_COMPONENT);
  EXPECT_EQ(c[1].first_word[0], 1u);
  EXPECT_EQ(c[1].first_word[1], 16u);
  // Storage begins after 16 bytes and rounds each component up to 16: 15 words are 60 bytes and
  // take 64, 18 words are 72 and take 80, 160 in all.
  EXPECT_EQ(c[0].storage_offsets[0], 16u);
  EXPECT_EQ(c[0].storage_offsets[1], 16u + 64u);
  EXPECT_EQ(c[0].storage_size, 16u + 64u + 80u);
  // Nine fields give the mask 0x1FF. The last two sets are empty here; the next test sets
  // field_components and second_field_mask and finds both filled.
  for (u32 s = 0; s < 6; ++s) EXPECT_EQ(c[0].mask_sets[s][0], s < 4 ? 0x1FFu : 0u) << s;
}

TEST(NetGhostTypes, AudiencesAndOwnerOnlyFields) {
  net_test_enter_lane();
  NetTestArena arena;
  LayoutFixture f;
  f.b->audience = 1;            // owner only: fields 6..8
  f.a->owner_only_fields = 0x5; // fields 0 and 2
  f.a->second_field_mask = 0x2;
  NetGhostType* t = f.t.type("T", {f.a, f.b});
  t->field_components = 3;
  NetGhostCodec c;
  net_ghost_types_init(&c, f.t.type_list.data(), 1, nullptr, &arena.alloc);
  // From 0x1FF, Look's owner-only fields 6 to 8 take away 0x1C0 and Body's own mask takes away
  // 0x5, leaving 0x3A. Sets 1 and 3 keep all nine.
  EXPECT_EQ(c.mask_sets[0][0], 0x3Au);
  EXPECT_EQ(c.mask_sets[1][0], 0x1FFu);
  EXPECT_EQ(c.mask_sets[2][0], 0x3Au);
  EXPECT_EQ(c.mask_sets[3][0], 0x1FFu);
  EXPECT_EQ(c.mask_sets[4][0], 0x3Au);
  EXPECT_EQ(c.mask_sets[5][0], 0x2u);
  // Family B only: absent from the family A sets.
  f.a->family = 2;
  net_ghost_types_init(&c, f.t.type_list.data(), 1, nullptr, &arena.alloc);
  // Body has left sets 0 and 1, and set 0 leaves out the owner-only Look as well, so nothing
  // remains in it.
  EXPECT_EQ(c.mask_sets[0][0], 0u);
  EXPECT_EQ(c.mask_sets[1][0], 0x1C0u);  // the owner-only component alone
  EXPECT_EQ(c.mask_sets[2][0], 0x3Au);
  EXPECT_EQ(net_ghost_mask_set(&c, false), 0u);
  c.type.mask_mode = 2;
  EXPECT_EQ(net_ghost_mask_set(&c, true), 3u);
  EXPECT_EQ(net_ghost_mask_set(&c, false), 0u);
}

TEST(NetGhostTypes, TypesHashFollowsEverythingThatShapesTheWire) {
  LayoutFixture f;
  NetGhostType* t = f.t.type("T", {f.a, f.b});
  NetComponentDesc* r1 = f.t.rpc("Chat", 5, "ii");
  NetComponentDesc* r2 = f.t.rpc("Roll", 9, "i");
  const NetRegistry* reg = f.t.reg();
  u64 h0 = net_types_hash(reg);
  // Each change must alter the hash and undoing it must bring h0 back, so one change cannot leak
  // into the next. reg() is called again for each hash because the RPC case changes the length of
  // a list.
  auto changes = [&](auto mutate, auto undo, const char* what) {
    mutate();
    EXPECT_NE(net_types_hash(f.t.reg()), h0) << what;
    undo();
    EXPECT_EQ(net_types_hash(f.t.reg()), h0) << what;
  };
  changes([&] { f.a->second_hash++; }, [&] { f.a->second_hash--; }, "second hash");
  changes([&] { std::swap(t->components[0], t->components[1]); }, [&] { std::swap(t->components[0], t->components[1]); },
          "component order");
  changes([&] { t->name = "U"; }, [&] { t->name = "T"; }, "name");
  changes([&] { f.t.rpc_list.pop_back(); }, [&] { f.t.rpc_list.push_back(r2); }, "rpc set");
  // Descriptor tables the second hash used to stand for.
  changes([&] { f.t.descs[0]->kinds[3] = NET_WORD_RAW; }, [&] { f.t.descs[0]->kinds[3] = NET_WORD_INTEGER; },
          "word class");
  changes([&] { f.a->owner_only_fields = 1; }, [&] { f.a->owner_only_fields = 0; }, "owner-only mask");
  changes([&] { f.a->second_field_mask = 4; }, [&] { f.a->second_field_mask = 0; }, "second field mask");
  changes([&] { f.t.descs[1]->fields[17] = 1; }, [&] { f.t.descs[1]->fields[17] = 2; }, "field table");
  // The RPC array's order is not part of it.
  std::swap(f.t.rpc_list[0], f.t.rpc_list[1]);
  EXPECT_EQ(net_types_hash(f.t.reg()), h0);
  (void)r1;
}

TEST(NetGhostTypesDeath, BrokenRulesOfUse) {
  net_test_enter_lane();
  NetTestArena arena;
  LayoutFixture f;
  NetGhostType* t = f.t.type("Crowd", {f.a});
  NetGhostCodec c;
  // EXPECT_DEATH runs its statement in a child process, so the test goes on afterwards with t and
  // arena as they were. The count is restored before the next case so that the input is what is
  // wrong there.
  t->component_count = 16;
  EXPECT_DEATH(net_ghost_types_init(&c, f.t.type_list.data(), 1, nullptr, &arena.alloc),
               "ghost type Crowd has 16 components");
  t->component_count = 1;
  t->input = f.b;
  EXPECT_DEATH(net_ghost_types_init(&c, f.t.type_list.data(), 1, nullptr, &arena.alloc), "is not a NET_INPUT");
  EXPECT_DEATH(net_ghost_types_init(&c, f.t.type_list.data(), 0, nullptr, &arena.alloc), "0 ghost types");
}

// ---- codebook ------------------------------------------------------------------------------------

struct CodebookFixture {
  NetTestArena arena;
  NetTestTypes t;
  NetGhostType* ghost;
  std::string text;
  CodebookFixture() {
    net_test_enter_lane();
    NetComponentDesc* pos = t.desc("Pos", 101, "iii", 1);
    NetComponentDesc* flags = t.desc("Flags", 102, "ri", 2);
    NetComponentDesc* in = t.input("Pad", 103, "iri");
    ghost = t.type("Pawn", {pos, flags}, 2);
    ghost->input = in;
    // Tests read t.registry directly, so reg() has to run here, after the last type is added.
    t.reg();
  }
  // Cooks the recorded counts into .qxt text and reads it back as the text cook does.
  NetCodebookAsset* cook(const NetCodebook* rec, u32* out_size) {
    // The buffer is static and overwritten by each call; text keeps a copy, which is what gets
    // parsed and what a failing test can print.
    static char buf[1 << 16];
    StringBuilder sb;
    sb_init(&sb, buf, sizeof buf);
    if (!net_codes_cook(rec, &sb)) return nullptr;
    text.assign(sb.data, sb.length);
    return (NetCodebookAsset*)qxtext_parse_to_blob(String{text.data(), (u32)text.size()}, &type_info_net_codebook_asset,
                                                   out_size, &arena.alloc);
  }
};

// Synthetic traffic: small deltas through every class of the type.
void record_traffic(NetCodebook* cb, const NetRegistry* reg, u32 ticks) {
  u32 n = net_codes_enumerate(reg, nullptr);
  std::vector<u32> ids(n);
  net_codes_enumerate(reg, ids.data());
  std::vector<u8> buf(1 << 16);
  u32 seed = 1;
  for (u32 tick = 1; tick <= ticks; ++tick) {
    // The tick picks the half that the counts go to, so a code built from one half can be judged
    // on the other.
    net_codes_set_half(cb, tick);
    BitWriter w;
    bit_writer_init(&w, buf.data(), (u32)buf.size());
    for (u32 id : ids) {
      NetCodebookClass* e = *net_codes_slot(cb, reg, id);
      for (u32 k = 0; k < 20; ++k) {
        seed = seed * 1103515245u + 12345u;
        // About one value in sixteen is drawn from 0 to 4999 and the rest from 0 to 3. The fixed
        // seed makes each run record the same counts.
        u32 v = (seed >> 16) % 16 == 0 ? (seed >> 8) % 5000 : (seed >> 16) % 4;
        net_code_write(&w, e, v);
      }
    }
  }
}

TEST(NetCodebook, RecordCookReadBackAndUse) {
  CodebookFixture f;
  NetTestArena& arena = f.arena;
  const NetRegistry* reg = &f.t.registry;
  NetCodebook rec;
  net_codes_init(&rec, reg, nullptr, true, &arena.alloc);
  // Without an accepted codebook the registry hash is just the types hash; further down, the
  // cooked one must differ from it, so an end with that codebook does not match one without.
  EXPECT_EQ(net_registry_hash(&rec), rec.types_hash);
  EXPECT_EQ(rec.types_hash, net_types_hash(reg));
  record_traffic(&rec, reg, 256);
  u32 size = 0;
  NetCodebookAsset* asset = f.cook(&rec, &size);
  ASSERT_NE(asset, nullptr) << f.text.substr(0, 400);
  EXPECT_EQ(f.text.rfind("type NetCodebookAsset", 0), 0u);
  EXPECT_EQ(net_codes_check_blob(&rec, reg, asset, size), nullptr);
  u32 class_count = 0;
  blob_ptr_get(&asset->classes, "u32", 4, &class_count);
  EXPECT_GT(class_count, 0u);

  NetCodebook cooked;
  net_codes_init(&cooked, reg, asset, false, &arena.alloc);
  EXPECT_NE(cooked.codebook_hash, 0u);
  EXPECT_NE(net_registry_hash(&cooked), cooked.types_hash);
  // Values coded through every cooked class come back, and small ones cost less than v1.
  std::vector<u8> buf(1 << 16);
  BitWriter w;
  bit_writer_init(&w, buf.data(), (u32)buf.size());
  // The values sit around the limits of the code: 351 is a symbol with no raw bits, 352 the first
  // with ten, and 1375 and 1376 lie on either side of the next class boundary.
  std::vector<u32> values = {0, 1, 2, 3, 351, 352, 1375, 1376, 100000, 0xFFFFFFFFu};
  u32 v1_bits = 0;
  for (u32 i = 0; i < cooked.class_count; ++i)
    for (u32 v : values) {
      net_code_write(&w, &cooked.classes[i], v);
      v1_bits += net_v1_bits(v);
    }
  u32 len = bit_writer_finish(&w);
  BitReader r;
  bit_reader_init(&r, buf.data(), len);
  // The classes must be read in the order they were written, as each has its own code and the
  // stream does not name the class.
  for (u32 i = 0; i < cooked.class_count; ++i)
    for (u32 v : values) ASSERT_EQ(net_code_read(&r, &cooked.classes[i]), v);
  EXPECT_EQ(r.overflow, 0u);
  net_codes_free(&cooked, &arena.alloc);
  net_codes_free(&rec, &arena.alloc);
}

TEST(NetCodebook, ClassCodeSymbols) {
  CodebookFixture f;
  // A flat-ish code: lengths 8 and 9 fill the space (152 x 2^-8 + 208 x 2^-9 = 1).
  u8 lens[NET_CODE_SYMBOLS];
  for (u32 s = 0; s < NET_CODE_SYMBOLS; ++s) lens[s] = s < 152 ? 8 : 9;
  ASSERT_TRUE(huffman_lengths_valid(lens, NET_CODE_SYMBOLS, 12));
  NetCodebookClass e{};
  u32 enc[NET_CODE_SYMBOLS];
  huffman_canonical_codes(lens, NET_CODE_SYMBOLS, enc);
  // The 8 must be the same in both calls, since the first sizes the table that the second fills.
  std::vector<u32> dec(huffman_decode_table_size(lens, NET_CODE_SYMBOLS, 8));
  huffman_build_decode_table(lens, NET_CODE_SYMBOLS, 8, dec.data());
  e.encoder = enc;
  e.decoder = dec.data();
  u8 buf[16] = {};
  BitWriter w;
  bit_writer_init(&w, buf, sizeof buf);
  net_code_write(&w, &e, 351);
  EXPECT_EQ(bit_writer_bits_written(&w), 9u);  // one symbol
  net_code_write(&w, &e, 352);
  EXPECT_EQ(bit_writer_bits_written(&w), 9u + 9u + 10u);  // symbol 352 and 10 raw bits
  u32 n = bit_writer_finish(&w);
  BitReader r;
  bit_reader_init(&r, buf, n);
  EXPECT_EQ(net_code_read(&r, &e), 351u);
  EXPECT_EQ(net_code_read(&r, &e), 352u);
}

// A blob of the asset type with the given fields, from the blob builder.
NetCodebookAsset* make_asset(NetTestArena* arena, u64 types_hash, u32 symbols, std::vector<u32> ids,
                             std::vector<u8> lens, u32* out_size) {
  BlobBuilder b;
  blob_builder_begin(&b, tctx_get()->temp[0]);
  auto* root = (NetCodebookAsset*)blob_builder_alloc(&b, sizeof(NetCodebookAsset), 8);
  root->types_hash = types_hash;
  root->symbols = symbols;
  root->max_bits = 12;
  if (!ids.empty()) {
    u32* p = (u32*)blob_builder_alloc(&b, 4 * (u32)ids.size(), 4);
    memcpy(p, ids.data(), 4 * ids.size());
    root->classes = BlobPtr{0, 4 * (u32)ids.size(), 4, reflect_typehash("u32")};
    blob_builder_record(&b, &root->classes.offset, p);
  }
  if (!lens.empty()) {
    u8* p = (u8*)blob_builder_alloc(&b, (u32)lens.size(), 1);
    memcpy(p, lens.data(), lens.size());
    root->lens = BlobPtr{0, (u32)lens.size(), 1, reflect_typehash("u8")};
    blob_builder_record(&b, &root->lens.offset, p);
  }
  blob_header_fill(&root->header, "NetCodebookAsset", 0);
  // Pads the blob to a multiple of 16, so 100 bytes get 12 more. This has to come before
  // asset_size is taken, which includes the padding.
  blob_builder_alloc(&b, (u32)(((b.size + 15u) & ~15u) - b.size), 1);
  root->header.asset_size = b.size;
  *out_size = b.size;
  auto* out = (NetCodebookAsset*)blob_builder_finish(&b, &arena->alloc);
  blob_builder_end(&b);
  return out;
}

// One complete code per class, laid end to end: 152 symbols of 8 bits and 208 of 9 make 360
// lengths per class.
std::vector<u8> flat_lengths(u32 classes) {
  std::vector<u8> lens;
  for (u32 c = 0; c < classes; ++c)
    for (u32 s = 0; s < NET_CODE_SYMBOLS; ++s) lens.push_back(s < 152 ? 8 : 9);
  return lens;
}

TEST(NetCodebook, RefusalsOfCraftedAssets) {
  CodebookFixture f;
  NetTestArena& arena = f.arena;
  const NetRegistry* reg = &f.t.registry;
  NetCodebook cb;
  net_codes_init(&cb, reg, nullptr, false, &arena.alloc);
  u64 th = cb.types_hash;
  u32 g0 = net_class_id(1, 0, 0), g1 = net_class_id(1, 0, 1);
  std::vector<u8> zero_len = flat_lengths(1);
  // Taking away one 8-bit code leaves 255/256 of the code space filled, so the code is incomplete.
  zero_len[7] = 0;
  // The reasons are compared as exact text, so they also pin which check reports first: the
  // 256-symbol case carries 360 lengths and must still be refused for its symbol count.
  struct Case {
    const char* what;
    u64 hash;
    u32 symbols;
    std::vector<u32> ids;
    std::vector<u8> lens;
    const char* reason;
  } cases[] = {
      {"good", th, 360, {g0, g1}, flat_lengths(2), nullptr},
      {"256 symbols", th, 256, {g0}, flat_lengths(1), "made for another symbol set"},
      {"other types", th ^ 1, 360, {g0}, flat_lengths(1), "recorded with other netcode types (record it again)"},
      {"length 0", th, 360, {g0}, zero_len, "a class's code is not complete"},
      {"descending", th, 360, {g1, g0}, flat_lengths(2), "its classes are not ascending"},
      {"lengths vs classes", th, 360, {g0, g1}, flat_lengths(1), "its lengths do not match its classes"},
      {"kind 1 sub 9", th, 360, {net_class_id(1, 0, 9)}, flat_lengths(1), "a class these types do not code"},
      {"raw word", th, 360, {net_class_id(2, 0, 1 + 1 + 4)}, flat_lengths(1), "a class these types do not code"},
      {"no type 1", th, 360, {net_class_id(4, 1, 0)}, flat_lengths(1), "a class these types do not code"},
      {"kind 5", th, 360, {net_class_id(5, 0, 0)}, flat_lengths(1), "a class these types do not code"},
  };
  for (const Case& c : cases) {
    u32 size = 0;
    NetCodebookAsset* a = make_asset(&arena, c.hash, c.symbols, c.ids, c.lens, &size);
    const char* reason = net_codes_check_blob(&cb, reg, a, size);
    if (c.reason) {
      ASSERT_NE(reason, nullptr) << c.what;
      EXPECT_STREQ(reason, c.reason) << c.what;
      // A refused asset leaves every class on v1 and the registry hash on the types hash.
      NetCodebook used;
      net_codes_init(&used, reg, a, false, &arena.alloc);
      EXPECT_EQ(used.class_count, 0u) << c.what;
      EXPECT_EQ(net_registry_hash(&used), used.types_hash) << c.what;
    } else {
      EXPECT_EQ(reason, nullptr) << reason;
    }
  }
  u8 junk[104] = {};
  EXPECT_STREQ(net_codes_validate(&cb, reg, (const NetCodebookAsset*)junk), "not a NetCodebookAsset");
}

TEST(NetCodebook, RegistryHashFollowsEveryClassIdAndLength) {
  CodebookFixture f;
  NetTestArena& arena = f.arena;
  const NetRegistry* reg = &f.t.registry;
  NetCodebook plain;
  net_codes_init(&plain, reg, nullptr, false, &arena.alloc);
  EXPECT_EQ(net_registry_hash(&plain), net_types_hash(reg));
  auto hash_of = [&](std::vector<u32> ids, std::vector<u8> lens) {
    u32 size;
    NetCodebookAsset* a = make_asset(&arena, plain.types_hash, 360, ids, lens, &size);
    NetCodebook cb;
    net_codes_init(&cb, reg, a, false, &arena.alloc);
    // Confirms that the asset was accepted; a refused one would hash like plain, and the
    // comparisons below would prove nothing.
    EXPECT_EQ(cb.class_count, ids.size());
    return net_registry_hash(&cb);
  };
  u64 h0 = hash_of({net_class_id(1, 0, 0)}, flat_lengths(1));
  EXPECT_NE(h0, net_registry_hash(&plain));
  EXPECT_NE(hash_of({net_class_id(1, 0, 1)}, flat_lengths(1)), h0);
  std::vector<u8> swapped = flat_lengths(1);
  // Symbol 0 has 8 bits and symbol 200 has 9, so the swap keeps the code complete and only changes
  // which symbol has which length.
  std::swap(swapped[0], swapped[200]);
  EXPECT_NE(hash_of({net_class_id(1, 0, 0)}, swapped), h0);
}

// A class with all its counts in one half: each half's code costs the other half, and the class is
// kept only when that sum beats v1.
TEST(NetCodebook, HeldOutRuleWithOneEmptyHalf) {
  CodebookFixture f;
  NetTestArena& arena = f.arena;
  const NetRegistry* reg = &f.t.registry;
  NetCodebook rec;
  net_codes_init(&rec, reg, nullptr, true, &arena.alloc);
  // Counts are added straight to the counters: the first NET_CODE_SYMBOLS entries belong to half 0
  // and the next to half 1.
  NetCodebookClass* e = *net_codes_slot(&rec, reg, net_class_id(1, 0, 0));
  // All zeros in half 0: v1 costs 2 bits each; the half-1 code (from all-ones counts) spends 8 or 9
  // bits on them, so the class is dropped however many there are.
  rec.half = 0;
  // 1000 zeros cost 2000 bits in v1 and at least 8000 with the code from the empty half.
  for (u32 i = 0; i < 1000; ++i) e->counters[0] += 1;
  u32 size = 0;
  NetCodebookAsset* a = f.cook(&rec, &size);
  // Dropping the class is not a failure: the cook still succeeds and gives an asset with no
  // classes.
  ASSERT_NE(a, nullptr);
  u32 count = 0;
  blob_ptr_get(&a->classes, "u32", 4, &count);
  EXPECT_EQ(count, 0u);
  // Value 5000 (v1 class 9, a 5-bit prefix) split over both halves: a cooked code wins and it is kept.
  e->counters[0] = 0;
  // Both halves hold the same symbol, so the code built from either one gives it a short code in
  // the other.
  e->counters[net_code_symbol(5000)] += 1000;
  e->counters[NET_CODE_SYMBOLS + net_code_symbol(5000)] += 1000;
  a = f.cook(&rec, &size);
  ASSERT_NE(a, nullptr);
  const u32* ids = (const u32*)blob_ptr_get(&a->classes, "u32", 4, &count);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(ids[0], net_class_id(1, 0, 0));
}

TEST(NetCodebook, CookWithoutRecordingFails) {
  CodebookFixture f;
  NetTestArena& arena = f.arena;
  NetCodebook cb;
  u32 size;
  // First a codebook that does not record, then one that records but has counted nothing. Both
  // must fail, unlike a recording whose classes are all dropped.
  net_codes_init(&cb, &f.t.registry, nullptr, false, &arena.alloc);
  EXPECT_EQ(f.cook(&cb, &size), nullptr);
  net_codes_init(&cb, &f.t.registry, nullptr, true, &arena.alloc);
  EXPECT_EQ(f.cook(&cb, &size), nullptr);
}

// Canonical codes of a cooked class against a Python model of RFC 1951 section 3.2.2.
TEST(NetCodebook, CanonicalCodesMatchTheDeflateModel) {
  net_test_enter_lane();
  u64 freq[NET_CODE_SYMBOLS];
  // The first forty counts fall from 4001 to 101 and the rest stay between 1 and 7, which gives a
  // spread of lengths under the limit of 12. No count is zero, so each symbol gets a code.
  for (u32 s = 0; s < NET_CODE_SYMBOLS; ++s) freq[s] = 1 + (s < 40 ? 4000 / (s + 1) : s % 7);
  NetTestArena arena;
  u8 lens[NET_CODE_SYMBOLS];
  ASSERT_TRUE(huffman_build_lengths(freq, NET_CODE_SYMBOLS, 12, lens, &arena.alloc));
  u32 words[NET_CODE_SYMBOLS];
  huffman_canonical_codes(lens, NET_CODE_SYMBOLS, words);
  std::string input;
  for (u32 s = 0; s < NET_CODE_SYMBOLS; ++s) input += std::to_string(lens[s]) + "\n";
  std::string out = net_test_python("net_reference.py", "canonical", input);
  std::string ours;
  for (u32 s = 0; s < NET_CODE_SYMBOLS; ++s) {
    // Our words hold the code reversed; turn it back to the first-bit-high form of the RFC.
    u32 len = words[s] & 0xFF, rev = words[s] >> 8, code = 0;
    // The low byte is the length and the rest the reversed code: length 3 with bits 011 turns into
    // 110, which is 6.
    for (u32 i = 0; i < len; ++i) code |= (rev >> i & 1) << (len - 1 - i);
    ours += std::to_string(code) + "\n";
  }
  EXPECT_EQ(out, ours);
}

}  // namespace
