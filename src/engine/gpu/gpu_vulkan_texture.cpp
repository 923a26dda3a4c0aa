// Textures and their uploads: the format tables (device formats keep their DXGI numbers and are
// translated to VkFormat in one table), footprints at a 256-byte row pitch and 512-byte
// subresource offsets, uploads through staging on the copy list (UNDEFINED -> TRANSFER_DST
// before the copies; the landing promotion TRANSFER_DST -> SHADER_READ_ONLY goes on a frame
// list), the texture constructors, storage textures, destruction, copies and region updates.
#include <string.h>

#include "engine/commands/commands_registry.h"
#include "engine/gpu/gpu_internal.h"
#include "lib/base/base_string.h"
#include "lib/image/image.h"
#include "lib/ktx/ktx.h"
#include "os/core/os_core.h"
#include "os/core/os_log.h"

// ---------------------------------------------------------------------------------------------
// Formats

struct GpuFormatRow {
  // The key that gpu_format_row searches for; no two rows share one, so row order does not matter.
  u32 dxgi;
  VkFormat vk;
  // For block formats this is the size of a whole 4x4 block, so a row of BC1 texels 16 wide takes
  // 4 blocks of 8 bytes, 32 in all.
  u32 bytes;  // per texel, or per 4x4 block
  u32 block;  // 1, or 4 for block-compressed formats
};

// The one place that ties a device format number to its Vulkan format and its sizes. A format
// without a row can't be uploaded: gpu_vk_format answers VK_FORMAT_UNDEFINED for it and texture
// creation stops there. Two keys lead to D32_SFLOAT, so the table can't be read backwards from
// VkFormat to a single number.
static const GpuFormatRow g_gpu_formats[] = {
    {GPU_DXGI_R32G32B32A32_FLOAT, VK_FORMAT_R32G32B32A32_SFLOAT, 16, 1},
    {GPU_DXGI_R16G16B16A16_FLOAT, VK_FORMAT_R16G16B16A16_SFLOAT, 8, 1},
    {GPU_DXGI_R16G16B16A16_UNORM, VK_FORMAT_R16G16B16A16_UNORM, 8, 1},
    {GPU_DXGI_R32G32_FLOAT, VK_FORMAT_R32G32_SFLOAT, 8, 1},
    {GPU_DXGI_R10G10B10A2_UNORM, VK_FORMAT_A2B10G10R10_UNORM_PACK32, 4, 1},
    {GPU_DXGI_R11G11B10_FLOAT, VK_FORMAT_B10G11R11_UFLOAT_PACK32, 4, 1},
    {GPU_DXGI_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM, 4, 1},
    {GPU_DXGI_R8G8B8A8_UNORM_SRGB, VK_FORMAT_R8G8B8A8_SRGB, 4, 1},
    {GPU_DXGI_R16G16_FLOAT, VK_FORMAT_R16G16_SFLOAT, 4, 1},
    {GPU_DXGI_R32_TYPELESS, VK_FORMAT_D32_SFLOAT, 4, 1},  // typeless depth: a depth image
    {GPU_DXGI_D32_FLOAT, VK_FORMAT_D32_SFLOAT, 4, 1},
    {GPU_DXGI_R32_FLOAT, VK_FORMAT_R32_SFLOAT, 4, 1},
    {GPU_DXGI_R32_UINT, VK_FORMAT_R32_UINT, 4, 1},
    {GPU_DXGI_R8G8_UNORM, VK_FORMAT_R8G8_UNORM, 2, 1},
    {GPU_DXGI_R16_FLOAT, VK_FORMAT_R16_SFLOAT, 2, 1},
    {GPU_DXGI_R16_UNORM, VK_FORMAT_R16_UNORM, 2, 1},
    {GPU_DXGI_R16_UINT, VK_FORMAT_R16_UINT, 2, 1},
    {GPU_DXGI_R8_UNORM, VK_FORMAT_R8_UNORM, 1, 1},
    {GPU_DXGI_R9G9B9E5_SHAREDEXP, VK_FORMAT_E5B9G9R9_UFLOAT_PACK32, 4, 1},
    {GPU_DXGI_BC1_UNORM, VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 8, 4},
    {GPU_DXGI_BC1_UNORM_SRGB, VK_FORMAT_BC1_RGBA_SRGB_BLOCK, 8, 4},
    {GPU_DXGI_BC2_UNORM, VK_FORMAT_BC2_UNORM_BLOCK, 16, 4},
    {GPU_DXGI_BC2_UNORM_SRGB, VK_FORMAT_BC2_SRGB_BLOCK, 16, 4},
    {GPU_DXGI_BC3_UNORM, VK_FORMAT_BC3_UNORM_BLOCK, 16, 4},
    {GPU_DXGI_BC3_UNORM_SRGB, VK_FORMAT_BC3_SRGB_BLOCK, 16, 4},
    {GPU_DXGI_BC5_UNORM, VK_FORMAT_BC5_UNORM_BLOCK, 16, 4},
    {GPU_DXGI_BC5_SNORM, VK_FORMAT_BC5_SNORM_BLOCK, 16, 4},
    {GPU_DXGI_BC6H_UF16, VK_FORMAT_BC6H_UFLOAT_BLOCK, 16, 4},
    {GPU_DXGI_BC7_UNORM, VK_FORMAT_BC7_UNORM_BLOCK, 16, 4},
    {GPU_DXGI_BC7_UNORM_SRGB, VK_FORMAT_BC7_SRGB_BLOCK, 16, 4},
};

// Linear search over the table; null for a number it does not hold, which each caller turns into
// its own fallback.
static const GpuFormatRow* gpu_format_row(u32 dxgi) {
  for (const GpuFormatRow& r : g_gpu_formats)
    if (r.dxgi == dxgi) return &r;
  return nullptr;
}

VkFormat gpu_vk_format(u32 dxgi) {
  const GpuFormatRow* r = gpu_format_row(dxgi);
  return r ? r->vk : VK_FORMAT_UNDEFINED;
}

// For a block-compressed format the result is the bytes of one 4x4 block, not of a texel, so
// multiplying it by a width is right only for formats whose block is 1.
u32 gpu_vk_format_texel_bytes(u32 dxgi) {
  const GpuFormatRow* r = gpu_format_row(dxgi);
  return r ? r->bytes : 0;
}

// Nonzero only for block-compressed formats, so the result also serves as a test for them: BC1
// gives 8, RGBA8 gives 0.
u32 gpu_vk_format_block_bytes(u32 dxgi) {
  const GpuFormatRow* r = gpu_format_row(dxgi);
  return r && r->block == 4 ? r->bytes : 0;
}

// Indexed by the layer's own format number and giving the device format number. This table and the
// one below must keep the same order, since uploads take the image format from one and the source
// row size from the other.
static const u32 g_gpu_texture_native[GPU_TEXTURE_FORMAT_COUNT] = {28, 29, 10, 34, 54, 24, 41, 2, 16, 61, 57, 56, 11, 42, 26, 49};
// Bytes per texel, not bits: gpu_texture_size and the upload offsets multiply by it directly.
static const u32 g_gpu_texture_bpp[GPU_TEXTURE_FORMAT_COUNT] = {4, 4, 8, 4, 2, 4, 4, 16, 8, 1, 2, 2, 8, 4, 4, 2};

// Format 0 and numbers past the table fall back to RGBA8 UNORM, so this never answers an unknown
// device format.
u32 gpu_texture_format_native(u32 format) {
  return format >= 1 && format < GPU_TEXTURE_FORMAT_COUNT ? g_gpu_texture_native[format] : (u32)GPU_DXGI_R8G8B8A8_UNORM;
}

static u32 gpu_texture_bpp(u32 format) { return format < GPU_TEXTURE_FORMAT_COUNT ? g_gpu_texture_bpp[format] : 0; }

// Maps the GL internal format of a KTX file to a device format. 0 means unsupported, and both KTX
// paths test for it before they look up the format row. Every format returned here has a row in
// g_gpu_formats, which those paths rely on when they use the row without a null check.
u32 gpu_ktx_native_format(u32 gl) {
  switch (gl) {
    case 0x8058: return GPU_DXGI_R8G8B8A8_UNORM;
    case 0x8C43: return GPU_DXGI_R8G8B8A8_UNORM_SRGB;
    case 0x822F: return GPU_DXGI_R16G16_FLOAT;
    case 0x8C3D: return GPU_DXGI_R9G9B9E5_SHAREDEXP;
    case 0x881A: return GPU_DXGI_R16G16B16A16_FLOAT;
    // The RGB and RGBA variants of BC1 share one block layout, so both numbers lead to the same
    // device format, here and in the sRGB pair below.
    case 0x83F0:
    case 0x83F1: return GPU_DXGI_BC1_UNORM;
    case 0x8C4C:
    case 0x8C4D: return GPU_DXGI_BC1_UNORM_SRGB;
    case 0x83F2: return GPU_DXGI_BC2_UNORM;
    case 0x8C4E: return GPU_DXGI_BC2_UNORM_SRGB;
    case 0x83F3: return GPU_DXGI_BC3_UNORM;
    case 0x8C4F: return GPU_DXGI_BC3_UNORM_SRGB;
    case 0x8DBD: return GPU_DXGI_BC5_UNORM;
    case 0x8DBE: return GPU_DXGI_BC5_SNORM;  // signed RG: SNORM, else signed normals come out wrong
    case 0x8E8F: return GPU_DXGI_BC6H_UF16;
    case 0x8E8C: return GPU_DXGI_BC7_UNORM;
    case 0x8E8D: return GPU_DXGI_BC7_UNORM_SRGB;
    default: return 0;
  }
}

