// The commands a table script sends, their checks and their effects on the table.
#include "tabletop/tt_script.h"

#include "tabletop/tabletop.h"
#include "tabletop/tt_chat.h"
#include "os/core/os_log.h"
#include "tabletop/tt_text.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "engine/rendering/renderer_instance.h"
#include "engine/rendering/renderer_material.h"
#include "engine/ecs/ecs_rigidbody/ecs_rigidbody.h"

#include <math.h>
#include <string.h>

namespace {

// Carries out the commands a table script sends, given as parsed JSON. tt_script_dispatch picks a
// branch by "type", turns piece ids into entities, checks the fields and calls the piece, deck,
// bag, zone or chat functions; false means the command was refused. Panels and timers live in the
// TableScriptBridge resource, which must exist before a command is accepted, and smooth moves in a
// TableScriptPiece component on the moved piece. The number, position and rotation readers leave
// their output alone on failure, so defaults set beforehand stand.
const f64 kMaxId = 9007199254740991.0;  // 2^53 - 1

template <typename T>
u64 comp(EcsWorld* w, const char* name) {
  return ecs_component_register(w, sizeof(T), alignof(T), name);
}

const TtJsonValue* member(const TtJsonValue* o, const char* key) { return tt_json_find(o, key); }

// Null counts as the wrong kind in these tests, so callers pass the result of member straight in.
bool is_string(const TtJsonValue* v) { return v && v->kind == TT_JSON_STRING; }
bool is_number(const TtJsonValue* v) { return v && v->kind == TT_JSON_NUMBER; }
bool in_range(const TtJsonValue* v, f64 lo, f64 hi) { return is_number(v) && v->number >= lo && v->number <= hi; }

// "seat": optional whole 0..3, default the current turn seat; false when present and not such.
bool read_seat(EcsWorld* w, const TtJsonValue* command, u32* out) {
  const TtJsonValue* seat = member(command, "seat");
  if (!seat) {
    const TableTurns* t = tt_table_turns_find(w);
    *out = t ? t->turn_seat : 0;
    return true;
  }
  u64 v = 0;
  if (!tt_json_get_uint(seat, 3, &v)) return false;
  *out = (u32)v;
  return true;
}

// Tags joined with commas; every tag a non-empty string, the whole below 64 bytes.
bool join_tags(const TtJsonValue* tags, bool refuse_commas, char out[64]) {
  // ["a","bc"] becomes "a,bc"; an empty array gives an empty string, which clears the tags. On
  // refusal out may hold the tags joined so far, so callers must drop it.
  if (!tags || tags->kind != TT_JSON_ARRAY) return false;
  u32 len = 0;
  out[0] = 0;
  for (u32 i = 0; i < tags->count; ++i) {
    const TtJsonValue* t = &tags->items[i];
    if (!is_string(t) || !t->string[0]) return false;
    u32 n = (u32)strlen(t->string);
    // A comma inside a tag would make two of it for a reader that splits at commas, as bagTake
    // does. Spawn refuses it; setTags passes false and lets it through.
    if (refuse_commas && strchr(t->string, ',')) return false;
    // The 1 pays for the comma: with 30 bytes joined, the next tag may have 32, giving 30 + 1 + 32
    // = 63 and the final zero. It is charged for the first tag too, so a lone tag has at most 62
    // bytes.
    if (len + n + 1 >= 64) return false;
    if (len) out[len++] = ',';
    memcpy(out + len, t->string, n);
    len += n;
    out[len] = 0;
  }
  return true;
}

void set_tags(TablePiece* p, const char* text) { string64_set(&p->card_tags, text); }

WorldTransform* transform_of(EcsWorld* w, u64 e) { return (WorldTransform*)ecs_get(w, e, comp<WorldTransform>(w, "WorldTransform")); }

// Gives null when the component is absent and create is false. A new one starts zeroed and is
// fetched again, because the caller needs the stored component and not the local zero.
TableScriptPiece* script_piece_of(EcsWorld* w, u64 e, bool create) {
  u64 id = tt_script_piece_component(w);
  TableScriptPiece* sp = (TableScriptPiece*)ecs_get(w, e, id);
  if (!sp && create) {
    TableScriptPiece zero = {};
    ecs_set(w, e, id, &zero);
    sp = (TableScriptPiece*)ecs_get(w, e, id);
  }
  return sp;
}

// Flies the piece to a pose; with durationMs the script piece update drives a smooth move.
bool move_piece(EcsWorld* w, u64 e, const TtJsonValue* command, v3 pos, bool rot_checked) {
  WorldTransform* t = transform_of(w, e);
  // Starts from the present rotation, so a command without "rot" moves the piece without turning
  // it.
  quat rot = t ? t->rotation : quat{0, 0, 0, 1};
  if (!rot_checked && !tt_script_read_rot(member(command, "rot"), &rot)) return false;
  if (rot_checked) tt_script_read_rot(member(command, "rot"), &rot);
  const TtJsonValue* dur = member(command, "durationMs");
  u64 ms = 0;
  if (dur && !tt_json_get_uint(dur, 60000, &ms)) return false;
  tt_piece_fly_to(w, e, pos, rot, 0.0f);
  if (dur) {
    TableScriptPiece* sp = script_piece_of(w, e, true);
    t = transform_of(w, e);
    if (sp && t) {
      sp->start_pos = t->position;
      sp->start_rot = t->rotation;
      sp->elapsed = 0;
      f32 d = (f32)ms / 1000.0f;
      // Duration 0 stands for no scripted move, so durationMs 0 becomes 0.00001 s instead; 250
      // becomes 0.25 s.
      sp->duration = d > 0.00001f ? d : 0.00001f;
    }
  } else {
    TableScriptPiece* sp = script_piece_of(w, e, false);
    // A plain flight ends a smooth move still under way, which would otherwise keep steering the
    // piece.
    if (sp) sp->duration = 0;
  }
  return true;
}

void flip_piece(EcsWorld* w, u64 e) {
  TablePiece* p = (TablePiece*)ecs_get(w, e, tt_table_piece_id(w));
  if (!p) return;
  p->face_up = p->face_up ? 0 : 1;
  CardStack* stack = (CardStack*)ecs_get(w, e, tt_card_stack_id(w));
  if (stack) {
    u32 n = stack->card_count < TT_DECK_MAX_CARDS ? stack->card_count : TT_DECK_MAX_CARDS;
    // Turning a stack over brings its bottom card to the top, so the order is reversed: 1, 2, 3
    // becomes 3, 2, 1.
    for (u32 k = 0; k < n / 2; ++k) {
      u8 c = stack->cards[k];
      stack->cards[k] = stack->cards[n - 1 - k];
      stack->cards[n - 1 - k] = c;
    }
  }
  TableGrab* grab = tt_table_grab(w);
  // For a held piece the new facing goes to the grab, and the transform is left alone.
  if (grab && grab->held == e) {
    grab->face_down = p->face_up ? 0 : 1;
    return;
  }
  WorldTransform* t = transform_of(w, e);
  if (t) {
    const f32 c = 4.371139e-8f;
    quat q = t->rotation;
    t->position.y += 0.03f;
    // Multiplies the rotation from the right by the quaternion (0, 0, 1, -c), a half turn about
    // the piece's own z axis, with c close to zero. The identity (0, 0, 0, 1) becomes (0, 0, 1,
    // -c).
    t->rotation = quat{q.y - q.x * c, -q.x - q.y * c, q.w - q.z * c, -q.z - q.w * c};
    ecs_modified(w, e, comp<WorldTransform>(w, "WorldTransform"));
  }
  ecs_modified(w, e, tt_table_piece_id(w));
  // A sleeping body would stay at the raised height, so it is woken to settle.
  if (ecs_get(w, e, comp<RigidBody>(w, "RigidBody"))) ecs_rigidbody_set_awake(w, e, 1);
}

// Inactive timers match too, so setTimer gives a cleared id its old slot back.
bool find_timer(TableScriptBridge* b, const char* id, u32* out) {
  for (u32 i = 0; i < b->timer_count; ++i)
    if (!strcmp(b->timers[i].id.value, id)) {
      *out = i;
      return true;
    }
  return false;
}

}  // namespace

