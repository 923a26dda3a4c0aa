// The standard materials' cooked variant blobs (shaders/renderer/standard_*: three programs, each
// for the FORWARD, GBUFFER and TAAU render modes with one view or two), made by the build's
// shader cook and embedded as read-only bytes, 16-byte aligned as blobs need.
#include "engine/rendering/rendering.h"

// The code embeds one cooked shader variant file per line of the list below and gives each a
// getter returning a pointer straight to the embedded bytes. A lookup by program, render mode and
// view kind then calls the matching getter. Nothing is copied or allocated, so callers must
// neither write to nor free what they receive.
#define QX_STD_STR2(x) #x
// The extra level makes the preprocessor expand the argument first; with `#x` alone the path would
// hold the macro's name instead of the directory.
#define QX_STD_STR(x) QX_STD_STR2(x)

// The C linkage keeps the declared symbol equal to the assembler label. `.previous` returns to the
// section that was active before, so the compiler's following output does not land in `.rodata`.
#define QX_STANDARD_BLOB(name)                                                  \
  extern "C" const u8 qx_builtin_##name[];                                      \
  asm(".section .rodata\n"                                                      \
      ".balign 16\n"                                                            \
      ".global qx_builtin_" #name "\n"                                          \
      "qx_builtin_" #name ":\n"                                                 \
      ".incbin \"" QX_STD_STR(QX_STANDARD_BLOB_DIR) "/" #name "_vulkan.qxa\"\n" \
      ".previous\n");                                                           \
  const ShaderVariantBlobAsset* builtin_##name(void) { return (const ShaderVariantBlobAsset*)(const void*)qx_builtin_##name; }

QX_STANDARD_BLOB(standard_static_m0_mono)
QX_STANDARD_BLOB(standard_static_m1_mono)
QX_STANDARD_BLOB(standard_static_m2_mono)
QX_STANDARD_BLOB(standard_static_m0_stereo)
QX_STANDARD_BLOB(standard_static_m1_stereo)
QX_STANDARD_BLOB(standard_static_m2_stereo)
QX_STANDARD_BLOB(standard_skinned_m0_mono)
QX_STANDARD_BLOB(standard_skinned_m1_mono)
QX_STANDARD_BLOB(standard_skinned_m2_mono)
QX_STANDARD_BLOB(standard_skinned_m0_stereo)
QX_STANDARD_BLOB(standard_skinned_m1_stereo)
QX_STANDARD_BLOB(standard_skinned_m2_stereo)
QX_STANDARD_BLOB(standard_blendshape_m0_mono)
QX_STANDARD_BLOB(standard_blendshape_m1_mono)
QX_STANDARD_BLOB(standard_blendshape_m2_mono)
QX_STANDARD_BLOB(standard_blendshape_m0_stereo)
QX_STANDARD_BLOB(standard_blendshape_m1_stereo)
QX_STANDARD_BLOB(standard_blendshape_m2_stereo)

const ShaderVariantBlobAsset* builtin_standard_variant(u32 program, u32 render_mode, u32 stereo) {
  using Fn = const ShaderVariantBlobAsset* (*)(void);
  // Indexed by program, render mode, then mono or stereo: program 1, mode 2 with two views gives
  // `builtin_standard_skinned_m2_stereo`.
  static const Fn table[3][3][2] = {
      {{builtin_standard_static_m0_mono, builtin_standard_static_m0_stereo},
       {builtin_standard_static_m1_mono, builtin_standard_static_m1_stereo},
       {builtin_standard_static_m2_mono, builtin_standard_static_m2_stereo}},
      {{builtin_standard_skinned_m0_mono, builtin_standard_skinned_m0_stereo},
       {builtin_standard_skinned_m1_mono, builtin_standard_skinned_m1_stereo},
       {builtin_standard_skinned_m2_mono, builtin_standard_skinned_m2_stereo}},
      {{builtin_standard_blendshape_m0_mono, builtin_standard_blendshape_m0_stereo},
       {builtin_standard_blendshape_m1_mono, builtin_standard_blendshape_m1_stereo},
       {builtin_standard_blendshape_m2_mono, builtin_standard_blendshape_m2_stereo}},
  };
  QX_ASSERTF(program < 3 && render_mode < 3, "builtin_standard_variant: program % render mode %", program, render_mode);
  // Any nonzero `stereo` selects column 1, so a view count must not be passed here: 1 would pick
  // stereo.
  return table[program][render_mode][stereo ? 1 : 0]();
}
