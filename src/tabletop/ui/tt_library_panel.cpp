// The asset library panel and its Built-in, Games and Saved tabs, and the search results.
#include "tabletop/ui/tt_library_panel.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <string_view>

#include "lib/base/base_format.h"
#include "tabletop/tt_asset_library.h"
#include "tabletop/tt_custom_assets.h"
#include "tabletop/tt_intents.h"
#include "tabletop/tt_piece_library.h"
#include "tabletop/tt_settings.h"
#include "tabletop/tt_table.h"
#include "tabletop/tt_terrain.h"
#include "tabletop/tt_tile_builder.h"
#include "tabletop/tt_zones.h"

namespace {

// The position in these two tables is the tab number that tt_spawn_panel branches on: 0 built-in
// pieces, 1 terrain pack, 2 builders, 3 classic games, 4 saved objects. Reordering one table means
// changing the other and that branch.
const char* const kTabIds[TT_LIBRARY_TABS] = {"SpawnTabBuiltin", "SpawnTabVorel", "SpawnTabBuilders", "SpawnTabClassics",
                                              "SpawnTabSaved"};
const char* const kTabLabels[TT_LIBRARY_TABS] = {"Built-in", "VOREL", "Builders", "Games", "Saved"};
const char* const kCardBacks[4] = {"Navy", "Crimson", "Emerald", "Obsidian"};
// Indexed by seat number, which the users below mask to 0..3.
const char* const kSeatNames[4] = {"South", "West", "North", "East"};
const char* const kSheetSizes[5] = {"Poker", "Bridge", "Tarot", "Mini", "Square"};
const char* const kSheetGrids[4] = {"2x2", "3x2", "5x2", "10x7"};
const char* const kFinishes[3] = {"Matte", "Gloss", "Foil"};
// The table has as many entries as the modulo 7 used for the biome choice; a new label needs both
// changed.
const char* const kBiomeLabels[7] = {"Desert", "Highlands", "8-Bit", "Forest", "Tundra", "Muddy", "Common"};

// Text copied into the UI frame (the layout measures it after the caller's buffers are gone).
void text(TtUiKit* kit, const char* s, u32 n, f32 size, u16 weight, UIColor color) {
  // An empty or null string adds no element at all, so it leaves no gap in the row around it.
  if (!s || !n) return;
  TtTextStyle st = {};
  st.size = tt_ui_text_size(kit, size);
  st.weight = weight;
  st.color = color;
  tt_ui_text(String{ui_frame_strdup(s, n), n}, &st);
}

// Measures the string, with null counted as length 0, and leaves the rest to the overload above.
void text(TtUiKit* kit, const char* s, f32 size, u16 weight, UIColor color) {
  text(kit, s, s ? (u32)strlen(s) : 0u, size, weight, color);
}

// A name kept in a fixed record, cut at its terminator or the record's end, copied into the frame.
const char* frame_name(const char* bytes, u32 capacity) {
  // The capacity bounds the scan, so a record filled to its last byte without a terminator is
  // still read correctly. The callers use the copy as an ordinary C string.
  u32 n = 0;
  while (n < capacity && bytes[n]) n++;
  return ui_frame_strdup(bytes, n);
}

// Leaves the element open: the caller adds the children and must close it with lay_close_element.
void open_row(TtUiKit* kit, UIElementId id, u16 gap, bool centred, i32 direction = LAY_LEFT_TO_RIGHT) {
  UIElementDesc d = {};
  d.id = id;
  d.width = UISizingAxis{0, 0, LAY_SIZING_GROW};
  d.child_gap = gap;
  d.layout_direction = direction;
  if (centred) d.child_alignment_y = LAY_ALIGN_Y_CENTER;
  lay_open_element();
  tt_ui_open(kit, &d);
}

// A row of buttons that goes on in a second line where the panel is too narrow for it.
void wrap_row(TtUiKit* kit, UIElementId id, u16 gap, bool centred) { open_row(kit, id, gap, centred, LAY_WRAP_ROW); }

// Takes the height in unscaled units and opens through tt_ui_open, unlike stand_in below, which
// takes pixels that are already scaled.
void spacer(TtUiKit* kit, f32 height) {
  UIElementDesc d = {};
  d.width = UISizingAxis{0, 0, LAY_SIZING_GROW};
  d.height = UISizingAxis{height, height, LAY_SIZING_FIXED};
  lay_open_element();
  tt_ui_open(kit, &d);
  lay_close_element();
}

// Drops the fraction of each colour channel and passes alpha through: 0.5 * 255 = 127.5 becomes
// 127.
UIColor rgba(f32 r, f32 g, f32 b, f32 a) { return UIColor{(f32)(i32)r, (f32)(i32)g, (f32)(i32)b, a}; }

void section_title(TtUiKit* kit, const char* s) { text(kit, s, 11, 700, UIColor{170, 184, 204, 255}); }

// Falls back to style 0 without a world or a settings resource, a resource index of 0 meaning not
// found. Only the lowest bit counts, so the result is fit to index a pair.
u32 visual_style(EcsWorld* world) {
  u32 index = world ? ecs_resource_find(world, "TtSettings") : 0;
  const TtSettings* s = index ? (const TtSettings*)ecs_resource_get(world, index) : nullptr;
  return s ? (s->visual_style & 1u) : 0u;
}

void header(TtUiKit* kit, TableIntent* intent, const TtUiTheme* theme, u32 style, const InputSnapshot* in) {
  UIElementDesc d = {};
  d.id = ui_id("SpawnHeader");
  d.width = UISizingAxis{0, 0, LAY_SIZING_GROW};
  d.child_gap = 6;
  d.child_alignment_y = LAY_ALIGN_Y_CENTER;
  d.layout_direction = LAY_LEFT_TO_RIGHT;
  lay_open_element();
  tt_ui_open(kit, &d);
  text(kit, "ASSET LIBRARY", 12, 700, theme->colors[20]);
  UIElementDesc grow = {};
  // An empty element that takes all the spare width pushes the three buttons after it to the right
  // edge.
  grow.width = UISizingAxis{0, 0, LAY_SIZING_GROW};
  grow.height = UISizingAxis{1, 1, LAY_SIZING_FIXED};
  lay_open_element();
  tt_ui_open(kit, &grow);
  lay_close_element();
  // Requests carry the style plus one, so asking for style 0 can be told from a field left at 0.
  // The same offset is used for most indices written to the intent in this code.
  if (tt_ui_button(kit, in, ui_id("SpawnStyleReal"), "Real", style == 0)) intent->visual_style = 1;
  if (tt_ui_button(kit, in, ui_id("SpawnStyleMod"), "Modern", style == 1)) intent->visual_style = 2;
  if (tt_ui_button(kit, in, ui_id("BtnSpawnClose"), "X", false)) intent->library_toggle = 1;
  lay_close_element();
}

void tab_rows(TtUiKit* kit, TableIntent* intent, u32 tab, const InputSnapshot* in) {
  // With 5 per row there is one row. With 3 there are two, starting at tabs 0 and 3, and the
  // second holds the remaining two tabs. Each row's id comes from its first tab.
  u32 per_row = tt_library_tabs_per_row(kit->access->window_width, kit->access->ui_scale);
  for (u32 first = 0; first < TT_LIBRARY_TABS; first += per_row) {
    open_row(kit, ui_idi("SpawnTabRow", first), 4, true);
    for (u32 t = first; t < first + per_row && t < TT_LIBRARY_TABS; t++)
      if (tt_ui_button(kit, in, ui_id(kTabIds[t]), kTabLabels[t], t == tab)) intent->library_tab = t + 1;
    lay_close_element();
  }
}

// Everything search_hit needs besides the hit, packed behind its single `user` pointer.
struct SearchDraw {
  TtUiKit* kit;
  const TtLibraryRun* run;
  TableIntent* intent;
  u32 style;
  const InputSnapshot* input;
};

// Draws one hit with the widget of its kind and turns a click into a request. Each kind has its
// own intent field, and h->index counts within that kind, not within the result list.
void search_hit(const TtLibraryHit* h, void* user) {
  SearchDraw* s = (SearchDraw*)user;
  TtUiKit* kit = s->kit;
  const InputSnapshot* in = s->input;
  switch (h->kind) {
    case TT_LIBRARY_HIT_BUILTIN:
      // The element id must stay the one id_of in tt_spawn_search computes for this kind;
      // otherwise the focus tests there would look for an element that does not exist.
      if (tt_spawn_thumb(kit, s->run->meshes, s->style, in, ui_idi("FindBuiltin", h->index), h->index,
                         tt_library_item_name(h->index)))
        s->intent->spawn_library_item = h->index + 1;
      break;
    case TT_LIBRARY_HIT_VOREL:
      // The card takes its id from the item's index as "VrlItem", the same as in the terrain tab.
      // That does not clash, because results replace the tab's contents while a query is present.
      if (tt_vorel_item_card(kit, in, &s->run->vorel->items[h->index], h->index))
        s->intent->terrain_item_place = h->index + 1;
      break;
    case TT_LIBRARY_HIT_CLASSIC:
      if (tt_ui_button(kit, in, ui_idi("FindClassic", h->index), tt_library_classic_name(h->index), false))
        s->intent->classic_load = h->index + 1;
      break;
    case TT_LIBRARY_HIT_SAVED: {
      // The index refers to the same name table that tt_spawn_search gave the search as a source.
      const String64Bytes* n = &s->run->store->saved_object_names[h->index];
      if (tt_ui_button(kit, in, ui_idi("FindSaved", h->index), frame_name(n->value, sizeof(n->value)), false))
        s->intent->spawn_saved_object = h->index + 1;
      break;
    }
  }
}

// A bounded list over the caller's storage; it does not own `items`.
struct HitList {
  TtLibraryHit* items;
  u32 count, capacity;
};

void collect_hit(const TtLibraryHit* h, void* user) {
  HitList* l = (HitList*)user;
  // Hits beyond the capacity are dropped without notice, so the array has to be sized for the
  // largest possible result.
  if (l->count < l->capacity) l->items[l->count++] = *h;
}

// An empty element of `height` window pixels (already scaled) across the body.
void stand_in(f32 height) {
  UIElementDesc d = {};
  d.width = UISizingAxis{0, 0, LAY_SIZING_GROW};
  d.height = UISizingAxis{height, height, LAY_SIZING_FIXED};
  lay_open_element();
  // Configured directly instead of through tt_ui_open, because the height already contains the
  // interface scale and must not be scaled a second time.
  ui_configure(&d);
  lay_close_element();
}

// The zone row's text: "Lay", "Rnd" or the owner's seat name, then the full size in centimetres.
void zone_row_text(TtUiKit* kit, const TableZone* z, const TtUiTheme* theme) {
  const char* kind = z->kind == TT_ZONE_LAYOUT ? "Lay" : (z->kind == TT_ZONE_RANDOMIZER ? "Rnd" : kSeatNames[z->seat & 3]);
  // The zone keeps half extents in metres, so times 200 gives the full size in centimetres: a half
  // width of 0.15 is shown as 30.
  char line[64];
  u32 n = format_textf(line, sizeof(line), "% %x%", kind, (i32)lroundf(z->half[0] * 200.0f),
                       (i32)lroundf(z->half[1] * 200.0f));
  // When the reported length does not fit the buffer, the text actually in the buffer is measured
  // instead, so no read goes past its end.
  text(kit, line, n < sizeof(line) ? n : (u32)strlen(line), 11, 600, theme->colors[17]);
}

}  // namespace

