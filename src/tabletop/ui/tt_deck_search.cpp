// The deck and bag search window.
#include "tabletop/ui/tt_deck_search.h"

#include <string.h>

#include "engine/ui/ui_field.h"
#include "lib/base/base_format.h"
#include "tabletop/tabletop.h"
#include "tabletop/tt_custom_decks.h"
#include "tabletop/ui/tt_hud.h"

// Shows the contents of one deck or bag as a filtered, paged list and removes the entry the user
// picks. Opening resets the search state in TtContextMenu; each frame the panel then reads the
// query, gathers tag counts from the contents, draws the tag buttons, filters by tag and query,
// and draws one page. The order matters, because a changed query or a clicked tag must be stored
// before the filter runs. An optional cache keeps tags and results between frames and is rebuilt
// when the contents or filters differ.
static const char* const TT_FINISHES[16] = {"Walnut", "Felt", "Board", "Rim", "Crimson", "Cobalt", "Emerald", "Gold",
                                             "Ivory", "Slate", "Card", "Card", "Deck", "Copper", "Fog", "Leather"};
// Indexed by card / 13, with card % 13 as the rank: card 23 gives suit 1, Hearts, and rank 10,
// Jack.
static const char* const TT_SUITS[4] = {"Spades", "Hearts", "Diamonds", "Clubs"};

// The panel compares and copies these arrays with one byte count for both sides, so unequal sizes
// could run past the end of one of them.
static_assert(sizeof(TtSearchCache::cards) == sizeof(CardStack::cards), "the kept cards are the stack's");
static_assert(sizeof(TtSearchCache::items) == sizeof(PieceBag::items), "the kept items are the bag's");

// Only ASCII letters are folded; bytes of multi-byte UTF-8 characters pass through unchanged and
// must match exactly.
static char tt__lower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c; }

// Lengths are compared first, so the loop can index both texts by one counter and neither needs a
// terminator.
static bool tt__same(const char* a, u32 an, const char* b, u32 bn) {
  if (an != bn) return false;
  for (u32 i = 0; i < an; i++)
    if (tt__lower(a[i]) != tt__lower(b[i])) return false;
  return true;
}

// An empty needle matches everything, which is how an empty query lets all items through. The
// bound is written as a sum because hn - nn would wrap around when the needle is the longer text.
static bool tt__contains(const char* hay, u32 hn, const char* needle, u32 nn) {
  if (nn == 0) return true;
  for (u32 i = 0; i + nn <= hn; i++)
    if (tt__same(hay + i, nn, needle, nn)) return true;
  return false;
}

void tt_search_tag_add(TtSearchTag* tags, u32* count, u32 capacity, const char* text, u32 length) {
  while (length > 0 && (u8)text[0] <= 32) text++, length--;
  while (length > 0 && (u8)text[length - 1] <= 32) length--;
  char clean[32];
  u32 n = 0;
  // Control bytes inside the text are dropped as well, and stopping at 31 leaves room for the
  // terminator in the 32-byte tag.
  for (u32 i = 0; i < length && n < 31; i++)
    if ((u8)text[i] >= 32 && (u8)text[i] != 127) clean[n++] = text[i];
  // Blank pieces, such as the middle one of "a,,b", end here and never become a button.
  if (n == 0) return;
  for (u32 i = 0; i < *count; i++)
    if (tt__same(tags[i].text, tags[i].length, clean, n)) {
      tags[i].count++;
      return;
    }
  // A full list drops new tags, but tags already in it still gain counts because the search above
  // runs first.
  if (*count >= capacity) return;
  TtSearchTag* t = &tags[(*count)++];
  memcpy(t->text, clean, n);
  t->text[n] = 0;
  t->length = n, t->count = 1;
}

// Calls fn(text, length) for each comma-separated tag of a tag text.
template <typename F>
static void tt__each_tag(const String64Bytes& tags, F fn) {
  // The loop runs one step past the last byte so the final tag needs no comma after it: "red,big"
  // yields 3 bytes at 0 and 3 at 4. The end test comes before the comma test, so the byte at len
  // is not read. Empty text yields one empty tag.
  u32 len = tags.len < 64 ? tags.len : 63u, start = 0;
  for (u32 i = 0; i <= len; i++)
    if (i == len || tags.value[i] == ',') {
      fn(tags.value + start, i - start);
      start = i + 1;
    }
}

