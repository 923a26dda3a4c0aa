// Material cook: PBR mapping onto a material shader, keyword/pass/drop overrides, and the alpha
// passes over the finished blobs.
#include "engine/assets/model_import_material.h"

#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "engine/assets/asset_builtin.h"
#include "engine/assets/asset_callbacks.h"
#include "engine/assets/model_import_custom.h"
#include "engine/assets/model_import_mtoon.h"
#include "engine/assets/model_import_internal.h"
#include "engine/assets/model_import_texture.h"
#include "lib/formats/formats_blob.h"
#include "lib/gltf/gltf.h"
#include "os/core/os_log.h"

// Turns glTF materials into finished material blobs, one for each mesh variant a material needs.
// material_cook_all drives the work: it picks a shader, builds the blob in scratch memory from the
// PBR factors, an embedded description or the MToon path, applies the overrides, then copies the
// result to the caller's allocator and validates it. The first failure stops the cook and leaves
// its text in the cook's message. The two alpha passes run later on the finished list, relating
// texture paths inside the blobs back to image records by name.
#define ACH "assets"

namespace {

// Values of the GPU layer's enumerations as cooked materials store them.
enum : u32 {
  COMPARE_GREATER_EQUAL = 3,
  CULL_NONE = 0,
  CULL_BACK = 1,
  BLEND_ONE = 1,
  BLEND_SRC_ALPHA = 4,
  BLEND_ONE_MINUS_SRC_ALPHA = 5,
  BLEND_OP_ADD = 0,
  GLTF_NEAREST = 9728,
  GLTF_CLAMP_TO_EDGE = 33071,
  // Stands for an absent texture. It is also larger than a texture count can sensibly be, so the
  // plain range tests reject it without a separate check.
  NO_INDEX = 0xFFFFFFFFu,
};

const char* const k_cutout_shadow = "/shaders/renderer/standard_shadow_cutout.glsl";

// The element size and type hash are written even for an empty array; only the offset is left
// alone then. The stored size is in bytes, so 3 elements of 16 bytes give 48, and a reader must
// divide to get the count.
void set_array(BlobBuilder* b, BlobPtr* p, const void* first, u32 count, u32 type_size, const char* type_name) {
  p->type_size = type_size;
  p->typehash = reflect_typehash(type_name);
  p->size = count * type_size;
  if (count) blob_builder_record(b, &p->offset, first);
}

// Null and empty text write nothing, so the field keeps the contents its allocation gave it.
void set_string(BlobBuilder* b, StringBlob* s, const char* text) {
  if (text && text[0]) blob_builder_string(b, s, text, (u32)strlen(text));
}

// Scratch on the lane's other temp arena than the builder's: the builder may add blocks while the
// scratch scope is open, and closing the scope must not take them back.
Allocator* scratch_beside(ImportScratch* s, const BlobBuilder* b) {
  Allocator builder_arena;
  arena_allocator(&builder_arena, b->scope.arena);
  return import_scratch_begin(s, &builder_arena);
}

const char* label_of(const GltfMaterial* m) { return (m->name && m->name[0]) ? m->name : "(unnamed)"; }

// The message takes printf conversions while the log line takes bare % placeholders, so the text
// is formatted first and passed to the log as an argument. Text longer than the message buffer is
// cut off.
void fail(MaterialCook* cook, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(cook->message, sizeof cook->message, fmt, ap);
  va_end(ap);
  LOG_ERROR(ACH, "gltf import: % (%)", cook->message, "materials");
}

// The description path of texture `index`, or "" when the texture or its image is out of range.
void texture_path_or_empty(const GltfDocument* doc, u32 index, const char* prefix, char* out, u32 cap) {
  out[0] = 0;
  if (index >= doc->texture_count || doc->textures[index].image >= doc->image_count) return;
  const GltfImage* img = &doc->images[doc->textures[index].image];
  char clean[MATERIAL_NAME_MAX + 1];
  // find_image later compares this cleaned name with the image records' names, so both sides must
  // use the same spelling or the alpha passes will not find the texture. With prefix "p/" and a
  // cleaned name "skin" the path is "/p/skin.qxt".
  material_name_sanitize(clean, sizeof clean, img->name ? img->name : "texture");
  snprintf(out, cap, "/%s%s.qxt", prefix, clean);
}

}  // namespace

