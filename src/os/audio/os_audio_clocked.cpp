// The clocked device: a buffer of buffer_frames frames that "plays" all of it every
// buffer_frames / rate seconds on the monotonic clock (absolute clock_nanosleep deadlines, so the
// pace does not drift). The "null" backend discards what it plays; the "wav" backend appends
// every played frame, silence included, to a 32-bit float WAV file (format tag 3) whose header
// sizes are kept current after every chunk.
#include "os/audio/os_audio_backend.h"

#include "os/core/os_log.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace {

// Paces a render thread by the clock instead of by sound hardware. After opening and starting a
// device, the caller loops: clocked_wait sleeps until the period's deadline, plays the queue and
// so frees it, clocked_get_buffer hands out area, and clocked_release copies area into the queue
// for the next period. Both backends share these functions and differ in fd, which is -1 when
// nothing is recorded. Memory comes from the caller's arena, so closing gives back the file alone.
// Apart from muted the state is plain data, so these calls belong on one thread.
struct ClockedDevice {
  u32 rate, channels, buffer_frames;
  float* queue;   // what the device still has to play (buffer_frames frames at most)
  u32 queued;     // frames in queue
  float* area;    // the writable area handed out by get_buffer
  u64 period_ns;  // buffer_frames / rate
  u64 deadline_ns;
  u32 running;
  u32 muted;
  i32 fd;         // the WAV file, -1 for the null device
  u64 data_bytes;
};

u64 mono_ns(void) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (u64)ts.tv_sec * 1000000000ull + (u64)ts.tv_nsec;
}

