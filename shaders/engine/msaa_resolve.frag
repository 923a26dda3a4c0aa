// The multisampled-colour resolve: the average of the pixel's samples in one layer of the source.
// Reading through the attachment's format, sRGB samples are averaged as linear values.
#version 450

layout(set = 0, binding = 0) uniform sampler2DMSArray qx_source;
// The source's sample count as the pipeline fixes it (0: the push constant's).
layout(constant_id = 0) const int qx_fixed_samples = 0;
layout(push_constant) uniform QxResolve {
  int samples;
  int layer;
} qx_resolve;

layout(location = 0) out vec4 target;

void main() {
  ivec3 at = ivec3(ivec2(gl_FragCoord.xy), qx_resolve.layer);
  int samples = qx_fixed_samples > 0 ? qx_fixed_samples : qx_resolve.samples;
  vec4 sum = vec4(0.0);
  for (int s = 0; s < samples; s++) sum += texelFetch(qx_source, at, s);
  target = sum / float(samples);
}
