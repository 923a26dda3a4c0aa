// The VOREL Terrain pack: the game data directory, the pack's reads, its catalogue with the shared
// mesh files and their colliders, the hex prisms, and the per-frame loading of meshes, textures,
// thumbnails and item materials.
#include "tabletop/tabletop.h"
#include "tabletop/tt_tile_bake.h"

#include "engine/assets/asset_system.h"
#include "engine/gpu/gpu.h"
#include "engine/physics/physics_shape.h"
#include "engine/physics_collision/physics_hull_build.h"
#include "engine/rendering/rendering.h"
#include "lib/base/base_format.h"
#include "lib/image/image.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/io/os_file_read.h"
#include "os/system/os_files.h"
#include "os/system/os_env.h"

#include <math.h>
#include <string.h>
#include <unistd.h>

namespace {

const char* kChannel = "tabletop";
const char* kPackDir = "assets/bundles/vorel_terrain";

const char* const kBiomes[TT_VOREL_BIOME_COUNT] = {"Desert",        "Highlands",         "8-Bit", "Fantasy Forest",
                                                   "Frozen Tundra", "Muddy Battlefield", "Common"};

constexpr f32 kCellSize = 0.04388f;
constexpr f32 kFullPrismRadius = 0.02194f, kFullPrismHeight = 0.0126f;
constexpr f32 kLiquidPrismRadius = 0.02193f, kLiquidPrismHeight = 0.0058f;
constexpr f32 kThumbnailStep = 0.06f, kThumbnailIdle = 1.0f;
// Thumbnails leave this many shader-visible texture slots to the table's own textures (lavapipe's
// 70 keep about a dozen free with the demo table and the catalogue open); those the catalogue does
// not show are fetched only while more than kThumbnailHiddenRoom are free, and are let go when the
// device runs short, once the view has held for a few frames (the panel no longer draws them).
constexpr u32 kThumbnailSlotReserve = 6, kThumbnailHiddenRoom = 24, kThumbnailViewSettle = 3;

// The tile base dimensions by baseMesh (first match wins); the last two rows are "any other".
struct TileBase {
  const char* name;
  u32 place_class;
  f32 height, radius, yaw;
  v3 half;
  u32 prism;
};
const TileBase kBases[8] = {
    {"Single-Hex", 0, 0.0126f, 0.02194f, -0.16057029f, {0.0219f, 0.0063f, 0.0219f}, 1},
    {"Liquid-Tile", 1, 0.0058f, 0.02193f, -0.16057029f, {0.0219f, 0.0029f, 0.0219f}, 1},
    {"15-Hex", 0, 0.0126f, 0.113f, 0, {0.1103f, 0.0063f, 0.0676f}, 0},
    {"24-Hex", 0, 0.0126f, 0.1447f, 0, {0.1282f, 0.0063f, 0.1096f}, 0},
    {"Oak-Tree", 2, 0.072f, 0.0225f, 0, {0.0212f, 0.036f, 0.0225f}, 0},
    {"Pine-Tree", 2, 0.0797f, 0.0185f, 0, {0.018f, 0.0398f, 0.0171f}, 0},
    {nullptr, 1, 0.0063f, 0.02194f, 0, {0.0219f, 0.00315f, 0.0219f}, 0},  // any other, heightClass "half"
    {nullptr, 0, 0.0126f, 0.02194f, 0, {0.0219f, 0.0063f, 0.0219f}, 0},   // any other
};

// The read's bytes copied into `arena` with a closing NUL (the read is freed either way); null for
// a read without bytes.
char* take_text(FileRead* read, Arena* arena, u32* out_size) {
  ByteBuffer buf = {};
  Allocator a;
  arena_allocator(&a, arena);
  if (!os_read_file_copy(read, &buf, &a)) {
    os_read_file_release(read);
    return nullptr;
  }
  if (!buf.ok || !buf.size || !buf.data) return nullptr;
  char* text = (char*)arena_alloc(arena, (u64)buf.size + 1, 1, 0);
  memcpy(text, buf.data, buf.size);
  text[buf.size] = 0;
  if (out_size) *out_size = buf.size;
  return text;
}

// A file name inside the pack folder: not absolute and without a ".." component, so that a
// catalogue cannot name files outside the pack.
bool pack_name_ok(const char* name) {
  if (!name[0] || name[0] == '/' || name[0] == '\\') return false;
  for (const char* c = name; *c;) {
    const char* end = c;
    while (*end && *end != '/' && *end != '\\') ++end;
    if (end - c == 2 && c[0] == '.' && c[1] == '.') return false;
    c = *end ? end + 1 : end;
  }
  return true;
}

u32 json_count_u32(const TtJsonValue* v) {
  if (!v || (v->kind != TT_JSON_NUMBER && v->kind != TT_JSON_BOOL)) return 0;
  f64 n = v->number;
  return n >= 0 && n < 4294967296.0 ? (u32)n : 0;
}

i32 json_int(const TtJsonValue* arr, u32 i) {
  if (!arr || arr->kind != TT_JSON_ARRAY || i >= arr->count) return 0;
  const TtJsonValue* v = &arr->items[i];
  if (v->kind != TT_JSON_NUMBER && v->kind != TT_JSON_BOOL) return 0;
  f64 n = v->number;
  return n > -2147483648.0 && n < 2147483648.0 ? (i32)n : 0;
}

PhysCompoundChildDesc prism_child(const HullBlob* prism, v3 position, quat rotation) {
  PhysCompoundChildDesc c = {};
  c.collider.type = ColliderType_Hull;
  c.collider.hull.hull = prism;
  c.collider.hull.scale = 1;
  c.position = position;
  c.rotation = rotation;
  c.density = 1;
  return c;
}

// The footprint compound of a mesh from its [q, r] cells; null when the list does not fit.
const PhysCompound* footprint_collider(TtVorelBundle* b, const TtJsonValue* cells, u32 hex_count) {
  if (!cells || cells->kind != TT_JSON_ARRAY || cells->count != hex_count || !cells->count ||
      cells->count > TT_VOREL_MAX_FOOTPRINT)
    return nullptr;
  PhysCompoundChildDesc children[TT_VOREL_MAX_FOOTPRINT];
  for (u32 i = 0; i < cells->count; ++i) {
    const TtJsonValue* pair = &cells->items[i];
    f32 q = (f32)json_int(pair, 0), r = (f32)json_int(pair, 1);
    v3 at = {(q + r * 0.5f) * b->cell_size * 0.8660254f, 0, r * b->cell_size * 0.75f};
    children[i] = prism_child(b->hex_prism[0], at, quat{0, 0, 0, 1});
  }
  Allocator a;
  arena_allocator(&a, b->arena);
  return compound_build(children, cells->count, &a);
}

GpuTexture texture_from_file(const ByteBuffer* file) {
  ImageInfo info = {};
  u8* pixels = image_decode(file->data, file->size, nullptr, &info);
  if (!pixels) return 0;
  GpuTexture texture = 0;
  if (info.width && info.height) {
    // Rows top to bottom, as the model's texture coordinates expect.
    image_flip_vertical(pixels, info.width, info.height);
    GpuTextureDesc d = {};
    d.data = pixels;
    d.data_size = info.width * info.height * 4;
    d.data_type = 1;
    d.width = info.width;
    d.height = info.height;
    d.srgb = 1;
    texture = gpu_make_texture(&d);
  }
  image_free(pixels, &info);
  return texture;
}

void make_material(RendererState* r, TtVorelItem* item, GpuTexture texture) {
  item->gpu_texture = texture;
  u64 m = renderer_clone_material(r, renderer_default_material(r));
  material_set_color(r, m, "color", ColorF32{1, 1, 1, 1});
  material_set_float(r, m, "smoothness", item->place_class == 1 ? 0.55f : 0.18f);
  material_set_texture(r, m, "albedo", texture);
  item->material = m;
  item->material_ready = 1;
}

// A file of the pack that exists and holds no bytes.
bool file_is_empty(const TtVorelBundle* b, const char* name) {
  char path[1024];
  format_textf(path, sizeof(path), "%/%", b->data_dir ? b->data_dir : kPackDir, name);
  return os_file_exists(path) && os_file_size(path) == 0;
}

u64 request_asset(AssetSystem* assets, const char* path, const char* type) {
  AssetLoadDesc d = {};
  d.path = path;
  d.type_name = type;
  return asset_load(assets, &d);
}

bool thumbnail_waits(const TtVorelItem* item) { return item->thumbnail_path.len && !tt_handle_valid(item->thumbnail_asset); }

}  // namespace

