// GPU buffer bookkeeping without a device: quad range appends, growth at the next frame up to the
// ceiling and never while the buffer is in use, glyph run reserve, peak statistics.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/ui/ui_internal.h"
#include "os/core/os_log.h"

namespace {

// Collects log lines while in scope. The constructor hands the object's own address to the sink,
// so it must not be copied or moved, and the destructor clears the sink before the vector goes
// away. Messages logged before construction are not seen.
struct Logs {
  std::vector<std::string> lines;
  static void sink(const LogSinkRecord* r, void* user) { ((Logs*)user)->lines.push_back(std::string(r->message, r->message_len)); }
  Logs() { os_log_set_sink(sink, this); }
  ~Logs() { os_log_set_sink(nullptr, nullptr); }
  // Counts lines that contain the text, not occurrences, so a prefix of a message is enough.
  u32 count(const std::string& text) const {
    u32 n = 0;
    for (const std::string& l : lines) n += l.find(text) != std::string::npos;
    return n;
  }
};

void empty_frame(UISystem* ui) {
  ui_begin_frame(ui, nullptr, 0.016f);
  ui_end_frame(ui);
}

}  // namespace

TEST(UIBuffers, QuadBufferGrowsAtTheNextFrameUpToItsCeiling) {
  UISystem* ui = ui_create(nullptr, nullptr);
  Logs logs;
  static UIQuadInstance quads[8192];
  empty_frame(ui);
  EXPECT_EQ(ui_gpu_buffer(ui, UI_BUFFER_QUAD)->capacity, 8192u);
  // The first range fills all 8192 elements exactly, so neither the 100 nor the 5 after it can
  // fit.
  UIDrawRange a = {0, 8192, 0, 0, 0}, b = {0, 100, 0, 0, 0}, c = {0, 5, 0, 0, 0};
  EXPECT_TRUE(ui_upload_quad_range(ui, &a, quads));
  EXPECT_TRUE(ui_upload_quad_range(ui, &a, quads));  // the same range again: appended once
  EXPECT_FALSE(ui_upload_quad_range(ui, &b, quads));
  EXPECT_FALSE(ui_upload_quad_range(ui, &c, quads));
  EXPECT_EQ(b.dropped, 1u);
  EXPECT_EQ(logs.count("ui: quad buffer full (capacity=8192 cap=32768), dropping a batch"), 1u);
  // The refusal only records the wish for twice the capacity; the buffer itself changes at a later
  // frame.
  EXPECT_EQ(ui_gpu_buffer(ui, UI_BUFFER_QUAD)->wanted, 16384u);
  // Not while the current GPU frame appends to it.
  ui_gpu_buffers_update(ui);
  EXPECT_EQ(ui_gpu_buffer(ui, UI_BUFFER_QUAD)->capacity, 8192u);
  empty_frame(ui);
  EXPECT_EQ(ui_gpu_buffer(ui, UI_BUFFER_QUAD)->capacity, 16384u);
  EXPECT_EQ(logs.count("ui: grew quad buffer to 16384 elements"), 1u);
  // Far past the ceiling: grows to 32768 and no further.
  for (int round = 0; round < 3; round++) {
    // Each round offers 6 * 8192 = 49152 quads, above the 32768 ceiling. The range is declared
    // afresh on every pass because one already appended would not be appended again.
    for (u32 k = 0; k < 6; k++) {
      UIDrawRange r = {0, 8192, 0, 0, 0};
      ui_upload_quad_range(ui, &r, quads);
    }
    empty_frame(ui);
  }
  EXPECT_EQ(ui_gpu_buffer(ui, UI_BUFFER_QUAD)->capacity, 32768u);
}

TEST(UIBuffers, GlyphRunsPastCapacityAreDroppedOnceWarnedAndGrow) {
  UIInitDesc desc = {};
  desc.max_glyphs = 8192;
  desc.initial_glyphs = 4096;
  UISystem* ui = ui_create(&desc, nullptr);
  Logs logs;
  empty_frame(ui);
  u32 dropped = 0;
  // A true result means the run was dropped. 40 runs take 4000 elements and the 41st would need
  // 4100, so the last 10 are refused.
  for (u32 run = 0; run < 50; run++) dropped += ui_glyph_buffer_reserve(ui, 100);  // 5000 glyphs
  EXPECT_EQ(dropped, 10u);  // 40 runs fit in 4096
  EXPECT_EQ(logs.count("ui: glyph buffer full at 4096 elements (ceiling 8192), dropping a batch"), 1u);
  empty_frame(ui);
  EXPECT_EQ(ui_gpu_buffer(ui, UI_BUFFER_GLYPH)->capacity, 8192u);
  for (u32 run = 0; run < 50; run++) EXPECT_FALSE(ui_glyph_buffer_reserve(ui, 100));
}

TEST(UIBuffers, PeakUseIsLoggedOncePerRise) {
  UISystem* ui = ui_create(nullptr, nullptr);
  Logs logs;
  static UIQuadInstance quads[64];
  // The peak rises at 10 and again at 20; the repeated 10 and the final 5 stay silent, which gives
  // two lines.
  const u32 per_frame[4] = {10, 10, 20, 5};
  for (u32 n : per_frame) {
    ui_begin_frame(ui, nullptr, 0.016f);
    ui_end_frame(ui);
    UIDrawRange r = {0, n, 0, 0, 0};
    ui_upload_quad_range(ui, &r, quads);
  }
  empty_frame(ui);
  EXPECT_EQ(logs.count("ui: peak use "), 2u);
  EXPECT_EQ(logs.count("ui: peak use 20 quads (capacity 8192), 0 glyphs (capacity 1024)"), 1u);
}
