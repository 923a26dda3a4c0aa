// The render-pass graph: pipeline registration and its checks, the pass plan, pass begin / end /
// draw-phase in declared order, feature recording per phase, target layouts and the pipeline's
// render targets.
#include <string.h>

#include "engine/perf/perf.h"
#include "engine/rendering/rendering.h"
#include "os/core/os_log.h"

// Keeps a pipeline's declared passes, features and GPU targets in step, from registration to the
// draws of a frame. Registration checks the description once, so later code indexes passes and
// targets without repeating the bounds tests, and finds neighbouring passes that merge into one
// GPU pass through continue_mask. Target rebuilding compares wanted shapes with those held and
// changes only what differs. For a frame, a run is initialised, the output acquired, then passes
// begin and end in declared order with phases drawn between. Load and discard flags come from a
// plan cached per skip mask and keep flag. A target handle counts as present when its upper 32
// bits are non-zero.
static const char* RCH = "rendering";

// RENDERER_NONE passes as valid because these slots are optional, so a caller must still test for
// it before using the value as an index.
static bool valid_target(u8 t, u32 count) { return t == RENDERER_NONE || t < count; }
static bool valid_attachment(u8 a) { return a <= 5 || a == RENDERER_DEPTH_ATTACHMENT; }

// The depth attachment's target of a render pass: its depth target, else its colour target.
static u8 pass_depth_of(const RendererPassDesc* p) { return p->depth_target != RENDERER_NONE ? p->depth_target : p->color_target; }

// The image bits of a pass's hosted features' reads, mapped to (target, attachment) pairs.
static u32 pass_feature_reads(const RendererPipeline* pl, const RendererPassDesc* p) {
  // The phases list ends at its first RENDERER_NONE; entries after that gap are ignored here and
  // in the other loops over phases.
  u32 reads = 0;
  for (u32 k = 0; k < 4 && p->phases[k] != RENDERER_NONE; k++)
    if (p->phases[k] < RENDERER_PHASE_COUNT) reads |= pl->phase_reads[p->phases[k]];
  // Features may ask for images this pipeline does not map. Masking with mapped_images drops those
  // bits, so callers can index image_map with whatever bit remains.
  return reads & pl->desc.mapped_images & RENDERER_RESOURCE_IMAGE_MASK;
}

// Answers for either the depth or the colour side of a target. On the colour side the attachment
// number is not compared, so a read of attachment 3 counts as a read of the target's colour.
static bool pass_reads_image(const RendererPipeline* pl, const RendererPassDesc* p, u8 target, bool depth) {
  for (u32 k = 0; k < p->read_count; k++) {
    const RendererImageRead& rd = p->reads[k];
    if (rd.target == target && (depth ? rd.attachment == RENDERER_DEPTH_ATTACHMENT : rd.attachment != RENDERER_DEPTH_ATTACHMENT)) return true;
  }
  u32 bits = pass_feature_reads(pl, p);
  // Takes the lowest set bit each round and clears it; the bit's position is its index in
  // image_map. With bits = 0b101 it visits entries 0 and 2, then stops.
  while (bits) {
    u32 b = __builtin_ctz(bits);
    bits &= bits - 1;
    const RendererImageRead& m = pl->desc.image_map[b];
    if (m.target == target && (depth ? m.attachment == RENDERER_DEPTH_ATTACHMENT : m.attachment != RENDERER_DEPTH_ATTACHMENT)) return true;
  }
  return false;
}

// Works out each pass's load, hold and discard flags from the passes before it (the two masks) and
// after it (the inner loop). The result depends on the description, skip and keep alone, so it is
// reused until one of the two arguments changes.
void rp_plan_passes(RendererPipeline* pl, u32 skip, u32 keep) {
  if (pl->plan_valid && pl->plan_skip == skip && pl->plan_keep == keep) return;
  const RendererPipelineDesc* d = &pl->desc;
  u32 rendered = 0, written = 0;  // sets R and W as target masks
  memset(pl->plan, 0, sizeof(pl->plan));
  for (u32 i = 0; i < d->pass_count; i++) {
    const RendererPassDesc* p = &d->passes[i];
    // Open passes, skipped passes and passes without a colour target keep the zeroed plan, and
    // they leave the rendered and written masks untouched.
    if (p->kind == RENDERER_PASS_OPEN || (skip >> i & 1) || p->color_target == RENDERER_NONE) continue;
    u8 b = p->color_target, c = pass_depth_of(p);
    const RendererTargetDesc* tb = &d->targets[b];
    const RendererTargetDesc* tc = &d->targets[c];
    bool kc = keep && !tb->keep_on_reuse, kd = keep && !tc->keep_on_reuse;
    u8* out = pl->plan[i];
    // A load wins over a clear when the pass asks for it or keep forces it; otherwise colour loads
    // only if an earlier pass drew it. If passes 0 and 2 both draw target 1 with no load or clear
    // set and keep off, pass 0 finds bit 1 of rendered unset and does not load, then sets it, so
    // pass 2 loads.
    out[RP_LOAD_COLOR] = !tb->transient && (kc || p->load || (!p->clear_color && (rendered >> b & 1)));
    // Depth follows the written mask, not rendered: a pass that only tests depth puts nothing
    // there for a later pass to load. Transient targets never load, since their contents do not
    // outlive their GPU pass.
    out[RP_LOAD_DEPTH] = !tc->transient && (kd || p->load || (!p->clear_depth && (written >> c & 1)));
    bool first_found = false, first_reads = false, later_renders = false, later_depth = false;
    // Looks ahead for what still needs this pass's results. Open passes count as readers, but only
    // render passes count as drawing a target.
    for (u32 j = i + 1; j < d->pass_count; j++) {
      if (skip >> j & 1) continue;
      const RendererPassDesc* q = &d->passes[j];
      bool reads_b = pass_reads_image(pl, q, b, false);
      bool render = q->kind == RENDERER_PASS_RENDER;
      bool renders_b = render && q->color_target == b;
      bool uses_c = render && pass_depth_of(q) == c;
      // Only the first later use of the colour decides the hold flag. When that pass both reads
      // and draws the target, the read takes precedence and hold stays off.
      if (!first_found && (reads_b || renders_b)) {
        first_found = true;
        first_reads = reads_b;
      }
      later_renders |= renders_b;
      later_depth |= uses_c || pass_reads_image(pl, q, c, true);
    }
    out[RP_HOLD] = first_found && !first_reads;
    // Later reads do not prevent this discard, only later drawing does. A declared sample_count of
    // 0 follows the renderer's setting and may mean several samples, so it is treated like any
    // value other than 1.
    out[RP_DISCARD_COLOR] = tb->sample_count != 1 && !later_renders && !tb->transient && b != d->output_target;
    // Depth is stricter than colour: a later pass that reads it or attaches it, even read-only,
    // keeps it. The output target's contents are never discarded.
    out[RP_DISCARD_DEPTH] = tc->has_depth && !later_depth && !tc->depth_always && c != d->output_target;
    rendered |= 1u << b;
    if (tc->has_depth && !p->depth_read_only) written |= 1u << c;
  }
  pl->plan_skip = skip;
  pl->plan_keep = keep;
  pl->plan_valid = 1;
  pl->plan_builds++;
}

