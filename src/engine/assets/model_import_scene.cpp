// Node transforms, decomposition, the import scale, static-mesh baking and the node array.
#include "engine/assets/model_import_scene.h"

#include <math.h>
#include <smmintrin.h>
#include <string.h>

#include "engine/assets/asset_blobs.h"
#include "lib/base/base_arena.h"
#include "lib/formats/formats_blob.h"
#include "lib/gltf/gltf.h"
#include "os/core/os_log.h"

// Turns glTF node transforms into matrices, and writes them either into vertex data or into the
// node array of the model blob. Matrices are column-major with the translation in elements 12 to
// 14, and quaternions are stored x, y, z, w. World matrices come from climbing parent links and
// multiplying local matrices on the left. import_apply_scale, import_transform_primitive and
// import_bake_static_meshes edit the document in place, so a repeated call applies the change
// again. The bake leaves out skinned meshes and those that import_mesh_attachment finds below a
// joint.
#define ACH "assets"

// ---- matrix arithmetic ---------------------------------------------------------------------------

void mat4_identity(f32 out[16]) {
  memset(out, 0, 64);
  out[0] = out[5] = out[10] = out[15] = 1.0f;
}

// Computes a * b, which applies b first: with a moving x by 1 and b doubling it, x = 3 becomes 7.
// The product is built in a temporary because callers pass the same matrix as input and output.
void mat4_mul(f32 out[16], const f32 a[16], const f32 b[16]) {
  f32 r[16];
  for (u32 c = 0; c < 4; c++)
    for (u32 row = 0; row < 4; row++) {
      f32 s = 0;
      for (u32 k = 0; k < 4; k++) s += a[k * 4 + row] * b[c * 4 + k];
      r[c * 4 + row] = s;
    }
  memcpy(out, r, 64);
}

// Builds the adjugate from cofactors and divides it by the determinant. The result goes to a local
// array first, so out may be the same matrix as m. A determinant of exactly 0 gives an all-zero
// matrix, which the caller can tell from a real inverse.
void mat4_inverse(f32 out[16], const f32 m[16]) {
  f32 inv[16];
  inv[0] = m[5] * m[10] * m[15] - m[5] * m[11] * m[14] - m[9] * m[6] * m[15] + m[9] * m[7] * m[14] +
           m[13] * m[6] * m[11] - m[13] * m[7] * m[10];
  inv[4] = -m[4] * m[10] * m[15] + m[4] * m[11] * m[14] + m[8] * m[6] * m[15] - m[8] * m[7] * m[14] -
           m[12] * m[6] * m[11] + m[12] * m[7] * m[10];
  inv[8] = m[4] * m[9] * m[15] - m[4] * m[11] * m[13] - m[8] * m[5] * m[15] + m[8] * m[7] * m[13] +
           m[12] * m[5] * m[11] - m[12] * m[7] * m[9];
  inv[12] = -m[4] * m[9] * m[14] + m[4] * m[10] * m[13] + m[8] * m[5] * m[14] - m[8] * m[6] * m[13] -
            m[12] * m[5] * m[10] + m[12] * m[6] * m[9];
  inv[1] = -m[1] * m[10] * m[15] + m[1] * m[11] * m[14] + m[9] * m[2] * m[15] - m[9] * m[3] * m[14] -
           m[13] * m[2] * m[11] + m[13] * m[3] * m[10];
  inv[5] = m[0] * m[10] * m[15] - m[0] * m[11] * m[14] - m[8] * m[2] * m[15] + m[8] * m[3] * m[14] +
           m[12] * m[2] * m[11] - m[12] * m[3] * m[10];
  inv[9] = -m[0] * m[9] * m[15] + m[0] * m[11] * m[13] + m[8] * m[1] * m[15] - m[8] * m[3] * m[13] -
           m[12] * m[1] * m[11] + m[12] * m[3] * m[9];
  inv[13] = m[0] * m[9] * m[14] - m[0] * m[10] * m[13] - m[8] * m[1] * m[14] + m[8] * m[2] * m[13] +
            m[12] * m[1] * m[10] - m[12] * m[2] * m[9];
  inv[2] = m[1] * m[6] * m[15] - m[1] * m[7] * m[14] - m[5] * m[2] * m[15] + m[5] * m[3] * m[14] +
           m[13] * m[2] * m[7] - m[13] * m[3] * m[6];
  inv[6] = -m[0] * m[6] * m[15] + m[0] * m[7] * m[14] + m[4] * m[2] * m[15] - m[4] * m[3] * m[14] -
           m[12] * m[2] * m[7] + m[12] * m[3] * m[6];
  inv[10] = m[0] * m[5] * m[15] - m[0] * m[7] * m[13] - m[4] * m[1] * m[15] + m[4] * m[3] * m[13] +
            m[12] * m[1] * m[7] - m[12] * m[3] * m[5];
  inv[14] = -m[0] * m[5] * m[14] + m[0] * m[6] * m[13] + m[4] * m[1] * m[14] - m[4] * m[2] * m[13] -
            m[12] * m[1] * m[6] + m[12] * m[2] * m[5];
  inv[3] = -m[1] * m[6] * m[11] + m[1] * m[7] * m[10] + m[5] * m[2] * m[11] - m[5] * m[3] * m[10] -
           m[9] * m[2] * m[7] + m[9] * m[3] * m[6];
  inv[7] = m[0] * m[6] * m[11] - m[0] * m[7] * m[10] - m[4] * m[2] * m[11] + m[4] * m[3] * m[10] +
           m[8] * m[2] * m[7] - m[8] * m[3] * m[6];
  inv[11] = -m[0] * m[5] * m[11] + m[0] * m[7] * m[9] + m[4] * m[1] * m[11] - m[4] * m[3] * m[9] -
            m[8] * m[1] * m[7] + m[8] * m[3] * m[5];
  inv[15] = m[0] * m[5] * m[10] - m[0] * m[6] * m[9] - m[4] * m[1] * m[10] + m[4] * m[2] * m[9] +
            m[8] * m[1] * m[6] - m[8] * m[2] * m[5];
  f32 det = m[0] * inv[0] + m[1] * inv[4] + m[2] * inv[8] + m[3] * inv[12];
  if (det == 0.0f) {
    memset(out, 0, 64);
    return;
  }
  f32 r = 1.0f / det;
  for (u32 i = 0; i < 16; i++) out[i] = inv[i] * r;
}

