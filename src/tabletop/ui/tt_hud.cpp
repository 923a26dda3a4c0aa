// The HUD: toast banner, dice tray, hotkey bar and status chip.
#include "tabletop/ui/tt_hud.h"

#include <math.h>
#include <string.h>

#include "engine/ecs/transform/ecs_transform.h"
#include "engine/input/input_events.h"
#include "engine/ui/ui.h"
#include "lib/base/base_format.h"
#include "tabletop/tabletop.h"
#include "tabletop/tt_text.h"

// Indexed by die kind: kind 0 is the coin with 2 sides, kind 7 the d100. The tray's per-kind
// arrays are walked with the same index, so the order must match theirs.
static const u32 TT_HUD_SIDES[8] = {2, 4, 6, 8, 10, 12, 20, 100};

// Null and empty texts add no element. The false flag goes with the frame copy, while the overload
// below passes true with the caller's own pointer.
void tt_hud_text(TtUiKit* kit, const char* text, f32 size, u16 weight, UIColor color) {
  u32 n = text ? (u32)strlen(text) : 0;
  if (!n) return;
  tt_ui_plain_text(kit, UILayoutString{false, (i32)n, ui_frame_strdup(text, n)}, size, weight, color, 0);
}

void tt_hud_text(TtUiKit* kit, TtLasting text, f32 size, u16 weight, UIColor color) {
  if (!text.chars || !text.length) return;
  tt_ui_plain_text(kit, UILayoutString{true, (i32)text.length, text.chars}, size, weight, color, 0);
}

// The same attach point is used on the panel and on the root, so the panel sits in that corner of
// the screen and an offset then moves it inwards. For LAY_ATTACH_LEFT_BOTTOM, an offset of {16,
// -14} means 16 to the right and 14 up.
static UIElementDesc tt__floating(const char* id, i32 attach) {
  UIElementDesc d = {};
  d.id = ui_id(id);
  d.floating.attach_to = LAY_ATTACH_TO_ROOT;
  d.floating.element_attach_point = d.floating.parent_attach_point = attach;
  return d;
}

// A template because both UIElementDesc and UIBoxDesc are filled through it. The arguments run
// left, right, top, bottom.
template <class Desc>
static void tt__pad(Desc* d, f32 l, f32 r, f32 t, f32 b) {
  d->padding_left = l, d->padding_right = r, d->padding_top = t, d->padding_bottom = b;
}

template <class Desc>
static void tt__frame(Desc* d, UIColor bg, f32 radius, f32 border, UIColor border_color) {
  d->background_color = bg;
  d->corner_radius = UICornerRadii{radius, radius, radius, radius};
  d->border_left = d->border_right = d->border_top = d->border_bottom = border;
  d->border_color = border_color;
}

// A null input counts as Alt not held, so the status text can be built without one.
static bool tt__alt_down(const InputSnapshot* in) {
  return in && (in->keys[QX_KEY_LEFT_ALT].down || in->keys[QX_KEY_RIGHT_ALT].down);
}

// A d100 is checked against 10 faces, not 100: value 10 is accepted and 11 gives null. Sides
// missing from TT_HUD_SIDES, such as 7, and value 0 give null too, so callers must handle a null
// label.
const char* tt_hud_die_label(u32 sides, u32 value) {
  bool kind = false;
  for (u32 s : TT_HUD_SIDES) kind = kind || s == sides;
  u32 faces = sides == 100 ? 10 : sides;
  if (!kind || value < 1 || value > faces) return nullptr;
  return tt_die_face_label(sides, value);
}

