// The terrain pack's catalogue reader over any bytes: whatever the file holds, the item and mesh
// tables stay within their limits, every item names a mesh entry, texts keep their lengths, and a
// read either fails with the missing-items reason or leaves the pack ready.
#include "tabletop/tabletop.h"

#include "engine/physics_collision/physics_collider.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"

#include <stdlib.h>
#include <string.h>

namespace {

// Log sink that drops its records, so the reader's messages cost no output on each input.
void quiet(const LogSinkRecord*, void*) {}

template <typename S>
bool text_ok(const S& s, u32 cap) {
  // The length is bounded first; equality with strlen then rules out a zero byte inside the text
  // as well as a missing terminator at len.
  return s.len <= cap && strlen(s.value) == s.len;
}

void check(const TtVorelBundle* b) {
  // Equal flags mean the read ended in both states or in neither; exactly one must be set.
  if (b->ready == b->failed) __builtin_trap();
  if (b->failed && strcmp(b->fail_reason, "catalog.json is missing its items array") != 0) __builtin_trap();
  if (b->item_count > TT_VOREL_MAX_ITEMS || b->mesh_count > TT_VOREL_MAX_MESHES) __builtin_trap();
  u32 users = 0;
  for (u32 m = 0; m < b->mesh_count; ++m) {
    const TtVorelMesh* mesh = &b->meshes[m];
    if (!text_ok(mesh->path, 255) || !mesh->users) __builtin_trap();
    if (mesh->collider && (mesh->collider->child_count < 1 || mesh->collider->child_count > TT_VOREL_MAX_FOOTPRINT))
      __builtin_trap();
    users += mesh->users;
  }
  // An item names one mesh, so the user counts summed over the meshes cannot exceed the items.
  if (users > b->item_count) __builtin_trap();
  for (u32 i = 0; i < b->item_count; ++i) {
    const TtVorelItem* it = &b->items[i];
    if (!it->id.len || !text_ok(it->id, 63) || !text_ok(it->name, 63) || !text_ok(it->base_mesh, 31)) __builtin_trap();
    if (!text_ok(it->texture, 255) || !text_ok(it->texture_path, 255) || !text_ok(it->thumbnail_path, 255)) __builtin_trap();
    if (it->mesh >= b->mesh_count || it->biome >= TT_VOREL_BIOME_COUNT || it->place_class > 2) __builtin_trap();
    // The mesh index was bounded just above, so this lookup stays in the table. A mesh with 2
    // users needs shares_mesh 1 on its items, one with a single user needs 0.
    if (it->shares_mesh != (b->meshes[it->mesh].users > 1 ? 1u : 0u)) __builtin_trap();
    // Written as a negated comparison so that NaN traps too, which a plain <= 0 test would let
    // through.
    if (!(it->height > 0) || !(it->radius > 0)) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size > (256u << 10)) return 0;
  static LaneGroup group;
  static ThreadContext ctx;
  static bool started = false;
  // The thread context and log sink are static and set up once, then serve every later input.
  if (!started) {
    tctx_create(&ctx, 0, 1, &group, nullptr, MB(64), KB(64));
    tctx_set_current(&ctx);
    os_log_set_sink(quiet, nullptr);
    started = true;
  }
  TtVorelBundle* b = (TtVorelBundle*)calloc(1, sizeof(TtVorelBundle));
  b->cell_size = 0.04388f;
  b->arena = ARENA_CREATE(MB(32), KB(128));
  Allocator a;
  arena_allocator(&a, b->arena);
  b->hex_prism[0] = tt_hex_prism_hull_build(0.02194f, 0.0126f, 1, &a);
  b->hex_prism[1] = tt_hex_prism_hull_build(0.02193f, 0.0058f, 1, &a);
  // The reader gets no length, so the extra byte holds the zero that ends the text.
  char* text = (char*)arena_alloc(b->arena, size + 1, 1, 0);
  memcpy(text, data, size);
  text[size] = 0;
  tt_vorel_catalog_read(b, text);
  check(b);
  // The arena pointer lives in the bundle, so the arena goes first.
  arena_destroy(b->arena);
  free(b);
  return 0;
}
