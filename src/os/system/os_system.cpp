// OS start-up, the system description, the CPU topology from sysfs, the CPU level from CPUID,
// known folders from the XDG base directories and the machine id.
#include "os/system/os_system.h"

#include <cpuid.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "lib/base/base.h"
#include "lib/crypto/crypto_sha256.h"
#include "os/core/os_core.h"
#include "os/core/os_log.h"
#include "os/system/os_env.h"
#include "os/system/os_files.h"

// ---------------------------------------------------------------------------------------------
// Process-wide state (filled by os_init on the main thread, read-only afterwards)

static bool g_started;
static SystemInfo g_system_info;
static CpuTopology g_topology;
// Holds the array that g_topology.logical points into, so it has to live as long as
// os_cpu_topology() is used.
static Arena* g_topology_arena;
static u64 g_process_start;
// Stays null until os_set_crash_hooks_installer is called. os_init reads it once, so an installer
// set after os_init is not run by it.
static OsCrashHooksInstallFn g_crash_install;

// The alternate signal stack of the main thread: a stack overflow still leaves the crash
// handler this much room (the part of SetThreadStackGuarantee).
static constexpr u64 OS_CRASH_STACK_SIZE = KB(64);
// How deep the start-up sweep looks for temporary files of a crashed run.
static constexpr u32 OS_START_SWEEP_DEPTH = 4;
// The CPU numbers a topology read looks at.
static constexpr u32 OS_TOPOLOGY_MAX_CPUS = 4096;

// ---------------------------------------------------------------------------------------------
// Small file helpers

