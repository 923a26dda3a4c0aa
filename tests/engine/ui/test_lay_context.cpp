// Layout context, memory, capacities and element ids; declaring elements.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include "engine/ui/lay_test_util.h"
#include "engine/ui/ui.h"

TEST(LayContext, PlacementCapacitiesAndArenaErrors) {
  // The context sits at (address mod 64) into the block: 0 for an aligned block, 16 at 16 mod 64.
  for (size_t misalign : {(size_t)0, (size_t)16}) {
    LayHarness h(0, 800, 450, misalign);
    ASSERT_NE(h.ctx, nullptr);
    uintptr_t base = (uintptr_t)h.block + misalign;
    EXPECT_EQ((uintptr_t)h.ctx, base + misalign) << misalign;
    EXPECT_EQ(h.ctx->elements.capacity, LAY_DEFAULT_MAX_ELEMENT_COUNT);
    EXPECT_EQ(h.ctx->measured_words.capacity, LAY_DEFAULT_MAX_MEASURE_TEXT_WORD_COUNT);
    EXPECT_EQ((uintptr_t)h.ctx->render_commands.items % 64, 0u);
    EXPECT_TRUE(h.errors.empty());
  }
  // Capacities set before any context: 4096 elements, 8192 words, and a smaller block.
  lay_set_current_context(nullptr);
  u32 default_size = lay_min_memory_size();
  Lay_SetMaxElementCount(4096);
  u32 small_size = lay_min_memory_size();
  EXPECT_LT(small_size, default_size);
  // aligned_alloc takes whole multiples of the alignment; the arena is given the exact size.
  void* block = aligned_alloc(64, (small_size + 63) & ~63u);
  UILayoutContext* c = Lay_Initialize(lay_create_arena(small_size, block), 100, 100, UILayoutErrorHandler{});
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->max_element_count, 4096);
  EXPECT_EQ(c->max_measure_text_cache_word_count, 8192);
  EXPECT_EQ(c->clip_path_nodes.capacity, 256);
  EXPECT_EQ(lay_min_memory_size(), small_size);  // follows the current context
  lay_set_current_context(nullptr);
  Lay_SetMaxElementCount(LAY_DEFAULT_MAX_ELEMENT_COUNT);
  EXPECT_EQ(lay_min_memory_size(), default_size);
  free(block);

  // A block too small for the record gives null; too small for the arrays reports kind 1.
  char tiny[64] __attribute__((aligned(64)));
  EXPECT_EQ(Lay_Initialize(lay_create_arena(sizeof(tiny), tiny), 10, 10, UILayoutErrorHandler{}), nullptr);
  LayHarness probe;
  size_t half = (default_size / 2) & ~(size_t)63;
  void* part = aligned_alloc(64, half);
  UILayoutContext* pc = Lay_Initialize(lay_create_arena(half, part), 10, 10, UILayoutErrorHandler{LayHarness::on_error, &probe});
  ASSERT_NE(pc, nullptr);
  EXPECT_GT(probe.count_kind(UI_LAYOUT_ERROR_ARENA_FULL), 0);
  EXPECT_EQ(probe.errors[0].text, "layout: the arena is full; give Lay_Initialize() a larger arena");
  // Such a context declares nothing and does not crash.
  lay_begin_layout();
  lay_open_element();
  lay_close_element();
  lay_end_layout();
  lay_set_current_context(nullptr);
  free(part);
}

TEST(LayContext, Ids) {
  LayHarness h;
  lay_begin_layout();
  lay_end_layout();
  UIElementData root = lay_get_element_data(lay_hash_string(lay_string("Lay__RootContainer"), 0, 0));
  EXPECT_TRUE(root.found);
  EXPECT_EQ(root.box.width, 800);
  EXPECT_EQ(root.box.height, 450);
  // Bytes above 0x7F count as negative: "\xFF" with seed 1 mixes to the same state as "\0" with seed 0.
  UIElementId a = lay_hash_string(UILayoutString{true, 1, "\xFF"}, 3, 1);
  UIElementId b = lay_hash_string(UILayoutString{true, 1, "\0"}, 3, 0);
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.base_id, b.base_id);
  EXPECT_NE(lay_hash_string(UILayoutString{true, 1, "\x80"}, 0, 0).id, lay_hash_string(UILayoutString{true, 1, "\x7F"}, 0, 0).id);
  // Offsets and seeds change the id; the base id is the string's alone.
  EXPECT_NE(lay_idi("x", 1).id, lay_idi("x", 2).id);
  EXPECT_EQ(lay_idi("x", 1).base_id, lay_idi("x", 2).base_id);
}

