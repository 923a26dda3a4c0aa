// The telemetry service: start-up, opt-out, the install id, automation detection, the session
// events, and the upload step with its back-off.

#include <stdio.h>
#include <string.h>

#include "lib/base/base_arena.h"
#include "lib/base/base_string.h"
#include "lib/crash/crash_record.h"
#include "lib/crash/crash_session.h"
#include "lib/telemetry/telemetry.h"
#include "lib/upload/upload.h"
#include "os/core/os_core.h"
#include "os/core/os_log.h"
#include "os/http/os_http.h"
#include "os/system/os_env.h"
#include "os/system/os_files.h"
#include "os/system/os_system.h"

static const u64 kFnvOffset = 0xcbf29ce484222325ull;
static const u64 kFnvPrime = 0x100000001b3ull;

// FNV-1a: xor first, then multiply. Passing an earlier result as h continues that hash, which is
// how telemetry_install_id joins its parts.
static u64 fnv1a64(u64 h, const void* data, u64 n) {
  const u8* p = (const u8*)data;
  for (u64 i = 0; i < n; i++) h = (h ^ p[i]) * kFnvPrime;
  return h;
}

// ---------------------------------------------------------------------------------------------
// Opt-out, install id, automation

i32 telemetry_opted_out(const char* root) {
  char value[64];
  // The result tells the two opt-outs apart: 2 for the variable, 1 for the marker file. "0" and
  // "false" are matched exactly, so "False" opts out, while an empty value falls through to the
  // marker.
  u32 n = os_get_env("DO_NOT_TRACK", value, sizeof value);
  if (n > 0 && strcmp(value, "0") != 0 && strcmp(value, "false") != 0) return 2;
  char base[UPLOAD_PATH_CAP];
  if (root) {
    snprintf(base, sizeof base, "%s", root);
  } else if (!upload_root_dir(base, sizeof base)) {
    return 0;
  }
  char marker[UPLOAD_PATH_CAP + 32];
  snprintf(marker, sizeof marker, "%s/telemetry_off", base);
  return os_file_exists(marker) ? 1 : 0;
}

// Hashes a fixed prefix and then the machine guid, so the header carries a derived id and not the
// guid itself. Machines without a guid share the hash of "unknown". The cap of 128 keeps the read
// inside the buffer.
u64 telemetry_install_id(void) {
  static const char prefix[] = "qx-telemetry-v1:";
  u64 h = fnv1a64(kFnvOffset, prefix, sizeof prefix - 1);
  char guid[129];
  u32 n = os_machine_guid(guid, sizeof guid);
  if (n == 0) return fnv1a64(h, "unknown", 7);
  return fnv1a64(h, guid, n > 128 ? 128 : n);
}

u32 telemetry_getenv(void*, const char* name, char* out, u32 capacity) { return os_get_env(name, out, capacity); }

// On true, scratch holds the value until the next call, and the callers below parse it there.
static bool telemetry_env_set(TelemetryEnvReader reader, void* user, const char* name, char* scratch, u32 size) {
  return reader(user, name, scratch, size) > 0 && scratch[0] != 0;
}

static void copy_cut(char* out, u32 capacity, const char* text, u32 length) {
  if (length > capacity - 1) length = capacity - 1;
  memcpy(out, text, length);
  out[length] = 0;
}

