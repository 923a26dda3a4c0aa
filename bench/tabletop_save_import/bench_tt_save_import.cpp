// The save importer on a generated save of 1,000 objects (about 5 MB: tokens, figurines, custom decks
// with their card lists, dice, bags, notecards, each with a transform, a colour, tags, a description
// and a script), one lane, no GPU, best of several runs each:
// - the save's parse (read and JSON tree) beside python3's json.load of the same file, timed inside
//   python. Goal: ours at least as fast (ratio python / ours >= 1).
// - the whole import with every picture found in the Mods folder beside the save. Goal: under 500 ms.
// - the whole import of the same objects with every picture missing (each lookup makes its 12 reads:
//   the path as given, under the save's folder, then five names in each of the two Mods folders).
//   Goal: under 1 s.
// Each import starts from an empty asset store and deck table, as a first import of the run does.
#include "bench_timing.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "lib/formats/formats_json.h"
#include "lib/image/image.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"
#include "os/system/os_files.h"
#include "tabletop/tabletop.h"
#include "tabletop/tt_custom_assets.h"
#include "tabletop/tt_custom_decks.h"
#include "tabletop/tt_json.h"
#include "tabletop/tt_save_import.h"
#include "tabletop/tt_table_tools.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <string>

namespace {

// Also the count that the parse, the python run and both imports are checked against.
constexpr u32 kObjects = 1000;
constexpr u32 kPictures = 96;

// Keeps only ASCII letters and digits, so "a/b_7.png" becomes "ab7png". The picture files are
// named by this key, and it has to agree with the importer's lookup, or the run with every picture
// found would report unresolved ones.
std::string cache_key(const std::string& url) {
  std::string k;
  for (char c : url)
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) k += c;
  return k;
}

// Lays the objects out in rows of 40, 1.25 apart in x and 1.5 apart in z. Object 41 lands in
// column 1 of row 1: x = 1.25 - 25 = -23.75, z = 1.5 - 18 = -16.5, with y = 2 and a turn of 41 *
// 37 % 360 = 77 about y.
std::string transform(u32 i, f64 scale) {
  char t[320];
  snprintf(t, sizeof t,
           "{\"posX\":%.6f,\"posY\":%.6f,\"posZ\":%.6f,\"rotX\":%.6f,\"rotY\":%.6f,\"rotZ\":%.6f,"
           "\"scaleX\":%.6f,\"scaleY\":%.6f,\"scaleZ\":%.6f}",
           (f64)(i % 40) * 1.25 - 25.0, 1.0 + (i % 3) * 0.5, (f64)(i / 40) * 1.5 - 18.0, (f64)(i % 7) * 0.01,
           (f64)(i * 37 % 360), (f64)(i % 5) * 0.02, scale, scale, scale);
  return t;
}

// The channels cycle with periods 11, 7 and 5 and stay within 0 to 1. Index 13 gives 2/10, 6/6 and
// 3/4.
std::string colour(u32 i) {
  char t[96];
  snprintf(t, sizeof t, "{\"r\":%.6f,\"g\":%.6f,\"b\":%.6f}", (i % 11) / 10.0, (i % 7) / 6.0, (i % 5) / 4.0);
  return t;
}

// The text is already escaped for JSON: line breaks are written as a backslash and an n, and
// quotes carry a backslash, so callers can put it straight between quotes. Its 80 lines come to
// about 3 KB for each object, which is more than half of the whole save.
std::string script(u32 i) {
  std::string s = "-- object " + std::to_string(i) + "\\nfunction onLoad()\\n";
  for (u32 l = 0; l < 80; ++l) s += "  self.setVar(\\\"counter_" + std::to_string(l) + "\\\", " + std::to_string(i * l) + ")\\n";
  return s + "end\\n";
}

