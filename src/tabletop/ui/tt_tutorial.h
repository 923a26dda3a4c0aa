// The tutorial and the opening guides: a coach card that walks the player through the table one
// step at a time. The general tutorial (guide 0) teaches grabbing, rotating, flipping, rolling,
// drawing cards and the camera in six steps; the classic games' guides (1..6: chess, checkers,
// backgammon, go, dominoes, mahjong) walk through the first move; the terrain and blank-table
// guides (7, 8 and above) lead to the first placed piece. Each step completes when the player does
// what it asks, or by the card's Next button. Main lane.
#pragma once

#include "tabletop/ui/tt_ui_kit.h"

enum : u32 { TT_GUIDE_GENERAL = 0, TT_GUIDE_TERRAIN = 7, TT_GUIDE_BLANK = 8 };

// The guide's memory beside the UX state (resource "TtTutorialState").
struct TtTutorialState {
  u32 opening_guide;    // which script runs (values above)
  u32 deck_armed;       // the drawing step has taken the deck count it started with
  u32 deck_start;       // the HUD's deck_card_count when the drawing step started
};

TtTutorialState* tt_tutorial_state(EcsWorld* world);
// Steps of a script: 6 for the general tutorial, 3 for every guide.
u32 tt_tutorial_step_count(u32 guide);
// The card's title and body for a script's step ("" for a guide that has none): literals that
// live for the run.
void tt_tutorial_texts(u32 guide, u32 step, const char** title, const char** body);
// Starts a script at its first step (the tutorial runs whether or not it was done before).
void tt_tutorial_start(EcsWorld* world, u32 guide);
// Per frame before the UI pass: follows a change of classic game (that game's guide starts unless
// the tutorial is done or a puzzle is loaded; the rules close) and completes the running step when
// the player did what it asks; the last step marks the tutorial done with a toast.
void tt_tutorial_step_update(EcsWorld* world, const InputSnapshot* input);
// The card (panel "TutorialCard"), drawn while the tutorial runs and the shell's copy of that flag
// (TtAccess.tutorial_open, taken before the UI pass) is set.
void tt_tutorial_card(TtUiKit* kit, const InputSnapshot* input);
