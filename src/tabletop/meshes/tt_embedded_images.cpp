// The images the game carries (made by tools/piece_images): the court portraits, the maple grain
// and the baize photographs, embedded as read-only bytes.
#include "tabletop/meshes/tt_meshes.h"

// Two macro levels are needed because # quotes its operand without expanding it: TT_IMG_STR
// expands QX_TT_IMAGE_DIR first, then TT_IMG_STR2 turns the resulting path into a string.
#define TT_IMG_STR2(x) #x
#define TT_IMG_STR(x) TT_IMG_STR2(x)

// The assembler places the file's bytes between two global labels, so the size is the difference
// of their addresses. extern "C" keeps the C++ names equal to the labels, and .previous returns to
// the section that was active before. A null size is accepted.
#define TT_EMBED_IMAGE(name, file)                                          \
  extern "C" const u8 tt_image_##name##_begin[];                            \
  extern "C" const u8 tt_image_##name##_end[];                              \
  asm(".section .rodata\n"                                                  \
      ".balign 16\n"                                                        \
      ".global tt_image_" #name "_begin\n"                                  \
      "tt_image_" #name "_begin:\n"                                         \
      ".incbin \"" TT_IMG_STR(QX_TT_IMAGE_DIR) "/" file "\"\n"             \
      ".global tt_image_" #name "_end\n"                                    \
      "tt_image_" #name "_end:\n"                                           \
      ".previous\n");                                                       \
  const u8* tt_embedded_##name(u64* size) {                                 \
    if (size) *size = (u64)(tt_image_##name##_end - tt_image_##name##_begin); \
    return tt_image_##name##_begin;                                         \
  }

TT_EMBED_IMAGE(court_portraits, "court_portraits.png")
TT_EMBED_IMAGE(maple, "maple_grain.jpg")
TT_EMBED_IMAGE(baize, "baize.jpg")
