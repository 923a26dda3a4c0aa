// Reflected type table: built-in records, the process-wide table, numbers, clamping and printing.
#include "lib/formats/formats_types.h"

#include <math.h>
#include <string.h>

#include "lib/base/base_format.h"
#include "lib/base/base_string.h"
#include "lib/formats/formats_blob.h"
#include "os/core/os_log.h"

// ---- built-in records ------------------------------------------------------------------------------

#define QX_PRIMITIVE(var, name, T) const TypeInfo var = reflect_type(name, sizeof(T), alignof(T), nullptr, 0)
// Describes types as plain data (name, size, alignment, field list) and uses those descriptions to
// look types up, clamp values and print instances. Static records for the built-in types come
// first and refer to each other by address. Arrays of such records are registered into one
// process-wide table, which must then be finalized before a lookup by 32-bit name hash can
// succeed. Clamping and printing do not need the table: they walk a record's fields, add each
// offset to the instance address and recurse into nested structs through element_type.
QX_PRIMITIVE(type_info_u8, "u8", u8);
QX_PRIMITIVE(type_info_u16, "u16", u16);
QX_PRIMITIVE(type_info_u32, "u32", u32);
QX_PRIMITIVE(type_info_u64, "u64", u64);
QX_PRIMITIVE(type_info_i8, "i8", i8);
QX_PRIMITIVE(type_info_i16, "i16", i16);
QX_PRIMITIVE(type_info_i32, "i32", i32);
QX_PRIMITIVE(type_info_i64, "i64", i64);
QX_PRIMITIVE(type_info_f32, "f32", f32);
QX_PRIMITIVE(type_info_f64, "f64", f64);
QX_PRIMITIVE(type_info_b32, "b32", b32);
#undef QX_PRIMITIVE

// The same field table serves several types with one layout, such as v2 and vec2, so a change to
// an offset here reaches each record that points at it.
static const FieldInfo k_fields_xy[] = {
    reflect_field("x", FIELD_TYPE_F32, 0, 4, &type_info_f32),
    reflect_field("y", FIELD_TYPE_F32, 4, 4, &type_info_f32),
};
static const FieldInfo k_fields_xyz[] = {
    reflect_field("x", FIELD_TYPE_F32, 0, 4, &type_info_f32),
    reflect_field("y", FIELD_TYPE_F32, 4, 4, &type_info_f32),
    reflect_field("z", FIELD_TYPE_F32, 8, 4, &type_info_f32),
};
static const FieldInfo k_fields_xyzw[] = {
    reflect_field("x", FIELD_TYPE_F32, 0, 4, &type_info_f32),
    reflect_field("y", FIELD_TYPE_F32, 4, 4, &type_info_f32),
    reflect_field("z", FIELD_TYPE_F32, 8, 4, &type_info_f32),
    reflect_field("w", FIELD_TYPE_F32, 12, 4, &type_info_f32),
};
static const FieldInfo k_fields_rgba[] = {
    reflect_field("r", FIELD_TYPE_F32, 0, 4, &type_info_f32),
    reflect_field("g", FIELD_TYPE_F32, 4, 4, &type_info_f32),
    reflect_field("b", FIELD_TYPE_F32, 8, 4, &type_info_f32),
    reflect_field("a", FIELD_TYPE_F32, 12, 4, &type_info_f32),
};
// The field's size covers the whole array, while the element's own type code is kept apart in
// element_field_type. For m4 below, 16 elements of 4 bytes give a size of 64, equal to the size in
// the type record.
static constexpr FieldInfo fixed_array_field(const char* name, u32 offset, u32 count, const TypeInfo* element,
                                             u32 element_size, u32 element_code) {
  FieldInfo f = reflect_field(name, FIELD_TYPE_FIXED_ARRAY, offset, count * element_size, element);
  f.array_count = count;
  f.element_field_type = element_code;
  return f;
}
static const FieldInfo k_fields_m4[] = {fixed_array_field("m", 0, 16, &type_info_f32, 4, FIELD_TYPE_F32)};

