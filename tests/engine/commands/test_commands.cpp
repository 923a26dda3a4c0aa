// Console command registry, queue, results, undo groups and the built-in `log`.
#include <gtest/gtest.h>

#include "engine/commands/commands_registry.h"
#include "engine/input/input_events.h"
#include "lib/records/records_undo.h"
#include "os/core/os_log.h"

#include <string.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Keeps its strings by value, so a captured line can still be searched after the sink call that
// delivered it has returned.
struct LogLine {
  int level;
  std::string channel, file, message;
};
std::vector<LogLine> g_lines;

// Builds the message from pointer and length, so it needs no terminating zero. It takes no lock:
// lines must arrive from one thread at a time, which holds here because the test that queues from
// a second thread joins it before draining.
void capture(const LogSinkRecord* r, void*) {
  g_lines.push_back({r->level, r->channel, r->file, std::string(r->message, r->message_len)});
}

// Marks the running thread as the main one before each test, since the drain asserts that. The old
// lines are dropped before the sink goes in, so logged() sees only what the current test wrote.
struct CommandsTest : ::testing::Test {
  InputEvents events{};
  QxCommandContext ctx{&events, 1.5f, 640, 480, 2.0f};
  void SetUp() override {
    qx_main_thread_set();
    g_lines.clear();
    os_log_set_sink(capture, nullptr);
  }
  void TearDown() override { os_log_set_sink(nullptr, nullptr); }
  // Compares level, channel and the whole message, not a part of it. The source file is left out,
  // so a test that cares about it walks g_lines itself.
  bool logged(int level, const std::string& channel, const std::string& message) {
    for (auto& l : g_lines)
      if (l.level == level && l.channel == channel && l.message == message) return true;
    return false;
  }
};

struct Seen {
  int calls = 0;
  std::string args;
  const QxCommandContext* context = nullptr;
  std::string payload;
  int tag = 0;
};

// Copies args and payload, because the test reads them after the drain. The payload is taken by
// size, as it need not end in a zero; a null payload becomes an empty string.
void record_handler(QxCommandCall* call, void* user) {
  Seen* s = (Seen*)user;
  s->calls++;
  s->args = call->args;
  s->context = call->context;
  s->payload = call->payload ? std::string((const char*)call->payload, call->payload_size) : "";
}
// Differs from tag_handler_2 only in the number stored, so the tag shows which handler the
// registry kept after a replacement.
void tag_handler_1(QxCommandCall* call, void* user) { ((Seen*)user)->tag = 1; }
void tag_handler_2(QxCommandCall* call, void* user) { ((Seen*)user)->tag = 2; }
// Fails with 200 characters, more than a result message holds, to force the cut.
void fail_handler(QxCommandCall* call, void*) {
  qx_command_fail(call, std::string(200, 'x').c_str());
}

TEST_F(CommandsTest, RegisterReplaceFindAndQueueRunsInOrderWithResults) {
  Seen seen;
  qx_command_register("t_record", record_handler, &seen);
  // Taken between the two names, so registering t_tag twice must raise it by exactly one.
  u32 count = qx_command_count();
  QxCommandDesc d = {"t_tag", tag_handler_1, &seen, QX_CMD_QUIET, nullptr};
  qx_command_register_desc(&d);
  // The name stays the same, which makes the next registration a replacement. Clearing
  // QX_CMD_QUIET is what lets t_tag echo later in the test.
  d.handler = tag_handler_2;
  d.flags = 0;
  qx_command_register_desc(&d);  // replaces: same count, new handler and flags
  EXPECT_EQ(qx_command_count(), count + 1);
  QxCommandDesc found;
  ASSERT_TRUE(qx_command_find("t_tag", &found));
  EXPECT_EQ(found.handler, tag_handler_2);
  EXPECT_EQ(found.flags, 0);
  EXPECT_FALSE(qx_command_find("t_missing", &found));
  EXPECT_TRUE(qx_command_find("log", &found));  // built in

  u32 a = qx_command_queue("t_record", "one two", "pay", 3);
  u32 b = qx_command_queue("t_tag", "", nullptr, 0);
  // The length covers all 19 characters, outer blanks included. The name must come out as
  // t_missing without them, while a line of blanks alone queues nothing and returns 0.
  u32 c = qx_command_queue_line("  t_missing   x y  ", 19);
  EXPECT_EQ(qx_command_queue_line("   ", 3), 0u);
  EXPECT_EQ(seen.calls, 0);  // nothing runs before the drain
  qx_command_drain(&ctx);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.args, "one two");
  EXPECT_EQ(seen.payload, "pay");
  EXPECT_EQ(seen.context, &ctx);
  EXPECT_EQ(seen.tag, 2);

  QxCommandResult r;
  ASSERT_TRUE(qx_command_result(a, &r));
  EXPECT_EQ(r.found, 1);
  EXPECT_EQ(r.ok, 1);
  EXPECT_STREQ(r.message, "t_record one two");
  ASSERT_TRUE(qx_command_result(b, &r));
  EXPECT_STREQ(r.message, "t_tag");
  ASSERT_TRUE(qx_command_result(c, &r));
  EXPECT_EQ(r.found, 0);
  EXPECT_EQ(r.ok, 0);
  EXPECT_STREQ(r.message, "unknown command 't_missing'");
  // Adds one for each matching line, so a warning given both when queued and when drained would
  // make 2.
  u32 warned = 0;
  for (const LogLine& l : g_lines) warned += l.level == LOG_LEVEL_WARN && l.message == "unknown command 't_missing'";
  EXPECT_EQ(warned, 1u);  // reported once
  // Echo: quiet commands say nothing, the others "> name args" or "> name".
  EXPECT_FALSE(logged(LOG_LEVEL_INFO, "engine", "> t_record one two"));
  EXPECT_TRUE(logged(LOG_LEVEL_INFO, "engine", "> t_tag"));
  // A second drain runs nothing again; results of overwritten slots are gone.
  qx_command_drain(&ctx);
  EXPECT_EQ(seen.calls, 1);
  // Queues as many commands as there are result slots, so the newest results take every slot and
  // the one for ticket a can no longer be found.
  for (u32 i = 0; i < QX_COMMAND_RESULT_SLOTS; i++) qx_command_queue("t_tag", "", nullptr, 0);
  qx_command_drain(&ctx);
  EXPECT_FALSE(qx_command_result(a, &r));
}

