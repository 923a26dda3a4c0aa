// Final sizing, transforms, placement, clip paths and render commands.
#include <gtest/gtest.h>

#include <math.h>

#include "engine/ui/lay_test_card.h"
#include "engine/ui/lay_test_util.h"

// A fit element that clips horizontally: its width comes from its child, its minimum stays 0,
// so a parent may shrink it (min sets its sizing minimum).
static void lay_shrinkable(const char* id, f32 width, f32 min = 0) {
  UIElementDecl d = lay_decl(id, lay_fit(min), lay_fixed(10));
  d.clip_horizontal = true;
  d.no_scroll_horizontal = true;
  lay_open(d);
  // The leaf is fixed and so keeps its full width whatever happens around it. The fit element
  // above takes that width as its preferred size and is the one that gives way: with width 200 it
  // can end at 90 while the leaf stays 200 and is clipped.
  lay_leaf(lay_decl(nullptr, lay_fixed(width), lay_fixed(10)));
  lay_close_element();
}

static UIElementDecl lay_row(const char* id, f32 w, f32 h) { return lay_decl(id, lay_fixed(w), lay_fixed(h)); }

// One row of the sizing table. declare opens and closes elements between the begin and end of a
// pass, and check reads the finished boxes. Both are plain function pointers, so the lambdas
// cannot capture: the two halves find each other's elements by id string or child index.
struct LaySizeCase {
  const char* name;
  void (*declare)();
  void (*check)();
};