// Blanks around each piece are trimmed as tt_search_tag_add does it, so a button made from "red,
// big" finds "big" again here.
static bool tt__has_tag(const String64Bytes& tags, const char* tag, u32 n) {
  bool found = false;
  tt__each_tag(tags, [&](const char* t, u32 len) {
    while (len > 0 && (u8)t[0] <= 32) t++, len--;
    while (len > 0 && (u8)t[len - 1] <= 32) len--;
    found = found || tt__same(t, len, tag, n);
  });
  return found;
}

// Unlisted kinds fall under "Custom", the same word tt__tags adds for bag items with their own
// tags, so both share one button.
static const char* tt__category(u32 kind) {
  switch (kind) {
    case 0: case 1: return "Cards";
    case 2: return "Dice";
    case 3: return "Minis";
    case 4: case 6: case 7: return "Tokens";
    case 8: return "Tiles";
    default: return "Custom";
  }
}

// Rank 0 is the ace, 1 to 9 are the cards two to ten, and 10 to 12 are the faces.
static const char* tt__rank_class(u32 card) { u32 r = card % 13; return r == 0 ? "Ace" : r <= 9 ? "Number" : "Face"; }
// Number ranks have an empty word, so they add only a blank to the search text that tt__filter
// builds.
static const char* tt__rank_word(u32 card) {
  static const char* const words[13] = {"Ace", "", "", "", "", "", "", "", "", "", "Jack", "Queen", "King"};
  return words[card % 13];
}

void tt_deck_search_open(EcsWorld* w, UITextField* field, u64 entity, u32 bag) {
  TtContextMenu* m = tt_context_menu(w);
  m->search_open = 1;
  m->search_piece = entity;
  m->search_bag = bag ? 1u : 0u;
  m->search_page = 0;
  m->search_tag.len = 0, m->search_tag.value[0] = 0;
  m->search_query.len = 0, m->search_query.value[0] = 0;
  // The stored query and its length are emptied together with the field, so tt__query does not
  // take the emptied field for a new query.
  m->search_query_length = 0;
  // A one-time request: tt__query passes it to the text input and clears it right after.
  m->search_focus = 1;
  m->open = 0;
  if (field) ui_text_field_set_text(field, "", 0);
}

// The search kind of a piece: 0 a deck, 1 a bag, -1 neither (or gone).
static i32 tt__search_kind(EcsWorld* w, u64 e) {
  if (!e || !ecs_is_alive(w, e)) return -1;
  const TablePiece* p = (const TablePiece*)ecs_get(w, e, tt_table_piece_id(w));
  if (!p) return -1;
  // The result doubles as the bag flag of tt_deck_search_open, so 0 and 1 must keep these
  // meanings.
  return p->kind == PIECE_KIND_DECK ? 0 : p->kind == PIECE_KIND_BAG ? 1 : -1;
}

bool tt_deck_search_open_any(EcsWorld* w, EcsQuery* pieces, UITextField* field) {
  if (!w) return false;
  u64 found = 0;
  i32 kind = tt__search_kind(w, tt_table_grab(w)->held);
  if (kind >= 0) found = tt_table_grab(w)->held;
  const TableSelection* sel = tt_table_selection(w);
  // Each probe overwrites kind, so the walk has to stop at the first hit; the found tests here and
  // in the query loops below keep kind paired with the piece it belongs to.
  for (u32 i = 0; !found && i < sel->count && i < TT_SELECTION_MAX; i++)
    if ((kind = tt__search_kind(w, sel->ids[i])) >= 0) found = sel->ids[i];
  if (!found && pieces) {
    EcsIter it;
    ecs_query_iter(&it, pieces);
    while (!found && ecs_iter_next(&it))
      for (i32 i = 0; !found && i < it.count; i++)
        if ((kind = tt__search_kind(w, it.entities[i])) >= 0) found = it.entities[i];
  }
  if (!found) {
    tt_hud_toast(w, "No deck or bag on table");
    return false;
  }
  // A found piece implies kind is 0 or 1, so the -1 result cannot reach this cast.
  tt_deck_search_open(w, field, found, (u32)kind);
  return true;
}

