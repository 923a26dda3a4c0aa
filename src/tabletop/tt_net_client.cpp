// A guest's side of the shared table: its own table replaced by the host's (table state, hidden
// zones, pieces with what the guest may see of them, the board mat download), the local pieces
// spawned for replicated ones, and the guest's input written into its cursor ghost.
#include "tabletop/tt_net_table.h"

#include <math.h>
#include <string.h>

#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_world.h"
#include "engine/ecs/ecs_rigidbody/ecs_rigidbody.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "engine/netcode/net_client.h"
#include "engine/netcode/net_runtime.h"
#include "lib/base/base_arena.h"
#include "os/core/os_log.h"
#include "tabletop/tabletop.h"
#include "tabletop/tt_digest.h"

// The guest rebuilds its table from received ghosts and sends its presses back the other way.
// tt_net_apply_table clears the local table once, takes seat and role from the guest's own cursor
// ghost, then applies table state, zones and pieces in that order, since what is visible depends
// on the seat. The piece mirror in TtNet ties each replicated piece id to a local entity from one
// call to the next. tt_net_client_input relies on values that tt_net_apply_table leaves in the
// record: own_cursor, the seat and role, and mat_request.
static const char* kChannel = "tabletop";

namespace {

// 64 MiB; a table state that announces a larger image is ignored, so the 65 MiB arena in
// mat_download can hold any accepted one.
constexpr u32 MAT_MAX_BYTES = 67108864;
// Width and depth in metres, indexed by table_size & 3.
const f32 kSizes[4][2] = {{1.2f, 0.8f}, {1.8f, 1.2f}, {2.4f, 1.5f}, {3.0f, 1.8f}};

// The id is asked for by name at each use and not stored, so registering the same description
// again has to yield the same id.
u64 comp(EcsWorld* w, const NetComponentDesc* d) { return ecs_component_register(w, d->size, d->align, d->name); }
u64 wt_comp(EcsWorld* w) {
  return ecs_component_register(w, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform");
}
u64 lt_comp(EcsWorld* w) {
  return ecs_component_register(w, sizeof(LocalTransform), alignof(LocalTransform), "LocalTransform");
}
bool alive(EcsWorld* w, u64 e) { return e && ecs_is_alive(w, e); }

// Runs fn(ghost index, owned, component values) on every ghost of a type the client holds, with
// the newest received state of each of its components (null for an absent optional one).
template <typename Fn>
void each_ghost(TtNet* net, u32 type, Fn fn) {
  // Without a running client, or for a type the client has not registered, fn is not called at
  // all.
  NetcodeClient* c = net->runtime ? net->runtime->client : nullptr;
  if (!c || type >= c->ghost_type_count) return;
  const NetGhostCodec* codec = &c->ghost_types[type];
  NetEntityMap map = net_client_entity_map(c);
  // Both buffers are reused for the next ghost, so the pointers given to fn are good only during
  // that call; whoever needs a value later must copy it.
  alignas(16) u8 storage[2][1024];
  const void* values[2];
  // Ghost indices start at 1, so the last valid one is max_ghosts itself.
  for (u32 g = 1; g <= c->max_ghosts; ++g) {
    const GhostMirrorEntry& m = c->mirror[g];
    if (!m.in_use || m.type != type || !m.history || !m.history_count) continue;
    // The history holds one state of W words per entry; history_head picks the newest.
    const u32* words = m.history + (u64)m.history_head * codec->W;
    // A codec with a presence word keeps it in front of the state, bit i standing for component i.
    // Presence 1 gives values[0] and leaves values[1] null.
    u32 presence = codec->presence_word ? words[0] : codec->all_components;
    for (u32 i = 0; i < 2; ++i) {
      values[i] = nullptr;
      if (i >= codec->type.component_count || !(presence & (1u << i))) continue;
      const NetComponentDesc* d = codec->type.components[i];
      // A component too big for its 1024-byte buffer is reported as absent, not cut short.
      if (d->size > sizeof storage[i]) continue;
      memset(storage[i], 0, d->size);
      d->from_wire(&map, words + codec->first_word[i], storage[i]);
      values[i] = storage[i];
    }
    fn(g, m.owned != 0, values);
  }
}

u64 c_entity(NetcodeClient* c, u32 g) { return c->mirror[g].entity; }

TtNetMirrorEntry* mirror(TtNet* net) { return (TtNetMirrorEntry*)net->piece_mirror; }

// Product a * b: applied to a vector, b turns it first and a second.
quat qmul(quat a, quat b) {
  return quat{a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
              a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}

// Entities are collected first and destroyed after the iteration, because destroying changes the
// storage being walked. With 600 pieces the passes take 256, 256 and 88, and a fourth finds none
// and ends the loop. Destruction must take effect at once, or the query would keep returning the
// same entities.
void destroy_all(EcsWorld* world, EcsQuery* pieces) {
  u64 list[256];
  for (;;) {
    u32 n = 0;
    EcsIter it;
    ecs_query_iter(&it, pieces);
    while (ecs_iter_next(&it))
      for (i32 r = 0; r < it.count && n < 256; ++r) list[n++] = it.entities[r];
    if (!n) return;
    for (u32 i = 0; i < n; ++i) ecs_entity_destroy(world, list[i]);
  }
}

// The board mat chunks received this frame, in arrival order.
void mat_download(TtNet* net, const TtNetTableState* ts) {
  if (!ts->mat_bytes || ts->mat_bytes > MAT_MAX_BYTES || !ts->mat_hash[0]) return;
  if (net->mat_size != ts->mat_bytes || memcmp(net->mat_expect, ts->mat_hash, 64) != 0) {
    if (!net->mat_arena) net->mat_arena = ARENA_CREATE(68157440ull, KB(64));
    // The reset frees the former image's memory, so pointers into the old mat_buf are invalid from
    // here on.
    arena_reset(net->mat_arena);
    net->mat_buf = (u8*)arena_alloc(net->mat_arena, ts->mat_bytes, 16, 0);
    net->mat_size = ts->mat_bytes;
    memcpy(net->mat_expect, ts->mat_hash, 64);
    net->mat_expect[64] = 0;
    net->mat_received = 0;
    net->mat_done = 0;
  }
  if (net->mat_done) return;
  NetcodeClient* client = net->runtime ? net->runtime->client : nullptr;
  if (client && net->mat_buf) {
    const NetRpcRegistry* rpcs = &client->rpcs;
    // Stays 0 when the chunk RPC is not registered, which skips the loop below.
    u64 id = 0;
    for (u32 i = 0; i < rpcs->count; ++i)
      if (rpcs->types[i] == &tt_mat_chunk_desc) id = rpcs->component_ids[i];
    // Only RPCs that are both received and flushed are read, hence the smaller of the two counts.
    u32 end = client->rpc_flushed < rpcs->received_count ? client->rpc_flushed : rpcs->received_count;
    for (u32 i = 0; id && i < end; ++i) {
      const TtMatChunk* ch = (const TtMatChunk*)ecs_get(client->world, rpcs->received[i], id);
      if (ch) tt_net_mat_take_chunk(net, ch);
    }
  }
  // Offset + 1, so that 0 can mean no request: with 3000 bytes received the guest asks for 3001,
  // and at the start for 1.
  net->mat_request = net->mat_done ? 0 : net->mat_received + 1;
}

}  // namespace

// Accepts chunks strictly in order. A repeated chunk, one after a gap or one of another image
// changes nothing, and mat_request goes on naming the same offset until the right chunk comes.
void tt_net_mat_take_chunk(TtNet* net, const TtMatChunk* ch) {
  if (!net->mat_buf || net->mat_done) return;
  if (ch->offset != net->mat_received || memcmp(ch->hash, net->mat_expect, 64) != 0 || ch->offset >= net->mat_size) return;
  // The last chunk is usually shorter than TT_NET_MAT_CHUNK_BYTES; only the bytes that still
  // belong to the image are copied, which keeps the write inside mat_buf.
  u32 len = net->mat_size - ch->offset < TT_NET_MAT_CHUNK_BYTES ? net->mat_size - ch->offset : TT_NET_MAT_CHUNK_BYTES;
  memcpy(net->mat_buf + ch->offset, ch->data, len);
  net->mat_received += len;
  if (net->mat_received == net->mat_size) {
    TtSha256Digest d = tt_sha256(net->mat_buf, net->mat_size);
    if (memcmp(d.text, net->mat_expect, 64) == 0) {
      net->mat_done = 1;
      LOG_INFO(kChannel, "tt_net: board image %", net->mat_expect);
    }
    // After a wrong hash mat_done is still 0, so the zero makes the download start over. After a
    // match mat_done blocks further chunks and the count no longer matters.
    net->mat_received = 0;
  }
}

// Copies up to capacity cursors to out and returns their number. *own is the index of the guest's
// own cursor, or capacity when it is not among those copied.
u32 tt_net_client_cursors(TtNet* net, TtNetCursor* out, u32 capacity, u32* own) {
  u32 n = 0;
  if (own) *own = capacity;
  if (!net->is_client || !net->runtime) return 0;
  each_ghost(net, TT_NET_GHOST_CURSOR, [&](u32, bool owned, const void* const* v) {
    if (!v[0] || n >= capacity) return;
    out[n] = *(const TtNetCursor*)v[0];
    if (owned && own && *own == capacity) *own = n;
    n++;
  });
  return n;
}

// ---- spawn ----------------------------------------------------------------------------------------

u64 tt_net_spawn_hidden_card(EcsWorld* world, TtMeshes* meshes, v3 position, u32 back) {
  // Face 0 is only a placeholder needed to spawn a card; removing the card component below keeps
  // game code from reading it as the real face.
  u64 e = tt_spawn_card(world, meshes, position, false, 0, back & 3);
  if (!e) return 0;
  // Nothing of the face is known: the card only shows its back and names itself so.
  u64 pid = tt_table_piece_id(world);
  if (TablePiece* p = (TablePiece*)ecs_get(world, e, pid)) {
    p->face_up = 0;
    string32_set(&p->label, "Hidden Card");
    ecs_modified(world, e, pid);
  }
  u64 card_id = tt_card_piece_id(world);
  if (ecs_has(world, e, card_id)) ecs_remove(world, e, card_id);
  tt_entity_set_name(world, e, "Hidden Card");
  return e;
}

u64 tt_net_spawn_replicated(EcsWorld* world, TtMeshes* meshes, const TtNetPiece* np, u32 face) {
  v3 pos = np->pos;
  // An index outside 0..15 falls back to colour 7, which bounds what the spawn functions receive.
  u32 color = np->color_index < 16 ? np->color_index : 7;
  u32 back = np->card_back & 3;
  u64 e = 0;
  switch (np->kind) {
    case PIECE_KIND_CARD:
      // Any face above 51 names no card of the 52, so it gets the faceless card.
      e = face > 51 ? tt_net_spawn_hidden_card(world, meshes, pos, back)
                    : tt_spawn_card(world, meshes, pos, (np->flags & TT_NET_PIECE_FACE_UP) != 0, face, back);
      break;
    case PIECE_KIND_DECK: {
      // Clamped to 1..52 to fit cards: a count of 0 spawns one card, 60 spawns 52. The faces are
      // simply 0, 1, 2 and so on, as the deck's real order is not in the piece state.
      u32 n = np->stack_count == 0 ? 1 : (np->stack_count > 51 ? 52 : np->stack_count);
      u8 cards[52];
      for (u32 i = 0; i < n; ++i) cards[i] = (u8)(i % 52);
      e = tt_spawn_deck_of_cards(world, meshes, pos, cards, n, back, "Deck");
      break;
    }
    case PIECE_KIND_DIE: e = tt_spawn_die(world, meshes, pos, np->die_sides ? np->die_sides : 6, color, "Die"); break;
    case PIECE_KIND_TOKEN: e = tt_spawn_coin(world, meshes, pos, color, "Token"); break;
    case PIECE_KIND_BAG: e = tt_spawn_bag(world, meshes, pos, color, "Bag", false, nullptr, 0); break;
    case PIECE_KIND_CHIP: e = tt_spawn_chip(world, meshes, pos, np->mesh_index % 5, "Chip"); break;
    case PIECE_KIND_COUNTER: e = tt_spawn_counter(world, meshes, pos, np->counter_val, "Counter"); break;
    case PIECE_KIND_TERRAIN: e = tt_spawn_figure(world, meshes, pos, 15, 6, "Terrain"); break;
    default: e = tt_spawn_figure(world, meshes, pos, np->mesh_index >= 4 && np->mesh_index <= 22 ? np->mesh_index : 4, color, "Piece"); break;
  }
  if (!e) return 0;
  u64 body_id = ecs_component_register(world, sizeof(RigidBody), alignof(RigidBody), "RigidBody");
  if (RigidBody* rb = (RigidBody*)ecs_get(world, e, body_id)) {
    rb->velocity.linear = v3{0, 0, 0};
    rb->velocity.angular = v3{0, 0, 0};
    // Zero inverse mass means infinite mass: the guest's physics cannot push the piece, whose pose
    // comes from the host.
    rb->inverse_mass = 0;
    ecs_modified(world, e, body_id);
  }
  u64 pid = tt_table_piece_id(world);
  if (TablePiece* p = (TablePiece*)ecs_get(world, e, pid)) {
    // The host's 64-bit id replaces the local one, so both sides name the piece alike.
    p->piece_id = (u64)np->piece_id_lo | ((u64)np->piece_id_hi << 32);
    ecs_modified(world, e, pid);
  }
  return e;
}

// ---- apply -----------------------------------------------------------------------------------------

void tt_net_apply_table(TtNet* net, EcsWorld* world, EcsQuery* pieces, TtMeshes* meshes) {
  if (!net->is_client || !net->world || !net->runtime) return;
  // 1. Purge on connect.
  if (!net->purged) {
    // Until the connection is up the local table stays as it is; clearing it earlier would leave
    // the player with nothing if the join failed.
    if (netcode_state(net->runtime) != NETCODE_RUNNING) return;
    destroy_all(world, pieces);
    net->purged = 1;
    net->mirror_count = 0;
    LOG_INFO(kChannel, "tt_net: local table cleared for the host's");
  }
  // The guest's own cursor gives its seat and role.
  NetcodeClient* client = net->runtime->client;
  if (client) {
    u64 own = 0;
    const TtNetCursor* cur = nullptr;
    TtNetCursor own_cur{};
    each_ghost(net, TT_NET_GHOST_CURSOR, [&](u32 g, bool owned, const void* const* v) {
      if (owned && !own && v[0]) {
        own = c_entity(client, g);
        // Copied because the value lives in each_ghost's buffer, which is gone after the call.
        own_cur = *(const TtNetCursor*)v[0];
        cur = &own_cur;
      }
    });
    // 0 until the cursor ghost arrives; tt_net_client_input then holds presses back. Seat and role
    // keep their former values meanwhile.
    net->own_cursor = own;
    if (cur) {
      if (cur->conn_id & TT_NET_CONN_REMOVED) net->kicked = 1;
      net->local_seat = cur->seat < 4 ? cur->seat : TT_NET_SEAT_NONE;
      net->local_role = cur->role;
    }
  }
  const u32 ls = net->local_seat;

  // 2. Table state.
  net->mat_request = 0;
  each_ghost(net, TT_NET_GHOST_TABLE, [&](u32, bool, const void* const* v) {
    const TtNetTableState* ts = (const TtNetTableState*)v[0];
    if (!ts) return;
    TableTurns* turns = tt_table_turns(world);
    turns->turn_seat = ts->current_turn & 3;
    turns->classic = ts->classic_game;
    // cube_state packs three bits each for power, owner, offered and winner, then one for rolled.
    // 0x100B gives power 3, owner 1, offered 0, winner 0 and rolled 1.
    turns->cube_power = ts->cube_state & 7;
    turns->cube_owner = (ts->cube_state >> 3) & 7;
    turns->cube_offered = (ts->cube_state >> 6) & 7;
    turns->cube_winner = (ts->cube_state >> 9) & 7;
    turns->rolled = (ts->cube_state >> 12) & 1;
    // One bit per owned seat: owners in seats 0 and 2 give 5.
    turns->seat_mask = 0;
    for (u32 s = 0; s < 4; ++s)
      if (ts->seat_owner[s]) turns->seat_mask |= 1u << s;
    turns->round = ts->round ? ts->round : 1;
    turns->view_seat = ls < 4 ? ls : 0;
    // The camera moves only when the seat changes; doing it on each call would undo the player's
    // own camera movements.
    if (ls < 4 && ls != net->camera_seat) {
      net->camera_seat = ls;
      TableCamera* cam = tt_table_camera(world);
      static const f32 yaws[4] = {0.0f, -1.5707964f, 3.1415927f, 1.5707964f};
      cam->yaw = cam->yaw_goal = yaws[ls];
      if (ls == 1 || ls == 3) {
        cam->pitch = cam->pitch_goal = 0.72f;
        cam->distance = cam->distance_goal = 2.15f;
      }
    }
    TableGrid* grid = tt_table_grid(world);
    grid->mode = ts->grid_mode % 3;
    grid->snap = ts->snap_enabled ? 1 : 0;
    grid->terrain_snap = ts->grid_terrain_snap ? 1 : 0;
    // Micrometres to metres: 25400 becomes 0.0254. A zero leaves the present cell size, so the
    // grid never gets a cell of size 0 from here.
    if (ts->grid_cell_um) grid->cell = (f32)ts->grid_cell_um * 0.000001f;
    TableHudState* hud = tt_table_hud(world);
    // Only mat index 12 is an image that has to be downloaded.
    if (ts->mat_index == 12) mat_download(net, ts);
    f32 mat = (f32)ts->mat_mm * 0.001f;
    hud->mat_tile = mat < 0 ? 0 : (mat > 2 ? 2 : mat);
    hud->mat_aligned = ts->mat_align ? 1 : 0;
    net->clock_mode = ts->clock_mode % 3;
    net->clock_remaining_ms = ts->clock_remaining_ms;
    net->clock_paused = ts->clock_paused ? 1 : 0;
    TableStyle* style = tt_table_style(world);
    // Rebuilding the table's meshes is kept for when a style value differs, not done for every
    // received state.
    if (style->shape != ts->table_shape || style->size != ts->table_size || style->frame != ts->table_frame ||
        style->surface != ts->table_surface || style->room != ts->room_preset % 6 || style->no_rim != (ts->no_rim ? 1u : 0u)) {
      style->shape = ts->table_shape % 5;
      style->size = ts->table_size & 3;
      style->width = kSizes[style->size][0];
      style->depth = kSizes[style->size][1];
      style->frame = ts->table_frame & 7;
      style->surface = ts->table_surface & 7;
      style->room = ts->room_preset % 6;
      style->no_rim = ts->no_rim ? 1 : 0;
      tt_table_build(world, meshes, style, 0);
    }
  });

  // 4. Zones.
  TableZones* zones = tt_table_zones(world);
  // Hidden zones are removed and made again on each call, while zones of other kinds stay.
  // Counting down means a removal cannot shift a zone that is still to be checked.
  for (u32 i = zones->zone_count; i-- > 0;)
    if (zones->zones[i].kind == TT_ZONE_HIDDEN) tt_zone_remove(world, i);
  each_ghost(net, TT_NET_GHOST_ZONE, [&](u32, bool, const void* const* v) {
    const TtNetZone* z = (const TtNetZone*)v[0];
    if (!z || zones->zone_count >= TT_ZONE_MAX) return;
    TableZone nz{};
    nz.kind = TT_ZONE_HIDDEN;
    nz.seat = (i32)(z->seat & 3);
    nz.center[0] = isfinite(z->center.x) ? z->center.x : 0;
    nz.center[1] = isfinite(z->center.z) ? z->center.z : 0;
    // center.y carries the yaw, as a zone's centre needs only x and z. Non-finite numbers become 0
    // before they reach the geometry.
    nz.yaw = isfinite(z->center.y) ? z->center.y : 0;
    nz.half[0] = isfinite(z->half.x) ? z->half.x : 0;
    nz.half[1] = isfinite(z->half.z) ? z->half.z : 0;
    tt_zone_fog_apply(world, &nz);
    zones->zones[zones->zone_count++] = nz;
    zones->dirty = 1;
  });

  // 5. Pieces.
  TtNetMirrorEntry* list = mirror(net);
  // Marks each entry as missing; those whose ghost does not turn up below are removed in step 6.
  for (u32 i = 0; i < net->mirror_count; ++i) list[i].seen = 0;
  const u64 piece_id = tt_table_piece_id(world), wt_id = wt_comp(world), lt_id = lt_comp(world);
  const u64 die_id = tt_die_piece_id(world), counter_id = tt_counter_piece_id(world);
  u32 piece_total = 0, card_sum = 0, next_guess = 0;
  each_ghost(net, TT_NET_GHOST_PIECE, [&](u32, bool, const void* const* v) {
    const TtNetPiece* np = (const TtNetPiece*)v[0];
    const TtNetCardPrivate* cp = (const TtNetCardPrivate*)v[1];
    if (!np) return;
    u32 face = np->public_card;
    // The private value is the face + 1, with 0 for none: 14 means face 13. It takes precedence
    // over the public face, which lets a guest see a card that others cannot.
    if (cp && cp->private_card_plus_1 >= 1 && cp->private_card_plus_1 <= 70) face = cp->private_card_plus_1 - 1;
    bool in_zone = (np->flags & TT_NET_PIECE_IN_HIDDEN_ZONE) != 0;
    // hidden_seat is the seat + 1: a zone with 3 can be looked into from seat 2 only.
    bool visible = !in_zone || np->hidden_seat == ls + 1;
    bool hidden = !visible;
    // Hand seats are 1 to 4. For a guest without a seat (ls is 4) every hand is someone else's.
    bool other_hand = np->hand_seat >= 1 && np->hand_seat <= 4 && (ls >= 4 || np->hand_seat != ls + 1);
    bool own_hand = np->hand_seat >= 1 && np->hand_seat <= 4 && !other_hand;
    bool blank = other_hand || (np->kind == PIECE_KIND_CARD && face == TT_NET_PUBLIC_CARD_HIDDEN) || hidden;
    // A blank piece shows neither state nor tint, since either could give away which piece it is.
    u32 state = blank ? 0 : np->state_index, tint = blank ? 0 : np->tint_rgba;
    u32 die_value = np->die_value;
    i32 counter_val = np->counter_val;
    // Inside a hidden zone the private die and counter values, when received, replace the public
    // ones.
    if (cp && in_zone) {
      die_value = cp->die_value;
      counter_val = cp->counter_val;
    }
    u64 id = (u64)np->piece_id_lo | ((u64)np->piece_id_hi << 32);
    u64 hash = (u64)np->catalog_hash_lo | ((u64)np->catalog_hash_hi << 32);
    // The ghosts come in the order of the last frame, so the entry after the last one found is
    // tried first (a table of 1024 pieces costs no quadratic search).
    TtNetMirrorEntry* en = nullptr;
    if (next_guess < net->mirror_count && list[next_guess].piece_id == id) en = &list[next_guess];
    // Full search, reached when the guess fails, such as after step 6 has moved an entry or for a
    // new piece.
    for (u32 i = 0; !en && i < net->mirror_count; ++i)
      if (list[i].piece_id == id) en = &list[i];
    if (en) next_guess = (u32)(en - list) + 1;
    bool respawn = !en || !alive(world, en->entity);
    // These properties are fixed when the entity is spawned, so a change needs a new one: a card
    // whose face becomes known is spawned again with it. Terrain ignores mesh_index, because
    // tt_net_spawn_replicated uses the same figure for all terrain.
    if (en && !respawn)
      respawn = en->kind != np->kind || en->face != face || en->card_back != np->card_back ||
                en->color_index != np->color_index || (np->kind != PIECE_KIND_TERRAIN && en->mesh_index != np->mesh_index) ||
                en->custom_kind != np->custom_kind || en->catalog_hash != hash;
    if (!en) {
      // With the mirror full, a piece without an entry is skipped; known pieces are still updated.
      if (net->mirror_count >= TT_NET_MAX_PIECES) return;
      en = &list[net->mirror_count++];
      memset(en, 0, sizeof *en);
      en->piece_id = id;
    }
    if (respawn) {
      if (alive(world, en->entity)) ecs_entity_destroy(world, en->entity);
      en->entity = tt_net_spawn_replicated(world, meshes, np, face);
      if (en->entity && tint) tt_piece_set_color(world, en->entity, tint);
      en->kind = np->kind;
      en->face = face;
      en->mesh_index = np->mesh_index;
      en->color_index = np->color_index;
      en->card_back = np->card_back;
      en->custom_kind = np->custom_kind;
      en->catalog_hash = hash;
      en->tint = tint;
    }
    // Set even when spawning failed, so the entry survives step 6 and the next call tries to spawn
    // again.
    en->seen = 1;
    en->stack_count = np->stack_count;
    en->state_index = state;
    u64 e = en->entity;
    if (!alive(world, e)) return;
    if (en->tint != tint) {
      tt_piece_set_color(world, e, tint);
      en->tint = tint;
    }
    TablePiece* p = (TablePiece*)ecs_get(world, e, piece_id);
    v3 pos = np->pos;
    quat rot = np->rot;
    // Hand cards are posed locally instead of using the host's rotation. The table holds half the
    // seat's yaw, as a quaternion needs: 0.785 for 90 degrees.
    if (np->kind == PIECE_KIND_CARD && np->hand_seat >= 1 && np->hand_seat <= 4) {
      static const f32 half_angles[4] = {0.0f, -0.7853982f, 1.5707964f, 0.7853982f};
      f32 a = half_angles[np->hand_seat - 1];
      quat yaw{0, sinf(a), 0, cosf(a)};
      if (own_hand) {
        // Tilts the card by 0.55 radians about x, then turns it to the seat; the minimum height
        // keeps the tilted card from sinking into the table.
        rot = qmul(yaw, quat{0.27154693f, 0, 0, 0.9624252f});
        if (pos.y < 0.028f) pos.y = 0.028f;
      } else {
        // Another player's card is turned over by half a turn about z and laid flat.
        rot = qmul(yaw, quat{0, 0, 1, 0});
        pos.y = 0.0032f;
      }
    }
    f32 base = p && p->base_model_scale > 0 ? p->base_model_scale : 1.0f;
    f32 sc = np->scale > 0 && isfinite(np->scale) ? np->scale : 1.0f;
    // Both transforms get the same pose, so a reader of either sees the new one. The cast needs
    // both types to share the layout of EcsTransform.
    const u64 tids[2] = {wt_id, lt_id};
    for (u64 tid : tids) {
      EcsTransform* t = (EcsTransform*)ecs_get(world, e, tid);
      if (!t) continue;
      t->position = pos;
      t->rotation = rot;
      // Cards without a known face get a fixed flat scale. A deck keeps the scale it already has,
      // and other pieces multiply their model's base scale by the replicated one: 0.5 and 2 give
      // 1.
      if (np->kind == PIECE_KIND_CARD && face == TT_NET_PUBLIC_CARD_HIDDEN) t->scale = v3{1, 0.10909092f, 1};
      else if (np->kind != PIECE_KIND_DECK) t->scale = v3{base * sc, base * sc, base * sc};
      ecs_modified(world, e, tid);
    }
    if (p) {
      p->locked = np->flags & TT_NET_PIECE_LOCKED ? 1 : 0;
      p->face_up = np->flags & TT_NET_PIECE_FACE_UP ? 1 : 0;
      p->hand = np->hand_seat;
      p->stack_count = np->stack_count;
      p->tint_rgba = tint;
      p->state_index = state;
      p->hidden = hidden ? 1 : 0;
      ecs_modified(world, e, piece_id);
    }
    tt_visibility_set(world, e, visible);
    if (DiePiece* d = (DiePiece*)ecs_get(world, e, die_id)) {
      d->value = die_value;
      d->rolling = np->flags & TT_NET_PIECE_ROLLING ? 1 : 0;
      ecs_modified(world, e, die_id);
    }
    if (CounterPiece* c = (CounterPiece*)ecs_get(world, e, counter_id)) {
      c->value = counter_val;
      ecs_modified(world, e, counter_id);
    }
    piece_total++;
    if (np->kind == PIECE_KIND_DECK) card_sum += np->stack_count;
  });

  // 6. Leavers.
  for (u32 i = 0; i < net->mirror_count;) {
    if (list[i].seen) {
      ++i;
      continue;
    }
    if (alive(world, list[i].entity)) ecs_entity_destroy(world, list[i].entity);
    list[i] = list[--net->mirror_count];
  }
  // 7. Statistics.
  TableHudState* hud = tt_table_hud(world);
  hud->piece_count = piece_total;
  hud->deck_card_count = card_sum;
  // Runs last, when this call's zones and piece positions are both in place.
  tt_zones_update_visibility(world);
}

// ---- input -------------------------------------------------------------------------------------------

u32 tt_net_intent_action(EcsWorld* world, u32* deal_count) {
  TableIntent* in = tt_table_intent(world);
  u32 code = 0;
  *deal_count = 0;
  struct Map {
    u32* flag;
    u32 code;
  } maps[] = {{&in->roll_all_dice, 1}, {&in->deck_draw, 2}, {&in->deck_shuffle, 3}, {&in->turn_advance, 9},
              {&in->table_reset, 10},  {&in->spawn_d6, 11}, {&in->spawn_d20, 12},   {&in->spawn_mini, 13},
              {&in->zone_add, 14}};
  for (Map& m : maps)
    if (*m.flag) {
      if (!code) code = m.code;
      *m.flag = 0;
    }
  if (!code && in->deck_deal) {
    // A target above 4 counts as 0. Target 2 gives code 6, which stays below the 9 of the next
    // action.
    u32 target = in->deal_target <= 4 ? in->deal_target : 0;
    code = 4 + target;
    *deal_count = in->deal_count;
  }
  in->deck_deal = 0;
  if (!code && in->cube_action >= 1 && in->cube_action <= 3) code = 14 + in->cube_action;
  in->cube_action = 0;
  return code;
}

void tt_net_client_input(TtNet* net, EcsWorld* world, const TtNetLocalInput* local) {
  if (!net->is_client || !net->runtime || !net->world) return;
  // This frame's presses; the netcode keeps the running totals it sends (it takes the component's
  // presses at each tick and clears them).
  u32 add[10] = {};
  u32 deal = 0;
  // A spectator, or a player without a seat, sends its pointer but no press and no table action
  // (the intents are cleared all the same).
  const bool may = net->local_role > TT_NET_CONN_PLAYER || (net->local_role == TT_NET_CONN_PLAYER && net->local_seat < 4);
  u32 action = tt_net_intent_action(world, &deal);
  if (action && may) {
    add[7] = 1;
    net->input_action = action;
    net->input_deal = deal;
  }
  if (local && may) {
    const u32 presses[7] = {local->grab_press, local->grab_release, local->rot_left, local->rot_right,
                            local->flip,       local->roll,         local->lock_toggle};
    for (u32 k = 0; k < 7; ++k) add[k] = presses[k];
  }
  if (netcode_state(net->runtime) == NETCODE_RUNNING) {
    // A missing or non-positive dt counts as one frame at 60 Hz, so the seat timer still advances.
    net->connected_time += local && local->dt > 0 ? local->dt : 1.0f / 60.0f;
    // The seat asked for on the command line, once, shortly after connecting.
    if (!net->seat_requested && net->start_seat >= 0 && net->connected_time >= 0.45f) {
      net->seat_requested = 1;
      // Not subject to may: a player without a seat has to be able to ask for one.
      add[8] = 1;
      net->input_seat = (u32)net->start_seat;
    }
  }
  for (u32 k = 0; k < 10; ++k) net->input_counts[k] += add[k];
  // Until the own cursor ghost has arrived (on a slow link or a busy host, after the seat request
  // may be due) the presses wait for it; they would be lost otherwise.
  if (!alive(net->world, net->own_cursor)) {
    for (u32 k = 0; k < 10; ++k) net->input_carry[k] += add[k];
    return;
  }
  // Adds what was held back to this frame's presses; clearing the carry afterwards keeps them from
  // being sent twice.
  for (u32 k = 0; k < 10; ++k) add[k] += net->input_carry[k];
  memset(net->input_carry, 0, sizeof net->input_carry);
  const u64 input_id = comp(net->world, &tt_net_input_desc);
  TtNetInput in{};
  // Starts from the component as it stands, so presses the netcode has not yet taken are added to:
  // one flip in each of two frames before a tick makes 2. Starting from zero would lose the first.
  if (const TtNetInput* pending = (const TtNetInput*)ecs_get(net->world, net->own_cursor, input_id)) in = *pending;
  // Without local input the pointer keeps its last values.
  if (local) {
    in.ray_origin = local->ray_origin;
    in.ray_dir = local->ray_dir;
    in.cursor_world = local->cursor_world;
    in.lmb_held = local->lmb_held && may ? 1 : 0;
  }
  if (!may) in.board_keys = 0;
  in.mat_want = net->mat_request;
  u32* counts[10] = {&in.grab_press, &in.grab_release, &in.rot_left, &in.rot_right, &in.flip,
                     &in.roll,       &in.lock_toggle,  &in.ui_press, &in.seat_press, &in.perm_press};
  for (u32 k = 0; k < 10; ++k) *counts[k] += add[k];
  // The last action and seat are written every frame; only ui_press and seat_press count new
  // requests.
  in.ui_action = net->input_action;
  in.deal_count = net->input_deal;
  in.want_seat = net->input_seat;
  ecs_set(net->world, net->own_cursor, input_id, &in);
}
