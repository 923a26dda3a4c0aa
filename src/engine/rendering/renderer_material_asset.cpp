// Materials made from material assets: the map from material asset to the one material made from
// it, so that every user of an asset (entities, models' submeshes) shares one material and the
// asset's unload destroys it.
#include <string.h>

#include "engine/assets/asset_system.h"
#include "engine/rendering/rendering.h"
#include "lib/formats/formats_types.h"
#include "os/core/os_log.h"

// Keeps an unordered array of asset and material pairs, and copies a cooked asset's property
// values into a material by calling the setters by name. A pass that meets a texture which is not
// ready puts the material in texture_waits, and a later complete pass takes it out. The refresh
// walks only the asset-following list, so a material has to follow its asset for a changed
// revision or a waiting texture to be tried again. The arrays start at 8 entries and double when
// full.
void renderer_map_material_asset(RendererState* r, u64 asset, u64 material) {
  RendererContentState* c = renderer_content(r);
  // The first material mapped to an asset stays; a second call for that asset changes nothing
  // until renderer_release_material_asset removes the pair.
  if (renderer_find_material_for_asset(r, asset)) return;
  if (c->material_map_count == c->material_map_capacity) {
    u32 cap = c->material_map_capacity ? c->material_map_capacity * 2 : 8;
    c->material_map = (RendererMaterialAssetEntry*)r->allocator.realloc(r->allocator.ctx, c->material_map,
                                                                       (u64)cap * sizeof(RendererMaterialAssetEntry), 0);
    c->material_map_capacity = cap;
  }
  c->material_map[c->material_map_count++] = RendererMaterialAssetEntry{asset, material};
}

// Linear search giving the slot or -1. Asset 0 is never found, nor is anything while r->content is
// null, so callers may use r->content freely once the index is not negative.
static i32 map_index(RendererState* r, u64 asset) {
  RendererContentState* c = r->content;
  if (!c || !asset) return -1;
  for (u32 i = 0; i < c->material_map_count; i++)
    if (c->material_map[i].asset == asset) return (i32)i;
  return -1;
}

u64 renderer_find_material_for_asset(RendererState* r, u64 asset) {
  i32 i = map_index(r, asset);
  return i < 0 ? 0 : r->content->material_map[i].material;
}

void renderer_release_material_asset(RendererState* r, u64 asset) {
  i32 i = map_index(r, asset);
  if (i < 0) return;
  RendererContentState* c = r->content;
  u64 material = c->material_map[i].material;
  // The last pair fills the hole, so slots are not stable; the material handle was copied out
  // first because this overwrites it.
  c->material_map[i] = c->material_map[--c->material_map_count];
  // The material may have been destroyed by its handle earlier, so a stale handle is passed over.
  if (material && handle_array_get(&r->materials.handles, material)) renderer_destroy_material(r, material);
}

// ---- property values from the asset ----------------------------------------------------------------

static const char* RCH = "rendering";
static constexpr u32 NONE = 0xFFFFFFFFu;

// The table is indexed by MaterialPropertyType and has to keep that enum's order; a type of 10 or
// more, possible in asset data, gets the fallback name.
static const char* property_type_name(u32 type) {
  static const char* names[10] = {"MAT_PROP_FLOAT",   "MAT_PROP_VEC2",    "MAT_PROP_VEC3",   "MAT_PROP_VEC4",
                                  "MAT_PROP_MAT4",    "MAT_PROP_TEXTURE", "MAT_PROP_COLOR3", "MAT_PROP_COLOR4",
                                  "MAT_PROP_RENDER_TARGET", "MAT_PROP_UINT"};
  return type < 10 ? names[type] : "MAT_PROP_UNKNOWN";
}

// 32-bit FNV-1a over len bytes. The result is compared with MaterialProperty's name_hash, so it
// must stay the same function that fills that field.
static u32 fnv1a32(const char* s, u32 len) {
  u32 h = 0x811C9DC5u;
  for (u32 i = 0; i < len; i++) h = (h ^ (u8)s[i]) * 0x01000193u;
  return h;
}

// A cooked material's fields read here (the asset system's layout): the base shader's path at 56
// and the property values at 180 (36-byte MaterialPropertyBlob records, packed to 4 bytes).
static const char* material_blob_path(const MaterialBlobAsset* blob) {
  return blob_string_get((const StringBlob*)((const u8*)blob + 56));
}

