// Mesh upload: per-vertex tangents with handedness, scaled uvs, u16 indices, and the split of large
// meshes into chunks of at most 65535 vertices along the triangle list.
#include "engine/procgen/pg_internal.h"

#include <string.h>

// Prepares a mesh for the renderer and hands it to the sink as one or more chunks that 16-bit
// indices can address. A mesh within the vertex limit is submitted directly; a larger one is
// walked twice in triangle order, first to count the chunks and then to copy and submit them.
// Working arrays live in scratch scopes, while the returned handles come from the mesh's own
// allocator. The split relies on both walks making the same decisions, so the mesh must not change
// between them.
static constexpr u32 PG_UNMAPPED = 0xFFFFFFFFu;

// The chunk points at scratch arrays and at the mesh's own streams, so the sink must take what it
// needs before submit returns: the scope closes right after.
u64 pg_mesh_upload_part(const PgUploadSink* sink, const PgMesh* m, f32 uv_scale) {
  u32 n = m->positions.count;
  QX_ASSERTF(n > 0, "pg_mesh_upload: empty mesh");
  QX_ASSERTF(n <= PG_MESH_MAX_PART_VERTICES, "pg_mesh_upload: part exceeds the u16 index limit");
  Arena* scratch = pg_scratch_arena(m->arena);
  TempScope scope;
  temp_scope_begin(&scope, scratch);
  // Both sums are added to before anything else writes them, so they have to start at zero.
  v3* tsum = (v3*)arena_alloc(scratch, sizeof(v3) * n, 16, 1);
  v3* bsum = (v3*)arena_alloc(scratch, sizeof(v3) * n, 16, 1);
  v4* tangents = (v4*)arena_alloc(scratch, sizeof(v4) * n, 16, 0);
  PgV2* uvs = (PgV2*)arena_alloc(scratch, sizeof(PgV2) * n, 16, 0);
  // One or two indices left over after the last full triangle are dropped: 8 becomes 6.
  u32 ic = m->indices.count - m->indices.count % 3;
  u16* idx16 = (u16*)arena_alloc(scratch, sizeof(u16) * (ic ? ic : 1), 16, 0);
  const v3* p = m->positions.data;
  const PgV2* uv = m->uvs.data;
  const u32* idx = m->indices.data;
  for (u32 t = 0; t < ic; t += 3) {
    u32 i0 = idx[t], i1 = idx[t + 1], i2 = idx[t + 2];
    v3 e1 = v3_sub(p[i1], p[i0]), e2 = v3_sub(p[i2], p[i0]);
    f32 du1 = uv[i1].x - uv[i0].x, dv1 = uv[i1].y - uv[i0].y;
    f32 du2 = uv[i2].x - uv[i0].x, dv2 = uv[i2].y - uv[i0].y;
    // Solves e1 = du1 * T + dv1 * B and e2 = du2 * T + dv2 * B for the directions in which u and v
    // grow. A triangle with uv steps (1, 0) and (0, 1) has det 1, T = e1 and B = e2.
    f32 det = dv2 * du1 - du2 * dv1;
    // A triangle whose uvs have no area gives no direction and would divide by almost zero.
    if (fabsf(det) < 1e-12f) continue;
    v3 tt = v3_scale(v3_sub(v3_scale(e1, dv2), v3_scale(e2, dv1)), 1.0f / det);
    v3 bb = v3_scale(v3_sub(v3_scale(e2, du1), v3_scale(e1, du2)), 1.0f / det);
    tsum[i0] = v3_add(tsum[i0], tt), tsum[i1] = v3_add(tsum[i1], tt), tsum[i2] = v3_add(tsum[i2], tt);
    bsum[i0] = v3_add(bsum[i0], bb), bsum[i1] = v3_add(bsum[i1], bb), bsum[i2] = v3_add(bsum[i2], bb);
  }
  f32 umin = 3.4028235e38f, umax = -3.4028235e38f, vmin = 3.4028235e38f, vmax = -3.4028235e38f;
  for (u32 i = 0; i < n; ++i) {
    v3 nn = m->normals.data[i];
    // Removes the part of the summed tangent that lies along the normal, leaving a vector in the
    // surface plane.
    v3 t = v3_sub(tsum[i], v3_scale(nn, v3_dot(nn, tsum[i])));
    f32 tl = pg_len(t);
    v3 tan;
    if (tl >= 1e-8f) {
      tan = v3_scale(t, 1.0f / tl);
    } else {
      // Without a usable tangent, any direction in the plane will do. The helper axis switches to
      // x for near-vertical normals, because a cross product with a parallel axis would vanish.
      v3 a = fabsf(nn.y) >= 0.9f ? v3{1, 0, 0} : v3{0, 1, 0};
      tan = pg_normalize(v3_cross(a, nn));
    }
    // w records whether cross(normal, tangent) agrees with the summed v direction, so mirrored uvs
    // get -1; an empty sum counts as +1.
    f32 w = v3_dot(v3_cross(nn, tan), bsum[i]) >= 0 ? 1.0f : -1.0f;
    tangents[i] = v4{tan.x, tan.y, tan.z, w};
    uvs[i] = PgV2{uv[i].x * uv_scale, uv[i].y * uv_scale};
    umin = fminf(umin, uv[i].x), umax = fmaxf(umax, uv[i].x);
    vmin = fminf(vmin, uv[i].y), vmax = fmaxf(vmax, uv[i].y);
  }
  // The cast loses nothing as long as the indices refer to existing vertices, since n was checked
  // against the limit above.
  for (u32 i = 0; i < ic; ++i) idx16[i] = (u16)idx[i];
  LOG_INFO("procgen", "pg_mesh: % verts % tris  uv u[% .. %] v[% .. %]  charts %", n, ic / 3, umin, umax, vmin, vmax,
           m->parts.count);
  // Starts zeroed, so streams whose bit is off stay null in the chunk.
  PgUploadChunk c = {};
  c.vertex_count = n;
  c.index_count = ic;
  c.indices = idx16;
  c.positions = m->positions.data;
  c.normals = m->normals.data;
  c.tangents = tangents;
  c.uvs = uvs;
  if (m->bits & PG_MESH_COLORS) {
    c.colors = m->colors.data;
    c.colors_f16 = 1;
  }
  if (m->bits & PG_MESH_AUX) c.aux = m->aux.data;
  if (m->bits & PG_MESH_OUTLINE_NORMALS) c.outline_normals = m->outline_normals.data;
  c.bounds = pg_mesh_bounds(m);
  u64 handle = sink->submit(sink->user, &c);
  temp_scope_end(&scope);
  return handle;
}

