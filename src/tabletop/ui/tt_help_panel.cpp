// The help panel's lines.
#include "tabletop/ui/tt_help_panel.h"

#include <string.h>

#include "lib/base/base_format.h"
#include "tabletop/tabletop.h"
#include "tabletop/ui/tt_toolbar.h"
#include "tabletop/ui/tt_toolbar_menus.h"

// The two looks of the help's lines, at the kit's UI scale.
struct TtHelpStyles {
  TtTextStyle line, heading;
};

// The base style starts zeroed, gets its size, weight and colour here, and passes through
// tt_ui_text_style_scaled, which writes the scaled result to st. A new look for the help's lines
// belongs in this function, since both tt__styles and tt_help_line take theirs from it.
static TtTextStyle tt__line_style(TtUiKit* kit, bool heading) {
  TtTextStyle in = {};
  in.size = 11;
  in.weight = heading ? 700 : 400;
  in.color = heading ? UIColor{118, 224, 176, 255} : UIColor{222, 230, 242, 255};
  TtTextStyle st;
  tt_ui_text_style_scaled(kit, &st, &in);
  return st;
}

// Resolves both looks once per column, so the many lines of tt_help_left and tt_help_right share
// them instead of scaling a style for each line.
static TtHelpStyles tt__styles(TtUiKit* kit) { return TtHelpStyles{tt__line_style(kit, false), tt__line_style(kit, true)}; }

// Unlike the two helpers below, this one works out its style on each call and copies the text into
// the frame's storage, so the caller may reuse or free its buffer as soon as it returns.
void tt_help_line(TtUiKit* kit, const char* text, bool heading) {
  TtTextStyle st = tt__line_style(kit, heading);
  u32 n = (u32)strlen(text);
  tt_ui_text(String{ui_frame_strdup(text, n), n}, &st);
}

// A formatted line (a stack buffer): the layout keeps a copy.
static void tt__formatted(const TtHelpStyles& st, const char* text) {
  u32 n = (u32)strlen(text);
  tt_ui_text(String{ui_frame_strdup(text, n), n}, &st.line);
}

// A fixed line: the literal outlives the frame, so the layout keeps it by its pointer, neither
// copied nor hashed.
template <u32 N>
static void tt__fixed(const TtHelpStyles& st, const char (&text)[N], bool heading) {
  // N counts the literal's closing zero, so the length is N - 1: "PIECES & TABLE" has N = 15 and a
  // length of 14. Pass string literals here, never the local text buffer, because the pointer is
  // kept.
  tt_ui_text_lasting(TtLasting{text, N - 1}, heading ? &st.heading : &st.line);
}

// The letter names an action by its default key, and the result is the name of the key to show for
// it. The kit's settings win when it has them; otherwise the world's binding is asked.
static const char* tt__key(TtUiKit* kit, char letter) {
  const TtSettings* s = tt_ui_kit_settings(kit);
  return s ? tt_key_name_of(s, letter) : tt_bound_key_name(kit->world, letter);
}

void tt_help_left(TtUiKit* kit) {
  const TtHelpStyles st = tt__styles(kit);
  char text[128];
  tt__fixed(st, "Ctrl+K   Commands and keyboard controls", false);
  // \xC2\xB7 is the middle dot in UTF-8, two bytes long. The space after it also ends the hex
  // escape, which would otherwise take in a following hex digit.
  tt__fixed(st, "F6   Board cursor \xC2\xB7 Arrows move \xC2\xB7 Shift takes smaller steps", false);
  tt__fixed(st, "Enter   Pick up or drop \xC2\xB7 End   Pass turn \xC2\xB7 Tab   Return to menus", false);
  tt__fixed(st, "Tab / Shift+Tab   Move focus; Enter   Activate", false);
  tt__fixed(st, "PIECES & TABLE", true);
  tt__fixed(st, "LMB Drag       Grab & move piece / draw card", false);
  tt__fixed(st, "RMB Click      Open piece context menu", false);
  // Each bare % takes the next argument in order, so keys named Q and E give "Q / E  Rotate piece
  // +/- 45 deg". The one buffer serves all the formatted lines because tt__formatted copies it
  // before the next call overwrites it.
  format_textf(text, sizeof(text), "% / %  Rotate piece +/- 45 deg", tt__key(kit, 'Q'), tt__key(kit, 'E'));
  tt__formatted(st, text);
  format_textf(text, sizeof(text), "%  Flip card or piece", tt__key(kit, 'F'));
  tt__formatted(st, text);
  format_textf(text, sizeof(text), "%  Roll die / shuffle deck / roll all", tt__key(kit, 'R'));
  tt__formatted(st, text);
  format_textf(text, sizeof(text), "%  Lock or unlock piece", tt__key(kit, 'L'));
  tt__formatted(st, text);
  tt__fixed(st, "[ / ]          Scale piece down / up", false);
  format_textf(text, sizeof(text), "% / Ctrl+D  Clone piece", tt__key(kit, 'C'));
  tt__formatted(st, text);
  tt__fixed(st, "Del / Bksp     Delete piece", false);
  tt__fixed(st, "Ctrl+Z / Y     Undo / Redo", false);
}

