// The audio track encoder: a double-buffered PCM hand-off from the main thread to a worker that
// runs the codec and queues packets under one lock.
#include "engine/video/video_audio.h"

#include <stdarg.h>
#include <stdio.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
}

#include "engine/video/video_mp4.h"
#include "lib/base/base_arena.h"
#include "lib/codec/opus/opus_encoder.h"
#include "lib/heap/heap_tlsf.h"
#include "os/core/os_core.h"
#include "os/core/os_log.h"

namespace {

// Encodes interleaved float PCM to AAC or Opus packets on a worker thread. video_audio_push
// appends to one of two buffers; the worker swaps them under the mutex, encodes the taken one
// unlocked and queues the packets, which video_audio_take_packets moves out. The mutex guards the
// buffer hand-off, the packet queue and the start and stop flags, while the failure flag is atomic
// because both threads touch it outside the lock. video_audio_create waits until the codec is
// open, and video_audio_stop joins the worker, after which the last packets can still be taken
// until video_audio_destroy.
constexpr u64 AUDIO_HEAP_RESERVE = 64ull << 20;
constexpr u64 AUDIO_HEAP_COMMIT = 256ull << 10;
constexpr u32 OPUS_MAX_PACKET = 1275;
constexpr u32 OPUS_COMPLEXITY = 10;
constexpr u32 PACKET_QUEUE_FIRST = 64;

// Nothing assigns START_PENDING: it has to be 0 because the record's initial zero stands for it
// while video_audio_create waits.
enum StartStatus : u32 { START_PENDING = 0, START_OPEN = 1, START_FAILED = 2 };

// Both count and capacity are in frames, so offsets into data must be multiplied by the channel
// count.
struct PcmBuffer {
  f32* data;  // interleaved frames
  u32 count;
  u32 capacity;  // frames
};

}  // namespace

struct VideoAudioEncoder {
  // Two heaps keep the threads apart. Once the worker runs, this one is changed only by
  // video_audio_push and codec_heap only by the worker, so the codec can allocate without taking
  // the mutex.
  Tlsf* heap;  // the record and the PCM buffers
  Allocator allocator;
  Tlsf* codec_heap;  // the codec's buffers and the output queue
  Allocator codec_allocator;
  VideoAudioEncoderDesc desc;
  // The worker completes this in codec_open, before it publishes start_status under the mutex. It
  // does not change afterwards, so both threads read it without the lock.
  VideoAudioFormat format;

  // AAC through libavcodec.
  AVCodecContext* aac;
  AVFrame* aac_frame;
  AVPacket* aac_packet;
  u64 aac_frames_sent;
  // Opus.
  OpusEncoder* opus;
  u8* opus_packet;
  // One packet's worth of interleaved frames waiting for the codec.
  f32* accum;
  u32 accum_fill;
  // Counts real input only; the silence added by pad_and_encode is left out, and drain relies on
  // that.
  u64 frames_fed;    // worker: frames handed to the codec
  u64 packets_made;  // worker
  u64 frames_pushed;  // main thread

  PcmBuffer fill[2];
  // Index of the buffer that video_audio_push appends to. The other one belongs to the worker, and
  // only the worker flips the index.
  u32 filling;
  OsThread* worker;
  OsMutex* mutex;
  OsCond* cond;
  u32 start_status;
  u32 stop_requested;
  u32 worker_done;
  u32 stopped;  // main thread: the worker was joined

  Mp4Buffer out_bytes;
  VideoU32Array out_sizes;
  u32 failed;  // atomic
};

namespace {

u32 load_u32(const u32* word) { return __atomic_load_n(word, __ATOMIC_ACQUIRE); }

// Raises the failure flag; only the first failure is logged.
void audio_fail(VideoAudioEncoder* e, const char* step, i32 code) {
  // The exchange returns the old value, so if both threads fail at the same moment just one of
  // them sees 0 and logs.
  if (__atomic_exchange_n(&e->failed, 1u, __ATOMIC_ACQ_REL) != 0) return;
  if (e->format.codec == VIDEO_AUDIO_OPUS) {
    LOG_ERROR("video", "video_record: Opus encoder: % failed (%)", step, code);
  } else {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof(text));
    LOG_ERROR("video", "video_record: AAC encoder: % failed (%: %)", step, code, (const char*)text);
  }
}

