// The keyboard layer: the player's letter bindings, the modal layers and their focus ring, the
// global shortcuts (Ctrl+K, Ctrl+S, Escape, Home), the hot-seat curtain, key capture for a new
// binding and the controls page's presets.
#include "tabletop/tabletop.h"

#include "tabletop/app/tt_app.h"
#include "tabletop/tt_hud_close.h"
#include "engine/input/input_snapshot.h"

#include <string.h>

namespace {

// The letter keys are taken to be consecutive codes from here, so kLetterA + 10 is K, + 18 is S
// and + 21 is V.
const u32 kLetterA = QX_KEY_A;

// The letter is a zero-based logical letter (2 is C, 25 is Z), an index into key_bindings, not the
// physical key the player presses.
struct KeyAction {
  u32 letter;
  const char* label;
};

const KeyAction kActions[TT_KEY_ACTIONS] = {
    {0, "Pan left"},       {2, "Clone"},   {3, "Pan right"}, {4, "Rotate right"}, {5, "Flip"},
    {6, "Gizmo"},          {8, "Inspector"}, {11, "Lock"},   {13, "Notebook"},    {15, "Ping"},
    {16, "Rotate left"},   {17, "Roll / shuffle"}, {18, "Pan back"}, {19, "Chat"}, {22, "Pan forward"},
    {25, "Peek zoom"},
};

bool ctrl_down(const InputSnapshot* in) {
  return in->keys[QX_KEY_LEFT_CONTROL].down || in->keys[QX_KEY_RIGHT_CONTROL].down;
}

void clear_key(InputSnapshot* in, u32 key) { in->keys[key] = KeyState{0, 0, 0}; }

// Follows the saved chain down from the top layer until it meets layer 0 or a layer still in
// layer_mask, so focus skips panels that are already gone. The 27-step limit covers layers 0 to 26
// and ends a chain that loops, in which case nothing keeps focus.
void give_back_focus(TtAccess* a) {
  u32 layer = a->top_layer;
  for (u32 step = 0; step < 27; ++step) {
    a->focus = a->layer_saved_focus[layer];
    u32 next = a->layer_saved_layer[layer] % 27;
    a->focus_layer = next;
    if (next == 0 || (a->layer_mask >> next) & 1u) return;
    layer = next;
  }
  a->focus = 0;
}

void focus_ring(TtAccess* a, const InputSnapshot* raw) {
  if (raw->keys[QX_KEY_MOUSE_LEFT].pressed) a->focus = 0;
  bool solo = a->solo_game != 0;
  // Arrows move the focus only in a solo game; elsewhere Tab alone does.
  bool next = solo && (raw->keys[QX_KEY_RIGHT].pressed || raw->keys[QX_KEY_DOWN].pressed);
  bool prev = solo && (raw->keys[QX_KEY_LEFT].pressed || raw->keys[QX_KEY_UP].pressed);
  u32 count = a->focus_count < 512 ? a->focus_count : 512;
  if ((next || prev || raw->keys[QX_KEY_TAB].pressed) && count) {
    bool shift = raw->keys[QX_KEY_LEFT_SHIFT].down || raw->keys[QX_KEY_RIGHT_SHIFT].down;
    i32 dir = (shift || prev) ? -1 : 1;
    i32 index = -1;
    for (u32 i = 0; i < count; ++i)
      if (a->focus && a->focus_ids[i] == a->focus) index = (i32)i;
    // With nothing focused, start just outside the ring: forward goes from -1 to 0, while backward
    // with 5 entries gives (0 - 1 + 5) % 5 = 4, the last one.
    if (index < 0) index = dir > 0 ? -1 : 0;
    // Entries of layers under the top one are passed over. One full turn at most, so focus stays
    // as it was when the top layer has no entry.
    for (u32 n = 0; n < count; ++n) {
      index = (index + dir + (i32)count) % (i32)count;
      if (a->focus_layers[index] == a->top_layer) {
        a->focus = a->focus_ids[index];
        a->focus_layer = a->focus_layers[index];
        break;
      }
    }
  }
  // Enter comes from the filtered copy, so a press already cleared there activates nothing.
  a->activate = a->focus && a->input.keys[QX_KEY_ENTER].pressed ? 1u : 0u;
  a->focus_count = 0;
}

}  // namespace

