// netcode_probe: the netcode runtime as a program, with a synthetic game of 1,000 pieces that move,
// spawn and die on the server, printing ghosts, bytes per second and round trip each second.
//
//   netcode_probe --server --commands <(printf 'wait 60\nnet_invite probe.ticket\nwait 36000\n')
//   netcode_probe --join @probe.ticket
//   netcode_probe --host            (a host: its own player joins through the loopback network)
//   netcode_probe --server --predicted --commands <(printf 'wait 60\nnet_invite probe.ticket\nwait 36000\n')
//   netcode_probe --join @probe.ticket --predicted --commands <(printf 'net_sim lag300\nwait 300\nnet_replay probe.replay\nwait 36000\n')
//
// Options: --port N (UDP port, default 0: any free one), --websocket-port N, --udp-carrier (join
// over the qx/1 UDP carrier instead of QUIC), --seconds N (end after N seconds), --netcode-record.
// --predicted (on both sides) adds a body for each player, owned by its player and predicted by
// the player's client: the player walks it right and left, turning every two seconds, and each
// second the client prints where it shows the body, where the server last said it was, and after
// how many frames the last turn showed on the client and in the server's states.
// --positioned N (on both sides) makes the pieces N positioned ghosts in a 1000 x 10 x 1000 play
// space that wander slowly; each connection looks from a point circling the space with a radius of
// 60 units, so most pieces are far. --field (server) runs the field of far ghosts: the client
// then shows every other piece as a far proxy and prints their count beside its bytes per second.
// --tile-size S (server, with --positioned) cuts the play space into tiles of about S units: each
// connection then takes the pieces around its view as shared pages of the tiles in its reach, and
// the server's line adds the page entries taken from the shared caches, put in them and unshared.
//   netcode_probe --server --positioned 16384 --field --commands <(printf 'wait 60\nnet_invite probe.ticket\nwait 36000\n')
//   netcode_probe --join @probe.ticket --positioned 16384
//   netcode_probe --server --positioned 4096 --tile-size 50 --commands <(printf 'wait 60\nnet_invite probe.ticket\nwait 36000\n')
// A command file holds one command a line, run in order at 60 frames a second:
//   wait N              let N frames pass
//   net_invite PATH     (server or host) write a join ticket as hexadecimal text, file mode 0600
//   net_sim TEXT        simulate a network (net_sim loss20, net_sim 0:lag300, net_sim none)
//   net_replay PATH     (client) record what the client receives to a replay file; net_replay stop
//   # ...               a comment
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "engine/ecs/ecs_components.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_flush.h"
#include "engine/ecs/ecs_system.h"
#include "engine/ecs/ecs_world.h"
#include "engine/netcode/net_field_client.h"
#include "engine/netcode/net_input.h"
#include "engine/netcode/net_predict.h"
#include "engine/netcode/net_replay.h"
#include "engine/netcode/net_runtime.h"
#include "lib/base/base_arena.h"
#include "os/core/os_core.h"
#include "os/core/os_thread_context.h"
#include "bench_netcode_heap.h"

