// The console command "inspect": the inspector's headless driver for scripts, the README and the
// tests. Each form goes through the panel's own edits and commits as the panel does.
#include "tabletop/tt_inspector.h"

#include "tabletop/tabletop.h"

#include "engine/commands/commands_registry.h"
#include "engine/ecs/renderer/ecs_renderer.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

namespace {

const char* const kUsage =
    "inspect select <piece id> | gizmo <off|move|rotate|scale> | pos x y z | rot rx ry rz | scale s | tint <0..7> | "
    "name <text>";

// Up to `count` finite numbers; false when fewer are given.
bool read_floats(const char* s, f32* out, u32 count) {
  // Values are written to out as they are read, so a failed call may leave the first ones changed.
  // Text after the last wanted number is ignored: "1 2 3 4" with a count of 3 gives 1, 2, 3.
  for (u32 i = 0; i < count; ++i) {
    char* end = nullptr;
    f32 v = strtof(s, &end);
    // strtof also accepts "nan" and "inf", so a parsed number must still be finite.
    if (end == s || !isfinite(v)) return false;
    out[i] = v;
    s = end;
  }
  return true;
}

// Matches a whole word: "pos 1 2 3" matches "pos", while "position" does not, because an "i"
// follows the match. On success rest points past the spaces to the arguments; on failure it is
// left as it was.
bool word_is(const char* s, const char* word, const char** rest) {
  size_t n = strlen(word);
  if (strncmp(s, word, n) != 0 || (s[n] != 0 && s[n] != ' ')) return false;
  *rest = s + n;
  while (**rest == ' ') ++*rest;
  return true;
}

}  // namespace

void tt_inspector_command(QxCommandCall* call, void* user) {
  EcsWorld* world = (EcsWorld*)user;
  TtInspectorState* s = tt_inspector_state(world);
  if (!s) {
    qx_command_fail(call, "inspect: the inspector is not running");
    return;
  }
  const char* a = call->args;
  while (*a == ' ') ++a;
  const char* rest = nullptr;
  if (word_is(a, "select", &rest)) {
    char* end = nullptr;
    u64 id = strtoull(rest, &end, 10);
    // Without digits strtoull gives 0 and leaves end at rest, so the search is skipped and the id
    // counts as not found.
    u64 e = end != rest ? tt_inspector_find_piece(world, s->history_pieces, id) : 0;
    if (!e) {
      qx_command_fail(call, "inspect select: no piece with that id");
      return;
    }
    s->selected = e;
    tt_inspector_load_texts(s, world, e);
    s->panel_open = 1;
    return;
  }
  if (word_is(a, "gizmo", &rest)) {
    static const char* const kModes[4] = {"off", "move", "rotate", "scale"};
    for (u32 m = 0; m < 4; ++m)
      if (strcmp(rest, kModes[m]) == 0) {
        // A drag in progress is cancelled before the mode changes under it.
        if (s->drag_handle) tt_gizmo_cancel_drag(s, world);
        s->gizmo_mode = m;
        return;
      }
    qx_command_fail(call, "inspect gizmo: off, move, rotate or scale");
    return;
  }
  u64 e = s->selected;
  // The selection may name a piece that has since died; p and t then stay null and the edits below
  // are skipped or refused.
  const TablePiece* p = e && ecs_is_alive(world, e) ? (const TablePiece*)ecs_get(world, e, tt_table_piece_id(world)) : nullptr;
  const WorldTransform* t =
      p ? (const WorldTransform*)ecs_get(world, e, ecs_component_register(world, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform"))
        : nullptr;
  bool changed = false, known = true, valid = true;
  f32 v[3] = {};
  if (word_is(a, "pos", &rest)) {
    valid = read_floats(rest, v, 3);
    // The edits take steps, so the absolute target becomes a difference: x 0.5 asked at x 0.2
    // gives a step of 0.3.
    if (valid && t) changed = tt_inspector_edit_position(world, e, v3_sub(v3{v[0], v[1], v[2]}, t->position));
  } else if (word_is(a, "rot", &rest)) {
    valid = read_floats(rest, v, 3);
    if (valid && t) {
      v3 now = tt_inspector_euler_deg(t->rotation);
      changed = tt_inspector_edit_rotation(world, e, v3{v[0] - now.x, v[1] - now.y, v[2] - now.z});
    }
  } else if (word_is(a, "scale", &rest)) {
    valid = read_floats(rest, v, 1);
    // Uses the same fallback of 1 for an unset scale as the edit, so that current scale plus step
    // gives the number asked for.
    if (valid && p) changed = tt_inspector_edit_scale(world, e, v[0] - (p->user_scale > 0 ? p->user_scale : 1.0f));
  } else if (word_is(a, "tint", &rest)) {
    char* end = nullptr;
    unsigned long index = strtoul(rest, &end, 10);
    // A negative number wraps to a huge unsigned one in strtoul, so the upper bound refuses "-1"
    // as well.
    valid = end != rest && index < 8;
    if (valid) changed = tt_inspector_edit_tint(world, ecs_renderer_get(world), e, (u32)index);
  } else if (word_is(a, "name", &rest)) {
    changed = tt_inspector_edit_text(world, e, TT_INSPECT_NAME, rest, (u32)strlen(rest));
    if (changed) tt_inspector_load_texts(s, world, e);
  } else {
    known = false;
  }
  // Wrong arguments are reported before a missing selection.
  if (!known || !valid) {
    qx_command_fail(call, kUsage);
    return;
  }
  if (!p || !t) {
    qx_command_fail(call, "inspect: no piece is selected");
    return;
  }
  if (changed) tt_inspector_commit(s, world, s->history_pieces);
}
