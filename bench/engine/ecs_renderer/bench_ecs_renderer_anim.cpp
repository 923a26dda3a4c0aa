// CPU animation through the binding: 1,000 skinned entities of 32 joints playing one clip (a
// 32-joint model and a compressed 16-bit clip loaded through the asset system), the binding's
// pose, skinning and bone systems run by the world's flush on 1, 4 and 8 lanes, beside a plain
// loop on one lane calling the animation module's advance, evaluate and poses-to-matrices and the
// instance's bounds and palette setters for the same entities (goals: within 1.3x of the loop on
// one lane, at least 3x faster than it on eight). Every ratio is printed in one run.
#include <benchmark/benchmark.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <zstd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/animation/animation.h"
#include "engine/assets/asset_load.h"
#include "engine/assets/asset_paths.h"
#include "engine/assets/asset_system.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "engine/ecs/renderer/ecs_renderer_skinned.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"

// Builds a model and a clip as blobs in memory, writes them under a temporary directory and loads
// them into g, the state both benchmarks share. binding_frames then makes a fresh world for a lane
// count and drives its flush through Lanes, while plain_frames calls the animation functions
// directly; both work on the same renderer instances. Each keeps its fastest frame, and the
// benchmark bodies store the results in g_res. main reads g_res after the runs, so it prints
// ratios only if the plain loop ran too.
struct RendererState;
RendererState* bench_anim_renderer(u32 instances, u32 matrices);
// setup hands in room for count handles and takes a nonzero last handle as the sign of success.
void bench_anim_instances(RendererState* r, u32 matrices, u32 count, u64* out);
void bench_anim_push(RendererState* r, u64 instance, const f32* skin, u32 count, const f32* bounds);
u32 bench_anim_bones_written(RendererState* r, u64 instance);

namespace {

using Clock = std::chrono::steady_clock;
// 64 samples in 4 segments give 16 samples each, starting at 0, 16, 32 and 48. WIDTH is written as
// the tracks' bit rate and is also the number of bits put per component, so the two stay in step.
constexpr u32 N = 1000, JOINTS = 32, SAMPLES = 64, SEGMENTS = 4, WIDTH = 16;
constexpr f32 DT = 1.0f / 60.0f;

void quiet(const LogSinkRecord*, void*) {}

// The calling thread's CPU time in seconds.
f64 thread_cpu() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return (f64)t.tv_sec + 1e-9 * (f64)t.tv_nsec;
}

// The plain loop's allocator: the C heap.
void* heap_alloc(void*, u64 size, u64 align, i32 zero) {
  // The size is rounded up to a multiple of 16, so 20 bytes become (20 + 15) / 16 * 16 = 32;
  // alignments below 16 are raised to 16.
  void* p = aligned_alloc(align < 16 ? 16 : align, (size + 15) / 16 * 16);
  if (p && zero) memset(p, 0, size);
  return p;
}
void heap_free(void*, void* p) { free(p); }
void* heap_realloc(void*, void*, u64, i32) { return nullptr; }

