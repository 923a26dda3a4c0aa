// Fonts of the UI: the font slots (cooked fonts loaded through the asset system, and fonts of the
// operating system rasterized on demand by a font runtime), font families that map a style to a
// face, font ids and their resolution, the fallback chain that finds a glyph the resolved font
// lacks (the family's own order, the platform's face for the code point, the system family), the
// page life cycle of cooked fonts under a memory budget, and the index lookups (glyphs, kerning,
// line metrics) that measurement and glyph staging share. Main lane, except ui_render_font_pages.
#pragma once

#include "engine/font/font.h"
#include "engine/ui/ui.h"
#include "lib/base/base_string.h"

struct OsFont;
struct OsFontDesc;
struct FontStyleEntry;
struct UIFontFamilyBlobAsset;

#define UI_FONT_SLOTS_MAX 1024u
#define UI_FONT_FAMILY_SLOTS_MAX 63u      // a family id names slots 0..62; 63 is "os-system"
#define UI_FONT_SYSTEM_FAMILY_ID_SLOT 63u
#define UI_FONT_FAMILY_FACES 16u
#define UI_FONT_FACE_FALLBACKS 8u
#define UI_FONT_FAMILY_NAMES 8u
#define UI_FONT_FAMILY_FALLBACKS 8u
#define UI_FONT_ID_FAMILY_BIT 0x8000u
#define UI_FONT_DEFAULT_ASSET "engine/fonts/inter/Inter-Regular.qxa"
#define UI_FONT_RETIRE_FRAMES 3u
#define UI_FONT_DIRECT_GLYPHS 0x800u  // Latin, Greek, Cyrillic and their neighbours
#define UI_FONT_PAIR_CACHE 1024u

enum : u32 { UI_FONT_PAGE_IDLE = 0, UI_FONT_PAGE_WANTED = 1, UI_FONT_PAGE_LOADING = 2, UI_FONT_PAGE_RESIDENT = 3 };

// One atlas page of a cooked font.
struct UIFontPage {
  u64 texture;  // GpuTexture, 0 = none
  u64 asset;    // the page asset's handle, 0 = none
  u32 state;    // UI_FONT_PAGE_*
  u32 pinned;   // page 0: never evicted, not counted in the budget
  u64 last_use; // UI frame number
};

// The user data of a page load.
struct UIFontPageLoad {
  UISystem* ui;
  u32 slot;
  u32 page;
};

// One loaded font.
struct UIFont {
  const char* name;              // asset path (cooked fonts; a copy in the UI's arena), else null
  const UIFontBlobAsset* index;  // glyph index; null until a cooked index has arrived and passed its checks
  u64 index_bytes;
  UIFontPage* pages;
  UIFontPageLoad* page_loads;
  u32 page_count;
  u32 pages_ready;
  UIFontRuntime* runtime;  // OS fonts only
  u64 content_hash;        // os_font_hash of an OS font
  u64 family;              // the family the font was first reached through (0 = none)
  u32 style;               // that face's style key
  u32 refused;             // the cooked index failed its checks
  u64 index_asset;
  // Glyph positions + 1 of the code points below UI_FONT_DIRECT_GLYPHS (0 = none), made from
  // `direct_for` on first use, so common text skips the search of the sorted glyph array.
  u16* direct;
  const UIFontBlobAsset* direct_for;
  // Kerning of every pair of printable ASCII glyphs (U+0020..U+007E) in the index's units (times
  // its kern scale for em; 18 KiB, so the table stays in the first-level cache), made from
  // `kerning_for`.
  i16* ascii_kerning;
  // One bit per pair of that table: set where its kerning is not zero (most are), so a run of text
  // mostly reads these 1.5 KiB.
  u64 (*ascii_kerned)[2];
  const UIFontBlobAsset* kerning_for;
  // The other pairs met, direct-mapped by their glyph positions (UI_FONT_PAIR_CACHE entries:
  // ((left + 1) << 16 | right) << 32 | the kerning in index units; 0 = empty), made with the ASCII
  // table.
  u64* pair_kerning;
};

