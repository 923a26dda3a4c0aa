// The direct host's invite: the ticket's host address and the hex text.
#include "tabletop/tt_net_invite.h"

#include "tabletop/tabletop.h"
#include "tabletop/tt_table_tools.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "engine/commands/commands_registry.h"
#include "engine/netcode/net_runtime.h"
#include "lib/base/base_arena.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/net/os_net_address.h"

// Makes a host's join ticket as hex text kept in the TtNet, writes it to a file on request, and
// answers the console commands for status and moderation. invite_len carries the state between
// them: nonzero means a ticket is waiting and building stops early, and a successful file write
// sets it back to 0 so that the next build makes another. The status command only reads and logs,
// while the moderation commands check their target and leave an action in the TtNet to be carried
// out later.
static const char* kChannel = "tabletop";
static constexpr u32 TT_NET_INVITE_LIFETIME_S = 3600;

// The loop stops one short of the end, so a name given as the last argument, with no value after
// it, counts as not given. The first match wins.
static const char* option(const TtNet* net, const char* name) {
  for (i32 i = 1; i + 1 < net->argc; ++i)
    if (strcmp(net->argv[i], name) == 0) return net->argv[i + 1];
  return nullptr;
}

// A missing or empty text counts as a wildcard too, so a host started without --bind goes on to
// the adapter search.
static bool is_wildcard(const char* text) {
  return !text || !*text || strcmp(text, "0.0.0.0") == 0 || strcmp(text, "::") == 0 || strcmp(text, "[::]") == 0;
}

static void address_text(const NetAddress* a, char* out, u32 capacity) {
  if (a->family == NET_FAMILY_IPV4) {
    snprintf(out, capacity, "%u.%u.%u.%u", a->address[0], a->address[1], a->address[2], a->address[3]);
    return;
  }
  // Eight hex groups without "::" shortening: bytes 0x20 and 0x01 give "2001", and a zero group
  // gives "0". A group takes at most 5 characters with its colon, so the full text is at most 39
  // and fits the 64 bytes callers provide.
  u32 n = 0;
  for (u32 g = 0; g < 8 && n + 6 < capacity; ++g)
    n += (u32)snprintf(out + n, capacity - n, g ? ":%x" : "%x", a->address[2 * g] << 8 | a->address[2 * g + 1]);
}

// The result points either into argv or into `out`, so it must not outlive `out`.
const char* tt_net_invite_host(const TtNet* net, char* out, u32 capacity) {
  const char* named = option(net, "--invite-host");
  if (named && *named) return named;
  const char* bind = option(net, "--bind");
  if (!is_wildcard(bind)) return bind;
  NetAddress found[16];
  u32 n = os_net_adapters(found, 16);
  // Pass 0 accepts IPv4 only and pass 1 the rest. With an IPv6 address found first and an IPv4 one
  // second, the second is returned.
  for (u32 pass = 0; pass < 2; ++pass)
    for (u32 i = 0; i < n; ++i)
      if ((found[i].family == NET_FAMILY_IPV4) == (pass == 0)) {
        address_text(&found[i], out, capacity);
        return out;
      }
  return nullptr;
}

void tt_net_build_invite(TtNet* net) {
  // A waiting invite is kept, so repeated calls neither replace it nor use up client ids.
  if (!net->runtime || net->is_client || net->invite_len || !net->invite) return;
  if (netcode_state(net->runtime) != NETCODE_RUNNING) return;
  Arena* scratch = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, scratch);
  u8* ticket = (u8*)arena_alloc(scratch, NETCODE_TICKET_MAX, 16, 1);
  char host[64];
  NetcodeTicketDesc desc{};
  // The id is taken even if making the ticket then fails; a retry gets the next one, so ids may
  // have gaps but are not reused here.
  desc.client_id = net->next_client_id++;
  // May point into the local `host` array, which therefore has to live until the ticket is made.
  desc.host = tt_net_invite_host(net, host, sizeof host);
  desc.lifetime_s = TT_NET_INVITE_LIFETIME_S;
  u32 n = netcode_make_ticket(net->runtime, &desc, ticket, NETCODE_TICKET_MAX);
  // The last byte of the buffer is held back for the terminator written below. No ticket gives
  // length 0, which takes the failure path.
  u32 len = n ? netcode_hex_encode(ticket, n, net->invite, TT_NET_INVITE_BYTES - 1) : 0;
  memset(ticket, 0, NETCODE_TICKET_MAX);  // it admits a player
  temp_scope_end(&scope);
  if (!len) {
    net->invite[0] = 0;
    return;
  }
  net->invite[len] = 0;
  net->invite_len = len;
  LOG_INFO(kChannel, "tt_net: room invite ready (% hex chars)", len);
}

