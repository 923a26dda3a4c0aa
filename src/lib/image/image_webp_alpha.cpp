// WebP alpha plane (ALPH chunk): raw or lossless-coded values with their spatial filter, decoded
// band by band into a window of rows as the lossy decoder finishes its rows.
#include <immintrin.h>
#include <string.h>

#include "lib/image/image_webp.h"

// Turns an alpha payload into rows of one byte per pixel. alpha_decoder_init comes first: it reads
// the header byte and, for lossless data, builds a Vp8lDecoder in the arena. alpha_decode_rows
// then takes bands in rising order, either unfiltering raw rows into the window or handing the
// target row to the lossless decoder. Bands are tied together by prev_line, the last unfiltered
// row, which predicts the next one and so must outlive the band that wrote it.
QX_IMG_NS_BEGIN

i32 alpha_window_rows(i32 width, i32 height) {
  // The quotient is 4095 / width rounded up. A width of 1000 gives 2 * 5 + 88 = 98 rows, capped at
  // the height; width must not be 0.
  i64 rows = 2 * (((i64)width + 4094) / width) + 88;
  return rows < height ? (i32)rows : height;
}

static i32 lossless_window_rows(i32 width, i32 height) {
  i64 m = 7 * (i64)width + 7;
  if (m < 0xfff87) m = 0xfff87;
  // At width 1000, m is 1,048,455 and the sum is 10 + 2098 + 38 = 2146 rows before the cap.
  i64 rows = 2 * (((i64)width + 4094) / width) + 2 * (((i64)width + m) / width) + 38;
  return rows < height ? (i32)rows : height;
}

bool alpha_decoder_init(AlphaDecoder* a, const u8* data, u64 size, const WebpIo* io, u8* window, WebpArena* arena) {
  a->width = io->width;
  a->height = io->height;
  a->io = *io;
  a->window = window;
  a->prev_line = nullptr;
  a->window_first_row = 0;
  a->lowest_needed = 0;
  if (size <= 1) return false;
  // A header byte of 0x15 reads as method 1, filter 1 and pre-processing 1.
  a->method = data[0] & 3;
  a->filter = (data[0] >> 2) & 3;
  a->pre_processing = (data[0] >> 4) & 3;
  i32 reserved = (data[0] >> 6) & 3;
  if (a->method > 1 || a->pre_processing > 1 || reserved != 0) return false;
  a->payload = data + 1;
  a->payload_size = size - 1;
  // Raw data needs one byte per pixel up front, so alpha_decode_rows can index the payload without
  // further checks for rows within the height.
  if (a->method == 0) return a->payload_size >= (u64)a->width * a->height;
  Vp8lDecoder* dec = (Vp8lDecoder*)webp_arena_alloc(arena, sizeof(Vp8lDecoder));
  if (!dec) return false;
  a->vp8l = dec;
  dec->arena = arena;
  // The decoder keeps pointers into a, so a must stay at its address while decoding goes on.
  dec->io = &a->io;
  dec->alpha = a;
  dec->width = a->width;
  dec->height = a->height;
  if (!vp8l_alloc_scratch(dec)) return false;
  vp8l_bit_reader_init(&dec->br, a->payload, a->payload_size);
  if (!vp8l_decode_image_stream(a->width, a->height, true, dec, nullptr)) return false;
  if (vp8l_alpha_8b_ok(dec)) {
    a->use_8b = 1;
    dec->window_rows = lossless_window_rows(dec->width, dec->height);
    // This path stores one byte per pixel despite the u32 pointer, so the size has no factor of 4.
    dec->pixels = (u32*)webp_arena_alloc(arena, (u64)dec->width * dec->window_rows);
    if (!dec->pixels) {
      dec->error = 1;
      return false;
    }
    dec->window_first_row = 0;
    return true;
  }
  a->use_8b = 0;
  return vp8l_alloc_argb_rows(dec, a->width);
}

void alpha_window_make_room(AlphaDecoder* a, i32 first_row, i32 end_row) {
  i32 f = a->window_first_row;
  if (end_row - f <= a->window_rows) return;
  // k becomes the oldest row to keep: with lowest_needed 80 and prev_line on row 95 it stays 80.
  i32 k = a->lowest_needed;
  if (a->prev_line) {
    i32 prev_row = f + (i32)((a->prev_line - a->window) / a->width);
    if (prev_row < k) k = prev_row;
  }
  // No row in the window is needed any more, so renumbering it is enough and nothing moves.
  if (k - f >= a->window_rows) {
    a->window_first_row = k;
    return;
  }
  if (k > f) {
    i64 position = (i64)(first_row - f) * a->width;
    i64 dropped = vp8l_window_shift(a->window, a->width, 1, k, position, &a->window_first_row);
    // The kept rows moved down by this many bytes, and prev_line has to follow its row.
    if (a->prev_line) a->prev_line -= dropped;
  }
}

