// The fallback chain of a face: the family's further names and fallback families, the platform's
// face for a code point (asked once per code point, family and style, answers cached, "none"
// included), and the system family last.
#include "engine/ui/ui_font_internal.h"

#include "os/core/os_core.h"

#include <string.h>

// Accepts a null font and a cooked font whose index has not arrived; both count as lacking the
// glyph. In those cases *glyph is left unwritten, so callers may read it only after a true result.
static bool ui__index_has(const UIFont* f, u32 cp, const MsdfGlyph** glyph) {
  if (!f || !f->index) return false;
  *glyph = ui_font_index_glyph(f->index, cp);
  return *glyph != nullptr;
}

// Candidates of the family's own order (names after the chosen one, then fallback families).
static u32 ui__own_candidates(const UIFontFamily* fam) {
  // Candidate numbers are positions in one sequence: later names, then fallback families, then the
  // system family. With 4 names, name 1 chosen and 2 fallback families, candidates 0 and 1 are
  // names 2 and 3, candidates 2 and 3 are the families, and 4 is the system family. Faces store
  // these numbers, so they fit only the lists they were counted from.
  u32 names = fam->name_count && fam->names_resolved && fam->chosen_name < fam->name_count ? fam->name_count - fam->chosen_name - 1 : 0;
  return names + fam->fallback_count;
}

// The first opened fallback font of the face with a candidate number in [first, end) that holds cp.
static const MsdfGlyph* ui__face_fallback_find(UISystem* ui, const UIFontFace* face, u32 cp, u32 first, u32 end, UIFont** out) {
  for (u32 i = 0; i < face->fallback_count; i++) {
    const UIFontFallback* fb = &face->fallbacks[i];
    // The range keeps the system family's font out of the first pass, so the platform's face for
    // the code point is asked before it.
    if (fb->candidate < first || fb->candidate >= end) continue;
    UIFont* f = ui_font_get(ui, fb->font);
    const MsdfGlyph* g;
    if (ui__index_has(f, cp, &g)) {
      *out = f;
      return g;
    }
  }
  return nullptr;
}

// Finds a font already in the chain by its handle or, for a nonzero hash, by its content, since
// two platform names can open the same face. Cached fallbacks are compared as well as the primary
// font.
static bool ui__chain_knows(UISystem* ui, const UIFontFace* face, u64 font, u64 hash) {
  if (font == face->font) return true;
  const UIFont* primary = ui_font_get(ui, face->font);
  if (hash && primary && primary->content_hash == hash) return true;
  for (u32 i = 0; i < face->fallback_count; i++) {
    if (face->fallbacks[i].font == font) return true;
    const UIFont* f = ui_font_get(ui, face->fallbacks[i].font);
    if (hash && f && f->content_hash == hash) return true;
  }
  return false;
}

// Opens candidate c of the face: its font handle, or 0 when unavailable. A cooked family whose
// asset is still loading sets `pending` (the candidate is tried again later).
static u64 ui__open_candidate(UISystem* ui, const UIResolvedFont* r, u32 c, bool* pending) {
  UIFontFamily* fam = r->family;
  u32 own = ui__own_candidates(fam);
  u32 names = own - fam->fallback_count;
  if (c < names) {
    OsFontDesc d = ui_font_os_desc(fam->names[fam->chosen_name + 1 + c], r->face->style);
    Arena* arena = nullptr;
    OsFont* font = ui_open_system_font(&d, &arena);
    if (!font) return 0;
    // Checked before the font gets a slot. Nothing else owns the font or its arena yet, so both
    // must be released here; past this point ui_load_os_font takes them over.
    if (ui__chain_knows(ui, r->face, 0, os_font_hash(font))) {
      os_font_release(font);
      arena_destroy(arena);
      return 0;
    }
    return ui_load_os_font(ui, font, arena, fam->cache_folder ? fam->cache_folder : (ui->font_cache_enabled ? ui->font_cache_dir : nullptr));
  }
  if (c < own) {
    u64 other = fam->fallback_families[c - names];
    const UIFontFamily* of = ui_font_family_get(ui, other);
    if (other == r->family_handle || !of) return 0;
    // Only a cooked family can be pending. Returning a plain 0 here would make the caller step
    // past the candidate and never try it again for this face.
    if (!of->os_backed && of->asset_state == UI_FONT_FAMILY_LOADING) {
      *pending = true;
      return 0;
    }
    return ui_family_font(ui, other, r->face->style);
  }
  u64 system = ui_system_font_family(ui);
  if (system == r->family_handle) return 0;
  return ui_family_font(ui, system, r->face->style);
}

