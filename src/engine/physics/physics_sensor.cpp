// Sensor rows, the sensor stage of the step, sensor events and the overlap query.
#include "engine/physics/physics_sensor.h"

#include "engine/physics/physics_backend.h"
#include "engine/physics_collision/physics_query.h"
#include "os/core/os_log.h"

#include <math.h>
#include <string.h>

// Keeps, for each sensor row, a list of overlapping shapes sorted by shape index, and reports how
// it changes. In the step, a lane first sets up its scratch with phys_sensor_lane_begin, then
// phys_sensor_test_range gathers candidates from the trees, sorts them and marks the rows whose
// list differs. The new lists stay in the lane arenas until phys_sensor_events merges them into
// the world-heap lists, so that call must come after the tests and before the arenas are reset.
// Adding and removing sensors edits the shared row array and must not overlap the stage.
QX_PHYS_NS_BEGIN

// ---- rows ------------------------------------------------------------------------------------

static PhysicsShapeRef phys_sensor_ref(const PhysicsWorld* w, const PhysShape* s) {
  PhysicsShapeRef r;
  r.body_index = s->body;
  // The generation is stored with the index so that a later comparison can tell a reused body
  // index from the earlier body.
  r.body_generation = w->slots[s->body].generation;
  r.shape_key = (i32)s->key;
  return r;
}

static void phys_sensor_emit(PhysicsWorld* w, bool begin, PhysicsShapeRef sensor, PhysicsShapeRef visitor) {
  PhysicsSensorEvent** list = begin ? &w->sensor_begin : &w->sensor_end;
  u32* count = begin ? &w->sensor_begin_count : &w->sensor_end_count;
  u32* cap = begin ? &w->sensor_begin_capacity : &w->sensor_end_capacity;
  *list = (PhysicsSensorEvent*)phys_array_reserve(w, *list, *count, cap, *count + 1, sizeof(PhysicsSensorEvent));
  (*list)[*count].sensor = sensor;
  (*list)[*count].visitor = visitor;
  ++*count;
}

void phys_sensor_add(PhysicsWorld* w, u32 shape) {
  // The lane scratch is made when the first sensor is added. Zeroing it gives largest = 0, so a
  // lane's first buffer takes the minimum size.
  if (!w->sensor_lanes) {
    w->sensor_lanes = (PhysSensorLane*)phys_world_realloc(w, nullptr, 0, sizeof(PhysSensorLane) * w->lane_count, 64);
    memset(w->sensor_lanes, 0, sizeof(PhysSensorLane) * w->lane_count);
  }
  u32 row = w->sensor_row_count;
  w->sensors = (PhysSensor*)phys_array_reserve(w, w->sensors, row, &w->sensor_capacity, row + 1, sizeof(PhysSensor));
  // A zeroed row has no list and capacity 0, which makes the first merge allocate one.
  memset(&w->sensors[row], 0, sizeof(PhysSensor));
  w->sensors[row].shape = shape;
  w->shapes[shape].sensor_row = row;
  w->sensor_row_count = row + 1;
}

void phys_sensor_remove(PhysicsWorld* w, u32 shape) {
  PhysShape* s = &w->shapes[shape];
  u32 row = s->sensor_row;
  // A shape without a row is left alone, which makes a second removal harmless since the first one
  // sets sensor_row to PHYS_NONE.
  if (row == PHYS_NONE || row >= w->sensor_row_count) return;
  PhysSensor* sn = &w->sensors[row];
  // The reference takes its generation from the body's slot, so the sensor must be removed before
  // that slot gets a new generation.
  PhysicsShapeRef me = phys_sensor_ref(w, s);
  for (u32 i = 0; i < sn->count; ++i) phys_sensor_emit(w, false, me, sn->overlaps[i].ref);
  if (sn->overlaps) tlsf_allocator_free(w->heap, sn->overlaps);
  u32 last = w->sensor_row_count - 1;
  // The last row fills the gap. With rows 0 to 4 and row 1 removed, row 4 moves to 1 and its
  // shape's sensor_row becomes 1.
  if (row != last) {
    *sn = w->sensors[last];
    w->shapes[sn->shape].sensor_row = row;
  }
  // The vacated row still holds the moved row's list pointer. Clearing it leaves that list with a
  // single owner.
  memset(&w->sensors[last], 0, sizeof(PhysSensor));
  w->sensor_row_count = last;
  s->sensor_row = PHYS_NONE;
}

