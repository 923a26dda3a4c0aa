// The table tools: the record's defaults and private notes, the notes' lines, the document block
// (read back by python's json with Decimal and by jq), the stroke store, pings, their gizmos and
// the messages between the players of a room (a host and two clients over an in-process link).
#include "tabletop/tt_table_tools.h"

#include "tabletop/tt_curtain.h"
#include "tabletop/tt_draw.h"

#include "tt_save_world.h"

#include <math.h>

#include <deque>

using namespace tt_test;

namespace {

struct ToolsWorld : SaveWorld {
  TtToolsState* t;
  explicit ToolsWorld(bool notes = false) {
    if (notes) {
      std::string cmd = "mkdir -p " + saves;
      EXPECT_EQ(system(cmd.c_str()), 0);
    }
    t = tt_tools_init(w, saves.c_str());
  }
  ~ToolsWorld() { tt_tools_release(w); }
  // A table document holding only the given members.
  bool load_block(const std::string& members) { return load("{\"schemaVersion\":2," + members + "}"); }
};

TtStroke stroke(u32 id, u32 kind, u32 seat, u32 count, f32 x0 = 0.0f, f32 step = 0.01f) {
  TtStroke s = {};
  s.id = id;
  s.kind = kind;
  s.seat = seat;
  s.count = count;
  for (u32 i = 0; i < count && i < TT_STROKE_POINTS; ++i) {
    s.points[i][0] = x0 + step * (f32)i;
    s.points[i][1] = 0.0f;
  }
  return s;
}

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "<popen>";
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(TableTools, DefaultsAndPrivateNotesFiles) {
  SaveWorld pre;
  std::string cmd = "mkdir -p " + pre.saves;
  ASSERT_EQ(system(cmd.c_str()), 0);
  FILE* f = fopen(pre.file("notes_seat_2.txt").c_str(), "wb");
  fputs("keep the bishop\r\nwatch East\n", f);
  fclose(f);
  f = fopen(pre.file("notes_seat_1.txt").c_str(), "wb");
  fclose(f);
  TtToolsState* t = tt_tools_init(pre.w, pre.saves.c_str());
  EXPECT_EQ(tt_tools_init(pre.w, pre.saves.c_str()), t);
  EXPECT_EQ(tt_tools_state(pre.w), t);
  EXPECT_EQ(t->next_stroke_id, 1u);
  EXPECT_EQ(t->score_count, 4u);
  EXPECT_STREQ(t->scores[3].name.value, "East");
  EXPECT_STREQ(t->picker_options[2].value, "Trade");
  EXPECT_EQ(t->clock_chess_left[3], 300.0f);
  EXPECT_EQ(t->chat_field.capacity, 128u);
  EXPECT_EQ(t->score_field.capacity, 32u);
  ASSERT_EQ(t->rules_note->count, 3u);
  EXPECT_STREQ(t->rules_note->lines[0].value, "Table Rules (shared & saved with table)");
  EXPECT_EQ(t->seat_notes[0].count, 0u);
  EXPECT_EQ(t->seat_notes[1].count, 0u);
  ASSERT_EQ(t->seat_notes[2].count, 2u);
  EXPECT_STREQ(t->seat_notes[2].lines[1].value, "watch East");
  tt_tools_release(pre.w);
  EXPECT_EQ(tt_tools_state(pre.w), nullptr);
}

TEST(TableTools, NoteLinesSplitAndJoin) {
  std::string long_line(200, 'x'), twenty;
  for (int i = 0; i < 20; ++i) twenty += "line" + std::to_string(i) + "\n";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"crlf", "a\r\nb\n\nc\n", {"a", "b", "", "c"}},
      {"cr alone", "a\rb", {"a", "b"}},
      {"trailing break", "a\n", {"a"}},
      {"empty", "", {}},
      {"long line", long_line, {std::string(120, 'x')}},
      {"twenty lines", twenty, {"line0", "line1", "line2", "line3", "line4", "line5", "line6", "line7", "line8",
                                "line9", "line10", "line11", "line12", "line13", "line14", "line15"}},
  };
  Arena* a = ARENA_CREATE(MB(1), KB(64));
  Allocator alloc;
  arena_allocator(&alloc, a);
  for (const Case& c : cases) {
    TtNoteLines note;
    memset(&note, 0x55, sizeof(note));
    tt_note_lines_split(&note, c.text.c_str());
    ASSERT_EQ(note.count, c.lines.size()) << c.name;
    std::string joined;
    for (u32 i = 0; i < note.count; ++i) {
      EXPECT_EQ(std::string(note.lines[i].value, note.lines[i].len), c.lines[i]) << c.name;
      EXPECT_EQ(note.lines[i].value[note.lines[i].len], 0) << c.name;
      joined += (i ? "\n" : "") + c.lines[i];
    }
    String j = tt_note_lines_join(&note, &alloc);
    EXPECT_EQ(std::string(j.value, j.len), joined) << c.name;
  }
  TtNoteLines note;
  tt_note_lines_split(&note, nullptr);
  EXPECT_EQ(note.count, 0u);
  arena_destroy(a);
}

