// Mesh descriptions cut into parts that fit 16-bit indices, and the packed vertex layout: 16-bit
// positions in the submesh's box, an octahedral normal, a compressed tangent frame, 16-bit UVs in
// the submesh's UV range, then the optional words (second UV set, colour, aux, outline normal,
// joints and weights). Non-finite inputs count as 0 before they are quantised, so every float
// to integer conversion here is defined.
#include <math.h>
#include <string.h>

#include "engine/rendering/rendering.h"
#include "os/core/os_log.h"

namespace {

void* take(Allocator* a, u64 bytes) { return a->alloc(a->ctx, bytes ? bytes : 1, 16, 1); }

inline f32 fin(f32 x) { return isfinite(x) ? x : 0.0f; }
// Clamps to [0, 1]; NaN gives 0.
inline f32 sat(f32 t) { return t > 0.0f ? (t < 1.0f ? t : 1.0f) : 0.0f; }
// NaN fails the first comparison and gives -1.
inline f32 clamp1(f32 t) { return t > -1.0f ? (t < 1.0f ? t : 1.0f) : -1.0f; }
inline u32 unorm16(f32 t) { return (u32)(sat(t) * 65535.0f + 0.5f); }
inline u32 unorm8(f32 t) { return (u32)(sat(t) * 255.0f + 0.5f); }
// Maps -1 to 0, 0 to 512 and 1 to 1023. t must already lie within -1 to 1, because a negative sum
// would have no defined unsigned conversion.
inline u32 field10(f32 t) { return (u32)(t * 511.5f + 512.0f) & 0x3FF; }
inline u32 snorm16_round(f32 t) {
  // Rounds half away from zero. The casts keep the two's complement bits in the low 16, so the
  // result can be combined with another half: -1 becomes -32767, or 0x8001.
  f32 s = clamp1(t) * 32767.0f;
  return (u32)(u16)(i16)(i32)(s >= 0.0f ? s + 0.5f : s - 0.5f);
}

// Octahedral (u, v) of a normal, the fold taken for a negative (or NaN) z.
inline void octahedral(v3 n, f32* ou, f32* ov) {
  f32 x = fin(n.x), y = fin(n.y), z = fin(n.z);
  f32 s = fabsf(x) + fabsf(y) + fabsf(z);
  // A zero normal would divide by zero; with this floor it maps to (0, 0), the same as +z.
  if (s < 1e-7f) s = 1e-7f;
  f32 u = x / s, v = y / s;
  if (!(z >= 0.0f)) {
    // Both folded values need the old u and v, hence the temporaries. The normal (0, 0, -1) has u
    // = v = 0 and folds to the corner (1, 1).
    f32 fu = (1.0f - fabsf(v)) * (u >= 0.0f ? 1.0f : -1.0f);
    f32 fv = (1.0f - fabsf(u)) * (v >= 0.0f ? 1.0f : -1.0f);
    u = fu, v = fv;
  }
  *ou = u, *ov = v;
}

// A NaN extent fails the comparison and takes the floor, so the reciprocals computed from it stay
// finite.
inline f32 max_ext(f32 e, f32 floor_value) { return e >= floor_value ? e : floor_value; }

}  // namespace

u16 mesh_pack_half(f32 value) {
  u32 bits;
  memcpy(&bits, &value, 4);
  u32 sign = (bits >> 16) & 0x8000;
  u32 e = (bits >> 23) & 0xFF;
  // Magnitudes below 2^-14 become a signed zero; no subnormal halves are made.
  if (e <= 112) return (u16)sign;
  // From 65536 upwards the result is infinity, and NaN ends up there too.
  if (e >= 143) return (u16)(sign | 0x7C00);
  // Adding 0x4000 and masking to 15 bits moves the exponent bias from 127 to 15. For 1.0 the
  // shifted bits are 0x1FC00, the sum 0x23C00 and the result 0x3C00. The 13 lowest mantissa bits
  // are cut off, not rounded.
  return (u16)(sign | (((bits >> 13) + 0x4000) & 0x7FFF));
}

