// Table sound cues: the 13 recorded cue kinds with their variants, the 8 procedural clips, the
// variant choice and jitter from the table generator, remote sounds, the audio rig, and the
// silent mixer the table plays through (valid handles and a record of every voice, no device).
#include "tabletop/tabletop.h"

#include "lib/algo/algo_random.h"

#include <math.h>
#include <string.h>

namespace {

const u8 kVariants[TT_SFX_COUNT] = {3, 3, 2, 2, 3, 3, 2, 3, 3, 2, 2, 2, 1};
const u8 kFirst[TT_SFX_COUNT] = {0, 3, 6, 8, 10, 13, 16, 18, 21, 24, 26, 28, 30};

const char* const kPaths[TT_SFX_ENTRIES] = {
    "tabletop/sfx/card_flick_01.qxt",   "tabletop/sfx/card_flick_02.qxt",   "tabletop/sfx/card_flick_03.qxt",
    "tabletop/sfx/card_slide_01.qxt",   "tabletop/sfx/card_slide_02.qxt",   "tabletop/sfx/card_slide_03.qxt",
    "tabletop/sfx/card_flip_01.qxt",    "tabletop/sfx/card_flip_02.qxt",    "tabletop/sfx/card_shuffle_01.qxt",
    "tabletop/sfx/card_shuffle_02.qxt", "tabletop/sfx/die_felt_01.qxt",     "tabletop/sfx/die_felt_02.qxt",
    "tabletop/sfx/die_felt_03.qxt",     "tabletop/sfx/dice_clatter_01.qxt", "tabletop/sfx/dice_clatter_02.qxt",
    "tabletop/sfx/dice_clatter_03.qxt", "tabletop/sfx/die_rail_01.qxt",     "tabletop/sfx/die_rail_02.qxt",
    "tabletop/sfx/chip_clack_01.qxt",   "tabletop/sfx/chip_clack_02.qxt",   "tabletop/sfx/chip_clack_03.qxt",
    "tabletop/sfx/pawn_wood_01.qxt",    "tabletop/sfx/pawn_wood_02.qxt",    "tabletop/sfx/pawn_wood_03.qxt",
    "tabletop/sfx/bag_in_01.qxt",       "tabletop/sfx/bag_in_02.qxt",       "tabletop/sfx/bag_out_01.qxt",
    "tabletop/sfx/bag_out_02.qxt",      "tabletop/sfx/coin_flip_01.qxt",    "tabletop/sfx/coin_flip_02.qxt",
    "tabletop/sfx/table_ambience.qxt",
};

const char* const kClipNames[TT_CLIP_COUNT] = {"clip:turn", "clip:ping",      "clip:swoosh",   "clip:rattle",
                                               "clip:randomize", "clip:tick", "clip:die_rest", "clip:timer"};

f32 clampf(f32 v, f32 lo, f32 hi) { return v < lo ? lo : (v > hi ? hi : v); }

u64 g_audio_cache;
u64 g_rig_cache;

u32 tt_cached_resource(EcsWorld* world, u64* cache, const char* name, u32 size, u32 align, bool create) {
  u64 c = __atomic_load_n(cache, __ATOMIC_RELAXED);
  if (c && (u32)(c >> 32) == world->world_id) return (u32)c;
  u32 index = ecs_resource_find(world, name);
  if (!index) {
    if (!create) return 0;
    index = size ? ecs_resource_add(world, size, align, name) : ecs_resource_declare(world, name);
  }
  __atomic_store_n(cache, ((u64)world->world_id << 32) | index, __ATOMIC_RELAXED);
  return index;
}

void audio_log(AudioSystem* audio, u64 voice, u64 sound, const char* path, const AudioPlayParams* params) {
  AudioVoiceRecord* r = &audio->log[audio->voice_count % AUDIO_LOG_CAPACITY];
  r->voice = voice;
  r->sound = sound;
  r->path = path;
  r->params = *params;
  audio->voice_count++;
}

}  // namespace

