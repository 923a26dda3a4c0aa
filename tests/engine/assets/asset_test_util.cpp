/*
 * Drives an asset system from tests and supplies the files, blobs and log capture they need.
 * LaneRig runs frames in which all lanes load and lane 0 then commits, and settle repeats them
 * until no load is in flight. make_node writes blobs whose dependency paths test_node_deps reads
 * back once make_test_system has registered the type. The working directory and the log sink are
 * shared by the whole process, so TempCwd and LogCapture objects should not overlap with others of
 * their kind.
 */
#include "asset_test_util.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "lib/formats/formats_blob.h"
#include "os/core/os_log.h"

// ---------------------------------------------------------------------------------------------
// Lanes

LaneRig::LaneRig(u32 lanes) : n(lanes), group{} {
  // All contexts share one lane group, and the constructing thread becomes lane 0.
  for (u32 i = 0; i < n; ++i) tctx_create(&ctx[i], i, n, &group, nullptr, MB(512), KB(64));
  tctx_set_current(&ctx[0]);
}

LaneRig::~LaneRig() {
  // Cleared first, so the thread is not left with a context whose arenas are gone.
  tctx_set_current(nullptr);
  for (u32 i = 0; i < n; ++i) {
    arena_destroy(ctx[i].temp[0]);
    arena_destroy(ctx[i].temp[1]);
  }
}

void LaneRig::frame(AssetSystem* system) {
  auto body = [this, system](u32 lane) {
    asset_load_step(system, lane);
    // The first sync lets lane 0 commit only after each lane has finished its load step; the
    // second keeps the others from resetting their temp memory until the commit is done.
    lane_group_sync(&group, n);
    if (lane == 0) asset_commit(system, n);
    lane_group_sync(&group, n);
    tctx_reset_temp();
  };
  std::vector<std::thread> threads;
  for (u32 i = 1; i < n; ++i) {
    // i is captured by value because the loop changes it; body can be captured by reference
    // because the threads are joined before it goes out of scope.
    threads.emplace_back([this, i, &body] {
      tctx_set_current(&ctx[i]);
      body(i);
      tctx_set_current(nullptr);
    });
  }
  // The caller has to take part as lane 0, since the syncs wait for n lanes.
  body(0);
  for (std::thread& t : threads) t.join();
}

// Runs at least one frame and returns the number run. A max of 1 means exactly one frame; a larger
// max is a minimum while loads remain, after which frames go on until the deadline ten seconds
// after the start.
u32 LaneRig::settle(AssetSystem* system, u32 max) {
  // Bounded by frames and by time (requests to the loopback server may take a while).
  u64 deadline = os_time_ns() + 10ull * 1000 * 1000 * 1000;
  u32 frames = 0;
  do {
    frame(system);
    ++frames;
    if (asset_loads_in_flight(system)) usleep(1000);
  } while (asset_loads_in_flight(system) && (frames < max || (max > 1 && os_time_ns() < deadline)));
  return frames;
}

// ---------------------------------------------------------------------------------------------
// Folders and files

TempCwd::TempCwd() {
  char buf[4096];
  old = getcwd(buf, sizeof(buf)) ? buf : ".";
  // mkdtemp replaces the X characters in place, so this must be a writable array.
  char tmpl[] = "/tmp/qx_assets_XXXXXX";
  dir = mkdtemp(tmpl);
  if (chdir(dir.c_str()) != 0) abort();
}

