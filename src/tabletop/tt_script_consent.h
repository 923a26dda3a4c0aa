// A table's own script (one that arrived with a downloaded table: a package, a cloud bundle or the
// embedding host) runs only after the player said yes to it. The answer is kept by the script's
// SHA-256 in "<saves>/script_consent.json" and applies whenever that exact script comes again; a
// changed script asks again. A script the player chose locally runs without asking.
#pragma once

#include "engine/ecs/ecs.h"
#include "lib/base/base_string.h"

struct TtAssetStore;

enum TtScriptConsentAnswer : u32 {
  TT_SCRIPT_CONSENT_UNKNOWN = 0,  // never asked: the prompt asks
  TT_SCRIPT_CONSENT_RUN = 1,
  TT_SCRIPT_CONSENT_SKIP = 2,
};

enum : u32 {
  TT_SCRIPT_CONSENT_SHORT_DIGEST = 12,  // digits of the digest the prompt shows
  // The oldest Node whose permission model confines a downloaded script (file writes and child
  // processes refused); an older one does not run downloaded scripts at all.
  TT_SCRIPT_NODE_PERMISSION_MAJOR = 20,
};

// The world's singleton "TtScriptConsent": the script offered last and whether the prompt waits.
struct TtScriptConsent {
  String128Bytes digest;   // 64 lower-case hex digits of the offered script's SHA-256
  String64Bytes name;      // its label ("main.js", ...)
  const u8* data;          // its bytes, owned by the custom asset store (lives for the run)
  u32 size;
  u32 typescript;          // the label ends in ".ts"
  u32 pending;             // the prompt waits for the player's answer
  u32 runtime_refused;     // the script runtime lacks the permission model: it cannot run
  u32 node_major;          // the runtime's major version (0 when it could not be asked)
  u32 node_minor;
  i32 arrived;             // a downloaded table was read: its script's asset index + 1, -1 for none
};

TtScriptConsent* tt_script_consent_find(EcsWorld* world);
TtScriptConsent* tt_script_consent_ensure(EcsWorld* world);

// The recorded answer for a digest (64 lower-case hex digits) in "<saves>/script_consent.json";
// UNKNOWN for a missing or unreadable file, a malformed entry or an unknown digest.
TtScriptConsentAnswer tt_script_consent_lookup(const char* saves_dir, const char* digest);
// Records the answer for a digest (replacing an earlier one), written atomically and owner-only.
bool tt_script_consent_record(const char* saves_dir, const char* digest, const char* name, bool run);

// The table's own script among the store's entries [first, store->count): the script asset labelled
// "main.js" or "main.ts", else the first script asset; -1 when none arrived.
i32 tt_script_consent_pick(const TtAssetStore* store, u32 first);

// A downloaded table (package, cloud bundle, the embedding host's table) was read with its own
// script at `asset_index` of the store (-1: it has none); the next frame step offers it.
void tt_script_consent_table_arrived(EcsWorld* world, i32 asset_index);
// The frame step: offers the script of a table read since the last call, with the saved state the
// table's document gave the bridge. A table without a script clears a waiting prompt.
void tt_script_consent_update(EcsWorld* world, const TtAssetStore* store, const char* saves_dir);

// Offers a downloaded table's script. A recorded yes writes its bytes to "<saves>/scripts/<digest>.js"
// (or ".ts"), points the bridge at that file confined by the runtime's permission model and resets the
// bridge with `saved_state`; a recorded no, a runtime without the permission model or no answer yet
// keeps the host stopped (the last two show the prompt). True when the script runs.
bool tt_script_consent_offer(EcsWorld* world, const char* saves_dir, const char* label, const u8* data, u32 size,
                             const char* saved_state);
// The player's answer to the waiting prompt (recorded, then applied as by a recorded answer); false
// when no prompt waits or the yes cannot be carried out.
bool tt_script_consent_answer(EcsWorld* world, const char* saves_dir, bool run, const char* saved_state);

// Major version of the Node program `runtime` ("v20.1.0" answers 20), asked once through
// `<runtime> --version`; 0 when it cannot be started or answers otherwise. `out_minor` (optional)
// receives the minor version.
u32 tt_script_node_major(const char* runtime, u32* out_minor = nullptr);
// The switch that turns on Node's permission model for a version: "--permission" from 22.13 and
// 23.5 on (where the model became stable under that name), "--experimental-permission" before.
const char* tt_script_node_permission_flag(u32 major, u32 minor);

// The console command "script_consent <run|skip>": answers the waiting prompt with the bridge's
// saved state; null on success, else the reason it failed.
const char* tt_script_consent_command(EcsWorld* world, const char* saves_dir, const char* args);
