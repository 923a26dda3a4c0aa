// SPIR-V reflection in two walks: the first records names, decorations, types, constants,
// variables and the entry point per result id; the second turns the global variables into
// resources and stage interface entries, sizing blocks from their Offset, ArrayStride and
// MatrixStride decorations. Every word read is checked against the module's length and every id
// against its bound, since the cook may be handed any file.
#include "lib/spirv/spirv_reflect.h"

#include <string.h>

namespace {

// The values are the SPIR-V standard's opcodes, matched against the low 16 bits of an
// instruction's first word, so they can't be renumbered. Opcodes without a case in `record` are
// skipped there.
enum : u32 {
  OP_NAME = 5,
  OP_MEMBER_NAME = 6,
  OP_ENTRY_POINT = 15,
  OP_EXECUTION_MODE = 16,
  OP_TYPE_VOID = 19,
  OP_TYPE_BOOL = 20,
  OP_TYPE_INT = 21,
  OP_TYPE_FLOAT = 22,
  OP_TYPE_VECTOR = 23,
  OP_TYPE_MATRIX = 24,
  OP_TYPE_IMAGE = 25,
  OP_TYPE_SAMPLER = 26,
  OP_TYPE_SAMPLED_IMAGE = 27,
  OP_TYPE_ARRAY = 28,
  OP_TYPE_RUNTIME_ARRAY = 29,
  OP_TYPE_STRUCT = 30,
  OP_TYPE_POINTER = 32,
  OP_CONSTANT = 43,
  OP_SPEC_CONSTANT = 50,
  OP_VARIABLE = 59,
  OP_DECORATE = 71,
  OP_MEMBER_DECORATE = 72,
  OP_EXECUTION_MODE_ID = 331,
};

enum : u32 {
  DEC_BLOCK = 2,
  DEC_BUFFER_BLOCK = 3,
  DEC_ROW_MAJOR = 4,
  DEC_ARRAY_STRIDE = 6,
  DEC_MATRIX_STRIDE = 7,
  DEC_BUILTIN = 11,
  DEC_NON_WRITABLE = 24,
  DEC_LOCATION = 30,
  DEC_BINDING = 33,
  DEC_DESCRIPTOR_SET = 34,
  DEC_OFFSET = 35,
};

enum : u32 {
  SC_UNIFORM_CONSTANT = 0,
  SC_INPUT = 1,
  SC_UNIFORM = 2,
  SC_OUTPUT = 3,
  SC_PUSH_CONSTANT = 9,
  SC_STORAGE_BUFFER = 12,
};

constexpr u32 BUILTIN_BASE_INSTANCE = 4425;
constexpr u32 BUILTIN_VIEW_INDEX = 4440;
constexpr u32 MODE_LOCAL_SIZE = 17;
constexpr u32 MODE_LOCAL_SIZE_ID = 38;
constexpr u32 NONE = 0xFFFFFFFFu;

// What one result id is.
struct Id {
  u32 op;            // the defining instruction's opcode (0: none yet)
  u32 a, b, c;       // operands: see `record`
  const u32* extra;  // struct member types, image operands
  u32 extra_count;
  const char* name;
  // NONE when undecorated, since 0 is a legal value, except `array_stride`, where 0 means no
  // stride was given.
  u32 set, binding, location, builtin, array_stride;
  u32 flags;  // 1 Block, 2 BufferBlock, 4 NonWritable
};

struct Member {
  u32 type, index;
  u32 offset, matrix_stride;
  u32 row_major, non_writable, builtin;
  const char* name;
};

struct Module {
  const u32* w;
  u64 count;
  u32 bound;
  Id* ids;
  Member* members;  // one entry per (struct, member) seen in a decoration or name
  u32 member_count, member_capacity;
  Allocator* a;
};

// A literal string starting at word `at` of an instruction ending at `end`: copied with its NUL.
const char* read_string(Module* m, u64 at, u64 end) {
  // Callers have checked that the string starts inside the instruction, so the subtraction can't
  // wrap. Three words leave 12 bytes to search, and a string with no NUL in them returns null,
  // which `record` treats as malformed.
  u64 limit = (end - at) * 4;
  const char* s = (const char*)(m->w + at);
  u64 n = 0;
  while (n < limit && s[n]) n++;
  if (n == limit) return nullptr;
  char* out = (char*)m->a->alloc(m->a->ctx, n + 1, 1, 0);
  memcpy(out, s, n + 1);
  return out;
}

Member* member(Module* m, u32 type, u32 index) {
  for (u32 i = 0; i < m->member_count; i++)
    if (m->members[i].type == type && m->members[i].index == index) return &m->members[i];
  if (m->member_count == m->member_capacity) return nullptr;
  Member* e = &m->members[m->member_count++];
  memset(e, 0, sizeof(*e));
  e->type = type, e->index = index, e->offset = NONE, e->builtin = NONE, e->name = "";
  return e;
}

const Member* find_member(const Module* m, u32 type, u32 index) {
  for (u32 i = 0; i < m->member_count; i++)
    if (m->members[i].type == type && m->members[i].index == index) return &m->members[i];
  return nullptr;
}

const Id* id(const Module* m, u32 i) { return i < m->bound ? &m->ids[i] : nullptr; }

// The value of a constant id (its first word), or `fallback`.
u32 constant(const Module* m, u32 i, u32 fallback) {
  const Id* c = id(m, i);
  return c && (c->op == OP_CONSTANT || c->op == OP_SPEC_CONSTANT) ? c->b : fallback;
}

// Declared size in bytes of a type; `member_of`/`index` name the struct member it sits in (for
// its matrix stride). A type nested deeper than 64 levels counts as malformed.
bool size_of(const Module* m, u32 type, const Member* in_member, u32 depth, u32* out) {
  const Id* t = id(m, type);
  if (!t || depth > 64) return false;
  switch (t->op) {
    case OP_TYPE_BOOL: *out = 4; return true;
    case OP_TYPE_INT:
    case OP_TYPE_FLOAT: *out = t->a / 8; return true;
    case OP_TYPE_VECTOR: {
      u32 c;
      if (!size_of(m, t->a, nullptr, depth + 1, &c)) return false;
      *out = c * t->b;
      return true;
    }
    case OP_TYPE_MATRIX: {
      const Id* col = id(m, t->a);
      if (!col || col->op != OP_TYPE_VECTOR) return false;
      // A stride covers one column, or one row when row-major. With four columns, three rows and a
      // stride of 16, that is 4 * 16 = 64 bytes column-major or 3 * 16 = 48 row-major. Without a
      // stride the columns are packed.
      if (in_member && in_member->matrix_stride) {
        *out = (in_member->row_major ? col->b : t->b) * in_member->matrix_stride;
        return true;
      }
      u32 c;
      if (!size_of(m, t->a, nullptr, depth + 1, &c)) return false;
      *out = c * t->b;
      return true;
    }
    case OP_TYPE_ARRAY: {
      // The length is a constant's id, not a number; an id that names no constant gives length 0.
      // A stride already includes the padding between elements, so 4 elements at stride 16 take 64
      // bytes.
      u32 n = constant(m, t->b, 0);
      if (t->array_stride) {
        *out = n * t->array_stride;
        return true;
      }
      u32 e;
      // `in_member` is passed on because the matrix layout decorations sit on the struct member,
      // even when its type is an array of matrices.
      if (!size_of(m, t->a, in_member, depth + 1, &e)) return false;
      *out = n * e;
      return true;
    }
    case OP_TYPE_RUNTIME_ARRAY: *out = 0; return true;
    case OP_TYPE_STRUCT: {
      if (t->extra_count == 0) {
        *out = 0;
        return true;
      }
      // The last member's offset plus its size.
      u32 last = t->extra_count - 1;
      // Nothing is rounded up at the end: a last member at offset 16 holding three 32-bit floats
      // gives 16 + 12 = 28. A trailing runtime array adds 0.
      const Member* mm = find_member(m, type, last);
      u32 s;
      if (!size_of(m, t->extra[last], mm, depth + 1, &s)) return false;
      *out = (mm && mm->offset != NONE ? mm->offset : 0) + s;
      return true;
    }
    default: *out = 0; return true;
  }
}

// Unwraps arrays around a resource type: the innermost type and the outer array's size.
u32 unwrap(const Module* m, u32 type, u32* array_size) {
  *array_size = 1;
  // The limit ends the walk on a type that contains itself; the NONE returned then fails the
  // caller's `id` lookup, and reflection returns false.
  for (u32 guard = 0; guard < 64; guard++) {
    const Id* t = id(m, type);
    if (!t) return NONE;
    if (t->op == OP_TYPE_ARRAY) {
      *array_size = constant(m, t->b, 0);
      type = t->a;
    } else if (t->op == OP_TYPE_RUNTIME_ARRAY) {
      *array_size = 0;
      type = t->a;
    } else {
      return type;
    }
  }
  return NONE;
}

// Handles one instruction, with `at` on its first operand word and `end` one past its last; false
// marks the module malformed. Names and decorations come before the types and variables they
// describe, so the later cases set only their own fields. Clearing the whole Id there would lose
// them.
bool record(Module* m, u32 op, u64 at, u64 end, SpirvReflection* out, u32* entry) {
  const u32* w = m->w;
  u32 n = (u32)(end - at);  // operand words
  auto need = [&](u32 k) { return n >= k; };
  auto result = [&](u32 word) -> Id* { return w[at + word] < m->bound ? &m->ids[w[at + word]] : nullptr; };
  switch (op) {
    case OP_NAME: {
      if (!need(2)) return false;
      Id* t = result(0);
      const char* s = read_string(m, at + 1, end);
      if (!t || !s) return false;
      t->name = s;
      return true;
    }
    case OP_MEMBER_NAME: {
      if (!need(3) || w[at] >= m->bound) return false;
      const char* s = read_string(m, at + 2, end);
      Member* e = member(m, w[at], w[at + 1]);
      if (!s) return false;
      if (e) e->name = s;
      return true;
    }
    case OP_ENTRY_POINT: {
      if (!need(3)) return false;
      if (*entry != NONE) return true;  // the first entry point is the module's
      *entry = w[at + 1];
      u32 model = w[at];
      out->stage = model == 0 ? SPIRV_STAGE_VERTEX : model == 4 ? SPIRV_STAGE_FRAGMENT : model == 5 ? SPIRV_STAGE_COMPUTE : SPIRV_STAGE_NONE;
      out->entry_name = read_string(m, at + 2, end);
      return out->entry_name != nullptr;
    }
    case OP_EXECUTION_MODE:
    case OP_EXECUTION_MODE_ID: {
      if (!need(2)) return false;
      u32 mode = w[at + 1];
      // The words are the entry point id, the mode and three sizes. Modes of other entry points
      // are passed over, which relies on the entry point instruction coming first, as SPIR-V's
      // module layout has it.
      if ((mode == MODE_LOCAL_SIZE || mode == MODE_LOCAL_SIZE_ID) && need(5) && w[at] == *entry) {
        for (u32 k = 0; k < 3; k++) out->local_size[k] = w[at + 2 + k];
        if (mode == MODE_LOCAL_SIZE_ID) out->local_size[0] |= 0x80000000u;  // resolved once constants are known
      }
      return true;
    }
    case OP_DECORATE: {
      if (!need(2)) return false;
      Id* t = result(0);
      if (!t) return false;
      // Decorations without an operand, such as Block, have only two words here, so `v` falls back
      // to 0 instead of reading the next instruction.
      u32 dec = w[at + 1], v = need(3) ? w[at + 2] : 0;
      switch (dec) {
        case DEC_BLOCK: t->flags |= 1; break;
        case DEC_BUFFER_BLOCK: t->flags |= 2; break;
        case DEC_NON_WRITABLE: t->flags |= 4; break;
        case DEC_ARRAY_STRIDE: t->array_stride = v; break;
        case DEC_BUILTIN: t->builtin = v; break;
        case DEC_LOCATION: t->location = v; break;
        case DEC_BINDING: t->binding = v; break;
        case DEC_DESCRIPTOR_SET: t->set = v; break;
        default: break;
      }
      return true;
    }
    case OP_MEMBER_DECORATE: {
      if (!need(3) || w[at] >= m->bound) return false;
      Member* e = member(m, w[at], w[at + 1]);
      if (!e) return true;
      u32 dec = w[at + 2], v = need(4) ? w[at + 3] : 0;
      if (dec == DEC_OFFSET) e->offset = v;
      if (dec == DEC_MATRIX_STRIDE) e->matrix_stride = v;
      if (dec == DEC_ROW_MAJOR) e->row_major = 1;
      if (dec == DEC_NON_WRITABLE) e->non_writable = 1;
      if (dec == DEC_BUILTIN) e->builtin = v;
      return true;
    }
    case OP_TYPE_VOID:
    case OP_TYPE_BOOL:
    case OP_TYPE_SAMPLER: {
      if (!need(1)) return false;
      Id* t = result(0);
      if (!t) return false;
      t->op = op;
      return true;
    }
    // `a` and `b` hold width and signedness for an integer, component type and count for a vector,
    // column type and count for a matrix, element type and length id for an array. A float has
    // only its width.
    case OP_TYPE_INT:
    case OP_TYPE_FLOAT:
    case OP_TYPE_VECTOR:
    case OP_TYPE_MATRIX:
    case OP_TYPE_ARRAY:
    case OP_TYPE_POINTER:
    case OP_TYPE_SAMPLED_IMAGE:
    case OP_TYPE_RUNTIME_ARRAY: {
      u32 k = op == OP_TYPE_SAMPLED_IMAGE || op == OP_TYPE_RUNTIME_ARRAY ? 2 : 3;
      if (op == OP_TYPE_FLOAT) k = 2;
      if (!need(k)) return false;
      Id* t = result(0);
      if (!t) return false;
      t->op = op;
      t->a = w[at + 1];
      t->b = k > 2 ? w[at + 2] : 0;
      if (op == OP_TYPE_POINTER) t->a = w[at + 1], t->b = w[at + 2];  // storage class, pointee
      return true;
    }
    case OP_TYPE_IMAGE: {
      if (!need(8)) return false;
      Id* t = result(0);
      if (!t) return false;
      t->op = op;
      t->extra = w + at + 2;  // Dim, Depth, Arrayed, MS, Sampled, Format
      t->extra_count = 6;
      return true;
    }
    case OP_TYPE_STRUCT: {
      if (!need(1)) return false;
      Id* t = result(0);
      if (!t) return false;
      t->op = op;
      // The member type ids are left in the caller's words and pointed at, not copied. The result
      // id takes the first operand word, so 4 operand words mean 3 members.
      t->extra = w + at + 1;
      t->extra_count = n - 1;
      return true;
    }
    case OP_CONSTANT:
    case OP_SPEC_CONSTANT: {
      if (!need(3)) return false;
      // The result type comes first, so the id is the second word. Only the first value word is
      // kept; a specialization constant counts with its default.
      Id* t = result(1);
      if (!t) return false;
      t->op = op;
      t->a = w[at];
      t->b = w[at + 2];
      return true;
    }
    case OP_VARIABLE: {
      if (!need(3)) return false;
      Id* t = result(1);
      if (!t) return false;
      t->op = op;
      t->a = w[at];      // pointer type
      t->b = w[at + 2];  // storage class
      return true;
    }
    // An opcode without a case leaves its result id's `op` at 0, so a variable of such a type
    // reaches the final `else` in `spirv_reflect` and is left out.
    default: return true;
  }
}

const char* name_of(const Id* t) { return t && t->name ? t->name : ""; }

}  // namespace

