/*
 * Marks speaking players at their cursors with rings on the table and tags on the screen. Each
 * kind of mark has two entry points, one walking an ECS query and one a plain list, and both pass
 * the matching cursors to a callback, so the rule for who counts as speaking lives in one
 * predicate. Nothing is kept between frames: the pulse comes from the voice clock and the tag
 * numbers from a counter local to the call.
 */
#include "tabletop/voice/tt_voice_marks.h"

#include <math.h>
#include <string.h>

#include "engine/ecs/ecs.h"
#include "engine/gizmos/gizmos.h"
#include "engine/netcode/net_server.h"
#include "engine/rendering/renderer_camera.h"
#include "tabletop/tt_net.h"
#include "tabletop/tt_net_components.h"
#include "tabletop/ui/tt_ui_kit.h"
#include "tabletop/voice/tt_voice_control.h"

namespace {

// A removed player's cursor may linger for a moment; its seat may already be someone else's.
bool speaking_cursor(const TtVoiceState* voice, const TtNetCursor* cursor) {
  return !(cursor->conn_id & TT_NET_CONN_REMOVED) && tt_voice_seat_speaking(voice, cursor->seat);
}

// Calls `fn` with each speaking, not removed cursor of this machine's netcode world.
template <typename Fn>
void each_speaking_cursor(const TtNet* net, const TtVoiceState* voice, EcsQuery* cursors, Fn fn) {
  if (!net || !voice || !cursors || !net->online || !net->runtime) return;
  // The component ids below are taken from the world chosen here, and the query must iterate that
  // same world, since its entities are looked up in it.
  EcsWorld* world = net->is_client ? net->world : net->server_world;
  if (!world) return;
  const u64 ghost_id = ecs_component_register(world, sizeof(NetGhost), 4, "NetGhost");
  const u64 cursor_id = ecs_component_register(world, tt_net_cursor_desc.size, tt_net_cursor_desc.align,
                                               tt_net_cursor_desc.name);
  EcsIter it;
  ecs_query_iter(&it, cursors);
  while (ecs_iter_next(&it)) {
    for (i32 r = 0; r < it.count; ++r) {
      const u64 e = it.entities[r];
      const TtNetCursor* cursor = (const TtNetCursor*)ecs_get(world, e, cursor_id);
      // An entity needs both the cursor and the ghost component; one that lacks either is passed
      // over.
      if (!cursor || !ecs_get(world, e, ghost_id)) continue;
      if (speaking_cursor(voice, cursor)) fn(cursor);
    }
  }
}

// The same over a list of cursors (a guest's, read from the netcode's mirror).
template <typename Fn>
void each_speaking_listed(const TtNet* net, const TtVoiceState* voice, const TtNetCursor* cursors, u32 count, Fn fn) {
  if (!net || !voice || !net->online || !net->runtime) return;
  for (u32 i = 0; i < count; ++i)
    if (speaking_cursor(voice, &cursors[i])) fn(&cursors[i]);
}

// The part above the next lower whole number, so the result is not negative for negative input
// either: 2.75 and -0.25 both give 0.75.
f32 fraction(f32 x) { return x - floorf(x); }

}  // namespace

namespace {

// The two rings under one cursor, pulsing with the voice clock.
void speaking_rings(GizmoSystem* gizmos, const TtVoiceState* voice, const TtNetCursor* cursor) {
  const f32 c = fraction(voice ? voice->clock : 0.0f);
  // A quarter turn as a quaternion (0.7071 is the sine and cosine of 45 degrees) that lays the
  // circles flat on the table.
  const f32 flat[4] = {0.70710677f, 0, 0, 0.70710677f};
  // The outer ring fades from opaque to clear as it grows, which hides its jump back to the small
  // radius when the clock passes a whole number. The inner ring keeps its opacity.
  const f32 outer[4] = {0.26f, 0.94f, 0.56f, 1.0f - c}, inner[4] = {0.26f, 0.94f, 0.56f, 0.7f};
  // Both radii run from 0.03 up to 0.078, half a cycle apart. At c = 0.25 they are 0.042 and
  // 0.066, and at c = 0.75 they have changed places, so the outer ring is not always the larger
  // one.
  const f32 r0 = c * 0.048f + 0.03f, r1 = fraction(c + 0.5f) * 0.048f + 0.03f;
  // The small height keeps the rings just above the plane y = 0, and the cursor's own height is
  // ignored.
  const f32 centre[3] = {cursor->pos.x, 0.016f, cursor->pos.z};
  gizmos_circle(gizmos, centre, flat, r0, 28, outer, 3.5f, GIZMO_LAYER_SCENE);
  gizmos_circle(gizmos, centre, flat, r1, 28, inner, 2.5f, GIZMO_LAYER_SCENE);
}

}  // namespace

