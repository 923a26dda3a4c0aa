// JPEG pixels beside libjpeg-turbo's: whenever both accept the input without a warning from
// libjpeg-turbo (it pads truncated scans where our decoder fails), the RGBA must be equal.
// Files with a block whose dequantised coefficients add up (in magnitude) to more than 4095 are
// skipped: there libjpeg-turbo's transform (16-bit vector lanes, 64-bit C arithmetic) and the
// decoder's wrapping 32-bit transform may part ways by design. libjpeg-turbo runs its C code
// (JSIMD_FORCENONE), whose outputs wrap like the decoder's; its vector code clamps instead.
#include <stdio.h>
#include <jpeglib.h>
#include <setjmp.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "fuzz_image_common.h"

struct Err {
  jpeg_error_mgr mgr;
  jmp_buf jump;
  int warnings;
};

static bool libjpeg_rgba(const u8* data, size_t size, std::vector<u8>* out, u32* w, u32* h) {
  jpeg_decompress_struct c;
  Err err = {};
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = [](j_common_ptr p) { longjmp(((Err*)p->err)->jump, 1); };
  err.mgr.emit_message = [](j_common_ptr p, int level) {
    if (level < 0) ((Err*)p->err)->warnings++;
  };
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&c);
    return false;
  }
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, data, (unsigned long)size);
  jpeg_read_header(&c, TRUE);
  if (c.num_components != 1 && c.num_components != 3) {
    jpeg_destroy_decompress(&c);
    return false;
  }
  c.out_color_space = JCS_EXT_RGBA;
  c.dct_method = JDCT_ISLOW;
  c.do_fancy_upsampling = TRUE;
  c.do_block_smoothing = TRUE;
  jpeg_start_decompress(&c);
  *w = c.output_width;
  *h = c.output_height;
  out->assign((size_t)*w * *h * 4, 0);
  while (c.output_scanline < c.output_height) {
    JSAMPROW row = out->data() + (size_t)c.output_scanline * *w * 4;
    jpeg_read_scanlines(&c, &row, 1);
  }
  jpeg_finish_decompress(&c);
  bool progressive = c.progressive_mode;
  jpeg_destroy_decompress(&c);
  // Smoothing of incomplete progressive files picks edge neighbours differently; skip them.
  return err.warnings == 0 && !progressive;
}

// True when no block's dequantised coefficients add up to more than 4095 in magnitude.
static bool coefficients_in_range(const u8* data, size_t size) {
  jpeg_decompress_struct c;
  Err err = {};
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = [](j_common_ptr p) { longjmp(((Err*)p->err)->jump, 1); };
  err.mgr.emit_message = [](j_common_ptr, int) {};
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&c);
    return false;
  }
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, data, (unsigned long)size);
  jpeg_read_header(&c, TRUE);
  jvirt_barray_ptr* arrays = jpeg_read_coefficients(&c);
  bool ok = true;
  for (int ci = 0; ci < c.num_components && ok; ci++) {
    jpeg_component_info* comp = &c.comp_info[ci];
    const JQUANT_TBL* q = comp->quant_table;
    if (!q) continue;
    for (JDIMENSION row = 0; row < comp->height_in_blocks && ok; row++) {
      JBLOCKARRAY b = c.mem->access_virt_barray((j_common_ptr)&c, arrays[ci], row, 1, FALSE);
      for (JDIMENSION col = 0; col < comp->width_in_blocks && ok; col++) {
        long sum = 0;
        for (int k = 0; k < 64; k++) sum += labs((long)b[0][col][k] * q->quantval[k]);
        if (sum > 4095) ok = false;
      }
    }
  }
  jpeg_destroy_decompress(&c);
  return ok;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("JSIMD_FORCENONE", "1", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (!fuzz_image_small_enough(data, size)) return 0;
  ImageInfo info;
  u8* px = jpeg_decode(data, size, nullptr, &info);
  if (!px) return 0;
  std::vector<u8> want;
  u32 w, h;
  if (libjpeg_rgba(data, size, &want, &w, &h) && coefficients_in_range(data, size)) {
    if (w != info.width || h != info.height || memcmp(px, want.data(), want.size()) != 0) abort();
  }
  image_free(px, &info);
  return 0;
}
