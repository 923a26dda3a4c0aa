// The recorder: frame clock, access units into GOPs, the audio pump and pairing, and the writer
// thread that appends one fragment per GOP.
#include "engine/video/video_record.h"

#include <math.h>
#include <string.h>

#include "engine/audio/audio_system.h"
#include "engine/commands/commands_registry.h"
#include "engine/gpu/gpu_video.h"
#include "engine/video/video_audio.h"
#include "engine/video/video_h264.h"
#include "engine/video/video_mp4.h"
#include "lib/base/base_arena.h"
#include "lib/heap/heap_tlsf.h"
#include "os/audio/os_audio.h"
#include "os/core/os_core.h"
#include "os/core/os_log.h"
#include "os/system/os_files.h"

namespace {

// Address space for the recording's own heap. The record, its GOPs and the save requests all live
// there, so destroying that heap releases them together.
constexpr u64 RECORD_HEAP_RESERVE = 4ull << 30;
constexpr u64 RECORD_HEAP_COMMIT = 4ull << 20;
constexpr u32 ENCODER_WAIT_MS = 5000;
// The video timescale is fps * 1000, so a frame lasts 1000 ticks at any frame rate, and a decode
// time is a frame index times 1000 with no rounding.
constexpr u32 TICKS_PER_FRAME = 1000;
constexpr u32 AUDIO_BITRATE = 192000;
constexpr u32 WRITER_QUEUE_FIRST = 64;
constexpr u32 WAITING_FIRST = 4;
constexpr u32 HELD_BYTES_FIRST = 16384;
constexpr u32 HELD_SIZES_FIRST = 64;
constexpr u32 HEADER_FIRST = 2048;
constexpr u32 FRAGMENT_FIRST = 4096;

}  // namespace

// One closed or open group of pictures.
struct VideoGop {
  // Publish sets one reference for the writer and one for the ring, and save requests add their
  // own. The worker threads only count down; the memory is freed later on the recorder's side by
  // free_released.
  u32 refs;  // atomic
  // Half-open range of frame-clock indices. end_frame is the index of the next keyframe, so it can
  // lie past the last sample when the clock skipped frames.
  u64 first_frame, end_frame;
  // The access units back to back in AVCC form, in the order of samples.
  u8* avcc;
  u32 avcc_size, avcc_capacity;
  Mp4Sample* samples;
  // Clock index of each sample. Indices can have gaps, so durations and cuts come from here rather
  // than from the position in the array.
  u64* frames;
  u32 count, capacity;
  // Encoded packets back to back, filled by flush_waiting just before publishing. Null when the
  // GOP got no packets.
  u8* audio;
  u32 audio_bytes;
  Mp4Sample* audio_samples;
  u32 audio_count;
  u64 audio_first;  // global index of its first packet
  VideoGop* next_published;
};

// What every audio traf shares, and the clip's extra packets: the pre-roll before its first GOP
// and the tail after its last.
struct VideoAudioTemplate {
  // Audio samples subtracted from decode times, so that a clip's audio timeline starts at its
  // first pre-roll packet. The continuous file keeps 0.
  u64 base;
  u32 frame_samples;
  // The negated number of roll packets.
  i16 roll_distance;
  const u8* preroll;
  u32 preroll_bytes;
  const Mp4Sample* preroll_samples;
  u32 preroll_count;
  // At most one packet: the one that straddles the clip's end.
  const u8* tail;
  u32 tail_size;
};

// How much of a GOP goes into a fragment (a clip's last GOP is cut at the clip's end).
struct VideoGopCut {
  u32 samples, bytes;
  u32 packets, audio_bytes;
};

// Shared by the recorder and the writer thread. The mutex guards the queue, quit and the header
// pointer; failed and bytes_written are atomics. While the thread runs, header_written, sequence
// and scratch belong to it alone.
struct VideoRecordWriter {
  OsThread* thread;
  OsMutex* mutex;
  OsCond* cond;
  AppendFile* file;
  char* path;
  VideoGop** queue;
  // Entries below queue_consumed are spent and those up to queue_count are pending. writer_post
  // reclaims the spent front when the array is full.
  u32 queue_count, queue_consumed, queue_capacity;
  u32 quit;
  u32 failed;         // atomic
  u64 bytes_written;  // atomic
  const u8* header;
  u32 header_size;
  // The header goes out in front of the first GOP, because the SPS and PPS it needs arrive with
  // the first encoded frames.
  u32 header_written;
  u32 sequence;
  u32 ticks_per_frame;
  VideoAudioTemplate audio;
  Arena* scratch;
};

// One clip save: collecting GOPs, complete, then queued to the save worker.
struct VideoSaveRequest {
  // save_prepare sets this too, when the request holds no GOPs or cannot be queued.
  u32 done;    // atomic, set by the save worker
  u32 result;  // 1 written
  u32 state;   // 0 collecting, 1 complete, 2 queued
  char* path;
  // Half-open frame range. The start is a GOP's first frame, so the clip can open on a keyframe.
  u64 start_frame, end_frame;
  VideoGop** gops;
  // capacity is fixed when the request is made, and a request that reaches it counts as complete.
  u32 capacity, count;
  VideoGopCut cut;  // of the last GOP
  // Referenced GOP just before the first one. Its last packets supply the pre-roll.
  VideoGop* preroll_gop;
  // Global index of the packet that starts before the clip's end but belongs to a later GOP.
  i64 tail_index;  // -1: none
  u8* tail;
  u32 tail_size, tail_copied;
  // Copy of the recording's track description with an audio_delay of the clip's own.
  Mp4TrackInfo info;
  VideoAudioTemplate audio;
  Mp4Sample* preroll_samples;
  VideoSaveRequest* next;
};

// Same scheme as the writer: a mutex-guarded queue drained by one thread. Here an entry is a whole
// clip, and the clip gets its own file.
struct VideoSaveWorker {
  OsThread* thread;
  OsMutex* mutex;
  OsCond* cond;
  VideoSaveRequest** queue;
  u32 queue_count, queue_consumed, queue_capacity;
  u32 quit;
  Arena* scratch;
  Arena* header_scratch;
};

struct VideoRecording {
  Tlsf* heap;
  Allocator allocator;
  VideoRecordDesc desc;
  u32 offline;
  GpuVideoEncoder encoder;
  const char* backend_name;
  u32 width, height, fps, kbps;
  // Frames between forced keyframes. It equals the requested fps, so a GOP lasts about one second.
  u32 gop_length;
  // Frame clock.
  u32 captured_any;
  // Sum of dt since the first captured frame. Advanced in realtime mode; offline recordings count
  // frames instead.
  f64 elapsed;
  u64 last_index;
  // last_index / gop_length at the last captured keyframe. A different quotient asks for the next
  // keyframe.
  u64 last_key_gop;
  // Parameter sets and the header built from them.
  u32 params_known;
  u8 sps[256], pps[256];
  u32 sps_length, pps_length;
  u8* header;
  u32 header_size;
  VideoGop* open_gop;
  u64 last_taken_frame;
  // This list owns the published GOPs. The ring, the writer and the requests merely hold
  // references into it.
  VideoGop* published;  // every published GOP, newest first (for freeing)
  VideoRecordWriter* writer;
  u32 stopped;
  u64 frames_taken, frames_dropped, bytes_written;
  f32 gpu_ms;
  // Audio.
  AudioMixOutput* mix;
  u32 capture_slot;
  u32 paced;
  VideoAudioEncoder* audio;
  VideoAudioFormat format;
  // Sample frames pushed into the audio encoder, silence included, which makes it the audio's
  // position on the timeline.
  u64 frames_fed;
  u32 audio_seen;
  // Packets already encoded but not yet assigned to a GOP: their bytes, their sizes, and in
  // held_first the global index of the first one.
  Mp4Buffer held_bytes;
  VideoU32Array held_sizes;
  u64 held_first;
  u64 packets_taken;
  u64 packets_written;
  // Closed GOPs, oldest first, whose audio has not fully come out of the encoder yet.
  VideoGop** waiting;
  u32 waiting_count, waiting_capacity;
  // Set once the audio encoder has been stopped and emptied, so nothing waits for further packets.
  u32 audio_finished;
  // Ring and clip saves.
  VideoGop** ring;
  u32 ring_count, ring_capacity;
  u64 ring_frames;
  // Number of oldest GOPs that must be present before one may be dropped: 2, or 3 when a clip
  // needs the GOP before it for pre-roll.
  u32 ring_keep;
  VideoSaveWorker* saver;
  VideoSaveRequest* pending;
  Mp4TrackInfo track;
};