// Makes room for `extra` more entries by doubling: 64 entries in a capacity of 64 plus one more
// gives 128. A max_capacity of 0 means the u32 range is the limit. On failure the array's fields
// are left as they were.
bool u32_array_reserve(VideoU32Array* a, u32 extra) {
  u64 need = (u64)a->count + extra;
  if (need <= a->capacity) return true;
  u64 limit = a->max_capacity ? a->max_capacity : 0xFFFFFFFFull;
  if (need > limit || !a->allocator) return false;
  u64 capacity = a->capacity ? a->capacity : 8;
  while (capacity < need) capacity *= 2;
  if (capacity > limit) capacity = limit;
  void* data = a->allocator->realloc(a->allocator->ctx, a->data, capacity * sizeof(u32), 0);
  if (!data) return false;
  a->data = (u32*)data;
  a->capacity = (u32)capacity;
  return true;
}

// Under the lock: appends one packet to the output queue.
void queue_packet(VideoAudioEncoder* e, const u8* bytes, u32 size) {
  os_mutex_lock(e->mutex);
  // Both reservations come before either write. The sizes are the only record of where one packet
  // ends and the next begins, so a size without its bytes would shift every later packet.
  bool ok = u32_array_reserve(&e->out_sizes, 1) && mp4_buffer_reserve(&e->out_bytes, size);
  if (ok) {
    mp4_append_bytes(&e->out_bytes, bytes, size);
    e->out_sizes.data[e->out_sizes.count++] = size;
  }
  os_mutex_unlock(e->mutex);
  if (!ok) audio_fail(e, "queueing a packet", -1);
}

// libavcodec's own messages go to the log sink: errors on "video", the rest (its per-stream
// statistics at close) nowhere.
void libav_log(void*, int level, const char* format, va_list args) {
  // libavcodec's levels grow as messages get less severe, so this drops everything milder than an
  // error.
  if (level > AV_LOG_ERROR) return;
  char text[512];
  vsnprintf(text, sizeof(text), format, args);
  u32 n = 0;
  while (text[n]) n++;
  while (n && (text[n - 1] == '\n' || text[n - 1] == '\r')) text[--n] = 0;
  LOG_ERROR("video", "libavcodec: %", (const char*)text);
}

// A failure may leave some of the codec objects allocated; the worker then calls codec_close,
// which frees whatever exists.
bool aac_open(VideoAudioEncoder* e) {
  av_log_set_callback(libav_log);
  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  if (!codec) {
    audio_fail(e, "finding libavcodec's aac encoder", AVERROR_ENCODER_NOT_FOUND);
    return false;
  }
  e->aac = avcodec_alloc_context3(codec);
  e->aac_frame = av_frame_alloc();
  e->aac_packet = av_packet_alloc();
  if (!e->aac || !e->aac_frame || !e->aac_packet) {
    audio_fail(e, "allocating the codec", AVERROR(ENOMEM));
    return false;
  }
  AVCodecContext* c = e->aac;
  c->sample_fmt = AV_SAMPLE_FMT_FLTP;
  c->sample_rate = (int)e->format.rate;
  av_channel_layout_default(&c->ch_layout, (int)e->format.channels);
  c->bit_rate = e->format.bitrate;
  // Ticks of one sample, so the pts of a frame is simply the number of samples sent before it.
  c->time_base = AVRational{1, (int)e->format.rate};
  // Makes the codec put its configuration in extradata, where it is picked up below, instead of in
  // the stream.
  c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  c->thread_count = 1;
  i32 rc = avcodec_open2(c, codec, nullptr);
  if (rc < 0) {
    audio_fail(e, "opening", rc);
    return false;
  }
  // The accumulation buffer and every frame sent are sized from this constant, so a codec with
  // another frame size cannot be used.
  if ((u32)c->frame_size != VIDEO_AUDIO_AAC_FRAME) {
    audio_fail(e, "checking the frame size", AVERROR(EINVAL));
    return false;
  }
  // The AudioSpecificConfig the codec wrote; the derived one stands when it wrote none.
  if (c->extradata && c->extradata_size == 2) {
    e->format.audio_specific_config[0] = c->extradata[0];
    e->format.audio_specific_config[1] = c->extradata[1];
  }
  // The encoder primes its own delay (1024 samples); the edit list hides it.
  e->format.encoder_delay = (u32)(c->initial_padding > 0 ? c->initial_padding : 0);
  // av_frame_get_buffer sizes the planes from the format, sample count and channel layout, so
  // these must be set before it.
  e->aac_frame->format = AV_SAMPLE_FMT_FLTP;
  e->aac_frame->nb_samples = (int)VIDEO_AUDIO_AAC_FRAME;
  e->aac_frame->sample_rate = c->sample_rate;
  av_channel_layout_copy(&e->aac_frame->ch_layout, &c->ch_layout);
  rc = av_frame_get_buffer(e->aac_frame, 0);
  if (rc < 0) {
    audio_fail(e, "allocating a frame", rc);
    return false;
  }
  return true;
}