// Encodes in double precision, then tries the rounded float and its two neighbours and keeps the
// one that decodes closest to the input. This makes the stored value survive a later decode as
// exactly as a float allows. An input of 0.5 gives about 0.735.
f32 material_linear_to_srgb(f32 x) {
  f64 xd = x;
  f64 s = xd <= 0.0031308 ? 12.92 * xd : 1.055 * pow(xd, 1.0 / 2.4) - 0.055;
  f32 c0 = (f32)s;
  auto decode = [](f32 c) -> f32 { return c <= 0.04045f ? c / 12.92f : powf((c + 0.055f) / 1.055f, 2.4f); };
  u32 bits;
  memcpy(&bits, &c0, 4);
  f32 cand[3] = {c0, c0, c0};
  // Stepping the bit pattern by one gives the adjacent floats. For an input of 0 the lower step
  // wraps to 0xFFFFFFFF, which is a NaN, and the loop below drops it. For a negative input all
  // three candidates are dropped and the plain conversion is returned.
  u32 lo = bits - 1, hi = bits + 1;
  memcpy(&cand[1], &lo, 4);
  memcpy(&cand[2], &hi, 4);
  f32 best = c0;
  f32 best_err = INFINITY;
  for (f32 c : cand) {
    if (c < 0 || c != c) continue;
    f32 err = fabsf(decode(c) - x);
    // The strict comparison keeps the earlier candidate on a tie, so the directly rounded value
    // wins unless a neighbour is really closer.
    if (err < best_err) {
      best_err = err;
      best = c;
    }
  }
  return best;
}

// The reporting counterpart of texture_path_or_empty: a bad index is logged and returns false
// before the output buffer is touched, so callers must not read the buffer after a failure.
bool material_texture_path(const GltfDocument* doc, u32 index, const char* prefix, char* out, u32 capacity) {
  if (index >= doc->texture_count) {
    LOG_ERROR(ACH, "custom material: texture_index % out of range (textures.len=%)", index, doc->texture_count);
    return false;
  }
  u32 image = doc->textures[index].image;
  if (image >= doc->image_count) {
    LOG_ERROR(ACH, "custom material: texture[%].image=% out of range (images.len=%)", index, image, doc->image_count);
    return false;
  }
  texture_path_or_empty(doc, index, prefix, out, capacity);
  return out[0] != 0;
}

// Only the magnification filter decides between nearest and linear. Clamping needs both axes: a
// sampler that clamps S but repeats T becomes a repeat mode, and so does mirrored wrapping. A
// texture without a valid sampler gets linear repeat.
u32 gltf_texture_sampler_mode(const GltfDocument* doc, u32 index) {
  if (index >= doc->texture_count || doc->textures[index].sampler >= doc->sampler_count)
    return MATERIAL_SAMPLER_LINEAR_REPEAT;
  const GltfSampler* s = &doc->samplers[doc->textures[index].sampler];
  bool nearest = s->mag_filter == GLTF_NEAREST;
  if (s->wrap_s == GLTF_CLAMP_TO_EDGE && s->wrap_t == GLTF_CLAMP_TO_EDGE)
    return nearest ? MATERIAL_SAMPLER_NEAREST_CLAMP : MATERIAL_SAMPLER_LINEAR_CLAMP;
  return nearest ? MATERIAL_SAMPLER_NEAREST_REPEAT : MATERIAL_SAMPLER_LINEAR_REPEAT;
}

// A cooked material stores a single sampler, so the slot order below is a priority: the first
// texture in range decides. Without a base colour texture, a nearest-clamp metallic-roughness
// texture beats a linear-repeat normal map, and the mismatch is only warned about.
u32 material_pick_sampler(const GltfDocument* doc, u32 material_index) {
  const GltfMaterial* m = &doc->materials[material_index];
  u32 slots[5] = {m->base_color_texture, m->metallic_roughness_texture, m->normal_texture, m->occlusion_texture,
                  m->emissive_texture};
  bool have = false, mixed = false;
  u32 mode = MATERIAL_SAMPLER_LINEAR_REPEAT;
  for (u32 t : slots) {
    if (t >= doc->texture_count) continue;
    u32 mt = gltf_texture_sampler_mode(doc, t);
    if (!have) {
      mode = mt;
      have = true;
    } else if (mt != mode) {
      mixed = true;
    }
  }
  if (mixed)
    LOG_WARN(ACH, "gltf: material '%' samples its textures with different samplers; every texture takes the base colour one",
             label_of(m));
  return mode;
}

// Maps a shader property name to the glTF texture that feeds it. An unknown name yields NO_INDEX,
// which texture_path_or_empty turns into an empty path. Occlusion has no name of its own here; it
// reaches the shader only through the texture bound as orm_map.
u32 gltf_material_texture_by_role(const GltfMaterial* m, const char* name) {
  if (strcmp(name, "albedo") == 0) return m->base_color_texture;
  if (strcmp(name, "normal_map") == 0) return m->normal_texture;
  if (strcmp(name, "orm_map") == 0) return m->metallic_roughness_texture;
  if (strcmp(name, "emission_map") == 0) return m->emissive_texture;
  return NO_INDEX;
}