// The whole struct is cleared before the search field is set up. In the other order the clearing
// would wipe the field's fresh state.
void tt_library_panel_init(TtLibraryPanel* panel, Allocator* allocator) {
  memset(panel, 0, sizeof(*panel));
  ui_text_field_init(&panel->search, allocator, 256);
}

// Estimates the panel's width as 0.405 of the window in unscaled units and asks for 330 to fit all
// five tabs. A 1920 wide window at scale 1 gives 777.6, so 5; 1280 at scale 2 gives 259.2, so 3. A
// scale of zero or less counts as 1.
u32 tt_library_tabs_per_row(f32 window_width, f32 ui_scale) {
  f32 scale = ui_scale > 0 ? ui_scale : 1.0f;
  return 0.405f * window_width / scale >= 330.0f ? 5u : 3u;
}

// Returns 0 for no image, which includes missing meshes, an entry out of range and a handle whose
// upper 32 bits are zero.
u64 tt_library_thumbnail(const TtMeshes* meshes, u32 style, u32 entry) {
  if (!meshes || entry >= TT_STYLE_THUMBS) return 0;
  // Tries the wanted style first and then the other one: style 1 looks in set 1, then in set 0.
  for (u32 k = 0; k < 2; k++) {
    const TtModelSet* set = &meshes->model_sets[(style + k) & 1];
    // The first set marked as uploaded settles the answer. If its handle counts as none, the
    // result is 0 and the other style is not tried.
    if (set->thumb_uploaded[entry]) return (set->thumb_textures[entry] >> 32) ? set->thumb_textures[entry] : 0;
  }
  return 0;
}

