/*
 * Carries players' voices over a room's socket: microphone samples are filtered, encoded as Opus
 * and sent, and received packets are decoded into one audio stream per slot. It all works on one
 * TtVoiceState, whose buffers and codecs tt_voice_ready makes when they are first needed.
 * tt_voice_connect expects to be called repeatedly with the elapsed time: it moves the connection
 * on a step and, once it is open, hands messages to tt_voice_receive_packet, which passes speech
 * to tt_voice_play_packet. tt_voice_encode_send is the way out, and for a microphone test it plays
 * its own packets through a separate slot. tt_voice_update_slots runs the slots' timers and pauses
 * those gone quiet.
 */
#include "tabletop/voice/tt_voice.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include "engine/audio/audio_system.h"
#include "engine/audio/microphone.h"
#include "os/core/os_log.h"

// ---------------------------------------------------------------------------------------------
// Packets

bool voice_packet_parse(const u8* bytes, u32 length, bool binary, VoiceHeader* out) {
  // Everything is checked before the first write, so out is untouched when the result is false.
  // Text messages are refused along with packets that are too short or too long.
  if (!binary || !bytes || length < VOICE_HEADER_BYTES || length > VOICE_MAX_PACKET) return false;
  if (bytes[0] != VOICE_MAGIC || bytes[1] != VOICE_VERSION || bytes[2] > 4) return false;
  out->seat = bytes[2];
  out->flags = bytes[3];
  // The low byte comes first: 0x34, 0x12 is sequence 0x1234.
  out->sequence = (u16)(bytes[4] | (bytes[5] << 8));
  // Masked to 0..7, so the slot can index the peers without another check.
  out->slot = bytes[6] & 7;
  out->count = bytes[7];
  // Points into the caller's bytes and is good only as long as they are.
  out->payload = bytes + VOICE_HEADER_BYTES;
  out->payload_length = length - VOICE_HEADER_BYTES;
  return true;
}

// Fills exactly the header's bytes; the payload, if any, is placed behind it by the caller.
void voice_packet_write_header(u8* out, u32 seat, u8 flags, u16 sequence, u8 slot) {
  out[0] = VOICE_MAGIC;
  out[1] = VOICE_VERSION;
  // Seats above 4 are sent as 4, the highest value voice_packet_parse accepts.
  out[2] = (u8)(seat > 4 ? 4 : seat);
  out[3] = flags;
  out[4] = (u8)(sequence & 0xFF);
  out[5] = (u8)(sequence >> 8);
  out[6] = slot & 7;
  // The count that a receiver reads as the number of peers; a header written here leaves it 0.
  out[7] = 0;
}

// ---------------------------------------------------------------------------------------------
// The game's socket and microphone

static void* ws_connect_fn(void*, const char* url) {
  WebSocketDesc d = {};
  d.url = url;
  d.max_message_size = 4096;
  return os_ws_connect(&d);
}
static u32 ws_state_fn(void*, void* c) { return os_ws_state((WebSocket*)c); }
static bool ws_recv_fn(void*, void* c, WsMessage* out, Allocator* a) { return os_ws_recv((WebSocket*)c, out, a); }
static bool ws_send_fn(void*, void* c, const void* b, u32 n) { return os_ws_send_binary((WebSocket*)c, b, n); }
static u32 ws_pending_fn(void*, void* c) { return os_ws_send_pending((WebSocket*)c); }
static void ws_close_fn(void*, void* c) { os_ws_close((WebSocket*)c); }

// The user pointer stays null because these functions ignore it; the connection itself is passed
// to them as the second argument.
VoiceTransport voice_transport_websocket(void) {
  VoiceTransport t = {};
  t.connect = ws_connect_fn;
  t.state = ws_state_fn;
  t.recv = ws_recv_fn;
  t.send_binary = ws_send_fn;
  t.send_pending = ws_pending_fn;
  t.close = ws_close_fn;
  return t;
}

