// Textures from texture assets: the table from asset handle to GPU texture (dense items with
// open-addressing buckets), queueing KTX images for the frame driver's upload step, making other
// images at once, and dropping an asset's texture when the asset unloads.
#include <string.h>

#include "engine/assets/asset_system.h"
#include "engine/rendering/rendering.h"
#include "os/core/os_log.h"

// Maps an asset handle to its GPU texture through a hash index over a packed item array, both held
// in an arena created on first use. An upload request checks the table, then either queues KTX
// bytes under the asset's handle or makes the texture at once and inserts it. A drop works in a
// fixed order: queued upload, material references, GPU texture, index entry, item. The last item
// fills the gap, so a position in the array is not a stable identity.
static const char* RCH = "rendering";
static constexpr u32 EMPTY = 0xFFFFFFFFu;

// The leading fields of a cooked TextureBlobAsset (the asset system's layout; its header and the
// renderer's declare the same enumerations, so the renderer reads the fields it needs here).
namespace {
struct TextureBlobFields {
  BlobAssetHeader header;
  BlobAssetRef image;  // the data file
  u32 format;          // TextureFormat
  u32 width;
  u32 height;
  u32 is_srgb;
};
}  // namespace
// The two leading structs fill 80 bytes, and format, width and height add 12, which puts is_srgb
// at 92. A layout change stops the build instead of shifting the fields read through the cast in
// texture_blob.
static_assert(__builtin_offsetof(TextureBlobFields, format) == 80 && __builtin_offsetof(TextureBlobFields, is_srgb) == 92, "");
static constexpr u32 TEX_FORMAT_RAW_R16 = 1;

RendererContentState* renderer_content(RendererState* r) {
  if (r->content) return r->content;
  Arena* arena = arena_create(MB(256), KB(64));
  arena_set_name(arena, "renderer: textures");
  RendererContentState* c = (RendererContentState*)arena_alloc(arena, sizeof(RendererContentState), 64, 1);
  c->arena = arena;
  c->texture_capacity = 64;
  c->items = (RendererTextureItem*)arena_alloc(arena, 64 * sizeof(RendererTextureItem), 16, 1);
  c->bucket_mask = 255;
  c->buckets = (u64*)arena_alloc(arena, 256 * 8, 16, 0);
  memset(c->buckets, 0xFF, 256 * 8);
  r->content = c;
  return c;
}

static u32 texture_hash(u64 asset) {
  u32 h = (u32)asset;
  for (u32 k = 0; k < 4; k++) h = (h ^ (u32)((asset >> (32 + 8 * k)) & 0xFF)) * 16777619u;
  return h;
}

// The bucket of the asset, or the empty bucket where it would go.
static u32 bucket_of(const RendererContentState* c, u64 asset, u32 hash) {
  // Linear probing ends at a match or a free bucket, so one bucket must be free;
  // renderer_texture_table_insert keeps the index at most half full.
  u32 b = hash & c->bucket_mask;
  for (;;) {
    // The high half is the item index, the low half the asset's hash: item 3 with hash 0x10 is
    // stored as 0x0000000300000010.
    u64 e = c->buckets[b];
    u32 item = (u32)(e >> 32);
    if (item == EMPTY || ((u32)e == hash && c->items[item].asset == asset)) return b;
    b = (b + 1) & c->bucket_mask;
  }
}

static u32 item_of(RendererContentState* c, u64 asset) {
  if (!c || !asset) return EMPTY;
  return (u32)(c->buckets[bucket_of(c, asset, texture_hash(asset))] >> 32);
}

static void rebuild_buckets(RendererContentState* c, u32 count) {
  c->buckets = (u64*)arena_alloc(c->arena, (u64)count * 8, 16, 0);
  memset(c->buckets, 0xFF, (u64)count * 8);
  c->bucket_mask = count - 1;
  for (u32 i = 0; i < c->texture_count; i++) {
    u32 h = texture_hash(c->items[i].asset);
    c->buckets[bucket_of(c, c->items[i].asset, h)] = (u64)i << 32 | h;
  }
}

void renderer_texture_table_insert(RendererState* r, u64 asset, GpuTexture texture) {
  RendererContentState* c = renderer_content(r);
  if (item_of(c, asset) != EMPTY) return;
  u32 buckets = c->bucket_mask + 1;
  // Keeps two buckets per item, counting the new one. With 256 buckets and 128 items the test is
  // 256 < 258, so the index doubles to 512.
  if (buckets < 2 * c->texture_count + 2) {
    while (buckets < 2 * c->texture_count + 2) buckets *= 2;
    rebuild_buckets(c, buckets);
  }
  if (c->texture_count == c->texture_capacity) {
    u32 cap = c->texture_capacity < 8 ? 8 : c->texture_capacity * 2;
    while (cap < c->texture_count + 1) cap *= 2;
    // A nonzero maximum clips the doubling: with a maximum of 100 the capacity goes from 64 to
    // 100, and at 100 items the assertion below fires.
    if (c->texture_maximum && cap > c->texture_maximum) cap = c->texture_maximum;
    QX_ASSERTF(cap > c->texture_count, "renderer: texture table is full (% textures)", c->texture_count);
    c->items = (RendererTextureItem*)arena_realloc(c->arena, c->items, (u64)cap * sizeof(RendererTextureItem), 1);
    c->texture_capacity = cap;
  }
  u32 h = texture_hash(asset);
  u32 index = c->texture_count++;
  c->items[index] = RendererTextureItem{asset, texture};
  c->buckets[bucket_of(c, asset, h)] = (u64)index << 32 | h;
}

