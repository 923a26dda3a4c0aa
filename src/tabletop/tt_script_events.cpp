// The queue of table events for the script host.
#include "tabletop/tabletop.h"

#include <string.h>

namespace {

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

}  // namespace

void tt_script_push_event(EcsWorld* world, const char* type, const char* fields) {
  if (!world || !type || !type[0]) return;
  TtScriptEvents* q = events_of(world, true);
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
  memmove(&q->events[0], &q->events[n], sizeof(TtScriptEvent) * (q->count - n));
  q->count -= n;
  return n;
}

void tt_script_set_table_script(EcsWorld* world, const char* text) {
  if (!world) return;
  u32 index = ecs_resource_find(world, "TableScriptBridge");
  if (!index) index = ecs_resource_add(world, sizeof(TableScriptBridge), alignof(TableScriptBridge), "TableScriptBridge");
  TableScriptBridge* bridge = (TableScriptBridge*)ecs_resource_ensure(world, index);
  size_t n = text ? strlen(text) : 0;
  if (n > TT_TABLE_SCRIPT_MAX) n = 0;
  memcpy(bridge->text, text ? text : "", n);
  bridge->text[n] = 0;
  bridge->length = (u32)n;
}

const char* tt_script_table_script(EcsWorld* world) {
  u32 index = world ? ecs_resource_find(world, "TableScriptBridge") : 0;
  const TableScriptBridge* bridge = index ? (const TableScriptBridge*)ecs_resource_get(world, index) : nullptr;
  return bridge ? bridge->text : "";
}