// Blobs laid out by hand: root record at 0, arrays appended, self-relative offsets.
struct Blob {
  // Appending may move the storage, so positions are passed around as byte offsets and pointers
  // are taken only for the moment of a copy.
  std::string buf;
  explicit Blob(u32 root) : buf(root, '\0') {}
  // Pads with zero bytes up to the alignment, then appends size zero bytes and returns their
  // offset. With 20 bytes in the buffer, alloc(8, 16) pads to 32 and returns 32.
  u32 alloc(u32 size, u32 align) {
    while (buf.size() % align) buf.push_back('\0');
    u32 at = (u32)buf.size();
    buf.append(size, '\0');
    return at;
  }
  // Appends a zeroed array and writes its BlobPtr into the field at offset `at`, which must
  // already lie inside the buffer. The return value is the array's offset, for the caller to fill
  // in the elements.
  u32 array(u32 at, const char* type, u32 type_size, u32 count) {
    u32 t = alloc(type_size * count, 16);
    // The offset counts from the field itself, not from the start of the blob: a field at 48 whose
    // array lands at 160 stores 112.
    BlobPtr p{(i32)t - (i32)at, type_size * count, type_size, reflect_typehash(type)};
    memcpy(&buf[at], &p, 16);
    return t;
  }
  // Writes a table of count string records, then the characters after it. Each record's offset
  // counts from that record, hence the 8 * i.
  void names(u32 at, u32 count) {
    u32 t = array(at, "StringBlob", 8, count);
    for (u32 i = 0; i < count; i++) {
      const std::string s = "j" + std::to_string(i);
      // The extra byte stays zero from alloc and ends the string; the stored length leaves it out.
      u32 c = alloc((u32)s.size() + 1, 1);
      memcpy(&buf[c], s.data(), s.size());
      StringBlob sb{(i32)c - (i32)(t + 8 * i), (u32)s.size()};
      memcpy(&buf[t + 8 * i], &sb, 8);
    }
  }
  // Comes last, because the header is filled with the final padded size. The header lies over the
  // first bytes of the root record, so the root must have been copied in before.
  std::string finish(const char* type) {
    while (buf.size() % 16) buf.push_back('\0');
    blob_header_fill((BlobAssetHeader*)&buf[0], type, buf.size());
    return buf;
  }
};

// A chain of JOINTS joints one unit apart along y, named j0, j1, ...
std::string make_model() {
  Blob b(sizeof(ModelBlobAsset));
  ModelBlobAsset m{};
  // Element 3 is the quaternion's w, so this and the scale of 1 leave the armature at identity.
  m.armature_rotation[3] = 1;
  m.armature_scale = 1;
  // The root goes in before any array call: array writes its BlobPtr into the root's fields, and a
  // later copy of m would wipe them.
  memcpy(&b.buf[0], &m, sizeof m);
  u32 jt = b.array(offsetof(ModelBlobAsset, joints), "JointBlobAsset", sizeof(JointBlobAsset), JOINTS);
  for (u32 j = 0; j < JOINTS; j++) {
    JointBlobAsset jb{};
    // Steps of 5 hit elements 0, 5, 10 and 15, the diagonal of a 4x4 matrix.
    for (u32 k = 0; k < 4; k++) jb.inverse_bind_matrix[5 * k] = 1;
    // Element 13 is the y translation. Joint j rests at height j, so its inverse bind moves it
    // down by j: -3 for joint 3.
    jb.inverse_bind_matrix[13] = -(f32)j;
    // Each joint hangs from the one before it; joint 0 gets -1, which means no parent.
    jb.parent_index = (i32)j - 1;
    jb.bound_radius = 0.25f;
    memcpy(&b.buf[jt + j * sizeof(JointBlobAsset)], &jb, sizeof jb);
    // An empty array still carries its element size and type hash; only the offset and byte size
    // are zero. The same holds for the skin binds, meshes and nodes below.
    BlobPtr none{0, 0, 4, reflect_typehash("u32")};
    memcpy(&b.buf[jt + j * sizeof(JointBlobAsset) + offsetof(JointBlobAsset, children)], &none, 16);
  }
  b.names(offsetof(ModelBlobAsset, joint_names), JOINTS);
  // The identity order already puts parents before children, since joint j's parent is j - 1.
  u32 ot = b.array(offsetof(ModelBlobAsset, joint_order), "u32", 4, JOINTS);
  for (u32 j = 0; j < JOINTS; j++) memcpy(&b.buf[ot + 4 * j], &j, 4);
  BlobPtr none{0, 0, sizeof(SkinBindBlobAsset), reflect_typehash("SkinBindBlobAsset")};
  memcpy(&b.buf[offsetof(ModelBlobAsset, skin_binds)], &none, 16);
  none = BlobPtr{0, 0, sizeof(MeshBlobAsset), reflect_typehash("MeshBlobAsset")};
  memcpy(&b.buf[offsetof(ModelBlobAsset, meshes)], &none, 16);
  none = BlobPtr{0, 0, sizeof(ModelNodeBlobAsset), reflect_typehash("ModelNodeBlobAsset")};
  memcpy(&b.buf[offsetof(ModelBlobAsset, nodes)], &none, 16);
  return b.finish("ModelBlobAsset");
}

