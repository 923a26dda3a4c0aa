// The renderer core: one RendererState per process made by renderer_init from a
// RendererInitDesc, its pools and GPU buffers, the feature registry (plug-ins recorded at fixed
// phases of every frame) and the render-pass graph (declared targets and passes, run in order,
// with a load/store plan per pass). All of it runs on the main thread.
//
// The records and functions live in headers of one concern each, all included here.
#pragma once

#include "engine/assets/asset_builtin.h"
#include "engine/gpu/gpu.h"
#include "engine/rendering/renderer_model_view.h"
#include "lib/base/base_arena.h"
#include "lib/base/base_types.h"
#include "lib/formats/formats_blob.h"
#include "lib/heap/heap_handles.h"
#include "lib/heap/heap_offset.h"
#include "lib/math/math_base.h"

#include "engine/rendering/renderer_types.h"
#include "engine/rendering/renderer_init_desc.h"
#include "engine/rendering/renderer_features.h"
#include "engine/rendering/renderer_passes.h"
#include "engine/rendering/renderer_instance.h"
#include "engine/rendering/renderer_material.h"
#include "engine/rendering/renderer_geometry.h"
#include "engine/rendering/renderer_blendshape.h"
#include "engine/rendering/renderer_model.h"
#include "engine/rendering/renderer_lod.h"
#include "engine/rendering/renderer_skinning.h"
#include "engine/rendering/renderer_pools.h"
#include "engine/rendering/renderer_camera.h"
#include "engine/rendering/renderer_scene.h"
#include "engine/rendering/renderer_pipeline_cache.h"
#include "engine/rendering/renderer_services.h"
#include "engine/rendering/renderer_forward3d.h"
#include "engine/rendering/renderer_state.h"
#include "engine/rendering/renderer_quality.h"
#include "engine/rendering/renderer_frame.h"
#include "engine/rendering/renderer_transient.h"
#include "engine/rendering/renderer_final.h"
#include "engine/rendering/renderer_prepare.h"
#include "engine/rendering/renderer_commands.h"
#include "engine/rendering/renderer_tier.h"
#include "engine/rendering/renderer_phase.h"
#include "engine/rendering/renderer_views.h"
#include "engine/rendering/renderer_content.h"
#include "engine/rendering/renderer_model_asset.h"
#include "engine/rendering/renderer_material_asset.h"
#include "engine/rendering/renderer_environment.h"
#include "engine/rendering/renderer_standard.h"

// ---------------------------------------------------------------------------------------------
// GPU animation: rigs, clips and bindings as words in one staged buffer, and GPU-animated
// entities over gpu_animated model instances (records and API in their own header, which code
// that also reads the animation module's records includes alone).
#include "engine/rendering/renderer_gpu_anim.h"
