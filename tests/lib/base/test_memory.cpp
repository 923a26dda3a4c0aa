/*
 * Tests the allocation tracking table, the block list, an unaligned store, the lock wrappers and
 * the zstd bridge. The tracking table is shared by the whole process, so those tests count from
 * what is already registered and remove their own entries. The block list and one zstd test draw
 * memory from an arena. The zstd fixture writes a plain file, has the command-line tool compress
 * it, and feeds the resulting frames, intact and damaged, to the bridge.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/base/base_arena.h"
#include "lib/base/base_memory.h"
#include "os/core/os_core.h"

// Handed to posix_spawn below so that the child gets this process's environment.
extern char** environ;

namespace {

// Reports the object's address as a size, so a test picks the number an entry shows by choosing
// its pointer: (void*)333 reports 333 bytes. The pointer is never followed.
u64 dummy_query(void* object) { return (u64)(uintptr_t)object; }

// The same query serves reserved, committed and used, so the three figures of an entry are equal.
MemTrackEntry make_entry(const char* name, void* object) {
  MemTrackEntry e{};
  e.file = "test_memory.cpp";
  e.name = name;
  e.line = 1;
  e.kind = "tlsf";
  e.reserved_fn = dummy_query;
  e.committed_fn = dummy_query;
  e.used_fn = dummy_query;
  e.object = object;
  return e;
}

TEST(MemTrack, RegisterReusesFreedIndex) {
  MemTrackEntry e1 = make_entry("one", (void*)100);
  MemTrackEntry e2 = make_entry("two", (void*)200);
  u32 a = mem_track_register(&e1);
  u32 b = mem_track_register(&e2);
  ASSERT_NE(a, MEM_TRACK_INVALID);
  ASSERT_NE(b, MEM_TRACK_INVALID);
  mem_track_unregister(a);
  MemTrackEntry e3 = make_entry("three", (void*)300);
  // The slot just freed is handed out again, so an index kept after unregistering may come to name
  // another allocator's entry.
  EXPECT_EQ(mem_track_register(&e3), a);
  mem_track_update(a, (void*)333, "three!");
  // Calls with the invalid index must do nothing, because an allocator that found the table full
  // keeps that index and still makes them.
  mem_track_update(MEM_TRACK_INVALID, (void*)1, "ignored");
  mem_track_unregister(MEM_TRACK_INVALID);
  MemTrackSnapshot* s = mem_track_collect();
  bool saw_three = false, saw_two = false;
  // Other allocators may be registered as well, so entries are found by name rather than by
  // position.
  for (u32 i = 0; i < s->count; i++) {
    if (s->items[i].name && !strcmp(s->items[i].name, "three!")) {
      saw_three = true;
      EXPECT_EQ(s->items[i].reserved, 333u);
      EXPECT_EQ(s->items[i].used, 333u);
      EXPECT_STREQ(s->items[i].kind, "tlsf");
    }
    if (s->items[i].name && !strcmp(s->items[i].name, "two")) saw_two = true;
  }
  EXPECT_TRUE(saw_three);
  EXPECT_TRUE(saw_two);
  mem_track_unregister(a);
  mem_track_unregister(b);
}

TEST(MemTrack, FullTableLeavesAllocatorsUntracked) {
  // Entries may already be live, so the free room is measured rather than assumed to be the whole
  // table.
  u32 live_before = mem_track_collect()->count;
  static u32 indices[MEM_TRACK_MAX];
  u32 n = 0;
  MemTrackEntry e = make_entry("filler", (void*)1);
  for (;;) {
    u32 i = mem_track_register(&e);
    if (i == MEM_TRACK_INVALID) break;
    // Stops before writing past the array if registration never reports a full table.
    ASSERT_LT(n, MEM_TRACK_MAX);
    indices[n++] = i;
  }
  EXPECT_EQ(n, MEM_TRACK_MAX - live_before);
  EXPECT_EQ(mem_track_collect()->count, MEM_TRACK_MAX);
  // An arena made now works untracked.
  Arena* a = arena_create_loc(MB(1), 0, "late.cpp", 9);
  arena_alloc(a, 64, 16, 0);
  EXPECT_EQ(a->track_slot, MEM_TRACK_INVALID);
  // Naming and destroying an arena without a slot must leave the full table as it is, which the
  // count below confirms.
  arena_set_name(a, "late: arena");
  arena_destroy(a);
  EXPECT_EQ(mem_track_collect()->count, MEM_TRACK_MAX);
  // Gives every slot back so that later tests can register again.
  for (u32 k = 0; k < n; k++) mem_track_unregister(indices[k]);
  EXPECT_EQ(mem_track_collect()->count, live_before);
}

TEST(BlockList, FillsBlocksAndGrows) {
  Arena* arena = arena_create(MB(4), 0);
  Allocator al;
  arena_allocator(&al, arena);
  BlockList list;
  block_list_init(&list, 4096, &al);
  EXPECT_FALSE(block_list_fits(&list, 1, 1));
  u8* first = nullptr;
  for (u32 i = 0; i < 4; i++) {
    u8* p = (u8*)block_list_alloc(&list, 1000, 8);
    if (i == 0) first = p;
    // 1000 is a multiple of 8, so the blocks lie back to back with no padding.
    EXPECT_EQ(p, first + i * 1000);
  }
  EXPECT_EQ(list.count, 1u);
  // 4000 of 4096 bytes are used, leaving 96. The next check shows that exactly 96 still fits.
  EXPECT_FALSE(block_list_fits(&list, 1000, 8));
  EXPECT_TRUE(block_list_fits(&list, 96, 8));
  EXPECT_FALSE(block_list_fits(&list, 96, 64));  // 4000 rounds up to 4032
  block_list_alloc(&list, 1000, 8);
  EXPECT_EQ(list.count, 2u);
  EXPECT_EQ(list.blocks[1].capacity, 4096u);
  EXPECT_EQ(list.blocks[1].used, 1000u);
  // A large allocation gets its own block of that size (rounded to 16).
  u8* big = (u8*)block_list_alloc(&list, 10000, 16);
  // 10000 is more than the 4096 block size, so the new block is made to measure. It is already a
  // multiple of 16, while 10001 below rounds up to 10016.
  EXPECT_EQ(list.count, 3u);
  EXPECT_EQ(list.blocks[2].capacity, 10000u);
  EXPECT_EQ(list.blocks[2].block, big);
  EXPECT_EQ((uintptr_t)big % 16, 0u);
  block_list_alloc(&list, 10001, 16);
  EXPECT_EQ(list.blocks[3].capacity, 10016u);
  // The block array grows 4 -> 8, keeping the records.
  block_list_alloc(&list, 4096, 16);
  // The fourth block has only 15 bytes left, so this request opens a fifth and pushes the record
  // array past its first four places.
  EXPECT_EQ(list.count, 5u);
  EXPECT_EQ(list.capacity, 8u);
  EXPECT_EQ(list.blocks[2].block, big);
  EXPECT_EQ(list.blocks[0].block, first);
  // The blocks and their record array came from the arena, so this one call releases both.
  arena_destroy(arena);
}

TEST(BlockListDeath, AlignmentMustBeAPowerOfTwo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Arena* arena = arena_create(MB(1), 0);
        Allocator al;
        arena_allocator(&al, arena);
        BlockList list;
        block_list_init(&list, 256, &al);
        block_list_alloc(&list, 8, 8);
        block_list_alloc(&list, 8, 12);
      },
      "base_memory.cpp:[0-9]+: assert triggered: is_power_of_two\\(align\\)");
}

// The value is stored low byte first, so 0x44434241 reads as ABCD in memory. The bytes on either
// side must stay zero.
TEST(MemStore, Unaligned) {
  u8 buf[8] = {};
  mem_store_u32(buf + 1, 0x44434241u);
  EXPECT_EQ(memcmp(buf + 1, "ABCD", 4), 0);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(buf[5], 0);
}

// ---------------------------------------------------------------------------------------------
// Lock wrappers

struct SemWork {
  Semaphore go;
  Semaphore done;
  u32 value;
};

// Blocks until the test posts go, then writes the value before posting done. That order is what
// lets the test read the plain field without a lock.
void sem_worker(void* user) {
  SemWork* w = (SemWork*)user;
  semaphore_wait(w->go);
  w->value = 7;
  semaphore_post(w->done);
}

TEST(Locks, WrappersForward) {
  Mutex m = mutex_create();
  ASSERT_NE(m, nullptr);
  mutex_lock(m);
  mutex_lock(m);  // recursive on one thread
  mutex_unlock(m);
  mutex_unlock(m);
  mutex_lock(nullptr);
  mutex_unlock(nullptr);

  // Both start at 0, so each wait blocks until the other side has posted.
  SemWork w{semaphore_create(0), semaphore_create(0), 0};
  OsThread* t = os_thread_start(sem_worker, &w);
  semaphore_post(w.go);
  semaphore_wait(w.done);
  EXPECT_EQ(w.value, 7u);
  EXPECT_TRUE(os_thread_join(t, 0));

  Cond c = cond_create();
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(cond_wait(nullptr, m, 1000));
  EXPECT_FALSE(cond_wait(c, nullptr, 1000));
  // The mutex must be held when waiting on the condition, since the wait releases it and takes it
  // back before returning.
  mutex_lock(m);
  u64 t0 = os_time_ns();
  // Nobody signals, so false here means the time ran out. The 1500 microseconds must not be cut to
  // 1 ms, as the elapsed check asks for at least 2000000 ns.
  EXPECT_FALSE(cond_wait(c, m, 1500));  // rounds up to 2 ms
  EXPECT_GE(os_time_ns() - t0, 2000000u);
  mutex_unlock(m);
  cond_broadcast(c);
  cond_destroy(c);
  mutex_destroy(m);
}

// ---------------------------------------------------------------------------------------------
// zstd bridge, checked against frames made by the zstd command-line tool

struct CountingAllocator {
  // The record given to the bridge. Its ctx points back to this struct, so the struct must stay in
  // place while the record is in use.
  Allocator al;
  // Supplies the actual memory behind the counting functions.
  Allocator arena_al;
  u32 allocs;
  u32 frees;
};

void* counting_alloc(void* ctx, u64 size, u64 align, i32 zero) {
  CountingAllocator* c = (CountingAllocator*)ctx;
  c->allocs++;
  EXPECT_EQ(align, 16u);
  EXPECT_EQ(zero, 0);
  return c->arena_al.alloc(c->arena_al.ctx, size, align, zero);
}

// Counts but releases nothing, as the memory goes with the arena. Null pointers are left out so
// that the count can be compared with the allocations.
void counting_free(void* ctx, void* ptr) {
  CountingAllocator* c = (CountingAllocator*)ctx;
  if (ptr) c->frees++;
}

// Returns null because zstd's custom memory hooks consist of allocate and free only.
void* counting_realloc(void* ctx, void* ptr, u64 size, i32 zero) { return nullptr; }

// Each test gets its own temporary directory and the same 200000 bytes of input.
class Zstd : public ::testing::Test {
 protected:
  char dir[64];
  u8* data = nullptr;
  u32 data_size = 0;

  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the template has to be in a writable
    // array.
    strcpy(dir, "/tmp/qx_zstd_XXXXXX");
    ASSERT_NE(mkdtemp(dir), nullptr);
    // Compressible but not trivial input.
    data_size = 200000;
    data = (u8*)malloc(data_size);
    u32 x = 12345;
    for (u32 i = 0; i < data_size; i++) {
      x = x * 1103515245u + 12345u;
      // Picks one of 16 letters, and about one time in 16 moves it up by one. The skewed letters
      // leave something to compress, while the generator avoids long repeats.
      data[i] = (u8)("tabletop pieces "[(x >> 16) % 16] + ((x >> 28) == 0 ? 1 : 0));
    }
    write_file("plain.bin", data, data_size);
  }

  void TearDown() override {
    free(data);
    // rmdir works only on an empty directory, so a file a new test creates must be added here.
    // Unlinking one that was never made simply fails.
    const char* names[] = {"plain.bin", "sized.zst", "unsized.zst"};
    for (const char* n : names) unlink(path(n).c_str());
    rmdir(dir);
  }

  std::string path(const char* name) { return std::string(dir) + "/" + name; }

  void write_file(const char* name, const void* bytes, size_t n) {
    FILE* f = fopen(path(name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(bytes, 1, n, f);
    fclose(f);
  }

  std::string read_file(const char* name) {
    std::string out;
    FILE* f = fopen(path(name).c_str(), "rb");
    // An unreadable file comes back as an empty string, which the size checks in the test then
    // catch.
    if (!f) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
  }

  // Runs /usr/bin/zstd with an argument vector; true when it exits with 0.
  bool run_zstd(std::vector<const char*> args) {
    args.insert(args.begin(), "/usr/bin/zstd");
    // The argument vector must end with a null pointer. The program path inserted above serves as
    // argument zero.
    args.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, "/usr/bin/zstd", nullptr, nullptr, (char* const*)args.data(), environ) != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  std::string compress(const char* out_name, bool record_size) {
    // Kept in named strings because the argument vector holds only their c_str pointers, which
    // must last until the tool has finished.
    std::string in = path("plain.bin"), out = path(out_name);
    bool ok = record_size ? run_zstd({"-q", "-f", "-3", in.c_str(), "-o", out.c_str()})
                          : run_zstd({"-q", "-f", "-3", "--no-content-size", in.c_str(), "-o", out.c_str()});
    EXPECT_TRUE(ok);
    return read_file(out_name);
  }
};

TEST_F(Zstd, FramesFromTheCommandLineTool) {
  std::string sized = compress("sized.zst", true);
  std::string unsized = compress("unsized.zst", false);
  ASSERT_GT(sized.size(), 8u);
  ASSERT_GT(unsized.size(), 8u);
  // The cut is at the end, so the header survives and the size still reads correctly. Only
  // decompression can notice the loss.
  std::string truncated = sized.substr(0, sized.size() - 7);
  std::string corrupt = sized;
  corrupt[corrupt.size() / 2] ^= 0x5A;
  std::string bad_magic = sized;
  bad_magic[0] ^= 1;

  // content_size is what the header should report, 0 when it gives none. expected is the output
  // size passed to the decompressor, which must match exactly.
  struct Case {
    const char* what;
    const std::string* frame;
    u32 content_size;
    u32 expected;
    bool ok;
  } cases[] = {
      {"recorded size", &sized, data_size, data_size, true},
      {"no recorded size", &unsized, 0, data_size, true},
      {"expected too small", &sized, data_size, data_size - 1, false},
      {"expected too large", &sized, data_size, data_size + 1, false},
      {"unsized, expected too large", &unsized, 0, data_size + 10, false},
      {"truncated", &truncated, data_size, data_size, false},
      {"corrupt", &corrupt, data_size, data_size, false},
      {"bad magic", &bad_magic, 0, data_size, false},
  };
  // The spare 64 bytes keep the buffer larger than the oversized expectations, which go up to 10
  // bytes past the data.
  std::vector<u8> out(data_size + 64);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(zstd_content_size(c.frame->data(), (u32)c.frame->size()), c.content_size);
    // Cleared each round so that output left by an earlier success cannot satisfy the comparison.
    memset(out.data(), 0, out.size());
    bool ok = zstd_decompress_exact(out.data(), c.expected, c.frame->data(), (u32)c.frame->size(), nullptr);
    EXPECT_EQ(ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(memcmp(out.data(), data, data_size), 0);
    }
  }
}

TEST_F(Zstd, DecompressesWithTheGivenAllocator) {
  std::string sized = compress("sized.zst", true);
  Arena* arena = arena_create(MB(64), 0);
  CountingAllocator c{};
  arena_allocator(&c.arena_al, arena);
  c.al.alloc = counting_alloc;
  c.al.realloc = counting_realloc;
  c.al.free = counting_free;
  c.al.ctx = &c;
  std::vector<u8> out(data_size);
  EXPECT_TRUE(zstd_decompress_exact(out.data(), data_size, sized.data(), (u32)sized.size(), &c.al));
  EXPECT_EQ(memcmp(out.data(), data, data_size), 0);
  EXPECT_GT(c.allocs, 0u);
  // Equal counts show that whatever the bridge took from the allocator was handed back.
  EXPECT_EQ(c.frees, c.allocs);
  EXPECT_GT(arena->position, 0u);
  // Through a plain arena allocator (free does nothing) as the asset system uses it.
  Allocator al;
  arena_allocator(&al, arena);
  EXPECT_TRUE(zstd_decompress_exact(out.data(), data_size, sized.data(), (u32)sized.size(), &al));
  arena_destroy(arena);
}

// The result is a u32, so 2^32 - 1 is the largest size it can report. 2^32 and above give 0, the
// same answer as for a frame with no usable size.
TEST(ZstdHeader, ContentSizeLimits) {
  // Frame headers written by hand: magic, descriptor with an 8-byte single-segment size field.
  auto header8 = [](u64 size) {
    std::string h("\x28\xB5\x2F\xFD\xE0", 5);
    // Writes the size low byte first, one byte per round.
    for (int i = 0; i < 8; i++) h.push_back((char)(size >> (8 * i)));
    return h;
  };
  // The length is given explicitly because the zero bytes would otherwise end the string early.
  std::string skippable("\x50\x2A\x4D\x18\x04\x00\x00\x00" "abcd", 12);
  struct Case {
    std::string frame;
    u32 expected;
  } cases[] = {
      {header8(0xFFFFFFFFull), 0xFFFFFFFFu},
      {header8(1ull << 32), 0},
      {header8(1ull << 40), 0},
      {header8(5), 5},
      {skippable, 0},
      {std::string("\x28\xB5\x2F", 3), 0},  // too short
      {std::string(), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(zstd_content_size(c.frame.data(), (u32)c.frame.size()), c.expected);
}

}  // namespace