void sleep_until(u64 ns) {
  timespec ts;
  ts.tv_sec = (time_t)(ns / 1000000000ull);
  ts.tv_nsec = (long)(ns % 1000000000ull);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

void put_u32(u8* p, u32 v) {
  for (u32 i = 0; i < 4; ++i) p[i] = (u8)(v >> (8 * i));
}
void put_u16(u8* p, u16 v) {
  p[0] = (u8)v;
  p[1] = (u8)(v >> 8);
}

// write may take part of the data, so the loop moves on by what was taken. An interrupted call is
// repeated; a result of 0 counts as failure, since retrying it could loop for ever.
bool write_all(i32 fd, const void* data, u64 size) {
  const u8* p = (const u8*)data;
  while (size) {
    ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= (u64)n;
  }
  return true;
}

// RIFF header of a float WAV: fmt (18 bytes, tag 3), fact, then data.
constexpr u32 kHeaderBytes = 58;

// Sizes follow data_bytes. For stereo at 48000 Hz a frame is 8 bytes and the byte rate 384000;
// after one chunk of 480 frames the data size is 3840 and the RIFF size 3890.
void wav_header(const ClockedDevice* d, u8* h) {
  u32 frames = d->channels ? (u32)(d->data_bytes / (4ull * d->channels)) : 0;
  // The clamp leaves room for the header: the largest data size, 4294967237, plus the 50 header
  // bytes that the RIFF size counts still fits in 32 bits.
  u32 data = d->data_bytes > 0xFFFFFFFFull - kHeaderBytes ? 0xFFFFFFFFu - kHeaderBytes : (u32)d->data_bytes;
  memcpy(h, "RIFF", 4);
  put_u32(h + 4, kHeaderBytes - 8 + data);
  memcpy(h + 8, "WAVE", 4);
  memcpy(h + 12, "fmt ", 4);
  put_u32(h + 16, 18);
  put_u16(h + 20, 3);
  put_u16(h + 22, (u16)d->channels);
  put_u32(h + 24, d->rate);
  put_u32(h + 28, d->rate * d->channels * 4);
  put_u16(h + 32, (u16)(d->channels * 4));
  put_u16(h + 34, 32);
  put_u16(h + 36, 0);
  memcpy(h + 38, "fact", 4);
  put_u32(h + 42, 4);
  put_u32(h + 46, frames);
  memcpy(h + 50, "data", 4);
  put_u32(h + 54, data);
}

void* clocked_open(const OsAudioOpenArgs* a, u32* dst, bool to_file) {
  ClockedDevice* d = (ClockedDevice*)arena_alloc(a->arena, sizeof(ClockedDevice), 16, 1);
  d->rate = a->sample_rate;
  d->channels = a->num_channels;
  d->buffer_frames = a->buffer_frames;
  d->queue = (float*)arena_alloc(a->arena, (u64)a->buffer_frames * a->num_channels * 4, 16, 1);
  d->area = (float*)arena_alloc(a->arena, (u64)a->buffer_frames * a->num_channels * 4, 16, 1);
  // Multiplied in 64 bits before dividing: 480 frames at 48000 Hz give 10,000,000 ns. The rate is
  // the divisor, so it must not be 0.
  d->period_ns = (u64)a->buffer_frames * 1000000000ull / a->sample_rate;
  d->fd = -1;
  if (to_file) {
    d->fd = open(a->target ? a->target : "", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (d->fd < 0) {
      LOG_ERROR("os", "wav: failed to open % for writing (%)", a->target ? a->target : "", strerror(errno));
      return nullptr;
    }
    // Written before any samples, so that the chunks that follow start right after the header.
    u8 h[kHeaderBytes];
    wav_header(d, h);
    if (!write_all(d->fd, h, sizeof(h))) {
      LOG_ERROR("os", "wav: failed to write % (%)", a->target, strerror(errno));
      // A failed open returns no device, so clocked_close could not close this file later.
      close(d->fd);
      return nullptr;
    }
  }
  *dst = a->buffer_frames;
  return d;
}

void* null_open(const OsAudioOpenArgs* a, u32* dst) { return clocked_open(a, dst, false); }
void* wav_open(const OsAudioOpenArgs* a, u32* dst) { return clocked_open(a, dst, true); }

// Plays one chunk: the queued frames, then silence up to buffer_frames.
void play_chunk(ClockedDevice* d) {
  u64 chunk_bytes = (u64)d->buffer_frames * d->channels * 4;
  u64 real_bytes = (u64)d->queued * d->channels * 4;
  // A whole chunk goes out however little was queued, which keeps the recording in step with the
  // clock: with a buffer of 480 frames and 300 queued, 180 frames of silence follow.
  if (real_bytes < chunk_bytes) memset((u8*)d->queue + real_bytes, 0, chunk_bytes - real_bytes);
  if (d->fd >= 0) {
    if (write_all(d->fd, d->queue, chunk_bytes)) {
      d->data_bytes += chunk_bytes;
      u8 h[kHeaderBytes];
      wav_header(d, h);
      // pwrite leaves the file offset at the end, so the next chunk still appends.
      if (pwrite(d->fd, h, sizeof(h), 0) != (ssize_t)sizeof(h)) LOG_ERROR("os", "wav: failed to update the header");
    } else {
      LOG_ERROR("os", "wav: write failed (%); the rest is not recorded", strerror(errno));
      close(d->fd);
      // From here on the device keeps its pace without a file, as the null one does.
      d->fd = -1;
    }
  }
  d->queued = 0;
}

i32 clocked_wait(void* device, u32 timeout_ms) {
  ClockedDevice* d = (ClockedDevice*)device;
  u64 now = mono_ns();
  u64 limit = now + (u64)timeout_ms * 1000000ull;
  // A stopped device uses up the time-out, so a caller that polls in a loop does not spin.
  if (!d->running) {
    sleep_until(limit);
    return 0;
  }
  if (now < d->deadline_ns) {
    // With 10 ms to the deadline and a time-out of 4 ms, the thread sleeps 4 ms and returns 0; the
    // queue is untouched and the next call waits for the same deadline.
    sleep_until(d->deadline_ns < limit ? d->deadline_ns : limit);
    if (mono_ns() < d->deadline_ns) return 0;
  }
  play_chunk(d);
  // Counted from the old deadline, not from the present, so a late caller catches up: its next
  // calls play at once until the deadline lies ahead again.
  d->deadline_ns += d->period_ns;
  return 1;
}

bool clocked_padding(void* device, u32* out) {
  *out = ((ClockedDevice*)device)->queued;
  return true;
}

float* clocked_get_buffer(void* device, u32 frames) {
  ClockedDevice* d = (ClockedDevice*)device;
  // With a buffer of 480 frames and 100 queued, 380 can be had but 381 gives null. Nothing is
  // reserved here: queued changes in clocked_release.
  return frames + d->queued <= d->buffer_frames ? d->area : nullptr;
}

// frames must not exceed what clocked_get_buffer granted. When muted, zeros of the same length are
// queued, so padding and timing stay the same.
void clocked_release(void* device, u32 frames) {
  ClockedDevice* d = (ClockedDevice*)device;
  u64 bytes = (u64)frames * d->channels * 4;
  float* dst = d->queue + (u64)d->queued * d->channels;
  if (__atomic_load_n(&d->muted, __ATOMIC_ACQUIRE)) memset(dst, 0, bytes);
  else memcpy(dst, d->area, bytes);
  d->queued += frames;
}

bool clocked_start(void* device) {
  ClockedDevice* d = (ClockedDevice*)device;
  // Starting a running device keeps its deadline. Otherwise the first chunk plays one period from
  // now, which leaves time to fill the queue.
  if (!d->running) d->deadline_ns = mono_ns() + d->period_ns;
  d->running = 1;
  return true;
}

// Frames still queued stay there and play after the next start.
bool clocked_stop(void* device) {
  ((ClockedDevice*)device)->running = 0;
  return true;
}

void clocked_mute(void* device, bool muted) {
  __atomic_store_n(&((ClockedDevice*)device)->muted, muted ? 1u : 0u, __ATOMIC_RELEASE);
}

void clocked_close(void* device) {
  ClockedDevice* d = (ClockedDevice*)device;
  if (d->fd >= 0) close(d->fd);
  d->fd = -1;
}

}  // namespace

const OsAudioBackend os_audio_backend_null = {"null", null_open, clocked_wait, clocked_padding, clocked_get_buffer,
                                              clocked_release, clocked_start, clocked_stop, clocked_mute,
                                              clocked_close};
const OsAudioBackend os_audio_backend_wav = {"wav", wav_open, clocked_wait, clocked_padding, clocked_get_buffer,
                                             clocked_release, clocked_start, clocked_stop, clocked_mute,
                                             clocked_close};
