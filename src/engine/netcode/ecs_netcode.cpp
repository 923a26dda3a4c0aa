// The ECS binding of the netcode runtime: rows of phases turned into lock-step systems, fences,
// the timing table and the console commands.
#include "engine/netcode/ecs_netcode.h"
#include "engine/netcode/net_replay.h"

#include <string.h>

#include <array>
#include <utility>

#include "engine/commands/commands_registry.h"
#include "engine/ecs/ecs_flush.h"
#include "engine/ecs/ecs_resources.h"
#include "engine/ecs/ecs_system.h"
#include "engine/ecs/ecs_world.h"
#include "lib/base/base_format.h"
#include "os/core/os_core.h"
#include "os/core/os_log.h"
#include "os/system/os_files.h"

// Runs the netcode phases as ECS systems and keeps the resource that ties a world to its runtime.
// ecs_netcode_start creates the runtime, then cuts a receive list (0) and a send list (1) of
// phases into rows, each with its own system. The enqueue functions queue the systems of a list in
// row order, and each system's thunk leads back to ecs_netcode_run_row, which finds the row
// through the shared resource. ecs_netcode_stop detaches the console commands before it closes the
// runtime and frees the tables.
static void ecs_netcode_run_row(EcsSystemRun* run, u32 row);

namespace {

// A system callback receives only the run, so the row number is built into the function: one
// instance per possible row.
template <u32 K>
void thunk(EcsSystemRun* run) {
  ecs_netcode_run_row(run, K);
}

// Expands 0, 1, 2 and so on in order, so that entry i of the table is the thunk for row i.
template <u32... K>
constexpr std::array<EcsSystemFn, sizeof...(K)> make_thunks(std::integer_sequence<u32, K...>) {
  return {thunk<K>...};
}

}  // namespace

static const auto kThunks = make_thunks(std::make_integer_sequence<u32, ECS_NETCODE_MAX_ROWS>{});

EcsSystemFn ecs_netcode_thunk(u32 row) { return row < ECS_NETCODE_MAX_ROWS ? kThunks[row] : nullptr; }

// Callers must test for null: the resource may not exist yet, and ecs_netcode_stop leaves a null
// pointer in it.
EcsNetcode* ecs_netcode_get(EcsWorld* world) {
  u32 index = ecs_resource_find(world, "EcsNetcode");
  return index ? (EcsNetcode*)ecs_resource_get(world, index) : nullptr;
}

static void ecs_netcode_run_row(EcsSystemRun* run, u32 row) {
  EcsNetcode* en = (EcsNetcode*)run->resources[0];
  // The resource is null once the netcode has been stopped, while the systems defined for it may
  // still be run.
  if (!en || row >= en->row_count) return;
  const EcsNetcodeRow* r = &en->rows[row];
  if (r->kind == ECS_NETCODE_FENCE) return;
  u32 lane = run->part, lanes = run->lane_count ? run->lane_count : 1;
  // An all-lanes phase has a row to itself and runs on every lane; other rows run on lane 0 alone.
  // The count is tested first because the opening receive row may have no phases to look at.
  bool all = r->phase_count == 1 && r->phases[0].all_lanes;
  if (!all && lane != 0) return;
  u64 start = os_time_ns();
  // The flag is set only on the first serial row of the receive list, and that row runs on lane 0,
  // so one pass over the list starts one frame.
  if (r->begin_frame) netcode_begin_frame(en->runtime, run->delta_time);
  for (u32 i = 0; i < r->phase_count; ++i) {
    const NetcodePhase* p = &r->phases[i];
    // Gate and ready are tested just before each phase, not when the rows are built, so an earlier
    // phase of the same row can still influence them.
    if (p->gate && *p->gate == 0) continue;
    if (p->ready && !p->ready(p->arg)) continue;
    if (p->all_lanes)
      p->fn(p->arg, lane, lanes);
    else
      p->fn(p->arg, 0, 1);
  }
  // Times add up from run to run. Each lane has a stretch of ECS_NETCODE_MAX_ROWS entries, and the
  // remainder keeps the index inside the table when there are more lanes than stretches.
  en->timing[(u64)(lane % ECS_NETCODE_LANES) * ECS_NETCODE_MAX_ROWS + row] += os_time_ns() - start;
}

// ---------------------------------------------------------------------------------------------
// Rows and systems

