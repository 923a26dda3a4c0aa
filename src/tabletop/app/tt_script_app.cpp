// The game's calls into the script bridge: start-up, the frame step, the editor's command frames
// and the script panels drawn in the UI pass.
#include "tabletop/app/tt_standins.h"
#include "tabletop/tt_script.h"

#include "engine/host/host_engine.h"

namespace {

TtScriptCtx context_of(TtAppState* state) {
  TtScriptCtx ctx = {};
  ctx.world = state->world;
  ctx.meshes = &state->meshes;
  ctx.pieces = state->piece_query;
  ctx.time = state->engine ? state->engine->time : 0.0f;
  return ctx;
}

}  // namespace

void tt_script_init(TtAppState* state) {
  tt_trace("tt_script_init");
  if (state->world) tt_script_init(state->world);
}

void tt_script_update(TtAppState* state) {
  tt_trace("tt_script_update");
  if (!state->world) return;
  TtScriptCtx ctx = context_of(state);
  tt_script_update(&ctx);
}

void tt_script_read_commands(TtAppState* state, String frame, Allocator* allocator) {
  tt_trace("tt_script_read_commands");
  if (!state->world) return;
  TtScriptCtx ctx = context_of(state);
  tt_script_read_commands(&ctx, frame, allocator);
}

void tt_script_hud(TtAppState* state) { tt_trace("tt_script_hud"); }
