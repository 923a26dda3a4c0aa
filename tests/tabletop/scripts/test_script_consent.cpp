// A downloaded table's script runs only after the player's yes, kept by its digest; a changed
// script asks again; a yes runs it confined by Node's permission model; an old Node refuses it.
#include "scripts_fixture.h"

#include "tabletop/tt_custom_assets.h"
#include "tabletop/tt_digest.h"
#include "tabletop/tt_packages.h"
#include "tabletop/tt_script_consent.h"
#include "tabletop/tt_script_package.h"

#include <sys/stat.h>

namespace {

const char kDigestA[] = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const char kDigestB[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A stand-in for `node` that answers --version with `version` and otherwise fails.
std::string fake_node(ScriptTable& t, const char* version) {
  std::string path = t.write("fake-node", std::string("#!/bin/sh\necho ") + version + "\n");
  chmod(path.c_str(), 0700);
  return path;
}

TEST(TtScriptConsent, AnswersAreKeptByDigest) {
  ScriptTable t;
  const char* saves = t.dir.c_str();
  EXPECT_EQ(tt_script_consent_lookup(saves, kDigestA), TT_SCRIPT_CONSENT_UNKNOWN);  // no file yet
  ASSERT_TRUE(tt_script_consent_record(saves, kDigestA, "main.js", true));
  ASSERT_TRUE(tt_script_consent_record(saves, kDigestB, "we\"ird\n.js", false));
  EXPECT_EQ(tt_script_consent_lookup(saves, kDigestA), TT_SCRIPT_CONSENT_RUN);
  EXPECT_EQ(tt_script_consent_lookup(saves, kDigestB), TT_SCRIPT_CONSENT_SKIP);
  // A later answer replaces the earlier one and keeps the others.
  ASSERT_TRUE(tt_script_consent_record(saves, kDigestA, "main.js", false));
  EXPECT_EQ(tt_script_consent_lookup(saves, kDigestA), TT_SCRIPT_CONSENT_SKIP);
  EXPECT_EQ(tt_script_consent_lookup(saves, kDigestB), TT_SCRIPT_CONSENT_SKIP);
  std::string file = t.dir + "/script_consent.json";
  std::string text = ScriptTable::read_file(file);
  EXPECT_EQ(text.find(kDigestA), text.rfind(kDigestA)) << text;  // one entry per digest
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);  // the player's own
  // Digests that are not 64 lower-case hex digits are neither asked nor kept.
  std::string upper(kDigestB);
  for (char& ch : upper) ch = (char)toupper(ch);
  EXPECT_EQ(tt_script_consent_lookup(saves, upper.c_str()), TT_SCRIPT_CONSENT_UNKNOWN);
  EXPECT_FALSE(tt_script_consent_record(saves, "abc", "x.js", true));
  EXPECT_FALSE(tt_script_consent_record(saves, upper.c_str(), "x.js", true));
  // Entries of the wrong shape ask again; a malformed file asks again for everything.
  const char* cases[] = {
      "{\"scripts\":[{\"sha256\":\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\",\"run\":1}]}",
      "{\"scripts\":[{\"sha256\":\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\",\"run\":\"true\"}]}",
      "{\"scripts\":{\"sha256\":\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\",\"run\":true}}",
      "{\"scripts\":[{\"sha256\":\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\",\"run\":true}",
      "",
  };
  for (const char* c : cases) {
    t.write("script_consent.json", c);
    EXPECT_EQ(tt_script_consent_lookup(saves, kDigestA), TT_SCRIPT_CONSENT_UNKNOWN) << c;
  }
  // Recording over a malformed file starts it anew.
  ASSERT_TRUE(tt_script_consent_record(saves, kDigestB, "b.js", true));
  EXPECT_EQ(tt_script_consent_lookup(saves, kDigestB), TT_SCRIPT_CONSENT_RUN);
}

TEST(TtScriptConsent, TheTablesOwnScriptIsMainElseTheFirst) {
  TtAssetStore store = {};
  store.arena = arena_create(MB(4), KB(64));
  arena_allocator(&store.allocator, store.arena);
  ASSERT_GE(tt_asset_store_add(&store, 1, "main.js", nullptr, "blob", 4), 0);
  EXPECT_EQ(tt_script_consent_pick(&store, 0), -1);  // another kind of blob is no script
  i32 first = tt_asset_store_add(&store, TT_ASSET_KIND_SCRIPT, "util.js", nullptr, "u()", 3);
  EXPECT_EQ(tt_script_consent_pick(&store, 0), first);
  i32 main = tt_asset_store_add(&store, TT_ASSET_KIND_SCRIPT, "main.ts", nullptr, "m()", 3);
  EXPECT_EQ(tt_script_consent_pick(&store, 0), main);
  // Only what arrived with the last load counts.
  EXPECT_EQ(tt_script_consent_pick(&store, (u32)main + 1), -1);
  arena_destroy(store.arena);
}

TEST(TtScriptConsent, ADownloadedScriptRunsOnlyAfterYes) {
  ScriptTable t;
  strcpy(t.b->host_file, (ScriptTable::source_dir() + "/scripting/host/index.js").c_str());
  std::string saves = t.dir + "/saves";
  const std::string script = "table.on('load', (e) => table.setSaved('ran ' + e.savedState));\n";
  const u8* bytes = (const u8*)script.data();
  // A local script ran before: the downloaded table's script holds it until the player answers.
  std::string local = t.write("local.js", "table.on('load', () => table.setSaved('local'));\n");
  ASSERT_TRUE(tt_script_set_path(t.b, local.c_str()));
  EXPECT_FALSE(tt_script_consent_offer(t.w, saves.c_str(), "main.js", bytes, (u32)script.size(), "doc"));
  TtScriptConsent* c = tt_script_consent_find(t.w);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->pending, 1u);
  EXPECT_EQ(c->runtime_refused, 0u);  // the machine's Node has the permission model
  EXPECT_STREQ(c->digest.value, tt_sha256_hex(bytes, (u32)script.size()).value);
  EXPECT_EQ(t.b->enabled, 0u);
  for (int i = 0; i < 10; ++i) t.frame();
  EXPECT_EQ(t.b->process.process, 0);  // nothing runs while the prompt waits
  // Yes: kept, written under its digest and run with the document's saved state.
  ASSERT_TRUE(tt_script_consent_answer(t.w, saves.c_str(), true, "doc"));
  EXPECT_FALSE(tt_script_consent_answer(t.w, saves.c_str(), true, "doc"));  // answered once
  std::string installed = saves + "/scripts/" + c->digest.value + ".js";
  EXPECT_STREQ(t.b->script_path, installed.c_str());
  EXPECT_EQ(ScriptTable::read_file(installed), script);
  EXPECT_EQ(t.b->sandboxed, 1u);
  ASSERT_TRUE(t.frames_until([&] { return strcmp(t.b->saved_state, "ran doc") == 0; }));
  // The same script again runs without asking.
  EXPECT_TRUE(tt_script_consent_offer(t.w, saves.c_str(), "main.js", bytes, (u32)script.size(), "again"));
  EXPECT_EQ(c->pending, 0u);
  ASSERT_TRUE(t.frames_until([&] { return strcmp(t.b->saved_state, "ran again") == 0; }));
  // A changed script asks again; no is remembered and keeps the host stopped.
  const std::string changed = script + "// changed\n";
  EXPECT_FALSE(tt_script_consent_offer(t.w, saves.c_str(), "main.js", (const u8*)changed.data(), (u32)changed.size(), ""));
  EXPECT_EQ(c->pending, 1u);
  EXPECT_EQ(t.b->process.process, 0);
  EXPECT_TRUE(tt_script_consent_answer(t.w, saves.c_str(), false, ""));
  EXPECT_EQ(t.b->enabled, 0u);
  EXPECT_FALSE(tt_script_consent_offer(t.w, saves.c_str(), "main.js", (const u8*)changed.data(), (u32)changed.size(), ""));
  EXPECT_EQ(c->pending, 0u);
  for (int i = 0; i < 10; ++i) t.frame();
  EXPECT_EQ(t.b->process.process, 0);
  // A script the player chooses runs without asking and without the permission model.
  ASSERT_TRUE(tt_script_set_path(t.b, local.c_str()));
  EXPECT_EQ(t.b->sandboxed, 0u);
  ASSERT_TRUE(t.frames_until([&] { return strcmp(t.b->saved_state, "local") == 0; }));
}

