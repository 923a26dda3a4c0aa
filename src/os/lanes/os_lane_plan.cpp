// The lane plan and the lane watchdog, with the Linux thread facts the watchdog reads
// (/proc/self/task for CPU times and scheduler state, a signal for stack samples).
#include "os/lanes/os_lane_plan.h"

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include "lib/base/base_string.h"
#include "lib/crash/crash_capture.h"
#include "os/core/os_log.h"
#include "os/lanes/os_lanes.h"
#include "os/system/os_env.h"

// ---------------------------------------------------------------------------------------------
// Environment

// The value of `name` into out (cap bytes with the NUL); 0 when unset, empty or too long.
static u32 lane_env_read(const char* name, char* out, u32 cap) { return os_get_env(name, out, cap); }

// ---------------------------------------------------------------------------------------------
// Plan

const char* lane_plan_origin_name(u32 origin) {
  // Names the setting that decided the count, for log lines; an unlisted value reads as "auto".
  switch (origin) {
    case LANE_PLAN_ORIGIN_OPTION: return "--lanes";
    case LANE_PLAN_ORIGIN_ENV: return "QX_LANES";
    case LANE_PLAN_ORIGIN_CONFIG: return "QxAppConfig.lanes";
    default: return "auto";
  }
}

// Sets no limit of its own, so lane_plan_build is bounded by QX_MAX_LANES alone.
u32 os_thread_limit(void) { return 0xFFFFFFFFu; }

// Accepts "auto", stored as 0, or plain decimal digits; signs, spaces and trailing text are
// refused. On false `out_count` is left untouched.
bool lane_plan_parse_count(const char* text, u32* out_count) {
  if (!text || !text[0]) return false;
  if (strcmp(text, "auto") == 0) {
    *out_count = 0;
    return true;
  }
  u32 value = 0;
  u32 digits = 0;
  for (const char* p = text; *p; p++) {
    if (*p < '0' || *p > '9') return false;
    // Leading zeros count as digits too, so a long run of them is refused even when the value is
    // small.
    if (++digits > LANE_PLAN_COUNT_MAX_DIGITS) return false;
    value = value * 10 + (u32)(*p - '0');
  }
  // A written "0" is refused because 0 is the stored form of "auto".
  if (value == 0) return false;
  *out_count = value;
  return true;
}

// Picks the lane count by precedence: option, then environment, then config, then automatic. A
// malformed value is logged and skipped, so the next source decides. Both texts are checked even
// when the option wins, so a bad QX_LANES is still reported.
LanePlan* lane_plan_parse_ex(LanePlan* out, const char* option, u32 config_lanes, const LanePlanEnv* env,
                             const CpuTopology* topology) {
  u32 option_count = 0;
  bool option_ok = false;
  if (option) {
    option_ok = lane_plan_parse_count(option, &option_count);
    if (!option_ok) LOG_WARN("lib", "--lanes \"%\" is neither a positive count nor \"auto\"; ignoring it", option);
  }
  u32 env_count = 0;
  bool env_ok = false;
  if (env && env->lanes) {
    env_ok = lane_plan_parse_count(env->lanes, &env_count);
    if (!env_ok) LOG_WARN("lib", "QX_LANES=\"%\" is neither a positive count nor \"auto\"; ignoring it", env->lanes);
  }
  i32 placement = 0;
  if (env && env->placement) {
    if (strcmp(env->placement, "on") == 0) {
      placement = 1;
    } else if (strcmp(env->placement, "off") != 0) {
      LOG_WARN("lib", "QX_LANE_PLACEMENT=\"%\" is neither \"on\" nor \"off\"; keeping off", env->placement);
    }
  }

  u32 count = 0;
  u32 origin = LANE_PLAN_ORIGIN_AUTO;
  // Tests whether the text was valid, not whether the count is nonzero. Option "auto" with
  // QX_LANES=8 therefore gives count 0 with the option as origin, and the environment is
  // overruled.
  if (option_ok) {
    count = option_count;
    origin = LANE_PLAN_ORIGIN_OPTION;
  } else if (env_ok) {
    count = env_count;
    origin = LANE_PLAN_ORIGIN_ENV;
  } else if (config_lanes != 0) {
    count = config_lanes;
    origin = LANE_PLAN_ORIGIN_CONFIG;
  }
  lane_plan_build(out, topology, count, origin, os_thread_limit());
  // Must follow lane_plan_build, which zeroes the whole plan including `placement`.
  out->placement = placement;
  return out;
}

