// Shared pieces of the GPU layer: the vendor-name table, the memory-type choice and the device
// heap's growable lists.
#include <string.h>

#include "engine/gpu/gpu_internal.h"
#include "os/core/os_log.h"

const char* gpu_vendor_name(u32 vendor_id) {
  switch (vendor_id) {
    case 0x1002:
    case 0x1022: return "AMD";
    case 0x1010: return "Imagination";
    case 0x106B: return "Apple";
    case 0x10DE: return "NVIDIA";
    case 0x13B5: return "ARM";
    case 0x1414: return "Microsoft";
    case 0x144D: return "Samsung";
    case 0x14E4: return "Broadcom";
    case 0x5143: return "Qualcomm";
    case 0x8086: return "Intel";
    case 0x10005: return "Mesa";
    default: return "";
  }
}

// Heap kinds: 0 default (device-local), 1 upload (host-visible and coherent, system memory
// preferred), 2 readback and write-back L0 (host-visible and cached, system memory preferred).
u32 gpu_vk_memory_type(const VkPhysicalDeviceMemoryProperties* props, u32 type_bits, u32 heap_kind) {
  VkMemoryPropertyFlags need, avoid = 0;
  if (heap_kind == 0) {
    need = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
  } else if (heap_kind == 1) {
    need = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    avoid = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
  } else {
    need = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
    avoid = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
  }
  const VkMemoryPropertyFlags never = VK_MEMORY_PROPERTY_PROTECTED_BIT | VK_MEMORY_PROPERTY_LAZILY_ALLOCATED_BIT;
  // First pass: every needed flag and none to avoid; second: every needed flag; the readback kind
  // then settles for any host-visible type.
  for (u32 pass = 0; pass < 3; pass++) {
    for (u32 i = 0; i < props->memoryTypeCount; i++) {
      if (!(type_bits & (1u << i))) continue;
      VkMemoryPropertyFlags f = props->memoryTypes[i].propertyFlags;
      if (f & never) continue;
      VkMemoryPropertyFlags want = pass == 2 ? (heap_kind == 2 ? (VkMemoryPropertyFlags)VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT : need) : need;
      if ((f & want) != want) continue;
      if (pass == 0 && (f & avoid)) continue;
      return i;
    }
  }
  return GPU_INVALID_INDEX;
}

// ---------------------------------------------------------------------------------------------
// Growable lists in the device heap (doubling from 8; a list at its maximum refuses)

void* gpu_list_push(GpuList* list, u32 item_size) {
  if (list->count == list->capacity) {
    u32 cap = list->capacity ? list->capacity * 2 : 8;
    if (list->max && cap > list->max) cap = list->max;
    if (cap <= list->capacity) return nullptr;
    Allocator* a = &g_gpu->heap_allocator;
    void* items = a->realloc(a->ctx, list->items, (u64)cap * item_size, 0);
    QX_ASSERTF(items != nullptr, "gpu: device heap exhausted growing a list to % entries", cap);
    list->items = items;
    list->capacity = cap;
  }
  void* at = (u8*)list->items + (u64)list->count * item_size;
  list->count++;
  memset(at, 0, item_size);
  return at;
}

void gpu_list_remove_swap(GpuList* list, u32 index, u32 item_size) {
  QX_ASSERT(index < list->count);
  u32 last = list->count - 1;
  if (index != last) memcpy((u8*)list->items + (u64)index * item_size, (u8*)list->items + (u64)last * item_size, item_size);
  list->count--;
}

void gpu_list_free(GpuList* list) {
  if (list->items && g_gpu) allocator_free(&g_gpu->heap_allocator, list->items);
  memset(list, 0, sizeof(*list));
}
