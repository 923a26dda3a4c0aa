/*
 * Checks the operating system layer against the behaviour its callers depend on, from page
 * handling and clocks to threads, locks and console signals. Helper threads work on small structs
 * on the test's own stack, so a test joins its thread, or waits until its slot is free, before the
 * struct goes away. Threads and locks take their slots from one fixed pool, and comparing its live
 * count before and after exposes a slot that was not given back. Cases that end the process run in
 * a child.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <signal.h>
#include <string.h>
#include <time.h>

#include "os/core/os_core.h"

namespace {

// Reads the kernel clock directly, so that the os_ clocks and timeouts are measured against
// something other than themselves.
u64 mono_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (u64)ts.tv_sec * 1000000000ull + (u64)ts.tv_nsec;
}

// ---------------------------------------------------------------------------------------------
// Pages

TEST(OsPages, ReserveCommitDecommitFree) {
  const u64 page = os_page_size();
  ASSERT_TRUE(is_power_of_two(page));
  EXPECT_GE(os_processor_count(), 1u);
  EXPECT_EQ(os_open_file_limit(), 16384u);
  // This only sets addresses aside; the pages must be committed before they are touched.
  u8* base = (u8*)os_mem_reserve(MB(4));
  ASSERT_NE(base, nullptr);
  EXPECT_EQ((uintptr_t)base % page, 0u);
  // An unaligned range commits every page it touches.
  ASSERT_TRUE(os_mem_commit(base + 10, page));
  // With 4096-byte pages the range covered bytes 10 to 4105 and so touched two pages. Both the
  // first byte of the first page and the last byte of the second must be writable.
  base[0] = 1;
  base[2 * page - 1] = 2;
  os_mem_decommit(base, 2 * page);
  os_mem_decommit(base, 0);  // nothing
  ASSERT_TRUE(os_mem_commit(base, 2 * page));
  EXPECT_EQ(base[0], 0);  // decommitted pages come back zeroed
  EXPECT_EQ(base[2 * page - 1], 0);
  os_mem_free(base, 0);  // the size is not needed
  os_mem_free(nullptr, 0);

  u8* z = (u8*)os_mem_alloc(3 * page);
  ASSERT_NE(z, nullptr);
  for (u64 i = 0; i < 3 * page; i++) ASSERT_EQ(z[i], 0);
  z[3 * page - 1] = 9;
  // The size passed here is deliberately wrong and must make no difference, as the base address
  // alone identifies the block.
  os_mem_free(z, 12345);
}

TEST(OsPages, FailuresAreLoggedAndReported) {
  // 2^60 bytes is more than the address space of a process can hold, so the reservation must fail
  // and return null.
  EXPECT_EQ(os_mem_reserve(1ull << 60), nullptr);
  EXPECT_EQ(os_mem_alloc(0), nullptr);
  // Freeing something that is not the base of a reservation logs and leaves it alone.
  u8* base = (u8*)os_mem_alloc(2 * os_page_size());
  ASSERT_NE(base, nullptr);
  os_mem_free(base + os_page_size(), 0);
  // This write would crash the test if the refused call had unmapped the second page after all.
  base[os_page_size()] = 1;  // still mapped
  os_mem_free(base, 0);
}

TEST(OsPages, CommitTo) {
  u8* base = (u8*)os_mem_reserve(MB(3) + KB(512));
  ASSERT_NE(base, nullptr);
  const u64 reserved = MB(3) + KB(512);
  struct Case {
    u64 committed_before, needed;
    bool ok;
    u64 committed_after;
  } cases[] = {
      {0, 0, true, 0},                         // nothing needed
      {MB(1), KB(10), true, MB(1)},            // already enough
      {0, 1, true, MB(1)},                     // one step
      {0, MB(1) + 1, true, MB(2)},             // two steps
      {MB(3), MB(3) + 10, true, reserved},     // last step is what remains
      {0, reserved + 1, false, reserved},      // beyond the reservation
      {reserved, reserved + 1, false, reserved},
  };
  for (const Case& c : cases) {
    if (c.committed_before) { ASSERT_TRUE(os_mem_commit(base, c.committed_before)); }
    u64 committed = c.committed_before;
    EXPECT_EQ(os_mem_commit_to(base, reserved, &committed, c.needed), c.ok) << c.needed;
    EXPECT_EQ(committed, c.committed_after) << c.needed;
    // Touching the last byte would crash if the reported amount ran ahead of what is really
    // committed.
    if (committed) base[committed - 1] = 1;  // writable up to there
    // Drops all pages, so that no case can profit from memory that an earlier one committed.
    os_mem_decommit(base, reserved);
  }
  os_mem_free(base, 0);
}

// ---------------------------------------------------------------------------------------------
// Clocks

TEST(OsClock, Conversions) {
  struct Case {
    u64 now, then, elapsed;
  } cases[] = {{5, 7, 1}, {7, 5, 2}, {5, 5, 1}, {~0ull, 0, ~0ull}};
  // The result is never 0: if the later reading is equal to or behind the earlier one, as in 5
  // against 7, the answer is 1. That keeps it usable as a divisor.
  for (const Case& c : cases) EXPECT_EQ(os_elapsed_ns(c.now, c.then), c.elapsed);
  EXPECT_DOUBLE_EQ(os_ns_to_ms(2500000), 2.5);
  EXPECT_DOUBLE_EQ(os_ns_to_us(2500), 2.5);
  // 2^63 does not fit a signed 64-bit integer, so a conversion that went through one would come
  // out negative.
  EXPECT_DOUBLE_EQ(os_u64_to_f64(1ull << 63), 9223372036854775808.0);
  EXPECT_EQ(os_perf_frequency(), 1000000000u);
}

TEST(OsClock, CycleClockAgreesWithMonotonic) {
  // Best of three, so that a preemption between paired reads on a busy machine does not count.
  f64 best = 1e9;
  for (int attempt = 0; attempt < 3; attempt++) {
    // The two clocks are read in the same order at both ends, so the small gap between paired
    // reads largely cancels out.
    u64 t0 = os_time_ns();
    u64 m0 = mono_ns();
    os_sleep_precise(30000);
    u64 t1 = os_time_ns();
    u64 m1 = mono_ns();
    ASSERT_GT(t1, t0);
    f64 ratio = (f64)(t1 - t0) / (f64)(m1 - m0);
    // Keeps the ratio closest to 1. The start value of 1e9 is so far off that the first attempt
    // replaces it.
    if (__builtin_fabs(ratio - 1.0) < __builtin_fabs(best - 1.0)) best = ratio;
  }
  // One percent of the 30 ms sleep is 300 µs, which is the disagreement allowed between the
  // clocks.
  EXPECT_NEAR(best, 1.0, 0.01);
  EXPECT_GT(os_ns_per_cycle(), 0.0);
  EXPECT_GT(os_perf_start(), 0u);  // the clocks ran the base set-up
  EXPECT_GE(os_perf_counter(), os_perf_start());
  // Unix time is in milliseconds and recent (after 2024-01-01).
  EXPECT_GT(os_unix_time_ms(), 1704067200000ull);
  // Monotonic across many reads.
  u64 prev = os_time_ns();
  // Neighbouring reads may be equal, so only a step backwards is an error.
  for (int i = 0; i < 100000; i++) {
    u64 now = os_time_ns();
    ASSERT_GE(now, prev);
    prev = now;
  }
}

TEST(OsClock, SleepPrecise) {
  u64 t0 = mono_ns();
  // The argument is in microseconds, so this is 2 ms. Taken as milliseconds it would last two
  // seconds and break the upper bound below.
  os_sleep_precise(2000);
  u64 dt = mono_ns() - t0;
  EXPECT_GE(dt, 2000000u);
  EXPECT_LT(dt, 500000000u);  // microseconds, not milliseconds
  EXPECT_TRUE(os_yield());
}

// ---------------------------------------------------------------------------------------------
// Address waits

struct WakeWork {
  volatile u32 word;
  u32 delay_us;
};

// The word is stored before the wake. In the other order a woken thread could still find the old
// value, go back to sleep and miss the only wake.
void wake_later(void* user) {
  WakeWork* w = (WakeWork*)user;
  os_sleep_precise(w->delay_us);
  __atomic_store_n(&w->word, 1u, __ATOMIC_RELEASE);
  os_wake_address_all(&w->word);
}

TEST(OsWait, AddressWaits) {
  WakeWork w{0, 1000};
  // Timeout: false, not before the time has passed.
  u64 t0 = mono_ns();
  // The wait lasts while the word equals the given value. It is 0 here and nobody changes it, so
  // the 1500 µs have to run out.
  EXPECT_FALSE(os_wait_on_address_timeout(&w.word, 0, 1500));
  EXPECT_GE(mono_ns() - t0, 1500000u);
  // A word that differs already returns true at once.
  EXPECT_TRUE(os_wait_on_address_timeout(&w.word, 5, 1000000));
  // The untimed form must compare first as well; if it did not, this call would hang because no
  // wake is coming.
  os_wait_on_address(&w.word, 5);
  // Woken by another thread.
  OsThread* t = os_thread_start(wake_later, &w);
  // True covers both orders of events: the wake arrives during the wait, or the word has already
  // changed before it begins.
  EXPECT_TRUE(os_wait_on_address_timeout(&w.word, 0, 5000000));
  ASSERT_TRUE(os_thread_join(t, 0));
  // Resetting the word is only possible after the join, since the first thread might otherwise
  // still store its 1.
  w.word = 0;
  t = os_thread_start(wake_later, &w);
  while (__atomic_load_n(&w.word, __ATOMIC_ACQUIRE) == 0) os_wait_on_address(&w.word, 0);
  ASSERT_TRUE(os_thread_join(t, 0));
}

// ---------------------------------------------------------------------------------------------
// Threads

struct ThreadWork {
  volatile u32 go;
  volatile u32 ran;
  char name[32];
};

void thread_body(void* user) {
  ThreadWork* w = (ThreadWork*)user;
  while (!__atomic_load_n(&w->go, __ATOMIC_ACQUIRE)) os_wait_on_address(&w->go, 0);
  // The name is read behind the gate, so a name set before release_go is certain to be in place.
  pthread_getname_np(pthread_self(), w->name, sizeof(w->name));
  __atomic_store_n(&w->ran, 1u, __ATOMIC_RELEASE);
}

void release_go(ThreadWork* w) {
  __atomic_store_n(&w->go, 1u, __ATOMIC_RELEASE);
  os_wake_address_all(&w->go);
}

TEST(OsThread, JoinWithTimeoutAndNames) {
  // Taken as a baseline, because slots may already be in use when the test begins.
  u32 live = os_entity_live_count();
  // Linux limits a thread name to 15 bytes plus the terminator. The last name has eight two-byte
  // characters, 16 bytes in all; a cut at 15 would split the eighth, so seven whole characters or
  // 14 bytes remain.
  struct Case {
    const char* name;
    const char* expected;
  } cases[] = {
      {"Main Thread", "Main Thread"},
      {"qx-resolve-0123456789", "qx-resolve-0123"},  // cut to 15 bytes
      {"\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84", "\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84"},
  };
  for (const Case& c : cases) {
    ThreadWork w{};
    OsThread* t = os_thread_start(thread_body, &w);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(os_entity_live_count(), live + 1);
    os_thread_set_name(t, c.name);
    // The thread blocks until released, so a join that waited for it would never return.
    EXPECT_FALSE(os_thread_join(t, 10));  // still running: false, still owned
    release_go(&w);
    // A timeout of 0 waits without limit, and success gives up the handle, so t must not be used
    // afterwards.
    EXPECT_TRUE(os_thread_join(t, 0));
    EXPECT_EQ(w.ran, 1u);
    EXPECT_STREQ(w.name, c.expected);
    EXPECT_EQ(os_entity_live_count(), live);  // both references gone
  }
  EXPECT_FALSE(os_thread_join(nullptr, 0));
  os_thread_set_name(nullptr, "x");
  os_thread_release(nullptr);

  // A released (detached) thread frees its slot when it ends.
  ThreadWork w{};
  OsThread* t = os_thread_start(thread_body, &w);
  // From here on t may no longer be used or joined; the thread's end can be seen only through the
  // live count.
  os_thread_release(t);
  release_go(&w);
  // Polls for about a second at least, 2000 times 500 µs. Once the count is back the body has
  // finished, so w is no longer in use.
  for (int i = 0; i < 2000 && os_entity_live_count() != live; i++) os_sleep_precise(500);
  EXPECT_EQ(os_entity_live_count(), live);
  EXPECT_EQ(w.ran, 1u);

  EXPECT_TRUE(os_thread_set_priority(0));
  EXPECT_GT(os_current_thread_id(), 0u);
}

// The thread id is kept per thread once asked: each thread has its own, and a forked child (whose
// one thread's id is its process id) does not keep its parent's.
static void* thread_id_body(void* out) {
  *(u64*)out = os_current_thread_id();
  return nullptr;
}

TEST(OsThreads, ThreadIdPerThreadAndAfterFork) {
  // Asking here, before the fork, makes sure the parent has a kept id that the child could wrongly
  // inherit.
  u64 mine = os_current_thread_id();
  EXPECT_EQ(mine, (u64)syscall(SYS_gettid));
  u64 other = 0;
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, nullptr, thread_id_body, &other), 0);
  pthread_join(t, nullptr);
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, mine);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // Leaves with _exit so that the child runs none of the parent's exit handlers and does not flush
  // its buffered output a second time.
  if (child == 0) _exit(os_current_thread_id() == (u64)getpid() ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(os_current_thread_id(), mine);
}

// ---------------------------------------------------------------------------------------------
// Locks

struct CondWork {
  OsMutex* mutex;
  OsCond* cond;
  volatile u32 flag;
};

// The flag changes under the mutex, so the waiter cannot test it, find 0 and then miss the
// broadcast before it has gone to sleep.
void cond_signaller(void* user) {
  CondWork* w = (CondWork*)user;
  os_sleep_precise(2000);
  os_mutex_lock(w->mutex);
  w->flag = 1;
  os_mutex_unlock(w->mutex);
  os_cond_broadcast(w->cond);
}

// Timeouts are rounded up to whole milliseconds: 1 and 500 µs wait at least 1 ms, and 1500 µs wait
// at least 2 ms. The mutex is held from here through all the waits, each of which gives it up
// while asleep and takes it again before returning.
TEST(OsLocks, CondWaitRoundsShortTimeoutsUp) {
  CondWork w{os_mutex_create(), os_cond_create(), 0};
  ASSERT_NE(w.mutex, nullptr);
  ASSERT_NE(w.cond, nullptr);
  os_mutex_lock(w.mutex);
  struct Case {
    u64 timeout_us, min_wait_us;
  } cases[] = {{1, 1000}, {500, 1000}, {1000, 1000}, {1500, 2000}};
  for (const Case& c : cases) {
    u64 t0 = mono_ns();
    EXPECT_FALSE(os_cond_wait(w.cond, w.mutex, c.timeout_us));
    EXPECT_GE(mono_ns() - t0, c.min_wait_us * 1000) << c.timeout_us;
  }
  // A caller that waits in a loop with a short timeout sleeps instead of spinning: over 20 ms
  // a 100 µs timeout gives at most about 20 waits.
  u32 rounds = 0;
  u64 t0 = mono_ns();
  // Each wait takes at least 1 ms, so the twentieth starts no earlier than 19 ms in and the loop
  // ends after it. The bound of 21 leaves one spare.
  while (mono_ns() - t0 < 20000000u) {
    os_cond_wait(w.cond, w.mutex, 100);
    rounds++;
  }
  EXPECT_LE(rounds, 21u);
  // Timeout 0 waits until woken.
  OsThread* t = os_thread_start(cond_signaller, &w);
  while (!w.flag) EXPECT_TRUE(os_cond_wait(w.cond, w.mutex, 0) || w.flag);
  // The last wait returned with the mutex held, so it has to be released before it can be
  // destroyed.
  os_mutex_unlock(w.mutex);
  // The signaller broadcasts after it has unlocked, so the flag can be seen while it still uses
  // the condition. Only the join makes destroying it possible.
  ASSERT_TRUE(os_thread_join(t, 0));
  EXPECT_FALSE(os_cond_wait(nullptr, w.mutex, 10));
  EXPECT_FALSE(os_cond_wait(w.cond, nullptr, 10));
  os_cond_signal(nullptr);
  os_cond_broadcast(nullptr);
  os_cond_destroy(w.cond);
  os_cond_destroy(nullptr);
  os_mutex_destroy(w.mutex);
  os_mutex_destroy(nullptr);
}

struct SemWork {
  OsSemaphore* sem;
  volatile u32 count;
};

// Takes exactly 100 counts, the 3 present from the start and the 97 posted later, so a single lost
// post would leave the join below hanging.
void sem_consumer(void* user) {
  SemWork* w = (SemWork*)user;
  for (int i = 0; i < 100; i++) {
    os_semaphore_wait(w->sem);
    __atomic_add_fetch(&w->count, 1u, __ATOMIC_ACQ_REL);
  }
}

TEST(OsLocks, SemaphoreCounts) {
  SemWork w{os_semaphore_create(3), 0};
  ASSERT_NE(w.sem, nullptr);
  OsThread* t = os_thread_start(sem_consumer, &w);
  // Waits until the initial counts are used up; a consumer that did not block at zero would push
  // the count past 3.
  for (int i = 0; i < 2000 && w.count < 3; i++) os_sleep_precise(500);
  EXPECT_EQ(w.count, 3u);  // the initial count, then it blocks
  for (int i = 0; i < 97; i++) os_semaphore_post(w.sem);
  ASSERT_TRUE(os_thread_join(t, 0));
  EXPECT_EQ(w.count, 100u);
  os_semaphore_post(nullptr);
  os_semaphore_wait(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Pool

TEST(OsPool, RefusesPastCapacityAndReusesSlots) {
  u32 live = os_entity_live_count();
  static OsEntity* taken[OS_ENTITY_POOL_SIZE];
  u32 n = 0;
  for (;;) {
    OsEntity* e = os_entity_new(OS_ENTITY_FILE_READ);
    if (!e) break;
    // Stops before the array would be overrun, should the pool hand out more slots than its stated
    // size.
    ASSERT_LT(n, OS_ENTITY_POOL_SIZE);
    EXPECT_EQ(e->kind, (u32)OS_ENTITY_FILE_READ);
    // Leaves a mark in the slot, so that finding 0 after its reuse proves the slot was cleared.
    e->state[0] = 0x77;
    taken[n++] = e;
  }
  EXPECT_EQ(n, OS_ENTITY_POOL_SIZE - live);
  EXPECT_EQ(os_mutex_create(), nullptr);  // creating operations are refused too
  EXPECT_EQ(os_thread_start(nullptr, nullptr), nullptr);
  OsEntity* freed = taken[n / 2];
  os_entity_free(freed);
  OsEntity* again = os_entity_new(OS_ENTITY_HTTP_REQUEST);
  // Only one slot is free at this point, so the new entity has to be the one just released. That
  // also means taken[n / 2] is valid again and the loop below frees it once.
  EXPECT_EQ(again, freed);
  EXPECT_EQ(again->state[0], 0);  // zeroed
  EXPECT_EQ(again->kind, (u32)OS_ENTITY_HTTP_REQUEST);
  for (u32 i = 0; i < n; i++) os_entity_free(taken[i]);
  os_entity_free(nullptr);
  EXPECT_EQ(os_entity_live_count(), live);
}

TEST(OsPoolDeath, DoubleFree) {
  // Starts the binary afresh for the child instead of only forking, which is the dependable way
  // once threads have been used in the process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        OsMutex* m = os_mutex_create();
        os_mutex_destroy(m);
        os_mutex_destroy(m);
      },
      "os_core.cpp:[0-9]+: assert triggered: os entity released twice");
}

// ---------------------------------------------------------------------------------------------
// Console control, random bytes, audio pause switch, stubs

volatile sig_atomic_t g_events_seen;
// These are written while a signal is being handled, and volatile sig_atomic_t is the type that
// may be shared with the interrupted code.
volatile sig_atomic_t g_last_event;

void count_event(u32 event) {
  g_events_seen = g_events_seen + 1;
  g_last_event = (sig_atomic_t)event;
}

TEST(OsConsole, ControlEvents) {
  g_events_seen = 0;
  EXPECT_FALSE(os_console_ctrl_dispatch(OS_CTRL_C_EVENT));  // no handler
  ASSERT_TRUE(os_set_console_ctrl_handler(count_event));
  // Only Control-C and Break are passed to the handler. For the other three the dispatcher returns
  // false without calling it, which leaves them to the default action.
  struct Case {
    u32 event;
    bool handled;
  } cases[] = {{OS_CTRL_C_EVENT, true},       {OS_CTRL_BREAK_EVENT, true},    {OS_CTRL_CLOSE_EVENT, false},
               {OS_CTRL_LOGOFF_EVENT, false}, {OS_CTRL_SHUTDOWN_EVENT, false}};
  for (const Case& c : cases) {
    int before = g_events_seen;
    EXPECT_EQ(os_console_ctrl_dispatch(c.event), c.handled) << c.event;
    EXPECT_EQ(g_events_seen - before, c.handled ? 1 : 0);
  }
  // A real Control-C reaches the handler and the process keeps running.
  g_events_seen = 0;
  // raise returns only after the signal has been handled in this thread, so the counters can be
  // checked at once.
  raise(SIGINT);
  EXPECT_EQ(g_events_seen, 1);
  EXPECT_EQ(g_last_event, (sig_atomic_t)OS_CTRL_C_EVENT);
  // Removes the handler again, so that Control-C ends the test program as usual afterwards.
  ASSERT_TRUE(os_set_console_ctrl_handler(nullptr));
}

TEST(OsConsoleDeath, CloseRequestTakesTheDefaultAction) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A registered handler must not hold up a termination request. If it did, the child would go on
  // to exit with 0, which is not death by SIGTERM.
  EXPECT_EXIT(
      {
        os_set_console_ctrl_handler(count_event);
        raise(SIGTERM);
        fprintf(stderr, "still running\n");
        _exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "");
  // Without a handler Control-C ends the process as usual.
  EXPECT_EXIT(
      {
        os_set_console_ctrl_handler(count_event);
        os_set_console_ctrl_handler(nullptr);
        raise(SIGINT);
        _exit(0);
      },
      ::testing::KilledBySignal(SIGINT), "");
}

TEST(OsRandom, Bytes) {
  u8 a[4096] = {}, b[4096] = {};
  // A null buffer and a length of zero count as failures, not as an empty success.
  EXPECT_FALSE(os_random_bytes(nullptr, 16));
  EXPECT_FALSE(os_random_bytes(a, 0));
  ASSERT_TRUE(os_random_bytes(a, sizeof(a)));
  ASSERT_TRUE(os_random_bytes(b, sizeof(b)));
  EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
  u32 counts[256] = {};
  for (u8 x : a) counts[x]++;
  // Of 4096 bytes each value is expected 4096 / 256 = 16 times with a spread of about 4, so 64
  // lies some twelve spreads away and chance will not reach it.
  for (u32 c : counts) EXPECT_LT(c, 64u);  // expected 16 each
}

TEST(OsAudio, PauseSwitch) {
  // The switch is shared by the whole process, so it is cleared before the checks and again at the
  // end.
  OsAudioPauseSwitch* s = os_audio_pause_switch();
  *s = OsAudioPauseSwitch{};
  os_set_paused(1);  // audio output not started: nothing
  EXPECT_EQ(s->paused, 0u);
  // Set by hand, so the pause logic can be checked without an audio device. Pausing then sets only
  // paused, while resuming clears it and raises wake.
  s->started = 1;
  os_set_paused(1);
  EXPECT_EQ(s->paused, 1u);
  EXPECT_EQ(s->wake, 0u);
  os_set_paused(0);
  EXPECT_EQ(s->paused, 0u);
  EXPECT_EQ(s->wake, 1u);
  *s = OsAudioPauseSwitch{};
}

TEST(OsStubs, FillAnySlot) {
  void (*free_slot)(void*, void*) = noop_stub;
  // The same zero_stub has to fit two pointer types that differ in parameters and result, and to
  // return zero in the type each one asks for.
  u64 (*size_slot)(void*) = zero_stub;
  int (*count_slot)(int, const char*) = zero_stub;
  free_slot(nullptr, nullptr);
  EXPECT_EQ(size_slot(nullptr), 0u);
  EXPECT_EQ(count_slot(5, "x"), 0);
}

}  // namespace
