// Hull building against qhull (qconvex) and closed forms; mass properties against an independent
// float64 computation over qhull's triangulation and Eigen's symmetric eigen-solver.
#include "collision_test_util.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

using namespace coll_test;

namespace {

// Tests hull_build by comparing its hulls with qhull's, with closed-form solids and with mass
// properties integrated separately in float64. A test makes a cloud, passes it through build, and
// inspects the resulting blob and view; expect_matches_qhull bundles the full comparison by
// mapping hull vertices back to input indices. The blob belongs to the caller, who returns it
// through the same CountingHeap, so a live count of zero at the end shows that nothing leaked.
// Tests run under the HullBuildTest fixture, which makes the thread a lane first.
struct Built {
  HullBlob* blob = nullptr;
  HullView view = {};
  u32 result = 0;
};

// On a refusal the blob stays null and the view stays zeroed, so callers check result or blob
// before reading either. The zero defaults for max_vertices and tolerance go to hull_build
// unchanged.
Built build(const std::vector<v3>& pts, CountingHeap* heap, u32 max_vertices = 0, f32 tolerance = 0) {
  HullBuildDesc d = {pts.data(), (u32)pts.size(), max_vertices, tolerance};
  Built b;
  b.result = hull_build(&d, &heap->a, &b.blob);
  if (b.blob) phys_sse42::hull_view_init(&b.view, b.blob);
  return b;
}

// The input index of each hull vertex (nearest input point; hull vertices are inputs up to rounding).
std::set<u32> vertex_indices(const Built& b, const std::vector<v3>& pts) {
  std::set<u32> out;
  for (u32 i = 0; i < b.view.vertex_count; ++i) {
    u32 best = 0;
    f32 bd = 1e30f;
    for (u32 k = 0; k < pts.size(); ++k) {
      f32 d = v3_len_sq(v3_sub(pts[k], b.view.vertices[i]));
      // The strict comparison keeps the lowest index when several input points are equally near.
      if (d < bd) bd = d, best = k;
    }
    // The bound is on the squared distance and grows with the point's size: near length 1 it
    // allows 2e-8, a distance of about 1.4e-4.
    EXPECT_LT(bd, 1e-8f * (1.0f + v3_len_sq(pts[best])));
    out.insert(best);
  }
  return out;
}

// Every input point lies inside or on every face plane (within the build tolerance).
void expect_contains(const Built& b, const std::vector<v3>& pts, f32 slack) {
  for (u32 f = 0; f < b.view.face_count; ++f) {
    v4 p = b.view.planes[f];
    // A plane is a normal in xyz and an offset in w, so the left side is the signed distance,
    // positive outside. A failed ASSERT leaves only this helper; the calling test goes on.
    for (const v3& q : pts) ASSERT_LE(p.x * q.x + p.y * q.y + p.z * q.z - p.w, slack) << "face " << f;
  }
}

// Equal points of an input (duplicates) make qhull name any one of them; keep the least index.
std::set<u32> canonical(const std::set<u32>& s, const std::vector<v3>& pts) {
  // If points 2 and 5 are equal, both map to 2, so two sets that picked different copies still
  // compare equal.
  std::set<u32> out;
  for (u32 i : s) {
    u32 k = i;
    for (u32 j = 0; j < i; ++j)
      if (pts[j].x == pts[i].x && pts[j].y == pts[i].y && pts[j].z == pts[i].z) {
        k = j;
        break;
      }
    out.insert(k);
  }
  return out;
}

// Clouds whose hull fits the limits (at most 128 vertices, 128 faces and 256 half-edges) must give
// qhull's hull; larger ones are rebuilt with at most 44 vertices, all of them qhull's.
void expect_matches_qhull(const std::vector<v3>& pts, const char* what, u32 expect_faces = 0) {
  CountingHeap heap;
  Built b = build(pts, &heap);
  ASSERT_EQ(b.result, 0u) << what;
  // When a face count is expected, qhull is asked to merge nearly coplanar facets too; otherwise a
  // cube's faces could be counted as triangles.
  Qhull q = qhull_run(pts, expect_faces ? "C-1e-6" : "");
  std::set<u32> ours = canonical(vertex_indices(b, pts), pts);
  std::set<u32> theirs = canonical(std::set<u32>(q.vertices.begin(), q.vertices.end()), pts);
  size_t V = q.vertices.size(), F = q.facets.size();
  // Euler's formula gives V + F - 2 edges and each has two half-edges. With triangles only, F is
  // 2V - 4, so half-edges number 6V - 12: 44 vertices give 252 and fit, 45 give 258 and do not.
  if (V > 128 || F > 128 || 2 * (V + F - 2) > 256) {
    EXPECT_LE(ours.size(), HULL_BUILD_REBUILD_VERTICES) << what;
    // std::includes needs sorted ranges, which std::set provides. A rebuilt hull is smaller than
    // qhull's, so volume, area and containment are not compared here.
    EXPECT_TRUE(std::includes(theirs.begin(), theirs.end(), ours.begin(), ours.end())) << what;
    heap.a.free(heap.a.ctx, b.blob);
    return;
  }
  EXPECT_EQ(ours, theirs) << what;
  EXPECT_NEAR(b.blob->volume, q.volume, 1e-5 * q.volume) << what;
  EXPECT_NEAR(b.blob->area, q.area, 1e-5 * q.area) << what;
  if (expect_faces) {
    EXPECT_EQ(b.view.face_count, expect_faces) << what;
    EXPECT_EQ(q.facets.size(), expect_faces) << what;
  }
  // Rounding error grows with the coordinates, so the slack follows the farthest point from the
  // origin.
  f32 scale = 0;
  for (const v3& p : pts) scale = std::max(scale, std::sqrt(v3_len_sq(p)));
  expect_contains(b, pts, 1e-5f * (1 + scale));
  heap.a.free(heap.a.ctx, b.blob);
  EXPECT_EQ(heap.live, 0);
}

// Returns the vertices of the regular solid with the given face count, centred on the origin;
// other counts give an empty cloud.
std::vector<v3> platonic(int faces) {
  const f32 p = 1.6180340f, ip = 1.0f / p;
  std::vector<v3> v;
  switch (faces) {
    case 4: v = {{1, 1, 1}, {1, -1, -1}, {-1, 1, -1}, {-1, -1, 1}}; break;
    case 6:
      // The low three bits of i choose the signs of x, y and z: i = 5 gives (1, -1, 1).
      for (int i = 0; i < 8; ++i) v.push_back({i & 1 ? 1.f : -1.f, i & 2 ? 1.f : -1.f, i & 4 ? 1.f : -1.f});
      break;
    case 8: v = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}}; break;
    case 12:
      for (int i = 0; i < 8; ++i) v.push_back({i & 1 ? 1.f : -1.f, i & 2 ? 1.f : -1.f, i & 4 ? 1.f : -1.f});
      // Eight cube corners plus three cyclic placements of four sign pairs make the 20 vertices.
      for (int s = 0; s < 4; ++s) {
        f32 a = s & 1 ? ip : -ip, b = s & 2 ? p : -p;
        v.push_back({0, a, b});
        v.push_back({a, b, 0});
        v.push_back({b, 0, a});
      }
      break;
    case 20:
      // The same cyclic pattern without the cube corners gives the icosahedron's 12 vertices.
      for (int s = 0; s < 4; ++s) {
        f32 a = s & 1 ? 1.f : -1.f, b = s & 2 ? p : -p;
        v.push_back({0, a, b});
        v.push_back({a, b, 0});
        v.push_back({b, 0, a});
      }
      break;
  }
  return v;
}

