/*
 * Supplies the image tests with reference pixels from libpng and libjpeg, file and shell helpers,
 * and a builder of PNG bytes. Both decoders return false on a library error by jumping back to a
 * setjmp point. The two libjpeg entry points share one routine and differ only in output colour
 * space. The PNG builder appends to one vector, so its calls must follow file order: signature,
 * header, data, end.
 */
#include "image_test_util.h"

#include <jpeglib.h>
#include <png.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <zlib.h>

#include <string.h>

#include "lib/codec/codec_checksum.h"

std::vector<u8> itest_read_file(const std::string& path) {
  std::vector<u8> out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return out;
  fseek(f, 0, SEEK_END);
  long n = ftell(f);
  fseek(f, 0, SEEK_SET);
  out.resize((size_t)n);
  // A short read returns an empty vector, the same answer as for a file that cannot be opened.
  if (n > 0 && fread(out.data(), 1, (size_t)n, f) != (size_t)n) out.clear();
  fclose(f);
  return out;
}

void itest_write_file(const std::string& path, const std::vector<u8>& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return;
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

std::string itest_temp_dir(const char* name) {
  // The process id keeps test runs at the same time apart. The name ends up inside single quotes
  // in a shell command, so it must not contain one.
  std::string dir = std::string("/tmp/qx_image_test_") + std::to_string(getpid()) + "_" + name;
  itest_run("rm -rf '" + dir + "' && mkdir -p '" + dir + "'");
  return dir;
}

int itest_run(const std::string& command) {
  int r = system(command.c_str());
  // A command ended by a signal has no exit status and gives -1.
  return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

struct PngRead {
  const std::vector<u8>* file;
  size_t pos;
};

static void png_read_cb(png_structp png, png_bytep out, png_size_t n) {
  PngRead* r = (PngRead*)png_get_io_ptr(png);
  // png_error does not return; it jumps to the setjmp in itest_libpng_decode, so the copy below is
  // not reached.
  if (r->pos + n > r->file->size()) png_error(png, "read past end");
  memcpy(out, r->file->data() + r->pos, n);
  r->pos += n;
}

bool itest_libpng_decode(const std::vector<u8>& file, std::vector<u8>* rgba, u32* width, u32* height) {
  // The null error handler keeps libpng's own, which jumps; the empty lambda silences warnings.
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, [](png_structp, png_const_charp) {});
  png_infop info = png_create_info_struct(png);
  PngRead r{&file, 0};
  // Declared before setjmp so that an error jump does not skip its destructor.
  std::vector<png_bytep> rows;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &r, png_read_cb);
  // A bad CRC fails the decode in a critical chunk, but merely drops an ancillary one.
  png_set_crc_action(png, PNG_CRC_ERROR_QUIT, PNG_CRC_WARN_DISCARD);
  png_read_info(png, info);
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_tRNS_to_alpha(png);
  // Adds an opaque alpha byte to images without alpha, so each pixel takes the 4 bytes the buffer
  // below assumes.
  png_set_filler(png, 0xff, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  *width = png_get_image_width(png, info);
  *height = png_get_image_height(png, info);
  rgba->assign((size_t)*width * *height * 4, 0);
  rows.resize(*height);
  for (u32 y = 0; y < *height; y++) rows[y] = rgba->data() + (size_t)y * *width * 4;
  png_read_image(png, rows.data());
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// The manager must stay the first member, because error_exit casts the manager's address back to
// JpegErr.
struct JpegErr {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};

static bool libjpeg_run(const std::vector<u8>& file, std::vector<u8>* out, u32* w, u32* h, u32* comps, bool raw) {
  jpeg_decompress_struct cinfo;
  JpegErr err;
  cinfo.err = jpeg_std_error(&err.mgr);
  // libjpeg's default handler would exit the process.
  err.mgr.error_exit = [](j_common_ptr c) { longjmp(((JpegErr*)c->err)->jump, 1); };
  err.mgr.emit_message = [](j_common_ptr, int) {};
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, file.data(), (unsigned long)file.size());
  jpeg_read_header(&cinfo, TRUE);
  if (raw) {
    // Asking for the file's own colour space skips conversion, so the component count depends on
    // the file.
    cinfo.out_color_space = cinfo.jpeg_color_space;
  } else {
    cinfo.out_color_space = JCS_EXT_RGBA;
  }
  cinfo.dct_method = JDCT_ISLOW;
  cinfo.do_fancy_upsampling = TRUE;
  cinfo.do_block_smoothing = TRUE;
  jpeg_start_decompress(&cinfo);
  *w = cinfo.output_width;
  *h = cinfo.output_height;
  u32 n = cinfo.output_components;
  if (comps) *comps = n;
  out->assign((size_t)*w * *h * n, 0);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out->data() + (size_t)cinfo.output_scanline * *w * n;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

bool itest_libjpeg_decode(const std::vector<u8>& file, std::vector<u8>* rgba, u32* width, u32* height) {
  return libjpeg_run(file, rgba, width, height, nullptr, false);
}

bool itest_libjpeg_decode_raw(const std::vector<u8>& file, std::vector<u8>* samples, u32* width, u32* height,
                              u32* components) {
  return libjpeg_run(file, samples, width, height, components, true);
}

void ItestPng::signature() {
  static const u8 sig[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  bytes.insert(bytes.end(), sig, sig + 8);
}

static void put32(std::vector<u8>& v, u32 x) {
  v.push_back((u8)(x >> 24));
  v.push_back((u8)(x >> 16));
  v.push_back((u8)(x >> 8));
  v.push_back((u8)x);
}

// The length field counts the data alone, while the CRC covers type and data: an empty IEND stores
// length 0 and a CRC over 4 bytes.
void ItestPng::chunk(const char* type, const std::vector<u8>& data, bool good_crc) {
  put32(bytes, (u32)data.size());
  size_t start = bytes.size();
  bytes.insert(bytes.end(), type, type + 4);
  bytes.insert(bytes.end(), data.begin(), data.end());
  u32 crc = crc32((u32)0, (const void*)(bytes.data() + start), (u64)(data.size() + 4));
  // Flipping one bit guarantees a mismatch.
  put32(bytes, good_crc ? crc : crc ^ 1);
}

void ItestPng::ihdr(u32 w, u32 h, u8 depth, u8 colour, u8 interlace) {
  std::vector<u8> d;
  put32(d, w);
  put32(d, h);
  d.push_back(depth);
  d.push_back(colour);
  d.push_back(0);
  d.push_back(0);
  d.push_back(interlace);
  chunk("IHDR", d);
}

std::vector<u8> itest_zlib(const std::vector<u8>& raw, int level) {
  // Begins as the worst-case size; compress2 replaces it with the real one.
  uLongf n = compressBound(raw.size());
  std::vector<u8> out(n);
  compress2(out.data(), &n, raw.data(), raw.size(), level);
  out.resize(n);
  return out;
}