// Squares are 0.09 m wide (1 / 0.09 = 11.11) with the board centred on the origin, so valid
// columns and rows run from -4 to 3. The check is written as a negated "inside" test so that NaN
// fails it as well, before the casts to integer. On false, out is left untouched.
bool tt_hud_board_square(f32 x, f32 z, char out[3]) {
  f32 fx = floorf(x * 11.111111f), fz = floorf(z * 11.111111f);
  if (!(fx >= -4 && fx <= 3 && fz >= -4 && fz <= 3)) return false;
  // Adding 36 maps the range to 0..63. For x = 0.045, z = 0.32 the floors are 0 and 3, the index
  // is 0 + 24 + 36 = 60, and 60 % 8 = 4 gives 'e' while 8 - 60 / 8 = 1 gives '1': "e1".
  u32 index = (u32)((i32)fx + (i32)fz * 8 + 36);
  out[0] = (char)('a' + index % 8);
  out[1] = (char)('0' + 8 - index / 8);
  out[2] = 0;
  return true;
}

// The results are string literals, so the caller need not free or copy them. The order of the
// tests matters: keyboard mode comes first, and within it game 6 outranks the puzzle, while with
// the pointer the puzzle outranks game 6. A null world falls through to the general hint.
const char* tt_hud_hotkey_text(EcsWorld* world, f32 ui_scale) {
  const TableTurns* turns = world ? tt_table_turns_find(world) : nullptr;
  const TableGrab* grab = world ? tt_table_grab(world) : nullptr;
  bool compact = ui_scale >= 1.5f, keyboard = grab && grab->kbd_active;
  u32 classic = turns ? turns->classic : 0;
  bool puzzle = turns && turns->puzzle;
  if (keyboard) {
    if (classic == 6) return "Arrows move · Alt reads face · Enter lifts or drops";
    if (puzzle) return "Arrows move · Enter lifts or drops · F6 exits";
    if (compact) return "Arrows · Enter lift/drop · End turn";
    return "Arrows move · Enter picks up or drops · End passes turn · F6 exits";
  }
  if (puzzle) return "Drag a white piece to move · F6 board keys";
  if (classic == 6) return compact ? "Alt reads face · F6 board keys" : "Hold Alt to read a face · F6 board keys";
  if (classic == 1)
    return compact ? "Home frames board · F6 board keys"
                   : "Drag to move · Right-drag to orbit · Home frames board · F6 board keys";
  return compact ? "F6 board keys · Ctrl+K commands" : "Drag to move · Right-drag to orbit · F6 board keys · Ctrl+K commands";
}

// The finish, tag and lock steps of the status text.
static void tt__finish(StringBuilder* sb, const TablePiece* p) {
  if (p->card_finish == 1) sb_append_cstr(sb, " [Gloss]");
  else if (p->card_finish == 2) sb_append_cstr(sb, " [Foil]");
}
static void tt__tags(StringBuilder* sb, const TablePiece* p) {
  // A tag length of 64 or more is read as 63, which bounds the read whatever the record holds.
  if (p->card_tags.len > 0) sb_printf(sb, " [%]", String{p->card_tags.value, p->card_tags.len < 64 ? p->card_tags.len : 63u});
}
static void tt__lock(StringBuilder* sb, const TablePiece* p) {
  if (p->locked) sb_append_cstr(sb, " [LOCKED]");
}

