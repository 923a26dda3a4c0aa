// The renderer's state record (one per process, made by renderer_init) and start-up.
#pragma once

#include "engine/gpu/gpu.h"
#include "engine/rendering/renderer_material.h"
#include "engine/rendering/renderer_passes.h"
#include "engine/rendering/renderer_pools.h"
#include "engine/rendering/renderer_scene.h"
#include "engine/rendering/renderer_services.h"
#include "engine/rendering/renderer_types.h"
#include "lib/base/base_arena.h"
#include "lib/base/base_types.h"
#include "lib/heap/heap_handles.h"
#include "lib/heap/heap_offset.h"
#include "lib/math/math_base.h"

struct AssetSystem;
struct RendererFeatureRecord;
struct RendererInitDesc;
struct RendererPipelineEntry;
struct RendererPipelineVariant;
struct RendererSubmesh;

// ---------------------------------------------------------------------------------------------
// The renderer

struct RendererState {
  Arena* arena;  // "renderer: shared"
  Allocator allocator;
  const RendererInitDesc* desc;  // the copied description

  // decisions of start-up
  u32 output_mode;  // FULL or TILE
  u32 direct;
  u32 view_count;
  u32 output_coverage;
  GpuRenderTarget output_target;
  u32 has_output_target;
  GpuRenderTargetInfo output_info;  // the shape the passes were made for (an output target's)
  u32 output_format;
  u32 output_width, output_height;
  f32 output_scale;
  u32 render_width, render_height;
  f32 render_ratio;
  f32 render_scale;
  f32 upscale_scale;
  u32 upscaling;
  u32 upscale_preset;
  u32 hw_upscaler_wanted;
  u32 software_upscaler;
  u32 temporal_settings[3];
  u32 render_mode;
  u32 sample_count;
  u32 motion_vectors_needed;
  u32 alpha_coverage;
  f32 clear_color[4];
  u32 clear_color_w;
  u8 view_mask;
  u32 scene_color_copy;
  f32 scene_color_copy_scale;
  u32 keep_render_within_output;
  u32 prepass_normals;
  u32 depth_prepass;
  u32 size_dirty;
  f32 frame_scale[3];
  f32 texture_lod_bias;
  u32 scene_dirty;
  f32 temporal_mip_bias;
  u32 temporal_mip_bias_set;
  u32 inside_draw_frame;
  u64 frame_counter;

  // quality
  u32 quality_level;
  u32 quality_level2;
  f32 lod_scales[4][2];
  u32 lod_switch[4];

  // feature registry
  RendererFeatureRecord* features;
  u32 feature_count, feature_capacity, feature_capacity_cap;
  i32 feature_changes;
  u32 feature_sequence;
  u32 feature_reads;
  i32 recording_feature;
  u32 recording_phase;
  u32* phase_lists[RENDERER_PHASE_COUNT];
  u32 phase_list_count[RENDERER_PHASE_COUNT];
  u32 phase_list_capacity[RENDERER_PHASE_COUNT];
  u32 phase_active[RENDERER_PHASE_COUNT];
  u32 depth_reading_phases;
  u32 depth_r32f_phases;  // phases in which an active feature asks for the R32F depth copy
  u32 shadow_feature_count;
  struct { u32 hash; char* name; }* buffer_names;
  u32 buffer_name_count, buffer_name_capacity;
  u32 fallback_buffer_hashes[8];
  u32 fallback_buffer_hash_count;
  u64 fallback_buffer;
  u32 sample_switch_pending;
  u32 sample_switch_count;
  u32 inside_sample_prepare;
  u32 jitter_feature, main_light_feature, shadow_feature;
  u32 startup_shadows_feature;  // the shadows feature start-up added (a SHADOW provider of its own replaces it)
  u32 shadow_clear_entry;   // the shadow tile-clear pipeline entry + 1; 0: none (the static cache is not restored)
  GpuPipeline shadow_restore_pipeline;  // restores rectangles of cached tiles; 0: whole-texture copies only
  u32 shadow_caster_entry;  // the default caster pipeline entry + 1 (opaque templates without a shadow pipeline); 0: none
  void* jitter_fn;
  void* jitter_user;
  f32 frame_jitter[2];
  u32 view_modes_feature;

  // pass graph
  RendererPipeline* pipelines[4];
  RendererPipeline* pipeline_list;
  u32 hdr_render_modes;
  RendererTargetLayout view_pass_layout;
  u32 view_pass_open;
  u32 current_render_mode, saved_render_mode;
  GpuRenderTarget current_color_target;
  u32 pass_may_split;
  u32 in_overlay, overlay_suspended, overlay_zones;
  u32 tile_coverage;
  GpuTexture post_color;
  RendererPipelineRun* current_run;

  // pools and GPU buffers
  RendererPoolPlan plan;
  RendererPoolArena pool_arenas[40];
  u32 pool_arena_count;
  OffsetAllocator instance_tables;
  OffsetAllocator transform_ranges;
  OffsetAllocator batch_ranges;
  OffsetAllocator palette_cpu, palette_gpu;
  OffsetAllocator material_ranges;
  GpuStagedBuffer material_buffer;
  GpuStagedBuffer draw_data;
  GpuStreamBuffer transforms;
  GpuStreamBuffer instance_indices;
  GpuStreamBuffer shadow_indices;
  GpuStreamBuffer bone_palette;
  GpuBuffer view_identity;
  GpuBuffer vertex_buffer, index_buffer;
  u64 vertex_capacity, index_capacity;
  u8* batch_slots;
  u64* draw_slot_bitmap;
  f64* model_instance_marks;
  u8* slot_arrays[4];
  u8* instance_materials[3];
  u64* dedup_table;
  u64 dedup_mask;
  u16* bucket_hash;
  u64 bucket_hash_mask;
  u64* template_hash;
  u64* texture_map;
  u64 texture_map_mask;
  u64* model_asset_records;  // per model slot {asset, model}, MO zeroed 16-byte records in their pool
  void* lane_scratch;
  u32 lane_count;
  u32 shadows_enabled;
  i32 shadow_pass_index;
  u32 shadow_view_count;
  void* blendshape_system;