// Ids such as "P" and "G1" repeat from row to row. That works because the loop in the Cases test
// builds a new harness and runs a separate pass for each row.
static const LaySizeCase kSizingCases[] = {
    {"grow 20 and 60 beside a fixed 100 end at 100 each",
     [] {
       // Spare room is 300 - 100 - 20 - 60 = 120. Split evenly it would give 80 and 120; the
       // expected 100 each means the smaller one is first raised from 20 to 60 (40 used) and the
       // remaining 80 is then shared, 40 each.
       lay_open(lay_row("P", 300, 20));
       lay_leaf(lay_decl(nullptr, lay_fixed(100), lay_fixed(10)));
       lay_leaf(lay_decl("G1", lay_grow(20), lay_fixed(10)));
       lay_leaf(lay_decl("G2", lay_grow(60), lay_fixed(10)));
       lay_close_element();
     },
     [] {
       EXPECT_FLOAT_EQ(lay_box("G1").width, 100);
       EXPECT_FLOAT_EQ(lay_box("G2").width, 100);
       // The fixed 100 and G1's final 100 lie before G2, so its position also proves that
       // placement uses the grown width and not the declared 20.
       EXPECT_FLOAT_EQ(lay_box("G2").x, 200);
     }},
    {"a grow max of 50 leaves the rest to the other",
     [] {
       lay_open(lay_row("P", 300, 20));
       lay_leaf(lay_decl(nullptr, lay_fixed(100), lay_fixed(10)));
       // The arguments are minimum 0 and maximum 50. An even share of the 200 left by the fixed
       // leaf would be 100 each; G1 stops at 50 and the unused 50 must go to G2, which makes 150.
       lay_leaf(lay_decl("G1", lay_grow(0, 50), lay_fixed(10)));
       lay_leaf(lay_decl("G2", lay_grow(), lay_fixed(10)));
       lay_close_element();
     },
     [] {
       EXPECT_FLOAT_EQ(lay_box("G1").width, 50);
       EXPECT_FLOAT_EQ(lay_box("G2").width, 150);
     }},
    {"three 200s shrink to 100, none below its minimum",
     [] {
       lay_open(lay_row("P", 300, 20));
       lay_shrinkable("S1", 200);
       lay_shrinkable("S2", 200);
       // S3 can give up only 80 of its 200. The row is 600 wide in 300, so once S3 is held at 120
       // the other two share 300 - 120 = 180, which is 90 each and not the 100 of an even split.
       lay_shrinkable("S3", 200, 120);
       lay_close_element();
     },
     [] {
       EXPECT_FLOAT_EQ(lay_box("S1").width, 90);
       EXPECT_FLOAT_EQ(lay_box("S2").width, 90);
       EXPECT_FLOAT_EQ(lay_box("S3").width, 120);
     }},
    {"equal 200s shrink to 100 each",
     [] {
       lay_open(lay_row("P", 300, 20));
       // With no minimum in the way, the overflow of 300 is taken evenly: 200 - 100 = 100 for each
       // of the three.
       for (const char* id : {"S1", "S2", "S3"}) lay_shrinkable(id, 200);
       lay_close_element();
     },
     [] {
       for (const char* id : {"S1", "S2", "S3"}) EXPECT_FLOAT_EQ(lay_box(id).width, 100);
     }},
    {"a scrolling parent keeps them at 200; a no-scroll clip shrinks",
     [] {
       for (int no_scroll = 0; no_scroll < 2; ++no_scroll) {
         UIElementDecl p = lay_decl(no_scroll ? "NoScroll" : "Scroll", lay_fixed(300), lay_fixed(20));
         p.clip_horizontal = true;
         // This flag is the sole difference in sizing between the two parents. Both clip, but a
         // parent that can scroll may let its 600 of content overflow its 300, while one that
         // cannot scroll has to compress it.
         p.no_scroll_horizontal = no_scroll;
         p.layout_direction = LAY_LEFT_TO_RIGHT;
         lay_open(p);
         for (int i = 0; i < 3; ++i) lay_shrinkable(nullptr, 200);
         lay_close_element();
       }
     },
     [] {
       // The children were declared without ids, so they cannot be looked up by name. The parent's
       // children array holds indices into the context's element array, and the first child stands
       // for its two equal siblings.
       const i32* kids = lay_element("Scroll")->children;
       EXPECT_FLOAT_EQ(lay__current->elements.items[kids[0]].width, 200);
       kids = lay_element("NoScroll")->children;
       EXPECT_FLOAT_EQ(lay__current->elements.items[kids[0]].width, 100);
     }},
    {"percent 0.5 of 210 with padding 5 + 5 and a gap of 10 is 95",
     [] {
       // The percentage applies to what is left after padding and gaps: (210 - 5 - 5 - 10) * 0.5 =
       // 95. The second leaf is needed because a gap counts between children; with one child there
       // would be no gap to subtract.
       UIElementDecl p = lay_row("P", 210, 20);
       p.padding_left = p.padding_right = 5;
       p.child_gap = 10;
       lay_open(p);
       lay_leaf(lay_decl("Pct", lay_percent(0.5f), lay_fixed(10)));
       lay_leaf(lay_decl(nullptr, lay_fixed(30), lay_fixed(10)));
       lay_close_element();
     },
     [] { EXPECT_FLOAT_EQ(lay_box("Pct").width, 95); }},
    {"cross axis of a top-to-bottom parent is 180",
     [] {
       // Widths run across a top-to-bottom parent, so the children do not share the inner 200 - 10
       // - 10 = 180; each is fitted to it separately. Grow is raised to 180, Wide is cut from 250
       // to 180, and Min stops at its minimum of 200 and overflows by 20.
       UIElementDecl p = lay_row("P", 200, 300);
       p.layout_direction = LAY_TOP_TO_BOTTOM;
       p.padding_left = p.padding_right = 10;
       lay_open(p);
       lay_leaf(lay_decl("Grow", lay_grow(), lay_fixed(10)));
       lay_shrinkable("Wide", 250);
       lay_shrinkable("Min", 250, 200);
       lay_close_element();
     },
     [] {
       EXPECT_FLOAT_EQ(lay_box("Grow").width, 180);
       EXPECT_FLOAT_EQ(lay_box("Wide").width, 180);
       EXPECT_FLOAT_EQ(lay_box("Min").width, 200);
     }},
    {"wrapping row lines 60 | 50 30",
     [] {
       // The first line breaks because 60 + 10 + 50 = 120 exceeds 100; the second holds, as 50 +
       // 10 + 30 = 90. The fit height must come from the wrapped lines, not from a single row.
       UIElementDecl w = lay_decl("Wrap", lay_fixed(100), lay_fit());
       w.layout_direction = LAY_WRAP_ROW;
       w.child_gap = 10;
       lay_open(w);
       lay_leaf(lay_decl("W60", lay_fixed(60), lay_fixed(20)));
       lay_leaf(lay_decl("W50", lay_fixed(50), lay_fixed(15)));
       lay_leaf(lay_decl("W30", lay_fixed(30), lay_fixed(25)));
       lay_close_element();
     },
     [] {
       EXPECT_FLOAT_EQ(lay_box("W60").x, 0);
       EXPECT_FLOAT_EQ(lay_box("W50").x, 0);
       // W30 follows W50 and one gap: 50 + 10 = 60. The second line starts at y 30, which is the
       // first line's height of 20 plus the same gap of 10.
       EXPECT_FLOAT_EQ(lay_box("W30").x, 60);
       EXPECT_FLOAT_EQ(lay_box("W50").y, 30);
       EXPECT_FLOAT_EQ(lay_box("W30").y, 30);
       // A line is as tall as its tallest child, so the second counts 25 from W30 and not 15 from
       // W50.
       EXPECT_FLOAT_EQ(lay_box("Wrap").height, 20 + 10 + 25);
     }},
    {"a floating grow root takes its parent's 240",
     [] {
       // The width to fill is the anchor's 240 and not that of the whole layout. The link is made
       // through the hashed id in parent_id, so the anchor needs an id of its own.
       lay_leaf(lay_decl("Anchor", lay_fixed(240), lay_fixed(30)));
       UIElementDecl f = lay_decl("Float", lay_grow(), lay_fixed(10));
       f.floating.attach_to = LAY_ATTACH_TO_ELEMENT_WITH_ID;
       f.floating.parent_id = lay_id("Anchor").id;
       lay_leaf(f);
     },
     [] { EXPECT_FLOAT_EQ(lay_box("Float").width, 240); }},
};

