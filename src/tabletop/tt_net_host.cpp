// The host's side of the shared table: the table mirrored into ghosts of the server world each
// frame (cursors, seats and turns, table state, hidden zones, pieces with card privacy, the board
// mat stream and the sound cues), and sending cues to the other players.
#include "tabletop/tt_net_table.h"

#include <math.h>
#include <string.h>

#include "engine/ecs/ecs_components.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_world.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "engine/netcode/net_runtime.h"
#include "engine/netcode/net_server.h"
#include "tabletop/tabletop.h"

namespace {

u64 comp(EcsWorld* w, const NetComponentDesc* d) { return ecs_component_register(w, d->size, d->align, d->name); }
u64 ghost_comp(EcsWorld* w) { return ecs_component_register(w, sizeof(NetGhost), 4, "NetGhost"); }
u64 wt_comp(EcsWorld* w) {
  return ecs_component_register(w, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform");
}

bool alive(EcsWorld* w, u64 e) { return e && ecs_is_alive(w, e); }

u64 make_ghost(EcsWorld* sw, u32 type, u32 owner) {
  u64 e = ecs_entity_new(sw);
  NetGhost g{type, 0, 0, owner};
  ecs_set(sw, e, ghost_comp(sw), &g);
  return e;
}

// A piece ghost is made with a tag of its piece's kind (figures share one), so that the ghosts of
// each kind sit in tables of their own: the netcode gathers a table again whenever one of its
// ghosts changed, and pieces of a kind tend to move together (dice rolling, cards dealt) while the
// others rest, so rolling dice no longer have every card and chip on the table gathered with them.
// The tag stays what it was made with; it only places the ghost's storage.
u64 make_piece_ghost(EcsWorld* sw, u32 owner, u32 kind) {
  static const char* const kKindTags[10] = {"TtNetKind0", "TtNetKind1", "TtNetKind2", "TtNetKind3", "TtNetKind4",
                                            "TtNetKind5", "TtNetKind6", "TtNetKind7", "TtNetKind8", "TtNetKind9"};
  u64 e = ecs_entity_new(sw);
  ecs_add(sw, e, ecs_component_register(sw, 0, 0, kKindTags[kind < 9 ? kind : 9]));
  NetGhost g{TT_NET_GHOST_PIECE, 0, 0, owner};
  ecs_set(sw, e, ghost_comp(sw), &g);
  return e;
}

// Writes a ghost's component only when its value differs from the one held: the netcode gathers
// only the ghost tables written since its last tick, so a table at rest costs it nothing.
void set_if_changed(EcsWorld* sw, u64 e, u64 id, const void* value, u32 size) {
  const void* held = ecs_get(sw, e, id);
  if (held && memcmp(held, value, size) == 0) return;
  ecs_set(sw, e, id, value);
}

// The columns of a piece table for the components the replication reads, walked row by row: each
// column's current row and its size, taken once per table. A column the table lacks has no row and
// a size of 0, so that stepping leaves it without one.
struct TableColumns {
  const u8* at[6];
  u64 size[6];
  void next() {
    for (u32 k = 0; k < 6; ++k) at[k] += size[k];
  }
};

TableColumns table_columns(const EcsTable* t, u32 first_row, u64 piece, u64 wt, u64 card, u64 die, u64 counter,
                           u64 stack) {
  const u64 ids[6] = {piece, wt, card, die, counter, stack};
  TableColumns c{};
  for (u32 k = 0; k < 6; ++k) {
    const i32 at = ecs_table_column_index(t, ids[k]);
    if (at < 0) continue;
    c.size[k] = t->columns[at].info->size;
    c.at[k] = t->columns[at].data + (u64)first_row * c.size[k];
  }
  return c;
}

TtNetRepEntry* rep_list(TtNet* net) { return (TtNetRepEntry*)net->piece_list; }

// Writes a piece ghost's new record over the one it holds; returns whether the netcode must pack it
// again (its row is to be marked changed): when the two differ in more than the pose, or their
// poses go on the wire as different words. A pose that changed by less than the wire's steps (a
// piece the physics woke and barely moved) is written without the mark: the netcode, which packs
// only the rows marked (and every row of a table whose layout changed), would pack the same words
// from either. The entry keeps the held pose's wire words, so a rotation the record already holds
// costs no packing.
static_assert(offsetof(TtNetPiece, pos) + 8 * sizeof(f32) == sizeof(TtNetPiece), "the pose ends TtNetPiece");
bool write_piece(TtNetRepEntry* en, TtNetPiece* held, const TtNetPiece& np) {
  if (memcmp(held, &np, sizeof np) == 0) {
    if (!en->pose_known) tt_net_piece_pose_to_wire(&np, en->pose_words);
    en->pose_known = 1;
    return false;
  }
  u32 w[8];
  const bool same_rot = en->pose_known && memcmp(&held->rot, &np.rot, sizeof np.rot) == 0;
  if (same_rot) {
    w[0] = (u32)tt_net_q1000(np.pos.x);
    w[1] = (u32)tt_net_q1000(np.pos.y);
    w[2] = (u32)tt_net_q1000(np.pos.z);
    memcpy(w + 3, en->pose_words + 3, 4 * sizeof(u32));
    w[7] = (u32)tt_net_q1000(np.scale);
  } else {
    tt_net_piece_pose_to_wire(&np, w);
  }
  const bool mark = !en->pose_known || memcmp(held, &np, offsetof(TtNetPiece, pos)) != 0 ||
                    memcmp(w, en->pose_words, sizeof w) != 0;
  memcpy(en->pose_words, w, sizeof w);
  en->pose_known = 1;
  memcpy(held, &np, sizeof np);
  return mark;
}

// A piece record spans ten and a half cache lines, of which the replication reads a few far apart
// (its first fields, the hand, the start of the catalog name, the custom kind, the tint and
// state); the pieces a few rows on are asked for ahead, so that the walk does not wait on each of
// them. The fields are named rather than lines counted, since every other row starts half way into
// a line. Inlined always: a call to a function made only of prefetches counts as free of effects
// to the compiler, which drops it.
constexpr i32 kPrefetchAhead = 3;
[[gnu::always_inline]] inline void prefetch_piece(const u8* p) {
  __builtin_prefetch(p);
  __builtin_prefetch(p + offsetof(TablePiece, color_index));
  __builtin_prefetch(p + offsetof(TablePiece, hand));
  __builtin_prefetch(p + offsetof(TablePiece, catalog_id));
  __builtin_prefetch(p + offsetof(TablePiece, custom_kind));
  __builtin_prefetch(p + offsetof(TablePiece, tint_rgba));
  __builtin_prefetch(p + offsetof(TablePiece, state_index));
}

// A replicated zone's rectangle with the cosine and sine of its yaw, taken once per frame rather
// than for every piece tested against it.
struct ZoneRect {
  f32 cx, cz, c, s, hx, hz;
};

ZoneRect zone_rect(const TtNetZone& z) {
  return {z.center.x, z.center.z, cosf(z.center.y), sinf(z.center.y), z.half.x, z.half.z};
}

bool zone_contains(const ZoneRect& z, f32 x, f32 zz) {
  f32 dx = x - z.cx, dz = zz - z.cz;
  f32 lx = dx * z.c - dz * z.s, lz = dx * z.s + dz * z.c;
  return fabsf(lx) <= z.hx && fabsf(lz) <= z.hz;
}

// The seats that may take turns: with a classic game the two occupied seats when exactly two are,
// else 0 and 2; without one every seat.
u32 turn_seats(u32 occupied, u32 classic) {
  if (!classic) return 0xF;
  u32 n = 0;
  for (u32 s = 0; s < 4; ++s) n += (occupied >> s) & 1;
  return n == 2 ? occupied : 0x5;
}

void cue(TtNet* net, u32 group, v3 pos, f32 vol, f32 pitch) {
  if (net->sfx_sent >= 6) return;
  net->sfx_sent++;
  tt_net_send_sfx(net, group, pos, vol, pitch);
}

// Streams the board mat to a connection that asks for it (a burst of at most 16 chunks).
void stream_mat(TtNet* net, f32 dt) {
  for (u32 b = 0; b < TT_NET_MAX_CONNS; ++b) {
    TtNetConn* c = &net->conns[b];
    c->mat_retry -= dt;
    if (!c->active || !net->mat_image || !net->mat_image_size) continue;
    u32 r = c->mat_want;
    if (r == 0 || r > net->mat_image_size) continue;
    if (r == c->mat_sent && c->mat_retry > 0) continue;
    c->mat_sent = r;
    c->mat_retry = 0.5f;
    TtMatChunk chunk;
    for (u32 off = r - 1, n = 0; off < net->mat_image_size && n < 16; off += TT_NET_MAT_CHUNK_BYTES, ++n) {
      memset(&chunk, 0, sizeof chunk);
      chunk.offset = off;
      memcpy(chunk.hash, net->mat_image_hash, 64);
      u32 len = net->mat_image_size - off < TT_NET_MAT_CHUNK_BYTES ? net->mat_image_size - off : TT_NET_MAT_CHUNK_BYTES;
      memcpy(chunk.data, net->mat_image + off, len);
      if (net->runtime) netcode_send_rpc(net->runtime, b, &tt_mat_chunk_desc, &chunk);
    }
  }
}

}  // namespace

void tt_net_set_mat_image(TtNet* net, const u8* bytes, u32 size, const char* hash64) {
  net->mat_image = bytes;
  net->mat_image_size = bytes ? size : 0;
  memset(net->mat_image_hash, 0, sizeof net->mat_image_hash);
  if (hash64) strncpy(net->mat_image_hash, hash64, 64);
}

void tt_net_send_sfx(TtNet* net, u32 group, v3 position, f32 volume, f32 pitch) {
  if (!net->online || !net->runtime || netcode_state(net->runtime) != NETCODE_RUNNING || group >= 13) return;
  TtNetSfxRpc rpc = tt_net_sfx_make(group, position, volume, pitch);
  if (net->is_client) {
    if (net->local_role >= 1 && net->local_seat < 4) netcode_send_rpc(net->runtime, NETCODE_TO_SERVER, &tt_net_sfx_rpc_desc, &rpc);
    return;
  }
  for (u32 b = 0; b < TT_NET_MAX_CONNS; ++b) {
    const TtNetConn* c = &net->conns[b];
    if (c->active && !c->local && !c->removed) netcode_send_rpc(net->runtime, b, &tt_net_sfx_rpc_desc, &rpc);
  }
}

void tt_net_replicate_table(TtNet* net, EcsWorld* world, EcsQuery* pieces, f32 dt) {
  EcsWorld* sw = net->server_world;
  if (net->is_client || !sw) return;
  net->sfx_sent = 0;
  TableGrab* grab = tt_table_grab(world);
  TableTurns* turns = tt_table_turns(world);
  u64 cursor_id = comp(sw, &tt_net_cursor_desc);

  // 1. Players and cursors.
  u32 occupied = 0, owner[4] = {}, role[4] = {};
  for (u32 b = 0; b < TT_NET_MAX_CONNS; ++b) {
    TtNetConn* c = &net->conns[b];
    if (!c->active) continue;
    if (c->local) {
      c->seat = turns->view_seat <= 3 ? turns->view_seat : 0;
      c->cursor_world[0] = grab->table_point.x;
      c->cursor_world[1] = grab->table_point.y;
      c->cursor_world[2] = grab->table_point.z;
      c->held_piece = grab->held;
      net->local_seat = c->seat;
      net->local_role = c->role;
    }
    if (!c->removed && c->seat < 4) {
      occupied |= 1u << c->seat;
      owner[c->seat] = b + 1;
      role[c->seat] = c->role;
    }
    if (alive(sw, c->cursor_entity)) {
      TtNetCursor cur{};
      cur.pos = v3{c->cursor_world[0], c->cursor_world[1], c->cursor_world[2]};
      if (c->removed) {
        cur.seat = TT_NET_NO_SEAT;
        cur.conn_id = b | TT_NET_CONN_REMOVED;
      } else {
        cur.seat = c->seat;
        cur.role = c->role;
        cur.grabbing = c->held_piece ? 1 : 0;
        cur.conn_id = b;
      }
      memcpy(cur.name_bytes, c->name.text, c->name.length < 32 ? c->name.length : 31);
      set_if_changed(sw, c->cursor_entity, cursor_id, &cur, sizeof cur);
    }
  }

  // 2. Turns.
  turns->seat_mask = occupied;
  u32 allowed = turn_seats(occupied, turns->classic);
  for (u32 i = 0; i < 4 && !((allowed >> (turns->turn_seat & 3)) & 1); ++i) turns->turn_seat = (turns->turn_seat + 1) % 4;
  turns->turn_seat &= 3;

  // 3. Table state.
  if (!alive(sw, net->table_ghost)) net->table_ghost = make_ghost(sw, TT_NET_GHOST_TABLE, 0);
  const TableStyle* style = tt_table_style(world);
  const TableHudState* hud = tt_table_hud(world);
  const TableGrid* grid = tt_table_grid(world);
  TtNetTableState ts{};
  ts.current_turn = turns->turn_seat;
  ts.classic_game = turns->classic;
  ts.cube_state = (turns->cube_power & 7) | (turns->cube_owner & 7) << 3 | (turns->cube_offered & 7) << 6 |
                  (turns->cube_winner & 7) << 9 | (turns->rolled ? 1u : 0u) << 12;
  ts.round = turns->round;
  ts.table_shape = style->shape;
  ts.table_size = style->size;
  ts.table_frame = style->frame;
  ts.table_surface = style->surface;
  ts.mat_index = hud->mat_index;
  ts.mat_mm = hud->mat_tile > 0 ? (u32)(hud->mat_tile * 1000.0f + 0.5f) : 0;
  ts.mat_align = hud->mat_aligned;
  ts.grid_mode = grid->mode;
  ts.snap_enabled = grid->snap ? 1 : 0;
  ts.grid_terrain_snap = grid->terrain_snap ? 1 : 0;
  ts.grid_cell_um = grid->cell > 0 ? (u32)(grid->cell * 1000000.0f + 0.5f) : 0;
  ts.room_preset = style->room % 6;
  ts.no_rim = style->no_rim ? 1 : 0;
  ts.clock_mode = net->clock_mode % 3;
  ts.clock_remaining_ms = net->clock_remaining_ms;
  ts.clock_paused = net->clock_paused ? 1 : 0;
  for (u32 s = 0; s < 4; ++s) {
    ts.seat_owner[s] = owner[s];
    ts.seat_role[s] = role[s];
  }
  // 4. Custom mat.
  if (hud->mat_index == 12 && net->mat_image && net->mat_image_size) {
    ts.mat_bytes = net->mat_image_size;
    memcpy(ts.mat_hash, net->mat_image_hash, 64);
  }
  set_if_changed(sw, net->table_ghost, comp(sw, &tt_net_table_state_desc), &ts, sizeof ts);
  stream_mat(net, dt);

  // 5. Zones.
  const TableZones* zones = tt_table_zones(world);
  TtNetZone rz[16];
  u32 nz = 0;
  for (u32 i = 0; i < zones->zone_count && nz < 16; ++i) {
    const TableZone& z = zones->zones[i];
    if (z.kind != TT_ZONE_HIDDEN) continue;
    TtNetZone& o = rz[nz];
    o.kind = 1;
    o.seat = (u32)z.seat;
    o.center = v3{z.center[0], z.yaw, z.center[1]};
    o.half = v3{z.half[0], 0, z.half[1]};
    if (nz >= net->zone_count || !alive(sw, net->zone_ghosts[nz])) net->zone_ghosts[nz] = make_ghost(sw, TT_NET_GHOST_ZONE, 0);
    set_if_changed(sw, net->zone_ghosts[nz], comp(sw, &tt_net_zone_desc), &o, sizeof o);
    nz++;
  }
  for (u32 i = net->zone_count; i-- > nz;)
    if (alive(sw, net->zone_ghosts[i])) ecs_entity_destroy(sw, net->zone_ghosts[i]);
  net->zone_count = nz;

  // 6. Pieces.
  // Every entry's seen flag is clear here: the leavers' pass of the previous frame cleared the
  // flags of the entries it kept (a new entry starts cleared).
  TtNetRepEntry* list = rep_list(net);
  ZoneRect rects[16];
  for (u32 z = 0; z < nz; ++z) rects[z] = zone_rect(rz[z]);
  const u64 piece_id = tt_table_piece_id(world), wt_id = wt_comp(world);
  const u64 card_id = tt_card_piece_id(world), die_id = tt_die_piece_id(world);
  const u64 counter_id = tt_counter_piece_id(world), stack_id = tt_card_stack_id(world);
  const u64 net_piece_id = comp(sw, &tt_net_piece_desc), private_id = comp(sw, &tt_net_card_private_desc);
  u32 next_guess = 0;
  const EcsTable* ghost_table = nullptr;
  i32 ghost_col = -1;
  bool ghost_private = false;
  EcsIter it;
  ecs_query_iter(&it, pieces);
  while (ecs_iter_next(&it)) {
    // Every row of a matched table has the same components: their columns are found once per
    // table, not by an entity lookup per component and piece.
    TableColumns cols =
        table_columns(it.table, (u32)it.first_row, piece_id, wt_id, card_id, die_id, counter_id, stack_id);
    if (!cols.at[0] || !cols.at[1]) continue;
    for (i32 r = 0; r < it.count; ++r, cols.next()) {
      const TablePiece* p = (const TablePiece*)cols.at[0];
      if (r + kPrefetchAhead < it.count) prefetch_piece(cols.at[0] + kPrefetchAhead * cols.size[0]);
      const WorldTransform* wt = (const WorldTransform*)cols.at[1];
      const CardPiece* card = (const CardPiece*)cols.at[2];
      const DiePiece* die = (const DiePiece*)cols.at[3];
      const CounterPiece* counter = (const CounterPiece*)cols.at[4];
      const CardStack* stack = (const CardStack*)cols.at[5];
      // 6.1 Hidden seat.
      u32 hidden_seat = 0;
      if (!p->hand)
        for (u32 z = 0; z < nz; ++z)
          if (zone_contains(rects[z], wt->position.x, wt->position.z)) {
            hidden_seat = rz[z].seat + 1;
            break;
          }
      // 6.2 Privacy. A piece in a seat's hidden zone keeps its die and counter values for that
      // seat's player alone, like a face-up card there.
      u32 own = 0, priv = 0, face = 0, public_card = TT_NET_PUBLIC_CARD_HIDDEN;
      if (card) {
        face = card->card;
        if (p->hand >= 1 && p->hand <= 4) {
          own = owner[p->hand - 1];
          priv = own != 0;
        } else if (hidden_seat) {
          if (owner[hidden_seat - 1] && p->face_up) {
            own = owner[hidden_seat - 1];
            priv = 1;
          }
        } else if (p->face_up) {
          public_card = face;
        }
      } else if (hidden_seat && owner[hidden_seat - 1] && (die || counter)) {
        own = owner[hidden_seat - 1];
        priv = 1;
      }
      // 6.3 Entry.
      // The query gives the pieces in the order of the last frame: the entry after the last one
      // found is tried first.
      TtNetRepEntry* en = nullptr;
      if (next_guess < net->piece_count && list[next_guess].piece_id == p->piece_id) en = &list[next_guess];
      for (u32 i = 0; !en && i < net->piece_count; ++i)
        if (list[i].piece_id == p->piece_id) en = &list[i];
      if (en) next_guess = (u32)(en - list) + 1;
      // The ghost's record: alive when there is one (ecs_is_alive's test), looked up once.
      const EcsEntityRecord* gr = en && en->ghost ? ecs_entity_record(sw, en->ghost) : nullptr;
      if (en && en->owner != own && gr) {
        ecs_entity_destroy(sw, en->ghost);
        en->ghost = 0;
        gr = nullptr;
      }
      if (!en) {
        if (net->piece_count >= TT_NET_MAX_PIECES) continue;
        en = &list[net->piece_count++];
        memset(en, 0, sizeof *en);
        en->piece_id = p->piece_id;
      }
      en->owner = own;
      if (!gr) {
        en->ghost = make_piece_ghost(sw, own, p->kind);
        gr = ecs_entity_record(sw, en->ghost);
      }
      en->seen = 1;
      // 6.4 - 6.8 The replicated record.
      TtNetPiece np;  // every field is set below
      np.piece_id_lo = (u32)p->piece_id;
      np.piece_id_hi = (u32)(p->piece_id >> 32);
      np.kind = p->kind;
      np.color_index = p->color_index;
      u32 rolling = die && die->rolling ? 1 : 0;
      u32 flags = 0;
      if (p->locked) flags |= TT_NET_PIECE_LOCKED;
      if (p->face_up) flags |= TT_NET_PIECE_FACE_UP;
      if (p->hand) flags |= TT_NET_PIECE_IN_HAND;
      if (hidden_seat) flags |= TT_NET_PIECE_IN_HIDDEN_ZONE;
      if (p->is_terrain) flags |= TT_NET_PIECE_IS_TERRAIN;
      if (p->origin_at_base) flags |= TT_NET_PIECE_ORIGIN_AT_BASE;
      if (rolling) flags |= TT_NET_PIECE_ROLLING;
      np.flags = flags;
      np.hand_seat = p->hand;
      np.hidden_seat = hidden_seat;
      np.stack_count = p->stack_count;
      np.custom_kind = TT_NET_CUSTOM_NONE;
      u64 h = tt_net_catalog_hash(p->catalog_id.value);
      if ((p->custom_kind == 1 || p->custom_kind == 2) && p->asset_hash.value[0]) {
        np.custom_kind = p->custom_kind;
        h = tt_net_catalog_hash(p->asset_hash.value);
      }
      np.catalog_hash_lo = (u32)h;
      np.catalog_hash_hi = (u32)(h >> 32);
      np.mesh_index = p->mesh_index;
      if (p->kind == PIECE_KIND_TERRAIN && np.custom_kind == 0) {
        const char* id = p->catalog_id.value;
        np.mesh_index = (strlen(id) > 6 && strncmp(id, "tile-", 5) == 0 && id[5] >= '0' && id[5] <= '3') ? (u32)(id[5] - '0')
                                                                                                       : 255;
      }
      u32 die_value = die ? die->value : 0;
      i32 counter_val = counter ? counter->value : 0;
      np.die_sides = die ? die->sides : 0;
      np.die_value = hidden_seat ? 0 : die_value;
      np.counter_val = hidden_seat ? 0 : counter_val;
      np.card_back = p->card_back;
      np.public_card = public_card;
      bool plain = !hidden_seat && !p->hand && !(card && public_card == TT_NET_PUBLIC_CARD_HIDDEN);
      np.state_index = plain ? p->state_index : 0;
      np.tint_rgba = plain ? p->tint_rgba : 0;
      np.pos = wt->position;
      np.rot = wt->rotation;
      np.scale = p->user_scale > 0 ? p->user_scale : 1.0f;
      // The ghost's held record and whether it holds the private part, by one entity lookup (the
      // plain calls while the server world defers its changes, which they also see).
      EcsTable* gt = gr && !sw->deferring ? gr->table : nullptr;
      bool held_private = false;
      if (gt) {
        // The piece ghosts sit in a few tables (by kind, with or without the private part): their
        // column and whether they hold the private part are looked up once per table met, not
        // once per piece.
        if (gt != ghost_table) {
          ghost_table = gt;
          ghost_col = ecs_table_column_index(gt, net_piece_id);
          ghost_private = ecs_table_has(gt, private_id) != 0;
        }
        const i32 col = ghost_col;
        held_private = ghost_private;
        // A held record that differs is overwritten in place and its row marked changed, as
        // ecs_set does for a component the entity has: the netcode then packs only the rows
        // marked, not every ghost of the table (a mark of the whole column would make it).
        TtNetPiece* held = col >= 0 ? (TtNetPiece*)ecs_table_column_row(gt, gr->row, col) : nullptr;
        if (!held) {
          ecs_set(sw, en->ghost, net_piece_id, &np);
          en->pose_known = 0;
        } else if (write_piece(en, held, np)) {
          ecs_table_mark_row_changed(sw, gt, col, gr->row);
        }
      } else {
        set_if_changed(sw, en->ghost, net_piece_id, &np, sizeof np);
        en->pose_known = 0;
        held_private = ecs_has(sw, en->ghost, private_id) != 0;
      }
      if (priv) {
        TtNetCardPrivate cp{};
        cp.private_card_plus_1 = card ? face + 1 : 0;
        cp.custom_deck = card ? p->custom_deck : 0;
        cp.die_value = die_value;
        cp.counter_val = counter_val;
        set_if_changed(sw, en->ghost, private_id, &cp, sizeof cp);
      } else if (held_private) {
        ecs_remove(sw, en->ghost, private_id);
      }
      // 6.9 Sound cues.
      f32 knock = p->kind == PIECE_KIND_DIE && die ? die->sfx_cd
                  : (p->kind == PIECE_KIND_DECK && stack) ? stack->shuffle_time
                                                          : 0.0f;
      if (net->replicated_once) {
        v3 at = wt->position;
        if (!en->cue_init) {
          if (p->kind < 2 && !p->hand) cue(net, 0, at, 0.68f, 1.0f);
        } else {
          if (p->kind < 2 && en->face_up != p->face_up) cue(net, 2, at, 0.72f, 1.0f);
          if (en->hand != p->hand) cue(net, p->hand ? 1 : 0, at, 0.6f, 1.0f);
          if (en->hidden_seat != hidden_seat) cue(net, hidden_seat ? 9 : 10, at, 0.55f, 1.05f);
          if (die) {
            if (rolling && !en->rolling) cue(net, die->sides == 2 ? 11 : 5, at, 0.75f, 1.0f);
            else if (rolling && en->knock <= 0.055f && knock > 0.055f) cue(net, 4, at, 0.55f, 1.0f);
            else if (!rolling && en->rolling) cue(net, 4, at, 0.65f, 0.95f);
          }
          if (counter && counter_val != en->counter_val)
            cue(net, 7, at, 0.45f, counter_val > en->counter_val ? 1.18f : 0.9f);
          if (p->kind == PIECE_KIND_DECK && knock > 0.65f && en->knock <= 0.05f) cue(net, 3, at, 0.78f, 1.0f);
        }
      }
      en->cue_init = 1;
      en->face_up = p->face_up;
      en->hand = p->hand;
      en->hidden_seat = hidden_seat;
      en->stack_count = p->stack_count;
      en->rolling = rolling;
      en->die_value = die_value;
      en->counter_val = counter_val;
      en->knock = knock;
    }
  }

  // 7. Leavers. The kept entries' seen flags are cleared for the next frame in the same pass.
  for (u32 i = 0; i < net->piece_count;) {
    if (list[i].seen) {
      list[i].seen = 0;
      ++i;
      continue;
    }
    if (alive(sw, list[i].ghost)) ecs_entity_destroy(sw, list[i].ghost);
    list[i] = list[--net->piece_count];
  }

  // 8. Turn clock.
  if (net->replicated_once && net->clock_mode != 0 && net->clock_remaining_ms == 0 && net->last_clock_ms != 0)
    cue(net, 11, v3{0, 0, 0}, 0.85f, 0.85f);
  net->last_clock_ms = net->clock_remaining_ms;
  net->replicated_once = 1;
}
