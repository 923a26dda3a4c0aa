// Pair exclusion: bodies of one group (same non-zero key) do not collide when either is dynamic and
// the mask of one has the bit of the other's index. Each such pair gets a filter joint; filter
// joints vanish with their bodies, so they are made again whenever a body is recreated.
#include "engine/ecs/ecs_rigidbody/ecs_rigidbody_internal.h"
#include "engine/physics/physics_joint.h"
#include "os/core/os_log.h"

static u32 exclusion_home(i32 key, u32 capacity) { return ((u32)key * 2654435761u) & (capacity - 1); }

// The bucket that holds the group of `key`, or the empty bucket where it would go.
static u32 exclusion_bucket(const EcsRigidBodyWorld* rb, i32 key) {
  u32 mask = rb->exclusion_bucket_capacity - 1;
  u32 at = exclusion_home(key, rb->exclusion_bucket_capacity);
  while (rb->exclusion_buckets[at] && rb->exclusion_groups[rb->exclusion_buckets[at] - 1].key != key) at = (at + 1) & mask;
  return at;
}

static void exclusion_buckets_grow(EcsRigidBodyWorld* rb) {
  u32 capacity = rb->exclusion_bucket_capacity ? rb->exclusion_bucket_capacity * 2 : 64;
  rb->exclusion_buckets = (u32*)rb->maps_allocator.alloc(rb->maps_allocator.ctx, (u64)capacity * sizeof(u32), 16, 1);
  rb->exclusion_bucket_capacity = capacity;
  for (u32 g = 0; g < rb->exclusion_group_count; ++g) rb->exclusion_buckets[exclusion_bucket(rb, rb->exclusion_groups[g].key)] = g + 1;
}

static u32 exclusion_group_find_or_add(EcsRigidBodyWorld* rb, i32 key) {
  if (rb->exclusion_bucket_capacity < 2 * (rb->exclusion_group_count + 1)) exclusion_buckets_grow(rb);
  u32 at = exclusion_bucket(rb, key);
  if (rb->exclusion_buckets[at]) return rb->exclusion_buckets[at] - 1;
  rb->exclusion_groups = (ErbExclusionGroup*)ecs_v2_array_grow(rb, rb->exclusion_groups, &rb->exclusion_group_capacity,
                                                                rb->exclusion_group_count + 1, sizeof(ErbExclusionGroup));
  u32 g = rb->exclusion_group_count++;
  rb->exclusion_groups[g] = ErbExclusionGroup{key, ERB_EXCLUSION_END};
  rb->exclusion_buckets[at] = g + 1;
  return g;
}

// Removes an empty group: backward-shift removal from the table, then the last group moves into
// its place.
static void exclusion_group_remove(EcsRigidBodyWorld* rb, u32 g) {
  u32 mask = rb->exclusion_bucket_capacity - 1;
  u32 hole = exclusion_bucket(rb, rb->exclusion_groups[g].key);
  for (u32 j = (hole + 1) & mask; rb->exclusion_buckets[j]; j = (j + 1) & mask) {
    u32 home = exclusion_home(rb->exclusion_groups[rb->exclusion_buckets[j] - 1].key, rb->exclusion_bucket_capacity);
    // The entry at j may move back into the hole unless its home lies cyclically in (hole, j].
    bool stays = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
    if (stays) continue;
    rb->exclusion_buckets[hole] = rb->exclusion_buckets[j];
    hole = j;
  }
  rb->exclusion_buckets[hole] = 0;
  u32 last = --rb->exclusion_group_count;
  if (g != last) {
    rb->exclusion_groups[g] = rb->exclusion_groups[last];
    rb->exclusion_buckets[exclusion_bucket(rb, rb->exclusion_groups[g].key)] = g + 1;
  }
}

