// A stand-in for the NVIDIA encode and CUDA driver libraries, loaded by the NVENC backend in the
// tests: it offers the API version the test sets, answers the size limits the test sets, keeps the
// settings it was initialised with, and "encodes" a picture into a few NAL units (SPS and PPS in
// front of an IDR when repeated headers are on) whose slice carries the picture's first luma byte.
#include <stdlib.h>
#include <string.h>

#include "engine/gpu/gpu_video_nvenc_api.h"

using namespace nvenc;

namespace {

struct Fake {
  uint32_t version = 0xC1;
  int width_max = 4096, height_max = 4096;
  uint8_t uuid[16] = {};
  Config config;
  InitializeParams init;
  uint32_t sessions_open, registered, buffers, contexts;
};
// Static storage zeroes the counters that have no initialiser. The whole library shares this one
// record, so two sessions would overwrite each other's settings.
Fake g;

struct Bitstream {
  uint8_t bytes[64];
  uint32_t size, type;
  uint64_t frame;
  // Set between lock and unlock; meanwhile encode and a second lock on the same buffer are
  // refused.
  int locked;
};
// The handle given out by map_input. It borrows the picture's address and does not own the pixels.
struct Mapped {
  const uint8_t* picture;
};

// Refuses a call whose struct version, device type, device or API version is wrong. The session
// handle is the address of g, and the other entry points ignore the handle they are given.
Status open_session(OpenSessionExParams* p, void** encoder) {
  if (p->version != OPEN_SESSION_EX_VER || p->deviceType != DEVICE_TYPE_CUDA || !p->device || p->apiVersion != API_VERSION)
    return 8;  // invalid parameter
  g.sessions_open++;
  *encoder = &g;
  return SUCCESS;
}
// Any capability other than the two size limits is answered with 0.
Status get_caps(void*, Guid, CapsParam* q, int* value) {
  *value = q->capsToQuery == CAPS_WIDTH_MAX ? g.width_max : q->capsToQuery == CAPS_HEIGHT_MAX ? g.height_max : 0;
  return SUCCESS;
}
// Fills in just these two fields and leaves the rest of the struct as the caller passed it. A
// caller that wants another GOP length or frame interval must overwrite them before initialize,
// which records what it receives.
Status preset_config(void*, Guid, Guid, uint32_t, PresetConfig* pc) {
  pc->presetCfg.gopLength = 250;
  pc->presetCfg.frameIntervalP = 3;
  return SUCCESS;
}
Status initialize(void*, InitializeParams* p) {
  if (p->version != INITIALIZE_PARAMS_VER || !p->encodeConfig) return 8;
  g.init = *p;
  // Copied by value because g.init keeps only the caller's encodeConfig pointer, which may no
  // longer be valid when the test asks for the state.
  g.config = *p->encodeConfig;
  return SUCCESS;
}
Status create_bitstream(void*, CreateBitstreamBuffer* b) {
  // Zeroed memory means a new buffer starts empty and unlocked, as encode and lock require.
  b->bitstreamBuffer = calloc(1, sizeof(Bitstream));
  g.buffers++;
  return SUCCESS;
}
Status destroy_bitstream(void*, void* b) {
  free(b);
  g.buffers--;
  return SUCCESS;
}
Status register_resource(void*, RegisterResource* r) {
  if (r->resourceType != INPUT_RESOURCE_CUDADEVICEPTR || r->bufferFormat != BUFFER_FORMAT_NV12) return 8;
  // The handle is the device pointer itself, so nothing is allocated and unregistering only lowers
  // the count.
  r->registeredResource = r->resourceToRegister;
  g.registered++;
  return SUCCESS;
}
Status unregister_resource(void*, void*) {
  g.registered--;
  return SUCCESS;
}
Status map_input(void*, MapInputResource* m) {
  // Each mapping is its own allocation, which unmap_input frees; the picture must stay allocated
  // until encode has read it.
  Mapped* mapped = (Mapped*)malloc(sizeof(Mapped));
  mapped->picture = (const uint8_t*)m->registeredResource;
  m->mappedResource = mapped;
  return SUCCESS;
}
Status unmap_input(void*, void* m) {
  free(m);
  return SUCCESS;
}
// Appends a four-byte start code and the NAL unit at b->size, without a bounds check. The longest
// output, from encode, is 9 + 8 + 6 = 23 of the 64 bytes.
void put_nal(Bitstream* b, const uint8_t* nal, uint32_t n) {
  const uint8_t start[4] = {0, 0, 0, 1};
  memcpy(b->bytes + b->size, start, 4);
  memcpy(b->bytes + b->size + 4, nal, n);
  b->size += 4 + n;
}
Status encode(void*, PicParams* p) {
  Bitstream* b = (Bitstream*)p->outputBitstream;
  const Mapped* m = (const Mapped*)p->inputBuffer;
  if (!b || !m || p->version != PIC_PARAMS_VER || b->locked) return 8;
  // Only the force flag makes an IDR; the recorded GOP length is not consulted, so even a first
  // picture without the flag becomes a 0x41 slice.
  bool idr = (p->encodePicFlags & PIC_FLAG_FORCEIDR) != 0;
  // Restarts the buffer, so it can be reused for picture after picture.
  b->size = 0;
  if (idr && g.config.encodeCodecConfig.h264.repeatSPSPPS) {
    const uint8_t sps[] = {0x67, 0x64, 0x00, 0x1f, 0xac};
    const uint8_t pps[] = {0x68, 0xee, 0x3c, 0x80};
    put_nal(b, sps, sizeof sps);
    put_nal(b, pps, sizeof pps);
  }
  // The picture pointer is host memory here, so its first byte can be read directly. An IDR with
  // first luma 0x80 and no repeated headers gives 00 00 00 01 65 80, size 6.
  const uint8_t slice[] = {(uint8_t)(idr ? 0x65 : 0x41), m->picture[0]};
  put_nal(b, slice, sizeof slice);
  b->type = idr ? (uint32_t)PIC_TYPE_IDR : 0u;
  // Handed back by lock as outputTimeStamp, which lets the caller match output to input.
  b->frame = p->inputTimeStamp;
  return SUCCESS;
}
// Accepts only non-blocking locks. The caller gets a pointer into the buffer itself, not a copy,
// and its contents hold until unlock because encode refuses a locked buffer.
Status lock(void*, LockBitstream* l) {
  Bitstream* b = (Bitstream*)l->outputBitstream;
  if (l->version != LOCK_BITSTREAM_VER || !l->doNotWait || b->locked) return 8;
  b->locked = 1;
  l->bitstreamBufferPtr = b->bytes;
  l->bitstreamSizeInBytes = b->size;
  l->pictureType = b->type;
  l->outputTimeStamp = b->frame;
  return SUCCESS;
}
Status unlock(void*, void* buffer) {
  ((Bitstream*)buffer)->locked = 0;
  return SUCCESS;
}
Status destroy(void*) {
  // Only the session count drops; buffers and registrations left behind still show in
  // fake_nvenc_state.
  g.sessions_open--;
  return SUCCESS;
}
const char* last_error(void*) { return "fake driver"; }

}  // namespace