// Splits the upper 3x3 part into column lengths and unit columns. Any shear stays in the columns,
// which are then not perpendicular. A column of length 0 is stored as zeros instead of being
// divided.
void mat4_scale_columns(const f32 m[16], f32 scale[3], f32 columns[9]) {
  for (u32 c = 0; c < 3; c++) {
    const f32* col = m + c * 4;
    f32 len = sqrtf(col[0] * col[0] + col[1] * col[1] + col[2] * col[2]);
    scale[c] = len;
    for (u32 k = 0; k < 3; k++) columns[c * 3 + k] = len > 0 ? col[k] / len : 0.0f;
  }
  const f32* a = columns;
  const f32* b = columns + 3;
  const f32* c = columns + 6;
  f32 det = a[0] * (b[1] * c[2] - b[2] * c[1]) - b[0] * (a[1] * c[2] - a[2] * c[1]) + c[0] * (a[1] * b[2] - a[2] * b[1]);
  // A negative determinant means mirroring, which no quaternion can express. Negating all columns
  // and all scales keeps their products and makes the determinant positive: scale (-2, 3, 4) comes
  // out as (-2, -3, -4) with columns (1,0,0), (0,-1,0), (0,0,-1). The product of the scales is
  // then negative, which the bake uses to detect mirroring.
  if (det < 0) {
    for (u32 i = 0; i < 9; i++) columns[i] = -columns[i];
    for (u32 i = 0; i < 3; i++) scale[i] = -scale[i];
  }
}

// Expects unit, perpendicular columns with a positive determinant, as mat4_scale_columns delivers
// for a matrix without shear or zero columns. Each branch takes a large component from a square
// root and derives the others by division, which avoids dividing by a value near 0.
void mat3_to_quat(const f32 col[9], f32 q[4]) {
  // m(row, column) = col[column * 3 + row]
  f32 m00 = col[0], m11 = col[4], m22 = col[8];
  f32 m01 = col[3], m10 = col[1], m02 = col[6], m20 = col[2], m12 = col[7], m21 = col[5];
  f32 trace = m00 + m11 + m22;
  // A quarter turn about z has trace 1, so w = 0.5 * sqrt(2) = 0.7071 and r = 0.3536; with m10 -
  // m01 = 2, z becomes 0.7071.
  if (trace >= 0) {
    f32 w = 0.5f * sqrtf(trace + 1.0f);
    f32 r = 0.25f / w;
    q[0] = (m21 - m12) * r;
    q[1] = (m02 - m20) * r;
    q[2] = (m10 - m01) * r;
    q[3] = w;
  } else if (m00 >= m11 && m00 >= m22) {
    f32 x = 0.5f * sqrtf(1.0f + m00 - m11 - m22);
    f32 r = 0.25f / x;
    q[0] = x;
    q[1] = (m01 + m10) * r;
    q[2] = (m02 + m20) * r;
    q[3] = (m21 - m12) * r;
  } else if (m11 >= m22) {
    f32 y = 0.5f * sqrtf(1.0f + m11 - m00 - m22);
    f32 r = 0.25f / y;
    q[0] = (m01 + m10) * r;
    q[1] = y;
    q[2] = (m12 + m21) * r;
    q[3] = (m02 - m20) * r;
  } else {
    f32 z = 0.5f * sqrtf(1.0f + m22 - m00 - m11);
    f32 r = 0.25f / z;
    q[0] = (m02 + m20) * r;
    q[1] = (m12 + m21) * r;
    q[2] = z;
    q[3] = (m10 - m01) * r;
  }
}

