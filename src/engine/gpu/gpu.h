// The GPU layer: one device record behind one global pointer, created by gpu_init on the main
// thread and used by every other call there. The device side is written for Vulkan 1.3; resource
// states, barriers and their batching keep the layer's own state numbers (the Direct3D 12 values
// the rest of the engine speaks), translated to image layouts, stages and accesses when recorded.
// Every call works without a device (it returns 0, a zeroed record or does nothing), and after a
// device loss every call that would record or submit does nothing.
#pragma once

#include "lib/base/base_arena.h"
#include "lib/base/base_types.h"

struct StringBuilder;

struct OffsetAllocator;

// ---------------------------------------------------------------------------------------------
// Handles (HandleArray form: slot in the low 32 bits, generation in the high 32 bits)

typedef u64 GpuBuffer;
typedef u64 GpuTexture;
typedef u64 GpuPipeline;
typedef u64 GpuComputePipeline;
typedef u64 GpuRenderTarget;
typedef u64 GpuTimer;
typedef u64 GpuTemporalUpscaler;

// A device resource (an image or a buffer with its memory); opaque outside the device side.
struct GpuResource;

// ---------------------------------------------------------------------------------------------
// Records

// What the engine host passes to gpu_init; zero means the default where one is given.
struct GpuInitDesc {
  u64 window;               // X11 Window of a window swapchain; 0 when offscreen
  void* display;            // X11 Display* of that window
  u64 composition_surface;  // the editor view's X11 window id; a swapchain for that surface
  u32 offscreen;            // without a swapchain, still make back buffers of width x height
  u32 composition;          // a swapchain for composition without a surface
  u32 width, height;        // back-buffer size in pixels
  u32 vsync;
  void* xr_binding;         // the XR runtime's device requirements (kind 2 only)
  u32 max_buffers;            // 2048
  u32 max_textures;           // 16384
  u32 max_pipelines;          // 256
  u32 max_render_targets;     // 256
  u32 max_compute_pipelines;  // 256
  u32 max_pending_uploads;    // 512
  u32 max_frame_releases;     // 512
  u64 upload_ring_size;       // 64 MiB
  u32 max_anisotropy;         // 0 gives 8, above 16 gives 16
  u32 max_frame_latency;      // 1..3, anything else gives 3
  char* error_text;           // receives the user-facing failure text
  u32 error_text_capacity;
};

enum GpuAdapterKind : u32 {
  GPU_ADAPTER_UNKNOWN = 0,
  GPU_ADAPTER_DISCRETE = 1,
  GPU_ADAPTER_INTEGRATED = 2,
  GPU_ADAPTER_SOFTWARE = 3,
};

// The device description (copied whole by crash and telemetry records).
struct GpuAdapterInfo {
  char backend[16];         // "vulkan"
  char vendor_name[32];
  char adapter_name[64];
  char driver_version[64];  // the driver's own description (driverInfo)
  u32 vendor_id;
  u32 device_id;
  u32 adapter_kind;         // GpuAdapterKind
  u64 video_memory;         // bytes of the device-local heaps
};

// The use a caller is about to make of a resource.
enum GpuAccess : u32 {
  GPU_ACCESS_NONE = 0,
  GPU_ACCESS_READ = 1,
  GPU_ACCESS_STORAGE = 2,
  GPU_ACCESS_COLOR_TARGET = 3,
  GPU_ACCESS_DEPTH_WRITE = 4,
  GPU_ACCESS_INDIRECT = 5,
  GPU_ACCESS_COPY_SOURCE = 6,
  GPU_ACCESS_COPY_DEST = 7,
};

// Resource states, in the numbering the whole engine uses.
enum GpuState : u32 {
  GPU_STATE_COMMON = 0,
  GPU_STATE_VERTEX_AND_CONSTANT_BUFFER = 0x1,
  GPU_STATE_INDEX_BUFFER = 0x2,
  GPU_STATE_RENDER_TARGET = 0x4,
  GPU_STATE_UNORDERED_ACCESS = 0x8,
  GPU_STATE_DEPTH_WRITE = 0x10,
  GPU_STATE_DEPTH_READ = 0x20,
  GPU_STATE_NON_PIXEL_SHADER_RESOURCE = 0x40,
  GPU_STATE_PIXEL_SHADER_RESOURCE = 0x80,
  GPU_STATE_ALL_SHADER_RESOURCE = 0xC0,
  GPU_STATE_INDIRECT_ARGUMENT = 0x200,
  GPU_STATE_COPY_DEST = 0x400,
  GPU_STATE_COPY_SOURCE = 0x800,
  GPU_STATE_RESOLVE_DEST = 0x1000,
  GPU_STATE_RESOLVE_SOURCE = 0x2000,
  GPU_STATE_GENERIC_READ = 0xAC3,
  GPU_STATE_PRESENT = 0,
};

enum GpuBarrierType : u32 {
  GPU_BARRIER_TRANSITION = 0,
  GPU_BARRIER_ALIASING = 1,
  GPU_BARRIER_UAV = 2,
};

// All subresources of a transition.
static constexpr u32 GPU_ALL_SUBRESOURCES = 0xFFFFFFFFu;

// One barrier (32 bytes): a transition of one subresource (or all) between two states, an
// aliasing barrier between two resources, or a UAV barrier (storage writes before later storage
// reads and writes).
struct GpuBarrier {
  u32 type;  // GpuBarrierType
  u32 flags;
  union {
    struct {
      GpuResource* resource;
      u32 subresource;  // mip + layer x mip count; GPU_ALL_SUBRESOURCES
      u32 before;
      u32 after;
    } transition;
    struct {
      GpuResource* before;
      GpuResource* after;
    } aliasing;
    struct {
      GpuResource* resource;
    } uav;
  };
};
static_assert(sizeof(GpuBarrier) == 32, "barrier record");

// Statistics of one frame.
struct GpuFrameStats {
  u32 draws;
  u64 triangles;
  u32 pipelines;
  u32 pipeline_switches;
  u32 dispatches;
  u64 uploaded_bytes;
};

// A reservation in the frame slot's uniform chain.
struct GpuUniformRange {
  u32 offset;
  u32 size;
  u64 frame;
  u32 block;
};

struct GpuViewport {
  f32 x, y, width, height, min_depth, max_depth;
};

enum GpuBufferType : u32 {
  GPU_BUFFER_VERTEX = 0,
  GPU_BUFFER_INDEX = 1,
  GPU_BUFFER_STORAGE = 3,  // 2 is handled the same way
};

enum GpuBufferUsage : u32 {
  GPU_USAGE_STATIC = 0,     // device memory written once at creation
  GPU_USAGE_CPU_WRITE = 1,  // every write lands in the frame slot's dynamic arena
  GPU_USAGE_UPLOAD = 2,     // host-visible, mapped for good
  GPU_USAGE_GPU_WRITE = 3,  // device memory with storage writes
};

