// The packed transform words decoded on lavapipe by a compute program (unpackSnorm2x16 and
// unpackHalf2x16, w rebuilt from x, y and z): positions and scales as written, the rotation the
// normalised quaternion with w >= 0, and an identity with no NaN for zero or NaN quaternions.
#include <math.h>
#include <string.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "test_renderer_instance_fixture.h"

namespace {

// Six words per transform: 0 to 2 hold the position's float bits, 3 the rotation x and y, 4 the
// scale x in its low half and the rotation z in its high half, 5 the scale y and z. Each becomes
// ten floats: position, quaternion x y z w, scale. The max keeps rounding in x, y and z from
// handing sqrt a negative number.
const char* kDecodeProgram = R"(#version 450
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"
layout(local_size_x = 64) in;
QX_BUFFER_RO(0) readonly buffer Words { uint words[]; } src;
QX_BUFFER_RW(0) buffer Out { float v[]; } dst;
void main() {
  uint i = gl_GlobalInvocationID.x;
  if (6u * i >= src.words.length()) return;
  uint b = 6u * i, o = 10u * i;
  vec2 xy = unpackSnorm2x16(src.words[b + 3u]);
  vec2 sxz = vec2(unpackHalf2x16(src.words[b + 4u]).x, unpackSnorm2x16(src.words[b + 4u]).y);
  vec2 syz = unpackHalf2x16(src.words[b + 5u]);
  float w = sqrt(max(0.0, 1.0 - xy.x * xy.x - xy.y * xy.y - sxz.y * sxz.y));
  for (uint k = 0u; k < 3u; k++) dst.v[o + k] = uintBitsToFloat(src.words[b + k]);
  dst.v[o + 3u] = xy.x;
  dst.v[o + 4u] = xy.y;
  dst.v[o + 5u] = sxz.y;
  dst.v[o + 6u] = w;
  dst.v[o + 7u] = sxz.x;
  dst.v[o + 8u] = syz.x;
  dst.v[o + 9u] = syz.y;
}
)";

}  // namespace

