// Ear-clipping triangulation of one outline with holes over rings of nodes from a fixed pool.
#include "engine/procgen/pg_internal.h"

// Turns an outline with holes into triangle indices. The points become circular linked rings,
// holes running opposite to the outline; each hole is joined to the outer ring by a bridge, from
// left to right, and ears are then clipped from the one ring that results. When a whole lap finds
// no ear, the clipper filters the ring, then repairs local crossings, then splits it along a
// diagonal and starts again on both halves. Nodes come from a pool that only grows, and each copy
// keeps its source point's index, so the output refers to the caller's points.
static constexpr f32 PG_EPSILON = 1.1920929e-7f;

// Twice the signed triangle area, negative for a counter-clockwise turn with y up: (0,0), (1,0),
// (0,1) gives -1. This is the opposite sign to pg_signed_area, so do not mix the two.
f32 pg_area(const PgEarcutNode* p, const PgEarcutNode* q, const PgEarcutNode* r) {
  return (q->y - p->y) * (r->x - q->x) - (q->x - p->x) * (r->y - q->y);
}

static f32 pg_area_pt(PgV2 p, PgV2 q, PgV2 r) { return (q.y - p.y) * (r.x - q.x) - (q.x - p.x) * (r.y - q.y); }

static bool pg_points_equal(const PgEarcutNode* p, const PgEarcutNode* q) {
  return fabsf(p->x - q->x) <= PG_EPSILON && fabsf(p->y - q->y) <= PG_EPSILON;
}

// Points on an edge count as inside. The corners must turn so that pg_area is negative; with the
// other winding an interior point fails.
static bool pg_point_in_triangle(f32 ax, f32 ay, f32 bx, f32 by, f32 cx, f32 cy, f32 px, f32 py) {
  return (cx - px) * (ay - py) >= (ax - px) * (cy - py) && (ax - px) * (by - py) >= (bx - px) * (ay - py) &&
         (bx - px) * (cy - py) >= (cx - px) * (by - py);
}

static i32 pg_sign(f32 v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); }

// Each segment's ends must have different signs relative to the other segment. An end lying on the
// other line has sign 0, so touching can count as crossing, while fully collinear segments compare
// 0 with 0 and do not.
bool pg_segments_intersect(PgV2 p1, PgV2 q1, PgV2 p2, PgV2 q2) {
  return pg_sign(pg_area_pt(p1, q1, p2)) != pg_sign(pg_area_pt(p1, q1, q2)) &&
         pg_sign(pg_area_pt(p2, q2, p1)) != pg_sign(pg_area_pt(p2, q2, q1));
}

static PgV2 pg_pt(const PgEarcutNode* n) { return PgV2{n->x, n->y}; }

// Tests whether the direction from a to b starts inside the polygon. At a convex corner b must lie
// within both edges; at a reflex corner being on the inner side of either edge is enough.
static bool pg_locally_inside(const PgEarcutNode* a, const PgEarcutNode* b) {
  return pg_area(a->prev, a, a->next) < 0 ? pg_area(a, b, a->next) >= 0 && pg_area(a, a->prev, b) >= 0
                                          : pg_area(a, b, a->prev) < 0 || pg_area(a, a->next, b) < 0;
}

// Even-odd test on the midpoint of a-b: each ring edge crossed to its right flips the answer.
static bool pg_middle_inside(const PgEarcutNode* a, const PgEarcutNode* b) {
  const PgEarcutNode* p = a;
  bool inside = false;
  f32 px = (a->x + b->x) / 2, py = (a->y + b->y) / 2;
  do {
    if (((p->y > py) != (p->next->y > py)) && p->next->y != p->y &&
        (px < (p->next->x - p->x) * (py - p->y) / (p->next->y - p->y) + p->x))
      inside = !inside;
    p = p->next;
  } while (p != a);
  return inside;
}

f32 pg_signed_area(const PgV2* pts, u32 count) {
  f32 sum = 0;
  for (u32 i = 0, j = count ? count - 1 : 0; i < count; j = i++) sum += (pts[i].y + pts[j].y) * (pts[j].x - pts[i].x);
  return sum * 0.5f;
}

