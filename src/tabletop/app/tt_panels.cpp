// The game's first panels in the frame: the welcome panel, the command palette with its keyboard
// controls page, the player name panel, the panel pager, the task-progress toast, the turn
// tracker, the marquee and ruler label, the Alt read-outs and the HUD, drawn through
// the game's UI kit; and the interface's answers the camera, the interaction and the keyboard layer
// ask (is the pointer over a panel, does a text field have the keyboard).
#include <math.h>
#include <time.h>
#include <string.h>

#include "engine/assets/asset_ecs.h"
#include "engine/gpu/gpu.h"
#include "engine/host/host_args.h"
#include "engine/input/input_snapshot.h"
#include "engine/ui/ui_pointer.h"
#include "tabletop/app/tt_standins.h"
#include "engine/commands/commands_registry.h"
#include "tabletop/meshes/tt_meshes.h"
#include "tabletop/tt_hud_close.h"
#include "tabletop/ui/tt_command_palette.h"
#include "tabletop/ui/tt_context_menu.h"
#include "tabletop/ui/tt_deck_search.h"
#include "tabletop/ui/tt_hud.h"
#include "tabletop/ui/tt_hud_ruler.h"
#include "tabletop/ui/tt_hud_zoom.h"
#include "tabletop/ui/tt_toolbar.h"
#include "tabletop/ui/tt_tutorial.h"
#include "tabletop/ui/tt_cloud_menu.h"
#include "tabletop/ui/tt_turn_tracker.h"
#include "tabletop/voice/tt_voice_control.h"
#include "tabletop/voice/tt_voice_game.h"
#include "tabletop/ui/tt_names_panel.h"
#include "tabletop/ui/tt_help_panel.h"
#include "tabletop/ui/tt_rules_panel.h"
#include "tabletop/ui/tt_settings_panel.h"
#include "tabletop/ui/tt_table_settings_panel.h"
#include "tabletop/ui/tt_welcome_panel.h"
#include "tabletop/ui/tt_library_panel.h"
#include "tabletop/ui/tt_toolbox_panel.h"
#include "tabletop/tt_tile_builder.h"
#include "tabletop/app/tt_terrain_app.h"
#include "lib/base/base_format.h"
#include "os/core/os_core.h"
#include "tabletop/tt_camera.h"
#include "tabletop/tt_chess.h"
#include "tabletop/tt_classic.h"
#include "tabletop/ui/tt_puzzle_panel.h"
#include "tabletop/tt_settings.h"
#include "os/io/os_file_read.h"
#include "tabletop/tt_file_pickers.h"
#include "tabletop/ui/tt_pyramid_ui.h"
#include "tabletop/ui/tt_reversi_ui.h"
#include "tabletop/ui/tt_inspector_panel.h"
#include "tabletop/ui/tt_chat_panel.h"
#include "tabletop/ui/tt_script_panel.h"
#include "tabletop/ui/tt_script_consent.h"
#include "tabletop/ui/tt_curtain_panel.h"
#include "tabletop/ui/tt_draw_bar.h"
#include "tabletop/ui/tt_notebook_panel.h"
#include "tabletop/ui/tt_picker_panel.h"
#include "tabletop/ui/tt_score_panel.h"

