// Loading a classic bundle: an asynchronous read of the file, polled every frame, then the package
// import (the whole table, or its pictures and decks only) and, for chess, the exercise asked for.
#include "tabletop/tt_classic.h"

#include "lib/base/base_format.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/io/os_file_read.h"
#include "tabletop/tabletop.h"
#include "tabletop/tt_chess.h"

#include <string.h>

namespace {

const char kNotFound[] = "Classic game .ttgame bundle not found";

// Does nothing when no read is pending. Clearing the pointer keeps a later call from releasing the
// same read twice.
void drop_pending(TtClassicState* loader) {
  if (loader->pending) os_read_file_release(loader->pending);
  loader->pending = nullptr;
}

}  // namespace

// Returns the world's record, adding one on first use. A name that is known but has no record
// behind it also goes on to the add.
TtClassicState* tt_classic_state(EcsWorld* world) {
  const u32 bound = ecs_resource_find(world, "TtClassicState");
  if (bound && ecs_resource_get(world, bound)) return (TtClassicState*)ecs_resource_get(world, bound);
  const u32 index = ecs_resource_add(world, sizeof(TtClassicState), alignof(TtClassicState), "TtClassicState");
  return (TtClassicState*)ecs_resource_ensure(world, index);
}

// The resource name must stay the one tt_classic_state looks up, or that function would add a
// second record.
void tt_classic_state_bind(EcsWorld* world, TtClassicState* state) {
  QX_ASSERTF(state, "tt_classic_state_bind: a record to bind");
  ecs_resource_set(world, ecs_resource_declare(world, "TtClassicState"), state);
}

// Starts the read and returns; tt_classic_update finishes it. A bad index changes nothing, while a
// good one drops a read still under way. The reset clears practice and tiles_fetched, so a caller
// that wants either must set it after this call.
void tt_classic_load(TtClassicState* loader, EcsWorld* world, u32 index) {
  if (index >= TT_CLASSIC_COUNT) return;
  drop_pending(loader);
  loader->index = index;
  loader->failed = 0;
  loader->tiles_fetched = 0;
  loader->practice = 0;
  char path[600];
  format_textf(path, sizeof(path), "%/%.ttgame",
               loader->folder.value[0] ? loader->folder.value : "assets/bundles/classics", tt_classic_id(index));
  loader->pending = os_file_exists(path) ? os_start_read_file(path) : nullptr;
  // Polling at once lets a read that has already failed take the same path as a missing file.
  if (loader->pending && os_read_file_poll(loader->pending) != FILE_READ_FAILED) {
    char toast[96];
    format_textf(toast, sizeof(toast), "Loading %...", tt_classic_display_name(index));
    tt_hud_toast(world, toast);
  } else {
    drop_pending(loader);
    loader->failed = 1;
    tt_hud_toast(world, kNotFound);
  }
}

void tt_classic_update(TtClassicState* loader, EcsWorld* world, TtMeshes* meshes, TtAssetStore* store,
                       EcsQuery* pieces, bool client) {
  TableIntent* intent = tt_table_intent(world);
  // classic_load is the index plus one, so 0 means no request and 1 asks for chess. It is cleared
  // first so that the request runs once.
  if (!client && intent->classic_load) {
    const u32 request = intent->classic_load;
    intent->classic_load = 0;
    tt_classic_load(loader, world, request - 1);
  }
  if (client && !loader->pending) {
    const TableTurns* turns = tt_table_turns(world);
    // The turn's classic number is also one-based, so 6 is mahjong, index 5. The fetch is skipped
    // once it has failed, as it would otherwise start again, with its toast, every frame.
    if (turns->classic == 6 && !(loader->tiles_fetched && loader->failed) &&
        tt_custom_deck_find(world, "mahjong_tiles") < 0) {
      tt_classic_load(loader, world, 5);
      // Set after the call, because tt_classic_load resets it.
      loader->tiles_fetched = 1;
    }
  }
  if (!loader->pending) return;
  const u32 state = os_read_file_poll(loader->pending);
  if (state == FILE_READ_RUNNING) return;
  if (state == FILE_READ_FAILED) {
    drop_pending(loader);
    loader->failed = 1;
    tt_hud_toast(world, kNotFound);
    return;
  }
  // The file's bytes live in scratch memory until temp_scope_end, so every path from here must
  // reach the end of the function.
  Arena* temp = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, temp);
  Allocator alloc;
  arena_allocator(&alloc, temp);
  ByteBuffer bytes = {};
  const bool copied = os_read_file_copy(loader->pending, &bytes, &alloc);
  // The handle is released here only if the copy failed; pending is cleared either way, so the
  // next frame does not poll it again.
  if (!copied) os_read_file_release(loader->pending);
  loader->pending = nullptr;
  if (!copied || !bytes.ok || bytes.size < 16) {
    loader->failed = 1;
    tt_hud_toast(world, "Classic game bundle read failed");
  } else if (client || loader->tiles_fetched) {
    const bool decks = tt_package_import(world, meshes, store, pieces, bytes.data, bytes.size, TT_IMPORT_DECKS);
    // A room's guest waits for the game's pictures (and decks, when it has any); a tile fetch
    // wants the decks.
    if (!loader->tiles_fetched)
      string64_set(&loader->loaded, tt_classic_id(loader->index));
    else if (!decks)
      loader->failed = 1;
  } else if (tt_package_import(world, meshes, store, pieces, bytes.data, bytes.size, TT_IMPORT_TABLE)) {
    string64_set(&loader->loaded, tt_classic_id(loader->index));
    // The exercise comes after the import, so that it is set up on the table just loaded.
    if (loader->practice && tt_chess_exercise_valid(loader->practice)) {
      tt_chess_practice_setup(world, meshes, pieces, loader->practice);
      tt_hud_toast(world, "White to move. Find mate in one.");
    }
    tt_table_history(world)->dirty = 1;
  } else {
    loader->failed = 1;
  }
  temp_scope_end(&scope);
}