namespace {

constexpr u32 kPieces = 1000;
constexpr u64 kProtocol = 0x5158505242ull;

template <u32 W>
void to_wire(const NetEntityMap*, const void* c, u32* w) {
  memcpy(w, c, 4 * W);
}
template <u32 W>
void from_wire(const NetEntityMap*, const u32* w, void* c) {
  memcpy(c, w, 4 * W);
}
const u8 kFields[3] = {0, 1, 2};
const u8 kKinds[3] = {0, 0, 0};

// The predicted body: a position moved each tick by its owner's input, by the same system on the
// server and in the client's prediction.
const u8 kBodyFields[2] = {0, 1};
const u8 kBodyKinds[2] = {NET_WORD_RAW, NET_WORD_RAW};
const u8 kMoveKinds[2] = {NET_WORD_INTEGER, NET_WORD_INTEGER};
const u8 kNoCounters[2] = {0, 0};
void body_lerp(const NetEntityMap*, const u32* a, const u32* b, f32 f, const void*, void* out) {
  f32 x[2], y[2];
  memcpy(x, a, 8);
  memcpy(y, b, 8);
  f32* o = (f32*)out;
  for (u32 i = 0; i < 2; ++i) o[i] = x[i] + (y[i] - x[i]) * f;
}
void body_delta(const void* a, const void* b, void* out) {
  for (u32 i = 0; i < 2; ++i) ((f32*)out)[i] = ((const f32*)a)[i] - ((const f32*)b)[i];
}
void body_add_scaled(void* v, const void* d, f32 s) {
  for (u32 i = 0; i < 2; ++i) ((f32*)v)[i] += ((const f32*)d)[i] * s;
}
const EcsTerm kBodyTerms[2] = {
    EcsTerm{8, 4, "ProbeBody", (u16)ECS_ACCESS_INOUT, (i16)ECS_OPER_AND, ECS_TERM_COMPONENT},
    EcsTerm{8, 4, "ProbeMove", (u16)ECS_ACCESS_IN, (i16)ECS_OPER_AND, ECS_TERM_COMPONENT}};
void move_bodies(EcsSystemRun* run) {
  void* cols[2] = {};
  ecs_run_fetch(run, kBodyTerms, 2, cols);
  f32* pos = (f32*)cols[0];
  const i32* mv = (const i32*)cols[1];
  for (i32 i = 0; i < 2 * run->count; ++i) pos[i] += 0.1f * (f32)mv[i];
  i32 written[2] = {1, 0};
  ecs_run_release(run, kBodyTerms, 2, written);
}
const NetComponentDesc* g_move = nullptr;
void gather_move(EcsIter* run) { netcode_gather_inputs(run, g_move); }

struct Probe {
  NetComponentDesc pos{};
  NetGhostType piece{};
  NetComponentDesc body_pos{}, move{};
  NetGhostType body{};
  const NetGhostType* types[2];
  NetRegistry reg{};
  EcsWorld* world = nullptr;         // the player's (client, host) or the server's (server)
  EcsWorld* server_world = nullptr;  // the world that holds the pieces
  NetcodeRuntime* rt = nullptr;
  u64 pos_id = 0;
  std::vector<u64> pieces;
  std::mt19937 rng{1};
  FILE* commands = nullptr;
  u32 wait = 0;
  u64 last_bytes = 0, last_field_bytes = 0;
  u32 piece_count = kPieces, server_frames = 0;
  bool positioned = false;
  const u8 kRawKinds[3] = {NET_WORD_RAW, NET_WORD_RAW, NET_WORD_RAW};

  // --positioned N: f32 positions in the play space, a positioned ghost type.
  void make_positioned(u32 n) {
    positioned = true;
    piece_count = n;
    pos.word_kinds = kRawKinds;
    pos.type_hash = 0xB0B3;
    piece.positioned = 1;
  }

  Probe() {
    pos.name = "ProbePos";
    pos.type_hash = 0xB0B1;
    pos.size = 12;
    pos.align = 4;
    pos.words = 3;
    pos.fields = 3;
    pos.word_fields = kFields;
    pos.word_kinds = kKinds;
    pos.to_wire = to_wire<3>;
    pos.from_wire = from_wire<3>;
    pos.second_hash = 0xB0B2;
    piece.name = "probe_piece";
    piece.components[0] = &pos;
    piece.component_count = 1;
    types[0] = &piece;
    reg.ghost_types = types;
    reg.ghost_type_count = 1;
  }

  // --predicted: the body type, its systems in each world and its tick hook.
  bool predicted = false;
  i32 server_move = -1, client_move = -1;
  std::vector<u64> bodies;  // per connection row
  u64 body_id = 0, move_id = 0;
  void add_body_type() {
    predicted = true;
    body_pos.name = "ProbeBody";
    body_pos.type_hash = 0xB0C1;
    body_pos.size = 8;
    body_pos.align = 4;
    body_pos.words = 2;
    body_pos.fields = 2;
    body_pos.word_fields = kBodyFields;
    body_pos.word_kinds = kBodyKinds;
    body_pos.to_wire = to_wire<2>;
    body_pos.from_wire = from_wire<2>;
    body_pos.lerp = body_lerp;
    body_pos.delta = body_delta;
    body_pos.add_scaled = body_add_scaled;
    body_pos.second_hash = 0xB0C2;
    move.name = "ProbeMove";
    move.type_hash = 0xB0C3;
    move.size = 8;
    move.align = 4;
    move.words = 2;
    move.fields = 2;
    move.word_fields = kBodyFields;
    move.word_kinds = kMoveKinds;
    move.to_wire = to_wire<2>;
    move.from_wire = from_wire<2>;
    move.second_hash = 0xB0C4;
    move.input_marker = NET_INPUT;
    move.input_counter_words = kNoCounters;
    move.input_gather = gather_move;
    g_move = &move;
    body.name = "probe_body";
    body.components[0] = &body_pos;
    body.component_count = 1;
    body.mask_mode = 2;  // predicted by its owner
    body.input = &move;
    types[1] = &body;
    reg.ghost_type_count = 2;
  }
  static void tick(void* user, EcsWorld* w) {
    Probe* p = (Probe*)user;
    i32 s = w == p->server_world && p->rt->server ? p->server_move : p->client_move;
    if (s >= 0) ecs_system_enqueue(w, s);
  }
  void define_systems() {
    if (!predicted) return;
    if (rt->server)
      server_move = ecs_system_define(server_world, move_bodies, kBodyTerms, 2, ECS_RUN_SINGLE, 0, "probe_move")->index;
    if (role_has_client)
      client_move = ecs_system_define(world, move_bodies, kBodyTerms, 2, ECS_RUN_SINGLE, 0, "probe_move")->index;
  }
  bool role_has_client = false;