// Draws the chip and returns whether it was clicked; changing the seat choice is left to the
// caller. The name and the colour use the seat modulo 4.
u32 tt_spawn_seat_chip(TtUiKit* kit, const InputSnapshot* input, u32 seat, bool active) {
  f32 c[3];
  tt_seat_color(c, kit->world, seat & 3);
  UIElementDesc d = {};
  d.id = ui_idi("SpawnSeat", seat);
  d.height = UISizingAxis{22, 22, LAY_SIZING_FIXED};
  d.padding_left = d.padding_right = 6;
  d.child_gap = 4;
  d.child_alignment_y = LAY_ALIGN_Y_CENTER;
  d.layout_direction = LAY_LEFT_TO_RIGHT;
  d.corner_radius = UICornerRadii{5, 5, 5, 5};
  if (active) {
    // The background uses the seat colour at 120 of 255, a dark version that the light name stands
    // out from, while the border and the dot have it at full strength.
    d.background_color = rgba(c[0] * 120, c[1] * 120, c[2] * 120, 240);
    d.border_color = rgba(c[0] * 255, c[1] * 255, c[2] * 255, 255);
    d.border_left = d.border_right = d.border_top = d.border_bottom = 2;
  } else {
    d.background_color = UIColor{38, 43, 52, 225};
    d.border_color = UIColor{255, 255, 255, 28};
    d.border_left = d.border_right = d.border_top = d.border_bottom = 1;
  }
  lay_open_element();
  tt_ui_open(kit, &d);
  // Has to follow the opening of the chip and precede its dot, so that the chip is the element
  // being asked about.
  TtUiInteract hit = tt_ui_interact(kit, input);
  UIElementDesc dot = {};
  dot.id = ui_idi("SpawnSeatDot", seat);
  dot.width = dot.height = UISizingAxis{7, 7, LAY_SIZING_FIXED};
  dot.corner_radius = UICornerRadii{4, 4, 4, 4};
  dot.background_color = rgba(c[0] * 255, c[1] * 255, c[2] * 255, 255);
  lay_open_element();
  tt_ui_open(kit, &dot);
  lay_close_element();
  text(kit, kSeatNames[seat & 3], 11, 600, UIColor{244, 246, 250, 255});
  lay_close_element();
  return hit.clicked;
}

u32 tt_spawn_thumb(TtUiKit* kit, const TtMeshes* meshes, u32 style, const InputSnapshot* input, UIElementId id,
                   u32 entry, const char* label) {
  TtUiTheme t;
  tt_ui_theme_make(&t, style);
  // Asked by id before the tile is opened, because the answer picks the background that goes into
  // its description. A tile with id 0 does not light up.
  bool hovered = id.id && lay_pointer_over(id);
  UIElementDesc d = {};
  d.id = id;
  d.width = UISizingAxis{0, 0, LAY_SIZING_GROW};
  // tt_spawn_search reckons with this height of 84 to place tiles it does not draw. Change both
  // together, or the skipped stretches get the wrong size.
  d.height = UISizingAxis{84, 84, LAY_SIZING_FIXED};
  d.padding_left = d.padding_right = 5;
  d.padding_top = 6, d.padding_bottom = 5;
  d.child_gap = 4;
  d.child_alignment_x = LAY_ALIGN_X_CENTER;
  d.child_alignment_y = LAY_ALIGN_Y_CENTER;
  d.layout_direction = LAY_TOP_TO_BOTTOM;
  d.background_color = t.colors[hovered ? 5 : 4];
  d.border_color = t.colors[6];
  d.border_left = d.border_right = d.border_top = d.border_bottom = 1;
  d.corner_radius = UICornerRadii{t.radius_medium, t.radius_medium, t.radius_medium, t.radius_medium};
  lay_open_element();
  tt_ui_open(kit, &d);
  TtUiInteract hit = tt_ui_interact(kit, input);
  UIElementDesc well = {};
  // The inner ids come from the entry alone, so one entry may be drawn only once per frame. This
  // holds because search results and the category list are never shown together.
  well.id = ui_idi("SpawnThumbWell", entry);
  well.width = well.height = UISizingAxis{52, 52, LAY_SIZING_FIXED};
  well.child_alignment_x = LAY_ALIGN_X_CENTER;
  well.child_alignment_y = LAY_ALIGN_Y_CENTER;
  well.background_color = t.colors[8];
  well.corner_radius = UICornerRadii{7, 7, 7, 7};
  well.border_color = t.colors[23];
  well.border_left = well.border_right = well.border_top = well.border_bottom = 1;
  lay_open_element();
  tt_ui_open(kit, &well);
  u64 image = tt_library_thumbnail(meshes, style, entry);
  // Without an image the empty well stays, so tiles keep their shape and their label while a
  // thumbnail is not there.
  if (image) {
    UIElementDesc img = {};
    img.id = ui_idi("SpawnThumbImg", entry);
    img.width = img.height = UISizingAxis{46, 46, LAY_SIZING_FIXED};
    // The field is a pointer by type but carries the texture handle itself; it must not be
    // dereferenced.
    img.image_data = (void*)(uintptr_t)image;
    lay_open_element();
    tt_ui_open(kit, &img);
    lay_close_element();
  }
  lay_close_element();
  text(kit, label, 11, 600, t.colors[hovered ? 20 : 17]);
  lay_close_element();
  return hit.clicked;
}

void tt_spawn_categories(TtUiKit* kit, const TtLibraryRun* run, TableIntent* intent, const TtUiTheme* theme, u32 style,
                         const InputSnapshot* input) {
  const TableHudState* hud = tt_table_hud(kit->world);
  // Both counters run on through the entire list, not per category, so header and row ids stay
  // unique within the frame.
  u32 category = 0, row = 0;
  // The loop has no increment of its own; the rows below advance `e`. They take at least one entry
  // each time, since entry `e` matches its own category, so the loop ends. Entries of a category
  // must lie next to each other in the catalogue, or its header would appear twice.
  for (u32 e = 0; e < TT_LIBRARY_ITEM_COUNT;) {
    const char* name = tt_library_item_category(e);
    UIElementDesc h = {};
    h.id = ui_idi("SpawnCatHdr", category++);
    h.width = UISizingAxis{0, 0, LAY_SIZING_GROW};
    h.padding_top = 3, h.padding_bottom = 1;
    h.child_gap = 8;
    h.child_alignment_y = LAY_ALIGN_Y_CENTER;
    h.layout_direction = LAY_LEFT_TO_RIGHT;
    lay_open_element();
    tt_ui_open(kit, &h);
    text(kit, name, 11, 700, theme->colors[20]);
    UIElementDesc rule = {};
    rule.width = UISizingAxis{0, 0, LAY_SIZING_GROW};
    rule.height = UISizingAxis{1, 1, LAY_SIZING_FIXED};
    rule.background_color = theme->colors[23];
    lay_open_element();
    tt_ui_open(kit, &rule);
    lay_close_element();
    lay_close_element();
    // The seat chips and the card backs hang on the exact category names, so renaming either
    // category in the catalogue makes its row of choices disappear.
    if (strcmp(name, "Pieces") == 0) {
      wrap_row(kit, ui_id("SpawnSeatRow"), 4, false);
      for (u32 s = 0; s < 4; s++)
        if (tt_spawn_seat_chip(kit, input, s, s == hud->seat_choice)) intent->hud_seat_choice = s + 1;
      lay_close_element();
    } else if (strcmp(name, "Cards") == 0) {
      wrap_row(kit, ui_id("SpawnBackRow"), 4, false);
      // Unlike the seat, which is requested through the intent, the card back is written straight
      // into the HUD state. It is fetched again because `hud` is const here.
      for (u32 k = 0; k < 4; k++)
        if (tt_ui_button(kit, input, ui_idi("SpawnBack", k), kCardBacks[k], k == hud->deck_back_choice))
          tt_table_hud(kit->world)->deck_back_choice = k;
      lay_close_element();
    }
    while (e < TT_LIBRARY_ITEM_COUNT && strcmp(tt_library_item_category(e), name) == 0) {
      open_row(kit, ui_idi("SpawnRow", row++), 6, false);
      u32 cells = 0;
      // `cells` and `e` advance together until three tiles are placed, the category changes or the
      // catalogue ends.
      for (; cells < 3 && e < TT_LIBRARY_ITEM_COUNT && strcmp(tt_library_item_category(e), name) == 0; cells++, e++)
        if (tt_spawn_thumb(kit, run->meshes, style, input, ui_idi("SpawnItem", e), e, tt_library_item_name(e)))
          intent->spawn_library_item = e + 1;
      // Fills the last row up to three cells so its tiles keep a third of the width. Seven items
      // make rows of 3, 3 and 1, the last with two spacers.
      for (; cells < 3; cells++) spacer(kit, 1);
      lay_close_element();
    }
  }
}

