// Device loss and diagnostics: the result names and meanings, the loss check and declared loss,
// start-up failure reports, the shader-model check, the injected-failure switch, the validation
// messenger and the breadcrumb markers of QX_GPU_DRED.
#include <string.h>

#include "engine/gpu/gpu_internal.h"
#include "lib/base/base_string.h"
#include "os/core/os_log.h"
#include "os/system/os_env.h"

// ---------------------------------------------------------------------------------------------
// Result names and meanings

struct GpuVkResultEntry {
  i32 result;
  const char* name;
  // Null when there is nothing useful to add to the name; the log functions then leave out the
  // separator as well.
  const char* meaning;
};

// Both lookups below scan this table from the top. A result without an entry is logged as
// "unknown" together with its hex value, so adding a row is enough to name it.
static const GpuVkResultEntry g_gpu_vk_results[] = {
    {VK_SUCCESS, "VK_SUCCESS", nullptr},
    {VK_NOT_READY, "VK_NOT_READY", nullptr},
    {VK_TIMEOUT, "VK_TIMEOUT", "the GPU did not finish in time"},
    {VK_INCOMPLETE, "VK_INCOMPLETE", nullptr},
    {VK_SUBOPTIMAL_KHR, "VK_SUBOPTIMAL_KHR", nullptr},
    {VK_ERROR_OUT_OF_HOST_MEMORY, "VK_ERROR_OUT_OF_HOST_MEMORY", "out of system memory"},
    {VK_ERROR_OUT_OF_DEVICE_MEMORY, "VK_ERROR_OUT_OF_DEVICE_MEMORY", "out of video memory"},
    {VK_ERROR_INITIALIZATION_FAILED, "VK_ERROR_INITIALIZATION_FAILED",
     "the driver could not set the object up; updating the GPU driver is the usual fix"},
    {VK_ERROR_DEVICE_LOST, "VK_ERROR_DEVICE_LOST", "the GPU hung on bad commands or was reset, or its driver crashed"},
    {VK_ERROR_MEMORY_MAP_FAILED, "VK_ERROR_MEMORY_MAP_FAILED", "the memory could not be mapped for the CPU"},
    {VK_ERROR_LAYER_NOT_PRESENT, "VK_ERROR_LAYER_NOT_PRESENT", "a requested Vulkan layer is not installed"},
    {VK_ERROR_EXTENSION_NOT_PRESENT, "VK_ERROR_EXTENSION_NOT_PRESENT", "the GPU or driver does not support what was asked"},
    {VK_ERROR_FEATURE_NOT_PRESENT, "VK_ERROR_FEATURE_NOT_PRESENT", "the GPU or driver does not support what was asked"},
    {VK_ERROR_INCOMPATIBLE_DRIVER, "VK_ERROR_INCOMPATIBLE_DRIVER",
     "no Vulkan 1.3 driver answers for this GPU; updating the GPU driver is the usual fix"},
    {VK_ERROR_TOO_MANY_OBJECTS, "VK_ERROR_TOO_MANY_OBJECTS", "the driver's limit of objects was reached"},
    {VK_ERROR_FORMAT_NOT_SUPPORTED, "VK_ERROR_FORMAT_NOT_SUPPORTED", "the GPU does not support the format"},
    {VK_ERROR_FRAGMENTED_POOL, "VK_ERROR_FRAGMENTED_POOL", nullptr},
    {VK_ERROR_UNKNOWN, "VK_ERROR_UNKNOWN", nullptr},
    {VK_ERROR_OUT_OF_POOL_MEMORY, "VK_ERROR_OUT_OF_POOL_MEMORY", nullptr},
    {VK_ERROR_INVALID_EXTERNAL_HANDLE, "VK_ERROR_INVALID_EXTERNAL_HANDLE", nullptr},
    {VK_ERROR_FRAGMENTATION, "VK_ERROR_FRAGMENTATION", nullptr},
    {VK_ERROR_SURFACE_LOST_KHR, "VK_ERROR_SURFACE_LOST_KHR", "the window is gone"},
    {VK_ERROR_NATIVE_WINDOW_IN_USE_KHR, "VK_ERROR_NATIVE_WINDOW_IN_USE_KHR",
     "the window or display is not accessible to this process"},
    {VK_ERROR_OUT_OF_DATE_KHR, "VK_ERROR_OUT_OF_DATE_KHR", "the window changed and the swapchain no longer matches it"},
    {VK_ERROR_VALIDATION_FAILED_EXT, "VK_ERROR_VALIDATION_FAILED_EXT", nullptr},
    {VK_ERROR_FULL_SCREEN_EXCLUSIVE_MODE_LOST_EXT, "VK_ERROR_FULL_SCREEN_EXCLUSIVE_MODE_LOST_EXT",
     "the desktop was taken away (a mode change or secure desktop)"},
};

