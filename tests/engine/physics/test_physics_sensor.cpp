// Sensors: overlap lists refreshed by the step's last stage, begin and end events, sensor rows
// removed by swapping, and the overlap query.
#include "engine/physics/physics_sensor.h"
#include "physics_test_util.h"

#include <gtest/gtest.h>

using namespace phys_test;
namespace P = phys_sse42;

namespace {

constexpr f32 kDt = 1.0f / 60.0f;

// A world with 8 thread slots, no gravity and no solver.
struct SensorWorld {
  PhysicsWorld* w = nullptr;
  SensorWorld() {
    CpuLevelScope level("sse42");
    PhysicsWorldDesc d = {};
    d.sleep_disabled = 1;
    run_lanes(8, [&](u32 lane) {
      if (lane == 0) w = physics_world_create(&d);
    });
    P::phys_sim(w)->solver = nullptr;
  }
  ~SensorWorld() { physics_world_destroy(w); }
  // n steps on `lanes` lanes; lane 0 calls after() after each.
  template <typename F>
  void steps(u32 lanes, u32 n, F after) {
    PhysicsStepDesc d = {};
    d.dt = kDt;
    run_lanes(lanes, [&](u32 lane) {
      for (u32 i = 0; i < n; ++i) {
        physics_step(w, &d);
        lane_barrier_sync();
        if (lane == 0) after();
        lane_barrier_sync();
      }
    });
  }
  void steps(u32 lanes, u32 n) {
    steps(lanes, n, [] {});
  }
};

PhysicsBodyShapeDesc sensor_sphere(f32 radius) {
  PhysicsBodyShapeDesc s = sphere_shape(radius);
  s.sensor = 1;
  s.sensor_events = 1;
  return s;
}

PhysicsBodyShapeDesc visitor_sphere(f32 radius, u32 events = 1) {
  PhysicsBodyShapeDesc s = sphere_shape(radius);
  s.sensor_events = events;
  return s;
}

PhysicsShapeRef shape_ref(PhysicsHandle h, i32 key = 0) {
  return PhysicsShapeRef{physics_handle_index(h), (i32)physics_handle_generation(h), key};
}

// One event as text: "+" begin or "-" end, the sensor's body and the visitor's body.
std::string event_text(char sign, const PhysicsSensorEvent& e) {
  return std::string(1, sign) + std::to_string(e.sensor.body_index) + ":" + std::to_string(e.visitor.body_index);
}

std::vector<std::string> take_events(PhysicsWorld* w, u32 step) {
  std::vector<std::string> out;
  PhysicsSensorEvents ev;
  physics_world_get_sensor_events(w, &ev);
  for (u32 i = 0; i < ev.begin_count; ++i) out.push_back(std::to_string(step) + event_text('+', ev.begin[i]));
  for (u32 i = 0; i < ev.end_count; ++i) out.push_back(std::to_string(step) + event_text('-', ev.end[i]));
  return out;
}

}  // namespace