LanePlan* lane_plan_parse(LanePlan* out, const char* option, u32 config_lanes) {
  char lanes[LANE_ENV_VALUE_MAX + 1];
  char placement[LANE_ENV_VALUE_MAX + 1];
  LanePlanEnv env{};
  // `env` points into the two stack buffers, which live until the parse below returns. A variable
  // that cannot be read leaves its pointer null and is passed over without a warning.
  if (lane_env_read("QX_LANES", lanes, sizeof lanes)) env.lanes = lanes;
  if (lane_env_read("QX_LANE_PLACEMENT", placement, sizeof placement)) env.placement = placement;
  return lane_plan_parse_ex(out, option, config_lanes, &env, os_cpu_topology());
}

// Computes thread and lane counts and the processor list. With 8 cores in the counted class, 16
// logical processors, no request and maxima of at least 16, it plans 16 threads and 8 lanes. A
// request for 20 under a maximum of at least 20 gives 20 of both.
LanePlan* lane_plan_build(LanePlan* out, const CpuTopology* topology, u32 requested, u32 origin, u32 limit) {
  memset(out, 0, sizeof(*out));
  out->requested = requested;
  out->origin = origin;
  out->placement = 0;

  u32 available = topology && topology->logical_count ? topology->logical_count : 1;
  // A limit of 0 still allows one lane, so the plan has at least one thread.
  u32 maximum = limit == 0 ? 1 : (limit < QX_MAX_LANES ? limit : QX_MAX_LANES);
  if (requested > maximum) {
    LOG_WARN("lib", "% lanes requested, running % (%)", requested, maximum,
             maximum == QX_MAX_LANES ? "QX_MAX_LANES" : "the most this platform can start");
    requested = maximum;
  }
  // Threads cover both the machine and the request, so `lanes` cannot exceed `threads`.
  u32 threads = available > requested ? available : requested;
  if (threads > maximum) threads = maximum;
  out->threads = threads;

  u32 lanes = requested;
  if (lanes == 0) {
    u32 cores = 0;
    // With CPU sets known only the cores of class 0 are counted; otherwise all cores are.
    if (topology) cores = topology->cpu_sets_known ? topology->cores_per_class[0] : topology->core_count;
    // An unknown core count, or one above the thread cap, falls back to one lane per thread.
    lanes = (cores == 0 || cores > threads) ? threads : cores;
  }
  out->lanes = lanes;

  // First threads of cores in topology order, then the SMT siblings.
  u32 listed = 0;
  if (topology && topology->logical) {
    for (u32 pass = 0; pass < 2; pass++) {
      for (u32 i = 0; i < topology->logical_count && listed < QX_MAX_LANES; i++) {
        bool first = topology->logical[i].smt_index == 0;
        // Pass 0 takes entries with smt_index 0, pass 1 the rest. For smt_index values 0, 1, 0, 1
        // the list becomes 0, 2, 1, 3. The entries are indices into `topology->logical`, not OS
        // processor numbers.
        if (first == (pass == 0)) out->lp[listed++] = i;
      }
    }
  }
  // Threads beyond the list wrap around: with 4 listed and 6 threads, entries 4 and 5 repeat
  // entries 0 and 1. Without a topology they all become 0.
  for (u32 j = listed; j < threads; j++) out->lp[j] = listed ? out->lp[j % listed] : 0;
  return out;
}

// Writes a one-line summary and returns its length; `out` must hold LANE_PLAN_LINE_SIZE bytes.
// Eight lanes on first threads of class 0 give "lanes: 8 (auto) of 16 threads, 8 on class-0 cores,
// placement off".
u32 lane_plan_describe(const LanePlan* plan, const CpuTopology* topology, char* out) {
  u32 per_class[CPU_TOPOLOGY_MAX_CLASSES] = {};
  u32 smt = 0;
  for (u32 i = 0; i < plan->lanes && i < QX_MAX_LANES; i++) {
    u32 idx = plan->lp[i];
    if (!topology || !topology->logical || idx >= topology->logical_count) {
      // A lane whose processor cannot be looked up is counted under class 0, so the totals still
      // add up to the lanes.
      per_class[0]++;
      continue;
    }
    const CpuLogicalProcessor* p = &topology->logical[idx];
    if (p->smt_index != 0) {
      smt++;
    } else {
      // Ranks past the last bucket are counted in it, which keeps the index inside `per_class`.
      per_class[p->class_rank < CPU_TOPOLOGY_MAX_CLASSES ? p->class_rank : CPU_TOPOLOGY_MAX_CLASSES - 1]++;
    }
  }
  StringBuilder sb;
  sb_init(&sb, out, LANE_PLAN_LINE_SIZE);
  sb_printf(&sb, "lanes: % (%) of % threads", plan->lanes, lane_plan_origin_name(plan->origin), plan->threads);
  for (u32 r = 0; r < CPU_TOPOLOGY_MAX_CLASSES; r++) {
    if (per_class[r]) sb_printf(&sb, ", % on class-% cores", per_class[r], r);
  }
  if (smt) sb_printf(&sb, ", % on SMT siblings", smt);
  sb_printf(&sb, ", placement %", plan->placement ? "on" : "off");
  return (u32)sb_len(&sb);
}

