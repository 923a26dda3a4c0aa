// Data files beside cooked blobs: the pixels of textures, the samples of audio clips, the cube
// maps of HDR environments, the faces of probe captures and the payloads of splat scenes. Each
// callback names at most one raw dependency; textures and audio clips look on disk for the file
// the load will open.
#include <string.h>

#include "engine/assets/asset_callbacks.h"
#include "engine/assets/asset_load.h"
#include "lib/base/base_format.h"
#include "lib/base/base_string.h"
#include "os/core/os_log.h"
#include "os/system/os_files.h"

static AssetDependencyList* one_entry(AssetDependencyList* out, const char* path, u32 compressed, Allocator* scratch) {
  out->items = (AssetDependency*)scratch->alloc(scratch->ctx, sizeof(AssetDependency), 16, 1);
  out->items[0].path = path;
  out->items[0].raw = 1;
  out->items[0].compressed = compressed;
  out->count = 1;
  return out;
}

static AssetDependencyList* empty(AssetDependencyList* out) {
  out->items = nullptr;
  out->count = 0;
  return out;
}

// The reference after the header and its path text.
static const char* first_ref_path(const void* blob) { return blob_string_get(&((const BlobAssetRef*)((const u8*)blob + 56))->path); }

// Whether the load of raw dependency c finds a file. A compressed file is always opened as
// "cooked/<c>.zst" (a dependency under "assets/" maps to that name too); a plain one as
// "cooked<c>" or else "assets<c>".
static bool candidate_exists(const char* c, u32 compressed, Allocator* scratch) {
  if (compressed) return os_file_exists(string_formatf(scratch, "cooked%%", c, ASSET_ZSTD_SUFFIX).value);
  return os_file_exists(string_formatf(scratch, "cooked%", c).value) ||
         os_file_exists(string_formatf(scratch, "assets%", c).value);
}

AssetDependencyList* asset_loader_texture(AssetDependencyList* out, const void* blob, u32 size, u32 remote,
                                          Allocator* scratch) {
  if (size < sizeof(TextureBlobAsset)) return empty(out);
  const TextureBlobAsset* t = (const TextureBlobAsset*)blob;
  const char* p = first_ref_path(blob);
  u32 f = t->format;
  const char* block = f == TEX_FORMAT_RGBA8 ? "rgba8" : texture_compression_name(gpu_get_preferred_bc_format(f));
  if (remote || f == TEX_FORMAT_RGBA8) {
    const char* path = f == TEX_FORMAT_RAW_R16 ? string_formatf(scratch, "%.r16", p).value
                                                : string_formatf(scratch, "%_%.ktx", p, block).value;
    return one_entry(out, path, 1, scratch);
  }
  if (f == TEX_FORMAT_RAW_R16) {
    static const char* const k_heights[] = {".r16", ".raw"};
    for (const char* ext : k_heights) {
      const char* c = string_formatf(scratch, "%%", p, ext).value;
      if (candidate_exists(c, 1, scratch)) return one_entry(out, c, 1, scratch);
    }
  } else {
    const char* ktx = string_formatf(scratch, "%_%.ktx", p, block).value;
    if (candidate_exists(ktx, 1, scratch)) return one_entry(out, ktx, 1, scratch);
    // Image files are read as they are.
    static const char* const k_images[] = {".png", ".jpg", ".jpeg", ".webp"};
    for (const char* ext : k_images) {
      const char* c = string_formatf(scratch, "%%", p, ext).value;
      if (candidate_exists(c, 0, scratch)) return one_entry(out, c, 0, scratch);
    }
  }
  LOG_WARN(ASSET_LOG, "texture dep: no image found for %", p);
  return empty(out);
}

AssetDependencyList* asset_loader_audio_clip(AssetDependencyList* out, const void* blob, u32 size, u32 remote,
                                             Allocator* scratch) {
  if (size < sizeof(AudioClipBlobAsset)) return empty(out);
  const AudioClipBlobAsset* a = (const AudioClipBlobAsset*)blob;
  const char* p = first_ref_path(blob);
  // Only WAV and QOA are decoded: an OGG clip looks for its WAV.
  bool qoa = a->file_format == AUDIO_FORMAT_QOA;
  u32 compressed = qoa ? 0 : 1;
  const char* c = string_formatf(scratch, "%%", p, qoa ? ".qoa" : ".wav").value;
  if (remote || candidate_exists(c, compressed, scratch)) return one_entry(out, c, compressed, scratch);
  LOG_WARN(ASSET_LOG, "audio clip dep: no audio file found for %", p);
  return empty(out);
}

AssetDependencyList* asset_deps_hdr_environment(AssetDependencyList* out, const void* blob, u32 size, u32,
                                                Allocator* scratch) {
  if (size < sizeof(HdrEnvironmentBlobAsset)) return empty(out);
  const char* p = first_ref_path(blob);
  if (!*p) return empty(out);
  const char* name = texture_compression_name(gpu_get_preferred_hdr_format());
  return one_entry(out, string_formatf(scratch, "%_%.ktx", p, name).value, 0, scratch);
}

AssetDependencyList* asset_deps_reflection_probe(AssetDependencyList* out, const void* blob, u32 size, u32,
                                                 Allocator* scratch) {
  if (size < sizeof(ReflectionProbeCaptureBlobAsset)) return empty(out);
  const char* p = first_ref_path(blob);
  if (!*p) return empty(out);
  return one_entry(out, string_formatf(scratch, "%.ktx", p).value, 1, scratch);
}

AssetDependencyList* asset_deps_splat_scene(AssetDependencyList* out, const void* blob, u32 size, u32,
                                            Allocator* scratch) {
  if (size < sizeof(SplatSceneBlobAsset)) return empty(out);
  return one_entry(out, string_formatf(scratch, "%.splatbin", first_ref_path(blob)).value, 0, scratch);
}
