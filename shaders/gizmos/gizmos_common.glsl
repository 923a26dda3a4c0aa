// What the gizmo programs share: the view block of the line and triangle programs and the
// clipping of a segment against the near plane.
#ifndef GIZMOS_COMMON_GLSL
#define GIZMOS_COMMON_GLSL
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"

#ifdef QX_MULTIVIEW
#extension GL_EXT_multiview : require
#define GIZMO_VIEW gl_ViewIndex
#else
#define GIZMO_VIEW 0
#endif

// Pulls the end of a segment that lies behind the eye onto the near side (clip w > epsilon), so
// a line crossing the camera plane keeps its visible part.
void gizmo_clip_near(inout vec4 a, inout vec4 b) {
  const float eps = 1e-4;
  if (a.w < eps && b.w >= eps) a = mix(a, b, (eps - a.w) / (b.w - a.w));
  else if (b.w < eps && a.w >= eps) b = mix(b, a, (eps - b.w) / (a.w - b.w));
}
#endif