// Collects every packet the AAC codec has ready.
void aac_collect(VideoAudioEncoder* e) {
  for (;;) {
    i32 rc = avcodec_receive_packet(e->aac, e->aac_packet);
    // Neither code is a failure: EAGAIN means the codec needs more input first, and EOF that a
    // flush has delivered everything.
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
    if (rc < 0) {
      audio_fail(e, "receiving a packet", rc);
      return;
    }
    if (e->aac_packet->size > 0) queue_packet(e, e->aac_packet->data, (u32)e->aac_packet->size);
    e->packets_made++;
    av_packet_unref(e->aac_packet);
  }
}

// Encodes the full accumulation buffer as one packet's worth.
void encode_accumulated(VideoAudioEncoder* e) {
  u32 frames = e->format.frame_samples;
  u32 ch = e->format.channels;
  if (e->format.codec == VIDEO_AUDIO_OPUS) {
    i32 n = opus_encode_f32(e->opus, e->accum, (i32)frames, e->opus_packet, OPUS_MAX_PACKET);
    if (n <= 0) {
      audio_fail(e, "opus_encode_f32", n);
      return;
    }
    queue_packet(e, e->opus_packet, (u32)n);
    e->packets_made++;
    return;
  }
  // The codec may still hold a reference to the buffer sent last time. This gives the frame a
  // buffer of its own in that case, so the writes below cannot alter samples still in use.
  i32 rc = av_frame_make_writable(e->aac_frame);
  if (rc < 0) {
    audio_fail(e, "making the frame writable", rc);
    return;
  }
  for (u32 c = 0; c < ch; c++) {
    // The codec takes one plane per channel while the input is interleaved: in stereo, sample 3 of
    // channel 1 comes from accum[3 * 2 + 1], which is accum[7].
    f32* plane = (f32*)e->aac_frame->extended_data[c];
    for (u32 i = 0; i < frames; i++) plane[i] = e->accum[i * ch + c];
  }
  e->aac_frame->pts = (i64)e->aac_frames_sent;
  rc = avcodec_send_frame(e->aac, e->aac_frame);
  if (rc == AVERROR(EAGAIN)) {  // not accepting: collect, then once more
    aac_collect(e);
    rc = avcodec_send_frame(e->aac, e->aac_frame);
  }
  if (rc < 0) {
    audio_fail(e, "sending a frame", rc);
    return;
  }
  e->aac_frames_sent += frames;
  aac_collect(e);
}

