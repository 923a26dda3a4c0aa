// The ECS binding of the audio system.
#include "engine/audio/audio_ecs.h"

#include "engine/assets/asset_system.h"
#include "engine/ecs/ecs.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "os/core/os_thread_context.h"

#include <math.h>
#include <stddef.h>
#include <string.h>

namespace {

// Only the minimum is flagged as present, so the zero in the maximum's place is not a limit.
constexpr FieldRange kAtLeastZero = {0.0, 0.0, 0.0, 0.0, 0, RANGE_HAS_MIN};
// Covers the six values of kBusEntries; a new bus needs this range, that table and the count in
// kBusEnum changed together.
constexpr FieldRange kBusRange = {0.0, 5.0, 0.0, 0.0, 0, RANGE_HAS_MIN | RANGE_HAS_MAX};

const EnumEntry kBusEntries[] = {{"AUDIO_BUS_MASTER", 0}, {"AUDIO_BUS_SFX", 1},   {"AUDIO_BUS_MUSIC", 2},
                                 {"AUDIO_BUS_UI", 3},     {"AUDIO_BUS_VOICE", 4}, {"AUDIO_BUS_REPLAY", 5}};
const EnumInfo kBusEnum = {"AudioBus", 6, kBusEntries};
const EnumEntry kAttenEntries[] = {{"AUDIO_ATTEN_INVERSE", 0}, {"AUDIO_ATTEN_LINEAR", 1}, {"AUDIO_ATTEN_EXP", 2},
                                   {"AUDIO_ATTEN_NONE", 3}};
const EnumInfo kAttenEnum = {"AudioAttenModel", 4, kAttenEntries};

// These helpers change a copy and return it, so they can wrap REFLECT_FIELD directly inside the
// constant table below.
constexpr FieldInfo ranged(FieldInfo f, const FieldRange* r) {
  f.range = r;
  return f;
}
constexpr FieldInfo enumerated(FieldInfo f, const EnumInfo* e, const FieldRange* r) {
  f.enum_info = e;
  f.range = r;
  return f;
}
constexpr FieldInfo runtime(FieldInfo f) {
  f.runtime_only = 1;
  return f;
}

// More than a description for tools: the sources system clamps by this table before it hands
// values to the audio system, so a range changed here changes what is heard.
const FieldInfo kSourceFields[] = {
    REFLECT_FIELD_T(AudioSourceComp, clip, FIELD_TYPE_ASSET_REF, &type_info_blob_asset_ref),
    ranged(REFLECT_FIELD(AudioSourceComp, volume, FIELD_TYPE_F32), &kAtLeastZero),
    ranged(REFLECT_FIELD(AudioSourceComp, pitch, FIELD_TYPE_F32), &kAtLeastZero),
    ranged(REFLECT_FIELD(AudioSourceComp, min_distance, FIELD_TYPE_F32), &kAtLeastZero),
    ranged(REFLECT_FIELD(AudioSourceComp, max_distance, FIELD_TYPE_F32), &kAtLeastZero),
    REFLECT_FIELD(AudioSourceComp, loop, FIELD_TYPE_BOOL),
    REFLECT_FIELD(AudioSourceComp, playing, FIELD_TYPE_BOOL),
    REFLECT_FIELD(AudioSourceComp, play_on_spawn, FIELD_TYPE_BOOL),
    REFLECT_FIELD(AudioSourceComp, spatial, FIELD_TYPE_BOOL),
    enumerated(REFLECT_FIELD(AudioSourceComp, bus, FIELD_TYPE_ENUM), &kBusEnum, &kBusRange),
    enumerated(REFLECT_FIELD(AudioSourceComp, atten, FIELD_TYPE_ENUM), &kAttenEnum, nullptr),
    runtime(REFLECT_FIELD(AudioSourceComp, _source, FIELD_TYPE_HANDLE)),
    runtime(REFLECT_FIELD(AudioSourceComp, _voice, FIELD_TYPE_HANDLE)),
};
const FieldInfo kListenerFields[] = {REFLECT_FIELD(AudioListenerComp, _pad, FIELD_TYPE_U8)};

// The order is a contract: ecs_run_fetch fills its pointer array in term order, and the system
// reads p[1] as the transform and p[2] as the audio system. The term count is repeated by hand at
// the define, fetch and release calls.
const EcsTerm kListenerTerms[] = {
    EcsTerm{(i32)sizeof(AudioListenerComp), (u32)alignof(AudioListenerComp), "AudioListenerComp", (u16)ECS_ACCESS_IN,
            (i16)ECS_OPER_AND, ECS_TERM_COMPONENT},
    EcsTerm{(i32)sizeof(WorldTransform), (u32)alignof(WorldTransform), "WorldTransform", (u16)ECS_ACCESS_IN,
            (i16)ECS_OPER_AND, ECS_TERM_COMPONENT},
    EcsTerm{0, 0, "AudioSystem", (u16)ECS_ACCESS_INOUT, (i16)ECS_OPER_AND, ECS_TERM_RESOURCE},
};
// WorldTransform is optional so that entities without one can still play; the system then gets a
// null transform array and must test it.
const EcsTerm kSourceTerms[] = {
    EcsTerm{(i32)sizeof(AudioSourceComp), (u32)alignof(AudioSourceComp), "AudioSourceComp", (u16)ECS_ACCESS_INOUT,
            (i16)ECS_OPER_AND, ECS_TERM_COMPONENT},
    EcsTerm{(i32)sizeof(WorldTransform), (u32)alignof(WorldTransform), "WorldTransform", (u16)ECS_ACCESS_IN,
            (i16)ECS_OPER_OPTIONAL, ECS_TERM_COMPONENT},
    EcsTerm{0, 0, "AudioSystem", (u16)ECS_ACCESS_INOUT, (i16)ECS_OPER_AND, ECS_TERM_RESOURCE},
    EcsTerm{0, 0, "AssetSystem", (u16)ECS_ACCESS_INOUT, (i16)ECS_OPER_AND, ECS_TERM_RESOURCE},
};
// Resources only, with no component term, so the mixer's work does not depend on rows of entities.
const EcsTerm kMixerTerms[] = {
    EcsTerm{0, 0, "AudioSystem", (u16)ECS_ACCESS_INOUT, (i16)ECS_OPER_AND, ECS_TERM_RESOURCE},
    EcsTerm{0, 0, "AssetSystem", (u16)ECS_ACCESS_INOUT, (i16)ECS_OPER_AND, ECS_TERM_RESOURCE},
};

// Indices cached with the id of the world they belong to.
struct WorldIndex {
  u32 world_id;
  // For resources 0 means not found; for systems -1 means that the definition failed.
  i32 index;
};
WorldIndex g_listener_system = {0, -1}, g_sources_system = {0, -1}, g_mixer_system = {0, -1};
WorldIndex g_audio_resource = {0, 0}, g_asset_resource = {0, 0};

// A failed lookup is not cached, so a resource declared later is still found. The cache holds one
// world, and a call with another world looks the name up again.
u32 resource_index(EcsWorld* world, WorldIndex* cache, const char* name) {
  if (cache->world_id != world->world_id || cache->index == 0) {
    u32 index = ecs_resource_find(world, name);
    if (!index) return 0;
    *cache = WorldIndex{world->world_id, (i32)index};
  }
  return (u32)cache->index;
}

void* resource(EcsWorld* world, WorldIndex* cache, const char* name) {
  u32 index = resource_index(world, cache, name);
  return index ? ecs_resource_get(world, index) : nullptr;
}

// A failed definition is remembered as -1 for the world, so later frames neither retry it nor
// enqueue it.
i32 define_once(EcsWorld* world, WorldIndex* cache, EcsSystemFn body, const EcsTerm* terms, i32 count, const char* name) {
  if (cache->world_id != world->world_id) {
    EcsSystem* s = ecs_system_define(world, body, terms, count, ECS_RUN_SINGLE, 0, name);
    *cache = WorldIndex{world->world_id, s ? s->index : -1};
  }
  return cache->index;
}

// Expects a unit quaternion. An all-zero one returns v unchanged, which the listener system uses
// as its fallback. A quarter turn about y (y = w = 0.7071) takes (0, 0, -1) to (-1, 0, 0).
void rotate(const quat& q, const f32 v[3], f32 out[3]) {
  // v + 2w (u x v) + 2 u x (u x v), u = (x, y, z)
  f32 ux = q.x, uy = q.y, uz = q.z, w = q.w;
  // t = 2 (u x v) is computed once, which reduces the formula to v + w t + u x t.
  f32 tx = 2 * (uy * v[2] - uz * v[1]), ty = 2 * (uz * v[0] - ux * v[2]), tz = 2 * (ux * v[1] - uy * v[0]);
  out[0] = v[0] + w * tx + (uy * tz - uz * ty);
  out[1] = v[1] + w * ty + (uz * tx - ux * tz);
  out[2] = v[2] + w * tz + (ux * ty - uy * tx);
}

// Gives back what the sources system stored in each component. Without an audio system there is
// nothing to return the handles to, so they are left alone.
void source_comp_dtor(void* values, i32 count, const EcsComponentInfo* info, EcsWorld* world) {
  (void)info;
  AudioSystem* sys = (AudioSystem*)resource(world, &g_audio_resource, "AudioSystem");
  if (!sys) return;
  AudioSourceComp* c = (AudioSourceComp*)values;
  for (i32 i = 0; i < count; ++i) {
    // The voice is stopped before the source it plays is released.
    if (c[i]._voice) audio_voice_stop(sys, c[i]._voice, 0);
    if (c[i]._source) audio_source_release(sys, c[i]._source);
  }
}

// Shared by both public play calls: a null position means a plain voice, any other a spatial one.
// Returns the voice, or 0 when a resource is missing or the source or voice cannot be made.
u64 play_clip(EcsWorld* world, const char* path, const f32* position, const AudioPlayBrief* brief) {
  AudioSystem* sys = (AudioSystem*)resource(world, &g_audio_resource, "AudioSystem");
  AssetSystem* assets = (AssetSystem*)resource(world, &g_asset_resource, "AssetSystem");
  if (!sys || !assets) return 0;
  u64 source = audio_source_create_from_asset(sys, assets, path);
  if (!source) return 0;
  // A null brief becomes all zeros, volume and pitch included, and is passed on in that form.
  AudioPlayBrief b = brief ? *brief : AudioPlayBrief{};
  AudioPlayParams p = {};
  p.volume = b.volume;
  p.pitch = b.pitch;
  p.loop = b.loop;
  p.bus = b.bus;
  if (position) {
    p.spatial = 1;
    // Twelve bytes are the three f32 coordinates. The minimum and maximum distance stay zero from
    // the initialiser.
    memcpy(p.position, position, 12);
    p.atten = AUDIO_ATTEN_INVERSE;
  }
  u64 voice = audio_play(sys, source, &p);
  // Released whether or not the voice started, because no one keeps the source handle after this
  // call; only the voice goes back to the caller.
  audio_source_release(sys, source);
  return voice;
}

}  // namespace