TEST(TableTools, DocumentBlockReadByPythonAndJq) {
  ToolsWorld f;
  // 192 pen strokes of 32 points, with values that sit on rounding edges.
  for (u32 s = 0; s < TT_STROKE_MAX; ++s) {
    TtStroke st = stroke(0, 1 + s % 4, s % 4, 32);
    st.color = s % 7;
    for (u32 i = 0; i < 32; ++i) {
      st.points[i][0] = -0.9f + 0.0113f * (f32)((s * 32 + i) % 160) + 0.00005f;
      st.points[i][1] = (i & 1) ? 0.25f : -1.0f + 0.000049f * (f32)s;
    }
    tt_stroke_add(f.t, &st);
  }
  ASSERT_EQ(f.t->stroke_count, 192u);
  tt_note_lines_split(f.t->rules_note, "Rules \"quoted\"\n\ttab line\n\xc3\xa9t\xc3\xa9");
  f.t->clock_mode = 2;
  f.t->clock_turn_limit = 45.7f;
  f.t->scores[1].value = -7;
  f.t->scores[2].value = INT32_MIN;
  std::string doc = f.doc();
  EXPECT_NE(doc.find(",\"drawings\":[{\"id\":1,\"k\":1,\"s\":0,\"c\":0,\"p\":[-0.8999,"), std::string::npos) << doc.substr(0, 200);
  EXPECT_NE(doc.find(",\"clock\":{\"mode\":2,\"turn\":45,\"chess\":300},\"scores\":[{\"name\":\"South\",\"value\":0},"),
            std::string::npos);
  EXPECT_EQ(doc.substr(doc.size() - 2), "]}");
  std::string path = f.file("doc.json");
  std::string cmd = "mkdir -p " + f.saves;
  ASSERT_EQ(system(cmd.c_str()), 0);
  FILE* out = fopen(path.c_str(), "wb");
  fwrite(doc.data(), 1, doc.size(), out);
  fclose(out);
  // Python: every coordinate has four decimals and is the drawn value rounded half away from zero.
  std::string points_path = f.file("points.txt");
  out = fopen(points_path.c_str(), "wb");
  for (u32 s = 0; s < f.t->stroke_count; ++s)
    for (u32 i = 0; i < 32; ++i)
      fprintf(out, "%.17g %.17g\n", (double)f.t->strokes[s].points[i][0], (double)f.t->strokes[s].points[i][1]);
  fclose(out);
  std::string py =
      "import json,sys,re\n"
      "from decimal import Decimal, ROUND_HALF_UP\n"
      "text=open(sys.argv[1]).read()\n"
      "doc=json.loads(text, parse_float=Decimal)\n"
      "pts=[l.split() for l in open(sys.argv[2])]\n"
      "raw=re.search(r'\"drawings\":\\[(.*)\\],\"rulesNote\"', text).group(1)\n"
      "nums=re.findall(r'\"p\":\\[([^\\]]*)\\]', raw)\n"
      "bad=0; k=0\n"
      "for group in nums:\n"
      "  for tok in group.split(','):\n"
      "    if not re.fullmatch(r'-?\\d+\\.\\d{4}', tok): bad+=1\n"
      "for s in doc['drawings']:\n"
      "  for j in range(0, len(s['p']), 2):\n"
      "    for q in range(2):\n"
      "      want=Decimal(float(pts[k][q])).quantize(Decimal('0.0001'), rounding=ROUND_HALF_UP)\n"
      "      if s['p'][j+q]!=want: bad+=1\n"
      "      if abs(float(s['p'][j+q])-float(pts[k][q]))>0.00005+1e-12: bad+=1\n"
      "    k+=1\n"
      "print(len(doc['drawings']), k, bad, doc['clock']['turn'], doc['scores'][2]['value'], json.dumps(doc['rulesNote']))\n";
  std::string py_path = f.file("check.py");
  out = fopen(py_path.c_str(), "wb");
  fputs(py.c_str(), out);
  fclose(out);
  EXPECT_EQ(run("/usr/bin/python3 " + py_path + " " + path + " " + points_path),
            "192 6144 0 45 -2147483648 \"Rules \\\"quoted\\\"\\n\\ttab line\\n\\u00e9t\\u00e9\"\n");
  EXPECT_EQ(run("jq -c '[(.drawings|length), (.drawings[191].p|length), .clock.mode, .scores[1].value]' " + path),
            "[192,64,2,-7]\n");
  // Read back: within half of the last decimal, the rest of the block equal.
  std::vector<TtStroke> before(f.t->strokes, f.t->strokes + f.t->stroke_count);
  tt_strokes_clear_seat(f.t, -1);
  f.t->clock_mode = 0;
  f.t->scores[1].value = 0;
  ASSERT_TRUE(f.load(doc));
  ASSERT_EQ(f.t->stroke_count, 192u);
  f32 worst = 0.0f;
  for (u32 s = 0; s < 192; ++s) {
    EXPECT_EQ(f.t->strokes[s].id, before[s].id);
    EXPECT_EQ(f.t->strokes[s].color, before[s].color);
    for (u32 i = 0; i < 32; ++i)
      for (u32 q = 0; q < 2; ++q) worst = fmaxf(worst, fabsf(f.t->strokes[s].points[i][q] - before[s].points[i][q]));
  }
  EXPECT_LE(worst, 0.00005f + 1e-6f);
  EXPECT_EQ(f.t->clock_mode, 2u);
  EXPECT_EQ(f.t->clock_turn_limit, 45.0f);
  EXPECT_EQ(f.t->scores[1].value, -7);
  EXPECT_EQ(f.t->scores[2].value, INT32_MIN);
  EXPECT_STREQ(f.t->rules_note->lines[1].value, "\ttab line");
}

