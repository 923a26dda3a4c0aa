// Clears a damage rectangle of a UI layer to transparent black (drawn without blending).
#version 450
layout(location = 0) out vec4 target;
void main() { target = vec4(0.0); }