u32 tt_sfx_variant_count(u32 kind) { return kind < TT_SFX_COUNT ? kVariants[kind] : 0; }
u32 tt_sfx_first_entry(u32 kind) { return kind < TT_SFX_COUNT ? kFirst[kind] : 0; }
const char* tt_sfx_entry_path(u32 entry) { return entry < TT_SFX_ENTRIES ? kPaths[entry] : nullptr; }

// ---- the silent mixer ----------------------------------------------------------------------------

u64 audio_sound_load(AudioSystem* audio, const char* path) {
  if (!audio || !path || !path[0]) return 0;
  return ++audio->next_sound;
}

u64 audio_play(AudioSystem* audio, u64 sound, const AudioPlayParams* params) {
  if (!audio || !sound) return 0;
  u64 voice = ++audio->next_voice;
  audio_log(audio, voice, sound, nullptr, params);
  return voice;
}

AudioSystem* audio_ecs_system(EcsWorld* world) {
  u32 index = tt_cached_resource(world, &g_audio_cache, "AudioSystem", sizeof(AudioSystem), 8, true);
  void* data = ecs_resource_get(world, index);
  return (AudioSystem*)(data ? data : ecs_resource_ensure(world, index));
}

u64 audio_ecs_play_clip(EcsWorld* world, const char* path, f32 volume, f32 pitch, u32 bus) {
  AudioSystem* audio = audio_ecs_system(world);
  AudioPlayParams p = {};
  p.volume = volume;
  p.pitch = pitch;
  p.bus = bus;
  u64 voice = ++audio->next_voice;
  audio_log(audio, voice, 0, path, &p);
  return voice;
}

u64 audio_ecs_play_clip_ex(EcsWorld* world, const char* path, v3 position, f32 volume, f32 pitch, u32 bus) {
  AudioSystem* audio = audio_ecs_system(world);
  AudioPlayParams p = {};
  p.volume = volume;
  p.pitch = pitch;
  p.bus = bus;
  p.spatial = 1;
  p.position = position;
  p.atten = AUDIO_ATTEN_INVERSE;
  u64 voice = ++audio->next_voice;
  audio_log(audio, voice, 0, path, &p);
  return voice;
}

// ---- the rig --------------------------------------------------------------------------------------

void tt_audio_init(TtAudioRig* rig, EcsWorld* world) {
  memset(rig, 0, sizeof(*rig));
  rig->world = world;
  rig->audio = audio_ecs_system(world);
  rig->rng = 0x54545331u;
  for (u32 i = 0; i < TT_SFX_ENTRIES; ++i) rig->sounds[i] = audio_sound_load(rig->audio, kPaths[i]);
  for (u32 i = 0; i < TT_CLIP_COUNT; ++i) rig->clips[i] = audio_sound_load(rig->audio, kClipNames[i]);
  u32 index = tt_cached_resource(world, &g_rig_cache, "TtAudioRigRef", 0, 0, true);
  ecs_resource_set(world, index, rig);
}

TtAudioRig* tt_audio_rig_of(EcsWorld* world) {
  if (!world) return nullptr;
  u32 index = tt_cached_resource(world, &g_rig_cache, "TtAudioRigRef", 0, 0, false);
  return index ? (TtAudioRig*)ecs_resource_get(world, index) : nullptr;
}

