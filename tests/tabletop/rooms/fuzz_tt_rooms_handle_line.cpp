// libFuzzer target: received room lines on a host ('H' first byte) or a guest (any other), the
// ICE server URL parser ('U' first byte), and a remote signalling line ("rtc" offers among them)
// handed to a hosting runtime's ICE peer ('S' first byte). No room socket: sent lines go to a
// counting hook.
#include <stdint.h>
#include <string.h>

#include "engine/netcode/net_ice_servers.h"
#include "os/core/os_thread_context.h"
#include "tabletop/rooms/tt_rooms.h"
#include "tabletop/tt_net.h"

static bool count_send(void* user, const char*, u32) {
  ++*(u32*)user;
  return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > TT_ROOMS_LINE_MAX + 1) return 0;
  // The game's lane context, as the frame has it (scratch arenas).
  static ThreadContext context;
  static bool entered = false;
  if (!entered) {
    tctx_create(&context, 0, 1, nullptr, nullptr, MB(64), KB(64));
    entered = true;
  }
  tctx_set_current(&context);
  char line[TT_ROOMS_LINE_MAX + 1];
  u32 n = (u32)size - 1;
  memcpy(line, data + 1, n);
  line[n] = 0;
  if (data[0] == 'U') {
    NetIceUrl url;
    netcode_parse_ice_url(line, &url);
    return 0;
  }
  if (data[0] == 'S') {
    static TtNet host;
    static u32 peer = NETCODE_NONE;
    if (peer == NETCODE_NONE) {
      static char prog[] = "fuzz";
      static char port[] = "--port";
      static char number[] = "0";
      static char* argv[] = {prog, port, number, nullptr};
      tt_net_parse_options(&host, 3, argv);
      host.room_connected = 1;  // a room host: ICE peers
      tt_net_start(&host, TT_NET_ROLE_HOST, nullptr);
      for (u32 i = 0; i < 200 && host.runtime && !(host.runtime->ice_state && host.runtime->ice_state->open); ++i) {
        tt_net_intake_flush(&host, 1.0f / 60.0f, true);
        tt_net_sync_update(&host);
        tt_net_sync_send(&host, 1.0f / 60.0f, true);
      }
      if (!host.runtime || !host.runtime->ice_state || !host.runtime->ice_state->open) return 0;
      net_ice_accept(&host.runtime->ice_state->ice, 0, 0, &peer);
      if (peer == NETCODE_NONE) return 0;
    }
    netcode_ice_add_signal(host.runtime, peer, line, n);
    return 0;
  }
  static TtNet net;
  static bool made = false;
  if (!made) {
    static char prog[] = "fuzz";
    static char* argv[] = {prog, nullptr};
    tt_net_parse_options(&net, 1, argv);
    made = true;
  }
  static u32 sent = 0;
  TtRooms* r = tt_rooms_of(&net);
  r->send = count_send;
  r->send_user = &sent;
  net.hosting_room = data[0] == 'H';
  tt_rooms_handle_line(&net, line, n);
  tt_rooms_restore(&net, nullptr);
  return 0;
}
