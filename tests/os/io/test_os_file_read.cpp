// Asynchronous file reads: whole files by every start, ranges (inside, across and past the end),
// missing and oversized files, take/copy/release rules, and releases of reads that are still
// queued or running (a FIFO holds a worker in its open).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "os/desktop/os_user_files.h"
#include "os/io/os_file_read.h"
#include "os/process/process_test_util.h"

namespace {

struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/qx_read_XXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string file(const std::string& name, const std::string& content) {
    std::string p = path + "/" + name;
    FILE* f = fopen(p.c_str(), "wb");
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
    return p;
  }
};

// A malloc allocator that counts what is still held.
struct CountingAllocator {
  std::atomic<int> live{0};
  Allocator a{};
  CountingAllocator() {
    a.ctx = this;
    a.alloc = [](void* ctx, u64 size, u64 align, i32 zero) -> void* {
      void* p = aligned_alloc(align < 16 ? 16 : align, (size + 15) & ~15ull);
      if (p && zero) memset(p, 0, size);
      ((CountingAllocator*)ctx)->live++;
      return p;
    };
    a.free = [](void* ctx, void* p) {
      if (!p) return;
      free(p);
      ((CountingAllocator*)ctx)->live--;
    };
  }
};

std::string pattern(size_t n) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = (char)(i * 31 + (i >> 8));
  return s;
}

u32 finish(FileRead* r) { return os_read_file_wait(r, 5000000); }

// Live OS objects once the read pool runs (its threads and semaphore are objects too).
u32 live_with_pool(const std::string& any_file) {
  FileRead* r = os_start_read_file(any_file.c_str());
  os_read_file_wait(r, 5000000);
  os_read_file_release(r);
  for (int i = 0; i < 100; ++i) usleep(1000);
  return os_entity_live_count();
}

}  // namespace

TEST(OsFileRead, WholeFilesByEveryStart) {
  TempDir dir;
  std::string content = pattern(300000);
  std::string path = dir.file("a.bin", content);
  CountingAllocator counting;
  u32 base = live_with_pool(path);

  FileRead* r = os_start_read_file(path.c_str());
  ASSERT_TRUE(r);
  ASSERT_EQ(finish(r), FILE_READ_DONE);
  EXPECT_EQ(os_read_file_error(r), (i64)content.size());
  CountingAllocator copy_to;
  ByteBuffer b{};
  ASSERT_TRUE(os_read_file_copy(r, &b, &copy_to.a));
  EXPECT_TRUE(b.ok);
  ASSERT_EQ(b.size, content.size());
  EXPECT_EQ(memcmp(b.data, content.data(), b.size), 0);
  copy_to.a.free(copy_to.a.ctx, b.data);

  for (int v2 = 0; v2 < 2; ++v2) {
    r = v2 ? os_start_read_file_v2(path.c_str(), &counting.a) : os_start_read_file_pooled(path.c_str(), &counting.a);
    ASSERT_TRUE(r);
    ASSERT_EQ(finish(r), FILE_READ_DONE);
    EXPECT_EQ(os_read_file_error(r), 0);  // pooled reads report 0
    b = ByteBuffer{};
    ASSERT_TRUE(os_read_file_take(r, &b));
    ASSERT_EQ(b.size, content.size());
    EXPECT_EQ(memcmp(b.data, content.data(), b.size), 0);
    EXPECT_EQ((uintptr_t)b.data % 16, 0u);
    counting.a.free(counting.a.ctx, b.data);
  }
  EXPECT_EQ(counting.live.load(), 0);
  for (int i = 0; i < 1000 && os_entity_live_count() != base; ++i) usleep(1000);
  EXPECT_EQ(os_entity_live_count(), base);
}

