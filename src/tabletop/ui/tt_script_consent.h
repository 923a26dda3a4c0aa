// The prompt for a downloaded table's script: its name and the first digits of its SHA-256, with
// "Run script" and "Don't run"; when the script runtime cannot confine it, the prompt says why and
// offers only "Don't run". Main lane, inside the UI frame.
#pragma once

#include "tabletop/tt_script_consent.h"
#include "tabletop/ui/tt_ui_kit.h"

// The prompt's texts for the waiting script (the buttons are fixed).
void tt_script_consent_title(const TtScriptConsent* consent, char* out, u32 capacity);
void tt_script_consent_detail(const TtScriptConsent* consent, char* out, u32 capacity);
// Draws the prompt while one waits; the player's answer this frame (TT_SCRIPT_CONSENT_RUN or
// TT_SCRIPT_CONSENT_SKIP), else TT_SCRIPT_CONSENT_UNKNOWN.
TtScriptConsentAnswer tt_script_consent_prompt(TtUiKit* kit, const InputSnapshot* input, f32 width, f32 height);
