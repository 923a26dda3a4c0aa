// The shell: TtAccess and TtPlayerNames, the command-line decisions (welcome panel, UX flags),
// the data folder, the task progress toast, the engine camera record and the room colours.
#include "tabletop/app/tt_standins.h"

#include "engine/host/host_args.h"
#include "lib/base/base_format.h"
#include "os/core/os_core.h"
#include "os/core/os_log.h"
#include "os/system/os_files.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

// Answers start-up questions from the command line and the environment, creates the shell's world
// resources and supplies small per-frame values. The argument helpers feed the welcome decision
// and the flags. tt_ux_init has to run before tt_round1_init, which looks up the flags' resource
// and clears its tutorial field when the welcome panel opens. The data folder found here also
// tells tt_round1_init where to look for a saved table. During frames, the progress text is chosen
// from the app state's busy fields and handed to the toast.
bool tt_args_have(const char* const* args, i32 count, const char* name) {
  for (i32 i = 0; i < count; ++i)
    if (args[i] && strcmp(args[i], name) == 0) return true;
  return false;
}

// Starts at 1 to skip the program's name and stops one short of the end, so an option in last
// place has no value and gives null. The next argument is returned as it is, even if it is another
// option.
const char* tt_args_value(const char* const* args, i32 count, const char* name) {
  for (i32 i = 1; i + 1 < count; ++i)
    if (args[i] && strcmp(args[i], name) == 0) return args[i + 1];
  return nullptr;
}

// --welcome only outweighs --commands: with "--commands f --welcome" the later tests still run,
// and --server, --join or --stress keep the panel closed.
bool tt_welcome_decide(const char* const* args, i32 count) {
  if (tt_args_value(args, count, "--commands") && !tt_args_have(args, count, "--welcome")) return false;
  if (tt_args_have(args, count, "--server")) return false;
  if (tt_args_value(args, count, "--join") || tt_args_value(args, count, "--rehost-room")) return false;
  if (tt_args_have(args, count, "--stress") || tt_args_have(args, count, "--tutorial")) return false;
  return true;
}

bool tt_has_flag(const char* name) { return tt_args_have((const char* const*)qx_args(), qx_arg_count(), name); }

// Only absolute paths count, so a relative XDG_DATA_HOME falls through to HOME. On false, out has
// not been written and must not be read.
bool tt_data_folder(char* out, u32 size) {
  const char* xdg = getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') {
    format_textf(out, size, "%/pellimore", xdg);
    return true;
  }
  const char* home = getenv("HOME");
  if (home && home[0] == '/') {
    format_textf(out, size, "%/.local/share/pellimore", home);
    return true;
  }
  return false;
}

// Accepts digits alone, so a sign, a space or empty text fails, and out is written only on
// success.
bool tt_seed_parse(const char* text, u32* out) {
  if (!text || !text[0]) return false;
  u64 v = 0;
  for (const char* c = text; *c; ++c) {
    if (*c < '0' || *c > '9') return false;
    v = v * 10 + (u64)(*c - '0');
    // Checked after each digit, so v cannot overflow its 64 bits however long the text is:
    // 4294967295 passes, 4294967296 fails on its last digit.
    if (v > 0xFFFFFFFFull) return false;
  }
  *out = (u32)v;
  return true;
}

u32 tt_table_seed_init(EcsWorld* world) {
  u32 seed = 0;
  const char* given = qx_has_arg("--seed") ? qx_arg_value("--seed") : nullptr;
  bool fixed = given && tt_seed_parse(given, &seed);
  if (given && !fixed) LOG_ERROR("tabletop", "--seed expects a whole number from 0 to 4294967295, not '%'", given);
  // A rejected --seed lands here too: the error is logged and the table starts with a random seed.
  if (!fixed && !os_random_bytes(&seed, sizeof(seed))) {
    // No system generator: the clock still differs from one start to the next.
    u64 t = os_time_ns();
    // Folds the clock's upper half into the lower, so both take part in the 32-bit seed.
    seed = (u32)(t ^ (t >> 32));
  }
  tt_table_hud(world)->rng = seed;
  LOG_INFO("tabletop", "table seed: % (% --seed % to roll the same again)", seed, fixed ? "given;" : "start with", seed);
  return seed;
}

