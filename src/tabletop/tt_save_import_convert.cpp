// The save importer's per-object conversions: transforms, colours, seats, dice, bag entries and the
// common fields of a spawned piece.
#include "tabletop/tt_save_import.h"
#include "tabletop/tt_save_import_json.h"

#include "tabletop/tabletop.h"
#include "tabletop/tt_bags.h"
#include "tabletop/tt_inspector.h"
#include "tabletop/tt_json.h"

#include <math.h>
#include <string.h>

namespace {

using tts_json::has_num;
using tts_json::member;
using tts_json::num;
using tts_json::str;

// Turns the values of a save's JSON objects into table units: poses, tints, piece colours, seats,
// die sides and ids. A whole object has two ways in: one fills a bag entry and needs no piece in
// the world, the other writes to a piece already spawned and takes pose and scale from its caller.
// Both read colours through the same function, one for the colour index and the other for the
// tint. No state is kept between calls.
f32 clampf(f32 v, f32 lo, f32 hi) { return v < lo ? lo : (v > hi ? hi : v); }
// A double brought into the f32 range (angles reduced to one turn first by the callers).
f32 to_f32(f64 v) { return (f32)(v > 1e30 ? 1e30 : (v < -1e30 ? -1e30 : v)); }
// Reduced while still a double, because a large angle narrowed first would lose its fraction. fmod
// keeps the sign, so -450 becomes -90.
f32 degrees(f64 v) { return (f32)fmod(v, 360.0); }

bool prefix(const char* text, const char* p) { return strncmp(text, p, strlen(p)) == 0; }

}  // namespace

u32 tt_tts_number_u32(f64 value, u32 fallback) {
  if (!isfinite(value)) return fallback;
  i64 whole;
  // Casting a double outside the 64-bit range is undefined, so both ends are cut off before the
  // cast below.
  if (value >= 9.2233720368547748e18)
    whole = INT64_MAX;
  else if (value <= -9.2233720368547758e18)
    whole = INT64_MIN;
  else
    whole = (i64)value;  // truncates toward zero
  // Keeps the low 32 bits: -1 gives 4294967295 and 4294967297 gives 1.
  return (u32)(u64)whole;
}

void tt_tts_read_transform(const TtJsonValue* object, v3* position, quat* rotation, f32* scale) {
  const TtJsonValue* t = member(object, "Transform", TT_JSON_OBJECT);
  const f32 px = to_f32(num(t, "posX", 0)), py = to_f32(num(t, "posY", 1)), pz = to_f32(num(t, "posZ", 0));
  // One save unit is 0.032 table units, so x reaches its limit at 50. z changes sign on the way,
  // as does the Y angle below.
  position->x = clampf(px * 0.032f, -1.6f, 1.6f);
  // The 0.023 is added after the clamp, so y stays between 0.023 and 0.473. The default posY of 1
  // gives 0.04 * 0.032 + 0.023, about 0.0243.
  position->y = clampf((py - 0.96f) * 0.032f, 0.0f, 0.45f) + 0.023f;
  position->z = clampf(pz * -0.032f, -1.1f, 1.1f);
  tt_quat_from_euler_deg(rotation, degrees(num(t, "rotX", 0)), -degrees(num(t, "rotY", 0)),
                         degrees(num(t, "rotZ", 0)));
  const f32 sx = fabsf(to_f32(num(t, "scaleX", 1))), sy = fabsf(to_f32(num(t, "scaleY", 1))),
            sz = fabsf(to_f32(num(t, "scaleZ", 1)));
  // A piece takes one scale, the mean of the three unsigned sizes: 1, 1 and 4 give 2.
  f32 s = (sx + sy + sz) * 0.33333334f;
  // A mean of 0.05 or less becomes 1 and not the lower limit, while 0.1 is raised to 0.25.
  if (!(s > 0.05f)) s = 1.0f;
  *scale = clampf(s, 0.25f, 3.5f);
}

