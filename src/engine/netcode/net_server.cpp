// The netcode server's creation, connection rows and teardown.
#include "engine/netcode/net_server.h"

#include "engine/netcode/net_server_gather.h"
#include "engine/netcode/net_server_intake.h"
#include "engine/netcode/net_server_phases.h"
#include "engine/netcode/net_field.h"
#include "engine/netcode/net_lagcomp.h"
#include "engine/netcode/net_page.h"
#include "engine/netcode/net_page_subscriptions.h"
#include "engine/netcode/net_server_tiles.h"

#include <math.h>
#include <string.h>

#include "engine/ecs/ecs_components.h"
#include "engine/ecs/ecs_resources.h"
#include "engine/ecs/ecs_system.h"
#include "engine/ecs/ecs_world.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

// ---------------------------------------------------------------------------------------------
// Helpers

static void* server_alloc(const NetcodeServer* s, u64 size) { return s->alloc->alloc(s->alloc->ctx, size ? size : 16, 16, 1); }
// Null is skipped here, so teardown can pass pointers that were not allocated, such as the data of
// a page no ghost has used.
static void server_release(const NetcodeServer* s, void* p) {
  if (p) s->alloc->free(s->alloc->ctx, p);
}

// The cached queries have no removal in the ECS: take the pool's out of the world's list.
static void forget_cached_query(EcsWorld* world, EcsQuery* query) {
  // The world keeps the address of a query that lives inside the pools array, so the entry must go
  // before that array is released. The later entries move down one place, which keeps their order.
  for (i32 i = 0; i < world->cached_query_count; ++i) {
    if (world->cached_queries[i] != query) continue;
    for (i32 j = i + 1; j < world->cached_query_count; ++j) world->cached_queries[j - 1] = world->cached_queries[j];
    world->cached_query_count--;
    return;
  }
}

// Adapter for the input source's report callback: the untyped context must be the server, and the
// ghost pointer must point at a NetGhost.
static void report_sanitized(void* context, const void* net_ghost) {
  netcode_server_count_input((NetcodeServer*)context, (const NetGhost*)net_ghost);
}

// Body of the net_rpcs_done system. It reaches the server through the resource instead of a
// captured pointer, so the system can stay defined in the world after the server is gone.
static void rpcs_done_body(EcsSystemRun* run) {
  // A run may be split into parts; letting part 0 alone continue releases the phase once per run.
  if (run->part != 0) return;
  NetcodeServerRpcs* rpcs = (NetcodeServerRpcs*)run->resources[0];
  // Teardown clears both the holder's server pointer and the resource, so either one being null
  // means there is nothing to release.
  if (!rpcs || !rpcs->server) return;
  NetcodeServer* s = rpcs->server;
  net_rpc_release_phase(&s->rpcs, s->world, &s->limiter);
}

// Widens the cell edge by a quarter until the cell count fits the cap. With 16384 ghosts the cap
// is 32768: a 4000 by 100 by 4000 space at edge 32 gives 125 x 4 x 125 = 62500 cells, so the edge
// becomes 40 and 100 x 3 x 100 = 30000 fits. The return value is the edge in effect, which can be
// larger than the one asked for.
f32 netcode_server_grid_cells(const f32 play_space[6], f32 edge, bool tiles, u32 max_ghosts, i32 out_counts[3]) {
  // Two cells per ghost, with a floor of 4096 that applies up to 2048 ghosts. The 64-bit factor
  // keeps the doubling from wrapping.
  u64 cap = 2ull * max_ghosts > NET_SERVER_GRID_MIN_CELLS ? 2ull * max_ghosts : NET_SERVER_GRID_MIN_CELLS;
  u64 counts[3];
  for (;;) {
    for (u32 a = 0; a < 3; ++a) {
      f64 extent = (f64)play_space[3 + a] - (f64)play_space[a];
      counts[a] = (u64)ceil(extent / (f64)edge);
      // A flat axis still needs one cell; a count of 0 would make the product 0 and pass the cap
      // test with an empty grid.
      if (counts[a] < 1) counts[a] = 1;
    }
    // Flattened before the product is tested, so the height of the play space does not push the
    // tile edge up.
    if (tiles) counts[1] = 1;
    if (counts[0] * counts[1] * counts[2] <= cap) break;
    edge *= NET_SERVER_GRID_GROWTH;
  }
  // The cap bounds the product, not a single axis: a 64000 by 32 by 32 space at edge 32 has 2000 x
  // 1 x 1 cells, which passes the cap and is then cut to 1024 on x. The edge is returned as it
  // was.
  for (u32 a = 0; a < 3; ++a)
    out_counts[a] = counts[a] > (u64)NET_SERVER_GRID_MAX_AXIS ? NET_SERVER_GRID_MAX_AXIS : (i32)counts[a];
  return edge;
}

