// Table sound cues: the 13 recorded cue kinds with their variants, the 8 procedural clips, the
// variant choice and jitter from the table generator, remote sounds, and the audio rig over the
// engine's audio system.
#include "tabletop/tabletop.h"

#include "engine/assets/asset_system.h"

#include "lib/algo/algo_random.h"
#include "lib/base/base_format.h"
#include "os/audio/os_audio.h"
#include "os/core/os_log.h"

#include <math.h>
#include <string.h>

namespace {

// The counts add up to TT_SFX_ENTRIES, and kFirst holds their running sum: kind 4 starts at 3 + 3
// + 2 + 2 = 10 and owns entries 10 to 12. A changed count shifts every later start and the path
// order with it.
const u8 kVariants[TT_SFX_COUNT] = {3, 3, 2, 2, 3, 3, 2, 3, 3, 2, 2, 2, 1};
const u8 kFirst[TT_SFX_COUNT] = {0, 3, 6, 8, 10, 13, 16, 18, 21, 24, 26, 28, 30};

// Ordered by cue kind, then variant, to match kFirst. Entry 30, the ambience, is also addressed by
// its number in tt_audio_update.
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

// Labels for the log, indexed by clip number.
const char* const kClipNames[TT_CLIP_COUNT] = {"clip:turn", "clip:ping",      "clip:swoosh",   "clip:rattle",
                                               "clip:randomize", "clip:tick", "clip:die_rest", "clip:timer"};

f32 clampf(f32 v, f32 lo, f32 hi) { return v < lo ? lo : (v > hi ? hi : v); }

// The world id sits in the upper 32 bits and the resource index in the lower 32; 0 means nothing
// is cached.
u64 g_rig_cache;

// Finds a resource index by name and remembers it for one world at a time; a call for a different
// world looks the name up again and replaces the entry.
u32 tt_cached_resource(EcsWorld* world, u64* cache, const char* name, u32 size, u32 align, bool create) {
  // Relaxed order is enough because id and index share one 64-bit word, so a reader cannot see the
  // id of one world with the index of another.
  u64 c = __atomic_load_n(cache, __ATOMIC_RELAXED);
  if (c && (u32)(c >> 32) == world->world_id) return (u32)c;
  u32 index = ecs_resource_find(world, name);
  if (!index) {
    // A miss is not cached, so a lookup made before the resource exists still finds it later.
    if (!create) return 0;
    // Size 0 declares the name without storage; the rig uses this, since its memory belongs to the
    // caller of tt_audio_init.
    index = size ? ecs_resource_add(world, size, align, name) : ecs_resource_declare(world, name);
  }
  __atomic_store_n(cache, ((u64)world->world_id << 32) | index, __ATOMIC_RELAXED);
  return index;
}

// One VERBOSE line per cue or clip started on the output: the output's played frames (where the
// device is now, on the clock of what it has played) and the frames pushed but not yet played
// (what the mixer's next block comes after). The two are read until a second read agrees, so they
// describe one state of the render thread. Nothing while the output is off or the table is quiet.
void log_started(EcsWorld* world, const char* what) {
  if (!os_audio_is_active()) return;
  TableAudioState* state = world ? tt_table_audio_state_find(world) : nullptr;
  if (state && state->quiet) return;
  u64 played = os_audio_played_frames(), queued = os_audio_queued_frames();
  // The retries are bounded, so a busy render thread cannot hold up the caller; after eight the
  // latest pair is logged as it is.
  for (u32 i = 0; i < 8; ++i) {
    u64 p = os_audio_played_frames(), q = os_audio_queued_frames();
    if (p == played && q == queued) break;
    played = p;
    queued = q;
  }
  // Played plus queued is where new sound can begin: 48000 played and 1024 queued give frame
  // 49024.
  LOG_VERBOSE("tabletop", "audio: % started at output frame % (% played, % queued)", what, played + queued, played,
              queued);
}

}  // namespace

u32 tt_sfx_variant_count(u32 kind) { return kind < TT_SFX_COUNT ? kVariants[kind] : 0; }
u32 tt_sfx_first_entry(u32 kind) { return kind < TT_SFX_COUNT ? kFirst[kind] : 0; }
const char* tt_sfx_entry_path(u32 entry) { return entry < TT_SFX_ENTRIES ? kPaths[entry] : nullptr; }

