// The Alt read-outs: while an Alt key is held over a die, a panel with its kind and its face in
// large type; over a face-up card or the top card of a face-up deck, a zoom with the card's face
// image, its name and size preset and its tags. Main lane, inside the UI frame.
#pragma once

#include "tabletop/ui/tt_ui_kit.h"

// Where the face images come from: the standard deck's painted faces and the custom decks' faces
// (either may be null; a handle of 0xFFFFFFFF or below counts as none).
struct TtZoomFaces {
  u64 (*standard)(void* user, u32 card);
  u64 (*custom)(void* user, u32 deck, u32 card);
  void* user;
};

// The card zoom's image size for a size preset (0 Poker, 1 Bridge, 2 Tarot, 3 Mini, 4 Square;
// taken modulo 5) and the deck's landscape flag: 260 wide for landscape, else 200, the height from
// the preset's proportions within 140..340.
void tt_card_zoom_size(u32 preset, u32 landscape, f32* width, f32* height);
const char* tt_card_preset_name(u32 preset);

// Draws at most one of the two read-outs for this frame.
void tt_die_face_panel(TtUiKit* kit, const TtZoomFaces* faces, const InputSnapshot* input);
