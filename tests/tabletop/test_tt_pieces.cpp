// Table piece components: layouts, registration per world, and the record rules.
#include "tabletop/tabletop.h"

#include "lib/algo/algo_random.h"
#include "os/lanes/os_lanes.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sstream>
#include <string>

namespace {

// Checks the table piece records as plain data and as ECS components: byte layouts, ids per world,
// the caps the setters apply, euler conversion and the fly-to write. Tests that need entities hold
// a PieceWorld, which makes a one-lane thread context current before it creates the world and
// undoes both in reverse. The layout, record and euler tests run without a world; the euler test
// gets its expected values from a Python script.
struct PieceWorld {
  ThreadContext ctx;
  LaneGroup group{};
  EcsWorld* world;
  PieceWorld() {
    tctx_create(&ctx, 0, 1, &group, nullptr, MB(64), KB(64));
    tctx_set_current(&ctx);
    world = ecs_world_create();
  }
  ~PieceWorld() {
    ecs_world_destroy(world);
    // The thread must stop pointing at ctx first, since its arenas go next and its storage ends
    // with this object.
    tctx_set_current(nullptr);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
};

TEST(TtPieces, LayoutsMatchTheStoredSizes) {
  EXPECT_EQ(sizeof(TablePiece), 672u);
  EXPECT_EQ(alignof(TablePiece), 8u);
  EXPECT_EQ(offsetof(TablePiece, label), 64u);
  EXPECT_EQ(offsetof(TablePiece, catalog_id), 176u);
  EXPECT_EQ(offsetof(TablePiece, card_landscape), 668u);
  EXPECT_EQ(sizeof(CardStack), 152u);
  EXPECT_EQ(sizeof(DiePiece), 64u);
  EXPECT_EQ(offsetof(DiePiece, pair_id), 24u);
  EXPECT_EQ(offsetof(DiePiece, prev_vel), 40u);
  EXPECT_EQ(sizeof(RigidBody), 60u);
  EXPECT_EQ(sizeof(CardPiece), 4u);
  EXPECT_EQ(sizeof(CounterPiece), 4u);
  EXPECT_EQ(sizeof(PieceBagItem), 96u);
  // 8 bytes ahead of 48 items of 96 bytes, 4616 in all.
  EXPECT_EQ(sizeof(PieceBag), 8u + 48u * 96u);
}

TEST(TtPieces, ComponentsRegisterByNameWithSizeAndFollowANewWorld) {
  struct Case {
    u64 (*id)(EcsWorld*);
    const char* name;
    u32 size, align;
  };
  const Case cases[] = {
      {tt_table_piece_id, "TablePiece", sizeof(TablePiece), alignof(TablePiece)},
      {tt_card_stack_id, "CardStack", sizeof(CardStack), alignof(CardStack)},
      {tt_card_piece_id, "CardPiece", sizeof(CardPiece), alignof(CardPiece)},
      {tt_die_piece_id, "DiePiece", sizeof(DiePiece), alignof(DiePiece)},
      {tt_counter_piece_id, "CounterPiece", sizeof(CounterPiece), alignof(CounterPiece)},
      {tt_piece_bag_id, "PieceBag", sizeof(PieceBag), alignof(PieceBag)},
  };
  // The first world is destroyed at the end of its round, so round two shows whether the id
  // functions still work in a fresh world.
  for (int round = 0; round < 2; ++round) {
    PieceWorld w;
    // The second world registers a throwaway component first, so stale cached ids would differ.
    if (round == 1) ecs_component_register(w.world, 4, 4, "Shift");
    for (const Case& c : cases) {
      u64 id = c.id(w.world);
      EXPECT_EQ(c.id(w.world), id) << c.name;
      const EcsComponentInfo* info = ecs_component_info(w.world, id);
      ASSERT_NE(info, nullptr) << c.name;
      EXPECT_STREQ(info->name, c.name);
      EXPECT_EQ(info->size, c.size) << c.name;
      EXPECT_EQ(info->align, c.align) << c.name;
      // Registering the same name, size and alignment again must return the existing id, not make
      // a second component.
      EXPECT_EQ(ecs_component_register(w.world, c.size, c.align, c.name), id) << c.name;
    }
    // A piece set on an entity reads back whole.
    TablePiece p;
    tt_piece_init(&p);
    p.piece_id = 7;
    p.kind = PIECE_KIND_DIE;
    tt_piece_set_label(&p, "d6");
    u64 e = ecs_entity_new(w.world);
    ecs_set(w.world, e, tt_table_piece_id(w.world), &p);
    const TablePiece* got = (const TablePiece*)ecs_get(w.world, e, tt_table_piece_id(w.world));
    ASSERT_NE(got, nullptr);
    // memcmp covers padding too, so the stored copy has to match byte for byte.
    EXPECT_EQ(memcmp(got, &p, sizeof(p)), 0);
    EXPECT_EQ(ecs_get(w.world, e, tt_die_piece_id(w.world)), nullptr);
  }
}

TEST(TtPieces, RecordRules) {
  TablePiece p;
  // Fill with junk so that a checked field tt_piece_init leaves unset can't pass by luck.
  memset(&p, 0xAB, sizeof(p));
  tt_piece_init(&p);
  EXPECT_EQ(p.toolbox_idx, -1);
  EXPECT_EQ(p.piece_id, 0u);
  EXPECT_EQ(p.notes.len, 0u);

  // A label of 40 characters keeps its first 31.
  tt_piece_set_label(&p, "0123456789012345678901234567890123456789");
  // 31 characters plus the terminator that the string comparison below relies on.
  EXPECT_EQ(p.label.len, 31u);
  EXPECT_STREQ(p.label.value, "0123456789012345678901234567890");

  // A deck given 200 cards keeps the first 128.
  u8 cards[200];
  for (u32 i = 0; i < 200; ++i) cards[i] = (u8)(i % 52);
  CardStack deck = {};
  tt_card_stack_set(&deck, &p, cards, 200);
  EXPECT_EQ(deck.card_count, 128u);
  EXPECT_EQ(p.stack_count, 128u);
  EXPECT_EQ(memcmp(deck.cards, cards, 128), 0);
  tt_card_stack_set(&deck, &p, cards, 3);
  EXPECT_EQ(p.stack_count, 3u);
  // The first call left 3 in this slot (3 % 52), so reading 0 shows that a shorter deck clears the
  // old tail.
  EXPECT_EQ(deck.cards[3], 0u);

  // The 49th piece put into a finite bag is refused; the bag keeps 48.
  static PieceBag bag = {};
  PieceBagItem item = {};
  for (u32 i = 0; i < 48; ++i) {
    item.origin_id = i + 1;
    ASSERT_TRUE(tt_bag_item_add(&bag, &p, &item));
  }
  item.origin_id = 49;
  EXPECT_FALSE(tt_bag_item_add(&bag, &p, &item));
  EXPECT_EQ(bag.item_count, 48u);
  // The count was 3 from the deck above; adding to it would give 51, so the bag must write its own
  // item count.
  EXPECT_EQ(p.stack_count, 48u);
  EXPECT_EQ(bag.items[47].origin_id, 48u);

  const char* names[] = {"card", "deck", "die", "mini", "token", "bag", "chip", "counter", "terrain"};
  // The list is indexed by kind value, so a new kind needs a name here or the loop reads past the
  // end.
  for (u32 k = 0; k < PIECE_KIND_COUNT; ++k) EXPECT_STREQ(tt_piece_kind_name(k), names[k]);
  EXPECT_EQ(tt_piece_kind_name(9), nullptr);
}

TEST(TtPieces, EulerAnglesMatchScipy) {
  quat out;
  // The result is both returned and written to out. A 90 degree turn about Y has sin 45 = cos 45 =
  // 0.7071068.
  quat q = tt_quat_from_euler_deg(&out, 0, 90, 0);
  EXPECT_EQ(memcmp(&q, &out, sizeof(q)), 0);
  EXPECT_NEAR(q.x, 0.0f, 1e-7f);
  EXPECT_NEAR(q.y, 0.7071068f, 1e-6f);
  EXPECT_NEAR(q.z, 0.0f, 1e-7f);
  EXPECT_NEAR(q.w, 0.7071068f, 1e-6f);
  // This pins the order: Y times X gives z = -0.5, while X times Y would give +0.5.
  q = tt_quat_from_euler_deg(&out, 90, 90, 0);
  EXPECT_NEAR(q.x, 0.5f, 1e-6f);
  EXPECT_NEAR(q.y, 0.5f, 1e-6f);
  EXPECT_NEAR(q.z, -0.5f, 1e-6f);
  EXPECT_NEAR(q.w, 0.5f, 1e-6f);

  // 200 angle triples (with large and negative angles) against scipy's intrinsic Y, X, Z.
  u32 rng = 99;
  std::ostringstream in;
  // Nine significant digits bring a 32-bit float back exactly from text.
  in.precision(9);
  f32 angles[200][3];
  for (auto& a : angles) {
    // A draw of 0.75 becomes 250 degrees and 0.25 becomes -250.
    for (f32& v : a) v = (rng_next_f32(&rng) - 0.5f) * 1000.0f;
    in << a[0] << " " << a[1] << " " << a[2] << "\n";
  }
  // mkstemp writes the final name over the X's, so this must be a writable array.
  char path[] = "/tmp/tt_euler_refXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string text = in.str();
  ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
  close(fd);
  std::string cmd = std::string("/usr/bin/python3 ") + QX_SOURCE_DIR + "/tests/tabletop/dice_reference.py euler " + path;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  // 1 is the largest absolute dot product of two unit quaternions; the loop keeps the lowest seen.
  f32 worst = 1;
  for (auto& a : angles) {
    f32 r[4];
    // Replies are matched to angles by order alone, so a missing or malformed one stops the test.
    ASSERT_EQ(fscanf(p, "%f %f %f %f", &r[0], &r[1], &r[2], &r[3]), 4);
    quat g = tt_quat_from_euler_deg(&out, a[0], a[1], a[2]);
    f32 d = fabsf(g.x * r[0] + g.y * r[1] + g.z * r[2] + g.w * r[3]);  // q and -q are one rotation
    worst = fminf(worst, d);
  }
  EXPECT_EQ(pclose(p), 0);
  unlink(path);
  // The dot product is the cosine of half the angle between the rotations, so this allows about
  // half a degree.
  EXPECT_GT(worst, 1.0f - 1e-5f);
}

TEST(TtPieces, FlyToWritesTheTargetPose) {
  PieceWorld w;
  TablePiece piece;
  tt_piece_init(&piece);
  u64 e = ecs_entity_new(w.world);
  ecs_set(w.world, e, tt_table_piece_id(w.world), &piece);
  u64 bare = ecs_entity_new(w.world);
  // This entity has a die component but no TablePiece, so the second fly-to has no piece to write.
  ecs_set(w.world, bare, tt_die_piece_id(w.world), nullptr);
  tt_piece_fly_to(w.world, e, v3{0.1f, 0.2f, 0.3f}, quat{0, 1, 0, 0}, 0.09f);
  tt_piece_fly_to(w.world, bare, v3{1, 1, 1}, quat{0, 0, 0, 1}, 1.0f);
  const TablePiece* p = (const TablePiece*)ecs_get(w.world, e, tt_table_piece_id(w.world));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->flying, 1u);
  EXPECT_EQ(p->fly_delay, 0.09f);
  EXPECT_EQ(p->fly_to.z, 0.3f);
  EXPECT_EQ(p->fly_rot.y, 1.0f);
  // The call must not add a TablePiece to an entity that lacks one.
  EXPECT_EQ(ecs_get(w.world, bare, tt_table_piece_id(w.world)), nullptr);
}

}  // namespace