// A compressed clip of every joint's translation, rotation and scale (all tracks animated at 16
// bits, per-sample rotation indices, four segments of full range), two seconds of 64 samples.
std::string make_clip() {
  // A counts tracks, three per joint (96). C counts stored components, seven per joint (224):
  // three of translation, three of the rotation and one uniform scale.
  const u32 A = 3 * JOINTS, C = 7 * JOINTS;
  // One row of SAMPLES values per component, so value v of joint j at sample i sits at (j * 7 + v)
  // * SAMPLES + i.
  std::vector<f32> comp((size_t)C * SAMPLES);
  std::vector<u32> index((size_t)JOINTS * SAMPLES);
  for (u32 j = 0; j < JOINTS; ++j)
    for (u32 i = 0; i < SAMPLES; ++i) {
      const f32 x = i / (f32)(SAMPLES - 1), ang = x * 1.5f + j * 0.1f;
      f32 ax[3] = {sinf((f32)j), cosf((f32)j), 0.5f};
      const f32 l = sqrtf(ax[0] * ax[0] + ax[1] * ax[1] + ax[2] * ax[2]);
      f32 q[4] = {ax[0] / l * sinf(ang / 2), ax[1] / l * sinf(ang / 2), ax[2] / l * sinf(ang / 2), cosf(ang / 2)};
      u32 m = 0;
      // Finds the component of largest magnitude, which is left out of the stored three; on a tie
      // the lower index stays.
      for (u32 a = 1; a < 4; ++a) m = fabsf(q[a]) > fabsf(q[m]) ? a : m;
      // q and -q are the same rotation. Flipping the sign makes the dropped component
      // non-negative, so it can be rebuilt as the square root of one minus the other squares.
      if (q[m] < 0)
        for (f32& v : q) v = -v;
      index[j * SAMPLES + i] = m;
      f32 three[3];
      for (u32 a = 0, n = 0; a < 4; ++a)
        if (a != m) three[n++] = q[a];
      const f32 vals[7] = {0.1f * sinf(x * 3 + j), j ? 1.0f : 0.0f, 0.1f * x, three[0], three[1], three[2], 1.0f + 0.1f * sinf(x * 5 + j)};
      for (u32 v = 0; v < 7; ++v) comp[((size_t)j * 7 + v) * SAMPLES + i] = vals[v];
    }
  Blob b(sizeof(AnimationBlobAsset));
  AnimationBlobAsset h{};
  h.length = 2.0f;
  h.sample_rate = 32.0f;
  h.joint_count = JOINTS;
  h.num_samples = SAMPLES;
  h.animated_track_count = A;
  h.animated_comp_count = C;
  h.segment_count = SEGMENTS;
  memcpy(&b.buf[0], &h, sizeof(h));
  u32 cls = b.array(offsetof(AnimationBlobAsset, track_class), "u8", 1, A);
  memset(&b.buf[cls], 2, A);
  u32 ranges = b.array(offsetof(AnimationBlobAsset, clip_ranges), "f32", 4, 2 * C);
  std::vector<f32> mn(C), ext(C);
  // Stores each component's minimum and extent over the whole clip. A component that never
  // changes, such as the y translation of a joint, gets extent 0.
  for (u32 c = 0; c < C; ++c) {
    f32 lo = 1e30f, hi = -1e30f;
    for (u32 i = 0; i < SAMPLES; ++i) lo = fminf(lo, comp[(size_t)c * SAMPLES + i]), hi = fmaxf(hi, comp[(size_t)c * SAMPLES + i]);
    mn[c] = lo, ext[c] = hi - lo;
    f32 r[2] = {lo, hi - lo};
    memcpy(&b.buf[ranges + 8 * c], r, 8);
  }
  u32 rates = b.array(offsetof(AnimationBlobAsset, segment_bit_rate), "u8", 1, SEGMENTS * A);
  memset(&b.buf[rates], WIDTH, SEGMENTS * A);
  u32 starts = b.array(offsetof(AnimationBlobAsset, segment_starts), "u32", 4, SEGMENTS);
  u32 stride_at = b.array(offsetof(AnimationBlobAsset, segment_stride), "u32", 4, SEGMENTS);
  u32 offs = b.array(offsetof(AnimationBlobAsset, segment_bit_offset), "u32", 4, SEGMENTS);
  u32 sr = b.array(offsetof(AnimationBlobAsset, segment_ranges), "u8", 1, SEGMENTS * C * 2);
  // Bits per sample: 224 * 16 for the components plus 2 per joint for the dropped index, 3584 + 64
  // = 3648.
  const u32 stride = C * WIDTH + JOINTS * 2;
  for (u32 g = 0; g < SEGMENTS; ++g) {
    // The offset is in bits from the start of the sample data; segment 1 starts at sample 16, so
    // at 16 * 3648 = 58368.
    u32 s = g * SAMPLES / SEGMENTS, st = stride, off = s * stride;
    memcpy(&b.buf[starts + 4 * g], &s, 4);
    memcpy(&b.buf[stride_at + 4 * g], &st, 4);
    memcpy(&b.buf[offs + 4 * g], &off, 4);
    // Only the second byte of each pair is set. The first stays 0 from alloc, so the pair spans
    // the component's full clip range.
    for (u32 c = 0; c < C; ++c) b.buf[sr + (g * C + c) * 2 + 1] = (char)255;
  }
  std::vector<u8> bits((size_t)stride * SAMPLES / 8 + 8, 0);
  u64 pos = 0;
  // Appends the low w bits of v, highest bit first, filling each byte from its top. As the first
  // call, put(5, 3) would leave 0xA0 in byte 0.
  auto put = [&](u32 v, u32 w) {
    for (u32 i = 0; i < w; ++i, ++pos)
      if (v >> (w - 1 - i) & 1) bits[pos >> 3] |= (u8)(0x80 >> (pos & 7));
  };
  // Samples are the outer loop, so each one occupies a single run of stride bits; the segment
  // offsets above depend on that.
  for (u32 i = 0; i < SAMPLES; ++i)
    for (u32 j = 0; j < JOINTS; ++j)
      for (u32 v = 0; v < 7; ++v) {
        const u32 c = j * 7 + v;
        // Maps the value to 0..1 within its range, then to 0..65535. A zero extent yields 0
        // instead of a division by zero.
        const f32 q = ext[c] > 0 ? (comp[(size_t)c * SAMPLES + i] - mn[c]) / ext[c] : 0.0f;
        put((u32)lrintf(q * 65535.0f), WIDTH);
        // The dropped component's index follows the third rotation value, ahead of the scale.
        if (v == 5) put(index[j * SAMPLES + i], 2);
      }
  u32 sb = b.array(offsetof(AnimationBlobAsset, sample_bits), "u8", 1, (u32)bits.size());
  memcpy(&b.buf[sb], bits.data(), bits.size());
  b.names(offsetof(AnimationBlobAsset, joint_names), JOINTS);
  return b.finish("AnimationBlobAsset");
}

