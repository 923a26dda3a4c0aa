// Player names on the hosting side: the name system over a server world with a server whose
// connections carry (or do not carry) a name, and the filter and cut of connection texts against
// python3's UTF-8 codec.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/ecs/ecs.h"
#include "engine/netcode/net_runtime.h"
#include "engine/netcode/net_server.h"
#include "os/lanes/os_lanes.h"
#include "tabletop/tt_net_components.h"
#include "tabletop/tt_net_names.h"

namespace {

// The tests drive the name system one frame at a time and read back each player entity's
// MultiplayerName, so placeholder, accepted text and verified flag can be followed across frames.
// Owner n pairs with connection slot n - 1: player(3) gets its name from connect(2). A world finds
// the connections only after start_server has set the resource, and connect writes the slots
// whether or not that happened. The cut tests send their inputs as hex through a python3 script
// and compare the hex of both results.
constexpr u32 kConnections = 4;

// The calling thread as lane 0 of 1 for the life of the object.
struct LaneContext {
  ThreadContext ctx;
  LaneGroup group{};
  ThreadContext* previous;
  LaneContext() {
    previous = tctx_get();
    // The previous context is saved before this, because the destructor has to put it back.
    tctx_create(&ctx, 0, 1, &group, nullptr, MB(64), KB(64));
    tctx_set_current(&ctx);
  }
  ~LaneContext() {
    // The old context comes back before the arenas go, so the thread's current context does not
    // point at destroyed memory.
    tctx_set_current(previous);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
};

// A server world with a netcode server of four connection slots whose identity records the test
// fills: the player id at 0, the name from NET_SERVER_IDENTITY_NAME_AT.
struct NamesFixture : ::testing::Test {
  // As a fixture member this is built before SetUp and destroyed after TearDown, so the world is
  // created, used and destroyed with this context current.
  LaneContext lane;
  EcsWorld* world = nullptr;
  NetcodeRuntime* runtime = nullptr;
  NetcodeServer* server = nullptr;
  NetServerConnection connections[kConnections] = {};
  // Each connection's identity pointer is aimed at its row here, so the bytes live as long as the
  // fixture. The 128 bytes after the name offset set the limit that connect checks.
  u8 identity[kConnections][NET_SERVER_IDENTITY_NAME_AT + 128] = {};
  u64 ghost_id = 0, name_id = 0;
  u32 net_resource = 0;