bool renderer_find_texture(RendererState* r, u64 asset) { return r && item_of(r->content, asset) != EMPTY; }

u32 renderer_texture_count(RendererState* r) { return r && r->content ? r->content->texture_count : 0; }

u32 renderer_texture_bucket_count(RendererState* r) { return renderer_content(r)->bucket_mask + 1; }

// Indices run from 0 to the count. A drop during an upward walk puts the last item at the freed
// index, where the walk would miss it.
GpuTexture renderer_texture_at(RendererState* r, u32 index, u64* out_asset) {
  if (out_asset) *out_asset = 0;
  if (!r || !r->content || index >= r->content->texture_count) return 0;
  if (out_asset) *out_asset = r->content->items[index].asset;
  return r->content->items[index].texture;
}

// The texture blob of a ready asset and its image bytes (null when there are none).
static const TextureBlobFields* texture_blob(AssetSystem* assets, u64 asset, const u8** bytes, u64* size) {
  *bytes = nullptr;
  *size = 0;
  if (!assets || !asset || !asset_is_ready(assets, asset)) return nullptr;
  const TextureBlobFields* tb = (const TextureBlobFields*)asset_get_data(assets, asset);
  if (!tb || tb->header.asset_type_hash != reflect_typehash("TextureBlobAsset")) return nullptr;
  if (tb->image.path.len || tb->image.handle) *bytes = (const u8*)asset_blob_ref_resolve(assets, &tb->image, size);
  // The blob is still returned when its image gives no bytes, so callers have to test the bytes as
  // well.
  if (!*bytes) *size = 0;
  return tb;
}

static bool is_ktx(const u8* bytes, u64 size) {
  return size >= 12 && bytes[0] == 0xAB && bytes[1] == 'K' && bytes[2] == 'T' && bytes[3] == 'X';
}

// Returns the table's texture or makes one now. A failure records nothing, so a later call tries
// again.
GpuTexture renderer_texture_from_asset(RendererState* r, AssetSystem* assets, u64 asset) {
  RendererContentState* c = renderer_content(r);
  u32 item = item_of(c, asset);
  if (item != EMPTY) return c->items[item].texture;
  const u8* bytes;
  u64 size;
  const TextureBlobFields* tb = texture_blob(assets, asset, &bytes, &size);
  if (!tb || !bytes) return 0;
  GpuTexture tex = 0;
  if (tb->format == TEX_FORMAT_RAW_R16) {
    // Two bytes per texel, multiplied in 64 bits so that large extents do not wrap: 256 by 128
    // needs exactly 65536 bytes.
    u64 want = (u64)tb->width * tb->height * 2;
    if (size != want || want == 0) {
      LOG_ERROR(RCH, "renderer: R16 texture is % bytes, expected %x%", size, tb->width, tb->height);
      return 0;
    }
    GpuTextureMipsDesc d = {};
    d.kind = GPU_TEXTURE_2D;
    d.format = GPU_TEXTURE_FORMAT_R16F;
    d.width = tb->width, d.height = tb->height;
    d.depth_or_layers = 1;
    d.mip_count = 1;
    d.data = bytes;
    d.data_size = size;
    d.name = asset_get_path(assets, asset);
    tex = gpu_make_texture_mips(&d);
  } else {
    if (size > 0xFFFFFFFFull) {
      LOG_ERROR(RCH, "renderer: texture image of % bytes is too large", size);
      return 0;
    }
    GpuTextureDesc d = {};
    d.data = bytes;
    d.data_size = (u32)size;
    d.srgb = tb->is_srgb ? 1 : 0;
    tex = gpu_make_texture(&d);
  }
  if (tex) renderer_texture_table_insert(r, asset, tex);
  return tex;
}

