// The six classic tables: each generator paints its pictures on canvases, writes them as PNG named
// by their digest and writes the table document that lays the game's starting position out.
#include "tabletop/tt_classic.h"

#include "lib/algo/algo_random.h"
#include "lib/base/base_format.h"
#include "lib/image/image.h"
#include "tabletop/meshes/tt_meshes.h"
#include "tabletop/tabletop.h"

#include <math.h>
#include <string.h>

namespace {

// The position in this array is the table's index. kNames, kTitles, kHeads, the switch in
// tt_classic_generate and the literal index in each generator follow the same order, and the
// mahjong head stores its index plus one as "classic". The id also names the bundle file.
const char* const kIds[TT_CLASSIC_COUNT] = {"chess", "checkers", "backgammon", "go", "dominoes", "mahjong"};
const char* const kNames[TT_CLASSIC_COUNT] = {"Chess", "Checkers", "Backgammon", "Go (19x19)", "Dominoes",
                                              "Mahjong (144)"};
const char* const kTitles[TT_CLASSIC_COUNT] = {"Classic Chess", "Classic Checkers", "Classic Backgammon",
                                               "Classic Go (19x19)", "Double-Six Dominoes",
                                               "Chinese Mahjong (144 Tiles)"};

// The text of every document up to the opening bracket of "pieces", with a hole for the board key.
const char* const kHeads[TT_CLASSIC_COUNT] = {
    "{\"schemaVersion\":2,\"table\":{\"shape\":\"rectangle\",\"sizeX\":1.8,\"sizeZ\":1.2,\"frame\":\"walnut\","
    "\"surface\":\"emerald_felt\",\"grid\":\"square\",\"cellSize\":0.09,\"snap\":true,\"terrainSnap\":false},"
    "\"board\":{\"halfX\":0.6,\"halfZ\":0.42,\"assetHash\":\"%\"},\"camera\":{\"yaw\":0,\"pitch\":0.84,"
    "\"distance\":1.32,\"topDown\":false,\"focus\":[0,0,0.02]},\"turn\":{\"current\":0,\"round\":1,\"viewer\":0},"
    "\"pieces\":[",
    "{\"schemaVersion\":2,\"table\":{\"shape\":\"rectangle\",\"sizeX\":1.8,\"sizeZ\":1.2,\"frame\":\"mahogany\","
    "\"surface\":\"emerald_felt\",\"grid\":\"square\",\"cellSize\":0.09,\"snap\":true,\"terrainSnap\":false},"
    "\"board\":{\"halfX\":0.6,\"halfZ\":0.42,\"assetHash\":\"%\"},\"camera\":{\"yaw\":0,\"pitch\":0.88,"
    "\"distance\":1.28,\"topDown\":false,\"focus\":[0,0,0.02]},\"turn\":{\"current\":0,\"round\":1,\"viewer\":0},"
    "\"pieces\":[",
    "{\"schemaVersion\":2,\"table\":{\"shape\":\"rectangle\",\"sizeX\":1.8,\"sizeZ\":1.2,\"frame\":\"oak\","
    "\"surface\":\"burgundy_felt\",\"grid\":\"off\",\"cellSize\":0.08,\"snap\":false,\"terrainSnap\":false},"
    "\"board\":{\"halfX\":0.6,\"halfZ\":0.42,\"assetHash\":\"%\"},\"camera\":{\"yaw\":0,\"pitch\":0.92,"
    "\"distance\":1.36,\"topDown\":false,\"focus\":[0,0,0.01]},\"turn\":{\"current\":0,\"round\":1,\"viewer\":0},"
    "\"pieces\":[",
    "{\"schemaVersion\":2,\"table\":{\"shape\":\"rectangle\",\"sizeX\":1.8,\"sizeZ\":1.2,\"frame\":\"maple\","
    "\"surface\":\"woven_cloth\",\"grid\":\"off\",\"cellSize\":0.0384,\"snap\":true,\"terrainSnap\":false},"
    "\"board\":{\"halfX\":0.6,\"halfZ\":0.42,\"assetHash\":\"%\"},\"camera\":{\"yaw\":0,\"pitch\":0.92,"
    "\"distance\":1.32,\"topDown\":false,\"focus\":[0,0,0.01]},\"turn\":{\"current\":0,\"round\":1,\"viewer\":0},"
    "\"pieces\":[",
    "{\"schemaVersion\":2,\"table\":{\"shape\":\"rectangle\",\"sizeX\":1.8,\"sizeZ\":1.2,\"frame\":\"walnut\","
    "\"surface\":\"emerald_felt\",\"grid\":\"off\",\"cellSize\":0.06,\"snap\":false,\"terrainSnap\":false},"
    "\"board\":{\"halfX\":0.6,\"halfZ\":0.42,\"assetHash\":\"%\"},\"camera\":{\"yaw\":0,\"pitch\":0.86,"
    "\"distance\":1.25,\"topDown\":false,\"focus\":[0,0,0.04]},\"turn\":{\"current\":0,\"round\":1,\"viewer\":0},"
    "\"pieces\":[",
    "{\"schemaVersion\":2,\"table\":{\"shape\":\"rectangle\",\"sizeX\":2.0,\"sizeZ\":1.5,\"frame\":\"walnut\","
    "\"surface\":\"emerald_felt\",\"grid\":\"off\",\"cellSize\":0.05,\"snap\":false,\"terrainSnap\":false},"
    "\"board\":{\"halfX\":0.54,\"halfZ\":0.54,\"assetHash\":\"%\"},\"camera\":{\"yaw\":0,\"pitch\":0.84,"
    "\"distance\":1.42,\"topDown\":false,\"focus\":[0,0,0.04]},\"turn\":{\"classic\":6,\"current\":0,\"round\":1,"
    "\"viewer\":0},\"pieces\":[",
};

// Closes the pieces array and the document for a table without decks. Dominoes and mahjong write
// their own ending, since they fill customDecks.
const char kTail[] = "],\"customDecks\":[],\"zones\":[],\"snapPoints\":[],\"assets\":[],\"scripts\":null}";

TtColor rgb(f32 r, f32 g, f32 b, f32 a = 1.0f) { return TtColor{r, g, b, a}; }

struct Picture {
  TtCanvas canvas;
};

// Four bytes per pixel, rows packed without padding. The pixels belong to the caller's allocator,
// and false means that it had no memory to give.
bool canvas_new(Allocator* allocator, u32 width, u32 height, TtCanvas* out) {
  out->width = (i32)width;
  out->height = (i32)height;
  out->pixels = (u8*)allocator->alloc(allocator->ctx, (u64)width * height * 4, 16, 1);
  return out->pixels != nullptr;
}

// The PNG of a canvas and its key.
bool encode(Allocator* allocator, const TtCanvas* canvas, TtClassicAsset* asset) {
  const u32 w = (u32)canvas->width, h = (u32)canvas->height;
  // The buffer has room for the largest possible PNG; asset->size later records how much of it is
  // used.
  const u64 bound = image_png_encode_bound(w, h);
  u8* png = (u8*)allocator->alloc(allocator->ctx, bound, 16, 0);
  if (!png) return false;
  const u64 size = image_png_encode(canvas->pixels, w, h, w * 4, 2, png, bound, allocator);
  // A size of zero is an encoding failure. The upper limit is there because the digest call and
  // asset->size take 32 bits.
  if (!size || size > 0xFFFFFFFFull) return false;
  const TtSha256Digest digest = tt_sha256(png, (u32)size);
  // The key is the start of the digest's text, and the buffer needs one more byte for the NUL. It
  // depends on the PNG bytes alone, so the same picture gets the same key and path.
  memcpy(asset->key, digest.text, TT_CLASSIC_KEY_DIGITS);
  asset->key[TT_CLASSIC_KEY_DIGITS] = 0;
  format_textf(asset->path, sizeof(asset->path), "assets/sha256/%", asset->key);
  // The asset points at the allocator's buffer, which must therefore outlive the table.
  asset->data = png;
  asset->size = (u32)size;
  asset->kind = 0;
  return true;
}

u8 channel(f32 v) {
  // Written as a negated test so that a NaN also becomes 0 instead of reaching the cast. Fractions
  // are cut off, not rounded.
  if (!(v > 0.0f)) return 0;
  return v >= 255.0f ? 255 : (u8)v;
}

// The 8 x 8 board of chess and checkers: frame, outline and squares.
void draw_squares(TtCanvas* c, TtColor frame, TtColor outline, TtColor light, TtColor dark) {
  // The 1000 x 700 picture covers a board of 1.2 x 0.84, so a pixel is 0.0012 table units on both
  // axes. A 75 pixel square is then 0.09 wide, the cellSize in the document.
  tt_canvas_fill_rect(c, TtRect{0, 0, 1000, 700}, frame);
  tt_canvas_round_rect(c, TtRect{188, 38, 812, 662}, 8.0f, 4.0f, outline);
  for (u32 r = 0; r < 8; ++r)
    for (u32 col = 0; col < 8; ++col) {
      // The squares span 200-800 by 50-650, centred in the picture. The first centre, x = 237.5,
      // lies at (237.5 - 500) * 0.0012 = -0.315, where the generators put column 0.
      const f32 x = 200.0f + 75.0f * (f32)col, y = 50.0f + 75.0f * (f32)r;
      tt_canvas_fill_rect(c, TtRect{x, y, x + 75.0f, y + 75.0f}, (col + r) % 2 == 0 ? light : dark);
    }
}

// The board key fills the one hole in the head, so the board picture must be encoded before this
// call. The text ends inside the open pieces array; the caller adds the pieces and the closing
// text. room is the size the builder starts with.
void begin_document(StringBuilder* sb, Allocator* allocator, u64 room, u32 index, const char* board_key) {
  sb_create(sb, room, allocator);
  sb_printf(sb, kHeads[index], board_key);
}

// Call it last: document points into the builder's own buffer, and appending more text could move
// that buffer or write past the NUL.
void finish(TtClassicTable* out, u32 index, StringBuilder* sb) {
  out->id = kIds[index];
  out->title = kTitles[index];
  sb_append_char(sb, 0);  // the terminating NUL, not counted
  out->document = sb_data(sb);
  // strlen measures up to the NUL just added, so the length leaves it out.
  out->document_length = (u32)strlen(out->document);
}

// A generator's board picture: a canvas of the given size, painted by `paint`, into assets[slot].
template <typename Paint>
bool picture(Allocator* allocator, u32 width, u32 height, TtClassicAsset* asset, Paint paint) {
  TtCanvas canvas;
  if (!canvas_new(allocator, width, height, &canvas)) return false;
  paint(&canvas);
  return encode(allocator, &canvas, asset);
}

}  // namespace

