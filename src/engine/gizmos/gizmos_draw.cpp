// The renderer feature "gizmos": its pipelines, made for the target layout of each phase (again
// when that layout changes, e.g. on a sample-count switch), and its record callbacks: grids,
// triangles, lines, instanced opaque meshes and wire frames of the scene layer in HDR_OPAQUE, its
// blended meshes far to near in HDR_TRANSPARENT, and the overlay layer's grids, triangles, lines,
// meshes (opaque, then blended, each far to near) and wire frames in OVERLAY.
#include "engine/gizmos/gizmos.h"
#include "engine/gizmos/gizmos_internal.h"

#include "engine/rendering/rendering.h"
#include "lib/math/math_base.h"
#include "os/core/os_log.h"

#include <string.h>

namespace {

// Fills the renderer's per-phase callbacks from arrays that a flush has already laid out. In the
// usual path prepare makes sure the frame was flushed, then each record callback checks its
// target, rebuilds that phase's pipelines if the layout changed, builds one GizmoView and passes
// it to the draw helpers. Scene and overlay entries share the same GPU buffers, scene ones first,
// so the overlay starts at the scene's counts. Pipelines, layout keys, buffers and draw counters
// all live in GizmoSystem. A helper whose pipeline is not usable or whose bindings fail skips its
// draw and leaves the rest of the phase alone.
const u32 kLineVs[] = {
#include "gizmos_line.vert.inc"
};
const u32 kLineVsMv[] = {
#include "gizmos_line.vert.mv.inc"
};
const u32 kTriVs[] = {
#include "gizmos_tri.vert.inc"
};
const u32 kTriVsMv[] = {
#include "gizmos_tri.vert.mv.inc"
};
// The line, triangle, mesh and wire programs share this fragment shader, and it has no multiview
// twin: with several views only their vertex stage changes. The grids have twins for both stages.
const u32 kColorFs[] = {
#include "gizmos_color.frag.inc"
};
const u32 kGridVs[] = {
#include "gizmos_grid.vert.inc"
};
const u32 kGridVsMv[] = {
#include "gizmos_grid.vert.mv.inc"
};
const u32 kGridFs[] = {
#include "gizmos_grid.frag.inc"
};
const u32 kGridFsMv[] = {
#include "gizmos_grid.frag.mv.inc"
};
const u32 kGridInfVs[] = {
#include "gizmos_grid_inf.vert.inc"
};
const u32 kGridInfVsMv[] = {
#include "gizmos_grid_inf.vert.mv.inc"
};
const u32 kGridInfFs[] = {
#include "gizmos_grid_inf.frag.inc"
};
const u32 kGridInfFsMv[] = {
#include "gizmos_grid_inf.frag.mv.inc"
};
const u32 kMeshVs[] = {
#include "gizmos.vert.inc"
};
const u32 kMeshVsMv[] = {
#include "gizmos.vert.mv.inc"
};
const u32 kWireVs[] = {
#include "gizmos_wire.vert.inc"
};
const u32 kWireVsMv[] = {
#include "gizmos_wire.vert.mv.inc"
};

// Shader programs, not pipeline slots: one program fills several GIZMO_PIPE_ slots that differ in
// phase, depth, blend and cull state.
enum GizmoProgram : u32 { PROGRAM_LINE, PROGRAM_TRI, PROGRAM_GRID, PROGRAM_GRID_INF, PROGRAM_MESH, PROGRAM_WIRE };

// Uniform block of both grid programs, filled by draw_grids. Vectors are padded to four floats and
// the scalars share one last row: 64 + 128 + 48 + 48 + 32 + 16 = 336 bytes. A changed field has to
// change in the grid shaders too.
struct GridBlock {
  f32 model[16];
  f32 view_proj[2][16];
  f32 line_color[4], second_color[4], third_color[4];
  f32 plane_origin[4], plane_tangent[4], plane_bitangent[4];
  f32 camera_pos[2][4];
  f32 cell_size, extent, grid_param, pad;
};
static_assert(sizeof(GridBlock) == 336, "grid block");

// View block shared by the line and wire programs. target holds the pass width and height in x and
// y; draw_wire also puts the wire width in z, which draw_lines leaves 0.
struct LineView {
  f32 view_proj[2][16];
  f32 target[4];
};
static_assert(sizeof(LineView) == 144, "line view block");

struct MeshView {
  f32 view_proj[2][16];
  f32 camera_pos[2][4];
};
static_assert(sizeof(MeshView) == 160, "mesh view block");

// Sets the shader code and the resource interface of a program, and leaves depth, blend and cull
// state to make_pipeline. Block sizes and buffer order here must match what the draw helpers
// apply: uniform block 0 is the view, block 1 (where present) a 16-byte record with the first
// element, and srv_buffers[i] pairs with storage_buffers[i] of the bindings.
void program_desc(GpuPipelineDesc* d, u32 program) {
  switch (program) {
    case PROGRAM_LINE:
      d->name = "gizmos_line";
      d->vs_code = kLineVs, d->vs_code_len = sizeof(kLineVs);
      d->fs_code = kColorFs, d->fs_code_len = sizeof(kColorFs);
      d->multiview_vs_code = kLineVsMv, d->multiview_vs_code_len = sizeof(kLineVsMv);
      d->uniform_block_count = 2;
      d->uniform_blocks[0] = {GPU_STAGE_VERTEX, sizeof(LineView), 0, 0, renderer_fnv1a32("_GizmoView")};
      d->uniform_blocks[1] = {GPU_STAGE_VERTEX, 16, 1, 0, renderer_fnv1a32("_LineBase")};
      d->srv_buffer_count = 1;
      d->srv_buffers[0] = {GPU_STAGE_VERTEX, 0, 1, 16, renderer_fnv1a32("_GizmoSegments")};
      d->srv_names[0] = "_GizmoSegments";
      break;
    case PROGRAM_TRI:
      d->name = "gizmos_tri";
      d->vs_code = kTriVs, d->vs_code_len = sizeof(kTriVs);
      d->fs_code = kColorFs, d->fs_code_len = sizeof(kColorFs);
      d->multiview_vs_code = kTriVsMv, d->multiview_vs_code_len = sizeof(kTriVsMv);
      d->uniform_block_count = 2;
      // 128 bytes are the two 4x4 view-projections alone (2 x 64), so draw_triangles uploads
      // GizmoView's view_proj directly, without a block struct of its own.
      d->uniform_blocks[0] = {GPU_STAGE_VERTEX, 128, 0, 0, renderer_fnv1a32("_GizmoTriView")};
      d->uniform_blocks[1] = {GPU_STAGE_VERTEX, 16, 1, 0, renderer_fnv1a32("_TriParams")};
      d->srv_buffer_count = 1;
      d->srv_buffers[0] = {GPU_STAGE_VERTEX, 0, 1, 16, renderer_fnv1a32("_GizmoTriangles")};
      d->srv_names[0] = "_GizmoTriangles";
      break;
    case PROGRAM_GRID:
    case PROGRAM_GRID_INF:
      d->name = program == PROGRAM_GRID ? "gizmos_grid" : "gizmos_grid_inf";
      d->vs_code = program == PROGRAM_GRID ? kGridVs : kGridInfVs;
      d->vs_code_len = program == PROGRAM_GRID ? sizeof(kGridVs) : sizeof(kGridInfVs);
      d->fs_code = program == PROGRAM_GRID ? kGridFs : kGridInfFs;
      d->fs_code_len = program == PROGRAM_GRID ? sizeof(kGridFs) : sizeof(kGridInfFs);
      d->multiview_vs_code = program == PROGRAM_GRID ? kGridVsMv : kGridInfVsMv;
      d->multiview_vs_code_len = program == PROGRAM_GRID ? sizeof(kGridVsMv) : sizeof(kGridInfVsMv);
      d->multiview_fs_code = program == PROGRAM_GRID ? kGridFsMv : kGridInfFsMv;
      d->multiview_fs_code_len = program == PROGRAM_GRID ? sizeof(kGridFsMv) : sizeof(kGridInfFsMv);
      d->uniform_block_count = 1;
      // Visible to both stages, unlike the vertex-only blocks of the other programs, so the grid's
      // fragment shader can read the plane, camera and colour fields.
      d->uniform_blocks[0] = {GPU_STAGE_VERTEX_FRAGMENT, sizeof(GridBlock), 0, 0, renderer_fnv1a32("qx_grid_params")};
      break;
    case PROGRAM_MESH:
      d->name = "gizmos";
      d->vs_code = kMeshVs, d->vs_code_len = sizeof(kMeshVs);
      d->fs_code = kColorFs, d->fs_code_len = sizeof(kColorFs);
      d->multiview_vs_code = kMeshVsMv, d->multiview_vs_code_len = sizeof(kMeshVsMv);
      d->uniform_block_count = 1;
      d->uniform_blocks[0] = {GPU_STAGE_VERTEX, sizeof(MeshView), 0, 0, renderer_fnv1a32("_GizmoMeshView")};
      d->srv_buffer_count = 2;
      d->srv_buffers[0] = {GPU_STAGE_VERTEX, 0, 1, sizeof(GizmoInstance), renderer_fnv1a32("_GizmoDraws")};
      d->srv_buffers[1] = {GPU_STAGE_VERTEX, 1, 1, 4, renderer_fnv1a32("_GizmoVertices")};
      d->srv_names[0] = "_GizmoDraws";
      d->srv_names[1] = "_GizmoVertices";
      // The four pushed bytes are one u32, the first instance slot, set before each indexed draw
      // by record_opaque or draw_listed.
      d->push_constants_size = 4;
      d->push_constants_stage = GPU_STAGE_VERTEX;
      break;
    case PROGRAM_WIRE:
      d->name = "gizmos_wire";
      d->vs_code = kWireVs, d->vs_code_len = sizeof(kWireVs);
      d->fs_code = kColorFs, d->fs_code_len = sizeof(kColorFs);
      d->multiview_vs_code = kWireVsMv, d->multiview_vs_code_len = sizeof(kWireVsMv);
      d->uniform_block_count = 2;
      d->uniform_blocks[0] = {GPU_STAGE_VERTEX, sizeof(LineView), 0, 0, renderer_fnv1a32("_GizmoWireView")};
      d->uniform_blocks[1] = {GPU_STAGE_VERTEX, 16, 1, 0, renderer_fnv1a32("_WireBase")};
      d->srv_buffer_count = 3;
      // Declared with 4-byte elements although an edge is 12 bytes (slot, a, b), so edge i starts
      // at element 3 x i.
      d->srv_buffers[0] = {GPU_STAGE_VERTEX, 0, 1, 4, renderer_fnv1a32("_GizmoWireSegments")};
      d->srv_buffers[1] = {GPU_STAGE_VERTEX, 1, 1, sizeof(GizmoInstance), renderer_fnv1a32("_GizmoDraws")};
      d->srv_buffers[2] = {GPU_STAGE_VERTEX, 2, 1, 4, renderer_fnv1a32("_GizmoVertices")};
      d->srv_names[0] = "_GizmoWireSegments";
      d->srv_names[1] = "_GizmoDraws";
      d->srv_names[2] = "_GizmoVertices";
      break;
  }
  d->debug_label = d->name;
  // Lines and wire edges are triangles as well: each is drawn as six vertices, two triangles,
  // rather than as a line primitive.
  d->primitive = GPU_PRIMITIVE_TRIANGLES;
}

// One pipeline of the table for the renderer's layout of `phase`.
GpuPipeline make_pipeline(RendererState* r, u32 phase, u32 program, u32 depth_test, u32 depth_write, u32 blend = 1,
                          u32 cull = GPU_CULL_NONE) {
  GpuPipelineDesc d;
  memset(&d, 0, sizeof(d));
  d.depth_write = depth_write;
  // Supplies the target side of the desc, including the view count tested below, which the memset
  // left at 0.
  renderer_pipeline_desc_for_phase(r, phase, &d);
  // Has to run before the view count is set, because that step needs the multiview code to be in
  // the desc already.
  program_desc(&d, program);
  // A pass of several views draws each eye from its own matrices: the programs' multiview twins.
  if (d.view_count >= 2 && !gpu_pipeline_desc_set_view_count(&d, d.view_count)) return 0;
  d.cull_mode = cull;
  // Written after the phase helper so that the caller's depth state wins over anything the helper
  // put there.
  d.depth_test = depth_test;
  d.depth_write = depth_write;
  d.depth_compare = GPU_COMPARE_GREATER;  // the scene's depth is reversed
  // Colour is mixed by source alpha, while alpha accumulates as a + d x (1 - a): a source of 0.5
  // over a stored 0.5 gives 0.75. With blend 0 the factors are set but blending is off.
  d.blend = {blend, GPU_BLEND_SRC_ALPHA, GPU_BLEND_ONE_MINUS_SRC_ALPHA, GPU_BLEND_OP_ADD,
             GPU_BLEND_ONE, GPU_BLEND_ONE_MINUS_SRC_ALPHA, GPU_BLEND_OP_ADD};
  gpu_pipeline_blend_masks(&d);
  d.compile_async = 0;
  return gpu_make_pipeline(&d);
}

// The argument is built before this runs, so the new pipeline exists before the old one is
// destroyed. A failed build stores 0, which usable() later rejects, so no slot keeps a pipeline
// made for the old layout.
void replace(GpuPipeline* slot, GpuPipeline made) {
  if (*slot) gpu_destroy_pipeline(*slot);
  *slot = made;
}

// The phase's pipelines, made again when its target layout differs from the one they were made for.
bool ensure_pipelines(GizmoSystem* s, RendererState* r, u32 phase) {
  RendererTargetLayout layout = renderer_phase_target_layout(r, phase);
  // A phase without colour targets has nothing to draw into: the existing pipelines and the stored
  // key stay as they are and the caller skips its recording.
  if (!layout.color_count) return false;
  // Index into layout_keys: 0 for HDR_OPAQUE, 1 for HDR_TRANSPARENT, 2 for OVERLAY. Each phase
  // keeps its own key, so a change in one does not rebuild the others.
  u32 which = phase == RENDERER_PHASE_OVERLAY ? 2 : phase == RENDERER_PHASE_HDR_TRANSPARENT ? 1 : 0;
  u64 key = renderer_target_layout_key(&layout, 0x6712u + which);
  if (s->layout_keys[which] == key) return true;
  s->layout_keys[which] = key;
  if (phase == RENDERER_PHASE_HDR_OPAQUE) {
    replace(&s->pipelines[GIZMO_PIPE_SCENE_LINE], make_pipeline(r, phase, PROGRAM_LINE, 1, 0));
    replace(&s->pipelines[GIZMO_PIPE_SCENE_TRI], make_pipeline(r, phase, PROGRAM_TRI, 1, 0));
    replace(&s->pipelines[GIZMO_PIPE_SCENE_GRID], make_pipeline(r, phase, PROGRAM_GRID, 1, 0));
    // The infinite grid is the one scene grid that writes depth; the finite grid, lines and
    // triangles only test it.
    replace(&s->pipelines[GIZMO_PIPE_SCENE_GRID_INF], make_pipeline(r, phase, PROGRAM_GRID_INF, 1, 1));
    replace(&s->pipelines[GIZMO_PIPE_SCENE_SOLID], make_pipeline(r, phase, PROGRAM_MESH, 1, 1, 0));
    // No depth test or write: scene wire frames show through whatever the scene has in front of
    // them. record_opaque draws them last, so its own meshes do not cover them.
    replace(&s->pipelines[GIZMO_PIPE_SCENE_WIRE], make_pipeline(r, phase, PROGRAM_WIRE, 0, 0, 0));
  } else if (phase == RENDERER_PHASE_HDR_TRANSPARENT) {
    // Tests against scene depth but does not write it, so a blended mesh cannot hide another one.
    // Their look therefore rests on the far to near order of the list.
    replace(&s->pipelines[GIZMO_PIPE_SCENE_BLENDED], make_pipeline(r, phase, PROGRAM_MESH, 1, 0, 1));
  } else if (phase == RENDERER_PHASE_OVERLAY) {
    replace(&s->pipelines[GIZMO_PIPE_OVERLAY_LINE], make_pipeline(r, phase, PROGRAM_LINE, 0, 0));
    replace(&s->pipelines[GIZMO_PIPE_OVERLAY_TRI], make_pipeline(r, phase, PROGRAM_TRI, 0, 0));
    replace(&s->pipelines[GIZMO_PIPE_OVERLAY_GRID], make_pipeline(r, phase, PROGRAM_GRID, 0, 0));
    replace(&s->pipelines[GIZMO_PIPE_OVERLAY_GRID_INF], make_pipeline(r, phase, PROGRAM_GRID_INF, 0, 0));
    // Without depth, a mesh's own far side could be painted over its near side, so back faces are
    // culled here. Between meshes the far to near list order decides what ends up on top.
    replace(&s->pipelines[GIZMO_PIPE_OVERLAY_OPAQUE], make_pipeline(r, phase, PROGRAM_MESH, 0, 0, 0, GPU_CULL_BACK));
    replace(&s->pipelines[GIZMO_PIPE_OVERLAY_BLENDED], make_pipeline(r, phase, PROGRAM_MESH, 0, 0, 1));
    replace(&s->pipelines[GIZMO_PIPE_OVERLAY_WIRE], make_pipeline(r, phase, PROGRAM_WIRE, 0, 0, 0));
  }
  return true;
}

// Tests the handle first, so a slot never filled or left 0 by a failed build is not queried. Any
// status but 1 means no draw with this pipeline for now.
bool usable(GpuPipeline p) { return p && gpu_pipeline_status(p) == 1; }

// The view record of a callback: one or two view-projections and camera positions.
struct GizmoView {
  f32 view_proj[2][16];
  f32 camera_pos[2][4];
};

// Fills both entries in either case, so the helpers upload the same block size for one view and
// for two. The fourth component of each camera position stays 0 from the memset.
void view_of(const GizmoSystem* s, const RendererRecordContext* ctx, GizmoView* v) {
  memset(v, 0, sizeof(*v));
  if (ctx->view_count < 2) {
    // The phase's own matrix where it has one (the HDR phases, jittered with the scene), else the
    // camera's (the overlay).
    const f32* vp = ctx->view_proj;
    // An all-zero matrix is taken as "none given". The loop stops at the first nonzero element;
    // only when all 16 are zero does the camera's matrix replace it, and without a camera the zero
    // matrix stays.
    bool zero = true;
    for (u32 i = 0; i < 16 && zero; ++i) zero = vp[i] == 0.0f;
    if (zero && ctx->camera) vp = ctx->camera->view_proj.m;
    memcpy(v->view_proj[0], vp, 64);
    memcpy(v->view_proj[1], vp, 64);
    memcpy(v->camera_pos[0], s->camera_pos, 12);
    memcpy(v->camera_pos[1], s->camera_pos, 12);
  } else {
    for (u32 i = 0; i < 2; ++i) {
      memcpy(v->view_proj[i], ctx->view_view_proj[i], 64);
      memcpy(v->camera_pos[i], ctx->view_camera_pos[i], 12);
    }
  }
}

// Draws the grids of one layer, one draw each in queue order. scene is 1 for the scene layer and 0
// for the overlay, and also picks between the two sets of pipelines.
void draw_grids(GizmoSystem* s, const RendererRecordContext* ctx, const GizmoView* v, u32 scene) {
  u32 count = 0;
  const GizmoGrid* grids = gizmos_flushed_grids(s, &count);
  for (u32 i = 0; i < count; ++i) {
    const GizmoGrid* g = &grids[i];
    // Both sides are reduced to bool first, so any nonzero layer value counts as the scene.
    if ((g->layer != 0) != (scene != 0)) continue;
    u32 slot = scene ? (g->infinite ? GIZMO_PIPE_SCENE_GRID_INF : GIZMO_PIPE_SCENE_GRID)
                     : (g->infinite ? GIZMO_PIPE_OVERLAY_GRID_INF : GIZMO_PIPE_OVERLAY_GRID);
    if (!usable(s->pipelines[slot])) continue;
    quat q = quat_normalize(quat{g->rotation[0], g->rotation[1], g->rotation[2], g->rotation[3]});
    // A rotation that comes out as all zeros becomes the identity, so a grid queued with a zeroed
    // rotation still gets usable axes.
    if (q.x == 0 && q.y == 0 && q.z == 0 && q.w == 0) q.w = 1;
    v3 ax = quat_rotate(q, v3{1, 0, 0}), ay = quat_rotate(q, v3{0, 1, 0}), az = quat_rotate(q, v3{0, 0, 1});
    GridBlock b;
    memset(&b, 0, sizeof(b));
    f32 sx = 2.0f * g->half_size_x, sz = 2.0f * g->half_size_z;
    // Rows are the rotated axes, with the centre in the last row. The x and z rows are scaled to
    // the full size: half_size_x = 5 makes the x row 10 long. The y row keeps unit length, as the
    // grid is flat along it.
    const f32 m[16] = {ax.x * sx, ax.y * sx, ax.z * sx, 0, ay.x, ay.y, ay.z, 0,
                       az.x * sz, az.y * sz, az.z * sz, 0, g->center[0], g->center[1], g->center[2], 1};
    memcpy(b.model, m, sizeof(m));
    memcpy(b.view_proj, v->view_proj, sizeof(b.view_proj));
    gizmos_linear_color(g->line_color, b.line_color);
    gizmos_linear_color(g->second_color, b.second_color);
    gizmos_linear_color(g->third_color, b.third_color);
    memcpy(b.plane_origin, g->center, 12);
    b.plane_tangent[0] = ax.x, b.plane_tangent[1] = ax.y, b.plane_tangent[2] = ax.z;
    b.plane_bitangent[0] = az.x, b.plane_bitangent[1] = az.y, b.plane_bitangent[2] = az.z;
    memcpy(b.camera_pos, v->camera_pos, sizeof(b.camera_pos));
    b.cell_size = g->cell_size, b.extent = g->extent, b.grid_param = g->grid_param;
    gpu_apply_pipeline(s->pipelines[slot]);
    gpu_apply_uniform_data(0, &b, sizeof(b));
    // The grid programs declare no buffers, so the bindings are empty. If applying them fails,
    // this grid is skipped and not counted, and the loop goes on.
    GpuBindings none = {};
    if (!gpu_apply_bindings(&none)) continue;
    // An infinite grid takes three vertices, one triangle; a finite one takes six, two triangles.
    // No vertex buffer is bound, so the vertex shader has to make the positions itself.
    gpu_draw(g->infinite ? 3 : 6, 1);
    s->grid_draws++;
  }
}

void draw_triangles(GizmoSystem* s, const GizmoView* v, GpuPipeline p, u32 first, u32 count) {
  if (!count || !usable(p)) return;
  gpu_apply_pipeline(p);
  gpu_apply_uniform_data(0, v->view_proj, 128);
  // The start of the range travels in a uniform, and the draw has one instance per triangle. With
  // 10 scene and 4 overlay triangles, the overlay passes first = 10 and draws 4 instances of 3
  // vertices.
  const u32 params[4] = {first, 0, 0, 0};
  gpu_apply_uniform_data(1, params, 16);
  GpuBindings b = {};
  b.storage_buffer_count = 1;
  b.storage_buffers[0] = s->triangle_buffer;
  if (!gpu_apply_bindings(&b)) return;
  gpu_draw(3, count);
}

void draw_lines(GizmoSystem* s, const RendererRecordContext* ctx, const GizmoView* v, GpuPipeline p, u32 first,
                u32 count) {
  if (!count || !usable(p)) return;
  LineView lv;
  memcpy(lv.view_proj, v->view_proj, sizeof(lv.view_proj));
  lv.target[0] = (f32)ctx->width, lv.target[1] = (f32)ctx->height, lv.target[2] = lv.target[3] = 0;
  gpu_apply_pipeline(p);
  gpu_apply_uniform_data(0, &lv, sizeof(lv));
  const u32 base[4] = {first, 0, 0, 0};
  gpu_apply_uniform_data(1, base, 16);
  GpuBindings b = {};
  b.storage_buffer_count = 1;
  b.storage_buffers[0] = s->line_buffer;
  if (!gpu_apply_bindings(&b)) return;
  gpu_draw(6, count);
  s->line_draws++;
}

// Grids, triangles and lines do not need this; solid, blended and wire meshes do, since they read
// the primitives' vertices and the frame's instances.
bool meshes_ready(const GizmoSystem* s) { return s->primitives_loaded && s->instances_ready; }

// Sets up everything the indexed mesh draws of one pipeline share. On true the caller still has to
// push the first slot before each draw; on false it must not draw, as the bindings may not be in
// place.
bool bind_meshes(GizmoSystem* s, const GizmoView* v, GpuPipeline p) {
  if (!usable(p)) return false;
  MeshView mv;
  memcpy(mv.view_proj, v->view_proj, sizeof(mv.view_proj));
  memcpy(mv.camera_pos, v->camera_pos, sizeof(mv.camera_pos));
  gpu_apply_pipeline(p);
  gpu_apply_uniform_data(0, &mv, sizeof(mv));
  GpuBindings b = {};
  b.index_buffer = s->index_buffer;
  b.index_format = GPU_INDEX_FORMAT_U16;
  b.storage_buffer_count = 2;
  b.storage_buffers[0] = s->draw_buffer;
  b.storage_buffers[1] = s->vertex_buffer;
  return gpu_apply_bindings(&b) != 0;
}

// One draw of a listed entry (slot | kind << 16): its kind's solid mesh, one instance.
void draw_listed(GizmoSystem* s, u32 entry) {
  const GizmoKindEntry* k = &s->meshes.kinds[entry >> 16];
  // Kind 3 in slot 5 is packed as 0x30005: the upper half gives 3 and the lower 5. A slot must
  // therefore stay below 65536.
  const u32 first = entry & 0xFFFF;
  gpu_set_root_constants(&first, 4);
  // The base vertex is 0 because the mesh table stores solid indices already offset to each kind's
  // place in the shared vertices.
  gpu_draw_indexed(k->solid_count, 1, k->solid_first, 0);
  s->mesh_draws++;
}

// Draws a range of edges, one instance per edge. No index buffer is bound: the segment buffer
// names the instance slot and the two vertices, which are looked up in the other two buffers in
// the order program_desc declares.
void draw_wire(GizmoSystem* s, const RendererRecordContext* ctx, const GizmoView* v, GpuPipeline p, u32 first,
               u32 count) {
  if (!count || !usable(p)) return;
  LineView lv;
  memcpy(lv.view_proj, v->view_proj, sizeof(lv.view_proj));
  lv.target[0] = (f32)ctx->width, lv.target[1] = (f32)ctx->height, lv.target[2] = s->wire_width, lv.target[3] = 0;
  gpu_apply_pipeline(p);
  gpu_apply_uniform_data(0, &lv, sizeof(lv));
  const u32 base[4] = {first, 0, 0, 0};
  gpu_apply_uniform_data(1, base, 16);
  GpuBindings b = {};
  b.storage_buffer_count = 3;
  b.storage_buffers[0] = s->wire_buffer;
  b.storage_buffers[1] = s->draw_buffer;
  b.storage_buffers[2] = s->vertex_buffer;
  if (!gpu_apply_bindings(&b)) return;
  gpu_draw(6, count);
  s->wire_draws++;
}

// The checks run left to right, so pipelines are not built for a missing system or a pass with
// zero width or height.
bool drawable(GizmoSystem* s, RendererState* r, const RendererRecordContext* ctx, u32 phase) {
  return s && ctx->width && ctx->height && ensure_pipelines(s, r, phase);
}

void record_opaque(RendererState* r, const RendererRecordContext* ctx, void* user) {
  GizmoSystem* s = (GizmoSystem*)user;
  if (!drawable(s, r, ctx, RENDERER_PHASE_HDR_OPAQUE)) return;
  GizmoView v;
  view_of(s, ctx, &v);
  draw_grids(s, ctx, &v, 1);
  draw_triangles(s, &v, s->pipelines[GIZMO_PIPE_SCENE_TRI], 0, s->scene_triangles);
  draw_lines(s, ctx, &v, s->pipelines[GIZMO_PIPE_SCENE_LINE], 0, s->scene_lines);
  if (!meshes_ready(s)) return;
  // Scene opaque meshes: one instanced draw per kind.
  bool any = false;
  for (u32 k = 0; k < GIZMO_KIND_COUNT; ++k) any |= s->bucket_count[k] != 0;
  if (any && bind_meshes(s, &v, s->pipelines[GIZMO_PIPE_SCENE_SOLID]))
    for (u32 k = 0; k < GIZMO_KIND_COUNT; ++k) {
      if (!s->bucket_count[k]) continue;
      // One draw covers a whole kind because its slots are contiguous: first 12 and count 3 read
      // slots 12, 13 and 14.
      gpu_set_root_constants(&s->bucket_first[k], 4);
      gpu_draw_indexed(s->meshes.kinds[k].solid_count, s->bucket_count[k], s->meshes.kinds[k].solid_first, 0);
      s->mesh_draws++;
    }
  draw_wire(s, ctx, &v, s->pipelines[GIZMO_PIPE_SCENE_WIRE], 0, s->scene_wire);
}

void record_transparent(RendererState* r, const RendererRecordContext* ctx, void* user) {
  GizmoSystem* s = (GizmoSystem*)user;
  // The cheap tests come first, so a frame without blended scene meshes does not build this
  // phase's pipeline. They match will_record_transparent, and the two have to stay in step or the
  // renderer could drop a pass that has draws.
  if (!s || !meshes_ready(s) || !s->listed_count[0] || !drawable(s, r, ctx, RENDERER_PHASE_HDR_TRANSPARENT)) return;
  GizmoView v;
  view_of(s, ctx, &v);
  if (!bind_meshes(s, &v, s->pipelines[GIZMO_PIPE_SCENE_BLENDED])) return;
  for (u32 i = 0; i < s->listed_count[0]; ++i) draw_listed(s, s->listed[0][i]);
}

// Whether the transparent phase gets a draw from the gizmos this frame (the lists are made when
// the frame's gizmos are flushed, before any phase records): without one the renderer can leave
// its transparent pass out.
int will_record_transparent(void* user) {
  const GizmoSystem* s = (const GizmoSystem*)user;
  return s && meshes_ready(s) && s->listed_count[0] != 0;
}

void record_overlay(RendererState* r, const RendererRecordContext* ctx, void* user) {
  GizmoSystem* s = (GizmoSystem*)user;
  if (!drawable(s, r, ctx, RENDERER_PHASE_OVERLAY)) return;
  GizmoView v;
  view_of(s, ctx, &v);
  draw_grids(s, ctx, &v, 0);
  // Overlay triangles lie right after the scene's in the same buffer, so the scene count is their
  // first index. Lines and wire edges below follow the same rule.
  draw_triangles(s, &v, s->pipelines[GIZMO_PIPE_OVERLAY_TRI], s->scene_triangles, s->overlay_triangles);
  draw_lines(s, ctx, &v, s->pipelines[GIZMO_PIPE_OVERLAY_LINE], s->scene_lines, s->overlay_lines);
  if (!meshes_ready(s)) return;
  // Overlay meshes one by one, far to near: the opaque ones, then the blended ones.
  if (s->listed_count[1] && bind_meshes(s, &v, s->pipelines[GIZMO_PIPE_OVERLAY_OPAQUE]))
    for (u32 i = 0; i < s->listed_count[1]; ++i) draw_listed(s, s->listed[1][i]);
  if (s->listed_count[2] && bind_meshes(s, &v, s->pipelines[GIZMO_PIPE_OVERLAY_BLENDED]))
    for (u32 i = 0; i < s->listed_count[2]; ++i) draw_listed(s, s->listed[2][i]);
  draw_wire(s, ctx, &v, s->pipelines[GIZMO_PIPE_OVERLAY_WIRE], s->scene_wire, s->overlay_wire);
}

// Flushes the gizmos unless that was already done for this frame, so an earlier explicit flush is
// kept and not repeated. Without info the flush gets no camera and a zero size.
void prepare(RendererState* r, const RendererPrepareInfo* info, void* user) {
  (void)r;
  GizmoSystem* s = (GizmoSystem*)user;
  if (!s->flushed_this_frame) {
    GizmoFlushDesc fd = {};
    fd.camera = info ? info->camera : nullptr;
    fd.width = info ? info->width : 0;
    fd.height = info ? info->height : 0;
    gizmos_flush(s, &fd);
  }
  // Cleared on both paths and only after the test, so the next frame starts as not flushed.
  s->flushed_this_frame = 0;
}

}  // namespace