void lane_plan_log(const LanePlan* plan, const CpuTopology* topology) {
  char line[LANE_PLAN_LINE_SIZE];
  lane_plan_describe(plan, topology, line);
  LOG_INFO("lib", "%", (const char*)line);
}

// Restricts the calling thread to the allowed processors, then binds it to the ideal one.
// Linux has no soft "ideal processor" hint, so the nearest meaning of the preference is a bind
// to that processor; it has no power-throttling switch either. True when every step succeeded.
bool os_thread_set_placement_ex(const CpuTopology* topology, const u32* allowed, u32 count, u32 ideal) {
  if (!topology || !topology->logical) return false;
  bool ok = true;
  // sched_setaffinity takes a kernel thread id, and this one limits the change to the calling
  // thread.
  pid_t tid = (pid_t)syscall(SYS_gettid);
  cpu_set_t set;
  CPU_ZERO(&set);
  u32 added = 0;
  for (u32 i = 0; i < count; i++) {
    if (allowed[i] >= topology->logical_count) continue;
    u32 cpu = topology->logical[allowed[i]].number;
    // cpu_set_t has a fixed number of bits, so processors beyond CPU_SETSIZE cannot be expressed
    // and are left out.
    if (cpu >= CPU_SETSIZE) continue;
    CPU_SET(cpu, &set);
    added++;
  }
  // An empty mask would be refused by the kernel, so the call is skipped when no entry was usable;
  // that alone does not count as a failure.
  if (added && sched_setaffinity(tid, sizeof set, &set) != 0) ok = false;
  if (ideal < topology->logical_count && topology->logical[ideal].number < CPU_SETSIZE) {
    CPU_ZERO(&set);
    CPU_SET(topology->logical[ideal].number, &set);
    // This replaces the mask set above rather than adding to it. The wider mask stays in force
    // only when `ideal` is unusable or this bind is refused.
    if (sched_setaffinity(tid, sizeof set, &set) != 0) ok = false;
  }
  return ok;
}

bool os_thread_set_placement(const u32* allowed, u32 count, u32 ideal) {
  return os_thread_set_placement_ex(os_cpu_topology(), allowed, count, ideal);
}

// Runs on the thread to be placed, since the placement calls act on the caller. `slot` selects its
// ideal processor; the allowed set is the whole plan's. A refusal is logged and the lane carries
// on.
void lane_plan_apply_ex(const LanePlan* plan, const CpuTopology* topology, u32 slot) {
  if (!plan->placement || slot >= plan->threads || !topology || !topology->logical) return;
  u32 allowed[QX_MAX_LANES];
  u32 n = 0;
  for (u32 i = 0; i < plan->threads && i < QX_MAX_LANES; i++) {
    bool seen = false;
    // A plan with more threads than processors repeats entries, so duplicates are dropped before
    // the set is passed on.
    for (u32 j = 0; j < n && !seen; j++) seen = allowed[j] == plan->lp[i];
    if (!seen) allowed[n++] = plan->lp[i];
  }
  if (!os_thread_set_placement_ex(topology, allowed, n, plan->lp[slot]))
    LOG_WARN("lib", "lane %: the OS refused part of its placement", slot);
}

void lane_plan_apply(const LanePlan* plan, u32 slot) {
  // Checked here as well, so the topology is not even asked for when placement is off.
  if (!plan->placement) return;
  lane_plan_apply_ex(plan, os_cpu_topology(), slot);
}

// ---------------------------------------------------------------------------------------------
// Watchdog state

struct LaneStackSample {
  u64 addresses[LANE_WATCHDOG_STACK_MAX];
  // 0 means that no stack was captured for this slot.
  u32 count;
};

static u32 g_watchdog_seconds = LANE_WATCHDOG_UNCONFIGURED_S;
static u32 g_watchdog_abort = 0;
// 1 while a thread is writing a report; others that find it set return without reporting.
static u32 g_report_guard;
// 0 means no report yet. Stored times have their lowest bit set, so a real time cannot read as 0.
static u64 g_last_report_ns;
static u32 g_sample_guard;
static u64 g_last_sample_ns;
// Indexed by lane slot and rewritten while g_sample_guard is held.
static LaneStackSample g_stack_samples[QX_MAX_LANES];

