// The gizmo system: immediate-mode debug and editing graphics queued during a frame from any lane
// (screen-space lines of a pixel width, grids, boxes), turned into GPU buffers once per frame by
// gizmos_flush and drawn by the renderer feature "gizmos" in three phases. Every item belongs to
// a layer: the scene layer (non-zero) is depth-tested in the HDR phases, the overlay layer (0) is
// drawn over everything in the OVERLAY phase.
//
// Colours are four f32: sRGB red, green, blue, then alpha; the queues keep them in linear light.
#pragma once

#include "engine/gizmos/gizmos_meshes.h"
#include "engine/gpu/gpu.h"
#include "lib/base/base_arena.h"
#include "lib/base/base_types.h"

struct AssetSystem;
struct Camera;
struct RendererState;

enum : u32 {
  GIZMO_LAYER_OVERLAY = 0,
  GIZMO_LAYER_SCENE = 1,
  GIZMO_DEFAULT_MAX_LINE_SEGMENTS = 65536,
  GIZMO_DEFAULT_MAX_TRIANGLES = 65536,
  GIZMO_MAX_DRAWS = 4096,
  GIZMO_MAX_WIRE_SEGMENTS = 524288,
  GIZMO_PRIMITIVE_COUNT = 5,
  GIZMO_PIPELINE_COUNT = 14,
  GIZMO_MAX_LANES = 128,
};

// Creation settings (zero fields take the defaults named).
struct GizmoInitDesc {
  AssetSystem* assets;             // where the primitive meshes load from
  GpuRenderTarget render_target;   // colour format of the pipelines when no renderer is given
  u32 sample_count;                // of the pipelines when no renderer is given; 0 means 1
  RendererState* renderer;         // the renderer the system will be attached to (may be null)
  u32 max_line_segments;           // per frame; 0 means 65536
  u32 max_triangles;               // per frame; 0 means 65536
};

// One queued line segment, the element of "gizmo line segments" (48 bytes).
struct GizmoSegment {
  f32 start[3];
  f32 width;  // pixels
  f32 end[3];
  u32 zero;
  f32 color[4];  // linear rgb, alpha
};
static_assert(sizeof(GizmoSegment) == 48, "gizmo segment");

// One queued triangle, the element of "gizmo triangles" (64 bytes).
struct GizmoTriangle {
  f32 a[4], b[4], c[4];  // xyz, w unused
  f32 color[4];          // linear rgb, alpha
};
static_assert(sizeof(GizmoTriangle) == 64, "gizmo triangle");

// A grid in the local XZ plane of `rotation` around `center` (128 bytes, given by the caller).
struct GizmoGrid {
  f32 center[3];
  f32 rotation[4];  // quaternion x, y, z, w
  u32 infinite;     // non-zero: a full-screen infinite grid (never an outline)
  f32 half_size_x, half_size_z;
  f32 cell_size;  // 0 or less means 1
  f32 extent;     // fade distance; 0 or less means 10
  f32 line_color[4];    // the cell lines
  f32 second_color[4];  // every tenth line
  f32 third_color[4];   // the two lines through the centre
  f32 grid_param;       // passed to the grid program unchanged
  u32 outline;          // non-zero: also the outline (finite grids only)
  f32 outline_color[4]; // used when its alpha is above 0, else line_color
  f32 outline_width;    // pixels; 0 or less means 1.5
  u32 layer;
};
static_assert(sizeof(GizmoGrid) == 128, "gizmo grid");

// One queued shape of a lane's list (68 bytes); type 0 is a box.
struct GizmoShape {
  u32 type;
  f32 color[4];  // sRGB rgb + alpha
  u32 wire;
  u32 layer;
  f32 position[3];
  f32 rotation[4];
  f32 half_size[3];
};
static_assert(sizeof(GizmoShape) == 68, "gizmo shape");

// What the flush reads: the camera (position and frustum; may be null in a frame without boxes).
struct GizmoFlushDesc {
  const Camera* camera;
  u64 reserved[2];
  u32 from_game;   // 1 from the game's frame, 0 from the prepare callback (not read)
  f32 wire_width;  // pixels; 0 or less means 2
  u32 width, height;
};

// One visible mesh draw's record, the element of "gizmo draw buffer" (128 bytes).
struct GizmoInstance {
  f32 world[16];       // rows; translation in the last row
  u32 base_vertex;     // of the form drawn (solid or wire)
  u32 first_index;
  f32 params[2];
  f32 color[4];        // linear rgb, alpha
  f32 bounds_min[4];   // the form's quantisation box: minimum, then size
  f32 bounds_size[4];
};
static_assert(sizeof(GizmoInstance) == 128, "gizmo instance");

template <typename T>
struct GizmoList {
  T* items;
  u32 count, capacity;
};

// Per-lane queues, one cache line apart.
struct alignas(64) GizmoLane {
  Arena* arena;  // the lane's list storage, made on its first item
  GizmoList<GizmoShape> shapes;
  GizmoList<GizmoGrid> grids;
};

// Lines are queued into blocks of slots that one thread claims at a time (one atomic step per
// block instead of one per line). A thread starts each frame at the block where it started the
// frame before and follows the blocks it took after it then, so it keeps writing the memory it
// wrote last frame (held in its core's cache) instead of whatever block a shared counter hands
// out next; taken ones it passes upward. The flush closes the gaps between the blocks.
enum : u32 { GIZMO_LINE_BLOCK = 64 };

