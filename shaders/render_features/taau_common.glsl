// Shared pieces of the temporal upscaler's programs.
//   motion: UV units, the previous place minus the current one (RG of the scene's motion target);
//   depth: reversed Z (1 at the near plane, 0 at the far plane), view distance
//     z = near far / (near + d (far - near));
//   jitter: render pixel i holds the scene at render-space point i + 0.5 - J, J = (jitter_x, jitter_y)
//     in pixels with y down (the blocks carry jitter_x and -jitter_y);
//   luma: Rec. 709 weights; perceptual luma (the prepared colour's alpha) l / (l + a) with a the
//     adapted scene luminance of the exposure buffer, so thresholds follow the exposure.
#ifndef TAAU_COMMON_GLSL
#define TAAU_COMMON_GLSL

// The compute programs' layered twins (TAAU_LAYERED, two views): every texture and storage image
// is an array with one layer per view, addressed at the block's `view`.
#ifdef TAAU_LAYERED
#define TAAU_TEX texture2DArray
#define TAAU_IMG image2DArray
#define TAAU_AT(p) ivec3(p, int(u.view))
#define TAAU_SMP sampler2DArray
#define TAAU_UV(uv) vec3(uv, float(u.view))
#else
#define TAAU_TEX texture2D
#define TAAU_IMG image2D
#define TAAU_AT(p) (p)
#define TAAU_SMP sampler2D
#define TAAU_UV(uv) (uv)
#endif

// The 3 x 3 texels around p of one channel in four gathers, each a 2 x 2 block at the picture's
// corner between texels (a sample point half a texel from every texel's edge, so the block is
// exact); the clamped sampler repeats the edge texels as a clamped fetch would. Entry [j + 1][i + 1]
// is the texel at p + (i, j). A gather's four values are (i0, j1), (i1, j1), (i1, j0), (i0, j0).
#define TAAU_GATHER_3X3(out9, tex, smp, p, size, comp)                                                  \
  {                                                                                                      \
    vec2 inv_size = 1.0 / vec2(size);                                                                    \
    vec4 ga = textureGather(TAAU_SMP(tex, smp), TAAU_UV(vec2(p) * inv_size), comp);                      \
    vec4 gb = textureGather(TAAU_SMP(tex, smp), TAAU_UV(vec2(p + ivec2(1, 1)) * inv_size), comp);        \
    vec4 gc = textureGather(TAAU_SMP(tex, smp), TAAU_UV(vec2(p + ivec2(1, 0)) * inv_size), comp);        \
    vec4 gd = textureGather(TAAU_SMP(tex, smp), TAAU_UV(vec2(p + ivec2(0, 1)) * inv_size), comp);        \
    out9[0][0] = ga.w, out9[0][1] = ga.z, out9[1][0] = ga.x, out9[1][1] = ga.y;                          \
    out9[0][2] = gc.z, out9[1][2] = gb.z, out9[2][1] = gb.x, out9[2][2] = gb.y;                          \
    out9[2][0] = gd.x;                                                                                   \
  }

float taau_luma(vec3 c) { return dot(c, vec3(0.2126, 0.7152, 0.0722)); }

float taau_view_z(float d, float near_plane, float far_plane) {
  return near_plane * far_plane / max(near_plane + d * (far_plane - near_plane), 1e-20);
}

// Disocclusion from the reconstructed previous depth: 1 where the previous frame had, at this
// pixel's previous place, a surface nearer than this one by more than the depth tolerance, which
// widens with the pixel's footprint (fov_factor = sqrt(1 + extent_x^2 + extent_y^2)):
//   occluded = saturate((z - z_prev) / (z tol) - 1), tol = 0.01 fov_factor.
// A previous depth of 0 means nothing of this frame landed there (no evidence: 0).
float taau_disocclusion(float d, float prev_d, float near_plane, float far_plane, float fov_factor) {
  if (prev_d <= 0.0 || d <= 0.0) return 0.0;
  float z = taau_view_z(d, near_plane, far_plane), zp = taau_view_z(prev_d, near_plane, far_plane);
  float tol = 0.01 * fov_factor;
  return clamp((z - zp) / (z * tol) - 1.0, 0.0, 1.0);
}
#endif
