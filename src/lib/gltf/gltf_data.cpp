// glTF accessor and buffer-view reads with their bounds checks, component conversion, uris and
// animation key/value data.
#include <string.h>

#include "lib/base/base_arena.h"
#include "lib/codec/codec_base64.h"
#include "lib/gltf/gltf.h"
#include "lib/gltf/gltf_internal.h"
#include "os/core/os_log.h"

// Turns accessor indices into bytes and typed arrays, with gltf_view_bytes as the gate: it hands
// out a pointer after checking that the view lies inside its buffer and the read inside its view.
// The accessor readers take pointer and stride from there, then copy packed data in one go or
// convert it component by component. Failed lookups log a message and set data->data_error, which
// is tested later, so a reader can return 0 while its caller carries on. Buffers have to be loaded
// before a view can be read. Animation loading works on an already parsed document, one animation
// at a time.
void* gltf_alloc(Allocator* a, u64 size) {
  if (!a) return nullptr;
  if (size == 0) size = 1;
  if (a->size_remaining && size + 16 > a->size_remaining(a->ctx)) return nullptr;
  return a->alloc(a->ctx, size, 16, 1);
}

void* gltf_alloc_raw(Allocator* a, u64 size) {
  if (!a) return nullptr;
  if (size == 0) size = 1;
  // The 16 added to size allows for alignment padding, so a request for 100 bytes needs 116
  // remaining. An allocator without size_remaining skips this test.
  if (a->size_remaining && size + 16 > a->size_remaining(a->ctx)) return nullptr;
  return a->alloc(a->ctx, size, 16, 0);
}

u32 gltf_component_size(u32 component_type) {
  switch (component_type) {
    case GLTF_SHORT:
    case GLTF_UNSIGNED_SHORT: return 2;
    case GLTF_UNSIGNED_INT:
    case GLTF_FLOAT: return 4;
    default: return 1;
  }
}

u32 gltf_type_components(u32 type) {
  static const u32 k[5] = {1, 2, 3, 4, 16};
  return type < 5 ? k[type] : 1;
}

const GltfAccessor* gltf_accessor_get(GltfData* data, u32 index) {
  if (index >= data->accessor_count) {
    LOG_ERROR("lib", "gltf: accessor index % out of range (% present)", index, data->accessor_count);
    data->data_error = 1;
    return nullptr;
  }
  return &data->accessors[index];
}

u32 gltf_accessor_scalar_count(GltfData* data, const GltfAccessor* accessor) {
  // The product is taken in 64 bits so that a huge count cannot wrap and pass the limit. A result
  // of 0 means either an empty accessor or one over the limit; just the second sets data_error.
  u64 n = (u64)gltf_type_components(accessor->type) * accessor->count;
  if (n > GLTF_MAX_SCALARS) {
    LOG_ERROR("lib", "gltf: accessor of % elements exceeds the % scalar limit", accessor->count, (u32)GLTF_MAX_SCALARS);
    data->data_error = 1;
    return 0;
  }
  return (u32)n;
}

const GltfBufferView* gltf_view_get(GltfData* data, u32 index) {
  if (index >= data->view_count) {
    LOG_ERROR("lib", "gltf: bufferView index % out of range (% present)", index, data->view_count);
    data->data_error = 1;
    return nullptr;
  }
  const GltfBufferView* v = &data->views[index];
  if (v->buffer >= data->buffer_count || !data->buffer_data || !data->buffer_data[v->buffer]) {
    LOG_ERROR("lib", "gltf: bufferView % names buffer % of %, which holds no data", index, v->buffer, data->buffer_count);
    data->data_error = 1;
    return nullptr;
  }
  return v;
}

const u8* gltf_view_bytes(GltfData* data, u32 view, u32 offset, u64 length) {
  const GltfBufferView* v = gltf_view_get(data, view);
  if (!v) return nullptr;
  u64 buffer_size = data->buffer_size[v->buffer];
  // Two separate bounds: the view within its buffer, and the read within the view. The sums are
  // 64-bit, since offset 0xFFFFFFF0 plus length 32 would wrap to 16 in 32 bits and pass.
  if ((u64)v->byte_offset + v->byte_length > buffer_size || (u64)offset + length > v->byte_length) {
    LOG_ERROR("lib", "gltf: bufferView % reads bytes %..% past its end (view % bytes at %, buffer % bytes)", view, offset,
              (u64)offset + length, v->byte_length, v->byte_offset, buffer_size);
    data->data_error = 1;
    return nullptr;
  }
  return data->buffer_data[v->buffer] + v->byte_offset + offset;
}