  // built-in pipelines and neutral targets
  GpuPipeline blit_pipeline;
  u32 blit_view_count;  // views the blit pipeline draws (0: single-view)
  GpuRenderTarget default_depth;
  GpuRenderTarget default_views;
  u64 default_material;
  u64 default_skinned_material, default_blendshape_material;  // standard_skinned, standard_blendshape_gbuffer
  RendererMaterialTables materials;

  // scene parameters, lights and exposure
  SceneParams scene;
  SceneViewRecord scene_views[RENDERER_MAX_VIEWS];
  GpuUniformRange scene_binding;
  v3 light_colors[4];  // linear
  f32 light_intensities[4];  // raw
  i32 shadow_light;
  f32 ambient_intensity;  // raw
  f32 ev100;
  RendererMainLightFn main_light_fn;
  void* main_light_user;
  u32 main_light_feature_slot;
  RendererUniformBlock* uniform_blocks;
  u32 uniform_block_count, uniform_block_capacity, uniform_block_max;
  u32 lighting_hashes[RENDERER_QX_LIGHTING_MEMBERS];
  u8 lighting_cpu[RENDERER_QX_LIGHTING_SIZE];
  u32 lighting_dirty;
  GpuUniformRange lighting_binding;
  u32 lighting_surface_off;  // renderer_surface_lighting_off of the uploaded lighting bytes
  GpuTexture neutral_2d[4], neutral_array[5], neutral_3d[5], neutral_cube[5];
  u32* neutral_storage_names;
  u32 neutral_storage_count;
  GpuBuffer neutral_storage;

  // shadow provider and size services
  RendererShadowProviderDesc shadow_provider;
  u32 shadow_provider_feature;
  u32 caster_format, caster_views, caster_sized;
  RendererShadowViews shadow_views;
  u32 quality_applying;
  u32 history_invalid;
  f32 last_output_size;

  // forward3d: the MSAA answers of the main pipeline (first word 0, pre-pass, depth-primed lit,
  // tile resolve), the passes begun this frame and the transparent drawing switch
  u32 msaa_state[4];
  u32 pending_msaa_state[4];
  u32 passes_begun;
  u32 transparent_off;
  u32 transparent_writes_depth;  // 0xFFFFFFFF: no transparent draw collected this frame; else whether one writes depth
  u32 view_mode;
  u32 motion_drawn;
  u64 scene_depth_resolved;  // frame_counter + 1 of the frame whose scene depth was resolved

  // pipeline cache
  RendererPipelineEntry* pipeline_entries;
  u32 pipeline_entry_count, pipeline_entry_capacity, pipeline_entry_cap;
  Allocator* pipeline_entry_allocator;  // the entry list's own pool (null: the shared arena)
  RendererPipelineVariant* view_fallbacks;  // the view fallback depth pipelines per layout key
  u32 view_fallback_count, view_fallback_capacity;

  AssetSystem* assets;
  // content made from assets: the texture table (made on first use)
  struct RendererContentState* content;

  // geometry: the pool of the shared vertex and index buffers, and the submesh table
  struct GeometryPool* geometry;
  HandleArray<RendererSubmesh> submeshes;

  // frame driver, final output chain, transient targets and dynamic quality
  struct RendererFrameState* frame;
  struct RendererFinalState* final_chain;
  struct RendererQualityState* quality;
  struct RendererTransientState* transient;
  // submesh and model instances, models and LOD rows (made on first use)
  struct RendererInstanceTables* instance_state;
  // prepare stage and draw buckets (made on first use)
  struct RendererPrepareState* prepare_state;
  // phase draws, view passes and the sample-count switch (made on first use)
  struct RendererPhaseState* phase_state;
};

// ---------------------------------------------------------------------------------------------
// Start-up and state

// Makes the one renderer (main thread, once). Never returns null: a missing device or an
// impossible capacity stops the program.
RendererState* renderer_init(const RendererInitDesc* desc);
void renderer_compute_render_size(RendererState* r);
void renderer_request_resize(RendererState* r);
// Outside draw_frame: a renderer made with an output target draws into `target` (width x height)
// from the next frame on, the old one (gone after a headset session's loss, say) no longer used.
// The target must have the shape the renderer was made for (views, samples, depth, colour
// format), else ERROR, false and the old target kept; another size resizes the passes.
bool renderer_set_output_target(RendererState* r, GpuRenderTarget target, u32 width, u32 height);
int renderer_gbuffer_enabled(RendererState* r);
void renderer_check_upload_context(RendererState* r, const char* caller);
u8 renderer_view_texture_kind(RendererState* r);
u32 renderer_view_texture_index(RendererState* r, GpuTexture texture);
void renderer_update_lod_bias(RendererState* r);
// Sets the description's view count for a multi-view pass (the rule of mono _SceneParams blocks).
void pipeline_set_view_count(GpuPipelineDesc* desc, u32 view_count);
// The linear value of an sRGB component.
f32 renderer_srgb_to_linear(f32 c);
// Links the asset system's unload hooks (once; another system stops the program).
void renderer_register_asset_unloaders(RendererState* r, AssetSystem* assets);
// The built-in blit program (SPIR-V words).
const u32* builtin_blit_simple_vs(u32* out_bytes);
const u32* builtin_blit_simple_fs(u32* out_bytes);