// Collects "*" entries in the first pass and exact names in the second. The code that merges
// keywords and quality drops lets later entries replace earlier ones, so this order makes a named
// override beat the wildcard. A null name matches nothing, not even "*", so unnamed materials take
// no overrides.
void material_overrides_for(MaterialOverrideMatches* out, const ModelImportMaterialSettings* settings,
                            const char* name, Allocator* allocator) {
  out->items = nullptr;
  out->count = 0;
  if (!settings || !name || settings->material_override_count == 0) return;
  out->items = import_alloc<const MaterialOverride*>(allocator, settings->material_override_count);
  for (int pass = 0; pass < 2; ++pass) {
    for (u32 i = 0; i < settings->material_override_count; ++i) {
      const MaterialOverride* o = &settings->material_override[i];
      if (!o->material) continue;
      bool star = strcmp(o->material, "*") == 0;
      if (pass == 0 ? star : (!star && strcmp(o->material, name) == 0)) out->items[out->count++] = o;
    }
  }
}

// Merges the base keywords with those of the overrides, a later value replacing an earlier one in
// place. Base FOG with an empty value, "*" setting FOG to 0 and a named override setting it to 1
// end as one entry, FOG with 1. With nothing to merge the blob's keyword field is not written.
bool material_cook_keywords(BlobBuilder* b, MaterialBlobAsset* blob, const char* const* names,
                            const char* const* values, u32 count, const MaterialOverrideMatches* matches,
                            const char* label) {
  // An upper bound that counts duplicates too, which lets the scratch arrays below be sized once;
  // the blob's list is later allocated with the merged count.
  u32 total = count;
  if (matches)
    for (u32 i = 0; i < matches->count; ++i) total += matches->items[i]->keyword_count;
  if (total == 0) return true;
  ImportScratch scratch;
  Allocator* temp = scratch_beside(&scratch, b);
  const char** kn = import_alloc<const char*>(temp, total);
  const char** kv = import_alloc<const char*>(temp, total);
  u32 n = 0;
  for (u32 i = 0; i < count; ++i, ++n) {
    kn[n] = names[i];
    kv[n] = (values && values[i]) ? values[i] : "";
  }
  bool ok = true;
  for (u32 m = 0; matches && m < matches->count; ++m) {
    const MaterialOverride* o = matches->items[m];
    for (u32 k = 0; k < o->keyword_count; ++k) {
      const MaterialKeywordSpec* s = &o->keywords[k];
      if (!s->name || !s->name[0]) {
        LOG_ERROR(ACH, "material_override for '%': keyword[%] has no name", label, k);
        // The loop carries on so that every nameless keyword is logged in one run; the false
        // result then keeps the list out of the blob.
        ok = false;
        continue;
      }
      const char* value = s->value ? s->value : "";
      u32 j = 0;
      while (j < n && strcmp(kn[j], s->name) != 0) ++j;
      if (j < n) {
        kv[j] = value;
      } else {
        kn[n] = s->name;
        kv[n++] = value;
      }
    }
  }
  if (ok) {
    MaterialKeywordBlob* list = (MaterialKeywordBlob*)blob_builder_alloc(b, n * sizeof(MaterialKeywordBlob), 4);
    for (u32 i = 0; i < n; ++i) {
      set_string(b, &list[i].name, kn[i]);
      set_string(b, &list[i].value, kv[i]);
    }
    set_array(b, &blob->keywords, list, n, sizeof(MaterialKeywordBlob), "MaterialKeywordBlob");
  }
  import_scratch_end(&scratch);
  return ok;
}