struct GpuBufferDesc {
  u32 type;   // GpuBufferType
  u32 usage;  // GpuBufferUsage
  u32 size;
  u32 stride;
  const void* data;     // size bytes, or null (the buffer then holds zeros)
  u32 allow_readback;   // GPU_WRITE only: a readback copy for gpu_queue_buffer_read
  const char* label;
  u32 reserve_size;     // 0, or the largest size gpu_buffer_grow may reach
};

enum GpuTextureFormat : u32 {
  GPU_TEXTURE_FORMAT_RGBA8 = 0,
  GPU_TEXTURE_FORMAT_RGBA8_SRGB = 1,
  GPU_TEXTURE_FORMAT_RGBA16F = 2,
  GPU_TEXTURE_FORMAT_RG16F = 3,
  GPU_TEXTURE_FORMAT_R16F = 4,
  GPU_TEXTURE_FORMAT_RGB10A2 = 5,
  GPU_TEXTURE_FORMAT_R32F = 6,
  GPU_TEXTURE_FORMAT_RGBA32F = 7,
  GPU_TEXTURE_FORMAT_RG32F = 8,
  GPU_TEXTURE_FORMAT_R8 = 9,
  GPU_TEXTURE_FORMAT_R16U = 10,
  GPU_TEXTURE_FORMAT_R16_UNORM = 11,
  GPU_TEXTURE_FORMAT_RGBA16_UNORM = 12,
  GPU_TEXTURE_FORMAT_R32U = 13,
  GPU_TEXTURE_FORMAT_R11G11B10F = 14,
  GPU_TEXTURE_FORMAT_RG8 = 15,
  GPU_TEXTURE_FORMAT_COUNT = 16,
};

// Device formats keep the DXGI numbering (the layer translates them to VkFormat).
enum GpuDeviceFormat : u32 {
  GPU_DXGI_R32G32B32A32_FLOAT = 2,
  GPU_DXGI_R16G16B16A16_FLOAT = 10,
  GPU_DXGI_R16G16B16A16_UNORM = 11,
  GPU_DXGI_R32G32_FLOAT = 16,
  GPU_DXGI_R10G10B10A2_UNORM = 24,
  GPU_DXGI_R11G11B10_FLOAT = 26,
  GPU_DXGI_R8G8B8A8_UNORM = 28,
  GPU_DXGI_R8G8B8A8_UNORM_SRGB = 29,
  GPU_DXGI_R16G16_FLOAT = 34,
  GPU_DXGI_R32_TYPELESS = 39,
  GPU_DXGI_D32_FLOAT = 40,
  GPU_DXGI_R32_FLOAT = 41,
  GPU_DXGI_R32_UINT = 42,
  GPU_DXGI_R8G8_UNORM = 49,
  GPU_DXGI_R16_FLOAT = 54,
  GPU_DXGI_R16_UNORM = 56,
  GPU_DXGI_R16_UINT = 57,
  GPU_DXGI_R8_UNORM = 61,
  GPU_DXGI_R9G9B9E5_SHAREDEXP = 67,
  GPU_DXGI_BC1_UNORM = 71,
  GPU_DXGI_BC1_UNORM_SRGB = 72,
  GPU_DXGI_BC2_UNORM = 74,
  GPU_DXGI_BC2_UNORM_SRGB = 75,
  GPU_DXGI_BC3_UNORM = 77,
  GPU_DXGI_BC3_UNORM_SRGB = 78,
  GPU_DXGI_BC5_UNORM = 83,
  GPU_DXGI_BC5_SNORM = 84,
  GPU_DXGI_BC6H_UF16 = 95,
  GPU_DXGI_BC7_UNORM = 98,
  GPU_DXGI_BC7_UNORM_SRGB = 99,
};

enum GpuTextureKind : u32 {
  GPU_TEXTURE_2D = 0,
  GPU_TEXTURE_2D_ARRAY = 1,
  GPU_TEXTURE_3D = 2,
  GPU_TEXTURE_CUBE = 3,
};

struct GpuTextureDesc {
  const void* data;
  u32 data_size;
  u32 data_type;  // 0 file (KTX or image), 1 RGBA8, 2 RGBA32F as halves, 3 RGBA32F, 4 R16, 5 RGBA8 linear
  u32 width, height;
  u32 srgb;
  u32 flip_y;
};

struct GpuTextureMipsDesc {
  u32 kind;  // GpuTextureKind; cubes are refused
  u32 format;  // GpuTextureFormat
  u32 width, height;
  u32 depth_or_layers;
  u32 mip_count;
  const void* data;  // mip-major, layer after layer, tightly packed
  u64 data_size;
  u32 reserved;
  const char* name;
};

struct GpuStorageTextureDesc {
  u32 kind, format;
  u32 width, height, depth, layers, mips;
};

struct GpuCubemapDesc {
  const void* data;
  u32 data_size;
  u32 data_type;  // 0 KTX file with six faces, 1 six RGBA8 faces
  u32 size;       // face edge of RGBA8 faces
  u32 srgb;
};

struct GpuTextureInfo {
  u32 width, height, mip_count, layer_count;
};

// One subresource of an upload: where it sits in staging and in the caller's source.
struct GpuUploadRegion {
  u64 staging_offset;
  u64 staging_slice_bytes;
  u64 source_offset;
  u64 source_slice_bytes;
  u32 staging_row_pitch;
  u32 source_row_bytes;
  u32 row_size;
  u32 rows;
  u32 depth;
};

// An open texture upload (zeroed from the caller's allocator; the caller frees it after the end).
struct GpuTextureUpload {
  GpuTexture texture;
  u8* staging;
  u32 region_count;
  GpuUploadRegion* regions;
};

// ---------------------------------------------------------------------------------------------
// Device start-up, shutdown and loss

