// Two modes for the Python checks of the layout's text:
//   ui_text_driver            lines of hex bytes on stdin -> lay_hash_data of each (16 hex digits);
//   ui_text_driver wrap       lines "mode panel_width hex_text" -> "W count" then "hex width" per line:
//                             the text laid out in a fixed-width panel with a monospaced measure
//                             (10 units a code point, 20 high), its final width and its lines.
#include <stdio.h>
#include <string.h>

#include <vector>

#include "engine/ui/ui_text_layout.h"

static UITextDimensions mono(UITextSlice text, UITextConfig*, void*) {
  f32 cps = 0;
  for (i32 i = 0; i < text.length; i++) cps += ((u8)text.chars[i] & 0xC0) != 0x80;
  return UITextDimensions{cps * 10, 20, 15};
}

static void on_error(UILayoutErrorData) {}

static std::vector<u8> unhex(const char* s) {
  std::vector<u8> bytes;
  for (size_t i = 0; s[i] && s[i + 1] && s[i] != '\n'; i += 2) {
    unsigned v = 0;
    sscanf(s + i, "%2x", &v);
    bytes.push_back((u8)v);
  }
  return bytes;
}

static int wrap_main() {
  u32 size = lay_min_memory_size();
  std::vector<u8> block(size + 64);
  void* memory = (void*)(((uintptr_t)block.data() + 63) & ~(uintptr_t)63);
  Lay_Initialize(lay_create_arena(size, memory), 800, 450, UILayoutErrorHandler{on_error, nullptr});
  Lay_SetMeasureTextFunction(mono, nullptr);
  static char line[1 << 16];
  while (fgets(line, sizeof(line), stdin)) {
    int mode = 0, width = 0, used = 0;
    if (sscanf(line, "%d %d %n", &mode, &width, &used) < 2) continue;
    std::vector<u8> text = unhex(line + used);
    UITextConfig cfg = {};
    cfg.font_size = 10;
    cfg.wrap_mode = mode;
    lay_begin_layout();
    lay_open_element();
    UIElementDecl panel = {};
    panel.id = lay_id("WrapPanel");
    panel.width = UISizingAxis{(f32)width, (f32)width, LAY_SIZING_FIXED};
    lay_configure_open_element(panel);
    lay_open_text_element(UILayoutString{false, (i32)text.size(), (const char*)text.data()}, lay_store_text_config(cfg));
    lay_close_element();
    lay_end_layout();
    UILayoutContext* c = lay_get_current_context();
    (void)c;
    const UITextElementData* data = nullptr;
    // The text element is the panel's only child.
    UIElementData panel_data = lay_get_element_data(lay_id("WrapPanel"));
    (void)panel_data;
    data = ui_text_layout_element_data(0);
    if (!data) {
      printf("0 0\n");
      continue;
    }
    printf("%g %d\n", (double)ui_text_layout_element_width(0), data->wrapped_line_count);
    for (i32 i = 0; i < data->wrapped_line_count; i++) {
      const UIWrappedLine* l = &data->wrapped_lines[i];
      for (i32 k = 0; k < l->line.length; k++) printf("%02x", (u8)l->line.chars[k]);
      printf(" %g %d %d\n", (double)l->width, l->truncated ? 1 : 0, l->ellipsis_at_start ? 1 : 0);
    }
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "wrap") == 0) return wrap_main();
  static char line[1 << 16];
  while (fgets(line, sizeof(line), stdin)) {
    std::vector<u8> bytes;
    for (size_t i = 0; i + 1 < strlen(line) && line[i] != '\n'; i += 2) {
      unsigned v = 0;
      sscanf(line + i, "%2x", &v);
      bytes.push_back((u8)v);
    }
    printf("%016llx\n", (unsigned long long)lay_hash_data(bytes.data(), bytes.size()));
  }
  return 0;
}
