// Element descriptions: the built layout declaration, its extension, transform terms, masks,
// shadows and gradient geometry.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/ui/ui_internal.h"
#include "os/core/os_log.h"

namespace {

// Records log lines from construction to destruction through a sink that holds this object's
// address, so an instance has to stay where it was built. Tests create it just before the calls
// whose messages they count.
struct Logs {
  std::vector<std::string> lines;
  static void sink(const LogSinkRecord* r, void* user) {
    ((Logs*)user)->lines.push_back(std::string(r->message, r->message_len));
  }
  Logs() { os_log_set_sink(sink, this); }
  ~Logs() { os_log_set_sink(nullptr, nullptr); }
  u32 count(const std::string& text) const {
    u32 n = 0;
    for (const std::string& l : lines) n += l.find(text) != std::string::npos;
    return n;
  }
};

// Starts from a zeroed description, so a test sees only the settings it adds itself. Minimum and
// maximum are both set to the requested size.
UIElementDesc fixed(const char* name, f32 w, f32 h) {
  UIElementDesc d = {};
  d.id = ui_id(name);
  d.width = UISizingAxis{w, w, LAY_SIZING_FIXED};
  d.height = UISizingAxis{h, h, LAY_SIZING_FIXED};
  return d;
}

// Declares a leaf element. It has to run between ui_begin_frame and ui_end_frame, and the
// configure call has to sit between open and close because it applies to the element that is open.
void element(const UIElementDesc& d) {
  lay_open_element();
  ui_configure(&d);
  lay_close_element();
}

// The static is created at the first call and shared by the tests that use it, so whatever the
// system keeps between frames carries over from one test to the next. Tests that count messages
// therefore rely on texts that no earlier test has triggered.
UISystem* system_once() {
  static UISystem* ui = ui_create(nullptr, nullptr);
  return ui;
}

}  // namespace

TEST(UIDecl, TransparentShadowedElementKeepsItsRectangle) {
  UISystem* ui = system_once();
  ui_begin_frame(ui, nullptr, 0.016f);
  UIElementDesc d = fixed("Shadowed", 100, 40);
  d.shadows[0] = UIBoxShadow{{0, 0, 0, 128}, 2, 3, 8, 1, 0};
  element(d);
  ui_end_frame(ui);
  UIRenderCommandArray cmds = ui_render_commands(ui);
  ASSERT_EQ(cmds.length, 1);
  EXPECT_EQ(cmds.items[0].command_type, UI_RENDER_COMMAND_RECTANGLE);
  // The description sets no background, yet the command carries alpha 1, and no_own_fill records
  // that this colour is not the element's own.
  EXPECT_FLOAT_EQ(cmds.items[0].data.rectangle.color.a, 1.0f);
  const UIElementExt* ext = (const UIElementExt*)cmds.items[0].user_data;
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(ext->tag, UI_ELEMENT_EXT_TAG);
  EXPECT_EQ(ext->shadow_count, 1u);
  EXPECT_EQ(ext->no_own_fill, 1u);
  // Both indices use -1 for none, because 0 is a valid index.
  EXPECT_EQ(ext->paint_index, -1);
  EXPECT_EQ(ext->backdrop_job, -1);
}

TEST(UIDecl, ElementsWithoutEffectsAllocateNothing) {
  UISystem* ui = system_once();
  ui_begin_frame(ui, nullptr, 0.016f);
  UIElementDesc d = fixed("Plain", 10, 10);
  d.background_color = UIColor{10, 20, 30, 255};
  // A margin is cut to a whole number, not rounded: 3.9 becomes 3. The percent width below also
  // loses its maximum of 7, which the declaration stores as 0.
  d.margin_left = 3.9f;
  d.width = UISizingAxis{0.5f, 7, LAY_SIZING_PERCENT};
  UIElementDecl decl = ui_decl_build(&d);
  UISystemInfo info;
  ui_get_info(ui, &info);
  EXPECT_EQ(info.frame_storage_used, 0u);
  EXPECT_EQ(decl.user_data, nullptr);
  EXPECT_EQ(decl.margin_left, 3);
  EXPECT_EQ(decl.width.max, 0.0f);
  EXPECT_FALSE(decl.has_transform);
  // Without a transform the linear terms stay zero instead of forming an identity, so they mean
  // something only when has_transform is set.
  EXPECT_EQ(decl.linear_a, 0.0f);
  EXPECT_EQ(decl.second_factor, 1.0f);
  ui_end_frame(ui);
}