struct Bench {
  ThreadContext ctx;
  RendererState* r = nullptr;
  AssetSystem* assets = nullptr;
  // Asset handles; 0 means not loaded.
  u64 model = 0, clip = 0;
  std::vector<u64> instances;
  std::string dir;
};
Bench g;

// Lanes makes its own context the thread's current one, so this puts the bench's context back
// before other work uses it.
void restore_context() { tctx_set_current(&g.ctx); }

// Writes the bytes to disk, asks the asset system for them and pumps it until nothing is in
// flight. The load names the plain path even when the file carries the .zst suffix. Returns 0 if
// the file can't be opened or the asset isn't ready in the end.
u64 load(const std::string& path, std::string bytes, const char* type, bool compress) {
  if (compress) {
    std::string z(ZSTD_compressBound(bytes.size()), '\0');
    z.resize(ZSTD_compress(&z[0], z.size(), bytes.data(), bytes.size(), 3));
    bytes = z;
  }
  FILE* f = fopen((path + (compress ? ".zst" : "")).c_str(), "wb");
  if (!f) return 0;
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
  AssetLoadDesc d = {};
  d.path = path.c_str();
  d.type_name = type;
  const u64 h = asset_load(g.assets, &d);
  // Bounds the wait: 4000 rounds of at least 250 us give a stuck load about a second before it
  // counts as failed.
  for (u32 i = 0; i < 4000 && asset_loads_in_flight(g.assets); i++) {
    asset_load_step(g.assets, 0);
    asset_commit(g.assets, 1);
    usleep(250);
  }
  return asset_is_ready(g.assets, h) ? h : 0;
}

