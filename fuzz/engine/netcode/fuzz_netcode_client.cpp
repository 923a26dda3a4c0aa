// Server messages to a client with live ghosts: a fresh client takes a snapshot of eight
// ghosts (three types, one with an optional component, one owned with an input) and commits it;
// then the input is a run of messages, each a little-endian u16 length and its bytes (snapshots,
// blocks, fragments, RPCs), each followed by one scan, decode and commit triple, and at the end
// the frame, apply and a command packet.
#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "engine/ecs/ecs_world.h"
#include "engine/netcode/net_client.h"
#include "fuzz_netcode_lane.h"
#include "lib/base/base_arena.h"  // Allocator
#include "lib/codec/codec_bits.h"

namespace {

template <u32 W>
void to_wire(const NetEntityMap*, const void* c, u32* w) {
  memcpy(w, c, 4 * W);
}
template <u32 W>
void from_wire(const NetEntityMap*, const u32* w, void* c) {
  memcpy(c, w, 4 * W);
}
void lerp2(const NetEntityMap*, const u32* a, const u32* b, f32 f, const void*, void* out) {
  for (u32 i = 0; i < 2; ++i) ((i32*)out)[i] = (i32)((f32)(i32)a[i] + ((f32)(i32)b[i] - (f32)(i32)a[i]) * f);
}

const u8 k_fields[4] = {0, 0, 1, 1};
const u8 k_kinds[4] = {0, 1, 0, 0};
const u8 k_counters[2] = {0, 1};

NetComponentDesc desc(const char* name, u64 hash, u32 words, NetToWireFn t, NetFromWireFn f) {
  NetComponentDesc d{};
  d.name = name;
  d.type_hash = hash;
  d.size = 4 * words;
  d.align = 4;
  d.words = words;
  d.fields = words > 1 ? 2 : 1;
  d.word_fields = k_fields;
  d.word_kinds = k_kinds;
  d.to_wire = t;
  d.from_wire = f;
  return d;
}

void* heap_alloc(void*, u64 size, u64 align, i32) {
  if (align <= 16) return calloc(1, size ? size : 1);
  u64 rounded = (size + align - 1) / align * align;
  void* p = aligned_alloc(align, rounded ? rounded : align);
  memset(p, 0, rounded);
  return p;
}
void* heap_realloc(void* ctx, void* ptr, u64 size, i32 zero) {
  if (!ptr) return heap_alloc(ctx, size, 16, zero);
  size_t old = malloc_usable_size(ptr);
  u8* p = (u8*)realloc(ptr, size);
  if (zero && size > old) memset(p + old, 0, size - old);
  return p;
}
void heap_free(void*, void* ptr) { free(ptr); }

struct Types {
  NetComponentDesc body, mark, steer, roll;
  NetGhostType piece, card, avatar;
  const NetGhostType* types[3];
  const NetComponentDesc* rpcs[1];
  NetRegistry registry;
};

Types* types() {
  static Types t;
  static bool made = false;
  if (made) return &t;
  made = true;
  t.body = desc("FuzzCBody", 0x21, 4, to_wire<4>, from_wire<4>);
  t.mark = desc("FuzzCMark", 0x22, 2, to_wire<2>, from_wire<2>);
  t.mark.lerp = lerp2;
  t.steer = desc("FuzzCSteer", 0x23, 2, to_wire<2>, from_wire<2>);
  t.steer.input_marker = NET_INPUT;
  t.steer.input_counter_words = k_counters;
  t.roll = desc("FuzzCRoll", 0x24, 2, to_wire<2>, from_wire<2>);
  t.roll.rpc_marker = NET_RPC;
  t.piece.name = "piece";
  t.piece.components[0] = &t.body;
  t.piece.component_count = 1;
  t.card.name = "card";
  t.card.components[0] = &t.mark;
  t.card.components[1] = &t.body;
  t.card.component_count = 2;
  t.card.optional_components = 2;
  t.avatar.name = "avatar";
  t.avatar.components[0] = &t.mark;
  t.avatar.component_count = 1;
  t.avatar.input = &t.steer;
  t.types[0] = &t.piece;
  t.types[1] = &t.card;
  t.types[2] = &t.avatar;
  t.rpcs[0] = &t.roll;
  t.registry = NetRegistry{t.types, 3, t.rpcs, 1};
  return &t;
}

// The state of ghost g of type t with a salt (the presence word keeps the optional component
// on odd ghosts).
void ghost_words(const NetGhostCodec* codec, u32 g, u32 salt, u32* words) {
  for (u32 k = 0; k < codec->W; ++k) words[k] = g * 100 + k + salt;
  if (codec->presence_word) words[0] = g % 2 ? 3 : 1;
}

// A snapshot (or block) at `tick` of ghosts first..last, types 0, 1, 2 in turn, ghost 3 owned:
// full records spawned at tick 96 when age is 0, else deltas against the state of salt 0 `age`
// ticks back.
u32 ghosts_message(const NetcodeClient* c, u8* out, u32 capacity, u8 kind, u32 tick, u32 first, u32 last, u32 age,
                   u32 salt) {
  BitWriter w;
  bit_writer_init(&w, out, capacity);
  bit_writer_write(&w, kind, 8);
  bit_writer_write(&w, tick, 32);
  bit_writer_write(&w, 0, 8);
  bit_writer_write(&w, 0, 2);  // no feedback, no resync
  for (u32 i = 0; i < 3; ++i) net_v1_write(&w, 0);
  bit_writer_write(&w, last - first + 1, 16);
  bit_writer_write(&w, 1, 1);
  net_v1_write(&w, age);
  net_v1_write(&w, 0);
  net_v1_write(&w, 0);
  net_v1_write(&w, last - first + 1);
  for (u32 g = first; g <= last; ++g) {
    u32 t = (g - 1) % 3;
    const NetGhostCodec* codec = &c->ghost_types[t];
    u8 payload[256];
    BitWriter p;
    bit_writer_init(&p, payload, sizeof payload);
    if (age == 0) {
      net_v1_write(&p, t);
      net_v1_write(&p, tick - 96);
      bit_writer_write(&p, g == 3 ? 1 : 0, 1);
    }
    u32 words[16] = {}, base[16] = {};
    ghost_words(codec, g, salt, words);
    ghost_words(codec, g, 0, base);
    NetGhostBaselines b{};
    if (age) b.baseline = base;
    u32 mask[4], predicted[4];
    NetGhostScratch scratch{mask, predicted};
    net_ghost_encode_delta(codec, net_ghost_mask_set(codec, g == 3), words, &b, &p, &scratch);
    u32 bits = bit_writer_bits_written(&p);
    bit_writer_finish(&p);
    net_v1_write(&w, g == first ? first - 1 : 0);  // index step
    net_v1_write(&w, bits);
    BitReader r;
    bit_reader_init(&r, payload, (bits + 7) / 8);
    for (u32 left = bits; left;) {
      u32 n = left < 32 ? left : 32;
      bit_writer_write(&w, bit_reader_read(&r, n), n);
      left -= n;
    }
  }
  return bit_writer_finish(&w);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  fuzz_netcode_enter_lane();
  static Allocator alloc = {heap_alloc, heap_realloc, nullptr, nullptr, heap_free, nullptr, nullptr, nullptr, nullptr};
  EcsWorld* world = ecs_world_create();
  NetcodeClientDesc d{};
  d.world = world;
  d.registry = &types()->registry;
  d.alloc = &alloc;
  d.max_ghosts = 64;
  NetcodeClient* c = netcode_client_create(&d);
  std::vector<u8> spawn(4096);
  u32 n = ghosts_message(c, spawn.data(), (u32)spawn.size(), NET_MSG_SNAPSHOT, 100, 1, 8, 0, 0);
  netcode_client_on_message(c, spawn.data(), n);
  c->frame_dt = 1.0f / 60.0f;
  netcode_client_run_phases(c, 0, 1);

  size_t at = 0;
  u32 messages = 0;
  while (at + 2 <= size && messages < 64) {
    u32 length = (u32)data[at] | (u32)data[at + 1] << 8;
    at += 2;
    if (length > size - at) length = (u32)(size - at);
    // An exact-size copy, so that reads past the message end are caught.
    u8* message = (u8*)malloc(length ? length : 1);
    memcpy(message, data + at, length);
    at += length;
    netcode_client_on_message(c, message, length);
    free(message);
    net_client_scan(c);
    if (c->decode_gates[(c->scan_index - 1) % NET_CLIENT_TRIPLES]) net_client_decode(c, 0, 1);
    net_client_commit(c);
    messages++;
  }
  c->now_us += 16667;
  net_client_frame(c);
  net_client_apply(c, 0, 1);
  u8 packet[1200];
  netcode_client_write_commands(c, packet, sizeof packet);
  netcode_client_free(c);
  ecs_world_destroy(world);
  return 0;
}
