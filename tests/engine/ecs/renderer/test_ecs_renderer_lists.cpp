// Render lists over a renderer on lavapipe: the edge cases of the rebuild, and a randomized run of
// adds, removes and mask changes on entities and submesh entities whose 32 lists are checked
// every frame against a reference computed from scratch, with each version bumped exactly when
// its list changed.
#include <string.h>

#include <algorithm>
#include <random>
#include <vector>

#include "engine/ecs/ecs_test_util.h"
#include "engine/ecs/renderer/ecs_renderer_internal.h"
#include "engine/rendering/test_renderer_instance_fixture.h"

namespace {

// Drives render lists through a real renderer and ECS world and checks what comes out. ListsWorld
// joins the two: spawn and submesh_entity create the things that can be listed, set_mask says
// which lists they belong to, and frame runs the systems that fill the render lists resource. The
// tests therefore change masks first, call frame, then read list and the versions. Both test
// bodies run inside renderer_child, and the parent expects zero failures from it.
struct ListsWorld {
  InstanceFixture fx;
  EcsTestContext context;
  RendererState* r;
  EcsWorld* w;
  EcsRenderListsResource* res;
  u64 lists_id;
  ListsWorld() {
    r = fx.r;
    w = ecs_world_create();
    ecs_renderer_register_resources(w, r, 0);
    res = (EcsRenderListsResource*)ecs_resource_get(w, ecs_resource_find(w, "EcsRenderListsResource"));
    lists_id = ecs_component_register(w, sizeof(EcsRenderLists), alignof(EcsRenderLists), "EcsRenderLists");
  }
  // The body runs before fx is destroyed, so the world goes while the renderer it was registered
  // with still exists.
  ~ListsWorld() { ecs_world_destroy(w); }
  void frame() {
    ecs_renderer_register_systems(w);
    ecs_flush(w, 1.0f / 60.0f);
  }
  // Entries alternate quad and tri, each paired with the same material: n = 3 gives quad, tri,
  // quad.
  u64 model(u32 n) {
    std::vector<u64> entries;
    for (u32 i = 0; i < n; i++) entries.insert(entries.end(), {i % 2 ? fx.tri : fx.quad, fx.material});
    return create_model(r, entries.data(), n, 0);
  }
  // Callers pass either a submesh or a model and 0 for the other. The descriptor starts zeroed, so
  // the identity rotation and unit scale must be set by hand.
  u64 spawn(u64 submesh, u64 model) {
    EcsRendererSpawnDesc d = {};
    d.submesh = submesh;
    d.model = model;
    d.rotation[3] = 1;
    d.scale[0] = d.scale[1] = d.scale[2] = 1;
    return ecs_renderer_spawn(w, r, &d);
  }
  // Creates no instance of its own: the entity names a slot of owner, and the handles it governs
  // are those of owner's model instance.
  u64 submesh_entity(u64 owner, u32 slot) {
    u64 e = ecs_entity_new(w);
    EcsSubMesh sm = {};
    sm.model = owner, sm.slot = slot;
    ecs_set(w, e, ecs_renderer_component(w, ERC_SUBMESH), &sm);
    return e;
  }
  void set_mask(u64 e, u32 mask) {
    EcsRenderLists l = {mask};
    ecs_set(w, e, lists_id, &l);
  }
  // The entity must carry a model instance, since the component is dereferenced directly.
  RendererModelInstance* mi(u64 e) {
    return renderer_get_model_instance(r, ((EcsModelInstance*)ecs_get(w, e, ecs_renderer_component(w, ERC_MODEL_INSTANCE)))->instance);
  }
  // Returns a copy, so a result stays comparable after a later frame rewrites the storage.
  std::vector<u64> list(u32 b) { return std::vector<u64>(res->lists[b].handles, res->lists[b].handles + res->lists[b].count); }
};

}  // namespace

