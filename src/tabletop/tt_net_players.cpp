// The host's players: joins and leaves of the netcode's connections (seat, role and cursor ghost),
// each server tick's input gathered into the connection records, the RPC checks, and the frame's
// input carried out on the table: seat claims, table actions and the remote hand (grab, carry,
// roll, flip, lock and release).
#include "tabletop/tt_net_table.h"
#include "tabletop/tt_net_names.h"

#include <math.h>
#include <string.h>

#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_flush.h"
#include "engine/ecs/ecs_resources.h"
#include "engine/ecs/ecs_system.h"
#include "engine/ecs/ecs_world.h"
#include "engine/ecs/ecs_rigidbody/ecs_rigidbody.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "engine/netcode/net_input.h"
#include "engine/netcode/net_runtime.h"
#include "engine/netcode/net_server.h"
#include "os/core/os_log.h"
#include "os/http/os_websocket.h"
#include "tabletop/rooms/tt_rooms.h"
#include "tabletop/tabletop.h"
#include "engine/ecs/ecs_physics/ecs_physics.h"

#include <stdio.h>

// Server ticks fill the connection records and frames drain them. input_system, run in the server
// world, decodes one tick's input and tt_net_accumulate_one turns running totals into press
// counts. tt_net_apply_inputs then settles pending demotes and kicks, queued drops, seats, roles
// and table actions, and last moves the remote hands in the table's world.
// tt_net_track_connections has to see a connection first, since only an active record takes input.
// tt_net_conn_may_act is asked both when presses arrive and when they are used, because seat and
// role may change in between.
static const char* kChannel = "tabletop";

