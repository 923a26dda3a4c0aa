// Table sound: the table audio state, the cue kinds and clips, the audio rig and remote table sounds.
#pragma once

#include "engine/audio/audio_ecs.h"
#include "engine/ecs/ecs.h"
#include "lib/base/base_arena.h"
#include "lib/math/math_base.h"

// Table audio: master volume, mute, the last variant of each cue kind and the play counter.
struct TableAudioState {
  f32 master_volume;
  u32 muted;
  u8 last_variant[13];
  u8 _pad[3];
  u32 play_count;
  u32 quiet;
};

// ---- sound cues --------------------------------------------------------------------------------

enum TtSfxCue : u32 {
  TT_SFX_CARD_FLICK = 0,
  TT_SFX_CARD_SLIDE = 1,
  TT_SFX_CARD_FLIP = 2,
  TT_SFX_CARD_SHUFFLE = 3,
  TT_SFX_DIE_FELT = 4,
  TT_SFX_DICE_CLATTER = 5,
  TT_SFX_DIE_RAIL = 6,
  TT_SFX_CHIP_CLACK = 7,
  TT_SFX_PAWN_WOOD = 8,
  TT_SFX_BAG_IN = 9,
  TT_SFX_BAG_OUT = 10,
  TT_SFX_COIN_FLIP = 11,
  TT_SFX_TABLE_AMBIENCE = 12,
  TT_SFX_COUNT = 13,
};
enum : u32 { TT_SFX_ENTRIES = 31 };

enum TtTableClip : u32 {
  TT_CLIP_TURN = 0,
  TT_CLIP_PING = 1,
  TT_CLIP_SWOOSH = 2,
  TT_CLIP_RATTLE = 3,
  TT_CLIP_RANDOMIZE = 4,
  TT_CLIP_TICK = 5,
  TT_CLIP_DIE_REST = 6,
  TT_CLIP_TIMER = 7,
  TT_CLIP_COUNT = 8,
};

// Variants of a cue kind and its first entry in the flat list of 31 (0 for kinds out of range).
u32 tt_sfx_variant_count(u32 kind);
u32 tt_sfx_first_entry(u32 kind);
// The asset path of an entry ("tabletop/sfx/card_flick_01.qxt" ...), null above 30.
const char* tt_sfx_entry_path(u32 entry);

// ---- table audio ---------------------------------------------------------------------------------
// The table plays through the engine's audio system (engine/audio/audio_ecs.h): the rig below owns
// its record and binds it as the world's "AudioSystem" resource.

// ---- the table's audio rig ------------------------------------------------------------------------

struct TtAudioRig {
  Arena* arena;                 // synthesised samples
  Allocator allocator;
  AudioSystem audio;            // the engine's audio system, bound as the world's "AudioSystem"
  EcsWorld* world;
  u32 rng;                      // seeded with 0xA0D10321
  u64 sounds[TT_SFX_ENTRIES];   // 0 for an entry that did not load
  u64 clips[TT_CLIP_COUNT];     // 0 for a clip that did not synthesise
  u64 stems[3];
  u64 ambience[4];              // room tone and the three stems
  u32 ambience_started;
  u32 ambience_silenced;
  f32 applied_master, applied_sfx, applied_ambience;  // -1 until first applied
  f32 ambience_gains[4];
  u8 last_variant[TT_SFX_COUNT];
  u32 play_count;
};

// Once a frame: mute and volume requests, bus gains on change, the listener, the ambience's start
// (once, when ready) and its cross-fade toward the room's preset. Nothing without rig or world.
void tt_audio_update(TtAudioRig* rig, EcsWorld* world, v3 eye, bool ambience_ready, f32 sfx_volume, f32 ambience_volume);
// One smoothing step of an ambience voice's gain toward its target.
f32 tt_audio_smooth_gain(TtAudioRig* rig, u32 voice, f32 current, f32 target, f32 seconds);

// Builds the rig: creates its AudioSystem and binds it to the world, loads the 31 cue entries
// through the world's AssetSystem, makes sources of the 8 clips and 3 stems, and binds the
// "TtAudioRigRef" resource to it.
void tt_audio_init(TtAudioRig* rig, EcsWorld* world);
// The rig bound to the world, or null.
TtAudioRig* tt_audio_rig_of(EcsWorld* world);
// Plays a cue kind; returns the voice (0 when nothing played).
u64 tt_audio_play_cue(TtAudioRig* rig, EcsWorld* world, u32 kind, f32 volume, f32 pitch, u32 positioned, v3 position);
u64 tt_audio_play_ui_cue(EcsWorld* world, u32 kind, f32 volume, f32 pitch);
u64 tt_audio_play_cue_at(EcsWorld* world, u32 kind, v3 position, f32 volume, f32 pitch);
void tt_audio_play_clip(TtAudioRig* rig, EcsWorld* world, u32 clip, u32 spatial, v3 position, f32 volume);
void tt_audio_play_clip_2d(EcsWorld* world, u32 clip, f32 volume);
// One received remote sound: dropped while muted; volume and pitch clamped.
void tt_net_sfx_play(EcsWorld* world, u32 kind, v3 position, f32 volume, f32 pitch);

// ---- remote table sounds --------------------------------------------------------------------------

// A table sound sent to the other players of a room (six 32-bit fields on the wire).
struct TtNetSfxRpc {
  u32 kind;           // cue kind 0..12
  f32 x, y, z;        // rounded to 0.01 by the sender
  f32 volume;         // 0.04..1
  f32 pitch;          // 0.55..1.85
};
static_assert(sizeof(TtNetSfxRpc) == 24, "TtNetSfxRpc layout");

// What the relay reads of one connection slot of the room.
struct TtNetSlotView {
  u32 in_use;
  u32 barred;         // status flags that close the slot
  u32 seat;           // 0..3, 4 and above for none
  u32 permission;     // 0 none, 1 seated players only, 2 and above always
};

// The record the sending side builds: position rounded to 0.01, volume and pitch clamped.
TtNetSfxRpc tt_net_sfx_make(u32 kind, v3 position, f32 volume, f32 pitch);
// A received record: floats that are not finite become 0.
void tt_net_sfx_sanitize(TtNetSfxRpc* rpc);
// The host's handling of a record from connection slot `sender` among 8 slots: skipped (0) for a
// kind of 13 or more, a sender of 8 or more, a sender slot not in use or barred, or one that may
// not act on the table; otherwise played here (unless dedicated) and the mask of the slots it is
// to be sent on to (in use and open, not the sender) returned.
u32 tt_net_sfx_relay(EcsWorld* world, const TtNetSfxRpc* rpc, u32 sender, const TtNetSlotView* slots, bool dedicated);
