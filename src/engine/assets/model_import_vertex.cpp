// Quantisation, coding order, prediction and entropy coding of a submesh's vertex streams.
#include "engine/assets/model_import_vertex.h"

#include <math.h>
#include <string.h>

#include "engine/assets/model_import_internal.h"
#include "engine/rendering/rendering.h"
#include "lib/codec/codec_ans.h"

namespace {

// Corners come in runs of three per triangle, and both helpers stay inside the run: after corner 5
// comes 3, and before corner 3 comes 5.
u32 next_corner(u32 c) { return c % 3 == 2 ? c - 2 : c + 1; }
u32 prev_corner(u32 c) { return c % 3 == 0 ? c + 2 : c - 1; }

}  // namespace

// Maps low..low + range onto the integers 0..2^bits - 1, rounding to nearest: at 8 bits, 0.5 of
// the range gives 255 * 0.5 + 0.5 = 128. One low and range serve every component, and a range of
// 1e-7 or less sends every finite value to 0.
void mesh_stream_quantize(const f32* values, u32 count, u32 components, f32 low, f32 range, u32 bits, u32* out) {
  const f32 m = (f32)((1u << bits) - 1);
  const f32 inv = range <= 1e-7f ? 0.0f : 1.0f / range;
  const u64 n = (u64)count * components;
  for (u64 i = 0; i < n; i++) {
    f32 x = (values[i] - low) * inv;
    // A NaN would slip through the clamp below, as both comparisons are false, and converting it
    // to an integer is undefined.
    if (x != x) {
      out[i] = 0;
      continue;
    }
    x = x < 0 ? 0 : (x > 1 ? 1 : x);
    out[i] = (u32)(m * x + 0.5f);
  }
}

// Turns quantised values, already in coding order, into residuals against a guess made from
// earlier vertices. `order` maps a vertex to its coding position, while `corner_of` is indexed by
// that position and is negative where there is no corner.
void mesh_stream_predict(const u32* w, u32 ordered_count, u32 components, u32 bits, const MeshCornerTable* table,
                         const u32* order, const i32* corner_of, i16* out) {
  const i32 D = 1 << bits;
  // Only whole triangles count, so a corner left over at the end of the index list is never looked
  // up.
  const u32 corners = table ? table->index_count - table->index_count % 3 : 0;
  // Residuals are kept modulo D. Value and prediction both lie in 0..D - 1, so one correction is
  // enough: at 8 bits, 255 - 0 becomes -1, and adding -1 to 0 modulo 256 gives 255 again.
  auto wrap = [&](i32 r) {
    if (r < -D / 2) r += D;
    else if (r > D / 2 - 1) r -= D;
    return (i16)r;
  };
  for (u32 k = 0; k < ordered_count; k++) {
    const u32* v = w + (u64)k * components;
    i16* res = out + (u64)k * components;
    if (k == 0) {
      for (u32 c = 0; c < components; c++) res[c] = wrap((i32)v[c]);
      continue;
    }
    i32 cn = corner_of[k];
    i32 o = table && cn >= 0 && (u32)cn < corners ? table->opposite[cn] : -1;
    bool para = false;
    u32 l = 0, n = 0, p = 0;
    if (o >= 0) {
      l = order[table->indices[o]];
      n = order[table->indices[next_corner((u32)o)]];
      p = order[table->indices[prev_corner((u32)o)]];
      // The neighbouring triangle helps only if its three vertices come earlier in coding order,
      // since a reader rebuilding the values in that order has nothing else to predict from.
      para = l < k && n < k && p < k;
    }
    for (u32 c = 0; c < components; c++) {
      i32 pred;
      if (para) {
        // Completes the parallelogram across the shared edge: n = 100, p = 120 and l = 90 predict
        // 130, so an actual 128 leaves -2. The clamp keeps the difference within reach of a single
        // wrap.
        pred = (i32)w[(u64)n * components + c] + (i32)w[(u64)p * components + c] - (i32)w[(u64)l * components + c];
        pred = pred < 0 ? 0 : (pred > D - 1 ? D - 1 : pred);
      } else {
        pred = (i32)w[(u64)(k - 1) * components + c];
      }
      res[c] = wrap((i32)v[c] - pred);
    }
  }
}

