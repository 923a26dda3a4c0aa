// The player's consent to a downloaded table's script: the answers file, the offer and the answer.
#include "tabletop/tt_script_consent.h"

#include "tabletop/tabletop.h"
#include "tabletop/tt_custom_assets.h"
#include "tabletop/tt_digest.h"
#include "tabletop/tt_json.h"
#include "tabletop/tt_script.h"
#include "lib/formats/formats_json.h"
#include "os/core/os_core.h"
#include "os/core/os_thread_context.h"
#include "os/process/os_process.h"
#include "os/system/os_files.h"

#include <string.h>

namespace {

// Decides whether a script that came with a table may run, and starts it with Node's permission
// flag once the player agrees. tt_script_consent_table_arrived notes the asset;
// tt_script_consent_update picks it up and makes the offer, which stops the running host, hashes
// the bytes and looks the digest up in the answers file. A stored yes installs and starts the
// script, a stored no ends there, and otherwise the offer stays pending until
// tt_script_consent_answer, also reached through the command. The TtScriptConsent resource carries
// the offer between these calls.
const char kConsentFile[] = "script_consent.json";
const char kChannel[] = "script";

// Accepts 64 lowercase hex digits; null and uppercase fail. The digest is written to the answers
// file without escaping, so the lookup and the recording test it first.
bool is_digest(const char* s) {
  if (!s) return false;
  u32 n = 0;
  for (; s[n]; ++n)
    if (!((s[n] >= '0' && s[n] <= '9') || (s[n] >= 'a' && s[n] <= 'f'))) return false;
  return n == 64;
}

bool ends_with(const char* s, const char* tail) {
  size_t n = strlen(s), t = strlen(tail);
  return n >= t && memcmp(s + n - t, tail, t) == 0;
}

// The answers file's tree ("scripts": [{"sha256", "run", "name"}, ...]) in `alloc`; null node when
// it is missing or malformed.
TtJsonValue read_answers(const char* saves_dir, Allocator* alloc) {
  char path[1024];
  format_textf(path, sizeof(path), "%/%", saves_dir, kConsentFile);
  ByteBuffer file = os_read_file(path, alloc);
  if (!file.ok || !file.size) return TtJsonValue{};
  // The parser takes zero-terminated text, so the bytes are copied with a zero added. A zero
  // inside the file would end the text early and is treated as malformed.
  char* text = (char*)alloc->alloc(alloc->ctx, file.size + 1, 1, 0);
  if (!text) return TtJsonValue{};
  memcpy(text, file.data, file.size);
  text[file.size] = 0;
  if (memchr(file.data, 0, file.size)) return TtJsonValue{};
  return tt_json_parse_text(text, alloc);
}

// Null for a missing, malformed or differently shaped file, which callers treat as no stored
// answers.
const TtJsonValue* answers_list(const TtJsonValue* root) {
  const TtJsonValue* list = root->kind == TT_JSON_OBJECT ? tt_json_find(root, "scripts") : nullptr;
  return list && list->kind == TT_JSON_ARRAY ? list : nullptr;
}

bool install_and_run(EcsWorld* world, const char* saves_dir, TtScriptConsent* c, const char* saved_state) {
  char path[TT_SCRIPT_PATH_SIZE];
  // Named by digest, so scripts with different contents get different files and equal ones share
  // theirs.
  u64 n = format_textf(path, sizeof(path), "%/scripts/%%", saves_dir, c->digest.value, c->typescript ? ".ts" : ".js");
  if (n + 1 >= sizeof(path)) return false;
  // The file is the script itself: written anew when it is missing or holds other bytes.
  Arena* temp = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, temp);
  Allocator alloc;
  arena_allocator(&alloc, temp);
  ByteBuffer have = os_read_file(path, &alloc);
  bool same = have.ok && have.size == c->size && memcmp(have.data, c->data, c->size) == 0;
  temp_scope_end(&scope);
  if (!same && os_write_file_atomic(path, c->data, c->size, OS_ATOMIC_PRIVATE) != OS_ATOMIC_WRITTEN) {
    LOG_ERROR(kChannel, "Cannot write the table's script to %", path);
    return false;
  }
  TableScriptBridge* b = tt_script_bridge_find(world);
  if (!b) b = tt_script_init(world);
  if (!tt_script_set_path(b, path)) return false;
  // The path, sandboxing and permission flag are set before tt_script_reset, so they are in place
  // when the bridge starts over with the saved state.
  b->sandboxed = 1;
  b->permission_flag = tt_script_node_permission_flag(c->node_major, c->node_minor);
  tt_script_reset(world, saved_state);
  return true;
}

