// The auto exposure programs' shared block (80 bytes), state buffer and helpers.
//   pixel EV100 = log2(L x 100 / 12.5) = log2(8 L), L = luminance (Rec. 709 weights) of the
//     colour times inv_exposure (the HDR colour is pre-exposed);
//   histogram bin of an EV: floor(saturate(ev x hist_scale + hist_offset) x 128), clamped to 127;
//     a bin's EV is its centre, limit_min_ev + (bin + 0.5) / 128 x (limit_max_ev - limit_min_ev);
//   metering weight at half-resolution place p of a view (u = p / size - 0.5): AVERAGE 1; CENTER
//     max(0.1, 1 - 1.5 |u|) (|u| up to about 0.7 in the corners); SPOT 1 within |u| < 0.1, else 0;
//   adaptation: target = clamp(metered + compensation_ev, limit_min_ev, limit_max_ev);
//     ev' = ev + (target - ev) x (1 - exp(-dt x speed)), speed = speed_dark_to_light when the
//     target lies above ev (a brighter scene) else speed_light_to_dark; the first frame takes
//     the target as it is.
// State: [0] the target, [1] the adapted EV100, [2] the metered EV before compensation,
// [3] the weight the meter saw.
QX_UNIFORM(0) uniform _ExposureParams {
  float width, height;
  float inv_exposure;
  float dt;
  float limit_min_ev, limit_max_ev;
  float compensation_ev;
  float speed_dark_to_light, speed_light_to_dark;
  float hist_scale, hist_offset;
  float percentile_low, percentile_high;
  uint metering;
  uint first_frame;
  uint tiles_x;
  uint tile_count;
  uint tiles_per_view;
  float weight_scale;
  uint pad0;
} ex;

float exposure_pixel_ev(vec3 c) {
  float l = dot(max(c, vec3(0.0)), vec3(0.2126, 0.7152, 0.0722)) * ex.inv_exposure;
  return log2(max(l, 1e-10) * 8.0);
}

float exposure_weight(vec2 p, vec2 size) {
  vec2 u = p / size - 0.5;
  float d = length(u);
  if (ex.metering == 0u) return 1.0;
  if (ex.metering == 1u) return d < 0.1 ? 1.0 : 0.0;
  return max(0.1, 1.0 - 1.5 * d);
}

void exposure_adapt(inout float state[4], float metered, float weight) {
  float target = clamp(metered + ex.compensation_ev, ex.limit_min_ev, ex.limit_max_ev);
  float ev = state[1];
  if (ex.first_frame != 0u || !(ev >= ex.limit_min_ev - 1.0 && ev <= ex.limit_max_ev + 1.0)) {
    ev = target;
  } else {
    float speed = target > ev ? ex.speed_dark_to_light : ex.speed_light_to_dark;
    ev += (target - ev) * (1.0 - exp(-ex.dt * speed));
  }
  state[0] = target;
  state[1] = ev;
  state[2] = metered;
  state[3] = weight;
}

// The colour of half-resolution place p: the mean of the 2 x 2 texels under it.
#ifdef EXPOSURE_LAYERED
vec3 exposure_half_color(texture2DArray t, ivec2 p, int layer) {
  ivec2 size = textureSize(t, 0).xy;
  vec3 c = vec3(0.0);
  for (int k = 0; k < 4; k++) c += texelFetch(t, ivec3(min(2 * p + ivec2(k & 1, k >> 1), size - 1), layer), 0).rgb;
  return 0.25 * c;
}
#else
vec3 exposure_half_color(texture2D t, ivec2 p, int layer) {
  ivec2 size = textureSize(t, 0);
  vec3 c = vec3(0.0);
  for (int k = 0; k < 4; k++) c += texelFetch(t, min(2 * p + ivec2(k & 1, k >> 1), size - 1), 0).rgb;
  return 0.25 * c;
}
#endif
