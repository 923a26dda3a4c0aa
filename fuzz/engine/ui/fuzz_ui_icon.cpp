// Icon set blobs from bytes through the blob check and the stroke paint records: the first 6
// bytes give the code point and the element's width and height, the rest is the blob (its header's
// size is set to the input's so that mutations reach the arrays). A set that passes builds its
// records; nothing may read outside the input, and the records hold the icon's points.
#include <string.h>

#include <vector>

#include "engine/ui/ui_icon.h"
#include "engine/ui/ui_internal.h"
#include "engine/ui/ui_paint.h"

static UISystem* fuzz_ui() {
  static UISystem* ui = ui_create(nullptr, nullptr);
  return ui;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size < 6) return 0;
  u32 cp = (u32)data[0] | (u32)data[1] << 8 | (u32)data[2] << 16 | (u32)data[3] << 24;
  f32 w = (f32)data[4], h = (f32)data[5];
  std::vector<u8> blob(data + 6, data + size);
  if (blob.size() >= sizeof(BlobAssetHeader)) ((BlobAssetHeader*)blob.data())->asset_size = blob.size();
  UISystem* ui = fuzz_ui();
  ui_begin_frame(ui, nullptr, 0.016f);
  lay_set_layout_dimensions(800, 450);
  ui->width = 800, ui->height = 450, ui->scale = 1;
  UIElementDesc d = {};
  d.id = ui_id("FuzzIcon");
  d.width = UISizingAxis{w, w, LAY_SIZING_FIXED};
  d.height = UISizingAxis{h, h, LAY_SIZING_FIXED};
  d.background_color = UIColor{255, 255, 255, 255};
  d.stroke_blob = blob.data();
  d.stroke_blob_size = blob.size();
  d.stroke_code_point = cp;
  lay_open_element();
  ui_configure(&d);
  lay_close_element();
  ui_end_frame(ui);
  u32 n = 0;
  const UIPaintRecord* r = ui_paint_records(ui, &n);
  if (n) {
    u32 points = (u32)r[0].w[26];
    if (r[0].w[24] != 4.0f || n != 1 + (points + 3) / 4) __builtin_trap();
  }
  ui_draw_commands(ui, ui_render_commands(ui));
  ui_render(ui);
  return 0;
}