// Stores the given settings first, then lets `value` override the seconds: "off" stores 0 and
// leading digits store their number, so "30s" gives 30. The abort setting is not affected by the
// text, and text that does not parse keeps `seconds`.
void lane_watchdog_configure_ex(u32 seconds, u32 abort, const char* value) {
  __atomic_store_n(&g_watchdog_seconds, seconds, __ATOMIC_RELEASE);
  __atomic_store_n(&g_watchdog_abort, abort, __ATOMIC_RELEASE);
  if (!value) return;
  if (strcmp(value, "off") == 0) {
    __atomic_store_n(&g_watchdog_seconds, 0u, __ATOMIC_RELEASE);
    return;
  }
  const char* p = value;
  while (*p == ' ' || (*p >= 9 && *p <= 13)) p++;
  if (*p >= '0' && *p <= '9') {
    u64 v = 0;
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + (u64)(*p - '0');
      // Saturates at the u32 maximum. Clamping on each digit also keeps the next multiplication by
      // ten well inside u64, however long the number is.
      if (v > 0xFFFFFFFFull) v = 0xFFFFFFFFull;
      p++;
    }
    __atomic_store_n(&g_watchdog_seconds, (u32)v, __ATOMIC_RELEASE);
    return;
  }
  LOG_WARN("lib", "QX_WATCHDOG_S=\"%\" is neither seconds nor \"off\"; keeping % s", value, seconds);
}

void lane_watchdog_configure(u32 seconds, u32 abort) {
  char value[LANE_ENV_VALUE_MAX + 1];
  bool set = lane_env_read("QX_WATCHDOG_S", value, sizeof value) != 0;
  lane_watchdog_configure_ex(seconds, abort, set ? value : nullptr);
}

u32 lane_watchdog_seconds(void) { return __atomic_load_n(&g_watchdog_seconds, __ATOMIC_ACQUIRE); }
u32 lane_watchdog_abort_on(void) { return __atomic_load_n(&g_watchdog_abort, __ATOMIC_ACQUIRE); }

// True when the slot's lane is recorded as waiting at this generation of this barrier.
static bool lane_waiting_at(u32 slot, const volatile u32* word, u32 value) {
  // Both the address and the generation must match, because a lane recorded at an earlier
  // generation of the same barrier has not arrived at this one.
  LaneSlot* s = tctx_lane_slot(slot);
  return __atomic_load_n(&s->wait_word, __ATOMIC_ACQUIRE) == word &&
         __atomic_load_n(&s->wait_generation, __ATOMIC_ACQUIRE) == value;
}

// The waiting lane's group_lanes when it is recorded at this very wait, else 0.
static u32 lane_wait_lanes(const volatile u32* word, u32 value) {
  // Works from the calling thread's own context, so it is meaningful only on the waiting thread. A
  // result of 0 makes callers look for no missing lanes.
  ThreadContext* ctx = tctx_get();
  if (!ctx || !lane_waiting_at(ctx->lane, word, value)) return 0;
  return ctx->group_lanes;
}