// ---- shared readers ----------------------------------------------------------------------------------

bool tt_json_get_uint(const TtJsonValue* v, f64 maximum, u64* out) {
  // Accepts whole numbers from 0 to maximum: 3 passes, 2.5 and -1 do not, and NaN fails because it
  // differs from itself. The range is checked before the cast, since converting a double outside
  // u64 is undefined; maximum must therefore fit u64.
  if (!is_number(v) || v->number < 0 || v->number > maximum || floor(v->number) != v->number) return false;
  *out = (u64)v->number;
  return true;
}

u64 tt_script_find_piece(TtScriptCtx* ctx, const TtJsonValue* value) {
  u64 id = 0;
  // JSON numbers arrive as doubles, which hold whole numbers exactly up to kMaxId; a larger id
  // could match the wrong piece. Ids start at 1, which leaves 0 to mean no piece.
  if (!tt_json_get_uint(value, kMaxId, &id) || id < 1 || !ctx->pieces) return 0;
  u64 piece_id = tt_table_piece_id(ctx->world);
  EcsIter it;
  ecs_query_iter(&it, ctx->pieces);
  while (ecs_iter_next(&it))
    for (i32 i = 0; i < it.count; ++i) {
      const TablePiece* p = (const TablePiece*)ecs_get(ctx->world, it.entities[i], piece_id);
      if (p && p->piece_id == id) return it.entities[i];
    }
  return 0;
}

