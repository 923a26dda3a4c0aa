// Clip-to-model remap: which clip joint drives each model joint, the model's rest pose for the
// others, which morph target each clip curve drives, and sampling a state through it.
#include <math.h>
#include <string.h>

#include "engine/animation/animation_internal.h"
#include "os/core/os_thread_context.h"

// Shared by the animation code for short-lived work memory. Callers bracket their use with
// temp_scope_begin and temp_scope_end, so results that must outlive a call come from an Allocator
// instead.
Arena* anim_temp_arena(void) { return tctx_scratch_arena(nullptr); }

// A small table of models already reported, per kind of fault; a full table reports again.
static const void* volatile g_logged[4][32];

// Returns true to the caller that should log. Each row is filled from the front and its entries
// are not cleared, so a scan can settle at the first match or free slot. The key is the model's
// address, and kind wraps at four: kind 4 would share row 0.
bool anim_log_once(const void* model, u32 kind) {
  const void* volatile* row = g_logged[kind & 3];
  for (u32 i = 0; i < 32; ++i) {
    const void* cur = __atomic_load_n(&row[i], __ATOMIC_ACQUIRE);
    if (cur == model) return false;
    if (!cur) {
      const void* expected = nullptr;
      // Two threads may see the same free slot; the compare-exchange lets one of them store its
      // model and log. On failure it leaves the winner's pointer in expected.
      if (__atomic_compare_exchange_n(&row[i], &expected, model, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return true;
      // Losing to the same model means another thread is already reporting it. Losing to a
      // different model just moves the scan on to the next slot.
      if (expected == model) return false;
    }
  }
  return true;
}

// Strips namespace or path prefixes by keeping what follows the last ':' or '|'. For "a:b|Arm"
// (length 7) the separators sit at 1 and 3, so start ends at 4 and the length is 3. The result
// points into s, and a name ending in a separator gives length 0.
static const char* name_part(const char* s, u32 len, u32* out_len) {
  u32 start = 0;
  for (u32 i = 0; i < len; ++i) {
    if (s[i] == ':' || s[i] == '|') start = i + 1;
  }
  *out_len = len - start;
  return s + start;
}

// Compares whole names first, then the parts after the last separator, so "a:Hip" matches both
// "b:Hip" and plain "Hip". The comparison is case-sensitive and uses lengths, not terminators.
bool animation_joint_names_match(const char* a, u32 a_len, const char* b, u32 b_len) {
  if (a_len == b_len && memcmp(a, b, a_len) == 0) return true;
  u32 pa, pb;
  const char* xa = name_part(a, a_len, &pa);
  const char* xb = name_part(b, b_len, &pb);
  return pa == pb && memcmp(xa, xb, pa) == 0;
}

// Sums the targets mesh by mesh. The same walk order numbers the targets in
// animation_curve_remap_create, so this total is also the length a full out_curves array needs. A
// null model has none.
u32 model_blendshape_target_count(const ModelBlobAsset* model) {
  if (!model) return 0;
  u32 mesh_count = 0;
  const MeshBlobAsset* meshes = anim_blob_array_checked<MeshBlobAsset>(&model->meshes, &mesh_count);
  u32 total = 0;
  for (u32 m = 0; m < mesh_count; ++m) {
    u32 n = 0;
    anim_blob_array_checked<BlendshapeTarget>(&meshes[m].blendshape_targets, &n);
    total += n;
  }
  return total;
}

// ---------------------------------------------------------------------------------------------
// Matrices (column-major 4x4)

// General inverse through cofactors; a zero determinant gives all zeros.
static void mat4_inverse(const f32* m, f32* out) {
  // The cofactors go to a local array and the determinant is read from m before out is written, so
  // out may be the same matrix as m.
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
  // Expands the determinant from cofactors already computed, which saves working it out
  // separately.
  f32 det = m[0] * inv[0] + m[1] * inv[4] + m[2] * inv[8] + m[3] * inv[12];
  if (det == 0.0f) {
    memset(out, 0, 64);
    return;
  }
  f32 k = 1.0f / det;
  for (u32 i = 0; i < 16; ++i) out[i] = inv[i] * k;
}

// Computes a x b, so b applies first to a column vector. The local result lets out alias either
// input.
static void mat4_mul(const f32* a, const f32* b, f32* out) {
  f32 r[16];
  for (u32 c = 0; c < 4; ++c) {
    for (u32 row = 0; row < 4; ++row) {
      r[c * 4 + row] = a[row] * b[c * 4] + a[4 + row] * b[c * 4 + 1] + a[8 + row] * b[c * 4 + 2] +
                       a[12 + row] * b[c * 4 + 3];
    }
  }
  memcpy(out, r, 64);
}

// Translation, uniform scale (negative for a mirrored matrix) and rotation of an affine matrix.
static JointPose decompose(const f32* m) {
  JointPose p;
  p.translation = v3{m[12], m[13], m[14]};
  v3 x = {m[0], m[1], m[2]}, y = {m[4], m[5], m[6]}, z = {m[8], m[9], m[10]};
  // A JointPose has a single scale, so the length of the first column stands for all three axes.
  f32 s = sqrtf(v3_len_sq(x));
  auto norm = [](v3 v) {
    f32 l = sqrtf(v3_len_sq(v));
    // A zero-length axis is returned unchanged to avoid dividing by zero.
    return l > 0.0f ? v3_scale(v, 1.0f / l) : v;
  };
  x = norm(x), y = norm(y), z = norm(z);
  f32 handed = v3_dot(v3_cross(x, y), z);
  // Negating all three axes turns a mirrored basis into a proper rotation, and negating the scale
  // keeps the product the same. For diag(-2, 2, 2), s starts at 2 and handed is -1; the result is
  // scale -2 with axes (1,0,0), (0,-1,0), (0,0,-1), which multiply back to the input. The negated
  // comparison sends NaN here too.
  if (!(handed >= 0.0f)) {
    x = v3_neg(x), y = v3_neg(y), z = v3_neg(z);
    s = -s;
  }
  p.scale = s;
  // Rotation matrix columns x, y, z: r[row][col].
  f32 r00 = x.x, r10 = x.y, r20 = x.z, r01 = y.x, r11 = y.y, r21 = y.z, r02 = z.x, r12 = z.y, r22 = z.z;
  f32 tr = r00 + r11 + r22;
  quat q;
  // Each branch divides by four times one quaternion component, chosen large enough to keep the
  // division stable. Here k is at least 2; the identity has trace 3, so k is 4 and w is 1.
  if (tr >= 0.0f) {
    f32 k = sqrtf(tr + 1.0f) * 2.0f;
    q = quat{(r21 - r12) / k, (r02 - r20) / k, (r10 - r01) / k, 0.25f * k};
  } else if (r00 >= r11 && r00 >= r22) {
    // A half turn about x has diagonal (1, -1, -1) and trace -1, so it lands here: k is 4 and x
    // becomes 1, while dividing by w would have meant dividing by zero.
    f32 k = sqrtf(1.0f + r00 - r11 - r22) * 2.0f;
    q = quat{0.25f * k, (r01 + r10) / k, (r02 + r20) / k, (r21 - r12) / k};
  } else if (r11 >= r22) {
    f32 k = sqrtf(1.0f + r11 - r00 - r22) * 2.0f;
    q = quat{(r01 + r10) / k, 0.25f * k, (r12 + r21) / k, (r02 - r20) / k};
  } else {
    f32 k = sqrtf(1.0f + r22 - r00 - r11) * 2.0f;
    q = quat{(r02 + r20) / k, (r12 + r21) / k, 0.25f * k, (r10 - r01) / k};
  }
  p.rotation = q;
  return p;
}

// ---------------------------------------------------------------------------------------------
// Building

static i32* alloc_i32(Allocator* allocator, u32 n) {
  // A count of zero still requests one element, so a null result can be read as a failed
  // allocation and not as an empty map.
  return (i32*)allocator->alloc(allocator->ctx, (u64)(n ? n : 1) * sizeof(i32), 16, 1);
}

// Flattens the model's morph targets into one numbered list, then looks up each curve by target
// name and mesh name. The returned map holds a target index or -1 per curve and belongs to the
// caller. Null means no curves, too few names or a failed allocation, with the bound count left at
// 0.
i32* animation_curve_remap_create(Allocator* allocator, const AnimationBlobAsset* clip, const ModelBlobAsset* model,
                                  u32* out_bound_count) {
  *out_bound_count = 0;
  const u32 K = clip->curve_count;
  u32 name_count = 0;
  const StringBlob* names = anim_blob_array_checked<StringBlob>(&clip->curve_names, &name_count);
  // Names come in pairs, mesh name at 2*i and target name at 2*i+1. The 64-bit product matters: a
  // curve count of 0x80000000 doubled in 32 bits would wrap to 0 and pass.
  if (K == 0 || name_count < 2ull * K) return nullptr;
  i32* map = alloc_i32(allocator, K);
  if (!map) return nullptr;
  u32 target_count = model_blendshape_target_count(model);
  TempScope scope;
  temp_scope_begin(&scope, anim_temp_arena());
  u32 cap = target_count ? target_count : 1;
  const char** tnames = (const char**)arena_alloc(scope.arena, (u64)cap * sizeof(char*), 8, 1);
  u32* tlens = (u32*)arena_alloc(scope.arena, (u64)cap * 4, 4, 1);
  u32* thash = (u32*)arena_alloc(scope.arena, (u64)cap * 4, 4, 1);
  u32* tmesh = (u32*)arena_alloc(scope.arena, (u64)cap * 4, 4, 1);
  u32 mesh_count = 0;
  const MeshBlobAsset* meshes = model ? anim_blob_array_checked<MeshBlobAsset>(&model->meshes, &mesh_count) : nullptr;
  u32 n = 0;
  for (u32 m = 0; m < mesh_count; ++m) {
    u32 tc = 0;
    const BlendshapeTarget* t = anim_blob_array_checked<BlendshapeTarget>(&meshes[m].blendshape_targets, &tc);
    // The arrays were sized from the earlier count, so n is held below it. n keeps running across
    // meshes, which makes it the model-wide target index.
    for (u32 i = 0; i < tc && n < target_count; ++i, ++n) {
      tnames[n] = blob_string_get(&t[i].name);
      tlens[n] = t[i].name.len;
      thash[n] = t[i].name.len ? reflect_typehash(tnames[n]) : 0;
      tmesh[n] = m;
    }
  }
  u32 unbound = 0;
  const char* first_unbound = nullptr;
  for (u32 i = 0; i < K; ++i) {
    const char* mesh_name = blob_string_get(&names[2 * i]);
    u32 mesh_len = names[2 * i].len;
    const char* target = blob_string_get(&names[2 * i + 1]);
    u32 target_len = names[2 * i + 1].len;
    // Empty names get hash 0 on both sides, so they can still compare equal.
    u32 h = target_len ? reflect_typehash(target) : 0;
    i32 found = -1, candidate = -1;
    u32 candidates = 0;
    for (u32 k = 0; k < n; ++k) {
      // The hash rejects most mismatches cheaply; length and bytes then confirm, so a hash
      // collision cannot bind a curve to the wrong target.
      if (thash[k] != h || tlens[k] != target_len || memcmp(tnames[k], target, target_len) != 0) continue;
      const StringBlob* mn = &meshes[tmesh[k]].name;
      if (mn->len == mesh_len && memcmp(blob_string_get(mn), mesh_name, mesh_len) == 0) {
        found = (i32)k;
        break;
      }
      candidate = (i32)k;
      ++candidates;
    }
    // With no mesh match, the target name alone is accepted if it is unique. If two other meshes
    // both have a "smile" target, candidates is 2 and the curve stays at -1.
    if (found < 0 && candidates == 1) found = candidate;
    map[i] = found;
    if (found >= 0) {
      *out_bound_count += 1;
    } else {
      if (!first_unbound) first_unbound = target_len ? target : "?";
      ++unbound;
    }
  }
  if (unbound) {
    LOG_WARN("animation", "animation: % of % clip curves bind to no morph target of the model (first: '%')", unbound,
             K, first_unbound);
  }
  temp_scope_end(&scope);
  return map;
}

// Matches joints by name and returns null when joints line up one to one and the clip has no
// curves, since direct sampling then gives the same result. A failed allocation also returns null,
// so callers cannot tell the two apart. Otherwise the caller owns the result and releases it with
// animation_remap_destroy.
AnimationRemap* animation_remap_create(Allocator* allocator, const AnimationBlobAsset* clip, const ModelBlobAsset* model) {
  u32 J = 0, name_count = 0, clip_name_count = 0;
  const JointBlobAsset* joints = anim_blob_array_checked<JointBlobAsset>(&model->joints, &J);
  const StringBlob* names = anim_blob_array_checked<StringBlob>(&model->joint_names, &name_count);
  const StringBlob* clip_names = anim_blob_array_checked<StringBlob>(&clip->joint_names, &clip_name_count);
  i32* joint_map = alloc_i32(allocator, J);
  if (!joint_map) return nullptr;
  // Capping the scan at the clip's joint count keeps every stored index within the poses sampled
  // from that clip.
  u32 clip_scan = clip->joint_count < clip_name_count ? clip->joint_count : clip_name_count;
  bool identity = J == clip->joint_count;
  for (u32 i = 0; i < J; ++i) {
    i32 m = -1;
    if (i < name_count) {
      const char* a = blob_string_get(&names[i]);
      for (u32 g = 0; g < clip_scan; ++g) {
        if (animation_joint_names_match(a, names[i].len, blob_string_get(&clip_names[g]), clip_names[g].len)) {
          m = (i32)g;
          // The first matching clip joint wins when several share a name.
          break;
        }
      }
    }
    joint_map[i] = m;
    // A joint without a name or a match holds -1, which also ends the identity case.
    if (m != (i32)i) identity = false;
  }
  JointPose* rest = nullptr;
  if (identity) {
    // A null joint_map is the signal for an identity mapping; animation_state_sample then writes
    // straight into the output poses.
    allocator->free(allocator->ctx, joint_map);
    joint_map = nullptr;
    if (clip->curve_count == 0) return nullptr;
  } else {
    rest = (JointPose*)allocator->alloc(allocator->ctx, (u64)(J ? J : 1) * sizeof(JointPose), 16, 1);
    if (!rest) {
      allocator->free(allocator->ctx, joint_map);
      return nullptr;
    }
    TempScope scope;
    temp_scope_begin(&scope, anim_temp_arena());
    f32* bind = (f32*)arena_alloc(scope.arena, (u64)(J ? J : 1) * 64, 16, 0);
    // Inverting the inverse bind gives each joint's model-space bind matrix. All are computed
    // before the next loop, so a parent may come after its child in the array.
    for (u32 i = 0; i < J; ++i) mat4_inverse(joints[i].inverse_bind_matrix, bind + 16ull * i);
    bool bad_parent = false;
    for (u32 i = 0; i < J; ++i) {
      f32 local[16];
      i32 p = joints[i].parent_index;
      if (p >= 0 && (u32)p < J) {
        f32 pinv[16];
        mat4_inverse(bind + 16ull * p, pinv);
        // The inverse parent bind times the joint's own bind gives the parent-relative pose. With
        // translations only, a parent at x = 2 and a child at x = 5 leave a local x of 3.
        mat4_mul(pinv, bind + 16ull * i, local);
      } else {
        // -1 is the normal root marker and raises no warning; any other out-of-range parent is
        // treated as a root and reported.
        if (p != -1) bad_parent = true;
        memcpy(local, bind + 16ull * i, 64);
      }
      rest[i] = decompose(local);
    }
    // The flag is tested first, so a sound model does not take a slot in the log table. Kind 0
    // keeps this apart from the palette code's kind 1.
    if (bad_parent && anim_log_once(model, 0)) {
      LOG_WARN("animation", "animation: a joint's parent index lies outside the model's % joints; it hangs from the root", J);
    }
    temp_scope_end(&scope);
  }
  AnimationRemap* r = (AnimationRemap*)allocator->alloc(allocator->ctx, sizeof(AnimationRemap), 16, 1);
  if (!r) {
    if (joint_map) allocator->free(allocator->ctx, joint_map);
    if (rest) allocator->free(allocator->ctx, rest);
    return nullptr;
  }
  r->joint_map = joint_map;
  r->rest_pose = rest;
  r->joint_count = J;
  r->curve_count = clip->curve_count;
  // A null curve map does not fail the remap: the bound count is then 0 and the joints still work.
  r->curve_map = animation_curve_remap_create(allocator, clip, model, &r->bound_curve_count);
  return r;
}

// Must be given the allocator used at creation. The parts are freed before the struct that holds
// their pointers.
void animation_remap_destroy(Allocator* allocator, AnimationRemap* remap) {
  if (!remap) return;
  if (remap->joint_map) allocator->free(allocator->ctx, remap->joint_map);
  if (remap->rest_pose) allocator->free(allocator->ctx, remap->rest_pose);
  if (remap->curve_map) allocator->free(allocator->ctx, remap->curve_map);
  allocator->free(allocator->ctx, remap);
}

// ---------------------------------------------------------------------------------------------
// Sampling through a remap

void animation_curves_accumulate(const AnimationState* state, const f32* curve_values, f32* out_curves,
                                 u32 out_curve_count) {
  // Adds to out_curves and does not clear it, so the caller sets the starting values, and curves
  // that share a target sum. curve_values needs at least the remap's curve_count entries.
  const AnimationRemap* r = state->remap;
  if (!r || !r->curve_map) return;
  for (u32 i = 0; i < r->curve_count; ++i) {
    i32 k = r->curve_map[i];
    if (k >= 0 && (u32)k < out_curve_count) out_curves[k] += curve_values[i];
  }
}

void animation_state_sample(const AnimationState* state, JointPose* out_poses, u32 out_count, f32* out_curves,
                            u32 out_curve_count) {
  // Poses are overwritten while curves accumulate. The work splits three ways: no useful remap
  // samples directly, a joint map goes through a scratch pose, and an identity map with curves
  // samples directly and then spreads the curves.
  if (!state || !state->animation) return;
  const AnimationBlobAsset* clip = state->animation;
  const AnimationRemap* r = state->remap;
  // The curve map has one entry per curve of the clip it was built for, so a clip with another
  // curve count gets no curve output.
  bool curves = out_curves && r && r->bound_curve_count && r->curve_map && r->curve_count == clip->curve_count;
  if (!r || (!r->joint_map && !curves)) {
    animation_clip_sample(state, out_poses, out_count, nullptr);
    return;
  }
  TempScope scope;
  temp_scope_begin(&scope, anim_temp_arena());
  f32* cv = curves ? (f32*)arena_alloc(scope.arena, (u64)(clip->curve_count ? clip->curve_count : 1) * 4, 16, 1)
                   : nullptr;
  if (r->joint_map) {
    u32 cj = clip->joint_count;
    JointPose* scratch = (JointPose*)arena_alloc(scope.arena, (u64)(cj ? cj : 1) * sizeof(JointPose), 16, 0);
    // The clip writes in its own joint order, so its poses go to scratch before being picked out
    // by model joint.
    animation_clip_sample(state, scratch, cj, cv);
    if (curves) animation_curves_accumulate(state, cv, out_curves, out_curve_count);
    // Output poses past the smaller of the two counts are left untouched on this path.
    u32 n = r->joint_count < out_count ? r->joint_count : out_count;
    const f32 w = state->weight;
    for (u32 i = 0; i < n; ++i) {
      i32 k = r->joint_map[i];
      // The upper bound covers a state whose clip has fewer joints than the one the map was built
      // from.
      if (k >= 0 && (u32)k < cj) {
        out_poses[i] = scratch[k];
      } else {
        const JointPose* p = &r->rest_pose[i];
        out_poses[i].translation = v3_scale(p->translation, w);
        // The weight scales all four components, so the quaternion is not unit length afterwards:
        // with w = 0.25 a rest rotation (0, 0, 0, 1) becomes (0, 0, 0, 0.25).
        out_poses[i].rotation = quat{p->rotation.x * w, p->rotation.y * w, p->rotation.z * w, p->rotation.w * w};
        out_poses[i].scale = p->scale * w;
      }
    }
  } else {
    animation_clip_sample(state, out_poses, out_count, cv);
    animation_curves_accumulate(state, cv, out_curves, out_curve_count);
  }
  temp_scope_end(&scope);
}