// The host's interface object comes from the host's own realm, so a script can reach the host's
// `process` through it: only the permission model stops a downloaded script from writing files
// or starting programs. The player's own script is not confined.
TEST(TtScriptConsent, ADownloadedScriptCannotWriteFilesOrStartPrograms) {
  ScriptTable t;
  strcpy(t.b->host_file, (ScriptTable::source_dir() + "/scripting/host/index.js").c_str());
  std::string saves = t.dir + "/saves";
  std::string target = t.dir + "/written.txt";
  const std::string script =
      "table.on('load', () => {\n"
      "const P = table.log.constructor('return process')();\n"
      "const req = P.mainModule.require;\n"
      "let w = 'none', c = 'none';\n"
      "try { req('fs').writeFileSync('" + target + "', 'x'); w = 'written'; } catch (e) { w = String(e.code); }\n"
      "try { req('child_process').execFileSync('/bin/true'); c = 'started'; } catch (e) { c = String(e.code); }\n"
      "table.setSaved(w + ',' + c);\n"
      "});\n";
  const u8* bytes = (const u8*)script.data();
  EXPECT_FALSE(tt_script_consent_offer(t.w, saves.c_str(), "main.js", bytes, (u32)script.size(), ""));
  ASSERT_TRUE(tt_script_consent_answer(t.w, saves.c_str(), true, ""));
  ASSERT_TRUE(t.frames_until([&] { return t.b->saved_state[0] != 0; }));
  EXPECT_STREQ(t.b->saved_state, "ERR_ACCESS_DENIED,ERR_ACCESS_DENIED");
  EXPECT_FALSE(os_file_exists(target.c_str()));
  // The same text chosen locally is the player's own business.
  std::string local = t.write("local.js", script);
  ASSERT_TRUE(tt_script_set_path(t.b, local.c_str()));
  tt_script_reset(t.w, "");
  ASSERT_TRUE(t.frames_until([&] { return t.b->saved_state[0] != 0; }));
  EXPECT_STREQ(t.b->saved_state, "written,started");
  EXPECT_TRUE(os_file_exists(target.c_str()));
}

