// The game's calls into the script bridge: start-up, the frame step, the editor's command frames
// (the script panels are drawn with the other panels).
#include "tabletop/app/tt_standins.h"
#include "tabletop/tt_recent.h"
#include "tabletop/tt_script.h"
#include "tabletop/tt_script_consent.h"
#include "tabletop/tt_script_package.h"
#include "tabletop/tt_script_session.h"

#include "engine/commands/commands_registry.h"
#include "engine/host/host_engine.h"
#include "engine/host/host_queries.h"

namespace {

TtScriptCtx context_of(TtAppState* state) {
  TtScriptCtx ctx = {};
  ctx.world = state->world;
  ctx.meshes = &state->meshes;
  ctx.pieces = state->piece_query;
  ctx.time = state->engine ? state->engine->time : 0.0f;
  return ctx;
}

// The automation session's publish tool: the cloud menu opens on the publication form's editing
// step when the online service runs and a user is signed in.
bool session_publish(void* user) {
  TtAppState* state = (TtAppState*)user;
  if (!state->cloud.arena || !tt_cloud_signed_in(&state->cloud)) return false;
  state->cloud.menu_open = 1;
  state->cloud.publish_panel_open = 1;
  state->cloud.publish_review = 0;
  return true;
}

bool session_screenshot(void*, const char* path) { return qx_request_screenshot(path); }

// "script_consent <run|skip>": answers the prompt for a downloaded table's script.
void script_consent_command(QxCommandCall* call, void* user) {
  TtAppState* state = (TtAppState*)user;
  char saves[600] = {};
  TtTableServices services = tt_app_table_services(state, saves);
  if (const char* error = tt_script_consent_command(state->world, services.saves_dir, call->args))
    qx_command_fail(call, error);
}

// "script_package <script file> <package file>": the table as a package carrying that script.
void script_package_command(QxCommandCall* call, void* user) {
  TtAppState* state = (TtAppState*)user;
  if (const char* error = tt_script_package_command(state->world, state->piece_query, &state->asset_store, call->args))
    qx_command_fail(call, error);
}

}  // namespace

void tt_script_init(TtAppState* state) {
  tt_trace("tt_script_init");
  if (!state->world) return;
  tt_script_init(state->world);
  tt_script_consent_ensure(state->world);
  qx_command_register("script_consent", script_consent_command, state);
  qx_command_register("script_package", script_package_command, state);
}

void tt_script_update(TtAppState* state) {
  tt_trace("tt_script_update");
  if (!state->world) return;
  TtScriptCtx ctx = context_of(state);
  char saves[600] = {};
  TtTableServices services = tt_app_table_services(state, saves);
  TtScriptSession session = {};
  session.ctx = &ctx;
  session.renderer = state->renderer;
  session.store = &state->asset_store;
  session.saves_dir = services.saves_dir;
  session.user = state;
  session.publish = session_publish;
  session.screenshot = session_screenshot;
  tt_mcp_session_update(&session);
  tt_script_consent_update(state->world, &state->asset_store, services.saves_dir);
  tt_script_update(&ctx);
}

void tt_script_read_commands(TtAppState* state, String frame, Allocator* allocator) {
  tt_trace("tt_script_read_commands");
  if (!state->world) return;
  TtScriptCtx ctx = context_of(state);
  tt_script_read_commands(&ctx, frame, allocator);
}
