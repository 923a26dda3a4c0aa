// Voice chat of a room: the voice socket to the room service's relay, the 8-byte packet header, the
// per-slot Opus decoders with their 60 ms pre-buffer and loss concealment, and the capture step that
// cleans the microphone, gates and encodes it into 20 ms Opus frames. The socket and the microphone
// are reached through small function records so the same code runs over a WebSocket and a real
// microphone in the game and over in-memory stand-ins in tests. Main lane only.
#pragma once

#include "lib/base/base_arena.h"
#include "lib/base/base_string.h"
#include "lib/base/base_types.h"
#include "lib/codec/opus/opus_decoder.h"
#include "lib/codec/opus/opus_encoder.h"
#include "os/http/os_websocket.h"
#include "tabletop/voice/voice_dsp.h"

struct AudioSystem;
struct Microphone;

static constexpr u32 VOICE_RATE = 48000;
static constexpr u32 VOICE_FRAME = 960;  // 20 ms
static constexpr u32 VOICE_HEADER_BYTES = 8;
static constexpr u32 VOICE_MAX_OPUS_BYTES = 1275;
static constexpr u32 VOICE_MAX_PACKET = VOICE_HEADER_BYTES + VOICE_MAX_OPUS_BYTES;  // 1283
static constexpr u32 VOICE_SLOTS = 9;        // relay slots 0..7, slot 8 the microphone test loopback
static constexpr u32 VOICE_TEST_SLOT = 8;
static constexpr u32 VOICE_CAPTURE_RING = 7680;
static constexpr u32 VOICE_PREBUFFER_FRAMES = 2880;  // 60 ms
static constexpr u32 VOICE_SEND_QUEUE_LIMIT = 8192;
static constexpr u32 VOICE_RECV_PER_FRAME = 32;
static constexpr f32 VOICE_SLOT_SILENCE_STOP = 0.38f;
static constexpr f32 VOICE_SPEECH_HANG = 0.3f;
static constexpr f32 VOICE_KEEPALIVE_SECONDS = 20.0f;

static constexpr u8 VOICE_MAGIC = 0x56;
static constexpr u8 VOICE_VERSION = 1;
static constexpr u8 VOICE_FLAG_VOICE = 1;
static constexpr u8 VOICE_FLAG_HELLO = 2;
static constexpr u8 VOICE_FLAG_SLOT_LEFT = 4;
static constexpr u8 VOICE_FLAG_SLOT_ASSIGN = 8;
static constexpr u8 VOICE_FLAG_STOPPED = 16;

// One parsed packet header; payload points into the message.
struct VoiceHeader {
  u8 seat;
  u8 flags;
  u16 sequence;
  u8 slot;  // low 3 bits of byte 6
  u8 count;
  const u8* payload;
  u32 payload_length;
};

// False for a non-binary message, fewer than 8 or more than 1283 bytes, a wrong magic or version,
// or a seat above 4.
bool voice_packet_parse(const u8* bytes, u32 length, bool binary, VoiceHeader* out);
// Writes the 8 header bytes (seat above 4 is written as 4, slot & 7, count 0).
void voice_packet_write_header(u8* out, u32 seat, u8 flags, u16 sequence, u8 slot);

// The voice socket as functions over an opaque connection (the OS WebSocket in the game).
struct VoiceTransport {
  void* user;
  void* (*connect)(void* user, const char* url);  // null when it cannot be created
  u32 (*state)(void* user, void* conn);           // WS_STATE_*
  bool (*recv)(void* user, void* conn, WsMessage* out, Allocator* allocator);
  bool (*send_binary)(void* user, void* conn, const void* bytes, u32 n);
  u32 (*send_pending)(void* user, void* conn);
  void (*close)(void* user, void* conn);
};

// The microphone as functions (the engine microphone in the game).
struct VoiceMicIo {
  void* user;
  u32 (*permission)(void* user);  // 0 undetermined, 1 granted, 2 denied
  void (*request_permission)(void* user);
  bool (*is_open)(void* user);
  bool (*open)(void* user, bool system_voice_processing);  // 48000 samples per second
  u32 (*rate)(void* user);
  i32 (*read)(void* user, f32* out, i32 frames);
  void (*close)(void* user);
};

VoiceTransport voice_transport_websocket(void);
VoiceMicIo voice_mic_engine(Microphone* mic);

