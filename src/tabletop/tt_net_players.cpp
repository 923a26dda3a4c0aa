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
#include "tabletop/tabletop.h"

static const char* kChannel = "tabletop";

namespace {

const char* const kSeatShort[5] = {"South", "West", "North", "East", "Spec"};

const char* role_label(u32 role) {
  switch (role) {
    case TT_NET_CONN_PLAYER: return "Player";
    case TT_NET_CONN_PROMOTED: return "Promoted";
    case TT_NET_CONN_HOST: return "Host";
    default: return "Spectator";
  }
}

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
    rb->velocity.linear = v3{0, 0, 0};
    rb->velocity.angular = v3{0, 0, 0};
    ecs_modified(world, e, body_comp(world));
  }
}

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
    u32 tick = net_tick_add(source->base_tick, run->step);
    for (i32 i = 0; i < run->count; ++i) {
      NetInputRing* ring = nullptr;
      if (!source->lookup(source->lookup_context, &ghosts[i], run->entities[i], &ring) || !ring) continue;
      const u32* words = net_input_ring_find(ring, tt_net_input_desc.words, tick, nullptr);
      if (!words) continue;
      TtNetInput raw{};
      tt_net_input_desc.from_wire(&source->entity_map, words, &raw);
      tt_net_input_sanitize(&raw);
      tt_net_accumulate_one(net, ghosts[i].owner, &raw);
    }
  }
  i32 written[3] = {};
  ecs_run_release(run, kInputTerms, 3, written);
}

}  // namespace

// ---- seats, joins and leaves -----------------------------------------------------------------------

u32 tt_net_free_seat(const TtNet* net, bool from_zero) {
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
  if (local) {
    seat = 0;
    role = TT_NET_CONN_HOST;
  } else {
    seat = tt_net_free_seat(net, net->is_dedicated != 0);
    role = seat < 4 ? TT_NET_CONN_PLAYER : TT_NET_CONN_SPECTATOR;
    if (net->is_dedicated && net->joined_count == 0) role = TT_NET_CONN_HOST;
  }
  TtNetConn* c = &net->conns[b];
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
    NetGhost g{TT_NET_GHOST_CURSOR, 0, 0, b + 1};
    ecs_set(sw, e, ecs_component_register(sw, sizeof(NetGhost), 4, "NetGhost"), &g);
    TtNetCursor cur{};
    cur.pos = v3{0, 0.048f, 0};
    cur.seat = seat;
    cur.role = role;
    cur.conn_id = b;
    ecs_set(sw, e, comp(sw, &tt_net_cursor_desc), &cur);
    MultiplayerName name{};
    if (local) {
      const char* text = net->has_name ? net->name.value : "Host";
      u32 n = (u32)strlen(text);
      if (n > 63) n = 63;
      memcpy(name.text, text, n);
      name.len = n;
      name.verified = 1;
    }
    ecs_set(sw, e, comp(sw, &multiplayer_name_desc), &name);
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
  if (c->held_piece && net->drop_count < TT_NET_MAX_CONNS) net->drop_list[net->drop_count++] = c->held_piece;
  if (alive(net->server_world, c->cursor_entity)) ecs_entity_destroy(net->server_world, c->cursor_entity);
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

static f32 finite_or_zero(f32 v) { return isfinite(v) ? v : 0.0f; }

void tt_net_accumulate_one(TtNet* net, u32 owner, const TtNetInput* in) {
  if (owner == 0 || owner > TT_NET_MAX_CONNS) return;
  TtNetConn* c = &net->conns[owner - 1];
  if (!c->active || c->local) return;
  // The counters are the client's running totals: each adds its rise since the last input taken.
  static_assert(sizeof(TtNetInput) == sizeof net->last_input[0], "input size");
  TtNetInput last;
  memcpy(&last, net->last_input[owner - 1], sizeof last);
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
  if (c->removed) {
    c->lmb_held = c->board_keys = 0;
    return;
  }
  if (in->seat_press > 0 && !c->restricted) {
    c->seat_presses += in->seat_press;
    c->want_seat = in->want_seat;
  }
  if (in->perm_press > 0 && c->role == TT_NET_CONN_HOST) {
    c->perm_presses += in->perm_press;
    c->perm_packed = in->perm_packed;
  }
  if (tt_net_conn_may_act(c)) {
    c->lmb_held = in->lmb_held ? 1 : 0;
    c->board_keys = in->board_keys ? 1 : 0;
    const u32 add[7] = {in->grab_press, in->grab_release, in->rot_left, in->rot_right, in->flip, in->roll, in->lock_toggle};
    for (u32 k = 0; k < 7; ++k) c->presses[k] += add[k];
    if (in->ui_press > 0) {
      c->ui_presses += in->ui_press;
      c->ui_action = in->ui_action;
      c->deal_count = in->deal_count;
    }
  } else {
    memset(c->presses, 0, sizeof c->presses);
    c->ui_presses = 0;
    c->lmb_held = c->board_keys = 0;
  }
}

void tt_net_srv_register_systems(void* user, EcsWorld* world) {
  TtNet* net = (TtNet*)user;
  if (!net || !world || world != net->server_world) return;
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
      if (from->connection < TT_NET_MAX_CONNS) {
        const TtNetConn* c = &net->conns[from->connection];
        if (r.rule == 0) keep = tt_net_conn_may_act(c);
        else if (r.rule == 1) keep = c->active && !c->removed && !c->restricted && c->role >= TT_NET_CONN_PROMOTED;
        else keep = c->active && !c->removed;
      }
      if (!keep) ecs_entity_destroy(sw, e);
      break;
    }
  }
}

