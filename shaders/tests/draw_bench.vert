// A small triangle per draw: corners from a read-only buffer, moved by 64 bytes of uniform data.
#version 450
#include "../qx_bindings.glsl"

QX_UNIFORM(0) uniform Draw { vec4 offset; vec4 extra[3]; } draw;
QX_BUFFER_RO(0) readonly buffer Corners { vec4 corners[]; } src;
QX_ROOT_CONSTANTS({ vec4 tint; });

layout(location = 0) out vec2 uv;

void main() {
  vec4 c = src.corners[gl_VertexIndex % 3];
  uv = c.xy;
  gl_Position = vec4(c.xy * 0.05 + draw.offset.xy, 0.5, 1.0);
}
