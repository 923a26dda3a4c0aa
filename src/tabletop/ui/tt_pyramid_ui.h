// The pyramid solitaire screen: the full-screen view with the pyramid's seven rows, the stock and
// the waste, the side column with the rules, the selection and the refusal message, and the
// replay, new deal and back buttons. The game's progress lives in the settings and is saved when it
// changes. Also the solo games' one-line label. Main lane, inside the UI frame.
#pragma once

#include "tabletop/tt_pyramid.h"
#include "tabletop/ui/tt_ui_kit.h"

struct TtSettings;

// The card pictures: `face` returns the UI image of card 0..51, or of the card back for 52
// (0 when there is none: the card shows its frame only).
struct TtPyramidFaces {
  u64 (*face)(void* user, u32 card);
  void* user;
};

// The game being played, restored from the settings when the screen opens.
struct TtPyramidScreen {
  TtPyramidGame game;
  u32 queued_card;  // a position clicked from the console + 1 (0 none), played by the next frame
  u32 queued_draw;  // the stock clicked from the console
  const char* settings_file;  // where a changed frame writes the settings at once (null: the caller saves)
};

// A card clicked from the console (position 0..51), played by the next frame as the player's
// click: false, with the reason, when that card cannot be played now.
bool tt_pyramid_screen_click(TtPyramidScreen* screen, u32 position, const char** reason);
// The stock clicked from the console: false, with the reason, when nothing can be drawn.
bool tt_pyramid_screen_click_stock(TtPyramidScreen* screen, const char** reason);

// Opens the screen from the welcome panel: resumes the stored deal or deals a new one (stored and
// saved); the keyboard focus cleared; the solo screen set to pyramid solitaire.
void tt_pyramid_screen_open(TtAccess* access, TtPyramidScreen* screen, TtSettings* settings, u64 clock_ns);

// One frame of the screen: builds it and carries out the player's card, stock and button choices;
// a change is stored in the settings and written to the screen's settings file at the end of the
// frame (without one, the settings' save request is left set).
void tt_pyramid_screen(TtUiKit* kit, TtPyramidScreen* screen, TtSettings* settings, const TtPyramidFaces* faces,
                       const InputSnapshot* input);

// Opens a solo game's screen: a floating element over the whole window (W x H UI units), above every
// table panel, its children top to bottom; the caller closes it.
void tt_classic_screen_open(TtUiKit* kit, UIElementId id, f32 width, f32 height, UIColor background);

// The settings written at once when a solo screen's frame asked for it, and the request cleared; with
// no file the request stays for the caller.
void tt_classic_settings_flush(TtSettings* settings, const char* file);

// One line of text in the solo games' style (copied into the frame's storage).
void tt_classic_label(TtUiKit* kit, const char* text, f32 size, bool bold);
