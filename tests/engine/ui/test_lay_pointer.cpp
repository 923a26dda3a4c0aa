// Pointer state, hit testing, scrolling and queries.
#include <gtest/gtest.h>

#include <math.h>

#include "engine/ui/lay_test_util.h"

// The two THIS_FRAME states last for one call: down, down, up, up must give pressed this frame,
// pressed, released this frame, released.
TEST(LayPointer, PressStates) {
  LayHarness h;
  lay_begin_layout();
  lay_end_layout();
  // Two calls with the button up settle the state, because the first might still report a release
  // of this frame. The sequence below needs a plain RELEASED to start from.
  lay_set_pointer_state(UIVec2{1, 1}, false);
  lay_set_pointer_state(UIVec2{1, 1}, false);
  ASSERT_EQ(lay_get_pointer_state(), LAY_POINTER_RELEASED);
  const bool downs[] = {true, true, false, false};
  const i32 states[] = {LAY_POINTER_PRESSED_THIS_FRAME, LAY_POINTER_PRESSED, LAY_POINTER_RELEASED_THIS_FRAME,
                        LAY_POINTER_RELEASED};
  for (int i = 0; i < 4; ++i) {
    lay_set_pointer_state(UIVec2{1, 1}, downs[i]);
    EXPECT_EQ(lay_get_pointer_state(), states[i]) << i;
  }
}

// Declares two separate places to probe. Around (20, 20) Base, BaseChild and Over overlap. At x
// 300 to 360 Menu and UnderMenu cover the same square, with Menu in front through its z index
// although UnderMenu is declared later. The parameters set Menu's capture mode and whether Base is
// left out of hits.
static void lay_overlap_scene(i32 capture, bool invisible) {
  lay_begin_layout();
  UIElementDecl base = lay_decl("Base", lay_fixed(200), lay_fixed(200));
  base.pointer_mode = invisible ? 1 : 0;
  lay_open(base);
  lay_leaf(lay_decl("BaseChild", lay_fixed(100), lay_fixed(100)));
  lay_close_element();
  UIElementDecl over = lay_decl("Over", lay_fixed(50), lay_fixed(50));
  over.floating.attach_to = LAY_ATTACH_TO_ROOT;
  over.floating.offset = UIVec2{10, 10};
  over.floating.pointer_capture_mode = LAY_POINTER_PASSTHROUGH;
  lay_leaf(over);
  UIElementDecl menu = lay_decl("Menu", lay_fixed(60), lay_fixed(60));
  menu.floating.attach_to = LAY_ATTACH_TO_ROOT;
  menu.floating.pointer_capture_mode = capture;
  menu.floating.z_index = 1;
  menu.floating.offset = UIVec2{300, 0};
  lay_leaf(menu);
  UIElementDecl menu_under = lay_decl("UnderMenu", lay_fixed(60), lay_fixed(60));
  menu_under.floating.attach_to = LAY_ATTACH_TO_ROOT;
  menu_under.floating.offset = UIVec2{300, 0};
  lay_leaf(menu_under);
  lay_end_layout();
}

TEST(LayPointer, OverlapCaptureAndPassThrough) {
  LayHarness h;
  lay_overlap_scene(LAY_POINTER_CAPTURE, true);
  lay_set_pointer_state(UIVec2{20, 20}, false);
  // The pointer-mode-1 base is not reported, its child is; a non-capturing floating root above
  // (Over, z 0 but a later root) is reported too.
  EXPECT_FALSE(lay_pointer_over(lay_id("Base")));
  EXPECT_TRUE(lay_pointer_over(lay_id("BaseChild")));
  EXPECT_TRUE(lay_pointer_over(lay_id("Over")));
  EXPECT_TRUE(lay_hit_test(UIVec2{20, 20}));
  EXPECT_FALSE(lay_hit_test(UIVec2{250, 250}));  // only the root container: the UI is not there
  EXPECT_FALSE(lay_hit_test(UIVec2{900, 900}));
  lay_set_pointer_state(UIVec2{310, 10}, false);
  EXPECT_TRUE(lay_pointer_over(lay_id("Menu")));
  EXPECT_FALSE(lay_pointer_over(lay_id("UnderMenu")));  // captured above
  // The same harness runs the scene again with both settings reversed. The pointer is set after
  // the new pass, so the hits belong to the new boxes.
  lay_overlap_scene(LAY_POINTER_PASSTHROUGH, false);
  lay_set_pointer_state(UIVec2{310, 10}, false);
  EXPECT_TRUE(lay_pointer_over(lay_id("Menu")));
  EXPECT_TRUE(lay_pointer_over(lay_id("UnderMenu")));
  // This point is inside Base's 200 but outside BaseChild's 100, so Base must be reported on its
  // own account and not through its child.
  lay_set_pointer_state(UIVec2{150, 150}, false);
  EXPECT_TRUE(lay_pointer_over(lay_id("Base")));
  EXPECT_FALSE(lay_pointer_over(lay_id("BaseChild")));
}

