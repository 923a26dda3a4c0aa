// A guest's piece keys: the presses of Q, E, F, R and L counted into the input the host acts on.
#pragma once

struct InputSnapshot;
struct TtNetLocalInput;

// Adds this frame's presses of Q, E, F, R and L to rot_left, rot_right, flip, roll and lock_toggle;
// nothing while a text field has the keyboard.
void tt_net_local_keys(TtNetLocalInput* local, const InputSnapshot* input, bool typing);