TEST(UIDecl, ShadowSlotsAndCorners) {
  UISystem* ui = system_once();
  ui_begin_frame(ui, nullptr, 0.016f);
  const UIBoxShadow used = {{0, 0, 0, 255}, 1, 1, 4, 0, 0};
  // An empty slot 1 is passed over, a later gap ends the run, and at most four shadows count. 0x5
  // uses slots 1 and 3, so the gap at 2 leaves one; 0x6 starts at slot 2 and gives two; 0xB loses
  // slot 4 to the gap at 3.
  struct Row {
    const char* name;
    u32 used_mask;  // bit i: slot i + 1 used
    u32 expected;
  } rows[] = {{"five used", 0x1F, 4}, {"slots 1 and 3", 0x5, 1}, {"slots 2 and 3", 0x6, 2}, {"slot 1, 2, 4", 0xB, 2}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    UIElementDesc d = fixed("S", 10, 10);
    // The blur holds the slot's index, so a blur of 0 in the first built shadow proves that it
    // came from slot 1.
    for (u32 i = 0; i < UI_SHADOW_SLOTS; i++)
      if (r.used_mask & (1u << i)) d.shadows[i] = used, d.shadows[i].blur = (f32)i;
    UIElementDecl decl = ui_decl_build(&d);
    const UIElementExt* ext = (const UIElementExt*)decl.user_data;
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->shadow_count, r.expected);
    if (r.used_mask & 1) {
      EXPECT_EQ(ext->shadows[0].blur, 0.0f);
    }
  }
  UIElementDesc d = fixed("Cut", 10, 10);
  d.cut_corners[1] = 1;
  d.cut_corners[3] = 1;
  d.cut_corners[0] = 2;  // rounded
  d.cut_rounding = -3;
  d.outline_width = 2;
  UIElementDecl decl = ui_decl_build(&d);
  // Corner i sets bit i only when its value is 1: corners 1 and 3 give 2 + 8 = 10, while the 2 at
  // corner 0 adds nothing.
  EXPECT_EQ(decl.cut_corner_mask, 2u | 8u);
  EXPECT_EQ(decl.cut_rounding, 0.0f);
  EXPECT_TRUE(decl.outline);
  ASSERT_NE(decl.user_data, nullptr);
  EXPECT_EQ(((const UIElementExt*)decl.user_data)->cut_corner_mask, 10u);
  ui_end_frame(ui);
}