// Feeds `count` interleaved frames through the accumulation buffer.
void encode_frames(VideoAudioEncoder* e, const f32* frames, u32 count) {
  u32 per_packet = e->format.frame_samples;
  u32 ch = e->format.channels;
  u32 at = 0;
  while (at < count && !load_u32(&e->failed)) {
    // Pushes need not line up with packets. With packets of 960 frames, 900 already waiting and
    // 200 arriving, the first pass takes 60 and encodes, and the second leaves 140 waiting for the
    // next call.
    u32 take = per_packet - e->accum_fill;
    if (take > count - at) take = count - at;
    __builtin_memcpy(e->accum + (u64)e->accum_fill * ch, frames + (u64)at * ch, (u64)take * ch * sizeof(f32));
    e->accum_fill += take;
    e->frames_fed += take;
    at += take;
    if (e->accum_fill == per_packet) {
      encode_accumulated(e);
      e->accum_fill = 0;
    }
  }
}

// Fills the rest of the buffer with silence and encodes it. With nothing waiting, this makes a
// whole packet of silence, which drain uses to push out delayed sound.
void pad_and_encode(VideoAudioEncoder* e) {
  u32 ch = e->format.channels;
  u32 per_packet = e->format.frame_samples;
  __builtin_memset(e->accum + (u64)e->accum_fill * ch, 0, (u64)(per_packet - e->accum_fill) * ch * sizeof(f32));
  e->accum_fill = per_packet;
  encode_accumulated(e);
  e->accum_fill = 0;
}

void drain(VideoAudioEncoder* e) {
  if (e->format.codec == VIDEO_AUDIO_OPUS) {
    // Opus output lags its input by encoder_delay, so the packets must cover that many frames
    // beyond the real ones. For example, 48000 frames with a delay of 312 and packets of 960 need
    // 48312: 50 packets cover 48000, so a 51st is made. Each pass either adds a packet or raises
    // the failure flag, so the loop ends.
    u64 need = e->frames_fed + e->format.encoder_delay;
    while (!load_u32(&e->failed) && e->packets_made * VIDEO_AUDIO_OPUS_FRAME < need) pad_and_encode(e);
    return;
  }
  if (e->accum_fill > 0) pad_and_encode(e);
  if (load_u32(&e->failed)) return;
  // A null frame tells libavcodec that the input is over, and it then releases the packets it was
  // holding back. The partly filled packet has to be sent before this, because no frame is
  // accepted afterwards.
  i32 rc = avcodec_send_frame(e->aac, nullptr);
  if (rc < 0 && rc != AVERROR_EOF) {
    audio_fail(e, "drain", rc);
    return;
  }
  aac_collect(e);
}

// Runs on the worker, so that all of the codec's allocations from codec_heap happen on one thread.
bool codec_open(VideoAudioEncoder* e) {
  u32 ch = e->format.channels;
  e->accum = (f32*)allocator_alloc(&e->codec_allocator, (u64)e->format.frame_samples * ch * sizeof(f32));
  if (!e->accum) return false;
  if (e->format.codec != VIDEO_AUDIO_OPUS) return aac_open(e);
  OpusEncoderDesc od{};
  od.channels = ch;
  od.bitrate = (i32)e->format.bitrate;
  od.complexity = OPUS_COMPLEXITY;
  e->opus = opus_encoder_create(&od, &e->codec_allocator);
  e->opus_packet = (u8*)allocator_alloc(&e->codec_allocator, OPUS_MAX_PACKET);
  if (!e->opus || !e->opus_packet) {
    audio_fail(e, "opening", -1);
    return false;
  }
  // Known only once the encoder exists; drain uses it to decide how much silence to add.
  e->format.encoder_delay = (u32)opus_encoder_lookahead(e->opus);
  return true;
}

// Copes with a half-opened codec by testing each part. The accumulation and Opus packet buffers
// are not released here; they go when free_encoder destroys codec_heap.
void codec_close(VideoAudioEncoder* e) {
  if (e->opus) opus_encoder_destroy(e->opus);
  e->opus = nullptr;
  if (e->aac) avcodec_free_context(&e->aac);
  if (e->aac_frame) av_frame_free(&e->aac_frame);
  if (e->aac_packet) av_packet_free(&e->aac_packet);
}

