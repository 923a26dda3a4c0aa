// What the table build draws: the base, felt and rim meshes of every table shape (rounded boxes
// through the mesh builder for the rectangle, prisms over the outline for the others), their
// entities with the frame and surface materials, the four corner accents, and the teardown of the
// previous build's meshes once the entities that drew them are gone.
#include "tabletop/tabletop.h"
#include "tabletop/meshes/tt_meshes.h"

#include "engine/rendering/rendering.h"
#include "gameplay/mesh_builder/mesh_builder.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

#include <math.h>
#include <string.h>

namespace {

// The payload of release_submesh. It holds a bare renderer pointer, so the renderer must still
// exist when the deferred call runs.
struct SubmeshRelease {
  RendererState* renderer;
  u64 submesh;
};

void release_submesh(EcsWorld*, void* data) {
  const SubmeshRelease* s = (const SubmeshRelease*)data;
  renderer_destroy_submesh(s->renderer, s->submesh);
}

// Column-major matrix of a turn about y and a translation. It takes +x to (cos, 0, -sin), which is
// why callers negate the z difference when they compute the angle of an edge.
void rotation_y(f32 m[16], f32 theta, f32 x, f32 y, f32 z) {
  pg_mat4_identity(m);
  f32 c = cosf(theta), s = sinf(theta);
  m[0] = c, m[2] = -s;
  m[8] = s, m[10] = c;
  m[12] = x, m[13] = y, m[14] = z;
}

// Takes full sizes, unlike the static colliders, which take half extents.
void rbox(MeshBuilder* b, u32 slot, v3 size, v3 centre, f32 radius) {
  MeshBuilderPartDesc part = {};
  part.slot = slot;
  f32 m[16];
  rotation_y(m, 0, centre.x, centre.y, centre.z);
  mesh_builder_round_box(b, &part, m, size, radius);
}

EcsRendererSpawnDesc spawn_desc(u64 submesh, u64 material, const char* name, u32 casts_shadow) {
  EcsRendererSpawnDesc d = {};
  d.submesh = submesh;
  d.material = material;
  // The zeroed desc would have an invalid rotation and no size, so the identity quaternion and
  // unit scale are filled in. The position stays at the origin.
  d.rotation[3] = 1;
  d.scale[0] = d.scale[1] = d.scale[2] = 1;
  d.casts_shadow = casts_shadow;
  d.static_shadow = 1;
  d.name = name;
  return d;
}

}  // namespace

// Returns 0 when nothing can be drawn, so callers can store the result directly as "no entity". A
// desc without a valid material falls back to the one its submesh carries.
u64 tt_table_spawn(EcsWorld* world, RendererState* r, const EcsRendererSpawnDesc* desc) {
  if (!r || !tt_handle_valid(desc->submesh)) return 0;
  u64 material = desc->material;
  if (!tt_handle_valid(material)) {
    const RendererSubmesh* sm = renderer_get_submesh(r, desc->submesh);
    material = sm ? sm->material : 0;
  }
  if (!renderer_material_entry(r, material)) {
    // Until the renderer has a standard material, the table and room have nothing to draw with.
    static u32 told;
    // One flag serves the whole process, so only the first refused entity is named in the log.
    if (!told) LOG_INFO("tabletop", "table build: the renderer has no material for % yet; not drawn", desc->name);
    told = 1;
    return 0;
  }
  return ecs_renderer_spawn(world, r, desc);
}

TtRimProfile tt_table_rim_profile(u32 shape) {
  if (shape == 3) return TtRimProfile{0.0672f, 0.064f, 0.054f, 0.01944f, 0.018f, 0.04608f, 0};
  return TtRimProfile{0.04725f, 0.045f, 0.042f, 0.01512f, 0.006f, 0.0324f, 0.099f};
}

