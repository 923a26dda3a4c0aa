// Shared fixtures of the netcode coding tests: a lane context, descriptors built at run time,
// a heap allocator, and python helpers run under Debian's interpreter.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <malloc.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/netcode/net_ghost.h"
#include "lib/base/base_arena.h"
#include "os/core/os_thread_context.h"

// Each thread gets its own context, built on its first call; later calls only make it current
// again. Call it on the running thread before code that needs a lane context.
static inline void net_test_enter_lane() {
  static thread_local ThreadContext ctx;
  static thread_local bool made = false;
  if (!made) {
    tctx_create(&ctx, 0, 1, nullptr, nullptr, MB(64), KB(64));
    made = true;
  }
  tctx_set_current(&ctx);
}

// An arena-backed allocator for one test.
struct NetTestArena {
  Arena* arena;
  Allocator alloc;
  explicit NetTestArena(u64 reserve = MB(64)) {
    arena = arena_create(reserve, KB(64));
    arena_allocator(&alloc, arena);
  }
  // Everything taken from alloc goes with the arena, so nothing allocated through it may be used
  // after the fixture ends.
  ~NetTestArena() { arena_destroy(arena); }
};

// A component descriptor with its tables owned by the fixture.
struct NetTestDesc {
  // Holds pointers into the vectors and the name below, so those must not be resized or replaced
  // without setting the pointers again.
  NetComponentDesc desc{};
  std::vector<u8> fields, kinds, counters;
  std::string name;
};

// Codecs of the fixture's components, which are plain arrays of W words (W up to 64).
template <u32 W>
void net_test_to_wire(const NetEntityMap*, const void* component, u32* words) {
  // The words are copied as they are, so the entity map goes unused. The component must hold at
  // least 4 * W bytes.
  memcpy(words, component, 4 * W);
}
template <u32 W>
void net_test_from_wire(const NetEntityMap*, const u32* words, void* component) {
  memcpy(component, words, 4 * W);
}
// Indexed by word count: to[3] and from[3] are the codecs of a three-word component.
template <u32... I>
struct NetTestCodecTable {
  static constexpr NetToWireFn to[] = {net_test_to_wire<I>...};
  static constexpr NetFromWireFn from[] = {net_test_from_wire<I>...};
};
// Used only for its return type: the sequence 0 to 64 becomes the table's parameters, which gives
// 65 entries with 64 as the last valid index.
template <typename T, T... I>
auto net_test_make_table(std::integer_sequence<T, I...>) { return NetTestCodecTable<I...>{}; }
using NetTestCodecs = decltype(net_test_make_table(std::make_integer_sequence<u32, 65>{}));

// A random state of a ghost type's words near `like` (or fresh): absent components have zero
// words; values small, large or repeated.
inline std::vector<u32> net_test_random_state(const NetGhostCodec& c, std::mt19937& rng, const std::vector<u32>* like) {
  // Starts as all zeros, so skipping an absent component's words below is enough to leave them
  // zero.
  std::vector<u32> s(c.W);
  u32 P = c.presence_word ? (u32)rng() & c.all_components : c.all_components;
  if (c.presence_word) s[0] = P;
  // presence_word is also the index of the first component word: 1 steps over the mask in word 0,
  // 0 starts at the beginning.
  for (u32 k = c.presence_word; k < c.W; ++k) {
    if (!(P >> c.word_component[k] & 1)) continue;
    // With a nonzero word in `like`, picks 0 to 2 repeat it and 3 to 4 move it by -3 to 3, so 10
    // can become 7 to 13; the sum may wrap below zero. Pick 7 takes any 32-bit value, and the
    // remaining cases a value from 0 to 99.
    u32 pick = rng() % 8;
    if (like && pick < 5 && (*like)[k] != 0) s[k] = (*like)[k] + (pick < 3 ? 0 : (u32)(rng() % 7) - 3);
    else if (pick == 7) s[k] = (u32)rng();
    else s[k] = rng() % 100;
  }
  return s;
}

// Owns the descriptors, types and names, each in its own heap block, so the raw pointers handed
// out and listed stay valid while the vectors grow. The object must outlive whatever uses its
// registry.
struct NetTestTypes {
  std::vector<std::unique_ptr<NetTestDesc>> descs;
  std::vector<std::unique_ptr<NetGhostType>> types;
  std::vector<std::unique_ptr<std::string>> names;
  std::vector<const NetGhostType*> type_list;
  std::vector<const NetComponentDesc*> rpc_list;
  NetRegistry registry{};

