// The UI's hit test, the hover, drag and slider helpers of the open element, and the reports of
// duplicate and colliding element ids.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "engine/input/input_events.h"
#include "engine/input/input_snapshot.h"
#include "engine/ui/ui_internal.h"
#include "engine/ui/ui_pointer.h"
#include "os/core/os_log.h"

namespace {

// Drives whole UI frames with a made-up mouse and checks what the pointer helpers read from the
// open element. A test builds a PointerScene and calls frame() once per step; it writes the
// pointer and left button into the shared snapshot, opens the box, runs the test's lambda and
// closes the box. The interaction tests begin with an empty frame, so the box has been laid out
// before the pointer is tested against it. The last test declares its own elements and reads the
// id reports through a log sink.
struct PointerScene {
  UISystem* ui;
  InputSnapshot in;
  PointerScene() {
    setenv("XDG_DATA_HOME", "/tmp/qx_test_ui_pointer_xdg", 1);
    ui = ui_create(nullptr, nullptr);
    memset(&in, 0, sizeof(in));
  }
  // One frame with a 100 x 40 box at (50, 50); `body` runs while the box is open.
  template <typename F>
  void frame(f32 px, f32 py, bool down, bool pressed, bool released, F body) {
    // The snapshot outlives the call, and the edges are given by hand: a press is (true, true,
    // false), a hold (true, false, false), a release (false, false, true).
    in.pointer_x = px, in.pointer_y = py;
    in.keys[QX_KEY_MOUSE_LEFT] = KeyState{down, pressed, released};
    ui_begin_frame(ui, &in, 1.0f / 60.0f);
    UIElementDecl d = {};
    d.id = ui_id("knob");
    d.width = UISizingAxis{100, 100, LAY_SIZING_FIXED};
    d.height = UISizingAxis{40, 40, LAY_SIZING_FIXED};
    d.floating.attach_to = LAY_ATTACH_TO_ROOT;
    // With its fixed size the box covers x 50 to 150 and y 50 to 90, so (60, 60) is inside while
    // (10, 10) and (400, 300) are outside.
    d.floating.offset = UIVec2{50, 50};
    lay_open_element();
    lay_configure_open_element(d);
    // Runs between configure and close because the helpers are given no id: they act on whichever
    // element is open.
    body();
    lay_close_element();
    ui_end_frame(ui);
  }
};

TEST(UIPointer, HitTestRestoresTheContext) {
  EXPECT_FALSE(ui_hit_test(nullptr, UIVec2{1, 1}));
  PointerScene s;
  ASSERT_TRUE(s.ui);
  s.frame(0, 0, false, false, false, [] {});
  // With no current context the hit test has to use the system's own, and the null must be back
  // afterwards.
  lay_set_current_context(nullptr);
  EXPECT_TRUE(ui_hit_test(s.ui, UIVec2{60, 60}));
  EXPECT_EQ(lay_get_current_context(), nullptr);
  EXPECT_FALSE(ui_hit_test(s.ui, UIVec2{5000, 5000}));
}

TEST(UIPointer, HoverButtons) {
  PointerScene s;
  UIHoverButtons b = {};
  s.frame(60, 60, false, false, false, [] {});
  s.frame(60, 60, true, true, false, [&] { b = ui_hover_buttons(&s.in); });
  EXPECT_EQ(b.hovered, 1u);
  EXPECT_EQ(b.pressed, 1u);
  EXPECT_EQ(b.down, 1u);
  // The button is still down but the pointer has left the box, so even `down` must read zero.
  s.frame(10, 10, true, false, false, [&] { b = ui_hover_buttons(&s.in); });
  EXPECT_EQ(b.hovered + b.pressed + b.down, 0u);
  s.frame(60, 60, true, false, false, [&] { b = ui_hover_buttons(nullptr); });
  EXPECT_EQ(b.hovered, 0u);
}

TEST(UIPointer, DragFollowsThePointerOffTheElement) {
  PointerScene s;
  UIDrag drag = {};
  // The drag starts from the box's own position, which makes the grab offset 60 - 50 = 10.
  drag.x = 50, drag.y = 50;
  s.frame(60, 60, false, false, false, [] {});
  s.frame(60, 60, true, true, false, [&] { ui_drag_update(&drag, &s.in); });
  EXPECT_EQ(drag.started, 1u);
  EXPECT_EQ(drag.grab_dx, 10.0f);
  // The grab offset is kept: 400 - 10 = 390 and 300 - 10 = 290. The step from 50 to 390 is 340,
  // which is also the total so far.
  s.frame(400, 300, true, false, false, [&] { ui_drag_update(&drag, &s.in); });
  EXPECT_EQ(drag.hovered, 0u);
  EXPECT_EQ(drag.held, 1u);
  EXPECT_EQ(drag.x, 390.0f);
  EXPECT_EQ(drag.y, 290.0f);
  EXPECT_EQ(drag.dx, 340.0f);
  EXPECT_EQ(drag.total_dx, 340.0f);
  // The release frame ends the drag without moving it: 410 would give x = 400, yet x is still 390
  // below.
  s.frame(410, 300, false, false, true, [&] { ui_drag_update(&drag, &s.in); });
  EXPECT_EQ(drag.ended, 1u);
  EXPECT_EQ(drag.active, 0u);
  s.frame(500, 300, false, false, false, [&] { ui_drag_update(&drag, &s.in); });
  EXPECT_EQ(drag.x, 390.0f) << "a released drag stays put";
}

TEST(UIPointer, Slider) {
  PointerScene s;
  UISlider sl = {};
  sl.value = 5;
  s.frame(60, 60, false, false, false, [] {});
  // Pressing does not move the value. The knob can travel 300 - 100 = 200, so the fraction 0.5
  // puts it at 100.
  s.frame(60, 60, true, true, false, [&] { ui_slider_update(&sl, 0, 10, 300, 100, &s.in); });
  EXPECT_EQ(sl.fraction, 0.5f);
  EXPECT_EQ(sl.knob_offset, 100.0f);
  // 20 units right of the grab is 20 / 200 of the range 0 to 10, which adds 1 to the value 5.
  s.frame(80, 60, true, false, false, [&] { ui_slider_update(&sl, 0, 10, 300, 100, &s.in); });
  EXPECT_EQ(sl.value, 6.0f);
  EXPECT_EQ(sl.changed, 1u);
  s.frame(900, 60, true, false, false, [&] { ui_slider_update(&sl, 0, 10, 300, 100, &s.in); });
  EXPECT_EQ(sl.value, 10.0f) << "clamped to the maximum";
  UISlider flat = {};
  flat.value = 3;
  // An empty range pulls the value to its single point and gives fraction 0 instead of dividing by
  // zero.
  EXPECT_EQ(ui_slider_update(&flat, 2, 2, 300, 100, nullptr), 2.0f);
  EXPECT_EQ(flat.fraction, 0.0f);
  EXPECT_EQ(flat.knob_offset, 0.0f);
}

}  // namespace

