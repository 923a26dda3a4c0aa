// The audio system bound to an ECS world: the resource "AudioSystem", entities that play through
// an AudioSourceComp, the listener entity with AudioListenerComp, and three systems enqueued in
// this order every frame: listener, sources, then the mixer tick. Two calls play a clip once by
// asset path.
#pragma once

#include "engine/audio/audio_system.h"
#include "lib/formats/formats_blob.h"
#include "lib/formats/formats_types.h"

struct EcsWorld;
typedef struct EcsIter EcsSystemRun;

// ---------------------------------------------------------------------------------------------
// Records

struct AudioSourceComp {
  BlobAssetRef clip;  // the AudioClipBlobAsset; its handle (set when loaded) is what counts
  f32 volume;         // reflected range: at least 0 (as are the next three)
  f32 pitch;
  f32 min_distance;
  f32 max_distance;
  u32 loop;           // a looping voice that ended is started again
  u32 playing;        // requested state; set when a voice starts, cleared when a one-shot ends
  u32 play_on_spawn;  // one-shot request, cleared when the voice starts
  u32 spatial;        // placed at the entity's world position
  u32 bus;            // AudioBus, reflected range 0..5
  u32 atten;          // AudioAttenModel
  u64 _source;        // runtime: the source made for the clip (owned by the component)
  u64 _voice;         // runtime: the voice playing for it, 0 when none
};

// Tag of the listener entity.
struct AudioListenerComp {
  u8 _pad;
};

// A null pointer means all zero.
struct AudioPlayBrief {
  f32 volume;
  f32 pitch;
  u32 loop;
  u32 bus;
};

// Reflected types of this module (AudioSourceComp, AudioListenerComp, AudioBus,
// AudioAttenModel) for the engine's type table.
extern const TypeInfo type_info_AudioSourceComp;
extern const TypeInfo type_info_AudioListenerComp;
const TypeInfo* const* audio_ecs_reflected_types(u32* out_count);

// ---------------------------------------------------------------------------------------------
// Binding

// Binds sys as the world's "AudioSystem" resource and registers AudioSourceComp with its
// destructor hook.
void audio_ecs_register(AudioSystem* sys, EcsWorld* world);
// On the first lane: defines (once per world) and enqueues the three systems.
void audio_ecs_enqueue_systems(EcsWorld* world);
u64 audio_ecs_play_clip(EcsWorld* world, const char* path, const AudioPlayBrief* params);
// The same, placed at a world position (inverse distance law, distances 5 and 100).
u64 audio_ecs_play_clip_ex(EcsWorld* world, const char* path, const f32 position[3], const AudioPlayBrief* params);

void audio_reconcile_listener_system(EcsSystemRun* run);
void audio_reconcile_sources_system(EcsSystemRun* run);
void audio_mixer_tick_system(EcsSystemRun* run);