TEST(LaySizing, Cases) {
  for (const LaySizeCase& c : kSizingCases) {
    SCOPED_TRACE(c.name);
    // Built inside the loop so that elements and collected errors of one case do not reach the
    // next. It has to outlive check and the error test below, which both read what the pass left
    // behind.
    LayHarness h;
    lay_begin_layout();
    c.declare();
    lay_end_layout();
    // Boxes are read after lay_end_layout, since sizes and positions are final only when the whole
    // tree has been closed.
    c.check();
    EXPECT_TRUE(h.errors.empty());
  }
}

// Declaration order is 5, -1, then the plain element in the main tree, which counts as 0. The
// expected drawing order -1, 0, 5 therefore cannot come from declaration order.
TEST(LaySizing, RootsDrawInZOrder) {
  LayHarness h;
  lay_begin_layout();
  UIElementDecl a = lay_decl("Z5", lay_fixed(10), lay_fixed(10));
  a.background_color = UIColor{1, 0, 0, 1};
  a.floating.attach_to = LAY_ATTACH_TO_ROOT;
  a.floating.z_index = 5;
  lay_leaf(a);
  // The copy keeps the colour and the attachment to the root; just the id and the z index need to
  // change. The id must, or two elements would share one.
  UIElementDecl b = a;
  b.id = lay_id("Zm1");
  b.floating.z_index = -1;
  lay_leaf(b);
  UIElementDecl plain = lay_decl("Plain", lay_fixed(10), lay_fixed(10));
  plain.background_color = UIColor{0, 1, 0, 1};
  lay_leaf(plain);
  UIRenderCommandArray cmds = lay_end_layout();
  // Three coloured elements give three commands, so the root container adds none. The assert ends
  // the test here on a mismatch, before the fixed indices below are used.
  ASSERT_EQ(cmds.length, 3);
  EXPECT_EQ(cmds.items[0].id, lay_id("Zm1").id);
  EXPECT_EQ(cmds.items[0].z_index, -1);
  EXPECT_EQ(cmds.items[1].id, lay_id("Plain").id);
  EXPECT_EQ(cmds.items[2].id, lay_id("Z5").id);
  EXPECT_EQ(cmds.items[2].z_index, 5);
}

// ---- Transforms -------------------------------------------------------------------------------

static UILayoutElement lay_transform_element(UISharedConfig* s, UIAttachedConfig* a) {
  // Builds a bare element with one attached configuration, without running a layout. It stores the
  // two pointers and copies nothing, so the caller's s and a must outlive it, and a later change
  // to s is seen through the same element.
  UILayoutElement e = {};
  a->kind = LAY_CONFIG_SHARED;
  a->config = s;
  e.attached = a;
  e.attached_count = 1;
  // The kind is recorded twice: in the attached entry and as a bit in this mask. Keep both in step
  // when another configuration is added.
  e.config_kinds = 1u << LAY_CONFIG_SHARED;
  return e;
}

