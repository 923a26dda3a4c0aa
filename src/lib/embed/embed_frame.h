// Framing of the editor embedding channel: the 28-byte frame with its payload, a receive buffer
// that collects bytes and decodes frames in place, and a send buffer that queues frames. Types
// 1-17 travel from the editor to the game, 32-38 from the game to the editor; only types 10 and 37
// carry a payload. The meaning of each type belongs to the engine host.
#pragma once

#include "lib/base/base_types.h"

// ---------------------------------------------------------------------------------------------
// Records

// Bytes of a frame's fixed part; `size` counts the bytes after the first four.
static constexpr u32 EMBED_FRAME_HEADER_SIZE = 28;
static constexpr u32 EMBED_FRAME_SIZE_BASE = 24;
// The largest payload (types 10 and 37 only) and the largest whole frame.
static constexpr u32 EMBED_MAX_PAYLOAD = 1024;
static constexpr u32 EMBED_MAX_FRAME = EMBED_FRAME_HEADER_SIZE + EMBED_MAX_PAYLOAD;
// Type ranges by direction, and the two types that carry a payload.
static constexpr u32 EMBED_EDITOR_TYPE_FIRST = 1;
static constexpr u32 EMBED_EDITOR_TYPE_LAST = 17;
static constexpr u32 EMBED_GAME_TYPE_FIRST = 32;
static constexpr u32 EMBED_GAME_TYPE_LAST = 38;
static constexpr u32 EMBED_EDITOR_PAYLOAD_TYPE = 10;
static constexpr u32 EMBED_GAME_PAYLOAD_TYPE = 37;
// Receive directions: 0 accepts the editor's types (the game's side), any other value the game's.
static constexpr u32 EMBED_DIRECTION_FROM_EDITOR = 0;
static constexpr u32 EMBED_DIRECTION_FROM_GAME = 1;
// The game's buffers: four frames of the largest size to receive, 16 KiB to send.
static constexpr u32 EMBED_GAME_RX_CAPACITY = 4 * EMBED_MAX_FRAME;
static constexpr u32 EMBED_GAME_TX_CAPACITY = 16384;

// A decoded or to-be-encoded frame; `payload` points into the receive buffer after decoding.
struct EmbedMessage {
  u32 type;
  u32 param_a;
  u32 param_b;
  u64 handle;
  u32 param_c;  // an integer or the bits of an f32, by type
  u32 param_d;
  const u8* payload;
  u32 payload_len;
};

// Receive buffer over the caller's memory.
struct EmbedRx {
  u8* buffer;
  u32 filled;     // bytes received
  u32 capacity;
  u32 read;       // bytes already decoded
  u32 direction;  // EMBED_DIRECTION_*
  u32 corrupt;    // set for good at the first invalid frame header
};

// Send queue over the caller's memory.
struct EmbedTx {
  u8* buffer;
  u32 length;  // bytes queued
  u32 capacity;
};

// ---------------------------------------------------------------------------------------------
// Receiving

// Empty and healthy.
void embed_rx_init(EmbedRx* rx, void* buffer, u32 capacity, u32 direction);
// Moves undecoded bytes to the front and returns where more bytes go; room 0 when corrupt.
u8* embed_rx_space(EmbedRx* rx, u32* room);
// Adds n received bytes (capped at the room left).
void embed_rx_commit(EmbedRx* rx, u32 n);
// 1 a message was decoded, 0 more bytes are needed, -1 the stream is corrupt.
i32 embed_rx_next(EmbedRx* rx, EmbedMessage* out);

// ---------------------------------------------------------------------------------------------
// Sending

void embed_tx_init(EmbedTx* tx, void* buffer, u32 capacity);
// Queues one frame; false (queue unchanged) for a bad type, an oversized payload or no room.
bool embed_tx_push(EmbedTx* tx, const EmbedMessage* message);
// Drops n written bytes from the front of the queue.
void embed_tx_consume(EmbedTx* tx, u32 n);
// True for the types that carry a payload.
bool embed_type_has_payload(u32 type);