// True means that the texture exists or that its upload is queued, so the table may not hold it
// yet.
bool renderer_upload_texture_asset(RendererState* r, AssetSystem* assets, u64 asset) {
  const u8* bytes;
  u64 size;
  const TextureBlobFields* tb = texture_blob(assets, asset, &bytes, &size);
  if (renderer_find_texture(r, asset)) return true;
  // The format is tested as well because raw R16 texels could happen to begin with the KTX bytes.
  if (bytes && (!is_ktx(bytes, size) || tb->format == TEX_FORMAT_RAW_R16)) return renderer_texture_from_asset(r, assets, asset) != 0;
  if (!bytes) return false;
  RendererFrameState* f = r->frame;
  for (u32 i = 0; i < f->texture_count; i++)
    if (f->texture_queue[i].asset == asset) return true;
  if (size > 0xFFFFFFFFull) {
    LOG_ERROR(RCH, "renderer: texture image of % bytes is too large", size);
    return false;
  }
  renderer_queue_texture_upload(r, bytes, (u32)size, nullptr);
  // The queue call takes no asset, so the entry it appended is marked here; the search above and
  // renderer_drop_asset_texture find it by this field.
  f->texture_queue[f->texture_count - 1].asset = asset;
  return true;
}

// Asking can create: a ready asset with no texture in the table gets one made immediately.
bool renderer_texture_uploaded(RendererState* r, AssetSystem* assets, u64 asset) {
  if (!r || !assets || !asset_is_ready(assets, asset)) return false;
  return renderer_texture_from_asset(r, assets, asset) != 0;
}

// Every material property holding `tex` gets its own default texture (the binding and the
// deduplication map entry follow), so no material keeps a destroyed texture whose descriptor
// slot another texture may take.
static void unbind_texture_from_materials(RendererState* r, GpuTexture tex) {
  RendererMaterialTables* t = &r->materials;
  if (!t->ready) return;
  for (u32 d = 0; d < t->data.count; d++) {
    RendererMaterial* m = &t->data.items[d];
    bool any = false;
    for (u32 i = 0; i < m->mat.property_count; i++) {
      MaterialProperty* p = &m->mat.properties[i];
      if (p->type != MAT_PROP_TEXTURE || p->value.tex.texture != tex) continue;
      GpuTexture def = renderer_default_texture_for(r, p->texture_kind, p->default_texture);
      for (u32 e = 0; e < (p->array_count > 1 ? p->array_count : 1); e++) material_write_texture(r, m, p, e, def, e == 0);
      any = true;
    }
    if (!any) continue;
    m->binding_id = renderer_material_binding_hash(m);
    // The map entry is filed under the content hash, which the new textures change, so it is
    // removed and inserted again.
    if (m->in_map) {
      renderer_material_map_remove(r, d, m);
      renderer_material_map_insert(r, d, m, renderer_material_content_hash(r, m));
    }
  }
}

void renderer_drop_asset_texture(RendererState* r, u64 asset) {
  if (!r || !asset) return;
  RendererFrameState* f = r->frame;
  if (f) {
    for (u32 i = 0; i < f->texture_count; i++) {
      if (f->texture_queue[i].asset != asset) continue;
      memmove(f->texture_queue + i, f->texture_queue + i + 1, (u64)(f->texture_count - i - 1) * sizeof(RendererTextureQueueItem));
      f->texture_count--;
      break;
    }
  }
  RendererContentState* c = r->content;
  if (!c) return;
  u32 b = bucket_of(c, asset, texture_hash(asset));
  u32 item = (u32)(c->buckets[b] >> 32);
  if (item == EMPTY) return;
  GpuTexture tex = c->items[item].texture;
  // Materials switch to their defaults before the destroy; the other order would leave them
  // holding a dead handle for a time.
  unbind_texture_from_materials(r, tex);
  gpu_destroy_texture(tex);
  // Backward-shift deletion: later buckets of the run move into the hole when their home allows.
  u32 hole = b;
  // Just clearing b would end later probes too early and hide entries further along. With the hole
  // at 5, an entry at 6 with home 5 moves back and the hole becomes 6; one at 7 with home 7 stays;
  // one at 8 with home 6 moves to 6.
  for (u32 next = (hole + 1) & c->bucket_mask;; next = (next + 1) & c->bucket_mask) {
    u64 e = c->buckets[next];
    if ((u32)(e >> 32) == EMPTY) break;
    // In a run that wraps, next is below hole: with 256 buckets, hole 254 and next 1, home 255
    // stays and home 250 moves.
    u32 home = (u32)e & c->bucket_mask;
    // The entry may move back when its home is not inside (hole, next].
    bool stays = hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
    if (stays) continue;
    c->buckets[hole] = e;
    hole = next;
  }
  c->buckets[hole] = ~0ull;
  // The last item moves into the freed place; its bucket follows.
  u32 last = c->texture_count - 1;
  if (item != last) {
    c->items[item] = c->items[last];
    // The moved item's bucket still holds the old index, and items[last] is still intact, so the
    // lookup succeeds. When item 1 of five is dropped, item 4 is copied to 1 and its bucket
    // changes from 4 to 1.
    u32 lb = bucket_of(c, c->items[item].asset, texture_hash(c->items[item].asset));
    c->buckets[lb] = (u64)item << 32 | (u32)c->buckets[lb];
  }
  c->texture_count--;
}
