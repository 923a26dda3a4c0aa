// Text in the layout: text elements, the measurement cache, line breaking after the horizontal
// pass and the text commands of a visible text element.
#include "engine/ui/lay_internal.h"
#include "engine/ui/ui_text_layout.h"
#include "lib/base/base_utf8.h"

#include <stddef.h>
#include <string.h>

static const char LAY_ELLIPSIS[] = "\xE2\x80\xA6";  // U+2026
static const char* const LAY_MEASURE_FULL_TEXT =
    "layout: the measured-text table is full; raise the element capacity with Lay_SetMaxElementCount()";
static const char* const LAY_WORDS_FULL_TEXT =
    "layout: the measured-word table is full; raise it with Lay_SetMaxMeasureTextCacheWordCount()";
static UIMeasureCacheItem g_default_item;
static UITextConfig g_default_text_config;

// ---- Hashes -----------------------------------------------------------------------------------

static inline u64 lay__rotl(u64 v, u32 k) { return (v << k) | (v >> (64 - k)); }

// One 16-byte block through both lanes.
#define LAY__HASH_LANE(a, b, c, d, m)         \
  do {                                        \
    u64 t_ = ((m) ^ (a)) + (b);               \
    u64 s_ = (d) + (c);                       \
    (c) = s_;                                 \
    (d) = lay__rotl((d), 17) ^ s_;            \
    (a) = s_ + t_;                            \
    (b) = (d) + (lay__rotl((b), 17) ^ t_);    \
  } while (0)

// The little-endian value of r bytes (0..8) at p, zero-padded: overlapping loads, no copy.
static inline u64 lay__load_tail(const u8* p, u64 r) {
  if (r >= 8) {
    u64 v;
    memcpy(&v, p, 8);
    return v;
  }
  if (r >= 4) {
    u32 lo, hi;
    memcpy(&lo, p, 4);
    memcpy(&hi, p + r - 4, 4);
    return (u64)lo | ((u64)hi << (8 * (r - 4)));
  }
  if (r == 0) return 0;
  return (u64)p[0] | ((u64)p[r / 2] << (8 * (r / 2))) | ((u64)p[r - 1] << (8 * (r - 1)));
}

// Both lanes over the bytes; each lane's result before they are XOR-ed.
static inline void lay__hash_lanes(const u8* data, u64 length, u64* r0_out, u64* r1_out) {
  u64 a0 = 0x6a09e667f3bcc908ull, b0 = 0xbb67ae8584caa73bull, c0 = 0x3c6ef372fe94f82bull, d0 = 0xa54ff53a5f1d36f1ull;
  u64 a1 = a0, b1 = b0, c1 = c0, d1 = d0;
  u64 at = 0;
  for (; at + 16 <= length; at += 16) {
    u64 m0, m1;
    memcpy(&m0, data + at, 8);
    memcpy(&m1, data + at + 8, 8);
    LAY__HASH_LANE(a0, b0, c0, d0, m0);
    LAY__HASH_LANE(a1, b1, c1, d1, m1);
  }
  if (at < length) {  // the last block, zero-padded
    u64 rest = length - at;
    u64 m0 = lay__load_tail(data + at, rest < 8 ? rest : 8);
    u64 m1 = rest > 8 ? lay__load_tail(data + at + 8, rest - 8) : 0;
    LAY__HASH_LANE(a0, b0, c0, d0, m0);
    LAY__HASH_LANE(a1, b1, c1, d1, m1);
  }
  *r0_out = (lay__rotl(d0, 17) ^ (d0 + c0)) + (lay__rotl(b0, 17) ^ (b0 + a0)) + (d0 + c0) + (b0 + a0);
  *r1_out = (lay__rotl(d1, 17) ^ (d1 + c1)) + (lay__rotl(b1, 17) ^ (b1 + a1)) + (d1 + c1) + (b1 + a1);
}

#undef LAY__HASH_LANE

u64 lay_hash_data(const u8* data, u64 length) {
  u64 r0, r1;
  lay__hash_lanes(data, length, &r0, &r1);
  return r0 ^ r1;
}

static inline u64 lay__mum(u64 a, u64 b) {
  unsigned __int128 p = (unsigned __int128)a * b;
  return (u64)p ^ (u64)(p >> 64);
}

static inline u64 lay__f32_bits(f32 v) {
  u32 u;
  memcpy(&u, &v, 4);
  return u;
}

// The cache key of a text and its configuration. The data hash (lane 0 XOR lane 1) is 0 for every
// text whose 16-byte blocks have equal halves (empty, all zero bytes, "----------------"), since
// both lanes then see the same words, and its zero padding hides the length; so the key takes the
// two lanes apart and the length beside them. A statically allocated text is keyed by its pointer
// and length. Two multiply-folds take the text and the configuration side by side and a third
// joins them.
static u32 lay__measure_key(UILayoutString text, const UITextConfig* config) {
  u64 n = (u64)(text.length > 0 ? text.length : 0);
  u64 x0, x1;
  if (text.is_statically_allocated) {
    x0 = (u64)(uintptr_t)text.chars;
    x1 = 0;
  } else {
    lay__hash_lanes((const u8*)text.chars, n, &x0, &x1);
  }
  u64 shape = lay__f32_bits(config->line_height) | (((n << 1) | (text.is_statically_allocated ? 1u : 0u)) << 32);
  u64 face = (u64)config->font_id | ((u64)config->outline_size << 16) | (lay__f32_bits(config->font_size) << 32);
  u64 text_part = lay__mum(x0 ^ 0x243f6a8885a308d3ull, x1 ^ shape ^ 0x13198a2e03707344ull);
  u64 config_part = lay__mum(face ^ 0xa4093822299f31d0ull, lay__f32_bits(config->letter_spacing) ^ 0x082efa98ec4e6c89ull);
  u64 h = lay__mum(text_part ^ 0x452821e638d01377ull, config_part ^ 0xbe5466cf34e90c6cull);
  return (u32)(h ^ (h >> 32)) + 1;
}