namespace {

// What the panels keep across frames (the game has one UI).
struct TtPanels {
  u32 ready;
  TtUiKit kit;
  TtPalette palette;
  u32 palette_was_open;
  TtNamesPanel names;
  TtCardFaces card_faces;  // the standard deck's faces for the card zoom, painted on first use
  UITextField search;      // the deck and bag search's query
  TtSearchCache search_cache;  // the deck and bag search's tags and results of the last frame
  TtLibraryPanel library;  // the asset library's search text
  TtTileBuilder tile;      // the tile builder's settings
  TtSettingsPanel settings;
  TtCloudMenu cloud_menu;  // the cloud menu's text fields
  TtReversiScreen reversi;  // the reversi screen's times and review page
  TtPyramidScreen pyramid;  // the pyramid solitaire game on screen
  TtFilePickers pickers;    // the purpose of a picked image and the open dialog
};
TtPanels g_panels;

// Console command ui_open_panel N: opens the panel of index N (1..26) as its button would.
void ui_open_panel_command(QxCommandCall* call, void* user) {
  TtAppState* state = (TtAppState*)user;
  u32 index = 0;
  const char* p = call->args;
  while (*p == ' ') p++;
  u32 digits = 0;
  for (; *p >= '0' && *p <= '9' && digits < 3; p++, digits++) index = index * 10 + (u32)(*p - '0');
  while (*p == ' ') p++;
  if (digits == 0 || *p != 0 || index < 1 || index > 26) {
    qx_command_fail(call, "ui_open_panel: <panel index 1..26>");
    return;
  }
  if (!tt_ui_open_panel(state->world, state->access, index)) qx_command_fail(call, "ui_open_panel: that panel does not open this way");
}

// `ui_element <name> [index]`: logs where the frame drew the element (ui_id of the name, or
// ui_idi with the index) as "ui_element <name> <index>: x y width height" in window pixels, with
// " focused" when it holds the keyboard focus, or "not drawn" (drawn: a render command of its own,
// or a place in the frame's focus order). The report is made when the next UI
// frame has ended (commands run between frames), in the order asked. For scripted runs that read
// their screenshots or walk the focus.
struct ElementAsk {
  char name[64];
  u32 index, indexed;
};
ElementAsk g_element_asks[64];
u32 g_element_ask_count;

void ui_element_command(QxCommandCall* call, void*) {
  const char* p = call->args;
  while (*p == ' ') p++;
  ElementAsk ask = {};
  u32 n = 0;
  while (p[n] && p[n] != ' ' && n < sizeof(ask.name) - 1) ask.name[n] = p[n], n++;
  p += n;
  while (*p == ' ') p++;
  u32 digits = 0;
  for (; *p >= '0' && *p <= '9' && digits < 6; p++, digits++) ask.index = ask.index * 10 + (u32)(*p - '0');
  while (*p == ' ') p++;
  ask.indexed = digits ? 1u : 0u;
  if (!n || *p != 0) {
    qx_command_fail(call, "ui_element: <element name> [index]");
    return;
  }
  if (g_element_ask_count == sizeof(g_element_asks) / sizeof(g_element_asks[0])) {
    qx_command_fail(call, "ui_element: too many elements asked in one frame");
    return;
  }
  g_element_asks[g_element_ask_count++] = ask;
}

// The console's solo-game drivers, for scripted runs: `solo <pyramid|reversi>` opens a solo screen as
// the welcome panel's Solo rows do; `reversi_play <square>` and `pyramid_play <position>` are the
// player's clicks on a square or a card, `pyramid_draw` the click on the stock, each played by the
// screen's next frame; `reversi_auto <0|1>` lets the Casual rule choose Black's moves.
const char* solo_args(QxCommandCall* call, char* word, u32 size) {
  const char* p = call->args;
  while (*p == ' ' || *p == '\t') p++;
  u32 n = 0;
  while (p[n] && p[n] != ' ' && p[n] != '\t' && p[n] != '\r' && n + 1 < size) word[n] = p[n], n++;
  word[n] = 0;
  p += n;
  while (*p == ' ' || *p == '\t' || *p == '\r') p++;
  return p;  // what follows the first word
}

bool solo_screen_ready(TtAppState* state, QxCommandCall* call, u32 game, const char* name) {
  if (state->access && state->access->solo_game == game && !state->net.online && !state->net.room_connected) return true;
  char msg[96];
  format_textf(msg, sizeof(msg), "%: the % screen is not open", name, game == 2 ? "reversi" : "pyramid");
  qx_command_fail(call, msg);
  return false;
}

void solo_command(QxCommandCall* call, void* user) {
  TtAppState* state = (TtAppState*)user;
  char word[16];
  const char* rest = solo_args(call, word, sizeof(word));
  const u32 game = !strcmp(word, "pyramid") ? 1u : !strcmp(word, "reversi") ? 2u : 0u;
  if (!game || *rest) {
    qx_command_fail(call, "solo: expected pyramid or reversi");
    return;
  }
  if (!state->access || state->net.online || state->net.room_connected || state->net.is_client) {
    qx_command_fail(call, "solo: solo games are played offline");
    return;
  }
  TtAccess* a = state->access;
  a->welcome_classics_open = a->welcome_open = 0;
  a->focus = 0;
  TtSettings* settings = tt_settings(state->world);
  if (game == 1) tt_pyramid_screen_open(a, &g_panels.pyramid, settings, os_time_ns());
  else tt_reversi_screen_open(a, &g_panels.reversi, settings, os_time_ns());
}

void reversi_play_command(QxCommandCall* call, void* user) {
  TtAppState* state = (TtAppState*)user;
  char word[8];
  const char* rest = solo_args(call, word, sizeof(word));
  const i32 square = tt_reversi_square_parse(word);
  if (square < 0 || *rest) {
    qx_command_fail(call, "reversi_play: expected a square a1..h8");
    return;
  }
  if (!solo_screen_ready(state, call, 2, "reversi_play")) return;
  const char* reason = nullptr;
  if (!tt_reversi_screen_click(&g_panels.reversi, tt_settings(state->world), (u32)square, &reason)) {
    char msg[96];
    format_textf(msg, sizeof(msg), "reversi_play %: %", word, reason);
    qx_command_fail(call, msg);
  }
}

void reversi_auto_command(QxCommandCall* call, void* user) {
  TtAppState* state = (TtAppState*)user;
  char word[4];
  const char* rest = solo_args(call, word, sizeof(word));
  if ((strcmp(word, "0") && strcmp(word, "1")) || *rest) {
    qx_command_fail(call, "reversi_auto: expected 0 or 1");
    return;
  }
  if (!solo_screen_ready(state, call, 2, "reversi_auto")) return;
  g_panels.reversi.auto_black = word[0] == '1' ? 1u : 0u;
}

void pyramid_play_command(QxCommandCall* call, void* user) {
  TtAppState* state = (TtAppState*)user;
  char word[8];
  const char* rest = solo_args(call, word, sizeof(word));
  u32 position = 0, digits = 0;
  for (const char* p = word; *p >= '0' && *p <= '9'; p++, digits++) position = position * 10 + (u32)(*p - '0');
  if (!digits || digits != strlen(word) || *rest || position >= TT_PYRAMID_CARDS) {
    qx_command_fail(call, "pyramid_play: expected a position 0..51");
    return;
  }
  if (!solo_screen_ready(state, call, 1, "pyramid_play")) return;
  const char* reason = nullptr;
  if (!tt_pyramid_screen_click(&g_panels.pyramid, position, &reason)) {
    char msg[96];
    format_textf(msg, sizeof(msg), "pyramid_play %: %", position, reason);
    qx_command_fail(call, msg);
  }
}

void pyramid_draw_command(QxCommandCall* call, void* user) {
  TtAppState* state = (TtAppState*)user;
  if (!solo_screen_ready(state, call, 1, "pyramid_draw")) return;
  const char* reason = nullptr;
  if (!tt_pyramid_screen_click_stock(&g_panels.pyramid, &reason)) {
    char msg[96];
    format_textf(msg, sizeof(msg), "pyramid_draw: %", reason);
    qx_command_fail(call, msg);
  }
}

// The kit for this frame, or null without a UI or a shell record.
TtUiKit* panels_kit(TtAppState* state) {
  if (!state->ui || !state->access) return nullptr;
  if (!g_panels.ready) {
    tt_command_palette_init(&g_panels.palette, &state->access->allocator);
    tt_names_panel_init(&g_panels.names, &state->access->allocator);
    ui_text_field_init(&g_panels.search, &state->access->allocator, 256);
    tt_library_panel_init(&g_panels.library, &state->access->allocator);
    ui_text_field_init(&g_panels.tile.name_field, &state->access->allocator, 64);
    tt_settings_panel_init(&g_panels.settings, &state->access->allocator);
    tt_cloud_menu_init(&g_panels.cloud_menu, &state->access->allocator);
    g_panels.ready = 1;
  }
  tt_terrain_app_attach(state, &g_panels.tile);
  TtUiKit* kit = &g_panels.kit;
  kit->access = state->access;
  kit->ui = (UISystem*)state->ui;
  kit->world = state->world;
  return kit;
}

// Console command library_search <text>: the asset library's search text, as if typed into its
// field (empty: the search cleared), kept while the library is closed. Bytes past the field's 255
// are cut at a whole UTF-8 character. For scripted runs that picture a search.
void library_search_command(QxCommandCall* call, void* user) {
  TtAppState* state = (TtAppState*)user;
  if (!panels_kit(state)) {
    qx_command_fail(call, "library_search: the panels are not ready");
    return;
  }
  const char* text = call->args;
  while (*text == ' ') text++;
  u32 n = (u32)strlen(text);
  if (n > 255) {
    n = 255;
    while (n > 0 && ((u8)text[n] & 0xC0) == 0x80) n--;  // text[n] begins the first character left out
  }
  ui_text_field_set_text(&g_panels.library.search, text, n);
}

f32 frame_time(const TtAppState* state) { return state->engine ? state->engine->dt : 1.0f / 60.0f; }

}  // namespace

