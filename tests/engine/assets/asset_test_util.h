// Shared helpers of the asset tests: lanes that run frames, a temporary working folder, a log
// capture, cooked test blobs and a test blob type with dependencies.
#pragma once

#include <string>
#include <vector>

#include "engine/assets/asset_load.h"
#include "engine/assets/asset_paths.h"
#include "engine/assets/asset_system.h"
#include "os/lanes/os_lanes.h"

// Lanes for one test: lane 0 is the calling thread; frame() runs the load step on every lane,
// then the commit on lane 0, then rewinds the temp arenas.
struct LaneRig {
  explicit LaneRig(u32 lanes);
  ~LaneRig();
  void frame(AssetSystem* system);
  // Runs frames until nothing is in flight (at most `max` frames); returns how many ran.
  u32 settle(AssetSystem* system, u32 max = 200);
  u32 n;
  LaneGroup group;
  ThreadContext ctx[8];
};

// A fresh temporary folder made the working folder while alive.
struct TempCwd {
  TempCwd();
  ~TempCwd();
  std::string dir;
  std::string old;
};

struct LogCapture {
  LogCapture();
  ~LogCapture();
  bool contains(const std::string& text) const;
  size_t count(const std::string& text) const;
  std::vector<std::string> lines;
};

// A test blob: header, an asset reference (its handle at byte 72), a value. Its dependencies are
// the paths listed in the header.
struct TestNodeBlob {
  BlobAssetHeader header;
  BlobAssetRef ref;
  u32 value;
  u32 pad;
};
static_assert(sizeof(TestNodeBlob) == 88, "test blob layout");
#define TEST_NODE_TYPE "TestNodeBlob"

// Bytes of a TestNodeBlob of `type` with the given dependency paths.
std::string make_node(u32 value, const std::vector<std::string>& deps = {}, const char* type = TEST_NODE_TYPE);
// Bytes of a blob of `size` bytes (>= 56) with a valid header and a filler.
std::string make_plain(const char* type, u32 size, u8 fill = 0x5a);
// Writes a file, creating its folders.
void write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);
std::string read_file(const std::string& path);

// Lists a TestNodeBlob's header dependencies as TestNodeBlob requests.
AssetDependencyList* test_node_deps(AssetDependencyList* out, const void* blob, u32 size, u32 remote, Allocator* scratch);
// Adds TestNodeBlob (first_ref resolve, header dependencies) to a system's type table.
void add_test_node_type(AssetSystem* system);

// A system for tests: no built-in types, small heaps.
AssetSystem* make_test_system(const AssetSystemCreateDesc* base = nullptr);