// Answers 1 (granted) or 2 (denied) but not 0 (still to be asked), so tt_voice_encode_send has no
// cause to call the empty request function below.
static u32 mic_permission_fn(void*) { return microphone_supported() ? 1u : 2u; }
static void mic_request_fn(void*) {}
static bool mic_is_open_fn(void* u) { return ((Microphone*)u)->open != 0; }
static bool mic_open_fn(void* u, bool aec) {
  MicrophoneDesc d = {};
  d.sample_rate = (i32)VOICE_RATE;
  // One switch governs all three system filters: with aec true they all stay on, otherwise all are
  // turned off.
  d.disable_echo_cancellation = aec ? 0u : 1u;
  d.disable_noise_suppression = aec ? 0u : 1u;
  d.disable_gain_control = aec ? 0u : 1u;
  return microphone_open((Microphone*)u, &d);
}
static u32 mic_rate_fn(void* u) { return microphone_sample_rate((Microphone*)u); }
static i32 mic_read_fn(void* u, f32* out, i32 n) { return microphone_read((Microphone*)u, out, n); }
static void mic_close_fn(void* u) { microphone_close((Microphone*)u); }

// Opens nothing; it only ties the functions to mic, which has to outlive the returned table.
VoiceMicIo voice_mic_engine(Microphone* mic) {
  VoiceMicIo m = {};
  m.user = mic;
  m.permission = mic_permission_fn;
  m.request_permission = mic_request_fn;
  m.is_open = mic_is_open_fn;
  m.open = mic_open_fn;
  m.rate = mic_rate_fn;
  m.read = mic_read_fn;
  m.close = mic_close_fn;
  return m;
}

// ---------------------------------------------------------------------------------------------
// State and memory

void tt_voice_state_init(TtVoiceState* v, const VoiceTransport* transport, const VoiceMicIo* mic) {
  // Clears without releasing anything, so a state that still owns a socket, arenas or codecs must
  // go through tt_voice_state_destroy first.
  memset(v, 0, sizeof(*v));
  v->volume = 1.0f;
  v->noise_cancel = 1;
  // The same first delay that tt_voice_connect goes back to after a successful connection.
  v->reconnect_delay = 0.5f;
  if (transport) v->transport = *transport;
  if (mic) v->mic = *mic;
}

void tt_voice_state_destroy(TtVoiceState* v, AudioSystem* audio) {
  // Goes first, while the streams it quiets still exist.
  tt_voice_disconnect(v, audio);
  if (v->mic.is_open && v->mic.is_open(v->mic.user)) v->mic.close(v->mic.user);
  for (u32 s = 0; s < VOICE_SLOTS; ++s) {
    VoicePeer* p = &v->peers[s];
    // The playing voice is stopped before the stream it reads from is released.
    if (p->voice && audio) audio_voice_stop(audio, p->voice, 0);
    if (p->stream && audio) audio_source_release(audio, p->stream);
    opus_decoder_destroy(p->decoder);
    memset(p, 0, sizeof(*p));
  }
  // Encoder and decoders took their memory from the arena, so they are destroyed before it.
  if (v->encoder) opus_encoder_destroy(v->encoder);
  v->encoder = nullptr;
  if (v->arena) arena_destroy(v->arena);
  v->arena = nullptr;
  if (v->recv_arena) arena_destroy(v->recv_arena);
  v->recv_arena = nullptr;
  v->dsp.ready = 0;
}

