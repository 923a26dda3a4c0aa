// Blendshapes on lavapipe: the data layout of a mesh record's targets (vertex tables, entries in
// target order) against a model built here from the same decoded values, the cache by record,
// ignored elements and vertices, the 12-bit box ends, the 1024-target warning, weights in both
// halves and the weight setter's refusals; and a compute program applying a mesh's deltas from
// the flushed data and weight buffers at given weights, against numpy.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/rendering/renderer_internal.h"
#include "os/core/os_thread_context.h"
#include "renderer_child.h"

// Feeds small generated meshes to blendshapes_vtx and compares the words it writes with a second
// decoding done here or in python. A mesh is described by flat arrays with one item per element,
// in target order, and the per-target counts tell which target an element belongs to. The handle
// that comes back makes instances, whose weights sit in a separate buffer at the instance's
// offset. Each test body puts up a MorphLane before it makes a system, and the GPU test adds a
// dispatch that reads both buffers as a shader would.
std::vector<u8> mesh_test_morph_mesh(u32 submeshes, const u32* vertex_counts, u32 targets, const u32* element_counts,
                                     const u32* el_submesh, const u32* el_count, const std::vector<i16>* el_diffs,
                                     const std::vector<i16>* el_q, const f32* el_box);

namespace {

// Gives the calling thread a context with its own temp arenas for one scope, then puts back the
// one that was current.
struct MorphLane {
  ThreadContext ctx;
  // Member initialisers run before the constructor body, so this holds the context from before
  // tctx_set_current replaces it.
  ThreadContext* previous = tctx_get();
  MorphLane() {
    tctx_create(&ctx, 0, 1, nullptr, nullptr, 256ull << 20, 64 << 10);
    tctx_set_current(&ctx);
  }
  // The old context becomes current first, so the thread is never left on a context whose arenas
  // are gone.
  ~MorphLane() {
    tctx_set_current(previous);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
};

// The allocator struct is itself allocated from the arena it wraps, so the two share one lifetime.
// A gpu_weights of 0 makes a system without a GPU-written region.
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

// Maps the 12-bit range onto the box: (q + 2048) / 4095 of the extent, added to the minimum. So
// -2048 gives 0, 2047 gives 1 and 0 gives 2048 / 4095, slightly above the middle.
f32 deq(i16 q, f32 mn, f32 ext) {
  // The constants are worked out in double and rounded once to f32. The layout test compares the
  // results for exact equality, so another order of operations here could break it by a last bit.
  const f32 A = (f32)(1.0 / 4095.0), B = (f32)(0.5 + 0.5 / 4095.0);
  return ((f32)q * A + B) * ext + mn;
}

// The two halves lie one after the other, total_slots floats each, so an instance's weights_offset
// counts from the start of a half and not of the buffer.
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
    // Five elements in all: the first two belong to target 0, the next two to target 1 and the
    // last to target 2. The arrays below are indexed by this running element number.
    const u32 per_target[3] = {2, 2, 1};
    const u32 sub[5] = {0, 1, 0, 7, 0};
    const u32 count[5] = {2, 1, 2, 1, 2};
    // The first number is a vertex index and each later one the step from the vertex before it, so
    // {4, -2} names vertices 4 and 2.
    std::vector<i16> diffs[5] = {{0, 2}, {3}, {4, -2}, {0}, {0, 9}};
    std::vector<i16> q[5] = {{-2048, 0, 2047, 100, -100, 5}, {1, 2, 3}, {7, 8, 9, -7, -8, -9}, {0, 0, 0}, {11, 12, 13, 2047, 2047, 2047}};
    // Six floats per element, minimum xyz then extent xyz: element 1 has the minimum (-2, -3, -4)
    // and the extent (2.5, 3.5, 4.5).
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
        // The loop header still advances e, so skipping an element leaves the later ones matched
        // to their own data.
        if (sub[e] >= 2) continue;
        u16 v = 0;
        for (u32 i = 0; i < count[e]; i++) {
          // Steps add modulo 65536, which is how a negative one works: 4 + 65534 wraps to 2.
          v = (u16)(i ? v + (u16)diffs[e][i] : (u16)diffs[e][0]);
          // v keeps its value for a skipped vertex, since the next step counts from it.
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
    // The second table has 4 vertices and an end word, so the first delta word comes 5 words after
    // its start.
    u32 next = offsets[1] + 5;
    for (u32 m = 0; m < 2; m++) {
      const u32* table = w + offsets[m];
      for (u32 v = 0; v < vc[m]; v++) {
        // Table words are indices from the start of the whole data buffer, not from the table.
        // Submesh 0 has 2, 0, 2, 0 and 1 entries on its vertices, so its table reads next, +8, +8,
        // +16, +16 and the end word +20.
        CK(table[v] == next);
        // Looking up a vertex that nothing moves inserts an empty list, so the size check below
        // then asks for two equal table words.
        const auto& entries = model[m][v];
        CK(table[v + 1] - table[v] == 4 * entries.size());
        for (u32 i = 0; i < entries.size(); i++) {
          const u32* en = w + table[v] + 4 * i;
          CK(en[0] == (u32)entries[i][0]);
          f32 d[3];
          memcpy(d, en + 1, 12);
          // Exact equality on purpose: both sides decode the same integers with the same f32
          // steps.
          for (u32 c = 0; c < 3; c++) CK(d[c] == entries[i][1 + c]);
        }
        next += 4 * (u32)entries.size();
      }
      // The extra word closes the last vertex's range, so a reader can take table[v + 1] for every
      // vertex.
      CK(table[vc[m]] == next);
    }
    // The 12-bit box ends: -2048 is delta_min, 2047 delta_min + delta_extent.
    CK(model[0][0][0][1] == box[0]);
    // A tolerance at this end, because scaling by the extent and adding the minimum may round
    // differently from adding the two box values directly.
    CK(fabsf(model[0][0][0][3] - (box[2] + box[5])) <= 1e-6f);
    // Cached by record: the same handle and offsets.
    u32 again[2] = {9, 9};
    // The array starts with 9s to prove that a cache hit still fills in the offsets.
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
    // The setter writes the current half only, so the same weights are set again after the switch
    // to have old values in both.
    blendshapes_set_half(s, 1);
    blendshapes_set_weights(s, a, ws, 3);
    CK(weights_half(s, 1)[ia->weights_offset + 1] == 0.5f);
    // Kept aside because the instance record must not be read once it is freed.
    u32 off = ia->weights_offset;
    blendshapes_instance_free(s, a);
    // A second free with the stale handle must do no harm; the create that follows still gets the
    // same slots.
    blendshapes_instance_free(s, a);
    u64 b = blendshapes_instance_create(s, h, 0);
    BlendshapeInstance* ib = handle_array_get(&s->instances, b);
    // Getting the old offset back is what gives the zero check meaning, since these slots held
    // 0.25, 0.5 and 1 in both halves.
    CK(ib && ib->weights_offset == off);
    for (u32 half = 0; half < 2; half++)
      for (u32 t = 0; t < 3; t++) CK(weights_half(s, half)[ib->weights_offset + t] == 0.0f);
    // GPU-written instances: none without a GPU pool; with one, offsets start at the region and
    // the setter refuses them with an error.
    CK(blendshapes_instance_create(s, h, 1) == 0);
    CK(blendshapes_instance_create(s, 12345, 0) == 0);
    // The 5000 CPU slots and 100 GPU slots come out as 8192 and 4096, so both are rounded up and
    // the GPU region begins at slot 8192.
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
    // The refused call would have put 0.25 here.
    CK(weights_half(g, 0)[8192] == 0.0f);
    log.remove();
  });
  EXPECT_EQ(fails, 0);
}