// ---- the table actions and the remote hand --------------------------------------------------------

void tt_net_apply_ui_action(EcsWorld* world, TtNetConn* c, u32 action) {
  if (!c->active || c->removed || c->restricted || c->role == TT_NET_CONN_SPECTATOR) return;
  if (c->seat >= 4 && c->role < TT_NET_CONN_PROMOTED) return;
  TableIntent* in = tt_table_intent(world);
  bool promoted = c->role >= TT_NET_CONN_PROMOTED;
  switch (action) {
    case 1: in->roll_all_dice = 1; break;
    case 2: in->deck_draw = 1; break;
    case 3: in->deck_shuffle = 1; break;
    case 9: in->turn_advance = 1; break;
    case 10: if (promoted) in->table_reset = 1; break;
    case 11: if (promoted) in->spawn_d6 = 1; break;
    case 12: if (promoted) in->spawn_d20 = 1; break;
    case 13: if (promoted) in->spawn_mini = 1; break;
    case 14:
      if (promoted) {
        tt_table_hud(world)->zone_seat = c->seat < 4 ? c->seat : 0;
        in->zone_add = 1;
      }
      break;
    case 15:
    case 16:
    case 17: tt_doubling_cube_action(world, action - 14, c->seat); break;
    default: break;
  }
  LOG_INFO(kChannel, "tt_net: conn % table action %", c->conn_index, action);
}

void tt_net_drop_target(EcsWorld* world, u64 piece) {
  if (!piece || !ecs_is_alive(world, piece)) return;
  // The piece is let go where it is: gravity takes it back to the table.
  if (RigidBody* rb = (RigidBody*)ecs_get(world, piece, body_comp(world))) {
    rb->velocity.linear = v3{0, -0.1f, 0};
    ecs_modified(world, piece, body_comp(world));
  }
}

u64 tt_net_ray_pick(EcsWorld* world, EcsQuery* pieces, v3 origin, v3 dir, v3 cursor) {
  // The point the ray meets the table plane, else the cursor point; a near-zero ray uses the cursor.
  v3 at = cursor;
  f32 len = sqrtf(dir.x * dir.x + dir.y * dir.y + dir.z * dir.z);
  if (len > 1e-6f && fabsf(dir.y) > 1e-6f) {
    f32 t = -origin.y / dir.y;
    if (t > 0) at = v3{origin.x + dir.x * t, 0, origin.z + dir.z * t};
  }
  u64 best = 0;
  f32 best_d = 1e30f;
  const u64 piece_id = tt_table_piece_id(world), wt_id = wt_comp(world);
  EcsIter it;
  ecs_query_iter(&it, pieces);
  while (ecs_iter_next(&it))
    for (i32 r = 0; r < it.count; ++r) {
      const TablePiece* p = (const TablePiece*)ecs_get(world, it.entities[r], piece_id);
      const WorldTransform* wt = (const WorldTransform*)ecs_get(world, it.entities[r], wt_id);
      if (!p || !wt || p->hand) continue;
      f32 dx = wt->position.x - at.x, dz = wt->position.z - at.z;
      f32 d = sqrtf(dx * dx + dz * dz);
      f32 reach = p->grab_radius > 0 ? p->grab_radius : 0.09f;
      if (d <= reach && d < best_d) {
        best_d = d;
        best = it.entities[r];
      }
    }
  return best;
}

