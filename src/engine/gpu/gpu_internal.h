// The device side of the GPU layer on Vulkan: the one device record and the routines its files
// share. Not part of the module's API; the module's tests include it to reach the device side.
#pragma once

#include <vulkan/vulkan.h>

#include "engine/gpu/gpu.h"
#include "lib/base/base_arena.h"
#include "lib/heap/heap_handles.h"
#include "lib/heap/heap_offset.h"
#include "lib/heap/heap_tlsf.h"

// ---------------------------------------------------------------------------------------------
// Constants

static constexpr u32 GPU_FRAME_SLOTS = 3;
static constexpr u32 GPU_SUBMISSION_RING_SIZE = 64;
static constexpr u32 GPU_ALLOCATOR_POOL_MAX = 64;
static constexpr u32 GPU_BARRIER_BATCH_MAX = 64;
static constexpr u32 GPU_OUT_OF_FRAME_BARRIERS_FIRST = 64;
static constexpr u32 GPU_BEGIN_FRAME_BARRIERS = 512;
static constexpr u32 GPU_UPLOAD_THROTTLE = 512;
static constexpr u32 GPU_LANDED_PER_FRAME = 512;
static constexpr u32 GPU_WAIT_DEADLINE_MS = 5000;
static constexpr u64 GPU_UPLOAD_RING_ALIGN = 512;
static constexpr u32 GPU_DESCRIPTOR_PAGE_SIZE = 256;
static constexpr u32 GPU_DESCRIPTOR_MAX_PAGES = 1024;
static constexpr u32 GPU_INVALID_INDEX = 0xFFFFFFFFu;
static constexpr u32 GPU_TEXTURE_SLOTS_MIN = 65536;
static constexpr u32 GPU_TEXTURE_SLOTS_PER_TARGET = 12;
static constexpr u32 GPU_COMPUTE_WINDOW_DESCRIPTORS = 12288;
// Per-stage descriptors kept out of the bindless array: 32 per-draw descriptors, 2 tile inputs
// and 8 attachments.
static constexpr u32 GPU_BINDLESS_RESERVED = 42;
// Slots of the cube array (set 0, binding 2) where the per-stage limit leaves room for twice as
// many; a smaller limit gives it a quarter of the room.
static constexpr u32 GPU_CUBE_SLOTS = 16;
static constexpr u32 GPU_SAMPLER_COUNT = 4;
static constexpr u32 GPU_PUSH_CONSTANT_BYTES = 128;
static constexpr u32 GPU_BINDLESS_SETS_PER_POOL = 16;
static constexpr u64 GPU_UNIFORM_BLOCK_SIZE = 8388608;
static constexpr u32 GPU_UNIFORM_CHAIN_MAX = 16;
static constexpr u64 GPU_UNIFORM_BLOCK_MAX = 1ull << 30;
static constexpr u64 GPU_UNIFORM_ALIGN = 256;
static constexpr u64 GPU_DYNAMIC_ARENA_SIZE = 50331648;
static constexpr u64 GPU_STAGING_ARENA_SIZE = 12582912;
static constexpr u64 GPU_DEVICE_HEAP_SIZE = 8388608;
static constexpr u64 GPU_DEVICE_HEAP_COMMIT = 262144;
// Timer queries: per frame slot 64 pairs, each pair four queries for its begin and four for its
// end (a timestamp in a multiview pass takes one query per view); the first of each group is read.
static constexpr u32 GPU_TIMER_QUERIES_PER_PAIR = 8;
static constexpr u32 GPU_TIMER_QUERIES_PER_SLOT = 64 * GPU_TIMER_QUERIES_PER_PAIR;
static constexpr u32 GPU_TIMESTAMP_QUERIES = GPU_FRAME_SLOTS * GPU_TIMER_QUERIES_PER_SLOT;
static constexpr u32 GPU_TIMERS_PER_SLOT = 64;
static constexpr u64 GPU_MAX_BUFFER_SIZE = 0xFFFF0000ull;
static constexpr u32 GPU_MAX_VIEWPORTS = 8;
static constexpr u32 GPU_MARKERS_PER_SLOT = 65536;
static constexpr u64 GPU_MARKER_TEXT_BYTES = 2097152;
// The layer's own loss result (E_FAIL of the layer's numbering: a loss it declares itself).
static constexpr i32 GPU_VK_DECLARED_LOSS = VK_ERROR_UNKNOWN;

// Allocator kinds (the command-list type numbers).
static constexpr u32 GPU_LIST_DIRECT = 0;
static constexpr u32 GPU_LIST_COPY = 3;

// Default capacities of GpuInitDesc.
static constexpr u32 GPU_DEFAULT_MAX_BUFFERS = 2048;
static constexpr u32 GPU_DEFAULT_MAX_TEXTURES = 16384;
static constexpr u32 GPU_DEFAULT_MAX_PIPELINES = 256;
static constexpr u32 GPU_DEFAULT_MAX_RENDER_TARGETS = 256;
static constexpr u32 GPU_DEFAULT_MAX_COMPUTE_PIPELINES = 256;
static constexpr u32 GPU_DEFAULT_MAX_PENDING_UPLOADS = 512;
static constexpr u32 GPU_DEFAULT_MAX_FRAME_RELEASES = 512;
static constexpr u64 GPU_DEFAULT_UPLOAD_RING_SIZE = 67108864;

enum GpuReleaseKind : u32 {
  GPU_RELEASE_RESOURCE = 0,
  GPU_RELEASE_GROWABLE_BACKING = 1,
  GPU_RELEASE_SRV_SLOT = 2,
  GPU_RELEASE_UAV_DESCRIPTOR = 3,
  GPU_RELEASE_RTV_DESCRIPTOR = 4,
  GPU_RELEASE_DSV_DESCRIPTOR = 5,
  GPU_RELEASE_HEAP_RANGE = 6,
  GPU_RELEASE_PIPELINE = 7,  // backing: a GpuVkPipelineObjects
};

// ---------------------------------------------------------------------------------------------
// Records

enum GpuResourceKind : u32 {
  GPU_RESOURCE_BUFFER = 0,
  GPU_RESOURCE_IMAGE = 1,
};

// A Vulkan image or buffer with the memory it owns (a committed resource).
struct GpuResource {
  u32 kind;                     // GpuResourceKind
  u32 aspect;                   // VkImageAspectFlags of an image
  VkImage image;
  VkBuffer buffer;
  VkDeviceMemory memory;
  VkImageView view;             // the sampled view (images), or null
  VkImageView view_srgb;        // the sRGB view of a mutable image, or null
  VkImageLayout common_layout;  // what the COMMON state means for this image now
  u32 mip_count, layer_count;
  VkFormat format;
  u32 width, height;
  u64 size;
  void* mapped;
  u32 memory_flags;  // VkMemoryPropertyFlags of its memory
  const char* name;
  // Placed images: the texture heap group (0 = committed), heap and offset-allocator handle.
  u32 heap_group, heap_index;
  u64 heap_allocation;
  u32 samples;
  // One-mip views for rendering (render targets), made on first use and destroyed with the image.
  VkImageView* mip_views;
  VkImageView resolve_view;  // a multisampled colour read by the resolve program
  VkImageView* layer_views;  // one-layer views of mip 0 (the resolve program's, replayed scopes')
  u32 external;  // an image owned by someone else (an XR runtime): only the views are destroyed
  // The layout the recorded barriers left the image in (VK_IMAGE_LAYOUT_MAX_ENUM while its
  // subresources differ), per subresource once one moved alone; a bindless slot names the image.
  VkImageLayout layout;
  VkImageLayout* sub_layouts;
  u32 in_slot;
  VkImageViewType view_type;  // of `view`
};

static constexpr u32 GPU_TEXTURE_HEAP_BYTES = 67108864;
static constexpr u32 GPU_TEXTURE_HEAPS_MAX = 128;
static constexpr u64 GPU_PLACED_MAX_BYTES = 33554432;

struct GpuTextureHeap {
  VkDeviceMemory memory;
  OffsetAllocator allocator;
};

// Texture heaps of one placement granularity (group 1: 4 KiB, group 2: 64 KiB).
struct GpuHeapGroup {
  u32 count;
  GpuTextureHeap heaps[GPU_TEXTURE_HEAPS_MAX];
  struct OsThread* spare_thread;  // "gpu-tex-heap": makes the next heap ahead of need
  VkDeviceMemory spare;
  u32 spare_in_flight;
};

// A command pool with its one primary command buffer (an "allocator" with its list).
struct GpuVkAllocator {
  VkCommandPool pool;
  VkCommandBuffer cmd;
  u32 kind;  // GPU_LIST_DIRECT or GPU_LIST_COPY
};

struct GpuAllocatorPool {
  GpuVkAllocator* items[GPU_ALLOCATOR_POOL_MAX];
  u32 count;
};

// One outstanding submission.
struct GpuSubmission {
  VkSemaphore fence;
  u64 value;
  u64 ring_position;
  GpuVkAllocator* allocator;
  u32 kind;
  GpuResource* resource;
};

// An immediate (upload context) submission awaiting its frame-fence value.
struct GpuRetired {
  GpuResource* resource;
  GpuVkAllocator* allocator;
  u64 value;
};

