// OBJ models made into table pieces: the mesh build (parse, fit, upload, material), the collider
// hull fitting, and the import of a picked or dropped OBJ file with its picture.
#include "tabletop/tt_obj_import.h"

#include <math.h>
#include <string.h>

#include "engine/gpu/gpu.h"
#include "engine/physics_collision/physics_hull_build.h"
#include "engine/rendering/rendering.h"
#include "lib/base/base_format.h"
#include "lib/image/image.h"
#include "os/core/os_log.h"
#include "os/desktop/os_user_files.h"
#include "os/io/os_file_read.h"
#include "tabletop/tabletop.h"
#include "tabletop/tt_grid.h"
#include "tabletop/tt_interact.h"
#include "tabletop/tt_table.h"
#include "tabletop/tt_toolbox.h"

namespace {

// Turns an OBJ file into a toolbox item and a piece on the table. An import starts asynchronous
// reads into the job's arena, and a repeated call polls them until the bytes are there. It then
// builds the mesh, material and, for hex models, a collider hull, and hands them to the toolbox.
// The job owns the file batch, the read handles and the arena while it runs, so both cancelling
// and finishing must give the handles back before the arena is reset.
const char* kChannel = "tabletop";
// The largest picture side given a texture (every device takes 8192).
const u32 kMaxPictureSide = 8192;

// Moves the model's centre and base to the origin, scales, then turns about the y axis by
// info->turn degrees. With a turn of 90 a scaled point at x 1, z 0 lands at x 0, z 1.
v3 place_point(const TtModelInfo* info, v3 p) {
  f32 s = info->unitScale, t = info->turn * 0.017453292f, ct = cosf(t), st = sinf(t);
  f32 x = (p.x - info->centerX) * s, y = (p.y - info->baseY) * s, z = (p.z - info->centerZ) * s;
  return v3{x * ct - z * st, y, x * st + z * ct};
}

// Only the name is lowered, and only its ASCII letters, so the suffix must be passed in lower
// case.
bool name_ends_with(const char* name, const char* suffix) {
  u32 n = (u32)strlen(name), m = (u32)strlen(suffix);
  if (n < m) return false;
  for (u32 i = 0; i < m; ++i) {
    char c = name[n - m + i];
    if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

// The picture as the material's albedo: true when it decoded into a texture.
bool apply_picture(RendererState* renderer, u64 material, const void* tex, u32 tex_size, const char* name) {
  ImageInfo info = {};
  u8* pixels = image_decode(tex, tex_size, nullptr, &info);
  if (!pixels) return false;
  bool ok = false;
  if (info.width <= kMaxPictureSide && info.height <= kMaxPictureSide) {
    GpuTextureDesc d = {};
    d.data = pixels;
    // The size is 4 bytes per pixel. At the largest allowed side it is 8192 x 8192 x 4 =
    // 268435456, which still fits in 32 bits.
    d.data_size = (u32)((u64)info.width * info.height * 4);
    d.data_type = 1;
    d.width = info.width;
    d.height = info.height;
    d.srgb = 1;
    GpuTexture texture = gpu_make_texture(&d);
    // A handle whose upper 32 bits are zero counts as a failed texture, and the material then gets
    // no picture.
    if ((texture >> 32) != 0) {
      material_set_texture(renderer, material, "albedo", texture);
      ok = true;
    }
  } else {
    LOG_WARN(kChannel, "tt obj import: the picture of '%' (%x%) is larger than a texture; the model stays plain", name,
             info.width, info.height);
  }
  image_free(pixels, &info);
  return ok;
}

}  // namespace

// Shape 0 is a hexagonal prism made from the info alone, shape 1 a box around the placed points,
// and any other shape the hull of the placed points themselves. False means a missing argument,
// too little scratch space or a failed hull build.
bool tt_model_fit_collider(const TtModelInfo* info, u32 shape, f32 inset, const v3* points, u32 count,
                           Allocator* allocator, void** out_hull) {
  if (out_hull) *out_hull = nullptr;
  if (!info || !allocator) return false;
  Arena* temp = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, temp);
  v3* cloud = nullptr;
  u32 n = 0;
  if (shape == 0) {
    cloud = (v3*)arena_alloc(temp, 12 * sizeof(v3), 16, 0);
    for (u32 k = 0; k < 12; ++k) {
      // Corners 0 to 5 form the ring at height 0 and 6 to 11 the one at info->height. Corner 7 has
      // 7 % 6 = 1, so it stands at 60 degrees on the upper ring, or at 90 with cornerOffset.
      f32 a = ((f32)(k % 6) * 60.0f + (info->cornerOffset ? 30.0f : 0.0f)) * 0.017453292f;
      cloud[k] = v3{info->radius * cosf(a), k < 6 ? 0.0f : info->height, info->radius * sinf(a)};
    }
    n = 12;
  } else if (points && count) {
    if (shape == 1) {
      // The bounds are taken after placing each point, since the turn changes the extent along x
      // and z.
      v3 lo = place_point(info, points[0]), hi = lo;
      for (u32 i = 1; i < count; ++i) {
        v3 p = place_point(info, points[i]);
        lo = v3{fminf(lo.x, p.x), fminf(lo.y, p.y), fminf(lo.z, p.z)};
        hi = v3{fmaxf(hi.x, p.x), fmaxf(hi.y, p.y), fmaxf(hi.z, p.z)};
      }
      f32 in = fmaxf(inset, 0.0f);
      f32* l = &lo.x;
      f32* h = &hi.x;
      for (u32 k = 0; k < 3; ++k) {
        // The inset stops at half the side so that the box cannot turn inside out: a side of
        // 0.0006 with an inset of 0.0005 gives up 0.0003 at each end and becomes flat.
        f32 d = fminf(in, (h[k] - l[k]) * 0.5f);
        l[k] += d, h[k] -= d;
      }
      cloud = (v3*)arena_alloc(temp, 8 * sizeof(v3), 16, 0);
      // Bits 0, 1 and 2 of k pick the high x, y and z, so corner 5 is high x, low y, high z.
      for (u32 k = 0; k < 8; ++k) cloud[k] = v3{k & 1 ? hi.x : lo.x, k & 2 ? hi.y : lo.y, k & 4 ? hi.z : lo.z};
      n = 8;
    } else {
      // The count comes from the model, so the room is checked before allocating; the 64 spare
      // bytes cover the alignment.
      if ((u64)count * sizeof(v3) + 64 > arena_available(temp)) {
        temp_scope_end(&scope);
        return false;
      }
      cloud = (v3*)arena_alloc(temp, (u64)count * sizeof(v3), 16, 0);
      for (u32 i = 0; i < count; ++i) cloud[i] = place_point(info, points[i]);
      n = count;
    }
  } else {
    temp_scope_end(&scope);
    // Having no points to fit is no failure: the result is true with a null hull, so a caller must
    // test the hull itself.
    return true;
  }
  HullBuildDesc d = {};
  d.points = cloud;
  d.count = n;
  HullBlob* hull = nullptr;
  u32 result = hull_build(&d, allocator, &hull);
  // The cloud is scratch memory and has to last until hull_build returns; the hull comes from the
  // caller's allocator and outlives the scope.
  temp_scope_end(&scope);
  if (result != HULL_BUILD_OK || !hull) return false;
  if (out_hull) *out_hull = hull;
  return true;
}

// The result fields are cleared first, so too_large can be read after a failure. Without a
// renderer the build still succeeds, with model and material left 0.
bool tt_obj_build(const void* obj, u32 obj_size, const void* tex, u32 tex_size, const char* name,
                  RendererState* renderer, Arena* scratch, Allocator* hull_allocator, TtObjBuilt* out) {
  name = name ? name : "";
  out->model = out->material = 0;
  out->textured = 0;
  out->hull = nullptr;
  out->too_large = 0;
  TtObjMesh mesh = {};
  if (!tt_obj_parse((const char*)obj, obj_size, scratch, &mesh)) {
    if (mesh.too_large) {
      out->too_large = 1;
      LOG_ERROR(kChannel, "tt obj import: '%' is too large to import", name);
    } else {
      LOG_ERROR(kChannel, "tt obj import: '%' has no valid triangles", name);
    }
    return false;
  }
  tt_model_info(&out->info, mesh.positions, mesh.vertex_count, 1);
  // place_point applies the centre, scale and turn itself, so it needs the positions as parsed;
  // this step therefore runs before tt_obj_fit, which takes the mesh for writing. When no hull can
  // be made, out->hull stays null and the build goes on.
  if (out->info.isHex && hull_allocator)
    tt_model_fit_collider(&out->info, out->info.colliderShape, 0.0005f, mesh.positions, mesh.vertex_count,
                          hull_allocator, &out->hull);
  v3 half;
  tt_obj_fit(&mesh, &out->info, &half);
  out->half[0] = half.x, out->half[1] = half.y, out->half[2] = half.z;
  if (renderer) {
    SubMeshDesc d = {};
    d.vertex_count = mesh.vertex_count;
    d.index_count = mesh.index_count;
    d.index_format = GPU_INDEX_FORMAT_U32;
    d.indices = mesh.indices;
    d.positions = mesh.positions;
    d.normals = mesh.normals;
    d.uvs = (const v2*)mesh.uvs;
    u64 model = renderer_upload_mesh(renderer, &d);
    if (!(model >> 32)) {
      LOG_ERROR(kChannel, "tt obj import: renderer_upload_mesh failed for '%'", name);
      return false;
    }
    u64 material = renderer_clone_material(renderer, renderer_default_material(renderer));
    if (material) {
      // A picture that is missing, undecodable or too large does not fail the build: the model
      // gets a plain colour and textured stays 0.
      if (tex && tex_size && apply_picture(renderer, material, tex, tex_size, name)) {
        out->textured = 1;
        material_set_color(renderer, material, "color", ColorF32{1, 1, 1, 1});
        material_set_float(renderer, material, "smoothness", 0.32f);
      } else {
        material_set_color(renderer, material, "color", ColorF32{0.86f, 0.82f, 0.75f, 1});
        material_set_float(renderer, material, "smoothness", 0.35f);
      }
    }
    out->model = model;
    out->material = material;
  }
  LOG_INFO(kChannel, "tt obj import: built '%' (% verts, % tris, tex=%, hex=%)", name, mesh.vertex_count,
           mesh.index_count / 3, out->textured, out->info.isHex);
  return true;
}

// False means that the batch holds no OBJ file and stays with the caller. True means that it was
// taken: released at once when the model's size is refused, otherwise kept by the job.
bool tt_obj_import_start(TtObjImportJob* job, const UserFilesBatch* files, EcsWorld* world) {
  if (!files || !files->count) return false;
  const UserFile* model = nullptr;
  const UserFile* picture = nullptr;
  for (u32 i = 0; i < files->count; ++i) {
    const UserFile* f = &files->items[i];
    if (!f->name || f->is_folder) continue;
    // The first OBJ file and the first picture in the batch win; later ones are ignored.
    if (!model && name_ends_with(f->name, ".obj")) model = f;
    else if (!picture && tt_is_image_name(f->name)) picture = f;
  }
  if (!model) return false;
  if (model->size == 0 || model->size > TT_OBJ_MAX_FILE) {
    os_user_files_release(files->id);
    tt_hud_toast(world, "OBJ file empty or over 32 MB limit");
    return true;
  }
  // A running import is dropped first, because the new one reuses its arena and handles.
  tt_obj_import_cancel(job);
  // The arena is made on the first import and kept. It has to hold the OBJ bytes, the picture
  // bytes and the build's parsed mesh together.
  if (!job->arena) job->arena = ARENA_CREATE(0x4000000, 0x100000);
  arena_reset(job->arena);
  job->batch = files->id;
  job->objSize = (u32)model->size;
  job->objData = (u8*)arena_alloc(job->arena, job->objSize, 16, 0);
  job->objRead = os_start_read_handle(model, 0, job->objSize, job->objData);
  string64_set(&job->name, model->name);
  string256_set(&job->objPath, model->path ? model->path : "");
  string256_set(&job->texPath, "");
  job->texData = nullptr;
  job->texSize = 0;
  job->texRead = nullptr;
  // A picture outside the size limits, or one whose read does not start, is left out and the model
  // is imported without it.
  if (picture && picture->size >= 1 && picture->size <= TT_OBJ_MAX_PICTURE) {
    job->texData = (u8*)arena_alloc(job->arena, picture->size, 16, 0);
    job->texRead = os_start_read_handle(picture, 0, (u32)picture->size, job->texData);
    if (job->texRead) {
      job->texSize = (u32)picture->size;
      string256_set(&job->texPath, picture->path ? picture->path : "");
    } else {
      job->texData = nullptr;
    }
  }
  job->active = 1;
  tt_hud_toast(world, "Importing OBJ model...");
  return true;
}

// The reads are released before the batch they read from and before the arena that holds their
// buffers. Each handle is tested and then cleared, so calling this on an idle job or twice in a
// row does nothing more.
void tt_obj_import_cancel(TtObjImportJob* job) {
  if (job->objRead) os_read_file_release(job->objRead);
  if (job->texRead) os_read_file_release(job->texRead);
  job->objRead = job->texRead = nullptr;
  if (job->batch) os_user_files_release(job->batch);
  job->batch = 0;
  if (job->arena) arena_reset(job->arena);
  job->objData = job->texData = nullptr;
  job->objSize = job->texSize = 0;
  job->active = 0;
}

// Meant to be called repeatedly: it returns at once while a read is running, and the call that
// finds both reads finished does the whole build and ends the job.
void tt_obj_import(TtObjImportJob* job, TtToolbox* toolbox, EcsWorld* world, RendererState* renderer) {
  if (!job->active) return;
  u32 state = os_read_file_poll(job->objRead);
  if (state == FILE_READ_RUNNING) return;
  // For a finished read the value is compared with the requested size, so a short read fails too:
  // 900 bytes of 1000 cancel the import.
  if (state != FILE_READ_DONE || os_read_file_error(job->objRead) != (i64)job->objSize) {
    tt_obj_import_cancel(job);
    tt_hud_toast(world, "OBJ file read failed");
    return;
  }
  // The model waits for its picture, but a failed picture read only drops the picture. Clearing
  // texRead keeps a later cancel from releasing it again.
  if (job->texRead) {
    u32 tex_state = os_read_file_poll(job->texRead);
    if (tex_state == FILE_READ_RUNNING) return;
    bool tex_ok = tex_state == FILE_READ_DONE && os_read_file_error(job->texRead) == (i64)job->texSize;
    os_read_file_release(job->texRead);
    job->texRead = nullptr;
    if (!tex_ok) {
      job->texData = nullptr;
      job->texSize = 0;
      string256_set(&job->texPath, "");
    }
  }
  os_read_file_release(job->objRead);
  job->objRead = nullptr;
  if (job->batch) os_user_files_release(job->batch);
  job->batch = 0;
  // The hull must outlive the job's arena, which is reset below, so it comes from the toolbox's
  // allocator while the parsed mesh uses the arena.
  Allocator keep = tt_toolbox_allocator(toolbox);
  TtObjBuilt built = {};
  bool ok = tt_obj_build(job->objData, job->objSize, job->texData, job->texSize, job->name.value, renderer, job->arena,
                         &keep, &built);
  if (!ok) {
    if (built.too_large) {
      LOG_ERROR(kChannel, "tt obj import: '%' does not fit the import's memory", job->objPath.value);
      tt_hud_toast(world, "OBJ import failed (too large)");
    } else {
      tt_hud_toast(world, "OBJ import failed (no triangles)");
    }
  } else {
    i32 index = tt_toolbox_add_item(toolbox, job->name.value, built.model, built.material, built.half, 1.0f,
                                    job->objPath.value, job->texPath.value, built.hull, &built.info);
    if (index < 0) {
      tt_hud_toast(world, "Toolbox full (max 64 assets)");
    } else {
      const TtToolboxItem* item = &toolbox->items[index];
      f32 pos[3];
      if (item->is_terrain) {
        TableGrid* grid = tt_table_grid(world);
        grid->hex_radius = 2 * built.info.radius;
        tt_grid_set_mode(world, true);
        // Set on both sides of the mode switch, so that the radius holds whatever the switch does
        // to it.
        grid->hex_radius = 2 * built.info.radius;
        // The factor is half the square root of 3: a model radius of 0.05 gives a hex radius of
        // 0.1 and a cell of about 0.0866.
        grid->cell = grid->hex_radius * 0.8660254f;
        const TableCamera* cam = tt_table_camera(world);
        i32 q, r;
        // The camera's focus is turned into a cell and back into that cell's centre, so the tile
        // lands on the grid near where the viewer looks.
        tt_hex_cell_at(cam->focus, grid->hex_radius, grid->hex_pointy != 0, &q, &r);
        v3 c = tt_hex_cell_center(q, r, grid->hex_radius, grid->hex_pointy != 0);
        f32 hw, hd;
        tt_table_half_extents(tt_table_style(world), &hw, &hd);
        pos[0] = c.x, pos[2] = c.z;
        // Only the tile's centre is tested against the table's half extents; beyond them it is
        // placed at height 0.
        pos[1] = fabsf(c.x) <= hw && fabsf(c.z) <= hd ? 0.008f : 0.0f;
        tt_toolbox_spawn_item(toolbox, index, world, renderer, pos, 0, 1.0f, 1);
      } else {
        tt_toolbox_drop_spot((u32)index, &pos[0], &pos[2]);
        // The half height keeps the item's underside 0.023 above zero: a half height of 0.02 puts
        // its centre at 0.043.
        pos[1] = item->base_half[1] + 0.008f + 0.015f;
        tt_toolbox_spawn_item(toolbox, index, world, renderer, pos, 0, 1.0f, 0);
      }
      tt_table_hud(world)->toolbox_open = 1;
      tt_hud_toast(world, item->is_terrain  ? "Imported hex terrain aligned & snapped!"
                          : built.textured ? "Added textured OBJ to Toolbox!"
                                           : "Added OBJ to Toolbox! ([ / ] resize, C clone)");
    }
  }
  // Failed and successful builds both end here. The arena is emptied but kept for the next import.
  job->active = 0;
  arena_reset(job->arena);
  job->objData = job->texData = nullptr;
}