void alpha_unfilter_row(i32 filter, const u8* prev, const u8* in, u8* out, i32 width) {
  switch (filter) {
    case 0:
      if (in != out) memcpy(out, in, (u64)width);
      return;
    case 1: {
      u8 pred = prev ? prev[0] : 0;
      // a running sum, 16 bytes a step: prefix sums within the step by shifted adds, plus the
      // last value of the step before in every byte
      i32 i = 0;
      __m128i carry = _mm_set1_epi8((char)pred);
      const __m128i last = _mm_set1_epi8(15);
      for (; i + 16 <= width; i += 16) {
        __m128i x = _mm_loadu_si128((const __m128i*)(in + i));
        // Sixteen ones become 1, 2, 2, ... here, then 1, 2, 3, 4, 4, ..., and after the shift by 8
        // they run from 1 to 16.
        x = _mm_add_epi8(x, _mm_slli_si128(x, 1));
        x = _mm_add_epi8(x, _mm_slli_si128(x, 2));
        x = _mm_add_epi8(x, _mm_slli_si128(x, 4));
        x = _mm_add_epi8(x, _mm_slli_si128(x, 8));
        x = _mm_add_epi8(x, carry);
        _mm_storeu_si128((__m128i*)(out + i), x);
        carry = _mm_shuffle_epi8(x, last);
      }
      if (i > 0) pred = out[i - 1];
      for (; i < width; ++i) {
        out[i] = (u8)(pred + in[i]);
        pred = out[i];
      }
      return;
    }
    case 2:
      // The first row has nothing above it, so it is predicted from the left, starting at 0.
      if (!prev) {
        alpha_unfilter_row(1, nullptr, in, out, width);
      } else {
        for (i32 i = 0; i < width; ++i) out[i] = (u8)(prev[i] + in[i]);
      }
      return;
    default:
      if (!prev) {
        alpha_unfilter_row(1, nullptr, in, out, width);
      } else {
        // With all three equal, the first pixel is predicted by the one above it.
        u8 top = prev[0], top_left = top, left = top;
        for (i32 i = 0; i < width; ++i) {
          top = prev[i];
          i32 g = left + top - top_left;
          // Clamps to a byte: left 200, top 100 and top_left 30 give 270, so 255 is used.
          u8 pred = (u8)((g & ~0xff) == 0 ? g : g < 0 ? 0 : 255);
          left = (u8)(in[i] + pred);
          top_left = top;
          out[i] = left;
        }
      }
      return;
  }
}

// Works in place, so each row is already restored when it predicts the next; stride also serves as
// the row width.
void alpha_unfilter_rows(AlphaDecoder* a, i32 first_row, i32 end_row, u8* rows, i32 stride) {
  if (a->filter == 0) return;
  const u8* prev = a->prev_line;
  for (i32 y = first_row; y < end_row; ++y) {
    alpha_unfilter_row(a->filter, prev, rows, rows, stride);
    prev = rows;
    rows += stride;
  }
  a->prev_line = prev;
}

bool alpha_decode_rows(AlphaDecoder* a, i32 row, i32 num_rows) {
  i32 width = a->width;
  if (a->method == 0) {
    // Must precede the read of prev_line and the use of window_first_row, since making room can
    // change both.
    alpha_window_make_room(a, row, row + num_rows);
    const u8* prev = a->prev_line;
    const u8* deltas = a->payload + (u64)row * width;
    u8* dst = a->window + (i64)(row - a->window_first_row) * width;
    for (i32 y = 0; y < num_rows; ++y) {
      alpha_unfilter_row(a->filter, prev, deltas, dst, width);
      prev = dst;
      dst += width;
      deltas += width;
    }
    a->prev_line = prev;
    return true;
  }
  Vp8lDecoder* dec = a->vp8l;
  // Rows decoded ahead by an earlier call already cover this band.
  if (dec->last_row >= row + num_rows) return true;
  return a->use_8b ? vp8l_decode_alpha_bytes(dec, row + num_rows) : vp8l_decode_argb(dec, row + num_rows, 2);
}

QX_IMG_NS_END