// The tag, query and page are left as they are; tt_deck_search_open resets them before the window
// shows again.
static void tt__close(TtContextMenu* m, UITextField* field) {
  m->search_open = 0;
  if (field) ui_text_field_set_text(field, "", 0);
}

static void tt__note(TtUiKit* kit, const char* text, f32 size, u16 weight, UIColor c) { tt_hud_text(kit, text, size, weight, c); }

// The tag list over every item, sorted by count (stable) and cut to the buttons shown.
static u32 tt__tags(EcsWorld* w, const TablePiece* p, const PieceBag* bag, const CardStack* stack, TtSearchTag* tags) {
  u32 n = 0;
  const TtCustomDecks* decks = tt_custom_decks_find(w);
  if (bag) {
    for (u32 i = 0; i < bag->item_count && i < TT_BAG_MAX_ITEMS; i++) {
      const PieceBagItem& it = bag->items[i];
      const char* cat = tt__category(it.kind);
      tt_search_tag_add(tags, &n, TT_SEARCH_TAGS_MAX, cat, (u32)strlen(cat));
      if (it.tags.len) {
        tt__each_tag(it.tags, [&](const char* t, u32 len) { tt_search_tag_add(tags, &n, TT_SEARCH_TAGS_MAX, t, len); });
        // A tagged item counts under "Custom" besides its category and its own tags, matching the
        // test in tt__filter.
        tt_search_tag_add(tags, &n, TT_SEARCH_TAGS_MAX, "Custom", 6);
      }
    }
  } else {
    // custom_deck is one-based with 0 for a standard deck, so the record is at custom_deck - 1 and
    // must lie below the deck count.
    bool custom = p && p->custom_deck > 0 && decks && p->custom_deck - 1 < decks->count;
    // Walks from the last stored card to the first, the same order in which tt__filter lists them;
    // the decrement inside the test keeps the unsigned counter from wrapping within the loop.
    for (u32 k = stack->card_count; k-- > 0;) {
      u32 card = stack->cards[k];
      if (custom) {
        const TtCustomDeck* d = &decks->decks[p->custom_deck - 1];
        // Card numbers wrap over the record's cards, so with 10 cards number 12 uses entry 2. An
        // empty record gives null, and the card counts as "Custom".
        const TtCustomCard* c = d->card_count ? &d->cards[card % d->card_count] : nullptr;
        if (c && c->tags.len) tt__each_tag(c->tags, [&](const char* t, u32 len) { tt_search_tag_add(tags, &n, TT_SEARCH_TAGS_MAX, t, len); });
        else tt_search_tag_add(tags, &n, TT_SEARCH_TAGS_MAX, "Custom", 6);
      } else {
        const char* suit = TT_SUITS[(card / 13) % 4];
        const char* cls = tt__rank_class(card);
        tt_search_tag_add(tags, &n, TT_SEARCH_TAGS_MAX, suit, (u32)strlen(suit));
        tt_search_tag_add(tags, &n, TT_SEARCH_TAGS_MAX, cls, (u32)strlen(cls));
      }
    }
  }
  // For cards 0 to 51 this puts Number first with 36, then the four suits with 13 each, Face with
  // 12 and Ace with 4. The strict comparison leaves equal counts in the order they were first met.
  for (u32 i = 1; i < n; i++)  // stable: insertion by count
    for (u32 j = i; j > 0 && tags[j - 1].count < tags[j].count; j--) {
      TtSearchTag t = tags[j];
      tags[j] = tags[j - 1], tags[j - 1] = t;
    }
  // The cut comes after sorting, so the most frequent tags are the ones that keep a button.
  return n < TT_SEARCH_TAG_BUTTONS ? n : TT_SEARCH_TAG_BUTTONS;
}

