// Render passes: each pass is one dynamic-rendering scope on a render target or on the back
// buffer. Clears are load operations, kept contents LOAD, pending discards DONT_CARE from an
// undefined layout, end-of-pass discards DONT_CARE stores, all known when the pass begins. A
// multisampled depth resolves (sample 0) through a resolve attachment of the scope; multisampled
// colours resolve after the scope ends through the layer's resolve program (every layer in one
// multiview draw), as stored colours are then discarded or kept by the pass's own flags. A tile
// pass renders stage 0 into an in-tile surface (and a coverage
// surface); gpu_next_stage ends that scope and opens one on the target's mip 0, whose programs
// read the surfaces at their own pixel.
#include <math.h>
#include <string.h>

#include "engine/gpu/gpu_internal.h"
#include "os/core/os_log.h"

// Opens, switches and closes render passes on the current frame's command buffer. gpu_begin_pass
// checks the description and fills a GpuPassBegin. Its helpers move images into attachment states,
// choose load and store operations and begin the rendering scope; a pass without a render target
// takes a shorter back-buffer route. What the later calls need is kept in g_gpu: the pass record,
// in_pass, pass_refused and tile_stage. A tile pass needs gpu_next_stage between its two groups of
// draws, and gpu_end_pass then ends the scope, resolves multisampled colours and makes results
// readable. Programs that read the tile surfaces get them through gpu_vk_bind_tile_inputs, from
// descriptor pools reset per frame slot.
static const char* gpu_pass_rt_name(const GpuRenderTargetRecord* rt) { return rt->name[0] ? rt->name : "unnamed"; }

static bool gpu_format_is_uint(u32 format) { return format == GPU_TEXTURE_FORMAT_R16U || format == GPU_TEXTURE_FORMAT_R32U; }

// VkClearValue is a union, so an integer format must be filled through its uint32 member; float
// bits written there would clear to a huge number. For the two uint formats a component is
// truncated and anything not above zero, NaN included, becomes 0: 3.7 gives 3 and -2 gives 0.
static VkClearValue gpu_pass_clear_value(const f32 c[4], u32 format) {
  VkClearValue v = {};
  if (gpu_format_is_uint(format)) {
    for (u32 k = 0; k < 4; k++) v.color.uint32[k] = c[k] > 0 ? (u32)c[k] : 0;
  } else {
    memcpy(v.color.float32, c, sizeof(f32) * 4);
  }
  return v;
}

// A zero colour stands for "none given", and callers then put the target's own clear colour in its
// place. A NaN counts as none given too, as soon as it is met: {1, NaN, 0, 0} returns true
// although its first component is not zero.
static bool gpu_clear_is_zero(const f32 c[4]) {
  bool zero = true;
  for (u32 k = 0; k < 4; k++) {
    if (isnan(c[k])) return true;
    if (c[k] != 0.0f) zero = false;
  }
  return zero;
}

// Marks the pass refused without opening it. gpu_next_stage then returns quietly and the matching
// gpu_end_pass only clears the flag, so a caller keeps its begin and end calls paired whether or
// not the pass was accepted.
static void gpu_pass_skip(void) {
  GpuDevice* d = g_gpu;
  d->pass_refused = 1;
}

// ---------------------------------------------------------------------------------------------
// Checks

static const char* gpu_pass_resolve_check(const GpuPassDesc* desc, GpuRenderTargetRecord* rt, GpuRenderTargetRecord* rs) {
  // Returns null when the pair is acceptable, otherwise the reason for the log. The order matters:
  // the later tests read rt and rs, so the null tests come before them.
  bool tile = desc->tile_stage != 0;
  bool has = desc->resolve_target != 0;
  bool ext = rt && rt->external_resolve;
  if (!has && !ext) return nullptr;
  // Outside a tile pass the two go together or not at all. A tile pass may give a resolve_target
  // for an ordinary multisampled target, but an external_resolve target without one is still
  // refused below, because rs is then null.
  if (!tile && has != ext) return "outside a tile pass, resolve_target needs an external_resolve render_target and the reverse";
  if (rs && rs->external_resolve) return "resolve_target is external_resolve";
  if (!rt) return "render_target is the swapchain";
  if (!rs) return "resolve_target is not a live render target";
  if (rt->sample_count < 2) return "render_target is not multisampled";
  if (rs->sample_count > 1) return "resolve_target is multisampled";
  if (rs->depth_only) return "resolve_target is depth_only";
  if (rs->width != rt->width || rs->height != rt->height) return "resolve_target size differs from render_target";
  // A view count of 0 means a single view, so 0 and 1 compare as equal here.
  if ((rs->view_count ? rs->view_count : 1) != (rt->view_count ? rt->view_count : 1)) return "resolve_target view count differs from render_target";
  if (rs->dxgi_formats[0] != rt->dxgi_formats[0]) return "resolve_target colour format differs from render_target";
  // A resolve target that submits depth has to receive it from this pass, so the source must own a
  // depth buffer of the same format.
  if (rs->depth_output) {
    if (rt->has_depth && rt->depth_format != rs->depth_format) return "resolve_target depth format differs";
    if (!rt->has_depth) return "resolve_target submits depth, render_target has none";
  }
  return nullptr;
}

// Returns null or the reason for refusal, like the other checks. Naming the target itself as
// depth_target is accepted here, though gpu_pass_depth_check still examines it afterwards.
static const char* gpu_pass_tile_check(const GpuPassDesc* desc, GpuRenderTargetRecord* rt) {
  if (!rt) return "the swapchain cannot host a tile pass; render into a target";
  if (rt->depth_only || rt->color_count != 1) return "the target must have exactly one colour attachment";
  if (desc->depth_target && desc->depth_target != desc->render_target) return "depth_target is not supported in a tile pass";
  if (desc->mip_level) return "a tile pass renders mip 0 only";
  if (desc->tile_format >= GPU_TEXTURE_FORMAT_COUNT) return "tile_format is not a colour format";
  return nullptr;
}

// The surface copies the target's size, view count and sample count, so a stage-1 program can read
// it at its own pixel, view and sample. SAMPLED usage is what allows that read after stage 0 has
// rendered into it. Returns null when the image cannot be made.
static GpuResource* gpu_tile_surface(GpuRenderTargetRecord* rt, u32 dxgi) {
  GpuVkImageDesc id = {};
  id.width = rt->width;
  id.height = rt->height;
  id.depth = 1;
  id.mips = 1;
  id.layers = rt->view_count;
  id.format = gpu_vk_format(dxgi);
  id.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  id.name = "tile_surface";
  id.array = 1;
  id.samples = rt->sample_count;
  VkResult r;
  const char* call;
  return gpu_vk_create_image(&id, &r, &call);
}