bool tt_script_read_pos(const TtJsonValue* command, v3* out) {
  const TtJsonValue* pos = member(command, "pos");
  if (!pos || pos->kind != TT_JSON_OBJECT) return false;
  const TtJsonValue *x = member(pos, "x"), *y = member(pos, "y"), *z = member(pos, "z");
  if (!in_range(x, -100, 100) || !in_range(y, -100, 100) || !in_range(z, -100, 100)) return false;
  *out = v3{(f32)x->number, (f32)y->number, (f32)z->number};
  return true;
}

bool tt_script_read_rot(const TtJsonValue* value, quat* inout) {
  // A missing rotation is a success that leaves inout alone, which is how callers supply their own
  // default.
  if (!value) return true;
  if (value->kind != TT_JSON_OBJECT) return false;
  const TtJsonValue *x = member(value, "x"), *y = member(value, "y"), *z = member(value, "z"), *w = member(value, "w");
  if (!in_range(x, -1, 1) || !in_range(y, -1, 1) || !in_range(z, -1, 1) || !in_range(w, -1, 1)) return false;
  f64 len2 = x->number * x->number + y->number * y->number + z->number * z->number + w->number * w->number;
  // Allows for rounding in a written unit quaternion without normalising it: x = w = 0.7071 gives
  // 0.99998 and passes, x = w = 0.7 gives 0.98 and is refused.
  if (!(len2 > 0.99 && len2 < 1.01)) return false;
  *inout = quat{(f32)x->number, (f32)y->number, (f32)z->number, (f32)w->number};
  return true;
}

// Checks kind, rotation, scale and tags before anything is created, so a bad one leaves nothing on
// the table. The fields under "data" are applied afterwards, and bad values there are skipped
// without failing the command.
bool tt_script_spawn(TtScriptCtx* ctx, const TtJsonValue* command, v3 position) {
  EcsWorld* w = ctx->world;
  const TtJsonValue* kind = member(command, "kind");
  if (!is_string(kind)) return false;
  // The position in this list is the kind number handed on in PieceBagItem and tested below, so
  // the order must not change.
  static const char* const kKinds[9] = {"card", "deck", "die", "mini", "token", "bag", "chip", "counter", "terrain"};
  i32 k = -1;
  for (i32 i = 0; i < 9; ++i)
    if (!strcmp(kind->string, kKinds[i])) k = i;
  if (k < 0) return false;
  quat rot = {0, 0, 0, 1};
  if (!tt_script_read_rot(member(command, "rot"), &rot)) return false;
  const TtJsonValue* scale = member(command, "scale");
  f32 uniform = 0;
  if (scale) {
    if (scale->kind != TT_JSON_OBJECT) return false;
    const TtJsonValue *x = member(scale, "x"), *y = member(scale, "y"), *z = member(scale, "z");
    if (!in_range(x, 0.2, 6) || !in_range(y, 0.2, 6) || !in_range(z, 0.2, 6)) return false;
    // tt_piece_set_scale takes one factor, so the three axes have to be equal.
    if (x->number != y->number || y->number != z->number) return false;
    uniform = (f32)x->number;
  }
  char tags[64] = {};
  const TtJsonValue* tag_value = member(command, "tags");
  if (tag_value && !join_tags(tag_value, true, tags)) return false;
  u64 e = 0;
  if (k == 1) {
    e = tt_spawn_standard_deck(w, ctx->meshes, position, nullptr, 0, 0, "Deck");
  } else if (k == 5) {
    e = tt_spawn_bag(w, ctx->meshes, position, 13, "Bag", false, nullptr, 0);
  } else {
    PieceBagItem item = {};
    item.kind = (u32)k;
    item.mesh = k == 3 ? 4u : 0u;
    item.color = 8;
    item.sides = 6;
    e = tt_piece_default_name(w, ctx->meshes, &item, position);
  }
  if (!e) return false;
  TablePiece* p = (TablePiece*)ecs_get(w, e, tt_table_piece_id(w));
  if (!p) return false;
  set_tags(p, tags);
  // A chip with fewer than two states gets five, starting from its colour: color_index 8 gives
  // state 8 % 5 = 3.
  if (p->kind == PIECE_KIND_CHIP && p->state_count < 2) {
    p->state_count = 5;
    p->state_index = p->color_index % 5;
  }
  const TtJsonValue* data = member(command, "data");
  if (data && data->kind == TT_JSON_OBJECT) {
    u64 count = 0, index = 0;
    if (tt_json_get_uint(member(data, "stateCount"), 9, &count) && count > 1) p->state_count = (u32)count;
    // The index is checked against the count set just above: with stateCount 4, stateIndex 3 is
    // applied and 4 is skipped.
    if (tt_json_get_uint(member(data, "stateIndex"), 8, &index) && p->state_count >= 2 && index < p->state_count)
      tt_piece_set_state(w, ctx->meshes, e, (u32)index);
  }
  WorldTransform* t = transform_of(w, e);
  if (t) {
    t->rotation = rot;
    ecs_modified(w, e, comp<WorldTransform>(w, "WorldTransform"));
  }
  if (scale) tt_piece_set_scale(w, e, uniform);
  return true;
}