TEST(LayTransform, Cases) {
  UISharedConfig s = {};
  s.scale_x = s.scale_y = 2;
  // Linear a = d = 1 with b = c = 0 is the identity matrix, so the first part of the test sees the
  // scale by itself.
  s.linear_a = s.linear_d = 1;
  s.opacity = s.second_factor = 1;
  UIAttachedConfig a;
  UILayoutElement e = lay_transform_element(&s, &a);
  UITransform render, hit;
  // Scaling by 2 works about the box centre (50, 25). The corner (0, 0) goes to 50 - 2 * 50 = -50
  // and 25 - 2 * 25 = -25, and (100, 50) goes to (150, 75).
  lay_element_transform(&e, UIBox{0, 0, 100, 50}, &render, &hit);
  UIVec2 p0 = ui_transform_point(&render, UIVec2{0, 0});
  UIVec2 p1 = ui_transform_point(&render, UIVec2{100, 50});
  EXPECT_FLOAT_EQ(p0.x, -50);
  EXPECT_FLOAT_EQ(p0.y, -25);
  EXPECT_FLOAT_EQ(p1.x, 150);
  EXPECT_FLOAT_EQ(p1.y, 75);
  // The scale goes into the render chain alone. The hit chain stays the identity, so a scaled
  // element is still hit at its unscaled size.
  EXPECT_TRUE(ui_transform_is_identity(&hit));

  // A 90-degree rotation about the centre, in both chains.
  s.scale_x = s.scale_y = 1;
  // Seen from the centre, (0, 0) is (-50, -25). With x' = a * x + c * y and y' = b * x + d * y
  // this gives (25, -50), and adding the centre back gives (75, -25).
  s.linear_a = 0;
  s.linear_b = 1;
  s.linear_c = -1;
  s.linear_d = 0;
  // The element still points at s, so the changed fields take effect without building it again.
  lay_element_transform(&e, UIBox{0, 0, 100, 50}, &render, &hit);
  for (const UITransform* t : {&render, &hit}) {
    UIVec2 q = ui_transform_point(t, UIVec2{0, 0});
    EXPECT_NEAR(q.x, 75, 1e-4);
    EXPECT_NEAR(q.y, -25, 1e-4);
  }
  UITransform inv = ui_transform_identity();
  ASSERT_TRUE(ui_transform_invert(&hit, &inv));
  // Feeds the rotated corner back through the inverse, which is the direction a hit test needs:
  // from the screen to the element's own space.
  UIVec2 back = ui_transform_point(&inv, UIVec2{75, -25});
  EXPECT_NEAR(back.x, 0, 1e-4);
  EXPECT_NEAR(back.y, 0, 1e-4);

  // Perspective: w <= 1e-6 maps far away; the projective inverse round-trips.
  UITransform persp = ui_transform_identity();
  // The divisor is w = 1 + px * x, here 1 - 0.01 * 100 = 0 up to rounding. Dividing by it would
  // give infinity or a huge value of either sign, so a fixed large but finite result is expected.
  persp.px = -0.01f;
  UIVec2 far = ui_transform_point(&persp, UIVec2{100, 0});
  EXPECT_EQ(far.x, 3.0e38f);
  EXPECT_EQ(far.y, 3.0e38f);
  persp.px = 0.002f;
  persp.tx = 5;
  persp.c = 0.3f;
  ASSERT_TRUE(ui_transform_invert(&persp, &inv));
  // Here w is 1 + 0.002 * 40 = 1.08. With the shear c and the shift tx, x becomes (40 + 0.3 * 30 +
  // 5) / 1.08 = 50 and y becomes 30 / 1.08, about 27.8.
  UIVec2 m = ui_transform_point(&persp, UIVec2{40, 30});
  UIVec2 r = ui_transform_point(&inv, m);
  EXPECT_NEAR(r.x, 40, 1e-3);
  EXPECT_NEAR(r.y, 30, 1e-3);
  // Projective matrices that differ by a common factor map points alike. The product is therefore
  // tested by mapping a point and not by comparing its fields with the identity.
  UITransform prod = ui_transform_multiply(&persp, &inv);
  UIVec2 id = ui_transform_point(&prod, UIVec2{7, 9});
  EXPECT_NEAR(id.x, 7, 1e-3);
  EXPECT_NEAR(id.y, 9, 1e-3);

  // a = b = 0 is not invertible; the output keeps its preset.
  UITransform flat = ui_transform_identity();
  // With a = b = 0 the x input no longer affects the result and the determinant a * d - b * c is
  // 0. Presetting out to the identity shows that a failed inversion writes nothing to it.
  flat.a = 0;
  flat.b = 0;
  UITransform out = ui_transform_identity();
  EXPECT_FALSE(ui_transform_invert(&flat, &out));
  EXPECT_TRUE(ui_transform_is_identity(&out));
}

// ---- Placement and commands -------------------------------------------------------------------