bool tt_net_write_private(const char* path, const char* text, u32 length) {
  char tmp[1100];
  // The process id keeps two processes from sharing a temporary name. A result of the buffer size
  // or more means the name was cut short.
  if (snprintf(tmp, sizeof tmp, "%s.%d.tmp", path, (int)getpid()) >= (int)sizeof tmp) return false;
  // O_EXCL refuses an existing file, so mode 0600 applies to what is written. On failure nothing
  // is unlinked, since that file is not ours.
  int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // A short write counts as a failure, and the data is flushed before the rename so that `path`
  // never names a half-written file.
  bool ok = write(fd, text, length) == (ssize_t)length && fsync(fd) == 0;
  // close comes first in the expression so that it runs even after a failed write.
  ok = close(fd) == 0 && ok;
  if (ok) ok = rename(tmp, path) == 0;
  if (!ok) unlink(tmp);
  return ok;
}

void tt_net_cmd_invite(QxCommandCall* call, void* user) {
  TtNet* net = (TtNet*)user;
  const char* path = call->args;
  while (*path == ' ' || *path == '\t') ++path;
  char trimmed[1024];
  u32 n = (u32)strlen(path);
  while (n && (path[n - 1] == ' ' || path[n - 1] == '\t' || path[n - 1] == '\r' || path[n - 1] == '\n')) --n;
  // Up to 1023 characters pass. With a dot, a process id and ".tmp" added, that still fits the
  // 1100 bytes of the temporary name.
  if (!n || n >= sizeof trimmed) {
    qx_command_fail(call, "net_invite: <path>");
    return;
  }
  memcpy(trimmed, path, n);
  trimmed[n] = 0;
  if (!net->online || !net->runtime) {
    qx_command_fail(call, "net_invite: not online");
    return;
  }
  if (net->is_client) {
    qx_command_fail(call, "net_invite: a guest has no invite to give");
    return;
  }
  // Returns nothing, so the length tested next is the only sign of success.
  tt_net_build_invite(net);
  if (!net->invite_len) {
    qx_command_fail(call, "net_invite: the invite is not ready yet (the netcode is still starting)");
    return;
  }
  // A failed write keeps the invite, and running the command again writes the same ticket.
  if (!tt_net_write_private(trimmed, net->invite, net->invite_len)) {
    qx_command_fail(call, "net_invite: the invite file could not be written");
    return;
  }
  LOG_INFO(kChannel, "net_invite: invite written to % (% hex chars)", trimmed, net->invite_len);
  // Each ticket admits one player: the next copy is a new one.
  net->invite_len = 0;
  net->invite[0] = 0;
}

// ---- net_status -------------------------------------------------------------------------------

static const char* netcode_state_name(u32 state) {
  static const char* names[4] = {"idle", "connecting", "running", "failed"};
  return state < 4 ? names[state] : "unknown";
}