TEST(TableTools, DocumentBlockReaderCases) {
  ToolsWorld f;
  std::string seventy = "[";
  for (int i = 0; i < 70; ++i) seventy += (i ? "," : "") + std::to_string(i * 0.01);
  seventy += "]";
  std::string ten = "[";
  for (int i = 0; i < 10; ++i) ten += std::string(i ? "," : "") + "{\"name\":\"P" + std::to_string(i) + "\",\"value\":" + std::to_string(i) + "}";
  ten += "]";
  struct Case {
    const char* name;
    std::string block;
    std::vector<u32> counts;  // point counts of the strokes held
    std::vector<u32> ids;
    u32 seat0, color0, next_id;
  } cases[] = {
      {"three items skipped, five give two", "\"drawings\":[{\"p\":[1,2,3]},{\"id\":4,\"p\":[0,0,1,1,9]}]", {2}, {4}, 0, 0, 5},
      {"seventy keep 32", "\"drawings\":[{\"id\":2,\"p\":" + seventy + "}]", {32}, {2}, 0, 0, 3},
      {"duplicate ids", "\"drawings\":[{\"id\":7,\"p\":[0,0,1,1]},{\"id\":7,\"p\":[0,0,2,2]}]", {2}, {7}, 0, 0, 8},
      {"ids 5 and 9, then 0", "\"drawings\":[{\"id\":5,\"p\":[0,0,1,1]},{\"id\":9,\"p\":[0,0,1,1]},{\"id\":0,\"p\":[0,0,1,1]}]",
       {2, 2, 2}, {5, 9, 10}, 0, 0, 11},
      {"c -1 and s 6", "\"drawings\":[{\"id\":3,\"s\":6,\"c\":-1,\"p\":[0,0,true,\"x\"]}]", {2}, {3}, 2, 3, 4},
      {"not an object", "\"drawings\":[5,\"x\",{\"id\":1,\"p\":{}}]", {}, {}, 0, 0, 1},
      {"huge numbers", "\"drawings\":[{\"id\":1e30,\"s\":-1e30,\"c\":1e300,\"p\":[1e300,0,0,0]}]", {2}, {4294967295u}, 0, 4294967295u % 7, 1},
  };
  for (const Case& c : cases) {
    tt_strokes_clear_seat(f.t, -1);
    f.t->next_stroke_id = 1;
    ASSERT_TRUE(f.load_block(c.block)) << c.name;
    ASSERT_EQ(f.t->stroke_count, c.counts.size()) << c.name;
    for (u32 i = 0; i < f.t->stroke_count; ++i) {
      EXPECT_EQ(f.t->strokes[i].count, c.counts[i]) << c.name;
      EXPECT_EQ(f.t->strokes[i].id, c.ids[i]) << c.name;
    }
    if (f.t->stroke_count) {
      EXPECT_EQ(f.t->strokes[0].seat, c.seat0) << c.name;
      EXPECT_EQ(f.t->strokes[0].color, c.color0) << c.name;
      EXPECT_TRUE(isfinite(f.t->strokes[0].points[0][0])) << c.name;
    }
    EXPECT_EQ(f.t->next_stroke_id, c.next_id) << c.name;
  }
  ASSERT_TRUE(f.load_block("\"drawings\":[{\"id\":5,\"p\":[0,0,1,1]},{\"id\":3,\"p\":[0,0,1,1]}]"));
  // A document without "drawings" keeps them; [] clears them.
  ASSERT_TRUE(f.load_block("\"rulesNote\":\"\""));
  EXPECT_EQ(f.t->stroke_count, 2u);
  EXPECT_EQ(f.t->rules_note->count, 0u);
  EXPECT_NE(f.doc().find("\"rulesNote\":\"\""), std::string::npos);
  ASSERT_TRUE(f.load_block("\"drawings\":[]"));
  EXPECT_EQ(f.t->stroke_count, 0u);
  // The clock: limits clamped, mode modulo 3; running counts reset to the limits.
  f.t->clock_turn_left = 3.0f;
  ASSERT_TRUE(f.load_block("\"clock\":{\"turn\":5,\"mode\":4}"));
  EXPECT_EQ(f.t->clock_mode, 1u);
  EXPECT_EQ(f.t->clock_turn_limit, 10.0f);
  EXPECT_EQ(f.t->clock_turn_left, 10.0f);
  EXPECT_EQ(f.t->clock_chess_limit, 300.0f);
  ASSERT_TRUE(f.load_block("\"clock\":{\"turn\":9999,\"chess\":1,\"mode\":-1}"));
  EXPECT_EQ(f.t->clock_turn_limit, 600.0f);
  EXPECT_EQ(f.t->clock_chess_limit, 30.0f);
  EXPECT_EQ(f.t->clock_chess_left[2], 30.0f);
  EXPECT_EQ(f.t->clock_mode, 4294967295u % 3);
  // Scores: ten keep eight, {"value":3.9} at index 5 is "Counter" 3, a non-object the default.
  ASSERT_TRUE(f.load_block("\"scores\":" + ten));
  EXPECT_EQ(f.t->score_count, 8u);
  EXPECT_STREQ(f.t->scores[7].name.value, "P7");
  ASSERT_TRUE(f.load_block("\"scores\":[1,{\"name\":\"Ann\"},{},{},{},{\"value\":3.9},{\"value\":-1e20}]"));
  EXPECT_EQ(f.t->score_count, 7u);
  EXPECT_STREQ(f.t->scores[0].name.value, "South");
  EXPECT_STREQ(f.t->scores[1].name.value, "Ann");
  EXPECT_STREQ(f.t->scores[5].name.value, "Counter");
  EXPECT_EQ(f.t->scores[5].value, 3);
  EXPECT_EQ(f.t->scores[6].value, INT32_MIN);
  EXPECT_STREQ(f.t->scores[7].name.value, "P7");  // beyond the count: kept
  ASSERT_TRUE(f.load_block("\"scores\":[]"));
  EXPECT_EQ(f.t->score_count, 7u);
}