// Takes the name from known agent variables, refines it with AI_AGENT, then fills a version still
// empty from two tool-specific variables. AI_AGENT alone is enough for true, even when its name
// disagrees with the one found.
bool telemetry_detect_automation(TelemetryEnvReader reader, void* user, char* scratch, u32 scratch_size,
                                 AutomationInfo* out) {
  memset(out, 0, sizeof(*out));
  struct Group {
    const char* vars[3];
    const char* name;
  };
  static const Group groups[] = {
      {{"CODEX_THREAD_ID", "CODEX_SESSION_ID", "CODEX_CI"}, "codex"},
      {{"CLAUDECODE", "CLAUDE_CODE_CHILD_SESSION", nullptr}, "claude-code"},
      {{"GEMINI_CLI", nullptr, nullptr}, "gemini-cli"},
      {{"OPENCODE", nullptr, nullptr}, "opencode"},
      {{"COPILOT_CLI", nullptr, nullptr}, "copilot-cli"},
      {{"CURSOR_AGENT", nullptr, nullptr}, "cursor-agent"},
  };
  bool found = false;
  for (const Group& g : groups) {
    for (const char* v : g.vars)
      if (v && telemetry_env_set(reader, user, v, scratch, scratch_size)) found = true;
    // The first group with a set variable gives the name, so codex wins over claude-code when both
    // are present.
    if (found) {
      copy_cut(out->name, sizeof out->name, g.name, (u32)strlen(g.name));
      break;
    }
  }
  bool ai_agent = false;
  if (telemetry_env_set(reader, user, "AI_AGENT", scratch, scratch_size)) {
    ai_agent = true;
    const char* under = strchr(scratch, '_');
    // The value reads as name, version, rest: "claude-code_1-0-3_agent" gives the name
    // "claude-code" and, with dashes turned to dots, the version "1.0.3". Without an underscore
    // the whole value is the name.
    u32 name_len = under ? (u32)(under - scratch) : (u32)strlen(scratch);
    bool use = true;
    // A name already found stays. The version here is taken when both names match, or one tool's
    // version would end up beside another's name.
    if (found) use = strlen(out->name) == name_len && memcmp(out->name, scratch, name_len) == 0;
    if (use) {
      if (!found) copy_cut(out->name, sizeof out->name, scratch, name_len);
      if (under) {
        const char* v = under + 1;
        const char* end = strchr(v, '_');
        u32 len = end ? (u32)(end - v) : (u32)strlen(v);
        copy_cut(out->version, sizeof out->version, v, len);
        for (char* c = out->version; *c; c++)
          if (*c == '-') *c = '.';
      }
    }
  }
  if (strcmp(out->name, "codex") == 0 && !out->version[0] &&
      telemetry_env_set(reader, user, "CODEX_VERSION", scratch, scratch_size)) {
    copy_cut(out->version, sizeof out->version, scratch, (u32)strlen(scratch));
  }
  if (strcmp(out->name, "claude-code") == 0 && !out->version[0] &&
      telemetry_env_set(reader, user, "CLAUDE_CODE_EXECPATH", scratch, scratch_size)) {
    u32 len = (u32)strlen(scratch);
    i32 last = -1;
    // In "/opt/versions/1.2.3" the last separator is at 13, bytes 5 to 12 spell "versions" and
    // byte 4 is a separator, so the version is "1.2.3". Without a separator last stays -1 and the
    // test below fails.
    for (u32 i = 0; i < len; i++)
      if (scratch[i] == '/' || scratch[i] == '\\') last = (i32)i;
    // The last component counts when the folder before it is named "versions".
    if (last >= 8 && memcmp(scratch + last - 8, "versions", 8) == 0 &&
        (last == 8 || scratch[last - 9] == '/' || scratch[last - 9] == '\\'))
      copy_cut(out->version, sizeof out->version, scratch + last + 1, len - (u32)last - 1);
  }
  return found || ai_agent;
}

// ---------------------------------------------------------------------------------------------
// Payloads

static bool put_text(u8* buffer, u32 capacity, u32* at, const char* text) {
  // A text is one length byte and then its bytes without a terminator, hence the cut at 255. Null
  // is written as length 0. When the text does not fit, neither the buffer nor the position
  // changes.
  u32 n = text ? (u32)strlen(text) : 0;
  if (n > 255) n = 255;
  if (*at + 1 + n > capacity) return false;
  buffer[(*at)++] = (u8)n;
  if (n) memcpy(buffer + *at, text, n);
  *at += n;
  return true;
}

// Writes 30 fixed bytes, then the texts by position. Returns the payload size, or 0 when something
// does not fit, and then b may hold a partial payload.
u32 telemetry_encode_session(u8* b, u32 capacity, const TelemetrySessionFields* f) {
  if (capacity < 30) return 0;
  // Bytes 1 and 10 to 17 get no field below, so they are zero because of this clearing.
  memset(b, 0, 30);
  b[0] = f->app_kind;
  u64 project = f->project_hash ? f->project_hash : QX_BUILD_PROJECT_HASH;
  memcpy(b + 2, &project, 8);
  u16 cores = f->core_count > 65535 ? 65535 : (u16)f->core_count;
  memcpy(b + 18, &cores, 2);
  u32 mib = (u32)(f->memory_bytes >> 20);
  memcpy(b + 20, &mib, 4);
  memcpy(b + 24, &f->display_width, 2);
  memcpy(b + 26, &f->display_height, 2);
  memcpy(b + 28, &f->scale_percent, 2);
  u32 at = 30;
  for (const char* text : f->texts)
    if (!put_text(b, capacity, &at, text)) return 0;
  return at;
}

