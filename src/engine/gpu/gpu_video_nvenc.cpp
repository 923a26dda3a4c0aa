// The NVENC H.264 backend: the NVIDIA driver's encoder, loaded at run time from
// "libnvidia-encode.so.1" (API 12.1 or later), opened on the driver's CUDA device of the same
// physical GPU (matched by UUID). The encoder runs in synchronous mode; a submitted slot is encoded
// once its frame's fence has passed, in submission order: its NV12 bytes go into the slot's CUDA
// buffer, the buffer is mapped and encoded into the slot's bitstream buffer, which is locked without
// waiting when the packet is taken. High profile, no B-frames, an IDR only when asked with SPS and
// PPS in front of every IDR, BT.709 VUI. Without the NVIDIA driver the backend is unavailable.
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include "engine/gpu/gpu_internal.h"
#include "engine/gpu/gpu_video_internal.h"
#include "engine/gpu/gpu_video_nvenc_api.h"
#include "os/core/os_log.h"

namespace {

// Feeds captured NV12 surfaces to NVENC through CUDA memory. nvenc_open loads the libraries once
// per process state, opens a context and session, and prepares a device buffer, a registered input
// and a bitstream buffer for each surface. nvenc_submit only queues a slot; the encoding happens
// inside nvenc_poll or nvenc_wait, which run pump until the asked slot is done. nvenc_get_output
// then locks the bitstream, and nvenc_release_output has to follow before the slot is used again.
// A failure during encoding sets a sticky error that ends the session's useful life.
constexpr u32 NVENC_FENCE_WAIT_MS = 5000;

// Both driver libraries and their entry points, shared by all sessions. tried stays set after a
// failure, so a machine without the driver is probed and logged once.
struct NvencLibrary {
  u32 tried, loaded;
  void* module;
  void* cuda;
  nvenc::FunctionList api;
  nvenc::PFN_cuInit cuInit;
  nvenc::PFN_cuDeviceGetCount cuDeviceGetCount;
  nvenc::PFN_cuDeviceGet cuDeviceGet;
  nvenc::PFN_cuDeviceGetUuid cuDeviceGetUuid;
  nvenc::PFN_cuCtxCreate cuCtxCreate;
  nvenc::PFN_cuCtxDestroy cuCtxDestroy;
  nvenc::PFN_cuCtxPushCurrent cuCtxPushCurrent;
  nvenc::PFN_cuCtxPopCurrent cuCtxPopCurrent;
  nvenc::PFN_cuMemAlloc cuMemAlloc;
  nvenc::PFN_cuMemFree cuMemFree;
  nvenc::PFN_cuMemcpyHtoD cuMemcpyHtoD;
};
NvencLibrary g_nvenc;
const char* g_encode_path = "libnvidia-encode.so.1";
const char* g_cuda_path = "libcuda.so.1";

// Mirrors the encoder slot of the same index. Handles stay null until made, which is how
// nvenc_close knows what to undo.
struct NvencSlot {
  GpuResource* surface;
  u64 device_buffer;      // CUdeviceptr of the NV12 picture
  void* registered;       // the registered input
  void* mapped;           // the mapped input while an encode is in flight
  void* bitstream;        // the bitstream buffer
  u64 fence_value, frame;
  u32 force_keyframe;
  u32 encoded;            // the bitstream holds this slot's picture
  u32 locked;             // the bitstream is locked for the packet
};

struct NvencState {
  void* context;  // CUcontext
  void* session;
  u32 width, height;
  NvencSlot slots[GPU_VIDEO_MAX_SURFACES];
  u32 pending[GPU_VIDEO_MAX_SURFACES];  // submitted slots not yet encoded, oldest first
  u32 pending_head, pending_count;
  // Sticky: once set, submissions are refused and no more slots are encoded.
  u32 error;
};

NvencState* state_of(GpuVideoEncoderRecord* e) { return (NvencState*)e->backend_state; }

// Closes whatever is open and zeroes the record, tried included, so the next nvenc_load starts
// afresh. Failure paths that should not be repeated set tried again afterwards.
void unload(void) {
  if (g_nvenc.module) dlclose(g_nvenc.module);
  if (g_nvenc.cuda) dlclose(g_nvenc.cuda);
  g_nvenc = {};
}

// Looks up one symbol and stores it with the wanted type; false when the library does not export
// it.
template <typename T>
bool resolve(void* module, const char* name, T* out) {
  *out = (T)dlsym(module, name);
  return *out != nullptr;
}

// Leaves the library handle in g_nvenc even on failure, where the caller's unload closes it. The
// chain stops at the first missing symbol, so cuInit runs only when every entry point was found.
bool load_cuda(void) {
  NvencLibrary* l = &g_nvenc;
  l->cuda = dlopen(g_cuda_path, RTLD_NOW | RTLD_LOCAL);
  bool ok = l->cuda && resolve(l->cuda, "cuInit", &l->cuInit) && resolve(l->cuda, "cuDeviceGetCount", &l->cuDeviceGetCount) &&
            resolve(l->cuda, "cuDeviceGet", &l->cuDeviceGet) && resolve(l->cuda, "cuDeviceGetUuid", &l->cuDeviceGetUuid) &&
            resolve(l->cuda, "cuCtxCreate_v2", &l->cuCtxCreate) && resolve(l->cuda, "cuCtxDestroy_v2", &l->cuCtxDestroy) &&
            resolve(l->cuda, "cuCtxPushCurrent_v2", &l->cuCtxPushCurrent) &&
            resolve(l->cuda, "cuCtxPopCurrent_v2", &l->cuCtxPopCurrent) && resolve(l->cuda, "cuMemAlloc_v2", &l->cuMemAlloc) &&
            resolve(l->cuda, "cuMemFree_v2", &l->cuMemFree) && resolve(l->cuda, "cuMemcpyHtoD_v2", &l->cuMemcpyHtoD) &&
            l->cuInit(0) == 0;
  if (!ok) LOG_WARN("gpu", "video encode: NVENC unavailable (% is missing or does not start; no NVIDIA driver)", g_cuda_path);
  return ok;
}

// Returns the remembered answer after the first attempt. The encoder library is checked before
// CUDA is loaded, and any failure past the first dlopen closes what was opened.
bool nvenc_load(void) {
  if (g_nvenc.tried) return g_nvenc.loaded;
  g_nvenc.tried = 1;
  NvencLibrary* l = &g_nvenc;
  l->module = dlopen(g_encode_path, RTLD_NOW | RTLD_LOCAL);
  if (!l->module) {
    LOG_WARN("gpu", "video encode: NVENC unavailable (% not found; no NVIDIA driver)", g_encode_path);
    return false;
  }
  nvenc::PFN_GetMaxSupportedVersion max_version = nullptr;
  nvenc::PFN_CreateInstance create_instance = nullptr;
  u32 version = 0;
  if (!resolve(l->module, "NvEncodeAPIGetMaxSupportedVersion", &max_version) ||
      !resolve(l->module, "NvEncodeAPICreateInstance", &create_instance) || max_version(&version) != nvenc::SUCCESS) {
    LOG_WARN("gpu", "video encode: NVENC unavailable (the driver library has no usable entry points)");
    unload();
    g_nvenc.tried = 1;
    return false;
  }
  // The version packs the major number above four bits of minor, and the test refuses minor 0 too.
  // For major 12, 12 << 4 is 192: version 12.0 (192) is refused, 12.1 (193) passes.
  if (version <= ((nvenc::API_MAJOR << 4) | 0)) {
    LOG_WARN("gpu", "video encode: NVENC needs API %.% (driver 531.61+), the driver offers %.%", nvenc::API_MAJOR,
             nvenc::API_MINOR, version >> 4, version & 0xF);
    unload();
    g_nvenc.tried = 1;
    return false;
  }
  l->api.version = nvenc::FUNCTION_LIST_VER;
  // The function list has to carry its structure version before the call, and a list without the
  // session entry point counts as a failure.
  if (create_instance(&l->api) != nvenc::SUCCESS || !l->api.nvEncOpenEncodeSessionEx) {
    LOG_WARN("gpu", "video encode: NvEncodeAPICreateInstance failed");
    unload();
    g_nvenc.tried = 1;
    return false;
  }
  if (!load_cuda()) {
    unload();
    g_nvenc.tried = 1;
    return false;
  }
  l->loaded = 1;
  return true;
}

// Logs a failed NVENC call with the session's own words when it has any.
bool check(NvencState* s, nvenc::Status status, const char* step) {
  if (status == nvenc::SUCCESS) return true;
  // The driver's text belongs to a session, so a failure without one logs the status alone.
  const char* detail = s && s->session && g_nvenc.api.nvEncGetLastErrorString ? g_nvenc.api.nvEncGetLastErrorString(s->session) : nullptr;
  bool has = detail && detail[0];
  LOG_ERROR("gpu", "video encode: NVENC % failed (status %)%%", step, status, has ? ": " : "", has ? detail : "");
  return false;
}

// The CUDA device whose UUID is the Vulkan device's; -1 when none.
int find_cuda_device(void) {
  VkPhysicalDeviceIDProperties id = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES};
  // The ID structure is chained in, so the one query also fills deviceUUID.
  VkPhysicalDeviceProperties2 props = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &id};
  vkGetPhysicalDeviceProperties2(g_gpu->physical, &props);
  int count = 0;
  if (g_nvenc.cuDeviceGetCount(&count) != 0) return -1;
  for (int i = 0; i < count; i++) {
    int device = 0;
    u8 uuid[16];
    // CUDA's numbering need not follow Vulkan's, so the UUID decides. A device that cannot be
    // queried is passed over.
    if (g_nvenc.cuDeviceGet(&device, i) == 0 && g_nvenc.cuDeviceGetUuid(uuid, device) == 0 &&
        !memcmp(uuid, id.deviceUUID, 16))
      return device;
  }
  return -1;
}

