// The script bridge: the host process, its frames both ways and the reader of command frames.
#include "tabletop/tt_script.h"

#include "tabletop/tabletop.h"
#include "lib/formats/formats_json.h"
#include "os/core/os_thread_context.h"
#include "os/system/os_env.h"
#include "os/system/os_files.h"

#include <math.h>
#include <string.h>

namespace {

const char kEventsClose[] = "]}";
// The leading comma is part of the text, since this event is only ever added after a load event or
// queued ones.
const char kSaveEvent[] = ",{\"type\":\"save\"}";

u32 read_u32_le(const u8* p) { return (u32)p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16) | ((u32)p[3] << 24); }
void write_u32_le(u8* p, u32 v) {
  p[0] = (u8)v;
  p[1] = (u8)(v >> 8);
  p[2] = (u8)(v >> 16);
  p[3] = (u8)(v >> 24);
}

// A text usable as a script path or a host argument: 1..4,095 bytes, no '"', no byte below 32.
bool usable_path(const char* s) {
  if (!s) return false;
  // The length must stay below TT_SCRIPT_PATH_SIZE so that the text and its NUL fit the bridge's
  // path buffers, which are filled with strcpy.
  size_t n = strlen(s);
  if (n < 1 || n >= TT_SCRIPT_PATH_SIZE) return false;
  for (size_t i = 0; i < n; ++i)
    if ((u8)s[i] < 32 || s[i] == '"') return false;
  return true;
}

// Used when the host has ended or its pipes can no longer be followed. The one-second wait keeps a
// host that fails at once from being started again every frame. Panels, timers and queued events
// are kept.
void restart(TableScriptBridge* b, EcsWorld* world, f64 now) {
  tt_script_stop_host(b, now + 1.0);
  tt_hud_toast(world, "Script host stopped; restarting");
}

// Builds the next game-to-host frame into write_buffer; false when it would exceed the frame limit.
bool build_frame(TtScriptCtx* ctx, TableScriptBridge* b) {
  Arena* temp = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, temp);
  Allocator alloc;
  arena_allocator(&alloc, temp);
  String load = {};
  // No frame sent yet means a freshly started host, which first needs the saved state and the
  // piece inventory.
  if (b->frames_sent == 0) load = tt_script_push_load(ctx, &alloc);
  u32 frame = b->frames_sent + 1;
  char head[64];
  u32 head_len = (u32)format_textf(head, sizeof(head), "{\"version\":1,\"frame\":%,\"events\":[", frame);
  // The whole size is added up before anything is copied. On a refusal the write buffer, the queue
  // and the frame number are therefore unchanged. The last 2 bytes are the closing "]}".
  u64 total = (u64)head_len + load.len + (load.len && b->event_length ? 1 : 0) + b->event_length +
              (load.len || b->event_length ? sizeof(kSaveEvent) - 1 : 0) + 2;
  bool ok = total <= TT_SCRIPT_FRAME_MAX;
  if (ok) {
    // The first 4 bytes are kept free for the length, which is written once the payload's size is
    // known.
    u8* out = b->write_buffer + 4;
    u32 at = 0;
    memcpy(out + at, head, head_len), at += head_len;
    if (load.len) memcpy(out + at, load.value, load.len), at += load.len;
    if (load.len && b->event_length) out[at++] = ',';
    if (b->event_length) memcpy(out + at, b->event_queue, b->event_length), at += b->event_length;
    if (load.len || b->event_length) memcpy(out + at, kSaveEvent, sizeof(kSaveEvent) - 1), at += sizeof(kSaveEvent) - 1;
    memcpy(out + at, kEventsClose, 2), at += 2;
    write_u32_le(b->write_buffer, at);
    b->write_size = at + 4;
    b->write_done = 0;
    b->frames_sent = frame;
    // The queue is emptied only now that its events are in the write buffer.
    b->event_length = 0;
    b->event_queue[0] = 0;
  }
  temp_scope_end(&scope);
  return ok;
}