void mat4_decompose(const f32 m[16], f32 translation[3], f32 rotation[4], f32 scale[3]) {
  f32 cols[9];
  mat4_scale_columns(m, scale, cols);
  translation[0] = m[12], translation[1] = m[13], translation[2] = m[14];
  mat3_to_quat(cols, rotation);
}

// The tolerance grows with the largest element of either matrix but does not drop below 1e-4. With
// a translation of 100, elements may differ by 0.01.
bool mat4_approx_equal(const f32 a[16], const f32 b[16]) {
  f32 mx = 1.0f, d = 0.0f;
  for (u32 i = 0; i < 16; i++) {
    mx = fmaxf(mx, fmaxf(fabsf(a[i]), fabsf(b[i])));
    d = fmaxf(d, fabsf(a[i] - b[i]));
  }
  return d <= 1e-4f * mx;
}

// ---- nodes ---------------------------------------------------------------------------------------

void gltf_node_local_matrix(const GltfNode* node, f32 out[16]) {
  if (node->has_matrix) {
    memcpy(out, node->matrix, 64);
    return;
  }
  f32 x = node->rotation[0], y = node->rotation[1], z = node->rotation[2], w = node->rotation[3];
  f32 len = sqrtf(x * x + y * y + z * z + w * w);
  // A slightly non-unit quaternion from an exporter is normalised, so it stays a pure rotation.
  f32 s = 0.0f;
  // With s left at 0 the rotation terms vanish, so an all-zero quaternion gives just scale and
  // translation. Otherwise s is the factor 2 of the usual quaternion-to-matrix formula.
  if (len > 0 && isfinite(len)) {
    x /= len, y /= len, z /= len, w /= len;
    s = 2.0f;
  }
  f32 sx = node->scale[0], sy = node->scale[1], sz = node->scale[2];
  out[0] = sx * (1 - s * y * y - s * z * z);
  out[1] = sx * (s * x * y + s * w * z);
  out[2] = sx * (s * x * z - s * w * y);
  out[3] = 0;
  out[4] = sy * (s * x * y - s * w * z);
  out[5] = sy * (1 - s * x * x - s * z * z);
  out[6] = sy * (s * y * z + s * w * x);
  out[7] = 0;
  out[8] = sz * (s * x * z + s * w * y);
  out[9] = sz * (s * y * z - s * w * x);
  out[10] = sz * (1 - s * x * x - s * y * y);
  out[11] = 0;
  out[12] = node->translation[0], out[13] = node->translation[1], out[14] = node->translation[2];
  out[15] = 1;
}

// Starts from the node's own matrix and multiplies each ancestor on the left, so the root's
// transform is applied last. The step limit ends the walk when parent links form a loop, and an
// out-of-range parent index ends it as well.
void gltf_node_world_matrix(const GltfDocument* doc, u32 node, f32 out[16]) {
  gltf_node_local_matrix(&doc->nodes[node], out);
  i32 p = doc->nodes[node].parent;
  for (u32 steps = 0; p >= 0 && (u32)p < doc->node_count && steps <= doc->node_count; steps++) {
    f32 l[16];
    gltf_node_local_matrix(&doc->nodes[p], l);
    mat4_mul(out, l, out);
    p = doc->nodes[p].parent;
  }
}

// ---- primitives ----------------------------------------------------------------------------------