static void tt__tag_rows(TtUiKit* kit, const InputSnapshot* in, TtContextMenu* m, const TtSearchTag* tags, u32 count) {
  u32 row = 0, width = 0, button = 0;
  bool open = false;
  for (u32 b = 0; b <= count; b++) {
    const char* label = b == 0 ? "All" : tags[b - 1].text;
    u32 len = b == 0 ? 3 : tags[b - 1].length;
    // Rows are filled by an estimate of label length plus 3, up to 32. "All", "Number" and
    // "Diamonds" take 6 + 9 + 11 = 26; "Spades" would make 35 and starts a new row. A label too
    // long for the limit still gets a row of its own.
    if (!open || width + len + 3 > 32) {
      if (open) lay_close_element();
      UIBoxDesc d = {};
      d.id = ui_idi("SearchTagRow", row++);
      d.width = UISizingAxis{0, 0, LAY_SIZING_GROW};
      d.child_gap = 4;
      d.child_alignment_y = LAY_ALIGN_Y_CENTER;
      lay_open_element();
      tt_ui_open_box(kit, &d);
      open = true;
      width = 0;
    }
    width += len + 3;
    bool active = b == 0 ? m->search_tag.len == 0 : tt__same(m->search_tag.value, m->search_tag.len, label, len);
    if (tt_ui_button(kit, in, ui_idi("BtnSearchTag", button++), ui_frame_strdup(label, len), active)) {
      // Clicking the active tag again removes the filter, just as "All" does.
      if (b == 0 || active) {
        m->search_tag.len = 0, m->search_tag.value[0] = 0;
      } else {
        memcpy(m->search_tag.value, label, len);
        m->search_tag.value[len] = 0;
        m->search_tag.len = len;
      }
      // The page number belonged to the old result list, so a new filter starts from the first
      // page.
      m->search_page = 0;
    }
  }
  if (open) lay_close_element();
}

// The results that pass the tag and the query, in display order; their count.
static u32 tt__filter(EcsWorld* w, const TablePiece* p, const PieceBag* bag, const CardStack* stack, const TtContextMenu* m,
                      const char* query, u32 qn, TtSearchItem* out, u32 capacity) {
  u32 n = 0;
  const char* tag = m->search_tag.value;
  u32 tn = m->search_tag.len;
  char search[256];
  const TtCustomDecks* decks = tt_custom_decks_find(w);
  if (bag) {
    for (u32 i = 0; i < bag->item_count && i < TT_BAG_MAX_ITEMS && n < capacity; i++) {
      const PieceBagItem& it = bag->items[i];
      const char* cat = tt__category(it.kind);
      // An item passes if the tag is its category. Otherwise it needs tags of its own, and the
      // chosen tag must be "Custom" or one of those.
      if (tn && !tt__same(cat, (u32)strlen(cat), tag, tn) &&
          !(it.tags.len && (tt__same(tag, tn, "Custom", 6) || tt__has_tag(it.tags, tag, tn))))
        continue;
      char display[112];
      const char* finish = it.color < 16 ? TT_FINISHES[it.color] : "Plain";
      if (it.kind == PIECE_KIND_CARD) tt_card_name(it.card, display, sizeof(display));
      else if (it.kind == PIECE_KIND_DIE) format_textf(display, sizeof(display), "% d%", finish, it.sides);
      else format_textf(display, sizeof(display), "% %", finish, tt_piece_kind_name(it.kind) ? tt_piece_kind_name(it.kind) : "piece");
      if (it.tags.len) {
        char tagged[112];
        // Formatted into a second buffer because display is itself an input; the tags thereby
        // become both visible and searchable.
        format_textf(tagged, sizeof(tagged), "% [%]", (const char*)display, String{it.tags.value, it.tags.len < 64 ? it.tags.len : 63u});
        memcpy(display, tagged, sizeof(display));
      }
      u32 sn = (u32)format_textf(search, sizeof(search), "% %", (const char*)display, cat);
      if (!tt__contains(search, sn, query, qn)) continue;
      // Keeps the position in the bag rather than in the results, since tt__page hands this index
      // to tt_bag_take.
      out[n].index = i;
      memcpy(out[n].text, display, sizeof(display));
      n++;
    }
    return n;
  }
  bool custom = p && p->custom_deck > 0 && decks && p->custom_deck - 1 < decks->count;
  for (u32 k = stack->card_count; k-- > 0 && n < capacity;) {
    u32 card = stack->cards[k];
    char display[112];
    u32 sn;
    if (custom) {
      const TtCustomDeck* d = &decks->decks[p->custom_deck - 1];
      const TtCustomCard* c = d->card_count ? &d->cards[card % d->card_count] : nullptr;
      bool tagged = c && c->tags.len;
      // A tagged card must carry the chosen tag, while an untagged one appears only under
      // "Custom", the way tt__tags counted it.
      if (tn && (tagged ? !tt__has_tag(c->tags, tag, tn) : !tt__same(tag, tn, "Custom", 6))) continue;
      tt_card_name_in(w, p->custom_deck, card, display, sizeof(display));
      if (tagged) {
        char with[112];
        format_textf(with, sizeof(with), "% [%]", (const char*)display, String{c->tags.value, c->tags.len < 64 ? c->tags.len : 63u});
        memcpy(display, with, sizeof(display));
      }
      sn = (u32)format_textf(search, sizeof(search), "% Custom Cards", (const char*)display);
    } else {
      const char* suit = TT_SUITS[(card / 13) % 4];
      const char* cls = tt__rank_class(card);
      if (tn && !tt__same(suit, (u32)strlen(suit), tag, tn) && !tt__same(cls, (u32)strlen(cls), tag, tn)) continue;
      tt_card_name(card, display, sizeof(display));
      u32 s = (card / 13) % 4;
      // The query must match one unbroken run of this text. Card 23 ends in "Jack Face Red Cards",
      // so "face red" finds it. Suits 1 and 2, Hearts and Diamonds, are the red ones.
      sn = (u32)format_textf(search, sizeof(search), "% % % % %", (const char*)display, tt__rank_word(card), cls,
                             s == 1 || s == 2 ? "Red" : "Black", "Cards");
    }
    if (!tt__contains(search, sn, query, qn)) continue;
    out[n].index = k;
    memcpy(out[n].text, display, sizeof(display));
    n++;
  }
  return n;
}

