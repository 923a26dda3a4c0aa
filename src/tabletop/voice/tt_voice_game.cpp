/*
 * Keeps one voice state per game world and drives it by two separate steps. The frame step gathers
 * seats, room code, service address and the talk key into a TtVoiceFrame, hands it to
 * tt_voice_step and shows the toast that comes back. The netcode step carries the turn clock,
 * sends queued mutes and speaking reports, then takes what was received. Both steps look the
 * singleton up and do nothing until tt_voice_init has created it. The speak_rpc fields and
 * clock_last_ms in that state carry data from one call to the next.
 */
#include "tabletop/voice/tt_voice_game.h"

#include <string.h>

#include "engine/audio/microphone.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/netcode/net_client.h"
#include "engine/netcode/net_runtime.h"
#include "engine/netcode/net_server.h"
#include "tabletop/rooms/tt_rooms.h"
#include "tabletop/tabletop.h"
#include "tabletop/tt_net.h"
#include "lib/base/base_format.h"
#include "tabletop/tt_net_components.h"
#include "tabletop/tt_table_tools.h"
#include "tabletop/voice/tt_voice_control.h"

static const char* kVoiceResource = "TtVoiceState";
static const char* kMicResource = "TtVoiceMicrophone";

// Finds the named resource or adds it; index 0 means the world has none. When the index exists but
// has no data yet, ecs_resource_ensure supplies it. Callers must still handle null.
static void* resource(EcsWorld* world, const char* name, u32 size, u32 align) {
  u32 index = ecs_resource_find(world, name);
  if (!index) index = ecs_resource_add(world, size, align, name);
  if (!index) return nullptr;
  void* data = ecs_resource_get(world, index);
  return data ? data : ecs_resource_ensure(world, index);
}

TtVoiceState* tt_voice_find(EcsWorld* world) {
  u32 index = world ? ecs_resource_find(world, kVoiceResource) : 0;
  return index ? (TtVoiceState*)ecs_resource_get(world, index) : nullptr;
}

// When the singleton already exists, the transport and microphone passed here are ignored. With a
// null mic, the engine microphone gets its own resource in the world; should that fail, the voice
// state is still set up, with an all-zero VoiceMicIo.
TtVoiceState* tt_voice_init(EcsWorld* world, const VoiceTransport* transport, const VoiceMicIo* mic) {
  if (TtVoiceState* v = tt_voice_find(world)) return v;
  TtVoiceState* v = (TtVoiceState*)resource(world, kVoiceResource, sizeof(TtVoiceState), alignof(TtVoiceState));
  if (!v) return nullptr;
  VoiceTransport ws = transport ? *transport : voice_transport_websocket();
  VoiceMicIo io = {};
  if (mic) {
    io = *mic;
  } else {
    Microphone* m = (Microphone*)resource(world, kMicResource, sizeof(Microphone), alignof(Microphone));
    if (m) io = voice_mic_engine(m);
  }
  tt_voice_state_init(v, &ws, &io);
  return v;
}

void tt_voice_release(EcsWorld* world, AudioSystem* audio) {
  TtVoiceState* v = tt_voice_find(world);
  if (!v) return;
  // The transport and microphone are copied out before the destroy, because the state is then
  // initialised again from them and stays usable under the same pointer.
  VoiceTransport t = v->transport;
  VoiceMicIo m = v->mic;
  tt_voice_state_destroy(v, audio);
  tt_voice_state_init(v, &t, &m);
}

static bool netcode_running(const TtNet* net) {
  return net->online && net->runtime && netcode_state(net->runtime) == NETCODE_RUNNING;
}

u32 tt_voice_held_seats(const TtNet* net, EcsWorld* world) {
  if (!net->online) return 0;
  u32 held = 0;
  if (net->is_client) {
    const TableTurns* turns = world ? tt_table_turns(world) : nullptr;
    // Only the four seat bits are kept from the mask, so bit 4 stays free for the seatless players
    // added below. Seats 0 and 2 taken give 5, and the result is 21.
    if (turns) held = turns->seat_mask & 15u;
    return held | (1u << 4);
  }
  if (!net->conns) return 0;
  for (u32 b = 0; b < TT_NET_MAX_CONNS; ++b) {
    const TtNetConn* c = &net->conns[b];
    if (!c->active || c->removed) continue;
    // A player in seat 2 sets bit 2 (value 4). A spectator sets bit 4 (value 16) whatever seat its
    // record holds, as does a seat number of 4 or more.
    held |= (c->seat < 4 && c->role != TT_NET_CONN_SPECTATOR) ? 1u << c->seat : 1u << 4;
  }
  return held;
}