// The in-tile surface of the format (remade only when the format changes) and the coverage surface.
static const char* gpu_pass_tile_surfaces(const GpuPassDesc* desc, GpuRenderTargetRecord* rt) {
  // Runs before the pass opens, so a failure can still refuse it. Surfaces stay with the target
  // between passes, and a pass that asks for the same format as the last one creates nothing.
  GpuDevice* d = g_gpu;
  VkImageView* entry;
  if (!rt->tile || rt->tile_format != desc->tile_format) {
    gpu_vk_release_resource(rt->tile);
    rt->tile = nullptr;
    // Descriptors and texture slots are allocated once per target and rewritten when the surface
    // is remade, so their indices stay the same through format changes.
    if (!rt->tile_made) {
      if (!gpu_vk_descriptor_alloc(&d->rtv, &rt->tile_rtv, &entry) || !gpu_vk_descriptor_alloc(&d->rtv, &rt->coverage_rtv, &entry))
        return "the in-tile surface could not be made";
      rt->tile_slot = gpu_vk_texture_slot_alloc();
      rt->coverage_slot = gpu_vk_texture_slot_alloc();
      rt->tile_made = 1;
    }
    rt->tile = gpu_tile_surface(rt, gpu_texture_format_native(desc->tile_format));
    // A failed creation leaves rt->tile null, so the next tile pass on this target enters this
    // branch again and retries, even with an unchanged format.
    if (!rt->tile) return "the in-tile surface could not be made";
    rt->tile_format = desc->tile_format;
    // A new image has no earlier use, so its tracked state starts again from COMMON; keeping the
    // old surface's state would describe an image that was just released.
    rt->tile_state = GPU_STATE_COMMON;
    rt->tile_remakes++;
    *gpu_vk_descriptor_entry(&d->rtv, rt->tile_rtv) = rt->tile->view;
    gpu_vk_texture_slot_write(rt->tile_slot, rt->tile->view, rt->tile);
  }
  // Coverage is made by the first pass that asks for it. Its format is always R8, so a change of
  // tile_format leaves it alone.
  if (desc->tile_coverage && !rt->coverage) {
    rt->coverage = gpu_tile_surface(rt, GPU_DXGI_R8_UNORM);
    if (!rt->coverage) return "the coverage surface could not be made";
    rt->coverage_state = GPU_STATE_COMMON;
    *gpu_vk_descriptor_entry(&d->rtv, rt->coverage_rtv) = rt->coverage->view;
    gpu_vk_texture_slot_write(rt->coverage_slot, rt->coverage->view, rt->coverage);
  }
  return nullptr;
}