// ---- the exact test --------------------------------------------------------------------------

static bool phys_shape_convex(const PhysShape* s) {
  return s->type == ColliderType_Sphere || s->type == ColliderType_Capsule || s->type == ColliderType_Box ||
         s->type == ColliderType_Hull;
}

static bool phys_shape_mesh_kind(const PhysShape* s) {
  return s->type == ColliderType_Terrain || s->type == ColliderType_TriMesh;
}

// World pose of a shape under its body's pose.
static void phys_sensor_shape_pose(const PhysShape* s, const PhysBodyStateRow* st, v3* position, quat* rotation) {
  quat br = quat_normalize(st->rotation);
  *position = v3_add(quat_rotate(br, s->position), st->position);
  *rotation = quat_normalize(quat_mul(br, s->rotation));
}

u32 phys_sensor_overlap_test(const PhysicsWorld* w, const PhysShape* a, const PhysBodyStateRow* pa, const PhysShape* b,
                             const PhysBodyStateRow* pb) {
  bool mesh_a = phys_shape_mesh_kind(a), mesh_b = phys_shape_mesh_kind(b);
  // Types that are neither convex nor a mesh kind, such as triangles and compounds, report no
  // overlap, as do two mesh kinds.
  if ((!mesh_a && !phys_shape_convex(a)) || (!mesh_b && !phys_shape_convex(b)) || (mesh_a && mesh_b)) return 0;
  // A mesh or terrain is the frame the convex shape is placed in; two convex shapes are tested in
  // the sensor's frame with the convex overlap query.
  if (mesh_b) {
    // Shape and pose are swapped together, so that from here on a mesh or terrain can only be a.
    const PhysShape* t = a;
    a = b, b = t;
    const PhysBodyStateRow* tp = pa;
    pa = pb, pb = tp;
  }
  v3 position_a, position_b;
  quat rotation_a, rotation_b;
  phys_sensor_shape_pose(a, pa, &position_a, &rotation_a);
  phys_sensor_shape_pose(b, pb, &position_b, &rotation_b);
  quat inverse = quat_conj(rotation_a);
  Collider cb;
  phys_shape_copy(&cb, w, b);
  // Brings b into a's frame. With a at x = 5 turned 90 degrees about z and b at x = 7, the world
  // offset (2, 0, 0) becomes (0, -2, 0).
  v3 position = quat_rotate(inverse, v3_sub(position_b, position_a));
  quat rotation = quat_normalize(quat_mul(inverse, rotation_b));
  // The mesh is passed straight from the cooked table because phys_shape_copy does not fill in a
  // triangle mesh.
  if (a->type == ColliderType_TriMesh)
    return physics_overlap_mesh((const PhysicsMeshBlob*)w->cooked[a->geom.index], &cb, position, rotation) ? 1u : 0u;
  if (a->type == ColliderType_Terrain)
    return physics_overlap_terrain(&w->terrains[a->geom.index].terrain, &cb, position, rotation) ? 1u : 0u;
  Collider ca;
  phys_shape_copy(&ca, w, a);
  return physics_overlap_convex(&ca, &cb, position, rotation) ? 1u : 0u;
}

// ---- the sensor stage ------------------------------------------------------------------------

