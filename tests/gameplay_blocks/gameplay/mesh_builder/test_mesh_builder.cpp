// The gameplay mesh builder: slots and their assertions, transform decomposition against Eigen,
// painting (gradient, colour blend, aux, deform, flat), colliders, and finishing: bounds and counts
// without a renderer, uploads through a sink, colliders as static entities that hold a dropped box
// in the real physics step, and cooked cylinder meshes shared by equal colliders.
#include "gameplay/mesh_builder/mesh_builder.h"

#include "engine/ecs/ecs_rigidbody/rigidbody_test_util.h"
#include "engine/ecs/ecs_test_util.h"
#include "engine/physics_collision/physics_mesh_cook.h"

#include <Eigen/Dense>
#include <Eigen/Geometry>

#include <math.h>

#include <random>
#include <thread>

namespace {

// Captures log records for as long as it lives. The constructor hands the log system a pointer to
// this object, so an instance must stay at its address until the destructor clears the sink.
struct LogLines {
  std::vector<std::pair<i32, std::string>> lines;
  // The message is copied by its length, so count() can search it after the logging call has
  // returned and no terminator is relied on.
  static void sink(const LogSinkRecord* r, void* user) {
    ((LogLines*)user)->lines.push_back({r->level, std::string(r->message, r->message_len)});
  }
  LogLines() { os_log_set_sink(&LogLines::sink, this); }
  ~LogLines() { os_log_set_sink(nullptr, nullptr); }
  // Counts records whose level is equal to the given one, not those at or above it, and whose
  // message contains the text.
  u32 count(i32 level, const std::string& text) const {
    u32 n = 0;
    for (auto& l : lines) n += l.first == level && l.second.find(text) != std::string::npos;
    return n;
  }
};

// Gives each test a current thread context, an arena, and a results allocator that draws from that
// arena. Finish results therefore stay valid until TearDown and are not freed one by one.
class MeshBuilderTest : public ::testing::Test {
 protected:
  ThreadContext ctx;
  Arena* arena;
  Allocator results;
  void SetUp() override {
    tctx_create(&ctx, 0, 1, nullptr, nullptr, MB(256), KB(64));
    tctx_set_current(&ctx);
    arena = ARENA_CREATE(GB(1), MB(1));
    arena_allocator(&results, arena);
  }
  // The context is taken off the thread before its two temp arenas are destroyed, so the thread is
  // never left with a current context whose scratch memory is gone.
  void TearDown() override {
    arena_destroy(arena);
    tctx_set_current(nullptr);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
  // The builder struct lives in the same arena it is begun with, so the returned pointer is good
  // until TearDown and a test may begin several builders side by side.
  MeshBuilder* begin(u32 slots, u32 bits = 0) {
    MeshBuilder* b = (MeshBuilder*)arena_alloc(arena, sizeof(MeshBuilder), 16, 1);
    MeshBuilderDesc d = {slots, bits, 0, 0};
    mesh_builder_begin(b, arena, &d);
    return b;
  }
};

// The tests start from this matrix and overwrite single entries: 0, 5 and 10 are the axis scales,
// 12 to 14 the translation.
void identity(f32 m[16]) { pg_mat4_identity(m); }

// Column-major TRS: translation t, rotation q, scales s.
void trs(f32 out[16], v3 t, const Eigen::Quaternionf& q, v3 s) {
  Eigen::Matrix3f r = q.toRotationMatrix();
  const f32 sc[3] = {s.x, s.y, s.z};
  // Column c of the rotation is multiplied by scale c, so scaling acts before rotation. With the
  // identity rotation and scales 1, 3, 2 those values land at entries 0, 5 and 10.
  for (u32 c = 0; c < 3; ++c) {
    for (u32 k = 0; k < 3; ++k) out[c * 4 + k] = r(k, c) * sc[c];
    out[c * 4 + 3] = 0;
  }
  out[12] = t.x, out[13] = t.y, out[14] = t.z, out[15] = 1;
}

}  // namespace

TEST_F(MeshBuilderTest, SlotsAndTheirAssertions) {
  MeshBuilderDesc zero = {};
  MeshBuilder b;
  // EXPECT_DEATH runs its statement in a child process, so the abort and whatever the call wrote
  // before it leave this process's builder untouched.
  EXPECT_DEATH(mesh_builder_begin(&b, arena, &zero), "assert triggered: mesh_builder_begin: slot_count is 0");
  MeshBuilder* mb = begin(3, PG_MESH_AUX);
  // Three slots are numbered 0 to 2, so 3 is the first index out of range.
  EXPECT_DEATH(mesh_builder_slot(mb, 3), "assert triggered: mesh_builder: slot 3 past the 3 the builder was begun with");
  MeshBuilderPartDesc part = {};
  part.slot = 7;
  f32 t[16];
  identity(t);
  EXPECT_DEATH(mesh_builder_box(mb, &part, t, v3{1, 1, 1}), "slot 7 past the 3 the builder was begun with");
  // Asking for a slot is enough to mark it in use, even when no part is added. The new mesh takes
  // the bits the builder was begun with, and slot 0 stays unused.
  PgMesh* s = mesh_builder_slot(mb, 1);
  EXPECT_EQ(s->bits, PG_MESH_AUX);
  EXPECT_EQ(mb->in_use[1], 1);
  EXPECT_EQ(mb->in_use[0], 0);
  // Room for at least 1024 positions is reserved as soon as the slot is first fetched.
  EXPECT_GE(s->positions.capacity, 1024u);
}

TEST_F(MeshBuilderTest, DecomposeAgreesWithEigen) {
  std::mt19937 rng(1234);
  // Scales stay at 0.05 or more so that no column has length 0, which cwiseInverse() below would
  // turn into infinity.
  std::uniform_real_distribution<f32> u(-1, 1), pos_scale(0.05f, 4.0f);
  for (u32 i = 0; i < 1000; ++i) {
    Eigen::Quaternionf q = Eigen::Quaternionf::UnitRandom();
    v3 s = {pos_scale(rng), pos_scale(rng), pos_scale(rng)};
    v3 mirror = {1, 1, 1};
    // The index cycles through three cases: remainder 0 has no mirror, 1 flips x, 2 flips x, y and
    // z. Both flipped cases have a negative determinant.
    if (i % 3 == 1) mirror.x = -1;  // one axis mirrored
    if (i % 3 == 2) mirror = v3{-1, -1, -1};  // all three: a point reflection
    v3 t = {u(rng) * 10, u(rng) * 10, u(rng) * 10};
    f32 m[16];
    trs(m, t, q, v3_mul(s, mirror));
    v3 p, scale;
    quat r;
    mesh_builder_decompose(m, &p, &r, &scale);
    // The translation is compared exactly because decomposing should copy it out of the matrix
    // without arithmetic.
    EXPECT_EQ(p.x, t.x);
    EXPECT_EQ(p.z, t.z);
    // Eigen's view of the same matrix: column norms are the scales; the linear part, its columns
    // divided by them and negated for a mirror, is the rotation (as a quaternion, up to sign).
    Eigen::Matrix3f lin;
    for (u32 c = 0; c < 3; ++c)
      for (u32 k = 0; k < 3; ++k) lin(k, c) = m[c * 4 + k];
    // A norm drops the sign, so a mirrored scale of -2 is expected back as 2; the mirror has to
    // show up in the rotation instead.
    Eigen::Vector3f norms = lin.colwise().norm();
    EXPECT_NEAR(scale.x, norms(0), 1e-5f * norms(0));
    EXPECT_NEAR(scale.y, norms(1), 1e-5f * norms(1));
    EXPECT_NEAR(scale.z, norms(2), 1e-5f * norms(2));
    Eigen::Matrix3f axes = lin * norms.cwiseInverse().asDiagonal();
    // Negating three columns multiplies the determinant by -1, which makes a reflection a proper
    // rotation. For the point reflection this gives back q itself; for a flipped x it gives q
    // after a half turn about x, since -diag(-1, 1, 1) is diag(1, -1, -1).
    if (axes.determinant() < 0) axes = -axes;
    Eigen::Quaternionf expect(axes);
    // This holds for remainder 0 alone, as both mirrored cases have x at -1.
    if (mirror.x > 0 && mirror.y > 0) {
      // Without a mirror Eigen's polar decomposition gives the same rotation.
      Eigen::Affine3f a(Eigen::Affine3f::Identity());
      a.linear() = lin;
      Eigen::Matrix3f rot, sc;
      a.computeRotationScaling(&rot, &sc);
      EXPECT_NEAR(fabsf(Eigen::Quaternionf(rot).dot(expect)), 1.0f, 1e-5f);
    }
    // A quaternion and its negative are the same rotation, so the absolute value of the dot
    // product is what has to be 1.
    f32 dot = fabsf(r.x * expect.x() + r.y * expect.y() + r.z * expect.z() + r.w * expect.w());
    ASSERT_NEAR(dot, 1.0f, 1e-5f) << "matrix " << i;
    // The dot product alone could reach 1 for a quaternion that is too long and slightly turned,
    // so unit length is checked separately.
    ASSERT_NEAR(r.x * r.x + r.y * r.y + r.z * r.z + r.w * r.w, 1.0f, 1e-5f);
  }
}

namespace {
// The weights lie outside 0 to 1 on purpose. The blend case expects exactly color and color2, so
// the builder must clamp: an unclamped 2 would give (-1, 0, 2, 0) at the top and -1 would give (2,
// 0, -1, 1.5) at the bottom.
f32 blend_up(const v3* p, const v3*, void*) { return p->y > 0 ? 2.0f : -1.0f; }
// Receives the part's own aux value and adds to it, so an aux of 3 stays 3 on the -x side and
// becomes 4 on the +x side.
u32 aux_of(const v3* p, const v3*, u32 aux, void*) { return aux + (p->x > 0 ? 1u : 0u); }
// Raises the +x half by the height that user points to, which turns the level box into one with a
// single lowest and a single highest side.
void lift(v3* p, void* user) { p->y += *(f32*)user * (p->x > 0 ? 1.0f : 0.0f); }
}  // namespace

TEST_F(MeshBuilderTest, PaintingTable) {
  // The deform case keeps a pointer to this value, so it has to outlive the loop that builds the
  // parts.
  f32 up = 1.0f;
  // One row of the table. A low.w above 0 switches the colour checks on, and a nonzero aux_low
  // expects an aux stream; with aux_low at 0 the stream must be absent.
  struct Case {
    const char* name;
    MeshBuilderPartDesc part;
    u32 slot_bits;
    // checks on the box's vertex at the lowest y with x < 0 (low), the highest with x > 0 (high)
    v4 low, high;
    u32 aux_low, aux_high;
  };
  auto part = [](v4 color, v4 color2, f32 gb, f32 gt) {
    MeshBuilderPartDesc p = {};
    p.color = color, p.color2 = color2, p.gradient_bottom = gb, p.gradient_top = gt;
    return p;
  };
  std::vector<Case> cases;
  // The unit box spans y -0.5 to 0.5. The bottom factor 0.5 turns 0.8, 0.6, 0.4 into 0.4, 0.3,
  // 0.2, while alpha stays at 0.5.
  cases.push_back({"gradient", part(v4{0.8f, 0.6f, 0.4f, 0.5f}, v4{}, 0.5f, 1), 0, v4{0.4f, 0.3f, 0.2f, 0.5f},
                   v4{0.8f, 0.6f, 0.4f, 0.5f}, 0, 0});
  // A colour with alpha 0 counts as no paint even though its rgb is set. The slot already carries
  // colours, so the vertices must still be filled, with white.
  cases.push_back({"untouched", part(v4{0.8f, 0.6f, 0.4f, 0}, v4{}, 0, 0), PG_MESH_COLORS, v4{1, 1, 1, 1}, v4{1, 1, 1, 1}, 0, 0});
  // Both gradient factors are 0 here and the expected colours are not darkened, so a pair of zeros
  // means no gradient rather than black.
  Case blend = {"blend", part(v4{1, 0, 0, 1}, v4{0, 0, 1, 0.5f}, 0, 0), 0, v4{1, 0, 0, 1}, v4{0, 0, 1, 0.5f}, 0, 0};
  blend.part.color_fn = blend_up;
  cases.push_back(blend);
  Case aux = {"aux", part(v4{}, v4{}, 0, 0), 0, v4{}, v4{}, 7, 7};
  aux.part.aux = 7;
  cases.push_back(aux);
  Case auxf = {"aux_fn", part(v4{}, v4{}, 0, 0), 0, v4{}, v4{}, 3, 4};
  auxf.part.aux = 3;
  auxf.part.aux_fn = aux_of;
  cases.push_back(auxf);
  // Deformation moves the +x side up by 1 before the gradient's range is taken: the lowest (-x,
  // bottom) gets 0.5, the highest (+x, top, now at y 1.5) keeps its colour.
  Case deform = {"deform", part(v4{1, 1, 1, 1}, v4{}, 0.5f, 1), 0, v4{0.5f, 0.5f, 0.5f, 1}, v4{1, 1, 1, 1}, 0, 0};
  deform.part.deform_fn = lift;
  deform.part.user = &up;
  cases.push_back(deform);
  for (auto& c : cases) {
    // A fresh builder per case keeps the attribute bits that one case adds to its slot from
    // reaching the next.
    MeshBuilder* b = begin(1, c.slot_bits);
    f32 t[16];
    identity(t);
    mesh_builder_box(b, &c.part, t, v3{1, 1, 1});
    PgMesh* s = mesh_builder_slot(b, 0);
    // Both searches start at vertex 0, which may lie on the wrong side of x. The comparisons
    // accept equal heights, so a vertex on the right side replaces that start even when it is no
    // lower or higher.
    u32 lo = 0, hi = 0;
    for (u32 i = 0; i < s->positions.count; ++i) {
      v3 p = s->positions.data[i];
      if (p.x < 0 && p.y <= s->positions.data[lo].y) lo = i;
      if (p.x > 0 && p.y >= s->positions.data[hi].y) hi = i;
    }
    if (c.low.w > 0) {
      ASSERT_TRUE(s->bits & PG_MESH_COLORS) << c.name;
      v4 l = s->colors.data[lo], h = s->colors.data[hi];
      EXPECT_NEAR(l.x, c.low.x, 1e-6) << c.name;
      EXPECT_NEAR(l.y, c.low.y, 1e-6) << c.name;
      EXPECT_NEAR(l.z, c.low.z, 1e-6) << c.name;
      EXPECT_NEAR(l.w, c.low.w, 1e-6) << c.name;
      EXPECT_NEAR(h.x, c.high.x, 1e-6) << c.name;
      EXPECT_NEAR(h.z, c.high.z, 1e-6) << c.name;
      EXPECT_NEAR(h.w, c.high.w, 1e-6) << c.name;
    }
    if (c.aux_low) {
      ASSERT_TRUE(s->bits & PG_MESH_AUX) << c.name;
      EXPECT_EQ(s->aux.data[lo], c.aux_low) << c.name;
      EXPECT_EQ(s->aux.data[hi], c.aux_high) << c.name;
    } else {
      // A part without aux must not add the stream to a slot that was begun without it.
      EXPECT_FALSE(s->bits & PG_MESH_AUX) << c.name;
    }
  }
}

TEST_F(MeshBuilderTest, FlatSmoothAndPlacement) {
  MeshBuilder* b = begin(2, PG_MESH_OUTLINE_NORMALS);
  MeshBuilderPartDesc flat = {};
  flat.flat = 1;
  f32 t[16];
  identity(t);
  // The matrix scales the unit sphere by 2, which is why the outline check below halves p0 to get
  // a unit direction.
  t[0] = 2, t[5] = 2, t[10] = 2;
  // Zero segments and rings select the defaults, which the triangle count below shows to be 8 and
  // 6.
  mesh_builder_sphere(b, &flat, t, 0, 0);
  PgMesh* s = mesh_builder_slot(b, 0);
  u32 tris = pg_mesh_triangle_count(s);
  // 8 * 6 quads give 96 triangles. The two pole rows lose 8 each, one per segment, which leaves
  // 80.
  EXPECT_EQ(tris, 8u * 6 * 2 - 16);  // 8 x 6 sphere without its pole triangles
  // Flat shading shares no vertices, because a corner needs a different normal for each face: 80
  // triangles make 240 vertices, and triangle k uses 3k and the two after it.
  EXPECT_EQ(pg_mesh_vertex_count(s), 3 * tris);
  for (u32 k = 0; k < tris; ++k) {
    const u32* tri = s->indices.data + 3 * k;
    EXPECT_EQ(tri[0], 3 * k);
    v3 p0 = s->positions.data[tri[0]], p1 = s->positions.data[tri[1]], p2 = s->positions.data[tri[2]];
    // The cross product follows the winding order, so this checks both the stored normals and that
    // the indices run the right way round; the sphere is centred on the origin, so outward means
    // along p0.
    v3 fn = v3_cross(v3_sub(p1, p0), v3_sub(p2, p0));
    fn = v3_scale(fn, 1.0f / sqrtf(v3_len_sq(fn)));
    for (u32 c = 0; c < 3; ++c) EXPECT_NEAR(v3_dot(s->normals.data[tri[c]], fn), 1.0f, 1e-5);
    EXPECT_GT(v3_dot(fn, p0), 0);  // outward
    // Outline normals weld the corners of neighbouring faces: radial.
    v3 o = s->outline_normals.data[tri[0]];
    // The bound is 0.97 and not 1 because an average of the neighbouring face normals on so coarse
    // a sphere is only roughly radial. A plain face normal stored per corner is not what is wanted
    // here.
    EXPECT_GT(v3_dot(o, v3_scale(p0, 0.5f)), 0.97f);
  }
  // Smooth: mesh vertices copied with transformed normals; positions on the sphere of radius 2.
  MeshBuilderPartDesc smooth = {};
  smooth.slot = 1;
  mesh_builder_sphere(b, &smooth, t, 8, 6);
  PgMesh* s1 = mesh_builder_slot(b, 1);
  // The seam column and the ring rows are closed with their own vertices: 8 + 1 columns by 6 + 1
  // rows, 63 in total.
  EXPECT_EQ(pg_mesh_vertex_count(s1), 9u * 7);
  for (u32 i = 0; i < s1->positions.count; ++i) EXPECT_NEAR(sqrtf(v3_len_sq(s1->positions.data[i])), 2.0f, 1e-5);

  // The cone between a and b straight below it has its tip at b and its base centre at a.
  MeshBuilder* c = begin(1);
  MeshBuilderPartDesc none = {};
  // Pointing straight down is the half-turn case, where the up axis and the wanted direction do
  // not define a single rotation axis.
  v3 a = {1, 3, -2}, tip = {1, 1, -2};
  mesh_builder_cone_between(c, &none, a, tip, 0.5f, 0);
  PgMesh* cone = mesh_builder_slot(c, 0);
  f32 lowest = 1e9f;
  for (u32 i = 0; i < cone->positions.count; ++i) lowest = fminf(lowest, cone->positions.data[i].y);
  EXPECT_NEAR(lowest, 1.0f, 1e-6);
  aabb box = pg_mesh_bounds(cone);
  EXPECT_NEAR(box.max.y, 3.0f, 1e-6);
  for (u32 i = 0; i < cone->positions.count; ++i) {
    v3 p = cone->positions.data[i];
    // Vertices at the lowest height must all sit on the axis at x 1, z -2. A cone placed upside
    // down would have its base ring here and fail.
    if (fabsf(p.y - 1.0f) < 1e-5f) {
      EXPECT_NEAR(fabsf(p.x - 1) + fabsf(p.z + 2), 0, 1e-5);  // the tip
    }
  }
}

TEST_F(MeshBuilderTest, CollidersFromPrimitives) {
  LogLines log;
  MeshBuilder* b = begin(1);
  MeshBuilderPartDesc wrong = {};
  // A sphere collider on a box is a mismatch: it is logged as an error and the collider is
  // dropped, but the part's geometry is kept.
  wrong.collider_kind = MESH_BUILDER_COLLIDER_SPHERE;
  f32 t[16];
  identity(t);
  mesh_builder_box(b, &wrong, t, v3{1, 1, 1});
  EXPECT_EQ(log.count(LOG_LEVEL_ERROR, "mesh_builder_box: collider kind 2 does not fit the primitive"), 1u);
  EXPECT_EQ(b->collider_count, 0u);
  EXPECT_EQ(pg_mesh_vertex_count(mesh_builder_slot(b, 0)), 24u);  // geometry is still added

  // Box: half size scaled; a mirrored transform gives a proper rotation and positive scales.
  MeshBuilderPartDesc box = {};
  box.collider_kind = MESH_BUILDER_COLLIDER_BOX;
  f32 m[16];
  // The x scale is negative. The half sizes use its magnitude: 1 * 2 / 2 = 1, 2 * 1 / 2 = 1 and
  // 0.5 * 3 / 2 = 0.75.
  trs(m, v3{1, 2, 3}, Eigen::Quaternionf(Eigen::AngleAxisf(0.7f, Eigen::Vector3f(0, 1, 0))), v3{-2, 1, 3});
  mesh_builder_box(b, &box, m, v3{1, 2, 0.5f});
  ASSERT_EQ(b->collider_count, 1u);
  MeshBuilderCollider c = b->colliders[0];
  EXPECT_EQ(c.kind, 1u);
  EXPECT_NEAR(c.half_size.x, 1.0f, 1e-6);
  EXPECT_NEAR(c.half_size.y, 1.0f, 1e-6);
  EXPECT_NEAR(c.half_size.z, 0.75f, 1e-6);
  EXPECT_EQ(c.position.y, 2.0f);
  EXPECT_NEAR(c.rotation.x * c.rotation.x + c.rotation.y * c.rotation.y + c.rotation.z * c.rotation.z +
                  c.rotation.w * c.rotation.w, 1.0f, 1e-6);
  // Sphere and polyhedron: the largest scale; cylinder: radii by max(sx, sz), height by sy.
  MeshBuilderPartDesc sph = {};
  sph.collider_kind = MESH_BUILDER_COLLIDER_SPHERE;
  // The matrix is reused for the sphere, polyhedron, cylinder and revolve below. Colliders are
  // stored in call order, so these indices depend on the order of the calls.
  trs(m, v3{0, 0, 0}, Eigen::Quaternionf::Identity(), v3{1, 3, 2});
  mesh_builder_sphere(b, &sph, m, 0, 0);
  mesh_builder_polyhedron(b, &sph, m, 2, 1);
  EXPECT_EQ(b->colliders[1].radius, 3.0f);
  EXPECT_EQ(b->colliders[2].radius, 3.0f);
  MeshBuilderPartDesc cyl = {};
  cyl.collider_kind = MESH_BUILDER_COLLIDER_CYLINDER;
  // Radii 0.5 and 1 grow by max(1, 2) = 2 to 1 and 2, and height 2 grows by 3 to 6. The 10
  // segments carry over from the mesh because collider_segments is still 0.
  PgCylinderDesc cd = {0.5f, 1, 2, 10, 0, 0, 0, 0};
  mesh_builder_cylinder(b, &cyl, m, &cd);
  MeshBuilderCollider cc = b->colliders[3];
  EXPECT_EQ(cc.kind, 4u);
  EXPECT_EQ(cc.radius_top, 1.0f);
  EXPECT_EQ(cc.radius_bottom, 2.0f);
  EXPECT_EQ(cc.height, 6.0f);
  EXPECT_EQ(cc.segments, 10u);
  // A nonzero value replaces the mesh's segment count for the collider. The cone's height comes
  // from the distance between its two points, here 4.
  cyl.collider_segments = 5;
  mesh_builder_cone_between(b, &cyl, v3{0, 0, 0}, v3{0, 0, 4}, 1, 0);
  EXPECT_EQ(b->colliders[4].radius_top, 0.0f);
  EXPECT_NEAR(b->colliders[4].height, 4.0f, 1e-6);
  EXPECT_EQ(b->colliders[4].segments, 5u);
  // Revolve records none; box_collider records as given.
  const PgV2 prof[] = {{0, 0}, {1, 0}, {0, 1}};
  // The part still asks for a cylinder collider, yet the count must stay at 5.
  mesh_builder_revolve(b, &cyl, m, prof, 3, 0);
  EXPECT_EQ(b->collider_count, 5u);
  // Twenty more colliders take indices 5 to 24, so the last one, with i at 19, must be found at
  // index 24 with its values intact.
  for (u32 i = 0; i < 20; ++i) mesh_builder_box_collider(b, v3{(f32)i, 0, 0}, quat{0, 0.6f, 0, 0.8f}, v3{1, 2, 3});
  EXPECT_EQ(b->collider_count, 25u);
  EXPECT_EQ(b->colliders[24].position.x, 19.0f);
  EXPECT_EQ(b->colliders[24].rotation.y, 0.6f);
}

namespace {
// Stands in for the renderer's upload. It copies the chunk, drops the uvs pointer and keeps the u
// of vertex 1 in bounds.min.x for the tests to read. The returned ids follow the count after the
// push: 78, then 79.
u64 count_submit(void* user, const PgUploadChunk* c) {
  std::vector<PgUploadChunk>* v = (std::vector<PgUploadChunk>*)user;
  v->push_back(*c);
  // keep the uvs of the first vertex to check the scale
  v->back().uvs = nullptr;
  v->back().bounds.min.x = c->uvs[1].x;
  return 77 + v->size();
}
}  // namespace

TEST_F(MeshBuilderTest, FinishWithoutRendererAndThroughASink) {
  MeshBuilder* b = begin(4);
  MeshBuilderPartDesc p = {};
  f32 t[16];
  identity(t);
  // Raising the box of size 2 by 1 puts its y range at 0 to 2, which the bounds below must show.
  t[13] = 1;
  mesh_builder_box(b, &p, t, v3{2, 2, 2});
  p.slot = 2;
  mesh_builder_sphere(b, &p, t, 0, 0);
  mesh_builder_slot(b, 3);  // in use, no vertices
  MeshBuilderFinishDesc fd = {};
  fd.allocator = &results;
  MeshBuilderResult r = mesh_builder_finish_on_main(b, &fd);
  ASSERT_EQ(r.slot_count, 4u);
  // The box has 24 vertices, four for each of six faces, and the default sphere has 9 * 7 = 63.
  EXPECT_EQ(r.vertex_total, 24u + 63u);
  EXPECT_EQ(r.submesh_total, 0u);
  EXPECT_EQ(r.collider_count, 0u);
  EXPECT_EQ(r.slots[0].vertex_count, 24u);
  EXPECT_EQ(r.slots[0].triangle_count, 12u);
  EXPECT_EQ(r.slots[0].bounds.min.y, 0.0f);
  EXPECT_EQ(r.slots[0].bounds.max.y, 2.0f);
  EXPECT_EQ(r.slots[0].submesh_count, 0u);
  EXPECT_EQ(r.slots[0].submeshes, nullptr);
  EXPECT_EQ(r.slots[1].vertex_count, 0u);  // never used: zero
  EXPECT_EQ(r.slots[1].bounds.max.x, 0.0f);
  // A slot in use without vertices keeps inverted bounds with the largest float as its minimum,
  // whereas an unused slot is zeroed. Check vertex_count before using the bounds.
  EXPECT_EQ(r.slots[3].bounds.min.x, 3.4028235e38f);  // in use, empty
  // Through a sink: one submesh per slot with vertices; uv_scale 0 uploads with scale 1.
  std::vector<PgUploadChunk> chunks;
  PgUploadSink sink = {&count_submit, &chunks};
  // Finishing does not use the builder up: the same one is finished three times here and gives its
  // geometry again.
  r = mesh_builder_finish_to(b, &fd, &sink);
  // Slot 1 was never used and slot 3 has no vertices, so just slots 0 and 2 reach the sink.
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(r.submesh_total, 2u);
  EXPECT_EQ(r.slots[0].submesh_count, 1u);
  EXPECT_EQ(r.slots[0].submeshes[0], 78u);
  EXPECT_EQ(r.slots[2].submeshes[0], 79u);
  EXPECT_EQ(chunks[0].bounds.min.x, mesh_builder_slot(b, 0)->uvs.data[1].x);
  fd.uv_scale = 3;
  chunks.clear();
  mesh_builder_finish_to(b, &fd, &sink);
  // The uv scale is applied to what is uploaded, not to the slot's own data, which still holds the
  // unscaled value compared here.
  EXPECT_EQ(chunks[0].bounds.min.x, 3 * mesh_builder_slot(b, 0)->uvs.data[1].x);
}

TEST_F(MeshBuilderTest, FinishAssertions) {
  MeshBuilder* b = begin(1);
  mesh_builder_box_collider(b, v3{0, 0, 0}, quat{0, 0, 0, 1}, v3{1, 1, 1});
  mesh_builder_box_collider(b, v3{0, 0, 0}, quat{0, 0, 0, 1}, v3{1, 1, 1});
  MeshBuilderFinishDesc fd = {};
  fd.allocator = &results;
  EXPECT_DEATH(mesh_builder_finish_on_main(b, &fd),
               "assert triggered: mesh_builder_finish: 2 colliders were added but the finish desc has no world");
  // This builder also has colliders without a world, yet the main-thread message is expected, so
  // the thread check has to come first. The thread is started inside the death statement and so
  // exists in the child process alone.
  EXPECT_DEATH(
      {
        std::thread other([&] { mesh_builder_finish_on_main(b, &fd); });
        other.join();
      },
      "assert triggered: is_main_thread\\(\\)");
}

TEST_F(MeshBuilderTest, CylinderCollidersShareCookedMeshes) {
  EcsWorld* w = ecs_world_create();
  MeshBuilder* b = begin(1);
  MeshBuilderPartDesc cyl = {};
  cyl.collider_kind = MESH_BUILDER_COLLIDER_CYLINDER;
  PgCylinderDesc cd = {0.5f, 0.5f, 1, 12, 1, 0, 0, 0};
  f32 t[16];
  identity(t);
  mesh_builder_cylinder(b, &cyl, t, &cd);
  // The second cylinder differs from the first in position only, and position is not part of the
  // cooked shape, so both should point at one mesh. The third asks for 16 segments and needs its
  // own.
  t[12] = 3;
  mesh_builder_cylinder(b, &cyl, t, &cd);
  cyl.collider_segments = 16;
  t[12] = 6;
  mesh_builder_cylinder(b, &cyl, t, &cd);
  mesh_builder_box_collider(b, v3{0, -1, 0}, quat{0, 0, 0.6f, 0.8f}, v3{5, 0.5f, 5});
  MeshBuilderPartDesc sph = {};
  sph.collider_kind = MESH_BUILDER_COLLIDER_SPHERE;
  f32 r[16];
  trs(r, v3{0, 5, 0}, Eigen::Quaternionf(Eigen::AngleAxisf(1.0f, Eigen::Vector3f(1, 0, 0))), v3{1, 1, 1});
  mesh_builder_sphere(b, &sph, r, 0, 0);
  MeshBuilderFinishDesc fd = {};
  fd.allocator = &results;
  fd.world = w;
  fd.filter = PhysicsFilter{0, 0, 0};
  MeshBuilderResult res = mesh_builder_finish_on_main(b, &fd);
  EXPECT_EQ(res.collider_count, 5u);
  // The colliders are found through the StaticBody tag, so a spawn without it would leave the list
  // short of five.
  EcsTerm terms[] = {EcsIn(ColliderBody), EcsWith(StaticBody)};
  EcsQuery q;
  ecs_query_init(&q, w, terms, 2);
  EcsIter it;
  ecs_query_iter(&it, &q);
  std::vector<ColliderBody> bodies;
  while (ecs_iter_next(&it)) {
    const ColliderBody* cb = (const ColliderBody*)ecs_iter_column(&it, 0);
    // The iterator yields matching entities in blocks of it.count, so each block is appended to a
    // list that outlasts the iteration.
    bodies.insert(bodies.end(), cb, cb + it.count);
  }
  ASSERT_EQ(bodies.size(), 5u);
  EXPECT_EQ(bodies[0].collider.type, ColliderType_TriMesh);
  ASSERT_NE(bodies[0].collider.trimesh, nullptr);
  EXPECT_EQ(bodies[1].collider.trimesh, bodies[0].collider.trimesh);
  EXPECT_NE(bodies[2].collider.trimesh, bodies[0].collider.trimesh);
  // The side takes two triangles per segment and each cap one: 24 + 12 + 12 = 48 for 12 segments,
  // and 64 for 16.
  EXPECT_EQ(bodies[0].collider.trimesh->triangle_count, 12u * 2 + 12 * 2);
  EXPECT_EQ(bodies[2].collider.trimesh->triangle_count, 16u * 4);
  EXPECT_EQ(bodies[1].pos.x, 3.0f);
  EXPECT_EQ(bodies[3].collider.type, ColliderType_Box);
  EXPECT_EQ(bodies[3].rot.z, 0.6f);  // a box keeps its rotation
  // The builder's scale is already in the collider's dimensions, so the body's own scale must be 1
  // or it would be applied twice.
  EXPECT_EQ(bodies[3].scale, 1.0f);
  EXPECT_EQ(bodies[4].collider.type, ColliderType_Sphere);
  EXPECT_EQ(bodies[4].rot.x, 0.0f);  // a sphere's rotation is the identity
  EXPECT_EQ(bodies[4].rot.w, 1.0f);
  EXPECT_EQ(bodies[4].pos.y, 5.0f);
  // The result names the spawned entities in collider order.
  ASSERT_NE(res.colliders, nullptr);
  u64 body_id = ecs_component_register(w, sizeof(ColliderBody), alignof(ColliderBody), "ColliderBody");
  for (u32 i = 0; i < 5; ++i) {
    const ColliderBody* cb = (const ColliderBody*)ecs_get(w, res.colliders[i], body_id);
    ASSERT_NE(cb, nullptr) << i;
    // Comparing the raw bytes covers every field, which ties each returned entity to the collider
    // at the same index.
    EXPECT_EQ(memcmp(cb, &bodies[i], sizeof(ColliderBody)), 0) << i;
  }
  ecs_world_destroy(w);
}

TEST_F(MeshBuilderTest, DeferredSpawnKeepsItsColliderValues) {
  // Inside a deferred region the spawn reads its values when the region ends, after the finish's
  // scratch memory has been reused.
  EcsTestContext lane;
  EcsWorld* w = ecs_world_create();
  MeshBuilder* b = begin(1);
  for (u32 i = 0; i < 3; ++i) mesh_builder_box_collider(b, v3{(f32)i, 1, 2}, quat{0, 0, 0, 1}, v3{0.5f, 0.25f, 1});
  MeshBuilderFinishDesc fd = {};
  fd.allocator = &results;
  fd.world = w;
  ecs_begin(w);
  MeshBuilderResult res = mesh_builder_finish_on_main(b, &fd);
  // Allocating from the temp arenas again hands out the memory the finish had released, and the
  // fill destroys what was there. A deferred spawn that had kept pointers into scratch would read
  // 0xAB bytes at ecs_end.
  for (Arena* t : lane.ctx.temp) memset(arena_alloc(t, KB(64), 16, 0), 0xAB, KB(64));
  ecs_end(w);
  // The ids returned inside the region are the entities alive after it.
  u64 body_id = ecs_component_register(w, sizeof(ColliderBody), alignof(ColliderBody), "ColliderBody");
  // The ids were handed out before the entities existed, so they must be reserved ones that
  // ecs_end fills in, not placeholders.
  for (u32 i = 0; i < 3; ++i) {
    const ColliderBody* cb = (const ColliderBody*)ecs_get(w, res.colliders[i], body_id);
    ASSERT_NE(cb, nullptr) << i;
    EXPECT_EQ(cb->pos.x, (f32)i);
  }
  EcsTerm terms[] = {EcsIn(ColliderBody), EcsWith(StaticBody)};
  EcsQuery q;
  ecs_query_init(&q, w, terms, 2);
  EcsIter it;
  ecs_query_iter(&it, &q);
  std::vector<ColliderBody> bodies;
  while (ecs_iter_next(&it)) {
    const ColliderBody* cb = (const ColliderBody*)ecs_iter_column(&it, 0);
    bodies.insert(bodies.end(), cb, cb + it.count);
  }
  ASSERT_EQ(bodies.size(), 3u);
  for (u32 i = 0; i < 3; ++i) {
    EXPECT_EQ(bodies[i].collider.type, ColliderType_Box);
    EXPECT_EQ(bodies[i].pos.x, (f32)i);
    EXPECT_EQ(bodies[i].collider.box.half_size.z, 1.0f);
    EXPECT_EQ(bodies[i].scale, 1.0f);
  }
  ecs_world_destroy(w);
}

TEST_F(MeshBuilderTest, StaticCollidersHoldADroppedBox) {
  // Built on lane 0 of the physics scene: a rotated, scaled table box and a cylinder stand;
  // a box dropped on each comes to rest on its top.
  using namespace erb_test;
  u64 on_table = 0, on_stand = 0;
  // Set by the last frame's checks, so the test fails if the callback never reaches that frame
  // instead of passing with nothing compared.
  u32 checked = 0;
  MeshBuilderResult res = {};
  run_scene(
      1, 240,
      [&](EcsWorld* w) {
        // The builder can live on the stack because finishing spawns the colliders before this
        // callback returns; its data goes in the fixture's arena.
        MeshBuilder b;
        MeshBuilderDesc d = {1, 0, 0, 0};
        mesh_builder_begin(&b, arena, &d);
        MeshBuilderPartDesc box = {};
        box.collider_kind = MESH_BUILDER_COLLIDER_BOX;
        f32 t[16];
        // The 2 x 1 x 2 box becomes 4 x 0.5 x 4, centred at y 0.25. The turn is about y, so its
        // top stays level at 0.5.
        trs(t, v3{0, 0.25f, 0}, Eigen::Quaternionf(Eigen::AngleAxisf(0.5f, Eigen::Vector3f(0, 1, 0))), v3{2, 0.5f, 2});
        mesh_builder_box(&b, &box, t, v3{2, 1, 2});  // top at y 0.5
        MeshBuilderPartDesc cyl = {};
        cyl.collider_kind = MESH_BUILDER_COLLIDER_CYLINDER;
        PgCylinderDesc cd = {1, 1, 1, 24, 1, 0, 0, 0};
        trs(t, v3{6, 0.5f, 0}, Eigen::Quaternionf::Identity(), v3{1, 1, 1});
        mesh_builder_cylinder(&b, &cyl, t, &cd);  // top at y 1
        MeshBuilderFinishDesc fd = {};
        fd.allocator = &results;
        fd.world = w;
        res = mesh_builder_finish_on_main(&b, &fd);
        Ids id(w);
        for (u32 k = 0; k < 2; ++k) {
          u64 e = ecs_entity_new(w);
          ColliderBody bc = box_collider(v3{0.2f, 0.2f, 0.2f});
          // Both boxes start at y 2.5 and well inside the edges: x 0.3 over the table's half width
          // of 2, and 0.1 off the axis of a cylinder of radius 1.
          WorldTransform wt = transform_at(v3{k ? 6.0f : 0.3f, 2.5f, 0.1f});
          ecs_set(w, e, id.cb, &bc);
          ecs_set(w, e, id.wt, &wt);
          RigidBody body = body_settings();
          ecs_rigidbody_body_add(w, e, &body);
          (k ? on_stand : on_table) = e;
        }
      },
      nothing,
      [&](EcsWorld* w, u32 f) {
        // Frames count from 0, so 239 is the last of the 240, when the boxes have had the longest
        // time to settle.
        if (f != 239) return;
        Ids id(w);
        const WorldTransform* a = (const WorldTransform*)ecs_get(w, on_table, id.wt);
        const WorldTransform* c = (const WorldTransform*)ecs_get(w, on_stand, id.wt);
        // The dropped box has half size 0.2, so at rest its centre is that far above the surface:
        // 0.7 on the table and 1.2 on the cylinder.
        EXPECT_NEAR(a->position.y, 0.5f + 0.2f, 0.02f);
        EXPECT_NEAR(c->position.y, 1.0f + 0.2f, 0.02f);
        EXPECT_NEAR(c->position.x, 6.0f, 0.05f);
        checked = 1;
      });
  EXPECT_EQ(checked, 1u);
  tctx_set_current(&ctx);  // the scene's lane context is gone
  EXPECT_EQ(res.collider_count, 2u);
}
