// GPU animation, rigs, clips and bindings: the rig record (hierarchy walk, tables, armature), the
// consistency checks of a cooked clip, its record (header, track descriptors and the sampler's
// tables packed into words), the per clip joint bounds, and the binding of a clip to a rig (joint
// map and morph-target curve table from the animation module's remap). Kept apart from rendering.h (the animation records and the renderer name some of
// the same types).
#include <math.h>
#include <string.h>

#include "engine/animation/animation.h"
#include "engine/rendering/renderer_gpu_anim.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

namespace {

// Turns cooked models and animation clips into word records for the staged buffer, and binds a
// clip to a rig. Each registration checks its asset, builds the record in scratch memory with
// offsets counted from the record's start, stores it with gpu_anim_words_put, and only then makes
// the offsets absolute, since the position is not known earlier. The CPU record that stays behind
// keeps the bounds data, counts and range token that playback and release need. A rig and a clip
// must be registered before gpu_anim_bind, which raises the use counts that block their release.
constexpr u32 NONE = GPU_ANIM_NONE;

// Supplies the element type name that blob_ptr_get takes. The general form has no definition, so
// reading a blob array of any other type fails to compile.
template <typename T>
struct Elem;
template <>
struct Elem<u8> {
  static constexpr const char* name = "u8";
};
template <>
struct Elem<u32> {
  static constexpr const char* name = "u32";
};
template <>
struct Elem<f32> {
  static constexpr const char* name = "f32";
};

template <typename T>
const T* array(const BlobPtr* p, u32* count) {
  return (const T*)blob_ptr_get(p, Elem<T>::name, sizeof(T), count);
}

template <typename T>
T* table(Allocator* a, u64 count) {
  // Relies on zeroed memory as well: the rig's first prefix sum is read without being written.
  T* p = (T*)a->alloc(a->ctx, sizeof(T) * (count ? count : 1), 16, 1);
  QX_ASSERTF(p, "gpu_anim: table of % entries could not be allocated", count);
  return p;
}

u32 bits_of(f32 v) {
  u32 u;
  memcpy(&u, &v, 4);
  return u;
}

// Tracks 3j, 3j+1 of a joint and every curve take three values or components; scale tracks one.
u32 track_width(u32 track, u32 joints) { return track < 3 * joints && track % 3 != 2 ? 3 : 1; }

// Views into the blob with their element counts; nothing is owned, so the asset must stay loaded
// while they are in use.
struct ClipArrays {
  const u8 *track_class, *bit_rate, *ranges, *bits;
  const f32 *constants, *clip_ranges;
  const u32 *starts, *stride, *bit_offset, *track_bit_offset;
  u32 n_class, n_constants, n_clip_ranges, n_bit_rate, n_starts, n_stride, n_bit_offset, n_track_bit_offset, n_ranges, n_bits;
};

void read_arrays(const AnimationBlobAsset* c, ClipArrays* a) {
  a->track_class = array<u8>(&c->track_class, &a->n_class);
  a->constants = array<f32>(&c->constant_values, &a->n_constants);
  a->clip_ranges = array<f32>(&c->clip_ranges, &a->n_clip_ranges);
  a->bit_rate = array<u8>(&c->segment_bit_rate, &a->n_bit_rate);
  a->starts = array<u32>(&c->segment_starts, &a->n_starts);
  a->stride = array<u32>(&c->segment_stride, &a->n_stride);
  a->bit_offset = array<u32>(&c->segment_bit_offset, &a->n_bit_offset);
  a->track_bit_offset = array<u32>(&c->segment_track_bit_offset, &a->n_track_bit_offset);
  a->ranges = array<u8>(&c->segment_ranges, &a->n_ranges);
  a->bits = array<u8>(&c->sample_bits, &a->n_bits);
}

// n 4-byte elements of a blob array (empty arrays have no pointer).
void copy_words(u32* out, const void* from, u64 n) {
  if (n) memcpy(out, from, 4 * n);
}

// Bytes packed four per word: little-endian (byte 4i in bits 0-7) or big-endian (in bits 24-31).
void pack_bytes(const u8* bytes, u32 n, u32* out, bool big_endian) {
  for (u32 i = 0; i < (n + 3) / 4; i++) {
    u32 w = 0;
    // The bytes 1, 2, 3 become 0x00030201 in little-endian and 0x01020300 in big-endian order;
    // missing bytes of the last word stay 0. The big-endian form keeps a bit string that runs from
    // high to low bits unbroken across byte borders.
    for (u32 k = 0; k < 4 && 4 * i + k < n; k++) w |= (u32)bytes[4 * i + k] << (big_endian ? 24 - 8 * k : 8 * k);
    out[i] = w;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Rigs

u64 gpu_anim_rig_register(GpuAnimSystem* s, const ModelBlobAsset* model) {
  u32 J = 0, B = 0, order_count = 0, mesh_count = 0;
  const JointBlobAsset* joints =
      model ? (const JointBlobAsset*)blob_ptr_get(&model->joints, "JointBlobAsset", sizeof(JointBlobAsset), &J) : nullptr;
  if (!model || J == 0) {
    LOG_ERROR("rendering", "gpu_anim_rig_register: the model has no skeleton");
    return 0;
  }
  if (s->rigs.count >= s->max_rigs) {
    LOG_ERROR("rendering", "gpu_anim_rig_register: % rigs registered, raise GpuAnimDesc.max_rigs", s->max_rigs);
    return 0;
  }
  const u32* order = (const u32*)blob_ptr_get(&model->joint_order, "u32", 4, &order_count);
  // The bounds and depth walks visit joints through this list alone, so it must have one entry per
  // joint.
  if (order_count != J) {
    LOG_ERROR("rendering", "gpu_anim_rig_register: joint_order holds % entries for % joints", order_count, J);
    return 0;
  }
  const SkinBindBlobAsset* binds =
      (const SkinBindBlobAsset*)blob_ptr_get(&model->skin_binds, "SkinBindBlobAsset", sizeof(SkinBindBlobAsset), &B);
  for (u32 b = 0; b < B; b++) {
    // Checked before anything is allocated, so refusals need no cleanup, and entity_bounds can
    // index its joint arrays with skin_joint unchecked.
    if (binds[b].joint >= J) {
      LOG_ERROR("rendering", "gpu_anim_rig_register: skin bind % names joint % of %", b, binds[b].joint, J);
      return 0;
    }
  }
  const MeshBlobAsset* meshes = (const MeshBlobAsset*)blob_ptr_get(&model->meshes, "MeshBlobAsset", sizeof(MeshBlobAsset), &mesh_count);

  GpuAnimRig rig = {};
  rig.joint_count = J;
  rig.skin_bind_count = B;
  rig.palette_size = J + B;
  rig.mesh_count = mesh_count;
  gpu_anim_dispatch_group(J, &rig.group_size, &rig.rigs_per_group);
  // One block for the per-joint, per-skin-bind and per-mesh arrays (4-byte elements).
  Allocator* a = &s->allocator;
  // Six arrays per joint, two per skin bind and the mesh prefix sums. joint_order points to the
  // start of the block and is the pointer that is freed later; the others must never be freed on
  // their own.
  u32* block = table<u32>(a, 6ull * J + 2ull * B + mesh_count + 1);
  rig.joint_order = block;
  rig.parent = (i32*)(block + J);
  rig.bound_radius = (f32*)(block + 2ull * J);
  rig.rest_translation_length = (f32*)(block + 3ull * J);
  rig.rest_scale = (f32*)(block + 4ull * J);
  u32* depth = block + 5ull * J;  // kept only for the record
  rig.skin_joint = block + 6ull * J;
  rig.skin_radius = (f32*)(block + 6ull * J + B);
  rig.mesh_first_target = block + 6ull * J + 2ull * B;

  TempScope scope;
  temp_scope_begin(&scope, tctx_scratch_arena(nullptr));
  f32* rest = (f32*)arena_alloc(scope.arena, 32ull * J, 16, 1);
  gpu_anim_rest_poses(model, rest, J);
  for (u32 j = 0; j < J; j++) {
    // Set for all joints up front, so one that the order does not visit counts as a root.
    rig.parent[j] = -1;
    const f32* t = rest + 8ull * j;
    rig.rest_translation_length[j] = sqrtf(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]);
    // The bounds multiply scales as magnitudes, so a mirrored joint must not make a radius
    // negative.
    rig.rest_scale[j] = fabsf(rest[8ull * j + 7]);
    rig.bound_radius[j] = joints[j].bound_radius;
  }
  for (u32 k = 0; k < J; k++) {
    const u32 j = order[k];
    rig.joint_order[k] = j;
    if (j >= J) continue;  // an entry naming no joint is passed over
    const i32 p = joints[j].parent_index;
    if (p >= 0 && (u32)p < J) {
      rig.parent[j] = p;
      // Correct only if the parent was visited first; a chain of three joints gets the depths 0, 1
      // and 2. A parent index outside the skeleton makes the joint a root.
      depth[j] = depth[p] + 1;
    } else {
      depth[j] = 0;
    }
    if (depth[j] > rig.max_depth) rig.max_depth = depth[j];
  }
  for (u32 b = 0; b < B; b++) {
    rig.skin_joint[b] = binds[b].joint;
    rig.skin_radius[b] = binds[b].bound_radius;
  }
  for (u32 m = 0; m < mesh_count; m++) {
    u32 n = 0;
    blob_ptr_get(&meshes[m].blendshape_targets, "BlendshapeTarget", sizeof(BlendshapeTarget), &n);
    // Meshes with 2, 0 and 3 targets give 0, 2, 2, 5: mesh m owns the targets from entry m up to
    // entry m + 1, and the last entry is the total.
    rig.mesh_first_target[m + 1] = rig.mesh_first_target[m] + n;
  }
  rig.morph_target_count = rig.mesh_first_target[mesh_count];
  memcpy(rig.armature_translation, model->armature_translation, 12);
  rig.armature_scale = model->armature_scale;

  // The rig record.
  const u32 words = GPU_ANIM_RIG_HEADER_WORDS + 22 * J + 13 * B;
  u32* w = (u32*)arena_alloc(scope.arena, 4ull * words, 16, 1);
  const u32 parents_at = GPU_ANIM_RIG_HEADER_WORDS, depth_at = parents_at + J, ibm_at = depth_at + J;
  const u32 skin_at = ibm_at + 12 * J, skin_ibm_at = skin_at + B, rest_at = skin_ibm_at + 12 * B;
  // Transposes a column-major 4 x 4 matrix into three rows of four and leaves out the fourth row.
  // Row 1 of the last column moves from m[13] to out[7].
  auto rows = [](const f32* m, u32* out) {
    for (u32 r = 0; r < 3; r++)
      for (u32 c = 0; c < 4; c++) out[4 * r + c] = bits_of(m[4 * c + r]);
  };
  for (u32 j = 0; j < J; j++) {
    // The signed -1 of a root becomes NONE in the unsigned record.
    w[parents_at + j] = rig.parent[j] >= 0 ? (u32)rig.parent[j] : NONE;
    w[depth_at + j] = depth[j];
    rows(joints[j].inverse_bind_matrix, w + ibm_at + 12 * j);
    const f32* p = rest + 8ull * j;
    for (u32 k = 0; k < 8; k++) w[rest_at + 8 * j + k] = bits_of(p[k]);
  }
  for (u32 b = 0; b < B; b++) {
    w[skin_at + b] = binds[b].joint;
    rows(binds[b].inverse_bind_matrix, w + skin_ibm_at + 12 * b);
  }
  w[0] = J;
  w[1] = J + B;
  w[2] = rig.max_depth;
  w[3] = parents_at;
  w[4] = depth_at;
  w[5] = ibm_at;
  w[6] = skin_at;
  w[7] = skin_ibm_at;
  w[8] = rest_at;
  {
    const f32 x = model->armature_rotation[0], y = model->armature_rotation[1], z = model->armature_rotation[2],
              qw = model->armature_rotation[3];
    const f32 n2 = x * x + y * y + z * z + qw * qw;
    // Dividing by the squared length makes the rotation independent of the quaternion's length:
    // (0, 0, 0, 2) gives q = 0.5 and no rotation. An all-zero quaternion gives q = 0, leaving just
    // the scale instead of a division by zero.
    const f32 q = n2 > 0.0f ? 2.0f / n2 : 0.0f;
    const f32 k = model->armature_scale;
    // The armature as 3 x 4 rows, uniform scale times rotation, with the translation unscaled in
    // the fourth column.
    const f32 m[12] = {k * (1 - q * (y * y + z * z)), k * q * (x * y - qw * z),       k * q * (x * z + qw * y),
                       model->armature_translation[0], k * q * (x * y + qw * z),       k * (1 - q * (x * x + z * z)),
                       k * q * (y * z - qw * x),       model->armature_translation[1], k * q * (x * z - qw * y),
                       k * q * (y * z + qw * x),       k * (1 - q * (x * x + y * y)), model->armature_translation[2]};
    for (u32 i = 0; i < 12; i++) w[9 + i] = bits_of(m[i]);
  }
  w[21] = rig.morph_target_count;
  u32 allocation = 0;
  const u32 at = gpu_anim_words_put(s, w, words, &allocation);
  // Offsets inside the record are absolute word indices.
  u32* cpu = gpu_anim_words(s);
  // Words 3 to 8 are the six table offsets. They were written relative to the record and are
  // corrected in the stored copy; without a device there is no such copy and only the scratch
  // words change.
  for (u32 i = 3; i <= 8; i++) {
    w[i] += at;
    if (cpu) cpu[at + i] = w[i];
  }
  temp_scope_end(&scope);
  rig.gpu_offset = at;
  rig.word_count = words;
  rig.allocation = allocation;
  // The rig is copied in with its block pointer, so from here on the block belongs to the
  // registered record and goes with gpu_anim_rig_release or the system.
  return handle_array_alloc(&s->rigs, &rig);
}

// ---------------------------------------------------------------------------------------------
// Clips

void gpu_anim_clip_joint_bounds(const AnimationBlobAsset* c, f32* translation, f32* scale) {
  ClipArrays a = {};
  read_arrays(c, &a);
  const u32 J = c->joint_count, P = c->segment_count, e = c->animated_comp_count;
  // hi: how far above its clip range a component can reach through the segment ranges.
  f32 hi = 1.0f;
  for (u32 s = 0; s < P; s++)
    for (u32 k = 0; k < e; k++) {
      const u64 at = 2 * ((u64)s * e + k);
      if (at + 1 >= a.n_ranges) continue;
      // A segment range is a low end and an extent in 255ths of the clip range, rounded
      // separately, so their sum can exceed 1: bytes 200 and 100 reach 300 / 255 = 1.18. The
      // largest value found is used for all components, which can only make the bounds wider.
      const f32 v = ((f32)a.ranges[at] + (f32)a.ranges[at + 1]) / 255.0f;
      if (v > hi) hi = v;
    }
  // Cursors into the constant values and the clip ranges, which are packed by component in track
  // order. Default tracks store nothing and move neither.
  u32 ci = 0, ai = 0;
  for (u32 j = 0; j < J; j++) {
    f32 mag[3][3] = {};
    // Rotation is walked too although its magnitudes are not used: skipping it would leave the
    // cursors wrong for the scale track and all later joints.
    for (u32 part = 0; part < 3; part++) {
      const u32 track = 3 * j + part, width = track_width(track, J);
      const u32 kind = track < a.n_class ? a.track_class[track] & ANIM_TRACK_KIND_MASK : ANIM_TRACK_DEFAULT;
      for (u32 k = 0; k < width; k++) {
        // What a default track means: no translation and a scale of 1. An animated track whose
        // range is missing keeps this value as well.
        f32 m = part == 2 ? 1.0f : 0.0f;
        if (kind == ANIM_TRACK_CONSTANT) {
          m = ci + k < a.n_constants ? fabsf(a.constants[ci + k]) : 0.0f;
        } else if (kind == ANIM_TRACK_ANIMATED) {
          const u64 at = 2ull * (ai + k);
          if (at + 1 < a.n_clip_ranges) {
            const f32 lo = a.clip_ranges[at], extent = a.clip_ranges[at + 1];
            const f32 top = fabsf(lo + hi * extent);
            // The value runs linearly between the two ends, so the larger magnitude is at one of
            // them. A low end of -2 with extent 3 and hi = 1 spans -2 to 1 and gives 2.
            m = fabsf(lo) > top ? fabsf(lo) : top;
          }
        }
        mag[part][k] = m;
      }
      if (kind == ANIM_TRACK_CONSTANT) ci += width;
      if (kind == ANIM_TRACK_ANIMATED) ai += width;
    }
    // Combines the largest value of each axis even if they occur at different times, so the length
    // is never underestimated.
    translation[j] = sqrtf(mag[0][0] * mag[0][0] + mag[0][1] * mag[0][1] + mag[0][2] * mag[0][2]);
    scale[j] = mag[2][0];
  }
}

u64 gpu_anim_clip_register(GpuAnimSystem* s, const AnimationBlobAsset* c) {
  if (!c || c->joint_count == 0) {
    LOG_ERROR("rendering", "gpu_anim_clip_register: no clip");
    return 0;
  }
  if (s->clips.count >= s->max_clips) {
    LOG_ERROR("rendering", "gpu_anim_clip_register: % clips registered, raise GpuAnimDesc.max_clips", s->max_clips);
    return 0;
  }
  ClipArrays a = {};
  read_arrays(c, &a);
  // Held in 64 bits so that the products below cannot wrap and make mismatched counts look equal.
  const u64 J = c->joint_count, K = c->curve_count, P = c->segment_count, Z = c->animated_track_count,
            e = c->animated_comp_count;
  // The copies and loops further down trust these counts and do not check again, so a mismatch has
  // to stop here.
  const bool consistent = P != 0 && a.n_class == 3 * J + K && a.n_bit_rate == P * Z && a.n_starts == P &&
                          a.n_stride == P && a.n_bit_offset == P && a.n_ranges == 2 * P * e && a.n_clip_ranges == 2 * e;
  if (!consistent) {
    LOG_ERROR("rendering", "gpu_anim_clip_register: inconsistent clip arrays");
    return 0;
  }
  if (a.n_track_bit_offset != P * Z) {
    LOG_ERROR("rendering", "gpu_anim_clip_register: the clip has no segment_track_bit_offset table (cooked before version 37)");
    return 0;
  }
  const u32 Q = a.n_constants;
  // The limits are the field widths of a track descriptor: 16 bits for the constant component, 16
  // for the animated track and 14 for the animated component. Larger indices would be cut off by
  // the masks.
  if (Q > 65535 || Z > 65535 || e > 16383) {
    LOG_ERROR("rendering",
              "gpu_anim_clip_register: % constant comps, % animated tracks, % animated comps exceed the track descriptor (65535, 65535, 16383)",
              Q, (u32)Z, (u32)e);
    return 0;
  }
  const u64 d = 3 * J + K, O = a.n_bits;
  // Word counts of the ten tables in record order; the byte tables are rounded up to whole words.
  // The sample bits get two spare words, so a fetch that runs slightly past the last sample stays
  // inside the table.
  const u64 sizes[10] = {d, Q, 2 * e, (P * Z + 3) / 4, P, P, P, (2 * P * e + 3) / 4, (O + 3) / 4 + 2, P * Z};
  u64 total = GPU_ANIM_CLIP_HEADER_WORDS;
  for (u64 n : sizes) total += n;
  QX_ASSERTF(total < 0xFFFFFFFFull, "gpu_anim_clip_register: a clip of % words", total);
  TempScope scope;
  temp_scope_begin(&scope, tctx_scratch_arena(nullptr));
  u32* w = (u32*)arena_alloc(scope.arena, 4 * total, 16, 1);
  u32 at[10];
  u32 next = GPU_ANIM_CLIP_HEADER_WORDS;
  // Each table starts where the one before it ends, the first right after the header.
  for (u32 i = 0; i < 10; i++) at[i] = next, next += (u32)sizes[i];
  w[0] = bits_of(c->length);
  w[1] = c->num_samples;
  w[2] = c->loop_wrap;
  w[3] = (u32)J;
  w[4] = (u32)P;
  w[5] = (u32)Z;
  w[6] = (u32)e;
  // Track descriptors.
  u32 ci = 0, ai = 0, ti = 0;
  // Bit 31 marks an animated track and must be tested first, since bit 30 marks a constant only
  // when bit 31 is clear; otherwise it carries bit 7 of the class byte. A default track is 0.
  for (u32 i = 0; i < d; i++) {
    const u32 cls = a.track_class[i], kind = cls & ANIM_TRACK_KIND_MASK, width = track_width(i, (u32)J);
    u32 word = 0;
    if (kind == ANIM_TRACK_CONSTANT) {
      // Bits 4 and 5 of the class byte go to bits 16 and 17. With both clear, a constant starting
      // at component 3 is 0x40000003.
      word = 1u << 30 | ((cls >> 4) & 3u) << 16 | (ci & 0xFFFFu);
      ci += width;
    } else if (kind == ANIM_TRACK_ANIMATED) {
      // ai counts components and ti counts tracks, so they drift apart: after one track of three
      // components the next is at ai = 3, ti = 1, which gives 0x80030001 when bit 7 is clear.
      word = 1u << 31 | ((cls >> 7) & 1u) << 30 | (ai & 0x3FFFu) << 16 | (ti & 0xFFFFu);
      ai += width;
      ti++;
    }
    w[at[0] + i] = word;
  }
  copy_words(w + at[1], a.constants, Q);
  copy_words(w + at[2], a.clip_ranges, 2 * e);
  pack_bytes(a.bit_rate, (u32)(P * Z), w + at[3], false);
  copy_words(w + at[4], a.starts, P);
  copy_words(w + at[5], a.stride, P);
  copy_words(w + at[6], a.bit_offset, P);
  pack_bytes(a.ranges, (u32)(2 * P * e), w + at[7], false);
  // The only table packed big-endian; the two byte tables above are read byte by byte from the low
  // end.
  pack_bytes(a.bits, (u32)O, w + at[8], true);
  copy_words(w + at[9], a.track_bit_offset, P * Z);
  GpuAnimClip clip = {};
  clip.gpu_offset = gpu_anim_words_put(s, w, (u32)total, &clip.allocation);
  // The header's table offsets are absolute word indices.
  u32* cpu = gpu_anim_words(s);
  // Fills header words 7 to 16, which were left open in the scratch copy because the record's
  // position was not known yet.
  for (u32 i = 0; i < 10; i++)
    if (cpu) cpu[clip.gpu_offset + 7 + i] = clip.gpu_offset + at[i];
  temp_scope_end(&scope);
  clip.word_count = (u32)total;
  clip.joint_count = (u32)J;
  clip.length = c->length;
  return handle_array_alloc(&s->clips, &clip);
}

// ---------------------------------------------------------------------------------------------
// Bindings

u64 gpu_anim_bind(GpuAnimSystem* s, const ModelBlobAsset* model, u64 rig_handle, const AnimationBlobAsset* asset, u64 clip_handle) {
  GpuAnimRig* rig = handle_array_get(&s->rigs, rig_handle);
  GpuAnimClip* clip = handle_array_get(&s->clips, clip_handle);
  if (!rig || !clip || !model || !asset) {
    LOG_ERROR("rendering", "gpu_anim_bind: invalid rig, clip or asset");
    return 0;
  }
  u32 model_joints = 0;
  blob_ptr_get(&model->joints, "JointBlobAsset", sizeof(JointBlobAsset), &model_joints);
  // Comparing joint counts catches most mix-ups of assets and keeps the joint loops below inside
  // the arrays of the registered rig and clip.
  if (model_joints != rig->joint_count || asset->joint_count != clip->joint_count) {
    LOG_ERROR("rendering", "gpu_anim_bind: the assets are not the ones the rig and clip were registered from");
    return 0;
  }
  if (s->bindings.count >= s->max_bindings) {
    LOG_ERROR("rendering", "gpu_anim_bind: % bindings, raise GpuAnimDesc.max_bindings", s->max_bindings);
    return 0;
  }
  Allocator* al = &s->allocator;
  AnimationRemap* remap = animation_remap_create(al, asset, model);
  // No remap is needed when clip joint i drives rig joint i and the clip has no curves: the
  // binding then has neither a joint map nor a morph-target table.
  if (!remap && !(rig->joint_count == clip->joint_count && asset->curve_count == 0)) {
    LOG_ERROR("rendering", "gpu_anim_bind: invalid rig, clip or asset");
    return 0;
  }
  const u32 J = rig->joint_count, T = rig->morph_target_count, CJ = clip->joint_count;
  const bool has_map = remap && remap->joint_map != nullptr;
  u32 R = 0;
  // Counts only curves that lead to a morph target of this rig. If there are none, the whole table
  // is left out.
  for (u32 k = 0; remap && remap->curve_map && k < remap->curve_count; k++)
    if (remap->curve_map[k] >= 0 && (u32)remap->curve_map[k] < T) R++;
  // Three header words, the optional joint map, then T + 1 prefix sums and the R curve indices.
  // With 2 mapped joints, 3 targets and 3 curves that is 3 + 2 + 4 + 3 = 12.
  const u32 words = 3 + (has_map ? J : 0) + (R ? T + 1 + R : 0);
  TempScope scope;
  temp_scope_begin(&scope, tctx_scratch_arena(nullptr));
  u32* w = (u32*)arena_alloc(scope.arena, 4ull * words, 16, 1);
  const u32 map_at = 3, table_at = 3 + (has_map ? J : 0);
  // Already absolute, because the clip's words are in place. It holds only while the clip stays
  // registered, which the binding count below ensures.
  w[0] = clip->gpu_offset;
  w[1] = has_map ? map_at : NONE;
  w[2] = R ? table_at : NONE;
  for (u32 j = 0; has_map && j < J; j++) {
    const i32 m = j < remap->joint_count ? remap->joint_map[j] : -1;
    // A rig joint with no usable clip joint gets NONE, and its bounds further down fall back to
    // the rest pose to match.
    w[map_at + j] = m >= 0 && (u32)m < CJ ? (u32)m : NONE;
  }
  if (R) {
    // Groups the curves by target with a counting sort. For 3 targets and the curve map 2, 0, 2
    // the counts sum up to 0, 1, 1, 3 and the list becomes 1, 0, 2: target 0 has curve 1, target 1
    // has none, target 2 has curves 0 and 2.
    u32* prefix = w + table_at;
    u32* list = prefix + T + 1;
    for (u32 k = 0; k < remap->curve_count; k++) {
      const i32 t = remap->curve_map[k];
      // Counting one place to the right lets the running sum turn the counts into start positions
      // in place, with entry 0 staying 0.
      if (t >= 0 && (u32)t < T) prefix[t + 1]++;
    }
    for (u32 t = 0; t < T; t++) prefix[t + 1] += prefix[t];
    u32* fill = (u32*)arena_alloc(scope.arena, 4ull * T, 16, 1);
    for (u32 k = 0; k < remap->curve_count; k++) {
      const i32 t = remap->curve_map[k];
      // fill holds how many curves a target has received so far; the prefix sums stay untouched,
      // as they are part of the record.
      if (t >= 0 && (u32)t < T) list[prefix[t] + fill[t]++] = k;
    }
  }
  GpuAnimBinding b = {};
  b.rig = rig_handle;
  b.clip = clip_handle;
  b.clip_length = clip->length;
  b.gpu_offset = gpu_anim_words_put(s, w, words, &b.allocation);
  b.word_count = words;
  u32* cpu = gpu_anim_words(s);
  if (cpu) {
    // Only tables that exist are corrected; adding the offset to a NONE would turn it into a
    // valid-looking index.
    if (has_map) cpu[b.gpu_offset + 1] = b.gpu_offset + map_at;
    if (R) cpu[b.gpu_offset + 2] = b.gpu_offset + table_at;
  }
  // Per rig joint bounds: those of the driving clip joint, else the rest pose's.
  f32* clip_t = (f32*)arena_alloc(scope.arena, 8ull * CJ, 16, 1);
  f32* clip_s = clip_t + CJ;
  gpu_anim_clip_joint_bounds(asset, clip_t, clip_s);
  // Taken from the system's allocator rather than scratch memory, as entity_bounds reads it
  // whenever layers change. Both halves are one block owned by the binding and freed through
  // translation_bound.
  b.translation_bound = (f32*)al->alloc(al->ctx, 8ull * (J ? J : 1), 16, 1);
  QX_ASSERTF(b.translation_bound, "gpu_anim_bind: bounds of % joints could not be allocated", J);
  b.scale_bound = b.translation_bound + J;
  for (u32 j = 0; j < J; j++) {
    // Without a map, rig joint j follows clip joint j as far as the clip has joints.
    i32 m = has_map ? (j < remap->joint_count ? remap->joint_map[j] : -1) : (j < CJ ? (i32)j : -1);
    if (m >= 0 && (u32)m < CJ) {
      b.translation_bound[j] = clip_t[m];
      b.scale_bound[j] = clip_s[m];
    } else {
      // A joint that the clip does not drive stays in its rest pose, so that pose gives its bound.
      b.translation_bound[j] = rig->rest_translation_length[j];
      b.scale_bound[j] = rig->rest_scale[j];
    }
  }
  temp_scope_end(&scope);
  animation_remap_destroy(al, remap);
  // From here on the rig and the clip refuse to be released until gpu_anim_binding_release lowers
  // these counts again.
  rig->binding_count++;
  clip->binding_count++;
  return handle_array_alloc(&s->bindings, &b);
}