// Fields not set here stay zero, so a clip does not loop, fade in or take a position unless the
// caller adds that.
static AudioPlayParams clip_params(f32 volume, f32 pitch, u32 bus) {
  AudioPlayParams p = {};
  p.volume = volume;
  p.pitch = pitch;
  p.bus = bus;
  return p;
}

static AssetSystem* world_assets(EcsWorld* world) {
  u32 index = ecs_resource_find(world, "AssetSystem");
  return index ? (AssetSystem*)ecs_resource_get(world, index) : nullptr;
}

// ---- the rig --------------------------------------------------------------------------------------

// A source of 16-bit mono samples at the table's rate (copied by the audio system).
static u64 pcm_source(TtAudioRig* rig, const i16* samples, u32 count) {
  AudioPcmClip clip = {};
  clip.format_tag = 1;
  clip.channels = 1;
  clip.sample_rate = TT_AUDIO_RATE;
  clip.bits_per_sample = 16;
  // One mono 16-bit frame is 2 bytes, so 1000 samples make 2000 data bytes and 1000 frames.
  clip.block_align = 2;
  clip.avg_bytes_per_sec = TT_AUDIO_RATE * 2;
  clip.samples = (const u8*)samples;
  clip.data_bytes = count * 2;
  clip.frames = count;
  clip.ok = 1;
  return audio_source_create_pcm(&rig->audio, &clip, &rig->allocator);
}

// The order matters: the allocator needs the arena, the audio system needs the allocator, and
// sources need the audio system. The world keeps referring to the rig afterwards, so the rig must
// stay at its address for as long as that world uses it.
void tt_audio_init(TtAudioRig* rig, EcsWorld* world) {
  // Zero is the "absent" value of the source and voice handles, so whatever fails to load below is
  // skipped when it is to be played.
  memset(rig, 0, sizeof(*rig));
  rig->arena = arena_create_loc(MB(8), KB(256), __FILE__, __LINE__);
  arena_allocator(&rig->allocator, rig->arena);
  audio_system_create(&rig->audio, &rig->allocator, nullptr);
  audio_ecs_register(&rig->audio, world);
  rig->world = world;
  rig->rng = 0xA0D10321u;
  // A gain lies in 0..1, so -1 differs from any of them and the first update sends all of them,
  // even a gain of 0.
  rig->applied_master = rig->applied_sfx = rig->applied_ambience = -1.0f;
  u32 index = tt_cached_resource(world, &g_rig_cache, "TtAudioRigRef", 0, 0, true);
  ecs_resource_set(world, index, rig);
  AssetSystem* assets = world_assets(world);
  for (u32 i = 0; i < TT_SFX_ENTRIES; ++i) rig->sounds[i] = audio_source_create_from_asset(&rig->audio, assets, kPaths[i]);
  u32 clips = 0, stems = 0;
  for (u32 i = 0; i < TT_CLIP_COUNT; ++i) {
    i16* samples;
    u32 count;
    // The samples are read only after synthesis succeeded; otherwise the handle stays 0 and
    // tt_audio_play_clip returns early for this clip.
    if (tt_audio_synth_clip(i, &rig->allocator, &samples, &count)) rig->clips[i] = pcm_source(rig, samples, count);
    clips += rig->clips[i] != 0;
  }
  for (u32 i = 0; i < 3; ++i) {
    i16* samples;
    u32 count;
    if (tt_audio_synth_stem(i, &rig->allocator, &samples, &count)) rig->stems[i] = pcm_source(rig, samples, count);
    stems += rig->stems[i] != 0;
  }
  TableAudioState* state = tt_table_audio_state_find(world);
  if (!state || !state->quiet)
    LOG_INFO("tabletop", "audio: ready (% SFX clips, %/% procedural cues, %/% ambience stems)", (u32)TT_SFX_ENTRIES, clips,
             (u32)TT_CLIP_COUNT, stems, 3u);
}