u32 phys_sensor_chunk_size(u32 sensors, u32 lanes) {
  // Aims at PHYS_SENSOR_CHUNKS_PER_LANE chunks per lane, rounding the size up. For 1000 sensors on
  // 4 lanes, per is 128 and the size is 1127 / 128 = 8. The result stays between 1 and
  // PHYS_SENSOR_CHUNK_MAX; lanes must not be 0.
  u32 per = lanes * PHYS_SENSOR_CHUNKS_PER_LANE;
  u32 size = (sensors + per - 1) / per;
  return size < 1 ? 1 : (size > PHYS_SENSOR_CHUNK_MAX ? PHYS_SENSOR_CHUNK_MAX : size);
}

void phys_sensor_lane_begin(PhysicsWorld* w, u32 lane, u64 seq) {
  PhysSensorLane* sl = &w->sensor_lanes[lane];
  Arena* arena = w->step_lanes[lane].arena;
  // Rounds up to whole 64-bit words: 65 rows need 2. With no rows one word is still allocated.
  u32 words = (w->sensor_row_count + 63) / 64;
  sl->seq = seq;
  sl->changed_words = words;
  sl->changed = (u64*)arena_alloc(arena, sizeof(u64) * (words ? words : 1), 64, 1);
  // The arena was reset at step start: the buffer is made again in every step.
  // Room for twice the longest list of the lane's last sensor stage (the capacity would otherwise
  // double in every step).
  u32 cap = sl->largest * 2 > PHYS_SENSOR_BUFFER_MIN ? sl->largest * 2 : PHYS_SENSOR_BUFFER_MIN;
  sl->largest = 0;
  sl->buffer = (PhysSensorEntry*)arena_alloc(arena, sizeof(PhysSensorEntry) * cap, 64, 0);
  sl->buffer_capacity = cap;
}

// The slot's set must be a real index into w->sets, which is why phys_sensor_test checks for a
// pending body before it asks for the sensor's pose.
static const PhysBodyStateRow* phys_sensor_pose(const PhysicsWorld* w, u32 body) {
  const PhysBodySlot* sl = &w->slots[body];
  return &w->sets[sl->set].states[sl->row];
}

// Context handed through the tree queries to phys_sensor_candidate. The count runs on across both
// tree walks, so their hits end up in one buffer.
struct PhysSensorQuery {
  const PhysicsWorld* w;
  PhysSensorLane* lane;
  Arena* arena;
  const PhysSensor* sensor;
  const PhysShape* shape;
  const PhysBodyStateRow* pose;
  u32 count;
  bool sensor_moved;
  bool static_tree;
};

// Binary search for the first entry not below the shape index, which relies on the list being
// sorted. The reference is compared too, since a shape index can be reused by another shape.
static bool phys_sensor_in_list(const PhysSensor* sn, u32 shape, PhysicsShapeRef ref) {
  u32 lo = 0, hi = sn->count;
  while (lo < hi) {
    u32 mid = (lo + hi) / 2;
    if (sn->overlaps[mid].shape < shape) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo == sn->count || sn->overlaps[lo].shape != shape) return false;
  const PhysicsShapeRef* o = &sn->overlaps[lo].ref;
  return o->body_index == ref.body_index && o->body_generation == ref.body_generation && o->shape_key == ref.shape_key;
}

