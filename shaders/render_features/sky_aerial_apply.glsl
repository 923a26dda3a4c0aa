// Aerial perspective in forward shading, from the _QxAerialPerspective member of _QxLighting
// (include qx_bindings.glsl with the bindless arrays and renderer/qx_scene.glsl first): the air
// between the camera and a surface dims the surface's light by the stretch's transmittance and adds
// the light it scatters toward the camera, both read from the atmosphere's table (slices of
// slice_count x slice_count side by side; slice s ends at the view depth (s + 1) km_per_slice along
// the camera's forward). The surface's tile texel is its projection through the view-projection;
// depths between slices are interpolated, and before the first slice from no air at the camera.
#ifndef SKY_AERIAL_APPLY_GLSL
#define SKY_AERIAL_APPLY_GLSL

uint aerial_word(uint i) { return qx_lighting._QxAerialPerspective.words[i >> 2][i & 3u]; }

bool aerial_enabled() { return aerial_word(3u) == 1u; }

// One slice's texel (RGB scattered light, A transmittance) at tile coordinates in 0..1, kept half a
// texel inside the tile so the filter does not reach the neighbouring slice.
vec4 aerial_slice(uint slot, vec2 tile_uv, float slice, float slices) {
  vec2 t = clamp(tile_uv, vec2(0.5 / slices), vec2(1.0 - 0.5 / slices));
  return qx_sample_2d_lod(slot, QX_SAMPLER_LINEAR_CLAMP, vec2((slice + t.x) / slices, t.y), 0.0);
}

// The surface colour seen through the air: `view_proj` projects world points (the picture's x to
// the right, y up in clip space), `forward` is the camera's unit forward and `exposure` scales the
// scattered light as the scene's colour is scaled. The two slices are read by one sampling site
// (a driver that filters in the program turns each site into a branch over every bindless slot);
// `two` is 2 as a value the compiler cannot see through, so the loop stays one site.
vec3 aerial_apply(vec3 color, vec3 world_pos, vec3 camera_pos, mat4 view_proj, vec3 forward, float exposure, uint two) {
  if (!aerial_enabled()) return color;
  float km_per_slice = uintBitsToFloat(aerial_word(5u)), slices = uintBitsToFloat(aerial_word(6u));
  if (!(km_per_slice > 0.0) || !(slices >= 1.0)) return color;
  vec4 clip = view_proj * vec4(world_pos, 1.0);
  if (clip.w <= 0.0) return color;
  vec2 ndc = clip.xy / clip.w;
  vec2 tile_uv = vec2(ndc.x * 0.5 + 0.5, 0.5 - ndc.y * 0.5);
  float depth_km = max(dot(world_pos - camera_pos, forward), 0.0) * 0.001;
  float s = depth_km / km_per_slice - 1.0;
  // Before the first slice: from no air (transmittance 1) at the camera to slice 0.
  vec2 taps = vec2(0.0), weights = vec2(0.0);
  vec4 air = vec4(0.0);
  if (s < 0.0) {
    weights.x = depth_km / km_per_slice;
    air = vec4(0.0, 0.0, 0.0, 1.0 - weights.x);
  } else {
    taps.x = min(floor(s), slices - 1.0);
    taps.y = min(taps.x + 1.0, slices - 1.0);
    weights.y = clamp(s - taps.x, 0.0, 1.0);
    weights.x = 1.0 - weights.y;
  }
  uint slot = aerial_word(4u);
  for (uint i = 0u; i < min(two, 2u); i++) air += aerial_slice(slot, tile_uv, taps[i], slices) * weights[i];
  return color * air.a + air.rgb * exposure;
}

// The same for the frame's view (its unjittered view-projection and the forward through the
// picture's centre).
vec3 aerial_apply_scene(vec3 color, vec3 world_pos) {
  if (!aerial_enabled()) return color;
  vec4 a = QX_SCENE.inv_view_proj_rot * vec4(0.0, 0.0, 1.0, 1.0);
  vec4 b = QX_SCENE.inv_view_proj_rot * vec4(0.0, 0.0, 0.5, 1.0);
  vec3 forward = normalize(b.xyz / b.w - a.xyz / a.w);
  return aerial_apply(color, world_pos, QX_SCENE.camera_pos, QX_SCENE.view_proj_unjittered, forward, QX_SCENE.pre_exposure,
                      min(2u, QX_SCENE.sample_count + 2u));
}

#endif