TempCwd::~TempCwd() {
  // Leaves the folder before deleting it. The error code overload keeps a failed removal from
  // throwing out of the destructor.
  if (chdir(old.c_str()) != 0) abort();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

void write_file(const std::string& path, const std::string& bytes) {
  std::filesystem::path p(path);
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) abort();
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

bool file_exists(const std::string& path) { return std::filesystem::exists(path); }

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const std::string& path) {
  std::string out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Log

static void capture_sink(const LogSinkRecord* r, void* user) {
  ((LogCapture*)user)->lines.emplace_back(r->message, r->message_len);
}
// The sink keeps a pointer to this object, so it must stay at its address until the destructor
// clears the sink.
LogCapture::LogCapture() { os_log_set_sink(capture_sink, this); }
LogCapture::~LogCapture() { os_log_set_sink(nullptr, nullptr); }
bool LogCapture::contains(const std::string& text) const { return count(text) > 0; }
// Counts the lines that contain the text, not its occurrences within a line.
size_t LogCapture::count(const std::string& text) const {
  size_t n = 0;
  for (const std::string& l : lines) n += l.find(text) != std::string::npos;
  return n;
}

// ---------------------------------------------------------------------------------------------
// Blobs

std::string make_node(u32 value, const std::vector<std::string>& deps, const char* type) {
  // Layout by hand: root, the dependency array, then the strings (each NUL-terminated).
  u32 n = (u32)deps.size();
  // Dependencies "a.x" and "bc" take 16 bytes of records, so their strings start 16 and 20 bytes
  // after the root and end at 23; the total is then rounded up to a multiple of 16.
  u32 size = sizeof(TestNodeBlob) + 8 * n;
  std::vector<u32> at;
  for (const std::string& d : deps) {
    at.push_back(size);
    size += (u32)d.size() + 1;
  }
  size = (size + 15) & ~15u;
  std::string bytes(size, '\0');
  TestNodeBlob* root = (TestNodeBlob*)bytes.data();
  root->value = value;
  root->ref.type_size = 1;
  if (n) {
    BlobPtr* p = &root->header.dependencies;
    // Offsets are relative to the field that holds them: this one to the dependencies pointer,
    // those in the loop to their own StringBlob record.
    p->offset = (i32)(sizeof(TestNodeBlob) - offsetof(TestNodeBlob, header.dependencies));
    p->size = 8 * n;
    p->type_size = 8;
    p->typehash = reflect_typehash("StringBlob");
    for (u32 i = 0; i < n; ++i) {
      u32 rec = sizeof(TestNodeBlob) + 8 * i;
      StringBlob s{(i32)(at[i] - rec), (u32)deps[i].size()};
      memcpy(&bytes[rec], &s, sizeof(s));
      memcpy(&bytes[at[i]], deps[i].data(), deps[i].size());
    }
  }
  blob_header_fill(&root->header, type, size);
  return bytes;
}

// The header overwrites the start of the filled bytes, so size must be at least
// sizeof(BlobAssetHeader).
std::string make_plain(const char* type, u32 size, u8 fill) {
  std::string bytes(size, (char)fill);
  BlobAssetHeader h{};
  blob_header_fill(&h, type, size);
  memcpy(bytes.data(), &h, sizeof(h));
  return bytes;
}

AssetDependencyList* test_node_deps(AssetDependencyList* out, const void* blob, u32 size, u32 remote, Allocator* scratch) {
  const BlobAssetHeader* h = (const BlobAssetHeader*)blob;
  u32 n = 0;
  const StringBlob* paths = (const StringBlob*)blob_ptr_get(&h->dependencies, "StringBlob", 8, &n);
  out->items = nullptr;
  out->count = 0;
  if (!n) return out;
  // The list lives in the scratch allocator, so the caller does not free it item by item. Each
  // dependency is given the test node type, whatever its path.
  out->items = (AssetDependency*)scratch->alloc(scratch->ctx, sizeof(AssetDependency) * n, 16, 1);
  for (u32 i = 0; i < n; ++i) {
    out->items[i].path = blob_string_get(&paths[i]);
    out->items[i].type_hash = asset_type_hash(TEST_NODE_TYPE);
  }
  out->count = n;
  return out;
}

void add_test_node_type(AssetSystem* system) {
  asset_type_add(system, asset_type_hash(TEST_NODE_TYPE), asset_resolve_first_ref, test_node_deps, 0);
}

AssetSystem* make_test_system(const AssetSystemCreateDesc* base) {
  AssetSystemCreateDesc d{};
  if (base) d = *base;
  // Built-in types are skipped by default, but a given base decides for itself, even with 0. Sizes
  // left at 0 get the defaults below in both cases.
  d.skip_builtin_types = base ? base->skip_builtin_types : 1;
  if (!d.reserve_size) d.reserve_size = MB(64);
  if (!d.lane_reserve_size) d.lane_reserve_size = MB(64);
  if (!d.commit_size) d.commit_size = KB(256);
  AssetSystem* s = asset_system_create(&d);
  add_test_node_type(s);
  return s;
}
