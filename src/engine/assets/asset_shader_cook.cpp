// The shader cook's reflection step: a variant's binding tables read from its SPIR-V programs
// under the engine's binding convention (shaders/qx_bindings.glsl), and a shader's material
// property layout from the "@material" lines of its source.
//
// Convention, per resource: set 1 bindings 0-31 are uniform blocks, 32-63 read-only and 64-95
// read-write storage buffers, 128-159 textures and 160-191 static samplers (the register is the
// binding minus the class's base); set 0 binding 0 is the bindless texture array, binding 1 the
// material samplers and binding 2 the bindless cube array; set 2 holds the tile inputs (colour 0, coverage 1). Vertex inputs are packed
// in location order without gaps. Resources an include declares but the program never reads are
// left out.
#include <string.h>

#include "engine/assets/asset_builtin.h"
#include "engine/assets/asset_callbacks.h"
#include "lib/formats/formats_types.h"
#include "lib/spirv/spirv_reflect.h"
#include "os/core/os_log.h"

namespace {

// The reflection elements, as the cooked variant lays them out (4-byte fields).
struct UniformBlockRec {
  // These records are copied into the blob as raw bytes, with their sizes written as plain numbers
  // in shader_variant_cook: 5 fields of 4 bytes make 20 here, 8 make 32 for a texture, 3 make 12
  // for an attribute. A field added here needs the number there changed too.
  u32 stage, size, binding, per_pass, name_hash;
};
struct BufferRec {
  u32 stage, binding, readonly, element_stride, name_hash;
};
struct TextureRec {
  // texture_binding is the register, not the SPIR-V binding, and serves as the lookup key while
  // the stages are merged.
  u32 stage, texture_binding, register_space, array_size, bind_mode, is_depth, wgsl_sample_type, name_hash;
};
struct SamplerRec {
  u32 stage, sampler_type, binding, register_space, is_material;
};
struct VertexAttrRec {
  u32 format, offset, shader_location;
};

// Separate bits, so that a resource used by several programs holds their sum: vertex and fragment
// together give 3.
enum : u32 { STAGE_VERTEX = 1, STAGE_FRAGMENT = 2, STAGE_COMPUTE = 4 };
enum : u32 { BIND_SINGLE = 0, BIND_ARRAY = 1, BIND_BINDLESS = 2, BIND_3D = 3, BIND_CUBE = 4 };
enum : u32 { FORMAT_FLOAT2 = 0, FORMAT_FLOAT3 = 1, FORMAT_FLOAT4 = 2, FORMAT_UINT = 3 };
// Equals the index of "linear_clamp" in the name table of shader_cook_samplers; the two have to
// stay in step.
enum : u32 { SAMPLER_LINEAR_CLAMP = 3 };
constexpr u32 MAX_ENTRIES = 32;

// The byte is XORed in before the multiply, which is the 1a order of FNV. The u8 cast keeps
// characters above 127 from being sign-extended.
u32 fnv1a32(const char* s) {
  u32 h = 0x811C9DC5u;
  for (; *s; s++) h = (h ^ (u8)*s) * 0x01000193u;
  return h;
}

// The merged tables of one variant. add_stage adds to them once per program, and
// shader_variant_cook writes them out after the last one.
struct Tables {
  UniformBlockRec uniforms[MAX_ENTRIES];
  BufferRec srv[MAX_ENTRIES], uav[MAX_ENTRIES];
  // Runs parallel to srv: srv_names[i] is the name of srv[i].
  const char* srv_names[MAX_ENTRIES];
  TextureRec textures[MAX_ENTRIES];
  SamplerRec samplers[16];
  VertexAttrRec attrs[8];
  u32 uniform_count, srv_count, uav_count, texture_count, sampler_count, attr_count;
  u32 stride, push_size, push_stage, base_instance, has_srv_heap, output_mask, view_index, tile_input;
  u32 groups[3];
  bool ok;
};

// An entry with this register already listed takes the stage as well; else a new one (false when full).
template <typename T>
T* entry(T* list, u32* count, u32 cap, u32 reg, u32 T::*field, bool* added) {
  for (u32 i = 0; i < *count; i++)
    if (list[i].*field == reg) {
      *added = false;
      return &list[i];
    }
  *added = true;
  // A full list gives null with *added already true, so callers test the pointer before they look
  // at added.
  if (*count == cap) return nullptr;
  T* e = &list[(*count)++];
  // The new record is all zeros, its key field included. The caller must store the register, or
  // the next stage would not find this entry and would add a second one.
  memset(e, 0, sizeof(*e));
  return e;
}

// Merges one program's reflection into the tables. Each resource is sorted by set, binding and
// kind; the first stage to use a register fills in the record, and later stages only add their bit
// to it.
void add_stage(Tables* t, const SpirvReflection* r, u32 stage, const ShaderVariantCookDesc* desc) {
  for (u32 i = 0; i < r->resource_count; i++) {
    const SpirvResource& s = r->resources[i];
    bool added = false;
    if (!s.used) continue;  // declared (by an include) but never read
    if (s.kind == SPIRV_PUSH_CONSTANT) {
      // The stages share one push constant range, so the largest block decides: 64 bytes in the
      // vertex program and 80 in the fragment program give 80.
      if (s.block_size > t->push_size) t->push_size = s.block_size;
      t->push_stage |= stage;
      continue;
    }
    if (s.set == 0 && s.binding == 0 && s.kind == SPIRV_SEPARATE_IMAGE) {
      t->has_srv_heap = 1;
      // 0xFFFFFFFF is a key that no set 1 texture can have, as those registers run from 0 to 31.
      // It keeps the bindless array apart from the texture at register 0 until all stages are
      // merged; shader_variant_cook then puts the real register in.
      TextureRec* e = entry(t->textures, &t->texture_count, MAX_ENTRIES, 0xFFFFFFFFu, &TextureRec::texture_binding, &added);
      if (!e) continue;
      if (added) *e = TextureRec{0, 0xFFFFFFFFu, 0, s.array_size, BIND_BINDLESS, 0, 0, fnv1a32(s.variable_name)};
      e->stage |= stage;
      continue;
    }
    // Only the heap flag is raised; the cube array gets no texture record.
    if (s.set == 0 && s.binding == 2) {  // the bindless cube array: the program reads the shader-visible heap
      t->has_srv_heap = 1;
      continue;
    }
    if (s.set == 0 && s.binding == 1 && s.kind == SPIRV_SEPARATE_SAMPLER) {
      // The same key as for the bindless array, here to keep the material samplers apart from a
      // static sampler at register 0.
      SamplerRec* e = entry(t->samplers, &t->sampler_count, 16, 0xFFFFFFFFu, &SamplerRec::binding, &added);
      if (!e) continue;
      if (added) *e = SamplerRec{0, 0, 0xFFFFFFFFu, 0, 1};
      e->stage |= stage;
      continue;
    }
    if (s.set == 2) {
      // A bit mask: binding 0 sets bit 1, binding 1 sets bit 4, so a program reading both gives 5.
      // Other bindings add nothing.
      t->tile_input |= s.binding == 0 ? 1 : s.binding == 1 ? 4 : 0;
      continue;
    }
    if (s.set != 1) continue;
    if (s.kind == SPIRV_UNIFORM_BLOCK && s.binding < 32) {
      UniformBlockRec* e = entry(t->uniforms, &t->uniform_count, MAX_ENTRIES, s.binding, &UniformBlockRec::binding, &added);
      if (!e) continue;
      if (added) *e = UniformBlockRec{0, s.block_size, s.binding, 0, fnv1a32(s.name)};
      e->stage |= stage;
    } else if (s.kind == SPIRV_STORAGE_BUFFER && s.binding >= 32 && s.binding < 96) {
      bool ro = s.binding < 64;
      // Binding 35 becomes register 3 of the read-only list and binding 67 register 3 of the
      // read-write list. The lists are searched separately, so equal registers do not clash.
      u32 reg = s.binding - (ro ? 32 : 64);
      BufferRec* list = ro ? t->srv : t->uav;
      u32* count = ro ? &t->srv_count : &t->uav_count;
      // Taken before entry() raises the count: it is the index a new record gets, and so the slot
      // for its name.
      u32 before = *count;
      BufferRec* e = entry(list, count, MAX_ENTRIES, reg, &BufferRec::binding, &added);
      if (!e) continue;
      if (added) {
        *e = BufferRec{0, reg, ro ? 1u : 0u, s.element_stride, fnv1a32(s.name)};
        // Keeps the pointer, not a copy, so the text has to last until the names are written into
        // the blob.
        if (ro) t->srv_names[before] = s.name;
      }
      e->stage |= stage;
    } else if ((s.kind == SPIRV_SEPARATE_IMAGE || s.kind == SPIRV_COMBINED_IMAGE) && s.binding >= 128 && s.binding < 160) {
      u32 reg = s.binding - 128;
      TextureRec* e = entry(t->textures, &t->texture_count, MAX_ENTRIES, reg, &TextureRec::texture_binding, &added);
      if (!e) continue;
      if (added) {
        // The dimension is tested before the array forms, so an arrayed cube texture is BIND_CUBE
        // and not BIND_ARRAY.
        u32 mode = s.image_dim == SPIRV_DIM_3D     ? BIND_3D
                   : s.image_dim == SPIRV_DIM_CUBE ? BIND_CUBE
                   : s.image_arrayed || s.array_size != 1 ? BIND_ARRAY
                                                          : BIND_SINGLE;
        *e = TextureRec{0, reg, 0, s.array_size, mode, s.image_depth, 0, fnv1a32(s.variable_name)};
      }
      e->stage |= stage;
    } else if (s.kind == SPIRV_SEPARATE_SAMPLER && s.binding >= 160 && s.binding < 192) {
      u32 reg = s.binding - 160;
      SamplerRec* e = entry(t->samplers, &t->sampler_count, 16, reg, &SamplerRec::binding, &added);
      if (!e) continue;
      if (added) {
        // Used when desc has no sampler of this name. Should a name occur twice in desc, the last
        // one counts.
        u32 type = SAMPLER_LINEAR_CLAMP;
        for (u32 k = 0; k < desc->sampler_count; k++)
          if (strcmp(desc->samplers[k].name, s.variable_name) == 0) type = desc->samplers[k].type;
        *e = SamplerRec{0, type, reg, 0, 0};
      }
      e->stage |= stage;
    }
  }
  if (r->uses_view_index) t->view_index = 1;
  if (stage == STAGE_VERTEX) {
    t->base_instance = r->uses_base_instance;
    // Inputs packed in location order.
    for (u32 loc = 0; loc < 32 && t->attr_count < 8; loc++)
      for (u32 i = 0; i < r->input_count; i++) {
        const SpirvInterfaceVar& v = r->inputs[i];
        if (v.location != loc) continue;
        u32 format = v.is_integer ? FORMAT_UINT : v.components == 2 ? FORMAT_FLOAT2 : v.components == 3 ? FORMAT_FLOAT3 : FORMAT_FLOAT4;
        u32 size = v.is_integer ? 4 : 4 * (v.components < 2 ? 4 : v.components);
        // The offset is the stride so far, and gaps between locations take no room: a vec3 at
        // location 0 and a vec2 at location 2 get offsets 0 and 12, and the stride ends at 20.
        t->attrs[t->attr_count++] = VertexAttrRec{format, t->stride, loc};
        t->stride += size;
      }
  }
  // One bit per location written: outputs at 0 and 2 give mask 5. Locations from 32 up are left
  // out, as the shift would not be defined for them.
  if (stage == STAGE_FRAGMENT)
    for (u32 i = 0; i < r->output_count; i++)
      if (r->outputs[i].location < 32) t->output_mask |= 1u << r->outputs[i].location;
  if (stage == STAGE_COMPUTE) memcpy(t->groups, r->local_size, 12);
}

// Copies an array into the blob and points the field at it. Element size and type hash are set
// even for an empty array, so the field still says what it would hold; offset and size are then
// left as they were.
void put_bytes(BlobBuilder* b, BlobPtr* field, const void* bytes, u32 size, const char* type, u32 type_size) {
  field->type_size = type_size;
  field->typehash = reflect_typehash(type);
  if (!size) return;
  u8* p = (u8*)blob_builder_alloc(b, size, 4);
  memcpy(p, bytes, size);
  blob_builder_record(b, &field->offset, p);
  field->size = size;
}

bool reflect(const void* code, u32 size, Allocator* a, SpirvReflection* r, const char* what) {
  // The module check runs first, so the reflection only sees code that passed it. It takes its
  // length in 32-bit words, hence size / 4.
  if (!spirv_module_check(code, size) || !spirv_reflect((const u32*)code, size / 4, a, r)) {
    LOG_ERROR("assets", "shader cook: the % program is not a readable SPIR-V module (% bytes)", what, size);
    return false;
  }
  return true;
}

}  // namespace