// ---------------------------------------------------------------------------------------------
// Creation

static void make_pools(NetcodeServer* s) {
  // Needs the type table with its component ids and word counts filled in, so it runs after
  // net_ghost_types_init. The array must not move afterwards, because the world holds the
  // addresses of the queries inside it.
  s->pools = (NetGhostTypePool*)server_alloc(s, sizeof(NetGhostTypePool) * s->type_count);
  // Rounded up, so 100 ghosts take 2 pages. Each type gets enough pages for max_ghosts, which lets
  // a single type hold every ghost.
  u32 pages = (s->max_ghosts + NET_SERVER_PAGE_SLOTS - 1) / NET_SERVER_PAGE_SLOTS;
  u32 first = 0;
  for (u32 t = 0; t < s->type_count; ++t) {
    NetGhostTypePool* p = &s->pools[t];
    const NetGhostCodec* c = &s->types[t];
    p->pages = pages;
    // Types occupy consecutive ranges of one server-wide page numbering. With 16384 ghosts each
    // type has 256 pages, so type 2 starts at page 512.
    p->first_page = first;
    first += pages;
    p->page_words = c->W * NET_SERVER_PAGE_SLOTS;
    p->free_slots = (u32*)server_alloc(s, 4ull * pages * NET_SERVER_PAGE_SLOTS);
    p->slot_ghost = (u32*)server_alloc(s, 4ull * pages * NET_SERVER_PAGE_SLOTS);
    // Holds page pointers alone; the state words of a page are allocated when the page is first
    // used.
    p->page_data = (u32**)server_alloc(s, sizeof(u32*) * pages);
    EcsTerm terms[1 + NET_MAX_COMPONENTS];
    // NetGhost is term 0 and component k of the type is term 1 + k; code reading the query's
    // columns has to apply the same shift.
    terms[0] = EcsTerm{(i32)sizeof(NetGhost), 4, "NetGhost", (u16)ECS_ACCESS_INOUT, (i16)ECS_OPER_AND, ECS_TERM_COMPONENT};
    u32 n = c->type.component_count;
    for (u32 k = 0; k < n; ++k) {
      const NetComponentDesc* d = c->type.components[k];
      // Bit k of the mask belongs to component k. An optional component does not keep an entity
      // out of the query, so its column can be absent from a matched table.
      bool optional = (c->type.optional_components >> k) & 1u;
      terms[1 + k] = EcsTerm{(i32)d->size, d->align, d->name, (u16)(optional ? ECS_ACCESS_DEFAULT : ECS_ACCESS_IN),
                             (i16)(optional ? ECS_OPER_OPTIONAL : ECS_OPER_AND), ECS_TERM_COMPONENT};
    }
    ecs_query_init(&p->query, s->world, terms, (i32)(1 + n));
    // From here the world's list refers to this query, until forget_cached_query removes it at
    // teardown.
    ecs_query_cache(&p->query);
    p->query_made = 1;
  }
  // Rows of a component only one type of the server packs are tracked: the items phase then packs
  // only the rows ecs_set wrote while nothing else changed the table.
  for (u32 t = 0; t < s->type_count; ++t) {
    const NetGhostCodec* c = &s->types[t];
    // A type without components starts untracked, as there are no rows of state to mark.
    bool tracked = c->type.component_count > 0;
    for (u32 k = 0; k < c->type.component_count && tracked; ++k) {
      // Counts the uses across all types, this one included, so 1 means no sharing. If two types
      // both carry a component, the count is 2 and both types go untracked.
      u32 uses = 0;
      for (u32 o = 0; o < s->type_count; ++o)
        for (u32 j = 0; j < s->types[o].type.component_count; ++j) uses += s->types[o].component_ids[j] == c->component_ids[k];
      tracked = uses == 1;
    }
    // One refusal by the ECS makes the whole type untracked and ends the loop, so rows_tracked
    // means that every component of the type is marked.
    for (u32 k = 0; k < c->type.component_count && tracked; ++k)
      tracked = ecs_component_track_rows(s->world, c->component_ids[k], s);
    s->pools[t].rows_tracked = tracked;
  }
  s->page_count = first;
  // The reverse of first_page: it gives the type of a server-wide page number. Teardown uses it to
  // pick the free list for a history image.
  s->page_type = (u32*)server_alloc(s, 4ull * first);
  for (u32 t = 0; t < s->type_count; ++t)
    for (u32 pg = 0; pg < s->pools[t].pages; ++pg) s->page_type[s->pools[t].first_page + pg] = t;
}