// An index out of range gives an empty string rather than null, here and in the two functions
// below, so the result can go straight into a format call.
const char* tt_classic_id(u32 index) { return index < TT_CLASSIC_COUNT ? kIds[index] : ""; }
const char* tt_classic_display_name(u32 index) { return index < TT_CLASSIC_COUNT ? kNames[index] : ""; }
const char* tt_classic_title(u32 index) { return index < TT_CLASSIC_COUNT ? kTitles[index] : ""; }

// The reverse of tt_classic_id, matching the exact spelling. Null, empty and unknown ids give -1,
// so the empty id of a bad index does not turn into a table.
i32 tt_classic_index(const char* id) {
  if (!id || !id[0]) return -1;
  for (u32 i = 0; i < TT_CLASSIC_COUNT; ++i)
    if (strcmp(id, kIds[i]) == 0) return (i32)i;
  return -1;
}

bool tt_classic_gen_chess(Allocator* allocator, TtClassicTable* out) {
  memset(out, 0, sizeof(*out));
  bool ok = picture(allocator, 1000, 700, &out->assets[0], [](TtCanvas* c) {
    draw_squares(c, rgb(0.22f, 0.13f, 0.07f), rgb(0.84f, 0.68f, 0.28f), rgb(0.92f, 0.85f, 0.7f),
                 rgb(0.42f, 0.25f, 0.14f));
    const TtColor ink = rgb(0.92f, 0.82f, 0.56f);
    // Letters and numbers sit on the centre lines of the squares: 237.5 is 200 plus half a square,
    // 87.5 is 50 plus half a square. Numbers fall from 8 at the top to 1 at the bottom, the side
    // where the white pieces stand.
    for (u32 i = 0; i < 8; ++i) {
      char letter[2] = {(char)('A' + i), 0}, number[2] = {(char)('8' - i), 0};
      tt_canvas_draw_label(c, letter, 237.5f + 75.0f * (f32)i, 676.0f, 2.5f, ink);
      tt_canvas_draw_label(c, number, 174.0f, 87.5f + 75.0f * (f32)i, 2.5f, ink);
    }
  });
  if (!ok) return false;
  out->asset_count = 1;
  StringBuilder sb;
  begin_document(&sb, allocator, 16384, 0, out->assets[0].key);
  // height is the y the piece is placed at, and it goes with the mesh: 0.035 for the rook up to
  // 0.051 for the king.
  struct Back {
    const char* label;
    u32 mesh;
    f32 height;
  };
  // Listed from column A to H. The queen is fourth, so both queens stand in column D and the kings
  // in column E.
  const Back backs[8] = {{"Rook", 17, 0.035f},  {"Knight", 18, 0.037f}, {"Bishop", 19, 0.041f},
                         {"Queen", 20, 0.045f}, {"King", 21, 0.051f},   {"Bishop", 19, 0.041f},
                         {"Knight", 18, 0.037f}, {"Rook", 17, 0.035f}};
  // One flag serves the whole pieces array, so it must not be set again between calls.
  i32 first = 1;
  for (u32 c = 0; c < 8; ++c) {
    const f32 x = 0.09f * (f32)c - 0.315f;
    // Every column writes four pieces, so ids stay unique: column 0 takes 1 to 4 and column 7
    // takes 29 to 32.
    const u64 id = 4 * c + 1;
    // The black back rank lies at z = -0.315, the top row of the picture, and its pawns one cell
    // of 0.09 further in. White mirrors this at positive z. Colour 9 is used for black and 8 for
    // white.
    tt_json_write_piece(&sb, &first, id, "mini", backs[c].label, v3{x, backs[c].height, -0.315f}, 0, backs[c].mesh, 9,
                        1.0f, true, nullptr, 0, 0);
    tt_json_write_piece(&sb, &first, id + 1, "mini", "Black Pawn", v3{x, 0.031f, -0.225f}, 0, 16, 9, 1.0f, true,
                        nullptr, 0, 0);
    tt_json_write_piece(&sb, &first, id + 2, "mini", "White Pawn", v3{x, 0.031f, 0.225f}, 0, 16, 8, 1.0f, true,
                        nullptr, 0, 0);
    tt_json_write_piece(&sb, &first, id + 3, "mini", backs[c].label, v3{x, backs[c].height, 0.315f}, 0, backs[c].mesh,
                        8, 1.0f, true, nullptr, 0, 0);
  }
  sb_append_cstr(&sb, kTail);
  finish(out, 0, &sb);
  return true;
}