void tt_voice_speaking_rings(GizmoSystem* gizmos, const TtNet* net, const TtVoiceState* voice, EcsQuery* cursors) {
  if (!gizmos) return;
  each_speaking_cursor(net, voice, cursors, [&](const TtNetCursor* cursor) { speaking_rings(gizmos, voice, cursor); });
}

void tt_voice_speaking_rings_list(GizmoSystem* gizmos, const TtNet* net, const TtVoiceState* voice,
                                  const TtNetCursor* cursors, u32 count) {
  if (!gizmos) return;
  each_speaking_listed(net, voice, cursors, count,
                       [&](const TtNetCursor* cursor) { speaking_rings(gizmos, voice, cursor); });
}

// The index becomes part of the element id, so tags shown in the same frame need different ones.
// The tag floats from the root's top left corner, which lets x and y be plain screen coordinates.
void tt_voice_speak_tags(TtUiKit* kit, u32 index, f32 x, f32 y) {
  UIElementDesc d = {};
  d.id = ui_idi("VoiceSpeakTag", index);
  d.floating.attach_to = LAY_ATTACH_TO_ROOT;
  d.floating.element_attach_point = LAY_ATTACH_CENTER_BOTTOM;
  d.floating.parent_attach_point = LAY_ATTACH_LEFT_TOP;
  d.floating.offset = UIVec2{x, y - 34.0f};
  d.padding_left = d.padding_right = 6;
  d.padding_top = d.padding_bottom = 2;
  d.child_alignment_y = LAY_ALIGN_Y_CENTER;
  d.background_color = UIColor{24, 138, 86, 236};
  d.corner_radius = UICornerRadii{5, 5, 5, 5};
  d.border_color = UIColor{120, 245, 178, 240};
  d.border_left = d.border_right = d.border_top = d.border_bottom = 1;
  lay_open_element();
  tt_ui_open(kit, &d);
  TtTextStyle st = {};
  st.size = tt_ui_text_size(kit, 10.0f);
  st.color = UIColor{244, 246, 250, 255};
  static const char kText[] = "SPEAKING";
  // The length leaves out the terminating zero: the array has 9 bytes and the text 8.
  tt_ui_text(String{kText, (u32)(sizeof(kText) - 1)}, &st);
  lay_close_element();
}

bool tt_voice_speak_tag_point(const Camera* camera, f32 x, f32 z, f32 width, f32 height, f32 at[2]) {
  // Written as negated comparisons so that a NaN size is refused along with zero and negative
  // ones.
  if (!camera || !(width > 0) || !(height > 0)) return false;
  const v3 p = v3{x, 0.128f, z};
  // The matrix is stored by columns, so elements 3, 7, 11 and 15 form the row that gives the
  // clip-space w, which must be positive for a point in front of the camera.
  const f32* m = camera->view_proj.m;
  // Behind the camera the projection mirrors the point onto the screen.
  if (!(m[3] * p.x + m[7] * p.y + m[11] * p.z + m[15] > 0.0f)) return false;
  camera_world_to_screen(&camera->view_proj, p, width, height, at);
  // The edges count as on the screen: on an 800 by 600 view, x = 800 passes and x = 801 does not.
  return at[0] >= 0.0f && at[1] >= 0.0f && at[0] <= width && at[1] <= height;
}

void tt_voice_speak_tag_labels(TtUiKit* kit, const TtNet* net, const TtVoiceState* voice, EcsQuery* cursors,
                               const Camera* camera, f32 width, f32 height) {
  if (!kit || !camera) return;
  // Counts only tags that are drawn, so the numbers have no gaps. With three speakers and the
  // second off screen, the others get 0 and 1.
  u32 shown = 0;
  each_speaking_cursor(net, voice, cursors, [&](const TtNetCursor* cursor) {
    f32 at[2];
    if (tt_voice_speak_tag_point(camera, cursor->pos.x, cursor->pos.z, width, height, at))
      tt_voice_speak_tags(kit, shown++, at[0], at[1]);
  });
}

void tt_voice_speak_tag_labels_list(TtUiKit* kit, const TtNet* net, const TtVoiceState* voice,
                                    const TtNetCursor* cursors, u32 count, const Camera* camera, f32 width,
                                    f32 height) {
  if (!kit || !camera) return;
  u32 shown = 0;
  // The counter is captured by reference, as its value must carry over from one cursor to the
  // next.
  each_speaking_listed(net, voice, cursors, count, [&](const TtNetCursor* cursor) {
    f32 at[2];
    if (tt_voice_speak_tag_point(camera, cursor->pos.x, cursor->pos.z, width, height, at))
      tt_voice_speak_tags(kit, shown++, at[0], at[1]);
  });
}
