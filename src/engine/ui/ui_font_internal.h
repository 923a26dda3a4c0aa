// The UI's font state and the helpers its font sources share.
#pragma once

#include "engine/ui/ui_font.h"
#include "engine/ui/ui_gpu.h"
#include "engine/ui/ui_internal.h"
#include "os/desktop/os_font.h"

struct UIFontLoad {
  UISystem* ui;
  u32 slot;
};

struct UIFontRetire {
  u64 texture;
  u64 asset;
  u64 release_frame;
};

// Platform fallback cache: slots {low 32 bits of the hash, entry index} (0xFFFFFFFF = free).
struct UIFallbackSlot {
  u32 hash;
  u32 entry;
};
struct UIFallbackEntry {
  u64 key;
  u64 font;
};

struct UIFontState {
  UIFont* fonts;
  u32 font_count, font_capacity, font_max;
  UIFontFamily* families;
  u32 family_count, family_capacity, family_max;
  Arena* font_arena;    // "ui: fonts"
  Arena* family_arena;  // "ui: font families"
  Arena* names_arena;   // copies of names and folders, page records, load records
  u64 system_family;
  FontTextureApi textures;
  // Cooked pages.
  u64 resident_bytes;
  u32 page_budget;
  u32 page_loads;
  Arena* retire_arena;  // "ui: font page retire"
  UIFontRetire* retire;
  u32 retire_count, retire_capacity;
  u32 runtime_flushes;
  u64 content_counter;
  u32 measure_generation;  // counts the arrivals (a font index, a family) that change measured widths
  // The walk's last resolved fonts by font id (a frame draws in a few), each kept for the frame it
  // was resolved in while the font and family counts, the system family and the arrivals count
  // stay; only whole resolutions (a font, its face and the face's font) are kept.
  struct UIWalkFont {
    u64 frame, system_family;
    u32 font_count, family_count, generation;
    u16 font_id, valid;
    UIResolvedFont resolved;
  } walk_fonts[4];
  u32 walk_font_next;
  // Platform fallback.
  UIFallbackSlot* fallback_slots;
  u32 fallback_slot_count;
  UIFallbackEntry* fallback_entries;
  u32 fallback_entry_count, fallback_entry_capacity;
  u32 platform_queries;
  // Text drawing: the current element transform block and clip number of the walk, the frame's
  // glyph draws and uploaded glyphs (frame storage), and the test switch that draws without textures.
  f32 text_basis[4];
  f32 text_perspective[4];
  f32 text_clip;
  u32 draw_without_textures;
  struct UIGlyphDraw** draws;
  u32 draw_count, draw_capacity;
  u8* frame_glyphs;
  u32 frame_glyph_count, frame_glyph_capacity;
  struct UIGlyphInstance* stage;  // the run being staged: the frame's glyphs past their count
  f32 unit[256], linear[256];     // k / 255 and that in linear light (made on first use)
  u32 linear_ready;
  // Text styles' fill and outline channels (their bits) and those in linear light, in 32 slots
  // found by a hash of the bits: a frame's texts come in a few dozen styles (labels, hints, titles,
  // shadow layers) that a handful of slots taken in turn kept missing. Slots with uniform_ready's
  // bit clear are empty; a style replaces whatever its slot held.
  u32 uniform_keys[32][6];
  f32 uniform_linear[32][6];
  u32 uniform_ready;
  u32 frame_glyph_hint, draw_hint;  // the last frame's counts: the next frame's first reservation
  u32* stage_keys;  // the glyph keys of a text command's staged run (from the UI's arena, grown with the staging)
  u32 stage_key_capacity;
  u64 draws_frame;
  // The frame's glyph draw records, taken from blocks of frame storage (the rest of the last block).
  struct UIGlyphDraw* draw_block;
  u32 draw_block_left;
  // Facts of the walk in progress (walk_open set by ui_text_walk_begin): the GPU frame the glyph
  // buffer counts by does not change within one walk.
  u32 walk_open;
  u64 walk_gpu_frame;
  // The page texture the walk found last for a text's first glyph (a drawable one: pages and their
  // textures change only between walks).
  UIFont* walk_page_font;
  u32 walk_page;
  u64 walk_page_texture;
  // The glyph constants of the font index the walk took up last (page size, range, square pages).
  const UIFontBlobAsset* walk_consts_index;
  f32 walk_page_width, walk_page_height, walk_range;
  u32 walk_side_pages;
  UIPassPipeline text_pipelines;  // "ui_text" for the pass being recorded
  u64 card_families[2];  // the text card's DejaVu Sans and Liberation Sans
};

// A font's slot and the font in a slot, inline for the text walk (ui_font_slot_of and ui_font_at).
static inline u32 ui__font_slot(const UIFontState* s, const UIFont* font) { return (u32)(font - s->fonts); }
static inline UIFont* ui__font_in_slot(const UIFontState* s, u32 slot) {
  return s && slot < s->font_count ? &s->fonts[slot] : nullptr;
}

OsFontDesc ui_font_os_desc(const char* family, u32 style);
const char* ui_font_family_current_name(const UIFontFamily* fam);