namespace {

const char* codec_word(u32 codec) { return codec == VIDEO_AUDIO_OPUS ? "Opus" : codec == VIDEO_AUDIO_AAC ? "AAC" : "auto"; }

void* heap_alloc(VideoRecording* r, u64 size) { return tlsf_alloc(r->heap, size, 16, 0); }

// Grows an array of `count` items of `item` bytes to hold `need`, doubling.
bool grow(VideoRecording* r, void** data, u32* capacity, u32 need, u32 item) {
  // On failure the old array and capacity stay valid, so a caller can still use or free what it
  // had. A capacity of 8 asked for 20 items goes to 16, then 32.
  if (need <= *capacity) return true;
  u64 cap = *capacity ? *capacity : 8;
  while (cap < need) cap *= 2;
  void* p = tlsf_allocator_realloc(r->heap, *data, cap * item, 0);
  if (!p) return false;
  *data = p;
  *capacity = (u32)cap;
  return true;
}

// Ends capturing after an error, and logs the first reason alone since later calls return at once.
// The mixer's capture slot and pacing are given back here; GOPs, threads and the encoder stay
// until video_record_end, which can still finish the file and pending clips.
void stop_recording(VideoRecording* r, const char* reason) {
  if (r->stopped) return;
  r->stopped = 1;
  if (r->mix && r->capture_slot) audio_capture_end(r->mix, r->capture_slot);
  r->capture_slot = 0;
  if (r->mix && r->paced) audio_system_pace_end(r->mix);
  r->paced = 0;
  LOG_ERROR("video", "video_record: % - recording stopped", reason);
}

// ---- the writer -----------------------------------------------------------------------------

VideoGopCut whole_gop(const VideoGop* g) { return {g->count, g->avcc_size, g->audio_count, g->audio_bytes}; }

// Writes one GOP as a fragment: moof and the mdat header, the video bytes, then the audio bytes
// (pre-roll, the GOP's own, tail).
bool write_fragment(AppendFile* file, Arena* scratch, const VideoGop* gop, const VideoGopCut* cut, u32 sequence,
                    u64 base_frame, u32 ticks, const VideoAudioTemplate* audio, u64* counter) {
  // Everything built here lives until the next call with the same arena, so two threads must not
  // share one scratch arena.
  arena_reset(scratch);
  Allocator allocator;
  arena_allocator(&allocator, scratch);
  Mp4Buffer b;
  mp4_buffer_init(&b, FRAGMENT_FIRST, 0, &allocator);
  // Decode time relative to base_frame: a GOP starting at frame 120 with base 60 and 1000 ticks
  // per frame gets 60000, one second at 60 fps.
  Mp4FragmentTrack v = {(gop->first_frame - base_frame) * ticks, gop->samples, cut->samples, 0};
  Mp4FragmentTrack a = {};
  u32 audio_count = audio->preroll_count + cut->packets + (audio->tail_size ? 1 : 0);
  // Without packets of its own a fragment has no audio track, and then pre-roll and tail are left
  // out as well. The byte writes below test the same condition, so the sample table and the data
  // agree.
  if (cut->packets) {
    Mp4Sample* records = (Mp4Sample*)arena_alloc(scratch, (u64)audio_count * sizeof(Mp4Sample), 16, 0);
    if (audio->preroll_count) memcpy(records, audio->preroll_samples, audio->preroll_count * sizeof(Mp4Sample));
    // The table order (pre-roll, own packets, tail) must equal the order in which the bytes are
    // written below.
    memcpy(records + audio->preroll_count, gop->audio_samples, cut->packets * sizeof(Mp4Sample));
    if (audio->tail_size) records[audio_count - 1] = {audio->tail_size, audio->frame_samples, 1};
    a.samples = records;
    a.sample_count = audio_count;
    // Start of the first packet in samples. With audio_first 50, 4 pre-roll packets of 960 samples
    // and base 44160, (50 - 4) * 960 - 44160 = 0, so a clip's audio starts at zero.
    a.base_media_decode_time = (gop->audio_first - audio->preroll_count) * audio->frame_samples - audio->base;
    a.roll_distance = audio->roll_distance;
  }
  if (!mp4_write_fragment(&b, sequence, &v, cut->packets ? &a : nullptr)) return false;
  // The buffer ends with the mdat header, so the payload writes must follow directly and in full
  // for the fragment to be whole.
  bool ok = os_append_write(file, b.data, b.size);
  u64 bytes = b.size;
  if (ok && cut->bytes) ok = os_append_write(file, gop->avcc, cut->bytes);
  bytes += cut->bytes;
  if (cut->packets) {
    if (ok && audio->preroll_bytes) ok = os_append_write(file, audio->preroll, audio->preroll_bytes);
    if (ok && cut->audio_bytes) ok = os_append_write(file, gop->audio, cut->audio_bytes);
    if (ok && audio->tail_size) ok = os_append_write(file, audio->tail, audio->tail_size);
    bytes += (u64)audio->preroll_bytes + cut->audio_bytes + audio->tail_size;
  }
  // Bytes are counted for a completely written fragment; a partial one adds nothing.
  if (ok) *counter += bytes;
  return ok;
}

// Takes GOPs in posting order and does the file writes outside the lock, so that a slow disk does
// not block the recorder in writer_post.
void writer_thread(void* user) {
  VideoRecordWriter* w = (VideoRecordWriter*)user;
  for (;;) {
    os_mutex_lock(w->mutex);
    while (w->queue_consumed == w->queue_count && !w->quit) os_cond_wait(w->cond, w->mutex, 0);
    // Reached with an empty queue only after quit. GOPs still pending at quit are written first,
    // which is why joining the thread also flushes the file.
    if (w->queue_consumed == w->queue_count) {
      os_mutex_unlock(w->mutex);
      return;
    }
    VideoGop* gop = w->queue[w->queue_consumed++];
    // Read under the lock because make_header stores both fields under it.
    const u8* header = w->header;
    u32 header_size = w->header_size;
    os_mutex_unlock(w->mutex);
    // After a failure the loop keeps consuming GOPs without writing them, so their references are
    // still released and their memory can be freed.
    if (!__atomic_load_n(&w->failed, __ATOMIC_ACQUIRE)) {
      u64 written = 0;
      bool ok = true;
      if (!w->header_written) {
        ok = header && os_append_write(w->file, header, header_size);
        if (ok) written += header_size;
        w->header_written = ok;
      }
      VideoGopCut cut = whole_gop(gop);
      // The sequence advances only when the header is in place, so fragments are numbered from 1.
      // Base frame 0 keeps the file on the recording's own clock.
      ok = ok && write_fragment(w->file, w->scratch, gop, &cut, ++w->sequence, 0, w->ticks_per_frame, &w->audio, &written);
      if (!ok) __atomic_store_n(&w->failed, 1u, __ATOMIC_RELEASE);
      __atomic_add_fetch(&w->bytes_written, written, __ATOMIC_RELEASE);
    }
    // Must be the last use of the GOP, since the recorder may free it as soon as the count reaches
    // zero.
    __atomic_sub_fetch(&gop->refs, 1u, __ATOMIC_ACQ_REL);
  }
}

// Hands the writer's reference to the thread. publish has already counted it in refs.
void writer_post(VideoRecording* r, VideoGop* gop) {
  VideoRecordWriter* w = r->writer;
  os_mutex_lock(w->mutex);
  // Spent entries are reclaimed only when the array is full: with capacity 64 and 60 consumed, the
  // 4 pending pointers move to the front and no growth is needed.
  if (w->queue_count == w->queue_capacity && w->queue_consumed) {
    memmove(w->queue, w->queue + w->queue_consumed, (w->queue_count - w->queue_consumed) * sizeof(VideoGop*));
    w->queue_count -= w->queue_consumed;
    w->queue_consumed = 0;
  }
  // Growing may move the array, so it happens under the lock that the thread takes to read it.
  bool ok = grow(r, (void**)&w->queue, &w->queue_capacity, w->queue_count + 1, sizeof(VideoGop*));
  if (ok) w->queue[w->queue_count++] = gop;
  os_cond_signal(w->cond);
  os_mutex_unlock(w->mutex);
  if (!ok) {
    // The thread will not see this GOP, so its reference is dropped here.
    __atomic_sub_fetch(&gop->refs, 1u, __ATOMIC_ACQ_REL);
    stop_recording(r, "writing the file failed");
  }
}

// Drains and joins the thread before closing the file. It also copes with a writer whose setup
// stopped halfway, hence the tests on each handle. The struct and its queue stay in the
// recording's heap.
void writer_close(VideoRecording* r) {
  VideoRecordWriter* w = r->writer;
  if (!w) return;
  if (w->thread) {
    os_mutex_lock(w->mutex);
    w->quit = 1;
    os_cond_signal(w->cond);
    os_mutex_unlock(w->mutex);
    os_thread_join(w->thread, 0);
  }
  os_append_close(w->file);
  // Replaces any earlier total with the bytes that reached the file, header and audio included.
  r->bytes_written = __atomic_load_n(&w->bytes_written, __ATOMIC_ACQUIRE);
  if (__atomic_load_n(&w->failed, __ATOMIC_ACQUIRE))
    LOG_ERROR("video", "video_record: writing % failed (disk full or removed?); the file ends at the last whole fragment",
              (const char*)w->path);
  if (w->cond) os_cond_destroy(w->cond);
  if (w->mutex) os_mutex_destroy(w->mutex);
  if (w->scratch) arena_destroy(w->scratch);
  r->writer = nullptr;
}


// ---- ring and clip saves --------------------------------------------------------------------

void release_gop(VideoGop* g) {
  // Only lowers the count. Freeing is left to free_released, so worker threads do not touch the
  // recording's heap.
  if (g) __atomic_sub_fetch(&g->refs, 1u, __ATOMIC_ACQ_REL);
}

void hold_gop(VideoGop* g) { __atomic_add_fetch(&g->refs, 1u, __ATOMIC_ACQ_REL); }

// Drops the oldest GOPs while the newer ones still cover the ring's length.
void ring_trim(VideoRecording* r) {
  // ring[ring_keep - 1] becomes the second or third entry. With ring_keep 2, 60-frame GOPs from 0
  // and a ring of 300 frames, last = 359 gives 359 - 60 + 1 = 300, so GOP 0 goes. With ring_keep 3
  // the entry that has to cover the length is one further on, which leaves an extra GOP in front
  // for pre-roll.
  u64 last = r->last_taken_frame;
  while (r->ring_count >= r->ring_keep && last - r->ring[r->ring_keep - 1]->first_frame + 1 >= r->ring_frames) {
    release_gop(r->ring[0]);
    memmove(r->ring, r->ring + 1, (r->ring_count - 1) * sizeof(VideoGop*));
    r->ring_count--;
  }
}

// Adds a GOP to a request: its cut at the request's end and whether the request is complete.
void save_add_gop(VideoRecording* r, VideoSaveRequest* q, VideoGop* g) {
  if (q->count == q->capacity) {
    q->state = 1;
    return;
  }
  // The request's own reference keeps the GOP alive after the ring or the writer lets go of it.
  hold_gop(g);
  q->gops[q->count++] = g;
  // Counts the samples before the clip's end and their bytes; data is contiguous, so the cut is a
  // plain prefix.
  u32 i = 0, bytes = 0;
  while (i < g->count && g->frames[i] < q->end_frame) bytes += g->samples[i++].size;
  // Frame at which the clip's video stops in this GOP: the first sample left out, or the GOP's end
  // when all are in.
  u64 a = i < g->count ? g->frames[i] : g->end_frame;
  // Signed, because the encoder delay puts the start of the first packets before time zero.
  i64 fs = r->format.frame_samples, delay = r->format.encoder_delay, fps = r->fps, rate = r->format.rate;
  // Takes the packets that start before the video stops. Packet n starts at fs * n - delay
  // samples, and comparing start * fps with frame * rate avoids rounding. With fs and delay 1024,
  // 48000 Hz, 60 fps and stop frame 60, index 47 starts at 47104 and qualifies, while 48 starts at
  // 48128 and does not.
  u32 j = 0, audio_bytes = 0;
  while (j < g->audio_count && (fs * (i64)(g->audio_first + j) - delay) * fps < (i64)a * rate)
    audio_bytes += g->audio_samples[j++].size;
  q->cut = {i, bytes, j, audio_bytes};
  if (i == g->count && g->end_frame < q->end_frame) return;  // more to come
  q->state = 1;
  // flush_waiting gives a GOP the packets that end by its end, so one that straddles the end sits
  // in the next GOP. In the example above the GOP owns 0 to 46, and packet 47 is still needed to
  // cover the video up to sample 48000.
  if (j > 0 && j == g->audio_count && (fs * (i64)(g->audio_first + j) - delay) * fps < (i64)a * rate)
    q->tail_index = (i64)(g->audio_first + g->audio_count);
}

void saver_thread(void* user);

// Hands a complete request to the save worker (or, on the final attempt, any request).
void save_prepare(VideoRecording* r, VideoSaveRequest* q, bool final_attempt) {
  // Safe to call repeatedly: a queued or finished request is left alone, and one whose tail packet
  // is not out yet returns in state 1 to be tried again on a later frame.
  if (q->state == 2 || __atomic_load_n(&q->done, __ATOMIC_ACQUIRE)) return;
  if (q->state == 0 && !final_attempt) return;
  const VideoAudioFormat* f = &r->format;
  // The tail packet is looked for among the held packets first, then in the ring GOPs that may
  // already have taken it.
  if (q->tail_index >= 0 && !q->tail_copied) {
    u64 want = (u64)q->tail_index;
    const u8* found = nullptr;
    u32 size = 0;
    if (want >= r->held_first && want < r->held_first + r->held_sizes.count) {
      // Sizes are all that is stored, so the packet's offset is the sum of the sizes before it.
      u32 offset = 0;
      for (u64 k = r->held_first; k < want; k++) offset += r->held_sizes.data[k - r->held_first];
      found = r->held_bytes.data + offset;
      size = r->held_sizes.data[want - r->held_first];
    }
    for (u32 n = 0; !found && n < r->ring_count; n++) {
      VideoGop* g = r->ring[n];
      if (want < g->audio_first || want >= g->audio_first + g->audio_count) continue;
      u32 offset = 0;
      for (u64 k = g->audio_first; k < want; k++) offset += g->audio_samples[k - g->audio_first].size;
      found = g->audio + offset;
      size = g->audio_samples[want - g->audio_first].size;
    }
    // More audio may still arrive, so the request waits. On the final attempt, or once the audio
    // is finished, it goes on without a tail.
    if (!found && !final_attempt && !r->audio_finished) return;
    if (found) {
      // Copied, because the held bytes shift as GOPs take their packets and a ring GOP can be
      // released while the worker is still writing.
      q->tail = (u8*)heap_alloc(r, size ? size : 1);
      if (q->tail) {
        memcpy(q->tail, found, size);
        q->tail_size = size;
      }
    }
    q->tail_copied = 1;
  }
  // Done without reaching state 2, which tells save_finish that the message has already been
  // logged.
  if (q->count == 0) {
    LOG_ERROR("video", "video_record_save: nothing was encoded for %", (const char*)q->path);
    __atomic_store_n(&q->done, 1u, __ATOMIC_RELEASE);
    return;
  }
  q->audio = {};
  q->audio.frame_samples = f->frame_samples;
  q->audio.roll_distance = (i16) - (i32)f->roll_packets;
  q->audio.tail = q->tail;
  q->audio.tail_size = q->tail_size;
  u64 edit = f->encoder_delay;
  VideoGop* first = q->gops[0];
  // A single-GOP clip is cut, so its packet count comes from the cut rather than from the GOP.
  u32 first_packets = q->count == 1 ? q->cut.packets : first->audio_count;
  if (r->audio && first_packets > 0) {
    // Near the start of the recording fewer packets precede the clip than the codec asks for, so
    // the smaller number is taken.
    u64 t = f->roll_packets < first->audio_first ? f->roll_packets : first->audio_first;
    VideoGop* p = q->preroll_gop;
    if (t > 0) {
      // The earlier GOP must hold enough packets and end exactly where the first one begins; a gap
      // would put the pre-roll at the wrong time.
      if (p && p->audio_count >= t && p->audio_first + p->audio_count == first->audio_first) {
        // Picks the last t packets: from 50 packets with t = 4, the first 46 are skipped and their
        // sizes give the byte offset. The pointers refer into p, which stays alive through the
        // preroll_gop reference.
        u32 skip = p->audio_count - (u32)t, offset = 0, bytes = 0;
        for (u32 k = 0; k < skip; k++) offset += p->audio_samples[k].size;
        for (u32 k = skip; k < p->audio_count; k++) bytes += p->audio_samples[k].size;
        q->audio.preroll = p->audio + offset;
        q->audio.preroll_bytes = bytes;
        q->audio.preroll_samples = p->audio_samples + skip;
        q->audio.preroll_count = (u32)t;
      } else {
        LOG_ERROR("video", "video_record_save: the audio before the clip is gone; its first % ms decode without pre-roll",
                  t * f->frame_samples * 1000 / f->rate);
        t = 0;
      }
    }
    q->audio.base = f->frame_samples * (first->audio_first - t);
    // Samples to cut so that sound starts with the clip's first frame. For first frame 60 at 60
    // fps, 48000 Hz, delay 312, 960-sample packets, audio_first 50 and t = 4: base is 46 * 960 =
    // 44160, and 48000 + 312 - 44160 = 4152, which is four pre-roll packets plus the delay.
    i64 e = (i64)(q->gops[0]->first_frame * f->rate / r->fps) + (i64)f->encoder_delay - (i64)q->audio.base;
    edit = e < 1 ? 0 : (u64)e;
  }
  q->info = r->track;
  q->info.audio_delay = (u32)edit;
  // The request has to be complete before it enters the queue, because the worker may start on it
  // as soon as the lock is released.
  q->state = 2;
  VideoSaveWorker* w = r->saver;
  os_mutex_lock(w->mutex);
  if (w->queue_count == w->queue_capacity && w->queue_consumed) {
    memmove(w->queue, w->queue + w->queue_consumed, (w->queue_count - w->queue_consumed) * sizeof(VideoSaveRequest*));
    w->queue_count -= w->queue_consumed;
    w->queue_consumed = 0;
  }
  bool ok = grow(r, (void**)&w->queue, &w->queue_capacity, w->queue_count + 1, sizeof(VideoSaveRequest*));
  if (ok) w->queue[w->queue_count++] = q;
  os_cond_signal(w->cond);
  os_mutex_unlock(w->mutex);
  // State 2 with result 0 and done set makes save_finish report the write as failed.
  if (!ok) __atomic_store_n(&q->done, 1u, __ATOMIC_RELEASE);
}

// Offers a published GOP to the requests still collecting.
void save_offer(VideoRecording* r, VideoGop* g) {
  // GOPs are published oldest first, so a collecting request receives them in playing order.
  for (VideoSaveRequest* q = r->pending; q; q = q->next) {
    if (q->state != 0) continue;
    if (q->start_frame < g->end_frame) {
      if (g->first_frame < q->end_frame) {
        save_add_gop(r, q, g);
      } else {
        // This GOP starts at or after the clip's end, so the request is complete with what it
        // already has.
        q->state = 1;
      }
      if (q->state == 1) save_prepare(r, q, false);
    } else if (r->format.roll_packets) {
      // A GOP wholly before the clip is kept as pre-roll source. Later ones replace it, which
      // leaves the direct predecessor of the first GOP.
      hold_gop(g);
      release_gop(q->preroll_gop);
      q->preroll_gop = g;
    }
  }
}

// Expects a request that is already unlinked and that the worker has finished with. Dropping the
// references lets free_released reclaim GOPs that the ring and writer have also let go.
void save_finish(VideoRecording* r, VideoSaveRequest* q) {
  if (q->state == 2) {
    if (q->result) {
      LOG_INFO("video", "video_record_save: wrote % (% GOPs)", (const char*)q->path, q->count);
    } else {
      LOG_ERROR("video", "video_record_save: writing % failed", (const char*)q->path);
    }
  }
  for (u32 i = 0; i < q->count; i++) release_gop(q->gops[i]);
  release_gop(q->preroll_gop);
  tlsf_allocator_free(r->heap, q->gops);
  tlsf_allocator_free(r->heap, q->tail);
  tlsf_allocator_free(r->heap, q->path);
  tlsf_allocator_free(r->heap, q);
}

// Each frame: complete requests go to the worker, done ones are reported and freed.
void saves_advance(VideoRecording* r) {
  // link points at the pointer leading to the current request, so removing the head needs no
  // special case.
  VideoSaveRequest** link = &r->pending;
  while (*link) {
    VideoSaveRequest* q = *link;
    if (q->state == 1) save_prepare(r, q, false);
    if (__atomic_load_n(&q->done, __ATOMIC_ACQUIRE)) {
      *link = q->next;
      save_finish(r, q);
    } else {
      link = &q->next;
    }
  }
}

// Writes a complete, independent file: header, then one fragment per GOP. It runs on the save
// thread and reads GOPs that the request's references keep alive.
bool saver_write(VideoSaveWorker* w, VideoSaveRequest* q) {
  arena_reset(w->header_scratch);
  Allocator allocator;
  arena_allocator(&allocator, w->header_scratch);
  Mp4Buffer header;
  mp4_buffer_init(&header, HEADER_FIRST, 0, &allocator);
  if (!mp4_write_header(&header, &q->info)) return false;
  AppendFile* file = os_append_open(q->path);
  if (!file) return false;
  bool ok = os_append_write(file, header.data, header.size);
  u64 written = 0;
  for (u32 i = 0; ok && i < q->count; i++) {
    VideoAudioTemplate audio = q->audio;
    // audio is a per-fragment copy: the pre-roll stays on the first fragment and the tail on the
    // last, and a single-GOP clip keeps both.
    if (i > 0) audio.preroll = nullptr, audio.preroll_bytes = 0, audio.preroll_samples = nullptr, audio.preroll_count = 0;
    if (i + 1 < q->count) audio.tail = nullptr, audio.tail_size = 0;
    VideoGopCut cut = i + 1 == q->count ? q->cut : whole_gop(q->gops[i]);
    // Using the first GOP's first frame as the base makes the clip's video start at time zero, and
    // sequence numbers restart at 1.
    ok = write_fragment(file, w->scratch, q->gops[i], &cut, i + 1, q->gops[0]->first_frame, TICKS_PER_FRAME, &audio, &written);
  }
  os_append_close(file);
  return ok;
}

void saver_thread(void* user) {
  VideoSaveWorker* w = (VideoSaveWorker*)user;
  for (;;) {
    os_mutex_lock(w->mutex);
    while (w->queue_consumed == w->queue_count && !w->quit) os_cond_wait(w->cond, w->mutex, 0);
    if (w->queue_consumed == w->queue_count) {
      os_mutex_unlock(w->mutex);
      return;
    }
    VideoSaveRequest* q = w->queue[w->queue_consumed++];
    os_mutex_unlock(w->mutex);
    // The result is stored before done is released, so a recorder that sees done also sees the
    // result. After that store q may be freed and must not be touched.
    q->result = saver_write(w, q) ? 1 : 0;
    __atomic_store_n(&q->done, 1u, __ATOMIC_RELEASE);
  }
}

// Joining waits until all queued clips have been written, because the thread leaves only on an
// empty queue.
void saver_close(VideoRecording* r) {
  VideoSaveWorker* w = r->saver;
  if (!w) return;
  if (w->thread) {
    os_mutex_lock(w->mutex);
    w->quit = 1;
    os_cond_signal(w->cond);
    os_mutex_unlock(w->mutex);
    os_thread_join(w->thread, 0);
  }
  if (w->cond) os_cond_destroy(w->cond);
  if (w->mutex) os_mutex_destroy(w->mutex);
  if (w->scratch) arena_destroy(w->scratch);
  if (w->header_scratch) arena_destroy(w->header_scratch);
  r->saver = nullptr;
}

bool saver_open(VideoRecording* r) {
  VideoSaveWorker* w = (VideoSaveWorker*)tlsf_alloc(r->heap, sizeof(VideoSaveWorker), 16, 1);
  if (!w) return false;
  // Stored before the remaining setup so that saver_close can clean up whatever was created if a
  // later step fails.
  r->saver = w;
  w->mutex = os_mutex_create();
  w->cond = os_cond_create();
  w->scratch = ARENA_CREATE(16ull << 20, 64ull << 10);
  w->header_scratch = ARENA_CREATE(1ull << 20, 16ull << 10);
  // The outcome is checked through w->queue in the next test.
  grow(r, (void**)&w->queue, &w->queue_capacity, 8, sizeof(VideoSaveRequest*));
  if (!w->mutex || !w->cond || !w->scratch || !w->header_scratch || !w->queue) return false;
  w->thread = os_thread_start(saver_thread, w);
  if (!w->thread) return false;
  os_thread_set_name(w->thread, "video-record-save");
  return true;
}

// ---- GOPs -----------------------------------------------------------------------------------

void publish(VideoRecording* r, VideoGop* gop) {
  // Set before the GOP is visible to another thread. Save requests add their references on top in
  // save_offer.
  gop->refs = (r->writer ? 1 : 0) + (r->ring_frames ? 1 : 0);
  gop->next_published = r->published;
  r->published = gop;
  if (r->pending) save_offer(r, gop);
  if (r->ring_frames) {
    if (grow(r, (void**)&r->ring, &r->ring_capacity, r->ring_count + 1, sizeof(VideoGop*))) {
      r->ring[r->ring_count++] = gop;
      ring_trim(r);
    } else {
      // A GOP that did not fit into the ring gives back the ring's reference; otherwise it would
      // stay in memory until the recording ends.
      release_gop(gop);
    }
  }
  if (r->writer) writer_post(r, gop);
}

// Frees regardless of refs: for GOPs that were not published, or that free_released found at zero.
void free_gop(VideoRecording* r, VideoGop* gop) {
  tlsf_allocator_free(r->heap, gop->avcc);
  tlsf_allocator_free(r->heap, gop->samples);
  tlsf_allocator_free(r->heap, gop->frames);
  tlsf_allocator_free(r->heap, gop->audio);
  tlsf_allocator_free(r->heap, gop->audio_samples);
  tlsf_allocator_free(r->heap, gop);
}

// Frees the published GOPs nobody uses any more.
void free_released(VideoRecording* r) {
  // New references are taken on this same side and from GOPs still in use, while the workers only
  // release. A count read as zero therefore stays zero.
  VideoGop** link = &r->published;
  while (*link) {
    VideoGop* g = *link;
    if (__atomic_load_n(&g->refs, __ATOMIC_ACQUIRE) == 0) {
      *link = g->next_published;
      free_gop(r, g);
    } else {
      link = &g->next_published;
    }
  }
}

// Moves the waiting GOPs whose audio is complete into the file, oldest first.
void flush_waiting(VideoRecording* r) {
  // The encoder lags behind its input, so a closed GOP waits here until its packets are out. Times
  // are compared as samples * fps against frame * rate, which keeps them in exact integers.
  u64 fs = r->format.frame_samples, rate = r->format.rate, fps = r->fps, delay = r->format.encoder_delay;
  u32 done = 0;
  while (done < r->waiting_count) {
    VideoGop* g = r->waiting[done];
    u64 end = g->end_frame;
    // Waits while the next packet to come would still end within this GOP. With 1024-sample
    // packets, delay 1024, 48000 Hz, 60 fps and end 60: after 46 packets the next one ends at
    // 47104, so wait; after 47 it ends at 48128, past 48000, and the GOP is complete.
    if (!r->audio_finished && (i64)(rate * end) >= ((i64)(fs * (r->packets_taken + 1)) - (i64)delay) * (i64)fps) break;
    u32 held = r->held_sizes.count;
    u64 first = r->held_first;
    // First counts the held packets that end by the GOP's end. One that straddles it is left for
    // the next GOP, so no packet is stored twice.
    u32 k = 0;
    while (k < held && ((i64)(fs * (first + k + 1)) - (i64)delay) * (i64)fps <= (i64)(rate * end)) k++;
    // The recording's last GOP has no successor, so it also takes the packets that merely start
    // before its end; otherwise the sound would stop short of the picture.
    bool last = r->audio_finished && done + 1 == r->waiting_count && !r->open_gop;
    while (last && k < held && ((i64)(fs * (first + k)) - (i64)delay) * (i64)fps < (i64)(rate * end)) k++;
    u32 bytes = 0;
    for (u32 i = 0; i < k; i++) bytes += r->held_sizes.data[i];
    g->audio = k ? (u8*)heap_alloc(r, bytes ? bytes : 1) : nullptr;
    g->audio_samples = k ? (Mp4Sample*)heap_alloc(r, (u64)k * sizeof(Mp4Sample)) : nullptr;
    if (k && (!g->audio || !g->audio_samples)) {
      stop_recording(r, "writing the file failed");
      return;
    }
    if (k) memcpy(g->audio, r->held_bytes.data, bytes);
    for (u32 i = 0; i < k; i++) g->audio_samples[i] = {r->held_sizes.data[i], (u32)fs, 1};
    g->audio_bytes = bytes;
    g->audio_count = k;
    g->audio_first = first;
    // Removes the taken packets from the front. held_first moves by the same count below, so
    // global indices stay right for the tail lookup in save_prepare.
    memmove(r->held_bytes.data, r->held_bytes.data + bytes, r->held_bytes.size - bytes);
    r->held_bytes.size -= bytes;
    memmove(r->held_sizes.data, r->held_sizes.data + k, (held - k) * sizeof(u32));
    r->held_sizes.count -= k;
    r->held_first += k;
    r->packets_written += k;
    // Comes after all audio fields are filled, since the writer thread may read the GOP
    // immediately.
    publish(r, g);
    done++;
  }
  memmove(r->waiting, r->waiting + done, (r->waiting_count - done) * sizeof(VideoGop*));
  r->waiting_count -= done;
}

// end is the frame index at which the GOP stops: the next keyframe's index, or one past the last
// frame when the recording ends.
void close_gop(VideoRecording* r, u64 end) {
  VideoGop* g = r->open_gop;
  if (!g) return;
  r->open_gop = nullptr;
  if (g->count == 0) {
    free_gop(r, g);
    return;
  }
  g->end_frame = end;
  // A sample lasts until the next one, so skipped indices lengthen the frame before the gap:
  // frames 10 and 12 give the first a duration of 2000 ticks.
  for (u32 i = 0; i < g->count; i++) {
    u64 next = i + 1 < g->count ? g->frames[i + 1] : end;
    g->samples[i].duration = (u32)((next - g->frames[i]) * TICKS_PER_FRAME);
  }
  if (r->audio) {
    if (!grow(r, (void**)&r->waiting, &r->waiting_capacity, r->waiting_count + 1, sizeof(VideoGop*))) {
      stop_recording(r, "writing the file failed");
      free_gop(r, g);
      return;
    }
    // Queued behind older GOPs, so they are published in order even when the audio comes late.
    r->waiting[r->waiting_count++] = g;
    flush_waiting(r);
  } else {
    publish(r, g);
  }
}

VideoGop* open_gop(VideoRecording* r, u64 first) {
  VideoGop* g = (VideoGop*)tlsf_alloc(r->heap, sizeof(VideoGop), 16, 1);
  if (!g) return nullptr;
  g->first_frame = first;
  // Twice the size expected from the bitrate, kbps * 125 being bytes per second: 8000 kbps with 60
  // frames at 60 fps gives 2000000 bytes. The result is kept between 256 KiB and 0x7FFFFFFF.
  u64 want = (u64)r->kbps * 125 * r->gop_length / r->fps * 2;
  g->avcc_capacity = (u32)(want > (256u << 10) ? (want > 0x7FFFFFFF ? 0x7FFFFFFF : want) : (256u << 10));
  // Room for a few frames beyond the planned length; take_access_unit doubles it when that is not
  // enough.
  g->capacity = r->gop_length + 8;
  g->avcc = (u8*)heap_alloc(r, g->avcc_capacity);
  g->samples = (Mp4Sample*)heap_alloc(r, (u64)g->capacity * sizeof(Mp4Sample));
  g->frames = (u64*)heap_alloc(r, (u64)g->capacity * sizeof(u64));
  if (!g->avcc || !g->samples || !g->frames) {
    free_gop(r, g);
    return nullptr;
  }
  return g;
}

// Builds the MP4 header once the parameter sets are known and hands it to the writer.
bool make_header(VideoRecording* r) {
  Mp4TrackInfo info = {};
  info.width = r->width;
  info.height = r->height;
  info.video_timescale = r->fps * TICKS_PER_FRAME;
  // Points into the record's own arrays. The description is copied to r->track for later clips, so
  // those arrays must stay unchanged.
  info.sps = r->sps;
  info.sps_length = r->sps_length;
  info.pps = r->pps;
  info.pps_length = r->pps_length;
  if (r->audio) {
    info.has_audio = 1;
    info.audio_codec = r->format.codec == VIDEO_AUDIO_OPUS ? MP4_AUDIO_OPUS : MP4_AUDIO_AAC;
    info.sample_rate = r->format.rate;
    info.channels = r->format.channels;
    info.bitrate = AUDIO_BITRATE;
    info.audio_specific_config = r->format.audio_specific_config;
    info.audio_specific_config_length = r->format.audio_specific_config_length;
    info.audio_delay = r->format.encoder_delay;
  }
  Mp4Buffer b;
  mp4_buffer_init(&b, HEADER_FIRST, 0, &r->allocator);
  if (!mp4_write_header(&b, &info)) return false;
  r->header = b.data;
  r->header_size = b.size;
  r->track = info;
  // Happens while the first access unit is being taken, so the header is in place before the first
  // GOP is posted.
  if (r->writer) {
    os_mutex_lock(r->writer->mutex);
    r->writer->header = r->header;
    r->writer->header_size = r->header_size;
    os_mutex_unlock(r->writer->mutex);
  }
  return true;
}

// False when the access unit is to be skipped (or the recording stopped).
bool check_parameter_sets(VideoRecording* r, const H264AccessUnitInfo* info) {
  // Access units may come without parameter sets, but are usable only after some have been seen.
  if (!info->sps || !info->pps) return r->params_known != 0;
  if (r->params_known) {
    // One header describes the whole file and all clips, so a change of SPS or PPS cannot be
    // represented and ends the recording. Lengths are compared first, which keeps memcmp within
    // both buffers.
    if (info->sps_length != r->sps_length || info->pps_length != r->pps_length ||
        memcmp(info->sps, r->sps, r->sps_length) || memcmp(info->pps, r->pps, r->pps_length)) {
      stop_recording(r, "the encoder changed its SPS/PPS mid-stream");
      return false;
    }
    return true;
  }
  // The upper limits are the sizes of the fixed arrays copied into below.
  if (info->sps_length < 4 || info->sps_length > 256 || info->pps_length > 256) {
    stop_recording(r, "the encoder's parameter sets are malformed");
    return false;
  }
  memcpy(r->sps, info->sps, info->sps_length);
  memcpy(r->pps, info->pps, info->pps_length);
  r->sps_length = info->sps_length;
  r->pps_length = info->pps_length;
  r->params_known = 1;
  if (!make_header(r)) {
    stop_recording(r, "the encoder's parameter sets are malformed");
    return false;
  }
  return true;
}

// Appends one encoded frame to the open GOP. A keyframe first closes the old GOP at its own frame
// index, so neighbouring GOPs meet without a gap.
void take_access_unit(VideoRecording* r, const GpuVideoPacket* p) {
  if (p->gpu_ms > 0) r->gpu_ms = p->gpu_ms;
  if (p->keyframe) {
    close_gop(r, p->frame);
    if (r->stopped) return;
    r->open_gop = open_gop(r, p->frame);
    if (!r->open_gop) {
      stop_recording(r, "writing the file failed");
      return;
    }
  } else if (!r->open_gop) {
    LOG_WARN("video", "video_record: dropping frame % before the first keyframe", p->frame);
    return;
  }
  VideoGop* g = r->open_gop;
  // Space is reserved before converting, with slack because replacing start codes by length fields
  // can enlarge the data: a 1000-byte unit asks for 1000 + 250 + 16 bytes.
  u64 need = (u64)g->avcc_size + p->size + p->size / 4 + 16;
  if (need > g->avcc_capacity) {
    u64 cap = (u64)g->avcc_capacity * 2 > need ? (u64)g->avcc_capacity * 2 : need;
    // Sizes are kept in 32 bits, so a capacity that would not fit is treated like a failed
    // allocation.
    void* data = cap < 0xFFFFFFFFull ? tlsf_allocator_realloc(r->heap, g->avcc, cap, 0) : nullptr;
    if (!data) {
      stop_recording(r, "writing the file failed");
      return;
    }
    g->avcc = (u8*)data;
    g->avcc_capacity = (u32)cap;
  }
  if (g->count == g->capacity) {
    u32 cap = g->capacity * 2;
    void* s = tlsf_allocator_realloc(r->heap, g->samples, (u64)cap * sizeof(Mp4Sample), 0);
    // Stored at once because the old block may be gone after a realloc. capacity is raised only
    // after both arrays have grown.
    if (s) g->samples = (Mp4Sample*)s;
    void* f = s ? tlsf_allocator_realloc(r->heap, g->frames, (u64)cap * sizeof(u64), 0) : nullptr;
    if (f) g->frames = (u64*)f;
    if (!s || !f) {
      stop_recording(r, "writing the file failed");
      return;
    }
    g->capacity = cap;
  }
  H264AccessUnitInfo info;
  u32 n = h264_annexb_to_avcc(p->data, p->size, g->avcc + g->avcc_size, g->avcc_capacity - g->avcc_size, &info);
  // Checked before anything is recorded, so a rejected unit leaves count and avcc_size as they
  // were and its bytes are overwritten by the next one.
  if (!check_parameter_sets(r, &info)) return;
  if (n == 0) {
    stop_recording(r, "the encoder returned an access unit with no slice");
    return;
  }
  // The duration stays 0 until close_gop knows the following frame.
  g->samples[g->count] = {n, 0, p->keyframe ? 1u : 0u};
  g->frames[g->count] = p->frame;
  g->count++;
  g->avcc_size += n;
  r->frames_taken++;
  r->last_taken_frame = p->frame;
  // Ring-only recordings count encoded video bytes here. With a file, writer_close supplies the
  // total.
  if (!r->writer) r->bytes_written += n;
}

void collect(VideoRecording* r) {
  GpuVideoPacket p;
  // take_access_unit copies what it needs, so the packet can be returned to the encoder right
  // after it.
  while (!r->stopped && gpu_video_encoder_packet_begin(r->encoder, &p)) {
    take_access_unit(r, &p);
    gpu_video_encoder_packet_end(r->encoder);
  }
  if (r->stopped) return;
  // Looked at after the finished packets are taken, so frames encoded before a failure are still
  // kept. A failure on the writer thread also reaches the recorder through this function.
  if (gpu_video_encoder_failed(r->encoder)) {
    stop_recording(r, "the encoder failed");
  } else if (r->writer && __atomic_load_n(&r->writer->failed, __ATOMIC_ACQUIRE)) {
    stop_recording(r, "writing the file failed");
  }
}

// ---- audio ----------------------------------------------------------------------------------

void push_silence(VideoRecording* r, u64 upto) {
  // Does nothing when the audio has already reached upto. The push takes a 32-bit count, and long
  // gaps are fed in pieces of at most 48000.
  while (r->frames_fed < upto) {
    u64 n = upto - r->frames_fed;
    if (n > 48000) n = 48000;
    video_audio_push(r->audio, nullptr, (u32)n);
    r->frames_fed += n;
  }
}

void take_packets(VideoRecording* r) {
  u32 n = video_audio_take_packets(r->audio, &r->held_bytes, &r->held_sizes);
  r->packets_taken += n;
}

// Keeps the sound aligned with the frame clock: silence up to lo, then the captured samples, then
// silence up to hi. It has to run before the frame clock advances, as it works out the coming
// frame from last_index and elapsed.
void pump_audio(VideoRecording* r, f32 dt) {
  u32 frames = 0;
  const f32* captured = r->capture_slot ? audio_capture_take(r->mix, r->capture_slot, &frames) : nullptr;
  u64 rate = r->format.rate;
  u64 lo = 0, hi = 0;
  if (r->offline && dt > 0) {
    u64 d = r->captured_any ? r->last_index + 1 : 0;
    // Both bounds are computed from the absolute frame number, so rounding does not add up. At
    // 44100 Hz and 60 fps, frame 2 covers samples 1470 to 2205.
    lo = d * rate / r->fps;
    hi = (d + 1) * rate / r->fps;
  } else if (r->offline) {
    // No game time passed, so no silence is added and only captured samples are pushed.
    lo = r->frames_fed;
  } else {
    if (frames) r->audio_seen = 1;
    f64 t = r->captured_any ? r->elapsed + dt : 0.0;
    // Live audio may trail the clock by half a second before silence fills in: at t = 2 s and
    // 48000 Hz lo is 72000, not 96000. Until sound has been seen, or while the device is inactive,
    // there is nothing to wait for and the allowance is 0.
    u64 allowance = (r->audio_seen && os_audio_is_active()) ? rate / 2 : 0;
    f64 at = floor((f64)rate * t);
    lo = at > (f64)allowance ? (u64)at - allowance : 0;
  }
  push_silence(r, lo);
  if (captured && frames) {
    video_audio_push(r->audio, captured, frames);
    r->frames_fed += frames;
  }
  push_silence(r, hi);
  take_packets(r);
  if (video_audio_failed(r->audio)) {
    stop_recording(r, "the audio encoder failed");
  } else {
    flush_waiting(r);
  }
}

// The heap goes last because r itself lies in it.
void destroy_record(VideoRecording* r) {
  if (r->encoder) gpu_destroy_video_encoder(r->encoder);
  video_audio_destroy(r->audio);
  tlsf_destroy(r->heap);
}

}  // namespace