f32 gltf_component_to_float(const u8* p, u32 component_type, u32 normalized) {
  switch (component_type) {
    case GLTF_BYTE: {
      f32 v = (f32)(i8)p[0];
      if (!normalized) return v;
      v *= 1.0f / 127.0f;
      // Signed types have one more negative step than positive ones: -128 / 127 is about -1.008,
      // so it is clamped to -1.
      return v < -1.0f ? -1.0f : v;
    }
    case GLTF_UNSIGNED_BYTE: return normalized ? (f32)p[0] * (1.0f / 255.0f) : (f32)p[0];
    case GLTF_SHORT: {
      i16 s;
      memcpy(&s, p, 2);
      f32 v = (f32)s;
      if (!normalized) return v;
      v *= 1.0f / 32767.0f;
      return v < -1.0f ? -1.0f : v;
    }
    case GLTF_UNSIGNED_SHORT: {
      u16 s;
      memcpy(&s, p, 2);
      return normalized ? (f32)s * (1.0f / 65535.0f) : (f32)s;
    }
    case GLTF_UNSIGNED_INT: {
      u32 s;
      memcpy(&s, p, 4);
      return (f32)s;
    }
    case GLTF_FLOAT: {
      f32 s;
      memcpy(&s, p, 4);
      return s;
    }
    default: return 0.0f;
  }
}

// The dense bytes of an accessor with a view: stride and pointer; false after a failed lookup.
static bool accessor_bytes(GltfData* data, const GltfAccessor* a, const u8** out, u32* stride) {
  const GltfBufferView* v = gltf_view_get(data, a->buffer_view);
  if (!v) return false;
  u32 elem = gltf_type_components(a->type) * gltf_component_size(a->component_type);
  u32 s = v->byte_stride ? v->byte_stride : elem;
  // The last element needs its own bytes, not a full stride. Three VEC3 floats at stride 16 need
  // 12 + 16 * 2 = 44 bytes, so a view that ends right after the last element still passes.
  u64 len = a->count ? (u64)elem + (u64)s * (a->count - 1) : 0;
  const u8* p = gltf_view_bytes(data, a->buffer_view, a->byte_offset, len);
  if (!p) return false;
  *out = p;
  *stride = s;
  return true;
}

u32 gltf_accessor_read_floats(GltfData* data, u32 index, f32* out, u32 capacity) {
  if (!out) return 0;
  const GltfAccessor* a = gltf_accessor_get(data, index);
  if (!a) return 0;
  u32 scalars = gltf_accessor_scalar_count(data, a);
  // A short capacity truncates in scalars, not elements: capacity 10 for four VEC3 writes three
  // elements and the first component of the fourth.
  u32 n = scalars < capacity ? scalars : capacity;
  u32 comps = gltf_type_components(a->type), csize = gltf_component_size(a->component_type);
  if (a->buffer_view == GLTF_NONE) {
    memset(out, 0, (u64)n * 4);
  } else {
    const u8* p;
    u32 stride;
    if (!accessor_bytes(data, a, &p, &stride)) return 0;
    u32 w = 0;
    if (a->component_type == GLTF_FLOAT && stride == comps * 4) {
      memcpy(out, p, (u64)n * 4);  // tightly packed floats: the same bytes
      w = n;
    }
    for (u32 j = 0; j < a->count && w < n; j++) {
      const u8* e = p + (u64)stride * j;
      for (u32 k = 0; k < comps && w < n; k++) out[w++] = gltf_component_to_float(e + (u64)csize * k, a->component_type, a->normalized);
    }
  }
  // Sparse entries overwrite elements of the base array, so they have to come after it is filled,
  // from the view or with zeros.
  if (a->sparse_present && a->sparse_count) {
    u32 isize = gltf_component_size(a->sparse_indices_component_type);
    u32 elem = comps * csize;
    const u8* ib = gltf_view_bytes(data, a->sparse_indices_view, a->sparse_indices_offset, (u64)a->sparse_count * isize);
    // The base values stay in out and the count is still returned; the failed lookup shows in
    // data_error.
    if (!ib) return n;
    const u8* vb = gltf_view_bytes(data, a->sparse_values_view, a->sparse_values_offset, (u64)elem * a->sparse_count);
    if (!vb) return n;
    for (u32 i = 0; i < a->sparse_count; i++) {
      u64 t = 0;
      switch (a->sparse_indices_component_type) {
        case GLTF_UNSIGNED_BYTE: t = ib[i]; break;
        case GLTF_UNSIGNED_SHORT: {
          u16 x;
          memcpy(&x, ib + (u64)i * 2, 2);
          t = x;
          break;
        }
        case GLTF_UNSIGNED_INT: {
          u32 x;
          memcpy(&x, ib + (u64)i * 4, 4);
          t = x;
          break;
        }
        default: t = 0; break;
      }
      // t comes from the file and is checked against what out holds: with 3 components, t = 5
      // writes out[15] to out[17] and is skipped when n is 15 or less.
      if ((u64)comps * t >= n) continue;
      for (u32 k = 0; k < comps && comps * t + k < n; k++)
        out[comps * t + k] = gltf_component_to_float(vb + (u64)elem * i + (u64)csize * k, a->component_type, a->normalized);
    }
  }
  return n;
}

