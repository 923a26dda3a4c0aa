// The sound engine record: a pool of sources (a decoded clip, a QOA clip decoded per voice, or a
// live stream of samples), a pool of voices (one playing instance of a source with its volume,
// pitch, pan, bus, loop and 3D placement), six buses with a gain each and one listener; the mixer
// that renders the voices every frame into the output device; and the capture slots and pacing
// the video recorder reaches as "AudioMixOutput" in the engine system registry. One thread at a
// time; messages on "engine".
#pragma once

#include "engine/audio/audio_decode.h"
#include "lib/base/base_arena.h"
#include "lib/base/base_types.h"
#include "lib/heap/heap_handles.h"

struct AssetSystem;
struct BlobAssetRef;

// ---------------------------------------------------------------------------------------------
// Constants and enumerations

enum AudioBus : u32 {
  AUDIO_BUS_MASTER = 0,
  AUDIO_BUS_SFX = 1,
  AUDIO_BUS_MUSIC = 2,
  AUDIO_BUS_UI = 3,
  AUDIO_BUS_VOICE = 4,
  AUDIO_BUS_REPLAY = 5,
  AUDIO_BUS_COUNT = 6,
};

enum AudioAttenModel : u32 {
  AUDIO_ATTEN_INVERSE = 0,
  AUDIO_ATTEN_LINEAR = 1,
  AUDIO_ATTEN_EXP = 2,
  AUDIO_ATTEN_NONE = 3,
};

enum AudioSourceKind : u32 {
  AUDIO_SOURCE_PCM = 0,     // 16-bit samples in memory
  AUDIO_SOURCE_STREAM = 1,  // a SampleRing filled by audio_stream_push
  AUDIO_SOURCE_QOA = 2,     // a QOA file in memory, decoded per voice
};

enum AudioVoiceState : u32 {
  AUDIO_VOICE_PLAYING = 0,
  AUDIO_VOICE_PAUSING = 1,   // fading towards pause
  AUDIO_VOICE_PAUSED = 2,    // not mixed, position kept
  AUDIO_VOICE_STOPPING = 3,  // fading, then released
};

// What a voice does while it is left out of the mixed set.
enum AudioCullMode : u32 {
  AUDIO_CULL_FREEZE = 0,     // holds its position
  AUDIO_CULL_STOP = 1,       // stops
  AUDIO_CULL_KEEP_TIME = 2,  // keeps advancing silently
};

static constexpr u32 AUDIO_CAPTURE_SLOTS = 4;
// Frames of a QOA voice window: four frames before the decoded QOA frame, then the frame.
static constexpr u32 QOA_VOICE_WINDOW_FRAMES = QOA_FRAME_SAMPLES + 8;
// Bytes reserved per voice in the QOA decoder arena.
static constexpr u64 QOA_VOICE_ARENA_BYTES_PER_VOICE = 372032;

// ---------------------------------------------------------------------------------------------
// Records

// The queued samples of a stream: queued bytes are (write + size - read) mod size; one frame is
// always kept free.
struct SampleRing {
  u8* data;
  u32 size;
  u32 write;
  u32 read;
  u32 bytes_per_frame;
};

struct AudioSource {
  u32 kind;          // AudioSourceKind
  u32 sample_rate;   // 0 means the mix rate
  u32 channels;
  u32 refs;          // the creator, every voice and every sharing caller
  u32 ready;         // 1 when the playable data is present
  u32 owns_samples;  // 1 when samples are freed with the source
  Allocator* allocator;  // of owned memory; null means the system's
  u64 asset;         // AudioClipBlobAsset handle, 0 if none
  i16* samples;      // AUDIO_SOURCE_PCM, interleaved
  u32 frames;
  const u8* qoa_data;
  u32 qoa_size;
  SampleRing ring;
  u32 latency_sizing;
  u32 max_queued_frames;  // a stream's latency cap (0 = none)
  u32 dropped_frames;
  u32 warned;        // the last warning logged for a clip that does not become playable (0 none)
};

struct AudioStreamDesc {
  u32 sample_rate;
  u32 channels;        // 0 means 1
  u32 sizing;          // 1 = from latency_seconds, else from ring_bytes
  u32 ring_bytes;
  f32 latency_seconds;
  Allocator* allocator;
};

// A null pointer means all zero.
struct AudioPlayParams {
  f32 volume;        // not above 0 becomes 1.0
  f32 pitch;         // not above 0 becomes 1.0
  f32 pan;           // -1 left .. +1 right (voices that are not spatial)
  u32 loop;
  u32 bus;           // AudioBus: below AUDIO_BUS_COUNT
  f32 start_time;    // seconds into the clip (not for streams)
  f32 fade_in;       // seconds from silence
  u32 protect;       // never stolen
  u32 cull;          // AudioCullMode
  f32 send;          // aux send level, 0..1
  u32 spatial;
  f32 position[3];
  u32 atten;         // AudioAttenModel
  f32 min_distance;  // not above 0 becomes 5
  f32 max_distance;  // not above 0 becomes 100
};

