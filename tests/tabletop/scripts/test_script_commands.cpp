// The reader of command frames and the commands and panels a script sends, run as host answers
// and as the editor's script frames.
#include "scripts_fixture.h"
#include "os/core/os_log.h"

#include <vector>

namespace {

// Runs JSON through a ScriptTable along two routes: `read` takes a whole command frame, `command`
// a single command. Each returns whether its input was accepted, and the tests then look at what
// it left in the script state, the pieces, the zones or the toast. A frame is taken only if its
// number is above `last_command_frame` and not above `frames_sent`, so tests that call `read`
// raise `frames_sent` by hand first. Commands name a piece by its piece id, not its entity, which
// is why entities pass through this helper before they go into the JSON.
std::string sid(ScriptTable& t, u64 e) { return std::to_string(t.piece_id_of(e)); }

TEST(TtScriptReader, FramesOutOfTheWindowOrMalformedAreDroppedWhole) {
  ScriptTable t;
  t.b->frames_sent = 5;
  t.b->last_command_frame = 2;
  // The reset stores the state that the dropped frames must not replace. The two counters are set
  // again after it, so the window is frames 3 to 5 whatever the reset does to them.
  tt_script_reset(t.w, "old");
  t.b->frames_sent = 5;
  t.b->last_command_frame = 2;
  // Apart from the two window cases, the object entries use frame 3, which is inside the window,
  // so only their own defect can get them dropped. Where an entry carries "saved", a partly
  // applied frame would show as "x".
  const char* dropped[] = {
      "{\"version\":1,\"frame\":2,\"commands\":[],\"saved\":[\"x\"]}",    // already answered
      "{\"version\":1,\"frame\":6,\"commands\":[],\"saved\":[\"x\"]}",    // not sent yet
      "{\"version\":1.5,\"frame\":3,\"commands\":[],\"saved\":[\"x\"]}",
      "{\"version\":\"1\",\"frame\":3,\"commands\":[],\"saved\":[\"x\"]}",
      "{\"version\":1,\"frame\":3.5,\"commands\":[],\"saved\":[\"x\"]}",
      "{\"version\":1,\"frame\":3,\"saved\":[\"x\"]}",                     // no commands
      "{\"version\":1,\"frame\":3,\"commands\":[]} x",                     // trailing text
      "[1,2]",
  };
  for (const char* p : dropped) {
    EXPECT_FALSE(t.read(p)) << p;
    EXPECT_STREQ(t.b->saved_state, "old") << p;
    // A dropped frame does not use up its number: frame 3 is still free for the well-formed frame
    // further down.
    EXPECT_EQ(t.b->last_command_frame, 2u) << p;
  }
  // The NUL is appended to the std::string so that its length includes it; inside the literal it
  // would end the text early. Unlike the trailing space accepted below, it makes the frame
  // malformed.
  std::string with_nul = std::string("{\"version\":1,\"frame\":3,\"commands\":[]}") + '\0';
  EXPECT_FALSE(t.read(with_nul));
  // A bare "saved" string leaves the state; the frame itself is taken.
  EXPECT_TRUE(t.read("{\"version\":1,\"frame\":3,\"commands\":[],\"saved\":\"text\"} "));
  EXPECT_STREQ(t.b->saved_state, "old");
  // Frame 3 was taken just above, so the next one has to be 4. The first string of the "saved"
  // array becomes the state, and an entry of "errors" reaches the player as a toast.
  EXPECT_TRUE(t.read("{\"version\":1,\"frame\":4,\"commands\":[],\"saved\":[\"new\"],\"errors\":[\"Oops\"]}"));
  EXPECT_STREQ(t.b->saved_state, "new");
  EXPECT_STREQ(t.toast(), "Oops");
}

TEST(TtScriptReader, CommandBudgetOf256PerGameFrame) {
  ScriptTable t;
  t.b->frames_sent = 2;
  std::string cmds;
  // Clearing a timer that was never set still counts against the budget, so 200 of these use 200
  // of the 256 without needing any timers.
  for (int i = 0; i < 200; ++i) cmds += std::string(i ? "," : "") + "{\"type\":\"clearTimer\",\"timerId\":\"c" + std::to_string(i) + "\"}";
  EXPECT_TRUE(t.read("{\"version\":1,\"frame\":1,\"commands\":[" + cmds + "]}"));
  EXPECT_FALSE(t.read("{\"version\":1,\"frame\":2,\"commands\":[" + cmds + "]}"));
  // 200 + 200 would be 400, so the second frame is refused as a whole. The count stays at 200,
  // which shows that no part of that frame was charged.
  EXPECT_EQ(t.b->budget_used, 200u);
  std::string many;
  for (int i = 0; i < 257; ++i) many += std::string(i ? "," : "") + "{}";
  t.b->frames_sent = 3;
  // Moving the game clock on one frame starts a fresh budget, so the refusal below comes from the
  // 257 commands alone and not from the 200 already used.
  tt_table_clock(t.w)->frames += 1;
  EXPECT_FALSE(t.read("{\"version\":1,\"frame\":3,\"commands\":[" + many + "]}"));  // over 256 in one frame
}

TEST(TtScriptReader, HugeArrayOfTinyValuesIsDroppedNotFatal) {
  ScriptTable t;
  t.b->frames_sent = 1;
  // Each element adds two bytes and the loop stops short of the limit: the finished text is at
  // most TT_SCRIPT_FRAME_MAX - 4 bytes. Its length is therefore allowed, and the number of values
  // is what gets it dropped.
  std::string p = "{\"version\":1,\"frame\":1,\"commands\":[],\"x\":[";
  while (p.size() < TT_SCRIPT_FRAME_MAX - 8) p += "0,";
  p += "0]}";
  EXPECT_FALSE(t.read(p));
  EXPECT_EQ(t.b->last_command_frame, 0u);
  EXPECT_TRUE(t.read("{\"version\":1,\"frame\":1,\"commands\":[]}"));
}

// A bad command does not sink its frame: `read` succeeds, the rename before it stays applied, and
// the unknown type only raises a toast. This differs from a malformed or over-budget frame, which
// is dropped whole.
TEST(TtScriptReader, EditorFramesShareTheReader) {
  ScriptTable t;
  u64 e = tt_spawn_counter(t.w, &t.meshes, v3{0, 0.1f, 0}, 0, "C");
  t.b->frames_sent = 1;
  EXPECT_TRUE(t.read("{\"version\":1,\"frame\":1,\"commands\":[{\"type\":\"setName\",\"pieceId\":" + sid(t, e) +
                     ",\"name\":\"From the editor\"},{\"type\":\"nope\"}]}"));
  EXPECT_STREQ(t.piece(e)->label.value, "From the editor");
  EXPECT_STREQ(t.toast(), "Invalid or unsupported script command");
}

// The cases share one table and run in order, so a later accepted command overwrites an earlier
// one and the checks after the loop depend on that order.
TEST(TtScriptCommands, TableOfChecks) {
  ScriptTable t;
  u64 counter = tt_spawn_counter(t.w, &t.meshes, v3{0, 0.1f, 0}, 0, "C");
  std::string c = sid(t, counter);
  std::string tag62(62, 'a'), tag63(63, 'a'), half(31, 'b');
  // One tag passes at 62 characters and fails at 63, yet two tags of 31 pass although they join to
  // 31 + 1 + 31 = 63. An out-of-range seat 4 is ignored by setName but refused by createZone and
  // flip.
  struct Case { std::string json; bool ok; } cases[] = {
      {"{\"type\":\"setTurn\"}", false},
      {"{\"type\":\"setName\",\"pieceId\":" + c + ",\"name\":\"N\",\"seat\":4}", true},
      {"{\"type\":\"createZone\",\"pos\":{\"x\":0,\"y\":0,\"z\":0},\"size\":{\"x\":1,\"z\":1},\"seat\":4}", false},
      {"{\"type\":\"createZone\",\"pos\":{\"x\":0,\"y\":0,\"z\":0},\"size\":{\"x\":1,\"z\":1},\"seat\":1}", true},
      {"{\"type\":\"createZone\",\"pos\":{\"x\":0,\"y\":0,\"z\":0},\"size\":{\"x\":3,\"z\":1}}", false},
      {"{\"type\":\"flip\",\"pieceId\":" + c + ",\"seat\":4}", false},
      {"{\"type\":\"setTags\",\"pieceId\":" + c + ",\"tags\":[\"" + tag62 + "\"]}", true},
      {"{\"type\":\"setTags\",\"pieceId\":" + c + ",\"tags\":[\"" + tag63 + "\"]}", false},
      {"{\"type\":\"setTags\",\"pieceId\":" + c + ",\"tags\":[\"" + half + "\",\"" + half + "\"]}", true},
      {"{\"type\":\"setTags\",\"pieceId\":" + c + ",\"tags\":[\"\"]}", false},
      {"{\"type\":\"setScale\",\"pieceId\":" + c + ",\"scale\":4.5}", false},
      {"{\"type\":\"setName\",\"pieceId\":99999,\"name\":\"N\"}", false},
      {"{\"type\":\"rollDie\",\"pieceId\":" + c + "}", false},
      {"{\"type\":\"spawn\",\"kind\":\"token\",\"pos\":{\"x\":0,\"y\":1,\"z\":0},\"scale\":{\"x\":2,\"y\":2,\"z\":3}}", false},
      {"{\"type\":\"spawn\",\"kind\":\"token\",\"pos\":{\"x\":0,\"y\":1,\"z\":0},\"scale\":{\"x\":0.1,\"y\":0.1,\"z\":0.1}}", false},
      {"{\"type\":\"spawn\",\"kind\":\"token\",\"pos\":{\"x\":0,\"y\":1,\"z\":101}}", false},
      {"{\"type\":\"spawn\",\"kind\":\"token\",\"pos\":{\"x\":0,\"y\":1,\"z\":0},\"tags\":[\"a,b\"]}", false},
      {"{\"type\":\"spawn\",\"kind\":\"dragon\",\"pos\":{\"x\":0,\"y\":1,\"z\":0}}", false},
      {"{\"type\":\"moveSmooth\",\"pieceId\":" + c + ",\"pos\":{\"x\":0,\"y\":1,\"z\":0},\"rot\":{\"x\":0,\"y\":0,\"z\":0,\"w\":0.9}}", false},
      {"{\"type\":\"moveSmooth\",\"pieceId\":" + c + ",\"pos\":{\"x\":0,\"y\":1,\"z\":0},\"durationMs\":60001}", false},
      {"{\"type\":\"setLocked\",\"pieceId\":" + c + ",\"locked\":1}", false},
      {"{\"type\":\"deckShuffle\",\"deckId\":" + c + "}", false},
      {"{\"type\":\"randomizeZone\",\"zoneId\":16}", false},
      {"{\"type\":\"ui.removePanel\",\"panelId\":\"none\"}", true},
      {"{\"type\":\"sendChat\",\"message\":\"hello\",\"seat\":2}", true},
  };
  for (const Case& k : cases) EXPECT_EQ(t.command(k.json), k.ok) << k.json;
  EXPECT_STREQ(t.piece(counter)->label.value, "N");
  // The empty tag came after the two halves and was refused, so the halves must still be there.
  EXPECT_STREQ(t.piece(counter)->card_tags.value, (half + "," + half).c_str());
  // The zone of width 3 came after the one for seat 1; as it was refused, the last zone is still
  // seat 1's.
  EXPECT_EQ(tt_table_zones(t.w)->zones[tt_table_zones(t.w)->zone_count - 1].seat, 1);
}

TEST(TtScriptCommands, TurnsTimersStatesBroadcastAndDeals) {
  ScriptTable t;
  t.b->enabled = 1;
  TableTurns* turns = tt_table_turns(t.w);
  // Going from seat 3 back to seat 0 starts a new round, so round 2 has to become 3, both in the
  // table and in the queued event.
  turns->turn_seat = 3;
  turns->round = 2;
  ASSERT_TRUE(t.command("{\"type\":\"setTurn\",\"seat\":0}"));
  EXPECT_EQ(turns->round, 3u);
  EXPECT_NE(strstr(t.b->event_queue, "{\"type\":\"turnChange\",\"seat\":0,\"round\":3}"), nullptr);
  for (int i = 0; i < 16; ++i)
    ASSERT_TRUE(t.command("{\"type\":\"setTimer\",\"timerId\":\"t" + std::to_string(i) + "\",\"delayMs\":10}"));
  // t0 to t15 fill all 16 timers. Setting t3 again reuses its own entry and succeeds, while t16
  // would be a seventeenth.
  EXPECT_TRUE(t.command("{\"type\":\"setTimer\",\"timerId\":\"t3\",\"delayMs\":20}"));
  EXPECT_FALSE(t.command("{\"type\":\"setTimer\",\"timerId\":\"t16\",\"delayMs\":10}"));
  // Cards: index 1 on a face-down card turns it over, on a face-up card does nothing, 2 fails.
  u64 deck = tt_spawn_standard_deck(t.w, &t.meshes, v3{0, 0.1f, 0}, nullptr, 0, 0, "Deck");
  u64 card = tt_deck_draw_card(t.w, &t.meshes, deck, v3{1, 0.1f, 0}, false);
  ASSERT_NE(card, 0u);
  std::string cid = sid(t, card);
  // Forced face down so that the turn is visible whichever way the draw left the card.
  t.piece(card)->face_up = 0;
  EXPECT_TRUE(t.command("{\"type\":\"setState\",\"pieceId\":" + cid + ",\"index\":1}"));
  EXPECT_EQ(t.piece(card)->face_up, 1u);
  EXPECT_TRUE(t.command("{\"type\":\"setState\",\"pieceId\":" + cid + ",\"index\":1}"));
  EXPECT_EQ(t.piece(card)->face_up, 1u);
  EXPECT_FALSE(t.command("{\"type\":\"setState\",\"pieceId\":" + cid + ",\"index\":2}"));
  // Broadcast to seat 2 shows nothing for the viewing seat 0; without a seat it shows.
  turns->view_seat = 0;
  EXPECT_TRUE(t.command("{\"type\":\"broadcast\",\"message\":\"to two\",\"seat\":2}"));
  // This holds only while nothing earlier in the test has raised a toast, so the hidden broadcast
  // has to come before the visible one.
  EXPECT_STREQ(t.toast(), "");
  EXPECT_TRUE(t.command("{\"type\":\"broadcast\",\"message\":\"to all\"}"));
  EXPECT_STREQ(t.toast(), "to all");
  // Dealing past the end: every card dealt into seat 1's hand, and success.
  u32 cards = ((CardStack*)ecs_get(t.w, deck, tt_card_stack_id(t.w)))->card_count;
  EXPECT_TRUE(t.command("{\"type\":\"deckDeal\",\"deckId\":" + sid(t, deck) + ",\"count\":128,\"seat\":1}"));
  // Dealing the last card destroys the deck entity, which is why its card count was read before
  // the deal.
  EXPECT_FALSE(ecs_is_alive(t.w, deck));
  // A piece's `hand` holds the seat plus one, so seat 1 appears as 2. The card drawn earlier is in
  // neither count, as it had left the deck before the cards were counted.
  u32 in_hand = 0;
  EcsIter it;
  ecs_query_iter(&it, &t.query);
  while (ecs_iter_next(&it))
    for (i32 i = 0; i < it.count; ++i) in_hand += t.piece(it.entities[i])->hand == 2 ? 1u : 0u;
  EXPECT_EQ(in_hand, cards);
}

TEST(TtScriptCommands, SpawnWithTagsDataAndScale) {
  ScriptTable t;
  ASSERT_TRUE(t.command("{\"type\":\"spawn\",\"kind\":\"token\",\"pos\":{\"x\":0.5,\"y\":1,\"z\":0},\"tags\":[\"red\",\"big\"],"
                        "\"scale\":{\"x\":2,\"y\":2,\"z\":2},\"data\":{\"stateCount\":4,\"stateIndex\":2}}"));
  // The command reports only success, so the new piece is found by query. It is the only piece on
  // this table, so the last match is the right one.
  u64 found = 0;
  EcsIter it;
  ecs_query_iter(&it, &t.query);
  while (ecs_iter_next(&it))
    for (i32 i = 0; i < it.count; ++i) found = it.entities[i];
  ASSERT_NE(found, 0u);
  EXPECT_STREQ(t.piece(found)->card_tags.value, "red,big");
  EXPECT_EQ(t.piece(found)->state_count, 4u);
  EXPECT_EQ(t.piece(found)->state_index, 2u);
  EXPECT_FLOAT_EQ(t.piece(found)->user_scale, 2.0f);
}

// ---- panels ------------------------------------------------------------------------------------------

std::string column_of(int buttons) {
  // The column is a node too: n buttons make n + 1 nodes, with button ids b0 to b(n - 1).
  std::string s = "{\"type\":\"column\",\"children\":[";
  for (int i = 0; i < buttons; ++i) s += std::string(i ? "," : "") + "{\"type\":\"button\",\"text\":\"B\",\"id\":\"b" + std::to_string(i) + "\"}";
  return s + "]}";
}

TEST(TtScriptPanels, NodeLimitSlotsSeatsAndTargets) {
  ScriptTable t;
  // `extra` is spliced in straight after the target, so it must be empty or begin with a comma.
  auto set = [&](const std::string& id, const std::string& extra, const std::string& root) {
    return t.command("{\"type\":\"ui.setPanel\",\"panelId\":\"" + id + "\",\"panel\":{\"target\":\"screen\"" + extra + ",\"root\":" + root + "}}");
  };
  EXPECT_TRUE(set("p0", "", column_of(23)));
  EXPECT_EQ(t.b->panels[0].node_count, 24u);
  // `end` is the index one past a node's subtree, so the root's covers all 24 nodes. `leaf_index`
  // counts leaves only, from 0: node 23 is the 23rd button and gets 22.
  EXPECT_EQ(t.b->panels[0].nodes[0].end, 24u);
  EXPECT_EQ(t.b->panels[0].nodes[23].leaf_index, 22u);
  EXPECT_FALSE(set("p0", "", column_of(24)));  // 25 nodes: refused, the stored panel stays
  EXPECT_EQ(t.b->panels[0].node_count, 24u);
  EXPECT_FALSE(set("bad", "", "{\"type\":\"button\",\"text\":\"B\",\"id\":\"\"}"));
  EXPECT_TRUE(set("p1", ",\"seats\":[]", "{\"type\":\"text\",\"text\":\"T\"}"));
  // An empty seat list is kept as an empty mask, not taken as a missing list. Seats 1 and 3 below
  // set bits 1 and 3: 2 + 8 = 0xA.
  EXPECT_EQ(t.b->panels[1].seats, 0u);
  EXPECT_FALSE(t.command("{\"type\":\"ui.setPanel\",\"panelId\":\"x\",\"panel\":{\"target\":424242,\"root\":{\"type\":\"text\",\"text\":\"T\"}}}"));
  // p2 to p7 join p0 and p1 to fill all eight slots.
  for (int i = 2; i < 8; ++i) EXPECT_TRUE(set("p" + std::to_string(i), ",\"seats\":[1,3]", "{\"type\":\"label\",\"text\":\"L\"}"));
  EXPECT_EQ(t.b->panels[2].seats, 0xAu);
  EXPECT_FALSE(set("p8", "", "{\"type\":\"label\",\"text\":\"L\"}"));  // the ninth id
  EXPECT_TRUE(set("p3", "", "{\"type\":\"label\",\"text\":\"again\"}"));  // replaced in its slot
  EXPECT_STREQ(t.b->panels[3].nodes[0].text.value, "again");
  EXPECT_TRUE(t.command("{\"type\":\"ui.removePanel\",\"panelId\":\"p1\"}"));
  EXPECT_EQ(t.b->panel_count, 7u);
  // Removing a panel closes the gap: p2 moves from slot 2 to slot 1, so an index into `panels`
  // does not stay valid across a removal.
  EXPECT_STREQ(t.b->panels[1].id.value, "p2");
}

}  // namespace