namespace {

void xform_point(const f32 m[16], f32* p) {
  f32 x = p[0], y = p[1], z = p[2];
  p[0] = m[0] * x + m[4] * y + m[8] * z + m[12];
  p[1] = m[1] * x + m[5] * y + m[9] * z + m[13];
  p[2] = m[2] * x + m[6] * y + m[10] * z + m[14];
}

// Leaves out the translation, as directions and morph deltas require: a delta is the difference of
// two points, in which a shift cancels out.
void xform_dir(const f32 m[16], f32* p) {
  f32 x = p[0], y = p[1], z = p[2];
  p[0] = m[0] * x + m[4] * y + m[8] * z;
  p[1] = m[1] * x + m[5] * y + m[9] * z;
  p[2] = m[2] * x + m[6] * y + m[10] * z;
}

void normalize3(f32* v) {
  f32 len = sqrtf(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  if (len > 0) v[0] /= len, v[1] /= len, v[2] /= len;
}

// Σ (dᵢ / sᵢ) · rᵢ: the inverse transpose of a scaled rotation applied to a direction.
void xform_normal(const f32 cols[9], const f32 rs[3], f32* v) {
  // rs holds the reciprocal scales. Under mirroring both rs and the columns carry the flipped
  // sign, so the two cancel and the normal comes out the same as without the flip.
  f32 d[3] = {v[0] * rs[0], v[1] * rs[1], v[2] * rs[2]};
  for (u32 k = 0; k < 3; k++) v[k] = d[0] * cols[k] + d[1] * cols[3 + k] + d[2] * cols[6 + k];
}

bool primitive_has_joints(const GltfPrimitive* p) { return p->joint_count != 0 && p->joints0; }

// The static-mesh bake's loops: the same operations as xform_point, xform_normal + normalize3 and
// xform_dir + normalize3 vertex by vertex, with the matrix held in locals (the vertex stores could
// alias it, so it would otherwise be loaded again for every vertex) and each result stored once.
// Four vertices at a time go through the same operations in the same order (each lane of a
// vector instruction rounds as the scalar one does), read and written as three vectors of packed
// x, y, z and turned into one vector per coordinate and back.
inline void xyz4_load(const f32* p, __m128* x, __m128* y, __m128* z) {
  // Reads exactly 12 floats, so at least four whole vertices must remain at p. For x, the inner
  // shuffle gathers x2 and x3 from b and c, and the outer one puts x0 and x1 from a before them.
  const __m128 a = _mm_loadu_ps(p), b = _mm_loadu_ps(p + 4), c = _mm_loadu_ps(p + 8);  // x0y0z0x1 y1z1x2y2 z2x3y3z3
  *x = _mm_shuffle_ps(a, _mm_shuffle_ps(b, c, _MM_SHUFFLE(1, 1, 2, 2)), _MM_SHUFFLE(2, 0, 3, 0));
  *y = _mm_shuffle_ps(_mm_shuffle_ps(a, b, _MM_SHUFFLE(0, 0, 1, 1)), _mm_shuffle_ps(b, c, _MM_SHUFFLE(2, 2, 3, 3)),
                      _MM_SHUFFLE(2, 0, 2, 0));
  *z = _mm_shuffle_ps(_mm_shuffle_ps(a, b, _MM_SHUFFLE(1, 1, 2, 2)), c, _MM_SHUFFLE(3, 0, 2, 0));
}

inline void xyz4_store(f32* p, __m128 x, __m128 y, __m128 z) {
  // Rebuilds the packed layout that xyz4_load took apart: a holds x0 y0 z0 x1, b holds y1 z1 x2 y2
  // and c holds z2 x3 y3 z3.
  const __m128 a = _mm_shuffle_ps(_mm_shuffle_ps(x, y, _MM_SHUFFLE(0, 0, 0, 0)), _mm_shuffle_ps(z, x, _MM_SHUFFLE(1, 1, 0, 0)),
                                  _MM_SHUFFLE(2, 0, 2, 0));
  const __m128 b = _mm_shuffle_ps(_mm_shuffle_ps(y, z, _MM_SHUFFLE(1, 1, 1, 1)), _mm_shuffle_ps(x, y, _MM_SHUFFLE(2, 2, 2, 2)),
                                  _MM_SHUFFLE(2, 0, 2, 0));
  const __m128 c = _mm_shuffle_ps(_mm_shuffle_ps(z, x, _MM_SHUFFLE(3, 3, 2, 2)), _mm_shuffle_ps(y, z, _MM_SHUFFLE(3, 3, 3, 3)),
                                  _MM_SHUFFLE(2, 0, 2, 0));
  _mm_storeu_ps(p, a);
  _mm_storeu_ps(p + 4, b);
  _mm_storeu_ps(p + 8, c);
}

void bake_points(const f32 m[16], f32* p, u32 count) {
  const f32 m0 = m[0], m1 = m[1], m2 = m[2], m4 = m[4], m5 = m[5], m6 = m[6];
  const f32 m8 = m[8], m9 = m[9], m10 = m[10], m12 = m[12], m13 = m[13], m14 = m[14];
  u32 v = 0;
  // Groups of four run first and the scalar loop finishes the rest: 10 vertices make groups at 0
  // and 4, then 8 and 9 singly. The sums are grouped as in the scalar lines, so a vertex's result
  // does not depend on which loop handles it.
  for (; v + 4 <= count; v += 4, p += 12) {
    __m128 x, y, z;
    xyz4_load(p, &x, &y, &z);
    const __m128 ox = _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_set1_ps(m0), x), _mm_mul_ps(_mm_set1_ps(m4), y)),
                                            _mm_mul_ps(_mm_set1_ps(m8), z)), _mm_set1_ps(m12));
    const __m128 oy = _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_set1_ps(m1), x), _mm_mul_ps(_mm_set1_ps(m5), y)),
                                            _mm_mul_ps(_mm_set1_ps(m9), z)), _mm_set1_ps(m13));
    const __m128 oz = _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_set1_ps(m2), x), _mm_mul_ps(_mm_set1_ps(m6), y)),
                                            _mm_mul_ps(_mm_set1_ps(m10), z)), _mm_set1_ps(m14));
    xyz4_store(p, ox, oy, oz);
  }
  for (; v < count; v++, p += 3) {
    const f32 x = p[0], y = p[1], z = p[2];
    p[0] = m0 * x + m4 * y + m8 * z + m12;
    p[1] = m1 * x + m5 * y + m9 * z + m13;
    p[2] = m2 * x + m6 * y + m10 * z + m14;
  }
}

