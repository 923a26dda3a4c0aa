// The performance record: CPU and GPU scopes, the frame collection, the measurement window and
// its report, the frame rings and the console commands.
#include "engine/perf/perf.h"

#include "engine/commands/commands_registry.h"
#include "lib/base/base_arena.h"
#include "lib/base/base_format.h"
#include "lib/base/base_memory.h"
#include "lib/base/base_string.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/core/os_core.h"

#include <string.h>

// Times named CPU and GPU scopes, keeps recent frame times in rings, and logs statistics over a
// window of measured frames. Scope calls add to per-frame totals; perf_collect turns these into
// the frame's results, perf_record copies them into the window's columns, and perf_report logs the
// columns once the window is full. A program either brackets its frames with perf_frame_begin and
// perf_frame_end or calls only perf_frame_tick, which collects when perf_frame_end has not. The
// state is one global without locks, so the scope and frame calls return at once on lanes other
// than the first.
struct PerfState {
  bool ready;
  PerfSources sources;
  bool have_sources;

  // CPU scopes
  char cpu_names[PERF_CPU_SCOPES][PERF_NAME_SIZE];
  const char* cpu_name_seen[PERF_CPU_SCOPES];  // the caller's pointer that last matched each slot
  u32 cpu_count;
  // Milliseconds gathered so far in the running frame; perf_collect moves them to cpu_last and
  // starts again from zero.
  f32 cpu_accum[PERF_CPU_SCOPES];
  f32 cpu_last[PERF_CPU_SCOPES];
  // Name slot of each open scope, or -1 for one that is tracked but not timed.
  i32 stack_slot[PERF_CPU_DEPTH];
  u64 stack_start[PERF_CPU_DEPTH];
  // Counts open scopes even past PERF_CPU_DEPTH, so it must be checked before it indexes the
  // stack.
  u32 depth;

  // GPU scopes
  u32 level;
  char gpu_names[PERF_GPU_SCOPES][PERF_NAME_SIZE];
  u32 gpu_count;
  u64 gpu_timers[PERF_GPU_SCOPES][PERF_GPU_SCOPE_USES];
  // Timers made so far for each scope. They are kept from frame to frame, while gpu_used counts
  // the uses within one frame.
  u32 gpu_created[PERF_GPU_SCOPES];
  u32 gpu_used[PERF_GPU_SCOPES];
  u32 timers_created;  // at this level
  i32 open_scope;
  i32 open_instance;
  // Time from the previous scope's last end to this scope's last end, so that overlapping scopes
  // are not counted twice.
  f32 gpu_exclusive[PERF_GPU_SCOPES];
  // Time from the earliest start to the latest end over the scope's uses, including gaps between
  // them.
  f32 gpu_span[PERF_GPU_SCOPES];
  f32 gpu_vertex[PERF_GPU_SCOPES];

  // Frame rings
  f32 ring_dt[PERF_RING_FRAMES];
  f32 ring_cpu[PERF_RING_FRAMES];
  f32 ring_gpu[PERF_RING_FRAMES];
  // Total frames ever pushed; the ring position is this count modulo PERF_RING_FRAMES.
  u64 frame_count;
  bool collected;  // this frame's collection already ran
  u64 frame_begin_ns;
  f32 last_tick_dt_ms;

  // Measurement window
  u32 n, w, counter;
  // started is set by perf_window_begin and lets perf_frame_tick record; reported stops recording
  // until the next window begins.
  bool started, reported;
  f32 col_cpu[PERF_WINDOW_MAX];
  f32 col_dt[PERF_WINDOW_MAX];
  f32 col_gpu[PERF_WINDOW_MAX];
  u64 col_draws[PERF_WINDOW_MAX];
  u64 col_triangles[PERF_WINDOW_MAX];
  u64 col_binds[PERF_WINDOW_MAX];
  char extra_names[PERF_GPU_EXTRA_TIMERS][PERF_NAME_SIZE];
  // Extra names keep their columns across windows; perf_window_begin does not clear them.
  u32 extra_count;
  f32 col_extra[PERF_GPU_EXTRA_TIMERS][PERF_WINDOW_MAX];
  f32 col_gpu_exclusive[PERF_GPU_SCOPES][PERF_WINDOW_MAX];
  f32 col_gpu_span[PERF_GPU_SCOPES][PERF_WINDOW_MAX];
  f32 col_gpu_vertex[PERF_GPU_SCOPES][PERF_WINDOW_MAX];
  f32 col_cpu_scope[PERF_CPU_SCOPES][PERF_WINDOW_MAX];
  u64 col_mem_used[PERF_WINDOW_MAX];
  u64 col_mem_commit[PERF_WINDOW_MAX];
  u64 col_gpu_mem[PERF_WINDOW_MAX];