// The pool never reclaims nodes and exhaustion is an assertion, so the caller must size it for
// ring nodes plus two for every bridge or split.
PgEarcutNode* pg_earcut_new_node(PgEarcutPool* pool, i32 i, PgV2 point) {
  QX_ASSERTF(pool->count < pool->capacity, "pg_geo earcut: node pool exhausted");
  PgEarcutNode* n = &pool->nodes[pool->count++];
  n->i = i;
  n->x = point.x;
  n->y = point.y;
  n->prev = n->next = nullptr;
  n->steiner = 0;
  return n;
}

// Links the node after last; with a null last it forms a ring of one, so prev and next are never
// null in a linked node.
static PgEarcutNode* pg_insert_node(PgEarcutPool* pool, i32 i, PgV2 pt, PgEarcutNode* last) {
  PgEarcutNode* p = pg_earcut_new_node(pool, i, pt);
  if (!last) {
    p->prev = p->next = p;
  } else {
    p->next = last->next;
    p->prev = last;
    last->next->prev = p;
    last->next = p;
  }
  return p;
}

// Only the neighbours change. The removed node keeps its own links, and callers rely on that to
// step on from it.
static void pg_remove_node(PgEarcutNode* p) {
  p->next->prev = p->prev;
  p->prev->next = p->next;
}

PgEarcutNode* pg_earcut_linked_list(PgEarcutPool* pool, const PgV2* pts, u32 start, u32 count, i32 clockwise) {
  PgEarcutNode* last = nullptr;
  if (count == 0) return nullptr;
  // A nonzero clockwise flag gives a ring of positive pg_signed_area in walking order and zero the
  // opposite. Reversed rings still store absolute indices into pts, which the hole lookup in
  // pg_triangulate needs.
  if ((clockwise != 0) == (pg_signed_area(pts + start, count) > 0)) {
    for (u32 i = start; i < start + count; ++i) last = pg_insert_node(pool, (i32)i, pts[i], last);
  } else {
    for (u32 i = start + count; i-- > start;) last = pg_insert_node(pool, (i32)i, pts[i], last);
  }
  return last;
}

// Drops nodes that coincide with their successor or lie on a straight line, and returns a node
// still in the ring. A ring of two always has zero area, so it shrinks to one unless a steiner
// node stops it.
PgEarcutNode* pg_earcut_filter_points(PgEarcutNode* start) {
  if (!start) return nullptr;
  PgEarcutNode* p = start;
  PgEarcutNode* end = start;
  bool again;
  do {
    again = false;
    if (!p->steiner && (pg_points_equal(p, p->next) || pg_area(p->prev, p, p->next) == 0)) {
      pg_remove_node(p);
      // Steps back, because the removal gives the previous node a new neighbour that may make it
      // redundant too, and moves end so that another full lap is required.
      p = end = p->prev;
      if (p == p->next) break;
      again = true;
    } else {
      p = p->next;
    }
  } while (again || p != end);
  return end;
}

// Links a to b and adds copies of both for the way back. In ring 0 1 2 3 4 5, splitting at 0 and 3
// leaves 0 3 4 5 and a second ring 3 0 1 2, returned through its copy of b. If a and b are in
// different rings, the same steps merge them into one.
PgEarcutNode* pg_earcut_split_polygon(PgEarcutPool* pool, PgEarcutNode* a, PgEarcutNode* b) {
  PgEarcutNode* a2 = pg_earcut_new_node(pool, a->i, pg_pt(a));
  PgEarcutNode* b2 = pg_earcut_new_node(pool, b->i, pg_pt(b));
  PgEarcutNode* an = a->next;
  PgEarcutNode* bp = b->prev;
  a->next = b;
  b->prev = a;
  a2->next = an;
  an->prev = a2;
  b2->next = a2;
  a2->prev = b2;
  bp->next = b2;
  b2->prev = bp;
  return b2;
}

// A triangle that would not fit is dropped whole, so count stays a multiple of three.
static void pg_emit(PgEarcutOutput* out, i32 a, i32 b, i32 c) {
  if (out->count + 3 > out->capacity) return;
  out->indices[out->count++] = (u32)a;
  out->indices[out->count++] = (u32)b;
  out->indices[out->count++] = (u32)c;
}