// The shader's property list drives the result: each property of a supported type gets one entry,
// and a name not handled below gets zero or an empty path. Null is returned only when an
// override's keywords are rejected.
MaterialBlobAsset* material_cook_from_gltf(MaterialCook* cook, u32 index, const MaterialShaderBlobAsset* shader,
                                           const char* shader_path, const char* prefix, u32 bits,
                                           const MaterialOverrideMatches* matches, BlobBuilder* b) {
  const GltfDocument* doc = cook->doc;
  const GltfMaterial* m = &doc->materials[index];
  u32 prop_count = 0;
  const MaterialShaderPropertyBlob* sp =
      (const MaterialShaderPropertyBlob*)blob_ptr_get(&shader->properties, "MaterialShaderPropertyBlob",
                                                      sizeof(MaterialShaderPropertyBlob), &prop_count);
  auto usable = [](u32 t) {
    return t == MAT_PROP_FLOAT || t == MAT_PROP_VEC4 || t == MAT_PROP_TEXTURE || t == MAT_PROP_COLOR3 ||
           t == MAT_PROP_COLOR4;
  };
  // Counted beforehand because the properties are one contiguous array. The filling loop must
  // filter with the same test, or it would write past the allocation or leave entries unfilled.
  u32 slots = 0;
  for (u32 i = 0; i < prop_count; ++i) slots += usable(sp[i].type);

  MaterialBlobAsset* blob = (MaterialBlobAsset*)blob_builder_alloc(b, sizeof(MaterialBlobAsset), 8);
  set_string(b, &blob->shader_source.path, shader_path);
  blob->shader_source.type_size = sizeof(ShaderVariantBlobAsset);
  blob->shader_source.typehash = reflect_typehash("ShaderVariantBlobAsset");
  bool mask = m->alpha_mode == GLTF_ALPHA_MASK, blend = m->alpha_mode == GLTF_ALPHA_BLEND;
  blob->depth_test = 1;
  blob->depth_write = blend ? 0 : 1;
  blob->depth_compare = COMPARE_GREATER_EQUAL;
  blob->cull_mode = m->double_sided ? CULL_NONE : CULL_BACK;
  blob->is_transparent = blend;
  blob->alpha_cutoff = mask;
  if (blend) blob->blend = {1, BLEND_SRC_ALPHA, BLEND_ONE_MINUS_SRC_ALPHA, BLEND_OP_ADD, BLEND_ONE,
                            BLEND_ONE_MINUS_SRC_ALPHA, BLEND_OP_ADD};
  // Declares the glTF alpha mode final: material_cook_infer_alpha then leaves this blob's flags
  // alone, and material_cook_mark_alpha_unused may ignore its textures when it is opaque.
  blob->alpha_authoritative = 1;
  blob->sampler = material_pick_sampler(doc, index);

  // Mask and blend exclude each other, so at most nine entries are used: two variant keywords,
  // five fixed ones, one for alpha and one for emission. Grow the array when adding more than one.
  const char* names[10];
  u32 n = 0;
  if (bits & MATERIAL_VARIANT_SKINNED) names[n++] = "QX_RENDERER_SKINNED";
  if (bits & MATERIAL_VARIANT_MORPH) names[n++] = "QX_RENDERER_BLENDSHAPED";
  names[n++] = "QX_RENDERER_SHADOWS";
  names[n++] = "QX_RENDERER_LIGHTING_CLUSTERS";
  names[n++] = "QX_RENDERER_IBL";
  names[n++] = "QX_RENDERER_GTAO";
  names[n++] = "QX_RENDERER_FOG";
  if (mask) names[n++] = "QX_RENDERER_ALPHA_CUTOUT";
  if (blend) names[n++] = "QX_RENDERER_TRANSPARENT";
  if (m->emissive_texture < doc->texture_count) names[n++] = "QX_RENDERER_EMISSION_MAP";

  // A masked material gets its own shadow pass with the cutout shader. Since the blob then already
  // has a pass, material_cook_pass_override refuses to add passes to the same material.
  if (mask) {
    MaterialPassBlob* pass = (MaterialPassBlob*)blob_builder_alloc(b, sizeof(MaterialPassBlob), 8);
    set_string(b, &pass->source, k_cutout_shadow);
    pass->phase = RENDERER_PHASE_SHADOW;
    pass->depth_bias = -800.0f;
    pass->slope_scaled_depth_bias = -8.0f;
    set_array(b, &pass->keywords, nullptr, 0, sizeof(MaterialKeywordBlob), "MaterialKeywordBlob");
    set_array(b, &blob->passes, pass, 1, sizeof(MaterialPassBlob), "MaterialPassBlob");
  }
  if (!material_cook_keywords(b, blob, names, nullptr, n, matches, label_of(m))) return nullptr;

  MaterialPropertyBlob* props =
      slots ? (MaterialPropertyBlob*)blob_builder_alloc(b, slots * sizeof(MaterialPropertyBlob), 4) : nullptr;
  u32 k = 0;
  for (u32 i = 0; i < prop_count; ++i) {
    u32 type = sp[i].type;
    if (!usable(type)) continue;
    MaterialPropertyBlob* p = &props[k++];
    const char* name = blob_string_get(&sp[i].name);
    set_string(b, &p->name, name);
    if (type == MAT_PROP_FLOAT) {
      p->type = MAT_PROP_FLOAT;
      f32 v = 0;
      if (strcmp(name, "smoothness") == 0) {
        // Smoothness is the inverse of roughness, so a factor of 0.3 becomes 0.7. With a texture
        // the value is fixed at 1 and the factor is dropped, hence the warning for factors below
        // 1.
        if (m->metallic_roughness_texture == NO_INDEX) {
          v = 1.0f - m->roughness_factor;
        } else {
          v = 1.0f;
          if (m->roughness_factor < 1.0f)
            LOG_WARN(ACH, "glb: roughnessFactor % with a roughness texture is imported as 1", m->roughness_factor);
        }
      } else if (strcmp(name, "emission_intensity") == 0) {
        // A negative or NaN strength fails the comparison and becomes 0. A strength of 2 is stored
        // as 78643.2.
        v = (m->emissive_strength > 0 ? m->emissive_strength : 0) * 39321.6f;
      } else if (strcmp(name, "metallic") == 0) {
        v = m->metallic_factor;
      } else if (strcmp(name, "occlusion_strength") == 0) {
        // Only the metallic-roughness texture is bound as orm_map, so occlusion counts only when
        // it shares that texture. With a separate occlusion image the strength is 0, as the bound
        // texture does not carry that occlusion.
        v = (m->occlusion_texture < doc->texture_count && m->occlusion_texture == m->metallic_roughness_texture)
                ? m->occlusion_strength
                : 0;
      } else if (strcmp(name, "alpha_cutoff_offset") == 0) {
        // Stored relative to 0.5: a glTF cutoff of 0.5 gives 0 and one of 0.3 gives -0.2.
        v = mask ? m->alpha_cutoff - 0.5f : 0;
      }
      p->f = v;
    } else if (type == MAT_PROP_TEXTURE) {
      p->type = MAT_PROP_TEXTURE;
      p->texture.type_size = sizeof(TextureBlobAsset);
      p->texture.typehash = reflect_typehash("TextureBlobAsset");
      char path[MATERIAL_NAME_MAX + 512];
      texture_path_or_empty(doc, gltf_material_texture_by_role(m, name), prefix, path, sizeof path);
      set_string(b, &p->texture.path, path);
    } else {
      p->type = type == MAT_PROP_COLOR3 ? MAT_PROP_COLOR3 : MAT_PROP_COLOR4;
      f32 c[4] = {0, 0, 0, 0};
      if (strcmp(name, "emission_color") == 0) {
        c[0] = m->emissive_factor[0], c[1] = m->emissive_factor[1], c[2] = m->emissive_factor[2], c[3] = 1.0f;
      } else if (strcmp(name, "color") == 0) {
        memcpy(c, m->base_color_factor, sizeof c);
      }
      // Only the three colour channels are encoded; alpha is a linear quantity and stays as it is.
      for (u32 j = 0; j < 3; ++j) c[j] = material_linear_to_srgb(c[j]);
      memcpy(p->c4, c, sizeof c);
    }
  }
  set_array(b, &blob->properties, props, slots, sizeof(MaterialPropertyBlob), "MaterialPropertyBlob");
  return blob;
}