void audio_worker(void* user) {
  VideoAudioEncoder* e = (VideoAudioEncoder*)user;
  bool open = codec_open(e);
  os_mutex_lock(e->mutex);
  e->start_status = open ? START_OPEN : START_FAILED;
  os_cond_broadcast(e->cond);
  os_mutex_unlock(e->mutex);
  // The record is still valid here although the failure is already published, because
  // video_audio_create joins this thread before freeing it.
  if (!open) {
    codec_close(e);
    return;
  }
  for (;;) {
    os_mutex_lock(e->mutex);
    while (e->fill[e->filling].count == 0 && !e->stop_requested) os_cond_wait(e->cond, e->mutex, 0);
    // Reached with no frames only when a stop was requested. Testing the frames rather than the
    // stop flag means that sound pushed before the stop is still encoded.
    if (e->fill[e->filling].count == 0) {
      os_mutex_unlock(e->mutex);
      break;
    }
    PcmBuffer* taken = &e->fill[e->filling];
    // The buffer now handed to the pusher is empty, because the worker resets the count of the one
    // it took before it comes round to swap again.
    e->filling ^= 1;
    os_mutex_unlock(e->mutex);
    // After a failure the buffers are still swapped and emptied, just not encoded, so continued
    // pushes do not pile up in memory.
    if (!load_u32(&e->failed)) encode_frames(e, taken->data, taken->count);
    os_mutex_lock(e->mutex);
    taken->count = 0;
    os_mutex_unlock(e->mutex);
  }
  if (!load_u32(&e->failed)) drain(e);
  codec_close(e);
  os_mutex_lock(e->mutex);
  e->worker_done = 1;
  os_cond_broadcast(e->cond);
  os_mutex_unlock(e->mutex);
}

// The worker must have been joined or never started, since it uses the mutex, the condition and
// both heaps. The heap pointers are copied out first because the record itself lies in one of the
// heaps.
void free_encoder(VideoAudioEncoder* e) {
  if (e->cond) os_cond_destroy(e->cond);
  if (e->mutex) os_mutex_destroy(e->mutex);
  Tlsf* codec_heap = e->codec_heap;
  Tlsf* heap = e->heap;
  tlsf_destroy(codec_heap);
  tlsf_destroy(heap);  // holds the record
}

}  // namespace

// Packs 5 bits of object type (2, AAC-LC), 4 bits of rate index and 4 bits of channel count from
// the top of 16 bits. 48000 Hz stereo gives 0x1000 | 0x180 | 0x10 = 0x1190, so the bytes 0x11 and
// 0x90. Every rate but 48000 gets the index for 44100, so the rate has to be checked beforehand.
void video_audio_aac_config(u32 rate, u32 channels, u8 out[2]) {
  u32 index = rate == 48000 ? 3 : 4;  // 44100
  u32 bits = (2u << 11) | (index << 7) | ((channels & 0xF) << 3);
  out[0] = (u8)(bits >> 8);
  out[1] = (u8)bits;
}

// Anything that is not Opus is held to the AAC rates here; an unknown codec value is turned down
// separately in video_audio_create.
bool video_audio_check_mix(const VideoAudioEncoderDesc* desc) {
  if (desc->channels != 1 && desc->channels != 2) {
    LOG_ERROR("video", "video_record: audio is recorded in mono or stereo; the mix has % channels", desc->channels);
    return false;
  }
  if (desc->codec == VIDEO_AUDIO_OPUS && desc->sample_rate != 48000) {
    LOG_ERROR("video",
              "video_record: Opus recordings need a 48000 Hz mix and the mix runs at % Hz (the recorder never "
              "resamples)",
              desc->sample_rate);
    return false;
  }
  if (desc->codec != VIDEO_AUDIO_OPUS && desc->sample_rate != 44100 && desc->sample_rate != 48000) {
    LOG_ERROR("video", "video_record: recordings carry AAC-LC at 44100 or 48000 Hz; the mix runs at % Hz",
              desc->sample_rate);
    return false;
  }
  return true;
}

