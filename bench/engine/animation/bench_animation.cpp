// Animation benchmarks, each beside a plain reference, with the ratios printed after the runs:
// - sampling a compressed 60-joint clip (16-bit tracks, per-sample rotation indices, 4 segments),
//   ns per joint, against a sampler of uncompressed float keys (lerp and normalised lerp), goal
//   within 3x;
// - a three-state evaluation of the same clip (blending and normalization);
// - the bone palette at 100 and 200 joints against Eigen computing the same products, goal at
//   least 0.8x Eigen's speed.
#include <benchmark/benchmark.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <Eigen/Dense>
#include <Eigen/Geometry>
#include <map>
#include <string>
#include <vector>

#include "engine/animation/animation.h"
#include "os/core/os_thread_context.h"

namespace {

// The sampling benchmarks share one clip: on first use fixture() generates float keys, packs them
// into a blob and validates it, and the plain sampler then reads the very keys the blob was made
// from, so both sides do the same work. The palette benchmarks build a Skeleton for each run,
// seeded by its joint count, which gives the engine and Eigen the same input. RatioReporter
// collects the time of each run by name, and main divides those times once the runs are over, so
// the names it looks up must match the registered benchmarks and their arguments.
constexpr u32 JOINTS = 60, SAMPLES = 64, SEGMENTS = 4, WIDTH = 16;

// Makes the calling thread lane 0 of 1 with its own context; the benchmarks that time engine calls
// declare one before anything else.
struct MainContext {
  ThreadContext ctx;
  MainContext() {
    tctx_create(&ctx, 0, 1, nullptr, nullptr, MB(64), KB(64));
    tctx_set_current(&ctx);
  }
};

// Source keys: translation (3), rotation (4), scale (1) per joint and sample.
struct Keys {
  // All three are ordered by joint, then by sample: joint 2, sample 5 is entry 2 * 64 + 5 = 133,
  // so its translation starts at t[399], its rotation at q[532] and its scale is s[133].
  std::vector<f32> t, q, s;
};

Keys make_keys() {
  Keys k;
  for (u32 j = 0; j < JOINTS; ++j) {
    for (u32 i = 0; i < SAMPLES; ++i) {
      // Dividing by SAMPLES - 1 makes x reach exactly 1 on the last sample, so the keys cover both
      // ends of the clip.
      f32 x = i / (f32)(SAMPLES - 1);
      k.t.insert(k.t.end(), {sinf(x * 3 + j), cosf(x * 2 + j), x * j * 0.01f});
      f32 ang = x * 2.5f + j * 0.1f;
      f32 ax[3] = {sinf((f32)j), cosf((f32)j), 0.5f};
      // The squared length is sin² + cos² + 0.25 = 1.25 for every joint, so the division below
      // never meets zero and the quaternion comes out with unit length.
      f32 l = sqrtf(ax[0] * ax[0] + ax[1] * ax[1] + ax[2] * ax[2]);
      k.q.insert(k.q.end(), {ax[0] / l * sinf(ang / 2), ax[1] / l * sinf(ang / 2), ax[2] / l * sinf(ang / 2), cosf(ang / 2)});
      k.s.push_back(1.0f + 0.2f * sinf(x * 5 + j));
    }
  }
  return k;
}

// A compressed clip of the keys: every track animated at 16 bits, full segment ranges.
struct Blob {
  std::string buf;
  // Returns an offset and not a pointer, because a later append may move the buffer. New bytes are
  // zero, which make_clip relies on for the segment minimums.
  u32 alloc(u32 size, u32 align) {
    while (buf.size() % align) buf.push_back('\0');
    u32 at = (u32)buf.size();
    buf.append(size, '\0');
    return at;
  }
  // Reserves the elements at the end of the buffer and writes their descriptor at `at`. The stored
  // offset counts from the descriptor itself, so the blob can be copied to another address: a
  // descriptor at 32 with data at 256 stores 224.
  u32 array(u32 at, const char* type, u32 type_size, u32 count) {
    u32 t = alloc(type_size * count, 16);
    BlobPtr p{(i32)t - (i32)at, type_size * count, type_size, reflect_typehash(type)};
    memcpy(&buf[at], &p, 16);
    return t;
  }
};

std::string make_clip(const Keys& k) {
  Blob b;
  b.buf.assign(sizeof(AnimationBlobAsset), '\0');
  // Three tracks per joint (translation, rotation, scale) give 180; seven stored components per
  // joint give 420.
  const u32 A = 3 * JOINTS, C = 7 * JOINTS;
  AnimationBlobAsset h{};
  h.length = 2.0f;
  h.sample_rate = 32.0f;
  h.joint_count = JOINTS;
  h.num_samples = SAMPLES;
  h.animated_track_count = A;
  h.animated_comp_count = C;
  h.segment_count = SEGMENTS;
  // The header has to go in before the first array() call, since those calls write descriptors
  // inside it and a later copy would wipe them.
  memcpy(&b.buf[0], &h, sizeof(h));
  u32 cls = b.array(offsetof(AnimationBlobAsset, track_class), "u8", 1, A);
  memset(&b.buf[cls], 2, A);
  // Stored components per sample: translation 3, rotation's smallest three, scale.
  std::vector<f32> comp((size_t)C * SAMPLES);
  std::vector<u32> index((size_t)JOINTS * SAMPLES);
  for (u32 j = 0; j < JOINTS; ++j) {
    for (u32 i = 0; i < SAMPLES; ++i) {
      // Components are stored one after another with their 64 samples side by side, so the range
      // scan below reads each one in a single run.
      f32* c = &comp[((size_t)j * 7) * SAMPLES];
      const f32* t = &k.t[(j * SAMPLES + i) * 3];
      f32 q[4];
      memcpy(q, &k.q[(j * SAMPLES + i) * 4], 16);
      u32 m = 0;
      // Finds the component with the largest magnitude, which is left out of the stream; on a tie
      // the lower index stays.
      for (u32 a = 1; a < 4; ++a) m = fabsf(q[a]) > fabsf(q[m]) ? a : m;
      // q and -q are the same rotation, so the sign is turned until the dropped component is
      // positive and can be rebuilt as a plain square root. For (0.1, -0.9, 0.3, 0.3), m is 1, the
      // stored values are -0.1, -0.3, -0.3, and sqrt(1 - 0.19) gives back 0.9.
      if (q[m] < 0)
        for (f32& v : q) v = -v;
      index[j * SAMPLES + i] = m;
      f32 three[3];
      for (u32 a = 0, n = 0; a < 4; ++a)
        if (a != m) three[n++] = q[a];
      f32 vals[7] = {t[0], t[1], t[2], three[0], three[1], three[2], k.s[j * SAMPLES + i]};
      for (u32 v = 0; v < 7; ++v) c[(size_t)v * SAMPLES + i] = vals[v];
    }
  }
  // Each component takes 8 bytes here: its minimum over the whole clip, then its extent.
  u32 ranges = b.array(offsetof(AnimationBlobAsset, clip_ranges), "f32", 4, 2 * C);
  std::vector<f32> mn(C), ext(C);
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
  // Bits in one sample of all joints: 420 * 16 + 60 * 2 = 6840. The packing loop below must write
  // exactly this many per sample, or the segment offsets stop matching.
  const u32 stride = C * WIDTH + JOINTS * 2;
  for (u32 g = 0; g < SEGMENTS; ++g) {
    // Segments start at samples 0, 16, 32 and 48; segment 1 therefore begins at bit 16 * 6840 =
    // 109440.
    u32 s = g * SAMPLES / SEGMENTS, st = stride, off = s * stride;
    memcpy(&b.buf[starts + 4 * g], &s, 4);
    memcpy(&b.buf[stride_at + 4 * g], &st, 4);
    memcpy(&b.buf[offs + 4 * g], &off, 4);
    // Each component has a minimum byte and an extent byte per segment. Only the extent is
    // written; the minimum keeps the zero from alloc().
    for (u32 c = 0; c < C; ++c) b.buf[sr + (g * C + c) * 2 + 1] = (char)255;
  }
  std::vector<u8> bits((size_t)stride * SAMPLES / 8 + 8, 0);
  u64 pos = 0;
  // Appends the low w bits of v, highest bit first, filling each byte from its top bit. It only
  // sets bits, so the buffer must start zeroed. Writing v = 2 in 2 bits at position 6 sets 0x02 in
  // byte 0 and leaves bit 7 clear.
  auto put = [&](u32 v, u32 w) {
    for (u32 i = 0; i < w; ++i, ++pos)
      if (v >> (w - 1 - i) & 1) bits[pos >> 3] |= (u8)(0x80 >> (pos & 7));
  };
  // Here the sample is the outer loop, unlike in comp, so that all the joints of one sample lie
  // together within one stride.
  for (u32 i = 0; i < SAMPLES; ++i) {
    for (u32 j = 0; j < JOINTS; ++j) {
      for (u32 v = 0; v < 7; ++v) {
        u32 c = j * 7 + v;
        // A component that never changes has no extent to divide by and is coded as 0; the z
        // translation of joint 0 is such a case, being x * 0 * 0.01.
        f32 q = ext[c] > 0 ? (comp[(size_t)c * SAMPLES + i] - mn[c]) / ext[c] : 0.0f;
        put((u32)lrintf(q * 65535.0f), WIDTH);
        // The index of the dropped component follows the three rotation values and comes before
        // the scale, making 6 * 16 + 2 + 16 = 114 bits per joint.
        if (v == 5) put(index[j * SAMPLES + i], 2);
      }
    }
  }
  u32 sb = b.array(offsetof(AnimationBlobAsset, sample_bits), "u8", 1, (u32)bits.size());
  memcpy(&b.buf[sb], bits.data(), bits.size());
  while (b.buf.size() % 16) b.buf.push_back('\0');
  // Filled last because it takes the final size, after all the arrays and the padding.
  blob_header_fill((BlobAssetHeader*)&b.buf[0], "AnimationBlobAsset", b.buf.size());
  return b.buf;
}

struct ClipFixture {
  // Must stay declared before `bytes`: members are initialised in declaration order, and make_clip
  // reads the keys.
  Keys keys = make_keys();
  std::string bytes = make_clip(keys);
  void* blob;
  ClipFixture() {
    // Copied out of the string to get a 16-byte aligned address. aligned_alloc wants a size that
    // is a multiple of the alignment, which make_clip's final padding provides.
    blob = aligned_alloc(16, bytes.size());
    memcpy(blob, bytes.data(), bytes.size());
    if (!blob_validate(blob, bytes.size(), &type_info_animation_blob_asset) ||
        !animation_clip_check((const AnimationBlobAsset*)blob, nullptr)) {
      fprintf(stderr, "bench clip refused\n");
      abort();
    }
  }
  const AnimationBlobAsset* clip() const { return (const AnimationBlobAsset*)blob; }
};

ClipFixture& fixture() {
  // Built on the first call, which each benchmark makes ahead of its timed loop, so the cost of
  // building stays out of the results.
  static ClipFixture f;
  return f;
}

void BM_SampleCompressed(benchmark::State& state) {
  MainContext main;
  const AnimationBlobAsset* clip = fixture().clip();
  JointPose out[JOINTS];
  AnimationState s{};
  s.animation = clip;
  s.weight = 1.0f;
  f32 t = 0.0f;
  for (auto _ : state) {
    s.time = t;
    animation_clip_sample(&s, out, JOINTS, nullptr);
    benchmark::DoNotOptimize(out);
    // The step is a little under half the key spacing of 2 / 63 s, so successive calls fall at
    // different fractions between keys; the wrap keeps t within the clip's two seconds.
    t += 0.0137f;
    if (t > 2.0f) t -= 2.0f;
  }
  // The library divides the count by the elapsed time and then inverts it, which leaves time per
  // joint.
  state.counters["ns_per_joint"] = benchmark::Counter(state.iterations() * JOINTS, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SampleCompressed);

// The reference: uncompressed keys, lerp for translation and scale, normalised lerp for rotation.
void BM_SamplePlain(benchmark::State& state) {
  const Keys& k = fixture().keys;
  JointPose out[JOINTS];
  f32 t = 0.0f;
  for (auto _ : state) {
    // Maps time to a key position: t = 1.0 gives p = 31.5, so keys 31 and 32 are mixed with al =
    // 0.5. At t = 2.0, a is 63 and b is held at 63 too, so no key past the end is read.
    f32 p = t / 2.0f * (SAMPLES - 1);
    u32 a = (u32)p;
    u32 b = a + 1 < SAMPLES ? a + 1 : a;
    f32 al = p - (f32)a;
    for (u32 j = 0; j < JOINTS; ++j) {
      const f32* ta = &k.t[(j * SAMPLES + a) * 3];
      const f32* tb = &k.t[(j * SAMPLES + b) * 3];
      const f32* qa = &k.q[(j * SAMPLES + a) * 4];
      const f32* qb = &k.q[(j * SAMPLES + b) * 4];
      f32 sa = k.s[j * SAMPLES + a], sb = k.s[j * SAMPLES + b];
      out[j].translation = v3{ta[0] + al * (tb[0] - ta[0]), ta[1] + al * (tb[1] - ta[1]), ta[2] + al * (tb[2] - ta[2])};
      f32 d = qa[0] * qb[0] + qa[1] * qb[1] + qa[2] * qb[2] + qa[3] * qb[3];
      // Flips the second quaternion when the two point to opposite halves, so the mix takes the
      // shorter way round.
      f32 sg = d < 0 ? -1.0f : 1.0f;
      f32 q[4];
      for (u32 i = 0; i < 4; ++i) q[i] = (1 - al) * qa[i] + al * sg * qb[i];
      f32 inv = 1.0f / sqrtf(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
      out[j].rotation = quat{q[0] * inv, q[1] * inv, q[2] * inv, q[3] * inv};
      out[j].scale = sa + al * (sb - sa);
    }
    benchmark::DoNotOptimize(out);
    t += 0.0137f;
    if (t > 2.0f) t -= 2.0f;
  }
  state.counters["ns_per_joint"] = benchmark::Counter(state.iterations() * JOINTS, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SamplePlain);

Allocator* heap_allocator() {
  static Allocator a{};
  a.alloc = [](void*, u64 size, u64 align, i32 zero) -> void* {
    // Alignment is at least 16 and the size is rounded up to a multiple of 16, so a request for
    // 100 bytes takes 112.
    void* p = aligned_alloc(align < 16 ? 16 : align, (size + 15) / 16 * 16);
    if (p && zero) memset(p, 0, size);
    return p;
  };
  a.free = [](void*, void* p) { free(p); };
  return &a;
}

void BM_EvaluateThreeStates(benchmark::State& state) {
  MainContext main;
  const AnimationBlobAsset* clip = fixture().clip();
  AnimationLayer layer;
  animation_state_init(&layer, heap_allocator());
  animation_layer(&layer, clip, ANIMATION_SNAP, 0.0f, 1.0f, 1, 0.0f);
  animation_layer(&layer, clip, ANIMATION_CROSSFADE, 100.0f, 1.0f, 1, 0.5f);
  animation_layer(&layer, clip, ANIMATION_CROSSFADE, 100.0f, 1.0f, 1, 1.0f);
  // Sets the weights to 0.2, 0.5 and 0.8, which add up to 1.5, so the blend has something to
  // normalise.
  for (u32 i = 0; i < 3; ++i) layer.states[i].weight = 0.2f + 0.3f * i;
  layer.fading = 0;
  std::vector<JointPose> pose(JOINTS);
  AnimationPoseBuffers b{};
  b.joint_count = JOINTS;
  b.pose = pose.data();
  for (auto _ : state) {
    for (u32 i = 0; i < 3; ++i) layer.states[i].time = fmodf(layer.states[i].time + 0.0137f, 2.0f);
    animation_evaluate(&layer, &b);
    benchmark::DoNotOptimize(pose.data());
  }
  animation_state_free(&layer);
}
BENCHMARK(BM_EvaluateThreeStates);

// A chain-and-fan skeleton of n joints (parent = (i - 1) / 2) with random binds and poses.
struct Skeleton {
  std::string model;
  void* blob;
  std::vector<JointPose> pose;
  std::vector<i32> parent;
  std::vector<Eigen::Matrix4f> ibm;
  explicit Skeleton(u32 n) {
    // Seeding with n gives the engine run and the Eigen run of the same joint count identical
    // random values.
    srand(n);
    auto rnd = [](f32 lo, f32 hi) { return lo + (hi - lo) * (rand() / (f32)RAND_MAX); };
    Blob b;
    b.buf.assign(sizeof(ModelBlobAsset), '\0');
    ModelBlobAsset m{};
    m.armature_rotation[3] = 1.0f;
    m.armature_scale = 1.0f;
    memcpy(&b.buf[0], &m, sizeof(m));
    u32 jt = b.array(offsetof(ModelBlobAsset, joints), "JointBlobAsset", sizeof(JointBlobAsset), n);
    u32 ot = b.array(offsetof(ModelBlobAsset, joint_order), "u32", 4, n);
    for (u32 i = 0; i < n; ++i) {
      JointBlobAsset j{};
      Eigen::Matrix4f bm = Eigen::Matrix4f::Identity();
      bm.block<3, 3>(0, 0) = Eigen::Quaternionf(rnd(-1, 1), rnd(-1, 1), rnd(-1, 1), rnd(-1, 1)).normalized().toRotationMatrix();
      bm.block<3, 1>(0, 3) = Eigen::Vector3f(rnd(-1, 1), rnd(-1, 1), rnd(-1, 1));
      ibm.push_back(bm.inverse());
      memcpy(j.inverse_bind_matrix, ibm.back().data(), 64);
      // A parent always has a lower index than its child (joint 5 hangs from joint 2), so the
      // joint order written below can simply be 0, 1, 2 and so on.
      j.parent_index = i == 0 ? -1 : (i32)((i - 1) / 2);
      parent.push_back(j.parent_index);
      j.bound_radius = 0.1f;
      memcpy(&b.buf[jt + i * sizeof(JointBlobAsset)], &j, sizeof(j));
      memcpy(&b.buf[ot + 4 * i], &i, 4);
      Eigen::Quaternionf q = Eigen::Quaternionf(rnd(-1, 1), rnd(-1, 1), rnd(-1, 1), rnd(-1, 1)).normalized();
      pose.push_back(JointPose{{rnd(-1, 1), rnd(-1, 1), rnd(-1, 1)}, {q.x(), q.y(), q.z(), q.w()}, rnd(0.8f, 1.2f)});
    }
    while (b.buf.size() % 16) b.buf.push_back('\0');
    blob_header_fill((BlobAssetHeader*)&b.buf[0], "ModelBlobAsset", b.buf.size());
    model = b.buf;
    blob = aligned_alloc(16, model.size());
    memcpy(blob, model.data(), model.size());
  }
};

void BM_Palette(benchmark::State& state) {
  MainContext main;
  u32 n = (u32)state.range(0);
  Skeleton sk(n);
  // Twelve floats per joint, the size of a 3 x 4 matrix; the joint matrices below take 16 floats
  // each.
  std::vector<f32> skin(12 * n);
  f32* joints = (f32*)aligned_alloc(16, 64 * n);
  f32 bounds[6];
  AnimationPoseBuffers b{};
  b.joint_count = n;
  b.pose = sk.pose.data();
  b.skin_matrices = skin.data();
  b.skin_matrix_capacity = n;
  // The same products as the Eigen run; Arg 1 adds the joint matrices and bounds.
  if (state.range(1)) {
    b.joint_matrices = joints;
    b.bounds = bounds;
  }
  for (auto _ : state) {
    animation_poses_to_matrices(&b, (const ModelBlobAsset*)sk.blob);
    benchmark::DoNotOptimize(skin.data());
  }
  free(joints);
}
// The arguments become part of the names, such as "BM_Palette/100/0", that main looks up for its
// ratios.
BENCHMARK(BM_Palette)->Args({100, 0})->Args({200, 0})->Args({200, 1});

// Eigen doing the same products: local from the pose, world = parent x local, skin = world x ibm.
void BM_PaletteEigen(benchmark::State& state) {
  u32 n = (u32)state.range(0);
  Skeleton sk(n);
  std::vector<Eigen::Matrix4f, Eigen::aligned_allocator<Eigen::Matrix4f>> world(n), skin(n);
  for (auto _ : state) {
    for (u32 i = 0; i < n; ++i) {
      const JointPose& p = sk.pose[i];
      Eigen::Matrix4f local = Eigen::Matrix4f::Identity();
      // Eigen's constructor takes w first, while JointPose keeps it last.
      local.block<3, 3>(0, 0) =
          Eigen::Quaternionf(p.rotation.w, p.rotation.x, p.rotation.y, p.rotation.z).toRotationMatrix() * p.scale;
      local.block<3, 1>(0, 3) = Eigen::Vector3f(p.translation.x, p.translation.y, p.translation.z);
      // The parent's world matrix is ready because parents come earlier in the array. eval() turns
      // the product into a matrix, so both branches of the conditional yield the same type.
      world[i] = sk.parent[i] >= 0 ? (world[sk.parent[i]] * local).eval() : local;
      skin[i] = world[i] * sk.ibm[i];
    }
    benchmark::DoNotOptimize(skin.data());
  }
}
BENCHMARK(BM_PaletteEigen)->Arg(100)->Arg(200);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  // Keeps the lowest time seen for each name, so repetitions count by their best run; aggregates
  // such as the mean are not runs and are skipped.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate) continue;
      double t = r.GetAdjustedRealTime();
      auto it = ns.find(r.benchmark_name());
      if (it == ns.end() || t < it->second) ns[r.benchmark_name()] = t;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.ns;
  auto ratio = [&](const char* text, const char* a, const char* b) {
    // Prints only if both benchmarks ran, as a filter may have left one out. Passing Eigen's time
    // first turns the quotient into our relative speed: 2000 ns against our 2500 ns prints 0.80.
    if (t.count(a) && t.count(b)) printf("%s: %.2f\n", text, t[a] / t[b]);
  };
  if (t.count("BM_SampleCompressed")) printf("compressed sampling, ns per joint: %.1f\n", t["BM_SampleCompressed"] / JOINTS);
  ratio("ratio compressed/plain sampling of 60 joints (time, goal <= 3)", "BM_SampleCompressed", "BM_SamplePlain");
  ratio("ratio three-state evaluate/one compressed sample (time)", "BM_EvaluateThreeStates", "BM_SampleCompressed");
  ratio("bone palette at 100 joints, speed relative to Eigen (goal >= 0.8)", "BM_PaletteEigen/100", "BM_Palette/100/0");
  ratio("bone palette at 200 joints, speed relative to Eigen (goal >= 0.8)", "BM_PaletteEigen/200", "BM_Palette/200/0");
  benchmark::Shutdown();
  return 0;
}
