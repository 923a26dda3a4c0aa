// Report upload: any non-empty ".qxreport" file in reports/pending is POSTed unchanged to
// "%/v1/reports", then kept in reports/sent (refused ones as "%.rejected").

#include <stdio.h>
#include <string.h>

#include "lib/base/base_arena.h"
#include "lib/upload/upload.h"
#include "os/core/os_log.h"
#include "os/http/os_http.h"
#include "os/io/os_file_read.h"
#include "os/system/os_files.h"

// The body arena's reserve less room for its own header.
static constexpr u64 REPORT_MAX_BYTES = UPLOAD_BODY_RESERVE - KB(64);

// A report goes from NEXT to READING to REQUEST and back to NEXT for the following file. No step
// leaves STOPPED.
enum : u32 { REPORT_NEXT = 0, REPORT_READING = 1, REPORT_REQUEST = 2, REPORT_STOPPED = 3 };

// The struct lives in its own arena, with report bodies in a second one. claimed and unclaimed are
// the two paths of the report in hand, and claimed is emptied once that report has gone to sent.
struct ReportUploader {
  Arena* arena;
  Allocator allocator;
  Arena* body_arena;
  Allocator body_allocator;
  char* url;
  char* bearer;
  char* pending;
  char* sent;
  // Listed once at the start, so a report added later waits for another uploader. index walks this
  // list.
  PathList files;
  u32 index;
  u32 state;
  char claimed[UPLOAD_PATH_CAP + 32];
  char unclaimed[UPLOAD_PATH_CAP];
  FileRead* read;
  HttpRequest* request;
  char digest[129];
  u32 sent_count;
};

// Creates both folders and sets the outputs only on success. A root that is too long or a folder
// that does not exist afterwards gives false.
bool report_dirs_init(Allocator* allocator, const char* root, char** pending_out, char** sent_out) {
  char base[UPLOAD_PATH_CAP];
  if (root) {
    if (strlen(root) >= sizeof base) return false;
    strcpy(base, root);
  } else if (!upload_root_dir(base, sizeof base)) {
    return false;
  }
  char pending[UPLOAD_PATH_CAP + 32], sent[UPLOAD_PATH_CAP + 32];
  snprintf(pending, sizeof pending, "%s/reports/pending", base);
  snprintf(sent, sizeof sent, "%s/reports/sent", base);
  os_make_dir_all(pending);
  os_make_dir_all(sent);
  if (!os_dir_exists(pending) || !os_dir_exists(sent)) return false;
  *pending_out = upload_strdup(allocator, pending);
  *sent_out = upload_strdup(allocator, sent);
  return true;
}

ReportUploader* report_upload_start(const char* api_base, const char* key, const char* root) {
  if (!upload_key_ok(key) || !api_base) return nullptr;
  Allocator a;
  Arena* arena = upload_arena_create(MB(1), KB(64), &a);
  if (!arena) return nullptr;
  ReportUploader* u = (ReportUploader*)arena_alloc(arena, sizeof(ReportUploader), 16, 1);
  u->arena = arena;
  u->allocator = a;
  if (!report_dirs_init(&u->allocator, root, &u->pending, &u->sent)) {
    arena_destroy(arena);
    return nullptr;
  }
  u->body_arena = upload_arena_create(UPLOAD_BODY_RESERVE, MB(1), &u->body_allocator);
  if (!u->body_arena) {
    arena_destroy(arena);
    return nullptr;
  }
  char text[1024];
  snprintf(text, sizeof text, "%s/v1/reports", api_base);
  u->url = upload_strdup(&u->allocator, text);
  snprintf(text, sizeof text, "Bearer %s", key);
  u->bearer = upload_strdup(&u->allocator, text);
  memset(text, 0, sizeof text);

  // Free the claims of runs that died; the age counts on unsigned numbers, so a file dated in the
  // future counts as stale too.
  u64 now = upload_wall_ms();
  // Has to come before the ".qxreport" listing below, so that reports freed here are sent in this
  // run.
  PathList all = os_list_files(u->pending, nullptr, &u->allocator);
  for (u32 i = 0; i < all.count; i++) {
    const char* path = all.items[i];
    u32 base_len;
    u64 claim_ms;
    if (!upload_claim_split(path, &base_len, &claim_ms)) continue;
    FileStat st = os_file_stat(path);
    // The age comes from the file's modification time, not from claim_ms. A file dated one second
    // ahead gives a difference of 2^64 - 1000, which is over the limit.
    if (st.exists && now - st.mtime_us / 1000 >= UPLOAD_STALE_CLAIM_MS) upload_move_back(path, base_len);
  }
  u->files = os_list_files(u->pending, ".qxreport", &u->allocator);
  u->state = REPORT_NEXT;
  return u;
}

// bearer is the whole header value with its "Bearer " prefix, as report_upload_start builds it.
HttpRequest* report_upload_send(const char* url, const char* bearer, const void* body, u32 length, char digest[129]) {
  return upload_send_digested(HTTP_POST, url, bearer, "application/octet-stream", body, length, digest, 10);
}

void report_upload_finish(const char* claimed, const char* sent_folder, const char* name) {
  upload_finish_into(claimed, sent_folder, name, UPLOAD_SENT_KEEP);
}