// Takes the baseline that a later report compares against: CPU times for every slot, and stacks
// for lanes of the group that have not arrived. Returns false at once if another thread is already
// sampling.
bool lane_watchdog_sample(const volatile u32* word, u32 value) {
  u32 expected = 0;
  if (!__atomic_compare_exchange_n(&g_sample_guard, &expected, 1u, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
    return false;
  u32 n = lane_wait_lanes(word, value);
  for (u32 slot = 0; slot < QX_MAX_LANES; slot++) {
    LaneSlot* s = tctx_lane_slot(slot);
    u64 tid = __atomic_load_n(&s->thread_id, __ATOMIC_ACQUIRE);
    u64 user = 0, kernel = 0;
    if (!tid || !os_thread_cpu_times(tid, &user, &kernel)) user = kernel = 0;
    __atomic_store_n(&s->user_ns, user, __ATOMIC_RELAXED);
    __atomic_store_n(&s->kernel_ns, kernel, __ATOMIC_RELAXED);
    // Cleared for every slot first, so a stack from an earlier sample is not reported as part of
    // this one.
    g_stack_samples[slot].count = 0;
    if (slot < n && tid && !lane_waiting_at(slot, word, value))
      g_stack_samples[slot].count =
          os_thread_sample_stack(tid, g_stack_samples[slot].addresses, LANE_WATCHDOG_STACK_MAX);
  }
  // Setting the lowest bit keeps the time from being 0, which stands for "no sample yet", at a
  // cost of at most 1 ns.
  __atomic_store_n(&g_last_sample_ns, os_time_ns() | 1, __ATOMIC_RELEASE);
  __atomic_store_n(&g_sample_guard, 0u, __ATOMIC_RELEASE);
  return true;
}

static i32 lane_watchdog_level(void) { return lane_watchdog_abort_on() ? LOG_LEVEL_ERROR : LOG_LEVEL_WARN; }
// A macro so that __FILE__ and __LINE__ name the place that logs. The level is looked up on each
// use, so reports become errors when aborting is on.
#define WD_LOG(...) log_fmt(lane_watchdog_level(), "lib", __FILE__, __LINE__, __VA_ARGS__)

// Reports the CPU time a lane used since the sample. A baseline of 1000 ms user and a present 1250
// ms print as 250 ms. Small figures suggest a blocked lane, figures near the elapsed time a busy
// one.
void lane_watchdog_cpu(u32 slot, u64 now_ns) {
  u64 sampled = __atomic_load_n(&g_last_sample_ns, __ATOMIC_ACQUIRE);
  LaneSlot* s = tctx_lane_slot(slot);
  u64 tid = __atomic_load_n(&s->thread_id, __ATOMIC_ACQUIRE);
  u64 user = 0, kernel = 0;
  if (!sampled || !tid || !os_thread_cpu_times(tid, &user, &kernel)) {
    WD_LOG("lane watchdog: lane % cpu: not measured", slot);
    return;
  }
  u64 user0 = __atomic_load_n(&s->user_ns, __ATOMIC_RELAXED);
  u64 kernel0 = __atomic_load_n(&s->kernel_ns, __ATOMIC_RELAXED);
  u64 since_ms = now_ns > sampled ? (now_ns - sampled) / 1000000ull : 0;
  // The differences are unsigned, so a value below its baseline is shown as 0 instead of wrapping
  // to a huge number.
  WD_LOG("lane watchdog: lane % cpu over the last % ms: user % ms, kernel % ms", slot, since_ms,
         user > user0 ? (user - user0) / 1000000ull : 0, kernel > kernel0 ? (kernel - kernel0) / 1000000ull : 0);
}

void lane_watchdog_stack(u32 slot, u64 now_ns) {
  // An out-of-range slot borrows entry 0 just to form a valid pointer; the test below rejects it
  // before the entry is used.
  const LaneStackSample* sample = &g_stack_samples[slot < QX_MAX_LANES ? slot : 0];
  if (slot >= QX_MAX_LANES || sample->count == 0) {
    WD_LOG("lane watchdog: lane % stack at the sample: not captured", slot);
    return;
  }
  u64 sampled = __atomic_load_n(&g_last_sample_ns, __ATOMIC_ACQUIRE);
  Arena* arena = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, arena);
  u64 cap = 641;
  char* text = (char*)arena_alloc(arena, cap, 1, 0);
  u64 len = 0;
  text[0] = 0;
  for (u32 i = 0; i < sample->count; i++) {
    // Grows before an address could be cut short: a u64 has at most 16 hex digits, far below the
    // 101 bytes kept free. The first buffer of 641 bytes is doubled once `len` reaches 541.
    if (cap - len < 101) {
      char* grown = (char*)arena_alloc(arena, cap * 2, 1, 0);
      // Copies len + 1 bytes to carry the terminating NUL along.
      memcpy(grown, text, len + 1);
      text = grown;
      cap *= 2;
    }
    len += format_textf(text + len, cap - len, " 0x%", fmt_hex(sample->addresses[i]));
  }
  u64 since_ms = now_ns > sampled ? (now_ns - sampled) / 1000000ull : 0;
  WD_LOG("lane watchdog: lane % stack % ms before this report (% frames):%", slot, since_ms, sample->count,
         (const char*)text);
  // The text lives in scratch memory, so the scope closes only after it has been logged.
  temp_scope_end(&scope);
}

// Called by the waiting lane itself, since the group size comes from the caller's context. One
// thread reports at a time, and it names each lane missing from the wait together with its CPU use
// and sampled stack.
void lane_watchdog_report(const char* name, u64 waited_s, const volatile u32* word, u32 value, u64 frozen_ms,
                          u64 largest_gap_ms, u32 slice_s) {
  u32 expected = 0;
  if (!__atomic_compare_exchange_n(&g_report_guard, &expected, 1u, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) return;
  u64 now = os_time_ns();
  u64 last = __atomic_load_n(&g_last_report_ns, __ATOMIC_ACQUIRE);
  // Spaces reports by the watchdog interval, so many waiters do not repeat the same one. With 30
  // seconds configured, another is written only after 30000 ms; a last time of 0 lets the first
  // through.
  if (last == 0 || os_elapsed_ns(now, last) / 1000000ull >= (u64)lane_watchdog_seconds() * 1000ull) {
    __atomic_store_n(&g_last_report_ns, now | 1, __ATOMIC_RELEASE);
    ThreadContext* ctx = tctx_get();
    u32 n = lane_wait_lanes(word, value);
    WD_LOG("lane watchdog: the waiter (lane %) discounted % ms as frozen; its largest slice gap % ms (slice % ms)",
           ctx ? ctx->group_lane : 0, frozen_ms, largest_gap_ms, (u64)slice_s * 1000ull);
    u64 stuck_tid = 0;
    u32 missing = 0;
    for (u32 i = 0; i < n; i++) {
      if (lane_waiting_at(i, word, value)) continue;
      WD_LOG("lane watchdog: lane % has not arrived after % s waiting on % -- the frame is stuck in that lane's code",
             i, waited_s, name);
      lane_watchdog_cpu(i, now);
      lane_watchdog_stack(i, now);
      // Keeps the thread of the first missing lane for the abort path; it stays 0 when none is
      // missing.
      if (missing++ == 0) stuck_tid = lane_native_thread_id(i);
    }
    if (n == 0 || missing == 0)
      WD_LOG("lane watchdog: % s waiting on % with no lane missing from it -- whatever is running has not finished",
             waited_s, name);
    if (lane_watchdog_abort_on()) lane_watchdog_abort(stuck_tid);
  }
  __atomic_store_n(&g_report_guard, 0u, __ATOMIC_RELEASE);
}

// The thread state is logged before the dump and the abort, while the process can still inspect
// itself. An id of 0 skips that log but still dumps and aborts.
void lane_watchdog_abort(u64 thread_id) {
  if (thread_id) os_thread_state_log(thread_id);
  // The "LANE_WATCHDOG" crash record, from the stuck thread's context.
  crash_watchdog_dump(thread_id);
  abort();
}

// ---------------------------------------------------------------------------------------------
// Thread facts

// Reads /proc/self/task/<tid>/<leaf> into buf (NUL-terminated); bytes read, -1 on failure.
static i64 lane_read_task_file(u64 tid, const char* leaf, char* buf, u32 cap) {
  char path[96];
  format_textf(path, sizeof path, "/proc/self/task/%/%", tid, leaf);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  i64 total = 0;
  // Leaves one byte for the NUL and loops because a read may return less than was asked for.
  while ((u64)total + 1 < cap) {
    ssize_t r = read(fd, buf + total, cap - 1 - (u64)total);
    if (r < 0 && errno == EINTR) continue;
    // An error other than EINTR ends the loop like an end of file, so callers treat a result of 0
    // as failure too.
    if (r <= 0) break;
    total += r;
  }
  close(fd);
  buf[total] = 0;
  return total;
}

// The fields of a task's stat line after the command name: fields[0] is field 3 (state).
struct TaskStat {
  char state;
  i64 priority;
  // Both times are in clock ticks; lane_ticks_to_ns converts them.
  u64 utime_ticks;
  u64 stime_ticks;
};

static bool lane_read_task_stat(u64 tid, TaskStat* out) {
  char buf[1024];
  if (lane_read_task_file(tid, "stat", buf, sizeof buf) <= 0) return false;
  // The command name is in parentheses and may itself contain spaces or ')', so the last ')' is
  // the dependable end. In "42 (a) b) S 1" parsing resumes at "S".
  const char* p = strrchr(buf, ')');
  if (!p || p[1] != ' ') return false;
  p += 2;
  // Field 3 is the state; utime and stime are fields 14 and 15, the priority field 18.
  out->state = *p;
  u32 field = 3;
  // Each pass skips the current field and parses the next: the first leaves the state letter,
  // moves to field 4 and sets `field` to 4.
  while (*p && field < 18) {
    while (*p && *p != ' ') p++;
    if (*p == ' ') p++;
    field++;
    char* end = nullptr;
    long long v = strtoll(p, &end, 10);
    if (field == 14) out->utime_ticks = (u64)v;
    if (field == 15) out->stime_ticks = (u64)v;
    if (field == 18) out->priority = v;
  }
  return field == 18;
}

static u64 lane_ticks_to_ns(u64 ticks) {
  long hz = sysconf(_SC_CLK_TCK);
  if (hz <= 0) hz = 100;
  // At 100 ticks per second one tick is 10,000,000 ns, so 250 ticks give 2.5 s. This is also the
  // finest step the reported CPU times can show.
  return ticks * (1000000000ull / (u64)hz);
}

// Gives the thread's CPU times so far, so callers subtract two readings. On false neither output
// is written.
bool os_thread_cpu_times(u64 thread_id, u64* user_ns, u64* kernel_ns) {
  TaskStat st{};
  if (!thread_id || !lane_read_task_stat(thread_id, &st)) return false;
  *user_ns = lane_ticks_to_ns(st.utime_ticks);
  *kernel_ns = lane_ticks_to_ns(st.stime_ticks);
  return true;
}

// Stack samples: the sampler sends a signal to the thread; its handler records the return
// addresses of the interrupted code. A state word hands the buffer over exactly once, so a
// handler that runs after the sampler gave up writes nothing.
enum : u32 {
  // No sample is in progress, and a sampler may claim the buffer.
  SAMPLE_IDLE = 0,
  // A request is out; the handler and a sampler giving up compete to move the state on from here.
  SAMPLE_PENDING = 1,
  // The handler owns the buffer, and the sampler must wait for it.
  SAMPLE_WRITING = 2,
  SAMPLE_DONE = 3,
  // The sampler gave up first, so a handler finding this state leaves the buffer alone.
  SAMPLE_ABANDONED = 4,
};
// How long the sampler waits for the interrupted thread to answer.
static constexpr u64 LANE_SAMPLE_TIMEOUT_US = 200000;
static u32 g_sample_state;
// The thread expected to answer; the handler ignores the signal on any other.
static u64 g_sample_tid;
static u64 g_sample_addresses[LANE_WATCHDOG_STACK_MAX];
static u32 g_sample_count;
// Set by the first sampler and not cleared, so the signal handler is installed once per process.
static u32 g_sample_installed;

// A function because SIGRTMIN is a run-time value in glibc, not a compile-time constant.
static int lane_sample_signal(void) { return SIGRTMIN + 4; }

static void lane_sample_handler(int, siginfo_t*, void* uc_raw) {
  // The interrupted code may be about to read errno after a failed call, so the handler must leave
  // it as found.
  int saved_errno = errno;
  if ((u64)syscall(SYS_gettid) == __atomic_load_n(&g_sample_tid, __ATOMIC_ACQUIRE)) {
    u32 expected = SAMPLE_PENDING;
    if (__atomic_compare_exchange_n(&g_sample_state, &expected, (u32)SAMPLE_WRITING, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_RELAXED)) {
      // The eight extra entries leave room for the handler's own frames, which are dropped below.
      void* frames[LANE_WATCHDOG_STACK_MAX + 8];
      int n = backtrace(frames, (int)array_count(frames));
      // Skip this handler and the signal trampoline: start at the interrupted instruction.
      int first = n < 2 ? n : 2;
#if defined(__x86_64__)
      const ucontext_t* uc = (const ucontext_t*)uc_raw;
      u64 pc = (u64)uc->uc_mcontext.gregs[REG_RIP];
      // Looks for the interrupted instruction among the frames, since the number of handler frames
      // can vary. With frames handler, trampoline, pc, caller, `first` becomes 2; if pc is not
      // found, the fixed skip stays.
      for (int i = 0; i < n; i++) {
        if ((u64)(uintptr_t)frames[i] == pc) {
          first = i;
          break;
        }
      }
#else
      (void)uc_raw;
#endif
      u32 count = 0;
      for (int i = first; i < n && count < LANE_WATCHDOG_STACK_MAX; i++)
        g_sample_addresses[count++] = (u64)(uintptr_t)frames[i];
      g_sample_count = count;
      // The release store follows the addresses and the count, so a sampler that sees DONE also
      // sees both.
      __atomic_store_n(&g_sample_state, (u32)SAMPLE_DONE, __ATOMIC_RELEASE);
      os_wake_address_all(&g_sample_state);
    }
  }
  errno = saved_errno;
}

// Returns the number of addresses stored. 0 covers the calling thread itself, a sample already
// under way, a failed signal and a thread that did not answer in time.
u32 os_thread_sample_stack(u64 thread_id, u64* addresses, u32 capacity) {
  if (!thread_id || thread_id == os_current_thread_id() || capacity == 0) return 0;
  u32 expected_installed = 0;
  if (__atomic_compare_exchange_n(&g_sample_installed, &expected_installed, 1u, false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_ACQUIRE)) {
    // backtrace loads its unwinder on first use; do that here, not inside the handler.
    void* warm[4];
    backtrace(warm, 4);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = lane_sample_handler;
    // SA_SIGINFO supplies the context the handler reads the program counter from. SA_RESTART lets
    // many interrupted system calls resume instead of failing with EINTR in the sampled thread.
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(lane_sample_signal(), &sa, nullptr);
  }
  // One sample at a time (callers hold the watchdog's sample guard; this keeps it safe alone).
  u32 idle = SAMPLE_IDLE;
  if (!__atomic_compare_exchange_n(&g_sample_state, &idle, (u32)SAMPLE_PENDING, false, __ATOMIC_ACQ_REL,
                                   __ATOMIC_RELAXED))
    return 0;
  // Must be stored before the signal goes out, because the handler compares its own id with it.
  __atomic_store_n(&g_sample_tid, thread_id, __ATOMIC_RELEASE);
  u32 count = 0;
  // Aims the signal at one thread of this process. If sending fails, for example because the
  // thread has ended, the state is simply reset and the count stays 0.
  if (syscall(SYS_tgkill, (long)getpid(), (long)thread_id, lane_sample_signal()) == 0) {
    os_wait_on_address_timeout(&g_sample_state, SAMPLE_PENDING, LANE_SAMPLE_TIMEOUT_US);
    u32 pending = SAMPLE_PENDING;
    // Decides the outcome whatever ended the wait above. Success means nobody took the request, so
    // it is withdrawn; failure means the handler is writing or already done.
    if (!__atomic_compare_exchange_n(&g_sample_state, &pending, (u32)SAMPLE_ABANDONED, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE)) {
      // The handler took the buffer: wait for it to finish.
      while (__atomic_load_n(&g_sample_state, __ATOMIC_ACQUIRE) == SAMPLE_WRITING)
        os_wait_on_address(&g_sample_state, SAMPLE_WRITING);
      count = g_sample_count < capacity ? g_sample_count : capacity;
      memcpy(addresses, g_sample_addresses, count * sizeof(u64));
    }
  }
  __atomic_store_n(&g_sample_tid, 0ull, __ATOMIC_RELEASE);
  // IDLE is stored last, so another sampler can start only after the buffer has been copied and
  // the id cleared.
  __atomic_store_n(&g_sample_state, (u32)SAMPLE_IDLE, __ATOMIC_RELEASE);
  return count;
}

// The scheduler state of a thread, in the shape of the report line: the state's name and
// letter, the kernel function it sleeps in (wchan) with the system call it is in, its priority
// and its CPU times.
static const char* lane_state_name(char state) {
  // Maps the state letter of the task's stat line to a word; the letter is logged beside it, so an
  // unlisted one is still visible.
  switch (state) {
    case 'R': return "Running";
    case 'S': return "Sleeping";
    case 'D': return "DiskSleep";
    case 'T': return "Stopped";
    case 't': return "TracingStop";
    case 'Z': return "Zombie";
    case 'X': return "Dead";
    case 'I': return "Idle";
    case 'P': return "Parked";
    default: return "unknown";
  }
}

void os_thread_state_log(u64 thread_id) {
  TaskStat st{};
  if (!lane_read_task_stat(thread_id, &st)) {
    LOG_ERROR("os", "lane watchdog: thread % state: not in the process's thread list", thread_id);
    return;
  }
  char wchan[128];
  // A missing, empty or "0" wchan names no kernel function, so "none" is printed instead.
  if (lane_read_task_file(thread_id, "wchan", wchan, sizeof wchan) <= 0 || wchan[0] == '0') cstr_copy(wchan, "none", 5);
  char sys[128];
  const char* syscall_text = "unknown";
  if (lane_read_task_file(thread_id, "syscall", sys, sizeof sys) > 0) {
    // Keeps just the first word, dropping the call's arguments: "202 0x1 0x2" becomes "202". A
    // line without spaces, such as "running", is cut at its newline below.
    char* space = strchr(sys, ' ');
    if (space) *space = 0;
    char* nl = strchr(sys, '\n');
    if (nl) *nl = 0;
    syscall_text = sys;
  }
  char state_letter[2] = {st.state, 0};
  LOG_ERROR("os", "lane watchdog: thread % state % (%), wait reason % (%), priority %, cpu user % ms kernel % ms",
            thread_id, lane_state_name(st.state), (const char*)state_letter, (const char*)wchan, syscall_text,
            st.priority, lane_ticks_to_ns(st.utime_ticks) / 1000000ull, lane_ticks_to_ns(st.stime_ticks) / 1000000ull);
}