struct UIFontFallback {
  u64 font;       // font handle
  u8 candidate;   // the candidate number it came from
};

// One style of a family.
struct UIFontFace {
  u32 style;  // style key
  u64 font;   // primary font handle (0 = the face has no font)
  UIFontFallback fallbacks[UI_FONT_FACE_FALLBACKS];
  u8 fallback_count;
  u8 next_candidate;
};

struct UIFontFamily {
  String64Bytes name;  // "os-system" for the platform's UI font family
  u32 os_backed;
  const char* platform_name;  // null = the platform's UI font (copies in the UI's arena)
  const char* cache_folder;   // null = the UI's own folder
  UIFontFace faces[UI_FONT_FAMILY_FACES];
  u32 face_count;
  const char* names[UI_FONT_FAMILY_NAMES];
  u32 name_count, chosen_name, names_resolved;
  u64 fallback_families[UI_FONT_FAMILY_FALLBACKS];
  u32 fallback_count;
  // Cooked families (os_backed 0): the family asset and, once it has arrived and passed its
  // check, its styles; the faces then cache the styles in use.
  u64 asset;
  const UIFontFamilyBlobAsset* blob;
  u32 asset_state;  // UI_FONT_FAMILY_*
};

enum : u32 { UI_FONT_FAMILY_LOADING = 0, UI_FONT_FAMILY_READY = 1, UI_FONT_FAMILY_REFUSED = 2 };

struct UIResolvedFont {
  UIFont* font;
  UIFontFamily* family;
  u64 family_handle;
  UIFontFace* face;
};

// Counters of the font side (tests, diagnostics).
struct UIFontStats {
  u32 font_count, font_capacity;
  u32 family_count, family_capacity;
  u64 resident_page_bytes;
  u32 page_budget;
  u32 page_loads;
  u32 runtime_flushes;     // flushes that placed glyphs
  u32 platform_queries;    // questions asked of the platform's fallback lookup
  u32 retire_count;
  u64 content_counter;     // grows when a page becomes resident or a runtime places glyphs
  u64 default_font;
};

// ---- Style keys and font ids -------------------------------------------------------------------

// Weight in bits 0-15, italic in 16-23, stretch in 24-31 (0 = not given).
static inline u32 ui_font_style_key(u32 weight, u32 italic, u32 stretch) {
  return (weight & 0xffffu) | ((italic ? 1u : 0u) << 16) | ((stretch & 0xfu) << 24);
}
// A plain font id of a font handle's slot.
static inline u16 ui_font_id(u64 font) { return (u16)(font & 0x7fffu); }
// A family id: family slot (63 = the system family), weight (0 = 400), italic, stretch (0 = not given).
static inline u16 ui_font_family_id(u32 family_slot, u32 weight, u32 italic, u32 stretch) {
  u32 w = weight >= 100 ? (weight + 50) / 100 : 0;
  if (w > 9) w = 9;
  return (u16)(UI_FONT_ID_FAMILY_BIT | ((family_slot & 63u) << 9) | ((stretch & 15u) << 5) | ((italic ? 1u : 0u) << 4) | w);
}

// ---- Creation and upkeep -----------------------------------------------------------------------

// Reserves the font and family tables (max_fonts slots to begin with, 0 = 32) and the page budget
// (0 = 24 MiB). Part of ui_create.
void ui_fonts_init(UISystem* ui, u32 max_fonts, u32 page_budget);
// The default font (slot 0) for `name`: the cooked font, else the platform's UI font, else the
// cooked default. Part of ui_create.
void ui_fonts_load_default(UISystem* ui, const char* name);
// Per-frame upkeep in ui_begin_frame: the retire list, runtime flushes, page requests, eviction.
void ui_fonts_update(UISystem* ui);
// Rasterizes the pending glyphs of every OS font; entered by every lane of the frame's group.
void ui_render_font_pages(UISystem* ui);
// The same work on the calling thread alone, for a caller that only runs on the first lane.
void ui_render_font_pages_serial(UISystem* ui);
void ui_font_stats(const UISystem* ui, UIFontStats* out);