const char* tt_vorel_biome_name(u32 biome) { return kBiomes[biome < TT_VOREL_BIOME_COUNT ? biome : TT_VOREL_BIOME_COMMON]; }

u32 tt_vorel_biome_find(const char* name) {
  for (u32 i = 0; name && i < TT_VOREL_BIOME_COUNT; ++i)
    if (strcmp(name, kBiomes[i]) == 0) return i;
  return TT_VOREL_BIOME_COMMON;
}

HullBlob* tt_hex_prism_hull_build(f32 radius, f32 height, u32 corner_offset, Allocator* allocator) {
  v3 points[12];
  for (u32 k = 0; k < 12; ++k) {
    f32 a = ((f32)(k % 6) * 60.0f + (corner_offset ? 30.0f : 0.0f)) * 0.017453292f;
    points[k] = v3{radius * cosf(a), k < 6 ? 0.0f : height, radius * sinf(a)};
  }
  HullBuildDesc desc = {};
  desc.points = points;
  desc.count = 12;
  HullBlob* hull = nullptr;
  u32 result = hull_build(&desc, allocator, &hull);
  if (result != HULL_BUILD_OK || !hull) {
    LOG_ERROR(kChannel, "hex prism hull build failed (radius %, height %): %", radius, height, result);
    return nullptr;
  }
  return hull;
}