u64 tt_audio_play_cue(TtAudioRig* rig, EcsWorld* world, u32 kind, f32 volume, f32 pitch, u32 positioned, v3 position) {
  if (kind >= TT_SFX_COUNT) return 0;
  if (!world && rig) world = rig->world;
  if (!rig && world) rig = tt_audio_rig_of(world);
  TableAudioState* state = world ? tt_table_audio_state_find(world) : nullptr;
  TableHudState* hud = world ? tt_table_hud_find(world) : nullptr;
  u32* rng = hud ? &hud->rng : (rig ? &rig->rng : nullptr);
  if (!rng) return 0;
  u32 last = state ? state->last_variant[kind] : (rig ? rig->last_variant[kind] : 0);
  u32 count = kVariants[kind];
  u32 v = rng_next_u32(rng) % count;
  if (count > 1 && v == last) v = (v + 1) % count;
  if (state) {
    state->last_variant[kind] = (u8)v;
    state->play_count++;
  }
  if (rig) {
    rig->last_variant[kind] = (u8)v;
    rig->play_count++;
  }
  f32 u1 = rng_next_f32(rng);
  f32 u2 = rng_next_f32(rng);
  f32 vol = clampf((0.9f + 0.2f * u1) * volume, 0.04f, 1.0f);
  f32 pit = clampf((0.94f + 0.12f * u2) * pitch, 0.55f, 1.85f);
  u32 entry = kFirst[kind] + v;
  if (rig && rig->sounds[entry]) {
    AudioPlayParams p = {};
    p.volume = vol;
    p.pitch = pit;
    p.bus = AUDIO_BUS_SFX;
    p.spatial = positioned;
    p.position = position;
    p.atten = AUDIO_ATTEN_NONE;
    return audio_play(rig->audio, rig->sounds[entry], &p);
  }
  if (!world) return 0;
  return positioned ? audio_ecs_play_clip_ex(world, kPaths[entry], position, vol, pit, AUDIO_BUS_SFX)
                    : audio_ecs_play_clip(world, kPaths[entry], vol, pit, AUDIO_BUS_SFX);
}

u64 tt_audio_play_ui_cue(EcsWorld* world, u32 kind, f32 volume, f32 pitch) {
  return tt_audio_play_cue(tt_audio_rig_of(world), world, kind, volume, pitch, 0, v3{0, 0, 0});
}

u64 tt_audio_play_cue_at(EcsWorld* world, u32 kind, v3 position, f32 volume, f32 pitch) {
  return tt_audio_play_cue(tt_audio_rig_of(world), world, kind, volume, pitch, 1, position);
}

void tt_audio_play_clip(TtAudioRig* rig, EcsWorld* world, u32 clip, u32 spatial, v3 position, f32 volume) {
  if (!rig || clip >= TT_CLIP_COUNT || !rig->clips[clip]) return;
  if (!world) world = rig->world;
  TableAudioState* state = world ? tt_table_audio_state_find(world) : nullptr;
  TableHudState* hud = world ? tt_table_hud_find(world) : nullptr;
  u32* rng = hud ? &hud->rng : &rig->rng;
  f32 width = (clip == TT_CLIP_TURN || clip == TT_CLIP_TICK || clip == TT_CLIP_TIMER) ? 0.03f : 0.1f;
  AudioPlayParams p = {};
  p.pitch = 1.0f + (rng_next_f32(rng) - 0.5f) * width;
  p.volume = clampf(volume, 0.02f, 1.0f);
  p.bus = clip == TT_CLIP_TICK ? AUDIO_BUS_UI : AUDIO_BUS_SFX;
  p.spatial = spatial;
  p.position = position;
  if (spatial) {
    p.atten = AUDIO_ATTEN_INVERSE;
    p.ref_distance = 0.6f;
    p.max_distance = 6.0f;
  }
  audio_play(rig->audio, rig->clips[clip], &p);
  rig->play_count++;
  if (state) state->play_count++;
}

void tt_audio_play_clip_2d(EcsWorld* world, u32 clip, f32 volume) {
  tt_audio_play_clip(tt_audio_rig_of(world), world, clip, 0, v3{0, 0, 0}, volume);
}

void tt_net_sfx_play(EcsWorld* world, u32 kind, v3 position, f32 volume, f32 pitch) {
  if (!world || kind >= TT_SFX_COUNT || !(volume > 0)) return;
  TableAudioState* state = tt_table_audio_state_find(world);
  if (state && state->muted) return;
  volume = fminf(fmaxf(volume, 0.04f), 1.0f);
  pitch = isnan(pitch) ? 0.55f : fminf(fmaxf(pitch, 0.55f), 1.85f);
  tt_audio_play_cue_at(world, kind, position, volume, pitch);
}
