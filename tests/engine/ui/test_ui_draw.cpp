// The render-command walk: quad records for a table of commands, staging overflow, batches and
// variants, clip dropping and the clip stack (its overflow rule), clip-path record overflow and
// non-finite declarations.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "engine/ui/ui_draw.h"
#include "engine/ui/ui_internal.h"
#include "os/core/os_log.h"

namespace {

struct Logs {
  std::vector<std::string> lines;
  static void sink(const LogSinkRecord* r, void* user) { ((Logs*)user)->lines.push_back(std::string(r->message, r->message_len)); }
  Logs() { os_log_set_sink(sink, this); }
  ~Logs() { os_log_set_sink(nullptr, nullptr); }
  u32 count(const std::string& text) const {
    u32 n = 0;
    for (const std::string& l : lines) n += l.find(text) != std::string::npos;
    return n;
  }
};

UISystem* g_ui_override = nullptr;

UISystem* the_ui() {
  static UISystem* ui = ui_create(nullptr, nullptr);
  return g_ui_override ? g_ui_override : ui;
}

UIElementDesc box(const char* name, u32 index, f32 w, f32 h) {
  UIElementDesc d = {};
  d.id = ui_idi(name, index);
  d.width = UISizingAxis{w, w, LAY_SIZING_FIXED};
  d.height = UISizingAxis{h, h, LAY_SIZING_FIXED};
  d.background_color = UIColor{200, 100, 50, 255};
  return d;
}

void leaf(const UIElementDesc& d) {
  lay_open_element();
  ui_configure(&d);
  lay_close_element();
}

// Lays out one frame through `declare` and walks it.
template <typename F>
const UIWalkResult* frame(F declare, f32 scale = 1) {
  UISystem* ui = the_ui();
  ui_begin_frame(ui, nullptr, 0.016f);
  ui->scale = scale;  // the window's ratio; no window in these tests
  lay_set_layout_dimensions(800, 450);
  ui->width = 800, ui->height = 450;
  declare();
  ui_end_frame(ui);
  ui_draw_commands(ui, ui_render_commands(ui));
  return ui_walk_result(ui);
}

f64 srgb_decode(f64 c) {  // IEC 61966-2-1
  c /= 255;
  return c <= 0.04045 ? c / 12.92 : pow((c + 0.055) / 1.055, 2.4);
}

bool all_finite(const UIWalkResult* r) {
  for (u32 i = 0; i < r->quad_count; i++)
    for (f32 v : r->quads[i].w)
      if (!std::isfinite(v)) return false;
  return true;
}

}  // namespace

TEST(UIDraw, ColourConversionFollowsTheSrgbCurve) {
  for (int c = 0; c <= 255; c++) EXPECT_NEAR(ui_color_linear((f32)c), srgb_decode(c), 2e-6 + 1e-5 * srgb_decode(c)) << c;
  EXPECT_EQ(ui_color_linear(NAN), 0.0f);
}

