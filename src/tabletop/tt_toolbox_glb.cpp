// GLB models in the toolbox: the dropped or picked model's import and the default bundle's queue.
#include <math.h>
#include <string.h>

#include "engine/assets/model_import_job.h"
#include "lib/base/base_format.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/desktop/os_user_files.h"
#include "os/lanes/os_lanes.h"
#include "os/system/os_files.h"
#include "tabletop/tabletop.h"
#include "tabletop/tt_obj_import.h"
#include "tabletop/tt_table.h"
#include "tabletop/tt_toolbox.h"

namespace {

// Two model imports run here, each stepped by the lanes over many calls until the step returns
// something other than 0. tt_toolbox_update works through glb_queue one model at a time, fills the
// waiting item and spawns its listed copies; tt_toolbox_add_glb appends the user's model as a new
// item and drops one copy on the table. After a finished step the lanes meet and only the first
// lane changes the toolbox. A job that succeeds passes to its item's model_job, and one that fails
// is freed.
const char* kChannel = "tabletop";

// The corners mean nothing until any is set; a job without parts leaves it false.
struct Bounds {
  f32 min[3], max[3];
  bool any;
};

Bounds job_bounds(ModelImportJob* job) {
  Bounds b = {};
  ModelImportParts parts = model_import_parts(job);
  for (u32 i = 0; i < parts.count; ++i)
    for (u32 k = 0; k < 3; ++k) {
      const ModelImportPart* p = &parts.parts[i];
      // The two corners are ordered per axis first, so a part whose min and max are swapped still
      // widens the box correctly.
      f32 lo = fminf(p->aabb_min[k], p->aabb_max[k]), hi = fmaxf(p->aabb_min[k], p->aabb_max[k]);
      if (!b.any || lo < b.min[k]) b.min[k] = lo;
      if (!b.any || hi > b.max[k]) b.max[k] = hi;
      // Set only after the third axis, so the first part seeds x, y and z alike. Set earlier, y
      // and z would be compared with the initial zeros.
      if (k == 2) b.any = true;
    }
  return b;
}

// The longest side becomes 9.5 cm; an empty or flat box takes the fallback size.
void normalise(const Bounds* b, f32* base_model_scale, f32 half[3]) {
  f32 ex = b->max[0] - b->min[0], ey = b->max[1] - b->min[1], ez = b->max[2] - b->min[2];
  f32 h = fmaxf(ex, fmaxf(ey, ez));
  // The height test turns away flat models, and the last one keeps the division from blowing up on
  // a tiny box.
  if (b->any && b->max[1] > b->min[1] && h > 0.0001f) {
    *base_model_scale = 0.095f / h;
    // Half of each scaled side: a 0.2 x 0.4 x 0.1 box has h = 0.4, scale 0.2375 and halves
    // 0.02375, 0.0475 and 0.011875.
    half[0] = 0.0475f / h * ex, half[1] = 0.0475f / h * ey, half[2] = 0.0475f / h * ez;
  } else {
    *base_model_scale = 0.09f;
    half[0] = 0.032f, half[1] = 0.045f, half[2] = 0.032f;
  }
}

// The queue's next model: its file read (blocking, like the bundle's other reads) and imported.
void start_next_queued(TtToolbox* toolbox, AssetSystem* assets, RendererState* renderer) {
  // Entries whose file is missing or empty, or whose import gives no job, are passed over in the
  // same call. Without assets nothing is taken from the queue, so it waits.
  while (!toolbox->glb_job && toolbox->glb_queue_next < toolbox->glb_queue_count && assets) {
    const TtToolboxGlbLoad* q = &toolbox->glb_queue[toolbox->glb_queue_next++];
    FileStat st = os_file_stat(q->model_file.value);
    if (!st.exists || !st.size) continue;
    const char* name = q->model_file.value;
    for (const char* p = name; *p; ++p)
      if (*p == '/' || *p == '\\') name = p + 1;
    UserFile file = {};
    file.name = name;
    file.path = q->model_file.value;
    file.size = st.size;
    ModelImportDesc d = {};
    d.assets = assets;
    d.renderer = renderer;
    d.files = &file;
    d.file_count = 1;
    toolbox->glb_job = model_import_begin(&d);
    // Kept because the job finishes in a later call, where tt_toolbox_update needs to know which
    // item it belongs to.
    toolbox->glb_item = q->item_index;
  }
}

}  // namespace

