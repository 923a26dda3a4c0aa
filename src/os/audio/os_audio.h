// The process-wide sound output: one interleaved float stream fed from the game's thread through a
// packet FIFO and moved to the device in whole chunks by a render thread of its own, which plays
// silence when the FIFO cannot supply a chunk. The device sits behind a small record of operations
// chosen by QX_AUDIO: "alsa" (the default; QX_AUDIO_DEVICE names the PCM, else "default"), "null"
// (a device clocked at the nominal rate that plays nothing) and "wav:<path>" (the clocked device,
// appending every frame it plays, silence included, to a 32-bit float WAV file). Logs on "os".
#pragma once

#include "lib/base/base_arena.h"
#include "lib/base/base_types.h"

// ---------------------------------------------------------------------------------------------
// Records

// A ring (and so a FIFO) holds at most AUDIO_RING_MAX_SLOTS - 1 entries.
static constexpr i32 AUDIO_RING_MAX_SLOTS = 1024;
// Entries of the history of runs written to the device (real frames or silence).
static constexpr u32 OS_AUDIO_MAX_RUNS = 32;

// What os_audio_start opens; a zero field (or a null pointer) means the default.
struct OsAudioDesc {
  u32 sample_rate;    // 44,100
  u32 num_channels;   // 2
  u32 buffer_frames;  // 2,048: the device chunk; a multiple of packet_frames
  u32 packet_frames;  // 128
  u32 num_packets;    // 64
};

// A ring of packet indices: head is the next write slot, tail the next read slot, num = capacity + 1.
struct AudioRing {
  i32 head;
  i32 tail;
  i32 num;
  i32 slots[AUDIO_RING_MAX_SLOTS];
};

// Packets of equal size handed from one writer to one reader: write_queue holds free packets,
// read_queue filled ones in order. A partly filled packet is not readable until it is full.
struct AudioFifo {
  u32 valid;
  i32 packet_size;  // bytes
  i32 num_packets;
  u8* buffer;
  i32 cur_packet;   // the packet the writer is filling, -1 when none
  i32 cur_offset;   // bytes already in it
  Mutex lock;
  AudioRing read_queue;
  AudioRing write_queue;
};

// ---------------------------------------------------------------------------------------------
// Output

// Starts the output and its render thread. Asserts when it already runs.
void os_audio_start(const OsAudioDesc* desc);
// Ends the render thread, closes the device and frees the output; nothing when it is not running.
void os_audio_stop(void);
bool os_audio_is_active(void);
u32 os_audio_sample_rate(void);
// Frames the FIFO can take now (0 when not active).
i32 os_audio_writable_frames(void);
// Queues interleaved frames; returns the frames taken (0 when not active).
i32 os_audio_push(const float* samples, i32 num_frames);
// Frames written into the device since start (silence included) and frames it played.
u64 os_audio_written_frames(void);
u64 os_audio_played_frames(void);
// Pushed frames not yet played (in the FIFO, the staging chunk and the device).
u32 os_audio_queued_frames(void);
// Mixer frames the device has played.
u64 os_audio_real_played_frames(void);
// Requested mute state; kept across device opens (a mute before the device opens applies there).
void os_audio_set_muted(bool muted);
// True once the render thread has opened its device (tests wait for it).
bool os_audio_device_open(void);
// The name of the backend in use ("alsa", "null", "wav"), "" when not running.
const char* os_audio_backend_name(void);

// ---------------------------------------------------------------------------------------------
// FIFO and rings

void audio_fifo_init(AudioFifo* fifo, i32 packet_size, i32 num_packets, u8* buffer);
// Bytes taken (fewer when no free packet is left).
i32 audio_fifo_write(AudioFifo* fifo, const u8* bytes, i32 num_bytes);
// All or nothing: num_bytes (whole packets) when that many are queued, else 0.
i32 audio_fifo_read(AudioFifo* fifo, u8* out, i32 num_bytes);
// Free packets the writer can still take.
i32 audio_fifo_free_packets(AudioFifo* fifo);

void audio_ring_init(AudioRing* ring, i32 num_slots);
i32 audio_ring_count(const AudioRing* ring);
static inline bool audio_ring_empty(const AudioRing* ring) { return ring->head == ring->tail; }
static inline bool audio_ring_full(const AudioRing* ring) { return (ring->head + 1) % ring->num == ring->tail; }
void audio_ring_enqueue(AudioRing* ring, i32 value);
i32 audio_ring_dequeue(AudioRing* ring);