// Makes the session's CUDA context current for a scope and pops it at the end. It pops only if the
// push succeeded, so a failed push does not remove a context that belongs to the caller.
struct ContextScope {
  explicit ContextScope(NvencState* s) : pushed(s->context && g_nvenc.cuCtxPushCurrent(s->context) == 0) {}
  ~ContextScope() {
    void* ignored = nullptr;
    if (pushed) g_nvenc.cuCtxPopCurrent(&ignored);
  }
  bool pushed;
};

bool nvenc_available(GpuVideoEncoderRecord*) { return nvenc_load(); }

// Undoes any stage of opening, so it also serves a session that failed half way. Inputs are
// unmapped before they are unregistered, and unregistered before their CUDA memory is freed; the
// session goes after its resources.
void nvenc_close(GpuVideoEncoderRecord* e) {
  NvencState* s = state_of(e);
  if (!s) return;
  {
    ContextScope scope(s);
    const nvenc::FunctionList& api = g_nvenc.api;
    for (NvencSlot& slot : s->slots) {
      if (s->session) {
        if (slot.mapped) api.nvEncUnmapInputResource(s->session, slot.mapped);
        if (slot.registered) api.nvEncUnregisterResource(s->session, slot.registered);
        if (slot.bitstream) api.nvEncDestroyBitstreamBuffer(s->session, slot.bitstream);
      }
      if (slot.device_buffer) g_nvenc.cuMemFree(slot.device_buffer);
    }
    if (s->session) api.nvEncDestroyEncoder(s->session);
  }
  // Outside the scope above, so the context is no longer pushed when it is destroyed.
  if (s->context) g_nvenc.cuCtxDestroy(s->context);
  free(s);
  e->backend_state = nullptr;
}