f32 tt_audio_smooth_gain(TtAudioRig* rig, u32 voice, f32 current, f32 target, f32 seconds) {
  f32 g = current;
  if (current != target) {
    // Exponential approach that does not depend on the frame rate: at 1/60 second the factor is
    // about 0.041, so a gain going from 0 to 0.2 moves to about 0.008 in the first step.
    g = current + (1 - expf(-2.5f * seconds)) * (target - current);
    // The curve alone would never quite arrive, so the last 0.001 is closed in one jump.
    if (fabsf(g - target) <= 0.001f) g = target;
  }
  // Without a rig, or for a voice of 4 or more, the function just computes the next gain.
  if (rig && voice < 4) {
    rig->ambience_gains[voice] = g;
    if (rig->ambience[voice]) audio_voice_set_volume(&rig->audio, rig->ambience[voice], g);
  }
  return g;
}

// Requests are handled before the bus gains, so a key press is heard in the same frame. The bus
// gains and the listener are kept up to date even before the ambience has started.
void tt_audio_update(TtAudioRig* rig, EcsWorld* world, v3 eye, bool ready, f32 sfx_volume, f32 ambience_volume) {
  if (!rig || !world) return;
  TableAudioState* st = tt_table_audio_state_find(world);
  if (!st) return;
  TableIntent* intent = tt_table_intent(world);
  // The request is cleared as it is taken, so one press toggles once.
  if (intent->audio_mute_toggle) {
    intent->audio_mute_toggle = 0;
    st->muted = st->muted ? 0 : 1;
    tt_hud_toast(world, st->muted ? "Audio muted" : "Audio unmuted");
  }
  if (intent->audio_volume_step) {
    st->master_volume = clampf(st->master_volume + 0.1f * (f32)intent->audio_volume_step, 0, 1);
    // Stepping to an audible volume in either direction also unmutes. As this follows the mute
    // toggle, a frame with both requests ends unmuted when the volume is above 0.01.
    if (st->master_volume > 0.01f) st->muted = 0;
    intent->audio_volume_step = 0;
    char text[32];
    format_textf(text, sizeof(text), "Volume: %pct", (u32)roundf(st->master_volume * 100));
    tt_hud_toast(world, text);
  }
  // Muting sends gain 0 but leaves master_volume alone, so unmuting returns to the earlier level.
  f32 master = st->muted ? 0.0f : clampf(st->master_volume, 0, 1);
  // Compared with the value last sent, so the bus and the log are not touched every frame.
  if (fabsf(master - rig->applied_master) > 0.0001f) {
    audio_set_bus_gain(&rig->audio, AUDIO_BUS_MASTER, master);
    rig->applied_master = master;
    if (!st->quiet) LOG_INFO("tabletop", "audio: master volume=% (muted=%)", master, st->muted);
  }
  // One setting drives both the SFX and the UI bus, so interface ticks follow the effects volume.
  f32 sfx = clampf(sfx_volume, 0, 1);
  if (fabsf(sfx - rig->applied_sfx) > 0.0001f) {
    audio_set_bus_gain(&rig->audio, AUDIO_BUS_SFX, sfx);
    audio_set_bus_gain(&rig->audio, AUDIO_BUS_UI, sfx);
    rig->applied_sfx = sfx;
  }
  f32 amb = clampf(ambience_volume, 0, 1);
  if (fabsf(amb - rig->applied_ambience) > 0.0001f) {
    audio_set_bus_gain(&rig->audio, AUDIO_BUS_MUSIC, amb);
    rig->applied_ambience = amb;
  }
  u32 cam_index = ecs_resource_find(world, "TableCamera");
  const TableCamera* cam = cam_index ? (const TableCamera*)ecs_resource_get(world, cam_index) : nullptr;
  v3 fwd;
  if (cam) {
    fwd = v3_sub(cam->focus, eye);
    f32 l2 = v3_len_sq(fwd);
    // With the eye practically on the focus there is no direction to normalise; looking along -Z
    // avoids a division by zero.
    fwd = l2 > 0.000001f ? v3_scale(fwd, 1 / sqrtf(l2)) : v3{0, 0, -1};
  } else {
    // 1.25 is the squared length of (0, -0.5, -1), so this is a unit vector looking forward and
    // down.
    fwd = v3_scale(v3{0, -0.5f, -1}, 1 / sqrtf(1.25f));
  }
  const f32 eye3[3] = {eye.x, eye.y, eye.z}, fwd3[3] = {fwd.x, fwd.y, fwd.z}, up3[3] = {0, 1, 0};
  audio_set_listener(&rig->audio, eye3, fwd3, up3);
  // One row per room; the columns are the room tone and the three stems, in the order of
  // rig->ambience.
  static const f32 kPresets[6][4] = {{0.22f, 0.13f, 0.03f, 0}, {0.09f, 0, 0.13f, 0},   {0.18f, 0.2f, 0, 0.02f},
                                     {0.12f, 0, 0.05f, 0.14f}, {0.15f, 0.05f, 0.1f, 0.03f}, {0.04f, 0, 0.02f, 0.15f}};
  const TableStyle* style = tt_table_style_find(world);
  // The remainder keeps any room number inside the table: room 7 uses row 1. Without a style row 0
  // applies.
  const f32* target = kPresets[style ? style->room % 6 : 0];
  if (ready && !rig->ambience_started) {
    rig->ambience_started = 1;
    // The stored gains begin at their targets, so the start is shaped by the voices' own fade-in
    // and the smoothing below has nothing to do until the room changes.
    for (u32 i = 0; i < 4; ++i) rig->ambience_gains[i] = target[i];
    AudioPlayParams p = {};
    p.volume = target[0];
    p.pitch = 1;
    p.loop = 1;
    p.bus = AUDIO_BUS_MUSIC;
    p.fade_in = 0.6f;
    p.protect = 1;
    // Without a loaded source the room tone is requested by its path through the world instead.
    if (rig->sounds[30]) {
      rig->ambience[0] = audio_play(&rig->audio, rig->sounds[30], &p);
    } else {
      AudioPlayBrief brief = {target[0], 1, 1, AUDIO_BUS_MUSIC};
      rig->ambience[0] = audio_ecs_play_clip(world, kPaths[30], &brief);
    }
    // A stem whose preset gain is 0 is started too, silent, so that a later room change can fade
    // it in. A stem that was not synthesised keeps voice 0 and is passed over from then on.
    for (u32 k = 0; k < 3; ++k) {
      if (!rig->stems[k]) continue;
      p.volume = target[k + 1];
      p.fade_in = 0.8f;
      rig->ambience[k + 1] = audio_play(&rig->audio, rig->stems[k], &p);
      if (target[k + 1] == 0) audio_voice_set_volume(&rig->audio, rig->ambience[k + 1], 0);
    }
    if (!st->quiet) LOG_INFO("tabletop", "audio: ambience started (preset=%)", style ? style->room % 6 : 0);
  }
  if (!rig->ambience_started) return;
  // Silent ambience is paused rather than mixed at gain 0. The pause is sent only when this state
  // changes.
  u32 silenced = (st->muted || amb <= 0.001f) ? 1 : 0;
  if (silenced != rig->ambience_silenced) {
    rig->ambience_silenced = silenced;
    for (u32 i = 0; i < 4; ++i)
      if (rig->ambience[i]) audio_voice_set_paused(&rig->audio, rig->ambience[i], silenced != 0, 0.15f);
  }
  const TableClock* clock = tt_table_clock_find(world);
  // A missing or stopped clock counts as 1/60 second. The upper bound of 0.05 limits the step
  // after a long frame to about 12 percent of the remaining distance.
  f32 dt = clock && clock->dt > 0 ? clampf(clock->dt, 0.001f, 0.05f) : 1.0f / 60.0f;
  for (u32 i = 0; i < 4; ++i) tt_audio_smooth_gain(rig, i, rig->ambience_gains[i], target[i], dt);
}

