// Wavefront OBJ models: the text parsed into unshared triangles (position, normal, UV), the model's
// measurement (bounds, unit guess, hexagonal outline) and its fitting to the table (hex tiles stand
// on y = 0 in metres with their corners at 30 + k x 60 degrees; other models 0.1 m across).
#pragma once

#include "engine/ecs/ecs.h"
#include "lib/base/base_arena.h"
#include "lib/base/base_string.h"
#include "lib/base/base_types.h"
#include "lib/math/math_base.h"

struct FileRead;
struct RendererState;
struct TtToolbox;
struct UserFilesBatch;

// Size limits of an imported OBJ file and its picture.
enum : u32 { TT_OBJ_MAX_FILE = 33554432, TT_OBJ_MAX_PICTURE = 16777216 };

// The number readers of the OBJ grammar: optional blanks (space, tab, carriage return), a sign,
// digits, a fraction and an exponent (limited to 10^38); no digits read 0. Each returns the
// position after the number.
const char* tt_obj_parse_float(const char* text, const char* end, f32* out);
const char* tt_obj_parse_int(const char* text, const char* end, i32* out);
// The name ends in ".png", ".jpg", ".jpeg" or ".webp" (letters in any case).
bool tt_is_image_name(const char* name);

// The emitted triangles: three vertices each, never shared.
struct TtObjMesh {
  v3* positions;
  v3* normals;
  f32* uvs;  // two per vertex, v already flipped (1 - v)
  u32* indices;
  u32 vertex_count;
  u32 index_count;
  u32 too_large;  // 1 when the lists did not fit the arena (the parse failed)
};

// Parses OBJ text into `out`, the lists in `arena` (they double as they fill, each growth checked
// against the room left). False with too_large set when the arena cannot hold them, false for fewer
// than one triangle.
bool tt_obj_parse(const char* text, u32 size, Arena* arena, TtObjMesh* out);

enum : u32 { TT_MODEL_UNIT_MM = 0, TT_MODEL_UNIT_CM = 1, TT_MODEL_UNIT_M = 2, TT_MODEL_UNIT_INCH = 3 };

struct TtModelInfo {
  f32 min[3], max[3];
  f32 centerX, baseY, centerZ;
  i32 unit;
  f32 unitScale;
  f32 hexAngle;
  f32 turn;
  f32 radius;
  f32 apothem;
  f32 height;
  u32 isHex;
  u32 cornerOffset;
  u32 colliderShape;  // 0 hex prism, 1 box, 2 hull of all points
};

// Measures points (x, y, z triples): bounds, the unit guessed from the larger horizontal extent,
// the outline's sixfold phase and whether it is a regular hexagon; corner_offset 1 turns hexagons
// to corners at 30 + k x 60 degrees.
TtModelInfo* tt_model_info(TtModelInfo* out, const v3* points, u32 count, u32 corner_offset);
// Moves the mesh to the table: a hex tile centred on its hexagon, standing on y = 0, in metres and
// turned by the info's turn (normals too); any other model centred and scaled so its largest side
// is 0.1 m. Writes the half extents (at least 0.008, 0.002, 0.008).
void tt_obj_fit(TtObjMesh* mesh, const TtModelInfo* info, v3* half_extents);

// Builds the collider hull of a model described by `info` (its centre, base, scale and turn applied
// to each point): shape 0 a hexagonal prism of the info's radius and height (points unused), 1 the
// box of the points moved inward by `inset`, 2 the hull of all points. The hull comes from
// `allocator`. With shape 1 or 2 and no points nothing is built and the result is true.
bool tt_model_fit_collider(const TtModelInfo* info, u32 shape, f32 inset, const v3* points, u32 count,
                           Allocator* allocator, void** out_hull);

// What an OBJ build gives: the uploaded model (0 without a renderer) and its material, the half
// extents, whether the picture was applied, the collider hull (hex tiles with a hull allocator)
// and the measurement. `half` also holds the starting half extents the caller passes in.
struct TtObjBuilt {
  u64 model, material;
  f32 half[3];
  u32 textured;
  void* hull;
  TtModelInfo info;
  u32 too_large;  // the parse did not fit the scratch arena
};

// Parses OBJ text, fits it to the table (a hex tile in metres standing on y = 0, anything else 0.1 m
// across), and uploads it with one material (the picture as albedo when it decodes). Without a
// renderer nothing is uploaded and the build still succeeds. The parse lists live in `scratch`; the
// hull in `hull_allocator` (null: no hull). False for no triangles, a failed upload or too little
// room (too_large).
bool tt_obj_build(const void* obj, u32 obj_size, const void* tex, u32 tex_size, const char* name,
                  RendererState* renderer, Arena* scratch, Allocator* hull_allocator, TtObjBuilt* out);

// The one OBJ import in progress (a member of the game's state).
struct TtObjImportJob {
  Arena* arena;  // 64 MiB reserved, reset at the start and end of every import
  u32 batch;     // the picked-files batch, released once the reads are done
  FileRead* objRead;
  u8* objData;
  u32 objSize;
  FileRead* texRead;
  u8* texData;
  u32 texSize;
  String64Bytes name;
  String256Bytes objPath;
  String256Bytes texPath;
  u32 active;
};

// Offered each picked or dropped batch: true when it took it (it held an ".obj" file). Starts the
// reads of the model and of the first picture beside it.
bool tt_obj_import_start(TtObjImportJob* job, const UserFilesBatch* files, EcsWorld* world);
// Per frame: finishes an import whose reads are done (builds, adds the toolbox item and places
// one piece of it: a hex tile snapped to the hex cell under the camera, anything else at its spot).
void tt_obj_import(TtObjImportJob* job, TtToolbox* toolbox, EcsWorld* world, RendererState* renderer);
// Stops an import in progress (its reads and batch released, the arena reset).
void tt_obj_import_cancel(TtObjImportJob* job);