static bool phys_sensor_candidate(u32, u64 user, void* context) {
  PhysSensorQuery* q = (PhysSensorQuery*)context;
  const PhysicsWorld* w = q->w;
  u32 vi = (u32)user;
  const PhysShape* v = &w->shapes[vi];
  const PhysShape* s = q->shape;
  // A visitor must have the SENSOR_ROW bit set and the SENSOR bit clear, so sensors do not report
  // one another.
  if ((v->flags & (PHYS_SHAPE_SENSOR | PHYS_SHAPE_SENSOR_ROW)) != PHYS_SHAPE_SENSOR_ROW) return true;
  if (v->body == s->body) return true;
  if (q->static_tree && w->bodies[v->body].type == PHYSICS_BODY_STATIC) return true;
  if (phys_shape_mesh_kind(v) && phys_shape_mesh_kind(s)) return true;
  // A shared non-zero group overrides the masks: 3 with 3 passes, -3 with -3 is refused. Otherwise
  // each shape's category must be in the other's mask.
  bool grouped = v->group != 0 && v->group == s->group;
  if (grouped && v->group < 0) return true;
  if (!grouped && (!(v->category & s->mask) || !(v->mask & s->category))) return true;
  PhysicsShapeRef ref = phys_sensor_ref(w, v);
  // If neither shape moved in this step, their last result still holds, so membership in the
  // current list replaces the exact test.
  if (!q->sensor_moved && v->moved_stamp != w->step_stamp) {
    if (!phys_sensor_in_list(q->sensor, vi, ref)) return true;
  } else if (!phys_sensor_overlap_test(w, s, q->pose, v, phys_sensor_pose(w, v->body))) {
    return true;
  }
  PhysSensorLane* sl = q->lane;
  if (q->count == sl->buffer_capacity) {
    // Arena blocks are not freed singly. The entries gathered so far are copied to a block twice
    // the size and the old one is left behind.
    u32 cap = sl->buffer_capacity * 2;
    PhysSensorEntry* p = (PhysSensorEntry*)arena_alloc(q->arena, sizeof(PhysSensorEntry) * cap, 64, 0);
    memcpy(p, sl->buffer, sizeof(PhysSensorEntry) * q->count);
    sl->buffer = p;
    sl->buffer_capacity = cap;
  }
  sl->buffer[q->count].shape = vi;
  sl->buffer[q->count].ref = ref;
  q->count++;
  return true;
}

static bool phys_sensor_first_hit(u32, u64, void* context) {
  *(bool*)context = true;
  // One hit answers the question, so false ends the walk, whereas phys_sensor_candidate returns
  // true to see further shapes.
  return false;
}

// Stable sort by shape index: insertion sort for short lists, else a bottom-up merge.
static void phys_sensor_sort(PhysSensorEntry* e, u32 n, Arena* arena) {
  if (n <= PHYS_SENSOR_INSERTION_MAX) {
    for (u32 i = 1; i < n; ++i) {
      PhysSensorEntry x = e[i];
      u32 j = i;
      while (j > 0 && e[j - 1].shape > x.shape) {
        e[j] = e[j - 1];
        --j;
      }
      e[j] = x;
    }
    return;
  }
  PhysSensorEntry* tmp = (PhysSensorEntry*)arena_alloc(arena, sizeof(PhysSensorEntry) * n, 64, 0);
  PhysSensorEntry* src = e;
  PhysSensorEntry* dst = tmp;
  for (u32 width = 1; width < n; width *= 2) {
    for (u32 lo = 0; lo < n; lo += 2 * width) {
      u32 mid = lo + width < n ? lo + width : n, hi = lo + 2 * width < n ? lo + 2 * width : n;
      // On equal indices the left run is taken first, which keeps the sort stable.
      u32 i = lo, j = mid, k = lo;
      while (i < mid && j < hi) dst[k++] = src[j].shape < src[i].shape ? src[j++] : src[i++];
      while (i < mid) dst[k++] = src[i++];
      while (j < hi) dst[k++] = src[j++];
    }
    PhysSensorEntry* t = src;
    src = dst;
    dst = t;
  }
  // Source and destination swap after each pass, so an odd number of passes ends in the temporary
  // block. 65 entries take 7 passes and are copied back; 200 take 8 and already lie in e.
  if (src != e) memcpy(e, src, sizeof(PhysSensorEntry) * n);
}

static bool phys_sensor_entry_equal(const PhysSensorEntry* a, const PhysSensorEntry* b) {
  return a->shape == b->shape && a->ref.body_index == b->ref.body_index &&
         a->ref.body_generation == b->ref.body_generation && a->ref.shape_key == b->ref.shape_key;
}