extern "C" {

// The values last until the next call. Live counts and recorded settings are not reset.
__attribute__((visibility("default"))) void fake_nvenc_setup(uint32_t version, int width_max, int height_max,
                                                            const uint8_t uuid[16]) {
  g.version = version;
  g.width_max = width_max;
  g.height_max = height_max;
  memcpy(g.uuid, uuid, 16);
}
// What the encoder was initialised with, and the objects still alive (sessions, registrations,
// bitstream buffers, CUDA contexts).
__attribute__((visibility("default"))) void fake_nvenc_state(Config* config, InitializeParams* init, uint32_t live[4]) {
  *config = g.config;
  *init = g.init;
  live[0] = g.sessions_open;
  live[1] = g.registered;
  live[2] = g.buffers;
  live[3] = g.contexts;
}

__attribute__((visibility("default"))) Status NvEncodeAPIGetMaxSupportedVersion(uint32_t* version) {
  *version = g.version;
  return SUCCESS;
}
__attribute__((visibility("default"))) Status NvEncodeAPICreateInstance(FunctionList* f) {
  // A table of another version is refused before any entry is written. Entries not assigned below
  // keep the caller's values.
  if (f->version != FUNCTION_LIST_VER) return 15;  // invalid version
  f->nvEncOpenEncodeSessionEx = open_session;
  f->nvEncGetEncodeCaps = get_caps;
  f->nvEncGetEncodePresetConfigEx = preset_config;
  f->nvEncInitializeEncoder = initialize;
  f->nvEncCreateBitstreamBuffer = create_bitstream;
  f->nvEncDestroyBitstreamBuffer = destroy_bitstream;
  f->nvEncRegisterResource = register_resource;
  f->nvEncUnregisterResource = unregister_resource;
  f->nvEncMapInputResource = map_input;
  f->nvEncUnmapInputResource = unmap_input;
  f->nvEncEncodePicture = encode;
  f->nvEncLockBitstream = lock;
  f->nvEncUnlockBitstream = unlock;
  f->nvEncDestroyEncoder = destroy;
  f->nvEncGetLastErrorString = last_error;
  return SUCCESS;
}

// CUDA: two devices, the second one with the UUID the test set; memory is host memory.
__attribute__((visibility("default"))) int cuInit(unsigned) { return 0; }
__attribute__((visibility("default"))) int cuDeviceGetCount(int* count) {
  *count = 2;
  return 0;
}
__attribute__((visibility("default"))) int cuDeviceGet(int* device, int ordinal) {
  *device = ordinal;
  return 0;
}
__attribute__((visibility("default"))) int cuDeviceGetUuid(uint8_t uuid[16], int device) {
  // Device 0 reports a filler UUID, so a caller matching by UUID has to look past the first
  // device.
  if (device == 1) memcpy(uuid, g.uuid, 16);
  else memset(uuid, 0xEE, 16);
  return 0;
}
__attribute__((visibility("default"))) int cuCtxCreate_v2(void** context, unsigned, int device) {
  // Picking the wrong device therefore fails here instead of passing unnoticed.
  if (device != 1) return 101;  // the test's GPU is the second device
  *context = &g.contexts;
  g.contexts++;
  return 0;
}
__attribute__((visibility("default"))) int cuCtxDestroy_v2(void*) {
  g.contexts--;
  return 0;
}
__attribute__((visibility("default"))) int cuCtxPushCurrent_v2(void*) { return 0; }
// No context stack is kept, and the pop leaves its output parameter unwritten.
__attribute__((visibility("default"))) int cuCtxPopCurrent_v2(void**) { return 0; }
__attribute__((visibility("default"))) int cuMemAlloc_v2(uint64_t* pointer, size_t bytes) {
  *pointer = (uint64_t)(uintptr_t)malloc(bytes);
  // A failed malloc leaves 0 in *pointer and returns an error code.
  return *pointer ? 0 : 2;
}
__attribute__((visibility("default"))) int cuMemFree_v2(uint64_t pointer) {
  free((void*)(uintptr_t)pointer);
  return 0;
}
__attribute__((visibility("default"))) int cuMemcpyHtoD_v2(uint64_t destination, const void* source, size_t bytes) {
  // Device addresses are plain malloc addresses, so the copied bytes are what encode later reads.
  memcpy((void*)(uintptr_t)destination, source, bytes);
  return 0;
}

}  // extern "C"
