// Submesh upload: a CPU description checked, its indices made 16-bit, its box settled, its
// vertices packed and both ranges copied into the geometry pool; the submesh table behind the
// handles; and the pool's creation at start-up.
#include <math.h>
#include <string.h>

#include "engine/rendering/renderer_internal.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

namespace {

// Scratch for the calling thread (its lane's temp arena, else the pool's own).
Arena* upload_scratch(RendererState* r) {
  ThreadContext* ctx = tctx_get();
  return ctx ? ctx->temp[0] : r->geometry->scratch_arena;
}

const char* set_or_null(const void* p) { return p ? "set" : "NULL"; }

// NaN counts as equal to zero here (a box of NaNs asks for the computed one as well).
bool zero_or_nan(f32 v) { return !(v < 0.0f) && !(v > 0.0f); }

}  // namespace

void renderer_geometry_create(RendererState* r) {
  const RendererPoolPlan* o = &r->plan;
  GeometryPoolDesc gd = {};
  gd.vertex_initial_bytes = o->vertex_initial;
  gd.vertex_reserve_bytes = o->vertex_reserve;
  gd.index_initial_bytes = o->index_initial;
  gd.index_reserve_bytes = o->index_reserve;
  gd.vertex_name = "renderer: geometry vertices";
  gd.index_name = "renderer: geometry indices";
  gd.vertex_reserve_setting = "RendererInitDesc.vertex_buffer_reserve";
  gd.index_reserve_setting = "RendererInitDesc.index_buffer_reserve";
  r->geometry = geometry_pool_init(&gd, &r->allocator);
  // The buffers and capacities are copied out once the pool exists. committed counts elements,
  // hence 4 bytes for a vertex word and 2 for an index.
  r->vertex_buffer = r->geometry->vertices.device_buffer;
  r->index_buffer = r->geometry->indices.device_buffer;
  r->vertex_capacity = (u64)r->geometry->vertices.committed * 4;
  r->index_capacity = (u64)r->geometry->indices.committed * 2;
  handle_array_init(&r->submeshes, 0, (u32)o->sm, &r->allocator);
}

// Settles the indices and the box before touching the pool, then packs, takes a pool range and
// last enters the record in the submesh table. Bad input trips an assertion; no error value is
// returned.
u64 renderer_upload_submesh(RendererState* r, const SubMeshDesc* desc) {
  QX_ASSERTF(desc->vertex_count != 0, "renderer_upload_submesh: vertex_count is zero");
  QX_ASSERTF(desc->positions && desc->normals, "renderer_upload_submesh: positions and normals are required (positions %, normals %)",
             set_or_null(desc->positions), set_or_null(desc->normals));
  QX_ASSERTF(desc->indices && desc->index_count, "renderer_upload_submesh: % indices (a mesh needs at least one triangle)",
             desc->index_count);
  QX_ASSERTF(desc->vertex_count <= MESH_MAX_PART_VERTICES,
             "renderer_upload_submesh: % vertices is past the u16 index limit (%): upload it with renderer_upload_mesh, which splits it into parts",
             desc->vertex_count, MESH_MAX_PART_VERTICES);
  QX_ASSERTF(desc->index_format == GPU_INDEX_FORMAT_U16 || desc->index_format == GPU_INDEX_FORMAT_U32,
             "renderer_upload_submesh: indices must be u16 or u32");
  Arena* scratch = upload_scratch(r);
  // Two nested scopes share one arena: the outer keeps converted indices alive while the inner
  // holds the packer's output. Both close only after the pool has taken the data, the inner one
  // first.
  TempScope outer;
  temp_scope_begin(&outer, scratch);
  const u32 vc = desc->vertex_count, ic = desc->index_count;
  const u16* idx16 = (const u16*)desc->indices;
  if (desc->index_format == GPU_INDEX_FORMAT_U32) {
    u16* conv = (u16*)arena_alloc(scratch, (u64)ic * 2, 16, 0);
    const u32* src = (const u32*)desc->indices;
    for (u32 i = 0; i < ic; i++) {
      // Checked before the cast, since 65,536 would narrow to 0 and pass as a valid index. With at
      // most 65,535 vertices, an index that passes fits 16 bits.
      QX_ASSERTF(src[i] < vc, "renderer_upload_submesh: index % is % but the mesh has % vertices", i, src[i], vc);
      conv[i] = (u16)src[i];
    }
    idx16 = conv;
  } else {
    for (u32 i = 0; i < ic; i++)
      QX_ASSERTF(idx16[i] < vc, "renderer_upload_submesh: index % is % but the mesh has % vertices", i, idx16[i], vc);
  }
  // Starting from the first position needs no sentinel values, and a single vertex gives a box of
  // zero size.
  aabb box = {desc->positions[0], desc->positions[0]};
  for (u32 i = 1; i < vc; i++) {
    v3 p = desc->positions[i];
    box.min.x = p.x < box.min.x ? p.x : box.min.x, box.max.x = p.x > box.max.x ? p.x : box.max.x;
    box.min.y = p.y < box.min.y ? p.y : box.min.y, box.max.y = p.y > box.max.y ? p.y : box.max.y;
    box.min.z = p.z < box.min.z ? p.z : box.min.z, box.max.z = p.z > box.max.z ? p.z : box.max.z;
  }
  const aabb& g = desc->bounds;
  aabb used = box;
  // One non-zero value is enough to count as given bounds: (0, 0, 0)..(0, 0, 2) is checked against
  // the positions, not replaced.
  if (!(zero_or_nan(g.min.x) && zero_or_nan(g.min.y) && zero_or_nan(g.min.z) && zero_or_nan(g.max.x) &&
        zero_or_nan(g.max.y) && zero_or_nan(g.max.z))) {
    // Touching sides pass, and a box larger than the positions need is kept as it stands rather
    // than tightened.
    bool contains = g.min.x <= box.min.x && g.min.y <= box.min.y && g.min.z <= box.min.z && box.max.x <= g.max.x &&
                    box.max.y <= g.max.y && box.max.z <= g.max.z;
    QX_ASSERTF(contains,
               "renderer_upload_submesh: bounds (%, %, %)..(%, %, %) do not contain the positions (%, %, %)..(%, %, %); leave bounds zero to have them computed",
               g.min.x, g.min.y, g.min.z, g.max.x, g.max.y, g.max.z, box.min.x, box.min.y, box.min.z, box.max.x, box.max.y,
               box.max.z);
    used = g;
  }
  renderer_check_upload_context(r, "renderer_upload_submesh");
  TempScope inner;
  temp_scope_begin(&inner, scratch);
  Allocator a;
  arena_allocator(&a, scratch);
  // A shallow copy, so the caller's description keeps its own indices, format and bounds while the
  // packer sees the settled ones.
  SubMeshDesc copy = *desc;
  copy.indices = idx16;
  copy.index_format = GPU_INDEX_FORMAT_U16;
  copy.bounds = used;
  MeshPackedVertices packed = mesh_pack_submesh_desc(&copy, &a);
  // Zeroed, so the submesh starts with no blendshape targets.
  RendererSubmesh rec = {};
  geometry_pool_add_packed(&rec.range, r->geometry, &packed);
  temp_scope_end(&inner);
  temp_scope_end(&outer);
  // A description's material is made anew for every upload; none leaves the handle 0.
  rec.material = desc->material ? renderer_create_material(r, (MaterialDesc*)desc->material) : 0;
  // Without a maximum, the present capacity is the limit, unless the table has an allocator, in
  // which case the check lets the count pass it.
  u32 limit = r->submeshes.max_capacity ? r->submeshes.max_capacity : r->submeshes.capacity;
  QX_ASSERTF(r->submeshes.count < limit || (!r->submeshes.max_capacity && r->submeshes.allocator),
             "renderer: submesh count exceeds max_submeshes");
  return handle_array_alloc(&r->submeshes, &rec);
}