static void check_positions(NetcodeServer* s) {
  for (u32 t = 0; t < s->type_count; ++t) {
    const NetGhostType* ty = &s->types[t].type;
    if (!ty->positioned) continue;
    // The component index is checked before it is used as a subscript. The 12 bytes are the three
    // f32 of a position, so an offset of 4 needs a component of at least 16 bytes.
    bool inside = ty->position_component < ty->component_count &&
                  ty->components[ty->position_component]->size >= ty->position_offset + 12;
    QX_ASSERTF(inside, "netcode: ghost type % names a position outside its components", ty->name);
    // One positioned type is enough to give the whole server a grid.
    s->positioned = 1;
  }
}

// Reads the tiles flag, max_ghosts, max_connections and max_relevant from the server, so creation
// must have set all four before this call.
static void make_grid(NetcodeServer* s, const NetcodeServerDesc* d) {
  const f32* ps = d->play_space;
  QX_ASSERTF(ps[3] > ps[0] && ps[4] > ps[1] && ps[5] > ps[2],
             "netcode: positioned ghost types need NetcodeServerDesc.play_space");
  f32 edge = s->tiles ? d->tile_size : (d->grid_cell > 0.0f ? d->grid_cell : NET_SERVER_DEFAULT_GRID_CELL);
  // The edge is stored as returned, after any widening, so grid_edge can differ from the
  // descriptor's value with tiles as well as without.
  s->grid_edge = netcode_server_grid_cells(ps, edge, s->tiles, s->max_ghosts, s->grid_cells);
  SpatialGridDesc gd = {};
  gd.min = v3{ps[0], ps[1], ps[2]};
  gd.max = v3{ps[3], ps[4], ps[5]};
  gd.cells[0] = s->grid_cells[0];
  gd.cells[1] = s->grid_cells[1];
  gd.cells[2] = s->grid_cells[2];
  gd.payload_size = 0;
  gd.refine_above = s->tiles ? 0 : NET_SERVER_GRID_REFINE;
  spatial_grid_init(&s->grid, &gd, (i32)s->max_ghosts, (i32)NET_SERVER_MAX_LANES, s->alloc);
  s->grid_ids = (u64*)server_alloc(s, 8ull * s->max_ghosts);
  s->grid_positions = (f32*)server_alloc(s, 12ull * s->max_ghosts);
  // Ghost index 0 means not yet replicated, so tables addressed by ghost index have max_ghosts + 1
  // entries, while plain lists of ghosts need just max_ghosts.
  s->grid_place = (u32*)server_alloc(s, 4ull * (s->max_ghosts + 1u));
  // Filling with 0xFF bytes makes each entry 0xFFFFFFFF, which is NET_SERVER_NO_ROW: no ghost has
  // a place in the grid yet.
  memset(s->grid_place, 0xFF, 4ull * (s->max_ghosts + 1u));
  s->moved = (u32*)server_alloc(s, 4ull * (s->max_ghosts + 1u));
  s->grid_movers = (u32*)server_alloc(s, 4ull * s->max_ghosts);
  s->grid_mover_positions = (f32*)server_alloc(s, 12ull * s->max_ghosts);
  s->relevant = (u32*)server_alloc(s, 4ull * s->max_relevant * s->max_connections);
}

