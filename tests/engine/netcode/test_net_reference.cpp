// An independent reader (tests/engine/netcode/net_reference.py, written from the protocol's
// description) decodes the hello, RPC messages, input blocks and blocks with their item as written
// here.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "engine/ecs/ecs_world.h"
#include "engine/netcode/net_block.h"
#include "engine/netcode/net_codes.h"
#include "engine/netcode/net_delta.h"
#include "engine/netcode/net_input.h"
#include "engine/netcode/net_msg.h"
#include "engine/netcode/net_rpc.h"
#include "net_test_util.h"

namespace {

// Joins the first n words with dots, so {3, 0, 7} gives "3.0.7" and n = 0 gives an empty string.
// An RPC type without words therefore shows up as its id and a bare colon.
std::string dotted(const u32* w, u32 n) {
  std::string s;
  for (u32 i = 0; i < n; ++i) s += (i ? "." : "") + std::to_string(w[i]);
  return s;
}

// One letter per word, 'r' for a raw word and 'i' for the other kind, which tells the reader how
// to split the bits.
std::string kinds_of(const NetComponentDesc* d) {
  std::string s;
  for (u32 i = 0; i < d->words; ++i) s += d->word_kinds[i] == NET_WORD_RAW ? 'r' : 'i';
  return s;
}

// Every sample adds one line to input and its counterpart to expect in the same order, and Python
// runs once over the whole text at the end. The fixed seed repeats the same samples on each run.
TEST(NetReference, PythonReaderDecodesWhatWeWrite) {
  net_test_enter_lane();
  NetTestArena arena;
  std::mt19937 rng(99);
  std::string input, expect;
  // Hello.
  for (u64 h : {0ull, 0x0123456789ABCDEFull, ~0ull}) {
    u8 m[9];
    net_hello_write(m, h);
    input += "hello " + net_test_hex(m, 9) + "\n";
    expect += "hello " + std::to_string(h) + "\n";
  }
  // RPC messages.
  {
    // The registry orders types by hash (300, 600, 900) and not by registration, so Roll is id 0,
    // Ping 1 and Chat 2, and kinds becomes "i,,iiri" with an empty entry for Ping.
    NetTestTypes t;
    t.rpc("Chat", 900, "iiri");
    t.rpc("Roll", 300, "i");
    t.rpc("Ping", 600, "");
    EcsWorld* world = ecs_world_create();
    NetRpcRegistry reg;
    net_rpc_registry_init(&reg, t.rpc_list.data(), 3, world, &arena.alloc, 0);
    std::string kinds;
    for (u32 i = 0; i < reg.count; ++i) kinds += (i ? "," : "") + kinds_of(reg.types[i]);
    for (u32 round = 0; round < 6; ++round) {
      NetRpcQueue q{};
      std::string want = "rpc";
      u32 count = 1 + rng() % 30;
      for (u32 i = 0; i < count; ++i) {
        u32 id = rng() % 3;
        const NetComponentDesc* d = reg.types[id];
        u32 value[4];
        // About a third of the words take any 32-bit value and the rest stay below 50, so long and
        // short codes mix within one message.
        for (u32& v : value) v = rng() % 3 == 0 ? (u32)rng() : rng() % 50;
        std::vector<u8> rec(net_rpc_record_capacity(d));
        u32 len = net_rpc_encode(&reg, d, value, nullptr, rec.data());
        net_rpc_queue_append(&q, rec.data(), len, &arena.alloc);
        want += " " + std::to_string(id) + ":" + dotted(value, d->words);
      }
      u8 m[1200];
      u32 len = net_rpc_pack(&q, m, sizeof m);
      // The expected line lists all the RPCs of the round, so one message must have taken the
      // whole queue.
      ASSERT_EQ(q.length, 0u);
      input += "rpc " + kinds + " " + net_test_hex(m, len) + "\n";
      expect += want + "\n";
    }
    ecs_world_destroy(world);
  }
  // Input blocks.
  {
    NetTestTypes t;
    NetComponentDesc* in = t.input("Pad", 7, "iriii");
    for (u32 round = 0; round < 6; ++round) {
      NetInputRing ring;
      net_input_ring_init(&ring, 5, &arena.alloc);
      // The last round starts at tick 2 and steps back at least 11 ticks over its entries, which
      // carries the stored ticks backwards through the wrap.
      u32 T = round == 5 ? 3 : 1000 + rng() % 100000;
      u32 tick = T - rng() % 5;
      if (round == 5) tick = 2;
      // About half of the entries keep the words of the entry stored before them, so unchanged
      // states are coded as well as changed ones.
      std::vector<u32> w(5);
      for (u32 i = 0; i < 12; ++i) {
        if (rng() % 2) for (u32& x : w) x = rng() % 4 == 0 ? (u32)rng() : rng() % 9;
        net_input_ring_store(&ring, 5, tick, w.data());
        tick = net_tick_add(tick, -(i32)(1 + rng() % 7));
      }
      u8 buf[2048];
      BitWriter bw;
      bit_writer_init(&bw, buf, sizeof buf);
      ASSERT_TRUE(net_input_encode(in, nullptr, nullptr, &ring, T, 8, &bw));
      u32 len = bit_writer_finish(&bw);
      NetInputRing got;
      net_input_ring_init(&got, 5, &arena.alloc);
      std::string want = "input";
      u32 tt = 0;
      // The expected list is read from the ring itself: the lookup for T also yields the tick it
      // found, and asking for the tick before that one gives the next older entry, up to nine in
      // all.
      const u32* e = net_input_ring_find(&ring, 5, T, &tt);
      for (u32 k = 0; k <= 8 && e; ++k) {
        want += " " + std::to_string(tt) + ":" + dotted(e, 5);
        e = net_input_ring_find(&ring, 5, net_tick_add(tt, -1), &tt);
      }
      input += "input " + kinds_of(in) + " " + std::to_string(T) + " " + net_test_hex(buf, len) + "\n";
      expect += want + "\n";
    }
  }
  // Blocks with their item, coded against 0 to 3 baselines, with and without extrapolation.
  {
    NetTestTypes t;
    NetComponentDesc* a = t.desc("Pose", 1, "iiiir", 3);
    NetComponentDesc* b = t.desc("Look", 2, "rii", 2);
    t.type("Piece", {a, b, a}, 0x6);
    NetGhostCodec c;
    net_ghost_types_init(&c, t.reg()->ghost_types, 1, nullptr, &arena.alloc);
    NetBlockStreams streams{};
    NetBlockConnection conn{};
    std::vector<u8> buffer(NET_BLOCK_BUFFER_LIMIT);
    conn.buffer = buffer.data();
    conn.capacity = (u32)buffer.size();
    streams.connections = &conn;
    streams.connection_count = 1;
    for (u32 round = 0; round < 12; ++round) {
      // Word 0 is the presence mask: bit 0 is always set, bits 1 and 2 vary, and words of an
      // absent component stay 0. With a model state, about two thirds of the words are the model's
      // plus 0, 5 or 10; the others are fresh.
      auto state = [&](const std::vector<u32>* like) {
        std::vector<u32> s(c.W);
        s[0] = (rng() & 0x6) | 1;
        for (u32 k = 1; k < c.W; ++k) {
          if (!(s[0] >> c.word_component[k] & 1)) continue;
          s[k] = like && rng() % 3 ? (*like)[k] + rng() % 3 * 5 : (rng() % 4 ? rng() % 1000 : (u32)rng());
        }
        return s;
      };
      // Each state is drawn from the one before it, oldest to current, so the baselines resemble
      // what is coded against them. A null model makes the oldest one fully random.
      std::vector<u32> o = state(nullptr), p = state(&o), bl = state(&p), cur = state(&bl);
      u32 depth = round % 4;
      NetGhostBaselines base{depth > 0 ? bl.data() : nullptr, depth > 1 ? p.data() : nullptr,
                             depth > 2 ? o.data() : nullptr, 0, 0, 0};
      net_ghost_baselines_ticks(&base, 100, 97, 95 - round % 2, 90);
      u32 set = rng() % 4;
      u8 item[1024];
      BitWriter bw;
      bit_writer_init(&bw, item, sizeof item);
      u32 m[2][4];
      NetGhostScratch scratch{m[0], m[1]};
      net_ghost_encode_delta(&c, set, cur.data(), &base, &bw, &scratch);
      u32 n = bit_writer_bits_written(&bw);
      bit_writer_finish(&bw);
      // The words expected from Python are those our own decoder reads back, so both readers are
      // compared on the same bits.
      std::vector<u32> decoded(c.W);
      BitReader br;
      bit_reader_init(&br, item, (n + 7) / 8);
      ASSERT_TRUE(net_ghost_decode_delta(&c, set, &base, &br, decoded.data(), &scratch));
      // Rewinding the connection puts each block in ring[0] at the start of the buffer, which is
      // where the hex text below is taken from.
      conn.count = 0;
      conn.write_offset = 0;
      NetItemRecord rec{};
      NetBlockItem it{5 + round, 0, {depth > 0 ? 3u : 0u, depth > 1 ? 5u : 0u, depth > 2 ? 10u : 0u}};
      net_block_write(&streams, nullptr, 0, &rec, &it, 1, item, n, 100 + round, (u8)round);
      auto words = [](const NetGhostBaselines& b, const u32* w, u32 W) { return w ? dotted(w, W) : std::string("-"); };
      input += "block " + net_test_type_spec(c, set) + " " + words(base, base.baseline, c.W) + " " +
               words(base, base.previous, c.W) + " " + words(base, base.oldest, c.W) + " " +
               std::to_string(base.extrapolate) + " " + std::to_string(base.step_ratio) + " " +
               std::to_string(base.lead_ratio) + " " + net_test_hex(conn.buffer, conn.ring[0].length) + "\n";
      expect += "block tick " + std::to_string(100 + round) + " epoch " + std::to_string(round) + " ages " +
                std::to_string(it.baseline_ages[0]) + "." + std::to_string(it.baseline_ages[1]) + "." +
                std::to_string(it.baseline_ages[2]) + " ghost " + std::to_string(it.ghost) + " words " +
                dotted(decoded.data(), c.W) + "\n";
    }
  }
  // A truncated RPC message fails in the reader too.
  input += "rpc i 03020000\n";
  expect += "fail OutOfData\n";
  std::string out = net_test_python("net_reference.py", "decode", input);
  std::istringstream got(out), want(expect);
  std::string gl, wl;
  u32 line = 0;
  while (std::getline(want, wl)) {
    ASSERT_TRUE((bool)std::getline(got, gl)) << "line " << line << ": " << out.substr(0, 300);
    EXPECT_EQ(gl, wl) << "line " << line;
    ++line;
  }
  // One line per sample: 3 hellos, 6 RPC messages, 6 input blocks, 12 ghost blocks and the
  // truncated message, 28 together. A loop that produced too few samples would fail here.
  EXPECT_EQ(line, 3u + 6 + 6 + 12 + 1);
}

}  // namespace
