// The table tools' block of the table document ("drawings", "rulesNote", "clock", "scores"). No
// table tool exists in this build yet: the block appends no member and reads none, so a document
// ends with "scripts" and a document that carries the block loads without it.
#include "tabletop/tabletop.h"

void tt_tools_write_json(StringBuilder* sb, EcsWorld* world) {
  (void)sb;
  (void)world;
}

void tt_tools_read_json(EcsWorld* world, const TtJsonValue* root) {
  (void)world;
  (void)root;
}
