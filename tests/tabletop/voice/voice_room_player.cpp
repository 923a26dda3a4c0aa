// One player of a voice room in a process of its own, as the game runs it: the engine microphone
// reading a named pipe through ALSA's file plugin (fed here at the real-time pace), the voice
// socket to the relay, and the mixer playing into a WAV file (QX_AUDIO=wav:<path>). The player
// connects, says "ready", waits for "go" on its standard input, then feeds its microphone: room
// noise, and its words from the given start on, until the given length has been fed.
//
//   voice_room_player <relay port> <seat> <is_client> <words.f32> <words at, s> <length, s> <out.wav>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/audio/audio_system.h"
#include "engine/audio/microphone.h"
#include "os/audio/mic_feed.h"
#include "os/audio/os_audio.h"
#include "os/core/os_core.h"
#include "tabletop/voice/tt_voice_control.h"
#include "tabletop/voice/voice_test_util.h"

static f64 seconds_since(u64 start) { return (f64)(os_time_ns() - start) * 1e-9; }

int main(int argc, char** argv) {
  if (argc != 8) {
    fprintf(stderr, "usage: voice_room_player port seat is_client words.f32 words_at length out.wav\n");
    return 2;
  }
  const std::string base = std::string("http://127.0.0.1:") + argv[1];
  const u32 seat = (u32)atoi(argv[2]);
  const u32 is_client = (u32)atoi(argv[3]);
  const f64 words_at = atof(argv[5]), length = atof(argv[6]);
  std::vector<f32> words;
  if (FILE* f = fopen(argv[4], "rb")) {
    f32 buf[4096];
    size_t n;
    while ((n = fread(buf, sizeof(f32), 4096, f)) > 0) words.insert(words.end(), buf, buf + n);
    fclose(f);
  }
  if (words.empty()) return 3;
  // The microphone's whole input: quiet room noise with the words in it, whole 1024-sample reads.
  std::vector<f32> input((size_t)(length * VOICE_RATE) / 1024 * 1024);
  VoiceNoise rng{7 + seat};
  for (f32& x : input) x = 0.001f * rng.next();
  const size_t at = (size_t)(words_at * VOICE_RATE);
  for (size_t i = 0; i < words.size() && at + i < input.size(); ++i) input[at + i] += words[i];

  const std::string wav = std::string("wav:") + argv[7];
  setenv("QX_AUDIO", wav.c_str(), 1);
  MicFeed feed;
  if (!feed.open()) return 4;
  VoiceTestArena mem;
  AudioSystem sys;
  audio_system_create(&sys, &mem.allocator, nullptr);
  Microphone mic = {};
  VoiceTransport ws = voice_transport_websocket();
  VoiceMicIo io = voice_mic_engine(&mic);
  TtVoiceState* v = new TtVoiceState();
  tt_voice_state_init(v, &ws, &io);
  v->enabled = 1;
  v->always_on = 1;
  v->held_seats = 0x7;
  TtVoiceFrame f = {};
  f.online = 1;
  f.is_client = is_client;
  f.local_seat = seat;
  f.local_role = 1;
  f.viewing_seat = seat;
  f.rooms_url = base.c_str();
  f.room_code = "0123abcd";

  u64 last = os_time_ns(), start = 0;
  bool ready = false, go = false;
  size_t fed = 0;
  const u64 give_up = last + 20ull * 1000000000ull;
  while (os_time_ns() < give_up) {
    const u64 now = os_time_ns();
    const f32 dt = (f32)((now - last) * 1e-9);
    last = now;
    // Connected once the socket is open; the slot is known once the relay's first packet (its
    // slot assignment, which carries the room's count) has arrived.
    if (!ready && v->voice_connected && v->mic_active && v->peer_count > 0) {
      printf("ready %u\n", v->own_slot);
      fflush(stdout);
      ready = true;
    }
    if (ready && !go) {
      fd_set in;
      FD_ZERO(&in);
      FD_SET(0, &in);
      timeval none = {0, 0};
      char line[16];
      if (select(1, &in, nullptr, nullptr, &none) == 1 && fgets(line, sizeof line, stdin) && !strncmp(line, "go", 2)) {
        go = true;
        start = os_time_ns();
      }
    }
    if (go) {
      // Feed what real time has reached, a capture read at a time.
      const size_t due = (size_t)(seconds_since(start) * VOICE_RATE) / 1024 * 1024;
      while (fed < due && fed < input.size()) {
        std::vector<f32> block(input.begin() + fed, input.begin() + fed + 1024);
        if (!feed.send(block)) return 5;
        fed += 1024;
      }
      // A moment after the input ends, so the last words reach the others.
      if (fed >= input.size() && seconds_since(start) > length + 0.5) break;
    }
    tt_voice_step(v, &f, &sys, dt);
    audio_system_update(&sys, dt);
    usleep(5000);
  }
  u32 slots = 0;
  for (u32 s = 0; s < 8; ++s)
    if (v->peers[s].has_seq) slots |= 1u << s;
  // Which slots were heard and with which seats, as the test checks them.
  printf("done %d slot %u heard %u peers %u", go ? 1 : 0, v->own_slot, slots, v->peer_count);
  for (u32 s = 0; s < 8; ++s)
    if (slots & (1u << s)) printf(" seat%u %u", s, v->peers[s].seat);
  printf("\n");
  fflush(stdout);
  feed.close();
  tt_voice_state_destroy(v, &sys);
  delete v;
  audio_system_destroy(&sys);
  os_audio_stop();
  return go ? 0 : 6;
}
