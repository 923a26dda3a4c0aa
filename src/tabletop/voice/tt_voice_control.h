// Voice chat's game side without the world: the per-frame voice step (push-to-talk, the voice
// seat, who may transmit, slot ageing and the speaking mask), the per-seat mutes, the host's mute
// broadcast and speaking relay as the netcode carries them in `TtNetVoiceRpc` (seat 256: the
// host's muted-seat mask; seats 0..3: speaking 0 or 1), and the voice panel's texts and figures.
#pragma once

#include "lib/base/base_types.h"
#include "tabletop/tt_net_components.h"
#include "tabletop/voice/tt_voice.h"

static constexpr u32 VOICE_RPC_HOST_MUTES = 256;

// What the frame knows about the player and the room.
struct TtVoiceFrame {
  u32 online;        // the net state is online
  u32 is_client;     // a guest (the host's mutes apply)
  u32 local_seat;    // 0..3, or 4 and above without a seat
  u32 local_role;    // 0 spectator
  u32 viewing_seat;  // the turn tracker's viewing seat
  u32 text_focus;    // a text field holds the keyboard focus
  u32 ptt_key;       // the voice key (V) is held
  const char* rooms_url;
  const char* room_code;  // "" when not in a room
};

// The per-frame voice step; returns a toast text to show (or null).
const char* tt_voice_step(TtVoiceState* v, const TtVoiceFrame* f, AudioSystem* audio, f32 dt);
// Toggles whether this player hears a seat; returns "Seat is muted by the host" when the host's
// mute holds it, else null.
const char* tt_voice_mute_check(TtVoiceState* v, u32 seat);
bool tt_voice_seat_speaking(const TtVoiceState* v, u32 seat);

// Netcode side. Leaving the room or the netcode stopping clears the net-borne state.
void tt_voice_net_offline(TtVoiceState* v);
// Host: true when the mute mask must go to every guest (it changed, or the joined count did).
bool tt_voice_host_mutes_due(TtVoiceState* v, u32 joined, TtNetVoiceRpc* out);
// Host: a guest's speaking report, judged by the seat of its connection record (the message's own
// seat is not trusted); seat_ok is false for spectators and connections without a seat. Returns
// true with the report to relay to the other guests.
bool tt_voice_host_take_speaking(TtVoiceState* v, bool seat_ok, u32 connection_seat, u32 speaking,
                                 TtNetVoiceRpc* relay);
// Client: a message from the host (mutes or a speaking report).
void tt_voice_client_take(TtVoiceState* v, const TtNetVoiceRpc* m);

// Panel.
void tt_voice_status_text(const TtVoiceState* v, bool in_room, char* out, u32 capacity);
f32 tt_voice_level_fraction(const TtVoiceState* v);
void tt_voice_volume_step(TtVoiceState* v, f32 delta);
// "Vol 100%".
void tt_voice_volume_text(const TtVoiceState* v, char* out, u32 capacity);
// The seat row: its name with "  [SPEAKING]", "  [HOST MUTED]", "  [MUTED]" or nothing.
void tt_voice_seat_row_text(const TtVoiceState* v, u32 seat, const char* seat_name, char* out, u32 capacity);
