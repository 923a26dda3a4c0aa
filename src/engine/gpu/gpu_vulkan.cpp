// The Vulkan device: start-up in the layer's step order, shutdown, committed resources and the
// device's limit queries.
#include <string.h>

#include "engine/commands/commands_registry.h"
#include "engine/gpu/gpu_internal.h"
#include "engine/gpu/gpu_video.h"
#include "engine/gpu/gpu_video_decode.h"
#include "lib/base/base_string.h"
#include "os/core/os_core.h"
#include "os/core/os_log.h"
#include "os/system/os_env.h"

// The one device record, shared by all the functions here. gpu_vk_init_record publishes it before
// any Vulkan object exists, and gpu_shutdown sets it back to null just before freeing the memory.
// The query functions accept a null pointer and answer with a fallback; the resource functions
// read through it unchecked, so they may run only between those two points.
GpuDevice* g_gpu;

bool gpu_created(void) { return g_gpu != nullptr; }

GpuAdapterInfo gpu_adapter_info(void) {
  GpuAdapterInfo info;
  // Zeroed first, so a caller without a device gets empty strings and zero ids instead of stack
  // contents.
  memset(&info, 0, sizeof(info));
  if (g_gpu) info = g_gpu->adapter;
  return info;
}

// Zero here means there is no device. With one, the value is GPU_MAX_BUFFER_SIZE or the driver's
// smaller maxBufferSize, as settled in gpu_vk_init_capabilities.
u64 gpu_max_buffer_size(void) { return g_gpu ? g_gpu->max_buffer_size : 0; }
u32 gpu_max_storage_bindings(void) { return g_gpu ? g_gpu->storage_bindings : 0; }
// Falls back to 1 instead of 0, because a pass draws at least one view even where multiview is
// missing.
u32 gpu_max_view_count(void) { return g_gpu ? g_gpu->max_view_count : 1; }
bool gpu_multiview_per_layer(void) { return g_gpu && g_gpu->multiview_replay; }
u64 gpu_multiview_per_layer_passes(void) { return g_gpu ? g_gpu->replay.scopes : 0; }
bool gpu_supports_float32_filtering(void) { return g_gpu && g_gpu->float32_filtering; }
bool gpu_supports_viewport_index_output(void) { return g_gpu && g_gpu->viewport_index_output; }
// Tells whether a depth format can be sampled with linear filtering. The range check comes first
// because the value is about to be mapped to a Vulkan format; anything above the last depth format
// answers false.
bool gpu_depth_format_filterable(u32 depth_format) {
  if (!g_gpu || depth_format > GPU_DEPTH_FORMAT_D32_FLOAT_S8X24_UINT) return false;
  VkFormatProperties fp;
  vkGetPhysicalDeviceFormatProperties(g_gpu->physical, gpu_vk_depth_vk_format(depth_format), &fp);
  // Images made here use optimal tiling, so only the optimal-tiling feature bits matter, not the
  // linear or buffer ones.
  return (fp.optimalTilingFeatures & VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT) != 0;
}
bool gpu_supports_pass_resolve(void) { return gpu_created(); }
bool gpu_supports_tile_stage(void) { return gpu_created(); }

// ---------------------------------------------------------------------------------------------
// Committed resources

static GpuResource* gpu_vk_resource_new(u32 kind, const char* name) {
  // The record comes from the device heap, so gpu_vk_init_heap must have run. Running out is an
  // assertion and not an error return, which is why callers don't test the result.
  GpuResource* r = (GpuResource*)allocator_alloc(&g_gpu->heap_allocator, sizeof(GpuResource));
  QX_ASSERTF(r != nullptr, "gpu: device heap exhausted");
  r->kind = kind;
  r->name = name;
  return r;
}

// Finds memory for a buffer or image that already exists, binds it at offset 0 and maps it when
// heap_kind is not 0. It undoes nothing on failure: whatever was reached stays in r, and the
// caller passes r to gpu_vk_destroy_resource. out_call is moved on before each step, so it names
// the call that failed.
static VkResult gpu_vk_bind_memory(VkMemoryRequirements req, u32 heap_kind, GpuResource* r, const char** out_call) {
  GpuDevice* d = g_gpu;
  u32 type = gpu_vk_memory_type(&d->memory_properties, req.memoryTypeBits, heap_kind);
  VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  ai.allocationSize = req.size;
  ai.memoryTypeIndex = type;
  *out_call = "vkAllocateMemory";
  // No memory type fits both the resource's type bits and the heap kind. This is reported as a
  // failed vkAllocateMemory although the call was not made, and it must return before the index is
  // used on memoryTypes below.
  if (type == GPU_INVALID_INDEX) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
  r->memory_flags = d->memory_properties.memoryTypes[type].propertyFlags;
  VkResult res = GPU_VK_CALL("vkAllocateMemory", vkAllocateMemory(d->device, &ai, nullptr, &r->memory));
  if (res != VK_SUCCESS) return res;
  // The bind call depends on the kind set by gpu_vk_resource_new, so r->buffer or r->image must
  // hold the matching handle by now.
  if (r->kind == GPU_RESOURCE_BUFFER) {
    *out_call = "vkBindBufferMemory";
    res = GPU_VK_CALL("vkBindBufferMemory", vkBindBufferMemory(d->device, r->buffer, r->memory, 0));
  } else {
    *out_call = "vkBindImageMemory";
    res = GPU_VK_CALL("vkBindImageMemory", vkBindImageMemory(d->device, r->image, r->memory, 0));
  }
  if (res != VK_SUCCESS) return res;
  // Upload and readback style memory stays mapped for the resource's whole life. No unmap is
  // needed, since vkFreeMemory ends the mapping. Heap kind 0 leaves r->mapped untouched.
  if (heap_kind != 0) {
    *out_call = "vkMapMemory";
    res = GPU_VK_CALL("vkMapMemory", vkMapMemory(d->device, r->memory, 0, VK_WHOLE_SIZE, 0, &r->mapped));
  }
  return res;
}

// Makes a buffer with its own memory allocation. On failure it returns null, with the result and
// the name of the failing call in the two optional out pointers, which gpu_init's stages turn into
// a message such as "vkAllocateMemory (upload ring)".
GpuResource* gpu_vk_create_buffer(u64 size, VkBufferUsageFlags usage, u32 heap_kind, const char* name,
                                  VkResult* out_result, const char** out_call) {
  GpuDevice* d = g_gpu;
  GpuResource* r = gpu_vk_resource_new(GPU_RESOURCE_BUFFER, name);
  r->size = size;
  VkBufferCreateInfo bi = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  bi.size = size;
  bi.usage = usage;
  bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  const char* call = "vkCreateBuffer";
  VkResult res = GPU_VK_CALL("vkCreateBuffer", vkCreateBuffer(d->device, &bi, nullptr, &r->buffer));
  if (res == VK_SUCCESS) {
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(d->device, r->buffer, &req);
    res = gpu_vk_bind_memory(req, heap_kind, r, &call);
  }
  // The out values are written on success too, and before the clean-up, so a caller can read them
  // whichever way this ends.
  if (out_result) *out_result = res;
  if (out_call) *out_call = call;
  if (res != VK_SUCCESS) {
    // The destroy function tests each handle by itself, so it can take a buffer that was created
    // but never got memory.
    gpu_vk_destroy_resource(r);
    return nullptr;
  }
  gpu_vk_set_debug_name((u64)r->buffer, VK_OBJECT_TYPE_BUFFER, name);
  // Buffers are counted with the size asked for, while images are counted with the size Vulkan
  // requires, which may be larger through alignment.
  gpu_memory_tracker_register(r, name, GPU_MEMORY_BUFFER, size, r->mapped, r->mapped ? size : 0);
  return r;
}

// Gives the parts of an image that barriers and clears must cover. Formats with stencil need both
// bits; a depth format missing from this list would be handled as colour and cleared with the
// wrong command.
static VkImageAspectFlags gpu_vk_format_aspect(VkFormat format) {
  switch (format) {
    case VK_FORMAT_D32_SFLOAT:
    case VK_FORMAT_D16_UNORM: return VK_IMAGE_ASPECT_DEPTH_BIT;
    case VK_FORMAT_D24_UNORM_S8_UINT:
    case VK_FORMAT_D32_SFLOAT_S8_UINT: return VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
    default: return VK_IMAGE_ASPECT_COLOR_BIT;
  }
}

