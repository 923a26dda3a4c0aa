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
#else
#define TAAU_TEX texture2D
#define TAAU_IMG image2D
#define TAAU_AT(p) (p)
#endif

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