// ---------------------------------------------------------------------------------------------
// Registration

RendererPipeline* renderer_register_pipeline(RendererState* r, const RendererPipelineDesc* d) {
  // Checks the description, links the pipeline into the list, builds its targets and then runs its
  // init hook. It returns null on any rejected description; failures after the allocation must
  // free the block first, and none occur after it is linked.
  if (d->pass_count > RENDERER_MAX_PASSES || d->target_count > RENDERER_MAX_TARGETS || !d->frame) {
    LOG_ERROR(RCH, "renderer_register_pipeline: %: % passes, % targets, frame %", d->name ? d->name : "?", d->pass_count, d->target_count,
              d->frame ? 1u : 0u);
    return nullptr;
  }
  const char* name = d->name ? d->name : "?";
  // The output target and the image map index the 32-entry target arrays.
  if ((d->output_target != RENDERER_NONE && d->output_target >= d->target_count)) {
    LOG_ERROR(RCH, "renderer_register_pipeline: %: output_target % names a target that does not exist", name, (u32)d->output_target);
    return nullptr;
  }
  // Only mapped entries are checked. An unmapped entry may hold anything, because code that reads
  // image_map tests mapped_images first.
  for (u32 k = 0; k < 8; k++) {
    if (!(d->mapped_images >> k & 1)) continue;
    const RendererImageRead& m = d->image_map[k];
    if (m.target >= d->target_count || !valid_attachment(m.attachment)) {
      LOG_ERROR(RCH, "renderer_register_pipeline: %: image map entry % names a target or attachment that does not exist", name, k);
      return nullptr;
    }
  }
  // The masks below are filled with |= and target handles are tested before they are ever set, so
  // this block has to start zeroed.
  RendererPipeline* pl = (RendererPipeline*)r->allocator.alloc(r->allocator.ctx, sizeof(RendererPipeline), 16, 1);
  // The description is copied, but the name strings in it are held by pointer and are used again
  // when targets are made or errors logged, so they must outlive the pipeline.
  pl->desc = *d;
  memset(pl->phase_to_pass, RENDERER_NONE, sizeof(pl->phase_to_pass));
  // Walks backwards so that the earliest pass wins when several host the same phase. If passes 1
  // and 4 both list it, 4 is stored in phase_to_pass first and then overwritten by 1.
  for (i32 i = (i32)d->pass_count - 1; i >= 0; i--) {
    const RendererPassDesc* p = &d->passes[i];
    bool ok = valid_target(p->color_target, d->target_count) && valid_target(p->depth_target, d->target_count) &&
              valid_target(p->resolve_target, d->target_count) && p->read_count <= 8 && p->render_mode < 3;
    // Unlike a pass's optional target slots, a read must name a real target, so RENDERER_NONE is
    // refused here.
    for (u32 k = 0; ok && k < p->read_count; k++)
      ok = p->reads[k].target < d->target_count && valid_attachment(p->reads[k].attachment);
    for (u32 k = 0; ok && k < 4 && p->phases[k] != RENDERER_NONE; k++) ok = p->phases[k] < RENDERER_PHASE_COUNT;
    // Bits at or above target_count would name targets that do not exist. With 3 targets, a mask
    // of 0b1000 shifted right by 3 leaves 1 and is refused. At 32 targets every bit is in range,
    // and shifting a 32-bit value by 32 would be undefined.
    if (ok && d->target_count < 32) ok = (p->in_place_reads >> d->target_count) == 0;
    if (!ok) {
      LOG_ERROR(RCH, "renderer_register_pipeline: %: pass % names a target, phase or render mode that does not exist", name, p->name ? p->name : "?");
      r->allocator.free(r->allocator.ctx, pl);
      return nullptr;
    }
    for (u32 k = 0; k < 4 && p->phases[k] != RENDERER_NONE; k++) {
      u32 ph = p->phases[k];
      pl->hosted_phases |= 1u << ph;
      pl->phase_to_pass[ph] = (u8)i;
      // Records the render modes that the HDR phases are drawn with, one bit per mode.
      // renderer_extra_hdr_modes later reports those that differ from the renderer's own mode.
      if (p->kind == RENDERER_PASS_RENDER &&
          (ph == RENDERER_PHASE_HDR_OPAQUE || ph == RENDERER_PHASE_HDR_TRANSPARENT || ph == RENDERER_PHASE_HDR_BACKGROUND))
        pl->hdr_render_modes |= 1u << p->render_mode;
    }
  }
  // Finds pairs that share one GPU pass: both render, both use the same depth target, and the
  // second reads the first's colour in place. Bit j of continue_mask means pass j runs on into
  // pass j + 1, so a pass tests its own bit for "continued" and bit index - 1 for "continuing".
  for (u32 j = 0; j + 1 < d->pass_count; j++) {
    const RendererPassDesc* a = &d->passes[j];
    const RendererPassDesc* b = &d->passes[j + 1];
    if (a->kind != RENDERER_PASS_RENDER || b->kind != RENDERER_PASS_RENDER || a->color_target == RENDERER_NONE) continue;
    if (pass_depth_of(a) != pass_depth_of(b) || !(b->in_place_reads >> a->color_target & 1)) continue;
    // The in-place read works only while the pixels are still in tile memory, so a pair whose
    // first colour target is an ordinary one is refused instead of being run as two passes.
    if (!d->targets[a->color_target].tile_memory) {
      LOG_ERROR(RCH, "renderer_register_pipeline: %: pass % reads % in place, which is not in tile memory", name, b->name ? b->name : "?",
                d->targets[a->color_target].name ? d->targets[a->color_target].name : "?");
      r->allocator.free(r->allocator.ctx, pl);
      return nullptr;
    }
    pl->continue_mask |= 1u << j;
  }
  // A transient target may be used within one GPU pass only. Merged neighbours that both use it
  // count once: if passes 2 and 3 are merged and both touch it, users ends at 1 and it is
  // accepted, while a further use in pass 5 makes 2 and is refused.
  for (u32 t = 0; t < d->target_count; t++) {
    if (!d->targets[t].transient) continue;
    u32 users = 0;
    for (u32 i = 0; i < d->pass_count; i++) {
      const RendererPassDesc* p = &d->passes[i];
      bool uses = p->color_target == t || p->depth_target == t;
      for (u32 k = 0; k < p->read_count; k++) uses |= p->reads[k].target == t;
      if (!uses) continue;
      bool same_as_previous = i > 0 && (pl->continue_mask >> (i - 1) & 1);
      if (same_as_previous) {
        const RendererPassDesc* prev = &d->passes[i - 1];
        bool prev_uses = prev->color_target == t || prev->depth_target == t;
        for (u32 k = 0; k < prev->read_count; k++) prev_uses |= prev->reads[k].target == t;
        if (prev_uses) continue;
      }
      users++;
    }
    if (users > 1) {
      LOG_ERROR(RCH, "renderer_register_pipeline: %: target % is declared transient and used by % passes", name,
                d->targets[t].name ? d->targets[t].name : "?", users);
      r->allocator.free(r->allocator.ctx, pl);
      return nullptr;
    }
  }
  r->hdr_render_modes |= pl->hdr_render_modes;
  // Appending at the tail keeps the list in registration order, which is also the order in which
  // renderer_resize_pipelines visits the pipelines.
  RendererPipeline** tail = &r->pipeline_list;
  while (*tail) tail = &(*tail)->next;
  *tail = pl;
  renderer_rebuild_phase_lists(r);
  u32 changed = 0;
  // Targets are built before init, so the init hook can already look at them. It also means that a
  // skip_passes hook is called here while pl->user has not yet received init's result, and must
  // cope with that.
  renderer_rebuild_pipeline_targets(r, pl, &changed);
  if (d->init) pl->user = d->init(r, pl);
  return pl;
}

