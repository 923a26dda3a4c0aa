// The engine's command line.
#include "engine/host/host_internal.h"
#include "lib/base/base_format.h"
#include "lib/base/base_string.h"
#include "os/core/os_log.h"

// Keeps the process arguments in the shared g_qx state and answers lookups by rescanning that
// array on each call, so no lookup changes what a later one sees. The option tables drive both the
// check that walks the whole command line and the help text. The parsers after them pick out
// single options, test their values and exclusions, and write the results to the caller or into
// g_qx. qx_args_set has to run first, and the program's options must be installed before the
// check. qx_check_embed_flags_ex combines several of the parsers into one set of display settings.
void qx_args_set(i32 count, char** args) {
  g_qx.argc = count < 0 ? 0 : count;
  g_qx.argv = args;
}

// A null array counts as no arguments, so the loops bounded by this count never index it, whatever
// argc holds.
i32 qx_arg_count(void) { return g_qx.argv ? g_qx.argc : 0; }
char** qx_args(void) { return g_qx.argv; }

// Compares whole arguments without knowing which of them are values, so a value spelled like a
// flag would count as that flag. qx_check_args rules this out, because it refuses a known option
// in the place of a value.
bool qx_has_arg(const char* flag) {
  i32 n = qx_arg_count();
  for (i32 i = 1; i < n; i++)
    if (g_qx.argv[i] && cstr_eq(g_qx.argv[i], flag)) return true;
  return false;
}