// n bytes (at most LAY_TEXT_KEY_BYTES) compared with word loads inside both ranges, the last one
// overlapping the one before.
static inline bool lay__same_text(const char* a, const char* b, u32 n) {
  if (n >= 8) {
    u64 diff = 0, x, y;
    for (u32 i = 0; i + 8 < n; i += 8) {
      memcpy(&x, a + i, 8), memcpy(&y, b + i, 8);
      diff |= x ^ y;
    }
    memcpy(&x, a + n - 8, 8), memcpy(&y, b + n - 8, 8);
    return (diff | (x ^ y)) == 0;
  }
  if (n >= 4) {
    u32 x0, y0, x1, y1;
    memcpy(&x0, a, 4), memcpy(&y0, b, 4), memcpy(&x1, a + n - 4, 4), memcpy(&y1, b + n - 4, 4);
    return ((x0 ^ y0) | (x1 ^ y1)) == 0;
  }
  if (n == 0) return true;
  return a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1];  // every byte of 1 to 3
}

// lay__measure_key of the pass's text at `place` among its texts: the last pass's key there when
// the key would be made of the same things, else made and kept there.
static_assert(offsetof(UITextConfig, line_height) == offsetof(UITextConfig, letter_spacing) + 4, "spacing and line height");
static inline __attribute__((always_inline)) u32 lay__declared_key(UILayoutContext* c, UILayoutString text, const UITextConfig* config,
                                                                   i32 place) {
  if (place >= c->text_keys.capacity) return lay__measure_key(text, config);
  LayTextKey* k = &c->text_keys.items[place];
  const u32 n = (u32)(text.length > 0 ? text.length : 0);
  const u64 kind = text.is_statically_allocated ? 1 : (n <= LAY_TEXT_KEY_BYTES ? 2 : 0);
  u64 terms[3];
  terms[0] = (u64)n | kind << 32;
  terms[1] = (u64)config->font_id | (u64)config->outline_size << 16 | lay__f32_bits(config->font_size) << 32;
  memcpy(&terms[2], &config->letter_spacing, 8);
  if (kind != 0 && ((terms[0] ^ k->terms[0]) | (terms[1] ^ k->terms[1]) | (terms[2] ^ k->terms[2])) == 0 &&
      (kind == 1 ? k->chars == text.chars : lay__same_text(k->bytes, text.chars, n)))
    return k->key;
  u32 key = lay__measure_key(text, config);
  k->terms[0] = terms[0], k->terms[1] = terms[1], k->terms[2] = terms[2];
  k->chars = text.chars;
  k->key = key;
  if (kind == 2 && n) memcpy(k->bytes, text.chars, n);
  return key;
}

// ---- Measurement cache ------------------------------------------------------------------------

static UITextDimensions lay__measure(UILayoutContext* c, const char* chars, i32 length, const char* base, UITextConfig* config) {
  UIMeasureTextFunction f = lay__g_measure_text;
  if (!f) return UITextDimensions{};
  return f(UITextSlice{length, chars, base}, config, c->measure_text_user_data);
}

void lay_reset_measure_text_cache(void) {
  UILayoutContext* c = lay__current;
  if (c) c->reset_pending = true;
}

static void lay__perform_reset(UILayoutContext* c) {
  c->measure_cache_free.length = 0;
  c->measured_words_free.length = 0;
  c->measured_words.length = 0;
  for (i32 i = 0; i < c->measure_cache_buckets.capacity; ++i) c->measure_cache_buckets.items[i] = 0;
  c->measure_cache.length = c->measure_cache.capacity > 0 ? 1 : 0;
  c->reset_pending = false;
}

static bool lay__words_full(UILayoutContext* c) {
  if (c->measured_words.length < c->measured_words.capacity - 1 || c->measured_words_free.length > 0) return false;
  if (!c->text_measurement_exceeded) {
    c->text_measurement_exceeded = true;
    lay__report_kind(c, UI_LAYOUT_ERROR_WORD_CACHE_FULL, LAY_WORDS_FULL_TEXT);
  }
  return true;
}

// Stores a word after `previous` (-1: the item's first); returns its index.
static i32 lay__add_word(UILayoutContext* c, UIMeasureCacheItem* item, i32 previous, UIMeasuredWord word) {
  i32 index;
  if (c->measured_words_free.length > 0) {
    index = c->measured_words_free.items[--c->measured_words_free.length];
    if (c->measured_words.length <= index) c->measured_words.length = index + 1;
  } else {
    index = c->measured_words.length++;
  }
  word.next = -1;
  c->measured_words.items[index] = word;
  if (previous >= 0) c->measured_words.items[previous].next = index;
  else item->first_word = index;
  return index;
}