// Reads a small text file whole (at most cap - 1 bytes, NUL-terminated); -1 on failure.
static i64 read_small_file(const char* path, char* out, u32 cap) {
  i32 fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  u32 n = 0;
  // Reads until end of file or until cap - 1 bytes are in, keeping the last byte for the NUL. Only
  // a failed open gives -1: a read error ends the loop as end of file does, so the result is then
  // whatever arrived before it, possibly 0. Callers that need content therefore test for <= 0.
  while (n + 1 < cap) {
    ssize_t r = read(fd, out + n, cap - 1 - n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    n += (u32)r;
  }
  close(fd);
  out[n] = 0;
  return n;
}

// Parses the leading decimal number and ignores what follows it, such as the line feed. On failure
// *out is left untouched, so callers can preset a default. A negative number is stored as 0: "-1"
// gives 0.
static bool read_u64_file(const char* path, u64* out) {
  char text[64];
  if (read_small_file(path, text, sizeof(text)) <= 0) return false;
  char* end = nullptr;
  errno = 0;
  long long v = strtoll(text, &end, 10);
  if (end == text || errno != 0) return false;
  *out = v < 0 ? 0 : (u64)v;
  return true;
}

// Parses a kernel CPU list ("0-3,8,10-11") into a bit set; false when malformed.
static bool parse_cpu_list(const char* text, u64* bits, u32 words) {
  // "0-3,8,10-11" sets bits 0 to 3, 8, 10 and 11, which makes the first word 0xD0F. Bits are only
  // ever added, so the caller passes a cleared set; a malformed list may leave the bits of its
  // earlier parts behind. An empty list returns false.
  const char* p = text;
  bool any = false;
  while (*p) {
    while (*p == ' ' || *p == ',' || *p == '\n' || *p == '\t') p++;
    if (!*p) break;
    if (*p < '0' || *p > '9') return false;
    u64 a = strtoull(p, (char**)&p, 10), b = a;
    if (*p == '-') {
      p++;
      if (*p < '0' || *p > '9') return false;
      b = strtoull(p, (char**)&p, 10);
    }
    if (b < a) return false;
    // CPU numbers beyond the set are dropped without failing the parse, which also bounds the loop
    // for a huge range end.
    for (u64 c = a; c <= b && c < (u64)words * 64; c++) bits[c >> 6] |= 1ull << (c & 63);
    any = true;
  }
  return any;
}

// Numbers past the end of the set read as false, so sets of different lengths can be asked about
// the same CPU.
static inline bool bit_test(const u64* bits, u32 words, u32 i) { return (i >> 6) < words && (bits[i >> 6] >> (i & 63)) & 1; }

// Drops trailing NUL, tab, line-feed, carriage-return and blank bytes and leading blanks and tabs,
// and keeps at most cap - 1 bytes.
static void copy_trimmed(char* out, u32 cap, const char* text, u32 len) {
  while (len > 0) {
    char c = text[len - 1];
    if (c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ') len--;
    else break;
  }
  u32 start = 0;
  while (start < len && (text[start] == ' ' || text[start] == '\t')) start++;
  cstr_copy_n(out, cap, text + start, len - start);
}

// ---------------------------------------------------------------------------------------------
// CPU name and level (CPUID)

static void cpuid_brand(char* out, u32 cap) {
  out[0] = 0;
  u32 a, b, c, d;
  // Leaf 0x80000000 returns the highest extended leaf in a. Without leaf 0x80000004 the name stays
  // empty, and os_cpu_topology_describe prints "unknown".
  if (!__get_cpuid(0x80000000u, &a, &b, &c, &d) || a < 0x80000004u) return;
  u32 regs[12];
  // Each of the three leaves yields 16 bytes of text in the register order a, b, c, d, 48 bytes
  // together. The text may fill all of them without a NUL, hence the extra byte in brand.
  for (u32 i = 0; i < 3; i++) __get_cpuid(0x80000002u + i, &regs[i * 4], &regs[i * 4 + 1], &regs[i * 4 + 2], &regs[i * 4 + 3]);
  char brand[49];
  memcpy(brand, regs, 48);
  brand[48] = 0;
  copy_trimmed(out, cap, brand, (u32)strlen(brand));
}

// Reads the register that tells which vector state the system saves on a task switch. The
// instruction faults unless CPUID reports OSXSAVE, so the caller tests that bit first.
static u64 read_xcr0(void) {
  u32 lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return ((u64)hi << 32) | lo;
}

// Climbs from the lowest level and stops at the first missing requirement. Both the processor's
// feature bits and the system's support for the wider registers count, because AVX code faults
// when the system has not enabled its state.
u32 os_cpu_level_detect(void) {
  u32 a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return OS_CPU_LEVEL_SSE42;
  u32 ecx1 = c;
  bool avx = (ecx1 >> 28) & 1, osxsave = (ecx1 >> 27) & 1;
  if (!avx || !osxsave) return OS_CPU_LEVEL_SSE42;
  // Bits 1 and 2 stand for the SSE and AVX register state; both must be enabled.
  if ((read_xcr0() & 6) != 6) return OS_CPU_LEVEL_SSE42;
  u32 max_leaf = __get_cpuid_max(0, nullptr);
  if (max_leaf < 7) return OS_CPU_LEVEL_AVX;
  __cpuid_count(7, 0, a, b, c, d);
  u32 ebx7 = b;
  bool avx2 = (ebx7 >> 5) & 1, bmi1 = (ebx7 >> 3) & 1, bmi2 = (ebx7 >> 8) & 1;
  bool fma = (ecx1 >> 12) & 1, movbe = (ecx1 >> 22) & 1, f16c = (ecx1 >> 29) & 1;
  bool lzcnt = false;
  // LZCNT is reported in an extended leaf. It needs its own test because older processors run the
  // same encoding as BSR, which gives different results instead of faulting.
  if (__get_cpuid(0x80000001u, &a, &b, &c, &d)) lzcnt = (c >> 5) & 1;
  // The level promises the whole set, so a processor with AVX2 but lacking one of the others is
  // reported as plain AVX.
  if (avx2 && bmi1 && bmi2 && fma && movbe && f16c && lzcnt) return OS_CPU_LEVEL_AVX2;
  return OS_CPU_LEVEL_AVX;
}

const char* os_cpu_level_name(u32 level) {
  switch (level) {
    case OS_CPU_LEVEL_SSE42: return "sse42";
    case OS_CPU_LEVEL_AVX: return "avx";
    case OS_CPU_LEVEL_AVX2: return "avx2";
    default: return "unknown";
  }
}

// Longest QX_CPU_LEVEL value looked at, in UTF-16 units.
static constexpr u32 OS_CPU_LEVEL_VALUE_MAX_UNITS = 16;

// The override can lower the detected level but not raise it: with detected 1, "sse42" gives 0 and
// "avx2" still gives 1. A null or empty value keeps the detected level; a short but unknown word
// does too, after an error message.
u32 os_cpu_level_apply(u32 detected, const char* value) {
  if (!value || !value[0]) return detected;
  u32 len = (u32)strlen(value);
  // Longer or undecodable values are ignored silently.
  for (u32 pos = 0; pos < len;) {
    u32 cp;
    u32 n = utf8_decode_at(value, len, pos, &cp);
    if (cp == UTF8_INVALID_CODEPOINT) return detected;
    pos += n;
  }
  // The limit counts UTF-16 units, not bytes, so the text has to be decoded and found valid first.
  if (utf8_offset_to_utf16(value, len, len) > OS_CPU_LEVEL_VALUE_MAX_UNITS) return detected;
  // The index in this table is used directly as the level, so its order must match the
  // OS_CPU_LEVEL_ values.
  static const char* const names[] = {"sse42", "avx", "avx2"};
  for (u32 level = 0; level < array_count(names); level++) {
    if (strcmp(value, names[level]) == 0) return level < detected ? level : detected;
  }
  LOG_ERROR("os", "QX_CPU_LEVEL=%: expected sse42, avx or avx2", value);
  return detected;
}

u32 os_cpu_level(void) {
  u32 detected = os_cpu_level_detect();
  // A UTF-16 unit needs at most 3 bytes in UTF-8, so a value within the limit fits with its NUL.
  char value[OS_CPU_LEVEL_VALUE_MAX_UNITS * 4 + 1];
  u32 n = os_get_env("QX_CPU_LEVEL", value, sizeof(value));
  return os_cpu_level_apply(detected, n ? value : nullptr);
}

// ---------------------------------------------------------------------------------------------
// CPU topology

static inline u32 class_rank_of(const u32* classes, u32 distinct, u32 cls) {
  // Classes from the last rank onwards share that rank, which keeps the result a valid index into
  // cores_per_class.
  for (u32 i = 0; i < distinct; i++) {
    if (classes[i] == cls) return i < CPU_TOPOLOGY_MAX_CLASSES - 1 ? i : CPU_TOPOLOGY_MAX_CLASSES - 1;
  }
  return CPU_TOPOLOGY_MAX_CLASSES - 1;
}

// Turns raw per-CPU keys into dense core, cache domain and class numbers: rank the classes, sort
// so that related CPUs become neighbours, then number them in one pass. The caller's entries are
// reordered in place. The result points into the arena, which must outlive it. out->name is not
// touched, so the caller can fill it beforehand.
void os_cpu_topology_build(CpuTopologyEntry* entries, u32 count, u32 known, Arena* arena, CpuTopology* out) {
  QX_ASSERT(count > 0 && entries && arena && out);
  // Distinct efficiency classes, highest first.
  u32* classes = (u32*)arena_alloc(arena, sizeof(u32) * count, 4, 0);
  u32 distinct = 0;
  for (u32 i = 0; i < count; i++) {
    u32 cls = entries[i].efficiency_class, j = 0;
    while (j < distinct && classes[j] != cls) j++;
    if (j == distinct) classes[distinct++] = cls;
  }
  // Insertion sort, descending, so the highest class gets rank 0. Classes 446 and 1024 become
  // 1024, 446 and their CPUs get ranks 1 and 0.
  for (u32 i = 1; i < distinct; i++) {
    u32 v = classes[i], j = i;
    while (j > 0 && classes[j - 1] < v) { classes[j] = classes[j - 1]; j--; }
    classes[j] = v;
  }
  u8* ranks = (u8*)arena_alloc(arena, count, 1, 0);
  // Ranks are kept in an array parallel to entries, so the sort below has to move both together.
  for (u32 i = 0; i < count; i++) ranks[i] = (u8)class_rank_of(classes, distinct, entries[i].efficiency_class);

  // Insertion sort ascending by (class rank, cache key, core key, number).
  auto before = [&](u32 ra, const CpuTopologyEntry& a, u32 rb, const CpuTopologyEntry& b) {
    // Core keys are compared only within the same rank and cache. That puts SMT siblings side by
    // side, which the numbering pass relies on, and the final tie on the CPU number makes the
    // order repeatable.
    if (ra != rb) return ra < rb;
    if (a.cache_key != b.cache_key) return a.cache_key < b.cache_key;
    if (a.core_key != b.core_key) return a.core_key < b.core_key;
    return a.number < b.number;
  };
  for (u32 i = 1; i < count; i++) {
    CpuTopologyEntry e = entries[i];
    u8 r = ranks[i];
    u32 j = i;
    while (j > 0 && before(r, e, ranks[j - 1], entries[j - 1])) {
      entries[j] = entries[j - 1];
      ranks[j] = ranks[j - 1];
      j--;
    }
    entries[j] = e;
    ranks[j] = r;
  }

  CpuLogicalProcessor* lps = (CpuLogicalProcessor*)arena_alloc(arena, sizeof(CpuLogicalProcessor) * count, 8, 1);
  memset(out->cores_per_class, 0, sizeof(out->cores_per_class));
  u32 core = 0, domain = 0, smt = 0;
  // Compares each entry with its predecessor. Example: CPUs 0 to 3 with one cache and one class
  // and core keys 0, 1, 0, 1 are sorted as 0, 2, 1, 3. They get cores 0, 0, 1, 1 and SMT indices
  // 0, 1, 0, 1 in domain 0, and cores_per_class[0] ends at 2.
  for (u32 i = 0; i < count; i++) {
    bool starts_core = true;
    if (i > 0) {
      const CpuTopologyEntry& p = entries[i - 1];
      // A change of class also opens a new domain, so a cache shared by two classes counts as two
      // domains. The core advances as well, even if the core key happens to repeat.
      if (entries[i].cache_key != p.cache_key || ranks[i] != ranks[i - 1]) {
        domain++;
        core++;
        smt = 0;
      } else if (entries[i].core_key != p.core_key) {
        core++;
        smt = 0;
      } else {
        smt++;
        starts_core = false;
      }
    }
    // Counts cores, not threads: only the first thread of a core gets here with starts_core set.
    if (starts_core) out->cores_per_class[ranks[i]]++;
    lps[i].core = core;
    lps[i].number = entries[i].number;
    lps[i].cpu_set_id = entries[i].cpu_set_id;
    lps[i].cache_domain = (u16)domain;
    lps[i].class_rank = ranks[i];
    lps[i].smt_index = (u8)(smt < 255 ? smt : 255);
  }
  out->logical = lps;
  out->logical_count = count;
  // core and domain hold the last index handed out, so the counts are one higher.
  out->core_count = core + 1;
  out->cache_domain_count = domain + 1;
  out->class_count = distinct < CPU_TOPOLOGY_MAX_CLASSES ? distinct : CPU_TOPOLOGY_MAX_CLASSES;
  out->cpu_sets_known = known;
}

// Gives every processor a core key of its own, so no two are taken for SMT siblings. Passing 0 for
// known makes the description say that the classes are unknown.
void os_cpu_topology_fallback(u32 processor_count, Arena* arena, CpuTopology* out) {
  // The build asserts at least one entry, so an unknown count becomes one processor.
  u32 n = processor_count ? processor_count : 1;
  CpuTopologyEntry* entries = (CpuTopologyEntry*)arena_alloc(arena, sizeof(CpuTopologyEntry) * n, 8, 1);
  for (u32 i = 0; i < n; i++) {
    entries[i].core_key = i;
    entries[i].number = i;
  }
  os_cpu_topology_build(entries, n, 0, arena, out);
}

// The last-level cache of one CPU: the lowest CPU number in the shared list of its
// highest-level cache. False when the CPU has no cache information.
static bool read_llc_key(const char* cpu_dir, u64* key) {
  char path[512], text[4096];
  u64 best_level = 0;
  bool found = false;
  // Walks the cache folders without relying on their order; a missing or unreadable index is
  // skipped and the search goes on.
  for (u32 index = 0; index < 16; index++) {
    u64 level = 0;
    format_textf(path, sizeof(path), "%/cache/index%/level", cpu_dir, index);
    if (!read_u64_file(path, &level)) continue;
    format_textf(path, sizeof(path), "%/cache/index%/type", cpu_dir, index);
    if (read_small_file(path, text, sizeof(text)) > 0 && strncmp(text, "Instruction", 11) == 0) continue;
    // Lower levels than the best so far are skipped. An equal level is taken again, so the later
    // index wins.
    if (level < best_level) continue;
    format_textf(path, sizeof(path), "%/cache/index%/shared_cpu_list", cpu_dir, index);
    if (read_small_file(path, text, sizeof(text)) <= 0) continue;
    u64 bits[OS_TOPOLOGY_MAX_CPUS / 64] = {};
    if (!parse_cpu_list(text, bits, array_count(bits))) continue;
    // The first set bit is the lowest CPU sharing the cache, so all its sharers arrive at the same
    // key. A level 3 cache shared by "4-7" gives 0x300000004. The level in the upper half keeps
    // caches of different levels apart even when they start at the same CPU.
    for (u32 w = 0; w < array_count(bits); w++) {
      if (bits[w]) {
        *key = ((u64)level << 32) | (w * 64 + (u32)__builtin_ctzll(bits[w]));
        break;
      }
    }
    best_level = level;
    found = true;
  }
  return found;
}

// Collects one entry for each CPU that is online, allowed and has a readable core id, then hands
// them to os_cpu_topology_build. A null sysfs_root means /sys, and a null allowed means the
// affinity of the calling thread. If nothing usable is found, the fallback layout is built
// instead.
void os_cpu_topology_read(const char* sysfs_root, const u64* allowed, u32 allowed_words, Arena* arena,
                          CpuTopology* out) {
  memset(out, 0, sizeof(*out));
  cpuid_brand(out->name, sizeof(out->name));
  const char* root = sysfs_root ? sysfs_root : "/sys";

  // The process's affinity unless the caller names the allowed CPUs.
  u64 affinity[OS_TOPOLOGY_MAX_CPUS / 64] = {};
  if (!allowed) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
      for (u32 c = 0; c < CPU_SETSIZE && c < OS_TOPOLOGY_MAX_CPUS; c++) {
        if (CPU_ISSET(c, &set)) affinity[c >> 6] |= 1ull << (c & 63);
      }
    } else {
      // When the affinity cannot be read, every CPU is allowed rather than none, which leaves the
      // filtering to the online list.
      memset(affinity, 0xFF, sizeof(affinity));
    }
    allowed = affinity;
    allowed_words = array_count(affinity);
  }

  char path[512], text[8192];
  u64 online[OS_TOPOLOGY_MAX_CPUS / 64] = {};
  format_textf(path, sizeof(path), "%/devices/system/cpu/online", root);
  // Without a readable online list the loop below probes all CPU numbers and depends on the
  // core_id file to tell which exist.
  bool have_online = read_small_file(path, text, sizeof(text)) > 0 && parse_cpu_list(text, online, array_count(online));

  // Hybrid processors without cpu_capacity: the big cores' PMU lists them under cpu_core.
  u64 big[OS_TOPOLOGY_MAX_CPUS / 64] = {}, little[OS_TOPOLOGY_MAX_CPUS / 64] = {};
  format_textf(path, sizeof(path), "%/devices/cpu_core/cpus", root);
  bool hybrid = read_small_file(path, text, sizeof(text)) > 0 && parse_cpu_list(text, big, array_count(big));
  format_textf(path, sizeof(path), "%/devices/cpu_atom/cpus", root);
  if (hybrid && read_small_file(path, text, sizeof(text)) > 0) parse_cpu_list(text, little, array_count(little));

  // Scratch for the raw entries (pages given back below, so repeated reads do not grow the arena).
  const u64 scratch_size = sizeof(CpuTopologyEntry) * OS_TOPOLOGY_MAX_CPUS;
  CpuTopologyEntry* entries = (CpuTopologyEntry*)os_mem_alloc(scratch_size);
  QX_ASSERTF(entries != nullptr, "cpu topology: no memory for % entries", OS_TOPOLOGY_MAX_CPUS);
  u32 count = 0;
  for (u32 cpu = 0; cpu < OS_TOPOLOGY_MAX_CPUS; cpu++) {
    if (have_online && !bit_test(online, array_count(online), cpu)) continue;
    if (!bit_test(allowed, allowed_words, cpu)) continue;
    char dir[384];
    format_textf(dir, sizeof(dir), "%/devices/system/cpu/cpu%", root, cpu);
    u64 core_id = 0, package = 0, capacity = 0;
    format_textf(path, sizeof(path), "%/topology/core_id", dir);
    // A CPU without a core id cannot be placed and is left out before an entry is taken for it.
    if (!read_u64_file(path, &core_id)) continue;
    format_textf(path, sizeof(path), "%/topology/physical_package_id", dir);
    // The result is ignored on purpose: a missing file leaves package at 0, as on a machine with
    // one package.
    read_u64_file(path, &package);
    CpuTopologyEntry* e = &entries[count++];
    // Core ids repeat from one package to the next, so the package goes into the upper half: core
    // 3 of package 1 becomes 0x100000003.
    e->core_key = (package << 32) | (core_id & 0xFFFFFFFFu);
    // Without cache information all CPUs of a package share one key and so, within a class, form
    // one cache domain.
    if (!read_llc_key(dir, &e->cache_key)) e->cache_key = package << 32;
    format_textf(path, sizeof(path), "%/cpu_capacity", dir);
    // The capacity is used directly as the class. A higher value means a faster core, which
    // matches the build giving rank 0 to the highest class.
    if (read_u64_file(path, &capacity)) {
      e->efficiency_class = (u32)capacity;
    } else if (hybrid) {
      e->efficiency_class = bit_test(big, array_count(big), cpu) ? 1 : 0;
    }
    e->number = cpu;
    e->cpu_set_id = cpu;
  }
  // Reached for example when the sysfs tree is not available; the processor count is then all
  // there is to go on.
  if (count == 0) {
    os_mem_free(entries, scratch_size);
    os_cpu_topology_fallback(os_processor_count(), arena, out);
    return;
  }
  // The build copies what it keeps into the arena, so the scratch entries can be released right
  // after it.
  os_cpu_topology_build(entries, count, 1, arena, out);
  os_mem_free(entries, scratch_size);
}

