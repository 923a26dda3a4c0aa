/*
 * Exercises the per-thread context through its life: creating it, making it current, choosing
 * scratch arenas from it, rewinding them and clearing it again. The context tests mostly share one
 * pattern: a ThreadContext on the stack is filled by tctx_create, installed with tctx_set_current,
 * and uninstalled before it goes out of scope. Threads without a context go through the fallback
 * arena instead. The death tests at the end pin the text of the fatal assertions, so rewording a
 * message means changing its pattern here.
 */
#include <gtest/gtest.h>
#include <string.h>

#include "os/core/os_thread_context.h"

namespace {

// Runs `fn` on a fresh thread (which has no context) and waits for it.
template <typename F>
void on_new_thread(F fn) {
  // The thread routine must be a plain function pointer, so the lambda cannot capture and `fn`
  // travels through the user pointer. The box lives on this stack, which works because the join
  // comes before the return.
  struct Box {
    F* fn;
  } box{&fn};
  OsThread* t = os_thread_start([](void* user) { (*((Box*)user)->fn)(); }, &box);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(os_thread_join(t, 0));
}

// Declared after the context in each test, so it is destroyed first and the thread's current
// pointer does not outlive the stack object, even when an ASSERT returns early.
struct CurrentGuard {
  ~CurrentGuard() { tctx_set_current(nullptr); }
};

TEST(ThreadContext, CreateFillsTheContext) {
  ThreadContext ctx;
  // Filling with 0xFF makes the zero checks below meaningful: a field that tctx_create forgot
  // would not read as 0.
  memset(&ctx, 0xFF, sizeof(ctx));
  LaneGroup* group = (LaneGroup*)(uintptr_t)0x1000;
  LaneWide* wide = (LaneWide*)(uintptr_t)0x2000;
  ASSERT_EQ(tctx_create(&ctx, 127, 128, group, wide, MB(1), KB(64)), &ctx);
  EXPECT_EQ(ctx.lane, 127);
  EXPECT_EQ(ctx.group_lane, 127);
  EXPECT_EQ(ctx.group_lanes, 128);
  EXPECT_EQ(ctx.total_lanes, 128);
  EXPECT_EQ(ctx.group, group);
  EXPECT_EQ(ctx.wide, wide);
  EXPECT_EQ(ctx.in_wide_scope, 0u);
  EXPECT_EQ(ctx.spin_ns, 0u);
  for (Arena* a : ctx.temp) {
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->reserved, MB(1));
    EXPECT_EQ(a->commit_step, KB(64));
    ASSERT_NE(a->file, nullptr);
    EXPECT_NE(strstr(a->file, "os_thread_context.cpp"), nullptr);
  }
  // The two arenas record the source line that created them, so their creation calls must stay on
  // adjacent lines.
  EXPECT_EQ(ctx.temp[1]->line, ctx.temp[0]->line + 1);
  arena_destroy(ctx.temp[0]);
  arena_destroy(ctx.temp[1]);
}

TEST(ThreadContext, NoContextUsesTheFallbackArena) {
  on_new_thread([] {
    EXPECT_EQ(tctx_get(), nullptr);
    EXPECT_FALSE(lane_is_first());
    Arena* fb = tctx_fallback_arena();
    ASSERT_NE(fb, nullptr);
    EXPECT_EQ(fb, tctx_fallback_arena());
    EXPECT_EQ(tctx_scratch_arena(nullptr), fb);
    // With a single fallback arena, naming it as the result arena cannot yield a different one:
    // scratch and results share it here.
    EXPECT_EQ(tctx_scratch_arena(fb), fb);
    EXPECT_EQ(fb->reserved, 8096u);
    // Fully committed from the start with no commit step: 8000 bytes fit below, while the 9000 in
    // the death test do not.
    EXPECT_EQ(fb->committed, 8096u);
    EXPECT_EQ(fb->commit_step, 0u);
    EXPECT_EQ(fb->file, nullptr);
    TempScope scope;
    temp_scope_begin(&scope, fb);
    void* p = arena_alloc(fb, 8000, 16, 1);
    EXPECT_NE(p, nullptr);
    temp_scope_end(&scope);
    EXPECT_EQ(fb->position, 0u);
    tctx_check_temp_end(fb);  // passes on a thread without a context
    arena_alloc(fb, 100, 16, 0);
    tctx_reset_temp();
    EXPECT_EQ(fb->position, 0u);
  });
  // Every thread has its own.
  Arena* mine = tctx_fallback_arena();
  on_new_thread([mine] { EXPECT_NE(tctx_fallback_arena(), mine); });
}

