// forward3d, the built-in main pipeline: seven targets and one of three pass tables chosen by the
// output mode (FULL: the HDR image in memory with pre-passes, copies and resolve hooks; TILE: the
// scene drawn in tile memory and resolved in place into the output's MSAA companion; DIRECT: one
// pass into that companion), with the per-frame skip rules and the hooks that shape the pipelines
// drawn in its passes.
#include <string.h>

#include "engine/perf/perf.h"
#include "engine/rendering/renderer_internal.h"
#include "os/core/os_log.h"

// Describes the main 3D pipeline as data and then runs it for a frame. forward3d_select_pass_table
// fills a description from the renderer's current modes and registers it as pipeline 0;
// forward3d_frame adds to a skip mask and walks the table by index, while the phase hook hands
// recording features their images. The pipeline hook and the description helpers further down
// shape draw pipelines to fit the same targets. The four-word state from the sample-count hook
// ties these parts together: pass skipping, depth compare and the choice of depth image read it.
static const char* RCH = "rendering";
// Has two jobs in the tables: in a phase list it ends the list, and in a target column it means
// the pass has no such target.
static const u8 N = RENDERER_NONE;
// Picks the depth in a read pair: {1, D} is the depth of target 1, while {1, 0} is its colour 0.
static const u8 D = RENDERER_DEPTH_ATTACHMENT;

enum : u8 {
  P_SHADOW = RENDERER_PHASE_SHADOW, P_OPAQUE = RENDERER_PHASE_HDR_OPAQUE, P_BEFORE_T = RENDERER_PHASE_BEFORE_TRANSPARENT,
  P_TRANSP = RENDERER_PHASE_HDR_TRANSPARENT, P_AFTER_R = RENDERER_PHASE_AFTER_RESOLVE, P_OVERLAY = RENDERER_PHASE_OVERLAY,
  P_PREPASS = RENDERER_PHASE_DEPTH_PREPASS, P_AFTER_S = RENDERER_PHASE_AFTER_SHADOWS, P_AFTER_P = RENDERER_PHASE_AFTER_DEPTH_PREPASS,
  P_BEFORE_R = RENDERER_PHASE_BEFORE_RESOLVE, P_BEFORE_S = RENDERER_PHASE_BEFORE_SHADOWS, P_BG = RENDERER_PHASE_HDR_BACKGROUND,
  P_MOTION = RENDERER_PHASE_MOTION,
};

// One table row, expanded into a RendererPassDesc by forward3d_fill_desc. The target columns are
// indices into the description's targets. A row without a profile name can still be timed: the lit
// pass has none here because draw_opaque opens its own GPU scopes.
struct PassRow {
  const char* name;
  u32 kind;
  u8 phases[4];
  u8 color, depth, resolve;
  // Must match the number of pairs written in reads: the copy loop stops at this count, so a pair
  // beyond it would be dropped.
  u8 read_count;
  RendererImageRead reads[3];
  u32 flags;  // bit 0 ro, 1 cc, 2 cd, 3 ld, 4 sr
  // A bit per target that the pass reads where it lies in tile memory: tile_overlays sets 1u << 5
  // for target 5, the HDR surface tile_scene has just drawn.
  u32 in_place;
  u32 writes;
  const char* profile;
};
// Must stay in step with the unpacking in forward3d_fill_desc. CC | CD | SR, for example, is 2 + 4
// + 16 = 22: clear both attachments and allow the shading rate.
enum : u32 { RO = 1, CC = 2, CD = 4, LD = 8, SR = 16 };
static const u32 R = RENDERER_PASS_RENDER, O = RENDERER_PASS_OPEN;

// A row's position is its pass index, which the skip masks, the F3D_ cases of full_pass and
// passes_begun use, so inserting or moving a row means changing them too. Rows 4 to 6 are
// alternatives for the depth pre-pass, rows 12 to 14 for the transparent pass, and rows 19 and 20
// for the final; the skip mask chooses among them.
static const PassRow kFull[21] = {
    {"before_shadows", O, {P_BEFORE_S, N, N, N}, N, N, N, 0, {}, 0, 0, 0x80, nullptr},
    {"shadows", O, {P_SHADOW, N, N, N}, N, N, N, 0, {}, 0, 0, 0x20, nullptr},
    {"after_shadows", O, {P_AFTER_S, N, N, N}, N, N, N, 0, {}, 0, 0, 0, nullptr},
    {"motion", R, {P_MOTION, N, N, N}, 6, N, N, 0, {}, CC | CD, 0, 0, "g.motion_vectors"},
    {"structure_own_depth", R, {P_PREPASS, N, N, N}, 1, N, N, 0, {}, CC | CD, 0, 0, "g.prepass"},
    {"structure_hdr_depth", R, {P_PREPASS, N, N, N}, 1, 0, N, 0, {}, CC | CD, 0, 0, "g.prepass"},
    {"prepass_hdr", R, {P_PREPASS, N, N, N}, 0, N, N, 0, {}, CC | CD, 0, 0, "g.prepass"},
    {"after_prepass", O, {P_AFTER_P, N, N, N}, N, N, N, 3, {{0, D}, {1, 0}, {1, D}}, 0, 0, 0, nullptr},
    {"lit", R, {P_BG, P_OPAQUE, N, N}, 0, N, N, 0, {}, SR, 0, 0, nullptr},
    {"depth_copy", O, {N, N, N, N}, N, N, N, 1, {{0, D}}, 0, 0, 0, nullptr},
    {"before_transparent", O, {P_BEFORE_T, N, N, N}, N, N, N, 2, {{0, 0}, {0, D}}, 0, 0, 0, nullptr},
    {"scene_copy", R, {N, N, N, N}, 2, N, N, 1, {{0, 0}}, LD, 0, 0, "g.scene_copy"},
    {"transparent", R, {P_TRANSP, N, N, N}, 0, N, N, 0, {}, RO | SR, 0, 0, "g.transparent"},
    {"transparent_write", R, {P_TRANSP, N, N, N}, 0, N, N, 0, {}, SR, 0, 0, "g.transparent"},
    {"transparent_loaded", R, {P_TRANSP, N, N, N}, 0, N, N, 0, {}, SR, 0, 0, "g.transparent"},
    {"before_resolve", O, {P_BEFORE_R, N, N, N}, N, N, N, 1, {{0, 0}}, 0, 0, 0, nullptr},
    {"view_mode", O, {N, N, N, N}, N, N, N, 0, {}, 0, 0, 0, nullptr},
    {"after_resolve", O, {P_AFTER_R, N, N, N}, N, N, N, 1, {{0, 0}}, 0, 0, 0x18, nullptr},
    {"final_inputs", O, {N, N, N, N}, N, N, N, 0, {}, 0, 0, 0, nullptr},
    {"final", R, {P_OVERLAY, N, N, N}, 3, N, N, 2, {{0, 0}, {0, D}}, LD, 0, 0, "g.final+overlay"},
    {"final_no_depth", R, {P_OVERLAY, N, N, N}, 3, N, N, 1, {{0, 0}}, LD, 0, 0, "g.final+overlay"},
};
// Shares its first four rows with kFull, so the motion pass keeps the index run_passes tests. Row
// 5 must stay the row that acquires the output, because tile_pass finds it by that number.
static const PassRow kTile[8] = {
    kFull[0], kFull[1], kFull[2], kFull[3],
    {"after_prepass", O, {P_AFTER_P, N, N, N}, N, N, N, 0, {}, 0, 0, 0, nullptr},
    {"final_inputs", O, {N, N, N, N}, N, N, N, 0, {}, 0, 0, 0, nullptr},
    {"tile_scene", R, {P_BG, P_OPAQUE, P_TRANSP, N}, 5, 4, N, 0, {}, CC | CD | SR, 0, 0, "g.tile"},
    {"tile_overlays", R, {P_OVERLAY, N, N, N}, 4, N, 3, 0, {}, SR, 1u << 5, 0, nullptr},
};
// Also run by tile_pass, hence the acquiring row at index 5 here too. The last row draws
// background, opaque, transparent and overlay in one pass on target 4 and resolves it into target
// 3.
static const PassRow kDirect[7] = {
    kFull[0], kFull[1], kFull[2], kFull[3],
    {"after_prepass", O, {P_AFTER_P, N, N, N}, N, N, N, 0, {}, 0, 0, 0, nullptr},
    {"output", O, {N, N, N, N}, N, N, N, 0, {}, 0, 0, 0, nullptr},
    {"direct", R, {P_BG, P_OPAQUE, P_TRANSP, P_OVERLAY}, 4, N, 3, 0, {}, CC | CD | SR, 0, 0, "g.direct"},
};

