// The software H.264 backend: libx264, loaded at run time (so the program starts without it),
// one worker thread per encoder. A submitted slot waits (at most 5000 ms, longer on a software
// device) for its frame's fence, then its NV12 bytes are encoded: High profile, no B-frames, an
// IDR only when asked, Annex B with SPS and PPS before every IDR, BT.709 limited range.
// Both kinds: the veryfast preset with zero latency (an offline recording favours speed over
// quality, as the hardware encoders are asked to, and has no lookahead, so that every picture
// comes out before the next one goes in). Realtime: ABR with VBV max rate and buffer = kbps;
// offline: max rate 2 x kbps.
#include <dlfcn.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

extern "C" {
#include <x264.h>
}

#include "engine/gpu/gpu_internal.h"
#include "engine/gpu/gpu_video_internal.h"
#include "os/core/os_core.h"
#include "os/core/os_log.h"

namespace {

constexpr u32 X264_FENCE_WAIT_MS = 5000;
constexpr u32 X264_HEADERS_MAX = 4096;
#define X264_STRINGIFY2(x) #x
// Two steps are needed because # does not expand its argument: X264_STRINGIFY2(X264_BUILD) alone
// would give the text "X264_BUILD" instead of the number.
#define X264_STRINGIFY(x) X264_STRINGIFY2(x)
const char* const kLibraryName = "libx264.so." X264_STRINGIFY(X264_BUILD);
// x264 puts its build number in the name of the open function. With a header of build 164 this is
// x264_encoder_open_164 in libx264.so.164, so only a library with the same structure layouts as
// the header is accepted.
const char* const kOpenSymbol = "x264_encoder_open_" X264_STRINGIFY(X264_BUILD);

// The decltype members take their signatures from x264.h without linking against the library,
// since the operand is not evaluated.
struct X264Library {
  u32 tried, loaded;
  void* module;
  decltype(&x264_param_default_preset) param_default_preset;
  decltype(&x264_param_apply_profile) param_apply_profile;
  decltype(&x264_encoder_open) encoder_open;
  decltype(&x264_encoder_encode) encoder_encode;
  decltype(&x264_encoder_headers) encoder_headers;
  decltype(&x264_encoder_close) encoder_close;
  decltype(&x264_picture_init) picture_init;
};
X264Library g_x264;

// Loads the library once and remembers the result, failure included: later calls return the stored
// answer without searching or logging again. After a success the library stays loaded.
bool x264_load(void) {
  if (g_x264.tried) return g_x264.loaded;
  g_x264.tried = 1;
  g_x264.module = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (!g_x264.module) {
    LOG_WARN("gpu", "video encode: x264 unavailable (% not found)", kLibraryName);
    return false;
  }
  X264Library* l = &g_x264;
  l->param_default_preset = (decltype(l->param_default_preset))dlsym(l->module, "x264_param_default_preset");
  l->param_apply_profile = (decltype(l->param_apply_profile))dlsym(l->module, "x264_param_apply_profile");
  l->encoder_open = (decltype(l->encoder_open))dlsym(l->module, kOpenSymbol);
  l->encoder_encode = (decltype(l->encoder_encode))dlsym(l->module, "x264_encoder_encode");
  l->encoder_headers = (decltype(l->encoder_headers))dlsym(l->module, "x264_encoder_headers");
  l->encoder_close = (decltype(l->encoder_close))dlsym(l->module, "x264_encoder_close");
  l->picture_init = (decltype(l->picture_init))dlsym(l->module, "x264_picture_init");
  if (!l->param_default_preset || !l->param_apply_profile || !l->encoder_open || !l->encoder_encode ||
      !l->encoder_headers || !l->encoder_close || !l->picture_init) {
    LOG_WARN("gpu", "video encode: x264 unavailable (% lacks the entry points)", kLibraryName);
    dlclose(l->module);
    *l = {};
    // The reset above also cleared this flag; without setting it again, each later call would
    // repeat the load and the warning.
    l->tried = 1;
    return false;
  }
  l->loaded = 1;
  return true;
}

// The first three fields are written by x264_submit, the results by take_picture. encode_slot
// reads the inputs without the lock, so a slot must not be submitted again while it is queued or
// being encoded.
struct X264Slot {
  u64 fence_value, frame;
  u32 force_keyframe;
  // Allocated in x264_open, reused for each picture of this slot and freed in x264_close.
  u8* packet;
  u32 size, ready, keyframe;
};

// Shared between the caller's thread and the worker. The mutex guards the input ring, the slot
// results, error and stop; the encoder itself is used by the worker alone once that has started.
struct X264State {
  x264_t* encoder;
  u32 width, height;
  X264Slot slots[GPU_VIDEO_MAX_SURFACES];
  u32 packet_capacity;
  u8 headers[X264_HEADERS_MAX];  // SPS and PPS with start codes
  u32 headers_size;
  // Borrowed from the encoder record; x264_close does not free them.
  GpuResource* surfaces[GPU_VIDEO_MAX_SURFACES];
  OsThread* worker;
  OsMutex* mutex;
  OsCond* input_cond;   // new input or stop
  OsCond* output_cond;  // output or error
  // Ring of slot numbers in submission order. It has one place per possible slot, so it cannot
  // overflow as long as a slot is queued at most once.
  u32 input[GPU_VIDEO_MAX_SURFACES];
  u32 input_head, input_count;
  u32 error, stop;
};

// Null before x264_open and after x264_close. Only x264_close checks for that; the other calls
// need an open encoder.
X264State* state_of(GpuVideoEncoderRecord* e) { return (X264State*)e->backend_state; }

// Under the lock: the error flag, logged by the caller.
void set_error(X264State* s) {
  // Nothing clears this again: after one failure the encoder refuses new input and output until it
  // is closed. The broadcast wakes a waiter whose picture will now not come.
  s->error = 1;
  os_cond_broadcast(s->output_cond);
}

// NAL unit types present in an Annex-B buffer (bit t set for type t).
u32 nal_types(const u8* p, u32 size) {
  u32 types = 0;
  // Four-byte start codes are found too, through their last three bytes: in 00 00 00 01 65 the
  // match is at i = 1 and 0x65 & 0x1F gives type 5. A buffer shorter than 4 bytes gives 0.
  for (u32 i = 0; i + 3 < size; i++)
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) types |= 1u << (p[i + 3] & 0x1F);
  return types;
}

