// Far truth: a server with 16,384 positioned pieces and its field on, and one client joined over
// loopback UDP, run for 60 seconds of ticks (3,600 frames, as fast as the machine goes). An eighth
// of the pieces stand still, three eighths walk straight lines (0.6 to 3 units a second) and half
// circle (radii 100 to 400 units at the same speeds); the client's view takes the pieces near it
// and shows every other one as a far proxy. At every client frame each far proxy's position is
// compared with where the server's piece was at the client's interpolation tick: placed from a
// coarse far-chain state it must lie within the field's coarse error (0.5 units by default), from
// a fine mid-tile state within the fine error, each plus a period of the server's velocity
// rounding (two f32 roundings of a position a tick); a circling piece may stray further by its
// path's bend from a straight line over a period (dead reckoning is linear). Proxies still gliding
// from a change of state (0.3 s) are counted apart, since the glide starts where the old state
// put them. Exits 1 when a proxy strays beyond its bound.
//   bench_engine_netcode_far_truth [ghosts [seconds]]
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "engine/ecs/ecs_components.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_world.h"
#include "engine/netcode/net_field.h"
#include "engine/netcode/net_field_client.h"
#include "engine/netcode/net_runtime.h"
#include "engine/netcode/net_runtime_internal.h"
#include "os/core/os_thread_context.h"
#include "bench_netcode_heap.h"

namespace {

constexpr f32 SPACE = 1000.0f;
const u8 kFields[3] = {0, 1, 2};
const u8 kKinds[3] = {NET_WORD_RAW, NET_WORD_RAW, NET_WORD_RAW};

void to_wire(const NetEntityMap*, const void* c, u32* w) { memcpy(w, c, 12); }
void from_wire(const NetEntityMap*, const u32* w, void* c) { memcpy(c, w, 12); }

// A piece's path: at rest, a straight line at a steady velocity, or a circle; where it is at a
// (fractional) tick of the game.
struct Path {
  u32 kind;  // 0 at rest, 1 straight, 2 circling
  f32 x, z;  // rest point, line start or circle centre
  f32 vx, vz;  // straight: units a tick
  f32 radius, phase, omega;  // circling: omega radians a tick
  // How far the circle departs from its tangent over n ticks (the field's dead reckoning is linear).
  f64 bend(f64 n) const { return kind == 2 ? 0.5 * (f64)radius * (f64)omega * (f64)omega * n * n : 0.0; }
  void at(f64 t, f32 out[3]) const {
    out[1] = 1.0f;
    if (kind == 0) {
      out[0] = x, out[2] = z;
    } else if (kind == 1) {
      out[0] = (f32)(x + vx * t), out[2] = (f32)(z + vz * t);
    } else {
      f64 a = (f64)phase + (f64)omega * t;
      out[0] = (f32)(x + radius * cos(a)), out[2] = (f32)(z + radius * sin(a));
    }
  }
};

struct Errors {
  u64 samples = 0, over = 0;
  f64 max = 0.0, sum = 0.0;
  void add(f64 e, f64 bound) {
    samples++, sum += e, max = e > max ? e : max;
    over += e > bound;
  }
};

}  // namespace