// The fixed part is 1 + 4 + 8 + 8 + 4 + 8 = 33 bytes without gaps, so it needs no clearing first.
// Returns 0 when a text does not fit.
u32 telemetry_encode_crash(u8* b, u32 capacity, const TelemetryCrashFields* f) {
  if (capacity < 33) return 0;
  b[0] = f->app_kind;
  memcpy(b + 1, &f->signal, 4);
  memcpy(b + 5, &f->fault_addr, 8);
  memcpy(b + 13, &f->signature, 8);
  u32 uptime = f->uptime_ms > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)f->uptime_ms;
  memcpy(b + 21, &uptime, 4);
  memcpy(b + 25, &f->project_hash, 8);
  u32 at = 33;
  if (!put_text(b, capacity, &at, f->crash_id) || !put_text(b, capacity, &at, f->top_frame) ||
      !put_text(b, capacity, &at, f->app_version))
    return 0;
  return at;
}

// ---------------------------------------------------------------------------------------------
// Start, session, stop

Telemetry* telemetry_start(const TelemetryDesc* desc) {
  // One arena holds the service struct and what it allocates, so telemetry_destroy can free them
  // together. Null comes back only when that arena cannot be made; a disabled service is still
  // returned.
  Allocator a;
  Arena* arena = upload_arena_create(MB(1), KB(64), &a);
  if (!arena) return nullptr;
  Telemetry* t = (Telemetry*)arena_alloc(arena, sizeof(Telemetry), 16, 1);
  t->arena = arena;
  t->allocator = (Allocator*)arena_alloc(arena, sizeof(Allocator), 8, 1);
  *t->allocator = a;
  t->enabled = desc->enabled && upload_key_ok(desc->key) && desc->api_base && strncmp(desc->api_base, "https://", 8) == 0;
  t->memory_only = desc->memory_only;
  t->build_kind = desc->build_kind;
  t->variant = desc->variant;
  t->upload_tag = desc->upload_tag;
  t->engine_sha = desc->engine_sha;
  t->max_batches = desc->max_batches ? desc->max_batches : 500;
  t->machine = desc->anonymous ? 0 : telemetry_install_id();
  u64 session = 0;
  if (!os_random_bytes(&session, sizeof session) || session == 0)
    session = (upload_wall_ms() * 0x9E3779B97F4A7C15ull) ^ upload_mono_ns();
  t->session = session;
  snprintf(t->tag_text, sizeof t->tag_text, "-%016llx-", (unsigned long long)t->upload_tag);
  // A disabled service has its ids but no buffers or url. telemetry_session_begin still needs
  // those ids for the crash text.
  if (!t->enabled) return t;

  char text[1024];
  snprintf(text, sizeof text, "%s/v1/events", desc->api_base);
  t->url = upload_strdup(t->allocator, text);
  snprintf(text, sizeof text, "Bearer %s", desc->key);
  t->bearer = upload_strdup(t->allocator, text);
  memset(text, 0, sizeof text);
  t->batch.buffer = (u8*)arena_alloc(arena, TLM_BATCH_CAPACITY, 16, 0);
  t->batch.capacity = TLM_BATCH_CAPACITY;
  t->upload = (u8*)arena_alloc(arena, TLM_MAX_FILE, 16, 0);
  t->wait_ms = 0;  // the first attempt comes at once
  t->next_wait_ms = TLM_WAIT_FIRST_MS;
  if (!t->memory_only) {
    char root[UPLOAD_PATH_CAP];
    bool have_root = desc->root ? snprintf(root, sizeof root, "%s", desc->root) < (int)sizeof root
                                : upload_root_dir(root, sizeof root);
    if (have_root && telemetry_dirs(t->allocator, root, &t->spool, &t->sent)) {
      os_make_dir_all(t->spool);
      os_make_dir_all(t->sent);
      if (os_dir_exists(t->spool) && os_dir_exists(t->sent)) {
        t->claimed_path = (char*)arena_alloc(arena, TLM_PATH_CAP, 8, 1);
        t->unclaimed_path = (char*)arena_alloc(arena, TLM_PATH_CAP, 8, 1);
        // Runs before the first claim, so batches that a dead run left claimed are back under
        // their names when telemetry_update looks for work.
        telemetry_spool_recover(t);
        return t;
      }
      LOG_WARN("lib", "telemetry: cannot create %; batches stay in memory", t->spool);
      t->spool = t->sent = nullptr;
    }
  }
  telemetry_memory_mode(t);
  return t;
}

i32 telemetry_enabled(const Telemetry* t) { return t ? t->enabled : 0; }