// A downloaded TypeScript script is kept as ".ts" and the confined host may still read the compiler.
TEST(TtScriptConsent, ADownloadedTypeScriptScriptRuns) {
  ScriptTable t;
  strcpy(t.b->host_file, (ScriptTable::source_dir() + "/scripting/host/index.js").c_str());
  std::string saves = t.dir + "/saves";
  const std::string script = "const n: number = 40 + 2;\ntable.on('load', () => table.setSaved('ts ' + n));\n";
  EXPECT_FALSE(tt_script_consent_offer(t.w, saves.c_str(), "scripts/main.ts", (const u8*)script.data(),
                                       (u32)script.size(), ""));
  ASSERT_TRUE(tt_script_consent_answer(t.w, saves.c_str(), true, ""));
  std::string path = t.b->script_path;
  EXPECT_EQ(path.substr(path.size() - 3), ".ts");
  ASSERT_TRUE(t.frames_until([&] { return t.b->saved_state[0] != 0 || t.toast()[0] != 0; }));
  EXPECT_STREQ(t.b->saved_state, "ts 42") << t.toast();
}

TEST(TtScriptConsent, ANodeWithoutThePermissionModelRunsNoDownloadedScript) {
  ScriptTable t;
  std::string saves = t.dir + "/saves";
  const std::string script = "table.on('load', () => table.setSaved('ran'));\n";
  const u8* bytes = (const u8*)script.data();
  // Even a recorded yes does not run it; the prompt shows why.
  ASSERT_TRUE(tt_script_consent_record(saves.c_str(), tt_sha256_hex(bytes, (u32)script.size()).value, "main.js", true));
  const char* versions[] = {"v18.19.0", "garbage", "v9"};
  for (const char* v : versions) {
    strcpy(t.b->runtime, fake_node(t, v).c_str());
    EXPECT_FALSE(tt_script_consent_offer(t.w, saves.c_str(), "main.js", bytes, (u32)script.size(), "")) << v;
    TtScriptConsent* c = tt_script_consent_find(t.w);
    EXPECT_EQ(c->pending, 1u) << v;
    EXPECT_EQ(c->runtime_refused, 1u) << v;
    EXPECT_FALSE(tt_script_consent_answer(t.w, saves.c_str(), true, "")) << v;
    EXPECT_EQ(t.b->enabled, 0u) << v;
  }
  strcpy(t.b->runtime, (t.dir + "/no-such-node").c_str());
  tt_script_consent_offer(t.w, saves.c_str(), "main.js", bytes, (u32)script.size(), "");
  EXPECT_EQ(tt_script_consent_find(t.w)->node_major, 0u);
  EXPECT_EQ(tt_script_consent_find(t.w)->runtime_refused, 1u);
  strcpy(t.b->runtime, fake_node(t, "v20.11.1").c_str());
  EXPECT_EQ(tt_script_node_major(t.b->runtime), 20u);
}