// A script's chat line reaches the log too: control characters as spaces, cut at a whole code point
// within 200 bytes.
TEST(TtScriptCommands, ChatLinesAreLogged) {
  ScriptTable t;
  t.b->enabled = 1;
  // Static so that the sink lambda can reach it without a capture, and cleared because it would
  // otherwise keep lines from an earlier run of this test.
  static std::vector<std::string> lines;
  lines.clear();
  os_log_set_sink(
      [](const LogSinkRecord* r, void*) {
        // Lines from other channels are skipped, so the count below covers only what the script
        // logged.
        if (!strcmp(r->channel, "script")) lines.emplace_back(r->message, r->message_len);
      },
      nullptr);
  std::string long_text;
  for (int i = 0; i < 150; ++i) long_text += "\xc3\xa9";  // 300 bytes of é
  EXPECT_TRUE(t.command("{\"type\":\"sendChat\",\"message\":\"a\\nb\\tc\",\"seat\":2}"));
  EXPECT_TRUE(t.command("{\"type\":\"sendChat\",\"message\":\"" + long_text + "\"}"));
  // The sink is removed before the checks, since a failed ASSERT returns at once and would leave
  // it installed for later tests.
  os_log_set_sink(nullptr, nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "chat: Script (seat 2): a b c");
  // A message without a seat is logged as seat 0. Each é takes two bytes, so the 200 bytes kept
  // are exactly 100 whole characters, and the prefix does not count towards them.
  EXPECT_EQ(lines[1], "chat: Script (seat 0): " + long_text.substr(0, 200));
}