static u32 lay__bucket_count(const UILayoutContext* c) {
  i32 n = c->max_measure_text_cache_word_count / 32;
  if (n > c->measure_cache_buckets.capacity) n = c->measure_cache_buckets.capacity;
  return n > 0 ? (u32)n : 1u;
}

// key modulo the bucket count, exact for every 32-bit key and count (Lemire, Kaser and Kurz,
// "Faster remainder by direct computation").
static u32 lay__bucket_of(UILayoutContext* c, u32 key) {
  u32 d = lay__bucket_count(c);
  if (c->measure_bucket_divisor != d) {
    c->measure_bucket_divisor = d;
    c->measure_bucket_magic = 0xffffffffffffffffull / d + 1;
  }
  u64 low = c->measure_bucket_magic * key;
  return (u32)(((unsigned __int128)low * d) >> 64);
}

// Evicts an item unused for 3 passes: its words and slot go to the free lists.
static void lay__evict(UILayoutContext* c, i32 index) {
  UIMeasureCacheItem* item = &c->measure_cache.items[index];
  for (i32 w = item->first_word; w >= 0; w = c->measured_words.items[w].next)
    if (c->measured_words_free.length < c->measured_words_free.capacity)
      c->measured_words_free.items[c->measured_words_free.length++] = w;
  *item = UIMeasureCacheItem{};
  if (c->measure_cache_free.length < c->measure_cache_free.capacity) c->measure_cache_free.items[c->measure_cache_free.length++] = index;
}

struct LayMeasureScan {
  UILayoutContext* c;
  UIMeasureCacheItem* item;
  UITextConfig* config;
  const char* chars;
  i32 last_word;
  f32 ascent, descent, line_width, widest_line;
  bool failed;
};

static f32 lay__scan_measure(LayMeasureScan* s, i32 start, i32 length) {
  UITextDimensions d = lay__measure(s->c, s->chars + start, length, s->chars, s->config);
  if (d.width > s->item->min_width) s->item->min_width = d.width;
  if (d.height - d.ascent > s->descent) s->descent = d.height - d.ascent;
  if (d.ascent > s->ascent) s->ascent = d.ascent;
  return d.width;
}

static bool lay__scan_store(LayMeasureScan* s, i32 start, i32 length, f32 width) {
  if (lay__words_full(s->c)) return false;
  s->last_word = lay__add_word(s->c, s->item, s->last_word, UIMeasuredWord{start, length, width, -1});
  s->line_width += width;
  return true;
}

// The word-by-word scan of a new item (steps 6-9); false when the word table filled.
static bool lay__scan_words(LayMeasureScan* s, i32 length) {
  f32 space = lay__measure(s->c, " ", 1, " ", s->config).width;
  i32 b = 0;
  u32 previous = 0;
  for (i32 i = 0; i < length; ++i) {
    u8 ch = (u8)s->chars[i];
    if ((ch & 0xC0) != 0x80) {
      u32 cp = 0;
      utf8_decode_at(s->chars, (u32)length, (u32)i, &cp);
      if (b < i && previous && unicode_can_break_between(previous, cp)) {
        if (!lay__scan_store(s, b, i - b, lay__scan_measure(s, b, i - b))) return false;
        b = i;
      }
      previous = cp;
    }
    if (ch == ' ') {
      f32 w = lay__scan_measure(s, b, i - b);
      if (!lay__scan_store(s, b, i - b + 1, w + space)) return false;
      b = i + 1;
      previous = 0;
    } else if (ch == '\n') {
      if (i > b && !lay__scan_store(s, b, i - b, lay__scan_measure(s, b, i - b))) return false;
      if (!lay__scan_store(s, i + 1, 0, 0)) return false;
      s->item->contains_newlines = true;
      if (s->line_width > s->widest_line) s->widest_line = s->line_width;
      s->line_width = 0;
      b = i + 1;
      previous = 0;
    }
  }
  if (length > b && !lay__scan_store(s, b, length - b, lay__scan_measure(s, b, length - b))) return false;
  return true;
}

// The all-zero item a failed measurement answers, cleared again for every failure (a caller may
// have written into the last one).
static UIMeasureCacheItem* lay__default_item(void) {
  g_default_item = UIMeasureCacheItem{};
  g_default_item.first_word = -1;  // no words: a failed measurement breaks into nothing
  return &g_default_item;
}

static UIMeasureCacheItem* lay__measure_keyed(UILayoutContext* c, UILayoutString text, UITextConfig* config, u32 key);

// The measured item of a text under a configuration; `place` is the text's place among the
// pass's texts when it is being declared (its key may be the last pass's there), else -1.
static UIMeasureCacheItem* lay__measure_cached(UILayoutContext* c, UILayoutString text, UITextConfig* config, i32 place) {
  if (!lay__g_measure_text) {
    if (!c->measure_function_missing) {
      c->measure_function_missing = true;
      lay__report_kind(c, UI_LAYOUT_ERROR_MEASURE_FUNCTION_MISSING, "layout: no text measuring function is set");
    }
    return lay__default_item();
  }
  if (c->reset_pending && !c->measuring) lay__perform_reset(c);
  if (!c->measure_cache.items || !c->measure_cache_buckets.items) return lay__default_item();
  u32 key = place >= 0 ? lay__declared_key(c, text, config, place) : lay__measure_key(text, config);
  return lay__measure_keyed(c, text, config, key);
}

