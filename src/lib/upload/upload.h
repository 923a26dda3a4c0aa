#pragma once
// What the crash, report, symbol-map and telemetry uploaders share: the per-user folder tree
// under the upload root, the user's upload settings, the claim protocol ("%.claim-%" renames),
// the SHA-512 body digest, sent-folder trimming and the clock they read. Also the report and
// symbol-map uploaders. Everything runs on the main thread, one small step per frame; requests
// and file reads are asynchronous and only polled here.

#include "lib/base/base_types.h"

struct Allocator;
struct Arena;
struct ByteBuffer;
struct FileRead;
struct HttpRequest;

static constexpr u32 UPLOAD_KEY_LENGTH = 64;
static constexpr u32 UPLOAD_PATH_CAP = 1024;
static constexpr u64 UPLOAD_STALE_CLAIM_MS = 600000;  // a claim this old belongs to a dead run
static constexpr u32 UPLOAD_SENT_KEEP = 20;
static constexpr u64 UPLOAD_BODY_RESERVE = 64ull << 20;
static constexpr u64 SYMBOL_MAX_BYTES = 99614720;  // 95 MiB
static constexpr u64 SYMBOL_BODY_RESERVE = 1ull << 30;
static constexpr u64 SYMBOL_HASH_STEP = 4194304;

// The time the uploaders see; tests put their own clock in place.
struct UploadClock {
  u64 (*wall_ms)(void* user);  // milliseconds since 1970
  u64 (*mono_ns)(void* user);  // monotonic nanoseconds
  void* user;
};

// The user's upload settings, "<root>/upload.qxt" (type UploadSettings, fields api_base and key).
// Without them nothing is uploaded. The key never reaches a log line.
struct UploadSettings {
  char api_base[512];
  char key[UPLOAD_KEY_LENGTH + 1];
};

// ---------------------------------------------------------------------------------------------
// Shared pipeline

// Null puts the system clock back.
void upload_set_clock(const UploadClock* clock);
u64 upload_wall_ms(void);
u64 upload_mono_ns(void);
// The upload root: the per-user local data folder ($XDG_DATA_HOME, else ~/.local/share) + "/qx".
bool upload_root_dir(char* buffer, u32 capacity);
// SHA-512 of the body as 128 lowercase hex digits and a NUL.
void upload_sha512_hex(const void* body, u64 length, char out[129]);
// Copies a text into an allocator (null copies as empty).
char* upload_strdup(Allocator* allocator, const char* text);
// Reads "<root>/upload.qxt". False (nothing starts) when the file is missing or unreadable, the
// key is not 64 characters, or api_base is not an https:// URL (one WARN naming the file).
bool upload_settings_read(const char* root, UploadSettings* out);
// A key of exactly 64 characters.
bool upload_key_ok(const char* key);
// Renames `path` to "<path>.claim-<wall ms>" into `claimed`; false when the name does not fit or
// the rename fails.
bool upload_claim(const char* path, char* claimed, u32 capacity);
// The part of a name before ".claim-", and the claim time after it (0 when none); false when
// the name holds no claim.
bool upload_claim_split(const char* name, u32* base_length, u64* claim_ms);
// Deletes the files of `folder` with the oldest modification times until at most `keep` remain.
void upload_trim_sent(const char* folder, u32 keep);
// Moves a finished file into `sent_folder` as `name` (replacing a file of that name, deleting
// the claimed file when the move fails), stamps it with the current time and trims the folder.
void upload_finish_into(const char* claimed, const char* sent_folder, const char* name, u32 keep);
// Percent-encodes all but A-Z a-z 0-9 - . _ ~ (uppercase hex); the length, 0 when it does not fit.
u32 upload_percent_encode(const char* text, char* out, u32 capacity);
// An arena-backed allocator record for an uploader (arena_create with the given reserve and step).
Arena* upload_arena_create(u64 reserve, u64 step, Allocator* out_allocator);
// Polls a file read: false while it runs; once it has ended, *read is released and null, and the
// result is whether its bytes were taken into *out.
bool upload_read_finished(FileRead** read, ByteBuffer* out, bool* taken);
// Polls a request: false while it runs; once it has ended, *request is released and null and
// *status is the answer's status, -1 for a failed request.
bool upload_request_finished(HttpRequest** request, i32* status);
// The file in hand of the crash or report uploader: its claimed and own names (buffers the
// uploader owns), the body arena it is read into and the running read.
struct UploadPendingSlot {
  char* claimed;
  u32 claimed_capacity;
  char* unclaimed;
  u32 unclaimed_capacity;
  Arena* body_arena;
  Allocator* body_allocator;
  FileRead** read;
};