TEST(EcsRenderLists, EdgeCases) {
  int fails = renderer_child([] {
    ListsWorld L;
    // Mask 0b101 on a model of two levels with two submesh instances each: all four handles in
    // lists 0 and 2, in level and mesh order.
    const u64 m = L.spawn(0, L.model(2));
    add_lod(L.r, ((EcsModelInstance*)ecs_get(L.w, m, ecs_renderer_component(L.w, ERC_MODEL_INSTANCE)))->instance,
            L.model(2), 0.2f);
    RendererModelInstance* mi = L.mi(m);
    CK(mi->lods.count == 2);
    // Handle of level l, slot k sits at index l * 2 + k, so slot 1 is all[1] and all[3].
    std::vector<u64> all;
    for (u32 l = 0; l < 2; l++)
      for (u32 k = 0; k < 2; k++) all.push_back(ecs_renderer_slot_instance(&mi->lods.items[l], k));
    L.set_mask(m, 0b101);
    L.frame();
    CK(L.res->built == 1);
    CK(L.list(0) == all && L.list(2) == all && L.res->lists[1].count == 0);
    // Versions start at 0, and a list that was empty and stays empty does not count as changed.
    CK(L.res->versions[0] == 1 && L.res->versions[1] == 0 && L.res->versions[2] == 1);
    CK(L.res->lists[0].handles == L.res->storage[0] && L.res->lists[0].reserved == 0);
    // Nothing changed: no list or version is touched.
    u32 versions[32];
    memcpy(versions, L.res->versions, sizeof(versions));
    L.frame();
    CK(memcmp(versions, L.res->versions, sizeof(versions)) == 0);
    // A submesh entity without a mask leaves its slot to the model's mask; with mask 0 it takes
    // its slot out of every list.
    const u64 s = L.submesh_entity(m, 1);
    L.frame();
    CK(L.list(0) == all);
    L.set_mask(s, 0);
    L.frame();
    const std::vector<u64> without_slot1 = {all[0], all[2]};
    CK(L.list(0) == without_slot1 && L.list(2) == without_slot1);
    // Bit 3 moves slot 1 of both levels into list 3, while the model's own mask keeps governing
    // slot 0.
    L.set_mask(s, 0b1000);
    L.frame();
    CK(L.list(3) == std::vector<u64>({all[1], all[3]}));
    // A submesh instance entity: 0b1 then 0b11 bumps list 1 only.
    const u64 e = L.spawn(L.fx.quad, 0);
    const u64 h = ((EcsSubMeshInstance*)ecs_get(L.w, e, ecs_renderer_component(L.w, ERC_SUBMESH_INSTANCE)))->instance;
    // Bits 4 and 5 are used by no entity above, so these lists can hold h alone and the one bumped
    // below is list 5.
    L.set_mask(e, 0b10000);
    L.frame();
    memcpy(versions, L.res->versions, sizeof(versions));
    L.set_mask(e, 0b110000);
    L.frame();
    for (u32 b = 0; b < 32; b++) CK(L.res->versions[b] == versions[b] + (b == 5 ? 1u : 0u));
    CK(L.list(4) == std::vector<u64>({h}) && L.list(5) == std::vector<u64>({h}));
    // Removing the last entity of a list: count 0, a new version, the storage kept.
    u64* storage = L.res->storage[5];
    memcpy(versions, L.res->versions, sizeof(versions));
    ecs_entity_destroy(L.w, e);
    L.frame();
    CK(L.res->lists[5].count == 0 && L.res->versions[5] == versions[5] + 1 && L.res->storage[5] == storage);
    // List 0 never held h, so destroying e must leave its version alone.
    CK(L.res->versions[0] == versions[0]);
  });
  EXPECT_EQ(fails, 0);
}

