// Reading a snapshot or block once in the scan, decoding its ghost records on every lane, and the
// commit phase (resynchronisation after a failure, else the serial commit of set-aside records).
#include "engine/netcode/net_client.h"

#include <string.h>

#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_world.h"
#include "engine/netcode/net_client_internal.h"
#include "lib/codec/codec_bits.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

static const NetCodebookClass* global_class(const NetcodeClient* c, u32 sub) { return c->codebook.global_slots[sub]; }
// A class read as the plain v1 code: no cooked table and no counters.
static bool plain_class(const NetCodebookClass* e) { return !e || (!e->decoder && !e->counters); }

// ---------------------------------------------------------------------------------------------
// Scenes

void netcode_client_scene_add(NetcodeClient* c, u64 id, const u64* entities, u32 count) {
  NetSceneRecord* grown = (NetSceneRecord*)net_client_grow(c, c->scenes, sizeof(NetSceneRecord) * c->scene_count,
                                                           sizeof(NetSceneRecord) * (c->scene_count + 1));
  c->scenes = grown;
  NetSceneRecord* s = &c->scenes[c->scene_count++];
  s->id = id;
  s->entities = (u64*)net_client_alloc(c, 8ull * count);
  if (count) memcpy(s->entities, entities, 8ull * count);
  s->entity_count = count;
  s->bound = 0;
}

u64 net_ghost_state_hash(u64 h, const NetGhostCodec* codec, const u32* state) {
  u32 set = net_ghost_mask_set(codec, false) & ~1u;
  const u32* compared = codec->mask_sets[set];
  for (u32 w = 0; w < codec->W; ++w) {
    bool selected;
    if (codec->presence_word && w == 0) {
      selected = true;
    } else {
      u32 field = codec->word_field[w];
      selected = (compared[field >> 5] >> (field & 31)) & 1u;
    }
    if (!selected) continue;
    for (u32 b = 0; b < 4; ++b) h = (h ^ ((state[w] >> (8 * b)) & 0xFFu)) * 1099511628211ull;
  }
  return h;
}