bool tt_vorel_data_dir_select(const char* program_path, char* out_folder, u32 out_size) {
  TempScope scope;
  temp_scope_begin(&scope, tctx_scratch_arena(nullptr));
  const u32 cap = 0x8000;
  char* current = (char*)arena_alloc(scope.arena, cap, 1, 0);
  char* probe = (char*)arena_alloc(scope.arena, cap + 32, 1, 0);
  u32 n = (u32)strnlen(program_path ? program_path : "", cap - 1);
  memcpy(current, program_path ? program_path : "", n);
  current[n] = 0;
  bool found = false;
  for (;;) {
    // The folder part of the current path.
    u32 len = (u32)strlen(current);
    u32 cut = len;
    while (cut > 0 && current[cut - 1] != '/') --cut;
    u32 folder = cut > 1 ? cut - 1 : cut;  // keep "/" for the root
    if (folder == 0 || folder >= len) break;
    current[folder] = 0;
    format_textf(probe, cap + 32, "%/cooked/catalog.qxa", strcmp(current, "/") == 0 ? "" : current);
    if (os_file_exists(probe)) {
      if (chdir(current) != 0) LOG_ERROR(kChannel, "Could not select game data directory %", (const char*)current);
      if (out_folder && out_size) format_textf(out_folder, out_size, "%", (const char*)current);
      found = true;
      break;
    }
  }
  temp_scope_end(&scope);
  return found;
}

void tt_vorel_bundle_init(void) {
  TempScope scope;
  temp_scope_begin(&scope, tctx_scratch_arena(nullptr));
  char* path = (char*)arena_alloc(scope.arena, 0x8000, 1, 0);
  if (os_exe_path(path, 0x8000)) tt_vorel_data_dir_select(path, nullptr, 0);
  temp_scope_end(&scope);
}

FileRead* tt_vorel_bundle_read_file(TtVorelBundle* b, const char* name) {
  TempScope scope;
  temp_scope_begin(&scope, tctx_scratch_arena(nullptr));
  Allocator a;
  arena_allocator(&a, scope.arena);
  String path = string_formatf(&a, "%/%", b->data_dir ? b->data_dir : kPackDir, name);
  FileRead* read = os_start_read_file(path.value);
  temp_scope_end(&scope);
  return read;
}

void tt_vorel_bundle_fail(TtVorelBundle* b, const char* reason) {
  b->failed = 1;
  b->fail_reason = reason;
  char path[1024];
  format_textf(path, sizeof(path), "%/%", b->data_dir ? b->data_dir : kPackDir, "catalog.json");
  LOG_ERROR(kChannel, "VOREL Terrain failed to load %: %", (const char*)path, reason);
}

