// The gizmo flush's shape work: expansion, frustum culling, classification, far-to-near sorting,
// instance slots and the wire forms' edges.
#include "engine/gizmos/gizmos_boxes.h"

#include "engine/rendering/renderer_camera.h"
#include "lib/math/math_base.h"
#include "os/core/os_log.h"

#include <math.h>
#include <string.h>

namespace {

enum Category : u32 {
  CAT_SCENE_SOLID,
  CAT_SCENE_WIRE,
  CAT_TRANSPARENT,
  CAT_OVERLAY_OPAQUE,
  CAT_OVERLAY_BLENDED,
  CAT_OVERLAY_WIRE,
};

// The world bounds of local bounds under a row matrix, as centre and half extents.
void world_bounds(const f32 m[16], const f32 lo[3], const f32 hi[3], f32 centre[3], f32 half[3]) {
  f32 c[3], h[3];
  for (u32 i = 0; i < 3; ++i) c[i] = 0.5f * (lo[i] + hi[i]), h[i] = 0.5f * (hi[i] - lo[i]);
  for (u32 j = 0; j < 3; ++j) {
    centre[j] = m[12 + j] + c[0] * m[j] + c[1] * m[4 + j] + c[2] * m[8 + j];
    half[j] = h[0] * fabsf(m[j]) + h[1] * fabsf(m[4 + j]) + h[2] * fabsf(m[8 + j]);
  }
}

// Outside when the box corner furthest along a plane's normal is behind it.
bool outside(const Frustum* f, const f32 c[3], const f32 h[3]) {
  bool out = false;
  for (u32 p = 0; p < 6; ++p) {
    const v4 pl = f->planes[p];
    // The furthest corner along the normal: the centre plus |n| . half extents.
    const f32 d = pl.x * c[0] + pl.y * c[1] + pl.z * c[2] + fabsf(pl.x) * h[0] + fabsf(pl.y) * h[1] + fabsf(pl.z) * h[2];
    out |= d < -pl.w;
  }
  return out;
}

u32 category_of(const GizmoDraw* d) {
  if (d->layer) {
    if (d->wire) return CAT_SCENE_WIRE;
    return d->blended ? CAT_TRANSPARENT : CAT_SCENE_SOLID;
  }
  if (d->wire) return CAT_OVERLAY_WIRE;
  return !d->blended && d->kind <= GIZMO_KIND_CONE ? CAT_OVERLAY_OPAQUE : CAT_OVERLAY_BLENDED;
}

u32* take_u32(Arena* a, u32 n) { return (u32*)arena_alloc(a, (u64)(n ? n : 1) * 4, 16, 0); }

}  // namespace

void gizmos_box_matrix(const GizmoShape* box, const f32 cube_min[3], const f32 cube_max[3], f32 out[16]) {
  quat q = quat_normalize(quat{box->rotation[0], box->rotation[1], box->rotation[2], box->rotation[3]});
  if (quat_is_zero(q)) q = quat_identity();
  const v3 axes[3] = {quat_rotate(q, v3{1, 0, 0}), quat_rotate(q, v3{0, 1, 0}), quat_rotate(q, v3{0, 0, 1})};
  for (u32 i = 0; i < 3; ++i) {
    const f32 extent = cube_max[i] - cube_min[i];
    const f32 s = extent > 0 ? 2.0f * box->half_size[i] / extent : 0.0f;
    out[4 * i + 0] = axes[i].x * s, out[4 * i + 1] = axes[i].y * s, out[4 * i + 2] = axes[i].z * s, out[4 * i + 3] = 0;
  }
  out[12] = box->position[0], out[13] = box->position[1], out[14] = box->position[2], out[15] = 1;
}