// The lookup of a key: the item of its bucket with the key (items unused for 3 passes met on the
// way evicted), else a new one measured.
static UIMeasureCacheItem* lay__measure_keyed(UILayoutContext* c, UILayoutString text, UITextConfig* config, u32 key) {
  u32 bucket = lay__bucket_of(c, key);
  i32 index = c->measure_cache_buckets.items[bucket], previous = 0;
  while (index != 0) {
    UIMeasureCacheItem* item = &c->measure_cache.items[index];
    if (item->key == key) {
      item->generation = c->generation;
      return item;
    }
    i32 next = item->next;
    if (c->generation - item->generation >= 3) {
      if (previous) c->measure_cache.items[previous].next = next;
      else c->measure_cache_buckets.items[bucket] = next;
      lay__evict(c, index);
    } else {
      previous = index;
    }
    index = next;
  }
  i32 slot;
  if (c->measure_cache_free.length > 0) {
    slot = c->measure_cache_free.items[--c->measure_cache_free.length];
  } else {
    if (c->measure_cache.length >= c->measure_cache.capacity - 1) {
      if (!c->text_measurement_exceeded) {
        c->text_measurement_exceeded = true;
        lay__report_kind(c, UI_LAYOUT_ERROR_CAPACITY, LAY_MEASURE_FULL_TEXT);
      }
      return lay__default_item();
    }
    slot = c->measure_cache.length++;
  }
  UIMeasureCacheItem* item = &c->measure_cache.items[slot];
  *item = UIMeasureCacheItem{};
  item->first_word = -1;
  item->widest_char_width = -1;
  item->key = key;
  item->generation = c->generation;
  bool was_measuring = c->measuring;
  c->measuring = true;
  LayMeasureScan s = {c, item, config, text.chars, -1, 0, 0, 0, 0, false};
  if (!lay__scan_words(&s, text.length > 0 ? text.length : 0)) {
    c->measuring = was_measuring;
    lay__evict(c, slot);
    return lay__default_item();
  }
  item->width = fmaxf(fmaxf(s.widest_line, s.line_width) - config->letter_spacing, 0.0f);
  item->ascent = s.ascent;
  item->height = s.descent + s.ascent;
  if (previous) c->measure_cache.items[previous].next = slot;
  else c->measure_cache_buckets.items[bucket] = slot;
  c->measuring = was_measuring;
  return item;
}

// lay__measure_cached of a text being declared at `place` among the pass's texts, its slot in
// *slot (0 for an item outside the cache). The usual case is taken in place: a measuring function,
// the cache usable, its key the last pass's at this place and its item the first of its bucket,
// which the lookup finds at once without evicting anything.
static inline __attribute__((always_inline)) UIMeasureCacheItem* lay__measure_declared(UILayoutContext* c, UILayoutString text,
                                                                                     UITextConfig* config, i32 place, i32* slot) {
  UIMeasureCacheItem* m;
  if (lay__g_measure_text && !(c->reset_pending && !c->measuring) && c->measure_cache.items && c->measure_cache_buckets.items) {
    u32 key = lay__declared_key(c, text, config, place);
    i32 index = c->measure_cache_buckets.items[lay__bucket_of(c, key)];
    if (index != 0 && c->measure_cache.items[index].key == key) {
      m = &c->measure_cache.items[index];
      m->generation = c->generation;
      *slot = index;
      return m;
    }
    m = lay__measure_keyed(c, text, config, key);
  } else {
    m = lay__measure_cached(c, text, config, place);
  }
  *slot = m >= c->measure_cache.items && m < c->measure_cache.items + c->measure_cache.length ? (i32)(m - c->measure_cache.items) : 0;
  return m;
}

UIMeasureCacheItem* lay_measure_text_cached(UILayoutString text, UITextConfig* config) {
  UILayoutContext* c = lay__current;
  if (!c || !config) return lay__default_item();
  return lay__measure_cached(c, text, config, -1);
}

// The widest single code point of the text (spaces and newlines skipped), kept in the item.
static f32 lay__widest_char(UILayoutContext* c, UIMeasureCacheItem* item, UILayoutString text, UITextConfig* config) {
  if (item->widest_char_width >= 0) return item->widest_char_width;
  bool was = c->measuring;
  c->measuring = true;
  f32 widest = 0;
  for (i32 i = 0; i < text.length;) {
    i32 n = 1;
    while (i + n < text.length && ((u8)text.chars[i + n] & 0xC0) == 0x80) n++;
    if (text.chars[i] != ' ' && text.chars[i] != '\n') widest = fmaxf(widest, lay__measure(c, text.chars + i, n, text.chars, config).width);
    i += n;
  }
  c->measuring = was;
  if (item != &g_default_item) item->widest_char_width = widest;
  return widest;
}

