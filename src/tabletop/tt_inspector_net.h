// The inspector's edit messages and table-style messages between the players of a room: sending
// the pending ones, applying the received ones and, on the host, passing them on.
#pragma once

#include "engine/ecs/ecs.h"
#include "tabletop/tt_net_components.h"

struct EcsQuery;
struct RendererState;
struct TableStyle;
struct TtMeshes;
struct TtNet;

// Once a frame after the table's sync: while a network game runs, sends the pending inspector edit
// and the pending or changed table style (a client to the host, the host to every other player), then applies the
// edits and styles received this frame; the host passes each on to every player but its sender, and
// drops an edit of a piece its sender may not touch (`tt_inspector_sender_may_edit`).
// With no running network game the pending edit and the style's change are dropped unsent.
// `net` may be null; `pieces` is a query over TablePiece.
void tt_inspector_net_update(TtNet* net, EcsWorld* world, RendererState* renderer, TtMeshes* meshes, EcsQuery* pieces);
// A changed table style (its rebuild flag set) becomes the pending style message and the flag is
// cleared. Called by the inspector's frame update and again by the network step.
void tt_inspector_take_table_style(EcsWorld* world);
// On the host: one received edit, unchanged, to every connected player but the local one and the
// sender (its connection index).
void tt_inspector_relay_rpc(TtNet* net, const TtNetInspectRpc* message, u32 sender);

// On the host: whether the player of connection `sender` may edit the piece a received edit names,
// by the rule that decides what it may pick up (not a piece in another seat's hand or hidden zone).
// True for a piece this table does not hold.
bool tt_inspector_sender_may_edit(const TtNet* net, EcsWorld* world, EcsQuery* pieces, const TtNetInspectRpc* message,
                                  u32 sender);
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
