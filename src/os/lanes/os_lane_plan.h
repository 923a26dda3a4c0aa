// The lane plan (how many lanes run the frame, how many lane threads exist, which logical
// processor each prefers) and the lane watchdog (reports a barrier that does not open, names the
// lanes that did not arrive with their CPU use and a stack sample, and ends the run when asked).
#pragma once

#include "os/core/os_thread_context.h"
#include "os/system/os_system.h"

// ---------------------------------------------------------------------------------------------
// Records

// Where the lane count came from.
enum LanePlanOrigin : u32 {
  LANE_PLAN_ORIGIN_AUTO = 0,
  LANE_PLAN_ORIGIN_CONFIG = 1,
  LANE_PLAN_ORIGIN_ENV = 2,
  LANE_PLAN_ORIGIN_OPTION = 3,
};

// Longest environment value read for QX_LANES, QX_LANE_PLACEMENT and QX_WATCHDOG_S (bytes).
static constexpr u32 LANE_ENV_VALUE_MAX = 31;
// Digits a lane count may have.
static constexpr u32 LANE_PLAN_COUNT_MAX_DIGITS = 9;
// Bytes of the plan line (longer text is cut).
static constexpr u32 LANE_PLAN_LINE_SIZE = 256;
// Watchdog seconds before the engine configures it, and what the engine configures.
static constexpr u32 LANE_WATCHDOG_UNCONFIGURED_S = 600;
static constexpr u32 LANE_WATCHDOG_ENGINE_S = 10;
// Return addresses kept per lane stack sample.
static constexpr u32 LANE_WATCHDOG_STACK_MAX = 32;

struct LanePlan {
  u32 threads;    // lane threads to start in all (frame lanes plus wide-only lanes)
  u32 lanes;      // lanes that run the frame
  u32 origin;     // LanePlanOrigin
  u32 requested;  // the lane count as requested (0 = auto)
  i32 placement;  // 1 when lanes are pinned to processors
  u32 lp[QX_MAX_LANES];  // per slot: index into CpuTopology.logical of its preferred processor
};

// The environment values lane_plan_parse reads (null = unset).
struct LanePlanEnv {
  const char* lanes;      // QX_LANES
  const char* placement;  // QX_LANE_PLACEMENT
};

// ---------------------------------------------------------------------------------------------
// Plan

// Reads QX_LANES and QX_LANE_PLACEMENT and builds the plan for os_cpu_topology().
LanePlan* lane_plan_parse(LanePlan* out, const char* option, u32 config_lanes);
// The same on given environment values and topology.
LanePlan* lane_plan_parse_ex(LanePlan* out, const char* option, u32 config_lanes, const LanePlanEnv* env,
                             const CpuTopology* topology);
// True for "auto" (count 0) or a positive decimal count of at most 9 digits.
bool lane_plan_parse_count(const char* text, u32* out_count);
// Lane and thread counts and the preferred processors for `requested` lanes (0 = auto).
LanePlan* lane_plan_build(LanePlan* out, const CpuTopology* topology, u32 requested, u32 origin, u32 limit);
// Writes the plan line into `out` (at most LANE_PLAN_LINE_SIZE - 1 bytes and a NUL); its length.
u32 lane_plan_describe(const LanePlan* plan, const CpuTopology* topology, char* out);
// Logs the plan line at INFO on channel "lib".
void lane_plan_log(const LanePlan* plan, const CpuTopology* topology);
// Applies the slot's placement to the calling thread (right after tctx_set_current).
void lane_plan_apply(const LanePlan* plan, u32 slot);
// The same against a given topology.
void lane_plan_apply_ex(const LanePlan* plan, const CpuTopology* topology, u32 slot);
// Restricts the calling thread to the logical processors `allowed` names (indices into the
// logical array of os_cpu_topology()) and binds it to the `ideal` one (ignored when it is not
// below the logical count). True when every step that ran succeeded.
bool os_thread_set_placement(const u32* allowed, u32 count, u32 ideal);
// The same against a given topology.
bool os_thread_set_placement_ex(const CpuTopology* topology, const u32* allowed, u32 count, u32 ideal);
// "--lanes", "QX_LANES", "QxAppConfig.lanes" or "auto".
const char* lane_plan_origin_name(u32 origin);
// The most lane threads the platform can start: no limit here.
u32 os_thread_limit(void);

// ---------------------------------------------------------------------------------------------
// Watchdog

// Stores the seconds (0 = off) and the abort switch, then applies QX_WATCHDOG_S.
void lane_watchdog_configure(u32 seconds, u32 abort);
// The same with a given QX_WATCHDOG_S value (null = unset).
void lane_watchdog_configure_ex(u32 seconds, u32 abort, const char* env_value);
// Current seconds (0 = off) and abort switch.
u32 lane_watchdog_seconds(void);
u32 lane_watchdog_abort_on(void);
// From the barrier's sleeping loop, one second before a report is due: CPU times of every slot
// and stack samples of the lanes missing from this wait. False when another lane is sampling.
bool lane_watchdog_sample(const volatile u32* word, u32 value);
// From the barrier's sleeping loop: reports the lanes missing from this wait.
void lane_watchdog_report(const char* name, u64 waited_s, const volatile u32* word, u32 value, u64 frozen_ms,
                          u64 largest_gap_ms, u32 slice_s);
// Report lines of one slot: CPU use since the sample, and the sampled stack.
void lane_watchdog_cpu(u32 slot, u64 now_ns);
void lane_watchdog_stack(u32 slot, u64 now_ns);
// Logs the stuck thread's state, writes the crash record and aborts.
[[noreturn]] void lane_watchdog_abort(u64 thread_id);

// ---------------------------------------------------------------------------------------------
// Thread facts the watchdog reads

// User and kernel CPU time of a thread of this process; false when it cannot be read.
bool os_thread_cpu_times(u64 thread_id, u64* user_ns, u64* kernel_ns);
// Interrupts the thread, records at most `capacity` return addresses of the code it was running
// and lets it go on; 0 when it could not be sampled.
u32 os_thread_sample_stack(u64 thread_id, u64* addresses, u32 capacity);
// Logs the thread's scheduler state (ERROR, channel "os").
void os_thread_state_log(u64 thread_id);