// Divides by the scale before rotating, then normalises. With scale (2, 1, 1) and no rotation, the
// normal (0.707, 0.707, 0) becomes (0.354, 0.707, 0) and then (0.447, 0.894, 0), perpendicular to
// the stretched surface.
void bake_normals(const f32 cols[9], const f32 rs[3], f32* n, u32 count) {
  const f32 c0 = cols[0], c1 = cols[1], c2 = cols[2], c3 = cols[3], c4 = cols[4], c5 = cols[5];
  const f32 c6 = cols[6], c7 = cols[7], c8 = cols[8], r0 = rs[0], r1 = rs[1], r2 = rs[2];
  u32 v = 0;
  for (; v + 4 <= count; v += 4, n += 12) {
    __m128 nx, ny, nz;
    xyz4_load(n, &nx, &ny, &nz);
    const __m128 d0 = _mm_mul_ps(nx, _mm_set1_ps(r0)), d1 = _mm_mul_ps(ny, _mm_set1_ps(r1)), d2 = _mm_mul_ps(nz, _mm_set1_ps(r2));
    __m128 x = _mm_add_ps(_mm_add_ps(_mm_mul_ps(d0, _mm_set1_ps(c0)), _mm_mul_ps(d1, _mm_set1_ps(c3))), _mm_mul_ps(d2, _mm_set1_ps(c6)));
    __m128 y = _mm_add_ps(_mm_add_ps(_mm_mul_ps(d0, _mm_set1_ps(c1)), _mm_mul_ps(d1, _mm_set1_ps(c4))), _mm_mul_ps(d2, _mm_set1_ps(c7)));
    __m128 z = _mm_add_ps(_mm_add_ps(_mm_mul_ps(d0, _mm_set1_ps(c2)), _mm_mul_ps(d1, _mm_set1_ps(c5))), _mm_mul_ps(d2, _mm_set1_ps(c8)));
    const __m128 len = _mm_sqrt_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(x, x), _mm_mul_ps(y, y)), _mm_mul_ps(z, z)));
    const __m128 positive = _mm_cmpgt_ps(len, _mm_setzero_ps());  // false for zero and NaN, as len > 0
    // The division runs in all four lanes, even where the length is 0; the blend then keeps the
    // undivided value in those lanes, so a zero normal stays zero instead of turning into NaN.
    x = _mm_blendv_ps(x, _mm_div_ps(x, len), positive);
    y = _mm_blendv_ps(y, _mm_div_ps(y, len), positive);
    z = _mm_blendv_ps(z, _mm_div_ps(z, len), positive);
    xyz4_store(n, x, y, z);
  }
  for (; v < count; v++, n += 3) {
    const f32 d0 = n[0] * r0, d1 = n[1] * r1, d2 = n[2] * r2;
    f32 x = d0 * c0 + d1 * c3 + d2 * c6;
    f32 y = d0 * c1 + d1 * c4 + d2 * c7;
    f32 z = d0 * c2 + d1 * c5 + d2 * c8;
    const f32 len = sqrtf(x * x + y * y + z * z);
    if (len > 0) x /= len, y /= len, z /= len;
    n[0] = x, n[1] = y, n[2] = z;
  }
}

