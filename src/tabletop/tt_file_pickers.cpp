// The table's file pickers and the routing of picked and dropped files.
#include "tabletop/tt_file_pickers.h"

#include <string.h>
#include <strings.h>

#include "engine/commands/commands_registry.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/system/os_files.h"
#include "tabletop/tt_image_pieces.h"
#include "tabletop/tt_intents.h"
#include "tabletop/tt_table.h"

namespace {

// Turns the table intent's requests for an image or a model into a system dialog and remembers
// what a picked image is for. Picked files do not come back from the dialog call: they arrive as
// batches in the user files queue, where the drop command also puts its paths. The update takes
// one batch a frame and offers it to the takers in a fixed order, with the glTF import as the last
// resort.
bool ends_with_nocase(const char* text, const char* tail) {
  const size_t n = strlen(text), m = strlen(tail);
  return n >= m && strcasecmp(text + n - m, tail) == 0;
}

}  // namespace

// A purpose set by the pick request wins over the open panels, and the table settings win over the
// tile builder.
bool tt_builder_open_picked_image(TtFilePickers* pickers, const TtFilePickerRun* run, const UserFilesBatch* batch) {
  u32 purpose = pickers->pending_purpose;
  if (purpose == 0) {
    if (run->table_settings_open && !run->board_rows_hidden) purpose = TT_IMAGE_BOARD_TILED;
    else if (run->tile_builder_open) purpose = TT_IMAGE_TILE_BUILDER;
    else return false;
  }
  // A batch refused here leaves pending_purpose as it was.
  if (purpose == 6 || purpose > TT_IMAGE_BOARD_TILED || !batch || batch->count == 0) return false;
  // Cleared before the file is read, so a failed image does not claim the next batch too.
  pickers->pending_purpose = 0;
  const UserFile* file = &batch->items[0];
  if (purpose == TT_IMAGE_TILE_BUILDER) {
    if (run->tile_image) run->tile_image(run->user, file);
    return true;
  }
  if (file->is_folder) return false;
  // The file's bytes live in this scratch scope and are gone after temp_scope_end. An empty or
  // unreadable file leaves taken false, and the batch goes on to the next taker.
  Arena* temp = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, temp);
  Allocator allocator;
  arena_allocator(&allocator, temp);
  ByteBuffer bytes = os_read_file(file->path, &allocator);
  bool taken = false;
  if (bytes.ok && bytes.size > 0)
    taken = tt_builder_from_image(run->world, run->renderer, run->meshes, run->store, purpose, file->name, file->path,
                                  bytes.data, bytes.size);
  temp_scope_end(&scope);
  return taken;
}

void tt_file_pickers_update(TtFilePickers* pickers, const TtFilePickerRun* run) {
  TableIntent* intent = tt_table_intent(run->world);
  if (intent->pick_image) {
    pickers->pending_purpose = intent->pick_image;
    intent->pick_image = 0;
    PickFilesOptions options = {"Pick Image (.png / .jpg / .webp)", "Images", "*.png;*.jpg;*.jpeg;*.webp", 0};
    if (pick_files_begin(&options)) {
      pickers->picker_open = 1;
    } else {
      pickers->pending_purpose = 0;
      tt_hud_toast(run->world, "File picker not available here");
    }
  }
  if (intent->import_model) {
    intent->import_model = 0;
    // Dropped so that textures picked along with a model are not routed by an older image request.
    pickers->pending_purpose = 0;
    PickFilesOptions options = {"Import 3D Model (.glb / .gltf / .obj)", "3D Models & Textures",
                                "*.glb;*.gltf;*.obj;*.bin;*.png;*.jpg;*.jpeg;*.webp", 1};
    if (pick_files_begin(&options)) pickers->picker_open = 1;
    else tt_hud_toast(run->world, "File picker not available here");
  }
  if (pickers->picker_open) {
    u32 id = 0;
    const i32 state = pick_files(&id);
    if (state == PICK_DONE) {
      // The purpose stays set here, because the batch it belongs to is read from the queue below.
      pickers->picker_open = 0;
    } else if (state == PICK_CANCELLED || state == PICK_NONE) {
      pickers->picker_open = 0;
      pickers->pending_purpose = 0;
    }
  }
  UserFilesBatch batch;
  if (!os_user_files_next(&batch)) return;
  // The first taker to return true ends the chain, and the batch is released here.
  if ((run->open_archive && run->open_archive(run->user, &batch)) || tt_builder_open_picked_image(pickers, run, &batch) ||
      (run->obj_import && run->obj_import(run->user, &batch))) {
    os_user_files_release(batch.id);
    return;
  }
  const char* model_path = "";
  for (u32 i = 0; i < batch.count; i++)
    if (ends_with_nocase(batch.items[i].name, ".glb") || ends_with_nocase(batch.items[i].name, ".gltf")) {
      model_path = batch.items[i].path;
      break;
    }
  if (run->gltf_import) {
    // The importer owns the batch from here on, so this branch must not release it.
    run->gltf_import(run->user, &batch, model_path);
    tt_hud_toast(run->world, "Importing 3D model...");
  } else {
    os_user_files_release(batch.id);
  }
}

// Unpacks the paths one after another into one buffer, each with its own terminator: a.png "b
// c.glb" gives two paths.
void tt_file_pickers_drop_command(QxCommandCall* call, void* user) {
  const char* p = call && call->args ? call->args : "";
  char buffer[4096];
  const char* paths[32];
  u64 sizes[32];
  u32 count = 0, used = 0;
  while (*p && count < 32) {
    while (*p == ' ' || *p == '\t') ++p;
    if (!*p) break;
    bool quoted = *p == '"';
    if (quoted) ++p;
    u32 start = used;
    while (*p && (quoted ? *p != '"' : (*p != ' ' && *p != '\t')) && used + 1 < sizeof(buffer)) buffer[used++] = *p++;
    if (quoted && *p == '"') ++p;
    // A path that fills the buffer is left out and ends the parsing; those before it are still
    // pushed.
    if (used + 1 >= sizeof(buffer)) break;
    buffer[used++] = 0;
    // An empty pair of quotes leaves just the terminator and is skipped.
    if (used - start <= 1) continue;
    FileStat st = os_file_stat(&buffer[start]);
    paths[count] = &buffer[start];
    // A file that does not exist is still pushed, with size 0.
    sizes[count] = st.exists ? st.size : 0;
    count++;
  }
  if (!count) {
    LOG_WARN("tabletop", "drop: no files given");
    return;
  }
  u32 id = os_user_files_push(USER_FILES_ORIGIN_DROPPED, 0, 0, paths, nullptr, sizes, count);
  LOG_INFO("tabletop", "drop: % file(s) as batch %", count, id);
}
