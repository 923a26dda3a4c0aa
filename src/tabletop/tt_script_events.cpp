// The queue of table events for the script host.
#include "tabletop/tabletop.h"

#include <string.h>

namespace {

// With `create` false the result can be null, so a reader that comes before the first event adds
// nothing to the world.
TtScriptEvents* events_of(EcsWorld* world, bool create) {
  u32 index = ecs_resource_find(world, "TtScriptEvents");
  if (!index) {
    if (!create) return nullptr;
    index = ecs_resource_add(world, sizeof(TtScriptEvents), alignof(TtScriptEvents), "TtScriptEvents");
  }
  void* data = ecs_resource_get(world, index);
  if (!data && create) data = ecs_resource_ensure(world, index);
  return (TtScriptEvents*)data;
}

// The entity of the piece with that piece id, 0 when none.
u64 entity_of_piece(EcsWorld* world, u64 id) {
  EcsQuery query = {};
  const EcsTerm terms[1] = {EcsIn(TablePiece)};
  ecs_query_init(&query, world, terms, 1);
  u64 piece_id = tt_table_piece_id(world);
  EcsIter it;
  ecs_query_iter(&it, &query);
  while (ecs_iter_next(&it))
    for (i32 i = 0; i < it.count; ++i) {
      const TablePiece* p = (const TablePiece*)ecs_get(world, it.entities[i], piece_id);
      if (p && p->piece_id == id) return it.entities[i];
    }
  return 0;
}

// A number member of the short fields text ("id":12,"value":3), 0 when missing.
u64 field_number(const char* fields, const char* key) {
  // The key carries its quotes and colon, so "id": does not match inside "pieceId":. In
  // "id":12,"value":3 the digits build 1, then 12, and the comma ends the number; a value that
  // starts with anything but a digit gives 0.
  const char* at = fields ? strstr(fields, key) : nullptr;
  if (!at) return 0;
  at += strlen(key);
  u64 v = 0;
  while (*at >= '0' && *at <= '9') v = v * 10 + (u64)(*at++ - '0');
  return v;
}

// The table's piece and turn events also go to a running script, in the bridge's own form.
void forward_to_bridge(EcsWorld* world, const char* type, const char* fields) {
  TableScriptBridge* b = tt_script_bridge_find(world);
  if (!b || !b->enabled) return;
  if (!strcmp(type, "turnChange")) {
    // Entity 0 selects the branch of the bridge's overload that reads seat and round from the
    // table's turns, so `fields` is not needed here.
    tt_script_push_event(world, type, 0, 0);
    return;
  }
  bool state = !strcmp(type, "stateChange");
  if (!state && strcmp(type, "diceRest") && strcmp(type, "objectPickup") && strcmp(type, "objectDrop")) return;
  u64 entity = entity_of_piece(world, field_number(fields, "\"id\":"));
  // An event whose id matches no piece is not forwarded, yet the caller still queues it.
  if (entity) tt_script_push_event(world, type, entity, (u32)field_number(fields, state ? "\"state\":" : "\"value\":"));
}

}  // namespace

void tt_script_push_event(EcsWorld* world, const char* type, const char* fields) {
  if (!world || !type || !type[0]) return;
  forward_to_bridge(world, type, fields);
  TtScriptEvents* q = events_of(world, true);
  // A full queue shifts its 63 newer events down one slot, which frees index 63 for the new one
  // and keeps the oldest at index 0.
  if (q->count == TT_SCRIPT_EVENT_MAX) {
    memmove(&q->events[0], &q->events[1], sizeof(TtScriptEvent) * (TT_SCRIPT_EVENT_MAX - 1));
    q->count--;
    q->dropped++;
  }
  TtScriptEvent* e = &q->events[q->count++];
  memset(e, 0, sizeof(*e));
  string32_set(&e->type, type);
  if (fields) {
    u32 n = (u32)strlen(fields);
    // A text of 200 bytes is stored as its first 127, with len 127.
    if (n > 127) n = 127;
    memcpy(e->fields.value, fields, n);
    e->fields.len = n;
  }
}

u32 tt_script_events_take(EcsWorld* world, TtScriptEvent* out, u32 max) {
  TtScriptEvents* q = events_of(world, false);
  if (!q || !q->count || !max) return 0;
  u32 n = q->count < max ? q->count : max;
  memcpy(out, q->events, sizeof(TtScriptEvent) * n);
  // The rest moves to the front: with 10 waiting and max 4, events 4 to 9 land at 0 to 5. The two
  // ranges can overlap, hence memmove.
  memmove(&q->events[0], &q->events[n], sizeof(TtScriptEvent) * (q->count - n));
  q->count -= n;
  return n;
}