// Removes the current main mode from the modes seen at registration. With modes 0 and 2 registered
// (0b101) and render_mode 0, the result is 0b100.
u32 renderer_extra_hdr_modes(RendererState* r) { return r->hdr_render_modes & ~(1u << r->render_mode); }

// ---------------------------------------------------------------------------------------------
// Targets

static GpuRenderTarget output_handle(RendererState* r) {
  // Without an output target set on the renderer, the GPU layer's default target stands in.
  return (r->output_target >> 32) ? r->output_target : gpu_get_default_render_target();
}

// Bit i set in the result skips pass i. A pipeline without the hook runs all its passes.
static u32 pipeline_skip(RendererState* r, RendererPipeline* pl) {
  return pl->desc.skip_passes ? pl->desc.skip_passes(r, pl->user) : 0;
}

// Works out the wanted shape of each target, then applies the cheapest change that reaches it: a
// new sample count in place, a resize, or destroying and making it again. It returns 0 only when a
// sample count change fails, and out_changed is then left unwritten.
u32 renderer_rebuild_pipeline_targets(RendererState* r, RendererPipeline* pl, u32* out_changed) {
  const RendererPipelineDesc* d = &pl->desc;
  u32 skip = pipeline_skip(r, pl);
  RendererTargetShape want[RENDERER_MAX_TARGETS] = {};
  u32 resolves_into[RENDERER_MAX_TARGETS];
  // Filling with 0xFF bytes makes each entry 0xFFFFFFFF, which stands for "resolves into nothing"
  // in the tests below.
  memset(resolves_into, 0xFF, sizeof(resolves_into));
  u32 external_resolve = 0;
  for (u32 i = 0; i < d->pass_count; i++) {
    const RendererPassDesc* p = &d->passes[i];
    // Skipped passes are included here, so whether a target resolves into another does not change
    // with the skip mask. If several passes resolve the same target, the last one declared sets
    // where it goes.
    if (p->color_target != RENDERER_NONE && p->resolve_target != RENDERER_NONE && p->resolve_target != p->color_target) {
      resolves_into[p->color_target] = p->resolve_target;
      external_resolve |= 1u << p->color_target;
    }
  }
  for (u32 t = 0; t < d->target_count; t++) {
    const RendererTargetDesc* td = &d->targets[t];
    bool used = false, depth_used = false;
    for (u32 i = 0; i < d->pass_count; i++) {
      // Skipped passes ask for nothing. A target used only by them ends up with made unset, and
      // its GPU target is destroyed below until a later rebuild finds it in use again.
      if (skip >> i & 1) continue;
      const RendererPassDesc* p = &d->passes[i];
      used |= p->color_target == t || p->depth_target == t || p->resolve_target == t;
      depth_used |= p->kind == RENDERER_PASS_RENDER && p->color_target != RENDERER_NONE && pass_depth_of(p) == t;
      depth_used |= p->depth_target == t;
    }
    RendererTargetShape& s = want[t];
    // A declared count of 0 follows the renderer. While a sample switch is being prepared, the
    // pending count is used, so targets are changed before r->sample_count is.
    s.samples = td->sample_count ? td->sample_count
                                 : (r->inside_sample_prepare && r->sample_switch_pending ? r->sample_switch_count : r->sample_count);
    s.layers = r->view_count > 1 ? r->view_count : 1;
    if (td->size_mode == 0) {
      s.width = r->render_width, s.height = r->render_height;
    } else if (td->size_mode == 1) {
      // The cast drops the fraction: a width of 1281 at scale 0.75 is 960.75 and becomes 960.
      s.width = (u32)(r->output_width * r->output_scale), s.height = (u32)(r->output_height * r->output_scale);
    } else {
      s.width = td->fixed_width, s.height = td->fixed_height;
    }
    // A target that follows its resolve takes that target's size, since a resolve needs matching
    // extents. Shapes are filled in index order, so a destination with a higher index still has
    // width 0 here and the target keeps its own size; declare the destination first.
    if (td->follows_resolve && resolves_into[t] != 0xFFFFFFFFu) {
      u32 into = resolves_into[t];
      if (into == d->output_target) {
        GpuExtent e = gpu_get_render_target_extent(output_handle(r), 0);
        s.width = (u32)e.width, s.height = (u32)e.height;
      } else {
        s.width = want[into].width ? want[into].width : s.width;
        s.height = want[into].height ? want[into].height : s.height;
      }
    }
    s.has_depth = td->has_depth && (depth_used || td->depth_always);
    // External and tile memory targets get no GPU target from here. Nor does a resolve-following
    // target at one sample, as there is nothing to resolve: renderer_acquire_output lets its pass
    // draw straight into the output.
    s.made = used && !td->external && !td->tile_memory && !(td->follows_resolve && s.samples == 1);
    // An output of zero size still yields a 1 by 1 target, so the GPU layer is not asked for an
    // empty one.
    if (!s.width) s.width = 1;
    if (!s.height) s.height = 1;
  }
  // Sample count first, in place; a failure puts back the ones already changed.
  u32 changed_samples = 0;
  for (u32 t = 0; t < d->target_count; t++) {
    RendererTargetShape& have = pl->shapes[t];
    const RendererTargetShape& w = want[t];
    // Targets that resolve into another one are left to the second loop, because they are made
    // with flags that depend on whether the count is above 1.
    if (!pl->targets[t] || !w.made || have.samples == w.samples || (external_resolve >> t & 1)) continue;
    if (have.width != w.width || have.height != w.height || have.layers != w.layers || have.has_depth != w.has_depth) continue;
    // On failure the earlier targets go back to the counts in pl->shapes. Those are still the old
    // values because the shapes are updated only in the next loop, once every in-place change has
    // succeeded.
    if (!gpu_set_render_target_sample_count(pl->targets[t], w.samples)) {
      for (u32 u = 0; u < t; u++)
        if (changed_samples >> u & 1) gpu_set_render_target_sample_count(pl->targets[u], pl->shapes[u].samples);
      return 0;
    }
    changed_samples |= 1u << t;
  }
  u32 any = changed_samples != 0;
  for (u32 t = 0; t < d->target_count; t++) {
    if (changed_samples >> t & 1) pl->shapes[t].samples = want[t].samples;
    RendererTargetShape& have = pl->shapes[t];
    const RendererTargetShape& w = want[t];
    const RendererTargetDesc* td = &d->targets[t];
    if (!w.made) {
      if (pl->targets[t]) {
        gpu_destroy_render_target(pl->targets[t]);
        pl->targets[t] = 0;
        have = {};
        any = 1;
      }
      continue;
    }
    // The whole shape is compared, so a new field in RendererTargetShape is noticed here. It must
    // also be added to the in-place and resize conditions, or a change in it would be recorded
    // without the target being remade.
    if (pl->targets[t] && memcmp(&have, &w, sizeof(w)) == 0) continue;
    any = 1;
    if (pl->targets[t] && !(external_resolve >> t & 1) && have.samples == w.samples && have.layers == w.layers && have.has_depth == w.has_depth) {
      gpu_resize_render_target(pl->targets[t], w.width, w.height);
      have = w;
      continue;
    }
    if (pl->targets[t]) gpu_destroy_render_target(pl->targets[t]);
    pl->targets[t] = 0;
    // Before the GPU layer exists no target can be made. The empty shape and zero handle make a
    // later rebuild try again.
    if (!gpu_created()) {
      have = {};
      continue;
    }
    GpuRenderTargetDesc rd = {};
    rd.name = td->name;
    rd.width = w.width;
    rd.height = w.height;
    u32 fmt_count = td->color_format_count ? td->color_format_count : 1;
    rd.color_count = fmt_count;
    for (u32 k = 0; k < 8; k++) rd.color_formats[k] = td->color_formats[k];
    // The resolving target copies the destination's first colour format so that the two match; for
    // the output this is asked of the actual target, not taken from the description.
    if (td->follows_resolve && resolves_into[t] != 0xFFFFFFFFu) {
      u32 into = resolves_into[t];
      rd.color_formats[0] = into == d->output_target ? gpu_get_render_target_format(output_handle(r), 0) : d->targets[into].color_formats[0];
    }
    rd.sample_count = w.samples;
    rd.needs_depth = w.has_depth;
    rd.depth_format = td->depth_format;
    rd.depth_only = td->color_format_count == 0 && td->has_depth;
    rd.view_count = w.layers;
    rd.external_resolve = (external_resolve >> t & 1) && w.samples > 1;
    rd.transient = rd.external_resolve;
    pl->targets[t] = gpu_make_render_target(&rd);
    // A failed creation does not fail the rebuild. The handle stays 0, rp_pass_begin then skips
    // the passes drawing into this target, and the next rebuild makes another attempt.
    if (!pl->targets[t]) {
      LOG_ERROR(RCH, "renderer: target % (%x%, % samples) could not be made; its passes are skipped", td->name ? td->name : "?", w.width,
                w.height, w.samples);
      have = {};
      continue;
    }
    have = w;
  }
  if (out_changed) *out_changed = any;
  return 1;
}

