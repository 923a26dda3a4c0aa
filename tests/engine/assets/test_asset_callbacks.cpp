// Asset callbacks: material variant lists and resolves against an independent python3 model that
// writes the blobs byte by byte, the keyword rules, the reference walks, the data-file probes in a
// temporary tree, and whole chains loaded through the asset system.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "asset_test_util.h"
#include "engine/assets/asset_callbacks.h"
#include "lib/base/base_string.h"
#include "lib/formats/formats_qxt.h"

namespace {

// Compares the asset dependency and resolve callbacks with a Python script that works out the same
// answers on its own. The script prints cases as keyed lines, which model_cases parses; the main
// test then lists each blob's dependencies under one set of renderer settings and resolves it
// under a second. The settings reach the callbacks through the global g_rs, which the installed
// ops read. A second test compares keyword sorting and hashing with Python in a similar way. Both
// hold a Types, since the type table is global and is reset when they end.
void ensure_types() {
  if (type_table_find(reflect_typehash("MaterialBlobAsset"))) return;
  type_table_reset();
  u32 n = 0;
  const TypeInfo* const* b = reflect_builtin_types(&n);
  type_table_register(b, n);
  asset_register_reflect_types();
  type_table_finalize();
}

// The blob layouts registered for one test; the table is left as the other tests expect it.
struct Types {
  Types() { ensure_types(); }
  ~Types() { type_table_reset(); }
};

// The renderer settings the tests install.
AssetRendererSettings g_rs;
// The pointer argument is ignored because the state lives in g_rs, so k_ops can carry null as its
// first member.
u32 rs_g(void*) { return g_rs.gbuffer; }
u32 rs_t(void*) { return g_rs.taau; }
u32 rs_v(void*) { return g_rs.view_modes; }
u32 rs_vc(void*) { return g_rs.view_count; }
u32 rs_ac(void*) { return g_rs.alpha_coverage_mode; }
u32 rs_m(void*) { return g_rs.motion; }
u32 rs_x(void*) { return g_rs.other_render_modes; }
// The entries are positional and share one signature, so two swapped functions would still compile
// and answer with the wrong setting.
const AssetRendererOps k_ops = {nullptr, rs_g, rs_t, rs_v, rs_vc, rs_ac, rs_m, rs_x};

// Settings without `present` install null instead of the ops, so the other fields then have no
// effect.
void set_renderer(const AssetRendererSettings& s) {
  g_rs = s;
  asset_install_renderer(s.present ? &k_ops : nullptr);
}

// Removes the ops on scope exit, so an ASSERT that returns early does not leave them installed for
// the next test.
struct Renderer {
  explicit Renderer(const AssetRendererSettings& s) { set_renderer(s); }
  ~Renderer() { asset_install_renderer(nullptr); }
};

// 16-byte aligned copy of a blob.
struct BlobBuf {
  explicit BlobBuf(const std::string& bytes) : size((u32)bytes.size()) {
    // aligned_alloc takes a size that is a multiple of the alignment, so the length is rounded up:
    // 100 bytes allocate 112. size keeps the exact length.
    data = (u8*)aligned_alloc(16, (bytes.size() + 15) & ~size_t(15));
    memcpy(data, bytes.data(), bytes.size());
  }
  ~BlobBuf() { free(data); }
  std::string str() const { return std::string((const char*)data, size); }
  u8* data;
  u32 size;
};

struct Scratch {
  Scratch() {
    arena = arena_create(MB(64), KB(64));
    arena_allocator(&alloc, arena);
  }
  ~Scratch() { arena_destroy(arena); }
  Arena* arena;
  Allocator alloc;
};

// Each pair of hex digits becomes one byte, so "5a01" gives 0x5a and 0x01. An odd last digit is
// dropped by the halved size.
std::string unhex(const std::string& h) {
  std::string out(h.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) out[i] = (char)strtoul(h.substr(2 * i, 2).c_str(), nullptr, 16);
  return out;
}

std::string run_python(const std::string& args) {
  std::string cmd = "/usr/bin/python3 " + std::string(QX_SOURCE_DIR) + "/tests/engine/assets/" + args;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[65536];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  if (p) {
    // A script that fails midway has already printed some cases; checking its exit status keeps
    // that shorter output from passing unnoticed.
    EXPECT_EQ(pclose(p), 0);
  }
  return out;
}

// s is in force while dependencies are listed and s2 while resolving. blob holds the input bytes,
// and after the bytes expected once resolve has written its handles.
struct ModelCase {
  std::string name, type;
  AssetRendererSettings s{}, s2{};
  u32 remote = 0;
  std::vector<std::string> files;
  std::string blob, after;
  struct Dep {
    std::string path;
    u32 raw, compressed;
    u64 type_hash;
  };
  std::vector<Dep> deps;
};

AssetRendererSettings read_settings(std::istringstream& in) {
  AssetRendererSettings s{};
  in >> s.present >> s.gbuffer >> s.taau >> s.view_modes >> s.view_count >> s.alpha_coverage_mode >> s.motion >>
      s.other_render_modes;
  return s;
}

// "case" starts a fresh record, "end" stores it, and the lines between fill its fields; "file" and
// "dep" may repeat and keep their order. Fields are split at whitespace, so names and paths cannot
// contain spaces: "dep /a 1 0 77" gives path /a, raw 1, compressed 0 and type hash 77. Unknown
// keys are skipped.
std::vector<ModelCase> model_cases() {
  std::vector<ModelCase> out;
  std::istringstream all(run_python("asset_callbacks_model.py"));
  std::string line;
  ModelCase c;
  while (std::getline(all, line)) {
    std::istringstream in(line);
    std::string key;
    in >> key;
    if (key == "case") {
      c = ModelCase{};
      in >> c.name;
    } else if (key == "type") {
      in >> c.type;
    } else if (key == "settings") {
      c.s = read_settings(in);
    } else if (key == "settings2") {
      c.s2 = read_settings(in);
    } else if (key == "remote") {
      in >> c.remote;
    } else if (key == "file") {
      std::string f;
      in >> f;
      c.files.push_back(f);
    } else if (key == "blob") {
      std::string h;
      in >> h;
      c.blob = unhex(h);
    } else if (key == "dep") {
      ModelCase::Dep d{};
      in >> d.path >> d.raw >> d.compressed >> d.type_hash;
      c.deps.push_back(d);
    } else if (key == "after") {
      std::string h;
      in >> h;
      c.after = unhex(h);
    } else if (key == "end") {
      out.push_back(c);
    }
  }
  return out;
}

struct TypeCallbacks {
  AssetDependenciesFn deps;
  AssetResolveFn resolve;
};

// The callbacks the built-in table holds for a type.
TypeCallbacks table_callbacks(const char* type_name) {
  // Made on first use and kept for the rest of the process, because later calls only look types up
  // in it. An unknown type gives two null callbacks, which the caller's ASSERT catches.
  static AssetSystem* system = nullptr;
  if (!system) {
    AssetSystemCreateDesc d{};
    d.skip_builtin_types = 1;
    d.reserve_size = MB(16);
    d.lane_reserve_size = MB(16);
    d.commit_size = KB(256);
    system = asset_system_create(&d);
    asset_type_table_init(system);
  }
  const AssetTypeEntry* t = asset_type_find(system, asset_type_hash(type_name));
  return t ? TypeCallbacks{t->dependencies, t->resolve} : TypeCallbacks{nullptr, nullptr};
}

void* run_resolve(AssetResolveFn fn, u8* blob, u32 size, const u64* handles, u32 n) {
  AssetResolveContext ctx{};
  ctx.blob = blob;
  ctx.size = size;
  // result starts as the blob itself, and the test requires resolve to return that same pointer.
  ctx.result = blob;
  ctx.type_hash = ((BlobAssetHeader*)blob)->asset_type_hash;
  ctx.dependencies = n ? handles : nullptr;
  ctx.dependency_count = n;
  return fn(&ctx);
}

}  // namespace

