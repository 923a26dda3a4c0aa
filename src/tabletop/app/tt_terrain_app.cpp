// The game's links to the terrain tile builder: its settings record, the saves folder that baked
// tiles are written under, and the headless driver `tile_build`.
#include "tabletop/app/tt_terrain_app.h"

#include "tabletop/app/tt_app.h"
#include "tabletop/tabletop.h"
#include "tabletop/tt_script_session.h"
#include "tabletop/tt_tile_bake.h"
#include "tabletop/tt_tile_builder.h"

#include "engine/commands/commands_registry.h"
#include "lib/base/base_format.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/system/os_files.h"

#include <stdlib.h>
#include <string.h>

namespace {

// The next word of a command line (NUL-terminated in `out`); false at the end.
bool next_word(const char** cursor, char* out, u32 size) {
  const char* a = *cursor;
  while (*a == ' ' || *a == '\t') ++a;
  u32 n = 0;
  while (*a && *a != ' ' && *a != '\t' && *a != '\r' && *a != '\n') {
    if (n + 1 < size) out[n++] = *a;
    ++a;
  }
  out[n] = 0;
  *cursor = a;
  return n > 0;
}

// `tile_build <picture> <base> [top|uv] [fit|fill|tile] [rotation]`: loads the picture into the
// tile builder and presses "Create".
void tile_build_command(QxCommandCall* call, void* user) {
  TtAppState* state = (TtAppState*)user;
  TtTileBuilder* tb = state ? tt_tile_builder_of(state->world) : nullptr;
  TtAssetStore* store = state ? tt_asset_store_of(state->world) : nullptr;
  if (!tb || !store) {
    qx_command_fail(call, "tile_build: the tile builder is not available");
    return;
  }
  const char* a = call->args;
  char picture[1024], base[32], mode[16], mapping[16], rotation[16];
  if (!next_word(&a, picture, sizeof(picture)) || !next_word(&a, base, sizeof(base))) {
    qx_command_fail(call, "tile_build <picture> <base> [top|uv] [fit|fill|tile] [rotation]");
    return;
  }
  u32 base_index = 4;
  for (u32 i = 0; i < TT_TILE_BASES; ++i)
    if (strcmp(base, tt_tile_base_name(i)) == 0) base_index = i;
  if (base_index >= TT_TILE_BASES) {
    qx_command_fail(call, "tile_build: base is one of Single-Hex, Liquid-Tile, 15-Hex, 24-Hex");
    return;
  }
  u32 uv = 0, map = 0, turn = 0;
  if (next_word(&a, mode, sizeof(mode))) uv = strcmp(mode, "uv") == 0 ? 1 : 0;
  if (next_word(&a, mapping, sizeof(mapping))) map = strcmp(mapping, "fill") == 0 ? 1 : (strcmp(mapping, "tile") == 0 ? 2 : 0);
  // The rotation is in degrees, read as the script bridge's make_vorel_tile reads it.
  if (next_word(&a, rotation, sizeof(rotation))) turn = tt_session_tile_rotation(strtod(rotation, nullptr));

  TempScope scope;
  temp_scope_begin(&scope, tctx_scratch_arena(nullptr));
  Allocator alloc;
  arena_allocator(&alloc, scope.arena);
  ByteBuffer file = os_read_file(picture, &alloc);
  i32 index = file.ok && file.size ? tt_asset_store_add(store, TT_ASSET_KIND_IMAGE, "tile picture", "", file.data, file.size) : -1;
  bool ok = index >= 0 && tt_custom_image_decode(&store->entries[index], state->renderer);
  temp_scope_end(&scope);
  if (!ok) {
    qx_command_fail(call, "tile_build: Cannot read this tile image");
    return;
  }
  tb->image = (u32)index + 1;
  tb->base = base_index;
  tb->uv_mode = uv;
  tb->mapping = map;
  tb->rotation = turn;
  tb->last_tile_id = String64Bytes{};
  const char* name = picture;
  for (const char* c = picture; *c; ++c)
    if (*c == '/') name = c + 1;
  if (tb->name_field.allocator) ui_text_field_set_text(&tb->name_field, name, (u32)strlen(name));
  tb->request = 1;
}

}  // namespace

void tt_terrain_app_attach(TtAppState* state, TtTileBuilder* builder) {
  if (!state || !state->world) return;
  char folder[512], saves[600];
  if (tt_data_folder(folder, sizeof(folder))) format_textf(saves, sizeof(saves), "%/saves", (const char*)folder);
  else format_textf(saves, sizeof(saves), "saves");
  tt_tile_builder_attach(state->world, builder, saves);
  // Registered with each game's state: a later game in the same process replaces the earlier one's.
  qx_command_register("tile_build", tile_build_command, state);
}