bool tt_classic_gen_checkers(Allocator* allocator, TtClassicTable* out) {
  memset(out, 0, sizeof(*out));
  bool ok = picture(allocator, 1000, 700, &out->assets[0], [](TtCanvas* c) {
    draw_squares(c, rgb(0.2f, 0.1f, 0.08f), rgb(0.86f, 0.72f, 0.32f), rgb(0.92f, 0.84f, 0.68f),
                 rgb(0.2f, 0.22f, 0.26f));
  });
  if (!ok) return false;
  out->asset_count = 1;
  StringBuilder sb;
  begin_document(&sb, allocator, 12288, 1, out->assets[0].key);
  i32 first = 1;
  u64 id = 1;
  for (u32 r = 0; r < 8; ++r)
    for (u32 c = 0; c < 8; ++c) {
      // Skips the light squares, by the same parity as draw_squares, and the two middle rows. That
      // leaves 4 squares in each of 6 rows, 12 checkers a side.
      if ((c + r) % 2 == 0 || (r > 2 && r < 5)) continue;
      const bool black = r <= 2;
      tt_json_write_piece(&sb, &first, id++, "mini", black ? "Black Checker" : "Red Checker",
                          v3{0.09f * (f32)c - 0.315f, 0.016f, 0.09f * (f32)r - 0.315f}, 0, 15, black ? 9 : 4, 1.75f,
                          true, nullptr, 0, 0);
    }
  sb_append_cstr(&sb, kTail);
  finish(out, 1, &sb);
  return true;
}