// Packs the transforms on the CPU, decodes them in one dispatch, then compares each with a
// quaternion normalised here in doubles, so the encoder is not checked against itself.
TEST(RendererPrepareGpu, TransformWordsDecodedOnLavapipe) {
  int fails = renderer_child([] {
    InstanceFixture fx;
    std::mt19937 rng(21);
    std::uniform_real_distribution<f32> u(-4.0f, 4.0f);
    std::vector<RendererTransform> ts;
    // 254 random transforms plus the two special ones below make 256. The fixed seed repeats the
    // same inputs on each run.
    for (u32 i = 0; i < 254; i++) ts.push_back(RendererTransform{{u(rng), u(rng), u(rng)}, {u(rng), u(rng), u(rng), u(rng)}, {u(rng), u(rng), u(rng)}});
    // The zero quaternion must stay second to last: the exact identity check at the end finds it
    // at n - 2.
    ts.push_back(RendererTransform{{1, 2, 3}, {0, 0, 0, 0}, {1, 1, 1}});
    ts.push_back(RendererTransform{{1, 2, 3}, {NAN, 1, 0, 0}, {2, 2, 2}});
    const u32 n = (u32)ts.size();
    std::vector<u32> words(6 * n);
    for (u32 i = 0; i < n; i++) renderer_encode_transform(&ts[i], &words[6 * i]);
    std::vector<u32> code = rt_compile_glsl(kDecodeProgram, "decode.comp");
    CK(!code.empty());
    if (code.empty()) return;
    GpuBufferDesc sd = {};
    sd.type = GPU_BUFFER_STORAGE;
    sd.usage = GPU_USAGE_STATIC;
    sd.size = n * 24;
    sd.stride = 4;
    sd.data = words.data();
    sd.label = "transform words";
    GpuBuffer sb = gpu_make_buffer(&sd);
    GpuBufferDesc od = {};
    od.type = GPU_BUFFER_STORAGE;
    od.usage = GPU_USAGE_GPU_WRITE;
    od.size = n * 40;
    od.stride = 4;
    od.allow_readback = 1;
    od.label = "decoded transforms";
    GpuBuffer ob = gpu_make_buffer(&od);
    GpuComputePipelineDesc* cd = new GpuComputePipelineDesc();
    memset(cd, 0, sizeof(*cd));
    cd->name = "transform_words_decode";
    cd->cs_code = code.data();
    cd->cs_code_len = (u32)code.size() * 4;
    cd->srv_buffer_count = 1;
    cd->srv_buffers[0] = {GPU_STAGE_COMPUTE, 0, 1, 4, 0};
    cd->uav_buffer_count = 1;
    cd->uav_buffers[0] = {GPU_STAGE_COMPUTE, 0, 0, 4, 0};
    // Must match local_size_x in the shader and the 64 in the dispatch.
    cd->thread_group_x = 64, cd->thread_group_y = cd->thread_group_z = 1;
    GpuComputePipeline p = gpu_make_compute_pipeline(cd);
    delete cd;
    CK(p != 0);
    gpu_begin_frame();
    gpu_apply_compute_pipeline(p);
    GpuComputeBindings* set = new GpuComputeBindings();
    memset(set, 0, sizeof(*set));
    set->srv_buffer_count = 1;
    set->srv_buffers[0] = sb;
    set->uav_buffer_count = 1;
    set->uav_buffers[0] = ob;
    gpu_apply_compute_bindings(set);
    delete set;
    // Rounds up to whole groups: 256 transforms give 319 / 64 = 4. With a count that is no
    // multiple of 64, the shader's length test stops the spare invocations.
    gpu_dispatch((n + 63) / 64, 1, 1);
    // The read is queued inside the frame, after the dispatch that fills the buffer, and fetched
    // only once the GPU is idle.
    gpu_queue_buffer_read(ob);
    gpu_end_frame();
    gpu_wait_idle();
    std::vector<f32> got(n * 10);
    CK(gpu_get_buffer_read(ob, 0, got.data(), n * 40) == 1);
    u32 bad = 0;
    for (u32 i = 0; i < n; i++) {
      const RendererTransform& t = ts[i];
      const f32* g = &got[10 * i];
      // The normalised quaternion with w >= 0 (the identity for zero or NaN input).
      f64 q[4] = {t.rotation[0], t.rotation[1], t.rotation[2], t.rotation[3]};
      f64 len = sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
      // The negated comparison is also true for a NaN length. Setting len to 1 keeps the divisions
      // below from spoiling the identity.
      if (!(len > 0) || !std::isfinite(len)) q[0] = q[1] = q[2] = 0, q[3] = 1, len = 1;
      // q and -q are the same rotation, and the words carry no sign for w, so the expected value
      // is flipped to w >= 0.
      f64 sgn = q[3] < 0 ? -1 : 1;
      bool ok = memcmp(g, t.position, 12) == 0;
      // w gets a wider tolerance because the square root magnifies small errors near zero: a
      // leftover of 1e-5 where w should be 0 decodes as about 0.0032.
      for (u32 k = 0; k < 4; k++) ok &= std::isfinite(g[3 + k]) && fabs(g[3 + k] - q[k] / len * sgn) < (k == 3 ? 5e-3 : 1e-4);
      // The tolerance is relative because a half float keeps 11 significant bits, a rounding error
      // of up to about 0.0005 of the value.
      for (u32 k = 0; k < 3; k++) ok &= fabsf(g[7 + k] - t.scale[k]) <= fabsf(t.scale[k]) * 1e-3f;
      // bad++ runs only for a mismatch, so all are counted but just the first five printed.
      if (!ok && bad++ < 5)
        fprintf(stderr, "transform %u: q %g %g %g %g got %g %g %g %g\n", i, q[0] / len * sgn, q[1] / len * sgn, q[2] / len * sgn,
                q[3] / len * sgn, g[3], g[4], g[5], g[6]);
    }
    CK(bad == 0);
    const f32* id = &got[10 * (n - 2)];
    CK(id[3] == 0 && id[4] == 0 && id[5] == 0 && id[6] == 1.0f);
    gpu_destroy_compute_pipeline(p);
    gpu_destroy_buffer(sb);
    gpu_destroy_buffer(ob);
  });
  EXPECT_EQ(fails, 0);
}