TEST(UIDecl, TransformTerms) {
  UISystem* ui = system_once();
  ui_begin_frame(ui, nullptr, 0.016f);
  const f32 pi = 3.14159265358979f;
  UIElementDesc d = fixed("T", 10, 10);
  d.transform.enabled = 1;
  d.transform.rotation = 30;
  d.transform.skew_x = 20;
  UIElementDecl decl = ui_decl_build(&d);
  // The expected matrix is the rotation times the skew, so a point is skewed first and rotated
  // after. Its first column (a, b) is the plain rotation (cos, sin); the second column adds
  // tan(20) times the first to (-sin, cos).
  f32 c = cosf(pi / 6), s = sinf(pi / 6), t = tanf(20 * pi / 180);
  EXPECT_NEAR(decl.linear_a, c, 1e-6);
  EXPECT_NEAR(decl.linear_b, s, 1e-6);
  EXPECT_NEAR(decl.linear_c, c * t - s, 1e-6);
  EXPECT_NEAR(decl.linear_d, c + s * t, 1e-6);
  // No scale was set, and the zeroed description still yields a factor of 1, not a collapsed
  // element.
  EXPECT_EQ(decl.scale_x, 1.0f);
  EXPECT_FALSE(decl.skew_clamped);
  // A skew of 95 degrees is clamped to 89.9.
  d = fixed("T", 10, 10);
  d.transform.enabled = 1;
  d.transform.skew_x = 95;
  decl = ui_decl_build(&d);
  EXPECT_TRUE(decl.skew_clamped);
  // The tangent is so steep here that an absolute tolerance would be far too tight for floats, so
  // the test compares the ratio with 1.
  EXPECT_NEAR(decl.linear_c / tanf(89.9f * pi / 180), 1.0f, 1e-3);  // 573, steep near 90
  // Rotate y 60 without perspective halves the width and adds no perspective row.
  d = fixed("T", 10, 10);
  d.transform.enabled = 1;
  d.transform.rotate_y = 60;
  decl = ui_decl_build(&d);
  // cos(60) = 0.5 shrinks x only, and y keeps its full length.
  EXPECT_NEAR(decl.linear_a, 0.5f, 1e-6);
  EXPECT_NEAR(decl.linear_d, 1.0f, 1e-6);
  EXPECT_EQ(decl.perspective_x, 0.0f);
  EXPECT_EQ(decl.perspective_y, 0.0f);
  // With a perspective distance the row is (sin ry cos rx A - sin rx B) / P, ...
  d.transform.rotate_x = 30;
  // The description still has its 60 degree rotation about y, so both tilts act here. The row
  // becomes 0.866 * 0.866 / 400 = 0.001875 for x and -0.5 / 400 = -0.00125 for y.
  d.transform.perspective = 400;
  decl = ui_decl_build(&d);
  f32 sy = sinf(pi / 3), cx = cosf(pi / 6), sx = sinf(pi / 6);
  EXPECT_NEAR(decl.perspective_x, sy * cx / 400, 1e-7);
  EXPECT_NEAR(decl.perspective_y, -sx / 400, 1e-7);
  EXPECT_NEAR(decl.linear_b, sx * sy, 1e-6);
  EXPECT_NEAR(decl.linear_d, cx, 1e-6);
  ui_end_frame(ui);
}

TEST(UIDecl, RotateYHalvesTheDrawnWidthAndSkewIsReportedOnce) {
  UISystem* ui = system_once();
  Logs logs;
  // Three identical frames show that the skew message is logged once for the element, not once a
  // frame.
  for (int frame = 0; frame < 3; frame++) {
    ui_begin_frame(ui, nullptr, 0.016f);
    UIElementDesc d = fixed("Tilted", 100, 40);
    d.background_color = UIColor{255, 255, 255, 255};
    d.transform.enabled = 1;
    d.transform.rotate_y = 60;
    element(d);
    UIElementDesc k = fixed("Sheared", 10, 10);
    k.background_color = UIColor{255, 255, 255, 255};
    k.transform.enabled = 1;
    k.transform.skew_x = 95;
    element(k);
    ui_end_frame(ui);
  }
  UIRenderCommandArray cmds = ui_render_commands(ui);
  ASSERT_GE(cmds.length, 1);
  const UIRenderCommand& cmd = cmds.items[0];
  // The command's box is the layout box before the transform, so both top corners are mapped
  // first. Taking their difference removes the pivot: 100 * cos(60) = 50.
  UIVec2 left = ui_transform_point(&cmd.transform, UIVec2{cmd.box.x, cmd.box.y});
  UIVec2 right = ui_transform_point(&cmd.transform, UIVec2{cmd.box.x + cmd.box.width, cmd.box.y});
  EXPECT_NEAR(right.x - left.x, 50.0f, 1e-3);
  EXPECT_EQ(logs.count("ui: ui_id(\"Sheared\") declares a skew of 90 degrees or more; clamped to 89.9"), 1u);
}