// Each part goes through renderer_upload_submesh, which opens and closes scopes on this same
// arena. The parts and entries are allocated before those scopes, so they survive the loop. The
// returned handle is the model's, not a submesh's.
u64 renderer_upload_mesh(RendererState* r, const SubMeshDesc* desc) {
  Arena* scratch = upload_scratch(r);
  TempScope scope;
  temp_scope_begin(&scope, scratch);
  Allocator a;
  arena_allocator(&a, scratch);
  MeshDesc parts = mesh_desc_split(desc, &a);
  // One material for every part: the description's, made once, else the renderer's default.
  u64 material = desc->material ? renderer_create_material(r, (MaterialDesc*)desc->material) : r->default_material;
  // Two handles per part, submesh then material: 3 parts take 48 bytes, with the last part in
  // slots 4 and 5.
  u64* entries = (u64*)arena_alloc(scratch, 16ull * parts.submesh_count, 16, 0);
  for (u32 i = 0; i < parts.submesh_count; i++) {
    SubMeshDesc part = parts.submeshes[i];
    // Cleared so that the upload does not make a material for each part; the shared one reaches
    // the model through the entries.
    part.material = nullptr;
    entries[2 * i] = renderer_upload_submesh(r, &part);
    entries[2 * i + 1] = material;
  }
  u64 model = create_model(r, entries, parts.submesh_count, 0);
  temp_scope_end(&scope);
  return model;
}

RendererSubmesh* renderer_get_submesh(RendererState* r, u64 handle) { return handle_array_get(&r->submeshes, handle); }

// A handle that finds no record does nothing. Must run outside the drain, since geometry_pool_free
// asserts that.
void renderer_destroy_submesh(RendererState* r, u64 handle) {
  RendererSubmesh* s = handle_array_get(&r->submeshes, handle);
  if (!s) return;
  // Instances still drawing the geometry go first (their owners' handles go stale).
  renderer_warn_destroyed_instances(r, renderer_destroy_instances_of(r, 0, &handle, 1), "submesh");
  // Looked up again rather than carried across the call above. The range is freed before the
  // record, as s points into the table; the buffer space itself comes back in a later
  // geometry_pool_retire.
  s = handle_array_get(&r->submeshes, handle);
  geometry_pool_free(r->geometry, &s->range);
  handle_array_free(&r->submeshes, handle);
}