// Stores one picture's bytes in the slot (the SPS/PPS put in front of an IDR that lacks them).
void take_picture(X264State* s, u32 slot, const u8* data, u32 size) {
  // Type 5 is an IDR slice and type 7 an SPS. As b_repeat_headers makes x264 write the headers
  // itself, the prefix is normally 0 and the stored copy is a fallback.
  u32 types = nal_types(data, size);
  bool idr = (types >> 5) & 1;
  u32 prefix = (idr && !((types >> 7) & 1)) ? s->headers_size : 0;
  os_mutex_lock(s->mutex);
  X264Slot* out = &s->slots[slot];
  // Summed in 64 bits so a huge size cannot wrap past the check. On overflow the slot stays
  // unready and the whole encoder goes into the error state, rather than handing out a cut
  // picture.
  if ((u64)prefix + size > s->packet_capacity) {
    LOG_ERROR("gpu", "video encode: a % byte picture overflows the % byte packet buffer", prefix + size, s->packet_capacity);
    set_error(s);
  } else {
    memcpy(out->packet, s->headers, prefix);
    // The bytes have to be copied because x264 owns them and reuses the memory at the next encode
    // call.
    memcpy(out->packet + prefix, data, size);
    out->size = prefix + size;
    out->keyframe = idr;
    out->ready = 1;
    os_cond_broadcast(s->output_cond);
  }
  os_mutex_unlock(s->mutex);
}