// ---- Loading -----------------------------------------------------------------------------------

// A cooked font by asset path (needs an AssetSystem); the same path answers the same handle.
u64 ui_load_font(UISystem* ui, const char* name);
// An OS font (with the arena made for its runtime) in a new slot; 0 on failure.
u64 ui_load_font_runtime_os(UISystem* ui, OsFont* font, Arena* arena, const char* cache_folder, u64 content_hash);
// The same, reusing the slot of a loaded font with the same content hash (the new font and its
// arena are then released).
u64 ui_load_os_font(UISystem* ui, OsFont* font, Arena* arena, const char* cache_folder);
// A platform font (null description: the UI font) with a new font-runtime arena; null (and no
// arena) on failure.
OsFont* ui_open_system_font(const OsFontDesc* desc, Arena** out_arena);
// An OS-backed family (null name: the platform's UI font, "os-system"); 0 when no slot is free.
u64 ui_font_family_create(UISystem* ui, const char* name, const char* cache_folder);
// A cooked family (a UIFontFamilyBlobAsset naming a cooked font per style) by asset path (needs an
// AssetSystem); the same path answers the same handle. Its styles resolve once the asset arrives.
u64 ui_load_font_family(UISystem* ui, const char* path);
// Completion of a cooked family (the asset system's callback; tests call it with their own bytes).
void ui_font_family_arrived(UISystem* ui, u32 slot, u64 asset, const void* bytes, u64 length);
// The font slot of a loaded font index asset: the slot already holding that index, else a new one;
// 0 while the asset is not ready or when its index is refused.
u64 ui_font_from_index(UISystem* ui, u64 index_asset);
// The style of a cooked family nearest to a style key: stretch first, then italic, then the
// nearest weight (a tie goes to the lighter one); null for a family without styles.
const FontStyleEntry* ui_family_nearest_style(const UIFontFamilyBlobAsset* family, u32 style);
// Sets the family's ordered list of platform names (the first that opens is chosen).
bool ui_font_family_set_names(UISystem* ui, u64 family, const char* const* names, u32 count);
// Appends a fallback family.
bool ui_font_family_add_fallback(UISystem* ui, u64 family, u64 fallback);
// The "os-system" family, made on first use.
u64 ui_system_font_family(UISystem* ui);
// The face of a style (OS-backed: weight rounded to 100..900, up to 16 cached faces), or null.
UIFontFace* ui_family_face(UISystem* ui, u64 family, u32 style);
// The font handle of a family's style; 0 for a stale family or a face without a font.
u64 ui_family_font(UISystem* ui, u64 family, u32 style);
// The font handle of the weight of a family, loaded on first use.
u64 ui_font_family_weight(UISystem* ui, u64 family, u32 weight);

// ---- Lookup ------------------------------------------------------------------------------------

UIFont* ui_font_get(const UISystem* ui, u64 handle);
UIFont* ui_font_at(const UISystem* ui, u32 slot);
u32 ui_font_slot_of(const UISystem* ui, const UIFont* font);
UIFontFamily* ui_font_family_get(const UISystem* ui, u64 handle);
u64 ui_font_family_handle(const UISystem* ui, u32 slot);
UIResolvedFont ui_resolve_font(UISystem* ui, u16 font_id, u32* out_slot);
// A glyph the resolved font lacks: the family's fallback order, the platform's face, the system
// family. Sets the font that holds it (the resolved font when none does).
const MsdfGlyph* ui_glyph_lookup_fallback(UISystem* ui, const UIResolvedFont* resolved, u32 cp, UIFont** out_font);
const MsdfGlyph* ui_platform_fallback_glyph(UISystem* ui, const UIResolvedFont* resolved, u32 cp, UIFont** out_font);