VideoAudioEncoder* video_audio_create(const VideoAudioEncoderDesc* desc) {
  if (!desc || !video_audio_check_mix(desc)) return nullptr;
  if (desc->codec > VIDEO_AUDIO_OPUS) {
    LOG_ERROR("video", "video_record: unknown audio codec %", desc->codec);
    return nullptr;
  }
  Tlsf* heap = TLSF_CREATE(AUDIO_HEAP_RESERVE, AUDIO_HEAP_COMMIT);
  Tlsf* codec_heap = heap ? TLSF_CREATE(AUDIO_HEAP_RESERVE, AUDIO_HEAP_COMMIT) : nullptr;
  // Each allocation is tried only if the one before it succeeded, so the single test of `e` covers
  // all three.
  VideoAudioEncoder* e = codec_heap ? (VideoAudioEncoder*)tlsf_alloc(heap, sizeof(VideoAudioEncoder), 16, 1) : nullptr;
  if (!e) {
    LOG_ERROR("video", "video_record: no memory for the audio encoder");
    tlsf_destroy(codec_heap);
    tlsf_destroy(heap);
    return nullptr;
  }
  e->heap = heap;
  e->codec_heap = codec_heap;
  tlsf_allocator(&e->allocator, heap);
  tlsf_allocator(&e->codec_allocator, codec_heap);
  e->desc = *desc;
  VideoAudioFormat* f = &e->format;
  f->codec = desc->codec == VIDEO_AUDIO_OPUS ? VIDEO_AUDIO_OPUS : VIDEO_AUDIO_AAC;
  f->rate = desc->sample_rate;
  f->channels = desc->channels;
  f->bitrate = desc->bitrate;
  f->frame_samples = f->codec == VIDEO_AUDIO_OPUS ? VIDEO_AUDIO_OPUS_FRAME : VIDEO_AUDIO_AAC_FRAME;
  f->timescale = f->rate;
  f->roll_packets = f->codec == VIDEO_AUDIO_OPUS ? VIDEO_AUDIO_OPUS_ROLL_PACKETS : 0;
  if (f->codec == VIDEO_AUDIO_AAC) {
    // A starting value; aac_open replaces it if the codec supplies its own two bytes.
    video_audio_aac_config(f->rate, f->channels, f->audio_specific_config);
    f->audio_specific_config_length = 2;
  }
  mp4_buffer_init(&e->out_bytes, 0, 0, &e->codec_allocator);
  e->out_sizes.allocator = &e->codec_allocator;
  // Half a second of sound per buffer: at 48000 Hz that is 24000 frames, or 192000 bytes in
  // stereo. video_audio_push grows a buffer when the worker falls further behind.
  u32 capacity = f->rate / 2;
  bool ok = u32_array_reserve(&e->out_sizes, PACKET_QUEUE_FIRST);
  for (PcmBuffer& b : e->fill) {
    b.data = (f32*)tlsf_alloc(heap, (u64)capacity * f->channels * sizeof(f32), 16, 0);
    b.capacity = capacity;
    ok = ok && b.data;
  }
  e->mutex = os_mutex_create();
  e->cond = os_cond_create();
  // Started last because the worker uses the record at once. If anything before it failed, worker
  // stays null and the one test below handles every case.
  if (ok && e->mutex && e->cond) e->worker = os_thread_start(audio_worker, e);
  if (!e->worker) {
    LOG_ERROR("video", "video_record: the audio encoder's worker did not start");
    free_encoder(e);
    return nullptr;
  }
  os_thread_set_name(e->worker, f->codec == VIDEO_AUDIO_OPUS ? "video-record-opus" : "video-record-aac");
  // Waiting here means the caller gets either a working encoder with its final format, delay
  // included, or null.
  os_mutex_lock(e->mutex);
  while (e->start_status == START_PENDING) os_cond_wait(e->cond, e->mutex, 0);
  u32 status = e->start_status;
  os_mutex_unlock(e->mutex);
  if (status != START_OPEN) {
    os_thread_join(e->worker, 0);
    free_encoder(e);
    return nullptr;
  }
  return e;
}

