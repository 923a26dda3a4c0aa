// The automation session: a client outside the game writes "<prefix>.request" (a JSON object with
// "id", "name" and "args") and the game answers in "<prefix>.response" with
// {"id":"…","ok":true|false,"result":…}. The prefix comes from TT_MCP_SESSION. The files are used
// only while the prefix's folder belongs to the player, is a real folder (no symbolic link) and is
// writable by nobody else; the paths a request names must stay inside that folder (images also
// inside the saves folder).
#pragma once

#include "tabletop/tt_script.h"

struct RendererState;
struct TtAssetStore;

enum : u32 {
  TT_SESSION_REQUEST_MAX = 1048576,   // bytes of a request file
  TT_SESSION_ID_LENGTH = 36,
  TT_SESSION_IMAGE_MAX = 0x5000000,   // bytes of an image a tool reads
  TT_SESSION_JSON_NODE_BUDGET = 100000,
};

// What the game lends the session for one frame. Null hooks refuse their tools.
struct TtScriptSession {
  TtScriptCtx* ctx;
  RendererState* renderer;  // may be null: mats and board images are then refused
  TtAssetStore* store;      // the custom asset store (board images)
  const char* saves_dir;    // images may also come from here; null: only the session's folder
  void* user;
  // Opens the publication form at its editing step; false without a signed-in user.
  bool (*publish)(void* user);
  // Asks the engine to capture the next frame into `path` (PNG); false while another is pending.
  bool (*screenshot)(void* user, const char* path);
};

// Once per frame, first in the frame cycle: takes a new request when the request file changed,
// runs its tool and writes the response.
void tt_mcp_session_update(TtScriptSession* session);

// Runs one request text as if read from the request file; false when it is ignored (no response).
// Exposed for the fuzz target and the tests; the folder checks are the caller's.
bool tt_mcp_session_run(TtScriptSession* session, const char* text, u32 length);

// The tile builder's rotation step (0..5, sixty degrees each) for a rotation in degrees, truncated
// to a whole number first.
u32 tt_session_tile_rotation(f64 degrees);
// True when `dir` is a folder (not a link) owned by this user and not writable by group or others.
bool tt_session_folder_trusted(const char* dir);
// Resolves `path` (relative to the working folder, or absolute) into `out` when it lies inside one
// of the folders (after following links; ".." components refused). must_exist: the file itself
// must exist; else only its folder must.
bool tt_session_path_inside(const char* path, const char* const* folders, u32 folder_count, bool must_exist,
                            char* out, u32 capacity);
