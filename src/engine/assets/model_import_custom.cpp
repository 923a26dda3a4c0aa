// Custom material descriptions: reflected records, the extras scan, and the blob writer.
#include "engine/assets/model_import_custom.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "engine/assets/asset_builtin.h"
#include "engine/assets/model_import_material.h"
#include "engine/assets/model_import_shader.h"
#include "lib/formats/formats_blob.h"
#include "lib/formats/formats_json.h"
#include "lib/gltf/gltf.h"
#include "os/core/os_log.h"

// Finds a custom material description in glTF extras, parses it into runtime records and cooks
// those into a material blob. The constant tables in the first half describe the records field by
// field, and the JSON parser fills the records through them, so tables and structs must change
// together. Cooking then checks names, shader paths, texture paths and the pass count while
// writing, and gives up with null at the first failure. A compiled shader, when the lookup finds
// one, serves to tell colours from plain vectors.
#define ACH "assets"

// ---------------------------------------------------------------------------------------------
// Reflected records (runtime types: plain pointers, never stored in a blob)

namespace {

// Takes the descriptor by value and returns the changed copy, which lets the tables below be built
// from expressions.
constexpr FieldInfo with_enum(FieldInfo f, const EnumInfo* e) {
  f.enum_info = e;
  return f;
}
// Describes an inline array with its count in front. The field's offset is that of the count, and
// count_prefix is the distance from there to the first element: a count at 100 with elements at
// 104 gives 4. The size covers the full capacity without the prefix.
constexpr FieldInfo fixed_array(const char* name, u32 offset, u32 elements_offset, u32 count, const TypeInfo* element,
                                u32 element_size) {
  FieldInfo f = reflect_field(name, FIELD_TYPE_FIXED_ARRAY, offset, count * element_size, element);
  f.array_count = count;
  f.element_field_type = FIELD_TYPE_STRUCT;
  f.count_prefix = elements_offset - offset;
  return f;
}
// Takes the element size from the member itself; sizeof does not evaluate its operand, so the null
// pointer is never followed.
#define F_FIXED(T, m, count_member, capacity, elem) \
  fixed_array(#m, (u32)offsetof(T, count_member), (u32)offsetof(T, m), capacity, elem, (u32)sizeof(((T*)0)->m[0]))
#define F(T, m, code) REFLECT_FIELD(T, m, code)
#define F_STR(T, m) REFLECT_FIELD(T, m, FIELD_TYPE_STRING)
#define F_ENUM(T, m, e) with_enum(REFLECT_FIELD(T, m, FIELD_TYPE_ENUM), e)

const EnumEntry k_prop_entries[] = {
    {"MAT_PROP_FLOAT", 0},   {"MAT_PROP_VEC2", 1},    {"MAT_PROP_VEC3", 2},   {"MAT_PROP_VEC4", 3},
    {"MAT_PROP_MAT4", 4},    {"MAT_PROP_TEXTURE", 5}, {"MAT_PROP_COLOR3", 6}, {"MAT_PROP_COLOR4", 7},
    {"MAT_PROP_RENDER_TARGET", 8}, {"MAT_PROP_UINT", 9}};
// The entry count is written by hand, here and for the enums below, and must be raised along with
// the table or the new name is not found.
const EnumInfo k_prop_enum = {"MaterialPropertyType", 10, k_prop_entries};
// Zero is GPU_COMPARE_GREATER, so a zero-filled record compares with greater, not with never.
const EnumEntry k_compare_entries[] = {
    {"GPU_COMPARE_GREATER", 0}, {"GPU_COMPARE_NEVER", 1},     {"GPU_COMPARE_EQUAL", 2},
    {"GPU_COMPARE_GREATER_EQUAL", 3}, {"GPU_COMPARE_LESS", 4}, {"GPU_COMPARE_NOT_EQUAL", 5},
    {"GPU_COMPARE_LESS_EQUAL", 6}, {"GPU_COMPARE_ALWAYS", 7}};
const EnumInfo k_compare_enum = {"GpuCompareFunc", 8, k_compare_entries};
const EnumEntry k_cull_entries[] = {{"GPU_CULL_NONE", 0}, {"GPU_CULL_BACK", 1}, {"GPU_CULL_FRONT", 2}};
const EnumInfo k_cull_enum = {"GpuCullMode", 3, k_cull_entries};
// The default blend in material_cook_from_description spells these values as bare numbers, so
// renumbering them means changing it too.
const EnumEntry k_factor_entries[] = {
    {"GPU_BLEND_ZERO", 0},      {"GPU_BLEND_ONE", 1},           {"GPU_BLEND_SRC_COLOR", 2},
    {"GPU_BLEND_ONE_MINUS_SRC_COLOR", 3}, {"GPU_BLEND_SRC_ALPHA", 4}, {"GPU_BLEND_ONE_MINUS_SRC_ALPHA", 5},
    {"GPU_BLEND_DST_COLOR", 6}, {"GPU_BLEND_ONE_MINUS_DST_COLOR", 7}, {"GPU_BLEND_DST_ALPHA", 8},
    {"GPU_BLEND_ONE_MINUS_DST_ALPHA", 9}};
const EnumInfo k_factor_enum = {"GpuBlendFactor", 10, k_factor_entries};
const EnumEntry k_op_entries[] = {{"GPU_BLEND_OP_ADD", 0}, {"GPU_BLEND_OP_SUBTRACT", 1},
                                  {"GPU_BLEND_OP_REVERSE_SUBTRACT", 2}};
const EnumInfo k_op_enum = {"GpuBlendOp", 3, k_op_entries};
// The numbers do not follow the order the names suggest: RENDERER_PHASE_SHADOW is 0 while
// RENDERER_PHASE_BEFORE_SHADOWS is 10.
const EnumEntry k_phase_entries[] = {
    {"RENDERER_PHASE_SHADOW", 0},          {"RENDERER_PHASE_HDR_OPAQUE", 1},
    {"RENDERER_PHASE_BEFORE_TRANSPARENT", 2}, {"RENDERER_PHASE_HDR_TRANSPARENT", 3},
    {"RENDERER_PHASE_AFTER_RESOLVE", 4},   {"RENDERER_PHASE_OVERLAY", 5},
    {"RENDERER_PHASE_DEPTH_PREPASS", 6},   {"RENDERER_PHASE_AFTER_SHADOWS", 7},
    {"RENDERER_PHASE_AFTER_DEPTH_PREPASS", 8}, {"RENDERER_PHASE_BEFORE_RESOLVE", 9},
    {"RENDERER_PHASE_BEFORE_SHADOWS", 10}, {"RENDERER_PHASE_HDR_BACKGROUND", 11},
    {"RENDERER_PHASE_MOTION", 12}};
const EnumInfo k_phase_enum = {"RendererPhase", 13, k_phase_entries};

// Colour and alpha have separate factors and operations, so a description that sets one pair says
// nothing about the other.
const FieldInfo k_blend_fields[] = {
    F(GpuBlendStateBlob, enabled, FIELD_TYPE_BOOL),
    F_ENUM(GpuBlendStateBlob, src_factor, &k_factor_enum),
    F_ENUM(GpuBlendStateBlob, dst_factor, &k_factor_enum),
    F_ENUM(GpuBlendStateBlob, op, &k_op_enum),
    F_ENUM(GpuBlendStateBlob, src_factor_alpha, &k_factor_enum),
    F_ENUM(GpuBlendStateBlob, dst_factor_alpha, &k_factor_enum),
    F_ENUM(GpuBlendStateBlob, op_alpha, &k_op_enum),
};
const TypeInfo k_blend_type = reflect_type("GpuBlendState", sizeof(GpuBlendStateBlob), 4, k_blend_fields, 7);

// The last column is the property type that selects the variant. Both colour types take 16 bytes,
// since they share one colour struct. MAT_PROP_MAT4 and MAT_PROP_RENDER_TARGET have no variant
// here, and cooking rejects them as unsupported.
const UnionVariant k_value_variants[] = {
    {"f", FIELD_TYPE_F32, 4, &type_info_f32, MAT_PROP_FLOAT},
    {"v2", FIELD_TYPE_VEC2, 8, &type_info_v2, MAT_PROP_VEC2},
    {"v3", FIELD_TYPE_VEC3, 12, &type_info_v3, MAT_PROP_VEC3},
    {"v4", FIELD_TYPE_VEC4, 16, &type_info_v4, MAT_PROP_VEC4},
    {"c3", FIELD_TYPE_STRUCT, 16, &type_info_color_f32, MAT_PROP_COLOR3},
    {"c4", FIELD_TYPE_STRUCT, 16, &type_info_color_f32, MAT_PROP_COLOR4},
    {"texture_index", FIELD_TYPE_U32, 4, &type_info_u32, MAT_PROP_TEXTURE},
    {"u", FIELD_TYPE_U32, 4, &type_info_u32, MAT_PROP_UINT},
};
const UnionInfo k_value_union = {8, k_value_variants};
constexpr FieldInfo value_field() {
  // All variants start at the same offset, and 16 bytes is the size of the widest.
  FieldInfo f = reflect_field("", FIELD_TYPE_UNION, (u32)offsetof(GltfCustomMaterialProperty, f), 16);
  f.union_info = &k_value_union;
  // Index of the type field in k_property_fields. Moving that field without changing this number
  // would make the parser choose the variant from the wrong member.
  f.tag_field = 1;
  return f;
}

const FieldInfo k_keyword_fields[] = {F_STR(GltfCustomMaterialKeyword, name), F_STR(GltfCustomMaterialKeyword, value)};
// The type must stay second, because the union's tag refers to it by position.
const FieldInfo k_property_fields[] = {
    F_STR(GltfCustomMaterialProperty, name),
    F_ENUM(GltfCustomMaterialProperty, type, &k_prop_enum),
    F_STR(GltfCustomMaterialProperty, texture_path),
    value_field(),
};

}  // namespace

const TypeInfo type_info_gltf_custom_material_keyword =
    reflect_type("GltfCustomMaterialKeyword", sizeof(GltfCustomMaterialKeyword), 8, k_keyword_fields, 2, 0,
                 "runtime pointers");
const TypeInfo type_info_gltf_custom_material_property =
    reflect_type("GltfCustomMaterialProperty", sizeof(GltfCustomMaterialProperty), 8, k_property_fields, 4, 0,
                 "runtime pointers");

namespace {
// The number of entries is repeated in the type record that follows, as with the other field
// tables; an entry added here alone would be ignored.
const FieldInfo k_pass_fields[] = {
    F_STR(GltfCustomMaterialPass, source),
    F_ENUM(GltfCustomMaterialPass, phase, &k_phase_enum),
    F(GltfCustomMaterialPass, order, FIELD_TYPE_I32),
    F(GltfCustomMaterialPass, state_mask, FIELD_TYPE_U32),
    F_ENUM(GltfCustomMaterialPass, cull_mode, &k_cull_enum),
    F_ENUM(GltfCustomMaterialPass, depth_compare, &k_compare_enum),
    F(GltfCustomMaterialPass, depth_write, FIELD_TYPE_BOOL),
    F(GltfCustomMaterialPass, depth_bias, FIELD_TYPE_F32),
    F(GltfCustomMaterialPass, slope_scaled_depth_bias, FIELD_TYPE_F32),
    REFLECT_FIELD_T(GltfCustomMaterialPass, blend, FIELD_TYPE_STRUCT, &k_blend_type),
    F_FIXED(GltfCustomMaterialPass, keywords, keyword_count, CUSTOM_MATERIAL_MAX_KEYWORDS,
            &type_info_gltf_custom_material_keyword),
};
}  // namespace

const TypeInfo type_info_gltf_custom_material_pass =
    reflect_type("GltfCustomMaterialPass", sizeof(GltfCustomMaterialPass), 8, k_pass_fields, 11, 0, "runtime pointers");

namespace {
// Here alpha_cutoff is a boolean that turns the cutoff on, not a threshold value. The shadow
// shader has its own keyword list, separate from the material's.
const FieldInfo k_material_fields[] = {
    F_STR(GltfCustomMaterial, material_shader),
    F(GltfCustomMaterial, depth_test, FIELD_TYPE_BOOL),
    F(GltfCustomMaterial, depth_write, FIELD_TYPE_BOOL),
    F_ENUM(GltfCustomMaterial, depth_compare, &k_compare_enum),
    F_ENUM(GltfCustomMaterial, cull_mode, &k_cull_enum),
    F(GltfCustomMaterial, is_transparent, FIELD_TYPE_BOOL),
    F(GltfCustomMaterial, alpha_cutoff, FIELD_TYPE_BOOL),
    REFLECT_FIELD_T(GltfCustomMaterial, blend, FIELD_TYPE_STRUCT, &k_blend_type),
    F_FIXED(GltfCustomMaterial, properties, property_count, CUSTOM_MATERIAL_MAX_PROPERTIES,
            &type_info_gltf_custom_material_property),
    F_FIXED(GltfCustomMaterial, keywords, keyword_count, CUSTOM_MATERIAL_MAX_KEYWORDS,
            &type_info_gltf_custom_material_keyword),
    F_STR(GltfCustomMaterial, shadow_shader),
    F_FIXED(GltfCustomMaterial, shadow_keywords, shadow_keyword_count, CUSTOM_MATERIAL_MAX_KEYWORDS,
            &type_info_gltf_custom_material_keyword),
    F_FIXED(GltfCustomMaterial, passes, pass_count, CUSTOM_MATERIAL_MAX_PASSES, &type_info_gltf_custom_material_pass),
};
}  // namespace

const TypeInfo type_info_gltf_custom_material =
    reflect_type("GltfCustomMaterial", sizeof(GltfCustomMaterial), 8, k_material_fields, 13, 0, "runtime pointers");

// The elements must start right after the 4-byte count. A member put between them would break the
// layout at compile time instead of during parsing.
static_assert(offsetof(GltfCustomMaterial, properties) - offsetof(GltfCustomMaterial, property_count) == 4,
              "count prefix");
// Allows 8 as well, since the keyword records hold pointers and padding may follow the count.
// F_FIXED computes the real distance, so either layout is described correctly.
static_assert(offsetof(GltfCustomMaterialPass, keywords) - offsetof(GltfCustomMaterialPass, keyword_count) == 4 ||
                  offsetof(GltfCustomMaterialPass, keywords) - offsetof(GltfCustomMaterialPass, keyword_count) == 8,
              "count prefix");

// ---------------------------------------------------------------------------------------------
// Finding and reading

char* material_extras_description(const char* extras, Allocator* allocator) {
  // Walks the top-level keys and returns the raw JSON text of the first qx_material value. The key
  // is not found inside nested objects, because other values are skipped whole. Missing extras, an
  // absent key and malformed text all give null, so the caller cannot tell them apart.
  if (!extras) return nullptr;
  JsonReader r;
  json_reader_init(&r, extras, allocator);
  if (!json_match_object_begin(&r)) return nullptr;
  // An empty object is handled here, since the loop expects a key straight away.
  if (json_match_char(&r, '}')) return nullptr;
  for (;;) {
    json_skip_ws(&r);
    char* key = json_read_string(&r);
    if (!key || !json_match_colon(&r)) return nullptr;
    json_skip_ws(&r);
    // The value is returned unparsed, so that material_description_parse can read it against the
    // reflected type.
    if (strcmp(key, "qx_material") == 0) return json_read_raw(&r, allocator);
    if (!json_skip_value(&r)) return nullptr;
    if (json_match_comma(&r)) continue;
    return nullptr;  // the closing brace, or malformed text
  }
}

GltfCustomMaterial* material_description_parse(const char* text, Allocator* allocator) {
  // The cast holds because the parser builds the record that the type information describes; the
  // result belongs to the allocator.
  return (GltfCustomMaterial*)_json_parse(text, &type_info_gltf_custom_material, allocator);
}

// ---------------------------------------------------------------------------------------------
// Writing

u32 material_shader_color_type(const MaterialShaderBlobAsset* shader, const char* name) {
  // Returns the declared colour type, or 0 for anything else. Although 0 is also MAT_PROP_FLOAT,
  // there is no mix-up, because nothing but the two colour types is returned as a type.
  if (!shader || !name) return 0;
  u32 n = 0;
  auto* sp = (const MaterialShaderPropertyBlob*)blob_ptr_get(&shader->properties, "MaterialShaderPropertyBlob",
                                                             sizeof(MaterialShaderPropertyBlob), &n);
  for (u32 i = 0; i < n; ++i) {
    // The first property with the name decides: if it is not a colour, the answer is 0 and the
    // search ends.
    if (strcmp(blob_string_get(&sp[i].name), name) != 0) continue;
    return (sp[i].type == MAT_PROP_COLOR3 || sp[i].type == MAT_PROP_COLOR4) ? sp[i].type : 0;
  }
  return 0;
}

// Compares whole segments between slashes, so "/shaders/../x" is caught while "/shaders/a..b"
// passes.
static bool has_dotdot_segment(const char* p) {
  for (const char* s = p; *s;) {
    const char* e = strchr(s, '/');
    u64 len = e ? (u64)(e - s) : strlen(s);
    if (len == 2 && s[0] == '.' && s[1] == '.') return true;
    if (!e) break;
    s = e + 1;
  }
  return false;
}

// Backslashes and colons are refused along with parent segments, because some platforms read them
// as separators or drive marks.
static bool path_chars_safe(const char* p) { return !strchr(p, '\\') && !strchr(p, ':') && !has_dotdot_segment(p); }

bool material_shader_path_allowed(const char* path) {
  // The trailing slash is part of the nine compared characters, so "/shaders2/x" does not match.
  return path && strncmp(path, "/shaders/", 9) == 0 && path_chars_safe(path);
}

// A texture path from the file must lie under the import's own texture prefix.
static bool texture_path_allowed(const char* path, const char* prefix) {
  // The prefix has no leading slash, so the comparison starts at the second character, after the
  // first is known to be a slash. Something must follow the prefix: with "p/7/", the path "/p/7/a"
  // passes and "/p/7/" does not.
  u64 plen = strlen(prefix);
  return path[0] == '/' && strncmp(path + 1, prefix, plen) == 0 && path[1 + plen] && path_chars_safe(path);
}

static void put_string(BlobBuilder* b, StringBlob* s, const char* text) {
  // Null and empty text both leave the string field as it was allocated.
  if (text && text[0]) blob_builder_string(b, s, text, (u32)strlen(text));
}

static void put_array(BlobBuilder* b, BlobPtr* p, const void* first, u32 count, u32 type_size, const char* type) {
  // Type and size are written even for an empty array; the offset is recorded only when there are
  // elements. The elements may be filled in after this call, since only their address is used
  // here.
  p->type_size = type_size;
  p->typehash = reflect_typehash(type);
  p->size = count * type_size;
  if (count) blob_builder_record(b, &p->offset, first);
}

// A keyword needs a name, while its value may be null. On failure part of the list is already in
// the builder, so the caller must drop the blob.
bool material_cook_pass_keywords(BlobBuilder* b, BlobPtr* field, const GltfCustomMaterialKeyword* keywords, u32 count,
                                 const char* label) {
  MaterialKeywordBlob* list =
      count ? (MaterialKeywordBlob*)blob_builder_alloc(b, count * sizeof(MaterialKeywordBlob), 4) : nullptr;
  for (u32 i = 0; i < count; ++i) {
    if (!keywords[i].name) {
      LOG_ERROR(ACH, "custom material: %[%] missing name", label, i);
      return false;
    }
    put_string(b, &list[i].name, keywords[i].name);
    put_string(b, &list[i].value, keywords[i].value);
  }
  put_array(b, field, list, count, sizeof(MaterialKeywordBlob), "MaterialKeywordBlob");
  return true;
}

// Writes the material record and all it refers to into the caller's builder. The checks are
// interleaved with the writes, so after a null result the builder holds a partial material and
// must not be finished. The prefix is the texture folder without a leading slash.
MaterialBlobAsset* material_cook_from_description(const GltfCustomMaterial* d, const GltfDocument* doc,
                                                  const char* prefix, const MaterialShaderLookup* lookup,
                                                  const MaterialOverrideMatches* matches, Allocator* allocator,
                                                  BlobBuilder* b) {
  const MaterialShaderBlobAsset* shader = nullptr;
  // The lookup is optional and runs only for a path that passes the check. With no shader the
  // material still cooks, but vectors stay vectors.
  if (lookup && lookup->fn && d->material_shader && material_shader_path_allowed(d->material_shader))
    shader = lookup->fn(lookup->user, d->material_shader, allocator);
  MaterialBlobAsset* blob = (MaterialBlobAsset*)blob_builder_alloc(b, sizeof(MaterialBlobAsset), 8);
  if (!d->material_shader) {
    LOG_ERROR(ACH, "custom material: missing material_shader");
    return nullptr;
  }
  if (!material_shader_path_allowed(d->material_shader)) {
    LOG_ERROR(ACH, "custom material: material_shader '%' is not a path under /shaders/", d->material_shader);
    return nullptr;
  }
  put_string(b, &blob->shader_source.path, d->material_shader);
  blob->shader_source.type_size = sizeof(ShaderVariantBlobAsset);
  blob->shader_source.typehash = reflect_typehash("ShaderVariantBlobAsset");
  blob->depth_test = d->depth_test;
  blob->depth_write = d->depth_write;
  blob->depth_compare = d->depth_compare;
  blob->cull_mode = d->cull_mode;
  blob->is_transparent = d->is_transparent;
  blob->alpha_cutoff = d->alpha_cutoff;
  blob->blend = d->blend;
  // A transparent material without its own blend gets ordinary alpha blending: source alpha, one
  // minus source alpha, add; for alpha one, one minus source alpha, add. A source alpha of 0.25
  // thus keeps 0.75 of what is behind it.
  if (d->is_transparent && !d->blend.enabled) blob->blend = {1, 4, 5, 0, 1, 5, 0};

  u32 np = d->property_count;
  MaterialPropertyBlob* props =
      np ? (MaterialPropertyBlob*)blob_builder_alloc(b, np * sizeof(MaterialPropertyBlob), 4) : nullptr;
  // Recorded before the loop fills the elements, which works because the array does not move.
  put_array(b, &blob->properties, props, np, sizeof(MaterialPropertyBlob), "MaterialPropertyBlob");
  for (u32 i = 0; i < np; ++i) {
    const GltfCustomMaterialProperty* s = &d->properties[i];
    MaterialPropertyBlob* p = &props[i];
    if (!s->name) {
      LOG_ERROR(ACH, "custom material: property[%] missing name", i);
      return nullptr;
    }
    put_string(b, &p->name, s->name);
    p->type = s->type;
    // A description may write a colour as a plain vector; the shader's declaration then decides
    // the stored type. The switch below still goes by the type in the description, so the bytes
    // copied match what was parsed.
    if (s->type == MAT_PROP_VEC3 || s->type == MAT_PROP_VEC4) {
      u32 ct = material_shader_color_type(shader, s->name);
      if (ct) p->type = ct;
    }
    switch (s->type) {
      case MAT_PROP_FLOAT:
      // Copies the raw 4 bytes, so an unsigned 1 stays the integer 1 and is not turned into 1.0.
      case MAT_PROP_UINT: memcpy(p->v4, s->v4, 4); break;
      case MAT_PROP_VEC2: memcpy(p->v4, s->v4, 8); break;
      case MAT_PROP_VEC3: memcpy(p->v4, s->v4, 12); break;
      case MAT_PROP_VEC4:
      case MAT_PROP_COLOR3:
      case MAT_PROP_COLOR4: memcpy(p->v4, s->v4, 16); break;
      case MAT_PROP_TEXTURE: {
        char path[256];
        // An explicit path wins over the texture index, but must lie in the model's own texture
        // folder. Without one, the path is derived from the index, and failing to derive it fails
        // the material.
        if (s->texture_path && s->texture_path[0]) {
          if (!texture_path_allowed(s->texture_path, prefix)) {
            LOG_ERROR(ACH, "custom material: texture_path '%' of property '%' is not one of the model's textures",
                      s->texture_path, s->name);
            return nullptr;
          }
          snprintf(path, sizeof path, "%s", s->texture_path);
        } else if (!material_texture_path(doc, s->texture_index, prefix, path, sizeof path)) {
          return nullptr;
        }
        put_string(b, &p->texture.path, path);
        p->texture.type_size = sizeof(TextureBlobAsset);
        p->texture.typehash = reflect_typehash("TextureBlobAsset");
        break;
      }
      // Reached by MAT_PROP_MAT4, MAT_PROP_RENDER_TARGET and numbers outside the enum.
      default:
        LOG_ERROR(ACH, "custom material: property '%' has unsupported type %", s->name, s->type);
        return nullptr;
    }
  }

  // Sized by the same cap as the description's keyword array, so keyword_count must not exceed it.
  const char* names[CUSTOM_MATERIAL_MAX_KEYWORDS];
  const char* values[CUSTOM_MATERIAL_MAX_KEYWORDS];
  for (u32 i = 0; i < d->keyword_count; ++i) {
    if (!d->keywords[i].name) {
      LOG_ERROR(ACH, "custom material: keyword[%] missing name", i);
      return nullptr;
    }
    // Splits the records into parallel name and value arrays, the form material_cook_keywords
    // takes. The strings are not copied, so the description must stay alive until that call
    // returns.
    names[i] = d->keywords[i].name;
    values[i] = d->keywords[i].value;
  }
  if (!material_cook_keywords(b, blob, names, values, d->keyword_count, matches, "custom material")) return nullptr;

  bool shadow = d->shadow_shader && d->shadow_shader[0];
  // The shadow shader takes a pass of its own and counts against the limit: three passes plus a
  // shadow shader make four.
  u32 total = d->pass_count + (shadow ? 1 : 0);
  if (total > MATERIAL_MAX_PASSES) {
    LOG_ERROR(ACH, "custom material: % passes exceeds MATERIAL_MAX_PASSES (%)", total, (u32)MATERIAL_MAX_PASSES);
    return nullptr;
  }
  if (total == 0) return blob;
  MaterialPassBlob* passes = (MaterialPassBlob*)blob_builder_alloc(b, total * sizeof(MaterialPassBlob), 8);
  put_array(b, &blob->passes, passes, total, sizeof(MaterialPassBlob), "MaterialPassBlob");
  u32 k = 0;
  // The shadow pass goes first and gets just a source, a phase and keywords; the remaining fields
  // stay as allocated.
  if (shadow) {
    if (!material_shader_path_allowed(d->shadow_shader)) {
      LOG_ERROR(ACH, "custom material: shadow_shader '%' is not a path under /shaders/", d->shadow_shader);
      return nullptr;
    }
    put_string(b, &passes[0].source, d->shadow_shader);
    passes[0].phase = RENDERER_PHASE_SHADOW;
    if (!material_cook_pass_keywords(b, &passes[0].keywords, d->shadow_keywords, d->shadow_keyword_count,
                                     "shadow_keyword"))
      return nullptr;
    k = 1;
  }
  // Here i counts the description's passes and k the blob's. With a shadow pass the first
  // described pass lands at index 1, otherwise at 0.
  for (u32 i = 0; i < d->pass_count; ++i, ++k) {
    const GltfCustomMaterialPass* s = &d->passes[i];
    MaterialPassBlob* p = &passes[k];
    // An empty source is an error here, unlike an empty shadow_shader, which simply means that
    // there is no shadow pass.
    if (!s->source || !s->source[0]) {
      LOG_ERROR(ACH, "custom material: pass[%] missing source", i);
      return nullptr;
    }
    if (!material_shader_path_allowed(s->source)) {
      LOG_ERROR(ACH, "custom material: pass[%] source '%' is not a path under /shaders/", i, s->source);
      return nullptr;
    }
    put_string(b, &p->source, s->source);
    p->phase = s->phase;
    p->order = s->order;
    p->state_mask = s->state_mask;
    p->cull_mode = s->cull_mode;
    p->depth_compare = s->depth_compare;
    p->depth_write = s->depth_write;
    p->depth_bias = s->depth_bias;
    p->slope_scaled_depth_bias = s->slope_scaled_depth_bias;
    // Copied as written: the alpha blending default for transparent materials does not extend to
    // passes.
    p->blend = s->blend;
    if (!material_cook_pass_keywords(b, &p->keywords, s->keywords, s->keyword_count, "pass keyword")) return nullptr;
  }
  return blob;
}
