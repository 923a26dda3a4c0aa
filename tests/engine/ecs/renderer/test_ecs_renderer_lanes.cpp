// The synchronisation on several lanes: 2,000 moving submesh entities (static casters among them,
// so that lanes other than the first queue static-shadow boxes) and 50 moving model entities give
// byte-identical instance records, draw words, GPU transform records, model records and shadow
// boxes on 1, 2, 4 and 8 lanes. Each lane count runs in a child of its own and writes what it
// ended with to a file.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/ecs/ecs_test_util.h"
#include "engine/ecs/renderer/ecs_renderer_internal.h"
#include "engine/rendering/test_renderer_instance_fixture.h"
#include "os/lanes/os_lanes.h"

namespace {

constexpr u32 kSubmeshes = 2000, kModels = 50, kFrames = 8;

EcsTransform moved(u32 i, u32 frame) {
  const f32 a = 0.01f * (f32)(i * 7 + frame * 13);
  const f32 s = sinf(a * 0.5f), c = cosf(a * 0.5f);
  return EcsTransform{{(f32)(i % 50), (f32)frame * 0.25f, sinf(a)}, {0, s, 0, c}, {1, 1 + 0.01f * (f32)(i % 3), 1}};
}

void run(u32 lanes, const std::string& path) {
  InstanceFixture fx;
  RendererState* r = fx.r;
  r->shadows_enabled = 1;
  const u64 model_entries[] = {fx.quad, fx.material, fx.tri, fx.material, fx.quad, fx.material};
  const u64 model = create_model(r, model_entries, 3, 0);
  std::vector<u64> ents;
  EcsWorld* w = nullptr;
  ecs_run_lanes(lanes, [&](u32 lane) {
    if (lane == 0) {
      w = ecs_world_create();
      ecs_renderer_register_resources(w, r, 0);
      for (u32 i = 0; i < kSubmeshes + kModels; i++) {
        EcsRendererSpawnDesc d = {};
        if (i < kSubmeshes) d.submesh = i % 2 ? fx.tri : fx.quad;
        else d.model = model;
        d.rotation[3] = 1;
        d.scale[0] = d.scale[1] = d.scale[2] = 1;
        d.casts_shadow = 1;
        d.static_shadow = i % 13 == 0;
        ents.push_back(ecs_renderer_spawn(w, r, &d));
      }
    }
    for (u32 f = 0; f < kFrames; f++) {
      lane_sync(tctx_get());
      if (lane == 0) {
        const u64 world_id = ecs_renderer_component(w, ERC_WORLD_TRANSFORM);
        const u64 vis_id = ecs_renderer_component(w, ERC_VISIBILITY);
        for (u32 i = 0; i < ents.size(); i++) {
          if ((i + f) % 3 == 0) {
            EcsTransform t = moved(i, f);
            ecs_set(w, ents[i], world_id, &t);
          }
          if ((i + f) % 17 == 0) {
            EcsVisibility v = *(const EcsVisibility*)ecs_get(w, ents[i], vis_id);
            v.visible = !v.visible;
            v.hidden_shadow = i % 2;
            ecs_set(w, ents[i], vis_id, &v);
          }
        }
        ecs_renderer_register_systems(w);
      }
      lane_sync(tctx_get());
      ecs_flush(w, 1.0f / 60.0f);
      lane_sync(tctx_get());
      if (lane == 0) renderer_drain_static_shadow_boxes(r);
    }
    lane_sync(tctx_get());
  });
  // One prepare pass after the frames writes the GPU transform record of every instance the frames
  // moved (and of every new one) into the transform buffer.
  Camera cam = {};
  cam.view.m[0] = cam.view.m[5] = cam.view.m[10] = cam.view.m[15] = 1.0f;
  renderer_lane_scratch(r, 0);
  RendererLodContext lod = {};
  renderer_prepare_models_lane(r, &cam, 0, 1, &lod);
  renderer_store_lod_context(r, &lod);
  renderer_prepare_instances_lane(r, &cam, 0, 1);
  renderer_merge_buckets(r, 1);
  const u32* transform_words = (const u32*)gpu_stream_buffer_ptr(&r->transforms);
  // What the frames left: every instance record with its draw words and GPU transform record, the
  // model records, and the shadow boxes handed to the hook (sorted: lanes queue theirs in their own
  // order).
  std::vector<u8> out;
  auto put = [&](const void* p, size_t n) { out.insert(out.end(), (const u8*)p, (const u8*)p + n); };
  u32 written = 0;  // transform records the pass filled
  auto put_instance = [&](u64 h) {
    put(renderer_get_submesh_instance(r, h), sizeof(RendererSubmeshInstance));
    put(fx.draw(h), 64);
    const u32* record = transform_words + (u32)*renderer_instance_transform_alloc(r, (u32)h);  // low half: the offset
    written += record[0] || record[1] || record[2];
    put(record, 24);
  };
  for (u32 i = 0; i < ents.size(); i++) {
    const EcsSubMeshInstance* si = (const EcsSubMeshInstance*)ecs_get(w, ents[i], ecs_renderer_component(w, ERC_SUBMESH_INSTANCE));
    if (si) {
      put_instance(si->instance);
      continue;
    }
    const EcsModelInstance* mi = (const EcsModelInstance*)ecs_get(w, ents[i], ecs_renderer_component(w, ERC_MODEL_INSTANCE));
    const RendererModelInstance* m = renderer_get_model_instance(r, mi->instance);
    put(&m->transform, sizeof(m->transform));
    put(m->world_bounds, sizeof(m->world_bounds));
    put(&m->visible, 4 * sizeof(u32));
    const ModelInstanceLodMesh& mesh = m->lods.items[0].meshes.items[0];
    for (u32 k = 0; k < mesh.instances.count; k++) put_instance(mesh.instances.items[k]);
  }
  std::vector<std::vector<f32>> boxes;
  for (size_t i = 0; i + 6 <= fx.boxes.size(); i += 6) boxes.emplace_back(fx.boxes.begin() + i, fx.boxes.begin() + i + 6);
  std::sort(boxes.begin(), boxes.end());
  for (const auto& b : boxes) put(b.data(), 24);
  CK(fx.hook_lane_errors == 0 && !boxes.empty());
  CK(written > kSubmeshes / 2);
  FILE* file = fopen(path.c_str(), "wb");
  CK(file != nullptr);
  if (file) {
    fwrite(out.data(), 1, out.size(), file);
    fclose(file);
  }
  ecs_world_destroy(w);
}

std::vector<u8> read_all(const std::string& path) {
  std::vector<u8> out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return out;
  u8 buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.insert(out.end(), buf, buf + n);
  fclose(f);
  return out;
}

}  // namespace

TEST(EcsRendererLanes, SameRecordsOnOneTwoFourAndEightLanes) {
  std::vector<u8> first;
  for (u32 lanes : {1u, 2u, 4u, 8u}) {
    const std::string path = testing::TempDir() + "ecs_renderer_lanes_" + std::to_string(getpid()) + "_" +
                             std::to_string(lanes) + ".bin";
    EXPECT_EQ(renderer_child([&] { run(lanes, path); }), 0) << lanes << " lanes";
    std::vector<u8> got = read_all(path);
    remove(path.c_str());
    ASSERT_FALSE(got.empty());
    if (first.empty()) first = got;
    else EXPECT_TRUE(got == first) << lanes << " lanes differ from one lane";
  }
}
