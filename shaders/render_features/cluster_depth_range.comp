#version 450
// The smallest and largest view depth drawn: each 8 x 8 group covers 64 x 64 pixels (8 x 8 taps
// per thread), keeps the extreme depth values as bit patterns and folds their view depths
// z = near far / max((far - near) d - near, 1e-6) (larger depth values lie nearer) into slot
// `slot` of the range buffer with unsigned atomics; group (0, 0, 0) empties the other slot.
// CLUSTER_LAYERED reads an array depth target, one layer per dispatch z.
#define QX_NO_BINDLESS
#extension GL_EXT_samplerless_texture_functions : require
#include "qx_bindings.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

QX_UNIFORM(0) uniform _ClusterDepthRangeParams {
  uint render_w, render_h;
  float near_plane, far_plane;
  uint slot;
  uint pad0, pad1, pad2;
} params;

#ifdef CLUSTER_LAYERED
QX_TEXTURE(0) uniform texture2DArray depth_tex;
#else
QX_TEXTURE(0) uniform texture2D depth_tex;
#endif
QX_BUFFER_RW(0) buffer DepthRange { uint words[4]; } depth_range;

shared uint s_depth_min_bits;
shared uint s_depth_max_bits;

float load_depth(ivec2 p) {
#ifdef CLUSTER_LAYERED
  return texelFetch(depth_tex, ivec3(p, int(gl_WorkGroupID.z)), 0).x;
#else
  return texelFetch(depth_tex, p, 0).x;
#endif
}

float view_depth(float d) {
  float n = params.near_plane, f = params.far_plane;
  return n * f / max((f - n) * d - n, 0.000001);
}

void main() {
  if (gl_LocalInvocationIndex == 0u) {
    s_depth_min_bits = 0xFFFFFFFFu;
    s_depth_max_bits = 0u;
  }
  barrier();
  uint lo = 0xFFFFFFFFu, hi = 0u;
  ivec2 base = ivec2(gl_WorkGroupID.xy) * 64 + ivec2(gl_LocalInvocationID.xy);
  for (int j = 0; j < 8; j++) {
    for (int i = 0; i < 8; i++) {
      ivec2 p = base + ivec2(8 * i, 8 * j);
      if (uint(p.x) >= params.render_w || uint(p.y) >= params.render_h) continue;
      float d = load_depth(p);
      if (!(d > 0.0)) continue;
      uint b = floatBitsToUint(d);
      lo = min(lo, b);
      hi = max(hi, b);
    }
  }
  if (hi != 0u) {
    atomicMin(s_depth_min_bits, lo);
    atomicMax(s_depth_max_bits, hi);
  }
  barrier();
  if (gl_LocalInvocationIndex == 0u) {
    uint other = params.slot ^ 1u;
    if (gl_WorkGroupID == uvec3(0u)) {
      depth_range.words[2u * other] = 0xFFFFFFFFu;
      depth_range.words[2u * other + 1u] = 0u;
    }
    if (s_depth_max_bits != 0u) {
      // The nearest pixel has the largest depth value.
      float z_near = view_depth(uintBitsToFloat(s_depth_max_bits));
      float z_far = view_depth(uintBitsToFloat(s_depth_min_bits));
      atomicMin(depth_range.words[2u * params.slot], floatBitsToUint(z_near));
      atomicMax(depth_range.words[2u * params.slot + 1u], floatBitsToUint(z_far));
    }
  }
}
