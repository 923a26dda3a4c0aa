// Wavefront OBJ parsing, model measurement and fitting.
#include "tabletop/tt_obj_import.h"

#include <math.h>
#include <string.h>

namespace {

// Turns OBJ text into separate triangles, measures a set of points and moves a mesh into table
// space. tt_obj_parse goes line by line: v, vt and vn lines fill source lists, and an f line at
// once copies the corners it names into the output lists, so a face can only use elements above it
// in the text. tt_model_info finds bounds, unit and outline, and tt_obj_fit rewrites the mesh in
// place from that result, so measure before fitting and fit once. The parsed arrays stay in the
// caller's arena and last no longer than its contents.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// A growing list in the arena: doubles when full, refusing growth the arena cannot hold.
template <typename T>
struct List {
  T* items;
  u32 count, capacity;
};

template <typename T>
bool list_init(Arena* arena, List<T>* list, u32 capacity) {
  list->count = 0;
  list->capacity = 0;
  list->items = nullptr;
  u64 bytes = (u64)capacity * sizeof(T);
  // The 64 spare bytes leave room for the padding that 16-byte alignment can add.
  if (arena_available(arena) < bytes + 64) return false;
  list->items = (T*)arena_alloc(arena, bytes, 16, 0);
  list->capacity = capacity;
  return true;
}

template <typename T>
bool list_push(Arena* arena, List<T>* list, const T& item) {
  if (list->count == list->capacity) {
    // Doubling needs a starting capacity above zero. It is done in 64 bits so that the limit check
    // sees the true value before it is cut to u32.
    u64 capacity = (u64)list->capacity * 2;
    u64 bytes = capacity * sizeof(T);
    if (capacity > 0xFFFFFFFFull || arena_available(arena) < bytes + 64) return false;
    T* items = (T*)arena_alloc(arena, bytes, 16, 0);
    memcpy(items, list->items, (u64)list->count * sizeof(T));
    // The old block stays in the arena, so pointers taken from items before a push may be stale
    // afterwards.
    list->items = items;
    list->capacity = (u32)capacity;
  }
  list->items[list->count++] = item;
  return true;
}

// In double precision, so that components near the float range do not overflow the length.
v3 normalised_or_up(v3 v) {
  f64 len = sqrt((f64)v.x * v.x + (f64)v.y * v.y + (f64)v.z * v.z);
  // A NaN length fails the first comparison and an infinite one the second, so both give the up
  // vector, as a zero-area triangle does.
  return len > 1e-6 && len < 1e300 ? v3{(f32)(v.x / len), (f32)(v.y / len), (f32)(v.z / len)} : v3{0, 1, 0};
}

// Index k names element k - 1; -k the k-th from the end of those read so far; 0 and anything out
// of range name none (-1).
i64 resolve(i32 index, u32 count) {
  // With count 8, index 8 gives 7 and 9 gives -1; -1 gives 7, -8 gives 0 and -9 gives -1.
  if (index > 0) return (u32)index <= count ? (i64)index - 1 : -1;
  if (index < 0) return (i64)count + index >= 0 ? (i64)count + index : -1;
  return -1;
}

// Indices as written in the file, counted from 1 or negative; 0 means the part is absent.
struct Corner {
  i32 v, t, n;
};

// "7/2/5" fills all three, "7//5" leaves t at 0, and "7" sets v alone.
const char* parse_corner(const char* p, const char* end, Corner* c) {
  c->v = c->t = c->n = 0;
  p = tt_obj_parse_int(p, end, &c->v);
  if (p < end && *p == '/') {
    ++p;
    if (p < end && *p != '/') p = tt_obj_parse_int(p, end, &c->t);
    if (p < end && *p == '/') p = tt_obj_parse_int(p + 1, end, &c->n);
  }
  // Whatever else is glued to the corner is skipped up to the next blank.
  while (p < end && !blank(*p) && *p != '#') ++p;
  return p;
}

}  // namespace

