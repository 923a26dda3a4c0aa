// The script commands with their failing checks, sent once by a script in the real host and once
// as the embedding editor's script frames (the game's host-message handler): each command succeeds
// or fails alike, and both tables end the same.
#include "scripts_fixture.h"

#include "engine/rendering/renderer_child.h"
#include "tabletop/app/tt_app.h"
#include "tabletop/meshes/tt_meshes.h"
#include "tabletop/tt_bags.h"

#include <math.h>
#include <stdlib.h>
#include <vector>

namespace {

// The same small table in any world: a counter, a die, a face-down and a face-up card, a deck, a bag
// of two tagged tokens and a spare counter to destroy. Returns the pieces' ids.
struct Ids {
  std::string counter, die, down, up, deck, bag, spare;
};

Ids build_table(ScriptTable& t) {
  tt_table_hud(t.w)->rng = 0x5eed1234u;
  TableTurns* turns = tt_table_turns(t.w);
  turns->view_seat = 0;
  turns->turn_seat = 3;
  turns->round = 2;
  Ids ids;
  auto id = [&](u64 e) { return std::to_string(t.piece_id_of(e)); };
  ids.counter = id(tt_spawn_counter(t.w, &t.meshes, v3{0, 0.1f, 0}, 0, "C"));
  ids.die = id(tt_spawn_die(t.w, &t.meshes, v3{0.2f, 0.1f, 0}, 6, 0, "D"));
  u64 down = tt_spawn_card(t.w, &t.meshes, v3{0.4f, 0.1f, 0}, true, 5, 0);
  t.piece(down)->face_up = 0;
  ids.down = id(down);
  ids.up = id(tt_spawn_card(t.w, &t.meshes, v3{0.6f, 0.1f, 0}, true, 6, 0));
  ids.deck = id(tt_spawn_standard_deck(t.w, &t.meshes, v3{-0.3f, 0.1f, 0}, nullptr, 0, 0, "Deck"));
  PieceBagItem items[2] = {};
  items[0].origin_id = 900;
  items[0].kind = 4;
  string64_set(&items[0].tags, "red,big");
  items[1].origin_id = 901;
  items[1].kind = 4;
  string64_set(&items[1].tags, "blue");
  ids.bag = id(tt_spawn_bag(t.w, &t.meshes, v3{-0.3f, 0.1f, 0.3f}, 13, "Bag", false, items, 2));
  ids.spare = id(tt_spawn_counter(t.w, &t.meshes, v3{0.3f, 0.1f, 0.3f}, 1, "Spare"));
  return ids;
}

struct Case {
  std::string commands;  // one frame's commands (a JSON array's inside)
  bool ok;
};

std::vector<Case> cases_for(const Ids& i) {
  const std::string pos = "\"pos\":{\"x\":0.1,\"y\":0.5,\"z\":-0.2}";
  std::string timers;
  for (int n = 0; n < 16; ++n) timers += std::string(n ? "," : "") + "{\"type\":\"setTimer\",\"timerId\":\"t" + std::to_string(n) + "\",\"delayMs\":500}";
  std::string nodes;
  for (int n = 0; n < 24; ++n) nodes += std::string(n ? "," : "") + "{\"type\":\"label\",\"text\":\"L\"}";
  return {
      {"{\"type\":\"ui.setPanel\",\"panelId\":\"p\",\"panel\":{\"target\":\"screen\",\"root\":{\"type\":\"column\",\"children\":[{\"type\":\"button\",\"text\":\"Go\",\"id\":\"go\"}]}}}", true},
      {"{\"type\":\"ui.setPanel\",\"panelId\":\"q\",\"panel\":{\"target\":\"screen\",\"root\":{\"type\":\"column\",\"children\":[" + nodes + "]}}}", false},
      {"{\"type\":\"ui.setPanel\",\"panelId\":\"r\",\"panel\":{\"target\":" + i.die + ",\"seats\":[],\"root\":{\"type\":\"text\",\"text\":\"T\"}}}", true},
      {"{\"type\":\"ui.removePanel\",\"panelId\":\"\"}", false},
      {"{\"type\":\"ui.removePanel\",\"panelId\":\"r\"}", true},
      {"{\"type\":\"setName\",\"pieceId\":" + i.counter + ",\"name\":\"Named\",\"seat\":4}", true},
      {"{\"type\":\"setName\",\"pieceId\":424242,\"name\":\"N\"}", false},
      {"{\"type\":\"setNotes\",\"pieceId\":" + i.counter + ",\"notes\":\"a note\"}", true},
      {"{\"type\":\"setNotes\",\"pieceId\":" + i.counter + ",\"notes\":7}", false},
      {"{\"type\":\"setTags\",\"pieceId\":" + i.counter + ",\"tags\":[\"" + std::string(62, 'a') + "\"]}", true},
      {"{\"type\":\"setTags\",\"pieceId\":" + i.counter + ",\"tags\":[\"" + std::string(63, 'b') + "\"]}", false},
      {"{\"type\":\"setScale\",\"pieceId\":" + i.counter + ",\"scale\":2}", true},
      {"{\"type\":\"setScale\",\"pieceId\":" + i.counter + ",\"scale\":4.5}", false},
      {"{\"type\":\"rollDie\",\"pieceId\":" + i.counter + "}", false},
      {"{\"type\":\"sendChat\",\"message\":\"hello\",\"seat\":2}", true},
      {"{\"type\":\"sendChat\",\"message\":\"hello\",\"seat\":4}", false},
      {timers, true},
      {"{\"type\":\"setTimer\",\"timerId\":\"t3\",\"delayMs\":250,\"repeat\":true}", true},
      {"{\"type\":\"setTimer\",\"timerId\":\"t16\",\"delayMs\":500}", false},
      {"{\"type\":\"clearTimer\",\"timerId\":\"t2\"}", true},
      {"{\"type\":\"clearTimer\",\"timerId\":\"\"}", false},
      {"{\"type\":\"createZone\",\"kind\":\"layout\"," + pos + ",\"size\":{\"x\":0.5,\"z\":0.5},\"seat\":1}", true},
      {"{\"type\":\"createZone\"," + pos + ",\"size\":{\"x\":0.5,\"z\":0.5},\"seat\":4}", false},
      {"{\"type\":\"createZone\"," + pos + ",\"size\":{\"x\":3,\"z\":0.5}}", false},
      {"{\"type\":\"randomizeZone\"}", true},
      {"{\"type\":\"randomizeZone\",\"zoneId\":16}", false},
      {"{\"type\":\"spawn\",\"kind\":\"token\"," + pos + ",\"tags\":[\"x\"],\"scale\":{\"x\":2,\"y\":2,\"z\":2}}", true},
      {"{\"type\":\"spawn\",\"kind\":\"token\"," + pos + ",\"scale\":{\"x\":2,\"y\":2,\"z\":3}}", false},
      {"{\"type\":\"spawn\",\"kind\":\"token\"," + pos + ",\"scale\":{\"x\":0.1,\"y\":0.1,\"z\":0.1}}", false},
      {"{\"type\":\"spawn\",\"kind\":\"token\",\"pos\":{\"x\":0,\"y\":0,\"z\":101}}", false},
      // (The face-up card: nothing else moves it, while the host's side holds it at the move's start.)
      {"{\"type\":\"moveSmooth\",\"pieceId\":" + i.up + "," + pos + ",\"durationMs\":400}", true},
      {"{\"type\":\"moveSmooth\",\"pieceId\":" + i.counter + "," + pos + ",\"rot\":{\"x\":0,\"y\":0,\"z\":0,\"w\":0.9}}", false},
      {"{\"type\":\"bagTake\",\"bagId\":" + i.bag + ",\"tag\":\"big\"," + pos + "}", true},
      {"{\"type\":\"bagTake\",\"bagId\":" + i.bag + ",\"tag\":\"green\"," + pos + "}", false},
      {"{\"type\":\"bagTake\",\"bagId\":" + i.counter + "," + pos + "}", false},
      {"{\"type\":\"destroy\",\"pieceId\":" + i.spare + "}", true},
      {"{\"type\":\"destroy\",\"pieceId\":" + i.spare + "}", false},
      {"{\"type\":\"flip\",\"pieceId\":" + i.counter + "}", true},
      {"{\"type\":\"flip\",\"pieceId\":" + i.counter + ",\"seat\":4}", false},
      {"{\"type\":\"setState\",\"pieceId\":" + i.down + ",\"index\":1}", true},
      {"{\"type\":\"setState\",\"pieceId\":" + i.up + ",\"index\":1}", true},
      {"{\"type\":\"setState\",\"pieceId\":" + i.up + ",\"index\":2}", false},
      // Without a renderer no piece has a material to tint: the command fails (the pictures' test
      // tints through the piece's own material).
      {"{\"type\":\"setTint\",\"pieceId\":" + i.die + ",\"rgba\":[1,0.5,0,1]}", false},
      {"{\"type\":\"setTint\",\"pieceId\":" + i.die + ",\"rgba\":[1,0.5,0]}", false},
      {"{\"type\":\"setTint\",\"pieceId\":" + i.die + ",\"rgba\":[1,1.5,0,1]}", false},
      {"{\"type\":\"broadcast\",\"message\":\"to seat two\",\"seat\":2}", true},
      {"{\"type\":\"broadcast\",\"message\":\"to nobody\",\"seat\":4}", false},
      {"{\"type\":\"setTurn\"}", false},
      {"{\"type\":\"setTurn\",\"seat\":0}", true},
      {"{\"type\":\"setLocked\",\"pieceId\":" + i.die + ",\"locked\":true}", true},
      {"{\"type\":\"setLocked\",\"pieceId\":" + i.die + ",\"locked\":1}", false},
      {"{\"type\":\"deckShuffle\",\"deckId\":" + i.deck + "}", true},
      {"{\"type\":\"deckShuffle\",\"deckId\":" + i.counter + "}", false},
      {"{\"type\":\"deckDeal\",\"deckId\":" + i.deck + ",\"count\":0}", false},
      {"{\"type\":\"deckDeal\",\"deckId\":" + i.deck + ",\"count\":128,\"seat\":1}", true},
      {"{\"type\":\"rollDie\",\"pieceId\":" + i.die + "}", true},
      {"{\"type\":\"nope\"}", false},
  };
}

const char kFailed[] = "Invalid or unsupported script command";

// What both tables must agree on afterwards: the document (without the saved state, which only the
// script keeps), the bridge's timers and panels, the turn and the hud's last message.
std::string outcome(ScriptTable& t) {
  t.b->saved_state[0] = 0;
  Arena* temp = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, temp);
  Allocator alloc;
  arena_allocator(&alloc, temp);
  String doc = tt_table_write_json(t.w, &t.query, &alloc);
  std::string out(doc.value, doc.len);
  temp_scope_end(&scope);
  for (u32 i = 0; i < t.b->timer_count; ++i)
    out += std::string("\ntimer ") + t.b->timers[i].id.value + " " + std::to_string(t.b->timers[i].period) + " " +
           std::to_string(t.b->timers[i].repeat) + " " + std::to_string(t.b->timers[i].active);
  for (u32 i = 0; i < t.b->panel_count; ++i)
    out += std::string("\npanel ") + t.b->panels[i].id.value + " " + std::to_string(t.b->panels[i].node_count);
  const TableTurns* turns = tt_table_turns(t.w);
  out += "\nturn " + std::to_string(turns->turn_seat) + " round " + std::to_string(turns->round);
  return out;
}