// Returns the bytes written to `out`, 0 for no vertices. All vertex_count rows are entropy coded,
// even when ordered_count is smaller.
u64 mesh_stream_encode(const f32* values, u32 vertex_count, u32 components, f32 low, f32 range, u32 bits,
                       const u32* order, const i32* corner_of, u32 ordered_count, const MeshCornerTable* table, u8* out,
                       Allocator* scratch) {
  if (!vertex_count) return 0;
  const u64 n = (u64)vertex_count * components;
  u32* q = import_alloc<u32>(scratch, n, false);
  mesh_stream_quantize(values, vertex_count, components, low, range, bits, q);
  u32* ordered = import_alloc<u32>(scratch, n);
  // Scatters each vertex to its coding position, so every order[v] must be below vertex_count.
  for (u32 v = 0; v < vertex_count; v++)
    memcpy(ordered + (u64)order[v] * components, q + (u64)v * components, components * 4);
  i16* res = import_alloc<i16>(scratch, n);
  mesh_stream_predict(ordered, ordered_count, components, bits, table, order, corner_of, res);
  return ans_encode_i16(res, n, out, scratch);
}

// Gives the residuals prediction would yield for equal vertices without needing an order: the
// previous vertex and the parallelogram (a + a - a) both predict the value exactly, so only the
// first vertex is nonzero. The rest of `res` must therefore start as zeros. Takes at most 4
// components.
u64 mesh_stream_encode_constant(const f32* value, u32 vertex_count, u32 components, u32 bits, u32 ordered_count,
                                u8* out, Allocator* scratch) {
  if (!vertex_count) return 0;
  const u64 n = (u64)vertex_count * components;
  u32 q[4];
  mesh_stream_quantize(value, 1, components, 0.0f, 1.0f, bits, q);
  i16* res = import_alloc<i16>(scratch, n);
  const i32 D = 1 << bits;
  for (u32 c = 0; ordered_count && c < components; c++) {
    i32 r = (i32)q[c];
    // The same wrap as in prediction, with only the upper side needed because q is not negative:
    // at 8 bits, 128 becomes -128 and 255 becomes -1.
    res[c] = (i16)(r > D / 2 - 1 ? r - D : r);
  }
  return ans_encode_i16(res, n, out, scratch);
}

// Splits each index into a low and a high byte, coded as two streams without prediction: joint 300
// becomes 44 and 1. Two u32 sizes come first, so the high stream can be found behind the low one.
u64 mesh_joint_stream_encode_u16(const u16* joints, u32 vertex_count, u32 per_vertex, u8* out, Allocator* scratch) {
  const u64 n = (u64)vertex_count * per_vertex;
  i16* lo = import_alloc<i16>(scratch, n, false);
  i16* hi = import_alloc<i16>(scratch, n, false);
  for (u64 i = 0; i < n; i++) lo[i] = (i16)(joints[i] & 255), hi[i] = (i16)(joints[i] >> 8);
  u32 lo_size = (u32)ans_encode_i16(lo, n, out + 8, scratch);
  u32 hi_size = (u32)ans_encode_i16(hi, n, out + 8 + lo_size, scratch);
  memcpy(out, &lo_size, 4);
  memcpy(out + 4, &hi_size, 4);
  return 8ull + lo_size + hi_size;
}

u64 mesh_vertex_streams_bound(u32 vertex_count, bool skinned) {
  const u64 V = vertex_count;
  // Counts the optional second UV set and colours as present. Skinning adds three streams of four
  // per vertex: joint low bytes, joint high bytes and weights.
  u64 b = ans_encode_bound(3 * V) * 2 + ans_encode_bound(4 * V) + ans_encode_bound(2 * V) * 2 + ans_encode_bound(4 * V);
  if (skinned) b += ans_encode_bound(4 * V) * 3;
  // The stream count and one size per stream: 4 + 6 * 4 = 28. Skinned, it is 4 + 8 * 4 = 36 plus
  // the 8 bytes of sizes inside a split joint stream.
  return b + (skinned ? 44 : 28);
}