u32 mesh_pack_weights(f32 w0, f32 w1, f32 w2, f32 w3) {
  // Negative or non-finite weights count as 0: a weight above the sum would make a byte past 255.
  f32 w[4] = {w0, w1, w2, w3};
  for (u32 k = 0; k < 4; k++)
    if (!(w[k] >= 0.0f) || !isfinite(w[k])) w[k] = 0.0f;
  f32 sum = w[0] + w[1] + w[2] + w[3];
  if (!(sum > 0.0f)) return 0;
  i32 b[4];
  i32 total = 0;
  for (u32 k = 0; k < 4; k++) {
    f32 t = w[k] / sum * 255.0f + 0.5f;
    b[k] = (i32)(t < 256.0f ? t : 256.0f);
    total += b[k];
  }
  u32 big = 0;
  for (u32 k = 1; k < 4; k++)
    if (w[k] > w[big]) big = k;
  // The bytes must add up to 255, so the largest weight absorbs the rounding error. Weights 0.5,
  // 0.25, 0.25, 0 round to 128, 64, 64, 0, which is 256, and the first drops to 127. On a tie the
  // lowest index is adjusted.
  b[big] += 255 - total;
  return (u32)(b[0] & 0xFF) | (u32)(b[1] & 0xFF) << 8 | (u32)(b[2] & 0xFF) << 16 | (u32)(b[3] & 0xFF) << 24;
}

// Counted in 32-bit words, not bytes. The conditions must mirror the writes in
// mesh_pack_vertex_words, or vertices would overlap. A second UV set, half-float colours and 8-bit
// joints give 4 + 1 + 2 + 2 = 9.
u32 mesh_pack_stride(const MeshPackVerticesDesc* d) {
  u32 s = 4;
  if (d->uvs1) s++;
  if (d->colors) s += d->colors_f16 ? 2 : 1;
  if (d->aux) s++;
  if (d->outline_normals) s++;
  if (d->joint_indices) s += d->joint_index_bits == 16 ? 3 : 2;
  return s;
}

