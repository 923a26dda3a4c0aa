// Render targets: up to eight colour attachments and a depth, each possibly multisampled with a
// single-sample resolve image, mipped colours rendered through one-mip views, and layered images
// for multiview. Texture records stand for the attachments other passes sample (the resolve image
// of a multisampled attachment). Attachments start zeroed unless the target asks otherwise, in
// which case the first pass discards them. Resize and sample-count changes remake the images while
// handles, texture handles and view indices stay.
#include <string.h>

#include "engine/commands/commands_registry.h"
#include "engine/gpu/gpu_internal.h"
#include "lib/base/base_string.h"
#include "os/core/os_log.h"

static const char* gpu_rt_name(const GpuRenderTargetRecord* rt) { return rt->name[0] ? rt->name : "unnamed"; }

// Formats without their own case, unknown values included, fall back to 32-bit float depth, so a
// caller gets a usable depth format whatever number it passes.
VkFormat gpu_vk_depth_vk_format(u32 f) {
  switch (f) {
    case GPU_DEPTH_FORMAT_D16_UNORM: return VK_FORMAT_D16_UNORM;
    case GPU_DEPTH_FORMAT_D24_UNORM_S8_UINT: return VK_FORMAT_D24_UNORM_S8_UINT;
    case GPU_DEPTH_FORMAT_D32_FLOAT_S8X24_UINT: return VK_FORMAT_D32_SFLOAT_S8_UINT;
    default: return VK_FORMAT_D32_SFLOAT;
  }
}

// ---------------------------------------------------------------------------------------------
// The pool

void gpu_vk_targets_init(void) {
  // The capacity is one above the limit because the placeholder below takes a slot for good: a
  // limit of 16 gives a pool of 17. Error messages subtract that one again when they report how
  // many targets are live.
  GpuDevice* d = g_gpu;
  u32 max = d->desc.max_render_targets ? d->desc.max_render_targets : GPU_DEFAULT_MAX_RENDER_TARGETS;
  d->target_pool_arena = arena_create_loc(handle_array_memory_size(max + 1, sizeof(GpuRenderTargetRecord)) + KB(64), 0, __FILE__, __LINE__);
  arena_set_name(d->target_pool_arena, "gpu: render targets");
  arena_allocator(&d->target_pool_allocator, d->target_pool_arena);
  handle_array_init(&d->targets, 8, max + 1, &d->target_pool_allocator);
  // Slot 0, generation 1 is the default target's handle: the slot is held by a placeholder.
  GpuRenderTargetRecord placeholder = {};
  placeholder.placeholder = 1;
  // This has to be the first allocation in the pool, since the default target's handle is a fixed
  // number that only the first slot can produce.
  Handle h = handle_array_alloc(&d->targets, &placeholder);
  QX_ASSERTF(h == gpu_get_default_render_target(), "gpu: the default target's slot is taken");
}

// Turns a handle into its record, or null for a stale handle, a pool not yet made or already torn
// down, and the default target. Callers that accept the default target must test for it before
// coming here. Records can move with the pool, so look the handle up again after an allocation or
// a free instead of keeping the pointer.
GpuRenderTargetRecord* gpu_vk_target(GpuRenderTarget target) {
  GpuDevice* d = g_gpu;
  if (!d || !d->targets.base) return nullptr;
  GpuRenderTargetRecord* rt = handle_array_get(&d->targets, target);
  return rt && !rt->placeholder ? rt : nullptr;
}

// The low 32 bits hold the slot and the high 32 the generation, so slot 0 with generation 1 is 1
// << 32. The number is constant and needs no device.
GpuRenderTarget gpu_get_default_render_target(void) { return 1ull << 32; }

// Returns the view used to attach one mip with all its layers. Views are made on first request and
// cached on the resource, so later calls for the same mip cost a lookup. A null resource gives
// VK_NULL_HANDLE, and a mip past the end is clamped to the last: mip 5 of a 3-mip image gives mip
// 2.
VkImageView gpu_vk_mip_view(GpuResource* r, u32 mip) {
  GpuDevice* d = g_gpu;
  if (!r) return VK_NULL_HANDLE;
  if (mip >= r->mip_count) mip = r->mip_count - 1;
  // The resource's own view can serve a single-mip image, but not one with stencil: an attachment
  // view here needs both aspects, while a view made for sampling may carry only depth, as in
  // gpu_xr_wrap_image.
  if (r->mip_count == 1 && r->view && !(r->aspect & VK_IMAGE_ASPECT_STENCIL_BIT)) return r->view;
  if (!r->mip_views) {
    r->mip_views = (VkImageView*)allocator_alloc(&d->heap_allocator, sizeof(VkImageView) * r->mip_count);
    // A zero entry means the view is not made yet, which the test below relies on.
    memset(r->mip_views, 0, sizeof(VkImageView) * r->mip_count);
  }
  if (!r->mip_views[mip]) {
    VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vi.image = r->image;
    // The view type follows the layer count, because a plain 2D view covers exactly one layer and
    // multiview needs them all.
    vi.viewType = r->layer_count > 1 ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
    vi.format = r->format;
    // Depth-stencil attachments are bound with both aspects.
    vi.subresourceRange = {r->aspect, mip, 1, 0, r->layer_count};
    // A failed creation leaves the entry null, so the caller sees VK_NULL_HANDLE and the next
    // request tries again.
    if (vkCreateImageView(d->device, &vi, nullptr, &r->mip_views[mip]) != VK_SUCCESS) r->mip_views[mip] = VK_NULL_HANDLE;
  }
  return r->mip_views[mip];
}

// ---------------------------------------------------------------------------------------------
// State moves

void gpu_vk_target_move(GpuResource* r, GpuTexture texture, u32* raw, u32 state, u32 use, bool discard) {
  if (!r) return;
  GpuTextureRecord* t = texture ? gpu_vk_texture(texture) : nullptr;
  // For a multisampled attachment the texture record stands for the resolve image, not for the
  // image being moved. Using its states here would describe the wrong image, so the move falls
  // back to raw.
  if (t && t->resource != r) t = nullptr;
  if (t) {
    bool uniform = true;
    // A single barrier over all subresources can name only one state to leave, so it is usable
    // only if each mip and layer is in the same one. With 3 mips and 2 layers, entries 1 to 5 are
    // compared with entry 0.
    for (u32 i = 1; i < t->mip_count * t->layer_count; i++)
      if (t->sub_states[i] != t->sub_states[0]) uniform = false;
    // The discarding barrier is recorded even when the state does not change. Mixed states go to
    // gpu_vk_transition_texture, as do moves that must keep the contents.
    if (discard && uniform) {
      GpuBarrier b = {};
      b.type = GPU_BARRIER_TRANSITION;
      b.flags = GPU_BARRIER_FLAG_DISCARD;
      b.transition.resource = r;
      b.transition.subresource = GPU_ALL_SUBRESOURCES;
      b.transition.before = t->sub_states[0];
      b.transition.after = state;
      gpu_submit_barrier(&b);
      gpu_vk_set_texture_state(t, state, use);
    } else {
      gpu_vk_transition_texture(t, state, use);
    }
    *raw = state;
    // raw was updated as well, so a later move made without the texture record still starts from
    // the right state.
    return;
  }
  // Nothing to do when the image is already in the state, unless the contents are to be discarded,
  // which needs a barrier of its own. The use argument plays no part on this path because raw
  // tracks the state alone.
  if (*raw == state && !discard) return;
  GpuBarrier b = {};
  b.type = GPU_BARRIER_TRANSITION;
  b.flags = discard ? GPU_BARRIER_FLAG_DISCARD : 0;
  b.transition.resource = r;
  b.transition.subresource = GPU_ALL_SUBRESOURCES;
  b.transition.before = *raw;
  b.transition.after = state;
  gpu_submit_barrier(&b);
  *raw = state;
}

// ---------------------------------------------------------------------------------------------
// Resources

// Names the memory tracker and the resources keep: one copy per distinct name for the device's
// life (a record's own name moves with the pool).
static const char* gpu_vk_intern_name(const char* name) {
  // Each string has its own allocation and only the pointer list grows, so a returned name stays
  // valid when more are added. The search is linear, which suits a small set of distinct names.
  GpuDevice* d = g_gpu;
  const char** names = (const char**)d->target_names.items;
  for (u32 i = 0; i < d->target_names.count; i++)
    if (!strcmp(names[i], name)) return names[i];
  u32 n = cstr_len(name);
  char* copy = (char*)allocator_alloc(&d->heap_allocator, n + 1);
  // The extra byte copies the terminator along with the text.
  memcpy(copy, name, n + 1);
  *(const char**)gpu_list_push(&d->target_names, sizeof(const char*)) = copy;
  return copy;
}

// Makes one attachment image at the target's size, with one layer per view. It returns null on
// failure and leaves logging and clean-up to the caller, and it records no commands: the first
// state is set separately by gpu_rt_first_state.
static GpuResource* gpu_rt_image(const GpuRenderTargetRecord* rt, VkFormat format, u32 mips, u32 samples, bool depth, const char* name) {
  GpuDevice* d = g_gpu;
  // The name is replaced by a lasting copy, because callers pass rt->name from a record that may
  // sit on the stack or move with the pool.
  name = gpu_vk_intern_name(name);
  // While this counter is above zero each call uses up one count and fails as if the image could
  // not be made. A value of 2 makes the next two attachments fail and sends the callers down their
  // failure paths.
  if (d->image_format_fault) {
    d->image_format_fault--;
    return nullptr;
  }
  GpuVkImageDesc id = {};
  id.width = rt->width;
  id.height = rt->height;
  id.depth = 1;
  id.mips = mips;
  id.layers = rt->view_count;
  id.format = format;
  // Sampling lets passes read the attachment later. The transfer bits are needed by commands that
  // copy from the image, such as gpu_copy_region, and by ones that write it outside a pass.
  id.usage = (depth ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT) | VK_IMAGE_USAGE_SAMPLED_BIT |
             VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  id.name = name;
  id.array = rt->view_count > 1;
  id.samples = samples;
  VkResult r;
  const char* call;
  return gpu_vk_create_image(&id, &r, &call);
}