// Flag bits read here: 1 skinned, 2 second UV set, 8 colours. The plan keeps the pointers in `in`
// and `table` without copying their data, so both must outlive it, as must the arrays from
// `allocator`.
void mesh_vertex_streams_plan(const SubmeshVertexInput* in, const MeshCornerTable* table, u32* flags,
                              MeshStreamPlan* plan, Allocator* allocator) {
  memset(plan, 0, sizeof(*plan));
  plan->in = *in;
  plan->table = table;
  const u32 V = in->vertex_count;
  const bool skinned = (*flags & 1) != 0;
  plan->order = import_alloc<u32>(allocator, V, false);
  plan->corner_of = import_alloc<i32>(allocator, V, false);
  plan->ordered = V ? mesh_traversal_order(table, V, plan->order, plan->corner_of, allocator) : 0;
  u32 n = 0;
  for (u32 kind = MESH_STREAM_POSITIONS; kind <= MESH_STREAM_UV0; ++kind) plan->kinds[n++] = (u8)kind;
  if (*flags & 2) plan->kinds[n++] = MESH_STREAM_UV1;
  if (*flags & 8) plan->kinds[n++] = MESH_STREAM_COLORS;
  if (skinned) {
    u32 largest = 0;
    for (u64 i = 0; i < 4ull * V; i++) largest = in->joints[i] > largest ? in->joints[i] : largest;
    // One joint above 255 switches the whole submesh to split joints. The bit also goes back to
    // the caller, whose flags are final only after this call.
    if (largest > 255) *flags |= 4;
    plan->kinds[n++] = MESH_STREAM_JOINTS;
    plan->kinds[n++] = MESH_STREAM_WEIGHTS;
  }
  plan->stream_count = n;
  plan->flags = *flags;
}

u64 mesh_vertex_stream_bound(u32 vertex_count, u32 kind) {
  const u64 V = vertex_count;
  switch (kind) {
    case MESH_STREAM_POSITIONS:
    case MESH_STREAM_NORMALS: return ans_encode_bound(3 * V);
    case MESH_STREAM_UV0:
    case MESH_STREAM_UV1: return ans_encode_bound(2 * V);
    // Sized for the split form, which also covers the single 8-bit stream.
    case MESH_STREAM_JOINTS: return 8 + 2 * ans_encode_bound(4 * V);
    default: return ans_encode_bound(4 * V);
  }
}

