// Starting a table: blank, a classic game, the terrain map or a recent archive, the one operation
// behind the welcome panel and the command palette.
#include "tabletop/tabletop.h"
#include "tabletop/app/tt_app.h"

#include "lib/base/base_format.h"
#include "os/core/os_log.h"

// Starts a table of the chosen kind after closing the welcome and palette panels. A recent archive
// or the blank document is loaded within the call and pushed to the history once the load
// succeeds; the terrain and the classics only leave a request in the table intent. The archive
// path returns early, so the last table kind and the tutorial are set for the other kinds only.
const char* const TT_BLANK_TABLE_DOCUMENT =
    "{\"schemaVersion\":2,\"camera\":{\"yaw\":0,\"pitch\":0.78,\"distance\":1.72},\"pieces\":[]}";

namespace {

const char* const kClassicNames[6] = {"Chess", "Checkers", "Backgammon", "Go (19x19)", "Dominoes", "Mahjong (144)"};

// Index 0 means that the resource is not registered; the caller then leaves the tutorial alone.
TtUxState* ux_state(EcsWorld* world) {
  u32 index = ecs_resource_find(world, "TtUxState");
  return index ? (TtUxState*)ecs_resource_get(world, index) : nullptr;
}

}  // namespace

// Classic kinds count from 1, so kind 1 gives "Chess" and kind 6 "Mahjong (144)". A recent kind
// returns a pointer into the settings, which must outlive its use; a kind outside these ranges
// gives an empty string.
const char* tt_table_kind_label(const TtSettings* settings, u32 kind) {
  if (kind >= 1 && kind <= 6) return kClassicNames[kind - 1];
  if (kind == TT_TABLE_KIND_TERRAIN) return "VOREL terrain";
  if (kind >= TT_TABLE_KIND_RECENT_FIRST && kind <= TT_TABLE_KIND_RECENT_LAST)
    return settings->archive_names[kind - TT_TABLE_KIND_RECENT_FIRST].value;
  return "";
}

void tt_new_table(const TtTableServices* services, TtAccess* access, u32 kind) {
  EcsWorld* world = services->world;
  access->welcome_open = 0;
  access->palette_open = 0;
  access->welcome_classics_open = 0;
  access->focus = 0;
  TtSettings* settings = tt_settings(world);
  if (kind >= TT_TABLE_KIND_RECENT_FIRST && kind <= TT_TABLE_KIND_RECENT_LAST) {
    if (!services->saves_dir) {
      tt_hud_toast(world, "No exported .ttgame file found");
      return;
    }
    char path[1024];
    format_textf(path, sizeof(path), "%/%", services->saves_dir, tt_recent_file_name(kind));
    // A failed import ends here, so neither the history nor the recent list gets an entry for it.
    if (!tt_package_import_export(world, services->meshes, services->store, services->pieces, path)) return;
    tt_history_push(world, services->pieces);
    tt_new_table_recent_push(settings, kind);
    return;
  }
  TableIntent* intent = tt_table_intent(world);
  if (kind == TT_TABLE_KIND_TERRAIN) {
    intent->terrain_demo_load = 1;
    tt_hud_toast(world, "Loading VOREL terrain");
  } else if (kind >= 1 && kind <= 6) {
    intent->classic_load = kind;
  } else if (kind == TT_TABLE_KIND_BLANK) {
    if (tt_table_read_json(world, services->meshes, services->pieces, TT_BLANK_TABLE_DOCUMENT, true)) {
      tt_history_push(world, services->pieces);
      tt_hud_toast(world, "Blank table ready");
    }
  }
  if (kind != TT_TABLE_KIND_BLANK) tt_new_table_recent_push(settings, kind);
  access->last_table_kind = kind == TT_TABLE_KIND_BLANK ? TT_TABLE_KIND_RECENT_FIRST : kind;
  if (TtUxState* ux = ux_state(world)) {
    ux->tutorial_step = 0;
    ux->tutorial = settings->tutorial_done ? 0 : 1;
  }
}