const TypeInfo type_info_AudioSourceComp =
    reflect_type("AudioSourceComp", sizeof(AudioSourceComp), alignof(AudioSourceComp), kSourceFields,
                 sizeof(kSourceFields) / sizeof(kSourceFields[0]), 0, "runtime handles");
const TypeInfo type_info_AudioListenerComp =
    reflect_type("AudioListenerComp", sizeof(AudioListenerComp), alignof(AudioListenerComp), kListenerFields, 1);

// The array is static, so the returned pointer stays valid; the count is written by hand and must
// follow the array.
const TypeInfo* const* audio_ecs_reflected_types(u32* out_count) {
  static const TypeInfo* const kTypes[] = {&type_info_AudioSourceComp, &type_info_AudioListenerComp};
  *out_count = 2;
  return kTypes;
}

// Looks the resource up before declaring it, so registering again for the same world rebinds the
// existing slot to the new system.
void audio_ecs_register(AudioSystem* sys, EcsWorld* world) {
  u32 index = ecs_resource_find(world, "AudioSystem");
  if (!index) index = ecs_resource_declare(world, "AudioSystem");
  ecs_resource_set(world, index, sys);
  // Fills the cache at once, replacing whatever world it held, so the destructor and play calls
  // for this world need no lookup by name.
  g_audio_resource = WorldIndex{world->world_id, (i32)index};
  u64 id = ecs_component_register(world, sizeof(AudioSourceComp), alignof(AudioSourceComp), "AudioSourceComp");
  ecs_component_set_dtor(world, id, source_comp_dtor);
  ecs_component_register(world, sizeof(AudioListenerComp), alignof(AudioListenerComp), "AudioListenerComp");
  // The sources and mixer systems name the asset system: declared (unbound) when the world has none.
  if (!ecs_resource_find(world, "AssetSystem")) ecs_resource_declare(world, "AssetSystem");
}