// A routine that returns its result on `out` and takes scratch from the other temp arena.
char* join_words(Arena* out, const char* a, const char* b) {
  Arena* scratch = tctx_scratch_arena(out);
  TempScope scope;
  temp_scope_begin(&scope, scratch);
  // strcat looks for the first zero byte, so tmp must begin as an empty string. The 256 bytes
  // leave room for 254 characters of words plus the space and the terminator.
  char* tmp = (char*)arena_alloc(scratch, 256, 1, 1);
  strcat(tmp, a);
  strcat(tmp, " ");
  strcat(tmp, b);
  size_t n = strlen(tmp) + 1;
  char* result = (char*)arena_alloc(out, n, 1, 0);
  memcpy(result, tmp, n);
  // Spoils the scratch text, so a result that still pointed into it would fail the caller's
  // comparison.
  memset(tmp, 'X', 256);
  temp_scope_end(&scope);
  return result;
}

TEST(ThreadContext, ScratchAvoidsTheResultArena) {
  ThreadContext ctx;
  tctx_create(&ctx, 0, 2, nullptr, nullptr, MB(1), KB(64));
  tctx_set_current(&ctx);
  CurrentGuard guard;
  EXPECT_EQ(tctx_get(), &ctx);
  EXPECT_TRUE(lane_is_first());
  EXPECT_EQ(tctx_scratch_arena(nullptr), ctx.temp[0]);
  EXPECT_EQ(tctx_scratch_arena(ctx.temp[0]), ctx.temp[1]);
  EXPECT_EQ(tctx_scratch_arena(ctx.temp[1]), ctx.temp[0]);
  char* r = join_words(ctx.temp[0], "green", "felt");
  EXPECT_STREQ(r, "green felt");
  EXPECT_EQ(ctx.temp[1]->position, 0u);
  char* r2 = join_words(ctx.temp[1], "oak", "rim");
  EXPECT_STREQ(r2, "oak rim");
  // The second call used temp[0] as scratch, but its scope began after the 11 bytes of `r`, so
  // ending it left them intact.
  EXPECT_STREQ(r, "green felt");
  // Only group_lane changes while lane stays 0, which shows that lane_is_first goes by the
  // position in the group.
  ctx.group_lane = 1;
  EXPECT_FALSE(lane_is_first());
  ctx.group_lane = 0;
}

TEST(ThreadContext, NestedScopesRestoreExactly) {
  Arena* a = arena_create(MB(1), 0);
  arena_alloc(a, 10, 1, 0);
  TempScope outer, inner;
  temp_scope_begin(&outer, a);
  EXPECT_EQ(outer.position, 10u);
  EXPECT_EQ(outer.last_offset, 0u);
  arena_alloc(a, 100, 16, 0);
  temp_scope_begin(&inner, a);
  // Position 10 is aligned up to 16, and 100 bytes from there end at 116.
  EXPECT_EQ(inner.position, 116u);
  EXPECT_EQ(inner.last_offset, 16u);
  arena_alloc(a, 1000, 64, 0);
  temp_scope_end(&inner);
  EXPECT_EQ(a->position, 116u);
  EXPECT_EQ(a->last_offset, 16u);
  // The restored last_offset lets the block from before the inner scope grow in place again.
  void* p = a->buffer + 16;
  EXPECT_EQ(arena_realloc(a, p, 200, 0), p);
  // Also drops the block just grown to end at 216, since the outer scope began before it was
  // allocated.
  temp_scope_end(&outer);
  EXPECT_EQ(a->position, 10u);
  EXPECT_EQ(a->last_offset, 0u);
  arena_destroy(a);
}

