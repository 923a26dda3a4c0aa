// OS start-up (os_init), the facts other modules ask about the machine: the system description,
// the CPU level that picks SIMD code paths, the CPU topology that lanes are placed on, known
// folders and the machine id.
#pragma once

#include "lib/base/base_types.h"

struct Arena;

// ---------------------------------------------------------------------------------------------
// Records

// Bytes of the text fields below (NUL included).
static constexpr u32 SYSTEM_INFO_OS_NAME_SIZE = 16;
static constexpr u32 SYSTEM_INFO_OS_VERSION_SIZE = 64;
static constexpr u32 CPU_TOPOLOGY_NAME_SIZE = 64;
// Efficiency classes told apart; further ones share the last rank.
static constexpr u32 CPU_TOPOLOGY_MAX_CLASSES = 8;
// The arena that holds the process topology's arrays.
static constexpr u64 CPU_TOPOLOGY_ARENA_RESERVE = MB(4);
static constexpr u64 CPU_TOPOLOGY_ARENA_COMMIT = KB(64);

// The process-wide system description, filled by os_init.
struct SystemInfo {
  char os_name[SYSTEM_INFO_OS_NAME_SIZE];        // "Linux"
  char os_version[SYSTEM_INFO_OS_VERSION_SIZE];  // distribution and kernel, NUL-terminated; may be empty
  u64 total_memory;                              // installed physical memory in bytes; 0 when unknown
};

// One usable logical processor.
struct CpuLogicalProcessor {
  u32 core;           // index of its physical core in topology order (0, 1, 2 ...)
  u32 number;         // the kernel's CPU number (what affinity masks take)
  u32 cpu_set_id;     // the kernel's CPU number when read from sysfs; 0 in the fallback list
  u16 cache_domain;   // index of its last-level-cache domain in topology order
  u8 class_rank;      // 0 = the fastest efficiency class, capped at 7
  u8 smt_index;       // 0 for the first logical processor of its core, then 1, 2 ... (cap 255)
};

// The machine's processors as the process may use them (restricted to its affinity).
struct CpuTopology {
  char name[CPU_TOPOLOGY_NAME_SIZE];  // marketing name, trimmed; empty when unknown
  CpuLogicalProcessor* logical;       // logical_count entries in topology order
  u32 logical_count;                  // at least 1
  u32 core_count;                     // distinct physical cores
  u32 cache_domain_count;             // distinct last-level-cache domains
  u32 class_count;                    // distinct efficiency classes, at most 8
  u32 cores_per_class[CPU_TOPOLOGY_MAX_CLASSES];  // physical cores per class rank
  u32 cpu_sets_known;  // 1 when classes, caches and cores came from sysfs; 0 for the fallback list
};

// One logical processor as read, before ordering (input of os_cpu_topology_build).
struct CpuTopologyEntry {
  u64 core_key;          // same value for SMT siblings of one core (package << 32 | core id)
  u64 cache_key;         // same value for processors sharing the last-level cache
  u32 efficiency_class;  // larger = faster (the kernel's cpu_capacity, or hybrid core type)
  u32 number;            // the kernel's CPU number
  u32 cpu_set_id;
};

// CPU levels answered by os_cpu_level.
enum OsCpuLevel : u32 {
  OS_CPU_LEVEL_SSE42 = 0,
  OS_CPU_LEVEL_AVX = 1,
  OS_CPU_LEVEL_AVX2 = 2,
};

// Kinds of os_known_dir.
enum OsKnownDir : i32 {
  OS_KNOWN_DIR_DESKTOP = 1,
  OS_KNOWN_DIR_LOCAL_APP_DATA = 2,
  OS_KNOWN_DIR_PROGRAMS = 3,  // any other value means this one too
};

// The crash capture's installation routine; os_init calls it (step "crash hooks") when set.
typedef void (*OsCrashHooksInstallFn)(void);

// ---------------------------------------------------------------------------------------------
// Start-up

// Brings the OS layer up once per process (clocks, crash hooks, topology, system description,
// session log, stale temporary files). Idempotent; main thread, before other threads exist.
void os_init(void);
// True once os_init has run.
bool os_is_started(void);
// Registers the crash capture's installer; call before os_init (the crash module does this).
void os_set_crash_hooks_installer(OsCrashHooksInstallFn install);
// Process start stamp taken by os_init (performance counter); 0 before it ran.
u64 os_process_start_stamp(void);

// ---------------------------------------------------------------------------------------------
// System facts

// Plain accessors of the process records; valid after os_init.
const SystemInfo* os_system_info(void);
const CpuTopology* os_cpu_topology(void);

// Reads the system description (os-release, kernel, memory) into `out`. `root` stands for "/"
// (null = the real root; tests pass a fixture folder).
void os_system_info_read(const char* root, SystemInfo* out);

// ---------------------------------------------------------------------------------------------
// CPU topology

// Reads the topology from `sysfs_root` (null = "/sys"), restricted to the CPUs in `allowed`
// (a bit per CPU number, `allowed_words` u64 words; null = the process's affinity). Arrays come
// from `arena`. Falls back to one core per processor when sysfs has no usable entries.
void os_cpu_topology_read(const char* sysfs_root, const u64* allowed, u32 allowed_words, Arena* arena,
                          CpuTopology* out);
// Orders raw entries into topology order and numbers cores, cache domains, classes and SMT
// siblings (sorts `entries` in place). known = 1 marks real classes and caches.
void os_cpu_topology_build(CpuTopologyEntry* entries, u32 count, u32 known, Arena* arena, CpuTopology* out);
// The fallback list: one core per processor, one cache domain, classes unknown.
void os_cpu_topology_fallback(u32 processor_count, Arena* arena, CpuTopology* out);
// Logs the topology line: "cpu: <name>, 8 class-0 cores + 16 class-1 cores, 32 logical, ...".
void os_cpu_topology_log(const CpuTopology* topology);
// Writes the topology line into `out` (NUL-terminated, cut to cap); returns its length.
u32 os_cpu_topology_describe(const CpuTopology* topology, char* out, u32 cap);

// ---------------------------------------------------------------------------------------------
// CPU level

// The processor's level from CPUID/XGETBV (never cached).
u32 os_cpu_level_detect(void);
// The detected level, lowered by QX_CPU_LEVEL ("sse42", "avx", "avx2"); never cached.
u32 os_cpu_level(void);
// The rule of os_cpu_level on given inputs (value may be null = unset); logs a bad value.
u32 os_cpu_level_apply(u32 detected, const char* value);
// "sse42", "avx" or "avx2".
const char* os_cpu_level_name(u32 level);

// ---------------------------------------------------------------------------------------------
// Known folders and machine id

// The folder of `kind` (XDG base directories), '/'-separated; length without NUL, 0 on failure
// (logged) with an empty buffer.
i32 os_known_dir(i32 kind, char* buffer, i32 capacity);
// A stable id of this machine (hex digest of /etc/machine-id); length, 0 on failure.
u32 os_machine_guid(char* buffer, u32 capacity);
// The same from a given machine-id file (tests).
u32 os_machine_guid_from(const char* machine_id_path, char* buffer, u32 capacity);