bool tt_toolbox_glb_import_start(TtToolboxGlbImport* import, const UserFilesBatch* batch, const char* model_path,
                                 AssetSystem* assets, RendererState* renderer) {
  // A new pick replaces an import that is still running.
  if (import->job) {
    model_import_free(import->job);
    import->job = nullptr;
  }
  ModelImportDesc d = {};
  d.assets = assets;
  d.renderer = renderer;
  d.files = batch->items;
  d.file_count = batch->count;
  d.batch = batch->id;
  import->job = assets ? model_import_begin(&d) : nullptr;
  string256_set(&import->path, model_path ? model_path : "");
  if (!import->job) {
    // With no job to hand the batch to, it is released here.
    os_user_files_release(batch->id);
    return false;
  }
  return true;
}

void tt_toolbox_update(TtToolbox* toolbox, EcsWorld* world, RendererState* renderer, AssetSystem* assets, bool lane0) {
  if (lane0) start_next_queued(toolbox, assets, renderer);
  // Every lane sees the same job: it is started on the first lane before the group meets again.
  lane_sync(tctx_get());
  ModelImportJob* job = toolbox->glb_job;
  if (!job) return;
  i32 result = model_import_step(job);
  // All lanes must get the same result: one that returned here while others went on would be
  // missing at the next sync.
  if (result == 0) return;
  // No lane is still inside the step when the first lane takes or frees the job.
  lane_sync(tctx_get());
  if (!lane0) return;
  if (result == 1) {
    // The cast makes a negative index huge, so one comparison rejects both ends: -1 becomes
    // 4294967295.
    TtToolboxItem* item = (u32)toolbox->glb_item < toolbox->item_count ? &toolbox->items[toolbox->glb_item] : nullptr;
    if (!item) {
      model_import_free(job);
      toolbox->glb_job = nullptr;
      return;
    }
    Bounds b = job_bounds(job);
    normalise(&b, &item->base_model_scale, item->base_half);
    item->terrain_height = 2 * item->base_half[1];
    item->model_job = job;
    item->ready = 1;
    // The item owns the job now; the empty slot lets the next call start another queue entry.
    toolbox->glb_job = nullptr;
    // The copies are spawned only now, after the item has its size, job and ready flag. An item
    // listed twice is spawned twice.
    for (u32 i = 0; i < toolbox->placed_count; ++i) {
      const TtBundlePlacedDesc* p = &toolbox->placed[i];
      if (p->item_index == toolbox->glb_item)
        tt_toolbox_spawn_item(toolbox, p->item_index, world, renderer, p->pos, p->yaw, p->scale, p->locked);
    }
  } else {
    LOG_ERROR(kChannel, "tt bundle glb failed: %", model_import_error(job));
    model_import_free(job);
    toolbox->glb_job = nullptr;
  }
}