// Builds a closed prism over the outline: two fans for top and bottom, then a quad for each side.
// The outline must surround the origin, since both fans start there. `out` points into the arena,
// so it is valid only while that memory is.
void tt_prism_fill(SubMeshDesc* out, Arena* arena, const f32* outline, u32 n, f32 bottom, f32 top, f32 s) {
  // The caps take 2 * (n + 1) vertices and the sides 4n, together 6n + 2; the indices come to 12n.
  // With 32 points that is 194 vertices and 384 indices, well within 16-bit indices.
  u32 vcap = 6 * n + 4, icap = 12 * n + 8;
  v3* p = (v3*)arena_alloc(arena, sizeof(v3) * vcap, 16, 1);
  v3* nr = (v3*)arena_alloc(arena, sizeof(v3) * vcap, 16, 1);
  v2* uv = (v2*)arena_alloc(arena, sizeof(v2) * vcap, 16, 1);
  u16* idx = (u16*)arena_alloc(arena, sizeof(u16) * icap, 16, 1);
  u32 vc = 0, ic = 0;
  for (u32 cap = 0; cap < 2; ++cap) {
    f32 y = cap ? bottom : top;
    v3 normal = {0, cap ? -1.0f : 1.0f, 0};
    p[vc] = v3{0, y, 0}, nr[vc] = normal, uv[vc] = v2{0, 0}, ++vc;
    for (u32 j = 0; j < n; ++j, ++vc) {
      f32 x = outline[2 * j], z = outline[2 * j + 1];
      p[vc] = v3{x, y, z}, nr[vc] = normal, uv[vc] = v2{x * s, z * s};
    }
  }
  for (u32 j = 0; j < n; ++j) {
    // The top fan starts at vertex 0 and the bottom one at n + 1, with opposite winding so that
    // they face opposite ways. For n = 4 and j = 3 this gives 0, 1, 4 and 5, 9, 6: the modulo
    // closes the ring.
    u16 t[6] = {0, (u16)((j + 1) % n + 1), (u16)(j + 1), (u16)(n + 1), (u16)(j + n + 2), (u16)((j + 1) % n + n + 2)};
    memcpy(idx + ic, t, sizeof(t));
    ic += 6;
  }
  // Distance covered along the outline; it feeds the u coordinate so that the texture runs on from
  // one side to the next.
  f32 walked = 0, h = top - bottom;
  for (u32 j = 0; j < n; ++j) {
    u32 k = (j + 1) % n;
    f32 x0 = outline[2 * j], z0 = outline[2 * j + 1], x1 = outline[2 * k], z1 = outline[2 * k + 1];
    f32 dx = x1 - x0, dz = z1 - z0, len = sqrtf(dx * dx + dz * dz);
    // Avoids a division by zero in the normal. A skipped side leaves the arrays partly unused, so
    // the counts below come from vc and ic.
    if (len < 1e-5f) continue;
    v3 normal = {dz / len, 0, -dx / len};
    // Turns a normal that points at the origin outwards, judged at the middle of the edge. The
    // triangle order is not changed and still follows the outline's direction.
    if (normal.x * (x0 + x1) / 2 + normal.z * (z0 + z1) / 2 < 0) normal = v3{-normal.x, 0, -normal.z};
    // Each side has four vertices of its own, because shared ones could not hold the separate
    // normals that keep the edges sharp.
    u16 base = (u16)vc;
    p[vc] = v3{x0, top, z0}, uv[vc] = v2{walked * s, 0}, nr[vc++] = normal;
    p[vc] = v3{x1, top, z1}, uv[vc] = v2{(walked + len) * s, 0}, nr[vc++] = normal;
    p[vc] = v3{x1, bottom, z1}, uv[vc] = v2{(walked + len) * s, h * s}, nr[vc++] = normal;
    p[vc] = v3{x0, bottom, z0}, uv[vc] = v2{walked * s, h * s}, nr[vc++] = normal;
    u16 t[6] = {base, (u16)(base + 1), (u16)(base + 2), base, (u16)(base + 2), (u16)(base + 3)};
    memcpy(idx + ic, t, sizeof(t));
    ic += 6;
    walked += len;
  }
  memset(out, 0, sizeof(*out));
  out->vertex_count = vc;
  out->index_count = ic;
  out->index_format = GPU_INDEX_FORMAT_U16;
  out->indices = idx;
  out->positions = p;
  out->normals = nr;
  out->uvs = uv;
}

