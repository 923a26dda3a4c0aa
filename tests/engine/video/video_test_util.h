// Helpers shared by the video tests: files, test streams and running Debian's ffmpeg tools.
#pragma once

#include <string>
#include <vector>

#include "lib/base/base_types.h"

std::vector<u8> video_test_read_file(const std::string& path);
bool video_test_write_file(const std::string& path, const std::vector<u8>& bytes);
// A fresh temporary folder for one test.
std::string video_test_temp_dir();
// Runs a shell command; returns its standard output (standard error goes to `err` when given).
std::string video_test_run(const std::string& command, int* status = nullptr);
// Splits an Annex-B stream made with access unit delimiters into its access units.
std::vector<std::vector<u8>> video_test_split_access_units(const std::vector<u8>& stream);
// The raw frames of an ADTS stream (headers removed).
std::vector<std::vector<u8>> video_test_split_adts(const std::vector<u8>& stream);

struct Mp4Sample;
// The access units of an Annex-B test stream as MP4 samples, with their IDR flags and the first
// SPS and PPS.
struct VideoTestStream {
  std::vector<std::vector<u8>> samples;
  std::vector<u32> idr;
  std::vector<u8> sps, pps;
};
bool video_test_load_h264(const std::string& path, VideoTestStream* out);

// Log lines of one channel while alive (the one sink).
struct VideoTestLog {
  std::vector<std::string> lines;
  explicit VideoTestLog(const char* channel);
  ~VideoTestLog();
  bool has(const std::string& text) const;
  std::string channel;
};