// Creates the device; afterwards gpu_created says whether it exists, and on failure the desc's
// error_text holds the text for the user.
void gpu_init(const GpuInitDesc* desc);
// Destroys everything (main thread, never inside a frame).
void gpu_shutdown(void);
// Logs one handle still alive at shutdown: its kind word, label ("unlabeled" when null) and slot:generation.
void gpu_report_leaks(const char* kind, const char* label, u64 handle);
bool gpu_created(void);
// A copy of the adapter description; all zero without a device.
GpuAdapterInfo gpu_adapter_info(void);
bool gpu_device_lost(void);
// While lost: the reason, or the name of the recorded result; "" otherwise.
const char* gpu_device_lost_reason(void);
// After a loss: the breadcrumb report with QX_GPU_DRED=1, else a hint to set it.
void gpu_device_lost_hint(void);
// Waits until the frame fence reaches `value`, at most the device's deadline (5000 ms).
void gpu_wait_fence(u64 value);
// The PCI vendor's name; "" when unknown.
const char* gpu_vendor_name(u32 vendor_id);
u64 gpu_max_buffer_size(void);
u32 gpu_max_storage_bindings(void);
u32 gpu_max_view_count(void);
// Multiview passes drawn once per layer, each layer by one-view variants of the pipelines with
// the view index a constant (a driver whose own multiview draws every view into the first layer):
// true when the device does so, and the count of such passes drawn since start-up.
bool gpu_multiview_per_layer(void);
u64 gpu_multiview_per_layer_passes(void);
bool gpu_supports_float32_filtering(void);
// Whether comparisons of a depth format (GpuDepthFormat) filter linearly on this device (the
// format's SAMPLED_IMAGE_FILTER_LINEAR feature); false before the device exists.
bool gpu_depth_format_filterable(u32 depth_format);
// Vertex programs may write the viewport index (one draw reaching several viewports).
bool gpu_supports_viewport_index_output(void);
// Both answer exactly as gpu_created.
bool gpu_supports_pass_resolve(void);
bool gpu_supports_tile_stage(void);
// Messages the Vulkan validation layer reported (QX_GPU_VALIDATION=1) since the process began.
u32 gpu_validation_message_count(void);

// ---------------------------------------------------------------------------------------------
// Frames and recording

void gpu_begin_frame(void);
void gpu_end_frame(void);
// Ends the open pass (a refused pass only clears its flag).
void gpu_end_pass(void);
void gpu_next_stage(void);
void gpu_draw(u32 vertex_count, u32 instance_count);
void gpu_draw_indexed(u32 index_count, u32 instance_count, u32 first_index, u32 first_instance);
void gpu_dispatch(u32 x, u32 y, u32 z);
// Counts the dispatch; the arguments (three u32 group counts) come from a buffer.
void gpu_dispatch_indirect(GpuBuffer arguments, u32 offset);
void gpu_set_viewports(const GpuViewport* viewports, u32 count);
void gpu_set_scissor(i32 x, i32 y, i32 width, i32 height);
void gpu_set_root_constants(const u32* values, u32 byte_count);
// Records or batches one barrier (outside a frame: merged into the pending list).
void gpu_submit_barrier(const GpuBarrier* barrier);
// Executes the upload context's command list on the direct queue; the resource and allocator are
// released once the frame fence passes.
void gpu_submit_upload(GpuResource* resource, void* allocator);
GpuUniformRange gpu_upload_uniforms(u32 size, void** out_cpu);
GpuFrameStats gpu_frame_stats(void);
// GPU time of the latest completed frame in milliseconds; 0 until the first slot comes round.
f64 gpu_frame_time(void);
// The frame counter (starts at 1) and the current frame slot.
u64 gpu_frame_counter(void);
u32 gpu_frame_slot(void);
// Shader-visible texture slots not taken by a texture or render target (0 without a device). Some
// devices (lavapipe) have few: a subsystem that makes targets on its own sizes its use by this.
u32 gpu_texture_slots_free(void);

// ---------------------------------------------------------------------------------------------
// Buffers

GpuBuffer gpu_make_buffer(const GpuBufferDesc* desc);
void gpu_destroy_buffer(GpuBuffer buffer);
// Overwrites the buffer from offset 0; its used bytes become the length rounded up to 4.
void gpu_update_buffer(GpuBuffer buffer, const void* data, u32 length);
// Adds the count (rounded up to 4) to the used bytes and writes the bytes; returns 0.
u64 gpu_append_buffer(GpuBuffer buffer, const void* data, u32 length);
bool gpu_buffer_would_overflow(GpuBuffer buffer, u32 length);
u32 gpu_buffer_capacity(GpuBuffer buffer);
void* gpu_buffer_mapped_ptr(GpuBuffer buffer);
// Grows a buffer made with reserve_size to at least new_size (64 KiB steps).
bool gpu_buffer_grow(GpuBuffer buffer, u32 new_size);
// Records the copy of the whole buffer into its readback buffer (inside a frame).
void gpu_queue_buffer_read(GpuBuffer buffer);
// 1 and the bytes once the frame that queued the read has finished; 0 before.
u32 gpu_get_buffer_read(GpuBuffer buffer, u32 offset, void* out, u32 length);

// ---------------------------------------------------------------------------------------------
// Textures

u32 gpu_texture_format_native(u32 format);
// Tightly packed bytes of every mip (and layer, or halving depth slice) of the description.
u64 gpu_texture_size(const GpuTextureMipsDesc* desc);
// False (logged) when n more textures would not fit the texture pool.
bool gpu_texture_capacity_check(const char* caller, u32 n);
GpuTexture gpu_make_texture(const GpuTextureDesc* desc);
GpuTexture gpu_make_texture_mips(const GpuTextureMipsDesc* desc);
GpuTexture gpu_make_texture_r16(u32 width, u32 height, const void* data);
GpuTexture gpu_make_texture_rgba_float(u32 width, u32 height, const f32* data, bool keep_float32);
// One 2D texture with one mip from tightly packed pixels (4 bytes, 1 for R8_UNORM) or null.
GpuTexture gpu_make_texture_from_pixels(u32 width, u32 height, const void* pixels, u32 device_format);
GpuTexture gpu_make_storage_texture(const GpuStorageTextureDesc* desc);
// Cube maps: six RGBA8 faces (+X, -X, +Y, -Y, +Z, -Z) or a KTX file with six faces.
GpuTexture gpu_make_cubemap(const GpuCubemapDesc* desc);
GpuTexture gpu_make_cubemap_rgba8(const void* data, u32 size, bool srgb);
GpuTexture gpu_make_cubemap_ktx(const void* data, u32 length);
void gpu_destroy_texture(GpuTexture texture);
u32 gpu_get_texture_desc(GpuTexture texture, GpuTextureInfo* out);
u32 gpu_get_texture_kind(GpuTexture texture);
u32 gpu_get_descriptor_index(GpuTexture texture);
// The bindless index of a 2D array; 0 with a log line for other kinds.
u32 gpu_get_texture_array_srv_index(GpuTexture texture);
// Volumes hold no bindless slot (programs read them through fixed bindings): 0 for a volume, 0 with
// a log line for other kinds.
u32 gpu_get_texture_3d_srv_index(GpuTexture texture);
// The index of a cube in the bindless cube array (its own numbering); 0 with a log line for other
// kinds. gpu_get_descriptor_index answers the same for a cube.
u32 gpu_get_texture_cube_srv_index(GpuTexture texture);
// The cooked-texture codec to load for an asset texture format, and for HDR textures.
u32 gpu_get_preferred_bc_format(u32 asset_format);
u32 gpu_get_preferred_hdr_format(void);
u32 gpu_texture_is_ready(GpuTexture texture);
// Copies the whole source into the destination on the frame command list.
void gpu_copy_texture(GpuTexture dst, GpuTexture src);
// The device format of a KTX glInternalFormat; 0 when not accepted.
u32 gpu_ktx_native_format(u32 gl_internal_format);
// KTX uploads: begin (texture and staging made), copy (any thread), end (copies recorded).
GpuTextureUpload* gpu_texture_upload_begin(const void* ktx, u32 length, Allocator* allocator);
// As begin; when the staging ring cannot take the upload now, null with *retry = 1.
GpuTextureUpload* gpu_texture_upload_begin_ex(const void* ktx, u32 length, Allocator* allocator, u32* retry);
void gpu_texture_upload_copy(GpuTextureUpload* upload, const void* source);
void gpu_texture_upload_end(GpuTextureUpload* upload);
// Counts the upload's bytes and ends it.
void gpu_texture_upload_bytes(GpuTextureUpload* upload);
// Rewrites a rectangle of mip 0 from RGBA8 pixels inside a frame, outside a pass.
void gpu_update_texture_region(GpuTexture texture, u32 x, u32 y, u32 width, u32 height, const void* pixels);