// Opens the face's next candidates below `end`, stopping at the first that holds cp or at one
// still loading (`pending`).
static const MsdfGlyph* ui__face_open_fallbacks(UISystem* ui, const UIResolvedFont* r, u32 cp, u32 end, UIFont** out, bool* pending) {
  UIFontFace* face = r->face;
  // next_candidate only moves forward, so each candidate is opened at most once per face, whatever
  // code points are asked for later.
  while (face->next_candidate < end) {
    if (face->fallback_count >= UI_FONT_FACE_FALLBACKS) {
      LOG_WARN("ui", "ui font fallback: % keeps % fallback fonts at most; the rest of its order is not opened", r->family->name.value,
               UI_FONT_FACE_FALLBACKS);
      // 0xff lies above any candidate number, so the loop is never entered again for this face and
      // the warning is not repeated. The system family, as the last candidate, is then not opened
      // either.
      face->next_candidate = 0xff;
      return nullptr;
    }
    u32 c = face->next_candidate;
    u64 start = os_time_ns();
    u64 font = ui__open_candidate(ui, r, c, pending);
    // Leaves before the increment, so the next lookup starts again at this same candidate.
    if (*pending) return nullptr;
    face->next_candidate++;
    if (!font || ui__chain_knows(ui, face, font, 0)) continue;
    // Kept even when it lacks cp: later code points, or an index that arrives later, are then
    // served by ui__face_fallback_find without opening anything.
    face->fallbacks[face->fallback_count++] = UIFontFallback{font, (u8)c};
    LOG_INFO("ui", "ui font fallback: % opened fallback % (candidate %) for U+% in % ms", r->family->name.value, face->fallback_count, c,
             fmt_hex(cp), fmt_f64(os_ns_to_ms(os_elapsed_ns(os_time_ns(), start)), 2));
    UIFont* f = ui_font_get(ui, font);
    const MsdfGlyph* g;
    if (ui__index_has(f, cp, &g)) {
      *out = f;
      return g;
    }
  }
  return nullptr;
}

// ---- Platform fallback cache -------------------------------------------------------------------

static u64 ui__mix(u64 k) {
  // The table index comes from the low bits, while style and family sit high in the key. The
  // shifts fold the high half down so that these also spread the entries.
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdull;
  return k ^ (k >> 33);
}

static void ui__fallback_place(UIFontState* s, u32 entry) {
  u64 h = ui__mix(s->fallback_entries[entry].key);
  u32 mask = s->fallback_slot_count - 1;
  // Linear probing with a mask, so the slot count must be a power of two (64, then doubled) and a
  // free slot must exist, which ui__fallback_insert ensures before it places an entry.
  for (u32 i = (u32)h & mask;; i = (i + 1) & mask)
    if (s->fallback_slots[i].entry == 0xffffffffu) {
      s->fallback_slots[i] = UIFallbackSlot{(u32)h, entry};
      return;
    }
}

static void ui__fallback_slots(UIFontState* s, u32 count) {
  s->fallback_slots = (UIFallbackSlot*)arena_alloc(s->names_arena, (u64)count * sizeof(UIFallbackSlot), 8, 0);
  // Filling with 0xff bytes makes every entry 0xffffffff, the mark of an empty slot. The previous
  // table is not freed; it stays in the arena.
  memset(s->fallback_slots, 0xff, (u64)count * sizeof(UIFallbackSlot));
  s->fallback_slot_count = count;
  for (u32 e = 0; e < s->fallback_entry_count; e++) ui__fallback_place(s, e);
}

static bool ui__fallback_find(UIFontState* s, u64 key, u64* font) {
  // Before the first insert there is no table, and the mask computed from a count of 0 would index
  // a null array.
  if (!s->fallback_slot_count) return false;
  u64 h = ui__mix(key);
  u32 mask = s->fallback_slot_count - 1;
  for (u32 i = (u32)h & mask;; i = (i + 1) & mask) {
    const UIFallbackSlot* slot = &s->fallback_slots[i];
    if (slot->entry == 0xffffffffu) return false;
    if (slot->hash == (u32)h && s->fallback_entries[slot->entry].key == key) {
      *font = s->fallback_entries[slot->entry].font;
      return true;
    }
  }
}

