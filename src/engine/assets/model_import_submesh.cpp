// Splitting primitives into 16-bit parts and writing mesh and submesh records.
#include "engine/assets/model_import_submesh.h"

#include <math.h>
#include <stddef.h>
#include <string.h>

#include "engine/assets/asset_blobs.h"
#include "engine/assets/model_import_blendshape.h"
#include "engine/assets/model_import_index.h"
#include "engine/assets/model_import_internal.h"
#include "engine/assets/model_import_scene.h"
#include "engine/assets/model_import_vertex.h"
#include "engine/rendering/renderer_geometry.h"
#include "lib/formats/formats_blob.h"
#include "lib/gltf/gltf.h"
#include "os/core/os_log.h"

// Cuts triangle primitives into parts that 16-bit indices can address, codes each part's indices
// and vertex streams, and writes the results as mesh and submesh records into a blob. A part is
// first coded into memory and then copied into the blob, so the costly half can run ahead:
// import_code_mesh prepares a whole mesh, and import_write_mesh either picks that up or does the
// same work itself. With deferred streams, the coding step leaves a plan per submesh, and
// import_code_submesh_stream must run for the planned kinds before the mesh is written. The vertex
// remap ties the steps together, since morph targets must follow the same reordering as the
// streams.
#define ACH "assets"

namespace {

// Widens either index format to u32. Neither the index list nor i is checked, so callers go
// through whole_index_count first, which yields 0 for a null list.
u32 index_at(const GltfPrimitive* p, u32 i) {
  return p->indices_32bit ? ((const u32*)p->indices)[i] : ((const u16*)p->indices)[i];
}

// Whole triangles only: a trailing partial triangle is never read.
u32 whole_index_count(const GltfPrimitive* p) { return p->indices ? p->index_count - p->index_count % 3 : 0; }

// An empty array still gets its type and size fields, but its offset is left as it was, because
// there is no data for the blob to point at.
void set_ptr(BlobBuilder* b, BlobPtr* field, const void* data, u32 size, u32 type_size, const char* type) {
  field->type_size = type_size;
  field->typehash = reflect_typehash(type);
  field->size = size;
  if (size) blob_builder_record(b, &field->offset, data);
}

// Walks the triangles, starting a new part whenever the next triangle's new vertices would take
// the part past 65535; calls emit(first index, index count, part vertex count) per finished part.
template <typename Emit>
u32 split_walk(const GltfPrimitive* p, i32* map, Emit&& emit) {
  // map holds the part-local number of each vertex of the primitive, or -1 while the current part
  // has not used it. It is valid for the finished part during emit and is reset only afterwards,
  // so emit may read it. A vertex used by two parts is numbered in both and so gets duplicated.
  const u32 n = whole_index_count(p);
  for (u32 v = 0; v < p->vertex_count; v++) map[v] = -1;
  u32 parts = 0, count = 0, first = 0;
  for (u32 i = 0; i < n; i += 3) {
    u32 unmapped = 0;
    // A new vertex named twice by one triangle counts twice here, which can only close a part
    // early, never overfill it.
    for (u32 k = 0; k < 3; k++) unmapped += map[index_at(p, i + k)] < 0;
    // With 22000 triangles that share no vertices, the first 21845 fill a part with exactly 65535
    // vertices; the next would need 65538, so it opens a second part that ends up with 465. The
    // first triangle never triggers this, as count is still 0, so no empty part comes out in
    // front.
    if (count + unmapped > SUBMESH_MAX_VERTICES) {
      emit(first, i - first, count);
      parts++;
      for (u32 v = 0; v < p->vertex_count; v++) map[v] = -1;
      count = 0;
      first = i;
    }
    for (u32 k = 0; k < 3; k++) {
      u32 v = index_at(p, i + k);
      if (map[v] < 0) map[v] = (i32)count++;
    }
  }
  // The last part is still open when the loop ends. It is emitted even when there were no whole
  // triangles, so the result is at least 1.
  emit(first, n - first, count);
  return parts + 1;
}

}  // namespace