void tt_panels_register_commands(TtAppState* state) {
  qx_command_register("ui_open_panel", ui_open_panel_command, state);
  qx_command_register("ui_element", ui_element_command, state);
  qx_command_register("library_search", library_search_command, state);
  qx_command_register("solo", solo_command, state);
  qx_command_register("reversi_play", reversi_play_command, state);
  qx_command_register("reversi_auto", reversi_auto_command, state);
  qx_command_register("pyramid_play", pyramid_play_command, state);
  qx_command_register("pyramid_draw", pyramid_draw_command, state);
  // The tile builder and its saves folder from the start: a table loaded by a command before the
  // first panels frame finds its baked tiles in the player's folder, not in a relative "saves".
  tt_terrain_app_attach(state, &g_panels.tile);
}

void tt_panels_report_elements(TtAppState* state) {
  u32 count = g_element_ask_count;
  g_element_ask_count = 0;
  if (!count || !state->ui) return;
  UIRenderCommandArray cmds = ui_render_commands((UISystem*)state->ui);
  for (u32 k = 0; k < count; k++) {
    const ElementAsk& ask = g_element_asks[k];
    UIElementId id = ask.indexed ? ui_idi(ask.name, ask.index) : ui_id(ask.name);
    bool drawn = false;
    for (i32 i = 0; i < cmds.length && !drawn; i++) drawn = cmds.items[i].id == id.id;
    // A control without a visible background draws no command of its own: it counts when it took
    // a place in this frame's focus order.
    const TtAccess* a = state->access;
    for (u32 i = 0; a && i < a->focus_count && i < 512 && !drawn; i++) drawn = a->focus_ids[i] == id.id;
    UIElementData e = lay_get_element_data(id);
    if (!drawn || !e.found) {
      LOG_INFO("tabletop", "ui_element % %: not drawn", (const char*)ask.name, ask.index);
      continue;
    }
    bool focused = state->access && state->access->focus == id.id;
    LOG_INFO("tabletop", "ui_element % %: % % % %%", (const char*)ask.name, ask.index, (i32)lroundf(e.box.x),
             (i32)lroundf(e.box.y), (i32)lroundf(e.box.width), (i32)lroundf(e.box.height), focused ? " focused" : "");
  }
}