bool tt_classic_gen_backgammon(Allocator* allocator, TtClassicTable* out) {
  memset(out, 0, sizeof(*out));
  bool ok = picture(allocator, 1000, 700, &out->assets[0], [](TtCanvas* c) {
    // Felt first, over the whole picture; the loop then paints wood on everything outside the two
    // playing fields.
    tt_canvas_fill_rect(c, TtRect{0, 0, 1000, 700}, rgb(0.1f, 0.27f, 0.22f));
    for (i32 y = 0; y < 700; ++y)
      for (i32 x = 0; x < 1000; ++x) {
        const bool field = ((x >= 40 && x <= 471) || (x >= 528 && x <= 959)) && y >= 36 && y <= 663;
        if (field) continue;
        // v is the distance to the nearer of the top and bottom edges, h to the nearer of the left
        // and right edges.
        const i32 v = y < 699 - y ? y : 699 - y, h = x < 999 - x ? x : 999 - x;
        f32 a, b;
        // a runs across the grain and b along it. Wood nearer the top or bottom has its grain
        // along x, the rest along y, which gives mitred corners. The middle bar needs the
        // exception: at (500, 350) v is 349 and h is 499, so the first test alone would turn its
        // grain sideways.
        if (v <= h && !(x >= 472 && x <= 527 && v >= 36)) a = (f32)y, b = (f32)x;
        else a = (f32)x, b = (f32)y;
        // Bending the coordinate with slow sines makes the streaks wavy; the two sines of g then
        // add broad and fine bands to the base brown.
        const f32 g = a + 2.4f * sinf(0.1f * a + 0.013f * b) + 0.7f * sinf(0.035f * b);
        const f32 u = sinf(0.26f * g), w = sinf(0.88f * g);
        u8* p = c->pixels + ((u64)y * 1000 + (u64)x) * 4;
        p[0] = channel(91.8f + 4.335f * u + 6.12f * w);
        p[1] = channel(56.1f + 4.335f * u + 6.12f * w);
        p[2] = channel(33.15f + 2.81775f * u + 3.978f * w);
        p[3] = 255;
      }
    const TtColor border = rgb(0.7f, 0.54f, 0.32f);
    tt_canvas_round_rect(c, TtRect{38, 34, 474, 666}, 5.0f, 3.0f, border);
    tt_canvas_round_rect(c, TtRect{526, 34, 962, 666}, 5.0f, 3.0f, border);
    tt_canvas_draw_hinge(c, 180.0f);
    tt_canvas_draw_hinge(c, 520.0f);
    const TtColor A = rgb(0.64f, 0.46f, 0.29f), B = rgb(0.3f, 0.14f, 0.1f);
    // Each step draws a top point and the bottom point facing it. Points are 72 pixels apart, six
    // on either side of the bar: the left ones start at 45 and end at 467, the right ones start at
    // 533 and end at 955, inside the fields.
    for (u32 j = 0; j < 12; ++j) {
      const f32 L = j < 6 ? 45.0f + 72.0f * (f32)j : 533.0f + 72.0f * (f32)(j - 6);
      // The border triangles are 2 pixels wider on both sides and 10 longer, and must come first
      // so that the coloured ones leave a thin edge of them showing.
      tt_canvas_fill_triangle(c, L - 2, L + 64, 38, 295, border);
      tt_canvas_fill_triangle(c, L - 2, L + 64, 662, 405, border);
      tt_canvas_fill_triangle(c, L, L + 62, 38, 285, j % 2 == 0 ? A : B);
      // The colours are swapped against the top row, so facing points differ as well as
      // neighbours.
      tt_canvas_fill_triangle(c, L, L + 62, 662, 415, j % 2 == 0 ? B : A);
    }
  });
  if (!ok) return false;
  out->asset_count = 1;
  StringBuilder sb;
  begin_document(&sb, allocator, 16384, 2, out->assets[0].key);
  // m is the pixel x of a point's centre in the board picture, L + 31: 76 for the first point, 364
  // for the fifth, 564 for the seventh and 924 for the last. Moving the points in the picture
  // means changing these too. plus_z selects the bottom row of points.
  struct Group {
    const char* label;
    u32 color, count, m;
    bool plus_z;
  };
  // The counts add up to 15 checkers of each colour, with the two colours mirrored across the
  // board.
  const Group groups[8] = {{"Crimson Checker", 4, 2, 924, true}, {"Ivory Checker", 8, 5, 564, true},
                           {"Ivory Checker", 8, 3, 364, true},   {"Crimson Checker", 4, 5, 76, true},
                           {"Ivory Checker", 8, 5, 76, false},   {"Crimson Checker", 4, 3, 364, false},
                           {"Crimson Checker", 4, 5, 564, false}, {"Ivory Checker", 8, 2, 924, false}};
  i32 first = 1;
  u64 id = 1;
  for (const Group& g : groups)
    for (u32 k = 0; k < g.count; ++k) {
      // A stack starts near the rim and grows towards the middle, 0.0504 or 42 pixels a checker.
      // The fifth checker of a bottom stack has its centre at z = 0.1416, picture row 468, still
      // short of the tip at 415.
      const f32 z = g.plus_z ? 0.3432f - 0.0504f * (f32)k : -0.3432f + 0.0504f * (f32)k;
      // Turns the pixel into table units: 924 * 0.0012 - 0.6 = 0.5088, and 76 gives -0.5088.
      tt_json_write_piece(&sb, &first, id++, "mini", g.label, v3{(f32)g.m * 0.0012f - 0.6f, 0.016f, z}, 0, 15,
                          g.color, 1.55f, true, nullptr, 0, 0);
    }
  const f32 dice_x[4] = {-0.22f, -0.16f, 0.16f, 0.22f};
  // The last argument is 6 for the dice and 0 for the other pieces. The ids carry on from the 30
  // checkers, so the dice get 31 to 34 and the cube 35.
  for (u32 i = 0; i < 4; ++i)
    tt_json_write_piece(&sb, &first, id++, "die", i < 2 ? "Ivory d6" : "Crimson d6", v3{dice_x[i], 0.028f, 0}, 0, 8,
                        i < 2 ? 8 : 4, 0.85f, true, nullptr, 0, 6);
  tt_json_write_piece(&sb, &first, id++, "mini", "Doubling Cube", v3{0, 0.025f, 0}, 0, 22, 8, 1.0f, true, nullptr, 0, 0);
  sb_append_cstr(&sb, kTail);
  finish(out, 2, &sb);
  return true;
}