bool spirv_reflect(const u32* words, u64 word_count, Allocator* allocator, SpirvReflection* out) {
  memset(out, 0, sizeof(*out));
  if (!words || word_count < 5 || words[0] != 0x07230203u) return false;
  u32 bound = words[3];
  // A module's ids are numbered densely enough that a bound far past its length is malformed.
  if (bound == 0 || bound > 4 * word_count + 64) return false;
  Module m = {};
  m.w = words;
  m.count = word_count;
  m.bound = bound;
  m.a = allocator;
  m.ids = (Id*)allocator->alloc(allocator->ctx, sizeof(Id) * (u64)bound, 16, 1);
  for (u32 i = 0; i < bound; i++) m.ids[i].set = m.ids[i].binding = m.ids[i].location = m.ids[i].builtin = NONE;
  // Member records: at most one per instruction.
  u64 instructions = 0;
  // Settles every instruction length before any operand is read, so the later walks need not check
  // that an instruction stays inside the module. The high half of the first word is the length,
  // the low half the opcode: 0x0004003B is a 4-word variable instruction. A length of 0 would
  // never advance.
  for (u64 at = 5; at < word_count;) {
    u32 len = words[at] >> 16;
    if (len == 0 || at + len > word_count) return false;
    at += len;
    instructions++;
  }
  m.member_capacity = (u32)instructions;
  m.members = (Member*)allocator->alloc(allocator->ctx, sizeof(Member) * (m.member_capacity + 1), 16, 1);
  u32 entry = NONE;
  SpirvReflection r = {};
  for (u64 at = 5; at < word_count;) {
    u32 len = words[at] >> 16, op = words[at] & 0xFFFF;
    if (!record(&m, op, at + 1, at + len, &r, &entry)) return false;
    at += len;
  }
  if (entry == NONE) return false;
  // Bit 31 of the first size says that the three words are constant ids. Ids 12, 13 and 14 arrive
  // as 0x8000000C, 13 and 14; clearing the bit gives back 12, and each id is replaced by its
  // constant's value. Constants follow execution modes in a module, so this waits for the walk to
  // end.
  if (r.local_size[0] & 0x80000000u) {
    r.local_size[0] &= 0x7FFFFFFFu;
    for (u32 k = 0; k < 3; k++) r.local_size[k] = constant(&m, r.local_size[k], 0);
  }
  // Variables the function bodies name (any operand: loads, access chains, image pointers).
  u8* referenced = (u8*)allocator->alloc(allocator->ctx, bound, 1, 1);
  bool in_functions = false;
  for (u64 at = 5; at < word_count;) {
    u32 len = words[at] >> 16, op = words[at] & 0xFFFF;
    if (op == 54) in_functions = true;  // OpFunction
    if (in_functions)
      for (u32 k = 1; k < len; k++)
        if (words[at + k] < bound && m.ids[words[at + k]].op == OP_VARIABLE) referenced[words[at + k]] = 1;
    at += len;
  }
  // Resources and interface variables from the global variables.
  u32 vars = 0;
  // Locals of functions count as well, so this is an upper bound for each of the three arrays and
  // no append below needs a capacity check.
  for (u32 i = 0; i < bound; i++) vars += m.ids[i].op == OP_VARIABLE;
  r.resources = (SpirvResource*)allocator->alloc(allocator->ctx, sizeof(SpirvResource) * (vars + 1), 16, 1);
  r.inputs = (SpirvInterfaceVar*)allocator->alloc(allocator->ctx, sizeof(SpirvInterfaceVar) * (vars + 1), 16, 1);
  r.outputs = (SpirvInterfaceVar*)allocator->alloc(allocator->ctx, sizeof(SpirvInterfaceVar) * (vars + 1), 16, 1);
  for (u32 i = 0; i < bound; i++) {
    const Id* v = &m.ids[i];
    if (v->op != OP_VARIABLE) continue;
    const Id* ptr = id(&m, v->a);
    if (!ptr || ptr->op != OP_TYPE_POINTER) return false;
    u32 sc = v->b, pointee = ptr->b;
    if (sc == SC_INPUT || sc == SC_OUTPUT) {
      // Builtins carry no location, so these two flags have to be taken before the next check
      // drops the variable.
      if (v->builtin == BUILTIN_VIEW_INDEX && sc == SC_INPUT) r.uses_view_index = 1;
      if (v->builtin == BUILTIN_BASE_INSTANCE && sc == SC_INPUT) r.uses_base_instance = 1;
      if (v->location == NONE) continue;
      u32 n = 1;
      u32 t = unwrap(&m, pointee, &n);
      const Id* ty = id(&m, t);
      if (!ty) return false;
      // Starts as a scalar with one component. A matrix first steps to its column type, then a
      // vector gives its size and component type: a 4x4 float matrix ends with 4 components and
      // `is_integer` 0, under its single base location.
      SpirvInterfaceVar e = {v->location, 1, 0, name_of(v)};
      if (ty->op == OP_TYPE_MATRIX) ty = id(&m, ty->a);
      if (ty && ty->op == OP_TYPE_VECTOR) {
        e.components = ty->b;
        ty = id(&m, ty->a);
      }
      e.is_integer = ty && ty->op == OP_TYPE_INT;
      if (sc == SC_INPUT) r.inputs[r.input_count++] = e;
      else r.outputs[r.output_count++] = e;
      continue;
    }
    if (sc != SC_UNIFORM && sc != SC_UNIFORM_CONSTANT && sc != SC_STORAGE_BUFFER && sc != SC_PUSH_CONSTANT) continue;
    SpirvResource res = {};
    res.set = v->set == NONE ? 0 : v->set;
    res.binding = v->binding == NONE ? 0 : v->binding;
    res.variable_name = name_of(v);
    u32 t = unwrap(&m, pointee, &res.array_size);
    const Id* ty = id(&m, t);
    if (!ty) return false;
    if (ty->op == OP_TYPE_STRUCT) {
      // Storage buffers come in two encodings: the StorageBuffer class, or the Uniform class with
      // a struct decorated BufferBlock. Testing the class alone would report the second as a
      // uniform block.
      bool buffer = sc == SC_STORAGE_BUFFER || (sc == SC_UNIFORM && (ty->flags & 2));
      res.kind = sc == SC_PUSH_CONSTANT ? SPIRV_PUSH_CONSTANT : buffer ? SPIRV_STORAGE_BUFFER : SPIRV_UNIFORM_BLOCK;
      res.name = res.kind == SPIRV_PUSH_CONSTANT ? res.variable_name : name_of(ty);
      if (!size_of(&m, t, nullptr, 0, &res.block_size)) return false;
      res.element_stride = res.block_size;
      // A struct with a count at offset 0 and a runtime array at offset 16 with stride 32 has
      // block size 16 + 0 and element stride 32; with a fixed-size last member both are the block
      // size.
      if (ty->extra_count) {
        const Id* last = id(&m, ty->extra[ty->extra_count - 1]);
        if (last && last->op == OP_TYPE_RUNTIME_ARRAY) res.element_stride = last->array_stride;
      }
      if (buffer) {
        // An empty struct starts as writable, since with no members the loop would otherwise leave
        // `all` true. A member without a record counts as writable too.
        bool all = ty->extra_count > 0;
        for (u32 k = 0; k < ty->extra_count; k++) {
          const Member* mm = find_member(&m, t, k);
          all &= mm && mm->non_writable;
        }
        res.readonly = all || (v->flags & 4);
      }
    } else if (ty->op == OP_TYPE_SAMPLER) {
      res.kind = SPIRV_SEPARATE_SAMPLER;
    } else if (ty->op == OP_TYPE_IMAGE || ty->op == OP_TYPE_SAMPLED_IMAGE) {
      const Id* img = ty->op == OP_TYPE_SAMPLED_IMAGE ? id(&m, ty->a) : ty;
      if (!img || img->op != OP_TYPE_IMAGE) return false;
      res.image_dim = img->extra[0];
      res.image_depth = img->extra[1] == 1;
      res.image_arrayed = img->extra[2];
      res.image_multisampled = img->extra[3];
      // The order matters: a subpass input is also declared with Sampled 2, so testing for that
      // first would report it as a storage image.
      if (ty->op == OP_TYPE_SAMPLED_IMAGE) res.kind = SPIRV_COMBINED_IMAGE;
      else if (res.image_dim == SPIRV_DIM_SUBPASS) res.kind = SPIRV_SUBPASS_INPUT;
      else if (img->extra[4] == 2) res.kind = SPIRV_STORAGE_IMAGE;
      else res.kind = SPIRV_SEPARATE_IMAGE;
      res.readonly = (v->flags & 4) != 0;
    } else {
      continue;  // acceleration structures and the like are not ours
    }
    if (!res.name) res.name = res.variable_name;
    res.used = referenced[i];
    r.resources[r.resource_count++] = res;
  }
  *out = r;
  return true;
}