// gtest constructs a fresh fixture for each test, so the lane exists before the test body runs and
// is torn down after it.
struct HullBuildTest : ::testing::Test {
  LaneScope lane;
};

TEST_F(HullBuildTest, RefusesTooFewNonFiniteAndDegenerateClouds) {
  CountingHeap heap;
  LogCapture log;
  Built b = build({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, &heap);
  EXPECT_EQ(b.result, HULL_BUILD_TOO_FEW_POINTS);
  EXPECT_TRUE(log.has("hull_build: 3 points, a hull needs at least 4"));
  const f32 bad[] = {NAN, INFINITY, -INFINITY};
  // The bad value always sits in the last point, which is why the message checked below names
  // point 3.
  for (f32 v : bad) {
    b = build({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, v}}, &heap);
    EXPECT_EQ(b.result, HULL_BUILD_NOT_FINITE);
    EXPECT_EQ(b.blob, nullptr);
  }
  EXPECT_TRUE(log.has("hull_build: point 3 is not finite"));
  // Coplanar, collinear and coincident clouds have no volume.
  const std::vector<std::vector<v3>> flat = {
      {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}},
      {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {-1, -1, -1}},
      {{5, 5, 5}, {5, 5, 5}, {5, 5, 5}, {5, 5, 5}, {5, 5, 5}},
  };
  for (const auto& pts : flat) {
    b = build(pts, &heap);
    EXPECT_EQ(b.result, HULL_BUILD_NO_HULL);
    EXPECT_EQ(b.blob, nullptr);
  }
  EXPECT_TRUE(log.has("hull_build: 4 points are collinear or coplanar (no volume)"));
  // Coordinates whose differences overflow are refused the same way, not asserted on.
  b = build({{-3e38f, 0, 0}, {3e38f, 0, 0}, {0, 3e38f, 0}, {0, 0, 3e38f}}, &heap);
  // Each coordinate is finite, so the finiteness check does not catch this cloud, but the x
  // difference is 6e38, beyond float's limit of about 3.4e38.
  EXPECT_EQ(b.result, HULL_BUILD_NO_HULL);
  EXPECT_EQ(heap.live, 0);
}

