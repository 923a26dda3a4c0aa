// The save importer on a live table world: the input is the save, read beside a Mods folder that
// holds a picture ("http://a/png") and a model ("http://a/obj"), which a toolbox takes in.
#include "../tabletop/fuzz_tt_world.h"

#include "lib/base/base_format.h"
#include "lib/image/image.h"
#include "os/system/os_files.h"
#include "tabletop/tt_save_import.h"
#include "tabletop/tt_table_tools.h"
#include "tabletop/tt_toolbox.h"

#include <stdio.h>
#include <sys/stat.h>

namespace {

const char* fuzz_folder() {
  static char dir[64] = "/tmp/qx_fuzz_ttsXXXXXX";
  static bool made = false;
  if (made) return dir;
  made = true;
  if (!mkdtemp(dir)) abort();
  char path[160];
  format_textf(path, sizeof(path), "%/Mods", dir);
  mkdir(path, 0755);
  format_textf(path, sizeof(path), "%/Mods/Images", dir);
  mkdir(path, 0755);
  format_textf(path, sizeof(path), "%/Mods/Models", dir);
  mkdir(path, 0755);
  u8 pixels[4 * 4 * 4];
  for (u32 i = 0; i < sizeof(pixels); ++i) pixels[i] = (u8)(i * 37);
  Arena* a = ARENA_CREATE(MB(4), KB(64));
  Allocator alloc;
  arena_allocator(&alloc, a);
  u8 png[4096];
  u64 n = image_png_encode(pixels, 4, 4, 16, 1, png, sizeof(png), &alloc);
  format_textf(path, sizeof(path), "%/Mods/Images/httpapng.png", dir);
  os_write_file(path, png, n);
  arena_destroy(a);
  const char obj[] = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";
  format_textf(path, sizeof(path), "%/Mods/Models/httpaobj.obj", dir);
  os_write_file(path, obj, sizeof(obj) - 1);
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size > (64u << 10)) return 0;
  TtFuzzWorld* l = tt_fuzz_world();
  static bool ready = false;
  if (!ready) {
    tt_tools_init(l->w, nullptr);
    tt_tts_import_init(l->w);
    ready = true;
  }
  const char* dir = fuzz_folder();
  char save[160], mods[160];
  format_textf(save, sizeof(save), "%/save.json", dir);
  format_textf(mods, sizeof(mods), "%/Mods", dir);
  if (!os_write_file(save, data, size)) return 0;
  // Models go through a toolbox of their own, emptied for each input once the previous input's
  // pieces (which name its items and their hulls) are gone.
  static TtToolbox* box = nullptr;
  if (!box) box = (TtToolbox*)calloc(1, sizeof(TtToolbox));
  tt_table_clear(l->w, &l->pieces);
  box->item_count = 0;
  if (box->arena) arena_reset(box->arena);
  TtAssetStore* store = tt_fuzz_store();
  tt_asset_store_attach(l->w, store);
  tt_custom_decks(l->w)->count = 0;
  tt_tts_import_save(l->w, nullptr, &l->meshes, box, store, &l->pieces, save, (size & 1) ? mods : "");
  TtTtsImportState* s = tt_tts_import_state(l->w);
  if (s->unresolved_count > TT_TTS_UNRESOLVED_MAX) __builtin_trap();
  if (box->item_count > TT_TOOLBOX_ITEMS) __builtin_trap();
  if (tt_table_zones(l->w)->zone_count > TT_ZONE_MAX) __builtin_trap();
  if (tt_tools_state(l->w)->rules_note->count > TT_NOTE_LINES) __builtin_trap();
  tctx_reset_temp();
  return 0;
}