struct GpuDeferredRelease {
  u32 kind;  // GpuReleaseKind
  GpuResource* resource;
  void* backing;
  u32 index;
  u32 heap_group;
  u32 heap_index;
  u64 heap_allocation;
  u64 fence_value;
};

// An upload on the copy queue waiting for its copy-fence value.
struct GpuPendingUpload {
  u64 copy_value;
  GpuResource* staging;
  GpuTexture texture;
  GpuResource* handed;  // a destroyed texture's resource, released with the upload
};

// An out-of-frame command list.
struct GpuOutList {
  u32 open;
  GpuVkAllocator* allocator;
  u64 staged;
};

// A paged pool of view entries (pages of 256, at most 1024 pages).
struct GpuDescriptorPool {
  u32 lock;
  u32 type;
  const char* name;
  u32 descriptor_size;
  u32 high_water;
  u32 free_count;
  u32 page_count;
  VkImageView* pages[GPU_DESCRIPTOR_MAX_PAGES];
  u32* free_list[GPU_DESCRIPTOR_MAX_PAGES];
};

// The upload context: a direct command list and its allocator, used by buffer creation.
struct GpuUploadContext {
  GpuVkAllocator* allocator;
  u32 open;
  VkSemaphore fence;
  u64 fence_value;
};

static constexpr u32 GPU_TEXTURE_MAX_UAVS = 16;

struct GpuUploadStaging;

struct GpuTextureRecord {
  GpuResource* resource;
  u32 uav_indices[GPU_TEXTURE_MAX_UAVS];  // "uav" pool entries, one view per mip (storage textures)
  u32 uav_count;
  u32 mip_count, layer_count;
  u32 width, height;
  u32 slot;  // bindless slot, GPU_INVALID_INDEX when none
  u64 first_use_fence;
  u32 storage, is_array, is_3d, shading_rate;
  u32 upload_open;
  GpuResource* staging_resource;  // the open upload's staging (the ring or a dedicated buffer)
  u64 staging_offset;
  u8* staging_cpu;
  u64 staging_ring_position;
  u32 staging_dedicated;
  u32* sub_states;
  u32* sub_uses;
  u32 state, use;
  u32 external;
  u32 dxgi_format;
  const char* name;
  GpuRenderTarget owner;  // the render target whose attachment this is, or 0
  u32 attachment;         // 0..7 colour, 8 depth
};

// One committed piece of a growable upload buffer's reserved address range.
struct GpuStagingRegion {
  GpuResource* resource;  // a buffer over imported host memory at base + offset
  u32 offset;
  u32 size;
};

static constexpr u32 GPU_STAGING_REGIONS_MAX = 32;
static constexpr u32 GPU_BUFFER_GROW_UNIT = 65536;

// The reserve of a buffer made with reserve_size.
struct GpuBufferReserve {
  u32 reserve_bytes;
  u32 fallback;  // 1: grows by copy
  u8* placeholder;  // reserved address range of an upload buffer (PROT_NONE until committed)
  u64 placeholder_bytes;
  GpuStagingRegion regions[GPU_STAGING_REGIONS_MAX];
  u32 region_count;
  u32 tracker_entry;
};

struct GpuBufferRecord {
  GpuResource* resource;  // null for CPU_WRITE buffers and region-backed upload buffers
  u32 type, usage;
  u32 size;
  void* mapped;
  u64 frame_offset;  // CPU_WRITE: offset of the latest copy in the dynamic buffer
  u32 state;
  u32 last_access;
  GpuResource* readback;
  u64 readback_fence;
  u32 stride;
  u32 used;
  GpuBufferReserve* reserve;
  u32 cpu_cached;
  const char* name;
};

// The result of gpu_vk_upload_staging.
struct GpuUploadStaging {
  GpuResource* resource;  // the upload ring, or a dedicated upload buffer
  u64 offset;
  u8* cpu;
  u64 ring_position;      // 0 for a dedicated buffer
};

// A growable list of fixed-size records in the device heap.
struct GpuList {
  void* items;
  u32 count;
  u32 capacity;
  u32 max;  // 0 = no limit
};

struct GpuUniformChain {
  GpuResource* blocks[GPU_UNIFORM_CHAIN_MAX];
  u32 count;
  u32 current;
  u64 position;
};

// The frame slot's bindless descriptor pools; sets are written once and never updated.
struct GpuBindlessSlot {
  VkDescriptorPool pools[16];
  u32 pool_count;
  u32 sets_in_last;
  VkDescriptorSet last_set;  // the newest set made in this slot's pools
  u64 last_version;          // the slot-table version it was written from
};

struct GpuTimerRecord {
  const char* name;
  u32 begun;
  u32 pair;
  f32 duration;
  f32 start;
  f32 end;
  u32 valid;
};

// The vendor upscaler runtime's calls (the names its SDK publishes). A result fails when its top
// twelve bits are 0xBAD. No provider exists on this platform; tests install a scripted one.
struct GpuNgxRuntime {
  i32 (*init)(const char* project_id, u32 engine_type, const char* engine_version, const u16* data_path, void* device,
              void (*log)(const char* message), u32 sdk_version);
  i32 (*get_capability_parameters)(void** out_parameters);
  i32 (*allocate_parameters)(void** out_parameters);
  i32 (*create_feature)(void* command_list, u32 feature, void* parameters, void** out_feature);
  i32 (*evaluate_feature)(void* command_list, void* feature, void* parameters);
  i32 (*release_feature)(void* feature);
  i32 (*destroy_parameters)(void* parameters);
  i32 (*shutdown)(void* device);
  void (*set_i32)(void* parameters, const char* name, i32 value);
  void (*set_u32)(void* parameters, const char* name, u32 value);
  void (*set_f32)(void* parameters, const char* name, f32 value);
  void (*set_resource)(void* parameters, const char* name, void* resource);
  i32 (*get_i32)(void* parameters, const char* name, i32* out);
  i32 (*get_u32)(void* parameters, const char* name, u32* out);
  // The optimal-settings callback stored in the capability parameters.
  i32 (*get_callback)(void* parameters, const char* name, i32 (**out)(void* parameters));
};

static constexpr u32 GPU_NGX_FEATURE_SUPER_SAMPLING = 1;
static constexpr u32 GPU_NGX_RETIRED_MAX = 8;
static constexpr u32 GPU_VENDOR_NVIDIA = 0x10DE;

struct GpuNgxRetired {
  void* feature;
  void* parameters;
  u64 frame;
};

struct GpuUpscalerRecord {
  void* feature;
  void* parameters;
  GpuTexture output;
  u32 render_width, render_height;
  f32 mv_scale_x, mv_scale_y;
};

// Installs the runtime table (null: none, the platform's state); the next device start uses it.
void gpu_vk_ngx_install_runtime(const GpuNgxRuntime* runtime);
bool gpu_vk_ngx_failed(i32 result);
void gpu_vk_ngx_release_retired(bool all);
void gpu_vk_ngx_shutdown(void);

// ---------------------------------------------------------------------------------------------
// Root signatures: the parameter list derived from a pipeline's declarations, kept in the
// layer's own terms (root constant-buffer, shader-resource and unordered-access views, tables,
// root constants, static samplers) and realised as a Vulkan pipeline layout by the binding
// convention: set 0 the bindless slot array and the material samplers, set 1 the pipeline's push
// descriptors, set 2 the tile inputs, and one 128-byte push-constant range in every layout.

enum GpuRootParamKind : u32 {
  GPU_ROOT_CBV = 0,
  GPU_ROOT_SRV = 1,
  GPU_ROOT_UAV = 2,
  GPU_ROOT_CONSTANTS = 3,
  GPU_ROOT_TABLE_SRV = 4,      // one range of textures
  GPU_ROOT_TABLE_UAV = 5,      // ranges of storage images
  GPU_ROOT_TABLE_SAMPLER = 6,  // the material samplers
};

// Visibility in the layer's numbering (all, vertex, pixel).
enum GpuRootVisibility : u32 {
  GPU_VISIBILITY_ALL = 0,
  GPU_VISIBILITY_VERTEX = 1,
  GPU_VISIBILITY_PIXEL = 5,
};

struct GpuRootRange {
  u32 base_register;
  u32 space;
  u32 count;
  u32 offset;  // descriptors into its table
};

struct GpuRootParam {
  u32 kind;  // GpuRootParamKind
  u32 visibility;
  u32 base_register;  // views and constants; the first range's for tables
  u32 space;
  u32 count;          // constants: 32-bit values; tables: descriptors of the first range
  u32 first_range;
  u32 range_count;
};

struct GpuStaticSampler {
  u32 type;  // GpuSamplerType
  u32 base_register;
  u32 space;
  u32 visibility;
};

static constexpr u32 GPU_ROOT_PARAMS_MAX = 128;
static constexpr u32 GPU_ROOT_RANGES_MAX = 160;
static constexpr u32 GPU_STATIC_SAMPLERS_MAX = 16;

