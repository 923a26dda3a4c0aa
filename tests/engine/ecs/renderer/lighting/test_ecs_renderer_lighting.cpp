// The binding's light, decal, reflection probe, scene-settings and post-processing systems, run
// frame by frame in a world bound to a stand-in renderer whose lighting calls are recorded
// (lighting_fake.h): clamping to the reflected ranges, light precedence and release, directional
// lights over several tables, decals waiting for their textures, probes and scenes whose
// environment becomes ready later or names the wrong type, the capture lists, and the
// post-processing block. Directions are checked against Eigen's quaternion rotation.
#include <math.h>
#include <string.h>

#include <Eigen/Geometry>
#include <random>
#include <string>
#include <vector>

#include "engine/ecs/ecs_test_util.h"
#include "engine/ecs/renderer/ecs_renderer_internal.h"
#include "lib/formats/formats_types.h"
#include "lighting_fake.h"
#include "os/core/os_log.h"

// The real lighting calls (the binary wraps them for the systems under test).
u64 real_create_local_light(RendererState*, const RendererLocalLightDesc*) __asm__(
    "__real__Z27renderer_create_local_lightP13RendererStatePK22RendererLocalLightDesc");
u32 real_decal_pending(RendererState*, const RendererDecalDesc*) __asm__(
    "__real__Z31renderer_decal_textures_pendingP13RendererStatePK17RendererDecalDesc");

