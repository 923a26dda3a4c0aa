// Table sounds from the network on a guest.
#include "tabletop/tt_net_sfx.h"

#include "engine/ecs/ecs_entity.h"
#include "engine/netcode/net_client.h"
#include "engine/netcode/net_runtime.h"
#include "tabletop/tt_net_components.h"

u32 tt_net_sfx_receive(TtNet* net, EcsWorld* game_world, TtNetSfxRpc* played, u32 capacity) {
  if (!net->online || !net->is_client || !net->runtime || !net->runtime->client) return 0;
  NetcodeClient* client = net->runtime->client;
  const NetRpcRegistry* rpcs = &client->rpcs;
  u64 id = 0;
  for (u32 i = 0; i < rpcs->count; ++i)
    if (rpcs->types[i] == &tt_net_sfx_rpc_desc) id = rpcs->component_ids[i];
  if (!id) return 0;
  // The client's frame step flushes the first rpc_flushed entries at its next run and then counts
  // the ones it keeps: each received cue is in this range for exactly one frame.
  u32 count = 0;
  u32 end = client->rpc_flushed < rpcs->received_count ? client->rpc_flushed : rpcs->received_count;
  for (u32 i = 0; i < end; ++i) {
    const TtNetSfxRpc* rpc = (const TtNetSfxRpc*)ecs_get(client->world, rpcs->received[i], id);
    if (!rpc) continue;
    TtNetSfxRpc cue = *rpc;
    tt_net_sfx_sanitize(&cue);
    tt_net_sfx_play(game_world, cue.kind, v3{cue.x, cue.y, cue.z}, cue.volume, cue.pitch);
    if (played && count < capacity) played[count] = cue;
    count++;
  }
  return count;
}