bool ui_hit_test(TtAppState* state, f32 x, f32 y) {
  tt_trace("ui_hit_test");
  return state->ui && ui_hit_test((UISystem*)state->ui, UIVec2{x, y});
}

bool ui_text_input_active(TtAppState* state) {
  tt_trace("ui_text_input_active");
  return state->ui && ui_text_input_active((const UISystem*)state->ui);
}

// A picked or dropped table archive opens as the welcome panel's import would.
static bool pickers_open_archive(void* user, const UserFilesBatch* batch) {
  TtAppState* state = (TtAppState*)user;
  char saves[600];
  TtTableServices services = tt_app_table_services(state, saves);
  return tt_archive_open(&services, &state->access->import, batch->items, batch->count);
}

// The tile builder's picture: read in the background; the builder's frame step stores it.
static bool pickers_tile_image(void* user, const UserFile* file) {
  TtAppState* state = (TtAppState*)user;
  TtTileBuilder* tb = &g_panels.tile;
  if (tb->image_read || file->size == 0 || file->size > 0x5000000ull || file->is_folder) {
    tt_hud_toast(state->world, "Cannot read this tile image");
    return true;
  }
  tb->image_read = os_start_read_file(file->path);
  if (!tb->image_read) {
    tt_hud_toast(state->world, "Could not open tile image");
    return true;
  }
  tb->image_size = (u32)file->size;
  string64_set(&tb->image_name, file->name);
  return true;
}

// A picked or dropped OBJ model (with its picture) goes to the OBJ import.
static bool pickers_obj_import(void* user, const UserFilesBatch* batch) {
  TtAppState* state = (TtAppState*)user;
  return tt_obj_import_start(&state->obj_import, batch, state->world);
}

// Any other model goes to the runtime model import, which the toolbox finishes.
static void pickers_gltf_import(void* user, const UserFilesBatch* batch, const char* model_path) {
  TtAppState* state = (TtAppState*)user;
  u32 index = ecs_resource_find(state->world, ASSET_RESOURCE_NAME);
  AssetSystem* assets = index ? (AssetSystem*)ecs_resource_get(state->world, index) : nullptr;
  tt_toolbox_glb_import_start(&state->glb_import, batch, model_path, assets, state->renderer);
}

// The file pickers and every picked or dropped batch: OBJ models to the OBJ import, other models to
// the toolbox's model import.
void tt_file_pickers_update(TtAppState* state) {
  tt_trace("tt_file_pickers_update");
  TtFilePickerRun run = {};
  run.world = state->world;
  run.renderer = state->renderer;
  run.meshes = &state->meshes;
  run.store = &state->asset_store;
  run.table_settings_open = tt_table_hud(state->world)->table_settings_open;
  run.board_rows_hidden = state->net.is_client;
  run.tile_builder_open = g_panels.tile.open;
  run.user = state;
  run.open_archive = state->access ? pickers_open_archive : nullptr;
  run.tile_image = pickers_tile_image;
  run.obj_import = pickers_obj_import;
  run.gltf_import = pickers_gltf_import;
  tt_file_pickers_update(&g_panels.pickers, &run);
}