namespace {

// Begin, stage by stage; each stage logs its own refusal.
bool begin_writer(VideoRecording* r) {
  char* path = (char*)r->desc.path;
  VideoRecordWriter* w = (VideoRecordWriter*)tlsf_alloc(r->heap, sizeof(VideoRecordWriter), 16, 1);
  if (!w) return false;
  r->writer = w;
  w->path = path;
  w->ticks_per_frame = TICKS_PER_FRAME;
  w->file = os_append_open(path);
  if (!w->file) {
    LOG_ERROR("video", "video_record_begin: cannot create %", path);
    // Without a file there is nothing to close, so the writer is detached. Failures further down
    // leave it attached for begin_undo to clean up.
    r->writer = nullptr;
    return false;
  }
  w->mutex = os_mutex_create();
  w->cond = os_cond_create();
  w->scratch = ARENA_CREATE(16ull << 20, 64ull << 10);
  grow(r, (void**)&w->queue, &w->queue_capacity, WRITER_QUEUE_FIRST, sizeof(VideoGop*));
  w->audio.frame_samples = r->format.frame_samples;
  w->audio.roll_distance = (i16) - (i32)r->format.roll_packets;
  // The thread starts only when everything it uses exists, so it needs no null checks of its own.
  w->thread = (w->mutex && w->cond && w->scratch && w->queue) ? os_thread_start(writer_thread, w) : nullptr;
  if (!w->thread) {
    LOG_ERROR("video", "video_record_begin: cannot create %", path);
    return false;
  }
  os_thread_set_name(w->thread, "video-record-writer");
  return true;
}

bool begin_audio(VideoRecording* r, AudioMixOutput* mix) {
  r->mix = mix;
  mp4_buffer_init(&r->held_bytes, HELD_BYTES_FIRST, 0, &r->allocator);
  r->held_sizes.allocator = &r->allocator;
  // Failures to grow here are not fatal: close_gop grows the waiting array again when it needs
  // room.
  grow(r, (void**)&r->held_sizes.data, &r->held_sizes.capacity, HELD_SIZES_FIRST, sizeof(u32));
  grow(r, (void**)&r->waiting, &r->waiting_capacity, WAITING_FIRST, sizeof(VideoGop*));
  r->capture_slot = audio_capture_begin(mix);
  if (!r->capture_slot) return false;
  if (r->offline) {
    // Paced by gop_length because that field holds the requested fps, the value video_record_begin
    // compares with pace_fps.
    if (!audio_system_pace_begin(mix, r->gop_length)) return false;
    r->paced = 1;
  }
  return true;
}

bool begin_ring(VideoRecording* r) {
  // Rounded to the nearest frame, so 2.5 s at 60 gives 150. At least one frame, because 0 would
  // mean that there is no ring.
  r->ring_frames = (u64)floor((f64)r->gop_length * r->desc.ring_seconds + 0.5);
  if (r->ring_frames == 0) r->ring_frames = 1;
  r->ring_keep = r->format.roll_packets ? 3 : 2;
  if (saver_open(r)) return true;
  LOG_ERROR("video", "video_record_begin: the clip save worker did not start");
  return false;
}

// Undoes a begin that failed after the record was made.
void begin_undo(VideoRecording* r) {
  // Both threads are joined before destroy_record releases the heap they work in.
  saver_close(r);
  if (r->mix && r->capture_slot) audio_capture_end(r->mix, r->capture_slot);
  if (r->mix && r->paced) audio_system_pace_end(r->mix);
  writer_close(r);
  destroy_record(r);
}

// The encoders, then the record in its own heap; null (logged, undone) on failure.
VideoRecording* begin_record(const VideoRecordDesc* desc, AudioMixOutput* mix, bool offline, u32 fps) {
  VideoAudioEncoder* audio = nullptr;
  if (mix) {
    VideoAudioEncoderDesc ad = {desc->audio_codec, mix->sample_rate, mix->channels, AUDIO_BITRATE};
    audio = video_audio_create(&ad);
    if (!audio) {
      LOG_ERROR("video", "video_record_begin: the audio encoder did not open (reason above)");
      return nullptr;
    }
  }
  GpuVideoEncoderDesc ed = {desc->width, desc->height, fps, desc->kbps, offline ? 8u : 4u, offline ? 1u : 0u, 0};
  GpuVideoEncoder encoder = gpu_make_video_encoder(&ed);
  if (!encoder) {
    LOG_ERROR("video", "video_record_begin: no H.264 encoder could be opened on this device");
    video_audio_destroy(audio);
    return nullptr;
  }
  Tlsf* heap = TLSF_CREATE(RECORD_HEAP_RESERVE, RECORD_HEAP_COMMIT);
  VideoRecording* r = heap ? (VideoRecording*)tlsf_alloc(heap, sizeof(VideoRecording), 16, 1) : nullptr;
  u32 path_length = desc->path ? (u32)strlen(desc->path) : 0;
  // The record keeps its own copy of the path, so the caller's string need not outlive the call.
  char* path = r && desc->path ? (char*)tlsf_alloc(heap, path_length + 1, 16, 0) : nullptr;
  if (!r || (desc->path && !path)) {
    LOG_ERROR("video", "video_record_begin: no memory for the recording");
    gpu_destroy_video_encoder(encoder);
    video_audio_destroy(audio);
    tlsf_destroy(heap);
    return nullptr;
  }
  if (path) memcpy(path, desc->path, path_length + 1);
  GpuVideoEncoderInfo info = gpu_video_encoder_info(encoder);
  r->heap = heap;
  tlsf_allocator(&r->allocator, heap);
  r->desc = *desc;
  r->desc.path = path;
  r->offline = offline;
  r->encoder = encoder;
  r->backend_name = gpu_video_encoder_backend_name(info.kind);
  // Size, rate and bitrate are taken from the encoder's report rather than from the request, so
  // the header describes what is really encoded.
  r->width = info.width;
  r->height = info.height;
  r->fps = info.fps;
  r->kbps = info.kbps;
  r->gop_length = fps;
  r->audio = audio;
  if (audio) r->format = *video_audio_format(audio);
  return r;
}

}  // namespace

