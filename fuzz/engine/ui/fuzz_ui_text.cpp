// Text elements from bytes: each input is split into records of (wrap mode, panel width, text
// length, text bytes) laid out in one pass with a monospaced measure. After the pass every line
// lies inside its element's text, has a finite width, and truncated lines come only from the
// ellipsis modes.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "engine/ui/lay_internal.h"
#include "engine/ui/ui_text_layout.h"

static UITextDimensions fuzz_measure(UITextSlice text, UITextConfig* config, void*) {
  f32 cps = 0;
  // Bytes of the form 10xxxxxx add nothing, so width follows code points rather than bytes: a
  // two-byte character with letter spacing 2 measures 1 * (7 + 2) = 9, and a text of stray
  // continuation bytes measures 0.
  for (i32 i = 0; i < text.length; i++) cps += ((u8)text.chars[i] & 0xC0) != 0x80;
  return UITextDimensions{cps * (7 + config->letter_spacing), 12, 9};
}

static void fuzz_error(UILayoutErrorData) {}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  static void* block = nullptr;
  static UILayoutContext* ctx = nullptr;
  if (!ctx) {
    Lay_SetMaxElementCount(256);
    Lay_SetMaxMeasureTextCacheWordCount(512);
    u32 bytes = lay_min_memory_size();
    // The size is rounded up to a multiple of the alignment, as aligned_alloc expects: 1000
    // becomes 1024.
    block = aligned_alloc(64, (bytes + 63) & ~63u);
    ctx = Lay_Initialize(lay_create_arena(bytes, block), 800, 450, UILayoutErrorHandler{fuzz_error, nullptr});
    Lay_SetMeasureTextFunction(fuzz_measure, nullptr);
  }
  lay_set_current_context(ctx);
  // The context outlives each input, so this lets an input start with an empty measure cache. The
  // same byte is still the first record's mode: 255 % 6 = 3.
  if (size && data[0] == 0xFF) lay_reset_measure_text_cache();
  // Owns the bytes the layout points at, so it must live until the checks end. When the outer
  // vector grows, the inner ones are moved and keep their heap buffers, so earlier data() pointers
  // stay valid.
  std::vector<std::vector<char>> texts;
  lay_begin_layout();
  size_t at = 0;
  while (at + 4 <= size && texts.size() < 64) {
    u8 mode = data[at] % 6, width = data[at + 1], length = data[at + 2], spacing = data[at + 3];
    at += 4;
    // A length beyond the input is cut to what is left; at <= size holds here, so the subtraction
    // can't wrap.
    size_t n = length < size - at ? length : size - at;
    texts.emplace_back(data + at, data + at + n);
    at += n;
    UITextConfig cfg = {};
    cfg.font_size = 10;
    cfg.wrap_mode = mode;
    // One byte feeds three settings: 0x85 (133) gives letter spacing 1, line height 16 and
    // alignment 1.
    cfg.letter_spacing = (f32)(spacing % 4);
    cfg.line_height = spacing & 0x80 ? 16.0f : 0.0f;
    cfg.text_alignment = spacing % 3;
    lay_open_element();
    UIElementDecl panel = {};
    panel.width = UISizingAxis{(f32)width, (f32)width, LAY_SIZING_FIXED};
    lay_configure_open_element(panel);
    std::vector<char>& t = texts.back();
    lay_open_text_element(UILayoutString{false, (i32)t.size(), t.data()}, lay_store_text_config(cfg));
    lay_close_element();
  }
  UIRenderCommandArray cmds = lay_end_layout();
  for (i32 i = 0; i < cmds.length; i++) {
    const UIRenderCommand& c = cmds.items[i];
    if (c.command_type != UI_RENDER_COMMAND_TEXT) continue;
    if (!isfinite(c.box.width) || !isfinite(c.box.x) || c.data.text.length < 0) abort();
    // The base pointer tells which text a line was cut from; the line must then start and end
    // within that same text.
    const char* base = c.data.text.base_chars;
    bool inside = false;
    for (const std::vector<char>& t : texts)
      if (base == t.data() && c.data.text.chars >= base && c.data.text.chars + c.data.text.length <= base + t.size()) inside = true;
    if (!inside) abort();
  }
  for (i32 k = 0; ui_text_layout_element_data(k); k++) {
    const UITextElementData* d = ui_text_layout_element_data(k);
    const UITextConfig* cfg = (const UITextConfig*)lay__find_config(&ctx->elements.items[d->element_index], LAY_CONFIG_TEXT);
    for (i32 i = 0; i < d->wrapped_line_count; i++)
      if (d->wrapped_lines[i].truncated && cfg && cfg->wrap_mode != LAY_WRAP_ELLIPSIS_END && cfg->wrap_mode != LAY_WRAP_ELLIPSIS_START) abort();
  }
  return 0;
}