// ---- panels ----------------------------------------------------------------------------------------------

bool tt_script_parse_panel(ScriptPanel* panel, const TtJsonValue* node) {
  // Flattens the panel tree into nodes in depth-first order, calling itself for children. A full
  // array refuses the next node, which also bounds the recursion. A refusal leaves the panel
  // partly filled, so callers must throw it away.
  if (!node || node->kind != TT_JSON_OBJECT || panel->node_count >= TT_SCRIPT_PANEL_NODES) return false;
  const TtJsonValue* type = member(node, "type");
  if (!is_string(type)) return false;
  const char* t = type->string;
  if (!strcmp(t, "column") || !strcmp(t, "row")) {
    const TtJsonValue* children = member(node, "children");
    if (!children || children->kind != TT_JSON_ARRAY) return false;
    u32 at = panel->node_count++;
    ScriptNode* n = &panel->nodes[at];
    memset(n, 0, sizeof(*n));
    n->group = t[0] == 'c' ? 1u : 2u;
    for (u32 i = 0; i < children->count; ++i)
      if (!tt_script_parse_panel(panel, &children->items[i])) return false;
    // end is the index just past the group's last descendant, known once the children are in. A
    // column holding a text and a row with one button takes nodes 0 to 3, and both groups end at
    // 4.
    panel->nodes[at].end = panel->node_count;
    return true;
  }
  bool button = !strcmp(t, "button");
  if (!button && strcmp(t, "text") && strcmp(t, "label")) return false;
  const TtJsonValue* text = member(node, "text");
  if (!is_string(text)) return false;
  const TtJsonValue* id = member(node, "id");
  if (button && (!is_string(id) || !id->string[0])) return false;
  ScriptNode* n = &panel->nodes[panel->node_count++];
  memset(n, 0, sizeof(*n));
  string64_set(&n->id, is_string(id) ? id->string : "");
  string64_set(&n->text, text->string);
  n->is_button = button ? 1u : 0u;
  // Groups are not counted here: in that same column the text is leaf 0 and the button leaf 1.
  n->leaf_index = panel->leaf_count++;
  return true;
}

bool tt_script_set_panel(TtScriptCtx* ctx, const TtJsonValue* command) {
  TableScriptBridge* b = tt_script_bridge_find(ctx->world);
  const TtJsonValue* id = member(command, "panelId");
  const TtJsonValue* panel = member(command, "panel");
  // Ids are matched with strcmp against the stored copy, so one too long to be stored whole would
  // not be found again.
  if (!b || !is_string(id) || !id->string[0] || strlen(id->string) > 62) return false;
  if (!panel || panel->kind != TT_JSON_OBJECT) return false;
  const TtJsonValue* target = member(panel, "target");
  u64 piece = tt_script_find_piece(ctx, target);
  if (!piece && !(is_string(target) && !strcmp(target->string, "screen"))) return false;
  // A known id replaces its panel in place; a new one goes to the end. A full list therefore still
  // accepts updates and refuses new ids.
  u32 slot = b->panel_count;
  for (u32 i = 0; i < b->panel_count; ++i)
    if (!strcmp(b->panels[i].id.value, id->string)) slot = i;
  if (slot == TT_SCRIPT_PANEL_MAX) return false;
  // Built aside and copied in once the whole tree has parsed, so a refused command leaves the
  // earlier panel as it was.
  ScriptPanel record;
  memset(&record, 0, sizeof(record));
  string64_set(&record.id, id->string);
  // One bit per seat: 15 is seats 0 to 3, the default. [0, 2] gives 1 | 4 = 5, and an empty array
  // gives 0, no seat.
  record.seats = 15;
  record.target = piece;
  const TtJsonValue* seats = member(panel, "seats");
  if (seats) {
    if (seats->kind != TT_JSON_ARRAY) return false;
    record.seats = 0;
    for (u32 i = 0; i < seats->count; ++i) {
      u64 s = 0;
      if (!tt_json_get_uint(&seats->items[i], 3, &s)) return false;
      record.seats |= 1u << s;
    }
  }
  if (!tt_script_parse_panel(&record, member(panel, "root"))) return false;
  b->panels[slot] = record;
  if (slot == b->panel_count) b->panel_count++;
  return true;
}