// Fields not set here stay zero, so flags such as external or transient are added by the caller
// after the assignment.
static RendererTargetDesc target(const char* name, u32 format, u32 has_depth, u8 samples) {
  RendererTargetDesc t = {};
  t.name = name;
  t.color_formats[0] = format;
  t.color_format_count = 1;
  t.has_depth = has_depth;
  t.sample_count = samples;
  return t;
}

// Also true for the DIRECT table: r->direct is a further choice within TILE output, made in
// forward3d_fill_desc.
static bool tile_state(RendererState* r) { return r->output_mode == RENDERER_OUTPUT_TILE; }

// ---- callbacks ----------------------------------------------------------------------------------

static void* forward3d_init(RendererState* r, RendererPipeline*) {
  return r->allocator.alloc(r->allocator.ctx, 4, 4, 1);  // set once the lit pass's draw listing is logged
}

u32 forward3d_skip_passes(RendererState* r, void*) {
  // The bits below are rows of the FULL table. In the TILE and DIRECT tables bit 5 would be the
  // row that acquires the output, so nothing may be skipped by them there.
  if (tile_state(r)) return 0;
  // While a sample switch is pending the answer is for the coming sample count, so that it agrees
  // with the pipelines the hook below shapes for that same state.
  const u32* state = r->sample_switch_pending ? r->pending_msaa_state : r->msaa_state;
  u32 samples = r->sample_switch_pending ? r->sample_switch_count : r->sample_count;
  u32 prepass = state[1];
  // Keeps at most one of passes 4 to 6. Normals with multisampling keep 4, which has its own
  // single-sample depth; normals at one sample keep 5, which writes the HDR depth; a depth
  // pre-pass without normals keeps 6.
  if (prepass && r->prepass_normals && samples >= 2) return 1u << 5 | 1u << 6;
  if (prepass && r->prepass_normals) return 1u << 4 | 1u << 6;
  if (prepass) return 1u << 4 | 1u << 5;
  return 1u << 4 | 1u << 5 | 1u << 6;
}

void forward3d_sample_count_hook(RendererState* r, void*, u32 s, void* out) {
  // Word 1 says that a pre-pass runs, word 2 that it fills the depth the lit pass tests against.
  // With normals, 4 samples give {0, 1, 0, 0}, as the pre-pass then draws into the structure
  // target's depth; 1 sample gives {0, 1, 1, 0}. Without normals but with depth_prepass, both
  // counts give {0, 1, 1, 0}.
  u32* m = (u32*)out;
  m[0] = 0;
  m[1] = r->prepass_normals || r->depth_prepass ? 1u : 0u;
  m[2] = m[1] && !(r->prepass_normals && s > 1) ? 1u : 0u;
  m[3] = 0;  // no device resolves the tile MSAA target in tile memory
}