// ---------------------------------------------------------------------------------------------
// Resource states

void gpu_buffer_barrier(GpuBuffer buffer, u32 access);
void gpu_texture_barrier(GpuTexture texture, u32 access);
void gpu_texture_barrier_subresource(GpuTexture texture, u32 mip, u32 mip_count, u32 access);

// ---------------------------------------------------------------------------------------------
// GPU timers: a pair of timestamps around a stretch of one frame's work, read back when the
// frame slot comes round again. At most 64 live timers.

struct GpuTimerStats {
  f32 start_ms;  // after the earliest measured start of that frame
  u32 reserved;
  f32 end_ms;
  u32 valid;
};

// The name's text must outlive the timer. Null without a device or with 64 timers live.
GpuTimer gpu_create_timer(const char* name);
void gpu_destroy_timer(GpuTimer timer);
void gpu_timer_begin(GpuTimer timer);
void gpu_timer_end(GpuTimer timer);
u32 gpu_timer_count(void);
GpuTimer gpu_timer_at(u32 index);
const char* gpu_timer_name(GpuTimer timer);
// Milliseconds between the timer's timestamps in the last frame read back.
f32 gpu_timer_result(GpuTimer timer);
void gpu_timer_stats(GpuTimerStats* out, GpuTimer timer);
// The running frame number (0 without a device).
u64 gpu_get_frame_index(void);
// Submits the pending uploads and waits for the latest frame-fence value.
void gpu_wait_idle(void);

// ---------------------------------------------------------------------------------------------
// The GPU memory tracker: every device allocation, and named pools of elements in use. Main
// thread only; it lives for the process.

enum GpuMemoryKind : u32 {
  GPU_MEMORY_BUFFER = 0,
  GPU_MEMORY_TEXTURE = 1,
  GPU_MEMORY_RENDER_TARGET = 2,
  GPU_MEMORY_DEPTH = 3,
  GPU_MEMORY_INTERNAL = 4,
};

struct GpuMemoryTrackerEntry {
  const char* name;  // null marks a free entry
  u32 kind;          // GpuMemoryKind
  u32 reserved;
  u64 size;
  u64 resident;      // resident bytes of the mapping at the last refresh
  u64 used;          // bytes of the pool with the same name pointer at the last refresh
  void* mapped;
  u64 mapped_size;
  const void* resource;
};
static_assert(sizeof(GpuMemoryTrackerEntry) == 64, "tracker entry");

struct GpuMemoryPool {
  const char* name;
  const u32* count;
  u32 element_size;
  u32 reserved;
};

struct GpuMemoryStats {
  u64 allocated;
  u64 resident;
  u64 used;
  u64 process_working_set;
  u32 entry_count;
  u32 pool_count;
  GpuMemoryTrackerEntry* entries;
};

Allocator* gpu_memory_tracker_allocator(void);
u32 gpu_memory_tracker_register(const void* resource, const char* name, u32 kind, u64 size, void* mapped, u64 mapped_size);
void gpu_memory_tracker_unregister(const void* resource);
void gpu_memory_tracker_add(const char* name, const u32* count, u32 element_size);
void gpu_memory_tracker_remove(const u32* count);
u64 gpu_memory_tracker_total(void);
// Resident bytes of a CPU range (0 past 4096 pages).
u64 gpu_memory_resident_bytes(const void* address, u64 length);
// Refreshes the resident and used bytes and the process working set.
GpuMemoryStats gpu_get_memory_stats(void);
// The `gpumem` report: totals, then one line per group of allocations with the same name and
// kind, largest first. The write takes its merge table from `scratch` (a temp scope is the
// caller's); the report logs it at INFO on "engine" and acts only on the first lane of its group.
void gpu_memory_report_write(const GpuMemoryStats* stats, Arena* scratch, StringBuilder* sb);
void gpu_memory_report(void);

// ---------------------------------------------------------------------------------------------
// Staged buffers: fixed-size elements written through a mapped CPU copy, the dirty element
// ranges uploaded into a device buffer of the same size once a frame. Both grow by doubling up to
// a ceiling fixed at creation; running past it stops the program with a report. Main thread only.

struct GpuStagedBufferDesc {
  u32 kind;             // GpuBufferType of both buffers
  u32 stride;           // bytes per element
  u32 initial_count;
  u32 max_count;        // the ceiling is the larger of the two counts
  u32 max_allocations;  // offset-allocator nodes; 0 gives 131072
  u32 gpu_writable;     // the device buffer takes storage writes
  const char* name;
  Allocator* allocator;       // set: ranges from an offset allocator that also frees; null: append-only
  const char* raise_setting;  // the setting the fill warning and the report name; null: no warning
};

struct GpuStagedDirtyRange {
  u32 start, end;  // elements [start, end)
};

static constexpr u32 GPU_STAGED_DIRTY_MAX = 16;

struct GpuStagedBuffer {
  GpuBuffer upload_buffer;  // the mapped CPU copy
  GpuBuffer device_buffer;
  u32 used;       // elements in use
  u32 peak;       // the highest used ever
  u32 ceiling;    // most elements
  u32 committed;  // elements the buffers hold now
  u32 stride;
  GpuStagedDirtyRange dirty[GPU_STAGED_DIRTY_MAX + 1];  // sorted, disjoint
  u32 dirty_count;
  u32 gpu_writable;
  OffsetAllocator* offset_allocator;
  Allocator allocator;
  u32 live_ranges;
  u32 warned;
  const char* name;
  const char* raise_setting;
  u32 tracked;
};

struct GpuStagedRange {
  u32 offset;
  u32 count;
  u32 token;  // the offset allocator's node; all ones for append-only buffers
};