struct VoicePeer {
  OpusDecoder* decoder;
  u64 stream;
  u64 voice;
  u8 seat;
  u16 last_seq;
  u32 has_seq;
  u32 active;
  u32 playing;
  f32 speak_hang;
  f32 silence;
  u32 seat_bound;  // the slot's seat was taken from its first voice frame
};

struct TtVoiceState {
  u32 panel_shown;
  u32 enabled;
  u32 always_on;
  u32 self_muted;
  u32 ptt_held;
  u32 mic_test;
  u32 noise_cancel;
  u32 os_aec;
  u32 applied_aec;
  u32 host_mutes_apply;
  u32 muted_seats;
  u32 local_muted_seats;
  u32 host_muted_seats;
  u32 sent_host_mutes, sent_host_mutes_joined;
  u32 clock_last_ms;
  u32 local_speaking;
  u32 net_speaking;
  u32 peer_count;
  u32 mic_active;
  u32 mic_permission_asked;
  u32 mic_denied;
  u32 voice_connected;
  u32 reported_talking;
  u32 talking;
  u32 speak_rpc_pending, speak_rpc_seat, speak_rpc_speaking;
  // Seats (bits 0..3, bit 4 for spectators) that connected players hold; received frames claiming
  // any other seat are dropped. Set by the caller from the room's players every frame.
  u32 held_seats;
  f32 volume;
  f32 level;
  f32 vad_hang;
  f32 clock;
  f32 keepalive_timer;
  f32 reconnect_wait;
  f32 reconnect_delay;
  u16 send_seq;
  u8 own_slot;
  String64Bytes voice_room;
  void* voice_socket;
  u32 greeted;
  Arena* arena;
  Allocator alloc;
  Arena* recv_arena;  // the message being read
  Allocator recv_alloc;
  VoiceDsp dsp;
  OpusEncoder* encoder;
  f32* capture_ring;
  u32 capture_fill;
  f32* decode_buf;
  i16* pcm_buf;
  u8* packet_buf;
  f32* mic_scratch;  // 3840 samples read from the microphone per frame
  VoicePeer peers[VOICE_SLOTS];
  VoiceTransport transport;
  VoiceMicIo mic;
};

// Everything zero except volume 1, noise suppression on, the 0.5 s first back-off and the given
// socket and microphone functions.
void tt_voice_state_init(TtVoiceState* v, const VoiceTransport* transport, const VoiceMicIo* mic);
// Closes the socket and the microphone and frees the decoders, streams and voice memory.
void tt_voice_state_destroy(TtVoiceState* v, AudioSystem* audio);
// Creates the voice memory, encoder, buffers and processing state on first use.
bool tt_voice_ready(TtVoiceState* v);
// "wss://host/voice/CODE?mode=opus" from the room service base (trailing "/" removed).
void tt_voice_url(char* out, u32 capacity, const char* rooms_url, const char* room_code);
// The per-frame socket step: connection, greeting, keepalive, back-off and receive.
void tt_voice_connect(TtVoiceState* v, const char* rooms_url, const char* room_code, AudioSystem* audio,
                      u32 seat, f32 dt);
void tt_voice_send_control(TtVoiceState* v, u32 seat, u8 flags);
void tt_voice_disconnect(TtVoiceState* v, AudioSystem* audio);
// Acts on one received message (slot assignment, slot left, stopped talking or a voice frame).
void tt_voice_receive_packet(TtVoiceState* v, AudioSystem* audio, const u8* bytes, u32 length, bool binary);
void tt_voice_play_packet(TtVoiceState* v, AudioSystem* audio, u32 slot, const u8* payload, u32 length, u16 sequence,
                          bool muted);
// Silences a slot: clears its flags, fades its voice out over 0.02 s and drops its queued samples.
void tt_voice_silence_slot(TtVoiceState* v, AudioSystem* audio, u32 slot);
// The per-frame capture step; returns whether the player talks this frame.
bool tt_voice_encode_send(TtVoiceState* v, AudioSystem* audio, u32 seat, bool blocked, f32 dt);
// Ages the playing slots (stopping those silent for 0.38 s) and their speaking indicators.
void tt_voice_update_slots(TtVoiceState* v, AudioSystem* audio, f32 dt);
// True when seat < 4 and its bit is set in host_muted_seats or muted_seats.
bool tt_voice_seat_muted(const TtVoiceState* v, u32 seat);