// Does not look for an existing key, so the caller must have missed in ui__fallback_find first.
static void ui__fallback_insert(UIFontState* s, u64 key, u64 font) {
  if (!s->fallback_slot_count) ui__fallback_slots(s, 64);
  if (s->fallback_entry_count == s->fallback_entry_capacity) {
    u32 grown = s->fallback_entry_capacity ? s->fallback_entry_capacity * 2 : 32;
    UIFallbackEntry* e = (UIFallbackEntry*)arena_alloc(s->names_arena, (u64)grown * sizeof(UIFallbackEntry), 8, 0);
    if (s->fallback_entry_count) memcpy(e, s->fallback_entries, (u64)s->fallback_entry_count * sizeof(UIFallbackEntry));
    s->fallback_entries = e;
    s->fallback_entry_capacity = grown;
  }
  // Keeps the table under half full: 64 slots hold 31 entries, and the 32nd gives 2 * 32 + 2 = 66
  // and doubles them. This runs before the count grows because the rebuild places every counted
  // entry, and the new one is not written yet.
  if (2 * (s->fallback_entry_count + 1) + 2 > s->fallback_slot_count) ui__fallback_slots(s, s->fallback_slot_count * 2);
  u32 entry = s->fallback_entry_count++;
  s->fallback_entries[entry] = UIFallbackEntry{key, font};
  ui__fallback_place(s, entry);
}

const MsdfGlyph* ui_platform_fallback_glyph(UISystem* ui, const UIResolvedFont* r, u32 cp, UIFont** out) {
  UIFontState* s = ui->fonts;
  u32 style = r->face ? r->face->style : 400u;
  u32 weight = style & 0xffffu, italic = (style >> 16) & 0xffu ? 1u : 0u, stretch = (style >> 24) & 0xffu;
  u64 family_slot = r->family_handle ? (u32)r->family_handle : 0;
  // Bits 0-20 hold the code point, 21-30 the weight, 31 italic, 32-35 the stretch, and the family
  // starts at bit 36. U+4E2D at weight 700 in family slot 2 gives 0x2057804E2D.
  u64 key = (u64)(cp & 0x1fffffu) | ((u64)((weight & 0x3ffu) | italic << 10 | (stretch & 15u) << 11) | family_slot << 15) << 21;
  u64 font = 0;
  if (!ui__fallback_find(s, key, &font)) {
    // Only scalar values reach the platform: surrogates and values past U+10FFFF have no face.
    if ((cp < 0xD800 || cp >= 0xE000) && cp <= 0x10FFFF) {
      const UIFontFamily* fam = r->family;
      const char* name = fam ? ui_font_family_current_name(fam) : nullptr;
      OsFontDesc d = ui_font_os_desc(name ? name : (fam && fam->platform_name ? fam->platform_name : nullptr), style);
      u64 start = os_time_ns();
      Arena* arena = font_runtime_arena_create();
      s->platform_queries++;
      OsFont* found = os_dwrite_factory(&d, cp);
      if (found) {
        const char* folder = fam && fam->cache_folder ? fam->cache_folder : (ui->font_cache_enabled ? ui->font_cache_dir : nullptr);
        font = ui_load_os_font(ui, found, arena, folder);
        LOG_INFO("ui", "ui font fallback: % opened the platform's face for U+% in % ms", fam ? fam->name.value : "<none>", fmt_hex(cp),
                 fmt_f64(os_ns_to_ms(os_elapsed_ns(os_time_ns(), start)), 2));
      } else {
        arena_destroy(arena);
      }
    }
    // Also stores 0, for a face not found and for values that are not scalar, so the same question
    // does not reach the platform twice.
    ui__fallback_insert(s, key, font);
  }
  UIFont* f = ui_font_get(ui, font);
  const MsdfGlyph* g;
  // The cached answer is a font, not a glyph, so its index is still searched, and a font without
  // the glyph counts as a miss.
  if (ui__index_has(f, cp, &g)) {
    *out = f;
    return g;
  }
  return nullptr;
}

const MsdfGlyph* ui_glyph_lookup_fallback(UISystem* ui, const UIResolvedFont* r, u32 cp, UIFont** out) {
  *out = r->font;
  // Without a face or family there is no chain to walk, and the platform is not asked either.
  if (!r->face || !r->family) return nullptr;
  // n is both the end of the family's own candidates and the number of the system family.
  u32 n = ui__own_candidates(r->family);
  // Fonts already opened are searched first, so a new font is opened only when none of them has
  // the glyph.
  const MsdfGlyph* g = ui__face_fallback_find(ui, r->face, cp, 0, n, out);
  if (g) return g;
  bool pending = false;
  g = ui__face_open_fallbacks(ui, r, cp, n, out, &pending);
  if (g) return g;
  // A candidate of the family's own order still loading: the later steps wait for it.
  if (pending) {
    *out = r->font;
    return nullptr;
  }
  g = ui_platform_fallback_glyph(ui, r, cp, out);
  if (g) return g;
  g = ui__face_fallback_find(ui, r->face, cp, n, n + 1, out);
  if (g) return g;
  g = ui__face_open_fallbacks(ui, r, cp, n + 1, out, &pending);
  if (g) return g;
  *out = r->font;
  return nullptr;
}