// Reflects each program given, merges the results and writes one blob from `allocator`. Returns
// null with *out_size 0 when a program is unreadable or none is given; a single bad program
// refuses the whole variant.
void* shader_variant_cook(const ShaderVariantCookDesc* desc, Allocator* allocator, u32* out_size) {
  *out_size = 0;
  Arena* scratch = arena_create(64ull << 20, 0);
  Allocator sa;
  arena_allocator(&sa, scratch);
  // Counts, masks and the stride are added to without being set first, so this memory must start
  // out as zeros.
  Tables* t = (Tables*)sa.alloc(sa.ctx, sizeof(Tables), 16, 1);
  struct Program {
    const u32* code;
    u32 size, stage;
    const char* what;
  } programs[3] = {{desc->vs_spirv, desc->vs_size, STAGE_VERTEX, "vertex"},
                   {desc->fs_spirv, desc->fs_size, STAGE_FRAGMENT, "fragment"},
                   {desc->cs_spirv, desc->cs_size, STAGE_COMPUTE, "compute"}};
  bool any = false;
  for (const Program& p : programs) {
    // A null code pointer means the variant has no such program; that is no error as long as
    // another one is present.
    if (!p.code) continue;
    SpirvReflection r;
    if (!reflect(p.code, p.size, &sa, &r, p.what)) {
      arena_destroy(scratch);
      return nullptr;
    }
    add_stage(t, &r, p.stage, desc);
    any = true;
  }
  if (!any) {
    arena_destroy(scratch);
    return nullptr;
  }
  BlobBuilder b;
  blob_builder_begin(&b, scratch);
  // Allocated first, so the fixed record leads the blob. v and the field pointers taken from it
  // stay in use over all later allocations, which needs the builder's memory not to move.
  ShaderVariantBlobAsset* v = (ShaderVariantBlobAsset*)blob_builder_alloc(&b, sizeof(ShaderVariantBlobAsset), 8);
  // The size is forced to 0 when the pointer is null, so a leftover size in desc cannot make
  // put_bytes read from null.
  put_bytes(&b, &v->vs_bytecode, desc->vs_spirv, desc->vs_spirv ? desc->vs_size : 0, "u8", 1);
  put_bytes(&b, &v->fs_bytecode, desc->fs_spirv, desc->fs_spirv ? desc->fs_size : 0, "u8", 1);
  put_bytes(&b, &v->cs_bytecode, desc->cs_spirv, desc->cs_spirv ? desc->cs_size : 0, "u8", 1);
  put_bytes(&b, &v->uniform_blocks, t->uniforms, t->uniform_count * 20, "GpuUniformBlockDesc", 20);
  put_bytes(&b, &v->srv_buffers, t->srv, t->srv_count * 20, "GpuStructuredBufferDesc", 20);
  put_bytes(&b, &v->uav_buffers, t->uav, t->uav_count * 20, "GpuStructuredBufferDesc", 20);
  // The bindless array's register is 0 in space 2, the material samplers' the same.
  for (u32 i = 0; i < t->texture_count; i++)
    if (t->textures[i].bind_mode == BIND_BINDLESS) t->textures[i].texture_binding = 0, t->textures[i].register_space = 2;
  for (u32 i = 0; i < t->sampler_count; i++)
    if (t->samplers[i].is_material) t->samplers[i].binding = 0;
  put_bytes(&b, &v->texture_bindings, t->textures, t->texture_count * 32, "GpuTextureBindingDesc", 32);
  put_bytes(&b, &v->sampler_bindings, t->samplers, t->sampler_count * 20, "GpuSamplerBindingDesc", 20);
  put_bytes(&b, &v->vertex_attrs, t->attrs, t->attr_count * 12, "GpuVertexAttr", 12);
  v->srv_names.type_size = 8;
  v->srv_names.typehash = reflect_typehash("StringBlob");
  if (t->srv_count) {
    // One 8-byte StringBlob per read-only buffer, in the order of srv_buffers: three buffers take
    // 24 bytes. A missing name leaves its entry unwritten but keeps its place.
    StringBlob* names = (StringBlob*)blob_builder_alloc(&b, 8 * t->srv_count, 4);
    blob_builder_record(&b, &v->srv_names.offset, names);
    v->srv_names.size = 8 * t->srv_count;
    for (u32 i = 0; i < t->srv_count; i++) {
      const char* n = t->srv_names[i] ? t->srv_names[i] : "";
      if (*n) blob_builder_string(&b, &names[i], n, (u32)strlen(n));
    }
  }
  v->vertex_stride = t->stride;
  v->push_constants_size = t->push_size;
  // The stage bits add up to 7 at most, so the u8 holds them.
  v->push_constants_stage = (u8)t->push_stage;
  v->push_constants_base_instance = t->base_instance;
  v->thread_group_x = t->groups[0], v->thread_group_y = t->groups[1], v->thread_group_z = t->groups[2];
  v->has_srv_heap = t->has_srv_heap;
  v->has_vs = desc->vs_spirv != nullptr;
  v->has_fs = desc->fs_spirv != nullptr;
  v->has_cs = desc->cs_spirv != nullptr;
  v->fs_output_mask = t->output_mask;
  v->uses_view_index = t->view_index;
  v->tile_input = t->tile_input;
  // Stays after the last allocation, because it records the final blob size.
  blob_header_fill(&v->header, "ShaderVariantBlobAsset", b.size);
  u32 size = b.size;
  // The result comes from the caller's allocator, so it outlives the scratch arena destroyed
  // below.
  void* out = blob_builder_finish(&b, allocator);
  blob_builder_end(&b);
  arena_destroy(scratch);
  *out_size = size;
  return out;
}