void tt_spawn_tools_rows(TtUiKit* kit, TableIntent* intent, const TtUiTheme* theme, const InputSnapshot* input) {
  wrap_row(kit, ui_id("SpawnToolsRow"), 5, false);
  if (tt_ui_button(kit, input, ui_id("BtnAddLayoutZone"), "+ Layout", false)) intent->zone_add = 2;
  if (tt_ui_button(kit, input, ui_id("BtnAddRandZone"), "+ Random", false)) intent->zone_add = 3;
  if (tt_ui_button(kit, input, ui_id("BtnRandZones"), "Rand (R)", false)) intent->zones_randomize = 1;
  lay_close_element();
  wrap_row(kit, ui_id("SpawnToolsRow2"), 5, false);
  if (tt_ui_button(kit, input, ui_id("BtnMenuScores"), "Scores", false)) intent->scores_toggle = 1;
  if (tt_ui_button(kit, input, ui_id("BtnMenuPicker"), "Picker", false)) intent->picker_toggle = 1;
  lay_close_element();
  const TableZones* zones = tt_table_zones(kit->world);
  // Clamped to the array's size, so a larger stored count cannot lead the loop out of it.
  u32 count = zones->zone_count < TT_ZONE_MAX ? zones->zone_count : (u32)TT_ZONE_MAX;
  for (u32 i = 0; i < count; i++) {
    const TableZone* z = &zones->zones[i];
    // Hand zones get no row, but `i` still counts them. It is the index in the zone table, which
    // the element ids and the requests below rely on.
    if (z->kind == TT_ZONE_HAND) continue;
    wrap_row(kit, ui_idi("ZoneRow", i), 3, true);
    zone_row_text(kit, z, theme);
    // Sends the zone with the growth of its width and depth. "Sort" sends 0, 0, an edit that
    // leaves the size alone. The zone index goes out without the usual plus one, here and in
    // zone_remove.
    auto edit = [&](f32 dw, f32 dd) { intent->zone_edit = (i32)i, intent->zone_grow_x = dw, intent->zone_grow_z = dd; };
    if (z->kind == TT_ZONE_LAYOUT && tt_ui_button(kit, input, ui_idi("ZoneArrange", i), "Sort", false)) edit(0, 0);
    if (z->kind == TT_ZONE_RANDOMIZER && tt_ui_button(kit, input, ui_idi("ZoneRandBtn", i), "Roll", false))
      intent->zones_randomize = 1;
    if (tt_ui_button(kit, input, ui_idi("ZoneWDown", i), "W-", false)) edit(-0.04f, 0);
    if (tt_ui_button(kit, input, ui_idi("ZoneWUp", i), "W+", false)) edit(0.04f, 0);
    if (tt_ui_button(kit, input, ui_idi("ZoneDDown", i), "D-", false)) edit(0, -0.04f);
    if (tt_ui_button(kit, input, ui_idi("ZoneDUp", i), "D+", false)) edit(0, 0.04f);
    if (tt_ui_button(kit, input, ui_idi("ZoneDel", i), "X", false)) intent->zone_remove = (i32)i;
    lay_close_element();
  }
}

u32 tt_classic_buttons(TtUiKit* kit, TableIntent* intent, const InputSnapshot* input) {
  section_title(kit, "Classic Games (.ttgame Bundles)");
  u32 clicked = 0;
  for (u32 k = 0; k < TT_CLASSIC_GAME_COUNT; k++) {
    clicked = tt_ui_button(kit, input, ui_idi("BtnClassic", k), tt_library_classic_name(k), false);
    // Carries the game's index plus one, as in the search results, so both ways lead to the same
    // request.
    if (clicked) intent->classic_load = k + 1;
  }
  return clicked;
}

void tt_package_rows(TtUiKit* kit, const TtAssetStore* store, TableIntent* intent, const InputSnapshot* input) {
  section_title(kit, "Table Package (.ttgame) & Saved Objects (.ttobj)");
  wrap_row(kit, ui_id("PkgRow"), 5, false);
  if (tt_ui_button(kit, input, ui_id("BtnExportGame"), "Export .ttgame", true)) intent->export_table = 1;
  if (tt_ui_button(kit, input, ui_id("BtnImportGame"), "Import .ttgame", false)) intent->import_export = 1;
  lay_close_element();
  wrap_row(kit, ui_id("SavedObjActRow"), 5, false);
  if (tt_ui_button(kit, input, ui_id("BtnSaveObj"), "Save Selection (.ttobj)", true)) intent->save_object = 1;
  if (tt_ui_button(kit, input, ui_id("BtnWatchMod"), "Watch .ttmod", false)) intent->mod_workspace_open = 1;
  lay_close_element();
  // A missing store counts as empty. The limit of 32 is the one tt_spawn_search uses for saved
  // names, and its hit array is sized by it, so the two belong together.
  u32 count = store ? (store->saved_object_count < 32 ? store->saved_object_count : 32u) : 0u;
  for (u32 i = 0; i < count; i++) {
    const String64Bytes* n = &store->saved_object_names[i];
    if (tt_ui_button(kit, input, ui_idi("SavedObj", i), frame_name(n->value, sizeof(n->value)), false))
      intent->spawn_saved_object = i + 1;
  }
  if (!count)
    text(kit, "Select pieces (Shift+drag) or hover one, then click Save Selection.", 11, 400, UIColor{152, 166, 186, 255});
}