void renderer_resize_pipelines(RendererState* r) {
  for (RendererPipeline* pl = r->pipeline_list; pl; pl = pl->next) {
    u32 changed = 0;
    renderer_rebuild_pipeline_targets(r, pl, &changed);
    // The hook is told only when a target was really made, changed or destroyed, so a pipeline may
    // rebuild its own size-dependent resources here without checking for itself.
    if (changed && pl->desc.resize) {
      u32 ow = r->upscaling ? (u32)(r->output_width * r->output_scale) : r->render_width;
      u32 oh = r->upscaling ? (u32)(r->output_height * r->output_scale) : r->render_height;
      pl->desc.resize(r, pl->user, r->render_width, r->render_height, ow, oh);
    }
  }
}

// Takes a snapshot for one run: the target handles and the skip mask are fixed here. The output
// target is still missing afterwards, so renderer_acquire_output must follow before any pass
// begins.
void renderer_run_init(RendererState* r, RendererPipeline* pl, RendererPipelineRun* run, const RendererBeginFrameDesc* frame) {
  memset(run, 0, sizeof(*run));
  run->pipeline_index = pl->index;
  if (frame) run->frame = *frame;
  bool keep = frame && frame->keep_contents;
  // When contents are kept, the clear colour is zero including alpha; otherwise it is the
  // renderer's colour with alpha 1.
  for (u32 k = 0; k < 3; k++) run->clear_color[k] = keep ? 0.0f : r->clear_color[k];
  run->clear_color[3] = keep ? 0.0f : 1.0f;
  for (u32 t = 0; t < pl->desc.target_count; t++)
    if (!pl->desc.targets[t].external && !pl->desc.targets[t].tile_memory) run->targets[t] = pl->targets[t];
  run->skip_mask = pipeline_skip(r, pl);
  run->pipeline = pl;
}

