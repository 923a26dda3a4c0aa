// User-file batches, the two pickers on dialog threads (zenity or a test backend), the drag-over
// state and the clipboard's store inside the process.
#include "os/desktop/os_user_files.h"

#include <string.h>

#include "lib/base/base_arena.h"
#include "lib/base/base_format.h"
#include "lib/base/base_memory.h"
#include "lib/base/base_string.h"
#include "lib/base/base_utf8.h"
#include "os/core/os_core.h"
#include "os/core/os_log.h"
#include "os/desktop/os_desktop_internal.h"
#include "os/process/os_process.h"
#include "os/system/os_files.h"

// ---------------------------------------------------------------------------------------------
// Process-wide state

enum : u32 { SLOT_FREE = 0, SLOT_UNREAD = 1, SLOT_TAKEN = 2 };

// A slot goes from free to unread in os_user_files_push, to taken in os_user_files_next, and back
// to free in os_user_files_release. Its arena is created on first use and kept for later batches;
// `sequence` records the order of arrival.
struct UserFilesSlot {
  u32 state;
  u64 sequence;
  Arena* arena;
  UserFilesBatch batch;
};

// One picker's state, shared with its thread without a lock. From dialog_start until `done` is
// set, the arena, request and result belong to the dialog thread. `thread` stays non-null after
// the dialog closes, until a poll collects the outcome, so begin and poll calls for a picker must
// come from one thread.
struct DialogState {
  OsThread* thread;  // non-null while a dialog is open
  Arena* arena;
  OsDialogRequest request;
  OsDialogResult result;
  char* result_buffer;  // the single picker's path
  volatile u32 done;
};

// g_store_lock guards the slots, both counters and the drag state.
static UserFilesSlot g_slots[USER_FILES_SLOTS];
static u32 g_last_id;
static u64 g_sequence;
static UserFilesDrag g_drag;
static Mutex g_store_lock;
static DialogState g_files_dialog;
static DialogState g_single_dialog;
// Read by the dialog threads without a lock, so it should change only while no dialog is open.
static OsDialogBackend g_backend = {os_dialog_zenity_run, nullptr};