// True when every whole-triangle index names a vertex of the primitive.
static bool indices_in_range(const GltfPrimitive* p) {
  // The vertex map is indexed directly by index values, so split_walk may run only on primitives
  // that pass this check.
  const u32 n = whole_index_count(p);
  for (u32 i = 0; i < n; i++)
    if (index_at(p, i) >= p->vertex_count) return false;
  return true;
}

// Runs the same walk as primitive_split_u16 with an emit that does nothing, behind the same
// early-out conditions. The two must stay in step, because callers size the parts array from this
// count before the split fills it.
u32 primitive_split_count(const GltfPrimitive* p, Allocator* scratch) {
  if (p->vertex_count <= SUBMESH_MAX_VERTICES || !p->indices || !p->index_count || !indices_in_range(p)) return 1;
  i32* map = import_alloc<i32>(scratch, p->vertex_count, false);
  return split_walk(p, map, [](u32, u32, u32) {});
}

// Builds a self-contained part: map gives each source vertex its place in the part, or a negative
// value when the part doesn't use it. The indices must already be part-local. They are copied, so
// the caller can reuse its buffer for the next part.
void primitive_extract_part(const GltfPrimitive* whole, GltfPrimitive* part, const i32* map, u32 whole_count,
                            const u16* indices, u32 index_count, u32 part_count, Allocator* allocator) {
  memset(part, 0, sizeof(*part));
  part->mode = whole->mode;
  part->material = whole->material;
  part->vertex_count = part_count;
  part->index_count = index_count;
  part->indices_size = index_count * 2;
  u16* idx = import_alloc<u16>(allocator, index_count, false);
  memcpy(idx, indices, (u64)index_count * 2);
  part->indices = idx;
  // Scatters one attribute into part order. Counts are in floats, not vertices: 100 part vertices
  // with 3 components give a count of 300. An attribute missing from the source stays zeroed by
  // the memset and so reads as absent later.
  auto gather = [&](const GltfFloats& in, GltfFloats* out, u32 comps) {
    if (!in.count || !in.data) return;
    out->count = part_count * comps;
    out->data = import_alloc<f32>(allocator, (u64)part_count * comps);
    for (u32 v = 0; v < whole_count; v++)
      if (map[v] >= 0) memcpy(out->data + (u64)map[v] * comps, in.data + (u64)v * comps, comps * 4);
  };
  gather(whole->position, &part->position, 3);
  gather(whole->normal, &part->normal, 3);
  gather(whole->tangent, &part->tangent, 4);
  gather(whole->texcoord0, &part->texcoord0, 2);
  gather(whole->texcoord1, &part->texcoord1, 2);
  gather(whole->color0, &part->color0, 4);
  gather(whole->weights0, &part->weights0, 4);
  if (whole->joint_count && whole->joints0) {
    part->joint_count = part_count * 4;
    part->joints0 = import_alloc<u16>(allocator, (u64)part_count * 4);
    // Four u16 joints per vertex make the 8 bytes copied here.
    for (u32 v = 0; v < whole_count; v++)
      if (map[v] >= 0) memcpy(part->joints0 + (u64)map[v] * 4, whole->joints0 + (u64)v * 4, 8);
  }
}