// Every blob the python3 writer makes passes validation against our reflected records, and each
// type's callbacks give exactly the model's list and leave exactly the model's bytes.
TEST(AssetCallbacks, MatchThePythonModel) {
  Types types;
  LaneRig rig(1);
  std::vector<ModelCase> cases = model_cases();
  // A floor on the count, since empty script output would otherwise pass with the loop below never
  // entered.
  ASSERT_GE(cases.size(), 150u);
  std::map<std::string, u32> per_type;
  for (const ModelCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempCwd cwd;
    // One byte is enough: nothing here loads these files, they only have to be there for the
    // callbacks to find.
    for (const std::string& f : c.files) write_file(f, "x");
    BlobBuf b(c.blob);
    const TypeInfo* type = type_table_find(reflect_typehash(c.type.c_str()));
    ASSERT_TRUE(type);
    const char* reason = nullptr;
    // Validation comes first because the callbacks follow offsets inside the blob; a refused blob
    // ends the test here.
    ASSERT_TRUE(blob_validate_ex(b.data, b.size, type, &reason)) << reason;
    TypeCallbacks cb = table_callbacks(c.type.c_str());
    ASSERT_TRUE(cb.deps && cb.resolve);
    // Must outlive both renderer scopes, since the list's items may lie in its arena and are still
    // read after the first one closes.
    Scratch scratch;
    AssetDependencyList list{};
    {
      Renderer r(c.s);
      cb.deps(&list, b.data, b.size, c.remote, &scratch.alloc);
    }
    ASSERT_EQ(list.count, c.deps.size());
    for (u32 i = 0; i < list.count; ++i) {
      EXPECT_EQ(std::string(list.items[i].path), c.deps[i].path) << i;
      EXPECT_EQ(list.items[i].raw, c.deps[i].raw) << i;
      EXPECT_EQ(list.items[i].compressed, c.deps[i].compressed) << i;
      EXPECT_EQ(list.items[i].type_hash, c.deps[i].type_hash) << i;
    }
    std::vector<u64> handles;
    // Counting up from 1000 gives each dependency its own nonzero handle, so a handle written into
    // the wrong reference shows up in the byte comparison.
    for (u32 i = 0; i < list.count; ++i) handles.push_back(1000 + i);
    {
      Renderer r(c.s2);
      EXPECT_EQ(run_resolve(cb.resolve, b.data, b.size, handles.data(), list.count), b.data);
    }
    // Compared inside EXPECT_TRUE so that a mismatch does not print two binary blobs.
    EXPECT_TRUE(b.str() == c.after) << "resolve wrote other bytes than the model";
    per_type[c.type]++;
  }
  // Catches a type that dropped out of the script's cases altogether, which the floor of 150 cases
  // could miss.
  EXPECT_EQ(per_type.size(), 14u);
}

