// The table's file pickers: the image and model dialogs opened from the table intent with their
// titles and filters, a cancelled dialog forgetting the pending purpose, and the routing of a batch:
// the archive first, then a picture for the pending purpose or the open panel (the tile builder's
// picture goes to its reader), then the OBJ import, else a glTF import with the model's path.
#include "tabletop/tt_file_pickers.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>

#include "tabletop/tt_intents.h"
#include "tabletop/ui/tt_hud_scene.h"

namespace {

struct Dialog {
  std::atomic<bool> hold{false};
  u32 status = OS_DIALOG_CANCELLED;
  std::vector<std::string> paths;
  OsDialogRequest seen{};
  std::string title, pattern;
  static void run(void* user, const OsDialogRequest* req, Arena* arena, OsDialogResult* out) {
    Dialog* d = (Dialog*)user;
    d->seen = *req;
    d->title = req->title ? req->title : "";
    d->pattern = req->filter_pattern ? req->filter_pattern : "";
    while (d->hold.load()) usleep(1000);
    *out = OsDialogResult{};
    out->status = d->status;
    if (d->status != OS_DIALOG_CHOSEN) return;
    out->paths = (char**)arena_alloc(arena, sizeof(char*) * d->paths.size(), 8, 1);
    for (size_t i = 0; i < d->paths.size(); ++i) {
      out->paths[i] = (char*)arena_alloc(arena, d->paths[i].size() + 1, 1, 0);
      memcpy(out->paths[i], d->paths[i].c_str(), d->paths[i].size() + 1);
    }
    out->count = (u32)d->paths.size();
  }
};

struct PickerScene : HudScene {
  TtFilePickers pickers = {};
  TtFilePickerRun run = {};
  Dialog dialog;
  std::vector<std::string> calls;  // the takers asked, in order, with what they were given
  bool archive_takes = false, obj_takes = false;
  PickerScene() {
    OsDialogBackend b{&Dialog::run, &dialog};
    os_dialog_set_backend(&b);
    run.world = w;
    run.meshes = &meshes;
    run.user = this;
    run.open_archive = [](void* u, const UserFilesBatch*) {
      ((PickerScene*)u)->calls.push_back("archive");
      return ((PickerScene*)u)->archive_takes;
    };
    run.tile_image = [](void* u, const UserFile* f) {
      ((PickerScene*)u)->calls.push_back(std::string("tile ") + f->name);
      return true;
    };
    run.obj_import = [](void* u, const UserFilesBatch*) {
      ((PickerScene*)u)->calls.push_back("obj");
      return ((PickerScene*)u)->obj_takes;
    };
    run.gltf_import = [](void* u, const UserFilesBatch* b, const char* model) {
      ((PickerScene*)u)->calls.push_back(std::string("gltf ") + model);
      os_user_files_release(b->id);
    };
  }
  ~PickerScene() { os_dialog_set_backend(nullptr); }
  // Updates until the dialog has closed (the scripted dialog answers at once unless held).
  void settle() {
    for (int i = 0; i < 5000; i++) {
      tt_file_pickers_update(&pickers, &run);
      if (!pickers.picker_open) return;
      usleep(1000);
    }
  }
  void drop(std::vector<std::string> paths) {
    std::vector<const char*> p;
    for (const std::string& s : paths) p.push_back(s.c_str());
    std::vector<u64> sizes(paths.size(), 100);
    std::vector<u32> folders(paths.size(), 0);
    ASSERT_NE(os_user_files_push(USER_FILES_ORIGIN_DROPPED, 5, 5, p.data(), folders.data(), sizes.data(), (u32)p.size()), 0u);
  }
  std::string toast() {
    TableHudState* hud = tt_table_hud_find(w);
    return std::string(hud->toast.value, hud->toast.len);
  }
};

}  // namespace