// The order of the steps matters: types before the codebook is bound, the codebook before its
// hash, the limits before make_grid, the RPC registry before the limiter that takes its count, and
// the tiles before the page cache that asks whether they exist.
NetcodeServer* netcode_server_create(const NetcodeServerDesc* d) {
  QX_ASSERTF(d->world && d->registry && d->alloc, "netcode_server_create: world, registry and alloc are required");
  // Much of the record is not written here, and accept reads in_use from rows nobody has set, so
  // this code depends on the allocator handing out zeroed memory.
  NetcodeServer* s = (NetcodeServer*)d->alloc->alloc(d->alloc->ctx, sizeof(NetcodeServer), 16, 1);
  s->world = d->world;
  s->alloc = d->alloc;
  // History entries run from 0 to 63, so 255 cannot be mistaken for one and marks a tick without
  // an entry.
  memset(s->tick_entry, 255, sizeof s->tick_entry);

  const NetRegistry* reg = d->registry;
  // A change word keeps the type in its low 8 bits of the high word, so a type index above 255
  // would run into the scene bits.
  QX_ASSERTF(reg->ghost_type_count <= NET_MAX_GHOST_TYPES, "netcode: at most 256 ghost types");
  s->type_count = reg->ghost_type_count;
  u32 max_ghosts = d->max_ghosts ? d->max_ghosts : NET_SERVER_DEFAULT_MAX_GHOSTS;
  // The limit is 2^23 - 1 because grid_place packs the lane above bit 23 and the place below it.
  // With 128 lanes that takes 30 bits, which also keeps a packed value apart from
  // NET_SERVER_NO_ROW.
  QX_ASSERTF(max_ghosts <= NET_SERVER_MAX_GHOSTS, "netcode: max_ghosts % above %", max_ghosts, NET_SERVER_MAX_GHOSTS);
  s->max_ghosts = max_ghosts;
  s->max_connections = d->max_connections ? d->max_connections : NET_SERVER_DEFAULT_CONNECTIONS;
  s->item_limit = NET_SERVER_ITEM_LIMIT;
  s->writer_limit = NET_SERVER_WRITER_LIMIT;

  // The component, the type table, the codebook and the hash a hello must carry.
  s->ghost_id = ecs_component_register(s->world, sizeof(NetGhost), alignof(NetGhost), "NetGhost");
  Allocator* alloc = (Allocator*)d->alloc;
  s->types = (NetGhostCodec*)server_alloc(s, sizeof(NetGhostCodec) * (s->type_count ? s->type_count : 1));
  net_ghost_types_init(s->types, reg->ghost_types, s->type_count, s->world, alloc);
  net_codes_init(&s->codebook, reg, d->codebook, d->codebook_record != 0, alloc);
  net_codes_bind(&s->codebook, s->types, s->type_count);
  s->registry_hash = net_registry_hash(&s->codebook);

  make_pools(s);

  // Per-ghost encoding slot size: the largest bound within the item limit, rounded up to 16.
  u32 slot_size = 16;
  bool blocks = false;
  for (u32 t = 0; t < s->type_count; ++t) {
    u32 bound = net_block_worst_item(s->types[t].F, s->types[t].W);
    // A type whose worst item passes 1024 bytes calls for block streams and is left out of the
    // slot size, so one large type does not enlarge the slot of every ghost.
    if (bound > NET_SERVER_ITEM_LIMIT) {
      blocks = true;
      continue;
    }
    // Rounds up to a multiple of 16: a bound of 100 gives 112. The item limit is itself such a
    // multiple, so the result stays within 1024.
    u32 rounded = (bound + 15) & ~15u;
    if (rounded > slot_size) slot_size = rounded;
  }
  s->encode_slot_size = slot_size;

  u64 ghosts1 = (u64)max_ghosts + 1;
  // Aligned to 64 so that each 64-byte slot sits in exactly one cache line.
  s->slots = (NetGhostSlot*)s->alloc->alloc(s->alloc->ctx, sizeof(NetGhostSlot) * ghosts1, 64, 1);
  s->change_words = (u64*)server_alloc(s, 8 * ghosts1);
  s->live = (u32*)server_alloc(s, 4 * ghosts1);
  s->unpositioned = (u32*)server_alloc(s, 4 * ghosts1);
  s->lane_counts = (u32*)server_alloc(s, 4ull * 2 * NET_SERVER_MAX_LANES);
  // Index 0 is not handed out, so max_ghosts places are enough for all the indices that can be
  // free at once.
  s->free_ring = (u32*)server_alloc(s, 4ull * max_ghosts);
  s->input_rings = (NetInputRing**)server_alloc(s, sizeof(NetInputRing*) * ghosts1);
  s->input_ring_capacity = (u32*)server_alloc(s, 4 * ghosts1);
  s->positions = (f32*)server_alloc(s, 12 * ghosts1);
  s->connections = (NetServerConnection*)server_alloc(s, sizeof(NetServerConnection) * s->max_connections);
  // Each history entry has a pointer for every server-wide page. One type at 16384 ghosts costs 64
  // x 256 pointers, or 128 KiB where a pointer is 8 bytes.
  for (u32 h = 0; h < NET_SERVER_HISTORY; ++h)
    s->history[h].pages = (NetPageImage**)server_alloc(s, sizeof(NetPageImage*) * s->page_count);
  s->dirty_pages = (u8*)server_alloc(s, s->page_count);
  s->image_pages = (u32*)server_alloc(s, 4ull * s->page_count);
  // One list head per type and lane, the type's lanes side by side. release_image and teardown
  // depend on this layout and on the same minimum of one type.
  s->free_images = (NetPageImage**)server_alloc(s, sizeof(NetPageImage*) * (s->type_count ? s->type_count : 1) *
                                                       NET_SERVER_MAX_LANES);
  s->stats = (u64*)server_alloc(s, 8ull * NET_SERVER_MAX_LANES * NET_SERVER_STATS);
  s->kill_list = (u32*)server_alloc(s, 4 * ghosts1);
  s->captured = (u32*)server_alloc(s, 4 * ghosts1);
  s->growth_queue = (u32*)server_alloc(s, 4ull * s->max_connections);
  s->chunk_capacity = NET_SERVER_CHUNK_START;
  s->chunks = (NetGatherChunk*)server_alloc(s, sizeof(NetGatherChunk) * NET_SERVER_CHUNK_START);
  s->page_list = (u32*)server_alloc(s, 4ull * s->page_count);
  s->changed_pages = (u8*)server_alloc(s, s->page_count);
  s->lane_ranges = (u32*)server_alloc(s, 4ull * 3 * NET_SERVER_MAX_LANES);
  s->grid_inputs = (SpatialGridInput*)server_alloc(s, sizeof(SpatialGridInput) * NET_SERVER_MAX_LANES);

  // Tile weights: all five defaults unless tile_far is set.
  if (d->tile_far > 0.0f) {
    // With tile_far set, all five values are taken as they are: a zero in one of the other four
    // stays zero and gets no default.
    s->tile_near = d->tile_near, s->tile_far = d->tile_far, s->tile_near_scale = d->tile_near_scale;
    s->tile_far_scale = d->tile_far_scale, s->tile_beyond_scale = d->tile_beyond_scale;
  } else {
    s->tile_near = 10.0f, s->tile_far = 50.0f, s->tile_near_scale = 1.0f;
    s->tile_far_scale = 0.2f, s->tile_beyond_scale = 0.1f;
  }
  s->relevant_hold = d->relevant_hold ? d->relevant_hold : NET_SERVER_DEFAULT_RELEVANT_HOLD;
  s->max_relevant = d->max_relevant ? d->max_relevant : NET_SERVER_DEFAULT_MAX_RELEVANT;
  s->tiles = d->tile_size > 0.0f ? 1 : 0;

  // Sets the positioned flag that decides whether the grid exists, so it must come before the test
  // below and before the tiles are created.
  check_positions(s);
  if (s->positioned) make_grid(s, d);

  // Inputs: the source record and one input-applying system per type with an input.
  s->input_source.lookup_context = s;
  s->input_source.lookup = netcode_server_input_ring;
  s->input_source.report = report_sanitized;
  s->input_source.entity_map.context = s;
  s->input_source.entity_map.ghost_from_entity = netcode_server_ghost_from_entity;
  s->input_source.entity_map.entity_from_ghost = netcode_server_entity_from_ghost;
  s->input_systems = (i32*)server_alloc(s, 4ull * (s->type_count ? s->type_count : 1));
  net_input_register_types(s->world, &s->input_source, s->types, s->type_count, s->input_systems);

  // RPCs: the registry, the resource the release system reads, the system and the limits.
  net_rpc_registry_init(&s->rpcs, reg->rpc_types, reg->rpc_type_count, s->world, alloc, 0);
  // Looked up first because an earlier server in the same world may already have declared the
  // name; the resource outlasts the server that declared it.
  s->rpc_resource = ecs_resource_find(s->world, "NetcodeServerRpcs");
  if (!s->rpc_resource) s->rpc_resource = ecs_resource_declare(s->world, "NetcodeServerRpcs");
  // The holder is part of the server record, so the resource points into memory that teardown
  // frees. Teardown therefore unsets the resource first.
  s->rpc_holder.server = s;
  ecs_resource_set(s->world, s->rpc_resource, &s->rpc_holder);
  EcsTerm rpc_terms[1] = {EcsTerm{0, 0, "NetcodeServerRpcs", (u16)ECS_ACCESS_IN, (i16)ECS_OPER_AND, ECS_TERM_RESOURCE}};
  EcsSystem* done = ecs_system_define(s->world, rpcs_done_body, rpc_terms, 1, ECS_RUN_LOCKSTEP, 0, "net_rpcs_done");
  // An index of -1 records that the system could not be defined.
  s->rpcs_done_system = done ? done->index : -1;
  s->tick_rate = d->tick_rate ? d->tick_rate : NET_RPC_DEFAULT_TICK_RATE;
  s->max_rpcs_per_tick = d->max_rpcs_per_tick ? d->max_rpcs_per_tick : NET_RPC_DEFAULT_CAP;
  net_rpc_limiter_init(&s->limiter, s->max_connections, s->rpcs.count, s->max_rpcs_per_tick, s->tick_rate, alloc);

  s->field_enabled = 0;
  if (d->field.enable) net_field_create(s, d);
  // If the streams cannot be made the flag stays 0, and accept, drop and teardown then leave them
  // alone.
  if (blocks) s->has_blocks = net_block_streams_create(&s->blocks, s->types, s->type_count, s->max_connections, alloc) ? 1 : 0;
  s->phases = (NetServerPhase*)server_alloc(s, sizeof(NetServerPhase) * NET_SERVER_PHASES);
  if (s->tiles && s->positioned) netcode_server_tiles_create(s);
  s->page_cache = net_page_cache_create(alloc, max_ghosts, slot_size, s->tile_state != nullptr);
  s->lag = net_lag_create(s, d);
  netcode_server_phases_init(s);
  return s;
}

