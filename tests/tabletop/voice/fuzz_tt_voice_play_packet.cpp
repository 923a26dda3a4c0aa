// libFuzzer target for the voice receive path: relay messages through the header checks into the
// per-slot Opus decoders and streams of a listener whose slots are already live. Input: records of
// a 16-bit little-endian length and that many message bytes. Seed corpus:
// corpus/fuzz_tt_voice_play_packet/ (voice frames, control packets, wraps and malformed headers).
#include <stdlib.h>
#include <string.h>

#include "engine/audio/audio_system.h"
#include "lib/base/base_arena.h"
#include "tabletop/voice/tt_voice.h"

namespace {

struct Listener {
  Arena* arena;
  Allocator allocator;
  AudioSystem audio;
  TtVoiceState voice;
};

Listener* listener() {
  static Listener* l = nullptr;
  if (l) return l;
  setenv("QX_AUDIO", "null", 1);
  l = (Listener*)calloc(1, sizeof(Listener));
  l->arena = ARENA_CREATE(1ull << 30, 1ull << 20);
  arena_allocator(&l->allocator, l->arena);
  audio_system_create(&l->audio, &l->allocator, nullptr);
  tt_voice_state_init(&l->voice, nullptr, nullptr);
  l->voice.held_seats = 0x1F;
  return l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  Listener* l = listener();
  TtVoiceState* v = &l->voice;
  for (u32 s = 0; s < VOICE_SLOTS; ++s) {
    tt_voice_silence_slot(v, &l->audio, s);
    v->peers[s].seat_bound = 0;
  }
  v->muted_seats = 0;
  size_t pos = 0;
  while (pos + 2 <= size) {
    u32 n = (u32)(data[pos] | data[pos + 1] << 8);
    pos += 2;
    if (n > size - pos) n = (u32)(size - pos);
    // An exact-size copy, so reads past the message are caught.
    u8* msg = (u8*)malloc(n ? n : 1);
    memcpy(msg, data + pos, n);
    tt_voice_receive_packet(v, &l->audio, msg, n, true);
    free(msg);
    pos += n;
    if (n && (data[pos - 1] & 0x40)) v->muted_seats ^= 1u << (data[pos - 1] & 3);
    tt_voice_update_slots(v, &l->audio, 0.02f);
    for (u32 s = 0; s < VOICE_SLOTS; ++s)
      if (v->peers[s].stream && audio_stream_queued_frames(&l->audio, v->peers[s].stream) > 8000)
        audio_stream_clear(&l->audio, v->peers[s].stream);
  }
  return 0;
}