// A colour that is not an object leaves color_index unwritten, so callers set their default first.
// A missing component counts as 1.
u32 tt_tts_read_color(const TtJsonValue* color, u32* color_index) {
  if (!color || color->kind != TT_JSON_OBJECT) return 0;
  const f32 r = clampf(to_f32(num(color, "r", 1)), 0, 1), g = clampf(to_f32(num(color, "g", 1)), 0, 1),
            b = clampf(to_f32(num(color, "b", 1)), 0, 1);
  bool white_test = true;
  // The first match wins, so the order matters: the broad r > 0.7 test comes after red has been
  // taken out. For example 1, 0.8, 0.1 gives 7, and plain white gives 8.
  if (color_index) {
    if (r > 0.65f && g < 0.35f && b < 0.35f) {
      *color_index = 4;
    } else if (b > 0.55f && r < 0.35f) {
      *color_index = 5;
      white_test = false;
    } else if (g > 0.55f && r < 0.4f) {
      *color_index = 6;
      white_test = false;
    } else if (r > 0.7f) {
      *color_index = g > 0.55f && b < 0.35f ? 7 : 8;
    } else if (r < 0.25f && g < 0.25f && b < 0.25f) {
      *color_index = 9;
      white_test = false;
    } else {
      *color_index = 8;
    }
  }
  // Near-white means no tint, but the index chosen above has already been stored.
  if (white_test && r > 0.96f && g > 0.96f && b > 0.96f) return 0;
  const u32 rr = (u32)lroundf(r * 255.0f), gg = (u32)lroundf(g * 255.0f), bb = (u32)lroundf(b * 255.0f);
  // The low byte is always 0xFF, so even black (0x000000FF) differs from the 0 for no tint. 0.5,
  // 0.25, 1 gives 0x8040FFFF.
  return rr << 24 | gg << 16 | bb << 8 | 0xFFu;
}

// Names must match exactly, including case; null and any name not listed go to seat 0.
u32 tt_tts_seat_color(const char* c) {
  if (!c) return 0;
  if (!strcmp(c, "Green") || !strcmp(c, "Teal") || !strcmp(c, "West")) return 1;
  if (!strcmp(c, "Blue") || !strcmp(c, "Purple") || !strcmp(c, "North")) return 2;
  if (!strcmp(c, "Red") || !strcmp(c, "Pink") || !strcmp(c, "Orange") || !strcmp(c, "East")) return 3;
  return 0;
}

u32 tt_tts_die_sides(const char* name) {
  if (!name) return 6;
  if (!strcmp(name, "Die_4")) return 4;
  if (!strcmp(name, "Die_8")) return 8;
  if (!strcmp(name, "Die_10")) return 10;
  if (!strcmp(name, "Die_12")) return 12;
  if (!strcmp(name, "Die_20")) return 20;
  return 6;
}

void tt_tts_object_kind(PieceBagItem* entry, const TtJsonValue* object) {
  memset(entry, 0, sizeof(*entry));
  entry->kind = PIECE_KIND_TOKEN;
  entry->mesh = 10;
  entry->sides = 6;
  entry->card = 0;
  entry->color = 7;
  if (!object || object->kind != TT_JSON_OBJECT) return;
  const TtJsonValue* c = member(object, "ColorDiffuse", TT_JSON_OBJECT);
  // Only the index is wanted here; the returned tint is dropped. Without a colour object the
  // default 7 stays.
  if (c) tt_tts_read_color(c, &entry->color);
  const char* name = str(object, "Name", "");
  if (prefix(name, "Die_") || !strcmp(name, "Custom_Dice")) {
    entry->kind = PIECE_KIND_DIE;
    entry->sides = tt_tts_die_sides(name);
    entry->mesh = 8;
  } else if (!strcmp(name, "Card") || !strcmp(name, "CardCustom")) {
    entry->kind = PIECE_KIND_CARD;
    // The last two decimal digits of the id pick the card, wrapped into 0 to 51: 5253 gives 53,
    // then 1. A missing id reads as 100 and gives card 0.
    entry->card = tt_tts_number_u32(num(object, "CardID", 100), 100) % 100 % 52;
  } else if (!strcmp(name, "Custom_Model") || !strcmp(name, "Figurine_Custom") || prefix(name, "Chess_")) {
    entry->kind = PIECE_KIND_MINI;
    entry->mesh = 4;
  } else if (prefix(name, "Chip_")) {
    entry->kind = PIECE_KIND_CHIP;
    entry->mesh = 10;
  }
  const TtJsonValue* tags = member(object, "Tags", TT_JSON_ARRAY);
  // A bag entry keeps just the first tag, whereas a spawned piece gets them joined.
  if (tags && tags->count && tags->items[0].kind == TT_JSON_STRING && tags->items[0].string)
    string64_set(&entry->tags, tags->items[0].string);
}