u32 os_cpu_topology_describe(const CpuTopology* t, char* out, u32 cap) {
  StringBuilder sb;
  sb_init(&sb, out, cap);
  sb_printf(&sb, "cpu: %, ", t->name[0] ? t->name : "unknown");
  if (t->cpu_sets_known) {
    for (u32 r = 0; r < t->class_count; r++) {
      u32 n = t->cores_per_class[r];
      // Each % takes the next argument, so the leading pair is the separator followed by the core
      // count, not an escaped percent sign. Two classes read like "8 class-0 cores + 4 class-1
      // cores".
      sb_printf(&sb, "%% class-% core%", r ? " + " : "", n, r, n == 1 ? "" : "s");
    }
  } else {
    sb_printf(&sb, "% cores (classes unknown)", t->core_count);
  }
  sb_printf(&sb, ", % logical, % cache domain%", t->logical_count, t->cache_domain_count,
            t->cache_domain_count == 1 ? "" : "s");
  return (u32)sb_len(&sb);
}

void os_cpu_topology_log(const CpuTopology* topology) {
  char line[512];
  os_cpu_topology_describe(topology, line, sizeof(line));
  LOG_INFO("os", "%", (const char*)line);
}

// The returned records are process-wide and still all zero until os_init has filled them.
const CpuTopology* os_cpu_topology(void) { return &g_topology; }
const SystemInfo* os_system_info(void) { return &g_system_info; }

