// The cloud menu: the floating panel in the top-right corner that names the signed-in account (or
// the service) and opens into sign-in, the game library with search, tag and sort, the current
// list with paging, a game's details with Play, and, signed in, the table title, the publish form,
// the cloud save, the player's tables and sign-out. Every action starts one request of the cloud
// client. Main lane, inside the UI frame.
#pragma once

#include "tabletop/cloud/cloud.h"
#include "tabletop/ui/tt_ui_kit.h"

enum : u32 { TT_CLOUD_FIELDS = 6, TT_CLOUD_PAGE = 8 };

// The menu's six text fields, edited in place and copied into the cloud state's buffers: search,
// tag, title, slug, description, changelog (in the order of tt_cloud_field_placeholder).
struct TtCloudMenu {
  UITextField fields[TT_CLOUD_FIELDS];
  u64 synced[TT_CLOUD_FIELDS];  // hash of each buffer as the field last left it
  u32 ready;
};

// What the menu needs of the game beyond the cloud state.
struct TtCloudMenuRun {
  TtCloudState* cloud;
  f32 frame_time;
};

void tt_cloud_menu_init(TtCloudMenu* menu, Allocator* allocator);
// A field's placeholder text, which is also its element id; null outside 0..5.
const char* tt_cloud_field_placeholder(u32 index);
// Draws the menu and carries out its clicks; nothing until the client's identity is ready.
void tt_cloud_menu(TtUiKit* kit, TtCloudMenu* menu, const TtCloudMenuRun* run, const InputSnapshot* input);
// One field of the menu by its placeholder (the publish form's fields go through it); the edited
// text is copied into buffer (capacity bytes, NUL-terminated, cut at a whole code point).
void tt_cloud_text_field(TtUiKit* kit, TtCloudMenu* menu, const TtCloudMenuRun* run, const InputSnapshot* input,
                         const char* placeholder, char* buffer, u32 capacity);
// The label of a list entry: its "title" (games) or "mapName" (tables), else "Table".
const char* tt_cloud_entry_label(const TtCloudJson* entry, bool games);
// The page start after "Next page" for a list of `count` entries.
u32 tt_cloud_next_page(u32 page_start, u32 count);
