// Light components: point, spot and rect lights become one local light each in the lights feature
// (a rect light wins over a spot light, a spot light over a point light), made on first sight and
// updated when their table changes, released when the entity loses its last light component;
// directional lights of every table are gathered once a frame, the first four handed over. Also
// the destructor hooks of every lighting instance component of the binding.
#include <math.h>
#include <string.h>

#include "engine/ecs/renderer/ecs_renderer_internal.h"
#include "lib/formats/formats_types.h"
#include "os/core/os_log.h"

// Each sync system copies a light component, clamps the copy to the ranges declared here and
// builds a renderer description from it. The point, spot and rect systems hand theirs to
// create_or_update, which keeps the renderer's handle in an EcsLocalLightInstance on the entity.
// That component is the link between entity and light, so a light is released by removing it, and
// its destructor hook destroys the handle. Directional lights keep no state on their entities and
// go to the renderer as one array. The hooks act on a world once
// ecs_renderer_register_lighting_hooks has been called for it.
static_assert(sizeof(EcsColor) == sizeof(ColorF32) && alignof(EcsColor) == alignof(ColorF32), "colour layout");

// ---------------------------------------------------------------------------------------------
// Reflected types with their ranges

namespace {

// Only the minimum flag is set, so the 0 in the maximum's place is not a limit.
constexpr FieldRange range_min(f64 lo) { return FieldRange{lo, 0, 0, 0, 0, RANGE_HAS_MIN}; }
constexpr FieldRange range_between(f64 lo, f64 hi) { return FieldRange{lo, hi, 0, 0, 0, RANGE_HAS_MIN | RANGE_HAS_MAX}; }

// The field keeps a pointer to the range, not a copy, so the range must live as long as the field
// table; hence the constants at namespace scope.
constexpr FieldInfo ranged(FieldInfo f, const FieldRange* r) {
  f.range = r;
  return f;
}

constexpr FieldRange k_at_least_0 = range_min(0.0);
constexpr FieldRange k_radius = range_min(0.001);
// The outer angle has to stay above zero, while k_angle lets the inner, barn door and source
// angles be exactly 0.
constexpr FieldRange k_outer_angle = range_between(0.001, 90.0);
constexpr FieldRange k_angle = range_between(0.0, 90.0);
constexpr FieldRange k_unit = range_between(0.0, 1.0);

// The components hold an EcsColor but are described with the type info of ColorF32. This holds
// only while both have the same layout, which the static_assert at the top enforces for size and
// alignment.
#define COLOR(T, m) REFLECT_FIELD_T(T, m, FIELD_TYPE_STRUCT, &type_info_color_f32)

const FieldInfo k_point_fields[] = {
    COLOR(EcsPointLight, color),
    ranged(REFLECT_FIELD(EcsPointLight, radius, FIELD_TYPE_F32), &k_radius),
    ranged(REFLECT_FIELD(EcsPointLight, intensity, FIELD_TYPE_F32), &k_at_least_0),
};
const FieldInfo k_spot_fields[] = {
    COLOR(EcsSpotLight, color),
    ranged(REFLECT_FIELD(EcsSpotLight, radius, FIELD_TYPE_F32), &k_radius),
    ranged(REFLECT_FIELD(EcsSpotLight, intensity, FIELD_TYPE_F32), &k_at_least_0),
    ranged(REFLECT_FIELD(EcsSpotLight, outer_angle_deg, FIELD_TYPE_F32), &k_outer_angle),
    ranged(REFLECT_FIELD(EcsSpotLight, inner_angle_deg, FIELD_TYPE_F32), &k_angle),
};
const FieldInfo k_rect_fields[] = {
    COLOR(EcsRectLight, color),
    ranged(REFLECT_FIELD(EcsRectLight, radius, FIELD_TYPE_F32), &k_radius),
    ranged(REFLECT_FIELD(EcsRectLight, intensity, FIELD_TYPE_F32), &k_at_least_0),
    ranged(REFLECT_FIELD(EcsRectLight, width, FIELD_TYPE_F32), &k_at_least_0),
    ranged(REFLECT_FIELD(EcsRectLight, height, FIELD_TYPE_F32), &k_at_least_0),
    ranged(REFLECT_FIELD(EcsRectLight, barn_door_angle_deg, FIELD_TYPE_F32), &k_angle),
    ranged(REFLECT_FIELD(EcsRectLight, barn_door_length, FIELD_TYPE_F32), &k_at_least_0),
};
// Intensity and the two shadow biases carry no range, so clamping leaves them as they were set,
// negative values included.
const FieldInfo k_directional_fields[] = {
    COLOR(EcsDirectionalLight, color),
    REFLECT_FIELD(EcsDirectionalLight, intensity, FIELD_TYPE_F32),
    REFLECT_FIELD(EcsDirectionalLight, cast_shadow, FIELD_TYPE_BOOL),
    ranged(REFLECT_FIELD(EcsDirectionalLight, shadow_strength, FIELD_TYPE_F32), &k_unit),
    REFLECT_FIELD(EcsDirectionalLight, shadow_bias, FIELD_TYPE_F32),
    REFLECT_FIELD(EcsDirectionalLight, shadow_normal_bias, FIELD_TYPE_F32),
    ranged(REFLECT_FIELD(EcsDirectionalLight, source_angle_deg, FIELD_TYPE_F32), &k_angle),
};

#undef COLOR

}  // namespace

