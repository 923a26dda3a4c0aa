// The 32 render lists: flat lists of submesh instance handles built from the EcsRenderLists masks
// of entities (all their submesh instances) and of submesh entities (their slot, overriding the
// owner's mask), rebuilt only when a table that feeds them changed; a list's version goes up only
// when its contents change.
#include <string.h>

#include "engine/ecs/renderer/ecs_renderer_internal.h"
#include "os/core/os_thread_context.h"

namespace {

struct Pair {
  u32 list;
  u64 handle;
};

struct Pairs {
  Arena* arena;
  Pair* items;
  u32 count, capacity;
  void push(u32 list, u64 handle) {
    if (count == capacity) {
      u32 cap = capacity ? capacity * 2 : 256;
      Pair* grown = (Pair*)arena_alloc(arena, sizeof(Pair) * cap, 8, 0);
      if (count) memcpy(grown, items, sizeof(Pair) * count);
      items = grown;
      capacity = cap;
    }
    items[count++] = Pair{list, handle};
  }
  void push_mask(u32 mask, u64 handle) {
    for (u32 b = 0; b < ECS_RENDER_LIST_COUNT; b++)
      if (mask & (1u << b)) push(b, handle);
  }
};


}  // namespace

void ecs_render_lists_rebuild(EcsWorld* w, EcsRenderListsResource* res, RendererState* r) {
  if (res->built && !ecs_query_changed(res->entity_query) && !ecs_query_changed(res->submesh_query)) return;
  TempScope scope;
  temp_scope_begin(&scope, tctx_scratch_arena(nullptr));
  const u64 mi_id = ecs_renderer_component(w, ERC_MODEL_INSTANCE);

  // Sizing: the largest handle index a submesh entity can claim.
  u32 largest = 0;
  EcsIter it;
  ecs_query_iter(&it, res->submesh_query);
  while (ecs_iter_next(&it)) {
    const EcsSubMesh* sm = (const EcsSubMesh*)ecs_iter_column(&it, 0);
    for (i32 i = 0; i < it.count; i++) {
      const EcsModelInstance* mi = (const EcsModelInstance*)ecs_get(w, sm[i].model, mi_id);
      RendererModelInstance* rec = mi ? renderer_get_model_instance(r, mi->instance) : nullptr;
      if (!rec) continue;
      for (u32 l = 0; l < rec->lods.count; l++) {
        u64 h = ecs_renderer_slot_instance(&rec->lods.items[l], sm[i].slot);
        if (ecs_renderer_handle_valid(h) && (u32)h > largest) largest = (u32)h;
      }
    }
  }
  const u32 words = largest / 32 + 1;
  u32* claimed = (u32*)arena_alloc(scope.arena, sizeof(u32) * words, 4, 1);
  auto is_claimed = [&](u64 h) {
    u32 index = (u32)h;
    return index / 32 < words && (claimed[index / 32] >> (index % 32) & 1u);
  };

  Pairs pairs = {scope.arena, nullptr, 0, 0};
  // Submesh entities: their mask (even 0) decides for their slot.
  ecs_query_iter(&it, res->submesh_query);
  while (ecs_iter_next(&it)) {
    const EcsSubMesh* sm = (const EcsSubMesh*)ecs_iter_column(&it, 0);
    const EcsRenderLists* masks = (const EcsRenderLists*)ecs_iter_column(&it, 1);
    for (i32 i = 0; i < it.count; i++) {
      const EcsModelInstance* mi = (const EcsModelInstance*)ecs_get(w, sm[i].model, mi_id);
      RendererModelInstance* rec = mi ? renderer_get_model_instance(r, mi->instance) : nullptr;
      if (!rec) continue;
      for (u32 l = 0; l < rec->lods.count; l++) {
        u64 h = ecs_renderer_slot_instance(&rec->lods.items[l], sm[i].slot);
        if (!ecs_renderer_handle_valid(h)) continue;
        claimed[(u32)h / 32] |= 1u << ((u32)h % 32);
        pairs.push_mask(masks[i].mask, h);
      }
    }
  }
  // Entities: every submesh instance their slots' entities did not claim.
  ecs_query_iter(&it, res->entity_query);
  while (ecs_iter_next(&it)) {
    const EcsRenderLists* masks = (const EcsRenderLists*)ecs_iter_column(&it, 0);
    const EcsModelInstance* mis = (const EcsModelInstance*)ecs_iter_column(&it, 1);
    const EcsSubMeshInstance* sis = (const EcsSubMeshInstance*)ecs_iter_column(&it, 2);
    for (i32 i = 0; i < it.count; i++) {
      const u32 mask = masks[i].mask;
      if (!mask) continue;
      if (sis && ecs_renderer_handle_valid(sis[i].instance) && !is_claimed(sis[i].instance))
        pairs.push_mask(mask, sis[i].instance);
      RendererModelInstance* rec = mis ? renderer_get_model_instance(r, mis[i].instance) : nullptr;
      if (!rec) continue;
      for (u32 l = 0; l < rec->lods.count; l++) {
        const ModelInstanceLod* lod = &rec->lods.items[l];
        for (u32 m = 0; m < lod->meshes.count; m++) {
          const RendererList<u64>& inst = lod->meshes.items[m].instances;
          for (u32 k = 0; k < inst.count; k++)
            if (ecs_renderer_handle_valid(inst.items[k]) && !is_claimed(inst.items[k])) pairs.push_mask(mask, inst.items[k]);
        }
      }
    }
  }

  // Counting sort by list, stable within each list.
  u32 starts[ECS_RENDER_LIST_COUNT + 1] = {};
  for (u32 i = 0; i < pairs.count; i++) starts[pairs.items[i].list + 1]++;
  for (u32 b = 0; b < ECS_RENDER_LIST_COUNT; b++) starts[b + 1] += starts[b];
  u64* sorted = (u64*)arena_alloc(scope.arena, sizeof(u64) * (pairs.count ? pairs.count : 1), 16, 0);
  u32 cursor[ECS_RENDER_LIST_COUNT];
  memcpy(cursor, starts, sizeof(cursor));
  for (u32 i = 0; i < pairs.count; i++) sorted[cursor[pairs.items[i].list]++] = pairs.items[i].handle;

  for (u32 b = 0; b < ECS_RENDER_LIST_COUNT; b++) {
    const u32 n = starts[b + 1] - starts[b];
    const u64* src = sorted + starts[b];
    EcsRenderList* list = &res->lists[b];
    if (list->count == n && (n == 0 || memcmp(list->handles, src, sizeof(u64) * n) == 0)) continue;
    if (res->capacity[b] < n) {
      if (res->storage[b]) res->allocator.free(res->allocator.ctx, res->storage[b]);
      u32 cap = n > 2 * res->capacity[b] ? n : 2 * res->capacity[b];
      res->storage[b] = (u64*)res->allocator.alloc(res->allocator.ctx, sizeof(u64) * cap, 16, 0);
      res->capacity[b] = cap;
    }
    if (n) memcpy(res->storage[b], src, sizeof(u64) * n);
    *list = EcsRenderList{res->storage[b], n, 0};
    res->versions[b]++;
  }
  ecs_query_mark_seen(res->entity_query);
  ecs_query_mark_seen(res->submesh_query);
  res->built = 1;
  temp_scope_end(&scope);
}

void ecs_render_lists_system(EcsSystemRun* run) {
  void* p[2];
  ecs_run_fetch(run, t_render_lists, 2, p);
  EcsRenderListsResource* res = (EcsRenderListsResource*)p[0];
  RendererState* r = (RendererState*)p[1];
  if (!res || !r || !res->entity_query) return;
  ecs_render_lists_rebuild(run->world, res, r);
}
