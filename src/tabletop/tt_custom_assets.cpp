// The custom asset store: blobs held once under the SHA-256 of their bytes, found by their hash,
// their 60-digit key or the FNV-1a hash of either, and brought back from saves/assets.
#include "tabletop/tabletop.h"

#include "engine/gpu/gpu.h"
#include "engine/rendering/rendering.h"
#include "lib/base/base_format.h"
#include "lib/image/image.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/system/os_files.h"

#include <string.h>

namespace {

constexpr const char* kChannel = "tabletop";

void set_text(char* out, u32* len, u32 cap, const char* text) {
  *len = tt_text_set(out, cap, text ? text : "");
}

}  // namespace

// The 64-bit FNV-1a over the bytes up to the terminator; text must not be null. A result of 0
// becomes 1 because tt_asset_store_find_hash takes 0 to mean no hash.
u64 tt_asset_name_hash(const char* text) {
  u64 h = 0xcbf29ce484222325ull;
  for (const u8* p = (const u8*)text; *p; ++p) {
    h ^= *p;
    h *= 0x100000001b3ull;
  }
  return h ? h : 1;
}

// Size and darkness are filled in even without a renderer, although the result is then false. A
// caller that only needs those two can ignore the result, as tt_asset_store_add_digest does.
bool tt_custom_image_decode(TtAssetEntry* entry, RendererState* renderer) {
  ImageInfo info = {};
  u8* pixels = image_decode(entry->data, entry->size, nullptr, &info);
  if (!pixels) {
    LOG_WARN(kChannel, "custom asset: image decode failed for '%': %", entry->label.value,
             info.error ? info.error : "unknown");
    return false;
  }
  const u32 w = info.width, h = info.height;
  // Brightness over a grid of about 24 x 24 samples.
  const u32 sx = w / 24 > 1 ? w / 24 : 1, sy = h / 24 > 1 ? h / 24 : 1;
  u64 sum = 0, count = 0;
  for (u32 y = 0; y < h; y += sy)
    for (u32 x = 0; x < w; x += sx) {
      const u8* p = pixels + ((u64)y * w + x) * 4;
      // The weights add up to 256, so each sample is its luma times 256 and no division is needed.
      sum += 54u * p[0] + 183u * p[1] + 19u * p[2];
      count++;
    }
  // 35840 is 140 x 256, compared with the sum instead of a mean. An even grey of 100 gives 25600 a
  // sample and counts as dark; a picture without samples does not.
  entry->dark = sum < count * 35840 ? 1 : 0;
  GpuTexture texture = 0;
  if (renderer) {
    GpuTextureDesc d = {};
    d.data = pixels;
    d.data_size = (u32)((u64)w * h * 4);
    d.data_type = 1;
    d.width = w;
    d.height = h;
    d.srgb = 1;
    texture = gpu_make_texture(&d);
  }
  entry->texture = texture;
  entry->width = w;
  entry->height = h;
  // Only the upper 32 bits of the handle decide whether there is a texture.
  entry->has_texture = (texture >> 32) != 0;
  // Freed only after the texture is made, since the description points into these pixels.
  image_free(pixels, &info);
  // Past this point the renderer is not null, because the texture stays 0 without one.
  if (!entry->has_texture) return false;
  const ColorF32 white = {1, 1, 1, 1};
  u64* materials[2] = {&entry->material, &entry->mat_material};
  const f32 smoothness[2] = {0.28f, 0.14f};
  for (u32 i = 0; i < 2; ++i) {
    // Materials are cloned only once. Decoding the same entry again keeps their handles and just
    // changes the albedo, so whatever refers to them shows the new picture.
    if (!*materials[i]) {
      *materials[i] = renderer_clone_material(renderer, renderer_default_material(renderer));
      if (!*materials[i]) continue;
      material_set_color(renderer, *materials[i], "color", white);
      material_set_float(renderer, *materials[i], "smoothness", smoothness[i]);
    }
    material_set_texture(renderer, *materials[i], "albedo", texture);
  }
  return true;
}