// Where two texts first differ, with some text around it ("" when they are equal).
std::string first_difference(const std::string& a, const std::string& b) {
  size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  if (at == a.size() && at == b.size()) return "";
  size_t from = at > 80 ? at - 80 : 0;
  return "at " + std::to_string(at) + ":\n  " + a.substr(from, 160) + "\n  " + b.substr(from, 160);
}

TEST(TtScriptCommandPaths, TheHostAndTheEditorRunEveryCommandAlike) {
  // The host: the script sends the next frame's commands whenever the test posts "next" to the
  // chat, and counts them in its saved state so that the test knows when they ran.
  ScriptTable host;
  const Ids ids = build_table(host);
  const std::vector<Case> cases = cases_for(ids);
  std::string list;
  for (const Case& c : cases) list += (list.empty() ? "[" : ",[") + c.commands + "]";
  host.run_script("const frames = [" + list + "];\nlet k = 0;\n"
                  "table.on('chat', (e) => {\n"
                  "  if (e.text !== 'next' || k >= frames.length) return;\n"
                  "  for (const c of frames[k]) table.command(c);\n"
                  "  table.setSaved(String(++k));\n"
                  "});\n");
  // Time stands still (the frames' step is 0): timers and smooth moves keep their state as on the
  // editor's side, where no host runs them.
  ASSERT_TRUE(host.frames_until([&] { return host.b->frames_sent >= 1 && host.b->last_command_frame >= 1; }));
  std::vector<bool> by_host;
  for (size_t k = 0; k < cases.size(); ++k) {
    memset(&tt_table_hud(host.w)->toast, 0, sizeof(String64Bytes));
    tt_script_queue_chat(host.w, 0, nullptr, "next");
    const std::string want = std::to_string(k + 1);
    ASSERT_TRUE(host.frames_until([&] { return want == host.b->saved_state; })) << "case " << k;
    by_host.push_back(strcmp(host.toast(), kFailed) != 0);
  }

  // The editor: each case as one script-frame host message, prefix included.
  ScriptTable editor;
  EXPECT_EQ(build_table(editor).bag, ids.bag);  // the same ids
  TtAppState* app = (TtAppState*)calloc(1, tt_app_state_size());
  app->world = editor.w;
  app->meshes = editor.meshes;
  app->piece_query = &editor.query;
  auto send = [&](const std::string& payload) {
    std::string data(4, '\0');
    u32 n = (u32)payload.size();
    memcpy(&data[0], &n, 4);
    data += payload;
    u32 version = 1;
    QxHostMessage m = {25, &version, data.data(), (u32)data.size()};
    memset(&tt_table_hud(editor.w)->toast, 0, sizeof(String64Bytes));
    tt_host_on_script_frame(app, &m);
  };
  std::vector<bool> by_editor;
  for (const Case& c : cases) {
    editor.b->frames_sent += 1;
    tt_table_clock(editor.w)->frames += 1;
    send("{\"version\":1,\"frame\":" + std::to_string(editor.b->frames_sent) + ",\"commands\":[" + c.commands + "]}");
    by_editor.push_back(strcmp(editor.toast(), kFailed) != 0);
  }
  for (size_t k = 0; k < cases.size(); ++k) {
    EXPECT_EQ(by_host[k], cases[k].ok) << "host: " << cases[k].commands.substr(0, 160);
    EXPECT_EQ(by_editor[k], cases[k].ok) << "editor: " << cases[k].commands.substr(0, 160);
  }
  EXPECT_EQ(first_difference(outcome(host), outcome(editor)), "");
  // A message whose length word is not the data's length minus 4, or of another version, is refused.
  const std::string payload = "{\"version\":1,\"frame\":1,\"commands\":[]}";
  struct Bad {
    u32 length_word, version;
  } bad[] = {{(u32)payload.size() + 1, 1}, {(u32)payload.size() - 1, 1}, {(u32)payload.size(), 2}};
  for (const Bad& b : bad) {
    std::string data = std::string(4, '\0') + payload;
    memcpy(&data[0], &b.length_word, 4);
    QxHostMessage m = {25, &b.version, data.data(), (u32)data.size()};
    memset(&tt_table_hud(editor.w)->toast, 0, sizeof(String64Bytes));
    tt_host_on_script_frame(app, &m);
    EXPECT_STREQ(editor.toast(), "Invalid script frame") << b.length_word << " " << b.version;
  }
  free(app);
}