void tt_vorel_bundle_retry(TtVorelBundle* b) {
  b->failed = 0;
  b->catalog_read = tt_vorel_bundle_read_file(b, "catalog.json");
  if (!b->catalog_read) tt_vorel_bundle_fail(b, "could not open catalog.json");
}

void tt_vorel_bundle_open(TtVorelBundle* b) {
  b->cell_size = kCellSize;
  if (!b->arena) b->arena = arena_create_loc(0x2000000ull, 0x20000ull, __FILE__, __LINE__);
  b->data_dir = kPackDir;
  {
    TempScope scope;
    temp_scope_begin(&scope, tctx_scratch_arena(b->arena));
    char* cwd = (char*)arena_alloc(scope.arena, 0x8000, 1, 0);
    if (os_current_dir(cwd, 0x8000)) {
      Allocator a;
      arena_allocator(&a, b->arena);
      b->data_dir = string_formatf(&a, "%/%", (const char*)cwd, kPackDir).value;
    }
    temp_scope_end(&scope);
  }
  Allocator a;
  arena_allocator(&a, b->arena);
  b->hex_prism[0] = tt_hex_prism_hull_build(kFullPrismRadius, kFullPrismHeight, 1, &a);
  b->hex_prism[1] = tt_hex_prism_hull_build(kLiquidPrismRadius, kLiquidPrismHeight, 1, &a);
  b->manifest_read = tt_vorel_bundle_read_file(b, "manifest.json");
  b->failed = 0;
  b->catalog_read = tt_vorel_bundle_read_file(b, "catalog.json");
  if (!b->catalog_read) tt_vorel_bundle_fail(b, "could not open catalog.json");
}

