// The glTF 2.0 reader: a JSON text with its buffers, or a GLB container, becomes one GltfDocument of
// flat records with the geometry decoded (attributes as f32, joints as u16, indices as u16 or u32,
// skin matrices as f32). Images stay encoded. Every record, string and array comes from the
// Allocator given to the parse (zeroed, 16-byte aligned); the document owns nothing else, except
// that buffer 0 of a GLB file points into the caller's GLB bytes, which must outlive it.
//
//   parse:       glb_parse, gltf_parse (both fill the document in one call; 1 on success)
//   after parse: gltf_load_uri for images given by uri, gltf_load_animation per animation
//   accessors:   gltf_accessor_read_floats / _u16 / _indices over the document's GltfData
//
// Every refusal is logged at ERROR on the channel "lib". An allocation the allocator refuses (null,
// or more than its size_remaining) ends the parse with "gltf: out of memory".
#pragma once

#include "lib/base/base_types.h"

struct Allocator;

enum : u32 {
  GLTF_NONE = 0xFFFFFFFFu,              // "no index"
  GLTF_MAX_SCALARS = 268435456u,        // 2^28 scalars per accessor (1 GiB of floats)
  GLTF_MAX_DEPTH = 512,                 // nested arrays/objects a document may open
  GLB_MAGIC = 0x46546C67u,              // "glTF"
  GLB_CHUNK_JSON = 0x4E4F534Au,
  GLB_CHUNK_BIN = 0x004E4942u,
  GLTF_WRAP_REPEAT = 10497,
};

enum GltfComponentType : u32 {
  GLTF_BYTE = 5120,
  GLTF_UNSIGNED_BYTE = 5121,
  GLTF_SHORT = 5122,
  GLTF_UNSIGNED_SHORT = 5123,
  GLTF_UNSIGNED_INT = 5125,
  GLTF_FLOAT = 5126,
};

enum GltfAccessorType : u32 { GLTF_SCALAR = 0, GLTF_VEC2 = 1, GLTF_VEC3 = 2, GLTF_VEC4 = 3, GLTF_MAT4 = 4 };
enum GltfAlphaMode : u32 { GLTF_ALPHA_OPAQUE = 0, GLTF_ALPHA_MASK = 1, GLTF_ALPHA_BLEND = 2 };
enum GltfPath : u32 { GLTF_PATH_TRANSLATION = 0, GLTF_PATH_ROTATION = 1, GLTF_PATH_SCALE = 2, GLTF_PATH_WEIGHTS = 3 };
enum GltfInterpolation : u32 { GLTF_LINEAR = 0, GLTF_STEP = 1, GLTF_CUBICSPLINE = 2 };

// ---- records ---------------------------------------------------------------------------------------

struct GltfFloats {
  u32 count;  // scalars
  f32* data;
};

struct GltfStringList {
  u32 count;
  char** strings;
};

struct GltfBufferView {
  u32 buffer;
  u32 byte_offset;
  u32 byte_length;
  u32 byte_stride;  // 0: tightly packed
};

struct GltfAccessor {
  u32 buffer_view;  // GLTF_NONE: reads as zeros
  u32 byte_offset;
  u32 component_type;
  u32 type;  // GltfAccessorType
  u32 count;
  u32 normalized;
  u32 sparse_present;
  u32 sparse_count;
  u32 sparse_indices_view;
  u32 sparse_indices_offset;
  u32 sparse_indices_component_type;
  u32 sparse_values_view;
  u32 sparse_values_offset;
};

// Buffers, views and accessors: what accessor reads go through, during and after the parse.
struct GltfData {
  const u8** buffer_data;  // per buffer; null when it holds no bytes
  u32* buffer_size;
  char** buffer_uri;  // per buffer; null without "uri"
  u32 buffer_count;
  GltfBufferView* views;
  u32 view_count;
  GltfAccessor* accessors;
  u32 accessor_count;
  u32 data_error;  // 1 once any accessor or view lookup has failed; never cleared
};

struct GltfMorphTarget {
  GltfFloats position;
  GltfFloats normal;
  GltfFloats tangent;
};

struct GltfPrimitive {
  u32 mode;           // glTF primitive mode, default 4 (triangles)
  u32 indices_32bit;  // 1: indices are u32, else u16
  u32 vertex_count;   // POSITION count
  u32 index_count;
  u32 material;
  GltfFloats position;
  GltfFloats normal;
  GltfFloats tangent;
  GltfFloats texcoord0;
  GltfFloats texcoord1;
  GltfFloats color0;  // RGBA, 4 per vertex (a VEC3 accessor gets alpha 1)
  u32 joint_count;    // scalars in joints0
  u16* joints0;
  GltfFloats weights0;
  u32 indices_size;  // bytes
  void* indices;
  u32 target_count;
  GltfMorphTarget* targets;
};

struct GltfMesh {
  char* name;
  u32 primitive_count;
  GltfPrimitive* primitives;
  u32 target_name_count;
  char** target_names;  // extras.targetNames
  u32 weight_count;
  f32* weights;
};

struct GltfTexture {
  u32 image;  // "source", or EXT_texture_webp's source when given
  u32 sampler;
};

struct GltfSampler {
  u32 mag_filter;  // 0: none given
  u32 min_filter;
  u32 wrap_s;
  u32 wrap_t;
};

struct GltfImage {
  char* name;
  char* uri;
  char* mime_type;
  const u8* data;  // a buffer view's bytes; null for a uri until the caller resolves it
  u32 size;
  u32 user[5];  // left zero for the caller's bookkeeping
};