// The width of "\u2026" in a configuration, which every ellipsis text asks at declaration and again
// when it is cut: kept in the measurement cache under the string's own address, so it is measured
// once per configuration and dropped with the cache. The item's narrowest width is the one
// measurement of its one word; a width of zero or less (not kept there) is measured again.
static f32 lay__ellipsis_width(UILayoutContext* c, UITextConfig* config) {
  const u32 size = (u32)lay__f32_bits(config->font_size), spacing = (u32)lay__f32_bits(config->letter_spacing);
  const u32 line = (u32)lay__f32_bits(config->line_height);
  // Found again under the same terms in this pass, the lookup would find the same item (its
  // generation already this pass's, the bucket's chain up to it already walked) and answer the same.
  if (c->ellipsis_pass == c->generation + 1 && !c->reset_pending && c->ellipsis_font_id == config->font_id &&
      c->ellipsis_outline_size == config->outline_size && c->ellipsis_size_bits == size && c->ellipsis_spacing_bits == spacing &&
      c->ellipsis_line_bits == line)
    return c->ellipsis_width;
  UIMeasureCacheItem* item = lay_measure_text_cached(UILayoutString{true, 3, LAY_ELLIPSIS}, config);
  if (item->min_width > 0) {
    if (item != &g_default_item) {
      c->ellipsis_pass = c->generation + 1;
      c->ellipsis_font_id = config->font_id, c->ellipsis_outline_size = config->outline_size;
      c->ellipsis_size_bits = size, c->ellipsis_spacing_bits = spacing, c->ellipsis_line_bits = line;
      c->ellipsis_width = item->min_width;
    }
    return item->min_width;
  }
  return lay__measure(c, LAY_ELLIPSIS, 3, LAY_ELLIPSIS, config).width;
}

// ---- Declaring text ---------------------------------------------------------------------------

UITextConfig* lay_store_text_config(UITextConfig config) {
  UILayoutContext* c = lay__current;
  g_default_text_config = UITextConfig{};
  if (!c || c->elements_exceeded || c->text_configs.length >= c->text_configs.capacity) return &g_default_text_config;
  UITextConfig* slot = lay__push(c, &c->text_configs);
  *slot = config;
  return slot;
}

UITextConfig* lay_text_config_slot(void) {
  UILayoutContext* c = lay__current;
  if (!c || c->elements_exceeded || c->text_configs.length >= c->text_configs.capacity) return nullptr;
  return lay__push(c, &c->text_configs);
}

// The text element, past the checks of its declaration, with its configuration.
static inline __attribute__((always_inline)) void lay__open_text(UILayoutContext* c, UILayoutString text, UITextConfig* config) {
  UILayoutElement* parent = &c->elements.items[c->open_stack.items[c->open_stack.length - 1]];
  i32 index = c->elements.length;
  UILayoutElement* e = lay__push(c, &c->elements);
  e->layout_config = lay__no_layout();
  c->element_clip_ids.items[index] = c->open_clip_stack.length > 0 ? c->open_clip_stack.items[c->open_clip_stack.length - 1] : 0;
  c->element_clip_ids.length = index + 1;
  c->element_id_strings.items[index] = UILayoutString{};
  c->element_id_strings.length = index + 1;
  *lay__push_whole(c, &c->children_buffer) = index;
  i32 slot;
  UIMeasureCacheItem* m = lay__measure_declared(c, text, config, c->text_element_data.length, &slot);
  UIElementId id = {};  // lay_hash_number(parent->child_count, parent->id), made inline
  id.id = lay__hash_number_id(parent->child_count, parent->id);
  id.offset = parent->child_count;
  id.base_id = parent->id;
  e->id = id.id;
  // The record after the one last found, as lay__add_hash_item tries it first (any other case
  // takes the full lookup).
  i32 hint = c->hash_hint;
  if (c->hash_items.length < c->hash_items.capacity - 1 && (u32)hint < (u32)c->hash_items.length &&  // 0 <= hint < length
      c->hash_items.items[hint].element_id.id == id.id && c->hash_items.items[hint].generation <= c->generation) {
    c->hash_hint = hint + 1;
    lay__record_declared(c, &c->hash_items.items[hint], id, e, 0);
  } else {
    lay__add_hash_item(c, id, e, 0);
  }
  f32 height = config->line_height > 0 ? config->line_height : m->height;
  e->width = m->width;
  e->height = height;
  e->baseline = (height - m->height) * 0.5f + m->ascent;
  if (config->wrap_mode == LAY_WRAP_ELLIPSIS_END || config->wrap_mode == LAY_WRAP_ELLIPSIS_START)
    e->min_width = lay__ellipsis_width(c, config);
  else if (config->wrap_mode == LAY_WRAP_WORDS_BREAK)
    e->min_width = lay__widest_char(c, m, text, config);
  else
    e->min_width = m->min_width;
  e->min_height = height;
  UITextElementData* data = lay__push_whole(c, &c->text_element_data);
  *data = UITextElementData{text, m->width, m->height, m->ascent, index, 0, nullptr, slot, slot ? m->key : 0u};
  e->text_data = data;
  // Its one attached configuration (with the list full, reported, the element goes without).
  LayArray<UIAttachedConfig>* attached = &c->attached_configs;
  if (attached->items && attached->length < attached->capacity) {
    UIAttachedConfig* a = &attached->items[attached->length++];
    *a = UIAttachedConfig{LAY_CONFIG_TEXT, config};
    e->attached = a;
    e->attached_count = 1;
    e->config_kinds = (u16)(1u << LAY_CONFIG_TEXT);
  } else {
    lay__push(c, attached);
  }
  e->pointer_mode = parent->pointer_mode;
  parent->child_count++;
}