TEST_F(HullBuildTest, CubeMergesIntoSixQuadsWithClosedFormMass) {
  for (f32 s : {1.0f, 2.5f}) {
    std::vector<v3> pts;
    for (int i = 0; i < 8; ++i) pts.push_back({i & 1 ? s : 0.f, i & 2 ? s : 0.f, i & 4 ? s : 0.f});
    pts.push_back({s / 2, s / 2, s / 2});  // an inner point never becomes a vertex
    CountingHeap heap;
    Built b = build(pts, &heap);
    ASSERT_EQ(b.result, 0u);
    EXPECT_EQ(b.view.vertex_count, 8u);
    EXPECT_EQ(b.view.face_count, 6u);
    // Six quads with four half-edges each; triangles left unmerged would give 36.
    EXPECT_EQ(b.view.half_edge_count, 24u);
    EXPECT_NEAR(b.blob->volume, s * s * s, 1e-5f * s * s * s);
    EXPECT_NEAR(b.blob->area, 6 * s * s, 1e-5f * s * s);
    for (int a = 0; a < 3; ++a) EXPECT_NEAR((&b.blob->center.x)[a], s / 2, 1e-6f * s);
    // The moments are per unit mass: a cube's is (s² + s²) / 12, so s = 2.5 gives about 1.04 on
    // each axis.
    for (int a = 0; a < 3; ++a) EXPECT_NEAR((&b.blob->principal_inertia.x)[a], s * s / 6, 1e-5f * s * s);
    // The centre is s / 2 from each face and half a space diagonal from each corner.
    EXPECT_NEAR(b.blob->inner_radius, s / 2, 1e-5f * s);
    EXPECT_NEAR(b.blob->radius_about_center, s * std::sqrt(3.0f) / 2, 1e-5f * s);
    heap.a.free(heap.a.ctx, b.blob);
  }
}

