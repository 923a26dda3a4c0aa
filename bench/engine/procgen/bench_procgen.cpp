// Procedural geometry benchmarks, vertices per second:
// - the mesh builder's add step (transform, normal matrix, flat colours) on the piece library's
//   shape set (slabs, rails, figures and lathes, the coin, bag, cube, meeple, disc and pawn), beside
//   a plain loop applying the same 4 x 4 matrices and inverse transposes to the same arrays and
//   writing the same colours (goal: the builder within 2x of the plain loop);
// - pg_round_box, pg_revolve and pg_extrude on their own.
// The ratio is printed after the runs.
#include <benchmark/benchmark.h>
#include <math.h>
#include <stdio.h>

#include <map>
#include <string>
#include <vector>

#include "engine/procgen/procgen.h"
#include "gameplay/mesh_builder/mesh_builder.h"
#include "os/core/os_thread_context.h"

namespace {

// Gives the benchmark thread a current ThreadContext for the length of a scope.
struct MainContext {
  ThreadContext ctx;
  MainContext() {
    tctx_create(&ctx, 0, 1, nullptr, nullptr, MB(512), KB(64));
    tctx_set_current(&ctx);
  }
  ~MainContext() {
    // The context is cleared before its two temp arenas go, so the thread is never left pointing
    // at destroyed memory.
    tctx_set_current(nullptr);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
};

// One shape of the set: a local mesh, where it goes and its colour.
struct Shape {
  PgMesh* mesh;
  f32 transform[16];
  v4 color;
};

// Writes a column-major matrix that turns about y and then moves to `at`. A quarter turn takes
// local +z to +x, since t[8] = sin = 1.
void place(f32 t[16], v3 at, f32 turn_y) {
  pg_mat4_identity(t);
  t[0] = cosf(turn_y), t[2] = -sinf(turn_y), t[8] = sinf(turn_y), t[10] = cosf(turn_y);
  t[12] = at.x, t[13] = at.y, t[14] = at.z;
}

// Builds the shapes once into an arena of its own and keeps their total vertex count. The meshes
// live in that arena, and Shape only points at them, so the arena must outlast the list.
struct ShapeSet {
  Arena* arena;
  std::vector<Shape> shapes;
  u32 vertices = 0;
  PgMesh* fresh() {
    PgMesh* m = (PgMesh*)arena_alloc(arena, sizeof(PgMesh), 16, 1);
    pg_mesh_init(m, arena, 0, 0);
    return m;
  }
  // Call this after the mesh is filled: the vertex count is read here, and BM_PlainTransform sizes
  // its output arrays from the total. Vertices put into a mesh later would run past those arrays.
  void add(PgMesh* m, v3 at, f32 turn, v4 color) {
    Shape s;
    s.mesh = m;
    place(s.transform, at, turn);
    s.color = color;
    shapes.push_back(s);
    vertices += m->positions.count;
  }
  // Profile points are (radius, height) from bottom to top. The lists below start and end at
  // radius 0, so they meet the axis at both ends.
  void lathe(std::initializer_list<PgV2> profile, u32 segments, v4 color) {
    std::vector<PgV2> p(profile);
    PgMesh* m = fresh();
    pg_revolve(m, p.data(), (u32)p.size(), segments, 0, 0);
    add(m, v3{0, 0, 0}, 0, color);
  }
  void round_box(v3 size, f32 r, v3 at, f32 turn, v4 color) {
    PgMesh* m = fresh();
    pg_round_box(m, size, 2, r);
    add(m, at, turn, color);
  }
  ShapeSet() {
    arena = ARENA_CREATE(GB(1), MB(1));
    const v4 walnut = {0.24f, 0.14f, 0.08f, 1}, felt = {0.09f, 0.28f, 0.20f, 1}, rim = {0.17f, 0.10f, 0.06f, 1};
    const v4 red = {0.76f, 0.17f, 0.18f, 1}, gold = {0.86f, 0.67f, 0.20f, 1};
    round_box(v3{1.872f, 0.08f, 1.272f}, 0.012f, v3{0, -0.045f, 0}, 0, walnut);
    PgMesh* sheet = fresh();
    pg_box(sheet, v3{1.746f, 0.008f, 1.152f}, 1, 1, 1);
    add(sheet, v3{0, -0.004f, 0}, 0, felt);
    round_box(v3{1.2f, 0.008f, 0.84f}, 0.002f, v3{0, 0.004f, 0}, 0, walnut);
    round_box(v3{1.89f, 0.042f, 0.045f}, 0.006f, v3{0, 0.0168f, -0.6225f}, 0, rim);
    round_box(v3{1.89f, 0.042f, 0.045f}, 0.006f, v3{0, 0.0168f, 0.6225f}, 0, rim);
    round_box(v3{0.045f, 0.042f, 1.2f}, 0.006f, v3{-0.9225f, 0.0168f, 0}, 0, rim);
    round_box(v3{0.045f, 0.042f, 1.2f}, 0.006f, v3{0.9225f, 0.0168f, 0}, 0, rim);
    lathe({{0, -0.039f}, {0.024f, -0.039f}, {0.024f, -0.031f}, {0.017f, -0.026f}, {0.012f, -0.009f}, {0.018f, 0.005f},
           {0.009f, 0.013f}, {0.015f, 0.025f}, {0.011f, 0.035f}, {0, 0.039f}},
          24, red);
    lathe({{0, -0.039f}, {0.024f, -0.039f}, {0.024f, -0.030f}, {0.018f, -0.023f}, {0.015f, 0.015f}, {0.021f, 0.021f},
           {0.021f, 0.035f}, {0.014f, 0.035f}, {0, 0.035f}},
          20, red);
    // Six boxes on a ring of radius 0.016, 60 degrees apart. Using the same angle for place and
    // turn points each box's local z outward: i = 1 lands at about x = 0.0139, z = 0.008.
    for (u32 i = 0; i < 6; ++i) {
      PgMesh* merlon = fresh();
      pg_box(merlon, v3{0.010f, 0.008f, 0.007f}, 1, 1, 1);
      f32 th = (f32)i * 3.14159265f / 3;
      add(merlon, v3{0.016f * sinf(th), 0.039f, 0.016f * cosf(th)}, th, red);
    }
    lathe({{0, -0.0028f}, {0.018f, -0.0028f}, {0.0192f, -0.004f}, {0.02256f, -0.004f}, {0.024f, -0.00272f},
           {0.024f, 0.00272f}, {0.02256f, 0.004f}, {0.0192f, 0.004f}, {0.018f, 0.0028f}, {0, 0.0028f}},
          24, gold);
    PgMesh* unit = fresh();
    pg_box(unit, v3{1, 1, 1}, 1, 1, 1);
    add(unit, v3{0, 0, 0}, 0, red);
    lathe({{0, -0.04f}, {0.026f, -0.038f}, {0.035f, -0.018f}, {0.033f, 0.006f}, {0.021f, 0.024f}, {0.013f, 0.029f},
           {0.021f, 0.036f}, {0.014f, 0.04f}, {0, 0.04f}},
          20, walnut);
    round_box(v3{0.018f, 0.018f, 0.018f}, 0.0022f, v3{0, 0, 0}, 0, red);
    PgCylinderDesc head = {0.0042f, 0.0042f, 0.009f, 16, 1, 0, 0, 0};
    PgMesh* h = fresh();
    pg_cylinder(h, &head);
    add(h, v3{0, 0.008f, 0}, 0, red);
    round_box(v3{0.0095f, 0.011f, 0.009f}, 0.0012f, v3{0, -0.0005f, 0}, 0, red);
    round_box(v3{0.022f, 0.0052f, 0.009f}, 0.0014f, v3{0, 0.0028f, 0}, 0, red);
    // A mirrored pair: both the x offset and the turn change sign.
    round_box(v3{0.0062f, 0.0105f, 0.009f}, 0.0012f, v3{-0.0052f, -0.0072f, 0}, 0.34f, red);
    round_box(v3{0.0062f, 0.0105f, 0.009f}, 0.0012f, v3{0.0052f, -0.0072f, 0}, -0.34f, red);
    PgCylinderDesc disc = {0.014f, 0.014f, 0.007f, 28, 1, 0, 0, 0};
    PgMesh* d = fresh();
    pg_cylinder(d, &disc);
    add(d, v3{0, 0, 0}, 0, gold);
    lathe({{0, -0.022f}, {0.014f, -0.022f}, {0.014f, -0.016f}, {0.008f, -0.011f}, {0.006f, 0.004f}, {0.010f, 0.007f},
           {0.006f, 0.010f}, {0.0095f, 0.016f}, {0, 0.022f}},
          20, walnut);
  }
};

// Built on the first call and shared, so the builder and the plain loop work on the very same
// meshes and matrices.
ShapeSet& shape_set() {
  static ShapeSet s;
  return s;
}

void BM_BuilderAdd(benchmark::State& state) {
  MainContext main;
  ShapeSet& set = shape_set();
  Arena* arena = ARENA_CREATE(GB(1), MB(4));
  for (auto _ : state) {
    // Takes back the previous iteration's output, so memory use does not grow with the iteration
    // count. The MeshBuilder is begun afresh each time because its arrays came from this arena.
    arena_reset(arena);
    MeshBuilder b;
    MeshBuilderDesc d = {1, 0, 65536, 262144};
    mesh_builder_begin(&b, arena, &d);
    // One part description serves the whole set; only its colour changes from shape to shape.
    MeshBuilderPartDesc part = {};
    for (const Shape& s : set.shapes) {
      part.color = s.color;
      mesh_builder_add_mesh(&b, &part, s.transform, s.mesh);
    }
    // Keeps the compiler from dropping work whose result is not otherwise read.
    benchmark::DoNotOptimize(b.slots[0].positions.data);
  }
  // An item is a vertex, so the reported items per second are vertices per second.
  state.SetItemsProcessed((int64_t)state.iterations() * set.vertices);
  arena_destroy(arena);
}
BENCHMARK(BM_BuilderAdd)->Unit(benchmark::kMicrosecond);

// The reference: the same matrices and inverse transposes applied to the same arrays, colours written.
void BM_PlainTransform(benchmark::State& state) {
  ShapeSet& set = shape_set();
  // The outputs are allocated once outside the timed loop, so this side measures arithmetic and
  // writes, not allocation.
  std::vector<v3> pos(set.vertices), nor(set.vertices);
  std::vector<v4> col(set.vertices);
  for (auto _ : state) {
    // The output index runs on across shapes while i restarts for each, so the shapes are packed
    // end to end and o finishes at set.vertices.
    u32 o = 0;
    for (const Shape& s : set.shapes) {
      const f32* t = s.transform;
      f32 nm[9];
      // Computed once per shape, outside the vertex loop. Normals need the inverse transpose so
      // that they stay perpendicular under uneven scaling.
      pg_normal_matrix(t, nm);
      const PgMesh* m = s.mesh;
      for (u32 i = 0; i < m->positions.count; ++i, ++o) {
        v3 p = m->positions.data[i], n = m->normals.data[i];
        // The matrix is column-major: t[12] to t[14] hold the translation, which is added to
        // positions but not to normals.
        pos[o] = v3{t[0] * p.x + t[4] * p.y + t[8] * p.z + t[12], t[1] * p.x + t[5] * p.y + t[9] * p.z + t[13],
                    t[2] * p.x + t[6] * p.y + t[10] * p.z + t[14]};
        v3 r = {nm[0] * n.x + nm[1] * n.y + nm[2] * n.z, nm[3] * n.x + nm[4] * n.y + nm[5] * n.z,
                nm[6] * n.x + nm[7] * n.y + nm[8] * n.z};
        f32 l = sqrtf(r.x * r.x + r.y * r.y + r.z * r.z);
        // A zero-length normal stays zero instead of becoming NaN through a division by 0.
        nor[o] = l > 0 ? v3{r.x / l, r.y / l, r.z / l} : v3{0, 0, 0};
        col[o] = s.color;
      }
    }
    benchmark::DoNotOptimize(pos.data());
    benchmark::DoNotOptimize(nor.data());
    benchmark::DoNotOptimize(col.data());
  }
  state.SetItemsProcessed((int64_t)state.iterations() * set.vertices);
}
BENCHMARK(BM_PlainTransform)->Unit(benchmark::kMicrosecond);

// Shared timing loop for the generators: each iteration resets the arena, starts an empty mesh and
// lets `make` fill it. The mesh is valid only until the next reset.
template <typename F>
void generator(benchmark::State& state, F make) {
  MainContext main;
  Arena* arena = ARENA_CREATE(GB(1), MB(4));
  u64 vertices = 0;
  for (auto _ : state) {
    arena_reset(arena);
    PgMesh m;
    pg_mesh_init(&m, arena, 4096, 16384);
    make(&m);
    // Summed from what `make` really produced, so the rate needs no vertex count known beforehand.
    vertices += m.positions.count;
    benchmark::DoNotOptimize(m.positions.data);
  }
  state.SetItemsProcessed((int64_t)vertices);
  arena_destroy(arena);
}

void BM_RoundBox(benchmark::State& state) {
  generator(state, [](PgMesh* m) { pg_round_box(m, v3{1, 0.5f, 0.3f}, 4, 0.05f); });
}
BENCHMARK(BM_RoundBox)->Unit(benchmark::kMicrosecond);

void BM_Revolve(benchmark::State& state) {
  // Static, so the lambda below can use it without a capture. The radius stays between 0.01 and
  // 0.03, so this profile never touches the axis, unlike the shape set's lathes.
  static PgV2 profile[32];
  for (u32 i = 0; i < 32; ++i) profile[i] = PgV2{0.02f + 0.01f * sinf((f32)i * 0.4f), 0.003f * (f32)i};
  generator(state, [](PgMesh* m) { pg_revolve(m, profile, 32, 48, 0, 0); });
}
BENCHMARK(BM_Revolve)->Unit(benchmark::kMicrosecond);

void BM_Extrude(benchmark::State& state) {
  // A 64-point star with eight round holes, chamfered.
  static PgV2 outline[64], holes[8][16];
  // Each contour points into `holes`, so the point arrays must live as long as the contours do.
  static PgContour hole_contours[8];
  for (u32 i = 0; i < 64; ++i) {
    // The radius alternates between 0.8 at even points and 1.0 at odd ones, which makes 32 tips.
    f32 a = (f32)i * 6.2831853f / 64, r = i % 2 ? 1.0f : 0.8f;
    outline[i] = PgV2{r * cosf(a), r * sinf(a)};
  }
  for (u32 h = 0; h < 8; ++h) {
    f32 ca = (f32)h * 6.2831853f / 8;
    for (u32 i = 0; i < 16; ++i) {
      f32 a = (f32)i * 6.2831853f / 16;
      // Hole centres lie 0.5 from the middle with radius 0.08, so they reach 0.58, inside the
      // star's smallest radius of 0.8. Neighbouring centres are about 0.38 apart, more than two
      // radii, so the holes do not overlap.
      holes[h][i] = PgV2{0.5f * cosf(ca) + 0.08f * cosf(a), 0.5f * sinf(ca) + 0.08f * sinf(a)};
    }
    hole_contours[h] = PgContour{holes[h], 16};
  }
  generator(state, [](PgMesh* m) {
    PgExtrudeDesc d = {};
    d.outline = PgContour{outline, 64};
    d.holes = hole_contours;
    d.holes_count = 8;
    d.depth = 0.05f;
    d.bevel = 0.004f;
    pg_extrude(m, &d);
  });
}
BENCHMARK(BM_Extrude)->Unit(benchmark::kMicrosecond);

// Prints like the console reporter and also remembers the shortest time seen for each benchmark
// name, which main reads after the runs.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // Aggregate rows such as mean and deviation summarise runs and are not times of a run, so
      // they stay out of the minimum.
      if (r.run_type == Run::RT_Aggregate) continue;
      // This is in the benchmark's own display unit. Both sides of the ratio are registered in
      // microseconds, so the unit cancels; changing only one of them would skew the ratio.
      double t = r.GetAdjustedRealTime();
      auto it = ns.find(r.benchmark_name());
      // Repetitions of 12, 10 and 11 leave 10, the run least disturbed by other load.
      if (it == ns.end() || t < it->second) ns[r.benchmark_name()] = t;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

// Written out instead of using BENCHMARK_MAIN because the run needs its own reporter, whose times
// must still be there afterwards.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.ns;
  // A filter may skip either benchmark. Checking with count first avoids operator[] inserting a 0
  // and printing a meaningless ratio.
  if (t.count("BM_BuilderAdd") && t.count("BM_PlainTransform"))
    printf("ratio builder add/plain transform loop on the shape set (time, goal <= 2): %.2f\n",
           t["BM_BuilderAdd"] / t["BM_PlainTransform"]);
  return 0;
}