void forward3d_pipeline_hook(RendererState* r, void*, u32 phase, GpuPipelineDesc* d, u32 depth_write) {
  // A transparent draw's own blend belongs to the scene colour in attachment 0. The further
  // attachments hold per-pixel data of the opaque scene, so they get blends of their own, chosen
  // by the attachment count of the render mode.
  if (phase == RENDERER_PHASE_HDR_TRANSPARENT && d->color_attachment_count > 1) {
    d->independent_blend = 1;
    d->blend_attachments[0] = d->blend;
    const GpuBlendState keep = {1, GPU_BLEND_ZERO, GPU_BLEND_ONE, GPU_BLEND_OP_ADD, GPU_BLEND_ZERO, GPU_BLEND_ONE, GPU_BLEND_OP_ADD};
    const GpuBlendState add = {1, GPU_BLEND_ONE, GPU_BLEND_ONE, GPU_BLEND_OP_ADD, GPU_BLEND_ONE, GPU_BLEND_ONE, GPU_BLEND_OP_ADD};
    // The TAAU layout: attachments 1, 2, 3 and 5 keep what the opaque pass stored (source times
    // zero, destination times one), while the R8 attachment 4 adds up what the transparent draws
    // write.
    if (d->color_attachment_count == 6) {
      static const u32 kept[4] = {1, 2, 3, 5};
      for (u32 k : kept) d->blend_attachments[k] = keep;
      d->blend_attachments[4] = add;
    } else if (d->color_attachment_count > 2) {
      // The GBUFFER layout has three attachments, and the accumulating value shares the RGBA8 one:
      // its RGB is kept and its alpha adds up, where TAAU uses a separate R8 attachment.
      d->blend_attachments[2] = {1, GPU_BLEND_ZERO, GPU_BLEND_ONE, GPU_BLEND_OP_ADD, GPU_BLEND_ONE, GPU_BLEND_ONE, GPU_BLEND_OP_ADD};
    }
  }
  const u32* state = r->sample_switch_pending ? r->pending_msaa_state : r->msaa_state;
  // With the depth already laid down, a surface drawn again has a depth equal to the stored one,
  // so the compare must accept equality; a strict greater test would reject the visible surface
  // itself. depth_write carries the variant passed by renderer_prepare_pipeline_for_pass.
  if (state[2]) {
    d->depth_compare = GPU_COMPARE_GREATER_EQUAL;
    d->depth_write = depth_write;
  }
}

// Gives 0 when the run has no such target, so a context image filled from it is simply absent.
static GpuTexture target_depth(RendererPipelineRun* run, u32 t) { return run->targets[t] ? gpu_get_render_target_depth(run->targets[t]) : 0; }
static GpuTexture target_color(RendererPipelineRun* run, u32 t, u32 k) {
  return run->targets[t] ? gpu_get_render_target_color(run->targets[t], k) : 0;
}

// The scene depth later passes sample: the depth of the target image bit 0 maps to.
static GpuTexture scene_depth(RendererPipelineRun* run) {
  const RendererPipelineDesc* d = &run->pipeline->desc;
  if (!(d->mapped_images & RENDERER_RESOURCE_SCENE_DEPTH)) return 0;
  return target_depth(run, d->image_map[0].target);
}

// Resolves the scene depth first when an active feature recording `phase` reads it (or asks for
// its R32F copy).
static void resolve_for_phase(RendererState* r, u32 phase) {
  if ((r->depth_reading_phases | r->depth_r32f_phases) >> phase & 1) renderer_resolve_scene_depth(r);
}

// The FULL table's R32F depth copy: made at the first phase of the frame in which an active
// feature asks for it, from that phase's single-sample depth; that phase and every later one of
// the frame carry it. The TILE and DIRECT tables keep the scene depth in tile memory: no copy.
static void depth_r32f_for_phase(RendererState* r, u32 phase, RendererRecordContext* ctx) {
  // A set direct flag rules the copy out even where the output mode reads FULL.
  if (r->output_mode != RENDERER_OUTPUT_FULL || r->direct) return;
  ctx->depth_r32f = renderer_depth_r32f(r, ctx->depth_image, (r->depth_r32f_phases >> phase & 1) != 0);
}

static void forward3d_phase_hook(RendererState* r, void*, RendererPipelineRun* run, u32 phase, RendererRecordContext* ctx) {
  switch (phase) {
    case RENDERER_PHASE_BEFORE_TRANSPARENT:
    case RENDERER_PHASE_BEFORE_RESOLVE:
      // The resolve must come before the depth is put in the context, since a feature would
      // otherwise sample a single-sample image without this frame's depth.
      resolve_for_phase(r, phase);
      ctx->depth_image = scene_depth(run);
      if (phase == RENDERER_PHASE_BEFORE_RESOLVE) ctx->color_image = target_color(run, 0, 0);
      break;
    case RENDERER_PHASE_AFTER_RESOLVE: {
      bool taau = r->render_mode == RENDERER_MODE_TAAU;
      // In TAAU the colour is described at the scaled output size, not the render size: an output
      // 1920 wide at scale 0.75 gives 1440. The cast drops a fraction.
      ctx->width = taau ? (u32)(r->output_width * r->output_scale) : r->render_width;
      ctx->height = taau ? (u32)(r->output_height * r->output_scale) : r->render_height;
      ctx->color_image = target_color(run, 0, 0);
      resolve_for_phase(r, phase);
      ctx->depth_image = scene_depth(run);
      ctx->next_image = taau && r->temporal_settings[2] ? target_color(run, 0, 3) : 0;
      // FORWARD mode has one colour, so its features get no extra images. Slot 0 is the RG16F
      // attachment in both other modes; slot 1 is the attachment that transparent draws add to,
      // colour 4 in TAAU and colour 2 in GBUFFER.
      if (r->render_mode != RENDERER_MODE_FORWARD) {
        ctx->extra_images[0] = target_color(run, 0, 1);
        ctx->extra_images[1] = target_color(run, 0, taau ? 4 : 2);
      }
      if (taau) {
        ctx->extra_images[2] = target_color(run, 0, 5);
        ctx->extra_images[3] = target_color(run, 0, 3);
      }
      break;
    }
    case RENDERER_PHASE_DEPTH_PREPASS:
      ctx->normals = r->prepass_normals;
      break;
    case RENDERER_PHASE_AFTER_DEPTH_PREPASS:
      // The depth comes from the target the pre-pass wrote: the structure target for normals with
      // multisampling, the HDR target at one sample. With multisampling and no normals the HDR
      // depth is still multisampled, so neither branch applies and the context keeps the depth
      // image it came with.
      if (r->prepass_normals && r->sample_count > 1)
        ctx->depth_image = target_depth(run, 1);
      else if (r->msaa_state[1] && r->sample_count == 1)
        ctx->depth_image = target_depth(run, 0);
      ctx->structure_image = r->prepass_normals ? target_color(run, 1, 0) : 0;
      break;
    default:
      break;
  }
  // Has to run after the switch, because the copy is made from the depth_image set there.
  depth_r32f_for_phase(r, phase, ctx);
}

// ---- the frame ----------------------------------------------------------------------------------

// An active feature of the phase whose view mask matches and whose will_record agrees.
static bool phase_will_record(RendererState* r, u32 phase) {
  if (!r->phase_active[phase]) return false;
  for (u32 k = 0; k < r->phase_list_count[phase]; k++) {
    const RendererFeatureRecord* f = &r->features[r->phase_lists[phase][k]];
    if (!f->live || !f->active) continue;
    // A zero mask on either side means no filtering. Otherwise one shared bit is enough: views 3
    // matches view mask 1, while views 2 does not.
    if (f->views && r->view_mask && !(f->views & r->view_mask)) continue;
    if (f->will_record[phase] && !f->will_record[phase](f->user_data)) continue;
    return true;
  }
  return false;
}

