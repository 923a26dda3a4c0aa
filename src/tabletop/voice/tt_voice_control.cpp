/*
 * Runs the per-frame voice step and keeps the seat bit masks (bit n is seat n) that the panel and
 * the netcode read. The step works out the player's seat and whether they may transmit, drives the
 * socket, capture and slots, then rebuilds local_speaking and flags a speaking report when talking
 * changes. Mutes live in two masks, the player's own and the host's, and muted_seats is their
 * merged result. Network messages feed net_speaking and host_muted_seats, and the panel functions
 * turn the same state into text.
 */
#include "tabletop/voice/tt_voice_control.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include "engine/audio/audio_system.h"

static bool voice_in_room(const char* code) { return code && strlen(code) == 8; }

const char* tt_voice_step(TtVoiceState* v, const TtVoiceFrame* f, AudioSystem* audio, f32 dt) {
  const char* toast = nullptr;
  v->clock += dt;
  // Typing in a text field releases push-to-talk, so a V in a message does not key the microphone.
  if (f->text_focus) {
    v->ptt_held = 0;
  } else {
    v->ptt_held = f->ptt_key ? 1u : 0u;
    // The first press also joins voice; releasing the key leaves enabled set.
    if (v->ptt_held && !v->enabled) {
      v->enabled = 1;
      toast = voice_in_room(f->room_code) ? "Joining voice chat..." : "Voice enabled (join an online room to connect)";
    }
  }
  u32 view = f->viewing_seat & 3;
  u32 header_seat = view;
  // Online, a spectator sends as seat 4 while view still names a real seat. Offline, the viewed
  // seat serves as both.
  if (f->online) {
    if (f->local_seat < 4) view = f->local_seat;
    header_seat = f->local_role == 0 ? 4 : view;
  }
  v->host_mutes_apply = (f->online && f->is_client) ? 1u : 0u;
  bool blocked = v->self_muted || (f->online && (f->local_role == 0 || (view < 4 && ((v->host_muted_seats >> view) & 1u))));

  tt_voice_connect(v, f->rooms_url, f->room_code, audio, header_seat, dt);
  bool talking = tt_voice_encode_send(v, audio, header_seat, blocked, dt);

  u32 speaking = (talking && view < 4) ? 1u << view : 0u;
  tt_voice_update_slots(v, audio, dt);
  // Stops before slot 8, the microphone test loopback. Slots were aged just above, so an expired
  // speak_hang no longer lights its seat.
  for (u32 s = 0; s < 8; ++s) {
    const VoicePeer* p = &v->peers[s];
    if (p->speak_hang > 0 && p->seat < 4 && !tt_voice_seat_muted(v, p->seat)) speaking |= 1u << p->seat;
  }
  v->local_speaking = speaking;
  // Reports only on a change of talking; a further change overwrites the pending values, leaving
  // the newest state.
  if ((talking ? 1u : 0u) != v->reported_talking) {
    v->reported_talking = talking ? 1u : 0u;
    v->speak_rpc_pending = 1;
    v->speak_rpc_seat = view;
    v->speak_rpc_speaking = v->reported_talking;
  }
  return toast;
}

const char* tt_voice_mute_check(TtVoiceState* v, u32 seat) {
  if (seat >= 4) return nullptr;
  if (v->host_mutes_apply && ((v->host_muted_seats >> seat) & 1u)) return "Seat is muted by the host";
  v->local_muted_seats ^= 1u << seat;
  // Rebuilt from both masks so that toggling never drops a host bit: local 0010 and host 0100,
  // toggling seat 0, gives local 0011 and merged 0111.
  v->muted_seats = v->local_muted_seats | (v->host_mutes_apply ? v->host_muted_seats : 0u);
  return nullptr;
}

bool tt_voice_seat_speaking(const TtVoiceState* v, u32 seat) {
  if (seat >= 4 || ((v->muted_seats >> seat) & 1u)) return false;
  return (((v->net_speaking | v->local_speaking) >> seat) & 1u) != 0;
}