// Fills parts with as many entries as primitive_split_count reports and returns that number. Each
// part leaves with 16-bit indices and whole triangles only.
u32 primitive_split_u16(const GltfPrimitive* p, GltfPrimitive* parts, Allocator* allocator) {
  const bool valid = indices_in_range(p);
  if (p->vertex_count <= SUBMESH_MAX_VERTICES || !p->indices || !p->index_count || !valid) {
    // The single part is a shallow copy: only the index list is new, while the attribute arrays
    // are still those of the source primitive, which therefore has to outlive the part.
    GltfPrimitive* part = &parts[0];
    *part = *p;
    const u32 n = whole_index_count(p);
    u16* idx = import_alloc<u16>(allocator, n, false);
    // An index past the vertices never narrows onto a real vertex: it becomes 0xFFFF, which no
    // part of at most 65535 vertices has, so the submesh writer refuses the list.
    for (u32 i = 0; i < n; i++) {
      u32 x = index_at(p, i);
      idx[i] = x < p->vertex_count ? (u16)x : (u16)0xFFFF;
    }
    part->indices = n ? idx : nullptr;
    part->index_count = n;
    part->indices_size = n * 2;
    part->indices_32bit = 0;
    if (part->vertex_count > SUBMESH_MAX_VERTICES) {
      // Without triangles (or with an index past the vertices) nothing of a vertex list this long
      // can be drawn: an empty part.
      if (!valid) LOG_ERROR(ACH, "import: submesh index out of range (% vertices), vertex streams skipped", p->vertex_count);
      memset(part, 0, sizeof(*part));
      part->mode = p->mode;
      part->material = p->material;
    }
    return 1;
  }
  ImportScratch sc;
  Allocator* s = import_scratch_begin(&sc, allocator);
  i32* map = import_alloc<i32>(s, p->vertex_count, false);
  // Sized for the whole list, since one part may hold nearly all the triangles; each emit
  // overwrites it from the start.
  u16* local = import_alloc<u16>(s, whole_index_count(p), false);
  u32 written = 0;
  split_walk(p, map, [&](u32 first, u32 count, u32 verts) {
    for (u32 i = 0; i < count; i++) local[i] = (u16)map[index_at(p, first + i)];
    primitive_extract_part(p, &parts[written++], map, p->vertex_count, local, count, verts, allocator);
  });
  import_scratch_end(&sc);
  return written;
}

// With no vertices the outputs are left untouched, so the caller has to initialise them;
// import_code_submesh relies on its memset for a zero box.
void mesh_positions_bounds(const f32* positions, u32 count, f32 out_min[3], f32 out_max[3]) {
  if (!count) return;
  for (u32 k = 0; k < 3; k++) out_min[k] = out_max[k] = positions[k];
  for (u32 v = 1; v < count; v++)
    for (u32 k = 0; k < 3; k++) {
      f32 x = positions[3 * v + k];
      if (x < out_min[k]) out_min[k] = x;
      if (x > out_max[k]) out_max[k] = x;
    }
}