// A dodecahedron with a point just outside the middle of each face (as a die's face marks are
// built): a point half a percent out is a shallow bump whose five faces merge back into the
// pentagon; one five percent out tilts its faces by degrees and stays a vertex.
TEST_F(HullBuildTest, ShallowFaceBumpsMergeIntoTheFace) {
  // Running the shallow bump at two scales shows that the merge does not depend on absolute size.
  // The bump tilts its faces by about 0.5 degrees at 1.005 and about 4.6 degrees at 1.05. The last
  // case keeps all 20 + 12 vertices and splits 12 pentagons into 60 triangles.
  const struct {
    f32 scale, out;
    u32 vertices, faces;
  } cases[] = {{0.024f, 1.005f, 20, 12}, {1.0f, 1.005f, 20, 12}, {0.024f, 1.05f, 32, 60}};
  for (const auto& c : cases) {
    std::vector<v3> pts = platonic(12);
    for (v3& p : pts) p = v3_scale(p, c.scale);
    CountingHeap heap;
    Built plain = build(pts, &heap);
    ASSERT_EQ(plain.view.face_count, 12u);
    for (u32 f = 0; f < 12; ++f) {
      v4 q = plain.view.planes[f];
      // The solid is centred on the origin, so normal times offset is the middle of the face, and
      // the factor moves it outward.
      pts.push_back(v3_scale(v3{q.x, q.y, q.z}, q.w * c.out));
    }
    heap.a.free(heap.a.ctx, plain.blob);
    Built b = build(pts, &heap);
    ASSERT_EQ(b.result, 0u) << c.out;
    EXPECT_EQ(b.view.vertex_count, c.vertices) << c.scale << " " << c.out;
    EXPECT_EQ(b.view.face_count, c.faces) << c.scale << " " << c.out;
    heap.a.free(heap.a.ctx, b.blob);
    EXPECT_EQ(heap.live, 0);
  }
}

TEST_F(HullBuildTest, PlatonicSolidsMatchQhullWithMergedFaceCounts) {
  for (int faces : {4, 6, 8, 12, 20}) expect_matches_qhull(platonic(faces), "platonic", (u32)faces);
}

TEST_F(HullBuildTest, RandomCloudsMatchQhull) {
  // The sizes reach both branches of the comparison: 50 points on a sphere are all hull vertices,
  // and 50 vertices with 96 triangles need 288 half-edges, over the limit of 256.
  const u32 sizes[] = {6, 16, 50, 200, 1000};
  for (u32 seed = 1; seed <= 4; ++seed)
    for (int kind = 0; kind < 3; ++kind)
      for (u32 n : sizes) {
        std::vector<v3> pts = random_cloud(n, seed * 31 + kind, kind);
        std::string what = "seed " + std::to_string(seed) + " kind " + std::to_string(kind) + " n " + std::to_string(n);
        expect_matches_qhull(pts, what.c_str());
      }
}

TEST_F(HullBuildTest, JitteredCubesMatchQhull) {
  std::mt19937 rng(7);
  // Corners stay at 0.999 or beyond and the filler within 0.9, so only the eight corners can be
  // hull vertices. The jitter leaves the four corners of a side not quite coplanar, so no face
  // count is passed.
  std::uniform_real_distribution<float> j(-1e-3f, 1e-3f), u(-0.9f, 0.9f);
  for (int t = 0; t < 8; ++t) {
    std::vector<v3> pts;
    for (int i = 0; i < 8; ++i) pts.push_back({(i & 1 ? 1.f : -1.f) + j(rng), (i & 2 ? 1.f : -1.f) + j(rng), (i & 4 ? 1.f : -1.f) + j(rng)});
    for (int i = 0; i < 40; ++i) pts.push_back({u(rng), u(rng), u(rng)});
    // Shuffling scatters the corners among the inner points, so the result cannot lean on the
    // extremes coming first.
    std::shuffle(pts.begin(), pts.end(), rng);
    expect_matches_qhull(pts, "jittered cube");
  }
}

TEST_F(HullBuildTest, BudgetLimitsVerticesAndRebuildsPastTheLimits) {
  std::vector<v3> pts = random_cloud(400, 3, 1);
  CountingHeap heap;
  // A solid needs four vertices, so budgets below 4 must act like 4 and give a tetrahedron.
  for (u32 budget : {1u, 2u, 3u, 4u}) {
    Built b = build(pts, &heap, budget);
    ASSERT_EQ(b.result, 0u);
    EXPECT_EQ(b.view.vertex_count, 4u);
    EXPECT_EQ(b.view.face_count, 4u);
    heap.a.free(heap.a.ctx, b.blob);
  }
  for (u32 budget : {10u, 30u}) {
    Built b = build(pts, &heap, budget);
    ASSERT_EQ(b.result, 0u);
    EXPECT_LE(b.view.vertex_count, budget);
    // The lower bound catches a build that stops long before it has used its budget.
    EXPECT_GT(b.view.vertex_count, budget / 2);
    heap.a.free(heap.a.ctx, b.blob);
  }
  // Capture starts after the budgeted builds, so the message can only come from the unbudgeted one
  // below.
  LogCapture log;
  Built b = build(random_cloud(2000, 5, 1), &heap, 0);
  ASSERT_EQ(b.result, 0u);
  EXPECT_TRUE(log.has("hull_build: 128 vertices exceed the face or edge limit, rebuilding with 44"));
  EXPECT_LE(b.view.vertex_count, 44u);
  EXPECT_LE(b.view.face_count, 128u);
  heap.a.free(heap.a.ctx, b.blob);
  EXPECT_EQ(heap.live, 0);
}

