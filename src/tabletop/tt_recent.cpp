// Table archives the player opens: a package read in the background and imported, its bytes kept
// as one of the three recent tables; saved objects spawned straight from their file.
#include "tabletop/tabletop.h"

#include "lib/base/base_format.h"
#include "lib/base/base_string.h"
#include "lib/image/image.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/desktop/os_user_files.h"
#include "os/io/os_file_read.h"
#include "os/system/os_files.h"

#include <math.h>
#include <string.h>

namespace {

// Brings table archives and saved objects from disk into the running world, and makes thumbnails
// from captures. An archive takes several frames: opening it starts a background read into an
// arena of its own, and a later poll imports the bytes, writes them unchanged to a recent slot and
// reports the outcome. The import record carries this state between calls, and its read handle and
// pending slot together block a second archive until both are clear. Saved objects and thumbnails
// are handled within a single call using scratch memory.
constexpr const char* kChannel = "tabletop";
const char* kRecentNames[3] = {"recent-1.ttgame", "recent-2.ttgame", "recent-3.ttgame"};

// Releases the read before destroying the arena, because the read's destination buffer lives
// there. It accepts a half-built import, and clearing the pointers marks the record idle again.
void import_close(TtArchiveImport* import) {
  if (import->archive_read) os_read_file_release(import->archive_read);
  if (import->archive_arena) arena_destroy(import->archive_arena);
  import->archive_read = nullptr;
  import->archive_arena = nullptr;
  import->archive_bytes = nullptr;
}

}  // namespace

const char* tt_recent_file_name(u32 slot) {
  if (slot < TT_TABLE_KIND_RECENT_FIRST || slot > TT_TABLE_KIND_RECENT_LAST) return nullptr;
  return kRecentNames[slot - TT_TABLE_KIND_RECENT_FIRST];
}

// Only the first two entries need checking, because a kind found third is overwritten by the
// shift. Pushing 9 onto {8, 0, 9} gives {9, 8, 0}; pushing 0 onto the same list just swaps the
// first two. A save is requested even when the order stays the same.
void tt_new_table_recent_push(TtSettings* settings, u32 kind) {
  u32* r = settings->recent;
  if (r[0] != kind) {
    if (r[1] == kind) {
      r[1] = r[0];
    } else {
      r[2] = r[1];
      r[1] = r[0];
    }
    r[0] = kind;
  }
  settings->save_requested = 1;
}

// The third entry is ignored because pushing the chosen slot drops it from the list anyway. With
// {9, 8, 10} the answer is 10, so the file overwritten is that of the oldest entry and the two
// newer tables stay intact.
u32 tt_recent_slot_choose(const TtSettings* settings) {
  for (u32 slot = TT_TABLE_KIND_RECENT_FIRST; slot <= TT_TABLE_KIND_RECENT_LAST; ++slot)
    if (settings->recent[0] != slot && settings->recent[1] != slot) return slot;
  return TT_TABLE_KIND_RECENT_LAST;  // not reached: two entries cannot hold three slots
}

bool tt_archive_open(const TtTableServices* services, TtArchiveImport* import, const UserFile* files, u32 count) {
  EcsWorld* world = services->world;
  for (u32 i = 0; i < count; ++i) {
    const UserFile* file = &files[i];
    if (!file->name || file->is_folder) continue;
    if (cstr_ends_with_nocase(file->name, ".ttgame")) {
      // A pending slot also counts as busy: until its outcome is reported, the record's name still
      // belongs to that copy.
      bool idle = !import->archive_read && import->recent_pending == 0;
      if (!idle || file->size == 0 || file->size > TT_ARCHIVE_MAX_BYTES) {
        tt_hud_toast(world, "Cannot open table: another import is running or the file exceeds 128 MB");
        return true;
      }
      // The limit checked above fits in 32 bits, so the narrowing loses nothing.
      u32 size = (u32)file->size;
      tt_string64_set(&import->archive_name, file->name);
      import->archive_size = size;
      import->archive_arena = arena_create_loc((u64)size + 65536, 65536, __FILE__, __LINE__);
      arena_set_name(import->archive_arena, "tabletop: table archive");
      import->archive_bytes = (u8*)arena_alloc(import->archive_arena, size, 16, 1);
      import->archive_read = os_start_read_handle(file, 0, size, import->archive_bytes);
      if (!import->archive_read) {
        // The arena already exists when the read fails to start, so it has to be given back here.
        import_close(import);
        tt_hud_toast(world, "Could not open table archive");
      }
      return true;
    }
    if (cstr_ends_with_nocase(file->name, ".ttobj") && file->path) {
      Arena* temp = tctx_scratch_arena(nullptr);
      TempScope scope;
      temp_scope_begin(&scope, temp);
      Allocator alloc;
      arena_allocator(&alloc, temp);
      ByteBuffer bytes = os_read_file(file->path, &alloc);
      // The object is spawned before the scratch scope ends, since its bytes live in that scope.
      // Files under 16 bytes are turned away without a spawn attempt. Either way the search stops
      // at this file.
      bool taken = bytes.ok && bytes.size >= 16 &&
                   tt_saved_object_spawn(world, services->meshes, services->store, bytes.data, bytes.size);
      temp_scope_end(&scope);
      return taken;
    }
  }
  return false;
}

