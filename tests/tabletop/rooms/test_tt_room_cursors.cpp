// Remote cursors: markers in seat colours for every other player's cursor of the netcode world
// (none for one's own or a removed player's), their sizes while grabbing, the tag texts and the
// tag's 10-pixel margin.
#include "tabletop/rooms/tt_room_cursors.h"

#include "engine/gizmos/gizmos.h"
#include "engine/netcode/net_server.h"
#include "tabletop/tt_net.h"
#include "tabletop/tt_net_components.h"
#include "tabletop/tt_session.h"
#include "tabletop/tt_settings.h"
#include "tabletop/ui/tt_ui_kit.h"

#include "engine/rendering/renderer_camera.h"
#include "engine/ui/ui_internal.h"
#include "tabletop/ui/tt_ui_kit.h"

#include "../tt_save_world.h"

#include <math.h>

using namespace tt_test;

namespace {

// The room keeps two worlds: `w`, inherited from SaveWorld, supplies seat colours and settings,
// while the cursors live in the separate netcode world `nw` that the query is bound to. It starts
// out as an online client; tests change `net` to try the other roles.
struct CursorRoom : SaveWorld {
  EcsWorld* nw;  // the netcode world
  EcsQuery cursors;
  TtNet net{};
  int runtime_stand = 0;
  GizmoSystem* gizmos;
  CursorRoom() {
    nw = ecs_world_create();
    const EcsTerm terms[2] = {EcsIn(NetGhost), EcsIn(TtNetCursor)};
    memset(&cursors, 0, sizeof(cursors));
    ecs_query_init(&cursors, nw, terms, 2);
    net.online = 1;
    net.is_client = 1;
    net.role = TT_NET_ROLE_CLIENT;
    net.world = nw;
    net.runtime = (NetcodeRuntime*)&runtime_stand;  // a client never asks its runtime here
    GizmoInitDesc d = {};
    gizmos = gizmos_create(&d);
  }
  ~CursorRoom() { ecs_world_destroy(nw); }
  // The entity gets both NetGhost and TtNetCursor because the query asks for both. The returned id
  // can be stored in net.own_cursor to mark this cursor as the player's own. The name is copied
  // without its terminator into zeroed bytes, so it must fit in name_bytes.
  u64 add(u32 owner, u32 seat, u32 conn, f32 x, f32 z, u32 grabbing = 0, const char* name = "") {
    u64 e = ecs_entity_new(nw);
    NetGhost g{};
    g.type = 0;
    g.owner = owner;
    TtNetCursor c{};
    c.pos = v3{x, 0.048f, z};
    c.seat = seat;
    c.conn_id = conn;
    c.grabbing = grabbing;
    memcpy(c.name_bytes, name, strlen(name));
    ecs_set(nw, e, ecs_component_register(nw, sizeof(NetGhost), 4, "NetGhost"), &g);
    ecs_set(nw, e, ecs_component_register(nw, sizeof(TtNetCursor), alignof(TtNetCursor), "TtNetCursor"), &c);
    return e;
  }
  // The flushed segments of a layer.
  std::vector<GizmoSegment> draw(u32 layer) {
    // Each call emits the markers afresh and flushes them, so a test can change `net` or the
    // settings and draw again.
    tt_net_cursor_gizmos(w, &net, &cursors, gizmos);
    gizmos_flush(gizmos, nullptr);
    u32 n = 0;
    const GizmoSegment* s = gizmos_flushed_lines(gizmos, layer, &n);
    // Copied, so that the result does not depend on the gizmo system's own buffer after a later
    // flush.
    return std::vector<GizmoSegment>(s, s + n);
  }
};

// Segments carry linear colours, so the expected sRGB value goes through the same conversion
// before the comparison.
void expect_color(const GizmoSegment& s, v3 srgb, f32 alpha) {
  const f32 in[4] = {srgb.x, srgb.y, srgb.z, alpha};
  f32 lin[4];
  gizmos_linear_color(in, lin);
  for (u32 i = 0; i < 4; ++i) EXPECT_NEAR(s.color[i], lin[i], 1e-5f) << i;
}

TEST(RoomCursors, MarkersForOthersInSeatColoursNotForOneselfOrTheRemoved) {
  CursorRoom r;
  r.net.own_cursor = r.add(1, 0, 0, 0.5f, 0.5f);          // this client's own
  r.add(2, TT_NET_SEAT_NONE, 1, 0.2f, -0.3f);               // a spectator
  r.add(3, 2, 2 | TT_NET_CONN_REMOVED, 0.1f, 0.1f);         // removed from the room
  std::vector<GizmoSegment> scene = r.draw(GIZMO_LAYER_SCENE);
  ASSERT_EQ(scene.size(), 25u);  // one ring of 24 and one stem
  for (const GizmoSegment& s : scene) {
    // Start plus end is twice the segment's midpoint. A tolerance of 0.05 therefore lets the
    // midpoint lie 0.025 from the cursor, which leaves room for the ring's radius.
    EXPECT_NEAR(s.start[0] + s.end[0], 2 * 0.2f, 0.05f);
    EXPECT_NEAR(s.start[2] + s.end[2], 2 * -0.3f, 0.05f);
  }
  // Segments 0 to 23 are the ring and 24 is the stem, fainter and thinner. This grey-blue is the
  // colour of a cursor without a seat.
  expect_color(scene[0], v3{0.74f, 0.78f, 0.86f}, 0.96f);
  EXPECT_EQ(scene[0].width, 3.0f);
  expect_color(scene[24], v3{0.74f, 0.78f, 0.86f}, 0.55f);
  EXPECT_EQ(scene[24].width, 2.0f);
  EXPECT_NEAR(scene[24].start[1], 0.012f, 1e-6f);
  EXPECT_NEAR(scene[24].end[1], 0.053f, 1e-6f);
  tt_net_cursor_gizmos(r.w, &r.net, &r.cursors, r.gizmos);
  gizmos_flush(r.gizmos, nullptr);
  u32 n = 0;
  const GizmoSegment* o = gizmos_flushed_lines(r.gizmos, GIZMO_LAYER_OVERLAY, &n);
  ASSERT_EQ(n, 17u);  // the head's line and its circle of 16
  EXPECT_EQ(o[0].width, 3.5f);
  EXPECT_NEAR(o[0].end[1], 0.108f, 1e-6f);
  // A dedicated server draws every cursor but the removed one; offline nothing.
  r.net.is_client = 0;
  r.net.is_dedicated = 1;
  // A dedicated server's cursors are looked up through server_world; it is the same world here, so
  // the query still fits.
  r.net.server_world = r.nw;
  // Two cursors of 25 segments each: own_cursor is still set but hides nothing on a dedicated
  // server, while the removed flag still does.
  EXPECT_EQ(r.draw(GIZMO_LAYER_SCENE).size(), 50u);
  r.net.online = 0;
  EXPECT_EQ(r.draw(GIZMO_LAYER_SCENE).size(), 0u);
}

TEST(RoomCursors, SeatColoursAndGrabbingSizes) {
  CursorRoom r;
  r.add(2, 3, 1, 1.0f, 0.0f, 1);
  std::vector<GizmoSegment> scene = r.draw(GIZMO_LAYER_SCENE);
  ASSERT_EQ(scene.size(), 25u);
  f32 east[3];
  tt_seat_color(east, r.w, 3);
  expect_color(scene[0], v3{east[0], east[1], east[2]}, 0.96f);
  // The cursor stands at x 1 and z 0, so this distance is the ring's radius while grabbing.
  EXPECT_NEAR(hypotf(scene[0].start[0] - 1.0f, scene[0].start[2]), 0.032f, 1e-5f);
  // Grabbing lifts the stem's top by 0.04, from 0.053 to 0.093; the tag anchor below rises by the
  // same amount, from 0.128 to 0.168.
  EXPECT_NEAR(scene[24].end[1], 0.093f, 1e-6f);
  // The colour-blind palette when the settings ask for it.
  tt_settings(r.w)->colorblind = 1;
  f32 east_cb[3];
  tt_seat_color(east_cb, r.w, 3);
  // The two palettes must differ for this seat, or the colour check below would pass even if the
  // markers ignored the setting.
  ASSERT_NE(east_cb[0], east[0]);
  scene = r.draw(GIZMO_LAYER_SCENE);
  ASSERT_EQ(scene.size(), 25u);
  expect_color(scene[0], v3{east_cb[0], east_cb[1], east_cb[2]}, 0.96f);
  TtNetCursor c{};
  c.grabbing = 1;
  EXPECT_NEAR(tt_net_cursor_tag_anchor(&c).y, 0.168f, 1e-7f);
  c.grabbing = 0;
  EXPECT_NEAR(tt_net_cursor_tag_anchor(&c).y, 0.128f, 1e-7f);
}

TEST(RoomCursors, TagTextsAndMargins) {
  // Outer spaces and the control byte are dropped, a name with nothing left becomes "Guest", and
  // both the no-seat value and the out-of-range seat 7 read "Spec".
  struct Case {
    const char* name;
    u32 seat;
    const char* text;
  } cases[] = {
      {"", 0, "Guest · South"},
      {"Ann", 1, "Ann · West"},
      {"  Bo\x01", 2, "Bo · North"},
      {"Cy", 3, "Cy · East"},
      {"Dee", TT_NET_SEAT_NONE, "Dee · Spec"},
      {"   ", 7, "Guest · Spec"},
  };
  for (const Case& k : cases) {
    TtNetCursor c{};
    c.seat = k.seat;
    // At most 32 bytes are copied, and a name of full length would have no terminator.
    memcpy(c.name_bytes, k.name, strlen(k.name) < 32 ? strlen(k.name) : 32);
    char out[96];
    tt_net_cursor_tag_text(&c, out, sizeof(out));
    EXPECT_STREQ(out, k.text) << k.name;
  }
  // The margin is inclusive: in a viewport of 800 x 600, x = 10 and the corner (790, 590) still
  // fit, while 5 and 795 do not.
  struct Edge {
    f32 x, y;
    bool fits;
  } edges[] = {{5, 300, false}, {10, 300, true}, {400, 5, false}, {795, 300, false},
               {790, 590, true}, {400, 595, false}, {400, 300, true}};
  for (const Edge& e : edges) EXPECT_EQ(tt_net_cursor_tag_fits(e.x, e.y, 800, 600), e.fits) << e.x << "," << e.y;
  EXPECT_FALSE(tt_net_cursor_tag_fits(0, 0, 0, 0));
}

// Text is 7 pixels wide per unit of length and 16 high, which keeps the layout independent of real
// fonts.
UITextDimensions measure(UITextSlice text, UITextConfig*, void*) { return UITextDimensions{text.length * 7.0f, 16, 12}; }

// The background of an element as drawn.
UIColor render_color(UISystem* ui, u32 id, i32 type) {
  // Returns the first command matching both id and type. The data is read as a rectangle's, so
  // callers pass the rectangle type.
  UIRenderCommandArray cmds = ui_render_commands(ui);
  for (i32 i = 0; i < cmds.length; i++)
    if (cmds.items[i].id == id && cmds.items[i].command_type == type) return cmds.items[i].data.rectangle.color;
  // No drawn colour is negative, so -1 tells a test that the element was not drawn.
  return UIColor{-1, -1, -1, -1};
}

TEST(RoomCursors, TagElementSitsOnItsPointInTheCursorColour) {
  // Set before the UI is created, so that a lookup of the user data directory lands under /tmp.
  setenv("XDG_DATA_HOME", "/tmp/qx_test_tt_room_cursors_xdg", 1);
  UIInitDesc desc = {};
  desc.font_cache_dir = "";
  UISystem* ui = ui_create(&desc, nullptr);
  Lay_SetMeasureTextFunction(measure, ui);
  TtAccess access{};
  access.ui_scale = 1, access.window_width = 800, access.window_height = 600;
  TtUiKit kit{};
  kit.access = &access;
  kit.ui = ui;
  InputSnapshot in{};
  ui_begin_frame(ui, &in, 1.0f / 60.0f);
  tt_net_cursor_tags(&kit, 0, 400, 300, "Ann · West", v3{0.5f, 1.0f, 0.2f});
  tt_net_cursor_tags(&kit, 1, 100, 100, "Bo · Spec", v3{0.74f, 0.78f, 0.86f});
  ui_end_frame(ui);
  // Boxes are read after ui_end_frame, once the frame's layout is complete.
  UIElementData tag = lay_get_element_data(ui_idi("NetCursorTag", 0));
  UIElementData dot = lay_get_element_data(ui_idi("NetCursorDot", 0));
  ASSERT_TRUE(tag.found);
  ASSERT_TRUE(dot.found);
  EXPECT_TRUE(lay_get_element_data(ui_idi("NetCursorTag", 1)).found);
  // The tag's bottom centre sits on the given point, so the box extends upwards from it.
  EXPECT_NEAR(tag.box.x + tag.box.width / 2, 400, 0.5f);
  EXPECT_NEAR(tag.box.y + tag.box.height, 300, 0.5f);
  EXPECT_EQ(dot.box.width, 7);
  EXPECT_EQ(dot.box.height, 7);
  EXPECT_NEAR(dot.box.x, tag.box.x + 7 + 1, 1.0f);  // padding and border
  UIColor bg = render_color(ui, ui_idi("NetCursorTag", 0).id, UI_RENDER_COMMAND_RECTANGLE);
  EXPECT_EQ(bg.r, 18);
  EXPECT_EQ(bg.a, 232);
  UIColor fill = render_color(ui, ui_idi("NetCursorDot", 0).id, UI_RENDER_COMMAND_RECTANGLE);
  EXPECT_EQ(fill.r, 127);  // 0.5 x 255 truncated
  EXPECT_EQ(fill.g, 255);
  EXPECT_EQ(fill.b, 51);
  fill = render_color(ui, ui_idi("NetCursorDot", 1).id, UI_RENDER_COMMAND_RECTANGLE);
  EXPECT_EQ(fill.r, 188);  // 0.74 x 255 = 188.7
  // 0.78 x 255 = 198.9 is cut to 198, and 0.86 x 255 = 219.3 to 219. Unlike the markers, the dot
  // uses the sRGB value without a linear conversion.
  EXPECT_EQ(fill.g, 198);
  EXPECT_EQ(fill.b, 219);
}

// The table point under a screen pixel at the tag anchor's height (not grabbing).
v3 table_point_at(const Camera* cam, f32 x, f32 y) {
  v3 origin, dir;
  camera_screen_to_ray(cam, x, y, 800, 600, &origin, &dir);
  // Follows the ray to the height 0.128, not to the table, because the tag is placed by its
  // anchor. From a camera above, dir.y is negative and t comes out positive; a level ray would
  // divide by zero.
  f32 t = (0.128f - origin.y) / dir.y;
  return v3{origin.x + dir.x * t, 0.048f, origin.z + dir.z * t};
}

TEST(RoomCursors, LabelsOnlyForOthersInsideTheMargin) {
  CursorRoom r;
  Camera cam;
  CameraDesc cd = {};
  cd.pos = v3{0, 1.2f, 1.2f};
  cd.target = v3{0, 0, 0};
  cd.fov = 50;
  camera_init(&cam, &cd);
  // Must come before table_point_at, which casts its rays through this camera for the same 800 x
  // 600 viewport.
  camera_update_matrices(&cam, 800, 600);
  const v3 mid = table_point_at(&cam, 400, 300), edge = table_point_at(&cam, 5, 300),
           inside = table_point_at(&cam, 12, 300);
  r.net.own_cursor = r.add(1, 0, 0, mid.x, mid.z);      // one's own: no tag
  r.add(2, 1, 1, edge.x, edge.z, 0, "Edge");            // 5 pixels from the left edge: no tag
  r.add(3, 2, 2, inside.x, inside.z, 0, "Ann");         // 12 pixels in: shown first
  r.add(4, TT_NET_SEAT_NONE, 3, mid.x, mid.z, 0, "");   // a nameless spectator in the middle
  setenv("XDG_DATA_HOME", "/tmp/qx_test_tt_room_cursors_xdg", 1);
  UIInitDesc desc = {};
  desc.font_cache_dir = "";
  UISystem* ui = ui_create(&desc, nullptr);
  Lay_SetMeasureTextFunction(measure, ui);
  TtAccess access{};
  access.ui_scale = 1, access.window_width = 800, access.window_height = 600;
  TtUiKit kit{};
  kit.access = &access;
  kit.ui = ui;
  InputSnapshot in{};
  ui_begin_frame(ui, &in, 1.0f / 60.0f);
  tt_net_cursor_labels(&kit, r.w, &r.net, &r.cursors, &cam, 800, 600);
  ui_end_frame(ui);
  // Tag indices count shown labels, not cursors: the own cursor and "Edge" take none, so Ann gets
  // 0 and the spectator 1.
  UIElementData first = lay_get_element_data(ui_idi("NetCursorTag", 0));
  UIElementData second = lay_get_element_data(ui_idi("NetCursorTag", 1));
  ASSERT_TRUE(first.found);
  ASSERT_TRUE(second.found);
  EXPECT_FALSE(lay_get_element_data(ui_idi("NetCursorTag", 2)).found);
  EXPECT_NEAR(first.box.x + first.box.width / 2, 12, 0.5f);
  EXPECT_NEAR(first.box.y + first.box.height, 300, 0.5f);
  EXPECT_NEAR(second.box.x + second.box.width / 2, 400, 0.5f);
  // The tag's background is drawn here, which gives the -1 after the empty viewport its meaning.
  EXPECT_EQ(render_color(ui, ui_idi("NetCursorTag", 0).id, UI_RENDER_COMMAND_RECTANGLE).r, 18);
  // An empty viewport shows none.
  ui_begin_frame(ui, &in, 1.0f / 60.0f);
  tt_net_cursor_labels(&kit, r.w, &r.net, &r.cursors, &cam, 0, 0);
  ui_end_frame(ui);
  EXPECT_EQ(render_color(ui, ui_idi("NetCursorTag", 0).id, UI_RENDER_COMMAND_RECTANGLE).r, -1);
}

}  // namespace