TEST_F(HullBuildTest, FarTranslatedCloudKeepsItsShape) {
  std::vector<v3> pts = random_cloud(100, 11, 0);
  std::vector<v3> far = pts;
  for (v3& p : far) p = v3_add(p, v3{1000, -2000, 500});
  CountingHeap heap;
  Built a = build(pts, &heap), b = build(far, &heap);
  ASSERT_EQ(a.result, 0u);
  ASSERT_EQ(b.result, 0u);
  EXPECT_EQ(vertex_indices(a, pts), vertex_indices(b, far));
  // Near 2000 neighbouring floats are about 1.2e-4 apart, so the shift itself rounds the points
  // and the volume gets a looser tolerance than elsewhere.
  EXPECT_NEAR(a.blob->volume, b.blob->volume, 1e-3f * a.blob->volume);
  heap.a.free(heap.a.ctx, a.blob);
  heap.a.free(heap.a.ctx, b.blob);
}

// Nearly flat and needle-like clouds: whatever the result, nothing leaks and every blob is valid.
TEST_F(HullBuildTest, NearDegenerateCloudsLeakNothing) {
  CountingHeap heap;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  LogCapture log;
  for (int t = 0; t < 200; ++t) {
    // Thickness falls from 1e-3 at t % 8 = 0 to 1e-7 at t % 8 = 7. Odd t squeezes y as well as z
    // and makes needles; even t makes plates.
    f32 flat = std::pow(10.0f, -3.0f - 4.0f * (t % 8) / 7.0f);
    std::vector<v3> pts;
    for (int i = 0; i < 4 + t % 20; ++i) pts.push_back({u(rng), u(rng) * (t & 1 ? flat : 1.0f), u(rng) * flat});
    Built b = build(pts, &heap);
    // Either outcome is accepted, since such a cloud may or may not count as having volume; only a
    // returned blob has to validate.
    if (b.blob) {
      EXPECT_TRUE(phys_sse42::hull_validate(b.blob));
      heap.a.free(heap.a.ctx, b.blob);
    }
  }
  EXPECT_EQ(heap.live, 0);
}

// ---- mass properties against an independent float64 computation --------------------------------

struct Mass64 {
  double volume;
  Eigen::Vector3d center;
  Eigen::Matrix3d inertia;  // per unit mass, about the centre
};

// Volume, centroid and inertia of the solid bounded by qhull's triangulated facets.
Mass64 mass_from_qhull(const std::vector<v3>& pts) {
  // Qt makes qhull triangulate its facets, so reading just three indices per facet below covers
  // the whole surface.
  Qhull q = qhull_run(pts, "Qt");
  Eigen::Vector3d inner = Eigen::Vector3d::Zero();
  for (u32 v : q.vertices) inner += Eigen::Vector3d(pts[v].x, pts[v].y, pts[v].z);
  // The mean of the vertices lies inside the convex hull, so the tetrahedra from it to the facets
  // fill the solid without overlap and their unsigned volumes can be added.
  inner /= (double)q.vertices.size();
  double vol = 0;
  Eigen::Vector3d m1 = Eigen::Vector3d::Zero();
  Eigen::Matrix3d cov = Eigen::Matrix3d::Zero();  // ∫ x xᵀ
  for (const auto& f : q.facets) {
    Eigen::Vector3d a(pts[f[0]].x, pts[f[0]].y, pts[f[0]].z), b(pts[f[1]].x, pts[f[1]].y, pts[f[1]].z),
        c(pts[f[2]].x, pts[f[2]].y, pts[f[2]].z);
    Eigen::Vector3d e[4] = {inner, a, b, c};
    double det = (a - inner).dot((b - inner).cross(c - inner));
    double v = std::fabs(det) / 6.0;  // qhull's orientation is not relied on
    vol += v;
    Eigen::Vector3d s = e[0] + e[1] + e[2] + e[3];
    m1 += v * s / 4.0;
    Eigen::Matrix3d sum = Eigen::Matrix3d::Zero();
    for (auto& x : e) sum += x * x.transpose();
    // The exact integral of x xᵀ over a tetrahedron is v / 20 times the sum of its corners' outer
    // products plus that of the corner sum s.
    cov += v / 20.0 * (sum + s * s.transpose());
  }
  Mass64 m;
  m.volume = vol;
  m.center = m1 / vol;
  // Dividing by the volume and subtracting the centre's outer product moves the second moment from
  // the origin to the centroid.
  Eigen::Matrix3d c2 = cov / vol - m.center * m.center.transpose();
  // Turns covariance into inertia: a unit cube has 1/12 on each axis, so 3/12 - 1/12 gives 1/6,
  // the value the cube test expects.
  m.inertia = c2.trace() * Eigen::Matrix3d::Identity() - c2;
  return m;
}