// Ids of literals, whose running hash is worked out when compiled (up to 32 bytes; longer ones are
// hashed when called), equal the ids of the same bytes copied at run time.
TEST(LayContext, IdsOfLiteralsEqualIdsOfRunTimeTexts) {
  auto check = [](const char* literal_id_text, UIElementId literal, u32 offset, u32 seed) {
    char copy[64] = {};
    size_t n = strlen(literal_id_text);
    memcpy(copy, literal_id_text, n);
    UIElementId run = lay_hash_string(UILayoutString{false, (i32)n, copy}, offset, seed);
    EXPECT_EQ(literal.id, run.id) << literal_id_text;
    EXPECT_EQ(literal.base_id, run.base_id) << literal_id_text;
    EXPECT_EQ(literal.offset, offset);
    EXPECT_EQ(literal.string_id.length, (i32)n);
    EXPECT_EQ(literal.string_id.chars, literal_id_text);
  };
#define LAY_CHECK_LITERAL(text)                                       \
  check(text, ui_id(text), 0, 0);                                     \
  check(text, ui_idi(text, 7), 7, UI_IDI_SEED);                       \
  check(text, lay_hash_text(text, 0xFFFFFFFFu, 5), 0xFFFFFFFFu, 5)
  LAY_CHECK_LITERAL("");
  LAY_CHECK_LITERAL("x");
  LAY_CHECK_LITERAL("\xFF\x80\x7F");
  LAY_CHECK_LITERAL("BenchRect");
  LAY_CHECK_LITERAL("abcdefghijklmnopqrstuvwxyz012345");   // 32 bytes
  LAY_CHECK_LITERAL("abcdefghijklmnopqrstuvwxyz0123456");  // 33
#undef LAY_CHECK_LITERAL
}

// Ids made again from the same characters, and from the same address after its text changed (a
// byte at the start, the middle or the end, for every length up to 40), with other seeds and
// between other names, equal the ids made from a fresh copy of the text elsewhere.
TEST(LayContext, IdsOfTextsReusedAtOneAddress) {
  static char fresh[64 * 1024];
  size_t fresh_at = 0;
  auto reference = [&](const char* text, i32 n, u32 offset, u32 seed) {
    char* copy = fresh + fresh_at;
    fresh_at += (size_t)n + 16;  // never the same address twice
    memcpy(copy, text, (size_t)n);
    return lay_hash_string(UILayoutString{false, n, copy}, offset, seed);
  };
  auto same = [](UIElementId a, UIElementId b) { return a.id == b.id && a.base_id == b.base_id && a.offset == b.offset; };
  char buffer[48];
  char others[6][48];
  for (i32 n = 1; n <= 40; n++) {
    for (i32 i = 0; i < n; i++) buffer[i] = (char)('a' + (i * 7 + n) % 26);
    for (u32 k = 0; k < 6; k++) {
      for (i32 i = 0; i < n; i++) others[k][i] = (char)('A' + (i + (i32)k) % 26);
    }
    UILayoutString s = {false, n, buffer};
    for (i32 at : {0, n / 2, n - 1}) {
      for (u32 round = 0; round < 3; round++) {
        u32 seed = round == 2 ? 0x9e3779b9u : 0;
        UIElementId first = lay_hash_string(s, 5, seed);
        EXPECT_TRUE(same(first, reference(buffer, n, 5, seed))) << n << " " << at;
        for (u32 k = 0; k < 6; k++) lay_hash_string(UILayoutString{false, n, others[k]}, 0, seed);
        EXPECT_TRUE(same(lay_hash_string(s, 6, seed), reference(buffer, n, 6, seed))) << n << " " << at;
        buffer[at] = (char)(buffer[at] ^ (round == 1 ? 0x80 : 0x01));  // the same length, one byte other
        EXPECT_TRUE(same(lay_hash_string(s, 5, seed), reference(buffer, n, 5, seed))) << n << " " << at;
        EXPECT_FALSE(same(lay_hash_string(s, 5, seed), first)) << n << " " << at;
      }
    }
    // A shorter text at the same address.
    if (n > 1) {
      UILayoutString shorter = {false, n - 1, buffer};
      EXPECT_TRUE(same(lay_hash_string(shorter, 0, 0), reference(buffer, n - 1, 0, 0))) << n;
    }
  }
}

