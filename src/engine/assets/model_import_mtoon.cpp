// VRM toon material values and their material blob.
#include "engine/assets/model_import_mtoon.h"

#include <string.h>

#include "engine/assets/asset_blobs.h"
#include "engine/assets/asset_builtin.h"
#include "engine/assets/model_import_internal.h"
#include "engine/assets/model_import_material.h"
#include "lib/formats/formats_blob.h"
#include "lib/formats/formats_json.h"
#include "lib/gltf/gltf.h"

// Reads toon shading values from the JSON chunk of a GLB and writes one material's values into a
// blob shaped by a shader's property list. vrm_read_mtoon walks the "materials" array with nested
// for_members callbacks that share one JsonReader, so each callback must leave the reader just
// past its value. A record is filled with defaults before its extension is read, and members the
// file omits keep them. mtoon_build_material later picks the record by material index and asks
// mtoon_texture_slot and mtoon_vec4_property for values by property name.
void mtoon_params_init(MtoonParams* p) {
  // Zeroing first covers every field not named below, including present, which stays 0 until an
  // extension object is read. Factors that multiply a colour start at 1 so that an omitted one
  // changes nothing.
  memset(p, 0, sizeof(*p));
  for (u32 i = 0; i < 3; ++i) {
    p->shade_color[i] = p->matcap_color[i] = p->blush_tint[i] = p->nervous_tint[i] = p->star_eyes_tint[i] = 1;
  }
  // Texture fields need -1 because 0 is a valid index: left at the zero from memset, a material
  // without a shade texture would use the document's first texture.
  p->shade_texture = p->shading_shift_texture = p->matcap_texture = p->rim_texture = p->highlight_texture = -1;
  p->blush_texture = p->nervous_texture = p->star_eyes_texture = p->teary_noise_texture = p->teary_mask_texture = -1;
  p->shading_toony = 0.9f;
  p->shading_shift_texture_scale = 1;
  p->gi_equalization = 0.9f;
  p->rim_fresnel_power = 5;
  p->rim_lighting_mix = 1;
  p->outline_lighting_mix = 1;
  p->teary_value = 1;
  p->teary_frequency = 3;
  p->teary_speed = 0.3f;
  p->teary_amplitude = 0.008f;
}

// Walks the members of the object at the reader, calling fn(key) with the reader at each value;
// fn must consume the value. False (the rest skipped) when the value is not a well-formed object.
template <typename Fn>
static bool for_members(JsonReader* r, Fn fn) {
  json_skip_ws(r);
  // Skipping the value still moves the reader past it, so a caller that ignores the false result
  // can go on with the next member.
  if (json_peek(r) != '{') return json_skip_value(r) && false;
  json_next_char(r);
  if (json_match_char(r, '}')) return true;
  for (;;) {
    json_skip_ws(r);
    char* key = json_read_string(r);
    if (!key || !json_match_colon(r)) return false;
    json_skip_ws(r);
    // The position is remembered to notice a callback that consumed nothing. Its value is then
    // skipped here, because the loop would otherwise look for a comma while still standing on the
    // value.
    u32 before = r->pos;
    fn(key);
    if (r->error) return false;
    if (r->pos == before && !json_skip_value(r)) return false;
    if (json_match_comma(r)) continue;
    return json_match_char(r, '}');
  }
}

// Anything that does not start like a number is skipped and read as 0. A key that is present with
// null or true therefore overwrites the default: "shadingToonyFactor": null gives 0, not 0.9.
static f32 read_f32(JsonReader* r) {
  json_skip_ws(r);
  char c = json_peek(r);
  if (c == '-' || (c >= '0' && c <= '9')) return (f32)json_read_number(r);
  json_skip_value(r);
  return 0;
}

// A value that is not an object leaves the index at -1. The scale is written only when the member
// exists, so the caller's preset value, 1 for the shading shift texture, survives an object that
// holds just an index.
i32 json_read_texture_index(JsonReader* r, f32* out_scale) {
  i32 index = -1;
  for_members(r, [&](const char* key) {
    if (strcmp(key, "index") == 0) {
      f64 v = read_f32(r);
      // The range test runs before the cast because converting an out-of-range float to i32 is
      // undefined. A fraction is truncated, so 3.7 gives 3, while -1 and 3e9 both give -1.
      index = (v >= 0 && v < 2147483647.0) ? (i32)v : -1;
    } else if (out_scale && strcmp(key, "scale") == 0) {
      *out_scale = read_f32(r);
    } else {
      json_skip_value(r);
    }
  });
  return index;
}