struct GpuRootSignature {
  GpuRootParam params[GPU_ROOT_PARAMS_MAX];
  u32 param_count;
  GpuRootRange ranges[GPU_ROOT_RANGES_MAX];
  u32 range_count;
  GpuStaticSampler samplers[GPU_STATIC_SAMPLERS_MAX];
  u32 sampler_count;
  u32 input_layout;  // render pipelines: the input-assembler flag
};

// The root-index fields of a pipeline record (-1 = not declared).
struct GpuRootIndices {
  i32 uniform[32];
  u32 uniform_hash[32];
  i32 srv_buffer[32];
  i32 uav_buffer[32];
  i32 constants;
  i32 bindless[4];  // spaces 2, 3, 4, 5
  i32 material_samplers;
  i32 texture[32];
  i32 storage_images;
  i32 tile_color, tile_coverage;
  u32 has_textures, has_srv_heap, space3;
  u32 constants_size, constants_stage, constants_binding;
};

// The parameter lists of a render or compute pipeline; `bindless_capacity` sizes bindless tables.
void gpu_vk_root_signature_render(const GpuPipelineDesc* desc, u32 bindless_capacity, GpuRootSignature* out, GpuRootIndices* indices);
void gpu_vk_root_signature_compute(const GpuComputePipelineDesc* desc, u32 bindless_capacity, GpuRootSignature* out,
                                   GpuRootIndices* indices);
// The fixed byte encoding of the list, and its 64-bit FNV-1a hash.
u32 gpu_vk_root_signature_encode(const GpuRootSignature* sig, u8* out, u32 capacity);
u64 gpu_vk_root_signature_hash(const GpuRootSignature* sig);
// The sampler of a static-sampler type (LOD 0 .. unclamped; the layouts' samplers have an opaque
// black border, the one callers ask for directly a transparent one).
void gpu_vk_static_sampler(VkSamplerCreateInfo* out, u32 type, u32 max_anisotropy, bool transparent_border);
// Set-1 binding numbers of the convention.
static constexpr u32 GPU_BINDING_UNIFORM = 0;
static constexpr u32 GPU_BINDING_SRV_BUFFER = 32;
static constexpr u32 GPU_BINDING_UAV_BUFFER = 64;
static constexpr u32 GPU_BINDING_STORAGE_IMAGE = 96;
static constexpr u32 GPU_BINDING_TEXTURE = 128;
static constexpr u32 GPU_BINDING_SAMPLER = 160;

// A Vulkan layout for a root signature: set 0 (the bindless set), set 1 (push descriptors with
// immutable samplers made in `samplers`) and set 2 (tile inputs). False with the reason when the
// device's limits refuse it.
struct GpuVkLayout {
  VkPipelineLayout layout;
  VkDescriptorSetLayout push_set;
  VkDescriptorSetLayout tile_set;
  VkSampler samplers[GPU_STATIC_SAMPLERS_MAX];
  u32 sampler_bindings[GPU_STATIC_SAMPLERS_MAX];  // their bindings in the push set
  u32 sampler_count;
  u32 push_descriptors;
};
bool gpu_vk_layout_create(const GpuRootSignature* sig, bool compute, GpuVkLayout* out, const char** out_reason);
// Appends the layout's static-sampler writes to `writes` (and their infos); returns the new count.
u32 gpu_vk_layout_sampler_writes(const GpuVkLayout* layout, VkWriteDescriptorSet* writes, u32 count,
                                 VkDescriptorImageInfo* infos);
void gpu_vk_layout_destroy(GpuVkLayout* layout);

// A pipeline object with its layout, released together once the GPU is done with them.
static constexpr u32 GPU_LAYER_VARIANTS = 16;

struct GpuVkPipelineObjects {
  VkPipeline pipeline;
  GpuVkLayout layout;
  VkPipeline coverage_free;  // a stage-0 tile pipeline's state without its coverage target, once used
  // The variants made for other program constants (gpu_set_program_constant), in making order.
  VkPipeline constant_variants[GPU_PROGRAM_CONSTANT_VARIANTS];
  u32 constant_values[GPU_PROGRAM_CONSTANT_VARIANTS];
  u32 constant_variant_count;
  u32 constant_failed;  // a variant failed: the pipeline draws with its own state from then on
  // A multiview pipeline's one-view variants for replayed scopes: key (program constant, layer,
  // coverage-free) and state, in making order.
  VkPipeline layer_variants[GPU_LAYER_VARIANTS];
  u32 layer_constants[GPU_LAYER_VARIANTS];
  u8 layer_of[GPU_LAYER_VARIANTS], layer_coverage_free[GPU_LAYER_VARIANTS];
  u32 layer_variant_count;
  u32 layer_failed;
};

struct GpuComputePipelineRecord {
  GpuVkPipelineObjects* objects;
  u32 job;  // compile job index + 1, 0: none
  u32 compile_failed;
  GpuComputePipelineDesc* desc;  // a copy of the declarations
  GpuRootIndices indices;
  char* name;
  u64 key;  // the pipeline cache key
};

struct GpuRenderPipelineRecord {
  GpuVkPipelineObjects* objects;
  u32 job;  // compile job index + 1, 0: none
  u32 compile_failed;
  GpuPipelineDesc* desc;  // a copy of the declarations
  u8 frame_block[32];     // registered frame block per uniform slot, 255 = none
  i32 frame_block_count;  // the registration count the cache was built for (-1 = never)
  GpuRootIndices indices;
  u32 view_count;
  u32 sample_count;
  u32 topology;  // VkPrimitiveTopology
  u32 vertex_stride;
  char* name;
  u64 key;  // the pipeline cache key
  u32 misfit_reported;  // a pass it did not fit has been reported
  // The fragment program declares the program constant.
  u32 reads_program_constant;
  // The record's own copy of both stages' words (its description points into it) for the variants
  // made later: kept when the program reads the program constant, and for a multiview pipeline on
  // a device that replays multiview per layer; else null.
  u8* code;
};

void gpu_vk_pipeline_objects_destroy(GpuVkPipelineObjects* objects);

// ---------------------------------------------------------------------------------------------
// Pipeline keys, compile jobs and the pipeline cache

// 64-bit FNV-1a from the layout's hash over the packed state and code (render: the view count
// joins above one view); equal descriptions give equal keys in every run.
u64 gpu_vk_render_pipeline_key(const GpuPipelineDesc* desc, u64 layout_hash);
u64 gpu_vk_compute_pipeline_key(const GpuComputePipelineDesc* desc, u64 layout_hash);
// Builds the pipeline object through the cache (main or compile thread).
VkResult gpu_vk_render_build(const GpuPipelineDesc* desc, VkPipelineLayout layout, u64 key, VkPipeline* out);
VkResult gpu_vk_compute_build(const GpuComputePipelineDesc* desc, VkPipelineLayout layout, u64 key, VkPipeline* out);
// Collect a finished job into the pipeline the handle names (nothing for a stale handle).
void gpu_vk_render_collect(GpuPipeline pipeline);
void gpu_vk_compute_collect(GpuComputePipeline pipeline);
struct GpuComputePipelineRecord;
void gpu_vk_compute_poll(GpuComputePipelineRecord* record);

// The device identity a cache file and each driver blob must carry (the file's two reserved
// words hold the pipeline-cache UUID).
struct GpuPipelineCacheIdentity {
  u32 vendor_id, device_id;
  u64 driver_version;
  u8 uuid[16];
};
// An accepted payload: n, then n index entries {key u64, offset u32, size u32}, then data.
struct GpuPipelineCacheView {
  const u8* payload;
  u64 payload_size;
  u64 count;
};
struct GpuPipelineCacheEntry {
  u64 key;
  u8* blob;
  u32 size;
};
// True when `file` is a cache file of this identity whose every offset and key is in order.
bool gpu_pipeline_cache_parse(const u8* file, u64 size, const GpuPipelineCacheIdentity* id, GpuPipelineCacheView* out);
bool gpu_pipeline_cache_view_find(const GpuPipelineCacheView* view, u64 key, const u8** blob, u32* size);
// The driver blob's VkPipelineCacheHeaderVersionOne: size 32..blob size, version 1, vendor,
// device and UUID of this identity.
bool gpu_vk_cache_blob_check(const void* blob, u64 size, const GpuPipelineCacheIdentity* id);
// The file image of entries in ascending key order (os_mem_alloc), or null.
u8* gpu_pipeline_cache_image(const GpuPipelineCacheIdentity* id, const GpuPipelineCacheEntry* entries, u32 count, u64* out_size);
// Writes through a "<path>.<pid>.tmp" file and a rename; frees the image (os_mem_free).
void gpu_pipeline_cache_write_file(const char* path, void* image, u64 size);

struct GpuPipelineCache {
  char* path;  // null: the cache is off
  OsMutex* mutex;
  GpuPipelineCacheView loaded;  // an owned copy of the file's payload
  u64 loaded_size;
  GpuPipelineCacheEntry* entries;  // new entries, ascending keys
  u32 count, capacity;
  u32 saved_count;
  u32 write_in_flight;
  u32 hits;  // creations that started from a stored blob
  GpuPipelineCacheIdentity id;
};