const char* qx_arg_value(const char* flag) {
  i32 n = qx_arg_count();
  // Stopping one short of the end keeps i + 1 inside the array. The successor is returned as it
  // stands, even when it is itself an option.
  for (i32 i = 1; i + 1 < n; i++)
    if (g_qx.argv[i] && cstr_eq(g_qx.argv[i], flag)) return g_qx.argv[i + 1];
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Known options

// The engine's own options, in the order --help lists them.
static const QxOption g_engine_options[] = {
    {"--help", nullptr, "prints these options and exits"},
    {"--offscreen", nullptr, "renders on the GPU without a window (for machines without a display)"},
    {"--no-gpu", nullptr, "runs without a GPU device: nothing is drawn, the table still plays"},
    {"--window-size", "<w>x<h>", "the window's size in logical pixels (16 to 16384 each)"},
    {"--window-tile", "<col>,<row>,<cols>,<rows>", "places the window in a cell of a grid over the screen"},
    {"--frameless", nullptr, "a window without the desktop's frame: the game draws its own title bar"},
    {"--uncapped", nullptr, "no frame-rate cap"},
    {"--max-fps", "<rate>", "caps the frame rate at <rate> frames per second"},
    {"--fixed-dt", nullptr, "game time advances 1/60 s per frame, however long a frame takes"},
    {"--lanes", "<count|auto>", "the number of lanes (threads) that run each frame"},
    {"--commands", "<file>", "runs the console commands of <file> (one a line) once start-up is done"},
    {"--replay", "<file>", "replays the input recorded in <file>"},
    {"--embed", nullptr, "runs inside the editor's game view (over QX_EMBED_PIPE)"},
    {"--xr", nullptr, "requires a headset"},
    {"--xr-sim", nullptr, "requires the headset simulator"},
    {"--no-xr", nullptr, "never uses a headset"},
    {"--record-video", "<out.mp4>", "records the session to an MP4 file from the first frame", 1},
    {"--record-video-ring", "<seconds>", "keeps the last <seconds> of video for the video_save command"},
    {"--record-video-size", "<w>x<h>", "the recording's size"},
    {"--record-video-fps", "<1..240>", "the recording's frame rate"},
    {"--record-video-no-audio", nullptr, "records the picture only"},
    // Removed: known so that their own message ("... was removed: use ...") answers them.
    {"--headless", nullptr, nullptr},
    {"--headless-gpu", nullptr, nullptr},
    {"--no-graphics", nullptr, nullptr},
};

static const QxOption* g_program_options;
static u32 g_program_option_count;

void qx_host_install_options(const QxOption* options, u32 count) {
  g_program_options = options;
  // A null table forces the count to 0, so the loops over the program's options never touch it.
  g_program_option_count = options ? count : 0;
}

// The engine's table is searched first, so a program entry of the same name never replaces the
// engine's. The result points into the table itself, not at a copy.
const QxOption* qx_find_option(const char* name) {
  if (!name) return nullptr;
  for (const QxOption& o : g_engine_options)
    if (cstr_eq(o.name, name)) return &o;
  for (u32 i = 0; i < g_program_option_count; i++)
    if (cstr_eq(g_program_options[i].name, name)) return &g_program_options[i];
  return nullptr;
}

// Walks left to right, and an option with a value consumes two arguments. In "--lanes 4 --embed"
// the index goes from 1 to 3, so the 4 is never looked up as an option.
bool qx_check_args(void) {
  i32 n = qx_arg_count();
  for (i32 i = 1; i < n; i++) {
    const char* arg = g_qx.argv[i] ? g_qx.argv[i] : "";
    const QxOption* o = qx_find_option(arg);
    if (!o) {
      if (arg[0] == '-')
        LOG_ERROR("entrypoint", "unknown option %; --help lists the options", arg);
      else
        LOG_ERROR("entrypoint", "unexpected argument '%' (options start with --); --help lists the options", arg);
      return false;
    }
    // own_check excuses a missing value only at the end of the line. "--record-video" as the last
    // argument passes here, while "--record-video --embed" is still refused below.
    if (!o->value || (o->own_check && i + 1 >= n)) continue;
    // A value is the next argument, unless that is itself an option (a value was left out).
    if (i + 1 >= n || qx_find_option(g_qx.argv[i + 1])) {
      LOG_ERROR("entrypoint", "% needs a value: % %", arg, arg, o->value);
      return false;
    }
    i++;
  }
  return true;
}

// Appends text at *at (kept below capacity).
static void help_put(char* out, u32 capacity, u32* at, const char* text) {
  while (*text && *at + 1 < capacity) out[(*at)++] = *text++;
  // The loop stops at capacity - 1 at the latest, so the terminator always fits, and a call on a
  // full buffer only writes it again.
  out[*at < capacity ? *at : capacity - 1] = 0;
}

// "  --name <value>" padded to a column, then the help text.
static void help_option(char* out, u32 capacity, u32* at, const QxOption* o) {
  // Entries without help text are still recognised by qx_find_option; they are only left out of
  // the listing.
  if (!o->help) return;
  constexpr u32 kColumn = 38;
  u32 start = *at;
  help_put(out, capacity, at, "  ");
  help_put(out, capacity, at, o->name);
  if (o->value) {
    help_put(out, capacity, at, " ");
    help_put(out, capacity, at, o->value);
  }
  help_put(out, capacity, at, " ");
  // "--offscreen" takes 14 characters with its indent and trailing space and is padded to 38.
  // "--window-tile" with its placeholder takes 42, so its text moves down a line.
  if (*at - start > kColumn) {  // a long name and value: the text goes on the next line
    help_put(out, capacity, at, "\n");
    // The column is measured from start, so it has to move past the line break for the padding to
    // reach the full 38 again.
    start = *at;
  }
  while (*at - start < kColumn && *at + 1 < capacity) help_put(out, capacity, at, " ");
  help_put(out, capacity, at, o->help);
  help_put(out, capacity, at, "\n");
}

u32 qx_help_text(const char* program, char* out, u32 capacity) {
  // A capacity of 0 has no room even for the terminator, so nothing is written.
  if (!out || capacity == 0) return 0;
  u32 at = 0;
  out[0] = 0;
  char line[256];
  format_textf(line, sizeof(line), "Usage: % [options]\n\nOptions:\n", program && program[0] ? program : "pellimore");
  help_put(out, capacity, &at, line);
  for (const QxOption& o : g_engine_options) help_option(out, capacity, &at, &o);
  for (u32 i = 0; i < g_program_option_count; i++) help_option(out, capacity, &at, &g_program_options[i]);
  return at;
}

// ---------------------------------------------------------------------------------------------
// Graphics and frame flags

bool qx_parse_gpu_flags(i32 app_graphics, bool offscreen_supported, bool no_gpu_supported, i32* out_graphics) {
  static const char* const removed[3][2] = {
      {"--headless", "--offscreen (renders, no window) or --no-gpu (no GPU device)"},
      {"--headless-gpu", "--offscreen"},
      {"--no-graphics", "--no-gpu"},
  };
  // Runs before the current flags are read, so a removed flag gets its replacement named even when
  // it is combined with a valid one.
  for (u32 i = 0; i < 3; i++)
    if (qx_has_arg(removed[i][0])) {
      LOG_ERROR("entrypoint", "% was removed: use %", removed[i][0], removed[i][1]);
      return false;
    }
  bool offscreen = qx_has_arg("--offscreen");
  bool no_gpu = qx_has_arg("--no-gpu");
  if (offscreen && no_gpu) {
    LOG_ERROR("entrypoint", "--offscreen and --no-gpu are exclusive: --offscreen renders without a window, --no-gpu has no GPU");
    return false;
  }
  // The same platform switch also rules out both frame-rate flags, not only --offscreen.
  if (!offscreen_supported) {
    if (qx_has_arg("--uncapped") || qx_has_arg("--max-fps")) {
      LOG_ERROR("entrypoint", "--uncapped and --max-fps are not supported on this platform");
      return false;
    }
    if (offscreen) {
      LOG_ERROR("entrypoint", "--offscreen is not supported on this platform");
      return false;
    }
  }
  if (!no_gpu_supported && no_gpu) {
    LOG_ERROR("entrypoint", "--no-gpu is not supported on this platform");
    return false;
  }
  // Only --offscreen conflicts with an application that declares no GPU; --no-gpu merely asks for
  // what it already does.
  if (offscreen && app_graphics == QX_GRAPHICS_NONE) {
    LOG_ERROR("entrypoint", "--offscreen: this app runs with no GPU (QX_GRAPHICS_NONE in qx_app_config); it renders nothing");
    return false;
  }
  *out_graphics = no_gpu ? QX_GRAPHICS_NONE : offscreen ? QX_GRAPHICS_OFFSCREEN : app_graphics;
  return true;
}

bool qx_parse_frame_flags_ex(f32 frame_ms, u64* host_interval_ns, u64* max_fps_interval_ns) {
  // A positive frame_ms becomes nanoseconds, so 8 gives 8000000. Zero matches neither branch and
  // leaves the caller's interval, which must therefore hold a default beforehand.
  if (frame_ms > 0) *host_interval_ns = (u64)((f64)frame_ms * 1000000.0);
  else if (frame_ms < 0) *host_interval_ns = 0;
  bool uncapped = qx_has_arg("--uncapped");
  bool max_fps = qx_has_arg("--max-fps");
  if (uncapped && max_fps) {
    LOG_ERROR("entrypoint", "--uncapped and --max-fps are exclusive: --uncapped has no cap");
    return false;
  }
  if (qx_has_arg("--fixed-dt") && max_fps) {
    LOG_ERROR("entrypoint", "--fixed-dt and --max-fps are exclusive: --fixed-dt runs uncapped");
    return false;
  }
  // Comes after frame_ms is applied, so the flag wins over the application's own interval.
  if (uncapped) *host_interval_ns = 0;
  if (max_fps) {
    const char* value = qx_arg_value("--max-fps");
    u32 rate = 0;
    // A rate of 0 is refused because the rate is the divisor below. The division drops the
    // fraction: 60 gives 16666666 ns. Without --max-fps the output is not written at all.
    if (!value || !cstr_parse_uint(value, &rate) || rate == 0) {
      LOG_ERROR("entrypoint", "--max-fps needs a rate in frames per second, got '%'", value ? value : "");
      return false;
    }
    *max_fps_interval_ns = 1000000000ull / rate;
  }
  return true;
}

bool qx_parse_frame_flags(u64* host_interval_ns) {
  return qx_parse_frame_flags_ex(qx_app_config.frame_ms, host_interval_ns, &g_qx.max_fps_interval_ns);
}

// ---------------------------------------------------------------------------------------------
// Window size and tile

// Reads decimal digits; false when there are none or more than max_digits.
static bool args_read_number(const char** p, u32 max_digits, u32* out) {
  u32 digits = 0;
  u64 v = 0;
  while (**p >= '0' && **p <= '9') {
    // Leading zeros count as digits too. The callers' limits of 5 and 9 keep the result within 32
    // bits, as 9 digits reach at most 999999999.
    if (++digits > max_digits) return false;
    v = v * 10 + (u64)(**p - '0');
    (*p)++;
  }
  *out = (u32)v;
  // The pointer is left on the first character that is not a digit, which lets the caller test the
  // separator or the end of the text.
  return digits > 0;
}

bool qx_parse_window_size(const char* text, u32* width, u32* height) {
  if (!text) return false;
  const char* p = text;
  // Both numbers stay in locals until every test has passed, so a refused text leaves the caller's
  // width and height alone.
  u32 w, h;
  if (!args_read_number(&p, QX_WINDOW_SIZE_MAX_DIGITS, &w) || *p != 'x') return false;
  p++;
  // Requiring the end of the text here refuses trailing characters, as in "1280x720p".
  if (!args_read_number(&p, QX_WINDOW_SIZE_MAX_DIGITS, &h) || *p != 0) return false;
  if (w < QX_WINDOW_SIZE_MIN || w > QX_WINDOW_SIZE_MAX || h < QX_WINDOW_SIZE_MIN || h > QX_WINDOW_SIZE_MAX) return false;
  *width = w;
  *height = h;
  return true;
}

// Parses in one pass: count is the number of fields closed by a comma, and digits is the length of
// the current field. "1,0,2,2" yields column 1, row 0 of a 2 by 2 grid, the right cell of the
// first row.
bool qx_window_tile(QxWindowTile* out) {
  if (!qx_has_arg("--window-tile")) return false;
  const char* value = qx_arg_value("--window-tile");
  u32 numbers[4] = {0, 0, 0, 0};
  u32 count = 0;
  u32 digits = 0;
  bool ok = value != nullptr;
  for (const char* p = value; ok && *p; p++) {
    if (*p >= '0' && *p <= '9') {
      // Nine digits per field keep the multiplication below within 32 bits.
      if (count >= 4 || digits >= 9) ok = false;
      else {
        numbers[count] = numbers[count] * 10 + (u32)(*p - '0');
        digits++;
      }
    } else if (*p == ',') {
      // Refuses an empty field, as in "1,,2,2", and a fourth comma, so count stays a valid index
      // into numbers.
      if (digits == 0 || count >= 3) ok = false;
      else {
        count++;
        digits = 0;
      }
    } else {
      ok = false;
    }
  }
  if (ok) {
    // No comma closes the last field, so it is counted here. A text ending in a comma has no
    // digits left and is refused.
    if (digits == 0) ok = false;
    else count++;
  }
  ok = ok && count == 4;
  if (ok) {
    u32 col = numbers[0], row = numbers[1], cols = numbers[2], rows = numbers[3];
    // Columns and rows count from zero, so "2,0,2,2" is refused: a grid of 2 columns has only
    // columns 0 and 1.
    ok = cols >= 1 && rows >= 1 && col < cols && row < rows && cols <= QX_WINDOW_TILE_MAX && rows <= QX_WINDOW_TILE_MAX;
  }
  if (!ok) {
    LOG_ERROR("entrypoint", "--window-tile wants <col>,<row>,<cols>,<rows> with col < cols and row < rows, got %",
              value ? value : "");
    return false;
  }
  *out = QxWindowTile{numbers[0], numbers[1], numbers[2], numbers[3]};
  return true;
}

// ---------------------------------------------------------------------------------------------
// Recording options

static bool args_parse_size(const char* text, u32* w, u32* h) {
  // Writes through w and h before the whole text is accepted, so callers pass locals. Unlike
  // --window-size it takes an upper-case X too, and it bounds the numbers only by nine digits and
  // non-zero.
  if (!text) return false;
  const char* p = text;
  if (!args_read_number(&p, 9, w) || (*p != 'x' && *p != 'X')) return false;
  p++;
  if (!args_read_number(&p, 9, h) || *p != 0) return false;
  return *w != 0 && *h != 0;
}

bool qx_record_video_options(const char* path, QxRecordVideoDesc* out) {
  *out = QxRecordVideoDesc{path, 0, 0, 0, 0, qx_has_arg("--fixed-dt") ? 1u : 0u};
  if (qx_has_arg("--record-video-size")) {
    const char* v = qx_arg_value("--record-video-size");
    u32 w = 0, h = 0;
    if (!args_parse_size(v, &w, &h)) {
      LOG_ERROR("entrypoint", "--record-video-size wants <w>x<h>, got '%'", v ? v : "");
      return false;
    }
    out->width = w;
    out->height = h;
  }
  if (qx_has_arg("--record-video-fps")) {
    const char* v = qx_arg_value("--record-video-fps");
    u32 fps = 0;
    if (!v || !cstr_parse_uint(v, &fps) || fps < 1 || fps > QX_RECORD_VIDEO_FPS_MAX) {
      LOG_ERROR("entrypoint", "--record-video-fps wants 1..240, got '%'", v ? v : "");
      return false;
    }
    out->fps = fps;
  }
  if (qx_has_arg("--record-video-ring")) {
    const char* v = qx_arg_value("--record-video-ring");
    f32 seconds = 0;
    // Written as a negated comparison so that a NaN is refused along with zero and negative
    // numbers.
    if (!v || !cstr_parse_float(v, &seconds) || !(seconds > 0)) {
      LOG_ERROR("entrypoint", "--record-video-ring wants seconds > 0, got '%'", v ? v : "");
      return false;
    }
    out->ring_seconds = seconds;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// The entry's display-flag checks

bool qx_check_embed_flags_ex(const QxAppConfig* app, QxHostDisplay* out) {
  i32 graphics = 0;
  if (!qx_parse_gpu_flags(app->graphics, true, true, &graphics)) return false;
  bool embed = qx_has_arg("--embed");
  // Tests the resolved mode, not the flags, so an application whose own configuration asks for
  // offscreen or no GPU is refused with --embed as well.
  if (graphics != 0 && embed) {
    LOG_ERROR("entrypoint", "--embed presents into Vezezo's game view: it cannot run with --offscreen or --no-gpu");
    return false;
  }
  if (embed && (qx_has_arg("--uncapped") || qx_has_arg("--max-fps"))) {
    LOG_ERROR("entrypoint", "--embed paces with Vezezo's game view: it cannot run with --uncapped or --max-fps");
    return false;
  }
  // Host display settings from the application.
  out->graphics = graphics;
  out->title = app->name ? app->name : QX_APP_DEFAULT_TITLE;
  out->width = (u32)(app->window_width > 0 ? app->window_width : QX_APP_DEFAULT_WIDTH);
  out->height = (u32)(app->window_height > 0 ? app->window_height : QX_APP_DEFAULT_HEIGHT);
  out->vsync = (app->vsync == 0 || app->vsync == 1) ? 1 : 0;
  // These two intervals are the defaults that qx_parse_frame_flags_ex may overwrite at the end, so
  // they have to be set before that call.
  out->frame_interval_ns = graphics == QX_GRAPHICS_NONE ? QX_HOST_FRAME_INTERVAL_NO_GPU_NS : QX_HOST_FRAME_INTERVAL_NS;
  out->max_fps_interval_ns = 0;

  if (qx_has_arg("--window-size")) {
    const char* v = qx_arg_value("--window-size");
    u32 w, h;
    // Overrides the application's size only when both numbers are accepted.
    if (qx_parse_window_size(v, &w, &h)) {
      out->width = w;
      out->height = h;
    } else {
      LOG_ERROR("entrypoint", "--window-size wants <w>x<h> in pixels (16 to 16384), got %", v ? v : "");
    }
  }
  return qx_parse_frame_flags_ex(app->frame_ms, &out->frame_interval_ns, &out->max_fps_interval_ns);
}

bool qx_check_embed_flags(void) {
  bool ok = qx_check_embed_flags_ex(&qx_app_config, &g_qx.display);
  // The intervals are copied out of the display record whether or not the checks passed, so the
  // result must be tested before they are used.
  g_qx.host_interval_ns = g_qx.display.frame_interval_ns;
  g_qx.max_fps_interval_ns = g_qx.display.max_fps_interval_ns;
  return ok;
}

const QxHostDisplay* qx_host_display(void) { return &g_qx.display; }
