// Element transforms: projective 3 x 3 matrices stored as (a, b, c, d, tx, ty, px, py, pw), composed
// down the tree for drawing and inverted for pointer queries.
#include "engine/ui/lay_internal.h"

#include <math.h>

// pw holds the bottom-right entry minus one, so a zeroed bottom row means w = 1 and the transform
// is affine.
static bool lay__has_perspective(const UITransform* t) { return t->px != 0 || t->py != 0 || t->pw != 0; }

UIVec2 ui_transform_point(const UITransform* t, UIVec2 p) {
  f32 x = t->a * p.x + t->c * p.y + t->tx;
  f32 y = t->b * p.x + t->d * p.y + t->ty;
  if (lay__has_perspective(t)) {
    f32 w = t->px * p.x + t->py * p.y + 1.0f + t->pw;
    // A point with w at or below the threshold, or NaN, has no usable projection. Both coordinates
    // become 3.0e38, which callers must expect as a result; the negated test is what catches NaN.
    if (!(w > 1e-6f)) return UIVec2{3.0e38f, 3.0e38f};
    x /= w;
    y /= w;
  }
  return UIVec2{x, y};
}

// The result applies B first, then A, so swapping the arguments changes the outcome.
UITransform ui_transform_multiply(const UITransform* A, const UITransform* B) {
  if (ui_transform_is_identity(B)) return *A;
  if (ui_transform_is_identity(A)) return *B;
  UITransform r = {};
  if (lay__has_perspective(A) || lay__has_perspective(B)) {
    // Rows of A: (a c tx) (b d ty) (px py w); columns of B likewise.
    f32 aw = 1.0f + A->pw, bw = 1.0f + B->pw;
    r.a = A->a * B->a + A->c * B->b + A->tx * B->px;
    r.c = A->a * B->c + A->c * B->d + A->tx * B->py;
    r.tx = A->a * B->tx + A->c * B->ty + A->tx * bw;
    r.b = A->b * B->a + A->d * B->b + A->ty * B->px;
    r.d = A->b * B->c + A->d * B->d + A->ty * B->py;
    r.ty = A->b * B->tx + A->d * B->ty + A->ty * bw;
    r.px = A->px * B->a + A->py * B->b + aw * B->px;
    r.py = A->px * B->c + A->py * B->d + aw * B->py;
    // The bottom-right entry is not rescaled to 1; its difference from 1 stays in pw, and
    // ui_transform_point divides it out.
    r.pw = A->px * B->tx + A->py * B->ty + aw * bw - 1.0f;
    return r;
  }
  // Without rotation or skew on either side the cross terms vanish, and r.b and r.c keep their
  // zeros.
  if (A->b == 0 && A->c == 0 && B->b == 0 && B->c == 0) {
    r.a = A->a * B->a;
    r.d = A->d * B->d;
    r.tx = A->a * B->tx + A->tx;
    r.ty = A->d * B->ty + A->ty;
    return r;
  }
  r.a = A->a * B->a + A->c * B->b;
  r.b = A->b * B->a + A->d * B->b;
  r.c = A->a * B->c + A->c * B->d;
  r.d = A->b * B->c + A->d * B->d;
  r.tx = A->a * B->tx + A->c * B->ty + A->tx;
  r.ty = A->b * B->tx + A->d * B->ty + A->ty;
  return r;
}