// Appends in a fixed order: name, scale, the detail of the piece's kind, state, then hint, finish,
// tags and lock. A face-down card shows neither its label nor its finish or tags, so the text does
// not give the hidden card away. A tile is a card in game 6.
static void tt__describe(StringBuilder* sb, EcsWorld* w, u64 e, const TablePiece* p, u32 classic, bool alt) {
  bool face_down = p->kind == PIECE_KIND_CARD && !p->face_up, tile = p->kind == PIECE_KIND_CARD && classic == 6;
  const DiePiece* die = (const DiePiece*)ecs_get(w, e, tt_die_piece_id(w));
  const CounterPiece* counter = (const CounterPiece*)ecs_get(w, e, tt_counter_piece_id(w));
  const PieceBag* bag = (const PieceBag*)ecs_get(w, e, tt_piece_bag_id(w));
  const CardStack* stack = (const CardStack*)ecs_get(w, e, tt_card_stack_id(w));
  if (face_down) sb_append_cstr(sb, tile ? "Face-down tile" : "Face-down card");
  else sb_append_str(sb, String{p->label.value, p->label.len < 32 ? p->label.len : 31u});
  f32 s = p->user_scale;
  // The scale is left out within 0.005 of 1, where two decimals would show about 1.00, and for
  // zero or negative values. A scale of 1.25 gives " (1.25x)"; the x after the placeholder is
  // plain text.
  if (!tile && !die && s > 0 && fabsf(s - 1) >= 0.005f) {
    char num[FMT_F64_MAX_CHARS];
    format_f64_fixed(s, 2, num);
    sb_printf(sb, " (%x)", (const char*)num);
  }
  // The first match wins, so a deck is described as a deck even if it also has one of the other
  // components. Without a CardStack the count comes from the piece's own stack_count.
  if (p->kind == PIECE_KIND_DECK) {
    sb_printf(sb, " (% cards)", stack ? stack->card_count : p->stack_count);
  } else if (counter) {
    sb_printf(sb, " [= % | -/+ adjust]", counter->value);
  } else if (bag) {
    if (bag->infinite) sb_append_cstr(sb, " (endless)");
    else sb_printf(sb, " (% inside)", bag->item_count);
  } else if (die) {
    // The label is null for a die with an invalid kind or value, and then nothing is added. While
    // the die rolls, the label is passed over in favour of "Rolling".
    const char* label = tt_hud_die_label(die->sides, die->value);
    if (die->rolling) sb_append_cstr(sb, " · Rolling");
    else if (label) sb_printf(sb, " · %", label);
  }
  // state_index counts from zero, hence the + 1: index 0 of 3 reads "[State 1/3]". Pieces with a
  // single state show nothing.
  if (p->state_count > 1) sb_printf(sb, " [State %/%]", p->state_index + 1, p->state_count);
  if (face_down) {
    tt__lock(sb, p);
  } else if (tile) {
    if (!alt) sb_append_cstr(sb, " · Hold Alt for face");
    tt__lock(sb, p);
  } else if (die) {
    // For a die, the Alt hint and the finish share one place: the hint shows until Alt is held,
    // then the finish. Tags and lock follow in both cases.
    if (!alt) sb_append_cstr(sb, " · Hold Alt for face");
    else tt__finish(sb, p);
    tt__tags(sb, p);
    tt__lock(sb, p);
  } else {
    tt__finish(sb, p);
    tt__tags(sb, p);
    tt__lock(sb, p);
  }
}