TEST(EcsRenderLists, RandomizedAgainstReference) {
  int fails = renderer_child([] {
    ListsWorld L;
    // The fixed seed makes a failing frame number repeatable.
    std::mt19937 rng(4242);
    struct Ent {
      u64 id;
      bool submesh_entity;
      bool has_mask;
      // Keeps its old value after the component is removed, so has_mask must be tested first.
      u32 mask;
      std::vector<u64> handles;  // what its mask puts in lists (its slot's, for a submesh entity)
    };
    std::vector<Ent> ents;
    std::vector<u64> owners;
    const u64 m3 = L.model(3), m2 = L.model(2);
    for (u32 i = 0; i < 300; i++) {
      Ent e = {L.spawn(i % 2 ? L.fx.tri : L.fx.quad, 0), false, false, 0, {}};
      e.handles.push_back(((EcsSubMeshInstance*)ecs_get(L.w, e.id, ecs_renderer_component(L.w, ERC_SUBMESH_INSTANCE)))->instance);
      ents.push_back(e);
    }
    for (u32 i = 0; i < 100; i++) {
      Ent e = {L.spawn(0, m3), false, false, 0, {}};
      RendererModelInstance* mi = L.mi(e.id);
      if (i % 3 == 0) {
        add_lod(L.r, ((EcsModelInstance*)ecs_get(L.w, e.id, ecs_renderer_component(L.w, ERC_MODEL_INSTANCE)))->instance, m2, 0.3f);
        // Fetched again so that the loop below sees the added level.
        mi = L.mi(e.id);
      }
      for (u32 l = 0; l < mi->lods.count; l++)
        for (u32 k = 0; k < 3; k++) {
          u64 h = ecs_renderer_slot_instance(&mi->lods.items[l], k);
          // A level made from m2 has two submeshes, so slot 2 yields nothing there: an entity with
          // the extra level collects 3 + 2 = 5 handles.
          if (h) e.handles.push_back(h);
        }
      owners.push_back(e.id);
      ents.push_back(e);
    }
    for (u32 i = 0; i < 100; i++) {
      // Draws may repeat an owner and slot. Each such entity adds the handle under its own mask,
      // so one list can rightly hold it twice.
      const u64 owner = owners[rng() % owners.size()];
      const u32 slot = rng() % 3;
      Ent e = {L.submesh_entity(owner, slot), true, false, 0, {}};
      RendererModelInstance* mi = L.mi(owner);
      for (u32 l = 0; l < mi->lods.count; l++) {
        u64 h = ecs_renderer_slot_instance(&mi->lods.items[l], slot);
        if (h) e.handles.push_back(h);
      }
      ents.push_back(e);
    }
    auto random_mask = [&]() -> u32 {
      u32 r = rng() % 8;
      if (r == 0) return 0;
      // ANDing three draws leaves each bit set with a chance of 1 in 8, about 4 lists per mask.
      return (u32)rng() & (u32)rng() & (u32)rng();
    };
    std::vector<std::vector<u64>> previous(32);
    for (u32 frame = 0; frame < 300; frame++) {
      const u32 ops = frame == 0 ? 200 : 1 + rng() % 12;
      for (u32 k = 0; k < ops; k++) {
        // One entity can be picked several times in a frame; the reference uses just its final
        // state.
        Ent& e = ents[rng() % ents.size()];
        if (e.has_mask && rng() % 4 == 0) {
          ecs_remove(L.w, e.id, L.lists_id);
          e.has_mask = false;
        } else {
          e.mask = random_mask();
          e.has_mask = true;
          L.set_mask(e.id, e.mask);
        }
      }
      u32 versions[32];
      memcpy(versions, L.res->versions, sizeof(versions));
      L.frame();
      // The reference: submesh entities with a mask claim their slot's handles.
      std::vector<u64> claimed;
      std::vector<std::vector<u64>> want(32);
      for (const Ent& e : ents) {
        if (!e.submesh_entity || !e.has_mask) continue;
        for (u64 h : e.handles) {
          // Claimed before the mask bits are looked at, so a mask of 0 still withholds the handle
          // from the owner's lists.
          claimed.push_back(h);
          for (u32 b = 0; b < 32; b++)
            if (e.mask >> b & 1) want[b].push_back(h);
        }
      }
      // binary_search below needs sorted input.
      std::sort(claimed.begin(), claimed.end());
      for (const Ent& e : ents) {
        if (e.submesh_entity || !e.has_mask || !e.mask) continue;
        for (u64 h : e.handles) {
          if (std::binary_search(claimed.begin(), claimed.end(), h)) continue;
          for (u32 b = 0; b < 32; b++)
            if (e.mask >> b & 1) want[b].push_back(h);
        }
      }
      for (u32 b = 0; b < 32; b++) {
        std::vector<u64> got = L.list(b);
        // Compared unsorted against the last frame, so a mere reordering also counts as a change
        // and must bump the version.
        const bool changed = got != previous[b];
        CK(L.res->versions[b] == versions[b] + (changed ? 1u : 0u));
        std::vector<u64> sorted = got;
        std::sort(sorted.begin(), sorted.end());
        // The reference is built in the order of ents, not in list order, so contents are compared
        // sorted; duplicates still have to match in number.
        std::sort(want[b].begin(), want[b].end());
        CK(sorted == want[b]);
        previous[b] = got;
      }
      // Stops at the first bad frame, before later frames add failures of their own.
      if (g_child_fails) {
        fprintf(stderr, "frame %u\n", frame);
        break;
      }
    }
  });
  EXPECT_EQ(fails, 0);
}