// Keeps any host stopped while the table's script waits for (or was refused) the player's yes: the
// script the bridge ran before belongs to another table.
void hold_bridge(EcsWorld* world) {
  TableScriptBridge* b = tt_script_bridge_find(world);
  if (!b) return;
  tt_script_stop_host(b, b->next_start);
  b->enabled = 0;
  // Panels and timers go too, since they came from the script being stopped.
  b->panel_count = b->timer_count = 0;
}

}  // namespace

TtScriptConsent* tt_script_consent_find(EcsWorld* world) {
  u32 index = world ? ecs_resource_find(world, "TtScriptConsent") : 0;
  return index ? (TtScriptConsent*)ecs_resource_get(world, index) : nullptr;
}

TtScriptConsent* tt_script_consent_ensure(EcsWorld* world) {
  u32 index = ecs_resource_find(world, "TtScriptConsent");
  if (!index) index = ecs_resource_add(world, sizeof(TtScriptConsent), alignof(TtScriptConsent), "TtScriptConsent");
  return (TtScriptConsent*)ecs_resource_ensure(world, index);
}

TtScriptConsentAnswer tt_script_consent_lookup(const char* saves_dir, const char* digest) {
  if (!saves_dir || !is_digest(digest)) return TT_SCRIPT_CONSENT_UNKNOWN;
  Arena* temp = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, temp);
  Allocator alloc;
  arena_allocator(&alloc, temp);
  TtJsonValue root = read_answers(saves_dir, &alloc);
  TtScriptConsentAnswer answer = TT_SCRIPT_CONSENT_UNKNOWN;
  if (const TtJsonValue* list = answers_list(&root)) {
    for (u32 i = 0; i < list->count; ++i) {
      const TtJsonValue* e = &list->items[i];
      const TtJsonValue* sha = tt_json_find(e, "sha256");
      const TtJsonValue* run = tt_json_find(e, "run");
      // The first entry with this digest and a boolean "run" decides; a malformed one is passed
      // over.
      if (!sha || sha->kind != TT_JSON_STRING || strcmp(sha->string, digest) != 0) continue;
      if (!run || run->kind != TT_JSON_BOOL) continue;
      answer = run->number != 0 ? TT_SCRIPT_CONSENT_RUN : TT_SCRIPT_CONSENT_SKIP;
      break;
    }
  }
  temp_scope_end(&scope);
  return answer;
}

bool tt_script_consent_record(const char* saves_dir, const char* digest, const char* name, bool run) {
  if (!saves_dir || !is_digest(digest)) return false;
  Arena* temp = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, temp);
  Allocator alloc;
  arena_allocator(&alloc, temp);
  // The whole file is rewritten. This digest's earlier entry is left out below, so a changed
  // answer replaces the old one; a file that is missing or cannot be parsed counts as empty.
  TtJsonValue root = read_answers(saves_dir, &alloc);
  StringBuilder sb;
  sb_create(&sb, 4096, &alloc);
  sb_append_cstr(&sb, "{\"scripts\":[\n");
  // The new answer first, then every other well-formed entry as it was.
  sb_append_cstr(&sb, "{\"sha256\":\"");
  sb_append_cstr(&sb, digest);
  sb_append_cstr(&sb, "\",\"run\":");
  sb_append_cstr(&sb, run ? "true" : "false");
  sb_append_cstr(&sb, ",\"name\":");
  // Names are free text and go through the JSON writer for escaping; digests, being hex, need
  // none.
  tt_json_write_string(&sb, name ? name : "");
  sb_append_cstr(&sb, "}");
  if (const TtJsonValue* list = answers_list(&root)) {
    for (u32 i = 0; i < list->count; ++i) {
      const TtJsonValue* e = &list->items[i];
      const TtJsonValue* sha = tt_json_find(e, "sha256");
      const TtJsonValue* was = tt_json_find(e, "run");
      if (!sha || sha->kind != TT_JSON_STRING || !is_digest(sha->string) || strcmp(sha->string, digest) == 0) continue;
      if (!was || was->kind != TT_JSON_BOOL) continue;
      sb_append_cstr(&sb, ",\n{\"sha256\":\"");
      sb_append_cstr(&sb, sha->string);
      sb_append_cstr(&sb, "\",\"run\":");
      sb_append_cstr(&sb, was->number != 0 ? "true" : "false");
      sb_append_cstr(&sb, ",\"name\":");
      tt_json_write_string(&sb, tt_json_get_string(e, "name", ""));
      sb_append_cstr(&sb, "}");
    }
  }
  sb_append_cstr(&sb, "\n]}\n");
  char path[1024];
  format_textf(path, sizeof(path), "%/%", saves_dir, kConsentFile);
  // Written before the scope ends, since the text is in the scratch arena.
  bool ok = os_write_file_atomic(path, sb.data, sb.length, OS_ATOMIC_PRIVATE) == OS_ATOMIC_WRITTEN;
  temp_scope_end(&scope);
  return ok;
}