  void SetUp() override {
    world = ecs_world_create();
    ghost_id = ecs_component_register(world, sizeof(NetGhost), 4, "NetGhost");
    name_id = ecs_component_register(world, sizeof(MultiplayerName), 4, "MultiplayerName");
    // The resource is only declared here. It stays unset until start_server, which lets a test run
    // frames with no server.
    net_resource = ecs_resource_declare(world, "MultiplayerNet");
    runtime = (NetcodeRuntime*)calloc(1, sizeof(NetcodeRuntime));
    server = (NetcodeServer*)calloc(1, sizeof(NetcodeServer));
    server->connections = connections;
    server->max_connections = kConnections;
    runtime->server = server;
    runtime->max_connections = kConnections;
  }
  void TearDown() override {
    // The world goes first, while the runtime it may have been given is still allocated.
    ecs_world_destroy(world);
    free(server);
    free(runtime);
  }
  void start_server() { ecs_resource_set(world, net_resource, runtime); }
  // Connection `index` admitted with the given name bytes (an empty name: identity without name).
  void connect(u32 index, const std::string& name) {
    NetServerConnection* c = &connections[index];
    c->in_use = 1;
    c->admitted = 1;
    c->identity = identity[index];
    memcpy(identity[index], "player-id", 9);
    c->id_length = 9;
    // A failed ASSERT leaves only this helper, not the calling test. It stands before the copy so
    // that an oversized name cannot run past the identity row.
    ASSERT_LE(name.size(), 128u);
    memcpy(identity[index] + NET_SERVER_IDENTITY_NAME_AT, name.data(), name.size());
    // The length alone bounds the name: no terminator is written, and bytes of a longer earlier
    // name stay in the row behind a shorter new one.
    c->name_length = (u32)name.size();
  }
  // The owner is the number a placeholder shows, so 3 gives "Player 3", while owner 0 stands for
  // no player and its name stays empty. The name starts zeroed, which means empty and unverified.
  u64 player(u32 owner) {
    u64 e = ecs_entity_new(world);
    NetGhost g{1, 0, 0, owner};
    ecs_set(world, e, ghost_id, &g);
    MultiplayerName n{};
    ecs_set(world, e, name_id, &n);
    return e;
  }
  void frame() {
    multiplayer_names_register(world);
    ecs_flush(world, 1.0f / 60.0f);
  }
  // Returns a copy, so a value read before a later frame keeps its old contents. The entity must
  // carry the component, since the pointer is dereferenced unchecked.
  MultiplayerName name_of(u64 e) { return *(const MultiplayerName*)ecs_get(world, e, name_id); }
};

// Builds from len rather than up to a zero byte, so a wrong length or an embedded zero shows up in
// the comparison.
std::string text_of(const MultiplayerName& n) { return std::string(n.text, n.len); }

void expect_zero_tail(const MultiplayerName& n) {
  for (u32 i = n.len; i < sizeof n.text; ++i) ASSERT_EQ(n.text[i], 0) << "byte " << i;
}

TEST_F(NamesFixture, PlaceholderUntilTheConnectionCarriesAName) {
  start_server();
  const u64 third = player(3);
  const u64 nobody = player(0);
  frame();
  MultiplayerName n = name_of(third);
  EXPECT_EQ(text_of(n), "Player 3");
  EXPECT_EQ(n.len, 8u);
  EXPECT_EQ(n.verified, 0u);
  expect_zero_tail(n);
  EXPECT_EQ(name_of(nobody).len, 0u);

  // The connection now has identity data with a name: the next frame takes it, verified.
  connect(2, "Ada");
  frame();
  n = name_of(third);
  EXPECT_EQ(text_of(n), "Ada");
  EXPECT_EQ(n.verified, 1u);
  expect_zero_tail(n);
  EXPECT_EQ(name_of(nobody).len, 0u);

  // A verified name is final, whatever the connection says later.
  connect(2, "Bob");
  frame();
  EXPECT_EQ(text_of(name_of(third)), "Ada");
}

TEST_F(NamesFixture, WithoutARunningServerOnlyPlaceholders) {
  connect(0, "Ada");  // the connection exists, but MultiplayerNet holds no server
  const u64 first = player(1);
  frame();
  MultiplayerName n = name_of(first);
  EXPECT_EQ(text_of(n), "Player 1");
  EXPECT_EQ(n.verified, 0u);

  // A name already set and not verified stays as it is while the server has nothing.
  MultiplayerName set{};
  // No terminator is copied. The zeroed struct supplies the empty tail and leaves verified at 0,
  // which is what still lets a connection's name replace this one later.
  memcpy(set.text, "Custom", 6);
  set.len = 6;
  ecs_set(world, first, name_id, &set);
  frame();
  EXPECT_EQ(text_of(name_of(first)), "Custom");

  // A connection may call itself "Player 2": that text is taken and verified.
  start_server();
  // The text differs from this owner's own placeholder, "Player 1", so a match proves that it came
  // from the connection.
  connect(0, "Player 2");
  frame();
  n = name_of(first);
  EXPECT_EQ(text_of(n), "Player 2");
  EXPECT_EQ(n.verified, 1u);
}

// ---------------------------------------------------------------------------------------------
// Filter and cut against python3

std::string hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) out += digits[c >> 4], out += digits[c & 15];
  return out;
}

