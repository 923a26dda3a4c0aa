// The table document: the JSON text of the whole table, written and read.
#pragma once

#include "engine/ecs/ecs.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "lib/math/math_base.h"
#include "tabletop/tt_bags.h"
#include "tabletop/tt_json.h"
#include "tabletop/tt_pieces.h"

struct TtMeshes;

// ---- the table document -------------------------------------------------------------------------
// One JSON object ("schemaVersion" 2) describing the whole table: style, grid, board mat, camera,
// turns, seats, pieces, zones and the scripts text. The undo history, the table saves, the
// auto-save and packages all store this text.

// The document of the world's singletons and the pieces of `pieces` (sorted by piece id), built
// in a string builder from `allocator`; the text is NUL-terminated, length without the NUL.
String tt_table_write_json(EcsWorld* world, EcsQuery* pieces, Allocator* allocator);
// Clears the table and rebuilds it from a NUL-terminated document; false (and "table load: not a
// schemaVersion 2 table document" logged, nothing changed) when the root is not a version 2
// object. The camera is read only when apply_camera is set.
bool tt_table_read_json(EcsWorld* world, TtMeshes* meshes, EcsQuery* pieces, const char* text, bool apply_camera);
// The most pieces a table holds: a document with more is refused as a whole.
enum : u32 { TT_TABLE_MAX_PIECES = 1024 };
// The most piece centres a document may lay in one 2 cm cube (more is a damaged document).
enum : u32 { TT_TABLE_MAX_CLUSTER = 32 };
// Why a parsed document cannot be a table (damaged, another schemaVersion, members of the wrong
// kind, more pieces than a table holds), or null when it can. The text lives until the next call.
const char* tt_table_document_check(const TtJsonValue* root);
// One piece object of the document, at the transform's pose (the hand pose for a piece in a hand).
void tt_json_write_piece_full(StringBuilder* sb, EcsWorld* world, u64 entity, const TablePiece* piece,
                              const WorldTransform* transform);
// One bag item object.
void tt_json_write_saved_piece(StringBuilder* sb, const PieceBagItem* item);
// Makes the piece a piece object describes through the factories; 0 when none was made.
u64 tt_json_read_piece(EcsWorld* world, TtMeshes* meshes, const TtJsonValue* node);
PieceBagItem tt_json_read_saved_piece(const TtJsonValue* node);
// A compact piece object of a generated table; a comma goes first unless *first is set, which
// is cleared afterwards. custom_deck may be null; sides 0 writes no die members.
void tt_json_write_piece(StringBuilder* sb, i32* first, u64 id, const char* kind, const char* label, v3 position,
                         f32 yaw, u32 mesh, u32 color, f32 scale, bool face_up, const char* custom_deck, u32 card,
                         u32 sides);