u64 tt_prism_mesh(RendererState* r, const f32* outline, u32 n, f32 bottom, f32 top, f32 texture_scale) {
  if (!r || n < 3) return 0;
  // The mesh data lives in scratch memory and the desc points into it, so the scope may end only
  // after the upload.
  TempScope scope;
  temp_scope_begin(&scope, tctx_scratch_arena(nullptr));
  SubMeshDesc d;
  tt_prism_fill(&d, scope.arena, outline, n, bottom, top, texture_scale);
  u64 h = renderer_upload_submesh(r, &d);
  temp_scope_end(&scope);
  return h;
}

// Fills slot 0 with the base, 1 with the felt and 2 with the rim; tt_table_visuals_build reads the
// finished submeshes by the same numbers.
void tt_table_rect_add(MeshBuilder* b, const TableStyle* style, f32 uv_scale) {
  TtRimProfile rp = tt_table_rim_profile(0);
  f32 sx = style->width, sz = style->depth, e = rp.width;
  // Spans y from -0.082 to -0.002. The felt's top is at 0, so the two top faces do not coincide.
  rbox(b, 0, v3{sx + rp.overhang, 0.08f, sz + rp.overhang}, v3{0, -0.042f, 0}, 0.012f);
  // A smaller foot from -0.110 to -0.078, which overlaps the base by 4 mm. The lower limits keep
  // its size positive on small tables.
  rbox(b, 0, v3{fmaxf(sx - 0.04f, 0.4f), 0.032f, fmaxf(sz - 0.04f, 0.3f)}, v3{0, -0.094f, 0}, 0.008f);
  PgMesh* felt = mesh_builder_slot(b, 1);
  // Taken before the felt box is added, so that the loop below changes only that box's vertices.
  u32 first = pg_mesh_vertex_count(felt);
  rbox(b, 1, v3{sx, 0.009f, sz}, v3{0, -0.0045f, 0}, 0.0022f);
  if ((style->surface & 7) == 0) {
    // The baize photograph repeats once per metre of the uploaded coordinates.
    f32 k = uv_scale > 0 ? 1.0f / uv_scale : 1.0f;
    for (u32 i = first; i < pg_mesh_vertex_count(felt); ++i) {
      v3 q = felt->positions.data[i];
      // k cancels the scale applied at the finish. With 1.6 it is 0.625: the far edge of a 1.8 m
      // table gets 1.125, which is uploaded as 1.8.
      felt->uvs.data[i] = PgV2{(q.x + sx / 2) * k, (q.z + sz / 2) * k};
    }
  }
  // These two rails include the corners, while the other two fit between them with length sz.
  rbox(b, 2, v3{sx + 2 * e, rp.height, e}, v3{0, rp.centre, -(sz / 2 + e / 2)}, rp.corner);
  rbox(b, 2, v3{sx + 2 * e, rp.height, e}, v3{0, rp.centre, sz / 2 + e / 2}, rp.corner);
  rbox(b, 2, v3{e, rp.height, sz}, v3{-(sx / 2 + e / 2), rp.centre, 0}, rp.corner);
  rbox(b, 2, v3{e, rp.height, sz}, v3{sx / 2 + e / 2, rp.centre, 0}, rp.corner);
}

// Places one rounded box on each outline edge and returns how many were added. The zeroed part
// desc puts them all in slot 0.
u32 tt_table_rim_add(MeshBuilder* b, const f32* outline, u32 n, const TtRimProfile* rp) {
  u32 segments = 0;
  for (u32 k = 0; k < n; ++k) {
    u32 k1 = (k + 1) % n;
    f32 dx = outline[2 * k1] - outline[2 * k], dz = outline[2 * k1 + 1] - outline[2 * k + 1];
    f32 len = sqrtf(dx * dx + dz * dz);
    if (len < 1e-4f) continue;
    f32 theta = atan2f(outline[2 * k + 1] - outline[2 * k1 + 1], dx);
    f32 m[16];
    rotation_y(m, theta, (outline[2 * k] + outline[2 * k1]) / 2, rp->centre, (outline[2 * k + 1] + outline[2 * k1 + 1]) / 2);
    MeshBuilderPartDesc part = {};
    // rp->extra lengthens each box past its edge to cover the joints between neighbours.
    mesh_builder_round_box(b, &part, m, v3{len + rp->extra, rp->height, rp->width}, rp->corner);
    ++segments;
  }
  return segments;
}