enum : u32 { UPLOAD_PENDING_SKIPPED = 0, UPLOAD_PENDING_OUT_OF_SIZE = 1, UPLOAD_PENDING_READING = 2 };
enum : u32 { UPLOAD_BODY_READING = 0, UPLOAD_BODY_READY = 1, UPLOAD_BODY_DROPPED = 2 };

// Claims a pending file and starts reading it into the emptied body arena. SKIPPED: the file is
// gone, its name does not fit, the claim failed or the read could not start (then it is back
// under its own name). OUT_OF_SIZE: claimed, but its size (*size) is outside [min_size, max_size];
// nothing is read.
u32 upload_pending_begin(const UploadPendingSlot* slot, const char* path, u64 min_size, u64 max_size, u64* size);
// Polls the body read: READING while it runs; READY with the bytes in *body; DROPPED when
// nothing was read (the file is back under its own name).
u32 upload_pending_body(UploadPendingSlot slot, ByteBuffer* body);
// Digests the body into `digest` and sends it (method: HttpMethod) with Authorization,
// X-Content-SHA512 and Content-Type; timeout_s 0 keeps the default timeouts.
HttpRequest* upload_send_digested(u32 method, const char* url, const char* bearer, const char* content_type,
                                  const void* body, u32 length, char digest[129], u32 timeout_s);
// Cancels and releases a running request and releases a running read (either may be null).
void upload_cancel_transfers(HttpRequest* request, FileRead* read);
// Moves a claimed file back to its own name, the first `base_length` characters of its claimed
// name (nothing when that name would not fit UPLOAD_PATH_CAP).
void upload_move_back(const char* claimed_path, u32 base_length);
// Moves a claimed file back to its own name (nothing when none is claimed) and forgets the claim.
void upload_unclaim(char* claimed, const char* unclaimed);

// ---------------------------------------------------------------------------------------------
// Report upload: ".qxreport" files in reports/pending, POSTed to "%/v1/reports"

struct ReportUploader;

// Null when the key is not 64 characters or the folders cannot be formed or made.
ReportUploader* report_upload_start(const char* api_base, const char* key, const char* root);
// Forms "<root>/reports/pending" and "<root>/reports/sent" (root null = upload_root_dir) and makes both.
bool report_dirs_init(Allocator* allocator, const char* root, char** pending_out, char** sent_out);
// True while there is work; false once stopped (also for null).
bool report_upload_update(ReportUploader* uploader);
// Cancels the request, releases the read, moves a claimed report back, frees everything.
void report_upload_stop(ReportUploader* uploader);
// Digest into `digest` and POST with Authorization, X-Content-SHA512, Content-Type.
HttpRequest* report_upload_send(const char* url, const char* bearer, const void* body, u32 length, char digest[129]);
void report_upload_finish(const char* claimed, const char* sent_folder, const char* name);
// Reports sent by this uploader so far.
u32 report_upload_sent(const ReportUploader* uploader);

// ---------------------------------------------------------------------------------------------
// Symbol map upload: HEAD first, PUT only after a 404

struct SymbolFile {
  const char* path;
  const char* module_id;   // 40 hex digits
  const char* store_name;  // "engine.map" for the crash uploader
  const char* kind;        // "map"
};

struct SymbolUploadDesc {
  const char* api_base;
  const char* key;
  const SymbolFile* files;
  u32 file_count;
  u64 hash_step;  // 0 = 4 MiB per update
};

struct SymbolUploader;

SymbolUploader* symbol_upload_start(const SymbolUploadDesc* desc);
// 0 working, 1 done without failure, 2 done with at least one failure (null gives 1).
u32 symbol_upload_update(SymbolUploader* uploader);
void symbol_upload_stop(SymbolUploader* uploader);
// "%/v1/symbols/%/" + the percent-encoded store name of the current file.
char* symbol_upload_url(const SymbolUploader* uploader, Allocator* allocator);
void symbol_upload_result(SymbolUploader* uploader, const char* reason);
// Counters: answered 201, answered 200 (already stored), failed.
u32 symbol_upload_uploaded(const SymbolUploader* uploader);
u32 symbol_upload_already_stored(const SymbolUploader* uploader);
u32 symbol_upload_failed(const SymbolUploader* uploader);
