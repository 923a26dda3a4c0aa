// OS start-up, system description, CPU topology (fake sysfs trees), CPU level, known folders and
// the machine id.
#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <sched.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "lib/base/base.h"
#include "os/core/os_core.h"
#include "os/system/os_files.h"
#include "os/system/os_system.h"
#include "os_system_test_util.h"

using qxtest::LogCapture;
using qxtest::TempDir;

namespace {

// ---------------------------------------------------------------------------------------------
// Fake sysfs trees

struct FakeCpu {
  // Becomes the N in the cpuN folder and is the number the topology must report.
  u32 number;
  u32 package;
  u32 core_id;
  u32 llc_first;      // lowest CPU sharing the last-level cache (written as a list "first-last")
  u32 llc_last;
  i32 capacity;       // -1: no cpu_capacity file
};

// ASSERT may only be used in a function returning void, which is why this is a helper. A failure
// ends the helper, not the test that called it.
void mkdirs(const std::string& p) { ASSERT_TRUE(os_make_dir_all(p.c_str())); }

// Writes <root>/devices/system/cpu/... for the given processors.
std::string make_sysfs(const TempDir& t, const std::vector<FakeCpu>& cpus, const std::string& online,
                       const std::string& big_list = "", const std::string& little_list = "") {
  std::string root = t / "sys";
  std::string cpu_root = root + "/devices/system/cpu";
  mkdirs(cpu_root);
  // Ends in a line break, as kernel files do, so the reader has to cope with it.
  qxtest::write_text(cpu_root + "/online", online + "\n");
  for (const FakeCpu& c : cpus) {
    std::string d = cpu_root + "/cpu" + std::to_string(c.number);
    mkdirs(d + "/topology");
    qxtest::write_text(d + "/topology/core_id", std::to_string(c.core_id) + "\n");
    qxtest::write_text(d + "/topology/physical_package_id", std::to_string(c.package) + "\n");
    // L1 data, L1 instruction (shared with the SMT sibling only), L3.
    const char* idx[] = {"index0", "index1", "index3"};
    const char* types[] = {"Data", "Instruction", "Unified"};
    const char* levels[] = {"1", "1", "3"};
    for (int i = 0; i < 3; i++) {
      std::string cd = d + "/cache/" + idx[i];
      mkdirs(cd);
      qxtest::write_text(cd + "/level", std::string(levels[i]) + "\n");
      qxtest::write_text(cd + "/type", std::string(types[i]) + "\n");
      // Both L1 entries list just the processor itself. The L3 entry gets the range, for example
      // "0-31", and is the one that groups processors into cache domains.
      std::string list = i < 2 ? std::to_string(c.number) : std::to_string(c.llc_first) + "-" + std::to_string(c.llc_last);
      qxtest::write_text(cd + "/shared_cpu_list", list + "\n");
    }
    if (c.capacity >= 0) qxtest::write_text(d + "/cpu_capacity", std::to_string(c.capacity) + "\n");
  }
  // The two folders appear only when a list is passed. Without them and without cpu_capacity the
  // tree says nothing about core classes.
  if (!big_list.empty()) {
    mkdirs(root + "/devices/cpu_core");
    mkdirs(root + "/devices/cpu_atom");
    qxtest::write_text(root + "/devices/cpu_core/cpus", big_list + "\n");
    qxtest::write_text(root + "/devices/cpu_atom/cpus", little_list + "\n");
  }
  return root;
}

// 8 fast cores with SMT (cpus 0-15, siblings 2k and 2k+1) and 16 efficient cores (16-31), one L3.
std::vector<FakeCpu> hybrid_8p16e(bool with_capacity) {
  std::vector<FakeCpu> v;
  // Siblings get the same core id: processors 2 and 3 both get 4. The ids run 0, 4, 8 up to 28, so
  // a reader that used them as indexes would go wrong.
  for (u32 i = 0; i < 16; i++) v.push_back({i, 0, i / 2 * 4, 0, 31, with_capacity ? 1024 : -1});
  // Each efficient core has one thread and its own id from 32 to 47, clear of the fast cores' ids.
  for (u32 i = 16; i < 32; i++) v.push_back({i, 0, 32 + (i - 16), 0, 31, with_capacity ? 600 : -1});
  return v;
}

struct TopologyArena {
  Arena* arena = ARENA_CREATE(CPU_TOPOLOGY_ARENA_RESERVE, CPU_TOPOLOGY_ARENA_COMMIT);
  ~TopologyArena() { arena_destroy(arena); }
};

std::string describe(const CpuTopology& t) {
  char line[512];
  os_cpu_topology_describe(&t, line, sizeof(line));
  std::string s = line;
  // The processor name differs between machines, so the text up to the first comma and blank is
  // dropped to compare the rest.
  return s.substr(s.find(", ") + 2);  // without the processor name
}

// The eight words that are set allow processors 0 to 511. Callers pass 8 as the word count, so the
// zero words after them are not used.
u64 all_allowed[64] = {~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull};

TEST(OsCpuTopology, HybridShapes) {
  // cpu_capacity and the hybrid PMU lists give the same classes.
  for (bool with_capacity : {true, false}) {
    SCOPED_TRACE(with_capacity ? "cpu_capacity" : "cpu_core/cpu_atom lists");
    TempDir t;
    std::string root = with_capacity ? make_sysfs(t, hybrid_8p16e(true), "0-31")
                                     : make_sysfs(t, hybrid_8p16e(false), "0-31", "0-15", "16-31");
    TopologyArena a;
    CpuTopology topo;
    os_cpu_topology_read(root.c_str(), all_allowed, 8, a.arena, &topo);
    ASSERT_EQ(topo.logical_count, 32u);
    EXPECT_EQ(topo.core_count, 24u);
    EXPECT_EQ(topo.class_count, 2u);
    EXPECT_EQ(topo.cores_per_class[0], 8u);
    EXPECT_EQ(topo.cores_per_class[1], 16u);
    EXPECT_EQ(topo.cpu_sets_known, 1u);
    // All 32 processors share one L3 in this tree, yet two domains are expected, because a change
    // of class also starts a new domain.
    EXPECT_EQ(describe(topo), "8 class-0 cores + 16 class-1 cores, 32 logical, 2 cache domains");
    // Fast cores' processors first, siblings right after their first thread.
    for (u32 i = 0; i < 16; i++) {
      EXPECT_EQ(topo.logical[i].class_rank, 0u);
      EXPECT_EQ(topo.logical[i].number, i);
      // Cores are renumbered without gaps in list order: the raw ids 0, 4, 8 become 0, 1, 2.
      EXPECT_EQ(topo.logical[i].core, i / 2);
      EXPECT_EQ(topo.logical[i].smt_index, i % 2);
      EXPECT_EQ(topo.logical[i].cache_domain, 0u);
    }
    for (u32 i = 16; i < 32; i++) {
      EXPECT_EQ(topo.logical[i].class_rank, 1u);
      EXPECT_EQ(topo.logical[i].smt_index, 0u);
      // Numbering goes on after the 8 fast cores, so processor 16 is on core 8 and processor 31 on
      // core 23.
      EXPECT_EQ(topo.logical[i].core, 8 + (i - 16));
      EXPECT_EQ(topo.logical[i].cache_domain, 1u);
    }
  }
}

TEST(OsCpuTopology, SmtSiblingsTwoSocketsAffinityAndOffline) {
  TempDir t;
  // Two sockets of 4 cores with SMT; Linux numbering: siblings are n and n + 8.
  std::vector<FakeCpu> cpus;
  for (u32 n = 0; n < 16; n++) {
    // Processor 13 has thread_core 5, so it lies in package 1 with core id 1. Processor 9 also has
    // core id 1 but lies in package 0, so an id names a core only together with its package.
    u32 thread_core = n % 8, package = thread_core / 4;
    cpus.push_back({n, package, thread_core % 4, package ? 4u : 0u, package ? 15u : 11u, -1});
  }
  // The LLC lists of a real machine would be "4-7,12-15"; the first CPU is what names a domain.
  std::string root = make_sysfs(t, cpus, "0-15");
  TopologyArena a;
  CpuTopology topo;
  os_cpu_topology_read(root.c_str(), all_allowed, 8, a.arena, &topo);
  ASSERT_EQ(topo.logical_count, 16u);
  EXPECT_EQ(topo.core_count, 8u);
  EXPECT_EQ(topo.cache_domain_count, 2u);
  EXPECT_EQ(describe(topo), "8 class-0 cores, 16 logical, 2 cache domains");
  // Siblings are brought together although their numbers are 8 apart, and the first socket is
  // listed completely before the second.
  const u32 order[16] = {0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15};
  for (u32 i = 0; i < 16; i++) {
    EXPECT_EQ(topo.logical[i].number, order[i]) << i;
    EXPECT_EQ(topo.logical[i].smt_index, i % 2);
    EXPECT_EQ(topo.logical[i].cache_domain, i < 8 ? 0u : 1u);
  }
  // Restricted to some processors: only those are listed.
  u64 some[1] = {(1ull << 1) | (1ull << 9) | (1ull << 12)};
  // The mask holds processors 1 and 9, the two threads of one core in the first socket, and 12
  // from the second socket. That leaves three processors on two cores.
  os_cpu_topology_read(root.c_str(), some, 1, a.arena, &topo);
  ASSERT_EQ(topo.logical_count, 3u);
  EXPECT_EQ(topo.logical[0].number, 1u);
  EXPECT_EQ(topo.logical[1].number, 9u);
  EXPECT_EQ(topo.logical[1].smt_index, 1u);
  EXPECT_EQ(topo.logical[2].number, 12u);
  EXPECT_EQ(topo.core_count, 2u);
  // Offline processors are left out.
  qxtest::write_text(root + "/devices/system/cpu/online", "0-7\n");
  // Processors 0 to 7 are the first threads of all eight cores, so every core remains but none has
  // a sibling.
  os_cpu_topology_read(root.c_str(), all_allowed, 8, a.arena, &topo);
  EXPECT_EQ(topo.logical_count, 8u);
  EXPECT_EQ(topo.core_count, 8u);
}

TEST(OsCpuTopology, FallbackWithoutSysfs) {
  TempDir t;
  TopologyArena a;
  CpuTopology topo;
  // The folder does not exist. The reader must still deliver a usable topology, built from the
  // processor count and marked with cpu_sets_known 0.
  os_cpu_topology_read((t / "empty").c_str(), all_allowed, 8, a.arena, &topo);
  EXPECT_EQ(topo.cpu_sets_known, 0u);
  EXPECT_EQ(topo.logical_count, os_processor_count());
  os_cpu_topology_fallback(4, a.arena, &topo);
  EXPECT_EQ(describe(topo), "4 cores (classes unknown), 4 logical, 1 cache domain");
  for (u32 i = 0; i < 4; i++) {
    // Without any information each processor is taken as a core of its own.
    EXPECT_EQ(topo.logical[i].core, i);
    EXPECT_EQ(topo.logical[i].number, i);
    EXPECT_EQ(topo.logical[i].cpu_set_id, 0u);
  }
  os_cpu_topology_fallback(1, a.arena, &topo);
  // The word "cores" stays plural even for one, while "cache domain" follows the count. The
  // comparison is exact, so both are fixed here.
  EXPECT_EQ(describe(topo), "1 cores (classes unknown), 1 logical, 1 cache domain");
}

TEST(OsCpuTopology, BuildCapsClassesAtEight) {
  TopologyArena a;
  CpuTopologyEntry e[10];
  // The third value runs from 100 down to 91, so the ten entries would form ten classes without
  // the cap.
  for (u32 i = 0; i < 10; i++) e[i] = {i, 0, 100 - i, i, i};
  CpuTopology topo;
  os_cpu_topology_build(e, 10, 1, a.arena, &topo);
  EXPECT_EQ(topo.class_count, 8u);
  // Entries 7, 8 and 9 all land in the last class instead of being dropped, which is why class 7
  // has 3 cores and the total is still 10.
  EXPECT_EQ(topo.logical[9].class_rank, 7u);
  EXPECT_EQ(topo.cores_per_class[7], 3u);
  EXPECT_EQ(topo.core_count, 10u);
  EXPECT_EQ(topo.cache_domain_count, 8u);  // a new class starts a new domain
}

TEST(OsCpuTopology, ThisMachineFollowsTheAffinity) {
  TopologyArena a;
  CpuTopology topo;
  // The null root and null mask select the real machine and the affinity of this process, which
  // sched_getaffinity confirms below.
  os_cpu_topology_read(nullptr, nullptr, 0, a.arena, &topo);
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  EXPECT_EQ(topo.logical_count, (u32)CPU_COUNT(&set));
  std::set<u32> numbers;
  for (u32 i = 0; i < topo.logical_count; i++) {
    EXPECT_TRUE(CPU_ISSET(topo.logical[i].number, &set));
    numbers.insert(topo.logical[i].number);
  }
  // A set drops duplicates, so equal sizes show that no processor is listed twice.
  EXPECT_EQ(numbers.size(), topo.logical_count);
  // The brand string is trimmed (leading and trailing blanks dropped).
  std::string name = topo.name;
  if (!name.empty()) {
    EXPECT_NE(name.front(), ' ');
    EXPECT_NE(name.back(), ' ');
  }
}

// ---------------------------------------------------------------------------------------------
// CPU level

TEST(OsCpuLevel, OverrideRule) {
  struct Case {
    // Levels are 0 for sse42, 1 for avx and 2 for avx2. The override can only lower the detected
    // level: "avx" takes 2 down to 1, but "avx2" leaves 1 as it is.
    u32 detected;
    const char* value;
    u32 expected;
    bool logs;
  } cases[] = {
      {2, "avx", 1, false},   {1, "avx2", 1, false},  {2, "sse42", 0, false}, {0, "avx2", 0, false},
      {2, "AVX", 2, true},    {1, "", 1, false},      {1, nullptr, 1, false},
      {2, "avx2avx2avx2avx2x", 2, false},  // longer than 16 units: ignored silently
      {2, "\xFF", 2, false},                // not UTF-8: ignored silently
  };
  for (const Case& c : cases) {
    LogCapture log;
    EXPECT_EQ(os_cpu_level_apply(c.detected, c.value), c.expected) << (c.value ? c.value : "null");
    // Checked in both directions: a value that is readable but unknown, such as "AVX", logs
    // exactly one message, and the other cases log nothing.
    EXPECT_EQ(log.has(std::string("QX_CPU_LEVEL=") + (c.value ? c.value : "") + ": expected sse42, avx or avx2"), c.logs);
    EXPECT_EQ(log.count(), c.logs ? 1u : 0u);
  }
  // The cases above pass the value in directly; this part goes through the real environment
  // variable.
  setenv("QX_CPU_LEVEL", "sse42", 1);
  EXPECT_EQ(os_cpu_level(), 0u);
  unsetenv("QX_CPU_LEVEL");
  EXPECT_EQ(os_cpu_level(), os_cpu_level_detect());
}

TEST(OsCpuLevel, DetectAgreesWithTheKernelsFlags) {
  std::string info = qxtest::read_text("/proc/cpuinfo");
  // Starts at the line break before the first "flags" line, so the search for the end of that line
  // begins at position 1 to skip it. The added blank lets the last flag match like the others.
  std::string flags_line = info.substr(info.find("\nflags"));
  flags_line = flags_line.substr(0, flags_line.find('\n', 1)) + " ";
  // The blanks on both sides keep "avx" from matching inside "avx2" or "avx512f".
  auto has = [&](const char* f) { return flags_line.find(std::string(" ") + f + " ") != std::string::npos; };
  // LZCNT is left out: some hypervisors hide "abm" from the kernel's list while CPUID reports it.
  u32 expected = 0;
  if (has("avx")) {
    expected = 1;
    // Level 2 needs all six features. A processor with avx2 but without one of the others stays at
    // level 1.
    if (has("avx2") && has("bmi1") && has("bmi2") && has("fma") && has("movbe") && has("f16c")) expected = 2;
  }
  EXPECT_EQ(os_cpu_level_detect(), expected);
  EXPECT_STREQ(os_cpu_level_name(os_cpu_level_detect()), expected == 2 ? "avx2" : expected == 1 ? "avx" : "sse42");
}

// ---------------------------------------------------------------------------------------------
// System description

TEST(OsSystemInfo, FromFixtureRoot) {
  TempDir t;
  mkdirs(t / "etc");
  mkdirs(t / "proc/sys/kernel");
  qxtest::write_text(t / "etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
  qxtest::write_text(t / "proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
  qxtest::write_text(t / "proc/meminfo", "MemTotal:       16318976 kB\nMemFree:  1 kB\n");
  SystemInfo info;
  os_system_info_read(t.path.c_str(), &info);
  EXPECT_STREQ(info.os_name, "Linux");
  // Built from NAME, VERSION_ID and the kernel release. PRETTY_NAME comes first in the file but
  // must not be used, and it also must not be mistaken for the line starting with NAME.
  EXPECT_STREQ(info.os_version, "Debian GNU/Linux 12 (6.1.0-18-amd64)");
  // The kernel gives the amount in units of 1024 bytes, so 16318976 becomes 16710631424 bytes.
  EXPECT_EQ(info.total_memory, 16318976ull * 1024);
  // Cut to 63 bytes; nothing known gives empty text and 0.
  qxtest::write_text(t / "etc/os-release", "NAME=" + std::string(80, 'x') + "\n");
  os_system_info_read(t.path.c_str(), &info);
  // The name alone has 80 characters, so the text is cut, and it must still be terminated for
  // strlen to give 63.
  EXPECT_EQ(strlen(info.os_version), 63u);
  os_system_info_read((t / "none").c_str(), &info);
  EXPECT_STREQ(info.os_version, "");
  EXPECT_EQ(info.total_memory, 0u);
  // A null root reads the running system, where only a non-zero amount of memory can be expected.
  os_system_info_read(nullptr, &info);
  EXPECT_GT(info.total_memory, 0u);
}

// ---------------------------------------------------------------------------------------------
// Known folders and machine id

struct EnvGuard {
  std::vector<std::pair<std::string, std::string>> saved;
  std::vector<std::string> unset_names;
  void set(const char* name, const char* value) {
    const char* old = getenv(name);
    if (old) saved.push_back({name, old});
    else unset_names.push_back(name);
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~EnvGuard() {
    for (auto& s : saved) setenv(s.first.c_str(), s.second.c_str(), 1);
    for (auto& n : unset_names) unsetenv(n.c_str());
  }
};

TEST(OsKnownDir, XdgFolders) {
  TempDir t;
  EnvGuard env;
  env.set("HOME", t.path.c_str());
  env.set("XDG_DATA_HOME", nullptr);
  env.set("XDG_CONFIG_HOME", nullptr);
  char buf[512];
  // The result is the length without the NUL; "/.local/share" adds 13 characters to the home
  // folder.
  EXPECT_EQ(os_known_dir(OS_KNOWN_DIR_LOCAL_APP_DATA, buf, sizeof(buf)), (i32)(t.path.size() + 13));
  EXPECT_EQ(std::string(buf), t / ".local/share");
  os_known_dir(OS_KNOWN_DIR_DESKTOP, buf, sizeof(buf));
  EXPECT_EQ(std::string(buf), t / "Desktop");
  // An id that is not known does not fail but gives the applications folder.
  os_known_dir(99, buf, sizeof(buf));
  EXPECT_EQ(std::string(buf), t / ".local/share/applications");
  // XDG variables (absolute only) and the user-dirs file.
  env.set("XDG_DATA_HOME", (t / "data").c_str());
  mkdirs(t / ".config");
  // The parser has to skip the comment line, strip the quotes and replace $HOME with the home
  // folder.
  qxtest::write_text(t / ".config/user-dirs.dirs", "# comment\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
  os_known_dir(OS_KNOWN_DIR_LOCAL_APP_DATA, buf, sizeof(buf));
  EXPECT_EQ(std::string(buf), t / "data");
  os_known_dir(OS_KNOWN_DIR_DESKTOP, buf, sizeof(buf));
  EXPECT_EQ(std::string(buf), t / "Schreibtisch");
  // The XDG rules accept absolute paths only, so a relative value is treated as if the variable
  // were not set.
  env.set("XDG_DATA_HOME", "relative/ignored");
  os_known_dir(OS_KNOWN_DIR_LOCAL_APP_DATA, buf, sizeof(buf));
  EXPECT_EQ(std::string(buf), t / ".local/share");

  LogCapture log;
  // Far too small for the path. The old content must be cleared, so a caller that ignores the 0
  // sees empty text and not a cut path.
  char small[8] = "junk";
  EXPECT_EQ(os_known_dir(OS_KNOWN_DIR_LOCAL_APP_DATA, small, sizeof(small)), 0);
  EXPECT_STREQ(small, "");
  EXPECT_TRUE(log.has("os_known_dir: path too long for buffer"));
  EXPECT_EQ(os_known_dir(OS_KNOWN_DIR_LOCAL_APP_DATA, nullptr, 10), 0);
  // With neither variable set there is no base folder to build on, so the call fails and logs its
  // message.
  env.set("HOME", nullptr);
  env.set("XDG_DATA_HOME", nullptr);
  EXPECT_EQ(os_known_dir(OS_KNOWN_DIR_LOCAL_APP_DATA, buf, sizeof(buf)), 0);
  EXPECT_TRUE(log.has("os_known_dir: SHGetKnownFolderPath failed (hr 80070003)"));
}

TEST(OsMachineGuid, KeyedHashOfTheMachineId) {
  TempDir t;
  const char* id_hex = "0123456789abcdef0123456789abcdef";
  qxtest::write_text(t / "machine-id", std::string(id_hex) + "\n");
  char guid[64];
  u32 n = os_machine_guid_from((t / "machine-id").c_str(), guid, sizeof(guid));
  // 32 hex digits and 4 dashes, without the NUL.
  ASSERT_EQ(n, 36u);
  // Same derivation with OpenSSL: HMAC-SHA256(key = the 16 id bytes, message = the app id).
  u8 key[16];
  // Each pair of hex digits is one key byte, so "01" gives 0x01 and "ef" gives 0xEF. The key is
  // the binary id and not its text.
  for (int i = 0; i < 16; i++) key[i] = (u8)std::stoi(std::string(id_hex + 2 * i, 2), nullptr, 16);
  // Has to equal the constant used by os_machine_guid_from. Changing it there gives every machine
  // a different id.
  static const u8 app[16] = {0x5d, 0x1e, 0x9a, 0x27, 0x6c, 0x43, 0x4f, 0x0b, 0xa2, 0x71, 0x38, 0xe4, 0x90, 0xc6, 0x15, 0xd8};
  u8 mac[32];
  unsigned mac_len = 0;
  HMAC(EVP_sha256(), key, 16, app, 16, mac, &mac_len);
  // These two steps set the version and variant bits of a random UUID: byte 6 gets the high digit
  // 4, so 0xAB becomes 0x4B, and byte 8 gets the top bits 10, so 0xFF becomes 0xBF.
  mac[6] = (mac[6] & 0x0F) | 0x40;
  mac[8] = (mac[8] & 0x3F) | 0x80;
  char expected[40];
  // Only the first 16 of the 32 hash bytes are printed, in the usual groups of 4, 2, 2, 2 and 6
  // bytes.
  snprintf(expected, sizeof(expected), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", mac[0],
           mac[1], mac[2], mac[3], mac[4], mac[5], mac[6], mac[7], mac[8], mac[9], mac[10], mac[11], mac[12], mac[13],
           mac[14], mac[15]);
  EXPECT_STREQ(guid, expected);
  // The raw machine id must not show through in the result.
  EXPECT_EQ(std::string(guid).find("01234567"), std::string::npos);
  // Capacity 0 leaves the buffer alone; too small or a bad file gives 0.
  guid[0] = 'k';
  EXPECT_EQ(os_machine_guid_from((t / "machine-id").c_str(), guid, 0), 0u);
  EXPECT_EQ(guid[0], 'k');
  // One byte short, because the 36 characters need a NUL after them.
  EXPECT_EQ(os_machine_guid_from((t / "machine-id").c_str(), guid, 36), 0u);
  qxtest::write_text(t / "bad", "not-an-id-at-all-not-an-id-at-all\n");
  EXPECT_EQ(os_machine_guid_from((t / "bad").c_str(), guid, sizeof(guid)), 0u);
  EXPECT_EQ(os_machine_guid_from((t / "missing").c_str(), guid, sizeof(guid)), 0u);
}

// ---------------------------------------------------------------------------------------------
// Start-up

int g_crash_installs;
// The installer is a plain function without a context argument, so the calls are counted in a
// global.
void fake_crash_install(void) { g_crash_installs++; }

TEST(OsInit, StartsOnceWithTopologySessionLogAndSweep) {
  TempDir t;
  EnvGuard env;
  // Both variables must point into the temporary folder before os_init runs, because it creates
  // the session log and sweeps the data folder.
  env.set("XDG_STATE_HOME", (t / "state").c_str());
  env.set("XDG_DATA_HOME", (t / "data").c_str());
  // A temporary file a crashed run of this program left in its data folder.
  mkdirs(t / "data/test_os_system/saves");
  // Carries this process's own id, as when the system hands a crashed run's id out again. Only the
  // start-up sweep may treat every such file as stale.
  std::string stale = t / ("data/test_os_system/saves/settings.json." + std::to_string(getpid()) + "-1.qxtmp");
  qxtest::write_text(stale, "partial");
  // Registered before os_init, which is what calls it; the count of 1 below depends on that order.
  os_set_crash_hooks_installer(fake_crash_install);
  // The started state belongs to the whole process, so this fails if another test has called
  // os_init before in the same run.
  ASSERT_FALSE(os_is_started());
  os_init();
  ASSERT_TRUE(os_is_started());
  EXPECT_EQ(g_crash_installs, 1);
  const CpuTopology* topo = os_cpu_topology();
  EXPECT_GE(topo->logical_count, 1u);
  EXPECT_GE(topo->core_count, 1u);
  EXPECT_STREQ(os_system_info()->os_name, "Linux");
  EXPECT_GT(os_system_info()->total_memory, 0u);
  EXPECT_GT(os_process_start_stamp(), 0u);
  // Searching backwards from position 0 can only match at the very start, so this tests for a
  // prefix.
  EXPECT_EQ(std::string(os_log_file_path).rfind(t.path + "/state/pellimore/logs/session_", 0), 0u) << os_log_file_path;
  EXPECT_FALSE(qxtest::exists(stale));
  // The topology line.
  LogCapture log;
  os_cpu_topology_log(topo);
  EXPECT_TRUE(log.contains(" logical, "));
  // A second call changes nothing.
  CpuTopology before = *topo;
  std::string log_path = os_log_file_path;
  os_init();
  EXPECT_EQ(g_crash_installs, 1);
  // Compares the pointers and not the contents: a second call must not build the list again, since
  // callers may hold on to the first one.
  EXPECT_EQ(os_cpu_topology()->logical, before.logical);
  EXPECT_EQ(std::string(os_log_file_path), log_path);
}

}  // namespace