void tt_table_materials_ensure(RendererState* r, TtMeshes* meshes) {
  TtTableVisuals* v = &meshes->visuals;
  if (!r) return;
  // The frame (rows 0-7) and surface (rows 8-15) finishes are clones of the default material with
  // the row's colour, smoothness, metallic and occlusion, made once.
  if (!v->materials_built) {
    // Marked before the loop, so a clone that fails stays 0 and is not tried again. The state goes
    // from 0 (nothing) to 1 (plain clones) to 2 (textures applied).
    v->materials_built = 1;
    for (u32 i = 0; i < 16; ++i) {
      const TtFinishPreset& row = kTtFinishPresets[i];
      u64 m = tt_room_material(r, row.color, row.smoothness, 0);
      if (m) {
        material_set_float(r, m, "metallic", row.metallic);
        material_set_float(r, m, "occlusion_strength", row.occlusion_strength);
      }
      (i < 8 ? v->frame_materials : v->surface_materials)[i & 7] = m;
    }
  }
  // Once the procedural texture sets exist, each finish takes its set (the emerald felt the baize).
  bool textures = tt_handle_valid(meshes->proc_albedo[0]) || tt_handle_valid(meshes->baize_texture);
  // Textures may arrive after the first build. Each later call tests again until they exist, and
  // state 2 then ends the work for good.
  if (v->materials_built == 1 && textures) {
    v->materials_built = 2;
    for (u32 i = 0; i < 16; ++i) {
      u64 m = (i < 8 ? v->frame_materials : v->surface_materials)[i & 7];
      if (tt_handle_valid(m)) tt_finish_material_apply(r, meshes, i, m);
    }
  }
}

void tt_table_visuals_teardown(EcsWorld* world, RendererState* r, TtMeshes* meshes) {
  TtTableVisuals* v = &meshes->visuals;
  for (u32 i = 0; i < 3; ++i) {
    // The entity may have been destroyed elsewhere, so the stored handle is checked before use.
    if (v->table_entities[i] && ecs_is_alive(world, v->table_entities[i])) ecs_entity_destroy(world, v->table_entities[i]);
    v->table_entities[i] = 0;
    if (tt_handle_valid(v->table_submeshes[i]) && r) {
      // Inside a deferred region the entity (and its instance) lives until the commands are
      // applied: the submesh goes after it, so that no range is reused while it is drawn.
      SubmeshRelease rel = {r, v->table_submeshes[i]};
      ecs_defer_call(world, release_submesh, &rel, sizeof(rel));
    }
    v->table_submeshes[i] = 0;
  }
}

void tt_table_corner_accents(EcsWorld* world, RendererState* r, TtMeshes* meshes, const TableStyle* style) {
  TtTableVisuals* v = &meshes->visuals;
  for (u32 i = 0; i < 4; ++i) {
    // The general teardown leaves the accents alone, so the old ones are removed here, ahead of
    // the early return, even when the new style has none.
    if (v->corner_accents[i] && ecs_is_alive(world, v->corner_accents[i])) ecs_entity_destroy(world, v->corner_accents[i]);
    v->corner_accents[i] = 0;
  }
  if (!r || style->shape != 0 || style->no_rim || !tt_handle_valid(v->corner_submesh)) return;
  const f32 pi = 3.14159265358979f;
  // The middle of the rim, half of its 0.045 width outside the playing surface.
  f32 hx = style->width / 2 + 0.0225f, hz = style->depth / 2 + 0.0225f;
  // Each corner is turned a further quarter from the one before, so a single mesh fits all four.
  const f32 corners[4][3] = {{-hx, -hz, 0}, {hx, -hz, -pi / 2}, {hx, hz, pi}, {-hx, hz, pi / 2}};
  for (u32 i = 0; i < 4; ++i) {
    EcsRendererSpawnDesc d = spawn_desc(v->corner_submesh, v->corner_material, "TableCornerAccent", 1);
    d.position[0] = corners[i][0];
    d.position[1] = 0.01512f;
    d.position[2] = corners[i][1];
    d.rotation[1] = sinf(corners[i][2] / 2);
    d.rotation[3] = cosf(corners[i][2] / 2);
    v->corner_accents[i] = tt_table_spawn(world, r, &d);
  }
}

