// The frame's named steps: each records itself in the call trace and hands over to its module.
#include "tabletop/app/tt_standins.h"
#include "tabletop/app/tt_save_import_panel.h"
#include "tabletop/app/tt_net_app.h"
#include "tabletop/rooms/tt_room_cursors.h"
#include "tabletop/rooms/tt_online_panel.h"
#include "tabletop/rooms/tt_room_messages.h"
#include "tabletop/rooms/tt_room_names.h"
#include "tabletop/tt_table_tools.h"
#include "tabletop/tt_net_components.h"
#include "engine/netcode/net_server.h"
#include "engine/gizmos/gizmos.h"
#include "tabletop/rooms/tt_rooms.h"
#include "tabletop/rooms/tt_room_content.h"
#include "tabletop/tt_custom_decks.h"
#include "tabletop/tt_toolbox.h"
#include "tabletop/tt_inspector.h"
#include "tabletop/tt_inspector_net.h"
#include "tabletop/tt_classic.h"
#include "tabletop/tt_intents.h"
#include "tabletop/tt_toolbox_bundle.h"
#include "tabletop/voice/tt_voice_game.h"
#include "tabletop/voice/tt_voice_marks.h"
#include "tabletop/voice/tt_voice_panel.h"
#include "tabletop/ui/tt_ui_kit.h"

#include "engine/audio/audio_ecs.h"
#include "engine/input/input_snapshot.h"
#include "engine/ui/ui.h"
#include "engine/ui/ui_feature.h"
#include "engine/ui/ui_font.h"

namespace {

TtCallTrace g_trace;

}  // namespace

TtCallTrace* tt_call_trace(void) { return &g_trace; }

void tt_trace(const char* name) {
  if (!g_trace.enabled) return;
  if (g_trace.count < TT_TRACE_CAPACITY) g_trace.calls[g_trace.count] = name;
  g_trace.count++;
}

