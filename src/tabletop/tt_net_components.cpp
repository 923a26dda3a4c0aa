// The table's replicated components: quantising, the wire codecs with their display interpolation
// and correction smoothing, the sanitizers of received values, and the constant descriptor tables.
#include "tabletop/tt_net_components.h"

#include <math.h>
#include <string.h>

#include <initializer_list>

#include "engine/netcode/net_input.h"
#include "lib/algo/algo_quat.h"
#include "lib/formats/formats_types.h"

// ---- quantising -------------------------------------------------------------------------------

i32 tt_net_q1000(f32 x) {
  // The checks run in this order because a NaN fails both limit comparisons and would reach the
  // cast, where converting it to an integer is undefined. Infinities fall to the limits, so the
  // result stays within plus or minus TT_NET_Q1000_LIMIT.
  f32 v = x * 1000.0f;
  if (isnan(v)) return 0;
  if (v >= (f32)TT_NET_Q1000_LIMIT) return TT_NET_Q1000_LIMIT;
  if (v <= -(f32)TT_NET_Q1000_LIMIT) return -TT_NET_Q1000_LIMIT;
  // Rounded half away from zero without the library call: the truncation fits (|v| is below the
  // limit) and v minus it is exact (an integer itself from 2^23 on, else both share a binade or
  // the truncation is 0), so the fraction decides exactly as roundf would.
  i32 t = (i32)v;
  // The fraction r carries the sign of v, so both directions need a test: 0.0625 gives v = 62.5, t
  // = 62, r = 0.5 and the result 63, while -0.0625 gives -63.
  f32 r = v - (f32)t;
  if (r >= 0.5f) return t + 1;
  if (r <= -0.5f) return t - 1;
  return t;
}

// Inverse of tt_net_q1000 up to its rounding: inside the limit a value comes back within about
// half a thousandth, and a clamped one comes back as the limit.
f32 tt_net_dq1000(i32 q) { return (f32)q * 0.001f; }

// Signed levels travel as their two's complement bits in u32 words. get_v3 casts them back to i32
// before scaling, so a negative coordinate survives the trip.
static void put_v3(u32* words, v3 v) {
  words[0] = (u32)tt_net_q1000(v.x);
  words[1] = (u32)tt_net_q1000(v.y);
  words[2] = (u32)tt_net_q1000(v.z);
}

static v3 get_v3(const u32* words) {
  return v3{tt_net_dq1000((i32)words[0]), tt_net_dq1000((i32)words[1]), tt_net_dq1000((i32)words[2])};
}

// quat_encode_smallest3's packing where its correction has nothing to do, without the decode that
// finds so: its rounding of the three kept components; then, in the integer levels c of the kept
// ones (a decoded value is c steps), the dropped one decodes as sqrt(2 m^2 - sum c^2) steps, and
// when that is at least one step above every |c| ((|c| + 1)^2 <= 2 m^2 - sum c^2), none of them
// decodes as large as it whatever the decode's rounding, so the correction keeps the levels.
// False when that is not sure: the full packing with its correction is then taken.
static bool rot_pack_plain(const f32 q[4], u32 bits, PackedQuat* out) {
  // The packing is written to out even when the result is false, so the caller has to overwrite it
  // in that case.
  quat_smallest3_round(out, q, bits);
  // 64 bits hold the squares for wider packings too: at 16 bits 2 m^2 is already above the 32-bit
  // range.
  const i64 m = (1 << bits) - 1;
  i64 sum = 0, largest = 0;
  for (u32 j = 0; j < 3; j++) {
    // Maps a stored value 0..m onto the odd levels -m..m. The identity at 12 bits has m = 4095 and
    // kept components of zero, which store as 2047 or 2048 and give c = -1 or 1. The sum is then 3
    // and the largest 1, and 4 <= 33538050 - 3 accepts the plain packing.
    i64 c = 2 * (i64)out->values[j] - m;
    sum += c * c;
    if (c < 0) c = -c;
    if (c > largest) largest = c;
  }
  return (largest + 1) * (largest + 1) <= 2 * m * m - sum;
}

