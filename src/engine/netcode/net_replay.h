// The replay recorder of a client: segments of one keyframe (the client's message state and every
// mirrored ghost's recent history, walked over as many frames as needed) followed by the server
// messages received and the timing of each frame; old segments are trimmed to a time window, and
// with a file the recording is appended as typed records:
//   [u8 kind][u32 length][payload]  kind 1 segment start (i64 time), 2 keyframe bytes,
//                                   3 keyframe complete, 4 frame-stream bytes.
// The recorder is bound to the client world's "NetReplayRecorder" resource, through which the
// client's phases and the runtime's receive step find it. The reader checks and walks a file.
#pragma once

#include "engine/netcode/net_client.h"

struct AppendFile;

// ---------------------------------------------------------------------------------------------
// Constants

static constexpr u8 NET_REPLAY_SEGMENT_START = 1;
static constexpr u8 NET_REPLAY_KEYFRAME_BYTES = 2;
static constexpr u8 NET_REPLAY_KEYFRAME_DONE = 3;
static constexpr u8 NET_REPLAY_FRAME_BYTES = 4;
static constexpr u8 NET_REPLAY_TAG_MESSAGE = 1;
static constexpr u8 NET_REPLAY_TAG_FRAME = 2;
static constexpr u32 NET_REPLAY_WALK_INDICES = 4096;    // ghost indices a keyframe walk passes per frame
static constexpr u32 NET_REPLAY_WALK_BYTES = 0x8000;    // keyframe bytes a walk adds per frame
static constexpr u32 NET_REPLAY_FLUSH_BYTES = 16383;    // pending bytes above which a frame writes
static constexpr u32 NET_REPLAY_BUFFER_START = 4096;
static constexpr u32 NET_REPLAY_HISTORY_TICKS = 128;    // per history window

// ---------------------------------------------------------------------------------------------
// Records

struct NetByteBuffer {
  u8* data;
  u32 length;
  u32 capacity;
};

struct NetReplaySegment {
  u64 start_us;
  NetByteBuffer keyframe;
  NetByteBuffer frames;
  u32 complete;
  u32 keyframe_written;
  u32 frames_written;
  u32 spare;
};

struct NetReplayDesc {
  i32 history_windows;        // 0 = 1: histories reach 128 x W ticks before ack_tick
  u64 trim_window_us;         // 0 keeps every segment
  u64 keyframe_interval_us;   // 0 = 5 s
  const char* path;           // optional file, created anew
  const Allocator* alloc;     // 0 = the client's
  u32 free_with_client;       // not 0: freed when the client is (a recorder the console made)
};

struct NetReplayRecorder {
  NetcodeClient* client;
  Allocator allocator;
  i32 history_windows;
  u32 last_ghost;
  u64 trim_window_us;
  u64 keyframe_interval_us;
  NetReplaySegment* segments;
  u32 segment_count, segment_capacity;
  NetByteBuffer* free_buffers;
  u32 free_count, free_capacity;
  i32* ghost_marks;
  i32 keyframe_number;
  u32 walk_position;
  u32 walking;
  u32 oldest_tick;
  u64 now_us;
  u32 started;
  u32 stopped;
  AppendFile* file;
  NetByteBuffer file_bytes;
  u64 frames;
  u64 time_ns;
  u32 free_with_client;
};

// ---------------------------------------------------------------------------------------------
// Recorder

// Makes a recorder for the client and attaches it; null (logged) when a path was given and the
// file could not be created.
NetReplayRecorder* net_replay_create(NetcodeClient* client, const NetReplayDesc* desc);
// Detaches (when still attached) and frees the recorder with its segments; the file is closed.
void net_replay_free(NetReplayRecorder* recorder);
// The client's recorder, or null.
NetReplayRecorder* net_replay_of(const NetcodeClient* client);

void net_replay_tick(NetReplayRecorder* r);
void net_replay_ghost_changed(NetReplayRecorder* r, u32 ghost);
void net_replay_put_ghost(NetReplayRecorder* r, u32 ghost);
void net_replay_keyframe(NetReplayRecorder* r);
void net_replay_trim(NetReplayRecorder* r);
void net_replay_flush_segment(NetReplayRecorder* r, bool end);
void net_replay_put_record(NetByteBuffer* buffer, const Allocator* alloc, u8 kind, const void* bytes, u32 length);
void net_replay_write_file(NetReplayRecorder* r);
void net_replay_stop(NetReplayRecorder* r, const char* reason);
// Room for n more bytes at the buffer's end; its length grows by n.
u8* net_bytes_reserve(NetByteBuffer* buffer, const Allocator* alloc, u32 n);
// Completes a running keyframe walk (before a resynchronisation forgets the mirror).
void net_replay_complete_walk(NetReplayRecorder* r);

// Hooks of the client and the runtime (each does nothing without a recorder).
void net_replay_client_frame(NetcodeClient* client);
void net_replay_client_received(NetcodeClient* client, const u8* bytes, u32 length);
void net_replay_client_field_message(NetcodeClient* client);
void net_replay_client_changing(NetcodeClient* client, u32 ghost);
void net_replay_client_scanned(NetcodeClient* client);
void net_replay_client_resync(NetcodeClient* client);
void net_replay_client_freed(NetcodeClient* client);

// The console's "net_replay <path>" (start recording to a new file, kept 60 s in memory with a
// keyframe every 5 s) and "net_replay stop". False with a message for the user when refused.
bool net_replay_command(NetcodeClient* client, const char* args, const char** out_message);
struct QxCommandCall;
// The command handler; user is the NetcodeRuntime.
void netcode_cmd_net_replay(QxCommandCall* call, void* user);

// ---------------------------------------------------------------------------------------------
// Reader

struct NetReplayKeyframe {
  f32 frame_dt;
  u64 time_us;
  u32 interp_tick;
  f32 interp_frac;
  u32 generation;
  u32 ack_tick;
  u32 ack_mask[4];
  u32 blocks;
  u32 waiting_snapshots;
  u32 waiting_blocks;
};

struct NetReplayGhostRecord {
  u32 ghost, type, spawn_tick, owned, update_count, last_tick;
  u32 count;
  const u8* ticks;   // count u32, little-endian, oldest first
  const u8* states;  // count x W u32
};

struct NetReplayMessage {
  const u8* bytes;
  u32 length;
};

struct NetReplayFrame {
  f32 frame_dt;
  u64 time_us;
  u32 interp_tick;
  f32 interp_frac;
};

// What the reader tells: each callback may be null; user is passed back.
struct NetReplayVisitor {
  void* user;
  void (*segment)(void* user, i64 start_us, const NetReplayKeyframe* keyframe, u32 complete);
  void (*ghost)(void* user, const NetReplayGhostRecord* record);
  void (*message)(void* user, const NetReplayMessage* message);
  void (*frame)(void* user, const NetReplayFrame* frame);
};

// Walks a replay file: records, then each segment's keyframe (header and ghost records, with
// state word counts from the types) and frame stream. False at the first malformed byte (a
// record past the end, an unknown kind, a stream with no segment, a ghost record of an unknown
// type or with more states than a history holds, a truncated sub-record); what was visited before
// it stands. Segments are visited in order once each file record of the next segment starts.
bool net_replay_read(const u8* bytes, u64 length, const NetGhostCodec* types, u32 type_count,
                     const NetReplayVisitor* visitor, Arena* scratch);