bool tt_classic_gen_go(Allocator* allocator, TtClassicTable* out) {
  memset(out, 0, sizeof(*out));
  bool ok = picture(allocator, 1000, 700, &out->assets[0], [](TtCanvas* c) {
    for (i32 y = 0; y < 700; ++y)
      for (i32 x = 0; x < 1000; ++x) {
        const f32 fx = (f32)x, fy = (f32)y;
        const f32 a = sinf(0.008f * fy);
        // The grain lines run down the picture: g is mostly x, bent by slow waves that also depend
        // on y. n then shifts all three channels by at most 0.042.
        const f32 g = fx + 2.3f * sinf(0.026f * fx) * a + 0.9f * sinf(0.041f * fx + 0.015f * fy);
        const f32 n = 0.012f * sinf(0.57f * g) + 0.02f * sinf(0.17f * g) + 0.01f * sinf(0.038f * g);
        f32 base[3];
        // A bevel: 3 light pixels at the left and top, 4 dark ones at the right and bottom. The
        // light edge is tested first, so it wins in the two corners where both meet.
        if (x < 3 || y < 3) base[0] = 0.92f, base[1] = 0.77f, base[2] = 0.54f;
        else if (x < 996 && y < 696) base[0] = 0.84f, base[1] = 0.69f, base[2] = 0.46f;
        else base[0] = 0.69f, base[1] = 0.54f, base[2] = 0.31f;
        u8* p = c->pixels + ((u64)y * 1000 + (u64)x) * 4;
        for (u32 k = 0; k < 3; ++k) p[k] = channel((n + base[k]) * 255.0f);
        p[3] = 255;
      }
    const TtColor ink = rgb(0.1f, 0.09f, 0.08f);
    const char* letters = "ABCDEFGHJKLMNOPQRST";
    for (u32 i = 0; i < 19; ++i) {
      // Lines are 32 pixels apart, which is 32 * 0.0012 = 0.0384, the cellSize in the head. They
      // span 212-788 by 62-638, so the tenth line each way passes through the centre of the board
      // at (500, 350). The outer lines are 3 pixels thick, the inner ones 2.
      const f32 w = (i == 0 || i == 18) ? 1.5f : 1.0f, at = 32.0f * (f32)i;
      tt_canvas_fill_rect(c, TtRect{212 + at - w, 62, 212 + at + w, 638}, ink);
      tt_canvas_fill_rect(c, TtRect{212, 62 + at - w, 788, 62 + at + w}, ink);
      // Two digits and the NUL just fit in number. Rows count down from 19 at the top to 1 at the
      // bottom.
      char letter[2] = {letters[i], 0}, number[3];
      format_textf(number, sizeof(number), "%", 19 - i);
      tt_canvas_draw_label(c, letter, 212 + at, 660, 2.1f, ink);
      tt_canvas_draw_label(c, number, 190, 62 + at, 2.1f, ink);
    }
    for (u32 r = 0; r < 3; ++r)
      for (u32 col = 0; col < 3; ++col)
        tt_canvas_fill_disc(c, 212.0f + 32.0f * (f32)(6 * col + 3), 62.0f + 32.0f * (f32)(6 * r + 3), 4.5f, ink);
    // The words belong to the bags placed below: x = -0.50 is pixel 83 and x = 0.50 is pixel 917.
    // Both labels stand 64 pixels further down the picture than the bag's centre, so a bag that
    // moves needs its label moved too.
    tt_canvas_draw_label(c, "WHITE", 83, 314, 2.8f, ink);
    tt_canvas_draw_label(c, "BLACK", 917, 514, 2.8f, ink);
  });
  if (!ok) return false;
  out->asset_count = 1;
  StringBuilder sb;
  begin_document(&sb, allocator, 8192, 3, out->assets[0].key);
  // The stones come from two bags marked infinite, so the board starts empty. These two pieces are
  // written as plain text, and the second brings its own comma.
  sb_append_cstr(&sb,
                 "{\"id\":1,\"kind\":\"bag\",\"label\":\"Black Stones\",\"pos\":[0.50,0.048,0.12],\"rot\":[0,0,0,1],"
                 "\"locked\":true,\"faceUp\":true,\"mesh\":12,\"color\":9,\"scale\":1.0,\"toolbox\":-1,\"hand\":0,"
                 "\"handOrder\":0,\"back\":0,\"infinite\":true,\"items\":[{\"kind\":3,\"mesh\":15,\"color\":9,"
                 "\"sides\":0,\"card\":0}]}");
  sb_append_cstr(&sb,
                 ",{\"id\":2,\"kind\":\"bag\",\"label\":\"White Stones\",\"pos\":[-0.50,0.048,-0.12],\"rot\":[0,0,0,1],"
                 "\"locked\":true,\"faceUp\":true,\"mesh\":12,\"color\":8,\"scale\":1.0,\"toolbox\":-1,\"hand\":0,"
                 "\"handOrder\":0,\"back\":0,\"infinite\":true,\"items\":[{\"kind\":3,\"mesh\":15,\"color\":8,"
                 "\"sides\":0,\"card\":0}]}");
  sb_append_cstr(&sb, kTail);
  finish(out, 3, &sb);
  return true;
}