void json_read_vec3(JsonReader* r, f32 out[3]) {
  // The output is cleared before the type is checked, so a present key replaces the whole default:
  // [0.5] on a white tint gives (0.5, 0, 0), and a string gives black.
  out[0] = out[1] = out[2] = 0;
  json_skip_ws(r);
  if (json_peek(r) != '[') {
    json_skip_value(r);
    return;
  }
  json_next_char(r);
  if (json_match_char(r, ']')) return;
  for (u32 i = 0;; ++i) {
    f32 v = read_f32(r);
    if (r->error) return;
    // Elements after the third are still read and then dropped, which keeps the reader in step up
    // to the closing bracket.
    if (i < 3) out[i] = v;
    if (json_match_comma(r)) continue;
    json_match_char(r, ']');
    return;
  }
}

// Overwrites just the members it finds, so the record must already have gone through
// mtoon_params_init. The three tables pair a JSON key with its destination field and sort the keys
// by value shape: triple, texture object or number. Supporting another plain value takes one more
// table row.
void vrm_read_mtoon_material(JsonReader* r, MtoonParams* p) {
  p->present = 1;
  struct Vec {
    const char* key;
    f32* dst;
  } vecs[] = {{"shadeColorFactor", p->shade_color},        {"matcapFactor", p->matcap_color},
              {"parametricRimColorFactor", p->rim_color},  {"highlightColorFactor", p->highlight_color},
              {"faceShadingCenter", p->face_center},       {"outlineColorFactor", p->outline_color},
              {"blushTintFactor", p->blush_tint},          {"nervousTintFactor", p->nervous_tint},
              {"starEyesTintFactor", p->star_eyes_tint}};
  struct Tex {
    const char* key;
    i32* dst;
  } texs[] = {{"shadeMultiplyTexture", &p->shade_texture},     {"matcapTexture", &p->matcap_texture},
              {"rimMultiplyTexture", &p->rim_texture},         {"highlightMultiplyTexture", &p->highlight_texture},
              {"blushMultiplyTexture", &p->blush_texture},     {"nervousMultiplyTexture", &p->nervous_texture},
              {"starEyesMaskTexture", &p->star_eyes_texture},  {"tearyNoiseTexture", &p->teary_noise_texture},
              {"tearyMaskTexture", &p->teary_mask_texture}};
  struct Num {
    const char* key;
    f32* dst;
  } nums[] = {{"shadingShiftFactor", &p->shading_shift},
              {"shadingToonyFactor", &p->shading_toony},
              {"giEqualizationFactor", &p->gi_equalization},
              {"parametricRimFresnelPowerFactor", &p->rim_fresnel_power},
              {"parametricRimLiftFactor", &p->rim_lift},
              {"rimLightingMixFactor", &p->rim_lighting_mix},
              {"highlightShiftFactor", &p->highlight_shift},
              {"highlightToonyFactor", &p->highlight_toony},
              {"highlightEnabledFactor", &p->highlight_enabled},
              {"highlightUseTexture", &p->highlight_uses_texture},
              {"faceShadingNormalBlend", &p->face_normal_blend},
              {"outlineWidthFactor", &p->outline_width},
              {"outlineLightingMixFactor", &p->outline_lighting_mix},
              {"blushValueFactor", &p->blush_value},
              {"nervousValueFactor", &p->nervous_value},
              {"starEyesValueFactor", &p->star_eyes_value},
              {"tearyEnabled", &p->teary_enabled},
              {"tearyValueFactor", &p->teary_value},
              {"tearyFrequencyFactor", &p->teary_frequency},
              {"tearySpeedFactor", &p->teary_speed},
              {"tearyAmplitudeFactor", &p->teary_amplitude},
              {"rimVertexColorMaskEnabled", &p->rim_vertex_color_mask},
              {"outlineVertexColorMaskEnabled", &p->outline_vertex_color_mask}};
  for_members(r, [&](const char* key) {
    // The returns in these loops leave the callback for this one key, not the member walk. Each
    // follows a reader that consumed the value, so falling through to the skip at the end would
    // swallow the next part of the text.
    for (const Vec& v : vecs)
      if (strcmp(key, v.key) == 0) return json_read_vec3(r, v.dst);
    for (const Tex& t : texs)
      if (strcmp(key, t.key) == 0) {
        *t.dst = json_read_texture_index(r);
        return;
      }
    for (const Num& n : nums)
      if (strcmp(key, n.key) == 0) {
        *n.dst = read_f32(r);
        return;
      }
    // This texture stays out of the table because it is the one whose "scale" is kept as well.
    if (strcmp(key, "shadingShiftTexture") == 0) {
      p->shading_shift_texture = json_read_texture_index(r, &p->shading_shift_texture_scale);
    } else if (strcmp(key, "outlineWidthMode") == 0) {
      json_skip_ws(r);
      // The type is checked before reading, so a number or null in this place is skipped instead
      // of being parsed as a string. Both that case and an unknown word give mode 0.
      char* s = json_peek(r) == '"' ? json_read_string(r) : nullptr;
      if (!s) json_skip_value(r);
      p->outline_width_mode = !s ? 0 : strcmp(s, "worldCoordinates") == 0 ? 1 : strcmp(s, "screenCoordinates") == 0 ? 2 : 0;
    } else {
      json_skip_value(r);
    }
  });
}

