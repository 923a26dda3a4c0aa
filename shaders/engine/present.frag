// The present: the back buffer's render area scaled onto the window's image (or a composition
// surface's placement), read through the buffer's plain view so the stored bytes pass unchanged.
#version 450

layout(set = 0, binding = 0) uniform sampler2D qx_source;
layout(push_constant) uniform QxPresent {
  vec2 dst_origin;  // the placement's corner in the window's pixels
  vec2 dst_size;    // the placement's size
  vec2 src_extent;  // the render area as a fraction of the back buffer
} qx_present;

layout(location = 0) out vec4 target;

void main() {
  vec2 at = (gl_FragCoord.xy - qx_present.dst_origin) / qx_present.dst_size;
  target = texture(qx_source, at * qx_present.src_extent);
}