void tt_welcome_panel(TtAppState* state) {
  tt_trace("tt_welcome_panel");
  TtUiKit* kit = panels_kit(state);
  if (!kit || !state->access->welcome_open) return;
  char saves[600];
  TtTableServices services = tt_app_table_services(state, saves);
  TtWelcomeRun run = {};
  run.client = state->net.is_client;
  run.online = state->net.online;
  run.services = &services;
  run.practice_seed = (u32)time(nullptr);
  // A puzzle or a practice loads the chess bundle and lays the exercise out once it is read.
  // Lessons belong to a subsystem the game does not have yet: their choice closes the panel and
  // nothing else happens. The solo games open their screens.
  TtWelcomeResult r = tt_welcome_panel(kit, &run, &state->access->input);
  if (r.choice == TT_WELCOME_PUZZLE || r.choice == TT_WELCOME_PRACTICE) {
    tt_classic_load(&state->classic_state, state->world, 0);
    state->classic_state.practice = r.practice_number;
  }
  // The import dialog's files come in through the file pickers, which take a table archive first.
  if (r.choice == TT_WELCOME_IMPORT) g_panels.pickers.picker_open = 1, g_panels.pickers.pending_purpose = 0;
  if (r.choice == TT_WELCOME_PYRAMID) tt_pyramid_screen_open(state->access, &g_panels.pyramid, tt_settings(state->world), os_time_ns());
  if (r.choice == TT_WELCOME_REVERSI) tt_reversi_screen_open(state->access, &g_panels.reversi, tt_settings(state->world), os_time_ns());
}


// The chess exercise's panel: its buttons lay a new position out or frame the board.
void tt_puzzle_panel(TtAppState* state) {
  tt_trace("tt_puzzle_panel");
  TtUiKit* kit = panels_kit(state);
  if (!kit) return;
  EcsWorld* world = state->world;
  TtPuzzlePanelRun run = {};
  run.framing_board = tt_camera_is_framing_board(tt_table_camera(world)) ? 1u : 0u;
  run.clock_ns = os_time_ns();
  TtPuzzlePanelResult r = tt_puzzle_panel(kit, &run, &state->access->input);
  if (r.frame_board)
    tt_camera_toggle_frame_board(world, state->engine ? (f32)state->engine->width : 0.0f,
                                 state->engine ? (f32)state->engine->height : 0.0f);
  if (r.new_id) tt_chess_practice_setup(world, &state->meshes, state->piece_query, r.new_id);
}

// The modal panels read the frame's raw input: the keyboard layer empties the filtered input
// while one of them is open (Enter, the arrows and Escape are theirs then).
static const InputSnapshot* raw_input(TtAppState* state) {
  static InputSnapshot none;
  const InputSnapshot* raw = ecs_input_get(state->world);
  return raw ? raw : &none;
}

// The settings file the solo screens write in the frame of a change ("saves/settings.json" under the
// game data directory); null without one (the frame's solo step saves them then).
static const char* solo_settings_file() {
  static char file[640];
  char folder[512];
  if (!tt_data_folder(folder, sizeof(folder))) return nullptr;
  format_textf(file, sizeof(file), "%/saves/settings.json", folder);
  return file;
}

// The reversi screen in place of the table; its settings are written in the frame of a change.
void tt_reversi_screen(TtAppState* state) {
  tt_trace("tt_reversi_screen");
  TtUiKit* kit = panels_kit(state);
  if (!kit) return;
  g_panels.reversi.settings_file = solo_settings_file();
  tt_reversi_screen(kit, &g_panels.reversi, tt_settings(state->world), raw_input(state), frame_time(state));
}

// The card pictures of the pyramid screen: the painted faces and back, with a GPU only.
static u64 panels_pyramid_face(void* user, u32 card) {
  TtAppState* state = (TtAppState*)user;
  if (!state->renderer) return 0;
  return card < 52 ? tt_card_faces_paint(&g_panels.card_faces, card) : tt_card_back_texture(&g_panels.card_faces);
}

