// Script events, the table script and the table tools' document members.
#pragma once

#include "engine/ecs/ecs.h"
#include "lib/base/base_string.h"
#include "lib/math/math_base.h"
#include "tabletop/tt_script.h"

struct StringBuilder;
struct TtJsonValue;

// ---- script events ------------------------------------------------------------------------------
// Table events waiting for the script host ("turnChange", "stateChange" …), oldest first.

enum : u32 { TT_SCRIPT_EVENT_MAX = 64 };

struct TtScriptEvent {
  String32Bytes type;
  String128Bytes fields;  // members of a JSON object without the braces, empty for none
};

struct TtScriptEvents {
  u32 count;
  u32 dropped;            // events pushed out because the host did not take them
  TtScriptEvent events[TT_SCRIPT_EVENT_MAX];
};

// Queues an event; with 64 waiting the oldest is dropped (and counted). fields may be null.
void tt_script_push_event(EcsWorld* world, const char* type, const char* fields);
// Moves up to `max` waiting events into `out`, oldest first; the number moved.
u32 tt_script_events_take(EcsWorld* world, TtScriptEvent* out, u32 max);

// The table document's "scripts" text: the script bridge's saved state. Setting it resets the
// bridge (the host is stopped and starts again with a load event of the new text).
void tt_script_set_table_script(EcsWorld* world, const char* text);
// The stored text, "" when none was set.
const char* tt_script_table_script(EcsWorld* world);

// The table tools' members of a table document, appended after "scripts" and read back from its
// root. No table tool exists in this build: neither adds nor reads a member.
void tt_tools_write_json(StringBuilder* sb, EcsWorld* world);
void tt_tools_read_json(EcsWorld* world, const TtJsonValue* root);