void gizmos_attach_to_renderer(GizmoSystem* s, RendererState* renderer) {
  // s is tested before its fields are read. The renderer must be the one the system was created
  // with, and a second attach is refused, which keeps the callbacks from being registered twice.
  if (!s || !renderer || renderer != s->renderer || s->attached) {
    LOG_ERROR("rendering",
              "gizmos_attach_to_renderer: create the GizmoSystem with GizmoInitDesc.renderer = this renderer, and "
              "attach it once");
    return;
  }
  RendererFeatureDesc d;
  memset(&d, 0, sizeof(d));
  d.name = "gizmos";
  // The callbacks get this pointer back as user, so the system must outlive its registration with
  // the renderer.
  d.user_data = s;
  d.record[RENDERER_PHASE_HDR_OPAQUE] = record_opaque;
  d.record[RENDERER_PHASE_HDR_TRANSPARENT] = record_transparent;
  d.will_record[RENDERER_PHASE_HDR_TRANSPARENT] = will_record_transparent;
  d.record[RENDERER_PHASE_OVERLAY] = record_overlay;
  d.prepare = prepare;
  s->feature = renderer_add_feature_and_sync(renderer, &d);
  // A zero handle leaves attached at 0, so a failed registration can be tried again.
  s->attached = s->feature != 0;
}