// Assembles the value byte by byte, so the source needs no alignment. The top byte is cast first
// because a u8 promotes to int, and shifting a byte of 128 or more by 24 would reach the sign bit.
static u32 read_u32_le(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | ((u32)p[3] << 24); }

MtoonParamSet* vrm_read_mtoon(const void* bytes, u64 size, Allocator* allocator) {
  const u8* b = (const u8*)bytes;
  // The 12-byte GLB header is followed by the first chunk's length at offset 12, its type at 16
  // and its data at 20. The size test comes first so that these reads stay inside the buffer.
  if (!b || size < 20 || memcmp(b, "glTF", 4) != 0 || read_u32_le(b + 16) != 0x4E4F534Au) return nullptr;
  // Held as u64 so that adding 20 cannot wrap: a length of 0xFFFFFFFF stays larger than any small
  // file and is refused.
  u64 len = read_u32_le(b + 12);
  if (len + 20 > size) return nullptr;
  // Only a material extension named VRMC_materials_mtoon yields values: a JSON text without that
  // name and without escapes (through which a key could still spell it) has none, and is not
  // read a second time.
  const char* text = (const char*)b + 20;
  if (!memchr(text, '\\', len) && !memmem(text, len, "VRMC_materials_mtoon", 20)) return nullptr;
  // The parser works on its own copy with a terminating zero, since the chunk is followed directly
  // by other bytes or by the end of the buffer.
  char* json = import_alloc<char>(allocator, len + 1, false);
  memcpy(json, b + 20, len);
  json[len] = 0;
  MtoonParamSet* set = import_alloc<MtoonParamSet>(allocator, 1);
  set->params = import_alloc<MtoonParams>(allocator, MTOON_MAX_MATERIALS);
  JsonReader r;
  json_reader_init_n(&r, json, (u32)len, allocator);
  bool any = false;
  json_skip_ws(&r);
  // A root that is not an object must be caught here, because the result of the walk below is not
  // used.
  if (json_peek(&r) != '{') return nullptr;
  bool ok = for_members(&r, [&](const char* key) {
    json_skip_ws(&r);
    if (strcmp(key, "materials") != 0 || json_peek(&r) != '[') {
      json_skip_value(&r);
      return;
    }
    json_next_char(&r);
    if (json_match_char(&r, ']')) return;
    for (u32 i = 0;; ++i) {
      json_skip_ws(&r);
      // Records are stored by array position, so materials without the extension also get one,
      // with defaults and present 0. With toon values on material 2 alone, count still reaches at
      // least 3. Entries from 1024 on are skipped but still parsed, which lets the walk reach the
      // end of the array.
      if (i < MTOON_MAX_MATERIALS) {
        mtoon_params_init(&set->params[i]);
        set->count = i + 1;
        if (json_peek(&r) == '{') {
          for_members(&r, [&](const char* k) {
            if (strcmp(k, "extensions") != 0) return (void)json_skip_value(&r);
            for_members(&r, [&](const char* ext) {
              if (strcmp(ext, "VRMC_materials_mtoon") == 0) {
                vrm_read_mtoon_material(&r, &set->params[i]);
                any = true;
              } else {
                json_skip_value(&r);
              }
            });
          });
        } else {
          json_skip_value(&r);
        }
      } else {
        json_skip_value(&r);
      }
      if (r.error) return;
      if (json_match_comma(&r)) continue;
      json_match_char(&r, ']');
      return;
    }
  });
  (void)ok;
  // The decision rests on having met the extension, not on a complete parse: if the JSON breaks
  // after material 4, the values read up to there are still returned.
  return any ? set : nullptr;
}