bool tt_classic_gen_dominoes(Allocator* allocator, TtClassicTable* out) {
  memset(out, 0, sizeof(*out));
  // The 28 tiles as pairs with lo <= hi, in the order 0-0 to 0-6, 1-1 to 1-6 and so on up to 6-6.
  // The index t is the tile's cell in the front picture, the card number of its piece and its
  // place in the deck's card list, so all three depend on this order.
  u32 lo[28], hi[28];
  for (u32 a = 0, t = 0; a <= 6; ++a)
    for (u32 b = a; b <= 6; ++b, ++t) lo[t] = a, hi[t] = b;
  bool ok = picture(allocator, 672, 768, &out->assets[0], [&](TtCanvas* c) {
    tt_canvas_fill_rect(c, TtRect{0, 0, 672, 768}, rgb(0.1f, 0.11f, 0.14f));
    for (u32 t = 0; t < 28; ++t) {
      // Seven tiles of 96 x 192 pixels to a row and four rows fill the 672 x 768 picture, matching
      // the deck's cols and rows. Tile 27 starts at (576, 576).
      const f32 a = 96.0f * (f32)(t % 7), b = 192.0f * (f32)(t / 7);
      tt_canvas_round_rect(c, TtRect{a + 3, b + 3, a + 93, b + 189}, 10.0f, 0.0f, rgb(0.96f, 0.94f, 0.88f));
      tt_canvas_round_rect(c, TtRect{a + 3, b + 3, a + 93, b + 189}, 10.0f, 2.5f, rgb(0.22f, 0.22f, 0.26f));
      tt_canvas_fill_rect(c, TtRect{a + 10, b + 94, a + 86, b + 98}, rgb(0.18f, 0.18f, 0.22f));
      tt_canvas_fill_disc(c, a + 48, b + 96, 4.5f, rgb(0.82f, 0.66f, 0.24f));
      tt_canvas_draw_pips(c, TtRect{a + 8, b + 8, a + 88, b + 90}, lo[t]);
      tt_canvas_draw_pips(c, TtRect{a + 8, b + 102, a + 88, b + 184}, hi[t]);
    }
  });
  // The ok && stops further painting after a failure. Slot 0 is the deck's front, slot 1 its back,
  // the size of one front cell, and slot 2 the board.
  ok = ok && picture(allocator, 96, 192, &out->assets[1], [](TtCanvas* c) {
    tt_canvas_fill_rect(c, TtRect{0, 0, 96, 192}, rgb(0.12f, 0.16f, 0.26f));
    tt_canvas_round_rect(c, TtRect{8, 8, 88, 184}, 10.0f, 3.0f, rgb(0.84f, 0.7f, 0.3f));
    tt_canvas_fill_disc(c, 48, 96, 20.0f, rgb(0.84f, 0.7f, 0.3f, 0.85f));
  });
  ok = ok && picture(allocator, 512, 358, &out->assets[2], [](TtCanvas* c) {
    tt_canvas_fill_rect(c, TtRect{0, 0, 512, 358}, rgb(0.09f, 0.26f, 0.19f));
    tt_canvas_round_rect(c, TtRect{14, 14, 498, 344}, 10.0f, 4.0f, rgb(0.82f, 0.66f, 0.26f));
  });
  if (!ok) return false;
  out->asset_count = 3;
  StringBuilder sb;
  // The board key comes from slot 2 here, as the first two pictures belong to the deck.
  begin_document(&sb, allocator, 16384, 4, out->assets[2].key);
  i32 first = 1;
  u64 id = 1;
  char label[32];
  // Writes tile t as a card of the deck and takes the next id. The label buffer is shared and
  // overwritten by the next call, so its text holds for one call.
  auto tile = [&](u32 t, v3 at, bool face_up) {
    format_textf(label, sizeof(label), "Domino %-%", lo[t], hi[t]);
    tt_json_write_piece(&sb, &first, id++, "card", label, at, 0, 6, 10, 1.0f, face_up, "dominoes_d6", t, 0);
  };
  // The double six lies face up in the middle. With the calls below every tile is placed once: 27
  // here, 0-6 and 7-13 as the two hands, 14-26 as the stock.
  tile(27, v3{0, 0.012f, 0}, true);
  for (u32 j = 0; j < 7; ++j) tile(j, v3{0.06f * (f32)j - 0.18f, 0.012f, 0.28f}, true);
  for (u32 j = 0; j < 7; ++j) tile(7 + j, v3{0.06f * (f32)j - 0.18f, 0.012f, -0.28f}, false);
  // Thirteen tiles in two columns: j / 7 picks the column and j % 7 the row, so the first column
  // holds seven and the second six.
  for (u32 j = 0; j < 13; ++j)
    tile(14 + j, v3{0.056f * (f32)(j / 7) - 0.46f, 0.012f, 0.072f * (f32)(j % 7) - 0.22f}, false);
  // Ends the pieces array and opens the deck. Its id must be the string that the tile pieces
  // carry, or they would name a deck that does not exist.
  sb_printf(&sb,
            "],\"customDecks\":[{\"id\":\"dominoes_d6\",\"name\":\"Double-Six Dominoes\",\"size\":\"mini\",\"cols\":7,"
            "\"rows\":4,\"count\":28,\"perCardBack\":false,\"frontHash\":\"%\",\"backHash\":\"%\",\"cards\":[",
            out->assets[0].key, out->assets[1].key);
  // The first hole takes the comma, which is left out for card 0.
  for (u32 t = 0; t < 28; ++t)
    sb_printf(&sb, "%{\"name\":\"Domino %-%\",\"tags\":\"domino, double-six\"}", t ? "," : "", lo[t], hi[t]);
  sb_append_cstr(&sb, "]}],\"zones\":[],\"snapPoints\":[],\"assets\":[],\"scripts\":null}");
  finish(out, 4, &sb);
  return true;
}