void gpu_staged_buffer_create(GpuStagedBuffer* out, const GpuStagedBufferDesc* desc);
void gpu_staged_buffer_destroy(GpuStagedBuffer* buffer);
// The first element of n new ones (the token when asked); does not return on failure.
u32 gpu_staged_buffer_alloc(GpuStagedBuffer* buffer, u32 n, u32* out_token);
// Allocates, copies n elements of data (when set) into the CPU copy and marks them dirty.
void gpu_staged_buffer_alloc_with_data(GpuStagedRange* out, GpuStagedBuffer* buffer, const void* data, u32 n);
void gpu_staged_buffer_free(GpuStagedBuffer* buffer, u32 token);
// 1 when the buffer holds n elements (grown when needed, stopping at the ceiling).
u32 gpu_staged_buffer_ensure(GpuStagedBuffer* buffer, u32 n);
void gpu_staged_buffer_mark_dirty(GpuStagedBuffer* buffer, u32 first, u32 count);
// The CPU copy (element i at i x stride); it may move when the buffer grows.
void* gpu_staged_buffer_ptr(GpuStagedBuffer* buffer);
// Records the uploads of the dirty ranges (into the frame inside one, else before the next).
void gpu_staged_buffer_flush(GpuStagedBuffer* buffer);

// ---------------------------------------------------------------------------------------------
// Stream buffers: three mapped frame copies and a device buffer; pages of 4096 elements marked
// dirty (from any number of lanes at once) are copied for `dirty_frames` flushes.

static constexpr u32 GPU_STREAM_PAGE_SHIFT = 12;
static constexpr u32 GPU_STREAM_PAGE_ELEMENTS = 1u << GPU_STREAM_PAGE_SHIFT;

struct GpuStreamBufferDesc {
  u32 kind;
  u32 stride;
  u32 initial_count;
  u32 reserve_count;  // the reserve is the larger of the two counts
  Allocator* allocator;  // the page tables
  const char* name;
  u8 dirty_frames;    // 0 gives 3
};

struct GpuStreamBuffer {
  GpuBuffer copies[3];
  void* mapped[3];
  GpuBuffer gpu_buffer;
  u8* page_dirty;  // flushes each page of the reserve still needs
  u32* page_lo;    // the dirty span [lo, hi) of each page; clean: 0xFFFFFFFF, 0
  u32* page_hi;
  u32 stride, count, reserve, page_count;
  u32 max_written;
  u8 dirty_frames;
  const char* name;
  u32 tracked;
  Allocator allocator;
};

void gpu_stream_buffer_create(GpuStreamBuffer* out, const GpuStreamBufferDesc* desc);
void gpu_stream_buffer_destroy(GpuStreamBuffer* buffer);
u32 gpu_stream_buffer_ensure_count(GpuStreamBuffer* buffer, u32 n);
// Writes all three copies and marks the pages (data that stays).
void gpu_stream_buffer_write(GpuStreamBuffer* buffer, u32 first, const void* data, u32 count);
// The current frame slot's copy (any thread).
void* gpu_stream_buffer_ptr(GpuStreamBuffer* buffer);
// Marks a range written through the pointer (any thread, several at once).
void gpu_stream_buffer_mark_dirty(GpuStreamBuffer* buffer, u32 first, u32 count);
void gpu_stream_buffer_flush(GpuStreamBuffer* buffer);

// Registers a frame uniform block (any thread): a shadow copy lets equal bytes bind this frame's
// earlier upload again.
void gpu_register_frame_uniform_block(u32 id, u32 size);

// ---------------------------------------------------------------------------------------------
// The hardware temporal upscaler (the vendor's runtime on NVIDIA adapters). Where the runtime is
// not available every query answers "unavailable" and the renderer takes its own upscaler.

struct GpuTemporalUpscalerDesc {
  u32 render_width, render_height;
  u32 output_width, output_height;
  u32 output_format;   // GpuTextureFormat
  u32 depth_inverted;  // reversed Z
  f32 motion_vector_scale_x, motion_vector_scale_y;
};

struct GpuTemporalUpscaleInputs {
  GpuTexture color;
  GpuTexture depth;
  GpuTexture motion_vectors;
  f32 jitter_x, jitter_y;  // pixels
  u32 reset;               // drop the history
  f32 pre_exposure;
};

struct GpuTemporalUpscalerSettings {
  u32 optimal_width, optimal_height;
  u32 min_width, min_height;
  u32 max_width, max_height;
};

// Starts loading the runtime in the background (NVIDIA adapters only).
void gpu_temporal_upscaler_preload(void);
bool gpu_temporal_upscaler_loading(void);
// Waits for a running load, or loads now when none was started.
bool gpu_supports_temporal_upscaler(void);
// Quality modes: 0 native resolution, 1 quality, 2 balanced (and unknown values), 3 performance,
// 4 ultra performance.
bool gpu_temporal_upscaler_settings(i32 mode, i32 output_width, i32 output_height, GpuTemporalUpscalerSettings* out);
GpuTemporalUpscaler gpu_make_temporal_upscaler(const GpuTemporalUpscalerDesc* desc);
void gpu_temporal_upscale(GpuTemporalUpscaler upscaler, const GpuTemporalUpscaleInputs* inputs);
// The output texture; 0 for an invalid handle.
GpuTexture gpu_temporal_upscaler_info(GpuTemporalUpscaler upscaler);
void gpu_destroy_temporal_upscaler(GpuTemporalUpscaler upscaler);

// ---------------------------------------------------------------------------------------------
// Pipeline descriptions: the shader code (SPIR-V) with its declared bindings and the fixed-function
// state. The pipeline layout follows from the declarations alone.

enum GpuShaderStage : u32 {
  GPU_STAGE_NONE = 0,
  GPU_STAGE_VERTEX = 1,
  GPU_STAGE_FRAGMENT = 2,
  GPU_STAGE_VERTEX_FRAGMENT = 3,
  GPU_STAGE_COMPUTE = 4,
};

enum GpuTexBindMode : u32 {
  GPU_TEX_BIND_SINGLE = 0,
  GPU_TEX_BIND_ARRAY = 1,
  GPU_TEX_BIND_BINDLESS = 2,
  GPU_TEX_BIND_3D = 3,
  GPU_TEX_BIND_CUBE = 4,
  GPU_TEX_BIND_BINDLESS_ARRAY = 5,
  GPU_TEX_BIND_BINDLESS_3D = 6,
};

enum GpuSamplerType : u32 {
  GPU_SAMPLER_LINEAR = 0,
  GPU_SAMPLER_NEAREST = 1,
  GPU_SAMPLER_DEPTH = 2,
  GPU_SAMPLER_LINEAR_CLAMP = 3,
  GPU_SAMPLER_ANISO = 4,
  GPU_SAMPLER_NEAREST_CLAMP = 5,
  GPU_SAMPLER_TYPE_COUNT = 6,
};

