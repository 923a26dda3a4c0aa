// Quad layers: a pool of eight flat panels the runtime composites itself, each with its own
// swapchain and render target, drawn inside the XR frame and submitted with a pose, a size in
// metres and an order. Quads outlive sessions; their swapchains are made anew for each session.
#include <string.h>

#include "engine/commands/commands_registry.h"
#include "engine/xr/xr_openxr_internal.h"
#include "os/core/os_log.h"

// Quads are slots in xr->quads addressed by index, and calls that take an id look it up first,
// logging and giving up when it is out of range or not in use. Within a begun frame
// xr_quad_acquire hands out the render target and xr_quad_submit stores the placement;
// xr_quad_layers then releases the images and builds the composition layers. That step clears
// every submitted flag, so a quad has to be submitted again for the next frame, though it need not
// be rendered again while its swapchain has content.
XrQuad* xr_quad_lookup(XrState* xr, i32 id, const char* operation) {
  if (!xr || id < 0 || id >= XR_QUAD_COUNT || !xr->quads[id].in_use) {
    LOG_ERROR("xr", "%: quad % does not exist", operation, id);
    return nullptr;
  }
  return &xr->quads[id];
}

// Leaves either both a swapchain and a target or neither. Session creation calls it too, for slots
// that outlived the previous session.
bool xr_quad_swapchain_create(XrState* xr, XrQuad* quad) {
  XrSwapchainCreateInfo ci = {XR_TYPE_SWAPCHAIN_CREATE_INFO};
  // A static image swapchain can be acquired only once, which is why xr_quad_acquire refuses a
  // second rendering.
  ci.createFlags = quad->desc.is_static ? XR_SWAPCHAIN_CREATE_STATIC_IMAGE_BIT : 0;
  ci.usageFlags = XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT | XR_SWAPCHAIN_USAGE_SAMPLED_BIT | XR_SWAPCHAIN_USAGE_TRANSFER_SRC_BIT;
  ci.format = gpu_xr_native_format(GPU_TEXTURE_FORMAT_RGBA8_SRGB);
  ci.sampleCount = ci.faceCount = ci.arraySize = ci.mipCount = 1;
  ci.width = (u32)quad->desc.width;
  ci.height = (u32)quad->desc.height;
  GpuXrImage images[XR_SWAPCHAIN_IMAGES_MAX];
  if (!xr_swapchain_create(xr, &quad->swapchain, &ci, images)) return false;
  quad->target = gpu_xr_make_render_target(images, quad->swapchain.image_count, GPU_TEXTURE_FORMAT_RGBA8_SRGB, nullptr, 0, 0);
  if (!quad->target) {
    xr_swapchain_destroy(xr, &quad->swapchain);
    return false;
  }
  return true;
}

void xr_quad_swapchain_destroy(XrState* xr, XrQuad* quad) {
  if (quad->target) {
    gpu_destroy_render_target(quad->target);
    // The wait comes before the swapchain goes, so queued GPU work no longer uses its images.
    gpu_wait_idle();
  }
  quad->target = 0;
  xr_swapchain_destroy(xr, &quad->swapchain);
  quad->acquired = 0;
}

i32 xr_quad_create(XrState* xr, const XrQuadDesc* desc) {
  XR_ASSERT_MAIN();
  if (!xr || !desc || desc->width <= 0 || desc->height <= 0) {
    LOG_ERROR("xr", "xr_quad_create: needs a size; refused");
    return -1;
  }
  i32 id = -1;
  for (i32 i = 0; i < XR_QUAD_COUNT && id < 0; i++)
    if (!xr->quads[i].in_use) id = i;
  if (id < 0) {
    LOG_ERROR("xr", "xr_quad_create: all % quads in use; refused", (u32)XR_QUAD_COUNT);
    return -1;
  }
  XrQuad* q = &xr->quads[id];
  // Wipes what the slot's previous owner left, such as rendered_once or a submitted flag.
  memset(q, 0, sizeof(*q));
  q->in_use = 1;
  q->desc = *desc;
  // Stays true when there is no session or XR is headless: the id is valid then, but
  // xr_quad_acquire returns 0 for it until a target exists.
  bool made = true;
  if (xr->desc.simulator)
    made = !xr->sim.session || xr->desc.headless || xr_sim_quad_target_create(xr, q);
  else if (xr->session != XR_NULL_HANDLE && !xr->desc.headless)
    made = xr_quad_swapchain_create(xr, q);
  if (!made) {
    memset(q, 0, sizeof(*q));
    return -1;
  }
  return id;
}

