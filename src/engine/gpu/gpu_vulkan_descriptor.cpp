// Descriptor pools and texture slots. The rtv, dsv and uav pools hand out indices of view
// entries in pages of 256 (no device heap: an entry is a VkImageView). Texture slots are entries
// of two bindless sampled-image arrays in set 0: 2D textures (binding 0) and cubes (binding 2),
// numbered apart (a cube's index counts from 0 in its own array). A set is never written once
// bound: a slot changed after the bind makes the next draw or dispatch bind a fresh copy of the set
// from the frame slot's descriptor pools; free entries point at a 1x1 default texture (a black cube
// in the cube array). Where the device offers update-after-bind sampled images, the layout and
// pools are update-after-bind ones only for their larger limits (see gpu_vk_bindless_limits).
#include <string.h>

#include "engine/gpu/gpu_internal.h"
#include "os/core/os_log.h"

// ---------------------------------------------------------------------------------------------
// Paged pools

void gpu_vk_descriptor_pool_init(GpuDescriptorPool* pool, const char* name, u32 type) {
  memset(pool, 0, sizeof(*pool));
  pool->name = name;
  pool->type = type;
  pool->descriptor_size = sizeof(VkImageView);
}

void gpu_vk_descriptor_pool_release_all(GpuDescriptorPool* pool) {
  // The pages live in the device heap, which shutdown releases whole.
  memset(pool->pages, 0, sizeof(pool->pages));
  memset(pool->free_list, 0, sizeof(pool->free_list));
  pool->page_count = pool->high_water = pool->free_count = 0;
}