// Makes whatever is still missing and returns true once all of it exists. Each part is tested by
// itself, so a call after a failure carries on with the parts not yet made, and later calls
// allocate nothing. The receive, playback and capture paths all call it before touching the
// buffers.
bool tt_voice_ready(TtVoiceState* v) {
  if (!v->arena) {
    v->arena = ARENA_CREATE(8ull << 20, 256ull << 10);
    if (!v->arena) return false;
    arena_set_name(v->arena, "voice");
    arena_allocator(&v->alloc, v->arena);
  }
  if (!v->recv_arena) {
    // A separate arena because it is reset before each received message; anything meant to last
    // would be lost in it.
    v->recv_arena = ARENA_CREATE(1ull << 20, 64ull << 10);
    if (!v->recv_arena) return false;
    arena_set_name(v->recv_arena, "voice: received messages");
    arena_allocator(&v->recv_alloc, v->recv_arena);
  }
  if (!v->dsp.ready && !voice_dsp_init(&v->dsp, &v->alloc)) return false;
  if (!v->encoder) {
    OpusEncoderDesc d = {};
    d.channels = 1;
    d.bitrate = 48000;
    d.complexity = 6;
    d.constrained_vbr = 1;
    v->encoder = opus_encoder_create(&d, &v->alloc);
    if (!v->encoder) return false;
  }
  if (!v->capture_ring) v->capture_ring = (f32*)v->alloc.alloc(v->alloc.ctx, VOICE_CAPTURE_RING * sizeof(f32), 64, 1);
  if (!v->decode_buf) v->decode_buf = (f32*)v->alloc.alloc(v->alloc.ctx, VOICE_FRAME * sizeof(f32), 64, 1);
  if (!v->pcm_buf) v->pcm_buf = (i16*)v->alloc.alloc(v->alloc.ctx, VOICE_FRAME * sizeof(i16), 64, 1);
  if (!v->packet_buf) v->packet_buf = (u8*)v->alloc.alloc(v->alloc.ctx, VOICE_MAX_PACKET, 64, 1);
  // Holds 3840 samples, the most tt_voice_encode_send asks the microphone for in one read; the two
  // numbers have to change together.
  if (!v->mic_scratch) v->mic_scratch = (f32*)v->alloc.alloc(v->alloc.ctx, 3840 * sizeof(f32), 64, 1);
  return v->capture_ring && v->decode_buf && v->pcm_buf && v->packet_buf && v->mic_scratch;
}

// A seat counts as muted when either the host's or the local mask has its bit: masks 0001 and 0100
// mute seats 0 and 2. Numbers from 4 up are not seats at the table and are not muted.
bool tt_voice_seat_muted(const TtVoiceState* v, u32 seat) {
  if (seat >= 4) return false;
  return ((v->host_muted_seats | v->muted_seats) >> seat) & 1u;
}

// ---------------------------------------------------------------------------------------------
// Socket

void tt_voice_url(char* out, u32 capacity, const char* rooms_url, const char* room_code) {
  char base[512];
  snprintf(base, sizeof base, "%s", rooms_url ? rooms_url : "");
  // Slashes at the end are removed, so the path added below starts with just one.
  size_t n = strlen(base);
  while (n > 0 && base[n - 1] == '/') base[--n] = 0;
  // A web address becomes the matching socket address, https to wss and http to ws, by skipping
  // the old scheme's 8 or 7 characters. Any other base is used as given.
  if (strncmp(base, "https://", 8) == 0) snprintf(out, capacity, "wss://%s/voice/%s?mode=opus", base + 8, room_code);
  else if (strncmp(base, "http://", 7) == 0) snprintf(out, capacity, "ws://%s/voice/%s?mode=opus", base + 7, room_code);
  else snprintf(out, capacity, "%s/voice/%s?mode=opus", base, room_code);
}

// Waits for the current delay and doubles the next one up to 8 seconds: failures in a row wait
// 0.5, 1, 2, 4, 8 and then 8 seconds again.
static void voice_back_off(TtVoiceState* v) {
  v->reconnect_wait = v->reconnect_delay;
  f32 next = v->reconnect_delay * 2.0f;
  v->reconnect_delay = next > 8.0f ? 8.0f : next;
}

// Quiets a slot but keeps its decoder, stream and voice for later use. With has_seq cleared the
// next packet is taken whatever its sequence number. The binding to a seat is left to the callers.
void tt_voice_silence_slot(TtVoiceState* v, AudioSystem* audio, u32 slot) {
  VoicePeer* p = &v->peers[slot];
  p->has_seq = 0;
  p->active = 0;
  p->playing = 0;
  p->speak_hang = 0;
  p->silence = 0;
  if (audio) {
    if (p->voice) audio_voice_set_paused(audio, p->voice, true, 0.02f);
    if (p->stream) audio_stream_clear(audio, p->stream);
  }
}