  // The server gives every admitted connection a body of its own and takes it away when it leaves.
  void serve_bodies() {
    if (!predicted || !rt->server || !rt->listening) return;
    const NetcodeServer* s = rt->server;
    if (bodies.empty()) {
      bodies.assign(s->max_connections, 0);
      body_id = ecs_component_register(server_world, 8, 4, "ProbeBody");
      move_id = ecs_component_register(server_world, 8, 4, "ProbeMove");
    }
    for (u32 r = 0; r < s->max_connections; ++r) {
      bool here = s->connections[r].in_use && s->connections[r].admitted;
      if (here && !bodies[r]) {
        u64 e = ecs_entity_new(server_world);
        NetGhost g{1, 0, 0, r + 1};
        ecs_set(server_world, e, rt->server->ghost_id, &g);
        f32 at[2] = {0.0f, (f32)r};
        i32 still[2] = {0, 0};
        ecs_set(server_world, e, body_id, at);
        ecs_set(server_world, e, move_id, still);
        bodies[r] = e;
      } else if (!here && bodies[r]) {
        if (ecs_is_alive(server_world, bodies[r])) ecs_entity_destroy(server_world, bodies[r]);
        bodies[r] = 0;
      }
    }
  }

  // The player: right for two seconds, then left, and so on. Each turn is followed until the
  // client shows it and until the server's newest state for the body shows it.
  u32 frame_no = 0, turn_frame = 0, shown_after = 0, confirmed_after = 0;
  u32 reported_shown = 0, reported_confirmed = 0;  // of the last turn seen both ways
  i32 direction = 1;
  f32 last_shown = 0.0f, last_server = 0.0f;
  const GhostMirrorEntry* owned_body() const {
    const NetcodeClient* c = rt->client;
    if (!c) return nullptr;
    for (u32 g = 1; g <= c->max_ghosts; ++g) {
      const GhostMirrorEntry* m = &c->mirror[g];
      if (m->in_use && m->owned && m->type == 1 && m->entity) return m;
    }
    return nullptr;
  }
  f32 server_x(const GhostMirrorEntry* m) const {
    if (!m->history_count) return 0.0f;
    f32 x;
    memcpy(&x, m->history + (u64)m->history_head * rt->client->ghost_types[1].W, 4);
    return x;
  }
  void play_player() {
    frame_no++;
    const GhostMirrorEntry* m = predicted ? owned_body() : nullptr;
    if (!m) return;
    const NetGhostCodec* codec = &rt->client->ghost_types[1];
    const f32* shown = (const f32*)ecs_get(world, m->entity, codec->component_ids[0]);
    f32 server = server_x(m);
    if (shown && turn_frame) {
      if (!shown_after && (shown[0] - last_shown) * (f32)direction > 0.0f) shown_after = frame_no - turn_frame;
      if (!confirmed_after && (server - last_server) * (f32)direction > 0.0f) confirmed_after = frame_no - turn_frame;
    }
    if (shown_after && confirmed_after) reported_shown = shown_after, reported_confirmed = confirmed_after;
    if (shown) last_shown = shown[0];
    last_server = server;
    if (frame_no % 120 == 0) {
      direction = -direction;
      turn_frame = frame_no;
      shown_after = confirmed_after = 0;
    }
    i32 input[2] = {direction, 0};
    if (ecs_get(world, m->entity, codec->input_id)) ecs_set(world, m->entity, codec->input_id, input);
  }
  void report_body() {
    const GhostMirrorEntry* m = predicted ? owned_body() : nullptr;
    if (!m) return;
    const NetPredict* p = net_predict_of(rt->client);
    printf("      body shown at x %.1f, server's newest x %.1f (%s); last turn shown after %u frames, in the "
           "server's states after %u; %llu mispredictions, %llu ticks re-simulated\n",
           last_shown, server_x(m), m->prediction ? "predicted" : "not predicted", reported_shown, reported_confirmed,
           p ? (unsigned long long)p->stats[NET_PREDICT_MISPREDICTIONS] : 0ull,
           p ? (unsigned long long)p->stats[NET_PREDICT_RESIM_TICKS] : 0ull);
  }