// May be called from every lane: all but the first return at once, so each system is enqueued once
// per call. Definitions are made on the first call for a world and reused after that.
void audio_ecs_enqueue_systems(EcsWorld* world) {
  if (!world || !lane_is_first()) return;
  i32 listener = define_once(world, &g_listener_system, audio_reconcile_listener_system, kListenerTerms, 3,
                             "audio_reconcile_listener_system");
  i32 sources = define_once(world, &g_sources_system, audio_reconcile_sources_system, kSourceTerms, 4,
                            "audio_reconcile_sources_system");
  i32 mixer = define_once(world, &g_mixer_system, audio_mixer_tick_system, kMixerTerms, 2, "audio_mixer_tick_system");
  // The order matters: sources start and move voices after the listener is placed and before the
  // mixer tick advances them.
  if (listener >= 0) ecs_system_enqueue(world, listener);
  if (sources >= 0) ecs_system_enqueue(world, sources);
  if (mixer >= 0) ecs_system_enqueue(world, mixer);
}

// Uses row 0 of the run only; further listener entities in it are ignored. The fetched terms are
// released even when there was nothing to do.
void audio_reconcile_listener_system(EcsSystemRun* run) {
  void* p[3] = {};
  ecs_run_fetch(run, kListenerTerms, 3, p);
  const WorldTransform* t = (const WorldTransform*)p[1];
  AudioSystem* sys = (AudioSystem*)p[2];
  if (sys && t && run->count >= 1) {
    quat q = t->rotation;
    f32 len = sqrtf(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    // A zero length would divide by zero, and a NaN length also fails this test. Both fall back to
    // an all-zero quaternion, which leaves the listener facing -z with y up.
    if (len > 0) {
      q.x /= len;
      q.y /= len;
      q.z /= len;
      q.w /= len;
    } else {
      q.x = q.y = q.z = q.w = 0;
    }
    const f32 back[3] = {0, 0, -1}, up[3] = {0, 1, 0};
    f32 fwd[3], u[3];
    rotate(q, back, fwd);
    rotate(q, up, u);
    const f32 pos[3] = {t->position.x, t->position.y, t->position.z};
    audio_set_listener(sys, pos, fwd, u);
  }
  static const i32 kNothingWritten[3] = {0, 0, 0};
  ecs_run_release(run, kListenerTerms, 3, kNothingWritten);
}

// Brings each component's voice in line with its requested state. A row first gets its source;
// then a row with a voice updates it, notes its end or stops it, while a row without one may start
// one. A row does only one of these per tick.
void audio_reconcile_sources_system(EcsSystemRun* run) {
  void* p[4] = {};
  ecs_run_fetch(run, kSourceTerms, 4, p);
  AudioSourceComp* comps = (AudioSourceComp*)p[0];
  const WorldTransform* transforms = (const WorldTransform*)p[1];
  AudioSystem* sys = (AudioSystem*)p[2];
  AssetSystem* assets = (AssetSystem*)p[3];
  if (sys && comps) {
    for (i32 r = 0; r < run->count; ++r) {
      AudioSourceComp* c = &comps[r];
      // Tried again on each tick while _source is 0, so a clip whose handle is set later is picked
      // up then.
      if (!c->_source && c->clip.handle && assets) c->_source = audio_source_create_from_clip_ref(sys, assets, &c->clip);
      AudioSource* source = handle_array_get(&sys->sources, c->_source);
      if (!source) continue;
      if (c->_voice) {
        if (c->playing && audio_voice_is_playing(sys, c->_voice)) {
          AudioSourceComp k = *c;
          // Clamps a copy, so the component keeps the stored values: a volume of -1 is sent as 0
          // but stays -1 in the component.
          reflect_clamp_struct(&type_info_AudioSourceComp, &k);
          audio_voice_set_volume(sys, c->_voice, k.volume);
          audio_voice_set_pitch(sys, c->_voice, k.pitch);
          // Volume, pitch and position follow the component while the voice plays; loop, bus,
          // attenuation and distances are read only when a voice starts.
          if (k.spatial && transforms) {
            const f32 pos[3] = {transforms[r].position.x, transforms[r].position.y, transforms[r].position.z};
            audio_voice_set_position(sys, c->_voice, pos);
          }
        } else if (c->playing) {
          // The voice ended by itself. A looping source keeps playing set, so the next tick starts
          // a new voice; a one-shot clears it and stays silent.
          c->_voice = 0;
          if (!c->loop) c->playing = 0;
        } else {
          // Reached when playing was cleared from outside while a voice was still held.
          audio_voice_stop(sys, c->_voice, 0);
          c->_voice = 0;
        }
        continue;
      }
      if (!c->playing && !c->play_on_spawn) continue;
      // The request flags stay set while the source is not ready, so the start is tried again next
      // tick.
      if (!source->ready) continue;
      AudioSourceComp k = *c;
      reflect_clamp_struct(&type_info_AudioSourceComp, &k);
      AudioPlayParams pp = {};
      pp.volume = k.volume;
      pp.pitch = k.pitch;
      pp.loop = k.loop ? 1 : 0;
      pp.bus = k.bus;
      pp.spatial = k.spatial ? 1 : 0;
      pp.atten = k.atten;
      pp.min_distance = k.min_distance;
      pp.max_distance = k.max_distance;
      if (k.spatial && transforms) {
        pp.position[0] = transforms[r].position.x;
        pp.position[1] = transforms[r].position.y;
        pp.position[2] = transforms[r].position.z;
      }
      u64 voice = audio_play(sys, c->_source, &pp);
      // On failure the flags are left alone and the next tick tries again. On success
      // play_on_spawn must be cleared, or a one-shot would start again each time it ended.
      if (voice) {
        c->_voice = voice;
        c->playing = 1;
        c->play_on_spawn = 0;
      }
    }
  }
  // One flag per term: the source components are reported as written on every run, even if no row
  // changed.
  static const i32 kWritten[4] = {1, 0, 0, 0};
  ecs_run_release(run, kSourceTerms, 4, kWritten);
}

// Sources are updated before the mix advances. The asset system may be null here, since
// registration can declare it unbound.
void audio_mixer_tick_system(EcsSystemRun* run) {
  void* p[2] = {};
  ecs_run_fetch(run, kMixerTerms, 2, p);
  AudioSystem* sys = (AudioSystem*)p[0];
  AssetSystem* assets = (AssetSystem*)p[1];
  if (sys) {
    audio_update_sources(sys, assets);
    audio_system_update(sys, run->delta_time);
  }
  ecs_run_release(run, kMixerTerms, 2, nullptr);
}

u64 audio_ecs_play_clip(EcsWorld* world, const char* path, const AudioPlayBrief* params) {
  return world ? play_clip(world, path, nullptr, params) : 0;
}

u64 audio_ecs_play_clip_ex(EcsWorld* world, const char* path, const f32 position[3], const AudioPlayBrief* params) {
  // A null position is replaced by the origin because play_clip would otherwise take it as a
  // request for a voice that is not spatial.
  const f32 origin[3] = {0, 0, 0};
  return world ? play_clip(world, path, position ? position : origin, params) : 0;
}