  PerfRenderInfo render_info;
};

// Zero-initialised storage; the non-zero starting values are set on first use.
static PerfState g_perf;

// Slot 0 is a valid scope, so no open scope has to be -1. Without a call to perf_window_begin,
// frames ended by perf_frame_end are measured over 100 frames after 100 frames of warmup.
static void perf_defaults(PerfState* p) {
  p->n = 100;
  p->w = 100;
  p->open_scope = -1;
  p->open_instance = -1;
  p->ready = true;
}

static PerfState* perf_state(void) {
  if (!g_perf.ready) perf_defaults(&g_perf);
  return &g_perf;
}

// The struct is copied, so the caller's copy may go away, but the callbacks and the user pointer
// must stay valid. Null removes the sources.
void perf_set_sources(const PerfSources* sources) {
  PerfState* p = perf_state();
  if (sources) p->sources = *sources, p->have_sources = true;
  else memset(&p->sources, 0, sizeof(p->sources)), p->have_sources = false;
}

// Keeps only the sources; names, rings, profile level and window return to their starting values.
void perf_reset(void) {
  PerfSources keep = g_perf.sources;
  bool have = g_perf.have_sources;
  memset(&g_perf, 0, sizeof(g_perf));
  perf_defaults(&g_perf);
  g_perf.sources = keep;
  g_perf.have_sources = have;
}

// Slot of `name` among `count` names, registering it when there is room; -1 when it cannot be
// registered. Names of PERF_NAME_SIZE characters or more log the limit message.
static i32 perf_name_slot(char (*names)[PERF_NAME_SIZE], u32* count, u32 capacity, const char* name) {
  for (u32 i = 0; i < *count; i++)
    if (cstr_eq(names[i], name)) return (i32)i;
  u32 len = cstr_len(name);
  if (len >= PERF_NAME_SIZE) {
    LOG_ERROR("engine", "perf scope '%' is % chars, the limit is %; not timed", name, len, PERF_NAME_SIZE - 1);
    return -1;
  }
  // A full table gives -1 without a message, and the scope goes untimed.
  if (*count >= capacity) return -1;
  memcpy(names[*count], name, len + 1);
  return (i32)(*count)++;
}

// ---------------------------------------------------------------------------------------------
// CPU scopes

void perf_scope_begin(const char* name) {
  if (!lane_is_first()) return;
  PerfState* p = perf_state();
  // The depth grows even when the scope is too deep to store, so that its matching end lowers it
  // again and the outer scopes stay paired.
  u32 depth = p->depth++;
  if (depth >= PERF_CPU_DEPTH) return;
  i32 slot = -1;
  // Deeper scopes are still pushed, with slot -1, so their ends pop the right entry without adding
  // time.
  if (depth < PERF_CPU_TIMED_DEPTH) {
    // Callers pass the same literal every frame: a pointer match skips the text compares. The
    // text behind a remembered pointer is checked too, in case the caller's buffer changed.
    for (u32 i = 0; i < p->cpu_count; i++)
      if (p->cpu_name_seen[i] == name && name[0] == p->cpu_names[i][0] && cstr_eq(p->cpu_names[i], name)) {
        slot = (i32)i;
        break;
      }
    if (slot < 0) {
      slot = perf_name_slot(p->cpu_names, &p->cpu_count, PERF_CPU_SCOPES, name);
      if (slot >= 0) p->cpu_name_seen[slot] = name;
    }
  }
  p->stack_slot[depth] = slot;
  // Read last, so that the name search is not counted in the scope itself.
  p->stack_start[depth] = os_time_ns();
}