void gpu_pipeline_cache_load(void);
bool gpu_pipeline_cache_find(u64 key, const void** blob, u32* size);
void gpu_pipeline_cache_store(u64 key, VkPipelineCache cache);
VkPipelineCache gpu_vk_pipeline_cache_open(u64 key, u32* hit);
void gpu_vk_pipeline_cache_close(VkPipelineCache cache, u64 key, u32 hit, bool made);
u8* gpu_pipeline_cache_serialize(u64* out_size);
// Frame begin: at least 16 new entries since the last save queue a background write.
void gpu_pipeline_cache_service(void);
// Shutdown: writes unsaved entries and frees the cache.
void gpu_pipeline_cache_shutdown(void);

static constexpr u32 GPU_COMPILE_SLOTS = 256;
static constexpr u32 GPU_PUSH_PENDING_MAX = 64;
static constexpr u64 GPU_BREADCRUMB_OFFSET = 16ull * GPU_FRAME_SLOTS;
// Pushes the gathered draw descriptors (before a draw, a pipeline change or the end of a pass).
void gpu_vk_push_flush(void);
static constexpr u32 GPU_COMPILE_RING = 258;

struct GpuCompileJob {
  u32 compute;
  u32 cache_write;
  GpuPipelineDesc gdesc;         // code pointers into `code`
  GpuComputePipelineDesc cdesc;  // code pointer into `code`
  u8* code;
  u64 code_size;
  VkPipelineLayout layout;
  u64 key;
  Handle handle;
  char* name;
  VkPipeline pipeline;
  VkResult result;
  GpuVkPipelineObjects* orphan_objects;  // the destroyed pipeline's layout, released at harvest
  u8* blob;                              // a cache-write job's image
  u64 blob_size;
};

struct GpuCompileSlot {
  i32 status;  // 0 running, 1 succeeded, 2 failed (atomic)
  u32 in_use;
  u32 orphaned;
};

struct GpuCompileQueue {
  GpuCompileSlot slots[GPU_COMPILE_SLOTS];
  GpuCompileJob jobs[GPU_COMPILE_SLOTS];
  u32 ring[GPU_COMPILE_RING];
  u32 read, write;
  u32 live;
  OsMutex* mutex;
  OsSemaphore* semaphore;
  OsThread* threads[2];
  u32 started;
  u32 held;      // gpu_compile_hold: queued jobs are not handed to the threads yet
  u32 withheld;  // jobs queued while held
};

// A cleared job in the lowest free slot, or null when all 256 are busy.
GpuCompileJob* gpu_compile_job_prepare(u32* out_index);
// Starts both "gpu-compile" threads on first use and queues the job.
void gpu_compile_submit(u32 index);
void gpu_compile_job_release(GpuCompileJob* job);
// Takes a finished job's pipeline (or marks the failure, logged once); true when no job is left.
bool gpu_compile_job_poll(u32* job_plus_one, VkPipeline* out, u32* failed);
void gpu_compile_job_orphan(u32 job_plus_one, GpuVkPipelineObjects* objects);
void gpu_compile_jobs_harvest(void);
// Stops and joins the threads, then harvests.
void gpu_compile_shutdown(void);
u32 gpu_compile_threads_started(void);
void gpu_vk_render_shutdown(void);
GpuRenderPipelineRecord* gpu_vk_render(GpuPipeline pipeline);
// Table maps of the fixed-function enumerations.
VkCompareOp gpu_vk_compare_op(u32 compare);
VkBlendFactor gpu_vk_blend_factor(u32 factor);
VkBlendOp gpu_vk_blend_op(u32 op);
VkFormat gpu_vk_vertex_format(u32 format);
void gpu_vk_compute_shutdown(void);
void gpu_vk_compute_frame_reset(void);
// Before a dispatch: UAV barriers on the remembered writes when a dispatch already used them.
void gpu_vk_dispatch_barriers(void);
// A sampled view that is no texture of the pool (the back buffer) at texture binding t of the bound
// compute pipeline, after its bindings; the image is in a shader-read state.
void gpu_vk_compute_push_sampled_view(u32 t, VkImageView view);

static constexpr u32 GPU_FRAME_UNIFORM_BLOCKS_MAX = 64;
static constexpr u32 GPU_FRAME_UNIFORM_SHADOW_BYTES = 65536;

struct GpuFrameUniformBlock {
  u32 id;
  u32 size;
  u32 offset;  // into the shadow area
};

// The last upload of a registered block (kept by the uniform path).
struct GpuFrameUniformCache {
  u64 address;
  u32 size;
  u64 frame;
};

struct GpuFrameUniformTable {
  u32 lock;
  u32 count;
  u32 bytes_used;
  GpuFrameUniformBlock blocks[GPU_FRAME_UNIFORM_BLOCKS_MAX];
  GpuFrameUniformCache cache[GPU_FRAME_UNIFORM_BLOCKS_MAX];
  u8 shadow[GPU_FRAME_UNIFORM_SHADOW_BYTES];
};

static constexpr u32 GPU_TARGET_MIPS_MAX = 16;
static constexpr u32 GPU_XR_TARGETS_MAX = 8;
static constexpr u32 GPU_XR_IMAGES_MAX = 8;
static constexpr u32 GPU_DEPTH_BIT = 8;

// A render target: up to eight colour attachments and a depth, their single-sample resolves when
// multisampled, the texture records other passes sample, and the tile-pass surfaces. States of
// resources without a texture record of their own are kept here.
struct GpuRenderTargetRecord {
  char name[64];
  u32 width, height;
  u32 color_count, mip_levels;
  u32 dxgi_formats[8];
  u32 formats[8];  // GpuTextureFormat
  u32 sample_count, view_count, depth_format;
  u32 depth_only, has_depth, no_zero_fill, transient, external_resolve, depth_output, xr_external;
  u32 placeholder;  // the slot held for the default target's handle
  GpuResource* color[8];
  GpuResource* depth;
  GpuResource* resolve[8];
  GpuResource* depth_resolve;
  u32 rtv[8][GPU_TARGET_MIPS_MAX];  // rtv pool indices per colour and mip (GPU_INVALID_INDEX: none)
  u32 dsv[3];                       // writable, read-only, on the depth resolve
  u32 color_slot[8], depth_slot, msaa_depth_slot;
  u32 color_state[8], resolve_state[8], depth_state, depth_resolve_state;
  f32 clear_colors[8][4];
  u32 discard_mask;  // bit i colour i, bit 8 the depth: discarded by the next pass
  u32 depth_resolve_pending;
  GpuResource* tile;
  u32 tile_format, tile_state, tile_rtv, tile_slot;
  GpuResource* coverage;
  u32 coverage_state, coverage_rtv, coverage_slot;
  u32 tile_made;
  u32 tile_remakes;  // in-tile surfaces made over the target's life
  u32 depth_target_warned;
  GpuTexture color_textures[8];
  GpuTexture depth_texture;
  // Targets over an XR runtime's images.
  u32 xr_color_count, xr_depth_count;
  GpuTexture xr_textures[2 * GPU_XR_IMAGES_MAX];
  u32 xr_rtv[GPU_XR_IMAGES_MAX];
  u32 xr_dsv[GPU_XR_IMAGES_MAX][2];
  u32 xr_failed;
  GpuResource* xr_local_depth;
};

// The open pass (what draws, stage changes and the end of the pass read).
struct GpuPassState {
  GpuRenderTarget target;   // 0: the back buffer
  GpuRenderTarget resolve_target;
  GpuRenderTarget depth_target;
  u32 swapchain;
  u32 mip;
  u32 depth_read_only, discard_depth, discard_msaa_color, skip_resolve;
  u32 view_count, sample_count;
  u32 coverage;
  u32 resolve_depth;  // the scope resolves the multisampled depth at its end
  u32 resolve_colors;  // multisampled colours resolve after the scope
  u32 width, height;
  u32 tile_views[2];  // stage 1: the in-tile and coverage surfaces' bindless slots
};

static constexpr u32 GPU_RESOLVE_PIPELINES_MAX = 32;

struct GpuResolvePipeline {
  u32 format;   // VkFormat
  u32 samples;  // the source's sample count, fixed in the program
  VkPipeline pipeline;
};

// A multiview rendering scope on a device that replays it per layer: the scope as begun (its
// attachments and the images behind their views), the commands recorded inside it, and the state
// bound when it began, which every layer's replay starts from.
struct GpuVkReplay {
  u32 recording;  // a multiview scope is open and its commands go to the tape
  VkRenderingInfo info;
  VkRenderingAttachmentInfo colors[8], depth, stencil;
  GpuResource* color_images[8];
  GpuResource* color_resolves[8];
  GpuResource* depth_image;
  GpuResource* depth_resolve;
  u8* tape;
  u32 tape_size, tape_capacity;
  // The state bound before the scope.
  GpuPipeline entry_pipeline;
  u32 entry_constant, entry_coverage_free;
  VkPipeline entry_state;
  VkDescriptorSet entry_set;
  u32 push_size;  // the last push constants recorded anywhere, and their bytes
  u8 push_bytes[GPU_PUSH_CONSTANT_BYTES];
  u32 entry_push_size;
  u8 entry_push_bytes[GPU_PUSH_CONSTANT_BYTES];
  u64 scopes;  // multiview scopes replayed since start-up
};

