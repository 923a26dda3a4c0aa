// Closing and opening panels by index.
#include "tabletop/tt_hud_close.h"

#include "engine/ecs/ecs_resources.h"
#include "tabletop/app/tt_app.h"
#include "tabletop/tabletop.h"
#include "tabletop/tt_save_import.h"
#include "tabletop/tt_tile_bake.h"
#include "tabletop/tt_tile_builder.h"

// Ties each panel number to the word that keeps the panel open, then clears or sets it. Closing
// and opening share one lookup, tt__flag, and handle first the panels that have no flag there:
// panel 1 is the UX record's open_menu, while 24 and 25 are requests left in the table intent.
// Closing also drops the panel's bit from layer_mask, which opening does not set. Resource index 0
// means not found, so a world without the UX record yields null.
static TtUxState* tt__ux(EcsWorld* w) {
  u32 index = ecs_resource_find(w, "TtUxState");
  return index ? (TtUxState*)ecs_resource_get(w, index) : nullptr;
}

// The flag of a panel in its owner's record (null when the owner does not exist yet).
static u32* tt__flag(EcsWorld* w, TtAccess* a, u32 index) {
  TtUxState* ux = tt__ux(w);
  switch (index) {
    case 2: return &tt_table_hud(w)->library_open;
    case 3: return &tt_table_hud(w)->table_settings_open;
    case 4: return &tt_table_hud(w)->toolbox_open;
    case 5: return &tt_settings(w)->panel_open;
    case 6: return ux ? &ux->help_open : nullptr;
    case 11: return &tt_context_menu(w)->open;
    case 12: return &tt_context_menu(w)->search_open;
    case 13: return ux ? &ux->tutorial : nullptr;
    case 14: return a ? &a->welcome_open : nullptr;
    case 15: return a ? &a->palette_open : nullptr;
    case 16: return a ? &a->cloud_menu_open : nullptr;
    case 19: return ux ? &ux->perf_hud : nullptr;
    case 20: return tt_tts_import_state(w) ? &tt_tts_import_state(w)->panel_open : nullptr;
    case 23: return a ? &a->names_open : nullptr;
    case 26: return ux ? &ux->rules_open : nullptr;
    // Numbers such as 7 to 10 end here: closing then changes no flag and opening returns false.
    default: return nullptr;
  }
}

void tt_ui_close_panel(EcsWorld* w, TtAccess* a, u32 index) {
  if (!w || index < 1 || index > 26) return;
  TtUxState* ux = tt__ux(w);
  if (index == 1) {
    if (ux) ux->open_menu = 0;
  } else if (index == 24) {
    tt_table_intent(w)->scores_toggle = 1;  // the tools shut their open score panel
  } else if (index == 25) {
    tt_table_intent(w)->picker_toggle = 1;
  } else if (index == 2 && tt_tile_builder_of(w) && tt_tile_builder_of(w)->open) {
    tt_tile_builder_of(w)->open = 0;  // back to the library's tabs; the library stays open
    // Returning here skips the mask step below, so bit 2 stays as it was for the library.
    return;
  } else if (u32* flag = tt__flag(w, a, index)) {
    *flag = 0;  // the tutorial is hidden, not marked done
  }
  if (index == 15 && a) a->binding_letter = 0;
  if (a) a->layer_mask &= ~(1u << index);
}

bool tt_ui_open_panel(EcsWorld* w, TtAccess* a, u32 index) {
  // 11 and 12 do have flags in tt__flag, so without this test they would open with no piece.
  if (!w || index < 1 || index > 26 || index == 11 || index == 12) return false;
  TtUxState* ux = tt__ux(w);
  if (index == 1) {
    if (!ux) return false;
    ux->open_menu = 1;
    return true;
  }
  if (index == 24 || index == 25) {
    (index == 24 ? tt_table_intent(w)->scores_toggle : tt_table_intent(w)->picker_toggle) = 1;
    return true;
  }
  u32* flag = tt__flag(w, a, index);
  if (!flag) return false;
  *flag = 1;
  // A reopened tutorial or rules panel starts from its beginning, not where it was left.
  if (index == 13 && ux) ux->tutorial_step = 0;
  if (index == 26 && ux) ux->rules_page = 0;
  if (index == 15 && a) a->focus = 0;
  return true;
}