void tt_voice_net_offline(TtVoiceState* v) {
  v->net_speaking = 0;
  v->host_muted_seats = 0;
  v->sent_host_mutes = 0;
  v->sent_host_mutes_joined = 0;
  v->clock_last_ms = 0;
  v->speak_rpc_pending = 0;
  v->muted_seats = v->local_muted_seats;
}

// A true result already records the mask as sent, so the caller must deliver out. The joined count
// is compared too, so a newcomer gets an unchanged mask.
bool tt_voice_host_mutes_due(TtVoiceState* v, u32 joined, TtNetVoiceRpc* out) {
  u32 mask = v->muted_seats & 15u;
  if (mask == v->sent_host_mutes && joined == v->sent_host_mutes_joined) return false;
  v->sent_host_mutes = mask;
  v->sent_host_mutes_joined = joined;
  out->seat = VOICE_RPC_HOST_MUTES;
  out->speaking = mask;
  return true;
}

bool tt_voice_host_take_speaking(TtVoiceState* v, bool seat_ok, u32 connection_seat, u32 speaking,
                                 TtNetVoiceRpc* relay) {
  if (!seat_ok || connection_seat >= 4) return false;
  u32 bit = 1u << connection_seat;
  // Cleared first, so a muted seat is relayed as silent even when it reports speaking.
  v->net_speaking &= ~bit;
  if (!(v->muted_seats & bit) && speaking) v->net_speaking |= bit;
  relay->seat = connection_seat;
  relay->speaking = (v->net_speaking & bit) ? 1u : 0u;
  return true;
}

void tt_voice_client_take(TtVoiceState* v, const TtNetVoiceRpc* m) {
  if (m->seat == VOICE_RPC_HOST_MUTES) {
    v->host_muted_seats = m->speaking & 15u;
    v->muted_seats = v->host_muted_seats | v->local_muted_seats;
  } else if (m->seat < 4) {
    if (m->speaking) v->net_speaking |= 1u << m->seat;
    else v->net_speaking &= ~(1u << m->seat);
  }
}

void tt_voice_status_text(const TtVoiceState* v, bool in_room, char* out, u32 capacity) {
  // Tested before the plain denial, since a denied microphone still allows listening.
  if (v->mic_denied && v->voice_connected)
    snprintf(out, capacity, "%s (%u peers)", "Connected (listen only \xE2\x80\x94 mic denied)", v->peer_count);
  else if (v->mic_denied) snprintf(out, capacity, "Microphone permission denied");
  else if (v->voice_connected) snprintf(out, capacity, "%s (%u peers)", "Connected (Opus Voice)", v->peer_count);
  else if (v->enabled && in_room) snprintf(out, capacity, "Connecting voice...");
  else if (v->enabled) snprintf(out, capacity, "Join an online room to connect voice");
  else if (v->mic_test) snprintf(out, capacity, "Mic test loopback active");
  else snprintf(out, capacity, "Disconnected (click Join Voice or hold V)");
}

f32 tt_voice_level_fraction(const TtVoiceState* v) {
  // The meter is full from a level of about 0.167; 0.1 gives 0.6.
  f32 f = v->level * 6.0f;
  return f < 0 ? 0 : (f > 1 ? 1 : f);
}

void tt_voice_volume_step(TtVoiceState* v, f32 delta) {
  f32 x = v->volume + delta;
  v->volume = x < 0 ? 0 : (x > 1 ? 1 : x);
}

void tt_voice_volume_text(const TtVoiceState* v, char* out, u32 capacity) {
  // Rounds instead of truncating, so 0.996 shows 100%.
  snprintf(out, capacity, "Vol %d%%", (int)lroundf(v->volume * 100.0f));
}

void tt_voice_seat_row_text(const TtVoiceState* v, u32 seat, const char* seat_name, char* out, u32 capacity) {
  const char* suffix = "";
  // With both mutes set, the host's label wins.
  if (tt_voice_seat_speaking(v, seat)) suffix = "  [SPEAKING]";
  else if (seat < 4 && ((v->host_muted_seats >> seat) & 1u)) suffix = "  [HOST MUTED]";
  else if (tt_voice_seat_muted(v, seat)) suffix = "  [MUTED]";
  snprintf(out, capacity, "%s%s", seat_name, suffix);
}