// The store's lock is made on first use (the first caller wins the race; a loser's lock is freed).
Mutex desktop_lazy_mutex(Mutex* slot) {
  Mutex m = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
  if (m) return m;
  Mutex fresh = mutex_create();
  Mutex expected = nullptr;
  // On failure the exchange writes the winner's mutex into `expected`, which is why that is what
  // the loser returns.
  if (!__atomic_compare_exchange_n(slot, &expected, fresh, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    mutex_destroy(fresh);
    return expected;
  }
  return fresh;
}

// Null stays null, which is how an absent title or filter is passed on to the backend.
static char* arena_strdup(Arena* arena, const char* s) {
  if (!s) return nullptr;
  u32 n = cstr_len(s);
  char* out = (char*)arena_alloc(arena, (u64)n + 1, 1, 0);
  memcpy(out, s, n);
  out[n] = 0;
  return out;
}

// ---------------------------------------------------------------------------------------------
// Batches

u32 os_user_files_push(u32 origin, f32 drop_x, f32 drop_y, const char* const* paths, const u32* folder_flags,
                       const u64* sizes, u32 count) {
  // Id 0 stands for "no batch" throughout, so it serves as the failure result here.
  if (count == 0 || !paths) return 0;
  Mutex lock = desktop_lazy_mutex(&g_store_lock);
  // Held until the batch is complete: the chosen slot still reads SLOT_FREE while it is being
  // filled, and a second push could otherwise pick the same one.
  mutex_lock(lock);
  UserFilesSlot* slot = nullptr;
  for (u32 i = 0; i < USER_FILES_SLOTS && !slot; ++i)
    if (g_slots[i].state == SLOT_FREE) slot = &g_slots[i];
  if (!slot) {
    mutex_unlock(lock);
    LOG_WARN("os", "user files: % batches unread, drop of % file(s) refused", USER_FILES_SLOTS, count);
    return 0;
  }
  if (!slot->arena) {
    slot->arena = ARENA_CREATE(USER_FILES_ARENA_RESERVE, USER_FILES_ARENA_COMMIT);
    if (!slot->arena) {
      mutex_unlock(lock);
      return 0;
    }
    arena_set_name(slot->arena, "os: user files");
  }
  // The old batch's memory is recycled here rather than on release, so items of a released batch
  // must not be used once another push can run.
  arena_reset(slot->arena);
  // Sized for every path given; skipped ones just leave the tail unused.
  UserFile* items = (UserFile*)arena_alloc(slot->arena, sizeof(UserFile) * (u64)count, 8, 1);
  u32 kept = 0;
  for (u32 i = 0; i < count; ++i) {
    const char* path = paths[i];
    if (!path) continue;
    UserFile* item = &items[kept];
    // With `sizes` the caller's figures are used and the disk isn't consulted. Without it each
    // path is looked up, `folder_flags` is ignored and missing files are dropped.
    if (sizes) {
      item->size = sizes[i];
      item->is_folder = folder_flags ? (folder_flags[i] ? 1 : 0) : 0;
    } else {
      FileInfo info;
      if (!os_file_attributes(path, &info)) {
        LOG_WARN("os", "user files: % does not exist, skipped", path);
        continue;
      }
      // Joins the two 32-bit halves: high 1 and low 0 give 4294967296 bytes.
      item->size = ((u64)info.size_high << 32) | info.size_low;
      item->is_folder = (info.attributes & OS_FILE_ATTRIBUTE_DIRECTORY) ? 1 : 0;
    }
    char* copy = arena_strdup(slot->arena, path);
    for (char* c = copy; *c; ++c)
      if (*c == '\\') *c = '/';
    const char* slash = cstr_find_last_char(copy, '/');
    item->path = copy;
    // The name points into the copied path, so "/home/a/b.png" gives "b.png" without another
    // allocation.
    item->name = slash ? slash + 1 : copy;
    item->reserved = 0;
    // Advances only for a finished item, so the next path overwrites a skipped one's place. Of
    // three paths with the second missing, items 0 and 1 are filled and the count is 2.
    ++kept;
  }
  u32 id = 0;
  // If every path was skipped, the slot simply stays free and 0 is returned.
  if (kept > 0) {
    id = ++g_last_id;
    // After 4294967295 the counter wraps to 0, which is reserved, so the next id is 1.
    if (id == 0) id = ++g_last_id;
    slot->batch.id = id;
    slot->batch.origin = origin;
    slot->batch.drop_x = drop_x;
    slot->batch.drop_y = drop_y;
    slot->batch.items = items;
    slot->batch.count = kept;
    // Age is kept apart from the id, because ids can wrap or be reset by
    // os_user_files_set_next_id.
    slot->sequence = ++g_sequence;
    slot->state = SLOT_UNREAD;
  }
  mutex_unlock(lock);
  return id;
}

// Hands out the oldest unread batch. The copy's `items` still point into the slot's arena, so they
// hold until the caller releases the id. A batch that isn't released keeps its slot occupied.
bool os_user_files_next(UserFilesBatch* out) {
  Mutex lock = desktop_lazy_mutex(&g_store_lock);
  mutex_lock(lock);
  UserFilesSlot* oldest = nullptr;
  for (u32 i = 0; i < USER_FILES_SLOTS; ++i) {
    UserFilesSlot* s = &g_slots[i];
    // Slots are refilled out of order, so the index says nothing about age: sequence 4 in slot 1
    // goes before sequence 5 in slot 0.
    if (s->state == SLOT_UNREAD && (!oldest || s->sequence < oldest->sequence)) oldest = s;
  }
  if (oldest) {
    oldest->state = SLOT_TAKEN;
    *out = oldest->batch;
  }
  mutex_unlock(lock);
  return oldest != nullptr;
}

// Works for unread batches as well as taken ones; an unknown id changes nothing.
void os_user_files_release(u32 id) {
  if (id == 0) return;
  Mutex lock = desktop_lazy_mutex(&g_store_lock);
  mutex_lock(lock);
  for (u32 i = 0; i < USER_FILES_SLOTS; ++i) {
    if (g_slots[i].state != SLOT_FREE && g_slots[i].batch.id == id) {
      g_slots[i].state = SLOT_FREE;
      g_slots[i].batch.id = 0;
      break;
    }
  }
  mutex_unlock(lock);
}

// The four values change under one lock, so a reader can't pair a new x with an old y.
void os_user_files_set_drag(i32 active, f32 x, f32 y, i32 file_count) {
  Mutex lock = desktop_lazy_mutex(&g_store_lock);
  mutex_lock(lock);
  g_drag.active = active;
  g_drag.x = x;
  g_drag.y = y;
  g_drag.file_count = file_count;
  mutex_unlock(lock);
}

UserFilesDrag os_user_files_get_drag(void) {
  Mutex lock = desktop_lazy_mutex(&g_store_lock);
  mutex_lock(lock);
  UserFilesDrag d = g_drag;
  mutex_unlock(lock);
  return d;
}

void os_user_files_set_next_id(u32 last_id) {
  Mutex lock = desktop_lazy_mutex(&g_store_lock);
  mutex_lock(lock);
  // Stores the last id used, not the next one: after 41 the next batch gets 42. Ids still held in
  // slots shouldn't come up again, since release frees the first match.
  g_last_id = last_id;
  mutex_unlock(lock);
}

// ---------------------------------------------------------------------------------------------
// Dialog threads

void os_dialog_set_backend(const OsDialogBackend* backend) {
  if (backend && backend->run) {
    // The struct is copied, but whatever `user` points to has to outlive every dialog run with it.
    g_backend = *backend;
  } else {
    g_backend.run = os_dialog_zenity_run;
    g_backend.user = nullptr;
  }
}

// Runs the backend to its end on the dialog thread. The chosen paths stay in the dialog's arena,
// where pick_files reads them after the thread is done.
static void pick_files_thread(void* user) {
  DialogState* d = (DialogState*)user;
  memset(&d->result, 0, sizeof d->result);
  g_backend.run(g_backend.user, &d->request, d->arena, &d->result);
  // Has to be the last write: the release order makes the whole result visible to the thread that
  // sees `done` set.
  __atomic_store_n(&d->done, 1, __ATOMIC_RELEASE);
}

// Like pick_files_thread, but also moves the first path into the fixed result buffer, so
// os_pick_poll has only a bounded string to copy.
static void pick_thread(void* user) {
  DialogState* d = (DialogState*)user;
  memset(&d->result, 0, sizeof d->result);
  g_backend.run(g_backend.user, &d->request, d->arena, &d->result);
  if (d->result.status == OS_DIALOG_CHOSEN) {
    const char* path = d->result.count > 0 ? d->result.paths[0] : nullptr;
    u32 len = cstr_len(path);
    if (!path) {
      d->result.status = OS_DIALOG_CANCELLED;
    } else if (len + 1 > PICK_RESULT_SIZE) {
      d->result.status = OS_DIALOG_FAILED;
      d->result.failed_step = "WideCharToMultiByte (path too long?)";
      d->result.code = 0x7A;  // the system's "buffer too small" code
    } else {
      memcpy(d->result_buffer, path, len + 1);
      for (char* c = d->result_buffer; *c; ++c)
        if (*c == '\\') *c = '/';
    }
  }
  __atomic_store_n(&d->done, 1, __ATOMIC_RELEASE);
}

static bool dialog_start(DialogState* d, void (*routine)(void*)) {
  // Cleared before the thread starts; clearing it later could erase the mark of a dialog that had
  // already finished. If the start fails, `thread` stays null and a new attempt is possible.
  d->done = 0;
  d->thread = os_thread_start(routine, d);
  if (d->thread) os_thread_set_name(d->thread, "qx-dialog");
  return d->thread != nullptr;
}

// True (and the thread reclaimed) once the dialog thread has finished.
static bool dialog_finished(DialogState* d) {
  if (!__atomic_load_n(&d->done, __ATOMIC_ACQUIRE)) return false;
  os_thread_join(d->thread, 0);
  // Makes the outcome a one-time answer: the poll that gets here reports it, and the following one
  // returns PICK_NONE.
  d->thread = nullptr;
  return true;
}

bool pick_files_begin(const PickFilesOptions* options) {
  DialogState* d = &g_files_dialog;
  // Also refuses when a dialog has closed but its outcome hasn't been polled, because the reset
  // below would discard that result.
  if (d->thread) return false;
  if (!d->arena) {
    d->arena = ARENA_CREATE(PICK_FILES_ARENA_RESERVE, PICK_ARENA_COMMIT);
    if (!d->arena) return false;
    arena_set_name(d->arena, "os: files pick");
  }
  arena_reset(d->arena);
  memset(&d->request, 0, sizeof d->request);
  d->request.kind = OS_DIALOG_OPEN_FILES;
  if (options) {
    // Strings are copied because the dialog thread reads them after this call has returned, when
    // the caller's may be gone.
    d->request.title = arena_strdup(d->arena, options->title);
    if (options->filter_name && options->filter_pattern) {
      d->request.filter_name = arena_strdup(d->arena, options->filter_name);
      d->request.filter_pattern = arena_strdup(d->arena, options->filter_pattern);
    }
    d->request.multi_select = options->multi_select ? 1 : 0;
  }
  if (!dialog_start(d, pick_files_thread)) {
    LOG_ERROR("os", "pick_files_begin: failed to create dialog thread");
    return false;
  }
  return true;
}

// Polls without blocking: PICK_OPEN while the dialog is up, then the outcome once. A failure is
// logged if the backend named a step, and reaches the caller as PICK_CANCELLED.
i32 pick_files(u32* id) {
  DialogState* d = &g_files_dialog;
  if (id) *id = 0;
  if (!d->thread) return PICK_NONE;
  if (!dialog_finished(d)) return PICK_OPEN;
  const OsDialogResult* r = &d->result;
  if (r->status == OS_DIALOG_FAILED) {
    if (r->failed_step) LOG_ERROR("os", "pick_files: % failed (hr %)", r->failed_step, fmt_hex((u32)r->code, 8));
    return PICK_CANCELLED;
  }
  if (r->status != OS_DIALOG_CHOSEN || r->count == 0) return PICK_CANCELLED;
  // Null sizes make the push look up each path on disk. The batch gets its own copies, so the next
  // pick may reset this arena. The result is 0 if no path exists any more or all slots are in use.
  u32 batch = os_user_files_push(USER_FILES_ORIGIN_PICKED, 0.0f, 0.0f, r->paths, nullptr, nullptr, r->count);
  if (batch == 0) return PICK_CANCELLED;
  if (id) *id = batch;
  return PICK_DONE;
}

bool pick_begin(const char* title, const char* start_folder, i32 with_filter, const char* filter_name,
                const char* filter_pattern) {
  DialogState* d = &g_single_dialog;
  if (d->thread) return false;
  if (!d->arena) {
    d->arena = ARENA_CREATE(PICK_ARENA_RESERVE, PICK_ARENA_COMMIT);
    if (!d->arena) return false;
    arena_set_name(d->arena, "os: pick");
  }
  arena_reset(d->arena);
  memset(&d->request, 0, sizeof d->request);
  // `with_filter` alone chooses between file and folder; a file dialog with a missing name or
  // pattern opens unfiltered.
  d->request.kind = with_filter ? OS_DIALOG_OPEN_FILE : OS_DIALOG_FOLDER;
  if (with_filter && filter_name && filter_pattern) {
    d->request.filter_name = arena_strdup(d->arena, filter_name);
    d->request.filter_pattern = arena_strdup(d->arena, filter_pattern);
  }
  // A title is shown when it fits 256 UTF-16 units; a start folder when shorter than 1024 bytes.
  if (title && utf8_offset_to_utf16(title, cstr_len(title), cstr_len(title)) < 256) d->request.title = arena_strdup(d->arena, title);
  if (start_folder && start_folder[0] && cstr_len(start_folder) < 1024) d->request.start_folder = arena_strdup(d->arena, start_folder);
  // Allocated anew for each pick, since the reset above gave up the previous buffer.
  d->result_buffer = (char*)arena_alloc(d->arena, PICK_RESULT_SIZE, 1, 1);
  if (!dialog_start(d, pick_thread)) {
    LOG_ERROR("os", "pick_begin: failed to create dialog thread");
    return false;
  }
  return true;
}

bool pick_begin_default(const char* title, const char* start_folder) { return pick_begin(title, start_folder, 0, nullptr, nullptr); }

i32 os_pick_poll(char* out, u32 capacity) {
  DialogState* d = &g_single_dialog;
  if (!d->thread) return PICK_NONE;
  if (!dialog_finished(d)) return PICK_OPEN;
  const OsDialogResult* r = &d->result;
  if (r->status == OS_DIALOG_FAILED) {
    if (r->failed_step) LOG_ERROR("os", "os_pick_poll: % failed (hr %)", r->failed_step, fmt_hex((u32)r->code, 8));
    return PICK_CANCELLED;
  }
  if (r->status != OS_DIALOG_CHOSEN) return PICK_CANCELLED;
  u32 len = cstr_len(d->result_buffer);
  // The terminator needs room too: 1023 bytes fit a capacity of 1024, 1024 don't. The dialog has
  // already been collected by now, so calling again with a larger buffer returns PICK_NONE.
  if (!out || len >= capacity) {
    LOG_ERROR("os", "os_pick_poll: path too long (% bytes)", len);
    return PICK_CANCELLED;
  }
  memcpy(out, d->result_buffer, len + 1);
  return PICK_DONE;
}

// ---------------------------------------------------------------------------------------------
// zenity

// Zenity's separator for several files: "//" never appears inside the absolute, normalised paths
// it prints, while a newline may be part of a file name.
static const char ZENITY_SEPARATOR[] = "//";

static char* concat3(Arena* arena, const char* a, const char* b, const char* c) {
  u32 la = cstr_len(a), lb = cstr_len(b), lc = cstr_len(c);
  char* s = (char*)arena_alloc(arena, (u64)la + lb + lc + 1, 1, 0);
  memcpy(s, a, la);
  memcpy(s + la, b, lb);
  memcpy(s + la + lb, c, lc);
  s[la + lb + lc] = 0;
  return s;
}

// Runs zenity as a child process, collects its standard output and splits that into paths. It
// blocks until the dialog closes, hence the dialog threads. All strings and the path array come
// from `arena` and last until its next reset.
void os_dialog_zenity_run(void* user, const OsDialogRequest* request, Arena* arena, OsDialogResult* out) {
  // At most seven entries are used, by a multi-select file dialog with title, filter and start
  // folder.
  const char* argv[12];
  u32 argc = 0;
  argv[argc++] = "zenity";
  argv[argc++] = "--file-selection";
  if (request->kind == OS_DIALOG_FOLDER) argv[argc++] = "--directory";
  if (request->kind == OS_DIALOG_OPEN_FILES && request->multi_select) {
    argv[argc++] = "--multiple";
    argv[argc++] = concat3(arena, "--separator=", ZENITY_SEPARATOR, "");
  }
  if (request->title) argv[argc++] = concat3(arena, "--title=", request->title, "");
  if (request->kind != OS_DIALOG_FOLDER && request->filter_pattern) {
    // "*.png;*.jpg" becomes zenity's "Name | *.png *.jpg".
    char* patterns = arena_strdup(arena, request->filter_pattern);
    for (char* c = patterns; *c; ++c)
      if (*c == ';') *c = ' ';
    const char* name = request->filter_name ? request->filter_name : request->filter_pattern;
    // "Images" with "*.png;*.jpg" gives "--file-filter=Images | *.png *.jpg". Without a name the
    // raw pattern is shown instead.
    argv[argc++] = concat3(arena, "--file-filter=", name, concat3(arena, " | ", patterns, ""));
  }
  // The trailing slash makes zenity open the folder itself instead of treating its last part as a
  // file name.
  if (request->start_folder) argv[argc++] = concat3(arena, "--filename=", request->start_folder, "/");

  OsProcessDesc desc = {};
  desc.argv = argv;
  desc.argc = argc;
  desc.stdio_pipes = 1;
  desc.stderr_pipe = 1;
  desc.kill_on_close = 1;
  OsProcess p = os_process_start_ex(&desc);
  if (!p.process) {
    out->status = OS_DIALOG_FAILED;
    out->failed_step = "zenity";
    out->code = 2;
    return;
  }
  u32 cap = 4096, len = 0;
  char* text = (char*)arena_alloc(arena, cap, 1, 0);
  char sink[1024];
  i32 code = -1;
  for (;;) {
    // Keeps at least 1024 bytes for the next read plus one for the terminator. At 3072 of 4096
    // bytes only 1024 are left, so the buffer doubles to 8192.
    if (cap - len < 1025) {
      text = (char*)arena_realloc(arena, text, (u64)cap * 2, 0);
      cap *= 2;
    }
    u32 n = os_pipe_read(p.stdout_read, text + len, cap - len - 1);
    len += n;
    // Standard error must be drained although it is unused: a full pipe would block zenity and the
    // dialog would hang.
    u32 e = os_pipe_read(p.stderr_read, sink, sizeof sink);  // GTK chatter is dropped
    if (n == 0 && e == 0) {
      if (os_process_wait(&p, &code) == 0) {
        // Output written between the last empty read and the exit may still sit in the pipe, so it
        // is read out before leaving.
        while ((n = os_pipe_read(p.stdout_read, text + len, cap - len - 1)) > 0) {
          len += n;
          if (cap - len < 1025) {
            text = (char*)arena_realloc(arena, text, (u64)cap * 2, 0);
            cap *= 2;
          }
        }
        break;
      }
      // Pauses between empty reads, so waiting for the user doesn't keep a core busy.
      os_sleep_precise(10000);
    }
  }
  os_process_close(&p);
  text[len] = 0;
  while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r')) text[--len] = 0;
  if (code == 1 || code == 5) {  // closed or cancelled; 5 is zenity's time-out
    out->status = OS_DIALOG_CANCELLED;
    return;
  }
  if (code != 0) {
    out->status = OS_DIALOG_FAILED;
    out->failed_step = "zenity";
    out->code = code;
    return;
  }
  u32 count = 0;
  char** paths = (char**)arena_alloc(arena, sizeof(char*) * 64, 8, 1);
  u32 paths_cap = 64;
  char* at = text;
  while (*at) {
    // For "/a/x.png///b/y.png" the separator is found at offset 8, which ends the first path
    // there; the next starts at offset 10 as "/b/y.png". A single path has no separator and ends
    // the loop after one entry.
    char* end = strstr(at + 1, ZENITY_SEPARATOR);
    if (end) *end = 0;
    if (count == paths_cap) {
      paths = (char**)arena_realloc(arena, paths, sizeof(char*) * (u64)paths_cap * 2, 1);
      paths_cap *= 2;
    }
    // Entries point into `text` and aren't copied, so both share the arena's lifetime.
    if (*at) paths[count++] = at;
    if (!end) break;
    at = end + 2;
  }
  // A successful exit that printed no path counts as cancelled.
  out->status = count > 0 ? OS_DIALOG_CHOSEN : OS_DIALOG_CANCELLED;
  out->paths = paths;
  out->count = count;
}