// Builds the text in two parts: an optional board square as a prefix, then the piece, "Empty
// square" or the table's totals. With a null or zero-sized buffer it writes nothing and returns 0.
u32 tt_hud_status_text(EcsWorld* w, const InputSnapshot* input, char* out, u32 size) {
  if (!out || size == 0) return 0;
  StringBuilder sb;
  sb_init(&sb, out, size);
  out[0] = 0;
  const TableGrab* grab = tt_table_grab(w);
  const TableTurns* turns = tt_table_turns_find(w);
  const TableHudState* hud = tt_table_hud(w);
  u32 classic = turns ? turns->classic : 0;
  // A held piece outranks the hovered one. The id is then checked for life, so a piece that has
  // gone is treated as no piece at all.
  u64 subject = grab->held ? grab->held : grab->hover;
  bool alive = subject && ecs_is_alive(w, subject);
  char square[3];
  bool has_square = false;
  // In game 1 the square comes from the keyboard cursor while board mode is active, even if a
  // piece is held or hovered; otherwise it comes from the living piece's world position. A point
  // off the board adds no prefix.
  if (classic == 1) {
    if (grab->kbd_active) {
      has_square = tt_hud_board_square(grab->kbd_cursor.x, grab->kbd_cursor.z, square);
    } else if (alive) {
      u64 wt_id = ecs_component_register(w, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform");
      const WorldTransform* t = (const WorldTransform*)ecs_get(w, subject, wt_id);
      has_square = t && tt_hud_board_square(t->position.x, t->position.z, square);
    }
    if (has_square) sb_printf(&sb, "% · ", (const char*)square);
  }
  const TablePiece* p = alive ? (const TablePiece*)ecs_get(w, subject, tt_table_piece_id(w)) : nullptr;
  // A piece that this seat may not use is not described; the text then comes from one of the
  // branches below, as if no piece were there.
  if (p && tt_piece_usable_by_seat(w, subject)) {
    tt__describe(&sb, w, subject, p, classic, tt__alt_down(input));
  } else if (has_square) {
    sb_append_cstr(&sb, "Empty square");
  } else {
    sb_printf(&sb, "Pieces: %  |  Deck: %", hud->piece_count, hud->deck_card_count);
    if (hud->last_roll_sides) sb_printf(&sb, "  |  Last Roll: d%=%", hud->last_roll_sides, hud->last_roll_value);
  }
  u32 n = (u32)sb_len(&sb);
  // Clamping to size - 1 keeps the closing zero inside the buffer whatever length the builder
  // reports: with 128 bytes the last index written is 127.
  if (n >= size) n = size - 1;
  out[n] = 0;
  return n;
}

// ---- dice tray ----------------------------------------------------------------------------------

void tt_dice_tray_groups(TtUiKit* kit, u32 kind, u32 count, i32 sum, u32 rolling, bool last_rolled) {
  const TtUiTheme& t = *tt_ui_kit_theme(kit);
  // Keeps the lookup in the 8-entry table for any kind passed in: 9 becomes 1, the d4.
  kind %= 8;
  u32 sides = TT_HUD_SIDES[kind];
  UIBoxDesc d = {};
  d.id = ui_idi("DieGroup", kind);
  d.width = UISizingAxis{58, 58, LAY_SIZING_FIXED};
  d.height = UISizingAxis{46, 46, LAY_SIZING_FIXED};
  tt__pad(&d, 6, 6, 4, 4);
  d.layout_direction = LAY_TOP_TO_BOTTOM;
  d.child_alignment_x = LAY_ALIGN_X_CENTER;
  d.child_alignment_y = LAY_ALIGN_Y_CENTER;
  // Rolling outranks last-rolled for the border colour, but the border width and text colours
  // below still follow last_rolled.
  UIColor border = rolling ? t.colors[3] : last_rolled ? t.colors[16] : t.colors[6];
  tt__frame(&d, t.colors[last_rolled || sides == 20 ? 15 : 4], t.radius_medium - 1, last_rolled ? 2.0f : 1.0f, border);
  lay_open_element();
  tt_ui_open_box(kit, &d);
  char text[48];
  const char* name = tt_die_name(kind);
  // A single die shows the bare name; three dice show "3x" followed by the name.
  if (count <= 1) format_textf(text, sizeof(text), "%", name);
  else format_textf(text, sizeof(text), "%x%", count, name);
  tt_hud_text(kit, text, 10, 700, t.colors[last_rolled ? 20 : 18]);
  // Dots stand in for the sum until the dice rest. Coins show their count instead of a face sum,
  // so three coins read "3c", where the c is plain text after the placeholder.
  if (rolling) format_textf(text, sizeof(text), "%", "...");
  else if (sides == 2) format_textf(text, sizeof(text), "%c", count);
  else format_textf(text, sizeof(text), "%", sum);
  tt_hud_text(kit, text, 17, 700, t.colors[17]);
  lay_close_element();
}

// The header row with the total and the last roll is laid out in both states of the tray;
// collapsing removes just the row of cells below it.
static void tt__dice_tray(TtUiKit* kit, const InputSnapshot* input, TableHudState* hud, const TtUiTheme& t) {
  UIElementDesc d = tt__floating("DiceTray", LAY_ATTACH_LEFT_TOP);
  d.floating.offset = UIVec2{16, 0};
  tt__pad(&d, 10, 10, 7, 8);
  d.child_gap = 6;
  d.layout_direction = LAY_TOP_TO_BOTTOM;
  tt__frame(&d, t.colors[0], t.radius_large, 1, t.colors[2]);
  lay_open_element();
  tt_ui_open(kit, &d);

  UIBoxDesc h = {};
  h.id = ui_id("DiceTrayHdr");
  h.child_gap = 7;
  h.child_alignment_y = LAY_ALIGN_Y_CENTER;
  lay_open_element();
  tt_ui_open_box(kit, &h);
  // The flag flips while the tray is being laid out, and the test for the cells further down
  // already reads the new value. A click therefore hides or shows the cells in this same call,
  // while the arrow on the button changes on the next one.
  if (tt_ui_button(kit, input, ui_id("BtnDiceCollapse"), hud->dice_tray_collapsed ? ">" : "v", false))
    hud->dice_tray_collapsed = hud->dice_tray_collapsed ? 0u : 1u;
  char text[64];
  format_textf(text, sizeof(text), "DICE (%)", hud->dice_count);
  tt_hud_text(kit, text, 11, 700, t.colors[18]);
  if (hud->dice_rolling) format_textf(text, sizeof(text), "= ...");
  else format_textf(text, sizeof(text), "= %", (i32)hud->dice_total);
  tt_hud_text(kit, text, 16, 700, t.colors[20]);
  if (hud->last_roll_sides) {
    UIBoxDesc b = {};
    b.id = ui_id("DiceLastBadge");
    tt__pad(&b, 7, 7, 2, 2);
    tt__frame(&b, t.colors[15], 5, 1, t.colors[16]);
    lay_open_element();
    tt_ui_open_box(kit, &b);
    // May be null for a roll record that is not a valid face, which is why the badge falls back to
    // "?". Coins bypass the label: value 1 is H and any other value T.
    const char* label = tt_hud_die_label(hud->last_roll_sides, hud->last_roll_value);
    if (hud->last_roll_sides == 2) format_textf(text, sizeof(text), "Last: %", hud->last_roll_value == 1 ? "H" : "T");
    else format_textf(text, sizeof(text), "Last d%: %", hud->last_roll_sides, label ? label : "?");
    tt_hud_text(kit, text, 11, 700, t.colors[20]);
    lay_close_element();
  }
  lay_close_element();

  if (!hud->dice_tray_collapsed) {
    UIBoxDesc g = {};
    g.id = ui_id("DiceTrayGroups");
    g.child_gap = 5;
    g.child_alignment_y = LAY_ALIGN_Y_CENTER;
    lay_open_element();
    tt_ui_open_box(kit, &g);
    // Kinds with no dice on the table get no cell. A last_roll_sides of 0 equals no table entry,
    // so no cell is highlighted before there is a last roll.
    for (u32 k = 0; k < 8; k++)
      if (hud->dice_count_by_kind[k])
        tt_dice_tray_groups(kit, k, hud->dice_count_by_kind[k], (i32)hud->dice_total_by_kind[k],
                            hud->dice_rolling_by_kind[k], TT_HUD_SIDES[k] == hud->last_roll_sides);
    lay_close_element();
  }
  lay_close_element();
}

// ---- the HUD --------------------------------------------------------------------------------------

void tt_hud_draw(TtUiKit* kit, const InputSnapshot* input) {
  EcsWorld* w = kit ? kit->world : nullptr;
  if (!w) return;
  TableHudState* hud = tt_table_hud(w);
  const TtUiTheme& t = *tt_ui_kit_theme(kit);
  f32 scale = kit->access ? kit->access->ui_scale : 1.0f;

  if (hud->toast_time > 0 && hud->toast.len > 0) {
    UIElementDesc d = tt__floating("ToastBanner", LAY_ATTACH_CENTER_BOTTOM);
    tt__pad(&d, 18, 18, 9, 9);
    tt__frame(&d, t.colors[0], t.radius_large - 2, 1, t.colors[3]);
    lay_open_element();
    tt_ui_open(kit, &d);
    // The text is cut at a whole character: at most 63 bytes, and never inside a UTF-8 sequence
    // (a record filled without tt_hud_toast may end in the middle of one).
    char text[64];
    u32 n = tt_utf8_prefix(hud->toast.value, hud->toast.len < 64 ? hud->toast.len : 63u);
    format_textf(text, sizeof(text), "%", String{hud->toast.value, n});
    tt_hud_text(kit, text, 14, 600, t.colors[20]);
    lay_close_element();
  }

  // The tray is absent, header included, when no dice are counted, so the collapse button cannot
  // be reached then; the flag keeps its value.
  if (hud->dice_count) tt__dice_tray(kit, input, hud, t);

  UIElementDesc bar = tt__floating("HotkeyBar", LAY_ATTACH_LEFT_BOTTOM);
  bar.floating.offset = UIVec2{16, -14};
  tt__pad(&bar, 13, 13, 7, 7);
  tt__frame(&bar, t.colors[1], t.radius_small + 1, 1, t.colors[2]);
  lay_open_element();
  tt_ui_open(kit, &bar);
  tt_hud_text(kit, tt_hud_hotkey_text(w, scale), 12, 400, UIColor{205, 212, 224, 235});
  lay_close_element();

  UIElementDesc chip = tt__floating("StatusChip", LAY_ATTACH_RIGHT_BOTTOM);
  chip.floating.offset = UIVec2{-16, -14};
  tt__pad(&chip, 14, 14, 7, 7);
  tt__frame(&chip, t.colors[0], t.radius_small + 1, 1, t.colors[2]);
  lay_open_element();
  tt_ui_open(kit, &chip);
  char status[128];
  tt_hud_status_text(w, input, status, sizeof(status));
  tt_hud_text(kit, status, 13, 600, UIColor{236, 240, 248, 255});
  lay_close_element();
}

void tt_perf_hud_draw(TtUiKit* kit, const char* const lines[3], u32 fps_color, u32 stress_active, u32 stress_frame) {
  UIElementDesc d = tt__floating("PerfHud", LAY_ATTACH_RIGHT_BOTTOM);
  d.floating.offset = UIVec2{-14, -52};
  tt__pad(&d, 10, 10, 6, 6);
  d.child_gap = 2;
  d.layout_direction = LAY_TOP_TO_BOTTOM;
  tt__frame(&d, UIColor{14, 17, 23, 224}, 8, 0, UIColor{});
  lay_open_element();
  tt_ui_open(kit, &d);
  // Unpacks 0xRRGGBBAA from the top byte down into 0..255 floats: 0x40C080FF becomes {64, 192,
  // 128, 255}.
  UIColor fps = {(f32)(fps_color >> 24), (f32)((fps_color >> 16) & 255u), (f32)((fps_color >> 8) & 255u), (f32)(fps_color & 255u)};
  tt_hud_text(kit, lines[0], 12, 700, fps);
  UIBoxDesc row = {};
  row.id = ui_id("PerfHudRow2");
  row.child_gap = 6;
  row.child_alignment_y = LAY_ALIGN_Y_CENTER;
  lay_open_element();
  tt_ui_open_box(kit, &row);
  tt_hud_text(kit, lines[1], 11, 600, UIColor{206, 216, 232, 255});
  // The badge is opened while PerfHudRow2 is still open, so it sits beside the second line instead
  // of taking a line of its own.
  if (stress_active) {
    UIBoxDesc b = {};
    b.id = ui_id("PerfStressBadge");
    tt__pad(&b, 6, 6, 1, 1);
    tt__frame(&b, UIColor{112, 72, 18, 240}, 4, 1, UIColor{246, 206, 86, 220});
    lay_open_element();
    tt_ui_open_box(kit, &b);
    char text[32];
    format_textf(text, sizeof(text), "STRESS f%", stress_frame);
    tt_hud_text(kit, text, 10, 0, UIColor{255, 232, 148, 255});
    lay_close_element();
  }
  lay_close_element();
  tt_hud_text(kit, lines[2], 11, 400, UIColor{174, 192, 216, 255});
  lay_close_element();
}
