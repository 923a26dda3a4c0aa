// Triangulation, flat normals, tangent completion and welding of glTF primitives.
#include "engine/assets/model_import_mesh.h"

#include <math.h>
#include <string.h>

#include "engine/assets/model_import_internal.h"
#include "engine/assets/model_import_tangent.h"
#include "lib/algo/algo_random.h"
#include "lib/gltf/gltf.h"
#include "os/core/os_log.h"

// Rewrites glTF primitives in place so they end up as indexed triangle lists whose indices are in
// range, then fills in missing normals and tangents. The triangulation pass has to succeed first,
// because the normal and tangent pass handles only mode 4 and copies vertices through the indices
// without checking them. That second pass gives every triangle corner its own vertex, computes the
// missing attributes per corner, and welds identical corners back together. Working memory comes
// from a scratch scope per primitive, and what the primitive keeps is copied into the caller's
// allocator before that scope ends.
#define ACH "assets"

namespace {

u32 index_at(const GltfPrimitive* p, u32 i) {
  return p->indices_32bit ? ((const u32*)p->indices)[i] : ((const u16*)p->indices)[i];
}

}  // namespace

// Returns scratch memory holding three vertex indices per triangle, or null with a count of 0 for
// modes other than 4, 5 and 6. Values are not checked against the vertex count here; the caller
// does that.
u32* primitive_triangle_list(const GltfPrimitive* p, u32* out_count, Allocator* scratch) {
  *out_count = 0;
  if (p->mode != 4 && p->mode != 5 && p->mode != 6) return nullptr;
  const bool indexed = p->index_count != 0 && p->indices;
  const u32 n = indexed ? p->index_count : p->vertex_count;
  // A list drops leftover entries, so 7 indices give 2 triangles. For strips and fans the n < 3
  // test stops the unsigned n - 2 from wrapping.
  u32 tris = p->mode == 4 ? n / 3 : (n < 3 ? 0 : n - 2);
  u32* out = import_alloc<u32>(scratch, (u64)tris * 3, false);
  auto at = [&](u32 position) { return indexed ? index_at(p, position) : position; };
  for (u32 t = 0; t < tris; t++) {
    u32 a, b, c;
    if (p->mode == 4) a = 3 * t, b = 3 * t + 1, c = 3 * t + 2;
    else if (p->mode == 5) {
      // Every odd strip triangle swaps its first two corners to keep the winding consistent: t = 0
      // gives 0, 1, 2 and t = 1 gives 2, 1, 3.
      if (t % 2 == 0) a = t, b = t + 1, c = t + 2;
      else a = t + 1, b = t, c = t + 2;
    } else {
      // The fan's shared vertex 0 goes last, so t = 0 gives 1, 2, 0. This is a rotation of 0, 1, 2
      // and keeps the winding.
      a = t + 1, b = t + 2, c = 0;
    }
    out[3 * t] = at(a), out[3 * t + 1] = at(b), out[3 * t + 2] = at(c);
  }
  *out_count = tris * 3;
  return out;
}

// Copies the list, so `indices` may live in scratch. The width follows p->vertex_count, which must
// already hold its final value: 65535 vertices still fit 16 bits, 65536 switch to 32.
void primitive_set_indices(GltfPrimitive* p, const u32* indices, u32 count, Allocator* allocator) {
  const bool wide = p->vertex_count > 0xFFFF;
  if (wide) {
    u32* out = import_alloc<u32>(allocator, count, false);
    memcpy(out, indices, (u64)count * 4);
    p->indices = out;
  } else {
    u16* out = import_alloc<u16>(allocator, count, false);
    for (u32 i = 0; i < count; i++) out[i] = (u16)indices[i];
    p->indices = out;
  }
  p->indices_32bit = wide ? 1 : 0;
  p->index_count = count;
  p->indices_size = count * (wide ? 4 : 2);
  p->mode = 4;
}

