// `import_model_file <model> [side files...]`: runtime model imports started from the console.
#include "tabletop/app/tt_import_command.h"

#include "engine/assets/asset_ecs.h"
#include "engine/assets/model_import_job.h"
#include "engine/commands/commands_registry.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/desktop/os_user_files.h"
#include "os/lanes/os_lanes.h"
#include "os/system/os_files.h"

#include <string.h>

namespace {

const char* const kImportChannel = "tabletop";

// MAX_IMPORT_FILES counts the model together with its side files, and ARGS_CAPACITY includes a
// terminator for each word.
enum : u32 { FINISHED_CAPACITY = 64, MAX_IMPORT_FILES = 32, ARGS_CAPACITY = 8192 };

// Imports begun by the command wait in `pending` until the first lane's next step hands them on.
// The running list has two copies: a lane's n-th step reads copy n % 2, and the first lane writes
// the other for the next frame, so every lane steps the same jobs in a frame, however late it
// arrives. Finished imports own their models.
struct ImportCommandState {
  ModelImportJob* pending[TT_IMPORT_MAX_JOBS];
  u32 pending_count;
  ModelImportJob* running[2][TT_IMPORT_MAX_JOBS];
  u32 running_count[2];
  // Written by the first lane at the end of its step; the command and the status count running
  // jobs through it.
  u32 next;  // the copy the next frame reads
  // Each lane touches only its own entry, so no lock is needed. A lane index must stay below 256.
  u32 steps[256];  // steps taken by each lane
  ModelImportJob* finished[FINISHED_CAPACITY];
  u32 finished_count;
  // The one count that survives tt_import_command_shutdown.
  u32 failed;
  u64 last_entity;
  EcsWorld* world;
  RendererState* renderer;
};

ImportCommandState g_import;

void fail_command(QxCommandCall* call, const char* message) {
  LOG_ERROR(kImportChannel, "%", message);
  qx_command_fail(call, message);
}

// Splits `args` (copied into `buffer`) at blanks; a double-quoted word may hold blanks.
u32 split_words(const char* args, char* buffer, u32 capacity, const char** words, u32 max_words) {
  u32 n = 0, at = 0;
  const char* p = args;
  while (*p) {
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
    if (!*p) break;
    // Too many words and a full buffer both return `max_words + 1`, which the caller reports as
    // too many files.
    if (n == max_words) return max_words + 1;
    // A quote counts only at the start of a word: `"my model.gltf" a.png` gives two words, while
    // `my" model.gltf` splits at the blank. An unclosed quote runs to the end of the text.
    const bool quoted = *p == '"';
    if (quoted) ++p;
    words[n++] = buffer + at;
    while (*p && (quoted ? *p != '"' : (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n'))) {
      if (at + 1 >= capacity) return max_words + 1;
      buffer[at++] = *p++;
    }
    if (quoted && *p == '"') ++p;
    buffer[at++] = 0;
  }
  return n;
}

const char* file_name_of(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

void import_model_file_command(QxCommandCall* call, void* user) {
  (void)user;
  EcsWorld* world = g_import.world;
  // The words and the paths in `files` point into this one buffer, which the next command
  // overwrites.
  static char buffer[ARGS_CAPACITY];
  const char* words[MAX_IMPORT_FILES];
  const u32 n = split_words(call->args, buffer, sizeof buffer, words, MAX_IMPORT_FILES);
  if (n == 0) return fail_command(call, "import_model_file: expected a model file and its side files");
  if (n > MAX_IMPORT_FILES) return fail_command(call, "import_model_file: too many files");
  // Waiting and running jobs share one limit, so the first lane's merge of both into a single copy
  // of the running list always fits.
  if (g_import.pending_count + g_import.running_count[g_import.next] >= TT_IMPORT_MAX_JOBS)
    return fail_command(call, "import_model_file: too many imports running");
  // Every job under way may finish, so its place in `finished` is reserved now; spawn_finished
  // appends without a check. With 60 finished and 3 running, one more is accepted, and the next is
  // refused.
  if (g_import.finished_count + g_import.pending_count + g_import.running_count[g_import.next] >= FINISHED_CAPACITY)
    return fail_command(call, "import_model_file: too many imported models");
  AssetSystem* assets =
      world ? (AssetSystem*)ecs_resource_get(world, ecs_resource_find(world, ASSET_RESOURCE_NAME)) : nullptr;
  if (!assets) return fail_command(call, "import_model_file: no asset system");
  UserFile files[MAX_IMPORT_FILES] = {};
  for (u32 i = 0; i < n; ++i) {
    const bool folder = os_dir_exists(words[i]);
    if (!folder && !os_file_exists(words[i])) {
      char text[QX_COMMAND_MESSAGE_SIZE];
      format_textf(text, sizeof text, "import_model_file: no file '%'", file_name_of(words[i]));
      LOG_ERROR(kImportChannel, "import_model_file: no file '%'", words[i]);
      qx_command_fail(call, text);
      return;
    }
    files[i].name = file_name_of(words[i]);
    files[i].path = words[i];
    // A folder is passed on with size 0 and its flag set.
    files[i].size = folder ? 0 : os_file_stat(words[i]).size;
    files[i].is_folder = folder ? 1 : 0;
  }
  ModelImportDesc desc = {};
  desc.assets = assets;
  desc.renderer = g_import.renderer;
  desc.files = files;
  desc.file_count = n;
  ModelImportJob* job = model_import_begin(&desc);
  if (!job) return fail_command(call, "import_model_file: the import could not begin");
  // A job can come back already failed. It is in no list yet, so it must be freed here, after the
  // message has been built from its file name and error.
  if (job->state == MODEL_IMPORT_FAILED) {
    char text[QX_COMMAND_MESSAGE_SIZE];
    format_textf(text, sizeof text, "model import: % failed: %", model_import_job_current_file(job),
                 model_import_error(job));
    LOG_ERROR(kImportChannel, "model import: % failed: %", model_import_job_current_file(job), model_import_error(job));
    model_import_free(job);
    g_import.failed++;
    qx_command_fail(call, text);
    return;
  }
  LOG_INFO(kImportChannel, "model import: % begun (% files)", model_import_job_current_file(job), n);
  g_import.pending[g_import.pending_count++] = job;
}

// The finished model at the table's centre, named after its file.
void spawn_finished(ModelImportJob* job) {
  // No rotation (a quaternion with w = 1), unit scale, and the zeroed position, which is the
  // centre.
  EcsRendererSpawnDesc d = {};
  d.rotation[3] = 1.0f;
  d.scale[0] = d.scale[1] = d.scale[2] = 1.0f;
  d.casts_shadow = 1;
  g_import.last_entity = ecs_renderer_spawn_model_asset(g_import.world, job, &d);
  LOG_INFO(kImportChannel, "model import: % done (% parts)", model_import_job_current_file(job),
           model_import_parts(job).count);
  // The job is kept, not freed, because it owns the model that the spawned entity shows.
  g_import.finished[g_import.finished_count++] = job;
}

}  // namespace

void tt_import_command_register(EcsWorld* world, RendererState* renderer) {
  g_import.world = world;
  g_import.renderer = renderer;
  qx_command_register("import_model_file", import_model_file_command, nullptr);
}

// Every lane must call this once per frame. A lane that skips a frame would pick the other copy
// from then on and step different jobs from the rest.
void tt_import_command_step(void) {
  ThreadContext* ctx = tctx_get();
  const u32 lane = ctx ? ctx->group_lane : 0;
  // The count before the increment picks the copy: a lane's first step reads copy 0 while the
  // first lane fills copy 1, and the second step reads copy 1.
  const u32 slot = g_import.steps[lane]++ & 1;
  const u32 count = g_import.running_count[slot];
  ModelImportJob* const* jobs = g_import.running[slot];
  i32 results[TT_IMPORT_MAX_JOBS];
  for (u32 i = 0; i < count; ++i) results[i] = model_import_step(jobs[i]);
  // The other lanes read a job's state on their way out of its step: none may be freed before.
  if (count && ctx && ctx->group_lanes > 1) lane_sync(ctx);
  if (lane != 0) return;
  ModelImportJob** next = g_import.running[slot ^ 1];
  u32 kept = 0;
  for (u32 i = 0; i < count; ++i) {
    ModelImportJob* job = jobs[i];
    // A step result of 0 means still working and 1 means done; anything else is a failure. Results
    // are kept per lane, and only the first lane's are acted on.
    if (results[i] == 0) {
      next[kept++] = job;
    } else if (results[i] == 1) {
      spawn_finished(job);
    } else {
      LOG_ERROR(kImportChannel, "model import: % failed: %", model_import_job_current_file(job), model_import_error(job));
      model_import_free(job);
      g_import.failed++;
    }
  }
  // New jobs go behind the kept ones. With two running, one of them finished, and one waiting, the
  // next copy holds two.
  for (u32 i = 0; i < g_import.pending_count; ++i) next[kept++] = g_import.pending[i];
  g_import.pending_count = 0;
  g_import.running_count[slot ^ 1] = kept;
  g_import.next = slot ^ 1;
}

void tt_import_command_shutdown(void) {
  for (u32 i = 0; i < g_import.pending_count; ++i) model_import_free(g_import.pending[i]);
  // Only the copy the next frame would read is freed. The other may still hold pointers to the
  // same jobs, and freeing both would free a job twice.
  for (u32 i = 0; i < g_import.running_count[g_import.next]; ++i) model_import_free(g_import.running[g_import.next][i]);
  for (u32 i = 0; i < g_import.finished_count; ++i) model_import_free(g_import.finished[i]);
  const u32 failed = g_import.failed;
  // This also sets all lanes' step counts back to zero, so they start again on the same copy. No
  // lane may be inside a step at this point.
  memset(&g_import, 0, sizeof(g_import));  // the command answers "no asset system" until registered again
  g_import.failed = failed;
}

TtImportStatus tt_import_command_status(void) {
  TtImportStatus s = {};
  // Jobs still waiting for the first lane count as running, so an import shows up here as soon as
  // the command accepts it.
  s.running = g_import.pending_count + g_import.running_count[g_import.next];
  s.finished = g_import.finished_count;
  s.failed = g_import.failed;
  s.last_entity = g_import.last_entity;
  // The job stays owned by this module and is freed at shutdown; callers must not free it or keep
  // it beyond that.
  s.last_finished = g_import.finished_count ? g_import.finished[g_import.finished_count - 1] : nullptr;
  return s;
}