// ---------------------------------------------------------------------------------------------
// Connections

u32 netcode_server_accept(NetcodeServer* s) {
  u32 row = NET_SERVER_NO_ROW;
  // The lowest free row is taken, so row numbers are soon reused; a row number kept after a drop
  // may come to mean another connection.
  for (u32 r = 0; r < s->max_connections; ++r) {
    if (!s->connections[r].in_use) {
      row = r;
      break;
    }
  }
  if (row == NET_SERVER_NO_ROW) return row;
  NetServerConnection* c = &s->connections[row];
  // The whole row must be zero before anything is filled in: scenes_sent, the counts and the
  // growth wishes all rely on starting at 0.
  memset(c, 0, sizeof *c);
  c->in_use = 1;
  net_rpc_limiter_connect(&s->limiter, &s->rpcs, row, s->gather_tick);
  if (s->has_blocks) {
    // The block state is held outside the row, so the clearing above does not reach it and a
    // former connection's messages would remain queued.
    NetBlockConnection* b = &s->blocks.connections[row];
    b->head = b->count = 0;
    b->acknowledged = 0;
    b->write_offset = 0;
    b->blocks_written = 0;
  }
  // The three ghost arrays share one capacity and one index, so they start at the same length. 128
  // ghosts take 128 x (4 + 8 + 28) = 5120 bytes.
  c->ghost_capacity = NET_SERVER_GHOST_LIST_START;
  c->ghosts = (u32*)server_alloc(s, 4ull * c->ghost_capacity);
  c->ghost_states = (u64*)server_alloc(s, 8ull * c->ghost_capacity);
  c->baselines = (u8*)server_alloc(s, (u64)NET_SERVER_BASELINE_BYTES * c->ghost_capacity);
  c->item_log_capacity = NET_SERVER_ITEM_LOG_START;
  c->item_log = (u32*)server_alloc(s, 4ull * c->item_log_capacity);
  c->identity = (u8*)server_alloc(s, NET_SERVER_IDENTITY_BYTES);
  // The new row has received no scene, so every existing scene gains one waiting connection.
  // Dropping the row takes back what is still outstanding.
  for (u32 i = 0; i < s->scene_count; ++i) s->scenes[i].pending++;
  net_field_connection_init(s, row);
  if (s->lag) net_lag_connection_reset(s->lag, row);
  if (s->tile_state) net_subscriptions_of(s, c);  // made here, never on the lanes that write snapshots
  return row;
}

