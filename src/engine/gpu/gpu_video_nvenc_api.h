// The NVENC API 12.1 records and the CUDA driver calls the NVENC backend uses, declared here
// (the system's NVENC headers are older). Only what the backend sets or reads is named; the rest
// of each record is kept as reserved words so the sizes stay those of the API. Also used by the
// tests' stand-in driver library.
#pragma once

#include <stdint.h>

namespace nvenc {

constexpr uint32_t API_MAJOR = 12;
constexpr uint32_t API_MINOR = 1;
// The minor number sits at bit 24, so 12.1 becomes 0x0100000C. PFN_GetMaxSupportedVersion packs
// its answer differently, so the two values cannot be compared directly.
constexpr uint32_t API_VERSION = API_MAJOR | (API_MINOR << 24);
// Builds the word for a record's version field: the API version, the record's own revision from
// bit 16 and the tag 7 in bits 28 to 30. The driver reads it to know which layout it was handed,
// so a record's fields and its revision have to change together.
constexpr uint32_t struct_version(uint32_t v) { return API_VERSION | (v << 16) | (0x7u << 28); }

constexpr uint32_t FUNCTION_LIST_VER = struct_version(2);  // 0x7102000C
constexpr uint32_t OPEN_SESSION_EX_VER = struct_version(1);
constexpr uint32_t CAPS_PARAM_VER = struct_version(1);
constexpr uint32_t RC_PARAMS_VER = struct_version(1);
// Some records also carry bit 31, which struct_version leaves clear: revision 8 gives 0x7108000C,
// and with the bit 0xF108000C.
constexpr uint32_t CONFIG_VER = struct_version(8) | (1u << 31);
constexpr uint32_t INITIALIZE_PARAMS_VER = struct_version(6) | (1u << 31);
constexpr uint32_t PRESET_CONFIG_VER = struct_version(4) | (1u << 31);
constexpr uint32_t REGISTER_RESOURCE_VER = struct_version(4);
constexpr uint32_t MAP_INPUT_RESOURCE_VER = struct_version(4);
constexpr uint32_t CREATE_BITSTREAM_BUFFER_VER = struct_version(1);
constexpr uint32_t PIC_PARAMS_VER = struct_version(6) | (1u << 31);
constexpr uint32_t LOCK_BITSTREAM_VER = struct_version(2) | (1u << 31);

typedef int Status;  // 0: success
constexpr Status SUCCESS = 0;

// Sixteen bytes without padding (4 + 2 + 2 + 8). The calls below take it by value, so its size and
// member types are part of the calling convention.
struct Guid {
  uint32_t data1;
  uint16_t data2, data3;
  uint8_t data4[8];
};
constexpr Guid CODEC_H264 = {0x6bc82762, 0x4e63, 0x4ca4, {0xaa, 0x85, 0x1e, 0x50, 0xf3, 0x21, 0xf6, 0xbf}};
constexpr Guid H264_PROFILE_HIGH = {0xe7cbc309, 0x4f7a, 0x4b89, {0xaf, 0x2a, 0xd5, 0x37, 0xc9, 0x2b, 0xe3, 0x10}};
constexpr Guid PRESET_P2 = {0xf581cfb8, 0x88d6, 0x4381, {0x93, 0xf0, 0xdf, 0x13, 0xf9, 0xc2, 0x7d, 0xab}};
constexpr Guid PRESET_P3 = {0x36850110, 0x3a07, 0x441f, {0x94, 0xd5, 0x36, 0x70, 0x63, 0x1f, 0x91, 0xf6}};

// The fixed underlying type lets these go straight into the records' 32-bit words without a cast.
// They come from unrelated API enumerations and share values (DEVICE_TYPE_CUDA and RC_VBR are both
// 1), so the compiler cannot catch one used in another's field.
enum : uint32_t {
  DEVICE_TYPE_CUDA = 1,
  CAPS_WIDTH_MAX = 17,
  CAPS_HEIGHT_MAX = 18,
  TUNING_HIGH_QUALITY = 1,
  TUNING_LOW_LATENCY = 2,
  RC_CBR = 2,
  RC_VBR = 1,
  BUFFER_FORMAT_NV12 = 0x1,
  INPUT_RESOURCE_CUDADEVICEPTR = 0x1,
  BUFFER_USAGE_INPUT_IMAGE = 0,
  MEMORY_HEAP_SYSMEM_CACHED = 2,
  PIC_STRUCT_FRAME = 1,
  PIC_TYPE_IDR = 3,
  PIC_FLAG_FORCEINTRA = 0x2,
  PIC_FLAG_FORCEIDR = 0x4,
  // Goes in gopLength to ask for no periodic key pictures; it needs all 32 bits, which a signed
  // enum could not hold.
  INFINITE_GOPLENGTH = 0xFFFFFFFF,
};

// Two words plus 62 reserved make 64 words, 256 bytes. The answer does not come back in here but
// through the int pointer of PFN_GetEncodeCaps.
struct CapsParam {
  uint32_t version;
  uint32_t capsToQuery;
  uint32_t reserved[62];
};

// Two different version words are needed here: version takes OPEN_SESSION_EX_VER, while apiVersion
// takes the plain API_VERSION. With DEVICE_TYPE_CUDA, device is the CUDA context.
struct OpenSessionExParams {
  uint32_t version;
  uint32_t deviceType;
  void* device;
  void* reserved;
  uint32_t apiVersion;
  uint32_t reserved1[253];
  void* reserved2[64];
};

struct Qp {
  uint32_t qpInterP, qpInterB, qpIntra;
};

// NVENC counts rates in bits per second and the VBV sizes in bits, unlike x264, which takes
// kilobits: 8000 kbps is 8000000 here.
struct RcParams {
  uint32_t version;
  uint32_t rateControlMode;
  Qp constQP;
  uint32_t averageBitRate;
  uint32_t maxBitRate;
  uint32_t vbvBufferSize;
  uint32_t vbvInitialDelay;
  // Twelve single bits, 4 bits of aqStrength and 16 reserved bits fill exactly one 32-bit word.
  // Taking a new flag out of the reserved bits must keep that sum.
  uint32_t enableMinQP : 1, enableMaxQP : 1, enableInitialRCQP : 1, enableAQ : 1, reservedBitField1 : 1,
      enableLookahead : 1, disableIadapt : 1, disableBadapt : 1, enableTemporalAQ : 1, zeroReorderDelay : 1,
      enableNonRefP : 1, strictGOPTarget : 1, aqStrength : 4, reservedBitFields : 16;
  uint32_t rest[33];
};

// The present flags gate the values after them. In the H.264 syntax the colour description is
// nested in the video signal type, so the three colour values reach the stream only when both
// flags are set.
struct H264Vui {
  uint32_t overscanInfoPresentFlag, overscanInfo;
  uint32_t videoSignalTypePresentFlag, videoFormat, videoFullRangeFlag;
  uint32_t colourDescriptionPresentFlag, colourPrimaries, transferCharacteristics, colourMatrix;
  uint32_t chromaSampleLocationFlag, chromaSampleLocationTop, chromaSampleLocationBot;
  uint32_t bitstreamRestrictionFlag;
  uint32_t reserved[15];
};

struct H264Config {
  // Thirteen flags and 19 reserved bits make one word; the order of the flags is their bit
  // position.
  uint32_t enableTemporalSVC : 1, enableStereoMVC : 1, hierarchicalPFrames : 1, hierarchicalBFrames : 1,
      outputBufferingPeriodSEI : 1, outputPictureTimingSEI : 1, outputAUD : 1, disableSPSPPS : 1,
      outputFramePackingSEI : 1, outputRecoveryPointSEI : 1, enableIntraRefresh : 1, enableConstrainedEncoding : 1,
      repeatSPSPPS : 1, reservedBits : 19;
  uint32_t level;
  uint32_t idrPeriod;
  uint32_t separateColourPlaneFlag, disableDeblockingFilterIDC, numTemporalLayers, spsId, ppsId;
  uint32_t adaptiveTransformMode, fmoMode, bdirectMode, entropyCodingMode, stereoMode;
  uint32_t intraRefreshPeriod, intraRefreshCnt, maxNumRefFrames;
  uint32_t sliceMode;
  uint32_t sliceModeData;
  H264Vui h264VUIParameters;
  uint32_t ltrNumFrames, ltrTrustMode;
  uint32_t chromaFormatIDC;
  // The named words before this, with the 28 of the VUI, come to 49, so 271 more bring the record
  // to 320 words ahead of the pointers.
  uint32_t rest[271];
  void* reserved2[64];
};

struct Config {
  uint32_t version;
  Guid profileGUID;
  uint32_t gopLength;
  // Distance between P pictures: 1 means no B-frames, 2 would put one B-frame between them.
  int32_t frameIntervalP;
  uint32_t monoChromeEncoding;
  uint32_t frameFieldMode;
  uint32_t mvPrecision;
  RcParams rcParams;
  // Both members have the same size: H264Config is 320 words plus 64 pointers of two words each,
  // which is the 320 + 128 words of reserved. The pointers also give the union 8-byte alignment.
  union {
    H264Config h264;
    uint32_t reserved[320 + 128];
  } encodeCodecConfig;
  uint32_t reserved[278];
  void* reserved2[64];
};

// The driver fills presetCfg, yet both version fields, this one and the one inside presetCfg, must
// be set before the call or it is refused.
struct PresetConfig {
  uint32_t version;
  Config presetCfg;
  uint32_t reserved1[255];
  void* reserved2[64];
};

struct InitializeParams {
  uint32_t version;
  Guid encodeGUID;
  Guid presetGUID;
  uint32_t encodeWidth, encodeHeight;
  uint32_t darWidth, darHeight;
  uint32_t frameRateNum, frameRateDen;
  uint32_t enableEncodeAsync;
  // When set, the encoder chooses picture types itself, and a caller asks for a key picture
  // through encodePicFlags rather than pictureType.
  uint32_t enablePTD;
  uint32_t bits;
  uint32_t privDataSize;
  void* privData;
  // A pointer, not a copy, so the Config has to stay alive until nvEncInitializeEncoder returns.
  Config* encodeConfig;
  uint32_t maxEncodeWidth, maxEncodeHeight;
  uint32_t maxMEHintCountsPerBlock[8];
  uint32_t tuningInfo;
  uint32_t bufferFormat;
  uint32_t reserved[287];
  void* reserved2[64];
};

// First step of feeding CUDA memory to the encoder. The driver writes registeredResource, which
// goes into MapInputResource and later to nvEncUnregisterResource.
struct RegisterResource {
  uint32_t version;
  uint32_t resourceType;
  uint32_t width, height, pitch;
  uint32_t subResourceIndex;
  // For CUDA memory this is the 64-bit device address cast to a pointer; it must not be
  // dereferenced on the CPU.
  void* resourceToRegister;
  void* registeredResource;
  uint32_t bufferFormat;
  uint32_t bufferUsage;
  void* pInputFencePoint;
  uint32_t reserved1[247];
  void* reserved2[61];
};

// Second step: registeredResource goes in, mappedResource comes out and becomes
// PicParams::inputBuffer. Unmap it after the encode has finished and before unregistering the
// resource.
struct MapInputResource {
  uint32_t version;
  uint32_t subResourceIndex;
  void* inputResource;
  void* registeredResource;
  void* mappedResource;
  uint32_t mappedBufferFmt;
  uint32_t reserved1[251];
  void* reserved2[63];
};

struct CreateBitstreamBuffer {
  uint32_t version;
  uint32_t size;
  uint32_t memoryHeap;
  uint32_t reserved;
  // Written by the driver: the handle for PicParams::outputBitstream and
  // LockBitstream::outputBitstream, not the address of the encoded bytes.
  void* bitstreamBuffer;
  void* bitstreamBufferPtr;
  uint32_t reserved1[58];
  void* reserved2[64];
};

// One picture to encode, joining a mapped input with an output bitstream buffer. The size, pitch
// and bufferFmt have to describe the same memory that was registered.
struct PicParams {
  uint32_t version;
  uint32_t inputWidth, inputHeight, inputPitch;
  uint32_t encodePicFlags;
  uint32_t frameIdx;
  uint64_t inputTimeStamp;
  uint64_t inputDuration;
  void* inputBuffer;
  void* outputBitstream;
  void* completionEvent;
  uint32_t bufferFmt;
  uint32_t pictureStruct;
  uint32_t pictureType;
  uint32_t codecPicParams[256];
  uint32_t rest[320];
  void* reserved4[64];
};

struct LockBitstream {
  uint32_t version;
  // With doNotWait clear, the lock blocks until the picture is encoded; with it set, an unfinished
  // picture makes the call return an error status instead.
  uint32_t doNotWait : 1, ltrFrame : 1, getRCStats : 1, reservedBitFields : 29;
  void* outputBitstream;
  uint32_t* sliceOffsets;
  uint32_t frameIdx;
  uint32_t hwEncodeStatus;
  uint32_t numSlices;
  uint32_t bitstreamSizeInBytes;
  uint64_t outputTimeStamp;
  uint64_t outputDuration;
  // Readable only between nvEncLockBitstream and nvEncUnlockBitstream, and only for
  // bitstreamSizeInBytes bytes, so the data must be used or copied before the unlock.
  void* bitstreamBufferPtr;
  uint32_t pictureType;
  uint32_t pictureStruct;
  uint32_t rest[240];
  void* reserved2[64];
};

typedef Status (*PFN_OpenEncodeSessionEx)(OpenSessionExParams*, void** encoder);
typedef Status (*PFN_GetEncodeCaps)(void* encoder, Guid codec, CapsParam*, int* value);
typedef Status (*PFN_GetEncodePresetConfigEx)(void* encoder, Guid codec, Guid preset, uint32_t tuning, PresetConfig*);
typedef Status (*PFN_InitializeEncoder)(void* encoder, InitializeParams*);
typedef Status (*PFN_CreateBitstreamBuffer)(void* encoder, CreateBitstreamBuffer*);
typedef Status (*PFN_DestroyBitstreamBuffer)(void* encoder, void* buffer);
typedef Status (*PFN_EncodePicture)(void* encoder, PicParams*);
typedef Status (*PFN_LockBitstream)(void* encoder, LockBitstream*);
typedef Status (*PFN_UnlockBitstream)(void* encoder, void* buffer);
typedef Status (*PFN_MapInputResource)(void* encoder, MapInputResource*);
typedef Status (*PFN_UnmapInputResource)(void* encoder, void* mapped);
typedef Status (*PFN_DestroyEncoder)(void* encoder);
typedef Status (*PFN_RegisterResource)(void* encoder, RegisterResource*);
typedef Status (*PFN_UnregisterResource)(void* encoder, void* registered);
typedef const char* (*PFN_GetLastErrorString)(void* encoder);

// The driver's table, in the API's order.
struct FunctionList {
  // The caller sets this to FUNCTION_LIST_VER before PFN_CreateInstance, which fills in the
  // pointers.
  uint32_t version;
  uint32_t reserved;
  void* openEncodeSession;
  void* getEncodeGUIDCount;
  void* getEncodeProfileGUIDCount;
  void* getEncodeProfileGUIDs;
  void* getEncodeGUIDs;
  void* getInputFormatCount;
  void* getInputFormats;
  // Position alone ties an entry to its function: two words and seven pointers put this one at
  // byte 64. Entries the backend does not call stay as void* so the later ones keep their place.
  PFN_GetEncodeCaps nvEncGetEncodeCaps;
  void* getEncodePresetCount;
  void* getEncodePresetGUIDs;
  void* getEncodePresetConfig;
  PFN_InitializeEncoder nvEncInitializeEncoder;
  void* createInputBuffer;
  void* destroyInputBuffer;
  PFN_CreateBitstreamBuffer nvEncCreateBitstreamBuffer;
  PFN_DestroyBitstreamBuffer nvEncDestroyBitstreamBuffer;
  PFN_EncodePicture nvEncEncodePicture;
  PFN_LockBitstream nvEncLockBitstream;
  PFN_UnlockBitstream nvEncUnlockBitstream;
  void* lockInputBuffer;
  void* unlockInputBuffer;
  void* getEncodeStats;
  void* getSequenceParams;
  void* registerAsyncEvent;
  void* unregisterAsyncEvent;
  PFN_MapInputResource nvEncMapInputResource;
  PFN_UnmapInputResource nvEncUnmapInputResource;
  PFN_DestroyEncoder nvEncDestroyEncoder;
  void* invalidateRefFrames;
  PFN_OpenEncodeSessionEx nvEncOpenEncodeSessionEx;
  PFN_RegisterResource nvEncRegisterResource;
  PFN_UnregisterResource nvEncUnregisterResource;
  void* reconfigureEncoder;
  void* reserved1;
  void* createMVBuffer;
  void* destroyMVBuffer;
  void* runMotionEstimationOnly;
  PFN_GetLastErrorString nvEncGetLastErrorString;
  void* setIOCudaStreams;
  PFN_GetEncodePresetConfigEx nvEncGetEncodePresetConfigEx;
  void* getSequenceParamEx;
  void* reserved2[277];
};

// For 12.1 this gives (12 << 4) | 1 = 193, so a check against this header has to build its number
// the same way.
typedef Status (*PFN_GetMaxSupportedVersion)(uint32_t* version);  // major << 4 | minor
typedef Status (*PFN_CreateInstance)(FunctionList*);

// CUDA driver calls (libcuda.so.1).
typedef int (*PFN_cuInit)(unsigned flags);
typedef int (*PFN_cuDeviceGetCount)(int* count);
typedef int (*PFN_cuDeviceGet)(int* device, int ordinal);
typedef int (*PFN_cuDeviceGetUuid)(uint8_t uuid[16], int device);
typedef int (*PFN_cuCtxCreate)(void** context, unsigned flags, int device);
typedef int (*PFN_cuCtxDestroy)(void* context);
typedef int (*PFN_cuCtxPushCurrent)(void* context);
typedef int (*PFN_cuCtxPopCurrent)(void** context);
// The 64-bit address and size_t length are those of the symbols libcuda exports with a _v2 suffix;
// the unsuffixed cuMemAlloc, cuMemFree and cuMemcpyHtoD are the old 32-bit forms. The names used
// for the lookup must match these types.
typedef int (*PFN_cuMemAlloc)(uint64_t* pointer, size_t bytes);
typedef int (*PFN_cuMemFree)(uint64_t pointer);
typedef int (*PFN_cuMemcpyHtoD)(uint64_t destination, const void* source, size_t bytes);

}  // namespace nvenc
