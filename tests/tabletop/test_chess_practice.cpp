// Chess practice on the table: an exercise laid out as real figures, and every release judged
// against the exercise's starting position (refusals return the figure, a mate removes the
// captured figure and solves the exercise).
#include "tabletop/tabletop.h"
#include "tabletop/tt_chess.h"

#include "engine/ecs/ecs_rigidbody/rigidbody_test_util.h"
#include "engine/rendering/rendering.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

using namespace erb_test;

namespace {

struct ChessWorld {
  LaneGroup group{};
  ThreadContext ctx;
  EcsWorld* w;
  TtMeshes meshes;
  EcsQuery pieces;
  ChessWorld() {
    tctx_create(&ctx, 0, 1, &group, nullptr, MB(64), KB(64));
    tctx_set_current(&ctx);
    w = ecs_world_create();
    EcsRigidBodyWorldDesc d = world_desc();
    ecs_rigidbody_init(w, &d);
    tt_table_singletons_init(w, nullptr, nullptr);
    tt_meshes_init(&meshes, w);
    const EcsTerm terms[2] = {EcsIn(TablePiece), EcsIn(WorldTransform)};
    memset(&pieces, 0, sizeof(pieces));
    ecs_query_init(&pieces, w, terms, 2);
  }
  ~ChessWorld() {
    ecs_rigidbody_destroy(w);
    ecs_world_destroy(w);
    arena_destroy(meshes.arena);
    tctx_set_current(nullptr);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
  u32 count() {
    u32 n = 0;
    EcsIter it;
    ecs_query_iter(&it, &pieces);
    while (ecs_iter_next(&it)) n += (u32)it.count;
    return n;
  }
  v3 at(u64 e) { return ((const WorldTransform*)ecs_get(w, e, ecs_component_register(w, sizeof(WorldTransform), 4, "WorldTransform")))->position; }
  const TablePiece* piece(u64 e) { return (const TablePiece*)ecs_get(w, e, tt_table_piece_id(w)); }
  // Picks the figure on `from` up and releases it over the centre of `to` (or at a table point).
  TtChessVerdict move(const char* from, v3 drop) {
    u64 e = tt_chess_piece_at(w, &pieces, (i32)sq(from), 0);
    EXPECT_NE(e, 0u) << from;
    return tt_chess_practice_check(w, &pieces, e, at(e), drop);
  }
  TtChessVerdict move(const char* from, const char* to) { return move(from, tt_chess_square_centre(sq(to))); }
  const char* message() { return tt_chess_practice_get(tt_table_turns(w)).message; }
  static u32 sq(const char* name) { return (u32)(8 - (name[1] - '0')) * 8 + (u32)(name[0] - 'a'); }
};

const char kIllegal[] = "That move is illegal. Try another square.";
const char kOutOfCheck[] = "Black is still out of check. Try again.";
const char kHasReply[] = "Check, but Black has a reply. Try again.";

}  // namespace

TEST(TtChessPractice, SetupLaysTheExerciseOutAsFigures) {
  ChessWorld t;
  tt_spawn_coin(t.w, &t.meshes, v3{0.3f, 0.01f, 0.3f}, 7, "left over");
  tt_chess_practice_setup(t.w, &t.meshes, &t.pieces, 3);
  const TableTurns* turns = tt_table_turns(t.w);
  EXPECT_EQ(turns->classic, 1u);
  EXPECT_EQ(turns->puzzle, 3u);
  EXPECT_EQ(turns->puzzle_solved, 0u);
  EXPECT_EQ(tt_table_history(t.w)->dirty, 1u);
  ASSERT_EQ(t.count(), 5u);  // the coin is gone: k h8, r g7, p h7, K f6, Q g4
  struct Figure {
    const char* square;
    u32 mesh, color;
    const char* name;
  } figures[] = {{"h8", 21, 9, "King"}, {"g7", 17, 9, "Rook"}, {"h7", 16, 9, "Pawn"},
                 {"f6", 21, 8, "King"}, {"g4", 20, 8, "Queen"}};
  for (const Figure& f : figures) {
    u64 e = tt_chess_piece_at(t.w, &t.pieces, (i32)ChessWorld::sq(f.square), 0);
    ASSERT_NE(e, 0u) << f.square;
    EXPECT_EQ(t.piece(e)->mesh_index, f.mesh) << f.square;
    EXPECT_EQ(t.piece(e)->color_index, f.color) << f.square;
    EXPECT_STREQ(tt_entity_name(t.w, e), f.name) << f.square;
    v3 c = tt_chess_square_centre(ChessWorld::sq(f.square)), p = t.at(e);
    EXPECT_NEAR(p.x, c.x, 1e-6f);
    EXPECT_NEAR(p.z, c.z, 1e-6f);
    EXPECT_NEAR(p.y, tt_piece_kind_size(f.mesh).y + 0.008f, 1e-6f);
  }
  // A generated id: the known position of 0x800000 and its mating move in the practice words.
  tt_chess_practice_setup(t.w, &t.meshes, &t.pieces, 0x800000);
  EXPECT_EQ(t.count(), 3u);
  TtChessPractice practice = tt_chess_practice_get(tt_table_turns(t.w));
  char from[3], to[3];
  tt_chess_square_name(practice.from, from);
  tt_chess_square_name(practice.to, to);
  EXPECT_STREQ(from, "b6");
  EXPECT_STREQ(to, "h6");
  u32 a, b;
  tt_chess_practice_words(tt_table_turns(t.w), &a, &b);
  EXPECT_EQ(a, practice.from);
  EXPECT_EQ(b, practice.to);
  EXPECT_EQ(t.move("b6", "h6"), TT_CHESS_MATE);
  // Ids that name no exercise leave the table as it is.
  for (u32 id : {0u, 4u, 0x7FFFFFu, 0x1000000u}) {
    tt_chess_practice_setup(t.w, &t.meshes, &t.pieces, id);
    EXPECT_EQ(tt_table_turns(t.w)->puzzle, 0x800000u);
    EXPECT_EQ(t.count(), 3u);
  }
}

TEST(TtChessPractice, ReleasesAreJudgedAgainstTheStartingPosition) {
  struct Case {
    u32 id;
    const char* from;
    const char* to;  // null: dropped off the board
    const char* message;
  } cases[] = {
      {1, "e2", nullptr, kIllegal},  // off the board
      {1, "e2", "e2", kIllegal},     // back on its own square
      {1, "g1", "g2", kOutOfCheck},  // a legal king move without check
      {1, "e2", "e7", kOutOfCheck},  // the rook gives no check
      {1, "f7", "f6", kOutOfCheck},  // a legal black move
      {2, "e5", "g6", kHasReply},    // check, but the h-pawn takes the knight
      {2, "e5", "h8", kIllegal},     // a king is never captured
      {2, "e5", "e7", kIllegal},     // not a knight's move
      {2, "g1", "g8", kIllegal},     // not a king's move
      {3, "g4", "d7", kOutOfCheck},  // a queen move without check
      {3, "f6", "g6", kIllegal},     // the rook and the h-pawn guard g6
      {3, "h8", "g8", kOutOfCheck},  // a legal black king move
  };
  const u32 figures[4] = {0, 6, 6, 5};
  for (const Case& c : cases) {
    ChessWorld t;
    tt_chess_practice_setup(t.w, &t.meshes, &t.pieces, c.id);
    u64 e = tt_chess_piece_at(t.w, &t.pieces, (i32)ChessWorld::sq(c.from), 0);
    ASSERT_NE(e, 0u);
    v3 start = t.at(e);
    v3 drop = c.to ? tt_chess_square_centre(ChessWorld::sq(c.to)) : v3{0.5f, 0, 0.1f};
    EXPECT_EQ(tt_chess_practice_check(t.w, &t.pieces, e, start, drop), TT_CHESS_REFUSED) << c.id << c.from;
    EXPECT_STREQ(t.message(), c.message) << c.id << c.from;
    EXPECT_EQ(tt_table_turns(t.w)->puzzle_solved, 0u);
    v3 now = t.at(e);
    EXPECT_NEAR(now.x, start.x, 1e-6f);
    EXPECT_NEAR(now.z, start.z, 1e-6f);
    EXPECT_EQ(t.count(), figures[c.id]);
  }
}

TEST(TtChessPractice, MatesSolveTheExerciseAndCaptureTheFigure) {
  struct Case {
    u32 id;
    const char *from, *to;
    u32 figures_after;
  } cases[] = {{1, "e2", "e8", 6}, {2, "e5", "f7", 6}, {3, "g4", "g7", 4}};
  for (const Case& c : cases) {
    ChessWorld t;
    tt_chess_practice_setup(t.w, &t.meshes, &t.pieces, c.id);
    tt_table_history(t.w)->dirty = 0;
    u64 mover = tt_chess_piece_at(t.w, &t.pieces, (i32)ChessWorld::sq(c.from), 0);
    EXPECT_EQ(t.move(c.from, c.to), TT_CHESS_MATE) << c.id;
    EXPECT_EQ(t.message(), nullptr);
    EXPECT_EQ(tt_table_turns(t.w)->puzzle_solved, 1u);
    EXPECT_EQ(tt_table_history(t.w)->dirty, 1u);
    EXPECT_EQ(t.count(), c.figures_after) << c.id;
    // The mover stands upright on the target square's centre and is the only figure there.
    v3 centre = tt_chess_square_centre(ChessWorld::sq(c.to)), p = t.at(mover);
    EXPECT_NEAR(p.x, centre.x, 1e-6f);
    EXPECT_NEAR(p.z, centre.z, 1e-6f);
    EXPECT_NEAR(p.y, t.piece(mover)->half_height + 0.008f, 1e-6f);
    EXPECT_EQ(tt_chess_piece_at(t.w, &t.pieces, (i32)ChessWorld::sq(c.to), mover), 0u);
    // Solved: the judged position is still the starting one, so the mover's next release (from
    // the mating square, which held nothing or a black piece) is refused and the figure stays.
    EXPECT_EQ(tt_chess_practice_check(t.w, &t.pieces, mover, p, tt_chess_square_centre(ChessWorld::sq(c.from))),
              TT_CHESS_REFUSED);
    EXPECT_NE(t.message(), nullptr);
    EXPECT_EQ(tt_table_turns(t.w)->puzzle_solved, 1u);
    EXPECT_NEAR(t.at(mover).x, centre.x, 1e-6f);
  }
}

// A table document's exercise id out of every range: only the puzzles 1-3 and the generated ids
// 0x800000-0xFFFFFF are taken (a generated one with its mating move from the generator again);
// infinities, negatives, 2^32 and ids between the two ranges leave no exercise.
TEST(TtChessPractice, DocumentExerciseIdsWithHostileNumbers) {
  ChessWorld t;
  tt_chess_practice_setup(t.w, &t.meshes, &t.pieces, 3);
  Arena* a = arena_create(MB(16), KB(64));
  Allocator alloc;
  arena_allocator(&alloc, a);
  const String doc = tt_table_write_json(t.w, &t.pieces, &alloc);
  const std::string text(doc.value, doc.len);
  const size_t at = text.find("\"puzzle\":3,");
  ASSERT_NE(at, std::string::npos) << text;
  u8 board[64];
  u32 from = 0, to = 0;
  tt_chess_practice_generate(0x800001, board, &from, &to);
  const struct {
    const char* id;
    u32 puzzle;
  } cases[] = {{"3", 3},
               {"2.75", 2},
               {"1e999", 0},
               {"-1e999", 0},
               {"-2", 0},
               {"4294967296", 0},
               {"18446744073709551617", 0},
               {"4", 0},
               {"8388607.5", 0},
               {"8388609", 0x800001},
               {"16777215", 0xFFFFFF},
               {"16777216", 0},
               {"\"3\"", 0}};
  for (const auto& c : cases) {
    std::string edited = text;
    edited.replace(at, 11, std::string("\"puzzle\":") + c.id + ",");
    tt_table_turns(t.w)->puzzle = 77;  // whatever was active before the load
    ASSERT_TRUE(tt_table_read_json(t.w, &t.meshes, &t.pieces, edited.c_str(), false)) << c.id;
    const TableTurns* turns = tt_table_turns(t.w);
    EXPECT_EQ(turns->puzzle, c.puzzle) << c.id;
    EXPECT_EQ(turns->classic, 1u) << c.id;
    if (c.puzzle == 0x800001) {
      const TtChessPractice p = tt_chess_practice_get(turns);
      EXPECT_EQ(p.from, from);
      EXPECT_EQ(p.to, to);
    }
  }
  arena_destroy(a);
}
