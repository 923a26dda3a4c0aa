// The prompt for a downloaded table's script.
#include "tabletop/ui/tt_script_consent.h"

#include <string.h>

#include "lib/base/base_format.h"
#include "tabletop/ui/tt_tool_panels.h"

// Builds the question shown before a table's script may run and reports the player's answer for
// this frame. The prompt looks up the world's consent record and, while it is pending, lays out a
// centred card with a title and a detail line from the two text builders. The title keeps what
// follows the last slash of the name, so "tables/a.js" shows as "a.js". The record's
// runtime_refused flag both selects the detail text and leaves out the Run button. Nothing here
// clears pending: the prompt is drawn again until that changes elsewhere.
void tt_script_consent_title(const TtScriptConsent* c, char* out, u32 capacity) {
  const char* slash = strrchr(c->name.value, '/');
  format_textf(out, capacity, "Run this table's script %?", slash ? slash + 1 : c->name.value);
}

void tt_script_consent_detail(const TtScriptConsent* c, char* out, u32 capacity) {
  // A view into the record, not a copy; a digest shorter than the limit is shown whole.
  String digest = {c->digest.value, c->digest.len < TT_SCRIPT_CONSENT_SHORT_DIGEST ? c->digest.len
                                                                                  : (u32)TT_SCRIPT_CONSENT_SHORT_DIGEST};
  if (c->runtime_refused) {
    // A node_major of 0 selects the "not found" text.
    if (c->node_major)
      format_textf(out, capacity, "SHA-256 %. Node % cannot keep a table's script from your files; Node % or later runs it.",
                   digest, c->node_major, (u32)TT_SCRIPT_NODE_PERMISSION_MAJOR);
    else
      format_textf(out, capacity, "SHA-256 %. Node was not found; a table's script needs Node % or later.", digest,
                   (u32)TT_SCRIPT_NODE_PERMISSION_MAJOR);
  } else {
    format_textf(out, capacity, "SHA-256 %. It came with the table; it may not write files or start programs.",
                 digest);
  }
}

TtScriptConsentAnswer tt_script_consent_prompt(TtUiKit* kit, const InputSnapshot* in, f32 width, f32 height) {
  TtScriptConsent* c = kit ? tt_script_consent_find(kit->world) : nullptr;
  if (!c || !c->pending) return TT_SCRIPT_CONSENT_UNKNOWN;
  UIElementDesc card = {};
  card.id = ui_id("ScriptConsent");
  card.layout_direction = LAY_TOP_TO_BOTTOM;
  card.width = UISizingAxis{420, 420, LAY_SIZING_FIXED};
  card.child_alignment_x = LAY_ALIGN_X_CENTER;
  const TtToolBox box = {22, 22, 18, 18, 10, UIColor{20, 25, 34, 248}, 12, UIColor{236, 178, 64, 255}, 2};
  tt_tool_box_apply(&card, &box);
  card.floating.attach_to = LAY_ATTACH_TO_ROOT;
  card.floating.element_attach_point = LAY_ATTACH_CENTER_CENTER;
  card.floating.parent_attach_point = LAY_ATTACH_LEFT_TOP;
  // The centre is given in window pixels but the offset in layout units: a width of 1920 at scale
  // 1.5 gives 640. A missing or non-positive scale counts as 1.
  f32 scale = kit->access && kit->access->ui_scale > 0 ? kit->access->ui_scale : 1.0f;
  card.floating.offset = UIVec2{width * 0.5f / scale, height * 0.5f / scale};
  lay_open_element();
  tt_ui_open(kit, &card);
  char line[256];
  tt_script_consent_title(c, line, sizeof(line));
  // The title is copied to frame storage because line is reused for the detail text below.
  tt_tool_text(kit, ui_frame_strdup(line, strlen(line)), 17, 700, UIColor{246, 248, 252, 255});
  tt_script_consent_detail(c, line, sizeof(line));
  tt_tool_text(kit, ui_frame_strdup(line, strlen(line)), 13, 400, UIColor{184, 196, 214, 255});
  TtScriptConsentAnswer answer = TT_SCRIPT_CONSENT_UNKNOWN;
  if (!c->runtime_refused && tt_ui_icon_button(kit, in, "BtnScriptConsentRun", "Run script", true))
    answer = TT_SCRIPT_CONSENT_RUN;
  // Tested last, so "Don't run" wins if both buttons report a press in one frame.
  if (tt_ui_icon_button(kit, in, "BtnScriptConsentSkip", "Don't run", false)) answer = TT_SCRIPT_CONSENT_SKIP;
  lay_close_element();
  return answer;
}