// Makes an image, its memory and its default view, and a second sRGB view on request. The memory
// is either a range in a shared texture heap or an allocation of its own. The image starts in the
// undefined layout with undefined contents, so a user that needs zeros has to clear it, as
// gpu_vk_init_zero_images does.
GpuResource* gpu_vk_create_image(const GpuVkImageDesc* desc, VkResult* out_result, const char** out_call) {
  GpuDevice* d = g_gpu;
  GpuResource* r = gpu_vk_resource_new(GPU_RESOURCE_IMAGE, desc->name);
  // Zero mips, layers or depth in the description mean one, so descriptions may leave them out.
  r->mip_count = desc->mips ? desc->mips : 1;
  r->layer_count = desc->layers ? desc->layers : 1;
  r->format = desc->format;
  r->width = desc->width;
  r->height = desc->height;
  r->aspect = gpu_vk_format_aspect(desc->format);
  r->common_layout = VK_IMAGE_LAYOUT_UNDEFINED;
  // Counts of 0 and 1 both mean no multisampling. The cast further down works because Vulkan's
  // sample bits equal the counts they stand for (4 samples is bit value 4), so the count has to be
  // a power of two.
  r->samples = desc->samples > 1 ? desc->samples : 1;
  VkImageCreateInfo ii = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  // The mutable flag is what lets an sRGB view be made over a UNORM image, and the cube flag is
  // what lets a cube view be made over 2D layers. Without them the view creation below would break
  // Vulkan's rules.
  ii.flags = (desc->mutable_srgb ? VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT : 0) | (desc->cube ? VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT : 0);
  // The depth alone selects the type, so a volume one slice deep becomes a 2D image with a 2D
  // view.
  ii.imageType = desc->depth > 1 ? VK_IMAGE_TYPE_3D : VK_IMAGE_TYPE_2D;
  ii.format = desc->format;
  ii.extent = {desc->width, desc->height, desc->depth ? desc->depth : 1};
  ii.mipLevels = r->mip_count;
  ii.arrayLayers = r->layer_count;
  ii.samples = (VkSampleCountFlagBits)r->samples;
  ii.tiling = VK_IMAGE_TILING_OPTIMAL;
  ii.usage = desc->usage;
  ii.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  ii.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  const char* call = "vkCreateImage";
  // Sizes the device cannot make (a crafted file can ask for any) are refused before Vulkan sees them.
  u32 max_dim = ii.imageType == VK_IMAGE_TYPE_3D ? d->limits.maxImageDimension3D
                : desc->cube                     ? d->limits.maxImageDimensionCube
                                                 : d->limits.maxImageDimension2D;
  // The longest side over all three axes decides how long a full mip chain can be.
  u32 largest = ii.extent.width > ii.extent.height ? ii.extent.width : ii.extent.height;
  if (ii.extent.depth > largest) largest = ii.extent.depth;
  // Counts the levels down to 1x1. For a longest side of 256, 256 >> 8 is 1 and 256 >> 9 is 0, so
  // the loop stops at 9 levels. The bound of 32 keeps the shift within the width of a u32.
  u32 most_mips = 1;
  while (most_mips < 32 && (largest >> most_mips)) most_mips++;
  // A zero width or height fails here as well, because unlike depth these have no default.
  bool fits = ii.extent.width >= 1 && ii.extent.height >= 1 && ii.extent.width <= max_dim && ii.extent.height <= max_dim &&
              ii.extent.depth <= (ii.imageType == VK_IMAGE_TYPE_3D ? max_dim : 1u) &&
              ii.arrayLayers <= d->limits.maxImageArrayLayers && ii.mipLevels <= most_mips;
  // A refused size takes the same path as a driver failure: call still reads "vkCreateImage", and
  // the null image handle is skipped when the record is destroyed.
  VkResult res = !fits ? VK_ERROR_FORMAT_NOT_SUPPORTED : GPU_VK_CALL("vkCreateImage", vkCreateImage(d->device, &ii, nullptr, &r->image));
  if (res == VK_SUCCESS) {
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(d->device, r->image, &req);
    // Set before placement, so a placed image also knows how many bytes it needs even though it
    // has no memory of its own.
    r->size = req.size;
    // Placement in a texture heap is tried first when the description allows it. If that declines,
    // the image gets its own allocation. Only that second path sets r->memory, which the tracking
    // at the end relies on.
    if (!desc->placeable || !gpu_vk_place_image(r, &req, desc->dxgi, desc->depth ? desc->depth : 1, ii.imageType == VK_IMAGE_TYPE_3D))
      res = gpu_vk_bind_memory(req, 0, r, &call);
  }
  VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  vi.image = r->image;
  // The order of the tests matters: a cube has several layers too and would otherwise become a 2D
  // array. The array flag forces an array view on a single layer, for shaders that declare an
  // array. A cube view spans all layers, and Vulkan takes exactly six for it.
  vi.viewType = ii.imageType == VK_IMAGE_TYPE_3D              ? VK_IMAGE_VIEW_TYPE_3D
                : desc->cube                                ? VK_IMAGE_VIEW_TYPE_CUBE
                : r->layer_count > 1 || desc->array         ? VK_IMAGE_VIEW_TYPE_2D_ARRAY
                                                            : VK_IMAGE_VIEW_TYPE_2D;
  vi.format = desc->format;
  // A view that is sampled may name only one of depth and stencil, so the default view of a
  // combined format shows depth alone. r->aspect keeps both bits for barriers and clears.
  vi.subresourceRange = {(r->aspect & VK_IMAGE_ASPECT_DEPTH_BIT) ? (VkImageAspectFlags)VK_IMAGE_ASPECT_DEPTH_BIT : (VkImageAspectFlags)r->aspect,
                         0, r->mip_count, 0, r->layer_count};
  r->view_type = vi.viewType;
  if (res == VK_SUCCESS) {
    // From here a failure belongs to the view. The name moves only when the image and its memory
    // succeeded, so an earlier failure keeps its own call name.
    call = "vkCreateImageView";
    res = GPU_VK_CALL("vkCreateImageView", vkCreateImageView(d->device, &vi, nullptr, &r->view));
  }
  // The second view has a fixed format, so mutable_srgb fits only images whose format is
  // compatible with R8G8B8A8_SRGB, such as R8G8B8A8_UNORM. The rest of vi is reused, so both views
  // cover the same mips and layers.
  if (res == VK_SUCCESS && desc->mutable_srgb) {
    vi.format = VK_FORMAT_R8G8B8A8_SRGB;
    res = GPU_VK_CALL("vkCreateImageView", vkCreateImageView(d->device, &vi, nullptr, &r->view_srgb));
  }
  if (out_result) *out_result = res;
  if (out_call) *out_call = call;
  if (res != VK_SUCCESS) {
    gpu_vk_destroy_resource(r);
    return nullptr;
  }
  gpu_vk_set_debug_name((u64)r->image, VK_OBJECT_TYPE_IMAGE, desc->name);
  // Committed images are counted; placed ones live in a texture heap that is counted itself.
  if (r->memory) {
    // The depth usage is tested before colour, and either wins over sampling, so a render target
    // that is also sampled counts as a target and not as a texture.
    u32 kind = (desc->usage & VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT) ? GPU_MEMORY_DEPTH
               : (desc->usage & VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT)       ? GPU_MEMORY_RENDER_TARGET
                                                                           : GPU_MEMORY_TEXTURE;
    gpu_memory_tracker_register(r, desc->name, kind, r->size, nullptr, 0);
  }
  return r;
}

// Destroys the Vulkan objects at once, without waiting, so the GPU must be done with the resource.
// Null is accepted, and so is a half-made resource, because each handle is tested. Views go before
// the image or buffer, and those before the memory they are bound to.
void gpu_vk_destroy_resource(GpuResource* r) {
  GpuDevice* d = g_gpu;
  if (!r) return;
  // Runs for resources that were never registered as well, such as placed images and failed
  // creations, so the tracker has to accept unknown ones.
  gpu_memory_tracker_unregister(r);
  // Clears the slot table's pointers to this resource, so nothing finds a freed record through it.
  // The table holds the 2D slots followed by the cube slots, hence the summed length. The in_slot
  // flag saves the scan for resources that never had a slot.
  if (r->in_slot && d->slot_resources)
    for (u32 i = 0; i < d->slot_capacity + d->cube_slot_capacity; i++)
      if (d->slot_resources[i] == r) d->slot_resources[i] = nullptr;
  if (r->sub_layouts) allocator_free(&d->heap_allocator, r->sub_layouts);
  if (r->mip_views) {
    // The array has one entry per mip, and entries may be null, so each is tested. The same holds
    // for the per-layer views below.
    for (u32 m = 0; m < r->mip_count; m++)
      if (r->mip_views[m]) vkDestroyImageView(d->device, r->mip_views[m], nullptr);
    allocator_free(&d->heap_allocator, r->mip_views);
  }
  if (r->resolve_view) vkDestroyImageView(d->device, r->resolve_view, nullptr);
  if (r->layer_views) {
    for (u32 l = 0; l < r->layer_count; l++)
      if (r->layer_views[l]) vkDestroyImageView(d->device, r->layer_views[l], nullptr);
    allocator_free(&d->heap_allocator, r->layer_views);
  }
  // The image and memory of an external resource belong to someone else. Only the view and the
  // record are released, and the early return keeps the destroy calls below away from the foreign
  // handles.
  if (r->external) {
    if (r->view) vkDestroyImageView(d->device, r->view, nullptr);
    allocator_free(&d->heap_allocator, r);
    return;
  }
  if (r->view_srgb) vkDestroyImageView(d->device, r->view_srgb, nullptr);
  if (r->view) vkDestroyImageView(d->device, r->view, nullptr);
  if (r->image) vkDestroyImage(d->device, r->image, nullptr);
  if (r->buffer) vkDestroyBuffer(d->device, r->buffer, nullptr);
  if (r->memory) vkFreeMemory(d->device, r->memory, nullptr);
  // A placed image gives its heap range back with it (both wait for the same fence).
  if (r->heap_group) gpu_vk_texture_heap_free(r->heap_group, r->heap_index, r->heap_allocation);
  allocator_free(&d->heap_allocator, r);
}

// ---------------------------------------------------------------------------------------------
// Start-up helpers

static void gpu_vk_trim_copy(char* out, u32 cap, const char* text) {
  while (*text == ' ') text++;
  // n is the length left after the leading spaces. " Card 7 " becomes "Card 7 " with n = 7, and
  // the trailing space brings it to 6. Text made only of spaces ends at n = 0 and gives an empty
  // string.
  u32 n = cstr_len(text);
  while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == 0)) n--;
  cstr_copy_n(out, cap, text, n);
}

// Compares whole names, so an extension whose name merely starts the same does not count. An empty
// list gives false.
static bool gpu_vk_has_extension(const VkExtensionProperties* list, u32 count, const char* name) {
  for (u32 i = 0; i < count; i++)
    if (!strcmp(list[i].extensionName, name)) return true;
  return false;
}

// Ranks adapter types for gpu_vk_init_pick_adapter; higher is preferred. Unknown types get 0 and
// can still be chosen when nothing better is present.
static u32 gpu_vk_device_rank(VkPhysicalDeviceType type) {
  switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return 4;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return 3;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return 2;
    case VK_PHYSICAL_DEVICE_TYPE_CPU: return 1;
    default: return 0;
  }
}

static bool gpu_env_on(const char* name) {
  char value[8];
  // Only the first character is looked at: "1" and "1x" switch the option on, while "0", "true"
  // and an unset variable leave it off.
  return os_get_env(name, value, sizeof(value)) && value[0] == '1';
}

// A failed step named by the call and what it made: "<call> (<what>)".
static void* gpu_vk_step_failed(const char* call, const char* what, VkResult result) {
  GpuDevice* d = g_gpu;
  // The text is built in the device record and not on the stack, so the pointer handed on does not
  // refer to this function's frame. A full upload ring failure reads "vkCreateBuffer (upload
  // ring)".
  format_textf(d->step_text, sizeof(d->step_text), "% (%)", call, what);
  return gpu_vk_init_failed(d->step_text, result);
}

// Fills an image with zeros (colour) or depth 0 on the buffer-batch list and leaves it in `state`.
static bool gpu_vk_zero_image(GpuResource* r, u32 state) {
  // Without an open list nothing is recorded and false is returned. The image then keeps undefined
  // contents.
  VkCommandBuffer cmd = gpu_vk_buffer_batch_list();
  if (!cmd) return false;
  gpu_vk_zero_image_on(cmd, r, GPU_STATE_COMMON, state);
  return true;
}

