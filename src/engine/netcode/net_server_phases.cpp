// The server's phase table and its lockstep walk.
#include "engine/netcode/net_server_phases.h"

#include "engine/netcode/net_field.h"
#include "engine/netcode/net_lagcomp.h"
#include "engine/netcode/net_server_gather.h"
#include "engine/netcode/net_server_tiles.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"

// Wraps each step of the server's gather in one common signature, lists the steps with their
// enabling tests in a table, and walks that table on every lane. The steps share no arguments
// beyond the server and the lane's share, so results pass between them through the server's
// fields, and table order is what makes a later step see an earlier one's output. The tests read
// those same fields, some of which earlier steps may set. Each step that runs ends in a barrier
// when there are several lanes.
static void prepass(NetcodeServer* s, u32, u32) { netcode_server_prepass(s); }
static void assign(NetcodeServer* s, u32, u32) { netcode_server_assign(s); }
static void commit(NetcodeServer* s, u32, u32) { netcode_server_commit(s); }

static void grid_input(NetcodeServer* s, u32 lane, u32 lanes) {
  // The grid that stands takes the ghosts gone to other cells (planned by the last lane out of
  // "ids"), every lane its share, or is rebuilt when it cannot.
  if (!s->grid_rebuild) {
    spatial_grid_relocate_apply(&s->grid, lane, lanes);
    return;
  }
  // The phase is wide because relocation needs every lane; a rebuild's input is set up by lane 0
  // alone, and the barrier after the phase holds the others until it is done.
  if (lane == 0) spatial_grid_input(&s->grid, s->grid_inputs, s->lanes_used ? s->lanes_used : 1);
}
static void grid_count(NetcodeServer* s, u32 lane, u32 lanes) { spatial_grid_count(&s->grid, lane, lanes); }
static void grid_prefix(NetcodeServer* s, u32 lane, u32 lanes) {
  QX_ASSERTF(!s->grid.over_capacity, "netcode: more positioned ghosts than max_ghosts in the relevancy grid");
  spatial_grid_prefix(&s->grid, lane, lanes);
}
static void grid_starts(NetcodeServer* s, u32 lane, u32 lanes) { spatial_grid_starts(&s->grid, lane, lanes); }
static void grid_scatter(NetcodeServer* s, u32 lane, u32 lanes) { spatial_grid_scatter(&s->grid, lane, lanes); }
static void grid_refine(NetcodeServer* s, u32 lane, u32 lanes) { spatial_grid_refine(&s->grid, lane, lanes); }
static void tiles(NetcodeServer* s, u32 lane, u32 lanes) { netcode_server_tiles(s, s->gather_tick, lane, lanes); }
static void tile_leaves(NetcodeServer* s, u32, u32) { netcode_server_tile_leaves(s, s->gather_tick); }
static void lag_input(NetcodeServer* s, u32, u32) { net_lag_grid_input(s->lag); }
// The four wide lag phases are one function called with steps 0 to 3, so their table rows must
// keep that order.
static void lag_count(NetcodeServer* s, u32 lane, u32 lanes) { net_lag_grid_phase(s->lag, 0, lane, lanes); }
static void lag_prefix(NetcodeServer* s, u32 lane, u32 lanes) { net_lag_grid_phase(s->lag, 1, lane, lanes); }
static void lag_starts(NetcodeServer* s, u32 lane, u32 lanes) { net_lag_grid_phase(s->lag, 2, lane, lanes); }
static void lag_scatter(NetcodeServer* s, u32 lane, u32 lanes) { net_lag_grid_phase(s->lag, 3, lane, lanes); }

