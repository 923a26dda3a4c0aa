// The voice panel: the player's voice controls (join, push-to-talk or open microphone, mute, noise
// suppression, the system echo canceller, the microphone test, volume), the microphone level and
// each seat's speaking state and mute. Drawn in the UI pass while the panel is shown.
#pragma once

#include "lib/base/base_types.h"

struct AudioSystem;
struct InputSnapshot;
struct TtNet;
struct TtUiKit;

void tt_voice_panel(TtUiKit* kit, const InputSnapshot* input, const TtNet* net, AudioSystem* audio);