TEST(UIDraw, QuadRecordsOfFillsBordersShadowsAndImages) {
  const UIWalkResult* r = frame([] {
    UIElementDesc a = box("Fill", 0, 100, 20);
    a.corner_radius = UICornerRadii{50, 50, 50, 50};
    a.has_opacity = 1;
    a.opacity = 0.5f;
    leaf(a);
    UIElementDesc b = box("Bordered", 0, 40, 30);
    b.border_color = UIColor{0, 0, 255, 255};
    b.border_left = 1, b.border_right = 2, b.border_top = 3, b.border_bottom = 4;
    b.transform.enabled = 1;
    b.transform.scale_x = 2, b.transform.scale_y = 3;
    leaf(b);
    UIElementDesc c = box("Shadowed", 0, 50, 50);
    c.shadows[0] = UIBoxShadow{{0, 0, 0, 255}, 3, 4, 10, 2, 0};
    c.shadows[1] = UIBoxShadow{{255, 0, 0, 128}, 0, 0, 6, 1, 1};
    leaf(c);
    UIElementDesc d = box("Image", 0, 16, 16);
    d.background_color = UIColor{};
    d.image_data = (void*)(uintptr_t)0x1234;
    leaf(d);
  }, 1.5f);
  ASSERT_TRUE(all_finite(r));
  ASSERT_EQ(r->quad_count, 1u + 2u + 3u + 1u);
  const UIQuadInstance& fill = r->quads[0];
  EXPECT_FLOAT_EQ(fill.w[0], 0);
  EXPECT_FLOAT_EQ(fill.w[2], 150);  // 100 x 1.5
  EXPECT_FLOAT_EQ(fill.w[3], 30);
  EXPECT_NEAR(fill.w[4], srgb_decode(200), 1e-5);
  EXPECT_NEAR(fill.w[5], srgb_decode(100), 1e-5);
  EXPECT_NEAR(fill.w[7], 0.5f, 1e-6);
  for (u32 i = 8; i < 12; i++) EXPECT_FLOAT_EQ(fill.w[i], 10 * 1.5f);  // 50 on 100 x 20 -> 10
  EXPECT_EQ(fill.w[16], 0);
  EXPECT_EQ(fill.w[28], 1);
  EXPECT_EQ(fill.w[31], 1);
  // The scaled element's fill, then its border: widths times the axis scales and the UI scale.
  const UIQuadInstance& border = r->quads[2];
  EXPECT_FLOAT_EQ(border.w[2], 40 * 2 * 1.5f);
  EXPECT_FLOAT_EQ(border.w[12], 1 * 2 * 1.5f);
  EXPECT_FLOAT_EQ(border.w[13], 2 * 2 * 1.5f);
  EXPECT_FLOAT_EQ(border.w[14], 3 * 3 * 1.5f);
  EXPECT_FLOAT_EQ(border.w[15], 4 * 3 * 1.5f);
  // Outer shadow, fill, inset shadow.
  const UIQuadInstance& outer = r->quads[3];
  EXPECT_EQ(outer.w[16], 1);
  EXPECT_FLOAT_EQ(outer.w[20], 3 * 1.5f);
  EXPECT_FLOAT_EQ(outer.w[21], 4 * 1.5f);
  EXPECT_FLOAT_EQ(outer.w[22], 10 * 1.5f / 2);
  EXPECT_FLOAT_EQ(outer.w[23], 2 * 1.5f);
  EXPECT_EQ(r->quads[4].w[16], 0);
  const UIQuadInstance& inset = r->quads[5];
  EXPECT_EQ(inset.w[16], 2);
  EXPECT_NEAR(inset.w[7], 128 / 255.0f, 1e-6);
  EXPECT_FLOAT_EQ(inset.w[22], 3 * 1.5f);
  // The image: its own batch with the texture, untinted.
  const UIQuadInstance& image = r->quads[6];
  EXPECT_NEAR(image.w[4], 1.0f, 1e-6);
  EXPECT_EQ(image.w[7], 1.0f);
  bool found = false;
  for (u32 i = 0; i < r->batch_count; i++) {
    const UIDrawBatch& b = r->batches[i];
    if (b.texture == 0x1234) {
      found = true;
      EXPECT_EQ(b.direct, 1u);
      EXPECT_EQ(b.count, 1u);
    }
    if (b.first <= 3 && 3 < b.first + b.count) {
      EXPECT_EQ(b.vertices, 24u);  // a run with shadows
    }
  }
  EXPECT_TRUE(found);
}

TEST(UIDraw, TransformAndPerspectiveTerms) {
  const UIWalkResult* r = frame([] {
    UIElementDesc a = box("Rotated", 0, 100, 40);
    a.transform.enabled = 1;
    a.transform.rotation = 30;
    leaf(a);
    UIElementDesc b = box("Tilted", 0, 100, 40);
    b.transform.enabled = 1;
    b.transform.rotate_x = 30;
    b.transform.perspective = 500;
    leaf(b);
  }, 1.5f);
  ASSERT_EQ(r->quad_count, 2u);
  const UIQuadInstance& rot = r->quads[0];
  EXPECT_NEAR(rot.w[28], cosf(0.5235988f), 1e-5);
  EXPECT_NEAR(rot.w[29], sinf(0.5235988f), 1e-5);
  EXPECT_NEAR(rot.w[30], -sinf(0.5235988f), 1e-5);
  EXPECT_EQ(rot.w[36], 0);
  EXPECT_EQ(rot.w[38], 0);
  // The quad's corners through its terms land where the command's transform puts them (x 1.5).
  UIRenderCommandArray cmds = ui_render_commands(the_ui());
  for (u32 q = 0; q < 2; q++) {
    const UIQuadInstance& quad = r->quads[q];
    const UIRenderCommand& cmd = cmds.items[q];
    for (u32 corner = 0; corner < 4; corner++) {
      f32 lx = cmd.box.x + (corner & 1 ? cmd.box.width : 0), ly = cmd.box.y + (corner & 2 ? cmd.box.height : 0);
      UIVec2 want = ui_transform_point(&cmd.transform, UIVec2{lx, ly});
      f32 cx = quad.w[0] + (corner & 1 ? quad.w[2] : 0), cy = quad.w[1] + (corner & 2 ? quad.w[3] : 0);
      f32 wq = cx * quad.w[36] + cy * quad.w[37] + 1 + quad.w[38];
      EXPECT_NEAR((cx * quad.w[28] + cy * quad.w[30]) / wq, want.x * 1.5f, 2e-2) << q << " " << corner;
      EXPECT_NEAR((cx * quad.w[29] + cy * quad.w[31]) / wq, want.y * 1.5f, 2e-2) << q << " " << corner;
    }
  }
  EXPECT_NE(r->quads[1].w[37], 0);
}