TEST(OsFileRead, RangesInsideAcrossAndPastTheEnd) {
  TempDir dir;
  std::string content = pattern(10000);
  std::string path = dir.file("r.bin", content);
  struct Case {
    u64 offset;
    u32 count;
    u32 expect_bytes;
  } cases[] = {{0, 10000, 10000}, {1234, 100, 100}, {9990, 100, 10}, {10000, 50, 0}, {50000, 8, 0}};
  for (const Case& c : cases) {
    std::vector<u8> buf(c.count, 0xEE);
    FileRead* r = os_start_read_file_range(path.c_str(), c.offset, c.count, buf.data());
    ASSERT_TRUE(r);
    ASSERT_EQ(finish(r), FILE_READ_DONE) << c.offset;
    EXPECT_EQ(os_read_file_error(r), (i64)c.expect_bytes) << c.offset;
    EXPECT_EQ(memcmp(buf.data(), content.data() + (c.expect_bytes ? c.offset : 0), c.expect_bytes), 0);
    ByteBuffer b{};
    EXPECT_FALSE(os_read_file_take(r, &b));  // the bytes belong to the caller's buffer
    os_read_file_release(r);
  }
  u8 buf[4];
  EXPECT_EQ(os_start_read_file_range(nullptr, 0, 4, buf), nullptr);
  EXPECT_EQ(os_start_read_file_range(path.c_str(), 0, 0, buf), nullptr);
  EXPECT_EQ(os_start_read_file_range(path.c_str(), 0, 4, nullptr), nullptr);

  // A range read of a user-file batch entry; a folder entry is refused.
  const char* paths[] = {path.c_str(), dir.path.c_str()};
  u32 id = os_user_files_push(USER_FILES_ORIGIN_DROPPED, 0, 0, paths, nullptr, nullptr, 2);
  ASSERT_NE(id, 0u);
  UserFilesBatch batch;
  ASSERT_TRUE(os_user_files_next(&batch));
  ASSERT_EQ(batch.count, 2u);
  EXPECT_EQ(os_start_read_handle(&batch.items[1], 0, 4, buf), nullptr);
  EXPECT_EQ(os_start_read_handle(nullptr, 0, 4, buf), nullptr);
  FileRead* r = os_start_read_handle(&batch.items[0], 2, 4, buf);
  ASSERT_TRUE(r);
  ASSERT_EQ(finish(r), FILE_READ_DONE);
  EXPECT_EQ(memcmp(buf, content.data() + 2, 4), 0);
  os_read_file_release(r);
  os_user_files_release(id);
}