void tt_net_cmd_status(QxCommandCall* call, void* user) {
  (void)call;
  TtNet* net = (TtNet*)user;
  if (!net->online || !net->runtime) {
    LOG_INFO(kChannel, "net_status: role %, offline, status %", tt_net_role_name(net->role),
             net->status_text ? net->status_text : "Local play");
    return;
  }
  NetcodeStats st;
  netcode_stats(&st, net->runtime);
  // The online panel's status line: while online, the netcode's state (the status text is the
  // offline line; a room's "Bundle ready — connecting..." stays set after the guest connected).
  static const char* const kStates[3] = {"Starting...", "Connecting...", "Connected"};
  // The cast sends any value outside 0 to 2, a negative one included, to "Disconnected".
  const char* status = (u32)st.state < 3 ? kStates[st.state] : "Disconnected";
  LOG_INFO(kChannel, "net_status: role %, state %, status %, invite % chars, connections %, round trip % ms",
           tt_net_role_name(net->role), netcode_state_name(st.state), status, net->invite_len, st.connection_count,
           st.session.smoothed_rtt / 1000);
  if (st.state != NETCODE_RUNNING && net->runtime->error_text && net->runtime->error_text[0])
    LOG_INFO(kChannel, "net_status: reason %", net->runtime->error_text);
  for (u32 i = 0; net->conns && i < TT_NET_MAX_CONNS; ++i) {
    const TtNetConn* c = &net->conns[i];
    if (!c->active) continue;
    LOG_INFO(kChannel, "net_status: player % seat % role % name %", c->conn_index, c->seat, c->role,
             string_make(c->name.text, c->name.length < 32 ? c->name.length : 32));
    if (!c->local) LOG_INFO(kChannel, "net_status: player % sound cues % played, % refused", c->conn_index, c->cues_played, c->cues_refused);
  }
  if (net->is_client) LOG_INFO(kChannel, "net_status: local seat % role %", net->local_seat, net->local_role);
  // Every die of the table with the face it shows, in piece id order, for checks between peers.
  EcsWorld* world = net->game_world;
  if (!world) return;
  // The chat feed as this side posted it (a host's lines carry the seat and name it knows the
  // sender by).
  if (const TtToolsState* t = tt_tools_state(world))
    for (u32 i = 0; i < t->chat_count; ++i)
      LOG_INFO(kChannel, "net_status: chat seat % name % text %", t->chat_lines[i].seat, t->chat_lines[i].name.value,
               t->chat_lines[i].text.value);
  const EcsTerm terms[2] = {EcsIn(TablePiece), EcsIn(DiePiece)};
  EcsQuery q;
  memset(&q, 0, sizeof q);
  ecs_query_init(&q, world, terms, 2);
  const u64 piece_id = tt_table_piece_id(world), die_id = tt_die_piece_id(world);
  // Each pass scans every die for the smallest id above `last`. Ids 7, 3 and 5 are logged as 3, 5,
  // 7, and a fourth pass finds nothing and ends the loop. An id of 0 is not listed, and dice
  // sharing an id give one line.
  u64 last = 0;
  for (;;) {
    // The next die by piece id (tables hold few dice).
    u64 best = ~0ull;
    u32 sides = 0, value = 0, rolling = 0;
    EcsIter it;
    ecs_query_iter(&it, &q);
    while (ecs_iter_next(&it))
      for (i32 r = 0; r < it.count; ++r) {
        const TablePiece* p = (const TablePiece*)ecs_get(world, it.entities[r], piece_id);
        const DiePiece* d = (const DiePiece*)ecs_get(world, it.entities[r], die_id);
        if (!p || !d || p->piece_id <= last || p->piece_id >= best) continue;
        best = p->piece_id;
        sides = d->sides;
        value = d->value;
        rolling = d->rolling ? 1 : 0;
      }
    if (best == ~0ull) break;
    LOG_INFO(kChannel, "net_status: die % d% shows % %", best, sides, value, rolling ? "rolling" : "at rest");
    last = best;
  }
}

static void tt_net_cmd_moderate(QxCommandCall* call, void* user, u32 action) {
  TtNet* net = (TtNet*)user;
  const char* verb = action == 1 ? "net_demote" : "net_kick";
  u32 b = 0;
  if (!net->online || !net->runtime || net->is_client || !net->conns) {
    qx_command_fail(call, "only a host or server moderates its players");
    return;
  }
  // The range test must come before conns[b] is read. The host's own local player is refused as a
  // target.
  if (!cstr_parse_uint(call->args, &b) || b >= TT_NET_MAX_CONNS || !net->conns[b].active || net->conns[b].local) {
    LOG_WARN(kChannel, "%: no guest on connection '%'", verb, call->args);
    qx_command_fail(call, "no guest on that connection");
    return;
  }
  // There is one slot, so a second command given before this one is carried out replaces it.
  net->pending_action = action;
  net->pending_conn = b;
}

void tt_net_cmd_demote(QxCommandCall* call, void* user) { tt_net_cmd_moderate(call, user, 1); }
void tt_net_cmd_kick(QxCommandCall* call, void* user) { tt_net_cmd_moderate(call, user, 2); }
