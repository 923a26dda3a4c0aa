// The 32 render lists: flat lists of submesh instance handles built from the EcsRenderLists masks
// of entities (all their submesh instances) and of submesh entities (their slot, overriding the
// owner's mask), rebuilt only when a table that feeds them changed; a list's version goes up only
// when its contents change.
#include <string.h>

#include "engine/ecs/renderer/ecs_renderer_internal.h"
#include "os/core/os_thread_context.h"

namespace {

// Walks every (mask, submesh instance) pair the lists are built from, in list order: submesh
// entities first (their mask, even 0, decides for their slot, which they claim), then entities
// with every submesh instance no slot entity claimed. Walked twice per rebuild (count, place),
// always in the same order, so that each list keeps the order of the walk.
template <typename F>
void walk_pairs(EcsWorld* w, EcsRenderListsResource* res, RendererState* r, u32* claimed, u32 words, F&& emit) {
  const u64 mi_id = ecs_renderer_component(w, ERC_MODEL_INSTANCE);
  auto is_claimed = [&](u64 h) {
    u32 index = (u32)h;
    return index / 32 < words && (claimed[index / 32] >> (index % 32) & 1u);
  };
  EcsIter it;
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
        emit(masks[i].mask, h);
      }
    }
  }
  ecs_query_iter(&it, res->entity_query);
  while (ecs_iter_next(&it)) {
    const EcsRenderLists* masks = (const EcsRenderLists*)ecs_iter_column(&it, 0);
    const EcsModelInstance* mis = (const EcsModelInstance*)ecs_iter_column(&it, 1);
    const EcsSubMeshInstance* sis = (const EcsSubMeshInstance*)ecs_iter_column(&it, 2);
    for (i32 i = 0; i < it.count; i++) {
      const u32 mask = masks[i].mask;
      if (!mask) continue;
      if (sis && ecs_renderer_handle_valid(sis[i].instance) && !is_claimed(sis[i].instance)) emit(mask, sis[i].instance);
      RendererModelInstance* rec = mis ? renderer_get_model_instance(r, mis[i].instance) : nullptr;
      if (!rec) continue;
      for (u32 l = 0; l < rec->lods.count; l++) {
        const ModelInstanceLod* lod = &rec->lods.items[l];
        for (u32 m = 0; m < lod->meshes.count; m++) {
          const RendererList<u64>& inst = lod->meshes.items[m].instances;
          for (u32 k = 0; k < inst.count; k++)
            if (ecs_renderer_handle_valid(inst.items[k]) && !is_claimed(inst.items[k])) emit(mask, inst.items[k]);
        }
      }
    }
  }
}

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

  // A counting sort by list without a pair array: the walk counts each list's handles, then
  // places every handle straight into its list, noting the lists whose contents changed.
  u32 counts[ECS_RENDER_LIST_COUNT] = {};
  walk_pairs(w, res, r, claimed, words, [&](u32 mask, u64) {
    for (u32 m = mask; m; m &= m - 1) counts[__builtin_ctz(m)]++;
  });
  u32 changed = 0;
  u64* dst[ECS_RENDER_LIST_COUNT];
  for (u32 b = 0; b < ECS_RENDER_LIST_COUNT; b++) {
    const u32 n = counts[b];
    if (n != res->lists[b].count) changed |= 1u << b;
    if (res->capacity[b] < n) {
      if (res->storage[b]) res->allocator.free(res->allocator.ctx, res->storage[b]);
      u32 cap = n > 2 * res->capacity[b] ? n : 2 * res->capacity[b];
      res->storage[b] = (u64*)res->allocator.alloc(res->allocator.ctx, sizeof(u64) * cap, 16, 0);
      res->capacity[b] = cap;
    }
    dst[b] = res->storage[b];
  }
  u32 cursor[ECS_RENDER_LIST_COUNT] = {};
  walk_pairs(w, res, r, claimed, words, [&](u32 mask, u64 h) {
    for (u32 m = mask; m; m &= m - 1) {
      const u32 b = (u32)__builtin_ctz(m);
      u64* slot = dst[b] + cursor[b]++;
      if ((changed >> b & 1u) || *slot != h) {  // a list already changed (or just grown) is only written
        *slot = h;
        changed |= 1u << b;
      }
    }
  });
  for (u32 b = 0; b < ECS_RENDER_LIST_COUNT; b++) {
    if (!(changed >> b & 1u)) continue;
    res->lists[b] = EcsRenderList{res->storage[b], counts[b], 0};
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
