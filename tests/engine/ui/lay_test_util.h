// Test helpers for the layout engine: a context over a 64-aligned block with a recording error
// handler, and short declaration helpers.
#pragma once

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/ui/lay.h"
#include "engine/ui/lay_internal.h"

// Builds a layout context in its own heap block and collects the errors the engine reports, so a
// test can declare a tree and then inspect boxes, elements and errors. The constructor makes its
// context the current one, and the free helpers below work on whichever context is current. A
// harness must therefore exist before they are called, and constructing a second one redirects
// them.
struct LayErrorRecord {
  i32 kind;
  std::string text;
  u32 id;
  u32 second_id;
};

struct LayHarness {
  void* block = nullptr;
  UILayoutContext* ctx = nullptr;
  std::vector<LayErrorRecord> errors;

  static void on_error(UILayoutErrorData e) {
    LayHarness* h = (LayHarness*)e.user_data;
    // Copies the text by its length, so the record does not depend on the engine's characters
    // afterwards.
    h->errors.push_back({e.kind, std::string(e.text.chars, (size_t)e.text.length), e.element_id.id, e.second_element_id.id});
  }

  // Creates a context with max_elements (0 = default), placed `misalign` bytes into a 64-aligned block.
  explicit LayHarness(i32 max_elements = 0, f32 w = 800, f32 h = 450, size_t misalign = 0) {
    // With no context current, the capacity applies to the next one created.
    lay_set_current_context(nullptr);
    if (max_elements > 0) Lay_SetMaxElementCount(max_elements);
    size_t size = lay_min_memory_size() + misalign;
    block = aligned_alloc(64, (size + 63) & ~(size_t)63);
    // The handler gets this harness's address, so the harness must stay where it was constructed.
    ctx = Lay_Initialize(lay_create_arena(size, (char*)block + misalign), w, h, UILayoutErrorHandler{on_error, this});
    // Puts the default capacity back, so a small harness does not shrink later ones.
    lay_set_current_context(nullptr);
    Lay_SetMaxElementCount(LAY_DEFAULT_MAX_ELEMENT_COUNT);
    lay_set_current_context(ctx);
  }
  ~LayHarness() {
    // The context lives inside the block, so it stops being current before the memory goes.
    lay_set_current_context(nullptr);
    free(block);
  }
  i32 count_kind(i32 kind) const {
    i32 n = 0;
    for (const LayErrorRecord& e : errors) n += e.kind == kind;
    return n;
  }
};

static inline UISizingAxis lay_fixed(f32 v) { return UISizingAxis{v, v, LAY_SIZING_FIXED}; }
static inline UISizingAxis lay_grow(f32 min = 0, f32 max = 0) { return UISizingAxis{min, max, LAY_SIZING_GROW}; }
static inline UISizingAxis lay_fit(f32 min = 0, f32 max = 0) { return UISizingAxis{min, max, LAY_SIZING_FIT}; }
// A fraction of the parent: 1.5 in a parent 100 wide gives 150.
static inline UISizingAxis lay_percent(f32 v) { return UISizingAxis{v, 0, LAY_SIZING_PERCENT}; }

static inline UIElementDecl lay_decl(const char* id, UISizingAxis w, UISizingAxis h) {
  UIElementDecl d = {};
  if (id) d.id = lay_id(id);
  d.width = w;
  d.height = h;
  return d;
}
static inline void lay_open(const UIElementDecl& d) {
  lay_open_element();
  lay_configure_open_element(d);
}
static inline void lay_leaf(const UIElementDecl& d) {
  lay_open(d);
  lay_close_element();
}
// The box leaves out margins: a fixed 100 wide element with margin 5 gives 100 here, but 110 in
// lay_element()'s width.
static inline UIBox lay_box(const char* id) { return lay_get_element_data(lay_id(id)).box; }
// The id must already have been declared in the current context.
static inline UILayoutElement* lay_element(const char* id) {
  UIElementHashItem* r = lay__get_hash_item(lay__current, lay_id(id).id);
  return r->element;
}
