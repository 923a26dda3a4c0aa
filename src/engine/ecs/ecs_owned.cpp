// World-owned allocators, the allocation checks, and the statistics snapshot.
#include "engine/ecs/ecs_owned.h"

#include "engine/ecs/ecs_internal.h"
#include "engine/ecs/ecs_resources.h"
#include "engine/ecs/ecs_system.h"
#include "lib/heap/heap_tlsf.h"

// ---------------------------------------------------------------------------------------------
// Checks

// The system the calling lane runs, or null (also on threads that are not lanes).
static const EcsSystem* ecs_running_system(const EcsWorld* w) {
  // A system is found only through a per-lane slot, so a thread without a context, a world without
  // the slot array and a lane index past the world's lane count all give null. The last test also
  // keeps the read inside the array.
  ThreadContext* ctx = tctx_get();
  if (!ctx || !w->lane_running_system || ctx->lane >= (u32)w->lane_count) return nullptr;
  // Slots lie ECS_LANE_SLOT_STRIDE elements apart, so lane 3 reads element 3 *
  // ECS_LANE_SLOT_STRIDE.
  return w->lane_running_system[(ctx->lane) * ECS_LANE_SLOT_STRIDE];
}

// Passes at once when no system runs on this lane, so setup code outside systems may allocate
// freely. Otherwise it searches the system's resource terms for the owner's index, and the first
// match ends the check.
void ecs_owned_check_resource(const EcsOwnedAllocator* o) {
  const EcsSystem* s = ecs_running_system(o->world);
  if (!s) return;
  for (i32 i = 0; i < s->resource_term_count; i++)
    if ((u32)s->resource_terms[i].index == o->resource) return;
  // Reached only on failure: the entry is looked up just for the message, and a missing entry or
  // name prints as "?".
  const EcsResourceEntry* e = ecs_resource_entry(o->world, o->resource);
  const char* name = (e && e->name) ? e->name : "?";
  QX_ASSERTF(false,
             "system '%' allocated from an allocator owned by resource '%' without declaring it: add EcsResInOut(%) to "
             "its terms (the declaration keeps it from running at the same time as the resource's other users)",
             s->name ? s->name : "", name, name);
}

// Unlike the resource check there is no declaration that satisfies this one: a running system is
// enough to fail.
void ecs_world_arena_check(const EcsWorld* w) {
  const EcsSystem* s = ecs_running_system(w);
  if (!s) return;
  QX_ASSERTF(false,
             "system '%' allocated from the world arena. That arena is main-lane structure and nothing orders two "
             "systems that allocate from it. Give the data an allocator your bridge owns (ecs_owned_allocator on your "
             "resource, freed in the component dtor) -- see ParentChangeCollector.children_alloc",
             s->name ? s->name : "");
}

// ---------------------------------------------------------------------------------------------
// The allocator slots: the context is the EcsOwnedAllocator record.

static void* ecs_owned_alloc(void* ctx, u64 size, u64 align, i32 zero) {
  EcsOwnedAllocator* o = (EcsOwnedAllocator*)ctx;
#if QX_DEBUG_CHECKS
  ecs_owned_check_resource(o);
#endif
  return o->heap.alloc(o->heap.ctx, size, align, zero);
}
static void* ecs_owned_realloc(void* ctx, void* ptr, u64 size, i32 zero) {
  EcsOwnedAllocator* o = (EcsOwnedAllocator*)ctx;
#if QX_DEBUG_CHECKS
  ecs_owned_check_resource(o);
#endif
  return o->heap.realloc(o->heap.ctx, ptr, size, zero);
}
static void ecs_owned_reset(void* ctx) {
  EcsOwnedAllocator* o = (EcsOwnedAllocator*)ctx;
  // The backing heap may leave its reset slot null; the call then does nothing.
  if (o->heap.reset) o->heap.reset(o->heap.ctx);
}
static void ecs_owned_destroy(void* ctx) {
  QX_UNUSED(ctx);
  QX_ASSERTF(false, "ecs_owned_allocator: the world owns it; ecs_world_destroy destroys its backing");
}
static void ecs_owned_free(void* ctx, void* ptr) {
  EcsOwnedAllocator* o = (EcsOwnedAllocator*)ctx;
#if QX_DEBUG_CHECKS
  // Freeing changes the heap's bookkeeping just as allocating does, so it needs the same declared
  // resource.
  ecs_owned_check_resource(o);
#endif
  o->heap.free(o->heap.ctx, ptr);
}
static u64 ecs_owned_reserved(void* ctx) {
  EcsOwnedAllocator* o = (EcsOwnedAllocator*)ctx;
  return o->heap.size_reserved(o->heap.ctx);
}
static u64 ecs_owned_used(void* ctx) {
  EcsOwnedAllocator* o = (EcsOwnedAllocator*)ctx;
  return o->heap.size_used(o->heap.ctx);
}
static u64 ecs_owned_remaining(void* ctx) {
  EcsOwnedAllocator* o = (EcsOwnedAllocator*)ctx;
  return o->heap.size_remaining(o->heap.ctx);
}