  void spawn() {
    u64 e = ecs_entity_new(server_world);
    NetGhost g{0, 0, 0, 0};
    ecs_set(server_world, e, rt->server->ghost_id, &g);
    if (positioned) {
      f32 at[3] = {(f32)(rng() % 100000) * 0.01f, 1.0f, (f32)(rng() % 100000) * 0.01f};
      ecs_set(server_world, e, pos_id, at);
      pieces.push_back(e);
      return;
    }
    u32 p[3] = {(u32)(rng() % 10000), (u32)(rng() % 10000), (u32)(rng() % 10000)};
    ecs_set(server_world, e, pos_id, p);
    pieces.push_back(e);
  }

  // The server's game: a tenth of the pieces move every tick; a few die and are born each second.
  void play() {
    if (!rt->server || !rt->listening) return;
    if (pieces.empty()) {
      pos_id = ecs_component_register(server_world, 12, 4, "ProbePos");
      for (u32 i = 0; i < piece_count; ++i) spawn();
    }
    if (positioned) {
      // A tenth of the pieces take a small step each tick; each connection's view circles the space.
      for (u32 i = 0; i < piece_count / 10; ++i) {
        u64 e = pieces[rng() % pieces.size()];
        f32* p = (f32*)ecs_get(server_world, e, pos_id);
        f32 q[3] = {p[0] + 0.02f * (f32)((i32)(rng() % 5) - 2), p[1], p[2] + 0.02f * (f32)((i32)(rng() % 5) - 2)};
        for (u32 k : {0u, 2u}) q[k] = q[k] < 0.0f ? 0.0f : (q[k] > 999.0f ? 999.0f : q[k]);
        ecs_set(server_world, e, pos_id, q);
      }
      const NetcodeServer* s = rt->server;
      server_frames++;
      for (u32 r = 0; r < s->max_connections; ++r) {
        if (!s->connections[r].in_use || !s->connections[r].admitted) continue;
        f32 a = (f32)server_frames * 0.002f + (f32)r;
        f32 at[3] = {500.0f + 300.0f * cosf(a), 1.0f, 500.0f + 300.0f * sinf(a)};
        netcode_server_set_view(rt->server, r, at, 60.0f);
      }
      return;
    }
    for (u32 i = 0; i < kPieces / 10; ++i) {
      u64 e = pieces[rng() % pieces.size()];
      u32* p = (u32*)ecs_get(server_world, e, pos_id);
      u32 q[3] = {p[0] + (u32)(rng() % 7), p[1] + (u32)(rng() % 7), p[2]};
      ecs_set(server_world, e, pos_id, q);
    }
    if (rng() % 15 == 0) {
      u32 at = rng() % (u32)pieces.size();
      ecs_entity_destroy(server_world, pieces[at]);
      pieces.erase(pieces.begin() + at);
      spawn();
    }
  }

  void invite(const char* path) {
    u8 ticket[NETCODE_TICKET_MAX];
    NetcodeTicketDesc td{};
    td.client_id = 1000 + (rng() % 1000000);
    u32 n = netcode_make_ticket(rt, &td, ticket, sizeof ticket);
    if (!n) {
      fprintf(stderr, "net_invite: no ticket (is the server listening?)\n");
      return;
    }
    char hex[2 * NETCODE_TICKET_MAX + 2];
    netcode_hex_encode(ticket, n, hex, sizeof hex);
    memset(ticket, 0, sizeof ticket);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || fchmod(fd, 0600) != 0) {
      fprintf(stderr, "net_invite: cannot write %s\n", path);
      if (fd >= 0) close(fd);
      return;
    }
    size_t len = strlen(hex);
    hex[len++] = '\n';
    bool ok = write(fd, hex, len) == (ssize_t)len;
    close(fd);
    memset(hex, 0, sizeof hex);
    printf(ok ? "net_invite: ticket written to %s\n" : "net_invite: cannot write %s\n", path);
  }