// Only the first pipeline asks the frame's callback for a target; others use the renderer's
// output. A return of 0 also sets run->skipped, and the run must then not be drawn.
int renderer_acquire_output(RendererState* r, RendererPipelineRun* run) {
  RendererPipeline* pl = run->pipeline;
  GpuRenderTarget out = output_handle(r);
  if (pl->index == 0 && run->frame.acquire_output) {
    GpuRenderTarget t = run->frame.acquire_output(r, run->frame.acquire_output_user);
    if (!t) {
      run->skipped = 1;
      return 0;
    }
    GpuRenderTargetInfo a = {}, b = {};
    gpu_get_render_target_info(&a, t);
    gpu_get_render_target_info(&b, out);
    GpuExtent ea = gpu_get_render_target_extent(t, 0), eb = gpu_get_render_target_extent(out, 0);
    // Layouts are worked out from the renderer's output target before the frame's own target is
    // known, so the acquired one must agree in extent, views, samples and format.
    if (ea.width != eb.width || ea.height != eb.height || a.view_count != b.view_count || a.sample_count != b.sample_count ||
        gpu_get_render_target_format(t, 0) != gpu_get_render_target_format(out, 0)) {
      LOG_ERROR(RCH, "renderer: acquire_output returned a target unlike output_target (shape, size or format); frame skipped");
      run->skipped = 1;
      return 0;
    }
    out = t;
  }
  run->output = out;
  const RendererPipelineDesc* d = &pl->desc;
  if (d->output_target != RENDERER_NONE) {
    run->targets[d->output_target] = out;
    for (u32 i = 0; i < d->pass_count; i++) {
      const RendererPassDesc* p = &d->passes[i];
      // Completes the one-sample case from the rebuild: a resolve-following target without a
      // handle is pointed at the output itself. Its pass then draws there directly, and
      // rp_pass_gpu_desc asks for no resolve because the target has a single sample.
      if (p->resolve_target == d->output_target && p->color_target != RENDERER_NONE && d->targets[p->color_target].follows_resolve &&
          !run->targets[p->color_target])
        run->targets[p->color_target] = out;
    }
  }
  return 1;
}

// ---------------------------------------------------------------------------------------------
// Layouts

RendererTargetLayout renderer_pass_target_layout(RendererState* r, RendererPipeline* pl, u32 pass, GpuRenderTarget output,
                                                 const GpuRenderTarget* run_targets) {
  // Starts from the declared formats and counts, then overrides them with what the GPU reports for
  // the run's targets, and finally for the output. Open passes and passes without colour return an
  // empty layout.
  RendererTargetLayout l = {};
  const RendererPipelineDesc* d = &pl->desc;
  const RendererPassDesc* p = &d->passes[pass];
  if (p->kind == RENDERER_PASS_OPEN || p->color_target == RENDERER_NONE) return l;
  bool continued = pl->continue_mask >> pass & 1;
  bool continuing = pass > 0 && (pl->continue_mask >> (pass - 1) & 1);
  // The first of two merged passes is drawn inside a GPU pass opened on the second one's target,
  // so pipelines used in it must match that target and not the tile memory image.
  u8 ct = continued ? d->passes[pass + 1].color_target : p->color_target;
  u8 dt = p->depth_target != RENDERER_NONE ? p->depth_target : ct;
  const RendererTargetDesc* tc = &d->targets[ct];
  const RendererTargetDesc* td = &d->targets[dt];
  l.color_count = tc->color_format_count < 6 ? tc->color_format_count : 6;
  for (u32 k = 0; k < l.color_count; k++) l.color_formats[k] = tc->color_formats[k];
  l.has_depth = td->has_depth;
  l.depth_format = td->depth_format;
  l.depth_read_only = p->depth_read_only;
  l.sample_count = tc->sample_count ? tc->sample_count : (r->sample_switch_pending ? r->sample_switch_count : r->sample_count);
  l.view_count = r->view_count;
  if (run_targets && run_targets[ct] >> 32) {
    GpuRenderTargetInfo info = {};
    gpu_get_render_target_info(&info, run_targets[ct]);
    l.sample_count = info.sample_count ? info.sample_count : 1;
    l.view_count = info.view_count ? info.view_count : 1;
    for (u32 k = 0; k < l.color_count; k++) l.color_formats[k] = gpu_get_render_target_format(run_targets[ct], k);
    // The GPU's depth answer describes the colour target, so it is used only when depth lives in
    // the same target; a separate depth target keeps its declared value.
    if (dt == ct) l.has_depth = info.has_depth;
  }
  if (ct == d->output_target || (p->resolve_target != RENDERER_NONE && p->resolve_target == d->output_target && ct == d->output_target)) {
    if (output >> 32) {
      GpuRenderTargetInfo info = {};
      gpu_get_render_target_info(&info, output);
      l.color_formats[0] = gpu_get_render_target_format(output, 0);
      if (!l.color_count) l.color_count = 1;
      l.view_count = info.view_count ? info.view_count : 1;
      l.has_depth = info.has_depth;
      l.sample_count = info.sample_count ? info.sample_count : 1;
    } else {
      l.sample_count = 1;
    }
  }
  l.tile_pass = continued || continuing;
  l.tile_continuation = continuing;
  // Both halves of a merged pair must report the format of the same tile image, which is the first
  // pass's colour target: this pass's own when it is continued, the previous pass's when it is
  // continuing.
  if (l.tile_pass) l.tile_format = d->targets[continued ? p->color_target : d->passes[pass - 1].color_target].color_formats[0];
  if (l.sample_count == 0) l.sample_count = 1;
  return l;
}

RendererTargetLayout renderer_phase_target_layout(RendererState* r, u32 phase) {
  RendererTargetLayout l = {};
  if (phase == RENDERER_PHASE_SHADOW) {
    l.sample_count = 1;
    l.has_depth = 1;
    // The active shadow provider's atlas format (the shadows feature picks one per device).
    l.depth_format = r->shadow_provider.atlas ? r->shadow_provider.atlas_format : (u32)GPU_DEPTH_FORMAT_D32_FLOAT;
    return l;
  }
  // Phases other than shadows take their layout from the first pass of pipeline 0 that hosts them
  // and is not skipped. With no such pass the result is all zero, including sample_count, which
  // callers can tell from a real layout.
  RendererPipeline* pl = r->pipelines[0];
  if (!pl || phase >= RENDERER_PHASE_COUNT) return l;
  u32 skip = pipeline_skip(r, pl);
  for (u32 i = 0; i < pl->desc.pass_count; i++) {
    if (skip >> i & 1) continue;
    const RendererPassDesc* p = &pl->desc.passes[i];
    for (u32 k = 0; k < 4 && p->phases[k] != RENDERER_NONE; k++) {
      if (p->phases[k] != phase) continue;
      l = renderer_pass_target_layout(r, pl, i, output_handle(r), pl->targets);
      // Entry 1 is the scene normals' place in image_map, as the map is indexed by bit position.
      // The pre-pass writes normals only when that entry names the very target it draws.
      if (phase == RENDERER_PHASE_DEPTH_PREPASS && (pl->desc.mapped_images & RENDERER_RESOURCE_SCENE_NORMALS) &&
          pl->desc.image_map[1].target == p->color_target)
        l.writes_normals = 1;
      return l;
    }
  }
  return l;
}