static bool pg_is_ear(const PgEarcutNode* ear) {
  const PgEarcutNode* a = ear->prev;
  const PgEarcutNode* b = ear;
  const PgEarcutNode* c = ear->next;
  if (pg_area(a, b, c) >= 0) return false;
  for (const PgEarcutNode* p = c->next; p != a; p = p->next) {
    // Strictly convex nodes are skipped: if any point of the ring intrudes, a reflex or flat one
    // does as well.
    if (pg_point_in_triangle(a->x, a->y, b->x, b->y, c->x, c->y, p->x, p->y) && pg_area(p->prev, p, p->next) >= 0)
      return false;
  }
  return true;
}

// Where edge a-p crosses the edge from p->next to b, emits a, p, b and cuts out both inner nodes,
// which removes the crossing.
static PgEarcutNode* pg_cure_local_intersections(PgEarcutNode* start, PgEarcutOutput* out) {
  PgEarcutNode* p = start;
  do {
    PgEarcutNode* a = p->prev;
    PgEarcutNode* b = p->next->next;
    if (!pg_points_equal(a, b) && pg_segments_intersect(pg_pt(a), pg_pt(p), pg_pt(p->next), pg_pt(b)) &&
        pg_locally_inside(a, b) && pg_locally_inside(b, a)) {
      pg_emit(out, a->i, p->i, b->i);
      pg_remove_node(p);
      pg_remove_node(p->next);
      p = start = b;
    }
    p = p->next;
  } while (p != start);
  return pg_earcut_filter_points(p);
}

static void pg_earcut_linked(PgEarcutPool* pool, PgEarcutNode* ear, PgEarcutOutput* out, i32 pass);

static bool pg_is_valid_diagonal(const PgEarcutNode* a, const PgEarcutNode* b) {
  // Compared by index, not by pointer, so the copies made by bridges and splits count as the same
  // corner.
  if (b->i == a->i || b->i == a->next->i || b->i == a->prev->i) return false;
  const PgEarcutNode* p = a;
  do {
    if (p->i != a->i && p->next->i != a->i && p->i != b->i && p->next->i != b->i &&
        pg_segments_intersect(pg_pt(p), pg_pt(p->next), pg_pt(a), pg_pt(b)))
      return false;
    p = p->next;
  } while (p != a);
  return pg_locally_inside(a, b) && pg_locally_inside(b, a) && pg_middle_inside(a, b);
}

static bool pg_split_earcut(PgEarcutPool* pool, PgEarcutNode* start, PgEarcutOutput* out) {
  PgEarcutNode* a = start;
  do {
    for (PgEarcutNode* b = a->next->next; b != a->prev; b = b->next) {
      if (pg_is_valid_diagonal(a, b)) {
        PgEarcutNode* c = pg_earcut_split_polygon(pool, a, b);
        a = pg_earcut_filter_points(a);
        c = pg_earcut_filter_points(c);
        pg_earcut_linked(pool, a, out, 0);
        pg_earcut_linked(pool, c, out, 0);
        return true;
      }
    }
    a = a->next;
  } while (a != start);
  return false;
}

static void pg_earcut_linked(PgEarcutPool* pool, PgEarcutNode* ear, PgEarcutOutput* out, i32 pass) {
  if (!ear) return;
  PgEarcutNode* stop = ear;
  while (ear->prev != ear->next) {
    PgEarcutNode* prev = ear->prev;
    PgEarcutNode* next = ear->next;
    if (pg_is_ear(ear)) {
      pg_emit(out, prev->i, ear->i, next->i);
      pg_remove_node(ear);
      // Skips one node after a clip, so consecutive ears do not all fan out from one corner; stop
      // moves too, which allows a fresh lap.
      ear = next->next;
      stop = next->next;
      continue;
    }
    ear = next;
    if (ear == stop) {
      if (pass == 0) {
        ear = pg_earcut_filter_points(ear);
        pass = 1;
        stop = ear;
        if (!ear) return;
        continue;
      }
      if (pass == 1) {
        ear = pg_earcut_filter_points(ear);
        ear = pg_cure_local_intersections(ear, out);
        pass = 2;
        stop = ear;
        continue;
      }
      // With no valid diagonal either, the remaining nodes are emitted one after another without
      // an ear test until two are left.
      if (!pg_split_earcut(pool, ear, out)) {
        PgEarcutNode* n = ear;
        while (n->next != n->prev) {
          pg_emit(out, n->prev->i, n->i, n->next->i);
          pg_remove_node(n);
          n = n->next;
        }
      }
      return;
    }
  }
}

