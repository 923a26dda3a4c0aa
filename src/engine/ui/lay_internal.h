// Internals shared by the layout engine's sources: the context record, its arrays and helpers.
#pragma once

#include <math.h>
#include <emmintrin.h>
#include <stddef.h>
#include <xmmintrin.h>

#include "engine/ui/lay.h"

template <typename T>
struct LayArray {
  i32 capacity;
  i32 length;
  T* items;
};

// The measurement key of the last pass's text at one place among the pass's texts (its n-th text
// declared), with what the key was made of: a text declared there again with the same address (a
// statically allocated one) or the same bytes (any other, up to LAY_TEXT_KEY_BYTES of them) and
// the same configuration terms has the same key, taken without hashing the text again.
#define LAY_TEXT_KEY_BYTES 48
#define LAY_TEXT_KEY_PLACES 1024
struct LayTextKey {
  // The terms as three words: the text's length (0 for a negative one) | its kind << 32 (0 none,
  // 1 statically allocated, 2 the bytes below); font id | outline size << 16 | size bits << 32;
  // letter spacing bits | line height bits << 32.
  u64 terms[3];
  const char* chars;  // a statically allocated text's address
  u32 key;
  char bytes[LAY_TEXT_KEY_BYTES];
};

struct UILayoutContext {
  i32 max_element_count;
  i32 max_measure_text_cache_word_count;
  UILayoutErrorHandler error_handler;
  bool elements_exceeded;
  bool render_commands_exceeded;
  bool text_measurement_exceeded;
  bool measure_function_missing;
  // The measurement cache's bucket count and its reciprocal (2^64 / count + 1), so a key's bucket
  // (key modulo the count) takes two multiplications instead of a division.
  u32 measure_bucket_divisor;
  u64 measure_bucket_magic;
  bool scroll_containers_exceeded;
  i32 hash_hint;  // the per-id record after the one last declared
  UIVec2 pointer_position;
  i32 pointer_state;
  f32 layout_width, layout_height;
  u32 generation;
  uintptr_t arena_reset_offset;
  void* measure_text_user_data;
  UILayoutArena arena;
  // Persistent arrays.
  LayArray<UIScrollContainerData> scroll_containers;
  LayArray<UIElementHashItem> hash_items;
  LayArray<i32> hash_buckets;
  LayArray<UIMeasureCacheItem> measure_cache;
  LayArray<i32> measure_cache_free;
  LayArray<i32> measured_words_free;
  LayArray<i32> measure_cache_buckets;
  LayArray<UIMeasuredWord> measured_words;
  LayArray<UIElementId> pointer_over_ids;
  LayArray<LayTextKey> text_keys;
  // Per-pass arrays.
  LayArray<i32> children_buffer;
  LayArray<UILayoutElement> elements;
  LayArray<UILayoutConfig> layout_configs;
  LayArray<UIAttachedConfig> attached_configs;
  LayArray<UITextConfig> text_configs;
  LayArray<f32> aspect_ratios;
  LayArray<void*> image_refs;
  LayArray<UIFloatingConfig> floating_configs;
  LayArray<UIClipConfig> clip_configs;
  LayArray<void*> custom_refs;
  LayArray<UIBorderConfig> border_configs;
  LayArray<UISharedConfig> shared_configs;
  LayArray<UILayoutString> element_id_strings;
  LayArray<UIWrappedLine> wrapped_lines;
  LayArray<UITreeWorkEntry> tree_work;
  LayArray<UITreeRoot> tree_roots;
  LayArray<i32> children;
  LayArray<i32> open_stack;
  LayArray<UITextElementData> text_element_data;
  LayArray<i32> aspect_ratio_elements;
  LayArray<UIRenderCommand> render_commands;
  LayArray<UIClipPathNode> clip_path_nodes;
  LayArray<bool> visited;
  LayArray<i32> open_clip_stack;
  LayArray<i32> element_clip_ids;
  // The text commands of this pass whose bytes are not statically allocated, in command order:
  // the ones whose text is copied into frame storage when the pass ends.
  LayArray<i32> copied_text_commands;
  bool measuring;
  bool reset_pending;
  bool baseline_rows;  // an element of this pass aligns its children on their baselines
  // Commands of this pass that are text, and that carry a user pointer (at least as many as the
  // list holds): passes over the list that look only at such commands skip it without them.
  i32 text_commands;
  i32 user_data_commands;
  i32 text_user_data_commands;  // text commands with a user pointer (text effects)
  // The width of the ellipsis last found in the measurement cache this pass, and the terms of the
  // configuration it was found under (the ones the cache keys by): every truncating text asks it,
  // a menu's rows in one style after another.
  u32 ellipsis_pass;  // the pass's generation + 1, 0 = none
  u16 ellipsis_font_id, ellipsis_outline_size;
  u32 ellipsis_size_bits, ellipsis_spacing_bits, ellipsis_line_bits;
  f32 ellipsis_width;
};