// An embedded description takes over from the PBR mapping. Without one, the scratch scope is
// closed and the ordinary path runs. A description that fails to parse does not fall back to PBR:
// null is returned, and material_cook_all reports a failed build.
MaterialBlobAsset* material_cook_variant(MaterialCook* cook, u32 index, const MaterialShaderBlobAsset* shader,
                                         const char* shader_path, const char* prefix, u32 bits,
                                         const MaterialOverrideMatches* matches, BlobBuilder* b) {
  const GltfMaterial* m = &cook->doc->materials[index];
  ImportScratch scratch;
  Allocator* temp = scratch_beside(&scratch, b);
  MaterialBlobAsset* blob = nullptr;
  char* text = material_extras_description(m->extras, temp);
  if (!text) {
    import_scratch_end(&scratch);
    return material_cook_from_gltf(cook, index, shader, shader_path, prefix, bits, matches, b);
  }
  GltfCustomMaterial* desc = material_description_parse(text, temp);
  if (!desc) {
    LOG_ERROR(ACH, "material '%': qx_material parse failed", label_of(m));
  } else {
    blob = material_cook_from_description(desc, cook->doc, prefix, &cook->shaders.lookup, matches, temp, b);
    if (blob) blob->sampler = material_pick_sampler(cook->doc, index);
  }
  import_scratch_end(&scratch);
  return blob;
}

