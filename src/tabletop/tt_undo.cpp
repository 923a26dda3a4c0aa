// The undo history of whole-table snapshots (a ring of 64 within 8 MiB, each snapshot the table
// document in an arena of its own), undo and redo by request and by keyboard, and the table save
// with its previous copy.
#include "tabletop/tabletop.h"
#include "tabletop/tt_table_file.h"

#include "engine/ecs/transform/ecs_transform.h"
#include "engine/input/input_snapshot.h"
#include "lib/base/base_format.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/system/os_files.h"

#include <math.h>
#include <string.h>

namespace {

// Changes only mark the history dirty; tt_history_update waits until the table has been still for
// a moment and then has tt_history_push store the whole document as a new ring slot. The slots
// from oldest to newest are the steps, and current is the one the table shows: tt_history_step
// moves it by reading a neighbour back, while a push after undos first drops everything newer.
// tt_history_handle turns requests and keys into steps, saves, loads and dirty marks. Saving and
// loading use the same document format as the snapshots.
constexpr const char* kChannel = "tabletop";

void slot_free(TableHistory* h, u32 index) {
  TableHistorySlot* s = &h->slots[index];
  // An empty slot is simply cleared, so freeing twice does no harm. The + 1 matches the terminator
  // counted in tt_history_push, which keeps total_bytes exact.
  if (s->arena) {
    h->total_bytes -= (u64)s->length + 1;
    arena_destroy(s->arena);
  }
  memset(s, 0, sizeof(*s));
}

bool key_pressed(const InputSnapshot* in, u32 key) { return in && in->keys[key].pressed; }
bool key_down(const InputSnapshot* in, u32 key) { return in && in->keys[key].down; }

// Whether the table is at rest: nothing held or dragged, nothing busy, every piece still.
bool table_quiet(EcsWorld* world, EcsQuery* pieces) {
  const TableGrab* grab = tt_table_grab(world);
  if (grab->held) return false;
  if (tt_table_selection(world)->marquee_active) return false;
  if (tt_table_hud(world)->busy) return false;
  u64 piece_cid = tt_table_piece_id(world), stack_cid = tt_card_stack_id(world);
  u64 rb_id = ecs_component_register(world, sizeof(RigidBody), alignof(RigidBody), "RigidBody");
  EcsIter it;
  ecs_query_iter(&it, pieces);
  while (ecs_iter_next(&it))
    for (i32 i = 0; i < it.count; ++i) {
      u64 e = it.entities[i];
      const TablePiece* p = (const TablePiece*)ecs_get(world, e, piece_cid);
      if (!p) continue;
      // A flying piece counts as motion even when it belongs to a hand; the speed checks below
      // leave hand pieces out.
      if (p->flying) return false;
      if (!p->hand) {
        if (const RigidBody* rb = (const RigidBody*)ecs_get(world, e, rb_id)) {
          v3 l = rb->velocity.linear, a = rb->velocity.angular;
          // Squared lengths are compared to save the root: a velocity of 0.02 on each axis gives
          // 0.0012, above 0.0009, so the table is not quiet.
          if (l.x * l.x + l.y * l.y + l.z * l.z > 0.03f * 0.03f) return false;
          if (a.x * a.x + a.y * a.y + a.z * a.z > 0.3f * 0.3f) return false;
        }
      }
      if (const CardStack* s = (const CardStack*)ecs_get(world, e, stack_cid))
        if (s->shuffle_time > 0) return false;
    }
  return true;
}

// The table document in the lane's temp memory (the caller ends the scope).
String write_document(EcsWorld* world, EcsQuery* pieces, Allocator* alloc) {
  return tt_table_write_json(world, pieces, alloc);
}

}  // namespace

void tt_history_release(TableHistory* h) {
  // The arenas go first, because the memset wipes the pointers to them.
  for (u32 i = 0; i < TT_HISTORY_SLOTS; ++i) slot_free(h, i);
  memset(h, 0, sizeof(*h));
}

