// Cooked font family files from bytes: the family check, the display name, and style resolution
// over what passed (nearest style, each style's font asset looked up by the handle the file
// holds); nothing may read outside the input, and the first family slot is reused for every
// input.
#include <string.h>

#include <vector>

#include "engine/assets/asset_blobs.h"
#include "engine/assets/asset_system.h"
#include "engine/ui/ui_font_internal.h"
#include "os/core/os_log.h"

namespace {

struct Setup {
  AssetSystem* assets;
  UISystem* ui;
  u64 family;
  Setup() {
    os_log_set_sink([](const LogSinkRecord*, void*) {}, nullptr);
    AssetSystemCreateDesc ad = {};
    ad.skip_builtin_types = 1;
    ad.skip_source_extensions = 1;
    assets = asset_system_create(&ad);
    UIInitDesc d = {};
    d.font_cache_dir = "";
    ui = ui_create(&d, assets);
    family = ui_load_font_family(ui, "fuzz/family.qxa");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  static Setup* s = new Setup();
  std::vector<u8> copy(data, data + size);  // the blob's own alignment
  // A header that agrees with the input's length, so that the style checks are reached.
  if (copy.size() >= sizeof(UIFontFamilyBlobAsset) && (copy[0] & 1)) {
    UIFontFamilyBlobAsset* a = (UIFontFamilyBlobAsset*)copy.data();
    a->header.asset_type_hash = reflect_typehash("UIFontFamilyBlobAsset");
    a->header.asset_size = copy.size();
    if (copy[1] & 1) {
      a->styles.type_size = sizeof(FontStyleEntry);
      a->styles.typehash = reflect_typehash("FontStyleEntry");
    }
  }
  ui_font_family_arrived(s->ui, (u32)s->family, 0, copy.data(), copy.size());
  const UIFontFamily* fam = ui_font_family_get(s->ui, s->family);
  if (fam->blob) {
    for (u32 weight = 100; weight <= 900; weight += 400)
      for (u32 italic = 0; italic < 2; italic++) {
        ui_family_nearest_style(fam->blob, ui_font_style_key(weight, italic, 3));
        ui_resolve_font(s->ui, ui_font_family_id((u32)s->family, weight, italic, 0), nullptr);
      }
  }
  return 0;
}