void encode_slot(X264State* s, u32 slot) {
  X264Slot* in = &s->slots[slot];
  // Waits without holding the mutex, so submitting and polling go on meanwhile. The surface must
  // not be read before the fence, as the frame's copy into it may still be running.
  if (!gpu_video_wait_fence(in->fence_value, X264_FENCE_WAIT_MS)) {
    LOG_ERROR("gpu", "video encode: frame % never reached the readback", in->frame);
    os_mutex_lock(s->mutex);
    set_error(s);
    os_mutex_unlock(s->mutex);
    return;
  }
  const u8* nv12 = gpu_video_surface_bytes(s->surfaces[slot]);
  x264_picture_t pic, out;
  g_x264.picture_init(&pic);
  pic.img.i_csp = X264_CSP_NV12;
  pic.img.i_plane = 2;
  pic.img.plane[0] = (u8*)nv12;
  pic.img.i_stride[0] = (int)s->width;
  // The interleaved chroma follows the luma directly, with no row padding: at 1920x1080 it starts
  // at byte 2073600 and uses the same stride of 1920.
  pic.img.plane[1] = (u8*)nv12 + (u64)s->width * s->height;
  pic.img.i_stride[1] = (int)s->width;
  // The time base is 1/fps, so the frame number serves as the timestamp; x264 expects it to rise
  // from picture to picture.
  pic.i_pts = (i64)in->frame;
  pic.i_type = in->force_keyframe ? X264_TYPE_IDR : X264_TYPE_AUTO;
  x264_nal_t* nals = nullptr;
  int count = 0;
  // A surface without readable bytes becomes -1 and takes the same failure path as an x264 error.
  int bytes = nv12 ? g_x264.encoder_encode(s->encoder, &nals, &count, &pic, &out) : -1;
  // Zero bytes would mean x264 kept the picture back. That counts as a failure too, because the
  // output belongs to this slot and a later picture would land in the wrong one.
  if (bytes <= 0 || count <= 0) {
    LOG_ERROR("gpu", "video encode: x264 (software) did not encode frame % (%)", in->frame, bytes);
    os_mutex_lock(s->mutex);
    set_error(s);
    os_mutex_unlock(s->mutex);
    return;
  }
  take_picture(s, slot, nals[0].p_payload, (u32)bytes);  // the payloads are contiguous
}

void x264_worker(void* user) {
  X264State* s = (X264State*)user;
  for (;;) {
    os_mutex_lock(s->mutex);
    while (s->input_count == 0 && !s->stop) os_cond_wait(s->input_cond, s->mutex, 0);
    // Stop alone does not end the loop: pictures still queued are taken first, and the thread
    // leaves only once the ring is empty.
    if (s->input_count == 0) {
      os_mutex_unlock(s->mutex);
      return;
    }
    u32 slot = s->input[s->input_head];
    s->input_head = (s->input_head + 1) % GPU_VIDEO_MAX_SURFACES;
    s->input_count--;
    bool error = s->error != 0;
    os_mutex_unlock(s->mutex);
    // After an error the queued slots are still removed but not encoded, so a close does not sit
    // through a fence wait for each of them.
    if (!error) encode_slot(s, slot);
  }
}

bool x264_configure(X264State* s, GpuVideoEncoderRecord* e, x264_param_t* p) {
  // Has to come first, since it fills the whole structure and would overwrite the settings below.
  if (g_x264.param_default_preset(p, "veryfast", "zerolatency") < 0) return false;
  p->i_width = (int)e->width;
  p->i_height = (int)e->height;
  p->i_csp = X264_CSP_NV12;
  p->i_fps_num = e->fps;
  p->i_fps_den = 1;
  p->i_timebase_num = 1;
  p->i_timebase_den = e->fps;
  p->i_keyint_max = X264_KEYINT_MAX_INFINITE;
  p->i_keyint_min = 1;
  p->i_scenecut_threshold = 0;  // IDR pictures only when the caller asks
  p->i_bframe = 0;
  p->b_annexb = 1;
  p->b_repeat_headers = 1;
  p->b_aud = 0;
  p->i_log_level = X264_LOG_ERROR;
  p->vui.i_colorprim = 1;
  p->vui.i_transfer = 1;
  p->vui.i_colmatrix = 1;
  p->vui.b_fullrange = 0;
  p->rc.i_rc_method = X264_RC_ABR;
  p->rc.i_bitrate = (int)e->kbps;
  // At 8000 kbps, realtime is capped at 8000 and offline at 16000. The buffer is 8000 kbit in both
  // cases, which is one second at the realtime cap and half a second at the offline one.
  p->rc.i_vbv_max_bitrate = (int)(e->offline ? 2 * e->kbps : e->kbps);
  p->rc.i_vbv_buffer_size = (int)e->kbps;
  // Lookahead, and the macroblock tree that depends on it, would hold pictures back and break the
  // one-in, one-out rule encode_slot relies on.
  p->rc.i_lookahead = 0;
  p->rc.b_mb_tree = 0;
  p->i_sync_lookahead = 0;
  // Comes last because it checks and limits the finished settings to what High profile permits.
  return g_x264.param_apply_profile(p, "high") >= 0;
}