TEST(UIDraw, StagingOverflowFlushesAndDrawsEverything) {
  UIInitDesc desc = {};
  desc.max_elements = 10000;
  static UISystem* big = ui_create(&desc, nullptr);
  g_ui_override = big;
  Logs logs;
  const UIWalkResult* r = frame([] {
    lay_open_element();
    UIElementDesc root = {};
    root.id = ui_id("Root");
    root.layout_direction = LAY_STACKED;
    ui_configure(&root);
    for (u32 i = 0; i < 8193; i++) leaf(box("R", i, 2, 2));
    lay_close_element();
  });
  EXPECT_EQ(r->quad_count, 8193u);
  EXPECT_EQ(r->batch_count, 2u);
  EXPECT_EQ(r->staging_overflows, 1u);
  EXPECT_EQ(logs.count("ui quad staging overflow, flushing batch"), 1u);
  g_ui_override = nullptr;
}

TEST(UIDraw, ClipsAreDroppedWhenTheQuadIsInsideAndKeptOtherwise) {
  const UIWalkResult* r = frame([] {
    lay_open_element();
    UIElementDesc row = {};
    row.id = ui_id("Row");
    ui_configure(&row);
    for (u32 k = 0; k < 2; k++) {
      lay_open_element();
      UIElementDesc clip = box("Clip", k, 100, 100);
      clip.background_color = UIColor{};
      clip.padding_left = clip.padding_top = k == 0 ? 25.0f : 0.0f;
      clip.clip.radii[0] = clip.clip.radii[1] = clip.clip.radii[2] = clip.clip.radii[3] = 10;
      ui_configure(&clip);
      leaf(box("Child", k, 30, 30));  // inside its only clip, then reaching into the rounded corner
      lay_close_element();
    }
    lay_close_element();
  });
  ASSERT_NE(r->clip_records, nullptr);
  ASSERT_EQ(r->quad_count, 2u);
  EXPECT_EQ(ui_quad_variant(&r->quads[0]), UI_QUAD_VARIANT_SURFACE);
  EXPECT_EQ(r->quads[0].w[16], 0);
  EXPECT_EQ(ui_quad_variant(&r->quads[1]), UI_QUAD_VARIANT_SURFACE_CLIP);
}

TEST(UIDraw, DeepClipChainKeepsItsClip) {
  const UIWalkResult* r = frame([] {
    for (u32 i = 0; i < 17; i++) {
      lay_open_element();
      UIElementDesc d = box("Nest", i, 300 - (f32)i, 300 - (f32)i);
      d.background_color = UIColor{};
      d.clip.radii[3] = 1;
      if (i == 16) d.padding_left = d.padding_top = 50;
      ui_configure(&d);
    }
    leaf(box("Deep", 0, 10, 10));
    for (u32 i = 0; i < 17; i++) lay_close_element();
  });
  ASSERT_EQ(r->clip_record_count, 17u);
  ASSERT_EQ(r->quad_count, 1u);
  EXPECT_EQ(floorf(r->quads[0].w[16] * 0.25f + 0.01f), 17.0f) << "past 16 tested records the chain keeps its clip";
}

TEST(UIDraw, ShortClipChainInsideDropsItsClip) {
  const UIWalkResult* r = frame([] {
    for (u32 i = 0; i < 16; i++) {
      lay_open_element();
      UIElementDesc d = box("Nest16", i, 300 - (f32)i, 300 - (f32)i);
      d.background_color = UIColor{};
      d.clip.radii[3] = 1;
      if (i == 15) d.padding_left = d.padding_top = 50;
      ui_configure(&d);
    }
    leaf(box("Deep16", 0, 10, 10));
    for (u32 i = 0; i < 16; i++) lay_close_element();
  });
  ASSERT_EQ(r->quad_count, 1u);
  EXPECT_EQ(r->quads[0].w[16], 0);
}