  NetComponentDesc* desc(const char* name, u64 hash, const std::string& kinds, u32 fields) {
    auto d = std::make_unique<NetTestDesc>();
    d->name = name;
    u32 w = (u32)kinds.size();
    for (u32 k = 0; k < w; ++k) {
      // Spreads the words over the fields in order: 6 words in 4 fields give 0, 0, 1, 2, 2, 3.
      // With no more fields than words, each field gets at least one word.
      d->fields.push_back((u8)(fields ? (u64)k * fields / w : 0));
      d->kinds.push_back(kinds[k] == 'r' ? NET_WORD_RAW : NET_WORD_INTEGER);
    }
    // A component without words still gets one counter byte, and a size of 4 below.
    d->counters.assign(w ? w : 1, 0);
    NetComponentDesc& c = d->desc;
    c.name = d->name.c_str();
    c.type_hash = hash;
    c.size = 4 * (w ? w : 1);
    c.align = 4;
    c.words = w;
    c.fields = fields;
    c.word_fields = d->fields.data();
    c.word_kinds = d->kinds.data();
    // The codec tables end at 64 words; a larger component gets no codecs, which keeps the index
    // in range.
    c.to_wire = w <= 64 ? NetTestCodecs::to[w] : nullptr;
    c.from_wire = w <= 64 ? NetTestCodecs::from[w] : nullptr;
    c.second_hash = hash * 31 + 7;
    // Only the owning pointer moves; the descriptor stays in place, so the pointers into it hold.
    descs.push_back(std::move(d));
    return &descs.back()->desc;
  }
  NetComponentDesc* rpc(const char* name, u64 hash, const std::string& kinds, u32 rate = 0) {
    // All words of an rpc share field 0; one without words has no fields.
    NetComponentDesc* d = desc(name, hash, kinds, kinds.empty() ? 0 : 1);
    d->rpc_marker = NET_RPC;
    d->rpc_rate = rate;
    rpc_list.push_back(d);
    return d;
  }
  NetComponentDesc* input(const char* name, u64 hash, const std::string& kinds, const std::vector<u8>& counters = {}) {
    // As many fields as words, so word k is field k.
    NetComponentDesc* d = desc(name, hash, kinds, (u32)kinds.size());
    d->input_marker = NET_INPUT;
    if (!counters.empty()) {
      // desc() has just put the new entry at the back. The counters are copied there, so the
      // pointer does not depend on the caller's vector.
      descs.back()->counters = counters;
      d->input_counter_words = descs.back()->counters.data();
    }
    return d;
  }
  NetGhostType* type(const char* name, std::vector<NetComponentDesc*> comps, u32 optional = 0) {
    auto t = std::make_unique<NetGhostType>();
    memset(t.get(), 0, sizeof(NetGhostType));
    // The name is copied to the heap because t->name keeps only a pointer, and random() passes a
    // temporary string.
    names.push_back(std::make_unique<std::string>(name));
    t->name = names.back()->c_str();
    t->component_count = (u32)comps.size();
    for (u32 j = 0; j < comps.size(); ++j) t->components[j] = comps[j];
    t->optional_components = optional;
    types.push_back(std::move(t));
    type_list.push_back(types.back().get());
    return types.back().get();
  }
  // `count` random ghost types named prefix + index: up to 15 components of up to 6 words each
  // (a quarter raw), random audiences, families, owner-only and second fields, optional
  // components for half of them.
  void random(std::mt19937& rng, u32 count, const std::string& prefix) {
    for (u32 i = 0; i < count; ++i) {
      u32 comps = 1 + rng() % 15;
      std::vector<NetComponentDesc*> list;
      for (u32 j = 0; j < comps; ++j) {
        u32 words = 1 + rng() % 6;
        std::string kinds;
        for (u32 k = 0; k < words; ++k) kinds += rng() % 4 == 0 ? 'r' : 'i';
        NetComponentDesc* d =
            desc((prefix + std::to_string(i) + "_" + std::to_string(j)).c_str(), rng(), kinds, 1 + rng() % words);
        d->audience = rng() % 3;
        d->family = rng() % 3;
        d->owner_only_fields = rng() % 4 == 0 ? (u32)rng() : 0;
        d->second_field_mask = (u32)rng();
        list.push_back(d);
      }
      // The random bits are cut to the components that exist: with 3 components the mask is 7. At
      // most 15 components keep the shift in range.
      u32 optional = rng() % 2 ? (u32)rng() & ((1u << comps) - 1) : 0;
      NetGhostType* t = type((prefix + std::to_string(i)).c_str(), list, optional);
      t->field_components = (u32)rng();
    }
  }
  // The registry points at the lists' own storage, so call this after the last type or rpc is
  // added, and again if more follow, since growth can move that storage.
  const NetRegistry* reg() {
    registry.ghost_types = type_list.data();
    registry.ghost_type_count = (u32)type_list.size();
    registry.rpc_types = rpc_list.data();
    registry.rpc_type_count = (u32)rpc_list.size();
    return &registry;
  }
};