struct GpuDevice {
  // Vulkan objects.
  VkInstance instance;
  VkDebugUtilsMessengerEXT messenger;
  VkPhysicalDevice physical;
  VkDevice device;
  u32 queue_family;
  VkQueue queue;       // the direct queue
  VkQueue copy_queue;  // a second queue of the family, or the direct queue
  VkPhysicalDeviceMemoryProperties memory_properties;
  VkPhysicalDeviceLimits limits;
  VkPhysicalDeviceLimits bindless_limits;  // what the bindless set is sized by (gpu_vk_bindless_limits)
  u32 debug_utils;    // VK_EXT_debug_utils is on
  u32 validation;     // the validation layer is on
  u32 external_memory_host;
  u32 multi_viewport;
  u32 viewport_index_output;  // shaderOutputViewportIndex is on
  u32 depth_clamp;  // the depthClamp feature is on (depth_clip_disable clamps instead of clipping)
  // The driver filters a texture picked from the bindless array by a run-time slot with the
  // sampler of the same unit number, whatever sampler the program names (lavapipe): programs
  // get the include's filter-in-program constant, and the material samplers act as named.
  u32 filter_in_program;
  PFN_vkCreateDebugUtilsMessengerEXT create_messenger;
  PFN_vkDestroyDebugUtilsMessengerEXT destroy_messenger;
  PFN_vkSetDebugUtilsObjectNameEXT set_object_name;
  PFN_vkCmdInsertDebugUtilsLabelEXT insert_label;
  PFN_vkCmdPushDescriptorSetKHR push_descriptor_set;
  PFN_vkGetMemoryHostPointerPropertiesEXT host_pointer_properties;
  u64 host_pointer_alignment;
  GpuInitDesc desc;      // the desc with its defaults and clamps applied
  u32 slot_count_part;   // max(65536, textures + 12 x render targets)
  char step_text[128];   // the failing step's name while starting up

  // Frame state.
  GpuVkAllocator frame_allocators[GPU_FRAME_SLOTS];
  VkCommandBuffer cmd;  // the recording frame command buffer
  VkSemaphore frame_fence;
  u64 fence_value;
  u64 frame_completed;  // the frame fence's completed value as last read (never above the truth)
  u64 slot_fence[GPU_FRAME_SLOTS];
  u64 latency_ring[GPU_FRAME_SLOTS];
  u32 latency_index;
  u32 frame_slot;
  u32 back_buffer_index;
  u64 frame_counter;
  u32 in_frame;
  u32 backbuffer_used;
  u32 max_frame_latency;
  u32 max_anisotropy;
  u32 wait_deadline_ms;  // 0 = GPU_WAIT_DEADLINE_MS
  // Test seam: one extra wait of the next frame submission.
  VkSemaphore extra_wait;
  u64 extra_wait_value;

  // Copy queue.
  VkSemaphore copy_fence;
  u64 copy_fence_value;

  // Out-of-frame lists, allocator pools, submission ring.
  GpuOutList copy_list;
  GpuOutList batch_list;
  GpuAllocatorPool allocator_pools[2];  // 0 direct, 1 copy
  GpuSubmission submissions[GPU_SUBMISSION_RING_SIZE];
  u32 submission_head, submission_count;
  GpuList lost_submissions;  // GpuSubmission: pushed after a loss left the ring full
  GpuUploadContext upload;

  // Upload ring and markers.
  GpuResource* upload_ring;
  u64 ring_size, ring_head, ring_tail;
  u32 ring_marker_set[3];
  u64 ring_marker[3];
  GpuList open_upload_positions;  // u64
  u32 ring_used_in_frame;

  // Memory.
  Tlsf* heap;
  Allocator heap_allocator;
  Arena* pending_uploads_arena;
  Arena* pending_graphics_arena;
  Arena* frame_staging[GPU_FRAME_SLOTS];
  GpuList pending_uploads;    // GpuPendingUpload
  GpuList retired;            // GpuRetired
  GpuList releases[GPU_FRAME_SLOTS];  // GpuDeferredRelease
  GpuList landed;             // GpuTexture
  Arena* landed_arena;
  GpuResource* dynamic_buffer;
  GpuResource* staging_buffer;
  Arena* dynamic_arenas[GPU_FRAME_SLOTS];
  Arena* staging_arenas[GPU_FRAME_SLOTS];
  GpuUniformChain uniforms[GPU_FRAME_SLOTS];
  GpuFrameUniformTable frame_uniforms;

  // The upscaler runtime.
  u16* ngx_data_path;
  u32 ngx_decided;
  u32 ngx_available;
  i32 ngx_load_state;  // 0 not started, 1 loading, 2 done (atomic)
  u32 ngx_sync_loads;
  struct OsThread* ngx_thread;
  void* ngx_capability;
  GpuNgxRetired ngx_retired[GPU_NGX_RETIRED_MAX];
  u32 ngx_retired_count;
  u32 ngx_waits;  // forced waits for a full retired list
  HandleArray<GpuUpscalerRecord> upscalers;

  HandleArray<GpuRenderPipelineRecord> renders;
  u32 draws_disabled;  // a failed binding skips draws until the next success
  u64 uniform_binds;   // uniform ranges bound (render and compute)
  Arena* render_pool_arena;
  Allocator render_pool_allocator;

  // Compute pipelines and the last compute bindings.
  HandleArray<GpuComputePipelineRecord> computes;
  GpuBuffer compute_rw_buffers[32];
  u32 compute_rw_count;
  GpuTexture compute_images[32];
  u32 compute_image_count;
  u32 dispatches_since_bindings;
  u32 open_upload_mark;

  // Barriers.
  GpuBarrier* batch;
  u32 batch_count;
  u32 batching;
  GpuList pending_barriers;  // GpuBarrier
  GpuBarrier* begin_batch;
  u32 begin_batch_count;
  u64 barriers_recorded;  // barriers handed to Vulkan, and the vkCmdPipelineBarrier2 calls
  u64 barrier_calls;

  // Descriptors.
  GpuDescriptorPool rtv, dsv, uav;
  Arena* slot_arena;
  u32* free_slots;
  u32 free_slot_count;
  u32 next_slot;
  u32 slot_capacity;
  VkImageView* slot_views;
  // Per slot: the image behind the view (null: the default texture or a view nobody moves), and
  // what the current set holds for it. A slot whose image is not in a layout a sampled descriptor
  // can name (a target being drawn into, a copy destination) holds the default texture meanwhile.
  GpuResource** slot_resources;
  VkImageView* slot_set_views;
  VkImageLayout* slot_set_layouts;
  u32 bindless_layouts_dirty;  // a slotted image changed layout since the slots were last compared
  u32 bindless_dirty;
  u64 bindless_version;  // raised by every slot write
  u32 bindless_update_after_bind;  // the set's layout and pools are update-after-bind ones (never written once bound all the same)
  u32 lazy_slot_lock;    // a storage texture taking its slot on the first request for its index
  VkDescriptorSetLayout bindless_layout;
  VkPipelineLayout bindless_pipeline_layout;
  VkSampler samplers[GPU_SAMPLER_COUNT];
  GpuBindlessSlot bindless[GPU_FRAME_SLOTS];
  VkDescriptorSet bindless_set;
  GpuResource* default_texture;
  // The cube array: slots slot_capacity .. slot_capacity + cube_slot_capacity - 1 of the slot
  // tables above are its entries (cube index = slot - slot_capacity); free ones show default_cube.
  u32 cube_slot_capacity;
  u32* free_cube_slots;
  u32 free_cube_slot_count;
  u32 next_cube_slot;
  GpuResource* default_cube;

  // Back buffers.
  GpuResource* back_buffers[GPU_FRAME_SLOTS];
  u32 back_buffer_rtv[GPU_FRAME_SLOTS];
  GpuResource* depth_buffer;
  u32 depth_dsv;
  u32 width, height;
  u32 headless;
  u32 offscreen;

  // Texture heaps.
  GpuHeapGroup heap_groups[2];
  u32 heap_memory_type;  // GPU_INVALID_INDEX: every texture is committed

  // Handle pools.
  Arena* pool_arenas[5];
  Allocator pool_allocators[5];
  HandleArray<GpuBufferRecord> buffers;
  HandleArray<GpuTextureRecord> textures;

  // Queries.
  VkQueryPool timestamps;
  VkQueryPool frame_timer;
  f64 timestamp_period_ns;
  u32 frame_timer_written[GPU_FRAME_SLOTS];
  u64 timer_masks[GPU_FRAME_SLOTS];
  f64 frame_time_ms;
  u64 timestamp_mask;         // the valid bits of a timestamp
  u64 timer_end_masks[GPU_FRAME_SLOTS];  // pairs whose end was written in the slot's frame
  GpuResource* timer_readback;  // one u64 per query, persistently mapped
  HandleArray<GpuTimerRecord> timers;
  u32 timer_free[GPU_TIMERS_PER_SLOT];
  u32 timer_free_count;
  u32 timer_pairs_issued;

  // Pass and recording state.
  u32 in_pass;
  u32 pass_refused;
  u32 tile_stage;
  u32 empty_scissor;
  GpuPipeline current_pipeline;
  u32 program_constant;        // gpu_set_program_constant
  u32 bound_program_constant;  // the constant the bound pipeline state was made for
  GpuComputePipeline current_compute;
  u32 compute_bindings_complete;
  u32 dispatch_drop_reported;
  u32 triangle_counting_off;
  GpuFrameStats stats_running;
  GpuFrameStats stats_last;