// The save's text; pictures named `picture(n)` (n < kPictures).
template <typename P>
std::string make_save(P picture) {
  std::string s = "{\"SaveName\":\"Bench\",\"Table\":\"Table_RPG\",\"Sky\":\"Sky_Museum\",\"LuaScript\":\"" + script(0) +
                  "\",\"ObjectStates\":[";
  for (u32 i = 0; i < kObjects; ++i) {
    if (i) s += ",";
    // The fields that every kind of object shares. It ends without a comma, so a case below that
    // adds more fields starts them with one.
    const std::string common = "\"Nickname\":\"Object " + std::to_string(i) +
                               "\",\"Description\":\"A piece of the generated table, number " + std::to_string(i) +
                               ".\",\"Tags\":[\"bench\",\"group" + std::to_string(i % 9) +
                               "\"],\"Transform\":" + transform(i, 1.0 + (i % 4) * 0.25) +
                               ",\"ColorDiffuse\":" + colour(i) + ",\"LuaScript\":\"" + script(i) + "\"";
    // The last digit of the index picks the kind, so 1,000 objects hold 300 tokens, 200 figurines
    // and 100 each of decks, dice, bags, single cards and notecards.
    switch (i % 10) {
      case 0:
      case 1:
      case 2:
        s += "{\"Name\":\"Custom_Token\"," + common + ",\"CustomImage\":{\"ImageURL\":\"" + picture(i % kPictures) + "\"}}";
        break;
      case 3:
      case 4:
        s += "{\"Name\":\"Figurine_Custom\"," + common + ",\"CustomImage\":{\"ImageURL\":\"" + picture((i * 5) % kPictures) +
             "\"}}";
        break;
      case 5: {
        // Object 75 takes sheet 7 % 6 = 1: deck key "2", picture 1 as its face, picture 94 as its
        // back and card numbers 200 to 251.
        const u32 sheet = (i / 10) % 6;
        s += "{\"Name\":\"DeckCustom\"," + common + ",\"CustomDeck\":{\"" + std::to_string(sheet + 1) +
             "\":{\"FaceURL\":\"" + picture(sheet) + "\",\"BackURL\":\"" + picture(kPictures - 1 - sheet) +
             "\",\"NumWidth\":10,\"NumHeight\":7,\"UniqueBack\":false}},\"DeckIDs\":[";
        // A card number is the deck key times 100 plus the cell on the sheet. The 52 cells fit the
        // 10 by 7 grid, and the contained cards below repeat the same numbers in the same order.
        for (u32 c = 0; c < 52; ++c) s += (c ? "," : "") + std::to_string((sheet + 1) * 100 + c);
        s += "],\"ContainedObjects\":[";
        for (u32 c = 0; c < 52; ++c)
          s += std::string(c ? "," : "") + "{\"Name\":\"Card\",\"Nickname\":\"Card " + std::to_string(c) +
               "\",\"CardID\":" + std::to_string((sheet + 1) * 100 + c) + ",\"Tags\":[\"card\"],\"Transform\":" +
               transform(c, 1.0) + "}";
        s += "]}";
        break;
      }
      case 6:
        // Gives dice of 6, 8 or 10 sides; object 16 has 16 % 3 = 1 and becomes a "Die_8".
        s += "{\"Name\":\"Die_" + std::to_string(6 + 2 * (i % 3)) + "\"," + common + "}";
        break;
      case 7: {
        s += "{\"Name\":\"Bag\"," + common + ",\"ContainedObjects\":[";
        // Pawns at the even places and chips at the odd ones, six of each. They lie inside the
        // bag, so they are not part of the expected piece count.
        for (u32 c = 0; c < 12; ++c)
          s += std::string(c ? "," : "") + "{\"Name\":\"" + (c % 2 ? "Chip_10" : "Chess_Pawn") +
               "\",\"Tags\":[\"bagged\"],\"ColorDiffuse\":" + colour(c) + ",\"Transform\":" + transform(c, 1.0) + "}";
        s += "]}";
        break;
      }
      case 8:
        // The card number always points into deck "1", at cell i % 70, which keeps it inside the
        // 10 by 7 sheet: object 78 gets card 108.
        s += "{\"Name\":\"CardCustom\"," + common + ",\"CardID\":" + std::to_string(100 + i % 70) +
             ",\"CustomDeck\":{\"1\":{\"FaceURL\":\"" + picture(0) + "\",\"BackURL\":\"" + picture(kPictures - 1) +
             "\",\"NumWidth\":10,\"NumHeight\":7}}}";
        break;
      default:
        s += "{\"Name\":\"Notecard\"," + common + "}";
        break;
    }
  }
  s += "],\"Hands\":{\"HandTransforms\":[";
  static const char* const kSeats[4] = {"White", "Green", "Blue", "Red"};
  // Steps of 13 spread the four hands over the first row of the grid, at x = -25, -8.75, 7.5 and
  // 23.75.
  for (u32 h = 0; h < 4; ++h)
    s += std::string(h ? "," : "") + "{\"Color\":\"" + kSeats[h] +
         "\",\"Transform\":" + transform(h * 13, 10.0) + "}";
  return s + "]}}";
}

// Ends the program on failure, since figures from an incomplete save or picture folder would mean
// nothing.
void write(const std::string& path, const void* data, u64 size) {
  if (!os_write_file(path.c_str(), data, size)) {
    fprintf(stderr, "could not write %s\n", path.c_str());
    exit(1);
  }
}