bool setup() {
  if (g.r) return true;
  static bool tried = false;
  // An attempt that fails before a renderer exists is not repeated; the next benchmark is skipped
  // at once.
  if (tried) return false;
  tried = true;
  os_log_set_sink(quiet, nullptr);
  tctx_create(&g.ctx, 0, 1, nullptr, nullptr, 256ull << 20, 64 << 10);
  restore_context();
  u32 n = 0;
  // Both modules' types are registered between the reset and the finalize, ahead of the first
  // asset load.
  type_table_reset();
  const TypeInfo* const* b = reflect_builtin_types(&n);
  type_table_register(b, n);
  asset_register_reflect_types();
  const TypeInfo* const* a = animation_reflect_types(&n);
  type_table_register(a, n);
  type_table_finalize();
  char tmpl[] = "/tmp/qx_bench_anim_XXXXXX";
  // mkdtemp fills in the name in place, so tmpl is a writable array. The chdir makes the relative
  // cooked/ paths resolve inside the new directory.
  if (!mkdtemp(tmpl) || chdir(tmpl) != 0) return false;
  g.dir = tmpl;
  if (system("mkdir -p cooked") != 0) return false;
  AssetSystemCreateDesc ad = {};
  ad.reserve_size = ad.lane_reserve_size = 64ull << 20;
  ad.commit_size = 256ull << 10;
  g.assets = asset_system_create(&ad);
  animation_register_asset_type(g.assets);
  g.model = load("cooked/chain32.qxa", make_model(), "ModelBlobAsset", false);
  g.clip = load("cooked/clip32.qxa", make_clip(), "AnimationBlobAsset", true);
  if (!g.model || !g.clip) {
    fprintf(stderr, "bench assets refused\n");
    return false;
  }
  g.r = bench_anim_renderer(N, JOINTS);
  if (!g.r) return false;
  g.instances.resize(N);
  bench_anim_instances(g.r, JOINTS, N, g.instances.data());
  return g.instances[N - 1] != 0;
}