// Codes one part without touching a blob: bounds first, then triangle and vertex reordering, index
// encoding, and finally the vertex streams or a plan for them. Whatever out points to comes from
// keep, or is reached through a plan whose inputs may be the part's own arrays, so both must live
// until the submesh is written.
void import_code_submesh(const GltfPrimitive* part, ImportSubmeshCoded* out, Allocator* keep, bool defer_streams) {
  memset(out, 0, sizeof(*out));
  const u32 V = part->vertex_count;
  const u32 I = part->indices ? part->index_count - part->index_count % 3 : 0;
  const bool skinned = part->joint_count && part->joints0;
  out->flags = skinned ? 1u : 0u;
  mesh_positions_bounds(part->position.data, V, out->aabb_min, out->aabb_max);
  if (part->texcoord0.count && V) {
    const f32* uv = part->texcoord0.data;
    f32 mn[2] = {uv[0], uv[1]}, mx[2] = {uv[0], uv[1]};
    for (u32 v = 1; v < V; v++)
      for (u32 k = 0; k < 2; k++) {
        f32 x = uv[2 * v + k];
        if (x < mn[k]) mn[k] = x;
        if (x > mx[k]) mx[k] = x;
      }
    // The extent is held at 1e-6 or more so that it is never zero for a flat range: if every U is
    // 0.25, the minimum is 0.25 and the extent 1e-6 instead of 0.
    for (u32 k = 0; k < 2; k++) {
      out->uv_min[k] = mn[k];
      f32 e = mx[k] - mn[k];
      out->uv_extent[k] = e < 1e-6f ? 1e-6f : e;
    }
  } else {
    out->uv_extent[0] = out->uv_extent[1] = 1e-6f;
  }
  out->remap = import_alloc<u32>(keep, V, false);
  ImportScratch sc;
  Allocator* s = import_scratch_begin(&sc, keep);
  // What deferred streams read later (the moved attributes, the decoded list, the corner table)
  // must outlive this call.
  Allocator* held = defer_streams ? keep : s;

  SubmeshVertexInput in = {};
  in.vertex_count = V;
  memcpy(in.aabb_min, out->aabb_min, 12);
  memcpy(in.aabb_max, out->aabb_max, 12);
  memcpy(in.uv_min, out->uv_min, 8);
  memcpy(in.uv_extent, out->uv_extent, 8);
  u16* decoded = import_alloc<u16>(held, I, false);
  if (I) {
    u16* idx = import_alloc<u16>(s, I, false);
    bool in_range = true;
    for (u32 i = 0; i < I; i++) {
      u32 x = index_at(part, i);
      // The narrowing may lose bits for an index past the vertices, but the range test uses the
      // full value, and such a list skips the reordering below.
      idx[i] = (u16)x;
      in_range &= x < V;
    }
    u32* remap = out->remap;
    if (in_range) {
      // Triangle order is settled first, because the first-use numbering follows the order in
      // which the final list meets the vertices. remap then takes an old vertex number to its new
      // one.
      mesh_optimize_vertex_cache(idx, I, V, s);
      mesh_renumber_first_use(idx, I, V, remap);
    } else {
      // Reordering and renumbering need every index below the vertex count: the list is kept as
      // given and the corner table below refuses it, so no stream is written.
      for (u32 v = 0; v < V; v++) remap[v] = v;
    }
    // Brings an attribute into the new vertex order so that it matches the renumbered indices.
    // Vertices marked 0xFFFFFFFF have no new place and are skipped; without that test they would
    // be written far outside the array.
    auto move = [&](const f32* src, u32 comps) -> const f32* {
      if (!src) return nullptr;
      f32* dst = import_alloc<f32>(held, (u64)V * comps);
      for (u32 v = 0; v < V; v++)
        if (remap[v] != 0xFFFFFFFFu) memcpy(dst + (u64)remap[v] * comps, src + (u64)v * comps, comps * 4);
      return dst;
    };
    in.positions = move(part->position.data, 3);
    in.normals = move(part->normal.count ? part->normal.data : nullptr, 3);
    in.tangents = move(part->tangent.count ? part->tangent.data : nullptr, 4);
    in.uv0 = move(part->texcoord0.count ? part->texcoord0.data : nullptr, 2);
    in.uv1 = move(part->texcoord1.count ? part->texcoord1.data : nullptr, 2);
    in.colors = move(part->color0.count ? part->color0.data : nullptr, 4);
    in.weights = move(part->weights0.count ? part->weights0.data : nullptr, 4);
    if (skinned) {
      u16* j = import_alloc<u16>(held, (u64)V * 4);
      for (u32 v = 0; v < V; v++)
        if (remap[v] != 0xFFFFFFFFu) memcpy(j + (u64)remap[v] * 4, part->joints0 + (u64)v * 4, 8);
      in.joints = j;
    }
    u8* enc = import_alloc<u8>(s, mesh_index_encode_bound(I), false);
    // The index list is encoded and decoded straight back, and the vertex streams are built on the
    // decoded list. They thus follow the triangles exactly as a reader of the stored bytes gets
    // them, even where the coding does not return idx unchanged.
    u64 size = mesh_index_encode(idx, I, enc);
    import_index_decode(enc, size, I, decoded);
    out->indices = import_alloc<u8>(keep, size, false);
    memcpy(out->indices, enc, size);
    out->indices_size = (u32)size;
  } else {
    // Without triangles nothing is reordered, so the inputs point straight into the part and the
    // remap is the identity.
    in.positions = part->position.data;
    in.normals = part->normal.count ? part->normal.data : nullptr;
    in.tangents = part->tangent.count ? part->tangent.data : nullptr;
    in.uv0 = part->texcoord0.count ? part->texcoord0.data : nullptr;
    in.uv1 = part->texcoord1.count ? part->texcoord1.data : nullptr;
    in.colors = part->color0.count ? part->color0.data : nullptr;
    in.weights = part->weights0.count ? part->weights0.data : nullptr;
    in.joints = skinned ? part->joints0 : nullptr;
    for (u32 v = 0; v < V; v++) out->remap[v] = v;
  }
  // Together with bit 1 for skinning, bits 2 and 8 record a second UV set and vertex colours. They
  // are set before the stream code runs because it receives the flags by address.
  if (part->texcoord1.count) out->flags |= 2;
  if (part->color0.count) out->flags |= 8;
  if (defer_streams) {
    MeshCornerTable* table = import_alloc<MeshCornerTable>(keep, 1);
    // A list the corner table refuses leaves streams null and sets the failure mark, which
    // emit_submesh later reports. A part without vertices gets neither a plan nor the mark.
    if (!mesh_corner_table_build(table, decoded, I, V, keep)) {
      out->streams_failed = 1;
    } else if (V) {
      out->streams = import_alloc<MeshStreamPlan>(keep, 1);
      mesh_vertex_streams_plan(&in, table, &out->flags, out->streams, keep);
    }
    import_scratch_end(&sc);
    return;
  }
  // Encoding goes into a scratch buffer of the worst-case size, and only the bytes really used are
  // copied to keep.
  u8* enc = import_alloc<u8>(s, mesh_vertex_streams_bound(V, skinned), false);
  u64 size = 0;
  if (!mesh_vertex_streams_write(&in, decoded, I, &out->flags, enc, &size, s)) {
    out->streams_failed = 1;
  } else if (size) {
    out->vertices = import_alloc<u8>(keep, size, false);
    memcpy(out->vertices, enc, size);
    out->vertices_size = (u32)size;
  }
  import_scratch_end(&sc);
}