void netcode_server_drop_connection(NetcodeServer* s, u32 row) {
  if (row >= s->max_connections) return;
  NetServerConnection* c = &s->connections[row];
  if (!c->in_use) return;
  // The counter counts rows with a view, so the row's share has to come off before the row is
  // cleared.
  if (c->has_view && s->connections_with_view) s->connections_with_view--;
  // The queue, the reset and the scene loop all need the row's contents, so they run before its
  // buffers are released and the record is zeroed.
  net_rpc_queue_free(&c->rpc_queue, (Allocator*)s->alloc);
  net_server_connection_reset(s, row);
  if (s->has_blocks) s->blocks.connections[row].count = 0;
  // Scenes it never received no longer wait for it.
  for (u32 i = c->scenes_sent; i < s->scene_count; ++i)
    if (s->scenes[i].pending > 0) s->scenes[i].pending--;
  server_release(s, c->ghosts);
  server_release(s, c->ghost_states);
  server_release(s, c->baselines);
  server_release(s, c->item_log);
  server_release(s, c->identity);
  net_subscriptions_free(s, c);
  // Clears in_use, which frees the row for accept, and leaves no pointer to the released buffers.
  memset(c, 0, sizeof *c);
}

void netcode_server_set_view(NetcodeServer* s, u32 row, const f32 point[3], f32 radius) {
  QX_ASSERT(row < s->max_connections);
  NetServerConnection* c = &s->connections[row];
  if (!c->in_use) return;
  // Counted on the first view alone; later calls move the view without raising the number of
  // connections that have one.
  if (!c->has_view) s->connections_with_view++;
  c->has_view = 1;
  c->view[0] = point[0], c->view[1] = point[1], c->view[2] = point[2];
  c->view[3] = radius;
}