static void report_unclaim(ReportUploader* u) { upload_unclaim(u->claimed, u->unclaimed); }

// The uploader's buffers for the report in hand, as the shared claim and read steps take them.
static UploadPendingSlot report_pending_slot(ReportUploader* u) {
  // The slot points into the uploader, so the paths and the read handle that the shared steps set
  // stay in u after this temporary slot is gone.
  return UploadPendingSlot{u->claimed,    sizeof u->claimed, u->unclaimed, sizeof u->unclaimed,
                           u->body_arena, &u->body_allocator, &u->read};
}

static const char* report_base_name(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// Claims the next pending report and starts reading it, or stops when none is left.
static void report_step_next(ReportUploader* u) {
  if (u->index >= u->files.count) {
    u->state = REPORT_STOPPED;
    return;
  }
  const char* path = u->files.items[u->index];
  size_t n = strlen(path);
  // The length test comes first so that path + n - 9 stays inside the string. A name that does not
  // qualify is passed over, and the next one waits for the next update.
  if (n <= 9 || strcmp(path + n - 9, ".qxreport") != 0 || strlen(report_base_name(path)) <= 8) {
    u->index++;
    return;
  }
  // A report the body arena cannot hold is refused before it is read.
  UploadPendingSlot slot = report_pending_slot(u);
  u64 size;
  u32 begun = upload_pending_begin(&slot, path, 0, REPORT_MAX_BYTES, &size);
  // The report is left where it is and the state stays at REPORT_NEXT, so the next update tries
  // the following file.
  if (begun == UPLOAD_PENDING_SKIPPED) {
    u->index++;
    return;
  }
  if (begun == UPLOAD_PENDING_OUT_OF_SIZE) {
    LOG_WARN("lib", "report: % is % bytes, over the % byte limit; moved to sent as rejected", path, size,
             REPORT_MAX_BYTES);
    char rejected[UPLOAD_PATH_CAP + 16];
    snprintf(rejected, sizeof rejected, "%s.rejected", report_base_name(path));
    report_upload_finish(u->claimed, u->sent, rejected);
    // The claimed file has been handed to sent, so the path is emptied to show that no claim is
    // held.
    u->claimed[0] = 0;
    u->index++;
    return;
  }
  u->state = REPORT_READING;
}

// POSTs the report once read.
static void report_step_read(ReportUploader* u) {
  ByteBuffer body;
  u32 got = upload_pending_body(report_pending_slot(u), &body);
  if (got == UPLOAD_BODY_READING) return;
  // A report that is empty or could not be read goes back to pending. Moving index on keeps this
  // run from trying it again and lets the others through.
  if (got == UPLOAD_BODY_DROPPED || body.size == 0) {
    report_unclaim(u);
    u->index++;
    u->state = REPORT_NEXT;
    return;
  }
  u->request = report_upload_send(u->url, u->bearer, body.data, body.size, u->digest);
  // When no request can be started the run ends, with this report and those after it still
  // pending.
  if (!u->request) {
    report_unclaim(u);
    u->state = REPORT_STOPPED;
    return;
  }
  u->state = REPORT_REQUEST;
}

// Moves the report to sent (as rejected when the store refused it), or stops to retry later.
static void report_step_request(ReportUploader* u) {
  i32 status;
  if (!upload_request_finished(&u->request, &status)) return;
  // The name in sent is built from the unclaimed path, so it does not carry the claim's part of
  // the name.
  const char* base = report_base_name(u->unclaimed);
  if (status == 200 || status == 201) {
    report_upload_finish(u->claimed, u->sent, base);
    u->claimed[0] = 0;
    u->sent_count++;
    u->index++;
    u->state = REPORT_NEXT;
  } else if (status == 400 || status == 409 || status == 413) {
    char rejected[UPLOAD_PATH_CAP + 16];
    snprintf(rejected, sizeof rejected, "%s.rejected", base);
    report_upload_finish(u->claimed, u->sent, rejected);
    u->claimed[0] = 0;
    u->index++;
    u->state = REPORT_NEXT;
  } else {
    // Another result, such as 401 or 500, puts the report back and ends the run. index stays, and
    // the reports not yet reached remain pending.
    report_unclaim(u);
    u->state = REPORT_STOPPED;
  }
}

// Does one step per call and returns true while there is more to do. After false the caller still
// has to call report_upload_stop to free the uploader.
bool report_upload_update(ReportUploader* u) {
  if (!u) return false;
  switch (u->state) {
    case REPORT_NEXT:
      report_step_next(u);
      break;
    case REPORT_READING:
      report_step_read(u);
      break;
    case REPORT_REQUEST:
      report_step_request(u);
      break;
    default:
      break;
  }
  return u->state != REPORT_STOPPED;
}

void report_upload_stop(ReportUploader* u) {
  if (!u) return;
  // The order matters: transfers are cancelled while their buffers exist, the claim is given back
  // while its paths exist, and the arena that holds u itself goes last.
  upload_cancel_transfers(u->request, u->read);
  report_unclaim(u);
  arena_destroy(u->body_arena);
  arena_destroy(u->arena);
}

// Counts reports answered with 200 or 201; rejected ones are left out.
u32 report_upload_sent(const ReportUploader* u) { return u ? u->sent_count : 0; }