const char* tt_obj_parse_float(const char* p, const char* end, f32* out) {
  while (p < end && blank(*p)) ++p;
  bool negative = false;
  if (p < end && (*p == '-' || *p == '+')) negative = *p++ == '-';
  f64 value = 0;
  u32 digits = 0;
  while (p < end && digit(*p)) value = value * 10 + (*p++ - '0'), ++digits;
  if (p < end && *p == '.') {
    ++p;
    f64 scale = 0.1;
    while (p < end && digit(*p)) value += (*p++ - '0') * scale, scale *= 0.1, ++digits;
  }
  if (digits && p < end && (*p == 'e' || *p == 'E')) {
    const char* q = p + 1;
    bool exp_negative = false;
    if (q < end && (*q == '-' || *q == '+')) exp_negative = *q++ == '-';
    // The exponent is taken only when a digit follows; for "2e+" the value is 2 and the returned
    // position stays at the "e".
    if (q < end && digit(*q)) {
      i32 e = 0;
      while (q < end && digit(*q)) {
        // Further digits are consumed but no longer added, so a long exponent cannot overflow e.
        if (e < 1000) e = e * 10 + (*q - '0');
        ++q;
      }
      if (e > 38) e = 38;
      f64 power = 1;
      for (i32 i = 0; i < e; ++i) power *= 10;
      value = exp_negative ? value / power : value * power;
      p = q;
    }
  }
  // Converting a double beyond the float range is undefined, so the value is limited to the
  // largest float first; a run of digits that reached infinity is caught here too.
  if (value > 3.4028234663852886e38) value = 3.4028234663852886e38;
  *out = (f32)(negative ? -value : value);
  return p;
}

const char* tt_obj_parse_int(const char* p, const char* end, i32* out) {
  while (p < end && blank(*p)) ++p;
  bool negative = false;
  if (p < end && (*p == '-' || *p == '+')) negative = *p++ == '-';
  i64 value = 0;
  while (p < end && digit(*p)) {
    // Accumulation stops once the limit is reached, which keeps value far inside i64 while the
    // remaining digits are still consumed.
    if (value < 0x7FFFFFFF) value = value * 10 + (*p - '0');
    ++p;
  }
  if (value > 0x7FFFFFFF) value = 0x7FFFFFFF;
  *out = (i32)(negative ? -value : value);
  return p;
}

bool tt_is_image_name(const char* name) {
  if (!name) return false;
  static const char* const kEnds[4] = {".png", ".jpg", ".jpeg", ".webp"};
  u64 n = strlen(name);
  for (const char* e : kEnds) {
    u64 m = strlen(e);
    // Without this, n - m would wrap around for a name shorter than the ending.
    if (n < m) continue;
    bool same = true;
    for (u64 i = 0; i < m && same; ++i) {
      char c = name[n - m + i];
      if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
      same = c == e[i];
    }
    if (same) return true;
  }
  return false;
}

