/*
 * Draws the voice panel and applies its button presses in one call. While the elements are laid
 * out, each press is only noted in a local; the voice state is changed after the panel has been
 * closed, so the whole panel shows one consistent state and a press becomes visible on the next
 * draw. Every element opened must be closed in reverse order, including those opened by the row,
 * header and bar helpers.
 */
#include "tabletop/voice/tt_voice_panel.h"

#include "lib/base/base_format.h"
#include "tabletop/tabletop.h"
#include "tabletop/tt_net.h"
#include "tabletop/ui/tt_tool_panels.h"
#include "tabletop/ui/tt_ui_kit.h"
#include "tabletop/voice/tt_voice_control.h"
#include "tabletop/voice/tt_voice_game.h"

// Leaves its element open, so the caller must close it. That is what lets the level fill be nested
// inside the background bar.
static void bar(TtUiKit* kit, const char* id, UISizingAxis width, UIColor color) {
  UIElementDesc d = {};
  d.id = ui_id(id);
  d.width = width;
  d.height = UISizingAxis{5, 5, LAY_SIZING_FIXED};
  d.background_color = color;
  d.corner_radius = UICornerRadii{3, 3, 3, 3};
  lay_open_element();
  tt_ui_open(kit, &d);
}

void tt_voice_panel(TtUiKit* kit, const InputSnapshot* in, const TtNet* net, AudioSystem* audio) {
  TtVoiceState* v = kit ? tt_voice_find(kit->world) : nullptr;
  if (!v || !v->panel_shown) return;
  const TtToolBox box = {10, 10, 10, 10, 8, UIColor{16, 19, 25, 242}, 10, UIColor{88, 212, 152, 185}, 1};
  tt_tool_panel_open(kit, ui_id("VoicePanel"), 312, &box, LAY_ATTACH_RIGHT_BOTTOM, UIVec2{-176, -54});
  tt_tool_header_open(kit, "VoiceHdr", "VOICE CHAT (HOLD V)", 12, UIColor{138, 240, 188, 255});
  bool close = tt_ui_button(kit, in, ui_id("BtnVoiceClose"), "X", false) != 0;
  lay_close_element();

  char text[128];
  // The second argument tells whether there is a room, by the same test of an 8-character code
  // that the frame step uses.
  tt_voice_status_text(v, net && net->room_code.len == 8, text, sizeof text);
  tt_tool_text(kit, text, 10, 400, v->voice_connected ? UIColor{124, 236, 178, 255} : UIColor{182, 192, 208, 255});

  tt_tool_row_open(kit, ui_id("VoiceCtrlRow"), 6, true);
  bool join = tt_ui_button(kit, in, ui_id("BtnVoiceJoin"), v->enabled ? "Leave Voice" : "Join Voice", v->enabled != 0) != 0;
  bool always = tt_ui_button(kit, in, ui_id("BtnVoiceAlwaysOn"), v->always_on ? "Always-On" : "PTT (V)", v->always_on != 0) != 0;
  // The highlight is the reverse of the flag here: the button is lit while the microphone is live,
  // whereas its neighbours are lit while their own flag is set.
  bool self = tt_ui_button(kit, in, ui_id("BtnVoiceSelfMute"), v->self_muted ? "Muted" : "Mic Live", !v->self_muted) != 0;
  lay_close_element();
  tt_tool_row_open(kit, ui_id("VoiceDspRow"), 6, true);
  bool nc = tt_ui_button(kit, in, ui_id("BtnVoiceNC"), v->noise_cancel ? "Noise Cancel: ON" : "Noise Cancel: OFF",
                         v->noise_cancel != 0);
  bool aec = tt_ui_button(kit, in, ui_id("BtnVoiceAEC"), v->os_aec ? "OS AEC: ON" : "OS AEC: OFF", v->os_aec != 0);
  lay_close_element();
  tt_tool_row_open(kit, ui_id("VoiceVolRow"), 6, true);
  bool test = tt_ui_button(kit, in, ui_id("BtnVoiceTest"), v->mic_test ? "Stop Test" : "Test Mic", v->mic_test != 0) != 0;
  tt_voice_volume_text(v, text, sizeof text);
  tt_tool_text(kit, text, 10, 600, UIColor{196, 208, 224, 255});
  bool down = tt_ui_button(kit, in, ui_id("BtnVoiceVolDown"), "-", false) != 0;
  bool up = tt_ui_button(kit, in, ui_id("BtnVoiceVolUp"), "+", false) != 0;
  lay_close_element();

  // The level bar is left out when neither voice nor the microphone test is on.
  if (v->enabled || v->mic_test) {
    bar(kit, "VoiceLevelBg", UISizingAxis{0, 0, LAY_SIZING_GROW}, UIColor{32, 38, 48, 220});
    f32 f = tt_voice_level_fraction(v);
    // A level of 1% or less draws no fill, leaving the empty background. A fraction of 0.5 fills
    // half of it, since the width is a share of the parent.
    if (f > 0.01f) {
      bar(kit, "VoiceLevelFill", UISizingAxis{f, f, LAY_SIZING_PERCENT}, UIColor{88, 232, 158, 240});
      lay_close_element();
    }
    lay_close_element();
  }

  tt_tool_text(kit, "Per-Seat Mute & Speaking", 10, 700, UIColor{152, 164, 182, 255});
  // Holds the seat whose button was pressed, or -1 for none, so at most one mute change is handled
  // per call.
  i32 mute_seat = -1;
  for (u32 s = 0; s < 4; ++s) {
    tt_tool_row_open(kit, ui_idi("VoiceSeatRow", s), 6, true);
    char name[64];
    tt_tool_seat_label(kit->world, s, name, sizeof name);
    tt_voice_seat_row_text(v, s, name, text, sizeof text);
    bool speaking = tt_voice_seat_speaking(v, s);
    tt_tool_text(kit, text, 11, speaking ? 700 : 400, speaking ? UIColor{112, 242, 172, 255} : UIColor{220, 228, 240, 255});
    tt_tool_spacer(kit);
    bool muted = tt_voice_seat_muted(v, s);
    if (tt_ui_button(kit, in, ui_idi("BtnVoiceMuteSeat", s), muted ? "Unmute" : "Mute", muted)) mute_seat = (i32)s;
    lay_close_element();
  }
  lay_close_element();

  if (close) v->panel_shown = 0;
  // The flags hold 0 or 1, and the exclusive or flips them; any other value would never return to
  // 0.
  if (join) v->enabled ^= 1u;
  if (always) v->always_on ^= 1u;
  if (self) v->self_muted ^= 1u;
  // Switching noise cancelling restarts the processor, because the high-pass filter runs only
  // while it is on and would otherwise resume from old samples. The restart also relearns the
  // noise level and drops sound still queued.
  if (nc) {
    v->noise_cancel ^= 1u;
    if (v->dsp.ready) voice_dsp_reset(&v->dsp);
  }
  if (aec) v->os_aec ^= 1u;
  if (test) {
    v->mic_test ^= 1u;
    // The flag has already been flipped, so this runs when the test stops and silences the slot
    // that played the microphone back.
    if (!v->mic_test) tt_voice_silence_slot(v, audio, VOICE_TEST_SLOT);
  }
  // Volume moves in steps of 0.1, and pressing both buttons in one call would take one step each
  // way.
  if (down) tt_voice_volume_step(v, -0.1f);
  if (up) tt_voice_volume_step(v, 0.1f);
  if (mute_seat >= 0) {
    // The check may return a message for the player; null means there is nothing to show.
    const char* toast = tt_voice_mute_check(v, (u32)mute_seat);
    if (toast) tt_hud_toast(kit->world, toast);
  }
}