// The pyramid solitaire screen in place of the table; its settings are written in the frame of a change.
void tt_pyramid_screen(TtAppState* state) {
  tt_trace("tt_pyramid_screen");
  TtUiKit* kit = panels_kit(state);
  if (!kit) return;
  g_panels.pyramid.settings_file = solo_settings_file();
  TtPyramidFaces faces = {panels_pyramid_face, state};
  tt_pyramid_screen(kit, &g_panels.pyramid, tt_settings(state->world), &faces, raw_input(state));
}

void tt_command_palette(TtAppState* state) {
  tt_trace("tt_command_palette");
  TtUiKit* kit = panels_kit(state);
  if (!kit) return;
  TtAccess* access = state->access;
  // Opened this frame (Ctrl+K): an empty query with the first row highlighted.
  if (access->palette_open && !g_panels.palette_was_open) tt_command_palette_open(access, &g_panels.palette);
  g_panels.palette_was_open = access->palette_open;
  if (!access->palette_open) return;
  char saves[600];
  TtTableServices services = tt_app_table_services(state, saves);
  TtPaletteRun run = {};
  run.client = state->net.is_client;
  run.services = &services;
  run.roll_key = "R";
  run.notebook_key = "N";
  // The palette runs most commands itself; help and the deck and bag search open here.
  i32 ran = tt_command_palette(kit, &g_panels.palette, &run, raw_input(state), frame_time(state));
  if (ran == 4) tt_ux_state(state->world)->help_open = 1;
  if (ran == 16) tt_deck_search_open_any(state->world, state->piece_query, &g_panels.search);
}

void tt_names_panel(TtAppState* state) {
  tt_trace("tt_names_panel");
  TtUiKit* kit = panels_kit(state);
  if (!kit) return;
  TtNamesPanelRun run = {};
  run.online = state->net.online;
  run.commands_run = qx_has_arg("--commands") ? 1u : 0u;
  run.names_flag = qx_has_arg("--names") ? 1u : 0u;
  tt_names_panel(kit, &g_panels.names, &run, raw_input(state), frame_time(state));
}

void tt_ui_panel_pager(TtAppState* state) {
  tt_trace("tt_ui_panel_pager");
  TtUiKit* kit = panels_kit(state);
  if (kit) tt_ui_panel_pager(kit, &state->access->input);
}

void tt_task_progress_toast(TtAppState* state, const char* text) {
  tt_trace("tt_ui_open:TaskProgress");
  TtUiKit* kit = panels_kit(state);
  if (kit && text) tt_task_progress_toast(kit, text);
}

void tt_turn_tracker(TtAppState* state) {
  tt_trace("tt_turn_tracker");
  TtUiKit* kit = panels_kit(state);
  if (!kit) return;
  // The seats' speaking and mutes come from voice chat; a seat's mute button toggles what this
  // player hears of it.
  TtVoiceState* voice = tt_voice_find(state->world);
  TtTrackerVoice seats = {};
  if (voice) seats = TtTrackerVoice{voice->muted_seats, voice->host_muted_seats, voice->net_speaking, voice->local_speaking};
  i32 mute = tt_turn_tracker(kit, voice ? &seats : nullptr, &state->access->input);
  if (voice && mute >= 0) {
    const char* toast = tt_voice_mute_check(voice, (u32)mute);
    if (toast) tt_hud_toast(state->world, toast);
  }
}

void tt_marquee_ruler(TtAppState* state) {
  tt_trace("tt_marquee_ruler");
  TtUiKit* kit = panels_kit(state);
  if (kit) tt_marquee_ruler(kit, &state->access->input);
}

namespace {

// The standard deck's faces need the GPU; without a renderer the zoom has no picture to show.
u64 panels_standard_face(void* user, u32 card) {
  TtAppState* state = (TtAppState*)user;
  return state->renderer ? tt_card_faces_paint(&g_panels.card_faces, card) : 0;
}

// A custom card's face alone, cut from its deck's sheet on the first zoom and kept.
u64 panels_custom_face(void* user, u32 deck, u32 card) {
  TtAppState* state = (TtAppState*)user;
  return tt_custom_deck_faces(state->world, deck, card, nullptr, nullptr);
}

}  // namespace

void tt_die_face_panel(TtAppState* state) {
  tt_trace("tt_die_face_panel");
  TtUiKit* kit = panels_kit(state);
  if (!kit) return;
  TtZoomFaces faces = {};
  faces.standard = panels_standard_face;
  faces.custom = panels_custom_face;
  faces.user = state;
  tt_die_face_panel(kit, &faces, &state->access->input);
}

void tt_hud_draw(TtAppState* state) {
  tt_trace("tt_hud_draw");
  TtUiKit* kit = panels_kit(state);
  if (kit) tt_hud_draw(kit, &state->access->input);
}

