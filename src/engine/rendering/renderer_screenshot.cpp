// The frame capture behind the engine's screenshot request: after the output's final pass the
// output image is copied into a readback buffer; once that frame's fence has passed the bytes
// (already sRGB-encoded) become an opaque PNG written atomically at the requested path. A capture
// that cannot get its memory is logged and dropped; the frame goes on.
#include <string.h>

#include "engine/gpu/gpu.h"
#include "engine/host/host_queries.h"
#include "engine/rendering/renderer_internal.h"
#include "lib/base/base_arena.h"
#include "lib/base/base_format.h"
#include "lib/base/base_string.h"
#include "lib/image/image.h"
#include "os/core/os_log.h"
#include "os/core/os_core.h"
#include "os/system/os_files.h"

static const char* RCH = "rendering";

namespace {

// The capture in flight (one at a time: the engine refuses a request while one is pending). Its
// memory (read-back pixels, the PNG and the encoder's scratch) is one block of its own, taken when
// the capture starts and given back when it ends, so captures never draw on the renderer's arena.
struct ScreenshotCapture {
  GpuBuffer buffer;
  u32 width, height;
  u32 frames_waited;
  u8* block;
  u64 block_size;
  char path[1024];
};

ScreenshotCapture g_capture;

// Frames a capture may wait for its read-back before it is given up.
constexpr u32 kMaxWaitFrames = 120;
// The PNG encoder's scratch beside its rows (its Huffman length tables take up to ~21 MiB; the
// pages are committed only when touched).
constexpr u64 kEncoderScratch = 32ull << 20;

void finish(RendererState* r) {
  (void)r;
  if (g_capture.buffer) gpu_destroy_buffer(g_capture.buffer);
  if (g_capture.block) os_mem_free(g_capture.block, g_capture.block_size);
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

u64 pixel_bytes() { return (u64)g_capture.width * g_capture.height * 4; }

// Encodes and writes the read-back pixels (the start of the capture's block); false when that
// failed (logged).
bool write_png() {
  u32 w = g_capture.width, h = g_capture.height;
  u8* pixels = g_capture.block;
  for (u64 i = 0; i < (u64)w * h; i++) pixels[i * 4 + 3] = 255;
  u64 bound = image_png_encode_bound(w, h);
  u64 offset = (pixel_bytes() + 63) & ~63ull;
  u8* png = g_capture.block + offset;
  offset = (offset + bound + 63) & ~63ull;
  // The encoder's scratch: an arena over the rest of the block (no growth, nothing tracked).
  Arena* scratch = arena_init_buffer(g_capture.block + offset, g_capture.block_size - offset, nullptr, 0);
  Allocator a;
  arena_allocator(&a, scratch);
  u64 length = image_png_encode(pixels, w, h, w * 4, 2, png, bound, &a);
  bool ok = length && os_write_file_atomic(g_capture.path, png, length, 0) == OS_ATOMIC_WRITTEN;
  if (!length) LOG_ERROR(RCH, "screenshot: the %x% frame could not be encoded", w, h);
  return ok;
}

void poll() {
  if (gpu_get_buffer_read(g_capture.buffer, 0, g_capture.block, (u32)pixel_bytes())) {
    if (write_png())
      LOG_INFO(RCH, "screenshot: wrote % (%x%)", g_capture.path, g_capture.width, g_capture.height);
    else
      LOG_ERROR(RCH, "screenshot: could not write %", g_capture.path);
    finish(nullptr);
    return;
  }
  if (++g_capture.frames_waited > kMaxWaitFrames) {
    LOG_ERROR(RCH, "screenshot: the frame for % was never read back; capture dropped", g_capture.path);
    finish(nullptr);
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
  g_capture.width = w, g_capture.height = h;
  // Pixels, the PNG and the encoder's scratch, each start 64-byte aligned.
  u64 size = ((pixel_bytes() + 63) & ~63ull) + ((image_png_encode_bound(w, h) + 63) & ~63ull) +
             ARENA_HEADER_SIZE + 16ull * w + kEncoderScratch;
  g_capture.block = (u8*)os_mem_alloc(size);
  if (!g_capture.block) {
    LOG_ERROR(RCH, "screenshot: no memory for the %x% frame (% bytes); % not written", w, h, size, g_capture.path);
    finish(r);
    return;
  }
  g_capture.block_size = size;
  GpuBufferDesc bd = {};
  bd.type = GPU_BUFFER_STORAGE;
  bd.usage = GPU_USAGE_GPU_WRITE;
  bd.size = w * h * 4;
  bd.allow_readback = 1;
  bd.label = "renderer: screenshot";
  g_capture.buffer = gpu_make_buffer(&bd);
  if (!g_capture.buffer || !gpu_queue_target_read(output, g_capture.buffer)) {
    LOG_ERROR(RCH, "screenshot: the output could not be copied for %", g_capture.path);
    finish(r);
  }
}

}  // namespace

void renderer_screenshot_step(RendererState* r) {
  if (g_capture.buffer) {
    poll();
    return;
  }
  const char* path = qx_screenshot_take();
  if (path) begin(r, path);
}