TEST(UIDecl, MaskStopsAreCutAndClamped) {
  UISystem* ui = system_once();
  ui_begin_frame(ui, nullptr, 0.016f);
  Logs logs;
  UIElementMask mask = {};
  mask.angle = 90;
  mask.stop_count = 20;
  // The count claims 20 stops but the array holds only UI_MASK_MAX_STOPS, so the loop is bounded
  // by the array and not by stop_count.
  for (u32 i = 0; i < UI_MASK_MAX_STOPS; i++) mask.stops[i] = UIMaskStop{(f32)i / 15, 0, 0.5f};
  UIElementDesc d = fixed("Masked", 10, 10);
  d.mask = &mask;
  UIElementDecl decl = ui_decl_build(&d);
  ASSERT_NE(decl.mask, nullptr);
  EXPECT_EQ(((const UIElementMask*)decl.mask)->stop_count, 16u);
  EXPECT_EQ(((const u32*)decl.mask)[1], 16u);  // the layout reads the count from the second word
  EXPECT_EQ(logs.count("ui: a mask has 20 stops, more than UI_MASK_MAX_STOPS (16): the last 4 are dropped"), 1u);
  mask.stop_count = 3;
  mask.stops[0].value = 1.5f;
  mask.stops[1].value = -0.2f;
  mask.stops[2].value = NAN;
  // The description holds a pointer to the mask, so the edits above reach this build without
  // assigning it again. Values are clamped to 0..1, and NaN, which fails ordinary comparisons, has
  // to come out as 0.
  decl = ui_decl_build(&d);
  const UIElementMask* built = (const UIElementMask*)decl.mask;
  EXPECT_EQ(built->stops[0].value, 1.0f);
  EXPECT_EQ(built->stops[1].value, 0.0f);
  EXPECT_EQ(built->stops[2].value, 0.0f);
  mask.stop_count = 0;
  EXPECT_EQ(ui_decl_build(&d).mask, nullptr);
  // Clip polygons: 3+ points or a radius; more than 8 points cut to 8.
  UIElementDesc p = fixed("Poly", 10, 10);
  p.clip.point_count = 12;
  decl = ui_decl_build(&p);
  ASSERT_NE(decl.clip_path, nullptr);
  EXPECT_EQ(decl.clip_path->point_count, 8);
  p.clip.point_count = 2;
  EXPECT_EQ(ui_decl_build(&p).clip_path, nullptr);
  // The two points are still set, so it is the radius alone that brings the clip path back.
  p.clip.radii[2] = 4;
  EXPECT_NE(ui_decl_build(&p).clip_path, nullptr);
  ui_end_frame(ui);
}

