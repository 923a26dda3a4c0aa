// The automation session's request reader on a live table: the input is one request file's text,
// run with a session folder of its own (scripts a request writes stay in it). Pieces a request
// spawns are removed after each input.
#include "../tabletop/fuzz_tt_world.h"

#include "tabletop/tt_script_session.h"

#include <stdlib.h>
#include <string.h>

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size > (1u << 20)) return 0;
  TtFuzzWorld* l = tt_fuzz_world();
  static TableScriptBridge* b = nullptr;
  static u64 first_new_id = 0;
  if (!b) {
    b = tt_script_init(l->w);
    char tmpl[] = "/tmp/fuzz_tt_sessionXXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (!dir) __builtin_trap();
    format_textf(b->session_prefix, TT_SCRIPT_PATH_SIZE, "%/session", dir);
    tt_spawn_die(l->w, &l->meshes, v3{0, 0.1f, 0}, 6, 0, "d6");
    first_new_id = tt_table_hud_find(l->w)->next_piece_id + 1;
  }
  TtScriptCtx ctx = {l->w, &l->meshes, &l->pieces, 0.0f};
  TtScriptSession session = {};
  session.ctx = &ctx;
  b->last_request_id = String64Bytes{};
  u8* copy = tt_fuzz_copy(data, size);
  tt_mcp_session_run(&session, (const char*)copy, (u32)size);
  free(copy);
  // The bridge stays off: a written script is never started here.
  b->enabled = 0;
  if (strlen(b->script_path) >= TT_SCRIPT_PATH_SIZE) __builtin_trap();
  u64 piece_id = tt_table_piece_id(l->w);
  u64 doomed[512];
  u32 n = 0;
  EcsIter it;
  ecs_query_iter(&it, &l->pieces);
  while (ecs_iter_next(&it))
    for (i32 i = 0; i < it.count && n < 512; ++i) {
      const TablePiece* p = (const TablePiece*)ecs_get(l->w, it.entities[i], piece_id);
      if (p && p->piece_id >= first_new_id) doomed[n++] = it.entities[i];
    }
  for (u32 i = 0; i < n; ++i) ecs_entity_destroy(l->w, doomed[i]);
  tctx_reset_temp();
  return 0;
}