bool start_host(TableScriptBridge* b) {
  // The longest command line has 8 entries: the program, the permission switch, four read grants,
  // the host file and the script. The ninth slot stays null.
  const char* argv[9] = {b->runtime, b->host_file, b->script_path};
  u32 argc = 3;
  char host_read[TT_SCRIPT_PATH_SIZE + 32];
  char script_read[TT_SCRIPT_PATH_SIZE + 32];
  if (b->sandboxed) {
    // Node's permission model: reads of the host's folder and the script only; writes, child
    // processes, workers and native add-ons are refused.
    const char* slash = strrchr(b->host_file, '/');
    u32 dir_len = slash ? (u32)(slash - b->host_file) : 0;
    if (dir_len)
      format_textf(host_read, sizeof(host_read), "--allow-fs-read=%/*", String{b->host_file, dir_len});
    else
      format_textf(host_read, sizeof(host_read), "--allow-fs-read=./*");
    format_textf(script_read, sizeof(script_read), "--allow-fs-read=%", b->script_path);
    argv[0] = b->runtime;
    // The switch's name differs between Node versions; the experimental spelling is used when none
    // was set.
    argv[1] = b->permission_flag ? b->permission_flag : "--experimental-permission";
    argv[2] = host_read;
    argv[3] = script_read;
    argc = 4;
    // A TypeScript script also needs the compiler the host loads from Debian's folders.
    size_t n = strlen(b->script_path);
    if (n >= 3 && strcmp(b->script_path + n - 3, ".ts") == 0) {
      argv[argc++] = "--allow-fs-read=/usr/share/nodejs/*";
      argv[argc++] = "--allow-fs-read=/usr/lib/nodejs/*";
    }
    argv[argc++] = b->host_file;
    argv[argc++] = b->script_path;
  }
  OsProcessDesc desc = {};
  desc.argv = argv;
  desc.argc = argc;
  desc.stdio_pipes = 1;
  desc.stderr_pipe = 1;
  desc.kill_on_close = 1;
  desc.new_process_group = 1;
  b->process = os_process_start_ex(&desc);
  return b->process.process != 0;
}

}  // namespace

// ---- the bridge ---------------------------------------------------------------------------------------

TableScriptBridge* tt_script_bridge_find(EcsWorld* world) {
  u32 index = world ? ecs_resource_find(world, "TableScriptBridge") : 0;
  TableScriptBridge* b = index ? (TableScriptBridge*)ecs_resource_get(world, index) : nullptr;
  // A resource without an arena exists but was not set up by tt_script_init, so callers get null
  // for it, just as when there is no resource.
  return b && b->arena ? b : nullptr;
}

TableScriptBridge* tt_script_init(EcsWorld* world) {
  u32 index = ecs_resource_find(world, "TableScriptBridge");
  if (!index) index = ecs_resource_add(world, sizeof(TableScriptBridge), alignof(TableScriptBridge), "TableScriptBridge");
  TableScriptBridge* b = (TableScriptBridge*)ecs_resource_ensure(world, index);
  // Makes a second call harmless: the arena marks a bridge that is already set up, and its state
  // is returned untouched.
  if (b->arena) return b;
  memset(b, 0, sizeof(*b));
  b->process = OsProcess{0, 0, OS_HANDLE_NONE, OS_HANDLE_NONE, OS_HANDLE_NONE, OS_HANDLE_NONE, 0, 0, 0};
  // The two frame buffers alone take 8 MiB and 8 bytes of this.
  b->arena = arena_create_loc(MB(10), KB(64), __FILE__, __LINE__);
  arena_set_name(b->arena, "script bridge");
  // The reader's tree: a frame of at most 4 MiB within the node budget fits in 64 MiB.
  b->parse_arena = arena_create_loc(MB(64), KB(64), __FILE__, __LINE__);
  arena_set_name(b->parse_arena, "script frames");
  Arena* a = b->arena;
  b->panels = (ScriptPanel*)arena_alloc(a, sizeof(ScriptPanel) * TT_SCRIPT_PANEL_MAX, 16, 1);
  b->timers = (ScriptTimer*)arena_alloc(a, sizeof(ScriptTimer) * TT_SCRIPT_TIMER_MAX, 16, 1);
  b->read_buffer = (u8*)arena_alloc(a, TT_SCRIPT_BUFFER_SIZE, 16, 0);
  b->write_buffer = (u8*)arena_alloc(a, TT_SCRIPT_BUFFER_SIZE, 16, 0);
  b->saved_state = (char*)arena_alloc(a, TT_SCRIPT_SAVED_MAX + 1, 16, 1);
  b->event_queue = (char*)arena_alloc(a, TT_SCRIPT_QUEUE_SIZE, 16, 1);
  b->script_path = (char*)arena_alloc(a, TT_SCRIPT_PATH_SIZE, 16, 1);
  b->session_prefix = (char*)arena_alloc(a, TT_SCRIPT_PATH_SIZE, 16, 1);
  b->runtime = (char*)arena_alloc(a, TT_SCRIPT_PATH_SIZE, 16, 1);
  b->host_file = (char*)arena_alloc(a, TT_SCRIPT_PATH_SIZE, 16, 1);
  strcpy(b->runtime, "node");
  strcpy(b->host_file, "scripting/host/index.js");
  // The host sits in the program's folder; a program run from its build folder finds it in the
  // source tree instead.
  char source[TT_SCRIPT_PATH_SIZE - 32] = {};
  if (!os_file_exists(b->host_file) && os_get_env("QX_SOURCE_DIR", source, sizeof(source)) && source[0])
    format_textf(b->host_file, TT_SCRIPT_PATH_SIZE, "%/scripting/host/index.js", source);
  os_get_env("TT_MCP_SESSION", b->session_prefix, TT_SCRIPT_PATH_SIZE);
  char script[TT_SCRIPT_PATH_SIZE] = {};
  if (os_get_env("TT_SCRIPT", script, sizeof(script)) && usable_path(script)) {
    strcpy(b->script_path, script);
    b->enabled = 1;
  }
  return b;
}