TEST(TableTools, StrokeStoreAndHitTest) {
  ToolsWorld f;
  for (u32 i = 0; i < 193; ++i) {
    TtStroke s = stroke(0, 1, 0, 2);
    tt_stroke_add(f.t, &s);
  }
  EXPECT_EQ(f.t->stroke_count, 192u);
  EXPECT_EQ(f.t->strokes[0].id, 2u);
  EXPECT_EQ(f.t->strokes[191].id, 193u);
  TtStroke one = stroke(0, 1, 0, 1);
  tt_stroke_add(f.t, &one);
  EXPECT_EQ(f.t->next_stroke_id, 194u);
  // The same id from another seat is another stroke; removal takes the seat's own.
  tt_strokes_clear_seat(f.t, -1);
  f.t->next_stroke_id = 1;
  TtStroke a = stroke(4, 2, 1, 2, 0.0f, 0.1f), b = stroke(4, 2, 2, 2, 0.0f, 0.1f), dup = stroke(4, 1, 1, 3);
  tt_stroke_add(f.t, &a);
  tt_stroke_add(f.t, &b);
  tt_stroke_add(f.t, &dup);
  ASSERT_EQ(f.t->stroke_count, 2u);
  EXPECT_TRUE(tt_stroke_remove(f.t, 2, 4));
  ASSERT_EQ(f.t->stroke_count, 1u);
  EXPECT_EQ(f.t->strokes[0].seat, 1u);
  EXPECT_FALSE(tt_stroke_remove(f.t, 3, 4));
  tt_strokes_clear_seat(f.t, 1);
  EXPECT_EQ(f.t->stroke_count, 0u);

  f.t->next_stroke_id = 1;
  // Hit cases: a circle of radius 0.2 at the origin, a line above it, the newest first.
  TtStroke circle = stroke(0, 4, 0, 2, 0.0f, 0.2f);
  TtStroke line = stroke(0, 2, 3, 2, -0.5f, 1.0f);
  line.points[0][1] = line.points[1][1] = 0.5f;
  TtStroke over = stroke(0, 1, 1, 2, 0.15f, 0.1f);
  tt_stroke_add(f.t, &circle);
  tt_stroke_add(f.t, &line);
  struct Hit {
    f32 x, z;
    u32 id, seat;
  } hits[] = {
      {0.02f, 0.0f, 1, 0},      // centre disc
      {0.0f, 0.23f, 1, 0},      // rim band
      {0.1f, 0.0f, 0, 0},       // between centre and rim
      {0.3f, 0.52f, 2, 3},      // near the line
      {0.6f, 0.5f, 0, 0},       // past its end
  };
  for (const Hit& h : hits) {
    u32 seat = 9;
    EXPECT_EQ(tt_stroke_hit_test(f.t, h.x, h.z, 0.036f, &seat), h.id) << h.x << "," << h.z;
    if (h.id) {
      EXPECT_EQ(seat, h.seat);
    }
  }
  tt_stroke_add(f.t, &over);  // overlaps the circle's rim at (0.2, 0)
  u32 seat = 9;
  EXPECT_EQ(tt_stroke_hit_test(f.t, 0.2f, 0.0f, 0.036f, &seat), 3u);
  EXPECT_EQ(seat, 1u);
}

