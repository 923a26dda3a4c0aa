// World validation between steps: the broadphase and the contact bookkeeping must agree with the
// shapes. The first broken rule is logged on "physics" and the check answers false. Quadratic in
// the number of shapes; the step never runs it.
#include "engine/physics/physics_sim.h"
#include "os/core/os_log.h"

#include <string.h>

// Cross-checks the world's separate records of a shape: its proxy against the tree leaf, its fat
// box against the contacts found by pair key, its sensor flags against the sensor rows, and awake
// contacts against the boxes of their shapes. One helper decides which shape slots count, so the
// shape loops all skip the same ones. The contact and sensor passes come after the trees have been
// matched with the shapes' boxes. The world is left as it was; the sensor pass borrows scratch
// memory from the step arena and returns it.
QX_PHYS_NS_BEGIN

static bool phys_shape_live(const PhysicsWorld* w, u32 i) {
  // A shape without a body, or whose body slot is free or pending, is left out of the checks.
  u32 body = w->shapes[i].body;
  if (body == PHYS_NONE || body >= w->slot_count) return false;
  i32 set = w->slots[body].set;
  return set != PHYS_SLOT_FREE && set != PHYS_SLOT_PENDING;
}

// The comparison is exact on purpose of the rule: the leaf must hold the very same six floats, so
// a box that is merely close counts as broken.
static bool phys_fat_equal(const PhysTreeNode* n, aabb fat) {
  return n->min.x == fat.min.x && n->min.y == fat.min.y && n->min.z == fat.min.z && n->max.x == fat.max.x &&
         n->max.y == fat.max.y && n->max.z == fat.max.z;
}

u32 phys_world_validate(PhysicsWorld* w) {
  if (!w) return 0;
  u32 n = w->shape_high;
  // 1, 2: every live shape has a proxy in the right tree whose leaf holds its fat box.
  for (u32 i = 0; i < n; ++i) {
    if (!phys_shape_live(w, i)) continue;
    const PhysShape* s = &w->shapes[i];
    bool awake = w->slots[s->body].set == (i32)PHYS_SET_AWAKE;
    // Awake shapes belong in tree 0 and the others, static or asleep, in tree 1. So awake ==
    // in_static below is the wrong-tree case.
    bool in_static = s->proxy != PHYS_NONE && (s->proxy & PHYS_PROXY_STATIC);
    const PhysTree* tree = &w->trees[in_static ? 1 : 0];
    u32 proxy = s->proxy & ~PHYS_PROXY_STATIC;
    if (s->proxy == PHYS_NONE || awake == in_static || proxy >= tree->proxy_high) {
      LOG_ERROR("physics", "physics_world_validate: shape % has proxy % in the wrong tree", i, s->proxy);
      return 0;
    }
    u32 node = tree->proxies[proxy].node;
    const PhysTreeNode* leaf = node < tree->node_count ? &tree->nodes[node] : nullptr;
    // A leaf keeps its shape index in the height field.
    if (!leaf || !(leaf->word & PHYS_TREE_LEAF) || (leaf->word & PHYS_TREE_INDEX_MASK) != proxy || leaf->height != i ||
        !phys_fat_equal(leaf, s->fat)) {
      LOG_ERROR("physics", "physics_world_validate: shape %'s leaf does not hold its fat AABB", i);
      return 0;
    }
  }
  // 3: overlapping pairs that pass the filter have contacts.
  for (u32 j = 0; j < n; ++j) {
    if (!phys_shape_live(w, j)) continue;
    const PhysShape* a = &w->shapes[j];
    bool awake_a = w->slots[a->body].set == (i32)PHYS_SET_AWAKE;
    for (u32 k = j + 1; k < n; ++k) {
      if (!phys_shape_live(w, k)) continue;
      const PhysShape* b = &w->shapes[k];
      // Two shapes that are both not awake need no contact.
      if (!awake_a && w->slots[b->body].set != (i32)PHYS_SET_AWAKE) continue;
      if (!aabb_overlaps(a->fat, b->fat) || !phys_pair_passes(w, j, k)) continue;
      if (phys_contact_find(w, phys_pair_key(j, k)) == PHYS_NONE) {
        LOG_ERROR("physics", "physics_world_validate: shapes % and % overlap with no contact", j, k);
        return 0;
      }
    }
  }
  // 4, 5: sensor shapes and sensor rows.
  u32 sensors = 0;
  for (u32 i = 0; i < n; ++i) {
    if (!phys_shape_live(w, i)) continue;
    u32 f = w->shapes[i].flags;
    if ((f & PHYS_SHAPE_SENSOR) && (f & PHYS_SHAPE_SENSOR_ROW)) sensors++;
  }
  if (sensors != w->sensor_row_count) {
    LOG_ERROR("physics", "physics_world_validate: % sensor shapes, % sensor rows", sensors, w->sensor_row_count);
    return 0;
  }
  if (sensors) {
    TempScope scope;
    temp_scope_begin(&scope, w->step_arena);
    u32* owner = (u32*)arena_alloc(w->step_arena, sizeof(u32) * sensors, 16, 0);
    memset(owner, 0xff, sizeof(u32) * sensors);
    for (u32 i = 0; i < n; ++i) {
      if (!phys_shape_live(w, i)) continue;
      const PhysShape* s = &w->shapes[i];
      if (!((s->flags & PHYS_SHAPE_SENSOR) && (s->flags & PHYS_SHAPE_SENSOR_ROW))) continue;
      u32 row = s->sensor_row;
      // With equal counts, rows in range and no row taken twice, shapes and rows match one to one:
      // three sensors must hold rows 0, 1 and 2.
      if (row >= sensors || owner[row] != PHYS_NONE) {
        LOG_ERROR("physics", "physics_world_validate: sensor row % names shape %", row, i);
        temp_scope_end(&scope);
        return 0;
      }
      owner[row] = i;
    }
    temp_scope_end(&scope);
  }
  // 6: awake contacts still overlap.
  const PhysSim* sim = w->sim;
  if (sim) {
    for (u32 c = 0; c < sim->contact_high; ++c) {
      const PhysContact* ct = &sim->contacts[c];
      if (!(ct->flags & PHYS_CONTACT_LIVE) || ct->set != PHYS_CONTACT_SET_AWAKE) continue;
      if (!aabb_overlaps(w->shapes[ct->shape_a].fat, w->shapes[ct->shape_b].fat)) {
        LOG_ERROR("physics", "physics_world_validate: contact % outlived its overlap", c);
        return 0;
      }
    }
  }
  return 1;
}

QX_PHYS_NS_END