void tt_toolbox_add_glb(TtToolboxGlbImport* import, TtToolbox* toolbox, EcsWorld* world, RendererState* renderer,
                        bool lane0) {
  ModelImportJob* job = import->job;
  // The lanes read this without a sync before it, so the job must be set before they enter
  // together.
  if (!job) return;
  i32 result = model_import_step(job);
  if (result == 0) return;
  // No lane is still inside the step when the first lane takes or frees the job.
  lane_sync(tctx_get());
  if (!lane0) return;
  if (result != 1) {
    LOG_ERROR(kChannel, "tt import failed: %", model_import_error(job));
    model_import_free(job);
    import->job = nullptr;
    tt_hud_toast(world, "3D model import failed");
    return;
  }
  Bounds b = job_bounds(job);
  f32 ex = b.max[0] - b.min[0], ey = b.max[1] - b.min[1], ez = b.max[2] - b.min[2];
  // A hex tile is recognised by its real size: base no lower than 2 mm under zero, 3 to 25 mm
  // high, 35 to 55 mm along x and z. A 0.04 x 0.01 x 0.046 model passes; one 0.06 wide is treated
  // as a miniature.
  bool hex = b.any && b.min[1] < b.max[1] && b.min[1] >= -0.002f && ey >= 0.003f && ey <= 0.025f && ex >= 0.035f &&
             ex <= 0.055f && ez >= 0.035f && ez <= 0.055f;
  if (toolbox->item_count >= TT_TOOLBOX_ITEMS) {
    model_import_free(job);
    import->job = nullptr;
    tt_hud_toast(world, "Toolbox full (max 64 assets)");
    return;
  }
  f32 base_model_scale = 1.0f, half[3];
  f32 radius = 0;
  void* hull = nullptr;
  if (hex) {
    half[0] = ex * 0.5f, half[1] = ey * 0.5f, half[2] = ez * 0.5f;
    radius = fmaxf(ex, ez) * 0.5f;
    v3 corners[8];
    // The bits of k pick max or min per axis: k = 5 gives max x, min y, max z.
    for (u32 k = 0; k < 8; ++k)
      corners[k] = v3{k & 1 ? b.max[0] : b.min[0], k & 2 ? b.max[1] : b.min[1], k & 4 ? b.max[2] : b.min[2]};
    TtModelInfo info;
    tt_model_info(&info, corners, 8, 1);
    info.height = ey;
    info.isHex = 1;
    info.unitScale = 1.0f;
    info.radius = radius;
    info.colliderShape = 0;
    // The hull comes from the toolbox's own allocator because the item keeps pointing to it after
    // this call.
    Allocator keep = tt_toolbox_allocator(toolbox);
    tt_model_fit_collider(&info, 0, 0.0005f, nullptr, 0, &keep, &hull);
  } else {
    normalise(&b, &base_model_scale, half);
  }
  // The slot is taken only after the last early return, so a refused import leaves no half-filled
  // item.
  i32 index = (i32)toolbox->item_count++;
  TtToolboxItem* item = &toolbox->items[index];
  memset(item, 0, sizeof(*item));
  const char* name = model_import_job_current_file(job);
  string64_set(&item->name, name && name[0] ? name : "Custom Mini");
  item->kind = 1;
  item->base_model_scale = base_model_scale;
  item->default_scale = 1.0f;
  for (u32 k = 0; k < 3; ++k) item->base_half[k] = half[k];
  item->model_job = job;
  item->hull = hull;
  if (hex) {
    item->is_terrain = item->origin_at_base = 1;
    item->terrain_radius = radius;
    item->terrain_height = ey;
    item->terrain_width = 2 * radius;
  } else {
    item->terrain_height = 2 * half[1];
  }
  if (import->path.value[0]) string256_set(&item->import_model_path, import->path.value);
  item->ready = 1;
  import->job = nullptr;
  f32 pos[3];
  tt_toolbox_drop_spot((u32)index, &pos[0], &pos[2]);
  // A tile's origin is at its base, while a miniature is lifted by half its height: 0.0475 gives
  // 0.0605.
  pos[1] = 0.013f + (hex ? 0.0f : half[1]);
  tt_toolbox_spawn_item(toolbox, index, world, renderer, pos, 0, 1.0f, hex ? 1u : 0u);
  tt_table_hud(world)->toolbox_open = 1;
  tt_hud_toast(world, "Added GLB to Toolbox! ([ / ] resize, C clone)");
}