TtAudioRig* tt_audio_rig_of(EcsWorld* world) {
  if (!world) return nullptr;
  u32 index = tt_cached_resource(world, &g_rig_cache, "TtAudioRigRef", 0, 0, false);
  return index ? (TtAudioRig*)ecs_resource_get(world, index) : nullptr;
}

// Chooses a variant, varies volume and pitch, then plays from the rig's loaded source or, failing
// that, by path through the world. Either rig or world may be null; each is looked up from the
// other where possible.
u64 tt_audio_play_cue(TtAudioRig* rig, EcsWorld* world, u32 kind, f32 volume, f32 pitch, u32 positioned, v3 position) {
  if (kind >= TT_SFX_COUNT) return 0;
  if (!world && rig) world = rig->world;
  if (!rig && world) rig = tt_audio_rig_of(world);
  TableAudioState* state = world ? tt_table_audio_state_find(world) : nullptr;
  TableHudState* hud = world ? tt_table_hud_find(world) : nullptr;
  // The table's generator is preferred and the rig's own is the substitute; with neither, nothing
  // is played.
  u32* rng = hud ? &hud->rng : (rig ? &rig->rng : nullptr);
  if (!rng) return 0;
  u32 last = state ? state->last_variant[kind] : (rig ? rig->last_variant[kind] : 0);
  u32 count = kVariants[kind];
  // Drawn even for a kind with a single variant, so each cue that gets this far takes three
  // numbers from the generator.
  u32 v = rng_next_u32(rng) % count;
  // Avoids the same recording twice in a row: with 3 variants and last 1, a draw of 1 becomes 2,
  // and with last 2 a draw of 2 wraps to 0.
  if (count > 1 && v == last) v = (v + 1) % count;
  // Recorded before playback is tried, so play_count counts requested cues, not voices that really
  // started.
  if (state) {
    state->last_variant[kind] = (u8)v;
    state->play_count++;
  }
  if (rig) {
    rig->last_variant[kind] = (u8)v;
    rig->play_count++;
  }
  // The two draws are separate statements because their order decides which number goes to volume
  // and which to pitch.
  f32 u1 = rng_next_f32(rng);
  f32 u2 = rng_next_f32(rng);
  // The factor runs from 0.9 to 1.1: volume 0.72 lands between about 0.65 and 0.79. The floor
  // means that even a requested volume of 0 plays at 0.04.
  f32 vol = clampf((0.9f + 0.2f * u1) * volume, 0.04f, 1.0f);
  f32 pit = clampf((0.94f + 0.12f * u2) * pitch, 0.55f, 1.85f);
  u32 entry = kFirst[kind] + v;
  // The handle is also looked up in the source array, so one that no longer resolves takes the
  // path route below.
  if (rig && rig->sounds[entry] && handle_array_get(&rig->audio.sources, rig->sounds[entry])) {
    AudioPlayParams p = clip_params(vol, pit, AUDIO_BUS_SFX);
    p.spatial = positioned;
    p.position[0] = position.x;
    p.position[1] = position.y;
    p.position[2] = position.z;
    // A cue passes its position on but does not get quieter with distance.
    p.atten = AUDIO_ATTEN_NONE;
    u64 voice = audio_play(&rig->audio, rig->sounds[entry], &p);
    if (voice) log_started(world, kPaths[entry]);
    return voice;
  }
  if (!world) return 0;
  AudioPlayBrief brief = {vol, pit, 0, AUDIO_BUS_SFX};
  const f32 at[3] = {position.x, position.y, position.z};
  return positioned ? audio_ecs_play_clip_ex(world, kPaths[entry], at, &brief) : audio_ecs_play_clip(world, kPaths[entry], &brief);
}