TEST(UIDraw, FullClipStackKeepsOuterScissors) {
  const UIWalkResult* r = frame([] {
    for (u32 i = 0; i < 40; i++) {
      lay_open_element();
      UIElementDesc d = box("Scissor", i, 400 - 2 * (f32)i, 400 - 2 * (f32)i);
      d.background_color = UIColor{};
      d.padding_left = 1;
      d.padding_top = 1;
      d.clip_horizontal = d.clip_vertical = 1;
      ui_configure(&d);
      if (i == 30) {
        // Children of the 31st clip: after the ignored deeper clips, a late sibling.
        lay_open_element();
        UIElementDesc ignored = box("Ignored", 0, 300, 300);
        ignored.background_color = UIColor{};
        ignored.clip_horizontal = ignored.clip_vertical = 1;
        ui_configure(&ignored);
        lay_open_element();
        UIElementDesc deeper = box("Deeper", 0, 300, 300);
        deeper.background_color = UIColor{};
        deeper.clip_horizontal = deeper.clip_vertical = 1;
        ui_configure(&deeper);
        lay_close_element();
        lay_close_element();
        leaf(box("Late", 0, 500, 500));
        break;
      }
    }
    for (u32 i = 0; i <= 30; i++) lay_close_element();
  });
  ASSERT_GE(r->batch_count, 1u);
  const UIDrawBatch& last = r->batches[r->batch_count - 1];
  // The 31st clip (entry 31) is 400 - 60 = 340 wide at x = 30; the late sibling keeps it.
  EXPECT_FLOAT_EQ(last.scissor[0], 30);
  EXPECT_FLOAT_EQ(last.scissor[2], 340);
}

TEST(UIDraw, ClipPathOverflowDrawsUnclippedOnceThenClips) {
  UISystem* ui = the_ui();
  Logs logs;
  auto declare = [] {
    lay_open_element();
    UIElementDesc root = {};
    root.id = ui_id("Many");
    root.layout_direction = LAY_STACKED;
    ui_configure(&root);
    for (u32 i = 0; i < 257; i++) {
      UIElementDesc d = box("Clipped", i, 8, 8);
      d.clip.radii[0] = 2;
      leaf(d);
    }
    lay_close_element();
  };
  ui_set_clip_path_capacity(ui, 256);
  const UIWalkResult* r = frame(declare);
  EXPECT_EQ(r->clip_records, nullptr);
  for (u32 i = 0; i < r->quad_count; i++) ASSERT_LT(r->quads[i].w[16], 4);
  EXPECT_EQ(logs.count("ui: clip-path buffer full (capacity 256), drawing this frame unclipped"), 1u);
  r = frame(declare);
  EXPECT_EQ(r->clip_record_count, 257u);
  EXPECT_EQ(logs.count("clip-path buffer full"), 1u);
}

TEST(UIDraw, NonFiniteDeclarationsDrawNothing) {
  const UIWalkResult* r = frame([] {
    UIElementDesc a = box("NanColour", 0, 10, 10);
    a.background_color.r = NAN;
    leaf(a);
    UIElementDesc b = box("InfRadius", 0, 10, 10);
    b.corner_radius.top_left = INFINITY;
    b.border_color = UIColor{1, 1, 1, 255};
    b.border_left = NAN;
    leaf(b);
    UIElementDesc c = box("NanTransform", 0, 10, 10);
    c.transform.enabled = 1;
    c.transform.rotation = NAN;
    leaf(c);
    UIElementDesc d = box("Fine", 0, 10, 10);
    d.border_color = UIColor{1, 1, 1, 255};
    leaf(d);  // a border of zero widths adds no quad
  });
  EXPECT_TRUE(all_finite(r));
  EXPECT_LE(r->quad_count, 3u);
  EXPECT_GE(r->quad_count, 1u);
}

