// The notebook's pages and the private notes files (read by python), and the console's "tools"
// command driving drawing, notes, chat, picks, scores, the clock and the panels.
#include "tabletop/tt_notebook.h"
#include "tabletop/tt_table_tools.h"

#include "tt_save_world.h"

using namespace tt_test;

namespace {

// A world with a saves directory and the table tools started on it, so that a test can check both
// the notes in memory and the files they are written to. A test may release the tools and start
// them again, as long as it stores the new pointer in t; the destructor then releases the second
// state.
struct NoteWorld : SaveWorld {
  TtToolsState* t;
  NoteWorld() { t = tt_tools_init(w, saves.c_str()); }
  ~NoteWorld() { tt_tools_release(w); }
};

// Returns the file as Python's bytes literal, so line ends show up as visible escapes. The last
// newline of the result comes from print and not from the file.
std::string python_read(const std::string& path) {
  std::string cmd = "/usr/bin/python3 -c \"import sys; print(repr(open(sys.argv[1],'rb').read()))\" " + path;
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(TableNotebook, PagesFilesAndCaps) {
  NoteWorld f;
  // Page 0 holds the rules and page n belongs to seat n - 1. With the view on seat 2, page 3 can
  // be edited and goes to notes_seat_2.txt, while page 2 belongs to seat 1 and is refused.
  tt_table_turns(f.w)->view_seat = 2;
  EXPECT_FALSE(tt_notebook_page_editable(f.w, 2));  // West's page for North's viewer
  EXPECT_FALSE(tt_notebook_add_line(f.w, 2, "x", 1));
  EXPECT_TRUE(tt_notebook_add_line(f.w, 3, "8 bytes!", 8));
  EXPECT_EQ(read_all(f.file("notes_seat_2.txt")), "8 bytes!");
  EXPECT_TRUE(tt_notebook_add_line(f.w, 3, "second", 6));
  EXPECT_EQ(python_read(f.file("notes_seat_2.txt")), "b'8 bytes!\\nsecond'\n");
  // An empty line is refused and does not use up one of the sixteen places.
  EXPECT_FALSE(tt_notebook_add_line(f.w, 3, "", 0));
  std::string long_line(200, 'L');
  // Two lines are already there, so i starts at 2 and the page ends up exactly full.
  for (u32 i = 2; i < 16; ++i) EXPECT_TRUE(tt_notebook_add_line(f.w, 3, long_line.c_str(), 200));
  EXPECT_FALSE(tt_notebook_add_line(f.w, 3, "17th", 4));
  EXPECT_EQ(f.t->seat_notes[2].count, 16u);
  EXPECT_EQ(f.t->seat_notes[2].lines[15].len, 120u);
  // Lines are joined by newlines with none at the end: 8 + 1 + 6 for the first two, then 14 times
  // a newline and 120 letters, 1709 bytes in all.
  EXPECT_EQ(read_all(f.file("notes_seat_2.txt")).size(), 8u + 1 + 6 + 14 * 121);
  // The rules page: sent to the room and marks the table changed; clearing too.
  tt_table_history(f.w)->dirty = 0;
  EXPECT_TRUE(tt_notebook_add_line(f.w, 0, "Highest roll starts", 19));
  EXPECT_EQ(f.t->rules_changed, 1u);
  EXPECT_EQ(tt_table_history(f.w)->dirty, 1u);
  // One line was added and the count is 4, so the rules page started with three lines of its own.
  EXPECT_EQ(f.t->rules_note->count, 4u);
  EXPECT_TRUE(tt_notebook_clear(f.w, 3));
  // Clearing leaves an empty file in place; an absent one would read as "<missing>".
  EXPECT_EQ(read_all(f.file("notes_seat_2.txt")), "");
  // Written files come back at the next start, CR LF files as well.
  FILE* crlf = fopen(f.file("notes_seat_1.txt").c_str(), "wb");
  fputs("one\r\ntwo\r\n", crlf);
  fclose(crlf);
  TtNoteLines note;
  tt_note_lines_split(&note, "kept\nlines");
  tt_notes_save(f.saves.c_str(), 0, &note);
  tt_notes_save(f.saves.c_str(), 7, &note);  // no seat 7: nothing written
  EXPECT_EQ(read_all(f.file("notes_seat_7.txt")), "<missing>");
  // Starting the tools again on the same directory is what reads the files back. The old state is
  // gone after the release, so f.t has to be set anew before it is used.
  tt_tools_release(f.w);
  f.t = tt_tools_init(f.w, f.saves.c_str());
  EXPECT_EQ(f.t->seat_notes[0].count, 2u);
  // The line end after "two" adds no third line, and the carriage returns are not part of the
  // text.
  ASSERT_EQ(f.t->seat_notes[1].count, 2u);
  EXPECT_STREQ(f.t->seat_notes[1].lines[0].value, "one");
  EXPECT_EQ(f.t->seat_notes[2].count, 0u);
}

TEST(TableToolsCommand, DriversGoThroughTheToolsCalls) {
  NoteWorld f;
  char msg[128];
  // Each command breaks one rule, among them an unknown tool, a colour out of range, a coordinate
  // without its partner, a line whose two ends coincide and a value that is not a number. Each
  // must fail with a message and, as checked after the loop, leave no stroke.
  struct Bad {
    const char* args;
  } bad[] = {{"draw brush 5 0 0 1 1"}, {"draw pen 7 0 0 1 1"}, {"draw pen 5 0 0 1"}, {"draw line 1 0 0 0 0"},
             {"draw pen 1 0 0 nan 1"}, {"ping 1"},  {"pick dice"},  {"score 9 1"},  {"clock fast"},
             {"open inventory"},      {"chat"},    {"fly"}};
  for (const Bad& b : bad) {
    EXPECT_FALSE(tt_tools_command_run(f.w, b.args, msg, sizeof msg)) << b.args;
    EXPECT_NE(msg[0], 0) << b.args;
  }
  EXPECT_EQ(f.t->stroke_count, 0u);
  // After the colour come x and y in pairs, so eight numbers make four points.
  ASSERT_TRUE(tt_tools_command_run(f.w, "draw pen 5 -0.2 0.1 -0.1 0.15 0 0.1 0.1 0.15", msg, sizeof msg)) << msg;
  ASSERT_EQ(f.t->stroke_count, 1u);
  EXPECT_EQ(f.t->strokes[0].color, 5u);
  EXPECT_EQ(f.t->strokes[0].count, 4u);
  EXPECT_EQ(f.t->draw_outbox.pending, 1u);
  EXPECT_EQ(tt_table_history(f.w)->dirty, 1u);
  EXPECT_TRUE(tt_tools_command_run(f.w, "draw circle 2 0 0 9 0", msg, sizeof msg));
  EXPECT_FLOAT_EQ(f.t->strokes[1].points[1][0], 0.88f);  // clamped as the pointer is
  // The point lies on the circle's clamped edge. The pen stroke ends at x = 0.1, out of reach, so
  // the circle alone goes and the saved document below still has the pen stroke.
  EXPECT_TRUE(tt_tools_command_run(f.w, "erase 0.88 0", msg, sizeof msg));
  EXPECT_EQ(f.t->stroke_count, 1u);
  EXPECT_TRUE(tt_tools_command_run(f.w, "ping 0.1 -0.1", msg, sizeof msg));
  EXPECT_EQ(f.t->ping_outbox.pending, 1u);
  // The spaces at the end are trimmed, the one between the words stays.
  EXPECT_TRUE(tt_tools_command_run(f.w, "chat Good luck  ", msg, sizeof msg));
  EXPECT_STREQ(f.t->chat_lines[0].text.value, "Good luck");
  EXPECT_TRUE(tt_tools_command_run(f.w, "note Highest roll starts", msg, sizeof msg));
  EXPECT_STREQ(f.t->rules_note->lines[3].value, "Highest roll starts");
  EXPECT_TRUE(tt_tools_command_run(f.w, "pick coin", msg, sizeof msg));
  EXPECT_EQ(f.t->picker_spinning, 1u);
  EXPECT_EQ(f.t->picker_mode, 2u);
  EXPECT_TRUE(tt_tools_command_run(f.w, "score 2 -5", msg, sizeof msg));
  // The command adds to the score and does not set it: -5 and then 2 give -3.
  EXPECT_TRUE(tt_tools_command_run(f.w, "score 2 2", msg, sizeof msg));
  EXPECT_EQ(f.t->scores[2].value, -3);
  f.t->scores[1].value = INT32_MAX;
  EXPECT_TRUE(tt_tools_command_run(f.w, "score 1 1", msg, sizeof msg));
  EXPECT_EQ(f.t->scores[1].value, INT32_MIN);  // wraps in 32 bits
  EXPECT_TRUE(tt_tools_command_run(f.w, "clock chess", msg, sizeof msg));
  EXPECT_EQ(f.t->clock_mode, 2u);
  for (const char* panel : {"open chat", "open notebook", "open draw", "open picker", "open scores"})
    EXPECT_TRUE(tt_tools_command_run(f.w, panel, msg, sizeof msg)) << panel;
  // Each flag counts 1, so the sum of 5 means that opening one panel does not close another.
  EXPECT_EQ(f.t->chat_open + f.t->notebook_open + f.t->draw_bar_open + f.t->picker_open + f.t->score_open, 5u);
  EXPECT_EQ(f.t->draw_mode, (u32)TT_DRAW_PEN);
  // The saved document carries the gold stroke and the note.
  std::string doc = f.doc();
  // Points are saved as one flat list of x and y with four decimals.
  EXPECT_NE(doc.find("\"c\":5,\"p\":[-0.2000,0.1000,-0.1000,0.1500,0.0000,0.1000,0.1000,0.1500]"), std::string::npos);
  EXPECT_NE(doc.find("Highest roll starts\""), std::string::npos);
}

}  // namespace