// Codes one stream kind of a deferred submesh. A missing plan or a kind the plan doesn't list is a
// quiet no-op, so a caller can simply try kinds in turn. Each call writes only the slots of its
// own kind.
void import_code_submesh_stream(ImportSubmeshCoded* coded, u32 kind, Allocator* keep) {
  const MeshStreamPlan* plan = coded->streams;
  if (!plan) return;
  bool present = false;
  for (u32 i = 0; i < plan->stream_count; ++i) present |= plan->kinds[i] == kind;
  if (!present) return;
  ImportScratch sc;
  Allocator* s = import_scratch_begin(&sc, keep);
  u8* enc = import_alloc<u8>(s, mesh_vertex_stream_bound(plan->in.vertex_count, kind), false);
  const u64 size = mesh_vertex_stream_encode(plan, kind, enc, s);
  // The extra byte keeps the request above zero when a stream codes to nothing; the recorded size
  // leaves it out.
  coded->stream_bytes[kind] = import_alloc<u8>(keep, size + 1, false);
  memcpy(coded->stream_bytes[kind], enc, size);
  coded->stream_sizes[kind] = (u32)size;
  import_scratch_end(&sc);
}

// The stored streams of a submesh whose streams were coded one by one: the stream count, each
// stream's size and the streams, as mesh_vertex_streams_encode lays them out.
static u8* store_deferred_streams(BlobBuilder* b, const ImportSubmeshCoded* c, u32* out_size) {
  const MeshStreamPlan* plan = c->streams;
  const u32 S = plan->stream_count;
  // Two streams of 10 and 20 bytes take 4 + 8 + 30 = 42 bytes: the count at 0, the sizes at 4 and
  // 8, the streams at 12 and 22. Sizes and streams both follow the order of the plan's kinds. A
  // kind not coded by now would be stored with size 0.
  u64 total = 4 + 4ull * S;
  for (u32 i = 0; i < S; ++i) total += c->stream_sizes[plan->kinds[i]];
  u8* stored = (u8*)blob_builder_alloc(b, (u32)total, 1);
  memcpy(stored, &S, 4);
  u64 at = 4 + 4ull * S;
  for (u32 i = 0; i < S; ++i) {
    const u32 kind = plan->kinds[i];
    memcpy(stored + 4 + 4 * i, &c->stream_sizes[kind], 4);
    memcpy(stored + at, c->stream_bytes[kind], c->stream_sizes[kind]);
    at += c->stream_sizes[kind];
  }
  *out_size = (u32)total;
  return stored;
}