// The command buffer that initialises new images: the frame's outside a pass, else the batch list.
static VkCommandBuffer gpu_rt_init_list(void) {
  GpuDevice* d = g_gpu;
  // Clears and general layout changes can't be recorded inside a rendering scope, so during a pass
  // the work goes to the other list instead of the frame's command buffer.
  return d->in_frame && !d->in_pass ? d->cmd : gpu_vk_buffer_batch_list();
}

// New images go to their first state: zeroed, or (no_zero_fill) with undefined contents.
static void gpu_rt_first_state(GpuRenderTargetRecord* rt, GpuResource* r, u32 state) {
  VkCommandBuffer cmd = gpu_rt_init_list();
  // Callers pass the resolve and depth pointers without checking them, so a missing image has to
  // be accepted here.
  if (!r || !cmd) return;
  if (!rt->no_zero_fill) {
    // A new image starts in GPU_STATE_COMMON. Zeroing also leaves it in the requested state, which
    // is why no further barrier follows.
    gpu_vk_zero_image_on(cmd, r, GPU_STATE_COMMON, state);
    return;
  }
  GpuBarrier b = {};
  b.type = GPU_BARRIER_TRANSITION;
  // The discard flag says the undefined contents need not be kept. The first pass still has to
  // treat the attachment as having no contents, which is what discard_mask arranges.
  b.flags = GPU_BARRIER_FLAG_DISCARD;
  b.transition.resource = r;
  b.transition.subresource = GPU_ALL_SUBRESOURCES;
  b.transition.before = GPU_STATE_COMMON;
  b.transition.after = state;
  gpu_vk_record_barriers(cmd, 1, &b);
}

// Lets go of the images only. Descriptors, sampling slots and texture records stay with the
// target, since a remake reuses them; a destroy must release them as well. The pointers are
// cleared because gpu_rt_write_views and gpu_rt_create_resources read null as "no image".
static void gpu_rt_release_resources(GpuRenderTargetRecord* rt) {
  for (u32 i = 0; i < 8; i++) {
    gpu_vk_release_resource(rt->color[i]);
    gpu_vk_release_resource(rt->resolve[i]);
    rt->color[i] = rt->resolve[i] = nullptr;
  }
  gpu_vk_release_resource(rt->depth);
  gpu_vk_release_resource(rt->depth_resolve);
  gpu_vk_release_resource(rt->tile);
  gpu_vk_release_resource(rt->coverage);
  rt->depth = rt->depth_resolve = rt->tile = rt->coverage = nullptr;
  rt->tile_format = GPU_INVALID_INDEX;
}

// Makes the images the record describes; on failure releases what was made and returns false.
static bool gpu_rt_create_resources(GpuRenderTargetRecord* rt, const char* who) {
  // The images are all made before any initial state is recorded, so a failure halfway releases
  // them without commands that refer to them. A 4-sample target with two colours and depth makes
  // six images: two colours, two resolves, the depth and its resolve.
  bool msaa = rt->sample_count > 1;
  // A depth-only target still has a color_count of at least 1 from gpu_rt_fill, so the count must
  // be forced to 0 here.
  u32 colors = rt->depth_only ? 0 : rt->color_count;
  for (u32 i = 0; i < colors; i++) {
    VkFormat f = gpu_vk_format(rt->dxgi_formats[i]);
    rt->color[i] = gpu_rt_image(rt, f, rt->mip_levels, rt->sample_count, false, rt->name[0] ? rt->name : "render_target");
    if (!rt->color[i]) {
      LOG_ERROR("gpu", "%: color texture % creation failed", who, i);
      gpu_rt_release_resources(rt);
      return false;
    }
    rt->color_state[i] = GPU_STATE_RENDER_TARGET;
    if (msaa) {
      // The resolve image has one sample and one mip and is what other passes sample, so it starts
      // in the shader-read state while the colour starts as a render target.
      rt->resolve[i] = gpu_rt_image(rt, f, 1, 1, false, rt->name[0] ? rt->name : "render_target");
      if (!rt->resolve[i]) {
        LOG_ERROR("gpu", "%: resolve texture % creation failed", who, i);
        gpu_rt_release_resources(rt);
        return false;
      }
      rt->resolve_state[i] = GPU_STATE_ALL_SHADER_RESOURCE;
    }
  }
  if (rt->has_depth) {
    VkFormat f = gpu_vk_depth_vk_format(rt->depth_format);
    rt->depth = gpu_rt_image(rt, f, 1, rt->sample_count, true, rt->name[0] ? rt->name : "render_target");
    if (!rt->depth) {
      LOG_ERROR("gpu", "%: depth texture creation failed", who);
      gpu_rt_release_resources(rt);
      return false;
    }
    rt->depth_state = GPU_STATE_DEPTH_WRITE;
    // A multisampled depth-only target gets no resolve image: its depth slot and texture then
    // stand for the multisampled depth itself.
    if (msaa && !rt->depth_only && !rt->external_resolve) {
      rt->depth_resolve = gpu_rt_image(rt, f, 1, 1, true, rt->name[0] ? rt->name : "render_target");
      if (!rt->depth_resolve) {
        LOG_ERROR("gpu", "%: depth resolve texture creation failed", who);
        gpu_rt_release_resources(rt);
        return false;
      }
      rt->depth_resolve_state = GPU_STATE_ALL_SHADER_RESOURCE;
    }
  }
  // Images exist from here on, so the recording can't be interrupted by a failed creation. Missing
  // resolves are null and skipped.
  for (u32 i = 0; i < colors; i++) {
    gpu_rt_first_state(rt, rt->color[i], rt->color_state[i]);
    gpu_rt_first_state(rt, rt->resolve[i], rt->resolve_state[i]);
  }
  gpu_rt_first_state(rt, rt->depth, rt->depth_state);
  gpu_rt_first_state(rt, rt->depth_resolve, rt->depth_resolve_state);
  return true;
}

// Points the target's existing descriptor entries and slots at its current images. Invalid indices
// and missing images are skipped, so the same function serves a new target, an external_resolve
// one and a remade one. It allocates nothing and must run after the images, descriptors and slots
// exist.
static void gpu_rt_write_views(GpuRenderTargetRecord* rt) {
  GpuDevice* d = g_gpu;
  for (u32 i = 0; i < 8; i++) {
    if (!rt->color[i]) continue;
    // Only mip 0 is given an index when the target is made, so entries for higher mips are
    // refreshed only if they were allocated since.
    for (u32 m = 0; m < GPU_TARGET_MIPS_MAX; m++)
      if (rt->rtv[i][m] != GPU_INVALID_INDEX) *gpu_vk_descriptor_entry(&d->rtv, rt->rtv[i][m]) = gpu_vk_mip_view(rt->color[i], m);
    // The sampling slot shows the resolve image when there is one, so shaders read single-sample
    // data and need not know the target is multisampled.
    if (rt->color_slot[i] != GPU_INVALID_INDEX)
      gpu_vk_texture_slot_write(rt->color_slot[i], (rt->resolve[i] ? rt->resolve[i] : rt->color[i])->view,
                                (rt->resolve[i] ? rt->resolve[i] : rt->color[i]));
  }
  if (rt->depth) {
    // Both depth entries receive the same view of the same image; they differ only in their index.
    if (rt->dsv[0] != GPU_INVALID_INDEX) *gpu_vk_descriptor_entry(&d->dsv, rt->dsv[0]) = gpu_vk_mip_view(rt->depth, 0);
    if (rt->dsv[1] != GPU_INVALID_INDEX) *gpu_vk_descriptor_entry(&d->dsv, rt->dsv[1]) = gpu_vk_mip_view(rt->depth, 0);
    if (rt->depth_slot != GPU_INVALID_INDEX)
      gpu_vk_texture_slot_write(rt->depth_slot, (rt->depth_resolve ? rt->depth_resolve : rt->depth)->view,
                                (rt->depth_resolve ? rt->depth_resolve : rt->depth));
  }
  if (rt->depth_resolve) {
    if (rt->dsv[2] != GPU_INVALID_INDEX) *gpu_vk_descriptor_entry(&d->dsv, rt->dsv[2]) = gpu_vk_mip_view(rt->depth_resolve, 0);
    // With a resolve present, depth_slot shows the resolved depth, so this second slot is the way
    // to sample the individual depth samples.
    if (rt->msaa_depth_slot != GPU_INVALID_INDEX) gpu_vk_texture_slot_write(rt->msaa_depth_slot, rt->depth->view, rt->depth);
  }
}

// Queues a descriptor index for deferred release and clears the caller's copy. An index that is
// already invalid is ignored, so releasing a half-built target or releasing twice does no harm.
static void gpu_rt_defer_index(u32 kind, u32* index) {
  if (*index == GPU_INVALID_INDEX) return;
  GpuDeferredRelease r = {};
  r.kind = kind;
  r.index = *index;
  gpu_vk_defer_release(r);
  *index = GPU_INVALID_INDEX;
}