// Brings each attribute into 0..1 before quantising, which is why `emit` passes a low of 0 and a
// range of 1.
u64 mesh_vertex_stream_encode(const MeshStreamPlan* plan, u32 kind, u8* out, Allocator* scratch) {
  const SubmeshVertexInput* in = &plan->in;
  const u32 V = in->vertex_count;
  const u32 ordered = plan->ordered;
  f32* tmp = import_alloc<f32>(scratch, (u64)V * 4 + 1, false);
  auto emit = [&](const f32* values, u32 comps, u32 bits) {
    return mesh_stream_encode(values, V, comps, 0.0f, 1.0f, bits, plan->order, plan->corner_of, ordered, plan->table,
                              out, scratch);
  };
  // An absent attribute is its default at every vertex.
  auto emit_constant = [&](const f32* value, u32 comps, u32 bits) {
    return mesh_stream_encode_constant(value, V, comps, bits, ordered, out, scratch);
  };
  static const f32 zeros[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  switch (kind) {
    case MESH_STREAM_POSITIONS: {
      // Positions inside the box.
      f32 ext[3];
      for (u32 k = 0; k < 3; k++) {
        f32 e = in->aabb_max[k] - in->aabb_min[k];
        // A flat axis would otherwise divide 0 by 0; with the floor its coordinates become 0.
        ext[k] = e < 1e-7f ? 1e-7f : e;
      }
      for (u32 v = 0; v < V; v++)
        for (u32 k = 0; k < 3; k++) tmp[3 * v + k] = (in->positions[3 * v + k] - in->aabb_min[k]) / ext[k];
      // At 11 bits, a box 2 units wide has steps of 2 / 2047, about 0.001.
      return emit(tmp, 3, 11);
    }
    case MESH_STREAM_NORMALS: {
      // The direction (0, 0, 1) after the same * 0.5 + 0.5 mapping as real normals.
      static const f32 normal_default[3] = {0.5f, 0.5f, 1.0f};
      if (!in->normals) return emit_constant(normal_default, 3, 8);
      for (u32 v = 0; v < V; v++)
        for (u32 k = 0; k < 3; k++) tmp[3 * v + k] = in->normals[3 * v + k] * 0.5f + 0.5f;
      return emit(tmp, 3, 8);
    }
    case MESH_STREAM_TANGENTS: {
      static const f32 tangent_default[4] = {1.0f, 0.5f, 0.5f, 1.0f};
      if (!in->tangents) return emit_constant(tangent_default, 4, 8);
      for (u32 v = 0; v < V; v++)
        for (u32 k = 0; k < 4; k++) tmp[4 * v + k] = in->tangents[4 * v + k] * 0.5f + 0.5f;
      return emit(tmp, 4, 8);
    }
    case MESH_STREAM_UV0: {
      // TEXCOORD_0 inside its box.
      if (!in->uv0) return emit_constant(zeros, 2, 12);
      for (u32 v = 0; v < V; v++)
        for (u32 k = 0; k < 2; k++) {
          f32 e = in->uv_extent[k] < 1e-7f ? 1e-7f : in->uv_extent[k];
          tmp[2 * v + k] = (in->uv0[2 * v + k] - in->uv_min[k]) / e;
        }
      return emit(tmp, 2, 12);
    }
    // Taken without a box, so coordinates outside 0..1 are clamped: 1.25 is stored as 4095. There
    // is no default either, so flag 2 requires a non-null uv1, as flag 8 does for colours.
    case MESH_STREAM_UV1: return emit(in->uv1, 2, 12);
    case MESH_STREAM_COLORS: return emit(in->colors, 4, 8);
    case MESH_STREAM_JOINTS:
      if (plan->flags & 4) return mesh_joint_stream_encode_u16(in->joints, V, 4, out, scratch);
      // Dividing by 255 cancels the 8-bit scale, so indices survive exactly: 17 / 255 quantises
      // back to 17.
      for (u64 i = 0; i < 4ull * V; i++) tmp[i] = (f32)in->joints[i] / 255.0f;
      return emit(tmp, 4, 8);
    case MESH_STREAM_WEIGHTS:
      if (in->weights) return emit(in->weights, 4, 8);
      return emit_constant(zeros, 4, 8);
    default: return 0;
  }
}

// Layout: stream count, one u32 size per stream, then the streams back to back in plan order. With
// 5 streams the first starts at byte 24. `out` needs room for mesh_vertex_streams_bound bytes.
u64 mesh_vertex_streams_encode(const SubmeshVertexInput* in, const MeshCornerTable* table, u32* flags, u8* out,
                               Allocator* scratch) {
  MeshStreamPlan plan;
  mesh_vertex_streams_plan(in, table, flags, &plan, scratch);
  const u32 S = plan.stream_count;
  memcpy(out, &S, 4);
  u64 at = 4 + 4ull * S;
  for (u32 slot = 0; slot < S; ++slot) {
    const u32 size = (u32)mesh_vertex_stream_encode(&plan, plan.kinds[slot], out + at, scratch);
    // Filled in afterwards, as a stream's size is known only once it is coded.
    memcpy(out + 4 + 4 * slot, &size, 4);
    at += size;
  }
  return at;
}

bool mesh_vertex_streams_write(const SubmeshVertexInput* in, const u16* indices, u32 index_count, u32* flags, u8* out,
                               u64* out_size, Allocator* scratch) {
  *out_size = 0;
  MeshCornerTable table;
  if (!mesh_corner_table_build(&table, indices, index_count, in->vertex_count, scratch)) return false;
  // An empty submesh succeeds with size 0 and leaves `flags` and `out` untouched.
  if (in->vertex_count) *out_size = mesh_vertex_streams_encode(in, &table, flags, out, scratch);
  return true;
}
