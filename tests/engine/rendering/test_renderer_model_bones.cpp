// Bone palettes and skinning: matrices turned into transforms and the joint attachment against
// Eigen (mirrored matrices too), the rest pose of cooked joints against Eigen and numpy (inverse,
// decomposition, rotation matrices compared), palette writes alternating by frame, bones_written,
// the bound on set_bones, a lender destroyed before its borrower, the palette assertions, and the
// row switches and setters called from 8 lanes with the static-shadow hook seeing every box once,
// on the first lane.
#include <math.h>
#include <string.h>
#include <unistd.h>

#include <Eigen/Geometry>
#include <random>
#include <string>
#include <thread>

#include "lib/formats/formats_types.h"
#include "test_renderer_instance_fixture.h"

namespace {

typedef Eigen::Matrix<f32, 4, 4> M4;

M4 matrix_of(const RendererTransform& t) {
  Eigen::Quaternionf q(t.rotation[3], t.rotation[0], t.rotation[1], t.rotation[2]);
  M4 m = M4::Identity();
  m.block<3, 3>(0, 0) = q.normalized().toRotationMatrix() * Eigen::Vector3f(t.scale[0], t.scale[1], t.scale[2]).asDiagonal();
  m.block<3, 1>(0, 3) = Eigen::Vector3f(t.position[0], t.position[1], t.position[2]);
  return m;
}

M4 random_affine(std::mt19937& rng, bool mirror, bool uniform = false) {
  std::uniform_real_distribution<f32> u(-1, 1);
  Eigen::Quaternionf q(u(rng), u(rng), u(rng), u(rng));
  q.normalize();
  M4 m = M4::Identity();
  Eigen::Vector3f s(0.2f + fabsf(u(rng)) * 2, 0.2f + fabsf(u(rng)) * 2, 0.2f + fabsf(u(rng)) * 2);
  if (uniform) s[1] = s[2] = s[0];  // products of these stay free of shear
  if (mirror) s[rng() % 3] *= -1;
  m.block<3, 3>(0, 0) = q.toRotationMatrix() * s.asDiagonal();
  m.block<3, 1>(0, 3) = Eigen::Vector3f(5 * u(rng), 5 * u(rng), 5 * u(rng));
  return m;
}

TEST(RendererModelBones, MatrixToTransformAgainstEigen) {
  std::mt19937 rng(11);
  f32 worst = 0;
  for (int n = 0; n < 500; n++) {
    M4 m = random_affine(rng, n % 2 == 1);
    RendererTransform t;
    renderer_transform_from_matrix(m.data(), &t);
    worst = fmaxf(worst, (matrix_of(t) - m).cwiseAbs().maxCoeff());
    if (n % 2 == 1) { EXPECT_TRUE(t.scale[0] < 0 && t.scale[1] < 0 && t.scale[2] < 0); }
  }
  EXPECT_LT(worst, 1e-4f);
}

// A model asset of n joints: the armature and the joints array as the cooked layout has them.
std::vector<u8> model_blob(const std::vector<M4>& ibm, const std::vector<i32>& parents, const f32 t[3], const f32 q[4], f32 s) {
  const u32 n = (u32)ibm.size();
  std::vector<u8> b;
  b.resize(248 + 88 * n);
  memcpy(&b[120], t, 12);
  memcpy(&b[132], q, 16);
  memcpy(&b[148], &s, 4);
  BlobPtr p = {(i32)(248 - 168), 88 * n, 88, reflect_typehash("JointBlobAsset")};
  memcpy(&b[168], &p, 16);
  for (u32 i = 0; i < n; i++) {
    memcpy(&b[248 + 88 * i], ibm[i].data(), 64);
    memcpy(&b[248 + 88 * i + 64], &parents[i], 4);
  }
  return b;
}

TEST(RendererModelBones, RestPoseAgainstEigenAndNumpy) {
  ThreadContext ctx;
  tctx_create(&ctx, 0, 1, nullptr, nullptr, 1 << 20, 64 << 10);
  ThreadContext* prev = tctx_get();
  tctx_set_current(&ctx);
  std::mt19937 rng(3);
  // Joint world matrices (uniform scales), their inverse bind matrices, a chain with a root, a
  // branch and a joint whose parent index is out of range (a root).
  const f32 at[3] = {1, -2, 0.5f}, aq[4] = {0, 0.3826834f, 0, 0.9238795f};
  const f32 as = 1.5f;
  M4 arm = M4::Identity();
  arm.block<3, 3>(0, 0) = Eigen::Quaternionf(aq[3], aq[0], aq[1], aq[2]).toRotationMatrix() * as;
  arm.block<3, 1>(0, 3) = Eigen::Vector3f(at[0], at[1], at[2]);
  std::vector<i32> parents = {-1, 0, 1, 0, 9};
  std::vector<M4> world, ibm;
  for (u32 i = 0; i < parents.size(); i++) {
    std::uniform_real_distribution<f32> u(-1, 1);
    Eigen::Quaternionf q(u(rng), u(rng), u(rng), u(rng));
    q.normalize();
    M4 w = M4::Identity();
    w.block<3, 3>(0, 0) = q.toRotationMatrix() * (0.5f + fabsf(u(rng)));
    w.block<3, 1>(0, 3) = Eigen::Vector3f(u(rng), u(rng), u(rng)) * 3;
    world.push_back(w);
    ibm.push_back(w.inverse());
  }
  std::vector<u8> blob = model_blob(ibm, parents, at, aq, as);
  std::vector<JointPose> poses(parents.size());
  model_joint_rest_pose((const ModelBlobAsset*)blob.data(), poses.data(), (u32)poses.size());
  for (u32 i = 0; i < parents.size(); i++) {
    const i32 p = parents[i];
    M4 parent = p >= 0 && p < (i32)parents.size() ? world[p] : arm;
    M4 local = parent.inverse() * world[i];
    Eigen::Matrix3f rot = Eigen::Quaternionf(poses[i].rotation[3], poses[i].rotation[0], poses[i].rotation[1], poses[i].rotation[2])
                              .normalized()
                              .toRotationMatrix();
    f32 scale = local.block<3, 1>(0, 0).norm();
    EXPECT_NEAR(poses[i].scale, scale, 1e-4f) << i;
    EXPECT_LT((rot - local.block<3, 3>(0, 0) / scale).cwiseAbs().maxCoeff(), 1e-4f) << i;
    for (int k = 0; k < 3; k++) EXPECT_NEAR(poses[i].translation[k], local(k, 3), 1e-3f) << i;
  }
  // The same poses against numpy.
  char dir[] = "/tmp/qx_rest_pose_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string mb = std::string(dir) + "/model.bin", pb = std::string(dir) + "/poses.bin";
  FILE* f = fopen(mb.c_str(), "wb");
  fwrite(blob.data(), 1, blob.size(), f);
  fclose(f);
  f = fopen(pb.c_str(), "wb");
  fwrite(poses.data(), sizeof(JointPose), poses.size(), f);
  fclose(f);
  std::string cmd = std::string("/usr/bin/python3 ") + QX_SOURCE_DIR + "/tests/engine/rendering/test_renderer_model_rest_pose.py " + mb + " " + pb;
  EXPECT_EQ(system(cmd.c_str()), 0);
  remove(mb.c_str());
  remove(pb.c_str());
  rmdir(dir);
  // Null blob or output: nothing.
  model_joint_rest_pose(nullptr, poses.data(), 1);
  model_joint_rest_pose((const ModelBlobAsset*)blob.data(), nullptr, 1);
  tctx_set_current(prev);
  arena_destroy(ctx.temp[0]);
  arena_destroy(ctx.temp[1]);
}

TEST(RendererModelBonesDeathTest, PaletteAssertions) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Arena* arena;
  RendererState* r = renderer_test_state(&arena);
  r->plan.sk = 2;
  r->plan.bo = 64;
  oa_init(&r->palette_cpu, 1 << 20, 2, &r->allocator);
  u64 a = 0;
  while ((a = oa_alloc(&r->palette_cpu, 1)) != OA_NO_SPACE) {
  }
  EXPECT_DEATH(bone_palette_check_alloc(r, a, 1),
               "assert triggered: renderer: bone palette out of instance slots \\(cap 66 = RendererInitDesc.max_skinned_model_instances \\+ 64\\)");
  oa_init(&r->palette_cpu, 64, 100, &r->allocator);
  oa_alloc(&r->palette_cpu, 48);
  a = oa_alloc(&r->palette_cpu, 32);
  EXPECT_EQ(a, OA_NO_SPACE);
  EXPECT_DEATH(bone_palette_check_alloc(r, a, 32),
               "assert triggered: renderer: bone palette overflow: 32 bones requested, 48 of RendererInitDesc.max_bones = 64 in use, "
               "largest free range 16; raise RendererInitDesc.max_bones");
  // A borrowed palette is written on its owner.
  RendererModelInstance mi = {};
  mi.palette_borrowed = 1;
  u64 h = handle_array_alloc(&renderer_instance_tables(r)->model_instances, &mi);
  const f32 m[12] = {};
  EXPECT_DEATH(set_bones(r, h, m, 1), "assert triggered: set_bones: palette is borrowed; write it on its owner");
  arena_destroy(arena);
}