// ---------------------------------------------------------------------------------------------
// "@material" lines

namespace {

struct TypeName {
  const char* name;
  u32 type;
};
// The property types by the names the lines use (MaterialPropertyType's order).
const TypeName kTypes[] = {{"float", 0}, {"vec2", 1},  {"vec3", 2},          {"vec4", 3}, {"mat4", 4},
                           {"texture", 5}, {"color3", 6}, {"color4", 7}, {"render_target", 8}, {"uint", 9}};

// Reads the next blank-separated word and moves *at past it. False means that no word is left
// before the line end or that it does not fit.
bool word(const char** at, const char* end, char* out, u32 cap) {
  const char* p = *at;
  while (p < end && (*p == ' ' || *p == '\t')) p++;
  u32 n = 0;
  // Stopping at '\r' keeps the carriage return of a CRLF line out of the last word.
  while (p < end && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') {
    // Keeps room for the NUL: a cap of 32 takes 31 characters. On this path *at does not move and
    // out is not terminated.
    if (n + 1 >= cap) return false;
    out[n++] = *p++;
  }
  out[n] = 0;
  *at = p;
  return n > 0;
}

bool number(const char* text, u32 max, u32* out) {
  u32 v = 0;
  if (!*text) return false;
  for (; *text; text++) {
    if (*text < '0' || *text > '9') return false;
    v = v * 10 + (u32)(*text - '0');
    // Checked after every digit, so v cannot overflow however long the text is: with max 65535,
    // "70000" fails at its fifth digit.
    if (v > max) return false;
  }
  *out = v;
  return true;
}

}  // namespace

