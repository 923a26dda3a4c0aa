// The frame's table sync: the step that runs between the netcode's receive and send halves.
#include "tabletop/tt_net_table.h"

#include "engine/netcode/net_runtime.h"
#include "lib/base/base_format.h"
#include "os/core/os_log.h"
#include "tabletop/tabletop.h"
#include "tabletop/tt_net_sfx.h"

void tt_net_sync_table(TtNet* net, EcsWorld* world, EcsQuery* pieces, TtMeshes* meshes, f32 dt) {
  if (!net->online || !net->runtime || !net->world) return;
  if (net->is_client) {
    if (net->purged && netcode_state(net->runtime) == NETCODE_FAILED) {
      // The host is gone: the guest keeps the last table it had and says why it is offline.
      const char* why = net->runtime->error_text && net->runtime->error_text[0] ? net->runtime->error_text : "no reason given";
      format_textf(net->offline_reason, sizeof net->offline_reason, "Disconnected from host: %", why);
      LOG_WARN("tabletop", "tt_net: %", net->offline_reason);
      tt_net_stop(net);
      net->online = 0;
      net->is_client = 0;
      net->status_text = net->offline_reason;
      return;
    }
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
  tt_net_apply_inputs(net, world, pieces, meshes, dt);
  tt_net_replicate_table(net, world, pieces, dt);
  tt_net_sfx_receive(net, world, nullptr, 0);
}