// Writes one hex line per text to a temporary file, feeds it to the script as standard input and
// returns the output lines in order. Checks here are EXPECT because ASSERT cannot be used in a
// function that returns a value. If popen fails the result is empty, so callers compare the count
// before indexing.
std::vector<std::string> reference(const std::vector<std::string>& texts) {
  const char* root = getenv("QX_SOURCE_DIR");
  const std::string script = std::string(root ? root : QX_SOURCE_DIR) + "/tests/tabletop/net_names/names_reference.py";
  // mkstemp replaces the X characters in place, so this has to be a writable array.
  char path[] = "/tmp/tt_names_XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  std::string input;
  for (const std::string& t : texts) input += hex(t) + "\n";
  EXPECT_EQ(write(fd, input.data(), input.size()), (ssize_t)input.size());
  close(fd);
  const std::string cmd = "/usr/bin/python3 '" + script + "' < '" + path + "'";
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (f) {
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(f), 0) << out;
  }
  // pclose has already waited for the script, so nothing is still reading the file.
  unlink(path);
  std::vector<std::string> lines;
  size_t at = 0;
  // Empty lines are kept, since a text that is filtered away entirely is a valid answer:
  // "6164\n\n" yields "6164" and "". A last line without a newline is taken too.
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    lines.push_back(out.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

struct CutCase {
  const char* what;
  std::string text;
};

std::string repeat(const char* s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The first three cases put a character across the 63-byte limit. With 62 letters, the two-byte
// character fills bytes 62 and 63, so it must go whole and 62 bytes remain. The order matters,
// because the test below uses entries 0 and 1 by index.
std::vector<CutCase> cut_cases() {
  const std::string e_acute = "\xC3\xA9";
  // Literals are split after many escapes because a hex escape takes every hex digit that follows:
  // "\xFF" directly before a b would be read as one longer escape.
  return {
      {"70 bytes, the 64th byte starts a two-byte character", std::string(63, 'a') + e_acute + "bcdef"},
      {"byte 63 continues a two-byte character", std::string(62, 'a') + e_acute + "bcdefg"},
      {"byte 63 inside a four-byte character", std::string(61, 'a') + "\xF0\x9F\x98\x80" + "xyz"},
      {"exactly 63 bytes", std::string(63, 'q')},
      {"invalid bytes", "A\xFF" "b\xC0\x80" "c\xE2\x82" "d\xED\xA0\x80" "e\xF4\x90\x80\x80" "f\x80\xBF" "g\xF0\x9F\x98"},
      {"truncated sequence before ASCII", "\xE2\x82" "A\xC3"},
      {"C0, DEL and C1 controls", "A\x01\x1F" "B\x7F" "C\xC2\x80\xC2\x9F" "D\xC2\xA0" "E\t\n\r"},
      {"bidirectional controls",
       "A\xE2\x80\x8E" "B\xE2\x80\x8F" "C\xE2\x80\xAA\xE2\x80\xAE" "D\xE2\x81\xA6\xE2\x81\xA9" "E\xE2\x80\x8D" "F"},
      {"controls removed before the cut", std::string(20, '\x01') + std::string(70, 'b')},
      {"bidi controls removed before the cut", repeat("\xE2\x80\xAE", 10) + std::string(62, 'c') + e_acute},
      {"plain name", "Ada Lovelace"},
  };
}

TEST(MultiplayerNameCut, FilterAndCutMatchPython) {
  const std::vector<CutCase> cases = cut_cases();
  std::vector<std::string> texts;
  for (const CutCase& c : cases) texts.push_back(c.text);
  // One script run serves all the cases, and expected[i] belongs to cases[i] by position.
  const std::vector<std::string> expected = reference(texts);
  ASSERT_EQ(expected.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    MultiplayerName n;
    // The nonzero fill exposes any byte the cut leaves unwritten, so the zero tail must come from
    // the function itself.
    memset(&n, 0xAB, sizeof n);
    const u32 len = multiplayer_name_cut(&n, cases[i].text.data(), (u32)cases[i].text.size());
    EXPECT_EQ(len, n.len) << cases[i].what;
    EXPECT_LE(n.len, 63u) << cases[i].what;
    EXPECT_EQ(hex(text_of(n)), expected[i]) << cases[i].what;
    expect_zero_tail(n);
  }
  // The two cut cases as the rule states them.
  MultiplayerName n{};
  EXPECT_EQ(multiplayer_name_cut(&n, cases[0].text.data(), (u32)cases[0].text.size()), 63u);
  EXPECT_EQ(multiplayer_name_cut(&n, cases[1].text.data(), (u32)cases[1].text.size()), 62u);
}

TEST_F(NamesFixture, ConnectionTextsAreFilteredAndAnEmptyResultKeepsThePlaceholder) {
  start_server();
  // Every byte here is dropped: three C0 controls, U+202E, U+0085 and a stray 0xFF. The connection
  // therefore has a nonzero name length but yields no text, which differs from carrying no name.
  const std::string only_controls = std::string("\x01\x02\x1B", 3) + "\xE2\x80\xAE\xC2\x85\xFF";
  const std::string long_name = std::string(63, 'a') + "\xC3\xA9" + "bcdef";
  const std::vector<std::string> expected = reference({only_controls, long_name});
  ASSERT_EQ(expected.size(), 2u);
  EXPECT_EQ(expected[0], "");

  const u64 third = player(3);
  // Owner 4 maps to slot 3, the last one, so the end of the connection array is covered too.
  const u64 fourth = player(4);
  connect(2, only_controls);
  connect(3, long_name);
  frame();
  MultiplayerName n = name_of(third);
  EXPECT_EQ(text_of(n), "Player 3");
  EXPECT_EQ(n.verified, 0u);
  n = name_of(fourth);
  EXPECT_EQ(hex(text_of(n)), expected[1]);
  EXPECT_EQ(n.len, 63u);
  EXPECT_EQ(n.verified, 1u);
  expect_zero_tail(n);
}

}  // namespace