// The same pattern as gpu_rt_defer_index for sampling slots: ignore an invalid one, release, then
// clear the caller's copy.
static void gpu_rt_release_slot(u32* slot) {
  if (*slot == GPU_INVALID_INDEX) return;
  gpu_vk_texture_slot_release(*slot);
  *slot = GPU_INVALID_INDEX;
}

// A texture record over an attachment's sampled image.
static GpuTexture gpu_rt_texture(GpuRenderTargetRecord* rt, GpuResource* r, u32 state, u32 slot, u32 dxgi) {
  // The record refers to the image and slot without taking them over; for an ordinary target both
  // are released through the target. Its owner and attachment are filled in later, because the
  // target has no handle until it enters the pool.
  GpuDevice* d = g_gpu;
  GpuTextureRecord t = {};
  t.resource = r;
  t.width = rt->width;
  t.height = rt->height;
  t.slot = slot;
  t.is_array = rt->view_count > 1;
  t.dxgi_format = dxgi;
  t.name = "render_target";
  // This sets up one tracked state per mip and layer, all equal to the state the image was just
  // given.
  gpu_vk_texture_init_states(&t, r->mip_count, r->layer_count, state, GPU_ACCESS_NONE);
  return handle_array_alloc(&d->textures, &t);
}

// Updates a texture record in place after a remake, so handles that other code holds now lead to
// the new image, slot and size.
static void gpu_rt_rewrite_texture(GpuTexture texture, GpuRenderTargetRecord* rt, GpuResource* r, u32 state, u32 slot) {
  GpuTextureRecord* t = gpu_vk_texture(texture);
  if (!t) return;
  t->resource = r;
  t->slot = slot;
  t->width = rt->width;
  t->height = rt->height;
  // r is null when the remake failed. The record then holds no image, and its states are left
  // alone.
  if (r) gpu_vk_set_texture_state(t, state, GPU_ACCESS_NONE);
}

// Frees the record and its two state arrays. The image and the slot are not touched, so the caller
// must release those separately.
static void gpu_rt_free_texture(GpuTexture texture) {
  GpuDevice* d = g_gpu;
  GpuTextureRecord* t = gpu_vk_texture(texture);
  if (!t) return;
  allocator_free(&d->heap_allocator, t->sub_states);
  allocator_free(&d->heap_allocator, t->sub_uses);
  handle_array_free(&d->textures, texture);
}

// ---------------------------------------------------------------------------------------------
// Making

static void gpu_rt_fill(GpuRenderTargetRecord* rt, const GpuRenderTargetDesc* desc) {
  memset(rt, 0, sizeof(*rt));
  if (desc->name) cstr_copy(rt->name, desc->name, sizeof(rt->name));
  rt->width = desc->width;
  rt->height = desc->height;
  // At most eight colours are kept because the per-attachment arrays have eight entries: 0 becomes
  // 1 and 12 becomes 8.
  rt->color_count = desc->color_count ? (desc->color_count > 8 ? 8 : desc->color_count) : 1;
  rt->mip_levels = desc->mip_levels ? desc->mip_levels : 1;
  if (rt->mip_levels > GPU_TARGET_MIPS_MAX) rt->mip_levels = GPU_TARGET_MIPS_MAX;
  rt->sample_count = desc->sample_count ? desc->sample_count : 1;
  rt->view_count = desc->view_count > 1 ? desc->view_count : 1;
  rt->depth_format = desc->depth_format;
  rt->depth_only = desc->depth_only ? 1 : 0;
  // depth_only and external_resolve imply a depth even if needs_depth was left off.
  rt->has_depth = desc->needs_depth || desc->depth_only || desc->external_resolve ? 1 : 0;
  rt->no_zero_fill = desc->no_zero_fill ? 1 : 0;
  rt->transient = desc->transient ? 1 : 0;
  rt->depth_output = desc->depth_output ? 1 : 0;
  for (u32 i = 0; i < 8; i++) {
    // Either each attachment has its own clear colour or all eight share the single one.
    memcpy(rt->clear_colors[i], desc->per_attachment_clear ? desc->clear_colors[i] : desc->clear_color, sizeof(f32) * 4);
    rt->formats[i] = desc->color_formats[i];
    rt->dxgi_formats[i] = gpu_texture_format_native(desc->color_formats[i]);
    // The memset left these at 0, which would look like a real index to the release functions, so
    // each index is set to the invalid value explicitly.
    rt->color_slot[i] = GPU_INVALID_INDEX;
    for (u32 m = 0; m < GPU_TARGET_MIPS_MAX; m++) rt->rtv[i][m] = GPU_INVALID_INDEX;
  }
  rt->dsv[0] = rt->dsv[1] = rt->dsv[2] = GPU_INVALID_INDEX;
  rt->depth_slot = rt->msaa_depth_slot = GPU_INVALID_INDEX;
  rt->tile_rtv = rt->coverage_rtv = rt->tile_slot = rt->coverage_slot = GPU_INVALID_INDEX;
  rt->tile_format = GPU_INVALID_INDEX;
}

// One bit per attachment: colours from bit 0 upward and depth at GPU_DEPTH_BIT. Three colours give
// (1 << 3) - 1 = 7, with the depth bit added when there is a depth; a depth-only target has just
// the depth bit.
static u32 gpu_rt_full_mask(const GpuRenderTargetRecord* rt) {
  u32 mask = rt->depth_only ? 0 : (1u << rt->color_count) - 1;
  return mask | (rt->has_depth ? 1u << GPU_DEPTH_BIT : 0);
}

// Releases each index the target holds and leaves them invalid. Because invalid ones are skipped,
// it can also undo an allocation that stopped partway.
static void gpu_rt_release_descriptors(GpuRenderTargetRecord* rt) {
  for (u32 i = 0; i < 8; i++) {
    for (u32 m = 0; m < GPU_TARGET_MIPS_MAX; m++) gpu_rt_defer_index(GPU_RELEASE_RTV_DESCRIPTOR, &rt->rtv[i][m]);
    gpu_rt_release_slot(&rt->color_slot[i]);
  }
  for (u32 k = 0; k < 3; k++) gpu_rt_defer_index(GPU_RELEASE_DSV_DESCRIPTOR, &rt->dsv[k]);
  gpu_rt_defer_index(GPU_RELEASE_RTV_DESCRIPTOR, &rt->tile_rtv);
  gpu_rt_defer_index(GPU_RELEASE_RTV_DESCRIPTOR, &rt->coverage_rtv);
  gpu_rt_release_slot(&rt->depth_slot);
  gpu_rt_release_slot(&rt->msaa_depth_slot);
  gpu_rt_release_slot(&rt->tile_slot);
  gpu_rt_release_slot(&rt->coverage_slot);
}

// Reserves one colour entry per image for mip 0, two for the depth and one for its resolve;
// gpu_rt_write_views fills them in afterwards. On failure it releases both the descriptors and the
// images, so a caller can return at once.
static bool gpu_rt_alloc_descriptors(GpuRenderTargetRecord* rt) {
  GpuDevice* d = g_gpu;
  VkImageView* entry;
  bool ok = true;
  for (u32 i = 0; i < 8 && ok; i++)
    if (rt->color[i]) ok = gpu_vk_descriptor_alloc(&d->rtv, &rt->rtv[i][0], &entry);
  // The second allocation is tried only if the first succeeded. If the second fails, the first
  // index is already stored in the record and the clean-up below finds it.
  if (rt->depth && ok) ok = gpu_vk_descriptor_alloc(&d->dsv, &rt->dsv[0], &entry) && gpu_vk_descriptor_alloc(&d->dsv, &rt->dsv[1], &entry);
  if (rt->depth_resolve && ok) ok = gpu_vk_descriptor_alloc(&d->dsv, &rt->dsv[2], &entry);
  if (!ok) {
    gpu_rt_release_descriptors(rt);
    gpu_rt_release_resources(rt);
  }
  return ok;
}

// Makes a target that owns only a multisampled colour and depth, with no resolve images of its
// own. It creates no texture records, so asking it for a colour texture gives 0, and the
// multisampled depth slot is its only sampling slot.
static GpuRenderTarget gpu_rt_make_external_resolve(GpuRenderTargetRecord* rt) {
  GpuDevice* d = g_gpu;
  if (!rt->transient || rt->sample_count < 2 || rt->color_count != 1 || rt->mip_levels != 1 || rt->depth_only) {
    LOG_ERROR("gpu", "gpu_make_render_target: external_resolve needs transient, sample_count > 1, one colour and one mip; refused");
    return 0;
  }
  // no_zero_fill is forced on, so neither image is zeroed and the first pass discards them through
  // the mask set below.
  rt->external_resolve = 1;
  rt->no_zero_fill = 1;
  rt->has_depth = 1;
  rt->color[0] = gpu_rt_image(rt, gpu_vk_format(rt->dxgi_formats[0]), 1, rt->sample_count, false, rt->name[0] ? rt->name : "render_target");
  if (!rt->color[0]) {
    LOG_ERROR("gpu", "gpu_make_render_target: the msaa colour could not be made");
    return 0;
  }
  rt->depth = gpu_rt_image(rt, gpu_vk_depth_vk_format(rt->depth_format), 1, rt->sample_count, true, rt->name[0] ? rt->name : "render_target");
  if (!rt->depth) {
    LOG_ERROR("gpu", "gpu_make_render_target: the msaa depth could not be made");
    gpu_rt_release_resources(rt);
    return 0;
  }
  rt->color_state[0] = GPU_STATE_RENDER_TARGET;
  rt->depth_state = GPU_STATE_DEPTH_WRITE;
  gpu_rt_first_state(rt, rt->color[0], rt->color_state[0]);
  gpu_rt_first_state(rt, rt->depth, rt->depth_state);
  // gpu_rt_alloc_descriptors has already released the images when it fails.
  if (!gpu_rt_alloc_descriptors(rt)) return 0;
  rt->msaa_depth_slot = gpu_vk_texture_slot_alloc();
  gpu_rt_write_views(rt);
  // gpu_rt_write_views fills this slot only when a depth resolve exists. There is none here, so
  // the slot is written directly.
  gpu_vk_texture_slot_write(rt->msaa_depth_slot, rt->depth->view, rt->depth);
  rt->discard_mask = 1u | (1u << GPU_DEPTH_BIT);
  return handle_array_alloc(&d->targets, rt);
}

