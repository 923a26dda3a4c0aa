// Decodes a QOA file with the engine's decoder for the comparison with qoa-format: prints
// "CHANNELS RATE FRAMES" on the first line of stdout, then the interleaved 16-bit samples.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "engine/audio/audio_decode.h"

static void* heap_alloc(void*, u64 size, u64 align, i32 zero) {
  void* p = aligned_alloc(align, (size + align - 1) / align * align);
  if (p && zero) memset(p, 0, size);
  return p;
}
static void heap_free(void*, void* p) { free(p); }

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: qoa_decode_driver FILE.qoa\n");
    return 2;
  }
  FILE* f = fopen(argv[1], "rb");
  if (!f) return 1;
  std::vector<u8> data;
  u8 buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) data.insert(data.end(), buf, buf + n);
  fclose(f);
  Allocator heap = {};
  heap.alloc = heap_alloc;
  heap.free = heap_free;
  u32 frames = 0, channels = 0, rate = 0;
  i16* samples = qoa_decode_all(data.data(), (i32)data.size(), &heap, &frames, &channels, &rate);
  if (!samples) {
    fprintf(stderr, "refused\n");
    return 1;
  }
  // The samples of the frames that decoded: the header's total, not the frame-rounded buffer.
  QoaHeader header;
  qoa_read_header(data.data(), (i32)data.size(), &header);
  u32 total = header.samples;
  printf("%u %u %u\n", channels, rate, total);
  fflush(stdout);
  fwrite(samples, sizeof(i16), (size_t)total * channels, stdout);
  heap_free(nullptr, samples);
  return 0;
}
