#pragma once
// Crash upload: in the runs after a crash, the records left in crashes/pending are sent one at a
// time (user names and secrets scrubbed out), with the end of the session log they name and the
// engine symbol maps of their modules, and each sent crash becomes a telemetry event. A server in
// trouble pauses crash uploads for 15 minutes across runs; "crash_reports_off" switches them off.

#include "lib/base/base_types.h"

struct Allocator;
struct CrashRecordView;
struct ReportUploader;
struct Telemetry;

static constexpr u32 CRASH_UPLOAD_MAX_PER_RUN = 8;
static constexpr u64 CRASH_RECORD_MAX_BYTES = 4194304;
static constexpr u64 CRASH_BACKOFF_MS = 899999;  // more than this has passed: the pause is over
static constexpr u64 CRASH_MAX_AGE_MS = 2592000000ull;
static constexpr u64 CRASH_TMP_AGE_MS = 59999;
static constexpr u64 CRASH_LOG_LIMIT_PUBLISH = 262144;
static constexpr u64 CRASH_LOG_LIMIT = 8388608;
static constexpr u32 CRASH_TAIL_TRIM = 65536;

enum : u32 { CRASH_RUN_WORKING = 0, CRASH_RUN_FINISHED = 1, CRASH_RUN_PAUSED = 2 };

struct CrashUploadDesc {
  const char* api_base;  // https:// base of the upload API
  const char* key;       // 64 characters
  u64 upload_tag;        // names the back-off file
  Telemetry* telemetry;  // when telemetry is active, else null
  const char* root;      // upload root; null = upload_root_dir
};

struct CrashUploader;

CrashUploader* crash_upload_start(const CrashUploadDesc* desc);
// Run state (0 working, 1 finished or switched off, 2 paused); null gives 1.
u32 crash_upload_update(CrashUploader* uploader);
void crash_upload_stop(CrashUploader* uploader);
// Records sent and refused so far, and symbol maps stored.
u32 crash_upload_sent(const CrashUploader* uploader);
u32 crash_upload_refused(const CrashUploader* uploader);
u32 crash_upload_symbols_stored(const CrashUploader* uploader);

// Back-off file time in ms since 1970; 0 when missing.
u64 crash_backoff_time(const char* path);

// ---------------------------------------------------------------------------------------------
// Scrubbing and signatures (pure, in place)

// Scrubs every line; the log_tail block is cut to whole lines when 64 KiB or longer. New length.
u32 crash_record_scrub(char* text, u32 length);
// User names in paths become '~'; values of options naming a secret, token, password, ticket or
// key, and "Bearer " values, become "***". New length (never longer).
u32 scrub_user_paths(char* text, u32 length);
// Drops up to and including the first newline (0 when there is none), then scrub_user_paths.
u32 scrub_user_paths_tail(char* text, u32 length);
// At `position`: a drive-letter path into a Users folder; the end of the user name, else 0.
u32 scrub_drive_user_path(const char* text, u32 length, u32 position);
// FNV-1a 64 of the first five non-system frames as "module+0xoffset" lines; the top frame text
// (copied into the allocator) through top_frame.
u64 crash_signature(const CrashRecordView* view, Allocator* allocator, const char** top_frame);
bool crash_module_is_system(const char* path, u32 length);
// Exactly 40 hex digits: the only module ids that name a symbol map path.
bool crash_module_id_ok(const char* id, u32 length);

// ---------------------------------------------------------------------------------------------
// Service start (the program's upload services; root = the upload root)

// Always a record: disabled without settings, when the build turns telemetry off, or when the
// user opted out (DO_NOT_TRACK or telemetry_off), whatever the app kind.
Telemetry* upload_services_telemetry_start(const char* root, bool build_enabled);
// Null without settings or under DO_NOT_TRACK; crash_reports_off is handled by the uploader.
CrashUploader* upload_services_crash_start(const char* root, Telemetry* telemetry);
ReportUploader* upload_services_report_start(const char* root);
// The upload tag of this product: names its back-off file and its spool files.
u64 upload_services_tag(void);