void tt_vorel_catalog_read(TtVorelBundle* b, const char* text) {
  TempScope scope;
  temp_scope_begin(&scope, tctx_scratch_arena(b->arena));
  Allocator temp;
  arena_allocator(&temp, scope.arena);
  TtJsonValue root = tt_json_parse_text(text, &temp);
  const TtJsonValue* items = root.kind == TT_JSON_OBJECT ? tt_json_find(&root, "items") : nullptr;
  if (!items || items->kind != TT_JSON_ARRAY) {
    tt_vorel_bundle_fail(b, "catalog.json is missing its items array");
    temp_scope_end(&scope);
    return;
  }
  const TtJsonValue* footprints = tt_json_find(&root, "footprints");
  if (footprints && footprints->kind != TT_JSON_OBJECT) footprints = nullptr;
  b->item_count = 0;
  for (u32 i = 0; i < items->count && b->item_count < TT_VOREL_MAX_ITEMS; ++i) {
    const TtJsonValue* node = &items->items[i];
    if (node->kind != TT_JSON_OBJECT) continue;
    const char* id = tt_json_get_string(node, "id", "");
    const char* mesh_name = tt_json_get_string(node, "mesh", "");
    if (!id[0] || !pack_name_ok(mesh_name)) continue;
    const char* base = tt_json_get_string(node, "baseMesh", "Single-Hex");
    const char* name = tt_json_get_string(node, "name", id);
    if (!name[0]) name = base;

    u32 index = b->item_count++;
    TtVorelItem* item = &b->items[index];
    memset(item, 0, sizeof(*item));
    string64_set(&item->id, id);
    string64_set(&item->name, name);
    string32_set(&item->base_mesh, base);
    item->biome = tt_vorel_biome_find(tt_json_get_string(node, "biome", "Common"));

    // The shared mesh entry; a 21st file is bound to the first entry.
    char path[300];
    format_textf(path, sizeof(path), "bundles/vorel_terrain/%", mesh_name);
    u32 m = b->mesh_count;
    for (u32 k = 0; k < b->mesh_count; ++k)
      if (strcmp(b->meshes[k].path.value, path) == 0) m = k;
    if (m < b->mesh_count) {
      b->meshes[m].users++;
    } else if (b->mesh_count < TT_VOREL_MAX_MESHES) {
      m = b->mesh_count++;
      memset(&b->meshes[m], 0, sizeof(TtVorelMesh));
      string256_set(&b->meshes[m].path, path);
      b->meshes[m].users = 1;
    } else {
      // Kept on the first mesh file, said once so that a wrong model on the table can be traced.
      m = 0;
      LOG_WARN(kChannel, "vorel terrain: item '%' names a 21st mesh file '%'; it is drawn with '%'", id, mesh_name,
               (const char*)b->meshes[0].path.value);
    }
    item->mesh = m;
    TtVorelMesh* mesh = &b->meshes[m];

    const TtJsonValue* count = tt_json_find(node, "footprintHexCount");
    bool counted = count && (count->kind == TT_JSON_NUMBER || count->kind == TT_JSON_BOOL);
    item->footprint_hex_count = counted ? json_count_u32(count) : 1;
    if (!mesh->collider && b->hex_prism[0] && footprints)
      mesh->collider = footprint_collider(b, tt_json_find(footprints, mesh_name), item->footprint_hex_count);

    const TileBase* row = nullptr;
    for (u32 k = 0; k < 6 && !row; ++k)
      if (strcmp(base, kBases[k].name) == 0) row = &kBases[k];
    if (!row) row = strcmp(tt_json_get_string(node, "heightClass", "full"), "half") == 0 ? &kBases[6] : &kBases[7];
    item->place_class = row->place_class;
    item->height = row->height;
    item->radius = row->radius;
    item->yaw = row->yaw;
    item->half_extents = row->half;
    item->prism_collider = row->prism;
    if (row->prism && !mesh->collider && b->hex_prism[row->place_class]) {
      f32 half = -row->yaw * 0.5f;
      PhysCompoundChildDesc child = prism_child(b->hex_prism[row->place_class], v3{0, 0, 0}, quat{0, sinf(half), 0, cosf(half)});
      Allocator a;
      arena_allocator(&a, b->arena);
      mesh->collider = compound_build(&child, 1, &a);
    }

    const char* texture = tt_json_get_string(node, "texture", "");
    if (pack_name_ok(texture)) {
      string256_set(&item->texture, texture);
      format_textf(path, sizeof(path), "bundles/vorel_terrain/%", texture);
      string256_set(&item->texture_path, path);
    }
    const char* thumbnail = tt_json_get_string(node, "thumbnail", "");
    if (pack_name_ok(thumbnail)) {
      format_textf(path, sizeof(path), "bundles/vorel_terrain/%", thumbnail);
      string256_set(&item->thumbnail_path, path);
    }
  }
  for (u32 i = 0; i < b->item_count; ++i) b->items[i].shares_mesh = b->meshes[b->items[i].mesh].users > 1 ? 1 : 0;
  b->ready = 1;
  LOG_INFO(kChannel, "vorel terrain: loaded % catalog items (% shared GLBs)", b->item_count, b->mesh_count);
  temp_scope_end(&scope);
}

void tt_vorel_bundle_load_item(TtVorelBundle* b, AssetSystem* assets, u32 index) {
  if (!b || index >= b->item_count) return;
  TtVorelItem* item = &b->items[index];
  TtVorelMesh* mesh = &b->meshes[item->mesh];
  if (assets && !tt_handle_valid(mesh->asset) && mesh->path.len) {
    // The cooked models' materials name the standard material shader, which no file carries:
    // offered once, before the first model (later, its load may be on its way).
    if (!b->shader_offered) tt_vorel_offer_material_shader(assets);
    b->shader_offered = 1;
    mesh->asset = request_asset(assets, mesh->path.value, "ModelBlobAsset");
  }
  if (item->shares_mesh) {
    // Items of one mesh differ only by their texture: each reads its own file for its own material.
    if (item->material_ready) return;
    if (!item->texture_read && item->texture.len) item->texture_read = tt_vorel_bundle_read_file(b, item->texture.value);
  } else if (assets && !tt_handle_valid(item->texture_asset) && item->texture_path.len) {
    item->texture_asset = request_asset(assets, item->texture_path.value, "TextureBlobAsset");
  }
}

i32 tt_vorel_item_find(const TtVorelBundle* b, const char* id) {
  if (!b || !id || !id[0]) return -1;
  for (u32 i = 0; i < b->item_count; ++i)
    if (strcmp(b->items[i].id.value, id) == 0) return (i32)i;
  return -1;
}