void telemetry_session_begin(Telemetry* t, const SessionDesc* desc) {
  if (!t) return;
  SessionIdentity identity = {};
  identity.build_kind = t->build_kind;
  identity.engine_sha = t->engine_sha;
  identity.session = t->session;
  identity.machine = t->machine;
  Arena* scratch = ARENA_CREATE(MB(1), KB(64));
  if (scratch) {
    Allocator a;
    arena_allocator(&a, scratch);
    String text = session_context_write(&identity, desc, &a);
    crash_set_session_text(text.value, text.len);
    arena_destroy(scratch);
  }
  if (t->enabled) {
    const SystemInfo* system = os_system_info();
    const CpuTopology* topology = os_cpu_topology();
    AutomationInfo agent;
    char env_scratch[1024];
    telemetry_detect_automation(telemetry_getenv, nullptr, env_scratch, sizeof env_scratch, &agent);
    TelemetrySessionFields f = {};
    f.app_kind = desc->app_kind;
    f.project_hash = desc->project_hash;
    f.core_count = topology ? topology->core_count : 0;
    f.memory_bytes = system ? system->total_memory : 0;
    f.display_width = desc->display_width;
    f.display_height = desc->display_height;
    f.scale_percent = desc->scale_percent;
    // This order is the order in the payload. The unused slot holds "" because leaving it out
    // would shift the texts after it.
    const char* texts[14] = {desc->app_version, desc->engine_version, desc->cli_version,
                             system ? system->os_name : "", system ? system->os_version : "",
                             topology ? topology->name : "", desc->gpu_vendor, desc->gpu_name, desc->gpu_driver,
                             agent.name, agent.version, "", desc->game_title, desc->bundle_id};
    memcpy(f.texts, texts, sizeof texts);
    u8 payload[TLM_MAX_PAYLOAD];
    u32 n = telemetry_encode_session(payload, sizeof payload, &f);
    if (n) {
      telemetry_record(t, TLM_EVENT_SESSION_START, payload, n);
      // Closing at once sends the start event to the spool without waiting for more events or for
      // TLM_BATCH_OPEN_MS.
      telemetry_close_batch(t);
    }
  }
  t->session_start_ns = upload_mono_ns();
  // telemetry_session_end reads 0 as no session, so a clock reading of 0 is stored as 1.
  if (t->session_start_ns == 0) t->session_start_ns = 1;
}

// Records one end per begun session, as clearing session_start_ns makes a second call return
// early. The event stays in the open batch until that is closed.
void telemetry_session_end(Telemetry* t, i32 exit_code) {
  if (!t || !t->enabled || !t->session_start_ns) return;
  u64 now = upload_mono_ns();
  u64 ms = now > t->session_start_ns ? (now - t->session_start_ns) / 1000000 : 0;
  u8 payload[8];
  u32 duration = ms > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)ms;
  memcpy(payload, &duration, 4);
  memcpy(payload + 4, &exit_code, 4);
  telemetry_record(t, TLM_EVENT_SESSION_END, payload, 8);
  t->session_start_ns = 0;
}

// ---------------------------------------------------------------------------------------------
// Uploads

static void telemetry_backoff_reset(Telemetry* t) {
  t->wait_ms = 0;
  t->next_wait_ms = TLM_WAIT_FIRST_MS;
}

// wait_ms is the wait now in force, next_wait_ms the one for a further failure. A next wait of
// 600000 is put in force and doubled to 1200000; from 900000 up the following one is
// TLM_WAIT_LAST_MS.
static void telemetry_back_off(Telemetry* t) {
  t->last_attempt_ns = upload_mono_ns();
  t->wait_ms = t->next_wait_ms;
  t->next_wait_ms = t->next_wait_ms < 900000 ? t->next_wait_ms * 2 : TLM_WAIT_LAST_MS;
}

static void telemetry_ring_put_back(Telemetry* t) {
  if (t->ring_count >= TLM_RING_SLOTS || !t->ring[0]) return;  // a full ring drops it
  // Steps back one slot so that this batch is the oldest again and goes out first. Adding
  // TLM_RING_SLOTS avoids an unsigned wrap: with four slots, oldest 0 gives 3.
  t->ring_oldest = (t->ring_oldest + TLM_RING_SLOTS - 1) % TLM_RING_SLOTS;
  memcpy(t->ring[t->ring_oldest], t->upload, t->upload_length);
  t->ring_length[t->ring_oldest] = t->upload_length;
  t->ring_count++;
}