void lay_open_text_element(UILayoutString text, UITextConfig* config) {
  UILayoutContext* c = lay__current;
  if (!c || c->elements_exceeded || c->open_stack.length < 1) return;
  if (c->elements.length >= c->elements.capacity - 1) {
    c->elements_exceeded = true;
    return;
  }
  if (!config) config = lay_store_text_config(UITextConfig{});
  lay__open_text(c, text, config);
}

void lay_open_text_plain(UILayoutString text, UIColor color, u16 font_id, f32 font_size, i32 wrap_mode) {
  UILayoutContext* c = lay__current;
  // The configuration's slot is taken first, as lay_text_config_slot takes it; without one the
  // element has the shared all-zero configuration, as lay_store_text_config then gives it.
  UITextConfig* config;
  if (!c || c->elements_exceeded) {
    g_default_text_config = UITextConfig{};
    return;  // declared nowhere
  }
  if (c->text_configs.length >= c->text_configs.capacity) {
    g_default_text_config = UITextConfig{};
    config = &g_default_text_config;
  } else {
    config = &c->text_configs.items[c->text_configs.length++];
    *config = UITextConfig{};
    config->text_color = color;
    config->font_id = font_id;
    config->font_size = font_size;
    config->wrap_mode = wrap_mode;
  }
  if (c->open_stack.length < 1) return;
  if (c->elements.length >= c->elements.capacity - 1) {
    c->elements_exceeded = true;
    return;
  }
  lay__open_text(c, text, config);
}

// ---- Line breaking ----------------------------------------------------------------------------

struct LayLines {
  UILayoutContext* c;
  UITextElementData* data;
  f32 line_height;
};

static bool lay__emit_line(LayLines* l, f32 width, i32 start, i32 length, bool truncated, bool at_start) {
  UILayoutContext* c = l->c;
  if (c->wrapped_lines.length >= c->wrapped_lines.capacity - 1) return false;
  UIWrappedLine* line = &c->wrapped_lines.items[c->wrapped_lines.length++];
  *line = UIWrappedLine{width, l->line_height, UILayoutString{false, length, l->data->text.chars + start}, truncated, at_start};
  if (l->data->wrapped_line_count++ == 0) l->data->wrapped_lines = line;
  return true;
}

static f32 lay__width_of(UILayoutContext* c, const char* text, i32 start, i32 length, UITextConfig* config) {
  return lay__measure(c, text + start, length, text, config).width;
}

static inline bool lay__continuation(const char* text, i32 i) { return ((u8)text[i] & 0xC0) == 0x80; }

// The longest prefix of text[start, start + length) that fits `room`, in bytes ending at a code
// point start: a binary search over byte positions, each probe moved back to a code point start
// (fitting is monotonic in the moved position, which is monotonic in the probe).
static i32 lay__fit_prefix(UILayoutContext* c, const char* text, i32 start, i32 length, f32 room, UITextConfig* config) {
  auto back = [&](i32 p) {
    while (p > 0 && p < length && lay__continuation(text + start, p)) p--;
    return p;
  };
  i32 lo = 0, hi = length;
  while (lo < hi) {
    i32 mid = lo + (hi - lo + 1) / 2;
    if (lay__width_of(c, text, start, back(mid), config) <= room) lo = mid;
    else hi = mid - 1;
  }
  return back(lo);
}

// The smallest code point start i whose remainder text[i, length) fits `room` (length itself, the
// empty remainder, always fits): probes moved forward to a code point start.
static i32 lay__fit_suffix(UILayoutContext* c, const char* text, i32 length, f32 room, UITextConfig* config) {
  auto forward = [&](i32 p) {
    while (p < length && lay__continuation(text, p)) p++;
    return p;
  };
  i32 lo = 0, hi = length;
  while (lo < hi) {
    i32 mid = lo + (hi - lo) / 2;
    i32 p = forward(mid);
    if (lay__width_of(c, text, p, length - p, config) <= room) hi = mid;
    else lo = mid + 1;
  }
  return forward(lo);
}

static void lay__break_truncated(LayLines* l, UILayoutElement* e, UIMeasureCacheItem* m, UITextConfig* config) {
  UILayoutContext* c = l->c;
  const char* text = l->data->text.chars;
  i32 n = l->data->text.length;
  f32 W = e->width;
  e->height = l->line_height;
  if (W >= m->width) {
    lay__emit_line(l, m->width, 0, n, false, false);
    return;
  }
  f32 room = fmaxf(0.0f, W - lay__ellipsis_width(c, config));
  if (config->wrap_mode == LAY_WRAP_ELLIPSIS_END) {
    lay__emit_line(l, W, 0, lay__fit_prefix(c, text, 0, n, room, config), true, false);
  } else {
    i32 start = lay__fit_suffix(c, text, n, room, config);
    lay__emit_line(l, W, start, n - start, true, true);
  }
}

