// System fonts through fontconfig: the file (or collection) is read into one page block behind a
// 64-byte header and hashed once.
#include "os/desktop/os_font.h"

#include "lib/algo/algo_random.h"

#include <fcntl.h>
#include <fontconfig/fontconfig.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/base/base_string.h"
#include "lib/base/base_utf8.h"
#include "os/core/os_core.h"
#include "os/core/os_log.h"


// ---------------------------------------------------------------------------------------------
// Matching

static u32 be32(const u8* p) { return ((u32)p[0] << 24) | ((u32)p[1] << 16) | ((u32)p[2] << 8) | p[3]; }

// DirectWrite stretch classes 1-9 as fontconfig widths.
static int stretch_to_width(u8 stretch) {
  // Index 0 (stretch not set) and index 5 both mean normal width; for example 3 gives
  // FC_WIDTH_CONDENSED. Values above 9 fall back to normal, which also keeps the index inside the
  // table.
  static const int widths[10] = {FC_WIDTH_NORMAL, FC_WIDTH_ULTRACONDENSED, FC_WIDTH_EXTRACONDENSED, FC_WIDTH_CONDENSED,
                                 FC_WIDTH_SEMICONDENSED, FC_WIDTH_NORMAL, FC_WIDTH_SEMIEXPANDED, FC_WIDTH_EXPANDED,
                                 FC_WIDTH_EXTRAEXPANDED, FC_WIDTH_ULTRAEXPANDED};
  return stretch <= 9 ? widths[stretch] : FC_WIDTH_NORMAL;
}

// Only success is remembered: after a failed FcInit the next call tries again.
static bool fc_ready(void) {
  static u32 ready;
  if (__atomic_load_n(&ready, __ATOMIC_ACQUIRE)) return true;
  if (!FcInit()) return false;
  __atomic_store_n(&ready, 1, __ATOMIC_RELEASE);
  return true;
}