struct GltfMaterial {
  char* name;
  f32 base_color_factor[4];
  f32 metallic_factor;
  f32 roughness_factor;
  f32 emissive_factor[3];
  f32 emissive_strength;
  u32 base_color_texture;
  u32 metallic_roughness_texture;
  u32 normal_texture;
  u32 occlusion_texture;
  u32 occlusion_texcoord;
  f32 occlusion_strength;
  u32 emissive_texture;
  u32 alpha_mode;  // GltfAlphaMode
  f32 alpha_cutoff;
  u32 double_sided;
  char* extras;  // raw JSON
};

struct GltfNode {
  char* name;
  f32 translation[3];
  f32 rotation[4];  // x, y, z, w
  f32 scale[3];
  u32 has_matrix;
  f32 matrix[16];  // column-major, as written
  u32 mesh;
  u32 skin;
  u32 child_count;
  u32* children;
  i32 parent;  // -1 for a root
  char* extras;  // raw JSON
};

struct GltfSkin {
  char* name;
  u32 joint_count;
  u32* joints;
  u32 inverse_bind_count;        // matrices
  f32* inverse_bind_matrices;    // 16 per matrix
  u32 skeleton;
};

// A channel merged with the animation sampler it names.
struct GltfChannel {
  u32 path;  // GltfPath
  u32 node;
  u32 interpolation;  // GltfInterpolation
  u32 input;
  u32 output;
  GltfFloats keys;    // filled by gltf_load_animation
  GltfFloats values;
};

struct GltfAnimation {
  char* name;
  u32 channel_count;
  GltfChannel* channels;
};

struct GltfDocument {
  u32 mesh_count;
  GltfMesh* meshes;
  u32 texture_count;
  GltfTexture* textures;
  u32 sampler_count;
  GltfSampler* samplers;
  u32 image_count;
  GltfImage* images;
  u32 material_count;
  GltfMaterial* materials;
  u32 node_count;
  GltfNode* nodes;
  u32 skin_count;
  GltfSkin* skins;
  u32 animation_count;
  GltfAnimation* animations;
  GltfStringList extensions_used;
  GltfStringList extensions_required;
  GltfData* data;  // null when the parse failed before its end
};

// Turns an external uri (percent-decoded, NUL-terminated) into bytes: fills *data and *size (normally
// from alloc) and returns non-zero, or returns 0.
struct GltfResolver {
  int (*resolve)(void* user, const char* uri, const u8** data, u32* size, Allocator* alloc);
  void* user;
};

// ---- parse -----------------------------------------------------------------------------------------

// A GLB container; buffer 0 points into bytes. 1 on success, 0 after a message.
int glb_parse(const u8* bytes, u32 size, const GltfResolver* resolver, GltfDocument* doc, Allocator* alloc);
// A JSON text (need not be NUL-terminated). 1 on success, 0 after a message.
int gltf_parse(const char* text, u32 length, const GltfResolver* resolver, GltfDocument* doc, Allocator* alloc);
// The shared parse over a private NUL-terminated copy of the JSON (json_length bytes were given).
int gltf_parse_document(char* json, u32 json_length, bool is_glb, const u8* bin, u32 bin_length,
                        const GltfResolver* resolver, GltfDocument* doc, Allocator* alloc);
// True when the first length bytes are exactly one JSON value (blanks and NUL bytes may follow),
// nested at most GLTF_MAX_DEPTH deep.
bool gltf_json_check_syntax(const char* text, u32 length, Allocator* alloc);
// "SCALAR" 0, "VEC2" 1, "VEC3" 2, "VEC4" 3, "MAT4" 4; anything else (null included) 0.
u32 gltf_accessor_type_from_name(const char* name);
// The cross-reference and size checks every successful parse ends with; 0 after the first message.
int gltf_validate(const GltfDocument* doc);

// ---- accessors, uris, animation data -------------------------------------------------------------

u32 gltf_component_size(u32 component_type);      // 1, 2 or 4
u32 gltf_type_components(u32 type);               // 1, 2, 3, 4, 16
// Lookups: null after a message, with data_error set.
const GltfAccessor* gltf_accessor_get(GltfData* data, u32 index);
const GltfBufferView* gltf_view_get(GltfData* data, u32 index);
// Components × count, or 0 (message, data_error) past GLTF_MAX_SCALARS.
u32 gltf_accessor_scalar_count(GltfData* data, const GltfAccessor* accessor);
// The bytes [offset, offset + length) of a view, inside its buffer; null after a message.
const u8* gltf_view_bytes(GltfData* data, u32 view, u32 offset, u64 length);
f32 gltf_component_to_float(const u8* component, u32 component_type, u32 normalized);
// Up to capacity floats of the accessor (sparse part applied); the floats written.
u32 gltf_accessor_read_floats(GltfData* data, u32 accessor, f32* out, u32 capacity);
// Joint indices as u16 (a new array in *out); the scalar count, 0 with *out null on failure.
u32 gltf_accessor_read_u16(GltfData* data, u32 accessor, Allocator* alloc, u16** out);
// Indices as u32 (*is_32bit = 1, component type 5125) or u16; returns the byte size, *count the
// accessor's count, *out the new array. 0 and nulls when empty.
u32 gltf_accessor_read_indices(GltfData* data, u32 accessor, u32* is_32bit, u32* count, Allocator* alloc,
                               void** out);
// A data uri (base64) or, through the resolver, an external uri (percent-decoded first; one that
// decodes to a NUL byte is refused). True with *data and *size filled.
bool gltf_load_uri(const GltfResolver* resolver, const char* uri, const u8** data, u32* size, Allocator* alloc);
// Keys and values of every channel of one animation (arrays from alloc); true when all are there
// and their counts agree.
bool gltf_load_animation(GltfDocument* doc, u32 animation, Allocator* alloc);
bool gltf_channel_check_counts(const GltfChannel* channel, u32 animation, u32 channel_index);