// Records that share fields still need different names, because type_table_finalize asserts that
// name hashes differ. Sizes and alignments here are literals and have to be kept in step with the
// field tables by hand: two 4-byte floats make 8.
const TypeInfo type_info_v2 = reflect_type("v2", 8, 4, k_fields_xy, 2);
const TypeInfo type_info_vec2 = reflect_type("vec2", 8, 4, k_fields_xy, 2);
const TypeInfo type_info_v3 = reflect_type("v3", 12, 4, k_fields_xyz, 3);
const TypeInfo type_info_vec3 = reflect_type("vec3", 12, 4, k_fields_xyz, 3);
const TypeInfo type_info_v4 = reflect_type("v4", 16, 4, k_fields_xyzw, 4);
const TypeInfo type_info_vec4 = reflect_type("vec4", 16, 4, k_fields_xyzw, 4);
const TypeInfo type_info_quat = reflect_type("quat", 16, 4, k_fields_xyzw, 4);
const TypeInfo type_info_quaternion = reflect_type("quaternion", 16, 4, k_fields_xyzw, 4);
const TypeInfo type_info_color_f32 = reflect_type("ColorF32", 16, 4, k_fields_rgba, 4);
const TypeInfo type_info_m4 = reflect_type("m4", 64, 4, k_fields_m4, 1);
const TypeInfo type_info_mat4 = reflect_type("mat4", 64, 4, k_fields_m4, 1);

// Each corner is a nested struct of 12 bytes, so max starts at offset 12 and the total is 24.
// Printing recurses into type_info_v3 for both.
static const FieldInfo k_fields_aabb[] = {
    reflect_field("min", FIELD_TYPE_STRUCT, 0, 12, &type_info_v3),
    reflect_field("max", FIELD_TYPE_STRUCT, 12, 12, &type_info_v3),
};
const TypeInfo type_info_aabb = reflect_type("aabb", 24, 4, k_fields_aabb, 2);

// This describes a raw char pointer. is_string_blob is not set here, which is what makes
// sb_append_field_value load the bytes as an address instead of following a blob offset.
static constexpr FieldInfo char_pointer_field(const char* name, u32 offset) {
  FieldInfo f = reflect_field(name, FIELD_TYPE_STRING, offset, 8, nullptr);
  f.is_pointer = 1;
  return f;
}
static const FieldInfo k_fields_string[] = {
    char_pointer_field("value", (u32)offsetof(String, value)),
    reflect_field("len", FIELD_TYPE_U32, (u32)offsetof(String, len), 4, &type_info_u32),
};
const TypeInfo type_info_string = reflect_type("String", sizeof(String), alignof(String), k_fields_string, 2, 0,
                                               "value: pointer (8 bytes on 64-bit, 4 on wasm32)");

