// Applying the inspector's edit messages and table-style messages received from other players.
#pragma once

#include "engine/ecs/ecs.h"
#include "tabletop/tt_net_components.h"

struct EcsQuery;
struct RendererState;
struct TableStyle;
struct TtMeshes;

// Applies one received edit to the piece with its table id (found through `pieces`, a query over
// TablePiece): pose (clamped), scale only within [0.25, 4], lock, the face-up flag without turning,
// tint, a counter's value, a die's face only within 1..sides, and the three texts cut at their NUL
// or field end. The inspected piece's text fields are reloaded. False when no piece matches.
bool tt_inspector_apply_rpc(EcsWorld* world, RendererState* renderer, EcsQuery* pieces, const TtNetInspectRpc* message);
// The table style a received message carries: shape mod 5, size index mod 4 with its width and
// depth, frame and surface low three bits, room mod 6, and the rim flag as 0 or 1.
void tt_inspector_table_style_from_rpc(TableStyle* style, const TtNetTableCustomRpc* message);
// The message for a table style (width and depth are not sent).
void tt_inspector_table_style_to_rpc(const TableStyle* style, TtNetTableCustomRpc* out);
// Applies a received table style and rebuilds the table with its hand zones fitted.
void tt_inspector_apply_table_rpc(EcsWorld* world, TtMeshes* meshes, const TtNetTableCustomRpc* message);