// Expects tt_table_visuals_teardown to have run, since the handles of the previous build are
// overwritten here. Meshes are built first, then their entities, the accents and the room.
void tt_table_visuals_build(EcsWorld* world, RendererState* r, TtMeshes* meshes, const TableStyle* style, f32 ex,
                            f32 ez) {
  TtTableVisuals* v = &meshes->visuals;
  if (r && style->shape != 4) {
    // Must come before the material handles are read further down.
    tt_table_materials_ensure(r, meshes);
    TtRimProfile rp = tt_table_rim_profile(style->shape);
    TempScope scope;
    temp_scope_begin(&scope, tctx_scratch_arena(nullptr));
    Allocator temp;
    arena_allocator(&temp, scope.arena);
    MeshBuilderFinishDesc fd = {};
    fd.renderer = r;
    fd.allocator = &temp;
    fd.uv_scale = 1.6f;
    MeshBuilder b;
    MeshBuilderDesc bd = {};
    if (style->shape == 0) {
      bd.slot_count = 3;
      mesh_builder_begin(&b, scope.arena, &bd);
      tt_table_rect_add(&b, style, fd.uv_scale);
      MeshBuilderResult res = mesh_builder_finish_on_main(&b, &fd);
      for (u32 s = 0; s < 3; ++s) v->table_submeshes[s] = res.slots[s].submesh_count ? res.slots[s].submeshes[0] : 0;
    } else {
      f32 p1[64], p2[64], p3[64];
      // The inset moves both half sides alike, so it does not affect the number of points, and one
      // n holds for all three outlines.
      u32 n = tt_table_outline(style, rp.inset, p1);
      tt_table_outline(style, 0, p2);
      tt_table_outline(style, rp.width / 2, p3);
      // The base stops 2 mm below the felt's top, as it does on the rectangular table.
      v->table_submeshes[0] = tt_prism_mesh(r, p1, n, -0.084f, -0.002f, 1.5f);
      v->table_submeshes[1] = tt_prism_mesh(r, p2, n, -0.009f, 0, 1.8f);
      bd.slot_count = 1;
      mesh_builder_begin(&b, scope.arena, &bd);
      tt_table_rim_add(&b, p3, n, &rp);
      MeshBuilderResult res = mesh_builder_finish_on_main(&b, &fd);
      v->table_submeshes[2] = res.slots[0].submesh_count ? res.slots[0].submeshes[0] : 0;
    }
    // The builder and the finish both use this scratch memory; only the submesh handles are needed
    // afterwards.
    temp_scope_end(&scope);
    // The mask keeps any style value within the eight rows: 9 selects row 1.
    u64 frame = v->frame_materials[style->frame & 7], surface = v->surface_materials[style->surface & 7];
    if (tt_handle_valid(v->table_submeshes[0])) {
      EcsRendererSpawnDesc d = spawn_desc(v->table_submeshes[0], frame, "TableBase", style->room == 0 ? 1 : 0);
      v->table_entities[0] = tt_table_spawn(world, r, &d);
    }
    if (tt_handle_valid(v->table_submeshes[1])) {
      EcsRendererSpawnDesc d = spawn_desc(v->table_submeshes[1], surface, "TableFelt", 0);
      v->table_entities[1] = tt_table_spawn(world, r, &d);
    }
    // Without a rim the submesh is still built but not drawn; its handle stays stored for the next
    // teardown.
    if (!style->no_rim && tt_handle_valid(v->table_submeshes[2])) {
      EcsRendererSpawnDesc d = spawn_desc(v->table_submeshes[2], frame, "TableRim", 1);
      v->table_entities[2] = tt_table_spawn(world, r, &d);
    }
  }
  // Called for every shape, because it also clears accents left by an earlier rectangular table.
  tt_table_corner_accents(world, r, meshes, style);
  tt_room_build(world, r, meshes, style, ex, ez);
}