// The game data directory: the first folder from the program's own upwards that holds the cooked catalog.
void tt_vorel_bundle_init(TtAppState* state) {
  tt_trace("tt_vorel_bundle_init");
  tt_vorel_bundle_init();
}
// The start-up sun: one shadow-casting light along (-0.45, -1, -0.35) until the table's lighting
// preset replaces it; its shadow strength, biases and source angle stay at the feature's own values.
void renderer_set_directional_lights(TtAppState* state) {
  tt_trace("renderer_set_directional_lights");
  if (!state->renderer) return;
  RendererDirectionalLight light = {};
  light.direction = v3{-0.3909350f, -0.8687445f, -0.3040606f};
  light.color = v3{1.0f, 0.96f, 0.9f};
  light.intensity = 165000.0f;
  light.cast_shadows = 1;
  renderer_set_directional_lights(state->renderer, &light, 1);
}
// The start-up scene: a pale sky ambient; shadow and environment fields zero, so the shadows keep
// their start-up cascades and the sky its own environment.
void renderer_set_scene_settings(TtAppState* state) {
  tt_trace("renderer_set_scene_settings");
  if (!state->renderer) return;
  RendererSceneSettings scene = {};
  scene.ambient = ColorF32{0.82f, 0.87f, 0.95f, 1.0f};
  scene.ambient_intensity = 22000.0f;
  renderer_set_scene_settings(state->renderer, &scene);
}
void gizmos_attach_renderer(TtAppState* state) {
  tt_trace("gizmos_attach_renderer");
  if (state->gizmos && state->renderer) gizmos_attach_to_renderer((GizmoSystem*)state->gizmos, state->renderer);
}
void ui_register_render_feature(TtAppState* state) {
  tt_trace("ui_register_render_feature");
  if (state->ui && state->renderer) ui_register_render_feature((UISystem*)state->ui, state->renderer);
}
// The system family's weights 400, 600 and 700, loaded ahead of the first text.
void ui_font_family_weight(TtAppState* state) {
  tt_trace("ui_font_family_weight");
  UISystem* ui = (UISystem*)state->ui;
  u64 family = ui ? ui_system_font_family(ui) : 0;
  const u32 weights[] = {400, 600, 700};
  if (family)
    for (u32 weight : weights) ui_font_family_weight(ui, family, weight);
}
// The saved-objects list from the player's saved_objects folder.
void tt_saved_objects_list(TtAppState* state) {
  tt_trace("tt_saved_objects_list");
  char folder[512], objects[600];
  if (!tt_data_folder(folder, sizeof(folder))) return;
  format_textf(objects, sizeof(objects), "%/saved_objects", folder);
  tt_saved_objects_list(&state->asset_store, objects);
}
// The VOREL Terrain pack: its reads start, and the table document finds its catalogue through the world.
void tt_vorel_bundle_open(TtAppState* state) {
  tt_trace("tt_vorel_bundle_open");
  tt_vorel_bundle_open(&state->vorel);
  tt_vorel_bundle_attach(state->world, &state->vorel);
}
// The classic tables' bundles: each game's generator runs only when its bundle is missing from the
// state's classic folder.
static void classic_generate(TtAppState* state, u32 index) {
  const char* folder = state->classic_state.folder.value[0] ? state->classic_state.folder.value : "assets/bundles/classics";
  tt_classic_write_if_missing(folder, index);
}
void tt_classic_gen_chess(TtAppState* state) {
  tt_trace("tt_classic_gen_chess");
  classic_generate(state, 0);
}
void tt_classic_gen_checkers(TtAppState* state) {
  tt_trace("tt_classic_gen_checkers");
  classic_generate(state, 1);
}
void tt_classic_gen_backgammon(TtAppState* state) {
  tt_trace("tt_classic_gen_backgammon");
  classic_generate(state, 2);
}
void tt_classic_gen_go(TtAppState* state) {
  tt_trace("tt_classic_gen_go");
  classic_generate(state, 3);
}
void tt_classic_gen_dominoes(TtAppState* state) {
  tt_trace("tt_classic_gen_dominoes");
  classic_generate(state, 4);
}
void tt_classic_gen_mahjong(TtAppState* state) {
  tt_trace("tt_classic_gen_mahjong");
  classic_generate(state, 5);
}
// The toolbox's default bundle, kept in the player's data folder beside the saves.
static bool toolbox_bundle_folder(char* out, u32 size) {
  char folder[512];
  if (!tt_data_folder(folder, sizeof(folder))) return false;
  format_textf(out, size, "%/user_bundle", folder);
  return true;
}
void tt_toolbox_load_default(TtAppState* state) {
  tt_trace("tt_toolbox_load_default");
  char bundle[600];
  if (toolbox_bundle_folder(bundle, sizeof(bundle)))
    tt_toolbox_load_default(&state->toolbox, state->world, state->renderer, bundle);
}
// The toolbox panel's requests: spawn, rescale, save and load the default bundle.
static void toolbox_requests(TtAppState* state) {
  EcsWorld* world = state->world;
  TableIntent* in = tt_table_intent(world);
  tt_toolbox_spawn_request(world, state->renderer, &state->toolbox);
  tt_toolbox_rescale_request(world, state->toolbox.items, state->toolbox.item_count, state->piece_query);
  char bundle[600];
  if (in->toolbox_save) {
    in->toolbox_save = 0;
    if (toolbox_bundle_folder(bundle, sizeof(bundle)))
      tt_toolbox_save_bundle(&state->toolbox, world, state->piece_query, bundle);
  }
  if (in->toolbox_load_default) {
    in->toolbox_load_default = 0;
    if (toolbox_bundle_folder(bundle, sizeof(bundle)))
      tt_toolbox_load_default(&state->toolbox, world, state->renderer, bundle);
  }
}
// Settings, the temporary-file sweep and the recovery decision, in the player's data folder.
void tt_session_recovery(TtAppState* state) {
  tt_trace("tt_session_recovery");
  char folder[512], saves[600];
  if (!tt_data_folder(folder, sizeof(folder))) return;
  format_textf(saves, sizeof(saves), "%/saves", folder);
  tt_session_start(state->world, saves, tt_has_flag("--test-recovery"));
}
void tt_tts_import_init(TtAppState* state) {
  tt_trace("tt_tts_import_init");
  tt_tts_import_app_init(state);
}
// The voice singleton of the game world, over the OS WebSocket and the engine microphone.
void tt_voice_init(TtAppState* state) {
  tt_trace("tt_voice_init");
  tt_voice_init(state->world, nullptr, nullptr);
}
// The frame calls this on its first lane only, so the glyphs are rasterized there alone (the
// lane-split form needs every lane of the group).
void ui_render_font_pages(TtAppState* state) {
  tt_trace("ui_render_font_pages");
  if (state->ui) ui_render_font_pages((UISystem*)state->ui);
}
void tt_rooms_update(TtAppState* state) {
  tt_trace("tt_rooms_update");
  tt_rooms_update(&state->net);
}
void tt_net_host_input(TtAppState* state) {
  tt_trace("tt_net_host_input");
  tt_net_app_input(state);
}
// The players' names: the display name (settings, the signed-in account, --name, else "Guest"),
// sent to the host and stored there; the four seats' names from the room or the hot-seat settings.
void tt_net_names_update(TtAppState* state) {
  tt_trace("tt_net_names_update");
  EcsWorld* world = state->world;
  if (!world) return;
  u32 settings_index = ecs_resource_find(world, "TtSettings");
  u32 names_index = ecs_resource_find(world, "TtPlayerNames");
  const TtSettings* settings = settings_index ? (const TtSettings*)ecs_resource_get(world, settings_index) : nullptr;
  const TtPlayerName display = tt_net_display_name(
      settings, state->cloud.display_name.len ? state->cloud.display_name.value : nullptr,
      state->net.has_name ? state->net.name.value : nullptr);
  tt_room_names_frame(&state->net, names_index ? (TtPlayerNames*)ecs_resource_get(world, names_index) : nullptr,
                      settings, &display,
                      tt_room_names_state(world), tt_table_clock(world)->dt);
}
// Chat lines from the other players of the room: posted, and relayed by the host.
void tt_chat_receive(TtAppState* state) {
  tt_trace("tt_chat_receive");
  TtToolsLink link;
  tt_room_tools_link(&state->net, &link);
  tt_room_chat_frame(&state->net, state->world, &link);
}
// The keyboard layer: the settings written in the frame after a change asked for it, then the
// frame's input filtered into TtAccess.
void tt_hotkeys_update(TtAppState* state) {
  tt_trace("tt_hotkeys_update");
  char folder[512], saves[600];
  if (tt_data_folder(folder, sizeof(folder))) {
    format_textf(saves, sizeof(saves), "%/saves", folder);
    tt_settings_save_if_requested(state->world, saves);
  }
  if (!state->access) return;
  static InputSnapshot none;
  const InputSnapshot* raw = ecs_input_get(state->world);
  TtHotkeyFrame frame = {};
  frame.width = state->engine ? state->engine->width : 0;
  frame.height = state->engine ? state->engine->height : 0;
  frame.text = ui_text_input_active(state) ? 1u : 0u;
  frame.client = state->net.is_client;
  tt_hotkeys_run(state->world, state->access, raw ? raw : &none, &frame);
}
void tt_camera_update(TtAppState* state) {
  tt_trace("tt_camera_update");
  TtAccess* access = state->access;
  if (!access) return;
  const TtSettings* settings = tt_settings(state->world);
  TtCameraFrame frame = {};
  frame.width = state->engine ? state->engine->width : 0;
  frame.height = state->engine ? state->engine->height : 0;
  frame.over_ui = ui_hit_test(state, access->input.pointer_x, access->input.pointer_y) ? 1u : 0u;
  frame.text_focus = ui_text_input_active(state) ? 1u : 0u;
  frame.sensitivity = settings->mouse_sens;
  frame.invert = settings->invert_orbit;
  frame.reduced_motion = settings->reduced_motion;
  tt_camera_update(state->world, &state->camera, &access->input, &frame, tt_table_clock(state->world)->dt);
}
void tt_obj_import(TtAppState* state) {
  tt_trace("tt_obj_import");
  tt_obj_import(&state->obj_import, &state->toolbox, state->world, state->renderer);
}
void tt_vorel_bundle_poll(TtAppState* state) {
  tt_trace("tt_vorel_bundle_poll");
  u32 index = ecs_resource_find(state->world, ASSET_RESOURCE_NAME);
  AssetSystem* assets = index ? (AssetSystem*)ecs_resource_get(state->world, index) : nullptr;
  tt_vorel_bundle_poll(&state->vorel, state->world, state->renderer, assets);
}
static bool rooms_download(void* user, const char* id) {
  TtCloudState* cloud = (TtCloudState*)user;
  const bool started = tt_cloud_download_bundle(cloud, id);
  // The loaded game then reports its "cloud:" label to the room.
  if (started) cloud->bundle_by_reference = 1;
  return started;
}
// The room's content hand-over: the host names its table's content, a guest loads the host's.
void tt_rooms_restore(TtAppState* state) {
  tt_trace("tt_rooms_restore");
  EcsWorld* world = state->world;
  TtNetContentStores stores = {};
  TtRoomsContent content = {};
  if (world) {
    stores.toolbox = tt_toolbox_of(world);
    stores.decks = tt_custom_decks_find(world);
    if (state->asset_store.package_name.len) stores.package_name = state->asset_store.package_name.value;
    if (state->asset_store.package_id.len) stores.package_id = state->asset_store.package_id.value;
    content.world = world;
    content.pieces = state->piece_query;
    content.stores = &stores;
    content.classic = &state->classic_state;
  }
  content.download = rooms_download;
  content.download_user = &state->cloud;
  content.pack_settled = state->vorel.ready || state->vorel.failed;
  tt_rooms_restore(&state->net, &content);
}
// A solo game's frame writes the settings its screen asked to save (the table's frame does it in
// the keyboard layer).
void tt_settings_save(TtAppState* state) {
  tt_trace("tt_settings_save");
  char folder[512], saves[600];
  if (!state->world || !tt_data_folder(folder, sizeof(folder))) return;
  format_textf(saves, sizeof(saves), "%/saves", folder);
  tt_settings_save_if_requested(state->world, saves);
}
// Undo, redo, the table save and load requests and change detection on the frame's input.
void tt_history_handle(TtAppState* state) {
  tt_trace("tt_history_handle");
  char folder[512], saves[600];
  if (!tt_data_folder(folder, sizeof(folder))) return;
  format_textf(saves, sizeof(saves), "%/saves", folder);
  const InputSnapshot* input = state->access ? &state->access->input : nullptr;
  bool typing = ui_text_input_active(state);
  bool over_ui = input && ui_hit_test(state, input->pointer_x, input->pointer_y);
  tt_history_handle(state->world, &state->meshes, state->piece_query, input, typing, over_ui, saves);
}
// The package requests: export the table and re-import the export.
void tt_package_export(TtAppState* state) {
  tt_trace("tt_package_export");
  char folder[512], saves[600];
  if (!tt_data_folder(folder, sizeof(folder))) return;
  format_textf(saves, sizeof(saves), "%/saves", folder);
  tt_package_export(state->world, &state->meshes, &state->asset_store, state->piece_query, saves);
}
// The classic bundle loader's frame; a client in a room only fetches the mahjong tiles it lacks.
void tt_classic_update(TtAppState* state) {
  tt_trace("tt_classic_update");
  if (!state->world) return;
  tt_classic_update(&state->classic_state, state->world, &state->meshes, &state->asset_store, state->piece_query,
                    state->net.is_client != 0);
}
// The watched .ttmod folder: its request, dialog and reloads.
void tt_mod_watch_update(TtAppState* state) {
  tt_trace("tt_mod_watch_update");
  char folder[512], local[600] = "";
  if (tt_data_folder(folder, sizeof(folder))) format_textf(local, sizeof(local), "%/mods/local.ttmod", folder);
  TtModWatchRun run = {state->world, state->renderer, &state->meshes, &state->toolbox, &state->asset_store,
                       state->piece_query, local};
  const TableClock* clock = tt_table_clock_find(state->world);
  tt_mod_watch_update(&state->mod_watch, &run, clock ? clock->dt : 0.0f);
}
void tt_interact_update(TtAppState* state) {
  tt_trace("tt_interact_update");
  TtAccess* access = state->access;
  if (!access) return;
  TtInteractFrame frame = {};
  frame.camera = &state->camera;
  frame.input = &access->input;
  frame.width = state->engine ? state->engine->width : 0;
  frame.height = state->engine ? state->engine->height : 0;
  frame.over_ui = ui_hit_test(state, access->input.pointer_x, access->input.pointer_y) ? 1u : 0u;
  frame.typing = ui_text_input_active(state) ? 1u : 0u;
  // The gizmo's handle under the pointer or its drag keeps the pointer from the pieces.
  const TtInspectorState* inspector = tt_inspector_state(state->world);
  frame.pointer_taken = inspector && (inspector->hover_handle || inspector->drag_handle) ? 1u : 0u;
  // The physics of the last frame ran after its interaction: the dice now show its steps.
  frame.physics_known = 1;
  frame.physics_time = (f32)state->physics_steps * state->fixed_step.step;
  tt_asset_library_serve(state->world, &state->meshes, state->renderer, &state->vorel);
  toolbox_requests(state);
  tt_interact_update(state->world, &state->meshes, &frame, state->piece_query, state->die_query,
                     tt_table_clock(state->world)->dt);
}
// The settings' per-frame effects: volume, the auto-save timer, bookmarks, focus and peek zoom.
void tt_settings_apply(TtAppState* state) {
  tt_trace("tt_settings_apply");
  char folder[512], saves[600];
  if (!tt_data_folder(folder, sizeof(folder))) return;
  format_textf(saves, sizeof(saves), "%/saves", folder);
  const InputSnapshot* input = state->access ? &state->access->input : nullptr;
  bool typing = ui_text_input_active(state);
  bool over_ui = input && ui_hit_test(state, input->pointer_x, input->pointer_y);
  const TableClock* clock = tt_table_clock_find(state->world);
  f32 dt = clock ? clock->dt : 0.0f;
  state->camera.fov = tt_settings_apply(state->world, state->piece_query, input, typing, over_ui, dt, saves);
}
// The voice step: push-to-talk comes from the frame's TableIntent (the keyboard layer sets it while
// V is held); a text field holding the keyboard silences it.
void tt_voice_enable(TtAppState* state) {
  tt_trace("tt_voice_enable");
  const TableClock* clock = tt_table_clock_find(state->world);
  tt_voice_frame(state->world, &state->net, &state->audio.audio, ui_text_input_active(state),
                 clock ? clock->dt : 0.0f);
}
void tt_tts_import_update(TtAppState* state) {
  tt_trace("tt_tts_import_update");
  tt_tts_import_app_update(state);
}
// A snapshot for the undo history once the table has been quiet for 0.3 s after a change.
void tt_history_update(TtAppState* state) {
  tt_trace("tt_history_update");
  const TableClock* clock = tt_table_clock_find(state->world);
  f32 dt = clock ? clock->dt : 0.0f;
  tt_history_update(state->world, state->piece_query, dt < 0.05f ? dt : 0.05f);
}
// Entered by every lane: the import steps divide their work among the lanes.
void tt_toolbox_add_glb(TtAppState* state) {
  bool lane0 = lane_is_first();
  if (lane0) tt_trace("tt_toolbox_add_glb");
  tt_toolbox_add_glb(&state->glb_import, &state->toolbox, state->world, state->renderer, lane0);
}
void tt_toolbox_update(TtAppState* state) {
  bool lane0 = lane_is_first();
  if (lane0) tt_trace("tt_toolbox_update");
  u32 index = ecs_resource_find(state->world, ASSET_RESOURCE_NAME);
  AssetSystem* assets = index ? (AssetSystem*)ecs_resource_get(state->world, index) : nullptr;
  tt_toolbox_update(&state->toolbox, state->world, state->renderer, assets, lane0);
}
void tt_net_sync(TtAppState* state) {
  tt_trace("tt_net_sync");
  tt_net_app_sync(state);
}
void tt_voice_net_update(TtAppState* state) {
  tt_trace("tt_voice_net_update");
  tt_voice_net_update(&state->net, state->world);
}
void tt_inspector_net_update(TtAppState* state) {
  tt_trace("tt_inspector_net_update");
  tt_inspector_net_update(&state->net, state->world, state->renderer, &state->meshes, state->piece_query);
}
void audio_ecs_enqueue_systems(TtAppState* state) {
  tt_trace("audio_ecs_enqueue_systems");
  audio_ecs_enqueue_systems(state->world);
}
void tt_visuals_update(TtAppState* state) {
  tt_trace("tt_visuals_update");
  GizmoSystem* gizmos = (GizmoSystem*)state->gizmos;
  if (!gizmos) return;
  tt_visuals_update(gizmos, state->world);
}
// The other players' cursors live in this machine's netcode world: a client's own world, the
// host's server world.
static EcsWorld* net_cursor_world(TtAppState* state) {
  return state->net.server_world ? state->net.server_world : state->net.world;
}
static void net_cursor_query(EcsQuery* q, EcsWorld* nw) {
  const EcsTerm terms[2] = {EcsIn(NetGhost), EcsIn(TtNetCursor)};
  memset(q, 0, sizeof(*q));
  ecs_query_init(q, nw, terms, 2);
}
void tt_net_cursors_update(TtAppState* state) {
  tt_trace("tt_net_cursors_update");
  EcsWorld* nw = net_cursor_world(state);
  if (!state->gizmos || !nw) return;
  if (state->net.is_client) {
    // A guest's ghosts keep their states in the netcode's mirror, not on their entities.
    TtNetCursor list[64];
    u32 own = 64;
    const u32 n = tt_room_cursors(&state->net, list, 64, &own);
    tt_net_cursor_gizmos_list(state->world, &state->net, list, n, own, (GizmoSystem*)state->gizmos);
    return;
  }
  EcsQuery cursors;
  net_cursor_query(&cursors, nw);
  tt_net_cursor_gizmos(state->world, &state->net, &cursors, (GizmoSystem*)state->gizmos);
}
// Rings on the cloth under the cursors of the players who speak.
void tt_voice_draw_indicators(TtAppState* state) {
  tt_trace("tt_voice_draw_indicators");
  EcsWorld* nw = net_cursor_world(state);
  if (!state->gizmos || !nw) return;
  if (state->net.is_client) {
    TtNetCursor list[64];
    const u32 n = tt_room_cursors(&state->net, list, 64, nullptr);
    tt_voice_speaking_rings_list((GizmoSystem*)state->gizmos, &state->net, tt_voice_find(state->world), list, n);
    return;
  }
  EcsQuery cursors;
  net_cursor_query(&cursors, nw);
  tt_voice_speaking_rings((GizmoSystem*)state->gizmos, &state->net, tt_voice_find(state->world), &cursors);
}
// The frame's gizmos become this frame's GPU queues, seen from the game camera.
void gizmos_flush(TtAppState* state) {
  tt_trace("gizmos_flush");
  if (!state->gizmos) return;
  GizmoFlushDesc d = {};
  d.camera = &state->camera;
  d.from_game = 1;
  d.wire_width = 2.0f;
  gizmos_flush((GizmoSystem*)state->gizmos, &d);
}
void ui_begin_frame(TtAppState* state) {
  tt_trace("ui_begin_frame");
  if (state->ui) ui_begin_frame((UISystem*)state->ui, state->access ? &state->access->input : nullptr,
                                tt_table_clock(state->world)->dt);
}
void tt_net_cursor_labels(TtAppState* state) {
  tt_trace("tt_net_cursor_labels");
  EcsWorld* nw = net_cursor_world(state);
  if (!state->ui || !state->access || !state->world || !nw) return;
  static TtUiKit kit;  // the tags' kit, filled each frame
  kit.access = state->access;
  kit.ui = (UISystem*)state->ui;
  kit.world = state->world;
  if (state->net.is_client) {
    TtNetCursor list[64];
    u32 own = 64;
    const u32 n = tt_room_cursors(&state->net, list, 64, &own);
    tt_net_cursor_labels_list(&kit, state->world, &state->net, list, n, own, &state->camera,
                              state->access->window_width, state->access->window_height);
    return;
  }
  EcsQuery cursors;
  net_cursor_query(&cursors, nw);
  tt_net_cursor_labels(&kit, state->world, &state->net, &cursors, &state->camera, state->access->window_width,
                       state->access->window_height);
}
// The online panel (the top toolbar's online button opens it).
void tt_online_panel(TtAppState* state) {
  tt_trace("tt_online_panel");
  if (!state->ui || !state->access || !state->world) return;
  static TtUiKit kit;  // the panel's kit, filled each frame
  kit.access = state->access;
  kit.ui = (UISystem*)state->ui;
  kit.world = state->world;
  tt_online_panel(&kit, &state->access->input, &state->net, tt_table_clock(state->world)->dt);
}
void tt_tts_import_panel(TtAppState* state) {
  tt_trace("tt_tts_import_panel");
  tt_tts_import_app_panel(state);
}
// "SPEAKING" above the cursors of the players who speak.
void tt_voice_speak_tags(TtAppState* state) {
  tt_trace("tt_voice_speak_tags");
  EcsWorld* nw = net_cursor_world(state);
  if (!state->ui || !state->access || !state->world || !nw) return;
  static TtUiKit kit;  // the tags' kit, filled each frame
  kit.access = state->access;
  kit.ui = (UISystem*)state->ui;
  kit.world = state->world;
  if (state->net.is_client) {
    TtNetCursor list[64];
    const u32 n = tt_room_cursors(&state->net, list, 64, nullptr);
    tt_voice_speak_tag_labels_list(&kit, &state->net, tt_voice_find(state->world), list, n, &state->camera,
                                   state->access->window_width, state->access->window_height);
    return;
  }
  EcsQuery cursors;
  net_cursor_query(&cursors, nw);
  tt_voice_speak_tag_labels(&kit, &state->net, tt_voice_find(state->world), &cursors, &state->camera,
                            state->access->window_width, state->access->window_height);
}
void tt_voice_panel(TtAppState* state) {
  tt_trace("tt_voice_panel");
  if (!state->ui || !state->access || !state->world) return;
  static TtUiKit kit;  // the panel's kit, filled each frame
  kit.access = state->access;
  kit.ui = (UISystem*)state->ui;
  kit.world = state->world;
  tt_voice_panel(&kit, &state->access->input, &state->net, &state->audio.audio);
}
void ui_end_frame(TtAppState* state) {
  tt_trace("ui_end_frame");
  if (state->ui) ui_end_frame((UISystem*)state->ui);
}

// The game's gizmo system: primitives from the world's asset system, drawn by the world's renderer.
void* gizmos_create(TtAppState* state) {
  tt_trace("gizmos_create");
  u32 index = ecs_resource_find(state->world, ASSET_RESOURCE_NAME);
  GizmoInitDesc d = {};
  d.assets = index ? (AssetSystem*)ecs_resource_get(state->world, index) : nullptr;
  d.renderer = state->renderer;
  return gizmos_create(&d);
}
void* ui_create(TtAppState* state) {
  tt_trace("ui_create");
  u32 index = ecs_resource_find(state->world, ASSET_RESOURCE_NAME);
  AssetSystem* assets = index ? (AssetSystem*)ecs_resource_get(state->world, index) : nullptr;
  UIInitDesc d = {};
  d.max_glyphs = 8192;
  d.initial_quad_instances = 4096;
  d.initial_glyphs = 4096;
  d.backdrop_filters = 1;  // frosted panels blur what lies under them
  return ui_create(&d, assets);
}
