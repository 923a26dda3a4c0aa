// Block messages: a ghost item too large to share a snapshot page is framed alone as a kind-8
// message (the head of a snapshot with one run of one update) in its connection's block stream and
// kept in the connection's ring of blocks in flight until the client acknowledges it.
#pragma once

#include "engine/netcode/net_ghost.h"

struct NetCodebook;

static constexpr u32 NET_BLOCK_RING = 4;
static constexpr u32 NET_BLOCK_BUFFER_LIMIT = 16384;
static constexpr u32 NET_BLOCK_NEED_BITS = 8068;   // (F + W) x 44 from which an item can need a block
static constexpr u32 NET_BLOCK_HEAD_BITS = 73;     // fixed bits before the run's coded integers
static constexpr u32 NET_BLOCK_BASELINE_WINDOW = 31;

struct NetBlockEntry {
  u32 ghost;
  u32 generation;
  u32 tick;
  u8 send_sequence;
  u64 sent;          // 0 until the link has sent it
  u32 offset;        // of the message in the buffer
  u32 length;
};

struct NetBlockConnection {
  NetBlockEntry ring[NET_BLOCK_RING];
  u32 head;
  u32 count;
  u16 acknowledged;
  u8* buffer;
  u32 write_offset;
  u32 capacity;
  u32 blocks_written;
};

struct NetBlockStreams {
  u8* type_needs_block;   // per ghost type
  u32 type_count;
  u32 largest_block;      // the largest worst-case item plus 48 bytes
  NetBlockConnection* connections;
  u32 connection_count;
};

// A connection's record of one ghost item (what the snapshot writer keeps per slot).
struct NetItemRecord {
  u32 initialised;
  u8 send_sequence;
  u8 baseline_sequence[3];  // send sequence of each baseline reference
  u32 baseline_valid[3];
  u32 pending;
  u32 last_sent_tick;
  u32 sent_as_block;
};

// The item being written: its ghost index, connection-local slot and three baseline ages.
struct NetBlockItem {
  u32 ghost;
  u32 slot;
  u32 baseline_ages[3];
};

// Worst-case bytes of an item of a type with F mask words and W words.
static inline u32 net_block_worst_item(u32 F, u32 W) { return ((F + W) * 44 + 7) / 8 + 16; }
// Creates the streams when some type's worst-case item needs more than 1024 bytes; false (nothing
// allocated) otherwise. Each connection's buffer holds 16384 bytes.
bool net_block_streams_create(NetBlockStreams* streams, const NetGhostCodec* codecs, u32 type_count,
                              u32 connections, Allocator* allocator);
void net_block_streams_free(NetBlockStreams* streams, Allocator* allocator);
// Whether the snapshot writer may start a block now (fewer than 4 in flight, and room for the
// largest block unless the buffer is empty).
bool net_block_can_start(const NetBlockStreams* streams, u32 connection);
// Frames one encoded item (n bits) as a block, records it in the ring and updates the item record.
void net_block_write(NetBlockStreams* streams, const NetCodebook* codebook, u32 connection, NetItemRecord* record,
                     const NetBlockItem* item, u32 generation, const u8* item_bits, u32 n, u32 tick, u8 epoch);
// Drops the first k blocks of the ring (acknowledged) and moves the rest to the buffer's start.
void net_block_acknowledge(NetBlockStreams* streams, u32 connection, u32 k);