// Size of tightly packed source data for a mip chain, without the row and offset padding that
// staging needs. A 4x4 RGBA8 texture with 3 mips takes 64 + 16 + 4 = 84 bytes, and an array of 2
// such layers takes 168. gpu_make_texture_mips demands exactly this size, so the sum must agree
// with the offsets laid out in gpu_vk_texture_upload_begin_desc.
u64 gpu_texture_size(const GpuTextureMipsDesc* desc) {
  u64 bpp = gpu_texture_bpp(desc->format);
  u32 m = desc->mip_count ? desc->mip_count : 1;
  u64 total = 0;
  // Each level halves the size and stops at 1, so a long chain on a narrow texture still counts
  // one texel per side.
  for (u32 i = 0; i < m; i++) {
    u64 w = desc->width >> i ? desc->width >> i : 1;
    u64 h = desc->height >> i ? desc->height >> i : 1;
    u64 level = w * bpp * h;
    // Only a volume loses slices as the mips go down: a 4x4x4 RGBA8 volume with 3 mips takes 256 +
    // 32 + 4 = 292 bytes. Layers of arrays and cubes stay the same for each level and are
    // multiplied in after the loop.
    if (desc->kind == GPU_TEXTURE_3D) level *= desc->depth_or_layers >> i ? desc->depth_or_layers >> i : 1;
    total += level;
  }
  if (desc->kind == GPU_TEXTURE_2D_ARRAY || desc->kind == GPU_TEXTURE_CUBE) total *= desc->depth_or_layers ? desc->depth_or_layers : 1;
  return total;
}

// Rebuilds the float as a half by moving the exponent from bias 127 to bias 15 (a difference of
// 112) and cutting the mantissa from 23 bits to 10. The dropped bits are truncated, not rounded.
// 1.0 has exponent 127, so it becomes 15 << 10 = 0x3C00.
u16 gpu_vk_float_to_half(f32 value) {
  u32 bits;
  memcpy(&bits, &value, 4);
  u32 sign = (bits >> 16) & 0x8000u;
  u32 e = (bits >> 23) & 0xFF;
  // Values below the smallest normal half, 2^-14, become zero with their sign kept; half denormals
  // are not produced.
  if (e <= 112) return (u16)sign;
  // From 65536 up (exponent 143) the half has no finite exponent left, so the result is infinity
  // with the sign. Float infinities and NaNs have exponent 255 and land here too.
  if (e >= 143) return (u16)(sign | 0x7C00u);
  return (u16)(sign | (e - 112) << 10 | (bits & 0x7FFFFF) >> 13);
}

// Lays out each subresource in staging and returns the total bytes needed. `out` must hold mips *
// layers entries, ordered mip first within each layer. Example for BC1 at 10x10 with 2 mips: mip 0
// has 3 rows of 24 bytes at pitch 256 and takes 768 bytes at offset 0; mip 1 (5x5) has 2 rows of
// 16 bytes and starts at 1024, the next multiple of 512; the total is 1536.
u64 gpu_vk_footprints(u32 dxgi, u32 width, u32 height, u32 depth, u32 mips, u32 layers, GpuFootprint* out) {
  const GpuFormatRow* f = gpu_format_row(dxgi);
  u32 bytes = f ? f->bytes : 4, block = f ? f->block : 1;
  u64 pos = 0;
  u32 n = mips * layers;
  for (u32 i = 0; i < n; i++) {
    // With 3 mips, entry 4 is mip 1 of layer 1. gpu_texture_upload_end undoes the same numbering,
    // so the two must change together.
    u32 mip = i % mips;
    u32 w = width >> mip ? width >> mip : 1, h = height >> mip ? height >> mip : 1;
    u32 d = depth >> mip ? depth >> mip : 1;
    GpuFootprint* fp = &out[i];
    fp->width = w;
    fp->height = h;
    fp->depth = d;
    // Partial blocks at the edge count as whole ones, so a 1x1 mip of a block format still has one
    // row of one block.
    fp->row_size = (w + block - 1) / block * bytes;
    fp->rows = (h + block - 1) / block;
    fp->row_pitch = (u32)align_up_pow2(fp->row_size, 256);
    // The offset is aligned before the entry is placed, not after, so the returned total carries
    // no padding behind the last subresource.
    pos = align_up_pow2(pos, 512);
    fp->offset = pos;
    pos += (u64)fp->row_pitch * fp->rows * d;
  }
  return pos;
}

// ---------------------------------------------------------------------------------------------
// Records

bool gpu_texture_capacity_check(const char* caller, u32 n) {
  // Without a device the capacity counts as 0, so a request for one or more textures fails here
  // with the message.
  GpuDevice* d = g_gpu;
  u32 live = d ? d->textures.count : 0, max = d ? d->textures.max_capacity : 0;
  if (max >= live + n) return true;
  LOG_ERROR("gpu", "%: % textures live of %; raise QxAppConfig.max_textures", caller, live, max);
  return false;
}

// Each texture can be sampled, written by uploads and clears, and read as the source of
// gpu_copy_texture. Storage textures add their own bit to these.
static const VkImageUsageFlags GPU_VK_TEXTURE_USAGE =
    VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;

// Turns a partly filled record into a handle: adds the image, its size, its descriptor slot and
// its per-subresource states. The caller must set rec->storage first, since it decides whether a
// slot is taken now. `state` is what the tracker will believe, so commands recorded by the caller
// must bring the image to that state.
static GpuTexture gpu_vk_texture_record_add(GpuTextureRecord* rec, GpuResource* resource, u32 mips, u32 layers, u32 state) {
  GpuDevice* d = g_gpu;
  rec->resource = resource;
  rec->width = resource->width;
  rec->height = resource->height;
  // A cube takes its slot in the cube array. A volume takes none: the slot array holds 2D views
  // only, so programs read volumes through fixed bindings, and a slot would be one fewer for the
  // 2D textures (a software device has few). A storage texture takes its slot when its index is
  // first asked for: most are written and read through fixed bindings only, and would otherwise
  // hold slots no program reads.
  if (resource->view_type == VK_IMAGE_VIEW_TYPE_3D || rec->storage) {
    rec->slot = GPU_INVALID_INDEX;
  } else {
    rec->slot = resource->view_type == VK_IMAGE_VIEW_TYPE_CUBE ? gpu_vk_cube_slot_alloc() : gpu_vk_texture_slot_alloc();
    gpu_vk_texture_slot_write(rec->slot, resource->view, resource);
  }
  gpu_vk_texture_init_states(rec, mips, layers, state, GPU_ACCESS_NONE);
  return handle_array_alloc(&d->textures, rec);
}

// ---------------------------------------------------------------------------------------------
// Uploads

static u64 gpu_vk_pending_copy_value(void) { return g_gpu->copy_fence_value + 1; }

// After copies were recorded on the copy list: the staging and texture wait for the copy value.
static void gpu_vk_upload_queued(GpuTexture texture, GpuResource* dedicated, u64 copy_value) {
  GpuDevice* d = g_gpu;
  // Skipped only when there is neither staging to free nor a live texture to track; otherwise an
  // entry remembers what has to wait for copy_value.
  if (dedicated || gpu_vk_texture(texture)) {
    gpu_vk_throttle_uploads();
    GpuPendingUpload* p = (GpuPendingUpload*)gpu_list_push(&d->pending_uploads, sizeof(GpuPendingUpload));
    if (!p) {
      // No memory for the entry, so nothing could free the staging later. Submit the copies and
      // wait for them here, after which the staging can be destroyed at once.
      gpu_vk_copy_list_submit();
      gpu_vk_wait_timeline(d->copy_fence, copy_value, "copy fence wait deadline exceeded");
      gpu_vk_destroy_resource(dedicated);
      return;
    }
    p->copy_value = copy_value;
    p->staging = dedicated;
    p->texture = texture;
  }
  // A dedicated staging buffer is submitted straight away, while small uploads in the ring are
  // gathered until a quarter of the ring is staged. With a 64 MB ring that means a submit once 16
  // MB have gathered.
  if (dedicated)
    gpu_vk_copy_list_submit();
  else if (d->copy_list.staged >= d->ring_size / 4)
    gpu_vk_copy_list_submit();
}