const char* gpu_vk_result_name(i32 result) {
  for (const GpuVkResultEntry& e : g_gpu_vk_results)
    if (e.result == result) return e.name;
  return "unknown";
}

// Null covers both an unlisted result and a listed one without an explanation, so callers must
// test it before printing.
const char* gpu_vk_result_meaning(i32 result) {
  for (const GpuVkResultEntry& e : g_gpu_vk_results)
    if (e.result == result) return e.meaning;
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Injected failures: QX_GPU_FAULT=<Vulkan call>:<n> makes the n-th call of that name fail.

struct GpuVkFault {
  char call[64];
  // Counted from 1; 0 means no fault is armed.
  u32 nth;
  // Matching calls so far, including the one that failed.
  u32 seen;
};
static GpuVkFault g_gpu_fault;

// Arms at most one fault from the environment. The state is cleared first, so a missing or
// malformed variable leaves injection off.
void gpu_vk_fault_reset(void) {
  memset(&g_gpu_fault, 0, sizeof(g_gpu_fault));
  char value[96];
  if (!os_get_env("QX_GPU_FAULT", value, sizeof(value))) return;
  const char* colon = cstr_find_last_char(value, ':');
  u32 n = 0;
  // Rejects a missing colon, an empty name, a count that does not parse and a count of 0, which
  // would mean disarmed.
  if (!colon || colon == value || !cstr_parse_uint(colon + 1, &n) || n == 0) {
    LOG_WARN("gpu", "QX_GPU_FAULT: '%' is not <call>:<n>; ignored", (const char*)value);
    return;
  }
  // The name is everything before the last colon: "vkWaitSemaphores:3" has its colon at offset 16,
  // so 16 characters are copied and nth becomes 3.
  cstr_copy_n(g_gpu_fault.call, sizeof(g_gpu_fault.call), value, (u32)(colon - value));
  g_gpu_fault.nth = n;
}

// Counts only calls whose name matches, and answers true exactly once. With nth 3 the third call
// fails, while the first two and all from the fourth on go through.
bool gpu_vk_fault(const char* call) {
  if (QX_LIKELY(g_gpu_fault.nth == 0)) return false;
  if (strcmp(call, g_gpu_fault.call) != 0) return false;
  return ++g_gpu_fault.seen == g_gpu_fault.nth;
}

// Picks an error that the named call could plausibly return, so the injected failure takes the
// same path as a real one. Every value is negative, which is what the callers' r < 0 tests look
// for.
VkResult gpu_vk_fault_result(const char* call) {
  if (!strcmp(call, "vkQueueSubmit2") || !strcmp(call, "vkWaitSemaphores") || !strcmp(call, "vkQueuePresentKHR") ||
      !strcmp(call, "vkGetSemaphoreCounterValue") || !strcmp(call, "vkDeviceWaitIdle"))
    return VK_ERROR_DEVICE_LOST;
  if (!strcmp(call, "vkAllocateMemory")) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
  if (!strcmp(call, "vkAcquireNextImageKHR") || !strcmp(call, "vkCreateSwapchainKHR")) return VK_ERROR_SURFACE_LOST_KHR;
  if (!strcmp(call, "vkMapMemory")) return VK_ERROR_MEMORY_MAP_FAILED;
  if (!strcmp(call, "vkCreateInstance") || !strcmp(call, "vkEnumeratePhysicalDevices"))
    return VK_ERROR_INITIALIZATION_FAILED;
  return VK_ERROR_OUT_OF_HOST_MEMORY;
}

// ---------------------------------------------------------------------------------------------
// Loss

static void gpu_vk_log_lost(i32 result) {
  const char* meaning = gpu_vk_result_meaning(result);
  LOG_ERROR("gpu", "vulkan: device lost: % (0x%)%%. halting gpu submission.", gpu_vk_result_name(result),
            fmt_hex((u32)result), meaning ? ": " : "", meaning ? meaning : "");
}

// Records a loss reported by the driver. Only the first one is kept, so the follow-on errors of a
// lost device cannot hide the original cause.
void gpu_vk_lost_result(VkResult result) {
  GpuDevice* d = g_gpu;
  if (!d || d->lost) return;
  d->lost = 1;
  d->lost_result = result;
  // With no declared reason, gpu_device_lost_reason falls back to the name of the result.
  d->lost_reason = nullptr;
  gpu_vk_log_lost(result);
}

// Returns 1 if the device is lost, asking the driver if no loss is known yet, and 0 otherwise or
// when there is no device.
u32 gpu_vk_report_device_lost(void) {
  GpuDevice* d = g_gpu;
  if (!d) return 0;
  if (d->lost) return 1;
  // Vulkan has no removed-reason query: the frame semaphore answers VK_ERROR_DEVICE_LOST instead.
  u64 value = 0;
  VkResult r = GPU_VK_CALL("vkGetSemaphoreCounterValue", vkGetSemaphoreCounterValue(d->device, d->frame_fence, &value));
  if (r >= 0) {
    // The successful answer is also used to advance the completed frame value, which never moves
    // backwards here.
    if (value > d->frame_completed) d->frame_completed = value;
    return 0;
  }
  // Any negative result counts as a loss, not only VK_ERROR_DEVICE_LOST.
  gpu_vk_lost_result(r);
  return 1;
}

// Declares a loss without a driver error, for example after a wait runs out. The pointer is stored
// and not the text, so reason must stay valid as long as it can be queried; a string literal does.
void gpu_vk_halt(const char* reason) {
  GpuDevice* d = g_gpu;
  if (!d || d->lost) return;
  d->lost = 1;
  d->lost_result = GPU_VK_DECLARED_LOSS;
  d->lost_reason = reason;
  LOG_ERROR("gpu", "vulkan: device lost: %. halting gpu submission.", reason);
}

bool gpu_device_lost(void) { return g_gpu && g_gpu->lost; }

// Empty while the device works or does not exist, so the result can be printed without a null
// check.
const char* gpu_device_lost_reason(void) {
  GpuDevice* d = g_gpu;
  if (!d || !d->lost) return "";
  return d->lost_reason ? d->lost_reason : gpu_vk_result_name(d->lost_result);
}

void gpu_device_lost_hint(void) {
  GpuDevice* d = g_gpu;
  if (!d) return;
  if (d->dred)
    gpu_vk_dred_report();
  else
    LOG_WARN("gpu", "vulkan: set the environment variable QX_GPU_DRED=1 and run again, so the report names the failing command");
}

// A software device (lavapipe) runs its queue on the processor and compiles a pipeline's shader
// variants there at the first draw that needs them: the lit surface program takes minutes on two
// busy cores (more under a sanitizer), far longer than a hung GPU would be allowed, so such a
// device waits this long before it is declared lost.
static constexpr u32 GPU_SOFTWARE_WAIT_DEADLINE_MS = 600000;

// An explicit wait_deadline_ms wins over both defaults, also on a software device.
u32 gpu_vk_deadline_ms(void) {
  if (!g_gpu) return GPU_WAIT_DEADLINE_MS;
  if (g_gpu->wait_deadline_ms) return g_gpu->wait_deadline_ms;
  return g_gpu->adapter.adapter_kind == GPU_ADAPTER_SOFTWARE ? GPU_SOFTWARE_WAIT_DEADLINE_MS : GPU_WAIT_DEADLINE_MS;
}

// On an error it marks the device lost and returns 0, which looks like nothing completed. Callers
// that must tell the two apart check the lost flag, as gpu_vk_wait_timeline does. A device must
// exist.
u64 gpu_vk_completed(VkSemaphore semaphore) {
  GpuDevice* d = g_gpu;
  u64 value = 0;
  VkResult r = GPU_VK_CALL("vkGetSemaphoreCounterValue", vkGetSemaphoreCounterValue(d->device, semaphore, &value));
  if (r < 0) {
    gpu_vk_lost_result(r);
    return 0;
  }
  return value;
}

// Blocks until the semaphore reaches value. True means reached or nothing to wait for (no device,
// or value 0 on a working device); false means the device is lost, possibly because of this wait.
bool gpu_vk_wait_timeline(VkSemaphore semaphore, u64 value, const char* reason) {
  GpuDevice* d = g_gpu;
  if (!d || value == 0 || d->lost) return !d || !d->lost;
  u64 completed = gpu_vk_completed(semaphore);
  // Checked before the comparison because the query returns 0 when it fails.
  if (d->lost) return false;
  if (completed >= value) return true;
  u32 deadline = gpu_vk_deadline_ms();
  VkSemaphoreWaitInfo info = {VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
  info.semaphoreCount = 1;
  info.pSemaphores = &semaphore;
  info.pValues = &value;
  // The timeout is in nanoseconds. The software deadline of 600000 ms is 600,000,000,000 ns, which
  // overflows 32 bits, so the cast must come before the multiplication.
  VkResult r = GPU_VK_CALL("vkWaitSemaphores", vkWaitSemaphores(d->device, &info, (u64)deadline * 1000000ull));
  if (r == VK_SUCCESS) return true;
  // A timeout is a success code in Vulkan and leaves no error behind, so the loss is declared
  // here. If the query inside the log line already found the device lost, that result stands and
  // gpu_vk_halt does nothing.
  if (r == VK_TIMEOUT) {
    LOG_ERROR("gpu", "vulkan: gpu wait deadline (% ms): fence % never signaled (last %)", deadline, value,
              gpu_vk_completed(semaphore));
    gpu_vk_halt(reason);
    return false;
  }
  gpu_vk_lost_result(r);
  return false;
}

// Drops the wait's result; a caller that needs to know whether the value was reached asks
// gpu_device_lost afterwards.
void gpu_wait_fence(u64 value) {
  GpuDevice* d = g_gpu;
  if (!d) return;
  gpu_vk_wait_timeline(d->frame_fence, value, "frame fence wait deadline exceeded");
}

// ---------------------------------------------------------------------------------------------
// Start-up failures

void* gpu_vk_init_failed(const char* step, VkResult result) {
  GpuDevice* d = g_gpu;
  const char* meaning = gpu_vk_result_meaning(result);
  LOG_ERROR("gpu", "vulkan: gpu_init: % failed: % (0x%)%%; no device", step, gpu_vk_result_name(result),
            fmt_hex((u32)result), meaning ? " -- " : "", meaning ? meaning : "");
  // The application's text buffer is optional. It is filled before gpu_shutdown, because both the
  // buffer pointer and the adapter name are read from the device.
  if (d && d->error_text && d->error_text_capacity > 0)
    format_textf(d->error_text, d->error_text_capacity, "GPU: %\nVulkan setup failed at %: %",
                 (const char*)d->adapter.adapter_name, step, gpu_vk_result_name(result));
  gpu_shutdown();
  // Always null, so a failing start-up step can report and return in one statement.
  return nullptr;
}

// Returns 1 if the GPU meets the minimum shader model. Otherwise it writes the explanation, shuts
// the device down and returns 0, after which the device must not be used.
u32 gpu_vk_check_shader_model(void) {
  GpuDevice* d = g_gpu;
  char value[8];
  u32 len = os_get_env("QX_GPU_MIN_SHADER_MODEL", value, sizeof(value));
  // The major version is in the high four bits and the minor in the low four, so 0x60 is 6.0 and
  // versions compare as plain numbers.
  u8 minimum = 0x60;
  // Reads the characters at positions 0 and 2 and skips the separator: "6.6" gives 6 << 4 | 6 =
  // 0x66. Shorter values keep the default of 6.0.
  if (len >= 3) minimum = (u8)(((u8)(value[0] - '0') << 4) | ((u8)(value[2] - '0') & 0xF));
  if (d->shader_model >= minimum) return 1;
  char text[512];
  format_textf(text, sizeof(text),
               "GPU: %\nDriver: %\nThis GPU reports shader model %.%, and the app needs %.%.\nUpdate the graphics "
               "driver. If that does not help, this GPU cannot run the app.",
               (const char*)d->adapter.adapter_name, (const char*)d->adapter.driver_version, d->shader_model >> 4,
               d->shader_model & 0xF, minimum >> 4, minimum & 0xF);
  LOG_ERROR("gpu", "vulkan: gpu_init: %", (const char*)text);
  if (d->error_text && d->error_text_capacity > 0) cstr_copy(d->error_text, text, d->error_text_capacity);
  gpu_shutdown();
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Validation messages

static u32 g_gpu_validation_messages;

// Atomic because the validation callback runs on whichever thread made the offending Vulkan call.
u32 gpu_validation_message_count(void) { return __atomic_load_n(&g_gpu_validation_messages, __ATOMIC_ACQUIRE); }

// Counts and logs every message it receives as an error, whatever its severity or type.
VkBool32 VKAPI_PTR gpu_vk_debug_callback(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                         VkDebugUtilsMessageTypeFlagsEXT types,
                                         const VkDebugUtilsMessengerCallbackDataEXT* data, void* user) {
  __atomic_add_fetch(&g_gpu_validation_messages, 1, __ATOMIC_ACQ_REL);
  LOG_ERROR("gpu", "vulkan: validation: %", data && data->pMessage ? data->pMessage : "(no text)");
  // VK_FALSE lets the Vulkan call that triggered the message carry on; VK_TRUE would ask the layer
  // to abort it.
  return VK_FALSE;
}

// Names an object for debugging tools. It does nothing unless breadcrumbs are on and the debug
// extension is present, so callers need not check either.
void gpu_vk_set_debug_name(u64 object, VkObjectType type, const char* name) {
  GpuDevice* d = g_gpu;
  if (!d || !d->debug_utils || !d->dred || !name || !object) return;
  VkDebugUtilsObjectNameInfoEXT info = {VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT};
  info.objectType = type;
  info.objectHandle = object;
  info.pObjectName = name;
  d->set_object_name(d->device, &info);
}

// ---------------------------------------------------------------------------------------------
// Breadcrumbs: with QX_GPU_DRED=1 every marker is a debug label and a timestamp in the slot's
// query pool; after a loss the report names the last marker whose timestamp landed.

void gpu_vk_dred_init(void) {
  GpuDevice* d = g_gpu;
  char value[8];
  // Only the first character counts; an unset variable or any other start leaves breadcrumbs off.
  d->dred = os_get_env("QX_GPU_DRED", value, sizeof(value)) && value[0] == '1' ? 1 : 0;
}

void gpu_vk_marker(const char* name) {
  GpuDevice* d = g_gpu;
  if (!d || !d->dred || !d->in_frame || !d->marker_queries[0]) return;
  // Draws and dispatches pass no name: their marker names the pipeline they run.
  if (!name) name = d->marker_last_name ? d->marker_last_name : "unnamed";
  u32 slot = d->frame_slot;
  u32 n = d->marker_count[slot];
  u64 len = cstr_len(name) + 1;
  // When the slot's table or text space is full, the marker is dropped. len includes the
  // terminator, so stored names are always complete strings.
  if (n >= GPU_MARKERS_PER_SLOT || d->marker_text_bytes[slot] + len > GPU_MARKER_TEXT_BYTES) return;
  const char* text;
  // Compares pointers, not text, so a run of draws with the same pipeline name shares one stored
  // copy. n > 0 is needed because the previous entry must belong to this slot.
  if (n > 0 && name == d->marker_written_name) {
    text = d->marker_table[slot][n - 1];
  } else {
    char* at = d->marker_text[slot] + d->marker_text_bytes[slot];
    // Copied so that the report can still print the name after the caller's string is gone.
    memcpy(at, name, len);
    d->marker_text_bytes[slot] += len;
    text = at;
  }
  d->marker_written_name = name;
  d->marker_table[slot][n] = text;
  d->marker_count[slot] = n + 1;
  if (d->debug_utils) {
    VkDebugUtilsLabelEXT label = {VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT};
    label.pLabelName = text;
    d->insert_label(d->cmd, &label);
  }
  // The query index equals the table index, which lets the report go from a landed timestamp to
  // its name. At the ALL_COMMANDS stage it is written only once earlier commands have finished.
  vkCmdWriteTimestamp2(d->cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, d->marker_queries[slot], n);
  // Outside a pass the queue also writes the count of markers passed into host memory once all
  // earlier work is done: the report reads it even while the queue hangs.
  if (!d->in_pass && d->frame_readback) {
    VkMemoryBarrier2 mb = {VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    // Without this barrier the fill could run ahead of earlier work, and the breadcrumb would
    // claim progress not yet made.
    mb.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    mb.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    mb.dstStageMask = VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT;
    mb.dstAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    VkDependencyInfo dep = {VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dep.memoryBarrierCount = 1;
    dep.pMemoryBarriers = &mb;
    vkCmdPipelineBarrier2(d->cmd, &dep);
    // Each slot has its own 4 bytes. The value is n + 1, the number of markers passed, so 0 is
    // left to mean that no breadcrumb was written.
    vkCmdFillBuffer(d->cmd, d->frame_readback->buffer, GPU_BREADCRUMB_OFFSET + 4ull * slot, 4, n + 1);
  }
}

// Works out for each frame slot how many markers the GPU passed, then logs the last one. It needs
// the query pools, so it is silent if they were never made.
void gpu_vk_dred_report(void) {
  GpuDevice* d = g_gpu;
  if (!d || !d->marker_queries[0]) return;
  bool unfinished = false;
  u32 done[GPU_FRAME_SLOTS] = {};
  for (u32 s = 0; s < GPU_FRAME_SLOTS; s++) {
    u32 n = d->marker_count[s];
    // Read atomically since the GPU may write this memory at any time. A zero here sends the slot
    // to the timestamp queries below.
    u32 crumb = d->frame_readback ? __atomic_load_n((u32*)((u8*)d->frame_readback->mapped + GPU_BREADCRUMB_OFFSET) + s, __ATOMIC_ACQUIRE) : 0;
    if (crumb) {
      // Markers inside passes leave no breadcrumb: the count is the last one outside a pass,
      // unless the slot's whole frame has finished.
      bool finished = d->slot_fence[s] && gpu_vk_completed(d->frame_fence) >= d->slot_fence[s];
      // With 10 markers and a breadcrumb of 7, done is 7 unless the slot's fence was reached, in
      // which case it is 10.
      done[s] = finished || crumb >= n ? n : crumb;
      if (done[s] < n) unfinished = true;
      continue;
    }
    for (u32 i = 0; i < n; i++) {
      u64 pair[2] = {};
      // No wait flag is passed, so a hung queue cannot block the report. pair[0] is the timestamp
      // and pair[1] tells whether it has landed.
      VkResult r = vkGetQueryPoolResults(d->device, d->marker_queries[s], i, 1, sizeof(pair), pair, sizeof(pair),
                                         VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WITH_AVAILABILITY_BIT);
      // Stops at the first missing timestamp, so done counts an unbroken run from the start of the
      // slot.
      if (r < 0 || pair[1] == 0) break;
      done[s] = i + 1;
    }
    if (done[s] < n) unfinished = true;
  }
  if (!unfinished) LOG_ERROR("gpu", "DRED: every tracked command list finished");
  for (u32 s = 0; s < GPU_FRAME_SLOTS; s++) {
    u32 n = d->marker_count[s];
    if (n == 0) continue;
    if (done[s] < n)
      LOG_ERROR("gpu", "DRED: marker % of % in frame slot %: '%'", done[s], n, s,
                done[s] ? d->marker_table[s][done[s] - 1] : "<none>");
    else
      LOG_ERROR("gpu", "DRED: frame slot % recorded % markers, the last '%'", s, n, d->marker_table[s][n - 1]);
  }
}
