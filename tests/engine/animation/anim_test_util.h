// Shared helpers of the animation tests: a thread context with temp arenas, blobs in exact-size
// heap buffers, a log recorder, a heap allocator that can be told to fail, and a tiny model writer.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "engine/animation/animation.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

// The calling thread's context for the duration of a test.
struct AnimContext {
  ThreadContext ctx;
  AnimContext() {
    tctx_create(&ctx, 0, 1, nullptr, nullptr, MB(64), KB(64));
    tctx_set_current(&ctx);
  }
  ~AnimContext() { tctx_set_current(nullptr); }
};

// A blob copied into a heap buffer of exactly its size (so the sanitizer sees any read past it).
struct ExactBlob {
  u8* data = nullptr;
  u32 size = 0;
  explicit ExactBlob(const std::string& bytes) : size((u32)bytes.size()) {
    data = (u8*)aligned_alloc(16, size ? (size + 15) / 16 * 16 : 16);
    memcpy(data, bytes.data(), size);
  }
  ~ExactBlob() { free(data); }
  ExactBlob(const ExactBlob&) = delete;
  ExactBlob& operator=(const ExactBlob&) = delete;
};

// Records log lines of one channel while alive.
struct LogRecorder {
  std::mutex mutex;
  std::vector<std::string> lines;
  static void sink(const LogSinkRecord* r, void* user) {
    LogRecorder* self = (LogRecorder*)user;
    std::lock_guard<std::mutex> lock(self->mutex);
    self->lines.emplace_back(r->message, r->message_len);
  }
  LogRecorder() { os_log_set_sink(sink, this); }
  ~LogRecorder() { os_log_set_sink(nullptr, nullptr); }
  u32 count(const char* text) {
    std::lock_guard<std::mutex> lock(mutex);
    u32 n = 0;
    for (auto& l : lines) n += l.find(text) != std::string::npos;
    return n;
  }
};

// malloc-backed allocator; allocations of a size in fail_sizes (or every one past budget) fail.
struct TestAllocator {
  Allocator a{};
  std::vector<u64> fail_sizes;
  u32 allocs = 0, frees = 0;
  static void* alloc(void* ctx, u64 size, u64 align, i32 zero) {
    TestAllocator* t = (TestAllocator*)ctx;
    for (u64 s : t->fail_sizes) {
      if (s == size) return nullptr;
    }
    void* p = aligned_alloc(align < 16 ? 16 : align, (size + 15) / 16 * 16);
    if (p && zero) memset(p, 0, size);
    t->allocs++;
    return p;
  }
  static void fr(void* ctx, void* p) {
    ((TestAllocator*)ctx)->frees++;
    free(p);
  }
  static void* re(void*, void*, u64, i32) { return nullptr; }
  TestAllocator() {
    a.alloc = alloc;
    a.free = fr;
    a.realloc = re;
    a.ctx = this;
  }
};

std::string anim_read_file(const std::string& path);
// Runs the numpy clip model into a fresh temporary folder; returns the folder.
const std::string& anim_clip_model_dir();

// Lays out a blob by hand: root record at 0, arrays and strings appended, self-relative offsets.
struct BlobWriter {
  std::string buf;
  explicit BlobWriter(u32 root_size) : buf(root_size, '\0') {}
  u32 alloc(u32 size, u32 align) {
    while (buf.size() % align) buf.push_back('\0');
    u32 at = (u32)buf.size();
    buf.append(size, '\0');
    return at;
  }
  template <typename T>
  void put(u32 at, const T& v) {
    memcpy(&buf[at], &v, sizeof(T));
  }
  void ptr(u32 at, u32 target, u32 size, u32 type_size, const char* type) {
    BlobPtr p{(i32)target - (i32)at, size, type_size, reflect_typehash(type)};
    put(at, p);
  }
  // An array of `count` elements of `type_size`; returns its offset (elements zeroed).
  u32 array(u32 at, const char* type, u32 type_size, u32 count, u32 align = 16) {
    if (!count) {
      ptr(at, at, 0, type_size, type);
      return 0;
    }
    u32 t = alloc(type_size * count, align);
    ptr(at, t, type_size * count, type_size, type);
    return t;
  }
  void string(u32 at, const std::string& s) {
    if (s.empty()) return;
    u32 t = alloc((u32)s.size() + 1, 1);
    memcpy(&buf[t], s.data(), s.size());
    StringBlob b{(i32)t - (i32)at, (u32)s.size()};
    put(at, b);
  }
  void strings(u32 at, const std::vector<std::string>& v) {
    u32 t = array(at, "StringBlob", 8, (u32)v.size(), 8);
    for (u32 i = 0; i < v.size(); ++i) string(t + 8 * i, v[i]);
  }
  std::string finish(const char* type) {
    while (buf.size() % 16) buf.push_back('\0');
    blob_header_fill((BlobAssetHeader*)&buf[0], type, buf.size());
    return buf;
  }
};

struct ModelJointDesc {
  std::string name;
  i32 parent;
  f32 ibm[16];
  f32 radius;
};
struct ModelMeshDesc {
  std::string name;
  std::vector<std::string> targets;
};
// A model blob with joints, names, order, skin binds and meshes with morph targets.
std::string anim_model_blob(const std::vector<ModelJointDesc>& joints, const std::vector<u32>& order,
                            const std::vector<SkinBindBlobAsset>& binds, const std::vector<ModelMeshDesc>& meshes,
                            const f32 armature_t[3], const f32 armature_q[4], f32 armature_s);
// A clip without samples (every track at its default) naming its joints and curves.
std::string anim_named_clip_blob(const std::vector<std::string>& joints, const std::vector<std::string>& curve_names);
