/*
 * Draws the cursors of a netcode session in two passes: markers queued as gizmos in the scene, and
 * name tags laid out in the UI at the projected screen point. Both passes put each cursor through
 * tt_net_cursor_shown and take its colour from the seat. Each pass exists in two forms, one
 * walking an ECS query over the netcode world and one walking a plain array. The seat colours come
 * from the game world, while the query forms read their cursors from the client's or the server's
 * netcode world. No state is held here between frames.
 */
#include "tabletop/rooms/tt_room_cursors.h"

#include "engine/ecs/ecs.h"
#include "engine/gizmos/gizmos.h"
#include "engine/netcode/net_runtime.h"
#include "engine/netcode/net_server.h"
#include "engine/rendering/renderer_camera.h"
#include "lib/base/base_format.h"
#include "tabletop/tt_net.h"
#include "tabletop/tt_net_components.h"
#include "tabletop/tt_settings.h"
#include "tabletop/ui/tt_ui_kit.h"

#include <string.h>

v3 tt_net_cursor_color(EcsWorld* game_world, u32 seat) {
  // Spectators leave here, so tt_seat_color is asked about seats 0 to 3 and no others.
  if (seat >= 4) return v3{0.74f, 0.78f, 0.86f};
  f32 c[3];
  tt_seat_color(c, game_world, seat);
  return v3{c[0], c[1], c[2]};
}

const char* tt_net_cursor_seat_name(u32 seat) {
  static const char* const names[4] = {"South", "West", "North", "East"};
  return seat < 4 ? names[seat] : "Spec";
}

bool tt_net_cursor_shown(const TtNet* net, const TtNetCursor* cursor, bool own, u32 local_connection) {
  // The removed flag is a bit inside conn_id, so it is tested before conn_id is compared as a
  // plain connection number below.
  if (cursor->conn_id & TT_NET_CONN_REMOVED) return false;
  // A client decides by `own` and ignores local_connection; a playing host does the opposite.
  // Callers can therefore pass a meaningless value for the one that does not apply.
  if (net->is_client) return !own;
  if (net->is_dedicated) return true;
  return cursor->conn_id != local_connection;
}

void tt_net_cursor_marker(GizmoSystem* gizmos, const TtNetCursor* cursor, v3 color) {
  const bool grab = cursor->grabbing != 0;
  // Grabbing widens the ring and raises stem and head by 0.04. The tag anchor in
  // tt_net_cursor_tag_anchor keeps 0.02 above the head (0.108 to 0.128, 0.148 to 0.168), so change
  // these heights together.
  const f32 ring = grab ? 0.032f : 0.022f, stem = grab ? 0.093f : 0.053f, head = grab ? 0.148f : 0.108f;
  // A quarter turn as a quaternion: 0.7071 is both the sine and the cosine of 45 degrees, half the
  // angle. Both circles use it.
  const f32 flat[4] = {0.70710677f, 0, 0, 0.70710677f};
  const f32 x = cursor->pos.x, z = cursor->pos.z;
  const f32 solid[4] = {color.x, color.y, color.z, 0.96f}, faint[4] = {color.x, color.y, color.z, 0.55f};
  // The heights are absolute; the cursor's own y is not used, so the marker stands at the same
  // level wherever the pointer was.
  const f32 base[3] = {x, 0.012f, z}, top[3] = {x, stem, z}, tip[3] = {x, head, z};
  // The ring and lower stem go to the scene layer, the upper stem and head to the overlay layer.
  gizmos_circle(gizmos, base, flat, ring, 24, solid, 3.0f, GIZMO_LAYER_SCENE);
  gizmos_line(gizmos, base, top, faint, 2.0f, GIZMO_LAYER_SCENE);
  gizmos_line(gizmos, top, tip, solid, 3.5f, GIZMO_LAYER_OVERLAY);
  gizmos_circle(gizmos, tip, flat, 0.012f, 16, solid, 3.0f, GIZMO_LAYER_OVERLAY);
}

u32 tt_net_cursor_tag_text(const TtNetCursor* cursor, char* out, u32 size) {
  u32 n = 0;
  while (n < sizeof(cursor->name_bytes) && cursor->name_bytes[n]) ++n;
  // The count above stops at the field's size, because a name that fills it has no terminator.
  // Cleaning may leave nothing, hence the test of the cleaned length rather than n.
  TtPlayerName name = tt_player_name_sanitize(cursor->name_bytes, n);
  return (u32)format_textf(out, size, "% · %", name.length ? name.text : "Guest",
                           tt_net_cursor_seat_name(cursor->seat));
}

