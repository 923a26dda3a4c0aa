// The intake: parse, refusals, external images, toon values, the preparation order and the three
// image passes.
#include "engine/assets/model_import_intake.h"

#include <stdio.h>
#include <string.h>

#include "engine/assets/asset_blobs.h"
#include "engine/assets/model_import_anim.h"
#include "engine/assets/model_import_custom.h"
#include "engine/assets/model_import_internal.h"
#include "engine/assets/model_import_mesh.h"
#include "engine/assets/model_import_mtoon.h"
#include "engine/assets/model_import_scene.h"
#include "engine/assets/model_import_skin.h"
#include "lib/base/base_string.h"
#include "os/core/os_log.h"

// Turns glTF bytes in memory into a document ready for building, or fails with a message kept on
// the importer. Reading resets the importer, parses, refuses unsupported files and fetches
// external images; preparation then reshapes geometry and skins and runs three image passes. Those
// passes depend on their order: packing appends images, classification sizes its usage array to
// the new count and recognises packed ones, and naming makes all names unique. Shaders named by
// custom materials can be listed from the document once it is read.
#define ACH "assets"

namespace {

char* dup(Allocator* a, const char* s) { return cstr_dup_n(a, s, (u32)strlen(s)); }

struct ResolveBridge {
  GltfImportResolveFn fn;
  void* user;
};

// A missing callback counts as a file not found. The callback's data pointer is passed on without
// a copy here.
int resolve_bridge(void* user, const char* uri, const u8** data, u32* size, Allocator*) {
  const ResolveBridge* b = (const ResolveBridge*)user;
  return b->fn && b->fn(b->user, uri, data, size) ? 1 : 0;
}

// Also the test for an empty slot: GLTF_NONE has to lie beyond any texture count.
bool texture_valid(const GltfDocument* doc, u32 texture) { return texture < doc->texture_count; }

u32 texture_image(const GltfDocument* doc, u32 texture) { return doc->textures[texture].image; }

void failf(GltfImporter* imp, Allocator* a, const char* fmt, const char* arg) {
  char msg[512];
  snprintf(msg, sizeof msg, fmt, arg);
  gltf_import_fail(imp, a, msg);
}

}  // namespace

// The message is copied because callers such as failf format it in a stack buffer.
void gltf_import_fail(GltfImporter* imp, Allocator* a, const char* message) {
  imp->message = dup(a, message);
  LOG_ERROR(ACH, "gltf import: % (%)", message, imp->name ? imp->name : "model");
}

// "props/Tree.v2.glb" gives "Tree.v2". The dot is searched after the last separator, so a dot in a
// folder name does not cut the stem.
const char* gltf_import_stem(const char* name, Allocator* a) {
  const char* base = name;
  for (const char* p = name; *p; ++p)
    if (*p == '/' || *p == '\\') base = p + 1;
  const char* dot = strrchr(base, '.');
  u32 len = dot ? (u32)(dot - base) : (u32)strlen(base);
  return cstr_dup_n(a, base, len);
}

bool gltf_import_document(const GltfImportDesc* desc, GltfImporter* imp, Allocator* a) {
  return gltf_import_read(desc, imp, a) && gltf_import_prepare(imp, a);
}

