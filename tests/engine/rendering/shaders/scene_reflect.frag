#version 450
// Reads one word of every shared renderer block, so that reflection lists them all.
#ifdef QX_MULTIVIEW
#extension GL_EXT_multiview : require
#endif
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"
#include "renderer/qx_scene.glsl"

layout(location = 0) out vec4 color;

void main() {
  color = QX_SCENE.view_proj[0] + vec4(QX_SCENE.lights.ambient, QX_SCENE.projection_override.band.x) +
          vec4(qx_lighting._QxFogInput.words[0] + qx_lighting._QxGodRaysInput.words[0] + qx_water_input.words[0] + qx_probes.words[0]);
}
