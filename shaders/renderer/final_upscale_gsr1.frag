#version 450
// GSR1 spatial upscale of the split result. The base is the bilinear value; where the green
// channel of the 2 x 2 texels around the sample varies by more than 8 / 255 (an edge vote over the
// anti-diagonal pair and the base), a 12-tap kernel (the 2 x 2 texels and the two beyond each of
// their sides) refines the green: every tap's value d is taken relative to the mean m of the
// 2 x 2, its weight is the fast Lanczos-2 w(x) = (x - 1)(x - 4)^3 of
// x = 0.55 (dx^2 + dy^2) + clamp(|d| k, 0, 1) with k = (10.14185 / sum |d|)^2, so taps far from
// the sample or far from the mean count less; the refined green 2 sum(w d) / sum(w), kept inside
// the 2 x 2 range, minus the base's own offset from the mean is added (within +-23 / 255) to all
// three channels, clamped to 0..1.
#include "final_upscale.glsl"

float green(ivec2 q) { return src_texel(q).g; }

float lanczos2_fast(float x) { return (x - 1.0) * (x - 4.0) * (x - 4.0) * (x - 4.0); }

void main() {
  vec2 pos = source_position();
  vec2 fi = floor(pos), f = pos - fi;
  ivec2 i = ivec2(fi);
  vec3 base = bilinear(pos);
  float g00 = green(i), g10 = green(i + ivec2(1, 0)), g01 = green(i + ivec2(0, 1)), g11 = green(i + ivec2(1, 1));
  float vote = abs(g10 - g01) + abs(base.g - g10) + abs(base.g - g01);
  if (vote > 8.0 / 255.0) {
    const ivec2 offs[12] = ivec2[12](ivec2(0, 0), ivec2(1, 0), ivec2(0, 1), ivec2(1, 1), ivec2(0, -1), ivec2(1, -1), ivec2(-1, 0),
                                     ivec2(-1, 1), ivec2(2, 0), ivec2(2, 1), ivec2(0, 2), ivec2(1, 2));
    float mean = (g00 + g10 + g01 + g11) * 0.25;
    float d[12];
    float sum = 0.0;
    for (int k = 0; k < 12; k++) {
      d[k] = green(i + offs[k]) - mean;
      sum += abs(d[k]);
    }
    float km = 10.14185 / sum;
    float k2 = km * km;
    float sw = 0.0, swd = 0.0;
    for (int k = 0; k < 12; k++) {
      vec2 dd = f - vec2(offs[k]);
      float w = lanczos2_fast(0.55 * dot(dd, dd) + clamp(abs(d[k]) * k2, 0.0, 1.0));
      sw += w;
      swd += w * d[k];
    }
    float lo = min(min(g00, g10), min(g01, g11)) - mean, hi = max(max(g00, g10), max(g01, g11)) - mean;
    float delta = clamp(clamp(2.0 * swd / sw, lo, hi) - (base.g - mean), -23.0 / 255.0, 23.0 / 255.0);
    base = clamp(base + delta, 0.0, 1.0);
  }
  upscale_write(base);
}