VideoRecording* video_record_begin(const VideoRecordDesc* desc, AudioMixOutput* mix, bool offline_arg) {
  if (!is_main_thread()) {
    LOG_ERROR("video", "video_record_begin: main lane only");
    return nullptr;
  }
  if (!desc) {
    LOG_ERROR("video", "video_record_begin: desc is required");
    return nullptr;
  }
  if (!desc->path && !(desc->ring_seconds > 0)) {
    LOG_ERROR("video", "video_record_begin: nothing to record into (no path and no ring_seconds)");
    return nullptr;
  }
  u32 fps = desc->fps ? desc->fps : 60;
  bool offline = offline_arg || desc->offline;
  // An AudioSystem named in the description takes precedence over the mix argument.
  if (desc->audio) mix = audio_system_capture_state(desc->audio);
  // Pacing belongs to the mixer, so two offline recordings can share it only at the same frame
  // rate.
  if (offline && mix && mix->pace_fps && mix->pace_fps != fps) {
    LOG_ERROR("video", "video_record_begin: this AudioSystem is already paced at % fps by another offline recording",
              mix->pace_fps);
    return nullptr;
  }
  VideoRecording* r = begin_record(desc, mix, offline, fps);
  if (!r) return nullptr;
  // Stops at the first stage that fails; begin_undo then takes back whatever the earlier ones set
  // up.
  if ((r->desc.path && !begin_writer(r)) || (r->audio && !begin_audio(r, mix)) || (desc->ring_seconds > 0 && !begin_ring(r))) {
    begin_undo(r);
    return nullptr;
  }
  const char* audio_words = r->audio ? codec_word(desc->audio_codec) : "none";
  const char* pacing = !r->audio ? "" : r->paced ? ", mixer paced by game time" : ", as mixed";
  LOG_INFO("video", "video_record: % %x% @ % fps, % kbps, %, file %, ring % s, audio %%", r->backend_name, r->width, r->height,
           r->fps, r->kbps, offline ? "offline" : "realtime", r->desc.path ? r->desc.path : "none", desc->ring_seconds,
           audio_words, pacing);
  return r;
}