// Runs a pass that is fully described by its table row: its phases are drawn in order until the
// first RENDERER_NONE, so a phase written after a gap would not be reached.
static void generic_pass(RendererState* r, RendererPipelineRun* run, u32 i) {
  const RendererPassDesc* p = &run->pipeline->desc.passes[i];
  rp_pass_begin_default(r, run, i);
  r->passes_begun |= 1u << i;
  for (u32 k = 0; k < 4 && p->phases[k] != RENDERER_NONE; k++) {
    // transparent_off drops just this phase, so the combined tile passes still draw their
    // background and opaque phases.
    if (p->phases[k] == RENDERER_PHASE_HDR_TRANSPARENT && r->transparent_off) continue;
    rp_draw_phase(r, run, p->phases[k]);
  }
  rp_pass_end(r, run);
}

// The output is acquired here, and the final chain takes its inputs (its pre-passes run before
// the output pass opens).
static int acquire_pass(RendererState* r, RendererPipelineRun* run, u32 i) {
  rp_pass_begin_default(r, run, i);
  r->passes_begun |= 1u << i;
  int ok = renderer_acquire_output(r, run);
  // The final chain belongs to the built-in pipeline, which sits at index 0. It starts only once
  // an output has been acquired, but the pass is ended either way so that begin and end stay
  // paired.
  if (ok && run->pipeline->index == 0) renderer_final_begin(r);
  rp_pass_end(r, run);
  // A zero result makes run_passes stop, so the passes that would draw into the output are not
  // reached.
  return ok;
}

// The lit pass. At GPU profile level 2 its draw buckets of 30,000 triangles or more are listed
// once, and the pass is split: the draws are timed in "g.opaque.sky" and the end of the pass (its
// stores and resolves) in "g.opaque.close", through a second GPU pass that loads what the first
// one stored.
static void draw_opaque(RendererState* r, RendererPipelineRun* run, u32 i) {
  bool profiling = perf_gpu_profile_mode() == 2;
  i32* listed = (i32*)run->pipeline->user;
  if (profiling && listed && !*listed) {
    *listed = 1;
    const RendererPrepareState* p = r->prepare_state;
    for (u32 b = 0; p && b < p->bucket_count; b++) {
      const RendererBucket* k = &p->buckets[b];
      // Widened to 64 bits so that many instances of a large mesh do not overflow. For example,
      // 3000 indices are 1000 triangles; 30 instances make 30,000 and are listed, 29 make 29,000
      // and are not.
      u64 tris = k->index_count / 3, total = tris * k->count;
      if (total <= 29999) continue;
      // The bucket stores an index into the pipeline entries; one out of range gives an empty name
      // rather than a read past the array.
      const char* name = k->pipeline < r->pipeline_entry_count ? r->pipeline_entries[k->pipeline].name : "";
      const char* slash = strrchr(name, '/');
      if (slash) name = slash + 1;
      LOG_INFO(RCH, "gpu_profile draw: %#%.% order % kind % tris/inst % inst % tris %", name, k->pipeline, k->first_index,
               k->pass_order, k->pass_kind, tris, k->count, total);
    }
  }
  perf_gpu_scope_begin(profiling ? "g.opaque.sky" : "g.opaque");
  GpuPassDesc g = rp_pass_gpu_desc(r, run, i);
  // Copied before the changes below, so the second pass starts from the same attachments and
  // settings as the first.
  GpuPassDesc again = g;
  // Splitting the pass means the first half has to keep its multisampled colour and its depth, and
  // the second has to load them instead of clearing. Without both changes the second half would
  // start from lost or cleared contents.
  if (profiling) {
    g.discard_msaa_color = 0;
    g.discard_depth = 0;
    again.load_color = 1;
    again.load_depth = 1;
    again.per_attachment_clear = 0;
    again.discard_msaa_color = 0;
    again.discard_depth = 0;
  }
  rp_pass_begin(r, run, i, &g);
  r->passes_begun |= 1u << i;
  rp_draw_phase(r, run, RENDERER_PHASE_HDR_BACKGROUND);
  rp_draw_phase(r, run, RENDERER_PHASE_HDR_OPAQUE);
  // If the pass was skipped at its begin, there is no open GPU pass to end and none may be opened
  // in its place.
  if (profiling && !run->pass_skipped) {
    gpu_end_pass();
    perf_gpu_scope_end();
    perf_gpu_scope_begin("g.opaque.close");
    gpu_begin_pass(&again);
  }
  // Closes whichever GPU pass is open, the single one or the reloading one; the scope ends after
  // it so that the stores and resolves are counted.
  rp_pass_end(r, run);
  perf_gpu_scope_end();
}

// A transparent variant: the scene depth is resolved first when a collected transparent draw's
// program samples it, or when a feature that will record the phase reads it.
static void transparent_pass(RendererState* r, RendererPipelineRun* run, u32 i) {
  bool reads = false;
  const RendererPrepareState* p = r->prepare_state;
  // One reading draw settles the question, so the loop stops there. Without a prepare state there
  // are no collected draws and the features alone decide.
  for (u32 k = 0; p && k < p->transparent_count && !reads; k++) {
    u32 e = p->transparent[k].pipeline;
    reads = e < r->pipeline_entry_count && r->pipeline_entries[e].reads_scene_depth;
  }
  if (!reads && (r->depth_reading_phases >> RENDERER_PHASE_HDR_TRANSPARENT & 1))
    reads = phase_will_record(r, RENDERER_PHASE_HDR_TRANSPARENT);
  // Must happen before generic_pass opens the pass, as the depth cannot be resolved while it is
  // attached to an open pass.
  if (reads) renderer_resolve_scene_depth(r);
  generic_pass(r, run, i);
}