void perf_scope_end(void) {
  if (!lane_is_first()) return;
  PerfState* p = perf_state();
  // An end without a begin is ignored, as is the end of a scope that was still open when
  // perf_collect set the depth to zero.
  if (p->depth == 0) return;
  u32 depth = --p->depth;
  if (depth >= PERF_CPU_DEPTH) return;
  i32 slot = p->stack_slot[depth];
  // Repeated scopes of one name add up, and an outer scope includes the time of those inside it. A
  // difference of 2,500,000 ns adds 2.5 ms.
  if (slot >= 0) p->cpu_accum[slot] += (f32)((f64)(os_time_ns() - p->stack_start[depth]) / 1e6);
}

// ---------------------------------------------------------------------------------------------
// GPU scopes

u32 perf_gpu_profile_mode(void) { return perf_state()->level; }

void perf_gpu_scope_begin(const char* name) {
  if (!lane_is_first()) return;
  PerfState* p = perf_state();
  // GPU scopes do not nest: a begin while another is open is ignored, and the next end closes the
  // open one.
  if (p->level == 0 || p->open_scope >= 0) return;
  i32 scope = perf_name_slot(p->gpu_names, &p->gpu_count, PERF_GPU_SCOPES, name);
  if (scope < 0) return;
  // The scope's nth use in a frame takes its nth timer, so one timer is not begun twice in a
  // frame.
  u32 instance = p->gpu_used[scope];
  if (instance >= PERF_GPU_SCOPE_USES) return;
  if (instance >= p->gpu_created[scope]) {
    // Timers are created on first need. When the budget is spent or creation fails, the function
    // returns with no scope open, and the matching end does nothing.
    if (p->timers_created >= PERF_GPU_TIMER_BUDGET || !p->sources.timer_create) return;
    // The GPU layer keeps the name's pointer: the scope's own slot outlives the timer.
    u64 timer = p->sources.timer_create(p->sources.user, p->gpu_names[scope]);
    if (!timer) return;
    p->timers_created++;
    p->gpu_timers[scope][p->gpu_created[scope]++] = timer;
  }
  p->open_scope = scope;
  p->open_instance = (i32)instance;
  // Counted only once a timer is certain, because perf_collect reads that many timers.
  p->gpu_used[scope]++;
  if (p->sources.timer_begin) p->sources.timer_begin(p->sources.user, p->gpu_timers[scope][instance]);
}

void perf_gpu_scope_end(void) {
  if (!lane_is_first()) return;
  PerfState* p = perf_state();
  if (p->open_scope < 0) return;
  if (p->sources.timer_end) p->sources.timer_end(p->sources.user, p->gpu_timers[p->open_scope][p->open_instance]);
  p->open_scope = -1;
  p->open_instance = -1;
}

// In this code only zero or nonzero decides whether scopes are timed; the difference between
// levels 1 and 2 is left to callers of perf_gpu_profile_mode.
void perf_gpu_profile_set(u32 level) {
  if (!lane_is_first()) return;
  PerfState* p = perf_state();
  if (level > 2) {
    LOG_ERROR("engine", "perf_gpu_profile_set: level % is not 0, 1 or 2", level);
    return;
  }
  bool changed = level != p->level;
  // An open scope's end still needs its timer, so the timers are kept if one is running.
  if (changed && p->open_scope < 0) {
    for (u32 s = 0; s < p->gpu_count; s++)
      for (u32 i = 0; i < p->gpu_created[s]; i++)
        if (p->sources.timer_destroy) p->sources.timer_destroy(p->sources.user, p->gpu_timers[s][i]);
    // Clearing the names hands out scope slots afresh, so a column could otherwise mix two scopes;
    // the restart below begins an unfinished window again for that reason.
    memset(p->gpu_names, 0, sizeof(p->gpu_names));
    memset(p->gpu_timers, 0, sizeof(p->gpu_timers));
    memset(p->gpu_created, 0, sizeof(p->gpu_created));
    memset(p->gpu_used, 0, sizeof(p->gpu_used));
    p->gpu_count = 0;
    p->timers_created = 0;
  }
  p->level = level;
  LOG_INFO("engine", "gpu_profile: level %", level);
  if (changed && !p->reported && p->counter < p->w + p->n) {
    // Warmup frames are counted again as well.
    p->counter = 0;
    LOG_INFO("engine", "perf_window: restarted at gpu_profile level %, measuring % frames", level, p->n);
  }
}

// ---------------------------------------------------------------------------------------------
// Frame collection and the window

