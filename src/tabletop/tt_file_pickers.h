// The table's two file pickers (images; 3D models) and the routing of every picked or dropped
// batch of files: a table archive, a picture for a piece builder (the pending purpose, or the open
// table settings or tile builder), an OBJ model, or else a glTF import. Main lane, once a frame.
#pragma once

#include "engine/ecs/ecs.h"
#include "os/desktop/os_user_files.h"

struct RendererState;
struct TtAssetStore;
struct TtMeshes;

// The pickers' state: the purpose a picked image is for (0 none) and whether a dialog is open.
struct TtFilePickers {
  u32 pending_purpose;
  u32 picker_open;
};

// What the routing needs of the game this frame. A taker returns true when it took the batch;
// a null taker takes nothing.
struct TtFilePickerRun {
  EcsWorld* world;
  RendererState* renderer;
  TtMeshes* meshes;
  TtAssetStore* store;
  u32 table_settings_open;  // the table settings panel is shown
  u32 board_rows_hidden;    // its board mat rows are hidden (a client's)
  u32 tile_builder_open;
  void* user;
  bool (*open_archive)(void* user, const UserFilesBatch* batch);
  // The tile builder's picture: starts reading `file` (toasts its own refusals); true when taken.
  bool (*tile_image)(void* user, const UserFile* file);
  bool (*obj_import)(void* user, const UserFilesBatch* batch);
  // Starts the glTF import of the batch (which it then owns) with `model_path` ("" for none).
  void (*gltf_import)(void* user, const UserFilesBatch* batch, const char* model_path);
};

// Opens the pickers the table intent asks for, polls an open one, and routes the next batch.
void tt_file_pickers_update(TtFilePickers* pickers, const TtFilePickerRun* run);
// Routes a picked image by the pending purpose, or by the open panel when none is pending: false
// when the batch is not an image for a builder (purpose 6 or above 7, no purpose, empty batch).
bool tt_builder_open_picked_image(TtFilePickers* pickers, const TtFilePickerRun* run, const UserFilesBatch* batch);

struct QxCommandCall;
// The console command `drop <path> ...`: pushes the files as one dropped batch, as a drop on the
// window does (for headless runs). A path with blanks is written between double quotes. Paths are
// taken as given: the program runs in its own folder, so they should be absolute.
void tt_file_pickers_drop_command(QxCommandCall* call, void* user);
