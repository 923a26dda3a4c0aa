/*
 * Builds a convex hull from a point cloud by the quickhull method and cooks it into a blob.
 * hull_build checks the input and runs an attempt, and a second one with fewer vertices if the
 * first hull breaks a limit. An attempt starts from a tetrahedron, then repeatedly adds the point
 * farthest outside, replaces the faces it sees by a cone of triangles and merges faces that are
 * concave or nearly coplanar. Outside points wait in the conflict list of one face. A topology
 * that cannot be continued sets `broken`, which ends the build.
 */
#include "engine/physics_collision/physics_hull_build.h"

#include "lib/formats/formats_types.h"
#include "lib/math/math_eigen3.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

#include <math.h>
#include <string.h>

// Everything below runs inside one build attempt, on scratch memory of one temporary scope. Every
// list is circular through a sentinel; insertion puts a new element just before the current last
// one (so a list filled with a, b, c, d walks as b, c, d, a), which fixes the tie-breaks and the
// numbering of the output.

namespace {

const char* kChannel = "physics_collision";
// hb_triangle gives a triangle no normal and no area when its squared cross product is not above
// this.
const f32 kTinySq = 1.17549435e-35f;
const f32 kEpsilon = 1.1920929e-7f;  // 2^-23
// A hull vertex whose faces all lie within this angle (cosine of 1 degree) of one another is a
// shallow bump on one flat face: its faces merge back into that face (the vertex is dropped).
const f32 kFlatVertexCos = 0.99984770f;

// A vertex has one link and so sits in one list at a time: a conflict list, the orphans or the
// hull vertices. It has to be removed from one before it is inserted in another.
struct HbLink {
  HbLink* prev;
  HbLink* next;
};

struct HullBuildFace;

struct HullBuildVertex {
  HbLink link;
  // The face whose conflict list holds this point; null for orphans and hull vertices.
  HullBuildFace* conflict_face;
  v3 position;
  i32 index;
  // Set by hb_finish for a vertex that some face loop uses.
  u32 on_hull;
  v3 first_normal;  // flatness test: the first face met around the vertex
  f32 least_dot;    // and the least cosine of any other face around it to that one
  u32 faces_seen;
  v3 normal_sum;    // of the faces around it
  f32 ring_lo, ring_hi, ring_reach;  // its neighbours' heights along that sum, and their distance
};

// Runs from `vertex` to the vertex of `next`, counter-clockwise seen from outside. The twin joins
// the same two vertices in the other direction on the neighbouring face. In a freed edge `next`
// chains the free list.
struct HullBuildEdge {
  HullBuildEdge* prev;
  HullBuildEdge* next;
  HullBuildVertex* vertex;
  HullBuildFace* face;
  HullBuildEdge* twin;
  i32 index;
};

struct HullBuildFace {
  HbLink link;
  HullBuildEdge* edge;
  u32 state;  // 0 alive, 1 removed
  f32 area;
  v3 normal;
  f32 d;
  v3 centroid;
  f32 farthest_distance;
  HbLink conflict_list;
  // Null when no listed point lies above the outside threshold; hb_build then passes the face over
  // when it picks the next point.
  HullBuildVertex* farthest;
  i32 index;
  u32 flipped;
  // Set while the link is in the builder's face list. Cone faces enter that list only at the end
  // of hb_add_point, so hb_face_free must not unlink one that was absorbed before.
  u32 in_list;
};

// One seen face on the search stack. For the first face `current` equals `start` both before and
// after the walk, and `visited` tells the two apart.
struct HorizonEntry {
  HullBuildFace* face;
  HullBuildEdge* start;
  HullBuildEdge* current;
  u32 visited;
};

struct HullBuilder {
  // Rounding error of the cloud. The tolerance for comparing faces is at least four times this,
  // and a point has to exceed twice the tolerance to count as outside.
  f32 eps;
  f32 tolerance;
  f32 outside_threshold;
  v3 interior_point;
  HbLink orphans;
  HbLink vertices;
  HbLink faces;
  HullBuildVertex* vertex_pool;
  u32 vertex_capacity, vertex_count;
  HullBuildEdge* edge_pool;
  u32 edge_capacity, edge_count;
  HullBuildEdge* edge_free;
  HullBuildFace* face_pool;
  u32 face_capacity, face_count;
  HullBuildFace* face_free;
  HullBuildEdge** horizon;
  u32 horizon_capacity, horizon_count;
  HullBuildFace** cone;
  u32 cone_capacity, cone_count;
  HullBuildFace** merged;
  u32 merged_capacity, merged_count;
  HorizonEntry* horizon_stack;
  u32 horizon_stack_capacity;
  // final_edge_count counts directed edges, two for each edge of the solid.
  u32 final_vertex_count, final_edge_count, final_face_count;
  u32 broken;  // a topology that the merges cannot continue from: the attempt fails
};

// ---- lists -------------------------------------------------------------------------------------

void list_init(HbLink* s) { s->prev = s->next = s; }
bool list_empty(const HbLink* s) { return s->next == s; }
void list_insert(HbLink* s, HbLink* x) {
  if (list_empty(s)) {
    x->prev = s;
    x->next = s;
    s->next = x;
    s->prev = x;
    return;
  }
  HbLink* last = s->prev;
  x->next = last;
  x->prev = last->prev;
  last->prev->next = x;
  last->prev = x;
}
void list_remove(HbLink* x) {
  x->prev->next = x->next;
  x->next->prev = x->prev;
  x->prev = x->next = nullptr;
}
// The cast works because the link is the first member of both the vertex and the face record.
HullBuildVertex* as_vertex(HbLink* l) { return (HullBuildVertex*)l; }
HullBuildFace* as_face(HbLink* l) { return (HullBuildFace*)l; }

// ---- pools -------------------------------------------------------------------------------------

HullBuildVertex* hb_vertex_new(HullBuilder* b, v3 p) {
  QX_ASSERT(b->vertex_count < b->vertex_capacity);
  HullBuildVertex* v = &b->vertex_pool[b->vertex_count++];
  memset(v, 0, sizeof(*v));
  v->position = p;
  v->index = -1;
  return v;
}

HullBuildEdge* hb_edge_new(HullBuilder* b) {
  HullBuildEdge* e = b->edge_free;
  if (e) {
    b->edge_free = e->next;
  } else {
    QX_ASSERT(b->edge_count < b->edge_capacity);
    e = &b->edge_pool[b->edge_count++];
  }
  // A null twin is how hb_link_twins knows that an edge is not paired yet.
  memset(e, 0, sizeof(*e));
  e->index = -1;
  return e;
}

void hb_edge_free(HullBuilder* b, HullBuildEdge* e) {
  e->face = nullptr;
  e->twin = nullptr;
  // Overwrites the loop link, so a caller that walks a loop while freeing it has to read `next`
  // first.
  e->next = b->edge_free;
  b->edge_free = e;
}

HullBuildFace* hb_face_new(HullBuilder* b) {
  HullBuildFace* f = b->face_free;
  if (f) {
    b->face_free = as_face(f->link.next);
  } else {
    QX_ASSERT(b->face_count < b->face_capacity);
    f = &b->face_pool[b->face_count++];
  }
  memset(f, 0, sizeof(*f));
  list_init(&f->conflict_list);
  f->index = -1;
  return f;
}

void hb_face_free(HullBuilder* b, HullBuildFace* f) {
  if (f->in_list) {
    list_remove(&f->link);
    f->in_list = 0;
  }
  // The state stays 1 in the freed record, and no face is taken from the pool again before the
  // current point is finished. hb_add_point relies on this to skip absorbed entries of the cone.
  f->link.next = (HbLink*)b->face_free;
  b->face_free = f;
}

// ---- geometry ----------------------------------------------------------------------------------

f32 hb_height(const HullBuildFace* f, v3 p) { return v3_dot(f->normal, p) - f->d; }

v3 hb_edge_end(const HullBuildEdge* e) { return e->next->vertex->position; }

// Newell plane of a face loop.
void hb_polygon_plane(HullBuildFace* f) {
  v3 o = f->edge->vertex->position;
  v3 n = {0, 0, 0};
  v3 sum = {0, 0, 0};
  u32 count = 0;
  const HullBuildEdge* e = f->edge;
  do {
    v3 u = v3_sub(e->vertex->position, o);
    v3 w = v3_sub(hb_edge_end(e), o);
    // Newell's sum also suits loops that are not quite planar, as merged ones may be. For the
    // square (0,0), (1,0), (1,1), (0,1) only the third edge adds to n.z, 1 · 2, so the length is 2
    // and the area 1.
    n.x += (u.y - w.y) * (u.z + w.z);
    n.y += (u.z - w.z) * (u.x + w.x);
    n.z += (u.x - w.x) * (u.y + w.y);
    sum = v3_add(sum, u);
    ++count;
    e = e->next;
  } while (e != f->edge && count <= 1024);
  f32 len = sqrtf(v3_len_sq(n));
  // A loop without area gets a zero normal, so every point has height 0 over it and none counts as
  // outside.
  f->normal = len > 0.0f ? v3_scale(n, 1.0f / len) : v3{0, 0, 0};
  f->area = 0.5f * len;
  f->centroid = v3_add(o, v3_scale(sum, 1.0f / (f32)count));
  // The plane goes through the mean of the corners, which spreads the error of a loop that is not
  // planar.
  f->d = v3_dot(f->normal, f->centroid);
}

void hb_farthest(HullBuilder* b, HullBuildFace* f) {
  f->farthest = nullptr;
  // Starting at the threshold means that lower points stay in the list but cannot become the
  // farthest. The scan has to be repeated whenever the plane moves.
  f->farthest_distance = b->outside_threshold;
  for (HbLink* l = f->conflict_list.next; l != &f->conflict_list; l = l->next) {
    f32 h = hb_height(f, as_vertex(l)->position);
    if (h > f->farthest_distance) {
      f->farthest_distance = h;
      f->farthest = as_vertex(l);
    }
  }
}

void hb_conflict_add(HullBuildFace* f, HullBuildVertex* v, f32 height) {
  // The vertex must be in no list at this point, since its link is overwritten.
  v->conflict_face = f;
  list_insert(&f->conflict_list, &v->link);
  if (height > f->farthest_distance) {
    f->farthest_distance = height;
    f->farthest = v;
  }
}

// The triangle A → B → C.
HullBuildFace* hb_triangle(HullBuilder* b, HullBuildVertex* A, HullBuildVertex* B, HullBuildVertex* C) {
  HullBuildFace* f = hb_face_new(b);
  HullBuildEdge* e0 = hb_edge_new(b);
  HullBuildEdge* e1 = hb_edge_new(b);
  HullBuildEdge* e2 = hb_edge_new(b);
  e0->vertex = A;
  e1->vertex = B;
  e2->vertex = C;
  e0->next = e1;
  e1->next = e2;
  e2->next = e0;
  e0->prev = e2;
  e1->prev = e0;
  e2->prev = e1;
  e0->face = e1->face = e2->face = f;
  f->edge = e0;
  v3 n = v3_cross(v3_sub(B->position, A->position), v3_sub(C->position, A->position));
  f32 sq = v3_len_sq(n);
  if (sq > kTinySq) {
    f32 len = sqrtf(sq);
    f->normal = v3_scale(n, 1.0f / len);
    f->area = 0.5f * len;
  } else {
    f->normal = v3{0, 0, 0};
    f->area = 0.0f;
  }
  f->d = v3_dot(f->normal, A->position);
  f->centroid = v3_scale(v3_add(v3_add(A->position, B->position), C->position), 0.33333334f);
  f->farthest_distance = 0.0f;
  f->farthest = nullptr;
  // The interior point lies under every face that is turned the right way, so it has to be set
  // before the first triangle is made. A triangle without area gives height 0 and does not count
  // as flipped.
  f->flipped = hb_height(f, b->interior_point) > 0.0f;
  return f;
}

void hb_move_conflicts_to_orphans(HullBuilder* b, HullBuildFace* f) {
  while (!list_empty(&f->conflict_list)) {
    // The points of a face about to go are kept here until hb_add_point offers them to the new
    // cone.
    HbLink* l = f->conflict_list.next;
    list_remove(l);
    as_vertex(l)->conflict_face = nullptr;
    list_insert(&b->orphans, l);
  }
  f->farthest = nullptr;
}

// ---- merging -----------------------------------------------------------------------------------

u32 hb_loop_length(const HullBuildEdge* e) {
  // A loop that does not close returns 513, which no caller mistakes for a triangle.
  u32 n = 0;
  const HullBuildEdge* x = e;
  do {
    ++n;
    x = x->next;
  } while (x != e && n <= 512);
  return n;
}

// Closes the joint x → y of F's loop; drops the vertex between them when both twins lie on the
// same third face.
void hb_joint(HullBuilder* b, HullBuildFace* F, HullBuildEdge* x, HullBuildEdge* y) {
  HullBuildEdge* tx = x->twin;
  HullBuildEdge* ty = y->twin;
  HullBuildFace* T = tx->face;
  // With different faces behind the two edges, at least three faces meet at the vertex and it
  // stays.
  if (T != ty->face) return;
  // The far face has to run back over the same two edges, the twin of y first and then the twin of
  // x. A face that borders itself, or a break in that order, cannot be joined.
  if (T == F || ty->next != tx) {
    b->broken = 1;
    return;
  }
  HullBuildVertex* v = y->vertex;
  // Only F and T meet at this vertex, so no face needs it once x spans both edges.
  if (v->link.prev) list_remove(&v->link);
  x->next = y->next;
  y->next->prev = x;
  if (F->edge == y) F->edge = x;
  // Without the vertex a triangle T would shrink to two edges. T is dropped instead, and x takes
  // the place of its third edge against the face beyond, since both run between the same corners
  // in the same direction.
  if (hb_loop_length(tx) == 3) {
    HullBuildEdge* third = tx->next;
    x->twin = third->twin;
    third->twin->twin = x;
    T->state = 1;
    QX_ASSERT(b->merged_count < b->merged_capacity);
    // Not freed yet: hb_merge still has to hand on the points in its conflict list.
    b->merged[b->merged_count++] = T;
    HullBuildFace* across = x->twin->face;
    hb_edge_free(b, ty);
    hb_edge_free(b, tx);
    hb_edge_free(b, third);
    hb_edge_free(b, y);
    hb_polygon_plane(across);
    hb_farthest(b, across);
  } else {
    // T had four or more edges and keeps at least three. The twin of y now covers the whole
    // length, and the plane is computed again because a corner is gone.
    ty->next = tx->next;
    tx->next->prev = ty;
    if (T->edge == tx) T->edge = ty;
    x->twin = ty;
    ty->twin = x;
    hb_edge_free(b, tx);
    hb_edge_free(b, y);
    hb_polygon_plane(T);
    hb_farthest(b, T);
  }
}

// F absorbs its neighbour across e.
void hb_merge(HullBuilder* b, HullBuildFace* F, HullBuildEdge* e) {
  HullBuildFace* G = e->twin->face;
  if (G == F) {
    b->broken = 1;
    return;
  }
  // Two faces may share several edges in a row, and all of them have to go in one merge. The run
  // grows from e both ways as long as G lies on the other side.
  HullBuildEdge* first = e;
  HullBuildEdge* last = e;
  u32 guard = 0;
  while (first->prev != e && first->prev->twin->face == G && ++guard < 512) first = first->prev;
  while (last->next != first && last->next->twin->face == G && ++guard < 512) last = last->next;
  HullBuildEdge* p = first->prev;
  HullBuildEdge* r = last->next;
  // G passes the shared edges in the opposite direction, so what is left of it starts at gr, after
  // the twin of `first`, and ends at gp, before the twin of `last`. The merged loop reads p, gr …
  // gp, r. Two triangles with one common edge give the four edges p, gr, gp, r.
  HullBuildEdge* gp = last->twin->prev;
  HullBuildEdge* gr = first->twin->next;
  // A run that is the whole loop of either face, or whose twins are not one run of G, is no
  // merge this builder can make.
  if (guard >= 512 || r == first || gp == first->twin || gr == last->twin) {
    b->broken = 1;
    return;
  }
  // The twins have to follow one another in G as well; this is settled before any link is changed.
  for (HullBuildEdge* x = last; x != first; x = x->prev) {
    if (x->twin->next != x->prev->twin) {
      b->broken = 1;
      return;
    }
  }
  // The old start edge may be in the run that is freed below, while p stays.
  F->edge = p;
  G->state = 1;
  b->merged_count = 1;
  b->merged[0] = G;
  for (HullBuildEdge* x = gr;; x = x->next) {
    x->face = F;
    if (x == gp) break;
  }
  for (HullBuildEdge* x = first;;) {
    HullBuildEdge* nx = x->next;
    // Both the successor and the end test are read before the frees. Corners inside the run lose
    // all their edges here but stay in the vertex list until hb_finish removes them.
    bool end = x == last;
    hb_edge_free(b, x->twin);
    hb_edge_free(b, x);
    if (end) break;
    x = nx;
  }
  p->next = gr;
  gr->prev = p;
  gp->next = r;
  r->prev = gp;
  // When G leaves a single edge, the first joint may fold it into p and free it; the second joint
  // then has to start from p.
  bool gp_is_gr = gp == gr;
  hb_joint(b, F, p, gr);
  if (b->broken) return;
  if (gp_is_gr && p->next != gr) gp = p;
  hb_joint(b, F, gp, r);
  if (b->broken) return;
  // Plane and farthest point come before the points are handed over, because hb_conflict_add
  // compares each height with the farthest distance the face already holds.
  hb_polygon_plane(F);
  hb_farthest(b, F);
  for (u32 i = 0; i < b->merged_count; ++i) {
    HullBuildFace* m = b->merged[i];
    while (!list_empty(&m->conflict_list)) {
      HbLink* l = m->conflict_list.next;
      list_remove(l);
      HullBuildVertex* v = as_vertex(l);
      f32 h = hb_height(F, v->position);
      // The merged plane differs from the old one, so a point may no longer be outside it. Such a
      // point becomes an orphan and is offered to the other cone faces.
      if (h > b->outside_threshold) {
        hb_conflict_add(F, v, h);
      } else {
        v->conflict_face = nullptr;
        list_insert(&b->orphans, l);
      }
    }
    hb_face_free(b, m);
  }
  b->merged_count = 0;
}

// Merges alive cone faces across their first edge that meets the test: 0 concave, 1 coplanar.
void hb_merge_pass(HullBuilder* b, u32 coplanar) {
  // Each merge removes at least one face and the pool holds face_capacity of them, so this bound
  // only stops restarts that would not end.
  u32 budget = 4 * b->face_capacity + 64;
  for (u32 i = 0; i < b->cone_count && !b->broken; ++i) {
    HullBuildFace* F = b->cone[i];
  restart:
    // An earlier cone face may have absorbed this one.
    if (F->state != 0) continue;
    HullBuildEdge* e = F->edge;
    u32 steps = 0;
    do {
      HullBuildFace* G = e->twin->face;
      f32 h1 = hb_height(F, G->centroid);
      f32 h2 = hb_height(G, F->centroid);
      // Each centroid is measured against the other plane. With a tolerance of 0.001 and heights
      // −0.0005 and −0.5 the pair is not concave and pass 0 leaves it, but pass 1 merges it,
      // because only one of the heights is clearly below. The negated tests also merge on NaN.
      bool merge = coplanar ? (!(h1 < -b->tolerance) || !(h2 < -b->tolerance)) : (h1 > b->tolerance || h2 > b->tolerance);
      if (merge) {
        if (budget-- == 0) {
          b->broken = 1;
          return;
        }
        hb_merge(b, F, e);
        if (b->broken) return;
        // The merge freed e and changed the loop and plane of F, so the walk starts over.
        goto restart;
      }
      e = e->next;
    } while (e != F->edge && ++steps < 512);
  }
}

// ---- the eye point -----------------------------------------------------------------------------

void hb_add_point(HullBuilder* b, HullBuildVertex* eye) {
  HullBuildFace* seed = eye->conflict_face;
  // The eye has to leave the conflict list before that list turns into orphans, or it would be
  // offered to the cone as a point still to add.
  list_remove(&eye->link);
  eye->conflict_face = nullptr;
  list_insert(&b->vertices, &eye->link);
  if (seed->farthest == eye) seed->farthest = nullptr;

  // Horizon: depth first over the faces the eye sees.
  b->horizon_count = 0;
  seed->state = 1;
  hb_move_conflicts_to_orphans(b, seed);
  u32 top = 0;
  b->horizon_stack[top++] = HorizonEntry{seed, seed->edge, seed->edge, 0};
  while (top) {
    HorizonEntry* t = &b->horizon_stack[top - 1];
    if (t->visited && t->current == t->start) {
      --top;
      continue;
    }
    t->visited = 1;
    HullBuildEdge* h = t->current;
    // Moves on before a push, so the walk resumes at the following edge when the pushed face is
    // done.
    t->current = h->next;
    HullBuildFace* across = h->twin->face;
    if (across->state != 0) continue;
    // A face that the eye clears by no more than the tolerance counts as unseen; the merge passes
    // deal with the nearly flat joint this leaves.
    if (hb_height(across, eye->position) > b->tolerance) {
      // Marking before the push keeps a face from being entered twice, so the stack holds at most
      // one entry for each face.
      across->state = 1;
      hb_move_conflicts_to_orphans(b, across);
      QX_ASSERT(top < b->horizon_stack_capacity);
      // The walk enters by the twin of h and goes on from the edge after it, always turning the
      // same way. The horizon edges therefore come out in order, each starting where the one
      // before ends, and the cone depends on that.
      b->horizon_stack[top++] = HorizonEntry{across, h->twin, h->twin->next, 0};
    } else {
      QX_ASSERT(b->horizon_count < b->horizon_capacity);
      b->horizon[b->horizon_count++] = h;
    }
  }

  // Cone of new triangles over the horizon.
  b->cone_count = 0;
  for (u32 i = 0; i < b->horizon_count; ++i) {
    // This edge belongs to a face the eye sees. The new triangle takes over its direction A → B,
    // so the face beyond the horizon only needs a new twin.
    HullBuildEdge* h = b->horizon[i];
    HullBuildVertex* A = h->vertex;
    HullBuildVertex* B = h->next->vertex;
    HullBuildFace* f = hb_triangle(b, eye, A, B);
    QX_ASSERT(b->cone_count < b->cone_capacity);
    b->cone[b->cone_count++] = f;
    HullBuildEdge* ab = f->edge->next;
    HullBuildEdge* other = h->twin;
    ab->twin = other;
    other->twin = ab;
  }
  for (u32 i = 0; i < b->cone_count; ++i) {
    HullBuildFace* f = b->cone[i];
    // Triangle i runs eye → A, A → B, B → eye. Its A is the B of the triangle before, so eye → A
    // pairs with that triangle's B → eye, and triangle 0 pairs with the last one.
    HullBuildFace* prev = b->cone[i == 0 ? b->cone_count - 1 : i - 1];
    HullBuildEdge* first = f->edge;
    HullBuildEdge* last = prev->edge->prev;
    first->twin = last;
    last->twin = first;
  }

  // Flipped faces merge with their largest neighbour.
  for (u32 i = 0; i < b->cone_count && !b->broken; ++i) {
    HullBuildFace* F = b->cone[i];
    if (F->state != 0 || !F->flipped) continue;
    F->flipped = 0;
    HullBuildEdge* best_edge = nullptr;
    f32 best = 0.0f;
    HullBuildEdge* e = F->edge;
    u32 steps = 0;
    do {
      // The merged normal is a sum weighted by area, so the largest neighbour is the one that best
      // outweighs the wrongly turned triangle.
      f32 a = e->twin->face->area;
      if (a > best) {
        best = a;
        best_edge = e;
      }
      e = e->next;
    } while (e != F->edge && ++steps < 512);
    if (!best_edge) {
      // No neighbour with any area: the cloud is too degenerate around this point.
      b->broken = 1;
      break;
    }
    hb_merge(b, F, best_edge);
  }
  // The coplanar test would also accept a concave pair; a pass of its own settles the real dents
  // over the whole cone before flat joints are looked at.
  if (!b->broken) hb_merge_pass(b, 0);
  if (!b->broken) hb_merge_pass(b, 1);
  if (b->broken) return;

  // Orphans go to the cone face they lie farthest above.
  while (!list_empty(&b->orphans)) {
    HbLink* l = b->orphans.next;
    list_remove(l);
    HullBuildVertex* v = as_vertex(l);
    HullBuildFace* best_face = nullptr;
    f32 best = b->outside_threshold;
    for (u32 i = 0; i < b->cone_count; ++i) {
      HullBuildFace* f = b->cone[i];
      if (f->state != 0) continue;
      f32 h = hb_height(f, v->position);
      if (h > best) {
        best = h;
        best_face = f;
      }
    }
    // A point that no cone face has clearly below it goes back into no list: it counts as inside
    // and is not looked at again.
    if (best_face) hb_conflict_add(best_face, v, best);
  }

  // Removed faces leave the list; the cone joins it.
  for (HbLink* l = b->faces.next; l != &b->faces;) {
    // hb_face_free reuses the link, so the successor is read first.
    HbLink* next = l->next;
    HullBuildFace* f = as_face(l);
    if (f->state != 0) {
      // State 1 here means a face the eye saw, because hb_merge has already freed the absorbed
      // ones. Its edges had to last until now: the horizon pointed at them while the cone was
      // built.
      HullBuildEdge* e = f->edge;
      u32 n = hb_loop_length(e);
      for (u32 k = 0; k < n; ++k) {
        HullBuildEdge* ne = e->next;
        hb_edge_free(b, e);
        e = ne;
      }
      hb_face_free(b, f);
    }
    l = next;
  }
  for (u32 i = 0; i < b->cone_count; ++i) {
    HullBuildFace* f = b->cone[i];
    if (f->state != 0) continue;
    list_insert(&b->faces, &f->link);
    f->in_list = 1;
  }
}

// ---- the build ---------------------------------------------------------------------------------

void hb_link_twins(HullBuildFace** faces, u32 count) {
  for (u32 i = 0; i < count; ++i) {
    // Works on triangles only. Each unpaired edge looks on the other faces for the same two
    // vertices in reverse order; without a match the twin stays null and hb_build gives up.
    HullBuildEdge* e = faces[i]->edge;
    for (u32 k = 0; k < 3; ++k, e = e->next) {
      if (e->twin) continue;
      for (u32 j = 0; j < count && !e->twin; ++j) {
        if (j == i) continue;
        HullBuildEdge* o = faces[j]->edge;
        for (u32 m = 0; m < 3; ++m, o = o->next) {
          if (!o->twin && o->vertex == e->next->vertex && o->next->vertex == e->vertex) {
            e->twin = o;
            o->twin = e;
            break;
          }
        }
      }
    }
  }
}

bool hb_build(HullBuilder* b, const v3* pts, u32 count, u32 budget, f32 desc_tolerance) {
  // Epsilons from the extent of the (translated) points.
  v3 lo = pts[0], hi = pts[0];
  for (u32 i = 1; i < count; ++i) {
    lo = v3_min(lo, pts[i]);
    hi = v3_max(hi, pts[i]);
  }
  v3 m3 = v3_max(v3_abs(lo), v3_abs(hi));
  f32 m = fmaxf(m3.x, fmaxf(m3.y, m3.z));
  f32 s = m3.x + m3.y + m3.z;
  // For points that reach 1 on each axis, m is 1 and s is 3: 1.732 · 3.03 + 1 = 6.248, times 2^-23
  // is about 7.4e-7. Without a larger tolerance from the caller, the tolerance is then about
  // 3.0e-6 and the outside threshold 6.0e-6.
  b->eps = (fminf(m * 1.7320508f, s) * 3.0f * 1.01f + m) * kEpsilon;
  b->tolerance = fmaxf(4.0f * b->eps, desc_tolerance);
  b->outside_threshold = 2.0f * b->tolerance;
  // Coordinates whose differences overflow leave nothing to measure a volume with.
  if (!f32_finite(b->eps) || !f32_finite(b->tolerance) || !f32_finite(s)) return false;

  // Starting tetrahedron.
  u32 imin[3] = {0, 0, 0}, imax[3] = {0, 0, 0};
  for (u32 i = 1; i < count; ++i) {
    for (u32 a = 0; a < 3; ++a) {
      if (v3_get(pts[i], a) < v3_get(pts[imin[a]], a)) imin[a] = i;
      if (v3_get(pts[i], a) > v3_get(pts[imax[a]], a)) imax[a] = i;
    }
  }
  u32 axis = 0;
  f32 ext = v3_get(pts[imax[0]], 0) - v3_get(pts[imin[0]], 0);
  for (u32 a = 1; a < 3; ++a) {
    f32 e = v3_get(pts[imax[a]], a) - v3_get(pts[imin[a]], a);
    if (e > ext) {
      ext = e;
      axis = a;
    }
  }
  // Points that all lie in one spot end here; the negated form also refuses NaN.
  if (!(ext > 2.0f * b->eps)) return false;
  u32 i0 = imin[axis], i1 = imax[axis];
  v3 p0 = pts[i0], p1 = pts[i1];
  v3 dir = v3_sub(p1, p0);
  f32 dir_sq = v3_len_sq(dir);
  u32 i2 = 0xffffffffu;
  // The distances are compared squared, so the third point has to lie more than 2 · eps off the
  // line through the first two. The squared cross product over dir_sq gives the squared distance.
  f32 best = 4.0f * b->eps * b->eps;
  for (u32 i = 0; i < count; ++i) {
    if (i == i0 || i == i1) continue;
    v3 c = v3_cross(v3_sub(pts[i], p0), dir);
    f32 dsq = dir_sq > 0.0f ? v3_len_sq(c) / dir_sq : 0.0f;
    if (dsq > best) {
      best = dsq;
      i2 = i;
    }
  }
  if (i2 == 0xffffffffu) return false;
  v3 p2 = pts[i2];
  v3 n = v3_cross(v3_sub(p1, p0), v3_sub(p2, p0));
  f32 nl = sqrtf(v3_len_sq(n));
  n = nl > 0.0f ? v3_scale(n, 1.0f / nl) : v3{0, 0, 0};
  u32 i3 = 0xffffffffu;
  best = 2.0f * b->eps;
  for (u32 i = 0; i < count; ++i) {
    if (i == i0 || i == i1 || i == i2) continue;
    // Either side of the plane will do, as the turn of the tetrahedron is corrected below.
    f32 dist = fabsf(v3_dot(n, v3_sub(pts[i], p0)));
    if (dist > best) {
      best = dist;
      i3 = i;
    }
  }
  if (i3 == 0xffffffffu) return false;
  v3 p3 = pts[i3];
  // A negative value means that p3 lies above the plane of the first three corners; swapping two
  // of them turns that face's normal away from p3.
  if (v3_dot(v3_sub(p0, p3), v3_cross(v3_sub(pts[i1], p3), v3_sub(pts[i2], p3))) < 0.0f) {
    u32 t = i1;
    i1 = i2;
    i2 = t;
  }
  b->interior_point = v3_scale(v3_add(v3_add(pts[i0], pts[i1]), v3_add(pts[i2], pts[i3])), 0.25f);
  HullBuildVertex* V[4];
  u32 corner[4] = {i0, i1, i2, i3};
  for (u32 k = 0; k < 4; ++k) {
    V[k] = hb_vertex_new(b, pts[corner[k]]);
    list_insert(&b->vertices, &V[k]->link);
  }
  HullBuildFace* F[4];
  // Each edge of the tetrahedron occurs once in each direction, such as 0 → 1 here and 1 → 0 in
  // F[1], so all twelve directed edges find a twin.
  F[0] = hb_triangle(b, V[0], V[1], V[2]);
  F[1] = hb_triangle(b, V[3], V[1], V[0]);
  F[2] = hb_triangle(b, V[3], V[2], V[1]);
  F[3] = hb_triangle(b, V[3], V[0], V[2]);
  for (u32 k = 0; k < 4; ++k) {
    list_insert(&b->faces, &F[k]->link);
    F[k]->in_list = 1;
  }
  hb_link_twins(F, 4);
  for (u32 k = 0; k < 4; ++k) {
    HullBuildEdge* e = F[k]->edge;
    for (u32 j = 0; j < 3; ++j, e = e->next) {
      if (!e->twin) return false;
    }
  }

  // Initial conflicts.
  for (u32 i = 0; i < count; ++i) {
    if (i == i0 || i == i1 || i == i2 || i == i3) continue;
    HullBuildFace* best_face = nullptr;
    // Only points clearly outside get a vertex record. Inner points and copies of the corners find
    // no face and are left out for good.
    f32 best_h = b->outside_threshold;
    for (HbLink* l = b->faces.next; l != &b->faces; l = l->next) {
      f32 h = hb_height(as_face(l), pts[i]);
      if (h > best_h) {
        best_h = h;
        best_face = as_face(l);
      }
    }
    if (!best_face) continue;
    hb_conflict_add(best_face, hb_vertex_new(b, pts[i]), best_h);
  }

  // Iterations.
  u32 iterations = budget > 4 ? budget - 4 : 0;
  // The tetrahedron has used four vertices and each pass adds one, so a budget of 128 allows up to
  // 124 passes. Points still outside when the passes run out are not covered by the hull.
  if (iterations > HULL_BUILD_MAX_ITERATIONS) iterations = HULL_BUILD_MAX_ITERATIONS;
  for (u32 it = 0; it < iterations; ++it) {
    HullBuildFace* eye_face = nullptr;
    f32 far = b->outside_threshold;
    for (HbLink* l = b->faces.next; l != &b->faces; l = l->next) {
      HullBuildFace* f = as_face(l);
      if (f->farthest && f->farthest_distance > far) {
        far = f->farthest_distance;
        eye_face = f;
      }
    }
    // No point lies beyond the threshold any more, so the hull is complete before the budget is
    // spent.
    if (!eye_face) break;
    hb_add_point(b, eye_face->farthest);
    if (b->broken) return false;
  }
  return true;
}

// Marks the hull vertices that sit on a flat face as a shallow bump: their faces all lie within a
// degree of one another and their neighbours all lie on one plane (within the build tolerance and
// a millionth-scale share of their reach), so the face without the vertex is exactly planar. A
// vertex among scattered near-coplanar points (a cloud's hull over a box face) keeps its faces.
// Returns how many are marked.
u32 hb_mark_flat_vertices(HullBuilder* b) {
  for (HbLink* l = b->vertices.next; l != &b->vertices; l = l->next) {
    HullBuildVertex* v = as_vertex(l);
    v->faces_seen = 0;
    v->least_dot = 1.0f;
    v->normal_sum = v3{0, 0, 0};
    v->ring_lo = 3.0e38f;
    v->ring_hi = -3.0e38f;
    v->ring_reach = 0.0f;
  }
  for (HbLink* l = b->faces.next; l != &b->faces; l = l->next) {
    HullBuildFace* f = as_face(l);
    HullBuildEdge* e = f->edge;
    u32 n = 0;
    do {
      HullBuildVertex* v = e->vertex;
      // A loop meets each of its corners once, so this counts the faces around the vertex.
      if (v->faces_seen++ == 0) v->first_normal = f->normal;
      v->least_dot = fminf(v->least_dot, v3_dot(v->first_normal, f->normal));
      v->normal_sum = v3_add(v->normal_sum, f->normal);
      e = e->next;
    } while (e != f->edge && ++n < 512);
  }
  for (HbLink* l = b->faces.next; l != &b->faces; l = l->next) {
    HullBuildFace* f = as_face(l);
    HullBuildEdge* e = f->edge;
    u32 n = 0;
    do {
      HullBuildVertex* v = e->vertex;
      if (v->faces_seen >= 3 && v->least_dot > kFlatVertexCos) {
        // Each neighbour turns up in two faces, which does no harm because only extremes are kept.
        const HullBuildVertex* ring[2] = {e->next->vertex, e->prev->vertex};
        for (const HullBuildVertex* w : ring) {
          f32 h = v3_dot(v->normal_sum, w->position);
          v->ring_lo = fminf(v->ring_lo, h);
          v->ring_hi = fmaxf(v->ring_hi, h);
          v->ring_reach = fmaxf(v->ring_reach, sqrtf(v3_len_sq(v3_sub(w->position, v->position))));
        }
      }
      e = e->next;
    } while (e != f->edge && ++n < 512);
  }
  u32 flat = 0;
  for (HbLink* l = b->vertices.next; l != &b->vertices; l = l->next) {
    HullBuildVertex* v = as_vertex(l);
    // The sum of the normals is not a unit vector, so the spread of heights is divided by its
    // length to become a distance. With four nearly parallel faces the length is about 4, and a
    // spread of 0.004 means 0.001.
    f32 len = sqrtf(v3_len_sq(v->normal_sum));
    bool mark = v->faces_seen >= 3 && v->least_dot > kFlatVertexCos && len > 0.0f &&
                (v->ring_hi - v->ring_lo) / len <= b->tolerance + 1e-6f * v->ring_reach;
    v->on_hull = mark;  // reused as the mark until the hull is finished
    flat += mark;
  }
  return flat;
}

// Copies the points of pts not at marked vertices (pts translated, as the build saw them) to out;
// returns how many.
u32 hb_unmarked_points(HullBuilder* b, const v3* pts, u32 count, v3* out) {
  u32 kept = 0;
  for (u32 i = 0; i < count; ++i) {
    bool drop = false;
    for (HbLink* l = b->vertices.next; l != &b->vertices && !drop; l = l->next) {
      const HullBuildVertex* v = as_vertex(l);
      // Exact comparison works because the build stores positions unchanged and hb_finish shifts
      // them only later. Every copy of a marked point is dropped, or the bump would come back in
      // the next build.
      drop = v->on_hull && v->position.x == pts[i].x && v->position.y == pts[i].y && v->position.z == pts[i].z;
    }
    if (!drop) out[kept++] = pts[i];
  }
  // hb_finish reads the flag as "used by a face", so the marks have to go even when no second
  // build follows.
  for (HbLink* l = b->vertices.next; l != &b->vertices; l = l->next) as_vertex(l)->on_hull = 0;
  return kept;
}

// Empties the builder for another build on the same pools.
void hb_reset(HullBuilder* b) {
  list_init(&b->orphans);
  list_init(&b->vertices);
  list_init(&b->faces);
  // The pools are handed out from the start again, which voids all earlier vertex, edge and face
  // pointers. Their memory needs no clearing, since each element is cleared when it is taken.
  b->vertex_count = b->edge_count = b->face_count = 0;
  b->edge_free = nullptr;
  b->face_free = nullptr;
  b->horizon_count = b->cone_count = b->merged_count = 0;
  b->broken = 0;
}

// Moves the hull back by the first point and counts it; true when Euler's formula holds.
bool hb_finish(HullBuilder* b, v3 origin) {
  u32 faces = 0, edges = 0, vertices = 0;
  for (HbLink* l = b->faces.next; l != &b->faces; l = l->next) {
    HullBuildFace* f = as_face(l);
    HullBuildEdge* e = f->edge;
    u32 n = 0;
    do {
      e->vertex->on_hull = 1;
      ++edges;
      e = e->next;
    } while (e != f->edge && ++n < 512);
    if (n >= 512) return false;
    // Shifting the points by the origin moves the plane along: n · (p + origin) = d + n · origin.
    f->d += v3_dot(f->normal, origin);
    f->centroid = v3_add(f->centroid, origin);
    ++faces;
  }
  b->interior_point = v3_add(b->interior_point, origin);
  for (HbLink* l = b->vertices.next; l != &b->vertices;) {
    HbLink* next = l->next;
    HullBuildVertex* v = as_vertex(l);
    if (v->on_hull) {
      v->position = v3_add(v->position, origin);
      ++vertices;
    } else {
      // A vertex that merges took out of every loop may still be listed; it must not be counted or
      // numbered.
      list_remove(l);
    }
    l = next;
  }
  b->final_vertex_count = vertices;
  b->final_edge_count = edges;
  b->final_face_count = faces;
  // Each edge was counted from both sides, hence the half: a cube gives 8 + 6 − 24 / 2 = 2.
  return (i64)vertices + (i64)faces - (i64)(edges / 2) == 2 && faces > 3;
}

// ---- the blob ----------------------------------------------------------------------------------

template <typename T>
T* hb_array(BlobBuilder* bb, BlobPtr* field, u32 count, u32 type_size, u32 bytes, const char* type_name) {
  // An empty array still takes one byte, while the field records the true size.
  void* p = blob_builder_alloc(bb, bytes ? bytes : 1, 4);
  blob_builder_record(bb, &field->offset, p);
  field->size = bytes;
  field->type_size = type_size;
  field->typehash = reflect_typehash(type_name);
  (void)count;
  return (T*)p;
}

// Solid mass properties into the root: volume, centre, principal frame and moments, radii, area.
bool hb_mass_properties(HullBlob* root, const v3* verts, const v4* planes, const HullHalfEdge* half_edges,
                        const u8* face_edges, u32 V, u32 F) {
  // The solid is cut into tetrahedra that join this vertex to the triangles of each face.
  // Measuring from it keeps the products small for a hull far from the origin.
  v3 o = verts[0];
  f64 v6 = 0, area_sum = 0;
  f64 m1[3] = {0, 0, 0};
  f64 s[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
  for (u32 f = 0; f < F; ++f) {
    u32 h0 = face_edges[f];
    v3 a3 = v3_sub(verts[half_edges[h0].vertex], o);
    u32 h = half_edges[h0].next;
    u32 guard = 0;
    // A fan from the first corner: the loop 0, 1, 2, 3 gives (0, 1, 2) and (0, 2, 3), and n
    // corners give n − 2 triangles.
    while (half_edges[h].next != h0 && ++guard < 512) {
      v3 b3 = v3_sub(verts[half_edges[h].vertex], o);
      v3 c3 = v3_sub(verts[half_edges[half_edges[h].next].vertex], o);
      f64 a[3] = {a3.x, a3.y, a3.z}, bb[3] = {b3.x, b3.y, b3.z}, c[3] = {c3.x, c3.y, c3.z};
      // Six times the signed volume of the tetrahedron, positive for a face that turns outwards.
      f64 D = a[0] * (bb[1] * c[2] - bb[2] * c[1]) + a[1] * (bb[2] * c[0] - bb[0] * c[2]) + a[2] * (bb[0] * c[1] - bb[1] * c[0]);
      v6 += D;
      f64 t[3] = {a[0] + bb[0] + c[0], a[1] + bb[1] + c[1], a[2] + bb[2] + c[2]};
      for (u32 i = 0; i < 3; ++i) {
        m1[i] += D * t[i];
        // Over 120, this sum is the integral of x_i · x_j over the tetrahedron. Only the upper
        // triangle of s is filled.
        for (u32 j = i; j < 3; ++j) s[i][j] += D * (a[i] * a[j] + bb[i] * bb[j] + c[i] * c[j] + t[i] * t[j]);
      }
      f64 e1[3] = {bb[0] - a[0], bb[1] - a[1], bb[2] - a[2]}, e2[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
      f64 cx = e1[1] * e2[2] - e1[2] * e2[1], cy = e1[2] * e2[0] - e1[0] * e2[2], cz = e1[0] * e2[1] - e1[1] * e2[0];
      // Twice the triangle's area. Faces through the reference vertex add no volume but still
      // count here.
      area_sum += sqrt(cx * cx + cy * cy + cz * cz);
      h = half_edges[h].next;
    }
  }
  if (!(v6 > 0.0)) return false;
  // The centroid of a tetrahedron with one corner at zero is the sum of the other three over 4,
  // and D weights it by volume.
  f64 c[3] = {m1[0] * 0.25 / v6, m1[1] * 0.25 / v6, m1[2] * 0.25 / v6};
  v3 center = v3{(f32)(o.x + c[0]), (f32)(o.y + c[1]), (f32)(o.z + c[2])};
  if (!(area_sum > 0.0)) return false;
  f32 inner = 3.4028235e38f;
  for (u32 f = 0; f < F; ++f) {
    f32 dist = planes[f].w - (planes[f].x * center.x + planes[f].y * center.y + planes[f].z * center.z);
    inner = dist < inner ? dist : inner;
  }
  if (!(inner > 0.0f)) return false;
  f64 vol = v6 / 6.0;
  f64 A[3][3];
  // The inertia about the reference vertex is moved to the centre by the parallel axis rule and
  // then divided by the volume, which leaves the value for unit mass.
  A[0][0] = ((s[1][1] + s[2][2]) / 120.0 - vol * (c[1] * c[1] + c[2] * c[2])) / vol;
  A[1][1] = ((s[0][0] + s[2][2]) / 120.0 - vol * (c[0] * c[0] + c[2] * c[2])) / vol;
  A[2][2] = ((s[0][0] + s[1][1]) / 120.0 - vol * (c[0] * c[0] + c[1] * c[1])) / vol;
  A[0][1] = A[1][0] = (-s[0][1] / 120.0 + vol * c[0] * c[1]) / vol;
  A[0][2] = A[2][0] = (-s[0][2] / 120.0 + vol * c[0] * c[2]) / vol;
  A[1][2] = A[2][1] = (-s[1][2] / 120.0 + vol * c[1] * c[2]) / vol;
  f64 R[3][3];
  math_sym3_eigen(A, R);
  f64 qx, qy, qz, qw;
  f64 tr = R[0][0] + R[1][1] + R[2][2];
  // The branches divide by a component that is not close to zero. Half a turn about x has the
  // diagonal 1, −1, −1 and a trace of −1, so the first formula would divide by zero; the next
  // branch gives sq = 2, qx = 1 and qw = 0.
  if (tr >= 0) {
    f64 sq = sqrt(tr + 1.0);
    qw = 0.5 * sq;
    f64 k = 0.5 / sq;
    qx = (R[2][1] - R[1][2]) * k;
    qy = (R[0][2] - R[2][0]) * k;
    qz = (R[1][0] - R[0][1]) * k;
  } else if (R[0][0] >= R[1][1] && R[0][0] >= R[2][2]) {
    f64 sq = sqrt(1.0 + R[0][0] - R[1][1] - R[2][2]);
    qx = 0.5 * sq;
    f64 k = 0.5 / sq;
    qy = (R[0][1] + R[1][0]) * k;
    qz = (R[0][2] + R[2][0]) * k;
    qw = (R[2][1] - R[1][2]) * k;
  } else if (R[1][1] >= R[2][2]) {
    f64 sq = sqrt(1.0 + R[1][1] - R[0][0] - R[2][2]);
    qy = 0.5 * sq;
    f64 k = 0.5 / sq;
    qx = (R[0][1] + R[1][0]) * k;
    qz = (R[1][2] + R[2][1]) * k;
    qw = (R[0][2] - R[2][0]) * k;
  } else {
    f64 sq = sqrt(1.0 + R[2][2] - R[0][0] - R[1][1]);
    qz = 0.5 * sq;
    f64 k = 0.5 / sq;
    qx = (R[0][2] + R[2][0]) * k;
    qy = (R[1][2] + R[2][1]) * k;
    qw = (R[1][0] - R[0][1]) * k;
  }
  f64 ql = sqrt(qx * qx + qy * qy + qz * qz + qw * qw);
  root->principal_frame = ql > 0 ? quat{(f32)(qx / ql), (f32)(qy / ql), (f32)(qz / ql), (f32)(qw / ql)} : quat{0, 0, 0, 1};
  // The solver is taken to leave the principal moments on the diagonal of A and their axes in the
  // columns of R.
  root->principal_inertia = v3{(f32)A[0][0], (f32)A[1][1], (f32)A[2][2]};
  root->center = center;
  root->volume = (f32)vol;
  root->inner_radius = inner;
  f32 rc = 0, ro = 0;
  for (u32 i = 0; i < V; ++i) {
    rc = fmaxf(rc, sqrtf(v3_len_sq(v3_sub(verts[i], center))));
    ro = fmaxf(ro, sqrtf(v3_len_sq(verts[i])));
  }
  root->radius_about_center = rc;
  root->radius_about_origin = ro;
  root->area = (f32)(0.5 * area_sum);
  return true;
}

// Only ATTEMPT_EXCEEDED makes hull_build try again with fewer vertices; the other failures are
// final.
enum AttemptResult { ATTEMPT_OK, ATTEMPT_NO_VOLUME, ATTEMPT_EXCEEDED, ATTEMPT_REFUSED };

AttemptResult hb_attempt(const HullBuildDesc* desc, Allocator* allocator, u32 budget, HullBlob** out) {
  // The blob is finished into `allocator` while this scope is open, so the scratch memory has to
  // come from another arena, or ending the scope would take the blob with it.
  Arena* scratch = tctx_scratch_arena(allocator_get_arena(allocator));
  TempScope scope;
  temp_scope_begin(&scope, scratch);
  u32 count = desc->count;
  HullBuilder* b = (HullBuilder*)arena_alloc(scratch, sizeof(HullBuilder), 16, 1);
  b->vertex_capacity = count + 4;
  // A closed hull of n vertices has at most 2n − 4 faces and 6n − 12 directed edges. For a budget
  // of 128 that is 252 and 756; the pools hold 630 and 3024, because the cone exists before the
  // faces it replaces are freed. The subtractions need the budget of at least 4 that hull_build
  // ensures.
  b->edge_capacity = budget * 24 > 96 ? budget * 24 - 48 : 48;
  b->face_capacity = 5 * (budget - 2) > 16 ? 5 * (budget - 2) : 16;
  b->horizon_capacity = 3 * (budget - 2) > 6 ? 3 * (budget - 2) : 6;
  b->cone_capacity = b->horizon_capacity;
  b->merged_capacity = 2 * budget - 4 > 4 ? 2 * budget - 4 : 4;
  b->horizon_stack_capacity = b->merged_capacity;
  b->vertex_pool = (HullBuildVertex*)arena_alloc(scratch, sizeof(HullBuildVertex) * b->vertex_capacity, 16, 0);
  b->edge_pool = (HullBuildEdge*)arena_alloc(scratch, sizeof(HullBuildEdge) * b->edge_capacity, 16, 0);
  b->face_pool = (HullBuildFace*)arena_alloc(scratch, sizeof(HullBuildFace) * b->face_capacity, 16, 0);
  b->horizon = (HullBuildEdge**)arena_alloc(scratch, sizeof(void*) * b->horizon_capacity, 16, 0);
  b->cone = (HullBuildFace**)arena_alloc(scratch, sizeof(void*) * b->cone_capacity, 16, 0);
  b->merged = (HullBuildFace**)arena_alloc(scratch, sizeof(void*) * b->merged_capacity, 16, 0);
  b->horizon_stack = (HorizonEntry*)arena_alloc(scratch, sizeof(HorizonEntry) * b->horizon_stack_capacity, 16, 0);
  list_init(&b->orphans);
  list_init(&b->vertices);
  list_init(&b->faces);
  v3* pts = (v3*)arena_alloc(scratch, sizeof(v3) * count, 16, 0);
  v3 origin = desc->points[0];
  bool finite = true;
  for (u32 i = 0; i < count; ++i) {
    // Finite inputs can still overflow here: 3e38 − (−3e38) is infinite, and the attempt then
    // fails without a build.
    pts[i] = v3_sub(desc->points[i], origin);
    finite = finite && v3_finite(pts[i]);
  }
  bool built = finite && hb_build(b, pts, count, budget, desc->tolerance);
  // Shallow bumps (a point just outside a flat face, as a die's face marks are) would split the
  // face into a fan of faces tilted a fraction of a degree: the hull is built again without them.
  // Should that build fail, the hull with the bumps stands.
  if (built && hb_mark_flat_vertices(b) > 0) {
    v3* rest = (v3*)arena_alloc(scratch, sizeof(v3) * count, 16, 0);
    u32 kept = hb_unmarked_points(b, pts, count, rest);
    // Fewer than four points make no solid, so the hull with its bumps is kept in that case.
    if (kept >= 4 && kept < count) {
      hb_reset(b);
      if (!hb_build(b, rest, kept, budget, desc->tolerance)) {
        // The failed build has overwritten the pools, and the same points give the same hull
        // again.
        hb_reset(b);
        built = hb_build(b, pts, count, budget, desc->tolerance);
      }
    }
  }
  // Overflowed differences, a flat start, a broken merge and a failed Euler count all end here.
  if (!built || !hb_finish(b, origin)) {
    LOG_ERROR(kChannel, "hull_build: % points are collinear or coplanar (no volume)", count);
    temp_scope_end(&scope);
    return ATTEMPT_NO_VOLUME;
  }
  u32 V = b->final_vertex_count, F = b->final_face_count, H = b->final_edge_count;
  // Has to come before the numbering: `numbered` has 256 entries, and the blob stores the indices
  // in bytes.
  if (V > HULL_MAX_VERTICES || F > HULL_MAX_FACES || H > HULL_MAX_HALF_EDGES) {
    temp_scope_end(&scope);
    return ATTEMPT_EXCEEDED;
  }

  // Numbering: vertices and faces in list order, half-edges pairwise per face loop.
  u32 vi = 0, fi = 0, hi = 0;
  for (HbLink* l = b->vertices.next; l != &b->vertices; l = l->next) as_vertex(l)->index = (i32)vi++;
  for (HbLink* l = b->faces.next; l != &b->faces; l = l->next) as_face(l)->index = (i32)fi++;
  HullBuildEdge* numbered[HULL_MAX_HALF_EDGES];
  for (HbLink* l = b->faces.next; l != &b->faces; l = l->next) {
    HullBuildFace* f = as_face(l);
    HullBuildEdge* e = f->edge;
    do {
      // An edge and its twin get neighbouring numbers, the even one first, as hull_validate
      // demands. A twin numbered from an earlier face is passed over.
      if (e->index < 0) {
        QX_ASSERT(hi + 1 < HULL_MAX_HALF_EDGES);
        e->index = (i32)hi;
        numbered[hi++] = e;
        e->twin->index = (i32)hi;
        numbered[hi++] = e->twin;
      }
      e = e->next;
    } while (e != f->edge);
  }

  // The blob, on a second scope of the scratch arena.
  BlobBuilder bb;
  blob_builder_begin(&bb, scratch);
  HullBlob* root = (HullBlob*)blob_builder_alloc(&bb, sizeof(HullBlob), 16);
  u32 vp = hull_padded_count(V), fp = hull_padded_count(F);
  v3* verts = hb_array<v3>(&bb, &root->vertices, V, 12, V * 12, "v3");
  v4* planes = hb_array<v4>(&bb, &root->planes, F, 16, F * 16, "v4");
  HullHalfEdge* half_edges = hb_array<HullHalfEdge>(&bb, &root->half_edges, H, 4, H * 4, "HullHalfEdge");
  u8* vertex_edges = hb_array<u8>(&bb, &root->vertex_edges, V, 1, V, "u8");
  u8* face_edges = hb_array<u8>(&bb, &root->face_edges, F, 1, F, "u8");
  f32* vsoa = hb_array<f32>(&bb, &root->vertices_soa, 3 * vp, 4, vp * 12, "f32");
  f32* nsoa = hb_array<f32>(&bb, &root->normals_soa, 3 * fp, 4, fp * 12, "f32");
  for (HbLink* l = b->vertices.next; l != &b->vertices; l = l->next) verts[as_vertex(l)->index] = as_vertex(l)->position;
  for (HbLink* l = b->faces.next; l != &b->faces; l = l->next) {
    HullBuildFace* f = as_face(l);
    planes[f->index] = v4{f->normal.x, f->normal.y, f->normal.z, f->d};
    face_edges[f->index] = (u8)f->edge->index;
  }
  for (u32 h = 0; h < H; ++h) {
    HullBuildEdge* e = numbered[h];
    half_edges[h] = HullHalfEdge{(u8)e->next->index, (u8)e->twin->index, (u8)e->vertex->index, (u8)e->face->index};
    // Later half-edges overwrite earlier ones, so the highest-numbered one leaving the vertex
    // remains.
    vertex_edges[e->vertex->index] = (u8)h;
  }
  for (u32 i = 0; i < vp; ++i) {
    // With 6 vertices the rows have 8 lanes, and lanes 6 and 7 repeat vertex 0, so padding can tie
    // in a support search but never beat a real vertex.
    v3 p = verts[i < V ? i : 0];
    vsoa[i] = p.x;
    vsoa[vp + i] = p.y;
    vsoa[2 * vp + i] = p.z;
  }
  for (u32 i = 0; i < F; ++i) {
    nsoa[i] = planes[i].x;
    nsoa[fp + i] = planes[i].y;
    nsoa[2 * fp + i] = planes[i].z;
  }
  aabb bounds = aabb{verts[0], verts[0]};
  for (u32 i = 1; i < V; ++i) bounds = aabb_union(bounds, aabb{verts[i], verts[i]});
  root->bounds = bounds;
  root->vertex_count = V;
  root->face_count = F;
  root->half_edge_count = H;
  bool mass = hb_mass_properties(root, verts, planes, half_edges, face_edges, V, F);
  // The root and its arrays lie in scratch memory that ends with the scope below; from there on
  // only `blob` may be read.
  HullBlob* blob = (HullBlob*)blob_builder_finish(&bb, allocator);
  blob_builder_end(&bb);
  temp_scope_end(&scope);
  // The check runs on the finished blob, so it also covers the offsets its readers will follow.
  if (blob && mass && QX_PHYS_NS::hull_validate(blob)) {
    *out = blob;
    return ATTEMPT_OK;
  }
  // A blob refused by the final checks goes back to the allocator it came from.
  if (blob) allocator->free(allocator->ctx, blob);
  LOG_ERROR(kChannel, "hull_build: the hull of % points has no volume or broken topology", count);
  return ATTEMPT_REFUSED;
}

u32 hb_result(AttemptResult r) { return r == ATTEMPT_OK ? HULL_BUILD_OK : HULL_BUILD_NO_HULL; }

}  // namespace

u32 hull_build(const HullBuildDesc* desc, Allocator* allocator, HullBlob** out) {
  *out = nullptr;
  if (desc->count < 4) {
    LOG_ERROR(kChannel, "hull_build: % points, a hull needs at least 4", desc->count);
    return HULL_BUILD_TOO_FEW_POINTS;
  }
  for (u32 i = 0; i < desc->count; ++i) {
    const v3 p = desc->points[i];
    f32 c[3] = {p.x, p.y, p.z};
    for (u32 k = 0; k < 3; ++k) {
      u32 bits;
      memcpy(&bits, &c[k], 4);
      // An exponent field of all ones means infinity or NaN. Testing the bits still works where
      // the compiler is allowed to assume finite numbers.
      if ((bits & 0x7f800000u) == 0x7f800000u) {
        LOG_ERROR(kChannel, "hull_build: point % is not finite", i);
        return HULL_BUILD_NOT_FINITE;
      }
    }
  }
  u32 budget = desc->max_vertices == 0 ? HULL_MAX_VERTICES : desc->max_vertices;
  // Zero has already become the limit of 128; 1 to 3 are raised to 4, the corners of a
  // tetrahedron, and 500 falls to 128.
  budget = budget < 4 ? 4 : (budget > HULL_MAX_VERTICES ? HULL_MAX_VERTICES : budget);
  AttemptResult r = hb_attempt(desc, allocator, budget, out);
  if (r != ATTEMPT_EXCEEDED) return hb_result(r);
  // The half-edge limit is what bounds a safe vertex count: 44 vertices have at most 6 · 44 − 12 =
  // 252 half-edges and fit in 256, while 45 may have 258.
  u32 second = budget < HULL_BUILD_REBUILD_VERTICES ? budget : HULL_BUILD_REBUILD_VERTICES;
  LOG_WARN(kChannel, "hull_build: % vertices exceed the face or edge limit, rebuilding with %", budget, second);
  bool exceeded = false;
  r = hb_attempt(desc, allocator, second, out);
  exceeded = r == ATTEMPT_EXCEEDED;
  QX_ASSERT(!exceeded);
  // `out` is written only by a successful attempt, so it is still null after a failure.
  return hb_result(r);
}