// Lane threads that run `frame` whenever lane 0 starts one; each adds the CPU time its frames took
// to `cpu` (so that the work the lanes did is seen apart from the time they waited for a core).
struct Lanes {
  LaneGroup group{};
  ThreadContext ctx;
  std::vector<std::thread> workers;
  std::function<void()> frame;
  u32 stop = 0, n;
  // One slot per lane, each written by its own lane, so no lock is needed. The size limits n to
  // 16.
  f64 cpu_lane[16] = {};
  // Call it between runs: workers add their time before the closing barrier, so the sums are
  // settled once run has returned.
  f64 cpu() const {
    f64 c = 0;
    for (u32 l = 0; l < n; l++) c += cpu_lane[l];
    return c;
  }
  // The constructing thread becomes lane 0 and n - 1 workers are started, none for a single lane.
  explicit Lanes(u32 lanes) : n(lanes) {
    tctx_create(&ctx, 0, n, &group, nullptr, MB(256), KB(64));
    tctx_set_current(&ctx);
    for (u32 l = 1; l < n; l++)
      workers.emplace_back([this, l] {
        ThreadContext c;
        tctx_create(&c, l, n, &group, nullptr, MB(256), KB(64));
        tctx_set_current(&c);
        // Every frame has two barriers, one to start and one to finish, and run makes the matching
        // two calls. A lane_sync added on one side only would leave the lanes waiting for each
        // other.
        for (;;) {
          lane_sync(&c);
          // Read after the opening barrier, which the destructor joins once it has set the flag,
          // so a waiting worker wakes and leaves without running a frame.
          if (__atomic_load_n(&stop, __ATOMIC_ACQUIRE)) break;
          const f64 c0 = thread_cpu();
          frame();
          cpu_lane[l] += thread_cpu() - c0;
          lane_sync(&c);
          // Each lane resets its temporary memory only after the closing barrier, when no lane is
          // still inside the frame.
          tctx_reset_temp();
        }
        tctx_set_current(nullptr);
        arena_destroy(c.temp[0]);
        arena_destroy(c.temp[1]);
      });
  }
  // Lane 0: `first` alone (untimed), then `frame` on every lane; returns the frame's seconds.
  f64 run(const std::function<void()>& first) {
    lane_sync(&ctx);
    if (first) first();
    auto t0 = Clock::now();
    const f64 c0 = thread_cpu();
    frame();
    cpu_lane[0] += thread_cpu() - c0;
    // The closing barrier lies inside the timed span, so the result covers the slowest lane and
    // not just lane 0.
    lane_sync(&ctx);
    f64 s = std::chrono::duration<f64>(Clock::now() - t0).count();
    tctx_reset_temp();
    return s;
  }
  // The flag is set before the barrier that releases the workers. The bench's context comes back
  // before ctx's arenas are destroyed, so the thread isn't left with a current context whose
  // memory is gone.
  ~Lanes() {
    __atomic_store_n(&stop, 1u, __ATOMIC_RELEASE);
    lane_sync(&ctx);
    for (auto& t : workers) t.join();
    restore_context();
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
};

// Takes size and alignment from T. binding_frames calls it again for every entity, so it counts on
// a repeated name giving the same id.
template <typename T>
u64 comp(EcsWorld* w, const char* name) {
  return ecs_component_register(w, sizeof(T), alignof(T), name);
}

struct Results {
  // Indexed by the lane count itself, so nine slots reach index 8; 0 marks a count that has not
  // run.
  f64 binding[9] = {};
  EcsWorldStats stats[9] = {};  // over the timed frames
  f64 cpu[9] = {};  // CPU seconds per frame summed over the lanes
  f64 loop = 0;
  u32 unwritten[9] = {};
};
Results g_res;

constexpr u32 REPS = 30;

// The binding's frames on `lanes` lanes: the fastest frame's seconds once every entity plays (the
// fastest of REPS: the least disturbed by other work on the machine).
f64 binding_frames(u32 lanes, u32* unwritten, f64* cpu) {
  // Declared before the world is made, so the flushes find the lane contexts in place. It outlives
  // the world, but its destructor stops the workers without another call to frame.
  Lanes L(lanes);
  EcsWorld* w = ecs_world_create();
  ecs_renderer_register_resources(w, g.r, 0);
  ecs_resource_set(w, ecs_resource_find(w, "AssetSystem"), g.assets);
  Allocator* a = ecs_renderer_alloc_ensure(w);
  for (u32 i = 0; i < N; i++) {
    const u64 e = ecs_entity_new(w);
    EcsModelRef mr = {};
    mr.model.handle = g.model;
    ecs_set(w, e, comp<EcsModelRef>(w, "EcsModelRef"), &mr);
    EcsAnimationRef ar = {};
    ar.animation.handle = g.clip;
    ecs_set(w, e, comp<EcsAnimationRef>(w, "EcsAnimationRef"), &ar);
    // The skinning state the model's resolution would give (identity poses).
    EcsSkinnedModel s = {};
    s.joint_count = s.matrix_count = JOINTS;
    // Per joint: 48 bytes are a 12-float skin matrix, 64 a 16-float joint matrix and 32 an 8-float
    // pose.
    s.skin_matrices = (f32*)a->alloc(a->ctx, JOINTS * 48, 16, 1);
    s.joint_matrices = (f32*)a->alloc(a->ctx, JOINTS * 64, 16, 1);
    s.joint_poses = (f32*)a->alloc(a->ctx, JOINTS * 32, 16, 1);
    // A pose is translation, quaternion, scale in eight floats; w is at 6 and scale at 7, so joint
    // 1 sets 14 and 15. The zeroed allocation supplies the rest.
    for (u32 j = 0; j < JOINTS; j++) s.joint_poses[8 * j + 6] = s.joint_poses[8 * j + 7] = 1;
    ecs_set(w, e, comp<EcsSkinnedModel>(w, "EcsSkinnedModel"), &s);
    EcsModelInstance mi = {g.instances[i]};
    ecs_set(w, e, comp<EcsModelInstance>(w, "EcsModelInstance"), &mi);
  }
  // Every lane calls the flush on the same world, and the systems are registered afresh before
  // each frame.
  L.frame = [&] { ecs_flush(w, DT); };
  auto enqueue = [&] { ecs_renderer_register_systems(w); };
  for (u32 i = 0; i < 5; i++) L.run(enqueue);
  f64 t = 1e30;
  // Drops the CPU time of the five warm-up frames, so that dividing by REPS gives the timed
  // frames' average.
  for (u32 l = 0; l < lanes; l++) L.cpu_lane[l] = 0;
  EcsWorldStats ignored;
  // This reading is thrown away so that the one after the loop covers the timed frames alone.
  ecs_world_stats(&ignored, w);
  for (u32 i = 0; i < REPS; i++) t = fmin(t, L.run(enqueue));
  *cpu = L.cpu() / REPS;
  ecs_world_stats(&g_res.stats[lanes], w);
  u32 missing = 0;
  for (u64 h : g.instances) missing += bench_anim_bones_written(g.r, h) ? 0 : 1;
  *unwritten = missing;
  ecs_world_destroy(w);
  return t;
}

// The plain loop on one lane: the fastest frame's seconds.
f64 plain_frames() {
  restore_context();
  Allocator heap = {};
  heap.alloc = heap_alloc;
  heap.free = heap_free;
  heap.realloc = heap_realloc;
  const AnimationBlobAsset* clip = (const AnimationBlobAsset*)asset_get_data(g.assets, g.clip);
  const ModelBlobAsset* model = (const ModelBlobAsset*)asset_get_data(g.assets, g.model);
  Allocator* a = &heap;
  // One remap serves all entities, since they share clip and model. It is destroyed only after
  // every layer has been freed.
  AnimationRemap* remap = animation_remap_create(a, clip, model);
  struct Entity {
    AnimationLayer layer;
    JointPose pose[JOINTS];
    alignas(16) f32 skin[JOINTS * 12];
    alignas(16) f32 joints[JOINTS * 16];
    f32 bounds[6];
  };
  std::vector<Entity>* es = new std::vector<Entity>(N);
  for (Entity& e : *es) {
    animation_state_init(&e.layer, a);
    animation_layer_crossfade(&e.layer, clip, 0.0f, 1.0f, 1);
    // Set after the crossfade, which puts the clip into the layer's first state.
    e.layer.states[0].remap = remap;
    animation_layer_reserve_history(&e.layer, JOINTS);
    for (JointPose& p : e.pose) p = JointPose{{0, 0, 0}, {0, 0, 0, 1}, 1};
  }
  auto frame = [&] {
    for (u32 i = 0; i < N; i++) {
      Entity& e = (*es)[i];
      AnimationLodParams params = {};
      params.dt = DT;
      animation_advance(&e.layer, &params);
      // The same buffers pass from evaluate to the matrix step, which works from the poses just
      // written; the skin matrices and bounds then go to the instance.
      AnimationPoseBuffers b = {};
      b.joint_count = JOINTS;
      b.pose = e.pose;
      b.skin_matrices = e.skin;
      b.skin_matrix_capacity = JOINTS;
      b.joint_matrices = e.joints;
      animation_evaluate(&e.layer, &b);
      b.bounds = e.bounds;
      animation_poses_to_matrices(&b, model);
      bench_anim_push(g.r, g.instances[i], e.skin, JOINTS, e.bounds);
    }
  };
  // The same number of warm-up frames as the binding gets, left out of the timing.
  for (u32 i = 0; i < 5; i++) frame(), tctx_reset_temp();
  f64 t = 1e30;
  for (u32 i = 0; i < REPS; i++) {
    auto t0 = Clock::now();
    frame();
    t = fmin(t, std::chrono::duration<f64>(Clock::now() - t0).count());
    // Resetting the temporary memory stays outside the timed span, as it does in Lanes::run.
    tctx_reset_temp();
  }
  for (Entity& e : *es) animation_state_free(&e.layer);
  delete es;
  animation_remap_destroy(a, remap);
  return t;
}

void BM_BindingAnimation(benchmark::State& state) {
  if (!setup()) {
    state.SkipWithError("no renderer or assets");
    return;
  }
  const u32 lanes = (u32)state.range(0);
  for (auto _ : state) {
    g_res.binding[lanes] = binding_frames(lanes, &g_res.unwritten[lanes], &g_res.cpu[lanes]);
    state.SetIterationTime(g_res.binding[lanes]);
  }
  state.counters["frame_us"] = g_res.binding[lanes] * 1e6;
  state.counters["lane_cpu_us"] = g_res.cpu[lanes] * 1e6;
  state.counters["palettes_not_written"] = g_res.unwritten[lanes];
}
// One iteration already holds the warm-up and all REPS frames. Manual time makes the reported
// figure the fastest frame instead of the whole call.
BENCHMARK(BM_BindingAnimation)->Arg(1)->Arg(4)->Arg(8)->Iterations(1)->UseManualTime();

void BM_PlainLoop(benchmark::State& state) {
  if (!setup()) {
    state.SkipWithError("no renderer or assets");
    return;
  }
  for (auto _ : state) {
    g_res.loop = plain_frames();
    state.SetIterationTime(g_res.loop);
  }
  state.counters["frame_us"] = g_res.loop * 1e6;
}
BENCHMARK(BM_PlainLoop)->Iterations(1)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  const Results& r = g_res;
  if (r.loop > 0) {
    for (u32 l : {1u, 4u, 8u}) {
      // Skips lane counts that a benchmark filter left out.
      if (r.binding[l] <= 0) continue;
      printf("binding on %u lane%s / plain loop: %.2fx%s\n", l, l > 1 ? "s" : "", r.binding[l] / r.loop,
             l == 1 ? " (goal: at most 1.3x)" : "");
      // The inverse of the ratio above: 2 ms against a loop of 8 ms prints 0.25x there and 4.00x
      // here.
      if (l > 1) printf("plain loop / binding on %u lanes: %.2fx faster%s\n", l, r.loop / r.binding[l], l == 8 ? " (goal: at least 3x)" : "");
      if (l > 1 && r.cpu[1] > 0 && r.cpu[l] > 0)
        printf("binding on %u lanes: CPU time summed over the lanes (work and spinning at their barriers) / one lane's: %.2fx\n",
               l, r.cpu[l] / r.cpu[1]);
      const EcsWorldStats& st = r.stats[l];
      // Guards the divisions by the flush count; the factor 1e-3 turns nanoseconds into
      // microseconds.
      if (st.flushes)
        printf("binding on %u lane%s, per frame: system bodies %.0f us summed over the lanes (%.0f us in systems run "
               "whole on one lane), lanes waiting at the ends of split systems %.0f us, slowest lane's flush %.0f us\n",
               l, l > 1 ? "s" : "", 1e-3 * st.systems_ns / st.flushes, 1e-3 * st.single_part_ns / st.flushes,
               1e-3 * st.spread_tail_wait_ns / st.flushes, 1e-3 * st.flush_ns_max / st.flushes);
      if (r.unwritten[l]) printf("binding on %u lanes: %u palettes not written\n", l, r.unwritten[l]);
    }
  }
  // The name is absolute, so it still holds after the chdir. It is empty if setup never made the
  // directory.
  if (!g.dir.empty()) system(("rm -rf " + g.dir).c_str());
  benchmark::Shutdown();
  return 0;
}
