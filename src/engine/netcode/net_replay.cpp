// The replay recorder (segments, keyframe walks, trimming, the file) and the replay file reader.
#include "engine/netcode/net_replay.h"

#include <string.h>

#include "engine/commands/commands_registry.h"
#include "engine/ecs/ecs_resources.h"
#include "engine/netcode/net_client_internal.h"
#include "engine/netcode/net_delta.h"
#include "engine/netcode/net_msg.h"
#include "engine/netcode/net_runtime.h"
#include "os/core/os_core.h"
#include "os/core/os_log.h"
#include "os/system/os_files.h"

namespace {

// Records what a netcode client receives, together with its frame timing, and reads such
// recordings back through visitor callbacks. The recording is a list of segments, each a keyframe
// of client state plus a stream of messages and frame records. A keyframe writes its header at
// once but walks the ghosts over several ticks, so the change hooks must run before a ghost's
// state is altered, to store the old state first. Hooks find the recorder through a world resource
// of this name. In the file a segment is cut into tagged records, which net_replay_read joins
// again before parsing.
constexpr const char* RESOURCE = "NetReplayRecorder";

void* r_alloc(const Allocator* a, u64 size) { return a->alloc(a->ctx, size ? size : 16, 16, 1); }
void r_free(const Allocator* a, void* p) {
  // An allocator without a free function is accepted; its blocks are then simply left to it.
  if (p && a->free) a->free(a->ctx, p);
}

void put(NetByteBuffer* b, const Allocator* a, const void* bytes, u32 n) {
  u8* at = net_bytes_reserve(b, a, n);
  // With n of 0, bytes may be null, as it is for the NET_REPLAY_KEYFRAME_DONE record.
  if (n) memcpy(at, bytes, n);
}
void put_u32(NetByteBuffer* b, const Allocator* a, u32 v) {
  // Bytes are stored lowest first whatever the host order: 0x01020304 becomes 04 03 02 01.
  // Cursor::u32v reads them back the same way.
  u8 le[4] = {(u8)v, (u8)(v >> 8), (u8)(v >> 16), (u8)(v >> 24)};
  put(b, a, le, 4);
}
void put_u64(NetByteBuffer* b, const Allocator* a, u64 v) {
  put_u32(b, a, (u32)v);
  put_u32(b, a, (u32)(v >> 32));
}
void put_f32(NetByteBuffer* b, const Allocator* a, f32 v) {
  u32 w;
  memcpy(&w, &v, 4);
  put_u32(b, a, w);
}

// Returns null before the first keyframe. The pointer goes stale when net_replay_keyframe grows
// the array or net_replay_trim shifts it, so fetch it again after either.
NetReplaySegment* newest(NetReplayRecorder* r) {
  return r->segment_count ? &r->segments[r->segment_count - 1] : nullptr;
}

NetByteBuffer take_buffer(NetReplayRecorder* r) {
  if (!r->free_count) return NetByteBuffer{};
  // The recycled buffer keeps its storage and capacity, so a new segment can often fill it without
  // allocating.
  NetByteBuffer b = r->free_buffers[--r->free_count];
  b.length = 0;
  return b;
}

void give_buffer(NetReplayRecorder* r, NetByteBuffer b) {
  // Ownership passes to the pool. A buffer that never got storage has nothing worth keeping.
  if (!b.data) return;
  if (r->free_count == r->free_capacity) {
    u32 cap = r->free_capacity ? r->free_capacity * 2 : 8;
    NetByteBuffer* grown = (NetByteBuffer*)r_alloc(&r->allocator, sizeof(NetByteBuffer) * cap);
    if (r->free_count) memcpy(grown, r->free_buffers, sizeof(NetByteBuffer) * r->free_count);
    r_free(&r->allocator, r->free_buffers);
    r->free_buffers = grown;
    r->free_capacity = cap;
  }
  b.length = 0;
  r->free_buffers[r->free_count++] = b;
}

bool has_history(const NetcodeClient* c, u32 g) { return c->mirror[g].in_use && c->mirror[g].history_count > 0; }

// Marks the ghost for the running keyframe and writes it when it has something to write.
void walk_one(NetReplayRecorder* r, u32 g) {
  if (r->ghost_marks[g] == r->keyframe_number) return;
  // The mark is set even when there is no history to write. A ghost that gains its first state
  // later in the walk therefore stays out of this keyframe, which describes the moment it began;
  // the message stream brings that state.
  r->ghost_marks[g] = r->keyframe_number;
  if (has_history(r->client, g)) net_replay_put_ghost(r, g);
}

}  // namespace

