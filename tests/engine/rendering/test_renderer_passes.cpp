// The render-pass graph without a device: registration limits and refusals, pass order, in-place
// continuation and transient targets, and the pass plan against a reference written here as one
// backward scan over the passes.
#include <random>

#include "renderer_test_util.h"

namespace {

// Each test gets a fresh renderer state in its own arena and a log capture that is installed
// before the body and removed before the arena goes, so pipelines and messages do not carry over
// from one test to another.
class RendererPasses : public ::testing::Test {
 protected:
  Arena* arena = nullptr;
  RendererState* r = nullptr;
  RenderLogCapture log;
  void SetUp() override {
    r = renderer_test_state(&arena);
    log.install();
  }
  void TearDown() override {
    log.remove();
    arena_destroy(arena);
  }
};

// The description is a single static object that each call resets, so a pointer from an earlier
// call sees the new contents and two chains cannot be held at once. Filling stops at 32 entries
// while the counts keep the requested number, which lets a test ask for 33 without writing past
// the arrays.
static RendererPipelineDesc* chain(u32 passes, u32 targets) {
  static RendererPipelineDesc d;
  d = {};
  d.name = "chain";
  d.frame = rt_frame;
  d.target_count = targets;
  for (u32 t = 0; t < targets && t < 32; t++) d.targets[t] = rt_target("t");
  d.pass_count = passes;
  // Passes take the targets in turn: with two targets, passes 0 and 2 render into target 0, passes
  // 1 and 3 into target 1. Without targets the divisor becomes 1 to avoid a division by zero.
  for (u32 i = 0; i < passes && i < 32; i++) d.passes[i] = rt_pass("p", (u8)(i % (targets ? targets : 1)));
  d.output_target = RENDERER_NONE;
  return &d;
}

TEST_F(RendererPasses, LimitsAndRefusals) {
  EXPECT_NE(renderer_register_pipeline(r, chain(32, 32)), nullptr);
  EXPECT_EQ(renderer_register_pipeline(r, chain(33, 32)), nullptr);
  EXPECT_TRUE(log.has("renderer_register_pipeline: chain: 33 passes, 32 targets, frame 1"));
  EXPECT_EQ(renderer_register_pipeline(r, chain(4, 33)), nullptr);
  EXPECT_TRUE(log.has("renderer_register_pipeline: chain: 4 passes, 33 targets, frame 1"));
  RendererPipelineDesc* d = chain(2, 2);
  // The refusal message prints the frame callback as 1 or 0, so this case ends in "frame 0"
  // although both counts are within their limits.
  d->frame = nullptr;
  EXPECT_EQ(renderer_register_pipeline(r, d), nullptr);
  EXPECT_TRUE(log.has("renderer_register_pipeline: chain: 2 passes, 2 targets, frame 0"));

  struct Row {
    const char* what;
    void (*edit)(RendererPipelineDesc*);
    // The text is looked for inside the log, so rows that share a refusal can give only the middle
    // part of it.
    const char* message;
  } rows[] = {
      {"colour target past the table", [](RendererPipelineDesc* d) { d->passes[1].color_target = 2; },
       "renderer_register_pipeline: chain: pass p names a target, phase or render mode that does not exist"},
      {"phase 13", [](RendererPipelineDesc* d) { d->passes[0].phases[0] = 13; }, "names a target, phase or render mode that does not exist"},
      {"render mode 3", [](RendererPipelineDesc* d) { d->passes[0].render_mode = 3; }, "names a target, phase or render mode"},
      {"nine reads", [](RendererPipelineDesc* d) { d->passes[0].read_count = 9; }, "names a target, phase or render mode"},
      {"read attachment 6", [](RendererPipelineDesc* d) { d->passes[0].read_count = 1, d->passes[0].reads[0] = {0, 6}; },
       "names a target, phase or render mode"},
      {"output target past the table", [](RendererPipelineDesc* d) { d->output_target = 2; },
       "renderer_register_pipeline: chain: output_target 2 names a target that does not exist"},
      {"image map past the table", [](RendererPipelineDesc* d) { d->mapped_images = 8, d->image_map[3] = {40, 0}; },
       "renderer_register_pipeline: chain: image map entry 3 names a target or attachment that does not exist"},
      {"image map attachment 7", [](RendererPipelineDesc* d) { d->mapped_images = 1, d->image_map[0] = {0, 7}; },
       "renderer_register_pipeline: chain: image map entry 0 names a target or attachment that does not exist"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Several rows expect the same text; without clearing the log, a message left by an earlier
    // row would satisfy a later one.
    log.lines.clear();
    RendererPipelineDesc* e = chain(2, 2);
    row.edit(e);
    EXPECT_EQ(renderer_register_pipeline(r, e), nullptr);
    EXPECT_TRUE(log.has(row.message));
  }
}

// Two passes that share target 0 in tile memory are registered as one continued tile pass. The
// same table is then broken in two ways, each of which must be refused with its own message.
TEST_F(RendererPasses, ContinuationAndTransientTargets) {
  RendererPipelineDesc* d = chain(3, 3);
  d->targets[0].tile_memory = 1;
  // Two passes use this target, yet it may be transient because the second continues the first in
  // tile memory. Without the in-place read the same declaration is refused at the end of the test.
  d->targets[0].transient = 1;
  d->passes[0] = rt_pass("lit", 0, RENDERER_PHASE_HDR_OPAQUE);
  d->passes[0].depth_target = 2;
  d->passes[1] = rt_pass("resolve", 1, RENDERER_PHASE_BEFORE_RESOLVE);
  d->passes[1].depth_target = 2;
  // Bit 0 refers to entry 0 of the read list, the colour of target 0. Both passes also use target
  // 2 for depth.
  d->passes[1].in_place_reads = 1u << 0;
  d->passes[1].read_count = 1;
  d->passes[1].reads[0] = {0, 0};
  d->passes[2] = rt_pass("over", 1, RENDERER_PHASE_OVERLAY);
  RendererPipeline* p = renderer_register_pipeline(r, d);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->continue_mask, 1u);
  RendererTargetLayout l0 = renderer_pass_target_layout(r, p, 0, 0, nullptr);
  RendererTargetLayout l1 = renderer_pass_target_layout(r, p, 1, 0, nullptr);
  EXPECT_EQ(l0.tile_pass, 1u);
  EXPECT_EQ(l0.tile_continuation, 0u);
  EXPECT_EQ(l1.tile_continuation, 1u);
  EXPECT_EQ(l0.tile_format, (u32)GPU_TEXTURE_FORMAT_RGBA8);

  // Not in tile memory: refused.
  d->targets[0].tile_memory = 0;
  // Transient is cleared together with tile memory so that the refusal can only come from the
  // in-place read.
  d->targets[0].transient = 0;
  EXPECT_EQ(renderer_register_pipeline(r, d), nullptr);
  EXPECT_TRUE(log.has("renderer_register_pipeline: chain: pass resolve reads t in place, which is not in tile memory"));
  // A transient target used by two separate passes: refused.
  d->passes[1].in_place_reads = 0;
  d->targets[0].transient = 1;
  EXPECT_EQ(renderer_register_pipeline(r, d), nullptr);
  EXPECT_TRUE(log.has("renderer_register_pipeline: chain: target t is declared transient and used by 2 passes"));
}

// The skip callback is a plain function that cannot capture, so the test passes its mask through
// this variable.
static u32 order_skip = 0;
static u32 skip_fn(RendererState*, void*) { return order_skip; }

TEST_F(RendererPasses, OrderDeaths) {
  RendererPipelineDesc* d = chain(4, 1);
  // The passes need distinguishable names because the assertion text names the offending pass:
  // "one" is pass 1, "other" any of the rest.
  for (u32 i = 0; i < 4; i++) d->passes[i].kind = RENDERER_PASS_OPEN, d->passes[i].name = i == 1 ? "one" : "other";
  d->skip_passes = skip_fn;
  // Bit 2 leaves pass 2 out of the run, which allows going from pass 1 straight to pass 3 and
  // makes beginning pass 2 itself an error.
  order_skip = 1u << 2;
  RendererPipeline* p = renderer_register_pipeline(r, d);
  ASSERT_NE(p, nullptr);
  RendererPipelineRun run;
  renderer_run_init(r, p, &run, nullptr);
  rp_pass_begin(r, &run, 1, nullptr);
  rp_pass_end(r, &run);
  rp_pass_begin(r, &run, 3, nullptr);  // pass 2 left out: allowed
  rp_pass_end(r, &run);
  // 0xA is bits 1 and 3. Pass 0 was not skipped by the mask and was not begun either, so the order
  // check demands rising indices and not a complete sequence.
  EXPECT_EQ(run.begun_mask, 0xAu);
  renderer_run_init(r, p, &run, nullptr);
  rp_pass_begin(r, &run, 3, nullptr);
  EXPECT_DEATH(rp_pass_begin(r, &run, 1, nullptr), "assert triggered: rp_pass_begin: one out of declared order");
  renderer_run_init(r, p, &run, nullptr);
  // The run is fresh, so no later pass has been begun; this one dies because pass 2 is in the skip
  // mask.
  EXPECT_DEATH(rp_pass_begin(r, &run, 2, nullptr), "assert triggered: rp_pass_begin: other out of declared order");
  EXPECT_DEATH(rp_draw_phase(r, &run, 13), "assert triggered: rp_draw_phase: no such phase in a pass");
}

// The hook and the record function are plain callbacks, so they count into file-scope variables.
// The test relies on both starting at 0.
static u32 hook_calls = 0, record_calls = 0;
static void hook(RendererState*, void*, RendererPipelineRun*, u32, RendererRecordContext*) { hook_calls++; }
static void count_record(RendererState*, const RendererRecordContext* c, void*) { record_calls++; }

TEST_F(RendererPasses, PhaseWithoutActiveFeaturesCallsNothing) {
  RendererPipelineDesc* d = chain(2, 1);
  d->passes[0] = rt_pass("a", RENDERER_NONE, RENDERER_PHASE_BEFORE_RESOLVE, RENDERER_PASS_OPEN);
  d->passes[1] = rt_pass("b", RENDERER_NONE, RENDERER_PHASE_AFTER_RESOLVE, RENDERER_PASS_OPEN);
  d->phase_hook = hook;
  RendererPipeline* p = renderer_register_pipeline(r, d);
  r->pipelines[0] = p;
  RendererFeatureDesc f = {};
  f.name = "f";
  // Only AFTER_RESOLVE gets a record function. Drawing BEFORE_RESOLVE must therefore not even
  // reach the pipeline's phase hook, while the other phase calls the hook and the record function
  // once each.
  f.record[RENDERER_PHASE_AFTER_RESOLVE] = count_record;
  renderer_add_feature(r, &f);
  renderer_feature_activate(r);
  RendererPipelineRun run;
  renderer_run_init(r, p, &run, nullptr);
  rp_pass_begin(r, &run, 0, nullptr);
  rp_draw_phase(r, &run, RENDERER_PHASE_BEFORE_RESOLVE);
  rp_pass_end(r, &run);
  EXPECT_EQ(hook_calls, 0u);
  rp_pass_begin(r, &run, 1, nullptr);
  rp_draw_phase(r, &run, RENDERER_PHASE_AFTER_RESOLVE);
  rp_pass_end(r, &run);
  EXPECT_EQ(hook_calls, 1u);
  EXPECT_EQ(record_calls, 1u);
}

// ---------------------------------------------------------------------------------------------
// The plan against a reference: one backward scan that keeps, per target, the next user of its
// colour (a read, or a render without a read), whether any later pass renders into it, and
// whether any later pass reads or uses its depth; the loads come from the earlier passes.

struct Ref {
  // One row per pass: load colour, load depth, resolve colour, discard depth, hold. Rows of
  // skipped, open or absent passes stay zero. The bytes are compared as a block with the real
  // plan, so the column order must match it.
  u8 plan[32][5];
};

// A pass reads a target either through its own read list or through its phases, whose features ask
// for mapped images. Attachment 254 means depth; any other attachment counts as colour.
static bool ref_reads(const RendererPipeline* p, const RendererPassDesc* q, u8 t, bool depth) {
  auto match = [&](RendererImageRead x) { return x.target == t && ((x.attachment == 254) == depth); };
  for (u32 k = 0; k < q->read_count; k++)
    if (match(q->reads[k])) return true;
  u32 reads = 0;
  for (u32 k = 0; k < 4; k++)
    if (q->phases[k] < 13) reads |= p->phase_reads[q->phases[k]];
  // Only images the pipeline maps can lead to a target, and the constant keeps bits 0 to 3 and 6.
  // The remaining bits are looked up in image_map to find the target and attachment.
  reads &= p->desc.mapped_images & 0x4F;
  for (u32 b = 0; b < 8; b++)
    if ((reads >> b & 1) && match(p->desc.image_map[b])) return true;
  return false;
}

// Going from the last pass to the first, the arrays describe exactly what happens after the
// current pass, so resolve, depth discard and hold need no search. Loads depend on the past and
// are found with an inner loop over earlier passes.
static Ref reference_plan(const RendererPipeline* p, u32 skip, u32 keep) {
  const RendererPipelineDesc& d = p->desc;
  Ref out = {};
  enum { NONE, READ, RENDER };
  u8 next_colour[32] = {}, rendered_later[32] = {}, depth_later[32] = {};
  bool live[32] = {};
  // Only live passes get a plan row. The test for target 255 also guards the indexing below, since
  // a pass without a colour target would otherwise use 255 as an index.
  for (u32 i = 0; i < d.pass_count; i++)
    live[i] = !(skip >> i & 1) && d.passes[i].kind == RENDERER_PASS_RENDER && d.passes[i].color_target != 255;
  for (i32 i = (i32)d.pass_count - 1; i >= 0; i--) {
    const RendererPassDesc& q = d.passes[i];
    // A skipped pass leaves before the bookkeeping, so it counts neither as a later user nor as a
    // reader of a target.
    if (skip >> i & 1) continue;
    // A pass without its own depth target uses the depth that belongs to its colour target.
    u8 b = q.color_target, c = q.depth_target != 255 ? q.depth_target : b;
    if (live[i]) {
      // The colour is held when the next user renders into it again without reading it. In a
      // four-pass chain on two targets, pass 0 holds target 0 for pass 2.
      out.plan[i][4] = next_colour[b] == RENDER;
      // A multisampled target is resolved by the last pass that renders into it. Transient targets
      // have nothing to keep, and the output target is left out.
      out.plan[i][2] = d.targets[b].sample_count != 1 && !rendered_later[b] && !d.targets[b].transient && b != d.output_target;
      out.plan[i][3] = d.targets[c].has_depth && !depth_later[c] && !d.targets[c].depth_always && c != d.output_target;
      // Loads: an earlier live pass on the same colour target / a depth write.
      bool in_r = false, in_w = false;
      for (i32 j = 0; j < i; j++) {
        if (!live[j]) continue;
        const RendererPassDesc& e = d.passes[j];
        u8 ec = e.depth_target != 255 ? e.depth_target : e.color_target;
        in_r |= e.color_target == b;
        // An earlier pass leaves depth worth loading only if its target has depth and the pass was
        // allowed to write it.
        in_w |= ec == c && d.targets[ec].has_depth && !e.depth_read_only;
      }
      bool kc = keep && !d.targets[b].keep_on_reuse, kd = keep && !d.targets[c].keep_on_reuse;
      // Transient wins over everything, even an explicit load. Otherwise a load request or a kept
      // frame beats a clear, and an earlier render counts only when this pass does not clear.
      out.plan[i][0] = !d.targets[b].transient && (kc || q.load || (!q.clear_color && in_r));
      out.plan[i][1] = !d.targets[c].transient && (kd || q.load || (!q.clear_depth && in_w));
    }
    // This pass becomes the next user for the earlier ones.
    for (u32 t = 0; t < d.target_count; t++) {
      bool rd = ref_reads(p, &q, (u8)t, false);
      bool rn = q.kind == RENDERER_PASS_RENDER && q.color_target == t;
      if (rd)
        next_colour[t] = READ;
      else if (rn)
        next_colour[t] = RENDER;
      // These updates come after the row is filled, so a pass does not count as its own later
      // user. A pass that both reads and renders a target is recorded above as a read.
      rendered_later[t] |= rn;
      u8 qc = q.depth_target != 255 ? q.depth_target : q.color_target;
      depth_later[t] |= (q.kind == RENDERER_PASS_RENDER && qc == t) || ref_reads(p, &q, (u8)t, true);
    }
  }
  return out;
}

// The fixed seed gives the same tables on each run of a build, so the table number in a failure is
// enough to find the case again.
TEST_F(RendererPasses, PlanMatchesReferenceOnRandomTables) {
  std::mt19937 rng(1234);
  auto pick = [&](u32 n) { return (u32)(rng() % n); };
  for (u32 iter = 0; iter < 10000; iter++) {
    RendererPipelineDesc d = {};
    d.name = "random";
    d.frame = rt_frame;
    d.target_count = 1 + pick(6);
    for (u32 t = 0; t < d.target_count; t++) {
      RendererTargetDesc& td = d.targets[t];
      td.name = "t";
      td.color_format_count = 1;
      td.has_depth = pick(2);
      // One third of the targets get 4 samples, one sixth 0 and half 1. Zero is included because
      // the plan treats anything other than 1 as multisampled.
      td.sample_count = (u8)(pick(3) == 0 ? 4 : pick(4) == 0 ? 0 : 1);
      td.keep_on_reuse = pick(3) == 0;
      td.depth_always = pick(4) == 0;
    }
    d.output_target = pick(3) ? (u8)pick(d.target_count) : RENDERER_NONE;
    d.pass_count = 1 + pick(12);
    for (u32 i = 0; i < d.pass_count; i++) {
      RendererPassDesc& q = d.passes[i];
      q = rt_pass("p", pick(5) ? (u8)pick(d.target_count) : RENDERER_NONE, (u8)pick(13), pick(4) ? RENDERER_PASS_RENDER : RENDERER_PASS_OPEN);
      if (pick(3) == 0) q.depth_target = (u8)pick(d.target_count);
      q.clear_color = pick(2);
      q.clear_depth = pick(2);
      q.load = pick(5) == 0;
      q.depth_read_only = pick(4) == 0;
      q.read_count = (u8)pick(3);
      for (u32 k = 0; k < q.read_count; k++) q.reads[k] = {(u8)pick(d.target_count), (u8)(pick(3) ? 0 : 254)};
    }
    // The mask can set bits 0, 1 and 3, never bit 2. Entry 0 maps to a depth attachment and the
    // others to colour, so both kinds of read through features occur.
    d.mapped_images = pick(16) & 0x0B;
    for (u32 b = 0; b < 8; b++) d.image_map[b] = {(u8)pick(d.target_count), (u8)(b == 0 ? 254 : 0)};
    // Transient targets: only the ones a single pass touches.
    for (u32 t = 0; t < d.target_count; t++) {
      u32 users = 0;
      for (u32 i = 0; i < d.pass_count; i++) {
        const RendererPassDesc& q = d.passes[i];
        // A pass that touches a target as colour, depth and read counts as one user. Registration
        // refuses a transient target used by two separate passes, so only targets with exactly one
        // user may be made transient.
        bool u = q.color_target == t || q.depth_target == t;
        for (u32 k = 0; k < q.read_count; k++) u |= q.reads[k].target == t;
        users += u;
      }
      d.targets[t].transient = users == 1 && pick(2);
    }
    Arena* a2;
    RendererState* r2 = renderer_test_state(&a2);
    RendererPipeline* p = renderer_register_pipeline(r2, &d);
    ASSERT_NE(p, nullptr) << iter;
    r2->pipelines[0] = p;
    // Features reading mapped images in random phases.
    for (u32 f = 0; f < 2; f++) {
      RendererFeatureDesc fd = {};
      fd.name = f ? "f1" : "f0";
      // Taking the phase from one of the table's own passes makes the feature's reads matter to
      // the plan; a phase that no pass draws would change nothing.
      u32 ph = p->desc.passes[pick(d.pass_count)].phases[0];
      if (ph < 13) fd.record[ph] = rt_record_nothing;
      fd.reads = pick(16) & d.mapped_images;
      renderer_add_feature(r2, &fd);
    }
    // The mask keeps only bits of existing passes. With at most 12 passes the shift stays well
    // inside 32 bits. Half of the tables skip nothing.
    u32 skip = pick(2) ? (u32)rng() & ((1u << d.pass_count) - 1) : 0;
    u32 keep = pick(4) == 0;
    rp_plan_passes(p, skip, keep);
    Ref ref = reference_plan(p, skip, keep);
    // The comparison covers all 32 rows, so the real plan must also hold zeros for skipped passes
    // and for rows past pass_count.
    ASSERT_EQ(memcmp(p->plan, ref.plan, sizeof(ref.plan)), 0) << "table " << iter;
    arena_destroy(a2);
  }
}

TEST_F(RendererPasses, PlanIsReusedWhileSkipAndKeepStay) {
  RendererPipeline* p = renderer_register_pipeline(r, chain(4, 2));
  rp_plan_passes(p, 0, 0);
  rp_plan_passes(p, 0, 0);
  // The plan is rebuilt only when skip or keep changes: the first pair of calls builds once, then
  // (2, 0) and (2, 1) build once each and the repeat adds nothing, which makes 3.
  EXPECT_EQ(p->plan_builds, 1u);
  rp_plan_passes(p, 2, 0);
  rp_plan_passes(p, 2, 1);
  rp_plan_passes(p, 2, 1);
  EXPECT_EQ(p->plan_builds, 3u);
  // A second pass on the same target loads what the first rendered; the first holds it.
  rp_plan_passes(p, 0, 0);
  EXPECT_EQ(p->plan[2][RP_LOAD_COLOR], 1u);
  EXPECT_EQ(p->plan[0][RP_HOLD], 1u);
  EXPECT_EQ(p->plan[0][RP_LOAD_COLOR], 0u);
}

}  // namespace