// ---- Index lookups -----------------------------------------------------------------------------

u32 ui_font_index_glyph_count(const UIFontBlobAsset* index);
const MsdfGlyph* ui_font_index_glyphs(const UIFontBlobAsset* index);
const MsdfGlyph* ui_font_index_glyph(const UIFontBlobAsset* index, u32 cp);
// The same for a font's own index, through its direct table below UI_FONT_DIRECT_GLYPHS (made
// on first use by the out-of-line form).
const MsdfGlyph* ui_font_glyph_slow(UISystem* ui, UIFont* font, u32 cp);
static inline const MsdfGlyph* ui_font_glyph(UISystem* ui, UIFont* font, u32 cp) {
  const UIFontBlobAsset* index = font->index;
  if (cp < UI_FONT_DIRECT_GLYPHS && index && font->direct_for == index) {
    u32 at = font->direct[cp];
    return at ? (const MsdfGlyph*)((const u8*)&index->glyphs + index->glyphs.offset) + (at - 1) : nullptr;
  }
  return ui_font_glyph_slow(ui, font, cp);
}
// Kerning of a glyph pair of a font's own index in em, printable ASCII pairs from a table (made on
// first use by the out-of-line form).
f32 ui_font_kerning_slow(UISystem* ui, UIFont* font, const MsdfGlyph* left, const MsdfGlyph* right);
static inline f32 ui_font_kerning(UISystem* ui, UIFont* font, const MsdfGlyph* left, const MsdfGlyph* right) {
  u32 l = left->codepoint - 0x20u, r = right->codepoint - 0x20u;
  if (l < 95u && r < 95u && font->kerning_for == font->index) return (f32)font->ascii_kerning[l * 95u + r] * font->index->kern_scale;
  return ui_font_kerning_slow(ui, font, left, right);
}
// The pair cache's slot of a glyph pair of a font's own index (positions below 0xffff) and its key.
static inline u64* ui_font_pair_slot(UIFont* font, const MsdfGlyph* left, const MsdfGlyph* right, u32* key) {
  const UIFontBlobAsset* index = font->index;
  const MsdfGlyph* g = (const MsdfGlyph*)((const u8*)&index->glyphs + index->glyphs.offset);
  u64 l = (u64)(left - g), r = (u64)(right - g);
  if (l >= 0xffffu || r > 0xffffu) return nullptr;
  *key = (u32)((l + 1) << 16 | r);
  return &font->pair_kerning[(*key * 2654435761u) >> 22];
}
// Kerning of a glyph pair in em (0 without a pair).
f32 ui_font_index_kerning(const UIFontBlobAsset* index, const MsdfGlyph* left, const MsdfGlyph* right);
// Baseline (from the top of the line) and the space below it at `size`, in whole pixels.
void ui_font_index_line_metrics(const UIFontBlobAsset* index, f32 size, f32* baseline, f32* below);
// Null when the cooked index may be used, else the name of the failed check (logged once as an
// ERROR naming `asset_name`).
const char* ui_font_index_refusal(const void* bytes, u64 length, const char* asset_name);
// The page states of a cooked font (once; page 0 pinned).
void ui_font_pages_init(UISystem* ui, UIFont* font);
// Texture of a glyph's page for drawing: 0 while it is not ready. Marks a cooked page used.
u64 ui_font_page_for_draw(UISystem* ui, UIFont* font, u32 page);
// The page texture a glyph key (font slot << 16 | page) names, 0 when there is none.
u64 ui_font_key_texture(UISystem* ui, u32 key);
// Completion of a page load (the asset system's callback; tests call it with their own bytes).
void ui_font_page_arrived(UISystem* ui, u32 slot, u32 page, u64 asset, const void* bytes, u64 length);
// Completion of a cooked index (the asset system's callback; tests call it with their own bytes).
void ui_font_index_arrived(UISystem* ui, u32 slot, u64 asset, const void* bytes, u64 length);
