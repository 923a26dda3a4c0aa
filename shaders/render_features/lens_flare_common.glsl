// Lens flare draw uniforms (548 words as 137 vec4): [0..7] emitter colours (faded), [8..39] per
// element {linear rgb x intensity, rotation (radians)}, [40..71] {position, size x aspect, size,
// glow scale}, [72..103] {edge offset, falloff exponent, shape A, shape B}, [104..135] {shape,
// auto rotate, 0, 0} (as uint bits), [136] {aspect, 0, emitter count, element count}.
QX_UNIFORM(0) uniform _Params { vec4 words[137]; } lf;