// Overrides the preset's configuration with the stream's own rules; settings not named here keep
// the preset's values.
void fill_config(GpuVideoEncoderRecord* e, nvenc::Config* c) {
  c->version = nvenc::CONFIG_VER;
  c->profileGUID = nvenc::H264_PROFILE_HIGH;
  c->gopLength = nvenc::INFINITE_GOPLENGTH;
  // A distance of 1 between P frames leaves no room for B-frames, so packets come out in
  // submission order.
  c->frameIntervalP = 1;
  nvenc::RcParams* rc = &c->rcParams;
  rc->rateControlMode = e->offline ? nvenc::RC_VBR : nvenc::RC_CBR;
  // Rates are in bits per second. At 8000 kbps the average is 8000000; the peak is the same for
  // live encoding and 16000000 offline. The VBV buffer holds one second at the average rate.
  rc->averageBitRate = e->kbps * 1000;
  rc->maxBitRate = e->kbps * (e->offline ? 2000 : 1000);
  rc->vbvBufferSize = e->kbps * 1000;
  rc->vbvInitialDelay = e->kbps * 1000;
  rc->enableLookahead = 0;
  rc->zeroReorderDelay = 1;
  nvenc::H264Config* h = &c->encodeCodecConfig.h264;
  h->outputAUD = 0;
  h->repeatSPSPPS = 1;
  h->level = 0;
  h->idrPeriod = nvenc::INFINITE_GOPLENGTH;
  h->sliceMode = 0;
  h->sliceModeData = 0;
  h->chromaFormatIDC = 1;
  nvenc::H264Vui* vui = &h->h264VUIParameters;
  vui->videoSignalTypePresentFlag = 1;
  vui->videoFormat = 5;
  vui->colourDescriptionPresentFlag = 1;
  // These describe the BT.709 conversion done by the capture; changing one without the other makes
  // players show wrong colours.
  vui->colourPrimaries = 1;
  vui->transferCharacteristics = 1;
  vui->colourMatrix = 1;
}

