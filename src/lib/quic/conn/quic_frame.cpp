// Frame parsing and the ACK frame writer.
#include <string.h>

#include "lib/quic/conn/quic_conn.h"
#include "lib/quic/ranges/quic_range_set.h"

namespace {

// Takes `length` data bytes at the reader for a CRYPTO or STREAM frame whose offset is read.
int read_data(WireReader* r, QuicFrame* f, u64 length) {
  // The length is compared at 64 bits before it is narrowed; casting first could turn a huge
  // length into a small one that passes.
  if (r->failed || length > wire_remaining(r)) return 0;
  // Stream offsets must stay within what a varint can express, so a frame may not end beyond that.
  if (f->offset + length > WIRE_VARINT_MAX) return 0;
  f->length = (u32)length;
  f->data = wire_read_bytes(r, (u32)length);
  return 1;
}

}  // namespace

// Reads one frame and returns 0 or an error code. Clearing `f` first means that fields the frame
// type lacks read as zero. Many cases leave short reads to the `failed` test at the end and check
// earlier only where a value is needed for a comparison, a length or a copy.
u64 quic_parse_frame(WireReader* r, QuicFrame* f) {
  memset(f, 0, sizeof *f);
  u64 type = wire_read_varint(r);
  f->type = type;
  if (r->failed) return QUIC_FRAME_ENCODING_ERROR;
  switch (type) {
    case QUIC_FRAME_PADDING:
      while (r->pos < r->end && *r->pos == 0) r->pos++;
      break;
    case QUIC_FRAME_PING:
    case QUIC_FRAME_HANDSHAKE_DONE:
    case QUIC_FRAME_IMMEDIATE_ACK:
      break;
    case QUIC_FRAME_ACK:
    case QUIC_FRAME_ACK_ECN: {
      f->largest = wire_read_varint(r);
      f->ack_delay = wire_read_varint(r);
      f->range_count = wire_read_varint(r);
      f->first_range = wire_read_varint(r);
      if (r->failed || f->first_range > f->largest) return QUIC_FRAME_ENCODING_ERROR;
      // Points into the input, so the frame must not outlive the packet buffer.
      f->ranges = r->pos;
      u64 smallest = f->largest - f->first_range;
      // Walks the ranges only to validate them, so each subtraction can be repeated later without
      // going below zero. With largest 10 and first range 2, smallest is 8; gap 1 and length 3
      // then give top 5 and smallest 2, acknowledging 8-10 and 2-5. An inflated count stops at the
      // first failed read.
      for (u64 i = 0; i < f->range_count; i++) {
        u64 gap = wire_read_varint(r);
        u64 len = wire_read_varint(r);
        if (r->failed || gap + 2 > smallest) return QUIC_FRAME_ENCODING_ERROR;
        u64 top = smallest - gap - 2;
        if (len > top) return QUIC_FRAME_ENCODING_ERROR;
        smallest = top - len;
      }
      // Set before the ECN counts are read, so the range bytes exclude them.
      f->ranges_end = r->pos;
      if (type == QUIC_FRAME_ACK_ECN) {
        f->ecn = 1;
        f->ect0 = wire_read_varint(r);
        f->ect1 = wire_read_varint(r);
        f->ce = wire_read_varint(r);
      }
      break;
    }
    case QUIC_FRAME_RESET_STREAM:
      f->stream_id = wire_read_varint(r);
      f->error_code = wire_read_varint(r);
      f->final_size = wire_read_varint(r);
      break;
    case QUIC_FRAME_STOP_SENDING:
      f->stream_id = wire_read_varint(r);
      f->error_code = wire_read_varint(r);
      break;
    case QUIC_FRAME_CRYPTO: {
      f->offset = wire_read_varint(r);
      u64 n = wire_read_varint(r);
      if (!read_data(r, f, n)) return QUIC_FRAME_ENCODING_ERROR;
      break;
    }
    case QUIC_FRAME_NEW_TOKEN: {
      u64 n = wire_read_varint(r);
      // An empty token is an error, not a frame to ignore.
      if (r->failed || n == 0 || n > wire_remaining(r)) return QUIC_FRAME_ENCODING_ERROR;
      f->length = (u32)n;
      f->data = wire_read_bytes(r, (u32)n);
      break;
    }
    case 0x08: case 0x09: case 0x0a: case 0x0b: case 0x0c: case 0x0d: case 0x0e: case 0x0f: {
      f->stream_id = wire_read_varint(r);
      // The low type bits describe the layout: 0x04 an offset follows, 0x02 a length follows, 0x01
      // fin. Without an offset it stays 0, and without a length the data runs to the end of the
      // packet.
      if (type & 0x04) f->offset = wire_read_varint(r);
      u64 n = (type & 0x02) ? wire_read_varint(r) : wire_remaining(r);
      f->fin = (u32)(type & 0x01);
      if (!read_data(r, f, n)) return QUIC_FRAME_ENCODING_ERROR;
      break;
    }
    case QUIC_FRAME_MAX_DATA:
    case QUIC_FRAME_DATA_BLOCKED:
      f->value = wire_read_varint(r);
      break;
    case QUIC_FRAME_MAX_STREAM_DATA:
    case QUIC_FRAME_STREAM_DATA_BLOCKED:
      f->stream_id = wire_read_varint(r);
      f->value = wire_read_varint(r);
      break;
    case QUIC_FRAME_MAX_STREAMS_BIDI:
    case QUIC_FRAME_MAX_STREAMS_UNI:
    case QUIC_FRAME_STREAMS_BLOCKED_BIDI:
    case QUIC_FRAME_STREAMS_BLOCKED_UNI:
      f->value = wire_read_varint(r);
      f->bidirectional = type == QUIC_FRAME_MAX_STREAMS_BIDI || type == QUIC_FRAME_STREAMS_BLOCKED_BIDI;
      // A stream id holds the index shifted left by two and must fit a 62-bit varint, hence at
      // most 2^60 streams.
      if (f->value > (1ull << 60)) return QUIC_FRAME_ENCODING_ERROR;
      break;
    case QUIC_FRAME_NEW_CONNECTION_ID: {
      f->sequence = wire_read_varint(r);
      f->retire_prior_to = wire_read_varint(r);
      u8 n = wire_read_u8(r);
      // Bounds the copy into `f->cid` below, so it has to come before it.
      if (r->failed || n < 1 || n > QUIC_MAX_CID) return QUIC_FRAME_ENCODING_ERROR;
      const u8* cid = wire_read_bytes(r, n);
      f->reset_token = wire_read_bytes(r, 16);
      // Also catches a short read before `cid` is copied from.
      if (r->failed || f->retire_prior_to > f->sequence) return QUIC_FRAME_ENCODING_ERROR;
      f->cid_len = n;
      memcpy(f->cid, cid, n);
      break;
    }
    case QUIC_FRAME_RETIRE_CONNECTION_ID:
      f->sequence = wire_read_varint(r);
      break;
    case QUIC_FRAME_PATH_CHALLENGE:
    case QUIC_FRAME_PATH_RESPONSE:
      f->path_data = wire_read_bytes(r, 8);
      break;
    case QUIC_FRAME_CONNECTION_CLOSE:
    case QUIC_FRAME_CONNECTION_CLOSE_APP: {
      f->error_code = wire_read_varint(r);
      // Only the transport form names the frame that caused the close.
      if (type == QUIC_FRAME_CONNECTION_CLOSE) f->frame_type = wire_read_varint(r);
      f->application = type == QUIC_FRAME_CONNECTION_CLOSE_APP;
      u64 n = wire_read_varint(r);
      if (r->failed || n > wire_remaining(r)) return QUIC_FRAME_ENCODING_ERROR;
      f->reason_len = (u32)n;
      f->reason = wire_read_bytes(r, (u32)n);
      break;
    }
    case QUIC_FRAME_DATAGRAM:
    case QUIC_FRAME_DATAGRAM_LEN: {
      u64 n = type == QUIC_FRAME_DATAGRAM_LEN ? wire_read_varint(r) : wire_remaining(r);
      if (r->failed || n > wire_remaining(r)) return QUIC_FRAME_ENCODING_ERROR;
      f->length = (u32)n;
      f->data = wire_read_bytes(r, (u32)n);
      break;
    }
    case QUIC_FRAME_ACK_FREQUENCY:
      f->sequence = wire_read_varint(r);
      f->ack_eliciting_threshold = wire_read_varint(r);
      f->requested_max_ack_delay = wire_read_varint(r);
      f->reordering_threshold = wire_read_varint(r);
      break;
    case QUIC_FRAME_TIME_STAMP:
      f->value = wire_read_varint(r);
      break;
    default:
      // An unknown type has no known length, so it cannot be skipped to reach the next frame.
      return QUIC_FRAME_ENCODING_ERROR;
  }
  return r->failed ? (u64)QUIC_FRAME_ENCODING_ERROR : 0;
}

