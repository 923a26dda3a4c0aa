// The UI's renderer feature as the registry keeps it: the name "ui", order key 1000, recording in
// the OVERLAY and BEFORE_SHADOWS phases only, with the BEFORE_SHADOWS predicate.
#include <gtest/gtest.h>

#include "engine/rendering/renderer_test_util.h"
#include "engine/ui/ui_feature.h"
#include "engine/ui/ui_internal.h"

TEST(UIFeature, RegisteredWithOrderAndPhases) {
  Arena* arena = nullptr;
  RendererState* r = renderer_test_state(&arena);
  UISystem* ui = ui_create(nullptr, nullptr);
  EXPECT_EQ(ui_register_render_feature(ui, nullptr), 0u);
  u32 h = ui_register_render_feature(ui, r);
  ASSERT_NE(h, 0u);
  EXPECT_EQ(renderer_find_feature(r, "ui"), h);
  EXPECT_EQ(renderer_feature_user_data(r, h), ui);
  const RendererFeatureRecord* f = renderer_feature_get(r, h);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->order, 1000);
  for (u32 phase = 0; phase < RENDERER_PHASE_COUNT; phase++) {
    bool wanted = phase == RENDERER_PHASE_OVERLAY || phase == RENDERER_PHASE_BEFORE_SHADOWS;
    EXPECT_EQ(f->record[phase] != nullptr, wanted) << phase;
    EXPECT_EQ(f->will_record[phase] != nullptr, phase == RENDERER_PHASE_BEFORE_SHADOWS) << phase;
  }
  EXPECT_EQ(f->output_count, 0u);
  EXPECT_EQ(f->lighting_slots, 0u);
  // No text-shadow jobs and no layering: nothing to do before the shadows.
  EXPECT_EQ(f->will_record[RENDERER_PHASE_BEFORE_SHADOWS](ui), 0);
  arena_destroy(arena);
}
