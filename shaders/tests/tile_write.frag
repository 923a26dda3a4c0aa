// Stage 0 of a tile pass: a fixed colour into the in-tile surface and a coverage of one half.
#version 450

layout(location = 0) out vec4 color;
layout(location = 1) out float coverage;

void main() {
  color = vec4(0.25, 0.5, 0.75, 1.0);
  coverage = 0.5;
}
