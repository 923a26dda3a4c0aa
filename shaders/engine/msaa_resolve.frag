// The multisampled-colour resolve: the average of the pixel's samples in one layer of the source.
// Reading through the attachment's format, sRGB samples are averaged as linear values.
#version 450

layout(set = 0, binding = 0) uniform sampler2DMSArray qx_source;
layout(push_constant) uniform QxResolve {
  int samples;
  int layer;
} qx_resolve;

layout(location = 0) out vec4 target;

void main() {
  ivec3 at = ivec3(ivec2(gl_FragCoord.xy), qx_resolve.layer);
  vec4 sum = vec4(0.0);
  for (int s = 0; s < qx_resolve.samples; s++) sum += texelFetch(qx_source, at, s);
  target = sum / float(qx_resolve.samples);
}