// The permission model's switch follows Node's version: it took the name "--permission" in 22.13
// and 23.5. A Node answering v24 starts the downloaded script with it.
TEST(TtScriptConsent, ThePermissionSwitchFollowsNodesVersion) {
  struct Case {
    u32 major, minor;
    const char* flag;
  };
  const Case cases[] = {
      {20, 20, "--experimental-permission"}, {22, 12, "--experimental-permission"}, {22, 13, "--permission"},
      {23, 4, "--experimental-permission"},  {23, 5, "--permission"},               {24, 0, "--permission"},
  };
  for (const Case& c : cases) EXPECT_STREQ(tt_script_node_permission_flag(c.major, c.minor), c.flag) << c.major << "." << c.minor;
  ScriptTable t;
  std::string saves = t.dir + "/saves";
  const std::string args = t.dir + "/args.txt";
  std::string node = t.write("node24", "#!/bin/sh\nif [ \"$1\" = --version ]; then echo v24.1.0; exit 0; fi\n"
                                       "printf '%s\\n' \"$@\" > '" + args + "'\n");
  chmod(node.c_str(), 0700);
  strcpy(t.b->runtime, node.c_str());
  u32 minor = 0;
  EXPECT_EQ(tt_script_node_major(t.b->runtime, &minor), 24u);
  EXPECT_EQ(minor, 1u);
  const std::string script = "table.on('load', () => table.setSaved('ran'));\n";
  const u8* bytes = (const u8*)script.data();
  ASSERT_TRUE(tt_script_consent_record(saves.c_str(), tt_sha256_hex(bytes, (u32)script.size()).value, "main.js", true));
  ASSERT_TRUE(tt_script_consent_offer(t.w, saves.c_str(), "main.js", bytes, (u32)script.size(), ""));
  ASSERT_TRUE(t.frames_until([&] { return !ScriptTable::read_file(args).empty(); }));
  std::string text = ScriptTable::read_file(args);
  EXPECT_EQ(text.rfind("--permission\n", 0), 0u) << text;
  EXPECT_EQ(text.find("--experimental-permission"), std::string::npos) << text;
}