void tt_card_sheet_slicer(TtUiKit* kit, const TableHudState* hud, TableIntent* intent, const InputSnapshot* input) {
  section_title(kit, "Custom Card Sheet Slicer");
  wrap_row(kit, ui_id("BldSizeRow"), 4, false);
  // Clicks here do not touch the HUD state. They send the index plus one, and the highlight moves
  // once `hud` holds the new choice.
  for (u32 k = 0; k < 5; k++)
    if (tt_ui_button(kit, input, ui_idi("BldSize", k), kSheetSizes[k], hud->sheet_preset == k)) intent->sheet_preset = k + 1;
  lay_close_element();
  wrap_row(kit, ui_id("BldGridRow"), 4, false);
  for (u32 k = 0; k < 4; k++)
    if (tt_ui_button(kit, input, ui_idi("BldGrid", k), kSheetGrids[k], (hud->sheet_grid & 3u) == k)) intent->sheet_grid = k + 1;
  // The label names the present mode, and a click asks for a toggle instead of naming the mode
  // wanted. The landscape button below works the same way.
  bool per_card = hud->sheet_flag != 0;
  if (tt_ui_button(kit, input, ui_id("BtnBldBackMode"), per_card ? "Per-Card Back" : "Shared Back", per_card))
    intent->sheet_flag_toggle = 1;
  lay_close_element();
  wrap_row(kit, ui_id("BldFinishRow"), 4, false);
  for (u32 k = 0; k < 3; k++)
    if (tt_ui_button(kit, input, ui_idi("BldFinish", k), kFinishes[k], hud->sheet_finish % 3 == k)) intent->sheet_finish = k + 1;
  bool landscape = hud->sheet_landscape != 0;
  if (tt_ui_button(kit, input, ui_id("BtnBldLandscape"), landscape ? "Landscape" : "Portrait", landscape))
    intent->sheet_landscape_toggle = 1;
  lay_close_element();
  wrap_row(kit, ui_id("BldCardActRow"), 5, false);
  if (tt_ui_button(kit, input, ui_id("BtnSampleCards"), "Build Sample Deck", true)) intent->build_sample_deck = 1;
  // The number tells what the picked image is for: 1 card sheet, 2 token, 3 standee, 4 board, and
  // 5 for the tile builder. They share one field, so each use needs its own number.
  if (tt_ui_button(kit, input, ui_id("BtnPickSheet"), "Pick Sheet PNG", false)) intent->pick_image = 1;
  lay_close_element();
  section_title(kit, "Custom Token, Standee & Board");
  wrap_row(kit, ui_id("BldTokRow"), 5, false);
  if (tt_ui_button(kit, input, ui_id("BtnSampleToken"), "Sample Token", false)) intent->build_token = 1;
  if (tt_ui_button(kit, input, ui_id("BtnPickToken"), "Token PNG", false)) intent->pick_image = 2;
  lay_close_element();
  wrap_row(kit, ui_id("BldStdRow"), 5, false);
  if (tt_ui_button(kit, input, ui_id("BtnSampleStandee"), "Sample Standee", false)) intent->build_standee = 1;
  if (tt_ui_button(kit, input, ui_id("BtnPickStandee"), "Standee PNG", false)) intent->pick_image = 3;
  lay_close_element();
  wrap_row(kit, ui_id("BldBrdRow"), 5, false);
  if (tt_ui_button(kit, input, ui_id("BtnSampleBoard"), "Sample Board", false)) intent->build_battlemap = 1;
  if (tt_ui_button(kit, input, ui_id("BtnPickBoard"), "Board PNG", false)) intent->pick_image = 4;
  if (tt_ui_button(kit, input, ui_id("BtnClearBoard"), "Reset", false)) intent->board_restore = 1;
  lay_close_element();
  text(kit, "Hold Alt over a face-up card to read it.", 11, 400, UIColor{152, 166, 186, 255});
}

u32 tt_vorel_item_card(TtUiKit* kit, const InputSnapshot* input, const TtVorelItem* item, u32 index) {
  UIElementDesc d = {};
  d.id = ui_idi("VrlItem", index);
  d.width = UISizingAxis{0, 0, LAY_SIZING_GROW};
  // tt_spawn_search counts on 46 for cards it leaves out, so a new height has to be entered there
  // as well.
  d.height = UISizingAxis{46, 46, LAY_SIZING_FIXED};
  d.padding_left = 5, d.padding_right = 6, d.padding_top = 4, d.padding_bottom = 4;
  d.child_gap = 7;
  d.child_alignment_y = LAY_ALIGN_Y_CENTER;
  d.layout_direction = LAY_LEFT_TO_RIGHT;
  d.background_color = UIColor{32, 37, 47, 232};
  d.corner_radius = UICornerRadii{6, 6, 6, 6};
  d.border_color = UIColor{255, 255, 255, 26};
  d.border_left = d.border_right = d.border_top = d.border_bottom = 1;
  lay_open_element();
  tt_ui_open(kit, &d);
  TtUiInteract hit = tt_ui_interact(kit, input);
  // Needs both the ready flag and a handle with a non-zero upper half. Otherwise no image element
  // is made and the text begins at the card's left padding.
  if (item->thumbnail_ready && (item->thumbnail_texture >> 32)) {
    UIElementDesc img = {};
    img.id = ui_idi("VrlThumb", index);
    img.width = img.height = UISizingAxis{38, 38, LAY_SIZING_FIXED};
    img.corner_radius = UICornerRadii{4, 4, 4, 4};
    img.image_data = (void*)(uintptr_t)item->thumbnail_texture;
    lay_open_element();
    tt_ui_open(kit, &img);
    lay_close_element();
  }
  UIElementDesc info = {};
  info.id = ui_idi("VrlInfo", index);
  info.width = UISizingAxis{0, 0, LAY_SIZING_GROW};
  info.child_gap = 2;
  info.layout_direction = LAY_TOP_TO_BOTTOM;
  lay_open_element();
  tt_ui_open(kit, &info);
  const char* name = frame_name(item->name.value, sizeof(item->name.value));
  text(kit, name, 11, 600, UIColor{240, 244, 250, 255});
  // Class 1 is the half height, class 2 a tree, and any other value reads as full height. The
  // escaped bytes are the UTF-8 form of a middle dot.
  const char* height = item->place_class == 1 ? "Half \xc2\xb7 6.3mm" : (item->place_class == 2 ? "Tree" : "Full \xc2\xb7 12.6mm");
  char line[128];
  const char* biome = tt_vorel_biome_name(item->biome);
  // A biome without a name leaves the first part empty, and snprintf cuts a line too long for the
  // buffer.
  snprintf(line, sizeof(line), "%s \xc2\xb7 %s", biome ? biome : "", height);
  text(kit, line, 10, 400, UIColor{152, 166, 186, 255});
  lay_close_element();
  lay_close_element();
  return hit.clicked;
}