struct SkinFixture : InstanceFixture {
  u64 model = 0;
  explicit SkinFixture(RendererInitDesc* d) : InstanceFixture(d) {
    const u64 entries[4] = {quad, 0, tri, 0};
    model = create_model(r, entries, 2, 0);
    RendererModel* m = renderer_get_model(r, model);
    m->has_skeleton = 1;
    m->skin_matrix_count = 4;
    m->meshes.items[0].skinned = 1;
  }
  u64 make(u64 source = 0) {
    RendererModelInstanceDesc d = {};
    d.model = model;
    d.transform = RendererTransform{{0, 1, 0}, {0, 0, 0, 1}, {1, 1, 1}};
    d.bone_source = source;
    return model_instantiate(r, &d);
  }
  const f32* palette(u32 entry) const { return (const f32*)gpu_stream_buffer_ptr(&r->bone_palette) + 12ull * entry; }
};

TEST(RendererModelBones, PaletteWritesOnLavapipe) {
  int fails = renderer_child([] {
    RendererInitDesc d = {};
    d.motion_vectors = 1;  // palette double buffering
    SkinFixture fx(&d);
    RendererState* r = fx.r;
    CK(renderer_palette_double_buffered(r));
    u64 h = fx.make();
    RendererModelInstance* mi = renderer_get_model_instance(r, h);
    const u32 base = mi->palette_base, stride = (u32)r->plan.palette_slots;
    CK(fx.palette_identity(base, 4, 0) && fx.palette_identity(base, 4, 1));
    CK(!renderer_model_instance_bones_written(r, h));
    f32 m[4 * 12];
    for (u32 k = 0; k < 48; k++) m[k] = (f32)k;
    set_bones(r, h, m, 4);
    CK(renderer_model_instance_bones_written(r, h) && mi->bounds_dirty && *renderer_model_instance_stamp(r, h) == -1.0);
    CK(memcmp(fx.palette(base), m, 192) == 0 && fx.palette_identity(base, 4, 1));
    r->frame_counter++;
    CK(!renderer_model_instance_bones_written(r, h));
    for (u32 k = 0; k < 48; k++) m[k] = 100.0f + (f32)k;
    set_bones(r, h, m, 4);
    CK(memcmp(fx.palette(base + stride), m, 192) == 0 && fx.palette(base)[1] == 1.0f);  // frame 0's matrices kept
    // More matrices than the palette holds: only its four are written, one ERROR per instance.
    RenderLogCapture log;
    log.install();
    const f32 past = fx.palette(base + 4)[0];
    f32 big[6 * 12];
    for (u32 k = 0; k < 72; k++) big[k] = -1.0f;
    set_bones(r, h, big, 6);
    set_bones(r, h, big, 6);
    CK(fx.palette(base + stride)[0] == -1.0f && fx.palette(base + 4)[0] == past && fx.palette(base + stride + 4)[0] != -1.0f);
    CK(log.count("set_bones: 6 matrices given, the palette holds 4") == 1);
    // Skinned instances of a borrower read the lender's palette. The lender destroyed first keeps
    // its range until the borrower goes, with one ERROR.
    u64 b = fx.make(h);
    RendererModelInstance* bi = renderer_get_model_instance(r, b);
    CK(bi->palette_borrowed && bi->palette_base == base && fx.draw(renderer_get_model_instance(r, b)->lods.items[0].meshes.items[0].instances.items[0])[3] == base);
    const u32 free_before = r->palette_cpu.free_storage;
    renderer_destroy_model_instance(r, h);
    CK(r->palette_cpu.free_storage == free_before);
    CK(log.count("renderer: a model instance lending its palette was destroyed while 1 instances borrow it") == 1);
    renderer_destroy_model_instance(r, b);
    CK(r->palette_cpu.free_storage > free_before);
    // An instance without skeleton and extra bones: set_bones does nothing and logs nothing.
    renderer_get_model(r, fx.model)->has_skeleton = 0;
    u64 plain = fx.make();
    u32 lines = (u32)log.lines.size();
    set_bones(r, plain, m, 4);
    CK(!renderer_model_instance_bones_written(r, plain) && log.lines.size() == lines);
    // Weights: a mesh index past every row changes nothing but the dirty mark.
    renderer_model_instance_set_blendshape_weights(r, plain, 7, m, 2);
    CK(renderer_get_model_instance(r, plain)->weights_dirty == 1);
    log.remove();
  });
  EXPECT_EQ(fails, 0);
}