v3 tt_net_cursor_tag_anchor(const TtNetCursor* cursor) {
  return v3{cursor->pos.x, cursor->grabbing ? 0.168f : 0.128f, cursor->pos.z};
}

bool tt_net_cursor_tag_fits(f32 x, f32 y, f32 width, f32 height) {
  // In a viewport 1920 wide, x may run from 10 to 1910. A NaN coordinate fails the comparisons, so
  // its tag is left out, and a viewport under 20 pixels wide or high shows no tags.
  return x >= 10.0f && y >= 10.0f && x <= width - 10.0f && y <= height - 10.0f;
}

void tt_net_cursor_gizmos(EcsWorld* game_world, const TtNet* net, EcsQuery* cursors, GizmoSystem* gizmos) {
  if (!net || !net->online || !net->runtime || !cursors || !gizmos) return;
  EcsWorld* world = net->is_client ? net->world : net->server_world;
  if (!world) return;
  // Only a playing host has a local connection to skip; a client recognises its own cursor by
  // entity instead, and a dedicated server has none.
  const u32 local = (!net->is_client && !net->is_dedicated) ? netcode_local_connection(net->runtime) : ~0u;
  // The ids are taken from the netcode world that the query's entities live in, not from
  // game_world; ecs_get below needs ids of that same world.
  const u64 ghost_id = ecs_component_register(world, sizeof(NetGhost), 4, "NetGhost");
  const u64 cursor_id = ecs_component_register(world, tt_net_cursor_desc.size, tt_net_cursor_desc.align,
                                               tt_net_cursor_desc.name);
  EcsIter it;
  ecs_query_iter(&it, cursors);
  while (ecs_iter_next(&it)) {
    for (i32 r = 0; r < it.count; ++r) {
      const u64 e = it.entities[r];
      const NetGhost* ghost = (const NetGhost*)ecs_get(world, e, ghost_id);
      const TtNetCursor* cursor = (const TtNetCursor*)ecs_get(world, e, cursor_id);
      if (!ghost || !cursor) continue;
      const bool own = net->is_client && e == net->own_cursor;
      if (!tt_net_cursor_shown(net, cursor, own, local)) continue;
      tt_net_cursor_marker(gizmos, cursor, tt_net_cursor_color(game_world, cursor->seat));
    }
  }
}

void tt_net_cursor_tags(TtUiKit* kit, u32 index, f32 x, f32 y, const char* text, v3 color) {
  // Channels go from 0..1 to 0..255 and lose their fraction: 0.74 becomes 188. The colour must lie
  // within 0..1, since converting a larger float to u8 is undefined.
  const UIColor c = UIColor{(f32)(u8)(color.x * 255.0f), (f32)(u8)(color.y * 255.0f), (f32)(u8)(color.z * 255.0f), 255};
  UIElementDesc d = {};
  // The index keeps the ids of several tags in one frame apart; two calls with the same index
  // would collide.
  d.id = ui_idi("NetCursorTag", index);
  d.floating.attach_to = LAY_ATTACH_TO_ROOT;
  // The tag's bottom centre is pinned to the root's top left corner plus the offset, so x and y
  // are plain screen pixels and the tag grows upwards from the anchor.
  d.floating.element_attach_point = LAY_ATTACH_CENTER_BOTTOM;
  d.floating.parent_attach_point = LAY_ATTACH_LEFT_TOP;
  d.floating.offset = UIVec2{x, y};
  d.layout_direction = LAY_LEFT_TO_RIGHT;
  d.padding_left = d.padding_right = 7;
  d.padding_top = d.padding_bottom = 3;
  d.child_gap = 5;
  d.child_alignment_y = LAY_ALIGN_Y_CENTER;
  d.background_color = UIColor{18, 21, 27, 232};
  d.corner_radius = UICornerRadii{6, 6, 6, 6};
  d.border_color = c;
  d.border_left = d.border_right = d.border_top = d.border_bottom = 1;
  lay_open_element();
  tt_ui_open(kit, &d);
  UIElementDesc dot = {};
  dot.id = ui_idi("NetCursorDot", index);
  dot.width = UISizingAxis{7, 7, LAY_SIZING_FIXED};
  dot.height = UISizingAxis{7, 7, LAY_SIZING_FIXED};
  dot.corner_radius = UICornerRadii{4, 4, 4, 4};
  dot.background_color = c;
  lay_open_element();
  tt_ui_open(kit, &dot);
  // Closing the dot first makes the text its sibling in the row instead of its child.
  lay_close_element();
  TtTextStyle st = {};
  const f32 scale = kit && kit->access ? kit->access->ui_scale : 1.0f;
  // Just the text follows the UI scale; padding, border and dot keep their fixed sizes.
  st.size = 11.0f * scale;
  st.color = UIColor{244, 246, 250, 255};
  const u32 n = (u32)strlen(text);
  // Both label passes hand in a buffer local to their loop, so the text is duplicated for the
  // frame before the UI keeps hold of it.
  tt_ui_text(String{ui_frame_strdup(text, n), n}, &st);
  lay_close_element();
}