void tt_perf_hud_panel(TtAppState* state, const char lines[3][160], u32 fps_color, u32 stress_active, u32 stress_frame) {
  TtUiKit* kit = panels_kit(state);
  const char* const text[3] = {lines[0], lines[1], lines[2]};
  if (kit) tt_perf_hud_draw(kit, text, fps_color, stress_active, stress_frame);
}

// The frame's UX keys and bookkeeping and the tutorial's step, before the UI pass: the text field
// and the hit test answer for last frame's layout.
void tt_tutorial_update(TtAppState* state) {
  tt_trace("tt_tutorial_update");
  if (!state->access) return;
  const InputSnapshot* input = &state->access->input;
  bool typing = ui_text_input_active(state);
  bool over_ui = ui_hit_test(state, input->pointer_x, input->pointer_y);
  tt_ux_frame_keys(state->world, input, typing, over_ui);
  tt_tutorial_step_update(state->world, input);
}

// The asset library with the thumbnails, the VOREL pack and the saved objects.
void tt_spawn_panel(TtAppState* state) {
  tt_trace("tt_spawn_panel");
  TtUiKit* kit = panels_kit(state);
  if (!kit) return;
  TtLibraryRun run = {&state->meshes, &state->vorel, &state->asset_store, &g_panels.tile, fminf(frame_time(state), 0.05f)};
  tt_spawn_panel(kit, &g_panels.library, &run, &state->access->input);
}

// The toolbox panel over the game's toolbox.
void tt_toolbox_panel(TtAppState* state) {
  tt_trace("tt_toolbox_panel");
  TtUiKit* kit = panels_kit(state);
  if (kit) tt_toolbox_panel(kit, state->toolbox.items, state->toolbox.item_count, &state->access->input);
}

void tt_top_toolbar(TtAppState* state) {
  tt_trace("tt_top_toolbar");
  TtUiKit* kit = panels_kit(state);
  if (!kit) return;
  // The Online button opens and closes the online panel.
  TtToolbarRun run = {};
  run.online_panel_open = &state->net.panel_open;
  run.session_running = state->net.online;
  run.is_client = state->net.is_client;
  run.pieces = state->piece_query;
  run.search_field = &g_panels.search;
  tt_top_toolbar(kit, &run, &state->access->input);
}

// The recovery banner and the settings panel; the panel's requests open the player-name panel
// and the palette's keyboard controls page.
void tt_settings_panel(TtAppState* state) {
  tt_trace("tt_settings_panel");
  TtUiKit* kit = panels_kit(state);
  if (!kit) return;
  char saves[600];
  TtTableServices services = tt_app_table_services(state, saves);
  TtSettingsRun run = {&state->meshes, state->piece_query, services.saves_dir, frame_time(state)};
  TtSettingsResult r = tt_settings_panel(kit, &g_panels.settings, &run, &state->access->input);
  if (r.names_open) {
    state->access->names_open = 1;
    g_panels.names.target = r.names_target;
    g_panels.names.field_loaded = 0;
    g_panels.names.focus = 1;
  }
  if (r.controls_open) {
    tt_command_palette_open(state->access, &g_panels.palette);
    g_panels.palette.keys_page = 1;
    g_panels.palette_was_open = 1;
  }
}

void tt_table_settings_panel(TtAppState* state) {
  tt_trace("tt_table_settings_panel");
  // A client of another host shows no board mat rows.
  state->meshes.mat_rows_hidden = state->net.is_client ? 1u : 0u;
  u32 assets_index = ecs_resource_find(state->world, ASSET_RESOURCE_NAME);
  AssetSystem* assets = assets_index ? (AssetSystem*)ecs_resource_get(state->world, assets_index) : nullptr;
  // The mat thumbnails keep to the texture slots whether or not the panel is drawn (without a
  // renderer nothing is uploaded: they take no slot).
  const u32 free_slots = state->renderer ? gpu_texture_slots_free() : 0xFFFFFFFFu;
  tt_board_mat_thumbnails_step(&state->meshes, assets, tt_board_mat_shown_start(state->world, &state->meshes), free_slots);
  TtUiKit* kit = panels_kit(state);
  if (!kit) return;
  TtBoardMatRun mats = {&state->meshes, state->renderer, assets};
  tt_table_settings_panel(kit, &mats, &state->access->input);
}

// The inspector panel with its gizmo bar, editing the selected piece.
void tt_inspector_panel(TtAppState* state) {
  tt_trace("tt_inspector_panel");
  TtUiKit* kit = panels_kit(state);
  if (!kit) return;
  TtInspectorPanelRun run = {state->renderer, &state->meshes, state->piece_query, frame_time(state)};
  tt_inspector_panel(kit, &state->access->input, &run);
}