// A file named main.js or main.ts wins at once, in whatever folder; otherwise the first script
// from `first` on is used. With lib/a.js before src/main.js, the second is picked. Entries without
// data are passed over, and -1 means no script was found.
i32 tt_script_consent_pick(const TtAssetStore* store, u32 first) {
  i32 found = -1;
  for (u32 i = first; store && i < store->count; ++i) {
    const TtAssetEntry* e = &store->entries[i];
    if (e->kind != TT_ASSET_KIND_SCRIPT || !e->data || !e->size) continue;
    const char* slash = strrchr(e->label.value, '/');
    const char* base = slash ? slash + 1 : e->label.value;
    if (strcmp(base, "main.js") == 0 || strcmp(base, "main.ts") == 0) return (i32)i;
    if (found < 0) found = (i32)i;
  }
  return found;
}

const char* tt_script_node_permission_flag(u32 major, u32 minor) {
  // Node takes the short flag from 22.13 and 23.5 on: 22.12 and 23.4 get the experimental form, 24
  // the short one.
  bool stable = major > 23 || (major == 23 && minor >= 5) || (major == 22 && minor >= 13);
  return stable ? "--permission" : "--experimental-permission";
}

// Runs the program with --version and reads the numbers from its answer: "v22.13.1" gives 22 and
// 13. It returns 0 when the program does not start or answers in another form.
u32 tt_script_node_major(const char* runtime, u32* out_minor) {
  if (out_minor) *out_minor = 0;
  if (!runtime || !runtime[0]) return 0;
  const char* argv[2] = {runtime, "--version"};
  OsProcessDesc desc = {};
  desc.argv = argv;
  desc.argc = 2;
  desc.stdio_pipes = 1;
  desc.stderr_pipe = 1;
  desc.kill_on_close = 1;
  desc.new_process_group = 1;
  OsProcess p = os_process_start_ex(&desc);
  if (!p.process) return 0;
  char out[64] = {};
  u32 fill = 0;
  // A version answer is a few bytes; a program that says nothing within 5 s is no Node.
  for (u32 waited = 0; waited < 5000; ++waited) {
    fill += os_pipe_read(os_process_stdout(&p), out + fill, sizeof(out) - 1 - fill);
    char scratch[256];
    // Error output is read and dropped, so a talkative program cannot stall on a full pipe.
    os_pipe_read(os_process_stderr(&p), scratch, sizeof(scratch));
    if (os_process_wait(&p, nullptr) == 0) {
      // Output written between the read above and the exit would be lost without this last read.
      fill += os_pipe_read(os_process_stdout(&p), out + fill, sizeof(out) - 1 - fill);
      break;
    }
    os_sleep_precise(1000);
  }
  // Reached after a timeout too, when the program may still be running.
  os_process_kill(&p);
  os_process_close(&p);
  out[fill] = 0;
  if (out[0] != 'v' || out[1] < '0' || out[1] > '9') return 0;
  u32 major = 0, minor = 0;
  const char* s = out + 1;
  // The bound keeps the value to six digits, well before u32 could overflow.
  for (; *s >= '0' && *s <= '9' && major < 100000; ++s) major = major * 10 + (u32)(*s - '0');
  if (*s == '.')
    for (++s; *s >= '0' && *s <= '9' && minor < 100000; ++s) minor = minor * 10 + (u32)(*s - '0');
  if (out_minor) *out_minor = minor;
  return major;
}

bool tt_script_consent_offer(EcsWorld* world, const char* saves_dir, const char* label, const u8* data, u32 size,
                             const char* saved_state) {
  TtScriptConsent* c = tt_script_consent_ensure(world);
  // Drops the previous offer, pending or not. The script's bytes are then kept as a pointer, not
  // copied, so data has to stay valid until the offer is answered.
  memset(c, 0, sizeof(*c));
  if (!data || !size) return false;
  if (!saves_dir) {
    // Without a saves folder no answer can be kept: the script does not run.
    hold_bridge(world);
    return false;
  }
  String128Bytes hex = tt_sha256_hex(data, size);
  c->digest = hex;
  string64_set(&c->name, label && label[0] ? label : "script");
  c->data = data;
  c->size = size;
  c->typescript = ends_with(c->name.value, ".ts") ? 1u : 0u;
  // The old host is stopped before the answer is looked up, so the previous script does not go on
  // beside the prompt.
  hold_bridge(world);
  TtScriptConsentAnswer answer = tt_script_consent_lookup(saves_dir, c->digest.value);
  if (answer == TT_SCRIPT_CONSENT_SKIP) {
    LOG_INFO(kChannel, "Table script % (%) not run: the player declined it", c->name.value, c->digest.value);
    return false;
  }
  TableScriptBridge* b = tt_script_bridge_find(world);
  // Comes after the test for a stored no, so a declined script starts no process. A runtime that
  // gives no version counts as major 0 and is refused like an old one.
  c->node_major = tt_script_node_major(b ? b->runtime : "node", &c->node_minor);
  c->runtime_refused = c->node_major < TT_SCRIPT_NODE_PERMISSION_MAJOR ? 1u : 0u;
  // A stored yes with an unfit Node falls through to pending, so the prompt can say why.
  if (answer == TT_SCRIPT_CONSENT_RUN && !c->runtime_refused) return install_and_run(world, saves_dir, c, saved_state);
  // Asked (or told why it cannot run) by the prompt.
  c->pending = 1;
  if (c->runtime_refused)
    LOG_WARN(kChannel, "Table script % not run: Node % lacks the permission model (Node % or later)", c->name.value,
             c->node_major, (u32)TT_SCRIPT_NODE_PERMISSION_MAJOR);
  return false;
}