// The scene-colour copy: colour 0 of target 0 drawn into the copy target with the blit program
// (in a multi-view frame its twin: every view copies its own layer, with the full-screen quad).
static void scene_copy_pass(RendererState* r, RendererPipelineRun* run, u32 i) {
  GpuTexture hdr = target_color(run, 0, 0);
  // The colour has just been a render target, so it is moved to read access before the copy pass
  // opens; the copy gets the same treatment after the pass, ready for transparent draws to sample.
  if (hdr) gpu_texture_barrier(hdr, GPU_ACCESS_READ);
  rp_pass_begin_default(r, run, i);
  r->passes_begun |= 1u << i;
  // Without a source or a blit pipeline the pass is still begun and ended, but draws nothing.
  if (!run->pass_skipped && hdr && r->blit_pipeline) {
    gpu_apply_pipeline(r->blit_pipeline);
    GpuBindings b = {};
    b.texture_count = 1;
    b.textures[0] = hdr;
    gpu_apply_bindings(&b);
    u32 vertices = 3, bytes = 0;
    // Called for the vertex count alone: 3 for a single view, 6 for the quad of two or more views.
    // bytes is unused afterwards but must be passed, since the function writes through it.
    renderer_fullscreen_vs(r->blit_view_count, &bytes, &vertices);
    gpu_draw(vertices, 1);
  }
  rp_pass_end(r, run);
  GpuTexture copy = target_color(run, 2, 0);
  if (copy) gpu_texture_barrier(copy, GPU_ACCESS_READ);
}

// Sends the passes that need work around their draws to their own function and leaves the rest to
// generic_pass. The result is 0 only when the output could not be acquired.
static int full_pass(RendererState* r, RendererPipelineRun* run, u32 i) {
  switch (i) {
    case F3D_LIT:
      draw_opaque(r, run, i);
      return 1;
    case F3D_SCENE_COPY:
      scene_copy_pass(r, run, i);
      return 1;
    case F3D_TRANSPARENT:
    case F3D_TRANSPARENT_WRITE:
    case F3D_TRANSPARENT_LOADED:
      transparent_pass(r, run, i);
      return 1;
    case F3D_VIEW_MODE:
      rp_pass_begin_default(r, run, i);
      r->passes_begun |= 1u << i;
      if (!run->pass_skipped) renderer_view_modes_prepass(r);
      rp_pass_end(r, run);
      return 1;
    case F3D_FINAL_INPUTS:
      return acquire_pass(r, run, i);
    case F3D_DEPTH_COPY:
      rp_pass_begin_default(r, run, i);
      r->passes_begun |= 1u << i;
      if (!run->pass_skipped) renderer_copy_opaque_depth(r, run);
      rp_pass_end(r, run);
      return 1;
    default:
      generic_pass(r, run, i);
      return 1;
  }
}

static int tile_pass(RendererState* r, RendererPipelineRun* run, u32 i) {
  // Index 5 is final_inputs in the TILE table and output in the DIRECT one; both acquire the
  // output.
  if (i == 5) return acquire_pass(r, run, i);
  generic_pass(r, run, i);
  return 1;
}

// Shared walk over the three tables; the callback supplies what differs between them. It ends
// early when the run is marked skipped or the callback returns 0.
static void run_passes(RendererState* r, RendererPipelineRun* run, int (*pass)(RendererState*, RendererPipelineRun*, u32)) {
  const RendererPipeline* pl = run->pipeline;
  for (u32 i = 0; i < pl->desc.pass_count && !run->skipped; i++) {
    if (run->skip_mask >> i & 1) continue;
    if (i == F3D_MOTION) {
      // The motion pass draws only into this frame's motion target, which the motion-vector
      // service hands out; without one it is skipped this frame.
      if (!run->targets[6]) {
        // Recorded in the mask so that the run shows the pass as skipped, just like one ruled out
        // before the walk.
        run->skip_mask |= 1u << i;
        continue;
      }
      generic_pass(r, run, i);
      r->motion_drawn = 1;
      continue;
    }
    if (!pass(r, run, i)) break;
  }
}

// The frame's scene-colour copy target: the transient the frame driver borrowed for it while it
// filled the scene parameters. Its layers must be the views the blit pipeline draws: a stereo frame
// whose blit pipeline stayed single-view has no copy.
static GpuRenderTarget scene_copy_target(RendererState* r) {
  const RendererTransientState* t = r->transient;
  if (!r->scene_color_copy || !t) return 0;
  // A blit view count of 0 or 1 both mean a single view. With a count of 1, a two-view transient
  // does not match and the result is 0, which makes forward3d_frame skip the copy.
  u32 views = r->blit_view_count >= 2 ? r->blit_view_count : 1;
  for (u32 i = 0; i < t->count; i++) {
    const RendererTransientEntry& e = t->entries[i];
    if (e.in_use && e.views == views && !strcmp(e.name, "renderer: scene color copy")) return e.target;
  }
  return 0;
}

static void forward3d_frame(RendererState* r, void*, RendererPipelineRun* run) {
  r->passes_begun = 0;
  // The rules below number passes of the FULL table, so these tables leave before them and run
  // with the skip mask they were given.
  if (tile_state(r)) {
    run_passes(r, run, tile_pass);
    return;
  }
  // Filled in before the skip rules, because a missing copy target is what rules out the scene
  // copy.
  if (!run->targets[2]) run->targets[2] = scene_copy_target(r);
  u32 skip = forward3d_skip_passes(r, nullptr);
  if (!r->phase_active[RENDERER_PHASE_BEFORE_TRANSPARENT]) skip |= 1u << F3D_BEFORE_TRANSPARENT;
  if (!renderer_opaque_depth_copy_filled(r)) skip |= 1u << F3D_DEPTH_COPY;  // no opaque depth copy this frame
  if (!run->targets[2]) skip |= 1u << F3D_SCENE_COPY;
  if (!r->phase_active[RENDERER_PHASE_BEFORE_RESOLVE]) skip |= 1u << F3D_BEFORE_RESOLVE;
  if (!(r->view_mode >= 2 && r->view_mode <= 5)) skip |= 1u << F3D_VIEW_MODE;
  if (!r->phase_active[RENDERER_PHASE_AFTER_RESOLVE]) skip |= 1u << F3D_AFTER_RESOLVE;
  // Set in each FULL frame, so the final that draws is the one that also declares the scene depth
  // as a read.
  skip |= 1u << F3D_FINAL_NO_DEPTH;
  // Transparent variant: the draws collected this frame decide; without draws, a feature that
  // will record HDR_TRANSPARENT.
  u32 chosen = 0xFFFFFFFFu;
  // The value 0xFFFFFFFF in transparent_writes_depth means that no draws were collected. As the
  // starting value of chosen it equals no pass index, so with transparency off or nothing to
  // record the loop below skips the three variants. The loaded variant is not chosen here, and the
  // loop relies on the three indices being consecutive.
  if (!r->transparent_off) {
    if (r->transparent_writes_depth != 0xFFFFFFFFu)
      chosen = r->transparent_writes_depth ? F3D_TRANSPARENT_WRITE : F3D_TRANSPARENT;
    else if (phase_will_record(r, RENDERER_PHASE_HDR_TRANSPARENT))
      chosen = F3D_TRANSPARENT;
  }
  for (u32 t = F3D_TRANSPARENT; t <= F3D_TRANSPARENT_LOADED; t++)
    if (t != chosen) skip |= 1u << t;
  // Added to the mask rather than assigned, so passes already ruled out for this run stay out.
  run->skip_mask |= skip;
  if (run->targets[0]) r->post_color = gpu_get_render_target_color(run->targets[0], 0);
  run_passes(r, run, full_pass);
}