bool x264_available(GpuVideoEncoderRecord*) { return x264_load(); }

// Also cleans up after a failed x264_open: the state starts zeroed, so whatever was not created is
// null and skipped. Calling it twice is harmless because backend_state is cleared.
void x264_close(GpuVideoEncoderRecord* e) {
  X264State* s = state_of(e);
  if (!s) return;
  if (s->worker) {
    os_mutex_lock(s->mutex);
    s->stop = 1;
    os_cond_broadcast(s->input_cond);
    os_mutex_unlock(s->mutex);
    // The worker uses the encoder, the packets and the mutex, so it must have ended before any of
    // them is released.
    os_thread_join(s->worker, 0);
  }
  if (s->encoder) g_x264.encoder_close(s->encoder);
  if (s->output_cond) os_cond_destroy(s->output_cond);
  if (s->input_cond) os_cond_destroy(s->input_cond);
  if (s->mutex) os_mutex_destroy(s->mutex);
  for (X264Slot& slot : s->slots) free(slot.packet);
  free(s);
  e->backend_state = nullptr;
}

// After the state is allocated, a failure returns at once and leaves the partly built state in
// backend_state, where x264_close finds it.
bool x264_open(GpuVideoEncoderRecord* e) {
  if (!x264_load()) return false;
  X264State* s = (X264State*)calloc(1, sizeof(X264State));
  if (!s) return false;
  e->backend_state = s;
  for (u32 i = 0; i < e->surfaces; i++) s->surfaces[i] = e->slots[i].surface;
  s->width = e->width;
  s->height = e->height;
  // Rounds the raw NV12 size up to 64 KiB after adding another 64 KiB, leaving room for headers
  // and incompressible pictures: 1920x1080 is 3110400 bytes and gets 3211264.
  s->packet_capacity = (u32)(((u64)e->width * e->height * 3 / 2 + 0x1FFFF) & ~0xFFFFull);
  for (u32 i = 0; i < e->surfaces; i++) {
    s->slots[i].packet = (u8*)malloc(s->packet_capacity);
    if (!s->slots[i].packet) return false;
  }
  x264_param_t param;
  if (!x264_configure(s, e, &param)) {
    LOG_ERROR("gpu", "video encode: x264 (software) settings were refused");
    return false;
  }
  s->encoder = g_x264.encoder_open(&param);
  if (!s->encoder) {
    LOG_ERROR("gpu", "video encode: x264 (software) did not open for %x% at % fps", e->width, e->height, e->fps);
    return false;
  }
  x264_nal_t* nals = nullptr;
  int count = 0;
  int bytes = g_x264.encoder_headers(s->encoder, &nals, &count);
  for (int i = 0; i < count && bytes > 0; i++) {
    // x264 also returns an SEI message here, which is not needed in front of an IDR. If no headers
    // come back, headers_size stays 0 and nothing is prefixed.
    if (nals[i].i_type != NAL_SPS && nals[i].i_type != NAL_PPS) continue;
    if (s->headers_size + (u32)nals[i].i_payload > X264_HEADERS_MAX) break;
    memcpy(s->headers + s->headers_size, nals[i].p_payload, (u32)nals[i].i_payload);
    s->headers_size += (u32)nals[i].i_payload;
  }
  s->mutex = os_mutex_create();
  s->input_cond = os_cond_create();
  s->output_cond = os_cond_create();
  if (!s->mutex || !s->input_cond || !s->output_cond) return false;
  // Started last, since the thread uses the encoder, mutex and conditions straight away.
  s->worker = os_thread_start(x264_worker, s);
  if (!s->worker) return false;
  os_thread_set_name(s->worker, "video-encode-x264");
  return true;
}