TEST(OsFileRead, MissingEmptyAndOversizedFilesFail) {
  TempDir dir;
  LogCapture log;
  CountingAllocator counting;
  std::string missing = dir.path + "/missing.bin";
  u8 buf[8];
  FileRead* reads[] = {os_start_read_file(missing.c_str()), os_start_read_file_pooled(missing.c_str(), &counting.a),
                       os_start_read_file_v2(missing.c_str(), &counting.a),
                       os_start_read_file_range(missing.c_str(), 0, 8, buf),
                       os_start_read_file(dir.file("empty", "").c_str())};
  for (FileRead* r : reads) {
    ASSERT_TRUE(r);
    EXPECT_EQ(finish(r), FILE_READ_FAILED);
    EXPECT_EQ(os_read_file_error(r), -1);
    ByteBuffer b{};
    EXPECT_FALSE(os_read_file_take(r, &b));
    EXPECT_FALSE(os_read_file_copy(r, &b, &counting.a));
    os_read_file_release(r);
  }
  EXPECT_EQ(log.count(), 0u) << log.all();
  EXPECT_EQ(os_read_file_poll(nullptr), FILE_READ_FAILED);
  EXPECT_EQ(os_read_file_wait(nullptr, 10), FILE_READ_FAILED);
  EXPECT_EQ(os_read_file_error(nullptr), -1);

  // A sparse file of 4 GiB is refused at once with the size in the message.
  std::string big = dir.path + "/big.bin";
  int fd = open(big.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_EQ(ftruncate(fd, 0x100000000ll), 0);
  close(fd);
  FileRead* r = os_start_read_file(big.c_str());
  ASSERT_TRUE(r);
  EXPECT_EQ(os_read_file_poll(r), FILE_READ_FAILED);
  EXPECT_TRUE(log.has("os_start_read_file: file exceeds u32 buffer (4294967296 bytes): " + big)) << log.all();
  os_read_file_release(r);
  r = os_start_read_file_v2(big.c_str(), &counting.a);
  EXPECT_EQ(os_read_file_poll(r), FILE_READ_FAILED);
  EXPECT_TRUE(log.has("os_start_read_file_v2: file exceeds u32 buffer (4294967296 bytes): " + big)) << log.all();
  os_read_file_release(r);
  // The pooled start refuses it on the worker without a message.
  size_t before = log.count();
  r = os_start_read_file_pooled(big.c_str(), &counting.a);
  EXPECT_EQ(finish(r), FILE_READ_FAILED);
  EXPECT_EQ(log.count(), before);
  os_read_file_release(r);
  EXPECT_EQ(counting.live.load(), 0);
}

TEST(OsFileRead, RunningReadsWaitCancelAndReleaseSafely) {
  TempDir dir;
  CountingAllocator counting;
  u32 base = live_with_pool(dir.file("warm", "w"));
  // A pooled read of a FIFO stays running while its worker waits in open().
  std::string fifo = dir.path + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  FileRead* r = os_start_read_file_pooled(fifo.c_str(), &counting.a);
  ASSERT_TRUE(r);
  // Wait until a worker has taken it (phase 1: running), so the release below must wait.
  for (int i = 0; i < 30000 && __atomic_load_n(&r->phase, __ATOMIC_ACQUIRE) != 1; ++i) usleep(1000);
  ASSERT_EQ(r->phase, 1u);
  // The FIFO has no writer until further down: a wait that ignored its timeout would never return.
  EXPECT_EQ(os_read_file_wait(r, 0), FILE_READ_RUNNING);
  u64 t0 = os_time_ns();
  EXPECT_EQ(os_read_file_wait(r, 2000), FILE_READ_RUNNING);
  EXPECT_GE(os_elapsed_ns(os_time_ns(), t0), 2000000ull);
  EXPECT_EQ(os_read_file_error(r), -1);
  ByteBuffer b{};
  EXPECT_FALSE(os_read_file_take(r, &b));
  EXPECT_FALSE(os_read_file_copy(r, &b, &counting.a));
  // Releasing it from another thread waits until the worker lets go of it.
  std::atomic<bool> released{false};
  std::thread releaser([&] {
    os_read_file_release(r);
    released = true;
  });
  usleep(50000);
  EXPECT_FALSE(released.load());
  int w = -1;
  for (int i = 0; i < 30000 && w < 0; ++i) {
    w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // fails until the worker's open() waits
    if (w < 0) usleep(1000);
  }
  ASSERT_GE(w, 0);
  close(w);
  releaser.join();
  EXPECT_TRUE(released.load());

  // A read still queued behind busy workers is cancelled at once by its release: the workers stay
  // in their FIFOs' open() until the release has returned, so a release that waited for the read
  // to run would never return.
  {
    std::vector<std::string> fifos;
    std::vector<FileRead*> blockers;
    for (u32 i = 0; i < FILE_READ_MAX_WORKERS; ++i) {
      fifos.push_back(dir.path + "/block" + std::to_string(i));
      ASSERT_EQ(mkfifo(fifos.back().c_str(), 0600), 0);
      blockers.push_back(os_start_read_file_pooled(fifos.back().c_str(), &counting.a));
    }
    std::vector<u8> buf(16);
    FileRead* queued = os_start_read_file_range(dir.file("q", "queued").c_str(), 0, 16, buf.data());
    os_read_file_release(queued);
    for (const std::string& f : fifos) {
      int fd = -1;
      for (int i = 0; i < 30000 && fd < 0; ++i) {
        fd = open(f.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) usleep(1000);
      }
      if (fd >= 0) close(fd);
    }
    for (FileRead* x : blockers) os_read_file_release(x);
  }

  // Many reads released at once while queued or running: every buffer and allocation is given
  // back (the sanitizer build checks that nothing writes into them afterwards).
  std::string content = pattern(1 << 20);
  std::string path = dir.file("big.bin", content);
  for (int round = 0; round < 20; ++round) {
    std::vector<std::vector<u8>> buffers(8, std::vector<u8>(1 << 20));
    std::vector<FileRead*> reads;
    for (int i = 0; i < 8; ++i) {
      reads.push_back(os_start_read_file_range(path.c_str(), 0, 1 << 20, buffers[i].data()));
      reads.push_back(os_start_read_file_pooled(path.c_str(), &counting.a));
      reads.push_back(os_start_read_file_v2(path.c_str(), &counting.a));
      reads.push_back(os_start_read_file(path.c_str()));
    }
    for (FileRead* x : reads) os_read_file_release(x);
    buffers.clear();
    EXPECT_EQ(counting.live.load(), 0);
  }
  // Workers drop their last references shortly after publishing.
  for (int i = 0; i < 1000 && os_entity_live_count() != base; ++i) usleep(1000);
  EXPECT_EQ(os_entity_live_count(), base);
}
