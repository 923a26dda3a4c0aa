// Fog in forward shading, from the _QxFogInput member of _QxLighting (include renderer/qx_scene.glsl
// first). Modes: 0 off, 1 linear, 2 exponential, 3 squared exponential (distance fog), 4 height fog
// (exponential height fog over a constant-density base layer, its optical depth integrated in
// closed form along the view ray, opacity bounded by max_opacity, the fog lit by the scene's
// ambient light and the sun through a Henyey-Greenstein phase).
// With FOG_APPLY_VOLUME defined (the lit programs), the height fog's froxel volume is read through
// the fixed binding "qx_fog_volume" once the block's `volume` word says it is filled: within the
// volume's far distance the surface's light is dimmed by the volume's transmittance and the fog's
// light added, both read at the pixel's UV and its slice (between the camera and the first slice's
// end from no fog); beyond it the closed form continues from the volume's far end.
#ifndef FOG_APPLY_GLSL
#define FOG_APPLY_GLSL

#ifdef FOG_APPLY_VOLUME
QX_TEXTURE(20) uniform texture3D qx_fog_volume;
QX_SAMPLER(20) uniform sampler qx_fog_volume_sampler;
#endif

uint fog_word(uint i) { return qx_lighting._QxFogInput.words[i >> 2][i & 3u]; }
float fog_float(uint i) { return uintBitsToFloat(fog_word(i)); }

uint fog_mode() { return fog_word(6u); }
vec3 fog_color() { return vec3(fog_float(0u), fog_float(1u), fog_float(2u)); }
bool fog_sky_unfogged() { return fog_word(24u) != 0u; }

// The fog's optical depth along a ray from height y0 with vertical direction component v (of a
// unit direction) over `len` metres.
float fog_height_optical_depth(float density, float base, float falloff, float y0, float v, float len) {
  float lowest = min(y0, y0 + v * len);
  float av = abs(v);
  float below = 0.0;
  if (lowest < base) below = av < 0.000001 ? len : clamp((base - lowest) / av, 0.0, len);
  float above = len - below;
  float k = falloff * av * above;
  float factor = k >= 0.001 ? (1.0 - exp(-k)) / k : 1.0 - (0.5 - k / 6.0) * k;
  return density * (below + exp(-falloff * max(lowest - base, 0.0)) * above * factor);
}

// The fraction of the surface's light that reaches the camera over view distance d along the unit
// direction dir from the camera at height cam_y (1: no fog).
float fog_visibility(float d, float cam_y, vec3 dir) {
  uint mode = fog_mode();
  float density = fog_float(3u), start = fog_float(4u), end = fog_float(5u);
  if (mode == 1u) return end > start ? clamp((end - d) / (end - start), 0.0, 1.0) : (d < end ? 1.0 : 0.0);
  if (mode == 2u) return exp(-density * max(d, 0.0));
  if (mode == 3u) {
    float x = density * max(d, 0.0);
    return exp(-x * x);
  }
  if (mode == 4u) {
    float max_distance = fog_float(11u), max_opacity = fog_float(12u);
    float from = min(max(start, 0.0), d);
    float len = min(d, max_distance > 0.0 ? max_distance : d) - from;
    if (len <= 0.0) return 1.0;
    float od = fog_height_optical_depth(density, fog_float(8u), fog_float(9u), cam_y + dir.y * from, dir.y, len);
    return 1.0 - min(1.0 - exp(-od), max_opacity);
  }
  return 1.0;
}

// The light the fog sends toward the camera where it is opaque: the distance fog's colour; the
// height fog's albedo lit by `ambient` and by the sun (radiance `sun`, toward-the-sun direction
// `to_sun`) through the phase of its anisotropy.
vec3 fog_inscatter(vec3 dir, vec3 ambient, vec3 sun, vec3 to_sun) {
  if (fog_mode() != 4u) return fog_color();
  float g = fog_float(10u);
  float c = dot(dir, to_sun);
  float denom = max(1.0 + g * g - 2.0 * g * c, 1e-4);
  float phase = (1.0 - g * g) / (4.0 * 3.14159265 * denom * sqrt(denom));
  return fog_color() * (ambient + sun * phase);
}

