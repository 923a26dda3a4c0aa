// The watched mod folder: opening, polling and the reloads of changed pictures and models.
#include "tabletop/tt_mod_watch.h"

#include <stdlib.h>
#include <string.h>

#include "lib/base/base_format.h"
#include "lib/image/image.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/desktop/os_user_files.h"
#include "os/system/os_files.h"
#include "tabletop/tabletop.h"
#include "tabletop/tt_custom_decks.h"
#include "tabletop/tt_digest.h"
#include "tabletop/tt_image_pieces.h"
#include "tabletop/tt_intents.h"
#include "tabletop/tt_obj_import.h"
#include "tabletop/tt_pieces.h"
#include "tabletop/tt_table.h"
#include "tabletop/tt_toolbox.h"

namespace {

const char* kChannel = "tabletop";

// Only the name's letters A to Z are lowered, so the suffix must be given in lower case: "Map.PNG"
// ends with ".png", but a suffix of ".PNG" would match nothing.
bool ends_with_nocase(const char* name, const char* suffix) {
  u32 n = (u32)strlen(name), m = (u32)strlen(suffix);
  // A name shorter than the suffix has to leave here, because n - m is unsigned and would wrap
  // round to a huge index below.
  if (n < m) return false;
  for (u32 i = 0; i < m; ++i) {
    char c = name[n - m + i];
    if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

// Returns a pointer into the path itself, not a copy, so it lives only as long as the path. Both
// kinds of separator count, and a path that ends in one gives an empty name.
const char* base_name(const char* path) {
  const char* name = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/' || *p == '\\') name = p + 1;
  return name;
}

void set128(String128Bytes* out, const char* text) { out->len = tt_text_set(out->value, sizeof(out->value), text); }

// qsort hands over pointers to the list's elements, which are themselves char pointers, hence the
// extra dereference. The order is by byte value, so capitals come before small letters.
int by_name(const void* a, const void* b) { return strcmp(*(const char* const*)a, *(const char* const*)b); }

// Reads a whole file into the lane's scratch memory, refusing what does not fit it.
ByteBuffer read_scratch(const char* path, Arena* scratch) {
  ByteBuffer none = {};
  FileStat st = os_file_stat(path);
  // Callers narrow the size to 32 bits, so anything larger is refused here, and 1 MB of the arena
  // is left over for other work. An empty or absent file gives the same null buffer, which callers
  // test for. The bytes belong to the scratch arena and go when the caller's scope ends.
  if (!st.exists || !st.size || st.size > 0xFFFFFFFFull || st.size + MB(1) > arena_available(scratch)) return none;
  Allocator a;
  arena_allocator(&a, scratch);
  return os_read_file(path, &a);
}

// A name that names the entry by its key or its hash.
bool names(const char* text, const char* old_key, const char* old_hash) {
  // An empty text names no picture, so it is ruled out before the compares.
  return text[0] && (!strcmp(text, old_key) || !strcmp(text, old_hash));
}

}  // namespace

// Goes by the extension alone; the contents are first looked at when the file is loaded.
i32 tt_mod_watch_kind(const char* name) {
  if (!name) return -1;
  if (ends_with_nocase(name, ".png") || ends_with_nocase(name, ".jpg") || ends_with_nocase(name, ".jpeg")) return 0;
  if (ends_with_nocase(name, ".obj")) return 1;
  return -1;
}

// The two tests differ in case: "Map_Board.PNG" is a mat, while "Board.png" is an ordinary
// picture.
bool tt_mod_watch_is_board(const char* name) {
  return name && (!strcmp(name, "board.png") || ends_with_nocase(name, "_board.png"));
}

// Opening again starts a new file list in place of the old one, but what was already put on the
// table stays there. A folder that does not exist leaves the watch as it was.
u32 tt_mod_watch_open(TtModWatch* watch, const TtModWatchRun* run, const char* folder) {
  if (!folder || !folder[0] || !os_dir_exists(folder)) return 0;
  watch->active = 1;
  string256_set(&watch->folder, folder);
  watch->pollTimer = 0;
  watch->fileCount = 0;
  // Two nested scopes share this arena: the outer one holds the folder listing, the inner one a
  // single file's bytes, so the files need room one at a time and not all together.
  Arena* scratch = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, scratch);
  Allocator a;
  arena_allocator(&a, scratch);
  PathList list = os_list_files(folder, nullptr, &a);
  // The system lists a folder in no particular order: by name, so the first 64 are always the same.
  if (list.count > 1) qsort(list.items, list.count, sizeof(char*), by_name);
  u32 pictures = 0, models = 0;
  for (u32 i = 0; i < list.count && watch->fileCount < TT_MOD_WATCH_FILES; ++i) {
    const char* name = base_name(list.items[i]);
    i32 kind = tt_mod_watch_kind(name);
    if (kind < 0) continue;
    // The slot is taken before the load, so a file that cannot be loaded still counts towards the
    // limit and the return value.
    TtModWatchFile* f = &watch->files[watch->fileCount++];
    memset(f, 0, sizeof(*f));
    format_textf(f->path.value, sizeof(f->path.value), "%/%", folder, name);
    f->path.len = (u32)strlen(f->path.value);
    string64_set(&f->name, name);
    f->isModel = kind == 1 ? 1 : 0;
    // The time is read before the bytes. If the file is written in between, the stored time is the
    // older one and the next poll loads the file again.
    f->modified = os_file_stat(f->path.value).mtime_us;
    f->assetIndex = f->toolboxIndex = -1;
    TempScope file_scope;
    temp_scope_begin(&file_scope, scratch);
    ByteBuffer bytes = read_scratch(f->path.value, scratch);
    if (bytes.data && bytes.size) {
      if (!f->isModel) {
        f->assetIndex = tt_asset_store_add(run->store, TT_ASSET_KIND_IMAGE, name, f->path.value, bytes.data,
                                           (u32)bytes.size);
        const TtAssetEntry* e = f->assetIndex >= 0 ? &run->store->entries[f->assetIndex] : nullptr;
        if (e && e->has_texture) {
          if (tt_mod_watch_is_board(name)) {
            tt_board_set_custom_mat(run->world, run->renderer, run->meshes, run->store, e->key.value);
          } else {
            // Pictures stand in a row 0.09 apart: the first at x = -0.22, the third at -0.04. The
            // counter also advances for a board mat, which leaves its place in the row empty.
            v3 at = {pictures * 0.09f - 0.22f, 0.01f, -0.14f};
            tt_spawn_custom_tile(run->world, run->meshes, run->store, at, e->key.value, name);
          }
          pictures++;
        }
      } else {
        // What the toolbox keeps of the model needs its own allocator, since the scratch memory is
        // given back at the end of this turn of the loop.
        Allocator keep = tt_toolbox_allocator(run->toolbox);
        TtObjBuilt built = {};
        if (tt_obj_build(bytes.data, (u32)bytes.size, nullptr, 0, name, run->renderer, scratch, &keep, &built)) {
          f->toolboxIndex = tt_toolbox_add_item(run->toolbox, name, built.model, built.material, built.half, 1.0f,
                                                f->path.value, "", built.hull, &built.info);
          if (f->toolboxIndex >= 0) {
            const TtToolboxItem* item = &run->toolbox->items[f->toolboxIndex];
            // A piece that is not terrain is raised by its half height: with base_half[1] at 0.03
            // it is placed at y = 0.042, while terrain is placed at 0.012.
            f32 at[3] = {models * 0.1f + 0.12f, 0.012f + (item->is_terrain ? 0.0f : item->base_half[1]), -0.14f};
            tt_toolbox_spawn_item(run->toolbox, f->toolboxIndex, run->world, run->renderer, at, 0, 1.0f, 0);
            models++;
          }
        }
      }
    }
    temp_scope_end(&file_scope);
  }
  temp_scope_end(&scope);
  char toast[96];
  format_textf(toast, sizeof(toast), "Watching .ttmod (% textures, % OBJs)", pictures, models);
  tt_hud_toast(run->world, toast);
  LOG_INFO(kChannel, "mod_watch: watching '%' (% files)", folder, watch->fileCount);
  return watch->fileCount ? 1u : 0u;
}

// Works in two stages: the entry is changed and decoded first, and only when that succeeds are the
// references to the old key or hash rewritten. A failed decode therefore leaves no piece, deck or
// mat with a key that the store does not hold.
bool tt_mod_watch_reload_picture(const TtModWatchRun* run, i32 asset_index, const void* bytes, u32 size) {
  TtAssetStore* store = run->store;
  if (!store || asset_index < 0 || (u32)asset_index >= store->count || !bytes || !size) return false;
  TtAssetEntry* e = &store->entries[asset_index];
  // The sum is made in 64 bits so that a size near the 32-bit limit cannot wrap; the 64 spare
  // bytes cover the 16-byte alignment of the copy.
  if (!store->arena || (u64)size + 64 > arena_available(store->arena)) {
    LOG_ERROR(kChannel, "mod_watch: no room in the custom asset store for the new '%' (% bytes)", e->label.value, size);
    return false;
  }
  u8* copy = (u8*)arena_alloc(store->arena, size, 16, 0);
  memcpy(copy, bytes, size);
  // The whole entry is kept for two uses: to put it back when the decode fails, which works
  // because its old bytes are still in the arena, and to know the old key and hash afterwards.
  TtAssetEntry before = *e;
  e->data = copy;
  e->size = size;
  e->hash = tt_sha256_hex(copy, size);
  // The key is the first 60 of the hash's 64 hex digits. References may hold either form, which is
  // why both are compared further down.
  string64_set_n(&e->key, e->hash.value, 60);
  RendererState* renderer = run->renderer ? run->renderer : store->renderer;
  bool decoded = tt_custom_image_decode(e, renderer);
  if (!renderer && !decoded) {
    // Without a GPU there is no texture to make: the bytes only have to be a picture.
    ImageInfo info = {};
    u8* pixels = image_decode(copy, size, nullptr, &info);
    decoded = pixels != nullptr;
    if (pixels) image_free(pixels, &info);
  }
  if (!decoded) {
    *e = before;
    return false;
  }
  // Everything that named the old bytes names the new ones, so saves, exports and other players
  // find the picture that is shown.
  const char* old_key = before.key.value;
  const char* old_hash = before.hash.value;
  // The same bytes give the same key, as when a file is saved again unchanged, so no reference
  // needs rewriting.
  if (!strcmp(old_key, e->key.value)) return true;
  EcsWorld* world = run->world;
  if (world && run->pieces) {
    u64 piece_id = tt_table_piece_id(world);
    EcsIter it;
    ecs_query_iter(&it, run->pieces);
    while (ecs_iter_next(&it))
      for (i32 i = 0; i < it.count; ++i) {
        TablePiece* p = (TablePiece*)ecs_get(world, it.entities[i], piece_id);
        if (!p || !names(p->asset_hash.value, old_key, old_hash)) continue;
        string64_set(&p->asset_hash, e->key.value);
        // The component was written through its pointer, so the world has to be told of the
        // change.
        ecs_modified(world, it.entities[i], piece_id);
      }
  }
  if (TtCustomDecks* decks = world ? tt_custom_decks_find(world) : nullptr)
    for (u32 d = 0; d < decks->count; ++d) {
      TtCustomDeck* deck = &decks->decks[d];
      String128Bytes* fields[2] = {&deck->front_hash, &deck->back_hash};
      for (String128Bytes* f : fields)
        if (names(f->value, old_key, old_hash)) set128(f, e->key.value);
      // Goes through every card slot, not just the used ones; an empty slot is passed over because
      // an empty name never matches.
      for (u32 c = 0; c < TT_CUSTOM_DECK_MAX_CARDS; ++c) {
        String128Bytes* own[2] = {&deck->cards[c].face_hash, &deck->cards[c].back_hash};
        for (String128Bytes* f : own)
          if (names(f->value, old_key, old_hash)) set128(f, e->key.value);
      }
    }
  if (TableHudState* hud = world ? tt_table_hud_find(world) : nullptr)
    if (names(hud->mat_custom_hash.value, old_key, old_hash)) string64_set(&hud->mat_custom_hash, e->key.value);
  return true;
}

// Runs in a fixed order: the open request, then the folder dialog, then the poll. A folder opened
// by either of the first two is thus already active when the poll timer advances in the same call.
void tt_mod_watch_update(TtModWatch* watch, const TtModWatchRun* run, f32 dt) {
  TableIntent* in = tt_table_intent(run->world);
  if (in->mod_workspace_open) {
    // Cleared before it is acted on, so one request opens one folder or one dialog.
    in->mod_workspace_open = 0;
    const char* local = run->local_folder;
    if (os_dir_exists("out/verify/test.ttmod")) {
      tt_mod_watch_open(watch, run, "out/verify/test.ttmod");
    } else if (local && local[0] && os_dir_exists(local)) {
      tt_mod_watch_open(watch, run, local);
    } else if (pick_begin_default("Select .ttmod Workspace Folder", nullptr)) {
      watch->picking = 1;
    } else {
      tt_hud_toast(run->world, "Create mods/local.ttmod or drop a .ttmod folder");
    }
  }
  if (watch->picking) {
    char path[512];
    i32 state = os_pick_poll(path, sizeof(path));
    // Any state other than open ends the picking, a cancelled dialog too; only a finished one with
    // a path starts a watch.
    if (state != PICK_OPEN) {
      watch->picking = 0;
      if (state == PICK_DONE && path[0]) tt_mod_watch_open(watch, run, path);
    }
  }
  if (!watch->active) return;
  watch->pollTimer += dt;
  if (watch->pollTimer < 0.3f) return;
  // Set to zero instead of reduced by 0.3, so a long frame leads to one scan and not several. With
  // frames of 0.016 s the scan comes on the 19th, at 0.304 s.
  watch->pollTimer = 0;
  for (u32 i = 0; i < watch->fileCount; ++i) {
    TtModWatchFile* f = &watch->files[i];
    FileStat st = os_file_stat(f->path.value);
    // Any different time counts, not just a later one, so putting back an older copy of a file
    // also reloads it. A deleted file is skipped and its entry kept, ready for when the file
    // returns.
    if (!st.exists || st.mtime_us == f->modified) continue;
    // Stored before the reload is tried, so a file that fails to load is not tried again at each
    // poll but only once it changes.
    f->modified = st.mtime_us;
    if (f->isModel && f->toolboxIndex >= 0) {
      if (tt_toolbox_reload_obj(run->world, run->renderer, run->toolbox, run->pieces, f->toolboxIndex, f->path.value)) {
        char toast[96];
        format_textf(toast, sizeof(toast), "Hot-reloaded model: %", f->name.value);
        tt_hud_toast(run->world, toast);
        LOG_INFO(kChannel, "mod_watch: hot-reloaded model '%'", f->name.value);
      }
    } else if (!f->isModel && f->assetIndex >= 0) {
      Arena* scratch = tctx_scratch_arena(nullptr);
      TempScope scope;
      temp_scope_begin(&scope, scratch);
      ByteBuffer bytes = read_scratch(f->path.value, scratch);
      if (bytes.data && bytes.size && tt_mod_watch_reload_picture(run, f->assetIndex, bytes.data, (u32)bytes.size)) {
        char toast[96];
        format_textf(toast, sizeof(toast), "Hot-reloaded texture: %", f->name.value);
        tt_hud_toast(run->world, toast);
        LOG_INFO(kChannel, "mod_watch: hot-reloaded texture '%'", f->name.value);
      }
      temp_scope_end(&scope);
    }
  }
}