TEST(LayContext, DuplicateIdsShareOneRecord) {
  LayHarness h;
  lay_begin_layout();
  i32 before = lay_hash_item_count();
  for (int i = 0; i < 3; ++i) lay_leaf(lay_decl("Same", lay_fixed(10), lay_fixed(10)));
  lay_end_layout();
  EXPECT_EQ(lay_hash_item_count(), before + 1);
  ASSERT_EQ(h.count_kind(UI_LAYOUT_ERROR_DUPLICATE_ID), 2);
  EXPECT_EQ(h.errors[0].text, "An element with this ID was already previously declared during this layout.");
  EXPECT_EQ(h.errors[0].id, lay_id("Same").id);
  EXPECT_EQ(h.errors[0].second_id, lay_id("Same").id);
  // The next pass declares it once: no report.
  lay_begin_layout();
  lay_leaf(lay_decl("Same", lay_fixed(10), lay_fixed(10)));
  lay_end_layout();
  EXPECT_EQ(h.count_kind(UI_LAYOUT_ERROR_DUPLICATE_ID), 2);
}

TEST(LayContext, PerIdTableStopsAndCompacts) {
  const i32 n = 64;
  LayHarness h(n);
  char name[32];
  auto pass = [&](char prefix, int count) {
    lay_begin_layout();
    for (int i = 0; i < count; ++i) {
      snprintf(name, sizeof(name), "%c%d", prefix, i);
      UIElementDecl d = {};
      d.id = lay_hash_string(UILayoutString{false, (i32)strlen(name), name}, 0, 0);
      lay_leaf(d);
    }
    lay_end_layout();
  };
  auto found = [&](const char* s) {
    return lay_get_element_data(lay_hash_string(UILayoutString{false, (i32)strlen(s), s}, 0, 0)).found;
  };
  pass('A', 40);
  EXPECT_EQ(lay_hash_item_count(), 41);
  pass('-', 0);
  pass('B', 40);
  EXPECT_EQ(lay_hash_item_count(), n - 1);  // stops at n - 1 records
  EXPECT_TRUE(found("B21"));
  EXPECT_FALSE(found("B22"));
  EXPECT_TRUE(found("A0"));  // stale records remain queryable until compaction
  pass('-', 0);              // 63 >= 3n/4: compaction keeps the last two passes
  EXPECT_FALSE(found("A0"));
  EXPECT_TRUE(found("B0"));
  EXPECT_EQ(lay_hash_item_count(), 23);
}

struct LayDeclCase {
  const char* name;
  void (*declare)();
  void (*check)(LayHarness& h);
};