// Hashes the layout with 64-bit FNV-1a, byte by byte, for use as a key. Copying the fields into
// u32 words keeps padding bytes out of the hash. A field added to the layout must be added here
// too, or layouts differing only in it would share a key; tag separates uses of the same layout.
u64 renderer_target_layout_key(const RendererTargetLayout* l, u32 tag) {
  u32 words[19] = {tag,           l->sample_count,  l->color_count, l->has_depth,       l->depth_format,
                   l->density_map, l->tile_pass,    l->tile_continuation, l->tile_format, l->view_count,
                   l->color_formats[0], l->color_formats[1], l->color_formats[2], l->color_formats[3], l->color_formats[4],
                   l->color_formats[5], l->depth_read_only, l->writes_normals, 0};
  u64 h = 0xCBF29CE484222325ull;
  const u8* b = (const u8*)words;
  for (u32 i = 0; i < sizeof(words); i++) h = (h ^ b[i]) * 0x100000001B3ull;
  return h;
}

void pipeline_desc_set_targets(RendererState* r, const RendererTargetLayout* l, GpuPipelineDesc* d) {
  // A layout without colour leaves the caller's colour formats and attachment count as they were.
  if (l->color_count) {
    d->color_attachment_count = l->color_count;
    for (u32 k = 0; k < l->color_count; k++) d->color_formats[k] = l->color_formats[k];
  }
  d->sample_count = l->sample_count ? l->sample_count : 1;
  d->no_depth = !l->has_depth;
  if (l->has_depth) d->depth_format = l->depth_format;
  d->density_map = l->density_map;
  d->tile_pass = l->tile_pass;
  d->tile_stage = l->tile_continuation;
  if (l->tile_pass) {
    d->tile_format = l->tile_format;
    d->tile_resolve = 0;  // the device reports no shader tile resolve
    d->tile_coverage = r->output_coverage;
  }
}

// ---------------------------------------------------------------------------------------------
// Passes

GpuPassDesc rp_pass_gpu_desc(RendererState* r, RendererPipelineRun* run, u32 index) {
  RendererPipeline* pl = run->pipeline;
  const RendererPipelineDesc* d = &pl->desc;
  // Costs nothing on repeated calls with the same mask and flag, so a descriptor can be asked for
  // per pass. The target handles are read from the run, which therefore needs its output acquired
  // first.
  rp_plan_passes(pl, run->skip_mask, run->frame.keep_contents);
  const RendererPassDesc* p = &d->passes[index];
  GpuPassDesc g = {};
  const u8* plan = pl->plan[index];
  if (p->color_target == RENDERER_NONE) return g;
  const RendererTargetDesc* tc = &d->targets[p->color_target];
  for (u32 k = 0; k < 4; k++) g.clear_color[k] = tc->clear_to_zero ? 0.0f : run->clear_color[k];
  g.clear_depth = 0.0f;
  g.load_color = plan[RP_LOAD_COLOR];
  g.load_depth = plan[RP_LOAD_DEPTH];
  g.render_target = run->targets[p->color_target];
  u8 dt = pass_depth_of(p);
  // depth_target is filled only for a separate depth target; left at 0, the pass uses the depth
  // that belongs to its colour target.
  if (dt != p->color_target) g.depth_target = run->targets[dt];
  g.depth_read_only = p->depth_read_only;
  g.discard_msaa_color = plan[RP_DISCARD_COLOR];
  g.discard_depth = plan[RP_DISCARD_DEPTH];
  // With several attachments the same clear colour is repeated for all of them. When colour is
  // loaded nothing is cleared, so the list is not needed.
  if (tc->color_format_count > 1 && !g.load_color) {
    g.per_attachment_clear = 1;
    for (u32 a = 0; a < 8; a++)
      for (u32 k = 0; k < 4; k++) g.clear_colors[a][k] = g.clear_color[k];
  }
  // This one descriptor opens the GPU pass for both merged stages. It draws into the next pass's
  // target, while the tile image contributes only its format and the clear and load flags stay
  // those of the first stage.
  if (pl->continue_mask >> index & 1) {
    const RendererPassDesc* n = &d->passes[index + 1];
    g.render_target = run->targets[n->color_target];
    g.depth_target = 0;
    g.tile_stage = 1;
    g.tile_format = tc->color_formats[0];
    g.tile_coverage = r->output_coverage;
    g.discard_msaa_color = 0;
    // Depth has to survive into the second stage, so whether it can be dropped is decided by that
    // stage's plan.
    g.discard_depth = pl->plan[index + 1][RP_DISCARD_DEPTH];
    // The one GPU pass of both stages resolves where the continuing pass does.
    if (n->resolve_target != RENDERER_NONE && n->resolve_target != n->color_target && (g.render_target >> 32)) {
      GpuRenderTargetInfo info = {};
      gpu_get_render_target_info(&info, g.render_target);
      if (info.sample_count > 1) g.resolve_target = run->targets[n->resolve_target];
    }
    return g;
  }
  if (p->resolve_target != RENDERER_NONE && p->resolve_target != p->color_target) {
    GpuRenderTargetInfo info = {};
    if (run->targets[p->color_target] >> 32) gpu_get_render_target_info(&info, run->targets[p->color_target]);
    // The real sample count decides, not the declared one: a pass redirected to a one-sample
    // output has nothing to resolve.
    if (info.sample_count > 1) g.resolve_target = run->targets[p->resolve_target];
  }
  return g;
}

// The images a pass samples (its own reads and its features' mapped reads) move to shader reads
// before the pass opens; the pass's own attachments stay as they are.
static void pass_read_barriers(RendererPipelineRun* run, const RendererPipeline* pl, const RendererPassDesc* p) {
  // Registration limits a pass to 8 reads of its own, and the loop over mapped bits stops at 16
  // entries, so the array cannot overflow.
  RendererImageRead reads[16];
  u32 n = 0;
  for (u32 k = 0; k < p->read_count; k++) reads[n++] = p->reads[k];
  u32 bits = pass_feature_reads(pl, p);
  while (bits && n < 16) {
    u32 b = __builtin_ctz(bits);
    bits &= bits - 1;
    reads[n++] = pl->desc.image_map[b];
  }
  for (u32 k = 0; k < n; k++) {
    u8 t = reads[k].target;
    // The pass's own attachments must stay in their attachment state. Targets without a handle
    // have no texture to move.
    if (t == p->color_target || t == p->depth_target || !(run->targets[t] >> 32)) continue;
    GpuTexture tex = reads[k].attachment == RENDERER_DEPTH_ATTACHMENT ? gpu_get_render_target_depth(run->targets[t])
                                                                       : gpu_get_render_target_color(run->targets[t], reads[k].attachment);
    if (tex) gpu_texture_barrier(tex, GPU_ACCESS_READ);
  }
}