void tt_vorel_catalog_rows(TtUiKit* kit, const TableHudState* hud, TtVorelBundle* vorel, TableIntent* intent,
                           const TtUiTheme* theme, const InputSnapshot* input) {
  if (tt_ui_button(kit, input, ui_id("BtnLoadVorelDemo"), "Load VOREL demo", true)) intent->terrain_demo_load = 1;
  // Brings a stored value past the last biome back into the table, so one button is highlighted
  // and the list below has a valid filter.
  u32 biome = hud->terrain_biome % 7;
  for (u32 r = 0; r < 2; r++) {
    wrap_row(kit, ui_idi("VrlBiomeRow", r), 4, false);
    // The first row covers biomes 0 to 3 and the second 4 to 6.
    for (u32 b = r * 4; b < (r ? 7u : 4u); b++)
      if (tt_ui_button(kit, input, ui_idi("VrlBiome", b), kBiomeLabels[b], b == biome)) intent->terrain_biome = b + 1;
    lay_close_element();
  }
  // Failure is tested before readiness, and each of the two branches returns. What is left,
  // including a null bundle, falls through to the loading text.
  if (vorel && vorel->failed) {
    std::string_view reason = vorel->fail_reason ? vorel->fail_reason : "";
    char line[320];
    // The reason is printed by its explicit length, because a string_view need not end in a
    // terminator. A null reason has become an empty view, so only the fixed part shows.
    snprintf(line, sizeof(line), "VOREL Terrain failed to load: %.*s", (int)reason.size(), reason.data());
    text(kit, line, 12, 400, UIColor{255, 188, 160, 255});
    // Acts on the bundle at once instead of going through the intent, which is why this function
    // takes it as non-const.
    if (tt_ui_button(kit, input, ui_id("RetryVorelCatalog"), "Retry", true)) tt_vorel_bundle_retry(vorel);
    return;
  }
  if (vorel && vorel->ready) {
    UIElementDesc list = {};
    list.id = ui_id("VrlItemList");
    list.width = UISizingAxis{0, 0, LAY_SIZING_GROW};
    list.child_gap = 4;
    list.layout_direction = LAY_TOP_TO_BOTTOM;
    lay_open_element();
    tt_ui_open(kit, &list);
    // The clamp keeps the loop inside the item array. `j` remains the index in the pack although
    // other biomes are passed over, so the request names the right item.
    u32 n = vorel->item_count < TT_VOREL_MAX_ITEMS ? vorel->item_count : (u32)TT_VOREL_MAX_ITEMS;
    for (u32 j = 0; j < n; j++)
      if (vorel->items[j].biome == biome && tt_vorel_item_card(kit, input, &vorel->items[j], j))
        intent->terrain_item_place = j + 1;
    lay_close_element();
    return;
  }
  text(kit, "Loading VOREL Terrain catalog...", 12, 400, theme->colors[18]);
}

namespace {

// Opens a row that does not ask to grow, unlike open_row, and leaves it open for the caller to
// close.
void tile_row(TtUiKit* kit, const char* id) {
  UIElementDesc d = {};
  d.id = ui_id(id);
  d.child_gap = 3;
  d.layout_direction = LAY_LEFT_TO_RIGHT;
  lay_open_element();
  tt_ui_open(kit, &d);
}

// A label kept in the UI frame: the layout reads it after the caller returns.
const char* frame_label(const char* pattern, i32 value) {
  // The pattern must hold exactly one integer conversion, such as "Scale %d percent"; a literal
  // percent sign would have to be doubled.
  char text[64];
  snprintf(text, sizeof(text), pattern, value);
  return ui_frame_strdup(text, strlen(text));
}

// The top projection's mapping, detail and offset rows.
void tile_projection_rows(TtUiKit* kit, TtTileBuilder* tile, const InputSnapshot* input) {
  // Every button here shows the present value and steps to the next, wrapping at the end, directly
  // in the tile's state. The label was formatted before the click took effect, so the new value is
  // seen in the next frame.
  static const char* const fits[3] = {"Fit", "Fill", "Tile"};
  tile_row(kit, "TileMapping");
  if (tt_ui_button(kit, input, ui_id("TileFit"), fits[tile->mapping % 3], false)) tile->mapping = (tile->mapping + 1) % 3;
  // Six steps of 60 degrees: 2 shows 120, and 5 shows 300 and then wraps to 0.
  if (tt_ui_button(kit, input, ui_id("TileRotation"), frame_label("Rotation %d degrees", (i32)(tile->rotation % 6) * 60), false))
    tile->rotation = (tile->rotation + 1) % 6;
  lay_close_element();
  tile_row(kit, "TileDetail");
  // Five steps from 0 to 4 shown as 0, 25, 50, 75 and 100 percent.
  if (tt_ui_button(kit, input, ui_id("TileRelief"), frame_label("Relief %d percent", (i32)(tile->relief % 5) * 25), false))
    tile->relief = (tile->relief + 1) % 5;
  // Runs from -2 to 4, shown as 100 + 25 * scale: -2 is 50 percent, 0 is 100 and 4 is 200, after
  // which it returns to -2.
  if (tt_ui_button(kit, input, ui_id("TileScale"), frame_label("Scale %d percent", 100 + 25 * tile->scale), false))
    tile->scale = tile->scale < 4 ? tile->scale + 1 : -2;
  lay_close_element();
  tile_row(kit, "TileOffsets");
  // Counts in eighths from -4 to 4, nine positions in all, and goes back to -4 after 4. The
  // vertical offset below follows the same cycle with its test written the other way round.
  if (tt_ui_button(kit, input, ui_id("TileOffsetX"), frame_label("Horizontal offset %d/8", tile->offset_x), false))
    tile->offset_x = tile->offset_x < 4 ? tile->offset_x + 1 : -4;
  if (tt_ui_button(kit, input, ui_id("TileOffsetZ"), frame_label("Vertical offset %d/8", tile->offset_z), false))
    tile->offset_z = tile->offset_z > 3 ? -4 : tile->offset_z + 1;
  lay_close_element();
}

}  // namespace

// Edits the tile in place. Creating and exporting are left as numbers in tile->request, and only
// the image choice goes through the intent.
u32 tt_tile_builder_panel(TtUiKit* kit, f32 dt, TtTileBuilder* tile, TableIntent* intent, const InputSnapshot* input) {
  tile_row(kit, "TileBases");
  for (u32 k = 0; k < TT_TILE_BASES; k++)
    if (tt_ui_button(kit, input, ui_idi("TileBase", k), tt_tile_base_name(k), tile->base == k)) tile->base = k;
  lay_close_element();
  if (tt_ui_button(kit, input, ui_id("TileImage"), "Choose image", false)) intent->pick_image = 5;
  WuiTextFieldStyle style = {};
  style.placeholder = lay_string("Tile name");
  style.font_size = 13;
  style.height = 26;
  style.background = UIColor{35, 40, 52, 255};
  style.text_color = UIColor{245, 245, 245, 255};
  style.placeholder_color = UIColor{170, 180, 194, 255};
  style.caret_color = UIColor{255, 255, 255, 255};
  WuiTextFieldResult r = {};
  // The typed name lives in tile->name_field across frames; the result struct is filled but not
  // needed here.
  wui_text_field(&r, kit->ui, input, dt, &tile->name_field, ui_id("TileName").id, &style);
  // The preview needs both a chosen image and a handle with a non-zero upper half, so nothing is
  // drawn while either is absent.
  if (tile->image && (tile->preview >> 32)) {
    UIElementDesc img = {};
    img.id = ui_id("TilePreview");
    img.width = img.height = UISizingAxis{72, 72, LAY_SIZING_FIXED};
    img.image_data = (void*)(uintptr_t)tile->preview;
    lay_open_element();
    tt_ui_open(kit, &img);
    lay_close_element();
  }
  // Any mode other than 1 counts as top projection. The switch is made at once, so the rows below
  // already belong to the new mode in the frame of the click.
  if (tt_ui_button(kit, input, ui_id("TileMode"), tile->uv_mode == 1 ? "UV texture" : "Top projection", false))
    tile->uv_mode = tile->uv_mode == 1 ? 0u : 1u;
  // The projection controls and the template export exclude each other, so only the ones that
  // apply to the current mode are on screen.
  if (tile->uv_mode != 1) tile_projection_rows(kit, tile, input);
  else if (tt_ui_button(kit, input, ui_id("TileTemplate"), "Export UV template", false)) tile->request = 2;
  if (tt_ui_button(kit, input, ui_id("TileBiome"), tt_tile_biome_name(tile->biome % 7), false))
    tile->biome = (tile->biome + 1) % 7;
  u32 create = tt_ui_button(kit, input, ui_id("TileCreate"), "Create", true);
  // Comes after the template button, so if both were set in one frame, creating would win.
  if (create) tile->request = 1;
  return create;
}