static void perf_collect(PerfState* p) {
  const PerfSources* s = &p->sources;
  bool any_valid = false;
  f32 last_end[PERF_GPU_SCOPES];
  for (u32 g = 0; g < p->gpu_count; g++) {
    f32 first_start = 0, end_max = -1, vertex = 0;
    bool valid = false;
    for (u32 i = 0; i < p->gpu_used[g] && i < p->gpu_created[g]; i++) {
      f32 t0, tv, t1;
      // A timer without a result is skipped; the scope's other uses still count.
      if (!s->timer_stats || !s->timer_stats(s->user, p->gpu_timers[g][i], &t0, &tv, &t1)) continue;
      if (!valid || t0 < first_start) first_start = t0;
      if (!valid || t1 > end_max) end_max = t1;
      if (tv > t0) vertex += tv - t0;
      valid = true;
    }
    // Marks a scope without results, which is then left out of the ordering below.
    last_end[g] = valid ? end_max : -1.0f;
    p->gpu_span[g] = valid ? end_max - first_start : 0.0f;
    p->gpu_vertex[g] = vertex;
    p->gpu_exclusive[g] = 0;
    any_valid |= valid;
  }
  if (any_valid) {
    // Scopes ordered by their last end (stable); each owns the time since the previous one ended.
    u32 order[PERF_GPU_SCOPES];
    u32 count = 0;
    for (u32 g = 0; g < p->gpu_count; g++) {
      if (last_end[g] < 0) continue;
      u32 j = count++;
      while (j > 0 && last_end[order[j - 1]] > last_end[g]) order[j] = order[j - 1], j--;
      order[j] = g;
    }
    f32 previous = 0;
    for (u32 i = 0; i < count; i++) {
      // Scopes ending at 2, 5 and 6 ms own 2, 3 and 1 ms. The first one owns everything since time
      // zero.
      f32 e = last_end[order[i]] - previous;
      p->gpu_exclusive[order[i]] = e > 0 ? e : 0;
      previous = last_end[order[i]];
    }
  }
  for (u32 c = 0; c < PERF_CPU_SCOPES; c++) p->cpu_last[c] = p->cpu_accum[c], p->cpu_accum[c] = 0;
  // Scopes left open do not carry over into the next frame.
  p->depth = 0;
  memset(p->gpu_used, 0, sizeof(p->gpu_used));
  p->open_scope = -1;
  p->open_instance = -1;
  p->collected = true;
}

// Tells scope timers from the rest, so that perf_record does not list them a second time among the
// extra timers.
static bool perf_timer_in_scope(const PerfState* p, u64 timer) {
  for (u32 g = 0; g < p->gpu_count; g++)
    for (u32 i = 0; i < p->gpu_created[g]; i++)
      if (p->gpu_timers[g][i] == timer) return true;
  return false;
}

static void perf_report(PerfState* p);

