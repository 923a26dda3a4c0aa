// The UI system: creation defaults and clamps, the frame bracket and its storage, layout error
// reports and id descriptions.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/commands/commands_registry.h"
#include "engine/input/input_events.h"
#include "engine/input/input_snapshot.h"
#include "engine/ui/ui_text_layout.h"
#include "engine/ui/ui_internal.h"
#include "os/core/os_log.h"

namespace {

// Exercises a UI system from its creation to the render commands and log lines it produces. Most
// tests follow one path: ui_create, ui_begin_frame, a few boxes, ui_end_frame, then a look at
// ui_get_info or ui_render_commands. Helpers such as ui_frame_strdup take no system and work on
// the current context, which one test clears on purpose. Tests of messages create a LogCapture
// after the system, so lines logged during creation are not counted.
struct LogLine {
  i32 level;
  std::string channel, text;
};

// The destructor clears the sink instead of restoring an earlier one, so two captures must not
// overlap. Each line is copied, which lets it outlive the log record.
struct LogCapture {
  std::vector<LogLine> lines;
  static void sink(const LogSinkRecord* r, void* user) {
    ((LogCapture*)user)->lines.push_back({r->level, r->channel, std::string(r->message, r->message_len)});
  }
  LogCapture() { os_log_set_sink(sink, this); }
  ~LogCapture() { os_log_set_sink(nullptr, nullptr); }
  // Counts lines that contain the needle, not occurrences: a line naming it twice adds 1.
  u32 count(const char* needle) const {
    u32 n = 0;
    for (const LogLine& l : lines) n += l.text.find(needle) != std::string::npos;
    return n;
  }
};

std::string describe(UIElementId id) {
  Allocator a = {};
  Arena* arena = arena_create(1 << 20, 0);
  arena_allocator(&a, arena);
  String s = ui_id_describe(id, &a);
  // Copied out before the arena that holds the description is destroyed.
  std::string out(s.value, s.len);
  arena_destroy(arena);
  return out;
}

UIElementDecl fixed_box(UIElementId id, f32 w, f32 h) {
  UIElementDecl d = {};
  d.id = id;
  d.width = UISizingAxis{w, w, LAY_SIZING_FIXED};
  d.height = UISizingAxis{h, h, LAY_SIZING_FIXED};
  // The background makes the box emit a rectangle command; the frame bracket test relies on
  // getting exactly one.
  d.background_color = UIColor{1, 0, 0, 1};
  return d;
}

void box(UIElementDecl d) {
  lay_open_element();
  lay_configure_open_element(d);
  lay_close_element();
}

}  // namespace