u32 gltf_accessor_read_u16(GltfData* data, u32 index, Allocator* alloc, u16** out) {
  *out = nullptr;
  const GltfAccessor* a = gltf_accessor_get(data, index);
  if (!a) return 0;
  u32 n = gltf_accessor_scalar_count(data, a);
  if (!n) return 0;
  u32 comps = gltf_type_components(a->type), csize = gltf_component_size(a->component_type);
  const u8* p = nullptr;
  u32 stride = 0;
  if (a->buffer_view != GLTF_NONE && !accessor_bytes(data, a, &p, &stride)) return 0;
  u16* dst = (u16*)gltf_alloc(alloc, (u64)n * 2);
  if (!dst) return 0;
  if (p) {
    u32 w = 0;
    for (u32 j = 0; j < a->count; j++) {
      const u8* e = p + (u64)stride * j;
      for (u32 k = 0; k < comps; k++, w++) {
        const u8* c = e + (u64)csize * k;
        u32 v = 0;
        if (a->component_type == GLTF_UNSIGNED_BYTE) {
          v = c[0];
        } else if (a->component_type == GLTF_UNSIGNED_SHORT) {
          u16 x;
          memcpy(&x, c, 2);
          v = x;
        } else if (a->component_type == GLTF_UNSIGNED_INT) {
          memcpy(&v, c, 4);
          // Saturates rather than wraps: 70000 becomes 65535, where a plain cast would give 4464.
          if (v > 65535) v = 65535;
        }
        dst[w] = (u16)v;
      }
    }
  }
  *out = dst;
  return n;
}

u32 gltf_accessor_read_indices(GltfData* data, u32 index, u32* is_32bit, u32* count, Allocator* alloc, void** out) {
  *is_32bit = 0;
  *count = 0;
  *out = nullptr;
  const GltfAccessor* a = gltf_accessor_get(data, index);
  if (!a) return 0;
  // An empty accessor ends here, which keeps count - 1 below from wrapping.
  if (!gltf_accessor_scalar_count(data, a)) return 0;
  u32 csize = gltf_component_size(a->component_type);
  const u8* p = nullptr;
  u32 stride = 0;
  if (a->buffer_view != GLTF_NONE) {
    const GltfBufferView* v = gltf_view_get(data, a->buffer_view);
    if (!v) return 0;
    stride = v->byte_stride ? v->byte_stride : csize;
    p = gltf_view_bytes(data, a->buffer_view, a->byte_offset, (u64)csize + (u64)stride * (a->count - 1));
    if (!p) return 0;
  }
  // Just 32-bit input keeps 32-bit output; bytes are widened to 16 bits. 36 byte indices therefore
  // give 72 output bytes, the value returned.
  bool wide = a->component_type == GLTF_UNSIGNED_INT;
  u64 bytes = (u64)a->count * (wide ? 4 : 2);
  // Without a view the indices are zero; with one every index is written below.
  void* dst = p ? gltf_alloc_raw(alloc, bytes) : gltf_alloc(alloc, bytes);
  if (!dst) return 0;
  if (p && stride == csize && (wide || a->component_type == GLTF_UNSIGNED_SHORT)) {
    memcpy(dst, p, bytes);  // packed 16- or 32-bit indices: the same bytes
  } else if (p) {
    for (u32 j = 0; j < a->count; j++) {
      const u8* c = p + (u64)stride * j;
      if (wide) {
        memcpy((u32*)dst + j, c, 4);
      } else {
        u16 v = 0;
        if (a->component_type == GLTF_UNSIGNED_BYTE) v = c[0];
        else if (a->component_type == GLTF_UNSIGNED_SHORT) memcpy(&v, c, 2);
        ((u16*)dst)[j] = v;
      }
    }
  }
  *is_32bit = wide ? 1 : 0;
  *count = a->count;
  *out = dst;
  return (u32)bytes;
}