TEST(TableTools, PingsAndScriptEvents) {
  ToolsWorld f;
  for (u32 i = 0; i < 12; ++i) {
    tt_ping_add(f.w, i, v3{(f32)i, 0.008f, 0.0f});
    f.t->pings[i].age = 0.1f * (f32)(12 - i);  // ping 0 is the oldest
  }
  f.t->pings[5].age = 1.2f;  // as old as ping 0: the first of them goes
  tt_ping_add(f.w, 6, v3{9.0f, 0.008f, 1.0f});
  EXPECT_EQ(f.t->pings[0].seat, 2u);
  EXPECT_EQ(f.t->pings[0].age, 0.0f);
  EXPECT_EQ(f.t->pings[0].position.z, 1.0f);
  EXPECT_EQ(f.t->pings[0].life, 2.6f);
  EXPECT_EQ(f.t->pings[5].position.x, 5.0f);
  TtScriptEvent ev[16];
  u32 n = tt_script_events_take(f.w, ev, 16);
  ASSERT_EQ(n, 13u);
  EXPECT_STREQ(ev[12].type.value, "ping");
  EXPECT_STREQ(ev[12].fields.value, "\"seat\":2,\"position\":[9.00000,0.00800,1.00000]");
  tt_script_push_chat(f.w, 5, "Ann \"A\"", std::string(200, 'z').c_str());
  tt_script_push_chat(f.w, 1, "Bo", "hi");
  n = tt_script_events_take(f.w, ev, 16);
  ASSERT_EQ(n, 2u);
  EXPECT_STREQ(ev[0].fields.value, "\"seat\":1,\"name\":\"Ann \\\"A\\\"\",\"text\":\"\"");
  EXPECT_STREQ(ev[1].fields.value, "\"seat\":1,\"name\":\"Bo\",\"text\":\"hi\"");
}

TEST(TableTools, GizmoQueuesOfStrokesAndPings) {
  ToolsWorld f;
  GizmoInitDesc gd = {};
  GizmoSystem* gz = gizmos_create(&gd);
  TtStroke tiny = stroke(0, 4, 0, 2, 0.1f, 0.001f);
  TtStroke arrow = stroke(0, 3, 1, 2, 0.0f, 0.5f);
  TtStroke short_arrow = stroke(0, 3, 1, 2, 0.0f, 0.01f);
  TtStroke pen = stroke(0, 1, 2, 5);
  pen.color = 5;
  TtStroke odd = stroke(0, 9, 2, 3);
  for (TtStroke* s : {&tiny, &arrow, &short_arrow, &pen, &odd}) tt_stroke_add(f.t, s);
  tt_ping_add(f.w, 1, v3{0.3f, 0.008f, -0.2f});
  f.t->pings[0].age = 0.65f;  // t = 0.25
  tt_drawings_render(gz, f.w);
  gizmos_flush(gz, nullptr);
  // Scene: the tiny stroke's circle (36), the arrow and its two heads, the 1 cm arrow without a
  // head, the pen's open polyline of 5 points, the odd one of 3.
  u32 n = 0;
  const GizmoSegment* sc = gizmos_flushed_lines(gz, GIZMO_LAYER_SCENE, &n);
  ASSERT_EQ(n, 36u + 3u + 1u + 4u + 2u);
  for (u32 i = 0; i < 36; ++i) EXPECT_FLOAT_EQ(sc[i].start[1], 0.0112f);
  EXPECT_NEAR(hypotf(sc[0].end[0] - sc[0].start[0], sc[0].end[2] - sc[0].start[2]), 2 * 0.01f * sinf(3.1415927f / 36),
              1e-6f);
  // The arrow: L = 0.5, s = 0.048: heads at p1 + s (0.85 b +- 0.45 n) with b = (-1, 0), n = (0, -1).
  EXPECT_FLOAT_EQ(sc[37].end[0], 0.5f - 0.048f * 0.85f);
  EXPECT_FLOAT_EQ(sc[37].end[2], -0.048f * 0.45f);
  EXPECT_FLOAT_EQ(sc[38].end[2], 0.048f * 0.45f);
  EXPECT_FLOAT_EQ(sc[37].width, 3.2f);
  const f32 pen_color[4] = {0.98f, 0, 0, 0.96f};
  f32 linear[4];
  gizmos_linear_color(pen_color, linear);
  EXPECT_EQ(sc[40].color[0], linear[0]);
  EXPECT_EQ(sc[43].color[3], 0.96f);
  // Overlay: the ping at t = 0.25: ring (32), ripple (28, frac(0.55)), stem; faded by (0.75)^2.
  const GizmoSegment* ov = gizmos_flushed_lines(gz, GIZMO_LAYER_OVERLAY, &n);
  ASSERT_EQ(n, 32u + 28u + 1u);
  EXPECT_EQ(ov[0].color[3], 0.5625f);
  EXPECT_FLOAT_EQ(ov[0].start[1], 0.012f);
  EXPECT_NEAR(hypotf(ov[0].start[0] - 0.3f, ov[0].start[2] + 0.2f), 0.018f + 0.13f * 0.25f, 1e-6f);
  EXPECT_NEAR(hypotf(ov[32].start[0] - 0.3f, ov[32].start[2] + 0.2f), 0.012f + 0.085f * 0.55f, 1e-6f);
  EXPECT_FLOAT_EQ(ov[60].end[1], 0.012f + 0.22f - 0.088f * 0.25f);
  EXPECT_FLOAT_EQ(ov[60].width, 3.5f);
  // A ping late in its life: the ripple restarted the second time.
  f.t->pings[0].age = 2.34f;  // t = 0.9, frac(1.98) = 0.98
  tt_drawings_render(gz, f.w);
  gizmos_flush(gz, nullptr);
  ov = gizmos_flushed_lines(gz, GIZMO_LAYER_OVERLAY, &n);
  ASSERT_EQ(n, 61u);
  EXPECT_NEAR(hypotf(ov[32].start[0] - 0.3f, ov[32].start[2] + 0.2f), 0.012f + 0.085f * 0.98f, 1e-5f);
}