i32 tt_asset_store_add(TtAssetStore* store, u32 kind, const char* label, const char* path, const void* data,
                       u32 size) {
  return tt_asset_store_add_digest(store, kind, label, path, data, size, nullptr);
}

// The picture goes through PNG so that it is stored, hashed and found like any blob read from a
// file. The same pixels encoded to the same bytes therefore share one entry.
i32 tt_asset_store_add_rgba(TtAssetStore* store, RendererState* renderer, const char* label, const u8* pixels, u32 width,
                            u32 height) {
  if (!store || !pixels || !width || !height) return -1;
  Arena* temp = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, temp);
  Allocator alloc;
  arena_allocator(&alloc, temp);
  i32 index = -1;
  u64 bound = image_png_encode_bound(width, height);
  // The bound must fit in 32 bits, because the store keeps sizes as u32.
  u8* png = bound && bound < 0xFFFFFFFFull ? (u8*)arena_alloc(temp, bound, 16, 0) : nullptr;
  u64 len = png ? image_png_encode(pixels, width, height, width * 4, 2, png, bound, &alloc) : 0;
  if (!len) {
    LOG_WARN(kChannel, "custom asset store: the picture '%' (%x%) could not be written as a PNG", label ? label : "",
             width, height);
  } else {
    RendererState* kept = store->renderer;
    // The given renderer is lent to the store for this one add and the store's own is put back
    // afterwards, so later images do not use it.
    if (renderer) store->renderer = renderer;
    index = tt_asset_store_add(store, TT_ASSET_KIND_IMAGE, label, nullptr, png, (u32)len);
    store->renderer = kept;
  }
  // The PNG can go now, since the store made its own copy of the bytes.
  temp_scope_end(&scope);
  return index;
}

// All adds end up here. A given digest is used as it is, so it must belong to exactly these bytes
// or the blob is filed under a wrong name.
i32 tt_asset_store_add_digest(TtAssetStore* store, u32 kind, const char* label, const char* path, const void* data,
                              u32 size, const TtSha256Digest* given) {
  if (!store || !data || !size) return -1;
  TtSha256Digest digest = given ? *given : tt_sha256(data, size);
  for (u32 i = 0; i < store->count; ++i) {
    TtAssetEntry* e = &store->entries[i];
    // Equal content is recognised by the 60-digit key. The first entry keeps its kind and label,
    // so adding the same bytes under another kind returns the earlier one unchanged.
    if (e->key.len == 60 && memcmp(e->key.value, digest.text, 60) == 0) {
      if (path && path[0] && !e->path.len) set_text(e->path.value, &e->path.len, 256, path);
      return (i32)i;
    }
  }
  // Besides the blob itself, 64 KiB must remain free in the arena. The sum is done in 64 bits so
  // that a large size cannot wrap.
  if (store->count >= TT_ASSET_MAX || !store->arena || arena_available(store->arena) < (u64)size + 65536) {
    LOG_WARN(kChannel, "custom asset store full (% blobs)", (u32)TT_ASSET_MAX);
    return -1;
  }
  // The store owns this copy, so the caller may free its bytes at once.
  u8* copy = (u8*)arena_alloc(store->arena, size, 16, 0);
  memcpy(copy, data, size);
  u32 index = store->count++;
  TtAssetEntry* e = &store->entries[index];
  memset(e, 0, sizeof(*e));
  set_text(e->hash.value, &e->hash.len, 128, digest.text);
  memcpy(e->key.value, digest.text, 60);
  e->key.value[60] = 0;
  e->key.len = 60;
  e->kind = kind;
  set_text(e->label.value, &e->label.len, 64, label ? label : "asset");
  if (path && path[0]) set_text(e->path.value, &e->path.len, 256, path);
  e->data = copy;
  e->size = size;
  // The result is ignored: a blob that fails to decode stays stored, without a texture, and keeps
  // its index.
  if (kind == TT_ASSET_KIND_IMAGE) tt_custom_image_decode(e, store->renderer);
  return (i32)index;
}