// words must hold vertex_count times the stride. The extents must not be zero, as they are divided
// by here; both callers raise them to at least 1e-6.
void mesh_pack_vertex_words(u32* words, const MeshPackVerticesDesc* d) {
  const u32 stride = mesh_pack_stride(d);
  const f32 ipx = 1.0f / d->pos_extent[0], ipy = 1.0f / d->pos_extent[1], ipz = 1.0f / d->pos_extent[2];
  const f32 iuu = 1.0f / d->uv_extent[0], iuv = 1.0f / d->uv_extent[1];
  const f32 mx = d->pos_min[0], my = d->pos_min[1], mz = d->pos_min[2];
  const f32 uu = d->uv_min[0], uv = d->uv_min[1];
  const bool j16 = d->joint_index_bits == 16;
  for (u32 i = 0; i < d->vertex_count; i++) {
    u32* w = words + (u64)i * stride;
    v3 p = d->positions[i];
    f32 nu, nv;
    octahedral(d->normals[i], &nu, &nv);
    // Each coordinate is stored as its fraction of the box: with minimum 0 and extent 2, x = 0.5
    // gives 0.25 and is stored as 16384. Points outside the box are clamped to its faces.
    w[0] = unorm16((fin(p.x) - mx) * ipx) | unorm16((fin(p.y) - my) * ipy) << 16;
    // The normal's u shares this word with z and is truncated toward zero, unlike the outline
    // normal below, which is rounded.
    w[1] = unorm16((fin(p.z) - mz) * ipz) | (u32)(u16)(i16)(i32)(clamp1(nu) * 32767.0f) << 16;
    f32 tx = 1.0f, ty = 0.0f, tz = 0.0f, tw = 1.0f;
    if (d->tangents) {
      v4 t = d->tangents[i];
      tx = clamp1(fin(t.x)), ty = clamp1(fin(t.y)), tz = fin(t.z), tw = fin(t.w);
    }
    // Normal v, tangent x and tangent y take ten bits each. Of tangent z and w only the signs are
    // kept, in bits 30 and 31. Without tangents the frame is x = 1 and w = 1.
    w[2] = field10(nv) | field10(tx) << 10 | field10(ty) << 20 | (tz >= 0.0f ? 1u << 30 : 0) | (tw >= 0.0f ? 1u << 31 : 0);
    if (d->uvs) {
      v2 t = d->uvs[i];
      w[3] = unorm16((fin(t.x) - uu) * iuu) | unorm16((fin(t.y) - uv) * iuv) << 16;
    } else {
      // Missing UVs count as (0, 0) and still pass through the range mapping, so they unpack like
      // real ones.
      w[3] = unorm16((0.0f - uu) * iuu) | unorm16((0.0f - uv) * iuv) << 16;
    }
    u32 k = 4;
    if (d->uvs1) {
      v2 t = d->uvs1[i];
      // Not mapped through the UV range, so values outside 0 to 1 are clamped.
      w[k++] = unorm16(fin(t.x)) | unorm16(fin(t.y)) << 16;
    }
    if (d->colors) {
      v4 c = d->colors[i];
      if (d->colors_f16) {
        // Half floats keep values above 1 and below 0, which the byte form clamps away.
        w[k++] = (u32)mesh_pack_half(fin(c.x)) | (u32)mesh_pack_half(fin(c.y)) << 16;
        w[k++] = (u32)mesh_pack_half(fin(c.z)) | (u32)mesh_pack_half(fin(c.w)) << 16;
      } else {
        w[k++] = unorm8(fin(c.x)) | unorm8(fin(c.y)) << 8 | unorm8(fin(c.z)) << 16 | unorm8(fin(c.w)) << 24;
      }
    }
    if (d->aux) w[k++] = d->aux[i];
    if (d->outline_normals) {
      f32 ou, ov;
      octahedral(d->outline_normals[i], &ou, &ov);
      w[k++] = snorm16_round(ou) | snorm16_round(ov) << 16;
    }
    if (d->joint_indices) {
      const u16* j = d->joint_indices + 4ull * i;
      if (j16) {
        w[k++] = (u32)j[0] | (u32)j[1] << 16;
        w[k++] = (u32)j[2] | (u32)j[3] << 16;
      } else {
        // Only the low byte of each index survives, so this form is for indices up to 255.
        w[k++] = (u32)(j[0] & 0xFF) | (u32)(j[1] & 0xFF) << 8 | (u32)(j[2] & 0xFF) << 16 | (u32)(j[3] & 0xFF) << 24;
      }
      // Indices without weights pack zero weights.
      w[k++] = d->joint_weights ? mesh_pack_weights(d->joint_weights[i].x, d->joint_weights[i].y, d->joint_weights[i].z,
                                                     d->joint_weights[i].w)
                                : 0;
    }
  }
}