namespace {

struct DupLog {
  std::vector<std::string> lines;
  static void sink(const LogSinkRecord* r, void* user) {
    ((DupLog*)user)->lines.push_back(std::string(r->message, r->message_len));
  }
  DupLog() { os_log_set_sink(sink, this); }
  // Unregisters before `lines` is destroyed, since the sink holds a pointer to this object.
  ~DupLog() { os_log_set_sink(nullptr, nullptr); }
};

TEST(UIPointer, DuplicateAndCollidingIdsAreReportedOnce) {
  PointerScene s;
  DupLog log;
  for (int frame = 0; frame < 2; frame++) {
    ui_begin_frame(s.ui, nullptr, 0.016f);
    for (int i = 0; i < 2; i++) {
      UIElementDesc d = {};
      d.id = ui_id("Twice");
      lay_open_element();
      ui_configure(&d);
      lay_close_element();
    }
    ui_end_frame(s.ui);
  }
  ASSERT_EQ(log.lines.size(), 1u) << "once for the run";
  EXPECT_NE(log.lines[0].find("ui: duplicate id 0x"), std::string::npos) << log.lines[0];
  EXPECT_NE(log.lines[0].find(" ui_id(\"Twice\") declared twice in one frame; the second is hit-tested and scrolled as the "
                              "first, give it a distinct name or index"),
            std::string::npos)
      << log.lines[0];
  // Two different names behind one id.
  UILayoutErrorData e = {};
  e.kind = UI_LAYOUT_ERROR_DUPLICATE_ID;
  e.user_data = s.ui;
  e.element_id = ui_id("Beta");
  e.second_element_id = ui_id("Alpha");
  // Forges a collision: Beta keeps its name but takes Alpha's hash. Its name no longer yields its
  // id, so the report describes it as parent-scoped.
  e.element_id.id = e.second_element_id.id;
  ui_lay_error(e);
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_NE(log.lines[1].find("ui: id hash collision 0x"), std::string::npos) << log.lines[1];
  EXPECT_NE(log.lines[1].find(": ui_id(\"Alpha\") and \"Beta\"[0] (parent-scoped) hash to the same id; rename one"),
            std::string::npos)
      << log.lines[1];
}

}  // namespace