// Writes a submesh record from its coded half, in the order of the blob's layout.
static void emit_submesh(BlobBuilder* b, SubMeshBlobAsset* r, const GltfPrimitive* part, const ImportSubmeshCoded* c,
                         const char* material_path, const char* name, u32* out_remap, f32* radii, const f32* ibm,
                         u32 matrix_count) {
  memset(r, 0, sizeof(*r));
  import_blob_string(b, &r->name, name);
  const u32 V = part->vertex_count;
  const u32 I = part->indices ? part->index_count - part->index_count % 3 : 0;
  r->index_format = part->indices_32bit;
  r->index_count = I;
  r->vertex_count = V;
  const bool skinned = part->joint_count && part->joints0;
  r->material.type_size = 256;
  r->material.typehash = reflect_typehash("MaterialBlobAsset");
  import_blob_string(b, &r->material.path, material_path);
  memcpy(r->aabb_min, c->aabb_min, 12);
  memcpy(r->aabb_max, c->aabb_max, 12);
  memcpy(r->uv_min, c->uv_min, 8);
  memcpy(r->uv_extent, c->uv_extent, 8);
  // Grows each joint's radius to the farthest vertex it influences, measured in the joint's own
  // space through its inverse bind matrix. If that matrix only moves by (-1, 0, 0), a vertex at
  // (3, 0, 0) lands at (2, 0, 0) and gives a radius of 2. The values only ever grow, so one array
  // can gather the maximum over many submeshes. When radii is given, ibm must hold matrix_count
  // matrices.
  if (radii && skinned && part->weights0.count && V) {
    for (u32 v = 0; v < V; v++)
      for (u32 k = 0; k < 4; k++) {
        u32 j = part->joints0[4 * v + k];
        // Written as a negated comparison so that a NaN weight is skipped along with zero and
        // negative ones. Joints past the matrix array are skipped too, which guards both ibm and
        // radii.
        if (!(part->weights0.data[4 * v + k] > 0) || j >= matrix_count) continue;
        const f32* m = ibm + 16 * j;
        const f32* p = part->position.data + 3 * v;
        f32 q[3];
        // The matrix is column-major, with the translation in elements 12 to 14.
        for (u32 k2 = 0; k2 < 3; k2++) q[k2] = m[k2] * p[0] + m[4 + k2] * p[1] + m[8 + k2] * p[2] + m[12 + k2];
        f32 d = sqrtf(q[0] * q[0] + q[1] * q[1] + q[2] * q[2]);
        if (d > radii[j]) radii[j] = d;
      }
  }
  // The caller's array needs room for one entry per part vertex.
  if (out_remap) memcpy(out_remap, c->remap, (u64)V * 4);
  if (I) {
    u8* stored = (u8*)blob_builder_alloc(b, c->indices_size, 1);
    memcpy(stored, c->indices, c->indices_size);
    set_ptr(b, &r->compressed_indices, stored, c->indices_size, 1, "u8");
  }
  r->flags = c->flags;
  // After a failure the record keeps its counts, bounds and indices, while compressed_vertices
  // stays zeroed.
  if (c->streams_failed) {
    LOG_ERROR(ACH, "import: submesh index out of range (% vertices), vertex streams skipped", V);
  } else if (c->streams) {
    u32 size = 0;
    u8* stored = store_deferred_streams(b, c, &size);
    set_ptr(b, &r->compressed_vertices, stored, size, 1, "u8");
  } else if (c->vertices_size) {
    u8* stored = (u8*)blob_builder_alloc(b, c->vertices_size, 1);
    memcpy(stored, c->vertices, c->vertices_size);
    set_ptr(b, &r->compressed_vertices, stored, c->vertices_size, 1, "u8");
  }
}