  void command() {
    if (!commands || wait) {
      if (wait) wait--;
      return;
    }
    char line[512];
    while (!wait && fgets(line, sizeof line, commands)) {
      size_t n = strlen(line);
      while (n && (line[n - 1] == '\n' || line[n - 1] == '\r' || line[n - 1] == ' ')) line[--n] = 0;
      if (!n || line[0] == '#') continue;
      if (strncmp(line, "wait ", 5) == 0) {
        wait = (u32)strtoul(line + 5, nullptr, 10);
      } else if (strncmp(line, "net_invite ", 11) == 0) {
        invite(line + 11);
      } else if (strncmp(line, "net_replay ", 11) == 0) {
        const char* message = "";
        net_replay_command(rt->client, line + 11, &message);
        printf("%s\n", message);
      } else if (strncmp(line, "net_sim ", 8) == 0) {
        u32 connection;
        NetSim sim;
        if (net_sim_parse(line + 8, &connection, &sim))
          printf(netcode_set_sim(rt, connection, &sim) ? "net_sim: %s\n" : "net_sim: %s not applied\n", line + 8);
      } else {
        fprintf(stderr, "unknown command: %s\n", line);
      }
    }
    if (!wait && feof(commands)) {
      fclose(commands);
      commands = nullptr;
    }
  }

  // The server with tiles: what its connections took as shared pages in the last second.
  u64 last_page[4] = {};
  void report_pages() {
    const NetcodeServer* s = rt->server;
    if (!s || !s->tile_state) return;
    u64 now[4] = {};
    for (u32 r = 0; r < s->max_connections; ++r) {
      const NetServerConnection* c = &s->connections[r];
      if (!c->in_use) continue;
      now[0] += c->reused, now[1] += c->stored, now[2] += c->uncached;
      now[3] += c->ghost_count;
    }
    // A connection that left takes its counts with it.
    u64 d[3];
    for (u32 k = 0; k < 3; ++k) d[k] = now[k] > last_page[k] ? now[k] - last_page[k] : 0;
    printf("      page entries %llu reused / %llu stored / %llu unshared; %llu ghosts held one by one\n",
           (unsigned long long)d[0], (unsigned long long)d[1], (unsigned long long)d[2], (unsigned long long)now[3]);
    memcpy(last_page, now, sizeof now);
  }

  void report(u32 second) {
    NetcodeStats st;
    netcode_stats(&st, rt);
    u32 mirrored = 0;
    if (rt->client)
      for (u32 g = 1; g <= rt->client->max_ghosts; ++g) mirrored += rt->client->mirror[g].in_use;
    u64 bytes = rt->server ? st.snapshot_bytes + st.field_bytes : st.recv_unreliable_bytes + st.recv_field_bytes;
    u64 field_bytes = rt->server ? st.field_bytes : st.recv_field_bytes;
    u32 far = 0;
    const NetFieldClient* f = rt->client ? (const NetFieldClient*)rt->client->field_client : nullptr;
    if (f && f->configured)
      for (u32 g = 1; g <= rt->client->max_ghosts; ++g) far += f->ghosts[g].entity != 0;
    printf("%4us state %u  ghosts %zu server / %u mirrored / %u far  connections %u  %s %llu B/s (field %llu B/s)  "
           "rtt %.1f ms\n",
           second, st.state, pieces.size(), mirrored, far, st.connection_count, rt->server ? "sent" : "received",
           (unsigned long long)(bytes - last_bytes), (unsigned long long)(field_bytes - last_field_bytes),
           st.session.smoothed_rtt / 1000.0);
    report_pages();
    last_field_bytes = field_bytes;
    report_body();
    fflush(stdout);
    last_bytes = bytes;
  }
};

}  // namespace