void tt_tts_read_object(EcsWorld* world, RendererState* renderer, TtToolbox* toolbox, u64 piece,
                        const TtJsonValue* object, v3 position, quat rotation, f32 scale, bool may_scale) {
  (void)toolbox;
  if (!piece || !ecs_is_alive(world, piece)) return;
  TablePiece* tp = (TablePiece*)ecs_get(world, piece, tt_table_piece_id(world));
  if (!tp) return;
  const char* nickname = str(object, "Nickname", "");
  if (nickname[0]) tt_piece_set_label(tp, nickname);
  const char* description = str(object, "Description", "");
  if (description[0]) {
    // Cleared first so that no tail of a longer earlier note remains; the new text is cut at 127
    // bytes.
    memset(&tp->notes, 0, sizeof(tp->notes));
    const u32 n = (u32)strnlen(description, 127);
    memcpy(tp->notes.value, description, n);
    tp->notes.len = n;
  }
  const TtJsonValue* tags = member(object, "Tags", TT_JSON_ARRAY);
  if (tags && tags->count) {
    // Tags are joined with commas, skipping empty ones and non-strings: "red", "", "big" gives
    // "red,big". Stopping at 63 leaves room for the terminator, so a long list is cut, possibly
    // inside a tag.
    char joined[64];
    u32 n = 0;
    for (u32 i = 0; i < tags->count && n < 63; ++i) {
      const TtJsonValue* t = &tags->items[i];
      if (t->kind != TT_JSON_STRING || !t->string || !t->string[0]) continue;
      if (n) joined[n++] = ',';
      for (const char* p = t->string; *p && n < 63; ++p) joined[n++] = *p;
    }
    joined[n] = 0;
    if (n) string64_set(&tp->card_tags, joined);
  }
  // Reports the direct writes to the component made above; from here on the piece is changed
  // through its setters and tp is not used again.
  ecs_modified(world, piece, tt_table_piece_id(world));
  // A sideways card gets a further quarter turn about the table's Y axis, applied after its own
  // rotation. An unrotated card ends at (0, 0.707, 0, 0.707).
  if (num(object, "SidewaysCard", 0) != 0) {
    const f32 s = 0.70710677f;
    const quat q = rotation;
    rotation = quat{s * (q.z + q.x), s * (q.y + q.w), s * (q.z - q.x), s * (q.w - q.y)};
  }
  tt_piece_set_pose(world, piece, &position, rotation);
  // Scales within 0.04 of 1 are left alone, so 1.03 changes nothing.
  if (may_scale && fabsf(scale - 1.0f) > 0.04f) tt_piece_set_scale(world, piece, scale);
  const u32 tint = tt_tts_read_color(member(object, "ColorDiffuse", TT_JSON_OBJECT), nullptr);
  if (tint) tt_piece_set_color(world, renderer, piece, tint);
  // Only ever locks: a false or missing "Locked" leaves the piece's state as it was.
  if (num(object, "Locked", 0) != 0) tt_piece_set_locked(world, piece, true);
}