// The cloud menu in the top-right corner, once the cloud client's identity is ready.
void tt_cloud_menu(TtAppState* state) {
  tt_trace("tt_cloud_menu");
  TtUiKit* kit = panels_kit(state);
  if (!kit) return;
  TtCloudMenuRun run = {&state->cloud, frame_time(state)};
  tt_cloud_menu(kit, &g_panels.cloud_menu, &run, &state->access->input);
}

// The overlay panels of the UX shell in their order: the tutorial card, help, then the classic
// rules (closed when the classic game changes).
void tt_ux_panels(TtAppState* state) {
  tt_trace("tt_ux_panels");
  TtUiKit* kit = panels_kit(state);
  if (!kit) return;
  tt_ux_classic_watch(state->world);
  tt_tutorial_card(kit, &state->access->input);
  tt_help_panel(kit, &state->access->input);
  tt_rules_panel(kit, &state->access->input);
}

// Early in the frame: the hit test answers for last frame's layout.
void tt_context_menu_open(TtAppState* state) {
  tt_trace("tt_context_menu_open");
  if (!state->access) return;
  const InputSnapshot* input = &state->access->input;
  // The search field exists once the panels have their kit.
  UITextField* field = g_panels.ready ? &g_panels.search : nullptr;
  tt_context_menu_open(state->world, input, ui_hit_test(state, input->pointer_x, input->pointer_y), field);
}

void tt_context_menu_panel(TtAppState* state) {
  tt_trace("tt_context_menu_panel");
  TtUiKit* kit = panels_kit(state);
  if (!kit) return;
  TtContextRun run = {&state->meshes, state->piece_query, &g_panels.search};
  tt_context_menu_panel(kit, &run, &state->access->input);
  TtSearchRun search = {&state->meshes, &g_panels.search, frame_time(state), &g_panels.search_cache};
  tt_deck_search_panel(kit, &search, &state->access->input);
}

// ---- the table tools' panels ---------------------------------------------------------------------

void tt_draw_bar(TtAppState* state) {
  tt_trace("tt_draw_bar");
  TtUiKit* kit = panels_kit(state);
  if (kit) tt_draw_bar(kit, &state->access->input);
}

void tt_chat_panel(TtAppState* state) {
  tt_trace("tt_chat_panel");
  TtUiKit* kit = panels_kit(state);
  if (kit) tt_chat_panel(kit, &state->access->input, frame_time(state));
}

void tt_notebook_panel(TtAppState* state) {
  tt_trace("tt_notebook_panel");
  TtUiKit* kit = panels_kit(state);
  if (kit) tt_notebook_panel(kit, &state->access->input, frame_time(state));
}

void tt_score_panel(TtAppState* state) {
  tt_trace("tt_score_panel");
  TtUiKit* kit = panels_kit(state);
  if (kit) tt_score_panel(kit, &state->access->input, frame_time(state));
}

void tt_picker_panel(TtAppState* state) {
  tt_trace("tt_picker_panel");
  TtUiKit* kit = panels_kit(state);
  if (kit) tt_picker_panel(kit, &state->access->input, frame_time(state));
}

// The ping tags over the table and the hot-seat curtain over everything.
void tt_hotseat_curtain(TtAppState* state) {
  tt_trace("tt_hotseat_curtain");
  TtUiKit* kit = panels_kit(state);
  if (!kit || !state->engine) return;
  tt_hotseat_curtain(kit, &state->camera, (f32)state->engine->width, (f32)state->engine->height, &state->access->input);
}

// The table script's panels.
void tt_script_hud(TtAppState* state) {
  tt_trace("tt_script_hud");
  TtUiKit* kit = panels_kit(state);
  if (!kit || !state->engine) return;
  tt_script_hud(kit, &state->access->input, &state->camera, (f32)state->engine->width, (f32)state->engine->height);
  // The prompt for a downloaded table's script; its answer goes the console command's way.
  TtScriptConsentAnswer answer = tt_script_consent_prompt(kit, &state->access->input, (f32)state->engine->width,
                                                          (f32)state->engine->height);
  if (answer != TT_SCRIPT_CONSENT_UNKNOWN) {
    char saves[600] = {};
    TtTableServices services = tt_app_table_services(state, saves);
    if (const char* error = tt_script_consent_command(state->world, services.saves_dir,
                                                      answer == TT_SCRIPT_CONSENT_RUN ? "run" : "skip"))
      LOG_WARN("tabletop", "%", error);
  }
}