static void perf_record(PerfState* p, f32 cpu_ms) {
  if (p->reported) return;
  const PerfSources* s = &p->sources;
  if (p->counter >= p->w && p->counter < p->w + p->n) {
    // With w = 100 and n = 100, counter values 100 to 199 fill columns 0 to 99 and earlier frames
    // are only counted.
    u32 k = p->counter - p->w;
    p->col_cpu[k] = cpu_ms;
    // Without a source, the interval last passed to perf_frame_tick stands in.
    p->col_dt[k] = s->frame_dt_s ? s->frame_dt_s(s->user) * 1000.0f : p->last_tick_dt_ms;
    p->col_gpu[k] = s->frame_time_ms ? s->frame_time_ms(s->user) : 0.0f;
    u64 draws = 0, triangles = 0, binds = 0;
    if (s->frame_stats) s->frame_stats(s->user, &draws, &triangles, &binds);
    p->col_draws[k] = draws;
    p->col_triangles[k] = triangles;
    p->col_binds[k] = binds;

    // A timer missing from this frame must read as zero and not as a value left by an earlier
    // window.
    for (u32 e = 0; e < PERF_GPU_EXTRA_TIMERS; e++) p->col_extra[e][k] = 0;
    u32 live = s->timer_count && s->timer_at ? s->timer_count(s->user) : 0;
    for (u32 i = 0; i < live; i++) {
      u64 timer = s->timer_at(s->user, i);
      if (!timer || perf_timer_in_scope(p, timer)) continue;
      const char* name = s->timer_name ? s->timer_name(s->user, timer) : nullptr;
      if (!name || cstr_len(name) >= PERF_NAME_SIZE) continue;
      i32 slot = -1;
      // Columns are matched by name, so of two live timers with the same name the later one's
      // value stays.
      for (u32 e = 0; e < p->extra_count; e++)
        if (cstr_eq(p->extra_names[e], name)) { slot = (i32)e; break; }
      if (slot < 0 && p->extra_count < PERF_GPU_EXTRA_TIMERS) {
        slot = (i32)p->extra_count++;
        cstr_copy(p->extra_names[slot], name, PERF_NAME_SIZE);
      }
      if (slot >= 0) p->col_extra[slot][k] = s->timer_result ? s->timer_result(s->user, timer) : 0.0f;
    }
    // Writes every slot, also unregistered ones, so that a scope first seen in the middle of the
    // window has zeros for the frames before it.
    for (u32 g = 0; g < PERF_GPU_SCOPES; g++) {
      bool live_scope = g < p->gpu_count;
      p->col_gpu_exclusive[g][k] = live_scope ? p->gpu_exclusive[g] : 0;
      p->col_gpu_span[g][k] = live_scope ? p->gpu_span[g] : 0;
      p->col_gpu_vertex[g][k] = live_scope ? p->gpu_vertex[g] : 0;
    }
    for (u32 c = 0; c < PERF_CPU_SCOPES; c++) p->col_cpu_scope[c][k] = c < p->cpu_count ? p->cpu_last[c] : 0;

    MemTrackSnapshot* mem = mem_track_collect();
    u64 used = 0, committed = 0;
    // The loop condition also covers a null snapshot, which leaves both sums at zero.
    for (u32 i = 0; mem && i < mem->count; i++) used += mem->items[i].used, committed += mem->items[i].committed;
    p->col_mem_used[k] = used;
    p->col_mem_commit[k] = committed;
    p->col_gpu_mem[k] = s->memory_total ? s->memory_total(s->user) : 0;
  }
  for (u32 c = 0; c < PERF_CPU_SCOPES; c++) p->cpu_accum[c] = 0;
  memset(p->gpu_used, 0, sizeof(p->gpu_used));
  p->counter++;
  // Runs once, after the last measured frame; setting reported then makes later calls return at
  // the top.
  if (p->counter >= p->w + p->n) {
    perf_report(p);
    p->reported = true;
  }
}

void perf_frame_begin(void) {
  if (!lane_is_first()) return;
  perf_state()->frame_begin_ns = os_time_ns();
}

void perf_frame_end(void) {
  if (!lane_is_first()) return;
  PerfState* p = perf_state();
  // Taken before collection, so the cost of collecting and reporting is not part of the frame's
  // CPU time.
  f32 cpu_ms = (f32)((f64)(os_time_ns() - p->frame_begin_ns) / 1e6);
  perf_collect(p);
  perf_record(p, cpu_ms);
}

void perf_frame_tick(f32 dt_ms, f32 cpu_ms, f32 gpu_ms) {
  if (!lane_is_first()) return;
  PerfState* p = perf_state();
  u32 i = (u32)(p->frame_count % PERF_RING_FRAMES);
  p->ring_dt[i] = dt_ms;
  p->ring_cpu[i] = cpu_ms;
  p->ring_gpu[i] = gpu_ms;
  p->frame_count++;
  // Must be set before the collection below, since perf_record may fall back to it for this frame.
  p->last_tick_dt_ms = dt_ms;
  // When perf_frame_end has already run, its results stand and only the rings are updated.
  if (!p->collected) {
    perf_collect(p);
    // Programs driven by this call alone record nothing until they ask for a window.
    if (p->started) perf_record(p, cpu_ms);
  }
  p->collected = false;
}

bool perf_window_begin(u32 frames) {
  // The columns hold PERF_WINDOW_MAX frames, so a longer window would write past them.
  if (frames < 1 || frames > PERF_WINDOW_MAX) {
    LOG_ERROR("engine", "perf_window_begin: % frames is outside 1..%", frames, PERF_WINDOW_MAX);
    return false;
  }
  // The count is checked first, so every lane gets the same answer although only the first one
  // changes the state.
  if (!lane_is_first()) return true;
  PerfState* p = perf_state();
  p->started = true;
  // A requested window has no warmup: the next recorded frame is its first.
  p->w = 0;
  p->n = frames;
  p->counter = 0;
  p->reported = false;
  LOG_INFO("engine", "perf_window: measuring % frames", frames);
  return true;
}