// ---- a room in one process: slot 0 is the host's own player, clients sit on slots 1 and 2 ------------

struct Wire {
  u32 from_slot;  // the sender's slot (the host's view of the connection)
  u32 to;         // 0 host, 1.. the client on that slot
  u32 kind;
  std::vector<u8> payload;
};

struct Room;

struct Player {
  Room* room;
  u32 slot;
  TtToolsLink link;
};

struct Room {
  std::deque<Wire> wire;
  u32 sends = 0;
};

void room_send(void* user, u32 target, u32 kind, const void* payload, u32 size) {
  Player* p = (Player*)user;
  Wire w;
  w.from_slot = p->slot;
  w.to = target == TT_TOOLS_TO_HOST ? 0 : target;
  w.kind = kind;
  w.payload.assign((const u8*)payload, (const u8*)payload + size);
  p->room->wire.push_back(w);
  p->room->sends++;
}

struct RoomFixture {
  ToolsWorld host, c1, c2;
  Room room;
  Player players[3];
  RoomFixture() {
    for (u32 i = 0; i < 3; ++i) {
      Player* p = &players[i];
      p->room = &room;
      p->slot = i;
      memset(&p->link, 0, sizeof(p->link));
      p->link.running = 1;
      p->link.is_client = i != 0;
      p->link.user = p;
      p->link.send = room_send;
    }
    players[0].link.slot_in_use = 7;
    players[0].link.slot_local = 1;
    players[0].link.slot_seat[0] = 0;
    players[0].link.slot_seat[1] = 1;
    players[0].link.slot_seat[2] = 2;
    tt_table_turns(c1.w)->view_seat = 1;
    tt_table_turns(c2.w)->view_seat = 2;
  }
  ToolsWorld& world(u32 i) { return i == 0 ? host : (i == 1 ? c1 : c2); }
  // Each player's network step, then deliveries until the wire is quiet.
  void frame() {
    for (u32 i = 0; i < 3; ++i) tt_tools_net_update(&players[i].link, world(i).w);
    while (!room.wire.empty()) {
      Wire w = room.wire.front();
      room.wire.pop_front();
      Player* to = &players[w.to];
      u32 connection = w.to == 0 ? w.from_slot : 0;
      EcsWorld* tw = world(w.to).w;
      if (w.kind == TT_TOOL_MSG_DRAW) tt_tools_receive_draw(&to->link, tw, (const TtToolDrawMsg*)w.payload.data(), connection);
      if (w.kind == TT_TOOL_MSG_PING) tt_tools_receive_ping(&to->link, tw, (const TtToolPingMsg*)w.payload.data(), connection);
      if (w.kind == TT_TOOL_MSG_RULES)
        tt_tools_receive_rules(&to->link, tw, (const TtToolRulesMsg*)w.payload.data(), connection);
      if (w.kind == TT_TOOL_MSG_CHAT) tt_net_relay_chat(&to->link, (const TtToolChatMsg*)w.payload.data(), connection);
    }
  }
};

}  // namespace

TEST(TableToolsRoom, StrokesReachEveryoneOnceAndKeepTheirSeats) {
  RoomFixture r;
  // Both clients draw their first stroke (id 1 on each machine) in the same frame.
  TtStroke a = stroke(0, 1, 1, 3, 0.0f, 0.05f), b = stroke(0, 2, 2, 2, 0.3f, 0.1f);
  tt_tools_commit_stroke(r.c1.w, &a);
  tt_tools_commit_stroke(r.c2.w, &b);
  EXPECT_EQ(r.c1.t->strokes[0].id, 1u);
  EXPECT_EQ(r.c2.t->strokes[0].id, 1u);
  r.frame();
  // Host relays each to the other client only: 2 sends from clients, 2 relays.
  EXPECT_EQ(r.room.sends, 4u);
  for (u32 i = 0; i < 3; ++i) ASSERT_EQ(r.world(i).t->stroke_count, 2u) << i;
  // Each eraser removes only the stroke it hit.
  ASSERT_TRUE(tt_tools_erase_at(r.c1.w, 0.05f, 0.0f));
  r.frame();
  for (u32 i = 0; i < 3; ++i) {
    ASSERT_EQ(r.world(i).t->stroke_count, 1u) << i;
    EXPECT_EQ(r.world(i).t->strokes[0].seat, 2u) << i;
  }
  // A client's message claiming seat 3 is applied with its own seat, relayed with it too.
  TtStroke c = stroke(0, 1, 3, 2, -0.4f, 0.1f);
  tt_tools_commit_stroke(r.c1.w, &c);
  r.c1.t->draw_outbox.stroke.seat = 3;
  r.c1.t->draw_outbox.op = TT_DRAW_OP_ADD;
  r.frame();
  EXPECT_EQ(r.host.t->strokes[1].seat, 1u);
  EXPECT_EQ(r.c2.t->strokes[1].seat, 1u);
  // Clearing "seat 2" from the client on slot 1 clears its own strokes only.
  r.c1.t->draw_outbox = TtDrawOutbox{1, TT_DRAW_OP_CLEAR_SEAT, {}};
  r.c1.t->draw_outbox.stroke.seat = 2;
  r.frame();
  EXPECT_EQ(r.host.t->stroke_count, 1u);
  EXPECT_EQ(r.host.t->strokes[0].seat, 2u);
  EXPECT_EQ(r.c2.t->stroke_count, 1u);
}