// Each item as one 64-bit value, the key's bits inverted above the position (squared distances
// are not negative, so their bits order as the numbers): ascending values are far to near with
// equal keys in their given order. Then a bottom-up merge sort of the values.
void gizmos_sort_far_to_near(u32* items, u32 count, const GizmoDraw* draws, u64* scratch) {
  u64 *from = scratch, *to = scratch + count;
  for (u32 i = 0; i < count; ++i) {
    u32 bits;
    memcpy(&bits, &draws[items[i]].sort_key, 4);
    from[i] = (u64)~bits << 32 | i;
  }
  for (u32 width = 1; width < count; width *= 2) {
    for (u32 lo = 0; lo < count; lo += 2 * width) {
      const u32 mid = lo + width < count ? lo + width : count, hi = lo + 2 * width < count ? lo + 2 * width : count;
      u32 i = lo, j = mid, k = lo;
      while (i < mid && j < hi) to[k++] = from[j] < from[i] ? from[j++] : from[i++];
      while (i < mid) to[k++] = from[i++];
      while (j < hi) to[k++] = from[j++];
    }
    u64* t = from;
    from = to, to = t;
  }
  // The positions back into items (the old items kept in the upper half of `to`'s values).
  for (u32 i = 0; i < count; ++i) to[i] = items[(u32)from[i]];
  for (u32 i = 0; i < count; ++i) items[i] = (u32)to[i];
}