// Moves `count` elements of `size` bytes into a new array of `capacity` elements.
static void* regrow(NetcodeServer* s, void* old, u32 count, u32 capacity, u32 size) {
  void* grown = server_alloc(s, (u64)capacity * size);
  // Copies the elements in use, not the old capacity. The caller must ask for a capacity of at
  // least count.
  if (count) memcpy(grown, old, (u64)count * size);
  server_release(s, old);
  return grown;
}

// Replaces arrays that other code holds by pointer within the row, so nothing else may be using
// the queued rows while it runs.
void netcode_server_grow_connections(NetcodeServer* s) {
  for (u32 i = 0; i < s->growth_count; ++i) {
    u32 row = s->growth_queue[i];
    NetServerConnection* c = &s->connections[row];
    // Cleared even for a row that is no longer in use, so the flag agrees with the queue, which is
    // emptied at the end.
    c->growth_queued = 0;
    if (!c->in_use) continue;
    if (c->want_ghosts > c->ghost_capacity) {
      // All three arrays grow together because entry i of each describes the same ghost.
      c->ghosts = (u32*)regrow(s, c->ghosts, c->ghost_count, c->want_ghosts, 4);
      c->ghost_states = (u64*)regrow(s, c->ghost_states, c->ghost_count, c->want_ghosts, 8);
      c->baselines = (u8*)regrow(s, c->baselines, c->ghost_count, c->want_ghosts, NET_SERVER_BASELINE_BYTES);
      c->ghost_capacity = c->want_ghosts;
    }
    if (c->want_log > c->item_log_capacity) {
      // Words keep their running positions: each moves to its place under the new capacity.
      u32* grown = (u32*)server_alloc(s, 4ull * c->want_log);
      u32 keep = c->item_log_capacity;
      for (u32 k = 0; k < keep; ++k) {
        // Walks the last item_log_capacity words by running position. Growing from 1024 to 2048
        // with 1500 written covers positions 476 to 1499: position 1030 was at place 6 and moves
        // to place 1030. A plain copy would leave it at 6, where the log_start of a snapshot
        // record no longer finds it.
        u32 at = c->item_log_written - keep + k;
        grown[at % c->want_log] = c->item_log[at % c->item_log_capacity];
      }
      server_release(s, c->item_log);
      c->item_log = grown;
      c->item_log_capacity = c->want_log;
    }
    if (c->want_subscriptions) net_subscriptions_grow(s, c, c->want_subscriptions);
    // The wishes were absolute sizes and are now met; zero means nothing is wanted until the next
    // request.
    c->want_ghosts = c->want_log = c->want_subscriptions = 0;
  }
  s->growth_count = 0;
}

bool netcode_server_queue_rpc(NetcodeServer* s, u32 row, const u8* record, u32 length) {
  // The range test comes first, so a row such as NET_SERVER_NO_ROW is refused without being used
  // as a subscript.
  if (row >= s->max_connections || !s->connections[row].in_use) {
    LOG_WARN("netcode", "netcode: RPC for connection % refused: the row is not in use", row);
    return false;
  }
  net_rpc_queue_append(&s->connections[row].rpc_queue, record, length, (Allocator*)s->alloc);
  return true;
}

void netcode_server_count_stat(NetcodeServer* s, u32 counter, u64 amount) {
  QX_ASSERT(counter < NET_SERVER_STATS);
  ThreadContext* ctx = tctx_get();
  // A thread without a context counts as lane 0. Each lane has its own 16 counters, so lanes do
  // not write to the same one: lane 2, counter 3 is entry 35. A total is the sum over all lanes.
  u32 lane = ctx ? ctx->lane : 0;
  s->stats[(u64)lane * NET_SERVER_STATS + counter] += amount;
}

void netcode_server_free_field(NetcodeServer* s) { net_field_free(s); }

// ---------------------------------------------------------------------------------------------
// Teardown

static void release_image(NetcodeServer* s, NetPageImage* image, u32 type) {
  // History entries can share an image, so it goes to the free list when the last of them lets go.
  // The list is that of the type's first lane: type 2 uses head 256.
  if (--image->references > 0) return;
  NetPageImage** list = &s->free_images[(u64)type * NET_SERVER_MAX_LANES];
  image->next = *list;
  *list = image;
}