// Builds the record on the stack and moves it into the pool last, so a failure on the way leaves
// no half-made target behind a handle. The order matters: images first, then descriptors and
// slots, then the views that join them, then the texture records that name the slots.
static GpuRenderTarget gpu_vk_make_render_target(const GpuRenderTargetDesc* desc) {
  GpuDevice* d = g_gpu;
  GpuRenderTargetRecord rec;
  GpuRenderTargetRecord* rt = &rec;
  gpu_rt_fill(rt, desc);
  // Vulkan allows only one mip in a multisampled image, so the mip count gives way and the sample
  // count stays.
  if (rt->sample_count > 1 && rt->mip_levels > 1) {
    LOG_WARN("gpu", "gpu_make_render_target: mip_levels > 1 not supported with MSAA, forcing mip_levels = 1");
    rt->mip_levels = 1;
  }
  // Checked before anything is created, so a full pool costs nothing to refuse.
  if (d->targets.count >= d->targets.max_capacity) {
    LOG_ERROR("gpu", "gpu_make_render_target '%': % render targets live; raise max_render_targets", gpu_rt_name(rt),
              d->targets.count - 1);
    return 0;
  }
  if (desc->external_resolve) return gpu_rt_make_external_resolve(rt);
  if (!gpu_rt_create_resources(rt, gpu_rt_name(rt))) return 0;
  if (!gpu_rt_alloc_descriptors(rt)) return 0;
  u32 colors = rt->depth_only ? 0 : rt->color_count;
  for (u32 i = 0; i < colors; i++) rt->color_slot[i] = gpu_vk_texture_slot_alloc();
  if (rt->depth_resolve) rt->msaa_depth_slot = gpu_vk_texture_slot_alloc();
  // Without a depth resolve this slot shows the depth image itself, otherwise the resolved one.
  if (rt->depth) rt->depth_slot = gpu_vk_texture_slot_alloc();
  gpu_rt_write_views(rt);
  for (u32 i = 0; i < colors; i++) {
    GpuResource* r = rt->resolve[i] ? rt->resolve[i] : rt->color[i];
    // The record must start with the state its own image is in: shader-read for a resolve, render
    // target for a plain colour.
    rt->color_textures[i] = gpu_rt_texture(rt, r, rt->resolve[i] ? rt->resolve_state[i] : rt->color_state[i], rt->color_slot[i], rt->dxgi_formats[i]);
  }
  if (rt->depth) {
    GpuResource* r = rt->depth_resolve ? rt->depth_resolve : rt->depth;
    rt->depth_texture = gpu_rt_texture(rt, r, rt->depth_resolve ? rt->depth_resolve_state : rt->depth_state, rt->depth_slot, GPU_DXGI_D32_FLOAT);
  }
  // With zero filling the contents are already defined and the mask stays 0. Otherwise each
  // attachment is marked for its first pass to discard.
  if (rt->no_zero_fill) rt->discard_mask = gpu_rt_full_mask(rt);
  // The pool holds its own copy from here on, so changes must go to live and no longer to rt.
  GpuRenderTarget h = handle_array_alloc(&d->targets, rt);
  GpuRenderTargetRecord* live = gpu_vk_target(h);
  for (u32 i = 0; i < colors; i++) {
    GpuTextureRecord* t = gpu_vk_texture(live->color_textures[i]);
    // The link back to the target lets code that holds only the texture find the target and which
    // attachment it is.
    t->owner = h;
    t->attachment = i;
  }
  if (live->depth_texture) {
    GpuTextureRecord* t = gpu_vk_texture(live->depth_texture);
    t->owner = h;
    t->attachment = GPU_DEPTH_BIT;
  }
  return h;
}

// Returns 1 when the view count fits the device and 0 after logging an error. A count of 0 passes,
// since gpu_rt_fill treats it as one view.
u32 gpu_view_count_check(u32 views, const char* caller, const char* name) {
  u32 max = gpu_max_view_count();
  if (views <= max) return 1;
  LOG_ERROR("gpu", "%: '%' asks for % views, gpu_max_view_count() is %; refused", caller, name ? name : "?", views, max);
  return 0;
}

// Checks the request before any work is done and returns 0 for a refusal, so callers must test the
// handle. Creation is confined to the main thread.
GpuRenderTarget gpu_make_render_target(const GpuRenderTargetDesc* desc) {
  if (!desc) return 0;
  const char* name = desc->name ? desc->name : "";
  // A depth output is read after the pass, so the target needs a depth that is kept. Transient,
  // depth-only and depthless targets are therefore refused.
  if (desc->depth_output && (desc->transient || desc->depth_only || !desc->needs_depth)) {
    LOG_ERROR("gpu", "gpu_make_render_target '%': depth_output needs a stored depth (needs_depth, not transient or depth_only); refused",
              name);
    return 0;
  }
  if (!gpu_view_count_check(desc->view_count, "gpu_make_render_target", desc->name)) return 0;
  u32 colors = desc->color_count ? desc->color_count : 1;
  // One texture per colour plus one for a depth, counted whether or not the target has one: four
  // colours ask for room for five.
  if (!gpu_texture_capacity_check("gpu_make_render_target", colors + 1)) return 0;
  GpuDevice* d = g_gpu;
  if (!d || d->lost) return 0;
  QX_ASSERTF(is_main_thread(), "is_main_thread()");
  return gpu_vk_make_render_target(desc);
}

// ---------------------------------------------------------------------------------------------
// Remaking, resizing, destroying

void gpu_vk_remake_render_target(GpuRenderTargetRecord* rt, u32 width, u32 height) {
  // The old images go first, so old and new are not both held by the record. The target's handle,
  // its texture handles and its view indices survive the remake.
  gpu_rt_release_resources(rt);
  u32* slots[4] = {&rt->depth_slot, &rt->msaa_depth_slot, &rt->tile_slot, &rt->coverage_slot};
  for (u32 i = 0; i < 8; i++)
    if (rt->color_slot[i] != GPU_INVALID_INDEX) {
      // Sampling slots are swapped for fresh ones instead of being overwritten, so the slot number
      // can change. Code that keeps the result of gpu_get_render_target_srv_index must ask again
      // after a resize or a sample-count change.
      gpu_vk_texture_slot_release(rt->color_slot[i]);
      rt->color_slot[i] = gpu_vk_texture_slot_alloc();
    }
  for (u32* s : slots)
    if (*s != GPU_INVALID_INDEX) {
      gpu_vk_texture_slot_release(*s);
      *s = gpu_vk_texture_slot_alloc();
    }
  rt->width = width;
  rt->height = height;
  // The new images have no history: either they are zeroed during creation and need no discard, or
  // the first pass has to discard them again.
  rt->discard_mask = rt->no_zero_fill ? gpu_rt_full_mask(rt) : 0;
  // A resolve still owed belonged to the old depth, which no longer exists.
  rt->depth_resolve_pending = 0;
  bool ok = gpu_rt_create_resources(rt, "gpu_resize_render_target");
  GpuDevice* d = g_gpu;
  // A target that goes from 1 sample to 4 gains a depth resolve it did not have when it was made,
  // so its view index and the slot for the multisampled depth are allocated now.
  if (ok && rt->depth_resolve && rt->dsv[2] == GPU_INVALID_INDEX) {
    VkImageView* entry;
    gpu_vk_descriptor_alloc(&d->dsv, &rt->dsv[2], &entry);
    rt->msaa_depth_slot = gpu_vk_texture_slot_alloc();
  }
  if (ok) gpu_rt_write_views(rt);
  // This runs even after a failed creation. The texture records then receive a null image instead
  // of keeping a pointer to one that was released.
  for (u32 i = 0; i < 8; i++) {
    if (!rt->color_textures[i]) continue;
    GpuResource* r = rt->resolve[i] ? rt->resolve[i] : rt->color[i];
    gpu_rt_rewrite_texture(rt->color_textures[i], rt, r, rt->resolve[i] ? rt->resolve_state[i] : rt->color_state[i], rt->color_slot[i]);
  }
  if (rt->depth_texture)
    gpu_rt_rewrite_texture(rt->depth_texture, rt, rt->depth_resolve ? rt->depth_resolve : rt->depth,
                           rt->depth_resolve ? rt->depth_resolve_state : rt->depth_state, rt->depth_slot);
}

