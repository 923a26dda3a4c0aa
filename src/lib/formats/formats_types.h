// The reflected type table: constant TypeInfo/FieldInfo records that describe every data type the
// engine reads from text, writes as text or cooks into blobs, the process-wide table that finds them
// by typehash, and the operations that work on any reflected value (numbers, clamping, printing).
#pragma once

#include <stddef.h>

#include "lib/base/base_types.h"

struct StringBuilder;

// ---- records ------------------------------------------------------------------------------------

// How a field is stored in memory and in blobs.
enum FieldType : u32 {
  FIELD_TYPE_U8 = 0,
  FIELD_TYPE_U16 = 1,
  FIELD_TYPE_U32 = 2,
  FIELD_TYPE_U64 = 3,
  FIELD_TYPE_I8 = 4,
  FIELD_TYPE_I16 = 5,
  FIELD_TYPE_I32 = 6,
  FIELD_TYPE_I64 = 7,
  FIELD_TYPE_F32 = 8,
  FIELD_TYPE_F64 = 9,
  FIELD_TYPE_BOOL = 10,         // 32-bit integer, 0 false, non-zero true
  FIELD_TYPE_VEC2 = 11,         // 2 x f32
  FIELD_TYPE_VEC3 = 12,         // 3 x f32
  FIELD_TYPE_VEC4 = 13,         // 4 x f32 (vectors and quaternions)
  FIELD_TYPE_MAT4 = 14,         // 16 x f32
  FIELD_TYPE_STRING = 15,       // char* in runtime types, StringBlob in blob types
  FIELD_TYPE_FIXED_STRING = 16, // String32Bytes ... String512Bytes
  FIELD_TYPE_ARRAY = 17,        // BlobPtr
  FIELD_TYPE_FIXED_ARRAY = 18,  // array_count elements inline, after an optional u32 count
  FIELD_TYPE_STRUCT = 19,       // element_type inline; with is_pointer an 8-byte pointer
  FIELD_TYPE_ENUM = 20,         // integer value of an EnumEntry
  FIELD_TYPE_ASSET_REF = 21,    // BlobAssetRef
  FIELD_TYPE_ENTITY = 22,       // 64-bit entity id
  FIELD_TYPE_BLOB_HEADER = 23,  // BlobAssetHeader
  FIELD_TYPE_HANDLE = 24,       // 64-bit runtime handle
  FIELD_TYPE_UNION = 25,        // bytes shared by the variants of union_info
  FIELD_TYPE_OPAQUE = 26,       // raw bytes no reader or writer interprets
};

enum : u16 {
  RANGE_HAS_MIN = 1u << 0,
  RANGE_HAS_MAX = 1u << 1,
  RANGE_HAS_SHOWN = 1u << 2,
};

// Declared range of a numeric field, vector or float struct.
struct FieldRange {
  f64 min;
  f64 max;
  f64 shown_min;  // range to show in messages (RANGE_HAS_SHOWN)
  f64 shown_max;
  u16 unit;       // index into the unit table (REFLECT_UNIT_COUNT entries)
  u16 flags;      // RANGE_HAS_*
};

struct EnumEntry {
  const char* name;  // e.g. "ColliderType_Sphere"
  i64 value;
};

struct EnumInfo {
  const char* name;  // the enum type's name, e.g. "ColliderType"
  u32 count;
  const EnumEntry* entries;
};

struct TypeInfo;

struct UnionVariant {
  const char* name;  // the key that names the variant in text
  u32 type;          // FieldType
  u32 size;
  const TypeInfo* element_type;
  u64 value;         // the selecting enum value
};

struct UnionInfo {
  u32 count;
  const UnionVariant* variants;
};

// One field of a reflected struct.
struct FieldInfo {
  const char* name;              // "" for a union field
  u32 type;                      // FieldType
  u32 offset;                    // byte offset inside the struct
  u32 size;                      // bytes the field occupies (elements only after a count prefix)
  const TypeInfo* element_type;  // nested / element / referenced / storage record, or null
  const EnumInfo* enum_info;
  u32 array_count;               // FIXED_ARRAY element capacity, FIXED_STRING character capacity
  const UnionInfo* union_info;
  u32 element_field_type;        // FieldType of ARRAY / FIXED_ARRAY elements; OPAQUE = from element_type
  u32 count_prefix;              // 0, 4 or 8: distance from a FIXED_ARRAY field to its first element
  u32 is_pointer;                // raw 8-byte pointer (in a blob: self-relative offset to a sub-asset)
  i32 tag_field;                 // UNION: index of the selecting ENUM field; -1 elsewhere
  u32 is_blob_array;             // 1 on every ARRAY field
  u32 is_string_blob;            // 1 on STRING fields stored as StringBlob
  u32 runtime_only;              // left out by the .qxt writer
  u32 net_encoding;              // carried for replication; not read here
  f32 net_scale;
  const FieldRange* range;       // or null
};

// One reflected type (static, read-only).
struct TypeInfo {
  const char* name;  // unique over every registered table
  u32 size;
  u32 align;
  u32 field_count;   // 0 for primitives
  u32 blob_safe;     // 1 when the layout holds no raw pointer
  const FieldInfo* fields;
  u64 name_hash64;   // FNV-1a 64 of name
  const char* blob_unsafe_reason;  // null when blob_safe
};

enum : u32 {
  TYPE_TABLE_MAX_TYPES = 4096,
  TYPE_TABLE_MAX_TABLES = 8,
  REFLECT_UNIT_COUNT = 14,
};

