// The program constant's three low bits as red, green and blue.
#version 450

layout(constant_id = 1001) const uint qx_program_constant = 0u;

layout(location = 0) out vec4 target;

void main() {
  target = vec4(float(qx_program_constant & 1u), float((qx_program_constant >> 1) & 1u), float((qx_program_constant >> 2) & 1u), 1.0);
}