// Quads that are not kept take no staging slot and leave no shadow mark: 8192 finite fills with
// not-finite ones among them fill the staging array without overflowing it, and a run whose only
// shadow quad is dropped draws with 6 vertices an instance.
TEST(UIDraw, NonFiniteQuadsTakeNoStagingSlotOrShadowMark) {
  UIInitDesc desc = {};
  desc.max_elements = 10000;
  static UISystem* big = ui_create(&desc, nullptr);
  g_ui_override = big;
  Logs logs;
  const UIWalkResult* r = frame([] {
    lay_open_element();
    UIElementDesc root = {};
    root.id = ui_id("Root");
    root.layout_direction = LAY_STACKED;
    ui_configure(&root);
    for (u32 i = 0, bad = 0; i < 8192; i++) {
      if (i == 0 || i == 4000 || i == 8191) {
        UIElementDesc n = box("Nan", bad++, 2, 2);
        n.background_color.g = NAN;
        leaf(n);
      }
      leaf(box("R", i, 2, 2));
    }
    lay_close_element();
  });
  EXPECT_EQ(r->quad_count, 8192u);
  EXPECT_EQ(r->batch_count, 1u);
  EXPECT_EQ(r->staging_overflows, 0u);
  EXPECT_EQ(logs.count("ui quad staging overflow"), 0u);
  EXPECT_TRUE(all_finite(r));
  g_ui_override = nullptr;

  r = frame([] {
    leaf(box("Before", 0, 10, 10));
    UIElementDesc s = box("NanShadow", 0, 10, 10);
    s.shadows[0] = UIBoxShadow{UIColor{0, 0, 0, 128}, NAN, 2, 4, 0, 0};
    leaf(s);
    leaf(box("After", 0, 10, 10));
  });
  ASSERT_EQ(r->batch_count, 1u);
  EXPECT_EQ(r->quad_count, 3u);
  EXPECT_EQ(r->batches[0].vertices, 6u);
  EXPECT_TRUE(all_finite(r));
  r = frame([] {
    UIElementDesc s = box("Shadow", 0, 10, 10);
    s.shadows[0] = UIBoxShadow{UIColor{0, 0, 0, 128}, 2, 2, 4, 0, 0};
    leaf(s);
  });
  ASSERT_GE(r->batch_count, 1u);
  EXPECT_EQ(r->batches[0].vertices, 24u);
}