bool net_client_bind_scene(NetcodeClient* c, NetSceneRecord* scene, u32 first, u32 baseline_tick, bool hash_present,
                           u64 hash) {
  u32 n = scene->entity_count;
  if ((u64)first + n - 1 > c->max_ghosts || first == 0) {
    LOG_ERROR("netcode", "netcode: scene % (ids % to %) passes this client's max_ghosts %", scene->id, first,
              (u64)first + n - 1, c->max_ghosts);
    return false;
  }
  for (u32 k = 0; k < n; ++k) {
    u64 e = scene->entities[k];
    if (!ecs_is_alive(c->world, e)) continue;
    NetClientGhost* g = (NetClientGhost*)ecs_ensure(c->world, e, c->ghost_component);
    GhostMirrorEntry* m = &c->mirror[first + k];
    if (g->type >= c->ghost_type_count || m->in_use) {
      LOG_ERROR("netcode", "netcode: scene % ghost % collides with a ghost this client holds (or has no valid type)",
                scene->id, first + k);
      return false;
    }
    g->spawn_tick = baseline_tick;
    g->index = first + k;
    g->owned = 0;
    ecs_modified(c->world, e, c->ghost_component);
    memset(m, 0, sizeof *m);
    m->entity = e;
    m->spawn_tick = baseline_tick;
    m->type = g->type;
    m->in_use = 1;
    m->scene = 1;
  }
  u64 h = scene->id;
  NetEntityMap map = net_client_entity_map(c);
  for (u32 k = 0; k < n; ++k) {
    GhostMirrorEntry* m = &c->mirror[first + k];
    if (!m->in_use || m->entity != scene->entities[k]) continue;
    const NetGhostCodec* codec = &c->ghost_types[m->type];
    m->history = net_client_take_history(c, m->type);
    u32* state = m->history;
    memset(state, 0, 4ull * codec->W);
    u32 mask = 0;
    for (u32 j = 0; j < codec->type.component_count; ++j) {
      const void* value = ecs_get(c->world, m->entity, codec->component_ids[j]);
      if (!value) continue;
      codec->type.components[j]->to_wire(&map, value, state + codec->first_word[j]);
      mask |= 1u << j;
    }
    if (codec->presence_word) state[0] = mask;
    m->component_mask = mask;
    h = net_ghost_state_hash(h, codec, state);
    memcpy(state + codec->W, state, 4ull * codec->W);
    m->history_ticks[0] = m->history_ticks[1] = baseline_tick;
    m->history_head = 1;
    m->history_count = 2;
  }
  if (hash_present && hash != h) {
    LOG_ERROR("netcode",
              "netcode: scene % (% ghosts, baseline tick %) differs from the server's: the server changed its entities "
              "before netcode_server_scene_add, or this client changed its copy before binding; resynchronizing",
              scene->id, n, baseline_tick);
    return false;
  }
  scene->bound = 1;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Reading

static bool read_scenes(NetcodeClient* c, BitReader* r) {
  u32 count = net_v1_read(r);
  BitReader start = *r;
  for (u32 i = 0; i < count && !r->overflow; ++i) {
    u64 id = bit_reader_read_u64(r, 64);
    net_v1_read(r);
    net_v1_read(r);
    bit_reader_read(r, 32);
    if (bit_reader_read(r, 1)) bit_reader_read_u64(r, 64);
    bool held = false;
    for (u32 s = 0; s < c->scene_count && !held; ++s) held = c->scenes[s].id == id;
    if (!held && !r->overflow) {
      c->skip_message = 1;
      return true;
    }
  }
  if (r->overflow) return false;
  *r = start;
  for (u32 i = 0; i < count; ++i) {
    u64 id = bit_reader_read_u64(r, 64);
    u32 first = net_v1_read(r);
    u32 ghosts = net_v1_read(r);
    u32 baseline = bit_reader_read(r, 32);
    bool hash_present = bit_reader_read(r, 1) != 0;
    u64 hash = hash_present ? bit_reader_read_u64(r, 64) : 0;
    for (u32 s = 0; s < c->scene_count; ++s) {
      NetSceneRecord* scene = &c->scenes[s];
      if (scene->id != id || scene->bound) continue;
      if (scene->entity_count != ghosts) {
        LOG_ERROR("netcode", "netcode: scene % has % ghosts here and % on the server", id, scene->entity_count, ghosts);
        return false;
      }
      if (!net_client_bind_scene(c, scene, first, baseline, hash_present, hash)) return false;
    }
  }
  return true;
}

static bool read_removals(NetcodeClient* c, BitReader* r, u32 T) {
  u32 n1 = net_v1_read(r);
  u64 previous = 0;
  for (u32 i = 0; i < n1; ++i) {
    u64 index = previous + net_v1_read(r) + 1;
    if (r->overflow || index > c->max_ghosts) return false;
    net_client_remove_ghost(c, (u32)index);
    previous = index;
  }
  u32 n2 = net_v1_read(r);
  previous = 0;
  for (u32 i = 0; i < n2; ++i) {
    u64 index = previous + net_v1_read(r);
    u32 age = net_v1_read(r);
    if (r->overflow || index == 0 || index > c->max_ghosts || index < previous) return false;
    GhostMirrorEntry* m = &c->mirror[index];
    if (m->in_use && m->spawn_tick == net_tick_back(T, age)) net_client_remove_ghost(c, (u32)index);
    previous = index;
  }
  return !r->overflow;
}

static void reserve_items(NetcodeClient* c, u32 R) {
  if (R > c->decode_item_capacity) {
    net_client_release(c, c->decode_items);
    net_client_release(c, c->slow_items);
    c->decode_items = (NetDecodeItem*)net_client_alloc(c, sizeof(NetDecodeItem) * R);
    c->slow_items = (u32*)net_client_alloc(c, 4ull * R * NET_CLIENT_MAX_LANES);
    c->decode_item_capacity = R;
  }
  u64 words = (u64)R * c->max_state_words;
  if (words > c->decode_word_capacity) {
    net_client_release(c, c->decode_words);
    c->decode_words = (u32*)net_client_alloc(c, 4 * words);
    c->decode_word_capacity = words;
  }
}

// The record section's reader when every class it uses is the plain v1 code: the reader's state
// in locals that stay in registers over the loop (a BitReader whose address goes to calls lives
// in memory), refilled 7 bytes at a time while 8 remain and byte by byte at the end. Reading past
// the end only marks the read failed: every such read fails the message.
struct ScanBits {
  const u8* data;
  u32 size;      // bytes
  u32 position;  // next byte to load
  u64 buffer;    // loaded bits; bits above count are 0
  u32 count;
  u32 read;      // bits consumed
  u32 past_end;
};

static ScanBits scan_bits_from(const BitReader* r) {
  return ScanBits{r->data, r->size, r->position, r->bit_buffer, r->bit_count, r->bits_read, r->overflow};
}

static inline void scan_refill(ScanBits* b) {
  if (b->count >= NET_V1_MAX_BITS) return;
  if (b->size - b->position >= 8) {
    u64 word;
    memcpy(&word, b->data + b->position, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    word = __builtin_bswap64(word);
#endif
    u32 take = (63 - b->count) / 8;
    b->buffer |= (word & ((1ull << (8 * take)) - 1)) << b->count;
    b->position += take;
    b->count += 8 * take;
    return;
  }
  while (b->count <= 56 && b->position < b->size) {
    b->buffer |= (u64)b->data[b->position++] << b->count;
    b->count += 8;
  }
}

// Takes n bits (0..38) that the caller has buffered.
static inline u64 scan_take(ScanBits* b, u32 n) {
  if (n > b->count) {
    b->past_end = 1;
    return 0;
  }
  u64 v = b->buffer & ((1ull << n) - 1);
  b->buffer >>= n;
  b->count -= n;
  b->read += n;
  return v;
}

struct CodedBits {
  BitReader* r;
  const NetcodeClient* c;
};

static inline u32 bits_flag(ScanBits* b) {
  scan_refill(b);
  return (u32)scan_take(b, 1);
}

// The v1 code of each 6 bits read first (first bit lowest), for the scan: the class's base value
// in bits 0..31, the code's whole length (prefix and raw bits) in bits 32..39 and the prefix
// length from bit 40. One load per code instead of the class number's and then its class's: the
// scan reads two codes a record, each waiting for the one before.
struct ScanCodes {
  u64 entry[64];
};
static constexpr ScanCodes scan_codes() {
  ScanCodes t{};
  for (u32 p = 0; p < 64; ++p)
    for (u32 c = 0; c < NET_V1_CLASSES; ++c) {
      const NetV1Class& k = NET_V1[c];
      if ((p & ((1u << k.prefix_bits) - 1)) != k.prefix) continue;
      t.entry[p] = (u64)k.base | (u64)(k.prefix_bits + k.extra) << 32 | (u64)k.prefix_bits << 40;
      break;
    }
  return t;
}
static constexpr ScanCodes SCAN_CODES = scan_codes();

static inline u32 bits_code(ScanBits* b, u32) {
  scan_refill(b);
  u64 e = SCAN_CODES.entry[b->buffer & 63u];
  u32 length = (u32)(e >> 32) & 0xFFu, prefix = (u32)(e >> 40);
  u32 v = (u32)(scan_take(b, length) >> prefix);
  return b->past_end ? 0 : (u32)e + v;
}
static inline u32 bits_read(const ScanBits* b) { return b->read; }
static inline u32 bits_failed(const ScanBits* b) { return b->past_end; }
// Skips n bits; the caller checked that n bits remain.
static inline void bits_skip(ScanBits* b, u32 n) {
  if (n <= b->count) {
    b->buffer = n >= 64 ? 0 : b->buffer >> n;
    b->count -= n;
    b->read += n;
    return;
  }
  u32 rest = n - b->count;
  b->buffer = 0;
  b->count = 0;
  b->read += n;
  b->position += rest / 8;
  u32 part = rest % 8;
  if (part) {
    scan_refill(b);
    b->buffer >>= part;
    b->count -= part;
  }
}

static inline u32 bits_flag(CodedBits* b) { return bit_reader_read(b->r, 1); }
static inline u32 bits_code(CodedBits* b, u32 sub) { return net_code_read(b->r, global_class(b->c, sub)); }
static inline u32 bits_read(const CodedBits* b) { return b->r->bits_read; }
static inline u32 bits_failed(const CodedBits* b) { return b->r->overflow; }
static inline void bits_skip(CodedBits* b, u32 n) { bit_reader_skip(b->r, n); }

// Mirror entries the scan asks for ahead of the record it reads.
static constexpr u32 SCAN_AHEAD = 16;

// Step 8 of the read: one DecodeItem per record, each payload skipped.
template <typename Bits>
static bool read_records(NetcodeClient* c, Bits* r, u32 R, u32 T) {
  u32 run_left = 0, page = 0, ages[3] = {0, 0, 0};
  u64 previous = 0;
  u64 message_bits = 8ull * c->msg.length;
  u32 max_ghosts = c->max_ghosts, W = c->max_state_words;
  GhostMirrorEntry* mirror = c->mirror;
  NetDecodeItem* items = c->decode_items;
  u32* words = c->decode_words;
  for (u32 i = 0; i < R; ++i) {
    if (run_left == 0) {
      page = bits_flag(r);
      for (u32 k = 0; k < 3; ++k) ages[k] = bits_code(r, NET_CLASS_BASELINE_AGE + k);
      run_left = bits_code(r, NET_CLASS_RUN_COUNT);
      if (run_left == 0 || bits_failed(r)) return false;
      if (page) previous = 0;
    }
    run_left--;
    u32 step = bits_code(r, NET_CLASS_GHOST_STEP);
    u32 bits = bits_code(r, NET_CLASS_ITEM_BITS);
    u64 index = previous + step + 1;
    if (bits_failed(r) || index > max_ghosts || bits > message_bits - bits_read(r)) return false;
    GhostMirrorEntry* m = &mirror[index];
    // The last-tick words lie one per entry, and after a frame on several lanes their lines sit
    // with the lanes that decoded those ghosts: the entries a few records on are asked for now
    // (indices mostly follow one another), so that the waits for them overlap.
    if (index + SCAN_AHEAD <= max_ghosts) net_client_prefetch_write(&mirror[index + SCAN_AHEAD].last_tick);
    if (m->last_tick == T) return false;  // a ghost twice in one message
    m->last_tick = T;
    NetDecodeItem* item = &items[i];
    *item = NetDecodeItem{};
    item->ghost = (u32)index;
    item->payload_start = bits_read(r);
    item->payload_bits = bits;
    item->ages[0] = ages[0];
    item->ages[1] = ages[1];
    item->ages[2] = ages[2];
    item->full = ages[0] == 0;
    item->page = page;
    item->words = words + (u64)i * W;
    bits_skip(r, bits);
    previous = index;
  }
  return !bits_failed(r);
}

bool net_client_read_message(NetcodeClient* c) {
  BitReader r;
  bit_reader_init(&r, c->msg.data, c->msg.length);
  bit_reader_read(&r, 8);
  u32 T = bit_reader_read(&r, 32);
  bit_reader_read(&r, 8);
  c->msg_feedback_present = bit_reader_read(&r, 1);
  c->msg_feedback = c->msg_feedback_present ? net_unzz(net_v1_read(&r)) : 0;
  if (bit_reader_read(&r, 1)) {
    c->resync_requested = 1;
    return false;
  }
  if (!read_scenes(c, &r)) return false;
  if (c->skip_message) return true;
  if (!read_removals(c, &r, T)) return false;

  u32 R = bit_reader_read(&r, 16);
  if (r.overflow) return false;
  reserve_items(c, R);
  const u32 subs[] = {NET_CLASS_GHOST_STEP,       NET_CLASS_ITEM_BITS,        NET_CLASS_BASELINE_AGE,
                      NET_CLASS_BASELINE_AGE + 1, NET_CLASS_BASELINE_AGE + 2, NET_CLASS_RUN_COUNT};
  bool plain = true;
  for (u32 sub : subs) plain = plain && plain_class(global_class(c, sub));
  bool ok;
  if (plain) {
    ScanBits bits = scan_bits_from(&r);
    ok = read_records(c, &bits, R, T);
  } else {
    CodedBits bits{&r, c};
    ok = read_records(c, &bits, R, T);
  }
  if (!ok) return false;
  c->decode_item_count = R;
  c->decode_tick = T;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Decoding

// The history lookup of a baseline (exactly the tick, or with the page bit the newest state at or
// before it). Most records name the newest stored state, which is tried before the walk.
static inline const u32* history_lookup(const NetcodeClient* c, const GhostMirrorEntry* m, u32 tick,
                                        bool at_or_before) {
  if (m->history && m->history_count) {
    u32 head = m->history_head, newest = m->history_ticks[head];
    if (newest == tick || (at_or_before && net_tick_diff(newest, tick) <= 0))
      return m->history + (u64)head * c->ghost_types[m->type].W;
  }
  return at_or_before ? net_client_history_at_or_before(c, m, tick) : net_client_history_at(c, m, tick);
}

void net_client_decode_record(NetcodeClient* c, NetDecodeItem* item, NetGhostScratch* scratch) {
  u32 T = c->decode_tick;
  // The reader starts at the payload's byte, so positioning costs no walk over the message.
  u32 byte = item->payload_start >> 3, start = item->payload_start & 7u;
  BitReader r;
  bit_reader_init(&r, c->msg.data + byte, c->msg.length - byte);
  bit_reader_skip(&r, start);
  GhostMirrorEntry* m = &c->mirror[item->ghost];
  if (item->full) {
    item->type = net_code_read(&r, global_class(c, NET_CLASS_GHOST_TYPE));
    item->spawn_tick = net_tick_back(T, net_code_read(&r, global_class(c, NET_CLASS_SPAWN_AGE)));
    item->owned = bit_reader_read(&r, 1);
    if (r.overflow || item->type >= c->ghost_type_count) return;
    if (m->in_use && (m->type != item->type || m->spawn_tick != item->spawn_tick)) {
      if (net_tick_diff(item->spawn_tick, m->spawn_tick) <= 0) return;
      item->replace = 1;
    }
  } else {
    if (!m->in_use) return;
    item->type = m->type;
    item->spawn_tick = m->spawn_tick;
    item->owned = m->owned;
  }
  const NetGhostCodec* codec = &c->ghost_types[item->type];
  // Each baseline only with the one before it; a wanted one that is missing fails the record.
  NetGhostBaselines b{};
  u32 ticks[3] = {0, 0, 0};
  const u32** states[3] = {&b.baseline, &b.previous, &b.oldest};
  for (u32 k = 0; k < 3 && item->ages[k] != 0; ++k) {
    ticks[k] = net_tick_back(T, item->ages[k]);
    *states[k] = history_lookup(c, m, ticks[k], item->page != 0);
    if (!*states[k]) return;
  }
  net_ghost_baselines_ticks(&b, T, ticks[0], ticks[1], ticks[2]);
  u32 set = net_ghost_mask_set(codec, item->owned != 0);
  if (!net_ghost_decode_delta(codec, set, &b, &r, item->words, scratch)) return;
  item->decoded = bit_reader_bits_read(&r) == start + item->payload_bits && !r.overflow;
}

// Stores a record directly when nothing structural changes (true), else lists it for the serial
// commit.
static bool keep_record(NetcodeClient* c, NetDecodeItem* item, u32 lane, u32* slow_count) {
  GhostMirrorEntry* m = &c->mirror[item->ghost];
  const NetGhostCodec* codec = &c->ghost_types[item->type];
  u32 mask = net_client_presence(codec, item->words);
  bool predicted_now = m->prediction != 0;
  bool has_input = m->owned && codec->type.input != nullptr;
  bool serial = !m->in_use || item->replace || (item->full && item->owned != m->owned) || mask != m->component_mask ||
                predicted_now != net_client_is_predicted(c, m) || (m->input_ring != 0) != has_input;
  if (!serial) {
    item->serial = 0;
    net_client_history_store(c, m, c->decode_tick, item->words);
    return true;
  }
  item->serial = 1;
  u32* row = c->slow_items + (u64)lane * c->decode_item_capacity;
  row[(*slow_count)++] = (u32)(item - c->decode_items);
  return false;
}

void net_client_keep_record(NetcodeClient* c, NetDecodeItem* item, u32 lane) {
  if (keep_record(c, item, lane, &c->slow_counts[lane])) __atomic_fetch_add(&c->direct_stores, 1, __ATOMIC_RELAXED);
}

// While item i of a claimed range decodes, what items i + 8, i + 4 and i + 2 will touch is asked
// for: the item (written by the scan's lane), the ghost's mirror entry and the item's output words
// (left by whichever lane had them in the last frame), and then, with the entry here, the newest
// history state (the usual baseline) and the slot the new state goes to.
static inline void prefetch_ahead(const NetcodeClient* c, const NetDecodeItem* items, u32 i, u32 end) {
  if (i + 8 < end) net_client_prefetch_write(&items[i + 8]);
  if (i + 4 < end) {
    const NetDecodeItem* a = &items[i + 4];
    const u8* e = (const u8*)&c->mirror[a->ghost];
    net_client_prefetch_write(e);
    net_client_prefetch_write(e + 64);
    net_client_prefetch_write(e + 128);
    net_client_prefetch_write(e + sizeof(GhostMirrorEntry) - 1);
    net_client_prefetch_write(a->words);
  }
  if (i + 2 < end) {
    const GhostMirrorEntry* e = &c->mirror[items[i + 2].ghost];
    if (e->history && e->type < c->ghost_type_count) {
      u32 W = c->ghost_types[e->type].W;
      __builtin_prefetch(e->history + (u64)e->history_head * W, 0, 3);
      net_client_prefetch_write(e->history + (u64)((e->history_head + 1) % NET_CLIENT_HISTORY) * W);
    }
  }
}

void net_client_decode(NetcodeClient* c, u32 lane, u32 lanes) {
  if (lane == 0) c->decode_lanes = lanes;
  Arena* arena = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, arena);
  u32 F = c->max_mask_words ? c->max_mask_words : 1;
  NetGhostScratch scratch;
  scratch.mask = (u32*)arena_alloc(arena, 4ull * F, 16, 1);
  scratch.predicted = (u32*)arena_alloc(arena, 4ull * F, 16, 1);
  LaneClaim claim;
  lane_claim_begin(&claim, &c->claim_cursor, c->pass, c->decode_item_count, 0);
  LaneRange range;
  u64 direct = 0;
  u32 slow = c->slow_counts[lane];
  bool failed = false;
  NetDecodeItem* items = c->decode_items;
  while (lane_claim_next(&claim, &range)) {
    for (u32 i = range.begin; i < range.end; ++i) {
      prefetch_ahead(c, items, i, range.end);
      NetDecodeItem* item = &items[i];
      net_client_decode_record(c, item, &scratch);
      if (item->decoded)
        direct += keep_record(c, item, lane, &slow) ? 1 : 0;
      else
        failed = true;
    }
  }
  // Shared words are written once per lane, not once per record.
  c->slow_counts[lane] = slow;
  if (failed) __atomic_exchange_n(&c->decode_failed, 1u, __ATOMIC_RELAXED);
  if (direct) __atomic_fetch_add(&c->direct_stores, direct, __ATOMIC_RELAXED);
  temp_scope_end(&scope);
}

// ---------------------------------------------------------------------------------------------
// Commit phase

void net_client_commit(NetcodeClient* c) {
  if (c->msg.length == 0 || c->skip_message) return;
  if (c->decode_failed) {
    if (c->resync_requested)
      LOG_WARN("netcode", "netcode: the server asked for a resync at snapshot %; resynchronizing every ghost",
               c->msg_tick);
    else
      LOG_WARN("netcode", "netcode: snapshot % failed to decode; resynchronizing every ghost", c->msg_tick);
    c->resync_requested = 0;
    net_client_resync(c);
    c->generation = (u8)(c->generation + 1);
    memset(&c->time_state, 0, sizeof c->time_state);
    return;
  }
  net_client_commit_records(c);
}
