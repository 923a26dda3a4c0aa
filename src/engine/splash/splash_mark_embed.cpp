// The generated start-up mark, embedded as read-only bytes (16-byte aligned, as blobs need).
#include "engine/splash/splash.h"

#define QX_STR2(x) #x
#define QX_STR(x) QX_STR2(x)

extern "C" const u8 qx_splash_mark_begin[];
extern "C" const u8 qx_splash_mark_end[];

asm(".section .rodata\n"
    ".balign 16\n"
    ".global qx_splash_mark_begin\n"
    "qx_splash_mark_begin:\n"
    ".incbin \"" QX_STR(QX_SPLASH_MARK_PATH) "\"\n"
    ".global qx_splash_mark_end\n"
    "qx_splash_mark_end:\n"
    ".previous\n");

const SplashImageBlobAsset* splash_builtin_image(u64* out_size) {
  if (out_size) *out_size = (u64)(qx_splash_mark_end - qx_splash_mark_begin);
  return (const SplashImageBlobAsset*)(const void*)qx_splash_mark_begin;
}