// Copies the frames, so the caller may reuse its memory on return. Null `frames` appends `count`
// frames of silence, which keeps the track's length in step.
void video_audio_push(VideoAudioEncoder* e, const f32* frames, u32 count) {
  if (!e || count == 0 || e->stopped) return;
  u32 ch = e->format.channels;
  os_mutex_lock(e->mutex);
  PcmBuffer* b = &e->fill[e->filling];
  if ((u64)b->count + count > b->capacity) {
    // Doubles until the new frames fit: 20000 held plus 10000 new in a capacity of 24000 gives
    // 48000. The block may move, which is fine because the worker reads only the buffer it has
    // already swapped out.
    u64 capacity = b->capacity ? b->capacity : 8;
    while (capacity < (u64)b->count + count) capacity *= 2;
    void* data = capacity * ch * sizeof(f32) < 0xFFFFFFFFull
                     ? tlsf_allocator_realloc(e->heap, b->data, capacity * ch * sizeof(f32), 0)
                     : nullptr;
    if (!data) {
      os_mutex_unlock(e->mutex);
      // These frames are lost, and the raised flag makes the worker skip all further encoding.
      audio_fail(e, "growing the sound buffer", -1);
      return;
    }
    b->data = (f32*)data;
    b->capacity = (u32)capacity;
  }
  f32* to = b->data + (u64)b->count * ch;
  if (frames) {
    __builtin_memcpy(to, frames, (u64)count * ch * sizeof(f32));
  } else {
    __builtin_memset(to, 0, (u64)count * ch * sizeof(f32));
  }
  b->count += count;
  e->frames_pushed += count;
  os_cond_broadcast(e->cond);
  os_mutex_unlock(e->mutex);
}

// Appends to the caller's arrays, all or nothing: if either cannot grow, the queue is kept for a
// later call. A return of 0 therefore means either an empty queue or no room.
u32 video_audio_take_packets(VideoAudioEncoder* e, Mp4Buffer* bytes, VideoU32Array* sizes) {
  if (!e) return 0;
  os_mutex_lock(e->mutex);
  u32 n = e->out_sizes.count;
  if (n == 0 || !u32_array_reserve(sizes, n) || !mp4_buffer_reserve(bytes, e->out_bytes.size)) {
    os_mutex_unlock(e->mutex);
    return 0;
  }
  __builtin_memcpy(sizes->data + sizes->count, e->out_sizes.data, (u64)n * sizeof(u32));
  sizes->count += n;
  mp4_append_bytes(bytes, e->out_bytes.data, e->out_bytes.size);
  // Only the counts are reset; the memory is kept for the next packets.
  e->out_sizes.count = 0;
  e->out_bytes.size = 0;
  os_mutex_unlock(e->mutex);
  return n;
}

// Blocks until the worker has encoded what was pushed and drained the codec. The final packets are
// then in the queue, so they should be taken between this call and video_audio_destroy. Later
// calls, and later pushes, return at once.
void video_audio_stop(VideoAudioEncoder* e) {
  if (!e || e->stopped) return;
  os_mutex_lock(e->mutex);
  e->stop_requested = 1;
  os_cond_broadcast(e->cond);
  os_mutex_unlock(e->mutex);
  os_thread_join(e->worker, 0);
  e->worker = nullptr;
  e->stopped = 1;
}

void video_audio_destroy(VideoAudioEncoder* e) {
  if (!e) return;
  video_audio_stop(e);
  free_encoder(e);
}

// Points into the record, so it is valid only until video_audio_destroy.
const VideoAudioFormat* video_audio_format(const VideoAudioEncoder* e) { return &e->format; }

bool video_audio_failed(const VideoAudioEncoder* e) { return e && load_u32(&e->failed) != 0; }

// Reports frames accepted by video_audio_push, including any the worker has not reached yet. The
// counter is kept without the lock and belongs to the pushing thread.
u64 video_audio_frames_fed(const VideoAudioEncoder* e) { return e ? e->frames_pushed : 0; }