// The elements stand in a row: Round at x 0, Cut at 100, Rot at 200 and Flat at 300. The case
// points below are absolute, so changing one width moves the targets after it.
TEST(LayPointer, RoundedCutAndTransformedHits) {
  LayHarness h;
  lay_begin_layout();
  UIElementDecl round = lay_decl("Round", lay_fixed(100), lay_fixed(100));
  round.corner_radius = UICornerRadii{10, 10, 10, 10};
  lay_leaf(round);
  UIElementDecl cut = lay_decl("Cut", lay_fixed(100), lay_fixed(100));
  cut.corner_radius = UICornerRadii{20, 20, 20, 20};
  cut.cut_corner_mask = 1;
  lay_leaf(cut);
  UIElementDecl rot = lay_decl("Rot", lay_fixed(100), lay_fixed(20));
  rot.has_transform = true;
  rot.scale_x = rot.scale_y = 1;
  rot.linear_b = 1;
  rot.linear_c = -1;  // 90 degrees about the centre (250, 10): spans x 240..260, y -40..60
  lay_leaf(rot);
  UIElementDecl flat = lay_decl("Flat", lay_fixed(50), lay_fixed(50));
  flat.has_transform = true;
  flat.scale_x = flat.scale_y = 1;
  flat.linear_c = 1;  // a = b = 0: not invertible
  lay_leaf(flat);
  lay_end_layout();
  struct Case { UIVec2 p; const char* id; bool hit; };
  // Near Round's corner the arc centre is (10, 10): (1, 1) is 12.7 away and misses, (3, 3) is 9.9
  // away and hits. On Cut, (104, 4) is 4 + 4 = 8 from the corner along the edges, under 20, and is
  // cut off. Rot misses at (210, 10), inside its layout box but outside the turned one, and Flat
  // misses at its very centre.
  const Case cases[] = {
      {{1, 1}, "Round", false},      {{50, 50}, "Round", true},   {{0, 50}, "Round", true},
      {{99, 99}, "Round", false},    {{3, 3}, "Round", true}, {{104, 4}, "Cut", false},
      {{125, 3}, "Cut", true},       {{250, 50}, "Rot", true},    {{210, 10}, "Rot", false},
      {{325, 25}, "Flat", false},
  };
  for (const Case& c : cases) {
    lay_set_pointer_state(c.p, false);
    EXPECT_EQ(lay_pointer_over(lay_id(c.id)), c.hit) << c.id << " " << c.p.x << "," << c.p.y;
  }
  UIBox b = lay_box("Round");
  UILayoutElement* e = lay_element("Round");
  // Asks the shape test directly with the same two corner points, apart from the pointer state and
  // the tree walk.
  EXPECT_FALSE(lay_point_in_rounded_box(UIVec2{1, 1}, b, e));
  EXPECT_TRUE(lay_point_in_rounded_box(UIVec2{3, 3}, b, e));
}

// A list of 10 rows of 30 in a 100-tall vertical scroller, declared each frame with the engine's
// scroll offset.
static f32 list_y();
struct LayScrollScene {
  static void frame(UIVec2 pointer, bool down, UIVec2 wheel) {
    // Input comes before the layout, so the pointer meets the boxes of the previous frame and the
    // list is then declared with the updated offset. A first frame has no list to hit yet.
    lay_set_pointer_state(pointer, down);
    lay_update_scroll_containers(true, wheel, 1.0f / 60.0f);
    lay_begin_layout();
    UIElementDecl list = lay_decl("List", lay_fixed(100), lay_fixed(100));
    list.layout_direction = LAY_TOP_TO_BOTTOM;
    list.clip_vertical = true;
    // The offset is asked for without an id, so the element must already be open. It must also be
    // in child_offset before the configure call hands the declaration over.
    lay_open_element();
    list.child_offset = lay_get_scroll_offset();
    lay_configure_open_element(list);
    for (int i = 0; i < 10; ++i) lay_leaf(lay_decl(nullptr, lay_grow(), lay_fixed(30)));
    lay_close_element();
    lay_end_layout();
  }
  // scroll_position is a pointer into the live scroll state: the tests below also write through it
  // to move the list. It may be followed only once the list has been declared.
  static f32 yv() { return lay_get_scroll_container_data(lay_id("List")).scroll_position->y; }
};