void tt_net_rot_to_wire(quat q, u32 bits, u32* words) {
  // The packing works on a unit quaternion, so any length is accepted here and divided out. A
  // zero, NaN or infinite length, including one whose squares overflow, leaves the identity in n
  // instead of dividing by it.
  f32 len = sqrtf(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
  f32 n[4] = {0, 0, 0, 1};
  if (len > 0 && isfinite(len)) {
    n[0] = q.x / len;
    n[1] = q.y / len;
    n[2] = q.z / len;
    n[3] = q.w / len;
  }
  PackedQuat p;
  if (!rot_pack_plain(n, bits, &p)) quat_encode_smallest3(&p, n, bits);
  // Four words per rotation: the index of the dropped component, then the three kept ones.
  // tt_net_rot_from_wire has to be given the same bit count, as it is not part of the words.
  words[0] = p.index;
  for (u32 i = 0; i < 3; ++i) words[1 + i] = p.values[i];
}

quat tt_net_rot_from_wire(const u32* words, u32 bits) {
  PackedQuat p;
  // Received words can hold any 32-bit value. The masks bring the index into 0..3 and each
  // component into the range of the bit count before the decoder uses them; bits above that are
  // dropped, not reported.
  u32 mask = (1u << bits) - 1u;
  p.index = words[0] & 3u;
  for (u32 i = 0; i < 3; ++i) p.values[i] = words[1 + i] & mask;
  f32 out[4];
  quat_decode_smallest3(out, &p, bits);
  return quat{out[0], out[1], out[2], out[3]};
}

u64 tt_net_catalog_hash(const char* name) {
  // Zero is kept for "no name": null and empty names return it, and a real name whose hash happens
  // to be 0 is moved to 1 so that it can't be taken for one.
  if (!name || !name[0]) return 0;
  u64 h = reflect_hash64(name);
  return h ? h : 1;
}

// ---- shared pieces of the codecs --------------------------------------------------------------

// t clamped above at 1: b at 1 or where the two agree, else a + (b - a) t (extrapolating below 0).
static f32 lerp1(f32 a, f32 b, f32 t) { return (t == 1.0f || a == b) ? b : a + (b - a) * t; }

// Works per component, so an axis on which both states agree keeps its exact value while the
// others move.
static v3 lerp3(v3 a, v3 b, f32 t) { return v3{lerp1(a.x, b.x, t), lerp1(a.y, b.y, t), lerp1(a.z, b.z, t)}; }

// Only the upper end is held: a negative t passes through and extrapolates behind a. A NaN fails
// the comparison and becomes 1, which selects b.
static f32 clamp_t(f32 t) { return t < 1.0f ? t : 1.0f; }

// Stand in for a codec without smoothing; make_desc puts them where Codecs has null, so these two
// descriptor entries can be called without a check. The first leaves its output unwritten, which
// is harmless only because the second never reads the difference.
void tt_net_noop_delta(const void*, const void*, void*) {}
void tt_net_noop_add_scaled(void*, const void*, f32) {}

// ---- copy codecs ------------------------------------------------------------------------------

template <u32 Size>
static void copy_wire(const void* from, void* to) {
  // Size is fixed by the template argument, so both buffers must hold at least that many bytes and
  // must not overlap.
  memcpy(to, from, Size);
}

// The 8-byte pair serves the voice RPC, whose table VOICE has two words.
void tt_net_copy8_wire(const NetEntityMap*, const void* c, u32* w) { copy_wire<8>(c, w); }
void tt_net_keep8_lerp(const NetEntityMap*, const u32* a, const u32*, f32, const void*, void* out) {
  copy_wire<8>(a, out);
}
// Copied bit for bit, with no quantising; the descriptor reuses this function for the way back
// through copy_from_wire.
void tt_net_card_private_wire(const NetEntityMap*, const void* c, u32* w) { copy_wire<sizeof(TtNetCardPrivate)>(c, w); }
void tt_net_card_private_lerp(const NetEntityMap*, const u32* a, const u32*, f32, const void*, void* out) {
  copy_wire<sizeof(TtNetCardPrivate)>(a, out);
}

// Defines the to-wire and the lerp function of one plain component. The lerp returns state a whole
// and ignores b and t, since identifiers, counts and text have no meaningful value in between.
// Type must consist of whole 4-byte words, as the descriptor tables count it that way.
#define TT_NET_COPY_CODEC(wire, lerp, Type)                                                           \
  void wire(const NetEntityMap*, const void* c, u32* w) { copy_wire<sizeof(Type)>(c, w); }             \
  void lerp(const NetEntityMap*, const u32* a, const u32*, f32, const void*, void* out) {              \
    copy_wire<sizeof(Type)>(a, out);                                                                   \
  }

TT_NET_COPY_CODEC(tt_net_sfx_rpc_wire, tt_net_sfx_rpc_lerp, TtNetSfxRpc)
TT_NET_COPY_CODEC(tt_net_table_state_wire, tt_net_table_state_lerp, TtNetTableState)
TT_NET_COPY_CODEC(multiplayer_name_wire, multiplayer_name_lerp, MultiplayerName)
TT_NET_COPY_CODEC(tt_net_draw_rpc_wire, tt_net_draw_rpc_lerp, TtNetDrawRpc)
TT_NET_COPY_CODEC(tt_net_ping_rpc_wire, tt_net_ping_rpc_lerp, TtNetPingRpc)
TT_NET_COPY_CODEC(tt_net_name_rpc_wire, tt_net_name_rpc_lerp, TtNetNameRpc)
TT_NET_COPY_CODEC(tt_net_chat_rpc_wire, tt_net_chat_rpc_lerp, TtNetChatRpc)
TT_NET_COPY_CODEC(tt_net_rules_rpc_wire, tt_net_rules_rpc_lerp, TtNetRulesRpc)
TT_NET_COPY_CODEC(tt_net_table_custom_rpc_wire, tt_net_table_custom_rpc_lerp, TtNetTableCustomRpc)
#undef TT_NET_COPY_CODEC

void tt_mat_chunk_to_wire(const NetEntityMap*, const void* c, u32* w) { copy_wire<sizeof(TtMatChunk)>(c, w); }
// Same copy as the to-wire direction with the buffers exchanged, written out here rather than made
// by copy_from_wire.
void tt_mat_chunk_from_wire(const NetEntityMap*, const u32* w, void* c) { copy_wire<sizeof(TtMatChunk)>(w, c); }
void tt_mat_chunk_lerp(const NetEntityMap*, const u32* a, const u32*, f32, const void*, void* out) {
  copy_wire<sizeof(TtMatChunk)>(a, out);
}

// ---- zone -------------------------------------------------------------------------------------

void tt_net_zone_to_wire(const NetEntityMap*, const void* component, u32* w) {
  const TtNetZone* z = (const TtNetZone*)component;
  // Eight words in the order that the table ZONE describes: kind, seat, then centre and half size
  // at 2 and 5. Moving one means changing the from-wire function and the table as well.
  w[0] = z->kind;
  w[1] = z->seat;
  put_v3(w + 2, z->center);
  put_v3(w + 5, z->half);
}

void tt_net_zone_from_wire(const NetEntityMap*, const u32* w, void* component) {
  TtNetZone* z = (TtNetZone*)component;
  z->kind = w[0];
  z->seat = w[1];
  z->center = get_v3(w + 2);
  z->half = get_v3(w + 5);
}

// Kind and seat are taken from a for the whole interval, and only the two vectors blend. The
// result is built in a local and stored last.
void tt_net_zone_lerp(const NetEntityMap* map, const u32* a, const u32* b, f32 t, const void*, void* out) {
  TtNetZone za, zb;
  tt_net_zone_from_wire(map, a, &za);
  tt_net_zone_from_wire(map, b, &zb);
  t = clamp_t(t);
  za.center = lerp3(za.center, zb.center, t);
  za.half = lerp3(za.half, zb.half, t);
  *(TtNetZone*)out = za;
}

// The difference is a - b, so adding it to b with factor 1 gives a again. Starting from a copy of
// b merely fills kind and seat; tt_net_zone_add_scaled doesn't read them from the difference.
void tt_net_zone_delta(const void* a, const void* b, void* out) {
  const TtNetZone* za = (const TtNetZone*)a;
  const TtNetZone* zb = (const TtNetZone*)b;
  TtNetZone* d = (TtNetZone*)out;
  *d = *zb;
  d->center = v3_sub(za->center, zb->center);
  d->half = v3_sub(za->half, zb->half);
}

// A factor of 1 applies the whole correction and 0 none, so a caller that lowers it step by step
// fades the correction out. Kind and seat of the value stay as they are.
void tt_net_zone_add_scaled(void* value, const void* difference, f32 factor) {
  TtNetZone* z = (TtNetZone*)value;
  const TtNetZone* d = (const TtNetZone*)difference;
  z->center = v3_add(z->center, v3_scale(d->center, factor));
  z->half = v3_add(z->half, v3_scale(d->half, factor));
}

// ---- cursor -----------------------------------------------------------------------------------

void tt_net_cursor_to_wire(const NetEntityMap*, const void* component, u32* w) {
  const TtNetCursor* c = (const TtNetCursor*)component;
  put_v3(w, c->pos);
  // Everything behind pos is copied as one block to word 3 onwards. This relies on pos being the
  // first member and seat following it directly; a member put between them would be left out and
  // the copy would run past the end of the struct.
  memcpy(w + 3, &c->seat, sizeof(TtNetCursor) - sizeof(v3));
}

void tt_net_cursor_from_wire(const NetEntityMap*, const u32* w, void* component) {
  TtNetCursor* c = (TtNetCursor*)component;
  c->pos = get_v3(w);
  memcpy(&c->seat, w + 3, sizeof(TtNetCursor) - sizeof(v3));
}

// Decodes a straight into out, so seat and the other copied fields come from a; of b only the
// position is read.
void tt_net_cursor_lerp(const NetEntityMap* map, const u32* a, const u32* b, f32 t, const void*, void* out) {
  TtNetCursor* c = (TtNetCursor*)out;
  tt_net_cursor_from_wire(map, a, c);
  v3 pb = get_v3(b);
  t = clamp_t(t);
  // A jump of more than 2 units (squared, 4) is shown at once instead of as a slide. With a at x =
  // 0 and t = 0.25, b at x = 3 gives 3, while b at x = 1 gives 0.25. The test on t keeps a's
  // position until the interval has begun.
  if (v3_len_sq(v3_sub(pb, c->pos)) > 4.0f && t > 0)
    c->pos = pb;
  else
    c->pos = lerp3(c->pos, pb, t);
}

void tt_net_cursor_delta(const void* a, const void* b, void* out) {
  const TtNetCursor* ca = (const TtNetCursor*)a;
  const TtNetCursor* cb = (const TtNetCursor*)b;
  TtNetCursor* d = (TtNetCursor*)out;
  *d = *cb;
  d->pos = v3_sub(ca->pos, cb->pos);
  // The same 2-unit bound as in the lerp: a larger correction becomes zero, so the value jumps to
  // its new place with no smoothing.
  if (v3_len_sq(d->pos) > 4.0f) d->pos = v3{0, 0, 0};
}

// Touches the position alone, so the seat and the copied words of the value are always its current
// ones.
void tt_net_cursor_add_scaled(void* value, const void* difference, f32 factor) {
  TtNetCursor* c = (TtNetCursor*)value;
  c->pos = v3_add(c->pos, v3_scale(((const TtNetCursor*)difference)->pos, factor));
}

// ---- piece ------------------------------------------------------------------------------------

static constexpr u32 PIECE_COPIED_WORDS = 19;
// The lerp compares this many words and a static_assert ties it to the table PIECE, so both must
// follow a change of the layout.
static constexpr u32 PIECE_WIRE_WORDS = 27;  // the copied words, pos 3, rot 4, scale 1

// Writes the eight pose words by themselves, starting at w: position at 0, rotation at 3, scale at
// 7. tt_net_piece_to_wire places them behind the copied words.
void tt_net_piece_pose_to_wire(const TtNetPiece* p, u32* w) {
  put_v3(w, p->pos);
  tt_net_rot_to_wire(p->rot, TT_NET_PIECE_ROT_BITS, w + 3);
  w[7] = (u32)tt_net_q1000(p->scale);
}

void tt_net_piece_to_wire(const NetEntityMap*, const void* component, u32* w) {
  const TtNetPiece* p = (const TtNetPiece*)component;
  // The first 19 words of the struct are taken as raw memory, so those members must stay in front
  // of the pose, in table order and without padding.
  memcpy(w, p, 4 * PIECE_COPIED_WORDS);
  tt_net_piece_pose_to_wire(p, w + PIECE_COPIED_WORDS);
}

void tt_net_piece_from_wire(const NetEntityMap*, const u32* w, void* component) {
  TtNetPiece* p = (TtNetPiece*)component;
  memcpy(p, w, 4 * PIECE_COPIED_WORDS);
  // The offsets 19, 22 and 26 are PIECE_COPIED_WORDS plus 0, 3 and 7. They are written as numbers,
  // so a change of the constant must be repeated here.
  p->pos = get_v3(w + 19);
  p->rot = tt_net_rot_from_wire(w + 22, TT_NET_PIECE_ROT_BITS);
  p->scale = tt_net_dq1000((i32)w[26]);
}

// Decodes a into out first, which settles all copied fields; only position, scale and rotation are
// then blended with b.
void tt_net_piece_lerp(const NetEntityMap* map, const u32* a, const u32* b, f32 t, const void*, void* out) {
  TtNetPiece* p = (TtNetPiece*)out;
  TtNetPiece pb;
  tt_net_piece_from_wire(map, a, p);
  // A piece at rest has the same words in both states: they are decoded once.
  if (a == b || memcmp(a, b, 4ull * PIECE_WIRE_WORDS) == 0)
    pb = *p;
  else
    tt_net_piece_from_wire(map, b, &pb);
  t = clamp_t(t);
  // More than 1 unit between two states counts as a jump and goes directly to b. Rotation and
  // scale are still blended in that case.
  if (v3_len_sq(v3_sub(pb.pos, p->pos)) > 1.0f && t > 0)
    p->pos = pb.pos;
  else
    p->pos = lerp3(p->pos, pb.pos, t);
  p->scale = lerp1(p->scale, pb.scale, t);
  // From t = 1 the rotation is b's exactly, without the rounding of a blend. At or below 0 it
  // stays a's, so unlike position and scale it isn't extrapolated.
  if (t >= 1.0f) {
    p->rot = pb.rot;
  } else if (t > 0) {
    quat ra = p->rot, rb = pb.rot;
    // q and -q are the same rotation. Flipping b when the dot product is negative makes the blend
    // take the shorter way round, and also keeps the sum clear of zero length before it is
    // normalised.
    f32 s = (ra.x * rb.x + ra.y * rb.y + ra.z * rb.z + ra.w * rb.w) >= 0 ? 1.0f : -1.0f;
    quat r = {ra.x + (s * rb.x - ra.x) * t, ra.y + (s * rb.y - ra.y) * t, ra.z + (s * rb.z - ra.z) * t,
              ra.w + (s * rb.w - ra.w) * t};
    p->rot = quat_normalize(r);
  }
}

void tt_net_piece_delta(const void* a, const void* b, void* out) {
  const TtNetPiece* pa = (const TtNetPiece*)a;
  const TtNetPiece* pb = (const TtNetPiece*)b;
  TtNetPiece* d = (TtNetPiece*)out;
  *d = *pb;
  d->pos = v3_sub(pa->pos, pb->pos);
  // Drops a position correction of more than 1 unit, matching the jump rule of the lerp; the
  // rotation and scale differences are kept.
  if (v3_len_sq(d->pos) > 1.0f) d->pos = v3{0, 0, 0};
  // The difference is the rotation that leads from b to a when multiplied from the left: (a *
  // conj(b)) * b = a for unit quaternions. tt_net_piece_add_scaled therefore has to put it on the
  // left as well.
  d->rot = quat_mul(pa->rot, quat_conj(pb->rot));
  d->scale = pa->scale - pb->scale;
}

void tt_net_piece_add_scaled(void* value, const void* difference, f32 f) {
  TtNetPiece* p = (TtNetPiece*)value;
  const TtNetPiece* d = (const TtNetPiece*)difference;
  p->pos = v3_add(p->pos, v3_scale(d->pos, f));
  p->scale += d->scale * f;
  quat q = d->rot;
  // The rotation part is bounded to 0..1: nothing at or below 0, the whole difference from 1 on.
  // Position and scale above use f as it is.
  if (f <= 0) {
    q = quat{0, 0, 0, 1};
  } else if (f < 1) {
    // Selects the sign nearer to the identity, so a partial correction turns through the smaller
    // angle.
    if (q.w < 0) q = quat{-q.x, -q.y, -q.z, -q.w};
    // Blends from the identity towards q by f and normalises. For a quarter turn about y, (0,
    // 0.7071, 0, 0.7071), f = 0.5 gives (0, 0.3536, 0, 0.8536), which normalises to (0, 0.3827, 0,
    // 0.9239), an eighth of a turn.
    q = quat_normalize(quat{q.x * f, q.y * f, q.z * f, (q.w - 1.0f) * f + 1.0f});
  }
  p->rot = quat_mul(q, p->rot);
}

// ---- input ------------------------------------------------------------------------------------

void tt_net_input_to_wire(const NetEntityMap*, const void* component, u32* w) {
  const TtNetInput* in = (const TtNetInput*)component;
  put_v3(w, in->ray_origin);
  put_v3(w + 3, in->ray_dir);
  put_v3(w + 6, in->cursor_world);
  // The three vectors take 36 bytes, or 9 words, and the rest is copied from mat_want on. Members
  // must keep this order: INPUT_WORDS marks its counters by word number, counted from this layout.
  memcpy(w + 9, &in->mat_want, sizeof(TtNetInput) - 36);
}

void tt_net_input_from_wire(const NetEntityMap*, const u32* w, void* component) {
  TtNetInput* in = (TtNetInput*)component;
  in->ray_origin = get_v3(w);
  in->ray_dir = get_v3(w + 3);
  in->cursor_world = get_v3(w + 6);
  memcpy(&in->mat_want, w + 9, sizeof(TtNetInput) - 36);
}

// An input is what was pressed at one moment, so a is decoded unchanged; blending would make up
// presses and counts that were not sent.
void tt_net_input_lerp(const NetEntityMap* map, const u32* a, const u32*, f32, const void*, void* out) {
  tt_net_input_from_wire(map, a, out);
}

// Binds the generic gathering to this component's descriptor. make_desc stores this function in
// descriptors of kind INPUT only.
void tt_net_input_gather(EcsIter* run) { netcode_gather_inputs(run, &tt_net_input_desc); }

// ---- inspector RPC ----------------------------------------------------------------------------

void tt_net_inspect_rpc_to_wire(const NetEntityMap*, const void* component, u32* w) {
  const TtNetInspectRpc* r = (const TtNetInspectRpc*)component;
  // The first 20 bytes, two words and the position, go as raw bits. The rotation is 4 words both
  // in the struct and on the wire, so the rest starts at word 9 on either side; 36 is those 20
  // bytes plus the 16 of the rotation.
  memcpy(w, r, 20);
  tt_net_rot_to_wire(r->rot, TT_NET_INSPECT_ROT_BITS, w + 5);
  memcpy(w + 9, &r->scale, sizeof(TtNetInspectRpc) - 36);
}

void tt_net_inspect_rpc_from_wire(const NetEntityMap*, const u32* w, void* component) {
  TtNetInspectRpc* r = (TtNetInspectRpc*)component;
  memcpy(r, w, 20);
  r->rot = tt_net_rot_from_wire(w + 5, TT_NET_INSPECT_ROT_BITS);
  memcpy(&r->scale, w + 9, sizeof(TtNetInspectRpc) - 36);
}

// A message arrives once and complete, so there is no second state to blend with.
void tt_net_inspect_rpc_lerp(const NetEntityMap* map, const u32* a, const u32*, f32, const void*, void* out) {
  tt_net_inspect_rpc_from_wire(map, a, out);
}

// ---- sanitizing -------------------------------------------------------------------------------

static bool finite_or_zero(f32* v) {
  // The helpers here and the sanitizers built on them return true when they had to change
  // something. NaN and both infinities become 0.
  if (isfinite(*v)) return false;
  *v = 0;
  return true;
}

static bool finite_or_zero3(v3* v) {
  // The three calls stand before the || on purpose: joined directly in the return, the first true
  // would skip the remaining components.
  bool a = finite_or_zero(&v->x), b = finite_or_zero(&v->y), c = finite_or_zero(&v->z);
  return a || b || c;
}

// A fixed text: ends at its first zero, and the last byte is one when none came.
static bool terminate_text(char* text, u32 capacity) {
  // Text that already has a zero is left alone, including the bytes behind it. Otherwise the last
  // character is given up for the terminator, so capacity must be at least 1.
  if (memchr(text, 0, capacity)) return false;
  text[capacity - 1] = 0;
  return true;
}

// A counted text: the length within the array and before the first zero.
static bool clamp_text_length(u32* len, const char* text, u32 capacity) {
  // The length is bounded first so that the search stays inside the array. With capacity 64, a
  // length of 100 and a zero at byte 10, n goes from 64 to 10. The text itself isn't written, so
  // it may fill the array without a terminator and must be read by its length.
  u32 n = *len < capacity ? *len : capacity;
  const char* zero = (const char*)memchr(text, 0, n);
  if (zero) n = (u32)(zero - text);
  bool changed = n != *len;
  *len = n;
  return changed;
}

// An excess value is lowered to max rather than rejected or reset to 0.
static bool clamp_u32(u32* v, u32 max) {
  if (*v <= max) return false;
  *v = max;
  return true;
}

// Scales v to length `to` when its squared length is above `limit`.
static bool clamp_length(v3* v, f32 limit, f32 to) {
  f32 sq = v3_len_sq(*v);
  // Written as a negation so that a NaN length also returns here without scaling. A zero vector
  // leaves here too, which keeps the division below away from zero.
  if (!(sq > limit)) return false;
  *v = v3_scale(*v, to / sqrtf(sq));
  return true;
}

bool tt_net_input_sanitize(void* component) {
  TtNetInput* in = (TtNetInput*)component;
  bool changed = false;
  // Each limit lies just above the square of the target length (400.008 against 20 * 20), so a
  // vector that was just scaled isn't scaled again over float rounding. A cursor_world of (30, 0,
  // 40) has squared length 2500 and becomes (6, 0, 8).
  changed |= clamp_length(&in->ray_origin, 400.008f, 20.0f);
  changed |= clamp_length(&in->ray_dir, 4.00008f, 2.0f);
  changed |= clamp_length(&in->cursor_world, 100.002f, 10.0f);
  struct Limit {
    u32* field;
    u32 max;
  };
  // Pointers into this component paired with the highest value allowed; a deal_count of 50 becomes
  // 13. A new input field isn't bounded until it gets a row here; mat_want has none and passes
  // through unchanged.
  const Limit limits[] = {
      {&in->lmb_held, 1},    {&in->board_keys, 1}, {&in->grab_press, 4},  {&in->grab_release, 4},
      {&in->rot_left, 8},    {&in->rot_right, 8},  {&in->flip, 4},        {&in->roll, 4},
      {&in->lock_toggle, 4}, {&in->ui_press, 4},   {&in->ui_action, 32},  {&in->deal_count, 13},
      {&in->seat_press, 4},  {&in->want_seat, 8},  {&in->perm_press, 4},  {&in->perm_packed, 64},
  };
  for (const Limit& l : limits) changed |= clamp_u32(l.field, l.max);
  return changed;
}

bool tt_net_sfx_rpc_sanitize(void* component) {
  TtNetSfxRpc* r = (TtNetSfxRpc*)component;
  // Taken before tt_net_sfx_sanitize, which receives the same struct and may rewrite these floats.
  // The result reports non-finite floats alone.
  bool changed = !isfinite(r->x) || !isfinite(r->y) || !isfinite(r->z) || !isfinite(r->volume) || !isfinite(r->pitch);
  tt_net_sfx_sanitize(r);
  return changed;
}

bool tt_net_ping_rpc_sanitize(void* component) { return finite_or_zero3(&((TtNetPingRpc*)component)->pos); }

bool tt_net_draw_rpc_sanitize(void* component) {
  TtNetDrawRpc* r = (TtNetDrawRpc*)component;
  bool changed = clamp_u32(&r->count, TT_NET_DRAW_POINTS);
  // Runs over the whole arrays and not just the first count points, so entries behind the count
  // are finite as well.
  for (u32 i = 0; i < TT_NET_DRAW_POINTS; ++i) {
    changed |= finite_or_zero(&r->pts_x[i]);
    changed |= finite_or_zero(&r->pts_z[i]);
  }
  return changed;
}

bool tt_net_inspect_rpc_sanitize(void* component) {
  TtNetInspectRpc* r = (TtNetInspectRpc*)component;
  // Position and scale arrive as raw float bits and can hold any pattern, hence the checks. The
  // rotation has none here, as the from-wire function builds it from masked integers.
  bool changed = finite_or_zero3(&r->pos);
  changed |= finite_or_zero(&r->scale);
  changed |= terminate_text(r->label_bytes, sizeof r->label_bytes);
  changed |= terminate_text(r->tags_bytes, sizeof r->tags_bytes);
  changed |= terminate_text(r->notes_bytes, sizeof r->notes_bytes);
  return changed;
}

bool tt_net_name_rpc_sanitize(void* component) {
  TtNetNameRpc* r = (TtNetNameRpc*)component;
  return terminate_text(r->name_bytes, sizeof r->name_bytes);
}

bool tt_net_chat_rpc_sanitize(void* component) {
  TtNetChatRpc* r = (TtNetChatRpc*)component;
  // The |= form, here and in the other sanitizers, runs every step whatever the earlier ones
  // returned; || would stop at the first change.
  bool changed = terminate_text(r->sender_bytes, sizeof r->sender_bytes);
  changed |= terminate_text(r->text_bytes, sizeof r->text_bytes);
  return changed;
}

bool tt_net_rules_rpc_sanitize(void* component) {
  TtNetRulesRpc* r = (TtNetRulesRpc*)component;
  // A counted text: what remains valid is text_bytes up to len, and a zero inside the counted part
  // shortens it.
  return clamp_text_length(&r->len, r->text_bytes, TT_NET_RULES_BYTES);
}

bool multiplayer_name_sanitize(void* component) {
  MultiplayerName* n = (MultiplayerName*)component;
  return clamp_text_length(&n->len, n->text, TT_NET_NAME_TEXT_BYTES);
}

// ---- descriptor tables --------------------------------------------------------------------------

namespace {

// Sized by the largest component: the chunk's 145 words. A longer one would make words_of write
// outside the arrays, which a constexpr table turns into a compile error.
constexpr u32 MAX_WORDS = sizeof(TtMatChunk) / 4;

// The word-to-field and word-class tables of one component, from its fields' word counts in order
// (a negative count marks raw float words).
struct WordTable {
  // Indexed by word: the number of the field a word belongs to, its class, and 1 for a running
  // counter. Entries from `words` on stay 0.
  u8 field[MAX_WORDS];
  u8 kind[MAX_WORDS];
  u8 counter[MAX_WORDS];
  u32 words;
  u32 fields;
};

constexpr WordTable words_of(std::initializer_list<i32> sizes) {
  WordTable t{};
  for (i32 s : sizes) {
    // The sign only selects the class; the size is the absolute value. {1, -3} gives 4 words and 2
    // fields: word 0 is an integer of field 0, words 1 to 3 are raw floats of field 1.
    u32 n = (u32)(s < 0 ? -s : s);
    for (u32 k = 0; k < n; ++k) {
      t.field[t.words] = (u8)t.fields;
      t.kind[t.words] = s < 0 ? NET_WORD_RAW : NET_WORD_INTEGER;
      ++t.words;
    }
    ++t.fields;
  }
  return t;
}

// Layout identity: FNV-1a 64 over the size, the word count and the field and class of every word.
constexpr u64 layout_hash(const WordTable& t, u32 size, const char* codec) {
  u64 h = 0xcbf29ce484222325ull;
  auto mix = [&h](u32 v) {
    // Feeds each value lowest byte first by shifting, so the hash doesn't depend on the byte order
    // of the machine.
    for (u32 i = 0; i < 4; ++i) h = (h ^ ((v >> (8 * i)) & 0xFF)) * 0x100000001b3ull;
  };
  mix(size);
  mix(t.words);
  // Field number and class share one value, the class in the low byte. The counter marks and the
  // owner-only mask aren't mixed in, so changing those leaves the hash as it was.
  for (u32 k = 0; k < t.words; ++k) mix((u32)t.field[k] << 8 | t.kind[k]);
  for (const char* p = codec; *p; ++p) mix((u8)*p);
  return h;
}

// Decides which marker a descriptor gets: INPUT and RPC each set their own, and GHOST leaves both
// 0.
enum Kind : u32 { GHOST, INPUT, RPC };

// A null delta or add_scaled is replaced by the matching no-op in make_desc, whereas a null
// sanitize stays null in the descriptor.
struct Codecs {
  NetToWireFn to_wire;
  NetFromWireFn from_wire;
  NetLerpFn lerp;
  NetDeltaFn delta;
  NetAddScaledFn add_scaled;
  NetSanitizeFn sanitize;
};

// `codec` names the wire form (quantisation, rotation bits), so that a change of it changes the hash.
constexpr NetComponentDesc make_desc(const char* name, u32 size, const WordTable& t, Kind kind, const Codecs& c,
                                     const char* codec, u32 owner_only = 0) {
  NetComponentDesc d{};
  d.name = name;
  // Derived from the name string, so renaming a component here changes its type hash even when the
  // layout is the same.
  d.type_hash = reflect_hash64(name);
  d.size = size;
  d.align = 4;
  d.words = t.words;
  d.fields = t.fields;
  // The descriptor keeps pointers into t and doesn't copy it, so the table must outlive the
  // descriptor. The tables below have static storage; a temporary passed here would leave these
  // pointers dangling.
  d.word_fields = t.field;
  d.word_kinds = t.kind;
  // One bit per field, counted by field number and not by word.
  d.owner_only_fields = owner_only;
  d.to_wire = c.to_wire;
  d.from_wire = c.from_wire;
  d.lerp = c.lerp;
  d.input_marker = kind == INPUT ? NET_INPUT : 0;
  d.rpc_marker = kind == RPC ? NET_RPC : 0;
  d.input_counter_words = kind == INPUT ? t.counter : nullptr;
  d.input_gather = kind == INPUT ? tt_net_input_gather : nullptr;
  d.delta = c.delta ? c.delta : tt_net_noop_delta;
  d.add_scaled = c.add_scaled ? c.add_scaled : tt_net_noop_add_scaled;
  d.second_hash = layout_hash(t, size, codec);
  d.sanitize = c.sanitize;
  return d;
}

// A copy codec's from wire is its to wire with the roles of the two buffers swapped.
template <NetToWireFn Wire>
void copy_from_wire(const NetEntityMap* map, const u32* words, void* component) {
  // Holds only for wire functions that copy plainly; one that quantises would quantise again
  // instead of decoding.
  Wire(map, words, (u32*)component);
}

constexpr WordTable TABLE_STATE = words_of({1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 16, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                            1, 1, 1, 1, 1, 1, 1, 1});
// No negative counts in the quantised components: their vectors travel as integer levels, so their
// words are of the integer class although the members are floats.
constexpr WordTable ZONE = words_of({1, 1, 3, 3});
// The 19 single words are the copied ones; 3, 4 and 1 are position, packed rotation and scale.
constexpr WordTable PIECE = words_of({1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 3, 4, 1});
constexpr WordTable CARD_PRIVATE = words_of({1, 1, 1, 1});
constexpr WordTable CURSOR = words_of({3, 1, 1, 1, 1, 8});
constexpr WordTable NAME = words_of({1, 16, 1});
// Built in a lambda because the counter marks have to be added to the finished table, and the
// constant can't be changed afterwards.
constexpr WordTable INPUT_WORDS = [] {
  WordTable t = words_of({3, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1});
  // grab_press .. ui_press, seat_press and perm_press are running counters.
  for (u32 w : {12u, 13u, 14u, 15u, 16u, 17u, 18u, 19u, 22u, 24u}) t.counter[w] = 1;
  return t;
}();
constexpr WordTable MAT_CHUNK = words_of({1, 16, 128});
constexpr WordTable VOICE = words_of({1, 1});
// The copy codecs send floats as their bits, so these fields carry the negative counts that mark
// raw words.
constexpr WordTable SFX = words_of({1, -3, -1, -1});
constexpr WordTable DRAW = words_of({1, 1, 1, 1, 1, 1, -32, -32});
constexpr WordTable PING = words_of({1, -3});
constexpr WordTable NAME_RPC = words_of({8});
constexpr WordTable CHAT = words_of({1, 8, 32});
constexpr WordTable RULES = words_of({1, 128});
// Mixes both forms: position and scale are raw, while the rotation's 4 words are the packed
// integers of tt_net_rot_to_wire.
constexpr WordTable INSPECT = words_of({1, 1, -3, 4, -1, 1, 1, 1, 8, 16, 32});
constexpr WordTable TABLE_CUSTOM = words_of({1, 1, 1, 1, 1, 1});

// The counts above are typed by hand, and these checks catch a missing or surplus entry at compile
// time. They compare totals, so two swapped fields of different size would pass; the order must be
// checked against the codec.
static_assert(TABLE_STATE.words == 45 && TABLE_STATE.fields == 30, "TtNetTableState words");
static_assert(PIECE.words == 27 && PIECE.words == PIECE_WIRE_WORDS && PIECE.fields == 22, "TtNetPiece words");
static_assert(CURSOR.words == 15 && CURSOR.fields == 6, "TtNetCursor words");
static_assert(INPUT_WORDS.words == 26 && INPUT_WORDS.fields == 20, "TtNetInput words");
static_assert(MAT_CHUNK.words == 145 && INSPECT.words == 69 && INSPECT.fields == 11, "RPC words");
static_assert(DRAW.words == 70 && CHAT.words == 41 && RULES.words == 129, "RPC words");

}  // namespace

// Without a delta pair the no-ops are used, so a corrected table state takes effect at once and
// isn't smoothed.
const NetComponentDesc tt_net_table_state_desc =
    make_desc("TtNetTableState", sizeof(TtNetTableState), TABLE_STATE, GHOST,
              {tt_net_table_state_wire, copy_from_wire<tt_net_table_state_wire>, tt_net_table_state_lerp, nullptr,
               nullptr, nullptr},
              "copy");
const NetComponentDesc tt_net_zone_desc =
    make_desc("TtNetZone", sizeof(TtNetZone), ZONE, GHOST,
              {tt_net_zone_to_wire, tt_net_zone_from_wire, tt_net_zone_lerp, tt_net_zone_delta,
               tt_net_zone_add_scaled, nullptr},
              "q1000");
// The codec text has to be edited along with TT_NET_PIECE_ROT_BITS or the scale of the quantising.
// The word table looks the same for any bit count, so the text alone makes the layout hash differ.
const NetComponentDesc tt_net_piece_desc =
    make_desc("TtNetPiece", sizeof(TtNetPiece), PIECE, GHOST,
              {tt_net_piece_to_wire, tt_net_piece_from_wire, tt_net_piece_lerp, tt_net_piece_delta,
               tt_net_piece_add_scaled, nullptr},
              "q1000 rot12");
// 0xF sets the bits of fields 0 to 3, which is all four fields of CARD_PRIVATE.
const NetComponentDesc tt_net_card_private_desc =
    make_desc("TtNetCardPrivate", sizeof(TtNetCardPrivate), CARD_PRIVATE, GHOST,
              {tt_net_card_private_wire, copy_from_wire<tt_net_card_private_wire>, tt_net_card_private_lerp,
               nullptr, nullptr, nullptr},
              "copy", 0xF);
const NetComponentDesc tt_net_cursor_desc =
    make_desc("TtNetCursor", sizeof(TtNetCursor), CURSOR, GHOST,
              {tt_net_cursor_to_wire, tt_net_cursor_from_wire, tt_net_cursor_lerp, tt_net_cursor_delta,
               tt_net_cursor_add_scaled, nullptr},
              "q1000");
const NetComponentDesc multiplayer_name_desc =
    make_desc("MultiplayerName", sizeof(MultiplayerName), NAME, GHOST,
              {multiplayer_name_wire, copy_from_wire<multiplayer_name_wire>, multiplayer_name_lerp, nullptr,
               nullptr, multiplayer_name_sanitize},
              "copy");
// The one descriptor of kind INPUT, and so the one with counter words and a gather function.
const NetComponentDesc tt_net_input_desc =
    make_desc("TtNetInput", sizeof(TtNetInput), INPUT_WORDS, INPUT,
              {tt_net_input_to_wire, tt_net_input_from_wire, tt_net_input_lerp, nullptr, nullptr,
               tt_net_input_sanitize},
              "q1000");
const NetComponentDesc tt_mat_chunk_desc =
    make_desc("TtMatChunk", sizeof(TtMatChunk), MAT_CHUNK, RPC,
              {tt_mat_chunk_to_wire, tt_mat_chunk_from_wire, tt_mat_chunk_lerp, nullptr, nullptr, nullptr}, "copy");
const NetComponentDesc tt_net_chat_rpc_desc =
    make_desc("TtNetChatRpc", sizeof(TtNetChatRpc), CHAT, RPC,
              {tt_net_chat_rpc_wire, copy_from_wire<tt_net_chat_rpc_wire>, tt_net_chat_rpc_lerp, nullptr, nullptr,
               tt_net_chat_rpc_sanitize},
              "copy");
const NetComponentDesc tt_net_draw_rpc_desc =
    make_desc("TtNetDrawRpc", sizeof(TtNetDrawRpc), DRAW, RPC,
              {tt_net_draw_rpc_wire, copy_from_wire<tt_net_draw_rpc_wire>, tt_net_draw_rpc_lerp, nullptr, nullptr,
               tt_net_draw_rpc_sanitize},
              "copy");
// Its rotation uses another bit count than the piece's, hence its own codec text; position and
// scale aren't quantised.
const NetComponentDesc tt_net_inspect_rpc_desc =
    make_desc("TtNetInspectRpc", sizeof(TtNetInspectRpc), INSPECT, RPC,
              {tt_net_inspect_rpc_to_wire, tt_net_inspect_rpc_from_wire, tt_net_inspect_rpc_lerp, nullptr, nullptr,
               tt_net_inspect_rpc_sanitize},
              "rot10");
const NetComponentDesc tt_net_name_rpc_desc =
    make_desc("TtNetNameRpc", sizeof(TtNetNameRpc), NAME_RPC, RPC,
              {tt_net_name_rpc_wire, copy_from_wire<tt_net_name_rpc_wire>, tt_net_name_rpc_lerp, nullptr, nullptr,
               tt_net_name_rpc_sanitize},
              "copy");
const NetComponentDesc tt_net_ping_rpc_desc =
    make_desc("TtNetPingRpc", sizeof(TtNetPingRpc), PING, RPC,
              {tt_net_ping_rpc_wire, copy_from_wire<tt_net_ping_rpc_wire>, tt_net_ping_rpc_lerp, nullptr, nullptr,
               tt_net_ping_rpc_sanitize},
              "copy");
const NetComponentDesc tt_net_rules_rpc_desc =
    make_desc("TtNetRulesRpc", sizeof(TtNetRulesRpc), RULES, RPC,
              {tt_net_rules_rpc_wire, copy_from_wire<tt_net_rules_rpc_wire>, tt_net_rules_rpc_lerp, nullptr, nullptr,
               tt_net_rules_rpc_sanitize},
              "copy");
const NetComponentDesc tt_net_sfx_rpc_desc =
    make_desc("TtNetSfxRpc", sizeof(TtNetSfxRpc), SFX, RPC,
              {tt_net_sfx_rpc_wire, copy_from_wire<tt_net_sfx_rpc_wire>, tt_net_sfx_rpc_lerp, nullptr, nullptr,
               tt_net_sfx_rpc_sanitize},
              "copy");
const NetComponentDesc tt_net_table_custom_rpc_desc =
    make_desc("TtNetTableCustomRpc", sizeof(TtNetTableCustomRpc), TABLE_CUSTOM, RPC,
              {tt_net_table_custom_rpc_wire, copy_from_wire<tt_net_table_custom_rpc_wire>,
               tt_net_table_custom_rpc_lerp, nullptr, nullptr, nullptr},
              "copy");
// Uses the fixed 8-byte codec, so TtNetVoiceRpc must stay two words long; a third member would be
// missing from the copy.
const NetComponentDesc tt_net_voice_rpc_desc =
    make_desc("TtNetVoiceRpc", sizeof(TtNetVoiceRpc), VOICE, RPC,
              {tt_net_copy8_wire, copy_from_wire<tt_net_copy8_wire>, tt_net_keep8_lerp, nullptr, nullptr, nullptr},
              "copy");

namespace {
constexpr NetGhostType ghost_type(const char* name, std::initializer_list<const NetComponentDesc*> components,
                                  u32 optional, const NetComponentDesc* input) {
  NetGhostType t{};
  t.name = name;
  // The position in the list is the component's index in the ghost type, and the bits of
  // `optional` count by it.
  for (const NetComponentDesc* c : components) t.components[t.component_count++] = c;
  t.optional_components = optional;
  t.input = input;
  return t;
}
}  // namespace

const NetGhostType tt_net_cursor_ghost =
    ghost_type("TtNetCursorGhost", {&tt_net_cursor_desc, &multiplayer_name_desc}, 0, &tt_net_input_desc);
// 1u << 1 marks the second component, the private card data, as optional. Reordering the list
// would need the bit moved with it.
const NetGhostType tt_net_piece_ghost =
    ghost_type("TtNetPieceGhost", {&tt_net_piece_desc, &tt_net_card_private_desc}, 1u << 1, nullptr);
const NetGhostType tt_net_table_ghost = ghost_type("TtNetTableGhost", {&tt_net_table_state_desc}, 0, nullptr);
const NetGhostType tt_net_zone_ghost = ghost_type("TtNetZoneGhost", {&tt_net_zone_desc}, 0, nullptr);

// The array length comes from the count constant: too many entries fail to compile, but too few
// would leave null pointers at the end. The constant and the list have to change together, here
// and in the RPC list.
static const NetGhostType* const tt_net_ghost_list[TT_NET_GHOST_TYPE_COUNT] = {
    &tt_net_cursor_ghost, &tt_net_piece_ghost, &tt_net_table_ghost, &tt_net_zone_ghost};
static const NetComponentDesc* const tt_net_rpc_list[TT_NET_RPC_TYPE_COUNT] = {
    &tt_mat_chunk_desc,     &tt_net_chat_rpc_desc,  &tt_net_draw_rpc_desc, &tt_net_inspect_rpc_desc,
    &tt_net_name_rpc_desc,  &tt_net_ping_rpc_desc,  &tt_net_rules_rpc_desc, &tt_net_sfx_rpc_desc,
    &tt_net_table_custom_rpc_desc, &tt_net_voice_rpc_desc};

// Ties both lists and their lengths together as pointers, so a component or ghost type defined
// above is reachable through the registry only once it is entered in a list or in a listed ghost
// type.
const NetRegistry tt_net_registry = {tt_net_ghost_list, TT_NET_GHOST_TYPE_COUNT, tt_net_rpc_list,
                                     TT_NET_RPC_TYPE_COUNT};