  // Render targets and passes.
  Arena* target_pool_arena;
  Allocator target_pool_allocator;
  HandleArray<GpuRenderTargetRecord> targets;
  GpuList target_names;  // const char*: the names target images are tracked under
  GpuPassState pass;
  u32 swapchain_depth_warned;
  u32 sample_mask;  // supported sample counts, 0 until computed
  u32 image_format_fault;  // test seam: the next n attachment creations fail
  VkDescriptorPool tile_pools[GPU_FRAME_SLOTS];  // stage-1 tile-input sets
  VkDescriptorSetLayout resolve_set_layout;  // the multisampled-colour resolve program
  VkPipelineLayout resolve_layout;
  GpuResolvePipeline resolve_pipelines[GPU_RESOLVE_PIPELINES_MAX];
  u32 resolve_pipeline_count;
  u32 tile_sets_warned;

  // The window swapchain (VK_KHR_xlib_surface) and presentation.
  VkSurfaceKHR surface;
  VkSwapchainKHR swapchain;
  u32 swapchain_image_count;
  VkImage swapchain_images[8];
  VkImageView swapchain_views[8];  // for the present program; null when the images cannot be drawn to
  u32 swapchain_format;            // VkFormat of the images
  VkDescriptorSetLayout present_set_layout;  // the present program (gpu_vulkan_present.cpp)
  VkPipelineLayout present_layout;
  VkPipeline present_pipeline;
  u32 present_pipeline_format;
  u32 present_failed;  // the program could not be made: the copy engine's blit presents
  u32 swapchain_layouts_known[8];
  VkSemaphore acquire_semaphores[GPU_FRAME_SLOTS];
  VkSemaphore present_semaphores[8];
  u32 acquired_index;  // GPU_INVALID_INDEX when no image is held this frame
  u32 acquire_warned;
  u32 surface_flag;         // a composition surface
  u32 buffer_width, buffer_height;  // composition: the buffers' size, which only grows
  f32 comp_x, comp_y;
  u32 comp_width, comp_height;
  u32 comp_dirty;
  u32 vsync, vsync_suspended, present_interval, measured_interval;
  u32 present_mode;  // VkPresentModeKHR of vsync off
  u32 swapchain_mode;  // the mode the swapchain was made with
  u32 swapchain_width, swapchain_height;  // the swapchain images' extent
  u64 frames_presented;
  PFN_vkVoidFunction create_xlib_surface;

  // XR.
  u32 xr;  // made with an XR binding
  GpuRenderTarget xr_frame_targets[GPU_XR_TARGETS_MAX];
  u32 xr_frame_count;
  u8 xr_luid[8];

  // Capabilities.
  GpuAdapterInfo adapter;
  u8 shader_model;  // major << 4 | minor
  u32 max_view_count;
  // Multiview passes are drawn once per layer (the device's own multiview draws every view into
  // the first layer): see gpu_vulkan_replay.cpp.
  u32 multiview_replay;
  GpuVkReplay replay;
  u32 storage_bindings;
  u64 max_buffer_size;
  u32 float32_filtering;
  u32 tiled_tier;
  u32 growable_buffers;
  u32 existing_heaps;

  // Loss.
  u32 lost;
  i32 lost_result;
  const char* lost_reason;
  u32 dred;
  VkQueryPool marker_queries[GPU_FRAME_SLOTS];
  const char** marker_table[GPU_FRAME_SLOTS];
  char* marker_text[GPU_FRAME_SLOTS];
  u32 marker_count[GPU_FRAME_SLOTS];
  u64 marker_text_bytes[GPU_FRAME_SLOTS];
  const char* marker_last_name;     // the current pipeline's name (draws and dispatches are marked with it)
  const char* marker_written_name;  // the name of the last marker written (its text is reused)
  // Host-visible: the frame timer's two timestamps per slot (copied at frame end), then one
  // breadcrumb per slot (the markers passed, written by the queue after each marker outside a
  // pass), read without asking the driver for query results.
  GpuResource* frame_readback;

  char* error_text;
  u32 error_text_capacity;
  Mutex mutex;

  // Push descriptors of draws gathered until the next draw, then pushed in one call.
  VkWriteDescriptorSet push_pending[GPU_PUSH_PENDING_MAX];
  VkDescriptorBufferInfo push_buffers[GPU_PUSH_PENDING_MAX];
  VkDescriptorImageInfo push_images[GPU_PUSH_PENDING_MAX];
  u32 push_pending_count;
  VkPipelineLayout push_layout;

  // Pipeline compilation and the on-disk cache.
  GpuCompileQueue* compile;
  GpuPipelineCache pipeline_cache;
};

// The one device record (null without a device).
extern GpuDevice* g_gpu;

// ---------------------------------------------------------------------------------------------
// Results, loss and diagnostics (gpu_vulkan_loss.cpp)

const char* gpu_vk_result_name(i32 result);
const char* gpu_vk_result_meaning(i32 result);
// Reads QX_GPU_FAULT ("<call>:<n>") again and resets its counter.
void gpu_vk_fault_reset(void);
// Whether this call of `call` is the injected failure (counts every call of that name).
bool gpu_vk_fault(const char* call);
// The result an injected failure of `call` returns.
VkResult gpu_vk_fault_result(const char* call);
// Runs `expr` unless the call is the injected failure.
#define GPU_VK_CALL(name, expr) (gpu_vk_fault(name) ? gpu_vk_fault_result(name) : (expr))
// 1 when the device is lost (now or before).
u32 gpu_vk_report_device_lost(void);
// Marks the device lost after a failed submit, wait or present.
void gpu_vk_lost_result(VkResult result);
// Declares the device lost for a reason of the layer's own.
void gpu_vk_halt(const char* reason);
// Reports a failed start-up step, shuts the device down; returns null.
void* gpu_vk_init_failed(const char* step, VkResult result);
// 1 when the shader model is high enough, else 0 after reporting and shutting down.
u32 gpu_vk_check_shader_model(void);
void gpu_vk_dred_init(void);
void gpu_vk_marker(const char* name);
void gpu_vk_dred_report(void);
VkBool32 VKAPI_PTR gpu_vk_debug_callback(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                         VkDebugUtilsMessageTypeFlagsEXT types,
                                         const VkDebugUtilsMessengerCallbackDataEXT* data, void* user);
void gpu_vk_set_debug_name(u64 object, VkObjectType type, const char* name);
// The deadline of fence waits in milliseconds.
u32 gpu_vk_deadline_ms(void);
// Waits for a timeline semaphore with the device's deadline; false (device lost) on time-out.
bool gpu_vk_wait_timeline(VkSemaphore semaphore, u64 value, const char* what);
u64 gpu_vk_completed(VkSemaphore semaphore);

// ---------------------------------------------------------------------------------------------
// Memory and resources (gpu_vulkan.cpp)

// The memory type for a resource of a heap kind (0 default, 1 upload, 2 readback or write-back
// L0) among `type_bits`; GPU_INVALID_INDEX when none fits.
u32 gpu_vk_memory_type(const VkPhysicalDeviceMemoryProperties* props, u32 type_bits, u32 heap_kind);
// Both return null on failure with the failing Vulkan call's result and name.
GpuResource* gpu_vk_create_buffer(u64 size, VkBufferUsageFlags usage, u32 heap_kind, const char* name,
                                  VkResult* out_result, const char** out_call);
struct GpuVkImageDesc {
  u32 width, height, depth;  // (dxgi: the device format when placeable)
  u32 mips, layers;
  VkFormat format;
  VkImageUsageFlags usage;
  u32 mutable_srgb;  // R8G8B8A8_UNORM with an sRGB view
  const char* name;
  u32 cube;          // six layers seen as a cube
  u32 array;         // a 2D array view even for one layer
  u32 placeable;     // a sampled texture that may live in a texture heap
  u32 dxgi;          // its device format (for the small-resource rule)
  u32 samples;       // 0 or 1: single-sampled
};
GpuResource* gpu_vk_create_image(const GpuVkImageDesc* desc, VkResult* out_result, const char** out_call);
// Destroys the resource at once (the caller knows the GPU is done with it).
void gpu_vk_destroy_resource(GpuResource* resource);
void* gpu_list_push(GpuList* list, u32 item_size);
void gpu_list_remove_swap(GpuList* list, u32 index, u32 item_size);
void gpu_list_free(GpuList* list);

// Test seams of the device side.
GpuTexture gpu_vk_make_test_texture(u32 width, u32 height, u32 mips, u32 layers, const char* name);
// A buffer of a usage without data (gpu_make_buffer, storage type).
GpuBuffer gpu_vk_make_test_buffer(u64 size, u32 usage, const char* name);
GpuTextureRecord* gpu_vk_texture(GpuTexture texture);
GpuBufferRecord* gpu_vk_buffer(GpuBuffer buffer);
// Frees the handle and defers the release of its resource and slot.
void gpu_vk_destroy_test_texture(GpuTexture texture);