static void phys_sensor_test(PhysicsWorld* w, u32 lane, u32 row) {
  PhysSensorLane* sl = &w->sensor_lanes[lane];
  Arena* arena = w->step_lanes[lane].arena;
  PhysSensor* sn = &w->sensors[row];
  const PhysShape* s = &w->shapes[sn->shape];
  PhysSensorQuery q;
  memset(&q, 0, sizeof(q));
  q.w = w;
  q.lane = sl;
  q.arena = arena;
  q.sensor = sn;
  q.shape = s;
  // A sensor on a pending body skips the queries. Its count stays 0, so its present overlaps will
  // end.
  if (w->slots[s->body].set != PHYS_SLOT_PENDING) {
    q.pose = phys_sensor_pose(w, s->body);
    aabb box = phys_shape_tight_bounds(w, s, q.pose);
    q.sensor_moved = s->moved_stamp == w->step_stamp;
    // For a sensor that did not move, a quick look in the moved tree comes first. If nothing there
    // touches its box, the current list stands and the row is not marked.
    if (!q.sensor_moved && w->sim->moved_mode == 1) {
      bool hit = false;
      phys_tree_query_aabb(&w->sim->moved_tree, box, ~0ull, 0, phys_sensor_first_hit, &hit);
      if (!hit) return;
    }
    phys_tree_query_aabb(&w->trees[0], box, ~0ull, 0, phys_sensor_candidate, &q);
    // The second tree is walked only while sleeping sets exist, and static_tree makes the callback
    // pass over static bodies in it.
    if (w->sleeping_set_count) {
      q.static_tree = true;
      phys_tree_query_aabb(&w->trees[1], box, ~0ull, 0, phys_sensor_candidate, &q);
    }
  }
  if (q.count > sl->largest) sl->largest = q.count;
  phys_sensor_sort(sl->buffer, q.count, arena);
  // Both lists are sorted by shape index, so equal sets match entry by entry. An unchanged row
  // gets no bit and causes no merge.
  if (q.count == sn->count) {
    bool same = true;
    for (u32 i = 0; i < q.count && same; ++i) same = phys_sensor_entry_equal(&sl->buffer[i], &sn->overlaps[i]);
    if (same) return;
  }
  // The lane's buffer is used again for the next sensor, so a changed list needs a block of its
  // own that lives until the merge.
  PhysSensorEntry* list = (PhysSensorEntry*)arena_alloc(arena, sizeof(PhysSensorEntry) * (q.count ? q.count : 1), 16, 0);
  if (q.count) memcpy(list, sl->buffer, sizeof(PhysSensorEntry) * q.count);
  sn->next = list;
  sn->next_count = q.count;
  // Row 70 sets bit 6 of word 1. The bitmap belongs to this lane, so no atomic operation is
  // needed.
  sl->changed[row >> 6] |= 1ull << (row & 63);
}

void phys_sensor_test_range(PhysicsWorld* w, u32 lane, u32 first, u32 end) {
  for (u32 i = first; i < end; ++i) phys_sensor_test(w, lane, i);
}

// ---- events ----------------------------------------------------------------------------------