bool tt_script_set_path(TableScriptBridge* b, const char* path) {
  if (!b || !usable_path(path)) return false;
  // The path is read when a host starts; one that is already running keeps its script until it is
  // stopped.
  strcpy(b->script_path, path);
  b->enabled = 1;
  b->sandboxed = 0;
  return true;
}

// `next_start` is a point on the clock that tt_script_update compares with, not a length of time.
// Half-read and half-written frames are dropped, and the frame numbers return to 0, so the next
// host begins with a load event in frame 1. Panels, timers and the event queue are left alone.
void tt_script_stop_host(TableScriptBridge* b, f64 next_start) {
  if (b->process.process) os_process_kill(&b->process);
  os_process_close(&b->process);
  b->process = OsProcess{0, 0, OS_HANDLE_NONE, OS_HANDLE_NONE, OS_HANDLE_NONE, OS_HANDLE_NONE, 0, 0, 0};
  b->read_fill = b->write_size = b->write_done = 0;
  b->frames_sent = b->last_command_frame = 0;
  b->next_start = next_start;
}

void tt_script_reset(EcsWorld* world, const char* saved_state) {
  TableScriptBridge* b = tt_script_bridge_find(world);
  if (!b) b = tt_script_init(world);
  size_t n = saved_state ? strlen(saved_state) : 0;
  if (n > TT_SCRIPT_SAVED_MAX) n = 0;
  memcpy(b->saved_state, saved_state ? saved_state : "", n);
  b->saved_state[n] = 0;
  // Carried over the stop, so a reset neither shortens nor extends a wait already running.
  f64 next_start = b->next_start;
  tt_script_stop_host(b, next_start);
  b->panel_count = b->timer_count = 0;
  b->event_length = 0;
  b->event_queue[0] = 0;
}

// The table document's "scripts" text is the bridge's saved state.
void tt_script_set_table_script(EcsWorld* world, const char* text) { tt_script_reset(world, text); }
// Hands out the bridge's own buffer, which a reset or an answer with a "saved" text overwrites.
const char* tt_script_table_script(EcsWorld* world) {
  TableScriptBridge* b = tt_script_bridge_find(world);
  return b ? b->saved_state : "";
}

bool tt_script_queue(TableScriptBridge* b, const char* json, u32 length) {
  if (!b || !length) return false;
  u32 comma = b->event_length ? 1u : 0u;
  // Tested before the comma is written, so a refused event leaves the queue as it was. The 2
  // covers the comma and the NUL, even when no comma is needed: an empty queue takes at most
  // 65,533 bytes.
  if ((u64)b->event_length + length + 2 >= TT_SCRIPT_QUEUE_SIZE) return false;
  if (comma) b->event_queue[b->event_length++] = ',';
  memcpy(b->event_queue + b->event_length, json, length);
  b->event_length += length;
  b->event_queue[b->event_length] = 0;
  return true;
}

