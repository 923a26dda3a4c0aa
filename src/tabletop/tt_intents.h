// The per-frame table requests.
#pragma once

#include "lib/math/math_base.h"

// Per-frame table requests, 75 words of 32 bits (see tt_intent_field_find for the names).
struct TableIntent {
  u32 spawn_mini, spawn_d6, spawn_d20, deck_draw, deck_shuffle, deck_deal, deal_count, deal_target, deal_target_next,
      view_next_seat, view_seat, turn_advance, cube_action, undo, redo, save_table, load_table, spawn_purse,
      library_toggle, spawn_library_item, zone_seat, hud_seat_choice, roll_all_dice, grid_mode_next,
      grid_snap_toggle, terrain_snap_toggle, terrain_demo_load, library_tab, terrain_biome, terrain_item_place,
      sheet_preset, sheet_grid, sheet_flag_toggle, pick_image, build_sample_deck, build_token, build_standee,
      build_battlemap, board_restore, export_table, import_export, save_object, spawn_saved_object, classic_load,
      mod_workspace_open, camera_top_toggle, toolbox_panel_toggle, table_settings_toggle, table_shape, table_size,
      table_frame, table_surface, table_room, table_preset, audio_mute_toggle;
  i32 audio_volume_step;
  u32 toolbox_save, toolbox_load_default, table_reset, import_model;
  i32 toolbox_spawn, toolbox_rescale;
  f32 toolbox_scale;
  i32 zone_edit;
  f32 zone_grow_x, zone_grow_z;
  i32 zone_remove;
  u32 sheet_finish, sheet_landscape_toggle, zone_add, zones_randomize, scores_toggle, picker_toggle, visual_style;
  u32 push_to_talk;  // the voice key is held: set by the keyboard layer, taken by the voice step
};
static_assert(sizeof(TableIntent) == 75 * 4, "TableIntent is 75 words");

enum TtIntentType : u32 { TT_INTENT_U32 = 0, TT_INTENT_I32 = 1, TT_INTENT_F32 = 2 };
// The word of a TableIntent field by name: false when there is none.
bool tt_intent_field_find(const char* name, u32 name_len, u32* out_word, u32* out_type);
// Writes a field from its text value ("table_intent: unknown field '%'" style errors are the
// caller's); false when the name is unknown or the value does not parse.
bool tt_intent_set(TableIntent* intent, const char* name, u32 name_len, const char* value, u32 value_len);
