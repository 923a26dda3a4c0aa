// One quad layer over the mirrored eye: two triangles from its four clip-space corners (bottom
// left, bottom right, top right, top left; y up as the projection gives it, which is the GPU
// layer's clip space too), `uv` over the quad's image (0, 0 at its top left).
#version 450
#define QX_NO_BINDLESS
#include "../qx_bindings.glsl"

QX_UNIFORM(0) uniform Corners {
  vec4 corner[4];
} quad;

layout(location = 0) out vec2 uv;

const int order[6] = int[6](0, 1, 2, 0, 2, 3);
const vec2 uvs[4] = vec2[4](vec2(0.0, 1.0), vec2(1.0, 1.0), vec2(1.0, 0.0), vec2(0.0, 0.0));

void main() {
  int k = order[gl_VertexIndex];
  uv = uvs[k];
  vec4 c = quad.corner[k];
  gl_Position = c;
}