void tt_spawn_search(TtUiKit* kit, const TtLibraryRun* run, String query, TableIntent* intent, const TtUiTheme* theme,
                     u32 style, const InputSnapshot* input, const TtLibraryView* view) {
  TtLibrarySearchSources sources = {};
  sources.vorel = run->vorel;
  if (run->store) {
    sources.saved_names = run->store->saved_object_names;
    // Clamped to the 32 saved names that max_hits below allows for.
    sources.saved_count = run->store->saved_object_count < 32 ? run->store->saved_object_count : 32u;
  }
  SearchDraw draw = {kit, run, intent, style, input};
  // Every match fits: the catalogue, the pack's items, the classic games and 32 saved objects.
  constexpr u32 max_hits = (u32)TT_LIBRARY_ITEM_COUNT + (u32)TT_VOREL_MAX_ITEMS + (u32)TT_CLASSIC_GAME_COUNT + 32u;
  TtLibraryHit hits[max_hits];
  // The hits are gathered before any is drawn, because the rule for leaving one out needs the id
  // of the hit after it and whether it is the last.
  HitList list = {hits, 0, max_hits};
  u32 total = tt_library_search(query, &sources, collect_hit, &list);
  if (total == 0) {
    text(kit, "No matches. Try another name.", 13, 400, theme->colors[18]);
    return;
  }
  // The tiles and cards have fixed heights, so where each lies in the body is known before the
  // layout: those out of the body's view by more than a view's height (and not next to the
  // keyboard focus, nor first or last, where Tab and Shift+Tab come in) are left undeclared and
  // stand as one empty element of their height, kept in the focus order. The buttons that follow
  // them (classic games, saved objects) are few and always declared.
  const f32 s = kit->access ? kit->access->ui_scale : 1.0f;
  // Rounded to whole pixels, half away from zero: a gap of 6 at scale 1.25 is 7.5 and becomes 8.
  // Without a view the placement values are all 0 and nothing is left out.
  const f32 gap = view ? (f32)lroundf(view->child_gap * s) : 0.0f;
  const f32 margin = view ? view->height : 0.0f;
  // The band reaches one view height past the view on each side. A view at 1000 with a height of
  // 464 declares whatever touches 536 to 1928.
  const f32 lo = view ? view->top - margin : 0.0f, hi = view ? view->top + view->height + margin : 0.0f;
  const u64 focus = kit->access ? kit->access->focus : 0;
  f32 y = 0, pending = 0;
  u32 skipped = 0;
  // True while the position `y` can be trusted. Without a view it starts out false, so every hit
  // is drawn.
  bool known = view != nullptr;
  // Must give the same ids the drawn widgets use. 0 marks the button kinds, and a hit with id 0 is
  // always kept.
  auto id_of = [&](const TtLibraryHit& h) -> u64 {
    if (h.kind == TT_LIBRARY_HIT_BUILTIN) return ui_idi("FindBuiltin", h.index).id;
    if (h.kind == TT_LIBRARY_HIT_VOREL) return ui_idi("VrlItem", h.index).id;
    return 0;
  };
  // Each id is handed on from next to current to previous, so it is hashed once although three
  // neighbours are compared.
  u64 next_id = list.count ? id_of(hits[0]) : 0, previous_id = 0;
  for (u32 i = 0; i < list.count; i++) {
    const TtLibraryHit& h = hits[i];
    const u64 id = next_id;
    next_id = i + 1 < list.count ? id_of(hits[i + 1]) : 0;
    f32 height = h.kind == TT_LIBRARY_HIT_BUILTIN ? 84.0f * s : (h.kind == TT_LIBRARY_HIT_VOREL ? 46.0f * s : -1.0f);
    // A button's height is not known here, so positions after it are not either. The flag does not
    // come back, and every hit from there on is drawn.
    if (height < 0) known = false;
    bool out_of_view = known && (y + height < lo || y > hi);
    // Keeping the neighbours of the focused hit means the element that Tab or Shift+Tab goes to
    // next has already been laid out.
    bool keep = !out_of_view || i == 0 || i + 1 == list.count || !id ||
                (focus && (focus == id || focus == previous_id || focus == next_id));
    previous_id = id;
    // Moves on for drawn and skipped hits alike, since both take up the same room.
    if (known) y += height + gap;
    if (!keep) {
      pending += (skipped++ ? gap : 0.0f) + height;
      tt_ui_focus_register(kit, id);
      continue;
    }
    // The gathered space has to be laid down before the next drawn hit, or that hit would move up.
    if (skipped) stand_in(pending);
    pending = 0, skipped = 0;
    search_hit(&h, &draw);
  }
  if (skipped) stand_in(pending);
}

// Scrolls `container` (a scroll container of last frame's layout) by the least that shows `item`
// (window pixels, last frame), its top first when it is taller than the view; moves `item` with it.
static void scroll_into_view(UIElementId container, UIBox* item) {
  UIScrollContainerQuery q = lay_get_scroll_container_data(container);
  UIElementData view = lay_get_element_data(container);
  // Does nothing until the container has been laid out and has a height to measure against.
  if (!q.found || !q.scroll_position || !view.found || q.container_height < 1) return;
  // Positions are taken relative to the view. For a view 464 high, an item at 500 with height 84
  // ends at 584, so dy is 464 - 584 = -120.
  f32 top = item->y - view.box.y, bottom = top + item->height, dy = 0;
  if (bottom > q.container_height) dy = q.container_height - bottom;
  // Tested after the bottom edge so that it has the last word: an item too tall to fit is aligned
  // by its top.
  if (top + dy < 0) dy = -top;
  // Scroll positions run from 0 at the top down to container minus content. Content of 1000 in a
  // view of 464 stops at -536, and content shorter than the view stays at 0.
  f32 lowest = fminf(0.0f, q.container_height - q.content_height);
  f32 next = fminf(0.0f, fmaxf(lowest, q.scroll_position->y + dy));
  // Shifts the box by the distance really scrolled after clamping, not by `dy`, so that a call for
  // the outer container starts from where the item will be.
  item->y += next - q.scroll_position->y;
  q.scroll_position->y = next;
}

