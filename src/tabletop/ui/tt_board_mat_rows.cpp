// The board mat rows of the table settings panel.
#include "tabletop/ui/tt_board_mat_rows.h"

#include <string.h>

#include "engine/assets/asset_system.h"
#include "lib/base/base_format.h"
#include "tabletop/tabletop.h"
#include "tabletop/tt_image_pieces.h"
#include "tabletop/ui/tt_hud.h"

namespace {

// Draws the board mat rows and decides which mat thumbnails stay loaded. Preset 0 is the plain
// mat, 1 to 11 are terrain mats grouped by neighbours with the same biome text, and 12 is the
// custom image. tt_board_mat_panel draws the buttons, then the biome browser while the list is
// open and the scale rows while the mat isn't plain. The group functions turn a stored start into
// a range of presets, which the browser lists and tt_board_mat_thumbnails_step spares when it
// unloads.
enum : u32 { kLastTerrainMat = 11, kCustomMat = 12 };
// In metres, as the label multiplies by 1000 to show millimetres: the slider runs from 45 to 720
// mm.
constexpr f32 kScaleMin = 0.045f, kScaleMax = 0.72f;
constexpr f32 kTrackWidth = 240, kTrackHeight = 16, kKnobWidth = 8;

bool same_biome(u32 a, u32 b) { return strcmp(tt_board_mat_info(a).biome, tt_board_mat_info(b).biome) == 0; }

// Leaves the element open; the caller adds its content and must close it with lay_close_element.
void open_row(TtUiKit* kit, u16 gap) {
  UIElementDesc d = {};
  d.width = UISizingAxis{0, 0, LAY_SIZING_GROW};
  d.child_gap = gap;
  d.child_alignment_y = LAY_ALIGN_Y_CENTER;
  lay_open_element();
  tt_ui_open(kit, &d);
}

void biome_browser(TtUiKit* kit, const TtBoardMatRun* run, const InputSnapshot* in) {
  TtMeshes* meshes = run->meshes;
  TableHudState* hud = tt_table_hud(kit->world);
  u32 s = 0, e = 0;
  tt_board_mat_group(meshes->mat_biome_start, &s, &e);
  open_row(kit, 4);
  // The range was read above, so a click here changes the group listed from the next frame on.
  if (tt_ui_button(kit, in, ui_id("MatPrevBiome"), "<", false)) meshes->mat_biome_start = tt_board_mat_prev_group(s);
  tt_hud_text(kit, tt_board_mat_info(s).biome, 14, 0, UIColor{240, 240, 240, 255});
  if (tt_ui_button(kit, in, ui_id("MatNextBiome"), ">", false)) meshes->mat_biome_start = tt_board_mat_next_group(s);
  lay_close_element();
  for (u32 i = s; i < e; i++) {
    open_row(kit, 5);
    u64 thumb = tt_board_mat_texture(meshes, run->renderer, run->assets, i, true);
    // A handle whose upper 32 bits are zero counts as no thumbnail, and the row then shows just
    // its button.
    if (thumb >> 32) {
      UIElementDesc img = {};
      img.id = ui_idi("BoardMatThumb", i);
      img.width = img.height = UISizingAxis{26, 26, LAY_SIZING_FIXED};
      // The pointer field carries the texture handle as a number; it is not memory to read.
      img.image_data = (void*)(uintptr_t)thumb;
      lay_open_element();
      tt_ui_open(kit, &img);
      lay_close_element();
    }
    if (tt_ui_button(kit, in, ui_idi("BoardMat", i), tt_board_mat_info(i).name, hud->mat_index == i))
      tt_board_set_mat(kit->world, run->renderer, meshes, i);
    lay_close_element();
  }
}

void tile_scale_rows(TtUiKit* kit, TtMeshes* meshes, const InputSnapshot* in) {
  TableHudState* hud = tt_table_hud(kit->world);
  char text[48];
  format_textf(text, sizeof(text), "Tile scale  % mm", (u32)(hud->mat_tile * 1000.0f + 0.5f));
  tt_hud_text(kit, text, 12, 0, UIColor{240, 240, 240, 255});
  UISlider* slider = &meshes->mat_scale_slider;
  // Loaded from the HUD's state each frame, so a tile size changed elsewhere shows on the slider
  // too.
  slider->value = hud->mat_tile;
  const f32 s = kit->access ? kit->access->ui_scale : 1.0f;
  UIElementDesc track = {};
  track.id = ui_id("MatScale");
  track.width = UISizingAxis{kTrackWidth, kTrackWidth, LAY_SIZING_FIXED};
  track.height = UISizingAxis{kTrackHeight, kTrackHeight, LAY_SIZING_FIXED};
  track.background_color = UIColor{38, 50, 58, 255};
  lay_open_element();
  tt_ui_open(kit, &track);
  // Runs before the knob is described, so that the knob uses this frame's offset.
  ui_slider_update(slider, kScaleMin, kScaleMax, kTrackWidth * s, kKnobWidth * s, in);
  UIElementDesc knob = {};
  knob.id = ui_id("MatScaleKnob");
  knob.width = UISizingAxis{kKnobWidth, kKnobWidth, LAY_SIZING_FIXED};
  knob.height = UISizingAxis{kTrackHeight, kTrackHeight, LAY_SIZING_FIXED};
  knob.background_color = UIColor{120, 213, 175, 255};
  knob.floating.attach_to = LAY_ATTACH_TO_PARENT;
  knob.floating.offset = UIVec2{slider->knob_offset, 0};
  lay_open_element();
  tt_ui_open(kit, &knob);
  lay_close_element();
  lay_close_element();
  if (slider->changed) {
    hud->mat_tile = slider->value;
    tt_table_history(kit->world)->dirty = 1;
  }
  if (tt_ui_button(kit, in, ui_id("MatAlign"), "Align to 45 mm hex pitch", hud->mat_aligned != 0)) {
    hud->mat_aligned = hud->mat_aligned ? 0u : 1u;
    tt_table_history(kit->world)->dirty = 1;
  }
}

}  // namespace