TEST(RendererModelBones, AttachToBonesOnLavapipe) {
  int fails = renderer_child([] {
    InstanceFixture fx;
    RendererState* r = fx.r;
    const u64 entries[4] = {fx.quad, 0, fx.tri, 0};
    u64 model = create_model(r, entries, 2, 0);
    RendererModel* m = renderer_get_model(r, model);
    m->attached_mesh_count = 1;
    std::mt19937 rng(5);
    M4 local = random_affine(rng, false, true);
    m->meshes.items[0].attach_joint = 1;
    memcpy(m->meshes.items[0].attach_local, local.data(), 64);
    RendererModelInstanceDesc d = {};
    d.model = model;
    d.transform = RendererTransform{{1, 2, 3}, {0, 0.6f, 0, 0.8f}, {2, 2, -2}};
    u64 h = model_instantiate(r, &d);
    RendererModelInstance* mi = renderer_get_model_instance(r, h);
    for (int mirror = 0; mirror < 2; mirror++) {
      M4 joints[2] = {random_affine(rng, false, true), random_affine(rng, mirror == 1, true)};
      renderer_model_instance_attach_to_bones(r, h, joints[0].data(), 2);
      M4 want = matrix_of(mi->transform) * joints[1] * local;
      const ModelInstanceLodMesh* e = &mi->lods.items[0].meshes.items[0];
      for (u32 k = 0; k < e->instances.count; k++) {
        RendererSubmeshInstance* s = renderer_get_submesh_instance(r, e->instances.items[k]);
        f32 err = (matrix_of(s->transform) - want).cwiseAbs().maxCoeff();
        if (err > 1e-3f) {
          fprintf(stderr, "attach: mirror %d error %g\n", mirror, err);
          g_child_fails++;
        }
      }
    }
    // A joint index not below the count given: the mesh is skipped.
    RendererTransform before = renderer_get_submesh_instance(r, mi->lods.items[0].meshes.items[0].instances.items[0])->transform;
    M4 one = M4::Identity();
    renderer_model_instance_attach_to_bones(r, h, one.data(), 1);
    CK(memcmp(&before, &renderer_get_submesh_instance(r, mi->lods.items[0].meshes.items[0].instances.items[0])->transform, 40) == 0);
  });
  EXPECT_EQ(fails, 0);
}

