// Wavefront OBJ models: the text parsed into unshared triangles (position, normal, UV), the model's
// measurement (bounds, unit guess, hexagonal outline) and its fitting to the table (hex tiles stand
// on y = 0 in metres with their corners at 30 + k x 60 degrees; other models 0.1 m across).
#pragma once

#include "lib/base/base_arena.h"
#include "lib/base/base_types.h"
#include "lib/math/math_base.h"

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