// A ghost codec's word tables under one mask set, as the Python reader takes them
// ("W,F,presence,all;kinds;fields;components;mask").
static inline std::string net_test_type_spec(const NetGhostCodec& c, u32 set) {
  // For 3 words in 2 fields with a presence word and two components, the text begins "3,2,1,3;".
  // Kinds follow as one letter per word without commas; the other lists are separated by commas.
  std::string o = std::to_string(c.W) + "," + std::to_string(c.F) + "," + std::to_string(c.presence_word) + "," +
                  std::to_string(c.all_components) + ";";
  for (u32 k = 0; k < c.W; ++k) o += c.word_kind[k] == NET_WORD_RAW ? 'r' : 'i';
  o += ";";
  for (u32 k = 0; k < c.W; ++k) o += (k ? "," : "") + std::to_string(c.word_field[k]);
  o += ";";
  for (u32 k = 0; k < c.W; ++k) o += (k ? "," : "") + std::to_string((u32)c.word_component[k]);
  o += ";";
  for (u32 i = 0; i < c.F; ++i) o += (i ? "," : "") + std::to_string(c.mask_sets[set][i]);
  return o;
}

static inline std::string net_test_source_dir() {
  // The environment variable, read at run time, takes precedence over the path compiled in.
  const char* s = getenv("QX_SOURCE_DIR");
  return s ? s : QX_SOURCE_DIR;
}

// Runs tests/engine/netcode/<script> under /usr/bin/python3 with stdin text; returns stdout.
static inline std::string net_test_python(const std::string& script, const std::string& args,
                                          const std::string& input) {
  std::string dir = net_test_source_dir() + "/tests/engine/netcode/";
  // popen with "r" carries only the script's output, so its input goes through a temporary file.
  char in_path[] = "/tmp/qx_netcode_inXXXXXX";
  int fd = mkstemp(in_path);
  if (fd >= 0) {
    (void)!write(fd, input.data(), input.size());
    close(fd);
  }
  // The paths are quoted, while args is left bare so that the shell splits it into separate
  // arguments.
  std::string cmd = "/usr/bin/python3 '" + dir + script + "' " + args + " < '" + in_path + "'";
  FILE* f = popen(cmd.c_str(), "r");
  std::string out;
  if (f) {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    // A script that fails has its output marked, so partial output is not taken for a result. If
    // popen itself fails, the result is empty.
    if (pclose(f) != 0) out = "PYTHON FAILED: " + out;
  }
  // Removed only after pclose has waited for the script, which reads its input from this file.
  unlink(in_path);
  return out;
}

static inline std::string net_test_hex(const void* data, u32 n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  const u8* b = (const u8*)data;
  for (u32 i = 0; i < n; ++i) {
    s += digits[b[i] >> 4];
    s += digits[b[i] & 15];
  }
  return s;
}

#include "os/core/os_log.h"

// Collects the log lines written while it lives.
struct NetTestLog {
  std::vector<std::string> lines;
  static void sink(const LogSinkRecord* r, void* user) {
    ((NetTestLog*)user)->lines.emplace_back(r->message, r->message_len);
  }
  // The sink keeps this object's address, so it must stay in place while it lives. The destructor
  // sets no sink instead of restoring the previous one, so use one collector at a time.
  NetTestLog() { os_log_set_sink(sink, this); }
  ~NetTestLog() { os_log_set_sink(nullptr, nullptr); }
  bool has(const std::string& text) const {
    for (const std::string& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

// A heap allocator that counts live blocks (large zeroed blocks stay untouched until used).
struct CountingHeap {
  // live rises with each new block and falls with each freed one, so it returns to its starting
  // value once everything allocated has been freed.
  Allocator alloc{};
  i64 live = 0;
  static void* a(void* ctx, u64 size, u64 align, i32) {
    __atomic_fetch_add(&((CountingHeap*)ctx)->live, 1, __ATOMIC_RELAXED);  // lanes allocate at once
    // A size of 0 still asks for one byte, so the caller gets a real block that can be counted and
    // freed. The zero flag is not consulted, since both paths return zeroed memory.
    if (align <= 16) return calloc(1, size ? size : 1);
    // The size is rounded up to a multiple of the alignment, as aligned_alloc expects: 100 bytes
    // at 64 become 128.
    void* p = aligned_alloc(align, (size + align - 1) / align * align);
    memset(p, 0, size);
    return p;
  }
  static void* r(void* ctx, void* ptr, u64 size, i32 zero) {
    // Growing from null is a new allocation and is counted; resizing an existing block leaves live
    // unchanged.
    if (!ptr) return a(ctx, size, 16, zero);
    // Must be read before realloc, which may free the old block.
    size_t old = malloc_usable_size(ptr);
    u8* p = (u8*)realloc(ptr, size);
    if (zero && size > old) memset(p + old, 0, size - old);
    return p;
  }
  static void f(void* ctx, void* ptr) {
    // Null was never counted, so it must not lower live.
    if (!ptr) return;
    __atomic_fetch_sub(&((CountingHeap*)ctx)->live, 1, __ATOMIC_RELAXED);
    free(ptr);
  }
  // ctx holds this object's address, so the heap must stay where it was built for as long as alloc
  // is in use.
  CountingHeap() {
    alloc.alloc = a;
    alloc.realloc = r;
    alloc.free = f;
    alloc.ctx = this;
  }
};
