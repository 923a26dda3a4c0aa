// The `gpumem` report: the tracker's totals, then one line per named allocation group (same name
// pointer and kind), largest first.
#include "engine/gpu/gpu.h"
#include "lib/base/base_arena.h"
#include "lib/base/base_format.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

// Turns a stats snapshot into text and logs it. Entries are first folded into lines, the lines are
// sorted by allocated size, and then each is printed with the figures that are known for it. The
// writer takes its stats, arena and string builder from the caller, while the logging function
// supplies all three from scratch memory that it gives back at the end.
struct GpuMemoryReportLine {
  const char* name;
  u32 kind;
  u64 allocated;
  u64 resident;
  u64 used;
  bool resident_known;
  bool used_known;
};

static const char* gpu_memory_kind_name(u32 kind) {
  switch (kind) {
    case GPU_MEMORY_BUFFER: return "buffer";
    case GPU_MEMORY_TEXTURE: return "texture";
    case GPU_MEMORY_RENDER_TARGET: return "render_target";
    case GPU_MEMORY_DEPTH: return "depth";
    default: return "internal";
  }
}

void gpu_memory_report_write(const GpuMemoryStats* stats, Arena* scratch, StringBuilder* sb) {
  GpuMemoryReportLine* lines =
      (GpuMemoryReportLine*)arena_alloc(scratch, (u64)(stats->entry_count + 1) * sizeof(GpuMemoryReportLine), 8, 1);
  u32 count = 0;
  QX_ASSERTF(lines != nullptr, "gpumem: no scratch room for % entries", stats->entry_count);

  for (u32 i = 0; i < stats->entry_count; i++) {
    const GpuMemoryTrackerEntry* e = &stats->entries[i];
    if (!e->name) continue;
    // A mapped allocation is the one whose resident size the tracker can measure.
    bool resident_known = e->mapped != nullptr;
    GpuMemoryReportLine* line = nullptr;
    for (u32 j = 0; j < count; j++)
      if (lines[j].name == e->name && lines[j].kind == e->kind) { line = &lines[j]; break; }
    if (line) {
      line->allocated += e->size;
      line->resident += e->resident;
      if (resident_known) line->resident_known = true;
      // Assigned, not added: the tracker gives every entry of a name the pool's full byte count,
      // so a sum would count it once per allocation.
      if (e->used) line->used = e->used, line->used_known = true;
      continue;
    }
    lines[count++] = GpuMemoryReportLine{e->name, e->kind, e->size, e->resident, e->used, resident_known, e->used != 0};
  }

  // Insertion sort keeps the merge order among groups of equal size.
  for (u32 i = 1; i < count; i++) {
    GpuMemoryReportLine moving = lines[i];
    u32 j = i;
    while (j > 0 && lines[j - 1].allocated < moving.allocated) lines[j] = lines[j - 1], j--;
    lines[j] = moving;
  }

  sb_append_cstr(sb, "=== gpu memory stats ===\n");
  sb_printf(sb, "process footprint (xcode): %\n", fmt_bytes(stats->process_working_set));
  sb_printf(sb, "gpu allocated: %\n", fmt_bytes(stats->allocated));
  sb_printf(sb, "gpu resident (tracked): %\n", fmt_bytes(stats->resident));
  sb_printf(sb, "gpu used (tracked): %\n", fmt_bytes(stats->used));
  for (u32 i = 0; i < count; i++) {
    const GpuMemoryReportLine* l = &lines[i];
    if (l->allocated == 0) continue;
    sb_printf(sb, "  [%] % allocated=%", gpu_memory_kind_name(l->kind), l->name, fmt_bytes(l->allocated));
    if (l->resident_known) sb_printf(sb, " resident=%", fmt_bytes(l->resident));
    else sb_append_cstr(sb, " resident=n/a");
    if (l->used_known) {
      sb_printf(sb, " used=%", fmt_bytes(l->used));
      // Usage is measured against resident memory when that is known, otherwise against what was
      // allocated. For example, 50 MB used of 200 MB resident prints as 25 percent. A zero divisor
      // leaves the percentage out.
      u64 divisor = l->resident_known ? l->resident : l->allocated;
      if (divisor) sb_printf(sb, " (%%)", fmt_f64((f64)l->used / (f64)divisor * 100.0, 2));
    }
    sb_append_char(sb, '\n');
  }
  sb_append_cstr(sb, "========================");
}

void gpu_memory_report(void) {
  // Only the first lane goes on, so a call made from all lanes logs one report.
  if (!lane_is_first()) return;
  GpuMemoryStats stats = gpu_get_memory_stats();
  Arena* scratch = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, scratch);
  Allocator allocator;
  arena_allocator(&allocator, scratch);
  StringBuilder sb;
  sb_create(&sb, 8192, &allocator);
  gpu_memory_report_write(&stats, scratch, &sb);
  // The text lives in the scratch arena, so it must be logged before the scope ends.
  LOG_INFO("engine", "%", sb_string(&sb));
  temp_scope_end(&scope);
}