// Packs a description that may come from anywhere: the arrays that are present decide the layout,
// and the joint width and UV range are found by scanning.
MeshPackedVertices mesh_pack_submesh_desc(const SubMeshDesc* desc, Allocator* allocator) {
  MeshPackedVertices out = {};
  MeshPackVerticesDesc p = {};
  p.vertex_count = desc->vertex_count;
  p.positions = desc->positions;
  p.normals = desc->normals;
  p.tangents = desc->tangents;
  p.uvs = desc->uvs;
  p.uvs1 = desc->uvs1;
  p.colors = desc->colors;
  p.colors_f16 = desc->colors && desc->colors_f16 ? 1 : 0;
  p.aux = desc->aux;
  p.outline_normals = desc->outline_normals;
  p.joint_indices = desc->joint_indices;
  p.joint_weights = desc->joint_weights;
  if (desc->joint_indices) {
    p.joint_index_bits = 8;
    // A single index above 255 switches the whole submesh to 16 bits.
    for (u64 i = 0; i < 4ull * desc->vertex_count; i++)
      if (desc->joint_indices[i] > 255) {
        p.joint_index_bits = 16;
        break;
      }
  }
  if (desc->uvs && desc->vertex_count) {
    // The scan uses the same cleaned values as the packing, so a NaN or infinite UV cannot spoil
    // the range for the other vertices.
    f32 lo[2] = {fin(desc->uvs[0].x), fin(desc->uvs[0].y)}, hi[2] = {lo[0], lo[1]};
    for (u32 i = 1; i < desc->vertex_count; i++) {
      f32 u = fin(desc->uvs[i].x), v = fin(desc->uvs[i].y);
      lo[0] = u < lo[0] ? u : lo[0], hi[0] = u > hi[0] ? u : hi[0];
      lo[1] = v < lo[1] ? v : lo[1], hi[1] = v > hi[1] ? v : hi[1];
    }
    for (u32 k = 0; k < 2; k++) p.uv_min[k] = lo[k], p.uv_extent[k] = max_ext(hi[k] - lo[k], 1e-6f);
  } else {
    p.uv_extent[0] = p.uv_extent[1] = 1e-6f;
  }
  const f32* bmin = &desc->bounds.min.x;
  const f32* bmax = &desc->bounds.max.x;
  // The range is the box in desc, not one measured from the positions, so submeshes that share a
  // box also share their quantisation grid.
  for (u32 k = 0; k < 3; k++) p.pos_min[k] = bmin[k], p.pos_extent[k] = max_ext(bmax[k] - bmin[k], 1e-6f);
  u32 stride = mesh_pack_stride(&p);
  out.vertices = (u32*)take(allocator, (u64)desc->vertex_count * stride * 4);
  mesh_pack_vertex_words(out.vertices, &p);
  // The indices are shared with desc, not copied, and are taken as u16: a wide index buffer has to
  // go through mesh_desc_split first.
  out.indices = (const u16*)desc->indices;
  out.vertex_count = desc->vertex_count;
  out.index_count = desc->index_count;
  out.vertex_stride = stride;
  out.joint_index_bits = desc->joint_indices ? p.joint_index_bits : 0;
  out.has_uv1 = desc->uvs1 != nullptr;
  out.has_colors = desc->colors != nullptr;
  out.colors_f16 = p.colors_f16;
  out.has_aux = desc->aux != nullptr;
  out.has_outline_normals = desc->outline_normals != nullptr;
  out.bounds = desc->bounds;
  memcpy(out.uv_min, p.uv_min, 8);
  memcpy(out.uv_extent, p.uv_extent, 8);
  return out;
}

