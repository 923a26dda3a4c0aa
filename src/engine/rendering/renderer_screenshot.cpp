// The frame capture behind the engine's screenshot request: after the output's final pass the
// output image is copied into a readback buffer; once that frame's fence has passed the bytes
// (already sRGB-encoded) become an opaque PNG written atomically at the requested path.
#include <string.h>

#include "engine/gpu/gpu.h"
#include "engine/host/host_queries.h"
#include "engine/rendering/renderer_internal.h"
#include "lib/base/base_arena.h"
#include "lib/base/base_format.h"
#include "lib/base/base_string.h"
#include "lib/image/image.h"
#include "os/core/os_log.h"
#include "os/system/os_files.h"

static const char* RCH = "rendering";

namespace {

// The capture in flight (one at a time: the engine refuses a request while one is pending).
struct ScreenshotCapture {
  GpuBuffer buffer;
  u32 width, height;
  u32 frames_waited;
  char path[1024];
};

ScreenshotCapture g_capture;

// Frames a capture may wait for its read-back before it is given up.
constexpr u32 kMaxWaitFrames = 120;

void finish(RendererState* r) {
  (void)r;
  if (g_capture.buffer) gpu_destroy_buffer(g_capture.buffer);
  g_capture = {};
  qx_screenshot_done();
}

// The absolute form of `path` (relative paths name a place in the current folder).
void absolute_path(const char* path, char* out, u32 capacity) {
  char cwd[1024];
  if (path[0] == '/' || !os_current_dir(cwd, sizeof(cwd))) {
    cstr_copy(out, path, capacity);
    return;
  }
  while (path[0] == '.' && path[1] == '/') path += 2;
  format_textf(out, capacity, "%/%", cwd, path);
}

// Encodes and writes the read-back pixels; false when that failed (logged).
bool write_png(RendererState* r, u8* pixels) {
  u32 w = g_capture.width, h = g_capture.height;
  for (u64 i = 0; i < (u64)w * h; i++) pixels[i * 4 + 3] = 255;
  u64 bound = image_png_encode_bound(w, h);
  u8* png = (u8*)r->allocator.alloc(r->allocator.ctx, bound, 16, 0);
  Arena* scratch = ARENA_CREATE(64ull << 20, 1ull << 20);
  Allocator a;
  arena_allocator(&a, scratch);
  u64 length = png ? image_png_encode(pixels, w, h, w * 4, 2, png, bound, &a) : 0;
  arena_destroy(scratch);
  bool ok = length && os_write_file_atomic(g_capture.path, png, length, 0) == OS_ATOMIC_WRITTEN;
  if (png) r->allocator.free(r->allocator.ctx, png);
  if (!length) LOG_ERROR(RCH, "screenshot: the %x% frame could not be encoded", w, h);
  return ok;
}

void poll(RendererState* r) {
  u64 bytes = (u64)g_capture.width * g_capture.height * 4;
  u8* pixels = (u8*)r->allocator.alloc(r->allocator.ctx, bytes, 16, 0);
  if (!pixels) {
    LOG_ERROR(RCH, "screenshot: no memory for the %x% frame", g_capture.width, g_capture.height);
    finish(r);
    return;
  }
  if (gpu_get_buffer_read(g_capture.buffer, 0, pixels, (u32)bytes)) {
    if (write_png(r, pixels))
      LOG_INFO(RCH, "screenshot: wrote % (%x%)", g_capture.path, g_capture.width, g_capture.height);
    else
      LOG_ERROR(RCH, "screenshot: could not write %", g_capture.path);
    r->allocator.free(r->allocator.ctx, pixels);
    finish(r);
    return;
  }
  r->allocator.free(r->allocator.ctx, pixels);
  if (++g_capture.frames_waited > kMaxWaitFrames) {
    LOG_ERROR(RCH, "screenshot: the frame for % was never read back; capture dropped", g_capture.path);
    finish(r);
  }
}

void begin(RendererState* r, const char* path) {
  GpuRenderTarget output = (r->output_target >> 32) ? r->output_target : gpu_get_default_render_target();
  GpuExtent e = gpu_get_render_target_extent(output, 0);
  u32 w = (u32)e.width, h = (u32)e.height;
  absolute_path(path, g_capture.path, sizeof(g_capture.path));
  if (!w || !h || (u64)w * h * 4 > 0xFFFFFFFFull) {
    LOG_ERROR(RCH, "screenshot: the output has no image to capture for %", g_capture.path);
    finish(r);
    return;
  }
  GpuBufferDesc bd = {};
  bd.type = GPU_BUFFER_STORAGE;
  bd.usage = GPU_USAGE_GPU_WRITE;
  bd.size = w * h * 4;
  bd.allow_readback = 1;
  bd.label = "renderer: screenshot";
  g_capture.buffer = gpu_make_buffer(&bd);
  g_capture.width = w, g_capture.height = h;
  if (!g_capture.buffer || !gpu_queue_target_read(output, g_capture.buffer)) {
    LOG_ERROR(RCH, "screenshot: the output could not be copied for %", g_capture.path);
    finish(r);
  }
}

}  // namespace

void renderer_screenshot_step(RendererState* r) {
  if (g_capture.buffer) {
    poll(r);
    return;
  }
  const char* path = qx_screenshot_take();
  if (path) begin(r, path);
}