// The last argument is the length of the field table, written by hand here and in the three
// definitions below: a field added to a table needs its number raised too.
const TypeInfo type_info_ecs_point_light =
    reflect_type("EcsPointLight", sizeof(EcsPointLight), 4, k_point_fields, 3);
const TypeInfo type_info_ecs_spot_light = reflect_type("EcsSpotLight", sizeof(EcsSpotLight), 4, k_spot_fields, 5);
const TypeInfo type_info_ecs_rect_light = reflect_type("EcsRectLight", sizeof(EcsRectLight), 4, k_rect_fields, 7);
const TypeInfo type_info_ecs_directional_light =
    reflect_type("EcsDirectionalLight", sizeof(EcsDirectionalLight), 4, k_directional_fields, 7);

// ---------------------------------------------------------------------------------------------
// Helpers

v3 ecs_renderer_rotate(quat q, v3 v) {
  const f32 len2 = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
  // Written as a negated test so that a NaN length also ends here. A zero quaternion gives a zero
  // vector, and callers must expect that.
  if (!(len2 > 0.0f)) return v3{0, 0, 0};
  const f32 inv = 1.0f / sqrtf(len2);
  const f32 x = q.x * inv, y = q.y * inv, z = q.z * inv, w = q.w * inv;
  // v + 2 w (u x v) + 2 u x (u x v), u the vector part.
  const f32 tx = 2.0f * (y * v.z - z * v.y), ty = 2.0f * (z * v.x - x * v.z), tz = 2.0f * (x * v.y - y * v.x);
  // Example: q = (0, 0.7071, 0, 0.7071), a quarter turn about Y, and v = (0, 0, 1) give t =
  // (1.4142, 0, 0), so x = 0.7071 * 1.4142 = 1 and z = 1 - 0.7071 * 1.4142 = 0: the result is (1,
  // 0, 0).
  return v3{v.x + w * tx + (y * tz - z * ty), v.y + w * ty + (z * tx - x * tz), v.z + w * tz + (x * ty - y * tx)};
}