// Python's json.load of the file, best of `runs`, timed inside the interpreter; -1 when it fails.
f64 python_load_ms(const std::string& path, u32 runs) {
  // The script holds real line breaks because python does not accept a for statement after a
  // semicolon. The clock runs inside the loop, so the interpreter's start is not counted. The path
  // reaches the shell unquoted and must therefore have no spaces.
  const std::string cmd = "/usr/bin/python3 -c \"import json,sys,time\nb=1e30\nfor i in range(" + std::to_string(runs) +
                          "):\n t=time.perf_counter()\n d=json.load(open(sys.argv[1]))\n b=min(b,time.perf_counter()-t)\n"
                          "print(b*1e3, len(d['ObjectStates']))\" " + path;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  f64 ms = -1;
  u32 objects = 0;
  // The time counts only if both numbers were read and the object list has the expected length;
  // otherwise the result goes back to -1.
  if (fscanf(p, "%lf %u", &ms, &objects) != 2 || objects != kObjects) ms = -1;
  pclose(p);
  return ms;
}

// A table with its physics, piece query, asset store and import state, but no renderer. It owns
// the store and the store's arena, and one instance serves both import measurements.
struct World {
  EcsWorld* w;
  TtMeshes meshes;
  EcsQuery pieces;
  TtAssetStore* store;
  World() {
    w = ecs_world_create();
    EcsRigidBodyWorldDesc d = {};
    d.physics.gravity = v3{0, -9.81f, 0};
    ecs_rigidbody_init(w, &d);
    tt_table_singletons_init(w, nullptr, nullptr);
    tt_meshes_init(&meshes, w);
    const EcsTerm terms[2] = {EcsIn(TablePiece), EcsIn(WorldTransform)};
    memset(&pieces, 0, sizeof(pieces));
    ecs_query_init(&pieces, w, terms, 2);
    // The zeroed block makes the store start with a count of 0. Its arena and allocator are set
    // before the store is attached to the world.
    store = (TtAssetStore*)calloc(1, sizeof(TtAssetStore));
    store->arena = arena_create(MB(256), MB(1));
    arena_allocator(&store->allocator, store->arena);
    tt_asset_store_attach(w, store);
    tt_tools_init(w, nullptr);
    tt_tts_import_init(w);
  }
  ~World() {
    // Tools and history are reached through the world, so they are released while it still exists.
    // The store's block goes last because it holds the pointer to its own arena.
    tt_tools_release(w);
    tt_history_release(tt_table_history(w));
    ecs_rigidbody_destroy(w);
    ecs_world_destroy(w);
    arena_destroy(meshes.arena);
    arena_destroy(store->arena);
    free(store);
  }
  // One import from an empty store and deck table.
  bool import(const std::string& save, const std::string& mods) {
    // The arena and the count are cleared together, since entries left in the count would refer to
    // memory that has been given back. Without the reset, later runs would time a repeated import,
    // and the best of them would win.
    arena_reset(store->arena);
    store->count = 0;
    tt_custom_decks(w)->count = 0;
    return tt_tts_import_save(w, nullptr, &meshes, nullptr, store, &pieces, save.c_str(), mods.c_str()) == 1;
  }
};

}  // namespace