struct AudioRamp {
  f32 from, to, delta;
  f64 start, end;
  u32 active;
};

struct QoaVoiceDecoder {
  QoaStream stream;
  i16* window;  // QOA_VOICE_WINDOW_FRAMES frames of `channels` samples
  u32 window_start;       // clip frame of window slot 4
  u32 frames_in_window;   // frames decoded from slot 4
  u32 history;            // frames before window_start held in slots 0-3 (4 after an advance, else 0)
  u32 valid;
  u32 failed;
  u32 channels;
  QoaVoiceDecoder* next;  // free list
  // The clip's first and last three frames, for the taps of a loop that wrap around the end
  // (without them the window would decode the last and the first frame in turn near the seam).
  u32 edges;  // 0 not read yet, 1 read, 2 unavailable
  i16 head[3 * QOA_MAX_CHANNELS];
  i16 tail[3 * QOA_MAX_CHANNELS];
};

struct AudioVoice {
  u64 source;
  u32 state;  // AudioVoiceState
  u32 bus, loop, protect, cull;
  u64 position;  // 32.32 frames
  u64 step;      // 32.32 per output frame
  u64 frames_advanced;
  u64 started_output_frame;
  u32 sequence;
  f32 volume;
  f32 send, pitch, pan;
  f32 audibility;
  f32 gain_left, gain_right;
  f32 target_left, target_right;
  u32 ramp_mode;  // 0 start at the targets, 1 from silence, 2 from the last block
  f32 start_time;
  u32 spatial;
  f32 world_position[3];
  u32 atten;
  f32 min_distance, max_distance;
  f32 attenuation;
  u32 tail_active;
  f32 tail_gain;
  f32 last_left, last_right;
  AudioRamp volume_ramp;
  AudioRamp fade;
  QoaVoiceDecoder* qoa_decoder;
};

struct AudioCaptureSlot {
  u32 active;
  float* buffer;
  u32 frames;
  u32 capacity_frames;
};

// The capture slots and pacing state, registered as "AudioMixOutput".
struct AudioMixOutput {
  Allocator* allocator;
  u32 sample_rate;
  u32 channels;
  AudioCaptureSlot captures[AUDIO_CAPTURE_SLOTS];
  u32 pace_fps;   // 0 = not paced
  u32 pace_refs;
  u64 pace_ticks;
  u64 pace_frames;
  f64 capture_remainder;
};

// Works in place on an interleaved stereo buffer.
typedef void (*AudioProcessFn)(void* user, float* buffer, u32 frames, u32 sample_rate);

struct AudioSystemDesc {
  u32 voice_capacity;   // 128
  u32 mix_voice_limit;  // 32
  u32 source_capacity;  // 64
};

struct AudioSystem {
  Allocator* allocator;
  AssetSystem* assets;
  u32 sample_rate;
  u32 channels;
  u32 mix_voice_limit;
  u64 frames_mixed;
  u64 frames_pushed;
  u64 output_start_frame;
  u64 last_push_time_ns;
  u64 last_push_frames;
  u64 last_push_queued;
  f64 time;  // the audio clock: every mix adds its frame time
  HandleArray<AudioVoice> voices;
  HandleArray<AudioSource> sources;
  float* bus_buffers[AUDIO_BUS_COUNT];
  u32 bus_capacity;  // samples
  f32 bus_gain[AUDIO_BUS_COUNT];
  f32 applied_bus_gain[AUDIO_BUS_COUNT];  // the gains of the last mixed block
  float* output_buffer;
  u32 output_capacity;
  f32 listener_position[3], listener_forward[3], listener_up[3];
  AudioProcessFn bus_process[AUDIO_BUS_COUNT];
  void* bus_process_user[AUDIO_BUS_COUNT];
  AudioProcessFn aux_send;
  void* aux_send_user;
  float* send_buffer;
  u32 send_capacity;
  u32 bus_tap_enabled[AUDIO_BUS_COUNT];
  float* bus_tap_buffer[AUDIO_BUS_COUNT];
  u32 bus_tap_capacity[AUDIO_BUS_COUNT];
  u32 bus_tap_frames[AUDIO_BUS_COUNT];
  u32* mixed_list;
  u32 mixed_capacity;
  u32 play_sequence;
  Arena* qoa_decoder_arena;
  QoaVoiceDecoder* qoa_free_decoders[QOA_MAX_CHANNELS];
  AudioMixOutput* mix_output;
};