// Opens the session and makes the resources of each slot. It returns at the first failure without
// cleaning up, leaving the partial state for nvenc_close.
bool open_session(GpuVideoEncoderRecord* e, NvencState* s) {
  const nvenc::FunctionList& api = g_nvenc.api;
  int device = find_cuda_device();
  if (device < 0) {
    LOG_ERROR("gpu", "video encode: NVENC has no CUDA device for this GPU");
    return false;
  }
  if (g_nvenc.cuCtxCreate(&s->context, 0, device) != 0) {
    LOG_ERROR("gpu", "video encode: NVENC CUDA context creation failed");
    return false;
  }
  void* ignored = nullptr;
  // Creating a context also makes it current. It is popped here so that from now on only
  // ContextScope decides when it is current.
  g_nvenc.cuCtxPopCurrent(&ignored);
  ContextScope scope(s);
  nvenc::OpenSessionExParams open = {};
  open.version = nvenc::OPEN_SESSION_EX_VER;
  open.deviceType = nvenc::DEVICE_TYPE_CUDA;
  open.device = s->context;
  open.apiVersion = nvenc::API_VERSION;
  if (!check(s, api.nvEncOpenEncodeSessionEx(&open, &s->session), "session open (CUDA device)")) {
    // A failed open may still have written the handle; clearing it keeps nvenc_close from using
    // it.
    s->session = nullptr;
    return false;
  }
  int limit[2] = {0, 0};
  const u32 caps[2] = {nvenc::CAPS_WIDTH_MAX, nvenc::CAPS_HEIGHT_MAX};
  for (u32 i = 0; i < 2; i++) {
    nvenc::CapsParam q = {};
    q.version = nvenc::CAPS_PARAM_VER;
    q.capsToQuery = caps[i];
    if (!check(s, api.nvEncGetEncodeCaps(s->session, nvenc::CODEC_H264, &q, &limit[i]), "capability query")) return false;
  }
  // A limit reported as 0 is treated as unknown and not enforced.
  if (limit[0] > 0 && limit[1] > 0 && (e->width > (u32)limit[0] || e->height > (u32)limit[1])) {
    LOG_ERROR("gpu", "video encode: NVENC H.264 is limited to %x%, asked for %x%", limit[0], limit[1], e->width, e->height);
    return false;
  }
  nvenc::Guid preset = e->offline ? nvenc::PRESET_P2 : nvenc::PRESET_P3;
  u32 tuning = e->offline ? nvenc::TUNING_HIGH_QUALITY : nvenc::TUNING_LOW_LATENCY;
  nvenc::PresetConfig* pc = (nvenc::PresetConfig*)calloc(1, sizeof(nvenc::PresetConfig));
  if (!pc) return false;
  pc->version = nvenc::PRESET_CONFIG_VER;
  pc->presetCfg.version = nvenc::CONFIG_VER;
  bool ok = check(s, api.nvEncGetEncodePresetConfigEx(s->session, nvenc::CODEC_H264, preset, tuning, pc), "preset query");
  if (ok) {
    // Has to come after the preset query, which fills the same structure.
    fill_config(e, &pc->presetCfg);
    nvenc::InitializeParams init = {};
    init.version = nvenc::INITIALIZE_PARAMS_VER;
    init.encodeGUID = nvenc::CODEC_H264;
    init.presetGUID = preset;
    init.encodeWidth = init.darWidth = init.maxEncodeWidth = e->width;
    init.encodeHeight = init.darHeight = init.maxEncodeHeight = e->height;
    init.frameRateNum = e->fps;
    init.frameRateDen = 1;
    init.enableEncodeAsync = 0;
    // The driver chooses the picture types, so a picture is forced to be an IDR through its flags.
    init.enablePTD = 1;
    init.encodeConfig = &pc->presetCfg;
    init.tuningInfo = tuning;
    init.bufferFormat = nvenc::BUFFER_FORMAT_NV12;
    ok = check(s, api.nvEncInitializeEncoder(s->session, &init), "initialize");
  }
  // The initialize call reads the configuration through a pointer into this block, so it is freed
  // only afterwards.
  free(pc);
  if (!ok) return false;
  u64 picture_bytes = (u64)e->width * e->height * 3 / 2;
  // Counts the surfaces that really exist, so the capture's surfaces have to be made before the
  // session is opened.
  for (u32 i = 0; i < e->surfaces_created; i++) {
    NvencSlot* slot = &s->slots[i];
    slot->surface = e->slots[i].surface;
    if (g_nvenc.cuMemAlloc(&slot->device_buffer, picture_bytes) != 0) {
      // Reset so that nvenc_close does not free a buffer that was never allocated.
      slot->device_buffer = 0;
      LOG_ERROR("gpu", "video encode: NVENC input buffer (% bytes) allocation failed", picture_bytes);
      return false;
    }
    nvenc::RegisterResource reg = {};
    reg.version = nvenc::REGISTER_RESOURCE_VER;
    reg.resourceType = nvenc::INPUT_RESOURCE_CUDADEVICEPTR;
    reg.width = e->width;
    reg.height = e->height;
    // Rows are tightly packed, matching the capture's copy; the upload is then one straight copy
    // of the whole picture.
    reg.pitch = e->width;
    reg.resourceToRegister = (void*)(uintptr_t)slot->device_buffer;
    reg.bufferFormat = nvenc::BUFFER_FORMAT_NV12;
    reg.bufferUsage = nvenc::BUFFER_USAGE_INPUT_IMAGE;
    if (!check(s, api.nvEncRegisterResource(s->session, &reg), "input surface registration")) return false;
    slot->registered = reg.registeredResource;
    nvenc::CreateBitstreamBuffer out = {};
    out.version = nvenc::CREATE_BITSTREAM_BUFFER_VER;
    if (!check(s, api.nvEncCreateBitstreamBuffer(s->session, &out), "bitstream buffer creation")) return false;
    slot->bitstream = out.bitstreamBuffer;
  }
  return true;
}