// The first entry with the exact material name is used and later ones are ignored; "*" has no
// special meaning here. No match, or a match without passes, counts as success and changes
// nothing.
bool material_cook_pass_override(BlobBuilder* b, MaterialBlobAsset* blob, const ModelImportMaterialSettings* settings,
                                 const char* name) {
  if (!settings || !name) return true;
  const MaterialPassOverride* o = nullptr;
  for (u32 i = 0; i < settings->pass_override_count && !o; ++i)
    if (settings->pass_override[i].material && strcmp(settings->pass_override[i].material, name) == 0)
      o = &settings->pass_override[i];
  if (!o || o->pass_count == 0) return true;
  u32 have = blob->passes.size / sizeof(MaterialPassBlob);
  if (have) {
    LOG_ERROR(ACH, "pass_override for '%': material already declares % pass(es); author them in one place", name, have);
    return false;
  }
  if (o->pass_count > MATERIAL_MAX_PASSES) {
    LOG_ERROR(ACH, "pass_override for '%': % passes exceeds MATERIAL_MAX_PASSES (%)", name, o->pass_count,
              (u32)MATERIAL_MAX_PASSES);
    return false;
  }
  // This pointer is still written through after the strings and keyword lists below are allocated,
  // so the builder must not move earlier allocations.
  MaterialPassBlob* passes = (MaterialPassBlob*)blob_builder_alloc(b, o->pass_count * sizeof(MaterialPassBlob), 8);
  for (u32 i = 0; i < o->pass_count; ++i) {
    const MaterialPassSpec* s = &o->passes[i];
    MaterialPassBlob* p = &passes[i];
    set_string(b, &p->source, s->source);
    p->phase = s->phase;
    p->order = s->order;
    p->state_mask = s->state_mask;
    p->cull_mode = s->cull_mode;
    p->depth_compare = s->depth_compare;
    p->depth_write = s->depth_write;
    p->depth_bias = s->depth_bias;
    p->slope_scaled_depth_bias = s->slope_scaled_depth_bias;
    p->blend = s->blend;
    p->material_shader_handle = s->material_shader_handle;
    p->variant_handle = s->variant_handle;
    MaterialKeywordBlob* kw =
        s->keyword_count ? (MaterialKeywordBlob*)blob_builder_alloc(b, s->keyword_count * sizeof(MaterialKeywordBlob), 4)
                         : nullptr;
    for (u32 k = 0; k < s->keyword_count; ++k) {
      set_string(b, &kw[k].name, s->keywords[k].name);
      set_string(b, &kw[k].value, s->keywords[k].value);
    }
    set_array(b, &p->keywords, kw, s->keyword_count, sizeof(MaterialKeywordBlob), "MaterialKeywordBlob");
  }
  set_array(b, &blob->passes, passes, o->pass_count, sizeof(MaterialPassBlob), "MaterialPassBlob");
  return true;
}

// Merges the drops by keyword with the last threshold winning. If "*" drops FOG below 2 and a
// named override drops it below 1, one entry with 1 remains. Drops already in the blob are never
// merged with these; that combination is an error.
bool material_cook_quality_drops(BlobBuilder* b, MaterialBlobAsset* blob, const MaterialOverrideMatches* matches,
                                 const char* variant_name) {
  u32 total = 0;
  for (u32 i = 0; matches && i < matches->count; ++i) total += matches->items[i]->drop_count;
  // Returning here also covers null matches, which is why the later loop reads them without a
  // check.
  if (total == 0) return true;
  if (blob->quality_drops.size) {
    LOG_ERROR(ACH, "material_override for '%': the material already declares quality_drops; author them in one place",
              variant_name);
    return false;
  }
  ImportScratch scratch;
  Allocator* temp = scratch_beside(&scratch, b);
  const char** kw = import_alloc<const char*>(temp, total);
  u32* below = import_alloc<u32>(temp, total);
  u32 n = 0;
  for (u32 i = 0; i < matches->count; ++i) {
    const MaterialOverride* o = matches->items[i];
    for (u32 d = 0; d < o->drop_count; ++d) {
      const char* k = o->drops[d].keyword ? o->drops[d].keyword : "";
      u32 j = 0;
      while (j < n && strcmp(kw[j], k) != 0) ++j;
      if (j == n) kw[n++] = k;
      below[j] = o->drops[d].below;
    }
  }
  MaterialQualityDropBlob* drops = (MaterialQualityDropBlob*)blob_builder_alloc(b, n * sizeof(MaterialQualityDropBlob), 4);
  for (u32 i = 0; i < n; ++i) {
    set_string(b, &drops[i].keyword, kw[i]);
    drops[i].below = below[i];
  }
  set_array(b, &blob->quality_drops, drops, n, sizeof(MaterialQualityDropBlob), "MaterialQualityDropBlob");
  import_scratch_end(&scratch);
  return true;  // the finished blob is checked by material_cook_all
}

static void list_push(CookedMaterialList* list, const CookedMaterial& item) {
  // Growth copies into a new array and leaves the old one to the allocator. One material with four
  // variants starts at capacity 2, and the third push moves the list to 8.
  if (list->count == list->capacity) {
    u32 cap = list->capacity < 8 ? 8 : list->capacity * 2;
    CookedMaterial* items = import_alloc<CookedMaterial>(list->allocator, cap);
    if (list->count) memcpy(items, list->items, list->count * sizeof(CookedMaterial));
    list->items = items;
    list->capacity = cap;
  }
  list->items[list->count++] = item;
}