// Reads the properties line by line, gives each its word offset, and builds the blob only if every
// line was accepted. The first bad line stops the scan, and the result is null with *out_size 0.
void* material_shader_cook(const char* source, u64 length, const char* source_name, Allocator* allocator, u32* out_size) {
  *out_size = 0;
  struct Prop {
    char name[128];
    u32 type, offset, default_texture, array_count, texture_kind, alpha_is_data;
  };
  Arena* scratch = arena_create(16ull << 20, 0);
  Prop* props = (Prop*)arena_alloc(scratch, sizeof(Prop) * 64, 16, 1);
  u32 count = 0, words = 0, line = 1;
  bool ok = true;
  const char* end = source + length;
  for (const char* p = source; p < end && ok; line++) {
    const char* eol = p;
    while (eol < end && *eol != '\n') eol++;
    // A property: "@material <type> <name> [array=N] [default=N] [kind=N] [alpha_is_data]".
    const char* at = p;
    while (at + 9 <= eol && memcmp(at, "@material", 9) != 0) at++;
    // The tag may stand anywhere in the line, as after a comment sign, but must end there or be
    // followed by a blank; "@materials" is not taken as a property.
    if (at + 9 <= eol && (at + 9 == eol || at[9] == ' ' || at[9] == '\t')) {
      at += 9;
      char type[32], name[128], opt[64];
      if (!word(&at, eol, type, sizeof(type)) || !word(&at, eol, name, sizeof(name))) {
        LOG_ERROR("assets", "%:%: @material needs a type and a name", source_name, line);
        ok = false;
        break;
      }
      Prop pr = {};
      // Marks the type as not found; 0 could not, as it is the number of "float".
      pr.type = 0xFFFFFFFFu;
      for (const TypeName& t : kTypes)
        if (strcmp(t.name, type) == 0) pr.type = t.type;
      if (pr.type == 0xFFFFFFFFu) {
        LOG_ERROR("assets", "%:%: unknown @material type '%'", source_name, line, type);
        ok = false;
        break;
      }
      memcpy(pr.name, name, sizeof(name));
      while (ok && word(&at, eol, opt, sizeof(opt))) {
        // The limits match the narrow fields filled below: array_count is stored as u16,
        // default_texture and texture_kind as u8. A larger value is refused here instead of being
        // cut off there.
        if (strncmp(opt, "array=", 6) == 0) ok = number(opt + 6, 65535, &pr.array_count);
        else if (strncmp(opt, "default=", 8) == 0) ok = number(opt + 8, 255, &pr.default_texture);
        else if (strncmp(opt, "kind=", 5) == 0) ok = number(opt + 5, 3, &pr.texture_kind);
        else if (strcmp(opt, "alpha_is_data") == 0) pr.alpha_is_data = 1;
        else ok = false;
        if (!ok) LOG_ERROR("assets", "%:%: bad @material option '%'", source_name, line, opt);
      }
      if (!ok) break;
      // Tested before the store, since props has room for exactly 64.
      if (count == 64) {
        LOG_ERROR("assets", "%:%: more than 64 @material properties", source_name, line);
        ok = false;
        break;
      }
      // The offset is the word total before this property is added, so properties follow each
      // other in source order without gaps.
      pr.offset = words;
      words += material_property_word_count(pr.type, pr.array_count);
      // Keeps every offset within the u16 it is stored in; a total of exactly 65,535 still passes.
      if (words > 65535) {
        LOG_ERROR("assets", "%:%: the material data passes 65,535 words", source_name, line);
        ok = false;
        break;
      }
      props[count++] = pr;
    }
    p = eol < end ? eol + 1 : end;
  }
  void* out = nullptr;
  if (ok) {
    BlobBuilder b;
    blob_builder_begin(&b, scratch);
    MaterialShaderBlobAsset* m = (MaterialShaderBlobAsset*)blob_builder_alloc(&b, sizeof(MaterialShaderBlobAsset), 8);
    m->material_data_size = words;
    m->properties.type_size = sizeof(MaterialShaderPropertyBlob);
    m->properties.typehash = reflect_typehash("MaterialShaderPropertyBlob");
    // A source without @material lines still gives a valid blob, with an empty property list and a
    // data size of 0.
    if (count) {
      MaterialShaderPropertyBlob* list =
          (MaterialShaderPropertyBlob*)blob_builder_alloc(&b, sizeof(MaterialShaderPropertyBlob) * count, 4);
      blob_builder_record(&b, &m->properties.offset, list);
      m->properties.size = sizeof(MaterialShaderPropertyBlob) * count;
      for (u32 i = 0; i < count; i++) {
        list[i].type = (u8)props[i].type;
        list[i].offset = (u16)props[i].offset;
        list[i].default_texture = (u8)props[i].default_texture;
        list[i].array_count = (u16)props[i].array_count;
        list[i].texture_kind = (u8)props[i].texture_kind;
        list[i].alpha_is_data = (u8)props[i].alpha_is_data;
        blob_builder_string(&b, &list[i].name, props[i].name, (u32)strlen(props[i].name));
      }
    }
    // Comes after the name strings, which also add to b.size.
    blob_header_fill(&m->header, "MaterialShaderBlobAsset", b.size);
    *out_size = b.size;
    out = blob_builder_finish(&b, allocator);
    blob_builder_end(&b);
  }
  arena_destroy(scratch);
  return out;
}