// A tile or row the keyboard focus has just moved to may lie out of view (the body scrolls inside
// the docked panel, which scrolls too): at the end of the panel's frame, when this frame's focus
// ring holds the focused element between `first` and `end` (inside the body between `body_first`
// and `body_end`), the body and then the panel scroll to show it from the next frame on.
static void scroll_focus_into_view(TtUiKit* kit, TtLibraryPanel* panel, u32 first, u32 body_first, u32 body_end,
                                   u32 end) {
  const TtAccess* a = kit->access;
  u64 focus = a->focus;
  // Acts once per change of focus. Without this test the panel would jump back to the focused
  // element on every frame and could not be scrolled away from it.
  if (focus == panel->focus_seen) return;
  // `end` doubles as the mark for not found: focus lies outside this panel, or there is none.
  u32 at = end;
  // The ring has TT_UI_FOCUS_MAX entries, so the loop stops there even if the count passed in is
  // larger.
  for (u32 i = first; i < end && i < TT_UI_FOCUS_MAX; i++)
    if (a->focus_ids[i] == focus) at = i;
  // The layout's id is the lower 32 bits of the focus value.
  UIElementData item = lay_get_element_data(UIElementId{(u32)focus});
  if (focus && at < end && !item.found) return;  // not laid out yet: once it is
  // Recorded only after the early return above, so a focused element not laid out yet is tried
  // again in the next frame.
  panel->focus_seen = focus;
  if (at == end) return;
  UIBox box = item.box;
  // The body comes first because it updates `box`; the outer panel then scrolls by whatever is
  // still missing. An element outside the body, such as a tab, needs the second step alone.
  if (at >= body_first && at < body_end) scroll_into_view(ui_id("SpawnBodyScroll"), &box);
  scroll_into_view(ui_id("SpawnPanel"), &box);
}

void tt_spawn_panel(TtUiKit* kit, TtLibraryPanel* panel, const TtLibraryRun* run, const InputSnapshot* input) {
  if (!kit || !kit->access || !kit->world) return;
  const TableHudState* hud = tt_table_hud(kit->world);
  if (!hud->library_open) return;
  // The focus count is noted here, before and after the body, and at the end. These marks tell
  // scroll_focus_into_view which ring entries belong to the panel and which to the body, so
  // drawing must not be moved across them.
  const u32 focus_first = kit->access->focus_count;
  TableIntent* intent = tt_table_intent(kit->world);
  u32 style = visual_style(kit->world);
  TtUiTheme theme;
  tt_ui_theme_make(&theme, style);
  UIElementDesc d = {};
  d.id = ui_id("SpawnPanel");
  d.floating.attach_to = LAY_ATTACH_TO_ROOT;
  d.layout_direction = LAY_TOP_TO_BOTTOM;
  lay_open_element();
  tt_ui_open(kit, &d);
  // One column of the panel's width and no more: in the panel, which may scroll sideways, growing
  // rows would take the widest row's width and a narrow window would cut them off at the right.
  UIElementDesc column = {};
  column.id = ui_id("SpawnColumn");
  column.width = UISizingAxis{1, 1, LAY_SIZING_PERCENT};
  column.layout_direction = LAY_TOP_TO_BOTTOM;
  column.child_gap = 5;
  lay_open_element();
  tt_ui_open(kit, &column);
  header(kit, intent, &theme, style, input);
  tt_ui_text_input(kit, input, run->dt, &panel->search, ui_id("SpawnSearch"), "Search all pieces and games", 0);
  // A stored tab out of range shows the first one. A click in tab_rows only sends a request, so
  // the body below still shows the old tab in this frame.
  u32 tab = hud->library_tab < TT_LIBRARY_TABS ? hud->library_tab : 0u;
  tab_rows(kit, intent, tab, input);
  bool builder_tab = tab == 1 || tab == 2;
  // The && chain draws the button only on tabs 1 and 2 and only with a tile builder at hand, and
  // it keeps run->tile from being read when null.
  if (builder_tab && run->tile && tt_ui_button(kit, input, ui_id("CustomTile"), "Custom Tile", run->tile->open != 0)) {
    run->tile->open = run->tile->open ? 0u : 1u;
    // Without an image each press of the button, opening or closing, sets the relief to step 2,
    // which the builder shows as 50 percent.
    if (run->tile->image == 0) run->tile->relief = 2;
  }
  UIElementDesc body = {};
  body.id = ui_id("SpawnBodyScroll");
  body.width = UISizingAxis{0, 0, LAY_SIZING_GROW};
  // The view height given to the search further down repeats this 464, and its gap repeats
  // child_gap; keep them equal.
  body.height = UISizingAxis{464, 464, LAY_SIZING_FIXED};
  body.padding_right = 4;
  body.child_gap = 6;
  body.layout_direction = LAY_TOP_TO_BOTTOM;
  body.clip_vertical = 1;
  lay_open_element();
  // The call names no container, so it has to come after the body is opened, and before tt_ui_open
  // because the offset is part of the description.
  body.child_offset_y = lay_get_scroll_offset().y;
  tt_ui_open(kit, &body);
  const u32 body_first = kit->access->focus_count;
  // Points into the search field's own buffer without a copy. A negative length is treated as an
  // empty query.
  String query = {panel->search.text, panel->search.length > 0 ? (u32)panel->search.length : 0u};
  const f32 scale = kit->access->ui_scale;
  // The child offset is zero or negative, so its negation is how far the body is scrolled: an
  // offset of -300 puts the view's top at 300. The height is scaled here, while the gap is scaled
  // by the search itself.
  TtLibraryView view = {-body.child_offset_y, 464.0f * scale, 6};
  // A query takes the place of whichever tab is chosen, and an open tile builder takes the place
  // of tab 1 or 2. The tab number decides only when neither applies.
  if (query.len) tt_spawn_search(kit, run, query, intent, &theme, style, input, &view);
  else if (builder_tab && run->tile && run->tile->open) tt_tile_builder_panel(kit, run->dt, run->tile, intent, input);
  else if (tab == 1) tt_vorel_catalog_rows(kit, hud, run->vorel, intent, &theme, input);
  else if (tab == 2) tt_card_sheet_slicer(kit, hud, intent, input);
  else if (tab == 3) tt_classic_buttons(kit, intent, input);
  else if (tab == 4) tt_package_rows(kit, run->store, intent, input);
  else if (tab == 0) {
    tt_spawn_categories(kit, run, intent, &theme, style, input);
    tt_spawn_tools_rows(kit, intent, &theme, input);
  }
  const u32 body_end = kit->access->focus_count;
  // These three calls close the body, the column and the panel, in that order.
  lay_close_element();
  lay_close_element();
  lay_close_element();
  // Comes last, when every element of the panel has been registered and the focus count is final.
  scroll_focus_into_view(kit, panel, focus_first, body_first, body_end, kit->access->focus_count);
}
