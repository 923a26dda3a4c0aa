// Pieces built from the player's pictures: card sheets, tokens, standees and board mats.
#include "tabletop/tt_image_pieces.h"

#include "tabletop/tabletop.h"

#include "lib/image/image.h"

#include <string.h>

// Turns picture bytes into things on the table: the picture is first stored as an asset, then its
// purpose decides whether a deck, a token, a standee or a new board mat is made. The pieces refer
// to the picture by the key of its store entry, not by the name passed in. A picture for a tiled
// board may be decoded and shrunk before it is stored, using the size and reduction helpers here.
// The board mat can also be set on its own from a picture already in the store.
void tt_image_board_size(u32 width, u32 height, u32* out_width, u32* out_height) {
  u32 larger = width > height ? width : height;
  u64 w = width, h = height;
  // 4096 x 1024 becomes 2048 x 512. A thin 10000 x 3 gives 3 * 2048 / 10000 = 0, which the end of
  // the function raises to 1. The products are 64-bit because a side of 2097152 times 2048 already
  // overflows u32.
  if (larger > TT_IMAGE_BOARD_MAX_SIDE) {
    w = (u64)width * TT_IMAGE_BOARD_MAX_SIDE / larger;
    h = (u64)height * TT_IMAGE_BOARD_MAX_SIDE / larger;
  }
  *out_width = w ? (u32)w : 1;
  *out_height = h ? (u32)h : 1;
}

void tt_image_reduce(const u8* pixels, u32 width, u32 height, u8* out, u32 out_width, u32 out_height) {
  for (u32 y = 0; y < out_height; ++y) {
    // The division rounds down, so sy stays below height. Going from 4 rows to 2 reads rows 0 and
    // 2; the rows between are skipped, not averaged.
    u64 sy = (u64)y * height / out_height;
    for (u32 x = 0; x < out_width; ++x) {
      u64 sx = (u64)x * width / out_width;
      memcpy(out + ((u64)y * out_width + x) * 4, pixels + (sy * width + sx) * 4, 4);
    }
  }
}

bool tt_board_set_custom_mat(EcsWorld* world, RendererState* renderer, TtMeshes* meshes, TtAssetStore* store,
                             const char* name) {
  i32 index = store && name && name[0] ? tt_asset_store_find(store, name) : -1;
  // A null store or an empty name has left index at -1, so the store is only dereferenced when it
  // exists.
  if (index < 0 || !world || !meshes || !store->entries[index].has_texture) return false;
  const TtAssetEntry* e = &store->entries[index];
  // The old board goes only after the checks above, so a refused picture leaves it standing.
  if (meshes->game_board_entity && ecs_is_alive(world, meshes->game_board_entity))
    ecs_entity_destroy(world, meshes->game_board_entity);
  EcsRendererSpawnDesc d = {};
  // Without a renderer or valid handles the board entity is still spawned, only with no mesh or
  // material.
  bool drawn = renderer && tt_handle_valid(meshes->board_mesh) && tt_handle_valid(e->mat_material);
  d.submesh = drawn ? meshes->board_mesh : 0;
  d.material = drawn ? e->mat_material : 0;
  d.rotation[3] = 1;
  // The descriptor starts zeroed, and a scale of 0 would collapse the board to a point.
  d.scale[0] = d.scale[1] = d.scale[2] = 1;
  d.name = "GameBoard";
  meshes->game_board_entity = ecs_renderer_spawn(world, drawn ? renderer : nullptr, &d);
  // The board's update sees this stretched picture as drawn.
  meshes->mat_board_entity = meshes->game_board_entity;
  meshes->mat_board_tile_m = 0;
  meshes->mat_board_texture = e->texture;
  TableHudState* hud = tt_table_hud(world);
  hud->mat_index = 12;
  hud->mat_dark = e->dark;
  string64_set(&hud->mat_custom_hash, e->key.value);
  tt_table_history(world)->dirty = 1;
  return true;
}

