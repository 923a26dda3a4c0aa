// Recording control (the command-line recording, the active table, ends deferred past an open
// GPU frame) and the engine's console commands for video and the headset simulation.
#include "engine/commands/commands_registry.h"
#include "engine/host/host_internal.h"
#include "lib/base/base_string.h"
#include "os/core/os_log.h"

#include <stdlib.h>
#include <string.h>

// ---------------------------------------------------------------------------------------------
// Recording control

void* qx_video_audio_mix(void) {
  // A null mix means the recording carries the picture only. The flag is tested before the lookup,
  // so a run that asked for no audio does not log the message about a missing AudioSystem.
  if (qx_has_arg("--record-video-no-audio")) return nullptr;
  void* mix = qx_system_find("AudioMixOutput");
  if (!mix) LOG_INFO("entrypoint", "video_record: the app made no AudioSystem; recording the picture only");
  return mix;
}

// Starts one recording and enters it in the active table, or logs the reason and returns null. A
// handle from here goes back through qx_video_record_end, which frees its table slot. audio_mix
// may be null, as qx_video_audio_mix returns it for picture only.
void* qx_video_record_begin(const QxRecordVideoDesc* desc, void* audio_mix) {
  if (!g_qx.gpu_created) {
    LOG_ERROR("entrypoint", "video_record_begin: no gpu device (--no-gpu); nothing is rendered to record");
    return nullptr;
  }
  // Checked before the recorder's begin, so a recording that does start has a slot waiting in the
  // table.
  if (g_qx.recordings.count >= QX_MAX_RECORDINGS) {
    LOG_ERROR("entrypoint", "video_record_begin: the engine records at most % videos at once", QX_MAX_RECORDINGS);
    return nullptr;
  }
  if (!g_qx_video || !g_qx_video->begin) {
    LOG_ERROR("entrypoint", "video_record_begin: this program has no video recorder");
    return nullptr;
  }
  void* recording = g_qx_video->begin(g_qx_video->user, desc, audio_mix);
  if (recording) g_qx.recordings.items[g_qx.recordings.count++] = recording;
  return recording;
}

// Shared failure path of the command-line recording: the run ends with exit code 1, so a script
// that asked for a video notices it got none. The console commands report to their caller instead
// and keep the program running.
static void record_video_failure(void) {
  LOG_ERROR("entrypoint", "video recording could not start (reason above); exiting");
  g_qx.exit_code = 1;
  qx_request_exit();
}

void qx_record_video_start(void) {
  // A call made before the GPU exists, or from another lane, returns without using up the single
  // attempt, so a later call can still start the recording.
  if (g_qx.record_attempted || !g_qx.gpu_created || !lane_is_first()) return;
  // Set before anything below can fail, so a failed start is reported once and not tried again on
  // the next call.
  g_qx.record_attempted = 1;
  bool has_path_flag = qx_has_arg("--record-video");
  const char* path = has_path_flag ? qx_arg_value("--record-video") : nullptr;
  if (has_path_flag && !path) {
    LOG_ERROR("entrypoint", "--record-video wants an output path (out.mp4)");
    record_video_failure();
    return;
  }
  // With only --record-video-ring given, path stays null and goes on to the option parser that
  // way; no output file is named at this point.
  if (!path && !qx_arg_value("--record-video-ring")) return;  // nothing asked for
  QxRecordVideoDesc desc;
  if (!qx_record_video_options(path, &desc)) {
    record_video_failure();
    return;
  }
  void* recording = qx_video_record_begin(&desc, qx_video_audio_mix());
  if (!recording) {
    record_video_failure();
    return;
  }
  g_qx.current_recording = recording;
}

