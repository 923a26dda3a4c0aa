// The panel benches' glyph warm-up: frames until every glyph of the frame is resident and staged
// (text is drawn without textures; the OS font's glyphs are rasterized between frames, 64 a
// frame), so that the timed frames stage glyph instances as ImGui's draw data holds its glyph
// quads. Returns the glyphs the frame stages.
#pragma once

#include "engine/ui/ui_font.h"
#include "engine/ui/ui_text.h"

template <typename F>
u32 bench_settle_glyphs(UISystem* ui, F frame) {
  u32 staged = 0;
  for (int i = 0; i < 200; i++) {
    frame();
    u32 n;
    ui_text_frame_glyphs(ui, &n);
    if (i >= 5 && n == staged) break;
    staged = n;
    ui_render_font_pages_serial(ui);
  }
  return staged;
}