TEST(UIDecl, GradientGeometryAndStops) {
  UIPaintSpec lin = {};
  lin.kind = UI_PAINT_LINEAR;
  lin.angle = 45;
  f32 g[4];
  // The sizes passed are half extents, here those of a 100 x 50 box. The length is 2 * (50 * sin
  // 45 + 25 * cos 45) = 106.07, and the direction is (sin, -cos), so angle 0 points up with y
  // growing downwards.
  EXPECT_NEAR(ui_gradient_geometry(&lin, 50, 25, g), 75 * sqrtf(2), 1e-3);
  EXPECT_NEAR(g[0], sqrtf(0.5f), 1e-6);
  EXPECT_NEAR(g[1], -sqrtf(0.5f), 1e-6);
  lin.angle = 0;
  // An empty box gets a length of 1e-4 instead of 0.
  EXPECT_NEAR(ui_gradient_geometry(&lin, 0, 0, g), 1e-4f, 1e-9);
  UIPaintSpec rad = {};
  rad.kind = UI_PAINT_RADIAL;
  rad.size = UI_RADIAL_FARTHEST_CORNER;
  // With no centre given the middle is used. The ellipse keeps the box's proportions and passes
  // through the corner, so each half extent is multiplied by the square root of 2.
  EXPECT_NEAR(ui_gradient_geometry(&rad, 50, 25, g), 50 * sqrtf(2), 1e-3);
  EXPECT_NEAR(g[3], 25 * sqrtf(2), 1e-3);
  // A centre at 0.25, 0.5 of the 100 x 50 box lies 25 from the left, 75 from the right and 25 from
  // top and bottom. The circle rows take the nearest or farthest of those sides, or a corner
  // distance such as sqrt(75² + 25²) = 79.06. With the centre on the top edge the closest vertical
  // side is 0 away, and the radius is held at 1e-4.
  struct Row {
    u32 circle;
    i32 size;
    f32 cx, cy, rx, ry;
  } rows[] = {
      {1, UI_RADIAL_CLOSEST_SIDE, 0.25f, 0.5f, 25, 25},
      {1, UI_RADIAL_FARTHEST_SIDE, 0.25f, 0.5f, 75, 75},
      {1, UI_RADIAL_FARTHEST_CORNER, 0.25f, 0.5f, sqrtf(75 * 75 + 25 * 25), sqrtf(75 * 75 + 25 * 25)},
      {1, UI_RADIAL_CLOSEST_CORNER, 0.25f, 0.5f, sqrtf(25 * 25 + 25 * 25), sqrtf(25 * 25 + 25 * 25)},
      {0, UI_RADIAL_CLOSEST_SIDE, 0.25f, 0.0f, 25, 1e-4f},
      {0, UI_RADIAL_FARTHEST_SIDE, 0.25f, 0.0f, 75, 50},
  };
  for (const Row& r : rows) {
    rad.circle = r.circle;
    rad.size = r.size;
    rad.has_center = 1;
    rad.center_x = r.cx;
    rad.center_y = r.cy;
    ui_gradient_geometry(&rad, 50, 25, g);
    EXPECT_NEAR(g[2], r.rx, 1e-3);
    EXPECT_NEAR(g[3], r.ry, 1e-3);
  }
  UISystem* ui = system_once();
  Logs logs;
  UIPaintSpec many = {};
  // A gradient without stops still counts as one.
  EXPECT_EQ(ui_gradient_stop_count(ui, &many), 1u);
  many.stop_count = 20;
  EXPECT_EQ(ui_gradient_stop_count(ui, &many), 16u);
  // The second call has to cut the count again, but silently: the message is expected once.
  EXPECT_EQ(ui_gradient_stop_count(ui, &many), 16u);
  EXPECT_EQ(logs.count("ui: a gradient has 20 stops, more than UI_GRADIENT_MAX_STOPS (16): the last 4 are dropped"), 1u);
}

TEST(UIDecl, MaskValueInterpolates) {
  const f32 pos[3] = {0.2f, 0.5f, 0.5f};
  const f32 val[3] = {0.0f, 1.0f, 0.25f};
  // 0.35 lies halfway between the stops at 0.2 and 0.5 and gives 0.5. Two stops share position
  // 0.5, and the later one wins with 0.25. Positions outside the stops take the value of the
  // nearest end.
  struct Row {
    f32 at, value;
  } rows[] = {{-1, 0}, {0.2f, 0}, {0.35f, 0.5f}, {0.5f, 0.25f}, {2, 0.25f}};
  for (const Row& r : rows) EXPECT_NEAR(ui_mask_value_at(pos, val, 3, r.at), r.value, 1e-6) << r.at;
}