void tt_history_push(EcsWorld* world, EcsQuery* pieces) {
  TableHistory* h = tt_table_history(world);
  // Cleared before the comparison below, so a change that left the document the same also ends the
  // wait.
  h->dirty = 0;
  h->quiet_seconds = 0;
  Arena* temp = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, temp);
  Allocator alloc;
  arena_allocator(&alloc, temp);
  String doc = write_document(world, pieces, &alloc);
  const TableHistorySlot* cur = &h->slots[h->current];
  // An identical document adds no step and leaves the redo steps in place.
  if (h->has_snapshots && cur->text && cur->length == doc.len && memcmp(cur->text, doc.value, doc.len) == 0) {
    temp_scope_end(&scope);
    return;
  }
  u32 next = h->has_snapshots ? (h->current + 1) % TT_HISTORY_SLOTS : 0;
  if (h->has_snapshots) {
    // A new snapshot after undos drops the redo steps.
    while (h->newest != h->current) {
      slot_free(h, h->newest);
      // Adding TT_HISTORY_SLOTS - 1 steps back by one without going below zero: slot 0 leads to
      // 63.
      h->newest = (h->newest + TT_HISTORY_SLOTS - 1) % TT_HISTORY_SLOTS;
    }
    // Room: the oldest go first, never the current one.
    if (h->newest != h->oldest)
      while (h->oldest == next || h->total_bytes + doc.len + 1 > TT_HISTORY_BUDGET) {
        // In a full ring with current 4 and oldest 5, next is 5, so that slot is emptied and
        // oldest becomes 6.
        slot_free(h, h->oldest);
        h->oldest = (h->oldest + 1) % TT_HISTORY_SLOTS;
        // The current snapshot stays even if the budget is still exceeded, so one large table can
        // always be undone to.
        if (h->oldest == h->current) break;
      }
  } else {
    h->oldest = 0;
  }
  // An arena for each snapshot lets any of them be dropped without touching the others.
  Arena* arena = ARENA_CREATE((u64)doc.len + 4097, TT_HISTORY_ARENA_STEP);
  arena_set_name(arena, "tabletop: undo snapshot");
  char* text = (char*)arena_alloc(arena, (u64)doc.len + 1, 1, 0);
  memcpy(text, doc.value, doc.len);
  text[doc.len] = 0;
  // Must come before the fields are filled, as it clears the whole slot.
  slot_free(h, next);
  h->slots[next].arena = arena;
  h->slots[next].text = text;
  h->slots[next].length = doc.len;
  h->total_bytes += (u64)doc.len + 1;
  h->newest = h->current = next;
  h->has_snapshots = 1;
  temp_scope_end(&scope);
}

void tt_history_update(EcsWorld* world, EcsQuery* pieces, f32 dt) {
  TableHistory* h = tt_table_history(world);
  // Without any snapshot this goes on even when nothing is dirty, so the starting table becomes
  // the first step.
  if (!h->dirty && h->has_snapshots) return;
  if (table_quiet(world, pieces))
    h->quiet_seconds += dt;
  else
    h->quiet_seconds = 0;
  // The stillness must be unbroken, since any motion resets the sum. With dt 0.125 the third quiet
  // call reaches 0.375 and pushes.
  if (h->quiet_seconds > 0.3f) tt_history_push(world, pieces);
}

bool tt_history_step(EcsWorld* world, TtMeshes* meshes, EcsQuery* pieces, i32 step) {
  TableHistory* h = tt_table_history(world);
  if (tt_table_grab(world)->held || !h->has_snapshots) return false;
  // A change not yet stored becomes a step first, so undo returns to the state before it and redo
  // can bring it back.
  if (h->dirty) tt_history_push(world, pieces);
  h = tt_table_history(world);
  bool loaded = false;
  if ((step < 0 && h->current == h->oldest) || (step > 0 && h->current == h->newest)) {
    tt_hud_toast(world, step < 0 ? "Nothing to undo" : "Nothing to redo");
  } else {
    // The added slot count keeps an undo from slot 0 in range: (0 + 64 - 1) % 64 is 63.
    u32 target = (h->current + TT_HISTORY_SLOTS + (step < 0 ? -1 : 1)) % TT_HISTORY_SLOTS;
    if (h->slots[target].text && tt_table_read_json(world, meshes, pieces, h->slots[target].text, false)) {
      h = tt_table_history(world);
      // Moved only after the document was read, so a refused one leaves the position in the
      // history alone.
      h->current = target;
      tt_hud_toast(world, step < 0 ? "Undo" : "Redo");
      loaded = true;
    }
  }
  // The restored table already has its snapshot; left dirty, it could be pushed as a new step and
  // drop the redo steps.
  tt_table_history(world)->dirty = 0;
  return loaded;
}