TEST(LayPlace, FloatingAttachAndKeepOnScreen) {
  LayHarness h;
  lay_begin_layout();
  UIElementDecl parent = lay_decl("Parent", lay_fixed(200), lay_fixed(100));
  // The margin moves the parent's own box to (10, 10), so its right bottom corner is (210, 110).
  // The centre of F goes there plus the offset (5, 0), which is (215, 110); less half its size of
  // 100 by 50, that is (165, 85).
  parent.margin_left = parent.margin_top = 10;
  lay_open(parent);
  UIElementDecl f = lay_decl("F", lay_fixed(100), lay_fixed(50));
  f.floating.attach_to = LAY_ATTACH_TO_PARENT;
  f.floating.element_attach_point = LAY_ATTACH_CENTER_CENTER;
  f.floating.parent_attach_point = LAY_ATTACH_RIGHT_BOTTOM;
  f.floating.offset = UIVec2{5, 0};
  lay_leaf(f);
  lay_close_element();
  // Mirrored around its anchor: offset 650 on the root, 200 wide, passes 800 by 50.
  UIElementDecl popup = lay_decl("Mirror", lay_fixed(200), lay_fixed(20));
  popup.floating.attach_to = LAY_ATTACH_TO_ROOT;
  popup.floating.offset = UIVec2{650, 0};
  popup.floating.keep_on_screen = 1;
  lay_leaf(popup);
  // Its mirror (around the anchor 150) would pass 0 by more: moved 50 to the left instead.
  lay_leaf(lay_decl("Near", lay_fixed(100), lay_fixed(20)));
  // Unlike the popup above, this one cannot be flipped into view. It ends with its right edge on
  // the layout's edge, at x = 800 - 200 = 600, while Mirror ends at 650 - 200 = 450.
  UIElementDecl shift = lay_decl("Shift", lay_fixed(200), lay_fixed(20));
  shift.floating.attach_to = LAY_ATTACH_TO_ELEMENT_WITH_ID;
  shift.floating.parent_id = lay_id("Near").id;
  shift.floating.offset = UIVec2{650, 0};
  shift.floating.keep_on_screen = 1;
  lay_leaf(shift);
  lay_end_layout();
  // The parent's box is (10, 10, 200, 100) after its margin.
  EXPECT_FLOAT_EQ(lay_box("F").x, 165);
  EXPECT_FLOAT_EQ(lay_box("F").y, 85);
  EXPECT_FLOAT_EQ(lay_box("Mirror").x, 450);
  EXPECT_FLOAT_EQ(lay_box("Shift").x, 600);
}

TEST(LayPlace, AlignmentAlongTheRow) {
  LayHarness h;
  lay_begin_layout();
  UIElementDecl right = lay_row("Right", 300, 20);
  // The children take 200 of 300, and the spare 100 goes before the first one: R1 starts at 100
  // and R2 at 200.
  right.child_alignment_x = LAY_ALIGN_X_RIGHT;
  lay_open(right);
  lay_leaf(lay_decl("R1", lay_fixed(100), lay_fixed(10)));
  lay_leaf(lay_decl("R2", lay_fixed(100), lay_fixed(10)));
  lay_close_element();
  UIElementDecl centre = lay_row("Centre", 300, 20);
  // Centring also holds when the content is too wide: the spare is 300 - 400 = -100, so the first
  // child starts half of that, 50, to the left of the row. Clamping the spare to 0 would put C1 at
  // 300.
  centre.child_alignment_x = LAY_ALIGN_X_CENTER;
  centre.child_alignment_y = LAY_ALIGN_Y_BOTTOM;
  centre.clip_horizontal = true;  // keeps the 400 of content
  lay_open(centre);
  lay_leaf(lay_decl("C1", lay_fixed(200), lay_fixed(10)));
  lay_leaf(lay_decl("C2", lay_fixed(200), lay_fixed(10)));
  lay_close_element();
  lay_end_layout();
  EXPECT_FLOAT_EQ(lay_box("R1").x, 100);
  EXPECT_FLOAT_EQ(lay_box("R2").x, 200);
  // The root lays out left to right: the second row starts at x 300.
  EXPECT_FLOAT_EQ(lay_box("C1").x, 300 - 50);
  EXPECT_FLOAT_EQ(lay_box("C1").y, 10);
}

// Reduces the commands to their types so that a whole sequence can be compared at once and printed
// on failure.
static std::vector<i32> lay_types(UIRenderCommandArray cmds) {
  std::vector<i32> t;
  for (i32 i = 0; i < cmds.length; ++i) t.push_back(cmds.items[i].command_type);
  return t;
}