#define QX_FIXED_STRING(var, name, T, n)                                                         \
  static const FieldInfo k_fields_##var[] = {                                                    \
      reflect_field("len", FIELD_TYPE_U32, (u32)offsetof(T, len), 4, &type_info_u32),            \
      fixed_array_field("value", (u32)offsetof(T, value), n, &type_info_u8, 1, FIELD_TYPE_U8), \
  };                                                                                             \
  const TypeInfo var = reflect_type(name, sizeof(T), alignof(T), k_fields_##var, 2)
// The last argument must equal the length of the type's value array, since it sets both
// array_count and the field size (32 one-byte elements give 32). Offsets and the total size come
// from the struct itself and follow any change to it.
QX_FIXED_STRING(type_info_string32, "String32Bytes", String32Bytes, 32);
QX_FIXED_STRING(type_info_string64, "String64Bytes", String64Bytes, 64);
QX_FIXED_STRING(type_info_string128, "String128Bytes", String128Bytes, 128);
QX_FIXED_STRING(type_info_string256, "String256Bytes", String256Bytes, 256);
QX_FIXED_STRING(type_info_string512, "String512Bytes", String512Bytes, 512);
#undef QX_FIXED_STRING

static const FieldInfo k_fields_string_blob[] = {
    REFLECT_FIELD_T(StringBlob, offset, FIELD_TYPE_I32, &type_info_i32),
    REFLECT_FIELD_T(StringBlob, len, FIELD_TYPE_U32, &type_info_u32),
};
const TypeInfo type_info_string_blob = reflect_type("StringBlob", 8, 4, k_fields_string_blob, 2);

static const FieldInfo k_fields_blob_ptr[] = {
    REFLECT_FIELD_T(BlobPtr, offset, FIELD_TYPE_I32, &type_info_i32),
    REFLECT_FIELD_T(BlobPtr, size, FIELD_TYPE_U32, &type_info_u32),
    REFLECT_FIELD_T(BlobPtr, type_size, FIELD_TYPE_U32, &type_info_u32),
    REFLECT_FIELD_T(BlobPtr, typehash, FIELD_TYPE_U32, &type_info_u32),
};
const TypeInfo type_info_blob_ptr = reflect_type("BlobPtr", 16, 4, k_fields_blob_ptr, 4);

// path is an 8-byte StringBlob, followed by two u32 and one u64: 8 + 4 + 4 + 8 gives the 24 bytes
// stated in the type record. The u64 handle is why the record's alignment is 8.
static const FieldInfo k_fields_blob_asset_ref[] = {
    REFLECT_FIELD_T(BlobAssetRef, path, FIELD_TYPE_STRUCT, &type_info_string_blob),
    REFLECT_FIELD_T(BlobAssetRef, type_size, FIELD_TYPE_U32, &type_info_u32),
    REFLECT_FIELD_T(BlobAssetRef, typehash, FIELD_TYPE_U32, &type_info_u32),
    REFLECT_FIELD_T(BlobAssetRef, handle, FIELD_TYPE_U64, &type_info_u64),
};
const TypeInfo type_info_blob_asset_ref = reflect_type("BlobAssetRef", 24, 8, k_fields_blob_asset_ref, 4);

// The array's elements are strings stored in the blob, not char pointers. The element type, the
// element code and is_string_blob have to agree on this, so change them together.
static constexpr FieldInfo header_dependencies_field() {
  FieldInfo f = REFLECT_FIELD_T(BlobAssetHeader, dependencies, FIELD_TYPE_ARRAY, &type_info_string_blob);
  f.element_field_type = FIELD_TYPE_STRING;
  f.is_string_blob = 1;
  return f;
}
// The padding word is listed like any other field, which leaves no hole in the description. The
// fields before dependencies take 8 + 8 + 8 + 4 * 4 = 40 bytes, and the remaining 16 of the 56 are
// the size of the BlobPtr that an array field is read as.
static const FieldInfo k_fields_blob_asset_header[] = {
    fixed_array_field("magic", 0, 8, &type_info_u8, 1, FIELD_TYPE_U8),
    REFLECT_FIELD_T(BlobAssetHeader, asset_size, FIELD_TYPE_U64, &type_info_u64),
    REFLECT_FIELD_T(BlobAssetHeader, asset_type_hash, FIELD_TYPE_U64, &type_info_u64),
    REFLECT_FIELD_T(BlobAssetHeader, version, FIELD_TYPE_U32, &type_info_u32),
    REFLECT_FIELD_T(BlobAssetHeader, flags, FIELD_TYPE_U32, &type_info_u32),
    REFLECT_FIELD_T(BlobAssetHeader, layout_hash, FIELD_TYPE_U32, &type_info_u32),
    REFLECT_FIELD_T(BlobAssetHeader, _pad0, FIELD_TYPE_U32, &type_info_u32),
    header_dependencies_field(),
};
const TypeInfo type_info_blob_asset_header =
    reflect_type("BlobAssetHeader", 56, 8, k_fields_blob_asset_header, 8);

// A new built-in record has to be added here as well as defined above, otherwise callers of
// reflect_builtin_types do not receive it. The count follows from the array length.
static const TypeInfo* const k_builtin_types[] = {
    &type_info_u8, &type_info_u16, &type_info_u32, &type_info_u64, &type_info_i8, &type_info_i16,
    &type_info_i32, &type_info_i64, &type_info_f32, &type_info_f64, &type_info_b32,
    &type_info_v2, &type_info_vec2, &type_info_v3, &type_info_vec3, &type_info_v4, &type_info_vec4,
    &type_info_quat, &type_info_quaternion, &type_info_color_f32, &type_info_m4, &type_info_mat4,
    &type_info_aabb, &type_info_string, &type_info_string32, &type_info_string64, &type_info_string128,
    &type_info_string256, &type_info_string512, &type_info_string_blob, &type_info_blob_ptr,
    &type_info_blob_asset_ref, &type_info_blob_asset_header,
};

// The result has the shape type_table_register expects, and it points to static storage, so the
// table may keep the pointer. out_count may be null when the caller does not need the length.
const TypeInfo* const* reflect_builtin_types(u32* out_count) {
  if (out_count) *out_count = (u32)array_count(k_builtin_types);
  return k_builtin_types;
}

// ---- the type table -------------------------------------------------------------------------------

struct TypeTable {
  // Only the pointers are kept, not copies, so a registered array and its records must stay alive
  // for as long as the table is used.
  const TypeInfo* const* tables[TYPE_TABLE_MAX_TABLES];
  u32 table_counts[TYPE_TABLE_MAX_TABLES];
  u32 table_count;
  // Flat list of the records from all registered arrays, filled by type_table_finalize. Entry i
  // belongs to hashes[i], so the two arrays must be written together.
  const TypeInfo* types[TYPE_TABLE_MAX_TYPES];
  u32 hashes[TYPE_TABLE_MAX_TYPES];
  u32 count;
  // Nonzero closes the table: lookups work from then on and further registration trips an
  // assertion.
  u32 finalized;
};

// The one type table of the process: filled during start-up on the main thread, read-only after.
static TypeTable g_type_table;

// Adapts the formatter's argument order (type, then instance) to that of sb_append_struct, which
// takes them the other way round.
static i32 struct_writer_hook(StringBuilder* sb, const TypeInfo* type, const void* instance) {
  sb_append_struct(sb, instance, type);
  return 0;
}

// Registration only notes the array and its length; names are hashed and compared later, in
// type_table_finalize. A duplicate type is therefore reported there and not at the call that
// introduced it.
void type_table_register(const TypeInfo* const* types, u32 count) {
  TypeTable* t = &g_type_table;
  QX_ASSERTF(!t->finalized, "type_table_register after finalize — register every table before the first lookup");
  QX_ASSERTF(t->table_count < TYPE_TABLE_MAX_TABLES, "type_table_register: too many tables (max %)",
             (u32)TYPE_TABLE_MAX_TABLES);
  t->tables[t->table_count] = types;
  t->table_counts[t->table_count] = count;
  t->table_count++;
  // The formatter lives below this library; it prints FMT_STRUCT arguments through this hook.
  format_set_struct_writer(struct_writer_hook);
}

void type_table_finalize(void) {
  TypeTable* t = &g_type_table;
  // Repeated calls do nothing, so several start-up paths may each ask for finalization.
  if (t->finalized) return;
  t->count = 0;
  for (u32 i = 0; i < t->table_count; ++i) {
    for (u32 j = 0; j < t->table_counts[i]; ++j) {
      QX_ASSERTF(t->count < TYPE_TABLE_MAX_TYPES, "type table: too many types (max %) — bump TYPE_TABLE_MAX_TYPES",
                 (u32)TYPE_TABLE_MAX_TYPES);
      const TypeInfo* ti = t->tables[i][j];
      t->types[t->count] = ti;
      // The hash is computed once here so that type_table_find only compares integers.
      t->hashes[t->count] = reflect_typehash(ti->name);
      t->count++;
    }
  }
  // Compares each pair once, since j starts after i. The work grows with the square of the type
  // count, but it happens only once per finalization.
  for (u32 i = 0; i < t->count; ++i) {
    for (u32 j = i + 1; j < t->count; ++j) {
      QX_ASSERTF(t->types[i]->name_hash64 != t->types[j]->name_hash64,
                 "type table: duplicate type name '%' registered by two tables (or an FNV-64 collision with '%') — "
                 "type names must be globally unique",
                 t->types[i]->name, t->types[j]->name);
      // Different names can still share a 32-bit hash. type_table_find returns the first match, so
      // such a pair would make the later type unreachable; hence this second check next to the
      // 64-bit one.
      QX_ASSERTF(t->hashes[i] != t->hashes[j],
                 "type table: FNV-32 typehash collision between '%' and '%' — rename one (blob/asset_ref "
                 "validation uses this hash)",
                 t->types[i]->name, t->types[j]->name);
    }
  }
  t->finalized = 1;
}

// Returns null both for an unknown hash and for a table that has not been finalized yet. A null
// during start-up may therefore mean that the call came too early, not that the type is missing.
const TypeInfo* type_table_find(u32 typehash) {
  const TypeTable* t = &g_type_table;
  if (!t->finalized) return nullptr;
  for (u32 i = 0; i < t->count; ++i) {
    if (t->hashes[i] == typehash) return t->types[i];
  }
  return nullptr;
}

// Clears the finalized flag along with the contents, so tables can be registered again. Pointers
// to records obtained earlier remain valid because the table does not own them, and the
// formatter's hook is left in place.
void type_table_reset(void) { memset(&g_type_table, 0, sizeof(g_type_table)); }

// ---- numbers and clamping -------------------------------------------------------------------------

u32 reflect_builtin_type_index(const TypeInfo* type) {
  // The position in this list is the returned index: u8 is 0, f32 is 8 and b32 is 10. Reordering
  // or inserting entries changes the numbers callers see.
  static const TypeInfo* const k_primitives[] = {
      &type_info_u8, &type_info_u16, &type_info_u32, &type_info_u64, &type_info_i8, &type_info_i16,
      &type_info_i32, &type_info_i64, &type_info_f32, &type_info_f64, &type_info_b32,
  };
  for (u32 i = 0; i < array_count(k_primitives); ++i) {
    // Matches by address, not by name, so only the record objects defined above are recognised.
    if (type == k_primitives[i]) return i;
  }
  // Zero is also the index of u8, so a caller that must tell "not a primitive" from u8 has to
  // check that itself.
  return 0;
}

// Copies the bytes with memcpy, so value need not be aligned for its type. 64-bit integers beyond
// 2^53 may be rounded by the conversion to f64. Types without a case, such as bools and enums,
// give false and leave *out untouched.
bool reflect_field_get_f64(u32 type, const void* value, f64* out) {
  switch (type) {
    case FIELD_TYPE_U8: { u8 v; memcpy(&v, value, 1); *out = v; return true; }
    case FIELD_TYPE_U16: { u16 v; memcpy(&v, value, 2); *out = v; return true; }
    case FIELD_TYPE_U32: { u32 v; memcpy(&v, value, 4); *out = v; return true; }
    case FIELD_TYPE_U64: { u64 v; memcpy(&v, value, 8); *out = (f64)v; return true; }
    case FIELD_TYPE_I8: { i8 v; memcpy(&v, value, 1); *out = v; return true; }
    case FIELD_TYPE_I16: { i16 v; memcpy(&v, value, 2); *out = v; return true; }
    case FIELD_TYPE_I32: { i32 v; memcpy(&v, value, 4); *out = v; return true; }
    case FIELD_TYPE_I64: { i64 v; memcpy(&v, value, 8); *out = (f64)v; return true; }
    case FIELD_TYPE_F32: { f32 v; memcpy(&v, value, 4); *out = v; return true; }
    case FIELD_TYPE_F64: { f64 v; memcpy(&v, value, 8); *out = v; return true; }
    default: return false;
  }
}

// The clamped value, or v itself when the range leaves it alone.
static f64 clamp_to_range(const FieldRange* r, f64 v) {
  // Comparisons with NaN are false, so the tests below would let it through. It becomes the
  // minimum if there is one, else the maximum; with neither limit it stays NaN. For a range of 0
  // to 1 the result is 0.
  if (isnan(v)) {
    if (r->flags & RANGE_HAS_MIN) return r->min;
    if (r->flags & RANGE_HAS_MAX) return r->max;
    return v;
  }
  f64 c = v;
  if ((r->flags & RANGE_HAS_MIN) && v < r->min) c = r->min;
  // Tests c and not v, so the maximum is applied after the minimum and has the last word.
  if ((r->flags & RANGE_HAS_MAX) && c > r->max) c = r->max;
  return c;
}

// NaN compares unequal even to itself, so a plain c != v would report a change for a NaN that no
// limit replaced.
static bool range_changes(f64 v, f64 c) { return isnan(v) ? !isnan(c) : c != v; }

// Conversions toward zero that stay defined for any double (out-of-range values saturate).
static i64 f64_to_i64_sat(f64 v) {
  if (isnan(v)) return 0;
  // The literal rounds to 2^63 as a double, the first value too large for an i64. That is why the
  // test is >= and not >: casting 2^63 itself would be undefined.
  if (v >= 9223372036854775807.0) return INT64_MAX;
  if (v <= -9223372036854775808.0) return INT64_MIN;
  return (i64)v;
}
static u64 f64_to_u64_sat(f64 v) {
  // Negative values and NaN become 0, because converting them to an unsigned type directly is
  // undefined for NaN and for values of -1 or below.
  if (isnan(v) || v <= 0) return 0;
  if (v >= 18446744073709551615.0) return UINT64_MAX;
  return (u64)v;
}

// Integer types drop the fraction: clamping 7 to a maximum of 2.5 stores 2. The type codes mirror
// those in reflect_field_get_f64, and a numeric type added to one belongs in the other too.
static void store_f64_as(u32 type, void* value, f64 r) {
  switch (type) {
    case FIELD_TYPE_U8: { u8 v = (u8)(i32)f64_to_i64_sat(r); memcpy(value, &v, 1); break; }
    case FIELD_TYPE_I8: { i8 v = (i8)(i32)f64_to_i64_sat(r); memcpy(value, &v, 1); break; }
    case FIELD_TYPE_U16: { u16 v = (u16)(i32)f64_to_i64_sat(r); memcpy(value, &v, 2); break; }
    case FIELD_TYPE_I16: { i16 v = (i16)(i32)f64_to_i64_sat(r); memcpy(value, &v, 2); break; }
    case FIELD_TYPE_U32: { u32 v = (u32)f64_to_i64_sat(r); memcpy(value, &v, 4); break; }
    case FIELD_TYPE_I32: { i32 v = (i32)f64_to_i64_sat(r); memcpy(value, &v, 4); break; }
    case FIELD_TYPE_U64: { u64 v = f64_to_u64_sat(r); memcpy(value, &v, 8); break; }
    case FIELD_TYPE_I64: { i64 v = f64_to_i64_sat(r); memcpy(value, &v, 8); break; }
    case FIELD_TYPE_F32: { f32 v = (f32)r; memcpy(value, &v, 4); break; }
    case FIELD_TYPE_F64: memcpy(value, &r, 8); break;
    default: break;
  }
}

// False means that nothing was written, either because the value is already in range or because
// the type is not numeric. The type code comes from the caller and not from field->type, and it
// decides how many bytes at value are read and written.
bool reflect_clamp_field(const FieldInfo* field, u32 type, void* value) {
  QX_ASSERT(field && field->range);
  f64 v;
  if (!reflect_field_get_f64(type, value, &v)) return false;
  f64 r = clamp_to_range(field->range, v);
  // Returning before the store matters for large 64-bit integers: 2^53 + 1 reads back as 2^53, and
  // storing that would alter a value that was within its range.
  if (!range_changes(v, r)) return false;
  store_f64_as(type, value, r);
  return true;
}

// Components of a vector or float-struct field: the element type's field count, else size / 4.
static u32 float_component_count(const FieldInfo* f) {
  // A ColorF32 field gives 4 from its field list, while a 12-byte vector without an element type
  // gives 12 / 4 = 3.
  if (f->element_type && f->element_type->field_count > 0) return f->element_type->field_count;
  return f->size / 4;
}

// Returns the number of values changed, counting vector components one by one. Arrays are not
// descended into, and a null type or instance counts as no change.
u32 reflect_clamp_struct(const TypeInfo* type, void* instance) {
  if (!type || !instance) return 0;
  u32 changed = 0;
  for (u32 i = 0; i < type->field_count; ++i) {
    const FieldInfo* f = &type->fields[i];
    u8* p = (u8*)instance + f->offset;
    if (f->range) {
      // One range on the whole field applies to each component. The loop steps 4 bytes at a time,
      // so a struct with a range must consist of consecutive f32 values. With a range of 0 to 1,
      // (-1, 0.5, 2) becomes (0, 0.5, 1) and adds 2 to the count.
      if (f->type == FIELD_TYPE_VEC2 || f->type == FIELD_TYPE_VEC3 || f->type == FIELD_TYPE_VEC4 ||
          f->type == FIELD_TYPE_STRUCT) {
        u32 n = float_component_count(f);
        for (u32 c = 0; c < n; ++c) {
          f32 v;
          memcpy(&v, p + c * 4, 4);
          f64 r = clamp_to_range(f->range, v);
          if (range_changes(v, r)) {
            f32 s = (f32)r;
            memcpy(p + c * 4, &s, 4);
            changed++;
          }
        }
      } else if (reflect_clamp_field(f, f->type, p)) {
        changed++;
      }
    } else if (f->type == FIELD_TYPE_STRUCT && !f->is_pointer && f->element_type) {
      changed += reflect_clamp_struct(f->element_type, p);
    }
  }
  return changed;
}

// ---- range text -----------------------------------------------------------------------------------

struct ReflectUnit {
  // Text shown after the number; factor converts the stored value into that unit. Labels repeat
  // where only the factor differs, so a label does not identify a unit.
  const char* label;
  f64 factor;
};
// Indexed by the unit value, so the order must match the unit enumeration. A unit added there
// needs its entry at the same position here.
static const ReflectUnit k_units[REFLECT_UNIT_COUNT] = {
    {"", 1},    {"x", 1},   {"%", 100},  {"deg", 1},   {"deg", 57.29577951308232}, {"deg", 360}, {"m", 1},
    {"s", 1},   {"EV", 1},  {"cd", 1},   {"nit", 1},   {"px", 1},                  {"m/s", 1},   {"deg/s", 57.29577951308232},
};

// An unknown unit yields an empty label here and a factor of 1 below, so the value is shown as
// stored.
const char* reflect_unit_label(u32 unit) { return unit < REFLECT_UNIT_COUNT ? k_units[unit].label : ""; }
f64 reflect_unit_factor(u32 unit) { return unit < REFLECT_UNIT_COUNT ? k_units[unit].factor : 1.0; }

u32 reflect_format_range(const FieldRange* range, char* buffer, u32 capacity) {
  // Nothing is written in this case, not even a terminator.
  if (!buffer || capacity == 0) return 0;
  StringBuilder sb;
  sb_init(&sb, buffer, capacity);
  char num[64];
  if (range->flags & RANGE_HAS_MIN) {
    sb_append_char(&sb, '[');
    format_f64(range->min, num, 6, false);
    sb_append_cstr(&sb, num);
  } else {
    // A round bracket marks the open side, a square one an inclusive limit: with only a minimum of
    // 0 the text opens with "[0" and ends in "inf)".
    sb_append_cstr(&sb, "(-inf");
  }
  sb_append_cstr(&sb, ", ");
  if (range->flags & RANGE_HAS_MAX) {
    format_f64(range->max, num, 6, false);
    sb_append_cstr(&sb, num);
    sb_append_char(&sb, ']');
  } else {
    sb_append_cstr(&sb, "inf)");
  }
  // A factor of 1 would only repeat the same numbers, so the second form is left out for such
  // units.
  if (range->unit < REFLECT_UNIT_COUNT && k_units[range->unit].factor != 1.0) {
    f64 lo = 0, hi = 0;
    bool show = true;
    // The shown limits take precedence over the real ones. They are held in stored units too,
    // since they are multiplied by the factor below: 0 to 1 with a factor of 100 is displayed as 0
    // to 100.
    if (range->flags & RANGE_HAS_SHOWN) {
      lo = range->shown_min;
      hi = range->shown_max;
    } else if ((range->flags & RANGE_HAS_MIN) && (range->flags & RANGE_HAS_MAX)) {
      lo = range->min;
      hi = range->max;
    } else {
      // Without shown limits, a range open on either side has no pair of numbers to convert.
      show = false;
    }
    if (show) {
      f64 factor = k_units[range->unit].factor;
      // The label is passed as an argument because it can itself be "%", which is the placeholder
      // character in the format string.
      FmtArg items[3] = {fmt_f64(factor * lo), fmt_f64(factor * hi), fmt_cstr(k_units[range->unit].label)};
      FmtArgs args{items, 3};
      sb_appendf(&sb, " (shown %..% %)", &args);
    }
  }
  return (u32)sb_len(&sb);
}

// ---- printing -------------------------------------------------------------------------------------

static void append_i64(StringBuilder* sb, i64 v) {
  if (v < 0) {
    sb_append_char(sb, '-');
    // Negates in unsigned arithmetic, as -v would overflow for the smallest i64. That value comes
    // out as 9223372036854775808 after the minus sign.
    sb_append_u64(sb, (u64)0 - (u64)v);
  } else {
    sb_append_u64(sb, (u64)v);
  }
}

// Picks the format from field->type and uses the flags only for strings and structs. Together with
// sb_append_struct it forms a recursion over nested data.
void sb_append_field_value(StringBuilder* sb, const void* value, const FieldInfo* field) {
  const u8* p = (const u8*)value;
  switch (field->type) {
    case FIELD_TYPE_U8: sb_append_u64(sb, *(const u8*)p); break;
    case FIELD_TYPE_U16: { u16 v; memcpy(&v, p, 2); sb_append_u64(sb, v); break; }
    case FIELD_TYPE_U32: { u32 v; memcpy(&v, p, 4); sb_append_u64(sb, v); break; }
    case FIELD_TYPE_U64: { u64 v; memcpy(&v, p, 8); sb_append_u64(sb, v); break; }
    case FIELD_TYPE_I8: append_i64(sb, *(const i8*)p); break;
    case FIELD_TYPE_I16: { i16 v; memcpy(&v, p, 2); append_i64(sb, v); break; }
    case FIELD_TYPE_I32: { i32 v; memcpy(&v, p, 4); append_i64(sb, v); break; }
    case FIELD_TYPE_I64: { i64 v; memcpy(&v, p, 8); append_i64(sb, v); break; }
    case FIELD_TYPE_F32: { f32 v; memcpy(&v, p, 4); sb_append_f64(sb, v, 2); break; }
    case FIELD_TYPE_F64: { f64 v; memcpy(&v, p, 8); sb_append_f64(sb, (f64)(f32)v, 2); break; }
    // A bool field occupies 4 bytes, and any nonzero value prints as true.
    case FIELD_TYPE_BOOL: { u32 v; memcpy(&v, p, 4); sb_append_cstr(sb, v ? "true" : "false"); break; }
    case FIELD_TYPE_VEC2:
    case FIELD_TYPE_VEC3:
    case FIELD_TYPE_VEC4: {
      u32 n = field->type == FIELD_TYPE_VEC2 ? 2 : field->type == FIELD_TYPE_VEC3 ? 3 : 4;
      sb_append_char(sb, '(');
      for (u32 i = 0; i < n; ++i) {
        f32 v;
        memcpy(&v, p + i * 4, 4);
        if (i) sb_append_cstr(sb, ", ");
        sb_append_f64(sb, v, 1);
      }
      sb_append_char(sb, ')');
      break;
    }
    case FIELD_TYPE_MAT4: sb_append_cstr(sb, "[mat4]"); break;
    case FIELD_TYPE_STRING: {
      const char* s;
      if (field->is_string_blob) {
        // A blob string: follow its self-relative offset (never read the 8 bytes as a pointer).
        s = blob_string_get((const StringBlob*)p);
      } else {
        memcpy(&s, p, sizeof(s));
      }
      if (!s) {
        // Written without quotes, which keeps a null pointer distinct from a string whose text is
        // null.
        sb_append_cstr(sb, "null");
      } else {
        sb_append_char(sb, '"');
        sb_append_cstr(sb, s);
        sb_append_char(sb, '"');
      }
      break;
    }
    case FIELD_TYPE_ARRAY: {
      // The element count of the array (size / type_size of its BlobPtr).
      BlobPtr bp;
      memcpy(&bp, p, sizeof(bp));
      sb_append_char(sb, '[');
      // 48 bytes of 16-byte elements print as [3]. A type_size of 0, as in a zeroed BlobPtr,
      // prints [0] instead of dividing by zero.
      sb_append_u64(sb, bp.type_size ? bp.size / bp.type_size : 0);
      sb_append_char(sb, ']');
      break;
    }
    case FIELD_TYPE_STRUCT:
      // For a pointer field the 8 or 4 bytes at p are an address to follow; for an embedded struct
      // p already is the instance. Without an element type the contents cannot be walked, so a
      // placeholder is printed.
      if (field->element_type && field->is_pointer) {
        const void* target;
        memcpy(&target, p, sizeof(target));
        if (target) {
          sb_append_struct(sb, target, field->element_type);
        } else {
          sb_append_cstr(sb, "null");
        }
      } else if (field->element_type) {
        sb_append_struct(sb, p, field->element_type);
      } else {
        sb_append_cstr(sb, "{...}");
      }
      break;
    case FIELD_TYPE_ENUM: {
      i32 v;
      memcpy(&v, p, 4);
      const EnumInfo* e = field->enum_info;
      if (e) {
        for (u32 i = 0; i < e->count; ++i) {
          // The first entry with the value wins when several names share it. A value with no entry
          // falls through to the plain number, so unknown enum values stay visible.
          if (e->entries[i].value == (i64)v) {
            sb_append_cstr(sb, e->entries[i].name);
            return;
          }
        }
      }
      append_i64(sb, v);
      break;
    }
    // Kinds without a case, fixed arrays among them, print as a question mark.
    default: sb_append_char(sb, '?'); break;
  }
}

// Writes the fields in table order as "{ x: ..., y: ... }", with a comma before each field but the
// first. Both pointers must be valid, since neither is checked here.
void sb_append_struct(StringBuilder* sb, const void* instance, const TypeInfo* type) {
  sb_append_cstr(sb, "{ ");
  for (u32 i = 0; i < type->field_count; ++i) {
    const FieldInfo* f = &type->fields[i];
    if (i) sb_append_cstr(sb, ", ");
    sb_append_cstr(sb, f->name);
    sb_append_cstr(sb, ": ");
    sb_append_field_value(sb, (const u8*)instance + f->offset, f);
  }
  sb_append_cstr(sb, " }");
}

const UnionVariant* reflect_union_variant(const FieldInfo* f, i64 last_enum) {
  const UnionInfo* u = f->union_info;
  if (!u || u->count == 0) return nullptr;
  // The enum value is used directly as an index: 2 selects variants[2]. The variants must
  // therefore be listed in the order of enum values counted from 0.
  if (last_enum >= 0 && last_enum < (i64)u->count) return &u->variants[last_enum];
  for (u32 i = 0; i < u->count; ++i) {
    // With no usable enum value, such as -1, the first non-opaque variant that fills the whole
    // field is chosen, so that its type covers each byte. If there is none, the first variant is
    // returned, so null only occurs when there are no variants.
    if (u->variants[i].size == f->size && u->variants[i].type != FIELD_TYPE_OPAQUE) return &u->variants[i];
  }
  return &u->variants[0];
}
