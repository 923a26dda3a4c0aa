// The player's settings: display names, the settings record and document, and applying them each frame.
#pragma once

#include "engine/ecs/ecs.h"
#include "lib/base/base_arena.h"
#include "lib/base/base_string.h"
#include "lib/math/math_base.h"
#include "tabletop/tt_camera.h"
#include "tabletop/tt_games.h"
#include "tabletop/tt_json.h"

struct InputSnapshot;

// ---- player settings ----------------------------------------------------------------------------

// A display name: trimmed, valid UTF-8 without control characters, at most 31 bytes.
struct TtPlayerName {
  u32 length;
  char text[32];
};

// Cleans a name typed or read from a file: blanks trimmed, invalid UTF-8 and control characters
// dropped, cut at a character boundary to 31 bytes; an id of the form 8-4-4-4-12 hex digits gives
// an empty name.
TtPlayerName tt_player_name_sanitize(const char* text, u32 length);

// Names known from the room and from the embedding host (resource "TtPlayerNames").
struct TtPlayerNames {
  TtPlayerName seat_names[4];  // the players in seats 0..3 as the room reports them
  TtPlayerName host_name;      // the name the host suggests for this player, sanitised
  i32 settings_ready;          // the settings document has been read
};


// The player's settings (ECS singleton); saved as "saves/settings.json". Bools are u32 0 or 1.
struct TtSettings {
  TtPyramidProgress pyramid;  // "pyramid"
  TtReversiGame reversi;      // "reversi"
  u32 reversi_casual[3];     // wins, draws, losses
  u32 reversi_strategic[3];
  TtPlayerName display_name;
  TtPlayerName hotseat_names[4];  // South, West, North, East
  u32 name_confirmed;
  f32 ui_scale;          // 0.75 .. 2
  f32 mouse_sens;        // 0.5 .. 2
  u32 invert_orbit;
  u32 gfx_quality;       // 0 Low, 1 Medium, 2 High
  u32 visual_style;      // 0 Realistic, 1 Clean Modern
  f32 master_vol;        // 0 .. 1
  f32 sfx_vol;
  f32 amb_vol;
  u32 reduced_motion;    // "motion"
  u32 key_bindings[26];  // a permutation of 0..25
  u32 recent[3];         // table kinds 0..10, most recent first
  String64Bytes archive_names[3];
  u32 colorblind;
  u32 autosave_minutes;  // "autosaveMin"; 0 is off
  u32 tutorial_done;
  TtCameraBookmark bookmarks[9];
  // Run-time state, never written.
  u32 panel_open;
  u32 save_requested;
  f32 autosave_elapsed;
  u32 autosave_wall_seen;     // autosave_wall_last holds the table clock's wall time of a frame
  f64 autosave_wall_last;
  u32 recovery_offered;
  u32 quality_applied;      // the graphics quality was handed to the renderer
  u32 applied_quality;
  f32 applied_master_vol;   // last synchronised with the table audio; below 0: never
  f32 focus_click_time;     // table-clock time of the last left click on a piece
  u64 focus_click_piece;    // that piece's entity, 0 for none
  u32 peek_active;
  f32 peek_blend;           // 0 normal view .. 1 peek zoom
  f32 peek_saved_focus[3];  // the camera focus from before the peek
  u32 peek_focus_saved;
};

enum : u32 {
  TT_SETTINGS_MAX_BYTES = 8192,  // the settings document never grows beyond this
};

void tt_settings_defaults(TtSettings* settings);
// The "pyramid" member of the settings document: read from its object (null, another value or a
// zero seed leave the stored progress as it was; numbers clamped: seed 0..0xFFFFFF, drawn 0..24,
// selected 0..52, each of exactly four "removed" groups 0..8191), written (with its leading comma)
// only while a game is in progress.
void tt_pyramid_read(TtSettings* settings, const TtJsonValue* object);
void tt_pyramid_write(StringBuilder* sb, const TtSettings* settings);
// The document as one line without blanks into out (cap bytes with the NUL); its length, or 0
// when it does not fit (nothing usable is left in out).
u32 tt_settings_write_text(const TtSettings* settings, char* out, u32 cap);
// Writes the document atomically to path (folders created). A document that does not fit in
// TT_SETTINGS_MAX_BYTES or a failed write keeps the old file, is logged, and returns false.
bool tt_settings_save(const TtSettings* settings, const char* path);
// Reads a document text into existing settings: members missing or of the wrong type take their
// defaults or keep their values as documented per member; numbers are clamped into their ranges
// (NaN takes the default). A text whose root is not an object changes nothing and is logged
// naming `source`. Parse memory comes from the allocator.
bool tt_settings_load(TtSettings* settings, const char* text, Allocator* allocator, const char* source);

// ---- applying the settings each frame -----------------------------------------------------------

// Once per frame during table play: the graphics quality handed to the world's renderer when it
// changed (fixed mode, preset Low/Medium/High), the master volume kept equal with the table audio (a change
// made there is taken over and saved), the auto-save timer (the file goes to saves_dir), camera
// bookmarks (digits 1 to 9; with Ctrl they store the view), the double-click focus on a piece and
// the peek zoom. Returns the camera's vertical field of view in degrees (42 normal, 18 peeking).
// input may be null.
f32 tt_settings_apply(EcsWorld* world, EcsQuery* pieces, const InputSnapshot* input, bool text_input_active,
                      bool pointer_over_ui, f32 dt, const char* saves_dir);