TEST(LayPlace, ScissorAndBorderOrder) {
  for (int outline = 0; outline < 2; ++outline) {
    LayHarness h;
    lay_begin_layout();
    UIElementDecl clip = lay_row("Clip", 100, 100);
    clip.clip_vertical = true;
    clip.background_color = UIColor{1, 1, 1, 1};
    clip.border_color = UIColor{1, 0, 0, 1};
    clip.border_left = 1;
    // An outline is drawn after the scissor ends, so the element's own clip does not cut it. An
    // ordinary border is drawn before the end and is clipped. In both cases the border follows the
    // child and lies on top of it.
    clip.outline = outline;
    lay_open(clip);
    UIElementDecl child = lay_decl("Child", lay_fixed(10), lay_fixed(10));
    child.background_color = UIColor{0, 0, 1, 1};
    lay_leaf(child);
    lay_close_element();
    UIRenderCommandArray cmds = lay_end_layout();
    std::vector<i32> expect =
        outline ? std::vector<i32>{UI_RENDER_COMMAND_SCISSOR_START, UI_RENDER_COMMAND_RECTANGLE, UI_RENDER_COMMAND_RECTANGLE,
                                   UI_RENDER_COMMAND_SCISSOR_END, UI_RENDER_COMMAND_BORDER}
                : std::vector<i32>{UI_RENDER_COMMAND_SCISSOR_START, UI_RENDER_COMMAND_RECTANGLE, UI_RENDER_COMMAND_RECTANGLE,
                                   UI_RENDER_COMMAND_BORDER, UI_RENDER_COMMAND_SCISSOR_END};
    EXPECT_EQ(lay_types(cmds), expect) << outline;
    EXPECT_EQ(cmds.items[1].id, lay_id("Clip").id);
    EXPECT_EQ(cmds.items[2].id, lay_id("Child").id);
    // The last two commands swap places with the flag: the border is at index 3 or 4 and the
    // scissor end at 4 or 3, hence 3 + outline and 4 - outline.
    EXPECT_EQ(cmds.items[3 + outline].command_type, UI_RENDER_COMMAND_BORDER);
    // The border has an id derived from the element's id and the number 1, so it can be told apart
    // from the background rectangle, which carries the element's id itself.
    EXPECT_EQ(cmds.items[3 + outline].id, lay_hash_number(1, lay_id("Clip").id).id);
    EXPECT_EQ(cmds.items[4 - outline].opacity, 0);  // scissor end
  }
}

// The attached configurations go through one bubble pass (a clip swaps with the entry before it, a
// border with the one after it): with an image, a custom draw and a clip the clip lands between them.
TEST(LayPlace, AttachedConfigurationsTakeOneBubblePass) {
  // Here the addresses serve as the image and custom data; the numbers play no part in the
  // expected order.
  static int image = 1, custom = 2;
  struct Case {
    bool image, custom, clip;
    std::vector<i32> expect;
  };
  // In the first row the clip moves past the custom draw but not past the image, so the image is
  // drawn before the scissor starts. With one of the two present, a single swap is enough to put
  // the clip first.
  const Case cases[] = {
      {true, true, true, {UI_RENDER_COMMAND_IMAGE, UI_RENDER_COMMAND_SCISSOR_START, UI_RENDER_COMMAND_CUSTOM, UI_RENDER_COMMAND_BORDER, UI_RENDER_COMMAND_SCISSOR_END}},
      {true, false, true, {UI_RENDER_COMMAND_SCISSOR_START, UI_RENDER_COMMAND_IMAGE, UI_RENDER_COMMAND_BORDER, UI_RENDER_COMMAND_SCISSOR_END}},
      {false, true, true, {UI_RENDER_COMMAND_SCISSOR_START, UI_RENDER_COMMAND_CUSTOM, UI_RENDER_COMMAND_BORDER, UI_RENDER_COMMAND_SCISSOR_END}},
      {true, true, false, {UI_RENDER_COMMAND_IMAGE, UI_RENDER_COMMAND_CUSTOM, UI_RENDER_COMMAND_BORDER}},
  };
  for (const Case& k : cases) {
    LayHarness h;
    lay_begin_layout();
    UIElementDecl d = lay_row("E", 100, 100);
    // A background is set, yet none of the expected lists has a rectangle: an element with an
    // image or custom draw does not emit a separate one.
    d.background_color = UIColor{1, 1, 1, 1};
    d.corner_radius = UICornerRadii{2, 2, 2, 2};
    d.image_data = k.image ? &image : nullptr;
    d.custom_data = k.custom ? &custom : nullptr;
    d.clip_vertical = k.clip;
    d.border_color = UIColor{1, 0, 0, 1};
    d.border_left = 1;
    lay_leaf(d);
    UIRenderCommandArray cmds = lay_end_layout();
    EXPECT_EQ(lay_types(cmds), k.expect) << k.image << k.custom << k.clip;
  }
}