// A row past the table returns null and leaves out_letter untouched; out_letter may be null.
const char* tt_key_action_label(u32 row, u32* out_letter) {
  if (row >= TT_KEY_ACTIONS) return nullptr;
  if (out_letter) *out_letter = kActions[row].letter;
  return kActions[row].label;
}

void tt_key_preset_apply(EcsWorld* world, u32 preset) {
  TtSettings* s = tt_settings(world);
  // Starting from the identity makes each preset independent of earlier rebinding.
  for (u32 i = 0; i < 26; ++i) s->key_bindings[i] = i;
  if (preset == 1) {
    s->key_bindings[12] = 25;  // logical M takes the Z key
    s->key_bindings[25] = 12;  // logical Z (Peek zoom) takes the M key
    tt_hud_toast(world, "TTS controls applied");
  }
  s->save_requested = 1;
}

void tt_ui_close_panels(TtAccess* a, u32 layer) {
  if (layer == 14) a->welcome_open = 0;
  if (layer == 15) {
    a->palette_open = 0;
    // Drops a pending capture too, or the next letter typed would become a binding.
    a->binding_letter = 0;
  }
  if (layer == 23) a->names_open = 0;
  // Clearing the bit at once stops focus from returning to this layer; the bound keeps the shift
  // within 32 bits.
  if (layer < 32) a->layer_mask &= ~(1u << layer);
}