// Extends the buffer by n bytes and returns where they start. The pointer holds only until the
// next reserve, which may move the storage. Capacity doubles until it fits: with capacity 4096,
// length 4000 and n 5000, the need is 9000 and the capacity becomes 16384.
u8* net_bytes_reserve(NetByteBuffer* b, const Allocator* a, u32 n) {
  u64 need = (u64)b->length + n;
  if (need > b->capacity) {
    u64 cap = b->capacity ? b->capacity : NET_REPLAY_BUFFER_START;
    while (cap < need) cap *= 2;
    u8* grown = (u8*)r_alloc(a, cap);
    if (b->length) memcpy(grown, b->data, b->length);
    r_free(a, b->data);
    b->data = grown;
    b->capacity = (u32)cap;
  }
  u8* at = b->data + b->length;
  b->length += n;
  return at;
}

void net_replay_put_record(NetByteBuffer* buffer, const Allocator* a, u8 kind, const void* bytes, u32 length) {
  // Each record is one kind byte, a 32-bit length and the body, so an empty record takes 5 bytes.
  put(buffer, a, &kind, 1);
  put_u32(buffer, a, length);
  put(buffer, a, bytes, length);
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

NetReplayRecorder* net_replay_of(const NetcodeClient* c) {
  u32 res = ecs_resource_find(c->world, RESOURCE);
  NetReplayRecorder* r = res ? (NetReplayRecorder*)ecs_resource_get(c->world, res) : nullptr;
  // The resource belongs to the world, so a recorder made for another client in the same world
  // does not count.
  return r && r->client == c ? r : nullptr;
}

NetReplayRecorder* net_replay_create(NetcodeClient* c, const NetReplayDesc* d) {
  const Allocator* a = d->alloc ? d->alloc : c->alloc;
  AppendFile* file = nullptr;
  // The file is opened before anything is allocated, so a failure here leaves nothing to undo.
  // Without a path the recording stays in memory.
  if (d->path && d->path[0]) {
    file = os_append_open(d->path);
    if (!file) {
      LOG_ERROR("netcode", "netcode replay: the file % could not be created; nothing is recorded", d->path);
      return nullptr;
    }
  }
  NetReplayRecorder* r = (NetReplayRecorder*)r_alloc(a, sizeof(NetReplayRecorder));
  r->client = c;
  // The allocator is kept by value, so the desc need not outlive this call, but whatever its ctx
  // points to must outlive the recorder.
  r->allocator = *a;
  r->history_windows = d->history_windows > 0 ? d->history_windows : 1;
  r->last_ghost = c->max_ghosts;
  r->trim_window_us = d->trim_window_us;
  r->keyframe_interval_us = d->keyframe_interval_us ? d->keyframe_interval_us : 5000000ull;
  r->segment_capacity = 8;
  r->segments = (NetReplaySegment*)r_alloc(a, sizeof(NetReplaySegment) * r->segment_capacity);
  // Ghost numbers run from 1 to max_ghosts, and the extra entry lets a ghost index its mark
  // directly.
  r->ghost_marks = (i32*)r_alloc(a, 4ull * ((u64)c->max_ghosts + 1));
  r->file = file;
  r->free_with_client = d->free_with_client;
  u32 res = ecs_resource_declare(c->world, RESOURCE);
  ecs_resource_set(c->world, res, r);
  return r;
}

void net_replay_free(NetReplayRecorder* r) {
  if (!r) return;
  // Here the client still exists, so pending bytes are flushed and the world resource cleared.
  // net_replay_client_freed does both itself and nulls client first, which skips this block.
  if (r->client) {
    NetcodeClient* c = r->client;
    if (!r->stopped) net_replay_flush_segment(r, false);
    ecs_resource_set(c->world, ecs_resource_find(c->world, RESOURCE), nullptr);
  }
  if (r->file) os_append_close(r->file);
  // Copied out because the last call releases the block that holds r->allocator.
  const Allocator a = r->allocator;
  for (u32 i = 0; i < r->segment_count; ++i) {
    r_free(&a, r->segments[i].keyframe.data);
    r_free(&a, r->segments[i].frames.data);
  }
  for (u32 i = 0; i < r->free_count; ++i) r_free(&a, r->free_buffers[i].data);
  r_free(&a, r->free_buffers);
  r_free(&a, r->segments);
  r_free(&a, r->ghost_marks);
  r_free(&a, r->file_bytes.data);
  r_free(&a, r);
}

// ---------------------------------------------------------------------------------------------
// Recording

void net_replay_put_ghost(NetReplayRecorder* r, u32 g) {
  NetcodeClient* c = r->client;
  NetReplaySegment* s = newest(r);
  const GhostMirrorEntry* m = &c->mirror[g];
  const Allocator* a = &r->allocator;
  u32 W = c->ghost_types[m->type].W;
  // The states from the newest back to the first one older than O.
  u32 n = m->history_count;
  // The first state older than oldest_tick is kept too, so there is a state to start from at that
  // tick. With history 100, 98, 95, 90 and oldest_tick 96, the states 100, 98 and 95 are written.
  // An oldest_tick of 0 keeps the whole history.
  if (r->oldest_tick && m->history_count > 1) {
    n = 0;
    while (n < m->history_count) {
      u32 slot = (m->history_head + NET_CLIENT_HISTORY - n) % NET_CLIENT_HISTORY;
      n++;
      if (net_tick_diff(m->history_ticks[slot], r->oldest_tick) < 0) break;
    }
  }
  NetByteBuffer* k = &s->keyframe;
  // The order of these seven values is the format that read_segment expects, followed by the n
  // ticks and then n * W state words, both oldest first. With n 3 and W 10 a ghost takes 28 + 12 +
  // 120 = 160 bytes.
  u32 head[7] = {g, m->type, m->spawn_tick, m->owned, m->update_count, m->last_tick, n};
  for (u32 v : head) put_u32(k, a, v);
  for (u32 i = n; i-- > 0;)
    put_u32(k, a, m->history_ticks[(m->history_head + NET_CLIENT_HISTORY - i) % NET_CLIENT_HISTORY]);
  for (u32 i = n; i-- > 0;) {
    const u32* words = m->history + (u64)((m->history_head + NET_CLIENT_HISTORY - i) % NET_CLIENT_HISTORY) * W;
    for (u32 w = 0; w < W; ++w) put_u32(k, a, words[w]);
  }
}

void net_replay_write_file(NetReplayRecorder* r) {
  if (!r->file_bytes.length) return;
  if (r->file && !os_append_write(r->file, r->file_bytes.data, r->file_bytes.length)) {
    LOG_ERROR("netcode", "netcode replay: the file write failed; the recording goes on in memory");
    os_append_close(r->file);
    r->file = nullptr;
  }
  // Cleared after a failed write as well, so the lost bytes are not tried again.
  r->file_bytes.length = 0;
}

void net_replay_flush_segment(NetReplayRecorder* r, bool end) {
  NetReplaySegment* s = newest(r);
  if (!r->file || !s) return;
  const Allocator* a = &r->allocator;
  // Writes only what was added since the last flush, so one keyframe may reach the file as several
  // records. Keyframe bytes must come before the done record, because the reader rejects any that
  // follow it.
  if (s->keyframe.length > s->keyframe_written)
    net_replay_put_record(&r->file_bytes, a, NET_REPLAY_KEYFRAME_BYTES, s->keyframe.data + s->keyframe_written,
                          s->keyframe.length - s->keyframe_written);
  if (end) net_replay_put_record(&r->file_bytes, a, NET_REPLAY_KEYFRAME_DONE, nullptr, 0);
  if (s->frames.length > s->frames_written)
    net_replay_put_record(&r->file_bytes, a, NET_REPLAY_FRAME_BYTES, s->frames.data + s->frames_written,
                          s->frames.length - s->frames_written);
  s->keyframe_written = s->keyframe.length;
  s->frames_written = s->frames.length;
  net_replay_write_file(r);
}

// The client's message state: timing, acknowledgements, the waiting snapshots and blocks and
// the running fragment reassembly.
static void put_keyframe_header(const NetcodeClient* c, NetByteBuffer* k, const Allocator* a) {
  // These fields have no tags, so their order and widths must stay in step with the start of
  // read_segment.
  put_f32(k, a, c->frame_dt);
  put_u64(k, a, c->now_us);
  put_u32(k, a, c->time_state.interp_tick);
  put_f32(k, a, c->time_state.interp_frac);
  put_u32(k, a, c->generation);
  put_u32(k, a, c->ack_tick);
  put_u64(k, a, c->ack_mask[0]);
  put_u64(k, a, c->ack_mask[1]);
  put_u32(k, a, c->blocks_received);
  put_u32(k, a, c->snapshot_count);
  for (u32 i = 0; i < c->snapshot_count; ++i) {
    put_u32(k, a, c->snapshot_queue[i].tick);
    put_u32(k, a, c->snapshot_queue[i].length);
    put(k, a, c->snapshot_queue[i].data, c->snapshot_queue[i].length);
  }
  put_u32(k, a, c->block_count);
  for (u32 i = 0; i < c->block_count; ++i) {
    put_u32(k, a, c->block_queue[i].length);
    put(k, a, c->block_queue[i].data, c->block_queue[i].length);
  }
  const NetFragmentAssembly* f = &c->fragments;
  // With no reassembly running, zeros are written in place of leftover values. The offset and
  // length table keeps its full size either way, which lets the reader skip it as a fixed block.
  bool running = f->count != 0;
  put_u32(k, a, running ? f->sequence : 0);
  put_u32(k, a, f->count);
  put_u32(k, a, running ? f->mask : 0);
  put_u32(k, a, running ? f->held : 0);
  for (u32 i = 0; i < NET_FRAGMENT_MAX; ++i) {
    put_u32(k, a, running ? f->offset[i] : 0);
    put_u32(k, a, running ? f->length[i] : 0);
  }
  if (running) put(k, a, f->buffer, f->held);
}

void net_replay_keyframe(NetReplayRecorder* r) {
  NetcodeClient* c = r->client;
  const Allocator* a = &r->allocator;
  if (r->segment_count == r->segment_capacity) {
    u32 cap = r->segment_capacity * 2;
    NetReplaySegment* grown = (NetReplaySegment*)r_alloc(a, sizeof(NetReplaySegment) * cap);
    memcpy(grown, r->segments, sizeof(NetReplaySegment) * r->segment_count);
    r_free(a, r->segments);
    r->segments = grown;
    r->segment_capacity = cap;
  }
  // The previous segment must be flushed while it is still the newest, because the flush works
  // only on that one. This also puts its bytes in the file ahead of the next start record.
  if (r->file && r->segment_count) net_replay_flush_segment(r, false);
  NetReplaySegment* s = &r->segments[r->segment_count++];
  memset(s, 0, sizeof *s);
  s->start_us = c->now_us;
  s->keyframe = take_buffer(r);
  s->frames = take_buffer(r);
  if (r->file) {
    u64 start = s->start_us;
    u8 le[8];
    for (u32 i = 0; i < 8; ++i) le[i] = (u8)(start >> (8 * i));
    net_replay_put_record(&r->file_bytes, a, NET_REPLAY_SEGMENT_START, le, 8);
    net_replay_write_file(r);
  }
  put_keyframe_header(c, &s->keyframe, a);
  // A new number makes every older mark stale at once, without clearing the array.
  r->keyframe_number++;
  r->walk_position = 1;
  r->walking = 1;
  r->started = 1;
  // Sets how far back ghost history is kept. For a span of 64, ack_tick 1000 gives 936, while
  // ack_tick 50 gives 0, which means no limit.
  u32 span = NET_REPLAY_HISTORY_TICKS * (u32)r->history_windows;
  r->oldest_tick = c->ack_tick > span ? net_tick_back(c->ack_tick, span) : 0;
}

void net_replay_trim(NetReplayRecorder* r) {
  if (r->trim_window_us == 0 || r->segment_count < 2) return;
  u32 i = 0;
  // A segment goes only when its successor is complete and old enough to cover the window alone.
  // With a 60 s window, starts at 0, 5 and 10 s and the time at 67 s, the second is 62 s old and
  // the third 57 s, so only the first goes. The newest is never dropped.
  while (i + 1 < r->segment_count && r->segments[i + 1].complete &&
         r->now_us - r->segments[i + 1].start_us >= r->trim_window_us)
    i++;
  if (i == 0) return;
  for (u32 k = 0; k < i; ++k) {
    give_buffer(r, r->segments[k].keyframe);
    give_buffer(r, r->segments[k].frames);
  }
  memmove(r->segments, r->segments + i, sizeof(NetReplaySegment) * (r->segment_count - i));
  r->segment_count -= i;
}

void net_replay_ghost_changed(NetReplayRecorder* r, u32 g) {
  // Outside a walk there is nothing to protect. During one, this must be called while the mirror
  // still holds the ghost's old state.
  if (!r->walking || g == 0 || g > r->last_ghost) return;
  u64 t0 = os_time_ns();
  walk_one(r, g);
  r->time_ns += os_elapsed_ns(os_time_ns(), t0);
}

void net_replay_complete_walk(NetReplayRecorder* r) {
  if (!r->walking) return;
  u64 t0 = os_time_ns();
  // Writes all remaining ghosts in one call, without the per-tick limits; those already marked are
  // skipped.
  for (u32 g = r->walk_position; g <= r->last_ghost; ++g) walk_one(r, g);
  r->walk_position = r->last_ghost + 1;
  r->walking = 0;
  newest(r)->complete = 1;
  r->time_ns += os_elapsed_ns(os_time_ns(), t0);
}

void net_replay_tick(NetReplayRecorder* r) {
  if (r->stopped || !r->client) return;
  u64 t0 = os_time_ns();
  NetcodeClient* c = r->client;
  const Allocator* a = &r->allocator;
  // The frame record goes to the segment that is current now, before a new keyframe may begin
  // below. The new keyframe's header carries the same timing itself.
  if (r->started) {
    NetByteBuffer* fs = &newest(r)->frames;
    u8 tag = NET_REPLAY_TAG_FRAME;
    put(fs, a, &tag, 1);
    put_f32(fs, a, c->frame_dt);
    put_u64(fs, a, c->now_us);
    put_u32(fs, a, c->time_state.interp_tick);
    put_f32(fs, a, c->time_state.interp_frac);
  }
  r->frames++;
  r->now_us = c->now_us;
  // A new keyframe waits for a running walk to end, even when the interval has passed.
  if (!r->walking && (!r->started || r->now_us - newest(r)->start_us >= r->keyframe_interval_us))
    net_replay_keyframe(r);
  bool completed = false;
  if (r->walking) {
    NetReplaySegment* s = newest(r);
    u32 passed = 0, from = s->keyframe.length;
    // Both limits bound the work of one tick. The byte limit is tested before each ghost, so the
    // last one may run past it.
    while (r->walk_position <= r->last_ghost && passed < NET_REPLAY_WALK_INDICES &&
           s->keyframe.length - from < NET_REPLAY_WALK_BYTES) {
      walk_one(r, r->walk_position++);
      passed++;
    }
    if (r->walk_position > r->last_ghost) {
      r->walking = 0;
      s->complete = 1;
      completed = true;
    }
  }
  net_replay_trim(r);
  // Fetched again because the trim may have shifted the segments.
  NetReplaySegment* s = newest(r);
  u32 pending = (s->keyframe.length - s->keyframe_written) + (s->frames.length - s->frames_written);
  if (r->file && (completed || pending > NET_REPLAY_FLUSH_BYTES)) net_replay_flush_segment(r, completed);
  r->time_ns += os_elapsed_ns(os_time_ns(), t0);
}

void net_replay_stop(NetReplayRecorder* r, const char* reason) {
  if (r->stopped) return;
  LOG_ERROR("netcode", "netcode replay: recording stopped: %", reason);
  r->stopped = 1;
  r->walking = 0;
  // Flushed without the done record, so a keyframe cut off in mid-walk is read back as incomplete.
  // The recorded segments stay in memory until the recorder is freed.
  net_replay_flush_segment(r, false);
}

// ---------------------------------------------------------------------------------------------
// Hooks

void net_replay_client_frame(NetcodeClient* c) {
  if (NetReplayRecorder* r = net_replay_of(c)) net_replay_tick(r);
}

void net_replay_client_received(NetcodeClient* c, const u8* bytes, u32 length) {
  NetReplayRecorder* r = net_replay_of(c);
  // Messages before the first keyframe are left out, since there would be no state to apply them
  // to.
  if (!r || r->stopped || !r->started) return;
  NetByteBuffer* fs = &newest(r)->frames;
  u8 tag = NET_REPLAY_TAG_MESSAGE;
  put(fs, &r->allocator, &tag, 1);
  put_u32(fs, &r->allocator, length);
  put(fs, &r->allocator, bytes, length);
}

void net_replay_client_field_message(NetcodeClient* c) {
  NetReplayRecorder* r = net_replay_of(c);
  if (r) net_replay_stop(r, "the server runs the field: its chains are not part of a keyframe");
}

void net_replay_client_changing(NetcodeClient* c, u32 g) {
  NetReplayRecorder* r = net_replay_of(c);
  if (r) net_replay_ghost_changed(r, g);
}

void net_replay_client_scanned(NetcodeClient* c) {
  NetReplayRecorder* r = net_replay_of(c);
  if (!r || !r->walking) return;
  // Every ghost the message's records change enters the keyframe first, before the decoding
  // lanes store its new state.
  for (u32 i = 0; i < c->decode_item_count; ++i) net_replay_ghost_changed(r, c->decode_items[i].ghost);
}

void net_replay_client_resync(NetcodeClient* c) {
  NetReplayRecorder* r = net_replay_of(c);
  if (r) net_replay_complete_walk(r);
}

void net_replay_client_freed(NetcodeClient* c) {
  NetReplayRecorder* r = net_replay_of(c);
  if (!r) return;
  r->stopped = 1;
  r->walking = 0;
  net_replay_flush_segment(r, false);
  ecs_resource_set(c->world, ecs_resource_find(c->world, RESOURCE), nullptr);
  // With client null, net_replay_tick does nothing and net_replay_free leaves the client alone. A
  // recorder without free_with_client lives on with its segments until its owner frees it.
  r->client = nullptr;
  if (r->free_with_client) net_replay_free(r);
}

bool net_replay_command(NetcodeClient* c, const char* args, const char** out_message) {
  while (*args == ' ') args++;
  NetReplayRecorder* r = c ? net_replay_of(c) : nullptr;
  if (!c) {
    *out_message = "net_replay: no netcode client is running";
    return false;
  }
  if (!*args) {
    *out_message = "net_replay: <path> | stop";
    return false;
  }
  // The word must match exactly; any other text, trailing spaces included, is taken as a path.
  if (strcmp(args, "stop") == 0) {
    if (!r || r->stopped) {
      *out_message = "net_replay: nothing is being recorded";
      return false;
    }
    net_replay_stop(r, "asked for");
    *out_message = "net_replay: stopped";
    return true;
  }
  if (r && !r->stopped) {
    *out_message = "net_replay: already recording (net_replay stop first)";
    return false;
  }
  // Only recorders made with free_with_client, as this command makes them, may be replaced from
  // here.
  if (r && !r->free_with_client) {
    *out_message = "net_replay: the client's recorder belongs to the game";
    return false;
  }
  if (r) net_replay_free(r);  // a stopped recording of the console's gives way to the new one
  NetReplayDesc d{};
  d.history_windows = 1;
  // Trimming keeps about the last 60 s in memory, with a keyframe every 5 s; the file is not
  // shortened by it.
  d.trim_window_us = 60000000ull;
  d.keyframe_interval_us = 5000000ull;
  d.path = args;
  d.free_with_client = 1;
  if (!net_replay_create(c, &d)) {
    *out_message = "net_replay: cannot create the file";
    return false;
  }
  *out_message = "net_replay: recording";
  return true;
}

void netcode_cmd_net_replay(QxCommandCall* call, void* user) {
  NetcodeRuntime* rt = (NetcodeRuntime*)user;
  const char* message = nullptr;
  if (!net_replay_command(rt ? rt->client : nullptr, call->args, &message)) {
    qx_command_fail(call, message);
    return;
  }
  LOG_INFO("ecs_netcode", "% (%)", message, call->args);
}

// ---------------------------------------------------------------------------------------------
// Reader

namespace {

// Reads a byte range with a lasting failure flag: after one short read, later reads fail too,
// numbers come back as 0 and the position stays put. Callers can thus read several fields and test
// ok once, but a loop on left has to test it to end.
struct Cursor {
  const u8* p;
  u64 left;
  bool ok = true;
  bool take(void* out, u64 n) {
    if (!ok || n > left) return ok = false;
    if (out) memcpy(out, p, n);
    p += n;
    left -= n;
    return true;
  }
  u32 u32v() {
    u8 b[4] = {};
    take(b, 4);
    return (u32)b[0] | (u32)b[1] << 8 | (u32)b[2] << 16 | (u32)b[3] << 24;
  }
  u64 u64v() {
    // The low half is read in its own statement because the order of two calls within one
    // expression is not fixed.
    u64 lo = u32v();
    return lo | (u64)u32v() << 32;
  }
  f32 f32v() {
    u32 w = u32v();
    f32 v;
    memcpy(&v, &w, 4);
    return v;
  }
  const u8* span(u64 n) {
    const u8* at = p;
    return take(nullptr, n) ? at : nullptr;
  }
};

bool read_segment(const u8* key, u64 key_len, const u8* frames, u64 frame_len, i64 start, u32 complete,
                  const NetGhostCodec* types, u32 type_count, const NetReplayVisitor* v) {
  Cursor k{key, key_len};
  NetReplayKeyframe h{};
  h.frame_dt = k.f32v();
  h.time_us = k.u64v();
  h.interp_tick = k.u32v();
  h.interp_frac = k.f32v();
  h.generation = k.u32v();
  h.ack_tick = k.u32v();
  // The writer stored two 64-bit masks low half first, which arrive here as 32-bit words.
  for (u32& m : h.ack_mask) m = k.u32v();
  h.blocks = k.u32v();
  h.waiting_snapshots = k.u32v();
  if (h.waiting_snapshots > NET_CLIENT_SNAPSHOT_SLOTS) return false;
  for (u32 i = 0; i < h.waiting_snapshots && k.ok; ++i) {
    k.u32v();
    k.span(k.u32v());
  }
  h.waiting_blocks = k.u32v();
  if (h.waiting_blocks > NET_CLIENT_BLOCK_SLOTS) return false;
  for (u32 i = 0; i < h.waiting_blocks && k.ok; ++i) k.span(k.u32v());
  k.u32v();
  u32 parts = k.u32v();
  k.u32v();
  u32 held = k.u32v();
  if (parts > NET_FRAGMENT_MAX) return false;
  // One offset and one length, 4 bytes each, for every fragment slot.
  k.span(8ull * NET_FRAGMENT_MAX);
  if (parts) k.span(held);
  if (!k.ok) return false;
  // Visitor calls start before the rest of the segment is checked, so a visitor may already have
  // received data when the read ends in false.
  if (v->segment) v->segment(v->user, start, &h, complete);
  while (k.left) {
    NetReplayGhostRecord g{};
    g.ghost = k.u32v();
    g.type = k.u32v();
    g.spawn_tick = k.u32v();
    g.owned = k.u32v();
    g.update_count = k.u32v();
    g.last_tick = k.u32v();
    g.count = k.u32v();
    // The type must be checked before it indexes types below, and the count limit bounds the
    // spans.
    if (!k.ok || g.type >= type_count || g.count > NET_CLIENT_HISTORY) return false;
    // Both spans point into the scratch copy of this segment, which is released after it is
    // parsed, so a visitor must copy what it wants to keep.
    g.ticks = k.span(4ull * g.count);
    g.states = k.span(4ull * g.count * types[g.type].W);
    if (!k.ok) return false;
    if (v->ghost) v->ghost(v->user, &g);
  }
  Cursor f{frames, frame_len};
  while (f.left) {
    u8 tag = 0;
    f.take(&tag, 1);
    if (tag == NET_REPLAY_TAG_MESSAGE) {
      NetReplayMessage m{};
      m.length = f.u32v();
      m.bytes = f.span(m.length);
      if (!f.ok) return false;
      if (v->message) v->message(v->user, &m);
    } else if (tag == NET_REPLAY_TAG_FRAME) {
      NetReplayFrame fr{};
      fr.frame_dt = f.f32v();
      fr.time_us = f.u64v();
      fr.interp_tick = f.u32v();
      fr.interp_frac = f.f32v();
      if (!f.ok) return false;
      if (v->frame) v->frame(v->user, &fr);
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

bool net_replay_read(const u8* bytes, u64 length, const NetGhostCodec* types, u32 type_count,
                     const NetReplayVisitor* visitor, Arena* scratch) {
  Cursor file{bytes, length};
  while (file.left) {
    // One segment: its start record, then its records up to the next start.
    u8 kind = 0;
    file.take(&kind, 1);
    u32 n = file.u32v();
    if (!file.ok || kind != NET_REPLAY_SEGMENT_START || n != 8) return false;
    i64 start = (i64)file.u64v();
    // The first pass runs on a copy of the cursor to check the records and add up their sizes; the
    // second copies the bodies. Keyframe records of 200 and 100 bytes give key_len 300, with the
    // second copied to offset 200.
    Cursor scan = file;
    u64 key_len = 0, frame_len = 0;
    u32 complete = 0;
    while (scan.left) {
      Cursor at = scan;
      u8 k = 0;
      scan.take(&k, 1);
      if (k == NET_REPLAY_SEGMENT_START) {
        // Steps back over the kind byte so that the outer loop reads the start record whole.
        scan = at;
        break;
      }
      u32 len = scan.u32v();
      // Also catches a cut-off length field: the failed read gives 0, but span still returns null
      // because ok is already false.
      if (!scan.span(len)) return false;
      if (k == NET_REPLAY_KEYFRAME_BYTES) {
        if (complete) return false;  // keyframe bytes after its end
        key_len += len;
      } else if (k == NET_REPLAY_KEYFRAME_DONE) {
        if (len != 0) return false;
        complete = 1;
      } else if (k == NET_REPLAY_FRAME_BYTES) {
        frame_len += len;
      } else {
        return false;
      }
    }
    TempScope scope;
    temp_scope_begin(&scope, scratch);
    u8* key = (u8*)arena_alloc(scratch, key_len ? key_len : 1, 16, 0);
    u8* frames = (u8*)arena_alloc(scratch, frame_len ? frame_len : 1, 16, 0);
    u64 kw = 0, fw = 0;
    while (file.p != scan.p) {
      u8 k = 0;
      file.take(&k, 1);
      u32 len = file.u32v();
      const u8* body = file.span(len);
      if (k == NET_REPLAY_KEYFRAME_BYTES) memcpy(key + kw, body, len), kw += len;
      if (k == NET_REPLAY_FRAME_BYTES) memcpy(frames + fw, body, len), fw += len;
    }
    bool ok = read_segment(key, key_len, frames, frame_len, start, complete, types, type_count, visitor);
    // Releasing per segment lets the next one reuse the same scratch space.
    temp_scope_end(&scope);
    if (!ok) return false;
  }
  return true;
}