bool tt_table_save(EcsWorld* world, EcsQuery* pieces, const char* saves_dir) {
  Arena* temp = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, temp);
  Allocator alloc;
  arena_allocator(&alloc, temp);
  String doc = write_document(world, pieces, &alloc);
  os_make_dir_all(saves_dir);
  char path[1024], prev[1024];
  format_textf(path, sizeof(path), "%/table_v2.json", saves_dir);
  format_textf(prev, sizeof(prev), "%/table_v2.prev.json", saves_dir);
  // The previous save is kept first; both files are replaced in one rename each, so a crash
  // leaves every file whole.
  ByteBuffer old = os_read_file(path, &alloc);
  // A first save has no earlier file, so there is nothing to keep.
  if (old.ok) os_write_file_atomic(prev, old.data, old.size, 0);
  bool ok = os_write_file_atomic(path, doc.value, doc.len, 0) == OS_ATOMIC_WRITTEN;
  if (ok) {
    // The pictures the table names are kept beside it for the next run.
    tt_asset_store_save_named(tt_asset_store_of(world), doc.value, doc.len, saves_dir);
    char toast[64];
    // Rounded up to whole KB: 1500 bytes show as 2.
    format_textf(toast, sizeof(toast), "Saved table (% KB)", (doc.len + 1023) / 1024);
    tt_hud_toast(world, toast);
    LOG_INFO(kChannel, "table saved to % (% bytes)", path, doc.len);
    // Taken from the very bytes that reached the disk, and only when the write succeeded.
    tt_table_history(world)->written_hash = tt_document_hash(doc.value, doc.len);
  } else {
    tt_hud_toast(world, "Could not write the save file");
  }
  // The document and the old file's bytes live in this scope, so it ends after their last use.
  temp_scope_end(&scope);
  return ok;
}

TtTableFileResult tt_table_file_load(EcsWorld* world, TtMeshes* meshes, EcsQuery* pieces, const char* path, u32 min_size,
                                     bool apply_camera, const TtTableFileToasts* toasts) {
  Arena* temp = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, temp);
  Allocator alloc;
  arena_allocator(&alloc, temp);
  ByteBuffer file = os_read_file(path, &alloc);
  TtTableFileResult result = TT_TABLE_FILE_MISSING;
  // A file of min_size bytes or fewer counts as missing; with the 0 that tt_table_load passes,
  // that means an empty one.
  if (!file.ok || file.size <= min_size) {
    tt_hud_toast(world, toasts->missing);
  } else {
    // The reader gets no length, so the bytes are copied with a terminator.
    char* text = (char*)arena_alloc(temp, (u64)file.size + 1, 1, 0);
    memcpy(text, file.data, file.size);
    text[file.size] = 0;
    // Pictures the document names that this run has not seen come back from beside the file.
    if (TtAssetStore* store = tt_asset_store_of(world)) {
      char folder[1024];
      format_textf(folder, sizeof(folder), "%", path);
      // "saves/table_v2.json" gives the folder "saves"; a path without a slash means the current
      // folder.
      char* slash = strrchr(folder, '/');
      if (slash) *slash = 0;
      // Done before the document is applied, so the pictures are in the store by then.
      tt_asset_store_load_named(store, text, slash ? folder : ".");
    }
    bool ok = tt_table_read_json(world, meshes, pieces, text, apply_camera);
    tt_hud_toast(world, ok ? toasts->loaded : toasts->refused);
    result = ok ? TT_TABLE_FILE_LOADED : TT_TABLE_FILE_REFUSED;
  }
  temp_scope_end(&scope);
  return result;
}