// The query field: its text, and a new query (by its whole length or its kept bytes) goes back
// to the first page.
static void tt__query(TtUiKit* kit, const TtSearchRun* run, TtContextMenu* m, const InputSnapshot* in, const char** out,
                      u32* out_length) {
  // Returning here leaves the caller's empty query in place, so nothing is filtered by text.
  if (!run->field || !kit->access) return;
  tt_ui_text_input(kit, in, run->frame_time, run->field, ui_id("DeckBagSearch"), "Filter by name or tag...", m->search_focus);
  m->search_focus = 0;
  const char* query = run->field->text ? run->field->text : "";
  u32 qn = run->field->length > 0 ? (u32)run->field->length : 0u;
  // The whole length is kept beside the 63-byte copy, so a longer query is not a new one every frame.
  u32 kept = qn < 63 ? qn : 63u;
  if (qn != m->search_query_length || (kept && memcmp(m->search_query.value, query, kept) != 0)) {
    memcpy(m->search_query.value, query, kept);
    m->search_query.value[kept] = 0;
    m->search_query.len = kept;
    m->search_query_length = qn;
    m->search_page = 0;
  }
  *out = query, *out_length = qn;
}

// The counting line, the page's rows (a chosen one is taken out) and the pager.
static void tt__page(TtUiKit* kit, const TtSearchRun* run, TtContextMenu* m, const InputSnapshot* in, u64 e,
                     const TtSearchItem* items, u32 results, u32 count) {
  EcsWorld* w = kit->world;
  char text[128];
  // Rounds up: 17 results give (17 + 7) / 8 = 3 pages, and the last one runs from 16 to 17. The
  // caller returns early on zero results, so there is at least one page.
  u32 pages = (results + TT_SEARCH_PAGE - 1) / TT_SEARCH_PAGE;
  // Taking items can shrink the list below the current page, which then falls back to the first.
  if (m->search_page >= pages) m->search_page = 0;
  u32 first = m->search_page * TT_SEARCH_PAGE, last = first + TT_SEARCH_PAGE < results ? first + TT_SEARCH_PAGE : results;
  format_textf(text, sizeof(text), "Showing %-% of % (total %)", first + 1, last, results, count);
  tt__note(kit, text, 10, 600, UIColor{156, 174, 194, 255});
  for (u32 i = first; i < last; i++) {
    const TtSearchItem& it = items[i];
    const TtText action = m->search_bag ? TT_TEXT("Take") : TT_TEXT("Draw");
    // The row's id comes from the item's position in its container, not from its place on the
    // page.
    if (tt_ui_menu_row(kit, in, ui_idi("SearchItem", it.index), TT_TEXT(it.text), action, false)) {
      if (m->search_bag) (void)tt_bag_take(w, run->meshes, e, (i32)it.index);
      else tt_deck_pull(w, run->meshes, e, it.index);
      // The removal makes the remaining indices in items out of date, so no further row may be
      // drawn or clicked this frame.
      break;
    }
  }
  if (pages > 1) {
    UIBoxDesc pager = {};
    pager.id = ui_id("SearchPager");
    pager.width = UISizingAxis{0, 0, LAY_SIZING_GROW};
    pager.child_gap = 6;
    pager.child_alignment_y = LAY_ALIGN_Y_CENTER;
    lay_open_element();
    tt_ui_open_box(kit, &pager);
    // The rows above are already drawn, so a page change shows in them next frame. Prev acts
    // before the page label is formatted and Next after it.
    if (tt_ui_button(kit, in, ui_id("BtnSearchPrev"), "< Prev", false) && m->search_page > 0) m->search_page--;
    format_textf(text, sizeof(text), "Page % / %", m->search_page + 1, pages);
    tt__note(kit, text, 11, 600, UIColor{180, 190, 208, 255});
    if (tt_ui_button(kit, in, ui_id("BtnSearchNext"), "Next >", false) && m->search_page + 1 < pages) m->search_page++;
    lay_close_element();
  }
}