InputSnapshot* tt_hotkeys_run(EcsWorld* world, TtAccess* a, const InputSnapshot* raw, const TtHotkeyFrame* frame) {
  TtSettings* settings = tt_settings(world);
  if (frame->client) a->welcome_open = 0;
  InputSnapshot* in = &a->input;
  if (in != raw) memcpy(in, raw, sizeof(InputSnapshot));
  a->mouse_left_down = raw->keys[QX_KEY_MOUSE_LEFT].down ? 1u : 0u;
  a->window_width = (f32)frame->width;
  a->window_height = (f32)frame->height;
  a->ui_scale = settings->ui_scale;

  // The newest stamp among the requested layers wins; on a tie the lower layer number stays.
  u32 top = 0, top_stamp = 0;
  for (u32 n = 1; n <= 26; ++n)
    if (((a->layer_request >> n) & 1u) && a->layer_stamp[n] > top_stamp) {
      top = n;
      top_stamp = a->layer_stamp[n];
    }
  a->top_layer = top;
  a->layer_mask = a->layer_request;
  // Requests last one frame, so a layer must ask again to stay in the next mask.
  a->layer_request = 0;

  // A panel holds the keys only while it is drawn: a panel that registered no layer last frame
  // (nothing draws it) is open as far as the shell's decisions go but leaves every key to the table.
  const bool welcome = a->welcome_open && ((a->layer_mask >> 14) & 1u);
  const bool palette = a->palette_open && ((a->layer_mask >> 15) & 1u);
  const bool names = a->names_open && ((a->layer_mask >> 23) & 1u);
  bool ctrl = ctrl_down(in), text = frame->text != 0;
  TableTurns* turns = tt_table_turns(world);
  u32 puzzle = turns->puzzle;
  bool hotseat_wait = puzzle == 0 && frame->hotseat_curtain;
  // Layer 13 is the one layer that may be up while the table keeps the keys.
  bool other_layer = (a->layer_mask & ~(1u << 13)) != 0;
  bool table_owns = !a->solo_game && !text && !ctrl && !names && !welcome && !palette &&
                    !other_layer && !hotseat_wait;
  TableGrab* grab = tt_table_grab(world);
  if (table_owns) {
    tt_keyboard_cursor_update(world, in, true, &a->focus);
    if (raw->keys[QX_KEY_HOME].pressed && turns->classic == 1)
      tt_camera_toggle_frame_board(world, (f32)frame->width, (f32)frame->height);
  } else {
    tt_keyboard_cursor_update(world, in, false, &a->focus);
  }

  if (hotseat_wait && !a->solo_game) {
    a->focus = 0;  // the curtain's "BtnHotseatReady" is the only element
    a->activate = raw->keys[QX_KEY_ENTER].pressed ? 1u : 0u;
    a->focus_count = 0;
    // Mouse buttons are wiped as well. This path returns before focus_ring, hence activate and
    // focus_count are set here.
    for (u32 k = 0; k < QX_KEY_COUNT; ++k) clear_key(in, k);
    return in;
  }

  if (a->solo_game) {
    if (raw->keys[QX_KEY_ESCAPE].pressed) {
      a->solo_game = 0;
      a->welcome_open = 1;
      a->focus = 0;
    }
  } else if (raw->keys[QX_KEY_ESCAPE].pressed && a->top_layer != 0) {
    // The first Escape only cancels a capture and leaves the panel open; the next one closes it.
    if (a->binding_letter) {
      a->binding_letter = 0;
    } else {
      tt_ui_close_panel(world, a, a->top_layer);
      give_back_focus(a);
    }
    clear_key(in, QX_KEY_ESCAPE);
  } else {
    bool done = false;
    if (ctrl) {
      if (raw->keys[kLetterA + 10].pressed && !puzzle) {  // K
        if (!a->palette_open) {
          a->palette_open = 1;
          a->focus = 0;
        } else {
          tt_ui_close_panels(a, 15);
        }
        done = true;
      } else if (!text && !frame->client && !(puzzle && grab->held) && raw->keys[kLetterA + 18].pressed) {  // S
        tt_table_intent(world)->save_table = 1;
        clear_key(in, kLetterA + 18);
        done = true;
      }
    }
    if (!done && a->binding_letter == 0 && !ctrl && !text) {
      // Reads raw because in is being overwritten: with M and Z swapped, in's M already holds Z's
      // state when Z's turn comes.
      for (u32 l = 0; l < 26; ++l) in->keys[kLetterA + l] = raw->keys[kLetterA + (settings->key_bindings[l] % 26)];
    } else if (!done && a->binding_letter >= 1 && a->binding_letter <= 26) {
      for (u32 p = 0; p < 26; ++p) {
        if (!raw->keys[kLetterA + p].pressed) continue;
        u32 b = a->binding_letter - 1;
        // Whichever letter held this key takes the old key of the letter being bound, so no two
        // letters share one. From the identity, binding M (12) to Z (25) gives Z key 12 and M key
        // 25.
        for (u32 j = 0; j < 26; ++j)
          if (settings->key_bindings[j] == p) {
            settings->key_bindings[j] = settings->key_bindings[b];
            break;
          }
        settings->key_bindings[b] = p;
        settings->save_requested = 1;
        a->binding_letter = 0;
        tt_hud_toast(world, "Key binding saved");
        break;
      }
    }
  }

  focus_ring(a, raw);

  // The Ctrl+K test is needed because palette was computed before the chord toggled the panel. An
  // activating Enter is withheld from the table likewise; mouse buttons pass through.
  if (a->solo_game || puzzle || palette || welcome || names ||
      (frame->deck_search_open && !text) || a->activate || (ctrl && raw->keys[kLetterA + 10].pressed)) {
    for (u32 k = 0; k < QX_KEY_COUNT; ++k)
      if (k != QX_KEY_MOUSE_LEFT && k != QX_KEY_MOUSE_RIGHT && k != QX_KEY_MOUSE_MIDDLE) clear_key(in, k);
  }
  // Push-to-talk: the voice key (V, through the letter bindings) held in the filtered input; the
  // voice step takes the flag.
  if (in->keys[kLetterA + 21].down) tt_table_intent(world)->push_to_talk = 1;
  return in;
}