enum GpuVertexFormat : u32 {
  GPU_VERTEX_FORMAT_FLOAT2 = 0,
  GPU_VERTEX_FORMAT_FLOAT3 = 1,
  GPU_VERTEX_FORMAT_FLOAT4 = 2,
  GPU_VERTEX_FORMAT_UINT = 3,
  GPU_VERTEX_FORMAT_UBYTE4 = 4,
};

enum GpuPrimitiveTopology : u32 { GPU_PRIMITIVE_TRIANGLES = 0, GPU_PRIMITIVE_LINES = 1, GPU_PRIMITIVE_POINTS = 2 };
enum GpuCullMode : u32 { GPU_CULL_NONE = 0, GPU_CULL_BACK = 1, GPU_CULL_FRONT = 2 };
enum GpuFaceWinding : u32 { GPU_FACE_CCW = 0, GPU_FACE_CW = 1 };
enum GpuCompareFunc : u32 {
  GPU_COMPARE_GREATER = 0,
  GPU_COMPARE_NEVER = 1,
  GPU_COMPARE_EQUAL = 2,
  GPU_COMPARE_GREATER_EQUAL = 3,
  GPU_COMPARE_LESS = 4,
  GPU_COMPARE_NOT_EQUAL = 5,
  GPU_COMPARE_LESS_EQUAL = 6,
  GPU_COMPARE_ALWAYS = 7,
};
enum GpuBlendFactor : u32 {
  GPU_BLEND_ZERO = 0,
  GPU_BLEND_ONE = 1,
  GPU_BLEND_SRC_COLOR = 2,
  GPU_BLEND_ONE_MINUS_SRC_COLOR = 3,
  GPU_BLEND_SRC_ALPHA = 4,
  GPU_BLEND_ONE_MINUS_SRC_ALPHA = 5,
  GPU_BLEND_DST_COLOR = 6,
  GPU_BLEND_ONE_MINUS_DST_COLOR = 7,
  GPU_BLEND_DST_ALPHA = 8,
  GPU_BLEND_ONE_MINUS_DST_ALPHA = 9,
};
enum GpuBlendOp : u32 { GPU_BLEND_OP_ADD = 0, GPU_BLEND_OP_SUBTRACT = 1, GPU_BLEND_OP_REVERSE_SUBTRACT = 2 };
enum GpuDepthFormat : u32 {
  GPU_DEPTH_FORMAT_D32_FLOAT = 0,
  GPU_DEPTH_FORMAT_D16_UNORM = 1,
  GPU_DEPTH_FORMAT_D24_UNORM_S8_UINT = 2,
  GPU_DEPTH_FORMAT_D32_FLOAT_S8X24_UINT = 3,
};

struct GpuUniformBlockDesc {
  u32 stage;  // GpuShaderStage
  u32 size;
  u32 binding;  // uniform-block register
  u32 per_pass;
  u32 name_hash;  // FNV-1a (32-bit) of the block's name
};

struct GpuStructuredBufferDesc {
  u32 stage;
  u32 binding;
  u32 readonly;
  u32 element_stride;
  u32 name_hash;
};

struct GpuTextureBindingDesc {
  u32 stage;
  u32 texture_binding;
  u32 register_space;
  u32 array_size;
  u32 bind_mode;  // GpuTexBindMode
  u32 is_depth;
  u32 wgsl_sample_type;
  u32 name_hash;
};

struct GpuSamplerBindingDesc {
  u32 stage;
  u32 sampler_type;  // GpuSamplerType
  u32 binding;
  u32 register_space;
  u32 is_material;
};

struct GpuStorageImageDesc {
  u32 binding;
  u32 format;  // GpuTextureFormat
  u32 reserved[3];
};

struct GpuVertexAttr {
  u32 format;  // GpuVertexFormat
  u32 offset;
  u32 shader_location;
};

struct GpuVertexLayout {
  u32 stride;
  u32 attr_count;
  GpuVertexAttr attrs[8];
};

struct GpuBlendState {
  u32 enabled;
  u32 src_factor, dst_factor, op;
  u32 src_factor_alpha, dst_factor_alpha, op_alpha;
};

struct GpuPipelineDesc {
  const char* name;
  const char* debug_label;
  const void* vs_code;
  u32 vs_code_len;
  const void* fs_code;
  u32 fs_code_len;
  const void* multiview_vs_code;
  u32 multiview_vs_code_len;
  const void* multiview_fs_code;
  u32 multiview_fs_code_len;
  u32 multiview_fs_output_mask;
  u32 uniform_block_count;
  GpuUniformBlockDesc uniform_blocks[32];
  u32 srv_buffer_count;
  GpuStructuredBufferDesc srv_buffers[32];
  const char* srv_names[32];
  u32 texture_binding_count;
  GpuTextureBindingDesc texture_bindings[32];
  u32 sampler_binding_count;
  GpuSamplerBindingDesc sampler_bindings[16];
  GpuVertexLayout vertex_layout;
  u32 primitive;     // GpuPrimitiveTopology
  u32 cull_mode;     // GpuCullMode
  u32 face_winding;  // GpuFaceWinding
  u32 depth_compare; // GpuCompareFunc
  GpuBlendState blend;
  u32 independent_blend;
  GpuBlendState blend_attachments[8];
  u8 color_write_mask[8];  // 0: all channels, 0x10: none, else the low four bits (RGBA from bit 0)
  u32 color_attachment_count;
  u32 color_formats[8];
  u32 sample_count;
  u32 alpha_to_coverage;
  u32 depth_test, depth_write, depth_clip_disable;
  u32 depth_format;  // GpuDepthFormat
  u32 no_depth;
  f32 depth_bias;
  f32 slope_scaled_depth_bias;
  u32 wireframe;
  u32 color_write_disabled;
  u32 push_constants_size;
  u32 push_constants_stage;
  u32 push_constants_binding;
  u32 push_constants_base_instance;
  u32 has_srv_heap;
  u32 vs_uses_bindless;
  u32 fs_output_mask;
  u32 compile_async;
  u32 view_count;
  u32 uses_view_index;
  u32 tile_input;  // non-zero: the tile colour input; bit 2 adds the coverage input
  u32 tile_pass;
  u32 tile_stage;
  u32 tile_format;
  u32 tile_coverage;
  u32 tile_resolve, density_map;
  // Constant GPU_PROGRAM_CONSTANT_ID of programs that declare it (0: the device's program constant
  // when the pipeline is made); such a pipeline then draws with the device's current value
  // (gpu_set_program_constant).
  u32 program_constant;
};