static bool has_candidates(const NetcodeServer* s) { return s->candidates > 0; }
static bool has_kills(const NetcodeServer* s) { return s->kill_count > 0; }
static bool grid_used(const NetcodeServer* s) { return s->grid_used != 0; }
// With grid_used set and grid_rebuild clear, "grid input" relocates, the five phases from count to
// refine are skipped, and "tiles" can still run on the standing grid.
static bool grid_rebuilt(const NetcodeServer* s) { return s->grid_used && s->grid_rebuild; }
// Tested only after the scatter phase's barrier, so refine_count is read once the earlier grid
// phases have finished.
static bool grid_refines(const NetcodeServer* s) { return grid_rebuilt(s) && s->grid.refine_count > 0; }
static bool tiles_on(const NetcodeServer* s) { return s->tile_state != nullptr; }
// Needs the grid as well as the tile state, while "tile leaves" runs on the tile state alone.
static bool tiles_ready(const NetcodeServer* s) { return s->tile_state && s->grid_used; }
static bool field_exists(const NetcodeServer* s) { return net_field_phase_enabled(s); }
static bool lag_exists(const NetcodeServer* s) { return s->lag != nullptr; }

void netcode_server_phases_init(NetcodeServer* s) {
  // The row count must match NET_SERVER_PHASES: a missing row would be zero-filled, and its null
  // test would make the walk call a null body.
  const NetServerPhase table[NET_SERVER_PHASES] = {
      {prepass, nullptr, s, nullptr, 0, "prepass"},
      {netcode_server_scan, nullptr, s, nullptr, 1, "conns+scan"},
      {assign, has_candidates, s, nullptr, 0, "assign"},
      {netcode_server_items, nullptr, s, nullptr, 1, "items"},
      {netcode_server_pages, nullptr, s, nullptr, 1, "pages"},
      {commit, nullptr, s, nullptr, 0, "commit"},
      {netcode_server_kill, has_kills, s, nullptr, 1, "kill ghosts"},
      {netcode_server_ids, nullptr, s, nullptr, 1, "ids"},
      {grid_input, grid_used, s, nullptr, 1, "grid input"},
      {grid_count, grid_rebuilt, s, nullptr, 1, "grid count"},
      {grid_prefix, grid_rebuilt, s, nullptr, 1, "grid prefix"},
      {grid_starts, grid_rebuilt, s, nullptr, 1, "grid starts"},
      {grid_scatter, grid_rebuilt, s, nullptr, 1, "grid scatter"},
      {grid_refine, grid_refines, s, nullptr, 1, "grid refine"},
      {tiles, tiles_ready, s, nullptr, 1, "tiles"},
      {tile_leaves, tiles_on, s, nullptr, 0, "tile leaves"},
      {net_field_prep_phase, field_exists, s, nullptr, 0, "field prep"},
      {net_field_chains_phase, field_exists, s, nullptr, 1, "field chains"},
      {lag_input, lag_exists, s, nullptr, 0, "lag grid input"},
      {lag_count, lag_exists, s, nullptr, 1, "lag grid count"},
      {lag_prefix, lag_exists, s, nullptr, 1, "lag grid prefix"},
      {lag_starts, lag_exists, s, nullptr, 1, "lag grid starts"},
      {lag_scatter, lag_exists, s, nullptr, 1, "lag grid scatter"},
  };
  for (u32 i = 0; i < NET_SERVER_PHASES; ++i) s->phases[i] = table[i];
}

const NetServerPhase* netcode_server_phases(const NetcodeServer* s) { return s->phases; }

// All lanes must get the same answer from each test, or one would miss a barrier the others wait
// at.
void netcode_server_run_phases(NetcodeServer* s, u32 lane, u32 lanes, u32* runs) {
  ThreadContext* ctx = tctx_get();
  for (u32 i = 0; i < NET_SERVER_PHASES; ++i) {
    const NetServerPhase* p = &s->phases[i];
    // Every lane reads the test after the barrier that ended the previous phase.
    if (p->enabled && !p->enabled(s)) continue;
    if (p->wide) {
      p->body(s, lane, lanes);
    } else if (lane == 0) {
      // A serial body is told it is lane 0 of 1, so it covers the whole work.
      p->body(s, 0, 1);
    }
    // Only lane 0 counts, so the counters need no atomics; skipped phases are not counted.
    if (lane == 0 && runs) runs[i]++;
    if (lanes > 1) lane_sync(ctx);
  }
}