// Clears the whole importer first, so nothing set on it before the call survives. The bridge and
// resolver live on this stack frame and serve only the calls made here.
bool gltf_import_read(const GltfImportDesc* desc, GltfImporter* imp, Allocator* a) {
  memset(imp, 0, sizeof(*imp));
  imp->name = desc->name ? desc->name : "model";
  imp->settings = desc->settings;
  imp->pack = desc->pack;
  imp->find_shader = desc->find_shader;
  imp->stem = gltf_import_stem(imp->name, a);
  if (desc->shader) {
    imp->shader = desc->shader;
    if (desc->shader_path) imp->shader_path = desc->shader_path;
  }
  imp->scale = desc->scale > 0 ? desc->scale : 1.0f;

  ResolveBridge bridge = {desc->resolve_file, desc->resolve_user};
  GltfResolver resolver = {resolve_bridge, &bridge};
  GltfDocument* doc = &imp->document;
  // The size test comes first so that the comparison never reads past a tiny buffer.
  const bool glb = desc->size > 3 && desc->data && memcmp(desc->data, "glTF", 4) == 0;
  int ok = 0;
  if (desc->data) {
    ok = glb ? glb_parse(desc->data, desc->size, &resolver, doc, a)
             : gltf_parse((const char*)desc->data, desc->size, &resolver, doc, a);
  }
  if (!ok) {
    gltf_import_fail(imp, a, "not a readable glTF file");
    return false;
  }
  // Only required extensions are checked; a file that merely uses another one is not refused here.
  for (u32 i = 0; i < doc->extensions_required.count; ++i) {
    const char* ext = doc->extensions_required.strings[i];
    if (!ext || strcmp(ext, "KHR_materials_emissive_strength") == 0 || strcmp(ext, "EXT_texture_webp") == 0) continue;
    failf(imp, a, "requires the unsupported glTF extension %s (re-export without compression or that feature)", ext);
    return false;
  }
  for (u32 i = 0; i < doc->image_count; ++i) {
    GltfImage* img = &doc->images[i];
    if (img->data || !img->uri) continue;
    const u8* bytes = nullptr;
    u32 size = 0;
    if (!gltf_load_uri(&resolver, img->uri, &bytes, &size, a)) {
      // A data uri carries the whole payload in its text, so a short label is printed instead.
      failf(imp, a, "missing image '%s'", strncmp(img->uri, "data:", 5) == 0 ? "data uri" : img->uri);
      return false;
    }
    img->data = bytes;
    img->size = size;
  }
  // Only the binary container is searched for these values; for text glTF the field stays null
  // from the reset above.
  if (glb) imp->mtoon = vrm_read_mtoon(desc->data, desc->size, a);
  // The default depends on the values just read, so it can be chosen only now. A caller's path
  // replaces it only when a shader came with it.
  imp->shader_path = imp->mtoon ? MATERIAL_MTOON_SHADER : MATERIAL_STANDARD_SHADER;
  if (desc->shader && desc->shader_path) imp->shader_path = desc->shader_path;
  // With a count of zero the preparation also skips moving node animation onto a skin.
  if (desc->skip_animations) doc->animation_count = 0;
  return true;
}

// Needs an importer that was read successfully, and changes its document in place, so it should
// run once per read.
bool gltf_import_prepare(GltfImporter* imp, Allocator* a) {
  GltfDocument* doc = &imp->document;
  for (u32 m = 0; m < doc->mesh_count; ++m) {
    const GltfMesh* mesh = &doc->meshes[m];
    for (u32 p = 1; p < mesh->primitive_count; ++p) {
      // Each primitive is compared with the first: joint counts 4 and 4 agree, 4 and 0 do not. How
      // many joints there are does not matter, only whether there are any.
      if ((mesh->primitives[p].joint_count != 0) == (mesh->primitives[0].joint_count != 0)) continue;
      failf(imp, a, "mesh '%s' mixes skinned and static primitives; split it into separate meshes",
            mesh->name ? mesh->name : "(unnamed)");
      return false;
    }
  }
  if (!import_triangulate_primitives(doc, imp->name, a)) {
    gltf_import_fail(imp, a, "not a readable glTF file");
    return false;
  }
  // The scale field can change between reading and preparing, so it is checked again; NaN also
  // becomes 1.
  if (!(imp->scale > 0)) imp->scale = 1.0f;
  import_apply_scale(doc, imp->scale);
  if (doc->animation_count) {
    import_node_animation_to_skin(doc, imp->name, a);
    // An animation-only file has no mesh and no skin, so its rig nodes become a skin. This has to
    // come before the skins are unified.
    if (!doc->skin_count && !doc->mesh_count && doc->node_count) {
      u32 count = 0;
      u32* joints = import_collect_rig_nodes(doc, imp->name, true, &count, nullptr, a);
      if (joints && count) import_synthesize_skin(doc, joints, count, a);
    }
  }
  if (!import_unify_skins(doc, imp->name, a)) {
    gltf_import_fail(imp, a, "its skins need more than 65535 skinning matrices");
    return false;
  }
  import_bake_static_meshes(doc);
  LOG_INFO(ACH, "glb v2: % (% meshes, % materials, % images, % anims)", imp->name, doc->mesh_count,
           doc->material_count, doc->image_count, doc->animation_count);
  // Runs after scaling and baking, so whatever it generates comes from the final vertex positions.
  import_generate_normals_tangents(doc, a);
  gltf_import_pack_orm(imp, a);
  gltf_import_classify_images(imp, a);
  gltf_import_name_images(imp, a);
  return true;
}