TEST(LayPlace, ScaledElementDrawsLargerButHitsUnscaled) {
  LayHarness h;
  lay_begin_layout();
  UIElementDecl d = lay_decl("S", lay_fixed(100), lay_fixed(50));
  d.background_color = UIColor{1, 1, 1, 1};
  d.has_transform = true;
  d.scale_x = d.scale_y = 2;
  lay_leaf(d);
  UIRenderCommandArray cmds = lay_end_layout();
  ASSERT_EQ(cmds.length, 1);
  // The drawn box runs from (-50, -25) to (150, 75), while the layout box stays (0, 0) to (100,
  // 50). The two pointer positions below are chosen around that difference.
  UIVec2 p = ui_transform_point(&cmds.items[0].transform, UIVec2{0, 0});
  EXPECT_FLOAT_EQ(p.x, -50);
  EXPECT_FLOAT_EQ(p.y, -25);
  UIElementHashItem* r = lay__get_hash_item(lay__current, lay_id("S").id);
  // Since the hit chain is the identity, the item is not marked as transformed, although the
  // declaration set has_transform.
  EXPECT_FALSE(r->has_transform);
  EXPECT_TRUE(ui_transform_is_identity(&r->inverse_world_hit));
  lay_set_pointer_state(UIVec2{120, 60}, false);  // inside the drawn box only
  EXPECT_FALSE(lay_pointer_over(lay_id("S")));
  lay_set_pointer_state(UIVec2{90, 40}, false);
  EXPECT_TRUE(lay_pointer_over(lay_id("S")));
}

TEST(LayPlace, ClipPathNodes) {
  LayHarness h;
  static UIClipPathDesc nine = {};
  // The count is one more than the eight points expected in the node, and the loop fills no more
  // than the array's maximum. Points are fractions of the box, here on an ellipse that touches its
  // sides.
  nine.point_count = 9;
  for (int i = 0; i < LAY_CLIP_PATH_MAX_POINTS; ++i) {
    f32 a = (f32)i * 6.2831853f / 8.0f;
    nine.points[i] = UIVec2{0.5f + 0.5f * cosf(a), 0.5f + 0.5f * sinf(a)};
  }
  // Two points make no polygon, so the radii decide: with 8 the path becomes a rounded box, and
  // with 0, as in the descriptor further down, there is no clip path at all.
  static UIClipPathDesc rounded = {2, {}, {}, {8, 8, 8, 8}};
  lay_begin_layout();
  UIElementDecl outer = lay_row("Outer", 100, 100);
  outer.clip_path = &rounded;
  lay_open(outer);
  UIElementDecl inner = lay_decl("Inner", lay_fixed(40), lay_fixed(40));
  inner.clip_path = &nine;
  inner.background_color = UIColor{1, 1, 1, 1};
  lay_leaf(inner);
  lay_close_element();
  static UIClipPathDesc two_points_no_radius = {2, {}, {}, {0, 0, 0, 0}};
  UIElementDecl ignored = lay_decl("NoClip", lay_fixed(10), lay_fixed(10));
  ignored.clip_path = &two_points_no_radius;
  lay_leaf(ignored);
  UIRenderCommandArray cmds = lay_end_layout();
  UIClipPathNodeArray nodes = lay_get_clip_path_nodes();
  ASSERT_EQ(nodes.length, 2);
  EXPECT_EQ(nodes.items[0].rounded, 1);
  EXPECT_EQ(nodes.items[0].point_count, 4);
  EXPECT_EQ(nodes.items[0].radii[0], 8);
  EXPECT_EQ(nodes.items[0].points[2].x, 100);
  // Parents are node numbers counted from 1, with 0 for none. Inner's parent 1 is thus items[0],
  // and the command's clip_path_index 2 is items[1].
  EXPECT_EQ(nodes.items[0].parent, 0);
  EXPECT_EQ(nodes.items[1].point_count, 8);  // the ninth point is ignored
  EXPECT_EQ(nodes.items[1].parent, 1);
  // The first point is (1, 0.5) of a 40 by 40 box at the origin, so its x is 40.
  EXPECT_FLOAT_EQ(nodes.items[1].points[0].x, 40);
  ASSERT_EQ(cmds.length, 1);
  EXPECT_EQ(cmds.items[0].clip_path_index, 2);
  // Index 3 is NoClip: the root container is 0, followed by Outer, Inner and NoClip in the order
  // of declaration.
  EXPECT_EQ(lay__current->elements.items[3].clip_path, nullptr);
}