TEST_F(HullBuildTest, MassPropertiesAgreeWithFloat64AndEigen) {
  for (u32 seed = 1; seed <= 6; ++seed) {
    // Seeds 1 and 4 use the box cloud around the origin; the rest use the shifted ellipsoid, whose
    // centre is far from the origin and so tests the move to the centroid.
    std::vector<v3> pts = random_cloud(40, 100 + seed, seed % 3 == 1 ? 0 : 2);
    CountingHeap heap;
    Built b = build(pts, &heap);
    ASSERT_EQ(b.result, 0u);
    Mass64 m = mass_from_qhull(pts);
    const HullBlob* h = b.blob;
    EXPECT_NEAR(h->volume, m.volume, 1e-5 * m.volume);
    // The cube root of the volume is a length, which makes the tolerance on the centre relative to
    // the body's size.
    double scale = std::cbrt(m.volume);
    for (int a = 0; a < 3; ++a) EXPECT_NEAR((&h->center.x)[a], m.center[a], 1e-5 * scale);
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> es(m.inertia);
    // Our frame and moments rebuild the same tensor.
    Eigen::Quaterniond q(h->principal_frame.w, h->principal_frame.x, h->principal_frame.y, h->principal_frame.z);
    EXPECT_NEAR(q.norm(), 1.0, 1e-6);
    Eigen::Matrix3d R = q.toRotationMatrix();
    EXPECT_NEAR(R.determinant(), 1.0, 1e-5);
    Eigen::Vector3d lam(h->principal_inertia.x, h->principal_inertia.y, h->principal_inertia.z);
    // R's columns are the principal axes, so this rebuilds the tensor in the input's frame and
    // does not depend on the order or signs of the axes.
    Eigen::Matrix3d ours = R * lam.asDiagonal() * R.transpose();
    double norm = m.inertia.norm();
    EXPECT_LT((ours - m.inertia).norm(), 1e-4 * norm) << "seed " << seed;
    // Moments equal Eigen's eigenvalues, and each axis matches the eigenvector of its moment.
    std::vector<double> a = {lam[0], lam[1], lam[2]}, e = {es.eigenvalues()[0], es.eigenvalues()[1], es.eigenvalues()[2]};
    // Eigen returns eigenvalues in ascending order, so ours are sorted before they are paired up.
    std::sort(a.begin(), a.end());
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(a[k], e[k], 1e-4 * norm);
    for (int k = 0; k < 3; ++k) {
      // Finds the eigenvalue nearest to moment k, since the blob's axes may come in another order
      // than Eigen's.
      int j = 0;
      for (int i = 1; i < 3; ++i)
        if (std::fabs(es.eigenvalues()[i] - lam[k]) < std::fabs(es.eigenvalues()[j] - lam[k])) j = i;
      // An eigenvector's sign is arbitrary, hence the absolute value; 0.999 allows about 2.6
      // degrees between the axes.
      EXPECT_GT(std::fabs(R.col(k).dot(es.eigenvectors().col(j))), 0.999) << "seed " << seed << " axis " << k;
    }
    heap.a.free(heap.a.ctx, b.blob);
  }
}

}  // namespace