static void gpu_vk_open_upload_remove(u64 position) {
  GpuList* list = &g_gpu->open_upload_positions;
  u64* items = (u64*)list->items;
  for (u32 i = 0; i < list->count; i++)
    if (items[i] == position) {
      // Swap removal changes the order of the list, so its users must not read the first entry as
      // the oldest. A position that is not in the list is ignored.
      gpu_list_remove_swap(list, i, sizeof(u64));
      return;
    }
}

// What gpu_vk_texture_upload_begin needs to know of a texture, whether it comes from a KTX file, a
// description or raw pixels.
struct GpuVkUploadShape {
  u32 dxgi;
  u32 width, height, depth;  // depth of a volume, else 1
  // Their product is the number of regions and footprints, so neither may be 0; callers turn a
  // missing mip or layer count into 1.
  u32 mips, layers;
  u32 is_array, is_3d;
  const char* name;
  const char* who;  // the message prefix of creation failures
  // Kept last so that the initialisers that leave it out get 0.
  u32 cube;         // six layers seen as a cube
};

// First half of an upload: creates the image, finds staging memory and registers the texture, but
// records no copy. The caller then fills the source fields of the regions or writes to up->staging
// itself, and finishes with gpu_texture_upload_end. The upload object and its regions come from
// `allocator` and remain the caller's to free. A null result with *retry set to 1 means the ring
// was full; other failures leave *retry alone.
static GpuTextureUpload* gpu_vk_texture_upload_begin(const GpuVkUploadShape* s, Allocator* allocator, u32* retry) {
  GpuDevice* d = g_gpu;
  if (!d || d->lost) return nullptr;
  u32 n = s->mips * s->layers;
  GpuFootprint* fp = (GpuFootprint*)allocator_alloc(&d->heap_allocator, sizeof(GpuFootprint) * n);
  u64 total = gpu_vk_footprints(s->dxgi, s->width, s->height, s->depth, s->mips, s->layers, fp);
  // 2. A full ring is not a failure when the caller can come back later.
  if (retry) {
    u64 pos;
    // An upload larger than the whole ring skips this test, since no amount of waiting would make
    // it fit. The test comes before the image is created, so a retry has only the footprints to
    // give back.
    if (total <= d->ring_size && !gpu_vk_upload_ring_reserve(total, &pos)) {
      *retry = 1;
      allocator_free(&d->heap_allocator, fp);
      return nullptr;
    }
  }
  // 3. The texture.
  GpuVkImageDesc id = {s->width, s->height, s->is_3d ? s->depth : 1, s->mips, s->layers, gpu_vk_format(s->dxgi),
                       GPU_VK_TEXTURE_USAGE, 0, s->name};
  id.array = s->is_array;
  id.cube = s->cube;
  id.placeable = 1;
  id.dxgi = s->dxgi;
  VkResult r;
  const char* call;
  // An unknown format gives VK_FORMAT_UNDEFINED, which is 0, and fails here without calling
  // Vulkan.
  GpuResource* res = id.format ? gpu_vk_create_image(&id, &r, &call) : nullptr;
  if (!res) {
    if (s->cube)
      LOG_ERROR("gpu", "%: vkCreateImage failed", s->who);
    else
      LOG_ERROR("gpu", "%: '%' texture creation failed", s->who, s->name);
    allocator_free(&d->heap_allocator, fp);
    return nullptr;
  }
  // 4. The record and its regions.
  GpuTextureUpload* up = (GpuTextureUpload*)allocator->alloc(allocator->ctx, sizeof(GpuTextureUpload), 16, 1);
  up->regions = (GpuUploadRegion*)allocator->alloc(allocator->ctx, sizeof(GpuUploadRegion) * n, 16, 1);
  up->region_count = n;
  // Copies the staging half of each region from its footprint. The source half depends on how the
  // caller's data is packed and is not set here.
  for (u32 i = 0; i < n; i++) {
    GpuUploadRegion* g = &up->regions[i];
    g->staging_offset = fp[i].offset;
    g->staging_slice_bytes = (u64)fp[i].rows * fp[i].row_pitch;
    g->staging_row_pitch = fp[i].row_pitch;
    g->row_size = fp[i].row_size;
    g->rows = fp[i].rows;
    g->depth = fp[i].depth;
  }
  allocator_free(&d->heap_allocator, fp);
  // 5. Staging for the copy list.
  GpuUploadStaging st;
  if (!gpu_vk_upload_staging(total, &st, 0)) {
    gpu_vk_destroy_resource(res);
    return nullptr;
  }
  up->staging = st.cpu;
  // 6-7. Slot, view and record.
  GpuTextureRecord rec = {};
  rec.name = s->name;
  rec.dxgi_format = s->dxgi;
  // The largest value stands for an upload that is open: gpu_texture_is_ready answers 0 until
  // gpu_texture_upload_end stores the real copy value.
  rec.first_use_fence = ~0ull;
  rec.is_array = s->is_array;
  rec.is_3d = s->is_3d;
  rec.upload_open = 1;
  rec.staging_resource = st.resource;
  rec.staging_offset = st.offset;
  rec.staging_cpu = st.cpu;
  rec.staging_ring_position = st.ring_position;
  // Anything not placed in the shared ring has a buffer of its own, which must be freed after the
  // copy. Ring memory is instead kept by listing its position as open.
  rec.staging_dedicated = st.resource != d->upload_ring ? 1 : 0;
  up->texture = gpu_vk_texture_record_add(&rec, res, s->mips, s->layers, GPU_STATE_COMMON);
  // 8. Ring staging is held against reclamation until the end.
  if (!rec.staging_dedicated) {
    u64* at = (u64*)gpu_list_push(&d->open_upload_positions, sizeof(u64));
    *at = st.ring_position;
  }
  return up;
}

// Moves the caller's rows into staging, widening each from its source pitch to the staging pitch.
// It records no GPU work, so gpu_texture_upload_end must still follow. The source fields of all
// regions have to be set before this call.
void gpu_texture_upload_copy(GpuTextureUpload* up, const void* source) {
  if (!up || !source) return;
  const u8* src = (const u8*)source;
  for (u32 i = 0; i < up->region_count; i++) {
    const GpuUploadRegion* g = &up->regions[i];
    // Rows that are contiguous on both sides go in one copy per slice.
    if (g->staging_row_pitch == g->row_size && g->source_row_bytes == g->row_size) {
      for (u32 z = 0; z < g->depth; z++)
        memcpy(up->staging + g->staging_offset + z * g->staging_slice_bytes, src + g->source_offset + z * g->source_slice_bytes,
               (u64)g->rows * g->row_size);
      continue;
    }
    for (u32 z = 0; z < g->depth; z++)
      for (u32 row = 0; row < g->rows; row++)
        memcpy(up->staging + g->staging_offset + z * g->staging_slice_bytes + (u64)row * g->staging_row_pitch,
               src + g->source_offset + z * g->source_slice_bytes + (u64)row * g->source_row_bytes, g->row_size);
  }
}