namespace {

// A small xorshift generator: the same seed replays the same draws, which lets one tree be
// declared in several ways. The state must not be zero, since shifts and xors would keep it at
// zero for good.
struct Rng {
  u64 s;
  u32 next() {
    s ^= s << 13, s ^= s >> 7, s ^= s << 17;
    return (u32)(s >> 16);
  }
  // The list must not be empty, because its size is the divisor.
  f32 pick(const std::vector<f32>& v) { return v[next() % v.size()]; }
};

// A descriptor of the boxes the game declares most (sizes, padding, gap, alignment, direction,
// margins, colours, corners, borders, floating), with out-of-range, negative, huge and not-finite
// values; one in eight carries an effect or a setting of another kind (clipping among them).
UIElementDesc random_box(Rng& g, u32 index) {
  // Repeated entries in these lists act as weights: a fixed size is drawn twice as often as the
  // other sizing kinds, and a small value is 0 in two of nine draws.
  const std::vector<f32> sizes = {0, 5, 20, 64, 300, -4, 1e12f, NAN, INFINITY};
  const std::vector<f32> small = {0, 0, 1, 2.5f, 8, -3, 1e10f, NAN, -INFINITY};
  const std::vector<f32> channel = {0, 40, 255, 0.5f, -1, NAN};
  const std::vector<i32> kinds = {LAY_SIZING_FIT, LAY_SIZING_GROW, LAY_SIZING_FIXED, LAY_SIZING_FIXED, -1, 5};
  UIElementDesc d = {};
  // One box in five gets no id, so a later lookup by its index should find nothing, whichever way
  // it was configured.
  if (g.next() % 5) d.id = ui_idi("Box", index);
  // Braced initialisers are evaluated from left to right, so these draws have a fixed order. The
  // minimum may exceed the maximum.
  d.width = UISizingAxis{g.pick(sizes), g.pick(sizes), kinds[g.next() % kinds.size()]};
  d.height = UISizingAxis{g.pick(sizes), g.pick(sizes), kinds[g.next() % kinds.size()]};
  d.padding_left = g.pick(small), d.padding_right = g.pick(small);
  d.padding_top = g.pick(small), d.padding_bottom = g.pick(small);
  d.child_gap = (u16)(g.next() % 3 * 4);
  // Subtracting 1 after the cast starts the draws below zero: -1 to 3 for x, -1 to 4 for y and for
  // the direction.
  d.child_alignment_x = (i32)(g.next() % 5) - 1, d.child_alignment_y = (i32)(g.next() % 6) - 1;
  d.layout_direction = (i32)(g.next() % 6) - 1;
  d.margin_left = g.pick(small), d.margin_right = g.pick(small);
  d.margin_top = g.pick(small), d.margin_bottom = g.pick(small);
  d.background_color = UIColor{g.pick(channel), g.pick(channel), g.pick(channel), g.pick(channel)};
  d.corner_radius = UICornerRadii{g.pick(small), g.pick(small), g.pick(small), g.pick(small)};
  d.cut_rounding = g.pick(small);
  d.border_color = UIColor{g.pick(channel), g.pick(channel), g.pick(channel), g.pick(channel)};
  if (g.next() % 2) {
    d.border_left = g.pick(small), d.border_right = g.pick(small);
    d.border_top = g.pick(small), d.border_bottom = g.pick(small);
  }
  if (g.next() % 4 == 0) d.border_between_children = g.pick(small);
  // Zero in two draws of three, otherwise 1 to 3.
  d.border_overlay = g.next() % 3 == 0 ? 1 + g.next() % 3 : 0;
  d.pointer_mode = (i32)(g.next() % 3);
  const std::vector<i32> attach = {0, 0, 0, 0, 0, 9, -1, LAY_ATTACH_TO_PARENT, LAY_ATTACH_TO_ELEMENT_WITH_ID, LAY_ATTACH_TO_ROOT};
  d.floating.attach_to = attach[g.next() % attach.size()];  // out of range: not floating
  // The values 9 and -1 also enter here, so some boxes carry filled floating fields although they
  // do not float; those fields must then have no effect.
  if (d.floating.attach_to != 0) {
    d.floating.offset = UIVec2{(g.next() % 2 ? -1.0f : 1.0f) * g.pick(sizes), (g.next() % 2 ? -1.0f : 1.0f) * g.pick(small)};
    d.floating.expand = UIVec2{g.pick(small), g.pick(small)};
    d.floating.z_index = (i16)(g.next() % 3);
    d.floating.element_attach_point = (i32)(g.next() % 11) - 1;
    d.floating.parent_attach_point = (i32)(g.next() % 11) - 1;
    d.floating.pointer_capture_mode = (i32)(g.next() % 2);
    d.floating.clip_to = (i32)(g.next() % 2);
    d.floating.keep_on_screen = (i32)(g.next() % 2);
  }
  // Draws 0 to 4 each change the box in one way, and 5 to 7 leave it as it is.
  switch (g.next() % 8) {
    case 0: d.shadows[0] = UIBoxShadow{{0, 0, 0, 100}, 1, 2, 3, 0, 0}; break;
    case 1:
      d.clip_vertical = 1 + g.next() % 2, d.clip_horizontal = g.next() % 2;
      d.no_scroll_horizontal = g.next() % 2, d.no_scroll_vertical = g.next() % 3;
      d.child_offset_x = -g.pick(sizes), d.child_offset_y = g.pick(small);
      break;
    case 2: d.has_opacity = 1, d.opacity = 0.5f; break;
    // Only the kind and the minimum are replaced, so the maximum keeps its random value.
    case 3: d.width.kind = LAY_SIZING_PERCENT, d.width.min = 0.5f; break;
    case 4: {  // an id and sizes, nothing else
      UIElementDesc sized = {};
      sized.id = d.id, sized.width = d.width, sized.height = d.height;
      // A percent height also sends this sizing kind through ui_configure_sized.
      if (g.next() % 4 == 0) sized.height = UISizingAxis{0.25f, 0, LAY_SIZING_PERCENT};
      d = sized;
      break;
    }
    default: break;
  }
  return d;
}

// Whether a descriptor is one of random_box's boxes of an id and sizes only.
bool sizes_only(const UIElementDesc& d) {
  // The comparison is by bytes, so a NaN size matches its own copy where == would fail. A mismatch
  // only selects another way to configure the box, and that way has to give the same result.
  UIElementDesc sized = {};
  sized.id = d.id, sized.width = d.width, sized.height = d.height;
  return memcmp(&sized, &d, sizeof d) == 0;
}

// The three ways to configure a descriptor: ui_configure, the built declaration, and
// ui_configure_sized or ui_configure_box for one whose sizes or plain box's fields say all of
// (ui_configure for the others).
enum How { HOW_CONFIGURE, HOW_DECL, HOW_BOX };

// Copies just the fields a plain box has; shadows, clipping, opacity and floating are lost, so the
// caller has to rule them out first. A field added to UIBoxDesc needs a line here, or the box path
// would differ from the others whenever the field is set.
UIBoxDesc box_of(const UIElementDesc& d) {
  UIBoxDesc b = {};
  b.id = d.id;
  b.width = d.width, b.height = d.height;
  b.padding_left = d.padding_left, b.padding_right = d.padding_right;
  b.padding_top = d.padding_top, b.padding_bottom = d.padding_bottom;
  b.child_gap = d.child_gap;
  b.child_alignment_x = d.child_alignment_x, b.child_alignment_y = d.child_alignment_y;
  b.layout_direction = d.layout_direction;
  b.margin_left = d.margin_left, b.margin_right = d.margin_right;
  b.margin_top = d.margin_top, b.margin_bottom = d.margin_bottom;
  b.background_color = d.background_color;
  b.corner_radius = d.corner_radius;
  b.cut_rounding = d.cut_rounding;
  b.border_color = d.border_color;
  b.border_left = d.border_left, b.border_right = d.border_right;
  b.border_top = d.border_top, b.border_bottom = d.border_bottom;
  b.border_between_children = d.border_between_children;
  b.border_overlay = d.border_overlay;
  b.pointer_mode = d.pointer_mode;
  return b;
}

// Declares up to five children a level, four levels deep, each followed by its own subtree. The
// draws do not depend on how, so one seed gives the same tree for every way of configuring it. The
// index is shared through the recursion and keeps the ids distinct.
void random_tree(Rng& g, u32& index, u32 depth, How how) {
  u32 children = depth < 4 ? g.next() % 6 : 0;
  for (u32 i = 0; i < children; i++) {
    UIElementDesc d = random_box(g, index++);
    lay_open_element();
    bool floating = d.floating.attach_to >= LAY_ATTACH_TO_PARENT && d.floating.attach_to <= LAY_ATTACH_TO_ROOT;
    // Testing clip_vertical is enough to detect clipping, since random_box sets it to 1 or 2
    // whenever it sets any clip field. A percent width remains a plain box because UIBoxDesc
    // carries the sizes.
    bool box_only = d.shadows[0].color.a == 0 && !d.clip_vertical && !d.has_opacity && !floating;  // random_box's other settings
    if (how == HOW_DECL) {
      UIElementDecl decl = ui_decl_build(&d);
      lay_configure_open_element_owned(&decl);
    } else if (how == HOW_BOX && sizes_only(d)) {
      ui_configure_sized(d.id, d.width, d.height);
    } else if (how == HOW_BOX && box_only) {
      UIBoxDesc b = box_of(d);
      ui_configure_box(&b);
    } else {
      ui_configure(&d);
    }
    // The recursion runs before the close, so the new elements become children of this one.
    random_tree(g, index, depth + 1, how);
    lay_close_element();
  }
}

// Declares one seeded frame and returns its commands as raw bytes, copied out so that they outlive
// the next frame. Pointers such as user_data are part of those bytes, so two frames match only if
// their extensions also land at the same addresses.
std::vector<u8> frame_bytes(UISystem* ui, u64 seed, How how, std::vector<UIElementData>* boxes) {
  ui_begin_frame(ui, nullptr, 0.016f);
  lay_set_layout_dimensions(800, 450);
  Rng g{seed};
  u32 index = 0;
  random_tree(g, index, 0, how);
  ui_end_frame(ui);
  UIRenderCommandArray cmds = ui_render_commands(ui);
  std::vector<u8> bytes((const u8*)cmds.items, (const u8*)(cmds.items + cmds.length));
  boxes->clear();
  // After the walk, index is the number of elements declared. Boxes without an id are looked up
  // too, which keeps entry i tied to descriptor i.
  for (u32 i = 0; i < index; i++) boxes->push_back(lay_get_element_data(ui_idi("Box", i)));
  return bytes;
}

}  // namespace

