// Layout context: the caller's memory block, capacities, the error handler and element ids with the
// persistent per-id table.
#include "engine/ui/lay_internal.h"

#include <string.h>

UILayoutContext* lay__current = nullptr;

static i32 g_default_max_element_count = LAY_DEFAULT_MAX_ELEMENT_COUNT;
static i32 g_default_max_word_count = LAY_DEFAULT_MAX_MEASURE_TEXT_WORD_COUNT;
UIMeasureTextFunction lay__g_measure_text = nullptr;
UIElementHashItem lay__g_default_hash_item;

static const char* const LAY_ARENA_FULL_TEXT = "layout: the arena is full; give Lay_Initialize() a larger arena";
static const char* const LAY_INTERNAL_TEXT = "layout: an array index is out of bounds; this is an internal error.";
static const char* const LAY_DUPLICATE_ID_TEXT =
    "An element with this ID was already previously declared during this layout.";

static void lay__noop_error_handler(UILayoutErrorData) {}

void lay__report(UILayoutContext* c, i32 kind, UILayoutString text, UIElementId id, UIElementId second) {
  if (!c || !c->error_handler.error_handler_function) return;
  UILayoutErrorData e = {};
  e.kind = kind;
  e.text = text;
  e.user_data = c->error_handler.user_data;
  e.element_id = id;
  e.second_element_id = second;
  c->error_handler.error_handler_function(e);
}

void lay__report_kind(UILayoutContext* c, i32 kind, const char* text) {
  lay__report(c, kind, lay_string(text), UIElementId{}, UIElementId{});
}

void lay__report_internal(UILayoutContext* c) { lay__report_kind(c, UI_LAYOUT_ERROR_INTERNAL, LAY_INTERNAL_TEXT); }

// ---- Arena ------------------------------------------------------------------------------------

UILayoutArena lay_create_arena(uintptr_t capacity, void* memory) {
  UILayoutArena a = {};
  a.capacity = capacity;
  a.memory = (char*)memory;
  return a;
}

// Next 64-byte aligned start at least one byte past the current end; false when it does not fit.
static bool lay__arena_place(UILayoutArena* arena, i32 count, u32 element_size, uintptr_t* out_offset) {
  uintptr_t base = (uintptr_t)arena->memory;
  uintptr_t start = (((base + arena->next_allocation) & ~(uintptr_t)63) + 64) - base;
  uintptr_t end = start + (u32)((u32)count * element_size);
  if (end > arena->capacity) return false;
  arena->next_allocation = end;
  *out_offset = start;
  return true;
}

template <typename T>
static void lay__arena_alloc(UILayoutContext* c, LayArray<T>* a, i32 count) {
  uintptr_t offset = 0;
  a->length = 0;
  if (count < 0) count = 0;
  if (!lay__arena_place(&c->arena, count, (u32)sizeof(T), &offset)) {
    a->capacity = 0;
    a->items = nullptr;
    lay__report_kind(c, UI_LAYOUT_ERROR_ARENA_FULL, LAY_ARENA_FULL_TEXT);
    return;
  }
  a->capacity = count;
  // The size probe runs on an address-0 block and never touches its arrays.
  a->items = c->arena.memory ? (T*)(c->arena.memory + offset) : nullptr;
}

static i32 lay__clip_node_capacity(i32 n) { return n < 1040 ? 64 : n / 16; }

static void lay__initialize_persistent_memory(UILayoutContext* c) {
  i32 n = c->max_element_count, w = c->max_measure_text_cache_word_count;
  lay__arena_alloc(c, &c->scroll_containers, n);
  lay__arena_alloc(c, &c->hash_items, n);
  lay__arena_alloc(c, &c->hash_buckets, n);
  lay__arena_alloc(c, &c->measure_cache, n);
  lay__arena_alloc(c, &c->measure_cache_free, n);
  lay__arena_alloc(c, &c->measured_words_free, w);
  lay__arena_alloc(c, &c->measure_cache_buckets, n);
  lay__arena_alloc(c, &c->measured_words, w);
  lay__arena_alloc(c, &c->pointer_over_ids, n);
  lay__arena_alloc(c, &c->text_keys, n < LAY_TEXT_KEY_PLACES ? n : LAY_TEXT_KEY_PLACES);
  c->arena_reset_offset = c->arena.next_allocation;
}

