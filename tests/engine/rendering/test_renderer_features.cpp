// The feature registry: names, handles and generations, order within a phase, lighting slots,
// outputs and buffers, the host checks against a pipeline, activation, and the assertion texts.
#include "renderer_test_util.h"

namespace {

// Checks the feature registry through small descriptors: each test adds features to a new renderer
// state and then reads the returned handle, the registry fields in r and the captured log. A
// refused add shows up as handle 0, in most cases together with an exact log text, so a changed
// message breaks the test as surely as changed behaviour. Tests of pipeline rules call
// main_pipeline before they add features, because the refusal comes from renderer_add_feature
// itself. Several tests write fields of r directly to reach a state without drawing a frame.
class RendererFeatures : public ::testing::Test {
 protected:
  Arena* arena = nullptr;
  RendererState* r = nullptr;
  RenderLogCapture log;
  void SetUp() override {
    // The state is made before the capture is installed, so the tests match only messages logged
    // after setup.
    r = renderer_test_state(&arena);
    log.install();
  }
  void TearDown() override {
    log.remove();
    arena_destroy(arena);
  }
  // Builds a descriptor with one no-op record function, at the given phase. A phase of
  // RENDERER_PHASE_COUNT or more leaves every record entry null. The name is kept as a bare
  // pointer, so the caller's string must outlive the add call.
  RendererFeatureDesc feature(const char* name, u32 phase = RENDERER_PHASE_OVERLAY, i32 order = 0) {
    RendererFeatureDesc d = {};
    d.name = name;
    if (phase < RENDERER_PHASE_COUNT) d.record[phase] = rt_record_nothing;
    d.order = order;
    return d;
  }
  // phase_lists holds indices into r->features, so the names come out in the stored order and a
  // test can compare the whole sequence.
  std::vector<std::string> phase_names(u32 phase) {
    std::vector<std::string> out;
    for (u32 i = 0; i < r->phase_list_count[phase]; i++) out.push_back(r->features[r->phase_lists[phase][i]].name);
    return out;
  }
  // Main pipeline: shadows (writes 0x20), opaque, an open post pass, then the overlay.
  RendererPipeline* main_pipeline(u32 stereo = 0) {
    // Static storage outlives the call, and the reset on the next line keeps the stereo flag or
    // passes of an earlier call from leaking into this one.
    static RendererPipelineDesc d;
    d = {};
    d.name = "main";
    d.frame = rt_frame;
    d.target_count = 2;
    d.targets[0] = rt_target("hdr", GPU_TEXTURE_FORMAT_RGBA16F, 1);
    d.targets[1] = rt_target("out");
    d.targets[1].external = 1;
    d.output_target = 1;
    d.pass_count = 4;
    // Pass order matters to the read checks: the shadow phase records inside the pass that writes
    // the shadow maps, while the post pass comes two passes later and may read them.
    d.passes[0] = rt_pass("shadows", RENDERER_NONE, RENDERER_PHASE_SHADOW, RENDERER_PASS_OPEN);
    d.passes[0].writes = RENDERER_RESOURCE_SHADOW_MAPS;
    d.passes[1] = rt_pass("opaque", 0, RENDERER_PHASE_HDR_OPAQUE);
    d.passes[1].phases[1] = RENDERER_PHASE_HDR_TRANSPARENT;
    d.passes[2] = rt_pass("post", RENDERER_NONE, RENDERER_PHASE_AFTER_RESOLVE, RENDERER_PASS_OPEN);
    // These declared writes are what lets a feature in this pass write HDR colour. The overlay
    // pass declares none, so the same write is refused there.
    d.passes[2].writes = RENDERER_RESOURCE_HDR_COLOR | RENDERER_RESOURCE_POST_COLOR;
    d.passes[3] = rt_pass("overlay", 1, RENDERER_PHASE_OVERLAY);
    // Scene normals are left out on purpose, which gives the host checks an image that the
    // pipeline does not map. HDR colour is 8, that is bit 3, and its mapping sits in entry 3.
    d.mapped_images = RENDERER_RESOURCE_SCENE_DEPTH | RENDERER_RESOURCE_HDR_COLOR;
    d.image_map[0] = {0, RENDERER_DEPTH_ATTACHMENT};
    d.image_map[3] = {0, 0};
    d.stereo = stereo;
    RendererPipeline* p = renderer_register_pipeline(r, &d);
    // The test fills slot 0 itself; HostChecksAgainstThePipeline later reads phase_reads through
    // this slot.
    r->pipelines[0] = p;
    return p;
  }
};

TEST_F(RendererFeatures, NamesAndHandles) {
  // The two lengths sit on either side of the limit: 31 characters are accepted and 32 are
  // refused.
  std::string n31(31, 'a'), n32(32, 'b');
  RendererFeatureDesc d = feature(n31.c_str());
  u32 h = renderer_add_feature(r, &d);
  EXPECT_NE(h, 0u);
  d.name = n32.c_str();
  EXPECT_EQ(renderer_add_feature(r, &d), 0u);
  EXPECT_TRUE(log.has("renderer_add_feature: name " + n32 + " exceeds 31 chars"));
  d.name = "";
  EXPECT_EQ(renderer_add_feature(r, &d), 0u);
  EXPECT_TRUE(log.has("renderer_add_feature: name is required"));
  d.name = n31.c_str();
  EXPECT_EQ(renderer_add_feature(r, &d), 0u);
  EXPECT_TRUE(log.has("renderer_add_feature: feature " + n31 + " already registered"));
  // The refused duplicate must not disturb the first registration, so the lookup still gives the
  // original handle.
  EXPECT_EQ(renderer_find_feature(r, n31.c_str()), h);
  EXPECT_EQ(renderer_find_feature(r, "missing"), 0u);

  // Remove and re-add: the same slot with the next generation; the old handle is stale.
  int user = 7;
  RendererFeatureDesc e = feature("fx");
  e.user_data = &user;
  e.outputs[0] = {"fx_out", 0, 0};
  u32 a = renderer_add_feature(r, &e);
  renderer_remove_feature(r, a);
  u32 b = renderer_add_feature(r, &e);
  // The low 16 bits of a handle pick the slot and the high 16 bits hold the generation. A first
  // handle of 0x00010002, for example, would be followed by 0x00020002.
  EXPECT_EQ(a & 0xFFFF, b & 0xFFFF);
  EXPECT_EQ((b >> 16), (a >> 16) + 1);
  EXPECT_EQ(renderer_feature_user_data(r, a), nullptr);
  EXPECT_EQ(renderer_feature_user_data(r, b), &user);
  // The new feature declares the same output name, so only the generation check keeps this stale
  // publish from landing in it.
  renderer_feature_publish(r, a, "fx_out", 0x100000001ull);
  EXPECT_EQ(renderer_feature_get(r, b)->outputs[0].published, 0u);
  renderer_feature_publish(r, b, "fx_out", 0x100000001ull);
  EXPECT_EQ(renderer_feature_get(r, b)->outputs[0].published, 0x100000001ull);
  renderer_feature_publish(r, b, "nope", 1);
  EXPECT_TRUE(log.has("renderer_feature_publish: feature fx declares no output nope"));
  renderer_remove_feature(r, a);  // stale: ignored
  EXPECT_NE(renderer_feature_get(r, b), nullptr);
}

TEST_F(RendererFeatures, OrderTiesKeepRegistrationOrder) {
  RendererFeatureDesc d;
  d = feature("first", RENDERER_PHASE_OVERLAY, 5);
  renderer_add_feature(r, &d);
  d = feature("second", RENDERER_PHASE_OVERLAY, 5);
  renderer_add_feature(r, &d);
  d = feature("early", RENDERER_PHASE_OVERLAY, -3);
  renderer_add_feature(r, &d);
  d = feature("late", RENDERER_PHASE_OVERLAY, 1000000);
  renderer_add_feature(r, &d);
  // Orders sort ascending as -3, 5, 5, 1000000. Registration order decides only between the two
  // fives.
  EXPECT_EQ(phase_names(RENDERER_PHASE_OVERLAY), (std::vector<std::string>{"early", "first", "second", "late"}));
  // Removing and re-adding "first" makes it the newest of the tie.
  renderer_remove_feature(r, renderer_find_feature(r, "first"));
  d = feature("first", RENDERER_PHASE_OVERLAY, 5);
  renderer_add_feature(r, &d);
  EXPECT_EQ(phase_names(RENDERER_PHASE_OVERLAY), (std::vector<std::string>{"early", "second", "first", "late"}));
}

TEST_F(RendererFeatures, LightingSlots) {
  // Bit n of the mask claims slot n. 0x80 is slot 7 and 0x06 is slots 1 and 2; 0x01 and 0x100
  // claim slots 0 and 8, which are refused as invalid. Row order matters: 0x04 fails only because
  // the row before it already holds slot 2.
  struct Row {
    u32 mask;
    bool ok;
  } rows[] = {{0x80, true}, {0x01, false}, {0x100, false}, {0x06, true}, {0x04, false}};
  for (u32 i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
    std::string name = "slots" + std::to_string(i);
    RendererFeatureDesc d = feature(name.c_str());
    d.lighting_slots = rows[i].mask;
    EXPECT_EQ(renderer_add_feature(r, &d) != 0, rows[i].ok) << rows[i].mask;
  }
  EXPECT_TRUE(log.has("renderer_add_feature: feature slots1 provides invalid lighting slots 1"));
  EXPECT_TRUE(log.has("renderer_add_feature: feature slots4 provides lighting slots 4 already provided by slots3"));
  EXPECT_EQ(renderer_find_lighting_slot_provider(r, 7), renderer_find_feature(r, "slots0"));
  EXPECT_EQ(renderer_find_lighting_slot_provider(r, 2), renderer_find_feature(r, "slots3"));
  // Refused rows leave no provider behind, so slots 0 and 8 both give handle 0.
  EXPECT_EQ(renderer_find_lighting_slot_provider(r, 0), 0u);
  EXPECT_EQ(renderer_find_lighting_slot_provider(r, 8), 0u);
}

TEST_F(RendererFeatures, OutputsAndBuffers) {
  RendererFeatureDesc a = feature("a");
  a.outputs[0] = {"shared_tex", 0, 9};
  u32 ha = renderer_add_feature(r, &a);
  ASSERT_NE(ha, 0u);
  // The requested default texture 9 is not kept as given; the stored output holds 1.
  EXPECT_EQ(renderer_feature_get(r, ha)->outputs[0].default_texture, 1u);
  RendererFeatureDesc b = feature("b");
  b.outputs[0] = {"shared_tex", 0, 0};
  // Output names are unique across features, not just within one. Each refusal leaves the name b
  // free, so the same descriptor can be changed and tried again.
  EXPECT_EQ(renderer_add_feature(r, &b), 0u);
  EXPECT_TRUE(log.has("renderer_add_feature: output shared_tex of feature b is already published"));
  // A name repeated within one descriptor is refused too.
  b.outputs[0] = {"x", 0, 0};
  b.outputs[1] = {"x", 0, 0};
  EXPECT_EQ(renderer_add_feature(r, &b), 0u);
  std::string long_out(32, 'o');
  b.outputs[1] = {long_out.c_str(), 0, 0};
  EXPECT_EQ(renderer_add_feature(r, &b), 0u);
  EXPECT_TRUE(log.has("renderer_add_feature: feature b output name must be 1..31 chars"));

  renderer_feature_publish_buffer(r, ha, "buf0", 0x500000001ull);
  // Publishing a known name again replaces its handle and takes no second entry, so the count
  // stays at 1.
  renderer_feature_publish_buffer(r, ha, "buf0", 0x600000001ull);
  EXPECT_EQ(renderer_feature_get(r, ha)->buffer_count, 1u);
  // With buf0 already there, buf1 to buf8 make nine names for eight entries, and buf8 is the one
  // dropped. Each name is a temporary string that dies at the end of its statement, so its pointer
  // is not valid afterwards.
  for (u32 i = 1; i < 9; i++) renderer_feature_publish_buffer_entry(r, ha, ("buf" + std::to_string(i)).c_str(), 0x700000000ull + i);
  EXPECT_EQ(renderer_feature_get(r, ha)->buffer_count, 8u);
  EXPECT_TRUE(log.has("renderer_feature_publish_buffer: feature a publishes more than 8 buffers"));
  EXPECT_EQ(renderer_find_published_buffer(r, renderer_fnv1a32("buf0")), 0x600000001ull);
  EXPECT_EQ(renderer_find_published_buffer(r, renderer_fnv1a32("buf8")), 0u);
  // The dropped name must not use up an entry in the renderer-wide name table either.
  EXPECT_EQ(r->buffer_name_count, 8u);
}

static int ready_answer = 1;
static int ready_fn(void*) { return ready_answer; }

TEST_F(RendererFeatures, ActivationReadyAndRequiredPipelines) {
  RendererFeatureDesc d = feature("waits", RENDERER_PHASE_HDR_OPAQUE);
  d.ready = ready_fn;
  d.reads = RENDERER_RESOURCE_SCENE_DEPTH;
  u32 h = renderer_add_feature(r, &d);
  ready_answer = 0;
  // The ready function is asked at activation, not just once at the add: the same feature goes
  // from inactive to active when the answer changes, without being added again.
  renderer_feature_activate(r);
  EXPECT_EQ(renderer_feature_get(r, h)->active, 0u);
  EXPECT_EQ(r->phase_active[RENDERER_PHASE_HDR_OPAQUE], 0u);
  ready_answer = 1;
  renderer_feature_activate(r);
  EXPECT_EQ(renderer_feature_get(r, h)->active, 1u);
  EXPECT_EQ(r->phase_active[RENDERER_PHASE_HDR_OPAQUE], 1u);
  // This is a bit mask indexed by phase. The bit is set because the active feature in that phase
  // reads scene depth.
  EXPECT_EQ(r->depth_reading_phases, 1u << RENDERER_PHASE_HDR_OPAQUE);

  static GpuPipeline pipes[2] = {0x100000001ull, 0};  // the second failed to be made
  renderer_feature_require(r, h, pipes, 2, nullptr, 0);
  renderer_feature_activate(r);
  // The second activation shows that the failure is logged once, not on every activation.
  renderer_feature_activate(r);
  EXPECT_EQ(renderer_feature_get(r, h)->disabled, 1u);
  EXPECT_EQ(renderer_feature_get(r, h)->active, 0u);
  EXPECT_EQ(log.count("renderer: feature waits disabled: a required pipeline failed"), 1u);
  // Requiring again (the pipelines now made) clears the flag.
  pipes[1] = 0x100000002ull;
  renderer_feature_require(r, h, pipes, 2, nullptr, 0);
  renderer_feature_activate(r);
  EXPECT_EQ(renderer_feature_get(r, h)->active, 1u);
}

static u32 quality_calls = 0;
// Counts calls for q and q2 together, so the totals do not tell which feature was called.
static void quality_fn(RendererState*, u32, void*) { quality_calls++; }

TEST_F(RendererFeatures, QualityPendingOnlyWithALevel) {
  RendererFeatureDesc d = feature("q");
  d.quality_changed = quality_fn;
  renderer_add_feature(r, &d);
  // No quality level is set yet, so adding q leaves nothing to flush.
  renderer_flush_quality_changes(r);
  EXPECT_EQ(quality_calls, 0u);
  r->quality_level = RENDERER_QUALITY_HIGH;
  d.name = "q2";
  renderer_add_feature(r, &d);
  renderer_flush_quality_changes(r);
  // The second flush finds nothing pending: two features and two flushes after the level is set
  // still total one call.
  renderer_flush_quality_changes(r);
  EXPECT_EQ(quality_calls, 1u);
}

TEST_F(RendererFeatures, HostChecksAgainstThePipeline) {
  ASSERT_NE(main_pipeline(), nullptr);
  // Resource numbers in the messages are bit masks printed in decimal, so shadow maps 0x20 appear
  // as 32. The phase numbers are plain indices, so renumbering either enum changes the expected
  // texts.
  struct Row {
    const char* name;
    u32 phase, reads, writes;
    const char* message;  // null: accepted
  } rows[] = {
      {"ok_depth", RENDERER_PHASE_HDR_TRANSPARENT, RENDERER_RESOURCE_SCENE_DEPTH, 0, nullptr},
      {"normals", RENDERER_PHASE_AFTER_RESOLVE, RENDERER_RESOURCE_SCENE_NORMALS, 0,
       "renderer_add_feature: normals samples images 2 that pipeline main does not map; not added"},
      {"unhosted", RENDERER_PHASE_MOTION, 0, 0, "renderer_add_feature: unhosted records at phase 12, which pipeline main does not host; not added"},
      {"shadow_reader", RENDERER_PHASE_SHADOW, RENDERER_RESOURCE_SHADOW_MAPS, 0,
       "renderer_add_feature: shadow_reader reads resources 32 at phase 0, before pipeline main writes them; not added"},
      {"late_shadow_reader", RENDERER_PHASE_AFTER_RESOLVE, RENDERER_RESOURCE_SHADOW_MAPS, 0, nullptr},
      {"post_writer", RENDERER_PHASE_AFTER_RESOLVE, 0, RENDERER_RESOURCE_HDR_COLOR, nullptr},
      {"bad_writer", RENDERER_PHASE_OVERLAY, 0, RENDERER_RESOURCE_HDR_COLOR,
       "renderer_add_feature: bad_writer writes resources 8 its passes in pipeline main do not declare; not added"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RendererFeatureDesc d = feature(row.name, row.phase);
    d.reads = row.reads;
    d.writes = row.writes;
    EXPECT_EQ(renderer_add_feature(r, &d) != 0, row.message == nullptr);
    if (row.message) {
      EXPECT_TRUE(log.has(row.message));
    }
  }
  // An accepted feature adds its reads to the pipeline's phase. Only ok_depth records at this
  // phase, so the mask is exactly its own read.
  EXPECT_EQ(r->pipelines[0]->phase_reads[RENDERER_PHASE_HDR_TRANSPARENT], (u32)RENDERER_RESOURCE_SCENE_DEPTH);
}

TEST_F(RendererFeatures, StereoOpenPassNeedsLayers) {
  // The view count is set before the stereo pipeline is registered, so the two agree from the
  // start.
  r->view_count = 2;
  ASSERT_NE(main_pipeline(1), nullptr);
  RendererFeatureDesc d = feature("flat", RENDERER_PHASE_AFTER_RESOLVE);
  // HDR colour is mapped by this pipeline, which leaves the missing layered recording as the only
  // ground for refusal. With stereo_layers set, the same descriptor is accepted.
  d.reads = RENDERER_RESOURCE_HDR_COLOR;
  EXPECT_EQ(renderer_add_feature(r, &d), 0u);
  EXPECT_TRUE(log.has("renderer_add_feature: flat samples or replaces screen images at phase 4, an OPEN pass of stereo pipeline main, and "
                      "does not record layered (stereo_layers); not added"));
  d.stereo_layers = 1;
  EXPECT_NE(renderer_add_feature(r, &d), 0u);
}

TEST_F(RendererFeatures, AssertionTexts) {
  RendererFeatureDesc d = feature("x");
  u32 h = renderer_add_feature(r, &d);
  // One more than the limit of 16. EXPECT_DEATH runs its statement in a child process, so x stays
  // registered here even after the remove check below.
  GpuPipeline many[17] = {};
  EXPECT_DEATH(renderer_feature_require(r, h, many, 17, nullptr, 0), "assert triggered: renderer_feature_require: at most 16 pipelines of each kind");
  // Set by hand to stand for a frame being drawn. It stays set to the end of the test, and the
  // remaining checks depend on it.
  r->inside_draw_frame = 1;
  EXPECT_DEATH(renderer_add_feature(r, &d), "assert triggered: renderer_add_feature: must not be called during draw_frame");
  EXPECT_DEATH(renderer_remove_feature(r, h), "assert triggered: renderer_remove_feature: must not be called during draw_frame");
  EXPECT_DEATH(renderer_feature_require(r, h, many, 1, nullptr, 0), "assert triggered: renderer_feature_require: must not be called during draw_frame");
  EXPECT_DEATH(renderer_feature_publish(r, h, "o", 1), "assert triggered: renderer_feature_publish: during draw_frame only from a record fn");
  // Index 0 is x, the first feature added, so zero here means that x is recording, not that
  // nothing is. The publish above must therefore come before this line to trigger its assertion.
  r->recording_feature = 0;
  renderer_feature_publish(r, h, "o", 1);  // from a record fn: allowed (no such output, logged)
  EXPECT_DEATH(renderer_check_upload_context(r, "renderer_upload_submesh"),
               "assert triggered: renderer_upload_submesh: geometry uploads run outside pass recording; feature 'x' is recording");
}

}  // namespace