// Returns false and leaves out untouched when the matrix is singular or nearly so. Since out is
// written only after the last read of m, both may point to the same transform.
bool ui_transform_invert(const UITransform* m, UITransform* out) {
  if (lay__has_perspective(m)) {
    f64 a = m->a, c = m->c, tx = m->tx, b = m->b, d = m->d, ty = m->ty, px = m->px, py = m->py, w = 1.0 + m->pw;
    // Cofactors of [[a c tx] [b d ty] [px py w]].
    f64 A00 = d * w - ty * py, A01 = -(b * w - ty * px), A02 = b * py - d * px;
    f64 A10 = -(c * w - tx * py), A11 = a * w - tx * px, A12 = -(a * py - c * px);
    f64 A20 = c * ty - tx * d, A21 = -(a * ty - tx * b), A22 = a * d - c * b;
    f64 det = a * A00 + c * A01 + tx * A02;
    f64 scale = (fabs(a) + fabs(b) + fabs(px)) * (fabs(c) + fabs(d) + fabs(py)) * (fabs(tx) + fabs(ty) + fabs(w));
    // The limit scales with the column sizes, so a small but regular matrix still inverts. NaN
    // fails the comparison too.
    if (!(fabs(det) > 1e-9 * scale)) return false;
    f64 inv = 1.0 / det;
    UITransform r = {};
    // The inverse is the transposed cofactor matrix over the determinant, hence A10 goes to c and
    // A01 to b.
    r.a = (f32)(A00 * inv);
    r.c = (f32)(A10 * inv);
    r.tx = (f32)(A20 * inv);
    r.b = (f32)(A01 * inv);
    r.d = (f32)(A11 * inv);
    r.ty = (f32)(A21 * inv);
    r.px = (f32)(A02 * inv);
    r.py = (f32)(A12 * inv);
    r.pw = (f32)(A22 * inv - 1.0);
    *out = r;
    return true;
  }
  f32 det = m->a * m->d - m->b * m->c;
  // Scaling both axes by 0.001 gives det 1e-6 against a limit of 1e-12, so it passes; a zero scale
  // on either axis fails.
  if (!(fabsf(det) > 1e-6f * (fabsf(m->d) + fabsf(m->c)) * (fabsf(m->a) + fabsf(m->b)))) return false;
  f32 inv = 1.0f / det;
  UITransform r = {};
  r.a = m->d * inv;
  r.b = -m->b * inv;
  r.c = -m->c * inv;
  r.d = m->a * inv;
  // Needs the inverted linear terms set above. For a = 2, tx = 10 it gives a = 0.5, tx = -5, which
  // takes 20 back to 5.
  r.tx = -(r.a * m->tx + r.c * m->ty);
  r.ty = -(r.b * m->tx + r.d * m->ty);
  *out = r;
  return true;
}

static UITransform lay__translation(f32 x, f32 y) {
  UITransform t = ui_transform_identity();
  t.tx = x;
  t.ty = y;
  return t;
}

// render scales, applies the linear and perspective terms, then translates, all about the pivot.
// hit uses only the linear and perspective terms, so scale and translation do not affect it.
void lay_element_transform(const UILayoutElement* e, UIBox box, UITransform* render, UITransform* hit) {
  *render = ui_transform_identity();
  *hit = ui_transform_identity();
  const UISharedConfig* s = (const UISharedConfig*)lay__find_config(e, LAY_CONFIG_SHARED);
  if (!s || !lay__shared_moves(s)) return;
  bool perspective = s->perspective_x != 0 || s->perspective_y != 0;
  bool identity_linear = s->linear_a == 1 && s->linear_b == 0 && s->linear_c == 0 && s->linear_d == 1;
  f32 ox = s->origin_x, oy = s->origin_y;
  // An origin of (0, 0) counts as unset and means the centre; (0, 0.5) is kept as given.
  if (ox == 0 && oy == 0) ox = oy = 0.5f;
  f32 pivot_x = box.x + ox * box.width, pivot_y = box.y + oy * box.height;
  UITransform to_pivot = lay__translation(-pivot_x, -pivot_y);
  UITransform from_pivot = lay__translation(pivot_x + s->translate_x, pivot_y + s->translate_y);
  UITransform scale = ui_transform_identity();
  scale.a = s->scale_x;
  scale.d = s->scale_y;
  UITransform scaled = ui_transform_multiply(&scale, &to_pivot);
  // hit stays identity here. With pivot 125, scale 2 and translation 10, x = 100 is drawn at (100
  // - 125) * 2 + 135 = 85.
  if (!perspective && identity_linear) {
    *render = ui_transform_multiply(&from_pivot, &scaled);
    return;
  }
  UITransform linear = {};
  linear.a = s->linear_a;
  linear.b = s->linear_b;
  linear.c = s->linear_c;
  linear.d = s->linear_d;
  linear.px = s->perspective_x;
  linear.py = s->perspective_y;
  // Perspective acts on pivot-relative coordinates, so w is 1 at the pivot and the tilt leaves
  // that point in place.
  UITransform ls = ui_transform_multiply(&linear, &scaled);
  *render = ui_transform_multiply(&from_pivot, &ls);
  UITransform back = lay__translation(pivot_x, pivot_y);
  UITransform lp = ui_transform_multiply(&linear, &to_pivot);
  *hit = ui_transform_multiply(&back, &lp);
}