static f32 list_y() { return LayScrollScene::yv(); }

TEST(LayPointer, ScrollMomentumAndSpringBack) {
  LayHarness h;
  // The first frame creates the scroll container; from the second on, the pointer has a laid-out
  // list to be over.
  LayScrollScene::frame(UIVec2{50, 90}, false, UIVec2{});
  LayScrollScene::frame(UIVec2{50, 90}, false, UIVec2{});
  UIScrollContainerQuery q = lay_get_scroll_container_data(lay_id("List"));
  ASSERT_TRUE(q.found);
  EXPECT_EQ(q.content_height, 300);
  EXPECT_EQ(q.container_height, 100);
  EXPECT_TRUE(q.clip.vertical);
  // A fast upward drag: press, move 20 a frame, release.
  f32 py = 90;
  // The pointer goes from 90 to 30 with the button down and the list follows it one to one, which
  // gives -60. All positions stay inside the 100-tall list.
  LayScrollScene::frame(UIVec2{50, py}, true, UIVec2{});
  for (int i = 0; i < 3; ++i) {
    py -= 20;
    LayScrollScene::frame(UIVec2{50, py}, true, UIVec2{});
  }
  f32 at_release = list_y();
  EXPECT_NEAR(at_release, -60, 1e-3);
  LayScrollScene::frame(UIVec2{50, py}, false, UIVec2{});
  f32 m0 = lay__current->scroll_containers.items[0].momentum.y;
  EXPECT_LT(m0, -1);
  // Each update moves by the momentum and keeps 95% of it.
  f32 prev = list_y();
  LayScrollScene::frame(UIVec2{50, py}, false, UIVec2{});
  f32 step1 = list_y() - prev;
  prev = list_y();
  LayScrollScene::frame(UIVec2{50, py}, false, UIVec2{});
  f32 step2 = list_y() - prev;
  // The ratio holds only in free movement. Near the limit of -200 the second step may be cut
  // short, so it is not compared there.
  if (list_y() > -200 + 1) {
    EXPECT_NEAR(step2 / step1, 0.95f, 1e-3);
  }
  // It comes to rest at the bottom limit (100 - 300) at the latest, never beyond.
  for (int i = 0; i < 200; ++i) LayScrollScene::frame(UIVec2{50, py}, false, UIVec2{});
  EXPECT_GE(list_y(), -200);
  EXPECT_LT(list_y(), -60);
  // Pulled past the top, it springs back to 0.
  *lay_get_scroll_container_data(lay_id("List")).scroll_position = UIVec2{0, 40};
  // The pointer is kept away from the list, so no drag or hover takes part. One frame keeps 82% of
  // the overshoot: 40 becomes 32.8.
  LayScrollScene::frame(UIVec2{500, 500}, false, UIVec2{});
  EXPECT_NEAR(list_y(), 40 * 0.82f, 1e-3);
  // After 41 frames the factor alone would still leave about 0.01, so the exact 0 requires the
  // last small rest to be snapped to the limit. The same goes for the exact -200 below.
  for (int i = 0; i < 40; ++i) LayScrollScene::frame(UIVec2{500, 500}, false, UIVec2{});
  EXPECT_EQ(list_y(), 0);
  // Past the bottom, back to the limit.
  *lay_get_scroll_container_data(lay_id("List")).scroll_position = UIVec2{0, -260};
  for (int i = 0; i < 60; ++i) LayScrollScene::frame(UIVec2{500, 500}, false, UIVec2{});
  EXPECT_EQ(list_y(), -200);
  // The wheel over the list scrolls it.
  LayScrollScene::frame(UIVec2{50, 50}, false, UIVec2{0, 5});
  LayScrollScene::frame(UIVec2{50, 50}, false, UIVec2{});
  EXPECT_GT(list_y(), -200);
}

TEST(LayPointer, UndeclaredScrollStateIsDropped) {
  LayHarness h;
  LayScrollScene::frame(UIVec2{}, false, UIVec2{});
  EXPECT_TRUE(lay_get_scroll_container_data(lay_id("List")).found);
  lay_update_scroll_containers(false, UIVec2{}, 0.016f);
  // A pass without the list is what makes its scroll state stale. The lookup comes after the next
  // update, so the state has to be gone by then.
  lay_begin_layout();
  lay_end_layout();
  lay_update_scroll_containers(false, UIVec2{}, 0.016f);
  EXPECT_FALSE(lay_get_scroll_container_data(lay_id("List")).found);
}