namespace {

// Degrees to radians: components hold angles in degrees while local light descriptions hold
// radians, so 30 degrees is expected as about 0.5236.
constexpr f32 kDeg = 0.017453292f;
const f32 kNaN = nanf("");

// One test's world together with its recorder and log. The context is the first member, so it
// exists before the world is created and outlives the destructor's body, which destroys the world.
struct World {
  EcsTestContext context;
  FakeLighting fake;
  alignas(16) u8 renderer_bytes[64] = {};  // never read: every call it reaches is wrapped
  alignas(16) u8 assets_bytes[64] = {};
  EcsWorld* w;
  std::vector<std::string> log;
  static void sink(const LogSinkRecord* rec, void* user) {
    ((World*)user)->log.push_back(std::string(rec->message, rec->message_len));
  }
  World() {
    // Set before anything touches the world, so a wrapped call made during setup already has a
    // recorder.
    g_fake = &fake;
    w = ecs_world_create();
    ecs_renderer_register_resources(w, (RendererState*)renderer_bytes, 0);
    ecs_resource_set(w, ecs_resource_find(w, "AssetSystem"), assets_bytes);
    os_log_set_sink(sink, this);
  }
  ~World() {
    // The world goes first, while the recorder and the log sink are still in place, because
    // destroying entities releases their lights, decals, probes and textures through the wrappers.
    ecs_world_destroy(w);
    os_log_set_sink(nullptr, nullptr);
    g_fake = nullptr;
  }
  // Counts messages, not occurrences: a message that holds the text twice adds one.
  u32 logged(const char* s) const {
    u32 n = 0;
    for (const auto& l : log) n += l.find(s) != std::string::npos;
    return n;
  }
  // One frame is a registration of the systems followed by a flush. Effects of component changes
  // are checked after this call, whereas destroying an entity releases its renderer objects at
  // once.
  void frame() {
    ecs_renderer_register_systems(w);
    ecs_flush(w, 1.0f / 60.0f);
  }
  // Registers by name on every use. The helpers below rely on a repeated registration giving back
  // the id of the first, or a get would miss what a set stored.
  template <typename T>
  u64 id(const char* name) {
    return ecs_component_register(w, sizeof(T), alignof(T), name);
  }
  // Writes the same value as local and world transform, so the systems find the world placement
  // without a propagation step having run.
  u64 entity(v3 pos = {0, 0, 0}, quat rot = {0, 0, 0, 1}, v3 scale = {1, 1, 1}) {
    u64 e = ecs_entity_new(w);
    EcsTransform t = {pos, rot, scale};
    ecs_set(w, e, ecs_renderer_component(w, ERC_LOCAL_TRANSFORM), &t);
    ecs_set(w, e, ecs_renderer_component(w, ERC_WORLD_TRANSFORM), &t);
    return e;
  }
  // Writing counts as a change of the entity's table even when the value is the same; the decal
  // test uses that to force a retry.
  template <typename T>
  void set(u64 e, const char* name, const T& v) {
    ecs_set(w, e, id<T>(name), &v);
  }
  // Null when the entity lacks the component. The pointer leads into table storage, and a row
  // moves to another table when a component is added or removed, so fetch it again after a frame.
  template <typename T>
  T* get(u64 e, const char* name) {
    return (T*)ecs_get(w, e, id<T>(name));
  }
  template <typename T>
  void remove(u64 e, const char* name) {
    ecs_remove(w, e, id<T>(name));
  }
};

// The type's spelling doubles as the component's registered name, so T must be written exactly as
// the binding names it, without an alias or a qualifier.
#define SET(W, e, T, v) (W).set<T>(e, #T, v)
#define GET(W, e, T) (W).get<T>(e, #T)
#define REMOVE(W, e, T) (W).remove<T>(e, #T)

EcsColor color(f32 r, f32 g, f32 b, f32 a = 1) { return EcsColor{r, g, b, a}; }

// The independent reference for directions. Eigen's constructor takes w first, unlike the x, y, z,
// w order of quat, and its rotation assumes a unit quaternion, hence the normalization. A zero
// quaternion cannot be normalized and is expected to give a zero vector.
v3 eigen_rotate(quat q, v3 v) {
  Eigen::Quaternionf e(q.w, q.x, q.y, q.z);
  if (e.squaredNorm() == 0) return v3{0, 0, 0};
  Eigen::Vector3f r = e.normalized() * Eigen::Vector3f(v.x, v.y, v.z);
  return v3{r.x(), r.y(), r.z()};
}

void expect_near(v3 a, v3 b, f32 eps = 1e-5f) {
  EXPECT_NEAR(a.x, b.x, eps);
  EXPECT_NEAR(a.y, b.y, eps);
  EXPECT_NEAR(a.z, b.z, eps);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Lights

TEST(EcsLighting, LocalLightRangesAreAppliedToCopies) {
  World W;
  // Four inputs, then the four values expected in the renderer's description. The inner angle is
  // held to its own range and also to the outer angle: in the first row 50 is a legal angle but
  // drops to 30 because the outer is 30.
  struct Case {
    f32 radius, intensity, outer, inner;
    f32 want_radius, want_intensity, want_outer_deg, want_inner_deg;
  };
  const Case cases[] = {
      {0, -1, 30, 50, 0.001f, 0, 30, 30},            // inner above outer: both the outer
      {2, 3, 0, 0, 2, 3, 0.001f, 0},                 // outer 0: 0.001 degrees
      {kNaN, kNaN, kNaN, kNaN, 0.001f, 0, 0.001f, 0},  // NaN: the minimum
      {5, 1, 120, 100, 5, 1, 90, 90},                // above the maximum
  };
  std::vector<u64> es;
  for (const Case& c : cases) {
    u64 e = W.entity();
    EcsSpotLight s = {color(1, 0.5f, 0.25f, 0.1f), c.radius, c.intensity, c.outer, c.inner};
    SET(W, e, EcsSpotLight, s);
    es.push_back(e);
  }
  u64 point = W.entity({1, 2, 3});
  EcsPointLight p = {color(0.2f, 0.3f, 0.4f), 0, -2};
  SET(W, point, EcsPointLight, p);
  W.frame();
  for (size_t i = 0; i < es.size(); i++) {
    const EcsLocalLightInstance* inst = GET(W, es[i], EcsLocalLightInstance);
    ASSERT_TRUE(inst);
    // Looked up with at(), which throws for an unknown handle; indexing would quietly insert an
    // empty description and compare against that.
    const RendererLocalLightDesc& d = W.fake.lights.at(inst->light);
    EXPECT_FLOAT_EQ(d.radius, cases[i].want_radius) << i;
    EXPECT_FLOAT_EQ(d.intensity, cases[i].want_intensity) << i;
    EXPECT_FLOAT_EQ(d.outer_angle, cases[i].want_outer_deg * kDeg) << i;
    EXPECT_FLOAT_EQ(d.inner_angle, cases[i].want_inner_deg * kDeg) << i;
    EXPECT_EQ(d.kind, 0u);
    // The component's alpha of 0.1 must not scale the color.
    expect_near(d.color, v3{1, 0.5f, 0.25f});
  }
  // The components themselves keep their values.
  EXPECT_EQ(GET(W, es[0], EcsSpotLight)->radius, 0.0f);
  // NaN compares unequal to itself, so isnan is the way to show the field was left alone.
  EXPECT_TRUE(isnan(GET(W, es[2], EcsSpotLight)->outer_angle_deg));
  const RendererLocalLightDesc& pd = W.fake.lights.at(GET(W, point, EcsLocalLightInstance)->light);
  EXPECT_FLOAT_EQ(pd.radius, 0.001f);
  EXPECT_EQ(pd.intensity, 0.0f);
  expect_near(pd.position, v3{1, 2, 3});
  // A point light has no axis or cone, so its direction and outer angle arrive as zero.
  expect_near(pd.direction, v3{0, 0, 0});
  EXPECT_EQ(pd.outer_angle, 0.0f);
  // Four spots and one point light.
  EXPECT_EQ(W.fake.light_creates, 5u);
  // Unchanged tables are not pushed again (after the one push of the rows' move to the table
  // with their instances).
  W.frame();
  // Taken after the second frame, which may push the five moved rows once more; the two frames
  // after it must add nothing.
  const u32 sets = W.fake.light_sets;
  EXPECT_LE(sets, 5u);
  W.frame();
  W.frame();
  EXPECT_EQ(W.fake.light_sets, sets);
  EXPECT_EQ(W.fake.light_creates, 5u);
}

TEST(EcsLighting, RectOverSpotOverPointAndOrphansReleased) {
  World W;
  u64 e = W.entity();
  EcsPointLight p = {color(1, 1, 1), 1, 1};
  EcsSpotLight s = {color(1, 1, 1), 2, 1, 40, 20};
  SET(W, e, EcsPointLight, p);
  SET(W, e, EcsSpotLight, s);
  W.frame();
  const char* spot_warning = "has an EcsPointLight and an EcsSpotLight; the spot is drawn";
  EXPECT_EQ(W.logged(spot_warning), 1u);
  ASSERT_EQ(W.fake.lights.size(), 1u);
  // Kept to show that the changes of light type below reuse this light instead of making another.
  const u64 light = GET(W, e, EcsLocalLightInstance)->light;
  EXPECT_FLOAT_EQ(W.fake.lights[light].outer_angle, 40 * kDeg);
  // Radius 2 is the spot's; the point light's is 1.
  EXPECT_FLOAT_EQ(W.fake.lights[light].radius, 2);

  EcsRectLight rect = {color(1, 1, 1), 3, 1, 2, 1, 45, 0.5f};
  SET(W, e, EcsRectLight, rect);
  W.frame();
  W.frame();
  EXPECT_EQ(W.fake.light_creates, 1u);  // the same light, now a rect
  EXPECT_EQ(W.fake.lights[light].kind, 1u);
  EXPECT_FLOAT_EQ(W.fake.lights[light].width, 2);
  EXPECT_FLOAT_EQ(W.fake.lights[light].barn_door_angle, 45 * kDeg);
  EXPECT_EQ(W.logged("has an EcsRectLight"), 0u);  // the instance existed already

  REMOVE(W, e, EcsRectLight);
  W.frame();
  // With the rect gone the spot underneath takes over again on the same handle, and the count
  // below shows that it does so without a second warning.
  EXPECT_EQ(W.fake.lights[light].kind, 0u);
  EXPECT_FLOAT_EQ(W.fake.lights[light].outer_angle, 40 * kDeg);
  EXPECT_EQ(W.logged(spot_warning), 1u);

  // A fresh entity with all three: the rect, with its own warning once.
  u64 f = W.entity();
  SET(W, f, EcsPointLight, p);
  SET(W, f, EcsSpotLight, s);
  SET(W, f, EcsRectLight, rect);
  W.frame();
  W.frame();
  EXPECT_EQ(W.logged("has an EcsRectLight and a point or spot light; the rect is drawn"), 1u);
  EXPECT_EQ(W.fake.lights[GET(W, f, EcsLocalLightInstance)->light].kind, 1u);

  // Losing every light component releases the light.
  REMOVE(W, e, EcsSpotLight);
  REMOVE(W, e, EcsPointLight);
  W.frame();
  // A repeated release in this second frame would make the list below longer than one.
  W.frame();
  EXPECT_EQ(GET(W, e, EcsLocalLightInstance), nullptr);
  ASSERT_EQ(W.fake.lights_destroyed.size(), 1u);
  EXPECT_EQ(W.fake.lights_destroyed[0], light);
  // Destroying the entity releases the other.
  const u64 other = GET(W, f, EcsLocalLightInstance)->light;
  ecs_entity_destroy(W.w, f);
  // No frame runs in between: destroying the entity must release the light by itself.
  ASSERT_EQ(W.fake.lights_destroyed.size(), 2u);
  EXPECT_EQ(W.fake.lights_destroyed[1], other);
}

TEST(EcsLighting, LightWithoutTheFeatureKeepsAZeroInstance) {
  World W;
  W.fake.lights_feature = false;
  u64 e = W.entity();
  EcsPointLight p = {color(1, 1, 1), 1, 1};
  SET(W, e, EcsPointLight, p);
  W.frame();
  // The instance is added although creation answered 0; its presence marks the light as handled,
  // so creation is not tried again in later frames.
  ASSERT_TRUE(GET(W, e, EcsLocalLightInstance));
  EXPECT_EQ(GET(W, e, EcsLocalLightInstance)->light, 0u);
  p.intensity = 2;
  SET(W, e, EcsPointLight, p);
  W.frame();
  EXPECT_EQ(W.fake.light_creates, 1u);  // updates go through the zero handle
  ecs_entity_destroy(W.w, e);
  EXPECT_TRUE(W.fake.lights_destroyed.empty());  // nothing released for generation 0

  // The real calls without a lights feature: the light is reported and dropped; decals answer 2.
  RendererLocalLightDesc d = {};
  // Goes past the wrapper into the real function with a null renderer; its message still reaches
  // this world's log sink.
  EXPECT_EQ(real_create_local_light(nullptr, &d), 0u);
  EXPECT_EQ(W.logged("renderer_create_local_light: no qx_lights feature (RendererInitDesc.max_lights is 0 and "
                     "renderer_lights_add was not called); the light is dropped"),
            1u);
  RendererDecalDesc dd = {};
  EXPECT_EQ(real_decal_pending(nullptr, &dd), 2u);
}

TEST(EcsLighting, DirectionalLightsGatheredOverTablesFirstFour) {
  World W;
  W.frame();
  EXPECT_EQ(W.fake.directional_sets, 0u);  // no directional entity: nothing is called

  // Five lights in one table: the first four.
  std::vector<u64> a;
  // Intensity doubles as the light's index, so the checks can tell which four were taken; the
  // fifth, with intensity 4, is left out.
  for (u32 i = 0; i < 5; i++) {
    u64 e = W.entity();
    EcsDirectionalLight l = {color(0.1f * (f32)i, 0, 0), (f32)i, 1, 2.0f, 0.01f, 0.02f, 100.0f};
    SET(W, e, EcsDirectionalLight, l);
    a.push_back(e);
  }
  W.frame();
  EXPECT_EQ(W.fake.directional_sets, 1u);
  ASSERT_EQ(W.fake.directional.size(), 4u);
  for (u32 i = 0; i < 4; i++) {
    EXPECT_EQ(W.fake.directional[i].intensity, (f32)i);
    EXPECT_EQ(W.fake.directional[i].shadow_strength, 1.0f);    // clamped to 1
    EXPECT_EQ(W.fake.directional[i].source_angle_deg, 90.0f);  // clamped, still degrees
    EXPECT_EQ(W.fake.directional[i].cast_shadows, 1u);
    // An identity rotation points a light along +z.
    expect_near(W.fake.directional[i].direction, v3{0, 0, 1});
  }

  // Lights over two tables: one frame, one call, the first four in query order.
  World V;
  // V's constructor has made its own recorder the current one, so the counts below start from
  // zero.
  std::vector<u64> first, second;
  for (u32 i = 0; i < 3; i++) {
    u64 e = V.entity();
    EcsDirectionalLight l = {color(1, 1, 1), (f32)i, 0, 0.5f, 0, 0, 1};
    SET(V, e, EcsDirectionalLight, l);
    first.push_back(e);
  }
  for (u32 i = 0; i < 3; i++) {
    u64 e = V.entity();
    EcsDirectionalLight l = {color(1, 1, 1), 10.0f + (f32)i, 0, 0.5f, 0, 0, 1};
    SET(V, e, EcsDirectionalLight, l);
    EcsStaticShadow tag = {};
    SET(V, e, EcsStaticShadow, tag);  // a second table
    second.push_back(e);
  }
  V.frame();
  // A system that pushed once per table would show 2 here.
  EXPECT_EQ(V.fake.directional_sets, 1u);
  ASSERT_EQ(V.fake.directional.size(), 4u);
  EXPECT_EQ(V.fake.directional[0].intensity, 0.0f);
  EXPECT_EQ(V.fake.directional[2].intensity, 2.0f);
  // The first table supplies three lights, intensities 0 to 2, and the second fills the last place
  // with its first row, intensity 10.
  EXPECT_EQ(V.fake.directional[3].intensity, 10.0f);
  // An extra component on one light no longer makes the others vanish.
  EcsStaticShadow tag = {};
  // Moves one light to the tagged table, leaving two rows in the first and four in the second: six
  // lights, of which four are still sent.
  SET(V, first[0], EcsStaticShadow, tag);
  V.frame();
  EXPECT_EQ(V.fake.directional_sets, 2u);
  ASSERT_EQ(V.fake.directional.size(), 4u);
  // Every light removed: the renderer keeps the last array.
  for (u64 e : first) REMOVE(V, e, EcsDirectionalLight);
  for (u64 e : second) REMOVE(V, e, EcsDirectionalLight);
  V.frame();
  // With no directional light left the system makes no call, so the count stays where it was.
  EXPECT_EQ(V.fake.directional_sets, 2u);
}

TEST(EcsLighting, DirectionsMatchEigen) {
  World W;
  // A fixed seed, so a failing rotation comes back on the next run.
  std::mt19937 rng(7);
  std::uniform_real_distribution<f32> u(-2.0f, 2.0f);
  // The edge cases first: a zero quaternion, the identity, an identity of length 3 that has to be
  // normalized, and a quarter turn about x, which takes +z to -y. The random ones after them are
  // not of unit length either.
  std::vector<quat> qs = {{0, 0, 0, 0}, {0, 0, 0, 1}, {0, 0, 0, 3}, {0.7071068f, 0, 0, 0.7071068f}};
  for (u32 i = 0; i < 12; i++) qs.push_back(quat{u(rng), u(rng), u(rng), u(rng)});
  std::vector<u64> spots, rects, suns;
  for (const quat& q : qs) {
    u64 s = W.entity({0, 0, 0}, q);
    EcsSpotLight sl = {color(1, 1, 1), 1, 1, 30, 10};
    SET(W, s, EcsSpotLight, sl);
    spots.push_back(s);
    u64 r = W.entity({0, 0, 0}, q);
    EcsRectLight rl = {color(1, 1, 1), 1, 1, 1, 1, 0, 0};
    SET(W, r, EcsRectLight, rl);
    rects.push_back(r);
  }
  // Only four directional lights reach the renderer, so these take the last four of the 16
  // rotations, indices 12 to 15.
  for (u32 i = 0; i < 4; i++) {
    u64 d = W.entity({0, 0, 0}, qs[i + 12]);
    EcsDirectionalLight dl = {color(1, 1, 1), 1, 0, 1, 0, 0, 0};
    SET(W, d, EcsDirectionalLight, dl);
    suns.push_back(d);
  }
  W.frame();
  for (size_t i = 0; i < qs.size(); i++) {
    const RendererLocalLightDesc& s = W.fake.lights.at(GET(W, spots[i], EcsLocalLightInstance)->light);
    expect_near(s.direction, eigen_rotate(qs[i], v3{0, 0, 1}));
    const RendererLocalLightDesc& r = W.fake.lights.at(GET(W, rects[i], EcsLocalLightInstance)->light);
    expect_near(r.direction, eigen_rotate(qs[i], v3{0, 0, 1}));
    // A rect light also needs its roll about the axis, which the rotated +y carries.
    expect_near(r.up, eigen_rotate(qs[i], v3{0, 1, 0}));
  }
  ASSERT_EQ(W.fake.directional.size(), 4u);
  // Matches by index, so it relies on the lights being gathered in the order they were created.
  for (u32 i = 0; i < 4; i++) expect_near(W.fake.directional[i].direction, eigen_rotate(qs[i + 12], v3{0, 0, 1}));
}

// ---------------------------------------------------------------------------------------------
// Decals

namespace {

// A decal with most of its ranged fields out of bounds, so that clamping shows in the description:
// a fade of 9 ends at 8, a fade of -1 at 0, and a NaN strength at 0.
EcsDecal decal(u64 albedo) {
  EcsDecal d = {};
  d.albedo.handle = albedo;
  d.size[0] = 1, d.size[1] = 2, d.size[2] = 3;
  d.color = color(1, 1, 1, 0.5f);
  d.fade_upper = 9, d.fade_lower = -1, d.normal_strength = kNaN, d.emission_intensity = -3;
  d.layers = 0x100;
  d.priority = 1000;
  return d;
}

}  // namespace

TEST(EcsLighting, DecalDescriptionFromComponentAndTransform) {
  World W;
  u64 e = W.entity({1, 2, 3}, {0, 0, 0, 1}, {-2, 1, 1});
  SET(W, e, EcsDecal, decal(fake_handle(50)));
  u64 f = W.entity();
  EcsDecal layered = decal(fake_handle(50));
  layered.layers = 0x103, layered.priority = 7;
  SET(W, f, EcsDecal, layered);
  W.frame();
  const RendererDecalDesc& d = W.fake.decals.at(GET(W, e, EcsDecalInstance)->decal);
  // The size is multiplied by the scale without its sign: 1 times -2 gives 2 on x.
  expect_near(d.size, v3{2, 2, 3});
  expect_near(d.position, v3{1, 2, 3});
  // Only the low eight layer bits fit the mask. 0x100 has none of them set, which gives all
  // layers, 255; 0x103 below keeps its low bits and gives 3.
  EXPECT_EQ(d.layer_mask, 255);
  EXPECT_EQ(d.priority, 255);
  EXPECT_EQ(d.fade_upper, 8.0f);
  EXPECT_EQ(d.fade_lower, 0.0f);
  EXPECT_EQ(d.normal_strength, 0.0f);
  EXPECT_EQ(d.emission_intensity, 0.0f);
  // Unlike a light, a decal keeps the alpha of its color.
  EXPECT_EQ(d.color[3], 0.5f);
  EXPECT_EQ(d.albedo, fake_handle(50));
  const RendererDecalDesc& g = W.fake.decals.at(GET(W, f, EcsDecalInstance)->decal);
  EXPECT_EQ(g.layer_mask, 3);
  EXPECT_EQ(g.priority, 7);
}

TEST(EcsLighting, DecalsWaitForTexturesAndFollowVisibility) {
  World W;
  const u64 tex_a = fake_handle(60), tex_b = fake_handle(61), tex_c = fake_handle(62);
  // An answer of 1 means the texture is still loading, so the system should come back to the decal
  // in later frames.
  W.fake.pending[tex_a] = 1;
  u64 e = W.entity();
  SET(W, e, EcsDecal, decal(tex_a));
  EcsVisibility hidden = {};
  SET(W, e, EcsVisibility, hidden);
  W.frame();
  W.frame();
  EXPECT_EQ(GET(W, e, EcsDecalInstance), nullptr);  // waiting, no message
  EXPECT_EQ(W.fake.decal_creates, 0u);
  W.fake.pending[tex_a] = 0;
  W.frame();
  ASSERT_TRUE(GET(W, e, EcsDecalInstance));
  const u64 first = GET(W, e, EcsDecalInstance)->decal;
  // The fake starts a decal visible, so 0 proves that the system sent the visibility after
  // creating it.
  EXPECT_EQ(W.fake.decal_visible.at(first), 0u);  // a hidden entity's decal starts hidden

  // Visibility follows the entity.
  EcsVisibility shown = {1, 1, 0, 0, 1};
  SET(W, e, EcsVisibility, shown);
  W.frame();
  EXPECT_EQ(W.fake.decal_visible.at(first), 1u);

  // A texture change to one still loading: the decal goes until it is resident, then a new one.
  W.fake.pending[tex_b] = 1;
  SET(W, e, EcsDecal, decal(tex_b));
  W.frame();
  EXPECT_EQ(GET(W, e, EcsDecalInstance), nullptr);
  ASSERT_EQ(W.fake.decals_destroyed.size(), 1u);
  EXPECT_EQ(W.fake.decals_destroyed[0], first);
  W.frame();
  EXPECT_EQ(GET(W, e, EcsDecalInstance), nullptr);
  W.fake.pending[tex_b] = 0;
  W.frame();
  ASSERT_TRUE(GET(W, e, EcsDecalInstance));
  const u64 second = GET(W, e, EcsDecalInstance)->decal;
  // The fake never reuses an index, so a different handle means a newly made decal.
  EXPECT_NE(second, first);
  EXPECT_EQ(W.fake.decals.at(second).albedo, tex_b);

  // A resident texture change updates the same decal in place.
  SET(W, e, EcsDecal, decal(tex_c));
  W.frame();
  EXPECT_EQ(GET(W, e, EcsDecalInstance)->decal, second);
  EXPECT_EQ(W.fake.decals.at(second).albedo, tex_c);

  // A decal that cannot be made any more: destroyed, instance 0, not retried until its table changes.
  const u64 tex_d = fake_handle(63);
  // An answer other than 0 or 1 makes the system give up instead of waiting.
  W.fake.pending[tex_d] = 5;
  EcsDecal moved = decal(tex_d);
  SET(W, e, EcsDecal, moved);
  W.frame();
  W.frame();
  ASSERT_TRUE(GET(W, e, EcsDecalInstance));
  // The instance stays with handle 0. That separates a decal that was given up from a waiting one,
  // which has no instance at all.
  EXPECT_EQ(GET(W, e, EcsDecalInstance)->decal, 0u);
  EXPECT_EQ(W.fake.decals.count(second), 0u);
  const u32 creates = W.fake.decal_creates;
  W.fake.pending[tex_d] = 0;
  W.frame();
  // The texture is available now, but nothing wrote to the table, so no attempt is made.
  EXPECT_EQ(W.fake.decal_creates, creates);
  SET(W, e, EcsDecal, moved);  // the table changes: made again
  W.frame();
  EXPECT_EQ(W.fake.decal_creates, creates + 1);

  // Without a decal feature (2): instance 0 and no further attempt.
  u64 f = W.entity();
  W.fake.pending[fake_handle(70)] = 2;
  SET(W, f, EcsDecal, decal(fake_handle(70)));
  W.frame();
  W.frame();
  ASSERT_TRUE(GET(W, f, EcsDecalInstance));
  EXPECT_EQ(GET(W, f, EcsDecalInstance)->decal, 0u);

  // Removing EcsDecal releases the decal.
  const u64 last = GET(W, e, EcsDecalInstance)->decal;
  REMOVE(W, e, EcsDecal);
  W.frame();
  EXPECT_EQ(GET(W, e, EcsDecalInstance), nullptr);
  // Read from the end of the list, since earlier steps have already released other decals.
  EXPECT_EQ(W.fake.decals_destroyed.back(), last);
}

// ---------------------------------------------------------------------------------------------
// Reflection probes and environments

namespace {

// The leading fields of an HdrEnvironmentBlobAsset, as the binding reads them.
struct EnvBlob {
  BlobAssetHeader header;
  BlobAssetRef cubemap;
  u8 environment[16];
};

// A wrong type name changes the type hash alone; size and handle stay valid, so a rejection can
// only come from the hash.
BlobAssetRef env_ref(u64 handle, const char* type = "HdrEnvironmentBlobAsset") {
  BlobAssetRef r = {};
  r.type_size = sizeof(EnvBlob);
  r.typehash = reflect_typehash(type);
  r.handle = handle;
  return r;
}

// Makes an environment asset ready in the fake: its blob and its cube bytes.
void make_env_ready(FakeLighting& f, EnvBlob* blob, u64 handle, u64 cube_handle, const std::string& bytes) {
  // Two lookups are prepared: the environment handle leads to the blob, and the cubemap handle
  // inside it leads to the bytes. The fake copies the bytes but keeps only a pointer to the blob,
  // which must therefore outlive the frames that read it.
  memset(blob, 0, sizeof(*blob));
  blob->cubemap.handle = cube_handle;
  f.blobs[handle] = blob;
  f.raw[cube_handle] = bytes;
}

}  // namespace

TEST(EcsLighting, ProbeGetsItsCubeWhenTheEnvironmentBecomesReady) {
  World W;
  const u64 env = fake_handle(80), cube_bytes = fake_handle(81);
  u64 e = W.entity({4, 5, 6}, {0, 0.7071068f, 0, 0.7071068f});
  EcsReflectionProbe p = {};
  p.size[0] = p.size[1] = p.size[2] = 2;
  p.intensity = -1, p.blend_distance = kNaN, p.max_distance = 10;
  p.ambient_color = color(0.1f, 0.2f, 0.3f, 0.9f);
  p.cull_mask = 5;
  p.source = env_ref(env);
  p.source_intensity = 2;
  SET(W, e, EcsReflectionProbe, p);
  W.frame();
  ASSERT_TRUE(GET(W, e, EcsReflectionProbeInstance));
  const u64 probe = GET(W, e, EcsReflectionProbeInstance)->probe;
  const RendererReflectionProbeDesc& d = W.fake.probes.at(probe);
  expect_near(d.position, v3{4, 5, 6});
  EXPECT_EQ(d.intensity, 0.0f);
  EXPECT_EQ(d.blend_distance, 0.0f);
  EXPECT_EQ(d.cull_mask, 5u);
  expect_near(d.ambient_color, v3{0.1f, 0.2f, 0.3f});
  // The probe is made without waiting for its environment and has no cube until that is ready.
  EXPECT_EQ(d.background_cube, 0u);
  W.frame();
  // Read one frame late, because adding the instance moves the row and that move may cause one
  // more push.
  const u32 moved = W.fake.probe_sets;
  W.frame();
  EXPECT_EQ(W.fake.probe_sets, moved);  // nothing changed, nothing ready

  EnvBlob blob;
  const std::string ktx = "KTX cube bytes\x01\x02";
  make_env_ready(W.fake, &blob, env, cube_bytes, ktx);
  W.frame();  // no component change
  const EcsReflectionProbeInstance* inst = GET(W, e, EcsReflectionProbeInstance);
  ASSERT_TRUE(inst);
  EXPECT_EQ(inst->probe, probe);
  ASSERT_TRUE(ecs_renderer_handle_valid(inst->cube_texture));
  // Compares the whole byte string, so the cube data must reach texture creation unchanged.
  EXPECT_EQ(W.fake.cubes.at(inst->cube_texture), ktx);
  EXPECT_EQ(W.fake.probes.at(probe).background_cube, inst->cube_texture);
  EXPECT_EQ(W.fake.probe_creates, 1u);
  const u32 sets = W.fake.probe_sets;
  W.frame();
  W.frame();
  EXPECT_LE(W.fake.probe_sets, sets + 1);  // the instance's move is seen once, then quiet
  EXPECT_EQ(W.fake.cubes.size(), 1u);

  // Copied out before the entity is destroyed, since inst points into that entity's row.
  const u64 cube = inst->cube_texture;
  ecs_entity_destroy(W.w, e);
  ASSERT_EQ(W.fake.probes_destroyed.size(), 1u);
  EXPECT_EQ(W.fake.probes_destroyed[0], probe);
  ASSERT_EQ(W.fake.textures_destroyed.size(), 1u);
  EXPECT_EQ(W.fake.textures_destroyed[0], cube);
}

TEST(EcsLighting, WrongEnvironmentTypeIsReportedOnceAndIgnored) {
  World W;
  const u64 env = fake_handle(90);
  EnvBlob blob;
  // Fully ready from the start, so the type mismatch is the only thing that keeps the cube from
  // being made.
  make_env_ready(W.fake, &blob, env, fake_handle(91), "cube");
  u64 probe = W.entity();
  EcsReflectionProbe p = {};
  p.source = env_ref(env, "TextureBlobAsset");
  SET(W, probe, EcsReflectionProbe, p);
  u64 scene = W.entity();
  EcsSceneSettings s = {};
  s.env = env_ref(env, "NoSuchType");
  s.skybox = 1;
  s.ambient_intensity = 1;
  SET(W, scene, EcsSceneSettings, s);
  // Several frames, so that a warning repeated per frame would push the count below past 2.
  for (u32 i = 0; i < 4; i++) W.frame();
  EXPECT_EQ(W.logged("names an environment of type"), 2u);  // once per entity
  EXPECT_EQ(W.logged("of type 'unknown type'"), 2u);  // neither type is registered here
  EXPECT_TRUE(W.fake.cubes.empty());
  ASSERT_EQ(W.fake.probes.size(), 1u);
  EXPECT_EQ(W.fake.probes.begin()->second.background_cube, 0u);
  EXPECT_GE(W.fake.scene_sets, 1u);
  EXPECT_LE(W.fake.scene_sets, 2u);  // not pushed every frame
  EXPECT_EQ(W.fake.scene.env_cubemap, 0u);
  // The skybox flag is set, but without a usable environment there is nothing to show, so the sky
  // stays cleared.
  EXPECT_EQ(W.fake.skybox, 0u);
}

TEST(EcsLighting, CaptureListsHandedOverWhenTheirVersionsChange) {
  World W;
  EcsRenderListsResource* lists =
      (EcsRenderListsResource*)ecs_resource_get(W.w, ecs_resource_find(W.w, "EcsRenderListsResource"));
  W.frame();
  // One call for each of the 32 mask bits, in bit order.
  ASSERT_EQ(W.fake.capture_lists.size(), 32u);  // all of them the first time
  for (u32 i = 0; i < 32; i++) EXPECT_EQ(W.fake.capture_lists[i].first, i);
  W.frame();
  EXPECT_EQ(W.fake.capture_lists.size(), 32u);
  // A mask change bumps the versions of the lists an entity joins or leaves (here 3 and 7).
  static u64 handles[2] = {fake_handle(1), fake_handle(2)};
  lists->lists[3] = EcsRenderList{handles, 2, 0};
  // The versions are raised by hand, as no entity joins a list here. The version alone decides:
  // list 7 is handed over again although its content did not change.
  lists->versions[3]++;
  lists->versions[7]++;
  W.frame();
  ASSERT_EQ(W.fake.capture_lists.size(), 34u);
  EXPECT_EQ(W.fake.capture_lists[32], (std::pair<u32, u32>{3, 2}));
  EXPECT_EQ(W.fake.capture_lists[33].first, 7u);
  lists->lists[3] = EcsRenderList{};
}

// ---------------------------------------------------------------------------------------------
// Scene settings and post-processing

TEST(EcsLighting, SceneSettingsClampedFogSkyAndLastRowWins) {
  World W;
  // Two entities with settings: both rows are pushed in order, and the values of the second
  // remain.
  u64 a = W.entity(), b = W.entity();
  EcsSceneSettings s = {};
  s.ambient_color = color(0.5f, 0.4f, 0.3f, 1);
  s.ambient_intensity = 2;
  s.fog_mode = RENDERER_FOG_EXP;
  s.fog_color = color(0.2f, 0.2f, 0.2f, 1);
  s.fog_density = -1;
  s.fog_start = 3, s.fog_end = 30;
  s.fog_sky_unfogged = 1;
  s.shadow_reach_fraction = 3;
  s.shadow_fade_fraction = kNaN;
  s.skybox = 1;  // no environment: the skybox is cleared
  s.shadow_cascade_count = 3;
  s.shadow_cascade_splits[0] = 0.1f, s.shadow_cascade_splits[1] = 0.3f, s.shadow_cascade_splits[2] = 0.6f;
  SET(W, a, EcsSceneSettings, s);
  EcsSceneSettings t = s;
  t.ambient_intensity = 5;
  SET(W, b, EcsSceneSettings, t);
  // A value that is not zero, so the later check for 0 proves that the sky was really cleared; the
  // fake's default would pass by itself.
  W.fake.skybox = 123;
  W.frame();
  // One push per row, as with the skybox calls below.
  EXPECT_EQ(W.fake.scene_sets, 2u);
  EXPECT_EQ(W.fake.scene.ambient_intensity, 5.0f);  // the second row's values
  // The fraction of 3 is held to the maximum of 2; the NaN fade below falls to the minimum.
  EXPECT_EQ(W.fake.scene.shadow_reach_fraction, 2.0f);
  EXPECT_EQ(W.fake.scene.shadow_fade_fraction, 0.0f);
  EXPECT_EQ(W.fake.scene.ambient.r, 0.5f);
  EXPECT_EQ(W.fake.scene.shadow_cascade_count, 3u);
  EXPECT_EQ(W.fake.scene.shadow_cascade_splits.y, 0.3f);
  EXPECT_EQ(W.fake.scene.env_cubemap, 0u);
  EXPECT_EQ(W.fake.fog.density, 0.0f);
  EXPECT_EQ(W.fake.fog.mode, (u32)RENDERER_FOG_EXP);
  EXPECT_EQ(W.fake.fog.start, 3.0f);
  EXPECT_EQ(W.fake.fog.end, 30.0f);
  EXPECT_EQ(W.fake.fog.sky_unfogged, 1u);
  EXPECT_EQ(W.fake.skybox, 0u);
  EXPECT_EQ(W.fake.skybox_sets, 2u);
  W.frame();
  EXPECT_EQ(W.fake.scene_sets, 2u);  // unchanged: not pushed
}

TEST(EcsLighting, SceneEnvironmentReadyLaterGivesCubeAndSkybox) {
  World W;
  const u64 env = fake_handle(100);
  u64 e = W.entity();
  EcsSceneSettings s = {};
  s.env = env_ref(env);
  s.env_intensity = 1.5f;
  s.skybox = 1;
  SET(W, e, EcsSceneSettings, s);
  W.frame();
  EXPECT_EQ(W.fake.scene.env_cubemap, 0u);
  EXPECT_EQ(W.fake.skybox, 0u);
  EnvBlob blob;
  make_env_ready(W.fake, &blob, env, fake_handle(101), "ktx");
  // No component is written before this frame, so the system has to notice by itself that the
  // environment became ready.
  W.frame();
  const EcsSceneSettingsRuntime* rt = GET(W, e, EcsSceneSettingsRuntime);
  ASSERT_TRUE(rt);
  ASSERT_TRUE(ecs_renderer_handle_valid(rt->cube_texture));
  EXPECT_EQ(W.fake.scene.env_cubemap, rt->cube_texture);
  EXPECT_EQ(W.fake.scene.env_intensity, 1.5f);
  // The skybox gets the renderer's own sky material once a cube exists.
  EXPECT_EQ(W.fake.skybox, W.fake.sky_material);
  const u64 cube = rt->cube_texture;
  // A later change of env keeps the cube.
  s.env = env_ref(fake_handle(102));
  s.env_intensity = 1;
  SET(W, e, EcsSceneSettings, s);
  W.frame();
  // Still a single cube: pointing env at another handle makes no second one.
  EXPECT_EQ(W.fake.cubes.size(), 1u);
  // Removing the component's entity destroys the cube.
  ecs_entity_destroy(W.w, e);
  ASSERT_EQ(W.fake.textures_destroyed.size(), 1u);
  EXPECT_EQ(W.fake.textures_destroyed[0], cube);
}

TEST(EcsLighting, PostProcessingCopiedWithoutAlphaKeepingTheCanvas) {
  World W;
  // The canvas is set on the renderer's side and not through the component. The fake stores the
  // block it is handed whole, so the value survives only if the system starts from the current
  // parameters.
  W.fake.post.canvas_texture = fake_handle(555);
  u64 e = W.entity();
  EcsPostProcessing p = {};
  p.exposure = 1.25f;
  p.tonemap_mode = TONEMAP_AGX;
  p.vignette_color = color(0.1f, 0.2f, 0.3f, 0.5f);
  p.color_filter = color(1, 0.9f, 0.8f, 0);
  p.vignette_center[0] = 0.4f, p.vignette_center[1] = 0.6f;
  p.mixer_green[1] = 1;
  p.dof_blade_count = 6;
  p.edge_tint2_outer = 0.75f;
  p.display_midtone_tint[2] = 0.33f;
  p.grain = -1;  // no clamping here
  p.debug_nan = 1;
  SET(W, e, EcsPostProcessing, p);
  W.frame();
  EXPECT_EQ(W.fake.post_sets, 1u);
  const PostProcessingParams& q = W.fake.post;
  EXPECT_EQ(q.exposure, 1.25f);
  EXPECT_EQ(q.tonemap_mode, (u32)TONEMAP_AGX);
  // The renderer's colors have three channels; the alpha of 0.5 is dropped and does not scale
  // them.
  expect_near(q.vignette_color, v3{0.1f, 0.2f, 0.3f});
  expect_near(q.color_filter, v3{1, 0.9f, 0.8f});
  EXPECT_EQ(q.vignette_center[1], 0.6f);
  EXPECT_EQ(q.mixer_green.y, 1.0f);
  EXPECT_EQ(q.dof_blade_count, 6u);
  EXPECT_EQ(q.edge_tint2_outer, 0.75f);
  EXPECT_EQ(q.display_midtone_tint.z, 0.33f);
  EXPECT_EQ(q.grain, -1.0f);
  EXPECT_EQ(q.debug_nan, 1u);
  EXPECT_EQ(q.canvas_texture, fake_handle(555));
  p.exposure = 2;
  SET(W, e, EcsPostProcessing, p);
  W.frame();
  // A changed component is pushed again, and the canvas must survive this second round as well.
  EXPECT_EQ(W.fake.post_sets, 2u);
  EXPECT_EQ(W.fake.post.exposure, 2.0f);
  EXPECT_EQ(W.fake.post.canvas_texture, fake_handle(555));
}

TEST(EcsLighting, ReflectedRangesAreDeclaredOnTheTypes) {
  // The environment view the binding reads matches the asset's record.
  static_assert(sizeof(EnvBlob) == 96 && offsetof(EnvBlob, cubemap) == 56, "HdrEnvironmentBlobAsset layout");
  EcsSpotLight s = {color(kNaN, 0, 0), kNaN, -1, 200, kNaN};
  // The result counts the fields that were changed: radius, intensity, and the outer and inner
  // angles.
  EXPECT_EQ(reflect_clamp_struct(&type_info_ecs_spot_light, &s), 4u);
  EXPECT_TRUE(isnan(s.color.r));  // no range: left alone
  EXPECT_EQ(s.outer_angle_deg, 90.0f);
  EcsDirectionalLight d = {color(1, 1, 1), -5, 1, -1, -2, -3, kNaN};
  // Two changes, the shadow strength and the NaN source angle. The negative intensity and the -2
  // and -3 have no range and are not counted.
  EXPECT_EQ(reflect_clamp_struct(&type_info_ecs_directional_light, &d), 2u);
  EXPECT_EQ(d.intensity, -5.0f);
  EXPECT_EQ(d.shadow_strength, 0.0f);
  EXPECT_EQ(d.source_angle_deg, 0.0f);
}
