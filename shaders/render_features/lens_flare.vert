#version 450
// Lens flare quads: instance = emitter x element count + element; 6 vertices make the quad. The
// element's centre lies on the line from the emitter through the screen centre:
// c = e (1 - position) in NDC (0 at the emitter, 1 at the centre). Its half extents are
// (size x aspect / screen aspect, size) x glow scale in NDC, turned by its rotation (plus the
// emitter's angle atan2(e.y, e.x) when it rotates automatically). The emitter's NDC position and
// smoothed visibility come from the state buffer the occlusion pass wrote.
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"
#include "render_features/lens_flare_common.glsl"

QX_BUFFER_RO(0) readonly buffer LensFlareState { float state[]; };

layout(location = 0) out vec2 out_uv;
layout(location = 1) flat out vec3 out_color;
layout(location = 2) flat out uint out_element;

void main() {
  uint count = uint(lf.words[136].w);
  uint emitter = uint(gl_InstanceIndex) / max(count, 1u);
  uint k = uint(gl_InstanceIndex) % max(count, 1u);
  vec2 e = vec2(state[emitter * 12u + 2u], state[emitter * 12u + 3u]);
  float visibility = state[emitter * 12u];
  vec4 c0 = lf.words[8u + k], pl = lf.words[40u + k];
  uvec4 flags = floatBitsToUint(lf.words[104u + k]);
  const vec2 corners[6] = vec2[](vec2(-1, -1), vec2(1, -1), vec2(1, 1), vec2(-1, -1), vec2(1, 1), vec2(-1, 1));
  vec2 corner = corners[gl_VertexIndex % 6] * pl.w;
  float angle = c0.w + (flags.y != 0u ? atan(e.y, e.x) : 0.0);
  vec2 local = corner * vec2(pl.y / max(lf.words[136].x, 1e-6), pl.z);
  float cs = cos(angle), sn = sin(angle);
  vec2 turned = vec2(cs * local.x - sn * local.y, sn * local.x + cs * local.y);
  vec2 centre = e * (1.0 - pl.x);
  vec2 ndc = centre + turned;
  // NDC y up (the GPU layer's viewport puts +1 at the top row).
  gl_Position = vec4(ndc, 0.0, 1.0);
  out_uv = corner;
  out_color = lf.words[emitter].rgb * c0.rgb * visibility;
  out_element = k;
}