// On false, primitives handled before the bad one stay converted.
bool import_triangulate_primitives(GltfDocument* doc, const char* name, Allocator* allocator) {
  for (u32 m = 0; m < doc->mesh_count; m++)
    for (u32 pi = 0; pi < doc->meshes[m].primitive_count; pi++) {
      GltfPrimitive* p = &doc->meshes[m].primitives[pi];
      if (!p->position.count || p->mode > 6 || p->mode < 4) continue;
      // An indexed list whose length is not a multiple of 3 loses its incomplete triangle too.
      const bool convert = p->mode != 4 || !p->index_count || p->index_count % 3 != 0;
      // A list of whole triangles that keeps its index width is only checked, not copied.
      if (!convert && !(p->indices_32bit && p->vertex_count <= 0xFFFF)) {
        for (u32 i = 0; i < p->index_count; i++) {
          const u32 x = index_at(p, i);
          if (x < p->vertex_count) continue;
          LOG_ERROR(ACH, "glb: % mesh % primitive % has index % at or past its % vertices; import refused", name, m,
                    pi, x, p->vertex_count);
          return false;
        }
        continue;
      }
      ImportScratch sc;
      Allocator* s = import_scratch_begin(&sc, allocator);
      u32 count = 0;
      const u32* list = nullptr;
      if (convert) list = primitive_triangle_list(p, &count, s);
      else {
        u32* copy = import_alloc<u32>(s, p->index_count, false);
        for (u32 i = 0; i < p->index_count; i++) copy[i] = index_at(p, i);
        list = copy, count = p->index_count;
      }
      // The range check must come before the indices are narrowed to 16 bits: 65537 would become 1
      // and pass as a valid vertex.
      for (u32 i = 0; i < count; i++) {
        if (list[i] < p->vertex_count) continue;
        LOG_ERROR(ACH, "glb: % mesh % primitive % has index % at or past its % vertices; import refused", name, m, pi,
                  list[i], p->vertex_count);
        import_scratch_end(&sc);
        return false;
      }
      if (convert || (p->indices_32bit && p->vertex_count <= 0xFFFF)) primitive_set_indices(p, list, count, allocator);
      import_scratch_end(&sc);
    }
  return true;
}

// Each entry points at the primitive's own count and data fields, so writing through a stream
// updates the primitive. Absent attributes are skipped. `out` needs room for 8 + 3 * target_count
// entries: eight fixed attributes plus three per morph target.
u32 primitive_collect_streams(GltfPrimitive* p, PrimitiveStream* out) {
  u32 n = 0;
  auto add_f = [&](GltfFloats* f, u32 comps) {
    if (!f->count || !f->data) return;
    out[n++] = PrimitiveStream{&f->count, (void**)&f->data, comps * 4, comps};
  };
  add_f(&p->position, 3);
  add_f(&p->normal, 3);
  add_f(&p->tangent, 4);
  add_f(&p->texcoord0, 2);
  add_f(&p->texcoord1, 2);
  add_f(&p->color0, 4);
  if (p->joint_count && p->joints0) out[n++] = PrimitiveStream{&p->joint_count, (void**)&p->joints0, 8, 4};
  add_f(&p->weights0, 4);
  for (u32 t = 0; t < p->target_count; t++) {
    add_f(&p->targets[t].position, 3);
    add_f(&p->targets[t].normal, 3);
    add_f(&p->targets[t].tangent, 3);
  }
  return n;
}

// Expects one vertex per triangle corner in order, since the old index list is ignored and
// replaced. Vertices merge only when every stream matches byte for byte, so 0.0 and -0.0 stay
// apart. Six corners of a quad with two shared pairs might give k = 4 and remap 0, 1, 2, 2, 1, 3.
void primitive_weld(GltfPrimitive* p, Allocator* allocator, Allocator* scratch) {
  const u32 n = p->vertex_count;
  PrimitiveStream* streams = import_alloc<PrimitiveStream>(scratch, 8 + 3 * (u64)p->target_count);
  const u32 sc = primitive_collect_streams(p, streams);
  // A power of two of at least 2n lets the mask replace a modulo and keeps the table at most half
  // full, so probing always reaches an empty slot. For n = 5, h is 16.
  u64 h = 1;
  while (h < 2ull * n) h <<= 1;
  u32* table = import_alloc<u32>(scratch, h, false);
  memset(table, 0xFF, h * 4);
  u32* first = import_alloc<u32>(scratch, n, false);
  u32* remap = import_alloc<u32>(scratch, n, false);
  u32 k = 0;
  for (u32 j = 0; j < n; j++) {
    u64 hash = 0;
    // Each stream's hash seeds the next, so the result covers the whole vertex.
    for (u32 s = 0; s < sc; s++)
      hash = wyhash((const u8*)*streams[s].data + (u64)j * streams[s].element_size, streams[s].element_size, hash);
    u64 slot = hash & (h - 1);
    for (;;) {
      u32 u = table[slot];
      if (u == 0xFFFFFFFFu) {
        table[slot] = k;
        first[k] = j;
        remap[j] = k++;
        break;
      }
      // Equal slots don't prove equal vertices, so the bytes are compared with the first corner
      // that produced u.
      bool same = true;
      for (u32 s = 0; s < sc && same; s++) {
        const u8* d = (const u8*)*streams[s].data;
        u32 es = streams[s].element_size;
        same = memcmp(d + (u64)first[u] * es, d + (u64)j * es, es) == 0;
      }
      if (same) {
        remap[j] = u;
        break;
      }
      slot = (slot + 1) & (h - 1);
    }
  }
  for (u32 s = 0; s < sc; s++) {
    u32 es = streams[s].element_size;
    u8* out = (u8*)allocator->alloc(allocator->ctx, (u64)k * es + 1, 16, 0);
    const u8* in = (const u8*)*streams[s].data;
    for (u32 u = 0; u < k; u++) memcpy(out + (u64)u * es, in + (u64)first[u] * es, es);
    *streams[s].data = out;
    *streams[s].count = k * streams[s].components;
  }
  // Must precede primitive_set_indices, which picks the index width from the welded count.
  p->vertex_count = k;
  primitive_set_indices(p, remap, n, allocator);
}