void tt_net_apply_inputs(TtNet* net, EcsWorld* world, EcsQuery* pieces, f32 dt) {
  (void)dt;
  if (net->is_client) return;
  net->pending_action = 0;
  while (net->drop_count > 0) tt_net_drop_target(world, net->drop_list[--net->drop_count]);
  const u64 piece_id = tt_table_piece_id(world), die_id = tt_die_piece_id(world);
  for (u32 b = 0; b < TT_NET_MAX_CONNS; ++b) {
    TtNetConn* c = &net->conns[b];
    if (!c->active || c->local || c->removed) continue;
    // Seat claim.
    if (c->seat_presses > 0) {
      c->seat_presses = 0;
      bool refused = false;
      if (c->want_seat >= 4) {
        c->seat = TT_NET_SEAT_NONE;
        if (c->role == TT_NET_CONN_PLAYER) c->role = TT_NET_CONN_SPECTATOR;
      } else {
        for (u32 o = 0; o < TT_NET_MAX_CONNS; ++o)
          if (o != b && net->conns[o].active && net->conns[o].seat == c->want_seat) refused = true;
        if (c->restricted) refused = true;
        if (!refused) {
          c->seat = c->want_seat;
          if (c->role == TT_NET_CONN_SPECTATOR) c->role = TT_NET_CONN_PLAYER;
        }
      }
      if (!refused) LOG_INFO(kChannel, "tt_net: conn % claimed seat %", b, kSeatShort[c->seat < 4 ? c->seat : 4]);
    }
    c->perm_presses = 0;
    bool may = tt_net_conn_may_act(c);
    if (!may && c->held_piece) {
      tt_net_drop_target(world, c->held_piece);
      c->held_piece = 0;
    }
    if (c->ui_presses > 0) {
      c->ui_presses = 0;
      if (may) tt_net_apply_ui_action(world, c, c->ui_action);
    }
    if (c->held_piece && !ecs_is_alive(world, c->held_piece)) c->held_piece = 0;
    // The remote hand.
    v3 origin{c->ray_origin[0], c->ray_origin[1], c->ray_origin[2]};
    v3 dir{c->ray_dir[0], c->ray_dir[1], c->ray_dir[2]};
    v3 cursor{c->cursor_world[0], c->cursor_world[1], c->cursor_world[2]};
    u32* pr = c->presses;  // grab_press, grab_release, rot_left, rot_right, flip, roll, lock_toggle
    if (may) {
      if (pr[0] > 0 && !c->held_piece) {
        u64 e = tt_net_ray_pick(world, pieces, origin, dir, cursor);
        const TablePiece* p = e ? (const TablePiece*)ecs_get(world, e, piece_id) : nullptr;
        if (p && !p->locked && !held_by_other(net, b, e, world)) c->held_piece = e;
      }
      u64 target = c->held_piece ? c->held_piece : tt_net_ray_pick(world, pieces, origin, dir, cursor);
      if (target && pr[5] > 0 && ecs_get(world, target, die_id)) {
        if (target == c->held_piece) {
          tt_net_drop_target(world, target);
          c->held_piece = 0;
        }
        tt_die_roll(world, target);
      }
      if (target && pr[4] > 0)
        if (TablePiece* p = (TablePiece*)ecs_get(world, target, piece_id)) {
          p->face_up = p->face_up ? 0 : 1;
          ecs_modified(world, target, piece_id);
        }
      if (target && pr[6] > 0) tt_piece_set_locked(world, target, !((const TablePiece*)ecs_get(world, target, piece_id))->locked);
      if (c->held_piece) {
        f32 turn = (f32)pr[3] - (f32)pr[2];
        c->held_yaw += turn * 0.7853982f;
        if (pr[1] > 0 || !c->lmb_held) {
          tt_net_drop_target(world, c->held_piece);
          c->held_piece = 0;
        } else {
          quat rot{0, sinf(c->held_yaw * 0.5f), 0, cosf(c->held_yaw * 0.5f)};
          const TablePiece* p = (const TablePiece*)ecs_get(world, c->held_piece, piece_id);
          f32 lift = (p ? p->half_height : 0.01f) + 0.05f;
          place(world, c->held_piece, v3{cursor.x, lift, cursor.z}, turn != 0 ? &rot : nullptr);
        }
      }
    }
    memset(c->presses, 0, sizeof c->presses);
  }
}
