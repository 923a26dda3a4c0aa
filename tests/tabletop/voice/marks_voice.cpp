// Speaking at the players' cursors: the two pulsing rings under each speaking, unmuted cursor of
// the netcode world (none offline, without a runtime, for a muted, silent, seatless or removed
// player), the "SPEAKING" tag's element and its placement over the cursors that project onto the
// screen.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <memory>
#include <vector>

#include "engine/ecs/ecs_world.h"
#include "engine/gizmos/gizmos.h"
#include "engine/host/host_engine.h"
#include "engine/netcode/net_server.h"
#include "engine/rendering/renderer_camera.h"
#include "engine/ui/ui_internal.h"
#include "tabletop/tt_net.h"
#include "tabletop/tt_net_components.h"
#include "tabletop/ui/tt_ui_kit.h"
#include "tabletop/voice/tt_voice.h"
#include "tabletop/voice/tt_voice_marks.h"

extern QxEngine g_qx_engine;

namespace {

struct SpeakingRoom {
  EcsWorld* nw;  // the netcode world
  EcsQuery cursors;
  TtNet net{};
  int runtime_stand = 0;
  GizmoSystem* gizmos;
  std::unique_ptr<TtVoiceState> voice{new TtVoiceState()};
  SpeakingRoom() {
    nw = ecs_world_create();
    const EcsTerm terms[2] = {EcsIn(NetGhost), EcsIn(TtNetCursor)};
    memset(&cursors, 0, sizeof(cursors));
    ecs_query_init(&cursors, nw, terms, 2);
    net.online = 1;
    net.is_client = 1;
    net.role = TT_NET_ROLE_CLIENT;
    net.world = nw;
    net.runtime = (NetcodeRuntime*)&runtime_stand;  // never asked here
    GizmoInitDesc d = {};
    gizmos = gizmos_create(&d);
  }
  ~SpeakingRoom() { ecs_world_destroy(nw); }
  u64 add(u32 seat, u32 conn, f32 x, f32 z) {
    u64 e = ecs_entity_new(nw);
    NetGhost g{};
    TtNetCursor c{};
    c.pos = v3{x, 0.048f, z};
    c.seat = seat;
    c.conn_id = conn;
    ecs_set(nw, e, ecs_component_register(nw, sizeof(NetGhost), 4, "NetGhost"), &g);
    ecs_set(nw, e, ecs_component_register(nw, sizeof(TtNetCursor), alignof(TtNetCursor), "TtNetCursor"), &c);
    return e;
  }
  std::vector<GizmoSegment> rings() {
    tt_voice_speaking_rings(gizmos, &net, voice.get(), &cursors);
    gizmos_flush(gizmos, nullptr);
    u32 n = 0;
    const GizmoSegment* s = gizmos_flushed_lines(gizmos, GIZMO_LAYER_SCENE, &n);
    return std::vector<GizmoSegment>(s, s + n);
  }
};

void expect_ring(const GizmoSegment* s, f32 x, f32 z, f32 radius, f32 alpha, f32 width) {
  const f32 srgb[4] = {0.26f, 0.94f, 0.56f, alpha};
  f32 lin[4];
  gizmos_linear_color(srgb, lin);
  for (u32 i = 0; i < 28; ++i) {
    EXPECT_NEAR(hypotf(s[i].start[0] - x, s[i].start[2] - z), radius, 1e-5f) << i;
    EXPECT_NEAR(s[i].start[1], 0.016f, 1e-6f);
    EXPECT_NEAR(s[i].end[1], 0.016f, 1e-6f);
    EXPECT_EQ(s[i].width, width);
    for (u32 k = 0; k < 4; ++k) EXPECT_NEAR(s[i].color[k], lin[k], 1e-5f) << k;
  }
}

TEST(TtVoiceMarks, RingsPulseUnderSpeakingCursorsOnly) {
  SpeakingRoom r;
  r.add(1, 1, 0.3f, -0.2f);                         // speaking, reported by the host
  r.add(2, 2, -0.4f, 0.1f);                         // silent
  r.add(3, 3, 0.0f, 0.5f);                          // speaking but muted here
  r.add(0, 4 | TT_NET_CONN_REMOVED, 0.2f, 0.2f);    // left the room; the seat speaks again
  r.add(TT_NET_SEAT_NONE, 5, 0.6f, 0.6f);           // a spectator
  r.voice->net_speaking = (1u << 1) | (1u << 3) | (1u << 0);
  r.voice->muted_seats = 1u << 3;
  r.voice->clock = 7.25f;
  std::vector<GizmoSegment> s = r.rings();
  ASSERT_EQ(s.size(), 56u);
  expect_ring(&s[0], 0.3f, -0.2f, 0.25f * 0.048f + 0.03f, 0.75f, 3.5f);
  expect_ring(&s[28], 0.3f, -0.2f, 0.75f * 0.048f + 0.03f, 0.7f, 2.5f);
  // Half a second on the two rings have traded places.
  r.voice->clock = 7.75f;
  s = r.rings();
  ASSERT_EQ(s.size(), 56u);
  expect_ring(&s[0], 0.3f, -0.2f, 0.75f * 0.048f + 0.03f, 0.25f, 3.5f);
  expect_ring(&s[28], 0.3f, -0.2f, 0.25f * 0.048f + 0.03f, 0.7f, 2.5f);
  // One's own talking shows too; unmuting seat 3 adds its rings.
  r.voice->net_speaking = 0;
  r.voice->local_speaking = 1u << 1;
  EXPECT_EQ(r.rings().size(), 56u);
  r.voice->net_speaking = 1u << 3;
  r.voice->muted_seats = 0;
  EXPECT_EQ(r.rings().size(), 112u);
  // The host draws from its server world; offline or without a runtime nothing.
  r.net.is_client = 0;
  r.net.world = nullptr;
  EXPECT_EQ(r.rings().size(), 0u);
  r.net.server_world = r.nw;
  EXPECT_EQ(r.rings().size(), 112u);
  r.net.runtime = nullptr;
  EXPECT_EQ(r.rings().size(), 0u);
  r.net.runtime = (NetcodeRuntime*)&r.runtime_stand;
  r.net.online = 0;
  EXPECT_EQ(r.rings().size(), 0u);
}

// A guest reads its cursors from the netcode's mirror: the list form draws the same rings and skips
// the same cursors.
TEST(TtVoiceMarks, AGuestsListedCursorsRingLikeGhosts) {
  SpeakingRoom r;
  std::vector<TtNetCursor> list(4);
  const u32 seats[4] = {1, 2, 0, TT_NET_SEAT_NONE};
  const u32 conns[4] = {1, 2, 4 | TT_NET_CONN_REMOVED, 5};
  for (u32 i = 0; i < 4; ++i) {
    list[i].pos = v3{0.3f - 0.2f * (f32)i, 0.048f, -0.2f};
    list[i].seat = seats[i];
    list[i].conn_id = conns[i];
  }
  r.voice->net_speaking = (1u << 1) | (1u << 0);
  r.voice->clock = 7.25f;
  tt_voice_speaking_rings_list(r.gizmos, &r.net, r.voice.get(), list.data(), (u32)list.size());
  gizmos_flush(r.gizmos, nullptr);
  u32 n = 0;
  const GizmoSegment* s = gizmos_flushed_lines(r.gizmos, GIZMO_LAYER_SCENE, &n);
  ASSERT_EQ(n, 56u);  // seat 1 only: seat 2 is silent, seat 0's cursor left, the spectator has no seat
  expect_ring(&s[0], 0.3f, -0.2f, 0.25f * 0.048f + 0.03f, 0.75f, 3.5f);
  r.net.online = 0;
  tt_voice_speaking_rings_list(r.gizmos, &r.net, r.voice.get(), list.data(), (u32)list.size());
  gizmos_flush(r.gizmos, nullptr);
  gizmos_flushed_lines(r.gizmos, GIZMO_LAYER_SCENE, &n);
  EXPECT_EQ(n, 0u);
}

UITextDimensions measure(UITextSlice text, UITextConfig*, void*) { return UITextDimensions{text.length * 7.0f, 16, 12}; }

struct TagScene {
  std::unique_ptr<TtAccess> access{new TtAccess()};
  TtUiKit kit{};
  UISystem* ui;
  InputSnapshot in{};
  TagScene() {
    g_qx_engine.width = 800, g_qx_engine.height = 600;
    UIInitDesc desc = {};
    desc.font_cache_dir = "";
    ui = ui_create(&desc, nullptr);
    Lay_SetMeasureTextFunction(measure, ui);
    access->ui_scale = 1, access->window_width = 800, access->window_height = 600;
    kit.access = access.get(), kit.ui = ui;
  }
  const UIRenderCommand* command(UIElementId id, i32 type) {
    UIRenderCommandArray cmds = ui_render_commands(ui);
    for (i32 i = 0; i < cmds.length; i++)
      if (cmds.items[i].id == id.id && cmds.items[i].command_type == type) return &cmds.items[i];
    return nullptr;
  }
};

TEST(TtVoiceMarks, TagSitsAboveItsPointInTheSpeakingColours) {
  TagScene t;
  ui_begin_frame(t.ui, &t.in, 1.0f / 60.0f);
  tt_voice_speak_tags(&t.kit, 0, 400, 300);
  tt_voice_speak_tags(&t.kit, 1, 100, 120);
  ui_end_frame(t.ui);
  UIElementData tag = lay_get_element_data(ui_idi("VoiceSpeakTag", 0));
  ASSERT_TRUE(tag.found);
  EXPECT_NEAR(tag.box.x + tag.box.width / 2, 400, 0.5f);
  EXPECT_NEAR(tag.box.y + tag.box.height, 300 - 34, 0.5f);
  EXPECT_NEAR(tag.box.width, 8 * 7 + 2 * 6 + 2, 0.5f);  // the text, padding and border
  UIElementData second = lay_get_element_data(ui_idi("VoiceSpeakTag", 1));
  ASSERT_TRUE(second.found);
  EXPECT_NEAR(second.box.y + second.box.height, 120 - 34, 0.5f);
  const UIRenderCommand* bg = t.command(ui_idi("VoiceSpeakTag", 0), UI_RENDER_COMMAND_RECTANGLE);
  ASSERT_NE(bg, nullptr);
  EXPECT_EQ(bg->data.rectangle.color.r, 24);
  EXPECT_EQ(bg->data.rectangle.color.g, 138);
  EXPECT_EQ(bg->data.rectangle.color.b, 86);
  EXPECT_EQ(bg->data.rectangle.color.a, 236);
  EXPECT_EQ(bg->data.rectangle.radii.top_left, 5);
  // The border (its command has an id of its own) and the text, on the tag's box.
  bool border = false, text = false;
  UIRenderCommandArray cmds = ui_render_commands(t.ui);
  for (i32 i = 0; i < cmds.length; i++) {
    const UIRenderCommand& c = cmds.items[i];
    if (c.command_type == UI_RENDER_COMMAND_BORDER && c.box.x == tag.box.x && c.box.y == tag.box.y) {
      border = true;
      EXPECT_EQ(c.data.border.color.r, 120);
      EXPECT_EQ(c.data.border.color.g, 245);
      EXPECT_EQ(c.data.border.color.b, 178);
      EXPECT_EQ(c.data.border.color.a, 240);
      EXPECT_EQ(c.data.border.left, 1);
      EXPECT_EQ(c.data.border.radii.top_left, 5);
    }
    if (c.command_type == UI_RENDER_COMMAND_TEXT && c.box.x > tag.box.x && c.box.x < tag.box.x + tag.box.width)
      text |= std::string(c.data.text.chars, c.data.text.length) == "SPEAKING";
  }
  EXPECT_TRUE(border);
  EXPECT_TRUE(text);
}

// The table point under a screen pixel at the tag point's height.
v3 table_point_at(const Camera* cam, f32 x, f32 y) {
  v3 origin, dir;
  camera_screen_to_ray(cam, x, y, 800, 600, &origin, &dir);
  f32 t = (0.128f - origin.y) / dir.y;
  return v3{origin.x + dir.x * t, 0.048f, origin.z + dir.z * t};
}

TEST(TtVoiceMarks, TagsOverSpeakingCursorsOnTheScreen) {
  SpeakingRoom r;
  Camera cam;
  CameraDesc cd = {};
  cd.pos = v3{0, 1.2f, 1.2f};
  cd.target = v3{0, 0, 0};
  cd.fov = 50;
  camera_init(&cam, &cd);
  camera_update_matrices(&cam, 800, 600);
  const v3 mid = table_point_at(&cam, 400, 300), left = table_point_at(&cam, 30, 420);
  f32 at[2];
  ASSERT_TRUE(tt_voice_speak_tag_point(&cam, mid.x, mid.z, 800, 600, at));
  EXPECT_NEAR(at[0], 400, 0.5f);
  EXPECT_NEAR(at[1], 300, 0.5f);
  struct Edge {
    f32 x, z;
    bool shown;
  } edges[] = {{mid.x, mid.z, true},
               {left.x, left.z, true},
               {mid.x, 1.2f + 0.5f, false},  // behind the camera: mirrored onto the screen otherwise
               {-3.0f, mid.z, false},        // beside the screen
               {mid.x, -20.0f, false}};      // beyond its top edge
  for (const Edge& e : edges) EXPECT_EQ(tt_voice_speak_tag_point(&cam, e.x, e.z, 800, 600, at), e.shown) << e.x << "," << e.z;
  EXPECT_FALSE(tt_voice_speak_tag_point(&cam, mid.x, mid.z, 0, 0, at));

  r.add(0, 0, mid.x, 1.7f);    // speaking, behind the camera
  r.add(1, 1, mid.x, mid.z);   // silent
  r.add(2, 2, left.x, left.z); // speaking: the first tag
  r.add(3, 3, mid.x, mid.z);   // speaking: the second
  r.voice->net_speaking = (1u << 0) | (1u << 2) | (1u << 3);
  TagScene t;
  ui_begin_frame(t.ui, &t.in, 1.0f / 60.0f);
  tt_voice_speak_tag_labels(&t.kit, &r.net, r.voice.get(), &r.cursors, &cam, 800, 600);
  ui_end_frame(t.ui);
  UIElementData first = lay_get_element_data(ui_idi("VoiceSpeakTag", 0));
  UIElementData second = lay_get_element_data(ui_idi("VoiceSpeakTag", 1));
  ASSERT_TRUE(first.found);
  ASSERT_TRUE(second.found);
  EXPECT_FALSE(lay_get_element_data(ui_idi("VoiceSpeakTag", 2)).found);
  EXPECT_NEAR(first.box.x + first.box.width / 2, 30, 0.5f);
  EXPECT_NEAR(first.box.y + first.box.height, 420 - 34, 0.5f);
  EXPECT_NEAR(second.box.x + second.box.width / 2, 400, 0.5f);
  // Offline there are none.
  r.net.online = 0;
  ui_begin_frame(t.ui, &t.in, 1.0f / 60.0f);
  tt_voice_speak_tag_labels(&t.kit, &r.net, r.voice.get(), &r.cursors, &cam, 800, 600);
  ui_end_frame(t.ui);
  EXPECT_EQ(t.command(ui_idi("VoiceSpeakTag", 0), UI_RENDER_COMMAND_RECTANGLE), nullptr);
}

}  // namespace