// Leaves the reconnect delay and wait alone: whether to back off or start at once is the caller's
// decision. Without a socket it only resets the state.
void tt_voice_disconnect(TtVoiceState* v, AudioSystem* audio) {
  if (v->voice_socket && v->transport.close) v->transport.close(v->transport.user, v->voice_socket);
  v->voice_socket = nullptr;
  memset(&v->voice_room, 0, sizeof v->voice_room);
  v->voice_connected = 0;
  v->greeted = 0;
  v->peer_count = 0;
  v->keepalive_timer = 0;
  for (u32 s = 0; s < VOICE_SLOTS; ++s) {
    tt_voice_silence_slot(v, audio, s);
    // A slot that left may be taken by another player: its seat is learned again.
    v->peers[s].seat_bound = 0;
  }
}

// Sends a bare header. It carries the current sequence number without using it up, so the next
// voice frame has the same one and receivers see no gap.
void tt_voice_send_control(TtVoiceState* v, u32 seat, u8 flags) {
  if (!v->voice_socket || !v->packet_buf || !v->transport.state) return;
  if (v->transport.state(v->transport.user, v->voice_socket) != WS_STATE_OPEN) return;
  u8 header[VOICE_HEADER_BYTES];
  voice_packet_write_header(header, seat, flags, v->send_seq, v->own_slot);
  v->transport.send_binary(v->transport.user, v->voice_socket, header, VOICE_HEADER_BYTES);
}

// Sorts a packet by its flags; the first that matches decides, so a packet with a slot flag is not
// played even if it has a payload.
void tt_voice_receive_packet(TtVoiceState* v, AudioSystem* audio, const u8* bytes, u32 length, bool binary) {
  VoiceHeader h;
  if (!voice_packet_parse(bytes, length, binary, &h)) return;
  // Taken from each well-formed packet, including those that are ignored further down.
  v->peer_count = h.count;
  VoicePeer* p = &v->peers[h.slot];
  if (h.flags & VOICE_FLAG_SLOT_ASSIGN) {
    v->voice_connected = 1;
    // The server's packet names our own slot in its slot field; it goes into the headers sent from
    // now on.
    v->own_slot = h.slot;
  } else if (h.flags & VOICE_FLAG_SLOT_LEFT) {
    tt_voice_silence_slot(v, audio, h.slot);
    // Lets the next player in this slot bind another seat.
    p->seat_bound = 0;
  } else if (h.flags & VOICE_FLAG_STOPPED) {
    // Ends the speaking mark only; sound already queued still plays out.
    p->speak_hang = 0;
  } else if (h.payload_length > 0) {
    // The header's seat is the sender's own claim: a slot keeps the seat of its first frame, and a
    // claim of another seat, or of a seat no connected player holds, is not heard.
    if (p->seat_bound && p->seat != h.seat) return;
    if (!((v->held_seats >> h.seat) & 1u)) return;
    p->seat = h.seat;
    p->seat_bound = 1;
    p->active = 1;
    // A frame without the voice flag is still played, but it ends the speaking mark at once.
    p->speak_hang = (h.flags & VOICE_FLAG_VOICE) ? VOICE_SPEECH_HANG : 0.0f;
    // A muted packet is still passed on, because tt_voice_play_packet has to follow the sequence
    // numbers.
    bool muted = h.seat < 4 && tt_voice_seat_muted(v, h.seat);
    tt_voice_play_packet(v, audio, h.slot, h.payload, h.payload_length, h.sequence, muted);
  }
}