static void lay__break_words(LayLines* l, UILayoutElement* e, UIMeasureCacheItem* m, UITextConfig* config) {
  UILayoutContext* c = l->c;
  const char* text = l->data->text.chars;
  f32 W = e->width, space = lay__measure(c, " ", 1, " ", config).width, ls = config->letter_spacing;
  i32 line_start = 0, line_length = 0;
  f32 line_width = 0;
  i32 w = m->first_word;
  i32 text_length = l->data->text.length;
  while (w >= 0 && w < c->measured_words.length) {
    if (c->wrapped_lines.length >= c->wrapped_lines.capacity - 1) break;
    UIMeasuredWord word = c->measured_words.items[w];
    // Keys are 32-bit: words of another text under a colliding key must not reach past this one.
    if (word.start_offset < 0 || word.length < 0 || word.start_offset + word.length > text_length) break;
    bool trailing = word.length > 0 && text[word.start_offset + word.length - 1] == ' ';
    f32 fit_width = trailing ? word.width - space : word.width;
    bool newline = word.length == 0;
    if (config->wrap_mode == LAY_WRAP_WORDS_BREAK && line_length == 0 && !newline && fit_width > W) {
      i32 start = word.start_offset, rest = trailing ? word.length - 1 : word.length;
      f32 rest_width = fit_width;
      while (rest > 0 && rest_width > W) {
        i32 take = lay__fit_prefix(c, text, start, rest, W, config);
        if (take == 0) {
          take = 1;
          while (take < rest && ((u8)text[start + take] & 0xC0) == 0x80) take++;
        }
        if (!lay__emit_line(l, lay__width_of(c, text, start, take, config), start, take, false, false)) return;
        start += take, rest -= take;
        rest_width = lay__width_of(c, text, start, rest, config);
      }
      line_start = start;
      line_length = rest + (trailing ? 1 : 0);
      line_width = rest_width + (trailing ? space : 0) + ls;
      w = word.next;
      continue;
    }
    if (line_length == 0 && !newline && fit_width > W) {
      if (!lay__emit_line(l, word.width, word.start_offset, word.length, false, false)) return;
      w = word.next;
      continue;
    }
    if (newline || line_width + fit_width > W) {
      // The current line ends here, without a trailing space; an empty line or a newline moves
      // on to the next word, otherwise the word starts the next line.
      i32 len = line_length;
      f32 width = line_width;
      if (len > 0 && text[line_start + len - 1] == ' ') len--, width -= space;
      if (!lay__emit_line(l, fmaxf(width, 0.0f), line_start, len, false, false)) return;
      bool was_empty = line_length == 0;
      line_length = 0;
      line_width = 0;
      if (was_empty || newline) w = word.next;
      continue;
    }
    if (line_length == 0) line_start = word.start_offset;
    line_width += word.width + ls;
    line_length += word.length;
    w = word.next;
  }
  if (line_length > 0) lay__emit_line(l, fmaxf(line_width - ls, 0.0f), line_start, line_length, false, false);
}

// The measured item of a declared text: the one found at declaration while its slot still holds
// that key (slots are cleared before reuse, and an emptied cache holds no slot past its length),
// else looked up again; a pending reset is done first, as a lookup does.
static UIMeasureCacheItem* lay__declared_item(UILayoutContext* c, const UITextElementData* data, UITextConfig* config) {
  i32 slot = data->measure_slot;
  if (slot > 0 && slot < c->measure_cache.length && data->measure_key != 0 && !c->reset_pending && lay__g_measure_text &&
      c->measure_cache.items[slot].key == data->measure_key) {
    UIMeasureCacheItem* item = &c->measure_cache.items[slot];
    item->generation = c->generation;
    return item;
  }
  return lay_measure_text_cached(data->text, config);
}

void lay__wrap_text_elements(UILayoutContext* c) {
  for (i32 i = 0; i < c->text_element_data.length; ++i) {
    UITextElementData* data = &c->text_element_data.items[i];
    UILayoutElement* e = &c->elements.items[data->element_index];
    UITextConfig* config = (UITextConfig*)lay__find_config(e, LAY_CONFIG_TEXT);
    if (!config) continue;
    UIMeasureCacheItem* m = lay__declared_item(c, data, config);
    data->wrapped_line_count = 0;
    data->wrapped_lines = nullptr;
    bool truncating = config->wrap_mode == LAY_WRAP_ELLIPSIS_END || config->wrap_mode == LAY_WRAP_ELLIPSIS_START;
    if (!truncating && !m->contains_newlines && e->width >= m->width) {
      // The whole text on one line of the element's height, written in place.
      if (c->wrapped_lines.length < c->wrapped_lines.capacity - 1) {
        UIWrappedLine* line = &c->wrapped_lines.items[c->wrapped_lines.length++];
        *line = UIWrappedLine{e->width, e->height, UILayoutString{false, data->text.length, data->text.chars}, false, false};
        data->wrapped_line_count = 1;
        data->wrapped_lines = line;
      }
      continue;
    }
    LayLines l = {c, data, config->line_height > 0 ? config->line_height : m->height};
    if (truncating) {
      lay__break_truncated(&l, e, m, config);
      continue;
    }
    lay__break_words(&l, e, m, config);
    e->height = l.line_height * (f32)data->wrapped_line_count;
  }
}

// ---- Text commands ----------------------------------------------------------------------------

