// The crash uploader's state machine: scan crashes/pending at start, then one step per frame.

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "lib/base/base_arena.h"
#include "lib/crash/crash_record.h"
#include "lib/crash/crash_session.h"
#include "lib/crash_report/crash_report.h"
#include "lib/telemetry/telemetry.h"
#include "lib/upload/upload.h"
#include "os/core/os_log.h"
#include "os/http/os_http.h"
#include "os/io/os_file_read.h"
#include "os/system/os_files.h"

// Sends pending crash records one after the other without blocking the caller. crash_upload_start
// repairs and sorts the pending folder, and each crash_upload_update then runs the handler of the
// current step. A record is claimed, read, scrubbed and PUT; only after the server has taken it do
// its log tail and symbol maps follow, and crash_record_done files it away and returns to
// STEP_NEXT. The handlers share the record in hand through CrashUploader: its claimed path, the
// parsed view, and one read or request at a time. crash_upload_stop may come at any step and gives
// a claimed record back.
enum : u32 {
  STEP_NEXT = 0,
  STEP_READ_RECORD = 1,
  STEP_RECORD_REQUEST = 2,
  STEP_READ_LOG = 3,
  STEP_LOG_REQUEST = 4,
  STEP_SYMBOLS = 5,
  STEP_NOTHING_LEFT = 6,
};

struct CrashUploader {
  Arena* arena;
  Allocator allocator;
  // Holds what belongs to the record in hand, such as the scrubbed copy, the log bytes and the top
  // frame text, apart from the paths and lists that last for the whole run.
  Arena* body_arena;
  Allocator body_allocator;
  char* api_base;
  char* bearer;
  char* key;
  char* pending;
  char* sent;
  char* symbols;
  char* backoff_path;
  u64 upload_tag;
  Telemetry* telemetry;
  u32 run_state;
  u32 step;
  // Sorted oldest first by crash_upload_scan; index is the next one to try and only moves forward.
  char** records;
  u32 record_count;
  u32 index;
  u32 refused, sent_count, symbols_stored;
  // Path of the record while this uploader holds it, emptied once the record is filed; unclaimed
  // is the path it goes back to and the source of its file name in the sent folder.
  char claimed[1151];
  char unclaimed[1150];
  char digest[129];
  FileRead* read;
  HttpRequest* request;
  SymbolUploader* symbol_run;
  // The scrubbed copy that is sent. The view is parsed again from it, so later steps work with
  // scrubbed text.
  char* record;
  u32 record_length;
  CrashRecordView view;
  char log_path[CRASH_PATH_CAP];
  char* log;
  u32 log_length;
  // Set when the log is longer than the limit, so that the bytes read may start in mid-line.
  u32 log_truncated;
  bool log_sent;
};

// The file's modification time is the start of the pause; its content is empty and plays no part.
u64 crash_backoff_time(const char* path) {
  FileStat st = os_file_stat(path);
  return st.exists ? st.mtime_us / 1000 : 0;
}

static const char* base_name(const char* path) {
  const char* b = path;
  for (const char* c = path; *c; c++)
    if (*c == '/' || *c == '\\') b = c + 1;
  return b;
}

static bool ends_with(const char* s, const char* suffix) {
  size_t n = strlen(s), m = strlen(suffix);
  return n >= m && memcmp(s + n - m, suffix, m) == 0;
}