TEST(RendererMeshBlendshape, ManyTargetsOnOneVertexWarn) {
  int fails = renderer_child([] {
    MorphLane lane;
    RendererBlendshapeSystem* s = make_system(0);
    // One more than the shader's limit, the smallest count that must warn.
    const u32 targets = 1025;
    std::vector<u32> per_target(targets, 1), sub(targets, 0), count(targets, 1);
    // Each target has a single element moving vertex 1, so that vertex collects all the entries
    // and its neighbours none.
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
    // The limit belongs to the shader alone: the buffer keeps all 1025 entries.
    CK(w[off + 2] - w[off + 1] == 4 * 1025);
    CK(w[w[off + 1] + 4 * 1024] == 1024);  // the last entry is target 1024's
    log.remove();
  });
  EXPECT_EQ(fails, 0);
}

// Sums weight x delta over each vertex's entries, reading the vertex table and the weights the
// way the blendshape programs do.
const char* kApplyProgram = R"(#version 450
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"
layout(local_size_x = 64) in;
QX_BUFFER_RO(0) readonly buffer Data { uint words[]; } data;
QX_BUFFER_RO(1) readonly buffer Weights { float w[]; } weights;
QX_BUFFER_RW(0) buffer Out { vec4 v[]; } dst;
QX_ROOT_CONSTANTS({ uint table; uint vertex_count; uint weights_at; uint pad; });
void main() {
  uint v = gl_GlobalInvocationID.x;
  if (v >= qx_root.vertex_count) return;
  uint first = data.words[qx_root.table + v], end = data.words[qx_root.table + v + 1u];
  vec3 sum = vec3(0.0);
  uint n = 0u;
  for (uint at = first; at < end && n < 1024u; at += 4u, n++) {
    vec3 d = vec3(uintBitsToFloat(data.words[at + 1u]), uintBitsToFloat(data.words[at + 2u]), uintBitsToFloat(data.words[at + 3u]));
    sum += weights.w[qx_root.weights_at + data.words[at]] * d;
  }
  dst.v[v] = vec4(sum, float(n));
}
)";

