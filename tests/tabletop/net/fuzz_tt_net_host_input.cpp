// libFuzzer target: what a guest can make a host read. The input's first byte chooses a record:
// the player input (from wire, sanitize, the press bookkeeping and one frame of the remote hands
// on a small table) or one of the ten RPCs (from wire and sanitize, after which every count and
// text must lie inside its record).
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "engine/ecs/ecs_rigidbody/ecs_rigidbody.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"
#include "tabletop/tabletop.h"
#include "tabletop/tt_net.h"
#include "tabletop/tt_net_components.h"
#include "tabletop/tt_net_table.h"

namespace {

// Drives one long-lived host with bytes a guest could send and aborts when a decoded value breaks
// its bounds. Each input is copied into zeroed words, decoded by the chosen descriptor's from_wire
// and sanitized where a sanitizer exists, and the checks run on that result. The player input goes
// further: it is accumulated into connection 1 and one 1/60 s frame is applied to the table. World
// and connection state live on between inputs, so a run can depend on earlier ones.
struct Host {
  TtNet net;
  EcsWorld* w;
  TtMeshes meshes;
  EcsQuery pieces;
};

// Built on the first call and kept for the process. The thread context is static because it stays
// current after this returns.
Host* host() {
  static Host* h = nullptr;
  if (h) return h;
  static LaneGroup group{};
  static ThreadContext ctx;
  tctx_create(&ctx, 0, 1, &group, nullptr, MB(128), KB(64));
  tctx_set_current(&ctx);
  h = new Host{};
  static char arg0[] = "pellimore";
  static char* argv[] = {arg0, nullptr};
  tt_net_parse_options(&h->net, 1, argv);
  h->w = ecs_world_create();
  EcsRigidBodyWorldDesc d{};
  d.physics.gravity = v3{0, -9.81f, 0};
  ecs_rigidbody_init(h->w, &d);
  tt_table_singletons_init(h->w, nullptr, nullptr);
  tt_meshes_init(&h->meshes, h->w);
  const EcsTerm terms[2] = {EcsIn(TablePiece), EcsIn(WorldTransform)};
  ecs_query_init(&h->pieces, h->w, terms, 2);
  tt_spawn_starter_set(h->w, &h->meshes);
  return h;
}

void check_text(const char* text, u32 size) {
  if (memchr(text, 0, size) == nullptr) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  Host* h = host();
  // 0 takes the player input; 1 to 10 index the RPC table below as pick - 1. A first byte of 14
  // gives 3, hence rpcs[2], the draw record.
  const u32 pick = data[0] % 11;
  u32 words[sizeof(TtMatChunk) / 4 + 1] = {};
  // A short input leaves the remaining words zero and a long one is cut at the buffer's size.
  memcpy(words, data + 1, size - 1 < sizeof words ? size - 1 : sizeof words);
  if (pick == 0) {
    // One tick's input of connection 1 (a seated player), then the frame that carries it out.
    TtNetConn* c = &h->net.conns[1];
    // Seeded only while inactive, so a seat, role or held piece changed by earlier inputs carries
    // over.
    if (!c->active) {
      c->active = 1;
      c->conn_index = 1;
      c->seat = 1;
      c->role = TT_NET_CONN_PLAYER;
    }
    TtNetInput in;
    tt_net_input_desc.from_wire(nullptr, words, &in);
    tt_net_input_sanitize(&in);
    if (in.ui_action > 32 || in.deal_count > 13 || in.want_seat > 8 || in.perm_packed > 64) abort();
    // The second argument is the connection's slot plus one: 2 addresses conns[1].
    tt_net_accumulate_one(&h->net, 2, &in);
    tt_net_apply_inputs(&h->net, h->w, &h->pieces, &h->meshes, 1.0f / 60.0f);
    // Seat 4 stands for no seat, so it passes.
    if (c->seat > 4 || c->role > TT_NET_CONN_HOST) abort();
    // The handle outlives the frame that set it, so it must be cleared once its piece is
    // destroyed.
    if (c->held_piece && !ecs_is_alive(h->w, c->held_piece)) abort();
    return 0;
  }
  const NetComponentDesc* rpcs[10] = {&tt_mat_chunk_desc,       &tt_net_chat_rpc_desc,  &tt_net_draw_rpc_desc,
                                      &tt_net_inspect_rpc_desc, &tt_net_name_rpc_desc,  &tt_net_ping_rpc_desc,
                                      &tt_net_rules_rpc_desc,   &tt_net_sfx_rpc_desc,   &tt_net_table_custom_rpc_desc,
                                      &tt_net_voice_rpc_desc};
  const NetComponentDesc* d = rpcs[pick - 1];
  alignas(16) u8 value[sizeof(TtMatChunk)];
  d->from_wire(nullptr, words, value);
  if (d->sanitize) d->sanitize(value);
  if (d == &tt_net_chat_rpc_desc) {
    const TtNetChatRpc* r = (const TtNetChatRpc*)value;
    check_text(r->sender_bytes, sizeof r->sender_bytes);
    check_text(r->text_bytes, sizeof r->text_bytes);
  } else if (d == &tt_net_draw_rpc_desc) {
    const TtNetDrawRpc* r = (const TtNetDrawRpc*)value;
    // Checked first, since count bounds the loop over the point arrays.
    if (r->count > TT_NET_DRAW_POINTS) abort();
    for (u32 i = 0; i < r->count; ++i)
      if (!isfinite(r->pts_x[i]) || !isfinite(r->pts_z[i])) abort();
  } else if (d == &tt_net_inspect_rpc_desc) {
    const TtNetInspectRpc* r = (const TtNetInspectRpc*)value;
    check_text(r->label_bytes, sizeof r->label_bytes);
    check_text(r->tags_bytes, sizeof r->tags_bytes);
    check_text(r->notes_bytes, sizeof r->notes_bytes);
    if (!isfinite(r->pos.x) || !isfinite(r->pos.y) || !isfinite(r->pos.z) || !isfinite(r->scale)) abort();
  } else if (d == &tt_net_name_rpc_desc) {
    check_text(((const TtNetNameRpc*)value)->name_bytes, sizeof(((const TtNetNameRpc*)value)->name_bytes));
  } else if (d == &tt_net_rules_rpc_desc) {
    const TtNetRulesRpc* r = (const TtNetRulesRpc*)value;
    // This text is counted rather than terminated: no zero may lie within len, and the length test
    // comes first so that memchr stays inside the array.
    if (r->len > TT_NET_RULES_BYTES || memchr(r->text_bytes, 0, r->len)) abort();
  } else if (d == &tt_net_sfx_rpc_desc) {
    const TtNetSfxRpc* r = (const TtNetSfxRpc*)value;
    if (!isfinite(r->x) || !isfinite(r->y) || !isfinite(r->z) || !isfinite(r->volume) || !isfinite(r->pitch)) abort();
  } else if (d == &tt_net_ping_rpc_desc) {
    const TtNetPingRpc* r = (const TtNetPingRpc*)value;
    if (!isfinite(r->pos.x) || !isfinite(r->pos.y) || !isfinite(r->pos.z)) abort();
  }
  return 0;
}
