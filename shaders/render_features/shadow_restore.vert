// Restores rectangles of the shadow atlas from the static cache: two triangles per instance, instance
// k covering rectangle k of _ShadowRestoreParams (normalised device coordinates x0, y0, x1, y1).
// Vertex v lies at x1 when bit v of 50 is set (vertices 1, 4 and 5), else at x0, and at y1 when bit
// v of 44 is set (vertices 2, 3 and 5), else at y0: the triangles (x0, y0), (x1, y0), (x0, y1) and
// (x0, y1), (x1, y0), (x1, y1).
#version 450
#include "qx_bindings.glsl"

QX_UNIFORM(0) uniform _ShadowRestoreParams { vec4 rects[4]; } qx_restore;

void main() {
  uint v = uint(gl_VertexIndex);
  vec4 r = qx_restore.rects[min(uint(gl_InstanceIndex), 3u)];
  gl_Position = vec4(((50u >> v) & 1u) != 0u ? r.z : r.x, ((44u >> v) & 1u) != 0u ? r.w : r.y, 0.0, 1.0);
}
