// The frame's table sync: the step that runs between the netcode's receive and send halves.
#include "tabletop/tt_net_table.h"

#include "engine/netcode/net_runtime.h"
#include "tabletop/tabletop.h"
#include "tabletop/tt_net_sfx.h"

void tt_net_sync_table(TtNet* net, EcsWorld* world, EcsQuery* pieces, TtMeshes* meshes, f32 dt) {
  if (!net->online || !net->runtime || !net->world) return;
  if (net->is_client) {
    tt_net_apply_table(net, world, pieces, meshes);
    tt_net_sfx_receive(net, world, nullptr, 0);
    if (net->kicked) {
      net->kicked = 0;
      tt_net_stop(net);
      net->online = 0;
      net->is_client = 0;
      net->status_text = "Removed from room by host";
      tt_hud_toast(world, "Removed from room by host");
    }
    return;
  }
  tt_net_track_connections(net);
  tt_net_rpc_filter(net);
  tt_net_apply_inputs(net, world, pieces, dt);
  tt_net_replicate_table(net, world, pieces, dt);
}
