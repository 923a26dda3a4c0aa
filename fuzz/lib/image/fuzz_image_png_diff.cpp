// PNG pixels beside libpng's: whenever both accept the input, the RGBA must be equal.
#include <png.h>
#include <setjmp.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "fuzz_image_common.h"

struct Reader {
  const u8* data;
  size_t size, pos;
};

// No error handler is given, so libpng's default one jumps back to the setjmp below; the lambda
// only silences warnings.
static bool libpng_rgba(const u8* data, size_t size, std::vector<u8>* out, u32* w, u32* h) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, [](png_structp, png_const_charp) {});
  png_infop info = png_create_info_struct(png);
  Reader r{data, size, 0};
  std::vector<png_bytep> rows;
  // r and rows are constructed before this point, so they are still destroyed normally when an
  // error jumps back here.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &r, [](png_structp p, png_bytep o, png_size_t n) {
    Reader* rd = (Reader*)png_get_io_ptr(p);
    if (rd->pos + n > rd->size) png_error(p, "eof");
    memcpy(o, rd->data + rd->pos, n);
    rd->pos += n;
  });
  png_set_crc_action(png, PNG_CRC_ERROR_QUIT, PNG_CRC_WARN_DISCARD);
  png_read_info(png, info);
  // Together these bring palette, low-bit grey, 16-bit and tRNS images to 8-bit RGBA, with alpha
  // 0xff where the file has none. They must precede png_read_update_info, and the 4 bytes per
  // pixel allocated below depend on them.
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_tRNS_to_alpha(png);
  png_set_filler(png, 0xff, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  *w = png_get_image_width(png, info);
  *h = png_get_image_height(png, info);
  out->assign((size_t)*w * *h * 4, 0);
  rows.resize(*h);
  for (u32 y = 0; y < *h; y++) rows[y] = out->data() + (size_t)y * *w * 4;
  png_read_image(png, rows.data());
  // Reads the chunks after the pixels, so an error there also counts as a refusal.
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (!fuzz_image_small_enough(data, size)) return 0;
  ImageInfo info;
  u8* px = png_decode(data, size, nullptr, &info);
  if (!px) return 0;
  std::vector<u8> want;
  u32 w, h;
  // Only clean decodes of ours are compared: a warning marks data libpng may read otherwise.
  if (!info.warning && libpng_rgba(data, size, &want, &w, &h)) {
    // The sizes are compared first, so memcmp runs only when both buffers describe the same number
    // of pixels.
    if (w != info.width || h != info.height || memcmp(px, want.data(), want.size()) != 0) abort();
  }
  image_free(px, &info);
  return 0;
}