// Eight lanes move, hide, show and switch rows of their own model instances; boxes of static
// casters reach the hook once each, always on the first lane (the rest at the drain).
TEST(RendererModelBones, LaneSettersOnLavapipe) {
  int fails = renderer_child([] {
    InstanceFixture fx;
    RendererState* r = fx.r;
    r->shadows_enabled = 1;
    const u64 entries[4] = {fx.quad, 0, fx.tri, 0};
    u64 model = create_model(r, entries, 2, 0);
    const u32 lanes = 8, per_lane = 16;
    std::vector<u64> inst;
    for (u32 i = 0; i < lanes * per_lane; i++) {
      RendererModelInstanceDesc d = {};
      d.model = model;
      d.casts_shadow = d.static_shadow = 1;
      d.transform = RendererTransform{{(f32)i, 0, 0}, {0, 0, 0, 1}, {1, 1, 1}};
      inst.push_back(model_instantiate(r, &d));
      add_lod(r, inst.back(), model, 0.5f);
    }
    fx.reset();
    std::vector<std::thread> threads;
    for (u32 lane = 0; lane < lanes; lane++)
      threads.emplace_back([&, lane] {
        ThreadContext ctx;
        tctx_create(&ctx, lane, lanes, nullptr, nullptr, 1 << 20, 64 << 10);
        tctx_set_current(&ctx);
        for (u32 k = 0; k < per_lane; k++) {
          u64 h = inst[lane * per_lane + k];
          RendererModelInstance* mi = renderer_get_model_instance(r, h);
          RendererTransform t = mi->transform;
          t.position[1] = 5;
          renderer_model_instance_set_transform(r, h, &t);  // 2 boxes
          model_instance_push_lod_transforms(r, mi, 0);      // 2 submesh instances x 2 boxes
          model_instance_set_lod_row_visible(r, mi, 0, 0);
          mi->current_lod = 1;
          model_instance_set_lod_row_visible(r, mi, 1, 1);
          model_instance_push_lod_transforms(r, mi, 1);  // 2 x 2 boxes
          model_instance_refresh_lod_flags(r, mi);
          renderer_submesh_instance_set_visible(r, mi->lods.items[1].meshes.items[0].instances.items[0], 0);  // 1 box
        }
        tctx_set_current(nullptr);
        arena_destroy(ctx.temp[0]);
        arena_destroy(ctx.temp[1]);
      });
    for (std::thread& t : threads) t.join();
    const u32 per_instance = 2 + 4 + 4 + 1;
    CK(fx.hook_calls == per_lane * per_instance);  // lane 0's own, at once
    renderer_drain_static_shadow_boxes(r);
    CK(fx.hook_calls == lanes * per_lane * per_instance && fx.hook_lane_errors == 0);
    renderer_drain_static_shadow_boxes(r);
    CK(fx.hook_calls == lanes * per_lane * per_instance);
    for (u64 h : inst) {
      RendererModelInstance* mi = renderer_get_model_instance(r, h);
      CK(mi->lods.items[1].row_flags == 0x0F && mi->transform.position[1] == 5);
    }
  });
  EXPECT_EQ(fails, 0);
}

}  // namespace