namespace {

// What a parse reads (positions, coordinates as pairs, normals) and emits (unshared vertices).
struct ObjLists {
  List<v3> pos, nrm, verts, vnorms;
  // Two floats per coordinate, so the number of pairs is half of count.
  List<f32> uv, vuvs;
  List<u32> idx;
};

// Stops at the first list that does not fit and leaves the later ones uninitialised, so the lists
// may be used only after a true result.
bool lists_init(Arena* arena, ObjLists* l) {
  return list_init(arena, &l->pos, 2048) && list_init(arena, &l->nrm, 2048) && list_init(arena, &l->uv, 4096) &&
         list_init(arena, &l->verts, 4096) && list_init(arena, &l->vnorms, 4096) && list_init(arena, &l->vuvs, 8192) &&
         list_init(arena, &l->idx, 4096);
}

// One face line: up to 64 corners made into a fan; a triangle naming a missing vertex is dropped.
// False when the lists outgrow the arena.
bool emit_face(Arena* arena, ObjLists* l, const char* args, const char* line_end) {
  Corner corners[64];
  u32 n = 0;
  while (args < line_end) {
    while (args < line_end && blank(*args)) ++args;
    if (args >= line_end || *args == '#') break;
    Corner c;
    args = parse_corner(args, line_end, &c);
    // A corner without a usable vertex number ends the list; the corners before it still form
    // triangles.
    if (c.v == 0) break;
    if (n < 64) corners[n++] = c;
  }
  u32 uv_count = l->uv.count / 2;
  bool room = true;
  // Corners 0 1 2 3 give triangles (0,1,2) and (0,2,3), and 64 corners give 62. Comparing i + 1
  // with n avoids an unsigned wrap when n is 0.
  for (u32 i = 1; room && i + 1 < n; ++i) {
    const Corner tri[3] = {corners[0], corners[i], corners[i + 1]};
    i64 vi[3];
    bool valid = true;
    for (u32 k = 0; k < 3; ++k) valid &= (vi[k] = resolve(tri[k].v, l->pos.count)) >= 0;
    if (!valid) continue;
    v3 a = l->pos.items[vi[0]], b = l->pos.items[vi[1]], c = l->pos.items[vi[2]];
    v3 e1 = {b.x - a.x, b.y - a.y, b.z - a.z}, e2 = {c.x - a.x, c.y - a.y, c.z - a.z};
    // The cross product follows the corner order: (0,0,0), (0,0,1), (1,0,0) faces up. It stands in
    // for any corner whose normal is absent or out of range.
    v3 face = normalised_or_up(v3{e1.y * e2.z - e1.z * e2.y, e1.z * e2.x - e1.x * e2.z, e1.x * e2.y - e1.y * e2.x});
    for (u32 k = 0; k < 3 && room; ++k) {
      i64 ni = resolve(tri[k].n, l->nrm.count), ti = resolve(tri[k].t, uv_count);
      // The index is pushed before its vertex, so verts.count is still the new vertex's position.
      // A push that fails midway leaves the lists uneven, and tt_obj_parse then discards them all.
      room = list_push(arena, &l->idx, l->verts.count) && list_push(arena, &l->verts, l->pos.items[vi[k]]) &&
             list_push(arena, &l->vnorms, ni >= 0 ? l->nrm.items[ni] : face) &&
             list_push(arena, &l->vuvs, ti >= 0 ? l->uv.items[ti * 2] : 0.0f) &&
             list_push(arena, &l->vuvs, ti >= 0 ? l->uv.items[ti * 2 + 1] : 0.0f);
    }
  }
  return room;
}

// Up to three numbers after a keyword; missing ones read 0.
v3 parse_triple(const char* args, const char* end) {
  v3 v;
  // A word that is not a number does not move the position, so the numbers after it read 0 as
  // well: "1 x 3" gives (1, 0, 0).
  args = tt_obj_parse_float(args, end, &v.x);
  args = tt_obj_parse_float(args, end, &v.y);
  tt_obj_parse_float(args, end, &v.z);
  return v;
}

}  // namespace

bool tt_obj_parse(const char* text, u32 size, Arena* arena, TtObjMesh* out) {
  memset(out, 0, sizeof(*out));
  ObjLists l;
  bool room = lists_init(arena, &l);
  const char* p = text;
  const char* end = text + size;
  while (room && p < end) {
    while (p < end && (blank(*p) || *p == '\n')) ++p;
    if (p >= end) break;
    const char* line_end = (const char*)memchr(p, '\n', (u64)(end - p));
    if (!line_end) line_end = end;
    const char* q = p;
    // Moved on before the line is handled, so that the continue below cannot read the same line
    // again.
    p = line_end;
    u32 word = 0;
    while (q + word < line_end && !blank(q[word])) ++word;
    if (q + word >= line_end) continue;  // a keyword must be followed by a blank
    const char* args = q + word;
    if (word == 1 && q[0] == 'v') {
      room = list_push(arena, &l.pos, parse_triple(args, line_end));
    } else if (word == 2 && q[0] == 'v' && q[1] == 't') {
      v3 t = parse_triple(args, line_end);
      // A missing second number reads 0 and is therefore stored as 1.
      room = list_push(arena, &l.uv, t.x) && list_push(arena, &l.uv, 1.0f - t.y);
    } else if (word == 2 && q[0] == 'v' && q[1] == 'n') {
      room = list_push(arena, &l.nrm, normalised_or_up(parse_triple(args, line_end)));
    } else if (word == 1 && q[0] == 'f') {
      room = emit_face(arena, &l, args, line_end);
    }
  }
  if (!room) {
    out->too_large = 1;
    return false;
  }
  out->positions = l.verts.items;
  out->normals = l.vnorms.items;
  out->uvs = l.vuvs.items;
  out->indices = l.idx.items;
  out->vertex_count = l.verts.count;
  out->index_count = l.idx.count;
  return l.verts.count >= 3;
}

