// Table sounds from the network: a guest plays the cues the host sends; a host plays the cues its
// guests send and passes them on to the other guests.
#include "tabletop/tt_net_sfx.h"

#include "engine/ecs/ecs_entity.h"
#include "engine/netcode/net_client.h"
#include "engine/netcode/net_runtime.h"
#include "engine/netcode/net_server.h"
#include "tabletop/tt_net_components.h"

namespace {

u64 sfx_component(const NetRpcRegistry* rpcs) {
  for (u32 i = 0; i < rpcs->count; ++i)
    if (rpcs->types[i] == &tt_net_sfx_rpc_desc) return rpcs->component_ids[i];
  return 0;
}

// The relay's view of the host's connection slots. Everything comes from the host's own record of
// each connection, never from the cue: the host's own player is no slot to send to (it heard the
// cue already), a kicked connection is barred, and a demoted one has permission 0.
void slot_views(const TtNet* net, TtNetSlotView views[TT_NET_MAX_CONNS]) {
  for (u32 b = 0; b < TT_NET_MAX_CONNS; ++b) {
    const TtNetConn* c = &net->conns[b];
    views[b].in_use = c->active && !c->local ? 1u : 0u;
    views[b].barred = c->removed;
    views[b].seat = c->seat;
    views[b].permission = c->restricted ? 0u : c->role;
  }
}

u32 receive_on_host(TtNet* net, EcsWorld* game_world, TtNetSfxRpc* played, u32 capacity) {
  EcsWorld* sw = net->server_world;
  NetcodeServer* server = net->runtime->server;
  if (!sw || !server || !net->conns) return 0;
  NetRpcRegistry* rpcs = &server->rpcs;
  const u64 id = sfx_component(rpcs);
  if (!id) return 0;
  TtNetSlotView views[TT_NET_MAX_CONNS];
  slot_views(net, views);
  u32 count = 0;
  // The server keeps its received RPCs until its next tick, possibly frames later: each cue taken
  // here is destroyed so that it plays once.
  for (u32 i = 0; i < rpcs->received_count; ++i) {
    const u64 e = rpcs->received[i];
    if (!e || !ecs_is_alive(sw, e)) continue;
    const TtNetSfxRpc* rpc = (const TtNetSfxRpc*)ecs_get(sw, e, id);
    const NetRpcReceived* from = (const NetRpcReceived*)ecs_get(sw, e, rpcs->received_id);
    if (!rpc || !from) continue;
    TtNetSfxRpc cue = *rpc;
    const u32 sender = from->connection;
    ecs_entity_destroy(sw, e);
    if (cue.kind >= TT_SFX_COUNT) continue;
    tt_net_sfx_sanitize(&cue);
    const bool known = sender < TT_NET_MAX_CONNS && views[sender].in_use && !views[sender].barred;
    const u32 mask = tt_net_sfx_relay(game_world, &cue, sender, views, net->is_dedicated != 0);
    const bool may_act = known && (views[sender].permission >= TT_NET_CONN_PROMOTED ||
                                   (views[sender].permission == TT_NET_CONN_PLAYER && views[sender].seat < 4));
    if (!may_act) {
      if (sender < TT_NET_MAX_CONNS) net->conns[sender].cues_refused++;
      continue;
    }
    net->conns[sender].cues_played++;
    for (u32 b = 0; b < TT_NET_MAX_CONNS; ++b)
      if (mask & (1u << b)) netcode_send_rpc(net->runtime, b, &tt_net_sfx_rpc_desc, &cue);
    if (played && count < capacity) played[count] = cue;
    count++;
  }
  return count;
}

}  // namespace

u32 tt_net_sfx_receive(TtNet* net, EcsWorld* game_world, TtNetSfxRpc* played, u32 capacity) {
  if (!net->online || !net->runtime || netcode_state(net->runtime) != NETCODE_RUNNING) return 0;
  if (!net->is_client) return receive_on_host(net, game_world, played, capacity);
  NetcodeClient* client = net->runtime->client;
  if (!client) return 0;
  const NetRpcRegistry* rpcs = &client->rpcs;
  const u64 id = sfx_component(rpcs);
  if (!id) return 0;
  // The client's frame step flushes the first rpc_flushed entries at its next run and then counts
  // the ones it keeps: each received cue is in this range for exactly one frame.
  u32 count = 0;
  u32 end = client->rpc_flushed < rpcs->received_count ? client->rpc_flushed : rpcs->received_count;
  for (u32 i = 0; i < end; ++i) {
    const TtNetSfxRpc* rpc = (const TtNetSfxRpc*)ecs_get(client->world, rpcs->received[i], id);
    if (!rpc || rpc->kind >= TT_SFX_COUNT) continue;
    TtNetSfxRpc cue = *rpc;
    tt_net_sfx_sanitize(&cue);
    tt_net_sfx_play(game_world, cue.kind, v3{cue.x, cue.y, cue.z}, cue.volume, cue.pitch);
    if (played && count < capacity) played[count] = cue;
    count++;
  }
  return count;
}