// Two visitors fly through a sensor: the one that opted into sensor events begins once and ends
// once, the other and the sensor's own second shape are never reported; the same events come on
// 1 and 8 lanes, and a resting pair keeps its overlap without events.
TEST(PhysicsSensor, VisitorEntersAndLeavesOnceOnAnyLaneCount) {
  std::vector<std::string> runs[2];
  u32 lane_counts[2] = {1, 8};
  for (u32 run = 0; run < 2; ++run) {
    SensorWorld sw;
    PhysicsWorld* w = sw.w;
    PhysicsBodyShapeDesc sensor_shapes[2] = {sensor_sphere(1.0f), visitor_sphere(0.2f)};
    PhysicsBodyDesc sd = body_desc(PHYSICS_BODY_STATIC, {0, 0, 0}, sensor_shapes, 2);
    PhysicsHandle sensor = physics_body_create(w, &sd);
    PhysicsBodyShapeDesc in = visitor_sphere(0.25f), off = visitor_sphere(0.25f, 0);
    // It passes the sensor's solid second shape at 0.5 (more than 0.2 + 0.25), which would stop it.
    PhysicsBodyDesc a = body_desc(PHYSICS_BODY_DYNAMIC, {3, 0.5f, 0}, &in, 1);
    a.linear_velocity = {-10, 0, 0};
    PhysicsBodyDesc b = body_desc(PHYSICS_BODY_DYNAMIC, {3, 0, 0.6f}, &off, 1);
    b.linear_velocity = {-10, 0, 0};
    PhysicsHandle ha = physics_body_create(w, &a);
    physics_body_create(w, &b);
    // A second sensor with a visitor resting inside it, far from the others.
    PhysicsBodyShapeDesc rest_sensor = sensor_sphere(1.0f), rest_in = visitor_sphere(0.5f);
    PhysicsBodyDesc rs = body_desc(PHYSICS_BODY_STATIC, {50, 0, 0}, &rest_sensor, 1);
    PhysicsBodyDesc rv = body_desc(PHYSICS_BODY_DYNAMIC, {50, 0, 0}, &rest_in, 1);
    PhysicsHandle hrs = physics_body_create(w, &rs);
    PhysicsHandle hrv = physics_body_create(w, &rv);
    u32 step = 0;
    u32 max_inside = 0;
    sw.steps(lane_counts[run], 45, [&] {
      for (auto& e : take_events(w, step)) runs[run].push_back(e);
      PhysicsShapeRef out[4];
      u32 n = physics_sensor_get_overlaps(w, shape_ref(sensor), out, 4);
      max_inside = n > max_inside ? n : max_inside;
      if (n == 1) {
        EXPECT_EQ(out[0].body_index, physics_handle_index(ha));
      }
      ++step;
    });
    EXPECT_EQ(max_inside, 1u);
    const PhysShape* visitor = &w->shapes[w->bodies[physics_handle_index(ha)].first_shape];
    EXPECT_EQ(visitor->flags & (PHYS_SHAPE_SENSOR | PHYS_SHAPE_SENSOR_ROW), (u32)PHYS_SHAPE_SENSOR_ROW);
    EXPECT_EQ(visitor->sensor_row, PHYS_NONE);  // visitors get no sensor row
    // The resting pair: still inside, both as the query and without further events.
    PhysicsShapeRef out[2];
    ASSERT_EQ(physics_sensor_get_overlaps(w, shape_ref(hrs), out, 2), 1u);
    EXPECT_EQ(out[0].body_index, physics_handle_index(hrv));
    EXPECT_EQ(physics_sensor_get_overlaps(w, shape_ref(hrs), nullptr, 0), 1u);  // count with no room
    EXPECT_EQ(physics_sensor_get_overlaps(w, shape_ref(hrv), out, 2), 0u);       // not a sensor
    EXPECT_EQ(physics_sensor_get_overlaps(w, shape_ref(sensor, 1), out, 2), 0u); // the sensor body's visitor shape
    EXPECT_TRUE(physics_world_validate(w));
    u32 begins = 0, ends = 0;
    std::string fly = std::to_string(physics_handle_index(sensor)) + ":" + std::to_string(physics_handle_index(ha));
    std::string rest = std::to_string(physics_handle_index(hrs)) + ":" + std::to_string(physics_handle_index(hrv));
    for (const auto& e : runs[run]) {
      bool is_fly = e.size() > fly.size() && e.compare(e.size() - fly.size(), fly.size(), fly) == 0;
      bool is_rest = e.size() > rest.size() && e.compare(e.size() - rest.size(), rest.size(), rest) == 0;
      EXPECT_TRUE(is_fly || is_rest) << e;
      if (is_rest) {
        EXPECT_EQ(e, "0+" + rest);  // begins in the creating step, then nothing
      }
      if (is_fly) (e.find('+') != std::string::npos ? begins : ends)++;
    }
    EXPECT_EQ(begins, 1u);
    EXPECT_EQ(ends, 1u);
  }
  EXPECT_EQ(runs[0], runs[1]);
}

