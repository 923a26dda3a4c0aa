#version 450
// One view-space bounding sphere per light slot: a point light's position and |radius|; a light
// with a direction (spot, rect) the sphere of its cone of length R = |radius| about the unit axis a
// with c = cos(outer) ((w - 1) / |direction| for a spot, 0 for a rect's half space):
//   c < 0.70710677: centre position + a R c, radius R sqrt(1 - c^2);
//   otherwise:      centre position + a R / (2c), radius R / (2c);
// stored with the radius negated. A record of radius 0 gives four zeros.
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"

layout(local_size_x = 64) in;

QX_UNIFORM(0) uniform _ClusterLightBoundsParams {
  mat4 view_matrix;
  uint light_count;
  uint pad0, pad1, pad2;
} params;

struct ClusterLight {
  vec4 position_radius;
  vec4 color_intensity;
  vec4 direction_w;
};
QX_BUFFER_RO(0) readonly buffer LightBuf { ClusterLight lights[]; } light_buf;
QX_BUFFER_RW(0) buffer LightBounds { vec4 bounds[]; } light_bounds;

void main() {
  uint i = gl_GlobalInvocationID.x;
  if (i >= params.light_count) return;
  ClusterLight l = light_buf.lights[i];
  float radius = l.position_radius.w;
  if (radius == 0.0) {
    light_bounds.bounds[i] = vec4(0.0);
    return;
  }
  vec3 c = (params.view_matrix * vec4(l.position_radius.xyz, 1.0)).xyz;
  float r = abs(radius);
  float w = l.direction_w.w;
  if (w == 0.0) {
    light_bounds.bounds[i] = vec4(c, r);
    return;
  }
  vec3 d = l.direction_w.xyz;
  float len = sqrt(dot(d, d));
  vec3 a = (params.view_matrix * vec4(d, 0.0)).xyz;
  float alen = sqrt(dot(a, a));
  if (alen > 0.0) a /= alen;
  float cs = (w > 0.0 && len > 0.0) ? (w - 1.0) / len : 0.0;
  float off, rad;
  if (cs < 0.70710677) {
    off = r * cs;
    rad = r * sqrt(1.0 - cs * cs);
  } else {
    off = r / (2.0 * cs);
    rad = off;
  }
  light_bounds.bounds[i] = vec4(c + a * off, -rad);
}