void tt_help_right(TtUiKit* kit) {
  const TtHelpStyles st = tt__styles(kit);
  char text[128];
  tt__fixed(st, "CAMERA & VIEW", true);
  tt__fixed(st, "RMB Drag       Orbit camera", false);
  // Four placeholders for the four pan keys, passed in the order W, A, S, D; the middle mouse
  // button is fixed text.
  format_textf(text, sizeof(text), "MMB / % % % %  Pan camera", tt__key(kit, 'W'), tt__key(kit, 'A'), tt__key(kit, 'S'),
               tt__key(kit, 'D'));
  tt__formatted(st, text);
  tt__fixed(st, "Scroll Wheel   Zoom in / out", false);
  tt__fixed(st, "Space          Toggle Top-Down / 3D view", false);
  tt__fixed(st, "Double-Click   Smooth focus on piece", false);
  format_textf(text, sizeof(text), "Alt / %  Read face / Camera zoom", tt__key(kit, 'Z'));
  tt__formatted(st, text);
  tt__fixed(st, "Ctrl+1..9      Save camera bookmark", false);
  tt__fixed(st, "1..9           Recall camera bookmark", false);
  tt__fixed(st, "Shift+Drag     Marquee multi-select", false);
  format_textf(text, sizeof(text), "% / % / %  Ping / Chat / Notebook", tt__key(kit, 'P'), tt__key(kit, 'T'), tt__key(kit, 'N'));
  tt__formatted(st, text);
  tt__fixed(st, "Tab / F1 / F3  Ruler / Help / Perf HUD", false);
}

// The panel's width and no more, so that long lines wrap inside the panel (its content may
// scroll sideways, where growing children would take the widest line's width).
static const UISizingAxis kPanelWidth = {1, 1, LAY_SIZING_PERCENT};

// Opens a column and leaves it open: the elements that follow become its children until the caller
// makes the matching lay_close_element call.
static void tt__column(TtUiKit* kit, UIElementId id, u16 gap) {
  UIElementDesc d = {};
  d.id = id;
  d.width = kPanelWidth;
  d.layout_direction = LAY_TOP_TO_BOTTOM;
  d.child_gap = gap;
  lay_open_element();
  tt_ui_open(kit, &d);
}

void tt_help_panel(TtUiKit* kit, const InputSnapshot* in) {
  EcsWorld* w = kit ? kit->world : nullptr;
  if (!w || !kit->access) return;
  TtUxState* ux = tt_ui_kit_ux(kit);
  if (!ux->help_open) return;
  UIElementDesc d = {};
  d.id = ui_id("HelpPanel");
  d.floating.attach_to = LAY_ATTACH_TO_ROOT;
  d.layout_direction = LAY_TOP_TO_BOTTOM;
  lay_open_element();
  tt_ui_open(kit, &d);
  UIElementDesc h = {};
  h.id = ui_id("HelpHdr");
  h.width = kPanelWidth;
  h.child_alignment_y = LAY_ALIGN_Y_CENTER;
  lay_open_element();
  tt_ui_open(kit, &h);
  TtTextStyle title_in = {};
  title_in.size = 13;
  title_in.weight = 700;
  title_in.color = UIColor{244, 246, 252, 255};
  TtTextStyle title;
  tt_ui_text_style_scaled(kit, &title, &title_in);
  static const char kTitle[] = "KEYBOARD SHORTCUTS & CONTROLS (F1)";
  tt_ui_text_lasting(TtLasting{kTitle, sizeof(kTitle) - 1}, &title);
  // The spacer grows to take the header row's free width, which pushes the Close button to the far
  // end. It has no children, so it is closed at once.
  UIElementDesc spacer = {};
  spacer.width = UISizingAxis{0, 0, LAY_SIZING_GROW};
  spacer.height = UISizingAxis{1, 1, LAY_SIZING_FIXED};
  lay_open_element();
  tt_ui_open(kit, &spacer);
  lay_close_element();
  // A click clears the flag, but the rest of the panel is still laid out in this call, which keeps
  // the opens and closes paired. The check at the top stops the panel on the next call.
  if (tt_ui_button(kit, in, ui_id("BtnHelpClose"), TT_LASTING("Close"), false)) ux->help_open = 0;
  lay_close_element();
  // HelpCols stays open around both groups, and tt__column lays its children from top to bottom,
  // so HelpColR comes below HelpColL. The last two closes end HelpCols and then HelpPanel.
  tt__column(kit, ui_id("HelpCols"), 18);
  tt__column(kit, ui_id("HelpColL"), 4);
  tt_help_left(kit);
  lay_close_element();
  tt__column(kit, ui_id("HelpColR"), 4);
  tt_help_right(kit);
  lay_close_element();
  lay_close_element();
  lay_close_element();
}
