// Material variants, their names and the material shader choice.
#include "engine/assets/model_import_shader.h"

#include <stdio.h>
#include <string.h>

#include "engine/assets/model_import_internal.h"
#include "lib/gltf/gltf.h"
#include "os/core/os_log.h"

// Names the cooked variants of glTF materials and picks the shader each one gets. Names are
// cleaned and made unique across the document first and then take their variant suffixes, while a
// bit mask taken from the document's primitives says which variants are needed. For the shader, an
// override by material name comes before the pack's patterns, and the default stands when neither
// names one. The default shader is kept in the choice struct, so it must be found before a shader
// is chosen.
#define ACH "assets"

u32 material_name_sanitize(char* out, u32 capacity, const char* name) {
  if (capacity == 0) return 0;
  u32 n = 0;
  // The bound n + 1 < capacity keeps one byte for the terminator, so a capacity of 1 gives an
  // empty string.
  for (; name[n] && n < MATERIAL_NAME_MAX && n + 1 < capacity; ++n) {
    char c = name[n];
    out[n] = strchr("\"*/:<>?\\|", c) ? '_' : c;
  }
  out[n] = 0;
  return n;
}

static u32 base_name(char* out, u32 capacity, const GltfMaterial* m, u32 index) {
  if (m->name && m->name[0]) return material_name_sanitize(out, capacity, m->name);
  int n = snprintf(out, capacity, "material_%u", index);
  return n < 0 ? 0 : ((u32)n < capacity ? (u32)n : capacity - 1);
}

char** material_base_names(const GltfMaterial* materials, u32 count, Allocator* allocator) {
  char** names = import_alloc<char*>(allocator, count);
  // Open-addressed set of the names given so far (FNV-1a), so a file with many materials costs
  // linear time.
  u32 cap = 16;
  while (cap < count * 2 + 2) cap *= 2;
  u32* slots = import_alloc<u32>(allocator, cap);  // index + 1, 0 when empty
  auto hash = [](const char* s) {
    u32 h = 2166136261u;
    for (; *s; ++s) h = (h ^ (u8)*s) * 16777619u;
    return h;
  };
  // Returns the slot holding s, or the empty slot where it belongs. The table has at least 2 ·
  // count + 2 slots, so an empty one ends each search; 10 materials need 22 and get 32, a power of
  // two as the mask requires.
  auto find = [&](const char* s) {
    u32 i = hash(s) & (cap - 1);
    while (slots[i] && strcmp(names[slots[i] - 1], s) != 0) i = (i + 1) & (cap - 1);
    return i;
  };
  char buf[MATERIAL_VARIANT_NAME_CAP];
  for (u32 i = 0; i < count; ++i) {
    u32 len = base_name(buf, sizeof buf, &materials[i], i);
    names[i] = buf;
    u32 slot = find(buf);
    if (slots[slot]) {
      // The suffix is written at len, so each try replaces the last one. With the materials "a",
      // "a_2", "a", the third finds "a" and "a_2" taken and becomes "a_2_2".
      snprintf(buf + len, sizeof buf - len, "_%u", i);
      slot = find(buf);
      // A name that still repeats (an earlier material was literally named "x_i") keeps taking
      // suffixes until it is free.
      for (u32 k = 2; slots[slot]; ++k) {
        snprintf(buf + len, sizeof buf - len, "_%u_%u", i, k);
        slot = find(buf);
      }
    }
    u64 n = strlen(buf);
    names[i] = import_alloc<char>(allocator, n + 1);
    memcpy(names[i], buf, n + 1);
    slots[slot] = i + 1;
  }
  return names;
}

u32 material_variant_name(char* out, u32 capacity, const char* base, u32 bits) {
  int n = snprintf(out, capacity, "%s%s%s", base, (bits & MATERIAL_VARIANT_SKINNED) ? "_skinned" : "",
                   (bits & MATERIAL_VARIANT_MORPH) ? "_morph" : "");
  if (n < 0) return 0;
  return (u32)n < capacity ? (u32)n : capacity - 1;
}