TEST(UISystem, CreationDefaultsAndClamps) {
  setenv("XDG_DATA_HOME", "/tmp/qx_test_ui_system_xdg", 1);
  struct Row {
    const char* name;
    // Tells a null descriptor from a zeroed one; both must give the same defaults.
    bool null_desc;
    UIInitDesc desc;
    u32 max_elements, quads, glyphs, max_glyphs, fonts, cache_on;
    // Only the end of the path is compared, as the default directory's leading part depends on the
    // environment.
    const char* cache_suffix;
  };
  // The initial glyph count lies above the maximum, so the maximum wins and both capacities become
  // 500.
  UIInitDesc lowered = {};
  lowered.max_glyphs = 500;
  lowered.initial_glyphs = 4000;
  UIInitDesc small = {};
  small.max_elements = 100;
  small.font_cache_dir = "";
  UIInitDesc kept = {};
  kept.max_elements = 5000;
  kept.font_cache_dir = "/tmp/my_cache";
  // Here 4096 quads is below the default of 8192 and is kept: the default is not a lower bound,
  // unlike the 2048 that 100 elements are raised to.
  UIInitDesc game = {};
  game.max_glyphs = 8192;
  game.initial_quad_instances = 4096;
  game.initial_glyphs = 4096;
  const Row rows[] = {
      {"no descriptor", true, {}, 8192, 8192, 1024, 32768, 32, 1, "/fontcache"},
      {"zeros", false, {}, 8192, 8192, 1024, 32768, 32, 1, "/fontcache"},
      {"initial glyphs above max", false, lowered, 8192, 8192, 500, 500, 32, 1, "/fontcache"},
      {"100 elements, empty cache dir", false, small, 2048, 8192, 1024, 32768, 32, 0, ""},
      {"5000 elements, own cache dir", false, kept, 5000, 8192, 1024, 32768, 32, 1, "/tmp/my_cache"},
      {"the game's settings", false, game, 8192, 4096, 4096, 8192, 32, 1, "/fontcache"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    UISystem* ui = ui_create(r.null_desc ? nullptr : &r.desc, nullptr);
    ASSERT_NE(ui, nullptr);
    UISystemInfo info;
    ui_get_info(ui, &info);
    EXPECT_EQ(info.initialised, 1u);
    EXPECT_EQ(info.max_elements, r.max_elements);
    // The layout keeps its own element limit, which has to agree with the system's.
    EXPECT_EQ(lay_get_max_element_count(), (i32)r.max_elements);
    EXPECT_EQ(lay_get_max_measure_text_cache_word_count(), 65536);
    EXPECT_EQ(info.quad_capacity, r.quads);
    EXPECT_EQ(info.glyph_capacity, r.glyphs);
    EXPECT_EQ(info.max_glyphs, r.max_glyphs);
    EXPECT_LE(info.glyph_staging_capacity, 1024u);
    // Matters for the row with a maximum of 500, where a staging area of 1024 would exceed all the
    // glyphs there can be.
    EXPECT_LE(info.glyph_staging_capacity, r.max_glyphs);
    EXPECT_EQ(info.max_fonts, r.fonts);
    EXPECT_EQ(info.font_cache_enabled, r.cache_on);
    std::string dir = info.font_cache_dir;
    // The length test comes first because the subtraction after it would wrap around for a path
    // shorter than the suffix.
    EXPECT_TRUE(dir.size() >= strlen(r.cache_suffix) &&
                dir.compare(dir.size() - strlen(r.cache_suffix), std::string::npos, r.cache_suffix) == 0)
        << dir;
  }
}

TEST(UISystem, FrameBracketLaysOutOnceAndRewindsStorage) {
  UISystem* ui = ui_create(nullptr, nullptr);
  for (int frame = 0; frame < 3; frame++) {
    ui_begin_frame(ui, nullptr, 1.0f / 60);
    UISystemInfo info;
    ui_get_info(ui, &info);
    EXPECT_EQ(info.frame_storage_used, 0u) << "frame storage rewound at the frame start";
    EXPECT_EQ(info.frame, (u64)frame + 1);
    // Takes 5 of the 11 bytes and adds a terminator, so a slice of a longer text can be passed.
    const char* copy = ui_frame_strdup("hello world", 5);
    EXPECT_STREQ(copy, "hello");
    u8* scratch = (u8*)ui_frame_alloc(40);
    EXPECT_EQ((uintptr_t)scratch % 16, 0u);
    for (int i = 0; i < 40; i++) EXPECT_EQ(scratch[i], 0);
    // Dirties the block so that the zero check of the next frame, whose storage starts again from
    // the beginning, fails unless each allocation is cleared.
    memset(scratch, 0xAB, 40);
    box(fixed_box(lay_id("Panel"), 100, 50));
    ui_end_frame(ui);
    ui_end_frame(ui);  // harmless
    ui_get_info(ui, &info);
    EXPECT_EQ(info.layout_passes, (u32)frame + 1) << "two ends lay out once";
    EXPECT_EQ(info.frame_ended, 1u);
    ASSERT_EQ(info.command_count, 1);
    UIRenderCommandArray cmds = ui_render_commands(ui);
    EXPECT_EQ(cmds.items[0].command_type, UI_RENDER_COMMAND_RECTANGLE);
    EXPECT_FLOAT_EQ(cmds.items[0].box.width, 100);
    EXPECT_GT(info.frame_storage_used, 0u);
  }
  // A null text stays null even with a length of 3.
  EXPECT_EQ(ui_frame_strdup(nullptr, 3), nullptr);
}

TEST(UISystem, InputReachesPointerState) {
  UISystem* ui = ui_create(nullptr, nullptr);
  ui_begin_frame(ui, nullptr, 0.016f);
  box(fixed_box(lay_id("Target"), 100, 50));
  ui_end_frame(ui);
  InputSnapshot* input = (InputSnapshot*)calloc(1, sizeof(InputSnapshot));
  input->pointer_x = 10;
  input->pointer_y = 10;
  // A frame with the pointer over the box and the button up, so that the button going down in the
  // next frame counts as a change.
  ui_begin_frame(ui, input, 0.016f);
  box(fixed_box(lay_id("Target"), 100, 50));
  ui_end_frame(ui);
  // Only `down` is set, not the pressed edge: the pointer state has to find the press by comparing
  // frames.
  input->keys[QX_KEY_MOUSE_LEFT].down = 1;
  ui_begin_frame(ui, input, 0.016f);
  // Asked before the box is declared in this frame, so the answer rests on the layout of the frame
  // before.
  EXPECT_TRUE(lay_pointer_over(lay_id("Target")));
  EXPECT_EQ(lay_get_pointer_state(), LAY_POINTER_PRESSED_THIS_FRAME);
  box(fixed_box(lay_id("Target"), 100, 50));
  ui_end_frame(ui);
  free(input);
}

TEST(UISystem, WithoutSystemFallsBackToTemporaryMemory) {
  lay_set_current_context(nullptr);
  const char* text = "unchanged";
  // With no current system the text itself comes back, uncut despite the length 4; callers cannot
  // count on a terminated copy here.
  EXPECT_EQ(ui_frame_strdup(text, 4), text);
  EXPECT_EQ(ui_frame_strdup(nullptr, 0), nullptr);
  u8* p = (u8*)ui_frame_alloc(32);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ((uintptr_t)p % 16, 0u);
  EXPECT_EQ(p[31], 0);
  // Null systems are ignored.
  ui_begin_frame(nullptr, nullptr, 0);
  ui_end_frame(nullptr);
}

TEST(UISystem, IdDescriptions) {
  // Hashed with a parent seed of 0x1234, so the name and index alone do not reproduce the id and
  // the description says parent-scoped.
  UIElementId scoped = lay_hash_string(lay_string("Row"), 2, 0x1234);
  struct Row {
    UIElementId id;
    const char* text;
  } rows[] = {
      {ui_id("Panel"), "ui_id(\"Panel\")"},
      {ui_idi("Panel", 3), "ui_idi(\"Panel\", 3)"},
      {lay_idi("Panel", 3), "\"Panel\"[3] (parent-scoped)"},
      {scoped, "\"Row\"[2] (parent-scoped)"},
      {UIElementId{0xBEEF, 0, 0, {}}, "<anonymous 0xbeef>"},
  };
  for (const Row& r : rows) EXPECT_EQ(describe(r.id), r.text);
}

TEST(UISystem, LayoutErrorsReachTheLog) {
  UISystem* ui = ui_create(nullptr, nullptr);
  LogCapture log;
  // The same box is declared in three frames but may be reported only once.
  for (int frame = 0; frame < 3; frame++) {
    ui_begin_frame(ui, nullptr, 0.016f);
    UIElementDecl d = fixed_box(lay_id("Skewed"), 20, 20);
    d.has_transform = true;
    // The flag is set by hand, so the report depends on it and not on an actual skew value.
    d.skew_clamped = true;
    box(d);
    ui_end_frame(ui);
  }
  EXPECT_EQ(log.count("ui: ui_id(\"Skewed\") declares a skew of 90 degrees or more; clamped to 89.9"), 1u);
  UILayoutErrorData e = {};
  e.kind = UI_LAYOUT_ERROR_WORD_CACHE_FULL;
  e.text = lay_string("the word cache is full");
  e.user_data = ui;
  // Calls the error handler directly, which avoids having to fill the word cache for real.
  ui_lay_error(e);
  EXPECT_EQ(log.count("layout: type=3 text=the word cache is full"), 1u);
  // A duplicate id names both declarations.
  ui_begin_frame(ui, nullptr, 0.016f);
  box(fixed_box(lay_id("Twice"), 10, 10));
  box(fixed_box(lay_id("Twice"), 10, 10));
  ui_end_frame(ui);
  // One line is expected for the pair, not one for each declaration.
  EXPECT_EQ(log.count("ui_id(\"Twice\")"), 1u);
  for (const LogLine& l : log.lines) EXPECT_EQ(l.channel, "ui");
}

TEST(UISystem, PointerHash) {
  EXPECT_TRUE(ui_ptr_equal((void*)8, (void*)8));
  EXPECT_FALSE(ui_ptr_equal((void*)8, (void*)16));
  // The expected value repeats the mix by hand: xor with the value shifted right by 33, a
  // multiplication modulo 2^64, then the same xor again. The cast keeps all of x only where
  // pointers have 64 bits.
  u64 x = 0x123456789abcdefull;
  u64 h = x ^ (x >> 33);
  h *= 0xff51afd7ed558ccdull;
  EXPECT_EQ(ui_ptr_hash((void*)(uintptr_t)x), h ^ (h >> 33));
}

TEST(UISystem, WarnedIdSetGrows) {
  UISystem* ui = ui_create(nullptr, nullptr);
  UIIdSet set = {};
  // Multiples of 7919 give 500 distinct keys, and starting at 1 leaves out key 0.
  for (u32 k = 1; k <= 500; k++) EXPECT_TRUE(ui_id_set_insert(&set, &ui->heap_allocator, k * 7919u));
  // Every key must still be found after the set has grown, which shows that growing carries the
  // old entries over.
  for (u32 k = 1; k <= 500; k++) EXPECT_FALSE(ui_id_set_insert(&set, &ui->heap_allocator, k * 7919u));
  EXPECT_EQ(set.count, 500u);
  // 500 entries in at least 1024 slots leave the table less than half full.
  EXPECT_GE(set.slot_count, 1024u);
}

TEST(UISystem, ElementOverflowYieldsTheMessageCommand) {
  UIInitDesc desc = {};
  desc.max_elements = 100;  // becomes 2048
  UISystem* ui = ui_create(&desc, nullptr);
  LogCapture log;
  ui_begin_frame(ui, nullptr, 0.016f);
  // 2100 boxes exceed the capacity of 2048, and the index gives each its own id, so no duplicate
  // reports mix in.
  for (u32 i = 0; i < 2100; i++) box(fixed_box(lay_idi("Many", i), 2, 2));
  ui_end_frame(ui);
  UIRenderCommandArray cmds = ui_render_commands(ui);
  // The overflow replaces the whole frame: none of the boxes that did fit is drawn.
  ASSERT_EQ(cmds.length, 1);
  EXPECT_EQ(cmds.items[0].command_type, UI_RENDER_COMMAND_TEXT);
  std::string text(cmds.items[0].data.text.chars, (size_t)cmds.items[0].data.text.length);
  EXPECT_EQ(text, "layout: too many elements for the element capacity");
  // Reads the byte just past the text's length, which must be a terminator.
  EXPECT_EQ(cmds.items[0].data.text.chars[cmds.items[0].data.text.length], 0) << "copied into frame storage";
  EXPECT_GE(log.count("layout: type=2 text=layout: too many elements for the element capacity"), 1u);
}

// The console command declares the UI test card at the end of each frame's layout until it is
// switched off; other arguments are refused.
TEST(UISystem, TestCardCommandDeclaresTheCard) {
  qx_main_thread_set();
  UISystem* ui = ui_create(nullptr, nullptr);
  static InputEvents events = {};
  static QxCommandContext context = {};
  context.events = &events;
  // Checks on every call that the command exists, so a result of 0 means a refused argument and
  // not an unknown command.
  auto run = [](const char* args) {
    QxCommandResult result = {};
    QxCommandInvocation call = {"ui_test_card", args, nullptr, 0, &context};
    qx_command_execute(&result, &call);
    EXPECT_EQ(result.found, 1);
    return result.ok;
  };
  // Runs one frame with an ordinary panel and returns the number of commands carrying the card's
  // id, then the number of all commands.
  auto card_commands = [&]() {
    ui_begin_frame(ui, nullptr, 1.0f / 60);
    box(fixed_box(lay_id("GamePanel"), 40, 20));
    ui_end_frame(ui);
    UIRenderCommandArray cmds = ui_render_commands(ui);
    i32 n = 0;
    for (i32 i = 0; i < cmds.length; i++) n += cmds.items[i].id == ui_id("UICard").id;
    return std::make_pair(n, cmds.length);
  };
  EXPECT_EQ(card_commands().first, 0);
  EXPECT_EQ(run("1"), 1);
  auto on = card_commands();
  EXPECT_EQ(on.first, 1) << "the card's panel";
  EXPECT_GE(on.second, 16) << "its rows of boxes, borders and clips";
  EXPECT_EQ(run("maybe"), 0);
  EXPECT_EQ(card_commands().first, 1) << "a refused argument changes nothing";
  // The leading space is deliberate: the argument must be understood with it.
  EXPECT_EQ(run(" 0"), 1);
  EXPECT_EQ(card_commands().first, 0);
}

// A text that is not statically allocated draws the bytes it was declared with, whether its
// buffer is overwritten before the frame's end (a text the declaration copied into frame storage)
// or after it (a caller's buffer, which the frame's end copies); a statically allocated text is
// drawn from its own address.
TEST(UISystem, TextsKeepTheirBytesAndLastingTextsTheirAddress) {
  enum From { FROM_FRAME_COPY, FROM_BUFFER, FROM_LASTING };
  struct Case {
    const char* name;
    From from;
    // True only for a frame copy: a caller's buffer has to stay intact until ui_end_frame has
    // copied it.
    bool overwrite_before_end;
  } cases[] = {
      {"frame copy, buffer overwritten before the end", FROM_FRAME_COPY, true},
      {"frame copy, buffer overwritten after the end", FROM_FRAME_COPY, false},
      {"caller's buffer, overwritten after the end", FROM_BUFFER, false},
      {"lasting text", FROM_LASTING, false},
  };
  // Static storage gives the text one address for the whole run, which the lasting case compares
  // against.
  static const char kLasting[] = "Lasting label";
  UISystem* ui = ui_create(nullptr, nullptr);
  for (const Case& c : cases) {
    char buffer[32];
    strcpy(buffer, c.from == FROM_LASTING ? kLasting : "Frame label 12");
    const i32 n = (i32)strlen(buffer);
    ui_begin_frame(ui, nullptr, 1.0f / 60);
    const char* chars = c.from == FROM_LASTING ? kLasting : c.from == FROM_FRAME_COPY ? ui_frame_strdup(buffer, (u64)n) : buffer;
    lay_open_element();
    lay_configure_open_element(fixed_box(lay_id("Holder"), 200, 40));
    UITextConfig config = {};
    config.font_size = 12;
    config.text_color = UIColor{255, 255, 255, 255};
    // The first field marks the text as statically allocated. It decides whether the frame's end
    // may keep the pointer or has to copy the bytes.
    lay_open_text_element(UILayoutString{c.from == FROM_LASTING, n, chars}, lay_store_text_config(config));
    lay_close_element();
    // The expected bytes are saved before either memset below overwrites the buffer.
    const std::string declared(buffer, (size_t)n);
    if (c.overwrite_before_end) memset(buffer, 'x', (size_t)n);
    ui_end_frame(ui);
    // Stands in for a caller reusing its buffer after the frame: commands still pointing into it
    // would show only 'y'.
    if (c.from != FROM_LASTING) memset(buffer, 'y', (size_t)n);
    UIRenderCommandArray cmds = ui_render_commands(ui);
    const UIRenderCommand* text = nullptr;
    for (i32 i = 0; i < cmds.length; i++)
      if (cmds.items[i].command_type == UI_RENDER_COMMAND_TEXT) text = &cmds.items[i];
    ASSERT_NE(text, nullptr) << c.name;
    EXPECT_EQ(std::string(text->data.text.chars, (size_t)text->data.text.length), declared) << c.name;
    if (c.from == FROM_LASTING) { EXPECT_EQ(text->data.text.chars, kLasting) << c.name << ": kept by its address"; }
    if (c.from == FROM_FRAME_COPY) {
      // The same pointer as at declaration shows that the frame's end does not copy a text already
      // in frame storage a second time.
      EXPECT_EQ(text->data.text.chars, chars) << c.name << ": the declaration's copy is kept";
    }
    if (c.from == FROM_BUFFER) { EXPECT_NE(text->data.text.chars, buffer) << c.name << ": copied at the frame's end"; }
  }
}