Allocator* ecs_owned_allocator(Allocator* out, EcsWorld* w, u32 resource, u64 reserve) {
  // The larger value wins: a request of 16 MB in a world set to 64 MB reserves 64 MB, and one of
  // 128 MB stays 128 MB.
  if (w->bridge_alloc_reserved > reserve) reserve = w->bridge_alloc_reserved;
  Tlsf* heap = tlsf_create_loc(reserve, ECS_OWNED_HEAP_COMMIT, __FILE__, __LINE__);
  QX_ASSERTF(heap != nullptr, "ecs_owned_allocator: a heap of % bytes could not be reserved", reserve);
  // This record's address becomes the ctx of the filled allocator, so it must stay put for as long
  // as any copy of that allocator is used. It comes from the world arena, not from the caller's
  // storage.
  EcsOwnedAllocator* o = (EcsOwnedAllocator*)w->world_arena_allocator.alloc(w->world_arena_allocator.ctx,
                                                                          sizeof(EcsOwnedAllocator), 16, 1);
  o->world = w;
  o->resource = resource;
  tlsf_allocator(&o->heap, heap);
  // Pushes the record at the head of the world's list with plain writes, so two calls for one
  // world must not overlap.
  o->next = w->owned_allocators;
  w->owned_allocators = o;
  out->alloc = ecs_owned_alloc;
  out->realloc = ecs_owned_realloc;
  out->reset = ecs_owned_reset;
  out->destroy = ecs_owned_destroy;
  out->free = ecs_owned_free;
  out->size_reserved = ecs_owned_reserved;
  out->size_used = ecs_owned_used;
  out->size_remaining = ecs_owned_remaining;
  out->ctx = o;
  return out;
}

// ---------------------------------------------------------------------------------------------
// Statistics

EcsWorldStats* ecs_world_stats(EcsWorldStats* out, EcsWorld* w) {
  memset(out, 0, sizeof(*out));
  out->flushes = w->flush_count;
  // Each counter is cleared after it is copied, so consecutive snapshots cover separate spans and
  // can be added up.
  w->flush_count = 0;
  out->spread_tail_wait_ns = w->spread_tail_wait_ns;
  out->spread_head_skew_ns = w->spread_head_skew_ns;
  out->spread_gap_ns = w->spread_gap_ns;
  out->single_part_ns = w->single_part_ns;
  w->spread_tail_wait_ns = w->spread_head_skew_ns = w->spread_gap_ns = w->single_part_ns = 0;
  // Goes over all QX_MAX_LANES slots, whatever the world's lane count. The reads and resets are
  // plain, so a lane still adding to its slot could lose time.
  for (u32 l = 0; l < QX_MAX_LANES; l++) {
    EcsLaneFlushStats* s = &w->lane_stats[l];
    out->build_ns += s->build_ns;
    out->commands_ns += s->commands_ns;
    out->flush_ns += s->flush_ns;
    out->tasks_ns += s->tasks_ns;
    out->systems_ns += s->systems_ns;
    // Lanes with flush times 5, 9 and 0 give a sum of 14, a maximum of 9 and two active lanes.
    if (s->flush_ns > out->flush_ns_max) out->flush_ns_max = s->flush_ns;
    if (s->tasks_ns > out->tasks_ns_max) out->tasks_ns_max = s->tasks_ns;
    if (s->systems_ns > out->systems_ns_max) out->systems_ns_max = s->systems_ns;
    if (s->flush_ns) out->lanes_active++;
    *s = EcsLaneFlushStats{};
  }
  return out;
}