// Copies the vertices that remap assigns to this chunk into a new mesh in m's arena. chunk_indices
// must already be in the chunk's own numbering, as they are copied without translation.
PgMesh* pg_mesh_chunk(const PgMesh* m, const u32* remap, u32 cvc, const u32* chunk_indices, u32 cic) {
  PgMesh* out = (PgMesh*)arena_alloc(m->arena, sizeof(PgMesh), 16, 1);
  pg_mesh_init(out, m->arena, cvc, cic);
  pg_mesh_enable_attributes(out, m->bits);
  pg_reserve_vertices(out, cvc);
  // Placeholder vertices bring the enabled streams to cvc entries, so the loop below can write
  // slots in whatever order remap gives.
  for (u32 i = 0; i < cvc; ++i) pg_mesh_add_vertex(out, v3{0, 0, 0}, v3{0, 1, 0}, PgV2{0, 0});
  for (u32 v = 0; v < m->positions.count; ++v) {
    u32 k = remap[v];
    if (k == PG_UNMAPPED) continue;
    out->positions.data[k] = m->positions.data[v];
    out->normals.data[k] = m->normals.data[v];
    out->uvs.data[k] = m->uvs.data[v];
    if (m->bits & PG_MESH_COLORS) out->colors.data[k] = m->colors.data[v];
    if (m->bits & PG_MESH_AUX) out->aux.data[k] = m->aux.data[v];
    if (m->bits & PG_MESH_OUTLINE_NORMALS) out->outline_normals.data[k] = m->outline_normals.data[v];
  }
  pg_reserve_indices(out, cic);
  memcpy(out->indices.data, chunk_indices, sizeof(u32) * cic);
  out->indices.count = cic;
  return out;
}