// Does nothing on a lost device or when the size is unchanged, so it can be called each frame with
// the current window size. After a real resize the old contents are gone.
void gpu_resize_render_target(GpuRenderTarget target, u32 width, u32 height) {
  if (!g_gpu || g_gpu->lost) return;
  GpuRenderTargetRecord* rt = gpu_vk_target(target);
  if (!rt) {
    LOG_WARN("gpu", "gpu_resize_render_target: invalid render target handle");
    return;
  }
  // The size of these images is set by the XR runtime, which owns them, so they can't be remade
  // here.
  if (rt->xr_external) {
    LOG_ERROR("gpu", "gpu_resize_render_target: '%' wraps runtime swapchain images; remake it with the swapchain; refused", gpu_rt_name(rt));
    return;
  }
  if (rt->external_resolve) {
    LOG_ERROR("gpu", "gpu_resize_render_target: '%' is external_resolve: remade at the new size, not resized; refused", gpu_rt_name(rt));
    return;
  }
  if (rt->width == width && rt->height == height) return;
  gpu_vk_remake_render_target(rt, width, height);
}

void gpu_destroy_render_target(GpuRenderTarget target) {
  GpuDevice* d = g_gpu;
  if (!d) return;
  GpuRenderTargetRecord* rt = gpu_vk_target(target);
  if (!rt) {
    LOG_WARN("gpu", "gpu_destroy_render_target: invalid render target handle");
    return;
  }
  // XR targets borrow their attachments from per-image lists, so the ordinary path would release
  // the wrong things.
  if (rt->xr_external) {
    gpu_vk_destroy_xr_target(target, rt);
    return;
  }
  gpu_rt_release_resources(rt);
  gpu_rt_release_descriptors(rt);
  // The records go after the images and slots they refer to. Entries for unused attachments are 0
  // and find no record.
  for (u32 i = 0; i < 8; i++) gpu_rt_free_texture(rt->color_textures[i]);
  gpu_rt_free_texture(rt->depth_texture);
  // The handle goes last, because rt points into the pool and must not be used after this.
  handle_array_free(&d->targets, target);
}