const char* tt_voice_frame(EcsWorld* world, TtNet* net, AudioSystem* audio, bool text_focus, f32 dt) {
  TtVoiceState* v = tt_voice_find(world);
  if (!v) return nullptr;
  char base[512] = "";
  // A room code counts only at exactly 8 characters. If the service address cannot be built, the
  // code is emptied as well, so the step below gets no code without an address.
  const char* code = net->room_code.len == 8 ? net->room_code.value : "";
  if (code[0] && !tt_rooms_base(net, base, sizeof(base))) code = "";
  v->held_seats = tt_voice_held_seats(net, world);
  TtVoiceFrame f = {};
  f.online = net->online;
  f.is_client = net->is_client;
  f.local_seat = net->local_seat;
  f.local_role = net->local_role;
  const TableTurns* turns = tt_table_turns(world);
  f.viewing_seat = turns ? turns->view_seat : 0;
  f.text_focus = text_focus ? 1u : 0u;
  TableIntent* intent = tt_table_intent(world);
  f.ptt_key = intent->push_to_talk ? 1u : 0u;
  // The flag is cleared once read, so the key counts as held only while something sets it again
  // before each frame.
  intent->push_to_talk = 0;
  // This points into the local buffer above, so the address is valid only until this function
  // returns.
  f.rooms_url = base;
  f.room_code = code;
  const char* toast = tt_voice_step(v, &f, audio, dt);
  if (toast) tt_hud_toast(world, toast);
  return toast;
}

// The registered component of an RPC type in a registry, 0 when it has none.
static u64 rpc_component(const NetRpcRegistry* rpcs, const NetComponentDesc* desc) {
  for (u32 i = 0; i < rpcs->count; ++i)
    if (rpcs->types[i] == desc) return rpcs->component_ids[i];
  // The receive loops test the id before each pass, so 0 makes them skip all messages.
  return 0;
}

// Sends to remote, active connections. Passing TT_NET_MAX_CONNS as the exception leaves nobody
// out, since no index reaches it; a relay passes the sender's index so that the report does not go
// back to it.
static void send_to_guests(TtNet* net, const TtNetVoiceRpc* m, u32 except) {
  for (u32 b = 0; b < TT_NET_MAX_CONNS; ++b) {
    const TtNetConn* c = &net->conns[b];
    if (b != except && c->active && !c->local && !c->removed)
      netcode_send_rpc(net->runtime, b, &tt_net_voice_rpc_desc, m);
  }
}

// The turn clock between host and guests: the host writes its tools' clock into the net state
// (replicated with the table), a guest's tools follow the net state and tell when time runs out.
static void carry_turn_clock(TtVoiceState* v, TtNet* net, EcsWorld* world) {
  TtToolsState* tools = tt_tools_state(world);
  const TableTurns* turns = tt_table_turns_find(world);
  if (!tools || !turns) return;
  // The mask keeps the seat within 0 to 3, as it indexes the chess clocks.
  u32 w = turns->turn_seat & 3u;
  if (net->is_client) {
    u32 mode = net->clock_mode % 3u;
    u32 ms = net->clock_remaining_ms;
    tools->clock_mode = mode;
    tools->clock_paused = net->clock_paused;
    if (mode == 1) tools->clock_turn_left = (f32)ms * 0.001f;
    if (mode == 2) tools->clock_chess_left[w] = (f32)ms * 0.001f;
    // The toast needs a step from a nonzero time to 0, so it appears once and not on each frame
    // the clock stays at 0. Turning the clock off also brings 0 ms, which is why mode 0 is
    // excluded.
    if (mode != 0 && ms == 0 && v->clock_last_ms != 0) {
      char text[96];
      format_textf(text, sizeof text, "Time expired for %!", tt_seat_label(world, w));
      tt_hud_toast(world, text);
    }
    v->clock_last_ms = ms;
    return;
  }
  u32 mode = tools->clock_mode % 3u;
  f32 seconds = mode == 1 ? tools->clock_turn_left : mode == 2 ? tools->clock_chess_left[w] : 0.0f;
  net->clock_mode = mode;
  // Rounds to the nearest millisecond: 12.3456 s becomes 12346. A time at or below zero is sent as
  // 0, which also keeps a negative value out of the unsigned conversion.
  net->clock_remaining_ms = seconds > 0.0f ? (u32)(seconds * 1000.0f + 0.5f) : 0u;
  net->clock_paused = tools->clock_paused != 0 ? 1u : 0u;
}

