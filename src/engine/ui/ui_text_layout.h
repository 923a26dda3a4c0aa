// Text in the layout: text elements, the word-by-word measurement cache and the data hash its
// keys use. Text elements are leaves declared inside the open element; after the horizontal
// sizing pass each is broken into lines (by its wrap mode) that become text render commands.
#pragma once

#include "engine/ui/lay.h"

enum : i32 {
  LAY_WRAP_WORDS = 0,           // at spaces and newlines
  LAY_WRAP_NEWLINES = 1,        // at newlines only
  LAY_WRAP_NONE = 2,            // no wrapping (only newlines start lines)
  LAY_WRAP_ELLIPSIS_END = 3,    // one line, cut with "…" at the end
  LAY_WRAP_ELLIPSIS_START = 4,  // one line, cut with "…" at the start
  LAY_WRAP_WORDS_BREAK = 5,     // at spaces and newlines, inside a word that alone does not fit
};

// A per-pass copy of a text configuration (the shared all-zero one when full).
UITextConfig* lay_store_text_config(UITextConfig config);
// The next per-pass configuration slot, zeroed, for the caller to fill in place (null when full:
// lay_store_text_config then gives the shared all-zero one).
UITextConfig* lay_text_config_slot(void);
// Adds a text element as the last child of the open element. `text` must stay valid until the
// pass ends (a statically allocated text also as long as its measurement may be cached).
void lay_open_text_element(UILayoutString text, UITextConfig* config);
// lay_open_text_element with the next configuration slot (lay_text_config_slot) holding only a
// colour, a font, a size and a wrap mode, the rest zero (the shared all-zero one when full).
void lay_open_text_plain(UILayoutString text, UIColor color, u16 font_id, f32 font_size, i32 wrap_mode);
// Empties the measurement cache (from inside the measuring callback: at the next measurement).
void lay_reset_measure_text_cache(void);
// The cached measurement of a text with a configuration (the all-zero item on failure).
UIMeasureCacheItem* lay_measure_text_cached(UILayoutString text, UITextConfig* config);
// The layout's 64-bit hash of bytes (two lanes of 64-bit arithmetic, XOR-ed).
u64 lay_hash_data(const u8* data, u64 length);
// The text element data of this pass's text element `index` (null past the last) and that
// element's final width (tests and diagnostics).
const UITextElementData* ui_text_layout_element_data(i32 index);
f32 ui_text_layout_element_width(i32 index);
