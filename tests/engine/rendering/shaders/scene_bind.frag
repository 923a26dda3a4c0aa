#version 450
// Reads the renderer-bound blocks of a pipeline entry: _SceneParams (b0), _QxLighting (b1) and a
// named block (b4), and writes four of their values.
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"
#include "renderer/qx_scene.glsl"

QX_UNIFORM(4) uniform _TestTint { vec4 tint; } test_tint;

layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 color;

void main() {
  color = vec4(QX_SCENE.lights.directional[0].intensity, uintBitsToFloat(qx_lighting._QxAoInput.words[0].y),
               test_tint.tint.z, float(QX_SCENE.render_width) + QX_SCENE.projection_override.remap.y);
}
