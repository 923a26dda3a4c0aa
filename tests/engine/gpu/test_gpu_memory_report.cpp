// The `gpumem` report: groups merged by name and kind, largest first, the resident and used
// columns, and the logged report over the live tracker on the first lane only.
#include <stdlib.h>
#include <string.h>

#include "gpu_test_util.h"
#include "lib/base/base_format.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"

namespace {

// Checks the text of the GPU memory report in two ways. Hand-made statistics go straight to the
// report writer and the whole text is compared, so wording, order and rounding all count. Then a
// real allocation is registered with the live tracker and the report is captured from the log,
// first without a thread context and then inside a scope that poses as lane 0 of 1. That scope
// puts the previous context back before it destroys its own temporary arenas.
struct LaneZero {
  LaneGroup group{};
  ThreadContext ctx{};
  ThreadContext* before = nullptr;
  LaneZero() {
    tctx_create(&ctx, 0, 1, &group, nullptr, MB(4), KB(64));
    before = tctx_get();
    tctx_set_current(&ctx);
  }
  ~LaneZero() {
    tctx_set_current(before);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
};

std::string report_text(const GpuMemoryStats* stats) {
  Arena* arena = arena_create(MB(1), KB(64));
  Allocator allocator;
  arena_allocator(&allocator, arena);
  StringBuilder sb;
  sb_create(&sb, 8192, &allocator);
  gpu_memory_report_write(stats, arena, &sb);
  // The builder's memory comes from the arena, so the text is copied out before the arena is
  // destroyed.
  std::string text(sb_data(&sb), sb_len(&sb));
  arena_destroy(arena);
  return text;
}

GpuMemoryTrackerEntry entry(const char* name, u32 kind, u64 size, u64 resident, u64 used, void* mapped) {
  GpuMemoryTrackerEntry e{};
  e.name = name, e.kind = kind, e.size = size, e.resident = resident, e.used = used, e.mapped = mapped;
  return e;
}

}  // namespace

TEST(GpuMemoryReport, MergesGroupsAndListsThemLargestFirst) {
  static const char meshes[] = "meshes";
  static const char shadow[] = "shadow";
  static const char targets[] = "targets";
  static const char empty[] = "empty";
  char page[16];
  GpuMemoryTrackerEntry entries[] = {
      entry(meshes, GPU_MEMORY_BUFFER, 3000, 2048, 0, page),
      entry(meshes, GPU_MEMORY_TEXTURE, 500, 0, 0, nullptr),  // another kind: its own line
      entry(nullptr, GPU_MEMORY_BUFFER, 9999, 0, 0, nullptr),   // no name: only in the totals
      entry(targets, GPU_MEMORY_RENDER_TARGET, MB(1), 0, 262144, nullptr),
      entry(meshes, GPU_MEMORY_BUFFER, 1000, 1024, 1500, page),
      entry(shadow, GPU_MEMORY_TEXTURE, 500, 0, 0, nullptr),  // as large as meshes' textures: after them
      entry(empty, GPU_MEMORY_DEPTH, 0, 0, 0, nullptr),
  };
  // These totals are set by hand, not summed from the entries: resident prints 4 KB although the
  // entries add up to 3072 bytes.
  GpuMemoryStats stats{};
  stats.allocated = MB(2), stats.resident = 4096, stats.used = 300000, stats.process_working_set = MB(64);
  stats.entry_count = (u32)(sizeof(entries) / sizeof(entries[0]));
  stats.entries = entries;
  // The two mesh buffers merge to 4000 bytes allocated (3.91 KB), 3072 resident and 1500 used. The
  // percentage is of the resident size where there is one (1500 / 3072 = 48.8%), else of the
  // allocated size (262144 / 1 MB = 25%). The zero-sized group gets no line.
  EXPECT_EQ(report_text(&stats),
            "=== gpu memory stats ===\n"
            "process footprint (xcode): 64 MB\n"
            "gpu allocated: 2 MB\n"
            "gpu resident (tracked): 4 KB\n"
            "gpu used (tracked): 292.97 KB\n"
            "  [render_target] targets allocated=1 MB resident=n/a used=256 KB (25.0%)\n"
            "  [buffer] meshes allocated=3.91 KB resident=3 KB used=1.46 KB (48.8%)\n"
            "  [texture] meshes allocated=500 B resident=n/a\n"
            "  [texture] shadow allocated=500 B resident=n/a\n"
            "========================");

  // With no entries the heading, totals and closing line still print.
  GpuMemoryStats none{};
  EXPECT_EQ(report_text(&none),
            "=== gpu memory stats ===\n"
            "process footprint (xcode): 0 B\n"
            "gpu allocated: 0 B\n"
            "gpu resident (tracked): 0 B\n"
            "gpu used (tracked): 0 B\n"
            "========================");
}

TEST(GpuMemoryReport, LogsTheLiveTrackerOnTheFirstLaneOnly) {
  static const char name[] = "gpumem-test pool";
  const u64 size = 8192;
  char* mapped = (char*)aligned_alloc(4096, size);
  memset(mapped, 1, size);  // every page resident
  int resource = 0;
  gpu_memory_tracker_register(&resource, name, GPU_MEMORY_BUFFER, size, mapped, size);
  // 32 elements of 64 bytes give the 2 KB used, 25% of the 8 KB pool.
  u32 count = 32;
  gpu_memory_tracker_add(name, &count, 64);

  GpuLogCapture log;
  log.install();
  gpu_memory_report();  // no lane context: nothing
  EXPECT_FALSE(log.has("gpu memory stats"));
  {
    LaneZero lane;
    gpu_memory_report();
  }
  log.remove();
  gpu_memory_tracker_remove(&count);
  gpu_memory_tracker_unregister(&resource);
  free(mapped);

  // A failed ASSERT leaves the test at once, so it comes after the tracker entries are removed and
  // the memory is freed.
  ASSERT_EQ(log.count("=== gpu memory stats ==="), 1u);
  std::string text = log.find("=== gpu memory stats ===");
  EXPECT_NE(text.find("  [buffer] gpumem-test pool allocated=8 KB resident=8 KB used=2 KB (25.0%)\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("process footprint (xcode): 0 B"), std::string::npos) << text;
}