bool nvenc_open(GpuVideoEncoderRecord* e) {
  if (!nvenc_load()) return false;
  NvencState* s = (NvencState*)calloc(1, sizeof(NvencState));
  if (!s) return false;
  // Stored before opening, so that nvenc_close can find the state if open_session fails.
  e->backend_state = s;
  s->width = e->width;
  s->height = e->height;
  return open_session(e, s);  // the core closes a half-way open
}

// Only queues the slot and copies what the encode will need; no NVENC call is made here. A slot's
// earlier output has to be released first.
bool nvenc_submit(GpuVideoEncoderRecord* e, u32 slot, u64 fence_value) {
  NvencState* s = state_of(e);
  if (s->error) return false;
  NvencSlot* n = &s->slots[slot];
  n->fence_value = fence_value;
  n->frame = e->slots[slot].frame;
  n->force_keyframe = e->slots[slot].force_keyframe;
  n->encoded = 0;
  // A ring push: in a ring of 8, with the head at 6 and 3 pending, the slot goes to (6 + 3) % 8 =
  // 1.
  s->pending[(s->pending_head + s->pending_count) % GPU_VIDEO_MAX_SURFACES] = slot;
  s->pending_count++;
  return true;
}

// Encodes the oldest pending slot: upload, map, encode.
bool encode_front(NvencState* s) {
  // The caller has already waited for the slot's fence, so the NV12 bytes are complete. The slot
  // leaves the queue only on success; after a failure pump sets the sticky error and does not try
  // it again.
  const nvenc::FunctionList& api = g_nvenc.api;
  u32 index = s->pending[s->pending_head];
  NvencSlot* n = &s->slots[index];
  const u8* bytes = gpu_video_surface_bytes(n->surface);
  ContextScope scope(s);
  // A surface without readable bytes becomes status -1 and takes the same path as a failed copy.
  int status = bytes ? g_nvenc.cuMemcpyHtoD(n->device_buffer, bytes, (size_t)s->width * s->height * 3 / 2) : -1;
  if (status != 0) {
    LOG_ERROR("gpu", "video encode: NVENC input upload failed (status %)", status);
    return false;
  }
  nvenc::MapInputResource map = {};
  map.version = nvenc::MAP_INPUT_RESOURCE_VER;
  map.registeredResource = n->registered;
  if (!check(s, api.nvEncMapInputResource(s->session, &map), "input map")) return false;
  // Kept before encoding, so the input is unmapped by nvenc_release_output or nvenc_close even if
  // the encode call fails.
  n->mapped = map.mappedResource;
  nvenc::PicParams pic = {};
  pic.version = nvenc::PIC_PARAMS_VER;
  pic.inputWidth = s->width;
  pic.inputHeight = s->height;
  pic.inputPitch = s->width;
  pic.encodePicFlags = n->force_keyframe ? (nvenc::PIC_FLAG_FORCEINTRA | nvenc::PIC_FLAG_FORCEIDR) : 0;
  // Carries the caller's frame number as the timestamp.
  pic.inputTimeStamp = n->frame;
  pic.inputBuffer = n->mapped;
  pic.outputBitstream = n->bitstream;
  pic.bufferFmt = nvenc::BUFFER_FORMAT_NV12;
  pic.pictureStruct = nvenc::PIC_STRUCT_FRAME;
  if (!check(s, api.nvEncEncodePicture(s->session, &pic), "encode")) return false;
  n->encoded = 1;
  s->pending_head = (s->pending_head + 1) % GPU_VIDEO_MAX_SURFACES;
  s->pending_count--;
  return true;
}

