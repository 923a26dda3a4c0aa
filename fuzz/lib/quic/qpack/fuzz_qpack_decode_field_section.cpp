// Field sections through the decoder with the HTTP/3 session's sizes (64 fields, 16384 bytes,
// scratch of floor(8 n / 5) + 1); a decoded section is encoded again and must decode to the same
// fields. The same bytes also go through the encoder and decoder stream checks in two pieces.
#include <stdlib.h>
#include <string.h>

#include "lib/quic/qpack/qpack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  u32 n = (u32)size;
  u32 cap = qpack_scratch_size(n);
  u8* scratch = (u8*)malloc(cap);
  QpackField fields[64];
  u32 count = 0;
  u32 r = qpack_decode_field_section(data, n, fields, 64, &count, scratch, cap, 16384);
  if (r > 2 || count > 64) abort();
  if (r == QPACK_DECODED) {
    u32 out_cap = 2 + count * 8 + 16384 * 2;
    u8* out = (u8*)malloc(out_cap);
    WireWriter w = wire_writer(out, out_cap);
    qpack_encode_field_section(&w, fields, count);
    if (w.failed) abort();
    u32 len = (u32)(w.pos - out);
    u32 cap2 = qpack_scratch_size(len);
    u8* scratch2 = (u8*)malloc(cap2);
    QpackField again[64];
    u32 count2 = 0;
    if (qpack_decode_field_section(out, len, again, 64, &count2, scratch2, cap2, 16384) != QPACK_DECODED ||
        count2 != count)
      abort();
    for (u32 i = 0; i < count; i++) {
      if (again[i].name_len != fields[i].name_len || again[i].value_len != fields[i].value_len ||
          memcmp(again[i].name, fields[i].name, fields[i].name_len) != 0 ||
          memcmp(again[i].value, fields[i].value, fields[i].value_len) != 0)
        abort();
    }
    free(scratch2);
    free(out);
  }
  free(scratch);
  QpackStreamCheck e = {}, d = {};
  const char* reason = nullptr;
  u32 half = n / 2;
  if (!qpack_check_encoder_stream(&e, data, half, &reason)) qpack_check_encoder_stream(&e, data + half, n - half, &reason);
  if (!qpack_check_decoder_stream(&d, data, half, &reason)) qpack_check_decoder_stream(&d, data + half, n - half, &reason);
  return 0;
}