// ---------------------------------------------------------------------------------------------
// System description

// The value of KEY=value or KEY="value" in an os-release text; empty view when missing.
static String os_release_value(const char* text, const char* key) {
  u32 klen = (u32)strlen(key);
  for (const char* line = text; line && *line;) {
    const char* end = strchr(line, '\n');
    u32 len = end ? (u32)(end - line) : (u32)strlen(line);
    // The key must start the line and be followed directly by '=', so looking for NAME does not
    // stop at PRETTY_NAME or at a longer key beginning with NAME.
    if (len > klen && strncmp(line, key, klen) == 0 && line[klen] == '=') {
      const char* v = line + klen + 1;
      u32 vlen = len - klen - 1;
      // Strips one pair of matching quotes; at least two bytes are needed so that a lone quote is
      // not taken for both ends. The returned view points into text and has no NUL of its own.
      if (vlen >= 2 && (v[0] == '"' || v[0] == '\'') && v[vlen - 1] == v[0]) {
        v++;
        vlen -= 2;
      }
      return String{v, vlen};
    }
    line = end ? end + 1 : nullptr;
  }
  return String{nullptr, 0};
}

// A root folder is put in front of every path, so the function can read a copied tree; null means
// the real system. Each source is optional: a missing file leaves its part out of the version text
// or total_memory at 0.
void os_system_info_read(const char* root, SystemInfo* out) {
  memset(out, 0, sizeof(*out));
  cstr_copy(out->os_name, "Linux", sizeof(out->os_name));
  const char* r = root ? root : "";
  char path[512], release[4096], kernel[256];
  format_textf(path, sizeof(path), "%/etc/os-release", r);
  // Only a file that cannot be opened leads to the second location; an empty one counts as read.
  if (read_small_file(path, release, sizeof(release)) < 0) {
    format_textf(path, sizeof(path), "%/usr/lib/os-release", r);
    if (read_small_file(path, release, sizeof(release)) < 0) release[0] = 0;
  }
  format_textf(path, sizeof(path), "%/proc/sys/kernel/osrelease", r);
  if (read_small_file(path, kernel, sizeof(kernel)) < 0) kernel[0] = 0;
  u32 klen = (u32)strlen(kernel);
  while (klen && (kernel[klen - 1] == '\n' || kernel[klen - 1] == ' ')) kernel[--klen] = 0;

  // "<NAME> <VERSION_ID> (<kernel release>)", e.g. "Debian GNU/Linux 12 (6.1.0-18-amd64)".
  String name = os_release_value(release, "NAME");
  String version = os_release_value(release, "VERSION_ID");
  char text[256];
  StringBuilder sb;
  sb_init(&sb, text, sizeof(text));
  if (name.len) sb_append_str(&sb, name);
  if (version.len) sb_printf(&sb, " %", version);
  if (klen) sb_printf(&sb, " (%)", (const char*)kernel);
  // Trimming also removes the blank that leads the text when NAME is missing and the version or
  // kernel part comes first.
  copy_trimmed(out->os_version, sizeof(out->os_version), text, (u32)sb_len(&sb));

  char meminfo[4096];
  format_textf(path, sizeof(path), "%/proc/meminfo", r);
  if (read_small_file(path, meminfo, sizeof(meminfo)) > 0) {
    const char* p = strstr(meminfo, "MemTotal:");
    if (p) {
      p += 9;
      // strtoull skips the padding after the label. The kernel gives the figure in units of 1024
      // bytes, so 2048 becomes 2097152.
      u64 kb = strtoull(p, nullptr, 10);
      out->total_memory = kb * 1024;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Known folders (XDG base directories)

// The folder from an absolute XDG variable, else $HOME + fallback; false when neither exists.
static bool xdg_dir(const char* variable, const char* home_relative, char* out, u32 cap) {
  const char* v = getenv(variable);
  // A relative value is ignored, as the XDG rules ask, and the HOME path is used. A result that
  // fills the buffer counts as failure because it may have been cut short.
  if (v && v[0] == '/') return format_textf(out, cap, "%", v) + 1 < cap;
  const char* home = getenv("HOME");
  if (!home || home[0] != '/') return false;
  return format_textf(out, cap, "%/%", home, home_relative) + 1 < cap;
}

// XDG_DESKTOP_DIR from user-dirs.dirs ("$HOME/..." or an absolute path), else $HOME/Desktop.
static bool xdg_desktop_dir(char* out, u32 cap) {
  const char* home = getenv("HOME");
  char config[1024], file[4096];
  if (xdg_dir("XDG_CONFIG_HOME", ".config", config, sizeof(config))) {
    char path[1100];
    format_textf(path, sizeof(path), "%/user-dirs.dirs", (const char*)config);
    if (read_small_file(path, file, sizeof(file)) > 0) {
      // Cuts the text into lines in place. end is taken before the line is changed, so the step to
      // the next line still works after the NULs have been written.
      for (char* line = file; line && *line;) {
        char* end = strchr(line, '\n');
        if (end) *end = 0;
        while (*line == ' ' || *line == '\t') line++;
        // 17 is the length of the compared prefix, opening quote included, so line + 17 is the
        // start of the value.
        if (strncmp(line, "XDG_DESKTOP_DIR=\"", 17) == 0) {
          char* v = line + 17;
          char* q = strchr(v, '"');
          if (q) {
            *q = 0;
            // With HOME=/home/u, "$HOME/Work" gives /home/u/Work. No other variable is expanded: a
            // value that is neither this form nor absolute is passed over and the search goes on
            // with the next line.
            if (strncmp(v, "$HOME/", 6) == 0 && home && home[0] == '/') return format_textf(out, cap, "%/%", home, v + 6) + 1 < cap;
            if (v[0] == '/') return format_textf(out, cap, "%", (const char*)v) + 1 < cap;
          }
        }
        line = end ? end + 1 : nullptr;
      }
    }
  }
  if (!home || home[0] != '/') return false;
  return format_textf(out, cap, "%/Desktop", home) + 1 < cap;
}

// The HRESULT reported when no folder can be found: HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND),
// which is what the known-folder call answers for a folder that cannot be located.
static constexpr u32 OS_KNOWN_DIR_NOT_FOUND_HR = 0x80070003u;

// Returns the length without the NUL, or 0 on failure. The buffer is emptied before any lookup, so
// after a failure it holds an empty string unless it was null or had no room.
i32 os_known_dir(i32 kind, char* buffer, i32 capacity) {
  if (!buffer || capacity <= 0) return 0;
  buffer[0] = 0;
  char path[4096];
  bool ok;
  if (kind == OS_KNOWN_DIR_DESKTOP) ok = xdg_desktop_dir(path, sizeof(path));
  else if (kind == OS_KNOWN_DIR_LOCAL_APP_DATA) ok = xdg_dir("XDG_DATA_HOME", ".local/share", path, sizeof(path));
  else {
    ok = xdg_dir("XDG_DATA_HOME", ".local/share", path, sizeof(path));
    if (ok) ok = strlen(path) + 13 < sizeof(path), strcat(path, "/applications");
  }
  if (!ok) {
    LOG_ERROR("os", "os_known_dir: SHGetKnownFolderPath failed (hr %)", fmt_hex(OS_KNOWN_DIR_NOT_FOUND_HR, 8));
    return 0;
  }
  u32 len = (u32)strlen(path);
  for (u32 i = 0; i < len; i++) if (path[i] == '\\') path[i] = '/';
  // A path that does not fit with its NUL is refused whole, so the caller does not get the name of
  // a different folder.
  if (len + 1 > (u32)capacity) {
    LOG_ERROR("os", "os_known_dir: path too long for buffer");
    return 0;
  }
  memcpy(buffer, path, len + 1);
  return (i32)len;
}

// ---------------------------------------------------------------------------------------------
// Machine id

// The application id the machine id is keyed with (as systemd's app-specific machine ids are):
// the raw /etc/machine-id never leaves this function.
static const u8 OS_MACHINE_APP_ID[16] = {0x5d, 0x1e, 0x9a, 0x27, 0x6c, 0x43, 0x4f, 0x0b,
                                         0xa2, 0x71, 0x38, 0xe4, 0x90, 0xc6, 0x15, 0xd8};
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"
static constexpr u32 OS_MACHINE_GUID_LEN = 36;

// Returns -1 for anything but a hex digit, the NUL included, so a short text is caught by the
// digit check.
static i32 hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Derives a stable id from the machine id and the application id: the same two inputs give the
// same text. Returns 36, or 0 with an empty buffer when the file is missing or malformed or the
// buffer is too small.
u32 os_machine_guid_from(const char* machine_id_path, char* buffer, u32 capacity) {
  if (capacity == 0) return 0;
  buffer[0] = 0;
  char text[128];
  if (read_small_file(machine_id_path, text, sizeof(text)) < 32) return 0;
  u8 id[16];
  for (u32 i = 0; i < 16; i++) {
    i32 hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return 0;
    id[i] = (u8)(hi << 4 | lo);
  }
  // Exactly 32 digits are accepted, followed by the end of the text or a line feed.
  if (text[32] != 0 && text[32] != '\n') return 0;
  u8 mac[32];
  hmac_sha256(id, sizeof(id), OS_MACHINE_APP_ID, sizeof(OS_MACHINE_APP_ID), mac);
  // A version-4 UUID layout, as systemd gives app-specific ids.
  mac[6] = (u8)((mac[6] & 0x0F) | 0x40);
  // Sets the two top bits to 10, the UUID variant: 0xE7 becomes 0xA7. Only the first 16 of the 32
  // hash bytes go into the text.
  mac[8] = (u8)((mac[8] & 0x3F) | 0x80);
  if (capacity < OS_MACHINE_GUID_LEN + 1) return 0;
  static const char digits[] = "0123456789abcdef";
  u32 n = 0;
  for (u32 i = 0; i < 16; i++) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping: 32 digits and 4 dashes make
    // 36 characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) buffer[n++] = '-';
    buffer[n++] = digits[mac[i] >> 4];
    buffer[n++] = digits[mac[i] & 15];
  }
  buffer[n] = 0;
  return n;
}

u32 os_machine_guid(char* buffer, u32 capacity) {
  u32 n = os_machine_guid_from("/etc/machine-id", buffer, capacity);
  if (n == 0 && capacity) n = os_machine_guid_from("/var/lib/dbus/machine-id", buffer, capacity);
  return n;
}

// ---------------------------------------------------------------------------------------------
// Start-up

void os_set_crash_hooks_installer(OsCrashHooksInstallFn install) { g_crash_install = install; }
bool os_is_started(void) { return g_started; }
u64 os_process_start_stamp(void) { return g_process_start; }

// An alternate stack belongs to the thread that sets it, so this covers only the caller. The
// memory stays allocated on success because the kernel keeps its address; it is given back only if
// registration fails. Start-up goes on without it in either failure case.
static void os_install_alt_stack(void) {
  void* stack = os_mem_alloc(OS_CRASH_STACK_SIZE);
  if (!stack) return;
  stack_t ss = {};
  ss.ss_sp = stack;
  ss.ss_size = OS_CRASH_STACK_SIZE;
  if (sigaltstack(&ss, nullptr) != 0) os_mem_free(stack, OS_CRASH_STACK_SIZE);
}

// Brings the layer up in dependency order; later calls return at once. The started flag is a plain
// bool without a lock, so the first call must not race with another.
void os_init(void) {
  if (g_started) return;
  // Clocks, page size, processor count, cycle-counter calibration (colours are decided by the
  // log per line; the object pool needs no set-up).
  os_core_init();
  // Socket writes to a closed peer report EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  // Taken after os_core_init, which sets up the clocks.
  g_process_start = os_perf_counter();
  // Comes before the crash hooks so that the stack is in place when handlers are installed.
  os_install_alt_stack();
  if (g_crash_install) g_crash_install();
  // Set before the topology and system information are read, so os_is_started() alone does not
  // tell that those records are filled.
  g_started = true;

  g_topology_arena = ARENA_CREATE(CPU_TOPOLOGY_ARENA_RESERVE, CPU_TOPOLOGY_ARENA_COMMIT);
  arena_set_name(g_topology_arena, "os: cpu topology");
  os_cpu_topology_read(nullptr, nullptr, 0, g_topology_arena, &g_topology);
  os_system_info_read(nullptr, &g_system_info);

  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  // tm_year counts from 1900 and tm_mon from 0, so 125 and 0 become 2025 and 1.
  DateTime start = {(u32)local.tm_year + 1900, (u32)local.tm_mon + 1, (u32)local.tm_mday,
                    (u32)local.tm_hour,        (u32)local.tm_min,     (u32)local.tm_sec};
  os_log_open_session(&start);

  // Temporary files of atomic writes that a crashed run left behind: beside the user data and
  // beside files kept relative to the working folder.
  char dir[1024];
  // An empty name asks for the program's own data folder. The final true also removes files
  // bearing this process's id, which can only be leftovers under a reused id as long as no atomic
  // write has begun, so the sweep belongs here in start-up.
  if (os_user_data_dir("", dir, sizeof(dir))) os_sweep_temp_files(dir, OS_START_SWEEP_DEPTH, true);
  // The working folder may be any large tree, so the search goes less deep here.
  os_sweep_temp_files(".", 2, true);
}