void import_generate_normals_tangents(GltfDocument* doc, Allocator* allocator) {
  for (u32 m = 0; m < doc->mesh_count; m++)
    for (u32 pi = 0; pi < doc->meshes[m].primitive_count; pi++) {
      GltfPrimitive* p = &doc->meshes[m].primitives[pi];
      if (!p->position.count || p->mode != 4 || p->index_count < 3 || !p->indices) continue;
      // Tangents are generated only when absent, and only if there are texture coordinates and the
      // material has a valid normal texture. The less-than tests also reject out-of-range indices.
      const bool needs_tangents = !p->tangent.count && p->texcoord0.count && p->material < doc->material_count &&
                                  doc->materials[p->material].normal_texture < doc->texture_count;
      if (p->normal.count && !needs_tangents) continue;
      ImportScratch scr;
      Allocator* s = import_scratch_begin(&scr, allocator);
      const u32 tris = p->index_count / 3, n = tris * 3;
      u32* idx = import_alloc<u32>(s, n, false);
      for (u32 i = 0; i < n; i++) idx[i] = index_at(p, i);
      PrimitiveStream* streams = import_alloc<PrimitiveStream>(s, 8 + 3 * (u64)p->target_count);
      const u32 sc = primitive_collect_streams(p, streams);
      // Unwelded streams live in scratch: the weld copies what it keeps into the allocator.
      for (u32 k = 0; k < sc; k++) {
        u32 es = streams[k].element_size;
        const u8* in = (const u8*)*streams[k].data;
        u8* out = (u8*)s->alloc(s->ctx, (u64)n * es + 1, 16, 0);
        for (u32 i = 0; i < n; i++) memcpy(out + (u64)i * es, in + (u64)idx[i] * es, es);
        *streams[k].data = out;
        *streams[k].count = tris * 3 * streams[k].components;
      }
      // Vertices now equal corners, so triangle t owns vertices 3t to 3t + 2 and a flat normal
      // can't leak into a neighbouring face.
      p->vertex_count = n;
      if (!p->normal.count) {
        f32* normals = import_alloc<f32>(s, (u64)n * 3, false);
        const f32* pos = p->position.data;
        for (u32 t = 0; t < tris; t++) {
          const f32* p0 = pos + 9 * t;
          const f32* p1 = p0 + 3;
          const f32* p2 = p0 + 6;
          f32 e1[3] = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
          f32 e2[3] = {p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
          f32 c[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
          f32 len = sqrtf(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
          // A triangle without area has no direction to normalize; it gets +Z instead of a
          // division by zero.
          if (len > 0) c[0] /= len, c[1] /= len, c[2] /= len;
          else c[0] = 0, c[1] = 0, c[2] = 1;
          for (u32 k = 0; k < 3; k++) memcpy(normals + 9 * t + 3 * k, c, 12);
        }
        p->normal.data = normals;
        p->normal.count = 9 * tris;
      }
      // Runs after the normals because the tangent generator reads them.
      if (needs_tangents) {
        f32* tangents = import_alloc<f32>(s, (u64)n * 4, false);
        mesh_generate_tangents(p->position.data, p->normal.data, p->texcoord0.data, tris, tangents, s);
        p->tangent.data = tangents;
        p->tangent.count = 4 * n;
      }
      // Collects the streams afresh, picking up normals and tangents added above, and must finish
      // before the scratch scope that holds them ends.
      primitive_weld(p, allocator, s);
      import_scratch_end(&scr);
    }
}