void lay__initialize_frame_memory(UILayoutContext* c) {
  i32 n = c->max_element_count;
  c->arena.next_allocation = c->arena_reset_offset;
  lay__arena_alloc(c, &c->children_buffer, n);
  lay__arena_alloc(c, &c->elements, n);
  lay__arena_alloc(c, &c->layout_configs, n);
  lay__arena_alloc(c, &c->attached_configs, n);
  lay__arena_alloc(c, &c->text_configs, n);
  lay__arena_alloc(c, &c->aspect_ratios, n);
  lay__arena_alloc(c, &c->image_refs, n);
  lay__arena_alloc(c, &c->floating_configs, n);
  lay__arena_alloc(c, &c->clip_configs, n);
  lay__arena_alloc(c, &c->custom_refs, n);
  lay__arena_alloc(c, &c->border_configs, n);
  lay__arena_alloc(c, &c->shared_configs, n);
  lay__arena_alloc(c, &c->element_id_strings, n);
  lay__arena_alloc(c, &c->wrapped_lines, n);
  lay__arena_alloc(c, &c->tree_work, n);
  lay__arena_alloc(c, &c->tree_roots, n);
  lay__arena_alloc(c, &c->children, n);
  lay__arena_alloc(c, &c->open_stack, n);
  lay__arena_alloc(c, &c->text_element_data, n);
  lay__arena_alloc(c, &c->aspect_ratio_elements, n);
  lay__arena_alloc(c, &c->render_commands, n);
  lay__arena_alloc(c, &c->clip_path_nodes, lay__clip_node_capacity(n));
  lay__arena_alloc(c, &c->visited, n);
  c->visited.length = c->visited.capacity;
  lay__arena_alloc(c, &c->open_clip_stack, n);
  lay__arena_alloc(c, &c->element_clip_ids, n);
  lay__arena_alloc(c, &c->copied_text_commands, n);
}

// The offset reached by the same allocations on an address-0 block.
u32 lay_min_memory_size(void) {
  UILayoutContext probe = {};
  probe.max_element_count = lay__current ? lay__current->max_element_count : g_default_max_element_count;
  probe.max_measure_text_cache_word_count =
      lay__current ? lay__current->max_measure_text_cache_word_count : g_default_max_word_count;
  probe.arena.memory = nullptr;
  probe.arena.capacity = ~(uintptr_t)0;
  probe.arena.next_allocation = sizeof(UILayoutContext);
  // Probe arrays point into address 0 and are never touched.
  lay__initialize_persistent_memory(&probe);
  lay__initialize_frame_memory(&probe);
  return (u32)(probe.arena.next_allocation + 128);
}

UILayoutContext* Lay_Initialize(UILayoutArena arena, f32 width, f32 height, UILayoutErrorHandler handler) {
  if (!arena.memory) return nullptr;
  uintptr_t offset = (uintptr_t)arena.memory % 64;
  if (offset + sizeof(UILayoutContext) > arena.capacity) return nullptr;
  UILayoutContext* previous = lay__current;
  UILayoutContext* c = (UILayoutContext*)(arena.memory + offset);
  memset((void*)c, 0, sizeof(*c));
  c->max_element_count = previous ? previous->max_element_count : g_default_max_element_count;
  c->max_measure_text_cache_word_count =
      previous ? previous->max_measure_text_cache_word_count : g_default_max_word_count;
  c->error_handler = handler;
  if (!c->error_handler.error_handler_function) c->error_handler.error_handler_function = lay__noop_error_handler;
  c->layout_width = width;
  c->layout_height = height;
  c->arena = arena;
  c->arena.next_allocation = offset + sizeof(UILayoutContext);
  c->pointer_state = LAY_POINTER_PRESSED_THIS_FRAME;
  lay__current = c;
  lay__initialize_persistent_memory(c);
  lay__initialize_frame_memory(c);
  for (i32 i = 0; i < c->hash_buckets.capacity; ++i) c->hash_buckets.items[i] = -1;
  c->hash_buckets.length = c->hash_buckets.capacity;
  for (i32 i = 0; i < c->measure_cache_buckets.capacity; ++i) c->measure_cache_buckets.items[i] = 0;
  c->measure_cache_buckets.length = c->measure_cache_buckets.capacity;
  if (c->measure_cache.capacity > 0) c->measure_cache.length = 1;
  for (i32 i = 0; i < c->text_keys.capacity; ++i) c->text_keys.items[i].terms[0] = 0;  // kind 0: none
  return c;
}