// Holds in both directions, but only for equal component counts: VEC3 with COLOR3 passes, VEC3
// with COLOR4 does not and is logged as a mismatch.
static bool vector_pair(u32 a, u32 b) {
  return (a == MAT_PROP_VEC3 && b == MAT_PROP_COLOR3) || (a == MAT_PROP_COLOR3 && b == MAT_PROP_VEC3) ||
         (a == MAT_PROP_VEC4 && b == MAT_PROP_COLOR4) || (a == MAT_PROP_COLOR4 && b == MAT_PROP_VEC4);
}

bool renderer_material_apply_asset_properties(RendererState* r, u64 material, AssetSystem* assets, const MaterialBlobAsset* blob) {
  bool result = true;
  const char* path = material_blob_path(blob);
  u32 count = 0;
  const u8* props = (const u8*)blob_ptr_get((const BlobPtr*)((const u8*)blob + 180), "MaterialPropertyBlob", 36, &count);
  for (u32 i = 0; props && i < count; i++) {
    // A record is the 8-byte name, the type at 8 and 24 bytes of value from 12, which makes the
    // 36.
    const u8* e = props + 36ull * i;
    const StringBlob* name_field = (const StringBlob*)e;
    const char* name = blob_string_get(name_field);
    u32 type;
    memcpy(&type, e + 8, 4);
    const u8* value = e + 12;
    // 1. The declared type; colour and vector types of one size are interchangeable.
    const RendererMaterial* data = nullptr;
    const MaterialProperty* prop = nullptr;
    if (renderer_material_entry(r, material) && material_find_property(r, material, name, &data, &prop) && prop->type != type) {
      if (vector_pair(prop->type, type)) {
        // Writing goes through the private copy so that other materials sharing the data keep
        // their type. prop may still point into the shared data, so the property is found again in
        // w by its hash.
        RendererMaterial* w = renderer_material_data_for_write(r, material);
        u32 hash = fnv1a32(name, name_field->len);
        for (u32 p = 0; w && p < w->mat.property_count; p++)
          if (w->mat.properties[p].name_hash == hash) w->mat.properties[p].type = type;
      } else {
        LOG_ERROR(RCH, "material '%': property '%' declared % by the shader but the material asset sets it as % — value ignored", path,
                  name, property_type_name(prop->type), property_type_name(type));
        continue;
      }
    }
    f32 f[4];
    // Sixteen bytes are read whatever the type is; they lie inside the 24-byte value, and each
    // case uses just the components its type has.
    memcpy(f, value, 16);
    switch (type) {
      case MAT_PROP_FLOAT: material_set_float(r, material, name, f[0]); break;
      case MAT_PROP_VEC2: material_set_vec2(r, material, name, f[0], f[1]); break;
      case MAT_PROP_VEC3: material_set_vec3(r, material, name, f); break;
      case MAT_PROP_VEC4: material_set_vec4(r, material, name, f); break;
      case MAT_PROP_COLOR3: material_set_color3(r, material, name, ColorF32{f[0], f[1], f[2], 1.0f}); break;
      case MAT_PROP_COLOR4: material_set_color(r, material, name, ColorF32{f[0], f[1], f[2], f[3]}); break;
      case MAT_PROP_UINT: {
        u32 u;
        // An integer is taken from the raw bytes, as going through f would treat its bits as a
        // float.
        memcpy(&u, value, 4);
        material_set_uint(r, material, name, u);
        break;
      }
      case MAT_PROP_TEXTURE: {
        // The reference sits at a 4-byte boundary inside the packed record: read it field by field.
        const StringBlob* ref_path = (const StringBlob*)value;
        u64 handle;
        u32 typehash;
        memcpy(&handle, value + offsetof(BlobAssetRef, handle), 8);
        memcpy(&typehash, value + offsetof(BlobAssetRef, typehash), 4);
        // An empty reference is not a failure: the property keeps its present texture and the
        // material does not wait for it.
        if (!assets || (!handle && !ref_path->len)) break;
        if (!handle) handle = asset_get_handle_by_path(assets, blob_string_get(ref_path));
        if (!handle || !asset_is_ready(assets, handle)) {
          // The break leaves only the switch, so the remaining properties are still applied in
          // this pass; the false result makes the material wait.
          result = false;
          break;
        }
        // A reference of another type (content from a mod or a peer) is logged and skipped.
        if (typehash != reflect_typehash("TextureBlobAsset")) {
          const TypeInfo* found = type_table_find(typehash);
          LOG_ERROR("lib", "BlobAssetRef type mismatch. Expected %, Got %", "TextureBlobAsset", found ? found->name : "unknown type");
          break;
        }
        GpuTexture tex = renderer_texture_from_asset(r, assets, handle);
        if (tex) material_set_texture(r, material, name, tex);
        break;
      }
      // Matrices, render targets and unknown types end here. The result stays true, since trying
      // again would not help.
      default:
        LOG_ERROR(RCH, "material '%': property '%' has type % which cannot be applied from an asset — value dropped", path, name,
                  property_type_name(type));
        break;
    }
  }
  // A material waiting for textures is tried again by the next refresh.
  RendererContentState* c = renderer_content(r);
  // A material is added only when this search misses, so it stands in the waiting list at most
  // once.
  u32 at = NONE;
  for (u32 i = 0; i < c->texture_wait_count; i++)
    if (c->texture_waits[i] == material) at = i;
  // Only a change of state touches the list: a first failure adds the material, a success after
  // failures removes it by moving the last entry into its place.
  if (!result && at == NONE) {
    if (c->texture_wait_count == c->texture_wait_capacity) {
      u32 cap = c->texture_wait_capacity ? c->texture_wait_capacity * 2 : 8;
      c->texture_waits = (u64*)r->allocator.realloc(r->allocator.ctx, c->texture_waits, 8ull * cap, 0);
      c->texture_wait_capacity = cap;
    }
    c->texture_waits[c->texture_wait_count++] = material;
  } else if (result && at != NONE) {
    c->texture_waits[at] = c->texture_waits[--c->texture_wait_count];
  }
  return result;
}