// Adds the style wanted (weight, slant, width, outline fonts only) to a pattern and completes it
// with the configuration's and the default substitutions, ready for matching.
static void fc_pattern_finish(FcPattern* pattern, i32 weight, u32 italic, u8 stretch) {
  // Callers give weights on the OpenType scale (400 regular, 700 bold), while fontconfig matches
  // on its own scale, so the value is converted first.
  FcPatternAddDouble(pattern, FC_WEIGHT, FcWeightFromOpenTypeDouble(weight));
  FcPatternAddInteger(pattern, FC_SLANT, italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
  FcPatternAddInteger(pattern, FC_WIDTH, stretch_to_width(stretch));
  FcPatternAddBool(pattern, FC_OUTLINE, FcTrue);
  // FcFontMatch and FcFontSort expect both substitutions to have been made. The configuration's
  // rules run first, and the defaults then fill in what is still unset.
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
}

// The best installed match for family/weight/italic/stretch (null on failure).
static FcPattern* fc_match(const char* family, i32 weight, u32 italic, u8 stretch) {
  FcPattern* pattern = FcPatternCreate();
  if (!pattern) return nullptr;
  FcPatternAddString(pattern, FC_FAMILY, (const FcChar8*)family);
  fc_pattern_finish(pattern, weight, italic, stretch);
  FcResult result = FcResultNoMatch;
  // The match is the closest font, not necessarily the family asked for: an unknown name still
  // yields some installed font. Callers that need the exact family must check the result with
  // fc_has_family, and they own the returned pattern.
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  FcPatternDestroy(pattern);
  return match;
}

// True when one of the match's family names equals `family`, ignoring case.
static bool fc_has_family(FcPattern* match, const char* family) {
  FcChar8* name = nullptr;
  // A font can list several family names, for instance one per language, so the index runs until
  // fontconfig reports no further value. The strings belong to the pattern and are not freed here.
  for (int i = 0; FcPatternGetString(match, FC_FAMILY, i, &name) == FcResultMatch; ++i)
    if (FcStrCmpIgnoreCase(name, (const FcChar8*)family) == 0) return true;
  return false;
}

// Accepts a family name only if it decodes as UTF-8 throughout and its UTF-16 form is shorter than
// OS_FONT_FAMILY_UNITS, which leaves a unit for a terminator. An empty name passes.
static bool family_converts(const char* family) {
  u32 len = cstr_len(family);
  for (u32 pos = 0; pos < len;) {
    u32 cp = 0;
    pos += utf8_decode_at(family, len, pos, &cp);
    if (cp == UTF8_INVALID_CODEPOINT) return false;
  }
  return utf8_offset_to_utf16(family, len, len) < OS_FONT_FAMILY_UNITS;
}

// Reads the matched file into a new block; null (logged) on failure.
static OsFont* font_load(FcPattern* match) {
  // The path belongs to the match, so the caller must keep the match alive until this function
  // returns.
  FcChar8* file = nullptr;
  int index = 0;
  if (FcPatternGetString(match, FC_FILE, 0, &file) != FcResultMatch) {
    LOG_ERROR("os", "os_font: GetFontData failed (%)", 0);
    return nullptr;
  }
  // The result is not checked because index stays 0, the first face, when the pattern has none.
  FcPatternGetInteger(match, FC_INDEX, 0, &index);
  int fd = open((const char*)file, O_RDONLY | O_CLOEXEC);
  struct stat st;
  // The lower bound guarantees that the header reads below stay inside the data, and the upper
  // bound lets the size fit in the u32 field.
  if (fd < 0 || fstat(fd, &st) != 0 || st.st_size <= 16 || (u64)st.st_size > 0xFFFFFFFFull) {
    i64 reported = fd >= 0 && fstat(fd, &st) == 0 ? (i64)st.st_size : -1;
    if (fd >= 0) close(fd);
    LOG_ERROR("os", "os_font: GetFontData failed (%)", reported);
    return nullptr;
  }
  u32 size = (u32)st.st_size;
  // Added in 64 bits, since a file close to 4 GiB plus the header would wrap in 32.
  u64 alloc_size = (u64)size + OS_FONT_HEADER_SIZE;
  u8* block = (u8*)os_mem_reserve(alloc_size);
  if (!block || !os_mem_commit(block, alloc_size)) {
    if (block) os_mem_free(block, alloc_size);
    close(fd);
    LOG_ERROR("os", "os_font: GetFontData failed (%)", size);
    return nullptr;
  }
  u8* data = block + OS_FONT_HEADER_SIZE;
  u64 done = 0;
  while (done < size) {
    // A read may return less than asked, so the loop continues from the bytes already read. End of
    // file or an error leaves done short of size, and the test below then rejects the font.
    ssize_t r = pread(fd, data + done, size - done, (off_t)done);
    if (r <= 0) break;
    done += (u64)r;
  }
  close(fd);
  u32 magic = be32(data);
  bool sfnt = magic == 0x00010000u || magic == 0x4F54544Fu /* OTTO */ || magic == 0x74727565u /* true */;
  bool collection = magic == 0x74746366u;  // ttcf
  if (done != size || (!sfnt && !collection)) {
    os_mem_free(block, alloc_size);
    LOG_ERROR("os", "os_font: GetFontData failed (%)", size);
    return nullptr;
  }
  u32 face_index = 0;
  // The low 16 bits of fontconfig's index are the face number; the upper bits can name an instance
  // of a variable font and are masked off. A file that is not a collection keeps face 0.
  if (collection) {
    // fontconfig's index names the member; it must exist in the collection's header.
    face_index = (u32)index & 0xFFFF;
    u32 members = size >= 12 ? be32(data + 8) : 0;
    // Member offsets start at byte 12, four bytes each. Member 2 has its entry at bytes 20 to 23,
    // so the file needs at least 24 bytes before that entry may be read.
    if (face_index >= members || 12 + 4 * (u64)(face_index + 1) > size || be32(data + 12 + 4 * face_index) + 12u > size) {
      os_mem_free(block, alloc_size);
      LOG_ERROR("os", "os_font: no member of the % byte collection matches the selected face", size);
      LOG_ERROR("os", "os_font: GetFontData failed (%)", size);
      return nullptr;
    }
  }
  // The record sits in the header space at the start of the block that also holds the file, so one
  // free releases both.
  OsFont* font = (OsFont*)block;
  font->kind = OS_FONT_KIND_BYTES;
  font->data = data;
  font->size = size;
  font->face_index = face_index;
  font->alloc_size = alloc_size;
  // Seeding with the face index gives members of one collection different hashes although their
  // file bytes are the same.
  font->hash = wyhash(data, size, face_index);
  return font;
}

// Settles the style and family, tries a weight-specific family, then the plain one, and loads the
// file of the match. Null means that fontconfig was not ready, the name was unusable, a named
// family is not installed, or the load failed. The caller frees the result with os_font_release.
OsFont* os_font(const OsFontDesc* desc) {
  if (!fc_ready()) return nullptr;
  const char* family = OS_FONT_MESSAGE_FAMILY;
  bool named = false;
  i32 weight = 400;
  u32 italic = 0;
  u8 stretch = 0;
  if (desc) {
    // An explicit weight wins over the bold flag; 0 means not set. Weight 300 with bold gives 300,
    // and weight 0 with bold gives 700.
    weight = desc->weight ? desc->weight : desc->bold ? 700 : 400;
    italic = desc->italic ? 1 : 0;
    stretch = desc->stretch;
    if (desc->family) {
      family = desc->family;
      named = true;
    } else if (desc->monospace) {
      family = OS_FONT_MONOSPACE_FAMILY;
    }
  }
  if (named && !family_converts(family)) {
    LOG_ERROR("os", "os_font: family name conversion failed");
    return nullptr;
  }
  FcPattern* match = nullptr;
  // A family installed as a separate family per weight ("<family> Light" ...) is preferred.
  if (desc && named && family[0]) {
    for (const OsFontWeightSuffix& s : OS_FONT_WEIGHT_SUFFIXES) {
      if (s.weight != desc->weight) continue;
      char tried[256];
      u32 fl = cstr_len(family), sl = cstr_len(s.suffix);
      // The joined name needs one byte for its terminator, so 255 characters fit and 256 do not.
      // Leaving the loop here just falls back to the plain family.
      if (fl + sl >= sizeof tried) break;
      memcpy(tried, family, fl);
      memcpy(tried + fl, s.suffix, sl + 1);
      if (!family_converts(tried)) break;
      // Asks for regular weight because the family name already carries the wanted one.
      FcPattern* m = fc_match(tried, 400, italic, stretch);
      if (m && fc_has_family(m, tried)) {
        match = m;
      } else if (m) {
        FcPatternDestroy(m);
      }
      break;
    }
  }
  if (!match) {
    match = fc_match(family, weight, italic, stretch);
    if (!match) {
      LOG_ERROR("os", "os_font: GetFontData failed (%)", 0);
      return nullptr;
    }
    if (named && !fc_has_family(match, family)) {
      FcPatternDestroy(match);  // another family stood in: not installed
      return nullptr;
    }
  }
  OsFont* font = font_load(match);
  FcPatternDestroy(match);
  return font;
}

// Finds an installed font that contains code_point and returns it through os_font, in the style
// that desc asks for. Surrogates and values above 0x10FFFF are not characters and give null, as
// does a character that no listed font has.
OsFont* os_dwrite_factory(const OsFontDesc* desc, u32 code_point) {
  if ((code_point >= 0xD800 && code_point <= 0xDFFF) || code_point > 0x10FFFF) return nullptr;
  if (!fc_ready()) return nullptr;
  i32 weight = 400;
  u32 italic = 0;
  u8 stretch = 0;
  if (desc) {
    weight = desc->weight ? desc->weight : desc->bold ? 700 : 400;
    italic = desc->italic;
    stretch = desc->stretch;
  }
  FcPattern* pattern = FcPatternCreate();
  FcCharSet* wanted = FcCharSetCreate();
  // Either creation can fail alone, so each object is released on its own.
  if (!pattern || !wanted) {
    if (pattern) FcPatternDestroy(pattern);
    if (wanted) FcCharSetDestroy(wanted);
    return nullptr;
  }
  FcCharSetAddChar(wanted, code_point);
  // Here the family is only a preference that influences the sort order; a font of another family
  // may be chosen.
  if (desc && desc->family) FcPatternAddString(pattern, FC_FAMILY, (const FcChar8*)desc->family);
  FcPatternAddCharSet(pattern, FC_CHARSET, wanted);
  fc_pattern_finish(pattern, weight, italic, stretch);
  FcResult result = FcResultNoMatch;
  // FcFalse turns trimming off, so fonts that add no new characters stay in the list. The order
  // reflects closeness to the pattern and does not promise that a font has the character, so the
  // loop below tests each one.
  FcFontSet* sorted = FcFontSort(nullptr, pattern, FcFalse, nullptr, &result);
  FcPatternDestroy(pattern);
  FcCharSetDestroy(wanted);
  if (!sorted) return nullptr;
  // The first font in preference order that really has the character.
  char family[256] = {0};
  for (int i = 0; i < sorted->nfont && !family[0]; ++i) {
    FcCharSet* cs = nullptr;
    FcBool outline = FcFalse;
    FcPattern* f = sorted->fonts[i];
    if (FcPatternGetCharSet(f, FC_CHARSET, 0, &cs) != FcResultMatch || !FcCharSetHasChar(cs, code_point)) continue;
    // Skips a font only when it is explicitly marked as not an outline font; one without the
    // property is kept.
    if (FcPatternGetBool(f, FC_OUTLINE, 0, &outline) == FcResultMatch && !outline) continue;
    // The family's English name when listed, else the first.
    FcChar8* name = nullptr;
    FcChar8* lang = nullptr;
    const FcChar8* chosen = nullptr;
    // The two lists run in parallel: the language at index k belongs to the name at index k. With
    // a Japanese name at 0 and an English one at 1, the name at 1 is chosen.
    for (int k = 0; FcPatternGetString(f, FC_FAMILY, k, &name) == FcResultMatch; ++k) {
      if (!chosen) chosen = name;
      if (FcPatternGetString(f, FC_FAMILYLANG, k, &lang) == FcResultMatch && FcStrCmpIgnoreCase(lang, (const FcChar8*)"en") == 0) {
        chosen = name;
        break;
      }
    }
    // Copied because the name belongs to the font set, which is destroyed before os_font runs.
    if (chosen) cstr_copy(family, (const char*)chosen, sizeof family);
  }
  FcFontSetDestroy(sorted);
  if (!family[0]) return nullptr;
  // Works on a copy so that the caller's description stays unchanged while its weight, slant and
  // stretch carry over. The family pointer refers to the local buffer, which lives until os_font
  // has returned.
  OsFontDesc copy = desc ? *desc : OsFontDesc{};
  copy.family = family;
  copy.monospace = 0;
  return os_font(&copy);
}

u32 os_font_kind(const OsFont* font) { return font->kind; }
u64 os_font_hash(const OsFont* font) { return font->hash; }

// The returned bytes belong to the font and stay valid until os_font_release. Both outputs are
// optional and are left untouched when null is returned.
const u8* os_font_bytes(const OsFont* font, u32* size, u32* face_index) {
  if (!font || font->kind != OS_FONT_KIND_BYTES) return nullptr;
  if (size) *size = font->size;
  if (face_index) *face_index = font->face_index;
  return font->data;
}

void os_font_release(OsFont* font) {
  // Uses the stored allocation size, and afterwards pointers from os_font_bytes are dead too. Null
  // is ignored.
  if (font) os_mem_free(font, font->alloc_size);
}

// ---------------------------------------------------------------------------------------------
// Outline-level calls

void os_font_cmap_table(const OsFont* font, const u8** out_table, u32* out_size) {
  if (out_table) *out_table = nullptr;
  if (out_size) *out_size = 0;
  QX_FATAL("os_font_cmap_table is an outlines-only call; this platform always reports OS_FONT_KIND_BYTES");
}
// font_load sets OS_FONT_KIND_BYTES on the fonts it makes, so callers should test os_font_kind
// first and read glyph data from os_font_bytes.
f32 os_font_glyph_advance(const OsFont* font, u32 glyph) {
  QX_FATAL("os_font_glyph_advance is an outlines-only call; this platform always reports OS_FONT_KIND_BYTES because it reads font files found by fontconfig");
  return 0.0f;
}
u32 os_font_glyph_index(const OsFont* font, u32 code_point) {
  QX_FATAL("os_font_glyph_index is an outlines-only call; this platform always reports OS_FONT_KIND_BYTES because it reads font files found by fontconfig");
  return 0;
}
bool os_font_glyph_outline(const OsFont* font, u32 glyph, void* out_outline) {
  QX_FATAL("os_font_glyph_outline is an outlines-only call; this platform always reports OS_FONT_KIND_BYTES because it reads font files found by fontconfig");
  return false;
}
bool os_font_kern_tables(const OsFont* font, void* out_tables) {
  QX_FATAL("os_font_kern_tables is an outlines-only call; this platform always reports OS_FONT_KIND_BYTES because it reads font files found by fontconfig");
  return false;
}
// Metrics likewise have to come from the font tables in os_font_bytes.
bool os_font_metrics(const OsFont* font, void* out_metrics) {
  QX_FATAL("os_font_metrics is an outlines-only call; this platform always reports OS_FONT_KIND_BYTES because it reads font files found by fontconfig");
  return false;
}