int main() {
  LaneGroup group{};
  ThreadContext ctx;
  tctx_create(&ctx, 0, 1, &group, nullptr, MB(512), MB(1));
  tctx_set_current(&ctx);

  // A writable array, because mkdtemp replaces the six X characters in place.
  char dir[40] = "/tmp/qx_bench_ttsXXXXXX";
  if (!mkdtemp(dir)) return 1;
  const std::string root = dir;
  // Parents stand before their children, as mkdir makes one level at a time. Nothing is put into
  // "/user", so the found pictures can come only from the folder beside the save.
  for (const char* d : {"/found", "/found/Mods", "/found/Mods/Images", "/missing", "/missing/Mods", "/missing/Mods/Images",
                        "/user", "/user/Images"})
    mkdir((root + d).c_str(), 0755);

  // 96 small pictures in the cache beside the found save, named by their URLs' keys.
  auto found_url = [](u32 n) { return "http://bench.invalid/pictures/picture_" + std::to_string(n) + ".png"; };
  {
    Arena* a = arena_create(MB(16), KB(64));
    Allocator al;
    arena_allocator(&al, a);
    const u32 side = 64;
    static u8 px[side * side * 4];
    // Sized once for the largest possible result and reused; only the encoded length is written to
    // each file.
    std::string png(image_png_encode_bound(side, side), '\0');
    for (u32 n = 0; n < kPictures; ++n) {
      arena_reset(a);
      for (u32 i = 0; i < side * side; ++i) {
        // The picture's number enters the colours, so no two pictures have the same pixels: the
        // first pixel's red is n * 31 modulo 256, which differs for all 96.
        px[i * 4 + 0] = (u8)(i * 7 + n * 31), px[i * 4 + 1] = (u8)(i / side * 4 + n), px[i * 4 + 2] = (u8)(n * 53);
        px[i * 4 + 3] = 255;
      }
      const u64 len = image_png_encode(px, side, side, side * 4, 2, (u8*)png.data(), png.size(), &al);
      write(root + "/found/Mods/Images/" + cache_key(found_url(n)) + ".png", png.data(), len);
    }
    arena_destroy(a);
  }
  const std::string found_text = make_save(found_url);
  // The same objects with local picture names found nowhere: 12 reads for each lookup.
  const std::string missing_text = make_save([](u32 n) { return "pictures/missing_" + std::to_string(n) + ".png"; });
  const std::string found_save = root + "/found/save.json", missing_save = root + "/missing/save.json";
  write(found_save, found_text.data(), found_text.size());
  write(missing_save, missing_text.data(), missing_text.size());

  // Each import's summary line goes to standard error, away from the figures.
  os_log_set_info_to_stderr(1);

  printf("Save import of %u objects (%.2f MB), one lane, no GPU\n", kObjects, found_text.size() / 1048576.0);
  bool ok = true;
  u32 values = 0;
  // The file read, the copy and the tree are all inside the timed part, as python's figure
  // includes reading too. Each run takes its memory from a scratch scope that is rolled back at
  // the end.
  const f64 ours_parse = best_ms(7, [&] {
    TempScope scope;
    temp_scope_begin(&scope, tctx_scratch_arena(nullptr));
    Allocator al;
    arena_allocator(&al, scope.arena);
    ByteBuffer file = os_read_file(found_save.c_str(), &al);
    // One extra byte for the terminating zero written after the copied text.
    char* text = (char*)al.alloc(al.ctx, file.size + 1, 1, 0);
    memcpy(text, file.data, file.size);
    text[file.size] = 0;
    JsonReader reader;
    json_reader_init_n(&reader, text, file.size, &al);
    TtJsonValue root_value = tt_json_parse_value(&reader, &al, 0);
    const TtJsonValue* objects = tt_json_find(&root_value, "ObjectStates");
    // Read before the scope ends, because the tree lives in that scratch memory. A missing list
    // gives 0 and fails the check below.
    values = objects ? objects->count : 0;
    temp_scope_end(&scope);
  });
  ok &= values == kObjects;
  // A failed python run is noted in the printed line but does not clear `ok`.
  const f64 py = python_load_ms(found_save, 7);
  printf("  parse (read + JSON tree)  ours %7.1f ms  python3 json.load %7.1f ms  ratio %.2fx (goal >= 1)%s\n", ours_parse,
         py, py / ours_parse, py > 0 ? "" : "  PYTHON FAILED");

  World world;
  TtTtsImportState* state = tt_tts_import_state(world.w);
  u32 pieces = 0, resolved = 0, unresolved = 0;
  const f64 found_ms = best_ms(5, [&] {
    ok &= world.import(found_save, root + "/user");
    // Success is checked for every run, but these counts are overwritten each time, so the checks
    // below see those of the last run.
    pieces = state->pieces, resolved = state->resolved, unresolved = state->unresolved_count;
  });
  ok &= unresolved == 0 && pieces == kObjects;
  printf("  import, every picture found    %7.1f ms (goal < 500)  pieces %u  resolved %u  unresolved %u\n", found_ms,
         pieces, resolved, unresolved);
  const f64 missing_ms = best_ms(5, [&] {
    ok &= world.import(missing_save, root + "/user");
    pieces = state->pieces, resolved = state->resolved, unresolved = state->unresolved_count;
  });
  // Every object must still become a piece when its pictures are missing; only the resolved count
  // has to be 0.
  ok &= resolved == 0 && pieces == kObjects;
  printf("  import, every picture missing  %7.1f ms (goal < 1000)  pieces %u  resolved %u  unresolved %u (listed)\n",
         missing_ms, pieces, resolved, unresolved);
  if (!ok) printf("  FAILED: an import did not give the expected counts\n");

  // All generated files lie under this one directory, so removing it clears up everything. Keep
  // new output below it as well.
  const std::string rm = "rm -rf " + root;
  (void)!system(rm.c_str());
  tctx_set_current(nullptr);
  arena_destroy(ctx.temp[0]);
  arena_destroy(ctx.temp[1]);
  // The exit code reflects wrong counts only; a missed time goal still returns 0.
  return ok ? 0 : 1;
}
