// The cloud menu and the publish form drawn inside it.
#include "tabletop/ui/tt_cloud_menu.h"

#include <string.h>

#include "engine/ui/ui_field.h"
#include "os/desktop/os_user_files.h"

// Draws a floating account panel and turns its clicks into calls on the shared cloud state. While
// the panel is open and nothing is pending, tt_cloud_menu adds the search fields, the signed-in
// rows and the current list under the account button. Text passes through tt_cloud_text_field,
// which finds a field by its placeholder, edits it and copies it back into the cloud state's
// buffer; a hash of that copy tells outside changes from typing. The publish form reaches the same
// buttons and fields through callbacks. tt_cloud_menu_init has to run first, since fields draw
// nothing until ready is set.
static const char* const TT_CLOUD_PLACEHOLDERS[TT_CLOUD_FIELDS] = {
    "Search games", "Tag", "Table or game title", "Game slug", "Description", "Changelog"};
// Shares its index with the placeholders, the fields and their hashes, so a new field needs the
// same position in both tables.
static const u32 TT_CLOUD_CAPACITY[TT_CLOUD_FIELDS] = {200, 100, 200, 120, 1024, 1024};

void tt_cloud_menu_init(TtCloudMenu* menu, Allocator* allocator) {
  for (u32 i = 0; i < TT_CLOUD_FIELDS; i++) ui_text_field_init(&menu->fields[i], allocator, TT_CLOUD_CAPACITY[i]);
  menu->ready = 1;
}

const char* tt_cloud_field_placeholder(u32 index) { return index < TT_CLOUD_FIELDS ? TT_CLOUD_PLACEHOLDERS[index] : nullptr; }

const char* tt_cloud_entry_label(const TtCloudJson* entry, bool games) {
  const char* label = tt_cloud_json_cstr(entry, games ? "title" : "mapName");
  return label && label[0] ? label : "Table";
}

// Wraps to the first page after the last: with 20 entries the starts run 0, 8, 16, and then 24 >=
// 20 gives 0.
u32 tt_cloud_next_page(u32 page_start, u32 count) {
  u32 next = page_start + TT_CLOUD_PAGE;
  return next >= count ? 0 : next;
}

// Copies at most capacity - 1 bytes, cut before a partial code point.
static void tt__copy_text(char* buffer, u32 capacity, const char* text, u32 length) {
  if (!capacity) return;
  // One byte is kept for the terminator. If the cut lands on a continuation byte, the loop backs
  // up to the lead byte and drops it too: capacity 4 with "ab" and a two-byte letter starts at n =
  // 3, steps to 2 and copies "ab".
  u32 n = length < capacity - 1 ? length : capacity - 1;
  while (n > 0 && n < length && ((u8)text[n] & 0xC0) == 0x80) n--;
  memcpy(buffer, text, n);
  buffer[n] = 0;
}

// FNV-1a over the text and its terminator (never 0 for the empty text).
static u64 tt__hash(const char* text) {
  u64 h = 14695981039346656037ull;
  for (const u8* p = (const u8*)text;; p++) {
    h = (h ^ *p) * 1099511628211ull;
    if (!*p) return h;
  }
}

void tt_cloud_text_field(TtUiKit* kit, TtCloudMenu* menu, const TtCloudMenuRun* run, const InputSnapshot* in,
                         const char* placeholder, char* buffer, u32 capacity) {
  u32 i = 0;
  while (i < TT_CLOUD_FIELDS && strcmp(TT_CLOUD_PLACEHOLDERS[i], placeholder) != 0) i++;
  // An unknown placeholder or a menu that is not initialised draws nothing and leaves the buffer
  // as it was.
  if (i == TT_CLOUD_FIELDS || !menu->ready) return;
  UITextField* f = &menu->fields[i];
  // The client may change its buffer (a new title after a load): the field follows it.
  if (tt__hash(buffer) != menu->synced[i]) ui_text_field_set_text(f, buffer, (u32)strlen(buffer));
  tt_ui_text_input(kit, in, run->frame_time, f, ui_id(placeholder), placeholder, 0);
  tt__copy_text(buffer, capacity, f->text, (u32)f->length);
  // The hash is taken from the buffer, not the field. When the buffer is smaller and cuts the
  // text, the next draw still finds a match and does not overwrite the longer text being edited.
  menu->synced[i] = tt__hash(buffer);
}

static void tt__label(TtUiKit* kit, const char* text, f32 size) {
  TtTextStyle style = {};
  style.size = size;
  style.color = UIColor{255, 255, 255, 255};
  TtTextStyle st;
  tt_ui_text_style_scaled(kit, &st, &style);
  // The text is copied into frame memory, so the caller's buffer may change after this call.
  u32 n = (u32)strlen(text);
  tt_ui_text(String{ui_frame_strdup(text, n), n}, &st);
}

// The publish form's view of the kit.
struct TtCloudFormUser {
  TtUiKit* kit;
  TtCloudMenu* menu;
  const TtCloudMenuRun* run;
  const InputSnapshot* in;
};

static bool tt__form_button(void* user, const char* id, const char* label, bool active) {
  TtCloudFormUser* u = (TtCloudFormUser*)user;
  return tt_ui_button(u->kit, u->in, ui_id(id), label, active) != 0;
}

static void tt__form_field(void* user, const char* placeholder, char* buffer, u32 capacity) {
  TtCloudFormUser* u = (TtCloudFormUser*)user;
  tt_cloud_text_field(u->kit, u->menu, u->run, u->in, placeholder, buffer, capacity);
}

static void tt__form_text(void* user, const char* text, u32 size) { tt__label(((TtCloudFormUser*)user)->kit, text, (f32)size); }