// Works in two passes: the first puts right the names that earlier runs left behind, the second
// lists the folder again, so that the renamed files are found, and sorts the records.
static void crash_upload_scan(CrashUploader* u) {
  u64 now = upload_wall_ms();
  PathList all = os_list_files(u->pending, nullptr, &u->allocator);
  for (u32 i = 0; i < all.count; i++) {
    const char* path = all.items[i];
    u32 base_len;
    u64 claim_ms;
    if (upload_claim_split(path, &base_len, &claim_ms)) {
      // The claim time in the name tells a dead run's claim.
      if (now >= claim_ms && now - claim_ms >= UPLOAD_STALE_CLAIM_MS) upload_move_back(path, base_len);
    } else if (ends_with(path, ".qxcrash.tmp")) {
      FileStat st = os_file_stat(path);
      u64 mtime = st.mtime_us / 1000;
      // The first comparison keeps the unsigned difference from wrapping when the file is dated in
      // the future. A temporary file is taken over once 60000 ms have passed; a younger one stays
      // for a later scan.
      if (st.exists && now >= mtime && now - mtime > CRASH_TMP_AGE_MS) {
        char final_path[CRASH_PATH_CAP];
        // Cuts the four bytes of ".tmp", which turns "a.qxcrash.tmp" into "a.qxcrash", the ending
        // the second listing asks for.
        size_t n = strlen(path) - 4;
        if (n < sizeof final_path) {
          memcpy(final_path, path, n);
          final_path[n] = 0;
          os_move_file(path, final_path);
        }
      }
    }
  }
  PathList records = os_list_files(u->pending, ".qxcrash", &u->allocator);
  // One extra slot keeps the size above zero when there are no records.
  u->records = (char**)arena_alloc(u->arena, sizeof(char*) * (records.count + 1), 8, 1);
  u64* times = (u64*)arena_alloc(u->arena, sizeof(u64) * (records.count + 1), 8, 1);
  for (u32 i = 0; i < records.count; i++) {
    FileStat st = os_file_stat(records.items[i]);
    u64 mtime = st.mtime_us / 1000;
    // Records more than 30 days old are deleted unsent. One dated in the future is kept, as its
    // age cannot be told.
    if (st.exists && mtime <= now && now - mtime > CRASH_MAX_AGE_MS) {
      os_delete_file(records.items[i]);
      continue;
    }
    // Insert oldest first; equal times keep their listing order.
    u32 at = u->record_count;
    // With times 10 and 30 in place, a 20 moves the 30 to slot 2 and lands in slot 1. The strict
    // comparison is what keeps equal times in order.
    while (at > 0 && times[at - 1] > mtime) {
      times[at] = times[at - 1];
      u->records[at] = u->records[at - 1];
      at--;
    }
    times[at] = mtime;
    u->records[at] = records.items[i];
    u->record_count++;
  }
}

// The uploader lives inside its own arena, so destroying that arena on a failed start frees it and
// its strings. Null means that a setting, the root or memory was missing; being switched off or
// paused still gives an uploader, one that is already finished.
CrashUploader* crash_upload_start(const CrashUploadDesc* desc) {
  if (!desc || !upload_key_ok(desc->key) || !desc->api_base) return nullptr;
  Allocator a;
  Arena* arena = upload_arena_create(MB(1), KB(64), &a);
  if (!arena) return nullptr;
  CrashUploader* u = (CrashUploader*)arena_alloc(arena, sizeof(CrashUploader), 16, 1);
  u->arena = arena;
  u->allocator = a;
  char root[UPLOAD_PATH_CAP];
  // snprintf returns the length it needed, so a root too long for the buffer is refused instead of
  // being used cut short.
  bool have_root = desc->root ? snprintf(root, sizeof root, "%s", desc->root) < (int)sizeof root
                              : upload_root_dir(root, sizeof root);
  if (!have_root) {
    arena_destroy(arena);
    return nullptr;
  }
  char text[UPLOAD_PATH_CAP + 64];
  snprintf(text, sizeof text, "%s/crashes/pending", root);
  u->pending = upload_strdup(&u->allocator, text);
  snprintf(text, sizeof text, "%s/crashes/sent", root);
  u->sent = upload_strdup(&u->allocator, text);
  snprintf(text, sizeof text, "%s/crashes/symbols", root);
  u->symbols = upload_strdup(&u->allocator, text);
  snprintf(text, sizeof text, "%s/crashes/send_backoff_%llx", root, (unsigned long long)desc->upload_tag);
  u->backoff_path = upload_strdup(&u->allocator, text);
  u->api_base = upload_strdup(&u->allocator, desc->api_base);
  u->key = upload_strdup(&u->allocator, desc->key);
  snprintf(text, sizeof text, "Bearer %s", desc->key);
  u->bearer = upload_strdup(&u->allocator, text);
  // Clears the key from the stack buffer before it is used for another path.
  memset(text, 0, sizeof text);
  u->upload_tag = desc->upload_tag;
  u->telemetry = desc->telemetry;
  u->body_arena = upload_arena_create(UPLOAD_BODY_RESERVE, MB(1), &u->body_allocator);
  if (!u->body_arena) {
    arena_destroy(arena);
    return nullptr;
  }

  snprintf(text, sizeof text, "%s/crash_reports_off", root);
  if (os_file_exists(text)) {
    // Without a suffix the listing is not limited to records, so claimed and temporary files are
    // deleted as well and nothing waits for the day reports are switched on again.
    PathList all = os_list_files(u->pending, nullptr, &u->allocator);
    for (u32 i = 0; i < all.count; i++) os_delete_file(all.items[i]);
    u->run_state = CRASH_RUN_FINISHED;
    return u;
  }
  u64 backoff = crash_backoff_time(u->backoff_path);
  u64 now = upload_wall_ms();
  // The run goes ahead without a back-off file, with one dated in the future (the clock was set
  // back, and the subtraction would wrap), or after the pause: 899999 ms is still inside it,
  // 900000 is past it.
  if (backoff == 0 || now < backoff || now - backoff > CRASH_BACKOFF_MS) {
    crash_upload_scan(u);
    os_make_dir_all(u->sent);
    u->run_state = CRASH_RUN_WORKING;
  } else {
    // A start inside the pause reports finished; CRASH_RUN_PAUSED is kept for a run that met the
    // trouble itself.
    u->run_state = CRASH_RUN_FINISHED;
  }
  return u;
}

