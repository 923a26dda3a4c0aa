// The reflection probes feature "qx_reflection_probes": up to 64 box-shaped probes, each captured
// into the six faces of a cube from its capture point (the scene over the environment or its own
// background cube), then stored as a prefiltered octahedral map in one tile of a shared atlas
// (at most 8192 x 8192) plus nine SH coefficients for diffuse light. Captures are spread over
// frames with a face budget; ALWAYS probes are recaptured every frame. The probe calls
// (renderer_create_reflection_probe and its siblings, declared with the renderer's other lighting
// calls) are this feature's own: each finds it by name and does nothing, or answers 0, without it.
#pragma once

#include "engine/gpu/gpu.h"
#include "engine/rendering/renderer_environment.h"
#include "engine/rendering/renderer_scene.h"
#include "lib/base/base_arena.h"
#include "lib/base/base_types.h"

struct RendererState;

// Creation settings, zero meaning the default.
struct RendererReflectionProbesInitDesc {
  u32 reflection_size;   // face size in texels: 256, a power of two >= 4
  u32 reflection_count;  // probes: 64, at most 64
  u32 mip_count;         // 8, at most log2(reflection_size) + 1
  u32 sample_base;       // prefilter sample base: 32
  u32 faces_per_frame;   // 6
};

static constexpr u32 PROBES_MAX = 64;
static constexpr u32 PROBES_ATLAS_MAX = 8192;
static constexpr u32 PROBES_BLOCK_BYTES = 6176;
static constexpr u32 PROBES_SH_BYTES = 144;  // nine float4 per probe

// The atlas layout derived at creation.
struct ProbesLayout {
  u32 size, count, mips, sample_base, faces_per_frame;
  u32 border;      // 2^(mips - 1)
  u32 tile;        // 2 x (size + border)
  u32 per_row;     // ceil(sqrt(count))
  u32 atlas_side;  // per_row x tile
  u32 requested;   // the count asked for (before lowering)
};

struct ProbeSlot {
  RendererReflectionProbeDesc desc;
  u32 generation;
  u32 live;
  u32 priority;  // 0: nothing pending
  u32 next_face;  // 0..5
  f32 capture_exposure;  // the exposure face 0 of the running capture was drawn at
  f32 stored_exposure;
  u32 captured;
};

// One render list's instances, copied by the feature (the caller may free its array at once).
struct ProbeCaptureList {
  u64* handles;
  u32 count, capacity;
};

// `_QxProbes`: a 32-byte header then 64 entries of 96 bytes.
struct ProbesBlockEntry {
  f32 position[3];
  f32 blend_distance;
  f32 half_size[3];
  f32 intensity;
  f32 projection_center[3];
  f32 exposure;
  f32 projection_half[3];
  u32 flags;  // bit 0 captured, 1 box projection, 2 ambient COLOR, 3 ambient DISABLED
  f32 capture_point[3];
  u32 slot;
  f32 ambient[3];
  f32 weight;  // 1 - clamp(fade, 0, 1)
};
struct ProbesBlock {
  u32 probe_count;
  u32 atlas_index;
  u32 tiles_per_row;
  u32 max_mip;
  f32 tile_uv[2];
  f32 border_uv;
  f32 inner_uv;
  ProbesBlockEntry entries[PROBES_MAX];
};
static_assert(sizeof(ProbesBlock) == PROBES_BLOCK_BYTES, "_QxProbes");

struct ReflectionProbesFeature {
  RendererState* renderer;
  Allocator allocator;
  u32 feature;
  ProbesLayout layout;
  ProbeSlot slots[PROBES_MAX];
  ProbeCaptureList lists[RENDERER_CAPTURE_LIST_BITS];
  // GPU objects: made in the first prepare that sees a live probe.
  GpuTexture atlas, scratch_cube, face_color;
  GpuBuffer sh_buffer;
  GpuRenderTarget face_target;
  GpuPipeline background_pipeline;
  GpuComputePipeline compute[5];  // face copy, mip downsample, octahedral prefilter, SH, capture load
  u32 objects_made, published;
  u32 block_dirty;
  u32 capture_allowed;
  ProbesBlock block;
  // Counters the tests read.
  u32 faces_captured;    // every face drawn
  u32 faces_this_frame;  // of the last record
  u32 finished;          // captures completed
  u32 last_instances;    // instances drawn into the last face
  u32 lists_set;         // capture lists handed over
};

// The layout for the settings; false (with the message) when the size is refused or even one
// tile does not fit the atlas.
bool probes_layout_compute(ProbesLayout* out, const RendererReflectionProbesInitDesc* desc);
// The largest of the box's reach from the capture point, max_distance and 0.02.
f32 probe_capture_radius(const RendererReflectionProbeDesc* d);
// The roughness r of atlas level i: r x (1.7 - 0.7 r) = i / (mips - 1); 0 for a single level.
f32 probe_mip_roughness(u32 level, u32 mips);
// Prefilter samples for a roughness: base x 4 x r, 64 below 128, 256 from 256, else a multiple of 64.
u32 probe_prefilter_samples(u32 base, f32 roughness);
// The _QxProbes block of the feature's live probes.
void probes_block_build(ProbesBlock* out, const ReflectionProbesFeature* f);

// The view of one cube face from a probe's capture point, and the instances it captures (none
// for a probe with its own background cube); *out is the feature allocator's, freed by the caller.
struct ProbeFaceView {
  RendererViewParams params;
  v3 forward, right, up, eye;
  f32 radius;
};
void probe_face_view(ProbeFaceView* out, const ProbeSlot* s, u32 face, u32 size);
u32 probe_collect_instances(ReflectionProbesFeature* f, const ProbeSlot* s, const ProbeFaceView* fv, u64** out);

u32 renderer_reflection_probes_add(RendererState* r, const Allocator* allocator, const RendererReflectionProbesInitDesc* desc);
// The live feature, or null (also for another feature registered under its name).
ReflectionProbesFeature* renderer_reflection_probes_feature(RendererState* r);
