// The other players' cursors on the table: a small marker in the player's seat colour (a ring on
// the cloth, a stem and a head drawn over everything) and a floating tag with the player's name
// and seat. The local player's own cursor and those of removed players are not drawn.
#pragma once

#include "lib/base/base_types.h"
#include "lib/math/math_base.h"

struct EcsWorld;
struct EcsQuery;
struct GizmoSystem;
struct NetGhost;
struct TtNet;
struct TtNetCursor;

// The colour of a cursor: the seat colour for seats 0..3 (the colour-blind palette when the
// settings ask for it), (0.74, 0.78, 0.86) for a spectator.
v3 tt_net_cursor_color(EcsWorld* game_world, u32 seat);
// "South", "West", "North", "East" for seats 0..3, "Spec" otherwise.
const char* tt_net_cursor_seat_name(u32 seat);
// Whether this machine draws a cursor: not a removed player's, not the local player's own (on a
// client the ghost it owns, `own` true; on a playing host its local connection's; a dedicated
// server skips none).
bool tt_net_cursor_shown(const TtNet* net, const TtNetCursor* cursor, bool own, u32 local_connection);
// Queues the marker of one cursor in `color`.
void tt_net_cursor_marker(GizmoSystem* gizmos, const TtNetCursor* cursor, v3 color);
// The tag text "name · seat" ("Guest" for a name that cleans to nothing); returns its length.
u32 tt_net_cursor_tag_text(const TtNetCursor* cursor, char* out, u32 size);
// Where the tag's anchor sits above the cursor (higher while grabbing).
v3 tt_net_cursor_tag_anchor(const TtNetCursor* cursor);
// A tag is shown only when its projected anchor lies at least 10 pixels inside every edge.
bool tt_net_cursor_tag_fits(f32 x, f32 y, f32 width, f32 height);
// The frame's markers: every shown cursor of this machine's netcode world (a client's own world,
// the host's server world), `cursors` iterating NetGhost and TtNetCursor there. Nothing while
// offline or without a netcode runtime.
void tt_net_cursor_gizmos(EcsWorld* game_world, const TtNet* net, EcsQuery* cursors, GizmoSystem* gizmos);

struct TtUiKit;
struct Camera;

// One name tag ("NetCursorTag" with the tag's index): a dark rounded chip bordered in `color` with
// a dot in that colour ("NetCursorDot") and the text, its bottom centre on the screen point.
void tt_net_cursor_tags(TtUiKit* kit, u32 index, f32 x, f32 y, const char* text, v3 color);
// The frame's name tags for the shown cursors whose anchor projects inside the margin, numbered
// in the order shown. Nothing offline, without a runtime or for an empty viewport.
void tt_net_cursor_labels(TtUiKit* kit, EcsWorld* game_world, const TtNet* net, EcsQuery* cursors,
                          const Camera* camera, f32 width, f32 height);

// The same from a list of cursors (a client's newest received states; see tt_room_cursors). `own`
// is the index of a client's own cursor, or on a playing host its local connection index (no
// cursor is skipped with ~0u).
void tt_net_cursor_gizmos_list(EcsWorld* game_world, const TtNet* net, const TtNetCursor* cursors, u32 count, u32 own,
                               GizmoSystem* gizmos);
void tt_net_cursor_labels_list(TtUiKit* kit, EcsWorld* game_world, const TtNet* net, const TtNetCursor* cursors,
                               u32 count, u32 own, const Camera* camera, f32 width, f32 height);
