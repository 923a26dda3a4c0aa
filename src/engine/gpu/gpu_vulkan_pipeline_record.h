// The compile state the render and compute pipeline records share (each holds `objects`, `job`,
// `compile_failed` and `name`): taking a finished compile job, the status, letting the objects
// go with the record, forgetting its name, and the shutdown report of records still live.
// Internal to the GPU layer.
#pragma once

#include "engine/gpu/gpu_internal.h"
#include "os/core/os_log.h"

// Takes a finished compile job's pipeline into the record's objects (named after the record).
template <typename Record>
inline void gpu_vk_pipeline_record_poll(Record* r) {
  if (!r->job) return;
  VkPipeline p = VK_NULL_HANDLE;
  if (!gpu_compile_job_poll(&r->job, &p, &r->compile_failed)) return;
  r->objects->pipeline = p;
  if (p && r->name) gpu_vk_set_debug_name((u64)p, VK_OBJECT_TYPE_PIPELINE, r->name);
}

// 1 ready, 2 failed (or no record), 0 still compiling.
template <typename Record>
inline u32 gpu_vk_pipeline_record_status(Record* r) {
  if (!r) return 2;
  gpu_vk_pipeline_record_poll(r);
  return r->objects && r->objects->pipeline ? 1 : r->compile_failed ? 2 : 0;
}

// The record's objects leave with it: a job still compiling keeps them (and the layout it builds
// against) until it is harvested; otherwise they are released once no frame in flight uses them.
template <typename Record>
inline void gpu_vk_pipeline_record_release(Record* r) {
  gpu_vk_pipeline_record_poll(r);
  if (r->job) {
    gpu_compile_job_orphan(r->job, r->objects);
  } else {
    GpuDeferredRelease rel = {};
    rel.kind = GPU_RELEASE_PIPELINE;
    rel.backing = r->objects;
    rel.index = GPU_INVALID_INDEX;
    gpu_vk_defer_release(rel);
  }
}

// Frees a record's name (null: nothing); the breadcrumbs must not keep a freed name.
inline void gpu_vk_pipeline_record_free_name(char* name) {
  if (!name) return;
  GpuDevice* d = g_gpu;
  if (d->marker_last_name == name) d->marker_last_name = nullptr;
  if (d->marker_written_name == name) d->marker_written_name = nullptr;
  allocator_free(&d->heap_allocator, name);
}

// Shutdown: reports each record still live as leaked ("kind", its name and handle) and destroys
// it, last first.
template <typename Record>
inline void gpu_vk_pipeline_records_leaked(HandleArray<Record>* records, const char* kind, void (*destroy)(u64 handle)) {
  if (!records->base) return;
  while (records->count) {
    Record* r = &records->items[records->count - 1];
    Handle h = handle_array_handle_at(records, records->count - 1);
    LOG_ERROR("gpu", "gpu_shutdown: leaked % '%' (handle %:%)", kind, r->name ? r->name : "unlabeled", (u32)h, (u32)(h >> 32));
    destroy(h);
  }
}