// Returns a copy from the allocator, as text is on the stack, or null when there is no memory.
// Numbers count from 1 in each group: 0 is "1 Wan (Characters)", 9 is "1 Bamboo" and 34 is "Flower
// 1". Values are expected to be 0 to 41; a larger one would be named as a season.
char* tt_mahjong_tile_name(u32 value, Allocator* allocator) {
  char text[32];
  static const char* const kHonours[7] = {"East Wind",  "South Wind",   "West Wind",   "North Wind",
                                          "Red Dragon", "Green Dragon", "White Dragon"};
  if (value <= 8) format_textf(text, sizeof(text), "% Wan (Characters)", value + 1);
  else if (value <= 17) format_textf(text, sizeof(text), "% Bamboo", value - 8);
  else if (value <= 26) format_textf(text, sizeof(text), "% Circle", value - 17);
  else if (value <= 33) format_textf(text, sizeof(text), "%", kHonours[value - 27]);
  else if (value <= 37) format_textf(text, sizeof(text), "Flower %", value - 33);
  else format_textf(text, sizeof(text), "Season %", value - 37);
  const u64 length = strlen(text) + 1;
  char* out = (char*)allocator->alloc(allocator->ctx, length, 1, 0);
  if (out) memcpy(out, text, length);
  return out;
}

// order must have room for 144 entries: four copies of the 34 plain tiles make 136, and the 8
// flowers and seasons come once each.
void tt_mahjong_tile_order(u32* order) {
  u32 n = 0;
  for (u32 v = 0; v < 34; ++v)
    for (u32 k = 0; k < 4; ++k) order[n++] = v;
  for (u32 v = 34; v < 42; ++v) order[n++] = v;
  // The fixed start value makes the shuffle the same on every run, so the generated document, and
  // with it the deal, stays the same.
  u32 state = 0x4D41484A;
  // A Fisher-Yates shuffle from the top down: place i swaps with a place from 0 to i. It stops at
  // 1, since the last place has nothing left to swap with and an unsigned i would not go below 0.
  for (u32 i = 143; i >= 1; --i) {
    const u32 j = rng_next_u32(&state) % (i + 1);
    const u32 t = order[i];
    order[i] = order[j];
    order[j] = t;
  }
}