void import_write_submesh(BlobBuilder* b, SubMeshBlobAsset* r, const GltfPrimitive* part, const char* material_path,
                          const char* name, u32* out_remap, f32* radii, const f32* ibm, u32 matrix_count) {
  // The coded half lives on the temp arena that does not hold the builder's blocks.
  ImportScratch sc;
  Arena* arena = tctx_scratch_arena(b->scope.arena);
  temp_scope_begin(&sc.scope, arena);
  Allocator* keep = arena_allocator(&sc.alloc, arena);
  ImportSubmeshCoded coded;
  import_code_submesh(part, &coded, keep);
  // Copies the coded bytes into the builder, so it has to come before the scratch scope that holds
  // them ends.
  emit_submesh(b, r, part, &coded, material_path, name, out_remap, radii, ibm, matrix_count);
  import_scratch_end(&sc);
}

// Codes every triangle primitive of a mesh ahead of writing. Parts lie one after another in mesh
// order, and primitive_parts tells how many belong to each primitive, which is how
// import_write_mesh finds them again.
void import_code_mesh(const GltfDocument* doc, u32 mesh_index, ImportMeshCoded* out, Allocator* keep,
                      bool defer_streams) {
  const GltfMesh* mesh = &doc->meshes[mesh_index];
  // Everything but the ready word, which other lanes may be watching.
  memset(out, 0, offsetof(ImportMeshCoded, ready));
  u32 total = 0;
  {
    ImportScratch sc;
    Allocator* s = import_scratch_begin(&sc, keep);
    for (u32 p = 0; p < mesh->primitive_count; p++)
      if (mesh->primitives[p].mode == 4) total += primitive_split_count(&mesh->primitives[p], s);
    import_scratch_end(&sc);
  }
  out->total = total;
  out->parts = import_alloc<GltfPrimitive>(keep, total);
  out->coded = import_alloc<ImportSubmeshCoded>(keep, total);
  out->primitive_parts = import_alloc<u32>(keep, mesh->primitive_count);
  u32 at = 0;
  for (u32 p = 0; p < mesh->primitive_count && at < total; p++) {
    const GltfPrimitive* prim = &mesh->primitives[p];
    if (prim->mode != 4) continue;
    ImportScratch sc;
    Allocator* s = import_scratch_begin(&sc, keep);
    u32 n = primitive_split_count(prim, s);
    import_scratch_end(&sc);
    GltfPrimitive* parts = import_alloc<GltfPrimitive>(keep, n);
    u32 written = primitive_split_u16(prim, parts, keep);
    // Keeps the copy inside the arrays, which were sized from the earlier count.
    if (written > total - at) written = total - at;
    memcpy(out->parts + at, parts, (u64)written * sizeof(GltfPrimitive));
    for (u32 k = 0; k < written; k++)
      import_code_submesh(&out->parts[at + k], &out->coded[at + k], keep, defer_streams);
    out->primitive_parts[p] = written;
    at += written;
  }
  // The release store comes last so that a lane which reads the word with acquire ordering and
  // sees 1 also sees the arrays written above. With deferred streams it announces only the parts
  // and plans; the streams themselves are coded afterwards.
  __atomic_store_n(&out->ready, 1u, __ATOMIC_RELEASE);
}

