// The standard materials' built-in variants and the default materials by kind.
#pragma once

#include "lib/base/base_types.h"

struct RendererState;
struct ShaderVariantBlobAsset;

// ---------------------------------------------------------------------------------------------
// The standard materials' built-in variants and the default materials by kind

// The cooked variant blobs of the three standard programs (standard_static, standard_skinned,
// standard_blendshape_gbuffer), by render mode m0 FORWARD, m1 GBUFFER, m2 TAAU, one view (mono)
// or two (stereo, multiview).
const ShaderVariantBlobAsset* builtin_standard_static_m0_mono(void);
const ShaderVariantBlobAsset* builtin_standard_static_m1_mono(void);
const ShaderVariantBlobAsset* builtin_standard_static_m2_mono(void);
const ShaderVariantBlobAsset* builtin_standard_static_m0_stereo(void);
const ShaderVariantBlobAsset* builtin_standard_static_m1_stereo(void);
const ShaderVariantBlobAsset* builtin_standard_static_m2_stereo(void);
const ShaderVariantBlobAsset* builtin_standard_skinned_m0_mono(void);
const ShaderVariantBlobAsset* builtin_standard_skinned_m1_mono(void);
const ShaderVariantBlobAsset* builtin_standard_skinned_m2_mono(void);
const ShaderVariantBlobAsset* builtin_standard_skinned_m0_stereo(void);
const ShaderVariantBlobAsset* builtin_standard_skinned_m1_stereo(void);
const ShaderVariantBlobAsset* builtin_standard_skinned_m2_stereo(void);
const ShaderVariantBlobAsset* builtin_standard_blendshape_m0_mono(void);
const ShaderVariantBlobAsset* builtin_standard_blendshape_m1_mono(void);
const ShaderVariantBlobAsset* builtin_standard_blendshape_m2_mono(void);
const ShaderVariantBlobAsset* builtin_standard_blendshape_m0_stereo(void);
const ShaderVariantBlobAsset* builtin_standard_blendshape_m1_stereo(void);
const ShaderVariantBlobAsset* builtin_standard_blendshape_m2_stereo(void);
// program: 0 static, 1 skinned, 2 blendshape; render_mode: RendererRenderMode; stereo: two views.
const ShaderVariantBlobAsset* builtin_standard_variant(u32 program, u32 render_mode, u32 stereo);
// Start-up: the three standard materials, each from the standard material layout and its variant
// for the render mode and view count, back-face culled with depth test and write, "color" white.
void renderer_standard_materials_create(RendererState* r);
// The default material of a mesh: standard_blendshape_gbuffer with blendshapes, standard_skinned
// when skinned, else standard_static (each falls back to the static one when it was not made).
u64 renderer_default_material_for_mesh(RendererState* r, u32 skinned, u32 blendshapes);