extern UILayoutContext* lay__current;
// The measuring function lay_measure_text_function answers (read in place by the text half).
extern UIMeasureTextFunction lay__g_measure_text;

// Sizes derived by multiplication (percent of a parent, aspect ratios) are kept below this bound so
// that nested factors cannot overflow to infinity.
static const f32 LAY_MAX_DERIVED_SIZE = 1e12f;
static inline f32 lay__bound(f32 v) {
  return v < LAY_MAX_DERIVED_SIZE ? (v > -LAY_MAX_DERIVED_SIZE ? v : -LAY_MAX_DERIVED_SIZE) : LAY_MAX_DERIVED_SIZE;
}

void lay__report(UILayoutContext* c, i32 kind, UILayoutString text, UIElementId id, UIElementId second);
void lay__report_kind(UILayoutContext* c, i32 kind, const char* text);
void lay__report_internal(UILayoutContext* c);

// Appends one zeroed slot; past the capacity reports an internal error and returns a scratch record.
template <typename T>
T* lay__push(UILayoutContext* c, LayArray<T>* a) {
  if (a->items && a->length < a->capacity) {
    T* slot = &a->items[a->length++];
    *slot = T{};
    return slot;
  }
  lay__report_internal(c);
  static T scratch;
  scratch = T{};
  return &scratch;
}

// Appends one slot the caller writes whole, so not cleared first; past the capacity as lay__push.
template <typename T>
static inline T* lay__push_whole(UILayoutContext* c, LayArray<T>* a) {
  if (a->items && a->length < a->capacity) return &a->items[a->length++];
  return lay__push(c, a);
}

// Outside numbers are kept finite and bounded so that sums over thousands of elements stay finite.
static const f32 LAY_MAX_EXTENT = 1e9f;

// A bound where a NaN falls back to the lower end: a maximum then a minimum (v > lo ? v : lo gives
// lo for a NaN), which compile to the processor's own max and min without a branch.
static inline f32 lay__sane_low(f32 v, f32 lo, f32 hi) {
  f32 t = v > lo ? v : lo;
  return t < hi ? t : hi;
}
static inline void lay__clamp_low(f32* v, f32 lo, f32 hi) { *v = lay__sane_low(*v, lo, hi); }
// Four consecutive fields bounded the same way in one vector (the processor's max gives its
// second operand, lo, for a NaN), so that the declaration reads each group back from one store.
static inline void lay__clamp_low4(f32* v, f32 lo, f32 hi) {
  __m128 t = _mm_max_ps(_mm_loadu_ps(v), _mm_set1_ps(lo));
  _mm_storeu_ps(v, _mm_min_ps(t, _mm_set1_ps(hi)));
}
// A declared sizing axis: a known kind (else fit), its bounds finite and not negative.
static inline void lay__sanitize_axis(UISizingAxis* a) {
  if (a->kind < LAY_SIZING_FIT || a->kind > LAY_SIZING_FIXED) a->kind = LAY_SIZING_FIT;
  if (a->kind == LAY_SIZING_PERCENT) {
    a->min = lay__sane_low(a->min, 0, 1000);
  } else {
    a->min = lay__sane_low(a->min, 0, LAY_MAX_EXTENT);
  }
  a->max = lay__sane_low(a->max, 0, LAY_MAX_FLOAT);
  if (a->kind == LAY_SIZING_FIXED && a->max > LAY_MAX_EXTENT) a->max = LAY_MAX_EXTENT;
}