// ---------------------------------------------------------------------------------------------
// The report

f32 perf_select(const f32* values, u32 count, u32 k, Arena* scratch) {
  QX_ASSERTF(k < count, "perf_select: index % of % values", k, count);
  // Partitioning reorders the values, so it works on a copy. The copy stays in the arena until the
  // caller rewinds it.
  f32* a = (f32*)arena_alloc(scratch, (u64)count * sizeof(f32), 4, 0);
  memcpy(a, values, (u64)count * sizeof(f32));
  // Signed, because j can step to -1 when the pivot is the smallest value.
  i64 lo = 0, hi = (i64)count - 1, target = k;
  while (lo < hi) {
    // Each pass leaves values no larger than the pivot up to j and no smaller from i on, then
    // keeps the side holding the target. For 5, 1, 4, 2, 3 with k = 2 the first pivot is 4, the
    // array becomes 3, 1, 2, 4, 5, and the search goes on in the first three, ending at 3.
    f32 pivot = a[lo + (hi - lo) / 2];
    i64 i = lo, j = hi;
    while (i <= j) {
      while (a[i] < pivot) i++;
      while (a[j] > pivot) j--;
      if (i <= j) {
        f32 t = a[i]; a[i] = a[j]; a[j] = t;
        i++, j--;
      }
    }
    if (target <= j) hi = j;
    else if (target >= i) lo = i;
    else break;
  }
  return a[k];
}

// Needs at least one value, since the minimum and maximum start from the first.
static void perf_time_line(StringBuilder* sb, const char* name, const f32* v, u32 n, Arena* scratch) {
  f64 sum = 0;
  f32 lo = v[0], hi = v[0];
  for (u32 i = 0; i < n; i++) {
    sum += v[i];
    if (v[i] < lo) lo = v[i];
    if (v[i] > hi) hi = v[i];
  }
  TempScope scope;
  temp_scope_begin(&scope, scratch);
  // Index n / 2 is the upper of the two middle values when n is even: for 100 frames, sorted index
  // 50.
  f32 median = perf_select(v, n, n / 2, scratch);
  temp_scope_end(&scope);
  sb_printf(sb, "\n  %: avg=% ms  min=% ms  max=% ms  p50=% ms", name, (f32)(sum / n), lo, hi, median);
}

static void perf_count_line(StringBuilder* sb, const char* name, const u64* v, u32 n, bool bytes) {
  u64 sum = 0, lo = v[0], hi = v[0];
  for (u32 i = 0; i < n; i++) {
    sum += v[i];
    if (v[i] < lo) lo = v[i];
    if (v[i] > hi) hi = v[i];
  }
  if (bytes) sb_printf(sb, "\n  %: avg=% min=% max=%", name, fmt_bytes(sum / n), fmt_bytes(lo), fmt_bytes(hi));
  else sb_printf(sb, "\n  %: avg=% min=% max=%", name, sum / n, lo, hi);
}

