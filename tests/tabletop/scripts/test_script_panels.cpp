// The table script's panels over a real UI system: the screen stack's places, the seats that see a
// panel, piece panels above their pieces (not over another seat's hand), and a button's press
// reaching the script host as uiClick (the real host, which answers with a chat line).
#include "engine/rendering/renderer_camera.h"
#include "tabletop/tt_chat.h"
#include "tabletop/tt_script.h"
#include "tabletop/tt_table_tools.h"
#include "tabletop/ui/tt_script_panel.h"
#include "tabletop/ui/tt_script_consent.h"
#include "tt_hud_scene.h"

#include <stdio.h>
#include <unistd.h>

namespace {

// Feeds script commands to the bridge as JSON, draws a frame of the HUD over the same world, then
// checks the drawn elements. commands() changes what the bridge stores and frame() runs the draw
// callback, so a test calls them in that order before it looks at a box or a text. HUD element ids
// carry the panel's place in the bridge's list, and the turns' view_seat decides whose view is
// drawn. The consent test swaps the draw callback, and the last test lets a running host supply
// the commands.
struct PanelScene : HudScene {
  TableScriptBridge* b;
  TtScriptCtx ctx;
  Camera cam;
  PanelScene() {
    b = tt_script_init(w);
    // Off, so that panels come from commands() and not from a running host; the last test gives
    // the bridge a script path instead.
    b->enabled = 0;
    ctx = TtScriptCtx{w, &meshes, &pieces, 0.0f};
    CameraDesc cd = {};
    cd.pos = v3{0, 1.15f, 1.1f};
    cd.fov = 42;
    camera_init(&cam, &cd);
    camera_look_at(&cam, v3{0, 0, 0});
    camera_update(&cam, 1280, 720);
    // The callback holds this object's address, so a scene must stay where it was built. The 1280
    // by 720 matches camera_update above and the positions the tests expect.
    draw = [this] { tt_script_hud(&kit, &in, &cam, 1280, 720); };
  }
  // Runs before HudScene's own teardown, so the host is stopped while the base's members still
  // exist.
  ~PanelScene() { tt_script_stop_host(b, 0); }
  // Runs commands as one answer of the host.
  bool commands(const std::string& list) {
    // The frame is counted as sent first and the payload then carries that same number, so it
    // reads as the answer to the newest frame.
    b->frames_sent += 1;
    tt_table_clock(w)->frames += 1;
    std::string payload = "{\"version\":1,\"frame\":" + std::to_string(b->frames_sent) + ",\"commands\":[" + list + "]}";
    Arena* temp = tctx_scratch_arena(nullptr);
    TempScope scope;
    temp_scope_begin(&scope, temp);
    Allocator alloc;
    arena_allocator(&alloc, temp);
    // A refused command is recognised by its toast, so a message left from an earlier call has to
    // go first.
    memset(&tt_table_hud(w)->toast, 0, sizeof(String64Bytes));
    bool ok = tt_script_read_commands(&ctx, String{payload.data(), (u32)payload.size()}, &alloc);
    temp_scope_end(&scope);
    // Both checks are needed: the frame can be read as a whole while a command in it is refused,
    // which shows in the toast.
    return ok && strcmp(tt_table_hud(w)->toast.value, "Invalid or unsupported script command") != 0;
  }
  // Both arguments are pasted in unescaped, so the caller passes an id already escaped for JSON
  // and a body that is a whole JSON object.
  static std::string panel(const std::string& id, const std::string& body) {
    return "{\"type\":\"ui.setPanel\",\"panelId\":\"" + id + "\",\"panel\":" + body + "}";
  }
  u64 card_at(v3 p) {
    return tt_spawn_card(w, &meshes, p, true, 5, 0);
  }
};

// Children for a panel, joined by commas without brackets: labels(2, "a") gives the labels a0 and
// a1, and n = 0 gives an empty text.
std::string labels(u32 n, const char* prefix) {
  std::string out;
  for (u32 i = 0; i < n; ++i)
    out += std::string(i ? "," : "") + "{\"type\":\"label\",\"text\":\"" + prefix + std::to_string(i) + "\"}";
  return out;
}

TEST(TtScriptPanelHud, ScreenStackAndSeats) {
  PanelScene s;
  // Two screen panels of 3 and 2 nodes, one panel for nobody and one for seat 1 only.
  ASSERT_TRUE(s.commands(PanelScene::panel("a", "{\"target\":\"screen\",\"root\":{\"type\":\"column\",\"children\":[" +
                                                     labels(2, "a") + "]}}") +
                         "," + PanelScene::panel("nobody", "{\"target\":\"screen\",\"seats\":[],\"root\":{\"type\":\"text\",\"text\":\"never\"}}") +
                         "," + PanelScene::panel("b", "{\"target\":\"screen\",\"root\":{\"type\":\"row\",\"children\":[" +
                                                     labels(1, "b") + "]}}") +
                         "," + PanelScene::panel("west", "{\"target\":\"screen\",\"seats\":[1],\"root\":{\"type\":\"text\",\"text\":\"w\"}}")));
  // Panels are stored whether or not a seat can see them. Their order gives the ids below: a is 0,
  // nobody 1, b 2 and west 3.
  ASSERT_EQ(s.b->panel_count, 4u);
  tt_table_turns(s.w)->view_seat = 0;
  s.frame();
  UIElementData a = s.element(ui_idi("TableScriptHud", 0)), b = s.element(ui_idi("TableScriptHud", 2));
  ASSERT_TRUE(a.found && b.found);
  EXPECT_FLOAT_EQ(a.box.y + a.box.height, 720.0f - 52.0f);
  // Panel a has 3 nodes (the column and two labels) and takes 3 * 37 + 8 = 119 pixels, so the next
  // shown panel ends 52 + 119 = 171 above the bottom.
  EXPECT_FLOAT_EQ(b.box.y + b.box.height, 720.0f - 171.0f);
  EXPECT_FLOAT_EQ(a.box.x + a.box.width, 1280.0f - 16.0f);
  EXPECT_EQ(s.text(ui_idi("TableScriptHud", 0)), "a0|a1");
  EXPECT_FALSE(s.drawn(ui_idi("TableScriptHud", 1))) << "\"seats\": [] is stored and never shown";
  EXPECT_FALSE(s.drawn(ui_idi("TableScriptHud", 3))) << "seat 1's panel is not shown to seat 0";
  // Seat 1 sees its own panel; the stack skips the hidden ones.
  tt_table_turns(s.w)->view_seat = 1;
  s.frame();
  UIElementData west = s.element(ui_idi("TableScriptHud", 3));
  ASSERT_TRUE(west.found);
  EXPECT_EQ(s.text(ui_idi("TableScriptHud", 3)), "w");
  // Panel b's 2 nodes add 2 * 37 + 8 = 82, so west ends 253 above the bottom, at y = 467. The
  // panel for nobody adds nothing.
  EXPECT_FLOAT_EQ(west.box.y + west.box.height, 720.0f - (171.0f + 2 * 37 + 8));
  // Hidden table panels hide the script's panels too; removing the first closes the gap.
  tt_table_hud(s.w)->hide_panels = 1;
  s.frame();
  EXPECT_FALSE(s.drawn(ui_idi("TableScriptHud", 0)));
  tt_table_hud(s.w)->hide_panels = 0;
  tt_table_turns(s.w)->view_seat = 0;
  ASSERT_TRUE(s.commands("{\"type\":\"ui.removePanel\",\"panelId\":\"a\"}"));
  s.frame();
  // Removal moves the later panels down one index: nobody becomes 0 and b goes from 2 to 1, so b
  // is looked up under its new id.
  UIElementData moved = s.element(ui_idi("TableScriptHud", 1));
  ASSERT_TRUE(moved.found);
  EXPECT_EQ(s.text(ui_idi("TableScriptHud", 1)), "b0");
  EXPECT_FLOAT_EQ(moved.box.y + moved.box.height, 720.0f - 52.0f);
}

TEST(TtScriptPanelHud, PiecePanelsFollowTheirPiece) {
  PanelScene s;
  u64 card = s.card_at(v3{0.1f, 0.0f, 0.05f});
  ASSERT_NE(card, 0u);
  // A panel's target is the piece_id, not the entity handle that card_at returns.
  u64 id = s.piece(card)->piece_id;
  ASSERT_TRUE(s.commands(PanelScene::panel("tag", "{\"target\":" + std::to_string(id) +
                                                       ",\"root\":{\"type\":\"label\",\"text\":\"Gold\"}}")));
  s.frame();
  UIElementData e = s.element(ui_idi("TableScriptHud", 0));
  ASSERT_TRUE(e.found);
  const WorldTransform* t = (const WorldTransform*)ecs_get(
      s.w, card, ecs_component_register(s.w, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform"));
  f32 at[2];
  // The anchor lies 0.032 plus the card's full height above its position. The panel is centred on
  // that point and its bottom edge rests there; the tolerance of 0.51 leaves room for rounding to
  // whole pixels.
  camera_world_to_screen(&s.cam.view_proj, v3{t->position.x, t->position.y + 0.032f + 2 * s.piece(card)->half_height, t->position.z},
                         1280, 720, at);
  EXPECT_NEAR(e.box.x + e.box.width / 2, at[0], 0.51f);
  EXPECT_NEAR(e.box.y + e.box.height, at[1], 0.51f);
  EXPECT_NE(s.command(ui_idi("TableScriptHud", 0), UI_RENDER_COMMAND_RECTANGLE), nullptr) << "a piece panel has its box";
  EXPECT_EQ(s.text(ui_idi("TableScriptHud", 0)), "Gold");
  // In seat 2's hand: seat 0 does not see the panel, seat 2 does.
  s.piece(card)->hand = 3;
  // The hand field holds the seat plus one, so 3 means seat 2.
  s.frame();
  EXPECT_FALSE(s.drawn(ui_idi("TableScriptHud", 0)));
  tt_table_turns(s.w)->view_seat = 2;
  s.frame();
  EXPECT_TRUE(s.drawn(ui_idi("TableScriptHud", 0)));
  // A hidden or destroyed piece keeps its stored panel undrawn.
  s.piece(card)->hidden = 1;
  // The view is still seat 2's, which saw the panel a moment ago, so it is the hidden flag that
  // takes it away.
  s.frame();
  EXPECT_FALSE(s.drawn(ui_idi("TableScriptHud", 0)));
  ecs_entity_destroy(s.w, card);
  // The stored panel now names a piece_id that no piece has; drawing has to cope with that, and
  // the panel count stays 1.
  s.frame();
  EXPECT_FALSE(s.drawn(ui_idi("TableScriptHud", 0)));
  EXPECT_EQ(s.b->panel_count, 1u);
}

TEST(TtScriptPanelHud, ButtonPressQueuesUiClickEvenWithTheBridgeOff) {
  PanelScene s;
  // The C++ literal yields p\"1, which JSON reads as p"1. The queued event must escape the quote
  // again, or the host would get broken JSON.
  ASSERT_TRUE(s.commands(PanelScene::panel("p\\\"1", "{\"target\":\"screen\",\"root\":{\"type\":\"row\",\"children\":["
                                                      "{\"type\":\"text\",\"text\":\"Dice\"},"
                                                      "{\"type\":\"button\",\"text\":\"Roll all\",\"id\":\"roll\"}]}}")));
  s.frame();
  // The button id is made of the panel's index and the place among the root's children: the text
  // is 0, so the button is 1.
  EXPECT_EQ(s.text(ui_id("TtScriptBtn0_1")), "Roll all");
  // Set before the click, because the event reports the viewing seat as the one that pressed.
  tt_table_turns(s.w)->view_seat = 3;
  s.click(ui_id("TtScriptBtn0_1"));
  EXPECT_STREQ(s.b->event_queue, "{\"type\":\"uiClick\",\"panelId\":\"p\\\"1\",\"controlId\":\"roll\",\"seat\":3}");
}

// The prompt for a downloaded table's script: its name and 12 digits of its digest, and the answer
// the pressed button gives; a runtime that cannot confine the script leaves only "Don't run".
TEST(TtScriptPanelHud, ConsentPromptAnswers) {
  PanelScene s;
  TtScriptConsentAnswer answer = TT_SCRIPT_CONSENT_UNKNOWN;
  // Replaces the panel HUD with the prompt. The lambda keeps the last real answer, so a later
  // frame that returns UNKNOWN does not wipe it.
  s.draw = [&] {
    TtScriptConsentAnswer a = tt_script_consent_prompt(&s.kit, &s.in, 1280, 720);
    if (a != TT_SCRIPT_CONSENT_UNKNOWN) answer = a;
  };
  s.frame();
  EXPECT_FALSE(s.drawn(ui_id("ScriptConsent")));  // nothing waits: nothing drawn
  TtScriptConsent* c = tt_script_consent_ensure(s.w);
  string64_set(&c->name, "scripts/main.js");
  // The digest is filled by hand, so its length is set beside the 64 characters copied below.
  c->digest.len = 64;
  strcpy(c->digest.value, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
  // Set once the name and digest are in place; this flag is what makes the prompt appear.
  c->pending = 1;
  char line[256];
  tt_script_consent_title(c, line, sizeof(line));
  // The title drops the folder: scripts/main.js becomes main.js.
  EXPECT_STREQ(line, "Run this table's script main.js?");
  tt_script_consent_detail(c, line, sizeof(line));
  EXPECT_EQ(std::string(line).find("SHA-256 0123456789ab."), 0u) << line;
  s.frame();
  EXPECT_TRUE(s.drawn(ui_id("ScriptConsent")));
  EXPECT_EQ(s.text(ui_id("BtnScriptConsentRun")), "Run script");
  EXPECT_EQ(s.text(ui_id("BtnScriptConsentSkip")), "Don't run");
  s.click(ui_id("BtnScriptConsentRun"));
  EXPECT_EQ(answer, TT_SCRIPT_CONSENT_RUN);
  answer = TT_SCRIPT_CONSENT_UNKNOWN;
  // The prompt is still up after the first answer, since nothing here clears pending; reporting an
  // answer does not close it.
  s.click(ui_id("BtnScriptConsentSkip"));
  EXPECT_EQ(answer, TT_SCRIPT_CONSENT_SKIP);
  // Node 18: the prompt says why and offers no way to run it.
  c->runtime_refused = 1;
  c->node_major = 18;
  tt_script_consent_detail(c, line, sizeof(line));
  EXPECT_NE(std::string(line).find("Node 18 cannot keep a table's script from your files"), std::string::npos) << line;
  s.frame();
  EXPECT_FALSE(s.drawn(ui_id("BtnScriptConsentRun")));
  EXPECT_EQ(s.text(ui_id("BtnScriptConsentSkip")), "Don't run");
}

// The real host: the script answers a click on its own panel with a chat line.
TEST(TtScriptPanelHud, ClickReachesTheHostAsUiClick) {
  PanelScene s;
  tt_tools_init(s.w, "/tmp");
  const char* src = getenv("QX_SOURCE_DIR");
  std::string host = std::string(src ? src : ".") + "/scripting/host/index.js";
  char dir[] = "/tmp/tt_script_panelXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string script = std::string(dir) + "/click.js";
  FILE* f = fopen(script.c_str(), "wb");
  fputs("table.on('load', () => table.setPanel('main', {target: 'screen', root: {type: 'column', children: ["
        "{type: 'button', text: 'Go', id: 'go'}]}}));\n"
        "table.on('uiClick', (e) => table.sendChat('clicked ' + e.panelId + '/' + e.controlId + ' by ' + e.seat));\n",
        f);
  fclose(f);
  // Set before the script path, so that the script is run by the host from the source tree.
  strcpy(s.b->host_file, host.c_str());
  ASSERT_TRUE(tt_script_set_path(s.b, script.c_str()));
  // One turn of the game loop with the table's clock standing still. The update comes before the
  // frame, so a panel that has just arrived is drawn in the same step.
  auto step = [&] {
    TableClock* c = tt_table_clock(s.w);
    c->dt = 0.0f;
    c->frames += 1;
    s.ctx.time += 0.01f;
    tt_script_update(&s.ctx);
    s.frame();
  };
  bool shown = false;
  // The host answers in its own time, so the loop polls: up to 2000 steps with 5 ms between them,
  // at least 10 seconds before giving up.
  for (int i = 0; i < 2000 && !shown; ++i, usleep(5000)) {
    step();
    shown = s.drawn(ui_id("TtScriptBtn0_0"));
  }
  ASSERT_TRUE(shown) << "the host's panel arrives";
  // The press only queues the event; the steps below carry it to the host and bring the chat line
  // back.
  s.click(ui_id("TtScriptBtn0_0"));
  TtToolsState* t = tt_tools_state(s.w);
  bool chatted = false;
  for (int i = 0; i < 2000 && !chatted; ++i, usleep(5000)) {
    step();
    chatted = t->chat_count > 0;
  }
  ASSERT_TRUE(chatted);
  EXPECT_STREQ(t->chat_lines[t->chat_count - 1].name.value, "Script");
  EXPECT_STREQ(t->chat_lines[t->chat_count - 1].text.value, "clicked main/go by 0");
  // Released while the scene's world still exists; t is not used after this.
  tt_tools_release(s.w);
  std::string rm = std::string("rm -rf ") + dir;
  (void)!system(rm.c_str());
}

}  // namespace
