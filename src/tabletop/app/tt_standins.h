// The game's start-up and frame steps by the names the frame calls them: each records its name in
// the call trace (tests read the order) and hands over to the subsystem that does the work.
#pragma once

#include "tabletop/app/tt_app.h"

void tt_vorel_bundle_init(TtAppState* state);
void renderer_set_directional_lights(TtAppState* state);
void renderer_set_scene_settings(TtAppState* state);
void gizmos_attach_renderer(TtAppState* state);
void ui_register_render_feature(TtAppState* state);
void ui_font_family_weight(TtAppState* state);
void tt_script_init(TtAppState* state);
void tt_saved_objects_list(TtAppState* state);
void tt_vorel_bundle_open(TtAppState* state);
void tt_classic_gen_chess(TtAppState* state);
void tt_classic_gen_checkers(TtAppState* state);
void tt_classic_gen_backgammon(TtAppState* state);
void tt_classic_gen_go(TtAppState* state);
void tt_classic_gen_dominoes(TtAppState* state);
void tt_classic_gen_mahjong(TtAppState* state);
void tt_toolbox_load_default(TtAppState* state);
void tt_session_recovery(TtAppState* state);
void tt_tts_import_init(TtAppState* state);
void tt_voice_init(TtAppState* state);
void ui_render_font_pages(TtAppState* state);
void tt_rooms_update(TtAppState* state);
void tt_net_host_input(TtAppState* state);
void tt_net_names_update(TtAppState* state);
void tt_chat_receive(TtAppState* state);
void tt_hotkeys_update(TtAppState* state);
void tt_camera_update(TtAppState* state);
void tt_file_pickers_update(TtAppState* state);
void tt_obj_import(TtAppState* state);
void tt_vorel_bundle_poll(TtAppState* state);
void tt_rooms_restore(TtAppState* state);
void tt_settings_save(TtAppState* state);
void tt_history_handle(TtAppState* state);
void tt_package_export(TtAppState* state);
void tt_classic_update(TtAppState* state);
void tt_mod_watch_update(TtAppState* state);
void tt_interact_update(TtAppState* state);
void tt_context_menu_open(TtAppState* state);
void tt_settings_apply(TtAppState* state);
void tt_tutorial_update(TtAppState* state);
void tt_voice_enable(TtAppState* state);
void tt_tts_import_update(TtAppState* state);
void tt_script_update(TtAppState* state);
void tt_history_update(TtAppState* state);
void tt_toolbox_add_glb(TtAppState* state);
void tt_toolbox_update(TtAppState* state);
void tt_net_sync(TtAppState* state);
void tt_voice_net_update(TtAppState* state);
void tt_inspector_net_update(TtAppState* state);
// The frame's audio systems: the engine's audio_ecs_enqueue_systems on the state's world.
void audio_ecs_enqueue_systems(TtAppState* state);
void tt_visuals_update(TtAppState* state);
void tt_net_cursors_update(TtAppState* state);
void tt_voice_draw_indicators(TtAppState* state);
void gizmos_flush(TtAppState* state);
void ui_begin_frame(TtAppState* state);
void tt_reversi_screen(TtAppState* state);
void tt_pyramid_screen(TtAppState* state);
void tt_puzzle_panel(TtAppState* state);
void tt_cloud_menu(TtAppState* state);
void tt_top_toolbar(TtAppState* state);
void tt_turn_tracker(TtAppState* state);
void tt_marquee_ruler(TtAppState* state);
void tt_spawn_panel(TtAppState* state);
void tt_table_settings_panel(TtAppState* state);
void tt_toolbox_panel(TtAppState* state);
void tt_die_face_panel(TtAppState* state);
void tt_hud_draw(TtAppState* state);
void tt_net_cursor_labels(TtAppState* state);
void tt_online_panel(TtAppState* state);
void tt_settings_panel(TtAppState* state);
void tt_context_menu_panel(TtAppState* state);
void tt_ux_panels(TtAppState* state);
void tt_draw_bar(TtAppState* state);
void tt_chat_panel(TtAppState* state);
void tt_notebook_panel(TtAppState* state);
void tt_score_panel(TtAppState* state);
void tt_picker_panel(TtAppState* state);
void tt_hotseat_curtain(TtAppState* state);
void tt_inspector_panel(TtAppState* state);
void tt_tts_import_panel(TtAppState* state);
void tt_voice_speak_tags(TtAppState* state);
void tt_voice_panel(TtAppState* state);
// The panels' console command ui_open_panel, registered at start-up so a script may use it at once.
void tt_panels_register_commands(TtAppState* state);
// Logs the elements `ui_element` asked for, from the UI frame that has just ended.
void tt_panels_report_elements(TtAppState* state);
void tt_welcome_panel(TtAppState* state);
void tt_command_palette(TtAppState* state);
void tt_names_panel(TtAppState* state);
void tt_ui_panel_pager(TtAppState* state);
// The performance HUD's panel with its three lines and the FPS colour (0xRRGGBBAA).
void tt_perf_hud_panel(TtAppState* state, const char lines[3][160], u32 fps_color, u32 stress_active, u32 stress_frame);
// The task-progress toast with its text (nothing for null).
void tt_task_progress_toast(TtAppState* state, const char* text);
void tt_script_hud(TtAppState* state);
// Reads one frame of script commands (the text after its length word) and runs them.
void tt_script_read_commands(TtAppState* state, String frame, Allocator* allocator);
void ui_end_frame(TtAppState* state);

// Whether the UI has the pointer (an element under it) and whether a text field has the keys.
bool ui_hit_test(TtAppState* state, f32 x, f32 y);
bool ui_text_input_active(TtAppState* state);
// The engine's gizmo system and UI system for the game, made with the world's assets and renderer.
void* gizmos_create(TtAppState* state);
void* ui_create(TtAppState* state);