// Second half of an upload: records the copies from staging to the image and hands staging and
// texture to the pending list. Staging must be completely written before this. It may be called
// once per upload, as the assertion on upload_open checks, and it does not free `up` or its
// regions.
void gpu_texture_upload_end(GpuTextureUpload* up) {
  GpuDevice* d = g_gpu;
  if (!up || !d) return;
  GpuTextureRecord* t = gpu_vk_texture(up->texture);
  QX_ASSERTF(t && t->upload_open, "gpu_texture_upload_end: no open upload for this texture");
  t->upload_open = 0;
  if (!t->staging_dedicated) gpu_vk_open_upload_remove(t->staging_ring_position);
  // Null for ring staging: the ring is shared and must not be destroyed with one upload.
  GpuResource* dedicated = t->staging_dedicated ? t->staging_resource : nullptr;
  VkCommandBuffer cmd = d->lost ? VK_NULL_HANDLE : gpu_vk_copy_list();
  if (!cmd) {
    gpu_vk_destroy_resource(dedicated);
    // There will be no copy to wait for, so the texture counts as ready rather than leaving a
    // caller to poll for ever.
    t->first_use_fence = 0;
    LOG_ERROR("gpu", "gpu_texture_upload_end: no copy list; the texture keeps undefined contents");
    return;
  }
  GpuResource* r = t->resource;
  gpu_vk_transition_whole(cmd, r, GPU_STATE_COMMON, GPU_STATE_COPY_DEST);
  // Not null: a format without a row has already failed in gpu_vk_texture_upload_begin.
  const GpuFormatRow* f = gpu_format_row(t->dxgi_format);
  for (u32 i = 0; i < up->region_count; i++) {
    const GpuUploadRegion* g = &up->regions[i];
    u32 mip = i % t->mip_count;
    VkBufferImageCopy c = {};
    c.bufferOffset = t->staging_offset + g->staging_offset;
    // Vulkan counts the buffer row in texels, not bytes. A 512-byte pitch of RGBA8 is 512 / 4 =
    // 128 texels; a 256-byte pitch of BC1 is 256 / 8 = 32 blocks, or 128 texels.
    c.bufferRowLength = g->staging_row_pitch / f->bytes * f->block;
    // Also in texels, rounded up to whole blocks: a BC mip 10 high has 3 block rows and gives 12.
    // The extent below keeps the true size of 10, which Vulkan accepts where the copy reaches the
    // edge of the mip.
    c.bufferImageHeight = g->rows * f->block;
    // Splits the region number back into mip and layer: with 3 mips, region 4 is mip 1 of layer 1.
    // A volume has one layer and covers its slices through the extent's depth.
    c.imageSubresource = {r->aspect, mip, i / t->mip_count, 1};
    c.imageExtent = {t->width >> mip ? t->width >> mip : 1, t->height >> mip ? t->height >> mip : 1, g->depth};
    vkCmdCopyBufferToImage(cmd, t->staging_resource->buffer, r->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
  }
  // A copied image is left in TRANSFER_DST: that is what COMMON means for it until it lands.
  r->common_layout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  // The value belongs to the copy list being recorded, so it is read before gpu_vk_upload_queued,
  // which may submit that list.
  u64 value = gpu_vk_pending_copy_value();
  t->first_use_fence = value;
  gpu_vk_upload_queued(up->texture, dedicated, value);
}

// Adds the upload to the statistics and then ends it, so it is called in place of
// gpu_texture_upload_end, not before it. Only real row bytes count: a 10x10 BC1 level adds 3 * 24
// = 72 bytes, though it takes 768 in staging.
void gpu_texture_upload_bytes(GpuTextureUpload* up) {
  if (!up || !g_gpu) return;
  u64 bytes = 0;
  for (u32 i = 0; i < up->region_count; i++) bytes += (u64)up->regions[i].rows * up->regions[i].row_size * up->regions[i].depth;
  g_gpu->stats_running.uploaded_bytes += bytes;
  gpu_texture_upload_end(up);
}

// Opens an upload for a KTX file as a plain 2D texture with its mips and points each region at its
// level inside the file. The file must stay readable until gpu_texture_upload_copy has run,
// because only offsets are stored here.
static GpuTextureUpload* gpu_vk_texture_upload_begin_ktx(const void* data, u32 length, Allocator* allocator, u32* retry) {
  GpuDevice* d = g_gpu;
  if (!d) return nullptr;
  KtxInfo info = {};
  if (!ktx_parse(data, length, &info, allocator)) {
    LOG_ERROR("gpu", "Failed to parse KTX file");
    return nullptr;
  }
  u32 dxgi = gpu_ktx_native_format(info.gl_internal_format);
  if (!dxgi) {
    LOG_ERROR("gpu", "Unsupported KTX format: 0x%", fmt_hex(info.gl_internal_format));
    // The level records came from `allocator` through ktx_parse. They are given back one by one
    // only to the device heap; with another allocator they stay in it until its owner reclaims it.
    if (allocator == &d->heap_allocator) allocator_free(allocator, info.levels);
    return nullptr;
  }
  u32 width = info.width ? info.width : 1, height = info.height ? info.height : 1;
  const GpuFormatRow* f = gpu_format_row(dxgi);
  // Each level must hold what its copy reads (a crafted file could say otherwise).
  for (u32 i = 0; i < info.level_count; i++) {
    const KtxLevel* l = &info.levels[i];
    u64 w = width >> i ? width >> i : 1, h = height >> i ? height >> i : 1;
    // BC1 at 10 wide has 3 blocks of 8 bytes, 24 per row; at 10 high there are 3 such rows, so the
    // level must hold 72 bytes.
    u64 row_bytes = f->block == 4 ? (u64)f->bytes * ((w + 3) / 4) : (u64)f->bytes * w;
    u64 needs = row_bytes * ((h + f->block - 1) / f->block);
    if (l->image_size < needs) {
      LOG_ERROR("gpu", "KTX level % holds % bytes, needs %", i, l->image_size, needs);
      if (allocator == &d->heap_allocator) allocator_free(allocator, info.levels);
      return nullptr;
    }
  }
  GpuVkUploadShape s = {dxgi, width, height, 1, info.level_count, 1, 0, 0, "ktx", "gpu_texture_upload_begin"};
  GpuTextureUpload* up = gpu_vk_texture_upload_begin(&s, allocator, retry);
  if (!up) {
    if (allocator == &d->heap_allocator) allocator_free(allocator, info.levels);
    return nullptr;
  }
  for (u32 i = 0; i < info.level_count; i++) {
    const KtxLevel* l = &info.levels[i];
    GpuUploadRegion* g = &up->regions[i];
    u32 w = width >> i ? width >> i : 1;
    // Relative to the start of the file, so gpu_texture_upload_copy must be given the whole file
    // as its source, not the first level.
    g->source_offset = (u64)(l->data - (const u8*)data);
    // Rows are taken without padding. KTX pads rows to 4 bytes, which changes nothing here because
    // each format that gpu_ktx_native_format returns has at least 4 bytes per texel or block. A
    // narrower format would need the padding added.
    g->source_row_bytes = f->block == 4 ? f->bytes * ((w + 3) / 4) : f->bytes * w;
    g->source_slice_bytes = (u64)g->source_row_bytes * g->rows;
  }
  // The layer's own uploads take the level records from the device heap and give them back.
  if (allocator == &d->heap_allocator) allocator_free(allocator, info.levels);
  return up;
}

GpuTextureUpload* gpu_texture_upload_begin(const void* ktx, u32 length, Allocator* allocator) {
  return gpu_vk_texture_upload_begin_ktx(ktx, length, allocator, nullptr);
}

GpuTextureUpload* gpu_texture_upload_begin_ex(const void* ktx, u32 length, Allocator* allocator, u32* retry) {
  // Cleared first, so a null result with *retry still 0 is a lasting failure and only 1 is worth
  // another attempt.
  if (retry) *retry = 0;
  return gpu_vk_texture_upload_begin_ktx(ktx, length, allocator, retry);
}

// Opens an upload for tightly packed data described by `desc` and works out where each subresource
// lies in it. The caller must have checked the data size against gpu_texture_size, since the
// offsets here are not compared with it.
static GpuTextureUpload* gpu_vk_texture_upload_begin_desc(const GpuTextureMipsDesc* desc, Allocator* allocator) {
  const char* name = desc->name ? desc->name : "(unnamed)";
  if (desc->kind == GPU_TEXTURE_CUBE) {
    LOG_ERROR("gpu", "gpu_texture_upload_begin: '%' asks for a cube, which only storage textures are", name);
    return nullptr;
  }
  u32 layers = desc->kind == GPU_TEXTURE_2D_ARRAY ? (desc->depth_or_layers ? desc->depth_or_layers : 1) : 1;
  u32 depth = desc->kind == GPU_TEXTURE_3D ? (desc->depth_or_layers ? desc->depth_or_layers : 1) : 1;
  u32 mips = desc->mip_count ? desc->mip_count : 1;
  GpuVkUploadShape s = {gpu_texture_format_native(desc->format), desc->width, desc->height, depth, mips, layers,
                        desc->kind == GPU_TEXTURE_2D_ARRAY, desc->kind == GPU_TEXTURE_3D, name, "gpu_texture_upload_begin"};
  GpuTextureUpload* up = gpu_vk_texture_upload_begin(&s, allocator, nullptr);
  if (!up) return nullptr;
  u32 bpp = gpu_texture_bpp(desc->format);
  u64 offset = 0;
  for (u32 i = 0; i < mips; i++) {
    u64 w = (desc->width >> i ? desc->width >> i : 1) * (u64)bpp;
    u64 h = desc->height >> i ? desc->height >> i : 1;
    u64 slices = desc->kind == GPU_TEXTURE_3D ? (depth >> i ? depth >> i : 1) : 1;
    for (u32 j = 0; j < layers; j++) {
      // The source holds all layers of mip 0, then all layers of mip 1, while regions run through
      // the mips of one layer first. For 4x4 RGBA8 with 2 mips and 2 layers, the offsets 0, 64,
      // 128 and 144 go to regions 0, 2, 1 and 3.
      GpuUploadRegion* g = &up->regions[i + mips * j];
      g->source_offset = offset;
      g->source_row_bytes = (u32)w;
      g->source_slice_bytes = w * h;
      offset += w * h * slices;
    }
  }
  return up;
}

// ---------------------------------------------------------------------------------------------
// Constructors

// A 2D texture of one mip from tightly packed rows of `row_bytes`, or zero-filled without pixels.
static GpuTexture gpu_vk_make_2d(u32 width, u32 height, const void* pixels, u32 dxgi, const char* who, const char* name) {
  GpuDevice* d = g_gpu;
  if (!d || d->lost) return 0;
  if (!pixels) {
    GpuVkImageDesc id = {width, height, 1, 1, 1, gpu_vk_format(dxgi), GPU_VK_TEXTURE_USAGE, 0, name};
    id.placeable = 1;
    id.dxgi = dxgi;
    VkResult r;
    const char* call;
    GpuResource* res = id.format ? gpu_vk_create_image(&id, &r, &call) : nullptr;
    if (!res) {
      LOG_ERROR("gpu", "%: vkCreateImage failed", who);
      return 0;
    }
    VkCommandBuffer cmd = gpu_vk_copy_list();
    GpuTextureRecord rec = {};
    rec.name = name;
    rec.dxgi_format = dxgi;
    GpuTexture h = gpu_vk_texture_record_add(&rec, res, 1, 1, GPU_STATE_COMMON);
    if (cmd) {
      // New textures hold zeros.
      gpu_vk_transition_whole(cmd, res, GPU_STATE_COMMON, GPU_STATE_COPY_DEST);
      VkClearColorValue zero = {};
      VkImageSubresourceRange range = {res->aspect, 0, 1, 0, 1};
      vkCmdClearColorImage(cmd, res->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1, &range);
      res->common_layout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
      u64 value = gpu_vk_pending_copy_value();
      gpu_vk_texture(h)->first_use_fence = value;
      // No staging to free, but the entry still lets the texture be tracked until its clear has
      // finished.
      gpu_vk_upload_queued(h, nullptr, value);
    }
    return h;
  }
  u32 bytes = gpu_vk_format_texel_bytes(dxgi);
  GpuVkUploadShape s = {dxgi, width, height, 1, 1, 1, 0, 0, name, who};
  Allocator* a = &d->heap_allocator;
  GpuTextureUpload* up = gpu_vk_texture_upload_begin(&s, a, nullptr);
  if (!up) return 0;
  // Counts the row in single texels, so pixels passed here must be in a format whose block is 1; a
  // block-compressed format needs the mip or KTX path.
  up->regions[0].source_row_bytes = width * bytes;
  up->regions[0].source_slice_bytes = (u64)width * bytes * height;
  gpu_texture_upload_copy(up, pixels);
  // The handle is taken before `up` is freed; ending the upload leaves `up` and its regions to
  // this function, which supplied the allocator.
  GpuTexture h = up->texture;
  gpu_texture_upload_end(up);
  allocator_free(a, up->regions);
  allocator_free(a, up);
  return h;
}

GpuTexture gpu_make_texture_from_pixels(u32 width, u32 height, const void* pixels, u32 dxgi) {
  return gpu_vk_make_2d(width, height, pixels, dxgi, "gpu_make_texture_from_pixels", "texture");
}

GpuTexture gpu_make_texture_r16(u32 width, u32 height, const void* data) {
  return gpu_vk_make_2d(width, height, data, GPU_DXGI_R16_UNORM, "gpu_make_texture_r16", "texture_r16");
}

// Takes four floats per texel and stores them as halves unless keep_float32 is set. Without data
// there is nothing to convert, and the zero-filled path is taken directly.
GpuTexture gpu_make_texture_rgba_float(u32 width, u32 height, const f32* data, bool keep_float32) {
  GpuDevice* d = g_gpu;
  if (!d) return 0;
  if (keep_float32 || !data)
    return gpu_vk_make_2d(width, height, data, keep_float32 ? GPU_DXGI_R32G32B32A32_FLOAT : GPU_DXGI_R16G16B16A16_FLOAT,
                          "gpu_make_texture_rgba_float", "texture_rgba_float");
  u64 n = (u64)width * height * 4;
  // Two bytes for each of the four channels: 256x256 needs 262144 halves, 524288 bytes. An empty
  // image still asks for 2 bytes, and os_mem_free below must be given the same size.
  u16* halves = (u16*)os_mem_alloc(n ? n * 2 : 2);
  if (!halves) {
    LOG_ERROR("gpu", "gpu_make_texture_rgba_float: staging buffer creation failed");
    return 0;
  }
  for (u64 i = 0; i < n; i++) halves[i] = gpu_vk_float_to_half(data[i]);
  GpuTexture h = gpu_vk_make_2d(width, height, halves, GPU_DXGI_R16G16B16A16_FLOAT, "gpu_make_texture_rgba_float", "texture_rgba_float");
  // The halves can go at once, because gpu_vk_make_2d has already copied them into staging.
  os_mem_free(halves, n ? n * 2 : 2);
  return h;
}

static GpuTexture gpu_vk_make_texture(const GpuTextureDesc* desc) {
  GpuDevice* d = g_gpu;
  // Types 1 to 5 are raw pixels of a known layout and go straight to a constructor. Any other type
  // is treated as a file, told apart by its first bytes. flip_y reaches only the image decoder, so
  // raw pixels and KTX files keep their row order.
  switch (desc->data_type) {
    case 1: return gpu_make_texture_from_pixels(desc->width, desc->height, desc->data, desc->srgb ? GPU_DXGI_R8G8B8A8_UNORM_SRGB : GPU_DXGI_R8G8B8A8_UNORM);
    case 2:
    case 3: return gpu_make_texture_rgba_float(desc->width, desc->height, (const f32*)desc->data, desc->data_type == 3);
    case 4: return gpu_make_texture_r16(desc->width, desc->height, desc->data);
    case 5: return gpu_make_texture_from_pixels(desc->width, desc->height, desc->data, GPU_DXGI_R8G8B8A8_UNORM);
    default: break;
  }
  const u8* bytes = (const u8*)desc->data;
  // More than 11 bytes means room for the 12-byte KTX identifier, of which the first four are
  // compared. ktx_parse judges the rest.
  if (bytes && desc->data_size > 11 && bytes[0] == 0xAB && bytes[1] == 'K' && bytes[2] == 'T' && bytes[3] == 'X') {
    GpuTextureUpload* up = gpu_vk_texture_upload_begin_ktx(desc->data, desc->data_size, &d->heap_allocator, nullptr);
    if (!up) return 0;
    gpu_texture_upload_copy(up, desc->data);
    GpuTexture h = up->texture;
    gpu_texture_upload_end(up);
    allocator_free(&d->heap_allocator, up->regions);
    allocator_free(&d->heap_allocator, up);
    return h;
  }
  ImageDecodeOptions options = {0, desc->flip_y ? 1 : 0};
  ImageInfo info = {};
  u8* pixels = bytes ? image_decode(desc->data, desc->data_size, &options, &info) : nullptr;
  // Reached with null both when there was no data and when decoding failed; info.error is set only
  // by the decoder, hence the other text.
  if (!pixels) {
    LOG_ERROR("gpu", "Failed to decode texture: %", info.error ? info.error : "no data");
    return 0;
  }
  GpuTexture h = gpu_make_texture_from_pixels(info.width, info.height, pixels,
                                              desc->srgb ? GPU_DXGI_R8G8B8A8_UNORM_SRGB : GPU_DXGI_R8G8B8A8_UNORM);
  image_free(pixels, &info);
  return h;
}

GpuTexture gpu_make_texture(const GpuTextureDesc* desc) {
  if (!gpu_texture_capacity_check("gpu_make_texture", 1)) return 0;
  GpuDevice* d = g_gpu;
  if (desc->data && d) {
    // Types 2 and 3 count the caller's 16 bytes of floats per texel, even though type 2 is stored
    // as halves: 64x64 adds 65536 bytes. The estimate is used only when data_size is 0, and it is
    // added before creation is attempted.
    u32 bpp = desc->data_type == 1 ? 4 : desc->data_type == 2 || desc->data_type == 3 ? 16 : desc->data_type == 4 ? 2 : 0;
    d->stats_running.uploaded_bytes += desc->data_size ? desc->data_size : (u64)desc->width * desc->height * bpp;
  }
  if (!d) return 0;
  return gpu_vk_make_texture(desc);
}

GpuTexture gpu_make_texture_mips(const GpuTextureMipsDesc* desc) {
  if (!gpu_texture_capacity_check("gpu_make_texture_mips", 1)) return 0;
  GpuDevice* d = g_gpu;
  u64 expected = gpu_texture_size(desc);
  if (desc->data && d) d->stats_running.uploaded_bytes += desc->data_size ? desc->data_size : expected;
  if (!d) return 0;
  // The size must match exactly, not merely suffice: the copy reads as far as gpu_texture_size
  // says, and a different size means the caller assumed another format or mip count.
  if (!desc->data || desc->data_size != expected) {
    LOG_ERROR("gpu", "gpu_make_texture_mips: '%' has % bytes, expected %", desc->name ? desc->name : "(unnamed)", desc->data_size,
              expected);
    return 0;
  }
  GpuTextureUpload* up = gpu_vk_texture_upload_begin_desc(desc, &d->heap_allocator);
  if (!up) return 0;
  gpu_texture_upload_copy(up, desc->data);
  GpuTexture h = up->texture;
  gpu_texture_upload_end(up);
  allocator_free(&d->heap_allocator, up->regions);
  allocator_free(&d->heap_allocator, up);
  return h;
}

// Creates a texture that shaders can write: the image, one storage view per mip, the record, and a
// clear to zero. It takes no sampling slot yet; gpu_vk_texture_slot_ensure does that on the first
// request for an index. No upload is involved, so first_use_fence stays 0 and the texture is ready
// at once.
GpuTexture gpu_make_storage_texture(const GpuStorageTextureDesc* desc) {
  GpuDevice* d = g_gpu;
  if (!d || d->lost || desc->kind > GPU_TEXTURE_CUBE) return 0;
  u32 mips = desc->mips ? desc->mips : 1;
  u32 layers = 1, depth = 1, cube = desc->kind == GPU_TEXTURE_CUBE;
  if (desc->kind == GPU_TEXTURE_3D) {
    depth = desc->depth ? desc->depth : 1;
    if (depth > 2048) {
      LOG_ERROR("gpu", "gpu_make_storage_texture: depth % exceeds the % limit", depth, 2048);
      return 0;
    }
    // A volume with more mips than the record has room for views is refused, whereas the other
    // kinds are cut to the cap below.
    if (mips > GPU_TEXTURE_MAX_UAVS) {
      LOG_ERROR("gpu", "gpu_make_storage_texture: % mips exceeds the % cap", mips, GPU_TEXTURE_MAX_UAVS);
      return 0;
    }
  } else if (cube) {
    layers = 6;
  } else {
    layers = desc->layers ? desc->layers : 1;
  }
  if (mips > GPU_TEXTURE_MAX_UAVS) mips = GPU_TEXTURE_MAX_UAVS;
  u32 dxgi = gpu_texture_format_native(desc->format);
  // Cube faces are square, so the width stands for both sides and desc->height is ignored.
  u32 height = cube ? desc->width : desc->height;
  GpuVkImageDesc id = {desc->width, height, depth, mips, layers, gpu_vk_format(dxgi),
                       GPU_VK_TEXTURE_USAGE | VK_IMAGE_USAGE_STORAGE_BIT, 0, "storage texture"};
  id.cube = cube;
  // An array of one layer is created and recorded as a plain 2D texture, so gpu_get_texture_kind
  // reports it as 2D.
  id.array = desc->kind == GPU_TEXTURE_2D_ARRAY && layers > 1;
  VkResult r;
  const char* call;
  GpuResource* res = gpu_vk_create_image(&id, &r, &call);
  if (!res) {
    LOG_ERROR("gpu", cube ? "gpu_make_storage_texture: cube vkCreateImage failed" : "gpu_make_storage_texture: vkCreateImage failed");
    return 0;
  }
  GpuTextureRecord rec = {};
  rec.storage = 1;
  rec.is_array = id.array;
  rec.is_3d = desc->kind == GPU_TEXTURE_3D;
  rec.dxgi_format = dxgi;
  rec.name = "storage texture";
  // One storage view per mip in the "uav" pool.
  for (u32 m = 0; m < mips; m++) {
    VkImageView* entry = nullptr;
    u32 index;
    bool ok = gpu_vk_descriptor_alloc(&d->uav, &index, &entry);
    if (ok) {
      VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
      vi.image = res->image;
      // A cube is written through an array view of its six faces, since it has 6 layers here. The
      // cube view on the resource is for sampling.
      vi.viewType = rec.is_3d ? VK_IMAGE_VIEW_TYPE_3D : layers > 1 || rec.is_array ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
      vi.format = id.format;
      // One mip and all layers. For a volume the layer count is 1 and the view still covers all
      // slices of that mip.
      vi.subresourceRange = {res->aspect, m, 1, 0, layers};
      ok = vkCreateImageView(d->device, &vi, nullptr, entry) == VK_SUCCESS;
      // This index is not in rec.uav_indices yet, so the cleanup below would miss it; it is given
      // back here.
      if (!ok) gpu_vk_descriptor_release(&d->uav, index);
    }
    if (!ok) {
      // Undoes the views of the earlier mips. They are destroyed at once rather than deferred
      // because no command has used them yet.
      for (u32 k = 0; k < rec.uav_count; k++) {
        VkImageView* v = gpu_vk_descriptor_entry(&d->uav, rec.uav_indices[k]);
        vkDestroyImageView(d->device, *v, nullptr);
        *v = VK_NULL_HANDLE;
        gpu_vk_descriptor_release(&d->uav, rec.uav_indices[k]);
      }
      gpu_vk_release_resource(res);
      return 0;
    }
    // Filled in mip order, so uav_indices[m] is the view of mip m.
    rec.uav_indices[rec.uav_count++] = index;
  }
  // The record is given the state that the image reaches only after the clear below.
  GpuTexture h = gpu_vk_texture_record_add(&rec, res, mips, layers, GPU_STATE_UNORDERED_ACCESS);
  // Into GENERAL with zeros, on the list that runs before this texture's first use.
  VkCommandBuffer cmd = d->in_frame ? d->cmd : gpu_vk_buffer_batch_list();
  if (cmd) {
    // The clear is a transfer write in GENERAL: the combined state (GENERAL, transfer and shader
    // access) orders it after the layout change and later storage uses after it.
    gpu_vk_transition_whole(cmd, res, GPU_STATE_COMMON, GPU_STATE_UNORDERED_ACCESS | GPU_STATE_COPY_DEST);
    VkClearColorValue zero = {};
    VkImageSubresourceRange range = {res->aspect, 0, mips, 0, layers};
    vkCmdClearColorImage(cmd, res->image, VK_IMAGE_LAYOUT_GENERAL, &zero, 1, &range);
    gpu_vk_transition_whole(cmd, res, GPU_STATE_UNORDERED_ACCESS | GPU_STATE_COPY_DEST, GPU_STATE_UNORDERED_ACCESS);
  }
  return h;
}

// ---------------------------------------------------------------------------------------------
// Queries

u32 gpu_get_texture_desc(GpuTexture texture, GpuTextureInfo* out) {
  GpuTextureRecord* t = gpu_vk_texture(texture);
  if (!t) return 0;
  *out = GpuTextureInfo{t->width, t->height, t->mip_count, t->layer_count};
  return 1;
}

u32 gpu_get_texture_kind(GpuTexture texture) {
  GpuTextureRecord* t = gpu_vk_texture(texture);
  if (!t) return GPU_TEXTURE_2D;
  // The order of the tests matters: an array may have exactly six layers, so is_array has to be
  // asked before six layers are read as a cube. An invalid handle answers 2D.
  if (t->is_3d) return GPU_TEXTURE_3D;
  if (t->is_array) return GPU_TEXTURE_2D_ARRAY;
  return t->layer_count == 6 ? GPU_TEXTURE_CUBE : GPU_TEXTURE_2D;
}

// A storage texture's slot, taken on the first request for its index (see
// gpu_vk_texture_record_add); volumes never take one.
static void gpu_vk_texture_slot_ensure(GpuTextureRecord* t) {
  // Leaves early for invalid handles, textures that hold a slot already, and those that never get
  // one here, so the lock is taken only for a storage texture's first request.
  if (!t || t->slot != GPU_INVALID_INDEX || !t->storage || t->is_3d || !t->resource) return;
  GpuDevice* d = g_gpu;
  for (;;) {
    // Reset on each turn, because a failed exchange writes the value it found, 1, into `expected`;
    // the next try would then succeed against a held lock.
    u32 expected = 0;
    if (__atomic_compare_exchange_n(&d->lazy_slot_lock, &expected, 1u, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) break;
    // Tells the x86 core that this is a spin loop, which eases the load while another thread holds
    // the lock.
    __builtin_ia32_pause();
  }
  // Asked again under the lock: another thread may have taken a slot for this texture during the
  // wait, and a second one would be lost.
  if (t->slot == GPU_INVALID_INDEX) {
    GpuResource* r = t->resource;
    u32 slot = r->view_type == VK_IMAGE_VIEW_TYPE_CUBE ? gpu_vk_cube_slot_alloc() : gpu_vk_texture_slot_alloc();
    gpu_vk_texture_slot_write(slot, r->view, r);
    t->slot = slot;
  }
  __atomic_exchange_n(&d->lazy_slot_lock, 0u, __ATOMIC_RELEASE);
}

// The index a shader uses within its own array. Cube slots are numbered from slot_capacity up, so
// that base is taken off: with a capacity of 1024, slot 1030 gives cube index 6. A cube and a 2D
// texture can therefore return the same number, and the caller must know which array to read.
u32 gpu_get_descriptor_index(GpuTexture texture) {
  GpuTextureRecord* t = gpu_vk_texture(texture);
  gpu_vk_texture_slot_ensure(t);
  if (!t || t->slot == GPU_INVALID_INDEX) return 0;  // a volume holds no slot
  return t->slot >= g_gpu->slot_capacity ? t->slot - g_gpu->slot_capacity : t->slot;
}

u32 gpu_get_texture_cube_srv_index(GpuTexture texture) {
  GpuTextureRecord* t = gpu_vk_texture(texture);
  gpu_vk_texture_slot_ensure(t);
  // Only cubes hold slots at or above slot_capacity, so the range of the slot is the test for a
  // cube.
  if (t && t->slot != GPU_INVALID_INDEX && t->slot >= g_gpu->slot_capacity) return t->slot - g_gpu->slot_capacity;
  LOG_ERROR("gpu", "gpu_get_texture_cube_srv_index: not a cube texture");
  return 0;
}

u32 gpu_get_texture_array_srv_index(GpuTexture texture) {
  GpuTextureRecord* t = gpu_vk_texture(texture);
  // The kind is checked before a slot is asked for, so a mistaken call on another storage texture
  // does not use one up.
  if (t && t->is_array && !t->is_3d) gpu_vk_texture_slot_ensure(t);
  // Array views live in the 2D range, so the slot is the index as it stands.
  if (t && t->is_array && !t->is_3d) return t->slot;
  LOG_ERROR("gpu", "gpu_get_texture_array_srv_index: not a 2D-array texture");
  return 0;
}

// Volumes hold no slot (see gpu_vk_texture_record_add): a volume answers slot 0, the default
// texture, and is read through a fixed binding.
u32 gpu_get_texture_3d_srv_index(GpuTexture texture) {
  GpuTextureRecord* t = gpu_vk_texture(texture);
  if (t && t->is_3d) return 0;
  LOG_ERROR("gpu", "gpu_get_texture_3d_srv_index: not a 3D texture");
  return 0;
}

// gpu_get_preferred_bc_format and gpu_get_preferred_hdr_format are the asset system's (the codec
// numbers are its own), which this layer links.

u32 gpu_texture_is_ready(GpuTexture texture) {
  GpuTextureRecord* t = gpu_vk_texture(texture);
  // Nonzero means that the upload is still open or its copy has not been seen to finish. An
  // invalid handle is never ready; a texture whose upload could not be recorded counts as ready.
  return t && t->first_use_fence == 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// Destroying and copying

void gpu_vk_destroy_texture(GpuTexture texture) {
  GpuDevice* d = g_gpu;
  GpuTextureRecord* t = gpu_vk_texture(texture);
  if (!t) {
    LOG_WARN("gpu", "gpu_destroy_texture: invalid texture handle");
    return;
  }
  QX_ASSERTF(!t->upload_open, "gpu_destroy_texture: the texture's upload was begun and never ended");
  // An attachment's texture belongs to its render target, which releases the image itself.
  if (t->owner) {
    LOG_ERROR("gpu", "gpu_destroy_texture: the texture is an attachment of a render target; destroy the target instead");
    return;
  }
  // A copy still in flight keeps the resource until it lands.
  bool handed = false;
  // The pending entry takes over the image and forgets the handle, which is about to become
  // invalid. If no entry names this texture, the image is released in the ordinary way below.
  if (t->first_use_fence) {
    GpuPendingUpload* p = (GpuPendingUpload*)d->pending_uploads.items;
    for (u32 i = 0; i < d->pending_uploads.count && !handed; i++)
      if (p[i].texture == texture) {
        p[i].handed = t->resource;
        p[i].texture = 0;
        handed = true;
      }
  }
  if (!handed) gpu_vk_release_resource(t->resource);
  if (t->slot != GPU_INVALID_INDEX) gpu_vk_texture_slot_release(t->slot);
  for (u32 k = 0; k < t->uav_count; k++) {
    // Storage descriptors go through the deferred queue, since frames already submitted may still
    // use them.
    GpuDeferredRelease r = {};
    r.kind = GPU_RELEASE_UAV_DESCRIPTOR;
    r.index = t->uav_indices[k];
    gpu_vk_defer_release(r);
  }
  allocator_free(&d->heap_allocator, t->sub_states);
  allocator_free(&d->heap_allocator, t->sub_uses);
  // Comes last, because all the steps above read the record through t.
  handle_array_free(&d->textures, texture);
}

void gpu_destroy_texture(GpuTexture texture) {
  if (!g_gpu) return;
  gpu_vk_destroy_texture(texture);
}

// Copies whole mips, with all their layers, between two textures on the frame's list. Size, mip
// and layer counts come from the source alone, so the destination must have at least as many of
// each and a format Vulkan can copy to. Both textures are left in their copy states, as the
// tracker records.
void gpu_copy_texture(GpuTexture dst, GpuTexture src) {
  GpuDevice* d = g_gpu;
  if (!d) return;
  GpuTextureRecord* dt = gpu_vk_texture(dst);
  GpuTextureRecord* st = gpu_vk_texture(src);
  if (!dt || !st) {
    LOG_ERROR("gpu", "gpu_copy_texture: invalid texture handle");
    return;
  }
  if (!d->in_frame || d->lost) return;
  gpu_vk_transition_texture(st, GPU_STATE_COPY_SOURCE, GPU_ACCESS_COPY_SOURCE);
  gpu_vk_transition_texture(dt, GPU_STATE_COPY_DEST, GPU_ACCESS_COPY_DEST);
  GpuResource* s = st->resource;
  VkImageCopy regions[16];
  // Bounded by the regions array; 16 levels are enough for a full chain down from 32768 texels.
  u32 n = s->mip_count < 16 ? s->mip_count : 16;
  for (u32 m = 0; m < n; m++) {
    VkImageCopy c = {};
    c.srcSubresource = {s->aspect, m, 0, s->layer_count};
    c.dstSubresource = {dt->resource->aspect, m, 0, s->layer_count};
    c.extent = {s->width >> m ? s->width >> m : 1, s->height >> m ? s->height >> m : 1, 1};
    regions[m] = c;
  }
  vkCmdCopyImage(d->cmd, s->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dt->resource->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, n,
                 regions);
}

// Overwrites a rectangle of mip 0, layer 0 from tightly packed rows. It reckons 4 bytes per texel
// throughout, so the texture's format must have that size. Each call makes its own staging buffer
// and records the copy on the frame's list, followed by a return to the shader-readable state.
void gpu_update_texture_region(GpuTexture texture, u32 x, u32 y, u32 w, u32 h, const void* pixels) {
  GpuDevice* d = g_gpu;
  if (!d) return;
  if (pixels) d->stats_running.uploaded_bytes += (u64)w * h * 4;
  if (!is_main_thread()) {
    LOG_WARN("gpu", "% can only be called from the main thread", "gpu_update_texture_region");
    return;
  }
  GpuTextureRecord* t = gpu_vk_texture(texture);
  if (!t) {
    LOG_WARN("gpu", "gpu_update_texture_region: invalid texture");
    return;
  }
  if (w == 0 || h == 0 || !pixels) return;
  // Summed in 64 bits, because x = 0xFFFFFFFF with w = 2 would wrap to 1 in 32 bits and pass as
  // inside.
  if ((u64)x + w > t->width || (u64)y + h > t->height) {
    LOG_ERROR("gpu", "gpu_update_texture_region: region %,% %x% out of bounds %x%", x, y, w, h, t->width, t->height);
    return;
  }
  if (!d->in_frame || d->lost) {
    LOG_ERROR("gpu", "gpu_update_texture_region: must be called inside a frame, outside a render pass");
    return;
  }
  // A region 100 texels wide has 400-byte rows and a 512-byte pitch, which becomes a row length of
  // 512 / 4 = 128 texels below.
  u32 pitch = (u32)align_up_pow2((u64)w * 4, 256);
  VkResult r;
  const char* call;
  GpuResource* staging = gpu_vk_create_buffer((u64)h * pitch, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, 1, "region staging", &r, &call);
  if (!staging) {
    LOG_ERROR("gpu", "gpu_update_texture_region: staging creation failed");
    return;
  }
  for (u32 row = 0; row < h; row++) memcpy((u8*)staging->mapped + (u64)row * pitch, (const u8*)pixels + (u64)row * w * 4, (u64)w * 4);
  // A texture whose upload is still tracked goes through its first use before its state is read
  // for the barrier.
  if (t->first_use_fence) gpu_vk_texture_first_use(t);
  if (t->sub_states[0] != GPU_STATE_COPY_DEST) {
    GpuBarrier b = {};
    b.type = GPU_BARRIER_TRANSITION;
    b.transition.resource = t->resource;
    b.transition.subresource = GPU_ALL_SUBRESOURCES;
    // One barrier covers all subresources with the state of the first, so the texture must be in a
    // single state throughout when this is called.
    b.transition.before = t->sub_states[0];
    b.transition.after = GPU_STATE_COPY_DEST;
    gpu_vk_record_barriers(d->cmd, 1, &b);
  }
  VkBufferImageCopy c = {};
  c.bufferRowLength = pitch / 4;
  c.bufferImageHeight = h;
  c.imageSubresource = {t->resource->aspect, 0, 0, 1};
  c.imageOffset = {(i32)x, (i32)y, 0};
  c.imageExtent = {w, h, 1};
  vkCmdCopyBufferToImage(d->cmd, staging->buffer, t->resource->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
  gpu_vk_transition_whole(d->cmd, t->resource, GPU_STATE_COPY_DEST, GPU_STATE_ALL_SHADER_RESOURCE);
  // The transition above acts on the image only; without this the tracker would keep the old state
  // and the next barrier would start from the wrong one.
  gpu_vk_set_texture_state(t, GPU_STATE_ALL_SHADER_RESOURCE, GPU_ACCESS_READ);
  // Released rather than destroyed on the spot, as the copy just recorded has yet to read it.
  gpu_vk_release_resource(staging);
}

// ---------------------------------------------------------------------------------------------
// Cube maps (faces +X, -X, +Y, -Y, +Z, -Z; subresource mip + face x mips)

static GpuTexture gpu_vk_finish_upload(GpuTextureUpload* up) {
  // Ends an upload whose memory came from the device heap and frees it; an upload begun with
  // another allocator must not be passed here.
  GpuTexture h = up->texture;
  gpu_texture_upload_end(up);
  allocator_free(&g_gpu->heap_allocator, up->regions);
  allocator_free(&g_gpu->heap_allocator, up);
  return h;
}

// Expects six square RGBA8 faces, one directly after another with no padding and no mips. At size
// 256 a face is 262144 bytes, so face 2 starts at 524288.
GpuTexture gpu_make_cubemap_rgba8(const void* data, u32 size, bool srgb) {
  GpuDevice* d = g_gpu;
  if (!d || d->lost || !data) return 0;
  GpuVkUploadShape s = {srgb ? (u32)GPU_DXGI_R8G8B8A8_UNORM_SRGB : (u32)GPU_DXGI_R8G8B8A8_UNORM, size, size, 1, 1, 6, 0, 0,
                        "cubemap", "gpu_make_cubemap_rgba8", 1};
  GpuTextureUpload* up = gpu_vk_texture_upload_begin(&s, &d->heap_allocator, nullptr);
  if (!up) return 0;
  for (u32 f = 0; f < 6; f++) {
    GpuUploadRegion* g = &up->regions[f];
    g->source_offset = (u64)f * size * size * 4;
    g->source_row_bytes = size * 4;
    g->source_slice_bytes = (u64)size * size * 4;
  }
  gpu_texture_upload_copy(up, data);
  return gpu_vk_finish_upload(up);
}

// Builds a cube with its mips from a KTX file. It writes the rows to staging itself instead of
// calling gpu_texture_upload_copy, because a file's faces may be shorter than the square faces of
// the texture. Failures after parsing fall through to the end, where the level records are freed.
GpuTexture gpu_make_cubemap_ktx(const void* data, u32 length) {
  GpuDevice* d = g_gpu;
  if (!d || d->lost) return 0;
  KtxInfo info = {};
  if (!ktx_parse(data, length, &info, &d->heap_allocator)) {
    LOG_ERROR("gpu", "gpu_make_cubemap_ktx: failed to parse KTX");
    return 0;
  }
  GpuTexture result = 0;
  u32 dxgi = gpu_ktx_native_format(info.gl_internal_format);
  if (info.faces != 6) {
    LOG_ERROR("gpu", "gpu_make_cubemap_ktx: num_faces=%, expected 6", info.faces);
  } else if (!dxgi) {
    LOG_ERROR("gpu", "gpu_make_cubemap_ktx: unsupported format 0x%", fmt_hex(info.gl_internal_format));
  } else {
    const GpuFormatRow* f = gpu_format_row(dxgi);
    u32 size = info.width ? info.width : 1;  // a non-square file is made square with its width
    u32 file_height = info.height ? info.height : 1;
    // Every face of every level must hold the rows its copy reads.
    bool ok = true;
    for (u32 m = 0; m < info.level_count && ok; m++) {
      u64 w = size >> m ? size >> m : 1, hf = file_height >> m ? file_height >> m : 1, hs = w;
      u64 row_bytes = f->block == 4 ? (u64)f->bytes * ((w + 3) / 4) : (u64)f->bytes * w;
      // Only rows that will be copied must be present: the lesser of the file's height and the
      // square face. A BC1 level 64 wide and 32 high needs 8 block rows of 128 bytes, 1024 bytes,
      // although the face has 16 rows.
      u64 rows = ((hf < hs ? hf : hs) + f->block - 1) / f->block;
      u64 needs = row_bytes * rows;
      if (info.levels[m].image_size < needs) {
        LOG_ERROR("gpu", "KTX level % holds % bytes, needs %", m, info.levels[m].image_size, needs);
        ok = false;
      }
    }
    GpuVkUploadShape s = {dxgi, size, size, 1, info.level_count, 6, 0, 0, "cubemap", "gpu_make_cubemap_ktx", 1};
    GpuTextureUpload* up = ok ? gpu_vk_texture_upload_begin(&s, &d->heap_allocator, nullptr) : nullptr;
    if (up) {
      for (u32 m = 0; m < info.level_count; m++) {
        const KtxLevel* l = &info.levels[m];
        u64 w = size >> m ? size >> m : 1, hf = file_height >> m ? file_height >> m : 1;
        u64 row_bytes = f->block == 4 ? (u64)f->bytes * ((w + 3) / 4) : (u64)f->bytes * w;
        u32 file_rows = (hf + f->block - 1) / f->block;
        // Each face is padded to a multiple of 4 bytes in the file, and image_size excludes that
        // padding: a size of 10 gives 2 and a size of 12 gives 0. Face f then starts f *
        // (image_size + pad) into the level.
        u32 pad = (4 - l->image_size % 4) % 4;
        for (u32 face = 0; face < 6; face++) {
          GpuUploadRegion* g = &up->regions[m + face * info.level_count];
          const u8* src = l->data + (u64)face * (l->image_size + pad);
          u8* dst = up->staging + g->staging_offset;
          // At most the face's own rows; rows the file lacks stay zero.
          u32 rows = file_rows < g->rows ? file_rows : g->rows;
          // Staging memory may hold bytes of earlier uploads, so the whole face is cleared before
          // its rows are written.
          memset(dst, 0, g->staging_slice_bytes);
          for (u32 row = 0; row < rows; row++) memcpy(dst + (u64)row * g->staging_row_pitch, src + row * row_bytes, row_bytes);
        }
      }
      result = gpu_vk_finish_upload(up);
    }
  }
  allocator_free(&d->heap_allocator, info.levels);
  return result;
}

// Only two kinds of data are accepted, a KTX file (type 0) and RGBA8 faces (type 1); others are
// logged and give 0.
GpuTexture gpu_make_cubemap(const GpuCubemapDesc* desc) {
  if (!gpu_texture_capacity_check("gpu_make_cubemap", 1)) return 0;
  GpuDevice* d = g_gpu;
  if (desc->data && d) {
    u32 bpp = desc->data_type == 1 ? 4 : desc->data_type == 2 || desc->data_type == 3 ? 16 : desc->data_type == 4 ? 2 : 0;
    // Without data_size the six faces are reckoned from their side: 256 with RGBA8 adds 256 * 256
    // * 6 * 4 = 1572864 bytes.
    d->stats_running.uploaded_bytes += desc->data_size ? desc->data_size : (u64)desc->size * desc->size * 6 * bpp;
  }
  if (!d) return 0;
  if (desc->data_type == 0) return gpu_make_cubemap_ktx(desc->data, desc->data_size);
  if (desc->data_type == 1) return gpu_make_cubemap_rgba8(desc->data, desc->size, desc->srgb != 0);
  LOG_ERROR("gpu", "gpu_make_cubemap: unsupported data_type %", desc->data_type);
  return 0;
}