// Base colour, normal and emissive textures come from the glTF material, whose "none" is
// 0xFFFFFFFF, and the others from the toon record, whose "none" is -1. The lambda brings both to
// -1, and an unknown name gives -1 too, so the blob builder leaves that property out.
i32 mtoon_texture_slot(const GltfMaterial* m, const MtoonParams* p, const char* name) {
  auto idx = [](u32 v) { return v == 0xFFFFFFFFu ? -1 : (i32)v; };
  if (strcmp(name, "map") == 0) return idx(m->base_color_texture);
  if (strcmp(name, "shade_map") == 0) return p->shade_texture;
  if (strcmp(name, "normal_map") == 0) return idx(m->normal_texture);
  if (strcmp(name, "emissive_map") == 0) return idx(m->emissive_texture);
  if (strcmp(name, "matcap_map") == 0) return p->matcap_texture;
  if (strcmp(name, "rim_map") == 0) return p->rim_texture;
  if (strcmp(name, "shading_shift_map") == 0) return p->shading_shift_texture;
  if (strcmp(name, "highlight_map") == 0) return p->highlight_texture;
  if (strcmp(name, "blush_mask") == 0) return p->blush_texture;
  if (strcmp(name, "nervous_mask") == 0) return p->nervous_texture;
  if (strcmp(name, "star_eyes_mask") == 0) return p->star_eyes_texture;
  if (strcmp(name, "teary_noise") == 0) return p->teary_noise_texture;
  if (strcmp(name, "teary_mask") == 0) return p->teary_mask_texture;
  return -1;
}

// Packs scalars into vector slots, so the component order here has to match what the shader reads:
// rim_color, for instance, carries the rim lighting mix in w. An unknown name falls through to (0,
// 0, 0, 1).
void mtoon_vec4_property(const GltfMaterial* m, const MtoonParams* p, const char* name, f32 o[4]) {
  auto set = [&](f32 x, f32 y, f32 z, f32 w) { o[0] = x, o[1] = y, o[2] = z, o[3] = w; };
  auto rgb = [&](const f32* c, f32 w) { set(c[0], c[1], c[2], w); };
  if (strcmp(name, "lit_color") == 0) return rgb(m->base_color_factor, m->base_color_factor[3]);
  if (strcmp(name, "shade_color") == 0) return rgb(p->shade_color, 1);
  if (strcmp(name, "rim_color") == 0) return rgb(p->rim_color, p->rim_lighting_mix);
  // A negative strength is clamped to 0 before scaling; strength 1 puts 39321.6 into w, and the
  // colour itself stays unscaled.
  if (strcmp(name, "emissive") == 0)
    return rgb(m->emissive_factor, (m->emissive_strength > 0 ? m->emissive_strength : 0) * 39321.6f);
  if (strcmp(name, "matcap_color") == 0) return rgb(p->matcap_color, 1);
  if (strcmp(name, "toon") == 0) return set(p->shading_shift, p->shading_toony, p->rim_fresnel_power, p->rim_lift);
  if (strcmp(name, "highlight_color") == 0) return rgb(p->highlight_color, 0);
  if (strcmp(name, "highlight_params") == 0)
    return set(p->highlight_shift, p->highlight_toony, p->highlight_enabled, p->highlight_uses_texture);
  if (strcmp(name, "face_params") == 0) return rgb(p->face_center, p->face_normal_blend);
  if (strcmp(name, "gi_params") == 0)
    return set(p->gi_equalization, p->shading_shift_texture_scale, 1, p->rim_vertex_color_mask);
  if (strcmp(name, "outline_color") == 0) return rgb(p->outline_color, 1);
  if (strcmp(name, "outline_params") == 0)
    return set(p->outline_width, p->outline_lighting_mix, (f32)p->outline_width_mode, p->outline_vertex_color_mask);
  if (strcmp(name, "blush_color") == 0) return rgb(p->blush_tint, 1);
  if (strcmp(name, "nervous_color") == 0) return rgb(p->nervous_tint, 1);
  if (strcmp(name, "blush_params") == 0) return set(p->blush_value, p->nervous_value, 0, 0);
  if (strcmp(name, "star_eyes_tint") == 0) return rgb(p->star_eyes_tint, 1);
  if (strcmp(name, "star_teary_params") == 0)
    return set(p->star_eyes_value, p->teary_enabled, p->teary_value, p->teary_amplitude);
  if (strcmp(name, "teary_params2") == 0) return set(p->teary_frequency, p->teary_speed, 0, 0);
  set(0, 0, 0, 1);
}