static void crash_upload_unclaim(CrashUploader* u) { upload_unclaim(u->claimed, u->unclaimed); }

// The uploader's buffers for the record in hand, as the shared claim and read steps take them.
static UploadPendingSlot crash_pending_slot(CrashUploader* u) {
  return UploadPendingSlot{u->claimed,    sizeof u->claimed, u->unclaimed, sizeof u->unclaimed,
                           u->body_arena, &u->body_allocator, &u->read};
}

// Moves the record back to pending untouched and goes on to the next one.
static void crash_skip_record(CrashUploader* u) {
  crash_upload_unclaim(u);
  // Moving the index on means the record is not tried again in this run, only in a later one.
  u->index++;
  u->step = STEP_NEXT;
}

static void crash_upload_finish(CrashUploader* u, bool sent) {
  const char* base = base_name(u->unclaimed);
  char name[300];
  size_t n = strlen(base);
  if (sent) {
    snprintf(name, sizeof name, "%s", base);
  } else {
    // Takes off the eight bytes of ".qxcrash": "abc.qxcrash" is filed as "abc.rejected".
    snprintf(name, sizeof name, "%.*s.rejected", (int)(n > 8 ? n - 8 : n), base);
  }
  upload_finish_into(u->claimed, u->sent, name, UPLOAD_SENT_KEEP);
  // From here no record is held, so a later crash_upload_stop has no claim of this record to give
  // back.
  u->claimed[0] = 0;
}

// The id becomes part of the URL, so this may only be called after crash_parse_ok has accepted the
// view. The suffix is empty for the record and "/log" for its log.
static HttpRequest* crash_upload_send(CrashUploader* u, const char* suffix, const void* body, u32 length) {
  char url[1200];
  snprintf(url, sizeof url, "%s/v1/crashes/%.*s%s", u->api_base, (int)u->view.id.len, u->view.id.ptr, suffix);
  return upload_send_digested(HTTP_PUT, url, u->bearer, "text/plain; charset=utf-8", body, length, u->digest, 0);
}

// A log tail is sent only from a regular file inside this user's session-log folder.
static bool crash_log_path_ok(const char* path) {
  char folder[CRASH_PATH_CAP];
  if (!path[0] || !os_log_session_folder(folder, sizeof folder)) return false;
  char real_folder[PATH_MAX], real_path[PATH_MAX];
  // realpath resolves links and "..", so the comparison is made on the real places. Either path
  // not existing means no log.
  if (!realpath(folder, real_folder) || !realpath(path, real_path)) return false;
  size_t n = strlen(real_folder);
  // The byte after the folder must be a slash: with the folder "/u/logs", n is 7 and "/u/logs2/a"
  // is turned down for its '2'.
  if (strncmp(real_path, real_folder, n) != 0 || real_path[n] != '/') return false;
  struct stat st;
  return stat(real_path, &st) == 0 && S_ISREG(st.st_mode);
}