// Tangents lie in the surface, so they go through the matrix itself and not through its inverse
// transpose. The stride is four floats, and the fourth stays as stored.
void bake_tangents(const f32 m[16], f32* t, u32 count) {
  const f32 m0 = m[0], m1 = m[1], m2 = m[2], m4 = m[4], m5 = m[5], m6 = m[6], m8 = m[8], m9 = m[9], m10 = m[10];
  for (u32 v = 0; v < count; v++, t += 4) {
    const f32 a = t[0], b = t[1], c = t[2];
    f32 x = m0 * a + m4 * b + m8 * c;
    f32 y = m1 * a + m5 * b + m9 * c;
    f32 z = m2 * a + m6 * b + m10 * c;
    const f32 len = sqrtf(x * x + y * y + z * z);
    if (len > 0) x /= len, y /= len, z /= len;
    t[0] = x, t[1] = y, t[2] = z;
  }
}

}  // namespace

// Applies one matrix to a primitive's vertices and morph targets. Normals go through the matrix
// itself, which keeps them perpendicular to the surface under rotation and uniform scale; index
// order is not touched.
void import_transform_primitive(GltfPrimitive* prim, const f32 m[16]) {
  u32 n = prim->vertex_count;
  // count is in floats, and the test admits whole vertices only: with 7 floats, vertices 0 and 1
  // are transformed and the seventh float is left alone. A stream with count 0 is passed over.
  for (u32 v = 0; v < n && v * 3 + 2 < prim->position.count; v++) xform_point(m, prim->position.data + v * 3);
  for (u32 v = 0; v < n && v * 3 + 2 < prim->normal.count; v++) {
    xform_dir(m, prim->normal.data + v * 3);
    normalize3(prim->normal.data + v * 3);
  }
  for (u32 v = 0; v < n && v * 4 + 3 < prim->tangent.count; v++) {
    xform_dir(m, prim->tangent.data + v * 4);
    normalize3(prim->tangent.data + v * 4);
  }
  for (u32 t = 0; t < prim->target_count; t++) {
    GltfFloats* s[3] = {&prim->targets[t].position, &prim->targets[t].normal, &prim->targets[t].tangent};
    for (u32 k = 0; k < 3; k++)
      for (u32 v = 0; v * 3 + 2 < s[k]->count; v++) xform_dir(m, s[k]->data + v * 3);
  }
}

void import_apply_scale(GltfDocument* doc, f32 scale) {
  // Written as a negated comparison so that NaN is turned away together with zero and negative
  // scales.
  if (!(scale > 0) || scale == 1.0f) return;
  for (u32 i = 0; i < doc->mesh_count; i++)
    for (u32 j = 0; j < doc->meshes[i].primitive_count; j++) {
      GltfPrimitive* p = &doc->meshes[i].primitives[j];
      for (u32 k = 0; k < p->position.count; k++) p->position.data[k] *= scale;
      for (u32 t = 0; t < p->target_count; t++)
        for (u32 k = 0; k < p->targets[t].position.count; k++) p->targets[t].position.data[k] *= scale;
    }
  for (u32 i = 0; i < doc->node_count; i++) {
    GltfNode* n = &doc->nodes[i];
    // Rotations and node scales stay as they are, since a uniform scale needs just the
    // translations multiplied. A node given as a matrix holds its translation in elements 12 to
    // 14.
    f32* t = n->has_matrix ? n->matrix + 12 : n->translation;
    for (u32 k = 0; k < 3; k++) t[k] *= scale;
  }
  for (u32 s = 0; s < doc->skin_count; s++) {
    GltfSkin* skin = &doc->skins[s];
    // Inverse bind matrices must follow the vertices: R * (s * v) + s * t equals s * (R * v + t),
    // so scaling their translation alone keeps the skinned pose in proportion.
    for (u32 m = 0; m < skin->inverse_bind_count; m++)
      for (u32 k = 12; k < 15; k++) skin->inverse_bind_matrices[m * 16 + k] *= scale;
  }
}

// Returns the lowest-numbered node that uses the mesh, or -1 when none does. Further users cause a
// warning, because vertex data can be baked for a single placement.
i32 import_mesh_node(const GltfDocument* doc, u32 mesh) {
  i32 first = -1;
  bool several = false;
  for (u32 i = 0; i < doc->node_count; i++) {
    if (doc->nodes[i].mesh != mesh) continue;
    if (first < 0) first = (i32)i;
    else several = true;
  }
  if (several) LOG_WARN(ACH, "glb: mesh % is referenced by several nodes; joint attachment uses node % only", mesh, first);
  return first;
}