namespace {

// Index 4 is the label for no seat, so a seat of 4 or more has to be brought down to 4 before it
// indexes this table.
const char* const kSeatShort[5] = {"South", "West", "North", "East", "Spec"};

const char* role_label(u32 role) {
  switch (role) {
    case TT_NET_CONN_PLAYER: return "Player";
    case TT_NET_CONN_PROMOTED: return "Promoted";
    case TT_NET_CONN_HOST: return "Host";
    default: return "Spectator";
  }
}

// Ids are asked for by name on every call and not kept, because the code works with two worlds,
// the server's and the table's, and an id has to come from the world it is used with.
u64 comp(EcsWorld* w, const NetComponentDesc* d) { return ecs_component_register(w, d->size, d->align, d->name); }
bool alive(EcsWorld* w, u64 e) { return e && w && ecs_is_alive(w, e); }

u64 wt_comp(EcsWorld* w) {
  return ecs_component_register(w, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform");
}
u64 lt_comp(EcsWorld* w) {
  return ecs_component_register(w, sizeof(LocalTransform), alignof(LocalTransform), "LocalTransform");
}
u64 body_comp(EcsWorld* w) { return ecs_component_register(w, sizeof(RigidBody), alignof(RigidBody), "RigidBody"); }

// Moves a piece to a pose, stopping its body.
void place(EcsWorld* world, u64 e, v3 pos, const quat* rot) {
  // Each component is optional and skipped when the piece lacks it. Both transforms get the same
  // pose, and a null rot keeps the present rotation.
  if (WorldTransform* wt = (WorldTransform*)ecs_get(world, e, wt_comp(world))) {
    wt->position = pos;
    if (rot) wt->rotation = *rot;
    ecs_modified(world, e, wt_comp(world));
  }
  if (LocalTransform* lt = (LocalTransform*)ecs_get(world, e, lt_comp(world))) {
    lt->position = pos;
    if (rot) lt->rotation = *rot;
    ecs_modified(world, e, lt_comp(world));
  }
  if (RigidBody* rb = (RigidBody*)ecs_get(world, e, body_comp(world))) {
    // Without this, physics would carry the piece on from the pose just set. remote_hand relies on
    // it in every frame of a carry.
    rb->velocity.linear = v3{0, 0, 0};
    rb->velocity.angular = v3{0, 0, 0};
    ecs_modified(world, e, body_comp(world));
  }
}

// Keeps two hands from pulling one piece in the same frame. A dedicated server has no local hand,
// so the table's own grab is looked at only on a host who also plays.
bool held_by_other(const TtNet* net, u32 self, u64 piece, EcsWorld* world) {
  for (u32 b = 0; b < TT_NET_MAX_CONNS; ++b)
    if (b != self && net->conns[b].active && net->conns[b].held_piece == piece) return true;
  if (!net->is_dedicated && tt_table_grab(world)->held == piece) return true;
  return false;
}

struct SystemCache {
  u32 world_id;
  i32 index;
};
// ~0u stands for no world yet, so the first registration defines the system. An index of -1 means
// there is nothing to enqueue.
SystemCache g_input_sys = {~0u, -1};

const EcsTerm kInputTerms[3] = {
    EcsTerm{(i32)sizeof(NetGhost), 4, "NetGhost", (u16)ECS_ACCESS_IN, (i16)ECS_OPER_AND, ECS_TERM_COMPONENT},
    EcsTerm{(i32)sizeof(TtNetInput), 4, "TtNetInput", (u16)ECS_ACCESS_IN, (i16)ECS_OPER_AND, ECS_TERM_COMPONENT},
    EcsTerm{0, 0, "NetInputSource", (u16)ECS_ACCESS_IN, (i16)ECS_OPER_AND, ECS_TERM_RESOURCE}};

// Each tick: the input the connection sent for this tick as received (its counters are running
// totals), so that a tick without input, a lost or a repeated packet adds no press.
void input_system(EcsSystemRun* run) {
  void* col[3] = {};
  ecs_run_fetch(run, kInputTerms, 3, col);
  u32 res = ecs_resource_find(run->world, "TtNetHostRes");
  TtNet* net = res ? (TtNet*)ecs_resource_get(run->world, res) : nullptr;
  const NetGhost* ghosts = (const NetGhost*)col[0];
  const NetInputSource* source = (const NetInputSource*)col[2];
  if (net && ghosts && source && source->lookup) {
    // run->step counts ticks from the base of the batch: base 100 and step 2 look up the input of
    // tick 102.
    u32 tick = net_tick_add(source->base_tick, run->step);
    for (i32 i = 0; i < run->count; ++i) {
      NetInputRing* ring = nullptr;
      if (!source->lookup(source->lookup_context, &ghosts[i], run->entities[i], &ring) || !ring) continue;
      // Only the input of this exact tick is taken. When it is missing, nothing is repeated from
      // an earlier tick, and the held button and cursor in the record stay as last set.
      const u32* words = net_input_ring_find(ring, tt_net_input_desc.words, tick, nullptr);
      if (!words) continue;
      TtNetInput raw{};
      tt_net_input_desc.from_wire(&source->entity_map, words, &raw);
      // The decoded values come from a client, so they pass through the sanitizer before they
      // reach the connection record.
      tt_net_input_sanitize(&raw);
      tt_net_accumulate_one(net, ghosts[i].owner, &raw);
    }
  }
  // The release is outside the test above because the fetch was made whether or not the host
  // resource and the input source exist.
  i32 written[3] = {};
  ecs_run_release(run, kInputTerms, 3, written);
}

}  // namespace

// ---- seats, joins and leaves -----------------------------------------------------------------------

u32 tt_net_free_seat(const TtNet* net, bool from_zero) {
  // A host who plays sits at seat 0, so the others try 1, 2 and 3 first. A dedicated server and
  // tt_net_promote start from 0. With seats 0 and 1 held, both orders give 2.
  static const u32 order[2][4] = {{1, 2, 3, 0}, {0, 1, 2, 3}};
  for (u32 s : order[from_zero ? 1 : 0]) {
    bool held = false;
    for (u32 b = 0; b < TT_NET_MAX_CONNS; ++b)
      if (net->conns[b].active && net->conns[b].seat == s) held = true;
    if (!held) return s;
  }
  return TT_NET_SEAT_NONE;
}

void tt_net_player_joined(TtNet* net, u32 b) {
  if (b >= TT_NET_MAX_CONNS || !net->runtime) return;
  u32 local_index = netcode_local_connection(net->runtime);
  bool local = !net->is_dedicated && local_index == b;
  u32 seat, role;
  // The local player gets seat 0 and the host role without a search.
  if (local) {
    seat = 0;
    role = TT_NET_CONN_HOST;
  } else {
    seat = tt_net_free_seat(net, net->is_dedicated != 0);
    role = seat < 4 ? TT_NET_CONN_PLAYER : TT_NET_CONN_SPECTATOR;
    // Nobody is local on a dedicated server, so whoever joins while the count is 0 becomes host,
    // also after everyone has left. The count must therefore be raised only after this test.
    if (net->is_dedicated && net->joined_count == 0) role = TT_NET_CONN_HOST;
  }
  TtNetConn* c = &net->conns[b];
  // The slot may have served another client, so presses, held piece and peer id all go. The last
  // input goes back to zero too: a new client's first total of 2 then counts as two presses.
  memset(c, 0, sizeof *c);
  memset(net->last_input[b], 0, sizeof net->last_input[b]);
  c->active = 1;
  c->local = local ? 1 : 0;
  c->conn_index = b;
  c->seat = seat;
  c->role = role;
  if (local) c->name = tt_player_name_sanitize(net->has_name ? net->name.value : "Host", net->has_name ? net->name.len : 4);
  EcsWorld* sw = net->server_world;
  if (sw) {
    u64 e = ecs_entity_new(sw);
    // The owner is the connection number plus one, since tt_net_accumulate_one takes 0 as no owner
    // and subtracts the one again.
    NetGhost g{TT_NET_GHOST_CURSOR, 0, 0, b + 1};
    ecs_set(sw, e, ecs_component_register(sw, sizeof(NetGhost), 4, "NetGhost"), &g);
    TtNetCursor cur{};
    cur.pos = v3{0, 0.048f, 0};
    cur.seat = seat;
    cur.role = role;
    cur.conn_id = b;
    ecs_set(sw, e, comp(sw, &tt_net_cursor_desc), &cur);
    MultiplayerName name{};
    // Only the local player's name is known here, and it is cut to 63 bytes. A remote player
    // starts with an empty, unverified name.
    if (local) {
      const char* text = net->has_name ? net->name.value : "Host";
      u32 n = (u32)strlen(text);
      if (n > 63) n = 63;
      memcpy(name.text, text, n);
      name.len = n;
      name.verified = 1;
    }
    ecs_set(sw, e, comp(sw, &multiplayer_name_desc), &name);
    // The entity needs this component even while empty: input_system runs over entities that have
    // both NetGhost and TtNetInput.
    TtNetInput in{};
    ecs_set(sw, e, comp(sw, &tt_net_input_desc), &in);
    c->cursor_entity = e;
  }
  net->joined_count++;
  LOG_INFO(kChannel, "tt_net: player conn % joined as % (%)", b, kSeatShort[seat < 4 ? seat : 4], role_label(role));
}

void tt_net_player_left(TtNet* net, u32 b) {
  if (b >= TT_NET_MAX_CONNS || !net->conns[b].active) return;
  TtNetConn* c = &net->conns[b];
  // Dropping needs the table's world, meshes and pieces, which are not at hand here, so the piece
  // is queued for tt_net_apply_inputs. This must come before the record is wiped below.
  if (c->held_piece && net->drop_count < TT_NET_MAX_CONNS) net->drop_list[net->drop_count++] = c->held_piece;
  if (alive(net->server_world, c->cursor_entity)) ecs_entity_destroy(net->server_world, c->cursor_entity);
  // Entries hold the connection number plus one, with 0 for none: connection 2 is found as 3.
  if (net->peer_conns)
    for (u32 i = 0; i < TT_NET_MAX_CONNS; ++i)
      if (net->peer_conns[i] == (i32)(b + 1)) net->peer_conns[i] = 0;
  memset(c, 0, sizeof *c);
  c->conn_index = b;
  c->seat = TT_NET_SEAT_NONE;
  if (net->joined_count) net->joined_count--;
  LOG_INFO(kChannel, "tt_net: player conn % left", b);
}

void tt_net_track_connections(TtNet* net) {
  NetcodeRuntime* rt = net->runtime;
  if (!rt || net->is_client || !net->server_world || !rt->slot_entity) return;
  u32 n = rt->max_connections < TT_NET_MAX_CONNS ? rt->max_connections : TT_NET_MAX_CONNS;
  for (u32 b = 0; b < n; ++b) {
    // A slot counts as taken only while its entity is alive in the server world; a nonzero id
    // alone may belong to an entity already destroyed.
    bool present = rt->slot_entity[b] && ecs_is_alive(net->server_world, rt->slot_entity[b]);
    // A slot taken by another client since the last look: the old player left first.
    if (net->conns[b].active && !present) tt_net_player_left(net, b);
    if (!net->conns[b].active && present) tt_net_player_joined(net, b);
  }
}

// ---- input ------------------------------------------------------------------------------------

bool tt_net_conn_may_act(const TtNetConn* c) {
  return c->active && !c->removed && !c->restricted && c->role >= TT_NET_CONN_PLAYER &&
         (c->seat < 4 || c->role >= TT_NET_CONN_PROMOTED);
}

// A NaN or an infinity in the cursor would pass through the carry's blend into the piece's
// transform and stay there, since each frame starts from the last position.
static f32 finite_or_zero(f32 v) { return isfinite(v) ? v : 0.0f; }

// Adds one received input to the record of its owner, a number from 1 up. The local player is
// passed over, as this path serves remote connections only.
void tt_net_accumulate_one(TtNet* net, u32 owner, const TtNetInput* in) {
  if (owner == 0 || owner > TT_NET_MAX_CONNS) return;
  TtNetConn* c = &net->conns[owner - 1];
  if (!c->active || c->local) return;
  // The counters are the client's running totals: each adds its rise since the last input taken.
  static_assert(sizeof(TtNetInput) == sizeof net->last_input[0], "input size");
  TtNetInput last;
  memcpy(&last, net->last_input[owner - 1], sizeof last);
  // The new totals are stored before any right is checked, so presses made while a player may not
  // act are used up and not paid out later.
  memcpy(net->last_input[owner - 1], in, sizeof(TtNetInput));
  TtNetInput fresh = *in;
  u32* now[10] = {&fresh.grab_press, &fresh.grab_release, &fresh.rot_left, &fresh.rot_right, &fresh.flip,
                  &fresh.roll,       &fresh.lock_toggle,  &fresh.ui_press, &fresh.seat_press, &fresh.perm_press};
  const u32 before[10] = {last.grab_press, last.grab_release, last.rot_left, last.rot_right, last.flip,
                          last.roll,       last.lock_toggle,  last.ui_press, last.seat_press, last.perm_press};
  TtNetInput* kept = (TtNetInput*)net->last_input[owner - 1];
  u32* kept_counts[10] = {&kept->grab_press, &kept->grab_release, &kept->rot_left, &kept->rot_right, &kept->flip,
                          &kept->roll,       &kept->lock_toggle,  &kept->ui_press, &kept->seat_press, &kept->perm_press};
  for (u32 k = 0; k < 10; ++k) {
    // The signed difference makes repeats and late packets harmless to the counts. From 5 to 7
    // adds 2, and 7 again adds 0. A late 4 gives -3, which adds 0 and puts the stored total back
    // to 7. It also survives the counter's wrap: from 0xFFFFFFFF to 1 is a rise of 2.
    i32 rise = (i32)(*now[k] - before[k]);
    *now[k] = rise > 0 ? (u32)rise : 0u;
    // An older input arriving late lowers nothing: the next one counts from the highest total.
    if (rise < 0) *kept_counts[k] = before[k];
  }
  in = &fresh;
  c->mat_want = in->mat_want;
  const v3* src[3] = {&in->ray_origin, &in->ray_dir, &in->cursor_world};
  f32* dst[3] = {c->ray_origin, c->ray_dir, c->cursor_world};
  for (u32 k = 0; k < 3; ++k) {
    dst[k][0] = finite_or_zero(src[k]->x);
    dst[k][1] = finite_or_zero(src[k]->y);
    dst[k][2] = finite_or_zero(src[k]->z);
  }
  // A removed connection can keep sending, so its held keys are cleared here and its presses go no
  // further.
  if (c->removed) {
    c->lmb_held = c->board_keys = 0;
    return;
  }
  // Seat requests do not depend on tt_net_conn_may_act, because a spectator needs one to get the
  // seat that lets them act.
  if (in->seat_press > 0 && !c->restricted) {
    c->seat_presses += in->seat_press;
    c->want_seat = in->want_seat;
  }
  // The role is tested again when the request is carried out, as it may have changed by then.
  if (in->perm_press > 0 && c->role == TT_NET_CONN_HOST) {
    c->perm_presses += in->perm_press;
    c->perm_packed = in->perm_packed;
  }
  if (tt_net_conn_may_act(c)) {
    c->lmb_held = in->lmb_held ? 1 : 0;
    c->board_keys = in->board_keys ? 1 : 0;
    // This order fixes the indices of presses, which remote_hand reads by number. The two must
    // change together.
    const u32 add[7] = {in->grab_press, in->grab_release, in->rot_left, in->rot_right, in->flip, in->roll, in->lock_toggle};
    for (u32 k = 0; k < 7; ++k) c->presses[k] += add[k];
    // Counts add up until the next frame, but only the newest action and deal count are kept, so
    // an earlier action still waiting is replaced.
    if (in->ui_press > 0) {
      c->ui_presses += in->ui_press;
      c->ui_action = in->ui_action;
      c->deal_count = in->deal_count;
    }
  } else {
    // Losing the right to act also cancels the presses still waiting for a frame.
    memset(c->presses, 0, sizeof c->presses);
    c->ui_presses = 0;
    c->lmb_held = c->board_keys = 0;
  }
}

void tt_net_srv_register_systems(void* user, EcsWorld* world) {
  TtNet* net = (TtNet*)user;
  if (!net || !world || world != net->server_world) return;
  // The system is defined once per world. If that fails, -1 is stored with the world's id, so the
  // definition is not tried again for that world and nothing is enqueued.
  if (g_input_sys.world_id != world->world_id) {
    EcsSystem* s = ecs_system_define(world, input_system, kInputTerms, 3, ECS_RUN_SINGLE, 0, "tt_net_srv_input_sys");
    g_input_sys = SystemCache{world->world_id, s ? s->index : -1};
  }
  if (g_input_sys.index >= 0) ecs_system_enqueue(world, g_input_sys.index);
  multiplayer_names_register(world);
}

// ---- RPCs -------------------------------------------------------------------------------------------

void tt_net_rpc_filter(TtNet* net) {
  if (net->is_client || !net->runtime || !net->runtime->server || !net->server_world) return;
  EcsWorld* sw = net->server_world;
  NetRpcRegistry* rpcs = &net->runtime->server->rpcs;
  struct Rule {
    const NetComponentDesc* desc;
    u32 rule;  // 0 may act, 1 table custom, 2 active and not removed
  };
  // Chat and names stay open to spectators, and changing the table's look needs a promoted player
  // or the host. An RPC of a kind not listed here is left alone.
  static const Rule rules[7] = {{&tt_net_inspect_rpc_desc, 0}, {&tt_net_draw_rpc_desc, 0},     {&tt_net_ping_rpc_desc, 0},
                                {&tt_net_rules_rpc_desc, 0},   {&tt_net_table_custom_rpc_desc, 1},
                                {&tt_net_chat_rpc_desc, 2},    {&tt_net_name_rpc_desc, 2}};
  for (u32 i = 0; i < rpcs->received_count; ++i) {
    u64 e = rpcs->received[i];
    if (!alive(sw, e)) continue;
    const NetRpcReceived* from = (const NetRpcReceived*)ecs_get(sw, e, rpcs->received_id);
    if (!from) continue;
    for (const Rule& r : rules) {
      if (!ecs_has(sw, e, comp(sw, r.desc))) continue;
      bool keep = false;
      // With a connection number out of range there is no record to judge by, so keep stays false
      // and the RPC is dropped.
      if (from->connection < TT_NET_MAX_CONNS) {
        const TtNetConn* c = &net->conns[from->connection];
        if (r.rule == 0) keep = tt_net_conn_may_act(c);
        else if (r.rule == 1) keep = c->active && !c->removed && !c->restricted && c->role >= TT_NET_CONN_PROMOTED;
        else keep = c->active && !c->removed;
      }
      if (!keep) ecs_entity_destroy(sw, e);
      // The first matching kind decides. The entity may just have been destroyed, so it must not
      // be tested against further rules.
      break;
    }
  }
}

// ---- roles: promote, demote, kick --------------------------------------------------------------------

// One line about a connection's room peer to the room service, when this player hosts the room.
static void send_peer_line(TtNet* net, u32 b, const char* verb, const char* arg) {
  if (!net->rooms || !net->hosting_room || b >= TT_NET_MAX_CONNS || !net->conns[b].peer_id.len) return;
  TtRooms* r = net->rooms;
  if (!r->send && !r->socket) return;
  char line[192];
  i32 n = arg && arg[0] ? snprintf(line, sizeof line, "%s %s %s", verb, net->conns[b].peer_id.value, arg)
                        : snprintf(line, sizeof line, "%s %s", verb, net->conns[b].peer_id.value);
  // snprintf returns the full length wanted, so 192 or more means the line was cut. A cut line is
  // not sent.
  if (n <= 0 || n >= (i32)sizeof line) return;
  // A send callback is preferred; the socket is used only without one, and only while it is open.
  bool ok = r->send ? r->send(r->send_user, line, (u32)n)
                    : (os_ws_state(r->socket) == WS_STATE_OPEN && os_ws_send_text(r->socket, line, (u32)n));
  if (!ok) net->status_text = "Signaling send failed";
}

// Seat and permission presses are left alone: a waiting seat claim of a restricted player is
// refused in tt_net_apply_inputs.
static void clear_presses(TtNetConn* c) {
  c->lmb_held = c->board_keys = 0;
  memset(c->presses, 0, sizeof c->presses);
  c->ui_presses = 0;
}

void tt_net_promote(TtNet* net, u32 b) {
  if (net->is_client || b >= TT_NET_MAX_CONNS) return;
  TtNetConn* c = &net->conns[b];
  // The local player, a removed connection and a host cannot be changed here.
  if (!c->active || c->local || c->removed || c->role > TT_NET_CONN_PROMOTED) return;
  // Lifts the bar set by an earlier demotion, so that the player may act and claim seats again.
  c->restricted = 0;
  if (c->role == TT_NET_CONN_SPECTATOR) {
    // With seat 2 free the spectator becomes a player there. With all four seats held they become
    // promoted instead, because a player without a seat could not act.
    if (c->seat >= 4) c->seat = tt_net_free_seat(net, true);
    c->role = c->seat < 4 ? TT_NET_CONN_PLAYER : TT_NET_CONN_PROMOTED;
  } else {
    c->role = TT_NET_CONN_PROMOTED;
  }
  send_peer_line(net, b, "role", c->role > TT_NET_CONN_PLAYER ? "promoted" : "player");
  LOG_INFO(kChannel, "tt_net: promoted conn % to %", b, role_label(c->role));
}

// Goes down one step: a promoted player becomes a player and keeps seat and held piece, while
// anyone lower loses both and becomes a spectator.
void tt_net_demote(TtNet* net, EcsWorld* world, TtMeshes* meshes, EcsQuery* pieces, u32 b) {
  if (net->is_client || b >= TT_NET_MAX_CONNS) return;
  TtNetConn* c = &net->conns[b];
  if (!c->active || c->local || c->removed || c->role > TT_NET_CONN_PROMOTED) return;
  if (c->role == TT_NET_CONN_PROMOTED) {
    c->role = TT_NET_CONN_PLAYER;
    c->restricted = 0;
    send_peer_line(net, b, "role", "player");
  } else {
    if (c->held_piece) tt_net_drop_target(world, meshes, pieces, c->held_piece);
    c->held_piece = 0;
    c->seat = TT_NET_SEAT_NONE;
    c->role = TT_NET_CONN_SPECTATOR;
    // The restriction keeps the player from simply claiming the seat back; it lasts until a
    // promotion clears it.
    c->restricted = 1;
    clear_presses(c);
    send_peer_line(net, b, "demote", nullptr);
  }
  LOG_INFO(kChannel, "tt_net: demoted conn % to %", b, role_label(c->role));
}

// Takes a remote player out of the game without closing the connection here. The record stays
// active, marked removed, so that tt_net_track_connections does not take the same connection for a
// new join.
void tt_net_kick(TtNet* net, EcsWorld* world, TtMeshes* meshes, EcsQuery* pieces, u32 b) {
  if (net->is_client || b >= TT_NET_MAX_CONNS) return;
  TtNetConn* c = &net->conns[b];
  if (!c->active || c->local || c->role >= TT_NET_CONN_HOST) return;
  if (c->held_piece) tt_net_drop_target(world, meshes, pieces, c->held_piece);
  c->held_piece = 0;
  c->removed = 1;
  c->restricted = 1;
  c->seat = TT_NET_SEAT_NONE;
  c->role = TT_NET_CONN_SPECTATOR;
  clear_presses(c);
  EcsWorld* sw = net->server_world;
  if (alive(sw, c->cursor_entity)) {
    // The cursor ghost keeps its last position but loses seat and role. Bit 0x8000 in its id marks
    // the removal: connection 2 becomes 0x8002.
    TtNetCursor cur{};
    cur.pos = v3{c->cursor_world[0], c->cursor_world[1], c->cursor_world[2]};
    cur.seat = TT_NET_SEAT_NONE;
    cur.conn_id = b | 0x8000u;
    ecs_set(sw, c->cursor_entity, comp(sw, &tt_net_cursor_desc), &cur);
  }
  // Has to come before the peer id is cleared below, since the line is addressed by that id.
  send_peer_line(net, b, "kick", nullptr);
  if (net->peer_conns)
    for (u32 i = 0; i < TT_NET_MAX_CONNS; ++i)
      if (net->peer_conns[i] == (i32)(b + 1)) net->peer_conns[i] = 0;
  c->peer_id = String64Bytes{};
  LOG_INFO(kChannel, "tt_net: kicked conn %", b);
}

// ---- the table actions and the remote hand --------------------------------------------------------

void tt_net_apply_ui_action(EcsWorld* world, TtMeshes* meshes, EcsQuery* pieces, TtNetConn* c, u32 action) {
  if (!tt_net_conn_may_act(c)) return;
  TableIntent* in = tt_table_intent(world);
  bool promoted = c->role >= TT_NET_CONN_PROMOTED;
  switch (action) {
    case 1: in->roll_all_dice = 1; break;
    case 2: in->deck_draw = 1; break;
    case 3: in->deck_shuffle = 1; break;
    case 4:
    case 5:
    case 6:
    case 7:
    // Action 4 passes 0, the table, as the place to deal to; actions 5 to 8 pass 1 to 4 for the
    // hands. A count outside 1 to 13 deals nothing.
    case 8:
      // Deals from the piece under the player's pointer: to the table in a row, or into a seat's hand.
      if (c->deal_count >= 1 && c->deal_count <= 13 && meshes && pieces)
        tt_deck_deal(world, meshes, pieces, tt_net_ray_pick(world, pieces, c), 2, c->deal_count,
                     action == 4 ? 0 : action - 4);
      break;
    case 9: in->turn_advance = 1; break;
    case 10: if (promoted) in->table_reset = 1; break;
    case 11: if (promoted) in->spawn_d6 = 1; break;
    case 12: if (promoted) in->spawn_d20 = 1; break;
    case 13: if (promoted) in->spawn_mini = 1; break;
    case 14:
      if (promoted) {
        // A promoted player may have no seat, and the zone then goes to seat 0.
        tt_table_hud(world)->zone_seat = c->seat < 4 ? c->seat : 0;
        in->zone_add = 1;
      }
      break;
    case 15:
    case 16:
    // Actions 15, 16 and 17 reach the cube as 1, 2 and 3.
    case 17: tt_doubling_cube_action(world, action - 14, c->seat); break;
    default: return;
  }
  LOG_INFO(kChannel, "tt_net: conn % table action %", c->conn_index, action);
}

// Lets go of a piece by offering it in turn to a hand, to a deck or stack, and to a bag; the first
// that takes it ends the search.
void tt_net_drop_target(EcsWorld* world, TtMeshes* meshes, EcsQuery* pieces, u64 piece) {
  if (!piece || !world || !ecs_is_alive(world, piece)) return;
  bool taken = tt_hand_add(world, piece);
  if (!taken && meshes && pieces) taken = tt_deck_stack_onto(world, meshes, pieces, piece) != 0;
  if (!taken && pieces) taken = tt_bag_put(world, piece, pieces);
  // Nothing took the piece, so it gets a small push downwards and is woken; a sleeping body would
  // stay hanging at carry height.
  if (!taken && ecs_is_alive(world, piece))
    if (RigidBody* rb = (RigidBody*)ecs_get(world, piece, body_comp(world))) {
      rb->velocity.linear = v3{0, -0.25f, 0};
      rb->velocity.angular = v3{0, 0, 0};
      ecs_modified(world, piece, body_comp(world));
      ecs_rigidbody_set_awake(world, piece, 1);
    }
  tt_table_history(world)->dirty = 1;
}

bool tt_net_pick_filter(EcsWorld* world, u64 entity, u32 seat) {
  const TablePiece* p = (const TablePiece*)ecs_get(world, entity, tt_table_piece_id(world));
  if (!p) return false;
  // hand holds the seat plus one, with 0 for none: hand 3 can be picked only from seat 2, and a
  // player without a seat can pick from no hand.
  if (p->hand) return seat < 4 && p->hand == seat + 1;
  const WorldTransform* wt = (const WorldTransform*)ecs_get(world, entity, wt_comp(world));
  if (!wt) return true;
  const TableZones* zones = tt_table_zones_find(world);
  if (!zones) return true;
  i32 z = tt_zone_find_at(zones, wt->position.x, wt->position.z, TT_ZONE_HIDDEN);
  // Outside a hidden zone z is negative and anyone may pick. Inside one, only the zone's own seat
  // may.
  return z < 0 || (u32)zones->zones[z].seat == seat;
}

namespace {

struct PickFilter {
  EcsWorld* world;
  u32 seat;
};

i32 accept_pick(u64 entity, void* user) {
  const PickFilter* f = (const PickFilter*)user;
  return tt_net_pick_filter(f->world, entity, f->seat) ? 1 : 0;
}

}  // namespace

// Finds the piece a remote player points at, or 0. Hands and hidden zones of others are left out
// during the search, so a piece lying behind them can still be found.
u64 tt_net_ray_pick(EcsWorld* world, EcsQuery* pieces, const TtNetConn* c) {
  v3 origin{c->ray_origin[0], c->ray_origin[1], c->ray_origin[2]};
  v3 dir{c->ray_dir[0], c->ray_dir[1], c->ray_dir[2]};
  PickFilter filter{world, c->seat};
  EcsPhysicsWorld* pw = ecs_physics_world(world);
  // A squared length of 0.01 is a direction 0.1 long. Once the ray is cast its answer is final: a
  // miss returns 0 and does not fall back to the cursor point.
  if (v3_len_sq(dir) > 0.01f && pw) {
    EcsPhysicsRayFilter rf = {};
    rf.accept = accept_pick;
    rf.user = &filter;
    EcsPhysicsRayHit hit = {};
    if (ecs_physics_ray_cast(pw, origin, v3_add(origin, v3_scale(dir, 14.0f)), &rf, &hit) &&
        ecs_get(world, hit.entity, tt_table_piece_id(world)))
      return hit.entity;
    return 0;
  }
  // A ray too short to cast (or a table without physics): the nearest piece within 9 cm of the
  // cursor point, each within its own pick radius.
  u64 best = 0;
  // Distances stay squared, and 0.0081 is 0.09 squared. Height is ignored, as only x and z are
  // compared.
  f32 best_d = 0.0081f;
  const u64 piece_id = tt_table_piece_id(world), wt_id = wt_comp(world);
  if (!pieces) return 0;
  EcsIter it;
  ecs_query_iter(&it, pieces);
  while (ecs_iter_next(&it))
    for (i32 r = 0; r < it.count; ++r) {
      u64 e = it.entities[r];
      const TablePiece* p = (const TablePiece*)ecs_get(world, e, piece_id);
      const WorldTransform* wt = (const WorldTransform*)ecs_get(world, e, wt_id);
      if (!p || !wt || !tt_net_pick_filter(world, e, c->seat)) continue;
      f32 dx = wt->position.x - c->cursor_world[0], dz = wt->position.z - c->cursor_world[2];
      f32 d = dx * dx + dz * dz;
      // The radius is never under 4.5 cm, so small pieces can be hit: a grab radius of 0.03 gives
      // 0.036 and is raised to 0.045. A radius of 0.1 gives 0.12, but the 9 cm limit still
      // applies.
      f32 radius = fmaxf(1.2f * p->grab_radius, 0.045f);
      if (d <= radius * radius && d < best_d) {
        best_d = d;
        best = e;
      }
    }
  return best;
}

namespace {

f32 yaw_of(quat q) {
  f32 len = sqrtf(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
  // Written as a negation so that a NaN length is caught along with zero.
  if (!(len > 0)) return 0.0f;
  q = quat{q.x / len, q.y / len, q.z / len, q.w / len};
  // These are the x and z parts of the piece's own z axis after rotation. A half turn about that
  // axis leaves it in place, so a face-down card gives the same yaw as a face-up one.
  return atan2f(2.0f * (q.w * q.y + q.x * q.z), q.w * q.w - q.x * q.x - q.y * q.y + q.z * q.z);
}

// Takes a grabbed piece out of the hand it lies in: a body of its own again.
void take_from_hand(EcsWorld* world, u64 e, TablePiece* p) {
  if (!p->hand) return;
  p->hand = 0;
  p->hand_order = 0;
  ecs_modified(world, e, tt_table_piece_id(world));
  RigidBody body = {};
  body.inverse_mass = 1.0f / 0.015f;
  body.friction = 0.65f;
  body.restitution = 0.04f;
  body.max_linear_speed = 6.0f;
  ecs_rigidbody_body_add(world, e, &body);
  tt_table_zones(world)->dirty = 1;
}

// Rotation pre-multiplied by a turn of `angle` about the world's vertical axis.
void turn_piece(EcsWorld* world, u64 e, f32 angle) {
  WorldTransform* wt = (WorldTransform*)ecs_get(world, e, wt_comp(world));
  if (!wt) return;
  quat q = quat_mul(quat{0, sinf(angle * 0.5f), 0, cosf(angle * 0.5f)}, wt->rotation);
  place(world, e, wt->position, &q);
}

// Spherical blend from q towards p, with t from 0 to 1. The result can be slightly off unit
// length, so the caller normalizes it.
quat blend_towards(quat q, quat p, f32 t) {
  f32 d = q.x * p.x + q.y * p.y + q.z * p.z + q.w * p.w;
  // The two are already the same rotation, and going on could take the root of a negative number.
  if (fabsf(d) >= 1.0f) return q;
  // q and -q are the same rotation; changing the sign takes the shorter way round.
  if (d < 0) {
    q = quat{-q.x, -q.y, -q.z, -q.w};
    d = -d;
  }
  f32 s = sqrtf(1.0f - d * d);
  f32 a, b;
  // s is the sine of the angle between the two. Near zero the division would blow up, so a
  // straight blend is used there.
  if (s >= 0.001f) {
    f32 theta = acosf(d);
    a = sinf((1.0f - t) * theta) / s;
    b = sinf(t * theta) / s;
  } else {
    a = 1.0f - t;
    b = t;
  }
  return quat{a * q.x + b * p.x, a * q.y + b * p.y, a * q.z + b * p.z, a * q.w + b * p.w};
}

void drop_cue(EcsWorld* world, u32 kind, v3 at) {
  if (kind <= PIECE_KIND_DECK) tt_audio_play_cue_at(world, TT_SFX_CARD_FLIP, at, 0.6f, 1.0f);
  else if (kind == PIECE_KIND_CHIP) tt_audio_play_cue_at(world, TT_SFX_CHIP_CLACK, at, 0.72f, 1.0f);
  else tt_audio_play_cue_at(world, TT_SFX_PAWN_WOOD, at, 0.7f, 1.0f);
}

// The remote hand of one connection for this frame: grab, turns, flip, roll, lock, carry, release.
void remote_hand(TtNet* net, u32 b, EcsWorld* world, TtMeshes* meshes, EcsQuery* pieces, f32 dt) {
  TtNetConn* c = &net->conns[b];
  u32* pr = c->presses;  // grab_press, grab_release, rot_left, rot_right, flip, roll, lock_toggle
  // Even when the player may not act, the function runs on to its end or an early return, so that
  // the presses are used up.
  const bool may = tt_net_conn_may_act(c);
  const u64 piece_id = tt_table_piece_id(world);
  u64 picked = 0;
  bool pick_done = false;
  // 1. Grab.
  if (pr[0] > 0) {
    pr[0] = 0;
    if (may) {
      picked = tt_net_ray_pick(world, pieces, c);
      pick_done = true;
      TablePiece* p = picked ? (TablePiece*)ecs_get(world, picked, piece_id) : nullptr;
      // A locked piece cannot be grabbed, but a locked bag still gives out its contents, since the
      // bag itself does not move.
      if (p && !held_by_other(net, b, picked, world) && (!p->locked || p->kind == PIECE_KIND_BAG)) {
        u64 grabbed = picked;
        if (p->kind == PIECE_KIND_DECK) {
          const WorldTransform* wt = (const WorldTransform*)ecs_get(world, picked, wt_comp(world));
          // The card appears 4 cm above the deck. The position is copied because the draw may
          // change the deck's components.
          v3 at = wt ? v3_add(wt->position, v3{0, 0.04f, 0}) : v3{0, 0.04f, 0};
          grabbed = meshes ? tt_deck_draw_card(world, meshes, picked, at, p->face_up != 0) : 0;
          if (grabbed) tt_audio_play_cue_at(world, TT_SFX_CARD_FLICK, at, 0.72f, 1.0f);
        } else if (p->kind == PIECE_KIND_BAG) {
          grabbed = meshes ? tt_bag_take(world, meshes, picked, -1) : 0;
        }
        TablePiece* gp = grabbed && ecs_is_alive(world, grabbed) ? (TablePiece*)ecs_get(world, grabbed, piece_id) : nullptr;
        // The draw or the take may have given nothing, in which case the hand stays as it was.
        if (gp) {
          take_from_hand(world, grabbed, gp);
          const WorldTransform* wt = (const WorldTransform*)ecs_get(world, grabbed, wt_comp(world));
          c->held_piece = grabbed;
          c->held_yaw = wt ? yaw_of(wt->rotation) : 0.0f;
          c->held_turned = gp->face_up ? 0 : 1;
        }
      }
    }
  }
  // 2. Turns, flip, roll and lock on the held piece, else the one under the pointer.
  bool any = pr[2] || pr[3] || pr[4] || pr[5] || pr[6];
  if (may && any) {
    u64 target = c->held_piece;
    // After a grab attempt its pick is reused and no second ray is cast, even if the attempt found
    // nothing or was refused.
    if (!target) target = pick_done ? picked : tt_net_ray_pick(world, pieces, c);
    TablePiece* p = target && ecs_is_alive(world, target) ? (TablePiece*)ecs_get(world, target, piece_id) : nullptr;
    if (p && !held_by_other(net, b, target, world)) {
      const bool held = target == c->held_piece;
      // One press turns by an eighth of a circle, so two presses in a frame give 90 degrees. A
      // held piece only gets a new wanted yaw, which the carry below eases into; a piece on the
      // table turns at once.
      const f32 step = 0.78539816f;
      if (!p->locked) {
        if (pr[2]) {
          if (held) c->held_yaw += (f32)pr[2] * step;
          else turn_piece(world, target, (f32)pr[2] * step);
        }
        if (pr[3]) {
          if (held) c->held_yaw -= (f32)pr[3] * step;
          else turn_piece(world, target, -(f32)pr[3] * step);
        }
        if (pr[4]) {
          p->face_up = p->face_up ? 0 : 1;
          ecs_modified(world, target, piece_id);
          const WorldTransform* wt = (const WorldTransform*)ecs_get(world, target, wt_comp(world));
          const v3 at = wt ? wt->position : v3{0, 0, 0};
          const bool card_like = p->kind <= PIECE_KIND_DECK;
          if (held) {
            c->held_turned = p->face_up ? 0 : 1;
          } else if (wt) {
            // A half turn about the piece's own z axis, with a lift of 3 cm so that it does not
            // turn over inside the table.
            quat q = quat_mul(wt->rotation, quat{0, 0, 1, 0});
            place(world, target, v3_add(at, v3{0, 0.03f, 0}), &q);
          }
          // The cue last: it makes an entity, after which no component pointer above is used.
          if (card_like && wt) tt_audio_play_cue_at(world, TT_SFX_CARD_FLIP, at, 0.72f, 1.0f);
          p = (TablePiece*)ecs_get(world, target, piece_id);
        }
      }
      if (pr[5] && p) {
        if (p->kind == PIECE_KIND_DIE) {
          // The die has to leave the hand first, or the carry below would pull it back. The drop
          // may put it into a hand, stack or bag, hence the check before rolling.
          if (held) {
            c->held_piece = 0;
            tt_net_drop_target(world, meshes, pieces, target);
          }
          if (ecs_is_alive(world, target)) tt_die_roll(world, target);
        } else if (p->kind == PIECE_KIND_DECK) {
          tt_deck_shuffle(world, target);
        }
      }
      if (pr[6] && c->role >= TT_NET_CONN_PROMOTED && ecs_is_alive(world, target)) {
        // Read afresh, because the drop, roll or shuffle above may have changed the piece's
        // components.
        p = (TablePiece*)ecs_get(world, target, piece_id);
        if (p) {
          const bool lock = !p->locked;
          tt_piece_set_locked(world, target, lock);
          // Locking also lets go, since the carry would otherwise go on moving a locked piece.
          if (lock && c->held_piece == target) c->held_piece = 0;
        }
      }
    }
  }
  pr[2] = pr[3] = pr[4] = pr[5] = pr[6] = 0;
  // 3. Carry and release.
  if (!may || !c->held_piece || !ecs_is_alive(world, c->held_piece)) {
    // A release with nothing held is used up here, so that it does not drop a piece grabbed in a
    // later frame.
    pr[1] = 0;
    return;
  }
  u64 e = c->held_piece;
  TablePiece* p = (TablePiece*)ecs_get(world, e, piece_id);
  WorldTransform* wt = (WorldTransform*)ecs_get(world, e, wt_comp(world));
  if (!p || !wt) {
    pr[1] = 0;
    return;
  }
  const TableGrid* grid = tt_table_grid(world);
  v3 target{c->cursor_world[0], c->cursor_world[1], c->cursor_world[2]};
  // A board point goes before the grid, which is used only when no board takes the piece.
  bool board = tt_board_snap_point(world, grid, e, &target);
  if (!board && grid->mode != TT_GRID_OFF) target = tt_grid_snap(grid, target);
  bool inside = fabsf(target.x) <= grid->half_x && fabsf(target.z) <= grid->half_z;
  target.y = (inside ? 0.118f : 0.11f) + p->half_height;
  // Exponential easing, so the pace does not depend on the frame rate. At 1/60 s, k is 1 -
  // exp(-0.367), about 0.31, so the piece covers some 31 percent of the remaining way.
  const f32 k = 1.0f - expf(-22.0f * dt);
  v3 pos{fmaf(k, target.x - wt->position.x, wt->position.x), fmaf(k, target.y - wt->position.y, wt->position.y),
         fmaf(k, target.z - wt->position.z, wt->position.z)};
  const f32 h = c->held_yaw * 0.5f;
  quat want{0, sinf(h), 0, cosf(h)};
  // The half turn is on the right, so it happens about the piece's own axis before the yaw is
  // applied.
  if (c->held_turned) want = quat_mul(want, quat{0, 0, 1, cosf(1.5707964f)});
  // At 1/60 s this is 0.3. From 1/18 s on it is held at 1, so a long frame reaches the wanted
  // rotation without overshooting.
  const f32 t = fminf(1.0f, fmaxf(0.0f, 18.0f * dt));
  quat rot = blend_towards(wt->rotation, want, t);
  f32 len = sqrtf(rot.x * rot.x + rot.y * rot.y + rot.z * rot.z + rot.w * rot.w);
  if (len > 0) rot = quat{rot.x / len, rot.y / len, rot.z / len, rot.w / len};
  place(world, e, pos, &rot);
  ecs_rigidbody_set_awake(world, e, 1);
  // The button state counts as well as the release press, so a piece grabbed after the button went
  // up is not left in the hand. A grab and release in one frame still pass through one carry step.
  if (pr[1] > 0 || !c->lmb_held) {
    c->held_piece = 0;
    // Copied because the drop may destroy the piece, and the sound below still needs its kind.
    const u32 kind = p->kind;
    // On a board the piece goes straight to its point with no rotation, and is not offered to
    // hands, decks or bags.
    if (board) {
      tt_piece_place(world, e, target, p->half_height, quat{0, 0, 0, 1});
      tt_table_history(world)->dirty = 1;
    } else if (c->board_keys && kind == PIECE_KIND_MINI &&
               (tt_table_turns(world)->classic == 1 || tt_table_turns(world)->classic == 2)) {
      tt_piece_place(world, e, target, p->half_height, rot);
      tt_table_history(world)->dirty = 1;
    } else {
      tt_net_drop_target(world, meshes, pieces, e);
    }
    drop_cue(world, kind, target);
  }
  pr[1] = 0;
}

}  // namespace

// Connections are served in rising order, so the lower number wins when two want the same thing in
// one frame. Seats and roles come before actions and the hand, which then follow the new rights.
void tt_net_apply_inputs(TtNet* net, EcsWorld* world, EcsQuery* pieces, TtMeshes* meshes, f32 dt) {
  if (net->is_client) return;
  // A stored demote or kick waits for this call, which has the world, meshes and pieces needed to
  // drop what the player holds.
  if (net->pending_action == 1) tt_net_demote(net, world, meshes, pieces, net->pending_conn);
  if (net->pending_action == 2) tt_net_kick(net, world, meshes, pieces, net->pending_conn);
  net->pending_action = 0;
  while (net->drop_count > 0) tt_net_drop_target(world, meshes, pieces, net->drop_list[--net->drop_count]);
  for (u32 b = 0; b < TT_NET_MAX_CONNS; ++b) {
    TtNetConn* c = &net->conns[b];
    if (!c->active || c->local || c->removed) continue;
    // Seat claim: refused for a restricted player or a seat another holds (a lower connection
    // claiming the same seat in the same frame got it first). Two players each holding the seat the
    // other asked for (seats given at their joins, in the other order) swap them.
    if (c->seat_presses > 0) {
      c->seat_presses = 0;
      c->claim_from = 0;
      bool refused = false;
      // A seat of 4 or more gives the seat up. A plain player becomes a spectator, while a
      // promoted player or the host keeps the role.
      if (c->want_seat >= 4) {
        c->seat = TT_NET_SEAT_NONE;
        if (c->role == TT_NET_CONN_PLAYER) c->role = TT_NET_CONN_SPECTATOR;
      } else if (c->restricted) {
        refused = true;
      } else {
        u32 holder = TT_NET_MAX_CONNS;
        for (u32 o = 0; o < TT_NET_MAX_CONNS; ++o)
          if (o != b && net->conns[o].active && net->conns[o].seat == c->want_seat) holder = o;
        if (holder < TT_NET_MAX_CONNS) {
          TtNetConn* h = &net->conns[holder];
          // Connection 1 in seat 1 asks for seat 2 and is refused, leaving claim_from at 2.
          // Connection 2 in seat 2 then asks for seat 1 and finds that claim, so both move.
          // Comparing claim_from with the holder's present seat ignores a claim made from a seat
          // since left.
          const bool swap = c->seat < 4 && !h->local && !h->removed && !h->restricted &&
                            h->claim_from == h->seat + 1 && h->want_seat == c->seat;
          if (swap) {
            h->seat = c->seat;
            h->claim_from = 0;
            LOG_INFO(kChannel, "tt_net: conn % claimed seat %", holder, kSeatShort[h->seat]);
          } else {
            refused = true;
          }
        }
        if (!refused) {
          c->seat = c->want_seat;
          if (c->role == TT_NET_CONN_SPECTATOR) c->role = TT_NET_CONN_PLAYER;
        } else {
          // Stored plus one, so that 0 means no refused claim is waiting. It stays for later
          // frames, until a new claim or a swap resets it.
          c->claim_from = c->seat + 1;
        }
      }
      if (!refused) LOG_INFO(kChannel, "tt_net: conn % claimed seat %", b, kSeatShort[c->seat < 4 ? c->seat : 4]);
      else LOG_INFO(kChannel, "tt_net: conn % refused seat %", b, kSeatShort[c->want_seat]);
    }
    // Permission request of a host-role player: bits 2.. the target, bits 0-1 the role asked (3 removes).
    if (c->perm_presses > 0) {
      c->perm_presses = 0;
      // A value of 14 means target 3 and role 2.
      u32 target = c->perm_packed >> 2, want = c->perm_packed & 3;
      if (c->role == TT_NET_CONN_HOST && target < TT_NET_MAX_CONNS && net->conns[target].active &&
          !net->conns[target].local) {
        // Whether the wanted value lies above or below the present role picks the direction; an
        // equal one changes nothing.
        if (want == 3) tt_net_kick(net, world, meshes, pieces, target);
        else if (want > net->conns[target].role) tt_net_promote(net, target);
        else if (want < net->conns[target].role) tt_net_demote(net, world, meshes, pieces, target);
      }
      if (c->removed) continue;
    }
    const bool may = tt_net_conn_may_act(c);
    // Needed after the seat and role steps: a player who has just given up the seat must not keep
    // the piece in the air.
    if (!may && c->held_piece) {
      tt_net_drop_target(world, meshes, pieces, c->held_piece);
      c->held_piece = 0;
    }
    if (c->ui_presses > 0) {
      c->ui_presses = 0;
      if (may) tt_net_apply_ui_action(world, meshes, pieces, c, c->ui_action);
    }
    // The piece may have been destroyed since it was grabbed. Clearing it lets remote_hand use the
    // piece under the pointer instead.
    if (c->held_piece && !ecs_is_alive(world, c->held_piece)) c->held_piece = 0;
    remote_hand(net, b, world, meshes, pieces, dt);
  }
}