void lay_set_current_context(UILayoutContext* context) { lay__current = context; }
UILayoutContext* lay_get_current_context(void) { return lay__current; }

void Lay_SetMaxElementCount(i32 count) {
  if (count < 2) count = 2;
  if (lay__current) {
    lay__current->max_element_count = count;
  } else {
    g_default_max_element_count = count;
    g_default_max_word_count = count * 2;
  }
}

void Lay_SetMaxMeasureTextCacheWordCount(i32 count) {
  if (count < 1) count = 1;
  if (lay__current)
    lay__current->max_measure_text_cache_word_count = count;
  else
    g_default_max_word_count = count;
}

i32 lay_get_max_element_count(void) {
  return lay__current ? lay__current->max_element_count : g_default_max_element_count;
}
i32 lay_get_max_measure_text_cache_word_count(void) {
  return lay__current ? lay__current->max_measure_text_cache_word_count : g_default_max_word_count;
}

void Lay_SetMeasureTextFunction(UIMeasureTextFunction function, void* user_data) {
  lay__g_measure_text = function;
  if (lay__current) lay__current->measure_text_user_data = user_data;
}
UIMeasureTextFunction lay_measure_text_function(void) { return lay__g_measure_text; }
void* lay_measure_text_user_data(void) { return lay__current ? lay__current->measure_text_user_data : nullptr; }

void lay_set_layout_dimensions(f32 width, f32 height) {
  if (!lay__current) return;
  // Keep the root finite and non-negative whatever the caller passes.
  if (!(width >= 0)) width = 0;
  if (!(height >= 0)) height = 0;
  if (width > 1e9f) width = 1e9f;
  if (height > 1e9f) height = 1e9f;
  lay__current->layout_width = width;
  lay__current->layout_height = height;
}

// ---- Ids --------------------------------------------------------------------------------------

// The string hash runs a byte at a time, each step waiting on the last. Ids are made from a few
// names again and again (a row's name with each index), so the last strings' hashes are kept per
// thread, keyed by the characters' address, length and seed and checked against a copy of the
// bytes (the same address may hold other text by now).
#define LAY_ID_MEMO_SLOTS 4
#define LAY_ID_MEMO_BYTES 32
struct LayIdMemo {
  const char* chars;
  i32 length;
  u32 seed;
  u32 base;
  char bytes[LAY_ID_MEMO_BYTES];
};
static thread_local LayIdMemo t_id_memo[LAY_ID_MEMO_SLOTS];