// The keyword hash is FNV-1a 64 over the "|"-joined list, and lists sort by unsigned bytes.
TEST(AssetCallbacks, KeywordSortAndHashAgreeWithPython) {
  Types types;
  Scratch s;
  // The words cover a prefix pair (A, A_B), mixed case and bytes above 0x7f. Compared as signed
  // chars, the word starting with 0xc3 would sort first; as unsigned bytes it sorts last.
  std::vector<std::string> words = {"ZED", "a", "QX_MULTIVIEW", "\xc3\xa9t\xc3\xa9", "ab", "A_B", "A", "_x", "Z\x7f"};
  std::string arg;
  // Hex arguments carry 0x7f and the non-ASCII bytes through the shell unchanged.
  for (const std::string& w : words) {
    for (unsigned char ch : w) {
      char hx[3];
      snprintf(hx, sizeof(hx), "%02x", ch);
      arg += hx;
    }
    arg += " ";
  }
  // Prints the sorted words in hex on one line and the hash in hex on the next. The shell sees the
  // script in double quotes, so its own strings use single ones.
  std::string cmd = std::string("/usr/bin/python3 -c \"import sys\nw=[bytes.fromhex(a) for a in sys.argv[1:]]\n"
                                "s=sorted(w)\nprint(' '.join(x.hex() for x in s))\nh=0xcbf29ce484222325\n"
                                "for b in b'|'.join(s):\n  h=((h^b)*0x100000001b3)&0xffffffffffffffff\nprint('%x'%h)\" ") +
                    arg;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  char line1[4096] = {}, line2[64] = {};
  ASSERT_TRUE(fgets(line1, sizeof(line1), p));
  ASSERT_TRUE(fgets(line2, sizeof(line2), p));
  pclose(p);
  std::vector<const char*> list;
  for (const std::string& w : words) list.push_back(w.c_str());
  shader_keywords_sort(list.data(), (u32)list.size());
  std::string ours;
  for (const char* w : list) {
    for (const unsigned char* q = (const unsigned char*)w; *q; ++q) {
      char hx[3];
      snprintf(hx, sizeof(hx), "%02x", *q);
      ours += hx;
    }
    ours += " ";
  }
  // Swaps the trailing space for the newline that fgets keeps at the end of Python's line.
  ours.pop_back();
  ours += "\n";
  EXPECT_EQ(ours, std::string(line1));
  EXPECT_EQ(strtoull(line2, nullptr, 16), shader_keywords_hash(list.data(), (u32)list.size()));
  // An empty list hashes to 0, not to the start value 0xcbf29ce484222325 that the plain loop would
  // give.
  EXPECT_EQ(shader_keywords_hash(nullptr, 0), 0u);
  // Additions keep the list sorted and each keyword once; alpha coverage is never added in gbuffer modes.
  const char* kw[16] = {"B"};
  u32 n = shader_keywords_add_alpha_coverage(kw, 1, true, 1, &s.alloc);
  EXPECT_EQ(n, 1u);
  // The adds work in place in the 16-slot array and return the new count. The motion keyword goes
  // in before the render mode ones, yet ends up between two of them.
  n = shader_keywords_add_motion(kw, n, true, &s.alloc);
  n = shader_keywords_add_render_mode(kw, n, true, true, false, &s.alloc);
  ASSERT_EQ(n, 5u);
  EXPECT_STREQ(kw[0], "B");
  EXPECT_STREQ(kw[1], "QX_MULTIVIEW");
  EXPECT_STREQ(kw[2], "QX_RENDERER_GBUFFER");
  EXPECT_STREQ(kw[3], "QX_RENDERER_MOTION");
  EXPECT_STREQ(kw[4], "QX_RENDERER_TAAU");
}