// Takes the recording out of the active table first, then either parks it in the ending list while
// a GPU frame is open or hands it to the recorder's end at once. Main lane only, since the tables
// are changed here without a lock.
void qx_video_record_end(void* recording) {
  if (!lane_is_first()) {
    LOG_ERROR("entrypoint", "video_record_end: main lane only");
    return;
  }
  bool found = false;
  for (u32 i = 0; i < g_qx.recordings.count; i++) {
    if (g_qx.recordings.items[i] != recording) continue;
    // The last entry fills the hole, so the table stays packed but its order changes: ending A in
    // [A, B, C] leaves [C, B].
    g_qx.recordings.items[i] = g_qx.recordings.items[--g_qx.recordings.count];
    found = true;
    break;
  }
  // The open frame may still use the recording, so its end waits in the ending list and the
  // recorder is not called here.
  if (found && g_qx.gpu_frame_open && g_qx.ending.count < QX_MAX_RECORDINGS) {
    g_qx.ending.items[g_qx.ending.count++] = recording;
    return;
  }
  if (g_qx_video) g_qx_video->end(g_qx_video->user, recording);
}

// Ends the recording started by the command line or by video_start; without one it does nothing,
// so it can be called again harmlessly.
void qx_video_stop(void) {
  void* recording = g_qx.current_recording;
  if (!recording) return;
  // The recorder is asked about failure before the end below, while the handle is still valid.
  // Only a run given --record-video turns a failed recording into exit code 1.
  if (qx_has_arg("--record-video") && g_qx_video && g_qx_video->failed(g_qx_video->user, recording)) {
    g_qx.record_failed = 1;
    g_qx.exit_code = 1;
  }
  qx_video_record_end(recording);
  g_qx.current_recording = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Video commands

static const char* skip_blanks(const char* s) {
  while (*s == ' ' || *s == '\t') s++;
  return s;
}

// Starts a recording from the console along the same path as the command line: options, audio mix,
// begin. The whole argument after leading blanks is the path, so it may contain spaces.
static void video_start_command(QxCommandCall* call, void* user) {
  const char* path = skip_blanks(call->args);
  // current_recording holds a single handle. Starting over it would lose the running one, and
  // video_stop could no longer reach it.
  if (g_qx.current_recording) {
    qx_command_fail(call, "video_start: a recording is already running (video_stop first)");
    LOG_ERROR("command", "command: video_start while recording; ignored");
    return;
  }
  if (!*path) {
    qx_command_fail(call, "video_start wants a path");
    LOG_ERROR("command", "command: video_start wants a path");
    return;
  }
  QxRecordVideoDesc desc;
  if (!qx_record_video_options(path, &desc)) {
    qx_command_fail(call, "video_start: bad --record-video-* flags");
    return;
  }
  void* recording = qx_video_record_begin(&desc, qx_video_audio_mix());
  if (!recording) {
    qx_command_fail(call, "video_start: no encoder opened (see log)");
    return;
  }
  g_qx.current_recording = recording;
  LOG_INFO("command", "command: video_start %", path);
}

static void video_stop_command(QxCommandCall* call, void* user) {
  if (!g_qx.current_recording) {
    qx_command_fail(call, "video_stop: nothing is recording");
    LOG_ERROR("command", "command: video_stop with no recording");
    return;
  }
  qx_video_stop();
  LOG_INFO("command", "command: video_stop");
}

// Saves the last seconds of the running recording to a file. The text is checked in full before
// the recording is looked at, so a malformed argument gets the usage message even when nothing
// records.
static void video_save_command(QxCommandCall* call, void* user) {
  const char* text = call->args;
  // The last colon splits path and seconds, so a drive letter's colon stays in the path.
  const char* colon = cstr_find_last_char(text, ':');
  f32 seconds = 0;
  // Needs a colon that is not the first character, so the path is not empty, and a positive number
  // after it. "C:\a.mp4:30" gives the path "C:\a.mp4" and 30 seconds; "C:\a.mp4" alone fails,
  // because "\a.mp4" is not a number.
  bool ok = colon && colon != text && *(colon + 1) && cstr_parse_float(colon + 1, &seconds) && seconds > 0;
  if (ok) {
    // The seconds must be a number and nothing else.
    char* end = nullptr;
    // strtod runs again only for its end pointer: "30 " passes because just blanks follow the
    // number, while "30s" is refused.
    strtod(colon + 1, &end);
    ok = end && *skip_blanks(end) == 0;
  }
  if (!ok) {
    qx_command_fail(call, "video_save wants <path>:<seconds>");
    LOG_ERROR("command", "command: video_save wants <path>:<seconds>, got '%'", text);
    return;
  }
  if (!g_qx.current_recording) {
    qx_command_fail(call, "video_save: nothing is recording");
    LOG_ERROR("command", "command: video_save with no recording (--record-video-ring <s> keeps one)");
    return;
  }
  char path[1024];
  cstr_copy_n(path, sizeof(path), text, (u32)(colon - text));
  // The time logged below covers only the save call, which queues the work; it does not tell how
  // long the file takes to be written.
  u64 t0 = os_time_ns();
  bool queued = g_qx_video && g_qx_video->save && g_qx_video->save(g_qx_video->user, g_qx.current_recording, path, seconds);
  if (!queued) {
    qx_command_fail(call, "video_save failed (see log)");
    return;
  }
  LOG_INFO("command", "command: video_save % (last % s) queued in % ms", path, seconds,
           fmt_f64(os_ns_to_ms(os_elapsed_ns(os_time_ns(), t0)), 3));
}

void qx_register_video_commands(void) {
  qx_command_register("video_start", video_start_command, nullptr);
  qx_command_register("video_stop", video_stop_command, nullptr);
  qx_command_register("video_save", video_save_command, nullptr);
}

// ---------------------------------------------------------------------------------------------
// XR commands (registered while a session runs)

static void command_not_ok(QxCommandCall* call) {
  // Marks the command as failed without a message of its own; the callers log the details first.
  // Both pointers are checked, so a call that carries no result is accepted.
  if (call && call->result) call->result->ok = 0;
}

// Refuses the command while a replay drives the head and hands, since a manual pose or button
// would mix with the replayed ones. Only xr_pose and xr_button ask this. g_qx_xr is used
// unchecked, which relies on these commands being registered only while a session runs.
static bool xr_replay_holds(QxCommandCall* call) {
  if (g_qx_xr->replay_holds && g_qx_xr->replay_holds(g_qx_xr->user, g_qx.xr)) {
    qx_command_fail(call, "a replay holds the head and hands");
    return true;
  }
  return false;
}

// Up to `max` comma-separated numbers filling the whole text; the count, 0 when it is not that.
static u32 parse_numbers(const char* text, f32* out, u32 max) {
  u32 n = 0;
  const char* p = skip_blanks(text);
  while (*p && n < max) {
    char* end = nullptr;
    f64 v = strtod(p, &end);
    // Text that does not start a number leaves end at p, so "1,,2" gives 0 on its second comma.
    // Infinity and NaN, which strtod accepts, are refused too.
    if (end == p || !__builtin_isfinite(v)) return 0;
    out[n++] = (f32)v;
    p = skip_blanks(end);
    if (*p == ',') p = skip_blanks(p + 1);
    else break;
  }
  // Text left over makes the whole list invalid: with max 5, "1,2,3,4,5,6" stops at the 6 and
  // returns 0 instead of five values.
  return *p ? 0 : n;
}

static void xr_pose_command(QxCommandCall* call, void* user) {
  if (xr_replay_holds(call)) return;
  const char* a = skip_blanks(call->args);
  if (cstr_eq(a, "tracked")) {
    if (g_qx_xr->pose_track) g_qx_xr->pose_track(g_qx_xr->user, g_qx.xr);
    return;
  }
  // Zeroed so that an omitted yaw or pitch reaches pose_override as 0: "0,1.6,2" sets a position
  // with no rotation.
  f32 pose[5] = {};
  u32 n = parse_numbers(a, pose, 5);
  if (n < 3 || !g_qx_xr->pose_override) {
    LOG_WARN("command", "xr_pose: expected x,y,z[,yaw[,pitch]] or tracked, got '%'", call->args);
    command_not_ok(call);
    return;
  }
  g_qx_xr->pose_override(g_qx_xr->user, g_qx.xr, pose);
}

// Splits the text at its first two colons, maps the hand and state to numbers and passes the
// button name on as text. The backend may still refuse the name, which ends in the same usage
// warning as bad syntax.
static void xr_button_command(QxCommandCall* call, void* user) {
  if (xr_replay_holds(call)) return;
  const char* a = skip_blanks(call->args);
  if (cstr_eq(a, "clear")) {
    if (g_qx_xr->buttons_clear) g_qx_xr->buttons_clear(g_qx_xr->user, g_qx.xr);
    return;
  }
  // <left|right>:<button>:<down|up>
  char hand[16] = {}, button[64] = {}, state[16] = {};
  const char* c1 = strchr(a, ':');
  const char* c2 = c1 ? strchr(c1 + 1, ':') : nullptr;
  // Each part must be shorter than its buffer, leaving room for the terminator, so a long name is
  // refused instead of being cut to a different one. In "left:a:down" the lengths are 4, 1 and 4.
  bool ok = c1 && c2 && (u32)(c1 - a) < sizeof(hand) && (u32)(c2 - c1 - 1) < sizeof(button) && cstr_len(c2 + 1) < sizeof(state);
  if (ok) {
    cstr_copy_n(hand, sizeof(hand), a, (u32)(c1 - a));
    cstr_copy_n(button, sizeof(button), c1 + 1, (u32)(c2 - c1 - 1));
    cstr_copy(state, c2 + 1, sizeof(state));
    // The value 2 stands for an unknown word, here and for the state below. A third colon ends up
    // in the state, so "left:a:down:x" compares "down:x" and fails.
    u32 h = cstr_eq(hand, "left") ? 0 : cstr_eq(hand, "right") ? 1 : 2;
    u32 s = cstr_eq(state, "down") ? 1 : cstr_eq(state, "up") ? 0 : 2;
    ok = h < 2 && s < 2 && button[0] && g_qx_xr->button_override &&
         g_qx_xr->button_override(g_qx_xr->user, g_qx.xr, h, button, s == 1);
  }
  if (!ok) {
    LOG_WARN("command", "xr_button: expected <left|right>:<button>:<down|up> or clear, got '%'", call->args);
    command_not_ok(call);
  }
}

static void xr_eye_command(QxCommandCall* call, void* user) {
  static const char* names[4] = {"none", "left", "right", "both"};
  const char* a = skip_blanks(call->args);
  // The position in names is the value passed to eye_select: none 0, left 1, right 2, both 3.
  // Reordering the names would change what the backend receives.
  for (u32 i = 0; i < 4; i++) {
    if (!cstr_eq(a, names[i])) continue;
    if (g_qx_xr->eye_select) g_qx_xr->eye_select(g_qx_xr->user, g_qx.xr, i);
    return;
  }
  LOG_WARN("command", "xr_eye: expected left, right, both or none, got '%'", call->args);
  command_not_ok(call);
}

static void xr_recenter_command(QxCommandCall* call, void* user) {
  if (!g_qx_xr->recenter || !g_qx_xr->recenter(g_qx_xr->user, g_qx.xr)) {
    LOG_WARN("command", "xr_recenter: the head is not tracked; nothing moved");
    command_not_ok(call);
  }
}

static void xr_event_command(QxCommandCall* call, void* user) {
  static const char* events[9] = {"headset_off",      "headset_on",      "focus_lost",
                                  "focus_gained",     "runtime_recenter", "profile_changed",
                                  "loss_pending",     "instance_loss",   "runtime_exit"};
  const char* a = skip_blanks(call->args);
  // As with the eye names, the index is the event number given to raise_event, so the order of the
  // table must match the numbering the backend expects.
  for (u32 i = 0; i < 9; i++) {
    if (!cstr_eq(a, events[i])) continue;
    if (!g_qx_xr->raise_event || !g_qx_xr->raise_event(g_qx_xr->user, g_qx.xr, i))
      qx_command_fail(call, "this runtime cannot raise that event now");
    return;
  }
  qx_command_fail(call,
                  "unknown event: headset_off, headset_on, focus_lost, focus_gained, runtime_recenter, profile_changed, "
                  "loss_pending, instance_loss, runtime_exit");
}

void qx_register_xr_commands(void) {
  qx_command_register("xr_pose", xr_pose_command, nullptr);
  qx_command_register("xr_button", xr_button_command, nullptr);
  qx_command_register("xr_eye", xr_eye_command, nullptr);
  qx_command_register("xr_recenter", xr_recenter_command, nullptr);
  qx_command_register("xr_event", xr_event_command, nullptr);
}