MaterialBlobAsset* mtoon_build_material(const MtoonParamSet* set, const GltfDocument* doc, u32 index,
                                        const MaterialShaderBlobAsset* shader, const char* shader_path,
                                        const char* prefix, const MaterialOverrideMatches* matches, BlobBuilder* b) {
  MtoonParams defaults;
  // A null set or an index past its count falls back to a local default record, so a material
  // without toon values can still be built. The index must be valid for doc->materials, which is
  // read without a check.
  const MtoonParams* p = set && index < set->count ? &set->params[index] : nullptr;
  if (!p) {
    mtoon_params_init(&defaults);
    p = &defaults;
  }
  const GltfMaterial* m = &doc->materials[index];
  u32 n = 0;
  auto* sp = (const MaterialShaderPropertyBlob*)blob_ptr_get(&shader->properties, "MaterialShaderPropertyBlob",
                                                             sizeof(MaterialShaderPropertyBlob), &n);
  // One predicate drives both the count and the fill loop. They have to agree, because the
  // property array is allocated from the count: an entry accepted just in the second pass would be
  // written past its end. Textures without a slot are left out, as are types not listed here.
  auto counted = [&](const MaterialShaderPropertyBlob& s) {
    if (s.type == MAT_PROP_FLOAT || s.type == MAT_PROP_VEC4 || s.type == MAT_PROP_COLOR3 || s.type == MAT_PROP_COLOR4)
      return true;
    return s.type == MAT_PROP_TEXTURE && mtoon_texture_slot(m, p, blob_string_get(&s.name)) != -1;
  };
  u32 count = 0;
  for (u32 i = 0; i < n; ++i) count += counted(sp[i]);
  // Allocated before anything else this function adds, because the material has to sit at the
  // start of the builder. The pointer is used until the end, across later builder calls, so
  // allocations must keep their place.
  MaterialBlobAsset* blob = (MaterialBlobAsset*)blob_builder_alloc(b, sizeof(MaterialBlobAsset), 8);
  const char* path = shader_path ? shader_path : "";
  if (path[0]) blob_builder_string(b, &blob->shader_source.path, path, (u32)strlen(path));
  blob->shader_source.type_size = sizeof(ShaderVariantBlobAsset);
  blob->shader_source.typehash = reflect_typehash("ShaderVariantBlobAsset");
  bool blend = m->alpha_mode == GLTF_ALPHA_BLEND, mask = m->alpha_mode == GLTF_ALPHA_MASK;
  blob->depth_test = 1;
  blob->depth_write = blend ? 0 : 1;
  blob->depth_compare = 3;  // greater-or-equal (reversed depth)
  blob->cull_mode = m->double_sided ? 0 : 1;
  blob->is_transparent = blend;
  // Holds 0 or 1 here, telling whether masking is on. The threshold itself travels in the
  // "alpha_cutoff" float property below.
  blob->alpha_cutoff = mask;
  if (blend) blob->blend = {1, 4, 5, 0, 1, 5, 0};
  MaterialPropertyBlob* props =
      count ? (MaterialPropertyBlob*)blob_builder_alloc(b, count * sizeof(MaterialPropertyBlob), 4) : nullptr;
  blob->properties.type_size = sizeof(MaterialPropertyBlob);
  blob->properties.typehash = reflect_typehash("MaterialPropertyBlob");
  blob->properties.size = count * (u32)sizeof(MaterialPropertyBlob);
  if (count) blob_builder_record(b, &blob->properties.offset, props);
  u32 k = 0;
  for (u32 i = 0; i < n; ++i) {
    if (!counted(sp[i])) continue;
    MaterialPropertyBlob* o = &props[k++];
    const char* name = blob_string_get(&sp[i].name);
    if (name[0]) blob_builder_string(b, &o->name, name, (u32)strlen(name));
    if (sp[i].type == MAT_PROP_FLOAT) {
      o->type = MAT_PROP_FLOAT;
      // Float properties other than a masked material's cutoff are written as 0; the toon values
      // reach the shader through vectors.
      o->f = (strcmp(name, "alpha_cutoff") == 0 && mask) ? m->alpha_cutoff : 0;
    } else if (sp[i].type == MAT_PROP_TEXTURE) {
      o->type = MAT_PROP_TEXTURE;
      o->texture.type_size = sizeof(TextureBlobAsset);
      o->texture.typehash = reflect_typehash("TextureBlobAsset");
      char tpath[512];
      // When no path can be formed, the property stays in the array with its type set and no path
      // written.
      if (material_texture_path(doc, (u32)mtoon_texture_slot(m, p, name), prefix, tpath, sizeof tpath))
        blob_builder_string(b, &o->texture.path, tpath, (u32)strlen(tpath));
    } else {
      o->type = sp[i].type;
      mtoon_vec4_property(m, p, name, o->v4);
    }
  }
  const char* label = (m->name && m->name[0]) ? m->name : "(unnamed)";
  if (!material_cook_keywords(b, blob, nullptr, nullptr, 0, matches, label)) return nullptr;
  return blob;
}