// Writes the mesh record: its name, the submesh array, each submesh's data, and the morph targets
// gathered along the way. Primitives that are not triangle lists (mode 4) are left out and take no
// submesh slot.
void import_write_mesh(BlobBuilder* b, MeshBlobAsset* rec, const GltfDocument* doc, u32 mesh_index,
                       const ImportMeshWriteDesc* desc) {
  const GltfMesh* mesh = &doc->meshes[mesh_index];
  Allocator* alloc = desc->allocator;
  import_blob_string(b, &rec->name, mesh->name);
  mat4_identity(rec->attach_local);
  u32 total = 0;
  {
    ImportScratch sc;
    Allocator* s = import_scratch_begin(&sc, alloc);
    for (u32 p = 0; p < mesh->primitive_count; p++)
      if (mesh->primitives[p].mode == 4) total += primitive_split_count(&mesh->primitives[p], s);
    import_scratch_end(&sc);
  }
  SubMeshBlobAsset* subs = total ? (SubMeshBlobAsset*)blob_builder_alloc(b, total * (u32)sizeof(SubMeshBlobAsset), 4)
                                 : nullptr;
  set_ptr(b, &rec->submeshes, subs, total * (u32)sizeof(SubMeshBlobAsset), sizeof(SubMeshBlobAsset), "SubMeshBlobAsset");
  BlendshapeWorkList work = {};
  // Work coded ahead is used only when its part total matches the count made here, since at
  // indexes both its arrays and the submesh records.
  const ImportMeshCoded* coded = desc->coded && desc->coded->ready && desc->coded->total == total ? desc->coded : nullptr;
  u32 at = 0;
  for (u32 p = 0; p < mesh->primitive_count; p++) {
    const GltfPrimitive* prim = &mesh->primitives[p];
    if (prim->mode != 4) continue;
    GltfPrimitive* parts;
    u32 written;
    if (coded) {
      parts = coded->parts + at;
      written = coded->primitive_parts[p];
    } else {
      ImportScratch sc;
      Allocator* s = import_scratch_begin(&sc, alloc);
      u32 n = primitive_split_count(prim, s);
      import_scratch_end(&sc);
      parts = import_alloc<GltfPrimitive>(alloc, n);
      written = primitive_split_u16(prim, parts, alloc);
    }
    const u32 first = at;
    const char* mat_name = nullptr;
    const char* mat_path = nullptr;
    if (prim->material < doc->material_count) {
      mat_name = doc->materials[prim->material].name;
      if (desc->variant_paths) {
        // Each material has four path variants, chosen by bit 1 for joints and bit 2 for morph
        // targets: material 3 on a skinned primitive without targets uses entry 3 * 4 + 1 = 13. A
        // material index out of range leaves both path and name null.
        const u32 bits = (prim->joint_count ? 1u : 0u) | (prim->target_count ? 2u : 0u);
        mat_path = desc->variant_paths[(u64)prim->material * 4 + bits];
      } else if (desc->material_paths) {
        mat_path = desc->material_paths[prim->material];
      }
    }
    for (u32 k = 0; k < written && at < total; k++, at++) {
      // A mesh with a single submesh passes its own name on; otherwise submeshes are named after
      // their material.
      const char* name = total == 1 ? mesh->name : mat_name;
      // The vertex remap is only needed to code the part's morph targets.
      u32* remap = parts[k].target_count ? import_alloc<u32>(alloc, parts[k].vertex_count) : nullptr;
      if (coded)
        emit_submesh(b, &subs[at], &parts[k], &coded->coded[first + k], mat_path, name, remap, desc->radii,
                     desc->inverse_binds, desc->matrix_count);
      else
        import_write_submesh(b, &subs[at], &parts[k], mat_path, name, remap, desc->radii, desc->inverse_binds,
                             desc->matrix_count);
      // Runs after the submesh is written because it needs the filled remap to put the morph data
      // in the stored vertex order. The entries gather in work, tagged with the submesh index, and
      // are written once for the whole mesh below.
      if (parts[k].target_count) import_encode_blendshapes(&parts[k], at, remap, parts[k].vertex_count, &work, alloc);
    }
  }
  import_write_blendshape_targets(b, &rec->blendshape_targets, mesh->target_name_count, mesh->target_names, work.entries,
                                  work.count, alloc);
}