struct GpuComputePipelineDesc {
  const char* name;
  const void* reserved;
  const void* cs_code;
  u32 cs_code_len;
  const void* alt_cs_code;
  u32 alt_cs_code_len;
  u32 uniform_block_count;
  GpuUniformBlockDesc uniform_blocks[32];
  u32 srv_buffer_count;
  GpuStructuredBufferDesc srv_buffers[32];
  u32 uav_buffer_count;
  GpuStructuredBufferDesc uav_buffers[32];
  u32 storage_image_count;
  GpuStorageImageDesc storage_images[32];
  u32 texture_binding_count;
  GpuTextureBindingDesc texture_bindings[32];
  u32 sampler_binding_count;
  GpuSamplerBindingDesc sampler_bindings[16];
  u32 push_constants_size, push_constants_stage, push_constants_binding, push_constants_base_instance;
  u32 thread_group_x, thread_group_y, thread_group_z;
  u32 has_srv_heap;
  u32 compile_async;
};

struct GpuComputeImageBinding {
  GpuTexture texture;
  u32 mip;
};

// The binding set of a dispatch; each array feeds the description's declarations by position.
struct GpuComputeBindings {
  u32 srv_buffer_count;
  GpuBuffer srv_buffers[32];
  u32 uav_buffer_count;
  GpuBuffer uav_buffers[32];
  u32 image_count;
  GpuComputeImageBinding images[32];
  u32 texture_count;
  GpuTexture textures[32];
};

enum GpuIndexFormat : u32 { GPU_INDEX_FORMAT_U16 = 0, GPU_INDEX_FORMAT_U32 = 1 };

// The binding set of a draw; storage buffers and textures feed the declarations by position.
struct GpuBindings {
  GpuBuffer vertex_buffer;  // 0: none
  GpuBuffer index_buffer;   // 0: not indexed
  u32 index_format;         // GpuIndexFormat
  u32 storage_buffer_count;
  GpuBuffer storage_buffers[32];
  u32 texture_count;
  GpuTexture textures[32];
};

// 1 when the bindings were recorded; 0 disables draws until a later success.
u32 gpu_apply_bindings(const GpuBindings* bindings);
// Binds an uploaded range to uniform slot `slot` (the block's declared binding) of the current
// render pipeline; a range of an earlier frame binds nothing.
void gpu_apply_uniforms(u32 slot, const GpuUniformRange* range);
// Uploads and binds; equal bytes of a registered frame block bind this frame's earlier upload.
void gpu_apply_uniform_data(u32 slot, const void* data, u32 size);

// Render pipelines made from SPIR-V at once (0 on failure or without a device).
GpuPipeline gpu_make_pipeline(const GpuPipelineDesc* desc);
void gpu_destroy_pipeline(GpuPipeline pipeline);
void gpu_apply_pipeline(GpuPipeline pipeline);
// The program constant: a render pipeline whose fragment program declares the specialization
// constant GPU_PROGRAM_CONSTANT_ID (a mask of switches the program reads before run-time inputs,
// 0 its default) draws with a variant made for the device's current value, made the first time
// that value is bound (up to GPU_PROGRAM_CONSTANT_VARIANTS per pipeline; past them, or when a
// variant fails, with its own). Setting a new value rebinds the current pipeline's variant.
enum : u32 { GPU_PROGRAM_CONSTANT_ID = 1001, GPU_PROGRAM_CONSTANT_VARIANTS = 8 };
void gpu_set_program_constant(u32 value);
u32 gpu_program_constant(void);
// Variants the pipeline has made for program constants other than its own (0 for a pipeline
// whose program does not declare the constant).
u32 gpu_pipeline_constant_variant_count(GpuPipeline pipeline);
// Marks targets the fragment shader does not write, or whose blend keeps the destination, with
// the no-channel mask 0x10 (independent blending on when the shared blend had to be copied).
void gpu_pipeline_desc_normalize_write_masks(GpuPipelineDesc* desc);

// Compute pipelines made from SPIR-V at once (0 on failure or without a device).
GpuComputePipeline gpu_make_compute_pipeline(const GpuComputePipelineDesc* desc);
void gpu_destroy_compute_pipeline(GpuComputePipeline pipeline);
void gpu_apply_compute_pipeline(GpuComputePipeline pipeline);
void gpu_apply_compute_bindings(const GpuComputeBindings* bindings);
void gpu_apply_compute_uniforms(u32 slot, const void* data, u32 size);

// Pipelines with `compile_async` are built on two "gpu-compile" threads (started by the first
// one); until then they draw and dispatch nothing. Status: 0 compiling, 1 ready, 2 failed or not
// a live pipeline. Every pipeline is looked up in, and added to, the pipeline cache file
// "vulkan.qxa" of the user data folder's "pipeline_cache" (none on NVIDIA adapters).
u32 gpu_pipeline_status(GpuPipeline pipeline);
u32 gpu_compute_pipeline_status(GpuComputePipeline pipeline);
// Pipelines of either kind still compiling.
u32 gpu_pipelines_pending(void);
// Test hook: while held (1), compile jobs are queued but no compile thread takes them, so a test
// can see a pipeline that is still compiling; releasing (0) hands the queued jobs over.
void gpu_compile_hold(u32 hold);
// Writes the cache file now (nothing without a cache or entries).
void gpu_pipeline_cache_save(void);
// Below 2 views: view_count 0. Otherwise switches to the multiview code once (false, desc
// unchanged, when there is none) and sets the count.
bool gpu_pipeline_desc_set_view_count(GpuPipelineDesc* desc, u32 view_count);
// The write-mask normalisation every render pipeline gets (gpu_pipeline_desc_normalize_write_masks).
void gpu_pipeline_blend_masks(GpuPipelineDesc* desc);

// With flag 0: 1. Otherwise 1 when the alternative is already in place or has been swapped in, 0
// when there is none.
u32 gpu_pipeline_desc_use_alt_code(GpuComputePipelineDesc* desc, u32 flag);

// ---------------------------------------------------------------------------------------------
// Render targets: up to eight colour attachments and a depth, multisampled with single-sample
// resolves, mipped, or layered for multiview. The back buffer is the default target
// (gpu_get_default_render_target, the handle 2^32); a handle naming no live target selects it.

struct GpuRenderTargetDesc {
  const char* name;
  u32 width, height;
  u32 color_count;  // 0 counts as 1
  u32 mip_levels;   // 0 counts as 1; 1 when multisampled
  u32 color_formats[8];  // GpuTextureFormat
  u32 sample_count;      // 0 counts as 1
  f32 clear_color[4];
  u32 per_attachment_clear;
  f32 clear_colors[8][4];
  u32 depth_only;
  u32 depth_format;  // GpuDepthFormat
  u32 needs_depth;
  u32 no_zero_fill;  // attachments start undefined: the first pass discards them
  u32 view_count;    // below 2 counts as 1
  u32 transient;     // contents matter only inside a pass (the depth cannot be fetched)
  u32 depth_output;  // the depth stays available after passes (resolved when multisampled)
  u32 external_resolve;  // a transient multisampled target resolved into a pass's resolve_target
};

