#pragma once
// Telemetry: small binary events collected into ".tlm" batches, spooled per user and posted to
// the upload API with an exponential back-off; a ring of four batches in memory when there is no
// spool. Main thread only. An opted-out user records, spools and sends nothing.

#include "lib/base/base_types.h"

struct Allocator;
struct Arena;
struct HttpRequest;
struct SessionDesc;

static constexpr u32 TLM_HEADER_SIZE = 52;
static constexpr u32 TLM_MAX_EVENTS = 4096;
static constexpr u32 TLM_MAX_PAYLOAD = 4096;
static constexpr u32 TLM_BATCH_CAPACITY = 65536;
static constexpr u32 TLM_MAX_FILE = 262144;
static constexpr u32 TLM_RING_SLOTS = 4;
static constexpr u32 TLM_PATH_CAP = 1280;
static constexpr u64 TLM_BATCH_OPEN_MS = 30000;
static constexpr u64 TLM_WAIT_FIRST_MS = 30000;
static constexpr u64 TLM_WAIT_LAST_MS = 1800000;
static constexpr u32 TLM_SPOOL_MAX_BYTES = 2097152;
static constexpr u32 TLM_SENT_MAX_FILES = 20;
static constexpr u32 TLM_SENT_MAX_BYTES = 5242880;
static constexpr u64 TLM_MAX_AGE_MS = 2592000000ull;  // 30 days

enum : u16 {
  TLM_EVENT_SESSION_START = 3,
  TLM_EVENT_SESSION_END = 4,
  TLM_EVENT_CRASH = 8,
};

enum : u32 { TLM_STORED = 0, TLM_REFUSED = 1, TLM_RETRY = 2 };

struct TlmHeader {
  u16 version;
  u8 build_kind;
  u8 variant;
  u64 upload_tag;
  u64 machine;
  u64 session;
  u64 engine_sha;
  u64 batch_start_ms;
  u16 event_count;
  u32 events_offset;  // validator output: where the events start and end
  u32 events_end;
};

struct TlmBatch {
  u8* buffer;
  u32 capacity;
  u32 used;
  u16 event_count;
  u32 failed;
};

struct TelemetryDesc {
  u8 build_kind;  // 0 dev, 1 test, 2 publish
  u8 variant;     // 0..5
  u64 upload_tag;
  u64 engine_sha;
  const char* key;  // 64 characters
  i32 enabled;
  i32 memory_only;
  i32 anonymous;
  const char* api_base;  // https:// base of the upload API
  const char* root;      // upload root; null = upload_root_dir
  u32 max_batches;       // 0 = 500
};

struct AutomationInfo {
  char name[32];
  char version[32];
};

struct TelemetrySessionFields {
  u8 app_kind;
  u64 project_hash;
  u32 core_count;
  u64 memory_bytes;
  u16 display_width, display_height, scale_percent;
  const char* texts[14];  // app, engine and tool versions, OS name and version, processor, GPU
                          // vendor, name and driver, agent name and version, "", game title, bundle id
};

struct TelemetryCrashFields {
  u8 app_kind;
  u32 signal;
  u64 fault_addr;
  u64 signature;
  u64 uptime_ms;
  u64 project_hash;
  const char* crash_id;
  const char* top_frame;
  const char* app_version;
};

struct Telemetry {
  Arena* arena;
  Allocator* allocator;
  i32 enabled;
  i32 memory_only;
  u8 build_kind, variant;
  u64 upload_tag;
  u64 machine;
  u64 session;
  u64 engine_sha;
  char* url;
  char* bearer;
  char* spool;
  char* sent;
  char tag_text[19];  // "-" + 16 hex digits + "-"
  u32 max_batches;
  TlmBatch batch;
  i32 batch_open;
  u64 batch_start_ms;
  u64 batch_start_ns;
  u8* ring[TLM_RING_SLOTS];
  u32 ring_length[TLM_RING_SLOTS];
  u32 ring_oldest;
  u32 ring_count;
  HttpRequest* request;
  u8* upload;
  u32 upload_length;
  char* claimed_path;
  char* unclaimed_path;
  const char* claim;  // claimed_path while a claim is in hand, else null
  u64 last_attempt_ns;
  u64 wait_ms;
  u64 next_wait_ms;
  i32 last_status;
  u32 sequence;
  u64 session_start_ns;
};

// ---------------------------------------------------------------------------------------------
// Batches and spool

bool tlm_batch_begin(TlmBatch* batch, u8* buffer, u32 capacity, const TlmHeader* header);
bool tlm_batch_validate(const u8* bytes, u64 length, TlmHeader* out);
void telemetry_record(Telemetry* t, u16 kind, const void* payload, u32 length);
void telemetry_close_batch(Telemetry* t);
void telemetry_spool_batch(Telemetry* t, const u8* bytes, u32 length);
bool telemetry_claim_spool(Telemetry* t);
bool telemetry_spool_name_matches(const Telemetry* t, const char* path);
void telemetry_prune(const char* folder, u32 max_files, u64 max_bytes);
void telemetry_spool_recover(Telemetry* t);
void telemetry_memory_mode(Telemetry* t);
bool telemetry_dirs(Allocator* allocator, const char* root, char** spool_out, char** sent_out);
// "<spool>/<13-digit start><tag text><16-hex session>-<6-digit sequence>.tlm"
u32 telemetry_spool_name(const Telemetry* t, u64 batch_start_ms, u32 sequence, char* out, u32 capacity);

// ---------------------------------------------------------------------------------------------
// Service

// Always a record; a disabled one (records nothing) when desc.enabled is 0 or the key is not 64
// characters.
Telemetry* telemetry_start(const TelemetryDesc* desc);
i32 telemetry_enabled(const Telemetry* t);
// 2 when DO_NOT_TRACK is set to something other than "", "0" or "false"; 1 when the marker file
// "<root>/telemetry_off" exists (root null = upload_root_dir); else 0.
i32 telemetry_opted_out(const char* root);
u64 telemetry_install_id(void);
// Environment reader: the value's length, 0 when unset or empty.
typedef u32 (*TelemetryEnvReader)(void* user, const char* name, char* out, u32 capacity);
u32 telemetry_getenv(void* user, const char* name, char* out, u32 capacity);
bool telemetry_detect_automation(TelemetryEnvReader reader, void* user, char* scratch, u32 scratch_size,
                                 AutomationInfo* out);
void telemetry_session_begin(Telemetry* t, const SessionDesc* desc);
void telemetry_session_end(Telemetry* t, i32 exit_code);
u32 telemetry_encode_session(u8* buffer, u32 capacity, const TelemetrySessionFields* fields);
u32 telemetry_encode_crash(u8* buffer, u32 capacity, const TelemetryCrashFields* fields);
void telemetry_update(Telemetry* t);
void telemetry_upload_result(Telemetry* t, u32 outcome, i32 status);
void telemetry_cancel_upload(Telemetry* t);
void telemetry_destroy(Telemetry* t);