TEST_F(CommandsTest, FailuresAreCutAndLoggedAndLogCommandWritesOnItsChannel) {
  qx_command_register("t_fail", fail_handler, nullptr);
  QxCommandResult r;
  // Execute runs the command at once, without the queue, so the invocation carries the context
  // that a drain would otherwise supply. Args and payload may both be null.
  QxCommandInvocation inv = {"t_fail", nullptr, nullptr, 0, &ctx};
  qx_command_execute(&r, &inv);
  EXPECT_EQ(r.ok, 0);
  // 200 characters are cut to 127, and message_len gives the cut length. The log line below
  // carries the same cut text.
  EXPECT_EQ(r.message_len, 127u);
  EXPECT_EQ(strlen(r.message), 127u);
  EXPECT_TRUE(logged(LOG_LEVEL_WARN, "engine", "t_fail failed: " + std::string(127, 'x')));

  inv = {"log", "warn net hello", nullptr, 0, &ctx};
  qx_command_execute(&r, &inv);
  EXPECT_EQ(r.ok, 1);
  bool found = false;
  for (auto& l : g_lines)
    if (l.level == LOG_LEVEL_WARN && l.channel == "net" && l.message == "hello" && l.file == "script") found = true;
  EXPECT_TRUE(found);
  // Both blanks after the channel are skipped, but the one inside the message stays.
  inv = {"log", "error ui  two words", nullptr, 0, &ctx};
  qx_command_execute(&r, &inv);
  EXPECT_TRUE(logged(LOG_LEVEL_ERROR, "ui", "two words"));
  inv = {"log", "loud net hi", nullptr, 0, &ctx};
  qx_command_execute(&r, &inv);
  EXPECT_EQ(r.ok, 0);
  EXPECT_STREQ(r.message, "log needs a level: info, warn or error");
}

UndoEntry g_undo_ring[8];
// Adds an entry only when args begin with 'r': "record" writes number 1 into slot 0, "nothing"
// leaves the history alone. The slot index is the running count without wrapping, so it must stay
// below the ring's 8 entries.
void undo_record(QxCommandCall* call, void* user) {
  UndoHistory* h = (UndoHistory*)user;
  if (call->args[0] == 'r') {
    g_undo_ring[h->count].number = h->count + 1;
    h->count++;
  }
}

TEST_F(CommandsTest, UndoableCommandsRecordOneGroup) {
  UndoHistory h = {};
  h.capacity = 8;
  h.entries = g_undo_ring;
  // The history is passed twice: as user data for the handler to write to, and as the undo target
  // whose group the registry opens and closes around the call.
  QxCommandDesc d = {"t_undo", undo_record, &h, QX_CMD_QUIET | QX_CMD_UNDOABLE, &h};
  qx_command_register_desc(&d);
  QxCommandResult r;
  QxCommandInvocation inv = {"t_undo", "record", nullptr, 0, &ctx};
  qx_command_execute(&r, &inv);
  EXPECT_EQ(r.undoable, 1u);
  EXPECT_EQ(r.undo_entry, undo_last_entry(&h));
  EXPECT_NE(r.undo_entry, 0u);
  EXPECT_EQ(r.undo, &h);
  EXPECT_EQ(h.group_depth, 0u);  // the group was closed
  inv.args = "nothing";
  qx_command_execute(&r, &inv);
  EXPECT_EQ(r.undo_entry, 0u);  // recorded nothing
}

void register_inside(QxCommandCall* call, void*) { qx_command_register("t_inner", tag_handler_1, nullptr); }

TEST_F(CommandsTest, HandlersMayRegisterAndOtherThreadsMayQueue) {
  qx_command_register("t_outer", register_inside, nullptr);
  qx_command_queue("t_outer", "", nullptr, 0);
  // Joined before the drain, so both commands are in the queue by then and t_inner is registered
  // twice, from inside a running handler.
  std::thread other([] { qx_command_queue("t_outer", "from thread", nullptr, 0); });
  other.join();
  qx_command_drain(&ctx);
  EXPECT_TRUE(qx_command_find("t_inner", nullptr));
}

using CommandsDeathTest = CommandsTest;

TEST_F(CommandsDeathTest, RulesOfUseAreAssertions) {
  QxCommandDesc d = {"t_bad", tag_handler_1, nullptr, QX_CMD_UNDOABLE, nullptr};
  EXPECT_DEATH(qx_command_register_desc(&d), "assert triggered: qx_command_register_desc: QX_CMD_UNDOABLE needs desc->undo");
  // The thread is marked again inside the next statement because a death test runs it in a child
  // process; there the events assertion must be the one that fires.
  QxCommandContext none = {nullptr, 0, 0, 0, 0};
  EXPECT_DEATH((qx_main_thread_set(), qx_command_drain(&none)), "assert triggered: qx_command_drain: events is never NULL");
  EXPECT_DEATH(
      {
        qx_main_thread_set();
        std::thread t([this] { qx_command_drain(&ctx); });
        t.join();
      },
      "assert triggered: is_main_thread\\(\\)");
}

}  // namespace