// The whole path: a package carrying "scripts/main.js" asks, the console command answers, a second
// load of the same package runs it at once.
TEST(TtScriptConsent, APackagesScriptIsAnsweredByTheConsoleCommand) {
  ScriptTable t;
  strcpy(t.b->host_file, (ScriptTable::source_dir() + "/scripting/host/index.js").c_str());
  std::string saves = t.dir + "/saves";
  TtAssetStore store = {};
  store.arena = arena_create(MB(16), KB(64));
  arena_allocator(&store.allocator, store.arena);
  const std::string script = "table.on('load', (e) => table.setSaved('package ' + e.savedState));\n";
  const std::string other = "table.on('load', () => table.setSaved('other'));\n";
  Arena* a = arena_create(MB(16), KB(64));
  Allocator alloc;
  arena_allocator(&alloc, a);
  tt_script_reset(t.w, "doc");
  String doc = tt_table_write_json(t.w, &t.query, &alloc);
  const char manifest[] = "{\"id\":\"test.consent\",\"name\":\"Consent\"}";
  TtSha256Digest d_main = tt_sha256(script.data(), (u32)script.size());
  TtSha256Digest d_other = tt_sha256(other.data(), (u32)other.size());
  // "main.js" wins over a script listed before it.
  TtPackageEntry entries[4] = {
      {"manifest.json", 0, nullptr, manifest, (u32)sizeof(manifest) - 1},
      {"table.json", 0, nullptr, doc.value, doc.len},
      {"scripts/helper.js", TT_ASSET_KIND_SCRIPT, &d_other, other.data(), (u32)other.size()},
      {"scripts/main.js", TT_ASSET_KIND_SCRIPT, &d_main, script.data(), (u32)script.size()},
  };
  u32 size = 0;
  u8* package = tt_package_write("TTGAME01", entries, 4, &alloc, &size);
  ASSERT_TRUE(package);
  tt_script_reset(t.w, "");
  EXPECT_TRUE(tt_script_consent_command(t.w, saves.c_str(), "run"));  // nothing waits yet
  ASSERT_TRUE(tt_package_import(t.w, &t.meshes, &store, &t.query, package, size, TT_IMPORT_TABLE));
  tt_script_consent_update(t.w, &store, saves.c_str());
  TtScriptConsent* c = tt_script_consent_find(t.w);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->pending, 1u);
  EXPECT_STREQ(c->digest.value, d_main.text);
  EXPECT_STREQ(c->name.value, "scripts/main.js");
  for (int i = 0; i < 5; ++i) t.frame();
  EXPECT_EQ(t.b->process.process, 0);
  EXPECT_TRUE(tt_script_consent_command(t.w, saves.c_str(), "maybe"));
  EXPECT_TRUE(tt_script_consent_command(t.w, saves.c_str(), ""));
  EXPECT_EQ(tt_script_consent_command(t.w, saves.c_str(), " run \r\n"), nullptr);
  ASSERT_TRUE(t.frames_until([&] { return strcmp(t.b->saved_state, "package doc") == 0; }));
  // Loaded again: runs without asking, with the document's saved state.
  ASSERT_TRUE(tt_package_import(t.w, &t.meshes, &store, &t.query, package, size, TT_IMPORT_TABLE));
  tt_script_consent_update(t.w, &store, saves.c_str());
  EXPECT_EQ(c->pending, 0u);
  EXPECT_EQ(t.b->sandboxed, 1u);
  EXPECT_STREQ(t.b->saved_state, "doc");  // the document's, handed to the new run
  ASSERT_TRUE(t.frames_until([&] { return strcmp(t.b->saved_state, "package doc") == 0; }));
  arena_destroy(a);
  arena_destroy(store.arena);
}

}  // namespace

