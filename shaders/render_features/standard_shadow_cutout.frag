// The alpha-cutout caster's pixel stage: the standard material's coverage, "color".a x the
// "albedo" texel's alpha, against the cut-out threshold 0.5 + "alpha_cutoff_offset" (a glTF
// alphaCutoff c is stored as c - 0.5); a pixel below it casts nothing. It declares the standard
// surface's material layout (the pass shares the material's one data slice) and writes no colour:
// the atlas keeps depth only.
//
// @material vec4 color
// @material float metallic
// @material float smoothness
// @material vec4 emission_color
// @material float emission_intensity
// @material texture albedo default=1
// @material texture normal_map default=2
// @material texture orm_map default=4
// @material float occlusion_strength
// @material float alpha_cutoff_offset
// @material texture emission_map default=1
#version 450
#include "qx_bindings.glsl"

QX_BUFFER_RO(4) readonly buffer _MaterialData { uint words[]; } qx_material;

layout(location = 0) in vec2 v_uv;
layout(location = 1) flat in uint v_material;
layout(location = 2) flat in uint v_albedo;

void main() {
  float alpha = uintBitsToFloat(qx_material.words[v_material + 3u]) * qx_sample_word(v_albedo, v_uv).a;
  if (alpha < 0.5 + uintBitsToFloat(qx_material.words[v_material + 15u])) discard;
}