// Collects at most 32 different modules that have a map on disk. Null, for no maps or a failed
// start, lets the caller finish the record at once. The file list points into arrays on this stack
// frame, which are gone after the return.
static SymbolUploader* crash_upload_symbols(CrashUploader* u) {
  SymbolFile files[32];
  char paths[32][CRASH_PATH_CAP];
  char ids[32][41];
  u32 count = 0;
  for (u32 i = 0; i < u->view.module_count && count < 32; i++) {
    const CrashModule* m = &u->view.modules[i];
    // The id comes from the record and becomes a file name below, so only plain hex digits may
    // pass; a slash or dots could lead out of the symbols folder.
    if (!crash_module_id_ok(m->id.ptr, m->id.len)) continue;
    // The id goes into the next free slot before it is known to be wanted. When the map is missing
    // or the id is a duplicate, count stays and the next module overwrites the slot.
    memcpy(ids[count], m->id.ptr, 40);
    ids[count][40] = 0;
    snprintf(paths[count], sizeof paths[count], "%s/%s.map", u->symbols, ids[count]);
    if (!os_file_exists(paths[count])) continue;
    bool dup = false;
    for (u32 k = 0; k < count; k++) dup |= strcmp(ids[k], ids[count]) == 0;
    if (dup) continue;
    files[count] = SymbolFile{paths[count], ids[count], "engine.map", "map"};
    count++;
  }
  if (!count) return nullptr;
  SymbolUploadDesc d = {};
  d.api_base = u->api_base;
  d.key = u->key;
  d.files = files;
  d.file_count = count;
  return symbol_upload_start(&d);
}

static void crash_upload_report_event(CrashUploader* u) {
  if (!u->telemetry) return;
  Allocator a = u->body_allocator;
  const char* top = "";
  u64 signature = crash_signature(&u->view, &a, &top);
  static const char* kinds[] = {"cli", "studio", "game_dev", "game_publish", "hook"};
  // The event carries the position in the list, so "game_dev" gives 2 and an unknown kind 255.
  // Reordering the names would change the meaning of the events.
  u8 kind = 255;
  for (u8 i = 0; i < 5; i++)
    if (u->view.app_kind.len == strlen(kinds[i]) && memcmp(u->view.app_kind.ptr, kinds[i], u->view.app_kind.len) == 0)
      kind = i;
  char id[64], version[256];
  snprintf(id, sizeof id, "%.*s", (int)u->view.id.len, u->view.id.ptr);
  snprintf(version, sizeof version, "%.*s", (int)u->view.app_version.len, u->view.app_version.ptr);
  TelemetryCrashFields f = {};
  f.app_kind = kind;
  f.signal = u->view.signal;
  f.fault_addr = u->view.fault_addr;
  f.signature = signature;
  f.uptime_ms = u->view.uptime_ms;
  f.project_hash = u->view.project_hash;
  f.crash_id = id;
  f.top_frame = top;
  f.app_version = version;
  u8 payload[4096];
  u32 n = telemetry_encode_crash(payload, sizeof payload, &f);
  if (n) telemetry_record(u->telemetry, TLM_EVENT_CRASH, payload, n);
}

// The event is made while the view still describes this record. A refused record gives no event
// but counts towards the limit of the run.
static void crash_record_done(CrashUploader* u, bool sent) {
  if (sent) {
    crash_upload_report_event(u);
    u->sent_count++;
  } else {
    u->refused++;
  }
  crash_upload_finish(u, sent);
  u->index++;
  u->step = STEP_NEXT;
}

// Parses the record into the view; the id must be 32 characters.
static bool crash_parse_ok(CrashUploader* u, const char* text, u32 length) {
  // Clears the fields of the record before, so that none of them shows through when this one lacks
  // a line.
  memset(&u->view, 0, sizeof u->view);
  return crash_record_parse(text, length, &u->body_allocator, &u->view) && u->view.id.len == 32;
}