static void gpu_vk_pool_lock(GpuDescriptorPool* pool) {
  for (;;) {
    u32 expected = 0;
    if (__atomic_compare_exchange_n(&pool->lock, &expected, 1u, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return;
    __builtin_ia32_pause();
  }
}

static void gpu_vk_pool_unlock(GpuDescriptorPool* pool) { __atomic_exchange_n(&pool->lock, 0u, __ATOMIC_RELEASE); }

u32 gpu_vk_descriptor_pool_alloc(GpuDescriptorPool* pool) {
  GpuDevice* d = g_gpu;
  gpu_vk_pool_lock(pool);
  u32 index = GPU_INVALID_INDEX;
  if (pool->free_count > 0) {
    pool->free_count--;
    index = pool->free_list[pool->free_count / GPU_DESCRIPTOR_PAGE_SIZE][pool->free_count % GPU_DESCRIPTOR_PAGE_SIZE];
  } else {
    bool ok = true;
    if (pool->high_water / GPU_DESCRIPTOR_PAGE_SIZE >= pool->page_count) {
      ok = false;
      if (pool->page_count < GPU_DESCRIPTOR_MAX_PAGES) {
        VkImageView* page = (VkImageView*)allocator_alloc(&d->heap_allocator, sizeof(VkImageView) * GPU_DESCRIPTOR_PAGE_SIZE);
        u32* chunk = page ? (u32*)allocator_alloc(&d->heap_allocator, sizeof(u32) * GPU_DESCRIPTOR_PAGE_SIZE) : nullptr;
        if (page && chunk) {
          pool->pages[pool->page_count] = page;
          pool->free_list[pool->page_count] = chunk;
          pool->page_count++;
          ok = true;
        } else if (page) {
          allocator_free(&d->heap_allocator, page);
        }
      }
    }
    if (ok) index = pool->high_water++;
  }
  u32 pages = pool->page_count;
  gpu_vk_pool_unlock(pool);
  if (index == GPU_INVALID_INDEX)
    LOG_ERROR("gpu", "vulkan: no % descriptor free in % pages: views are leaking, or the device refused a new page",
              pool->name, pages);
  return index;
}

VkImageView* gpu_vk_descriptor_entry(GpuDescriptorPool* pool, u32 index) {
  return &pool->pages[index / GPU_DESCRIPTOR_PAGE_SIZE][index % GPU_DESCRIPTOR_PAGE_SIZE];
}

bool gpu_vk_descriptor_alloc(GpuDescriptorPool* pool, u32* out_index, VkImageView** out_entry) {
  u32 index = gpu_vk_descriptor_pool_alloc(pool);
  *out_index = index;
  if (index == GPU_INVALID_INDEX) {
    *out_entry = nullptr;
    return false;
  }
  *out_entry = gpu_vk_descriptor_entry(pool, index);
  *out_entry[0] = VK_NULL_HANDLE;
  return true;
}

void gpu_vk_descriptor_release(GpuDescriptorPool* pool, u32 index) {
  gpu_vk_pool_lock(pool);
  pool->free_list[pool->free_count / GPU_DESCRIPTOR_PAGE_SIZE][pool->free_count % GPU_DESCRIPTOR_PAGE_SIZE] = index;
  pool->free_count++;
  gpu_vk_pool_unlock(pool);
}

// ---------------------------------------------------------------------------------------------
// Texture slots

// Sampled images a stage may see in set 0: both arrays share it.
static u32 gpu_vk_bindless_room(const VkPhysicalDeviceLimits* limits) {
  u32 limit = limits->maxPerStageDescriptorSampledImages;
  if (limits->maxPerStageResources < limit) limit = limits->maxPerStageResources;
  if (limits->maxDescriptorSetSampledImages < limit) limit = limits->maxDescriptorSetSampledImages;
  return limit > GPU_BINDLESS_RESERVED + 1 ? limit - GPU_BINDLESS_RESERVED : 2;
}

u32 g_gpu_test_bindless_update_after_bind = 0;

bool gpu_vk_bindless_limits(const VkPhysicalDeviceLimits* limits, const VkPhysicalDeviceDescriptorIndexingProperties* indexing,
                            bool sampled_update_after_bind, VkPhysicalDeviceLimits* out) {
  *out = *limits;
  if (!sampled_update_after_bind || !indexing) return false;
  // Each frame slot starts with one pool and may grow to several; four pools of every frame slot
  // stay within the descriptors all update-after-bind pools may hold.
  u64 pooled = (u64)indexing->maxUpdateAfterBindDescriptorsInAllPools / ((u64)GPU_FRAME_SLOTS * 4 * GPU_BINDLESS_SETS_PER_POOL);
  u32 set_images = indexing->maxDescriptorSetUpdateAfterBindSampledImages;
  if (pooled < set_images) set_images = (u32)pooled;
  VkPhysicalDeviceLimits uab = *limits;
  uab.maxPerStageDescriptorSampledImages = indexing->maxPerStageDescriptorUpdateAfterBindSampledImages;
  uab.maxPerStageResources = indexing->maxPerStageUpdateAfterBindResources;
  uab.maxDescriptorSetSampledImages = set_images;
  uab.maxPerStageDescriptorSamplers = indexing->maxPerStageDescriptorUpdateAfterBindSamplers;
  // Taken only where it holds more than the plain limits.
  if (gpu_vk_texture_slot_capacity(0, 0, &uab) <= gpu_vk_texture_slot_capacity(0, 0, limits)) return false;
  *out = uab;
  return true;
}

// Cube entries are image-samplers: they count against the samplers a stage may see as well,
// beside the four material samplers and up to eight static ones of a program.
u32 gpu_vk_cube_slot_capacity(const VkPhysicalDeviceLimits* limits) {
  u32 room = gpu_vk_bindless_room(limits);
  u32 cubes = room >= 2 * GPU_CUBE_SLOTS ? GPU_CUBE_SLOTS : room / 4;
  u32 samplers = limits->maxPerStageDescriptorSamplers > GPU_SAMPLER_COUNT + 8 ? limits->maxPerStageDescriptorSamplers - GPU_SAMPLER_COUNT - 8 : 1;
  if (samplers < cubes) cubes = samplers;
  return cubes ? cubes : 1;
}

u32 gpu_vk_texture_slot_capacity(u32 max_textures, u32 max_render_targets, const VkPhysicalDeviceLimits* limits) {
  if (!max_textures) max_textures = GPU_DEFAULT_MAX_TEXTURES;
  if (!max_render_targets) max_render_targets = GPU_DEFAULT_MAX_RENDER_TARGETS;
  u64 wanted = (u64)max_textures + (u64)GPU_TEXTURE_SLOTS_PER_TARGET * max_render_targets;
  if (wanted < GPU_TEXTURE_SLOTS_MIN) wanted = GPU_TEXTURE_SLOTS_MIN;
  u32 room = gpu_vk_bindless_room(limits) - gpu_vk_cube_slot_capacity(limits);
  return wanted < room ? (u32)wanted : room;
}

// Constant 1000 of the binding include (QX_SPEC_FILTER_IN_PROGRAM); stages that do not declare
// it ignore it.
const VkSpecializationInfo* gpu_vk_program_specialization(void) {
  static const VkSpecializationMapEntry entry = {1000, 0, sizeof(VkBool32)};
  static const VkBool32 on = VK_TRUE, off = VK_FALSE;
  static const VkSpecializationInfo infos[2] = {{1, &entry, sizeof(VkBool32), &off}, {1, &entry, sizeof(VkBool32), &on}};
  return &infos[g_gpu && g_gpu->filter_in_program ? 1 : 0];
}

static VkResult gpu_vk_bindless_pool(u32 slot) {
  GpuDevice* d = g_gpu;
  GpuBindlessSlot* b = &d->bindless[slot];
  if (b->pool_count == array_count(b->pools)) return VK_ERROR_OUT_OF_POOL_MEMORY;
  VkDescriptorPoolSize sizes[3] = {{VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, d->slot_capacity * GPU_BINDLESS_SETS_PER_POOL},
                                   {VK_DESCRIPTOR_TYPE_SAMPLER, GPU_SAMPLER_COUNT * GPU_BINDLESS_SETS_PER_POOL},
                                   {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, d->cube_slot_capacity * GPU_BINDLESS_SETS_PER_POOL}};
  VkDescriptorPoolCreateInfo pi = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  if (d->bindless_update_after_bind) pi.flags = VK_DESCRIPTOR_POOL_CREATE_UPDATE_AFTER_BIND_BIT;
  pi.maxSets = GPU_BINDLESS_SETS_PER_POOL;
  pi.poolSizeCount = 3;
  pi.pPoolSizes = sizes;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  VkResult r = GPU_VK_CALL("vkCreateDescriptorPool", vkCreateDescriptorPool(d->device, &pi, nullptr, &pool));
  if (r != VK_SUCCESS) return r;
  b->pools[b->pool_count++] = pool;
  b->sets_in_last = 0;
  return VK_SUCCESS;
}

// What a free slot shows: the default texture, or the default cube in the cube array.
static VkImageView gpu_vk_slot_default_view(u32 slot) {
  GpuDevice* d = g_gpu;
  return slot < d->slot_capacity ? d->default_texture->view : d->default_cube->view;
}

VkResult gpu_vk_bindless_init(void) {
  GpuDevice* d = g_gpu;
  VkResult r;
  // The free-slot stacks and the slot tables (2D slots, then cube slots).
  u32 total = d->slot_capacity + d->cube_slot_capacity;
  d->slot_arena = arena_create_loc((u64)total * sizeof(u32) + KB(64), 0, __FILE__, __LINE__);
  arena_set_name(d->slot_arena, "gpu: srv free slots");
  d->free_slots = (u32*)arena_alloc(d->slot_arena, (u64)d->slot_capacity * sizeof(u32), 4, 1);
  d->free_cube_slots = (u32*)arena_alloc(d->slot_arena, (u64)d->cube_slot_capacity * sizeof(u32), 4, 1);
  d->slot_views = (VkImageView*)allocator_alloc(&d->heap_allocator, sizeof(VkImageView) * total);
  d->slot_set_views = (VkImageView*)allocator_alloc(&d->heap_allocator, sizeof(VkImageView) * total);
  d->slot_set_layouts = (VkImageLayout*)allocator_alloc(&d->heap_allocator, sizeof(VkImageLayout) * total);
  d->slot_resources = (GpuResource**)allocator_alloc(&d->heap_allocator, sizeof(GpuResource*) * total);
  // Samplers, in slot order: linear wrap, linear clamp, nearest wrap, nearest clamp.
  for (u32 i = 0; i < GPU_SAMPLER_COUNT; i++) {
    VkSamplerCreateInfo si = {VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    VkFilter filter = i < 2 ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    VkSamplerAddressMode mode = i % 2 == 0 ? VK_SAMPLER_ADDRESS_MODE_REPEAT : VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    si.magFilter = si.minFilter = filter;
    si.mipmapMode = i < 2 ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
    si.addressModeU = si.addressModeV = si.addressModeW = mode;
    si.maxAnisotropy = 1.0f;
    si.compareOp = VK_COMPARE_OP_NEVER;
    si.minLod = 0.0f;
    si.maxLod = VK_LOD_CLAMP_NONE;
    r = GPU_VK_CALL("vkCreateSampler", vkCreateSampler(d->device, &si, nullptr, &d->samplers[i]));
    if (r != VK_SUCCESS) {
      d->samplers[i] = VK_NULL_HANDLE;
      format_textf(d->step_text, sizeof(d->step_text), "vkCreateSampler");
      return r;
    }
  }
  VkDescriptorSetLayoutBinding bindings[3] = {};
  bindings[0].binding = 0;
  bindings[0].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
  bindings[0].descriptorCount = d->slot_capacity;
  bindings[0].stageFlags = VK_SHADER_STAGE_ALL;
  bindings[1].binding = 1;
  bindings[1].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLER;
  bindings[1].descriptorCount = GPU_SAMPLER_COUNT;
  bindings[1].stageFlags = VK_SHADER_STAGE_ALL;
  bindings[1].pImmutableSamplers = d->samplers;
  // Cubes carry their sampler (linear clamp: trilinear, faces joined at their edges), which stays
  // with the image even where a driver takes a separate sampler by the image's unit number.
  VkSampler* cube_samplers = (VkSampler*)allocator_alloc(&d->heap_allocator, sizeof(VkSampler) * d->cube_slot_capacity);
  for (u32 i = 0; i < d->cube_slot_capacity; i++) cube_samplers[i] = d->samplers[1];
  bindings[2].binding = 2;
  bindings[2].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  bindings[2].descriptorCount = d->cube_slot_capacity;
  bindings[2].stageFlags = VK_SHADER_STAGE_ALL;
  bindings[2].pImmutableSamplers = cube_samplers;
  VkDescriptorSetLayoutCreateInfo li = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  li.bindingCount = 3;
  li.pBindings = bindings;
  // From an update-after-bind pool, the set counts against the update-after-bind limits, which is
  // what lets it hold more slots than the plain limits allow; it is still never written once bound.
  if (d->bindless_update_after_bind) li.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_UPDATE_AFTER_BIND_POOL_BIT;
  r = GPU_VK_CALL("vkCreateDescriptorSetLayout", vkCreateDescriptorSetLayout(d->device, &li, nullptr, &d->bindless_layout));
  allocator_free(&d->heap_allocator, cube_samplers);
  if (r != VK_SUCCESS) {
    d->bindless_layout = VK_NULL_HANDLE;
    format_textf(d->step_text, sizeof(d->step_text), "vkCreateDescriptorSetLayout (bindless)");
    return r;
  }
  // Every pipeline layout starts with this set and this push-constant range, so the set stays
  // bound across pipelines.
  VkPushConstantRange push = {VK_SHADER_STAGE_ALL, 0, GPU_PUSH_CONSTANT_BYTES};
  VkPipelineLayoutCreateInfo pli = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  pli.setLayoutCount = 1;
  pli.pSetLayouts = &d->bindless_layout;
  pli.pushConstantRangeCount = 1;
  pli.pPushConstantRanges = &push;
  r = GPU_VK_CALL("vkCreatePipelineLayout", vkCreatePipelineLayout(d->device, &pli, nullptr, &d->bindless_pipeline_layout));
  if (r != VK_SUCCESS) {
    d->bindless_pipeline_layout = VK_NULL_HANDLE;
    format_textf(d->step_text, sizeof(d->step_text), "vkCreatePipelineLayout (bindless)");
    return r;
  }
  GpuVkImageDesc id = {1, 1, 1, 1, 1, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, 0,
                       "default_texture"};
  const char* call = "";
  d->default_texture = gpu_vk_create_image(&id, &r, &call);
  if (!d->default_texture) {
    format_textf(d->step_text, sizeof(d->step_text), "% (default texture)", call);
    return r;
  }
  GpuVkImageDesc cd = id;
  cd.layers = 6;
  cd.cube = 1;
  cd.name = "default_cube";
  d->default_cube = gpu_vk_create_image(&cd, &r, &call);
  if (!d->default_cube) {
    format_textf(d->step_text, sizeof(d->step_text), "% (default cube)", call);
    return r;
  }
  for (u32 i = 0; i < total; i++) {
    d->slot_views[i] = d->slot_set_views[i] = gpu_vk_slot_default_view(i);
    d->slot_set_layouts[i] = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  }
  for (u32 s = 0; s < GPU_FRAME_SLOTS; s++) {
    r = gpu_vk_bindless_pool(s);
    if (r != VK_SUCCESS) {
      format_textf(d->step_text, sizeof(d->step_text), "vkCreateDescriptorPool (bindless)");
      return r;
    }
  }
  LOG_INFO("gpu", "vulkan: % bindless texture slots (of % asked for) and % cube slots%", d->slot_capacity, d->slot_count_part,
           d->cube_slot_capacity, d->bindless_update_after_bind ? " (update-after-bind limits)" : "");
  return VK_SUCCESS;
}

void gpu_vk_bindless_destroy(void) {
  GpuDevice* d = g_gpu;
  for (u32 s = 0; s < GPU_FRAME_SLOTS; s++)
    for (u32 i = 0; i < d->bindless[s].pool_count; i++) vkDestroyDescriptorPool(d->device, d->bindless[s].pools[i], nullptr);
  gpu_vk_destroy_resource(d->default_texture);
  d->default_texture = nullptr;
  gpu_vk_destroy_resource(d->default_cube);
  d->default_cube = nullptr;
  if (d->bindless_pipeline_layout) vkDestroyPipelineLayout(d->device, d->bindless_pipeline_layout, nullptr);
  if (d->bindless_layout) vkDestroyDescriptorSetLayout(d->device, d->bindless_layout, nullptr);
  for (u32 i = 0; i < GPU_SAMPLER_COUNT; i++)
    if (d->samplers[i]) vkDestroySampler(d->device, d->samplers[i], nullptr);
}

void gpu_vk_bindless_frame_reset(u32 slot) {
  GpuDevice* d = g_gpu;
  GpuBindlessSlot* b = &d->bindless[slot];
  d->bindless_set = VK_NULL_HANDLE;
  // Unchanged slots since this slot's newest set: bind that set again (sets are never written
  // once made, so one can serve any number of frames).
  if (b->last_set && b->last_version == d->bindless_version) return;
  for (u32 i = 0; i < b->pool_count; i++) vkResetDescriptorPool(d->device, b->pools[i], 0);
  b->sets_in_last = 0;
  b->last_set = VK_NULL_HANDLE;
}

static VkDescriptorSet gpu_vk_bindless_new_set(void) {
  GpuDevice* d = g_gpu;
  GpuBindlessSlot* b = &d->bindless[d->frame_slot];
  VkDescriptorSet set = VK_NULL_HANDLE;
  for (u32 attempt = 0; attempt < array_count(b->pools) + 1 && !set; attempt++) {
    // Pools after the first are taken in order; a full one moves on to the next (or a new one).
    u32 pool_index = b->sets_in_last / GPU_BINDLESS_SETS_PER_POOL;
    if (pool_index >= b->pool_count && gpu_vk_bindless_pool(d->frame_slot) != VK_SUCCESS) return VK_NULL_HANDLE;
    VkDescriptorSetAllocateInfo ai = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    ai.descriptorPool = b->pools[b->sets_in_last / GPU_BINDLESS_SETS_PER_POOL];
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &d->bindless_layout;
    VkResult r = vkAllocateDescriptorSets(d->device, &ai, &set);
    if (r != VK_SUCCESS) {
      set = VK_NULL_HANDLE;
      b->sets_in_last = (b->sets_in_last / GPU_BINDLESS_SETS_PER_POOL + 1) * GPU_BINDLESS_SETS_PER_POOL;
      continue;
    }
    b->sets_in_last++;
  }
  if (!set) return VK_NULL_HANDLE;
  u32 total = d->slot_capacity + d->cube_slot_capacity;
  VkDescriptorImageInfo* infos = (VkDescriptorImageInfo*)allocator_alloc(&d->heap_allocator, sizeof(VkDescriptorImageInfo) * total);
  for (u32 i = 0; i < total; i++) infos[i] = {VK_NULL_HANDLE, d->slot_set_views[i], d->slot_set_layouts[i]};
  VkWriteDescriptorSet w[2] = {{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET}, {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET}};
  w[0].dstSet = w[1].dstSet = set;
  w[0].dstBinding = 0;
  w[0].descriptorCount = d->slot_capacity;
  w[1].dstBinding = 2;
  w[1].descriptorCount = d->cube_slot_capacity;
  w[0].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
  w[1].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  w[0].pImageInfo = infos;
  w[1].pImageInfo = infos + d->slot_capacity;
  vkUpdateDescriptorSets(d->device, 2, w, 0, nullptr);
  allocator_free(&d->heap_allocator, infos);
  return set;
}

// What a slot's descriptor says: its view in the layout its image is in now, when a sampled
// descriptor may name that layout; otherwise the default texture (sampling an image while it is
// drawn into or copied to has no defined result, and a descriptor naming another layout than the
// image's is invalid use even when the program does not read that slot). Each array takes views
// of its own type only (2D, or cube): an array or volume view is invalid there as well and reads
// as the default.
static void gpu_vk_slot_descriptor(u32 slot, VkImageView* view, VkImageLayout* layout) {
  GpuDevice* d = g_gpu;
  const GpuResource* r = d->slot_resources[slot];
  *view = d->slot_views[slot];
  *layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  if (!r) return;
  if (r->view_type != (slot < d->slot_capacity ? VK_IMAGE_VIEW_TYPE_2D : VK_IMAGE_VIEW_TYPE_CUBE)) {
    *view = gpu_vk_slot_default_view(slot);
    return;
  }
  switch (r->layout) {
    case VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL:
    case VK_IMAGE_LAYOUT_GENERAL:
    case VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL:
    case VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL:
      *layout = r->layout;
      return;
    default:
      *view = gpu_vk_slot_default_view(slot);
      return;
  }
}

// Brings the slots' descriptors up to date with their images' layouts; a change asks for a
// fresh set.
static void gpu_vk_bindless_refresh(void) {
  GpuDevice* d = g_gpu;
  bool changed = false;
  for (u32 i = 0; i < d->slot_capacity + d->cube_slot_capacity; i++) {
    VkImageView view;
    VkImageLayout layout;
    gpu_vk_slot_descriptor(i, &view, &layout);
    if (view == d->slot_set_views[i] && layout == d->slot_set_layouts[i]) continue;
    d->slot_set_views[i] = view;
    d->slot_set_layouts[i] = layout;
    changed = true;
  }
  d->bindless_layouts_dirty = 0;
  if (changed) d->bindless_version++;
}

void gpu_vk_bind_bindless(bool force) {
  GpuDevice* d = g_gpu;
  if (!d->in_frame || d->lost || (!force && !d->bindless_dirty && !d->bindless_layouts_dirty)) return;
  if (d->bindless_dirty || d->bindless_layouts_dirty) gpu_vk_bindless_refresh();
  GpuBindlessSlot* b = &d->bindless[d->frame_slot];
  VkDescriptorSet set = b->last_set && b->last_version == d->bindless_version ? b->last_set : VK_NULL_HANDLE;
  if (!set) {
    u64 version = d->bindless_version;
    set = gpu_vk_bindless_new_set();
    if (!set) {
      LOG_ERROR("gpu", "vulkan: no bindless descriptor set could be made; the previous set stays bound");
      return;
    }
    b->last_set = set;
    b->last_version = version;
  }
  d->bindless_set = set;
  gpu_vk_cmd_bind_set(VK_PIPELINE_BIND_POINT_GRAPHICS, d->bindless_pipeline_layout, 0, set);
  vkCmdBindDescriptorSets(d->cmd, VK_PIPELINE_BIND_POINT_COMPUTE, d->bindless_pipeline_layout, 0, 1, &set, 0, nullptr);
  d->bindless_dirty = 0;
}

void gpu_vk_texture_slot_write(u32 slot, VkImageView view, GpuResource* image) {
  GpuDevice* d = g_gpu;
  QX_ASSERT(slot < d->slot_capacity + d->cube_slot_capacity);
  d->slot_views[slot] = view ? view : gpu_vk_slot_default_view(slot);
  d->slot_resources[slot] = view ? image : nullptr;
  if (view && image) image->in_slot = 1;
  d->bindless_dirty = 1;
  d->bindless_version++;
}

void gpu_vk_texture_slot_release(u32 slot) {
  GpuDevice* d = g_gpu;
  gpu_vk_texture_slot_write(slot, VK_NULL_HANDLE, nullptr);
  GpuDeferredRelease r = {};
  r.kind = GPU_RELEASE_SRV_SLOT;
  r.index = slot;
  gpu_vk_defer_release(r);
  (void)d;
}

u32 gpu_vk_texture_slot_alloc(void) {
  GpuDevice* d = g_gpu;
  // 1. Everything handed out: take back the slots whose release waits for the GPU.
  if (d->free_slot_count == 0 && d->next_slot >= d->slot_capacity) {
    gpu_wait_fence(d->fence_value);
    u64 completed = gpu_vk_completed(d->frame_fence);
    for (u32 s = 0; s < GPU_FRAME_SLOTS; s++)
      if (!d->in_frame || s != d->frame_slot) gpu_vk_run_deferred_releases(s, completed);
  }
  if (d->free_slot_count > 0) return d->free_slots[--d->free_slot_count];
  QX_ASSERTF(d->next_slot < d->slot_capacity,
             "vulkan: all % shader-visible texture slots are in use; raise QxAppConfig.max_textures or max_render_targets",
             d->slot_capacity);
  return d->next_slot++;
}

u32 gpu_vk_cube_slot_alloc(void) {
  GpuDevice* d = g_gpu;
  // As for 2D slots: when every cube slot is handed out, take back those waiting for the GPU.
  if (d->free_cube_slot_count == 0 && d->next_cube_slot >= d->cube_slot_capacity) {
    gpu_wait_fence(d->fence_value);
    u64 completed = gpu_vk_completed(d->frame_fence);
    for (u32 s = 0; s < GPU_FRAME_SLOTS; s++)
      if (!d->in_frame || s != d->frame_slot) gpu_vk_run_deferred_releases(s, completed);
  }
  if (d->free_cube_slot_count > 0) return d->free_cube_slots[--d->free_cube_slot_count];
  QX_ASSERTF(d->next_cube_slot < d->cube_slot_capacity, "vulkan: all % shader-visible cube slots are in use",
             d->cube_slot_capacity);
  return d->slot_capacity + d->next_cube_slot++;
}
