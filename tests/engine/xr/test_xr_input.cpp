// Input on the tests' runtime: the bindings suggested per API version and extension, the offered
// masks per profile and hand, the trigger's hysteresis, overrides over the runtime's buttons and
// a hand whose profile goes away.
#include "xr_session_util.h"

namespace {

class XrInputTest : public XrSessionTest {
 protected:
  void SetUp() override {
    XrSessionTest::SetUp();
    script->value_names[0] = "trigger";
    script->value_names[1] = "primary_click";
  }
  bool run(XrInitDesc desc = {}) {
    desc.headless = 1;
    return start(desc);
  }
};

TEST_F(XrInputTest, BindingsPerApiVersionAndExtension) {
  script->extra[0] = "XR_FB_touch_controller_pro";
  script->refuse_profile = "/interaction_profiles/htc/vive_controller";
  ASSERT_TRUE(run()) << dump();
  EXPECT_EQ(script->actions_created, 22);
  // On 1.0 (the loader's version): the seven core profiles less the refused one, and the
  // touch pro controller through its extension; the 1.1 profile it became is not asked for.
  EXPECT_EQ(count(LOG_LEVEL_WARN, "xr: bindings for /interaction_profiles/htc/vive_controller refused (-22)"), 1u) << dump();  // XR_ERROR_PATH_UNSUPPORTED
  EXPECT_EQ(count(LOG_LEVEL_INFO, "xr: input bindings suggested for 7 interaction profiles"), 1u) << dump();
  ASSERT_EQ(script->profiles_suggested, 7);
  EXPECT_STREQ(script->suggested[0], "/interaction_profiles/khr/simple_controller");
  EXPECT_EQ(script->suggested_counts[0], 12);  // select/click feeds two actions, per hand
  EXPECT_STREQ(script->suggested[6], "/interaction_profiles/facebook/touch_controller_pro");
  EXPECT_EQ(script->suggested_counts[4], 2 * 10 + 5 + 4);  // oculus touch: 10 shared, 5 left, 4 right
}

TEST(XrInputMasks, OfferedButtonsPerProfileAndHand) {
  u32 b = 0, a = 0;
  i32 touch = xr_profile_index("/interaction_profiles/oculus/touch_controller");
  ASSERT_EQ(touch, 5);
  xr_profile_masks(touch, 0, &b, &a);
  EXPECT_EQ(b, 0x1u | 0x2 | 0x4 | 0x10 | 0x20 | 0x100 | 0x200 | 0x400 | 0x800 | 0x1000 | 0x2000);
  EXPECT_EQ(a, 1u | 2 | 4);
  xr_profile_masks(touch, 1, &b, &a);
  EXPECT_EQ(b & 0x2000, 0u);  // the menu button is the left hand's
  // A trigger value without a click still offers the trigger button; a click offers the value.
  xr_profile_masks(xr_profile_index("/interaction_profiles/microsoft/motion_controller"), 0, &b, &a);
  EXPECT_TRUE(b & 0x1);
  xr_profile_masks(xr_profile_index("/interaction_profiles/oculus/go_controller"), 0, &b, &a);
  EXPECT_TRUE(a & 1);
  EXPECT_EQ(xr_profile_index("/interaction_profiles/oculus/touch"), -1);
  EXPECT_EQ(xr_profile_index("oculus/touch_controller"), -1);
}

TEST_F(XrInputTest, TriggerHysteresisOverridesAndALostProfile) {
  script->profile[1] = "/interaction_profiles/oculus/touch_controller";
  ASSERT_TRUE(run()) << dump();
  ASSERT_TRUE(frame(false));
  const XrHandState* right = xr_hand_state(xr, 1);
  EXPECT_EQ(right->profile, 5);
  EXPECT_EQ(right->kind, 1);
  EXPECT_EQ(count(LOG_LEVEL_INFO, "xr: /user/hand/right uses /interaction_profiles/oculus/touch_controller"), 1u) << dump();
  EXPECT_EQ(xr_hand_state(xr, 0)->profile, -1);
  EXPECT_TRUE(right->grip_valid && right->aim_valid);
  // 0.7 is not enough to press; 0.8 is; 0.7 then holds it; below 0.6 lets go.
  struct Step {
    f32 value;
    u32 down, pressed, released;
  } steps[] = {{0.7f, 0, 0, 0}, {0.8f, 1, 1, 0}, {0.7f, 1, 0, 0}, {0.61f, 1, 0, 0}, {0.55f, 0, 0, 1}};
  for (const Step& s : steps) {
    script->values[0][1] = s.value;
    ASSERT_TRUE(frame(false));
    EXPECT_EQ(right->buttons & 1, s.down) << s.value;
    EXPECT_EQ(right->pressed & 1, s.pressed) << s.value;
    EXPECT_EQ(right->released & 1, s.released) << s.value;
    EXPECT_FLOAT_EQ(right->trigger, s.value);
  }
  // Held down by the runtime, hidden by an "up" override; releasing the override presses it.
  script->values[1][1] = 1.0f;  // primary (a) held
  ASSERT_TRUE(frame(false));
  EXPECT_TRUE(right->pressed & 0x100);
  xr_set_button_override(xr, 1, 0x100, false);
  ASSERT_TRUE(frame(false));
  EXPECT_EQ(right->buttons & 0x100, 0u);
  EXPECT_TRUE(right->released & 0x100);
  ASSERT_TRUE(frame(false));
  EXPECT_EQ(right->buttons & 0x100, 0u);
  xr_clear_input_overrides(xr);
  ASSERT_TRUE(frame(false));
  EXPECT_TRUE(right->pressed & 0x100);
  // The profile goes away: no offered buttons, so only overrides can set them.
  script->profile[1] = nullptr;
  script->post_profile_changed = 1;
  xr_pump_events(xr);
  xr_set_button_override(xr, 1, 0x4000, true);
  ASSERT_TRUE(frame(false));
  EXPECT_EQ(count(LOG_LEVEL_INFO, "xr: /user/hand/right uses no interaction profile"), 1u) << dump();
  EXPECT_EQ(right->offered_buttons, 0u);
  EXPECT_EQ(right->kind, 0);
  EXPECT_EQ(right->buttons, 0x4000u);
}

TEST_F(XrInputTest, HandJoints) {
  ASSERT_TRUE(run()) << dump();
  EXPECT_EQ(script->hand_trackers_live, 2);
  EXPECT_EQ(script->hand_source_requested, 2);  // unobstructed and controller data
  ASSERT_TRUE(frame(false));
  const XrHandJoints* left = xr_hand_joints(xr, 0);
  EXPECT_TRUE(left->active);
  EXPECT_FALSE(left->from_controller);
  EXPECT_EQ(left->valid_mask, (1u << 26) - 1);
  EXPECT_EQ(left->tracked_mask, (1u << 26) - 1);
  // In the floor space: the fake's hands 1.2 m above LOCAL, LOCAL 1.6 m above the floor.
  EXPECT_NEAR(left->poses[10][5], 2.8f, 1e-5f);
  EXPECT_NEAR(left->poses[10][6], -0.4f, 1e-5f);
  EXPECT_FLOAT_EQ(left->radii[3], 0.01f);
  // The index tip invalid: the joints are copied, the hand is not active; the controller's hands.
  script->invalid_joint_plus1 = 11;
  script->hands_from_controller = 1;
  ASSERT_TRUE(frame(false));
  EXPECT_FALSE(left->active);
  EXPECT_EQ(left->valid_mask, ((1u << 26) - 1) & ~(1u << 10));
  EXPECT_TRUE(left->from_controller);
  script->hands_inactive = 1;
  ASSERT_TRUE(frame(false));
  EXPECT_FALSE(left->active);
  EXPECT_EQ(left->valid_mask, 0u);
}

}  // namespace