// On failure the list keeps the variants cooked before it, so a caller must go by the return value
// and not by the count.
bool material_cook_all(MaterialCook* cook, const char* prefix, Allocator* allocator, CookedMaterialList* out) {
  const GltfDocument* doc = cook->doc;
  cook->message[0] = 0;
  out->allocator = allocator;
  out->count = 0;
  out->capacity = doc->material_count ? doc->material_count * 2 : 1;
  out->items = import_alloc<CookedMaterial>(allocator, out->capacity);
  if (!material_shader_default(&cook->shaders, allocator)) {
    snprintf(cook->message, sizeof cook->message, "material shader %s is not cooked", cook->shaders.default_path);
    return false;
  }
  cook->base_names = material_base_names(doc->materials, doc->material_count, allocator);
  for (u32 mi = 0; mi < doc->material_count; ++mi) {
    const GltfMaterial* m = &doc->materials[mi];
    const char* mname = (m->name && m->name[0]) ? m->name : nullptr;
    u32 mask = material_variant_mask(doc, mi);
    // Each value of bits is one combination of the skinned and morph flags, and the mask has one
    // bit per combination: a mask of 5 cooks combinations 0 and 2.
    for (u32 bits = 0; bits < 4; ++bits) {
      if (!(mask & (1u << bits))) continue;
      char* vname = import_alloc<char>(allocator, MATERIAL_VARIANT_NAME_CAP);
      material_variant_name(vname, MATERIAL_VARIANT_NAME_CAP, cook->base_names[mi], bits);
      const char* shader_path = nullptr;
      const MaterialShaderBlobAsset* shader = nullptr;
      // The shader is chosen before the scratch scope and the builder are opened, so this early
      // return has nothing to close. The chooser is handed the message buffer for its own error
      // text.
      if (!material_shader_choose(&cook->shaders, mname, allocator, &shader_path, &shader, cook->message,
                                  sizeof cook->message))
        return false;
      MaterialOverrideMatches matches;
      // Overrides match the name from the glTF document, not the variant name, so one entry
      // applies to all variants of a material.
      material_overrides_for(&matches, cook->settings, mname, allocator);
      ImportScratch scratch;
      // Passing the caller's allocator keeps the scratch off its arena. The finished blob is
      // written there while the scope is open and has to outlive it.
      Allocator* temp = import_scratch_begin(&scratch, allocator);
      BlobBuilder b;
      blob_builder_begin(&b, allocator_get_arena(temp));
      MaterialBlobAsset* blob =
          cook->mtoon ? mtoon_build_material(cook->mtoon, doc, mi, shader, shader_path, prefix, &matches, &b)
                      : material_cook_variant(cook, mi, shader, shader_path, prefix, bits, &matches, &b);
      // Errors are noted here and reported after the builder and the scratch have been closed, so
      // each failure path releases them.
      const char* error = nullptr;
      if (!blob) {
        error = "build";
      } else {
        if (cook->cutout_shadow_bias != 0 && blob->alpha_cutoff) blob->depth_bias = cook->cutout_shadow_bias;
        if (mname && cook->settings && !material_cook_pass_override(&b, blob, cook->settings, mname)) error = "pass";
        else if (!material_cook_quality_drops(&b, blob, &matches, vname)) error = "drops";
      }
      void* data = nullptr;
      u32 size = 0;
      if (!error) {
        // The header records the builder's size, so nothing may be added to the builder between
        // this line and the finish.
        blob_header_fill(&blob->header, "MaterialBlobAsset", b.size);
        data = blob_builder_finish(&b, allocator);
        size = b.size;
        if (!data) error = "build";
      }
      blob_builder_end(&b);
      import_scratch_end(&scratch);
      // Runs on the finished bytes and so covers drops from an override as well as those a
      // description brought along.
      if (!error && !material_blob_validate_quality_drops((const MaterialBlobAsset*)data, vname)) error = "drops";
      if (error) {
        if (strcmp(error, "build") == 0) fail(cook, "material '%s' build failed", vname);
        else if (strcmp(error, "pass") == 0) fail(cook, "pass_override for material '%s' failed", mname);
        else fail(cook, "material_override quality_drops for material '%s' failed", vname);
        return false;
      }
      list_push(out, CookedMaterial{vname, data, size});
    }
  }
  return true;
}

// A null shader or an unknown property answers 0, which makes material_cook_infer_alpha treat the
// texture's alpha as opacity.
u32 material_shader_alpha_is_data(const MaterialShaderBlobAsset* shader, const char* name) {
  if (!shader || !name) return 0;
  u32 n = 0;
  const MaterialShaderPropertyBlob* sp =
      (const MaterialShaderPropertyBlob*)blob_ptr_get(&shader->properties, "MaterialShaderPropertyBlob",
                                                      sizeof(MaterialShaderPropertyBlob), &n);
  for (u32 i = 0; i < n; ++i)
    if (strcmp(blob_string_get(&sp[i].name), name) == 0) return sp[i].alpha_is_data;
  return 0;
}