void ecs_v2_exclusion_leave(EcsRigidBodyWorld* rb, ErbBodyLink* link) {
  if (!link || !link->exclusion) return;
  u32 m = link->exclusion - 1;
  link->exclusion = 0;
  __atomic_add_fetch(&rb->counter_links, 1, __ATOMIC_RELAXED);
  __atomic_add_fetch(&rb->counter_exclusion, 1, __ATOMIC_RELAXED);
  ErbExclusionMember* members = rb->exclusion_members;
  u32 g = rb->exclusion_buckets[exclusion_bucket(rb, members[m].key)] - 1;
  ErbExclusionGroup* group = &rb->exclusion_groups[g];
  // Unlink from the group's list.
  if (group->first == m) {
    group->first = members[m].next;
  } else {
    for (u32 i = group->first; i != ERB_EXCLUSION_END; i = members[i].next)
      if (members[i].next == m) {
        members[i].next = members[m].next;
        break;
      }
  }
  if (group->first == ERB_EXCLUSION_END) exclusion_group_remove(rb, g);
  // The last member moves into the freed place; whatever pointed at it follows.
  u32 last = --rb->exclusion_member_count;
  if (m == last) return;
  members[m] = members[last];
  ErbExclusionGroup* moved_group = &rb->exclusion_groups[rb->exclusion_buckets[exclusion_bucket(rb, members[m].key)] - 1];
  if (moved_group->first == last) {
    moved_group->first = m;
  } else {
    for (u32 i = moved_group->first; i != ERB_EXCLUSION_END; i = members[i].next)
      if (members[i].next == last) {
        members[i].next = m;
        break;
      }
  }
  if (ErbBodyLink* moved_link = erb_link_find(rb, members[m].entity)) moved_link->exclusion = m + 1;
}

void ecs_v2_exclusion_join(EcsRigidBodyWorld* rb, u64 entity, PhysicsHandle body, const ColliderExclusion* ex) {
  QX_ASSERTF(ex->index >= 0 && ex->index < 64, "ecs_rigidbody v2: a pair-exclusion index must be below 64");
  ErbBodyLink* link = erb_link_find(rb, entity);
  if (!link) return;
  if (link->exclusion && rb->exclusion_members[link->exclusion - 1].key != ex->key) ecs_v2_exclusion_leave(rb, link);
  __atomic_add_fetch(&rb->counter_exclusion, 1, __ATOMIC_RELAXED);
  u32 g = exclusion_group_find_or_add(rb, ex->key);
  bool body_dynamic = physics_body_get_type(rb->world, body) == PHYSICS_BODY_DYNAMIC;
  bool member = false;
  for (u32 i = rb->exclusion_groups[g].first; i != ERB_EXCLUSION_END; i = rb->exclusion_members[i].next) {
    ErbExclusionMember* other = &rb->exclusion_members[i];
    if (other->entity == entity) {
      other->index = ex->index;
      other->mask = ex->mask;
      member = true;
      continue;
    }
    const ErbBodyLink* other_link = erb_link_find(rb, other->entity);
    if (!other_link || !physics_body_is_valid(rb->world, other_link->body)) continue;
    bool dynamic = body_dynamic || physics_body_get_type(rb->world, other_link->body) == PHYSICS_BODY_DYNAMIC;
    bool excluded = ((ex->mask >> other->index) & 1u) || ((other->mask >> ex->index) & 1u);
    if (dynamic && excluded) physics_filter_joint_create(rb->world, body, other_link->body);
  }
  if (member) return;
  rb->exclusion_members = (ErbExclusionMember*)ecs_v2_array_grow(
      rb, rb->exclusion_members, &rb->exclusion_member_capacity, rb->exclusion_member_count + 1, sizeof(ErbExclusionMember));
  u32 m = rb->exclusion_member_count++;
  rb->exclusion_members[m] = ErbExclusionMember{entity, ex->key, ex->index, ex->mask, rb->exclusion_groups[g].first};
  rb->exclusion_groups[g].first = m;
  link->exclusion = m + 1;
  __atomic_add_fetch(&rb->counter_links, 1, __ATOMIC_RELAXED);
}