// Records a whole-image clear between two barriers: from `before` to copy destination, then on to
// `state`. The image needs the transfer-destination usage, and the list must belong to a queue
// with graphics, which Vulkan demands for depth clears. Nothing is submitted here.
void gpu_vk_zero_image_on(VkCommandBuffer cmd, GpuResource* r, u32 before, u32 state) {
  GpuBarrier b = {};
  b.type = GPU_BARRIER_TRANSITION;
  // The old contents are about to be overwritten, so the first transition may drop them. This also
  // suits a new image, whose contents are undefined anyway.
  b.flags = GPU_BARRIER_FLAG_DISCARD;
  b.transition.resource = r;
  b.transition.subresource = GPU_ALL_SUBRESOURCES;
  b.transition.before = before;
  b.transition.after = GPU_STATE_COPY_DEST;
  gpu_vk_record_barriers(cmd, 1, &b);
  // Uses the full aspect, so a combined depth and stencil image has both parts cleared, unlike its
  // default view, which covers depth only.
  VkImageSubresourceRange range = {r->aspect, 0, r->mip_count, 0, r->layer_count};
  if (r->aspect & VK_IMAGE_ASPECT_DEPTH_BIT) {
    VkClearDepthStencilValue v = {0.0f, 0};
    vkCmdClearDepthStencilImage(cmd, r->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &v, 1, &range);
  } else {
    // All-zero bits read as zero in the float, signed and unsigned members of the union, so one
    // value serves any colour format.
    VkClearColorValue v = {};
    vkCmdClearColorImage(cmd, r->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &v, 1, &range);
  }
  // The discard flag must go before the second transition, or the zeros just written could be
  // dropped with it.
  b.flags = 0;
  b.transition.before = GPU_STATE_COPY_DEST;
  b.transition.after = state;
  gpu_vk_record_barriers(cmd, 1, &b);
}

// ---------------------------------------------------------------------------------------------
// gpu_init

// What the stages of gpu_init hand on: the device record, the adapter's properties and features
// (chained through pNext, so the record stays where gpu_init made it) and the queue family.
struct GpuVkInitState {
  GpuDevice* d;
  GpuInitDesc* desc;
  // Null unless the description carries a binding of kind 2. It stays set when the runtime's
  // adapter isn't found, so d->xr and not this pointer tells whether XR is in use.
  const GpuXrRequirements* xr;
  // The property structs from here to props form one chain, which a single query in
  // gpu_vk_init_describe_adapter fills. Later stages read the results, for example the multiview
  // view count and the host pointer alignment.
  VkPhysicalDeviceDriverProperties driver;
  VkPhysicalDeviceMaintenance4Properties m4;
  VkPhysicalDeviceMultiviewProperties mvp;
  VkPhysicalDeviceExternalMemoryHostPropertiesEXT hostp;
  VkPhysicalDeviceDescriptorIndexingProperties indexing;
  VkPhysicalDeviceProperties2 props;
  // What the adapter supports, not what is switched on. gpu_vk_init_create_device copies the
  // wanted parts into structs of its own.
  VkPhysicalDeviceVulkan13Features f13;
  VkPhysicalDeviceVulkan12Features f12;
  VkPhysicalDeviceVulkan11Features f11;
  VkPhysicalDeviceFeatures2 features;
  // queue_count is 1 or 2, and the copy queue is the one at index queue_count - 1.
  u32 family, queue_count;
};

// 1. The device record, published at once, with the description's defaults applied.
static GpuDevice* gpu_vk_init_record(const GpuInitDesc* in) {
  GpuDevice* d = (GpuDevice*)os_mem_alloc(sizeof(GpuDevice));
  QX_ASSERTF(d != nullptr, "gpu_init: the device record could not be allocated");
  // Null handles and zero counts in the fresh record are what let gpu_shutdown take apart a device
  // whose start-up stopped half way: it tests each member before releasing it.
  memset(d, 0, sizeof(*d));
  // Published before the other steps because helpers such as gpu_vk_create_buffer and
  // gpu_vk_step_failed find the device through this global.
  g_gpu = d;
  // The defaults below go into this copy, so the caller's description is left unchanged. Later
  // stages must read the copy, where the maximums are no longer zero.
  d->desc = *in;
  GpuInitDesc* desc = &d->desc;
  d->error_text = in->error_text;
  d->error_text_capacity = in->error_text_capacity;
  // An old message in the caller's buffer is emptied, so text found there after gpu_init comes
  // from this run.
  if (d->error_text && d->error_text_capacity) d->error_text[0] = 0;
  d->mutex = mutex_create();
  // Zero selects the default of 8 and larger values are cut to 16: 0 gives 8, 4 stays 4, 40 gives
  // 16.
  d->max_anisotropy = in->max_anisotropy == 0 ? 8 : in->max_anisotropy > 16 ? 16 : in->max_anisotropy;
  // Anything outside 1 to 3 becomes 3 and is not clamped to the nearest end: 2 stays 2, while 0
  // and 7 both give 3.
  d->max_frame_latency = in->max_frame_latency >= 1 && in->max_frame_latency <= 3 ? in->max_frame_latency : 3;
  if (!desc->max_buffers) desc->max_buffers = GPU_DEFAULT_MAX_BUFFERS;
  if (!desc->max_textures) desc->max_textures = GPU_DEFAULT_MAX_TEXTURES;
  if (!desc->max_pipelines) desc->max_pipelines = GPU_DEFAULT_MAX_PIPELINES;
  if (!desc->max_render_targets) desc->max_render_targets = GPU_DEFAULT_MAX_RENDER_TARGETS;
  if (!desc->max_compute_pipelines) desc->max_compute_pipelines = GPU_DEFAULT_MAX_COMPUTE_PIPELINES;
  if (!desc->max_pending_uploads) desc->max_pending_uploads = GPU_DEFAULT_MAX_PENDING_UPLOADS;
  if (!desc->max_frame_releases) desc->max_frame_releases = GPU_DEFAULT_MAX_FRAME_RELEASES;
  if (!desc->upload_ring_size) desc->upload_ring_size = GPU_DEFAULT_UPLOAD_RING_SIZE;
  // Written back so that the description and the device fields agree on the corrected values.
  desc->max_anisotropy = d->max_anisotropy;
  desc->max_frame_latency = d->max_frame_latency;
  d->frame_counter = 1;
  return d;
}

// 2-3. The device heap, the barrier lists and the upload bookkeeping.
static void gpu_vk_init_heap(GpuDevice* d, const GpuInitDesc* desc) {
  d->heap = tlsf_create_loc(GPU_DEVICE_HEAP_SIZE, GPU_DEVICE_HEAP_COMMIT, __FILE__, __LINE__);
  QX_ASSERTF(d->heap != nullptr, "gpu_init: the device heap could not be reserved");
  d->heap->name = "gpu: device heap";
  tlsf_allocator(&d->heap_allocator, d->heap);
  // These two arrays are not freed one by one; they go when gpu_shutdown destroys the whole heap.
  d->batch = (GpuBarrier*)allocator_alloc(&d->heap_allocator, sizeof(GpuBarrier) * GPU_BARRIER_BATCH_MAX);
  d->begin_batch = (GpuBarrier*)allocator_alloc(&d->heap_allocator, sizeof(GpuBarrier) * GPU_BEGIN_FRAME_BARRIERS);

  // Only the limits are set. The lists start empty, because the record was zeroed.
  d->pending_uploads.max = desc->max_pending_uploads;
  d->retired.max = desc->max_pending_uploads;
  d->landed.max = 16 * desc->max_textures;
}