u32 tt_vorel_thumbnails_release(TtVorelBundle* b, AssetSystem* assets, i32 shown_biome) {
  u32 released = 0;
  for (u32 i = 0; b && assets && i < b->item_count; ++i) {
    TtVorelItem* item = &b->items[i];
    // Baked tiles show their own atlas or preview: only the pack's thumbnail files come and go.
    if (!item->thumbnail_path.len || !tt_handle_valid(item->thumbnail_asset) || (i32)item->biome == shown_biome) continue;
    asset_unload(assets, item->thumbnail_asset);
    item->thumbnail_asset = 0;
    item->thumbnail_upload = 0;
    item->thumbnail_texture = 0;
    item->thumbnail_ready = 0;
    ++released;
  }
  return released;
}

void tt_vorel_thumbnails_step(TtVorelBundle* b, AssetSystem* assets, i32 shown_biome, u32 selected_biome, u32 free_slots,
                              f32 dt) {
  if (!b) return;
  const u32 view = shown_biome < 0 ? 0u : (u32)shown_biome + 1;
  if (view != b->thumbnail_view) {
    b->thumbnail_view = view;
    b->thumbnail_view_polls = 0;
  } else if (b->thumbnail_view_polls < kThumbnailViewSettle) {
    ++b->thumbnail_view_polls;
  }
  bool shown_waits = false;
  for (u32 i = 0; shown_biome >= 0 && i < b->item_count && !shown_waits; ++i)
    shown_waits = (i32)b->items[i].biome == shown_biome && thumbnail_waits(&b->items[i]);
  // Short of slots, or the shown biome waits for slots that hidden thumbnails hold: let those go.
  if (b->thumbnail_view_polls >= kThumbnailViewSettle &&
      (free_slots < kThumbnailSlotReserve || (shown_waits && free_slots <= kThumbnailSlotReserve))) {
    u32 released = tt_vorel_thumbnails_release(b, assets, shown_biome);
    if (released) LOG_INFO(kChannel, "vorel terrain: % thumbnails let go (% texture slots free)", released, free_slots);
  }

  b->thumbnail_timer -= dt;
  if (b->thumbnail_timer > 0) return;
  if (!assets) {
    b->thumbnail_timer = kThumbnailIdle;
    return;
  }
  // One request at a time, the selected biome's first.
  i32 pick = -1, first = -1;
  for (u32 i = 0; i < b->item_count && pick < 0; ++i) {
    if (!thumbnail_waits(&b->items[i])) continue;
    if (first < 0) first = (i32)i;
    if (b->items[i].biome == selected_biome) pick = (i32)i;
  }
  if (pick < 0) pick = first;
  if (pick < 0) {
    b->thumbnail_timer = kThumbnailIdle;
    return;
  }
  const bool on_view = (i32)b->items[pick].biome == shown_biome;
  const u32 room = on_view ? kThumbnailSlotReserve : kThumbnailHiddenRoom;
  if (free_slots <= room) {
    b->thumbnail_timer = kThumbnailIdle;
    return;
  }
  b->items[pick].thumbnail_asset = request_asset(assets, b->items[pick].thumbnail_path.value, "TextureBlobAsset");
  b->thumbnail_timer = kThumbnailStep;
}

// The manifest's read: its name and version are logged once it is in.
static void poll_manifest(TtVorelBundle* b, Arena* temp_arena) {
  if (b->manifest_read) {
    u32 state = os_read_file_poll(b->manifest_read);
    if (state == FILE_READ_DONE) {
      const char* text = take_text(b->manifest_read, temp_arena, nullptr);
      if (text) {
        Allocator temp;
        arena_allocator(&temp, temp_arena);
        TtJsonValue root = tt_json_parse_text(text, &temp);
        const char* name = root.kind == TT_JSON_OBJECT ? tt_json_get_string(&root, "name", "VOREL") : "VOREL";
        const char* version = root.kind == TT_JSON_OBJECT ? tt_json_get_string(&root, "version", "0") : "0";
        LOG_INFO(kChannel, "vorel terrain: manifest '%' v%", name, version);
      }
      b->manifest_read = nullptr;
    } else if (state == FILE_READ_FAILED) {
      os_read_file_release(b->manifest_read);
      b->manifest_read = nullptr;
    }
  }
}