// Queues the slot and returns without waiting. False means an earlier picture failed and this one
// was not queued.
bool x264_submit(GpuVideoEncoderRecord* e, u32 slot, u64 fence_value) {
  X264State* s = state_of(e);
  os_mutex_lock(s->mutex);
  bool ok = !s->error;
  if (ok) {
    X264Slot* in = &s->slots[slot];
    in->fence_value = fence_value;
    in->frame = e->slots[slot].frame;
    in->force_keyframe = e->slots[slot].force_keyframe;
    in->ready = 0;
    in->size = 0;
    // Writes behind the newest entry, wrapping at the end: with 4 places, head 3 and count 2, the
    // slot goes to index 1.
    s->input[(s->input_head + s->input_count) % GPU_VIDEO_MAX_SURFACES] = slot;
    s->input_count++;
    os_cond_broadcast(s->input_cond);
  }
  os_mutex_unlock(s->mutex);
  return ok;
}

bool x264_poll(GpuVideoEncoderRecord* e, u32 slot) {
  X264State* s = state_of(e);
  os_mutex_lock(s->mutex);
  // An error counts as done so that a polling caller stops waiting; x264_get_output then reports
  // the failure.
  bool done = s->slots[slot].ready || s->error;
  os_mutex_unlock(s->mutex);
  return done;
}

// Returns false on a timeout as well as on an error; after a timeout the picture may still arrive
// and can be waited for again.
bool x264_wait(GpuVideoEncoderRecord* e, u32 slot, u32 milliseconds) {
  X264State* s = state_of(e);
  u64 deadline = (os_time_ns() / 1000) + (u64)gpu_video_wait_budget_ms(milliseconds) * 1000;
  os_mutex_lock(s->mutex);
  // The condition is shared by all slots, so a wake-up may be for another one; the loop checks
  // this slot again and waits only for the time left.
  while (!s->slots[slot].ready && !s->error) {
    u64 now = (os_time_ns() / 1000);
    if (now >= deadline) break;
    u64 left = deadline - now;
    // Times are in microseconds. The wait is at least 1000, so it can run past the deadline by
    // just under a millisecond.
    os_cond_wait(s->output_cond, s->mutex, left < 1000 ? 1000 : left);
  }
  bool ready = s->slots[slot].ready && !s->error;
  os_mutex_unlock(s->mutex);
  return ready;
}

// Hands out a pointer into the slot's own buffer, not a copy. It stays good until the slot is
// submitted again or the encoder is closed; on false, packet is left untouched.
bool x264_get_output(GpuVideoEncoderRecord* e, u32 slot, GpuVideoPacket* packet) {
  X264State* s = state_of(e);
  os_mutex_lock(s->mutex);
  X264Slot* out = &s->slots[slot];
  bool ok = !s->error && out->ready && out->size;
  if (ok) {
    packet->data = out->packet;
    packet->size = out->size;
    packet->keyframe = out->keyframe;
  }
  os_mutex_unlock(s->mutex);
  return ok;
}

// Only marks the slot empty; the buffer is kept for the next picture.
void x264_release_output(GpuVideoEncoderRecord* e, u32 slot) {
  X264State* s = state_of(e);
  os_mutex_lock(s->mutex);
  s->slots[slot].ready = 0;
  s->slots[slot].size = 0;
  os_mutex_unlock(s->mutex);
}

}  // namespace

// The entries are matched by position, so their order has to follow the declaration of
// GpuVideoEncoderBackend.
const GpuVideoEncoderBackend gpu_video_x264_backend = {
    GPU_VIDEO_ENCODER_SOFTWARE, x264_available, nullptr, x264_open, x264_close, x264_submit,
    x264_poll, x264_wait, x264_get_output, x264_release_output,
};
