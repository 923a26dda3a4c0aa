#version 450
// Lens flare occlusion: one thread per emitter. The probe is a disc of radius r (NDC units of the
// vertical axis; r x height / width horizontally) around the emitter's NDC position, sampled at
// `samples` points on a golden-angle spiral (point k at radius r sqrt((k + 0.5) / n), angle
// 2.39996 k plus a per-frame turn of (frame & 7) x 0.785398). A point sees the emitter when its
// device depth (reversed: the far plane is 0) is at most the emitter's depth plus 1e-6 (directions
// have depth 0: only the far plane); points off the screen count as seeing it. The raw visibility
// is the seeing fraction. State per emitter (12 words, 48 bytes): [0] smoothed visibility,
// [1] raw visibility, [2], [3] NDC x, y. Smoothing: s' = s + (raw - s) x 0.5, snapped to raw once
// within 0.002; an emitter flagged for restart takes raw at once.
// LENS_FLARE_R32F: the depth is the renderer's R32F copy (read the same way, from .r).
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"

layout(local_size_x = 8) in;

QX_UNIFORM(0) uniform _LensFlareOcclusion {
  vec4 emitters[8];
  uint emitter_count;
  uint samples;
  uint frame;
  uint flags;
  uint restart_mask;
  uint visible_mask;
  uint pad0, pad1;
  float aspect;
  float radius;
  float pad2, pad3;
} occ;

QX_TEXTURE(0) uniform texture2D depth_tex;
QX_SAMPLER(0) uniform sampler point_sampler;
QX_BUFFER_RW(0) buffer LensFlareState { float state[]; };

void main() {
  uint i = gl_GlobalInvocationID.x;
  if (i >= occ.emitter_count || i >= 8u) return;
  vec4 e = occ.emitters[i];
  uint n = max(occ.samples, 1u);
  float seen = 0.0;
  float turn = float(occ.frame & 7u) * 0.785398;
  for (uint k = 0u; k < n; k++) {
    float rr = occ.radius * sqrt((float(k) + 0.5) / float(n));
    float a = 2.39996 * float(k) + turn;
    vec2 ndc = e.xy + vec2(cos(a) * rr / max(occ.aspect, 1e-6), sin(a) * rr);
    vec2 uv = vec2(ndc.x * 0.5 + 0.5, 0.5 - ndc.y * 0.5);
    if (any(lessThan(uv, vec2(0.0))) || any(greaterThan(uv, vec2(1.0)))) {
      seen += 1.0;
      continue;
    }
    float d = textureLod(sampler2D(depth_tex, point_sampler), uv, 0.0).r;
    seen += d <= e.z + 1e-6 ? 1.0 : 0.0;
  }
  float raw = seen / float(n);
  uint base = i * 12u;
  float s = state[base];
  if ((occ.restart_mask & (1u << i)) != 0u) {
    s = raw;
  } else {
    s += (raw - s) * 0.5;
    if (abs(raw - s) < 0.002) s = raw;
  }
  state[base] = s;
  state[base + 1u] = raw;
  state[base + 2u] = e.x;
  state[base + 3u] = e.y;
}
