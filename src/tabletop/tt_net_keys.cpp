// A guest's piece keys, read from the frame's input.
#include "tabletop/tt_net_keys.h"

#include "engine/input/input_events.h"
#include "engine/input/input_snapshot.h"
#include "tabletop/tt_net_table.h"

// Adds one to a counter for each of five keys pressed this frame, using a table that pairs a key
// code with a pointer to member. Codes are offsets from QX_KEY_A, so Q is QX_KEY_A + 16. Counts
// add up across calls, as nothing is reset here.
void tt_net_local_keys(TtNetLocalInput* local, const InputSnapshot* in, bool typing) {
  if (!local || !in || typing) return;
  struct Key {
    u32 key;
    u32 TtNetLocalInput::*count;
  };
  static const Key keys[5] = {{QX_KEY_A + ('Q' - 'A'), &TtNetLocalInput::rot_left},
                              {QX_KEY_A + ('E' - 'A'), &TtNetLocalInput::rot_right},
                              {QX_KEY_A + ('F' - 'A'), &TtNetLocalInput::flip},
                              {QX_KEY_A + ('R' - 'A'), &TtNetLocalInput::roll},
                              {QX_KEY_A + ('L' - 'A'), &TtNetLocalInput::lock_toggle}};
  for (const Key& k : keys)
    if (in->keys[k.key].pressed) local->*k.count += 1;
}