void tt_script_update(TtScriptCtx* ctx) {
  TableScriptBridge* b = tt_script_bridge_find(ctx->world);
  if (!b) return;
  // Step 1, the automation files, is served by the app before this call.
  f64 now = ctx->time;
  // While the bridge is off or waiting to restart, timers and zones stand still too.
  if (!b->enabled || now < b->next_start) return;
  const TableClock* clock = tt_table_clock_find(ctx->world);
  f32 dt = clock ? clock->dt : 0.0f;
  // Zones and timers run before the frame is built, so their events can go out in this same
  // update.
  tt_script_zone_events(ctx, dt);
  tt_script_push_timer(ctx->world, b, dt);
  if (!b->process.process) {
    if (!start_host(b)) {
      tt_hud_toast(ctx->world, "Cannot start Node script host");
      b->next_start = now + 5.0;
      return;
    }
  }
  // Answers: whatever standard output has ready, then every complete frame.
  u32 got = os_pipe_read(b->process.stdout_read, b->read_buffer + b->read_fill, TT_SCRIPT_BUFFER_SIZE - b->read_fill);
  b->read_fill += got;
  u32 at = 0;
  while (b->read_fill - at >= 4) {
    u32 size = read_u32_le(b->read_buffer + at);
    // With an impossible length the start of the next frame can't be found, so the stream is given
    // up and the host restarted.
    if (size == 0 || size > TT_SCRIPT_FRAME_MAX) {
      restart(b, ctx->world, now);
      return;
    }
    // The frame is not complete yet; its bytes wait for a later update.
    if (b->read_fill - at < size + 4) break;
    Arena* temp = tctx_scratch_arena(nullptr);
    TempScope scope;
    temp_scope_begin(&scope, temp);
    Allocator alloc;
    arena_allocator(&alloc, temp);
    // The result is not needed here: a refused frame is stepped over like an accepted one.
    tt_script_read_commands(ctx, String{(const char*)b->read_buffer + at + 4, size}, &alloc);
    temp_scope_end(&scope);
    b = tt_script_bridge_find(ctx->world);  // a command may have reset the bridge
    // A reset has already emptied the read buffer, so `at` no longer means anything.
    if (!b->process.process) return;
    at += size + 4;
  }
  if (at) {
    // Moves the unfinished rest to the front. With 150 bytes read and 120 used, 30 remain.
    memmove(b->read_buffer, b->read_buffer + at, b->read_fill - at);
    b->read_fill -= at;
  }
  // Standard error: everything that waits is read and dropped.
  u8 sink[4096];
  // A short read means the pipe is empty for now. Left unread, a full pipe would block the host on
  // its next write.
  while (os_pipe_read(b->process.stderr_read, sink, sizeof(sink)) == sizeof(sink)) {
  }
  // Checked after the pipes, so answers read in this update have run before the host is replaced.
  if (os_process_wait(&b->process, nullptr) == 0) {
    restart(b, ctx->world, now);
    return;
  }
  if (b->write_size == 0) {
    // With 120 frames unanswered nothing more is built; events stay in the queue until the host
    // catches up.
    if (b->frames_sent - b->last_command_frame >= TT_SCRIPT_WINDOW) return;
    if (!build_frame(ctx, b)) {
      // Trying again would fail again while the inventory is that large, so the bridge turns
      // itself off; tt_script_set_path turns it back on.
      b->enabled = 0;
      tt_hud_toast(ctx->world, "Script inventory exceeds frame limit");
      return;
    }
  }
  u32 written = 0;
  // The pipe may take only part of the frame. `write_done` remembers how far it got, and the next
  // update goes on from there before building another frame.
  if (!os_pipe_write(b->process.stdin_write, b->write_buffer + b->write_done, b->write_size - b->write_done, &written)) {
    restart(b, ctx->world, now);
    return;
  }
  b->write_done += written;
  if (b->write_done >= b->write_size) b->write_size = b->write_done = 0;
}

// ---- reading a command frame ------------------------------------------------------------------------

u64 tt_script_json_node_count(const char* text, u64 length) {
  // Every value but the first follows a ',' or opens a container's first element: counting ','
  // '[' '{' outside strings (plus one) bounds the nodes from above.
  u64 count = 1;
  bool in_string = false;
  for (u64 i = 0; i < length; ++i) {
    char c = text[i];
    if (in_string) {
      // Skips the escaped character, so \" does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == ',' || c == '[' || c == '{') {
      // For {"a":[1,2]} the count is 1 plus '{', '[' and ',', which makes 4: the object, the array
      // and two numbers.
      ++count;
    }
  }
  return count;
}