void tt_recent_open(const TtTableServices* services, TtArchiveImport* import) {
  // With no read in flight there is nothing to do, which makes the call cheap enough for every
  // frame.
  if (!import->archive_read) return;
  EcsWorld* world = services->world;
  u32 status = os_read_file_poll(import->archive_read);
  if (status == FILE_READ_RUNNING) return;
  // A finished read counts only if the reported value equals the requested size. The import below
  // is then skipped by the short circuit, so incomplete bytes are never parsed.
  bool read_whole = status == FILE_READ_DONE && os_read_file_error(import->archive_read) == (i64)import->archive_size;
  if (!read_whole ||
      !tt_package_import(world, services->meshes, services->store, services->pieces, import->archive_bytes,
                         import->archive_size, TT_IMPORT_TABLE)) {
    tt_hud_toast(world, "Could not read this table archive");
  } else {
    tt_table_history(world)->dirty = 1;
    TtSettings* settings = tt_settings(world);
    import->recent_pending = tt_recent_slot_choose(settings);
    bool stored = false;
    // Without a saves folder `stored` stays false: the table remains imported and the player is
    // only told that no recent copy was kept.
    if (services->saves_dir) {
      char path[1024];
      format_textf(path, sizeof(path), "%/%", services->saves_dir, tt_recent_file_name(import->recent_pending));
      os_make_dir_all(services->saves_dir);
      stored = os_write_file_atomic(path, import->archive_bytes, import->archive_size, 0) == OS_ATOMIC_WRITTEN;
    }
    tt_recent_store(world, import, stored);
  }
  // Comes last on both paths, because the import and the recent copy read the bytes from the arena
  // that this destroys.
  import_close(import);
}

void tt_recent_store(EcsWorld* world, TtArchiveImport* import, bool stored) {
  u32 slot = import->recent_pending;
  // Zero means no copy is pending, so a repeated report changes nothing.
  if (slot < TT_TABLE_KIND_RECENT_FIRST || slot > TT_TABLE_KIND_RECENT_LAST) return;
  TtSettings* settings = tt_settings(world);
  if (stored) {
    // The name and the list change only after a successful write, so the menu gains no entry for a
    // copy that failed. Slot 9 uses name index 1.
    settings->archive_names[slot - TT_TABLE_KIND_RECENT_FIRST] = import->archive_name;
    tt_new_table_recent_push(settings, slot);
  } else {
    tt_hud_toast(world, "Table imported. Could not store a recent copy.");
  }
  import->recent_pending = 0;
}

bool tt_table_thumbnail(const char* capture_path, const char* output_path) {
  Arena* temp = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, temp);
  Allocator alloc;
  arena_allocator(&alloc, temp);
  bool ok = false;
  ByteBuffer file = os_read_file(capture_path, &alloc);
  ImageInfo info = {};
  u8* pixels = file.ok && file.data ? image_decode(file.data, file.size, nullptr, &info) : nullptr;
  if (!pixels) {
    LOG_ERROR(kChannel, "table thumbnail: could not read the capture %", info.error ? info.error : capture_path);
  } else {
    // At most 512 pixels on the longer side; each pixel averages its box of the capture.
    const u32 w = info.width, h = info.height;
    // Scales the longer side to 512: a 1920 x 1080 capture gives 512 x 288. On a very thin capture
    // the short side can round to 0, so it is raised to 1 below.
    const f64 s = 512.0 / (f64)(w > h ? w : h);
    const f64 fw = round((f64)w * s), fh = round((f64)h * s);
    const u32 tw = fw < 1 ? 1 : (u32)fw, th = fh < 1 ? 1 : (u32)fh;
    u8* thumb = (u8*)arena_alloc(temp, (u64)tw * th * 4, 16, 0);
    for (u32 y = 0; thumb && y < th; ++y) {
      // Each box begins where the previous one ended, so no row is skipped or counted twice. With
      // 1080 rows into 288, the first boxes are rows 0..2 and 3..6. The products are formed in 64
      // bits to avoid overflow.
      const u32 y0 = (u32)((u64)h * y / th), y1 = (u32)((u64)h * (y + 1) / th);
      for (u32 x = 0; x < tw; ++x) {
        const u32 x0 = (u32)((u64)w * x / tw), x1 = (u32)((u64)w * (x + 1) / tw);
        u64 sum[3] = {0, 0, 0}, n = 0;
        for (u32 yy = y0; yy < y1; ++yy)
          for (u32 xx = x0; xx < x1; ++xx) {
            const u8* p = pixels + ((u64)yy * w + xx) * 4;
            sum[0] += p[0], sum[1] += p[1], sum[2] += p[2];
            n++;
          }
        if (!n) n = 1;
        u8* out = thumb + ((u64)y * tw + x) * 4;
        out[0] = (u8)(sum[0] / n), out[1] = (u8)(sum[1] / n), out[2] = (u8)(sum[2] / n), out[3] = 255;
      }
    }
    // The decoded pixels are no longer needed once averaged, and they are freed even if the
    // thumbnail could not be allocated.
    image_free(pixels, &info);
    if (thumb) {
      u64 bound = image_png_encode_bound(tw, th);
      u8* png = (u8*)arena_alloc(temp, bound, 16, 0);
      // A failed allocation or encoding leaves the length at 0, which skips the write and returns
      // false.
      u64 len = png ? image_png_encode(thumb, tw, th, tw * 4, 2, png, bound, &alloc) : 0;
      if (len && os_write_file(output_path, png, len)) {
        LOG_INFO(kChannel, "table thumbnail % (%x%)", output_path, tw, th);
        ok = true;
      }
    }
  }
  temp_scope_end(&scope);
  return ok;
}
