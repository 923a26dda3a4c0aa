/*
 * Gives the video tests whole-file reads and writes, shell commands, stream splitters and a log
 * capture. The H.264 path reads a file into memory, cuts it at access unit delimiters, then
 * converts each unit to a length-prefixed sample, stopping at the first one that fails. The ADTS
 * splitter works the same way on AAC data, following frame lengths instead of scanning. The log
 * capture owns the process's log sink from construction to destruction, so two captures should not
 * overlap.
 */
#include "video_test_util.h"

#include <stdio.h>
#include <stdlib.h>

std::vector<u8> video_test_read_file(const std::string& path) {
  std::vector<u8> bytes;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return bytes;
  u8 chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
  fclose(f);
  return bytes;
}

bool video_test_write_file(const std::string& path, const std::vector<u8>& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose runs first so that the file is closed even after a short write, and so that an error
  // flushing buffered data also makes the result false.
  return fclose(f) == 0 && ok;
}

std::string video_test_temp_dir() {
  char pattern[] = "/tmp/qx_video_XXXXXX";
  const char* dir = mkdtemp(pattern);
  return dir ? std::string(dir) : std::string("/tmp");
}

std::string video_test_run(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) {
    if (status) *status = -1;
    return out;
  }
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), p)) > 0) out.append(chunk, n);
  int rc = pclose(p);
  if (status) *status = rc;
  return out;
}

std::vector<std::vector<u8>> video_test_split_access_units(const std::vector<u8>& s) {
  std::vector<size_t> starts;
  // A delimiter is a four-byte start code followed by NAL type 9. Each unit runs to the next
  // delimiter or the end of the stream: delimiters at 0 and 120 in 300 bytes give units 0-120 and
  // 120-300. Bytes before the first delimiter are dropped.
  for (size_t i = 0; i + 4 < s.size(); i++) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1 && (s[i + 4] & 0x1F) == 9) starts.push_back(i);
  }
  std::vector<std::vector<u8>> units;
  for (size_t k = 0; k < starts.size(); k++) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
    units.emplace_back(s.begin() + starts[k], s.begin() + end);
  }
  return units;
}

std::vector<std::vector<u8>> video_test_split_adts(const std::vector<u8>& s) {
  std::vector<std::vector<u8>> frames;
  size_t i = 0;
  while (i + 7 <= s.size() && s[i] == 0xFF && (s[i + 1] & 0xF0) == 0xF0) {
    // With the protection-absent bit set there is no CRC and the header is 7 bytes; otherwise two
    // CRC bytes make it 9.
    size_t header = (s[i + 1] & 1) ? 7 : 9;
    // The 13-bit length spans three bytes and includes the header. Bytes 0x80, 0x2E, 0x7F give 0 +
    // 368 + 3 = 371, so a 7-byte header leaves 364 payload bytes.
    size_t length = ((size_t)(s[i + 3] & 3) << 11) | ((size_t)s[i + 4] << 3) | (s[i + 5] >> 5);
    if (length < header || i + length > s.size()) break;
    frames.emplace_back(s.begin() + i + header, s.begin() + i + length);
    i += length;
  }
  return frames;
}

#include "engine/video/video_h264.h"
#include "os/core/os_log.h"

bool video_test_load_h264(const std::string& path, VideoTestStream* out) {
  *out = {};
  for (auto& unit : video_test_split_access_units(video_test_read_file(path))) {
    std::vector<u8> sample(unit.size() + 16);
    H264AccessUnitInfo info;
    u32 n = h264_annexb_to_avcc(unit.data(), (u32)unit.size(), sample.data(), (u32)sample.size(), &info);
    if (n == 0) return false;
    sample.resize(n);
    out->samples.push_back(sample);
    out->idr.push_back(info.idr);
    // The parameter sets come from the first unit that carries both; later ones are ignored.
    if (out->sps.empty() && info.sps && info.pps) {
      out->sps.assign(info.sps, info.sps + info.sps_length);
      out->pps.assign(info.pps, info.pps + info.pps_length);
    }
  }
  return !out->samples.empty() && !out->sps.empty();
}

static void video_test_log_sink(const LogSinkRecord* record, void* user) {
  VideoTestLog* log = (VideoTestLog*)user;
  if (log->channel == record->channel) log->lines.emplace_back(record->message, record->message_len);
}

VideoTestLog::VideoTestLog(const char* c) : channel(c) { os_log_set_sink(video_test_log_sink, this); }
// The sink holds this object's address, so it is unregistered before the members it writes to are
// destroyed.
VideoTestLog::~VideoTestLog() { os_log_set_sink(nullptr, nullptr); }
bool VideoTestLog::has(const std::string& text) const {
  for (auto& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// The sanitizer build: Mesa's and the validation layer's own allocations are not ours. The loader
// unloads the driver and the layer with each instance; held open here, their frames stay named in
// leak reports, so the suppressions can match them.
extern "C" const char* __lsan_default_options() { return "suppressions=tests/engine/gpu/lsan_mesa.supp"; }
#if defined(QX_SANITIZE)
#include <dlfcn.h>
[[maybe_unused]] static void* g_keep_driver = dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE);
[[maybe_unused]] static void* g_keep_layer = dlopen("libVkLayer_khronos_validation.so", RTLD_NOW | RTLD_NODELETE);
#endif