// Gives a material whose occlusion and metallic-roughness images differ one combined image for
// both slots. No pixels are touched here: the new image only records its sources in the user
// fields. Old image and texture indices stay valid because new entries are appended.
void gltf_import_pack_orm(GltfImporter* imp, Allocator* a) {
  GltfDocument* doc = &imp->document;
  if (imp->mtoon || !doc->material_count) return;
  // An upper bound of one new image and one new texture per material, so the enlarged arrays
  // cannot overflow even when nothing is shared.
  u32 extra = 0;
  for (u32 m = 0; m < doc->material_count; ++m) {
    const GltfMaterial* mat = &doc->materials[m];
    if (texture_valid(doc, mat->occlusion_texture) && mat->occlusion_texture != mat->metallic_roughness_texture) ++extra;
  }
  if (!extra) return;
  const u32 old_images = doc->image_count;
  GltfImage* images = import_alloc<GltfImage>(a, (u64)old_images + extra);
  memcpy(images, doc->images, sizeof(GltfImage) * old_images);
  GltfTexture* textures = import_alloc<GltfTexture>(a, (u64)doc->texture_count + extra);
  memcpy(textures, doc->textures, sizeof(GltfTexture) * doc->texture_count);
  doc->images = images;
  doc->textures = textures;
  u32* made_from = import_alloc<u32>(a, old_images);  // 1 for an image some packed image is made from
  for (u32 m = 0; m < doc->material_count; ++m) {
    GltfMaterial* mat = &doc->materials[m];
    if (!texture_valid(doc, mat->occlusion_texture) || mat->occlusion_texture == mat->metallic_roughness_texture) continue;
    // Materials with a custom description keep their textures as they are. The answer is taken as
    // a bool because the text goes away with the scratch memory.
    if (mat->extras) {
      ImportScratch sc;
      Allocator* s = import_scratch_begin(&sc, a);
      const bool described = material_extras_description(mat->extras, s) != nullptr;
      import_scratch_end(&sc);
      if (described) continue;
    }
    const i32 occ = (i32)texture_image(doc, mat->occlusion_texture);
    const i32 mr = texture_valid(doc, mat->metallic_roughness_texture)
                       ? (i32)texture_image(doc, mat->metallic_roughness_texture)
                       : -1;
    // Different textures may still use the same image, which then needs no packing. An mr of -1
    // means there is no metallic-roughness image, and occlusion is packed alone.
    if (occ < 0 || (u32)occ >= old_images || (mr != -1 && (mr < 0 || (u32)mr >= old_images)) || occ == mr) continue;
    if (mat->occlusion_texcoord != 0) {
      LOG_WARN(ACH,
               "glTF import: material '%' samples occlusion from TEXCOORD_%; the engine reads TEXCOORD_0, so it is "
               "not used",
               mat->name ? mat->name : "?", mat->occlusion_texcoord);
      mat->occlusion_texture = GLTF_NONE;
      continue;
    }
    u32 packed = GLTF_NONE;
    // Materials with the same pair share one packed image: two that both use occlusion 2 and
    // metallic-roughness 3 add a single entry.
    for (u32 i = old_images; i < doc->image_count; ++i)
      if (gltf_image_packed_from(&images[i], 0) == occ && gltf_image_packed_from(&images[i], 1) == mr) packed = i;
    u32 texture = GLTF_NONE;
    if (packed == GLTF_NONE) {
      packed = doc->image_count++;
      GltfImage* img = &images[packed];
      memset(img, 0, sizeof(*img));
      const GltfImage* src = &images[mr >= 0 ? mr : occ];
      char name[MATERIAL_NAME_MAX + 8];
      snprintf(name, sizeof name, "%s_orm", src->name ? src->name : "image");
      img->name = dup(a, name);
      img->user[0] = 1;
      img->user[1] = (u32)occ;
      // A missing metallic-roughness image is stored as 0xFFFFFFFF and reads back as -1 in the
      // search above.
      img->user[2] = (u32)mr;
      texture = doc->texture_count++;
      textures[texture] = GltfTexture{packed, 0};
      made_from[occ] = 1;
      if (mr >= 0) made_from[mr] = 1;
    } else {
      // The texture is sure to exist, since each packed image is created together with one.
      for (u32 t = 0; t < doc->texture_count && texture == GLTF_NONE; ++t)
        if (textures[t].image == packed) texture = t;
    }
    // Both slots get the same texture, which is how classification later recognises a packed
    // image.
    mat->metallic_roughness_texture = texture;
    mat->occlusion_texture = texture;
  }
  // Extras may name textures by index in ways the five slots below do not show, so any extras at
  // all stop source images from being marked as unreferenced.
  bool any_extras = false;
  for (u32 m = 0; m < doc->material_count; ++m) any_extras |= doc->materials[m].extras != nullptr;
  for (u32 i = 0; i < old_images; ++i) {
    if (!made_from[i] || any_extras) continue;
    bool referenced = false;
    for (u32 m = 0; m < doc->material_count && !referenced; ++m) {
      const GltfMaterial* mat = &doc->materials[m];
      const u32 slots[5] = {mat->base_color_texture, mat->metallic_roughness_texture, mat->normal_texture,
                            mat->occlusion_texture, mat->emissive_texture};
      for (u32 t : slots) referenced |= texture_valid(doc, t) && textures[t].image == i;
    }
    if (!referenced) images[i].user[3] = 1;
  }
}