i32 tt_asset_store_find(const TtAssetStore* store, const char* name) {
  if (!store || !name || !name[0]) return -1;
  for (u32 i = 0; i < store->count; ++i)
    if (strcmp(store->entries[i].key.value, name) == 0 || strcmp(store->entries[i].hash.value, name) == 0)
      return (i32)i;
  return -1;
}

// The whole store is searched by key before any hash is tried, so a key match wins even over an
// earlier entry whose hash matches.
i32 tt_asset_store_find_hash(const TtAssetStore* store, u64 h) {
  if (!store || !h) return -1;
  for (u32 i = 0; i < store->count; ++i)
    if (store->entries[i].key.len && tt_asset_name_hash(store->entries[i].key.value) == h) return (i32)i;
  for (u32 i = 0; i < store->count; ++i)
    if (store->entries[i].hash.len && tt_asset_name_hash(store->entries[i].hash.value) == h) return (i32)i;
  return -1;
}

i32 tt_asset_store_load(TtAssetStore* store, const char* saves_dir, const char* name, const char* label) {
  if (!store || !name) return -1;
  u32 n = (u32)strlen(name);
  if (n != 60 && n != 64) return -1;
  // Only hex digits pass, so the name contains no slash or dot when it goes into the path.
  for (u32 i = 0; i < n; ++i)
    if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f'))) return -1;
  // The store holds one blob per key. A 64-digit name that shares the key of a stored blob but
  // differs in its last four digits gives -1, without reading the file.
  for (u32 i = 0; i < store->count; ++i)
    if (strncmp(store->entries[i].key.value, name, 60) == 0)
      return strncmp(store->entries[i].hash.value, name, n) == 0 ? (i32)i : -1;
  char path[1024];
  format_textf(path, sizeof(path), "%/assets/%", saves_dir, name);
  u64 size = os_file_size(path);
  // Nothing is read for a size of 0 or above 80 MiB (0x5000000 bytes).
  if (!size || size > 0x5000000ull) return -1;
  Arena* temp = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, temp);
  Allocator alloc;
  arena_allocator(&alloc, temp);
  ByteBuffer file = os_read_file(path, &alloc);
  i32 index = -1;
  if (file.ok && file.size) {
    TtSha256Digest d = tt_sha256(file.data, file.size);
    // The content must hash to all n digits of the name. The blob is added as kind 0, an image,
    // whatever it was before.
    if (strncmp(d.text, name, n) == 0) index = tt_asset_store_add(store, 0, label, nullptr, file.data, file.size);
  }
  temp_scope_end(&scope);
  return index;
}