// The floating part of a declaration, bounded: the element becomes a tree root of its own (an
// anonymous one takes its id here, into *id). The clip part: its configuration and scroll state.
using LayFloatingDecl = decltype(UIElementDecl::floating);
void lay__declare_floating(UILayoutContext* c, UILayoutElement* e, i32 index, const LayFloatingDecl& floating, UIElementId* id);
void lay__declare_clip(UILayoutContext* c, UILayoutElement* e, bool horizontal, bool vertical, bool no_scroll_horizontal,
                       bool no_scroll_vertical, UIVec2 child_offset);
UIElementHashItem* lay__add_hash_item(UILayoutContext* c, UIElementId id, UILayoutElement* element, u32 alias);
UIElementHashItem* lay__get_hash_item(UILayoutContext* c, u32 id);  // the default record when absent
// The element's record of this pass (what a lookup of its id finds), or the default record.
UIElementHashItem* lay__default_record(void);
static inline UIElementHashItem* lay__element_record(const UILayoutElement* e) {
  return e->record ? e->record : lay__default_record();
}
// True when the shared configuration scales, translates, skews or tilts the element.
// The ten terms follow one another from scale_x to perspective_y, so they are compared with their
// identity values as two groups of four and one of two (a NaN term differs, as with !=).
static_assert(offsetof(UISharedConfig, perspective_y) == offsetof(UISharedConfig, scale_x) + 36, "transform terms");
static inline bool lay__shared_moves(const UISharedConfig* s) {
  const f32* t = &s->scale_x;  // scale x, y, translate x, y, linear a, b, c, d, perspective x, y
  __m128 a = _mm_cmpneq_ps(_mm_loadu_ps(t), _mm_setr_ps(1, 1, 0, 0));
  __m128 b = _mm_cmpneq_ps(_mm_loadu_ps(t + 4), _mm_setr_ps(1, 0, 0, 1));
  __m128 p = _mm_cmpneq_ps(_mm_castsi128_ps(_mm_loadl_epi64((const __m128i*)(t + 8))), _mm_setzero_ps());
  return _mm_movemask_ps(_mm_or_ps(_mm_or_ps(a, b), p)) != 0;
}
// The id of lay_hash_number(number, seed).
static inline u32 lay__hash_number_id(u32 number, u32 seed) {
  u32 h = seed + number + 48;
  h += h << 10;
  h ^= h >> 6;
  h += h << 3;
  h ^= h >> 11;
  h += h << 15;
  return h + 1;
}
// The record lookups answer when an id has none (cleared on each such answer).
extern UIElementHashItem lay__g_default_hash_item;
static inline bool lay__hash_item_is_default(const UIElementHashItem* item) { return item == &lay__g_default_hash_item; }
UIElementId lay__anonymous_id(UILayoutContext* c);
void lay__initialize_frame_memory(UILayoutContext* c);