// Settles the batch in t->upload. A spool file moves to sent, is deleted, or returns to its name
// for a retry. A ring batch left the ring when it was taken, so only a retry needs work. Stored
// and refused both end the back-off.
void telemetry_upload_result(Telemetry* t, u32 outcome, i32 status) {
  t->last_status = status;
  if (t->claim) {
    if (outcome == TLM_STORED) {
      const char* base = strrchr(t->unclaimed_path, '/');
      base = base ? base + 1 : t->unclaimed_path;
      char target[TLM_PATH_CAP + 256];
      snprintf(target, sizeof target, "%s/%s", t->sent, base);
      // A stored batch must not stay claimed in the spool: telemetry_spool_recover would later
      // free it and it would be sent again.
      if (!os_move_file(t->claimed_path, target)) os_delete_file(t->claimed_path);
      telemetry_prune(t->sent, TLM_SENT_MAX_FILES, TLM_SENT_MAX_BYTES);
      telemetry_backoff_reset(t);
    } else if (outcome == TLM_REFUSED) {
      os_delete_file(t->claimed_path);
      telemetry_backoff_reset(t);
    } else {
      os_move_file(t->claimed_path, t->unclaimed_path);
      telemetry_back_off(t);
    }
    t->claim = nullptr;
  } else {
    if (outcome == TLM_RETRY) {
      telemetry_ring_put_back(t);
      telemetry_back_off(t);
    } else {
      telemetry_backoff_reset(t);
    }
  }
  t->upload_length = 0;
}

// One step, to be called repeatedly: closes a batch that has been open long enough, settles a
// finished request, then claims and posts the next batch. While a request is running it returns
// early, so there is one upload at a time.
void telemetry_update(Telemetry* t) {
  if (!t || !t->enabled) return;
  if (t->batch_open && upload_mono_ns() - t->batch_start_ns >= TLM_BATCH_OPEN_MS * 1000000) telemetry_close_batch(t);
  if (t->request) {
    i32 status;
    if (!upload_request_finished(&t->request, &status)) return;
    if (status < 0) {
      telemetry_upload_result(t, TLM_RETRY, -1);
      return;
    }
    // 408 and 429 mean try again later, so they are kept apart from the other 4xx codes, which
    // drop the batch. A code such as 500 or 302 is a retry.
    u32 outcome = status >= 200 && status <= 299                                   ? TLM_STORED
                  : status >= 400 && status <= 499 && status != 408 && status != 429 ? TLM_REFUSED
                                                                                      : TLM_RETRY;
    telemetry_upload_result(t, outcome, status);
    if (outcome == TLM_RETRY) return;
  }
  u64 now = upload_mono_ns();
  if (t->wait_ms && now - t->last_attempt_ns < t->wait_ms * 1000000) return;
  if (!telemetry_claim_spool(t)) {
    // With nothing to send, the next look comes after TLM_WAIT_FIRST_MS, so the spool is not
    // listed on each update. next_wait_ms stays as it is, since this is no failed send.
    t->last_attempt_ns = now;
    t->wait_ms = TLM_WAIT_FIRST_MS;
    return;
  }
  HttpHeaderPair headers[2] = {{"Authorization", t->bearer}, {"Content-Type", "application/octet-stream"}};
  HttpRequestDesc d = {};
  d.method = HTTP_POST;
  d.url = t->url;
  d.headers = headers;
  d.header_count = 2;
  d.body = t->upload;
  d.body_size = t->upload_length;
  d.connect_timeout_s = 10;
  d.idle_timeout_s = 10;
  t->request = os_http_request(&d);
  if (!t->request) telemetry_upload_result(t, TLM_RETRY, -1);
}

// Ends a running request and gives its batch back, to its spool name or to the ring. Without a
// claim, an upload_length above 0 marks a ring batch in hand. The back-off is not touched.
void telemetry_cancel_upload(Telemetry* t) {
  if (!t) return;
  if (t->request) {
    os_http_cancel(t->request);
    os_http_release(t->request);
    t->request = nullptr;
  }
  if (t->claim) {
    os_move_file(t->claimed_path, t->unclaimed_path);
    t->claim = nullptr;
  } else if (t->upload_length) {
    telemetry_ring_put_back(t);
  }
  t->upload_length = 0;
}

// The cancel comes first because the paths and ring it uses live in the arena freed last. An open
// batch is not spooled here, so telemetry_close_batch has to be called before to keep its events.
void telemetry_destroy(Telemetry* t) {
  if (!t) return;
  telemetry_cancel_upload(t);
  if (t->bearer) memset(t->bearer, 0, strlen(t->bearer));
  arena_destroy(t->arena);
}