// Looks for the nearest ancestor of the mesh's node that is a joint of the first skin, and returns
// its joint index with the transform from mesh space to that joint's space. The outputs are
// written only on success. A mesh whose node has a skin, or is itself a joint, gives false.
bool import_mesh_attachment(const GltfDocument* doc, u32 mesh, u32* out_joint, f32 out_matrix[16]) {
  if (!doc->skin_count || !doc->node_count) return false;
  i32 node = import_mesh_node(doc, mesh);
  if (node < 0 || doc->nodes[node].skin != GLTF_NONE) return false;
  const GltfSkin* skin = &doc->skins[0];
  f32 m[16];
  mat4_identity(m);
  i32 cur = node;
  for (u32 steps = 0; steps < doc->node_count && cur >= 0 && (u32)cur < doc->node_count; steps++) {
    // The joint test comes before the multiplication, so the joint's own local matrix stays out of
    // the result. For joint, then A, then the mesh node M, the matrix is local(A) * local(M).
    for (u32 j = 0; j < skin->joint_count; j++) {
      if (skin->joints[j] != (u32)cur) continue;
      if (cur == node) return false;
      *out_joint = j;
      memcpy(out_matrix, m, 64);
      return true;
    }
    f32 l[16];
    gltf_node_local_matrix(&doc->nodes[cur], l);
    mat4_mul(m, l, m);
    cur = doc->nodes[cur].parent;
  }
  return false;
}

void import_bake_static_meshes(GltfDocument* doc) {
  for (u32 mi = 0; mi < doc->mesh_count; mi++) {
    GltfMesh* mesh = &doc->meshes[mi];
    bool skinned = false;
    // One primitive with joints is enough to leave the whole mesh alone, since skinning places
    // those vertices through the joints.
    for (u32 p = 0; p < mesh->primitive_count; p++) skinned |= primitive_has_joints(&mesh->primitives[p]);
    if (skinned) continue;
    u32 joint;
    f32 attach[16];
    // A mesh that follows a joint has to stay in its own space; with the world transform baked in,
    // the attachment matrix would be applied on top of it.
    if (import_mesh_attachment(doc, mi, &joint, attach)) continue;
    i32 node = import_mesh_node(doc, mi);
    if (node < 0) continue;
    f32 w[16], s[3], cols[9];
    gltf_node_world_matrix(doc, (u32)node, w);
    mat4_scale_columns(w, s, cols);
    bool identity = fabsf(w[12]) < 1e-6f && fabsf(w[13]) < 1e-6f && fabsf(w[14]) < 1e-6f;
    // Checking the diagonal is enough because the columns have unit length: an entry near 1 leaves
    // almost nothing for the other two. Skipping such meshes leaves their vertex data bit for bit
    // unchanged.
    for (u32 k = 0; k < 3; k++) identity = identity && fabsf(s[k] - 1.0f) < 1e-6f && fabsf(cols[k * 4] - 1.0f) < 1e-6f;
    if (identity) continue;
    bool mirror = s[0] * s[1] * s[2] < 0;
    f32 rs[3];
    // An axis flattened to scale 0 gets reciprocal 0, which keeps infinities out of the normals.
    for (u32 k = 0; k < 3; k++) rs[k] = s[k] != 0 ? 1.0f / s[k] : 0.0f;
    for (u32 pi = 0; pi < mesh->primitive_count; pi++) {
      GltfPrimitive* p = &mesh->primitives[pi];
      bake_points(w, p->position.data, p->position.count / 3);
      bake_normals(cols, rs, p->normal.data, p->normal.count / 3);
      bake_tangents(w, p->tangent.data, p->tangent.count / 4);
      for (u32 t = 0; t < p->target_count; t++) {
        GltfMorphTarget* mt = &p->targets[t];
        // Morph entries are differences added to the base vertex, so they take no translation and
        // are not brought to unit length.
        for (u32 v = 0; v * 3 + 2 < mt->position.count; v++) xform_dir(w, mt->position.data + v * 3);
        for (u32 v = 0; v * 3 + 2 < mt->normal.count; v++) xform_normal(cols, rs, mt->normal.data + v * 3);
        for (u32 v = 0; v * 3 + 2 < mt->tangent.count; v++) xform_dir(w, mt->tangent.data + v * 3);
      }
      // Mirroring reverses the winding, so triangle (0, 1, 2) becomes (0, 2, 1) to keep its front
      // side. The indices must already form a triangle list, because swapping inside strip indices
      // would join the wrong corners.
      if (mirror && p->index_count > 2 && p->indices) {
        u32 tris = p->index_count / 3;
        for (u32 t = 0; t < tris; t++) {
          if (p->indices_32bit) {
            u32* ix = (u32*)p->indices + 3 * t;
            u32 tmp = ix[1];
            ix[1] = ix[2], ix[2] = tmp;
          } else {
            u16* ix = (u16*)p->indices + 3 * t;
            u16 tmp = ix[1];
            ix[1] = ix[2], ix[2] = tmp;
          }
        }
      }
    }
  }
}