// Claims the next pending record and starts reading it, or ends the run when none is left.
static void crash_step_next(CrashUploader* u) {
  // Sent and refused records share the limit of 8; skipped ones use up none of it.
  if (u->index >= u->record_count || u->sent_count + u->refused >= CRASH_UPLOAD_MAX_PER_RUN) {
    u->step = STEP_NOTHING_LEFT;
    return;
  }
  const char* path = u->records[u->index];
  UploadPendingSlot slot = crash_pending_slot(u);
  u64 size;
  u32 begun = upload_pending_begin(&slot, path, 1, CRASH_RECORD_MAX_BYTES, &size);
  if (begun == UPLOAD_PENDING_SKIPPED) {
    // The step stays STEP_NEXT, so the next update tries the following record.
    u->index++;
  } else if (begun == UPLOAD_PENDING_OUT_OF_SIZE) {
    // An empty file, or one above 4194304 bytes, is filed as rejected without being read.
    LOG_WARN("lib", "crash: % is % bytes; not sent", path, size);
    crash_record_done(u, false);
  } else {
    u->step = STEP_READ_RECORD;
  }
}

// Checks and scrubs the record once read, then PUTs it.
static void crash_step_read_record(CrashUploader* u) {
  ByteBuffer body;
  switch (upload_pending_body(crash_pending_slot(u), &body)) {
    case UPLOAD_BODY_READING:
      return;
    case UPLOAD_BODY_DROPPED:
      crash_skip_record(u);
      return;
    default:
      break;
  }
  bool ok = crash_parse_ok(u, (const char*)body.data, body.size);
  u->log_path[0] = 0;
  // The log path must be taken before scrubbing, which would turn "/home/anna/x.log" into
  // "~/x.log", a path that can no longer be opened.
  if (ok) snprintf(u->log_path, sizeof u->log_path, "%.*s", (int)u->view.log_file.len, u->view.log_file.ptr);
  if (ok) {
    // Scrubbing never lengthens the text, so a copy of the same size is enough.
    u->record = (char*)u->body_allocator.alloc(u->body_allocator.ctx, body.size + 1, 16, 0);
    memcpy(u->record, body.data, body.size);
    u->record_length = crash_record_scrub(u->record, body.size);
    // Parsing again makes the view describe the text that is sent, and shows that scrubbing left a
    // valid record.
    ok = crash_parse_ok(u, u->record, u->record_length);
  }
  if (!ok) {
    LOG_WARN("lib", "crash: % is not a crash record; not sent", u->unclaimed);
    crash_record_done(u, false);
    return;
  }
  u->request = crash_upload_send(u, "", u->record, u->record_length);
  if (!u->request) {
    crash_skip_record(u);
    return;
  }
  u->step = STEP_RECORD_REQUEST;
}

// Handles the answer to the record: on success the session log tail is read next.
static void crash_step_record_request(CrashUploader* u) {
  i32 status;
  if (!upload_request_finished(&u->request, &status)) return;
  // 409 counts as success: the store already has this record. Its log is then not sent, but the
  // symbol maps are still looked at.
  if (status == 200 || status == 201 || status == 409) {
    // An accepted record shows that the server is well again, so the pause ends.
    if (os_file_exists(u->backoff_path)) os_delete_file(u->backoff_path);
    u->log_sent = false;
    // The default when there is no log to read: with no request in hand, that step goes straight
    // on to the symbols.
    u->step = STEP_LOG_REQUEST;
    if (status != 409 && crash_log_path_ok(u->log_path)) {
      u64 size = os_file_stat(u->log_path).size;
      bool publish = u->view.app_kind.len == 12 && memcmp(u->view.app_kind.ptr, "game_publish", 12) == 0;
      u64 limit = publish ? CRASH_LOG_LIMIT_PUBLISH : CRASH_LOG_LIMIT;
      if (size > 0) {
        u64 n = size < limit ? size : limit;
        u->log_truncated = size > limit;
        u->log = (char*)u->body_allocator.alloc(u->body_allocator.ctx, n + 1, 16, 0);
        u->log_length = (u32)n;
        // Reads the end of the file, where the crash is. A 300000-byte log of a game_publish crash
        // gives n = 262144 read from offset 37856.
        u->read = os_start_read_file_range(u->log_path, size - n, (u32)n, u->log);
        if (u->read) u->step = STEP_READ_LOG;
      }
    }
  } else if (status == 400 || status == 413) {
    // These two answers are about this record alone, so it is set aside and the run goes on.
    LOG_WARN("lib", "crash: the store refused % (HTTP %); kept in crashes/sent",
             String{u->view.id.ptr, u->view.id.len}, status);
    crash_record_done(u, false);
  } else {
    // Any other status is taken as trouble at the server: the record goes back to pending, the
    // back-off file starts the pause, and the records not yet tried stay where they are.
    crash_upload_unclaim(u);
    os_write_file(u->backoff_path, "", 0);
    u->run_state = CRASH_RUN_PAUSED;
  }
}