void tt_net_cursor_labels(TtUiKit* kit, EcsWorld* game_world, const TtNet* net, EcsQuery* cursors,
                          const Camera* camera, f32 width, f32 height) {
  // Written as !(width > 0) so that a NaN size is turned away along with zero and negative ones.
  if (!net || !net->online || !net->runtime || !cursors || !camera || !(width > 0) || !(height > 0)) return;
  EcsWorld* world = net->is_client ? net->world : net->server_world;
  if (!world) return;
  const u32 local = (!net->is_client && !net->is_dedicated) ? netcode_local_connection(net->runtime) : ~0u;
  const u64 ghost_id = ecs_component_register(world, sizeof(NetGhost), 4, "NetGhost");
  const u64 cursor_id = ecs_component_register(world, tt_net_cursor_desc.size, tt_net_cursor_desc.align,
                                               tt_net_cursor_desc.name);
  u32 shown = 0;
  EcsIter it;
  ecs_query_iter(&it, cursors);
  while (ecs_iter_next(&it)) {
    for (i32 r = 0; r < it.count; ++r) {
      const u64 e = it.entities[r];
      const NetGhost* ghost = (const NetGhost*)ecs_get(world, e, ghost_id);
      const TtNetCursor* cursor = (const TtNetCursor*)ecs_get(world, e, cursor_id);
      if (!ghost || !cursor) continue;
      if (!tt_net_cursor_shown(net, cursor, net->is_client && e == net->own_cursor, local)) continue;
      f32 at[2];
      camera_world_to_screen(&camera->view_proj, tt_net_cursor_tag_anchor(cursor), width, height, at);
      if (!tt_net_cursor_tag_fits(at[0], at[1], width, height)) continue;
      char text[96];
      tt_net_cursor_tag_text(cursor, text, sizeof(text));
      // shown advances only for tags really drawn, so the indices run 0, 1, 2 without gaps; a
      // player's tag can change index when another one leaves the screen.
      tt_net_cursor_tags(kit, shown++, at[0], at[1], text, tt_net_cursor_color(game_world, cursor->seat));
    }
  }
}

void tt_net_cursor_gizmos_list(EcsWorld* game_world, const TtNet* net, const TtNetCursor* cursors, u32 count, u32 own,
                               GizmoSystem* gizmos) {
  if (!net || !net->online || !cursors || !gizmos) return;
  for (u32 i = 0; i < count; ++i)
    if (tt_net_cursor_shown(net, &cursors[i], net->is_client && i == own, own))
      tt_net_cursor_marker(gizmos, &cursors[i], tt_net_cursor_color(game_world, cursors[i].seat));
}

void tt_net_cursor_labels_list(TtUiKit* kit, EcsWorld* game_world, const TtNet* net, const TtNetCursor* cursors,
                               u32 count, u32 own, const Camera* camera, f32 width, f32 height) {
  if (!net || !net->online || !cursors || !camera || !(width > 0) || !(height > 0)) return;
  u32 shown = 0;
  for (u32 i = 0; i < count; ++i) {
    const TtNetCursor* cursor = &cursors[i];
    // The same double use of `own` as in tt_net_cursor_gizmos_list; both must get the same value,
    // or a marker appears without its tag.
    if (!tt_net_cursor_shown(net, cursor, net->is_client && i == own, own)) continue;
    f32 at[2];
    camera_world_to_screen(&camera->view_proj, tt_net_cursor_tag_anchor(cursor), width, height, at);
    if (!tt_net_cursor_tag_fits(at[0], at[1], width, height)) continue;
    char text[96];
    tt_net_cursor_tag_text(cursor, text, sizeof(text));
    tt_net_cursor_tags(kit, shown++, at[0], at[1], text, tt_net_cursor_color(game_world, cursor->seat));
  }
}