// Opens the pass's profile scope, decides whether it can draw, issues read barriers and then opens
// or continues the GPU pass. Each call needs a matching rp_pass_end, also when the pass turns out
// to be skipped.
void rp_pass_begin(RendererState* r, RendererPipelineRun* run, u32 index, const GpuPassDesc* desc) {
  RendererPipeline* pl = run->pipeline;
  const RendererPassDesc* p = &pl->desc.passes[index];
  // Passes may be left out but not repeated or taken backwards, because the load and discard plan
  // assumes the declared order.
  QX_ASSERTF(index < pl->desc.pass_count && index >= run->next_pass && !(run->skip_mask >> index & 1), "rp_pass_begin: % out of declared order",
             index < pl->desc.pass_count && p->name ? p->name : "?");
  run->current_pass = index;
  run->next_pass = index + 1;
  run->begun_mask |= 1u << index;
  r->current_run = run;
  if (p->profile) perf_gpu_scope_begin(p->profile);
  // Unlike the static mask, this also requires that the previous pass was really begun in this
  // run; otherwise there is no open GPU pass to continue.
  bool continues = index > 0 && (pl->continue_mask >> (index - 1) & 1) && (run->begun_mask >> (index - 1) & 1);
  // A render pass whose colour target could not be made records nothing.
  // (A pass continued in place draws into the next pass's target.)
  u8 drawn = (pl->continue_mask >> index & 1) ? pl->desc.passes[index + 1].color_target : p->color_target;
  run->pass_skipped = p->kind == RENDERER_PASS_RENDER && drawn != RENDERER_NONE && !(run->targets[drawn] >> 32);
  // Leaves before any GPU call but after the profile scope was opened; rp_pass_end sees
  // pass_skipped and closes just that scope. rp_draw_phase checks the same flag and records
  // nothing.
  if (run->pass_skipped) return;
  // Barriers must come before the GPU pass opens. A continuing pass gets none, as its GPU pass is
  // already open and it reads the tile image in place.
  if (!continues) pass_read_barriers(run, pl, p);
  if (p->kind == RENDERER_PASS_OPEN) return;
  r->current_render_mode = p->render_mode;
  if (continues) {
    gpu_next_stage();
  } else if (desc) {
    gpu_begin_pass(desc);
  }
  if (p->color_target != RENDERER_NONE) {
    GpuRenderTarget h = run->targets[p->color_target];
    r->current_color_target = h;
    const RendererTargetDesc* t = &pl->desc.targets[p->color_target];
    if ((h >> 32) && !t->tile_memory) {
      // A merged or transient pass may not be split: ending it midway would lose the tile
      // contents, which cannot be loaded again.
      r->pass_may_split = !continues && !t->transient && !(pl->continue_mask >> index & 1);
      r->view_pass_layout =
          renderer_pass_target_layout(r, pl, index, pl->desc.output_target != RENDERER_NONE ? run->output : 0, run->targets);
      r->view_pass_open = 1;
    }
  }
}

// Open passes have no GPU pass, and a continuing pass joins the one already open, so neither needs
// a descriptor. Every other pass gets the one built from the plan.
void rp_pass_begin_default(RendererState* r, RendererPipelineRun* run, u32 index) {
  RendererPipeline* pl = run->pipeline;
  const RendererPassDesc* p = &pl->desc.passes[index];
  bool continues = index > 0 && (pl->continue_mask >> (index - 1) & 1);
  if (p->kind == RENDERER_PASS_OPEN || continues) {
    rp_pass_begin(r, run, index, nullptr);
    return;
  }
  GpuPassDesc g = rp_pass_gpu_desc(r, run, index);
  rp_pass_begin(r, run, index, &g);
}

void rp_pass_end(RendererState* r, RendererPipelineRun* run) {
  RendererPipeline* pl = run->pipeline;
  u32 index = run->current_pass;
  const RendererPassDesc* p = &pl->desc.passes[index];
  // A feature that suspended the overlay pass must resume it first, since this function ends the
  // GPU pass it expects to be open.
  QX_ASSERTF(!r->overlay_suspended, "rp_pass_end: % is suspended", p->name ? p->name : "?");
  bool continued = pl->continue_mask >> index & 1;
  if (run->pass_skipped) {
    run->pass_skipped = 0;
    if (p->profile) perf_gpu_scope_end();
    return;
  }
  if (p->kind == RENDERER_PASS_RENDER) {
    r->view_pass_open = 0;
    r->pass_may_split = 0;
    // The GPU pass of a merged pair ends with its second stage, so the first stage only clears the
    // view state.
    if (!continued) gpu_end_pass();
  }
  // A continued pass leaves its profile scope open, because its GPU pass is still running. For
  // merged passes 2 and 3, ending 2 closes nothing; ending 3 closes its own scope first and then
  // that of 2, innermost first.
  if (continued) return;
  if (p->profile) perf_gpu_scope_end();
  if (index > 0 && (pl->continue_mask >> (index - 1) & 1) && pl->desc.passes[index - 1].profile) perf_gpu_scope_end();
}

// A pass of a two-view frame draws both eyes (multiview layers); its context carries each eye's
// matrix and position, chosen as the phase's own view_proj is: the camera's unjittered matrix after
// the resolve and in the overlay, the jittered scene matrix before. The shadow phases draw the
// light's views and keep none; nor do the tile output's contexts (its features draw both layers
// from the one camera) or a context that already has them.
static void rp_context_views(RendererState* r, u32 phase, RendererRecordContext* ctx) {
  if (ctx->view_count >= 2 || r->view_count != 2 || r->output_mode == RENDERER_OUTPUT_TILE) return;
  if (phase == RENDERER_PHASE_SHADOW || phase == RENDERER_PHASE_AFTER_SHADOWS || phase == RENDERER_PHASE_BEFORE_SHADOWS) return;
  const bool unjittered = phase == RENDERER_PHASE_AFTER_RESOLVE || phase == RENDERER_PHASE_OVERLAY;
  ctx->view_count = 2;
  for (u32 k = 0; k < 2; k++) {
    const SceneViewRecord& v = r->scene_views[k];
    memcpy(ctx->view_view_proj[k], unjittered ? v.view_proj_unjittered.m : v.view_proj.m, sizeof(ctx->view_view_proj[k]));
    ctx->view_camera_pos[k][0] = v.camera_pos.x;
    ctx->view_camera_pos[k][1] = v.camera_pos.y;
    ctx->view_camera_pos[k][2] = v.camera_pos.z;
  }
}