void tt_voice_connect(TtVoiceState* v, const char* rooms_url, const char* room_code, AudioSystem* audio, u32 seat,
                      f32 dt) {
  // Runs when voice is off or there is no code of exactly 8 characters. The wait is cleared too,
  // so switching voice on again connects without delay.
  if (!v->enabled || !room_code || strlen(room_code) != 8) {
    if (v->voice_socket) tt_voice_disconnect(v, audio);
    v->reconnect_delay = 0.5f;
    v->reconnect_wait = 0;
    return;
  }
  // After a change of room the old connection is dropped and the code below goes on to open the
  // new one.
  if (v->voice_socket && strcmp(v->voice_room.value, room_code) != 0) tt_voice_disconnect(v, audio);
  if (!v->voice_socket) {
    if (v->reconnect_wait > 0) {
      v->reconnect_wait -= dt;
      if (v->reconnect_wait < 0) v->reconnect_wait = 0;
      // Returns even when the wait has just run out; the attempt follows in the next call.
      return;
    }
    char url[640];
    tt_voice_url(url, sizeof url, rooms_url, room_code);
    // A socket returned here is usually still connecting; later calls watch its state until it
    // opens or fails.
    v->voice_socket = v->transport.connect ? v->transport.connect(v->transport.user, url) : nullptr;
    if (v->voice_socket) {
      string64_set(&v->voice_room, room_code);
      v->greeted = 0;
      v->keepalive_timer = 0;
      LOG_INFO("voice", "voice: connecting to room %", room_code);
    } else {
      voice_back_off(v);
    }
    return;
  }
  u32 state = v->transport.state(v->transport.user, v->voice_socket);
  if (state == WS_STATE_CLOSED || state == WS_STATE_FAILED) {
    LOG_WARN("voice", "voice: room socket closed (state %), reconnecting", state);
    // Must come before the back-off: it clears voice_socket, and the next calls then wait and
    // connect afresh.
    tt_voice_disconnect(v, audio);
    voice_back_off(v);
    return;
  }
  if (state != WS_STATE_OPEN) return;
  if (!v->greeted) {
    v->greeted = 1;
    v->voice_connected = 1;
    // Reaching the open state resets the delay, so only failures in a row make the waits longer.
    v->reconnect_delay = 0.5f;
    tt_voice_send_control(v, seat, VOICE_FLAG_HELLO);
  }
  // Voice frames set this timer back to 0 as well, so the repeated greeting is due only after a
  // stretch without sending.
  v->keepalive_timer += dt;
  if (v->keepalive_timer >= VOICE_KEEPALIVE_SECONDS) {
    v->keepalive_timer = 0;
    tt_voice_send_control(v, seat, VOICE_FLAG_HELLO);
  }
  // The loop below needs the receive arena and its allocator.
  if (!tt_voice_ready(v)) return;
  // Limits the messages handled in one call, so a backlog is spread over several frames.
  for (u32 i = 0; i < VOICE_RECV_PER_FRAME; ++i) {
    // Each message lives in the receive arena until the next one.
    arena_reset(v->recv_arena);
    WsMessage m = {};
    bool got = v->transport.recv(v->transport.user, v->voice_socket, &m, &v->recv_alloc);
    // Works on bytes in the receive arena and must finish with them here, as the next round resets
    // it.
    if (got) tt_voice_receive_packet(v, audio, m.data, m.length, m.kind == WS_KIND_BINARY);
    if (!got) break;
  }
}

// ---------------------------------------------------------------------------------------------
// Playback

static void voice_queue(TtVoiceState* v, AudioSystem* audio, VoicePeer* p, i32 samples) {
  // A failed decode gives a negative count and queues nothing.
  if (samples <= 0) return;
  if (samples > (i32)VOICE_FRAME) samples = VOICE_FRAME;
  for (i32 i = 0; i < samples; ++i) {
    f32 x = v->decode_buf[i];
    // Without the limit a loud sample could leave the 16-bit range in the conversion below.
    x = x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
    v->pcm_buf[i] = (i16)(x * 32767.0f);
  }
  // The stream takes bytes, two for each mono sample: 480 samples are 960 bytes.
  audio_stream_push(audio, p->stream, v->pcm_buf, (u32)samples * 2);
}