// Collects the "@sampler <name> <type>" lines. Returns the number written to out, which stops at
// capacity. A line with a missing word or an unknown type is passed over without a message.
u32 shader_cook_samplers(const char* source, u64 length, ShaderCookSampler* out, u32 capacity, Allocator* allocator) {
  // The index in this table is the type number handed out, so the order matters: "depth" gives 2.
  static const char* const kNames[] = {"linear", "nearest", "depth", "linear_clamp", "aniso", "nearest_clamp"};
  u32 n = 0;
  const char* end = source + length;
  for (const char* p = source; p < end;) {
    const char* eol = p;
    while (eol < end && *eol != '\n') eol++;
    const char* at = p;
    while (at + 8 <= eol && memcmp(at, "@sampler", 8) != 0) at++;
    char name[128], type[32];
    if (at + 8 <= eol && (at[8] == ' ' || at[8] == '\t')) {
      at += 8;
      if (word(&at, eol, name, sizeof(name)) && word(&at, eol, type, sizeof(type)) && n < capacity) {
        for (u32 t = 0; t < 6; t++)
          if (strcmp(type, kNames[t]) == 0) {
            u32 len = (u32)strlen(name);
            // name is a local buffer reused for each line, so the entry needs its own copy, NUL
            // included; it belongs to the caller's allocator.
            char* copy = (char*)allocator->alloc(allocator->ctx, len + 1, 1, 0);
            memcpy(copy, name, len + 1);
            out[n++] = ShaderCookSampler{copy, t};
          }
      }
    }
    p = eol < end ? eol + 1 : end;
  }
  return n;
}