// ---------------------------------------------------------------------------------------------
// System, sources and voices (handles are u64; 0 and stale handles do nothing)

// Starts the output device when it does not run yet and fills the record; desc may be null.
AudioSystem* audio_system_create(AudioSystem* out, Allocator* allocator, const AudioSystemDesc* desc);
// Frees the pools, buffers and decoders of a system (the output keeps running).
void audio_system_destroy(AudioSystem* sys);

u64 audio_source_create_from_asset(AudioSystem* sys, AssetSystem* assets, const char* path);
u64 audio_source_create_from_clip_ref(AudioSystem* sys, AssetSystem* assets, const BlobAssetRef* clip);
// Copies the clip's 16-bit samples (8-, 24- and 32-bit clips are converted).
u64 audio_source_create_pcm(AudioSystem* sys, const AudioPcmClip* clip, Allocator* allocator);
u64 audio_source_create_stream(AudioSystem* sys, const AudioStreamDesc* desc);
void audio_source_release(AudioSystem* sys, u64 source);
// Loads a cooked clip blob (AudioClipBlobAsset) into the source; false when it is not playable.
bool audio_source_load_clip(AudioSystem* sys, AudioSource* source, AssetSystem* assets, const void* blob);
void audio_stream_push(AudioSystem* sys, u64 source, const i16* samples, u32 byte_count);
u32 audio_stream_queued_frames(AudioSystem* sys, u64 source);
void audio_stream_clear(AudioSystem* sys, u64 source);

u64 audio_play(AudioSystem* sys, u64 source, const AudioPlayParams* params);
void audio_voice_stop(AudioSystem* sys, u64 voice, f32 fade_seconds);
// Pauses after a fade of the given seconds (true), or plays on at once (false).
void audio_voice_set_paused(AudioSystem* sys, u64 voice, bool paused, f32 fade_seconds);
void audio_voice_release(AudioSystem* sys, u64 voice);
bool audio_voice_is_playing(AudioSystem* sys, u64 voice);
void audio_voice_set_volume(AudioSystem* sys, u64 voice, f32 volume);
void audio_voice_set_pitch(AudioSystem* sys, u64 voice, f32 pitch);
void audio_voice_set_position(AudioSystem* sys, u64 voice, const f32 position[3]);
void audio_set_bus_gain(AudioSystem* sys, u32 bus, f32 gain);
void audio_set_listener(AudioSystem* sys, const f32 position[3], const f32 forward[3], const f32 up[3]);
// Loads the clips of pending sources whose assets became ready; every frame before the mix.
void audio_update_sources(AudioSystem* sys, AssetSystem* assets);

// The 32.32 position step of a voice of this source at this pitch.
u64 audio_voice_step(const AudioSystem* sys, const AudioSource* source, f32 pitch);
void audio_voice_prepare(AudioSystem* sys, AudioVoice* voice, AudioSource* source);

// ---------------------------------------------------------------------------------------------
// Mixer

// The frame's tick: mixes what the output can take (or the paced or captured amount).
void audio_system_update(AudioSystem* sys, f32 dt);
// Mixes `frames` with denormals flushed to zero.
void audio_mix_frames(AudioSystem* sys, f32 dt, u32 frames);
// One block.
void audio_mix(AudioSystem* sys, f32 dt, i32 frames);
// Catmull-Rom sample of channel `channel` at frame w + f (indices wrapped or limited).
f32 audio_sample_cubic(const i16* samples, u32 channels, u32 frames, i64 w, f32 f, u32 channel, bool loop);

QoaVoiceDecoder* qoa_voice_decoder_acquire(AudioSystem* sys, const AudioSource* source);
void qoa_voice_decoder_release(AudioSystem* sys, QoaVoiceDecoder* decoder);
f32 qoa_voice_sample(QoaVoiceDecoder* d, i64 index, u32 channel, u32 frames, bool loop);
f32 qoa_voice_sample_cubic(QoaVoiceDecoder* d, i64 w, f32 f, u32 channel, u32 frames, bool loop);

AudioMixOutput* audio_system_capture_state(AudioSystem* sys);
// Slot 1..4, or 0 when all four are in use.
u32 audio_capture_begin(AudioMixOutput* out);
void audio_capture_end(AudioMixOutput* out, u32 slot);
// The slot's captured frames since the last take (valid until the next mix), or null.
float* audio_capture_take(AudioMixOutput* out, u32 slot, u32* frames);
bool audio_system_pace_begin(AudioMixOutput* out, u32 fps);
void audio_system_pace_end(AudioMixOutput* out);
