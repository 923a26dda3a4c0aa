// The audio system record, its sources and voices.
#include "engine/audio/audio_system.h"

#include "engine/assets/asset_blobs.h"
#include "engine/assets/asset_system.h"
#include "os/audio/os_audio.h"
#include "os/core/os_core.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

#include <string.h>

// The engine host's registry, bound weakly: a program with the engine host registers the mix
// output there; tools and tests that link the sound engine without the host have no registry.
struct QxEngine;
extern QxEngine* qx_engine(void) __attribute__((weak));
extern void qx_system_register(const char* name, void* system) __attribute__((weak));
extern void* qx_system_find(const char* name) __attribute__((weak));

namespace {

// An undefined weak function has a null address, so the three addresses are tested before
// qx_engine() is called. The order matters: calling an undefined one would crash a tool that links
// no host.
bool engine_running(void) { return qx_engine && qx_system_register && qx_system_find && qx_engine(); }

constexpr u32 kDefaultVoices = 128;
constexpr u32 kDefaultMixLimit = 32;
constexpr u32 kDefaultSources = 64;

// Memory has to go back to the allocator it came from, so allocation and freeing both choose it
// here. A source's own allocator must therefore outlive the source.
Allocator* source_allocator(AudioSystem* sys, const AudioSource* s) { return s->allocator ? s->allocator : sys->allocator; }

// A max_capacity of 0 falls back to the current capacity. The create functions ask this before
// they allocate, so a full pool costs no sample memory.
bool pool_full(const HandleArray<AudioSource>* a) {
  u32 cap = a->max_capacity ? a->max_capacity : a->capacity;
  return a->count >= cap;
}

u64 add_source(AudioSystem* sys, const AudioSource* s) { return handle_array_alloc(&sys->sources, s); }

// Adding size before subtracting keeps the unsigned result from going below zero when write has
// wrapped behind read: size 10, write 2, read 8 gives (2 + 10 - 8) % 10 = 4 bytes. Equal cursors
// mean empty, which is why a ring may never be filled completely.
u32 ring_queued_bytes(const SampleRing* r) { return r->size ? (r->write + r->size - r->read) % r->size : 0; }

// Frees what the source itself allocated. Samples with owns_samples 0 point into the asset's blob
// and are left to the asset; the reference on that asset is the caller's to give back.
void free_source_memory(AudioSystem* sys, AudioSource* s) {
  Allocator* a = source_allocator(sys, s);
  if (s->owns_samples && s->samples) a->free(a->ctx, s->samples);
  if (s->kind == AUDIO_SOURCE_STREAM && s->ring.data) a->free(a->ctx, s->ring.data);
  s->samples = nullptr;
  s->ring.data = nullptr;
}

// Prepares every existing voice of a source that just became ready.
void prepare_voices_of(AudioSystem* sys, u64 source) {
  AudioSource* s = handle_array_get(&sys->sources, source);
  if (!s) return;
  for (u32 i = 0; i < sys->voices.count; ++i) {
    AudioVoice* v = &sys->voices.items[i];
    if (v->source == source) audio_voice_prepare(sys, v, s);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Creation

AudioSystem* audio_system_create(AudioSystem* out, Allocator* allocator, const AudioSystemDesc* desc) {
  // The record belongs to the caller and is overwritten whole, so a live system must be destroyed
  // before its record is used again.
  memset(out, 0, sizeof(*out));
  out->allocator = allocator;
  // One output serves every system of the process: a second system (another world, a test)
  // reuses the running one.
  if (!os_audio_is_active()) os_audio_start(nullptr);
  out->sample_rate = os_audio_sample_rate();
  // A device that reports no rate still needs a nonzero one here, because voice steps are divided
  // by it.
  if (!out->sample_rate) out->sample_rate = 44100;
  out->output_start_frame = os_audio_played_frames();
  out->channels = 2;
  // A null desc and a zero field both choose the default, field by field: a desc with only
  // voice_capacity 16 gives 16 voices, 32 mixed and 64 sources.
  u32 voices = desc && desc->voice_capacity ? desc->voice_capacity : kDefaultVoices;
  u32 limit = desc && desc->mix_voice_limit ? desc->mix_voice_limit : kDefaultMixLimit;
  u32 sources = desc && desc->source_capacity ? desc->source_capacity : kDefaultSources;
  out->mix_voice_limit = limit;
  handle_array_init(&out->voices, voices, voices, allocator);
  handle_array_init(&out->sources, sources, sources, allocator);
  // With the allocator cleared the arrays can't free their own storage either, so
  // audio_system_destroy returns both base pointers itself.
  out->voices.allocator = nullptr;  // fixed pools: they never grow
  out->sources.allocator = nullptr;
  for (u32 b = 0; b < AUDIO_BUS_COUNT; ++b) out->bus_gain[b] = out->applied_bus_gain[b] = 1.0f;
  out->play_sequence = 1;
  // The default listener looks along -Z with +Y up, until audio_set_listener replaces it.
  out->listener_forward[2] = -1.0f;
  out->listener_up[1] = 1.0f;
  out->mix_output = audio_system_capture_state(out);
  // The registry belongs to the whole process, so only the first lane writes the entry. Without an
  // engine host the state is still created but not published.
  if (lane_is_first() && engine_running()) qx_system_register("AudioMixOutput", out->mix_output);
  return out;
}

// Order matters here: voices go first because releasing one hands back its decoder and its source
// reference, and the decoder arena goes after them. The asset system must still be alive, since
// the remaining sources unload their assets.
void audio_system_destroy(AudioSystem* sys) {
  Allocator* a = sys->allocator;
  while (sys->voices.count) audio_voice_release(sys, handle_array_handle_at(&sys->voices, sys->voices.count - 1));
  // The sources left now are those whose creators never released them; they are freed whatever
  // their reference count says.
  for (u32 i = 0; i < sys->sources.count; ++i) {
    AudioSource* s = &sys->sources.items[i];
    free_source_memory(sys, s);
    if (s->asset && sys->assets) asset_unload(sys->assets, s->asset);
  }
  if (sys->voices.base) a->free(a->ctx, sys->voices.base);
  if (sys->sources.base) a->free(a->ctx, sys->sources.base);
  for (u32 b = 0; b < AUDIO_BUS_COUNT; ++b) {
    if (sys->bus_buffers[b]) a->free(a->ctx, sys->bus_buffers[b]);
    if (sys->bus_tap_buffer[b]) a->free(a->ctx, sys->bus_tap_buffer[b]);
  }
  if (sys->output_buffer) a->free(a->ctx, sys->output_buffer);
  if (sys->send_buffer) a->free(a->ctx, sys->send_buffer);
  if (sys->mixed_list) a->free(a->ctx, sys->mixed_list);
  if (sys->mix_output) {
    // Another system may have registered its own output under this name since, so the entry is
    // cleared only while it still points at this one.
    if (engine_running() && qx_system_find("AudioMixOutput") == sys->mix_output) qx_system_register("AudioMixOutput", nullptr);
    for (u32 i = 0; i < AUDIO_CAPTURE_SLOTS; ++i)
      if (sys->mix_output->captures[i].buffer) a->free(a->ctx, sys->mix_output->captures[i].buffer);
    a->free(a->ctx, sys->mix_output);
  }
  if (sys->qoa_decoder_arena) arena_destroy(sys->qoa_decoder_arena);
  // Clearing the record leaves null pointers and zero counts, so a second destroy finds nothing to
  // free.
  memset(sys, 0, sizeof(*sys));
}

// ---------------------------------------------------------------------------------------------
// Sources

bool audio_source_load_clip(AudioSystem* sys, AudioSource* source, AssetSystem* assets, const void* blob) {
  // Fills the source according to the file format and sets ready only at the end. Each failure
  // returns with ready still 0, so a pending source is tried again by audio_update_sources.
  const AudioClipBlobAsset* clip = (const AudioClipBlobAsset*)blob;
  if (!clip || !clip->audio.handle) return false;
  u64 size = 0;
  const u8* bytes = (const u8*)asset_blob_ref_resolve(assets, &clip->audio, &size);
  // The sizes are kept in 32 bits, so a larger blob is refused rather than cut short.
  if (!bytes || !size || size > 0xFFFFFFFFull) return false;
  if (clip->file_format == AUDIO_FORMAT_QOA) {
    // The QOA reader takes a signed 32-bit size, which halves the limit for this format.
    if (size > 0x7FFFFFFFull) return false;
    QoaStream s;
    if (!qoa_stream_open(&s, bytes, (i32)size)) return false;
    source->kind = AUDIO_SOURCE_QOA;
    // The compressed bytes stay in the blob and each voice decodes from them, so the source must
    // keep its asset loaded for as long as it lives.
    source->qoa_data = bytes;
    source->qoa_size = (u32)size;
    source->frames = s.samples;
    source->sample_rate = s.sample_rate;
    source->channels = s.channels;
  } else {
    AudioPcmClip pcm;
    if (!wav_decode(bytes, (u32)size, &pcm)) return false;
    source->kind = AUDIO_SOURCE_PCM;
    source->frames = pcm.frames;
    source->sample_rate = pcm.sample_rate;
    source->channels = pcm.channels;
    if (pcm.bits_per_sample == 16) {
      // 16-bit samples are used in place without a copy. owns_samples stays 0 so that
      // free_source_memory doesn't free a pointer into the blob.
      source->samples = (i16*)pcm.samples;
      source->owns_samples = 0;
    } else {
      // The mixer reads 16-bit samples: other depths are converted once into memory of its own.
      if (pcm.bits_per_sample != 8 && pcm.bits_per_sample != 24 && pcm.bits_per_sample != 32) return false;
      Allocator* a = source_allocator(sys, source);
      // The product is taken in 64 bits, since frames times channels can exceed 32.
      u64 n = (u64)pcm.frames * pcm.channels;
      i16* copy = (i16*)a->alloc(a->ctx, n * 2 + 16, 16, 0);
      wav_to_s16(&pcm, copy);
      source->samples = copy;
      source->owns_samples = 1;
    }
  }
  source->ready = 1;
  return true;
}

// Sources are shared per asset: a second call for the same clip returns the existing handle with
// one more reference, and each caller releases its own. A clip that is still loading also gets a
// valid handle, which can be played at once and starts to sound when audio_update_sources has
// loaded it.
u64 audio_source_create_from_asset(AudioSystem* sys, AssetSystem* assets, const char* path) {
  if (!sys || !assets || !path || !path[0]) return 0;
  sys->assets = assets;
  AssetLoadDesc d = {};
  d.path = path;
  d.type_name = "AudioClipBlobAsset";
  u64 asset = asset_load(assets, &d);
  for (u32 i = 0; i < sys->sources.count; ++i) {
    AudioSource* s = &sys->sources.items[i];
    if (s->asset == asset) {
      // The source already holds one load of this asset, so the load made by this call is given
      // back; otherwise the asset would stay loaded after the source is gone.
      asset_unload(assets, asset);
      s->refs++;
      return handle_array_handle_at(&sys->sources, i);
    }
  }
  if (pool_full(&sys->sources)) {
    LOG_WARN("engine", "audio: source pool full");
    asset_unload(assets, asset);
    return 0;
  }
  AudioSource s = {};
  s.asset = asset;
  s.refs = 1;
  u64 h = add_source(sys, &s);
  // An asset that is already loaded becomes playable within this call. If it isn't, or the clip is
  // refused, the source stays pending and audio_update_sources does the retries and the warnings.
  if (asset_is_ready(assets, asset)) {
    const void* blob = asset_get_data(assets, asset);
    if (blob) audio_source_load_clip(sys, handle_array_get(&sys->sources, h), assets, blob);
  }
  return h;
}

u64 audio_source_create_from_clip_ref(AudioSystem* sys, AssetSystem* assets, const BlobAssetRef* clip) {
  if (!sys || !assets || !clip || !clip->handle) return 0;
  const char* path = asset_get_path(assets, clip->handle);
  if (!path) return 0;
  // Going through the path makes a clip reference and a plain path to the same asset share one
  // source.
  return audio_source_create_from_asset(sys, assets, path);
}

// The samples are copied, so the caller may free the clip as soon as this returns. The new source
// starts with one reference, the caller's, and is ready at once.
u64 audio_source_create_pcm(AudioSystem* sys, const AudioPcmClip* clip, Allocator* allocator) {
  if (!sys || !clip || !clip->samples || !clip->channels) return 0;
  if (pool_full(&sys->sources)) {
    LOG_WARN("engine", "audio: source pool full");
    return 0;
  }
  // A depth of 0 counts as 16 bits. The conversion below works on a copy of the clip record so
  // that it sees the resolved depth.
  u32 bits = clip->bits_per_sample ? clip->bits_per_sample : 16;
  if (bits != 8 && bits != 16 && bits != 24 && bits != 32) {
    LOG_WARN("engine", "audio: PCM clip with % bits per sample (8, 16, 24 or 32 play)", bits);
    return 0;
  }
  AudioSource s = {};
  s.allocator = allocator;
  Allocator* a = source_allocator(sys, &s);
  u64 n = (u64)clip->frames * clip->channels;
  i16* copy = (i16*)a->alloc(a->ctx, n * 2 + 16, 16, 0);
  if (bits == 16) {
    memcpy(copy, clip->samples, n * 2);
  } else {
    AudioPcmClip c = *clip;
    c.bits_per_sample = (u16)bits;
    wav_to_s16(&c, copy);
  }
  s.kind = AUDIO_SOURCE_PCM;
  s.sample_rate = clip->sample_rate;
  s.channels = clip->channels;
  s.frames = clip->frames;
  s.samples = copy;
  s.owns_samples = 1;
  s.ready = 1;
  s.refs = 1;
  return add_source(sys, &s);
}

u64 audio_source_create_stream(AudioSystem* sys, const AudioStreamDesc* desc) {
  if (!sys || !desc) return 0;
  if (pool_full(&sys->sources)) {
    LOG_WARN("engine", "audio: source pool full");
    return 0;
  }
  AudioSource s = {};
  s.kind = AUDIO_SOURCE_STREAM;
  s.sample_rate = desc->sample_rate;
  s.channels = desc->channels ? desc->channels : 1;
  s.allocator = desc->allocator;
  // One frame is a 16-bit sample per channel: 2 bytes for mono, 4 for stereo.
  u32 f = s.channels * 2;
  u64 bytes;
  if (desc->sizing == 1) {
    f32 frames = (f32)desc->sample_rate * desc->latency_seconds;  // 48,000 x 0.24 = 11,520 exactly
    // Too small a product, or one that is not a number, becomes 1 frame; the upper limit keeps the
    // conversion to u32 in range.
    u32 cap = frames >= 1.0f ? (frames > 1073741823.0f ? 0x3FFFFFFFu : (u32)frames) : 1u;
    s.max_queued_frames = cap;
    s.latency_sizing = 1;
    // The ring holds twice the latency cap plus the frame kept free: a cap of 11,520 mono frames
    // gives 23,041 frames, or 46,082 bytes.
    bytes = (2ull * cap + 1) * f;
  } else {
    // Rounding down to whole frames keeps a frame from straddling the wrap: 1,001 bytes of stereo
    // become 1,000.
    bytes = desc->ring_bytes / f * f;
  }
  if (bytes < 2ull * f) bytes = 2ull * f;  // room for one frame besides the one kept free
  // Below 2^31 bytes, the sum of a cursor and the size still fits in the u32 arithmetic of the
  // ring.
  if (bytes > 0x7FFFFFFFull) bytes = 0x7FFFFFFFull / f * f;
  Allocator* a = source_allocator(sys, &s);
  s.ring.data = (u8*)a->alloc(a->ctx, bytes, 16, 1);
  s.ring.size = (u32)bytes;
  s.ring.bytes_per_frame = f;
  s.ready = 1;
  s.refs = 1;
  return add_source(sys, &s);
}

// Gives back one reference, whether a creator's or a voice's. The memory goes with the last one,
// so a source released by its creator lives on until its final voice ends.
void audio_source_release(AudioSystem* sys, u64 source) {
  if (!sys) return;
  AudioSource* s = handle_array_get(&sys->sources, source);
  if (!s) return;
  if (s->refs > 1) {
    s->refs--;
    return;
  }
  free_source_memory(sys, s);
  if (s->asset && sys->assets) asset_unload(sys->assets, s->asset);
  handle_array_free(&sys->sources, source);
}

// Never blocks or fails on a full ring: the newest sound wins and the oldest queued frames are
// dropped. A trailing partial frame in byte_count is ignored.
void audio_stream_push(AudioSystem* sys, u64 source, const i16* samples, u32 byte_count) {
  if (!sys || !samples) return;
  AudioSource* s = handle_array_get(&sys->sources, source);
  if (!s || s->kind != AUDIO_SOURCE_STREAM || !s->ring.data) return;
  SampleRing* r = &s->ring;
  u32 f = r->bytes_per_frame;
  // One frame stays free so that a full ring and an empty one have different cursors.
  u32 usable = r->size - f;
  u32 bytes = byte_count / f * f;
  const u8* src = (const u8*)samples;
  if (bytes > usable) {
    // A push larger than the ring keeps only its end.
    src += bytes - usable;
    bytes = usable;
  }
  u32 queued = ring_queued_bytes(r);
  if (bytes > usable - queued) {
    // Moves read past just enough old frames to make room. With mono frames in a 10-byte ring, 8
    // bytes are usable; 6 queued and 4 pushed leave 2 too many, so one frame is dropped.
    u32 skip = bytes - (usable - queued);
    skip = (skip + f - 1) / f * f;
    r->read = (r->read + skip) % r->size;
  }
  for (u32 i = 0; i < bytes; ++i) {
    r->data[r->write] = src[i];
    r->write = r->write + 1 == r->size ? 0 : r->write + 1;
  }
}

u32 audio_stream_queued_frames(AudioSystem* sys, u64 source) {
  if (!sys) return 0;
  AudioSource* s = handle_array_get(&sys->sources, source);
  if (!s || s->kind != AUDIO_SOURCE_STREAM || !s->ring.bytes_per_frame) return 0;
  return ring_queued_bytes(&s->ring) / s->ring.bytes_per_frame;
}

void audio_stream_clear(AudioSystem* sys, u64 source) {
  if (!sys) return;
  AudioSource* s = handle_array_get(&sys->sources, source);
  if (!s || s->kind != AUDIO_SOURCE_STREAM || !s->ring.data) return;
  // Equal cursors make the ring empty; the source and its voices stay as they are.
  s->ring.read = s->ring.write = 0;
  memset(s->ring.data, 0, s->ring.size);
}

// Finishes sources whose assets were still loading when they were created. A source that can't be
// loaded stays pending and is looked at again on each call, while warned (1 for a failed asset, 2
// for unplayable data) stops the same message from repeating.
void audio_update_sources(AudioSystem* sys, AssetSystem* assets) {
  if (!sys || !assets) return;
  sys->assets = assets;
  for (u32 i = 0; i < sys->sources.count; ++i) {
    AudioSource* s = &sys->sources.items[i];
    if (s->ready || !s->asset) continue;
    if (!asset_is_ready(assets, s->asset)) {
      // A failed asset never becomes ready: say so once.
      if (asset_get_state(assets, s->asset) == ASSET_FAILED && s->warned != 1) {
        s->warned = 1;
        LOG_WARN("engine", "audio: source asset failed to load (%)", asset_get_path(assets, s->asset));
      }
      continue;
    }
    const void* blob = asset_get_data(assets, s->asset);
    if (!blob) {
      if (s->warned != 1) LOG_WARN("engine", "audio: source asset failed to load (%)", asset_get_path(assets, s->asset));
      s->warned = 1;
      continue;
    }
    if (!audio_source_load_clip(sys, s, assets, blob)) {
      if (s->warned != 2)
        LOG_WARN("engine", "audio: source asset produced no playable data (%)", asset_get_path(assets, s->asset));
      s->warned = 2;
      continue;
    }
    s->warned = 0;
    // Voices played while the clip was loading get their step, decoder and start position here.
    prepare_voices_of(sys, handle_array_handle_at(&sys->sources, i));
  }
}

// ---------------------------------------------------------------------------------------------
// Voices

u64 audio_voice_step(const AudioSystem* sys, const AudioSource* source, f32 pitch) {
  // The step is the source rate times pitch over the mix rate, scaled by 2^32. A 22,050 Hz clip at
  // pitch 1 in a 44,100 Hz mix advances 0.5 frame per output frame, stored as 2,147,483,648.
  f64 rate = source->sample_rate ? (f64)source->sample_rate : (f64)sys->sample_rate;
  f64 ratio = sys->sample_rate ? rate * (f64)pitch / (f64)sys->sample_rate : 1.0;
  f64 step = ratio * 4294967296.0;
  // Written as a negated test so that a step that is not a number also becomes 0.
  if (!(step > 0)) return 0;
  // Just under 2^64, about 1.845e19, beyond which the conversion to u64 is undefined.
  if (step > 1.8e19) step = 1.8e19;
  return (u64)step;
}

// Sets the 32.32 position from a time, limited to the clip. Seeking to 2 s in a 1 s clip at 48,000
// Hz gives frame 48,000, which is then held to the last frame, 47,999.
static void audio_voice_seek(AudioSystem* sys, AudioVoice* v, AudioSource* s, f32 seconds) {
  f64 rate = s->sample_rate ? (f64)s->sample_rate : 44100.0;
  f64 length = (f64)s->frames / rate;
  f64 t = seconds < 0 ? 0 : (seconds > length ? length : (f64)seconds);
  f64 target = rate * t;
  f64 last = s->frames ? (f64)(s->frames - 1) : 0;
  if (target > last) target = last;
  u64 whole = (u64)target;
  u64 frac = (u64)((target - (f64)whole) * 4294967296.0);
  v->position = (whole << 32) | (frac & 0xFFFFFFFFull);
  v->frames_advanced = whole;
  v->tail_active = 0;
  v->tail_gain = 0;
  if (v->qoa_decoder) v->qoa_decoder->valid = 0;  // the window is refilled at the frame of the position
  // Starting in the middle of a clip at full gain would jump from silence to a loud sample and
  // click, so the gain rises from silence instead. A ramp mode already chosen is kept.
  if (v->ramp_mode == 0 && v->position != 0) v->ramp_mode = 1;
  (void)sys;
}

// Needs a ready source, because the step and the seek depend on its rate and length. An existing
// decoder is kept, and start_time is cleared so that preparing again doesn't seek again.
void audio_voice_prepare(AudioSystem* sys, AudioVoice* v, AudioSource* s) {
  v->step = audio_voice_step(sys, s, v->pitch);
  if (s->kind == AUDIO_SOURCE_QOA && !v->qoa_decoder) {
    v->qoa_decoder = qoa_voice_decoder_acquire(sys, s);
    if (!v->qoa_decoder) LOG_WARN("engine", "audio: QOA voice decode init failed, will play silent");
  }
  if (v->start_time > 0 && s->kind != AUDIO_SOURCE_STREAM) audio_voice_seek(sys, v, s, v->start_time);
  v->start_time = 0;
}

// Starts a voice and takes a reference on its source, which audio_voice_release gives back. When
// the pool is full, the oldest unprotected voice is cut off to make room; if all are protected,
// nothing plays and 0 is returned.
u64 audio_play(AudioSystem* sys, u64 source, const AudioPlayParams* params) {
  if (!sys) return 0;
  AudioSource* s = handle_array_get(&sys->sources, source);
  if (!s) return 0;
  AudioPlayParams p = params ? *params : AudioPlayParams{};
  if (p.bus >= AUDIO_BUS_COUNT) {
    LOG_WARN("engine", "audio: bus % out of range (0..5)", p.bus);
    return 0;
  }
  // Negated tests replace values that are not numbers along with zero and negative ones. A volume
  // of 0 therefore plays at 1; a silent start needs audio_voice_set_volume afterwards.
  if (!(p.volume > 0)) p.volume = 1.0f;
  if (!(p.pitch > 0)) p.pitch = 1.0f;
  if (!(p.min_distance > 0)) p.min_distance = 5.0f;
  if (!(p.max_distance > 0)) p.max_distance = 100.0f;
  p.send = p.send < 0 ? 0 : (p.send > 1 ? 1 : p.send);
  // A send that is not a number passes both comparisons of the clamp above, and only the
  // comparison with itself catches it.
  if (!(p.send == p.send)) p.send = 0;
  u32 cap = sys->voices.max_capacity ? sys->voices.max_capacity : sys->voices.capacity;
  if (sys->voices.count >= cap) {
    i64 oldest = -1;
    for (u32 i = 0; i < sys->voices.count; ++i) {
      const AudioVoice* v = &sys->voices.items[i];
      if (!v->protect && (oldest < 0 || v->sequence < sys->voices.items[oldest].sequence)) oldest = i;
    }
    if (oldest < 0) {
      LOG_WARN("engine", "audio: voice pool full, all protected");
      return 0;
    }
    audio_voice_release(sys, handle_array_handle_at(&sys->voices, (u32)oldest));
    s = handle_array_get(&sys->sources, source);  // the release may have moved nothing, but refetch
    // The stolen voice may have held the last reference to this very source, which is then gone.
    if (!s) return 0;
  }
  if (p.loop && s->kind == AUDIO_SOURCE_STREAM) {
    LOG_WARN("engine", "audio: loop ignored on a stream voice (no stable content start to loop back to)");
    p.loop = 0;
  }
  AudioVoice v = {};
  v.source = source;
  v.state = AUDIO_VOICE_PLAYING;
  v.bus = p.bus;
  v.loop = p.loop ? 1 : 0;
  v.protect = p.protect;
  v.cull = p.cull;
  v.volume = p.volume;
  v.pitch = p.pitch;
  v.pan = p.pan;
  v.send = p.send;
  v.spatial = p.spatial;
  memcpy(v.world_position, p.position, sizeof(v.world_position));
  v.atten = p.atten;
  v.min_distance = p.min_distance;
  v.max_distance = p.max_distance;
  v.start_time = p.start_time;
  v.sequence = sys->play_sequence++;
  v.started_output_frame = os_audio_written_frames();
  if (p.fade_in > 0) {
    // Runs on the audio clock: with time at 10 and a fade of 0.5 s, the volume climbs from 0 to
    // p.volume between 10 and 10.5.
    v.volume_ramp = AudioRamp{0.0f, p.volume, p.volume, sys->time, sys->time + (f64)p.fade_in, 1};
    v.volume = 0;
    v.ramp_mode = 1;
  }
  // An unready source leaves start_time in the voice for prepare_voices_of to apply later.
  if (s->ready) audio_voice_prepare(sys, &v, s);
  s->refs++;
  return handle_array_alloc(&sys->voices, &v);
}

// Only marks the voice and starts its fade; the handle stays valid until the voice is released. A
// negative fade counts as 0, which makes the ramp start and end at the same time.
void audio_voice_stop(AudioSystem* sys, u64 voice, f32 fade_seconds) {
  if (!sys) return;
  AudioVoice* v = handle_array_get(&sys->voices, voice);
  if (!v) return;
  f32 s = fade_seconds > 0 ? fade_seconds : 0;
  v->state = AUDIO_VOICE_STOPPING;
  v->fade = AudioRamp{1.0f, 0.0f, -1.0f, sys->time, sys->time + (f64)s, 1};
}

void audio_voice_set_paused(AudioSystem* sys, u64 voice, bool paused, f32 fade_seconds) {
  if (!sys) return;
  AudioVoice* v = handle_array_get(&sys->voices, voice);
  if (!v) return;
  if (paused) {
    f32 s = fade_seconds > 0 ? fade_seconds : 0;
    v->state = AUDIO_VOICE_PAUSING;
    v->fade = AudioRamp{1.0f, 0.0f, -1.0f, sys->time, sys->time + (f64)s, 1};
  } else {
    v->state = AUDIO_VOICE_PLAYING;
    // Playing on drops the fade instead of reversing it.
    v->fade.active = 0;
  }
}

void audio_voice_release(AudioSystem* sys, u64 voice) {
  if (!sys) return;
  AudioVoice* v = handle_array_get(&sys->voices, voice);
  if (!v) return;
  // The source handle is copied first because v must not be read once its slot is freed. The
  // source reference goes last, as it may free the samples this voice was using.
  u64 source = v->source;
  if (v->qoa_decoder) qoa_voice_decoder_release(sys, v->qoa_decoder);
  handle_array_free(&sys->voices, voice);
  audio_source_release(sys, source);
}

bool audio_voice_is_playing(AudioSystem* sys, u64 voice) {
  if (!sys) return false;
  AudioVoice* v = handle_array_get(&sys->voices, voice);
  // A voice that is fading out, or still waiting for its clip, counts as playing; only a completed
  // pause or a dead handle gives false.
  return v && v->state != AUDIO_VOICE_PAUSED;
}

void audio_voice_set_volume(AudioSystem* sys, u64 voice, f32 volume) {
  if (!sys) return;
  AudioVoice* v = handle_array_get(&sys->voices, voice);
  if (!v) return;
  v->volume = volume;
  // Ends a running fade-in, which would otherwise go on driving the volume over the new value.
  v->volume_ramp.active = 0;
}

void audio_voice_set_pitch(AudioSystem* sys, u64 voice, f32 pitch) {
  if (!sys || !(pitch > 0)) return;
  AudioVoice* v = handle_array_get(&sys->voices, voice);
  if (!v) return;
  v->pitch = pitch;
  AudioSource* s = handle_array_get(&sys->sources, v->source);
  // Without a ready source only the pitch is stored, and audio_voice_prepare works out the step
  // from it later.
  if (s && s->ready) v->step = audio_voice_step(sys, s, pitch);
}

void audio_voice_set_position(AudioSystem* sys, u64 voice, const f32 position[3]) {
  if (!sys || !position) return;
  AudioVoice* v = handle_array_get(&sys->voices, voice);
  if (v) memcpy(v->world_position, position, sizeof(v->world_position));
}

void audio_set_bus_gain(AudioSystem* sys, u32 bus, f32 gain) {
  if (!sys || bus >= AUDIO_BUS_COUNT) return;
  sys->bus_gain[bus] = gain;
}

void audio_set_listener(AudioSystem* sys, const f32 position[3], const f32 forward[3], const f32 up[3]) {
  if (!sys) return;
  // Each null argument leaves that part of the listener as it was; 12 bytes are three floats.
  if (position) memcpy(sys->listener_position, position, 12);
  if (forward) memcpy(sys->listener_forward, forward, 12);
  if (up) memcpy(sys->listener_up, up, 12);
}