static const LayDeclCase kDeclCases[] = {
    {"margin 5 on a fixed 100 x 40",
     [] {
       UIElementDecl d = lay_decl("M", lay_fixed(100), lay_fixed(40));
       d.margin_left = d.margin_right = d.margin_top = d.margin_bottom = 5;
       d.background_color = UIColor{1, 1, 1, 1};
       lay_leaf(d);
       lay_leaf(lay_decl("After", lay_fixed(10), lay_fixed(10)));
     },
     [](LayHarness&) {
       UILayoutElement* e = lay_element("M");
       EXPECT_EQ(e->width, 110);
       EXPECT_EQ(e->height, 50);
       UIBox b = lay_box("M");
       EXPECT_EQ(b.x, 5);
       EXPECT_EQ(b.y, 5);
       EXPECT_EQ(b.width, 100);
       EXPECT_EQ(b.height, 40);
       EXPECT_EQ(lay_box("After").x, 110);
     }},
    {"padding-only sizes",
     [] {
       UIElementDecl row = lay_decl("Row", lay_fit(), lay_fit());
       row.padding_left = row.padding_right = row.padding_top = row.padding_bottom = 8;
       lay_leaf(row);
       UIElementDecl col = row;
       col.id = lay_id("Col");
       col.layout_direction = LAY_TOP_TO_BOTTOM;
       lay_leaf(col);
     },
     [](LayHarness&) {
       EXPECT_EQ(lay_element("Row")->width, 16);
       EXPECT_EQ(lay_element("Row")->height, 0);
       EXPECT_EQ(lay_element("Col")->width, 0);
       EXPECT_EQ(lay_element("Col")->height, 16);
     }},
    {"wrapping row minimum is the widest child",
     [] {
       UIElementDecl wrap = lay_decl("Wrap", lay_fit(), lay_fit());
       wrap.layout_direction = LAY_WRAP_ROW;
       wrap.padding_left = 3;
       wrap.padding_right = 4;
       lay_open(wrap);
       for (f32 w : {30.0f, 50.0f, 20.0f}) lay_leaf(lay_decl(nullptr, lay_fixed(w), lay_fixed(10)));
       lay_close_element();
     },
     [](LayHarness&) { EXPECT_EQ(lay_element("Wrap")->min_width, 57); }},
    {"percent 1.5 reported once and applied",
     [] {
       UIElementDecl row = lay_decl("Parent", lay_fixed(100), lay_fixed(10));
       lay_open(row);
       lay_leaf(lay_decl("Pct", lay_percent(1.5f), lay_percent(1.5f)));
       lay_close_element();
     },
     [](LayHarness& h) {
       EXPECT_EQ(h.count_kind(UI_LAYOUT_ERROR_PERCENT_OVER_ONE), 1);
       EXPECT_EQ(lay_box("Pct").width, 150);
       EXPECT_EQ(lay_box("Pct").height, 15);
     }},
    {"anonymous floating id from the tree root count",
     [] {
       UIElementDecl f = lay_decl("First", lay_fixed(10), lay_fixed(10));
       f.floating.attach_to = LAY_ATTACH_TO_ROOT;
       lay_leaf(f);
       UIElementDecl g = lay_decl(nullptr, lay_fixed(10), lay_fixed(10));
       g.floating.attach_to = LAY_ATTACH_TO_ROOT;
       lay_leaf(g);
     },
     [](LayHarness&) {
       UIElementId id = lay_hash_string(lay_string("Lay__FloatingContainer"), 2, 0);
       EXPECT_TRUE(lay_get_element_data(id).found);
       EXPECT_EQ(lay_element("First")->id, lay_id("First").id);
     }},
    {"border widths add to the padding unless overlaid",
     [] {
       for (int overlay = 0; overlay < 2; ++overlay) {
         UIElementDecl b = lay_decl(overlay ? "Over" : "Under", lay_fit(), lay_fit());
         b.border_left = b.border_right = b.border_top = b.border_bottom = 2;
         b.border_overlay = overlay;
         b.border_color = UIColor{1, 1, 1, 1};
         lay_open(b);
         lay_leaf(lay_decl(nullptr, lay_fixed(10), lay_fixed(10)));
         lay_close_element();
       }
     },
     [](LayHarness&) {
       EXPECT_EQ(lay_element("Under")->layout_config->padding_left, 2);
       EXPECT_EQ(lay_element("Under")->width, 14);
       EXPECT_EQ(lay_element("Over")->layout_config->padding_left, 0);
       EXPECT_EQ(lay_element("Over")->width, 10);
     }},
    {"a floating element inside a z 10 floating element gets at least 10",
     [] {
       UIElementDecl outer = lay_decl("Outer", lay_fixed(50), lay_fixed(50));
       outer.floating.attach_to = LAY_ATTACH_TO_ROOT;
       outer.floating.z_index = 10;
       lay_open(outer);
       UIElementDecl inner = lay_decl("Inner", lay_fixed(10), lay_fixed(10));
       inner.floating.attach_to = LAY_ATTACH_TO_PARENT;
       inner.floating.z_index = 3;
       lay_leaf(inner);
       lay_close_element();
     },
     [](LayHarness&) {
       UIFloatingConfig* f = (UIFloatingConfig*)lay__find_config(lay_element("Inner"), LAY_CONFIG_FLOATING);
       ASSERT_NE(f, nullptr);
       EXPECT_EQ(f->z_index, 10);
     }},
    {"missing floating parent is reported and attaches at the origin",
     [] {
       UIElementDecl f = lay_decl("Lost", lay_fixed(10), lay_fixed(10));
       f.floating.attach_to = LAY_ATTACH_TO_ELEMENT_WITH_ID;
       f.floating.parent_id = lay_id("Nobody").id;
       f.floating.offset = UIVec2{3, 4};
       lay_leaf(f);
     },
     [](LayHarness& h) {
       EXPECT_EQ(h.count_kind(UI_LAYOUT_ERROR_FLOATING_PARENT_MISSING), 1);
       EXPECT_EQ(lay_box("Lost").x, 3);
       EXPECT_EQ(lay_box("Lost").y, 4);
     }},
    {"skew clamp is reported with the element id",
     [] {
       UIElementDecl d = lay_decl("Skew", lay_fixed(10), lay_fixed(10));
       d.has_transform = true;
       d.scale_x = d.scale_y = 1;
       d.skew_clamped = true;
       lay_leaf(d);
     },
     [](LayHarness& h) {
       ASSERT_EQ(h.count_kind(UI_LAYOUT_ERROR_SKEW_CLAMPED), 1);
       EXPECT_EQ(h.errors.back().id, lay_id("Skew").id);
     }},
};