TEST(ThreadContext, ResetTempKeepsCommittedPages) {
  ThreadContext ctx;
  tctx_create(&ctx, 3, 4, nullptr, nullptr, MB(4), KB(64));
  tctx_set_current(&ctx);
  CurrentGuard guard;
  arena_alloc(ctx.temp[0], KB(300), 16, 0);
  arena_alloc(ctx.temp[1], 10, 16, 0);
  u64 committed = ctx.temp[0]->committed;
  EXPECT_GE(committed, KB(300));
  arena_set_name(ctx.temp[0], "t3 temp[0]");
  arena_alloc(tctx_fallback_arena(), 64, 16, 0);
  // One call rewinds both temp arenas and the thread's fallback arena.
  tctx_reset_temp();
  for (Arena* a : ctx.temp) {
    EXPECT_EQ(a->position, 0u);
    EXPECT_EQ(a->last_offset, 0u);
    EXPECT_EQ(a->tracked, 1u);
  }
  EXPECT_EQ(ctx.temp[0]->committed, committed);
  EXPECT_EQ(tctx_fallback_arena()->position, 0u);
  // Entered in the tracker with the label.
  MemTrackSnapshot* s = mem_track_collect();
  bool found = false;
  for (u32 i = 0; i < s->count; i++) found |= s->items[i].name && !strcmp(s->items[i].name, "t3 temp[0]");
  EXPECT_TRUE(found);
  // Published in the lane tables.
  EXPECT_EQ(tctx_lane_context(3), &ctx);
  EXPECT_EQ(tctx_lane_slot(3)->thread_id, os_current_thread_id());
  // Valid lanes end at QX_MAX_LANES - 1, so the limit itself must answer null.
  EXPECT_EQ(tctx_lane_context(QX_MAX_LANES), nullptr);
  EXPECT_EQ(tctx_lane_slot(QX_MAX_LANES), nullptr);
  EXPECT_EQ((uintptr_t)tctx_lane_slot(1) - (uintptr_t)tctx_lane_slot(0), 64u);
  tctx_check_temp_end(ctx.temp[0]);
  tctx_check_temp_end(ctx.temp[1]);
  tctx_check_temp_end(tctx_fallback_arena());
  // Uninstalled by hand because the arenas are destroyed next, before the guard runs.
  tctx_set_current(nullptr);
  EXPECT_EQ(tctx_get(), nullptr);
  arena_destroy(ctx.temp[0]);
  arena_destroy(ctx.temp[1]);
}

TEST(ThreadContext, ThreadForwards) {
  // Static, so the captureless lambda can reach it; it is cleared on the next line because it
  // keeps its value if the test is repeated.
  static volatile u32 ran;
  ran = 0;
  OsThread* t = thread_start([](void*) { ran = 1; }, nullptr);
  ASSERT_NE(t, nullptr);
  thread_set_name(t, "qx-test");
  ASSERT_TRUE(os_thread_join(t, 0));
  EXPECT_EQ(ran, 1u);
  EXPECT_TRUE(thread_set_priority(0));
}

// ---------------------------------------------------------------------------------------------
// Fatal assertions

class ThreadContextDeath : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ThreadContextDeath, BadLaneNumbers) {
  // Accepted input has 1 to 128 lanes and a lane below that count. 0 and 129 sit just outside the
  // range, and lane 4 of 4 is one past the last.
  struct Case {
    u32 lane, lanes;
    const char* message;
  } cases[] = {
      {0, 0, "assert triggered: tctx_create: lane 0 of 0 \\(QX_MAX_LANES 128\\)"},
      {0, 129, "assert triggered: tctx_create: lane 0 of 129 \\(QX_MAX_LANES 128\\)"},
      {4, 4, "os_thread_context.cpp:[0-9]+: assert triggered: tctx_create: lane 4 of 4 \\(QX_MAX_LANES 128\\)"},
  };
  for (const Case& c : cases) {
    ThreadContext ctx;
    EXPECT_DEATH(tctx_create(&ctx, c.lane, c.lanes, nullptr, nullptr, MB(1), KB(64)), c.message);
  }
}

TEST_F(ThreadContextDeath, SlotPastTheLaneLimit) {
  // The context is filled by hand because tctx_create would refuse such a lane first; the slot
  // number comes from group_lane.
  EXPECT_DEATH(
      {
        ThreadContext ctx{};
        ctx.group_lane = 200;
        tctx_set_current(&ctx);
      },
      "assert triggered: slot 200 is past QX_MAX_LANES \\(128\\)");
}

TEST_F(ThreadContextDeath, FallbackArenaOutOfMemory) {
  EXPECT_DEATH(arena_alloc(tctx_fallback_arena(), 9000, 16, 0), "assert triggered: arena '\\?' \\(created at \\?:0\\) out of memory");
}

TEST_F(ThreadContextDeath, TempScopeEndedOnAnotherLanesArena) {
  // The check compares against the current context, so `mine` must be installed first; without one
  // it would pass.
  EXPECT_DEATH(
      {
        ThreadContext mine;
        ThreadContext other;
        tctx_create(&mine, 1, 2, nullptr, nullptr, MB(1), KB(64));
        tctx_create(&other, 0, 2, nullptr, nullptr, MB(1), KB(64));
        tctx_set_current(&mine);
        tctx_check_temp_end(other.temp[0]);
      },
      "assert triggered: lane 1 ended a temp scope on another lane's arena\\. A temp scope lives inside ONE task on ONE "
      "lane: .* Data that must outlive its task goes on the lane's temp arena with NO scope");
}

}  // namespace
