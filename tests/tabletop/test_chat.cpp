// The table chat: the feed's cap and shown window, unread count and toasts, names, the input's
// cut and the quick emotes queued for the room and the scripts.
#include "tabletop/tt_chat.h"
#include "tabletop/tt_table_tools.h"

#include "tt_save_world.h"

using namespace tt_test;

namespace {

struct ChatWorld : SaveWorld {
  TtToolsState* t;
  ChatWorld() { t = tt_tools_init(w, nullptr); }
  ~ChatWorld() { tt_tools_release(w); }
};

TEST(TableChat, FeedCapUnreadAndToasts) {
  ChatWorld f;
  tt_chat_post(f.w, 1, "Ann", "", true);
  tt_chat_post(f.w, 1, "Ann", nullptr, true);
  EXPECT_EQ(f.t->chat_count, 0u);
  for (u32 i = 1; i <= 33; ++i) tt_chat_post(f.w, 0, "Bo", ("line " + std::to_string(i)).c_str(), false);
  EXPECT_EQ(f.t->chat_count, 32u);
  EXPECT_STREQ(f.t->chat_lines[0].text.value, "line 2");
  u32 first = tt_chat_first_shown(f.t->chat_count);
  EXPECT_STREQ(f.t->chat_lines[first].text.value, "line 27");
  EXPECT_STREQ(f.t->chat_lines[f.t->chat_count - 1].text.value, "line 33");
  EXPECT_EQ(tt_chat_first_shown(3), 0u);
  EXPECT_EQ(f.t->chat_unread, 33u);
  EXPECT_STREQ(f.toast(), "");
  // A received line: toast "[name] text"; a nameless line from seat 6 is North's; long names cut.
  f.t->chat_open = 1;
  f.t->chat_unread = 0;
  tt_chat_post(f.w, 6, nullptr, "hello", true);
  EXPECT_STREQ(f.toast(), "[North] hello");
  EXPECT_EQ(f.t->chat_lines[31].seat, 2u);
  EXPECT_STREQ(f.t->chat_lines[31].name.value, "North");
  EXPECT_EQ(f.t->chat_unread, 0u);
  std::string long_name(40, 'n'), long_text(200, 't');
  tt_chat_post(f.w, 3, long_name.c_str(), long_text.c_str(), false);
  EXPECT_EQ(f.t->chat_lines[31].name.len, 31u);
  EXPECT_EQ(f.t->chat_lines[31].text.len, 127u);
  EXPECT_EQ(f.t->chat_lines[31].text.value[127], 0);
}

TEST(TableChat, SendInputAndQuickEmotes) {
  ChatWorld f;
  tt_table_turns(f.w)->view_seat = 1;
  std::string typed(200, 'a');
  typed[119] = 'Z';
  EXPECT_FALSE(tt_chat_send_input(f.w, "", 0, nullptr));
  EXPECT_EQ(f.t->chat_outbox.pending, 0u);
  EXPECT_TRUE(tt_chat_send_input(f.w, typed.c_str(), (u32)typed.size(), "Wes"));
  ASSERT_EQ(f.t->chat_count, 1u);
  EXPECT_EQ(f.t->chat_lines[0].text.len, 120u);
  EXPECT_EQ(f.t->chat_lines[0].text.value[119], 'Z');
  EXPECT_STREQ(f.t->chat_lines[0].name.value, "Wes");
  EXPECT_STREQ(f.toast(), "");  // the local player's own line shows no toast
  EXPECT_EQ(f.t->chat_outbox.pending, 1u);
  EXPECT_EQ(f.t->chat_outbox.seat, 1u);
  EXPECT_EQ(f.t->chat_outbox.text.len, 120u);
  // 120 characters, not bytes: a two-byte letter counts once.
  std::string accents;
  for (int i = 0; i < 150; ++i) accents += "\xc3\xa9";
  EXPECT_TRUE(tt_chat_send_input(f.w, accents.c_str(), (u32)accents.size(), nullptr));
  EXPECT_EQ(f.t->chat_lines[1].text.len, 127u);  // the line keeps its first 127 bytes
  EXPECT_STREQ(f.t->chat_lines[1].name.value, "West");
  // The quick emote posts its text under the viewer's name and queues it for room and scripts.
  TtScriptEvent drop[64];
  tt_script_events_take(f.w, drop, 64);
  tt_chat_send(f.w, TT_CHAT_QUICK_TEXTS[0], nullptr);
  EXPECT_STREQ(f.t->chat_lines[2].text.value, "Good luck, have fun!");
  EXPECT_STREQ(f.t->chat_outbox.text.value, "Good luck, have fun!");
  EXPECT_STREQ(f.t->chat_outbox.name.value, "West");
  TtScriptEvent ev[4];
  ASSERT_EQ(tt_script_events_take(f.w, ev, 4), 1u);
  EXPECT_STREQ(ev[0].type.value, "chat");
  EXPECT_STREQ(ev[0].fields.value, "\"seat\":1,\"name\":\"West\",\"text\":\"Good luck, have fun!\"");
}

}  // namespace