// Encodes pending slots in submission order up to `slot`, each once its frame's fence has passed
// (waiting up to `milliseconds` for each).
void pump(NvencState* s, u32 slot, u32 milliseconds) {
  // Slots ahead of the wanted one have to be encoded first, since later pictures are predicted
  // from earlier ones. With 2, 0, 1 pending and slot 0 wanted, it encodes 2 and 0 and leaves 1
  // queued.
  while (!s->error && !s->slots[slot].encoded && s->pending_count) {
    NvencSlot* front = &s->slots[s->pending[s->pending_head]];
    if (!gpu_video_wait_fence(front->fence_value, milliseconds)) {
      // With 0 ms an unfinished fence just means not yet; with a real wait it is an error.
      if (milliseconds) {
        LOG_ERROR("gpu", "video encode: NVENC frame % did not finish within % ms", front->frame, milliseconds);
        s->error = 1;
      }
      return;
    }
    if (!encode_front(s)) s->error = 1;
  }
}

bool nvenc_poll(GpuVideoEncoderRecord* e, u32 slot) {
  NvencState* s = state_of(e);
  pump(s, slot, 0);
  // An error also counts as ready, so a polling caller stops and learns of the failure from
  // nvenc_get_output.
  return s->slots[slot].encoded || s->error;
}