// Per-frame step: collect finished packets, advance clip saves, free unused GOPs, feed the audio,
// then decide whether this frame gets a place on the clock. Collecting first returns encoder slots
// before a new one is needed.
void video_record_capture_frame(VideoRecording* r, f32 dt) {
  if (!r || r->stopped) return;
  // Surfaces captured in earlier GPU frames go to the encoder with the last submitted fence.
  gpu_video_encoders_service(gpu_video_last_fence_value());
  collect(r);
  if (r->pending) saves_advance(r);
  free_released(r);
  if (r->stopped) return;
  if (r->audio) {
    pump_audio(r, dt);
    if (r->stopped) return;
  }
  if (r->offline && dt <= 0) return;
  u64 index = 0;
  if (r->captured_any) {
    if (r->offline) {
      // Offline recordings give each captured frame the next index, however long it took to
      // render.
      index = r->last_index + 1;
    } else {
      r->elapsed += dt;
      f64 x = (f64)r->fps * r->elapsed;
      // Tolerates uneven frame times. With last_index 10, x = 10.1 is skipped as too early, x from
      // 10.25 up to 11.75 becomes 11, and x = 11.9 is rounded to 12, leaving a gap that lengthens
      // frame 10.
      if (x < (f64)r->last_index + 0.25) return;
      index = x >= (f64)r->last_index + 1.75 ? (u64)floor(x + 0.5) : r->last_index + 1;
      if (index == r->last_index) return;
    }
  }
  // Compares blocks rather than testing for a multiple, so a skipped frame 60 still makes 61 a
  // keyframe: 61 / 60 is 1 while the last key block was 0.
  bool keyframe = !r->captured_any || index / r->gop_length != r->last_key_gop;
  // Realtime recording drops the frame rather than stall the game. Offline must not lose frames,
  // so it waits and lets collect free a slot.
  while (gpu_video_encoder_free_slots(r->encoder) == 0) {
    if (!r->offline) {
      r->frames_dropped++;
      return;
    }
    if (r->stopped) return;
    if (!gpu_video_encoder_wait(r->encoder, ENCODER_WAIT_MS)) {
      stop_recording(r, "the encoder did not finish a frame in time");
      return;
    }
    collect(r);
  }
  GpuVideoCaptureDesc c = {0, 0, 0, index, keyframe ? 1u : 0u};
  // The clock state below changes only after a successful capture, so a missed keyframe is
  // requested again with the next frame.
  if (!gpu_video_encoder_capture(r->encoder, &c)) return;
  r->captured_any = 1;
  r->last_index = index;
  if (keyframe) r->last_key_gop = index / r->gop_length;
}