u32 ecs_netcode_component_terms(const NetcodeRuntime* rt, u32 list, EcsNetcodeTerm* out, u32 capacity) {
  // No terms means that build_list puts no fences around a bot's rows.
  if (rt->role == NETCODE_BOT) return 0;
  bool client_world = rt->client_world != nullptr || rt->role == NETCODE_CLIENT || rt->role == NETCODE_HOST;
  // A client world has terms only for the receive list, where components are written; any other
  // world has them only for the send list.
  if ((list == 0) != client_world) return 0;
  u32 n = 0;
  auto add = [&](const char* name, u32 size, u32 align, u32 written) {
    for (u32 i = 0; i < n && i < capacity; ++i)
      if (strcmp(out[i].name, name) == 0) return;
    // The count goes on past capacity while nothing more is stored, so a caller must clamp it
    // before reading the array, as build_list does.
    if (n < capacity) out[n] = EcsNetcodeTerm{name, size, align, written};
    n++;
  };
  const NetRegistry* reg = rt->registry;
  bool ghost_listed = false;
  for (u32 t = 0; t < reg->ghost_type_count; ++t) {
    const NetGhostType* type = reg->ghost_types[t];
    for (u32 c = 0; c < type->component_count; ++c) {
      const NetComponentDesc* d = type->components[c];
      if (strcmp(d->name, "NetGhost") == 0) ghost_listed = true;
      add(d->name, d->size, d->align, list == 0 ? 1 : 0);
    }
    if (type->input) add(type->input->name, type->input->size, type->input->align, list == 0 ? 1 : 0);
  }
  if (list == 1 || !ghost_listed) add("NetGhost", sizeof(NetGhost), alignof(NetGhost), 1);
  return n;
}

static u32 add_row(EcsNetcode* en, u32 list, u32 kind, const NetcodePhase* phases, u32 count, u32 begin) {
  QX_ASSERTF(en->row_count < ECS_NETCODE_MAX_ROWS, "ecs_netcode: more than % netcode systems", ECS_NETCODE_MAX_ROWS);
  u32 row = en->row_count++;
  // The row borrows the phase array rather than copying it, so that array must live as long as the
  // rows. System -1 means that none is defined yet.
  en->rows[row] = EcsNetcodeRow{kind, phases, count, begin, -1};
  en->list_rows[list][en->list_count[list]++] = row;
  return row;
}

static void define_row(EcsWorld* world, EcsNetcode* en, u32 row, const EcsTerm* terms, i32 count, const char* name) {
  EcsSystem* s = ecs_system_define(world, ecs_netcode_thunk(row), terms, count, ECS_RUN_LOCKSTEP, 1, name);
  // On failure the row keeps system -1 and enqueue_list passes over it.
  if (!s) return;
  s->held_back = 1;
  en->rows[row].system = s->index;
}

// Comes first in the terms of every row's system, which is why ecs_netcode_run_row can take the
// EcsNetcode from resources[0].
static const EcsTerm kSelfTerm = EcsTerm{0, 0, "EcsNetcode", (u16)ECS_ACCESS_INOUT, (i16)ECS_OPER_AND,
                                         ECS_TERM_RESOURCE};

static void ecs_netcode_fence(EcsWorld* world, EcsNetcode* en, u32 list, const EcsNetcodeTerm* comps, u32 count) {
  u32 row = add_row(en, list, ECS_NETCODE_FENCE, nullptr, 0, 0);
  EcsTerm terms[1 + 16];
  i32 n = 0;
  terms[n++] = kSelfTerm;
  // Ordering-only terms: the fence does no work, it keeps other systems off these components.
  for (u32 i = 0; i < count && n < 16; ++i)
    terms[n++] = EcsTerm{(i32)comps[i].size, comps[i].align, comps[i].name,
                         (u16)(comps[i].written ? ECS_ACCESS_EXTERN_INOUT : ECS_ACCESS_EXTERN_IN), (i16)ECS_OPER_AND,
                         ECS_TERM_COMPONENT};
  define_row(world, en, row, terms, n, "netcode_fence");
}