static bool whole_number(const TtJsonValue* v, f64 maximum) {
  // Null, negative and fractional values fail, and so does NaN, since its comparisons are false.
  return v && v->kind == TT_JSON_NUMBER && v->number >= 0 && v->number <= maximum && floor(v->number) == v->number;
}

// Checks the payload in order of cost, parses it, then runs its commands. Until the frame number
// is accepted a refusal changes nothing in the protocol state. The parsed tree lives in the parse
// arena and is gone on return, so a command has to copy what it wants to keep.
bool tt_script_read_commands(TtScriptCtx* ctx, String payload, Allocator* allocator) {
  TableScriptBridge* b = tt_script_bridge_find(ctx->world);
  if (!b || !payload.len || payload.len > TT_SCRIPT_FRAME_MAX) return false;
  // The text is handled as a C string from here on, and a NUL inside would cut it short.
  if (memchr(payload.value, 0, payload.len)) return false;
  if (tt_script_json_node_count(payload.value, payload.len) > TT_SCRIPT_JSON_NODE_BUDGET) return false;
  Arena* pa = b->parse_arena;
  arena_reset(pa);
  Allocator palloc;
  arena_allocator(&palloc, pa);
  char* text = (char*)arena_alloc(pa, payload.len + 1, 1, 0);
  memcpy(text, payload.value, payload.len);
  text[payload.len] = 0;
  JsonReader r;
  json_reader_init_n(&r, text, payload.len, &palloc);
  TtJsonValue root = tt_json_parse_value(&r, &palloc, 0);
  json_skip_ws(&r);
  // Text after the closing brace also refuses the frame.
  bool ok = root.kind == TT_JSON_OBJECT && r.pos == payload.len && !r.error;
  const TtJsonValue* version = ok ? tt_json_find(&root, "version") : nullptr;
  ok = ok && version && version->kind == TT_JSON_NUMBER && version->number == 1.0;
  const TtJsonValue* frame = ok ? tt_json_find(&root, "frame") : nullptr;
  const TtJsonValue* commands = ok ? tt_json_find(&root, "commands") : nullptr;
  ok = ok && whole_number(frame, 9007199254740991.0) && commands && commands->kind == TT_JSON_ARRAY &&
       commands->count <= TT_SCRIPT_COMMANDS_MAX;
  // An answer must name a frame already sent and newer than the last one answered. With 9 sent and
  // 5 answered, 6 to 9 are accepted, and answering 9 settles 6 to 8 as well. The bound by
  // frames_sent also keeps the cast to u32 exact.
  ok = ok && frame->number > (f64)b->last_command_frame && frame->number <= (f64)b->frames_sent;
  if (!ok) {
    arena_reset(pa);
    return false;
  }
  // Set before the budget check, so a frame refused there still counts as answered and does not
  // fill the window.
  b->last_command_frame = (u32)frame->number;
  const TableClock* clock = tt_table_clock_find(ctx->world);
  u32 counter = clock ? clock->frames : 0;
  if (counter != b->budget_frame) {
    b->budget_used = 0;
    b->budget_frame = counter;
  }
  // Answers read in the same game frame share one budget: after 200 commands, an answer with 100
  // more is refused whole, as 300 exceeds 256.
  if (b->budget_used + commands->count > TT_SCRIPT_COMMANDS_MAX) {
    arena_reset(pa);
    return false;
  }
  b->budget_used += commands->count;
  const TtJsonValue* saved = tt_json_find(&root, "saved");
  if (saved && saved->kind == TT_JSON_ARRAY && saved->count && saved->items[0].kind == TT_JSON_STRING) {
    size_t n = strlen(saved->items[0].string);
    // Stored before the commands run. A text over the limit leaves the earlier state in place.
    if (n <= TT_SCRIPT_SAVED_MAX) memcpy(b->saved_state, saved->items[0].string, n + 1);
  }
  u32 failed = 0;
  // A failed command does not stop the ones after it, and however many fail there is a single
  // toast.
  for (u32 i = 0; i < commands->count; ++i)
    if (!tt_script_dispatch(ctx, &commands->items[i], allocator)) ++failed;
  if (failed) tt_hud_toast(ctx->world, "Invalid or unsupported script command");
  const TtJsonValue* errors = tt_json_find(&root, "errors");
  if (errors && errors->kind == TT_JSON_ARRAY && errors->count && errors->items[0].kind == TT_JSON_STRING)
    tt_hud_toast(ctx->world, errors->items[0].string);
  arena_reset(pa);
  return true;
}