// "script_package": the table written as a package whose own script is the player's file; loading
// that package offers exactly that script. Assets travel along; a script the store held before
// (an earlier table's own) does not.
TEST(TtScriptPackage, ThePackageCarriesTheTableAndTheScriptAsItsOwn) {
  ScriptTable t;
  tt_spawn_die(t.w, &t.meshes, v3{0.1f, 0.1f, 0.1f}, 6, 0, "Packed die");
  tt_script_reset(t.w, "kept state");
  auto make_store = [] {
    TtAssetStore s = {};
    s.arena = arena_create(MB(16), KB(64));
    arena_allocator(&s.allocator, s.arena);
    return s;
  };
  TtAssetStore store = make_store();
  ASSERT_GE(tt_asset_store_add(&store, 7, "blob", nullptr, "blob bytes", 10), 0);
  ASSERT_GE(tt_asset_store_add(&store, TT_ASSET_KIND_SCRIPT, "scripts/main.js", nullptr, "old()", 5), 0);
  const std::string script = "table.on('load', () => table.sendChat('packed'));\n";
  std::string js = t.write("my script.js", script);
  std::string ts = t.write("typed.ts", "const n: number = 1;\n");
  t.write("empty.js", "");
  std::string out = t.dir + "/out/table.ttgame";
  // Usage and refusals.
  const std::string refused[] = {
      "", js, "\"" + js + "\" " + t.dir + "/a.zip", t.dir + "/notes.txt " + out, t.dir + "/missing.js " + out,
      t.dir + "/empty.js " + out, "\"" + js + " " + out, "\"" + js + "\" " + out + " extra",
  };
  for (const std::string& args : refused)
    EXPECT_NE(tt_script_package_command(t.w, &t.query, &store, args.c_str()), nullptr) << args;
  EXPECT_FALSE(os_file_exists(out.c_str()));
  const char* error = tt_script_package_command(t.w, &t.query, &store, ("\"" + js + "\"  " + out + " \n").c_str());
  ASSERT_EQ(error, nullptr) << error;
  // Loaded on another table: the table, its blob and the one script, which waits for the player.
  ScriptTable other;
  TtAssetStore loaded = make_store();
  std::string bytes = ScriptTable::read_file(out);
  ASSERT_TRUE(tt_package_import(other.w, &other.meshes, &loaded, &other.query, bytes.data(), (u32)bytes.size(),
                                TT_IMPORT_TABLE));
  EXPECT_EQ(ecs_query_count(&other.query), 1);
  EXPECT_STREQ(other.b->saved_state, "kept state");
  u32 scripts = 0, blobs = 0;
  for (u32 i = 0; i < loaded.count; ++i) {
    scripts += loaded.entries[i].kind == TT_ASSET_KIND_SCRIPT;
    blobs += loaded.entries[i].kind == 7 && loaded.entries[i].size == 10;
  }
  EXPECT_EQ(scripts, 1u);
  EXPECT_EQ(blobs, 1u);
  std::string saves = other.dir + "/saves";
  tt_script_consent_update(other.w, &loaded, saves.c_str());
  TtScriptConsent* c = tt_script_consent_find(other.w);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->pending, 1u);
  EXPECT_STREQ(c->name.value, "scripts/main.js");
  EXPECT_STREQ(c->digest.value, tt_sha256_hex(script.data(), (u32)script.size()).value);
  // A TypeScript file is the package's "scripts/main.ts".
  ASSERT_EQ(tt_script_package_command(t.w, &t.query, &store, (ts + " " + out).c_str()), nullptr);
  bytes = ScriptTable::read_file(out);
  ASSERT_TRUE(tt_package_import(other.w, &other.meshes, &loaded, &other.query, bytes.data(), (u32)bytes.size(),
                                TT_IMPORT_TABLE));
  tt_script_consent_update(other.w, &loaded, saves.c_str());
  EXPECT_STREQ(c->name.value, "scripts/main.ts");
  EXPECT_EQ(c->typescript, 1u);
  arena_destroy(store.arena);
  arena_destroy(loaded.arena);
}