// 4. The instance, with the validation layer when asked for, the debug-utils entry points and
// the validation messenger. False when a step failed (reported).
static bool gpu_vk_init_instance(GpuDevice* d, const GpuInitDesc* desc) {
  d->validation = gpu_env_on("QX_GPU_VALIDATION") ? 1 : 0;
  gpu_vk_dred_init();
  u32 layer_count = 0;
  vkEnumerateInstanceLayerProperties(&layer_count, nullptr);
  VkLayerProperties layers[64];
  // The array holds 64 entries, so the count is cut before the second call. Vulkan then fills what
  // fits, and layers past that are not seen. The extension list below is handled the same way with
  // 128.
  if (layer_count > 64) layer_count = 64;
  vkEnumerateInstanceLayerProperties(&layer_count, layers);
  bool have_validation = false;
  for (u32 i = 0; i < layer_count; i++)
    if (!strcmp(layers[i].layerName, "VK_LAYER_KHRONOS_validation")) have_validation = true;
  // Validation is an aid and not a requirement, so a missing layer turns it off with a warning.
  // Asking for it anyway would make vkCreateInstance fail.
  if (d->validation && !have_validation) {
    LOG_WARN("gpu", "vulkan: QX_GPU_VALIDATION is set but VK_LAYER_KHRONOS_validation is not installed; running without it");
    d->validation = 0;
  }
  u32 ext_count = 0;
  vkEnumerateInstanceExtensionProperties(nullptr, &ext_count, nullptr);
  VkExtensionProperties exts[128];
  if (ext_count > 128) ext_count = 128;
  vkEnumerateInstanceExtensionProperties(nullptr, &ext_count, exts);
  // The validation layer brings debug-utils itself, and the query above, made without a layer
  // name, need not list what a layer offers. Validation that is still on therefore counts as
  // having the extension.
  bool have_debug = gpu_vk_has_extension(exts, ext_count, VK_EXT_DEBUG_UTILS_EXTENSION_NAME) || d->validation;
  if (d->dred && !have_debug) {
    LOG_ERROR("gpu", "vulkan: QX_GPU_DRED is set but this Vulkan has no VK_EXT_debug_utils");
    d->dred = 0;
  }
  d->debug_utils = (d->validation || d->dred) && have_debug ? 1 : 0;
  // A window (or composition surface) presents through an Xlib surface.
  bool wants_surface = desc->window || desc->composition_surface;
  // Room for the worst case: up to 16 names from the XR runtime, debug-utils, and the two surface
  // extensions, 19 in all. The cap of 16 in the loop below keeps this true.
  const char* enabled_exts[3 + 16] = {};
  u32 enabled_ext_count = 0;
  const GpuXrRequirements* xr_req = desc->xr_binding && ((const GpuXrRequirements*)desc->xr_binding)->kind == 2
                                        ? (const GpuXrRequirements*)desc->xr_binding
                                        : nullptr;
  if (xr_req && xr_req->instance_extensions)
    for (u32 i = 0; i < xr_req->instance_extension_count && i < 16; i++) enabled_exts[enabled_ext_count++] = xr_req->instance_extensions[i];
  if (d->debug_utils) enabled_exts[enabled_ext_count++] = VK_EXT_DEBUG_UTILS_EXTENSION_NAME;
  // Without the Xlib extension the instance is still made. create_xlib_surface then stays null,
  // and the device is later created without the swapchain extension. This pair must remain the
  // last one added, because the test after instance creation looks only at the final entry.
  if (wants_surface && gpu_vk_has_extension(exts, ext_count, "VK_KHR_xlib_surface")) {
    enabled_exts[enabled_ext_count++] = VK_KHR_SURFACE_EXTENSION_NAME;
    enabled_exts[enabled_ext_count++] = "VK_KHR_xlib_surface";
  }
  const char* enabled_layers[1] = {"VK_LAYER_KHRONOS_validation"};
  VkApplicationInfo app = {VK_STRUCTURE_TYPE_APPLICATION_INFO};
  app.pApplicationName = "pellimore";
  app.pEngineName = "qx";
  app.apiVersion = VK_API_VERSION_1_3;
  // Used twice: chained to the instance description, so that messages about creating and
  // destroying the instance itself are delivered, and again for the messenger that covers the time
  // between.
  VkDebugUtilsMessengerCreateInfoEXT mi = {VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
  mi.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
  mi.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                   VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
  mi.pfnUserCallback = gpu_vk_debug_callback;
  // Synchronization validation is not on by default in the layer, so it is requested by name. It
  // reports missing or wrong barriers.
  VkValidationFeatureEnableEXT features[1] = {VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT};
  VkValidationFeaturesEXT vf = {VK_STRUCTURE_TYPE_VALIDATION_FEATURES_EXT};
  vf.enabledValidationFeatureCount = 1;
  vf.pEnabledValidationFeatures = features;
  VkInstanceCreateInfo ci = {VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  ci.pApplicationInfo = &app;
  if (d->validation) {
    ci.enabledLayerCount = 1;
    ci.ppEnabledLayerNames = enabled_layers;
    vf.pNext = &mi;
    ci.pNext = &vf;
  }
  ci.enabledExtensionCount = enabled_ext_count;
  ci.ppEnabledExtensionNames = enabled_exts;
  VkResult r = GPU_VK_CALL("vkCreateInstance", vkCreateInstance(&ci, nullptr, &d->instance));
  if (r != VK_SUCCESS) {
    // The output handle can't be relied on after a failed create, so it is reset before the
    // failure is handled; shutdown would otherwise try to destroy it. The other creation steps
    // follow the same pattern.
    d->instance = VK_NULL_HANDLE;
    gpu_vk_init_failed("vkCreateInstance", r);
    return false;
  }
  // Extension entry points can only be asked for once the instance exists. A non-null pointer here
  // is also the signal that window presentation is possible.
  if (wants_surface && enabled_ext_count && !strcmp(enabled_exts[enabled_ext_count - 1], "VK_KHR_xlib_surface"))
    d->create_xlib_surface = vkGetInstanceProcAddr(d->instance, "vkCreateXlibSurfaceKHR");
  if (d->debug_utils) {
    d->create_messenger = (PFN_vkCreateDebugUtilsMessengerEXT)vkGetInstanceProcAddr(d->instance, "vkCreateDebugUtilsMessengerEXT");
    d->destroy_messenger = (PFN_vkDestroyDebugUtilsMessengerEXT)vkGetInstanceProcAddr(d->instance, "vkDestroyDebugUtilsMessengerEXT");
    d->set_object_name = (PFN_vkSetDebugUtilsObjectNameEXT)vkGetInstanceProcAddr(d->instance, "vkSetDebugUtilsObjectNameEXT");
    d->insert_label = (PFN_vkCmdInsertDebugUtilsLabelEXT)vkGetInstanceProcAddr(d->instance, "vkCmdInsertDebugUtilsLabelEXT");
    if (d->validation && d->create_messenger) {
      r = GPU_VK_CALL("vkCreateDebugUtilsMessengerEXT", d->create_messenger(d->instance, &mi, nullptr, &d->messenger));
      if (r != VK_SUCCESS) {
        d->messenger = VK_NULL_HANDLE;
        gpu_vk_init_failed("vkCreateDebugUtilsMessengerEXT", r);
        return false;
      }
    }
    // DRED works through object names and command labels, so it is switched off when either entry
    // point is missing.
    if (!d->set_object_name || !d->insert_label) d->dred = 0;
  }
  return true;
}

// 6-7. The adapter: discrete, integrated, virtual, then CPU; with an XR binding (kind 2: Vulkan)
// the runtime's device, found by its LUID or UUID.
static bool gpu_vk_init_pick_adapter(GpuVkInitState* s) {
  GpuDevice* d = s->d;
  VkPhysicalDevice devices[16];
  // At most 16 adapters are considered. With more, Vulkan returns VK_INCOMPLETE, which is
  // positive, so the test for r < 0 lets the first 16 through.
  u32 device_count = 16;
  VkResult r = GPU_VK_CALL("vkEnumeratePhysicalDevices", vkEnumeratePhysicalDevices(d->instance, &device_count, devices));
  if (r < 0 || device_count == 0) {
    // An empty list comes with a success code, so an error is put in its place to give the report
    // something to say.
    gpu_vk_init_failed("vkEnumeratePhysicalDevices", r < 0 ? r : VK_ERROR_INCOMPATIBLE_DRIVER);
    return false;
  }
  u32 best = 0, best_rank = 0;
  for (u32 i = 0; i < device_count; i++) {
    VkPhysicalDeviceProperties p;
    vkGetPhysicalDeviceProperties(devices[i], &p);
    u32 rank = gpu_vk_device_rank(p.deviceType);
    // The first adapter is taken whatever its rank, and later ones only when strictly better. Of
    // two discrete cards the one listed first wins, and a lone adapter of rank 0 is still used.
    if (i == 0 || rank > best_rank) best = i, best_rank = rank;
  }
  d->physical = devices[best];
  // The binding is read as Vulkan requirements only when its kind is 2. Other kinds leave xr null
  // and the ranked choice stands.
  const GpuXrRequirements* xr = s->desc->xr_binding && ((const GpuXrRequirements*)s->desc->xr_binding)->kind == 2
                                    ? (const GpuXrRequirements*)s->desc->xr_binding
                                    : nullptr;
  s->xr = xr;
  if (xr) {
    bool found = false;
    for (u32 i = 0; i < device_count && !found; i++) {
      VkPhysicalDeviceIDProperties idp = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES};
      VkPhysicalDeviceProperties2 p2 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
      p2.pNext = &idp;
      vkGetPhysicalDeviceProperties2(devices[i], &p2);
      // The LUID is preferred when the runtime gave one, and then an adapter without a valid LUID
      // can't match. Otherwise the device UUID is compared over its full length.
      bool match = xr->luid_valid ? idp.deviceLUIDValid && !memcmp(idp.deviceLUID, xr->luid, 8)
                                  : !memcmp(idp.deviceUUID, xr->device_uuid, VK_UUID_SIZE);
      if (!match) continue;
      found = true;
      // Overrides the ranked choice, since the headset's images have to be made on the adapter its
      // runtime uses, even if another one ranks higher.
      d->physical = devices[i];
      d->xr = 1;
      // Eight bytes are kept: the LUID, or the first eight of the UUID when the adapter has no
      // valid LUID.
      memcpy(d->xr_luid, idp.deviceLUIDValid ? idp.deviceLUID : idp.deviceUUID, 8);
    }
    // Not a failure of start-up: the ranked adapter stays selected and d->xr stays 0, so the
    // runtime's device extensions are left out later.
    if (!found) {
      u64 luid = 0;
      memcpy(&luid, xr->luid_valid ? xr->luid : xr->device_uuid, 8);
      LOG_ERROR("gpu", "vulkan: the XR runtime's adapter (luid %) is not present; the device is made without XR", fmt_hex(luid));
    }
  }
  return true;
}

// 8-9. The adapter description: name, ids, vendor, kind, video memory and driver; Vulkan 1.3
// is required.
static bool gpu_vk_init_describe_adapter(GpuVkInitState* s) {
  GpuDevice* d = s->d;
  // Each assignment sets the struct's type and clears its pNext, so a struct must be assigned
  // before it is linked onwards. The finished chain runs props, driver, m4, mvp, hostp, indexing,
  // and one query fills them all.
  s->driver = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES};
  s->m4 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_4_PROPERTIES};
  s->mvp = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MULTIVIEW_PROPERTIES};
  s->hostp = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_MEMORY_HOST_PROPERTIES_EXT};
  s->driver.pNext = &s->m4;
  s->m4.pNext = &s->mvp;
  s->mvp.pNext = &s->hostp;
  s->indexing = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DESCRIPTOR_INDEXING_PROPERTIES};
  s->hostp.pNext = &s->indexing;
  s->props = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
  s->props.pNext = &s->driver;
  VkPhysicalDeviceProperties2& props = s->props;
  vkGetPhysicalDeviceProperties2(d->physical, &props);
  // Kept in the record because gpu_vk_bind_memory searches these types for each allocation.
  vkGetPhysicalDeviceMemoryProperties(d->physical, &d->memory_properties);
  d->limits = props.properties.limits;
  d->filter_in_program = s->driver.driverID == VK_DRIVER_ID_MESA_LLVMPIPE ? 1 : 0;
  GpuAdapterInfo* info = &d->adapter;
  LOG_INFO("gpu", "vulkan: adapter %", (const char*)props.properties.deviceName);
  gpu_vk_trim_copy(info->adapter_name, sizeof(info->adapter_name), props.properties.deviceName);
  info->vendor_id = props.properties.vendorID;
  info->device_id = props.properties.deviceID;
  cstr_copy(info->vendor_name, gpu_vendor_name(info->vendor_id), sizeof(info->vendor_name));
  // Only the software case is settled here. Other adapters stay unknown until
  // gpu_vk_init_capabilities tells integrated from discrete.
  info->adapter_kind = props.properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU ? GPU_ADAPTER_SOFTWARE : GPU_ADAPTER_UNKNOWN;
  // Adds up all device-local heaps, starting from the zeroed record: 8 GiB plus a 256 MiB heap
  // gives 8.25 GiB. On an integrated GPU such a heap is usually system memory.
  for (u32 i = 0; i < d->memory_properties.memoryHeapCount; i++)
    if (d->memory_properties.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)
      info->video_memory += d->memory_properties.memoryHeaps[i].size;
  gpu_vk_trim_copy(info->driver_version, sizeof(info->driver_version), s->driver.driverInfo);
  cstr_copy(info->backend, "vulkan", sizeof(info->backend));
  // Tested after the description is filled in, so the log already names the adapter that was
  // turned down. Asking the instance for 1.3 doesn't ensure that the device supports it.
  if (props.properties.apiVersion < VK_API_VERSION_1_3) {
    gpu_vk_init_failed("vkGetPhysicalDeviceProperties2", VK_ERROR_INCOMPATIBLE_DRIVER);
    return false;
  }
  return true;
}

