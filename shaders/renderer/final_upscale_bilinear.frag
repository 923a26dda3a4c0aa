#version 450
// Bilinear spatial upscale of the split result: the four texels around the output pixel's centre
// mixed by its position among them (edges clamped), in the encoded values the split stored.
#include "final_upscale.glsl"

void main() { upscale_write(bilinear(source_position())); }
