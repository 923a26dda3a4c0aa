// The table's meshes and entities.
#pragma once

#include "engine/ecs/renderer/ecs_renderer.h"
#include "lib/base/base_arena.h"
#include "lib/math/math_base.h"

struct MeshBuilder;
struct SubMeshDesc;
struct TableStyle;
struct TtMeshes;

// The table's meshes and entities.
struct TtRimProfile {
  f32 inset, width, height, centre, corner, extra, overhang;
};
TtRimProfile tt_table_rim_profile(u32 shape);
// A closed prism over an outline: caps, then one quad per edge of 1e-5 or longer.
void tt_prism_fill(SubMeshDesc* out, Arena* arena, const f32* outline_xz, u32 count, f32 bottom, f32 top,
                   f32 texture_scale);
u64 tt_prism_mesh(RendererState* r, const f32* outline_xz, u32 count, f32 bottom, f32 top, f32 texture_scale);
// The rectangle's base (slot 0), felt (slot 1) and rim (slot 2) boxes; uv_scale is the finish's.
void tt_table_rect_add(MeshBuilder* builder, const TableStyle* style, f32 uv_scale);
// One rim box per outline edge of 1e-4 or longer into slot 0; the number added.
u32 tt_table_rim_add(MeshBuilder* builder, const f32* outline_xz, u32 count, const TtRimProfile* rim);
// The sixteen frame and surface finishes, made once; their texture sets and the baize bound once the
// library's procedural textures exist (`visuals.materials_built` 1 made, 2 textured).
void tt_table_materials_ensure(RendererState* r, TtMeshes* meshes);
// ecs_renderer_spawn for a valid submesh with a material (its own or the submesh's); 0 otherwise.
u64 tt_table_spawn(EcsWorld* world, RendererState* r, const EcsRendererSpawnDesc* desc);
// Destroys the table entities; their submeshes go once the destruction is applied.
void tt_table_visuals_teardown(EcsWorld* world, RendererState* r, TtMeshes* meshes);
void tt_table_corner_accents(EcsWorld* world, RendererState* r, TtMeshes* meshes, const TableStyle* style);
// Meshes and entities for the style (none for shape 4), the corner accents and the room.
void tt_table_visuals_build(EcsWorld* world, RendererState* r, TtMeshes* meshes, const TableStyle* style, f32 ex,
                            f32 ez);