static i32 hex_digit(u8 c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool gltf_load_uri(const GltfResolver* resolver, const char* uri, const u8** data, u32* size, Allocator* alloc) {
  *data = nullptr;
  *size = 0;
  if (!uri || !uri[0]) return false;
  u64 len = strlen(uri);
  if (len >= 5 && memcmp(uri, "data:", 5) == 0) {
    const char* comma = strchr(uri, ',');
    if (!comma) {
      LOG_ERROR("lib", "gltf: malformed data uri");
      return false;
    }
    const char* payload = comma + 1;
    u64 plen = len - (u64)(payload - uri);
    // Four base64 characters give three bytes, and the extra group covers a partial tail: 7
    // characters give room for 6 bytes and decode to at most 5.
    u64 cap = (plen / 4 + 1) * 3;
    u8* out = (u8*)gltf_alloc(alloc, cap);
    if (!out) return false;
    u64 n = base64_decode(payload, plen, out, cap);
    if (n == 0 || n > 0xFFFFFFFFu) {
      LOG_ERROR("lib", "gltf: failed to decode a base64 data uri");
      return false;
    }
    *data = out;
    *size = (u32)n;
    return true;
  }
  if (!resolver || !resolver->resolve) {
    LOG_ERROR("lib", "gltf: external uri '%' but no resolver was given", uri);
    return false;
  }
  char* decoded = (char*)gltf_alloc(alloc, len + 1);
  if (!decoded) return false;
  u64 w = 0;
  for (u64 i = 0; i < len; i++) {
    u8 c = (u8)uri[i];
    // An escape needs two hex digits after the percent sign: %20 becomes a space. A percent sign
    // without them is copied as it stands. Each step writes at most one byte, so len + 1 bytes
    // suffice.
    if (c == '%' && i + 2 < len) {
      i32 h = hex_digit((u8)uri[i + 1]), l = hex_digit((u8)uri[i + 2]);
      if (h >= 0 && l >= 0) {
        u8 b = (u8)(h * 16 + l);
        if (b == 0) return false;  // would cut the path short: refused like any unresolvable uri
        decoded[w++] = (char)b;
        i += 2;
        continue;
      }
    }
    decoded[w++] = (char)c;
  }
  decoded[w] = 0;
  return resolver->resolve(resolver->user, decoded, data, size, alloc) != 0;
}

bool gltf_channel_check_counts(const GltfChannel* c, u32 animation, u32 channel_index) {
  u32 k = c->keys.count, v = c->values.count;
  bool ok;
  if (k == 0) {
    ok = v == 0;
  } else if (v == 0) {
    ok = false;
  } else if (c->path == GLTF_PATH_WEIGHTS) {
    // The number of morph targets is not known here, so any whole number of values per key passes:
    // 30 values for 10 keys, but not 31.
    ok = v % k == 0;
  } else {
    // A cubic spline stores three values per key (in-tangent, value, out-tangent), and a rotation
    // has four components: 10 such keys need 10 * 3 * 4 = 120 floats.
    u64 want = (u64)k * (c->interpolation == GLTF_CUBICSPLINE ? 3 : 1) * (c->path == GLTF_PATH_ROTATION ? 4 : 3);
    ok = v == want;
  }
  if (!ok) LOG_ERROR("lib", "gltf: animation % channel % has % keys but % values", animation, channel_index, k, v);
  return ok;
}

// A new float array holding the accessor's values; false only when the allocation failed.
static bool load_floats(GltfData* data, u32 index, Allocator* alloc, GltfFloats* out) {
  out->count = 0;
  out->data = nullptr;
  if (index == GLTF_NONE) return true;
  const GltfAccessor* a = gltf_accessor_get(data, index);
  // A failed lookup leaves the array empty and returns true, because gltf_load_animation picks it
  // up from data_error.
  if (!a) return true;
  u32 n = gltf_accessor_scalar_count(data, a);
  if (!n) return true;
  f32* f = (f32*)gltf_alloc(alloc, (u64)n * 4);
  if (!f) {
    LOG_ERROR("lib", "gltf: out of memory");
    return false;
  }
  out->count = n;
  out->data = f;
  // The return value can be ignored: if the read fails, the array keeps the zeros from gltf_alloc
  // and data_error is set.
  gltf_accessor_read_floats(data, index, f, n);
  return true;
}

bool gltf_load_animation(GltfDocument* doc, u32 animation, Allocator* alloc) {
  if (animation >= doc->animation_count || !doc->data) return false;
  GltfData* data = doc->data;
  GltfAnimation* an = &doc->animations[animation];
  u32 last_input = GLTF_NONE;
  GltfFloats last_keys = {};
  for (u32 i = 0; i < an->channel_count; i++) {
    GltfChannel* c = &an->channels[i];
    // Neighbouring channels with the same input accessor share one key array, so keys.data must
    // not be freed per channel. Just the last loaded input is remembered: inputs 4, 4, 7, 4 load
    // accessor 4 twice.
    if (c->input != GLTF_NONE && c->input == last_input) {
      c->keys = last_keys;
    } else {
      if (!load_floats(data, c->input, alloc, &c->keys)) return false;
      if (c->keys.data) {
        last_input = c->input;
        last_keys = c->keys;
      }
    }
    if (!load_floats(data, c->output, alloc, &c->values)) return false;
    if (!gltf_channel_check_counts(c, animation, i)) return false;
  }
  // data_error is not cleared on entry, so an error recorded before this call makes it return
  // false too.
  return data->data_error == 0;
}