bool video_record_stopped(const VideoRecording* r) { return !r || r->stopped; }

// Files a request for the last seconds of the recording. GOPs from the ring are attached at once;
// those still waiting for audio or still open join through save_offer when they are published.
bool video_record_save(VideoRecording* r, const char* path, f32 seconds) {
  if (!is_main_thread()) {
    LOG_ERROR("video", "video_record_save: main lane only");
    return false;
  }
  if (!r || !path || !path[0] || !(seconds > 0)) {
    LOG_ERROR("video", "video_record_save: needs a recorder, a path and seconds > 0");
    return false;
  }
  if (!r->ring_frames || !r->saver) {
    LOG_ERROR("video", "video_record_save: this recording keeps no ring (ring_seconds was 0)");
    return false;
  }
  bool open_has = r->open_gop && r->open_gop->count > 0;
  if (!r->params_known || (!r->ring_count && !r->waiting_count && !open_has)) {
    LOG_ERROR("video", "video_record_save: nothing has been encoded yet");
    return false;
  }
  u64 want = (u64)floor((f64)r->fps * seconds + 0.5);
  // The clip ends after the newest frame already encoded; frames still inside the encoder are not
  // part of it.
  u64 end = r->last_taken_frame + 1;
  // The clip's first GOP: the newest that starts early enough, newest first.
  u32 lowest = (r->format.roll_packets && r->ring_count && r->ring[0]->first_frame != 0) ? 1 : 0;
  i64 ring_from = -1;
  i64 waiting_from = -1;
  bool open_only = false;
  // A clip starts on a keyframe and so may be longer than asked. With GOPs at 180, 240 and 300,
  // end 330 and want 120, 330 - 240 = 90 is too short, so it starts at 180 and runs 150 frames.
  if (open_has && end - r->open_gop->first_frame >= want) {
    open_only = true;
  } else {
    for (i64 k = (i64)r->waiting_count - 1; k >= 0 && waiting_from < 0; k--)
      if (end - r->waiting[k]->first_frame >= want) waiting_from = k;
    if (waiting_from < 0) {
      for (i64 k = (i64)r->ring_count - 1; k >= (i64)lowest && ring_from < 0; k--)
        if (end - r->ring[k]->first_frame >= want) ring_from = k;
      // When the ring is shorter than requested, the clip starts at its oldest usable GOP. The
      // very oldest is passed over if its own predecessor, needed for pre-roll, has already been
      // dropped.
      if (ring_from < 0 && r->ring_count > lowest) ring_from = lowest;
      waiting_from = 0;
    }
  }
  u32 ring_gops = ring_from >= 0 ? r->ring_count - (u32)ring_from : 0;
  u32 waiting_gops = open_only ? 0 : r->waiting_count - (u32)waiting_from;
  // Upper bound on the GOPs the request will collect; it becomes the size of its array.
  u32 total = ring_gops + waiting_gops + (open_has ? 1 : 0);
  if (total == 0) {
    LOG_ERROR("video", "video_record_save: nothing has been encoded with its audio yet");
    return false;
  }
  VideoSaveRequest* q = (VideoSaveRequest*)tlsf_alloc(r->heap, sizeof(VideoSaveRequest), 16, 1);
  u32 path_length = (u32)strlen(path);
  char* copy = q ? (char*)heap_alloc(r, path_length + 1) : nullptr;
  VideoGop** gops = copy ? (VideoGop**)heap_alloc(r, (u64)total * sizeof(VideoGop*)) : nullptr;
  if (!gops) {
    LOG_ERROR("video", "video_record_save: no memory for the request");
    return false;
  }
  memcpy(copy, path, path_length + 1);
  q->path = copy;
  q->gops = gops;
  q->capacity = total;
  q->tail_index = -1;
  q->end_frame = end;
  q->start_frame = ring_gops ? r->ring[ring_from]->first_frame
                             : waiting_gops ? r->waiting[waiting_from]->first_frame : r->open_gop->first_frame;
  if (r->format.roll_packets && r->ring_count) {
    // The GOP before the clip's start. For a clip that starts beyond the ring this is the ring's
    // newest, and save_offer replaces it if a closer one is published.
    VideoGop* p = ring_gops ? (ring_from > 0 ? r->ring[ring_from - 1] : nullptr) : r->ring[r->ring_count - 1];
    if (p) {
      hold_gop(p);
      q->preroll_gop = p;
    }
  }
  q->next = r->pending;
  r->pending = q;
  for (u32 k = 0; k < ring_gops && q->state == 0; k++) save_add_gop(r, q, r->ring[ring_from + k]);
  save_prepare(r, q, false);
  // True means accepted. The clip is written later by the worker, and its success or failure is
  // logged by save_finish.
  return true;
}

