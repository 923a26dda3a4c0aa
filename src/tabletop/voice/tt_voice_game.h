// Voice chat inside the game: the TtVoiceState singleton of the game world (with the engine
// microphone and the WebSocket voice socket unless the caller gives others), the per-frame voice
// step fed from the game's net state, its room and the table's viewing seat, and the netcode step
// that carries the host's seat mutes and the players' speaking reports as TtNetVoiceRpc through
// the table's net state. Main lane only.
#pragma once

#include "lib/base/base_types.h"
#include "tabletop/voice/tt_voice.h"

struct AudioSystem;
struct EcsWorld;
struct TtNet;

// Registers and fills the singleton (a second call returns the existing one). Null transport or
// microphone: the OS WebSocket and the engine microphone.
TtVoiceState* tt_voice_init(EcsWorld* world, const VoiceTransport* transport, const VoiceMicIo* mic);
// The singleton, or null when the world has none.
TtVoiceState* tt_voice_find(EcsWorld* world);
// Closes the socket and the microphone and frees the voice memory (the singleton stays, reset).
void tt_voice_release(EcsWorld* world, AudioSystem* audio);

// Seats the room's connected players hold (bits 0..3, bit 4 for players without a seat). The host
// knows its connection records; a guest knows the seats of the replicated table and lets seatless
// frames through, since it cannot tell its fellow spectators.
u32 tt_voice_held_seats(const TtNet* net, EcsWorld* world);

// The per-frame voice step: push-to-talk (the frame's TableIntent push_to_talk flag, taken and
// cleared here; ignored while a text field has the focus), seats, the voice socket to
// "/voice/<code>?mode=opus" of the room service while in a room, capture, playback slots and the
// speaking mask. Returns the toast text shown (or null).
const char* tt_voice_frame(EcsWorld* world, TtNet* net, AudioSystem* audio, bool text_focus, f32 dt);

// The netcode step: with the netcode not running the net-borne state is cleared; else the host
// sends its mutes when they or the joined count changed, a queued speaking report goes out, and
// received TtNetVoiceRpc messages are taken (a guest: mutes and speaking; the host: speaking
// reports judged by the sender's connection record and relayed to the other guests).
void tt_voice_net_update(TtNet* net, EcsWorld* world);