// setTint on lavapipe: the first tint gives the piece a material of its own (its submesh instance
// then uses it), a later tint changes that material again, and the shared material keeps its colour.
TEST(TtScriptCommandPaths, SetTintTintsThroughThePiecesOwnMaterial) {
  int fails = renderer_child([] {
    LaneGroup group{};
    ThreadContext ctx;
    tctx_create(&ctx, 0, 1, &group, nullptr, MB(64), KB(64));
    tctx_set_current(&ctx);
    RendererInitDesc rd = {};
    rd.output_width = 32, rd.output_height = 32;
    RendererState* r = renderer_init(&rd);
    EcsWorld* w = ecs_world_create();
    EcsRigidBodyWorldDesc d = erb_test::world_desc();
    ecs_rigidbody_init(w, &d);
    ecs_renderer_register_resources(w, r, 0);
    tt_table_singletons_init(w, nullptr, nullptr);
    TtMeshes meshes;
    memset(&meshes, 0, sizeof(meshes));
    tt_meshes_init(&meshes, w);
    tt_assets_init(&meshes, r, w);
    const EcsTerm terms[2] = {EcsIn(TablePiece), EcsIn(WorldTransform)};
    EcsQuery query;
    memset(&query, 0, sizeof(query));
    ecs_query_init(&query, w, terms, 2);
    TableScriptBridge* b = tt_script_init(w);
    TtScriptCtx sc = {w, &meshes, &query, 0.0f};
    u64 e = tt_spawn_coin(w, &meshes, v3{0, 0.1f, 0}, 13, "c");
    std::string id = std::to_string(((TablePiece*)ecs_get(w, e, tt_table_piece_id(w)))->piece_id);
    auto tint = [&](const char* rgba) {
      b->frames_sent += 1;
      tt_table_clock(w)->frames += 1;
      memset(&tt_table_hud(w)->toast, 0, sizeof(String64Bytes));
      std::string payload = "{\"version\":1,\"frame\":" + std::to_string(b->frames_sent) +
                            ",\"commands\":[{\"type\":\"setTint\",\"pieceId\":" + id + ",\"rgba\":" + rgba + "}]}";
      Allocator alloc;
      arena_allocator(&alloc, tctx_scratch_arena(nullptr));
      return tt_script_read_commands(&sc, String{payload.data(), (u32)payload.size()}, &alloc) &&
             strcmp(tt_table_hud(w)->toast.value, "Invalid or unsupported script command") != 0;
    };
    u64 inst_id = ecs_component_register(w, sizeof(EcsSubMeshInstance), alignof(EcsSubMeshInstance), "EcsSubMeshInstance");
    u64 own_id = ecs_component_register(w, sizeof(EcsMaterialInstance), alignof(EcsMaterialInstance), "EcsMaterialInstance");
    u64 instance = ((const EcsSubMeshInstance*)ecs_get(w, e, inst_id))->instance;
    u64 shared = renderer_submesh_instance_get_material(r, instance);
    auto color = [&](u64 m, f32 out[4]) {
      const RendererMaterial* data = nullptr;
      const MaterialProperty* p = nullptr;
      bool found = material_find_property(r, m, "color", &data, &p);
      for (u32 i = 0; i < 4; ++i) out[i] = found ? p->value.v4[i] : -1;
    };
    f32 before[4], c[4];
    color(shared, before);
    CK(tint("[1,0.5,0,1]"));
    const EcsMaterialInstance* own = (const EcsMaterialInstance*)ecs_get(w, e, own_id);
    CK(own != nullptr);
    u64 mine = own ? own->material : 0;
    CK(mine != shared && renderer_submesh_instance_get_material(r, instance) == mine);
    color(mine, c);
    CK(c[0] == 1 && fabsf(c[1] - 128 / 255.0f) < 1e-6f && c[2] == 0 && c[3] == 1);
    CK(!tint("[1,0.5,0]"));
    CK(tint("[0,0,1,0.5]"));
    CK(((const EcsMaterialInstance*)ecs_get(w, e, own_id))->material == mine);
    color(mine, c);
    CK(c[0] == 0 && c[1] == 0 && c[2] == 1 && fabsf(c[3] - 128 / 255.0f) < 1e-6f);
    f32 after[4];
    color(shared, after);
    CK(memcmp(before, after, sizeof(before)) == 0);
    tt_script_stop_host(b, 0);
    ecs_rigidbody_destroy(w);
    ecs_world_destroy(w);
  });
  EXPECT_EQ(fails, 0);
}

}  // namespace