bool tt_script_consent_answer(EcsWorld* world, const char* saves_dir, bool run, const char* saved_state) {
  TtScriptConsent* c = tt_script_consent_find(world);
  if (!c || !c->pending) return false;
  // Cleared first, so an offer takes one answer even when the steps below fail.
  c->pending = 0;
  if (run && c->runtime_refused) return false;
  // The answer is stored before the script starts; if it cannot be written, the script does not
  // run.
  if (!tt_script_consent_record(saves_dir, c->digest.value, c->name.value, run)) return false;
  if (!run) return true;
  return install_and_run(world, saves_dir, c, saved_state);
}

void tt_script_consent_table_arrived(EcsWorld* world, i32 asset_index) {
  if (!world) return;
  TtScriptConsent* c = tt_script_consent_ensure(world);
  // Stored one higher, so that 0 can mean nothing has arrived: asset 0 becomes 1, and a table
  // without a script gives -1.
  c->arrived = asset_index >= 0 ? asset_index + 1 : -1;
}

void tt_script_consent_update(EcsWorld* world, const TtAssetStore* store, const char* saves_dir) {
  TtScriptConsent* c = tt_script_consent_find(world);
  if (!c || !c->arrived) return;
  i32 arrived = c->arrived;
  // Taken once; later updates return early until another table arrives.
  c->arrived = 0;
  if (arrived < 0 || !store || (u32)(arrived - 1) >= store->count) {
    // A table without a script of its own: any earlier prompt belongs to another table.
    c->pending = 0;
    return;
  }
  const TtAssetEntry* e = &store->entries[arrived - 1];
  TableScriptBridge* b = tt_script_bridge_find(world);
  // The document just read handed its saved state to the bridge.
  char* saved = nullptr;
  Arena* temp = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, temp);
  if (b) {
    size_t n = strlen(b->saved_state);
    // Copied because the offer works on the same bridge and hands this text to tt_script_reset,
    // which might otherwise overwrite what it is reading.
    saved = (char*)arena_alloc(temp, n + 1, 1, 0);
    memcpy(saved, b->saved_state, n + 1);
  }
  tt_script_consent_offer(world, saves_dir, e->label.value, e->data, e->size, saved ? saved : "");
  temp_scope_end(&scope);
}

// Returns null on success and otherwise the message to show. Blanks around the word are trimmed,
// so " run" followed by a line end is accepted, while "runs" is not.
const char* tt_script_consent_command(EcsWorld* world, const char* saves_dir, const char* args) {
  const char* a = args ? args : "";
  while (*a == ' ' || *a == '\t') ++a;
  u32 n = (u32)strlen(a);
  while (n && (a[n - 1] == ' ' || a[n - 1] == '\t' || a[n - 1] == '\r' || a[n - 1] == '\n')) --n;
  bool run = n == 3 && memcmp(a, "run", 3) == 0;
  bool skip = n == 4 && memcmp(a, "skip", 4) == 0;
  if (!run && !skip) return "script_consent: expected run or skip";
  TtScriptConsent* c = tt_script_consent_find(world);
  if (!c || !c->pending) return "script_consent: no table script waits for an answer";
  // Refused here, before tt_script_consent_answer would clear pending, so the player can still
  // answer skip.
  if (run && c->runtime_refused) return "script_consent: this Node cannot confine a table's script (Node 20 or later)";
  TableScriptBridge* b = tt_script_bridge_find(world);
  Arena* temp = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, temp);
  char* saved = nullptr;
  if (b) {
    size_t len = strlen(b->saved_state);
    saved = (char*)arena_alloc(temp, len + 1, 1, 0);
    memcpy(saved, b->saved_state, len + 1);
  }
  bool ok = tt_script_consent_answer(world, saves_dir, run, saved ? saved : "");
  temp_scope_end(&scope);
  if (!ok) return "script_consent: the answer could not be carried out";
  LOG_INFO(kChannel, "Table script % (%): %", c->name.value, c->digest.value, run ? "run" : "not run");
  return nullptr;
}