// The test card: every box the card places, at 800 x 450.
TEST(LayPlace, TestCardBoxes) {
  LayHarness h;
  for (int frame = 0; frame < 2; ++frame) {  // the tooltip attaches by id: same result both passes
    lay_begin_layout();
    lay_test_card_declare();
    UIRenderCommandArray cmds = lay_end_layout();
    EXPECT_GT(cmds.length, 30);
  }
  // The streamed text is evaluated only if the expectation fails, so errors[0] is not touched
  // while the list is empty.
  EXPECT_TRUE(h.errors.empty()) << h.errors[0].text;
  struct Expect { const char* id; UIBox box; };
  // Zero can mean "not checked" here: x and y are skipped when both are 0, and a height of 0 is
  // skipped by itself. Backdrop's y of 0 is still checked because its x is not 0. Widths are
  // compared in every row.
  static const Expect expect[] = {
      {"Card", {0, 0, 800, 450}},
      {"SizingRow", {16, 16, 768, 76}},
      {"Fixed", {24, 24, 120, 60}},
      {"Grow", {0, 0, 160, 60}},
      {"WrapRow", {0, 0, 200, 0}},
      {"Popup", {450, 370, 200, 60}},
      {"Backdrop", {480, 0, 300, 40}},
  };
  for (const Expect& e : expect) {
    UIBox b = lay_box(e.id);
    SCOPED_TRACE(e.id);
    if (e.box.x != 0 || e.box.y != 0) {
      EXPECT_NEAR(b.x, e.box.x, 1e-3);
      EXPECT_NEAR(b.y, e.box.y, 1e-3);
    }
    EXPECT_NEAR(b.width, e.box.width, 1e-3);
    if (e.box.height != 0) {
      EXPECT_NEAR(b.height, e.box.height, 1e-3);
    }
  }
  // The tooltip hangs 4 below the grow box, centred on it.
  UIBox g = lay_box("Grow"), t = lay_box("Tooltip");
  EXPECT_NEAR(t.x + t.width / 2, g.x + g.width / 2, 1e-3);
  EXPECT_NEAR(t.y, g.y + g.height + 4, 1e-3);
}

// Bad numbers everywhere still give finite boxes and a finished pass.
TEST(LayPlace, BadNumbersGiveFiniteBoxes) {
  LayHarness h;
  // Each value goes through sizing, padding, offsets, radii and transforms at once. NaN matters
  // most, because every ordered comparison with it is false and an ordinary min or max clamp may
  // let it through.
  const f32 bad[] = {NAN, INFINITY, -INFINITY, -5, 1e38f, -1e38f};
  lay_begin_layout();
  UIElementDecl parent = lay_decl("P", lay_grow(), lay_grow());
  parent.layout_direction = LAY_WRAP_ROW;
  lay_open(parent);
  for (f32 v : bad) {
    UIElementDecl d = {};
    d.width = UISizingAxis{v, v, LAY_SIZING_GROW};
    d.height = UISizingAxis{v, v, LAY_SIZING_FIXED};
    d.padding_left = d.padding_top = v;
    d.child_gap = 65535;
    d.floating.offset = UIVec2{v, v};
    d.corner_radius = UICornerRadii{v, v, v, v};
    d.background_color = UIColor{1, 1, 1, 1};
    d.has_transform = true;
    d.scale_x = d.linear_a = d.perspective_x = d.translate_x = v;
    lay_open(d);
    UIElementDecl pct = {};
    pct.width = UISizingAxis{v, 0, LAY_SIZING_PERCENT};
    pct.child_offset = UIVec2{v, v};
    pct.clip_horizontal = true;
    lay_leaf(pct);
    lay_close_element();
  }
  lay_close_element();
  UIRenderCommandArray cmds = lay_end_layout();
  // Without at least one command the loop below would pass without checking anything.
  ASSERT_GT(cmds.length, 0);
  for (i32 i = 0; i < cmds.length; ++i) {
    UIBox b = cmds.items[i].box;
    EXPECT_TRUE(std::isfinite(b.x) && std::isfinite(b.y) && std::isfinite(b.width) && std::isfinite(b.height)) << i;
  }
  // Nothing is asserted after these calls; the point is that pointer and scroll updates return
  // when given NaN or infinity after such a pass.
  lay_set_pointer_state(UIVec2{NAN, INFINITY}, true);
  lay_update_scroll_containers(true, UIVec2{NAN, INFINITY}, NAN);
}