// Destroying a sensor with three visitors ends all three and moves the last sensor row into its
// place; destroying a visitor ends its overlap in the next step.
TEST(PhysicsSensor, RemovalSwapsRowsAndDestroyedBodiesEndTheirOverlaps) {
  SensorWorld sw;
  PhysicsWorld* w = sw.w;
  PhysicsHandle sensors[3], visitors[3];
  PhysicsBodyShapeDesc ss = sensor_sphere(1.0f), vs = visitor_sphere(0.2f);
  for (u32 i = 0; i < 3; ++i) {
    PhysicsBodyDesc d = body_desc(PHYSICS_BODY_STATIC, {20.0f * (f32)i, 0, 0}, &ss, 1);
    sensors[i] = physics_body_create(w, &d);
  }
  for (u32 i = 0; i < 3; ++i) {
    PhysicsBodyDesc d = body_desc(PHYSICS_BODY_DYNAMIC, {0.3f * (f32)i, 0.3f, 0}, &vs, 1);
    visitors[i] = physics_body_create(w, &d);  // all three inside sensor 0
  }
  PhysicsBodyDesc d2 = body_desc(PHYSICS_BODY_DYNAMIC, {40, 0, 0}, &vs, 1);
  PhysicsHandle in_last = physics_body_create(w, &d2);  // inside sensor 2
  sw.steps(2, 1);
  PhysicsSensorEvents ev;
  physics_world_get_sensor_events(w, &ev);
  EXPECT_EQ(ev.begin_count, 4u);
  EXPECT_EQ(ev.end_count, 0u);
  u32 last_shape = (u32)w->bodies[physics_handle_index(sensors[2])].first_shape;
  EXPECT_EQ(w->shapes[last_shape].sensor_row, 2u);

  physics_body_destroy(w, sensors[0]);
  sw.steps(2, 1);
  physics_world_get_sensor_events(w, &ev);
  EXPECT_EQ(ev.begin_count, 0u);
  ASSERT_EQ(ev.end_count, 3u);
  for (u32 i = 0; i < 3; ++i) {
    EXPECT_EQ(ev.end[i].sensor.body_index, physics_handle_index(sensors[0]));
    EXPECT_EQ(ev.end[i].visitor.body_index, physics_handle_index(visitors[i]));
  }
  EXPECT_EQ(w->sensor_row_count, 2u);
  EXPECT_EQ(w->shapes[last_shape].sensor_row, 0u);
  EXPECT_EQ(w->sensors[0].shape, last_shape);
  PhysSensor zero = {};
  EXPECT_EQ(memcmp(&w->sensors[2], &zero, sizeof(PhysSensor)), 0);
  PhysicsShapeRef out[2];
  ASSERT_EQ(physics_sensor_get_overlaps(w, shape_ref(sensors[2]), out, 2), 1u);
  EXPECT_EQ(out[0].body_index, physics_handle_index(in_last));
  EXPECT_TRUE(physics_world_validate(w));

  physics_body_destroy(w, in_last);
  sw.steps(2, 1);
  physics_world_get_sensor_events(w, &ev);
  ASSERT_EQ(ev.end_count, 1u);
  EXPECT_EQ(ev.end[0].sensor.body_index, physics_handle_index(sensors[2]));
  EXPECT_EQ(ev.end[0].visitor.body_index, physics_handle_index(in_last));
  EXPECT_EQ(ev.end[0].visitor.body_generation, (i32)physics_handle_generation(in_last));
  EXPECT_EQ(physics_sensor_get_overlaps(w, shape_ref(sensors[2]), out, 2), 0u);
  EXPECT_EQ(w->stats.words[PHYS_STAT_SENSOR_END_EVENTS], 1u);
}

// The exact test separates shapes whose boxes overlap: a box corner near a sphere.
TEST(PhysicsSensor, OverlapTestIsExactForConvexPairs) {
  SensorWorld sw;
  PhysicsWorld* w = sw.w;
  PhysicsBodyShapeDesc ss = sensor_sphere(1.0f), box = box_shape({0.5f, 0.5f, 0.5f});
  box.sensor_events = 1;
  PhysicsBodyDesc sd = body_desc(PHYSICS_BODY_STATIC, {0, 0, 0}, &ss, 1);
  PhysicsHandle s = physics_body_create(w, &sd);
  // Boxes overlap (corner region) but the shapes are apart: centre at (1.3, 1.3, 0).
  PhysicsBodyDesc far = body_desc(PHYSICS_BODY_DYNAMIC, {1.3f, 1.3f, 0}, &box, 1);
  PhysicsBodyDesc near = body_desc(PHYSICS_BODY_DYNAMIC, {0, 1.4f, 0}, &box, 1);
  physics_body_create(w, &far);
  PhysicsHandle hn = physics_body_create(w, &near);
  sw.steps(1, 1);
  PhysicsShapeRef out[2];
  ASSERT_EQ(physics_sensor_get_overlaps(w, shape_ref(s), out, 2), 1u);
  EXPECT_EQ(out[0].body_index, physics_handle_index(hn));
}