TEST(TableToolsRoom, PingsRulesAndOffline) {
  RoomFixture r;
  // A ping from the client on slot 2 (claiming seat 0) shows on the host and the other client.
  tt_tools_ping_at(r.c2.w, 0.1f, 0.2f);
  r.c2.t->ping_outbox.seat = 0;
  r.frame();
  EXPECT_EQ(r.room.sends, 2u);
  EXPECT_TRUE(r.host.t->pings[0].active);
  EXPECT_EQ(r.host.t->pings[0].seat, 2u);
  EXPECT_TRUE(r.c1.t->pings[0].active);
  EXPECT_EQ(r.c1.t->pings[0].seat, 2u);
  EXPECT_FLOAT_EQ(r.c1.t->pings[0].position.z, 0.2f);
  // A non-finite position arrives as 0.
  TtToolPingMsg nan_ping = {1, NAN, INFINITY, 0.5f};
  tt_tools_receive_ping(&r.players[1].link, r.c1.w, &nan_ping, 0);
  EXPECT_EQ(r.c1.t->pings[1].position.x, 0.0f);
  EXPECT_EQ(r.c1.t->pings[1].position.y, 0.0f);
  // A 600-byte rules note from the host arrives as its first 511 bytes.
  std::string text(600, 'r');
  for (u32 i = 100; i < 600; i += 101) text[i] = '\n';
  TtToolRulesMsg big = {};
  big.length = 600;
  memcpy(big.text, text.data(), 512);
  tt_tools_receive_rules(&r.players[1].link, r.c1.w, &big, 0);
  Arena* a = ARENA_CREATE(MB(1), KB(64));
  Allocator alloc;
  arena_allocator(&alloc, a);
  String got = tt_note_lines_join(r.c1.t->rules_note, &alloc);
  EXPECT_EQ(std::string(got.value, got.len), text.substr(0, 511));
  tt_note_lines_split(r.host.t->rules_note, text.c_str());
  r.host.t->rules_changed = 1;
  r.frame();
  EXPECT_EQ(r.room.sends, 4u);
  got = tt_note_lines_join(r.c2.t->rules_note, &alloc);
  EXPECT_EQ(std::string(got.value, got.len), text.substr(0, 511));
  EXPECT_EQ(r.c2.t->rules_changed, 0u);
  arena_destroy(a);
  // Drawing offline fills the outbox, which the step clears: joining later sends nothing.
  r.players[1].link.running = 0;
  TtStroke s = stroke(0, 1, 1, 2);
  tt_tools_commit_stroke(r.c1.w, &s);
  r.c1.t->rules_changed = 1;
  r.frame();
  EXPECT_EQ(r.c1.t->draw_outbox.pending, 0u);
  EXPECT_EQ(r.c1.t->rules_changed, 0u);
  r.players[1].link.running = 1;
  u32 before = r.room.sends;
  r.frame();
  EXPECT_EQ(r.room.sends, before);
  tt_tools_net_update(nullptr, r.c1.w);
  // An unknown op changes nothing and still goes on; a count of 40 keeps 32 points, 1 adds nothing.
  TtToolDrawMsg m = {};
  m.op = 9;
  tt_tools_receive_draw(&r.players[0].link, r.host.w, &m, 1);
  EXPECT_EQ(r.room.wire.size(), 1u);
  r.room.wire.clear();
  m.op = 0;
  m.id = 50;
  m.count = 40;
  m.color = 13;
  for (u32 i = 0; i < 32; ++i) m.x[i] = (f32)i;
  u32 held = r.c2.t->stroke_count;
  tt_tools_receive_draw(&r.players[2].link, r.c2.w, &m, 0);
  ASSERT_EQ(r.c2.t->stroke_count, held + 1);
  EXPECT_EQ(r.c2.t->strokes[held].count, 32u);
  EXPECT_EQ(r.c2.t->strokes[held].color, 6u);
  m.id = 51;
  m.count = 1;
  tt_tools_receive_draw(&r.players[2].link, r.c2.w, &m, 0);
  EXPECT_EQ(r.c2.t->stroke_count, held + 1);
}