static void tt__signed_in_rows(TtUiKit* kit, TtCloudMenu* menu, const TtCloudMenuRun* run, const InputSnapshot* in) {
  TtCloudState* c = run->cloud;
  tt_cloud_text_field(kit, menu, run, in, "Table or game title", c->title, sizeof(c->title));
  // This button only opens the form; nothing in this file clears the flag again.
  if (tt_ui_button(kit, in, ui_id("CloudPublish"), "Publish a game", c->publish_panel_open != 0)) c->publish_panel_open = 1;
  if (c->publish_panel_open) {
    // user and ui live on this stack frame, so the callbacks are valid only while tt_publish_panel
    // runs.
    TtCloudFormUser user = {kit, menu, run, in};
    TtCloudUi ui = {&user, tt__form_button, tt__form_field, tt__form_text};
    tt_publish_panel(c, &ui);
  }
  // The link is its own button label, and a click copies it to the clipboard.
  if (c->published_link.len && tt_ui_button(kit, in, ui_id("CloudCopy"), c->published_link.value, false))
    os_clipboard_set_text(c->published_link.value, c->published_link.len);
  if (tt_ui_button(kit, in, ui_id("CloudSave"), "Save to Ostrelle", false)) tt_cloud_save_table(c);
  if (tt_ui_button(kit, in, ui_id("CloudTables"), "My tables", false)) tt_cloud_list_tables(c);
  if (tt_ui_button(kit, in, ui_id("CloudLogout"), "Sign out", false)) tt_signin_sign_out(c);
}

static void tt__list_rows(TtUiKit* kit, const InputSnapshot* in, TtCloudState* c) {
  if (c->details_title.len) {
    tt__label(kit, c->details_title.value, 14);
    if (c->details_description) tt__label(kit, c->details_description, 12);
    if (tt_ui_button(kit, in, ui_id("CloudPlay"), "Play", true)) tt_cloud_download_bundle(c, c->current_id.value);
  }
  const TtCloudJson* list = c->list;
  if (!list || list->kind != TT_CLOUD_JSON_ARRAY) return;
  // A new list can be shorter than the one page_start was set for: a start of 16 in a list of 5
  // falls back to 0.
  u32 start = c->page_start < list->count ? c->page_start : 0;
  u32 end = start + TT_CLOUD_PAGE < list->count ? start + TT_CLOUD_PAGE : list->count;
  for (u32 i = start; i < end; i++) {
    if (tt_ui_button(kit, in, ui_idi("CloudEntry", i), tt_cloud_entry_label(&list->items[i], c->list_is_games != 0), false)) {
      tt_cloud_open_entry(c, i);
      return;  // the list may be replaced by the entry's response
    }
  }
  // Paging goes on from the corrected start, not from a page_start that may lie past the end.
  if (list->count > TT_CLOUD_PAGE && tt_ui_button(kit, in, ui_id("CloudNext"), "Next page", false))
    c->page_start = tt_cloud_next_page(start, list->count);
}

void tt_cloud_menu(TtUiKit* kit, TtCloudMenu* menu, const TtCloudMenuRun* run, const InputSnapshot* in) {
  TtCloudState* c = run ? run->cloud : nullptr;
  if (!kit || !c || !c->identity_ready) return;
  bool signed_in = tt_cloud_signed_in(c);
  // This flag and the width below are read before the account button toggles menu_open. A click
  // therefore changes the rows in the same draw, but the flag and the width only in the next.
  if (kit->access) kit->access->cloud_menu_open = c->menu_open;
  UIElementDesc d = {};
  d.id = ui_id("CloudMenu");
  d.floating.attach_to = LAY_ATTACH_TO_ROOT;
  d.floating.element_attach_point = d.floating.parent_attach_point = LAY_ATTACH_RIGHT_TOP;
  d.floating.offset = UIVec2{-10, 10};
  d.floating.z_index = 30;
  f32 width = c->menu_open ? 228.0f : 112.0f;
  d.width = UISizingAxis{width, width, LAY_SIZING_FIXED};
  d.padding_left = d.padding_right = d.padding_top = d.padding_bottom = 8;
  d.child_gap = 4;
  d.layout_direction = LAY_TOP_TO_BOTTOM;
  lay_open_element();
  tt_ui_open(kit, &d);
  const char* account = signed_in ? c->display_name.value : "Ostrelle";
  if (tt_ui_button(kit, in, ui_id("CloudAccount"), account, c->menu_open != 0)) c->menu_open = c->menu_open ? 0u : 1u;
  // While a request or sign-in is under way only the account button is drawn, so no second request
  // can be started from here.
  bool busy = c->pending || c->listener || c->table_save_pending;
  if (c->menu_open && !busy) {
    if (!signed_in && tt_ui_button(kit, in, ui_id("CloudLogin"), "Sign in", false)) tt_signin_start(c);
    tt_cloud_text_field(kit, menu, run, in, "Search games", c->search, sizeof(c->search));
    tt_cloud_text_field(kit, menu, run, in, "Tag", c->tag, sizeof(c->tag));
    // Flips the order flag only; no request starts on this line.
    if (tt_ui_button(kit, in, ui_id("CloudSort"), c->sort_top ? "Sort: top" : "Sort: new", false)) c->sort_top ^= 1u;
    if (tt_ui_button(kit, in, ui_id("CloudGames"), "Game library", false)) tt_cloud_library_search(c);
    if (signed_in) tt__signed_in_rows(kit, menu, run, in);
    // Comes last because opening an entry may replace the list.
    tt__list_rows(kit, in, c);
  }
  lay_close_element();
}