u64 tt_audio_play_ui_cue(EcsWorld* world, u32 kind, f32 volume, f32 pitch) {
  return tt_audio_play_cue(tt_audio_rig_of(world), world, kind, volume, pitch, 0, v3{0, 0, 0});
}

u64 tt_audio_play_cue_at(EcsWorld* world, u32 kind, v3 position, f32 volume, f32 pitch) {
  return tt_audio_play_cue(tt_audio_rig_of(world), world, kind, volume, pitch, 1, position);
}

// Synthesised clips have no asset path, so unlike cues they have no second route and need a rig.
void tt_audio_play_clip(TtAudioRig* rig, EcsWorld* world, u32 clip, u32 spatial, v3 position, f32 volume) {
  if (!rig || clip >= TT_CLIP_COUNT || !rig->clips[clip]) return;
  if (!world) world = rig->world;
  TableAudioState* state = world ? tt_table_audio_state_find(world) : nullptr;
  TableHudState* hud = world ? tt_table_hud_find(world) : nullptr;
  u32* rng = hud ? &hud->rng : &rig->rng;
  // The width is the whole pitch range: 0.03 gives 0.985 to 1.015 for turn, tick and timer, and
  // 0.1 gives 0.95 to 1.05 for the others.
  f32 width = (clip == TT_CLIP_TURN || clip == TT_CLIP_TICK || clip == TT_CLIP_TIMER) ? 0.03f : 0.1f;
  f32 pitch = 1.0f + (rng_next_f32(rng) - 0.5f) * width;
  AudioPlayParams p = clip_params(clampf(volume, 0.02f, 1.0f), pitch, clip == TT_CLIP_TICK ? AUDIO_BUS_UI : AUDIO_BUS_SFX);
  p.spatial = spatial;
  p.position[0] = position.x;
  p.position[1] = position.y;
  p.position[2] = position.z;
  p.atten = AUDIO_ATTEN_NONE;
  // Unlike recorded cues, a spatial clip does fade with distance, using the range 0.6 to 6.
  if (spatial) {
    p.atten = AUDIO_ATTEN_INVERSE;
    p.min_distance = 0.6f;
    p.max_distance = 6.0f;
  }
  if (audio_play(&rig->audio, rig->clips[clip], &p)) log_started(world, kClipNames[clip]);
  rig->play_count++;
  if (state) state->play_count++;
}