void rp_record_phase_features(RendererState* r, u32 phase, const RendererRecordContext* in) {
  // Works on a copy, so the phase, frame index and views filled in here do not reach the caller's
  // context.
  RendererRecordContext ctx = *in;
  ctx.phase = phase;
  ctx.frame_index = (u32)r->frame_counter;
  // Contexts from rp_draw_phase already have their eye views and return from this at once; it
  // fills those of callers that pass a bare context.
  rp_context_views(r, phase, &ctx);
  RendererPipelineRun* run = r->current_run;
  // The main pipeline, or no run at all, is bit 0x01; pipeline 1 is 0x08 and pipeline 2 is 0x10.
  // The u8 has room up to index 5, which gives 0x80; beyond that the mask would be 0 and match no
  // feature.
  u8 run_mask = run && run->pipeline_index ? (u8)(0x04u << run->pipeline_index) : 0x01;
  bool secondary = run && run->pipeline_index != 0;
  u32 level = perf_gpu_profile_mode();
  bool zoned = level >= 1 && (phase == RENDERER_PHASE_BEFORE_TRANSPARENT || phase == RENDERER_PHASE_AFTER_RESOLVE ||
                              phase == RENDERER_PHASE_AFTER_SHADOWS || phase == RENDERER_PHASE_AFTER_DEPTH_PREPASS ||
                              phase == RENDERER_PHASE_BEFORE_RESOLVE || phase == RENDERER_PHASE_BEFORE_SHADOWS);
  for (u32 n = 0; n < r->phase_list_count[phase]; n++) {
    u32 i = r->phase_lists[phase][n];
    RendererFeatureRecord* f = &r->features[i];
    if (!f->active || !f->live) continue;
    // A feature with views == 0 belongs to the main pipeline alone. Secondary pipelines record
    // only features that name their bit.
    if (secondary ? !(f->views & run_mask) : !(f->views == 0 || (f->views & run_mask))) continue;
    if (phase == RENDERER_PHASE_SHADOW && (u32)f->shadow_pass != ctx.shadow_pass) continue;
    // Read again for each feature, so one that replaces r->post_color passes its result on to the
    // next feature in the list.
    if (phase == RENDERER_PHASE_AFTER_RESOLVE) ctx.color_image = r->post_color;
    // The zone name is made on first use and kept on the feature, so later frames allocate
    // nothing. The size is the name plus 3 bytes: a 5-letter name takes 8, for "f.", the letters
    // and the terminator.
    if (zoned && !f->zone_record) {
      u64 len = strlen(f->name);
      f->zone_record = (char*)r->allocator.alloc(r->allocator.ctx, len + 3, 1, 0);
      memcpy(f->zone_record, "f.", 2);
      memcpy(f->zone_record + 2, f->name, len + 1);
    }
    if (zoned) perf_gpu_scope_begin(f->zone_record);
    // Marks which feature and phase are being recorded for the length of the callback; -1 means no
    // feature is recording.
    r->recording_feature = (i32)i;
    r->recording_phase = phase;
    f->record[phase](r, &ctx, f->user_data);
    r->recording_feature = -1;
    if (zoned) perf_gpu_scope_end();
  }
}

void rp_draw_phase(RendererState* r, RendererPipelineRun* run, u32 phase) {
  QX_ASSERTF(phase < RENDERER_PHASE_COUNT, "rp_draw_phase: no such phase in a pass");
  r->current_run = run;
  if (run->pass_skipped) return;
  // The main pipeline's run draws the renderer's own geometry of a phase first (buckets, shadow
  // casters, the pre-pass, the transparent draws); then the phase goes to its features.
  const bool builtin = run->pipeline_index == 0 && renderer_phase_draws_builtin(phase);
  // With no active feature and no built-in drawing, the phase ends here, so the pipeline's phase
  // hook is not called either.
  if (!r->phase_active[phase] && !builtin) return;
  RendererRecordContext ctx = {};
  ctx.camera = run->frame.camera;
  ctx.width = r->render_width;
  ctx.height = r->render_height;
  ctx.time = run->frame.time;
  // The phase's view-projection: the camera's unjittered one after the resolve and in the overlay,
  // the frame's jittered scene matrix in the other phases, none in the shadow records.
  if (phase == RENDERER_PHASE_AFTER_RESOLVE || phase == RENDERER_PHASE_OVERLAY) {
    // Without a camera the matrix stays zero, as the context starts out zeroed.
    if (ctx.camera) memcpy(ctx.view_proj, ctx.camera->view_proj.m, sizeof(ctx.view_proj));
  } else if (phase != RENDERER_PHASE_SHADOW) {
    memcpy(ctx.view_proj, &r->scene.view_proj, sizeof(ctx.view_proj));
  }
  rp_context_views(r, phase, &ctx);
  if (phase == RENDERER_PHASE_OVERLAY) {
    // The overlay is drawn at output size, not render size. A secondary pipeline may draw into a
    // target of another size, so there the extent of the current colour target is used.
    ctx.width = (u32)(r->output_width * r->output_scale);
    ctx.height = (u32)(r->output_height * r->output_scale);
    if (run->pipeline_index && (r->current_color_target >> 32)) {
      GpuExtent e = gpu_get_render_target_extent(r->current_color_target, 0);
      ctx.width = (u32)e.width, ctx.height = (u32)e.height;
    }
  }
  // The hook gets the finished context before anything is drawn, so what it changes there applies
  // to the built-in draws and the features alike.
  if (run->pipeline->desc.phase_hook) run->pipeline->desc.phase_hook(r, run->pipeline->user, run, phase, &ctx);
  // A non-zero result means the built-in drawing has dealt with the whole phase, and its features
  // are not recorded from here.
  if (builtin && renderer_draw_builtin_phase(r, run, phase, &ctx)) return;
  // Needed a second time: a built-in phase passes the earlier test even when no feature is active
  // in it.
  if (!r->phase_active[phase]) return;
  if (phase == RENDERER_PHASE_OVERLAY) r->in_overlay = 1;
  rp_record_phase_features(r, phase, &ctx);
  if (phase == RENDERER_PHASE_OVERLAY) {
    r->in_overlay = 0;
    // Each suspend made by an overlay feature must be resumed before the phase ends, or the pass
    // could not be closed properly.
    QX_ASSERTF(!r->overlay_suspended, "renderer_overlay_suspend without renderer_overlay_resume");
  }
}