// The catalogue's read: parsed into the item and mesh tables once in, else the pack fails.
static void poll_catalog(TtVorelBundle* b, Arena* temp_arena) {
  if (b->catalog_read) {
    u32 state = os_read_file_poll(b->catalog_read);
    if (state == FILE_READ_DONE) {
      const char* text = take_text(b->catalog_read, temp_arena, nullptr);
      b->catalog_read = nullptr;
      if (text) tt_vorel_catalog_read(b, text);
      else tt_vorel_bundle_fail(b, "empty or unreadable catalog.json");
    } else if (state == FILE_READ_FAILED) {
      os_read_file_release(b->catalog_read);
      b->catalog_read = nullptr;
      // The OS layer fails the whole-file read of an empty file: that is an empty catalogue.
      tt_vorel_bundle_fail(b, file_is_empty(b, "catalog.json") ? "empty or unreadable catalog.json"
                                                               : "could not read catalog.json");
    }
  }
}

// The demo table's read: kept in the pack's arena for its load, or a toast when it failed.
static void poll_demo(TtVorelBundle* b, EcsWorld* world) {
  if (b->demo_read) {
    u32 state = os_read_file_poll(b->demo_read);
    if (state == FILE_READ_DONE) {
      u32 size = 0;
      const char* text = take_text(b->demo_read, b->arena, &size);
      if (text) {
        b->demo_text = text;
        b->demo_length = size;
        b->demo_pending = 1;
      } else if (world) {
        tt_hud_toast(world, "Could not read VOREL demo table.json");
      }
      b->demo_read = nullptr;
    } else if (state == FILE_READ_FAILED) {
      os_read_file_release(b->demo_read);
      b->demo_read = nullptr;
      if (world)
        tt_hud_toast(world, file_is_empty(b, "table.json") ? "Could not read VOREL demo table.json"
                                                           : "VOREL demo table.json not found");
    }
  }
}

// Thumbnails: the step of the texture slots the device has left, for the biome the catalogue shows.
static void poll_thumbnails(TtVorelBundle* b, EcsWorld* world, RendererState* r, AssetSystem* assets) {
  const TableClock* clock = world ? tt_table_clock_find(world) : nullptr;
  const TableHudState* hud = world ? tt_table_hud_find(world) : nullptr;
  const i32 shown = hud && hud->library_open && hud->library_tab == 1 ? (i32)(hud->terrain_biome % TT_VOREL_BIOME_COUNT) : -1;
  const u32 selected = hud ? hud->terrain_biome % TT_VOREL_BIOME_COUNT : TT_VOREL_BIOME_COUNT;
  // Without a renderer nothing is uploaded: the requests take no texture slot.
  const u32 free_slots = r ? gpu_texture_slots_free() : 0xFFFFFFFFu;
  tt_vorel_thumbnails_step(b, assets, shown, selected, free_slots, clock ? clock->dt : 0.0f);
}

// Uploads each shared mesh whose model asset is ready.
static void poll_mesh_uploads(TtVorelBundle* b, RendererState* r, AssetSystem* assets) {
  for (u32 i = 0; r && assets && i < b->mesh_count; ++i) {
    TtVorelMesh* mesh = &b->meshes[i];
    if (mesh->uploaded || !tt_handle_valid(mesh->asset) || !asset_is_ready(assets, mesh->asset)) continue;
    mesh->model = renderer_upload_model_asset(r, assets, mesh->asset);
    mesh->uploaded = tt_handle_valid(mesh->model) ? 1 : 0;
  }
}