// Required and optional features and extensions, and the queue family doing graphics and compute.
static bool gpu_vk_init_check_features(GpuVkInitState* s) {
  GpuDevice* d = s->d;
  s->f13 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
  s->f12 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
  s->f11 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES};
  s->f13.pNext = &s->f12;
  s->f12.pNext = &s->f11;
  s->features = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
  s->features.pNext = &s->f13;
  vkGetPhysicalDeviceFeatures2(d->physical, &s->features);
  // These three have no fallback: rendering without render pass objects, the newer barrier calls
  // and the timeline fences all depend on them.
  if (!s->f13.dynamicRendering || !s->f13.synchronization2 || !s->f12.timelineSemaphore) {
    gpu_vk_init_failed("vkGetPhysicalDeviceFeatures2", VK_ERROR_FEATURE_NOT_PRESENT);
    return false;
  }
  u32 dev_ext_count = 0;
  vkEnumerateDeviceExtensionProperties(d->physical, nullptr, &dev_ext_count, nullptr);
  // One spare entry keeps the request above zero bytes when a device lists no extensions. The list
  // lives on the heap because device lists are long and have no fixed bound here.
  VkExtensionProperties* dev_exts =
      (VkExtensionProperties*)allocator_alloc(&d->heap_allocator, sizeof(VkExtensionProperties) * (dev_ext_count + 1));
  vkEnumerateDeviceExtensionProperties(d->physical, nullptr, &dev_ext_count, dev_exts);
  bool push = gpu_vk_has_extension(dev_exts, dev_ext_count, VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME);
  d->external_memory_host = gpu_vk_has_extension(dev_exts, dev_ext_count, VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME);
  // Freed before the check on push, so the failure path has nothing left to release.
  allocator_free(&d->heap_allocator, dev_exts);
  if (!push) {
    gpu_vk_init_failed("vkEnumerateDeviceExtensionProperties", VK_ERROR_EXTENSION_NOT_PRESENT);
    return false;
  }
  u32 family_count = 16;
  VkQueueFamilyProperties families[16];
  vkGetPhysicalDeviceQueueFamilyProperties(d->physical, &family_count, families);
  u32 family = GPU_INVALID_INDEX;
  // Takes the first family that has both bits. One family for everything means resources need no
  // ownership transfers between families, which fits the exclusive sharing mode used for buffers
  // and images.
  for (u32 i = 0; i < family_count && family == GPU_INVALID_INDEX; i++)
    if ((families[i].queueFlags & (VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT)) == (VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT))
      family = i;
  if (family == GPU_INVALID_INDEX) {
    gpu_vk_init_failed("vkGetPhysicalDeviceQueueFamilyProperties", VK_ERROR_FEATURE_NOT_PRESENT);
    return false;
  }
  d->queue_family = family;
  s->family = family;
  // The second queue is for copies. A family with 16 queues still gives 2, and one with a single
  // queue gives 1, which graphics and copies then share.
  s->queue_count = families[family].queueCount >= 2 ? 2 : 1;
  d->multi_viewport = s->features.features.multiViewport ? 1 : 0;
  d->depth_clamp = s->features.features.depthClamp ? 1 : 0;
  // Choosing a viewport in the vertex stage is useful only with more than one viewport, so both
  // features must be present.
  d->viewport_index_output = s->features.features.multiViewport && s->f12.shaderOutputViewportIndex ? 1 : 0;
  d->bindless_update_after_bind =
      gpu_vk_bindless_limits(&d->limits, &s->indexing, s->f12.descriptorBindingSampledImageUpdateAfterBind == VK_TRUE, &d->bindless_limits) ? 1 : 0;
  // Lets a test force the update-after-bind path whatever the limits said. It comes after the real
  // decision and so replaces it.
  if (g_gpu_test_bindless_update_after_bind) d->bindless_update_after_bind = 1;
  return true;
}

