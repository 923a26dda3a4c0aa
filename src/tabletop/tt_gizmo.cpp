// The transform gizmo: its size, the handles of each mode and how a pointer ray picks them, the
// drags with Shift snapping, the drawing, and the gizmo bar's hint.
#include "tabletop/tt_inspector.h"

#include "tabletop/tabletop.h"

#include "engine/input/input_snapshot.h"
#include "engine/rendering/renderer_camera.h"
#include "lib/base/base_format.h"

#include <math.h>
#include <string.h>

namespace {

// Lets the pointer move, turn and scale the selected piece by handles drawn over it. Each frame
// tt_gizmo_step turns the pointer into a ray and then picks a handle, starts a drag, carries it on
// or commits it, keeping the result in TtInspectorState, which tt_gizmo_draw reads. A drag stores
// the pose, scale and grab point of its start and works out each new pose from these, so errors do
// not add up and a cancel can go back. Handle sizes are fractions of tt_gizmo_size, and the
// drawing and the picking must keep matching fractions.
u64 comp(EcsWorld* w, u32 size, u32 align, const char* name) { return ecs_component_register(w, size, align, name); }
#define COMP(w, T) comp(w, sizeof(T), alignof(T), #T)

// Indexed by handle minus one, like kAxisColors: the pickers return a + 1, which leaves 0 free for
// no handle.
const v3 kAxes[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
const v4 kAxisColors[3] = {{0.96f, 0.30f, 0.28f, 1}, {0.28f, 0.90f, 0.46f, 1}, {0.30f, 0.62f, 0.98f, 1}};
const v4 kActive = {1.0f, 0.92f, 0.28f, 1};

// The rotate gizmo's rings: 40 segments each, their points at the angles the gizmo system's circles
// use, the cosines and sines taken once for the run (120 sincosf a frame were most of the gizmo's
// drawing).
const u32 kRingSegments = 40;
struct UnitRing {
  f32 cos[kRingSegments], sin[kRingSegments];
};

UnitRing make_unit_ring() {
  const f32 pi = 3.1415927f;
  UnitRing r;
  for (u32 i = 0; i < kRingSegments; ++i) {
    // Steps of 9 degrees: i = 10 gives 10 * 2 / 40 * pi, a quarter turn. The last point is at 351
    // degrees, since one at 360 would repeat the first.
    f32 t = (f32)i * 2.0f / (f32)kRingSegments * pi;
    r.cos[i] = cosf(t);
    r.sin[i] = sinf(t);
  }
  return r;
}

// One ring as gizmos_circle draws it: radius r in the XY plane of `plane` around `center`.
void ring(GizmoSystem* gizmos, v3 center, quat plane, f32 r, v4 color, f32 width) {
  // Built on the first call and shared by the later ones; radius, plane and center are applied per
  // ring.
  static const UnitRing unit = make_unit_ring();
  const quat q = quat_normalize(plane);
  v3 pts[kRingSegments];
  for (u32 i = 0; i < kRingSegments; ++i) {
    v3 p = quat_rotate(q, v3{r * unit.cos[i], r * unit.sin[i], 0});
    pts[i] = v3{center.x + p.x, center.y + p.y, center.z + p.z};
  }
  gizmos_polyline(gizmos, pts, kRingSegments, 1, color, width, GIZMO_LAYER_OVERLAY);
}

f32 clampf(f32 v, f32 lo, f32 hi) { return v < lo ? lo : (v > hi ? hi : v); }
// The whole number nearest to x, halves away from zero.
f32 nearest(f32 x) { return roundf(x); }
f32 v3_length(v3 v) { return sqrtf(v3_dot(v, v)); }

// Where the ray meets the plane through `point` with normal `axis`; false when the ray runs
// (nearly) along the plane or meets it behind its origin.
bool ray_plane(v3 origin, v3 dir, v3 point, v3 axis, v3* hit) {
  f32 denom = v3_dot(dir, axis);
  // Guards the division below against a ray that has almost no part along the normal.
  if (fabsf(denom) < 1e-5f) return false;
  f32 t = v3_dot(v3_sub(point, origin), axis) / denom;
  if (t < 0) return false;
  *hit = v3_add(origin, v3_scale(dir, t));
  return true;
}

// Returns the axis handle (1 to 3) whose line passes closest to the ray, or 0 when none is near
// enough.
u32 pick_axes(f32 g, v3 origin, v3 dir, v3 pivot) {
  u32 best = 0;
  // Squared distances are compared, so this is (0.14 * g) squared: with g = 0.2 the ray must pass
  // within 0.028 of the axis.
  f32 limit = 0.0196f * g * g;
  for (u32 a = 0; a < 3; ++a) {
    f32 t = 0;
    f32 d2 = tt_ray_line_closest(origin, dir, pivot, kAxes[a], &t);
    // The axes have unit length, so t is a world distance from the pivot. The lower bound keeps
    // out the spot where the three axes meet, and the upper one reaches a little past the tip.
    if (t >= 0.08f * g && t <= 1.15f * g && d2 < limit) {
      best = a + 1;
      // Narrowing the limit makes the nearest axis win; on an exact tie the earlier one stays.
      limit = d2;
    }
  }
  return best;
}

bool shift_down(const InputSnapshot* in) {
  return in && (in->keys[QX_KEY_LEFT_SHIFT].down || in->keys[QX_KEY_RIGHT_SHIFT].down);
}

void cube(GizmoSystem* gizmos, v3 c, f32 h, v4 color, f32 width) {
  // Bits 0, 1 and 2 of the corner's index choose the plus side in x, y and z.
  v3 corner[8];
  for (u32 i = 0; i < 8; ++i)
    corner[i] = v3{c.x + ((i & 1) ? h : -h), c.y + ((i & 2) ? h : -h), c.z + ((i & 4) ? h : -h)};
  // An edge joins two corners that differ in one bit. Starting from the corner where that bit is
  // clear draws each of the 12 edges once.
  for (u32 i = 0; i < 8; ++i)
    for (u32 bit = 1; bit < 8; bit <<= 1)
      if (!(i & bit)) gizmos_line(gizmos, corner[i], corner[i | bit], color, width, GIZMO_LAYER_OVERLAY);
}

void draw_axes(GizmoSystem* gizmos, v3 p, f32 g, u32 active) {
  for (u32 a = 0; a < 3; ++a)
    gizmos_line(gizmos, p, v3_add(p, v3_scale(kAxes[a], g)), active == a + 1 ? kActive : kAxisColors[a], 4.0f,
                GIZMO_LAYER_OVERLAY);
}

}  // namespace

// ---- geometry --------------------------------------------------------------------------------------

f32 tt_gizmo_size(v3 eye, v3 pivot) { return clampf(v3_length(v3_sub(eye, pivot)) * 0.135f, 0.09f, 0.32f); }

// Returns the squared distance between a ray and an endless line. The line's parameter comes back
// in multiples of line_dir, so it is a length when line_dir is a unit vector.
f32 tt_ray_line_closest(v3 ray_origin, v3 ray_dir, v3 line_point, v3 line_dir, f32* line_param) {
  f32 a = v3_dot(ray_dir, ray_dir), b = v3_dot(ray_dir, line_dir), c = v3_dot(line_dir, line_dir);
  v3 w = v3_sub(ray_origin, line_point);
  f32 e = v3_dot(line_dir, w), f = v3_dot(ray_dir, w);
  // Zero when the two directions are parallel. For a ray from (0, 1, 0) straight down and the X
  // axis, a = c = 1, b = e = 0 and f = -1, so den = 1, s = 1, t = 0 and the distance is 0.
  f32 den = a * c - b * b;
  f32 s, t;
  if (den > 1e-6f) {
    s = (b * e - c * f) / den;
    t = (a * e - b * f) / den;
  } else {
    // Parallel lines have no single closest pair, so the ray's origin is projected onto the line;
    // the test on c avoids dividing by a zero direction.
    s = 0;
    t = e / (c <= 1e-6f ? 1.0f : c);
  }
  // Points behind the ray's origin do not count; the distance is then measured from the origin
  // itself.
  if (s < 0) s = 0;
  if (line_param) *line_param = t;
  v3 d = v3_sub(v3_add(ray_origin, v3_scale(ray_dir, s)), v3_add(line_point, v3_scale(line_dir, t)));
  return v3_dot(d, d);
}

u32 tt_gizmo_pick(u32 mode, const Camera* camera, v3 ray_origin, v3 ray_dir, v3 pivot) {
  // The size follows the camera's distance, so the handles look about equally large on screen: 2
  // away gives 0.27. The clamp stops the growth beyond about 2.37 and the shrinking below about
  // 0.67.
  f32 g = tt_gizmo_size(camera->pos, pivot);
  switch (mode) {
    case TT_GIZMO_MOVE: {
      v3 hit;
      // The plane patch is tested before the axes and wins where they overlap. Its square runs
      // from 0.16 to 0.48 of g on the plus sides of x and z, slightly wider than the drawn 0.18 to
      // 0.46.
      if (ray_plane(ray_origin, ray_dir, pivot, v3{0, 1, 0}, &hit)) {
        f32 dx = hit.x - pivot.x, dz = hit.z - pivot.z;
        if (dx >= 0.16f * g && dx <= 0.48f * g && dz >= 0.16f * g && dz <= 0.48f * g) return TT_HANDLE_PLANE;
      }
      return pick_axes(g, ray_origin, ray_dir, pivot);
    }
    case TT_GIZMO_ROTATE: {
      // A ring is hit when the ray meets its plane close to the ring's radius. With g = 0.2 the
      // radius is 0.184 and hits from about 0.156 to 0.212 count; the shrinking tolerance then
      // picks the nearest ring.
      f32 radius = 0.92f * g, tolerance = 0.14f * g;
      u32 best = 0;
      for (u32 a = 0; a < 3; ++a) {
        v3 hit;
        // A ring seen edge-on gives no usable hit, but the other two are still tried.
        if (!ray_plane(ray_origin, ray_dir, pivot, kAxes[a], &hit)) continue;
        f32 d = fabsf(v3_length(v3_sub(hit, pivot)) - radius);
        if (d < tolerance) {
          best = a + 1;
          tolerance = d;
        }
      }
      return best;
    }
    case TT_GIZMO_SCALE: {
      f32 t = 0;
      f32 d2 = tt_ray_line_closest(ray_origin, ray_dir, pivot, v3{0, 1, 0}, &t);
      // The center handle is tested first because the axes start at 0.08 * g, inside its reach.
      // 0.0484 is 0.22 squared, so the zone is an upright cylinder around the pivot with radius
      // and half height 0.22 * g.
      if (d2 < 0.0484f * g * g && fabsf(t) < 0.22f * g) return TT_HANDLE_CENTER;
      return pick_axes(g, ray_origin, ray_dir, pivot);
    }
    default:
      return 0;
  }
}

// ---- drags ---------------------------------------------------------------------------------------

void tt_gizmo_cancel_drag(TtInspectorState* s, EcsWorld* world) {
  // With no drag, no selection or a dead entity nothing is restored, but the drag fields are still
  // cleared.
  if (s->drag_handle && s->selected && ecs_is_alive(world, s->selected)) {
    v3 position = s->drag_start_position;
    tt_piece_set_pose(world, s->selected, &position, s->drag_start_rotation);
    const TablePiece* p = (const TablePiece*)ecs_get(world, s->selected, tt_table_piece_id(world));
    // Written just on a difference, because tt_piece_set_scale also resizes the collider and wakes
    // the body.
    if (p && p->user_scale != s->drag_start_scale) tt_piece_set_scale(world, s->selected, s->drag_start_scale);
  }
  s->drag_handle = 0;
  s->drag_changed = 0;
}

// Records what drag_run measures against. The selected entity must have a WorldTransform and a
// TablePiece.
static void drag_start(TtInspectorState* s, EcsWorld* world, u32 handle, v3 origin, v3 dir, f32 pointer_x) {
  const WorldTransform* t = (const WorldTransform*)ecs_get(world, s->selected, COMP(world, WorldTransform));
  const TablePiece* p = (const TablePiece*)ecs_get(world, s->selected, tt_table_piece_id(world));
  v3 pivot = t->position;
  s->drag_handle = handle;
  s->drag_start_position = pivot;
  s->drag_start_rotation = t->rotation;
  // A user scale of zero or below counts as 1.
  s->drag_start_scale = p->user_scale > 0 ? p->user_scale : 1.0f;
  s->drag_angle_deg = 0;
  s->drag_start_pointer_x = pointer_x;
  s->drag_changed = 0;
  if (s->gizmo_mode == TT_GIZMO_MOVE && handle == TT_HANDLE_PLANE) {
    v3 hit;
    s->drag_anchor = ray_plane(origin, dir, pivot, v3{0, 1, 0}, &hit) ? hit : pivot;
  } else if ((s->gizmo_mode == TT_GIZMO_MOVE || s->gizmo_mode == TT_GIZMO_SCALE) && handle <= TT_HANDLE_Z) {
    // Where along the axis the pointer took hold. Moving by the difference to this keeps the piece
    // from jumping to the pointer at the start.
    tt_ray_line_closest(origin, dir, pivot, kAxes[handle - 1], &s->drag_start_axis_param);
  } else if (s->gizmo_mode == TT_GIZMO_ROTATE && handle <= TT_HANDLE_Z) {
    v3 hit;
    if (ray_plane(origin, dir, pivot, kAxes[handle - 1], &hit)) {
      v3 d = v3_sub(hit, pivot);
      f32 len = v3_length(d);
      // The unit direction from the pivot to the grabbed point is the zero angle of the turn.
      s->drag_anchor = len > 0 ? v3_scale(d, 1.0f / len) : v3{0, 0, 0};
    } else {
      s->drag_anchor = v3{1, 0, 0};
    }
  }
}

static void drag_run(TtInspectorState* s, EcsWorld* world, v3 origin, v3 dir, f32 pointer_x, bool shift) {
  v3 start = s->drag_start_position;
  u32 h = s->drag_handle;
  if (s->gizmo_mode == TT_GIZMO_MOVE) {
    // If the ray misses the ground plane, this stays the start and the piece goes back there for
    // the frame.
    v3 to = start;
    if (h == TT_HANDLE_PLANE) {
      v3 hit;
      if (ray_plane(origin, dir, start, v3{0, 1, 0}, &hit)) {
        f32 dx = hit.x - s->drag_anchor.x, dz = hit.z - s->drag_anchor.z;
        if (shift) {
          // Shift snaps the offset from the start, not the position: 0.13 * 20 = 2.6 rounds to 3
          // and gives 0.15.
          dx = nearest(dx * 20.0f) * 0.05f;
          dz = nearest(dz * 20.0f) * 0.05f;
        }
        to = v3{start.x + dx, start.y, start.z + dz};
      }
    } else if (h >= TT_HANDLE_X && h <= TT_HANDLE_Z) {
      f32 t = 0;
      tt_ray_line_closest(origin, dir, start, kAxes[h - 1], &t);
      f32 delta = t - s->drag_start_axis_param;
      if (shift) delta = nearest(delta * 20.0f) * 0.05f;
      to = v3_add(start, v3_scale(kAxes[h - 1], delta));
    }
    tt_piece_set_pose(world, s->selected, &to, s->drag_start_rotation);
    s->drag_changed = 1;
  } else if (s->gizmo_mode == TT_GIZMO_ROTATE && h >= TT_HANDLE_X && h <= TT_HANDLE_Z) {
    v3 axis = kAxes[h - 1], hit;
    // Without a hit the piece keeps the pose of the last frame.
    if (!ray_plane(origin, dir, start, axis, &hit)) return;
    v3 d = v3_sub(hit, start);
    f32 len = v3_length(d);
    // Next to the pivot the direction is too short to give a steady angle.
    if (len <= 1e-4f) return;
    v3 v = v3_scale(d, 1.0f / len);
    // The cross product along the axis gives the sine and the dot product the cosine, so the angle
    // is signed and runs from -180 to 180 degrees.
    f32 angle = atan2f(v3_dot(v3_cross(s->drag_anchor, v), axis), clampf(v3_dot(s->drag_anchor, v), -1.0f, 1.0f));
    if (shift) {
      // One step is pi / 12, or 15 degrees: 0.6 rad gives 2.29, which rounds to 2 and turns the
      // piece by 30 degrees.
      f32 k = nearest(angle * 12.0f / (f32)M_PI);
      angle = k * (f32)M_PI / 12.0f;
      s->drag_angle_deg = 15.0f * k;
    } else {
      s->drag_angle_deg = angle * 180.0f / (f32)M_PI;
    }
    // A quaternion holds the sine and cosine of half the angle.
    f32 half = angle * 0.5f, sn = sinf(half);
    quat q = {axis.x * sn, axis.y * sn, axis.z * sn, cosf(half)};
    v3 to = start;
    tt_piece_set_pose(world, s->selected, &to, quat_mul(q, s->drag_start_rotation));
    s->drag_changed = 1;
  } else if (s->gizmo_mode == TT_GIZMO_SCALE) {
    f32 amount = 0;
    if (h == TT_HANDLE_CENTER) {
      // The center handle follows the pointer sideways: 50 to the right adds 0.4 to the scale.
      amount = (pointer_x - s->drag_start_pointer_x) * 0.008f;
    } else if (h >= TT_HANDLE_X && h <= TT_HANDLE_Z) {
      f32 t = 0;
      tt_ray_line_closest(origin, dir, start, kAxes[h - 1], &t);
      // Pulling 0.1 along an axis adds 0.45. The scale is a single number, so each axis handle
      // resizes the whole piece.
      amount = (t - s->drag_start_axis_param) * 4.5f;
    }
    // Tighter than the 0.2 to 6 that tt_piece_set_scale allows, so these limits decide here.
    f32 scale = clampf(s->drag_start_scale + amount, 0.25f, 4.0f);
    // Shift rounds to tenths: 1.27 becomes 1.3, and the lower limit 0.25 becomes 0.3.
    if (shift) scale = clampf(nearest(scale * 10.0f) * 0.1f, 0.25f, 4.0f);
    tt_piece_set_scale(world, s->selected, scale);
    s->drag_changed = 1;
  }
}

void tt_gizmo_step(TtInspectorState* s, EcsWorld* world, const TtInspectorFrame* frame, bool over_ui) {
  const InputSnapshot* in = frame->input;
  // Missing input counts as a released button and so ends a drag.
  bool button_down = in && in->keys[QX_KEY_MOUSE_LEFT].down;
  if (s->drag_handle && !button_down) {
    // The whole drag is committed once, at the release. A press let go before drag_run has applied
    // anything commits nothing.
    if (s->drag_changed && ecs_is_alive(world, s->selected)) tt_inspector_commit(s, world, frame->history_pieces);
    s->drag_handle = 0;
    s->drag_changed = 0;
    return;
  }
  if (!frame->camera || !in) return;
  v3 origin = {0, 0, 0}, dir = {0, 0, 0};
  camera_screen_to_ray(frame->camera, in->pointer_x, in->pointer_y, frame->width, frame->height, &origin, &dir);
  // Handled before over_ui is looked at, so a drag goes on while the pointer crosses a panel.
  if (s->drag_handle) {
    drag_run(s, world, origin, dir, in->pointer_x, shift_down(in));
    return;
  }
  if (over_ui) return;
  const WorldTransform* t = (const WorldTransform*)ecs_get(world, s->selected, COMP(world, WorldTransform));
  s->hover_handle = tt_gizmo_pick(s->gizmo_mode, frame->camera, origin, dir, t->position);
  // Starts on the frame of the press, not while the button is held, so sliding onto a handle with
  // the button down does not grab it. The piece first changes on the next frame.
  if (s->hover_handle && in->keys[QX_KEY_MOUSE_LEFT].pressed)
    drag_start(s, world, s->hover_handle, origin, dir, in->pointer_x);
}

// ---- drawing ---------------------------------------------------------------------------------------

void tt_gizmo_draw(GizmoSystem* gizmos, EcsWorld* world, const Camera* camera) {
  TtInspectorState* s = tt_inspector_state(world);
  if (!gizmos || !camera || !s || s->gizmo_mode == TT_GIZMO_OFF || !s->selected || !ecs_is_alive(world, s->selected))
    return;
  const WorldTransform* t = (const WorldTransform*)ecs_get(world, s->selected, COMP(world, WorldTransform));
  if (!t) return;
  v3 p = t->position;
  f32 g = tt_gizmo_size(camera->pos, p);
  // The dragged handle stays lit even when the pointer has left it.
  u32 active = s->drag_handle ? s->drag_handle : s->hover_handle;
  const u32 L = GIZMO_LAYER_OVERLAY;
  if (s->gizmo_mode == TT_GIZMO_MOVE) {
    draw_axes(gizmos, p, g, active);
    // Runs twice, for -1 and 1: the two strokes of each arrowhead go from the tip back to 0.84 *
    // g, to either side.
    for (f32 sign = -1; sign <= 1; sign += 2) {
      gizmos_line(gizmos, v3{p.x + g, p.y, p.z}, v3{p.x + 0.84f * g, p.y + sign * 0.07f * g, p.z},
                  active == TT_HANDLE_X ? kActive : kAxisColors[0], 3.5f, L);
      gizmos_line(gizmos, v3{p.x, p.y + g, p.z}, v3{p.x + sign * 0.07f * g, p.y + 0.84f * g, p.z},
                  active == TT_HANDLE_Y ? kActive : kAxisColors[1], 3.5f, L);
      gizmos_line(gizmos, v3{p.x, p.y, p.z + g}, v3{p.x + sign * 0.07f * g, p.y, p.z + 0.84f * g},
                  active == TT_HANDLE_Z ? kActive : kAxisColors[2], 3.5f, L);
    }
    bool on = active == TT_HANDLE_PLANE;
    v4 edge = on ? kActive : v4{0.98f, 0.80f, 0.28f, 0.95f};
    v4 diag = v4{edge.x, edge.y, edge.z, 0.55f};
    f32 a = 0.18f * g, b = 0.46f * g;
    v3 c[4] = {{p.x + a, p.y, p.z + a}, {p.x + b, p.y, p.z + a}, {p.x + b, p.y, p.z + b}, {p.x + a, p.y, p.z + b}};
    for (u32 i = 0; i < 4; ++i) gizmos_line(gizmos, c[i], c[(i + 1) % 4], edge, 3.0f, L);
    gizmos_line(gizmos, c[0], c[2], diag, 2.0f, L);
  } else if (s->gizmo_mode == TT_GIZMO_ROTATE) {
    // ring() draws in the XY plane, whose normal is Z. A quarter turn about Y makes the normal X,
    // one about X makes it run along Y, and the identity leaves it at Z.
    const quat planes[3] = {{0, 0.70710677f, 0, 0.70710677f}, {0.70710677f, 0, 0, 0.70710677f}, {0, 0, 0, 1}};
    f32 r = 0.92f * g;
    for (u32 a = 0; a < 3; ++a)
      ring(gizmos, p, planes[a], r, active == a + 1 ? kActive : kAxisColors[a], active == a + 1 ? 5.0f : 3.2f);
    if (s->drag_handle >= TT_HANDLE_X && s->drag_handle <= TT_HANDLE_Z) {
      v3 axis = kAxes[s->drag_handle - 1];
      // Half the angle in radians: degrees * pi / 180 / 2. With Shift held drag_angle_deg is the
      // snapped value, so the line drawn below shows the angle really applied.
      f32 half = s->drag_angle_deg * (f32)M_PI / 360.0f, sn = sinf(half);
      quat q = {axis.x * sn, axis.y * sn, axis.z * sn, cosf(half)};
      // The pale line marks where the turn began, and the bright one where it is now.
      gizmos_line(gizmos, p, v3_add(p, v3_scale(s->drag_anchor, r)), v4{1, 1, 1, 0.65f}, 2.0f, L);
      gizmos_line(gizmos, p, v3_add(p, v3_scale(quat_rotate(q, s->drag_anchor), r)), kActive, 3.5f, L);
    }
  } else if (s->gizmo_mode == TT_GIZMO_SCALE) {
    draw_axes(gizmos, p, g, active);
    for (u32 a = 0; a < 3; ++a) cube(gizmos, v3_add(p, v3_scale(kAxes[a], g)), 0.055f * g, kAxisColors[a], 2.0f);
    cube(gizmos, p, 0.066f * g, active == TT_HANDLE_CENTER ? kActive : v4{0.96f, 0.97f, 1.0f, 1}, 2.0f);
  }
}

void tt_gizmo_bar_hint(const TtInspectorState* s, char* out, u32 capacity) {
  if (s->drag_handle && s->gizmo_mode == TT_GIZMO_ROTATE)
    format_textf(out, capacity, "Shift: 15 deg snap (% deg)", (i32)nearest(s->drag_angle_deg));
  else
    format_textf(out, capacity, "Hold Shift to snap (15 deg rot / 5cm move)");
}