// Item textures: raw texture files read in are made into materials, texture and thumbnail assets
// uploaded; true when a texture now in the renderer waits to be bound.
static bool poll_item_textures(TtVorelBundle* b, RendererState* r, AssetSystem* assets, Arena* temp_arena) {
  bool scan = false;
  for (u32 i = 0; i < b->item_count; ++i) {
    TtVorelItem* item = &b->items[i];
    if (item->texture_read) {
      u32 state = os_read_file_poll(item->texture_read);
      if (state == FILE_READ_DONE) {
        ByteBuffer file = {};
        Allocator temp;
        arena_allocator(&temp, temp_arena);
        if (os_read_file_copy(item->texture_read, &file, &temp)) {
          GpuTexture texture = r && file.ok && file.size ? texture_from_file(&file) : 0;
          if (texture) make_material(r, item, texture);
        } else {
          os_read_file_release(item->texture_read);
        }
        item->texture_read = nullptr;
      } else if (state == FILE_READ_FAILED) {
        os_read_file_release(item->texture_read);
        item->texture_read = nullptr;
      }
    }
    if (!r || !assets) continue;
    if (!item->material_ready && !item->shares_mesh && tt_handle_valid(item->texture_asset)) {
      if (!item->texture_upload && asset_is_ready(assets, item->texture_asset))
        item->texture_upload = renderer_upload_texture_asset(r, assets, item->texture_asset) ? 1 : 0;
      if (renderer_find_texture(r, item->texture_asset)) scan = true;
    }
    if (!item->thumbnail_ready && tt_handle_valid(item->thumbnail_asset)) {
      if (!item->thumbnail_upload && asset_is_ready(assets, item->thumbnail_asset))
        item->thumbnail_upload = renderer_upload_texture_asset(r, assets, item->thumbnail_asset) ? 1 : 0;
      if (renderer_find_texture(r, item->thumbnail_asset)) scan = true;
    }
  }
  return scan;
}

// Binds the renderer's uploaded textures to the items waiting for them: materials and thumbnails.
static void bind_uploaded_textures(TtVorelBundle* b, RendererState* r, bool scan) {
  u32 n = scan ? renderer_texture_count(r) : 0;
  if (n) {
    b->texture_count_seen = n;
    for (u32 t = 0; t < n; ++t) {
      u64 asset = 0;
      GpuTexture texture = renderer_texture_at(r, t, &asset);
      if (!texture || !tt_handle_valid(asset)) continue;
      for (u32 i = 0; i < b->item_count; ++i) {
        TtVorelItem* item = &b->items[i];
        if (!item->material_ready && item->texture_asset == asset) make_material(r, item, texture);
        if (!item->thumbnail_ready && item->thumbnail_asset == asset) {
          item->thumbnail_texture = texture;
          item->thumbnail_ready = 1;
        }
      }
    }
  }
}

// Pieces still waiting for their item's material.
static void poll_pending_materials(TtVorelBundle* b, EcsWorld* world, RendererState* r) {
  for (u32 i = 0; world && i < b->pending_count;) {
    const TtVorelPending* p = &b->pending[i];
    bool done = !ecs_is_alive(world, p->entity) ||
                (p->item < b->item_count && tt_vorel_item_apply_material(world, r, p->entity, &b->items[p->item]));
    if (done) b->pending[i] = b->pending[--b->pending_count];
    else ++i;
  }
}

void tt_vorel_bundle_poll(TtVorelBundle* b, EcsWorld* world, RendererState* r, AssetSystem* assets) {
  if (!b) return;
  TempScope scope;
  temp_scope_begin(&scope, tctx_scratch_arena(b->arena));

  poll_manifest(b, scope.arena);
  poll_catalog(b, scope.arena);
  poll_demo(b, world);
  if (!b->ready) {
    temp_scope_end(&scope);
    return;
  }
  if (world) {
    // The table's pieces, for the tile builder's placement and the demo table.
    EcsQuery pieces;
    memset(&pieces, 0, sizeof(pieces));
    const EcsTerm terms[2] = {EcsIn(TablePiece), EcsIn(WorldTransform)};
    ecs_query_init(&pieces, world, terms, 2);
    tt_tile_builder_bake(b, world, r, assets, &pieces);
    if (b->demo_pending && b->demo_text) {
      b->demo_pending = 0;
      tt_vorel_demo_load(b, world, r, tt_meshes_of(world), assets, &pieces, b->demo_text);
    }
  }

  poll_thumbnails(b, world, r, assets);
  // Meshes, textures and materials: only with a renderer.
  poll_mesh_uploads(b, r, assets);
  bool scan = poll_item_textures(b, r, assets, scope.arena);
  bind_uploaded_textures(b, r, scan);
  poll_pending_materials(b, world, r);
  temp_scope_end(&scope);
}