// A promoted player without a seat (slot 2): its pings carry no seat ("Spectator"), it draws no
// strokes of its own and cannot clear South's; it may still erase what it hits and clear all.
TEST(TableToolsRoom, SeatlessPlayerPingsAsNoSeatAndOwnsNoStrokes) {
  RoomFixture r;
  r.players[0].link.slot_seat[2] = 4;
  r.players[2].link.local_seat = 4;
  tt_table_turns(r.c2.w)->view_seat = 0;  // a seatless client looks from South
  r.frame();
  EXPECT_EQ(r.c2.t->room_seatless, 1u);
  EXPECT_EQ(r.host.t->room_seatless, 0u);
  EXPECT_EQ(tt_tools_own_seat(r.c2.w), (u32)TT_TOOLS_NO_SEAT);
  // South (the host) and West draw; everyone holds both.
  TtStroke south = stroke(0, 1, 0, 3, 0.0f, 0.05f), west = stroke(0, 1, 1, 3, 0.4f, 0.05f);
  tt_tools_commit_stroke(r.host.w, &south);
  r.frame();
  tt_tools_commit_stroke(r.c1.w, &west);
  r.frame();
  for (u32 i = 0; i < 3; ++i) ASSERT_EQ(r.world(i).t->stroke_count, 2u) << i;
  // The seatless player's stroke and "Clear Mine" do nothing, here or anywhere.
  u32 sends = r.room.sends;
  TtStroke own = stroke(0, 1, 0, 3, -0.4f, 0.05f);
  tt_tools_commit_stroke(r.c2.w, &own);
  tt_draw_clear_mine(r.c2.w);
  r.frame();
  EXPECT_EQ(r.room.sends, sends);
  for (u32 i = 0; i < 3; ++i) EXPECT_EQ(r.world(i).t->stroke_count, 2u) << i;
  // Forged messages from its slot naming South: a stroke and a seat clear are dropped, not relayed.
  struct Case {
    const char* name;
    u32 op;
  } cases[] = {{"stroke as South", TT_DRAW_OP_ADD}, {"clear South", TT_DRAW_OP_CLEAR_SEAT}};
  for (const Case& c : cases) {
    TtToolDrawMsg m = {};
    m.op = c.op;
    m.id = 7;
    m.seat = 0;
    m.count = 2;
    m.x[1] = 0.1f;
    tt_tools_receive_draw(&r.players[0].link, r.host.w, &m, 2);
    EXPECT_TRUE(r.room.wire.empty()) << c.name;
    EXPECT_EQ(r.host.t->stroke_count, 2u) << c.name;
    EXPECT_EQ(r.host.t->strokes[0].seat, 0u) << c.name;
  }
  // Its ping shows on the host and on West with no seat, tagged as a spectator's, in the white ink.
  tt_tools_ping_at(r.c2.w, 0.1f, 0.2f);
  EXPECT_EQ(r.c2.t->pings[0].seat, (u32)TT_TOOLS_NO_SEAT);
  r.c2.t->ping_outbox.seat = 0;  // claiming South changes nothing
  r.frame();
  for (u32 i = 0; i < 2; ++i) {
    ASSERT_TRUE(r.world(i).t->pings[0].active) << i;
    EXPECT_EQ(r.world(i).t->pings[0].seat, (u32)TT_TOOLS_NO_SEAT) << i;
  }
  char tag[32];
  tt_ping_tag_text(tag, sizeof(tag), r.c1.t->pings[0].seat);
  EXPECT_STREQ(tag, "Spectator PING");
  GizmoInitDesc gd = {};
  GizmoSystem* gz = gizmos_create(&gd);
  tt_drawings_render(gz, r.c1.w);
  gizmos_flush(gz, nullptr);
  u32 n = 0;
  const GizmoSegment* ov = gizmos_flushed_lines(gz, GIZMO_LAYER_OVERLAY, &n);
  ASSERT_GT(n, 0u);
  const v4 white = tt_draw_ink_color(r.c1.w, 4);
  const f32 srgb[4] = {white.x, white.y, white.z, 1.0f};
  f32 linear[4];
  gizmos_linear_color(srgb, linear);
  for (u32 k = 0; k < 3; ++k) EXPECT_NEAR(ov[0].color[k], linear[k], 1e-6f) << k;
  // The eraser still removes the stroke it hits, whoever drew it.
  ASSERT_TRUE(tt_tools_erase_at(r.c2.w, 0.45f, 0.0f));
  r.frame();
  for (u32 i = 0; i < 3; ++i) {
    ASSERT_EQ(r.world(i).t->stroke_count, 1u) << i;
    EXPECT_EQ(r.world(i).t->strokes[0].seat, 0u) << i;
  }
  // Taking a seat (West's neighbour North) gives it strokes of its own again.
  r.players[0].link.slot_seat[2] = 2;
  r.players[2].link.local_seat = 2;
  tt_table_turns(r.c2.w)->view_seat = 2;
  r.frame();
  EXPECT_EQ(tt_tools_own_seat(r.c2.w), 2u);
  own.seat = 2;
  tt_tools_commit_stroke(r.c2.w, &own);
  r.frame();
  for (u32 i = 0; i < 3; ++i) EXPECT_EQ(r.world(i).t->strokes[1].seat, 2u) << i;
}
