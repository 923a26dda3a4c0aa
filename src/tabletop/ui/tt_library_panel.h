// The asset library panel: header with the visual style switch, the search field, the tab rows and
// the body (the search results, else the current tab: the Built-in catalogue with its seat and
// card back rows, tool rows and zone rows; the classic games; the table package and saved-object
// rows). Every click writes a request into the frame's TableIntent; the panel changes nothing else.
// Main lane, inside the UI frame.
#pragma once

#include "tabletop/ui/tt_ui_kit.h"

struct TtMeshes;
struct TtVorelBundle;
struct TtAssetStore;
struct TableIntent;
struct TableHudState;
struct TtVorelItem;
struct TtTileBuilder;

enum : u32 { TT_LIBRARY_TABS = 5 };

// What the panel keeps between frames: the search text (kept while the panel is closed) and the
// keyboard focus the panel last saw (a newly focused element out of view is scrolled into it).
struct TtLibraryPanel {
  UITextField search;
  u64 focus_seen;
};

struct TtLibraryRun {
  TtMeshes* meshes;      // the thumbnails; null: empty wells
  TtVorelBundle* vorel;  // null: no VOREL results
  TtAssetStore* store;   // the saved objects; null: none
  TtTileBuilder* tile;   // the tile builder's settings; null: no Custom Tile toggle
  f32 dt;                // frame time, at most 0.05 s
};

void tt_library_panel_init(TtLibraryPanel* panel, Allocator* allocator);
void tt_spawn_panel(TtUiKit* kit, TtLibraryPanel* panel, const TtLibraryRun* run, const InputSnapshot* input);

// The tabs in one row: 5 when 0.405 x window width / UI scale reaches 330, else 3.
u32 tt_library_tabs_per_row(f32 window_width, f32 ui_scale);
// The image of a catalogue entry's thumbnail: the style's own when ready, else the other style's,
// else 0 (also for an entry of 26 or more, and for a handle whose generation is 0).
u64 tt_library_thumbnail(const TtMeshes* meshes, u32 style, u32 entry);

// The parts of the panel's body, drawn into the open body element.
void tt_spawn_categories(TtUiKit* kit, const TtLibraryRun* run, TableIntent* intent, const TtUiTheme* theme, u32 style,
                         const InputSnapshot* input);
u32 tt_spawn_seat_chip(TtUiKit* kit, const InputSnapshot* input, u32 seat, bool active);
u32 tt_spawn_thumb(TtUiKit* kit, const TtMeshes* meshes, u32 style, const InputSnapshot* input, UIElementId id,
                   u32 entry, const char* label);
void tt_spawn_tools_rows(TtUiKit* kit, TableIntent* intent, const TtUiTheme* theme, const InputSnapshot* input);
u32 tt_classic_buttons(TtUiKit* kit, TableIntent* intent, const InputSnapshot* input);
void tt_package_rows(TtUiKit* kit, const TtAssetStore* store, TableIntent* intent, const InputSnapshot* input);
// The Builders tab: the card sheet builder's options (from TableHudState) and the image builders.
void tt_card_sheet_slicer(TtUiKit* kit, const TableHudState* hud, TableIntent* intent, const InputSnapshot* input);
// The VOREL tab: the demo button, the biome filter and the chosen biome's items; a failed catalogue
// shows its message and Retry (which starts the catalogue's read again at once).
void tt_vorel_catalog_rows(TtUiKit* kit, const TableHudState* hud, TtVorelBundle* vorel, TableIntent* intent,
                           const TtUiTheme* theme, const InputSnapshot* input);
u32 tt_vorel_item_card(TtUiKit* kit, const InputSnapshot* input, const TtVorelItem* item, u32 index);
// The tile builder's controls (options written into `tile` at once; the picture through the
// image picker request). Returns whether "Create" was clicked.
u32 tt_tile_builder_panel(TtUiKit* kit, f32 dt, TtTileBuilder* tile, TableIntent* intent, const InputSnapshot* input);
// The part of the body in view: from `top` (content pixels below the body's top, the scroll) for
// `height` window pixels; the body's gap between rows (unscaled).
struct TtLibraryView {
  f32 top, height;
  u16 child_gap;
};
// The search's results; with a view, those far out of it stand as empty space (null: all drawn).
void tt_spawn_search(TtUiKit* kit, const TtLibraryRun* run, String query, TableIntent* intent, const TtUiTheme* theme,
                     u32 style, const InputSnapshot* input, const TtLibraryView* view);