namespace {

// A tiled board picture: larger than 2048 pixels a side or 32 MiB, stored reduced; else as it is.
i32 add_board_picture(TtAssetStore* store, RendererState* renderer, const char* name, const char* path,
                      const void* bytes, u32 size) {
  ImageInfo info = {};
  // HDR is refused before either path; the reduction below copies four bytes per pixel.
  if (!image_probe(bytes, size, 0, &info) || info.format == IMAGE_FORMAT_HDR) return -1;
  u32 larger = info.width > info.height ? info.width : info.height;
  // Both limits must hold. A 1000 x 1000 picture in a 40 MiB file fails on bytes alone: it is
  // decoded and stored as RGBA at its unchanged size.
  if (larger <= TT_IMAGE_BOARD_MAX_SIDE && size <= TT_IMAGE_BOARD_MAX_BYTES)
    return tt_asset_store_add(store, TT_ASSET_KIND_IMAGE, name, path, bytes, size);
  u8* pixels = image_decode(bytes, size, nullptr, &info);
  if (!pixels) return -1;
  u32 w, h;
  tt_image_board_size(info.width, info.height, &w, &h);
  // After the size step this is at most 2048 * 2048 * 4 bytes, 16 MiB, plus 64 KiB of headroom.
  Arena* arena = ARENA_CREATE((u64)w * h * 4 + KB(64), MB(1));
  u8* reduced = (u8*)arena_alloc(arena, (u64)w * h * 4, 16, 0);
  tt_image_reduce(pixels, info.width, info.height, reduced, w, h);
  image_free(pixels, &info);
  i32 index = tt_asset_store_add_rgba(store, renderer, name, reduced, w, h);
  arena_destroy(arena);
  return index;
}

// The slicer's grid presets: 2 x 2, 3 x 2, 5 x 2, 10 x 7.
const u32 kGridCols[4] = {2, 3, 5, 10};
// Read with the same index as kGridCols, so both tables must keep their order and length: index 3
// is 10 x 7, 70 cards.
const u32 kGridRows[4] = {2, 2, 2, 7};

}  // namespace

bool tt_builder_from_image(EcsWorld* world, RendererState* renderer, TtMeshes* meshes, TtAssetStore* store, u32 purpose,
                           const char* name, const char* path, const void* bytes, u32 size) {
  if (!world || !store || !bytes || !size) return false;
  // Leaves 1 to 4 and 7, so the default case of the switch below sees only the two board purposes.
  if (purpose < TT_IMAGE_SHEET || purpose > TT_IMAGE_BOARD_TILED || purpose == 6 || purpose == TT_IMAGE_TILE_BUILDER)
    return false;
  i32 index = purpose == TT_IMAGE_BOARD_TILED ? add_board_picture(store, renderer, name, path, bytes, size)
                                              : tt_asset_store_add(store, TT_ASSET_KIND_IMAGE, name, path, bytes, size);
  if (index < 0 || !store->entries[index].has_texture) return false;
  const char* key = store->entries[index].key.value;
  TableHudState* hud = tt_table_hud(world);
  switch (purpose) {
    case TT_IMAGE_SHEET: {
      // The remainders keep the HUD's numbers inside the tables: a sheet_grid of 5 reads index 1,
      // 3 x 2, and makes 6 cards.
      u32 grid = hud->sheet_grid % 4;
      TtCustomDeckDesc d = {key, name, hud->sheet_preset % 5, kGridCols[grid], kGridRows[grid],
                            kGridCols[grid] * kGridRows[grid], hud->sheet_flag ? 1u : 0u, hud->sheet_finish % 3,
                            hud->sheet_landscape ? 1u : 0u, key, nullptr};
      i32 deck = tt_custom_deck_build(world, store, &d);
      // The picture stays in the store when the deck cannot be built.
      if (deck < 0) return false;
      tt_spawn_custom_deck(world, meshes, v3{-0.25f, 0.008f, 0.14f}, (u32)deck, nullptr, 0);
      tt_spawn_custom_card(world, meshes, v3{-0.06f, 0.0112f, 0.14f}, true, (u32)deck, 0);
      tt_hud_toast(world, "Sliced Custom Card Sheet!");
      break;
    }
    case TT_IMAGE_TOKEN:
      tt_spawn_custom_token(world, meshes, store, v3{-0.12f, 0.016f, 0}, key, name);
      tt_hud_toast(world, "Built Custom Token from image!");
      break;
    case TT_IMAGE_STANDEE:
      tt_spawn_custom_tile(world, meshes, store, v3{0.04f, 0.01f, 0}, key, name);
      tt_hud_toast(world, "Built Custom Standee from image!");
      break;
    default:  // the board mat, stretched or tiled
      tt_board_set_custom_mat(world, renderer, meshes, store, key);
      // Set after the call above, which records a tile size of 0 in the meshes. A tiled picture's
      // 0.18 therefore differs from what is recorded as drawn, while a stretched one's 0 matches
      // it.
      hud->mat_tile = purpose == TT_IMAGE_BOARD_TILED ? 0.18f : 0.0f;
      tt_hud_toast(world, "Applied Custom Board image!");
      break;
  }
  return true;
}