void tt_voice_net_update(TtNet* net, EcsWorld* world) {
  TtVoiceState* v = tt_voice_find(world);
  if (!v) return;
  if (!netcode_running(net)) {
    tt_voice_net_offline(v);
    return;
  }
  carry_turn_clock(v, net, world);
  TtNetVoiceRpc m = {};
  if (!net->is_client && tt_voice_host_mutes_due(v, net->joined_count, &m)) send_to_guests(net, &m, TT_NET_MAX_CONNS);
  if (v->speak_rpc_pending) {
    m.seat = v->speak_rpc_seat;
    m.speaking = v->speak_rpc_speaking;
    if (!net->is_client) send_to_guests(net, &m, TT_NET_MAX_CONNS);
    else if (net->local_role != TT_NET_CONN_SPECTATOR && net->local_seat < 4)
      netcode_send_rpc(net->runtime, NETCODE_TO_SERVER, &tt_net_voice_rpc_desc, &m);
    // Cleared even when nothing was sent, so a report from a spectator or a seatless guest is
    // dropped and does not wait for a later seat.
    v->speak_rpc_pending = 0;
  }

  if (net->is_client) {
    NetcodeClient* client = net->runtime->client;
    if (!client) return;
    const NetRpcRegistry* rpcs = &client->rpcs;
    u64 id = rpc_component(rpcs, &tt_net_voice_rpc_desc);
    // Each received message is in this range for exactly one frame (the client flushes it next).
    u32 end = client->rpc_flushed < rpcs->received_count ? client->rpc_flushed : rpcs->received_count;
    for (u32 i = 0; id && i < end; ++i) {
      const TtNetVoiceRpc* r = (const TtNetVoiceRpc*)ecs_get(client->world, rpcs->received[i], id);
      if (r) tt_voice_client_take(v, r);
    }
    return;
  }

  EcsWorld* sw = net->server_world;
  NetcodeServer* server = net->runtime->server;
  if (!sw || !server) return;
  NetRpcRegistry* rpcs = &server->rpcs;
  u64 id = rpc_component(rpcs, &tt_net_voice_rpc_desc);
  for (u32 i = 0; id && i < rpcs->received_count; ++i) {
    u64 e = rpcs->received[i];
    // The list can still name entities that this loop destroyed on an earlier frame, so each one
    // is checked before its components are read.
    if (!ecs_is_alive(sw, e)) continue;
    const TtNetVoiceRpc* r = (const TtNetVoiceRpc*)ecs_get(sw, e, id);
    const NetRpcReceived* from = (const NetRpcReceived*)ecs_get(sw, e, rpcs->received_id);
    if (!r || !from) continue;
    // Guests cannot set the host's mutes: such a message is skipped here and destroyed below. For
    // a speaking report, the seat comes from the sender's connection record and not from the
    // message, so a guest cannot speak for another seat.
    if (r->seat != VOICE_RPC_HOST_MUTES && from->connection < TT_NET_MAX_CONNS) {
      const TtNetConn* c = &net->conns[from->connection];
      bool seat_ok = c->active && !c->removed && c->role != TT_NET_CONN_SPECTATOR;
      TtNetVoiceRpc relay;
      if (tt_voice_host_take_speaking(v, seat_ok, c->seat, r->speaking, &relay))
        send_to_guests(net, &relay, from->connection);
    }
    // Taken once: the server keeps its received messages until its next tick, which may come after
    // more than one frame.
    ecs_entity_destroy(sw, e);
  }
}