// Scrubs the log tail once read and PUTs it beside the record.
static void crash_step_read_log(CrashUploader* u) {
  u32 s = os_read_file_poll(u->read);
  if (s == FILE_READ_RUNNING) return;
  i64 n = s == FILE_READ_DONE ? os_read_file_error(u->read) : -1;
  os_read_file_release(u->read);
  u->read = nullptr;
  // A failed or empty read is not repeated; the record goes on without its log.
  u->step = STEP_LOG_REQUEST;
  if (n > 0) {
    u32 len = (u32)n;
    len = u->log_truncated ? scrub_user_paths_tail(u->log, len) : scrub_user_paths(u->log, len);
    if (len) {
      u->request = crash_upload_send(u, "/log", u->log, len);
      u->log_sent = u->request != nullptr;
    }
  }
}

// Waits for the log upload, then starts the symbol maps of the record's modules.
static void crash_step_log_request(CrashUploader* u) {
  // A log that was not stored only gives a warning. The record itself has been accepted, so it
  // still ends up as sent.
  if (u->request) {
    i32 status;
    if (!upload_request_finished(&u->request, &status)) return;
    if (status != 200 && status != 201)
      LOG_WARN("lib", "crash: the session log of % was not stored (HTTP %)",
               String{u->view.id.ptr, u->view.id.len}, status);
  }
  u->symbol_run = crash_upload_symbols(u);
  if (u->symbol_run) {
    u->step = STEP_SYMBOLS;
  } else {
    crash_record_done(u, true);
  }
}

// Runs the symbol map upload to its end; the record then counts as sent.
static void crash_step_symbols(CrashUploader* u) {
  u32 r = symbol_upload_update(u->symbol_run);
  if (r == 0) return;
  if (r == 2) LOG_WARN("lib", "crash: the engine symbol map for % was not stored", String{u->view.id.ptr, u->view.id.len});
  // The count has to be read before symbol_upload_stop ends the run it belongs to.
  u->symbols_stored += symbol_upload_uploaded(u->symbol_run);
  symbol_upload_stop(u->symbol_run);
  u->symbol_run = nullptr;
  crash_record_done(u, true);
}

static void crash_step(CrashUploader* u) {
  switch (u->step) {
    case STEP_NEXT:
      crash_step_next(u);
      break;
    case STEP_READ_RECORD:
      crash_step_read_record(u);
      break;
    case STEP_RECORD_REQUEST:
      crash_step_record_request(u);
      break;
    case STEP_READ_LOG:
      crash_step_read_log(u);
      break;
    case STEP_LOG_REQUEST:
      crash_step_log_request(u);
      break;
    case STEP_SYMBOLS:
      crash_step_symbols(u);
      break;
    default:
      break;
  }
}

u32 crash_upload_update(CrashUploader* u) {
  if (!u) return CRASH_RUN_FINISHED;
  // Finished and paused are final for this uploader; further calls only repeat the state.
  if (u->run_state != CRASH_RUN_WORKING) return u->run_state;
  crash_step(u);
  if (u->step == STEP_NOTHING_LEFT && u->run_state == CRASH_RUN_WORKING) u->run_state = CRASH_RUN_FINISHED;
  return u->run_state;
}

void crash_upload_stop(CrashUploader* u) {
  if (!u) return;
  // Transfers are cancelled first because their buffers lie in the arenas destroyed below. The
  // record is given back so that a later run can send it, and both copies of the key are cleared
  // while the memory is still there. The main arena goes last, as it holds the uploader itself.
  upload_cancel_transfers(u->request, u->read);
  symbol_upload_stop(u->symbol_run);
  crash_upload_unclaim(u);
  memset(u->bearer, 0, strlen(u->bearer));
  memset(u->key, 0, strlen(u->key));
  arena_destroy(u->body_arena);
  arena_destroy(u->arena);
}

u32 crash_upload_sent(const CrashUploader* u) { return u ? u->sent_count : 0; }
u32 crash_upload_refused(const CrashUploader* u) { return u ? u->refused : 0; }
u32 crash_upload_symbols_stored(const CrashUploader* u) { return u ? u->symbols_stored : 0; }