u32 material_variant_mask(const GltfDocument* doc, u32 index) {
  u32 mask = 0;
  bool any_skinned = false;
  for (u32 m = 0; m < doc->mesh_count; ++m) {
    const GltfMesh* mesh = &doc->meshes[m];
    for (u32 p = 0; p < mesh->primitive_count; ++p) {
      const GltfPrimitive* prim = &mesh->primitives[p];
      bool skinned = prim->joint_count != 0;
      any_skinned |= skinned;
      // The bit number is the variant value itself: a material on one skinned and one skinned,
      // morphed primitive gets bits 1 and 3, mask 10.
      if (prim->material == index) mask |= 1u << ((skinned ? 1 : 0) + (prim->target_count ? 2 : 0));
    }
  }
  // A material no primitive uses still gets one variant: the skinned one when the document has a
  // skinned primitive, else the plain one.
  if (mask == 0) mask = any_skinned ? 1u << 1 : 1u << 0;
  return mask;
}

const char* asset_pack_material_shader(const AssetPackMaterialShaders* pack, const char* name) {
  if (!pack || !name) return nullptr;
  for (u32 i = 0; i < pack->count; ++i) {
    const PackMaterialShader* e = &pack->entries[i];
    if (!e->match) continue;
    u64 len = strlen(e->match);
    // A lone "*" compares zero characters and so matches every name.
    bool hit = (len > 0 && e->match[len - 1] == '*') ? strncmp(e->match, name, len - 1) == 0
                                                      : strcmp(e->match, name) == 0;
    // The first match ends the search, so an entry with an empty shader shields its names from
    // later, wider patterns.
    if (hit) return (e->shader && e->shader[0]) ? e->shader : nullptr;
  }
  return nullptr;
}

bool material_shader_default(MaterialShaderChoice* choice, Allocator* allocator) {
  if (choice->default_shader) return true;
  if (choice->lookup.fn) choice->default_shader = choice->lookup.fn(choice->lookup.user, choice->default_path, allocator);
  if (!choice->default_shader) {
    LOG_ERROR(ACH, "material shader % is not cooked", choice->default_path);
    return false;
  }
  return true;
}

bool material_shader_choose(const MaterialShaderChoice* choice, const char* name, Allocator* allocator,
                            const char** out_path, const MaterialShaderBlobAsset** out_shader, char* message,
                            u32 message_capacity) {
  *out_path = choice->default_path;
  *out_shader = choice->default_shader;
  if (!name) return true;
  const char* candidate = nullptr;
  const char* label = nullptr;
  for (u32 i = 0; i < choice->override_count; ++i) {
    const MaterialShaderOverride* o = &choice->overrides[i];
    if (o->material && strcmp(o->material, name) == 0) {
      if (o->shader && o->shader[0]) {
        candidate = o->shader;
        label = "shader_override";
      }
      // The first override with this name decides; if its shader is empty, the pack is still
      // asked.
      break;
    }
  }
  if (!candidate) {
    candidate = asset_pack_material_shader(choice->pack, name);
    label = "pack material_shaders";
  }
  if (!candidate) return true;
  const MaterialShaderBlobAsset* shader =
      choice->lookup.fn ? choice->lookup.fn(choice->lookup.user, candidate, allocator) : nullptr;
  // Without a lookup function every candidate counts as uncooked. The outputs still hold the
  // default at this point.
  if (!shader) {
    LOG_ERROR(ACH, "% for material '%' names an uncooked shader %", label, name, candidate);
    if (message && message_capacity)
      snprintf(message, message_capacity, "%s for material '%s' names an uncooked shader %s", label, name, candidate);
    return false;
  }
  *out_path = candidate;
  *out_shader = shader;
  return true;
}