static void phys_sensor_merge(PhysicsWorld* w, u32 row) {
  // Walks the old and new lists side by side, which yields events in shape index order. From old
  // {2, 5} and new {5, 9} come an end for 2, nothing for 5 and a begin for 9.
  PhysSensor* sn = &w->sensors[row];
  PhysicsShapeRef me = phys_sensor_ref(w, &w->shapes[sn->shape]);
  const PhysSensorEntry* o = sn->overlaps;
  const PhysSensorEntry* n = sn->next;
  u32 i = 0, j = 0;
  while (i < sn->count && j < sn->next_count) {
    if (o[i].shape < n[j].shape) {
      phys_sensor_emit(w, false, me, o[i++].ref);
    } else if (n[j].shape < o[i].shape) {
      phys_sensor_emit(w, true, me, n[j++].ref);
    } else if (!phys_sensor_entry_equal(&o[i], &n[j])) {
      // The shape at this index was replaced: the old one leaves, the new one enters.
      phys_sensor_emit(w, false, me, o[i++].ref);
      phys_sensor_emit(w, true, me, n[j++].ref);
    } else {
      ++i;
      ++j;
    }
  }
  while (i < sn->count) phys_sensor_emit(w, false, me, o[i++].ref);
  while (j < sn->next_count) phys_sensor_emit(w, true, me, n[j++].ref);
  u32 cap = sn->capacity;
  if (sn->next_count > cap || !sn->overlaps) {
    // Capacity doubles until the list fits: 40 entries take a fresh list from 16 to 64. The old
    // block is freed without a copy because the new list replaces its contents entirely.
    u32 want = cap ? cap : PHYS_SENSOR_LIST_START;
    while (want < sn->next_count) want *= 2;
    if (sn->overlaps) tlsf_allocator_free(w->heap, sn->overlaps);
    sn->overlaps = (PhysSensorEntry*)phys_world_realloc(w, nullptr, 0, sizeof(PhysSensorEntry) * want, 16);
    sn->capacity = want;
  }
  if (sn->next_count) memcpy(sn->overlaps, sn->next, sizeof(PhysSensorEntry) * sn->next_count);
  sn->count = sn->next_count;
  // The new list lies in a lane arena, so the pointer is dropped before that memory is reset.
  sn->next = nullptr;
  sn->next_count = 0;
}

void phys_sensor_events(PhysicsWorld* w, u32 lanes, u64 seq) {
  u32 words = (w->sensor_row_count + 63) / 64;
  for (u32 k = 0; k < words; ++k) {
    u64 bits = 0;
    for (u32 l = 0; l < lanes; ++l) {
      const PhysSensorLane* sl = &w->sensor_lanes[l];
      // A lane that set up no scratch for this stage has an older seq, and its bitmap points into
      // memory that was since reset. Its words must not be read.
      if (sl->seq == seq && k < sl->changed_words) bits |= sl->changed[k];
    }
    while (bits) {
      // Taking the lowest set bit first visits rows in ascending order, whichever lane tested
      // them. Bit 6 of word 1 gives row 70.
      u32 row = k * 64 + (u32)__builtin_ctzll(bits);
      bits &= bits - 1;
      phys_sensor_merge(w, row);
    }
  }
}

// ---- inspection ------------------------------------------------------------------------------

u32 phys_sensor_get_overlaps(PhysicsWorld* w, PhysicsShapeRef ref, PhysicsShapeRef* out, u32 capacity) {
  if (ref.body_index >= w->slot_count) return 0;
  const PhysBodySlot* sl = &w->slots[ref.body_index];
  if (sl->generation != ref.body_generation || sl->set < 0) return 0;
  const PhysBody* b = &w->bodies[ref.body_index];
  // A negative first_shape means the body has no shapes and is turned into the PHYS_NONE that ends
  // the chain.
  for (u32 si = b->first_shape < 0 ? PHYS_NONE : (u32)b->first_shape; si != PHYS_NONE; si = w->shapes[si].next) {
    const PhysShape* s = &w->shapes[si];
    if (s->key != (u32)ref.shape_key) continue;
    u32 both = PHYS_SHAPE_SENSOR | PHYS_SHAPE_SENSOR_ROW;
    if ((s->flags & both) != both || s->sensor_row == PHYS_NONE) return 0;
    const PhysSensor* sn = &w->sensors[s->sensor_row];
    // At most capacity references are written, but the full count is returned. With 10 overlaps
    // and capacity 4, out gets 4 and the result is 10, so a caller can see that the list was cut
    // short.
    for (u32 i = 0; i < sn->count && i < capacity; ++i) out[i] = sn->overlaps[i].ref;
    return sn->count;
  }
  return 0;
}

QX_PHYS_NS_END
