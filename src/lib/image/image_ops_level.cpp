// The operation table of one CPU level's copy of the decoding cores.
#include "lib/image/image_webp.h"

#if QX_IMG_LEVEL == 0
#define IMG_OPS_NAME image_ops_sse42
#elif QX_IMG_LEVEL == 1
#define IMG_OPS_NAME image_ops_avx
#else
#define IMG_OPS_NAME image_ops_avx2
#endif

extern const ImageLevelOps IMG_OPS_NAME = {
    QX_IMG_LEVEL,
    &QX_IMG_NS::png_decode_rgba8,
    &QX_IMG_NS::jpeg_decode_rgba,
    &QX_IMG_NS::inflate_raw,
    &QX_IMG_NS::adler32,
    &QX_IMG_NS::png_encode_rgba8,
    &QX_IMG_NS::webp_decode_into,
};