// A lit surface colour seen through the fog from the camera at cam_pos.
vec3 fog_apply(vec3 color, vec3 world_pos, vec3 cam_pos, vec3 ambient, vec3 sun, vec3 to_sun) {
  if (fog_mode() == 0u) return color;
  vec3 ray = world_pos - cam_pos;
  float d = length(ray);
  vec3 dir = d > 0.0 ? ray / d : vec3(0.0, 0.0, -1.0);
  float f = fog_visibility(d, cam_pos.y, dir);
  return mix(fog_inscatter(dir, ambient, sun, to_sun), color, f);
}

#ifdef FOG_APPLY_VOLUME
// The froxel volume's (fog light, transmittance) from the camera to distance d at the picture's
// UV: slice coordinate c of d, texel s holding the stretch up to the end of slice s.
// A volume of two views' grids (twice the slices deep) is read in the drawn view's own layers.
vec4 fog_volume_read(vec2 uv, float d) {
  vec3 enc = vec3(fog_float(16u), fog_float(17u), fog_float(18u));
  float slices = float(fog_word(19u));
  float c = enc.x + enc.y * log2(max(d - enc.z, 1e-6));
  float w = c - 0.5 / slices;
  float z = max(w, 0.5 / slices);
  float depth = float(textureSize(sampler3D(qx_fog_volume, qx_fog_volume_sampler), 0).z);
  if (depth > slices) {
#ifdef QX_MULTIVIEW
    float view = float(gl_ViewIndex);
#else
    float view = 0.0;
#endif
    z = (view * slices + min(z * slices, slices - 0.5)) / depth;
  }
  vec4 v = textureLod(sampler3D(qx_fog_volume, qx_fog_volume_sampler), vec3(uv, z), 0.0);
  if (w < 0.5 / slices) v = mix(vec4(0.0, 0.0, 0.0, 1.0), v, clamp(c * slices, 0.0, 1.0));
  return v;
}
#endif

// A lit surface colour of the standard surface seen through the frame's fog: the scene's ambient
// light and its first directional light light the height fog.
vec3 fog_apply_scene(vec3 color, vec3 world_pos) {
  if (fog_mode() == 0u) return color;
  vec3 ambient = QX_SCENE.lights.ambient * QX_SCENE.lights.ambient_intensity;
  vec3 sun = vec3(0.0), to_sun = vec3(0.0, 1.0, 0.0);
  if (QX_SCENE.lights.directional_count > 0u) {
    sun = QX_SCENE.lights.directional[0].color * QX_SCENE.lights.directional[0].intensity * 3.14159265;
    to_sun = -QX_SCENE.lights.directional[0].direction;
  }
#ifdef FOG_APPLY_VOLUME
  if (fog_mode() == 4u && fog_word(7u) != 0u) {
    vec3 cam = QX_SCENE.camera_pos;
    vec3 ray = world_pos - cam;
    float d = length(ray);
    vec3 dir = d > 0.0 ? ray / d : vec3(0.0, 0.0, -1.0);
    float far_d = fog_float(20u);
    vec2 uv = gl_FragCoord.xy / vec2(QX_SCENE.render_width, QX_SCENE.render_height);
    vec4 v = fog_volume_read(uv, min(d, far_d));
    // Beyond the volume the closed form from its far end, lit as the volume is.
    if (d > far_d) {
      float max_distance = fog_float(11u);
      float len = min(d, max_distance > 0.0 ? max_distance : d) - max(far_d, max(fog_float(4u), 0.0));
      if (len > 0.0) {
        float from = max(far_d, max(fog_float(4u), 0.0));
        float od = fog_height_optical_depth(fog_float(3u), fog_float(8u), fog_float(9u), cam.y + dir.y * from, dir.y, len);
        float t = exp(-od);
        v.rgb += v.a * (1.0 - t) * fog_inscatter(dir, ambient, sun, to_sun);
        v.a *= t;
      }
    }
    // The opacity bound: the fog's light scaled with its opacity.
    float opacity = 1.0 - v.a, bound = min(opacity, fog_float(12u));
    if (opacity > bound && opacity > 0.0) v = vec4(v.rgb * (bound / opacity), 1.0 - bound);
    return color * v.a + v.rgb;
  }
#endif
  return fog_apply(color, world_pos, QX_SCENE.camera_pos, ambient, sun, to_sun);
}

#endif