// Decodes a cooked submesh and packs it. A null words allocates the output; otherwise the caller's
// buffer must hold vertex_count times the stride that the flags imply.
MeshPackedVertices mesh_pack_vertices(const SubMeshBlobAsset* blob, u32* words, Allocator* allocator) {
  MeshPackedVertices out = {};
  SubMeshDesc d = submesh_blob_decode(blob, allocator);
  u32 words4[4];
  f32 box[10];
  // Read a second time because the decoded description does not carry the UV range. The null
  // arguments skip the streams and the name.
  mesh_blob_read_submesh(blob, words4, box, nullptr, nullptr, nullptr);
  const f32* aabb_min = box;
  const f32* aabb_max = box + 3;
  const f32* uv_min = box + 6;
  const f32* uv_extent = box + 8;
  const u32 f = words4[3];
  MeshPackVerticesDesc p = {};
  p.vertex_count = d.vertex_count;
  p.positions = d.positions;
  p.normals = d.normals;
  p.tangents = d.tangents;
  p.uvs = d.uvs;
  p.uvs1 = (f & 2) ? d.uvs1 : nullptr;
  p.colors = (f & 8) ? d.colors : nullptr;
  p.joint_indices = (f & 1) ? d.joint_indices : nullptr;
  p.joint_weights = (f & 1) ? d.joint_weights : nullptr;
  // The width follows the flag without looking at the indices, so the stride is known from the
  // record alone.
  p.joint_index_bits = (f & 1) ? ((f & 4) ? 16 : 8) : 0;
  for (u32 k = 0; k < 3; k++) {
    p.pos_min[k] = aabb_min[k];
    p.pos_extent[k] = max_ext(aabb_max[k] - aabb_min[k], 1e-6f);
  }
  for (u32 k = 0; k < 2; k++) {
    p.uv_min[k] = uv_min[k];
    p.uv_extent[k] = max_ext(uv_extent[k], 1e-6f);
  }
  u32 stride = mesh_pack_stride(&p);
  if (!words) words = (u32*)take(allocator, (u64)d.vertex_count * stride * 4);
  mesh_pack_vertex_words(words, &p);
  out.vertices = words;
  out.indices = (const u16*)d.indices;
  out.vertex_count = d.vertex_count;
  out.index_count = d.index_count;
  out.vertex_stride = stride;
  out.joint_index_bits = p.joint_index_bits;
  // Half-float colours, aux words and outline normals are not set up on this path, so their fields
  // in out stay zero.
  out.has_uv1 = (f >> 1) & 1;
  out.has_colors = (f >> 3) & 1;
  memcpy(&out.bounds.min, aabb_min, 12);
  memcpy(&out.bounds.max, aabb_max, 12);
  memcpy(out.uv_min, p.uv_min, 8);
  memcpy(out.uv_extent, p.uv_extent, 8);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Splitting

SubMeshDesc mesh_desc_split_part(const SubMeshDesc* in, const u32* l2i, u32 vc, const u16* indices, u32 ic,
                                 Allocator* a) {
  // l2i[k] names the source vertex behind the part's vertex k, while indices are already local to
  // the part.
  SubMeshDesc p = {};
  // Copied because mesh_desc_split reuses the same index buffer for the next part.
  u16* idx = (u16*)take(a, (u64)ic * 2);
  memcpy(idx, indices, (u64)ic * 2);
  p.indices = idx;
  p.index_format = GPU_INDEX_FORMAT_U16;
  p.vertex_count = vc;
  p.index_count = ic;
// Collects one attribute through l2i into a new array, per elements to a vertex. An attribute
// missing from the source stays null in the part.
#define GATHER(field, T, per)                                            \
  if (in->field) {                                                       \
    T* dst = (T*)take(a, (u64)vc * sizeof(T) * (per));                   \
    for (u32 k = 0; k < vc; k++)                                         \
      memcpy(dst + (u64)k * (per), in->field + (u64)l2i[k] * (per), sizeof(T) * (per)); \
    p.field = dst;                                                       \
  }
  GATHER(positions, v3, 1)
  GATHER(normals, v3, 1)
  GATHER(tangents, v4, 1)
  GATHER(uvs, v2, 1)
  GATHER(uvs1, v2, 1)
  GATHER(colors, v4, 1)
  GATHER(aux, u32, 1)
  GATHER(outline_normals, v3, 1)
  GATHER(joint_indices, u16, 4)
  GATHER(joint_weights, v4, 1)
#undef GATHER
  p.colors_f16 = in->colors_f16;
  p.material = in->material;
  if (vc) {
    aabb b = {p.positions[0], p.positions[0]};
    for (u32 k = 1; k < vc; k++) {
      v3 q = p.positions[k];
      b.min.x = q.x < b.min.x ? q.x : b.min.x, b.max.x = q.x > b.max.x ? q.x : b.max.x;
      b.min.y = q.y < b.min.y ? q.y : b.min.y, b.max.y = q.y > b.max.y ? q.y : b.max.y;
      b.min.z = q.z < b.min.z ? q.z : b.min.z, b.max.z = q.z > b.max.z ? q.z : b.max.z;
    }
    p.bounds = b;
  }
  return p;
}

// Fills parts greedily in triangle order and starts a new one when the next triangle would exceed
// MESH_MAX_PART_VERTICES. Vertices used on both sides of a cut are duplicated.
MeshDesc mesh_desc_split(const SubMeshDesc* desc, Allocator* allocator) {
  QX_ASSERTF(desc->vertex_count && desc->positions && desc->normals,
             "mesh_desc_split: a mesh needs vertices, positions and normals (% vertices)", desc->vertex_count);
  QX_ASSERTF(desc->indices && desc->index_count && desc->index_count % 3 == 0,
             "mesh_desc_split: % indices is not a triangle list (a multiple of 3, at least 3)", desc->index_count);
  QX_ASSERTF(desc->index_format == GPU_INDEX_FORMAT_U16 || desc->index_format == GPU_INDEX_FORMAT_U32,
             "mesh_desc_split: indices must be u16 or u32");
  const u32 vc = desc->vertex_count;
  const u32 ic = desc->index_count;
  // map goes from source vertex to local index, with all ones for vertices not in the current
  // part; l2i goes the other way.
  u32* map = (u32*)take(allocator, (u64)vc * 4);
  u32* l2i = (u32*)take(allocator, (u64)MESH_MAX_PART_VERTICES * 4);
  u16* part_idx = (u16*)take(allocator, (u64)ic * 2);
  const u16* i16p = (const u16*)desc->indices;
  const u32* i32p = (const u32*)desc->indices;
  const bool wide = desc->index_format == GPU_INDEX_FORMAT_U32;
  MeshDesc out = {};
  u32 parts = 0;
  // The first walk only counts parts so that the array can be allocated; the second makes the same
  // cuts and builds them.
  for (u32 walk = 0; walk < 2; walk++) {
    memset(map, 0xFF, (u64)vc * 4);
    u32 local = 0, count = 0, part = 0;
    auto close = [&]() {
      if (walk == 1) out.submeshes[part] = mesh_desc_split_part(desc, l2i, local, part_idx, count, allocator);
      // Only the entries this part used are reset, so closing a part costs its own size rather
      // than the whole mesh's.
      for (u32 k = 0; k < local; k++) map[l2i[k]] = 0xFFFFFFFFu;
      part++;
      local = 0, count = 0;
    };
    for (u32 t = 0; t < ic / 3; t++) {
      u32 i0 = wide ? i32p[3 * t] : i16p[3 * t];
      u32 i1 = wide ? i32p[3 * t + 1] : i16p[3 * t + 1];
      u32 i2 = wide ? i32p[3 * t + 2] : i16p[3 * t + 2];
      u32 big = i0 > i1 ? i0 : i1;
      big = big > i2 ? big : i2;
      // Checked before map is read with these indices.
      QX_ASSERTF(big < vc, "mesh_desc_split: triangle % indexes vertex % of % (indices must be < vertex_count)", t, big, vc);
      // Counts distinct new vertices, so a repeated one is not counted twice: a triangle 5, 5, 7
      // with both unseen adds 2.
      u32 add = (map[i0] == 0xFFFFFFFFu) + (map[i1] == 0xFFFFFFFFu && i1 != i0) +
                (map[i2] == 0xFFFFFFFFu && i2 != i0 && i2 != i1);
      // The cut comes before any of the triangle's vertices are added, so a triangle is never
      // divided between parts.
      if (local + add > MESH_MAX_PART_VERTICES) close();
      const u32 tri[3] = {i0, i1, i2};
      for (u32 k = 0; k < 3; k++) {
        if (map[tri[k]] == 0xFFFFFFFFu) {
          map[tri[k]] = local;
          l2i[local++] = tri[k];
        }
        part_idx[count++] = (u16)map[tri[k]];
      }
    }
    if (count) close();
    if (walk == 0) {
      parts = part;
      out.submeshes = (SubMeshDesc*)take(allocator, (u64)parts * sizeof(SubMeshDesc));
      out.submesh_count = parts;
    }
  }
  aabb u = out.submeshes[0].bounds;
  for (u32 k = 1; k < parts; k++) {
    aabb b = out.submeshes[k].bounds;
    u.min.x = b.min.x < u.min.x ? b.min.x : u.min.x, u.max.x = b.max.x > u.max.x ? b.max.x : u.max.x;
    u.min.y = b.min.y < u.min.y ? b.min.y : u.min.y, u.max.y = b.max.y > u.max.y ? b.max.y : u.max.y;
    u.min.z = b.min.z < u.min.z ? b.min.z : u.min.z, u.max.z = b.max.z > u.max.z ? b.max.z : u.max.z;
  }
  // All parts get the common box. Packed against it, a vertex duplicated at a cut gets the same
  // 16-bit position in both parts, so no gap opens there.
  for (u32 k = 0; k < parts; k++) out.submeshes[k].bounds = u;
  return out;
}
