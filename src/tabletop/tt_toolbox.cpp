// The toolbox's rescale request.
#include "tabletop/tt_toolbox.h"

#include <math.h>
#include <string.h>

#include "lib/base/base_format.h"
#include "os/core/os_thread_context.h"
#include "tabletop/tt_intents.h"
#include "tabletop/tt_pieces.h"
#include "tabletop/tt_table.h"

void tt_toolbox_rescale_request(EcsWorld* world, TtToolboxItem* items, u32 item_count, EcsQuery* pieces) {
  TableIntent* in = tt_table_intent(world);
  if (in->toolbox_rescale < 0) return;
  i32 index = in->toolbox_rescale;
  f32 factor = in->toolbox_scale;
  in->toolbox_rescale = -1;
  in->toolbox_scale = 1.0f;
  if (item_count > TT_TOOLBOX_ITEMS) item_count = TT_TOOLBOX_ITEMS;
  if (!items || (u32)index >= item_count || !(factor > 0) || !isfinite(factor)) return;
  TtToolboxItem* item = &items[index];
  f32 scale = fminf(fmaxf(item->default_scale * factor, 0.2f), 6.0f);
  item->default_scale = scale;
  if (pieces) {
    // The walk only lists the item's pieces; they are scaled after it (scaling changes them).
    TempScope scope;
    temp_scope_begin(&scope, tctx_scratch_arena(nullptr));
    u32 count = 0, cap = 64;
    u64* list = (u64*)arena_alloc(scope.arena, cap * sizeof(u64), alignof(u64), 0);
    EcsIter it;
    ecs_query_iter(&it, pieces);
    while (ecs_iter_next(&it)) {
      const TablePiece* p = (const TablePiece*)ecs_iter_column(&it, 0);
      for (i32 i = 0; i < it.count; i++) {
        if (p[i].toolbox_idx != index) continue;
        if (count == cap) {
          u64* grown = (u64*)arena_alloc(scope.arena, cap * 2 * sizeof(u64), alignof(u64), 0);
          memcpy(grown, list, cap * sizeof(u64));
          list = grown, cap *= 2;
        }
        list[count++] = it.entities[i];
      }
    }
    for (u32 i = 0; i < count; i++) tt_piece_set_scale(world, list[i], scale);
    temp_scope_end(&scope);
  }
  char text[96];
  format_textf(text, sizeof(text), "% default scale: %x", (const char*)item->name.value, scale);
  tt_hud_toast(world, text);
}