// The first image record whose description path equals `path`, or -1.
static i32 find_image(const char* prefix, const ModelImportTexture* textures, u32 count, const char* path) {
  u64 plen = strlen(prefix);
  if (path[0] != '/' || strncmp(path + 1, prefix, plen) != 0) return -1;
  const char* rest = path + 1 + plen;
  u64 rlen = strlen(rest);
  // The length test comes first because the subtraction is unsigned and would wrap for a shorter
  // rest. For "skin.qxt" the rest has 8 characters, leaving 4 to compare; the equal-length test
  // below keeps "skin2" from matching.
  if (rlen < 4 || strcmp(rest + rlen - 4, ".qxt") != 0) return -1;
  for (u32 i = 0; i < count; ++i) {
    const char* name = textures[i].name ? textures[i].name : "";
    if (strlen(name) == rlen - 4 && strncmp(name, rest, rlen - 4) == 0) return (i32)i;
  }
  return -1;
}

static const MaterialPropertyBlob* props_of(const MaterialBlobAsset* m, u32* n) {
  return (const MaterialPropertyBlob*)blob_ptr_get(&m->properties, "MaterialPropertyBlob", sizeof(MaterialPropertyBlob), n);
}

void material_cook_mark_alpha_unused(const MaterialCook* cook, const char* prefix, ModelImportTexture* textures,
                                     u32 texture_count, const CookedMaterialList* list) {
  (void)cook;
  ImportScratch scratch;
  Allocator* temp = import_scratch_begin(&scratch, nullptr);
  // The loops below only ever write ones, so this relies on import_alloc returning zeroed memory.
  u8* sampled = import_alloc<u8>(temp, texture_count);
  for (u32 i = 0; i < list->count; ++i) {
    const MaterialBlobAsset* m = (const MaterialBlobAsset*)list->items[i].data;
    // Only a material that is declared and opaque can be ruled out. One whose alpha is still open
    // counts as sampling it, so this pass gives the same answer before or after
    // material_cook_infer_alpha.
    if (m->alpha_authoritative && !m->alpha_cutoff && !m->is_transparent) continue;
    u32 n = 0;
    const MaterialPropertyBlob* p = props_of(m, &n);
    for (u32 k = 0; k < n; ++k) {
      if (p[k].type != MAT_PROP_TEXTURE || p[k].texture.path.len == 0) continue;
      i32 img = find_image(prefix, textures, texture_count, blob_string_get(&p[k].texture.path));
      if (img >= 0) sampled[img] = 1;
    }
  }
  // One non-opaque user is enough to keep a shared texture's alpha. A texture no material refers
  // to is marked unused, and records without a blob are skipped.
  for (u32 i = 0; i < texture_count; ++i)
    if (textures[i].blob) ((TextureBlobAsset*)textures[i].blob)->alpha_unused = sampled[i] ? 0 : 1;
  import_scratch_end(&scratch);
}

// Fills in the alpha mode of blobs that left it open, from what their textures contain. Blobs from
// material_cook_from_gltf are declared and pass through unchanged. Different textures of one
// material may set both flags, since neither clears the other.
void material_cook_infer_alpha(const MaterialCook* cook, const char* prefix, const ModelImportTexture* textures,
                               u32 texture_count, CookedMaterialList* list, Allocator* allocator) {
  for (u32 i = 0; i < list->count; ++i) {
    MaterialBlobAsset* m = (MaterialBlobAsset*)list->items[i].data;
    const MaterialShaderBlobAsset* shader = nullptr;
    if (cook->shaders.lookup.fn && m->shader_source.path.len)
      shader = cook->shaders.lookup.fn(cook->shaders.lookup.user, blob_string_get(&m->shader_source.path), allocator);
    u32 n = 0;
    const MaterialPropertyBlob* p = props_of(m, &n);
    for (u32 k = 0; k < n; ++k) {
      if (p[k].type != MAT_PROP_TEXTURE || p[k].texture.path.len == 0) continue;
      if (material_shader_alpha_is_data(shader, blob_string_get(&p[k].name))) continue;
      i32 img = find_image(prefix, textures, texture_count, blob_string_get(&p[k].texture.path));
      if (img < 0 || m->alpha_authoritative) continue;
      const ModelImportTexture* t = &textures[img];
      // A blob that writes depth is left opaque even when its texture has alpha.
      if (!t->has_alpha || m->depth_write) continue;
      if (t->has_alpha_cutoff) {
        m->alpha_cutoff = 1;
      } else {
        m->is_transparent = 1;
      }
    }
  }
}