// ---- scene depth and transparent features ---------------------------------------------------------

void renderer_resolve_scene_depth(RendererState* r) {
  // At one sample the depth can be read directly. The stored mark is the frame counter plus one,
  // so an initial 0 does not pass for "resolved" in frame 0: frame 7 stores 8, a second call in
  // frame 7 returns, and frame 8 compares with 9. The first call of a frame therefore fixes what
  // its later readers see, and it must come after the opaque depth is drawn.
  if (r->sample_count <= 1 || r->scene_depth_resolved == r->frame_counter + 1) return;
  RendererPipeline* pl = r->pipelines[0];
  if (!pl || !(pl->desc.mapped_images & RENDERER_RESOURCE_SCENE_DEPTH)) return;
  u8 t = pl->desc.image_map[0].target;
  RendererPipelineRun* run = r->current_run;
  // During a run of this pipeline the run's targets are the ones being drawn to; outside it, the
  // pipeline's own are used.
  GpuRenderTarget rt = run && run->pipeline == pl ? run->targets[t] : pl->targets[t];
  if (!(rt >> 32)) return;
  gpu_resolve_render_target_depth(rt);
  r->scene_depth_resolved = r->frame_counter + 1;
}

void renderer_record_transparent_features(RendererState* r, const RendererRecordContext* point) {
  if (!r->phase_active[RENDERER_PHASE_HDR_TRANSPARENT]) return;
  RendererRecordContext ctx = {};
  if (point) {
    ctx = *point;
  } else {
    memcpy(ctx.view_proj, &r->scene.view_proj, sizeof(ctx.view_proj));
    ctx.time = r->scene.time;
  }
  // Set even when the caller passed a context, because this phase draws at render resolution.
  ctx.width = r->render_width;
  ctx.height = r->render_height;
  // The features read this frame's scene block: it is uploaded (once per GPU frame) before they record.
  renderer_upload_scene_params(r);
  rp_record_phase_features(r, RENDERER_PHASE_HDR_TRANSPARENT, &ctx);
}

// ---- the depth pre-pass pipeline ------------------------------------------------------------------

void renderer_prepass_pipeline_desc(RendererState* r, GpuPipelineDesc* d) {
  renderer_depth_program_desc(d, r->prepass_normals);
  RendererTargetLayout l = renderer_phase_target_layout(r, RENDERER_PHASE_DEPTH_PREPASS);
  // The normals pre-pass writes colour and takes its targets straight from the layout. The plain
  // one goes through the phase helper, and so through the pipeline hook, and has its colour writes
  // turned off.
  if (l.writes_normals) {
    pipeline_desc_set_targets(r, &l, d);
    d->color_write_disabled = 0;
    pipeline_set_view_count(d, l.view_count);
  } else {
    renderer_prepare_pipeline_for_phase(r, d, RENDERER_PHASE_DEPTH_PREPASS, 0, 1);
    d->color_write_disabled = 1;
  }
  // Set last, since the hook may have changed the compare to greater-or-equal and the depth write
  // to its variant, here 0. A pre-pass left that way would write no depth.
  d->depth_test = 1;
  d->depth_write = 1;
  d->depth_compare = GPU_COMPARE_GREATER;
  // The flag is raised if at least one texture is visible to the vertex stage, as it can be for a
  // mesh displaced by a texture.
  for (u32 i = 0; i < d->texture_binding_count; i++)
    if (d->texture_bindings[i].stage & GPU_STAGE_VERTEX) d->vs_uses_bindless = 1;
  // While a sample switch is pending the current pipelines stay in use, so this one can compile in
  // the background; otherwise it is needed at once.
  d->compile_async = r->sample_switch_pending ? 1 : 0;
}

GpuPipeline renderer_prepass_pipeline_create(RendererState* r) {
  RendererTargetLayout l = renderer_phase_target_layout(r, RENDERER_PHASE_DEPTH_PREPASS);
  if (!l.has_depth && !l.color_count) return 0;  // no pass records the pre-pass
  GpuPipelineDesc* d = (GpuPipelineDesc*)r->allocator.alloc(r->allocator.ctx, sizeof(GpuPipelineDesc), 16, 1);
  renderer_prepass_pipeline_desc(r, d);
  GpuPipeline p = gpu_make_pipeline(d);
  r->allocator.free(r->allocator.ctx, d);
  return p;
}

// ---- building -----------------------------------------------------------------------------------