// 10. The device with the features and extensions in use, and its extension entry points.
static bool gpu_vk_init_create_device(GpuVkInitState* s) {
  GpuDevice* d = s->d;
  const VkPhysicalDeviceFeatures2& features = s->features;
  const GpuXrRequirements* xr = s->xr;
  // One entry per possible queue; Vulkan reads queue_count of them.
  f32 priorities[2] = {1.0f, 1.0f};
  VkDeviceQueueCreateInfo qi = {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
  qi.queueFamilyIndex = s->family;
  qi.queueCount = s->queue_count;
  qi.pQueuePriorities = priorities;
  // Fresh structs, and not the queried ones, so that only features the engine uses are enabled.
  // Those required by gpu_vk_init_check_features are set outright; optional ones copy what the
  // adapter reported, since enabling an unsupported feature makes vkCreateDevice fail.
  VkPhysicalDeviceVulkan13Features e13 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
  VkPhysicalDeviceVulkan12Features e12 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
  VkPhysicalDeviceVulkan11Features e11 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES};
  e13.dynamicRendering = VK_TRUE;
  e13.synchronization2 = VK_TRUE;
  e13.maintenance4 = s->f13.maintenance4;
  e12.timelineSemaphore = VK_TRUE;
  e12.shaderOutputViewportIndex = d->viewport_index_output ? VK_TRUE : VK_FALSE;  // shadow casters pick their tile
  e11.multiview = s->f11.multiview;
  e13.pNext = &e12;
  e12.pNext = &e11;
  VkPhysicalDeviceFeatures2 ef = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
  ef.pNext = &e13;
  ef.features.multiViewport = features.features.multiViewport;
  ef.features.samplerAnisotropy = features.features.samplerAnisotropy;
  ef.features.independentBlend = features.features.independentBlend;
  ef.features.fillModeNonSolid = features.features.fillModeNonSolid;
  ef.features.depthClamp = features.features.depthClamp;  // depth_clip_disable pipelines (shadow casters)
  ef.features.textureCompressionBC = features.features.textureCompressionBC;
  ef.features.shaderStorageImageWriteWithoutFormat = features.features.shaderStorageImageWriteWithoutFormat;
  // Sized for push descriptors, up to 16 names from the XR runtime, host memory import and the
  // swapchain: 1 + 16 + 1 + 1 = 19.
  const char* exts[3 + 16] = {VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME};
  u32 ext_n = 1;
  // The extensions the XR runtime asks of the device (those already on are not repeated).
  if (d->xr && xr->device_extensions)
    for (u32 i = 0; i < xr->device_extension_count && i < 16; i++)
      if (strcmp(xr->device_extensions[i], VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME)) exts[ext_n++] = xr->device_extensions[i];
  if (d->external_memory_host) exts[ext_n++] = VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME;
  // The swapchain extension needs the surface extension on the instance, and create_xlib_surface
  // shows that it was enabled.
  if (d->create_xlib_surface) exts[ext_n++] = VK_KHR_SWAPCHAIN_EXTENSION_NAME;
  VkDeviceCreateInfo di = {VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
  di.pNext = &ef;
  di.queueCreateInfoCount = 1;
  di.pQueueCreateInfos = &qi;
  di.enabledExtensionCount = ext_n;
  di.ppEnabledExtensionNames = exts;
  VkResult r = GPU_VK_CALL("vkCreateDevice", vkCreateDevice(d->physical, &di, nullptr, &d->device));
  if (r != VK_SUCCESS) {
    d->device = VK_NULL_HANDLE;
    gpu_vk_init_failed("vkCreateDevice", r);
    return false;
  }
  d->push_descriptor_set = (PFN_vkCmdPushDescriptorSetKHR)vkGetDeviceProcAddr(d->device, "vkCmdPushDescriptorSetKHR");
  if (d->external_memory_host) {
    d->host_pointer_properties =
        (PFN_vkGetMemoryHostPointerPropertiesEXT)vkGetDeviceProcAddr(d->device, "vkGetMemoryHostPointerPropertiesEXT");
    // An alignment reported as 0 would make later rounding meaningless, so 4096 takes its place.
    d->host_pointer_alignment = s->hostp.minImportedHostPointerAlignment ? s->hostp.minImportedHostPointerAlignment : 4096;
    // Regions grow in 64 KiB steps: a larger import alignment cannot be served.
    if (!d->host_pointer_properties || d->host_pointer_alignment > GPU_BUFFER_GROW_UNIT) d->external_memory_host = 0;
  }
  return true;
}

// 11-17. What the device can do: shader model, adapter kind, 32-bit float filtering, tiled tier,
// storage bindings, the largest buffer, existing heaps and the view count.
static bool gpu_vk_init_capabilities(GpuVkInitState* s) {
  GpuDevice* d = s->d;
  // The stage fills in what the getters at the top answer. For the adapter kind, anything that is
  // neither a CPU nor integrated is called discrete, including virtual and unknown device types.
  GpuAdapterInfo* info = &d->adapter;
  // 11. Shader model: 6.1 with multiview, else 6.0 (the model has no other Vulkan meaning).
  d->shader_model = s->f11.multiview ? 0x61 : 0x60;
  if (!gpu_vk_check_shader_model()) return false;

  // 12. Discrete or integrated (a CPU device keeps kind 3 and is not probed further).
  if (info->adapter_kind != GPU_ADAPTER_SOFTWARE)
    info->adapter_kind = s->props.properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU ? GPU_ADAPTER_INTEGRATED
                                                                                                 : GPU_ADAPTER_DISCRETE;
  // 13. 32-bit float filtering.
  {
    const VkFormat formats[3] = {VK_FORMAT_R32_SFLOAT, VK_FORMAT_R32G32_SFLOAT, VK_FORMAT_R32G32B32A32_SFLOAT};
    // Starts as supported and is cleared by any of the three formats that can't be filtered
    // linearly, so a yes covers one, two and four channels alike.
    d->float32_filtering = 1;
    for (VkFormat f : formats) {
      VkFormatProperties fp;
      vkGetPhysicalDeviceFormatProperties(d->physical, f, &fp);
      if (!(fp.optimalTilingFeatures & VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT)) d->float32_filtering = 0;
    }
  }
  // 14-17. Tiled tier (no sparse buffers: growable buffers grow by copy), storage bindings, the
  // largest buffer, existing heaps (host-pointer import) and the view count.
  d->tiled_tier = 0;
  d->growable_buffers = 0;
  // Either 64 or 8, with nothing between, and both limits must reach 64: 128 buffers with 16
  // images per stage still gives 8.
  d->storage_bindings = d->limits.maxPerStageDescriptorStorageBuffers >= 64 && d->limits.maxPerStageDescriptorStorageImages >= 64 ? 64 : 8;
  d->max_buffer_size = GPU_MAX_BUFFER_SIZE;
  // The driver's limit is trusted only when the feature is present and the value isn't zero, and
  // it can only lower the engine's own maximum.
  if (s->f13.maintenance4 && s->m4.maxBufferSize > 0 && s->m4.maxBufferSize < d->max_buffer_size) d->max_buffer_size = s->m4.maxBufferSize;
  // Read after device creation, which may have cleared external_memory_host because of a missing
  // entry point or a large alignment.
  d->existing_heaps = d->external_memory_host;
  // Four views or one: a device that supports two or three views is treated as having no
  // multiview.
  d->max_view_count = s->f11.multiview && d->shader_model > 0x60 && s->mvp.maxMultiviewViewCount >= 4 ? 4 : 1;
  // Lavapipe runs a multiview draw's vertex stage per view but rasterizes every view into the
  // first layer with view index 0: its multiview scopes are drawn once per layer.
  d->multiview_replay = d->max_view_count > 1 && s->driver.driverID == VK_DRIVER_ID_MESA_LLVMPIPE ? 1 : 0;
  if (d->multiview_replay) LOG_INFO("gpu", "vulkan: multiview passes are drawn once per layer on this driver");
  LOG_INFO("gpu", "vulkan: tiled resources tier % (growable gpu buffers: %), existing heaps: %", d->tiled_tier,
           d->growable_buffers ? "tiled" : "fallback", d->existing_heaps ? "yes" : "fallback");
  return true;
}

// 19-20. The queues (the copy queue is a second queue of the graphics family, or the same queue)
// and the swapchain of a window or composition surface.
static bool gpu_vk_init_queues_and_swapchain(GpuVkInitState* s) {
  GpuDevice* d = s->d;
  const GpuInitDesc* desc = s->desc;
  vkGetDeviceQueue(d->device, s->family, 0, &d->queue);
  // With two queues this is index 1. With one it is index 0, so copy_queue and queue are then the
  // same handle.
  vkGetDeviceQueue(d->device, s->family, s->queue_count - 1, &d->copy_queue);

  // Any of the three presentation targets makes the device non-headless. Offscreen counts only
  // when headless, so a description that sets both a window and offscreen presents to the window.
  d->headless = !desc->window && !desc->composition_surface && !desc->composition ? 1 : 0;
  d->offscreen = d->headless && desc->offscreen ? 1 : 0;
  d->width = desc->width;
  d->height = desc->height;
  return gpu_vk_swapchain_init();
}

// A timeline semaphore at 0 (the frame and copy fences).
static bool gpu_vk_init_timeline(VkSemaphore* out, const char* what) {
  // The initial value is left at zero by the initializer, in line with the zeroed fence counters
  // in the record.
  VkSemaphoreTypeCreateInfo ti = {VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
  ti.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
  VkSemaphoreCreateInfo si = {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
  si.pNext = &ti;
  // Works through g_gpu->device, so it may run only after gpu_vk_init_create_device. gpu_init
  // calls it twice, once for each fence.
  VkResult r = GPU_VK_CALL("vkCreateSemaphore", vkCreateSemaphore(g_gpu->device, &si, nullptr, out));
  if (r != VK_SUCCESS) {
    *out = VK_NULL_HANDLE;
    gpu_vk_init_failed(what, r);
    return false;
  }
  return true;
}

// 22. The three frame command pools, each with its command buffer.
static bool gpu_vk_init_frame_pools(GpuDevice* d, u32 family) {
  for (u32 s = 0; s < GPU_FRAME_SLOTS; s++) {
    VkCommandPoolCreateInfo pi = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    // Marks the buffers as short-lived. The flag for resetting single command buffers is not set,
    // so a slot's buffer is reset through its whole pool.
    pi.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
    pi.queueFamilyIndex = family;
    VkResult r = GPU_VK_CALL("vkCreateCommandPool", vkCreateCommandPool(d->device, &pi, nullptr, &d->frame_allocators[s].pool));
    if (r != VK_SUCCESS) {
      d->frame_allocators[s].pool = VK_NULL_HANDLE;
      gpu_vk_init_failed("vkCreateCommandPool", r);
      return false;
    }
    VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    // The command buffer belongs to this pool and goes with it, which is why gpu_shutdown destroys
    // only the pool.
    ai.commandPool = d->frame_allocators[s].pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    r = GPU_VK_CALL("vkAllocateCommandBuffers", vkAllocateCommandBuffers(d->device, &ai, &d->frame_allocators[s].cmd));
    if (r != VK_SUCCESS) {
      d->frame_allocators[s].cmd = VK_NULL_HANDLE;
      gpu_vk_init_failed("vkAllocateCommandBuffers", r);
      return false;
    }
  }
  return true;
}

// 23-24. The rtv, dsv and uav pools, the offscreen back buffers (R8G8B8A8_UNORM, mutable, sRGB
// views) and the swapchain depth (made with the back buffers, or alone headless).
static bool gpu_vk_init_back_buffers(GpuDevice* d) {
  gpu_vk_descriptor_pool_init(&d->rtv, "rtv", 0);
  gpu_vk_descriptor_pool_init(&d->dsv, "dsv", 1);
  gpu_vk_descriptor_pool_init(&d->uav, "uav", 2);
  // Zero is a possible pool index, so the zeroed record would look as if it had views. The invalid
  // index marks the entries as not allocated.
  for (u32 i = 0; i < GPU_FRAME_SLOTS; i++) d->back_buffer_rtv[i] = GPU_INVALID_INDEX;
  d->depth_dsv = GPU_INVALID_INDEX;
  VkResult r = VK_SUCCESS;
  // Back buffers are made for a window or for offscreen rendering. A plain headless device gets
  // only a depth buffer, and a size with a zero side gets neither.
  if ((d->offscreen || !d->headless) && d->width && d->height) {
    const char* call = "";
    const char* what = "";
    r = gpu_vk_make_back_buffers(d->width, d->height, false, &call, &what);
    if (r != VK_SUCCESS) {
      gpu_vk_step_failed(call, what, r);
      return false;
    }
  } else if (d->width && d->height) {
    // Transfer destination is among the usages because gpu_vk_init_zero_images clears this image
    // later.
    GpuVkImageDesc id = {d->width, d->height, 1, 1, 1, VK_FORMAT_D32_SFLOAT,
                         VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                         0, "backbuffer_depth"};
    const char* call = "";
    d->depth_buffer = gpu_vk_create_image(&id, &r, &call);
    if (!d->depth_buffer) {
      gpu_vk_step_failed(call, "swapchain depth", r);
      return false;
    }
    // The pool hands out an index together with a pointer to the entry, which is then filled with
    // the image's view. depth_dsv keeps the index for later lookups.
    VkImageView* entry = nullptr;
    if (!gpu_vk_descriptor_alloc(&d->dsv, &d->depth_dsv, &entry)) {
      gpu_vk_init_failed("the dsv pool (swapchain depth)", VK_ERROR_OUT_OF_HOST_MEMORY);
      return false;
    }
    *entry = d->depth_buffer->view;
  }
  return true;
}

// 25-26. The bindless texture slots, samplers and the default texture; the handle pools (arenas
// sized for their maximum) and the landed-upload list.
static bool gpu_vk_init_slots_and_pools(GpuDevice* d, const GpuInitDesc* desc) {
  // Each render target counts for several slots, since its attachments are textures too. The floor
  // below keeps small configurations from ending up with a tiny table.
  d->slot_count_part = desc->max_textures + GPU_TEXTURE_SLOTS_PER_TARGET * desc->max_render_targets;
  if (d->slot_count_part < GPU_TEXTURE_SLOTS_MIN) d->slot_count_part = GPU_TEXTURE_SLOTS_MIN;
  // The capacity takes the device's descriptor limits into account, so it must come after
  // gpu_vk_init_check_features has filled bindless_limits.
  d->slot_capacity = gpu_vk_texture_slot_capacity(desc->max_textures, desc->max_render_targets, &d->bindless_limits);
  d->cube_slot_capacity = gpu_vk_cube_slot_capacity(&d->bindless_limits);
  VkResult r = gpu_vk_bindless_init();
  if (r != VK_SUCCESS) {
    gpu_vk_init_failed(d->step_text, r);
    return false;
  }
  gpu_vk_texture_heaps_init();

  static const char* names[2] = {"gpu: buffers", "gpu: textures"};
  u64 sizes[2] = {handle_array_memory_size(desc->max_buffers, sizeof(GpuBufferRecord)),
                  handle_array_memory_size(desc->max_textures, sizeof(GpuTextureRecord))};
  for (u32 i = 0; i < 2; i++) {
    // Sized for the maximum number of records plus 64 KiB of slack, so an array can grow to its
    // limit without running out of arena.
    d->pool_arenas[i] = arena_create_loc(sizes[i] + KB(64), 0, __FILE__, __LINE__);
    arena_set_name(d->pool_arenas[i], names[i]);
    arena_allocator(&d->pool_allocators[i], d->pool_arenas[i]);
  }
  // Starts with room for 8 records and grows up to the description's maximum. Each array has an
  // arena of its own, so the growth of one doesn't disturb the other.
  handle_array_init(&d->buffers, 8, desc->max_buffers, &d->pool_allocators[0]);
  handle_array_init(&d->textures, 8, desc->max_textures, &d->pool_allocators[1]);
  gpu_vk_targets_init();
  d->pool_arenas[2] = arena_create_loc(handle_array_memory_size(GPU_TIMERS_PER_SLOT, sizeof(GpuTimerRecord)) + KB(64), 0, __FILE__, __LINE__);
  arena_set_name(d->pool_arenas[2], "gpu: timers");
  arena_allocator(&d->pool_allocators[2], d->pool_arenas[2]);
  return true;
}

// 28-30. The upload context on the direct queue and one 8 MiB uniform block per frame slot.
static bool gpu_vk_init_upload_and_uniforms(GpuDevice* d) {
  VkResult r = gpu_vk_upload_context_init(&d->upload);
  if (r != VK_SUCCESS) {
    gpu_vk_init_failed("the upload context", r);
    return false;
  }

  for (u32 s = 0; s < GPU_FRAME_SLOTS; s++) {
    // Further blocks are chained when a frame needs more uniform space, so this is only the first.
    // A block that can't be made leaves the slot's count at 0, and shutdown then skips it.
    d->uniforms[s].blocks[0] = gpu_vk_make_uniform_block(GPU_UNIFORM_BLOCK_SIZE);
    if (!d->uniforms[s].blocks[0]) {
      gpu_vk_init_failed("the uniform buffer (see the vkAllocateMemory error above)", VK_ERROR_OUT_OF_DEVICE_MEMORY);
      return false;
    }
    // Raised only after the block exists, because gpu_shutdown walks count entries.
    d->uniforms[s].count = 1;
  }
  LOG_INFO("gpu", "vulkan: uniform chain % per frame to start", GPU_UNIFORM_BLOCK_SIZE);
  return true;
}

// 31-32. The dynamic and staging arenas: mapped upload buffers split into three slot windows.
static bool gpu_vk_init_frame_arenas(GpuDevice* d) {
  // A small table lets both arenas share one loop. Each row points at the fields of the device
  // record that receive the buffer and its arenas.
  struct {
    GpuResource** out;
    Arena** arenas;
    u64 size;
    const char* what;
  } spans[2] = {{&d->dynamic_buffer, d->dynamic_arenas, GPU_DYNAMIC_ARENA_SIZE, "dynamic arena"},
                {&d->staging_buffer, d->staging_arenas, GPU_STAGING_ARENA_SIZE, "staging arena"}};
  for (u32 k = 0; k < 2; k++) {
    const char* call = "";
    VkResult r = VK_SUCCESS;
    // One mapped buffer serves as copy source, constants, storage, vertices, indices and indirect
    // arguments, so users can put any of these in the same arena.
    VkBufferUsageFlags usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT |
                               VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT |
                               VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT;
    *spans[k].out = gpu_vk_create_buffer(spans[k].size, usage, 1, k ? "staging_arena" : "dynamic_arena", &r, &call);
    if (!*spans[k].out) {
      gpu_vk_step_failed(call, spans[k].what, r);
      return false;
    }
    // Each frame slot gets an equal window of the mapped memory, so the CPU can write one while
    // the GPU reads another. A 12 MiB buffer over three slots would give windows at 0, 4 and 8
    // MiB.
    u64 third = spans[k].size / GPU_FRAME_SLOTS;
    for (u32 s = 0; s < GPU_FRAME_SLOTS; s++)
      spans[k].arenas[s] = arena_init_buffer((u8*)(*spans[k].out)->mapped + third * s, third, __FILE__, __LINE__);
  }
  LOG_INFO("gpu", "vulkan: Dynamic buffer arena % bytes (% per frame)", GPU_DYNAMIC_ARENA_SIZE,
           GPU_DYNAMIC_ARENA_SIZE / GPU_FRAME_SLOTS);
  LOG_INFO("gpu", "vulkan: Staging arena % bytes (% per frame)", GPU_STAGING_ARENA_SIZE,
           GPU_STAGING_ARENA_SIZE / GPU_FRAME_SLOTS);
  return true;
}

// 34. The upload ring.
static bool gpu_vk_init_upload_ring(GpuDevice* d, const GpuInitDesc* desc) {
  const char* call = "";
  VkResult r = VK_SUCCESS;
  // Stored before the buffer is made, so the ring size used elsewhere is the size requested here.
  d->ring_size = desc->upload_ring_size;
  d->upload_ring = gpu_vk_create_buffer(d->ring_size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, 1, "upload_ring", &r, &call);
  if (!d->upload_ring) {
    gpu_vk_step_failed(call, "upload ring", r);
    return false;
  }
  return true;
}

// 35-36. Timestamps: the timer pool (three slots of 64 pairs) and the frame timer (a pair per
// slot), and with DRED the marker queries and tables.
static bool gpu_vk_init_timestamps(GpuVkInitState* st) {
  GpuDevice* d = st->d;
  // A period of 0 would make the frequency in gpu_init's log a division by zero, so one nanosecond
  // per tick replaces it.
  d->timestamp_period_ns = st->props.properties.limits.timestampPeriod > 0 ? st->props.properties.limits.timestampPeriod : 1.0;
  VkQueryPoolCreateInfo qi = {VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
  qi.queryType = VK_QUERY_TYPE_TIMESTAMP;
  qi.queryCount = GPU_TIMESTAMP_QUERIES;
  VkResult r = GPU_VK_CALL("vkCreateQueryPool", vkCreateQueryPool(d->device, &qi, nullptr, &d->timestamps));
  if (r != VK_SUCCESS) {
    d->timestamps = VK_NULL_HANDLE;
    gpu_vk_init_failed("vkCreateQueryPool (timestamps)", r);
    return false;
  }
  // The same description is reused with another count: a begin and an end query for each frame
  // slot.
  qi.queryCount = 2 * GPU_FRAME_SLOTS;
  r = GPU_VK_CALL("vkCreateQueryPool", vkCreateQueryPool(d->device, &qi, nullptr, &d->frame_timer));
  if (r != VK_SUCCESS) {
    d->frame_timer = VK_NULL_HANDLE;
    gpu_vk_init_failed("vkCreateQueryPool (frame timer)", r);
    return false;
  }
  r = gpu_vk_timers_init();
  if (r != VK_SUCCESS) {
    gpu_vk_init_failed("the timer readback buffer", r);
    return false;
  }
  // The marker pools and tables cost memory in each slot, so they exist only with DRED on.
  // Shutdown therefore tests each of them.
  if (d->dred) {
    qi.queryCount = GPU_MARKERS_PER_SLOT;
    for (u32 s = 0; s < GPU_FRAME_SLOTS; s++) {
      r = GPU_VK_CALL("vkCreateQueryPool", vkCreateQueryPool(d->device, &qi, nullptr, &d->marker_queries[s]));
      if (r != VK_SUCCESS) {
        d->marker_queries[s] = VK_NULL_HANDLE;
        gpu_vk_init_failed("vkCreateQueryPool (markers)", r);
        return false;
      }
      // gpu_shutdown frees both blocks with the same size expressions, so a change to one side
      // needs the same change on the other.
      d->marker_table[s] = (const char**)os_mem_alloc(sizeof(char*) * GPU_MARKERS_PER_SLOT);
      d->marker_text[s] = (char*)os_mem_alloc(GPU_MARKER_TEXT_BYTES);
    }
    LOG_INFO("gpu", "vulkan: DRED on: breadcrumbs, markers, object names");
  }
  return true;
}

// New images hold zeros: the back buffers, the depth buffer and the default textures are
// cleared on the buffer-batch list, which the first frame submits.
static void gpu_vk_init_zero_images(GpuDevice* d) {
  for (u32 i = 0; i < GPU_FRAME_SLOTS; i++)
    if (d->back_buffers[i]) gpu_vk_zero_image(d->back_buffers[i], GPU_STATE_COMMON);
  // Left ready for depth writing, while the back buffers are left in the common state and the
  // default textures are left readable by shaders.
  if (d->depth_buffer) gpu_vk_zero_image(d->depth_buffer, GPU_STATE_DEPTH_WRITE);
  gpu_vk_zero_image(d->default_texture, GPU_STATE_ALL_SHADER_RESOURCE);
  gpu_vk_zero_image(d->default_cube, GPU_STATE_ALL_SHADER_RESOURCE);
}

// Makes the device in numbered steps; the first failing step is reported and shuts down what
// was made (no device).
void gpu_init(const GpuInitDesc* in) {
  // Start-up and shutdown are bound to the main thread, since both change the global device
  // pointer without a lock.
  QX_ASSERTF(is_main_thread(), "is_main_thread()");
  // A second call while a device exists does nothing, even with a different description. Changing
  // settings takes a gpu_shutdown first.
  if (g_gpu) return;
  gpu_vk_fault_reset();
  // The chained structs inside point at one another by address, so this object must not be copied
  // or moved. The stages get a pointer to it.
  GpuVkInitState s = {};
  s.d = gpu_vk_init_record(in);
  s.desc = &s.d->desc;
  GpuDevice* d = s.d;
  gpu_vk_init_heap(d, s.desc);
  // A stage that returns false has already reported the failure, so gpu_init only leaves. It must
  // not touch d after that, because handling the failure may already have released the record.
  if (!gpu_vk_init_instance(d, s.desc)) return;
  if (!gpu_vk_init_pick_adapter(&s)) return;
  if (!gpu_vk_init_describe_adapter(&s)) return;
  if (!gpu_vk_init_check_features(&s)) return;
  if (!gpu_vk_init_create_device(&s)) return;
  if (!gpu_vk_init_capabilities(&s)) return;
  if (!gpu_vk_init_queues_and_swapchain(&s)) return;
  // 21. The frame fence.
  if (!gpu_vk_init_timeline(&d->frame_fence, "vkCreateSemaphore (frame fence)")) return;
  // From here the stages build on earlier ones: pools need the family, back buffers the swapchain
  // and heap, slots the descriptor limits, and the arenas the buffer path.
  if (!gpu_vk_init_frame_pools(d, s.family)) return;
  if (!gpu_vk_init_back_buffers(d)) return;
  if (!gpu_vk_init_slots_and_pools(d, s.desc)) return;
  if (!gpu_vk_init_upload_and_uniforms(d)) return;
  if (!gpu_vk_init_frame_arenas(d)) return;
  // 33. The copy fence.
  if (!gpu_vk_init_timeline(&d->copy_fence, "vkCreateSemaphore (copy)")) return;
  if (!gpu_vk_init_upload_ring(d, s.desc)) return;
  if (!gpu_vk_init_timestamps(&s)) return;
  // Comes after the back buffers and the bindless setup, because it clears images that both of
  // them made.
  gpu_vk_init_zero_images(d);

  // 37. Ready.
  LOG_INFO("gpu", "vulkan: timestamp queries ready (% Hz)", (u64)(1e9 / d->timestamp_period_ns));
  gpu_pipeline_cache_load();
}

// ---------------------------------------------------------------------------------------------
// gpu_shutdown

void gpu_report_leaks(const char* kind, const char* label, u64 handle) {
  // The handle is printed as its low and high 32-bit halves, low first, because one 64-bit number
  // would be hard to match with the two parts.
  LOG_ERROR("gpu", "gpu_shutdown: leaked % '%' (handle %:%)", kind, label ? label : "unlabeled", (u32)handle,
            (u32)(handle >> 32));
}

// Releases everything in reverse dependency order: let the queues finish, stop the subsystems,
// report and destroy leaked objects, then free held resources, the device, the instance and
// finally the memory. It also works on a device whose start-up stopped early, since the parts are
// tested before release, and it does nothing without a device.
void gpu_shutdown(void) {
  QX_ASSERTF(is_main_thread(), "is_main_thread()");
  GpuDevice* d = g_gpu;
  if (!d) return;
  QX_ASSERTF(!d->in_frame, "gpu_shutdown: called inside a frame");
  if (d->device) {
    // 2-3. Submit what is open and let both queues go idle. After a loss (which may be one the
    // layer declared while the queue still runs) the wait is bounded and its result ignored.
    if (!d->lost) {
      // Lists still open hold work that was recorded but never submitted. They go out first, so
      // the fence values waited for below include them.
      gpu_vk_copy_list_submit();
      gpu_vk_buffer_batch_submit(nullptr);
      // If the frame fence isn't reached, the empty branch skips the second wait, so a stuck
      // device costs one deadline and not two.
      if (d->frame_fence && !gpu_vk_wait_timeline(d->frame_fence, d->fence_value, "gpu_shutdown: a queue did not go idle")) {
      } else if (d->copy_fence) {
        gpu_vk_wait_timeline(d->copy_fence, d->copy_fence_value, "gpu_shutdown: a queue did not go idle");
      }
    }
    // Tested anew and not as an else, because one of the waits above may have declared the device
    // lost in the meantime.
    if (d->lost) {
      VkSemaphore sems[2] = {d->frame_fence, d->copy_fence};
      u64 values[2] = {d->fence_value, d->copy_fence_value};
      VkSemaphoreWaitInfo wi = {VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
      // The frame fence is made before the copy fence, so a copy fence implies both. With only the
      // first the count is 1, and an early failure gives 0 and no wait.
      wi.semaphoreCount = sems[1] ? 2 : sems[0] ? 1 : 0;
      wi.pSemaphores = sems;
      wi.pValues = values;
      // After a loss the queues are not waited for long: the ordinary deadline, also on a software
      // device (whose long deadline is for shader work that is still running, not for a lost queue).
      if (wi.semaphoreCount) vkWaitSemaphores(d->device, &wi, (u64)GPU_WAIT_DEADLINE_MS * 1000000ull);
    }
    vkDeviceWaitIdle(d->device);
  }

  // Video encoders and decoders (their surfaces and buffers go before the leak report), the
  // upscaler runtime (its output textures too), compute pipelines.
  gpu_video_encoders_destroy_all();
  gpu_video_decoders_destroy_all();
  gpu_vk_ngx_shutdown();
  // The compile threads stop and their results are collected before the leak report.
  gpu_compile_shutdown();
  gpu_vk_compute_shutdown();
  gpu_vk_render_shutdown();
  // Collects results that the stopped compile threads left behind. It must follow
  // gpu_compile_shutdown, or a thread could still add more.
  gpu_compile_jobs_harvest();
  gpu_pipeline_cache_shutdown();

  // 8. What is still alive: render targets, textures, then buffers.
  if (d->targets.base) gpu_vk_targets_shutdown();
  // A start-up that failed before the handle pools leaves base null, and there is nothing to walk.
  if (d->textures.base) {
    while (d->textures.count) {
      // Takes the last record each time and relies on the destroy call to remove it. If that call
      // left the record in place, the count would not fall and the loop would not end.
      Handle h = handle_array_handle_at(&d->textures, d->textures.count - 1);
      gpu_report_leaks("texture", d->textures.items[d->textures.count - 1].name, h);
      d->textures.items[d->textures.count - 1].upload_open = 0;
      d->textures.items[d->textures.count - 1].owner = 0;
      gpu_vk_destroy_texture(h);
    }
  }
  if (d->buffers.base) {
    while (d->buffers.count) {
      Handle h = handle_array_handle_at(&d->buffers, d->buffers.count - 1);
      gpu_report_leaks("buffer", d->buffers.items[d->buffers.count - 1].name, h);
      gpu_vk_destroy_buffer(h);
    }
  }

  gpu_vk_timers_shutdown();

  // 10. Everything held for release, then the device's own objects.
  if (d->device) {
    // The largest fence value counts as reached by all entries, so everything queued for release
    // goes now. This is right only because the queues were waited for above.
    for (u32 s = 0; s < GPU_FRAME_SLOTS; s++) gpu_vk_run_deferred_releases(s, ~0ull);
    while (d->submission_count) {
      // The ring is emptied from its oldest entry, wrapping at the end. Entries may lack an
      // allocator or a resource; the destroy function for resources accepts null.
      GpuSubmission* sub = &d->submissions[d->submission_head];
      if (sub->allocator) gpu_vk_destroy_allocator(sub->allocator);
      gpu_vk_destroy_resource(sub->resource);
      d->submission_head = (d->submission_head + 1) % GPU_SUBMISSION_RING_SIZE;
      d->submission_count--;
    }
    GpuSubmission* lost = (GpuSubmission*)d->lost_submissions.items;
    for (u32 i = 0; i < d->lost_submissions.count; i++) {
      if (lost[i].allocator) gpu_vk_destroy_allocator(lost[i].allocator);
      gpu_vk_destroy_resource(lost[i].resource);
    }
    d->lost_submissions.count = 0;
    GpuRetired* retired = (GpuRetired*)d->retired.items;
    for (u32 i = 0; i < d->retired.count; i++) {
      gpu_vk_destroy_resource(retired[i].resource);
      if (retired[i].allocator) gpu_vk_destroy_allocator(retired[i].allocator);
    }
    d->retired.count = 0;
    // An upload that never landed may still hold its staging buffer and the resource handed to it,
    // so both are released.
    GpuPendingUpload* pending = (GpuPendingUpload*)d->pending_uploads.items;
    for (u32 i = 0; i < d->pending_uploads.count; i++) {
      gpu_vk_destroy_resource(pending[i].staging);
      gpu_vk_destroy_resource(pending[i].handed);
    }
    d->pending_uploads.count = 0;
    // The open lists own an allocator each, apart from the ones waiting in the reuse pools below.
    if (d->copy_list.allocator) gpu_vk_destroy_allocator(d->copy_list.allocator);
    if (d->batch_list.allocator) gpu_vk_destroy_allocator(d->batch_list.allocator);
    if (d->upload.allocator) gpu_vk_destroy_allocator(d->upload.allocator);
    for (u32 k = 0; k < 2; k++)
      for (u32 i = 0; i < d->allocator_pools[k].count; i++) gpu_vk_destroy_allocator(d->allocator_pools[k].items[i]);
    for (u32 s = 0; s < GPU_FRAME_SLOTS; s++) {
      // Goes by the slot's count, so blocks chained during use are freed along with the first one
      // made at start-up.
      for (u32 b = 0; b < d->uniforms[s].count; b++) gpu_vk_destroy_resource(d->uniforms[s].blocks[b]);
      if (d->marker_queries[s]) vkDestroyQueryPool(d->device, d->marker_queries[s], nullptr);
    }
    if (d->timestamps) vkDestroyQueryPool(d->device, d->timestamps, nullptr);
    if (d->frame_timer) vkDestroyQueryPool(d->device, d->frame_timer, nullptr);
    gpu_vk_destroy_resource(d->upload_ring);
    gpu_vk_destroy_resource(d->dynamic_buffer);
    gpu_vk_destroy_resource(d->staging_buffer);
    for (u32 i = 0; i < GPU_FRAME_SLOTS; i++) gpu_vk_destroy_resource(d->back_buffers[i]);
    gpu_vk_destroy_resource(d->depth_buffer);
    // Follows the back buffers, whose views are made on images that may belong to the swapchain,
    // and comes before the surface, which must outlive its swapchain.
    gpu_vk_swapchain_shutdown();
    gpu_vk_tile_inputs_shutdown();
    gpu_vk_resolve_shutdown();
    gpu_vk_replay_shutdown();
    // The slot table is read by gpu_vk_destroy_resource, so it is taken down after the resources
    // above.
    gpu_vk_bindless_destroy();
    // Placed images give their range back when destroyed, so the heaps must still exist for them
    // and can go only now.
    gpu_vk_texture_heaps_destroy();
    if (d->upload.fence) vkDestroySemaphore(d->device, d->upload.fence, nullptr);
    if (d->copy_fence) vkDestroySemaphore(d->device, d->copy_fence, nullptr);
    for (u32 s = 0; s < GPU_FRAME_SLOTS; s++)
      if (d->frame_allocators[s].pool) vkDestroyCommandPool(d->device, d->frame_allocators[s].pool, nullptr);
    if (d->frame_fence) vkDestroySemaphore(d->device, d->frame_fence, nullptr);
    vkDestroyDevice(d->device, nullptr);
  }
  // The surface belongs to the instance and not to the device, so it is released even when device
  // creation failed.
  if (d->instance) gpu_vk_destroy_surface();
  // The messenger goes just before the instance, so messages about destroying the device are still
  // delivered.
  if (d->messenger) d->destroy_messenger(d->instance, d->messenger, nullptr);
  if (d->instance) vkDestroyInstance(d->instance, nullptr);

  // 12. Lists, pools, arenas, the heap and the record.
  gpu_vk_descriptor_pool_release_all(&d->rtv);
  gpu_vk_descriptor_pool_release_all(&d->dsv);
  gpu_vk_descriptor_pool_release_all(&d->uav);
  for (u32 s = 0; s < GPU_FRAME_SLOTS; s++) {
    // These came from the operating system and not from the device heap, so destroying the heap
    // would not release them.
    if (d->marker_table[s]) os_mem_free(d->marker_table[s], sizeof(char*) * GPU_MARKERS_PER_SLOT);
    if (d->marker_text[s]) os_mem_free(d->marker_text[s], GPU_MARKER_TEXT_BYTES);
  }
  // Start-up here fills entries 0 to 2 with buffers, textures and timers. The rest of the five are
  // tested in the same way.
  for (u32 i = 0; i < 5; i++)
    if (d->pool_arenas[i]) arena_destroy(d->pool_arenas[i]);
  if (d->slot_arena) arena_destroy(d->slot_arena);
  if (d->render_pool_arena) arena_destroy(d->render_pool_arena);
  if (d->target_pool_arena) arena_destroy(d->target_pool_arena);
  if (d->mutex) mutex_destroy(d->mutex);
  // Ends what is left in the device heap in one go, such as the barrier arrays. No allocator_free
  // on that heap may follow.
  tlsf_destroy(d->heap);
  // Cleared before the memory is returned, so gpu_created answers false and a later gpu_init
  // starts from a new record.
  g_gpu = nullptr;
  os_mem_free(d, sizeof(GpuDevice));
}

// ---------------------------------------------------------------------------------------------
// Test seams: plain textures and buffers on the device side

GpuTextureRecord* gpu_vk_texture(GpuTexture texture) { return g_gpu ? handle_array_get(&g_gpu->textures, texture) : nullptr; }
// Looks the handle up without taking ownership. Null comes back without a device.
GpuBufferRecord* gpu_vk_buffer(GpuBuffer buffer) { return g_gpu ? handle_array_get(&g_gpu->buffers, buffer) : nullptr; }

// Makes an RGBA8 texture with a handle and a shader slot, skipping the upload path. The contents
// are not initialised. Returns 0 when there is no device, when it is lost or when the image can't
// be made.
GpuTexture gpu_vk_make_test_texture(u32 width, u32 height, u32 mips, u32 layers, const char* name) {
  GpuDevice* d = g_gpu;
  if (!d || d->lost) return 0;
  // The usages cover sampling, storage, copies both ways and rendering, so one texture can serve
  // many kinds of test.
  GpuVkImageDesc id = {width, height, 1, mips, layers, VK_FORMAT_R8G8B8A8_UNORM,
                       VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                           VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                       0, name};
  VkResult r;
  const char* call;
  GpuResource* res = gpu_vk_create_image(&id, &r, &call);
  if (!res) return 0;
  GpuTextureRecord rec = {};
  rec.resource = res;
  rec.name = name;
  rec.width = width;
  rec.height = height;
  rec.dxgi_format = GPU_DXGI_R8G8B8A8_UNORM;
  // Takes the counts from the resource and not from the arguments, because zero mips or layers
  // were turned into 1 there.
  gpu_vk_texture_init_states(&rec, res->mip_count, res->layer_count, GPU_STATE_COMMON, GPU_ACCESS_NONE);
  rec.slot = gpu_vk_texture_slot_alloc();
  return handle_array_alloc(&d->textures, &rec);
}

void gpu_vk_destroy_test_texture(GpuTexture texture) { gpu_vk_destroy_texture(texture); }