static void build_list(EcsWorld* world, EcsNetcode* en, u32 list) {
  EcsNetcodeTerm comps[64];
  u32 count = ecs_netcode_component_terms(en->runtime, list, comps, 64);
  if (count > 64) count = 64;
  if (count) ecs_netcode_fence(world, en, list, comps, count);
  u32 n;
  const NetcodePhase* phases = netcode_phase_list(en->runtime, list, &n);
  u32 i = 0;
  if (list == 0) {
    // The first row always exists: the leading main-lane entries and the frame start.
    u32 j = 0;
    while (j < n && !phases[j].all_lanes) j++;
    u32 row = add_row(en, list, ECS_NETCODE_PHASES, phases, j, 1);
    define_row(world, en, row, &kSelfTerm, 1, "netcode_serial");
    i = j;
  }
  // Each all-lanes phase gets its own row and each run of main-lane phases between them shares
  // one. For main, main, all, main, main the receive list gives three rows of 2, 1 and 2 phases,
  // besides the fences.
  while (i < n) {
    if (phases[i].all_lanes) {
      u32 row = add_row(en, list, ECS_NETCODE_PHASES, phases + i, 1, 0);
      define_row(world, en, row, &kSelfTerm, 1, phases[i].name);
      i++;
      continue;
    }
    // The phase at i is a main-lane one here, so j moves on by at least one and the outer loop
    // always ends.
    u32 j = i;
    while (j < n && !phases[j].all_lanes) j++;
    u32 row = add_row(en, list, ECS_NETCODE_PHASES, phases + i, j - i, 0);
    define_row(world, en, row, &kSelfTerm, 1, "netcode_serial");
    i = j;
  }
  // Repeats the opening fence's terms, so the list is enclosed on both sides.
  if (count) ecs_netcode_fence(world, en, list, comps, count);
}

NetcodeRuntime* ecs_netcode_start(EcsWorld* world, const NetcodeDesc* desc) {
  // Works on a copy, so setting the world leaves the caller's description unchanged.
  NetcodeDesc d = *desc;
  d.world = world;
  NetcodeRuntime* rt = netcode_init(&d);
  if (!rt) return nullptr;
  ecs_netcode_register_commands(rt);
  const Allocator* a = d.alloc;
  // The row counters and timing sums are used without being set here, so this memory has to start
  // out zeroed.
  EcsNetcode* en = (EcsNetcode*)a->alloc(a->ctx, sizeof(EcsNetcode), 64, 1);
  en->runtime = rt;
  en->alloc = a;
  en->rows = (EcsNetcodeRow*)a->alloc(a->ctx, sizeof(EcsNetcodeRow) * ECS_NETCODE_MAX_ROWS, 16, 1);
  en->timing = (u64*)a->alloc(a->ctx, 8ull * ECS_NETCODE_LANES * ECS_NETCODE_MAX_ROWS, 64, 1);
  en->list_rows[0] = (u32*)a->alloc(a->ctx, 4ull * ECS_NETCODE_MAX_ROWS, 16, 1);
  en->list_rows[1] = (u32*)a->alloc(a->ctx, 4ull * ECS_NETCODE_MAX_ROWS, 16, 1);
  u32 index = ecs_resource_find(world, "EcsNetcode");
  // ecs_netcode_stop clears the resource's pointer but does not remove the resource, so a restart
  // in the same world reuses the index.
  if (!index) index = ecs_resource_declare(world, "EcsNetcode");
  ecs_resource_set(world, index, en);
  build_list(world, en, 0);
  build_list(world, en, 1);
  return rt;
}

void ecs_netcode_stop(EcsWorld* world) {
  EcsNetcode* en = ecs_netcode_get(world);
  if (!en) return;
  QxCommandDesc found;
  // The commands may since have been bound to another runtime, and then they are left alone.
  // Testing net_sim is enough because ecs_netcode_register_commands binds all three together.
  if (qx_command_find("net_sim", &found) && found.user == en->runtime) {
    // Registering again with a null user makes net_sim and net_codebook report that nothing is
    // running instead of reaching a closed runtime.
    QxCommandDesc c{"net_sim", ecs_netcode_cmd_net_sim, nullptr, 0, nullptr};
    qx_command_register_desc(&c);
    c = QxCommandDesc{"net_codebook", ecs_netcode_cmd_net_codebook, nullptr, 0, nullptr};
    qx_command_register_desc(&c);
    c = QxCommandDesc{"net_replay", netcode_cmd_net_replay, nullptr, 0, nullptr};
    qx_command_register_desc(&c);
  }
  netcode_close(en->runtime);
  // Taken out first because en itself is freed last, through this same allocator.
  const Allocator* a = en->alloc;
  a->free(a->ctx, en->list_rows[0]);
  a->free(a->ctx, en->list_rows[1]);
  a->free(a->ctx, en->rows);
  a->free(a->ctx, en->timing);
  // Cleared before en is freed, so that ecs_netcode_get cannot hand out a dangling pointer.
  ecs_resource_set(world, ecs_resource_find(world, "EcsNetcode"), nullptr);
  a->free(a->ctx, en);
}