namespace {

// The caller must make sure that n characters can be read; there is no check for the end of the
// text.
bool is_hex_name(const char* text, u32 n) {
  for (u32 i = 0; i < n; ++i)
    if (!((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f'))) return false;
  return true;
}

}  // namespace

// The text needs no terminator, as every read is limited by length. The cost is one scan of the
// text for each stored image.
u32 tt_asset_store_save_named(const TtAssetStore* store, const char* text, u32 length, const char* saves_dir) {
  if (!store || !text || !length || !saves_dir || !saves_dir[0]) return 0;
  u32 written = 0;
  bool made = false;
  for (u32 i = 0; i < store->count; ++i) {
    const TtAssetEntry* e = &store->entries[i];
    if (e->kind != TT_ASSET_KIND_IMAGE || !e->data || !e->size || e->hash.len != 64 || e->key.len != 60) continue;
    // Named when the document holds the key as a quoted string (the hash begins with it).
    bool named = false;
    // Each quote is tried as the start of a name. At least 62 bytes must remain: the quote, 60
    // digits and the character after them, which is a closing quote for a key or a further digit
    // for a hash.
    for (const char* p = text; !named && (p = (const char*)memchr(p, '"', (size_t)(text + length - p))) != nullptr; ++p)
      named = (u32)(text + length - p) > 61 && memcmp(p + 1, e->key.value, 60) == 0 && (p[61] == '"' || is_hex_name(p + 61, 1));
    if (!named) continue;
    char path[1024];
    format_textf(path, sizeof(path), "%/assets/%", saves_dir, e->hash.value);
    // A file of the same size counts as already kept; with any other size it is written again.
    if (os_file_size(path) == e->size) continue;
    // The folder is made at most once, and only when there is something to write.
    if (!made) {
      char folder[1024];
      format_textf(folder, sizeof(folder), "%/assets", saves_dir);
      os_make_dir_all(folder);
      made = true;
    }
    if (os_write_file_atomic(path, e->data, e->size, 0) == OS_ATOMIC_WRITTEN) written++;
    else LOG_WARN(kChannel, "custom asset: could not keep '%' as %", e->label.value, path);
  }
  return written;
}

// The document is scanned once from quote to quote, and every name found goes through
// tt_asset_store_load, which checks the content. The scan ends early when the store is full.
u32 tt_asset_store_load_named(TtAssetStore* store, const char* text, const char* saves_dir) {
  if (!store || !text || !saves_dir || !saves_dir[0]) return 0;
  Arena* temp = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, temp);
  Allocator alloc;
  arena_allocator(&alloc, temp);
  PathList files = {};
  bool listed = false;
  u32 added = 0;
  const size_t length = strlen(text);
  for (const char* p = text; store->count < TT_ASSET_MAX && (p = (const char*)memchr(p, '"', (size_t)(text + length - p))) != nullptr; ++p) {
    // A quoted name of 60 or 64 lower-case hex digits.
    const u32 left = (u32)(text + length - p - 1);
    u32 n = 0;
    // left counts the bytes after the quote, so left > 64 proves that p[65] exists before it is
    // read.
    if (left > 64 && p[65] == '"' && is_hex_name(p + 1, 64)) n = 64;
    else if (left > 60 && p[61] == '"' && is_hex_name(p + 1, 60)) n = 60;
    if (!n) continue;
    char name[65];
    memcpy(name, p + 1, n);
    name[n] = 0;
    // Moves to the closing quote, which the loop's ++p then passes, so that it is not taken for
    // the start of another name.
    p += n + 1;
    // This also makes a name that occurs several times load once, as the first load puts it in the
    // store.
    if (tt_asset_store_find(store, name) >= 0) continue;
    // A key names the file of the hash it begins with.
    if (n == 60) {
      // The folder is listed at the first key that needs it, and the list serves all later ones.
      if (!listed) {
        char folder[1024];
        format_textf(folder, sizeof(folder), "%/assets", saves_dir);
        files = os_list_files(folder, nullptr, &alloc);
        listed = true;
      }
      bool found = false;
      for (u32 f = 0; f < files.count && !found; ++f) {
        const char* base = files.items[f];
        for (const char* c = base; *c; ++c)
          if (*c == '/') base = c + 1;
        if (strlen(base) == 64 && is_hex_name(base, 64) && memcmp(base, name, 60) == 0) {
          // Copies 65 bytes, the terminator included, so the key becomes the full 64-digit file
          // name.
          memcpy(name, base, 65);
          found = true;
        }
      }
      if (!found) continue;
    }
    if (tt_asset_store_load(store, saves_dir, name, "saved_asset") >= 0) added++;
  }
  // The folder listing lives in this scope, so the scope can end only after the loop.
  temp_scope_end(&scope);
  if (added) LOG_INFO(kChannel, "custom asset: brought back % saved blobs from %/assets", added, saves_dir);
  return added;
}