void renderer_material_follow_asset(RendererState* r, u64 material, u64 asset, u32 revision) {
  MaterialHandleRecord* e = renderer_material_entry(r, material);
  if (!e) return;
  e->asset = asset;
  e->asset_revision = revision;
  // A handle with nothing in its upper 32 bits counts as no asset: 0x0000000500000002 gives 5 and
  // is followed, while 0x2 gives 0 and takes the material off the list.
  if (!(asset >> 32)) {
    renderer_material_asset_list_remove(r, e);
    return;
  }
  // A material already listed has just had its asset and revision replaced above; a second entry
  // would make the refresh visit it twice.
  if (e->asset_list_index != NONE || e->no_asset_list) return;
  RendererMaterialTables* t = &r->materials;
  if (t->asset_list_count == t->asset_list_capacity) {
    u32 cap = t->asset_list_capacity ? t->asset_list_capacity * 2 : 8;
    t->asset_list = (u64*)r->allocator.realloc(r->allocator.ctx, t->asset_list, 8ull * cap, 0);
    t->asset_list_capacity = cap;
  }
  // The record remembers its slot, so this must be set before the count grows.
  e->asset_list_index = t->asset_list_count;
  t->asset_list[t->asset_list_count++] = material;
}

void renderer_refresh_material_textures(RendererState* r, AssetSystem* assets) {
  if (!assets || !r->materials.ready) return;
  RendererMaterialTables* t = &r->materials;
  for (u32 i = 0; i < t->asset_list_count; i++) {
    u64 material = t->asset_list[i];
    MaterialHandleRecord* e = renderer_material_entry(r, material);
    if (!e) continue;
    u32 revision = asset_get_revision(assets, e->asset);
    bool waiting = false;
    for (u32 k = 0; k < renderer_content(r)->texture_wait_count; k++) waiting |= renderer_content(r)->texture_waits[k] == material;
    // A waiting material is applied again even at an unchanged revision, because its textures can
    // become ready without the material asset changing.
    if (revision == e->asset_revision && !waiting) continue;
    const MaterialBlobAsset* blob = (const MaterialBlobAsset*)asset_get_data(assets, e->asset);
    // With no data, or a texture still not ready, the old revision stays in the record and a later
    // refresh tries again.
    if (blob && renderer_material_apply_asset_properties(r, material, assets, blob)) {
      // The setters have run since e was fetched, so the record is looked up afresh. It gets the
      // revision read before applying, so a later change still shows as a difference.
      e = renderer_material_entry(r, material);
      if (e) e->asset_revision = revision;
    }
  }
}