int main(int argc, char** argv) {
  u32 ghost_count = argc > 1 ? (u32)strtoul(argv[1], nullptr, 10) : 16384;
  u32 seconds = argc > 2 ? (u32)strtoul(argv[2], nullptr, 10) : 60;
  static ThreadContext ctx;
  tctx_create(&ctx, 0, 1, nullptr, nullptr, MB(64), KB(64));
  tctx_set_current(&ctx);

  NetComponentDesc pos{};
  pos.name = "TruthPos";
  pos.type_hash = 0x7a01;
  pos.size = 12;
  pos.align = 4;
  pos.words = 3;
  pos.fields = 3;
  pos.word_fields = kFields;
  pos.word_kinds = kKinds;
  pos.to_wire = to_wire;
  pos.from_wire = from_wire;
  pos.second_hash = 0x7a02;
  NetGhostType piece{};
  piece.name = "truth_piece";
  piece.components[0] = &pos;
  piece.component_count = 1;
  piece.positioned = 1;
  const NetGhostType* types[1] = {&piece};
  NetRegistry reg{};
  reg.ghost_types = types;
  reg.ghost_type_count = 1;

  EcsWorld* sw = ecs_world_create();
  EcsWorld* cw = ecs_world_create();
  auto desc = [&](u32 role, EcsWorld* w) {
    NetcodeDesc d{};
    d.role = role;
    d.world = w;
    d.registry = &reg;
    d.alloc = &kHeap;
    d.protocol_id = 0x5158465452ull;
    d.server_desc.max_ghosts = ghost_count + 64;
    d.server_desc.max_connections = 4;
    d.server_desc.play_space[3] = SPACE, d.server_desc.play_space[4] = 10.0f, d.server_desc.play_space[5] = SPACE;
    d.server_desc.field.enable = 1;
    return d;
  };
  NetcodeDesc sd = desc(NETCODE_SERVER, sw);
  sd.server.bind_address = "127.0.0.1";
  NetcodeRuntime* server = netcode_init(&sd);
  if (!server) {
    printf("no server\n");
    return 1;
  }
  auto frame = [](NetcodeRuntime* rt) {
    netcode_begin_frame(rt, 1.0f / 60.0f);
    netcode_run_list(rt, 0, 0, 1);
    netcode_update(rt);
    netcode_run_list(rt, 1, 0, 1);
  };
  frame(server);

  // The pieces: an eighth at rest, three eighths on straight lines that stay inside the space for
  // the whole run, half circling.
  u64 pos_id = ecs_component_register(sw, 12, 4, "TruthPos");
  u64 ghost_id = server->server->ghost_id;
  std::mt19937 rng(7);
  auto uniform = [&](f32 lo, f32 hi) { return lo + (hi - lo) * (f32)(rng() % 1000000) / 1000000.0f; };
  std::vector<Path> paths(ghost_count);
  std::vector<u64> entities(ghost_count);
  const f32 longest_run = (f32)(seconds + 40) * 60.0f;  // ticks, with the start and a margin
  for (u32 i = 0; i < ghost_count; ++i) {
    Path& o = paths[i];
    o.kind = i % 8 == 0 ? 0 : i % 8 < 4 ? 1 : 2;
    if (o.kind < 2) {
      o.x = uniform(200.0f, 800.0f), o.z = uniform(200.0f, 800.0f);
      f32 speed = fminf(uniform(0.01f, 0.05f), 190.0f / longest_run), heading = uniform(0.0f, 6.2831853f);
      if (o.kind == 1) o.vx = speed * cosf(heading), o.vz = speed * sinf(heading);
    } else {
      o.radius = uniform(100.0f, 400.0f);
      o.x = uniform(o.radius + 1.0f, SPACE - o.radius - 1.0f), o.z = uniform(o.radius + 1.0f, SPACE - o.radius - 1.0f);
      o.phase = uniform(0.0f, 6.2831853f);
      o.omega = uniform(0.01f, 0.05f) / o.radius * (i % 2 ? 1.0f : -1.0f);
    }
    u64 e = ecs_entity_new(sw);
    NetGhost g{0, 0, 0, 0};
    ecs_set(sw, e, ghost_id, &g);
    f32 p[3];
    o.at(0.0, p);
    ecs_set(sw, e, pos_id, p);
    entities[i] = e;
  }

  u8 ticket[NETCODE_TICKET_MAX];
  NetcodeTicketDesc td{};
  td.client_id = 5;
  u32 ticket_len = netcode_make_ticket(server, &td, ticket, sizeof ticket);
  NetcodeDesc cd = desc(NETCODE_CLIENT, cw);
  cd.client.ticket = ticket;
  cd.client.ticket_len = ticket_len;
  NetcodeRuntime* client = netcode_init(&cd);
  if (!client) {
    printf("no client\n");
    return 1;
  }

  // The game's time of each gathered tick, and each ghost slot's piece.
  std::vector<f64> time_of_tick;  // by gather tick; < 0 unknown
  std::vector<i32> piece_of_slot(ghost_count + 65, -1);
  const f32 view[3] = {500.0f, 1.0f, 500.0f};
  const NetField* field = server->server->field;
  const f64 coarse_bound = field->coarse_error, fine_bound = field->fine_error;
  Errors coarse, fine, coarse_circling, fine_circling, gliding;
  const f64 kLagTicks = 8.0;
  const f64 rounding = 2.0 * ((f64)nextafterf(SPACE, 2.0f * SPACE) - (f64)SPACE);
  u64 hand_overs = 0, far_seen_max = 0, field_bytes_start = 0;
  u32 first_checked_frame = 0;
  const u32 frames = seconds * 60;
  auto started = std::chrono::steady_clock::now();
  for (u32 f = 0; f < frames + 1200; ++f) {
    // The server's game: every piece where its circle puts it at this game time.
    f64 t = (f64)f;
    for (u32 i = 0; i < ghost_count; ++i) {
      if (paths[i].kind == 0) continue;
      f32* p = (f32*)ecs_get(sw, entities[i], pos_id);
      paths[i].at(t, p);
      ecs_modified(sw, entities[i], pos_id);
    }
    for (u32 slot = 0; slot < server->max_connections; ++slot)
      if (server->slot_entity[slot]) netcode_server_set_view(server->server, slot, view, 60.0f);
    frame(server);
    u32 tick = server->server->gather_tick;
    if (tick >= time_of_tick.size()) time_of_tick.resize(tick + 1024, -1.0);
    time_of_tick[tick] = t;
    if (f % 60 == 0)
      for (u32 i = 0; i < ghost_count; ++i) {
        const NetGhost* g = (const NetGhost*)ecs_get(sw, entities[i], ghost_id);
        if (g && g->index && g->index < piece_of_slot.size()) piece_of_slot[g->index] = (i32)i;
      }
    frame(client);

    // Compare once the client shows far proxies, for `seconds` of frames.
    const NetcodeClient* c = client->client;
    const NetFieldClient* fc = c ? (const NetFieldClient*)c->field_client : nullptr;
    if (!fc || !fc->configured) continue;
    u32 a = c->time_state.interp_tick;
    f32 frac = c->time_state.interp_frac;
    if (!a || a + 1 >= time_of_tick.size() || time_of_tick[a] < 0.0 || time_of_tick[a + 1] < 0.0) continue;
    f64 when = time_of_tick[a] + (time_of_tick[a + 1] - time_of_tick[a]) * frac;
    u64 far_now = 0;
    for (u32 g = 1; g <= c->max_ghosts; ++g) {
      const NetFieldFarGhost* F = &fc->ghosts[g];
      if (!F->entity || !F->shown || piece_of_slot[g] < 0) continue;
      far_now++;
      const NetGhostCodec* codec = &c->ghost_types[F->type];
      const u8* value = (const u8*)ecs_get(cw, F->entity, codec->component_ids[codec->type.position_component]);
      if (!value) continue;
      f32 shown[3], truth[3];
      memcpy(shown, value + codec->type.position_offset, 12);
      const Path& path = paths[(u32)piece_of_slot[g]];
      path.at(when, truth);
      f64 dx = shown[0] - truth[0], dy = shown[1] - truth[1], dz = shown[2] - truth[2];
      f64 e = sqrt(dx * dx + dy * dy + dz * dz);
      if (first_checked_frame == 0) continue;
      // The server looks a period ahead with a velocity taken from two f32 positions, so its
      // look-ahead may be off by the period times two roundings of a position; a circling piece
      // may also stray from the line its state predicts by its bend over a period and the
      // client's lag behind the newest state.
      bool fine_ring = F->shown_ring == 1;
      f64 period = (f64)(fine_ring ? field->tile_period : field->far_period);
      f64 bound = (fine_ring ? fine_bound : coarse_bound) + period * rounding + path.bend(period + kLagTicks);
      Errors* to = F->blend_pending || F->blend_time > 0.0f ? &gliding
                   : path.kind == 2                         ? (fine_ring ? &fine_circling : &coarse_circling)
                                                            : (fine_ring ? &fine : &coarse);
      to->add(e, bound);
    }
    far_seen_max = far_now > far_seen_max ? far_now : far_seen_max;
    if (!first_checked_frame && far_now > ghost_count / 2) {
      first_checked_frame = f;
      NetcodeStats st;
      netcode_stats(&st, client);
      field_bytes_start = st.recv_field_bytes;
    }
    if (first_checked_frame && f >= first_checked_frame + frames) break;
  }
  f64 wall = std::chrono::duration<f64>(std::chrono::steady_clock::now() - started).count();
  NetcodeStats st;
  netcode_stats(&st, client);
  (void)hand_overs;
  f64 load[3] = {};
  getloadavg(load, 3);
  printf("far truth: %u pieces (%u circling, an eighth at rest, the rest straight), %u s of ticks checked from frame %u, %.1f s of wall time, load %.2f %.2f "
         "%.2f\n",
         ghost_count, ghost_count / 2, seconds, first_checked_frame, wall, load[0], load[1],
         load[2]);
  printf("  far proxies shown: up to %llu; field bytes received %.0f B/s\n", (unsigned long long)far_seen_max,
         first_checked_frame ? (f64)(st.recv_field_bytes - field_bytes_start) / (f64)seconds : 0.0);
  auto line = [](const char* name, const Errors& e, const char* bound) {
    printf("  %-30s %9llu samples  max %.4f  mean %.3f  bound %-15s over it %llu\n", name,
           (unsigned long long)e.samples, e.max, e.samples ? e.sum / (f64)e.samples : 0.0, bound,
           (unsigned long long)e.over);
  };
  char cb[24], fb[24], ccb[40], fcb[40];
  snprintf(cb, sizeof cb, "%.4f", coarse_bound + field->far_period * rounding);
  snprintf(fb, sizeof fb, "%.4f", fine_bound + field->tile_period * rounding);
  snprintf(ccb, sizeof ccb, "%s + bend", cb), snprintf(fcb, sizeof fcb, "%s + bend", fb);
  line("coarse, at rest or straight", coarse, cb);
  line("coarse, circling", coarse_circling, ccb);
  line("fine, at rest or straight", fine, fb);
  line("fine, circling", fine_circling, fcb);
  line("gliding (counted apart)", gliding, ccb);
  bool ok = first_checked_frame && coarse.samples && coarse_circling.samples && coarse.over == 0 &&
            coarse_circling.over == 0 && fine.over == 0 && fine_circling.over == 0;
  printf("  %s\n", ok ? "every proxy within its error bound" : "NOT within the error bound");
  netcode_close(client);
  netcode_close(server);
  ecs_world_destroy(cw);
  ecs_world_destroy(sw);
  return ok ? 0 : 1;
}