// Adds up the same fields that quic_write_ack_frame writes; a change to one needs the same change
// in the other. Returns 0 when there is nothing to acknowledge.
u32 quic_ack_frame_size(const QuicRangeSet* set, u64 ack_delay, u32 n) {
  if (!set->count) return 0;
  u32 k = n < set->count ? n : set->count;
  if (!k) return 0;
  // Ranges are stored in ascending order with exclusive ends, while an ACK lists the highest
  // first, so both functions start at the last entry.
  const QuicRange* top = &set->ranges[set->count - 1];
  u64 largest = top->end - 1;
  u32 size = 1 + quic_varint_size(largest) + quic_varint_size(ack_delay) + quic_varint_size(k - 1) +
             quic_varint_size(largest - top->start);
  for (u32 i = 1; i < k; i++) {
    const QuicRange* above = &set->ranges[set->count - i];
    const QuicRange* cur = &set->ranges[set->count - 1 - i];
    size += quic_varint_size(above->start - cur->end - 1) + quic_varint_size(cur->end - 1 - cur->start);
  }
  return size;
}

void quic_write_ack_frame(WireWriter* w, const QuicRangeSet* set, u64 ack_delay, u32 n) {
  // With `n` below the range count, the lowest ranges are the ones left out.
  u32 k = n < set->count ? n : set->count;
  if (!k) {
    // An ACK needs at least one range, so an empty set is reported through the writer.
    w->failed = 1;
    return;
  }
  const QuicRange* top = &set->ranges[set->count - 1];
  wire_write_varint(w, QUIC_FRAME_ACK);
  wire_write_varint(w, top->end - 1);
  wire_write_varint(w, ack_delay);
  // The first range has its own field, so the count covers only the additional ones.
  wire_write_varint(w, k - 1);
  wire_write_varint(w, top->end - 1 - top->start);
  for (u32 i = 1; i < k; i++) {
    const QuicRange* above = &set->ranges[set->count - i];
    const QuicRange* cur = &set->ranges[set->count - 1 - i];
    // The gap is coded as one less than the count of missing packets. For [2, 6) below [8, 11) it
    // is 8 - 6 - 1 = 1, and the length is 6 - 1 - 2 = 3. Neighbouring ranges must not touch, or
    // the subtraction would wrap.
    wire_write_varint(w, above->start - cur->end - 1);
    wire_write_varint(w, cur->end - 1 - cur->start);
  }
}