// Later writes win, within a material and across materials: an image used as a normal map and then
// as emissive ends up as color. Images that no rule touches keep the initial zero.
void gltf_import_classify_images(GltfImporter* imp, Allocator* a) {
  GltfDocument* doc = &imp->document;
  imp->image_usage = import_alloc<u32>(a, doc->image_count);
  u32* usage = imp->image_usage;
  for (u32 m = 0; m < doc->material_count; ++m) {
    const GltfMaterial* mat = &doc->materials[m];
    if (texture_valid(doc, mat->normal_texture)) usage[texture_image(doc, mat->normal_texture)] = IMPORT_IMAGE_NORMAL;
    if (texture_valid(doc, mat->metallic_roughness_texture))
      usage[texture_image(doc, mat->metallic_roughness_texture)] = IMPORT_IMAGE_DATA;
    if (texture_valid(doc, mat->occlusion_texture)) {
      const u32 img = texture_image(doc, mat->occlusion_texture);
      // Occlusion is handled after metallic-roughness so that a shared image is raised from plain
      // data to packed.
      const bool same = texture_valid(doc, mat->metallic_roughness_texture) &&
                        texture_image(doc, mat->metallic_roughness_texture) == img;
      usage[img] = same ? IMPORT_IMAGE_PACKED_ORM : IMPORT_IMAGE_DATA;
    }
    if (texture_valid(doc, mat->emissive_texture)) usage[texture_image(doc, mat->emissive_texture)] = IMPORT_IMAGE_COLOR;
    if (!mat->extras) continue;
    ImportScratch sc;
    Allocator* s = import_scratch_begin(&sc, a);
    const char* text = material_extras_description(mat->extras, s);
    const GltfCustomMaterial* custom = text ? material_description_parse(text, s) : nullptr;
    for (u32 p = 0; custom && p < custom->property_count; ++p) {
      const GltfCustomMaterialProperty* prop = &custom->properties[p];
      // The type is tested before texture_index is read, because that field shares its storage
      // with the numeric values. A name such as "_NormalMap" matches, as case is ignored.
      if (prop->type != MAT_PROP_TEXTURE || !prop->name || !cstr_contains_nocase(prop->name, "normal")) continue;
      if (texture_valid(doc, prop->texture_index))
        usage[texture_image(doc, prop->texture_index)] = IMPORT_IMAGE_NORMAL;
    }
    import_scratch_end(&sc);
  }
}

void gltf_import_name_images(GltfImporter* imp, Allocator* a) {
  GltfDocument* doc = &imp->document;
  for (u32 i = 0; i < doc->image_count; ++i) {
    char name[MATERIAL_NAME_MAX + 1];
    material_name_sanitize(name, sizeof name, doc->images[i].name ? doc->images[i].name : "texture");
    // Repeats because the suffixed name can itself be taken: for "a", "a_2", "a" the third image
    // first becomes "a_2" and then "a_2_2". Only earlier images are compared, and those already
    // have their final names.
    for (;;) {
      bool clash = false;
      for (u32 j = 0; j < i && !clash; ++j) clash = cstr_eq_nocase(doc->images[j].name, name);
      if (!clash) break;
      char suffix[16];
      const int sl = snprintf(suffix, sizeof suffix, "_%u", i);
      u64 keep = strlen(name);
      // The name is cut, not the suffix, so the result with its zero byte still fits the buffer.
      if (keep + (u64)sl > MATERIAL_NAME_MAX) keep = MATERIAL_NAME_MAX - (u64)sl;
      memcpy(name + keep, suffix, (u64)sl + 1);
    }
    doc->images[i].name = dup(a, name);
  }
}

// Entry 0 is the built-in shader; each distinct custom shader follows in material order until
// capacity is reached, and further ones are left out without a message.
u32 gltf_import_material_shaders(const GltfImporter* imp, const char** out, u32 capacity, Allocator* a) {
  if (!capacity) return 0;
  u32 n = 0;
  out[n++] = imp->mtoon ? MATERIAL_MTOON_SHADER : MATERIAL_STANDARD_SHADER;
  const GltfDocument* doc = &imp->document;
  for (u32 m = 0; m < doc->material_count && n < capacity; ++m) {
    const char* extras = doc->materials[m].extras;
    if (!extras) continue;
    const char* text = material_extras_description(extras, a);
    // Parsed into the caller's allocator and not into scratch, because the returned strings point
    // into the parsed description.
    const GltfCustomMaterial* custom = text ? material_description_parse(text, a) : nullptr;
    if (!custom || !custom->material_shader || !custom->material_shader[0]) continue;
    bool held = false;
    for (u32 k = 0; k < n && !held; ++k) held = strcmp(out[k], custom->material_shader) == 0;
    if (!held) out[n++] = custom->material_shader;
  }
  return n;
}