static void enqueue_list(EcsWorld* world, u32 list) {
  EcsNetcode* en = ecs_netcode_get(world);
  if (!en) return;
  for (u32 i = 0; i < en->list_count[list]; ++i) {
    i32 s = en->rows[en->list_rows[list][i]].system;
    if (s >= 0) ecs_system_enqueue(world, s);
  }
}

// Only this list holds the row that calls netcode_begin_frame; the send list relies on a frame
// started here.
void ecs_netcode_enqueue_receive(EcsWorld* world) { enqueue_list(world, 0); }
void ecs_netcode_enqueue_send(EcsWorld* world) { enqueue_list(world, 1); }

void ecs_netcode_update_system(EcsWorld* world) {
  EcsNetcode* en = ecs_netcode_get(world);
  if (en) netcode_update(en->runtime);
}

// ---------------------------------------------------------------------------------------------
// Console commands

void ecs_netcode_register_commands(NetcodeRuntime* rt) {
  // The runtime is handed over as a plain pointer, so it has to be unbound before the runtime
  // closes.
  QxCommandDesc c{"net_codebook", ecs_netcode_cmd_net_codebook, rt, 0, nullptr};
  qx_command_register_desc(&c);
  c = QxCommandDesc{"net_sim", ecs_netcode_cmd_net_sim, rt, 0, nullptr};
  qx_command_register_desc(&c);
  c = QxCommandDesc{"net_replay", netcode_cmd_net_replay, rt, 0, nullptr};
  qx_command_register_desc(&c);
}

void ecs_netcode_cmd_net_sim(QxCommandCall* call, void* user) {
  NetcodeRuntime* rt = (NetcodeRuntime*)user;
  if (!rt) {
    qx_command_fail(call, "net_sim: no netcode is running");
    return;
  }
  u32 connection;
  NetSim sim;
  if (!net_sim_parse(call->args, &connection, &sim)) {
    qx_command_fail(call, "net_sim: [<connection>:]<profile> | none | lag=ms,jitter=ms,loss=%,...");
    return;
  }
  // NETCODE_NONE as the connection applies the profile to every connection.
  if (netcode_set_sim(rt, connection, &sim)) {
    if (connection == NETCODE_NONE)
      LOG_INFO("ecs_netcode", "net_sim: % on %", call->args, "every connection");
    else
      LOG_INFO("ecs_netcode", "net_sim: % on %", call->args, connection);
    return;
  }
  qx_command_fail(call, connection != NETCODE_NONE
                            ? "net_sim: no such connection"
                            : "net_sim: nothing to simulate here (a browser, or a native client without network_sim)");
}

void ecs_netcode_cmd_net_codebook(QxCommandCall* call, void* user) {
  NetcodeRuntime* rt = (NetcodeRuntime*)user;
  if (!rt || !rt->server) {
    qx_command_fail(call, "net_codebook: no netcode server is running");
    return;
  }
  // Only leading spaces are skipped; any after the path stay part of the file name.
  const char* path = call->args;
  while (*path == ' ') path++;
  if (!*path) {
    qx_command_fail(call, "net_codebook: <path.qxt>");
    return;
  }
  static constexpr u32 kCap = 64 * 1024;
  // From here on each way out has to free this buffer.
  char* text = (char*)rt->alloc->alloc(rt->alloc->ctx, kCap, 16, 0);
  StringBuilder sb;
  sb_init(&sb, text, kCap);
  // Without counters nothing was recorded and the cook is not attempted; a failed cook ends in the
  // same message.
  bool ok = rt->server->codebook.counters && net_codes_cook(&rt->server->codebook, &sb);
  if (!ok) {
    rt->alloc->free(rt->alloc->ctx, text);
    qx_command_fail(call, "net_codebook: nothing recorded (run the server with --netcode-record)");
    return;
  }
  // The result is kept so that the buffer can be freed once for both outcomes, after the write has
  // used it.
  bool written = os_write_file(path, sb.data, sb.length);
  rt->alloc->free(rt->alloc->ctx, text);
  if (!written) {
    qx_command_fail(call, "net_codebook: cannot write the file");
    return;
  }
  LOG_INFO("ecs_netcode", "net_codebook: written to %", path);
}