int main(int argc, char** argv) {
  static ThreadContext ctx;
  tctx_create(&ctx, 0, 1, nullptr, nullptr, MB(64), KB(64));
  tctx_set_current(&ctx);
  NetcodeRoleOptions role;
  if (!netcode_parse_role_options(argc, argv, &role, &kHeap)) return 2;
  Probe probe;
  u32 seconds = 0, udp_carrier = 0, field = 0;
  f32 tile_size = 0.0f;
  u16 port = 0, ws_port = 0;
  for (i32 i = 1; i < argc; ++i) {
    const char* a = argv[i];
    const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
    if (strcmp(a, "--commands") == 0 && next) {
      probe.commands = fopen(next, "r");
      if (!probe.commands) fprintf(stderr, "cannot read %s\n", next);
      ++i;
    } else if (strcmp(a, "--seconds") == 0 && next) {
      seconds = (u32)strtoul(next, nullptr, 10), ++i;
    } else if (strcmp(a, "--port") == 0 && next) {
      port = (u16)strtoul(next, nullptr, 10), ++i;
    } else if (strcmp(a, "--websocket-port") == 0 && next) {
      ws_port = (u16)strtoul(next, nullptr, 10), ++i;
    } else if (strcmp(a, "--udp-carrier") == 0) {
      udp_carrier = 1;
    } else if (strcmp(a, "--join") == 0) {
      ++i;
    } else if (strcmp(a, "--predicted") == 0) {
      probe.add_body_type();
    } else if (strcmp(a, "--positioned") == 0 && next) {
      probe.make_positioned((u32)strtoul(next, nullptr, 10)), ++i;
    } else if (strcmp(a, "--field") == 0) {
      field = 1;
    } else if (strcmp(a, "--tile-size") == 0 && next) {
      tile_size = strtof(next, nullptr), ++i;
      if (!(tile_size > 0.0f)) {
        fprintf(stderr, "--tile-size: a size above 0\n");
        return 2;
      }
    }
  }
  probe.world = ecs_world_create();
  NetcodeDesc d{};
  d.role = role.role;
  d.world = probe.world;
  d.registry = &probe.reg;
  d.alloc = &kHeap;
  d.protocol_id = kProtocol;
  d.codebook_record = role.codebook_record;
  d.server.bind_address = "0.0.0.0";
  d.server.udp_port = port;
  d.server.websocket_port = ws_port;
  d.server_desc.max_ghosts = probe.piece_count + 64 > 4096 ? probe.piece_count + 64 : 4096;
  if (probe.positioned) {
    d.server_desc.play_space[3] = 1000.0f, d.server_desc.play_space[4] = 10.0f, d.server_desc.play_space[5] = 1000.0f;
    d.server_desc.field.enable = field;
    d.server_desc.tile_size = tile_size;
  } else if (tile_size > 0.0f) {
    fprintf(stderr, "--tile-size: only with --positioned\n");
    return 2;
  }
  d.client.ticket = role.ticket;
  d.client.ticket_len = role.ticket_len;
  d.client.udp_carrier = udp_carrier;
  d.client.network_sim = 1;
  d.client.min_input_delay = 1;
  d.tick = Probe::tick;
  d.tick_user = &probe;
  probe.role_has_client = role.role == NETCODE_CLIENT || role.role == NETCODE_HOST;
  if (role.role == NETCODE_HOST) {
    probe.server_world = ecs_world_create();
    d.server_world = probe.server_world;
  } else {
    probe.server_world = probe.world;
  }
  probe.rt = netcode_init(&d);
  if (role.ticket) {
    memset(role.ticket, 0, role.ticket_len);
    kHeap.free(nullptr, role.ticket);
  }
  if (!probe.rt) return 1;
  probe.define_systems();
  const u64 frame_ns = 1000000000ull / 60;
  u64 next = os_time_ns();
  for (u32 frame = 0; !seconds || frame < seconds * 60; ++frame) {
    probe.command();
    probe.play();
    probe.serve_bodies();
    // The player's input is written during the program's own frame, before the netcode update
    // sends it and predicts with it.
    netcode_begin_frame(probe.rt, 1.0f / 60.0f);
    netcode_run_list(probe.rt, 0, 0, 1);
    probe.play_player();
    netcode_update(probe.rt);
    netcode_run_list(probe.rt, 1, 0, 1);
    if (frame % 60 == 59) probe.report(frame / 60 + 1);
    if (netcode_state(probe.rt) == NETCODE_FAILED && frame > 60) {
      printf("netcode failed: %s\n", probe.rt->error_text ? probe.rt->error_text : "");
      break;
    }
    next += frame_ns;
    u64 now = os_time_ns();
    if (next > now) {
      timespec ts{(time_t)((next - now) / 1000000000ull), (long)((next - now) % 1000000000ull)};
      nanosleep(&ts, nullptr);
    }
  }
  netcode_close(probe.rt);
  ecs_world_destroy(probe.world);
  if (probe.server_world != probe.world) ecs_world_destroy(probe.server_world);
  return 0;
}
