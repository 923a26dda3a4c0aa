// Layers: snaps, crossfade weights and decay, growth and the state limit, clip times, level-of-
// detail skipping and the pools through a failing allocator.
#include "anim_test_util.h"

namespace {

// Holds a clip with the one joint "a" and no curves, then overwrites its length inside the blob.
// The layer states are compared with get() by pointer, so a Clip has to outlive the layer that
// plays it.
struct Clip {
  ExactBlob blob;
  explicit Clip(f32 length) : blob(anim_named_clip_blob({"a"}, {})) { ((AnimationBlobAsset*)blob.data)->length = length; }
  const AnimationBlobAsset* get() const { return (const AnimationBlobAsset*)blob.data; }
};

// Metric 0, frame 0 and no level-of-detail table: without a table each advance is evaluated, so
// the weights and times below move on every call.
AnimationLodParams step(f32 dt) { return AnimationLodParams{dt, 0.0f, 0, nullptr}; }

TEST(AnimationLayer, SnapsAndCrossfadesOnEmptyLayers) {
  TestAllocator ta;
  Clip a(1.0f), b(1.0f);
  AnimationLayer layer;
  animation_state_init(&layer, &ta.a);
  EXPECT_EQ(layer.state_capacity, 16u);
  // There is nothing to fade from, so the crossfade acts as a snap: full weight at once and no
  // fade running.
  animation_layer(&layer, a.get(), ANIMATION_CROSSFADE, 0.5f, 1.0f, 1, 0.0f);  // empty layer
  ASSERT_EQ(animation_layer_count(&layer), 1u);
  EXPECT_EQ(layer.states[0].weight, 1.0f);
  EXPECT_EQ(layer.fading, 0u);
  // A blend time of 0 also replaces what is playing instead of adding a second state. The start
  // time 5 is clamped to the length 1 even though the clip loops; it is not wrapped.
  animation_layer(&layer, b.get(), ANIMATION_CROSSFADE, 0.0f, 1.0f, 1, 5.0f);  // blend 0
  ASSERT_EQ(animation_layer_count(&layer), 1u);
  EXPECT_EQ(layer.states[0].animation, b.get());
  EXPECT_EQ(layer.states[0].time, 1.0f);  // start time clamped to the length
  animation_layer(&layer, nullptr, ANIMATION_SNAP, 0.0f, 1.0f, 1, 0.0f);  // ignored
  EXPECT_EQ(layer.states[0].animation, b.get());
  EXPECT_EQ(animation_layer_at(&layer, 1), nullptr);
  animation_state_free(&layer);
  EXPECT_EQ(ta.allocs, ta.frees);
}

TEST(AnimationLayer, CrossfadeWeightsAndDecay) {
  TestAllocator ta;
  Clip a(1.0f), b(1.0f), c(1.0f);
  AnimationLayer layer;
  animation_state_init(&layer, &ta.a);
  animation_layer(&layer, a.get(), ANIMATION_SNAP, 0.0f, 1.0f, 1, 0.0f);
  animation_layer(&layer, b.get(), ANIMATION_CROSSFADE, 0.5f, 1.0f, 1, 0.0f);
  EXPECT_EQ(layer.blend_mode, (u32)ANIMATION_CROSSFADE);
  // The target gains dt / blend = 0.1 / 0.5 = 0.2 per advance while the base holds the remainder,
  // so the fade needs five steps.
  const f32 want[5] = {0.2f, 0.4f, 0.6f, 0.8f, 1.0f};
  for (u32 i = 0; i < 5; ++i) {
    AnimationLodParams p = step(0.1f);
    animation_advance(&layer, &p);
    // The index is read again after each advance, because pruning the base moves the target down
    // to slot 0.
    const AnimationState* target = &layer.states[layer.fade_target];
    EXPECT_NEAR(target->weight, want[i], 1e-5f) << i;
    // The fifth step removes the base, so the pair can only be checked on the first four.
    if (i < 4) {
      ASSERT_EQ(layer.state_count, 2u);
      EXPECT_NEAR(layer.states[layer.base_state].weight, 1.0f - want[i], 1e-5f);
    }
  }
  ASSERT_EQ(layer.state_count, 1u);  // the old base reached 0 and was pruned
  EXPECT_EQ(layer.states[0].animation, b.get());
  EXPECT_EQ(layer.fading, 0u);

  // A crossfade during another: the state neither base nor target decays by 0.9 per step.
  animation_layer(&layer, a.get(), ANIMATION_CROSSFADE, 0.5f, 1.0f, 1, 0.0f);
  AnimationLodParams p = step(0.1f);
  animation_advance(&layer, &p);
  animation_advance(&layer, &p);  // b 0.6 (base), a 0.4
  animation_layer(&layer, c.get(), ANIMATION_CROSSFADE, 0.5f, 1.0f, 1, 0.0f);
  ASSERT_EQ(layer.state_count, 3u);
  animation_advance(&layer, &p);
  // c 0.2; b and a share 0.8 as 0.6 : 0.4, then a (neither base nor target) decays.
  EXPECT_NEAR(layer.states[2].weight, 0.2f, 1e-5f);
  // 0.8 * 0.6 = 0.48 for b and 0.8 * 0.4 = 0.32 for a. The decay then takes a to 0.288, so the
  // three weights sum to 0.968 after this step, not to 1.
  EXPECT_NEAR(layer.states[0].weight, 0.48f, 1e-5f);
  EXPECT_NEAR(layer.states[1].weight, 0.32f * 0.9f, 1e-5f);
  // Four more steps of 0.2 bring c from 0.2 to 1, which ends the fade.
  for (u32 i = 0; i < 4; ++i) animation_advance(&layer, &p);
  ASSERT_EQ(layer.state_count, 1u);  // the fade ended: c is the base, the others were pruned
  EXPECT_EQ(layer.states[0].animation, c.get());
  EXPECT_EQ(layer.states[0].weight, 1.0f);
  animation_state_free(&layer);
}

TEST(AnimationLayer, SeventeenthStateGrowsTheArray) {
  TestAllocator ta;
  Clip a(1.0f);
  AnimationLayer layer;
  animation_state_init(&layer, &ta.a);
  animation_layer(&layer, a.get(), ANIMATION_SNAP, 0.0f, 1.0f, 1, 0.0f);
  // No advance runs between the requests, so nothing is pruned, and repeating the same clip still
  // adds a state. The snap plus 16 crossfades make 17 states: one more than the initial capacity
  // of 16, which doubles to 32. The newest state, index 16, is the target.
  for (u32 i = 0; i < 16; ++i) animation_layer(&layer, a.get(), ANIMATION_CROSSFADE, 0.5f, 1.0f, 1, 0.0f);
  EXPECT_EQ(layer.state_count, 17u);
  EXPECT_EQ(layer.state_capacity, 32u);
  EXPECT_EQ(layer.fade_target, 16u);
  animation_state_free(&layer);
  EXPECT_EQ(ta.allocs, ta.frees);
}

// Crossfades past max_states never write past the state array (checked by the sanitizer build):
// the new state replaces the lowest-weight state that is neither base nor fading in; with a limit
// of 1 the request snaps.
TEST(AnimationLayer, MaxStatesIsNeverExceeded) {
  Clip a(1.0f), b(1.0f);
  // Pass 0 uses a zeroed layer that has only its allocators, so the first request must allocate
  // the array; pass 1 starts with the 16 slots from animation_state_init.
  for (u32 init = 0; init < 2; ++init) {
    for (u32 max : {1u, 2u, 3u}) {
      SCOPED_TRACE(max);
      TestAllocator ta;
      AnimationLayer layer;
      if (init) {
        animation_state_init(&layer, &ta.a);
      } else {
        memset(&layer, 0, sizeof(layer));
        layer.allocator = layer.state_allocator = &ta.a;
      }
      layer.max_states = max;
      animation_layer(&layer, a.get(), ANIMATION_SNAP, 0.0f, 1.0f, 1, 0.0f);
      // The array allocated on demand is sized by the limit itself, so a write past max_states
      // would also be a write past the allocation.
      if (!init) {
        EXPECT_EQ(layer.state_capacity, max);
      }
      // The clips alternate and an advance follows only requests 0, 3, 6 and 9, so most requests
      // arrive while an earlier fade is still running.
      for (u32 i = 0; i < 12; ++i) {
        animation_layer(&layer, (i & 1) ? a.get() : b.get(), ANIMATION_CROSSFADE, 0.5f, 1.0f, 1, 0.0f);
        EXPECT_LE(layer.state_count, max);
        EXPECT_LE(layer.state_count, layer.state_capacity);
        EXPECT_LT(layer.base_state, layer.state_count);
        // Base and target must stay different slots even with a limit of 2, where there is no
        // third state to give up.
        if (max > 1) {
          EXPECT_EQ(layer.fading, 1u);
          EXPECT_EQ(layer.states[layer.fade_target].animation, (i & 1) ? a.get() : b.get());
          EXPECT_NE(layer.fade_target, layer.base_state);
        } else {
          EXPECT_EQ(layer.state_count, 1u);
          EXPECT_EQ(layer.states[0].weight, 1.0f);
        }
        if (i % 3 == 0) {
          AnimationLodParams p = step(0.1f);
          animation_advance(&layer, &p);
        }
      }
      animation_state_free(&layer);
      EXPECT_EQ(ta.allocs, ta.frees);
    }
  }
}

TEST(AnimationLayer, ClipTimes) {
  TestAllocator ta;
  Clip two(2.0f);
  AnimationLayer layer;
  animation_state_init(&layer, &ta.a);
  // The new time is start + speed * dt, wrapped or clamped to the length 2. Looping, 1.9 + 0.2 =
  // 2.1 gives 0.1 and 0.1 - 0.2 = -0.1 gives 1.9; without the loop they stop at 2 and 0. A step
  // longer than the clip wraps several times: 1.5 + 4.7 = 6.2, less three lengths, is 0.2.
  struct Case {
    f32 start, speed, dt;
    u32 loop;
    f32 want;
  } cases[] = {{1.9f, 1.0f, 0.2f, 1, 0.1f}, {0.1f, -1.0f, 0.2f, 1, 1.9f}, {1.9f, 1.0f, 0.2f, 0, 2.0f},
               {0.1f, -1.0f, 0.2f, 0, 0.0f}, {0.5f, 2.0f, 0.25f, 1, 1.0f},  {1.5f, 1.0f, 4.7f, 1, 0.2f}};
  for (auto& c : cases) {
    animation_layer(&layer, two.get(), ANIMATION_SNAP, 0.0f, c.speed, c.loop, c.start);
    AnimationLodParams p = step(c.dt);
    animation_advance(&layer, &p);
    EXPECT_NEAR(layer.states[0].time, c.want, 1e-5f) << c.start << " " << c.speed << " " << c.loop;
  }
  // A state of weight 0 keeps its time.
  animation_layer(&layer, two.get(), ANIMATION_SNAP, 0.0f, 1.0f, 1, 0.5f);
  animation_layer(&layer, two.get(), ANIMATION_CROSSFADE, 1.0f, 1.0f, 1, 0.7f);
  layer.fading = 0;  // hold the weights: the base at 0, the other at 1
  layer.states[0].weight = 0.0f;
  layer.states[1].weight = 1.0f;
  AnimationLodParams p = step(0.3f);
  animation_advance(&layer, &p);
  // The base has weight 0 but stays, since no fade is running that would end and prune it.
  ASSERT_EQ(layer.state_count, 2u);
  EXPECT_EQ(layer.states[0].time, 0.5f);
  EXPECT_NEAR(layer.states[1].time, 1.0f, 1e-5f);
  // prev_dt trails last_dt by one advance, and the snaps in between do not reset it: 4.7 is the dt
  // of the last table case.
  EXPECT_EQ(layer.prev_dt, 4.7f);  // the advance before the last
  animation_advance(&layer, &p);
  EXPECT_EQ(layer.last_dt, 0.3f);
  animation_state_free(&layer);
}

TEST(AnimationLayer, LevelOfDetailTable) {
  // Metric 0.5 is below all three thresholds but above 0, which selects rate 4; metric 0 selects
  // the last rate, 6. Rates below 5 interpolate on the frames they skip.
  AnimationLodTable table{{10.0f, 5.0f, 1.0f}, {1, 2, 3, 4, 6}, 5};
  u8 skipped = 0;
  std::vector<u32> evaluated;
  std::vector<f32> fractions;
  for (u32 f = 0; f < 8; ++f) {
    AnimationLodParams p{0.016f, 0.5f, f, &table};  // metric above 0 only: rate 4
    // With 1 as the second argument, the frames where f + 1 is a multiple of 4 are evaluated: 3
    // and 7. That argument shifts the phase, so layers given different values need not all
    // evaluate on the same frame.
    AnimationLodDecision d = animation_lod_decide(&p, 1, &skipped);
    if (d.evaluate) evaluated.push_back(f);
    if (d.interpolate) fractions.push_back(d.fraction);
    EXPECT_EQ(d.changed, d.evaluate | d.interpolate);
  }
  EXPECT_EQ(evaluated, (std::vector<u32>{3, 7}));
  // Each fraction is the number of skipped frames over the rate, 1/4, 2/4, 3/4, and the count
  // starts again after the evaluation on frame 3.
  EXPECT_EQ(fractions, (std::vector<f32>{0.25f, 0.5f, 0.75f, 0.25f, 0.5f, 0.75f}));
  // Rate 6 (metric 0) is not below max_interpolated_rate: skipped frames hold.
  skipped = 0;
  AnimationLodParams p{0.016f, 0.0f, 1, &table};
  AnimationLodDecision d = animation_lod_decide(&p, 0, &skipped);
  EXPECT_EQ(d.evaluate | d.interpolate | d.changed, 0u);
  EXPECT_EQ(skipped, 1u);
  // Rate 0 counts as 1; no table evaluates every frame; the counter saturates.
  AnimationLodTable zero{{10.0f, 5.0f, 1.0f}, {0, 0, 0, 0, 0}, 0};
  p = AnimationLodParams{0.016f, 20.0f, 7, &zero};
  EXPECT_EQ(animation_lod_decide(&p, 0, &skipped).evaluate, 1u);
  p.table = nullptr;
  EXPECT_EQ(animation_lod_decide(&p, 0, &skipped).evaluate, 1u);
  // One more skip would wrap the u8 to 0 and make a long-held layer look freshly evaluated.
  skipped = 255;
  p = AnimationLodParams{0.016f, 0.0f, 1, &table};
  animation_lod_decide(&p, 0, &skipped);
  EXPECT_EQ(skipped, 255u);
  // Without states the advance decides nothing.
  AnimationLayer empty{};
  EXPECT_EQ(animation_advance(&empty, &p).changed, 0u);
}

TEST(AnimationLayer, PoolFailuresLogOncePerSize) {
  TestAllocator ta;
  // The sizes are those of 7 history joints at 32 bytes and 5 curves at 4 bytes, so the smaller
  // requests further down still succeed.
  ta.fail_sizes = {32 * 7, 4 * 5};
  Clip a(1.0f);
  AnimationLayer layer;
  animation_state_init(&layer, &ta.a);
  LogRecorder log;
  // The failed joint count is kept in history_failed, which is how the second identical request
  // stays silent.
  animation_layer_reserve_history(&layer, 7);
  animation_layer_reserve_history(&layer, 7);
  EXPECT_EQ(log.count("animation: layer history pool exhausted at 7 joints (raise bridge_alloc_reserved)"), 1u);
  EXPECT_EQ(layer.history_failed, 7u);
  EXPECT_EQ(layer.history_capacity, 0u);
  EXPECT_EQ(layer.history_pose, nullptr);
  // A history of 3 joints fits and clears the recorded failure, while the curve half of the same
  // call fails on its own.
  animation_layer_ensure_buffers(&layer, 3, 5);
  animation_layer_ensure_buffers(&layer, 3, 5);
  EXPECT_EQ(layer.history_capacity, 3u);
  EXPECT_EQ(layer.history_failed, 0u);
  EXPECT_EQ(log.count("animation: layer curve pool exhausted at 5 curves (raise bridge_alloc_reserved)"), 1u);
  EXPECT_EQ(layer.curve_failed, 5u);
  animation_layer_reserve_curves(&layer, 2);
  EXPECT_EQ(layer.curve_capacity, 2u);

  // Mode 2 without a ready history: one warning per request, then a snap.
  animation_layer(&layer, a.get(), ANIMATION_SNAP, 0.0f, 1.0f, 1, 0.0f);
  animation_layer(&layer, a.get(), ANIMATION_INERTIALIZE, 0.3f, 1.0f, 1, 0.0f);
  // Unlike the pool messages, this warning is not suppressed on repetition.
  animation_layer(&layer, a.get(), ANIMATION_INERTIALIZE, 0.3f, 1.0f, 1, 0.0f);
  EXPECT_EQ(log.count("INERTIALIZE requested but history not ready"), 2u);
  EXPECT_EQ(layer.inertialize_pending, 0u);
  EXPECT_EQ(layer.state_count, 1u);
  // Set by hand, so no poses need to be recorded first. With a ready history
  // animation_layer_crossfade chooses inertialization and leaves it pending with its duration.
  layer.history_ready = 1;
  animation_layer_crossfade(&layer, a.get(), 0.3f, 1.0f, 1);
  EXPECT_EQ(layer.inertialize_pending, 1u);
  EXPECT_EQ(layer.inertialize_duration, 0.3f);
  EXPECT_EQ(layer.blend_mode, (u32)ANIMATION_INERTIALIZE);
  animation_state_free(&layer);
  EXPECT_EQ(ta.allocs, ta.frees);
}

}  // namespace