// ---- hashing (usable in constant tables) --------------------------------------------------------

// typehash: FNV-1a 32 of a type name (the identity of a type inside blobs).
static constexpr u32 reflect_typehash(const char* name) {
  u32 h = 0x811c9dc5u;
  for (const char* p = name; p && *p; ++p) h = (h ^ (u8)*p) * 0x01000193u;
  return h;
}
// FNV-1a 64 of a type name (TypeInfo.name_hash64).
static constexpr u64 reflect_hash64(const char* name) {
  u64 h = 0xcbf29ce484222325ull;
  for (const char* p = name; p && *p; ++p) h = (h ^ (u8)*p) * 0x100000001b3ull;
  return h;
}

// ---- helpers for writing constant tables ---------------------------------------------------------

// A field record with the neutral defaults (no element type, tag -1, element code OPAQUE).
static constexpr FieldInfo reflect_field(const char* name, u32 type, u32 offset, u32 size,
                                         const TypeInfo* element_type = nullptr) {
  FieldInfo f{};
  f.name = name;
  f.type = type;
  f.offset = offset;
  f.size = size;
  f.element_type = element_type;
  f.element_field_type = FIELD_TYPE_OPAQUE;
  f.tag_field = -1;
  f.is_blob_array = type == FIELD_TYPE_ARRAY ? 1u : 0u;
  return f;
}

// A type record; name_hash64 is computed from the name.
static constexpr TypeInfo reflect_type(const char* name, u32 size, u32 align, const FieldInfo* fields,
                                       u32 field_count, u32 blob_safe = 1,
                                       const char* unsafe_reason = nullptr) {
  return TypeInfo{name, size, align, field_count, blob_safe, fields, reflect_hash64(name), unsafe_reason};
}

// REFLECT_FIELD(Type, member, FIELD_TYPE_x): name, offset and size taken from the C++ record.
#define REFLECT_FIELD(T, member, ftype) \
  reflect_field(#member, ftype, (u32)offsetof(T, member), (u32)sizeof(((T*)0)->member))
#define REFLECT_FIELD_T(T, member, ftype, element) \
  reflect_field(#member, ftype, (u32)offsetof(T, member), (u32)sizeof(((T*)0)->member), element)

// ---- built-in types -----------------------------------------------------------------------------

extern const TypeInfo type_info_u8, type_info_u16, type_info_u32, type_info_u64;
extern const TypeInfo type_info_i8, type_info_i16, type_info_i32, type_info_i64;
extern const TypeInfo type_info_f32, type_info_f64, type_info_b32;
extern const TypeInfo type_info_v2, type_info_vec2, type_info_v3, type_info_vec3;
extern const TypeInfo type_info_v4, type_info_vec4, type_info_quat, type_info_quaternion;
extern const TypeInfo type_info_color_f32, type_info_m4, type_info_mat4, type_info_aabb;
extern const TypeInfo type_info_string, type_info_string32, type_info_string64;
extern const TypeInfo type_info_string128, type_info_string256, type_info_string512;
extern const TypeInfo type_info_string_blob, type_info_blob_ptr, type_info_blob_asset_ref;
extern const TypeInfo type_info_blob_asset_header;

// The built-in records, for the engine's own table; *out_count receives their number.
const TypeInfo* const* reflect_builtin_types(u32* out_count);

// ---- the type table -----------------------------------------------------------------------------

// Adds one table (before finalization, at most TYPE_TABLE_MAX_TABLES times).
void type_table_register(const TypeInfo* const* types, u32 count);
// Builds the flat list and checks names and hashes for duplicates; a second call does nothing.
void type_table_finalize(void);
// The type whose typehash matches, or null (also before finalization).
const TypeInfo* type_table_find(u32 typehash);
// The variant a union field holds: the one the last enum read before it selects, else the first
// of the field's size that is not opaque, else the first; null for a union without variants.
const UnionVariant* reflect_union_variant(const FieldInfo* field, i64 last_enum);
// Forgets every registration (tools and tests that build several tables in one process).
void type_table_reset(void);

// ---- operations on reflected values -------------------------------------------------------------

// FieldType 0-10 for the primitive records, 0 for any other record.
u32 reflect_builtin_type_index(const TypeInfo* type);
// Codes 0-9: the value as a double (u64 as unsigned); false for every other code.
bool reflect_field_get_f64(u32 type, const void* value, f64* out);
// Clamps one numeric value to field->range; true when it changed. The field must have a range.
bool reflect_clamp_field(const FieldInfo* field, u32 type, void* value);
// Clamps every ranged field (recursing into unranged nested structs); the number of values changed.
u32 reflect_clamp_struct(const TypeInfo* type, void* instance);
// The range as text for messages ("[0, 1] (shown 0..100 %)"); NUL-terminated, cut to capacity.
u32 reflect_format_range(const FieldRange* range, char* buffer, u32 capacity);
// Unit table: label and display factor; "" and 1 for an index past the table.
const char* reflect_unit_label(u32 unit);
f64 reflect_unit_factor(u32 unit);

// Appends one value of a field as text.
void sb_append_field_value(StringBuilder* sb, const void* value, const FieldInfo* field);
// Appends a whole struct as text: "{ name: value, ... }". The % formatter's FMT_STRUCT kind reaches
// this through the printer hook that type_table_register installs in the base library.
void sb_append_struct(StringBuilder* sb, const void* instance, const TypeInfo* type);
