// The table's content as a room names it: the table hash of custom content in any order, the
// package slug and the bundle id forms.
#include "tabletop/rooms/tt_room_content.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "tabletop/app/tt_app.h"
#include "tabletop/rooms/tt_rooms.h"
#include "tabletop/tt_classic.h"

#include "engine/ecs/ecs.h"
#include "os/core/os_thread_context.h"
#include "tabletop/tt_custom_decks.h"
#include "tabletop/tt_net.h"
#include "tabletop/tt_net_components.h"
#include "tabletop/tt_pieces.h"
#include "tabletop/tt_toolbox.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

struct PieceSpec {
  const char* catalog;
  u32 terrain;
  u32 custom_kind;
  const char* asset;
  u32 deck;  // custom deck index + 1
  i32 toolbox;
};

struct Table {
  LaneGroup group{};
  ThreadContext ctx;
  EcsWorld* w;
  EcsQuery pieces;
  TtCustomDecks* decks;
  TtToolbox* toolbox;
  Table() {
    tctx_create(&ctx, 0, 1, &group, nullptr, MB(16), KB(64));
    tctx_set_current(&ctx);
    w = ecs_world_create();
    tt_table_piece_id(w);
    const EcsTerm terms[1] = {EcsIn(TablePiece)};
    memset(&pieces, 0, sizeof(pieces));
    ecs_query_init(&pieces, w, terms, 1);
    decks = new TtCustomDecks();
    decks->count = 2;
    string64_set(&decks->decks[0].name, "Monsters");
    string64_set(&decks->decks[1].name, "Heroes");
    toolbox = new TtToolbox();
    toolbox->item_count = 1;
    string64_set(&toolbox->items[0].name, "Castle");
  }
  ~Table() {
    delete decks;
    delete toolbox;
    ecs_world_destroy(w);
    tctx_set_current(nullptr);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
  void add(const PieceSpec& s) {
    TablePiece p;
    tt_piece_init(&p);
    string64_set(&p.catalog_id, s.catalog);
    p.is_terrain = s.terrain;
    p.custom_kind = s.custom_kind;
    string64_set(&p.asset_hash, s.asset);
    p.custom_deck = s.deck;
    p.toolbox_idx = s.toolbox;
    ecs_set(w, ecs_entity_new(w), tt_table_piece_id(w), &p);
  }
  TtNetContentStores stores(const char* package = nullptr, const char* id = nullptr) {
    return TtNetContentStores{toolbox, decks, package, id};
  }
};

const PieceSpec kStandard[] = {
    {"d6", 0, 0, "", 0, -1},
    {"chess-king", 0, 0, "", 0, -1},
    {"tile-x", 1, 0, "", 0, -1},        // a tile name of 6 characters is no custom content
    {"forest", 1, 0, "", 0, -1},        // terrain that is not a tile
    {"card", 0, 3, "abc", 0, -1},       // a custom kind other than images
    {"card", 0, 0, "", 3, -1},          // a deck index the store does not hold
    {"figure", 0, 0, "", 0, 4},         // a toolbox index the toolbox does not hold
};

const PieceSpec kCustom[] = {
    {"card", 0, 0, "", 1, -1},
    {"card", 0, 0, "", 2, -1},
    {"card", 0, 0, "", 2, -1},
    {"tile-2-grass", 1, 0, "", 0, -1},
    {"token", 0, 1, "4f2a9c", 0, -1},
    {"standee", 0, 2, "77aa01", 0, -1},
    {"figure", 0, 0, "", 0, 0},
};

TEST(RoomContent, StandardPiecesHaveHashZeroAndBundleNone) {
  Table t;
  for (const PieceSpec& s : kStandard) t.add(s);
  TtNetContentStores st = t.stores("Some Game", "0123456789abcdef");
  EXPECT_EQ(tt_net_table_hash(t.w, &t.pieces, &st), 0u);
  TtNet net{};
  String128Bytes id;
  tt_net_bundle_id(&id, &net, t.w, &t.pieces, &st);
  EXPECT_STREQ(id.value, "none");
  EXPECT_EQ(id.len, 4u);
}

// The hash written out from its definition over the content names.
u64 reference_hash(const std::vector<std::string>& names) {
  u64 s = 0, x = 0;
  bool any = false;
  for (const std::string& n : names) {
    u64 h = 0xcbf29ce484222325ull;
    for (unsigned char ch : n) h = (h ^ ch) * 0x100000001b3ull;
    if (!h) h = 1;
    any = true;
    s += h * 0x9E3779B97F4A7C15ull;
    x ^= h;
  }
  if (!any) return 0;
  u64 r = ((s >> 7) ^ (s << 13)) ^ x;
  return r ? r : 1;
}

TEST(RoomContent, CustomContentHashIsOrderFreeAndFollowsItsDefinition) {
  std::vector<size_t> order(sizeof(kCustom) / sizeof(kCustom[0]));
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  const u64 expect = reference_hash({"Monsters", "Heroes", "Heroes", "tile-2-grass", "4f2a9c", "77aa01", "Castle"});
  ASSERT_NE(expect, 0u);
  // Several orders of the same custom decks and tiles, standard pieces mixed in.
  for (int round = 0; round < 4; ++round) {
    Table t;
    for (size_t i = 0; i < order.size(); ++i) {
      t.add(kCustom[order[i]]);
      t.add(kStandard[i % (sizeof(kStandard) / sizeof(kStandard[0]))]);
    }
    TtNetContentStores st = t.stores();
    EXPECT_EQ(tt_net_table_hash(t.w, &t.pieces, &st), expect) << "round " << round;
    std::reverse(order.begin(), order.end());
    std::rotate(order.begin(), order.begin() + 2, order.end());
  }
  // One deck fewer changes the hash.
  Table t;
  for (size_t i = 1; i < order.size(); ++i) t.add(kCustom[i]);
  TtNetContentStores st = t.stores();
  EXPECT_NE(tt_net_table_hash(t.w, &t.pieces, &st), expect);
}

TEST(RoomContent, FoldOfNoContentIsZeroAndNeverZeroOtherwise) {
  const u64 zeros[3] = {0, 0, 0};
  EXPECT_EQ(tt_net_table_hash_fold(zeros, 3), 0u);
  EXPECT_EQ(tt_net_table_hash_fold(nullptr, 0), 0u);
  const u64 a[3] = {5, 0, 9}, b[3] = {9, 5, 0};
  EXPECT_EQ(tt_net_table_hash_fold(a, 3), tt_net_table_hash_fold(b, 3));
  EXPECT_NE(tt_net_table_hash_fold(a, 3), 0u);
}

TEST(RoomContent, PackageSlugs) {
  struct Case {
    const char* name;
    const char* slug;
  } cases[] = {
      {"My Cool  Game!", "My-Cool-Game"},
      {"  leading", "leading"},
      {"a - b", "a--b"},
      {"v1.2_final", "v1.2_final"},
      {"!!!", "custom"},
      {"", "custom"},
      {nullptr, "custom"},
      {"Ünïcode Näme", "ncode-Nme"},
      {"abcdefghijklmnopqrstuvwxyz0123456789", "abcdefghijklmnopqrstuvwxyz012345"},
  };
  for (const Case& c : cases) {
    char out[33];
    tt_net_bundle_slug(c.name, out);
    EXPECT_STREQ(out, c.slug) << (c.name ? c.name : "(null)");
  }
}

TEST(RoomContent, BundleIdForms) {
  Table t;
  for (const PieceSpec& s : kCustom) t.add(s);
  TtNet net{};
  String128Bytes id;
  // From a package: its slug and its id.
  TtNetContentStores st = t.stores("My Cool  Game!", "00ff00ff00ff00ff");
  tt_net_bundle_id(&id, &net, t.w, &t.pieces, &st);
  EXPECT_STREQ(id.value, "local:My-Cool-Game:00ff00ff00ff00ff");
  EXPECT_EQ(id.len, strlen(id.value));
  // Without a package: "custom" and the table hash in 16 lowercase hex digits.
  st = t.stores();
  u64 h = tt_net_table_hash(t.w, &t.pieces, &st);
  char expect[64];
  snprintf(expect, sizeof(expect), "local:custom:%016llx", (unsigned long long)h);
  tt_net_bundle_id(&id, &net, t.w, &t.pieces, &st);
  EXPECT_STREQ(id.value, expect);
  // A bundle id the room already has is used unchanged, even after the table changed.
  memcpy(net.bundle_id.value, "cloud:abc123", 13);
  net.bundle_id.len = 12;
  t.add({"card", 0, 0, "", 1, -1});
  tt_net_bundle_id(&id, &net, t.w, &t.pieces, &st);
  EXPECT_STREQ(id.value, "cloud:abc123");
}

// A player's room record with its sent lines captured (the socket only counts as open).
struct RoomPlayer {
  TtNet net{};
  std::vector<std::string> sent;
  explicit RoomPlayer(bool host) {
    static char program[] = "pellimore";
    static char* argv[] = {program, nullptr};
    tt_net_parse_options(&net, 1, argv);
    TtRooms* r = tt_rooms_of(&net);
    r->send = capture;
    r->send_user = this;
    r->options_read = 1;
    r->socket = (WebSocket*)1;  // never used: every line goes to capture
    net.hosting_room = host;
  }
  ~RoomPlayer() {
    tt_rooms_of(&net)->socket = nullptr;
    tt_net_release(&net);
  }
  static bool capture(void* user, const char* text, u32 length) {
    ((RoomPlayer*)user)->sent.emplace_back(text, length);
    return true;
  }
  void line(const std::string& text) {
    std::string copy = text;
    tt_rooms_handle_line(&net, copy.data(), (u32)copy.size());
  }
  u32 count(const char* text) const { return (u32)std::count(sent.begin(), sent.end(), std::string(text)); }
};

struct Downloads {
  std::vector<std::string> asked;
  bool accept = false;
  static bool start(void* user, const char* id) {
    Downloads* d = (Downloads*)user;
    d->asked.emplace_back(id);
    return d->accept;
  }
};

std::string hex16(u64 h) {
  char out[17];
  snprintf(out, sizeof out, "%016llx", (unsigned long long)h);
  return out;
}

// A guest loads the host's classic game through the classic loader once the terrain pack has
// settled; a failed load is reported and restarted by a retry; the loader's report of the game
// makes it ready with one "bundle_ready".
TEST(RoomContent, GuestLoadsTheHostsClassicGame) {
  Table t;
  TtClassicState loader = {};
  char folder[] = "/tmp/tt_room_classics_XXXXXX";  // empty: every bundle read fails
  ASSERT_NE(mkdtemp(folder), nullptr);
  string256_set(&loader.folder, folder);
  RoomPlayer g(false);
  TtRoomsContent content = {t.w, &t.pieces, nullptr, &loader, nullptr, nullptr, 0};
  g.line("bundle classic:chess");
  EXPECT_EQ(g.net.bundle_state, 1u);
  tt_rooms_restore(&g.net, &content);  // the terrain pack is still loading: nothing starts
  EXPECT_EQ(loader.failed, 0u);
  content.pack_settled = 1;
  tt_rooms_restore(&g.net, &content);
  EXPECT_EQ(loader.failed, 1u);  // started, and the bundle was not found
  EXPECT_EQ(loader.index, 0u);
  tt_rooms_restore(&g.net, &content);
  EXPECT_EQ(g.net.bundle_state, 4u);
  EXPECT_STREQ(g.net.status_text, "Failed to load classic bundle");
  // The panel's retry: the load starts again, and the loader reports chess loaded.
  g.net.bundle_state = 1;
  tt_rooms_restore(&g.net, &content);
  EXPECT_EQ(g.net.bundle_state, 1u);
  loader.failed = 0;
  string64_set(&loader.loaded, "chess");
  tt_rooms_restore(&g.net, &content);
  tt_rooms_restore(&g.net, &content);
  EXPECT_EQ(g.net.bundle_state, 3u);
  EXPECT_STREQ(g.net.local_bundle.value, "classic:chess");
  EXPECT_EQ(loader.loaded.len, 0u);
  EXPECT_EQ(g.count("bundle_ready"), 1u);
  EXPECT_TRUE(g.net.bundle_id.len == 0) << "a guest's load does not name its own content";
  // A loader reporting another game keeps a new load waiting; an unknown name fails.
  RoomPlayer u(false);
  u.line("bundle classic:poker");
  tt_rooms_restore(&u.net, &content);
  EXPECT_EQ(u.net.bundle_state, 4u);
  EXPECT_STREQ(u.net.status_text, "Unknown classic bundle");
  EXPECT_EQ(u.count("bundle_ready"), 0u);
  rmdir(folder);
}

// A published game is downloaded once by its id when the online client can start it.
TEST(RoomContent, GuestStartsThePublishedGamesDownloadOnce) {
  Table t;
  Downloads d;
  RoomPlayer g(false);
  TtRoomsContent content = {t.w, &t.pieces, nullptr, nullptr, Downloads::start, &d, 1};
  g.line("bundle cloud:dragon-keep@1.2.0");
  tt_rooms_restore(&g.net, &content);  // the client is busy: asked again next frame
  d.accept = true;
  tt_rooms_restore(&g.net, &content);
  tt_rooms_restore(&g.net, &content);
  ASSERT_EQ(d.asked.size(), 2u);
  EXPECT_EQ(d.asked[1], "dragon-keep@1.2.0");
  EXPECT_EQ(g.net.bundle_state, 1u);
  EXPECT_EQ(g.count("bundle_ready"), 0u);
  // The panel's retry after a failure starts it again.
  g.net.bundle_state = 1;
  tt_rooms_of(&g.net)->bundle_download_started = 0;
  tt_rooms_restore(&g.net, &content);
  EXPECT_EQ(d.asked.size(), 3u);
}

// A custom table matches by the package it came from or by its own content hash.
TEST(RoomContent, GuestMatchesACustomTable) {
  Table t;
  for (const PieceSpec& s : kCustom) t.add(s);
  TtNetContentStores plain = t.stores();
  const std::string hash = hex16(tt_net_table_hash(t.w, &t.pieces, &plain));
  TtNetContentStores packaged = t.stores("My Cool Game", "00ff00ff00ff00ff");
  struct Case {
    std::string id;
    const TtNetContentStores* stores;
    u32 state;
  };
  const Case cases[] = {
      {"local:custom:" + hash, &plain, 3},
      {"local:My-Cool-Game:00ff00ff00ff00ff", &packaged, 3},
      {"local:My-Cool-Game:00ff00ff00ff00fe", &packaged, 2},
      {"local:custom:" + hash.substr(1), &plain, 2},  // 15 characters
      {"local:custom:0" + hash, &plain, 2},           // 17 characters
      {"local:x:" + hash, nullptr, 2},                 // no table to compare
  };
  for (const Case& c : cases) {
    RoomPlayer g(false);
    TtRoomsContent content = {c.stores ? t.w : nullptr, &t.pieces, c.stores, nullptr, nullptr, nullptr, 1};
    g.line("bundle " + c.id);
    tt_rooms_restore(&g.net, &content);
    tt_rooms_restore(&g.net, &content);
    EXPECT_EQ(g.net.bundle_state, c.state) << c.id;
    EXPECT_EQ(g.count("bundle_ready"), c.state == 3 ? 1u : 0u) << c.id;
    if (c.state == 3) {
      EXPECT_EQ(std::string(g.net.local_bundle.value), c.id);
    }
  }
}

// A classic game loaded offline names the table's content; a host announces it, and a custom table
// by its package, each once per change.
TEST(RoomContent, HostNamesItsContent) {
  Table t;
  TtClassicState loader = {};
  RoomPlayer h(true);
  tt_rooms_of(&h.net)->socket = nullptr;  // offline
  string64_set(&loader.loaded, "go");
  TtRoomsContent content = {t.w, &t.pieces, nullptr, &loader, nullptr, nullptr, 1};
  tt_rooms_restore(&h.net, &content);
  EXPECT_STREQ(h.net.bundle_id.value, "classic:go");
  EXPECT_STREQ(h.net.local_bundle.value, "classic:go");
  EXPECT_EQ(loader.loaded.len, 0u);
  tt_rooms_of(&h.net)->socket = (WebSocket*)1;
  string64_set(&h.net.room_code, "ABCDEF12");
  tt_rooms_restore(&h.net, &content);
  tt_rooms_restore(&h.net, &content);
  EXPECT_EQ(h.sent, std::vector<std::string>{"bundle classic:go"});
  // Without a named bundle the table's custom content names it.
  h.net.bundle_id = {};
  for (const PieceSpec& s : kCustom) t.add(s);
  TtNetContentStores packaged = t.stores("My Cool Game", "00ff00ff00ff00ff");
  content.stores = &packaged;
  tt_rooms_restore(&h.net, &content);
  tt_rooms_restore(&h.net, &content);
  ASSERT_EQ(h.sent.size(), 2u);
  EXPECT_EQ(h.sent[1], "bundle local:My-Cool-Game:00ff00ff00ff00ff");
}

// The online client's results as the game hands them to the room: the configuration's service
// (the command line's wins), the room it sees open, and a published game's label, load and failure.
TEST(RoomContent, PublishedGameResultsReachTheRoom) {
  Table t;
  auto state = std::make_unique<TtAppState>();
  static char program[] = "pellimore";
  static char* argv[] = {program, nullptr};
  tt_net_parse_options(&state->net, 1, argv);
  const char* args[] = {"pellimore"};
  tt_app_cloud_bind(state.get(), args, 1);
  TtCloudGame* game = &state->cloud.game;
  TtNet* net = &state->net;
  ASSERT_TRUE(game->rooms_url && game->room_active && game->room_bundle);
  game->rooms_url(state.get(), "wss://rooms.example/");
  EXPECT_STREQ(net->rooms_url, "wss://rooms.example/");
  static char given[] = "wss://given.example";
  net->rooms_url = given;
  game->rooms_url(state.get(), "wss://rooms.example/");
  EXPECT_EQ(net->rooms_url, given);
  // Offline: the loaded game names the table's content.
  EXPECT_FALSE(game->room_active(state.get()));
  game->room_bundle(state.get(), TT_CLOUD_ROOM_BUNDLE_LABEL, "cloud:dragon-keep@1.2.0");
  EXPECT_STREQ(net->bundle_id.value, "cloud:dragon-keep@1.2.0");
  // A guest waiting for that game: its load makes the guest ready, its own label names nothing.
  net->bundle_id = {};
  TtRooms* r = tt_rooms_of(net);
  std::vector<std::string> sent;
  r->send = [](void* user, const char* text, u32 length) {
    ((std::vector<std::string>*)user)->emplace_back(text, length);
    return true;
  };
  r->send_user = &sent;
  r->options_read = 1;
  r->socket = (WebSocket*)1;  // never used: every line goes to the capture
  EXPECT_TRUE(game->room_active(state.get()));
  char line[] = "bundle cloud:dragon-keep@1.2.0";
  tt_rooms_handle_line(net, line, (u32)strlen(line));
  game->room_bundle(state.get(), TT_CLOUD_ROOM_BUNDLE_LABEL, "cloud:dragon-keep@1.2.0");
  EXPECT_EQ(net->bundle_id.len, 0u);
  game->room_bundle(state.get(), TT_CLOUD_ROOM_BUNDLE_LOADED, "cloud:dragon-keep@1.2.0");
  EXPECT_EQ(net->bundle_state, 3u);
  tt_rooms_restore(net, nullptr);
  EXPECT_EQ(sent, std::vector<std::string>{"bundle_ready"});
  // Another game loaded leaves a wait as it is; a failure ends it.
  char again[] = "bundle cloud:other-game";
  tt_rooms_handle_line(net, again, (u32)strlen(again));
  game->room_bundle(state.get(), TT_CLOUD_ROOM_BUNDLE_LOADED, "cloud:dragon-keep@1.2.0");
  EXPECT_EQ(net->bundle_state, 1u);
  game->room_bundle(state.get(), TT_CLOUD_ROOM_BUNDLE_FAILED, "Game asset verification failed");
  EXPECT_EQ(net->bundle_state, 4u);
  EXPECT_STREQ(net->status_text, "Failed to load game bundle");
  r->socket = nullptr;
  tt_net_release(net);
}

}  // namespace