void tt_voice_play_packet(TtVoiceState* v, AudioSystem* audio, u32 slot, const u8* payload, u32 length, u16 sequence,
                          bool muted) {
  // Feeds one packet to a slot and starts its voice once enough sound is waiting. Received speech
  // and the microphone test both come through here.
  if (!audio || slot >= VOICE_SLOTS || !tt_voice_ready(v)) return;
  VoicePeer* p = &v->peers[slot];
  // The decoder and the stream are made with the slot's first packet and kept until
  // tt_voice_state_destroy.
  if (!p->decoder) p->decoder = opus_decoder_create(1, &v->alloc);
  if (!p->stream) {
    AudioStreamDesc d = {};
    d.sample_rate = VOICE_RATE;
    d.channels = 1;
    d.sizing = 1;
    d.latency_seconds = 0.24f;
    p->stream = audio_source_create_stream(audio, &d);
  }
  if (!p->decoder || !p->stream) return;
  // The decoder takes CELT-only packets (TOC configurations 16..31): anything else a peer sends is
  // dropped here, before it reaches the decoder and its error log once per packet.
  if (payload && length > 0 && (payload[0] >> 3) < 16) return;
  // A repeated or late packet (not newer than the slot's last) would play twice or out of order.
  u16 gap = (u16)(sequence - p->last_seq);
  if (p->has_seq && (gap == 0 || gap >= 32768)) return;
  p->silence = 0;
  f32 vol = 0;
  // Muted packets are not decoded, but their sequence number is still stored below, so playback
  // picks up in step after unmuting.
  if (!muted) {
    vol = v->volume < 0 ? 0 : (v->volume > 1 ? 1 : v->volume);
    if (payload && length > 0) {
      // One or two lost frames are filled in by calling the decoder without data: from 7 to 10 the
      // gap is 3, so two frames are made up before the real one. Longer gaps are not filled.
      if (p->has_seq && (gap == 2 || gap == 3)) {
        for (u32 i = 1; i < gap; ++i) voice_queue(v, audio, p, opus_decode_f32(p->decoder, nullptr, 0, v->decode_buf, VOICE_FRAME));
      }
      voice_queue(v, audio, p, opus_decode_f32(p->decoder, payload, (i32)length, v->decode_buf, VOICE_FRAME));
    }
  }
  p->last_seq = sequence;
  p->has_seq = 1;
  if (!p->playing) {
    // Playback waits until some frames have gathered, so that small delays between packets don't
    // leave the stream empty.
    if (audio_stream_queued_frames(audio, p->stream) < VOICE_PREBUFFER_FRAMES) return;
    // A slot's voice is paused, not released, when it goes quiet: it resumes on the same stream.
    if (p->voice && handle_array_get(&audio->voices, p->voice)) {
      audio_voice_set_paused(audio, p->voice, false, 0.015f);
    } else {
      AudioPlayParams pp = {};
      // The voice starts with at least 0.01, and the true volume, which may be 0, is set right
      // afterwards.
      pp.volume = vol > 0.01f ? vol : 0.01f;
      pp.fade_in = 0.015f;
      pp.bus = AUDIO_BUS_VOICE;
      pp.protect = 1;
      p->voice = audio_play(audio, p->stream, &pp);
    }
    if (p->voice) {
      audio_voice_set_volume(audio, p->voice, vol);
      p->playing = 1;
    }
  } else if (p->voice) {
    // For a muted packet vol is 0, which also hushes what was queued before the mute.
    audio_voice_set_volume(audio, p->voice, vol);
  }
}

