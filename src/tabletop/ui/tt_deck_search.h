// The deck and bag search window: the cards of a deck or the items of a bag, narrowed by a text
// query and by tag buttons, eight to a page; "Draw" pulls a card out of the deck, "Take" takes an
// item out of the bag. State in TtContextMenu; the query is edited in a text field the caller
// keeps. Main lane, inside the UI frame.
#pragma once

#include "tabletop/tt_bags.h"
#include "tabletop/tt_decks.h"
#include "tabletop/tt_pieces.h"
#include "tabletop/ui/tt_ui_kit.h"

struct TtMeshes;
struct UITextField;

enum : u32 { TT_SEARCH_TAGS_MAX = 32, TT_SEARCH_PAGE = 8, TT_SEARCH_TAG_BUTTONS = 11 };

struct TtSearchTag {
  char text[32];
  u32 length;
  u32 count;
};

// Adds one tag: surrounding blanks and control bytes dropped, at most 31 bytes; counted once more
// when the list has it (ASCII case ignored), else appended while there is room.
void tt_search_tag_add(TtSearchTag* tags, u32* count, u32 capacity, const char* text, u32 length);

// Opens the window on a deck (bag 0) or a bag (bag 1), closing the context menu and emptying the
// query field.
void tt_deck_search_open(EcsWorld* world, UITextField* field, u64 entity, u32 bag);
// The toolbar's search command: opens the window on the held deck or bag, else the first selected
// one, else the first one the piece query walks; toasts "No deck or bag on table" when there is
// none. Returns whether it opened.
bool tt_deck_search_open_any(EcsWorld* world, EcsQuery* pieces, UITextField* field);

struct TtSearchItem {
  u32 index;
  char text[112];
};

// The tag buttons and the results of the last frame, kept with what they were made from (the
// deck's cards or the bag's items, the tag and the query): a frame that finds the same sources
// reuses them instead of naming and matching every card again. Custom decks (whose names live in
// their deck records) are made afresh every frame.
struct TtSearchCache {
  u64 piece;  // 0: nothing kept
  u32 bag, count;
  u8 cards[TT_DECK_MAX_CARDS];  // as CardStack keeps them
  PieceBagItem items[TT_BAG_MAX_ITEMS];
  u32 tag_length, query_length;
  char tag[64];
  char query[256];
  u32 tag_count, results;
  TtSearchTag tags[TT_SEARCH_TAGS_MAX];
  TtSearchItem found[TT_DECK_MAX_CARDS];
};

struct TtSearchRun {
  TtMeshes* meshes;
  UITextField* field;  // the query field; null: no query
  f32 frame_time;
  TtSearchCache* cache;  // null: the tags and results are made every frame
};

// Draws the window while it is open and takes out the chosen item.
void tt_deck_search_panel(TtUiKit* kit, const TtSearchRun* run, const InputSnapshot* input);