// A text command's words that take in the padding after a field (see lay__emit_text_commands).
static_assert(offsetof(UIRenderCommand, data.text.length) + 8 == offsetof(UIRenderCommand, data.text.chars) &&
                  offsetof(UIRenderCommand, data.text.font_id) + 4 == offsetof(UIRenderCommand, data.text.font_size) &&
                  offsetof(UIRenderCommand, data.text.element_box) + sizeof(UIBox) + 4 == offsetof(UIRenderCommand, baseline) &&
                  offsetof(UIRenderCommand, baseline) + 8 == offsetof(UIRenderCommand, user_data) &&
                  offsetof(UIRenderCommand, z_index) == offsetof(UIRenderCommand, id) + 4 &&
                  offsetof(UIRenderCommand, id) + 8 == offsetof(UIRenderCommand, opacity) &&
                  offsetof(UIRenderCommand, command_type) + 8 == sizeof(UIRenderCommand),
              "text command words");

static inline void lay__put_u32(u8* at, u32 v) { memcpy(at, &v, 4); }
static inline void lay__put_u64(u8* at, u64 v) { memcpy(at, &v, 8); }

void lay__emit_text_commands(UILayoutContext* c, UILayoutElement* e, UIBox box, const UITreeWorkEntry* entry) {
  const UITextElementData* data = e->text_data;
  const UITextConfig* config = (const UITextConfig*)lay__find_config(e, LAY_CONFIG_TEXT);
  if (!data || !config) return;
  f32 y = box.y;
  for (i32 i = 0; i < data->wrapped_line_count; ++i) {
    const UIWrappedLine* line = &data->wrapped_lines[i];
    if (line->line.length == 0 && !line->truncated) {
      y += line->height;
      continue;
    }
    if (c->render_commands.length >= c->render_commands.capacity - 1) {
      if (!c->render_commands_exceeded) {
        c->render_commands_exceeded = true;
        lay__report_kind(c, UI_LAYOUT_ERROR_CAPACITY,
                         "layout: out of render commands; raise the element capacity with Lay_SetMaxElementCount()");
      }
      return;
    }
    f32 offset = config->text_alignment == 1 ? (box.width - line->width) * 0.5f
                 : config->text_alignment == 2 ? box.width - line->width : 0.0f;
    // Written in its slot: a command built aside and copied over is read back with wide loads
    // that wait for its narrow stores. Every byte is written (the padding as zeros, as a cleared
    // command holds it), without a clear of the whole record first.
    UIRenderCommand& cmd = c->render_commands.items[c->render_commands.length++];
    u8* raw = (u8*)&cmd;
    cmd.box = UIBox{box.x + offset, y, line->width, line->height};
    cmd.command_type = UI_RENDER_COMMAND_TEXT;
    lay__put_u32(raw + offsetof(UIRenderCommand, command_type) + 4, 0);  // the tail padding
    lay__put_u64(raw + offsetof(UIRenderCommand, data.text.length), (u32)line->line.length);  // with the padding after it
    cmd.data.text.chars = line->line.chars;
    cmd.data.text.base_chars = data->text.chars;
    cmd.data.text.color = config->text_color;
    lay__put_u32(raw + offsetof(UIRenderCommand, data.text.font_id), config->font_id);  // with the padding after it
    cmd.data.text.font_size = config->font_size;
    cmd.data.text.letter_spacing = config->letter_spacing;
    cmd.data.text.line_height = config->line_height;
    cmd.data.text.truncated = line->truncated;
    cmd.data.text.ellipsis_at_start = line->ellipsis_at_start;
    memcpy(cmd.data.text.renderer_bytes, config->renderer_bytes, 16);
    cmd.data.text.outline_size = config->outline_size;
    cmd.data.text.element_box = box;
    lay__put_u32(raw + offsetof(UIRenderCommand, data.text.element_box) + sizeof(UIBox), 0);  // the rest of the data
    u32 baseline_bits;
    memcpy(&baseline_bits, &e->baseline, 4);
    lay__put_u64(raw + offsetof(UIRenderCommand, baseline), baseline_bits);  // with the padding after it
    cmd.user_data = config->user_data;
    c->text_commands++;
    c->user_data_commands += config->user_data != nullptr;
    c->text_user_data_commands += config->user_data != nullptr;
    if (!data->text.is_statically_allocated && c->copied_text_commands.length < c->copied_text_commands.capacity)
      c->copied_text_commands.items[c->copied_text_commands.length++] = c->render_commands.length - 1;
    lay__put_u64(raw + offsetof(UIRenderCommand, id), e->id);  // with a zero z index and the padding after it
    cmd.opacity = entry->opacity;
    cmd.second_factor = entry->second_factor;
    cmd.transform = entry->world_render;
    cmd.clip_path_index = entry->clip_path_index;
    y += line->height;
  }
}

const UITextElementData* ui_text_layout_element_data(i32 index) {
  UILayoutContext* c = lay__current;
  if (!c || index < 0 || index >= c->text_element_data.length) return nullptr;
  return &c->text_element_data.items[index];
}

f32 ui_text_layout_element_width(i32 index) {
  const UITextElementData* d = ui_text_layout_element_data(index);
  return d ? lay__current->elements.items[d->element_index].width : 0.0f;
}