// The range grows forwards only, so start should be a group's first preset: if 4 to 6 share a
// biome, 4 gives [4, 7) but 5 gives [5, 7).
void tt_board_mat_group(u32 start, u32* first, u32* end) {
  u32 s = start == 0 || start > kLastTerrainMat ? 1 : start;
  u32 e = s + 1;
  while (e <= kLastTerrainMat && same_biome(e, s)) e++;
  *first = s;
  *end = e;
}

u32 tt_board_mat_prev_group(u32 start) {
  u32 s = start == 0 || start > kLastTerrainMat ? 1 : start;
  // Steps to the last preset of the group before, then walks back to its first. From 1 it wraps to
  // 11 and walks back from there.
  u32 a = s <= 1 ? kLastTerrainMat : s - 1;
  while (a > 1 && same_biome(a - 1, a)) a--;
  return a;
}

u32 tt_board_mat_next_group(u32 start) {
  u32 s = 0, e = 0;
  tt_board_mat_group(start, &s, &e);
  return e <= kLastTerrainMat ? e : 1;
}

u32 tt_board_mat_thumbnails_step(TtMeshes* L, AssetSystem* assets, i32 shown_start, u32 free_slots) {
  constexpr u32 kViewSettle = 3, kSlotReserve = 6;
  if (!L) return 0;
  // Shifted by one so that 0 can stand for a browser that is not on screen.
  const u32 view = shown_start < 0 ? 0u : (u32)shown_start + 1;
  if (view != L->mat_thumb_view) {
    L->mat_thumb_view = view;
    // A new view restarts the count, so paging quickly through the biomes unloads nothing.
    L->mat_thumb_view_frames = 0;
  } else if (L->mat_thumb_view_frames < kViewSettle) {
    ++L->mat_thumb_view_frames;
  }
  if (!assets || L->mat_thumb_view_frames < kViewSettle || (view && free_slots >= kSlotReserve)) return 0;
  // With no view the range stays empty, so each loaded thumbnail qualifies for release.
  u32 first = 0, end = 0;
  if (view) tt_board_mat_group((u32)shown_start, &first, &end);
  u32 released = 0;
  for (u32 preset = 1; preset <= 11; ++preset) {
    // Thumbnails use the odd slots: preset 3 has slot 7.
    const u32 slot = preset * 2 + 1;
    if ((preset >= first && preset < end) || !tt_handle_valid(L->board_mat_assets[slot])) continue;
    asset_unload(assets, L->board_mat_assets[slot]);
    // Both entries are cleared so that neither keeps a handle to the unloaded asset.
    L->board_mat_assets[slot] = 0;
    L->board_mat_textures[slot] = 0;
    ++released;
  }
  if (released) LOG_INFO("tabletop", "board mats: % thumbnails let go (% texture slots free)", released, free_slots);
  return released;
}

i32 tt_board_mat_shown_start(EcsWorld* world, const TtMeshes* meshes) {
  const TableHudState* hud = world ? tt_table_hud_find(world) : nullptr;
  if (!hud || !meshes || !hud->table_settings_open || !meshes->mat_list_open || meshes->mat_rows_hidden) return -1;
  u32 first = 0, end = 0;
  tt_board_mat_group(meshes->mat_biome_start, &first, &end);
  return (i32)first;
}

void tt_board_mat_panel(TtUiKit* kit, const TtBoardMatRun* run, const InputSnapshot* in) {
  if (!kit || !kit->world || !run || !run->meshes) return;
  EcsWorld* w = kit->world;
  TtMeshes* meshes = run->meshes;
  TableHudState* hud = tt_table_hud(w);
  tt_hud_text(kit, "Board Mat", 12, 700, UIColor{210, 222, 230, 255});
  open_row(kit, 4);
  if (tt_ui_button(kit, in, ui_id("MatPlain"), "Plain", hud->mat_index == 0)) tt_board_set_mat(w, run->renderer, meshes, 0);
  if (tt_ui_button(kit, in, ui_id("MatVorel"), "VOREL", meshes->mat_list_open != 0))
    meshes->mat_list_open = meshes->mat_list_open ? 0u : 1u;
  if (tt_ui_button(kit, in, ui_id("MatCustom"), "Custom image...", hud->mat_index == kCustomMat))
    tt_table_intent(w)->pick_image = TT_IMAGE_BOARD_TILED;
  lay_close_element();
  if (meshes->mat_list_open) biome_browser(kit, run, in);
  if (hud->mat_index != 0) tile_scale_rows(kit, meshes, in);
}