namespace {

// Declares p in the caller's scope and expands to two statements, so it cannot be the body of an
// if without braces. The terms must be a real array for sizeof to count them, and p[i] belongs to
// terms[i]: reordering a term list means changing the indexes used after the fetch.
#define FETCH(run, terms, p)                                    \
  void* p[sizeof(terms) / sizeof(terms[0])];                    \
  ecs_run_fetch(run, terms, (i32)(sizeof(terms) / sizeof(terms[0])), p)

// Pi / 180: 90 degrees become about 1.5708 radians.
constexpr f32 k_deg = 0.017453292f;

v3 rgb(const EcsColor& c) { return v3{c.r, c.g, c.b}; }

// Fills what the three local kinds share. The rest keeps the value of an empty description, so a
// point light leaves direction and angles alone, and only the rect system sets kind.
RendererLocalLightDesc base_desc(const EcsColor& color, f32 radius, f32 intensity, const WorldTransform& t) {
  RendererLocalLightDesc d = {};
  d.position = t.position;
  d.radius = radius;
  d.color = rgb(color);
  d.intensity = intensity;
  return d;
}

// An entity has at most one local light. The whole description is sent on an update, so an entity
// whose light component changes kind keeps its handle and the light behind it takes the new shape.
void create_or_update(EcsWorld* w, RendererState* r, u64 e, const RendererLocalLightDesc* d) {
  const u64 id = ECS_RENDERER_ID(w, EcsLocalLightInstance);
  const EcsLocalLightInstance* inst = (const EcsLocalLightInstance*)ecs_get(w, e, id);
  if (inst) {
    renderer_set_local_light(r, inst->light, d);
    return;
  }
  // From here on the component owns the handle, and local_light_dtor destroys the light when the
  // component goes.
  EcsLocalLightInstance made = {renderer_create_local_light(r, d)};
  ecs_set(w, e, id, &made);
}

// The spot and rect systems ask this before warning about a second light component: once the
// instance exists they stay quiet, so the warning does not come back with every edit.
bool has_instance(EcsWorld* w, u64 e) { return ecs_has(w, e, ECS_RENDERER_ID(w, EcsLocalLightInstance)) != 0; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Local lights

void sync_point_lights_system(EcsSystemRun* run) {
  // The test is per table: one changed row sends all the lights of its table again, and an
  // unchanged table costs nothing more.
  if (!ecs_run_table_changed(run)) return;
  FETCH(run, t_point_lights, p);
  const EcsPointLight* l = (const EcsPointLight*)p[0];
  const WorldTransform* t = (const WorldTransform*)p[1];
  // The renderer's slot differs between the term lists: 4 here, 3 for spot lights, 2 for rect
  // lights.
  RendererState* r = (RendererState*)p[4];
  if (!l || !t || !r) return;
  for (i32 i = 0; i < run->count; i++) {
    EcsPointLight c = l[i];
    // The clamp works on the local copy, so the component keeps the values that were set on it.
    reflect_clamp_struct(&type_info_ecs_point_light, &c);
    RendererLocalLightDesc d = base_desc(c.color, c.radius, c.intensity, t[i]);
    create_or_update(run->world, r, run->entities[i], &d);
  }
}

void sync_spot_lights_system(EcsSystemRun* run) {
  if (!ecs_run_table_changed(run)) return;
  FETCH(run, t_spot_lights, p);
  const EcsSpotLight* l = (const EcsSpotLight*)p[0];
  const WorldTransform* t = (const WorldTransform*)p[1];
  RendererState* r = (RendererState*)p[3];
  if (!l || !t || !r) return;
  EcsWorld* w = run->world;
  for (i32 i = 0; i < run->count; i++) {
    const u64 e = run->entities[i];
    EcsSpotLight c = l[i];
    reflect_clamp_struct(&type_info_ecs_spot_light, &c);
    if (!has_instance(w, e) && ecs_has(w, e, ECS_RENDERER_ID(w, EcsPointLight)))
      LOG_WARN("renderer", "ecs renderer: entity % has an EcsPointLight and an EcsSpotLight; the spot is drawn", e);
    RendererLocalLightDesc d = base_desc(c.color, c.radius, c.intensity, t[i]);
    // A light shines along its entity's +Z axis. The rotation is normalised in the helper, so its
    // length does not matter.
    d.direction = ecs_renderer_rotate(t[i].rotation, v3{0, 0, 1});
    d.outer_angle = c.outer_angle_deg * k_deg;
    // Keeps the inner cone within the outer one: inner 45 with outer 30 becomes 30 degrees, about
    // 0.5236 radians. It must follow the clamp, which may have changed either angle.
    d.inner_angle = fminf(c.inner_angle_deg, c.outer_angle_deg) * k_deg;
    create_or_update(w, r, e, &d);
  }
}

void sync_rect_lights_system(EcsSystemRun* run) {
  if (!ecs_run_table_changed(run)) return;
  FETCH(run, t_rect_lights, p);
  const EcsRectLight* l = (const EcsRectLight*)p[0];
  const WorldTransform* t = (const WorldTransform*)p[1];
  RendererState* r = (RendererState*)p[2];
  if (!l || !t || !r) return;
  EcsWorld* w = run->world;
  for (i32 i = 0; i < run->count; i++) {
    const u64 e = run->entities[i];
    EcsRectLight c = l[i];
    reflect_clamp_struct(&type_info_ecs_rect_light, &c);
    if (!has_instance(w, e) &&
        (ecs_has(w, e, ECS_RENDERER_ID(w, EcsPointLight)) || ecs_has(w, e, ECS_RENDERER_ID(w, EcsSpotLight))))
      LOG_WARN("renderer", "ecs renderer: entity % has an EcsRectLight and a point or spot light; the rect is drawn", e);
    RendererLocalLightDesc d = base_desc(c.color, c.radius, c.intensity, t[i]);
    d.direction = ecs_renderer_rotate(t[i].rotation, v3{0, 0, 1});
    d.kind = 1;
    // A direction alone leaves the roll of a rectangle open; the rotated +Y axis fixes which way
    // its height runs.
    d.up = ecs_renderer_rotate(t[i].rotation, v3{0, 1, 0});
    d.width = c.width;
    d.height = c.height;
    d.barn_door_angle = c.barn_door_angle_deg * k_deg;
    d.barn_door_length = c.barn_door_length;
    create_or_update(w, r, e, &d);
  }
}

// The loop tests nothing itself: the query of this system decides which entities are orphans. The
// renderer's light is destroyed by the hook that the removal sets off.
void release_orphan_local_lights_system(EcsSystemRun* run) {
  const u64 id = ECS_RENDERER_ID(run->world, EcsLocalLightInstance);
  for (i32 i = 0; i < run->count; i++) ecs_remove(run->world, run->entities[i], id);
}

// ---------------------------------------------------------------------------------------------
// Directional lights

void sync_directional_lights_system(EcsSystemRun* run) {
  // There is no change test here and run->count is not used, because the walk below visits the
  // tables itself.
  FETCH(run, t_directional_lights, p);
  RendererState* r = (RendererState*)p[2];
  if (!r) return;
  // The walk's cached query lives in its resource; a world without it builds one for this run.
  EcsDirectionalLightWalk* walk = (EcsDirectionalLightWalk*)p[3];
  // Initialised only when the resource has no ready query; q points at whichever of the two is in
  // use.
  EcsQuery local;
  EcsQuery* q = &local;
  if (walk && walk->ready) {
    q = &walk->query;
  } else {
    ecs_query_init(&local, run->world, k_directional_light_walk_terms, 2);
  }
  RendererDirectionalLight lights[4];
  u32 n = 0;
  EcsIter it;
  ecs_query_iter(&it, q);
  // Both loops stop at four, so which lights are kept depends on the order of the walk and not on
  // brightness: tables of 3 and 5 lights give the first 3 and then 1.
  while (n < 4 && ecs_iter_next(&it)) {
    const EcsDirectionalLight* l = (const EcsDirectionalLight*)ecs_iter_column(&it, 0);
    const WorldTransform* t = (const WorldTransform*)ecs_iter_column(&it, 1);
    if (!l || !t) continue;
    for (i32 i = 0; i < it.count && n < 4; i++) {
      EcsDirectionalLight c = l[i];
      reflect_clamp_struct(&type_info_ecs_directional_light, &c);
      RendererDirectionalLight& d = lights[n++];
      d = RendererDirectionalLight{};
      v3 dir = ecs_renderer_rotate(t[i].rotation, v3{0, 0, 1});
      const f32 len = sqrtf(dir.x * dir.x + dir.y * dir.y + dir.z * dir.z);
      // The length is 0 when the entity's rotation is a zero quaternion; the test avoids dividing
      // by it and passes a zero direction on.
      d.direction = len > 0.0f ? v3{dir.x / len, dir.y / len, dir.z / len} : v3{0, 0, 0};
      d.color = rgb(c.color);
      d.intensity = c.intensity;
      d.cast_shadows = c.cast_shadow;
      d.shadow_strength = c.shadow_strength;
      d.shadow_bias = c.shadow_bias;
      d.shadow_normal_bias = c.shadow_normal_bias;
      d.source_angle_deg = c.source_angle_deg;
    }
  }
  // No directional-light entity: the renderer keeps the lights it was given elsewhere.
  if (n) renderer_set_directional_lights(r, lights, n);
}

// ---------------------------------------------------------------------------------------------
// Destructor hooks

namespace {

// Receives count components lying side by side. Without a renderer there is nothing to destroy the
// handles with, so the hook returns; rows without a valid handle are passed over.
void local_light_dtor(void* values, i32 count, const EcsComponentInfo*, EcsWorld* w) {
  RendererState* r = ecs_renderer_get(w);
  if (!r) return;
  const EcsLocalLightInstance* v = (const EcsLocalLightInstance*)values;
  for (i32 i = 0; i < count; i++)
    if (ecs_renderer_handle_valid(v[i].light)) renderer_destroy_local_light(r, v[i].light);
}

void decal_dtor(void* values, i32 count, const EcsComponentInfo*, EcsWorld* w) {
  RendererState* r = ecs_renderer_get(w);
  if (!r) return;
  const EcsDecalInstance* v = (const EcsDecalInstance*)values;
  for (i32 i = 0; i < count; i++)
    if (ecs_renderer_handle_valid(v[i].decal)) renderer_destroy_decal(r, v[i].decal);
}

// The component owns two things, tested one by one, so a row that has only its cube texture still
// frees it.
void probe_dtor(void* values, i32 count, const EcsComponentInfo*, EcsWorld* w) {
  RendererState* r = ecs_renderer_get(w);
  if (!r) return;
  const EcsReflectionProbeInstance* v = (const EcsReflectionProbeInstance*)values;
  for (i32 i = 0; i < count; i++) {
    if (ecs_renderer_handle_valid(v[i].probe)) renderer_destroy_reflection_probe(r, v[i].probe);
    if (ecs_renderer_handle_valid(v[i].cube_texture)) gpu_destroy_texture(v[i].cube_texture);
  }
}

// The renderer is fetched only to see that there is one: the texture is destroyed through the gpu
// call, which does not take it.
void scene_runtime_dtor(void* values, i32 count, const EcsComponentInfo*, EcsWorld* w) {
  if (!ecs_renderer_get(w)) return;
  const EcsSceneSettingsRuntime* v = (const EcsSceneSettingsRuntime*)values;
  for (i32 i = 0; i < count; i++)
    if (ecs_renderer_handle_valid(v[i].cube_texture)) gpu_destroy_texture(v[i].cube_texture);
}

}  // namespace

// Hooks are set per world. A component removed before this call would not reach the functions
// above, and its handle would be left undestroyed.
void ecs_renderer_register_lighting_hooks(EcsWorld* w) {
  ecs_component_set_dtor(w, ECS_RENDERER_ID(w, EcsLocalLightInstance), local_light_dtor);
  ecs_component_set_dtor(w, ECS_RENDERER_ID(w, EcsReflectionProbeInstance), probe_dtor);
  ecs_component_set_dtor(w, ECS_RENDERER_ID(w, EcsDecalInstance), decal_dtor);
  ecs_component_set_dtor(w, ECS_RENDERER_ID(w, EcsSceneSettingsRuntime), scene_runtime_dtor);
}
