// The output state, its render thread, the packet FIFO and the frame counters.
#include "os/audio/os_audio.h"

#include "os/audio/os_audio_backend.h"
#include "os/core/os_core.h"
#include "os/core/os_log.h"

#include <stdlib.h>
#include <string.h>

namespace {

constexpr u32 kDefaultRate = 44100;
constexpr u32 kDefaultChannels = 2;
constexpr u32 kDefaultBufferFrames = 2048;
constexpr u32 kDefaultPacketFrames = 128;
constexpr u32 kDefaultPackets = 64;
// How long the render thread waits for the device before it looks at its stop and pause flags.
constexpr u32 kWaitSliceMs = 100;
// Room for the device's own state and staging memory inside the output block.
constexpr u64 kDeviceReserveBytes = 16384;
constexpr u32 kTargetCap = 1024;

// Consecutive frames of one kind handed to the device: real is 1 for frames from the FIFO, 0 for
// silence.
struct OsAudioRun {
  u32 frames;
  u8 real;
};

// The pushing side fills the FIFO and counts frames_pushed; the render thread owns the staging
// chunk, the runs, real_written and the device. The settings are written before that thread
// starts, and flags and counters read across threads use atomic loads and stores.
struct OsAudioState {
  u32 valid;
  u32 sample_rate, buffer_frames, bytes_per_frame, packet_frames, num_packets, num_channels;
  void* block;
  u64 block_size;
  Arena* memory;
  AudioFifo fifo;
  OsThread* thread;
  u32 stop;
  const OsAudioBackend* backend;
  void* device;
  u32 device_open;
  u32 dst_buffer_frames;
  float* staging;
  u32 staging_samples;  // buffer_frames * num_channels
  u32 staging_pos;      // samples already copied out
  u32 staging_real;
  OsAudioRun runs[OS_AUDIO_MAX_RUNS];
  u32 run_start, run_count;
  u64 frames_written, frames_played, real_written, real_played, frames_pushed;
  u32 muted;          // requested by os_audio_set_muted
  u32 applied_mute;   // last state handed to the device
  char target[kTargetCap];
};

OsAudioState _audio;

u64 load64(const u64* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
void store64(u64* p, u64 v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
u32 load32(const u32* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }

// Appends to a ring of runs, newest last. Frames of the same kind as the newest run extend it, so
// alternation between sound and silence is what uses up entries.
void add_run(u32 frames, bool real) {
  if (!frames) return;
  if (_audio.run_count) {
    OsAudioRun* newest = &_audio.runs[(_audio.run_start + _audio.run_count - 1) % OS_AUDIO_MAX_RUNS];
    if ((newest->real != 0) == real) {
      newest->frames += frames;
      return;
    }
  }
  // With all 32 entries taken, the oldest is folded into the one after it and the pair is marked
  // real. Silence counted as real makes update_played subtract too much, so the played count may
  // lag but does not run ahead.
  if (_audio.run_count == OS_AUDIO_MAX_RUNS) {
    OsAudioRun* oldest = &_audio.runs[_audio.run_start];
    OsAudioRun* next = &_audio.runs[(_audio.run_start + 1) % OS_AUDIO_MAX_RUNS];
    next->frames += oldest->frames;
    next->real = 1;
    _audio.run_start = (_audio.run_start + 1) % OS_AUDIO_MAX_RUNS;
    _audio.run_count--;
  }
  _audio.runs[(_audio.run_start + _audio.run_count) % OS_AUDIO_MAX_RUNS] = OsAudioRun{frames, (u8)(real ? 1 : 0)};
  _audio.run_count++;
}

// The frames still in the device are the newest `padding` frames of the run history.
void update_played(u32 padding) {
  // Walks from the newest run back until padding frames are covered, trims the last run reached
  // and drops the older ones, which have left the device. With 128 silent frames, then 512 real
  // ones, and a padding of 300, one run of 300 real frames stays and real_played becomes 512 - 300
  // = 212.
  u32 remaining = padding, keep = 0;
  u64 real_inside = 0;
  for (u32 i = 0; i < _audio.run_count && remaining; ++i) {
    OsAudioRun* r = &_audio.runs[(_audio.run_start + _audio.run_count - 1 - i) % OS_AUDIO_MAX_RUNS];
    if (r->frames > remaining) r->frames = remaining;
    if (r->real) real_inside += r->frames;
    remaining -= r->frames;
    keep++;
  }
  _audio.run_start = (_audio.run_start + _audio.run_count - keep) % OS_AUDIO_MAX_RUNS;
  _audio.run_count = keep;
  u64 played = _audio.real_written > real_inside ? _audio.real_written - real_inside : 0;
  if (played > load64(&_audio.real_played)) store64(&_audio.real_played, played);
}

u32 runs_total(void) {
  u32 total = 0;
  for (u32 i = 0; i < _audio.run_count; ++i) total += _audio.runs[(_audio.run_start + i) % OS_AUDIO_MAX_RUNS].frames;
  return total;
}

// Gives the device the asked number of frames, crossing staging chunks as needed. Without a device
// buffer it returns before taking anything from the FIFO.
void fill(u32 frames) {
  const OsAudioBackend* b = _audio.backend;
  float* out = b->get_buffer(_audio.device, frames);
  if (!out) return;
  u32 total = frames * _audio.num_channels;
  u32 pos = 0;
  while (pos < total) {
    // A used-up chunk is replaced whole, by sound or by silence. With the defaults it is 2048 * 2
    // * 4 = 16384 bytes, or 16 packets of 1024; with only 15 queued, a chunk of silence plays and
    // the 15 wait.
    if (_audio.staging_pos == _audio.staging_samples) {
      i32 bytes = (i32)(_audio.staging_samples * 4);
      i32 got = audio_fifo_read(&_audio.fifo, (u8*)_audio.staging, bytes);
      if (got != bytes) memset(_audio.staging, 0, (u64)bytes);
      _audio.staging_real = got == bytes ? 1 : 0;
      _audio.staging_pos = 0;
    }
    u32 n = _audio.staging_samples - _audio.staging_pos;
    if (n > total - pos) n = total - pos;
    QX_ASSERT((_audio.staging_pos + n) <= _audio.staging_samples);
    memcpy(out + pos, _audio.staging + _audio.staging_pos, (u64)n * 4);
    add_run(n / _audio.num_channels, _audio.staging_real != 0);
    if (_audio.staging_real) _audio.real_written += n / _audio.num_channels;
    _audio.staging_pos += n;
    pos += n;
  }
  b->release_buffer(_audio.device, frames);
  u32 padding = 0;
  // With no reading from the device, the whole history counts as still queued, so none of it is
  // reported as played.
  if (!b->padding(_audio.device, &padding)) padding = runs_total();
  update_played(padding);
  store64(&_audio.frames_written, _audio.frames_written + frames);
}

// Either request mutes, the one from os_audio_set_muted or the one in the pause switch. The device
// is called only when the combined result changes.
void apply_mute(void) {
  u32 want = (load32(&_audio.muted) || load32(&os_audio_pause_switch()->muted)) ? 1 : 0;
  if (want != _audio.applied_mute) {
    _audio.applied_mute = want;
    _audio.backend->set_mute(_audio.device, want != 0);
  }
}

// Opens the device, fills it once before starting it, then loops: wait for room, measure what is
// queued, update the counters, top up. If the open fails it returns with device_open still 0, and
// the output stays active until os_audio_stop joins the thread.
void render_thread(void* user) {
  (void)user;
  const OsAudioBackend* b = _audio.backend;
  OsAudioOpenArgs args = {_audio.sample_rate, _audio.num_channels, _audio.buffer_frames,
                          _audio.target[0] ? _audio.target : nullptr, _audio.memory};
  u32 dst = 0;
  _audio.device = b->open(&args, &dst);
  if (!_audio.device) return;
  _audio.dst_buffer_frames = dst;
  _audio.applied_mute = 0;
  apply_mute();
  _audio.staging = (float*)arena_alloc(_audio.memory, (u64)_audio.buffer_frames * _audio.bytes_per_frame, 16, 1);
  _audio.staging_samples = _audio.buffer_frames * _audio.num_channels;
  // A position at the end means the chunk is used up, so the first fill reads the FIFO.
  _audio.staging_pos = _audio.staging_samples;
  __atomic_store_n(&_audio.device_open, 1u, __ATOMIC_RELEASE);
  LOG_INFO("os", "% audio initialized: %hz, % channels, % buffer frames", b->name, _audio.sample_rate,
           _audio.num_channels, _audio.buffer_frames);
  OsAudioPauseSwitch* sw = os_audio_pause_switch();
  fill(_audio.buffer_frames < dst ? _audio.buffer_frames : dst);
  b->start(_audio.device);
  while (!load32(&_audio.stop)) {
    if (load32(&sw->paused)) {
      b->stop(_audio.device);
      while (load32(&sw->paused) && !load32(&_audio.stop)) {
        // wake is cleared before the flags are read again. os_audio_stop sets stop first and wake
        // second, so a stop arriving around here is meant to be caught by the check or by wake
        // being 1; the timeout bounds the sleep in any case.
        __atomic_store_n(&sw->wake, 0u, __ATOMIC_RELEASE);
        if (!load32(&sw->paused) || load32(&_audio.stop)) break;
        os_wait_on_address_timeout(&sw->wake, 0, (u64)kWaitSliceMs * 1000);
      }
      if (load32(&_audio.stop)) break;
      b->start(_audio.device);
    }
    apply_mute();
    // A timeout or a failed wait returns to the top, so stop, pause and mute are still looked at
    // when the device asks for nothing.
    if (b->wait(_audio.device, kWaitSliceMs) <= 0) continue;
    u32 padding = 0;
    if (!b->padding(_audio.device, &padding)) continue;
    if (padding > dst) padding = dst;
    update_played(padding);
    u64 written = _audio.frames_written;
    // With 10000 frames written and a padding of 1500, 8500 have played; if dst is 2048, the fill
    // below adds 548.
    u64 played = written > padding ? written - padding : 0;
    if (played > load64(&_audio.frames_played)) store64(&_audio.frames_played, played);
    if (dst > padding) fill(dst - padding);
  }
  b->stop(_audio.device);
  b->close(_audio.device);
  _audio.device = nullptr;
}

// Leaves the wav path or the PCM name in target, or an empty string when neither applies.
// QX_AUDIO_DEVICE is read only when ALSA is chosen, and "wav:" without a path counts as an unknown
// output.
const OsAudioBackend* choose_backend(char* target, u32 cap) {
  target[0] = 0;
  const char* choice = getenv("QX_AUDIO");
  if (choice && strcmp(choice, "null") == 0) return &os_audio_backend_null;
  if (choice && strncmp(choice, "wav:", 4) == 0 && choice[4]) {
    size_t n = strlen(choice + 4);
    if (n >= cap) {
      LOG_ERROR("os", "QX_AUDIO: the wav path is longer than % bytes; playing to the null device", cap - 1);
      return &os_audio_backend_null;
    }
    memcpy(target, choice + 4, n + 1);
    return &os_audio_backend_wav;
  }
  if (choice && choice[0] && strcmp(choice, "alsa") != 0)
    LOG_WARN("os", "QX_AUDIO: unknown output '%' (alsa, null or wav:<path>); using alsa", choice);
  const char* device = getenv("QX_AUDIO_DEVICE");
  // A name that does not fit is ignored rather than cut short, and target stays empty.
  if (device && device[0] && strlen(device) < cap) memcpy(target, device, strlen(device) + 1);
  return &os_audio_backend_alsa;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Rings and FIFO

void audio_ring_init(AudioRing* ring, i32 num_slots) {
  // One slot stays free so that head == tail can only mean empty: 64 entries use 65 slots. The
  // ring functions take no lock; the FIFO calls them under its own.
  QX_ASSERT((num_slots + 1) <= AUDIO_RING_MAX_SLOTS);
  ring->head = ring->tail = 0;
  ring->num = num_slots + 1;
}

i32 audio_ring_count(const AudioRing* ring) {
  i32 count = ring->head - ring->tail;
  // head has wrapped and tail has not: head 2, tail 60 and num 65 give -58 + 65 = 7.
  if (count < 0) count += ring->num;
  QX_ASSERT(count < ring->num);
  return count;
}

void audio_ring_enqueue(AudioRing* ring, i32 value) {
  QX_ASSERT(!audio_ring_full(ring));
  ring->slots[ring->head] = value;
  ring->head = (ring->head + 1) % ring->num;
}

i32 audio_ring_dequeue(AudioRing* ring) {
  QX_ASSERT(!audio_ring_empty(ring));
  i32 value = ring->slots[ring->tail];
  ring->tail = (ring->tail + 1) % ring->num;
  return value;
}

// All packets start in write_queue, that is, free. An existing lock is reused, and the buffer
// stays the caller's and must hold packet_size * num_packets bytes.
void audio_fifo_init(AudioFifo* fifo, i32 packet_size, i32 num_packets, u8* buffer) {
  QX_ASSERT((packet_size > 0) && (num_packets > 0));
  if (!fifo->lock) fifo->lock = mutex_create();
  mutex_lock(fifo->lock);
  fifo->cur_offset = 0;
  fifo->cur_packet = -1;
  fifo->packet_size = packet_size;
  fifo->num_packets = num_packets;
  fifo->buffer = buffer;
  audio_ring_init(&fifo->read_queue, num_packets);
  audio_ring_init(&fifo->write_queue, num_packets);
  for (i32 i = 0; i < num_packets; ++i) audio_ring_enqueue(&fifo->write_queue, i);
  QX_ASSERT(audio_ring_full(&fifo->write_queue));
  QX_ASSERT(audio_ring_count(&fifo->write_queue) == num_packets);
  QX_ASSERT(audio_ring_empty(&fifo->read_queue));
  fifo->valid = 1;
  mutex_unlock(fifo->lock);
}

// Copies without the lock, because a packet taken from write_queue is in neither queue and belongs
// to the single writer. With packets of 1024 bytes, a write of 1500 queues one packet and leaves
// 476 bytes in the next, which the following call continues.
i32 audio_fifo_write(AudioFifo* fifo, const u8* bytes, i32 num_bytes) {
  i32 all_to_copy = num_bytes;
  i32 bytes_copied = 0;
  while (all_to_copy > 0) {
    if (fifo->cur_packet == -1) {
      mutex_lock(fifo->lock);
      if (!audio_ring_empty(&fifo->write_queue)) {
        fifo->cur_packet = audio_ring_dequeue(&fifo->write_queue);
        QX_ASSERT(fifo->cur_offset == 0);
      }
      mutex_unlock(fifo->lock);
      if (fifo->cur_packet == -1) {
        QX_ASSERT((bytes_copied >= 0) && (bytes_copied < num_bytes));
        return bytes_copied;
      }
    }
    i32 room = fifo->packet_size - fifo->cur_offset;
    i32 n = all_to_copy < room ? all_to_copy : room;
    memcpy(fifo->buffer + (u64)fifo->cur_packet * (u64)fifo->packet_size + (u64)fifo->cur_offset, bytes + bytes_copied,
           (u64)n);
    fifo->cur_offset += n;
    bytes_copied += n;
    all_to_copy -= n;
    QX_ASSERT(fifo->cur_offset <= fifo->packet_size);
    QX_ASSERT(all_to_copy >= 0);
    if (fifo->cur_offset == fifo->packet_size) {
      mutex_lock(fifo->lock);
      audio_ring_enqueue(&fifo->read_queue, fifo->cur_packet);
      fifo->cur_packet = -1;
      fifo->cur_offset = 0;
      mutex_unlock(fifo->lock);
    }
  }
  QX_ASSERT(all_to_copy == 0);
  return num_bytes;
}

i32 audio_fifo_read(AudioFifo* fifo, u8* out, i32 num_bytes) {
  if (!fifo->valid) return 0;
  QX_ASSERT(0 == (num_bytes % fifo->packet_size));
  QX_ASSERT(num_bytes <= (fifo->packet_size * fifo->num_packets));
  i32 copied = 0;
  mutex_lock(fifo->lock);
  i32 packets = num_bytes / fifo->packet_size;
  // The count is checked before anything is dequeued, so a short queue loses nothing. Each copied
  // packet goes straight back to write_queue for the writer.
  if (audio_ring_count(&fifo->read_queue) >= packets) {
    for (i32 i = 0; i < packets; ++i) {
      i32 p = audio_ring_dequeue(&fifo->read_queue);
      memcpy(out + copied, fifo->buffer + (u64)p * (u64)fifo->packet_size, (u64)fifo->packet_size);
      copied += fifo->packet_size;
      audio_ring_enqueue(&fifo->write_queue, p);
    }
    QX_ASSERT(num_bytes == copied);
  }
  mutex_unlock(fifo->lock);
  return copied;
}

i32 audio_fifo_free_packets(AudioFifo* fifo) {
  mutex_lock(fifo->lock);
  i32 n = audio_ring_count(&fifo->write_queue);
  mutex_unlock(fifo->lock);
  return n;
}

// ---------------------------------------------------------------------------------------------
// Output

void os_audio_start(const OsAudioDesc* desc) {
  QX_ASSERT(!_audio.valid);
  Mutex lock = _audio.fifo.lock;  // kept across starts: the lock is an OS object of the pool
  u32 muted = _audio.muted;       // a mute asked before the start applies when the device opens
  memset(&_audio, 0, sizeof(_audio));
  _audio.fifo.lock = lock;
  _audio.muted = muted;
  OsAudioDesc d = desc ? *desc : OsAudioDesc{};
  _audio.sample_rate = d.sample_rate ? d.sample_rate : kDefaultRate;
  _audio.num_channels = d.num_channels ? d.num_channels : kDefaultChannels;
  _audio.buffer_frames = d.buffer_frames ? d.buffer_frames : kDefaultBufferFrames;
  _audio.packet_frames = d.packet_frames ? d.packet_frames : kDefaultPacketFrames;
  _audio.num_packets = d.num_packets ? d.num_packets : kDefaultPackets;
  _audio.bytes_per_frame = _audio.num_channels * 4;
  if (_audio.num_packets + 1 > (u32)AUDIO_RING_MAX_SLOTS || _audio.num_channels > 8) {
    LOG_ERROR("os", "os_audio_start: % packets of % channels are more than the output takes (% packets, 8 channels)",
              _audio.num_packets, _audio.num_channels, AUDIO_RING_MAX_SLOTS - 1);
    return;
  }
  // Room for the staging chunk, a device chunk of the same size and the FIFO packets, plus fixed
  // extra. The defaults give (4096 + 8192) * 8 + 4096 + 16384 = 118784 bytes.
  _audio.block_size = ((u64)_audio.buffer_frames * 2 + (u64)_audio.packet_frames * _audio.num_packets) *
                          _audio.bytes_per_frame + 4096 + kDeviceReserveBytes;
  _audio.block = os_mem_alloc(_audio.block_size);
  if (!_audio.block) return;
  _audio.memory = arena_init_buffer(_audio.block, _audio.block_size, __FILE__, __LINE__);
  // audio_fifo_read takes whole packets, so a chunk must be made of them: 2048 / 128 = 16 passes,
  // while 2000 leaves 80 over and is refused.
  if (_audio.buffer_frames % _audio.packet_frames != 0) {
    LOG_ERROR("os", "alsa: buffer_frames must be multiple of packet_frames");
    os_mem_free(_audio.block, _audio.block_size);
    _audio.block = nullptr;
    return;
  }
  _audio.backend = choose_backend(_audio.target, kTargetCap);
  if (!_audio.fifo.lock) _audio.fifo.lock = mutex_create();
  u8* fifo_buffer =
      (u8*)arena_alloc(_audio.memory, (u64)_audio.packet_frames * _audio.num_packets * _audio.bytes_per_frame, 16, 1);
  audio_fifo_init(&_audio.fifo, (i32)(_audio.packet_frames * _audio.bytes_per_frame), (i32)_audio.num_packets,
                  fifo_buffer);
  _audio.valid = 1;
  OsAudioPauseSwitch* sw = os_audio_pause_switch();
  __atomic_store_n(&sw->started, 1u, __ATOMIC_RELEASE);
  _audio.thread = os_thread_start(render_thread, nullptr);
  if (!_audio.thread) {
    LOG_ERROR("os", "alsa: failed to create audio thread");
    __atomic_store_n(&sw->started, 0u, __ATOMIC_RELEASE);
    _audio.valid = 0;
    _audio.fifo.valid = 0;
    os_mem_free(_audio.block, _audio.block_size);
    _audio.block = nullptr;
    return;
  }
  os_thread_set_name(_audio.thread, "audio render");
}

// Frames still in the FIFO are dropped, not played out.
void os_audio_stop(void) {
  if (!_audio.valid) return;
  OsAudioPauseSwitch* sw = os_audio_pause_switch();
  __atomic_store_n(&_audio.stop, 1u, __ATOMIC_RELEASE);
  __atomic_store_n(&sw->wake, 1u, __ATOMIC_RELEASE);
  os_wake_address_all(&sw->wake);
  // The thread uses the FIFO packets and the staging chunk inside the block, so it must end before
  // the block is freed.
  os_thread_join(_audio.thread, 0);
  _audio.thread = nullptr;
  __atomic_store_n(&sw->started, 0u, __ATOMIC_RELEASE);
  _audio.valid = 0;
  _audio.fifo.valid = 0;
  _audio.device_open = 0;
  // The arena over the block leaves the memory tracker before its memory goes.
  arena_destroy(_audio.memory);
  os_mem_free(_audio.block, _audio.block_size);
  _audio.block = nullptr;
  _audio.memory = nullptr;
}

bool os_audio_is_active(void) { return _audio.valid != 0; }
u32 os_audio_sample_rate(void) { return _audio.sample_rate; }
bool os_audio_device_open(void) { return load32(&_audio.device_open) != 0; }
const char* os_audio_backend_name(void) { return _audio.valid && _audio.backend ? _audio.backend->name : ""; }

// Adds the free packets and the rest of the one being filled. audio_fifo_write moves cur_offset
// outside the lock, so this belongs on the pushing thread. Three free packets of 1024 bytes and
// 480 bytes in the current one give (3072 + 544) / 8 = 452 frames.
i32 os_audio_writable_frames(void) {
  if (!_audio.valid) return 0;
  AudioFifo* fifo = &_audio.fifo;
  mutex_lock(fifo->lock);
  i32 num_bytes = audio_ring_count(&fifo->write_queue) * fifo->packet_size;
  if (fifo->cur_packet >= 0) num_bytes += fifo->packet_size - fifo->cur_offset;
  mutex_unlock(fifo->lock);
  QX_ASSERT((num_bytes >= 0) && (num_bytes <= (fifo->num_packets * fifo->packet_size)));
  return num_bytes / (i32)_audio.bytes_per_frame;
}

i32 os_audio_push(const float* samples, i32 num_frames) {
  QX_ASSERT(samples && (num_frames > 0));
  if (!_audio.valid) return 0;
  i64 bytes = (i64)num_frames * _audio.bytes_per_frame;
  // Cut to the most whole frames an i32 byte count can hold: at 8 bytes a frame, 2147483647 - 7 =
  // 2147483640.
  if (bytes > 0x7FFFFFFF) bytes = 0x7FFFFFFF - 0x7FFFFFFF % _audio.bytes_per_frame;
  i32 written = audio_fifo_write(&_audio.fifo, (const u8*)samples, (i32)bytes);
  // A short write ends on a packet boundary, and packets hold whole frames, so no frame is split.
  i32 frames = written / (i32)_audio.bytes_per_frame;
  _audio.frames_pushed += (u64)frames;
  return frames;
}

u64 os_audio_written_frames(void) { return _audio.valid ? load64(&_audio.frames_written) : 0; }
u64 os_audio_played_frames(void) { return _audio.valid ? load64(&_audio.frames_played) : 0; }
u64 os_audio_real_played_frames(void) { return _audio.valid ? load64(&_audio.real_played) : 0; }

// Subtracts real frames only, so silence played during a gap does not shrink the result.
u32 os_audio_queued_frames(void) {
  if (!_audio.valid) return 0;
  u64 played = load64(&_audio.real_played);
  return _audio.frames_pushed > played ? (u32)(_audio.frames_pushed - played) : 0;
}

// Works with no output running, since os_audio_start carries the flag over; a running render
// thread picks it up at its next apply_mute.
void os_audio_set_muted(bool muted) { __atomic_store_n(&_audio.muted, muted ? 1u : 0u, __ATOMIC_RELEASE); }
