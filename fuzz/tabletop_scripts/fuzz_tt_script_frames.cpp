// The script bridge's reader on a live table: the input is one host-to-game payload. Pieces the
// commands spawn are removed after each input, so that every input meets the same table.
#include "../tabletop/fuzz_tt_world.h"

#include "tabletop/tt_script.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size > (1u << 20)) return 0;
  TtFuzzWorld* l = tt_fuzz_world();
  static TableScriptBridge* b = nullptr;
  static u64 first_new_id = 0;
  if (!b) {
    b = tt_script_init(l->w);
    b->enabled = 1;
    tt_spawn_die(l->w, &l->meshes, v3{0, 0.1f, 0}, 6, 0, "d6");
    tt_spawn_standard_deck(l->w, &l->meshes, v3{0.3f, 0.1f, 0}, nullptr, 0, 0, "Deck");
    tt_spawn_counter(l->w, &l->meshes, v3{-0.3f, 0.1f, 0}, 0, "Counter");
    tt_spawn_chip(l->w, &l->meshes, v3{0, 0.1f, 0.3f}, 1, "Chip");
    first_new_id = tt_table_hud_find(l->w)->next_piece_id + 1;
  }
  TtScriptCtx ctx = {l->w, &l->meshes, &l->pieces, 0.0f};
  b->frames_sent = b->last_command_frame + 1;
  tt_table_clock(l->w)->frames += 1;
  u8* copy = tt_fuzz_copy(data, size);
  Arena* temp = tctx_scratch_arena(nullptr);
  Allocator alloc;
  arena_allocator(&alloc, temp);
  tt_script_read_commands(&ctx, String{(const char*)copy, (u32)size}, &alloc);
  free(copy);
  if (b->panel_count > TT_SCRIPT_PANEL_MAX || b->timer_count > TT_SCRIPT_TIMER_MAX) __builtin_trap();
  for (u32 i = 0; i < b->panel_count; ++i)
    if (b->panels[i].node_count > TT_SCRIPT_PANEL_NODES) __builtin_trap();
  if (b->event_length >= TT_SCRIPT_QUEUE_SIZE || b->event_queue[b->event_length] != 0) __builtin_trap();
  // The frame step runs the timers, zones and smooth moves the commands set up (no host: disabled).
  tt_script_zone_events(&ctx, 0.125f);
  tt_script_push_timer(l->w, b, 0.125f);
  b->event_length = 0;
  b->event_queue[0] = 0;
  // Back to the starting table: pieces made by this input go, the panels and timers are cleared.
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
  b->panel_count = 0;
  b->timer_count = 0;
  tctx_reset_temp();
  return 0;
}