TEST(TtFilePickers, DialogsFromTheIntent) {
  PickerScene s;
  // An image pick: its dialog, single selection; cancelled, it forgets the purpose.
  s.dialog.hold = true;
  tt_table_intent(s.w)->pick_image = 3;
  tt_file_pickers_update(&s.pickers, &s.run);
  EXPECT_EQ(tt_table_intent(s.w)->pick_image, 0u);
  EXPECT_EQ(s.pickers.pending_purpose, 3u);
  EXPECT_EQ(s.pickers.picker_open, 1u);
  tt_file_pickers_update(&s.pickers, &s.run);
  EXPECT_EQ(s.pickers.picker_open, 1u) << "still open while the dialog is";
  s.dialog.hold = false;
  s.settle();
  EXPECT_EQ(s.dialog.title, "Pick Image (.png / .jpg / .webp)");
  EXPECT_EQ(s.dialog.pattern, "*.png;*.jpg;*.jpeg;*.webp");
  EXPECT_EQ(s.dialog.seen.multi_select, 0u);
  EXPECT_EQ(s.pickers.pending_purpose, 0u);
  EXPECT_TRUE(s.calls.empty());

  // The model pick: several files, the purpose cleared; the chosen batch is routed (no taker
  // wants it, so it becomes a glTF import of the file named ".GLB").
  s.pickers.pending_purpose = 2;
  s.dialog.status = OS_DIALOG_CHOSEN;
  char dir[] = "/tmp/qx_pickXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  s.dialog.paths = {std::string(dir) + "/scene.bin", std::string(dir) + "/SCENE.GLB"};
  for (const std::string& p : s.dialog.paths) fclose(fopen(p.c_str(), "wb"));
  tt_table_intent(s.w)->import_model = 1;
  s.settle();
  EXPECT_EQ(s.dialog.title, "Import 3D Model (.glb / .gltf / .obj)");
  EXPECT_EQ(s.dialog.pattern, "*.glb;*.gltf;*.obj;*.bin;*.png;*.jpg;*.jpeg;*.webp");
  EXPECT_EQ(s.dialog.seen.multi_select, 1u);
  tt_file_pickers_update(&s.pickers, &s.run);
  EXPECT_EQ(s.calls, (std::vector<std::string>{"archive", "obj", "gltf " + s.dialog.paths[1]}));
  EXPECT_EQ(s.toast(), "Importing 3D model...");
  for (const std::string& p : s.dialog.paths) unlink(p.c_str());
  rmdir(dir);
}

TEST(TtFilePickers, DroppedBatchesFindTheirTaker) {
  PickerScene s;
  struct Case {
    u32 purpose, settings_open, rows_hidden, builder_open;
    bool archive, obj;
    std::vector<std::string> files;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      // An archive takes it before anything else.
      {0, 1, 0, 1, true, false, {"/tmp/a/table.ttgame"}, {"archive"}},
      // The tile builder's picture: by its purpose, or by the open builder when the board rows are hidden.
      {5, 0, 0, 0, false, false, {"/tmp/a/grass.png", "/tmp/a/b.png"}, {"archive", "tile grass.png"}},
      {0, 1, 1, 1, false, false, {"/tmp/a/sand.png"}, {"archive", "tile sand.png"}},
      // No purpose and no panel: the OBJ import, which takes an .obj.
      {0, 0, 0, 0, false, true, {"/tmp/a/hex.obj"}, {"archive", "obj"}},
      // Purpose 6 is not an image purpose; a lone .bin imports with no model path.
      {6, 0, 0, 1, false, false, {"/tmp/a/mesh.bin"}, {"archive", "obj", "gltf "}},
  };
  for (const Case& c : cases) {
    s.calls.clear();
    s.pickers.pending_purpose = c.purpose;
    s.run.table_settings_open = c.settings_open, s.run.board_rows_hidden = c.rows_hidden;
    s.run.tile_builder_open = c.builder_open;
    s.archive_takes = c.archive, s.obj_takes = c.obj;
    s.drop(c.files);
    tt_file_pickers_update(&s.pickers, &s.run);
    EXPECT_EQ(s.calls, c.calls) << c.files[0];
    UserFilesBatch left;
    EXPECT_FALSE(os_user_files_next(&left)) << "each batch is taken once";
  }
  EXPECT_EQ(s.pickers.pending_purpose, 6u) << "a purpose that is no image purpose stays until a pick replaces it";
}
