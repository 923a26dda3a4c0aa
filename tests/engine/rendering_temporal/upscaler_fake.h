// A scripted hardware upscaler runtime for the temporal tests (the GPU layer's runtime table):
// available, creation answering `create_result`, every evaluation fine.
#pragma once

#include <stdint.h>

#include <map>
#include <string>

#include "engine/gpu/gpu_internal.h"

// Stands in for a hardware upscaler by filling a function table with small lambdas. Parameter
// blocks are heap maps that the setters write and the getters read back by name. Feature creation
// and evaluation touch only the counters and the scripted result behind the global pointer, so a
// test must point it at a live object before either runs.
struct TaaFakeRuntime {
  i32 create_result = 1;
  u32 creates = 0, evaluates = 0;
};
inline TaaFakeRuntime* g_taa_fake;

struct TaaFakeParams {
  std::map<std::string, f64> values;
};

// The lambdas capture nothing, as plain function pointers require, hence the global state.
inline const GpuNgxRuntime* taa_fake_table() {
  static GpuNgxRuntime t = {};
  t.init = [](const char*, u32, const char*, const u16*, void*, void (*)(const char*), u32) -> i32 { return 1; };
  t.get_capability_parameters = [](void** out) -> i32 {
    TaaFakeParams* p = new TaaFakeParams();
    p->values["SuperSampling.Available"] = 1;
    *out = p;
    return 1;
  };
  t.allocate_parameters = [](void** out) -> i32 {
    *out = new TaaFakeParams();
    return 1;
  };
  t.create_feature = [](void*, u32, void*, void** out) -> i32 {
    // Counted before the result check, so refused creations count too.
    g_taa_fake->creates++;
    // Any value but 1 is returned as is, leaving the out handle unwritten.
    if (g_taa_fake->create_result != 1) return g_taa_fake->create_result;
    *out = (void*)(uintptr_t)(0x1000 + g_taa_fake->creates);
    return 1;
  };
  t.evaluate_feature = [](void*, void*, void*) -> i32 {
    g_taa_fake->evaluates++;
    return 1;
  };
  t.release_feature = [](void*) -> i32 { return 1; };
  // Frees blocks from both allocating entries.
  t.destroy_parameters = [](void* p) -> i32 {
    delete (TaaFakeParams*)p;
    return 1;
  };
  t.shutdown = [](void*) -> i32 { return 1; };
  t.set_i32 = [](void* p, const char* name, i32 v) { ((TaaFakeParams*)p)->values[name] = v; };
  t.set_u32 = [](void* p, const char* name, u32 v) { ((TaaFakeParams*)p)->values[name] = v; };
  t.set_f32 = [](void* p, const char* name, f32 v) { ((TaaFakeParams*)p)->values[name] = v; };
  t.set_resource = [](void*, const char*, void*) {};
  // A name never set is inserted and reads as 0, still returning 1.
  t.get_i32 = [](void* p, const char* name, i32* out) -> i32 {
    *out = (i32)((TaaFakeParams*)p)->values[name];
    return 1;
  };
  t.get_u32 = [](void* p, const char* name, u32* out) -> i32 {
    *out = (u32)((TaaFakeParams*)p)->values[name];
    return 1;
  };
  t.get_callback = [](void*, const char*, i32 (**out)(void*)) -> i32 {
    *out = nullptr;
    return 0;
  };
  return &t;
}