// Quads staged with their bounds and variant already known (fills and borders without an element
// extension) and quads worked out when their batch is pushed share one run; when a quad that is
// not finite is dropped from it, the later quads move down with what is known of them, so each
// batch has its own quads' variant and bounds.
TEST(UIDraw, DroppedQuadsLeaveEveryLaterQuadItsVariantAndBounds) {
  struct Case {
    const char* name;
    std::vector<char> kinds;  // p: plain fill, e: fill with an effect (general variant), n: that with a NaN colour
  };
  const Case cases[] = {
      {"nan, plain, effect", {'n', 'p', 'e'}},
      {"plain, nan, effect, plain", {'p', 'n', 'e', 'p'}},
      {"nan, nan, plain, plain, effect", {'n', 'n', 'p', 'p', 'e'}},
      {"effect, nan, plain, effect", {'e', 'n', 'p', 'e'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    static const std::vector<char>* kinds;
    kinds = &c.kinds;
    const UIWalkResult* r = frame([] {
      lay_open_element();
      UIElementDesc root = {};
      root.id = ui_id("Root");
      ui_configure(&root);
      for (u32 i = 0; i < kinds->size(); i++) {
        UIElementDesc d = box("Q", i, 10 + (f32)i, 8 + (f32)i);
        if ((*kinds)[i] != 'p') d.effect = 1;
        if ((*kinds)[i] == 'n') d.background_color.b = NAN;
        leaf(d);
      }
      lay_close_element();
    });
    u32 kept = 0;
    for (char k : c.kinds) kept += k != 'n';
    ASSERT_EQ(r->quad_count, kept);
    ASSERT_TRUE(all_finite(r));
    // Every quad's batch has the quad's own variant, and bounds that hold exactly its run.
    u32 seen = 0;
    for (u32 b = 0; b < r->batch_count; b++) {
      const UIDrawBatch& batch = r->batches[b];
      f32 lo_x = 1e30f, lo_y = 1e30f, hi_x = -1e30f, hi_y = -1e30f;
      for (u32 q = batch.first; q < batch.first + batch.count; q++) {
        const UIQuadInstance& quad = r->quads[q];
        EXPECT_EQ(batch.variant, ui_quad_variant(&quad)) << "quad " << q;
        f32 qb[4];
        ui_quad_bounds(&quad, qb);
        lo_x = std::min(lo_x, qb[0]), lo_y = std::min(lo_y, qb[1]), hi_x = std::max(hi_x, qb[2]), hi_y = std::max(hi_y, qb[3]);
        seen++;
      }
      EXPECT_EQ(batch.bounds[0], lo_x);
      EXPECT_EQ(batch.bounds[1], lo_y);
      EXPECT_EQ(batch.bounds[2], hi_x);
      EXPECT_EQ(batch.bounds[3], hi_y);
    }
    EXPECT_EQ(seen, kept);
    // Runs break exactly where the kept quads change kind.
    u32 runs = 0;
    char last = 0;
    for (char k : c.kinds)
      if (k != 'n') runs += k != last, last = k;
    EXPECT_EQ(r->batch_count, runs);
  }
}

// Items of the sizes the layer walk hashes (80 to 160 bytes): one flipped bit anywhere, or one
// byte less, gives a hash unlike the item's and unlike every other such change.
TEST(UIDraw, ContentHashTellsItemsApartByOneBit) {
  for (u32 size : {80u, 96u, 144u, 160u}) {
    std::vector<u8> item(size);
    for (u32 i = 0; i < size; i++) item[i] = (u8)(i % 4 == 3 ? 0x3F : i * 37 + size);  // floats' exponent bytes alike
    std::vector<u64> hashes = {ui_hash_bytes(0x9E3779B97F4A7C15ull, item.data(), size),
                               ui_hash_bytes(0x9E3779B97F4A7C15ull, item.data(), size - 1)};
    for (u32 bit = 0; bit < size * 8; bit++) {
      item[bit / 8] ^= (u8)(1u << (bit % 8));
      hashes.push_back(ui_hash_bytes(0x9E3779B97F4A7C15ull, item.data(), size));
      item[bit / 8] ^= (u8)(1u << (bit % 8));
    }
    std::sort(hashes.begin(), hashes.end());
    EXPECT_EQ(std::adjacent_find(hashes.begin(), hashes.end()), hashes.end()) << "size " << size;
  }
}

TEST(UIDraw, RecordedWalksHashTheirDrawsAndLeaveTexturedRunsDirect) {
  UISystem* ui = the_ui();
  ui_set_layer_recording(ui, true);
  auto declare = [](u8 red, f32 clip_radius) {
    return [=] {
      lay_open_element();
      UIElementDesc row = {};
      row.id = ui_id("HashRow");
      ui_configure(&row);
      UIElementDesc a = box("Hashed", 0, 40, 40);
      a.background_color.r = red;
      leaf(a);
      leaf(box("Hashed", 1, 40, 40));
      lay_open_element();
      UIElementDesc clip = box("HashClip", 0, 60, 60);
      clip.background_color = UIColor{};
      clip.clip.radii[0] = clip_radius;
      ui_configure(&clip);
      leaf(box("Hashed", 2, 60, 60));
      lay_close_element();
      UIElementDesc img = box("HashedImage", 0, 16, 16);
      img.image_data = (void*)(uintptr_t)0x77;
      leaf(img);
      lay_close_element();
    };
  };
  auto hashes = [](const UIWalkResult* r) {
    std::vector<u64> out;
    for (u32 i = 0; i < r->layer_item_count; i++) {
      out.push_back(r->layer_items[i].hash);
      EXPECT_LT(r->layer_items[i].batch, r->batch_count);
      EXPECT_NE(r->batches[r->layer_items[i].batch].texture, 0x77u);
    }
    return out;
  };
  std::vector<u64> first = hashes(frame(declare(200, 8)));
  ASSERT_EQ(first.size(), 3u) << "three untextured quads; the image's run is direct";
  EXPECT_EQ(hashes(frame(declare(200, 8))), first);
  std::vector<u64> recoloured = hashes(frame(declare(10, 8)));
  EXPECT_NE(recoloured[0], first[0]);
  EXPECT_EQ(recoloured[1], first[1]);
  EXPECT_EQ(recoloured[2], first[2]);
  std::vector<u64> reclipped = hashes(frame(declare(200, 12)));
  EXPECT_EQ(reclipped[1], first[1]);
  EXPECT_NE(reclipped[2], first[2]) << "the clip chain's records are part of the hash";
  ui_set_layer_recording(ui, false);
  EXPECT_EQ(frame(declare(200, 8))->layer_item_count, 0u);
}

TEST(UIDraw, RenderWalksTheEndedFrameOnceAndClearsIt) {
  UISystem* ui = the_ui();
  ui_begin_frame(ui, nullptr, 0.016f);
  leaf(box("Rendered", 0, 10, 10));
  ui_render(ui);  // before the end: nothing to draw
  EXPECT_EQ(ui_walk_result(ui), nullptr);
  ui_end_frame(ui);
  ui_render(ui);
  ASSERT_NE(ui_walk_result(ui), nullptr);
  EXPECT_EQ(ui_walk_result(ui)->quad_count, 1u);
  UISystemInfo info;
  ui_get_info(ui, &info);
  EXPECT_EQ(info.command_count, 0);
  EXPECT_EQ(info.frame_ended, 0u);
  u32 passes = info.layout_passes;
  ui_end_frame(ui);  // after the draw: no second layout in the same frame
  ui_get_info(ui, &info);
  EXPECT_EQ(info.layout_passes, passes);
  ui_render(nullptr);
}

// More colours than the walk keeps conversions for, met in two orders (so they take and retake
// the kept slots), and colours whose bits differ while their values agree (-0 and 0) or that are
// not whole: every fill is its own channels' conversion, bit for bit.
TEST(UIDraw, ManyQuadColoursAreEachTheirOwnConversion) {
  std::vector<UIColor> colours;
  for (u32 i = 0; i < 48; i++) colours.push_back(UIColor{(f32)(i * 37 % 256), (f32)(i * 91 % 256), (f32)(255 - i * 5), 255});
  colours.push_back(UIColor{-0.0f, 0, 0, 255});
  colours.push_back(UIColor{0, -0.0f, 12.5f, 255});
  colours.push_back(UIColor{300, -4, 0.25f, 255});
  std::vector<UIColor> order = colours;
  for (u32 i = 0; i < (u32)colours.size(); i++) order.push_back(colours[(i * 29 + 7) % colours.size()]);
  const UIWalkResult* r = frame([&] {
    for (u32 i = 0; i < (u32)order.size(); i++) {
      UIElementDesc d = box("Colour", i, 4, 4);
      d.background_color = order[i];
      leaf(d);
    }
  });
  ASSERT_EQ(r->quad_count, (u32)order.size());
  for (u32 i = 0; i < r->quad_count; i++) {
    const f32 want[3] = {ui_color_linear(order[i].r), ui_color_linear(order[i].g), ui_color_linear(order[i].b)};
    EXPECT_EQ(memcmp(&r->quads[i].w[4], want, sizeof want), 0) << i;
  }
}

// Forty nested clips, each with a late leaf after its nested child: every leaf draws with the
// scissor of its own clip, or of the 31st for the levels past the stack.
TEST(UIDraw, FortyNestedClipsKeepEveryOuterScissor) {
  const u32 depth = 40;
  const UIWalkResult* r = frame([] {
    std::function<void(u32)> level = [&](u32 i) {
      lay_open_element();
      UIElementDesc d = box("Level", i, 440 - 2 * (f32)i, 440 - 2 * (f32)i);
      d.background_color = UIColor{};
      d.padding_left = d.padding_top = 1;
      d.layout_direction = LAY_STACKED;
      d.clip_horizontal = d.clip_vertical = 1;
      ui_configure(&d);
      if (i + 1 < depth) level(i + 1);
      UIElementDesc late = box("LateLeaf", i, 500, 500);
      late.background_color = UIColor{(f32)i, 0, 0, 255};
      leaf(late);
      lay_close_element();
    };
    level(0);
  });
  u32 seen = 0;
  for (u32 b = 0; b < r->batch_count; b++) {
    const UIDrawBatch& batch = r->batches[b];
    for (u32 q = batch.first; q < batch.first + batch.count; q++) {
      // The leaf of level i is identified by its red channel; its clip is level min(i, 30).
      f32 red = r->quads[q].w[4];
      u32 i = 0;
      while (i < depth && fabsf(ui_color_linear((f32)i) - red) > 1e-9f) i++;
      ASSERT_LT(i, depth);
      f32 want = (f32)(i < 30 ? i : 30);
      EXPECT_FLOAT_EQ(batch.scissor[0], want) << "leaf of level " << i;
      EXPECT_FLOAT_EQ(batch.scissor[2], 440 - 2 * want) << "leaf of level " << i;
      seen++;
    }
  }
  EXPECT_EQ(seen, depth);
}