// Returns 0 whenever there is nothing to draw into; a missing target or swapchain is not logged,
// misuse is.
u64 xr_quad_acquire(XrState* xr, i32 id) {
  XR_ASSERT_MAIN();
  XrQuad* q = xr_quad_lookup(xr, id, "xr_quad_acquire");
  if (q && xr->desc.simulator) {
    if (!q->target) return 0;
    if (xr->frame_phase != XR_FRAME_BEGUN) {
      LOG_ERROR("xr", "xr: xr_quad_acquire outside xr_begin_frame / xr_end_frame; refused");
      return 0;
    }
    // The simulator tracks rendering with rendered_once. The acquired test lets repeated calls for
    // an image still held get the same target.
    if (q->desc.is_static && q->rendered_once && !q->acquired) {
      LOG_ERROR("xr", "xr_quad_acquire: quad % is static and was already rendered; refused", id);
      return 0;
    }
    q->acquired = 1;
    q->rendered_once = 1;
    return q->target;
  }
  if (!q || q->swapchain.handle == XR_NULL_HANDLE) return 0;
  if (xr->frame_phase != XR_FRAME_BEGUN) {
    LOG_ERROR("xr", "xr: xr_quad_acquire outside xr_begin_frame / xr_end_frame; refused");
    return 0;
  }
  // A repeated call before the image is released must return here, ahead of the static check and
  // of another swapchain acquire.
  if (q->acquired) return q->target;
  if (q->desc.is_static && q->swapchain.has_content) {
    LOG_ERROR("xr", "xr_quad_acquire: quad % is static and was already rendered; refused", id);
    return 0;
  }
  if (!xr_swapchain_acquire(xr, &q->swapchain)) return 0;
  q->acquired = 1;
  // The one target covers all the swapchain's images, so it has to be told which image the runtime
  // handed out.
  gpu_xr_image_acquired(q->target, q->swapchain.image_index, 0);
  return q->target;
}

void xr_quad_submit(XrState* xr, i32 id, const f32 pose[7], const f32 size[2], i32 order) {
  XR_ASSERT_MAIN();
  XrQuad* q = xr_quad_lookup(xr, id, "xr_quad_submit");
  if (!q) return;
  // Unlike acquiring, submitting is allowed in any phase but XR_FRAME_NONE. A later submit in the
  // same frame replaces the earlier one.
  if (xr->frame_phase == XR_FRAME_NONE) {
    LOG_ERROR("xr", "xr: xr_quad_submit outside a frame; refused");
    return;
  }
  memcpy(q->pose, pose, sizeof(q->pose));
  memcpy(q->size, size, sizeof(q->size));
  q->order = order;
  q->submitted = 1;
}

void xr_quad_destroy(XrState* xr, i32 id) {
  XR_ASSERT_MAIN();
  XrQuad* q = xr_quad_lookup(xr, id, "xr_quad_destroy");
  if (!q) return;
  // An acquired image is released in xr_quad_layers, so the quad must live until then.
  QX_ASSERTF(!q->acquired, "xr_quad_destroy: the quad's image is rendered in the open frame");
  xr_quad_swapchain_destroy(xr, q);
  // The freed index can be given out by the next xr_quad_create, so an old id may then name a
  // different quad.
  memset(q, 0, sizeof(*q));
}

// Appends to the count layers already in xr->layers and returns the new total.
u32 xr_quad_layers(XrState* xr, u32 count) {
  // Slot order, then a stable insertion by order value: equal orders keep slot order.
  u32 first = count;
  for (u32 i = 0; i < XR_QUAD_COUNT; i++) {
    XrQuad* q = &xr->quads[i];
    if (!q->in_use) continue;
    if (q->swapchain.handle != XR_NULL_HANDLE) {
      // Released even if the quad was not submitted, since OpenXR needs the image back before the
      // frame ends with a layer that uses it.
      if (q->acquired) xr_swapchain_release(xr, &q->swapchain);
      q->acquired = 0;
    }
    if (q->submitted && q->swapchain.has_content && xr->view_state.should_render && count < XR_LAYERS_MAX) {
      // The layer is kept in the state because xr->layers stores only its address. Using the slot
      // index also lets the sort below recover the quad by pointer subtraction.
      XrCompositionLayerQuad* l = &xr->quad_layers[i];
      *l = {XR_TYPE_COMPOSITION_LAYER_QUAD};
      l->layerFlags = XR_COMPOSITION_LAYER_BLEND_TEXTURE_SOURCE_ALPHA_BIT;
      l->space = q->desc.head_locked ? xr->view_space : xr->frame_space;
      l->eyeVisibility = XR_EYE_VISIBILITY_BOTH;
      l->subImage.swapchain = q->swapchain.handle;
      l->subImage.imageRect = {{0, 0}, {q->desc.width, q->desc.height}};
      l->subImage.imageArrayIndex = 0;
      l->pose = {{q->pose[0], q->pose[1], q->pose[2], q->pose[3]}, {q->pose[4], q->pose[5], q->pose[6]}};
      l->size = {q->size[0], q->size[1]};
      u32 at = count++;
      // Stops at first, so layers added earlier keep their place. Orders 5, 2, 5 in slots 0, 1, 2
      // come out as slots 1, 0, 2.
      while (at > first && xr->quads[((const XrCompositionLayerQuad*)xr->layers[at - 1]) - xr->quad_layers].order > q->order) {
        xr->layers[at] = xr->layers[at - 1];
        at--;
      }
      xr->layers[at] = (const XrCompositionLayerBaseHeader*)l;
    }
  }
  for (XrQuad& q : xr->quads) q.submitted = 0;
  return count;
}