TEST(LayDeclare, Cases) {
  for (const LayDeclCase& c : kDeclCases) {
    SCOPED_TRACE(c.name);
    LayHarness h;
    lay_begin_layout();
    c.declare();
    lay_end_layout();
    c.check(h);
  }
}

// A full scroll container table leaves the clipping element without scroll state: it still clips,
// does not scroll, the query answers not found, and the pass reports it once.
TEST(LayDeclare, ScrollTableFullLeavesElementWithoutState) {
  const i32 n = 16;
  LayHarness h(n);
  char name[16];
  auto pass = [&](char prefix, UIVec2* offset_of_last) {
    lay_begin_layout();
    for (int i = 0; i < 14; ++i) {
      snprintf(name, sizeof(name), "%c%d", prefix, i);
      UIElementDecl d = lay_decl(nullptr, lay_fixed(10), lay_fixed(10));
      d.id = lay_hash_string(UILayoutString{false, (i32)strlen(name), name}, 0, 0);
      d.clip_vertical = true;
      lay_open(d);
      if (i == 13 && offset_of_last) *offset_of_last = lay_get_scroll_offset();
      lay_close_element();
    }
    return lay_end_layout();
  };
  // Every clipping element also takes two commands, so the command list fills up too: count only
  // the scroll table's report.
  auto scroll_reports = [&] {
    i32 n_reports = 0;
    for (const LayErrorRecord& e : h.errors)
      n_reports += e.kind == UI_LAYOUT_ERROR_CAPACITY && e.text.find("scroll container") != std::string::npos;
    return n_reports;
  };
  pass('C', nullptr);
  EXPECT_EQ(scroll_reports(), 0);
  UIVec2 offset = {1, 1};
  UIRenderCommandArray cmds = pass('D', &offset);  // 14 + 14 states for a table of 16
  ASSERT_EQ(scroll_reports(), 1);
  for (const LayErrorRecord& e : h.errors) {
    if (e.text.find("scroll container") != std::string::npos) {
      EXPECT_NE(e.text.find("Lay_SetMaxElementCount"), std::string::npos);
    }
  }
  EXPECT_EQ(offset.x, 0);
  EXPECT_EQ(offset.y, 0);
  EXPECT_FALSE(lay_get_scroll_container_data(lay_hash_string(lay_string("D13"), 0, 0)).found);
  EXPECT_TRUE(lay_get_scroll_container_data(lay_hash_string(lay_string("D1"), 0, 0)).found);
  // The element still clips.
  ASSERT_EQ(lay__current->elements.length, 15);
  EXPECT_NE(lay__find_config(&lay__current->elements.items[14], LAY_CONFIG_CLIP), nullptr);
  EXPECT_GT(cmds.length, 0);
}

// Past the element capacity every declaration is ignored and the pass yields one text command.
TEST(LayDeclare, ElementCapacityOverflow) {
  LayHarness h(32);
  lay_begin_layout();
  for (int i = 0; i < 40; ++i) {
    UIElementDecl d = lay_decl(nullptr, lay_fixed(5), lay_fixed(5));
    d.background_color = UIColor{1, 1, 1, 1};
    lay_leaf(d);
  }
  UIRenderCommandArray cmds = lay_end_layout();
  ASSERT_EQ(cmds.length, 1);
  EXPECT_EQ(cmds.items[0].command_type, UI_RENDER_COMMAND_TEXT);
  EXPECT_EQ(std::string(cmds.items[0].data.text.chars, (size_t)cmds.items[0].data.text.length),
            "layout: too many elements for the element capacity");
  EXPECT_EQ(cmds.items[0].box.x, 800 / 2 - 236);
  EXPECT_EQ(cmds.items[0].box.y, 450 / 2);
  EXPECT_EQ(cmds.items[0].data.text.color.r, 255);
  EXPECT_EQ(cmds.items[0].data.text.font_size, 16);
  EXPECT_EQ(h.count_kind(UI_LAYOUT_ERROR_CAPACITY), 1);
  EXPECT_FALSE(lay_hit_test(UIVec2{1, 1}));
  // The next pass within capacity works again.
  lay_begin_layout();
  UIElementDecl ok = lay_decl(nullptr, lay_fixed(5), lay_fixed(5));
  ok.background_color = UIColor{1, 1, 1, 1};
  lay_leaf(ok);
  cmds = lay_end_layout();
  ASSERT_EQ(cmds.length, 1);
  EXPECT_EQ(cmds.items[0].command_type, UI_RENDER_COMMAND_RECTANGLE);
}