TEST(RendererMeshBlendshape, ComputeAppliesDeltasLikeNumpy) {
  // Tested outside the child body because GTEST_SKIP returns from the function it stands in, which
  // has to be the test itself.
  if (system("/usr/bin/python3 -c 'import numpy' 2>/dev/null") != 0) GTEST_SKIP() << "python3-numpy is not installed";
  int fails = renderer_child([] {
    MorphLane lane;
    std::vector<u32> code = rt_compile_glsl(kApplyProgram, "apply.comp");
    CK(!code.empty());
    RendererInitDesc rd = {};
    rd.output_width = 64, rd.output_height = 48;
    RendererState* r = renderer_init(&rd);
    // Takes the system renderer_init made instead of one from make_system.
    RendererBlendshapeSystem* s = (RendererBlendshapeSystem*)r->blendshape_system;
    CK(s != nullptr);
    if (!s || code.empty()) return;
    // One submesh of 300 vertices; 6 targets of one or two elements each, moving random sorted
    // vertex sets (a few indices past the count), random components including both box ends.
    const u32 V = 300, T = 6;
    // A fixed seed, so a mismatch comes back with the same mesh on the next run.
    std::mt19937 rng(41);
    std::vector<u32> per_target, sub, count;
    std::vector<std::vector<i16>> diffs, q;
    std::vector<f32> box;
    for (u32 t = 0; t < T; t++) {
      // Odd targets get two elements, nine in all. Both name submesh 0, so one vertex can hold two
      // entries of the same target, and the sum must count both.
      u32 elements = 1 + t % 2;
      per_target.push_back(elements);
      for (u32 e = 0; e < elements; e++) {
        std::vector<u32> picked;
        for (u32 v = 0; v < V + 4; v++)
          if (rng() % 3 == 0) picked.push_back(v);
        std::vector<i16> d, qq;
        for (u32 k = 0; k < picked.size(); k++) {
          // picked is in rising order, so every step after the first index is positive.
          d.push_back((i16)(k ? picked[k] - picked[k - 1] : picked[0]));
          // The first vertex of each element takes the box ends, x at the minimum and y and z at
          // the maximum; the others draw from -2048 to 2047.
          for (u32 c = 0; c < 3; c++) qq.push_back(k == 0 ? (i16)(c == 0 ? -2048 : 2047) : (i16)((i32)(rng() % 4096) - 2048));
        }
        sub.push_back(0), count.push_back((u32)picked.size()), diffs.push_back(d), q.push_back(qq);
        for (u32 c = 0; c < 3; c++) box.push_back(-0.5f - 0.25f * (f32)(rng() % 8));
        for (u32 c = 0; c < 3; c++) box.push_back(0.125f + 0.5f * (f32)(rng() % 8));
      }
    }
    std::vector<u8> mesh = mesh_test_morph_mesh(1, &V, T, per_target.data(), sub.data(), count.data(), diffs.data(), q.data(),
                                                box.data());
    u32 table = 0;
    u64 h = blendshapes_vtx(s, (const MeshBlobAsset*)mesh.data(), &table);
    u64 inst = blendshapes_instance_create(s, h, 0);
    BlendshapeInstance* ir = handle_array_get(&s->instances, inst);
    CK(h && ir);
    if (!ir) return;
    std::vector<f32> weights;
    // Runs from about -1 up to nearly 1, so deltas are both added and subtracted.
    for (u32 t = 0; t < T; t++) weights.push_back(-1.0f + 0.375f * (f32)t + 0.001f * (f32)(rng() % 100));
    blendshapes_set_weights(s, inst, weights.data(), T);
    // The numpy model from the same elements and weights.
    std::string in = std::to_string(V) + " " + std::to_string(T) + " " + std::to_string(sub.size()) + "\n";
    u32 e = 0;
    for (u32 t = 0; t < T; t++)
      for (u32 k = 0; k < per_target[t]; k++, e++) {
        in += std::to_string(t) + " " + std::to_string(count[e]) + "\n";
        for (i16 x : diffs[e]) in += std::to_string(x) + " ";
        in += "\n";
        for (i16 x : q[e]) in += std::to_string(x) + " ";
        in += "\n";
        char b[256];
        // Nine significant digits bring an f32 back exactly, so the model starts from the same box
        // values as the GPU.
        snprintf(b, sizeof(b), "%.9g %.9g %.9g %.9g %.9g %.9g\n", box[6 * e], box[6 * e + 1], box[6 * e + 2], box[6 * e + 3],
                 box[6 * e + 4], box[6 * e + 5]);
        in += b;
      }
    for (f32 w : weights) {
      char b[32];
      snprintf(b, sizeof(b), "%.9g ", w);
      in += b;
    }
    in += "\n";
    char path[] = "/tmp/qx_blendshape_XXXXXX";
    int fd = mkstemp(path);
    CK(fd >= 0);
    if (fd < 0) return;
    CK(write(fd, in.data(), in.size()) == (ssize_t)in.size());
    // The file is complete and closed before the shell opens it as the script's input.
    close(fd);
    std::string cmd = std::string("/usr/bin/python3 ") + QX_RENDER_TEST_SOURCE_DIR + "/blendshape_apply_model.py < " + path;
    FILE* py = popen(cmd.c_str(), "r");
    std::vector<f32> want;
    std::vector<u32> want_n;
    f32 x, y, z;
    u32 n;
    while (py && fscanf(py, "%f %f %f %u", &x, &y, &z, &n) == 4) want.insert(want.end(), {x, y, z}), want_n.push_back(n);
    // pclose returns the script's exit status, so a script that fails after printing some rows is
    // noticed too.
    CK(py && pclose(py) == 0);
    unlink(path);
    CK(want_n.size() == V);
    // The GPU side: the buffers flushed in a frame, one thread per vertex.
    GpuBufferDesc od = {};
    od.type = GPU_BUFFER_STORAGE;
    od.usage = GPU_USAGE_GPU_WRITE;
    od.size = V * 16;
    od.stride = 16;
    od.allow_readback = 1;
    od.label = "blendshape sums";
    GpuBuffer ob = gpu_make_buffer(&od);
    GpuComputePipelineDesc* cd = new GpuComputePipelineDesc();
    memset(cd, 0, sizeof(*cd));
    cd->name = "blendshape_apply";
    // Only a pointer is stored, so code has to outlive the pipeline's creation.
    cd->cs_code = code.data();
    cd->cs_code_len = (u32)code.size() * 4;
    cd->srv_buffer_count = 2;
    // The slots follow kApplyProgram: read-only 0 for the data words, read-only 1 for the weights
    // and writable 0 for the sums, with strides of 4, 4 and 16 bytes.
    cd->srv_buffers[0] = {GPU_STAGE_COMPUTE, 0, 1, 4, 0};
    cd->srv_buffers[1] = {GPU_STAGE_COMPUTE, 1, 1, 4, 0};
    cd->uav_buffer_count = 1;
    cd->uav_buffers[0] = {GPU_STAGE_COMPUTE, 0, 0, 16, 0};
    cd->push_constants_size = 16;
    cd->thread_group_x = 64, cd->thread_group_y = cd->thread_group_z = 1;
    GpuComputePipeline p = gpu_make_compute_pipeline(cd);
    delete cd;
    CK(p != 0);
    gpu_begin_frame();
    // Both buffers were written through their CPU pointers, so they are flushed before the
    // dispatch that reads them.
    gpu_staged_buffer_flush(&s->data_buffer);
    gpu_stream_buffer_flush(&s->weights);
    gpu_apply_compute_pipeline(p);
    GpuComputeBindings* set = new GpuComputeBindings();
    memset(set, 0, sizeof(*set));
    set->srv_buffer_count = 2;
    set->srv_buffers[0] = s->data_buffer.device_buffer;
    set->srv_buffers[1] = s->weights.gpu_buffer;
    set->uav_buffer_count = 1;
    set->uav_buffers[0] = ob;
    gpu_apply_compute_bindings(set);
    delete set;
    // In the order of the shader's root constants. The weight index is absolute, so the start of
    // the current half is added to the instance's offset within it.
    const u32 root[4] = {table, V, s->half * s->total_slots + ir->weights_offset, 0};
    gpu_set_root_constants(root, 16);
    // Rounded up to whole groups: 300 vertices take 5 groups, or 320 threads, and the last 20
    // leave at the vertex_count test.
    gpu_dispatch((V + 63) / 64, 1, 1);
    // Queued inside the frame, after the dispatch; the wait below lets the copy finish before it
    // is read.
    gpu_queue_buffer_read(ob);
    gpu_end_frame();
    gpu_wait_idle();
    std::vector<f32> got(V * 4);
    CK(gpu_get_buffer_read(ob, 0, got.data(), V * 16) == 1);
    u32 bad = 0, moved = 0;
    for (u32 v = 0; v < V && want_n.size() == V; v++) {
      moved += want_n[v] > 0;
      // The fourth component carries the number of entries summed, small enough to be exact in a
      // float. Every mismatch is counted, but only the first five are printed.
      if ((u32)got[4 * v + 3] != want_n[v] && bad++ < 5) fprintf(stderr, "vertex %u: %g entries, numpy %u\n", v, got[4 * v + 3], want_n[v]);
      for (u32 c = 0; c < 3; c++) {
        f32 g = got[4 * v + c], w = want[3 * v + c];
        // The tolerance is absolute up to a magnitude of 1 and relative above it: 1e-5 for 0.2,
        // 3e-5 for 3.
        if (fabsf(g - w) > 1e-5f * fmaxf(1.0f, fabsf(w)) && bad++ < 5) fprintf(stderr, "vertex %u axis %u: gpu %.9g numpy %.9g\n", v, c, g, w);
      }
    }
    // More than 150 vertices must have an entry, so two results that are empty alike cannot pass.
    CK(bad == 0 && moved > V / 2);
    gpu_destroy_compute_pipeline(p);
    gpu_destroy_buffer(ob);
  });
  EXPECT_EQ(fails, 0);
}

// Starts the GPU itself because it runs under EXPECT_DEATH and not in renderer_child. The mesh has
// one target, and everything up to the last call is valid.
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
  // A real array, so that the count of 0 is the only thing wrong with the call.
  f32 none[1] = {};
  blendshapes_set_weights(s, i, none, 0);
}

TEST(RendererMeshBlendshapeDeathTest, WrongWeightCount) {
  // This style runs the test binary again for the dying process instead of only forking, which
  // matters once other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(wrong_count_body(),
      "assert triggered: blendshapes_set_weights: count \\(0\\) != asset target_count \\(1\\)");
}

}  // namespace