// Meant for each frame: ends playback of silent slots, runs down the speaking marks and applies
// volume and mutes.
void tt_voice_update_slots(TtVoiceState* v, AudioSystem* audio, f32 dt) {
  for (u32 s = 0; s < VOICE_SLOTS; ++s) {
    VoicePeer* p = &v->peers[s];
    if (p->playing) {
      // tt_voice_play_packet sets this back to 0 with each packet it accepts, so it measures the
      // time since the last one.
      p->silence += dt;
      if (p->silence >= VOICE_SLOT_SILENCE_STOP) {
        p->playing = 0;
        if (audio && p->voice) audio_voice_set_paused(audio, p->voice, true, 0.02f);
        // Emptied so that old sound isn't heard on resuming; the slot then has to gather its
        // prebuffer anew.
        if (audio && p->stream) audio_stream_clear(audio, p->stream);
      }
    }
    // Slots 0 to 7 are the ones a packet's header can name.
    if (s < 8 && p->speak_hang > 0) {
      p->speak_hang -= dt;
      if (p->speak_hang < 0) p->speak_hang = 0;
    }
    // Done for each playing slot, so a change of volume or mute is heard at once and not with the
    // next packet.
    if (p->playing && p->voice && audio) {
      bool muted = s < 8 && p->seat < 4 && tt_voice_seat_muted(v, p->seat);
      f32 vol = v->volume < 0 ? 0 : (v->volume > 1 ? 1 : v->volume);
      audio_voice_set_volume(audio, p->voice, muted ? 0.0f : vol);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Capture

bool tt_voice_encode_send(TtVoiceState* v, AudioSystem* audio, u32 seat, bool blocked, f32 dt) {
  // Reads the microphone, cuts the samples into frames and sends or loops back each one that
  // qualifies. Returns whether the player counts as talking now.
  const VoiceMicIo* mic = &v->mic;
  bool mic_open = mic->is_open && mic->is_open(mic->user);
  // With voice off and no test running the microphone is given back and the capture state cleared,
  // so nothing old is sent later.
  if (!v->enabled && !v->mic_test) {
    if (mic_open) mic->close(mic->user);
    v->mic_active = 0;
    v->capture_fill = 0;
    v->level = 0;
    v->vad_hang = 0;
    v->talking = 0;
    voice_dsp_reset(&v->dsp);
    return false;
  }
  if (!tt_voice_ready(v)) return false;
  // The setting takes effect when the microphone is opened, so it is closed here and opened again
  // further down. Samples taken with the old setting are thrown away.
  if (v->os_aec != v->applied_aec) {
    v->applied_aec = v->os_aec;
    if (mic_open) mic->close(mic->user);
    mic_open = false;
    v->capture_fill = 0;
    voice_dsp_reset(&v->dsp);
  }
  // 0 means not decided yet, 1 granted, 2 denied; a missing function counts as denied.
  u32 permission = mic->permission ? mic->permission(mic->user) : 2u;
  if (permission == 0) {
    // The player is asked once; later calls just wait for the answer.
    if (!v->mic_permission_asked && mic->request_permission) mic->request_permission(mic->user);
    v->mic_permission_asked = 1;
    v->mic_active = 0;
    return false;
  }
  if (permission == 2) {
    v->mic_denied = 1;
    v->mic_active = 0;
    return false;
  }
  v->mic_denied = 0;
  if (mic_open) {
    // An open microphone that reports no rate yet is not counted as active.
    v->mic_active = mic->rate(mic->user) > 0 ? 1u : 0u;
  } else if (mic->open && mic->open(mic->user, v->os_aec != 0)) {
    mic_open = true;
    v->mic_active = 1;
  }
  // Runs down before the new frames are looked at, so speech found in them starts the full time
  // again.
  v->vad_hang = v->vad_hang - dt > 0 ? v->vad_hang - dt : 0;
  if (mic_open && mic->rate(mic->user) > 0) {
    i32 got = mic->read(mic->user, v->mic_scratch, 3840);
    if (got > 0) {
      u32 n = (u32)got;  // at most 3840, half the ring
      // When the new samples don't fit, the oldest make room: with 1000 places free and 1480
      // samples read, the first 480 are dropped.
      if (v->capture_fill + n > VOICE_CAPTURE_RING) {
        u32 drop = v->capture_fill + n - VOICE_CAPTURE_RING;
        memmove(v->capture_ring, v->capture_ring + drop, (v->capture_fill - drop) * sizeof(f32));
        v->capture_fill -= drop;
      }
      memcpy(v->capture_ring + v->capture_fill, v->mic_scratch, n * sizeof(f32));
      v->capture_fill += n;
    }
  }
  bool may_talk = v->enabled && !blocked && (v->always_on || v->ptt_held);
  // The state is asked only when a socket exists.
  bool socket_open = v->voice_socket && v->transport.state(v->transport.user, v->voice_socket) == WS_STATE_OPEN;
  // Takes all the complete frames; a remainder stays in the buffer for the next call.
  while (v->capture_fill >= VOICE_FRAME) {
    // The oldest frame is at the start of the buffer, as the rest is moved down after each round.
    f32* frame = v->capture_ring;
    // Works in place, so the level, the speech test and the encoder below all see the processed
    // samples.
    voice_dsp_process(&v->dsp, frame, VOICE_FRAME, v->noise_cancel != 0, v->os_aec == 0);
    f64 energy = 0;
    for (u32 i = 0; i < VOICE_FRAME; ++i) energy += (f64)frame[i] * frame[i];
    f32 rms = (f32)sqrt(energy / VOICE_FRAME);
    // The level jumps up at once and sinks by 28 percent per frame: from 0.5, a silent frame
    // leaves 0.36.
    v->level = v->level * 0.72f > rms ? v->level * 0.72f : rms;
    // With noise cancelling the filter's own verdict counts, otherwise a plain loudness threshold.
    bool speech = v->noise_cancel ? v->dsp.speech != 0 : rms >= 0.014f;
    if (speech) v->vad_hang = VOICE_SPEECH_HANG;
    // A held talk key sends silence too; without it, only speech and the short time after it go
    // out.
    bool transmit = may_talk && (v->ptt_held || v->vad_hang > 0) && socket_open;
    // The test needs neither a socket nor permission to talk. With noise cancelling on, it lets
    // only speech and the gate's fading end through.
    bool loopback = v->mic_test && (!v->noise_cancel || v->vad_hang > 0 || v->dsp.gate > 0.01f);
    if (transmit || loopback) {
      // Encoded directly behind the room for the header, so both go out as one block without
      // copying.
      u8* opus = v->packet_buf + VOICE_HEADER_BYTES;
      i32 bytes = opus_encode_f32(v->encoder, frame, VOICE_FRAME, opus, VOICE_MAX_OPUS_BYTES);
      if (bytes > 0) {
        u16 seq = v->send_seq;
        // The number is used up even if the frame isn't sent, so receivers see the gap and can
        // fill it.
        v->send_seq = (u16)(v->send_seq + 1);
        // With too much still waiting in the socket, the frame is dropped, which keeps the delay
        // from growing.
        if (transmit && v->transport.send_pending(v->transport.user, v->voice_socket) < VOICE_SEND_QUEUE_LIMIT) {
          voice_packet_write_header(v->packet_buf, seat, VOICE_FLAG_VOICE, seq, v->own_slot);
          v->transport.send_binary(v->transport.user, v->voice_socket, v->packet_buf, VOICE_HEADER_BYTES + (u32)bytes);
          v->keepalive_timer = 0;
        }
        // Goes through the same decoding and prebuffering as another player's packets, in its own
        // slot and never muted.
        if (loopback) tt_voice_play_packet(v, audio, VOICE_TEST_SLOT, opus, (u32)bytes, seq, false);
      }
    }
    memmove(v->capture_ring, v->capture_ring + VOICE_FRAME, (v->capture_fill - VOICE_FRAME) * sizeof(f32));
    v->capture_fill -= VOICE_FRAME;
  }
  // Judged after the frames, with their speech taken into account. It doesn't depend on the
  // socket.
  bool talking_now = may_talk && v->mic_active && (v->ptt_held || v->vad_hang > 0);
  // Sent once, when talking changes to not talking, so receivers needn't wait for the speaking
  // mark to run out.
  if (v->talking && !talking_now) tt_voice_send_control(v, seat, VOICE_FLAG_STOPPED);
  v->talking = talking_now ? 1u : 0u;
  return talking_now;
}