static void perf_report(PerfState* p) {
  u32 n = p->n;
  Arena* scratch = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, scratch);
  Allocator allocator;
  arena_allocator(&allocator, scratch);
  // The copies made for the medians are rewound after each line, so they use another arena than
  // the growing report text.
  Arena* selection = tctx_scratch_arena(scratch);
  StringBuilder sb;
  sb_create(&sb, 512, &allocator);
  sb_printf(&sb, "=== perf stats (% frames after % warmup) ===", n, p->w);
  perf_time_line(&sb, "cpu", p->col_cpu, n, selection);
  perf_time_line(&sb, "dt", p->col_dt, n, selection);
  perf_time_line(&sb, "gpu (frame)", p->col_gpu, n, selection);
  perf_count_line(&sb, "draws", p->col_draws, n, false);
  perf_count_line(&sb, "triangles", p->col_triangles, n, false);
  perf_count_line(&sb, "pipeline binds", p->col_binds, n, false);
  for (u32 e = 0; e < p->extra_count; e++) perf_time_line(&sb, p->extra_names[e], p->col_extra[e], n, selection);
  char label[PERF_NAME_SIZE + 16];
  for (u32 g = 0; g < p->gpu_count; g++) {
    perf_time_line(&sb, p->gpu_names[g], p->col_gpu_exclusive[g], n, selection);
    format_textf(label, sizeof(label), "  % span", p->gpu_names[g]);
    perf_time_line(&sb, label, p->col_gpu_span[g], n, selection);
    // The vertex line appears only if some frame measured vertex time, which keeps the report free
    // of lines of zeros.
    bool any_vertex = false;
    for (u32 i = 0; i < n; i++) any_vertex |= p->col_gpu_vertex[g][i] > 0;
    if (any_vertex) {
      format_textf(label, sizeof(label), "  % vertex", p->gpu_names[g]);
      perf_time_line(&sb, label, p->col_gpu_vertex[g], n, selection);
    }
  }
  for (u32 c = 0; c < p->cpu_count; c++) perf_time_line(&sb, p->cpu_names[c], p->col_cpu_scope[c], n, selection);
  perf_count_line(&sb, "cpu mem used", p->col_mem_used, n, true);
  perf_count_line(&sb, "cpu mem commit", p->col_mem_commit, n, true);
  perf_count_line(&sb, "gpu mem", p->col_gpu_mem, n, true);
  LOG_INFO("engine", "%", sb_string(&sb));
  temp_scope_end(&scope);
}

// ---------------------------------------------------------------------------------------------
// Rings and summaries

void perf_frame_ring_push(PerfFrameRing* ring, f32 frame_ms, f32 interval_ms, f32 gpu_ms) {
  u32 i = (u32)(ring->count % PERF_FRAME_RING_SIZE);
  ring->frame_ms[i] = frame_ms;
  ring->interval_ms[i] = interval_ms;
  ring->gpu_ms[i] = gpu_ms;
  ring->count++;
}

// Index ceil(q * n) - 1, at least 0.
static u32 perf_rank(f64 q, u32 n) {
  // For the median of 5 values, ceil(2.5) - 1 = 2, the middle one; for q = 0.99 and 60 values,
  // ceil(59.4) - 1 = 59, the largest.
  u64 r = (u64)__builtin_ceil(q * (f64)n);
  return r > 0 ? (u32)(r - 1) : 0;
}

PerfFrameRingStats perf_frame_ring_stats(const PerfFrameRing* ring, u32 count, f32 threshold) {
  PerfFrameRingStats out = {};
  u64 available = ring->count < PERF_FRAME_RING_SIZE ? ring->count : PERF_FRAME_RING_SIZE;
  // Zero asks for all stored frames, and a larger request is cut to what the ring holds.
  u32 n = (count == 0 || count > available) ? (u32)available : count;
  if (n == 0) return out;
  Arena* scratch = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, scratch);
  f32* column = (f32*)arena_alloc(scratch, (u64)n * sizeof(f32), 4, 0);
  f64 sum = 0, gpu = 0, interval = 0;
  f32 hi = 0;
  for (u32 i = 0; i < n; i++) {
    // Walks from the oldest wanted frame to the newest. In a ring of 8 with 10 pushes, the last 3
    // frames are in slots 7, 0 and 1.
    u32 at = (u32)((ring->count - n + i) % PERF_FRAME_RING_SIZE);
    f32 v = ring->frame_ms[at];
    column[i] = v;
    sum += v;
    gpu += ring->gpu_ms[at];
    interval += ring->interval_ms[at];
    if (i == 0 || v > hi) hi = v;
    if (v > threshold) out.over_threshold++;
  }
  out.frames = n;
  out.mean = (f32)(sum / n);
  out.median = perf_select(column, n, perf_rank(0.5, n), scratch);
  out.p99 = perf_select(column, n, perf_rank(0.99, n), scratch);
  out.max = hi;
  out.gpu_mean = (f32)(gpu / n);
  out.interval_mean = (f32)(interval / n);
  // The results are already copied by value into out, so the column and the selection copies can
  // be dropped.
  temp_scope_end(&scope);
  return out;
}