void tt_audio_play_clip_2d(EcsWorld* world, u32 clip, f32 volume) {
  tt_audio_play_clip(tt_audio_rig_of(world), world, clip, 0, v3{0, 0, 0}, volume);
}

// Volume and pitch are clamped here and then varied again by tt_audio_play_cue, which also picks
// the variant, so players may hear different recordings of one event.
void tt_net_sfx_play(EcsWorld* world, u32 kind, v3 position, f32 volume, f32 pitch) {
  // Written as a negated comparison so that a NaN volume is dropped together with zero and
  // negative ones.
  if (!world || kind >= TT_SFX_COUNT || !(volume > 0)) return;
  TableAudioState* state = tt_table_audio_state_find(world);
  if (state && state->muted) return;
  volume = fminf(fmaxf(volume, 0.04f), 1.0f);
  pitch = isnan(pitch) ? 0.55f : fminf(fmaxf(pitch, 0.55f), 1.85f);
  tt_audio_play_cue_at(world, kind, position, volume, pitch);
}

TtNetSfxRpc tt_net_sfx_make(u32 kind, v3 position, f32 volume, f32 pitch) {
  TtNetSfxRpc r;
  r.kind = kind;
  // Rounding to hundredths: 1.2345 becomes 123.45, then 123, then 1.23.
  r.x = roundf(position.x * 100.0f) / 100.0f;
  r.y = roundf(position.y * 100.0f) / 100.0f;
  r.z = roundf(position.z * 100.0f) / 100.0f;
  // A NaN volume takes the lower bound, as does a NaN pitch below.
  r.volume = isnan(volume) ? 0.04f : fminf(fmaxf(volume, 0.04f), 1.0f);
  r.pitch = isnan(pitch) ? 0.55f : fminf(fmaxf(pitch, 0.55f), 1.85f);
  return r;
}

// Zero has a defined effect later: tt_net_sfx_play drops a record whose volume became 0 and raises
// a pitch of 0 to 0.55.
void tt_net_sfx_sanitize(TtNetSfxRpc* rpc) {
  f32* f[5] = {&rpc->x, &rpc->y, &rpc->z, &rpc->volume, &rpc->pitch};
  for (f32* v : f)
    if (!isfinite(*v)) *v = 0;
}

u32 tt_net_sfx_relay(EcsWorld* world, const TtNetSfxRpc* rpc, u32 sender, const TtNetSlotView* slots, bool dedicated) {
  // The sender is checked before it is used as an index into the 8 slots.
  if (rpc->kind >= TT_SFX_COUNT || sender >= 8) return 0;
  const TtNetSlotView& from = slots[sender];
  if (!from.in_use || from.barred) return 0;
  // Permission 1 needs a seat from 0 to 3: seat 2 may act, seat 4 may not. From permission 2 on
  // the seat does not matter.
  bool may_act = from.permission >= 2 || (from.permission == 1 && from.seat < 4);
  if (!may_act) return 0;
  // The record passed in is const, so the floats are cleaned in a local copy used for playing
  // here.
  TtNetSfxRpc r = *rpc;
  tt_net_sfx_sanitize(&r);
  if (!dedicated) tt_net_sfx_play(world, r.kind, v3{r.x, r.y, r.z}, r.volume, r.pitch);
  // One bit per slot: with slots 0, 2 and 5 open and sender 2, the mask is 1 + 32 = 33. A result
  // of 0 can also mean that nobody else is connected.
  u32 mask = 0;
  for (u32 c = 0; c < 8; ++c)
    if (c != sender && slots[c].in_use && !slots[c].barred) mask |= 1u << c;
  return mask;
}