static PgEarcutNode* pg_leftmost(PgEarcutNode* start) {
  PgEarcutNode* p = start;
  PgEarcutNode* left = start;
  do {
    if (p->x < left->x || (p->x == left->x && p->y < left->y)) left = p;
    p = p->next;
  } while (p != start);
  return left;
}

// The outer node to bridge hole node h to, or null.
static PgEarcutNode* pg_find_hole_bridge(PgEarcutNode* h, PgEarcutNode* outer) {
  PgEarcutNode* p = outer;
  f32 hx = h->x, hy = h->y;
  f32 qx = -1e30f;
  PgEarcutNode* m = nullptr;
  do {
    // Looks at descending edges only: on the outer ring these have the interior on their right,
    // where the hole lies. The crossing nearest to the hole wins, and m becomes that edge's left
    // end.
    if (hy <= p->y && hy >= p->next->y && p->next->y != p->y) {
      f32 x = p->x + (hy - p->y) * (p->next->x - p->x) / (p->next->y - p->y);
      if (x <= hx && x > qx) {
        qx = x;
        m = p->x < p->next->x ? p : p->next;
        if (x == hx) return m;
      }
    }
    p = p->next;
  } while (p != outer);
  if (!m) return nullptr;
  PgEarcutNode* stop = m;
  f32 mx = m->x, my = m->y;
  f32 tan_min = 1e30f;
  p = m;
  do {
    // A node inside the triangle of hole point, crossing and m could block the bridge. The one at
    // the flattest angle from h replaces m, and on a tie the one further right.
    if (hx >= p->x && p->x >= mx && hx != p->x &&
        pg_point_in_triangle(hy < my ? hx : qx, hy, mx, my, hy < my ? qx : hx, hy, p->x, p->y)) {
      f32 tan = fabsf(hy - p->y) / (hx - p->x);
      if (pg_locally_inside(p, h) && (tan < tan_min || (tan == tan_min && p->x > m->x))) {
        m = p;
        tan_min = tan;
      }
    }
    p = p->next;
  } while (p != stop);
  return m;
}

void pg_triangulate(PgEarcutPool* pool, const PgV2* pts, PgRange outline, const PgRange* holes, u32 hole_count,
                    i32* hole_valid, PgEarcutOutput* out) {
  PgEarcutNode* outer = pg_earcut_filter_points(pg_earcut_linked_list(pool, pts, outline.start, outline.count, 1));
  if (!outer || outer->next == outer->prev) return;
  if (hole_count) {
    Arena* scratch = pg_scratch_arena(nullptr);
    TempScope scope;
    temp_scope_begin(&scope, scratch);
    PgEarcutNode** queue = (PgEarcutNode**)arena_alloc(scratch, sizeof(PgEarcutNode*) * hole_count, 8, 0);
    u32 qn = 0;
    for (u32 k = 0; k < hole_count; ++k) {
      if (!hole_valid[k] || holes[k].count == 0) continue;
      PgEarcutNode* ring = pg_earcut_linked_list(pool, pts, holes[k].start, holes[k].count, 0);
      // A one-point hole would be filtered away as a duplicate of itself; the steiner mark keeps
      // it.
      if (ring == ring->next) ring->steiner = 1;
      ring = pg_earcut_filter_points(ring);
      PgEarcutNode* left = pg_leftmost(ring);
      // Insertion sort by leftmost x, so a hole further right can bridge to one already merged on
      // its left.
      u32 j = qn++;
      while (j > 0 && queue[j - 1]->x > left->x) {
        queue[j] = queue[j - 1];
        --j;
      }
      queue[j] = left;
    }
    for (u32 q = 0; q < qn; ++q) {
      PgEarcutNode* h = queue[q];
      PgEarcutNode* m = pg_find_hole_bridge(h, outer);
      if (!m) {
        // Finds the hole by its point index and clears its flag, so the caller learns that it was
        // left out.
        for (u32 k = 0; k < hole_count; ++k)
          if ((u32)h->i >= holes[k].start && (u32)h->i < holes[k].start + holes[k].count) hole_valid[k] = 0;
        continue;
      }
      PgEarcutNode* b2 = pg_earcut_split_polygon(pool, m, h);
      pg_earcut_filter_points(b2);
      outer = pg_earcut_filter_points(m);
    }
    temp_scope_end(&scope);
  }
  pg_earcut_linked(pool, outer, out, 0);
}