// n (1..32) bytes compared with overlapping word loads inside both ranges.
static inline bool lay__same_bytes(const char* a, const char* b, i32 n) {
  if (n >= 8) {
    for (i32 i = 0; i + 8 < n; i += 8) {
      u64 x, y;
      memcpy(&x, a + i, 8), memcpy(&y, b + i, 8);
      if (x != y) return false;
    }
    u64 x, y;
    memcpy(&x, a + n - 8, 8), memcpy(&y, b + n - 8, 8);
    return x == y;
  }
  if (n >= 4) {
    u32 x0, y0, x1, y1;
    memcpy(&x0, a, 4), memcpy(&y0, b, 4), memcpy(&x1, a + n - 4, 4), memcpy(&y1, b + n - 4, 4);
    return x0 == y0 && x1 == y1;
  }
  for (i32 i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

static u32 lay__string_base(UILayoutString key, u32 seed) {
  LayIdMemo* memo = nullptr;
  if (key.length > 0 && key.length <= LAY_ID_MEMO_BYTES && key.chars) {
    memo = &t_id_memo[((uintptr_t)key.chars >> 4 ^ (uintptr_t)key.chars) % LAY_ID_MEMO_SLOTS];
    if (memo->chars == key.chars && memo->length == key.length && memo->seed == seed &&
        lay__same_bytes(memo->bytes, key.chars, key.length))
      return memo->base;
  }
  u32 base = lay_hash_string_base(key.chars, key.length, seed);
  if (memo) {
    memo->chars = key.chars;
    memo->length = key.length;
    memo->seed = seed;
    memo->base = base;
    memcpy(memo->bytes, key.chars, (size_t)key.length);
  }
  return base;
}

UIElementId lay_hash_string(UILayoutString key, u32 offset, u32 seed) {
  return lay_hash_string_from_base(lay__string_base(key, seed), key, offset);
}

UIElementId lay_hash_number(u32 number, u32 seed) {
  UIElementId id = {};
  id.id = lay__hash_number_id(number, seed);
  id.offset = number;
  id.base_id = seed;
  return id;
}

UIElementId lay_get_element_id(UILayoutString key) { return lay_hash_string(key, 0, 0); }
UIElementId lay_id(const char* text) { return lay_hash_string(lay_string(text), 0, 0); }
UIElementId lay_idi(const char* text, u32 index) { return lay_hash_string(lay_string(text), index, 0); }

i32 lay_hash_item_count(void) { return lay__current ? lay__current->hash_items.length : 0; }


static UIElementHashItem* lay__default_hash_item(void) {
  lay__g_default_hash_item = UIElementHashItem{};  // callers may have written to it
  return &lay__g_default_hash_item;
}

UIElementHashItem* lay__default_record(void) { return lay__default_hash_item(); }

// The bucket of an id: the id, already a mixed hash, scaled onto the bucket count (a multiply and a
// shift instead of a division).
static inline u32 lay__bucket(const UILayoutContext* c, u32 id) {
  return (u32)(((u64)id * (u64)(u32)c->hash_buckets.capacity) >> 32);
}

UIElementHashItem* lay__get_hash_item(UILayoutContext* c, u32 id) {
  if (!c || c->hash_buckets.capacity <= 0 || id == 0) return lay__default_hash_item();
  i32 index = c->hash_buckets.items[lay__bucket(c, id)];
  i32 guard = c->hash_items.length;
  while (index != -1 && guard-- >= 0) {
    if (index < 0 || index >= c->hash_items.length) break;
    UIElementHashItem* item = &c->hash_items.items[index];
    if (item->element_id.id == id) return item;
    index = item->next;
  }
  return lay__default_hash_item();
}

// An id found in the table: declared again this pass, or a duplicate of this pass.
static UIElementHashItem* lay__redeclare(UILayoutContext* c, UIElementHashItem* item, UIElementId id,
                                         UILayoutElement* element, u32 alias) {
  if (item->generation > c->generation) {
    lay__report(c, UI_LAYOUT_ERROR_DUPLICATE_ID, lay_string(LAY_DUPLICATE_ID_TEXT), id, item->element_id);
    if (element) element->record = item;  // a lookup by the id finds the first element's record
    return item;
  }
  return lay__record_declared(c, item, id, element, alias);
}

UIElementHashItem* lay__add_hash_item(UILayoutContext* c, UIElementId id, UILayoutElement* element, u32 alias) {
  if (c->hash_items.capacity <= 0 || c->hash_items.length >= c->hash_items.capacity - 1) return nullptr;
  // A steady UI declares its ids in the order of the last pass: the record after the previous one
  // found is tried first (each id has one record, so finding it here equals finding it by bucket).
  i32 hint = c->hash_hint;
  if (hint >= 0 && hint < c->hash_items.length && c->hash_items.items[hint].element_id.id == id.id) {
    c->hash_hint = hint + 1;
    return lay__redeclare(c, &c->hash_items.items[hint], id, element, alias);
  }
  i32* link = &c->hash_buckets.items[lay__bucket(c, id.id)];
  while (*link != -1) {
    UIElementHashItem* item = &c->hash_items.items[*link];
    if (item->element_id.id == id.id) {
      c->hash_hint = *link + 1;
      return lay__redeclare(c, item, id, element, alias);
    }
    link = &item->next;
  }
  i32 index = c->hash_items.length++;
  c->hash_hint = index + 1;
  UIElementHashItem* item = &c->hash_items.items[index];
  *item = UIElementHashItem{};
  item->element_id = id;
  item->element = element;
  item->next = -1;
  item->generation = c->generation + 1;
  item->alias_id = alias;
  item->world_render = ui_transform_identity();
  item->inverse_world_hit = ui_transform_identity();
  *link = index;
  if (element) element->record = item;
  return item;
}

// Drops the records not declared in the last two passes once the table is three quarters full.
static void lay__compact_hash_items(UILayoutContext* c) {
  i32 n = c->hash_items.capacity;
  if (n <= 0 || c->hash_items.length < n - n / 4) return;
  for (i32 i = 0; i < c->hash_buckets.capacity; ++i) c->hash_buckets.items[i] = -1;
  i32 kept = 0;
  for (i32 i = 0; i < c->hash_items.length; ++i) {
    UIElementHashItem item = c->hash_items.items[i];
    if (item.generation != c->generation && item.generation != c->generation + 1) continue;
    i32* bucket = &c->hash_buckets.items[lay__bucket(c, item.element_id.id)];
    item.next = *bucket;
    *bucket = kept;
    c->hash_items.items[kept++] = item;
  }
  c->hash_items.length = kept;
}

UIElementId lay__anonymous_id(UILayoutContext* c) {
  // The parent is the element below the open one on the stack.
  if (c->open_stack.length < 2) return UIElementId{};
  UILayoutElement* parent = &c->elements.items[c->open_stack.items[c->open_stack.length - 2]];
  UILayoutElement* open = lay__open_element_ptr(c);
  UIElementId id = lay_hash_number(parent->child_count, parent->id);
  open->id = id.id;
  open->record = nullptr;
  lay__add_hash_item(c, id, open, 0);
  c->element_id_strings.items[lay__element_index(c, open)] = UILayoutString{};
  return id;
}

UILayoutElement* lay__open_element_scratch(UILayoutContext* c) {
  lay__report_internal(c);
  static UILayoutElement scratch;
  scratch = UILayoutElement{};
  return &scratch;
}

const UILayoutConfig lay__g_no_layout = {};

UILayoutConfig* lay__zero_config(void) {
  static UILayoutConfig zero;
  zero = UILayoutConfig{};
  return &zero;
}

// The begin of a pass: per-pass reset, compaction, the root container.
void lay_begin_layout(void) {
  UILayoutContext* c = lay__current;
  if (!c) return;
  lay__initialize_frame_memory(c);
  lay__compact_hash_items(c);
  c->generation++;
  c->elements_exceeded = false;
  c->render_commands_exceeded = false;
  c->text_measurement_exceeded = false;
  c->measure_function_missing = false;
  c->scroll_containers_exceeded = false;
  c->baseline_rows = false;
  if (!c->elements.items || !c->open_stack.items) {
    c->elements_exceeded = true;  // an unusable context declares nothing
    return;
  }
  lay_open_element();
  UIElementDecl root = {};
  root.id = lay_hash_string(lay_string("Lay__RootContainer"), 0, 0);
  root.width = UISizingAxis{c->layout_width, c->layout_width, LAY_SIZING_FIXED};
  root.height = UISizingAxis{c->layout_height, c->layout_height, LAY_SIZING_FIXED};
  // The root covers the whole layout: pointer queries pass through it to what lies under the UI
  // (a hit test over empty space answers false), while its children are found as ever.
  root.pointer_mode = 1;
  lay_configure_open_element(root);
  *lay__push(c, &c->open_stack) = 0;
  UITreeRoot* r = lay__push(c, &c->tree_roots);
  r->element_index = 0;
  r->opacity = 1;
  r->second_factor = 1;
}