void tt_ux_init(EcsWorld* world) {
  u32 index = ecs_resource_add(world, sizeof(TtUxState), alignof(TtUxState), "TtUxState");
  TtUxState* ux = (TtUxState*)ecs_resource_ensure(world, index);
  ux->perf_hud = tt_has_flag("--perf") ? 1 : 0;
  ux->stress = tt_has_flag("--stress") ? 1 : 0;
  ux->tutorial = tt_has_flag("--tutorial") ? 1 : 0;
}

void tt_round1_init(TtAppState* state, QxEngine* engine) {
  EcsWorld* world = state->world;
  // The arena holds TtAccess itself, and the record keeps the arena and an allocator over it, so
  // releasing the arena would also invalidate state->access.
  Arena* arena = arena_create_loc(262144, 65536, __FILE__, __LINE__);
  TtAccess* access = (TtAccess*)arena_alloc(arena, sizeof(TtAccess), alignof(TtAccess), 1);
  memset(access, 0, sizeof(*access));
  access->arena = arena;
  arena_allocator(&access->allocator, arena);
  access->ui_scale = 1.0f;
  access->window_width = (f32)engine->width;
  access->window_height = (f32)engine->height;

  u32 names = ecs_resource_add(world, sizeof(TtPlayerNames), 4, "TtPlayerNames");
  TtPlayerNames* player_names = (TtPlayerNames*)ecs_resource_ensure(world, names);
  memset(player_names, 0, sizeof(TtPlayerNames));

  if (tt_welcome_decide((const char* const*)qx_args(), qx_arg_count())) {
    access->welcome_open = 1;
    u32 ux = ecs_resource_find(world, "TtUxState");
    // Index 0 stands for a resource that was not found, in which case there is no tutorial flag to
    // clear.
    TtUxState* u = ux ? (TtUxState*)ecs_resource_get(world, ux) : nullptr;
    if (u) u->tutorial = 0;
  }
  u32 index = ecs_resource_declare(world, "TtAccess");
  ecs_resource_set(world, index, access);
  state->access = access;

  char folder[512], path[600];
  if (tt_data_folder(folder, sizeof(folder))) {
    // The session start read saves/settings.json from this folder (or found none): the settings
    // are ready, so a first run without a confirmed name is asked for one.
    player_names->settings_ready = 1;
    format_textf(path, sizeof(path), "%/saves/table_v2.json", folder);
    access->saved_table_exists = os_file_exists(path) ? 1 : 0;
  }
}

// The first match wins: a table that is loading while another is being saved shows the loading
// text. Null means nothing is busy.
const char* tt_task_progress_text(const TtAppState* state) {
  if (state->classic_state.pending || state->terrain_pack.jobs_in_flight || state->terrain_pack.jobs_pending)
    return "Loading table\xE2\x80\xA6";
  if (state->terrain_pack.preparing) return "Preparing terrain\xE2\x80\xA6";
  if ((state->access && state->access->import.archive_read) || state->obj_import.active || state->glb_import.job) return "Importing pieces\xE2\x80\xA6";
  if (state->asset_store.table_save_busy) return "Saving table\xE2\x80\xA6";
  if (state->asset_store.tile_image_busy) return "Reading tile image\xE2\x80\xA6";
  return nullptr;
}

void tt_task_progress_panel(TtAppState* state, InputSnapshot* input, f32 dt) {
  const char* text = tt_task_progress_text(state);
  // Only the toast depends on running work; the calls below are made every time.
  if (text) tt_task_progress_toast(state, text);
  tt_welcome_panel(state);
  tt_command_palette(state);
  tt_names_panel(state);
  tt_ui_panel_pager(state);
}

v4 tt_room_clear_color(const TableStyle* style) {
  static const f32 kRooms[6][3] = {{0.14f, 0.17f, 0.22f}, {0.18f, 0.21f, 0.25f}, {0.11f, 0.07f, 0.06f},
                                   {0.04f, 0.06f, 0.11f}, {0.05f, 0.10f, 0.09f}, {0.02f, 0.02f, 0.03f}};
  // The remainder keeps the row inside the six colours, so room 7 takes row 1; no style gives row
  // 0.
  u32 row = style ? style->room % 6 : 0;
  return v4{kRooms[row][0], kRooms[row][1], kRooms[row][2], 1.0f};
}

// Caps a long frame at 0.05 s: 0.016 passes unchanged, while a 0.2 s stall counts as 0.05, so time
// steps taken from it stay small.
f32 tt_frame_dt(f32 engine_dt) { return engine_dt < 0.05f ? engine_dt : 0.05f; }