void import_blob_string(BlobBuilder* builder, StringBlob* field, const char* text) {
  // Null text is stored as an empty field explicitly, because strlen must not be given a null
  // pointer.
  if (!text) {
    field->offset = 0, field->len = 0;
    return;
  }
  blob_builder_string(builder, field, text, (u32)strlen(text));
}

void import_write_model_nodes(BlobBuilder* builder, ModelBlobAsset* model, const GltfDocument* doc,
                              const i32* mesh_remap, u32 joint_count, Allocator* scratch) {
  u32 n = doc->node_count;
  // Entries are only ever set to 1, so this array has to start out zeroed, while joint_of is
  // filled with -1 below because 0 is a valid joint. The extra element keeps the request above
  // zero bytes when there are no nodes.
  u8* is_joint = (u8*)scratch->alloc(scratch->ctx, n + 1, 16, 1);
  i32* joint_of = (i32*)scratch->alloc(scratch->ctx, ((u64)n + 1) * 4, 16, 0);
  for (u32 i = 0; i < n; i++) joint_of[i] = -1;
  // Joints of every skin are marked here, but joint numbers come from the first skin alone,
  // limited to joint_count. A joint that belongs just to a later skin is thus flagged yet cannot
  // serve as an attachment.
  for (u32 s = 0; s < doc->skin_count; s++)
    for (u32 j = 0; j < doc->skins[s].joint_count; j++)
      if (doc->skins[s].joints[j] < n) is_joint[doc->skins[s].joints[j]] = 1;
  if (doc->skin_count)
    for (u32 j = 0; j < joint_count && j < doc->skins[0].joint_count; j++) {
      u32 node = doc->skins[0].joints[j];
      // If the skin lists a node twice, the first position wins.
      if (node < n && joint_of[node] < 0) joint_of[node] = (i32)j;
    }
  ModelNodeBlobAsset* out = nullptr;
  // Rows are filled while names and extras are being added to the same builder, so this relies on
  // earlier allocations staying where they are.
  if (n) out = (ModelNodeBlobAsset*)blob_builder_alloc(builder, n * (u32)sizeof(ModelNodeBlobAsset), 4);
  model->nodes.type_size = sizeof(ModelNodeBlobAsset);
  model->nodes.typehash = reflect_typehash("ModelNodeBlobAsset");
  model->nodes.size = n * (u32)sizeof(ModelNodeBlobAsset);
  if (n) blob_builder_record(builder, &model->nodes.offset, out);
  for (u32 j = 0; j < n; j++) {
    const GltfNode* node = &doc->nodes[j];
    ModelNodeBlobAsset* r = &out[j];
    r->parent = node->parent;
    r->mesh = 0xFFFFFFFFu;
    if (node->mesh < doc->mesh_count && mesh_remap && mesh_remap[node->mesh] >= 0) r->mesh = (u32)mesh_remap[node->mesh];
    // Bit 2 reflects the glTF node, not the remap: a node whose mesh was dropped has the flag set
    // while its mesh field holds 0xFFFFFFFF.
    r->flags = (is_joint[j] ? 1u : 0u) | (node->mesh != GLTF_NONE ? 2u : 0u);
    f32 m[16];
    gltf_node_local_matrix(node, m);
    mat4_decompose(m, r->local_position, r->local_rotation, r->local_scale);
    gltf_node_world_matrix(doc, j, m);
    mat4_decompose(m, r->model_position, r->model_rotation, r->model_scale);
    import_blob_string(builder, &r->name, node->name);
    import_blob_string(builder, &r->extras, node->extras);
    // Joints get no attachment. For other nodes, the walk below gathers local matrices up to the
    // nearest joint of the first skin, as import_mesh_attachment does for meshes.
    if (is_joint[j]) continue;
    f32 acc[16];
    mat4_identity(acc);
    i32 cur = (i32)j;
    for (u32 steps = 0; steps <= n && cur >= 0 && (u32)cur < n; steps++) {
      if (cur != (i32)j && joint_of[cur] >= 0) {
        // Stored plus one so that joint 0 becomes 1 and stays distinct from 0. The attach fields
        // are written only when a joint is found above the node.
        r->attach_joint_plus_one = (u32)joint_of[cur] + 1;
        mat4_decompose(acc, r->attach_position, r->attach_rotation, r->attach_scale);
        break;
      }
      f32 l[16];
      gltf_node_local_matrix(&doc->nodes[cur], l);
      mat4_mul(acc, l, acc);
      cur = doc->nodes[cur].parent;
    }
  }
}
