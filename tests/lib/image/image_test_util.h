// Helpers of the image tests: files, the reference decoders (libpng, libjpeg-turbo), zlib-made
// PNG chunks and a scratch folder.
#pragma once

#include <string>
#include <vector>

#include "lib/base/base_types.h"

std::vector<u8> itest_read_file(const std::string& path);
void itest_write_file(const std::string& path, const std::vector<u8>& bytes);
// A fresh folder under the build's temporary folder.
std::string itest_temp_dir(const char* name);
// Runs a shell command; its exit status.
int itest_run(const std::string& command);

// libpng's RGBA8 (expand, strip_16, gray_to_rgb, tRNS_to_alpha, filler 0xff); false on a
// libpng error.
bool itest_libpng_decode(const std::vector<u8>& file, std::vector<u8>* rgba, u32* width, u32* height);
// libjpeg-turbo's RGBA8 (JCS_EXT_RGBA, JDCT_ISLOW, fancy upsampling and block smoothing on).
bool itest_libjpeg_decode(const std::vector<u8>& file, std::vector<u8>* rgba, u32* width, u32* height);
// libjpeg's raw component output (no colour conversion), components interleaved.
bool itest_libjpeg_decode_raw(const std::vector<u8>& file, std::vector<u8>* samples, u32* width, u32* height,
                              u32* components);

// A PNG built chunk by chunk.
struct ItestPng {
  std::vector<u8> bytes;
  void signature();
  void chunk(const char* type, const std::vector<u8>& data, bool good_crc = true);
  void ihdr(u32 w, u32 h, u8 depth, u8 colour, u8 interlace = 0);
  void iend() { chunk("IEND", {}); }
};
// zlib stream of filtered rows (filter byte 0 on every row) for w x h of bytes_per_row.
std::vector<u8> itest_zlib(const std::vector<u8>& raw, int level = 6);
