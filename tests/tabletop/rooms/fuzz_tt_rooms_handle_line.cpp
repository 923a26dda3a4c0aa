// libFuzzer target: received room lines on a host ('H' first byte) or a guest (any other), and
// the ICE server URL parser ('U' first byte). No socket: sent lines go to a counting hook.
#include <stdint.h>
#include <string.h>

#include "engine/netcode/net_ice_servers.h"
#include "tabletop/rooms/tt_rooms.h"
#include "tabletop/tt_net.h"

static bool count_send(void* user, const char*, u32) {
  ++*(u32*)user;
  return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > TT_ROOMS_LINE_MAX + 1) return 0;
  char line[TT_ROOMS_LINE_MAX + 1];
  u32 n = (u32)size - 1;
  memcpy(line, data + 1, n);
  line[n] = 0;
  if (data[0] == 'U') {
    NetIceUrl url;
    netcode_parse_ice_url(line, &url);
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
  tt_rooms_restore(&net);
  return 0;
}