// Fills a chunk with triangles in list order until the next one would not fit. With null handles
// it just counts. A vertex used on both sides of a cut is copied into both chunks.
u32 pg_mesh_split(const PgUploadSink* sink, PgMesh* m, f32 uv_scale, u64* handles, u32 capacity) {
  if (m->indices.count < 3) return 0;
  Arena* scratch = pg_scratch_arena(m->arena);
  TempScope scope;
  temp_scope_begin(&scope, scratch);
  u32 vn = m->positions.count;
  u32* remap = (u32*)arena_alloc(scratch, sizeof(u32) * vn, 16, 0);
  // Filling with 0xFF bytes makes each u32 equal PG_UNMAPPED.
  memset(remap, 0xFF, sizeof(u32) * vn);
  u32 ic = m->indices.count - m->indices.count % 3;
  u32* list = (u32*)arena_alloc(scratch, sizeof(u32) * ic, 16, 0);
  u32 ln = 0, c = 0, chunks = 0;
  auto complete = [&]() {
    if (handles) {
      QX_ASSERTF(chunks < capacity, "pg_mesh_upload: split overflow");
      TempScope keep;
      // The chunk mesh is allocated in m's arena, so this scope returns its memory before the next
      // chunk is built.
      temp_scope_begin(&keep, m->arena);
      PgMesh* part = pg_mesh_chunk(m, remap, c, list, ln);
      handles[chunks] = pg_mesh_upload_part(sink, part, uv_scale);
      temp_scope_end(&keep);  // the chunk's copy is not needed once the renderer has it
    }
    ++chunks;
    c = 0;
  };
  u32 tri_start = 0;  // first index of the current chunk in the mesh's index list
  for (u32 t = 0; t < ic; t += 3) {
    const u32* tri = m->indices.data + t;
    // Counts the distinct corners that are new to this chunk: an unmapped triangle (7, 7, 9) adds
    // 2, not 3.
    u32 fresh = (remap[tri[0]] == PG_UNMAPPED) + (remap[tri[1]] == PG_UNMAPPED && tri[1] != tri[0]) +
                (remap[tri[2]] == PG_UNMAPPED && tri[2] != tri[0] && tri[2] != tri[1]);
    // Checked before anything is added, so a triangle is never divided between chunks; one vertex
    // below the limit, a triangle with two new corners starts the next chunk.
    if (c + fresh > PG_MESH_MAX_PART_VERTICES) {
      complete();
      // Clears just the entries that the finished chunk used, so the cost follows the chunk's
      // indices and not the whole vertex array.
      for (u32 i = tri_start; i < t; ++i) remap[m->indices.data[i]] = PG_UNMAPPED;
      ln = 0;
      tri_start = t;
    }
    for (u32 k = 0; k < 3; ++k) {
      if (remap[tri[k]] == PG_UNMAPPED) remap[tri[k]] = c++;
      list[ln++] = remap[tri[k]];
    }
  }
  // The last chunk is still open here and holds at least one triangle, because ic is at least 3.
  complete();
  temp_scope_end(&scope);
  return chunks;
}

PgMeshUpload pg_mesh_upload_to(const PgUploadSink* sink, PgMesh* m, f32 uv_scale) {
  PgMeshUpload r = {};
  u32 n = m->positions.count;
  if (n == 0) {
    LOG_WARN("procgen", "pg_mesh_upload: this part has no geometry, so the model is built without it");
    return r;
  }
  if (n <= PG_MESH_MAX_PART_VERTICES && m->indices.count < 3) {
    // Vertices without a triangle draw nothing, and the renderer takes no submesh without indices.
    LOG_WARN("procgen", "pg_mesh_upload: this part has no geometry, so the model is built without it");
    return r;
  }
  if (n <= PG_MESH_MAX_PART_VERTICES) {
    r.handles = (u64*)m->allocator.alloc(m->allocator.ctx, sizeof(u64), 16, 1);
    r.handles[0] = pg_mesh_upload_part(sink, m, uv_scale);
    r.count = 1;
    return r;
  }
  // The counting pass gives the exact size for the handle array. Many vertices without a triangle
  // give 0, and the handles then stay null.
  u32 count = pg_mesh_split(sink, m, uv_scale, nullptr, 0);
  if (count) r.handles = (u64*)m->allocator.alloc(m->allocator.ctx, sizeof(u64) * count, 16, 1);
  u32 again = pg_mesh_split(sink, m, uv_scale, r.handles, count);
  QX_ASSERTF(again == count, "pg_mesh_upload: split count changed");
  r.count = count;
  LOG_INFO("procgen", "pg_mesh: % verts exceeded the u16 limit, split into % submeshes", n, count);
  return r;
}
