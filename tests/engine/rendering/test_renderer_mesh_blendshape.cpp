// Blendshapes on lavapipe: the data layout of a mesh record's targets (vertex tables, entries in
// target order) against a model built here from the same decoded values, the cache by record,
// ignored elements and vertices, the 12-bit box ends, the 1024-target warning, weights in both
// halves and the weight setter's refusals.
#include <math.h>
#include <string.h>

#include <map>
#include <vector>

#include "engine/rendering/renderer_internal.h"
#include "os/core/os_thread_context.h"
#include "renderer_child.h"

std::vector<u8> mesh_test_morph_mesh(u32 submeshes, const u32* vertex_counts, u32 targets, const u32* element_counts,
                                     const u32* el_submesh, const u32* el_count, const std::vector<i16>* el_diffs,
                                     const std::vector<i16>* el_q, const f32* el_box);

namespace {

struct MorphLane {
  ThreadContext ctx;
  ThreadContext* previous = tctx_get();
  MorphLane() {
    tctx_create(&ctx, 0, 1, nullptr, nullptr, 256ull << 20, 64 << 10);
    tctx_set_current(&ctx);
  }
  ~MorphLane() {
    tctx_set_current(previous);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
};

RendererBlendshapeSystem* make_system(u32 gpu_weights, u32 max_targets = 64) {
  Arena* a = arena_create(64ull << 20, 0);
  Allocator* al = (Allocator*)arena_alloc(a, sizeof(Allocator), 16, 1);
  arena_allocator(al, a);
  RendererBlendshapeDesc d = {};
  d.max_targets = max_targets;
  d.data_reserve_u32 = 4096;
  d.delta_reserve = 4096;
  return (RendererBlendshapeSystem*)renderer_blendshape_system_create(al, &d, gpu_weights, 0);
}

f32 deq(i16 q, f32 mn, f32 ext) {
  const f32 A = (f32)(1.0 / 4095.0), B = (f32)(0.5 + 0.5 / 4095.0);
  return ((f32)q * A + B) * ext + mn;
}

const f32* weights_half(RendererBlendshapeSystem* s, u32 half) {
  return (const f32*)gpu_stream_buffer_ptr(&s->weights) + half * s->total_slots;
}

TEST(RendererMeshBlendshape, DataLayoutAndWeights) {
  int fails = renderer_child([] {
    MorphLane lane;
    RendererBlendshapeSystem* s = make_system(0);
    // Two submeshes of 5 and 4 vertices; target 0 moves (0, 2) of submesh 0 and 3 of submesh 1;
    // target 1 moves (4, 2) of submesh 0 and names a submesh 7 (ignored); target 2 moves 0 and a
    // vertex 9 past the count (ignored) of submesh 0.
    const u32 vc[2] = {5, 4};
    const u32 per_target[3] = {2, 2, 1};
    const u32 sub[5] = {0, 1, 0, 7, 0};
    const u32 count[5] = {2, 1, 2, 1, 2};
    std::vector<i16> diffs[5] = {{0, 2}, {3}, {4, -2}, {0}, {0, 9}};
    std::vector<i16> q[5] = {{-2048, 0, 2047, 100, -100, 5}, {1, 2, 3}, {7, 8, 9, -7, -8, -9}, {0, 0, 0}, {11, 12, 13, 2047, 2047, 2047}};
    f32 box[30];
    for (u32 e = 0; e < 5; e++)
      for (u32 c = 0; c < 3; c++) box[6 * e + c] = -1.0f - e - c, box[6 * e + 3 + c] = 2.0f + 0.5f * e + c;
    std::vector<u8> mesh = mesh_test_morph_mesh(2, vc, 3, per_target, sub, count, diffs, q, box);
    u32 offsets[2] = {};
    u64 h = blendshapes_vtx(s, (const MeshBlobAsset*)mesh.data(), offsets);
    CK(h != 0);
    // The model: per submesh, per vertex, entries (target, dx, dy, dz) in target order.
    std::map<u32, std::map<u32, std::vector<std::vector<f32>>>> model;
    u32 e = 0;
    for (u32 t = 0; t < 3; t++)
      for (u32 k = 0; k < per_target[t]; k++, e++) {
        if (sub[e] >= 2) continue;
        u16 v = 0;
        for (u32 i = 0; i < count[e]; i++) {
          v = (u16)(i ? v + (u16)diffs[e][i] : (u16)diffs[e][0]);
          if (v >= vc[sub[e]]) continue;
          std::vector<f32> entry = {(f32)t};
          for (u32 c = 0; c < 3; c++) entry.push_back(deq(q[e][3 * i + c], box[6 * e + c], box[6 * e + 3 + c]));
          model[sub[e]][v].push_back(entry);
        }
      }
    const u32* w = (const u32*)gpu_staged_buffer_ptr(&s->data_buffer);
    CK(w != nullptr);
    if (!w) return;
    // Both vertex tables first (5 + 1 and 4 + 1 words), then the delta blocks in submesh order.
    CK(offsets[1] == offsets[0] + 6);
    u32 next = offsets[1] + 5;
    for (u32 m = 0; m < 2; m++) {
      const u32* table = w + offsets[m];
      for (u32 v = 0; v < vc[m]; v++) {
        CK(table[v] == next);
        const auto& entries = model[m][v];
        CK(table[v + 1] - table[v] == 4 * entries.size());
        for (u32 i = 0; i < entries.size(); i++) {
          const u32* en = w + table[v] + 4 * i;
          CK(en[0] == (u32)entries[i][0]);
          f32 d[3];
          memcpy(d, en + 1, 12);
          for (u32 c = 0; c < 3; c++) CK(d[c] == entries[i][1 + c]);
        }
        next += 4 * (u32)entries.size();
      }
      CK(table[vc[m]] == next);
    }
    // The 12-bit box ends: -2048 is delta_min, 2047 delta_min + delta_extent.
    CK(model[0][0][0][1] == box[0]);
    CK(fabsf(model[0][0][0][3] - (box[2] + box[5])) <= 1e-6f);
    // Cached by record: the same handle and offsets.
    u32 again[2] = {9, 9};
    CK(blendshapes_vtx(s, (const MeshBlobAsset*)mesh.data(), again) == h && again[0] == offsets[0] && again[1] == offsets[1]);
    // Without targets: 0 and the out array untouched.
    std::vector<u8> plain = mesh_test_morph_mesh(2, vc, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    u32 untouched[2] = {7, 7};
    CK(blendshapes_vtx(s, (const MeshBlobAsset*)plain.data(), untouched) == 0 && untouched[0] == 7 && untouched[1] == 7);
    // Weights: a new CPU instance reads zeros in both halves, even where an old one wrote.
    u64 a = blendshapes_instance_create(s, h, 0);
    const f32 ws[3] = {0.25f, 0.5f, 1.0f};
    blendshapes_set_weights(s, a, ws, 3);
    BlendshapeInstance* ia = handle_array_get(&s->instances, a);
    CK(ia && weights_half(s, 0)[ia->weights_offset + 2] == 1.0f);
    blendshapes_set_half(s, 1);
    blendshapes_set_weights(s, a, ws, 3);
    CK(weights_half(s, 1)[ia->weights_offset + 1] == 0.5f);
    u32 off = ia->weights_offset;
    blendshapes_instance_release(s, a);
    blendshapes_instance_release(s, a);
    u64 b = blendshapes_instance_create(s, h, 0);
    BlendshapeInstance* ib = handle_array_get(&s->instances, b);
    CK(ib && ib->weights_offset == off);
    for (u32 half = 0; half < 2; half++)
      for (u32 t = 0; t < 3; t++) CK(weights_half(s, half)[ib->weights_offset + t] == 0.0f);
    // GPU-written instances: none without a GPU pool; with one, offsets start at the region and
    // the setter refuses them with an error.
    CK(blendshapes_instance_create(s, h, 1) == 0);
    CK(blendshapes_instance_create(s, 12345, 0) == 0);
    RendererBlendshapeSystem* g = make_system(100, 5000);
    u32 o2[2];
    u64 hg = blendshapes_vtx(g, (const MeshBlobAsset*)mesh.data(), o2);
    u64 gi = blendshapes_instance_create(g, hg, 1);
    BlendshapeInstance* gr = handle_array_get(&g->instances, gi);
    CK(gr && gr->weights_offset == 8192 && g->total_slots == 8192 + 4096);
    RenderLogCapture log;
    log.install();
    blendshapes_set_weights(g, gi, ws, 3);
    CK(log.count("blendshapes_set_weights: the instance's weights are GPU-written") == 1);
    CK(weights_half(g, 0)[8192] == 0.0f);
    log.remove();
  });
  EXPECT_EQ(fails, 0);
}

TEST(RendererMeshBlendshape, ManyTargetsOnOneVertexWarn) {
  int fails = renderer_child([] {
    MorphLane lane;
    RendererBlendshapeSystem* s = make_system(0);
    const u32 targets = 1025;
    std::vector<u32> per_target(targets, 1), sub(targets, 0), count(targets, 1);
    std::vector<std::vector<i16>> diffs(targets, std::vector<i16>{1}), q(targets, std::vector<i16>{0, 0, 0});
    std::vector<f32> box(6 * targets, 1.0f);
    const u32 vc = 3;
    std::vector<u8> mesh = mesh_test_morph_mesh(1, &vc, targets, per_target.data(), sub.data(), count.data(), diffs.data(),
                                                q.data(), box.data());
    RenderLogCapture log;
    log.install();
    u32 off = 0;
    blendshapes_vtx(s, (const MeshBlobAsset*)mesh.data(), &off);
    CK(log.count("blendshapes: submesh 0 has a vertex moved by 1025 targets; the shader applies the first 1024") == 1);
    const u32* w = (const u32*)gpu_staged_buffer_ptr(&s->data_buffer);
    CK(w[off + 2] - w[off + 1] == 4 * 1025);
    CK(w[w[off + 1] + 4 * 1024] == 1024);  // the last entry is target 1024's
    log.remove();
  });
  EXPECT_EQ(fails, 0);
}

void wrong_count_body() {
  gpu_test_environment();
  GpuInitDesc gd = gpu_test_desc();
  gpu_init(&gd);
  MorphLane lane;
  RendererBlendshapeSystem* s = make_system(0);
  const u32 vc = 3, per = 1, sub = 0, cnt = 1;
  std::vector<i16> d = {1}, qq = {0, 0, 0};
  f32 box[6] = {0, 0, 0, 1, 1, 1};
  std::vector<u8> mesh = mesh_test_morph_mesh(1, &vc, 1, &per, &sub, &cnt, &d, &qq, box);
  u32 off;
  u64 h = blendshapes_vtx(s, (const MeshBlobAsset*)mesh.data(), &off);
  u64 i = blendshapes_instance_create(s, h, 0);
  f32 none[1] = {};
  blendshapes_set_weights(s, i, none, 0);
}

TEST(RendererMeshBlendshapeDeathTest, WrongWeightCount) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(wrong_count_body(),
      "assert triggered: blendshapes_set_weights: count \\(0\\) != asset target_count \\(1\\)");
}

}  // namespace