// One block's state, alone on its cache line. `claim` is the system frame that holds the block
// (taken by compare-and-swap); the holder writes `count` (the lines in it, the next free slot)
// per line; `limit` is its slots (GIZMO_LINE_BLOCK, fewer at the capacity), `ticket` its place in
// the frame's order of claims and `next` the block its holder claimed after it (kept across
// frames: the next holder's first choice). The flush reads and clears the counts.
struct alignas(64) GizmoLineFill {
  u64 claim;
  u32 count;
  u32 limit;
  u32 ticket;
  u32 next;
};

struct GizmoSystem {
  // memory
  Arena* arena;
  Arena* frame_arena;
  // settings
  AssetSystem* assets;
  GpuRenderTarget render_target;
  RendererState* renderer;
  u32 sample_count;
  u32 max_line_segments, max_triangles;
  u8 lane_count;
  u64 primitives[GIZMO_PRIMITIVE_COUNT];
  // pipelines, made for the layout of their phase (rebuilt when the layout changes)
  GpuPipeline pipelines[GIZMO_PIPELINE_COUNT];
  u64 layout_keys[3];  // HDR_OPAQUE, HDR_TRANSPARENT, OVERLAY
  u32 pipeline_view_count;
  // GPU buffers
  GpuBuffer line_buffer, triangle_buffer, wire_buffer;
  GpuBuffer draw_buffer;                   // GizmoInstance per slot
  GpuBuffer vertex_buffer, index_buffer;   // the mesh table, once the primitives are loaded
  GizmoMeshTable meshes;
  // CPU queues
  GizmoSegment* lines[2];  // [0] overlay, [1] scene
  GizmoLineFill* line_fills[2];  // per block of GIZMO_LINE_BLOCK slots, its claim and fill
  u32* line_ticket_blocks[2];    // per layer and claim ticket of the frame, the block claimed
  u32 line_blocks;               // blocks per layer
  u64* line_block_marks;         // the flush's bit per block
  GizmoSegment* line_spare;      // the flush's copy when the lines are gathered in claim order
  u64 line_epoch;                // this system's frame as the threads' block cursors know it
  GizmoTriangle* triangles[2];
  u32 triangle_counters[2];
  GizmoLane* lanes;
  GizmoList<GizmoGrid> frame_grids;
  // state
  u32 primitives_loaded;
  u32 flushed_this_frame;
  u32 instances_ready;
  u32 feature;
  u32 attached;
  // results of the last flush
  u32 scene_lines, overlay_lines;
  u32 scene_triangles, overlay_triangles;
  u32 scene_wire, overlay_wire;
  u32 dropped_shapes;
  // the frame's mesh draws: scene solid buckets per kind, then the three lists drawn one by one
  // in order (transparent, overlay opaque, overlay blended), each entry slot | kind << 16
  u32 bucket_first[GIZMO_KIND_COUNT], bucket_count[GIZMO_KIND_COUNT];
  u32* listed[3];
  u32 listed_count[3];
  u32 dropped_lines, dropped_triangles;  // this frame's excess over the capacities
  f32 camera_pos[3];
  f32 wire_width;
  u32 flushes;
  u32 line_draws, grid_draws, mesh_draws, wire_draws;  // draws recorded (for tests)
  // Written by every queuing thread, so on a cache line of their own: the blocks claimed this
  // frame (atomic; the next claim ticket), the lines that found no room, and whether some thread
  // claimed a block below one it held already (its lines are then gathered in ticket order).
  alignas(64) u32 line_claimed[2];
  u32 line_dropped[2];
  u32 line_unordered[2];
  u8 line_pad[40];
};

// ---- creation and the renderer feature --------------------------------------------------------

GizmoSystem* gizmos_create(const GizmoInitDesc* desc);
// Registers the feature "gizmos" with `renderer` (the one named in the description, once).
void gizmos_attach_to_renderer(GizmoSystem* system, RendererState* renderer);

// ---- queuing (any lane) ------------------------------------------------------------------------

void gizmos_line(GizmoSystem* system, const f32 a[3], const f32 b[3], const f32 color[4], f32 width, u32 layer);
void gizmos_polyline(GizmoSystem* system, const f32 points[][3], u32 count, u32 closed, const f32 color[4], f32 width,
                     u32 layer);
// A circle of `segments` (fewer than 3: 32) in the XY plane of `rotation`.
void gizmos_circle(GizmoSystem* system, const f32 center[3], const f32 rotation[4], f32 radius, u32 segments,
                   const f32 color[4], f32 width, u32 layer);
void gizmos_grid(GizmoSystem* system, const GizmoGrid* grid);
// A box in the overlay layer (dropped until the primitive meshes are loaded).
void gizmos_box(GizmoSystem* system, const f32 center[3], const f32 rotation[4], const f32 half_size[3],
                const f32 color[4], u32 wire);

// ---- the frame (first lane) --------------------------------------------------------------------

void gizmos_flush(GizmoSystem* system, const GizmoFlushDesc* desc);

// What the last flush kept: the segments of a layer (overlay 0, scene 1) and the frame's grids.
const GizmoSegment* gizmos_flushed_lines(const GizmoSystem* system, u32 layer, u32* count);
const GizmoGrid* gizmos_flushed_grids(const GizmoSystem* system, u32* count);

// The stored form of an sRGB colour: linear rgb, alpha unchanged.
void gizmos_linear_color(const f32 srgb[4], f32 out[4]);