// Destroys the targets still alive, logging each as a leak, and then drops the pool's memory.
void gpu_vk_targets_shutdown(void) {
  GpuDevice* d = g_gpu;
  if (!d->targets.base) return;
  for (u32 i = d->targets.count; i-- > 0;) {
    // Destroying a target shrinks the array during the walk, so the index is checked again against
    // the current count. The walk goes from the end towards the start, and the placeholder is
    // passed over because it owns nothing.
    if (i >= d->targets.count || d->targets.items[i].placeholder) continue;
    Handle h = handle_array_handle_at(&d->targets, i);
    LOG_ERROR("gpu", "gpu_shutdown: leaked % '%' (handle %:%)", "render target", d->targets.items[i].name, (u32)h, (u32)(h >> 32));
    gpu_destroy_render_target(h);
  }
  // A null base makes gpu_vk_target return null, so a handle used after shutdown is rejected
  // before the freed memory is read.
  d->targets.base = nullptr;
  arena_destroy(d->target_pool_arena);
  d->target_pool_arena = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Queries

GpuTexture gpu_get_render_target_color(GpuRenderTarget target, u32 index) {
  // The default target resolves to no record, so it yields 0, as do a depth-only target, whose
  // colour entries stay 0, and an index past the colour count.
  GpuRenderTargetRecord* rt = gpu_vk_target(target);
  return rt && index < rt->color_count && index < 8 ? rt->color_textures[index] : 0;
}

GpuTexture gpu_get_render_target_depth(GpuRenderTarget target) {
  GpuRenderTargetRecord* rt = gpu_vk_target(target);
  if (!rt) return 0;
  if (rt->transient) {
    LOG_ERROR("gpu", "gpu_get_render_target_depth: the target is transient, its depth exists only inside passes; refused");
    return 0;
  }
  // For a multisampled target with a depth resolve this is the resolved depth. The value is 0 if
  // the target has no depth.
  return rt->depth_texture;
}

// The default target describes the back buffer that passes into it draw to: its sRGB view, one
// sample, one view, the swapchain depth, and the render size inside the buffer.
static GpuResource* default_target_back_buffer(GpuRenderTarget target) {
  GpuDevice* d = g_gpu;
  // Only the exact default handle matches. The result can also be null when no back buffer exists,
  // and callers then fall through to the pool, where the default target has no record either.
  if (!d || target != gpu_get_default_render_target()) return nullptr;
  return d->back_buffers[d->back_buffer_index];
}

// The back buffer has a single colour, so indices above 0 give 0, the same answer as an invalid
// target or index.
u32 gpu_get_render_target_format(GpuRenderTarget target, u32 index) {
  if (default_target_back_buffer(target)) return index == 0 ? (u32)GPU_TEXTURE_FORMAT_RGBA8_SRGB : 0u;
  GpuRenderTargetRecord* rt = gpu_vk_target(target);
  return rt && index < rt->color_count ? rt->formats[index] : 0;
}

GpuExtent gpu_get_render_target_extent(GpuRenderTarget target, u32 index) {
  GpuExtent e = {};
  if (GpuResource* bb = default_target_back_buffer(target)) {
    GpuDevice* d = g_gpu;
    // The render size may be smaller than the buffer, and the smaller one wins: a width of 1280 in
    // a 1920 buffer gives 1280. A width of 0 means not set and gives the whole buffer.
    u32 w = d->width && d->width < bb->width ? d->width : bb->width;
    u32 h = d->height && d->height < bb->height ? d->height : bb->height;
    if (index == 0) e = {(f32)w, (f32)h};
    return e;
  }
  GpuRenderTargetRecord* rt = gpu_vk_target(target);
  // An index past the colour count leaves the extent at zero.
  if (rt && index < rt->color_count) e = {(f32)rt->width, (f32)rt->height};
  return e;
}

// The output is zeroed first, so an invalid target reads as 0 samples, 0 views and no depth. A
// valid one has at least 1 of each count.
void gpu_get_render_target_info(GpuRenderTargetInfo* out, GpuRenderTarget target) {
  memset(out, 0, sizeof(*out));
  if (default_target_back_buffer(target)) {
    out->sample_count = out->view_count = 1;
    out->has_depth = g_gpu->depth_buffer ? 1 : 0;
    return;
  }
  GpuRenderTargetRecord* rt = gpu_vk_target(target);
  if (!rt) return;
  out->sample_count = rt->sample_count ? rt->sample_count : 1;
  out->view_count = rt->view_count ? rt->view_count : 1;
  out->has_depth = rt->has_depth ? 1 : 0;
}

u32 gpu_get_render_target_srv_index(GpuRenderTarget target) {
  GpuRenderTargetRecord* rt = gpu_vk_target(target);
  if (!rt) return 0;
  // A depth-only target reports its depth's slot.
  u32 slot = rt->depth_only ? rt->depth_slot : rt->color_slot[0];
  // 0 stands for "none", so a target without a sampling slot, such as an external_resolve one,
  // reports 0 and not the invalid index.
  return slot == GPU_INVALID_INDEX ? 0 : slot;
}

GpuTexture gpu_make_target_copy_texture(GpuRenderTarget target, u32 width, u32 height) {
  GpuDevice* d = g_gpu;
  if (!d) return 0;
  // A handle with generation 0 can't name a pooled target and is taken to mean the back buffer.
  // gpu_copy_region uses the same test, so a texture made here from a source matches a copy from
  // that source.
  if ((u32)(target >> 32) == 0) return gpu_make_texture_from_pixels(width, height, nullptr, GPU_DXGI_R8G8B8A8_UNORM_SRGB);
  GpuRenderTargetRecord* rt = gpu_vk_target(target);
  if (!rt || rt->depth_only) {
    LOG_ERROR("gpu", "gpu_make_target_copy_texture: invalid or depth-only render target");
    return 0;
  }
  return gpu_make_texture_from_pixels(width, height, nullptr, rt->dxgi_formats[0]);
}

// ---------------------------------------------------------------------------------------------
// Sample counts

u32 gpu_supported_sample_count(void) {
  GpuDevice* d = g_gpu;
  if (!d) return 1;
  // Bit 0 is set in a finished mask, so a non-zero value means the device has already been asked.
  if (d->sample_mask) return d->sample_mask;
  u32 mask = 1;
  VkImageFormatProperties color = {}, depth = {};
  // A count is offered only if both a packed float colour and a 32-bit float depth support it, as
  // the two are used together in one pass.
  bool have = vkGetPhysicalDeviceImageFormatProperties(d->physical, VK_FORMAT_B10G11R11_UFLOAT_PACK32, VK_IMAGE_TYPE_2D,
                                                       VK_IMAGE_TILING_OPTIMAL, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, 0, &color) == VK_SUCCESS &&
              vkGetPhysicalDeviceImageFormatProperties(d->physical, VK_FORMAT_D32_SFLOAT, VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_OPTIMAL,
                                                       VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, 0, &depth) == VK_SUCCESS;
  // Vulkan's sample-count flags have the same value as the count, so n serves as number and bit
  // alike. Colour support for 1, 2, 4, 8 and depth support for 1, 2, 4 gives a mask of 7. If a
  // query fails, the mask stays 1.
  for (u32 n = 2; n <= 32 && have; n *= 2)
    if ((color.sampleCounts & n) && (depth.sampleCounts & n)) mask |= n;
  d->sample_mask = mask;
  return mask;
}

// Rounds down to the largest supported count that does not exceed the request. With 1, 2 and 4
// supported, 8 gives 4, 3 gives 2 and 0 gives 1.
u32 gpu_pick_sample_count(u32 requested) {
  if (!g_gpu) return 1;
  u32 mask = gpu_supported_sample_count();
  u32 best = 1;
  for (u32 n = 2; n <= 32; n *= 2)
    if (n <= requested && (mask & n)) best = n;
  return best;
}

// Returns 1 when the target has the requested count afterwards, also if it had it before, and 0
// when refused. A change remakes the images, so the contents are lost.
u32 gpu_set_render_target_sample_count(GpuRenderTarget target, u32 samples) {
  GpuDevice* d = g_gpu;
  if (!d) return 0;
  GpuRenderTargetRecord* rt = gpu_vk_target(target);
  if (!rt) {
    LOG_ERROR("gpu", "gpu_set_render_target_sample_count: invalid render target handle");
    return 0;
  }
  u32 n = samples ? samples : 1;
  u32 picked = gpu_pick_sample_count(n);
  // The count must be exactly supported and is not rounded: with 1, 2 and 4 available, asking for
  // 3 picks 2 and is refused. Callers can pass the request through gpu_pick_sample_count first.
  if (rt->xr_external || rt->external_resolve || (n > 1 && rt->mip_levels > 1) || n != picked) {
    LOG_ERROR("gpu", "gpu_set_render_target_sample_count: '%' can't take % samples (xr_external %, external_resolve %, mips %, device supports %); refused",
              gpu_rt_name(rt), n, rt->xr_external, rt->external_resolve, rt->mip_levels, picked);
    return 0;
  }
  // A pass in progress is drawing to images that a remake would release.
  if (d->in_pass) {
    LOG_ERROR("gpu", "gpu_set_render_target_sample_count: '%' inside a pass; refused", gpu_rt_name(rt));
    return 0;
  }
  if (n != rt->sample_count) {
    rt->sample_count = n;
    gpu_vk_remake_render_target(rt, rt->width, rt->height);
  }
  return 1;
}

// ---------------------------------------------------------------------------------------------
// Depth resolve outside a pass: an empty rendering scope that loads the multisampled depth and
// resolves sample 0 into the destination.

void gpu_vk_resolve_depth_scope(GpuRenderTargetRecord* rt, GpuResource* dst, u32* dst_state, GpuTexture dst_texture) {
  GpuDevice* d = g_gpu;
  gpu_vk_batch_begin();
  // The multisampled depth is moved without a texture record, because the target's record stands
  // for the resolved image. Its contents are needed, so nothing is discarded.
  gpu_vk_target_move(rt->depth, 0, &rt->depth_state, GPU_STATE_DEPTH_WRITE, GPU_ACCESS_DEPTH_WRITE, false);
  // The resolve overwrites the destination, so its old contents can be dropped. It must be in a
  // depth-write state because the resolve happens as part of the attachment's store, not as a
  // copy.
  gpu_vk_target_move(dst, dst_texture, dst_state, GPU_STATE_DEPTH_WRITE, GPU_ACCESS_DEPTH_WRITE, true);
  // Both barriers have to be recorded before the scope opens.
  gpu_vk_batch_submit();
  VkRenderingAttachmentInfo da = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  da.imageView = gpu_vk_mip_view(rt->depth, 0);
  da.imageLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
  da.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
  da.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  // Taking sample 0 keeps a depth that was really rendered, where an average would invent one
  // between two surfaces.
  da.resolveMode = VK_RESOLVE_MODE_SAMPLE_ZERO_BIT;
  da.resolveImageView = gpu_vk_mip_view(dst, 0);
  da.resolveImageLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
  VkRenderingInfo ri = {VK_STRUCTURE_TYPE_RENDERING_INFO};
  ri.renderArea = {{0, 0}, {rt->width, rt->height}};
  ri.layerCount = 1;
  // One bit per view: two views give 0b11. With a non-zero mask Vulkan ignores layerCount and uses
  // the mask to choose the layers.
  ri.viewMask = rt->view_count > 1 ? (1u << rt->view_count) - 1 : 0;
  ri.pDepthAttachment = &da;
  // Stencil uses the same views, layouts and resolve mode as depth, but is attached only if the
  // format has a stencil aspect.
  VkRenderingAttachmentInfo sa = da;
  if (rt->depth->aspect & VK_IMAGE_ASPECT_STENCIL_BIT) ri.pStencilAttachment = &sa;
  GpuVkScopeImages images = {};
  images.depth = rt->depth;
  images.depth_resolve = dst;
  // Nothing is drawn between begin and end; loading, storing and resolving are done by the scope
  // itself.
  gpu_vk_begin_rendering(&ri, &images);
  gpu_vk_end_rendering();
  // The destination ends readable by shaders, while the multisampled depth stays in its
  // depth-write state.
  gpu_vk_target_move(dst, dst_texture, dst_state, GPU_STATE_ALL_SHADER_RESOURCE, GPU_ACCESS_READ, false);
  // No pipeline counts as current after this scope.
  d->current_pipeline = 0;
}

void gpu_resolve_render_target_depth(GpuRenderTarget target) {
  GpuDevice* d = g_gpu;
  if (!d || d->lost) return;
  GpuRenderTargetRecord* rt = gpu_vk_target(target);
  // Targets without a resolve and ones already resolved return quietly, so repeated calls cost
  // nothing.
  if (!rt || !rt->depth_resolve || !rt->depth_resolve_pending) return;
  // A rendering scope can't be opened inside another and needs the frame's command buffer. The
  // pending flag stays set on this path, so a later call can still do the work.
  if (!d->in_frame || d->in_pass) {
    LOG_ERROR("gpu", "gpu_resolve_render_target_depth '%': called inside a pass or outside a frame; depth left unresolved", gpu_rt_name(rt));
    return;
  }
  gpu_vk_resolve_depth_scope(rt, rt->depth_resolve, &rt->depth_resolve_state, rt->depth_texture);
  rt->depth_resolve_pending = 0;
}

// ---------------------------------------------------------------------------------------------
// Shading-rate images: this device has no variable-rate shading attachment.

GpuTexture gpu_make_shading_rate_image(const GpuShadingRateImageDesc* desc) {
  QX_ASSERTF(is_main_thread(), "is_main_thread()");
  (void)desc;
  LOG_ERROR("gpu", "gpu_make_shading_rate_image: no variable-rate shading tier 2 on this device (gpu_shading_rate_caps)");
  return 0;
}

// Zeroed caps report no support, in line with gpu_make_shading_rate_image refusing each request.
void gpu_shading_rate_caps(GpuShadingRateCaps* out) { memset(out, 0, sizeof(*out)); }

// ---------------------------------------------------------------------------------------------
// Region copies from a target's first colour or from the back buffer

void gpu_copy_region(GpuTexture dst, GpuRenderTarget source, u32 x, u32 y, u32 w, u32 h) {
  GpuDevice* d = g_gpu;
  if (!d || d->lost || !d->in_frame || d->in_pass || !w || !h) return;
  GpuTextureRecord* dt = gpu_vk_texture(dst);
  // The sums are made in 64 bits so a large offset can't wrap: in 32 bits x = 0xFFFFFFFF with w =
  // 2 would give 1 and pass the check.
  if (!dt || !dt->resource || (u64)x + w > dt->width || (u64)y + h > dt->height) return;
  GpuResource* src = nullptr;
  bool back = (u32)(source >> 32) == 0;
  GpuRenderTargetRecord* rt = nullptr;
  if (back) {
    src = d->back_buffers[d->back_buffer_index];
    // The limit is the render size, so an area of the buffer beyond it can't be copied.
    if (!src || (u64)x + w > d->width || (u64)y + h > d->height) return;
  } else {
    rt = gpu_vk_target(source);
    // A colour with a resolve image is multisampled, and an image copy requires equal sample
    // counts on both sides, so such targets are turned away.
    if (!rt || rt->depth_only || rt->resolve[0] || !rt->color[0] || (u64)x + w > rt->width || (u64)y + h > rt->height) return;
    src = rt->color[0];
  }
  if (back) {
    // The back buffer has no target record to track its state, so the states are written out by
    // hand: it must be in the present state on entry and is put back afterwards.
    GpuBarrier b = {};
    b.type = GPU_BARRIER_TRANSITION;
    b.transition.resource = src;
    b.transition.subresource = GPU_ALL_SUBRESOURCES;
    b.transition.before = GPU_STATE_PRESENT;
    b.transition.after = GPU_STATE_COPY_SOURCE;
    gpu_vk_record_barriers(d->cmd, 1, &b);
  } else {
    // A target's colour has tracked states and stays in the copy-source state; the next use moves
    // it on from there.
    gpu_vk_target_move(src, rt->color_textures[0], &rt->color_state[0], GPU_STATE_COPY_SOURCE, GPU_ACCESS_COPY_SOURCE, false);
  }
  gpu_vk_transition_texture(dt, GPU_STATE_COPY_DEST, GPU_ACCESS_COPY_DEST);
  VkImageCopy c = {};
  // Only mip 0 of layer 0 is copied, also for a target with several views.
  c.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  c.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  c.srcOffset = {(i32)x, (i32)y, 0};
  c.dstOffset = {(i32)x, (i32)y, 0};
  c.extent = {w, h, 1};
  vkCmdCopyImage(d->cmd, src->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dt->resource->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
  if (back) {
    GpuBarrier b = {};
    b.type = GPU_BARRIER_TRANSITION;
    b.transition.resource = src;
    b.transition.subresource = GPU_ALL_SUBRESOURCES;
    b.transition.before = GPU_STATE_COPY_SOURCE;
    b.transition.after = GPU_STATE_PRESENT;
    gpu_vk_record_barriers(d->cmd, 1, &b);
  }
}

// ---------------------------------------------------------------------------------------------
// XR render targets: the runtime's images (VkImages it owns) wrapped as the colour (and depth)
// of one target; the images acquired this frame become its attachments and go back in the
// runtime's layouts when the frame ends.

u32 gpu_xr_native_format(u32 format) { return (u32)gpu_vk_format(gpu_texture_format_native(format)); }

// Values above the last accepted depth format are replaced by 32-bit float, so the runtime is
// asked for a format that this layer can also use.
u32 gpu_xr_native_depth_format(u32 depth_format) {
  return (u32)gpu_vk_depth_vk_format(depth_format <= GPU_DEPTH_FORMAT_D32_FLOAT_S8X24_UINT ? depth_format : GPU_DEPTH_FORMAT_D32_FLOAT);
}

u32 gpu_xr_set_density_maps(const void* maps) {
  (void)maps;
  LOG_ERROR("gpu", "gpu_xr_set_density_maps: this layer has no fragment density maps");
  return 0;
}

void gpu_xr_runtime_lock(u32 locked) {
  (void)locked;
  // No lock is taken; the call only asserts that it runs on the main thread.
  QX_ASSERTF(is_main_thread(), "is_main_thread()");
}

void gpu_xr_binding(GpuXrBinding* out) {
  memset(out, 0, sizeof(*out));
  GpuDevice* d = g_gpu;
  // Without an XR device the output stays zeroed, so a caller can tell from api being 0 that there
  // is no binding.
  if (!d || !d->xr) return;
  out->api = 2;
  out->instance = (u64)d->instance;
  out->physical_device = (u64)d->physical;
  out->queue_family = d->queue_family;
  out->queue_index = 0;
  out->device = (u64)d->device;
  out->queue = (u64)d->queue;
  memcpy(&out->adapter_luid, d->xr_luid, 8);
}

// A runtime image as a resource of this layer: its own views, the image never destroyed here.
static GpuResource* gpu_xr_wrap_image(const GpuXrImage* image, VkFormat format, bool depth) {
  GpuDevice* d = g_gpu;
  GpuResource* r = (GpuResource*)allocator_alloc(&d->heap_allocator, sizeof(GpuResource));
  // The layout follows the fields that the rest of this layer reads from its own images, so a
  // wrapped image can go through the same moves, views and texture records.
  memset(r, 0, sizeof(*r));
  r->kind = GPU_RESOURCE_IMAGE;
  r->external = 1;
  r->image = (VkImage)image->resource;
  r->format = format;
  r->width = image->width;
  r->height = image->height;
  r->mip_count = 1;
  r->layer_count = image->layers ? image->layers : 1;
  r->samples = 1;
  r->aspect = depth ? (format == VK_FORMAT_D24_UNORM_S8_UINT || format == VK_FORMAT_D32_SFLOAT_S8_UINT
                           ? VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT
                           : VK_IMAGE_ASPECT_DEPTH_BIT)
                    : VK_IMAGE_ASPECT_COLOR_BIT;
  r->common_layout = VK_IMAGE_LAYOUT_UNDEFINED;
  r->name = "xr_view";
  VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  vi.image = r->image;
  vi.viewType = r->layer_count > 1 ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
  vi.format = format;
  // A view sampled by shaders may cover depth or stencil but not both, so it takes depth alone.
  // The aspect field keeps both, which makes gpu_vk_mip_view build a separate view for attaching.
  vi.subresourceRange = {depth ? (VkImageAspectFlags)VK_IMAGE_ASPECT_DEPTH_BIT : r->aspect, 0, 1, 0, r->layer_count};
  if (vkCreateImageView(d->device, &vi, nullptr, &r->view) != VK_SUCCESS) {
    allocator_free(&d->heap_allocator, r);
    return nullptr;
  }
  return r;
}

// XR texture records are the holders of their wrapped image and slot, so those are released here
// along with the record. Depth records have no slot.
static void gpu_xr_free_texture(GpuTexture texture) {
  GpuTextureRecord* t = gpu_vk_texture(texture);
  if (!t) return;
  gpu_vk_release_resource(t->resource);
  if (t->slot != GPU_INVALID_INDEX) gpu_vk_texture_slot_release(t->slot);
  gpu_rt_free_texture(texture);
}

// Frees the per-image records and indices; the attachment fields merely repeat one of them. It
// also has to cope with a target whose creation stopped partway, since gpu_xr_make_render_target
// uses it for that.
void gpu_vk_destroy_xr_target(GpuRenderTarget handle, GpuRenderTargetRecord* rt) {
  GpuDevice* d = g_gpu;
  for (u32 i = 0; i < rt->xr_color_count; i++) {
    gpu_xr_free_texture(rt->xr_textures[i]);
    gpu_rt_defer_index(GPU_RELEASE_RTV_DESCRIPTOR, &rt->xr_rtv[i]);
  }
  for (u32 i = 0; i < rt->xr_depth_count; i++) {
    gpu_xr_free_texture(rt->xr_textures[GPU_XR_IMAGES_MAX + i]);
    gpu_rt_defer_index(GPU_RELEASE_DSV_DESCRIPTOR, &rt->xr_dsv[i][0]);
    gpu_rt_defer_index(GPU_RELEASE_DSV_DESCRIPTOR, &rt->xr_dsv[i][1]);
  }
  // These fields belong to the target only when it made its own depth. With runtime depth images
  // they are copies of entries released in the loop above, and releasing them again would free
  // each twice.
  if (!rt->xr_depth_count) {
    gpu_vk_release_resource(rt->xr_local_depth);
    gpu_rt_release_slot(&rt->depth_slot);
    gpu_rt_defer_index(GPU_RELEASE_DSV_DESCRIPTOR, &rt->dsv[0]);
    gpu_rt_defer_index(GPU_RELEASE_DSV_DESCRIPTOR, &rt->dsv[1]);
    gpu_rt_free_texture(rt->depth_texture);
  }
  gpu_vk_release_resource(rt->tile);
  gpu_vk_release_resource(rt->coverage);
  gpu_rt_defer_index(GPU_RELEASE_RTV_DESCRIPTOR, &rt->tile_rtv);
  gpu_rt_defer_index(GPU_RELEASE_RTV_DESCRIPTOR, &rt->coverage_rtv);
  gpu_rt_release_slot(&rt->tile_slot);
  gpu_rt_release_slot(&rt->coverage_slot);
  // Mip views beyond mip 0 were never made: rtv[0][0] is an image's own entry.
  rt->rtv[0][0] = GPU_INVALID_INDEX;
  // The last entry takes the place of the removed one: destroying A in {A, B, C} leaves {C, B}.
  // gpu_vk_return_xr_images then has no dead handle to visit.
  for (u32 i = 0; i < d->xr_frame_count; i++)
    if (d->xr_frame_targets[i] == handle) d->xr_frame_targets[i] = d->xr_frame_targets[--d->xr_frame_count];
  handle_array_free(&d->targets, handle);
}

// Makes colour image c and depth image d the target's attachments (they arrive in the runtime's
// layouts, so no barrier is recorded).
static void gpu_xr_select(GpuRenderTargetRecord* rt, u32 c, u32 dimg) {
  GpuTextureRecord* t = gpu_vk_texture(rt->xr_textures[c]);
  // Only the tracked state is changed, to match the layout in which the runtime hands the image
  // over.
  gpu_vk_set_texture_state(t, GPU_STATE_RENDER_TARGET, GPU_ACCESS_NONE);
  rt->color[0] = t->resource;
  rt->color_textures[0] = rt->xr_textures[c];
  rt->color_slot[0] = t->slot;
  rt->color_state[0] = GPU_STATE_RENDER_TARGET;
  // The attachment fields are borrowed from the per-image lists and replaced at the next acquire,
  // so code that keeps a colour texture handle or slot must fetch it again each frame.
  rt->rtv[0][0] = rt->xr_rtv[c];
  // A local depth is not part of any list; it stays attached whichever colour image is selected.
  if (rt->xr_depth_count) {
    GpuTextureRecord* dt = gpu_vk_texture(rt->xr_textures[GPU_XR_IMAGES_MAX + dimg]);
    gpu_vk_set_texture_state(dt, GPU_STATE_DEPTH_WRITE, GPU_ACCESS_NONE);
    rt->depth = dt->resource;
    rt->depth_texture = rt->xr_textures[GPU_XR_IMAGES_MAX + dimg];
    rt->depth_state = GPU_STATE_DEPTH_WRITE;
    rt->dsv[0] = rt->xr_dsv[dimg][0];
    rt->dsv[1] = rt->xr_dsv[dimg][1];
  }
}

// Wraps the runtime's swapchain images in one target. Each image gets its own view, texture record
// and descriptor up front, so an acquire only has to select among them. It returns 0 on failure,
// and without an XR device or any colour image it does so silently.
GpuRenderTarget gpu_xr_make_render_target(const GpuXrImage* colors, u32 color_count, u32 color_format, const GpuXrImage* depths,
                                          u32 depth_count, u32 depth_format) {
  QX_ASSERTF(is_main_thread(), "is_main_thread()");
  GpuDevice* d = g_gpu;
  if (!d || d->lost || !d->xr || !colors || !color_count) return 0;
  if (color_count > GPU_XR_IMAGES_MAX || depth_count > GPU_XR_IMAGES_MAX || (depth_count && !depths)) {
    LOG_ERROR("gpu", "gpu_xr_make_render_target: % colour / % depth images (supported 1..%); refused", color_count, depth_count,
              GPU_XR_IMAGES_MAX);
    return 0;
  }
  // 0 and 1 layers both mean a plain image, so they are made equal before the shapes are compared.
  u32 layers = colors[0].layers > 1 ? colors[0].layers : 1;
  if (layers > gpu_max_view_count()) {
    LOG_ERROR("gpu", "gpu_xr_make_render_target: % layers, the device renders % views; refused", layers, gpu_max_view_count());
    return 0;
  }
  for (u32 i = 0; i < color_count + depth_count; i++) {
    // One index runs over both arrays: with 3 colours, i = 4 is depths[1]. Size and layer count
    // must agree, since any colour may be paired with any depth in one pass.
    const GpuXrImage* im = i < color_count ? &colors[i] : &depths[i - color_count];
    if (!im->resource || im->width != colors[0].width || im->height != colors[0].height || (im->layers > 1 ? im->layers : 1) != layers) {
      LOG_ERROR("gpu", "gpu_xr_make_render_target: image % differs from the first colour image's shape; refused", i);
      return 0;
    }
  }
  if (d->targets.count >= d->targets.max_capacity) {
    LOG_ERROR("gpu", "gpu_xr_make_render_target: % render targets live; raise max_render_targets", d->targets.count - 1);
    return 0;
  }
  GpuRenderTargetDesc desc = {};
  desc.name = "xr_view";
  desc.width = colors[0].width;
  desc.height = colors[0].height;
  desc.color_formats[0] = color_format;
  desc.depth_format = depth_format;
  desc.needs_depth = 1;
  // Runtime images are not to be zeroed here, and the local depth starts undefined and is
  // discarded by its first pass.
  desc.no_zero_fill = 1;
  desc.view_count = layers;
  GpuRenderTargetRecord rec;
  GpuRenderTargetRecord* rt = &rec;
  gpu_rt_fill(rt, &desc);
  rt->xr_external = 1;
  rt->xr_color_count = color_count;
  rt->xr_depth_count = depth_count;
  // The cleared record holds 0 in these, which the clean-up would take for real indices, so they
  // must be invalid before anything can fail.
  for (u32 i = 0; i < GPU_XR_IMAGES_MAX; i++) rt->xr_rtv[i] = rt->xr_dsv[i][0] = rt->xr_dsv[i][1] = GPU_INVALID_INDEX;
  VkImageView* entry;
  VkFormat cf = gpu_vk_format(rt->dxgi_formats[0]);
  VkFormat df = gpu_vk_depth_vk_format(depth_format);
  // The local depth when the runtime gives none: discarded by its first pass.
  if (!depth_count) {
    rt->xr_local_depth = gpu_rt_image(rt, df, 1, 1, true, "xr_view");
    if (!rt->xr_local_depth) {
      LOG_ERROR("gpu", "gpu_xr_make_render_target: the depth surface could not be made");
      return 0;
    }
    rt->depth = rt->xr_local_depth;
    rt->depth_state = GPU_STATE_DEPTH_WRITE;
    gpu_rt_first_state(rt, rt->depth, rt->depth_state);
    if (!gpu_vk_descriptor_alloc(&d->dsv, &rt->dsv[0], &entry) || !gpu_vk_descriptor_alloc(&d->dsv, &rt->dsv[1], &entry))
      rt->xr_failed = 1;
    // Only the depth is marked; the colour images belong to the runtime and are not discarded
    // through this mask.
    rt->discard_mask = 1u << GPU_DEPTH_BIT;
  }
  for (u32 i = 0; i < color_count && !rt->xr_failed; i++) {
    GpuResource* r = gpu_xr_wrap_image(&colors[i], cf, false);
    if (!r) {
      rt->xr_failed = 1;
      break;
    }
    u32 slot = gpu_vk_texture_slot_alloc();
    gpu_vk_texture_slot_write(slot, r->view, r);
    // The record takes the image and slot before the next step that may fail, so the clean-up can
    // reach them through xr_textures.
    rt->xr_textures[i] = gpu_rt_texture(rt, r, GPU_STATE_RENDER_TARGET, slot, rt->dxgi_formats[0]);
    if (!gpu_vk_descriptor_alloc(&d->rtv, &rt->xr_rtv[i], &entry))
      rt->xr_failed = 1;
    else
      *entry = r->view;
  }
  for (u32 i = 0; i < depth_count && !rt->xr_failed; i++) {
    GpuResource* r = gpu_xr_wrap_image(&depths[i], df, true);
    if (!r) {
      rt->xr_failed = 1;
      break;
    }
    // Runtime depth images are attached but get no sampling slot.
    rt->xr_textures[GPU_XR_IMAGES_MAX + i] = gpu_rt_texture(rt, r, GPU_STATE_DEPTH_WRITE, GPU_INVALID_INDEX, GPU_DXGI_D32_FLOAT);
    if (!gpu_vk_descriptor_alloc(&d->dsv, &rt->xr_dsv[i][0], &entry) || !gpu_vk_descriptor_alloc(&d->dsv, &rt->xr_dsv[i][1], &entry))
      rt->xr_failed = 1;
  }
  if (!depth_count && !rt->xr_failed) {
    rt->depth_slot = gpu_vk_texture_slot_alloc();
    gpu_vk_texture_slot_write(rt->depth_slot, rt->depth->view, rt->depth);
    rt->depth_texture = gpu_rt_texture(rt, rt->depth, rt->depth_state, rt->depth_slot, GPU_DXGI_D32_FLOAT);
  }
  // The target enters the pool before a failure is handled, so one path frees everything.
  GpuRenderTarget h = handle_array_alloc(&d->targets, rt);
  GpuRenderTargetRecord* live = gpu_vk_target(h);
  if (live->xr_failed) {
    gpu_vk_destroy_xr_target(h, live);
    return 0;
  }
  // Image 0 is selected so that the target has valid attachments before the first acquire.
  gpu_xr_select(live, 0, 0);
  // The first half of the list holds colours and the second half depths, so the position tells
  // which attachment a record is. Unused entries find no record.
  for (u32 i = 0; i < 2 * GPU_XR_IMAGES_MAX; i++)
    if (GpuTextureRecord* t = gpu_vk_texture(live->xr_textures[i])) {
      t->owner = h;
      t->attachment = i < GPU_XR_IMAGES_MAX ? 0 : GPU_DEPTH_BIT;
    }
  if (GpuTextureRecord* t = !depth_count ? gpu_vk_texture(live->depth_texture) : nullptr) {
    t->owner = h;
    t->attachment = GPU_DEPTH_BIT;
  }
  return h;
}

// Call this once per target and frame, after the runtime has handed over its images and before
// drawing to them. It makes those images the attachments and notes the target for return at the
// end of the frame.
void gpu_xr_image_acquired(GpuRenderTarget target, u32 color_index, u32 depth_index) {
  QX_ASSERTF(is_main_thread(), "is_main_thread()");
  GpuDevice* d = g_gpu;
  if (!d || d->lost) return;
  GpuRenderTargetRecord* rt = gpu_vk_target(target);
  if (!rt || !rt->xr_external) {
    LOG_ERROR("gpu", "gpu_xr_image_acquired: not an XR render target");
    return;
  }
  // The depth index matters only when the runtime supplied depth images; with a local depth it is
  // ignored.
  if (color_index >= rt->xr_color_count || (rt->xr_depth_count && depth_index >= rt->xr_depth_count)) {
    LOG_ERROR("gpu", "gpu_xr_image_acquired: image % / % out of % / %; refused", color_index, depth_index, rt->xr_color_count,
              rt->xr_depth_count);
    return;
  }
  QX_ASSERTF(d->in_frame, "gpu_xr_image_acquired: the release transition is recorded in this frame");
  for (u32 i = 0; i < d->xr_frame_count; i++)
    QX_ASSERTF(d->xr_frame_targets[i] != target, "gpu_xr_image_acquired: the target already holds this frame's images");
  QX_ASSERTF(d->xr_frame_count < GPU_XR_TARGETS_MAX, "gpu_xr_image_acquired: more than % XR targets in one frame", GPU_XR_TARGETS_MAX);
  // The list is what gpu_vk_return_xr_images walks, so a target missing from it would not be moved
  // back to the runtime's layouts.
  d->xr_frame_targets[d->xr_frame_count++] = target;
  gpu_xr_select(rt, color_index, depth_index);
}

// Puts the images acquired this frame back into the states in which they arrived, after passes may
// have moved them elsewhere, for example to be sampled. It has to be recorded while the frame's
// commands are still open.
void gpu_vk_return_xr_images(void) {
  GpuDevice* d = g_gpu;
  if (!d->xr_frame_count) return;
  gpu_vk_batch_begin();
  for (u32 i = 0; i < d->xr_frame_count; i++) {
    GpuRenderTargetRecord* rt = gpu_vk_target(d->xr_frame_targets[i]);
    if (!rt) continue;
    gpu_vk_target_move(rt->color[0], rt->color_textures[0], &rt->color_state[0], GPU_STATE_RENDER_TARGET, GPU_ACCESS_NONE, false);
    // A local depth stays with this layer, so it is not moved here.
    if (rt->xr_depth_count)
      gpu_vk_target_move(rt->depth, rt->depth_texture, &rt->depth_state, GPU_STATE_DEPTH_WRITE, GPU_ACCESS_NONE, false);
  }
  gpu_vk_batch_submit();
  // Emptying the list allows the same targets to acquire again in the next frame.
  d->xr_frame_count = 0;
}
