// The creation description of the renderer (RendererInitDesc) and the settings records of the
// features start-up adds.
#pragma once

#include "lib/base/base_types.h"

struct AssetSystem;

// ---------------------------------------------------------------------------------------------
// Creation settings

// The blendshape system's sizes (0 selects each default).
struct RendererBlendshapeDesc {
  u32 max_meshes, max_instances, max_targets, data_reserve_u32, delta_reserve, data_max_u32;
};

// Settings records of features added by start-up; their layouts belong to those features, the
// renderer only tests the words named in RendererInitDesc and passes them on.
struct RendererShadowSettings { u32 words[16]; };
struct RendererBloomSettings { u32 words[16]; };
struct RendererExposureSettings { f32 words[16]; };
struct RendererAtmosphereSettings { f32 words[32]; };
struct RendererFogSettings { f32 words[16]; };
struct RendererCloudSettings { u32 words[76]; };
struct RendererReflectionSettings { u32 words[16]; };
struct RendererWaterSettings { u32 words[33]; };
struct RendererProbeSettings { u32 words[16]; };
struct RendererGtaoSettings { u32 words[16]; };

struct RendererPipelineDesc;

struct RendererInitDesc {
  u32 msaa_samples;
  u32 alpha_coverage;            // RendererAlphaCoverage
  u64 vertex_buffer_initial;     // 8 MiB
  u64 index_buffer_initial;      // 4 MiB
  u32 material_buffer_initial;   // 256 KiB
  u64 vertex_buffer_reserve;     // 1 GiB, clamped to the device's storage-buffer range
  u64 index_buffer_reserve;      // 512 MiB, clamped to the device's buffer limit
  u32 material_buffer_reserve;   // not above the initial: no growth
  u8 buffer_growth;              // 2: growable buffers take their whole capacity at creation
  u32 max_buckets;               // 256
  u32 max_bones;                 // 1024
  u32 max_gpu_bones;
  u32 max_gpu_morph_weights;
  u32 max_lights;
  u32 max_decals;
  u32 max_submeshes;             // 4096
  u32 max_submesh_instances;     // 8192
  u32 max_transform_records;     // max_submesh_instances
  u32 max_batch_instances;
  u32 max_instance_batches;      // 64
  u32 max_visible_instances;     // max_submesh_instances
  u32 max_passes_per_instance;   // 1, at most 5
  u32 max_skinned_model_instances;  // max_model_instances
  u32 max_shadow_caster_instances;  // max_submesh_instances
  u32 max_transparent_instances;    // at most 32768
  u8 max_lods;                   // 8
  u32 max_materials;             // 1024
  u32 max_models;                // 256
  u32 max_model_instances;       // 1024
  u64 output_target;             // GpuRenderTarget; generation 0: the window
  u32 output_width, output_height;
  f32 clear_color[3];            // sRGB
  u32 clear_color_w;
  u32 shadows_enabled;
  RendererShadowSettings shadow_settings;
  u32 scene_color_copy_enabled;
  f32 scene_color_copy_scale;    // (0, 1], 0.5
  u32 bloom_enabled;
  RendererBloomSettings bloom_settings;
  u32 dof_enabled;
  u32 lens_flare_enabled;
  u64 lens_flare_setting;
  u32 god_rays_enabled;
  u64 god_rays_setting;
  u32 auto_exposure_enabled;
  RendererExposureSettings exposure_settings;
  u32 atmosphere_enabled;
  RendererAtmosphereSettings atmosphere_settings;
  u32 fog_enabled;
  RendererFogSettings fog_settings;
  u32 clouds_enabled;
  RendererCloudSettings cloud_settings;
  u32 ssr_enabled;
  RendererReflectionSettings reflection_settings;
  u32 water_enabled;
  RendererWaterSettings water_settings;
  u32 reflection_probes_enabled;
  RendererProbeSettings probe_settings;
  RendererBlendshapeDesc blendshape;
  AssetSystem* assets;
  u32 gbuffer_enabled;
  u32 motion_vectors;
  u32 view_modes;
  f32 render_scale;              // (0, 1], 1
  u32 depth_prepass;
  u32 gtao_enabled;
  RendererGtaoSettings gtao_settings;
  u32 prepass_normals;
  u32 software_upscaler;
  u32 temporal_settings[3];
  u32 upscale;
  u32 upscale_quality;           // 0..5
  f32 upscale_scale;
  u32 hardware_upscaler;
  u32 output_mode;               // RendererOutputMode
  u32 output_coverage;
  u32 view_count;                // 1
  u64 arena_size;                // 64 MiB
  u32 dynamic_quality_off;
  f32 target_fps;
  u32 quality_set;
  u32 quality_level;             // RendererQuality
  const RendererPipelineDesc* main_pipeline;  // null: forward3d
};
