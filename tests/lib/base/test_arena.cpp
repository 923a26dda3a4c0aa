/*
 * Exercises a bump arena that reserves address space, commits it in steps, and hands out blocks by
 * moving a position forward. Tests read the arena's fields directly after each call, so they pin
 * down exact offsets and commit sizes as well as returned pointers. Later tests reach the same
 * arena through an Allocator record and through a locked wrapper shared by four threads, and look
 * it up in the memory tracking registry. The last group runs misuse and exhaustion in child
 * processes and matches the assertion text, so rewording those messages breaks it.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <string.h>

#include "lib/base/base_arena.h"
#include "os/core/os_core.h"

namespace {

// The expected offsets and commit sizes below assume 4 KB pages and a header of one page. The
// first test asserts both, so another page size fails there with a clear cause.
const u64 kPage = 4096;

// Destroys the arena at scope exit, which also covers an ASSERT that returns early from the test.
// An arena held here must not be destroyed by hand as well.
struct ArenaGuard {
  Arena* a;
  ~ArenaGuard() { arena_destroy(a); }
};

// Matches on the file pointer, not its text, plus the line, so an arena is identified only if that
// pair is unique among the tracked entries. The output is written only on a match.
bool find_tracked(const Arena* a, MemTrackInfo* out) {
  MemTrackSnapshot* s = mem_track_collect();
  for (u32 i = 0; i < s->count; i++) {
    if (s->items[i].file == a->file && s->items[i].line == a->line) {
      *out = s->items[i];
      return true;
    }
  }
  return false;
}

// The commit request becomes the growth step. 100000 rounds up to 25 pages (102400) and then to
// the power of two 131072. With a reserve of 10000 the step stays 65536, but the committed size
// stops at 10000.
TEST(Arena, CreateCommitsFirstStep) {
  ASSERT_EQ(os_page_size(), kPage);
  ASSERT_EQ(arena_header_size(), kPage);
  struct Case {
    u64 reserve, commit, step, committed;
  } cases[] = {
      {MB(1), 0, 65536, 65536},          // default step
      {MB(1), 1, kPage, kPage},          // at least one page
      {MB(1), 5000, 8192, 8192},         // rounded up to a page multiple (and a power of two)
      {MB(1), 100000, 131072, 131072},   // a power of two, so growth can round with a mask
      {10000, 0, 65536, 10000},          // reserve below the step: commit up to the reserve end
  };
  for (const Case& c : cases) {
    Arena* a = arena_create(c.reserve, c.commit);
    ASSERT_NE(a, nullptr);
    // The header occupies the first page of the same block, and reserved counts only the usable
    // bytes after it.
    EXPECT_EQ(a->buffer, (u8*)a + kPage);
    EXPECT_EQ(a->reserved, c.reserve);
    EXPECT_EQ(a->commit_step, c.step) << c.commit;
    EXPECT_EQ(a->committed, c.committed) << c.commit;
    EXPECT_EQ(a->owns_memory, 1u);
    EXPECT_EQ(a->position, 0u);
    EXPECT_EQ(a->file, nullptr);
    // The committed part is writable.
    memset(a->buffer, 0xAB, a->committed);
    arena_destroy(a);
  }
  arena_destroy(nullptr);
}

// In a caller's buffer the header takes 96 bytes. A size of 96 leaves nothing to hand out and
// gives null, while 97 leaves exactly one byte.
TEST(Arena, InitBuffer) {
  alignas(16) u8 mem[256];
  EXPECT_EQ(arena_init_buffer(mem, 96, "f.cpp", 1), nullptr);
  Arena* a = arena_init_buffer(mem, 97, "f.cpp", 3);
  ASSERT_EQ(a, (Arena*)mem);
  EXPECT_EQ(a->buffer, mem + 96);
  EXPECT_EQ(a->reserved, 1u);
  // The caller's memory is already there, so it counts as fully committed, and a step of 0 goes
  // with an arena that cannot grow.
  EXPECT_EQ(a->committed, 1u);
  EXPECT_EQ(a->commit_step, 0u);
  EXPECT_EQ(a->owns_memory, 0u);
  EXPECT_EQ(a->line, 3u);
  EXPECT_EQ(arena_alloc(a, 1, 1, 0), mem + 96);
  arena_destroy(a);  // only unregistered
}

TEST(Arena, AllocAlignsAndZeroes) {
  Arena* a = arena_create(MB(1), 0);
  ArenaGuard g{a};
  u8* p = (u8*)arena_alloc(a, 3, 1, 0);
  EXPECT_EQ(p, a->buffer);
  // Zero bytes: the aligned current address; position moves by the padding only.
  u8* z = (u8*)arena_alloc(a, 0, 16, 0);
  // Three bytes are in use, so aligning to 16 adds 13 bytes of padding and the empty block sits at
  // offset 16.
  EXPECT_EQ(z, a->buffer + 16);
  EXPECT_EQ(a->position, 16u);
  EXPECT_EQ(a->last_offset, 16u);
  u8* q = (u8*)arena_alloc(a, 100, 64, 0);
  EXPECT_EQ((uintptr_t)q % 64, 0u);
  // Zeroing clears stale bytes left by a reset.
  memset(a->buffer, 0xCC, 4096);
  // Reset rewinds the position but leaves the 0xCC bytes in committed memory, so the next
  // allocation has to clear them itself.
  arena_reset(a);
  u8* r = (u8*)arena_alloc(a, 4000, 16, 1);
  for (u32 i = 0; i < 4000; i++) ASSERT_EQ(r[i], 0) << i;
  EXPECT_EQ(arena_size_used(a), 4000u);
}

TEST(Arena, GrowsInCommitSteps) {
  Arena* a = arena_create(MB(1), 1);  // one-page step
  ArenaGuard g{a};
  arena_alloc(a, 100, 16, 0);
  EXPECT_EQ(a->committed, kPage);
  u8* p = (u8*)arena_alloc(a, 3 * kPage, 16, 1);
  // The first 100 bytes are padded to 112. Adding 3 pages gives 12400, which rounds up to 4 pages,
  // or 16384.
  EXPECT_EQ(a->committed, align_up_pow2(112 + 3 * kPage, kPage));
  for (u64 i = 0; i < 3 * kPage; i++) ASSERT_EQ(p[i], 0);
  // Exactly filling the reserve succeeds.
  arena_alloc(a, arena_available(a), 1, 0);
  EXPECT_EQ(a->position, a->reserved);
  EXPECT_EQ(a->committed, a->reserved);
  EXPECT_EQ(arena_available(a), 0u);
  EXPECT_EQ(arena_size_remaining(a), 0u);
}

// With 12 of 10 bytes used, the plain subtraction wraps to 2^64 - 2. A caller that needs a usable
// limit must take the clamped query.
TEST(Arena, QueriesAfterOverrun) {
  // arena_size_remaining does not clamp; arena_available does.
  Arena a{};
  a.reserved = 10;
  a.position = 12;
  EXPECT_EQ(arena_size_remaining(&a), (u64)-2);
  EXPECT_EQ(arena_available(&a), 0u);
}

TEST(Arena, Realloc) {
  Arena* a = arena_create(MB(1), 1);
  ArenaGuard g{a};
  // Null pointer allocates at 16.
  u8* first = (u8*)arena_realloc(a, nullptr, 40, 0);
  memset(first, 'a', 40);
  u8* last = (u8*)arena_alloc(a, 100, 16, 0);
  memset(last, 'b', 100);
  // The first block ends at 40, so this one starts at the next multiple of 16, offset 48.
  u64 last_off = (u64)(last - a->buffer);
  // Shrinking the most recent block moves position back.
  EXPECT_EQ(arena_realloc(a, last, 10, 0), last);
  EXPECT_EQ(a->position, last_off + 10);
  // Growing it in place, past the committed part.
  EXPECT_EQ(arena_realloc(a, last, 3 * kPage, 0), last);
  // 48 + 12288 = 12336, just past three pages, so growing in place also had to commit a fourth.
  EXPECT_EQ(a->position, last_off + 3 * kPage);
  EXPECT_GE(a->committed, a->position);
  EXPECT_EQ(last[9], 'b');
  // An older block is copied into a new 16-aligned block: bytes up to the used end, at most size.
  arena_realloc(a, last, 20, 0);  // used end = last_off + 20
  u64 pos_before = a->position;
  u8* moved = (u8*)arena_realloc(a, first, 1000, 0);
  EXPECT_NE(moved, first);
  EXPECT_EQ((uintptr_t)moved % 16, 0u);
  EXPECT_GE((u64)(moved - a->buffer), pos_before);
  EXPECT_EQ(memcmp(moved, first, 40), 0);
  // The arena does not know how long an old block was, so it copies up to the used end. Here that
  // is 68 bytes: the 40 of the block, then 8 of padding and 20 of its neighbour.
  EXPECT_EQ(memcmp(moved + 40, first + 40, last_off + 20 - 40), 0);
  u8* small = (u8*)arena_realloc(a, first, 8, 0);
  EXPECT_EQ(memcmp(small, "aaaaaaaa", 8), 0);
  // A pointer outside the used part gives null and changes nothing.
  u64 pos = a->position;
  // The first unused byte already counts as outside. The next call tries the other side, an
  // address inside the header.
  EXPECT_EQ(arena_realloc(a, a->buffer + pos, 8, 0), nullptr);
  EXPECT_EQ(arena_realloc(a, (u8*)a - 16, 8, 0), nullptr);
  EXPECT_EQ(a->position, pos);
}

// Three pages are dirtied and then reset. Growing from 2 to 5 pages crosses one stale page before
// it reaches newly committed ones, so zeroing must cover the committed part too.
TEST(Arena, ZeroingReallocAfterReset) {
  Arena* a = arena_create(MB(1), 1);
  ArenaGuard g{a};
  memset(arena_alloc(a, 3 * kPage, 16, 0), 0xEE, 3 * kPage);
  arena_reset(a);
  u8* p = (u8*)arena_alloc(a, 16, 16, 1);
  // In place within the committed part, then growing past it.
  p = (u8*)arena_realloc(a, p, 2 * kPage, 1);
  for (u64 i = 0; i < 2 * kPage; i++) ASSERT_EQ(p[i], 0) << i;
  p = (u8*)arena_realloc(a, p, 5 * kPage, 1);
  for (u64 i = 0; i < 5 * kPage; i++) ASSERT_EQ(p[i], 0) << i;
}

TEST(Arena, DecommitUnusedKeepsOneStep) {
  Arena* a = arena_create(MB(4), 0);
  ArenaGuard g{a};
  memset(arena_alloc(a, MB(1), 16, 0), 0x5A, MB(1));
  EXPECT_EQ(a->committed, MB(1));
  arena_reset(a);
  arena_decommit_unused(a);
  EXPECT_EQ(a->committed, 65536u);
  // Decommitted pages come back as zeros.
  u8* p = (u8*)arena_alloc(a, MB(1), 16, 0);
  // This allocation did not ask for zeroing, so a zero just past the kept 64 KB step shows that
  // the old page contents were dropped.
  EXPECT_EQ(p[65536], 0);
  EXPECT_EQ(p[MB(1) - 1], 0);
  EXPECT_EQ(p[0], 0x5A);  // kept step
  // An arena over a caller buffer is left alone.
  alignas(16) u8 mem[512];
  Arena* b = arena_init_buffer(mem, sizeof(mem), nullptr, 0);
  arena_decommit_unused(b);
  EXPECT_EQ(b->committed, 512u - 96u);
}

// Registration waits for the first allocation. An arena created without a file stays untracked
// even after it allocates.
TEST(Arena, TrackedLazilyWithCreationPlace) {
  Arena* untracked = arena_create(MB(1), 0);
  arena_alloc(untracked, 8, 8, 0);
  EXPECT_EQ(untracked->tracked, 0u);
  arena_destroy(untracked);

  Arena* a = arena_create_loc(MB(2), 0, "arena_test_file.cpp", 4242);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->tracked, 0u);
  MemTrackInfo info;
  EXPECT_FALSE(find_tracked(a, &info));
  arena_alloc(a, 300, 16, 0);
  EXPECT_EQ(a->tracked, 1u);
  ASSERT_TRUE(find_tracked(a, &info));
  EXPECT_STREQ(info.kind, "arena");
  EXPECT_EQ(info.name, nullptr);
  EXPECT_EQ(info.reserved, MB(2));
  EXPECT_EQ(info.committed, 65536u);
  EXPECT_EQ(info.used, 300u);
  // Naming an arena that is already tracked must also update its registry entry, which held a null
  // name until now.
  arena_set_name(a, "test: arena");
  ASSERT_TRUE(find_tracked(a, &info));
  EXPECT_STREQ(info.name, "test: arena");
  arena_destroy(a);
  EXPECT_FALSE(find_tracked(a, &info));
}

TEST(Arena, ArenaAllocatorRecord) {
  Arena* a = arena_create(MB(1), 0);
  Allocator al;
  EXPECT_EQ(arena_allocator(&al, a), &al);
  EXPECT_EQ(allocator_get_arena(&al), a);
  EXPECT_EQ(allocator_get_arena(nullptr), nullptr);
  // A null pointer makes realloc act as an allocation, and the last argument asks for zeroed
  // memory.
  u8* p = (u8*)al.realloc(al.ctx, nullptr, 32, 1);
  EXPECT_EQ(p, a->buffer);
  EXPECT_EQ(p[31], 0);
  u8* q = (u8*)allocator_alloc(&al, 10);
  EXPECT_EQ(q, a->buffer + 32);
  al.free(al.ctx, q);  // does nothing
  // 32 + 10 bytes. The free just before gives nothing back, so the total does not drop.
  EXPECT_EQ(al.size_used(al.ctx), 42u);
  EXPECT_EQ(al.size_reserved(al.ctx), MB(1));
  EXPECT_EQ(al.size_remaining(al.ctx), MB(1) - 42);
  al.reset(al.ctx);
  EXPECT_EQ(a->position, 0u);
  al.destroy(al.ctx);  // destroys the arena
}

// One instance is shared by all four workers, which only read it.
struct LockedWork {
  Allocator* al;
  u32 count;
};

// Each block belongs to the thread that received it, so the write needs no lock. Only the
// allocation itself is contended.
void locked_worker(void* user) {
  LockedWork* w = (LockedWork*)user;
  for (u32 i = 0; i < w->count; i++) {
    u64* p = (u64*)w->al->alloc(w->al->ctx, 16, 16, 0);
    *p = i;
  }
}

TEST(Arena, LockedAllocatorSerialises) {
  Arena* a = arena_create(MB(8), 0);
  LockedAllocator locked;
  arena_allocator(&locked.inner, a);
  locked.mutex = mutex_create();
  Allocator al;
  locked_allocator(&al, &locked);
  // The locked record does not reveal its arena, so code that asks for one cannot bypass the
  // mutex.
  EXPECT_EQ(allocator_get_arena(&al), nullptr);
  LockedWork w{&al, 5000};
  OsThread* threads[4];
  for (OsThread*& t : threads) t = os_thread_start(locked_worker, &w);
  for (OsThread* t : threads) ASSERT_TRUE(os_thread_join(t, 0));
  // The joins above come first so that no worker is still allocating. Two threads moving the
  // position at once could lose an update and leave the total under 320000.
  EXPECT_EQ(al.size_used(al.ctx), 4u * 5000u * 16u);
  EXPECT_EQ(al.size_reserved(al.ctx), MB(8));
  EXPECT_EQ(al.size_remaining(al.ctx), MB(8) - 4u * 5000u * 16u);
  void* p = al.realloc(al.ctx, nullptr, 64, 1);
  EXPECT_NE(p, nullptr);
  al.free(al.ctx, p);
  al.reset(al.ctx);
  EXPECT_EQ(a->position, 0u);
  al.destroy(al.ctx);
  // The test created the mutex and destroys it itself, after the last call through the wrapper.
  mutex_destroy(locked.mutex);

  // Optional slots left empty in the inner record are skipped.
  Arena* b = arena_create(MB(1), 0);
  LockedAllocator bare;
  arena_allocator(&bare.inner, b);
  bare.inner.reset = nullptr;
  bare.inner.destroy = nullptr;
  bare.inner.size_reserved = bare.inner.size_used = bare.inner.size_remaining = nullptr;
  bare.mutex = mutex_create();
  locked_allocator(&al, &bare);
  al.alloc(al.ctx, 8, 8, 0);
  al.reset(al.ctx);
  al.destroy(al.ctx);
  EXPECT_EQ(al.size_reserved(al.ctx), 0u);
  EXPECT_EQ(al.size_used(al.ctx), 0u);
  EXPECT_EQ(al.size_remaining(al.ctx), 0u);
  // The inner reset slot was empty, so the 8 bytes stay in use. Destroy was skipped likewise,
  // which is why the arena is destroyed directly below.
  EXPECT_EQ(b->position, 8u);
  arena_destroy(b);
  mutex_destroy(bare.mutex);
}

// ---------------------------------------------------------------------------------------------
// Fatal assertions

class ArenaDeath : public ::testing::Test {
 protected:
  // The threadsafe style starts the test binary afresh for each death test instead of continuing
  // from a plain fork, which matters because earlier tests start threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Each body runs in a child process, so its arena needs no cleanup. In the wrap case the position
// is 16 and the request 2^64 - 9. Their sum wraps to 7, which would seem to fit if the check
// simply added them.
TEST_F(ArenaDeath, OutOfMemoryNamesTheArena) {
  EXPECT_DEATH(
      {
        Arena* a = arena_create(8192, 1);
        arena_alloc(a, 8192, 1, 0);  // exactly the reserve
        arena_alloc(a, 1, 1, 0);
      },
      "base_arena.cpp:[0-9]+: assert triggered: arena '\\?' \\(created at \\?:0\\) out of memory\\. request 1");
  EXPECT_DEATH(
      {
        Arena* a = arena_create_loc(MB(1), 0, "game/table.cpp", 77);
        arena_set_name(a, "table: pieces");
        arena_alloc(a, MB(1) + 1, 16, 0);
      },
      "assert triggered: arena 'table: pieces' \\(created at game/table\\.cpp:77\\) out of memory\\. request .*, "
      "remaining .*, reserved ");
  EXPECT_DEATH(
      {
        alignas(16) u8 mem[97];
        Arena* a = arena_init_buffer(mem, 97, nullptr, 0);
        arena_alloc(a, 2, 1, 0);
      },
      "assert triggered: arena '\\?' .* out of memory");
  // A request so large that offset + size would wrap around is still out of memory.
  EXPECT_DEATH(
      {
        Arena* a = arena_create(MB(1), 0);
        arena_alloc(a, 16, 16, 0);
        arena_alloc(a, ~0ull - 8, 16, 0);
      },
      "assert triggered: arena '\\?' .* out of memory");
}

TEST_F(ArenaDeath, BrokenRulesOfUse) {
  EXPECT_DEATH(
      {
        Arena a{};
        arena_alloc(&a, 8, 8, 0);
      },
      "assert triggered: a->buffer");
  // The buffer is set here so that the first check passes and the one on reserved is reached.
  EXPECT_DEATH(
      {
        u8 byte;
        Arena a{};
        a.buffer = &byte;
        arena_alloc(&a, 8, 8, 0);
      },
      "assert triggered: a->reserved");
  EXPECT_DEATH(
      {
        Arena* a = arena_create(MB(1), 0);
        arena_alloc(a, 8, 24, 0);
      },
      "base_arena.cpp:[0-9]+: assert triggered: is_power_of_two\\(align\\)");
}

TEST_F(ArenaDeath, ReserveFailure) {
  EXPECT_DEATH(arena_create(1ull << 60, 0), "assert triggered: arena create failed to reserve .* \\(commit .*\\)");
  // Adding the one-page header to this size wraps around to 3995, so an unchecked sum would ask
  // for a tiny reservation and succeed.
  EXPECT_DEATH(arena_create(~0ull - 100, 0), "assert triggered: arena create failed to reserve");
}

}  // namespace