// Shuts down in dependency order: video out of the encoder, remaining audio, last GOP, file,
// clips, then memory. Also finishes what a stopped recording had already gathered.
void video_record_end(VideoRecording* r) {
  if (!r) return;
  if (!is_main_thread()) {
    LOG_ERROR("video", "video_record_end: main lane only");
    return;
  }
  if (r->mix && r->capture_slot) audio_capture_end(r->mix, r->capture_slot);
  r->capture_slot = 0;
  if (r->mix && r->paced) audio_system_pace_end(r->mix);
  r->paced = 0;
  // Drain the encoder.
  gpu_video_encoders_service(gpu_video_last_fence_value());
  // Alternates between taking packets and waiting, until no slot is busy, the recording stops or a
  // wait times out.
  while (!r->stopped) {
    collect(r);
    if (gpu_video_encoder_busy_slots(r->encoder) == 0 || r->stopped) break;
    if (!gpu_video_encoder_wait(r->encoder, ENCODER_WAIT_MS)) {
      LOG_WARN("video", "video_record_end: % frame(s) captured this frame are not encoded",
               gpu_video_encoder_busy_slots(r->encoder));
      break;
    }
  }
  if (!r->stopped) collect(r);
  if (r->audio) {
    // The encoder is stopped first so that its last packets come out. audio_finished has to be set
    // before the GOPs are flushed, or they would go on waiting for packets.
    video_audio_stop(r->audio);
    take_packets(r);
    r->audio_finished = 1;
  }
  close_gop(r, r->last_taken_frame + 1);
  // close_gop flushes as well, but not when there is no open GOP; this call covers GOPs still
  // waiting in that case.
  if (r->audio) flush_waiting(r);
  writer_close(r);
  // Runs after the last GOP is published and while the ring still exists, so tail packets can be
  // found. Incomplete requests are queued with the GOPs they have.
  for (VideoSaveRequest* q = r->pending; q; q = q->next) save_prepare(r, q, true);
  saver_close(r);
  // With the save thread joined no request is in use any longer, so the list can be reported and
  // freed without testing done.
  while (r->pending) {
    VideoSaveRequest* q = r->pending;
    r->pending = q->next;
    save_finish(r, q);
  }
  for (u32 i = 0; i < r->ring_count; i++) release_gop(r->ring[i]);
  r->ring_count = 0;
  free_released(r);
  gpu_destroy_video_encoder(r->encoder);
  // Cleared so that destroy_record does not destroy the encoder a second time.
  r->encoder = 0;
  if (r->audio) {
    LOG_INFO("video", "video_record: audio % Hz x %, % % packets written (% s), encoder delay % samples cut by the edit list",
             r->format.rate, r->format.channels, codec_word(r->format.codec), r->packets_written,
             (f64)r->frames_fed / r->format.rate, r->format.encoder_delay);
  }
  LOG_INFO("video", "video_record: ended % - % frames, % dropped, % bytes, capture % ms on the gpu, encoder %",
           r->desc.path ? r->desc.path : "(ring)", r->frames_taken, r->frames_dropped, r->bytes_written, r->gpu_ms,
           r->backend_name);
  destroy_record(r);
}