void forward3d_fill_desc(RendererState* r, RendererPipelineDesc* d) {
  // Fields not mentioned below count as zero. The result is a snapshot of the output mode, the
  // direct flag, the render mode and prepass_normals, so a change to one of them needs the
  // description filled again.
  memset(d, 0, sizeof(*d));
  d->name = "forward3d";
  d->init = forward3d_init;
  d->frame = forward3d_frame;
  d->phase_hook = forward3d_phase_hook;
  d->skip_passes = forward3d_skip_passes;
  d->sample_count_hook = forward3d_sample_count_hook;
  d->pipeline_hook = forward3d_pipeline_hook;
  d->output_target = 3;
  d->stereo = 1;
  d->target_count = 7;
  bool tile = tile_state(r);
  // A reference, so the changes below edit target 0 in place after its FORWARD default of one
  // colour has been set.
  RendererTargetDesc& hdr = d->targets[0];
  hdr = target(r->render_mode == RENDERER_MODE_FORWARD ? "renderer: hdr target" : "renderer: hdr gbuffer target",
               GPU_TEXTURE_FORMAT_R11G11B10F, 1, 0);
  static const u32 taau[6] = {GPU_TEXTURE_FORMAT_R11G11B10F, GPU_TEXTURE_FORMAT_RG16F, GPU_TEXTURE_FORMAT_RG8,
                              GPU_TEXTURE_FORMAT_R32F,       GPU_TEXTURE_FORMAT_R8,    GPU_TEXTURE_FORMAT_R11G11B10F};
  static const u32 gbuf[3] = {GPU_TEXTURE_FORMAT_R11G11B10F, GPU_TEXTURE_FORMAT_RG16F, GPU_TEXTURE_FORMAT_RGBA8};
  if (tile) {
    // The scene colour lives in target 5 for these tables, so target 0 is left without colour
    // formats.
    hdr.color_format_count = 0;
    hdr.color_formats[0] = 0;
  } else if (r->render_mode == RENDERER_MODE_TAAU) {
    hdr.color_format_count = 6;
    // The order of these formats is a contract: the blends in the pipeline hook and the extra
    // images of the phase hook address the attachments by number.
    memcpy(hdr.color_formats, taau, sizeof(taau));
  } else if (r->render_mode == RENDERER_MODE_GBUFFER) {
    hdr.color_format_count = 3;
    memcpy(hdr.color_formats, gbuf, sizeof(gbuf));
  }
  // One sample whatever the renderer uses, which is why the phase hook can hand out its depth
  // directly when the lit pass is multisampled.
  d->targets[1] = target("renderer: structure target", GPU_TEXTURE_FORMAT_RGBA8, 1, 1);
  d->targets[1].clear_to_zero = 1;
  d->targets[2] = target("scene_color", GPU_TEXTURE_FORMAT_R11G11B10F, 0, 1);
  d->targets[2].external = 1;
  d->targets[3] = target("output", GPU_TEXTURE_FORMAT_RGBA8, 1, 1);
  d->targets[3].depth_always = 1;
  d->targets[3].external = 1;
  d->targets[4] = target("renderer: tile msaa", GPU_TEXTURE_FORMAT_RGBA8, 1, 0);
  d->targets[4].transient = 1;
  d->targets[4].follows_resolve = 1;
  d->targets[5] = target("tile_hdr", GPU_TEXTURE_FORMAT_R11G11B10F, 0, 0);
  d->targets[5].transient = 1;
  d->targets[5].external = 1;
  d->targets[5].tile_memory = 1;
  d->targets[6] = target("motion", GPU_TEXTURE_FORMAT_RGBA16F, 1, 1);
  d->targets[6].depth_always = 1;
  d->targets[6].clear_to_zero = 1;
  d->targets[6].keep_on_reuse = 1;
  d->targets[6].external = 1;
  // Entry k says which target image bit k of mapped_images stands for; entry 0 is the scene depth
  // that renderer_resolve_scene_depth looks up.
  d->image_map[0] = {0, D};
  d->image_map[1] = {1, 0};
  d->image_map[2] = {0, 1};
  d->image_map[3] = {0, 0};
  // 15 maps entries 0 to 3; 13 is 1 + 4 + 8 and leaves out entry 1, the structure image, which has
  // no contents without the normals pre-pass. With 0 the scene depth counts as unmapped, so the
  // depth resolve returns early for the tile tables.
  d->mapped_images = tile ? 0 : (r->prepass_normals ? 15 : 13);
  const PassRow* rows = tile ? (r->direct ? kDirect : kTile) : kFull;
  // The counts must equal the array sizes above; a larger one would read past the table.
  u32 count = tile ? (r->direct ? 7 : 8) : 21;
  d->pass_count = count;
  for (u32 i = 0; i < count; i++) {
    const PassRow& row = rows[i];
    RendererPassDesc& p = d->passes[i];
    p.name = row.name;
    p.kind = row.kind;
    memcpy(p.phases, row.phases, 4);
    p.color_target = row.color;
    p.depth_target = row.depth;
    p.resolve_target = row.resolve;
    p.read_count = row.read_count;
    for (u32 k = 0; k < row.read_count; k++) p.reads[k] = row.reads[k];
    p.depth_read_only = row.flags & RO ? 1 : 0;
    p.clear_color = row.flags & CC ? 1 : 0;
    p.clear_depth = row.flags & CD ? 1 : 0;
    p.load = row.flags & LD ? 1 : 0;
    p.shading_rate = row.flags & SR ? 1 : 0;
    p.in_place_reads = row.in_place;
    p.writes = row.writes;
    p.profile = row.profile;
    p.render_mode = (u8)r->render_mode;
  }
}

RendererPipeline* forward3d_select_pass_table(RendererState* r) {
  RendererPipelineDesc* d = (RendererPipelineDesc*)r->allocator.alloc(r->allocator.ctx, sizeof(RendererPipelineDesc), 16, 1);
  forward3d_fill_desc(r, d);
  RendererPipeline* pl = renderer_register_pipeline(r, d);
  r->allocator.free(r->allocator.ctx, d);
  QX_ASSERTF(pl, "renderer: the forward3d tables are invalid");
  // Slot 0 is how the rest of the renderer recognises the built-in pipeline: acquire_pass tests
  // the index, and the depth resolve and phase helpers read r->pipelines[0].
  pl->index = 0;
  r->pipelines[0] = pl;
  if (r->prepass_normals && r->sample_count == 1 && !r->depth_prepass)
    LOG_INFO(RCH, "renderer: the normals pre-pass at 1 sample writes the HDR depth: it is the depth pre-pass");
  if (r->prepass_normals && r->depth_prepass && r->sample_count > 1)
    LOG_INFO(RCH, "renderer: % samples with prepass_normals: the pre-pass is the single-sample structure pass, the lit pass is not depth-primed",
             r->sample_count);
  return pl;
}

// ---- pipeline descriptions for a pass or a phase -----------------------------------------------