// Gives things back in dependency order: rows first, while the limiter, scenes and block streams
// still exist; then the images, the pools and the optional parts; the type table and the record
// itself at the end.
void netcode_server_free(NetcodeServer* s) {
  for (u32 r = 0; r < s->max_connections; ++r) netcode_server_drop_connection(s, r);
  // History images lose their references, then every free image goes.
  for (u32 k = 0; k < s->history_valid; ++k) {
    // Steps back from the newest entry around the ring. With newest 2 and k = 3 this is (2 + 64 -
    // 3) % 64 = 63. Adding the ring size first keeps the unsigned subtraction from wrapping.
    u32 e = (s->history_newest + NET_SERVER_HISTORY - k) % NET_SERVER_HISTORY;
    for (u32 p = 0; p < s->page_count; ++p)
      if (s->history[e].pages[p]) release_image(s, s->history[e].pages[p], s->page_type[p]);
  }
  u32 lists = (s->type_count ? s->type_count : 1) * NET_SERVER_MAX_LANES;
  for (u32 l = 0; l < lists; ++l) {
    for (NetPageImage* im = s->free_images[l]; im;) {
      // The link is inside the image, so it is read before the image is released.
      NetPageImage* next = im->next;
      server_release(s, im);
      im = next;
    }
  }
  Allocator* alloc = (Allocator*)s->alloc;
  for (u32 t = 0; t < s->type_count; ++t) {
    NetGhostTypePool* p = &s->pools[t];
    for (u32 pg = 0; pg < p->pages; ++pg) server_release(s, p->page_data[pg]);
    server_release(s, p->page_data);
    server_release(s, p->free_slots);
    server_release(s, p->slot_ghost);
    server_release(s, p->table_quiet);
    server_release(s, p->table_run);
    server_release(s, p->table_base);
    // The query is a member of the pool, and the pools array is released further down, so the
    // world has to forget its address here.
    if (p->query_made) forget_cached_query(s->world, &p->query);
    // Runs for every type whatever rows_tracked says, since a type refused partway may still have
    // some components marked for this server.
    for (u32 k = 0; k < s->types[t].type.component_count; ++k)
      ecs_component_untrack_rows(s->world, s->types[t].component_ids[k], s);
  }
  for (u32 i = 0; i < s->max_ghosts + 1u; ++i) {
    // Most servers have gaps here: a ghost index without an input ring is null, and reading its
    // entries would fault.
    if (!s->input_rings[i]) continue;
    server_release(s, s->input_rings[i]->entries);
    server_release(s, s->input_rings[i]);
  }
  net_codes_free(&s->codebook, alloc);
  for (u32 h = 0; h < NET_SERVER_HISTORY; ++h) server_release(s, s->history[h].pages);
  netcode_server_free_field(s);
  if (s->has_blocks) net_block_streams_free(&s->blocks, alloc);
  netcode_server_tiles_free(s);
  net_page_cache_free(s->page_cache, alloc);
  net_lag_free(s->lag);
  // The same condition under which creation called make_grid, so the grid is freed exactly when it
  // was made.
  if (s->positioned) {
    spatial_grid_free(&s->grid, s->alloc);
    server_release(s, s->grid_ids);
    server_release(s, s->grid_positions);
    server_release(s, s->grid_place);
    server_release(s, s->moved);
    server_release(s, s->grid_movers);
    server_release(s, s->grid_mover_positions);
    server_release(s, s->relevant);
  }
  // The release system may outlive the server: leave it nothing to release.
  s->rpc_holder.server = nullptr;
  ecs_resource_set(s->world, s->rpc_resource, nullptr);
  net_rpc_registry_free(&s->rpcs, alloc);
  // The limiter's four arrays are returned one by one here with the server's allocator.
  server_release(s, s->limiter.credit);
  server_release(s, s->limiter.last_tick);
  server_release(s, s->limiter.accepted_this_tick);
  server_release(s, s->limiter.stats);
  void* arrays[] = {s->slots,        s->change_words, s->live,        s->unpositioned, s->lane_counts,
                    s->free_ring,    s->input_rings,  s->input_ring_capacity, s->positions, s->connections,
                    s->dirty_pages,  s->image_pages,  s->free_images, s->stats,        s->kill_list,    s->captured,
                    s->chunks, s->page_list, s->changed_pages, s->lane_ranges, s->grid_inputs, s->page_type,    s->input_systems, s->scenes, s->phases,     s->pools, s->growth_queue};
  // Connections and input_rings are in this list, so their contents had to be released above,
  // while the arrays could still be read.
  for (void* a : arrays) server_release(s, a);
  // Comes after the pool loop, which reads component counts and ids from the type table.
  net_ghost_types_free(s->types, s->type_count, alloc);
  server_release(s, s->types);
  s->alloc->free(s->alloc->ctx, s);
}