// ---------------------------------------------------------------------------------------------
// Timers (gpu_vulkan_timer.cpp)

VkResult gpu_vk_timers_init(void);
void gpu_vk_timers_shutdown(void);
// Frame begin after the slot's fence wait: the slot's timers read back, then (recording) reset.
void gpu_vk_timers_read(u32 slot);
void gpu_vk_timers_frame_begin(u32 slot);
// Frame end: the used pairs copied into the readback buffer.
void gpu_vk_timers_frame_end(u32 slot);

// ---------------------------------------------------------------------------------------------
// Texture heaps (gpu_vulkan_heap.cpp)

// Picks the memory type of the heaps from a probe image; GPU_INVALID_INDEX when none.
void gpu_vk_texture_heaps_init(void);
void gpu_vk_texture_heaps_destroy(void);
// The small-resource rule: mip 0 spans at most 16 standard 4 KiB tiles.
bool gpu_vk_small_placement_ok(u32 dxgi_format, u32 width, u32 height, u32 depth, bool is_3d, u32 samples);
// Places the image in a texture heap when the rules allow; false: the caller commits it.
bool gpu_vk_place_image(GpuResource* r, const VkMemoryRequirements* req, u32 dxgi_format, u32 depth, bool is_3d);
bool gpu_vk_texture_heap_alloc(u32 group, u32 granularity, u32 units, u32* out_heap, u64* out_allocation);
void gpu_vk_texture_heap_free(u32 group, u32 heap, u64 allocation);

// ---------------------------------------------------------------------------------------------
// Frames and submission (gpu_vulkan_frame.cpp)

void gpu_vk_begin_frame(void);
GpuVkAllocator* gpu_vk_acquire_allocator(u32 kind);
void gpu_vk_recycle_allocator(GpuVkAllocator* allocator);
void gpu_vk_destroy_allocator(GpuVkAllocator* allocator);
VkCommandBuffer gpu_vk_buffer_batch_list(void);
VkCommandBuffer gpu_vk_copy_list(void);
void gpu_vk_buffer_batch_submit(GpuResource* resource);
void gpu_vk_copy_list_submit(void);
void gpu_vk_submission_push(const GpuSubmission* record);
void gpu_vk_retire_submissions(void);
void gpu_vk_defer_release(GpuDeferredRelease record);
void gpu_vk_release_resource(GpuResource* resource);
void gpu_vk_run_deferred_releases(u32 slot, u64 completed);
u32 gpu_vk_upload_ring_reserve(u64 size, u64* out_position);
// The lowest ring position held by open uploads and the markers other than `except`.
u64 gpu_vk_ring_floor(u32 except);
void gpu_vk_throttle_uploads(void);
VkResult gpu_vk_upload_context_init(GpuUploadContext* context);
// Opens the upload context's list on a direct allocator (gpu_vk_acquire_allocator) and records
// the pending out-of-frame barriers first.
VkCommandBuffer gpu_vk_immediate_list_open(void* allocator);
// Submits `cmd` on `queue` waiting for `wait` (value) and signalling `signal` at `value`.
VkResult gpu_vk_submit(VkQueue queue, VkCommandBuffer cmd, VkSemaphore wait, u64 wait_value, VkSemaphore signal,
                       u64 signal_value, const char* what);
GpuResource* gpu_vk_make_uniform_block(u64 size);
// Test seam: the next frame submission also waits for `semaphore` to reach `value`.
void gpu_vk_set_extra_wait(VkSemaphore semaphore, u64 value);

// ---------------------------------------------------------------------------------------------
// Buffers (gpu_vulkan_buffer.cpp)

GpuBuffer gpu_vk_make_buffer(const GpuBufferDesc* desc, u32 cpu_cached);
void gpu_vk_update_buffer(GpuBufferRecord* buffer, const void* data, u32 bytes);
bool gpu_vk_upload_staging(u64 bytes, GpuUploadStaging* out, u32 category);
void gpu_vk_reserve_free(GpuBufferReserve* reserve);
void gpu_vk_destroy_buffer(GpuBuffer buffer);
// Records a copy with the transitions around it (region by region from a region-backed source).
void gpu_copy_buffer(VkCommandBuffer cmd, GpuBuffer dst, u64 dst_offset, GpuBuffer src, u64 src_offset, u64 bytes);
void gpu_vk_transition_whole(VkCommandBuffer cmd, GpuResource* resource, u32 before, u32 after);
// Makes the transfers recorded so far (copies, query results) visible to host reads after the fence.
void gpu_vk_host_read_barrier(VkCommandBuffer cmd);
// Resets every buffer's appended bytes (begin frame).
void gpu_vk_buffers_frame_reset(void);

// ---------------------------------------------------------------------------------------------
// Textures and texture uploads (gpu_vulkan_texture.cpp)

// The VkFormat of a device (DXGI-numbered) format; VK_FORMAT_UNDEFINED when unknown.
VkFormat gpu_vk_format(u32 dxgi_format);
// Bytes of one texel, or of one 4x4 block of a compressed format (gpu_vk_format_block_bytes).
u32 gpu_vk_format_texel_bytes(u32 dxgi_format);
u32 gpu_vk_format_block_bytes(u32 dxgi_format);

// One subresource's place in staging: offset (512-aligned), row pitch (256-aligned), rows
// (block rows for compressed formats), bytes of one row, depth slices.
struct GpuFootprint {
  u64 offset;
  u32 row_pitch;
  u32 rows;
  u32 row_size;
  u32 depth;
  u32 width, height;  // texels of the subresource
};
// The footprints of mips x layers subresources (index mip + layer x mips); returns the total.
u64 gpu_vk_footprints(u32 dxgi_format, u32 width, u32 height, u32 depth, u32 mips, u32 layers, GpuFootprint* out);
void gpu_vk_destroy_texture(GpuTexture texture);
// The half conversion of the float textures: truncating, zero below 2^-14, infinity from 2^16.
u16 gpu_vk_float_to_half(f32 value);

// ---------------------------------------------------------------------------------------------
// Recording (gpu_vulkan_record.cpp)

void gpu_prepare_indirect_buffer(GpuBufferRecord* buffer);
// Opens a pass into the current offscreen back buffer, cleared to rgba (the swapchain pass).
bool gpu_vk_begin_backbuffer_pass(const f32 rgba[4]);

// ---------------------------------------------------------------------------------------------
// States and barriers (gpu_vulkan_barrier.cpp)

struct GpuVkStateInfo {
  VkImageLayout layout;
  VkPipelineStageFlags2 stages;
  VkAccessFlags2 access;
};
// What a state means for an image (layout, stages, access) or a buffer (stages, access).
GpuVkStateInfo gpu_vk_state_info(u32 state, bool image);
// Records the barriers on `cmd` in one vkCmdPipelineBarrier2.
void gpu_vk_record_barriers(VkCommandBuffer cmd, u32 count, const GpuBarrier* barriers);
void gpu_vk_out_of_frame_barriers(u32 count, const GpuBarrier* barriers);
void gpu_vk_flush_pending_barriers(VkCommandBuffer cmd);
u32 gpu_vk_pending_barrier_remove(u32 index);
void gpu_vk_batch_begin(void);
void gpu_vk_batch_submit(void);
void gpu_vk_transition_texture(GpuTextureRecord* texture, u32 state, u32 use);
void gpu_vk_transition_subresources(GpuTextureRecord* texture, u32 first_mip, u32 mip_count, u32 first_layer,
                                    u32 layer_count, u32 state, u32 use);
void gpu_vk_set_texture_state(GpuTextureRecord* texture, u32 state, u32 use);
u32 gpu_vk_texture_first_use(GpuTextureRecord* texture);
void gpu_vk_texture_init_states(GpuTextureRecord* texture, u32 mips, u32 layers, u32 state, u32 use);

// ---------------------------------------------------------------------------------------------
// Descriptors (gpu_vulkan_descriptor.cpp)

void gpu_vk_descriptor_pool_init(GpuDescriptorPool* pool, const char* name, u32 type);
void gpu_vk_descriptor_pool_release_all(GpuDescriptorPool* pool);
u32 gpu_vk_descriptor_pool_alloc(GpuDescriptorPool* pool);
bool gpu_vk_descriptor_alloc(GpuDescriptorPool* pool, u32* out_index, VkImageView** out_entry);
void gpu_vk_descriptor_release(GpuDescriptorPool* pool, u32 index);
VkImageView* gpu_vk_descriptor_entry(GpuDescriptorPool* pool, u32 index);
// The capacity of the bindless slot array for a slot count and the device's per-stage limits.
// The specialization every program stage gets (the include's filter-in-program constant).
const VkSpecializationInfo* gpu_vk_program_specialization(void);
u32 gpu_vk_texture_slot_capacity(u32 max_textures, u32 max_render_targets, const VkPhysicalDeviceLimits* limits);
// The limits the bindless set is sized by. Where the device can update sampled images after
// binding (`sampled_update_after_bind`), a set from an update-after-bind pool counts against the
// update-after-bind limits instead (often 65,536 or more beside a software device's 128 plain
// ones): those come in place of the plain ones, capped so that the set's pools fit within the
// descriptors all such pools may hold, and the answer is true. Otherwise the plain limits, and
// false. Limits alone do not count: Mesa 22.3's lavapipe reports 65,536 but cannot update sampled
// images after binding (its array holds 128 per stage), so it keeps the plain limits.
bool gpu_vk_bindless_limits(const VkPhysicalDeviceLimits* limits, const VkPhysicalDeviceDescriptorIndexingProperties* indexing,
                            bool sampled_update_after_bind, VkPhysicalDeviceLimits* out);