static inline void* lay__find_config(const UILayoutElement* e, i32 kind) {
  if (!(e->config_kinds & (1u << kind))) return nullptr;  // the attached list is not read for absent kinds
  // A kind that is attached has a list of at least one; the first is tried at once (a text's one
  // configuration, a box's shared one, which is attached before any other).
  if (e->attached[0].kind == kind) return e->attached[0].config;
  for (i32 i = 1; i < e->attached_count; ++i)
    if (e->attached[i].kind == kind) return e->attached[i].config;
  return nullptr;
}
// The layout configuration of an element declared without one (every text, a box that is not
// configured): all zero and never written, so the passes read every element's configuration
// without a test for a missing one.
extern const UILayoutConfig lay__g_no_layout;
static inline UILayoutConfig* lay__no_layout(void) { return const_cast<UILayoutConfig*>(&lay__g_no_layout); }
// The element's layout configuration, or a shared all-zero one.
UILayoutConfig* lay__zero_config(void);
static inline UILayoutConfig* lay__config(UILayoutElement* e) {
  return e->layout_config ? e->layout_config : lay__zero_config();
}
// fmaxf and fminf as inline comparisons (the library calls are not inlined here): a NaN operand
// gives the other one, as the library's do.
static inline f32 lay__maxf(f32 a, f32 b) { return a > b ? a : (b == b ? b : a); }
static inline f32 lay__minf(f32 a, f32 b) { return a < b ? a : (b == b ? b : a); }
static inline f32 lay__clampf(f32 v, f32 lo, f32 hi) { return lay__minf(lay__maxf(v, lo), hi); }
// lay__maxf(acc, v) for an accumulator that is never NaN, as one comparison (the processor's max):
// a NaN v leaves acc, as there. Only a tie of opposite zeros could answer differently, and the
// values this takes, a size plus a padding (padding is never negative zero), are never -0.
static inline f32 lay__max_into(f32 acc, f32 v) { return v > acc ? v : acc; }
// lay__clampf with bounds that are not NaN: then each step is one comparison (the processor's max
// and min), with the same answers.
static inline f32 lay__clamp_ordered(f32 v, f32 lo, f32 hi) {
  f32 t = v > lo ? v : lo;
  return t < hi ? t : hi;
}
static inline bool lay__is_text(const UILayoutElement* e) { return e->text_data != nullptr; }
static inline i32 lay__element_index(UILayoutContext* c, const UILayoutElement* e) {
  return (i32)(e - c->elements.items);
}
// Attaches a configuration of `kind` to the element (with the attached list full the element goes
// without it; the push reported it).
static inline void lay__attach(UILayoutContext* c, UILayoutElement* e, i32 kind, void* config) {
  LayArray<UIAttachedConfig>* list = &c->attached_configs;
  if (!list->items || list->length >= list->capacity) {
    lay__report_internal(c);
    return;
  }
  UIAttachedConfig* a = &list->items[list->length++];
  *a = UIAttachedConfig{kind, config};
  if (e->attached_count == 0) e->attached = a;
  e->attached_count++;
  e->config_kinds |= (u16)(1u << kind);
}
// A record found for an id not yet declared this pass, declared by `element` with `alias`.
static inline UIElementHashItem* lay__record_declared(UILayoutContext* c, UIElementHashItem* item, const UIElementId& id,
                                                      UILayoutElement* element, u32 alias) {
  item->alias_id = alias;
  item->element_id = id;
  item->generation = c->generation + 1;
  item->element = element;
  item->hover_function = nullptr;
  item->hover_user_data = 0;
  if (element) element->record = item;
  return item;
}
// The id step of a declaration: the element takes the id (its record found or made, the earlier id
// kept as its alias), or an anonymous one when it has none yet. A steady UI declares its ids in
// the order of the last pass, so the record after the one last found is tried here first; any
// other case (a new id, a duplicate, a full table) takes the full lookup.
static inline void lay__declare_id(UILayoutContext* c, UILayoutElement* e, i32 index, const UIElementId& id) {
  if (id.id != 0) {
    u32 alias = e->id;
    e->id = id.id;
    e->record = nullptr;
    i32 hint = c->hash_hint;
    bool hinted = c->hash_items.length < c->hash_items.capacity - 1 && (u32)hint < (u32)c->hash_items.length;  // 0 <= hint < length
    if (hinted && c->hash_items.items[hint].element_id.id == id.id && c->hash_items.items[hint].generation <= c->generation) {
      c->hash_hint = hint + 1;
      lay__record_declared(c, &c->hash_items.items[hint], id, e, alias);
    } else {
      lay__add_hash_item(c, id, e, alias);
    }
    c->element_id_strings.items[index] = id.string_id;
  } else if (e->id == 0) {
    lay__anonymous_id(c);
  }
}
UILayoutElement* lay__open_element_scratch(UILayoutContext* c);
static inline UILayoutElement* lay__open_element_ptr(UILayoutContext* c) {
  if (c->open_stack.length <= 0) return lay__open_element_scratch(c);
  return &c->elements.items[c->open_stack.items[c->open_stack.length - 1]];
}
UIBox lay__clip_rect(UILayoutContext* c, u32 id);

void lay__calculate_final_layout(UILayoutContext* c);
bool lay__pointer_scan(UILayoutContext* c, UIVec2 point, bool collect);

// Text seams, filled in by the text half of the engine: break every text element into lines once
// widths are known, and emit the text commands of one visible text element.
void lay__wrap_text_elements(UILayoutContext* c);
void lay__emit_text_commands(UILayoutContext* c, UILayoutElement* e, UIBox box, const UITreeWorkEntry* entry);