// Returns null when the depth of dt can serve a pass on rt. Both must be single-sampled, of one
// size and with the same views, since one rendering scope uses them together. The mip must be 0
// because the shared depth has only its full size.
static const char* gpu_pass_depth_check(const GpuPassDesc* desc, GpuRenderTargetRecord* rt, GpuRenderTargetRecord* dt) {
  if (!rt) return "render_target is the swapchain, which has its own depth";
  if (!dt) return "depth_target is not a live render target";
  if (!dt->has_depth) return "depth_target has no depth buffer";
  if (rt->depth_only) return "render_target is depth_only";
  if (dt->width != rt->width || dt->height != rt->height) return "depth_target size differs from render_target";
  if (dt->sample_count > 1 || rt->sample_count > 1) return "a multisampled target cannot share depth";
  if ((dt->view_count ? dt->view_count : 1) != (rt->view_count ? rt->view_count : 1)) return "depth_target view count differs from render_target";
  if (desc->mip_level) return "depth is not mipped: mip_level must be 0";
  if (rt->has_depth && rt->depth_format != dt->depth_format) return "depth format differs from render_target's own";
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Opening

static void gpu_pass_viewport(const GpuPassDesc* desc, u32 w, u32 h) {
  GpuDevice* d = g_gpu;
  // The rectangle counts only when both its width and height are non-zero; otherwise the viewport
  // covers w by h from the origin. A width of 640 with a height of 0 therefore gives the full
  // area, with the offsets ignored too.
  bool rect = desc->viewport_width && desc->viewport_height;
  GpuViewport vp = {rect ? (f32)desc->viewport_x : 0.0f, rect ? (f32)desc->viewport_y : 0.0f, rect ? (f32)desc->viewport_width : (f32)w,
                    rect ? (f32)desc->viewport_height : (f32)h, 0.0f, 1.0f};
  gpu_set_viewports(&vp, 1);
  d->empty_scissor = 0;
}

// The layer's own back-buffer pass binds no depth (its programs have none).
static bool g_gpu_backbuffer_without_depth;

// Opens a pass on the current back buffer. It relies on the image being in PRESENT between passes,
// which gpu_end_pass restores, so several back-buffer passes can follow each other in one frame.
static void gpu_pass_begin_swapchain(const GpuPassDesc* desc) {
  GpuDevice* d = g_gpu;
  // The pass counts as open even when there is no back buffer, so that gpu_end_pass still pairs
  // with it. The invalid target set below tells gpu_end_pass that no scope was begun and no
  // barrier is owed.
  d->in_pass = 1;
  d->pass.swapchain = 1;
  d->pass.view_count = d->pass.sample_count = 1;
  GpuResource* bb = d->back_buffers[d->back_buffer_index];
  if (!bb) {
    d->pass.target = GPU_INVALID_INDEX;  // open without effect
    return;
  }
  // The image is acquired before the first barrier or draw that touches it. backbuffer_used keeps
  // a later pass of the same frame from acquiring a second image.
  if (!d->backbuffer_used) gpu_vk_swapchain_acquire();
  GpuBarrier b = {};
  b.type = GPU_BARRIER_TRANSITION;
  b.transition.resource = bb;
  b.transition.subresource = GPU_ALL_SUBRESOURCES;
  b.transition.before = GPU_STATE_PRESENT;
  b.transition.after = GPU_STATE_RENDER_TARGET;
  gpu_vk_record_barriers(d->cmd, 1, &b);
  d->backbuffer_used = 1;
  VkRenderingAttachmentInfo color = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  color.imageView = bb->view_srgb;
  color.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  color.loadOp = desc->load_color ? VK_ATTACHMENT_LOAD_OP_LOAD : VK_ATTACHMENT_LOAD_OP_CLEAR;
  color.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  // A zero clear colour is black on the back buffer.
  color.clearValue = gpu_pass_clear_value(desc->per_attachment_clear ? desc->clear_colors[0] : desc->clear_color, 0);
  VkRenderingAttachmentInfo depth = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  VkRenderingInfo ri = {VK_STRUCTURE_TYPE_RENDERING_INFO};
  if (d->depth_buffer && !g_gpu_backbuffer_without_depth) {
    depth.imageView = d->depth_buffer->view;
    depth.imageLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    // A read-only depth is loaded even without load_depth, because clearing it would be a write.
    depth.loadOp = desc->load_depth || desc->depth_read_only ? VK_ATTACHMENT_LOAD_OP_LOAD : VK_ATTACHMENT_LOAD_OP_CLEAR;
    depth.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    depth.clearValue.depthStencil = {desc->clear_depth, 0};
    ri.pDepthAttachment = &depth;
  }
  // The render size (composition buffers may be larger).
  u32 w = d->width && d->width < bb->width ? d->width : bb->width;
  // The smaller of the two sizes wins and a zero device size falls back to the image: with a
  // height of 1080 and a 1200-row buffer the pass draws 1080 rows, with a height of 0 it draws
  // 1200.
  u32 h = d->height && d->height < bb->height ? d->height : bb->height;
  ri.renderArea = {{0, 0}, {w, h}};
  ri.layerCount = 1;
  ri.colorAttachmentCount = 1;
  ri.pColorAttachments = &color;
  vkCmdBeginRendering(d->cmd, &ri);
  d->pass.width = w;
  d->pass.height = h;
  gpu_pass_viewport(desc, w, h);
}

// What the stages of gpu_begin_pass share: the targets, the mip drawn into, the kind of pass and
// the depth provider's decisions.
struct GpuPassBegin {
  GpuRenderTargetRecord* rt;  // null: the back buffer
  GpuRenderTargetRecord* rs;  // the resolve target, or null
  GpuRenderTargetRecord* dp;  // the depth provider (rt unless a depth target is given)
  u32 mip;
  // depth_pending_kept records that a pending depth discard met a read-only pass, so its bit must
  // stay in the mask for a later pass. resolve_colors covers the target's own resolve images only;
  // an external resolve target is signalled by rs.
  bool msaa, tile, resolve_colors, depth_pending_kept;
  GpuResource* depth;
  GpuTexture depth_texture;
  bool depth_ro, depth_discard;
  // Null when the scope resolves no depth. Otherwise it is the image that the scope's depth
  // attachment resolves into.
  GpuResource* depth_resolve_dst;
  u32 discarded;  // the target's discard mask before this pass consumed it
};

// 1-5. Inside a frame only; the target (absent: the back buffer), the resolve target, a tile
// pass's surfaces and a depth target are checked. False when the pass is refused or skipped
// (reported).
static bool gpu_pass_check_targets(const GpuPassDesc* desc, GpuPassBegin* s) {
  // Nothing is recorded to the command buffer here. Outside a frame it returns without setting
  // pass_refused, and gpu_end_pass then finds no open pass and does nothing. Every other refusal
  // goes through gpu_pass_skip.
  GpuDevice* d = g_gpu;
  if (!d->in_frame) {
    LOG_ERROR("gpu", "% must be called inside a frame", "gpu_begin_pass");
    return false;
  }
  QX_ASSERTF(!d->in_pass && !d->pass_refused, "gpu_begin_pass: a pass is already open");
  d->draws_disabled = 0;
  // The record is wiped before the checks, so nothing from the previous pass, such as its
  // swapchain flag or resolve target, reaches this one.
  memset(&d->pass, 0, sizeof(d->pass));
  GpuRenderTargetRecord* rt = gpu_vk_target(desc->render_target);
  GpuRenderTargetRecord* rs = desc->resolve_target ? gpu_vk_target(desc->resolve_target) : nullptr;
  if (const char* why = gpu_pass_resolve_check(desc, rt, rs)) {
    LOG_ERROR("gpu", "gpu_begin_pass: resolve_target: %; pass skipped", why);
    gpu_pass_skip();
    return false;
  }
  if (desc->tile_stage) {
    const char* why = gpu_pass_tile_check(desc, rt);
    if (!why) why = gpu_pass_tile_surfaces(desc, rt);
    if (why) {
      LOG_ERROR("gpu", "gpu_begin_pass: tile_stage: %; pass skipped", why);
      gpu_pass_skip();
      return false;
    }
  }
  // A depth target: its problems are told once per target.
  GpuRenderTargetRecord* dp = rt;
  if (desc->depth_target) {
    GpuRenderTargetRecord* dt = gpu_vk_target(desc->depth_target);
    if (const char* why = gpu_pass_depth_check(desc, rt, dt)) {
      // The flag belongs to the render target, or to the device for the back buffer. A second bad
      // depth_target on the same render target is therefore refused silently.
      u32* warned = rt ? &rt->depth_target_warned : &d->swapchain_depth_warned;
      if (!*warned) LOG_ERROR("gpu", "gpu_begin_pass '%': depth_target: %; pass skipped", rt ? gpu_pass_rt_name(rt) : "swapchain", why);
      *warned = 1;
      gpu_pass_skip();
      return false;
    }
    dp = dt;
  }
  s->rt = rt;
  s->rs = rs;
  s->dp = dp;
  return true;
}

// 6. The open-pass state of a render-target pass.
static void gpu_pass_open_state(const GpuPassDesc* desc, GpuPassBegin* s) {
  GpuDevice* d = g_gpu;
  GpuRenderTargetRecord* rt = s->rt;
  GpuPassState* p = &d->pass;
  p->target = desc->render_target;
  p->resolve_target = s->rs ? desc->resolve_target : 0;
  p->depth_target = s->dp != rt ? desc->depth_target : 0;
  p->depth_read_only = desc->depth_read_only ? 1 : 0;
  // Read-only wins over discard_depth, since a pass that may not write the depth must not throw it
  // away either.
  p->discard_depth = desc->depth_read_only ? 0 : (desc->discard_depth ? 1 : 0);
  p->discard_msaa_color = desc->discard_msaa_color ? 1 : 0;
  p->skip_resolve = desc->skip_resolve ? 1 : 0;
  p->view_count = rt->view_count;
  p->sample_count = rt->sample_count;
  p->coverage = desc->tile_stage && desc->tile_coverage ? 1 : 0;
  // A mip beyond the chain is clamped to the last one: with 5 levels, a request for mip 7 draws
  // into mip 4.
  p->mip = desc->mip_level < rt->mip_levels ? desc->mip_level : rt->mip_levels - 1;
  // tile_stage is 0 outside tile passes, 1 while stage 0 draws and 2 after gpu_next_stage. Note
  // that it runs one ahead of the stage numbers used in the messages.
  d->tile_stage = desc->tile_stage ? 1 : 0;
  s->mip = p->mip;
  s->msaa = rt->sample_count > 1;
  s->tile = desc->tile_stage != 0;
  // A tile pass is left out because its scope renders into the surfaces and not the target's
  // colour; gpu_next_stage decides about the resolve for it.
  s->resolve_colors = s->msaa && !rt->external_resolve && !desc->skip_resolve && !s->tile;
  s->depth_pending_kept = false;
}

// 7-8. Attachments to their rendering states (one batch; pending discards drop the contents),
// the depth provider and a multisampled depth's resolve target, then the discards this pass
// consumes.
static void gpu_pass_attachment_states(const GpuPassDesc* desc, GpuPassBegin* s) {
  // The moves are gathered into one batch, which must be submitted before the scope begins,
  // because Vulkan does not allow image layout transitions inside a dynamic rendering scope.
  GpuDevice* d = g_gpu;
  GpuRenderTargetRecord* rt = s->rt;
  GpuRenderTargetRecord* rs = s->rs;
  GpuRenderTargetRecord* dp = s->dp;
  GpuPassState* p = &d->pass;
  u32 mip = s->mip;
  bool msaa = s->msaa;
  gpu_vk_batch_begin();
  if (s->tile) {
    // The surfaces start from discarded contents each time, as nothing in them outlives a pass.
    // This is why a tile pass with load_color uses DONT_CARE and not LOAD.
    gpu_vk_target_move(rt->tile, 0, &rt->tile_state, GPU_STATE_RENDER_TARGET, GPU_ACCESS_COLOR_TARGET, true);
    if (p->coverage) gpu_vk_target_move(rt->coverage, 0, &rt->coverage_state, GPU_STATE_RENDER_TARGET, GPU_ACCESS_COLOR_TARGET, true);
  } else if (!rt->depth_only) {
    for (u32 i = 0; i < rt->color_count; i++) {
      bool discard = (rt->discard_mask >> i) & 1;
      if (msaa) {
        // The multisampled image is moved with no texture handle: the handle in color_textures
        // goes with the single-sampled resolve image, whose state is tracked separately in
        // resolve_state.
        gpu_vk_target_move(rt->color[i], 0, &rt->color_state[i], GPU_STATE_RENDER_TARGET, GPU_ACCESS_COLOR_TARGET, discard);
      } else {
        GpuTextureRecord* t = gpu_vk_texture(rt->color_textures[i]);
        if (discard) {
          gpu_vk_target_move(rt->color[i], rt->color_textures[i], &rt->color_state[i], GPU_STATE_RENDER_TARGET, GPU_ACCESS_COLOR_TARGET, true);
        } else if (t) {
          // When contents are kept, only the mip drawn into changes state, across all its layers.
          // The other mips stay as they are.
          gpu_vk_transition_subresources(t, mip, 1, 0, t->layer_count, GPU_STATE_RENDER_TARGET, GPU_ACCESS_COLOR_TARGET);
        }
      }
    }
  }
  // The depth provider.
  GpuResource* depth = dp ? dp->depth : nullptr;
  // When a depth_resolve image exists, the depth_texture handle goes with that image and not with
  // the multisampled depth, so the depth is moved without a handle.
  GpuTexture depth_texture = dp && dp->depth_texture && !dp->depth_resolve ? dp->depth_texture : 0;
  bool depth_ro = desc->depth_read_only && !rt->depth_only;
  bool depth_discard = false;
  if (depth) {
    depth_discard = (dp->discard_mask >> GPU_DEPTH_BIT) & 1;
    // Dropping the contents here would leave the read-only pass testing against undefined depth
    // with nothing writing it. The discard is put off and the depth is loaded as it stands.
    if (depth_discard && depth_ro) {
      depth_discard = false;  // waits for a pass that writes the depth
      s->depth_pending_kept = true;
    }
    // The read state includes shader access, so the pass can test against the depth and sample it
    // at the same time.
    u32 state = depth_ro ? (GPU_STATE_DEPTH_READ | GPU_STATE_ALL_SHADER_RESOURCE) : GPU_STATE_DEPTH_WRITE;
    gpu_vk_target_move(depth, depth_texture, &dp->depth_state, state, depth_ro ? GPU_ACCESS_READ : GPU_ACCESS_DEPTH_WRITE, depth_discard);
  }
  // A multisampled depth is resolved by the scope unless the resolve is held back.
  GpuResource* depth_resolve_dst = nullptr;
  if (msaa && depth && !depth_ro) {
    // The destination is chosen in order: the external target's depth if it submits depth, else
    // the target's own resolve image. skip_resolve holds back the second one unless the target
    // submits depth itself. A resolve held back is noted in depth_resolve_pending, which
    // gpu_end_pass clears after a later resolve.
    if (rt->external_resolve && rs && rs->depth_output && rs->depth) {
      depth_resolve_dst = rs->depth;
      gpu_vk_target_move(rs->depth, rs->depth_texture, &rs->depth_state, GPU_STATE_DEPTH_WRITE, GPU_ACCESS_DEPTH_WRITE, true);
    } else if (rt->depth_resolve && (!desc->skip_resolve || rt->depth_output)) {
      depth_resolve_dst = rt->depth_resolve;
      gpu_vk_target_move(rt->depth_resolve, rt->depth_texture, &rt->depth_resolve_state, GPU_STATE_DEPTH_WRITE, GPU_ACCESS_DEPTH_WRITE, true);
    } else if (rt->depth_resolve && desc->skip_resolve) {
      rt->depth_resolve_pending = 1;
    }
  }
  gpu_vk_batch_submit();
  p->resolve_depth = depth_resolve_dst ? 1 : 0;
  p->resolve_colors = s->resolve_colors || rs ? 1 : 0;
  // Three colours give (1 << 3) - 1 = 0b111, one bit per attachment, and the target's own depth
  // adds GPU_DEPTH_BIT. A borrowed depth has its pending bit in its own target's mask, so it is
  // cleared there and not here.
  u32 consumed = s->tile ? 0 : (rt->depth_only ? 0 : (1u << rt->color_count) - 1);
  if (depth && !s->depth_pending_kept && dp == rt) consumed |= 1u << GPU_DEPTH_BIT;
  if (depth && dp != rt && !s->depth_pending_kept) dp->discard_mask &= ~(1u << GPU_DEPTH_BIT);
  // The old mask is saved before its bits are cleared, because gpu_pass_color_attachments still
  // has to tell a discarded colour from one to be loaded.
  s->discarded = rt->discard_mask;
  rt->discard_mask &= ~consumed;
  s->depth = depth;
  s->depth_texture = depth_texture;
  s->depth_ro = depth_ro;
  s->depth_discard = depth_discard;
  s->depth_resolve_dst = depth_resolve_dst;
}

// 9-10. The colour attachments' load operations: clears, loads and discards. Returns their count.
static u32 gpu_pass_color_attachments(const GpuPassDesc* desc, const GpuPassBegin* s, VkRenderingAttachmentInfo colors[8]) {
  // Must run after gpu_pass_attachment_states, whose saved mask and layouts it depends on. A
  // depth-only target yields a count of 0, and the array is then left unfilled.
  GpuDevice* d = g_gpu;
  GpuRenderTargetRecord* rt = s->rt;
  GpuPassState* p = &d->pass;
  u32 mip = s->mip;
  u32 color_count = 0;
  if (s->tile) {
    VkRenderingAttachmentInfo* a = &colors[color_count++];
    *a = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    a->imageView = rt->tile->view;
    a->imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    a->loadOp = desc->load_color ? VK_ATTACHMENT_LOAD_OP_DONT_CARE : VK_ATTACHMENT_LOAD_OP_CLEAR;
    a->storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    a->clearValue = gpu_pass_clear_value(desc->per_attachment_clear ? desc->clear_colors[0] : desc->clear_color, desc->tile_format);
    if (p->coverage) {
      VkRenderingAttachmentInfo* c = &colors[color_count++];
      *c = *a;
      c->imageView = rt->coverage->view;
      memset(&c->clearValue, 0, sizeof(c->clearValue));
      // Coverage shares the colour surface's load and store operations but starts from the alpha
      // of clear_color in its single red channel. An alpha of 0 thus begins with no pixel covered
      // and 1 with every pixel covered.
      c->clearValue.color.float32[0] = desc->clear_color[3];
    } else if (!desc->load_color && gpu_clear_is_zero(desc->clear_color) && !desc->per_attachment_clear) {
      a->clearValue = gpu_pass_clear_value(rt->clear_colors[0], desc->tile_format);
    }
  } else if (!rt->depth_only) {
    for (u32 i = 0; i < rt->color_count; i++) {
      VkRenderingAttachmentInfo* a = &colors[color_count++];
      *a = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
      // Views of single mips are made the first time a pass draws into them and then kept in the
      // target's table for later passes.
      if (rt->rtv[i][mip] == GPU_INVALID_INDEX) {
        VkImageView* entry;
        if (gpu_vk_descriptor_alloc(&d->rtv, &rt->rtv[i][mip], &entry)) *entry = gpu_vk_mip_view(rt->color[i], mip);
      }
      a->imageView = rt->rtv[i][mip] != GPU_INVALID_INDEX ? *gpu_vk_descriptor_entry(&d->rtv, rt->rtv[i][mip]) : gpu_vk_mip_view(rt->color[i], 0);
      a->imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
      const f32* c = desc->per_attachment_clear ? desc->clear_colors[i] : desc->clear_color;
      // A zero clear_color means the target's own clear colours. Per-attachment clears are taken
      // literally, so they are the way to clear to zero a target whose own colour is something
      // else.
      if (!desc->per_attachment_clear && gpu_clear_is_zero(c)) c = rt->clear_colors[i];
      a->clearValue = gpu_pass_clear_value(c, rt->formats[i]);
      a->loadOp = !desc->load_color ? VK_ATTACHMENT_LOAD_OP_CLEAR
                  : ((s->discarded >> i) & 1) ? VK_ATTACHMENT_LOAD_OP_DONT_CARE
                                              : VK_ATTACHMENT_LOAD_OP_LOAD;
      // A colour resolved after the scope is stored first; the discard follows the resolve.
      bool drop = s->msaa && desc->discard_msaa_color && !s->resolve_colors && !s->rs;
      a->storeOp = drop ? VK_ATTACHMENT_STORE_OP_DONT_CARE : VK_ATTACHMENT_STORE_OP_STORE;
    }
  }
  return color_count;
}

// 11. The depth (and stencil) attachment, the render area and the rendering scope begun.
static void gpu_pass_begin_rendering(const GpuPassDesc* desc, const GpuPassBegin* s, const VkRenderingAttachmentInfo* colors,
                                     u32 color_count) {
  // Takes the depth decisions made earlier and turns them into attachment operations. The depth
  // layout is read from the provider's tracked state, so it matches the barrier submitted just
  // before.
  GpuDevice* d = g_gpu;
  GpuRenderTargetRecord* rt = s->rt;
  GpuRenderTargetRecord* rs = s->rs;
  GpuPassState* p = &d->pass;
  GpuResource* depth = s->depth;
  VkRenderingAttachmentInfo da = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  VkRenderingAttachmentInfo sa = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  VkRenderingInfo ri = {VK_STRUCTURE_TYPE_RENDERING_INFO};
  if (depth) {
    da.imageView = gpu_vk_mip_view(depth, 0);
    da.imageLayout = gpu_vk_state_info(s->dp->depth_state, true).layout;
    da.loadOp = desc->load_depth || s->depth_ro ? (s->depth_discard ? VK_ATTACHMENT_LOAD_OP_DONT_CARE : VK_ATTACHMENT_LOAD_OP_LOAD)
                                                : VK_ATTACHMENT_LOAD_OP_CLEAR;
    da.clearValue.depthStencil = {desc->clear_depth, 0};
    // discard_depth is honoured only for a multisampled depth that neither this target nor the
    // resolve target submits; a single-sampled depth is kept. An external_resolve target drops its
    // depth without being asked, unless the scope resolves it.
    bool drop_depth = (p->discard_depth && s->msaa && !rt->depth_output && !(rs && rs->depth_output)) || rt->external_resolve;
    // STORE_OP_NONE tells Vulkan that the pass does not write the depth, so its contents stay as
    // they were and a read-only layout is respected.
    da.storeOp = s->depth_ro ? VK_ATTACHMENT_STORE_OP_NONE
                 : drop_depth && !s->depth_resolve_dst ? VK_ATTACHMENT_STORE_OP_DONT_CARE
                                                       : VK_ATTACHMENT_STORE_OP_STORE;
    if (s->depth_resolve_dst) {
      da.resolveMode = VK_RESOLVE_MODE_SAMPLE_ZERO_BIT;
      da.resolveImageView = gpu_vk_mip_view(s->depth_resolve_dst, 0);
      da.resolveImageLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    }
    ri.pDepthAttachment = &da;
    if (depth->aspect & VK_IMAGE_ASPECT_STENCIL_BIT) {
      // Stencil is kept (never cleared) and resolved as the depth is: the device has no
      // independent resolve modes.
      sa = da;
      sa.loadOp = s->depth_discard ? VK_ATTACHMENT_LOAD_OP_DONT_CARE : VK_ATTACHMENT_LOAD_OP_LOAD;
      ri.pStencilAttachment = &sa;
    }
  }
  // Halving can reach 0 before the last mip does: a 5 by 1 target at mip 1 gives 2 by 0, which is
  // raised to 2 by 1.
  u32 w = rt->width >> s->mip, h = rt->height >> s->mip;
  p->width = w ? w : 1;
  p->height = h ? h : 1;
  ri.renderArea = {{0, 0}, {p->width, p->height}};
  ri.layerCount = 1;
  // One bit per view: two views give 0b11, and each draw is then broadcast to both layers. Vulkan
  // ignores layerCount when the mask is non-zero. A single view uses mask 0, which turns multiview
  // off.
  ri.viewMask = rt->view_count > 1 ? (1u << rt->view_count) - 1 : 0;
  ri.colorAttachmentCount = color_count;
  ri.pColorAttachments = colors;
  GpuVkScopeImages images = {};
  if (s->tile) {
    images.colors[0] = rt->tile;
    images.colors[1] = rt->coverage;
  } else if (!rt->depth_only) {
    for (u32 i = 0; i < rt->color_count && i < 8; i++) images.colors[i] = rt->color[i];
  }
  images.depth = depth;
  images.depth_resolve = s->depth_resolve_dst;
  gpu_vk_begin_rendering(&ri, s->mip == 0 ? &images : nullptr);
  d->in_pass = 1;
}

// Opens a pass, or reports why not. With no device or a lost one it returns silently and leaves no
// pass open, so gpu_end_pass has nothing to close.
void gpu_begin_pass(const GpuPassDesc* desc) {
  GpuDevice* d = g_gpu;
  if (!d || d->lost) return;
  GpuPassBegin s = {};
  if (!gpu_pass_check_targets(desc, &s)) return;
  GpuRenderTargetRecord* rt = s.rt;
  // A rate image is reported but does not refuse the pass: the drawing is still correct, only
  // without the saving.
  if (desc->shading_rate_image) {
    LOG_ERROR("gpu", "gpu_begin_pass: shading_rate_image: %; the pass shades at full rate",
              rt ? "no variable-rate shading tier 2 on this device" : "the swapchain pass has no rate image");
  }
  if (!rt) {
    gpu_pass_begin_swapchain(desc);
    return;
  }
  if (!rt->depth && !rt->color[0]) {
    LOG_ERROR("gpu", "gpu_begin_pass '%': the target has no images (a remake failed); pass skipped", gpu_pass_rt_name(rt));
    gpu_pass_skip();
    return;
  }
  // The order is fixed. The open state gives the mip and kind of pass, the attachment states need
  // those and settle the depth and discards, and the colour and depth attachments are described
  // from the result. The scope comes last, as the barriers must precede it.
  gpu_pass_open_state(desc, &s);
  gpu_pass_attachment_states(desc, &s);
  VkRenderingAttachmentInfo colors[8];
  u32 color_count = gpu_pass_color_attachments(desc, &s, colors);
  gpu_pass_begin_rendering(desc, &s, colors, color_count);
  // 12. Viewport and scissor.
  gpu_pass_viewport(desc, d->pass.width, d->pass.height);
}

// ---------------------------------------------------------------------------------------------
// Stage 1 of a tile pass

void gpu_next_stage(void) {
  // Valid once per tile pass, in stage 0; a second call finds tile_stage at 2 and is reported and
  // ignored. If the target is gone, the stage still advances but the first scope stays open until
  // gpu_end_pass ends it.
  GpuDevice* d = g_gpu;
  if (!d || d->lost || d->pass_refused) return;
  if (!d->in_pass || d->tile_stage != 1) {
    LOG_ERROR("gpu", "gpu_next_stage: not in stage 0 of a tile pass; ignored");
    return;
  }
  GpuRenderTargetRecord* rt = gpu_vk_target(d->pass.target);
  d->tile_stage = 2;
  d->current_pipeline = 0;
  if (!rt || !d->in_frame) return;
  // The first scope has to end before the surfaces can change from attachments to shader inputs,
  // since that is a layout transition.
  gpu_vk_end_rendering();
  GpuRenderTargetRecord* rs = d->pass.resolve_target ? gpu_vk_target(d->pass.resolve_target) : nullptr;
  bool msaa = rt->sample_count > 1;
  // A resolve target overrides skip_resolve: being given one is itself a request for the resolve.
  bool resolve = msaa && (rs || !d->pass.skip_resolve);
  gpu_vk_batch_begin();
  gpu_vk_target_move(rt->tile, 0, &rt->tile_state, GPU_STATE_ALL_SHADER_RESOURCE, GPU_ACCESS_READ, false);
  if (d->pass.coverage) gpu_vk_target_move(rt->coverage, 0, &rt->coverage_state, GPU_STATE_ALL_SHADER_RESOURCE, GPU_ACCESS_READ, false);
  // With a single mip the old colour is dropped, so a pixel that stage 1 does not write is
  // undefined. With more mips the contents are kept and loaded.
  bool discard = rt->mip_levels == 1;
  gpu_vk_target_move(rt->color[0], msaa ? 0 : rt->color_textures[0], &rt->color_state[0], GPU_STATE_RENDER_TARGET,
                     GPU_ACCESS_COLOR_TARGET, discard);
  d->pass.resolve_colors = resolve ? 1 : 0;
  gpu_vk_batch_submit();
  // The texture slots of the surfaces are published in the pass record. Without coverage the
  // second is invalid, so a leftover surface from an earlier pass is not offered.
  d->pass.tile_views[0] = rt->tile_slot;
  d->pass.tile_views[1] = d->pass.coverage ? rt->coverage_slot : GPU_INVALID_INDEX;
  // Stage 1 has this one colour attachment and no depth, so its draws cannot be depth tested;
  // anything that needs the depth belongs in stage 0.
  VkRenderingAttachmentInfo a = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  a.imageView = gpu_vk_mip_view(rt->color[0], 0);
  a.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  a.loadOp = discard ? VK_ATTACHMENT_LOAD_OP_DONT_CARE : VK_ATTACHMENT_LOAD_OP_LOAD;
  a.storeOp = msaa && d->pass.discard_msaa_color && !resolve ? VK_ATTACHMENT_STORE_OP_DONT_CARE : VK_ATTACHMENT_STORE_OP_STORE;
  VkRenderingInfo ri = {VK_STRUCTURE_TYPE_RENDERING_INFO};
  ri.renderArea = {{0, 0}, {rt->width, rt->height}};
  ri.layerCount = 1;
  ri.viewMask = rt->view_count > 1 ? (1u << rt->view_count) - 1 : 0;
  ri.colorAttachmentCount = 1;
  ri.pColorAttachments = &a;
  GpuVkScopeImages images = {};
  images.colors[0] = rt->color[0];
  gpu_vk_begin_rendering(&ri, &images);
  d->pass.mip = 0;
  // The viewport returns to the whole target. A rectangle given to gpu_begin_pass applied to stage
  // 0 and is not carried over.
  GpuViewport vp = {0, 0, (f32)rt->width, (f32)rt->height, 0, 1};
  gpu_set_viewports(&vp, 1);
}

// ---------------------------------------------------------------------------------------------
// Ending

void gpu_end_pass(void) {
  // Closes whatever gpu_begin_pass left: a refused pass, a pass without a back buffer, or a real
  // scope. Ending with nothing open is harmless.
  GpuDevice* d = g_gpu;
  if (!d) return;
  // A refused pass only clears its flag.
  if (d->pass_refused) {
    d->pass_refused = 0;
    return;
  }
  if (!d->in_pass) return;
  gpu_vk_push_flush();
  // The open state is cleared before the early returns below, so a lost device or a vanished
  // target cannot leave a pass open for the next gpu_begin_pass to trip over. The stage is copied
  // first because the resolve still needs it.
  d->in_pass = 0;
  if (d->tile_stage == 1)
    LOG_ERROR("gpu", "gpu_end_pass: a tile pass ended in stage 0 (no gpu_next_stage); its output is undefined");
  u32 stage = d->tile_stage;
  d->tile_stage = 0;
  if (d->lost || !d->in_frame) return;
  GpuPassState* p = &d->pass;
  if (p->swapchain) {
    if (p->target == GPU_INVALID_INDEX) return;
    gpu_vk_end_rendering();
    // A pass into the back buffer: back to PRESENT.
    GpuBarrier b = {};
    b.type = GPU_BARRIER_TRANSITION;
    b.transition.resource = d->back_buffers[d->back_buffer_index];
    b.transition.subresource = GPU_ALL_SUBRESOURCES;
    b.transition.before = GPU_STATE_RENDER_TARGET;
    b.transition.after = GPU_STATE_PRESENT;
    gpu_vk_record_barriers(d->cmd, 1, &b);
    return;
  }
  gpu_vk_end_rendering();
  GpuRenderTargetRecord* rt = gpu_vk_target(p->target);
  if (!rt) return;
  GpuRenderTargetRecord* rs = p->resolve_target ? gpu_vk_target(p->resolve_target) : nullptr;
  bool msaa = rt->sample_count > 1;
  gpu_vk_batch_begin();
  if (stage == 1) {
    // Stage 0 only: the surfaces hold the output, the attachment is untouched.
  } else if (rt->depth_only) {
    gpu_vk_target_move(rt->depth, rt->depth_texture, &rt->depth_state, GPU_STATE_ALL_SHADER_RESOURCE, GPU_ACCESS_READ, false);
  } else if (msaa) {
    if (p->resolve_colors) {
      // Each colour (one in stage 1 of a tile pass) into its resolve image, or the first into the
      // resolve target's colour; all layers in one resolve.
      u32 n = rs || stage == 2 ? 1 : rt->color_count;
      for (u32 i = 0; i < n; i++) {
        GpuResource* dst = rs ? rs->color[0] : rt->resolve[i];
        GpuTexture dst_texture = rs ? rs->color_textures[0] : rt->color_textures[i];
        u32* dst_state = rs ? &rs->color_state[0] : &rt->resolve_state[i];
        // The resolve is a draw that records its own commands, so moves gathered so far are
        // submitted ahead of it and a new batch is opened for the moves that follow.
        gpu_vk_batch_submit();
        gpu_vk_resolve_color(rt->color[i], &rt->color_state[i], dst, dst_texture, dst_state, rt->view_count,
                             rt->formats[i] == GPU_TEXTURE_FORMAT_R16U || rt->formats[i] == GPU_TEXTURE_FORMAT_R32U);
        gpu_vk_batch_begin();
        // A discarded colour is dropped now that its resolve is done.
        gpu_vk_target_move(rt->color[i], 0, &rt->color_state[i], GPU_STATE_RENDER_TARGET, GPU_ACCESS_NONE,
                           p->discard_msaa_color || rt->external_resolve);
        gpu_vk_target_move(dst, dst_texture, dst_state, GPU_STATE_ALL_SHADER_RESOURCE, GPU_ACCESS_READ, false);
      }
    }
    if (p->resolve_depth) {
      GpuRenderTargetRecord* owner = rs && rt->external_resolve ? rs : rt;
      GpuResource* dst = owner == rs ? rs->depth : rt->depth_resolve;
      u32* state = owner == rs ? &rs->depth_state : &rt->depth_resolve_state;
      gpu_vk_target_move(dst, owner->depth_texture, state, GPU_STATE_ALL_SHADER_RESOURCE, GPU_ACCESS_READ, false);
      // The target's own depth has just been resolved, so any resolve held back by an earlier
      // skip_resolve is now settled.
      if (owner == rt) rt->depth_resolve_pending = 0;
    }
  } else {
    // The colours become readable by shaders once the pass ends. The depth is not moved here; its
    // tracked state lets the next user move it from wherever it stands.
    for (u32 i = 0; i < rt->color_count; i++)
      gpu_vk_target_move(rt->color[i], rt->color_textures[i], &rt->color_state[i], GPU_STATE_ALL_SHADER_RESOURCE, GPU_ACCESS_READ, false);
  }
  gpu_vk_batch_submit();
}

// A pass into the current back buffer, cleared to `rgba` (the first swapchain pass of a frame).
bool gpu_vk_begin_backbuffer_pass(const f32 rgba[4]) {
  // Returns true when a pass was opened, which the caller then closes with gpu_end_pass. The
  // zeroed description selects the back buffer, a colour clear and the full render size.
  GpuDevice* d = g_gpu;
  if (!d || d->lost || !d->in_frame || d->in_pass || !d->back_buffers[0]) return false;
  GpuPassDesc pass = {};
  memcpy(pass.clear_color, rgba, sizeof(f32) * 4);
  // The flag is raised for this one call only. Left set, it would take the depth buffer away from
  // later back-buffer passes that need it.
  g_gpu_backbuffer_without_depth = true;
  gpu_begin_pass(&pass);
  g_gpu_backbuffer_without_depth = false;
  return d->in_pass != 0;
}

// ---------------------------------------------------------------------------------------------
// Stage-1 tile inputs: set 2 of a program that reads the surfaces, from the frame slot's pool

static constexpr u32 GPU_TILE_SETS_PER_FRAME = 256;

// Does nothing unless stage 1 is running and the program both reads the surfaces and has a layout
// for them, so it may be called for any pipeline. A fresh set is taken on each call, since a set
// already used by recorded draws must not be rewritten while they are pending.
void gpu_vk_bind_tile_inputs(const GpuRenderPipelineRecord* r) {
  GpuDevice* d = g_gpu;
  if (d->tile_stage != 2 || !r->desc || !r->desc->tile_input || !r->objects || !r->objects->layout.tile_set) return;
  GpuRenderTargetRecord* rt = gpu_vk_target(d->pass.target);
  if (!rt || !rt->tile) return;
  u32 slot = d->frame_slot;
  if (!d->tile_pools[slot]) {
    // Each set can hold two images, so 256 sets need 512 descriptors. The pool is made on the
    // frame slot's first use, and a failed creation leaves it null to be tried again on the next
    // bind.
    VkDescriptorPoolSize size = {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 2 * GPU_TILE_SETS_PER_FRAME};
    VkDescriptorPoolCreateInfo pi = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pi.maxSets = GPU_TILE_SETS_PER_FRAME;
    pi.poolSizeCount = 1;
    pi.pPoolSizes = &size;
    if (vkCreateDescriptorPool(d->device, &pi, nullptr, &d->tile_pools[slot]) != VK_SUCCESS) d->tile_pools[slot] = VK_NULL_HANDLE;
  }
  VkDescriptorSet set = VK_NULL_HANDLE;
  VkDescriptorSetAllocateInfo ai = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  ai.descriptorPool = d->tile_pools[slot];
  ai.descriptorSetCount = 1;
  ai.pSetLayouts = &r->objects->layout.tile_set;
  if (!d->tile_pools[slot] || vkAllocateDescriptorSets(d->device, &ai, &set) != VK_SUCCESS) {
    // Reached when the pool is missing or its sets are used up. The error is logged once, and the
    // draw goes on without new inputs bound.
    if (!d->tile_sets_warned) LOG_ERROR("gpu", "vulkan: no tile-input set left this frame (% sets); stage-1 draws read stale inputs", GPU_TILE_SETS_PER_FRAME);
    d->tile_sets_warned = 1;
    return;
  }
  // Binding 0 is the colour surface and binding 1 the coverage. When the pass has no coverage,
  // binding 1 gets the colour surface instead, so a program that declares it still has a valid
  // image behind it.
  VkDescriptorImageInfo images[2] = {{VK_NULL_HANDLE, rt->tile->view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL},
                                     {VK_NULL_HANDLE, (rt->coverage && d->pass.coverage ? rt->coverage : rt->tile)->view,
                                      VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL}};
  VkWriteDescriptorSet writes[2];
  u32 n = 0;
  for (u32 b = 0; b < 2; b++) {
    // Bit 2 of tile_input says that the program reads coverage. A value of 5 has it set and writes
    // both bindings, while 1 writes only binding 0.
    if (b == 1 && !(r->desc->tile_input & 4)) continue;
    writes[n] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    writes[n].dstSet = set;
    writes[n].dstBinding = b;
    writes[n].descriptorCount = 1;
    writes[n].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    writes[n].pImageInfo = &images[b];
    n++;
  }
  vkUpdateDescriptorSets(d->device, n, writes, 0, nullptr);
  gpu_vk_cmd_bind_set(VK_PIPELINE_BIND_POINT_GRAPHICS, r->objects->layout.layout, 2, set);
}

// Returns all sets of the slot at once, which is why they are never freed one by one. Vulkan
// requires that the GPU has finished the work that used them, so the slot's previous frame must be
// complete. A slot that never bound tile inputs has no pool and is skipped.
void gpu_vk_tile_inputs_frame_reset(u32 slot) {
  GpuDevice* d = g_gpu;
  if (d->tile_pools[slot]) vkResetDescriptorPool(d->device, d->tile_pools[slot], 0);
}

// Destroying a pool frees its sets with it. The GPU must be done with them in every frame slot,
// and the device must still exist.
void gpu_vk_tile_inputs_shutdown(void) {
  GpuDevice* d = g_gpu;
  for (u32 s = 0; s < GPU_FRAME_SLOTS; s++)
    if (d->tile_pools[s]) vkDestroyDescriptorPool(d->device, d->tile_pools[s], nullptr);
}