void tt_deck_search_panel(TtUiKit* kit, const TtSearchRun* run, const InputSnapshot* in) {
  EcsWorld* w = kit ? kit->world : nullptr;
  if (!w || !run) return;
  TtContextMenu* m = tt_context_menu(w);
  if (!m->search_open) return;
  u64 e = m->search_piece;
  // The piece can vanish while the window is open, so this is checked before any component is
  // fetched or element opened.
  if (!ecs_is_alive(w, e)) {
    tt__close(m, run->field);
    return;
  }
  const TablePiece* p = (const TablePiece*)ecs_get(w, e, tt_table_piece_id(w));
  UIElementDesc d = {};
  d.id = ui_id("SearchModal");
  d.floating.attach_to = LAY_ATTACH_TO_ROOT;
  d.layout_direction = LAY_TOP_TO_BOTTOM;
  lay_open_element();
  tt_ui_open(kit, &d);
  UIBoxDesc hdr = {};
  hdr.id = ui_id("SearchHdr");
  hdr.width = UISizingAxis{0, 0, LAY_SIZING_GROW};
  hdr.child_alignment_y = LAY_ALIGN_Y_CENTER;
  lay_open_element();
  tt_ui_open_box(kit, &hdr);
  char text[128];
  format_textf(text, sizeof(text), "SEARCH % (%)", m->search_bag ? "BAG" : "DECK",
               p ? String{p->label.value, p->label.len < 32 ? p->label.len : 31u} : String{"", 0});
  tt__note(kit, text, 12, 700, UIColor{236, 240, 248, 255});
  UIBoxDesc spacer = {};
  // The growing spacer takes the free width and pushes the Close button to the far end of the
  // header.
  spacer.width = UISizingAxis{0, 0, LAY_SIZING_GROW};
  spacer.height = UISizingAxis{1, 1, LAY_SIZING_FIXED};
  lay_open_element();
  tt_ui_open_box(kit, &spacer);
  lay_close_element();
  bool closed = tt_ui_button(kit, in, ui_id("BtnSearchClose"), "Close", false) != 0;
  lay_close_element();
  // The header is already closed at this point; this and the later early returns must still close
  // the window element to keep the layout balanced.
  if (closed) {
    tt__close(m, run->field);
    lay_close_element();
    return;
  }
  const char* query = "";
  u32 qn = 0;
  tt__query(kit, run, m, in, &query, &qn);
  // The flag set on opening decides which component is read. If the piece lacks it, the pointer is
  // null, the count is 0 and the empty message appears.
  const PieceBag* bag = m->search_bag ? (const PieceBag*)ecs_get(w, e, tt_piece_bag_id(w)) : nullptr;
  const CardStack* stack = m->search_bag ? nullptr : (const CardStack*)ecs_get(w, e, tt_card_stack_id(w));
  u32 count = bag ? bag->item_count : stack ? stack->card_count : 0;
  if (count == 0) {
    tt__note(kit, m->search_bag ? "Bag is empty" : "Deck is empty", 12, 400, UIColor{160, 170, 186, 255});
    lay_close_element();
    return;
  }
  // The tags from the sources, the buttons (a click changes the tag), then the results.
  TtSearchCache* cache = run->cache;
  // Only the stack's bytes are compared, and these cannot reveal a change in a custom deck's names
  // or tags, so such decks bypass the cache. So does a query too long for the cache's buffer.
  const bool kept = cache && !(p && p->custom_deck > 0) && qn <= sizeof(cache->query);
  const u32 capacity = bag ? (u32)TT_BAG_MAX_ITEMS : (u32)TT_DECK_MAX_CARDS, n = count < capacity ? count : capacity;
  // The cheap tests come first: kept guards against a null cache, and the count must agree before
  // the contents are compared over n entries. Any difference in bytes merely causes a rebuild.
  bool same_source = kept && cache->piece == e && cache->bag == (bag ? 1u : 0u) && cache->count == count &&
                     (bag ? memcmp(cache->items, bag->items, n * sizeof(PieceBagItem)) == 0
                          : memcmp(cache->cards, stack->cards, n * sizeof(stack->cards[0])) == 0);
  TtSearchTag made[TT_SEARCH_TAGS_MAX];
  const TtSearchTag* tags = made;
  u32 shown_tags = 0;
  if (!kept) {
    // Marks the cache as holding nothing, so its older contents are not reused once caching
    // applies again.
    if (cache) cache->piece = 0;
    shown_tags = tt__tags(w, p, bag, stack, made);
  } else {
    if (!same_source) {
      cache->piece = e, cache->bag = bag ? 1u : 0u, cache->count = count;
      if (bag) memcpy(cache->items, bag->items, n * sizeof(PieceBagItem));
      else memcpy(cache->cards, stack->cards, n * sizeof(stack->cards[0]));
      cache->tag_count = tt__tags(w, p, bag, stack, cache->tags);
    }
    tags = cache->tags, shown_tags = cache->tag_count;
  }
  tt__tag_rows(kit, in, m, tags, shown_tags);
  const TtSearchItem* items = nullptr;
  u32 results = 0;
  const u32 tn = m->search_tag.len < sizeof(m->search_tag.value) ? m->search_tag.len : (u32)sizeof(m->search_tag.value);
  if (!kept) {
    // If the frame allocation fails, the results count as zero and the window shows "No matching
    // items".
    TtSearchItem* found = (TtSearchItem*)ui_frame_alloc(sizeof(TtSearchItem) * TT_DECK_MAX_CARDS);
    results = found ? tt__filter(w, p, bag, stack, m, query, qn, found, TT_DECK_MAX_CARDS) : 0;
    items = found;
  } else {
    // Tags depend only on the contents, but results also depend on the tag and the query. The test
    // stands after tt__tag_rows so that a tag clicked this frame is filtered at once.
    if (!same_source || cache->tag_length != tn || memcmp(cache->tag, m->search_tag.value, tn) != 0 ||
        cache->query_length != qn || memcmp(cache->query, query, qn) != 0) {
      cache->tag_length = tn, cache->query_length = qn;
      memcpy(cache->tag, m->search_tag.value, tn);
      memcpy(cache->query, query, qn);
      cache->results = tt__filter(w, p, bag, stack, m, query, qn, cache->found, TT_DECK_MAX_CARDS);
    }
    items = cache->found, results = cache->results;
  }
  if (results == 0) {
    tt__note(kit, "No matching items", 12, 400, UIColor{196, 206, 222, 255});
    if (tt_ui_button(kit, in, ui_id("BtnSearchClear"), "Clear Filters", true)) {
      m->search_tag.len = 0, m->search_tag.value[0] = 0;
      m->search_query.len = 0, m->search_query.value[0] = 0;
      m->search_query_length = 0;
      m->search_page = 0;
      // The field must be emptied along with the stored query, or tt__query would read the old
      // text back next frame.
      if (run->field) ui_text_field_set_text(run->field, "", 0);
    }
    lay_close_element();
    return;
  }
  tt__page(kit, run, m, in, e, items, results, count);
  lay_close_element();
}