bool tt_table_load(EcsWorld* world, TtMeshes* meshes, EcsQuery* pieces, const char* saves_dir) {
  char path[1024];
  format_textf(path, sizeof(path), "%/table_v2.json", saves_dir);
  static const TtTableFileToasts kToasts = {"No saved table yet", "Loaded saved table", "Save file is not a v2 table"};
  if (tt_table_file_load(world, meshes, pieces, path, 0, true, &kToasts) != TT_TABLE_FILE_LOADED) return false;
  // A loaded table counts as a change: it becomes a step of its own, and undo can lead back to the
  // table before it.
  tt_table_history(world)->dirty = 1;
  tt_autosave_mark_saved(world, pieces);
  return true;
}

void tt_history_handle(EcsWorld* world, TtMeshes* meshes, EcsQuery* pieces, const InputSnapshot* input,
                       bool text_input_active, bool pointer_over_ui, const char* saves_dir) {
  TableIntent* intent = tt_table_intent(world);
  // While text is being typed, keys neither undo nor redo, but requests from the intent still
  // work.
  bool keys = input && !text_input_active;
  bool ctrl = keys && (key_down(input, QX_KEY_LEFT_CONTROL) || key_down(input, QX_KEY_RIGHT_CONTROL));
  bool shift = keys && (key_down(input, QX_KEY_LEFT_SHIFT) || key_down(input, QX_KEY_RIGHT_SHIFT));
  bool z = key_pressed(input, QX_KEY_A + 25), y = key_pressed(input, QX_KEY_A + 24);
  bool undo = intent->undo || (ctrl && !shift && z);
  bool redo = intent->redo || (ctrl && (y || (shift && z)));
  // Cleared at once so that each request runs a single time.
  intent->undo = intent->redo = 0;
  TableHudState* hud = tt_table_hud(world);
  hud->frame_flags[0] = hud->frame_flags[1] = 0;
  // Undo wins when both arrive in one frame.
  if (undo || redo) tt_history_step(world, meshes, pieces, undo ? -1 : 1);
  // Saving comes before loading, so when both are asked for in one frame the current table is
  // written first and then read back.
  if (intent->save_table) {
    intent->save_table = 0;
    tt_table_save(world, pieces, saves_dir);
  }
  if (intent->load_table) {
    intent->load_table = 0;
    tt_table_load(world, meshes, pieces, saves_dir);
  }
  // After a step the frame must not be marked as a change, as that would undo the clearing in
  // tt_history_step. Typed letters must not count as table keys either.
  if (undo || redo || text_input_active) return;
  bool changed = false;
  if (input) {
    // The letters are Q, E, F, L, R and C. A key that changed nothing costs little, because
    // tt_history_push drops an identical document.
    static const u32 kChangeKeys[] = {QX_KEY_A + 16, QX_KEY_A + 4,  QX_KEY_A + 5,        QX_KEY_A + 11,
                                      QX_KEY_A + 17, QX_KEY_A + 2,  QX_KEY_DELETE,       QX_KEY_BACKSPACE,
                                      QX_KEY_BRACKET_LEFT, QX_KEY_BRACKET_RIGHT, QX_KEY_EQUALS, QX_KEY_MINUS};
    // A release over the interface is left out; what the interface asks for is caught through the
    // intent words below.
    if (input->keys[QX_KEY_MOUSE_LEFT].released && !pointer_over_ui) changed = true;
    for (u32 k : kChangeKeys) changed |= input->keys[k].pressed != 0;
  }
  // The table-changing requests of TableIntent, by word (word 60 is a signed index, set when 0 or more).
  static const u8 kChangeWords[] = {0,  1,  2,  3,  4,  5,  9,  11, 17, 19, 22, 23, 24, 25,
                                    26, 29, 34, 35, 36, 37, 38, 48, 49, 50, 51, 58, 69, 70};
  // The intent is copied into an array of words so it can be tested by index. A field added or
  // moved in TableIntent shifts these indices, and kChangeWords must follow.
  u32 words[sizeof(TableIntent) / 4];
  memcpy(words, intent, sizeof(words));
  for (u8 w : kChangeWords) changed |= words[w] != 0;
  static_assert(__builtin_offsetof(TableIntent, toolbox_spawn) == 60 * 4, "word 60");
  // 0 is a valid item index, so the nonzero test used for the other words would miss it.
  changed |= intent->toolbox_spawn >= 0;
  if (changed) tt_table_history(world)->dirty = 1;
}