// Tests: makes the bindless set's layout and pools update-after-bind ones whatever the device
// offers (its limits stay the plain ones), so the form is checked where no device offers it.
extern u32 g_gpu_test_bindless_update_after_bind;
VkResult gpu_vk_bindless_init(void);
void gpu_vk_bindless_destroy(void);
u32 gpu_vk_texture_slot_alloc(void);
// The cube array's size for these limits (the 2D array takes the rest of the room), and a slot
// of it (an index into the slot tables, at or above slot_capacity).
u32 gpu_vk_cube_slot_capacity(const VkPhysicalDeviceLimits* limits);
u32 gpu_vk_cube_slot_alloc(void);
// Points a slot at a view of an image (null view = the default texture; null image = a view whose
// layout never changes); the next draw or dispatch binds a fresh set.
void gpu_vk_texture_slot_write(u32 slot, VkImageView view, GpuResource* image);
// Points the slot back at the default texture and defers its return to the free stack.
void gpu_vk_texture_slot_release(u32 slot);
// Binds a fresh copy of the bindless set when a slot changed since the last bind.
void gpu_vk_bind_bindless(bool force);
void gpu_vk_bindless_frame_reset(u32 slot);

// ---------------------------------------------------------------------------------------------
// Render targets (gpu_vulkan_target.cpp) and passes (gpu_vulkan_pass.cpp)

static constexpr u32 GPU_BARRIER_FLAG_DISCARD = 1;  // the transition drops the contents (old layout UNDEFINED)

void gpu_vk_targets_init(void);
void gpu_vk_targets_shutdown(void);
// A live render target (never the default target's placeholder), or null.
GpuRenderTargetRecord* gpu_vk_target(GpuRenderTarget target);
VkFormat gpu_vk_depth_vk_format(u32 depth_format);
// The one-mip view of an image (all layers), made on first use.
VkImageView gpu_vk_mip_view(GpuResource* r, u32 mip);
// Fills an image with zeros (colour) or depth 0 and leaves it in `state` (on `cmd`).
void gpu_vk_zero_image_on(VkCommandBuffer cmd, GpuResource* r, u32 before, u32 state);
// Moves a resource to `state`: through its texture record when `texture` names one over the
// resource, else by a raw barrier from *raw; *raw follows. `discard` drops the contents.
void gpu_vk_target_move(GpuResource* r, GpuTexture texture, u32* raw, u32 state, u32 use, bool discard);
// Remakes a target's resources at a size and its record's sample count (handles kept).
void gpu_vk_remake_render_target(GpuRenderTargetRecord* rt, u32 width, u32 height);
// The depth resolve of a multisampled depth outside a pass (an empty rendering scope).
// Stage 1 of a tile pass: binds the surfaces as set 2 of a program that reads them.
void gpu_vk_bind_tile_inputs(const GpuRenderPipelineRecord* r);
void gpu_vk_tile_inputs_frame_reset(u32 slot);
void gpu_vk_tile_inputs_shutdown(void);
// Resolves `views` layers of a multisampled colour into a single-sample image (the resolve
// program, or the copy engine for integer formats); leaves the destination in RENDER_TARGET or
// RESOLVE_DEST and the source readable or RESOLVE_SOURCE. False when nothing could be recorded.
bool gpu_vk_resolve_color(GpuResource* src, u32* src_state, GpuResource* dst, GpuTexture dst_texture, u32* dst_state, u32 views,
                          bool integer);
void gpu_vk_resolve_shutdown(void);
VkPipeline gpu_vk_own_pipeline(const u32* vs, u64 vs_size, const u32* fs, u64 fs_size, VkPipelineLayout layout, VkFormat format,
                               const VkSpecializationInfo* fs_constants);
// Draws the render area of `bb` onto the acquired swapchain image (whose layout must be
// COLOR_ATTACHMENT_OPTIMAL) at the placement; false when the program is not available.
bool gpu_vk_present_draw(GpuResource* bb, u32 src_width, u32 src_height, i32 x0, i32 y0, i32 x1, i32 y1, bool clear);
void gpu_vk_present_shutdown(void);
void gpu_vk_resolve_depth_scope(GpuRenderTargetRecord* rt, GpuResource* dst, u32* dst_state, GpuTexture dst_texture);

// ---------------------------------------------------------------------------------------------
// Rendering scopes and the commands inside them (gpu_vulkan_replay.cpp). On a device that replays
// multiview per layer (`multiview_replay`), a scope with a view mask is not begun at once: its
// commands are kept and, when it ends, recorded once per layer into one-layer views of its
// images without a view mask, each pipeline bound as its variant for that layer (the view index
// a constant of its programs). Elsewhere these record straight into the frame's command buffer.

// The images behind a scope's attachment views (null where there is none); a scope of another
// mip passes no images and is begun as it is.
struct GpuVkScopeImages {
  GpuResource* colors[8];
  GpuResource* color_resolves[8];
  GpuResource* depth;
  GpuResource* depth_resolve;
};
void gpu_vk_begin_rendering(const VkRenderingInfo* info, const GpuVkScopeImages* images);
void gpu_vk_end_rendering(void);
void gpu_vk_replay_shutdown(void);
// A one-layer 2D view of mip 0 of an image (all of its aspects), made on first use.
VkImageView gpu_vk_layer_view(GpuResource* r, u32 layer);
// The pipeline state bound: `state`, or when the scope is replayed the variant of the pipeline
// (made for program constant `constant`, without its coverage target when `coverage_free`) for
// each layer.
void gpu_vk_cmd_bind_pipeline(VkPipeline state, GpuPipeline pipeline, u32 constant, u32 coverage_free);
void gpu_vk_cmd_push_constants(VkPipelineLayout layout, u32 size, const void* data);
void gpu_vk_cmd_bind_set(VkPipelineBindPoint bind_point, VkPipelineLayout layout, u32 first, VkDescriptorSet set);
void gpu_vk_cmd_push_descriptors(VkPipelineLayout layout, u32 count, const VkWriteDescriptorSet* writes);
void gpu_vk_cmd_vertex_buffer(VkBuffer buffer, VkDeviceSize offset);
void gpu_vk_cmd_index_buffer(VkBuffer buffer, VkDeviceSize offset, VkIndexType type);
void gpu_vk_cmd_viewports(u32 count, const VkViewport* viewports, const VkRect2D* scissors);
void gpu_vk_cmd_draw(u32 vertex_count, u32 instance_count);
void gpu_vk_cmd_draw_indexed(u32 index_count, u32 instance_count, u32 first_index, u32 first_instance);
// A SPIR-V module with the ViewIndex built-in replaced by the constant `view` (a private variable
// it initialises); null when the module does not read the view index. The words are allocated
// with os_mem_alloc (*out_len bytes).
u32* gpu_vk_spirv_fixed_view_index(const void* code, u32 len, u32 view, u32* out_len);

// ---------------------------------------------------------------------------------------------
// Swapchain (gpu_vulkan_swapchain.cpp)

// Start-up step 20: the surface and swapchain of a window or composition surface; false after
// gpu_vk_init_failed.
bool gpu_vk_swapchain_init(void);
void gpu_vk_swapchain_shutdown(void);
void gpu_vk_destroy_surface(void);
// The back buffers (three R8G8B8A8 images with sRGB views) and the swapchain depth at a size.
VkResult gpu_vk_make_back_buffers(u32 width, u32 height, bool zero_now, const char** out_call, const char** out_what);
void gpu_vk_release_back_buffers(bool deferred);
// The first pass into the back buffer: acquires the swapchain image (1000 ms); false on time-out.
void gpu_vk_swapchain_acquire(void);
// Frame end: the rendered back buffer blitted into the acquired image (before the list closes).
void gpu_vk_swapchain_record_present(void);
// After the submission: the present, and a remake when the surface changed.
void gpu_vk_swapchain_present(void);
// The semaphores the frame submission waits for and signals (null when none).
VkSemaphore gpu_vk_swapchain_wait_semaphore(void);
VkSemaphore gpu_vk_swapchain_signal_semaphore(void);

// ---------------------------------------------------------------------------------------------
// XR (gpu_vulkan_xr.cpp)

void gpu_vk_return_xr_images(void);
void gpu_vk_destroy_xr_target(GpuRenderTarget handle, GpuRenderTargetRecord* rt);

// A texture declaration with a descriptor (or a fixed array) of its own beside the bindless heap:
// single textures, arrays, volumes and cubes.
inline bool gpu_tex_bind_fixed(u32 mode) {
  return mode == GPU_TEX_BIND_SINGLE || mode == GPU_TEX_BIND_ARRAY || mode == GPU_TEX_BIND_3D || mode == GPU_TEX_BIND_CUBE;
}