void gizmos_frame_draws(const GizmoList<GizmoShape>* lists, u32 list_count, const GizmoKindInfo kinds[GIZMO_KIND_COUNT],
                        const Frustum* frustum, const f32 camera_pos[3], Arena* arena, GizmoFrameDraws* out) {
  memset(out, 0, sizeof(*out));
  u32 total = 0;
  for (u32 l = 0; l < list_count; ++l) total += lists[l].count;
  out->draws = (GizmoDraw*)arena_alloc(arena, (u64)(total ? total : 1) * sizeof(GizmoDraw), 16, 0);
  u32* cat = take_u32(arena, total);
  u32 visible_asked = 0;
  // Expand and cull.
  for (u32 l = 0; l < list_count; ++l)
    for (u32 i = 0; i < lists[l].count; ++i) {
      const GizmoShape* s = &lists[l].items[i];
      GizmoDraw* d = &out->draws[out->draw_count];
      d->params[0] = d->params[1] = 0;
      d->slot = 0;
      d->kind = GIZMO_KIND_CUBE;
      gizmos_box_matrix(s, kinds[GIZMO_KIND_CUBE].solid_min, kinds[GIZMO_KIND_CUBE].solid_max, d->world);
      memcpy(d->color, s->color, 16);
      d->wire = s->wire != 0;
      d->blended = !d->wire && s->color[3] < 0.99f;
      d->layer = s->layer;
      const GizmoKindInfo* k = &kinds[d->kind];
      f32 c[3], h[3];
      world_bounds(d->world, d->wire ? k->wire_min : k->solid_min, d->wire ? k->wire_max : k->solid_max, c, h);
      const f32 dx = c[0] - camera_pos[0], dy = c[1] - camera_pos[1], dz = c[2] - camera_pos[2];
      d->sort_key = dx * dx + dy * dy + dz * dz;
      if (frustum && outside(frustum, c, h)) d->kind = GIZMO_KIND_CULLED;
      if (d->kind != GIZMO_KIND_CULLED && ++visible_asked > GIZMO_MAX_DRAWS) d->kind = GIZMO_KIND_CULLED;
      cat[out->draw_count++] = category_of(d);
    }
  out->visible = visible_asked < GIZMO_MAX_DRAWS ? visible_asked : GIZMO_MAX_DRAWS;
  out->dropped_draws = visible_asked - out->visible;
  if (out->dropped_draws)
    LOG_WARN("rendering", "gizmo draw overflow: % visible this frame, % kept (GIZMO_MAX_DRAWS)", visible_asked,
             out->visible);
  // Lists of each category in queuing order; the scene buckets by kind.
  out->transparent = take_u32(arena, out->visible);
  out->overlay_opaque = take_u32(arena, out->visible);
  out->overlay_blended = take_u32(arena, out->visible);
  out->overlay_wire = take_u32(arena, out->visible);
  out->slot_draw = take_u32(arena, out->visible);
  // The scene buckets by counting: sizes, first slots, then the draws in queuing order.
  for (u32 i = 0; i < out->draw_count; ++i) {
    const GizmoDraw* d = &out->draws[i];
    if (d->kind == GIZMO_KIND_CULLED) continue;
    switch (cat[i]) {
      case CAT_SCENE_SOLID: out->bucket_count[0][d->kind]++; break;
      case CAT_SCENE_WIRE: out->bucket_count[1][d->kind]++; break;
      case CAT_TRANSPARENT: out->transparent[out->transparent_count++] = i; break;
      case CAT_OVERLAY_OPAQUE: out->overlay_opaque[out->overlay_opaque_count++] = i; break;
      case CAT_OVERLAY_BLENDED: out->overlay_blended[out->overlay_blended_count++] = i; break;
      case CAT_OVERLAY_WIRE: out->overlay_wire[out->overlay_wire_count++] = i; break;
      default: break;
    }
  }
  u32 slot = 0, next[2][GIZMO_KIND_COUNT];
  for (u32 b = 0; b < 2; ++b)
    for (u32 k = 0; k < GIZMO_KIND_COUNT; ++k) {
      out->bucket_first[b][k] = next[b][k] = slot;
      slot += out->bucket_count[b][k];
    }
  for (u32 i = 0; i < out->draw_count; ++i) {
    GizmoDraw* d = &out->draws[i];
    if (d->kind == GIZMO_KIND_CULLED || (cat[i] != CAT_SCENE_SOLID && cat[i] != CAT_SCENE_WIRE)) continue;
    d->slot = next[cat[i] == CAT_SCENE_WIRE][d->kind]++;
    out->slot_draw[d->slot] = i;
  }
  u64* scratch = (u64*)arena_alloc(arena, (u64)(out->visible ? out->visible : 1) * 16, 16, 0);
  gizmos_sort_far_to_near(out->transparent, out->transparent_count, out->draws, scratch);
  gizmos_sort_far_to_near(out->overlay_opaque, out->overlay_opaque_count, out->draws, scratch);
  gizmos_sort_far_to_near(out->overlay_blended, out->overlay_blended_count, out->draws, scratch);
  // The listed draws take the slots after the buckets, in their drawing order.
  u32* const lists_in_order[4] = {out->transparent, out->overlay_opaque, out->overlay_blended, out->overlay_wire};
  const u32 counts[4] = {out->transparent_count, out->overlay_opaque_count, out->overlay_blended_count,
                         out->overlay_wire_count};
  for (u32 l = 0; l < 4; ++l)
    for (u32 i = 0; i < counts[l]; ++i) {
      out->draws[lists_in_order[l][i]].slot = slot;
      out->slot_draw[slot++] = lists_in_order[l][i];
    }
  // Wire edges: the scene buckets' draws first, then the overlay wire list.
  u64 edges = 0;
  for (u32 s = 0; s < slot; ++s) {
    const GizmoDraw* d = &out->draws[out->slot_draw[s]];
    if (d->wire) edges += kinds[d->kind].wire_segments;
  }
  const u32 kept = edges > GIZMO_MAX_WIRE_SEGMENTS ? GIZMO_MAX_WIRE_SEGMENTS : (u32)edges;
  out->dropped_wire = (u32)(edges - kept);
  if (out->dropped_wire) LOG_WARN("rendering", "gizmo wire segment overflow: % > %, clipping", edges, GIZMO_MAX_WIRE_SEGMENTS);
  out->wire = (GizmoWireSegment*)arena_alloc(arena, (u64)(kept ? kept : 1) * sizeof(GizmoWireSegment), 16, 0);
  u32 n = 0;
  for (u32 s = 0; s < slot && n < kept; ++s) {
    const GizmoDraw* d = &out->draws[out->slot_draw[s]];
    if (!d->wire) continue;
    const GizmoKindInfo* k = &kinds[d->kind];
    for (u32 e = 0; e < k->wire_segments && n < kept; ++e) {
      out->wire[n++] = GizmoWireSegment{s, k->wire_pairs[2 * e], k->wire_pairs[2 * e + 1]};
      if (d->layer) out->scene_wire_edges++;
      else out->overlay_wire_edges++;
    }
  }
}