namespace {

// The outline's sixfold phase and the hexagon test (sets hexAngle, and isHex, colliderShape and
// turn for a hexagon); the largest horizontal distance from the centre, in model units.
f32 outline_hex(TtModelInfo* out, const v3* points, u32 count) {
  // The outline: the largest distance from the centre in each of 120 bins of 3 degrees.
  f32 bins[120] = {};
  f32 R = 0;
  for (u32 i = 0; i < count; ++i) {
    f32 dx = points[i].x - out->centerX, dz = points[i].z - out->centerZ;
    f32 r = sqrtf(dx * dx + dz * dz);
    // The factor is 120 / (2 pi), which turns radians into bins. The double modulo brings negative
    // angles round: -100 degrees gives -34, then bin 86.
    i32 bin = (((i32)floorf(atan2f(dz, dx) * 19.098593f)) % 120 + 120) % 120;
    if (r > bins[bin]) bins[bin] = r;
    if (r > R) R = r;
  }
  u32 D = 0;
  f64 sum = 0;
  for (f32 b : bins) D += b > 0, sum += b;
  f64 mean = sum / (D ? D : 1);
  f64 S = 0, C = 0;
  for (u32 k = 0; k < 120; ++k) {
    // An empty bin means no point in that direction; counting it as distance 0 would distort the
    // phase.
    if (!(bins[k] > 0)) continue;
    // Six times the angle of the bin's middle: 18 degrees per bin plus 9. All six corners of a
    // hexagon then add up in the same direction.
    f64 phi = k * 0.31415927 + 0.15707964;
    S += (bins[k] - mean) * sin(phi);
    C += (bins[k] - mean) * cos(phi);
  }
  out->hexAngle = (f32)(atan2(S, C) * 9.549296);
  // A bare prism may have points only at its corners, all equally far out, so deviations from the
  // mean say nothing. The phase then comes from the directions of the points within about 0.5% of
  // R.
  if (D <= 12) {
    f64 s6 = 0, c6 = 0;
    for (u32 i = 0; i < count; ++i) {
      f32 dx = points[i].x - out->centerX, dz = points[i].z - out->centerZ;
      if (dx * dx + dz * dz < 0.99f * R * R) continue;
      f64 theta = atan2((f64)dz, (f64)dx);
      s6 += sin(6 * theta), c6 += cos(6 * theta);
    }
    out->hexAngle = (f32)(atan2(s6, c6) * 9.549296);
  }
  u32 corners = 0;
  for (u32 l = 0; l < 120; ++l) {
    // The bin's middle in steps of 60 degrees from the phase. With hexAngle 10, bin 23 lies at
    // 70.5, so q is 1.008 and corner 1 is marked if the bin reaches far enough. A rounded 6 wraps
    // to corner 0.
    f32 q = (3.0f * l + 1.5f - out->hexAngle) / 60.0f;
    f32 c = q >= 0 ? floorf(q + 0.5f) : ceilf(q - 0.5f);
    if (fabsf(q - c) < 0.17f && bins[l] > 0.965f * R) corners |= 1u << ((((i32)c % 6) + 6) % 6);
  }
  // A finely sampled circle also reaches all six corners, so a well-filled outline must show a
  // sixfold variation as well.
  bool hex = corners == 0x3F && (D <= 12 || sqrt(S * S + C * C) > 0.012 * mean * D);
  if (hex) {
    out->isHex = 1;
    out->colliderShape = 0;
    // hexAngle 10 gives a turn of 20 with cornerOffset set, bringing the corners to 30 + k x 60,
    // and -10 without it.
    out->turn = (out->cornerOffset ? 30.0f : 0.0f) - out->hexAngle;
  }
  return R;
}

}  // namespace