bool nvenc_wait(GpuVideoEncoderRecord* e, u32 slot, u32 milliseconds) {
  NvencState* s = state_of(e);
  // 0 asks for the default wait, since passing it on would make pump poll.
  pump(s, slot, milliseconds ? milliseconds : NVENC_FENCE_WAIT_MS);
  return s->slots[slot].encoded && !s->error;
}

// Hands out a pointer straight into the locked bitstream, without a copy. The packet's data is
// valid only until nvenc_release_output unlocks it.
bool nvenc_get_output(GpuVideoEncoderRecord* e, u32 slot, GpuVideoPacket* packet) {
  NvencState* s = state_of(e);
  NvencSlot* n = &s->slots[slot];
  if (s->error || !n->encoded) return false;
  ContextScope scope(s);
  nvenc::LockBitstream lock = {};
  lock.version = nvenc::LOCK_BITSTREAM_VER;
  lock.doNotWait = 1;
  lock.outputBitstream = n->bitstream;
  if (!check(s, g_nvenc.api.nvEncLockBitstream(s->session, &lock), "bitstream lock")) return false;
  // Set only after a successful lock, so that the release does not unlock a buffer that was never
  // locked.
  n->locked = 1;
  packet->data = (const u8*)lock.bitstreamBufferPtr;
  packet->size = lock.bitstreamSizeInBytes;
  packet->keyframe = lock.pictureType == nvenc::PIC_TYPE_IDR;
  return true;
}

// Unlocks the packet and unmaps the input, then clears the flags so the slot can be submitted
// again. It also works for a slot that was encoded but never locked.
void nvenc_release_output(GpuVideoEncoderRecord* e, u32 slot) {
  NvencState* s = state_of(e);
  NvencSlot* n = &s->slots[slot];
  ContextScope scope(s);
  if (n->locked) g_nvenc.api.nvEncUnlockBitstream(s->session, n->bitstream);
  if (n->mapped) g_nvenc.api.nvEncUnmapInputResource(s->session, n->mapped);
  n->mapped = nullptr;
  n->encoded = n->locked = 0;
}

}  // namespace

// Filled by position, so the entries have to follow the field order of GpuVideoEncoderBackend.
const GpuVideoEncoderBackend gpu_video_nvenc_backend = {
    GPU_VIDEO_ENCODER_NVENC, nvenc_available, nullptr, nvenc_open, nvenc_close, nvenc_submit,
    nvenc_poll, nvenc_wait, nvenc_get_output, nvenc_release_output,
};

// Sessions have to be closed first, because nvenc_close calls through the function table that this
// clears.
void gpu_video_nvenc_unload(void) { unload(); }

// Selects other library paths, with null restoring a default. The unload also clears the
// remembered load result, so the next open tries the new paths. The strings are kept by pointer
// and have to outlive their use.
void gpu_video_nvenc_set_libraries(const char* encode_path, const char* cuda_path) {
  unload();
  g_encode_path = encode_path ? encode_path : "libnvidia-encode.so.1";
  g_cuda_path = cuda_path ? cuda_path : "libcuda.so.1";
}