void renderer_prepare_pipeline_for_pass(RendererState* r, GpuPipelineDesc* d, const RendererTargetLayout* layout,
                                        RendererPipeline* pl, u32 phase, u32 variant, u32 color_writes_off) {
  // Comes first because the hook reads the attachment count this sets, for example to choose the
  // blends of the transparent phase.
  pipeline_desc_set_targets(r, layout, d);
  // With a pipeline its hook has the last word and color_writes_off is not looked at. The lines
  // after this block serve a layout without a pipeline, where a pass with no colour also gets its
  // colour writes disabled.
  if (pl) {
    if (pl->desc.pipeline_hook) pl->desc.pipeline_hook(r, pl->user, phase, d, variant);
    pipeline_set_view_count(d, layout->view_count);
    return;
  }
  d->color_attachment_count = layout->color_count;
  if (color_writes_off || !layout->color_count) d->color_write_disabled = 1;
  pipeline_set_view_count(d, layout->view_count);
}

void renderer_prepare_pipeline_for_phase(RendererState* r, GpuPipelineDesc* d, u32 phase, u32 variant, u32 depth_write) {
  RendererTargetLayout layout = renderer_phase_target_layout(r, phase);
  renderer_prepare_pipeline_for_pass(r, d, &layout, r->pipelines[0], phase, variant, 0);
  // Applied after the hook, which on a depth-primed scene has just set the depth write from the
  // variant. For other phases this argument has no effect.
  if (phase == RENDERER_PHASE_HDR_TRANSPARENT) d->depth_write = depth_write;
}

void renderer_pipeline_desc_for_phase(RendererState* r, u32 phase, GpuPipelineDesc* d) {
  switch (phase) {
    case RENDERER_PHASE_SHADOW:
      d->color_attachment_count = 0;
      d->color_write_disabled = 1;
      d->sample_count = 1;
      // Casters beyond the near or far plane of the light are clamped to it instead of being cut
      // away, so they still throw a shadow.
      d->depth_clip_disable = 1;
      d->no_depth = 0;
      d->depth_format = renderer_phase_target_layout(r, RENDERER_PHASE_SHADOW).depth_format;
      break;
    case RENDERER_PHASE_HDR_OPAQUE:
      // The material's own depth write is passed as the variant, so the hook writes the same value
      // back when the lit pass is depth-primed.
      renderer_prepare_pipeline_for_phase(r, d, phase, d->depth_write, d->depth_write);
      break;
    case RENDERER_PHASE_HDR_TRANSPARENT:
      renderer_prepare_pipeline_for_phase(r, d, phase, 0, 0);
      break;
    case RENDERER_PHASE_OVERLAY: {
      RendererTargetLayout l = renderer_phase_target_layout(r, phase);
      pipeline_desc_set_targets(r, &l, d);
      d->depth_test = 0;
      d->depth_write = 0;
      pipeline_set_view_count(d, r->view_count);
      break;
    }
    case RENDERER_PHASE_DEPTH_PREPASS: {
      RendererTargetLayout l = renderer_phase_target_layout(r, phase);
      // A pre-pass layout with colour is the normals one and keeps its colour writes; one without
      // colour is depth alone and has them disabled.
      if (l.color_count) {
        pipeline_desc_set_targets(r, &l, d);
        d->color_write_disabled = 0;
        pipeline_set_view_count(d, l.view_count);
      } else {
        renderer_prepare_pipeline_for_phase(r, d, phase, d->depth_write, d->depth_write);
        d->color_write_disabled = 1;
      }
      break;
    }
    case RENDERER_PHASE_HDR_BACKGROUND:
      renderer_prepare_pipeline_for_phase(r, d, phase, d->depth_write, d->depth_write);
      // Has to follow the phase helper, whose hook could turn the depth write back on.
      d->depth_test = 0;
      d->depth_write = 0;
      d->cull_mode = GPU_CULL_NONE;
      break;
    case RENDERER_PHASE_MOTION: {
      RendererTargetLayout l = renderer_phase_target_layout(r, phase);
      pipeline_desc_set_targets(r, &l, d);
      d->color_write_disabled = 0;
      pipeline_set_view_count(d, l.view_count);
      break;
    }
    default:
      break;
  }
  // Runs after the switch so that it works on the final blends and attachment count, including the
  // per-attachment blends from the hook.
  gpu_pipeline_blend_masks(d);
}

void renderer_pipeline_variant_add(RendererState* r, RendererPipelineEntry* e, u64 key, u64 pipeline) {
  // The capacity goes 0, 8, 16, 32 and so on. Growing may move the array, so a pointer to a
  // variant must not be held across this call.
  if (e->variant_count == e->variant_capacity) {
    u32 cap = e->variant_capacity < 8 ? 8 : e->variant_capacity * 2;
    e->variants = (RendererPipelineVariant*)r->allocator.realloc(r->allocator.ctx, e->variants, (u64)cap * sizeof(RendererPipelineVariant), 0);
    e->variant_capacity = cap;
  }
  // Adds without looking for the key. renderer_pipeline_variant searches first, and for a
  // duplicate key it would return the earlier entry.
  e->variants[e->variant_count++] = RendererPipelineVariant{key, pipeline};
}

u64 renderer_pipeline_variant(RendererState* r, RendererPipelineEntry* e, u64 key) {
  // The key is trusted to describe the target layout that the renderer's current state gives: on a
  // miss the pipeline is built from that state and not from the key, so a stale key would file it
  // under the wrong layout.
  for (u32 i = 0; i < e->variant_count; i++)
    if (e->variants[i].layout_key == key) return e->variants[i].pipeline;
  GpuPipelineDesc* d = (GpuPipelineDesc*)r->allocator.alloc(r->allocator.ctx, sizeof(GpuPipelineDesc), 16, 0);
  *d = *e->desc;
  // Set on the copy, so the entry's own description stays reusable for later variants. During a
  // sample switch the variant is made for the coming count.
  d->sample_count = r->sample_switch_pending ? r->sample_switch_count : r->sample_count;
  renderer_prepare_pipeline_for_phase(r, d, e->transparent ? RENDERER_PHASE_HDR_TRANSPARENT : RENDERER_PHASE_HDR_OPAQUE,
                                      e->phase_variant, e->phase_depth_write);
  // The handle is stored and returned straight away, so it may still be compiling when the caller
  // gets it; later calls with this key return the same handle.
  d->compile_async = 1;
  u64 pipeline = gpu_make_pipeline(d);
  r->allocator.free(r->allocator.ctx, d);
  renderer_pipeline_variant_add(r, e, key, pipeline);
  return pipeline;
}
