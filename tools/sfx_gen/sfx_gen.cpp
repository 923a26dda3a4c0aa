// The table's cue clips, made at build time: for each of the 31 cues a WAV file and its ".qxt"
// description in WORK_DIR (the descriptions are cooked by qx_qxt_cook), and the data files the
// loaded clips read in COOKED_DIR: "<name>.wav.zst" (zstd) for the one-shots and, for the room
// tone, "table_ambience.qoa".
//
//   qx_sfx_gen WORK_DIR COOKED_DIR
#include <stdio.h>
#include <sys/stat.h>
#include <zstd.h>

#include <string>
#include <vector>

#include "sfx_synth.h"

namespace {

void make_dirs(const std::string& dir) {
  for (size_t i = 1; i <= dir.size(); ++i)
    if (i == dir.size() || dir[i] == '/') mkdir(dir.substr(0, i).c_str(), 0755);
}

bool write_file(const std::string& path, const void* data, size_t size) {
  std::string tmp = path + ".tmp";
  FILE* f = fopen(tmp.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(data, 1, size, f) == size;
  ok &= fclose(f) == 0;
  return ok && rename(tmp.c_str(), path.c_str()) == 0;
}

int fail(const std::string& what) {
  fprintf(stderr, "qx_sfx_gen: cannot write %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: qx_sfx_gen WORK_DIR COOKED_DIR\n");
    return 1;
  }
  std::string work = argv[1], cooked = argv[2];
  make_dirs(work);
  make_dirs(cooked);
  for (uint32_t i = 0; i < SFX_CUE_COUNT; ++i) {
    const SfxCue& c = sfx_cues()[i];
    bool loop = c.kind == 12;
    std::vector<int16_t> pcm = sfx_render(i);
    std::vector<uint8_t> wav = sfx_wav_bytes(pcm);
    std::string stem = c.name;
    if (!write_file(work + "/" + stem + ".wav", wav.data(), wav.size())) return fail(work + "/" + stem + ".wav");
    if (loop) {
      std::vector<uint8_t> qoa = sfx_qoa_bytes(pcm);
      if (!write_file(work + "/" + stem + ".qoa", qoa.data(), qoa.size())) return fail(work + "/" + stem + ".qoa");
      if (!write_file(cooked + "/" + stem + ".qoa", qoa.data(), qoa.size())) return fail(cooked + "/" + stem + ".qoa");
    } else {
      std::vector<uint8_t> z(ZSTD_compressBound(wav.size()));
      size_t n = ZSTD_compress(z.data(), z.size(), wav.data(), wav.size(), 19);
      if (ZSTD_isError(n)) return fail(stem + ".wav.zst (" + ZSTD_getErrorName(n) + ")");
      if (!write_file(cooked + "/" + stem + ".wav.zst", z.data(), n)) return fail(cooked + "/" + stem + ".wav.zst");
    }
    std::string qxt = "type AudioClipBlobAsset\nversion 1\n---\naudio \"/tabletop/sfx/" + stem + "\" u8\n" +
                      "file_format " + (loop ? "AUDIO_FORMAT_QOA" : "AUDIO_FORMAT_WAV") + "\nvolume 1.0\nloop " +
                      (loop ? "true" : "false") + "\n";
    if (!write_file(work + "/" + stem + ".qxt", qxt.data(), qxt.size())) return fail(work + "/" + stem + ".qxt");
  }
  return 0;
}