TtModelInfo* tt_model_info(TtModelInfo* out, const v3* points, u32 count, u32 corner_offset) {
  memset(out, 0, sizeof(*out));
  out->cornerOffset = corner_offset;
  out->colliderShape = 2;
  // Without points unitScale stays 0, and so do the bounds and sizes.
  if (!points || !count) return out;
  for (u32 k = 0; k < 3; ++k) out->min[k] = out->max[k] = (&points[0].x)[k];
  for (u32 i = 1; i < count; ++i)
    for (u32 k = 0; k < 3; ++k) {
      f32 v = (&points[i].x)[k];
      out->min[k] = v < out->min[k] ? v : out->min[k];
      out->max[k] = v > out->max[k] ? v : out->max[k];
    }
  out->centerX = (out->min[0] + out->max[0]) * 0.5f;
  out->centerZ = (out->min[2] + out->max[2]) * 0.5f;
  out->baseY = out->min[1];
  f32 ex = out->max[0] - out->min[0], ez = out->max[2] - out->min[2];
  f32 m = ex > ez ? ex : ez;
  // The same tile given as 0.08, 8 or 80 is taken as metres, centimetres or millimetres, and each
  // comes out 0.08 m wide.
  if (m < 0.282f) out->unit = TT_MODEL_UNIT_M, out->unitScale = 1;
  else if (m < 2.824f) out->unit = TT_MODEL_UNIT_INCH, out->unitScale = 0.0254f;
  else if (m < 14.23f) out->unit = TT_MODEL_UNIT_CM, out->unitScale = 0.01f;
  else out->unit = TT_MODEL_UNIT_MM, out->unitScale = 0.001f;
  out->height = (out->max[1] - out->min[1]) * out->unitScale;
  // Needs the centre and cornerOffset already set, and may change colliderShape from the default 2
  // to 0.
  f32 R = outline_hex(out, points, count);
  out->radius = R * out->unitScale;
  out->apothem = out->radius * 0.8660254f;
  return out;
}

void tt_obj_fit(TtObjMesh* mesh, const TtModelInfo* info, v3* half_extents) {
  u32 n = mesh->vertex_count;
  if (info->isHex) {
    f32 s = info->unitScale, t = info->turn * 0.017453292f, ct = cosf(t), st = sinf(t);
    for (u32 i = 0; i < n; ++i) {
      v3 p = mesh->positions[i];
      f32 x = (p.x - info->centerX) * s, y = (p.y - info->baseY) * s, z = (p.z - info->centerZ) * s;
      mesh->positions[i] = v3{x * ct - z * st, y, x * st + z * ct};
      v3 q = mesh->normals[i];
      // Normals need only the turn, since shifting and uniform scaling leave directions alone.
      mesh->normals[i] = v3{q.x * ct - q.z * st, q.y, q.x * st + q.z * ct};
    }
  } else {
    // In double precision: the extent of coordinates near the float range would overflow.
    f64 c[3], largest = 0;
    for (u32 k = 0; k < 3; ++k) {
      c[k] = ((f64)info->min[k] + info->max[k]) * 0.5;
      f64 e = (f64)info->max[k] - info->min[k];
      largest = e > largest ? e : largest;
    }
    // A largest side of 4 gives a scale of 0.025. A model with almost no extent keeps its size,
    // which avoids dividing by nearly zero.
    f64 s = largest > 1e-5 ? 0.1 / largest : 1.0;
    for (u32 i = 0; i < n; ++i) {
      v3 p = mesh->positions[i];
      mesh->positions[i] = v3{(f32)((p.x - c[0]) * s), (f32)((p.y - c[1]) * s), (f32)((p.z - c[2]) * s)};
    }
  }
  // Measured after the move, because a turn changes the axis-aligned box. An empty mesh yields
  // zero bounds and so the minimum half extents.
  v3 lo = n ? mesh->positions[0] : v3{}, hi = lo;
  for (u32 i = 1; i < n; ++i) {
    v3 p = mesh->positions[i];
    lo = v3{fminf(lo.x, p.x), fminf(lo.y, p.y), fminf(lo.z, p.z)};
    hi = v3{fmaxf(hi.x, p.x), fmaxf(hi.y, p.y), fmaxf(hi.z, p.z)};
  }
  *half_extents = v3{fmaxf((hi.x - lo.x) * 0.5f, 0.008f), fmaxf((hi.y - lo.y) * 0.5f, 0.002f),
                     fmaxf((hi.z - lo.z) * 0.5f, 0.008f)};
}