// Reads the rings that perf_frame_tick fills. With no frames yet, everything in the result is
// zero.
PerfFrameSummary perf_frame_summary(u32 count) {
  PerfState* p = perf_state();
  PerfFrameSummary out = {};
  u64 available = p->frame_count < PERF_RING_FRAMES ? p->frame_count : PERF_RING_FRAMES;
  u32 n = (count == 0 || count > available) ? (u32)available : count;
  out.total_frames = p->frame_count;
  if (n == 0) return out;
  f32 dt[PERF_RING_FRAMES];
  f64 sum_dt = 0, sum_cpu = 0, sum_gpu = 0;
  for (u32 i = 0; i < n; i++) {
    u32 at = (u32)((p->frame_count - n + i) % PERF_RING_FRAMES);
    dt[i] = p->ring_dt[at];
    sum_dt += p->ring_dt[at];
    sum_cpu += p->ring_cpu[at];
    sum_gpu += p->ring_gpu[at];
  }
  out.frames = n;
  out.dt_mean = (f32)(sum_dt / n);
  // Insertion sort of at most 96 values; no arena needed.
  for (u32 i = 1; i < n; i++) {
    f32 v = dt[i];
    u32 j = i;
    while (j > 0 && dt[j - 1] > v) dt[j] = dt[j - 1], j--;
    dt[j] = v;
  }
  // Relies on the sort above, which only touched the local copy and left the ring in frame order.
  out.dt_p99 = dt[perf_rank(0.99, n)];
  // The guard avoids dividing by a zero or tiny mean; 16 ms gives 62.5 frames per second.
  out.fps = out.dt_mean > 0.001f ? 1000.0f / out.dt_mean : 0.0f;
  out.cpu_mean = (f32)(sum_cpu / n);
  out.gpu_mean = (f32)(sum_gpu / n);
  return out;
}

// Stores a copy, so info must not be null but need not outlive the call.
void perf_render_info_set(const PerfRenderInfo* info) { perf_state()->render_info = *info; }
PerfRenderInfo perf_render_info_get(void) { return perf_state()->render_info; }

// ---------------------------------------------------------------------------------------------
// Console commands

// Blanks around a decimal number; false for anything else (or a number past u32).
static bool perf_parse_count(const char* text, u64* out) {
  while (*text == ' ' || *text == '\t') text++;
  if (*text < '0' || *text > '9') return false;
  u64 v = 0;
  while (*text >= '0' && *text <= '9') {
    v = v * 10 + (u64)(*text++ - '0');
    // Checked after each digit, so v never grows enough to overflow 64 bits: 4294967295 is
    // accepted and 4294967296 is refused.
    if (v > 0xffffffffull) return false;
  }
  while (*text == ' ' || *text == '\t') text++;
  // Trailing text such as the x in "12x" fails the parse, and out is left unwritten.
  if (*text) return false;
  *out = v;
  return true;
}

static void perf_window_command(QxCommandCall* call, void* user) {
  u64 frames = 0;
  if (!perf_parse_count(call->args, &frames)) {
    LOG_WARN("engine", "perf_window: expected a frame count in 1..%, got '%'", PERF_WINDOW_MAX, call->args);
    return;
  }
  // A count of zero parses but is refused here, with the error logged by perf_window_begin.
  perf_window_begin((u32)frames);
}

static void perf_gpu_profile_command(QxCommandCall* call, void* user) {
  u64 level = 0;
  if (!perf_parse_count(call->args, &level) || level > 2) {
    LOG_WARN("engine", "gpu_profile: expected 0, 1 or 2, got '%'", call->args);
    return;
  }
  perf_gpu_profile_set((u32)level);
}

// Does nothing when the sources provide no memory report.
static void perf_gpumem_command(QxCommandCall* call, void* user) {
  PerfState* p = perf_state();
  if (p->sources.memory_report) p->sources.memory_report(p->sources.user);
}

void perf_register_commands(void) {
  static const struct {
    const char* name;
    QxCommandHandler handler;
  } commands[] = {
      {"perf_window", perf_window_command},
      {"gpumem", perf_gpumem_command},
      {"gpu_profile", perf_gpu_profile_command},
  };
  for (const auto& c : commands) {
    QxCommandDesc desc = {};
    desc.name = c.name;
    desc.handler = c.handler;
    desc.flags = QX_CMD_QUIET;
    qx_command_register_desc(&desc);
  }
}