// An unknown id is a success too, so removing a panel twice is no error. Later records move down
// to keep the list dense and in order: taking index 1 out of 5 moves 3.
bool tt_script_remove_panel(TableScriptBridge* b, const char* id) {
  if (!b || !id || !id[0]) return false;
  for (u32 i = 0; i < b->panel_count; ++i)
    if (!strcmp(b->panels[i].id.value, id)) {
      memmove(&b->panels[i], &b->panels[i + 1], sizeof(ScriptPanel) * (b->panel_count - i - 1));
      b->panel_count--;
      break;
    }
  return true;
}

// ---- dispatch --------------------------------------------------------------------------------------------

bool tt_script_dispatch(TtScriptCtx* ctx, const TtJsonValue* command, Allocator* allocator) {
  (void)allocator;
  EcsWorld* w = ctx->world;
  TableScriptBridge* b = tt_script_bridge_find(w);
  const TtJsonValue* type_value = member(command, "type");
  if (!b || !is_string(type_value)) return false;
  const char* type = type_value->string;
  u64 piece_id = tt_table_piece_id(w);
  // Gives 0 for a missing, malformed or unknown id; the branches test for that before touching the
  // entity.
  auto piece = [&](const char* key) -> u64 { return tt_script_find_piece(ctx, member(command, key)); };
  auto table_piece = [&](u64 e) -> TablePiece* { return (TablePiece*)ecs_get(w, e, piece_id); };

  if (!strcmp(type, "ui.setPanel")) return tt_script_set_panel(ctx, command);
  if (!strcmp(type, "ui.removePanel")) {
    const TtJsonValue* id = member(command, "panelId");
    return is_string(id) && tt_script_remove_panel(b, id->string);
  }
  if (!strcmp(type, "setName") || !strcmp(type, "setNotes")) {
    bool name = type[3] == 'N' && type[4] == 'a';
    u64 e = piece("pieceId");
    const TtJsonValue* text = member(command, name ? "name" : "notes");
    if (!e || !is_string(text)) return false;
    TablePiece* p = table_piece(e);
    if (name) {
      string32_set(&p->label, text->string);
    } else {
      // The copy below carries no final zero of its own; the cleared bytes provide it.
      memset(&p->notes, 0, sizeof(p->notes));
      size_t n = strlen(text->string);
      if (n > 127) n = 127;
      memcpy(p->notes.value, text->string, n);
      p->notes.len = (u32)n;
    }
    ecs_modified(w, e, piece_id);
    return true;
  }
  if (!strcmp(type, "setTags")) {
    u64 e = piece("pieceId");
    char tags[64];
    if (!e || !join_tags(member(command, "tags"), false, tags)) return false;
    set_tags(table_piece(e), tags);
    ecs_modified(w, e, piece_id);
    return true;
  }
  if (!strcmp(type, "setScale")) {
    u64 e = piece("pieceId");
    const TtJsonValue* s = member(command, "scale");
    if (!e || !in_range(s, 0.25, 4)) return false;
    tt_piece_set_scale(w, e, (f32)s->number);
    return true;
  }
  if (!strcmp(type, "rollDie")) {
    u64 e = piece("pieceId");
    if (!e || !ecs_get(w, e, tt_die_piece_id(w))) return false;
    tt_die_roll(w, e);
    return true;
  }
  if (!strcmp(type, "sendChat")) {
    const TtJsonValue* m = member(command, "message");
    u32 seat = 0;
    if (!is_string(m) || !read_seat(w, command, &seat)) return false;
    tt_chat_post(w, seat, "Script", m->string, true);
    // The line in the log too (control characters as spaces, at most 200 bytes), so that a run
    // without a window shows what the script said.
    char line[201];
    const u32 n = tt_text_set(line, sizeof(line), m->string);  // cut at a whole code point
    // The u8 cast keeps bytes of 128 and up, parts of UTF-8 characters, from looking negative and
    // being blanked.
    for (u32 i = 0; i < n; ++i)
      if ((u8)line[i] < 32) line[i] = ' ';
    LOG_INFO("script", "chat: Script (seat %): %", seat, (const char*)line);
    return true;
  }
  if (!strcmp(type, "setTimer")) {
    const TtJsonValue* id = member(command, "timerId");
    u64 ms = 0;
    if (!is_string(id) || !id->string[0] || strlen(id->string) > 62) return false;
    if (!tt_json_get_uint(member(command, "delayMs"), 3600000, &ms) || ms < 1) return false;
    u32 slot = 0;
    // An id already in use restarts its timer in the same slot, so this works even when the timer
    // list is full.
    if (!find_timer(b, id->string, &slot)) {
      if (b->timer_count >= TT_SCRIPT_TIMER_MAX) return false;
      slot = b->timer_count++;
    }
    ScriptTimer* t = &b->timers[slot];
    string64_set(&t->id, id->string);
    t->period = t->remaining = (f32)ms / 1000.0f;
    const TtJsonValue* repeat = member(command, "repeat");
    // A repeat that is missing or not a JSON boolean means a single shot; it does not refuse the
    // command.
    t->repeat = repeat && repeat->kind == TT_JSON_BOOL && repeat->number != 0 ? 1u : 0u;
    t->active = 1;
    return true;
  }
  if (!strcmp(type, "clearTimer")) {
    const TtJsonValue* id = member(command, "timerId");
    if (!is_string(id) || !id->string[0]) return false;
    u32 slot = 0;
    if (find_timer(b, id->string, &slot)) b->timers[slot].active = 0;
    return true;
  }
  if (!strcmp(type, "randomizeZone")) {
    const TtJsonValue* z = member(command, "zoneId");
    u64 index = 0;
    if (z && !tt_json_get_uint(z, 15, &index)) return false;
    tt_zone_randomize(w, ctx->pieces, z ? (i32)index : -1);
    return true;
  }
  // From here on "seat" is read by every command.
  u32 seat = 0;
  bool seat_ok = read_seat(w, command, &seat);
  if (!strcmp(type, "createZone")) {
    const TtJsonValue* kind = member(command, "kind");
    // A missing or non-string kind means "hidden", 1 in the list below; an unknown string is
    // refused. The list position is the zone kind that gets stored.
    i32 k = 1;
    if (is_string(kind)) {
      const char* names[4] = {"hand", "hidden", "layout", "randomizer"};
      k = -1;
      for (i32 i = 0; i < 4; ++i)
        if (!strcmp(kind->string, names[i])) k = i;
      if (k < 0) return false;
    }
    v3 pos;
    const TtJsonValue* size = member(command, "size");
    if (!seat_ok || !tt_script_read_pos(command, &pos) || !size || size->kind != TT_JSON_OBJECT) return false;
    const TtJsonValue *sx = member(size, "x"), *sz = member(size, "z");
    if (!in_range(sx, 0.08, 2) || !in_range(sz, 0.08, 2)) return false;
    TableZone zone = {};
    zone.kind = k;
    zone.seat = (i32)seat;
    zone.center[0] = pos.x;
    zone.center[1] = pos.z;
    f32 hx = (f32)sx->number / 2, hz = (f32)sz->number / 2;
    // size is the full width, so it is halved and then clamped: x = 2 gives 1 and is cut to 0.7, x
    // = 0.1 gives 0.05 and is raised to 0.08.
    zone.half[0] = hx < 0.08f ? 0.08f : hx > 0.7f ? 0.7f : hx;
    zone.half[1] = hz < 0.08f ? 0.08f : hz > 0.5f ? 0.5f : hz;
    tt_zone_add(w, &zone);
    return true;
  }
  if (!strcmp(type, "spawn")) {
    v3 pos;
    if (!seat_ok || !tt_script_read_pos(command, &pos)) return false;
    return tt_script_spawn(ctx, command, pos);
  }
  if (!strcmp(type, "moveSmooth")) {
    u64 e = piece("pieceId");
    v3 pos;
    if (!seat_ok || !e || !tt_script_read_pos(command, &pos)) return false;
    quat probe = {0, 0, 0, 1};
    u64 ms = 0;
    const TtJsonValue* dur = member(command, "durationMs");
    if (!tt_script_read_rot(member(command, "rot"), &probe) || (dur && !tt_json_get_uint(dur, 60000, &ms))) return false;
    return move_piece(w, e, command, pos, false);
  }
  if (!strcmp(type, "bagTake")) {
    u64 bag_e = piece("bagId");
    PieceBag* bag = bag_e ? (PieceBag*)ecs_get(w, bag_e, tt_piece_bag_id(w)) : nullptr;
    v3 pos;
    if (!seat_ok || !bag || !tt_script_read_pos(command, &pos)) return false;
    const TtJsonValue* tag = member(command, "tag");
    const TtJsonValue* want = member(command, "pieceId");
    u64 want_id = 0;
    if (tag && !is_string(tag)) return false;
    if (want && (!tt_json_get_uint(want, kMaxId, &want_id) || want_id < 1)) return false;
    // With neither tag nor pieceId the index stays -1, leaving the choice to tt_bag_take. With
    // both, an item has to satisfy the two, and the first that does is taken.
    i32 index = -1;
    if (tag || want) {
      for (u32 i = 0; i < bag->item_count && index < 0; ++i) {
        const PieceBagItem* item = &bag->items[i];
        if (want && item->origin_id != want_id) continue;
        if (tag) {
          bool found = false;
          const char* s = item->tags.value;
          size_t tl = strlen(tag->string);
          // Compares whole entries of the comma list: in "red,blue" the tag "blue" matches and
          // "blu" does not, because the lengths have to agree as well.
          while (true) {
            const char* comma = strchr(s, ',');
            size_t n = comma ? (size_t)(comma - s) : strlen(s);
            if (n == tl && !strncmp(s, tag->string, n)) found = true;
            if (!comma || found) break;
            s = comma + 1;
          }
          if (!found) continue;
        }
        index = (i32)i;
      }
      if (index < 0 || (bag->infinite && index != 0)) return false;
    }
    u64 e = tt_bag_take(w, ctx->meshes, bag_e, index);
    if (!e) return false;
    return move_piece(w, e, command, pos, false);
  }
  if (!strcmp(type, "destroy")) {
    u64 e = piece("pieceId");
    if (!seat_ok || !e) return false;
    // The grab and the selection hold entity ids of their own, so the piece is taken out of both
    // before it is destroyed; otherwise they would refer to a dead entity.
    TableGrab* grab = tt_table_grab(w);
    if (grab) {
      if (grab->held == e) grab->held = 0;
      if (grab->hover == e) grab->hover = 0;
    }
    TableSelection* sel = tt_table_selection(w);
    if (sel)
      for (u32 i = 0; i < sel->count; ++i)
        if (sel->ids[i] == e) {
          // Fills the gap with the last entry, in ids and offsets alike since they run in
          // parallel: removing 7 from 7, 8, 9 leaves 9, 8.
          sel->ids[i] = sel->ids[sel->count - 1];
          sel->offsets[i] = sel->offsets[sel->count - 1];
          sel->count--;
          break;
        }
    ecs_entity_destroy(w, e);
    TableZones* zones = tt_table_zones_find(w);
    if (zones) zones->dirty = 1;
    return true;
  }
  if (!strcmp(type, "flip")) {
    u64 e = piece("pieceId");
    if (!seat_ok || !e) return false;
    flip_piece(w, e);
    return true;
  }
  if (!strcmp(type, "setState")) {
    u64 e = piece("pieceId");
    u64 index = 0;
    if (!seat_ok || !e || !tt_json_get_uint(member(command, "index"), 2147483647.0, &index)) return false;
    // What index means depends on the piece: the value itself for a counter, a state below
    // state_count for a piece with two or more states, and for other cards 0 for face down or 1
    // for face up.
    CounterPiece* counter = (CounterPiece*)ecs_get(w, e, tt_counter_piece_id(w));
    if (counter) {
      counter->value = (i32)index;
      ecs_modified(w, e, tt_counter_piece_id(w));
      return true;
    }
    TablePiece* p = table_piece(e);
    if (p->kind == PIECE_KIND_CHIP && p->state_count < 2) {
      p->state_count = 5;
      p->state_index = p->color_index % 5;
    }
    if (p->state_count >= 2) {
      if (index >= p->state_count) return false;
      return tt_piece_set_state(w, ctx->meshes, e, (u32)index) != 0;
    }
    if (p->kind != PIECE_KIND_CARD || index > 1) return false;
    // Flips just when the face differs, so sending the same state twice changes nothing the second
    // time.
    if (p->face_up != (u32)index) flip_piece(w, e);
    return true;
  }
  if (!strcmp(type, "setTint")) {
    u64 e = piece("pieceId");
    const TtJsonValue* rgba = member(command, "rgba");
    if (!seat_ok || !e || !rgba || rgba->kind != TT_JSON_ARRAY || rgba->count != 4) return false;
    u32 packed = 0;
    for (u32 i = 0; i < 4; ++i) {
      if (!in_range(&rgba->items[i], 0, 1)) return false;
      // Packs the first channel highest: [1, 0.5, 0, 1] gives 255, 128, 0, 255, so 0xFF8000FF.
      packed = (packed << 8) | (u32)lround(rgba->items[i].number * 255.0);
    }
    // The piece's own material, else the one its submesh instance shares (cloned on the first
    // tint): without a renderer, a submesh instance or a live material there is nothing to tint.
    RendererState* r = ecs_renderer_get(w);
    const EcsSubMeshInstance* instance =
        (const EcsSubMeshInstance*)ecs_get(w, e, comp<EcsSubMeshInstance>(w, "EcsSubMeshInstance"));
    if (!r || !instance) return false;
    const EcsMaterialInstance* own =
        (const EcsMaterialInstance*)ecs_get(w, e, comp<EcsMaterialInstance>(w, "EcsMaterialInstance"));
    u64 material = own ? own->material : renderer_submesh_instance_get_material(r, instance->instance);
    if (!renderer_material_entry(r, material)) return false;
    tt_piece_set_color(w, e, packed ? packed : 1u);
    return true;
  }
  if (!strcmp(type, "broadcast")) {
    const TtJsonValue* m = member(command, "message");
    if (!seat_ok || !is_string(m)) return false;
    const TableTurns* t = tt_table_turns_find(w);
    u32 view = t ? t->view_seat : 0;
    // Without "seat" the message is shown whichever seat is in view; with it, just when that seat
    // is being viewed. A message not shown is still a success.
    if (!member(command, "seat") || seat == view) tt_hud_toast(w, m->string);
    return true;
  }
  if (!strcmp(type, "setTurn")) {
    TableTurns* t = tt_table_turns_find(w);
    // "seat" has to be given here, as its default is the seat whose turn it already is.
    if (!seat_ok || !member(command, "seat") || !t) return false;
    // The round advances when the turn comes back to seat 0 from another seat: 3 to 0 adds one, 0
    // to 0 does not. The comparison needs the old turn_seat, so it comes before the assignment.
    if (seat == 0 && t->turn_seat != 0) t->round += 1;
    t->turn_seat = seat;
    tt_script_push_event(w, "turnChange", 0, 0);
    return true;
  }
  if (!strcmp(type, "setLocked")) {
    u64 e = piece("pieceId");
    const TtJsonValue* locked = member(command, "locked");
    if (!seat_ok || !e || !locked || locked->kind != TT_JSON_BOOL) return false;
    tt_piece_set_locked(w, e, locked->number != 0);
    return true;
  }
  if (!strcmp(type, "deckShuffle")) {
    u64 e = piece("deckId");
    if (!seat_ok || !e || !ecs_get(w, e, tt_card_stack_id(w))) return false;
    tt_deck_shuffle(w, e);
    return true;
  }
  if (!strcmp(type, "deckDeal")) {
    u64 e = piece("deckId");
    u64 count = 0;
    if (!seat_ok || !e || !ecs_get(w, e, tt_card_stack_id(w))) return false;
    if (!tt_json_get_uint(member(command, "count"), 128, &count) || count < 1) return false;
    WorldTransform* t = transform_of(w, e);
    // Copied out before dealing, because drawing can use up the deck entity; the loop tests for
    // that with ecs_is_alive.
    v3 at = t ? t->position : v3{0, 0, 0};
    for (u32 k = 0; k < count && ecs_is_alive(w, e); ++k) {
      u64 card = tt_deck_draw_card(w, ctx->meshes, e, at, true);
      // A deck with fewer cards than asked for deals what it has, and the command still succeeds.
      if (!card) break;
      TablePiece* p = table_piece(card);
      if (p) {
        // hand holds the seat plus one, so seat 0 is stored as 1 and differs from a zeroed field.
        // hand_order rises with k, which records the order dealt.
        p->hand = seat + 1;
        p->hand_order = 1000000 + k;
        p->face_up = 1;
        ecs_modified(w, card, piece_id);
      }
    }
    TableZones* zones = tt_table_zones_find(w);
    if (zones) zones->dirty = 1;
    return true;
  }
  return false;
}