// ui_configure, and ui_configure_box for the plain boxes, give what the layout's configure gives
// for the declaration ui_decl_build makes of the same descriptor: the same commands, byte for
// byte, and the same boxes, over random trees.
TEST(UIDecl, ConfiguringMatchesTheBuiltDeclaration) {
  UISystem* ui = system_once();
  // The seeds start at 1 and are multiplied by an odd constant, so no product wraps to the zero
  // state the generator cannot leave.
  for (u64 seed = 1; seed <= 300; seed++) {
    std::vector<UIElementData> built;
    frame_bytes(ui, seed * 0x9E3779B97F4A7C15ull, HOW_DECL, &built);  // the ids' records exist in the frames below
    std::vector<u8> b = frame_bytes(ui, seed * 0x9E3779B97F4A7C15ull, HOW_DECL, &built);
    for (How how : {HOW_CONFIGURE, HOW_BOX}) {
      std::vector<UIElementData> direct;
      std::vector<u8> a = frame_bytes(ui, seed * 0x9E3779B97F4A7C15ull, how, &direct);
      // Sizes are compared first, so a differing number of commands is reported apart from
      // differing contents.
      ASSERT_EQ(a.size(), b.size()) << "seed " << seed << " how " << how;
      ASSERT_TRUE(a == b) << "seed " << seed << " how " << how;
      ASSERT_EQ(direct.size(), built.size());
      for (size_t i = 0; i < direct.size(); i++) {
        ASSERT_EQ(direct[i].found, built[i].found) << "seed " << seed << " how " << how << " box " << i;
        // Compared by bytes because the descriptors contain NaN and infinite values, and a NaN
        // coordinate would never equal itself.
        ASSERT_EQ(memcmp(&direct[i].box, &built[i].box, sizeof(UIBox)), 0)
            << "seed " << seed << " how " << how << " box " << i;
      }
    }
  }
}