struct GpuRenderTargetInfo {
  u32 sample_count, view_count, has_depth;
};

struct GpuExtent {
  f32 width, height;
};

struct GpuShadingRateImageDesc {
  u32 width, height;
  const void* data;
};

struct GpuShadingRateCaps {
  u32 supported, tile_size, additional_rates;
};

GpuRenderTarget gpu_make_render_target(const GpuRenderTargetDesc* desc);
void gpu_destroy_render_target(GpuRenderTarget target);
void gpu_resize_render_target(GpuRenderTarget target, u32 width, u32 height);
// 1 when `views` is within gpu_max_view_count, else 0 (logged for the caller and object).
u32 gpu_view_count_check(u32 views, const char* caller, const char* name);
GpuRenderTarget gpu_get_default_render_target(void);
GpuTexture gpu_get_render_target_color(GpuRenderTarget target, u32 index);
// Null for transient targets (logged) and targets without depth.
GpuTexture gpu_get_render_target_depth(GpuRenderTarget target);
u32 gpu_get_render_target_format(GpuRenderTarget target, u32 index);
GpuExtent gpu_get_render_target_extent(GpuRenderTarget target, u32 index);
void gpu_get_render_target_info(GpuRenderTargetInfo* out, GpuRenderTarget target);
u32 gpu_get_render_target_srv_index(GpuRenderTarget target);
// A texture that can receive copies of the target's first colour (the back buffer's for 0).
GpuTexture gpu_make_target_copy_texture(GpuRenderTarget target, u32 width, u32 height);
// 1 changed or unchanged, 0 refused (logged).
u32 gpu_set_render_target_sample_count(GpuRenderTarget target, u32 samples);
void gpu_resolve_render_target_depth(GpuRenderTarget target);
GpuTexture gpu_make_shading_rate_image(const GpuShadingRateImageDesc* desc);
void gpu_shading_rate_caps(GpuShadingRateCaps* out);
// Copies a rectangle of the target's first colour (0: the back buffer) to the same place in a
// texture; nothing when it does not fit, outside a frame or inside a pass.
void gpu_copy_region(GpuTexture dst, GpuRenderTarget source, u32 x, u32 y, u32 width, u32 height);
// Records the copy of a target's first colour (the current back buffer for the default target; the
// resolved colour of a multisampled one; the first view, layer 0, of a layered one), RGBA8 rows of 4 x width bytes, into the readback copy of
// a buffer made with allow_readback; gpu_get_buffer_read gives the bytes once the frame has
// finished. Inside a frame, outside passes; 1 recorded, 0 refused (logged).
u32 gpu_queue_target_read(GpuRenderTarget target, GpuBuffer buffer);

// ---------------------------------------------------------------------------------------------
// Render passes

struct GpuPassDesc {
  f32 clear_color[4];  // all zero: the target's own clear colour (black on the back buffer)
  f32 clear_depth;
  u32 load_color;
  u32 load_depth;
  u32 per_attachment_clear;
  f32 clear_colors[8][4];
  GpuRenderTarget render_target;  // naming no live target: the back buffer
  GpuRenderTarget depth_target;   // whose depth replaces the target's own
  u32 mip_level;
  u32 viewport_x, viewport_y, viewport_width, viewport_height;
  u32 depth_read_only;
  u32 discard_depth;
  u32 discard_msaa_color;
  u32 skip_resolve;
  u32 tile_stage;     // non-zero: a two-stage tile pass
  u32 tile_format;    // GpuTextureFormat of the in-tile surface
  u32 tile_coverage;
  GpuRenderTarget resolve_target;
  GpuTexture shading_rate_image;
};

void gpu_begin_pass(const GpuPassDesc* desc);

// ---------------------------------------------------------------------------------------------
// Swapchain and presentation

u32 gpu_resize_swapchain(u32 width, u32 height);
// Grows a composition surface's buffers to at least the size.
void gpu_swapchain_reserve(u32 width, u32 height);
// Where a composition surface shows the render: offset and display size (0: the render size).
void gpu_swapchain_set_composition(f32 x, f32 y, u32 display_width, u32 display_height);
bool gpu_set_present_interval(u32 refreshes);
// Measured refreshes per present; 0 where the platform reports no statistics.
u32 gpu_present_interval(void);
void gpu_suspend_vsync(u32 suspend);
bool gpu_vsync_available(void);
// The VkSwapchainKHR (null without a swapchain).
u64 gpu_native_swapchain(void);
u32 gpu_supported_sample_count(void);
u32 gpu_pick_sample_count(u32 requested);
// 1 between frame begin and frame end.
u32 gpu_frame_open(void);

// ---------------------------------------------------------------------------------------------
// XR render targets over the runtime's swapchain images

struct GpuXrImage {
  u64 reserved;
  void* resource;  // the runtime's VkImage
  u32 width, height, layers;
  u32 user;
};

// What the XR code needs to bind the runtime to this device (64 bytes; zero without XR).
struct GpuXrBinding {
  u32 api;  // 2: Vulkan
  u32 reserved;
  u64 instance;  // VkInstance
  u64 physical_device;
  u32 queue_family;
  u32 queue_index;
  u64 reserved2;
  u64 device;  // VkDevice
  u64 queue;   // VkQueue
  u64 adapter_luid;
};
static_assert(sizeof(GpuXrBinding) == 64, "xr binding");

// What the XR code asks of the device at gpu_init (kind 2: Vulkan).
struct GpuXrRequirements {
  u32 kind;
  u32 luid_valid;
  u8 device_uuid[16];
  u8 luid[8];
  const char* const* instance_extensions;
  u32 instance_extension_count;
  const char* const* device_extensions;
  u32 device_extension_count;
};

GpuRenderTarget gpu_xr_make_render_target(const GpuXrImage* colors, u32 color_count, u32 color_format,
                                          const GpuXrImage* depths, u32 depth_count, u32 depth_format);
void gpu_xr_image_acquired(GpuRenderTarget target, u32 color_index, u32 depth_index);
// The runtime's format space (VkFormat values).
u32 gpu_xr_native_format(u32 format);
u32 gpu_xr_native_depth_format(u32 depth_format);
u32 gpu_xr_set_density_maps(const void* maps);
void gpu_xr_binding(GpuXrBinding* out);
void gpu_xr_runtime_lock(u32 locked);

// ---------------------------------------------------------------------------------------------
// The engine host's seam

struct QxGpuOps;
// The host's GPU operation table filled with this layer's calls (see qx_host_install_gpu).
const QxGpuOps* gpu_host_ops(void);
// The timers and counters the performance statistics read (for qx_host_install_perf).
struct PerfSources;
const PerfSources* gpu_host_perf_sources(void);
