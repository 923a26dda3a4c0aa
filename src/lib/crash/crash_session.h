// The session context (facts about the build, the application and the machine that every crash
// record carries, as "key value" lines), the crash folder set-up at start-up, and the build's
// identity texts.
#pragma once

#include "lib/base/base_arena.h"

struct StringBuilder;

// ---------------------------------------------------------------------------------------------
// Records

// Build identity of this build.
#define QX_BUILD_VERSION "0.7.1.002"
#define QX_BUILD_TAG ""
#define QX_PRODUCT_NAME "Pellimore"
#define QX_BUILD_TELEMETRY_OFF ""  // a non-empty text turns telemetry off in this build
static constexpr u64 QX_BUILD_PROJECT_HASH = 0x98028dcaa5bbb42cull;
// Records kept in crashes/local by runs that opted out of crash reports.
static constexpr u32 CRASH_LOCAL_KEEP = 20;
// Bytes the session text builder starts with.
static constexpr u32 SESSION_CONTEXT_INITIAL_CAP = 4096;

enum SessionBuildKind : u8 {
  SESSION_BUILD_DEV = 0,
  SESSION_BUILD_TEST = 1,
  SESSION_BUILD_PUBLISH = 2,
};

enum SessionAppKind : u8 {
  SESSION_APP_CLI = 0,
  SESSION_APP_STUDIO = 1,
  SESSION_APP_GAME_DEV = 2,
  SESSION_APP_GAME_PUBLISH = 3,
  SESSION_APP_HOOK = 4,
};

struct SessionIdentity {
  u8 build_kind;   // SessionBuildKind
  u64 engine_sha;  // the engine's commit hash, 0 when not known
  u64 session;     // the session id, 0 before services start
  u64 machine;     // the machine's install id, 0 when kept anonymous
};

// Texts may be null or empty when not known.
struct SessionDesc {
  u8 app_kind;  // SessionAppKind
  const char* app_version;
  const char* engine_version;
  const char* cli_version;
  const char* gpu_vendor;
  const char* gpu_name;
  const char* gpu_driver;
  u16 display_width, display_height;
  u16 scale_percent;  // display scale x 100, rounded (session_scale_percent)
  const char* game_title;
  const char* bundle_id;
  const char* command;
  u64 project_hash;  // 0 = the build's own project hash
};

// ---------------------------------------------------------------------------------------------
// Functions

// Prepares "<local app data>/qx/crashes/pending" and arms the crash writer with it. False when
// the folder is unknown, too long, or cannot be made (no records for this run).
bool crash_dirs_init(void);
// The same under a given root (the Linux local app data folder by default). A run opted out of
// crash reports (crash_reports_opted_out) arms "<root>/crashes/local" instead, keeping at most 20.
bool crash_dirs_init_at(const char* local_app_data);
// DO_NOT_TRACK set to anything but "", "0" or "false", or the marker "<root>/crash_reports_off".
bool crash_reports_opted_out(const char* root);
// Writes the session context and stores it into the crash writer.
void crash_session_set(const SessionIdentity* identity, const SessionDesc* desc);
// Builds the session context text (NUL-terminated) from `allocator`; a null allocator asserts.
String session_context_write(const SessionIdentity* identity, const SessionDesc* desc, Allocator* allocator);
// Appends "<key> <16 lowercase hex digits>\n".
void session_context_put_hex(StringBuilder* sb, const char* key, u64 value);
// scale x 100 rounded to the nearest integer; a scale of 0 or less counts as 1.
u16 session_scale_percent(f32 scale);

const char* qx_build_version(void);
const char* qx_build_tag(void);
const char* qx_product_name(void);
bool qx_build_telemetry_off(void);
