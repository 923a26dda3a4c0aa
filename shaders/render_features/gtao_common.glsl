// The GTAO constant block (272 bytes) shared by the GTAO programs but the denoise.
// View space here has x right, y up and z forward (the linear depth, positive in front).
#ifndef GTAO_COMMON_GLSL
#define GTAO_COMMON_GLSL

QX_UNIFORM(0) uniform _GtaoConstants {
  mat4 world_to_view;                // 0
  vec2 viewport_size;                // 64: AO grid
  vec2 viewport_pixel_size;          // 72
  uvec2 render_size;                 // 80
  uint rate;                         // 88
  float four;                        // 92
  float proj32, proj22;              // 96: projection [3][2], [2][2]
  vec2 inv_pq;                       // 104: 1/p, 1/q
  vec2 ndc_to_view_mul;              // 112: 2/p, -2/q
  vec2 ndc_to_view_add;              // 120: -1/p, 1/q
  vec2 ndc_to_view_mul_pixel;        // 128: 2/(p w), -2/(q h)
  float effect_radius;               // 136: radius x 1.457
  float falloff_range;               // 140: 0.615
  float final_power;                 // 144
  float sample_distribution_power;   // 148: 2
  float depth_mip_offset;            // 152: 3.3
  float thickness;                   // 156
  float blur_beta_last;              // 160: 1.2
  uint noise_index;                  // 164
  uint slice_count;                  // 168
  uint steps_per_slice;              // 172
  uint debug_view;                   // 176
  uint pad180;
  uvec2 slice_size;                  // 184
  vec2 slice_size_rcp;               // 192
  uvec2 padded_slice_size;           // 200
  vec2 atlas_size_rcp;               // 208: 1 / (2 x padded)
  vec2 grid_size;                    // 216
  vec2 grid_size_rcp;                // 224
  vec4 upsample_weights;             // 232: 0.98, 5.0, 0.01, 0.06
  vec3 frame_scale;                  // 248
  uint view_index;                   // 260
} gtao;

// Device depth d (larger nearer) to linear depth: d = -proj22 - proj32 / z_rh with z_rh = -z.
float gtao_linear_depth(float d) { return gtao.proj32 / max(d + gtao.proj22, 1e-7); }

// The view-space point of a grid position (uv in 0..1, rows downward) at linear depth z.
vec3 gtao_view_pos(vec2 uv, float z) { return vec3((gtao.ndc_to_view_mul * uv + gtao.ndc_to_view_add) * z, z); }

#endif