bool tt_classic_gen_mahjong(Allocator* allocator, TtClassicTable* out) {
  memset(out, 0, sizeof(*out));
  bool ok = picture(allocator, 784, 912, &out->assets[0], [&](TtCanvas* c) {
    tt_canvas_fill_rect(c, TtRect{0, 0, 784, 912}, rgb(0.94f, 0.92f, 0.85f));
    // Face v goes to column v % 7 and row v / 7, the layout the deck states as 7 by 6. Cells of
    // 112 x 152 fill the 784 x 912 picture exactly.
    for (u32 v = 0; v < 42; ++v) {
      const f32 x = 112.0f * (f32)(v % 7), y = 152.0f * (f32)(v / 7);
      tt_canvas_mahjong_face(c, TtRect{x, y, x + 112, y + 152}, v, allocator);
    }
  });
  ok = ok && picture(allocator, 112, 152, &out->assets[1], [](TtCanvas* c) {
    tt_canvas_fill_rect(c, TtRect{0, 0, 112, 152}, rgb(0.09f, 0.4f, 0.25f));
    tt_canvas_round_rect(c, TtRect{8, 8, 104, 144}, 9.0f, 3.0f, rgb(0.86f, 0.72f, 0.28f));
    tt_canvas_fill_disc(c, 56, 76, 20.16f, rgb(0.86f, 0.72f, 0.28f, 0.65f));
  });
  ok = ok && picture(allocator, 512, 512, &out->assets[2], [](TtCanvas* c) {
    tt_canvas_fill_rect(c, TtRect{0, 0, 512, 512}, rgb(0.08f, 0.27f, 0.19f));
    tt_canvas_round_rect(c, TtRect{14, 14, 498, 498}, 12.0f, 4.0f, rgb(0.82f, 0.66f, 0.26f));
    tt_canvas_round_rect(c, TtRect{146, 146, 366, 366}, 8.0f, 2.0f, rgb(0.82f, 0.66f, 0.26f, 0.45f));
  });
  if (!ok) return false;
  out->asset_count = 3;
  // Made once and used twice: as labels of the pieces on the table, and as card names in the deck.
  char* names[42];
  for (u32 v = 0; v < 42; ++v)
    if (!(names[v] = tt_mahjong_tile_name(v, allocator))) return false;
  u32 order[144];
  tt_mahjong_tile_order(order);
  StringBuilder sb;
  begin_document(&sb, allocator, 32768, 5, out->assets[2].key);
  i32 first = 1;
  u32 next = 0;
  // Takes the next tile of the shuffled order, so the order of the calls below decides who gets
  // what. The id is the position plus one, while the card number is the face v, which up to four
  // pieces share.
  auto tile = [&](v3 at, f32 yaw, bool face_up) {
    const u32 v = order[next];
    tt_json_write_piece(&sb, &first, next + 1, "card", names[v], at, yaw, 6, 10, 0.72f, face_up, "mahjong_tiles", v, 0);
    next++;
  };
  const f32 half_pi = 1.5707963f, pi = 3.1415927f;
  // Seat 0 gets 14 tiles, face up, and the other three seats 13, face down: 53 in all. Subtracting
  // 6.5 centres the row, which runs from -0.208 to 0.208.
  for (u32 i = 0; i < 14; ++i) tile(v3{((f32)i - 6.5f) * 0.032f, 0.01f, 0.37f}, 0, true);
  for (u32 seat = 1; seat <= 3; ++seat)
    for (u32 k = 0; k < 13; ++k) {
      const f32 f = ((f32)k - 6.0f) * 0.032f;
      if (seat == 1) tile(v3{-0.37f, 0.01f, -f}, -half_pi, false);
      else if (seat == 2) tile(v3{-f, 0.01f, -0.37f}, pi, false);
      else tile(v3{0.37f, 0.01f, f}, half_pi, false);
    }
  const f32 side_yaw[4] = {0, -half_pi, pi, half_pi};
  // The 91 tiles left after the deal form the walls: three sides of 24 and a last one of 19.
  // Changing a hand size means changing these counts as well.
  for (u32 s = 0; s < 4; ++s) {
    const u32 count = s < 3 ? 24 : 19, columns = s < 3 ? 12 : 10;
    for (u32 c = 0; c < columns; ++c)
      for (u32 l = 0; l < 2 && 2 * c + l < count && next < 144; ++l) {
        // Subtracting 5.5 centres twelve columns and 4.5 centres ten; the upper layer is raised by
        // 0.0045.
        const f32 y = 0.01f + 0.0045f * (f32)l, f = ((f32)c - (s < 3 ? 5.5f : 4.5f)) * 0.032f;
        const v3 at = s == 0 ? v3{f, y, 0.21f} : s == 1 ? v3{-0.21f, y, -f} : s == 2 ? v3{-f, y, -0.21f} : v3{0.21f, y, f};
        tile(at, side_yaw[s], false);
      }
  }
  // The ids follow directly on the 144 tiles.
  tt_json_write_piece(&sb, &first, 145, "die", "Mahjong d6 A", v3{-0.025f, 0.023f, 0}, 0, 8, 8, 0.9f, true, nullptr, 0, 6);
  tt_json_write_piece(&sb, &first, 146, "die", "Mahjong d6 B", v3{0.025f, 0.023f, 0}, 0, 8, 8, 0.9f, true, nullptr, 0, 6);
  // tt_classic_update looks for the deck id "mahjong_tiles" to decide whether a client still has
  // to fetch the pictures, so the id must match there as well as in the pieces.
  sb_printf(&sb,
            "],\"customDecks\":[{\"id\":\"mahjong_tiles\",\"name\":\"Mahjong Tiles (144)\",\"size\":\"mini\","
            "\"cols\":7,\"rows\":6,\"count\":42,\"perCardBack\":false,\"finish\":1,\"landscape\":false,"
            "\"frontHash\":\"%\",\"backHash\":\"%\",\"cards\":[",
            out->assets[0].key, out->assets[1].key);
  static const char* const kTags[7] = {"mahjong,characters,wan", "mahjong,bamboos,tiao", "mahjong,circles,tong",
                                       "mahjong,honor,wind",     "mahjong,honor,dragon", "mahjong,flower,bonus",
                                       "mahjong,season,bonus"};
  for (u32 v = 0; v < 42; ++v) {
    // The three suits have nine faces each, so v / 9 gives 0, 1 or 2: 8 is a character, 9 a
    // bamboo, 26 a circle. The later groups differ in size and need their own limits.
    const u32 group = v <= 26 ? v / 9 : v <= 30 ? 3 : v <= 33 ? 4 : v <= 37 ? 5 : 6;
    sb_append_cstr(&sb, v ? ",{\"name\":" : "{\"name\":");
    // Cards must be listed in face order, as the pieces refer to them by the number v.
    tt_json_write_string(&sb, names[v]);
    sb_append_cstr(&sb, ",\"tags\":");
    tt_json_write_string(&sb, kTags[group]);
    sb_append_char(&sb, '}');
  }
  // Closes the deck and adds one hand zone for each seat, outside the row of tiles dealt to it and
  // turned by the same quarter turns.
  sb_append_cstr(&sb,
                 "]}],\"zones\":[{\"kind\":\"hand\",\"seat\":0,\"center\":[0,0.62],\"half\":[0.36,0.07],\"yaw\":0},"
                 "{\"kind\":\"hand\",\"seat\":1,\"center\":[-0.82,0],\"half\":[0.30,0.07],\"yaw\":-1.5708},"
                 "{\"kind\":\"hand\",\"seat\":2,\"center\":[0,-0.62],\"half\":[0.36,0.07],\"yaw\":3.14159},"
                 "{\"kind\":\"hand\",\"seat\":3,\"center\":[0.82,0],\"half\":[0.30,0.07],\"yaw\":1.5708}],"
                 "\"snapPoints\":[],\"assets\":[],\"scripts\":null}");
  finish(out, 5, &sb);
  return true;
}

// Memory for the pictures and the text comes from the allocator and stays there. Use out only when
// the result is true: an unknown index leaves it untouched, and a generator that fails may have
// filled part of it.
bool tt_classic_generate(u32 index, Allocator* allocator, TtClassicTable* out) {
  switch (index) {
    case 0: return tt_classic_gen_chess(allocator, out);
    case 1: return tt_classic_gen_checkers(allocator, out);
    case 2: return tt_classic_gen_backgammon(allocator, out);
    case 3: return tt_classic_gen_go(allocator, out);
    case 4: return tt_classic_gen_dominoes(allocator, out);
    case 5: return tt_classic_gen_mahjong(allocator, out);
    default: return false;
  }
}
