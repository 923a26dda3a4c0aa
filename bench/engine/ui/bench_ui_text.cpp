// UI text benchmarks, ratios printed after the runs (thread CPU time, the best of five batches):
// - measurement: ui_measure_text over a 10,000-word corpus (each word measured on its own, no
//   cache) beside HarfBuzz's hb_shape plus summed advances on the same words, same font and size,
//   features -liga,-clig,-calt (goal: at least 1x HarfBuzz's speed);
// - the layout's cached path: one word-cache hit per text element (lay_measure_text_cached) beside
//   the same hb_shape (goal: at least 20x);
// - glyph staging: glyphs a second through the text path (glyph choice, kerning, fallback faces,
//   staging, grouping) beside Dear ImGui's ImDrawList::AddText on the same strings (goal: at
//   least 0.5x, since ImGui neither kerns nor falls back).
// Fonts: DejaVu Sans at 16 px through fontconfig; the staging strings carry a CJK word now and
// then, which comes from the platform's fallback face.
#include <benchmark/benchmark.h>
#include <hb.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <stdio.h>
#include <time.h>

#include <string>
#include <vector>

#include "engine/ui/ui_font_internal.h"
#include "engine/ui/ui_text.h"
#include "engine/ui/ui_text_layout.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"

namespace {

// One pixel size for all three text paths. The widths and ratios compare like with like only while
// each of them uses it.
const f32 SIZE = 16;

// Asks fontconfig's fc-match for the file of the best match and takes the output as the path. The
// format prints no newline, so nothing has to be trimmed. The result is empty if the command
// cannot start or prints nothing. The family goes between single quotes in a shell command, so it
// must not contain one.
std::string font_path(const char* family) {
  std::string cmd = std::string("fc-match -f '%{file}' '") + family + "'";
  FILE* p = popen(cmd.c_str(), "r");
  char path[1024] = {};
  size_t n = p ? fread(path, 1, sizeof(path) - 1, p) : 0;
  if (p) pclose(p);
  path[n] = 0;
  return path;
}

// 10,000 words: prose, digits, punctuation, accented Latin, Greek and Cyrillic.
std::vector<std::string> make_words() {
  // Non-ASCII words are spelled as UTF-8 bytes. The literal with \x9f is split before its "e"
  // because a hex escape takes every hex digit that follows, and "e" would become part of it.
  static const char* const pool[] = {"the",    "quick",  "brown",       "fox",        "jumps",   "over",   "lazy",  "dog,",
                                     "Tavern", "Wavy",   "AVATAR",      "1,234.56",   "(dice)",  "\"roll\"", "caf\xc3\xa9",
                                     "na\xc3\xafve",     "\xc3\xa9l\xc3\xa8ve",       "stra\xc3\x9f" "e",  "\xce\xb1\xce\xbb\xcf\x86\xce\xb1",
                                     "\xce\x9b\xcf\x8c\xce\xb3\xce\xbf\xcf\x82",      "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82",
                                     "\xd0\x9c\xd0\xb8\xd1\x80",  "players", "move",  "pieces", "42%",   "x-axis", "Yes!"};
  const u32 n = sizeof(pool) / sizeof(pool[0]);
  std::vector<std::string> words;
  // A fixed seed gives the same corpus on every run, so timings can be compared between runs. It
  // must not be zero: the xorshift below would then stay at zero and pick only the first word.
  u64 state = 0x9E3779B97F4A7C15ull;
  for (u32 i = 0; i < 10000; i++) {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    words.push_back(pool[state % n]);
  }
  return words;
}

// Lines of eight words; every twentieth carries a CJK word for the fallback face.
std::vector<std::string> make_lines(const std::vector<std::string>& words) {
  std::vector<std::string> lines;
  // Takes full groups only and drops a tail of fewer than eight words. 10,000 words give 1,250
  // lines.
  for (size_t i = 0; i + 8 <= words.size(); i += 8) {
    std::string s;
    for (size_t k = 0; k < 8; k++) s += (k ? " " : "") + words[i + k];
    if (lines.size() % 20 == 7) s += " \xe6\xbc\xa2\xe5\xad\x97";
    lines.push_back(s);
  }
  return lines;
}

// Gives the calling thread its context. The address of ctx is handed over as the current one, so a
// Lane must stay where it was built for as long as the thread uses it.
struct Lane {
  LaneGroup group = {};
  ThreadContext ctx = {};
  Lane() {
    tctx_create(&ctx, 0, 1, &group, nullptr, 256ull << 20, 64ull << 10);
    tctx_set_current(&ctx);
  }
};

struct Ours {
  UISystem* ui;
  UITextConfig config = {};
  explicit Ours() {
    UIInitDesc d = {};
    d.font_cache_dir = "";
    d.max_glyphs = d.initial_glyphs = 1u << 17;  // every line of the corpus in one frame
    ui = ui_create(&d, nullptr);
    ui_text_draw_without_textures(ui, true);
    u64 fam = ui_font_family_create(ui, "DejaVu Sans", nullptr);
    config.font_id = ui_font_family_id((u32)fam, 400, 0, 0);
    config.font_size = SIZE;
    config.text_color = UIColor{255, 255, 255, 255};
  }
  f32 measure(const std::vector<std::string>& words) {
    f32 sum = 0;
    for (const std::string& w : words) sum += ui_measure_text(UITextSlice{(i32)w.size(), w.data(), w.data()}, &config, ui).width;
    return sum;
  }
  f32 cached(const std::vector<std::string>& words) {
    f32 sum = 0;
    // This call is given no UI system. Setup makes the layout of ours.ui current before the first
    // use.
    for (const std::string& w : words) sum += lay_measure_text_cached(UILayoutString{false, (i32)w.size(), w.data()}, &config)->width;
    return sum;
  }
  // The command points into the string's bytes and does not copy them, so the string must outlive
  // the command and stay unchanged.
  UIRenderCommand command(const std::string& s) {
    UIRenderCommand c = {};
    c.command_type = UI_RENDER_COMMAND_TEXT;
    c.box = UIBox{10, 20, 2000, 30};
    c.data.text.length = (i32)s.size();
    c.data.text.chars = s.data();
    c.data.text.base_chars = s.data();
    c.data.text.color = UIColor{255, 255, 255, 255};
    c.data.text.font_id = config.font_id;
    c.data.text.font_size = SIZE;
    c.data.text.element_box = c.box;
    c.baseline = 14;
    c.opacity = 1;
    c.second_factor = 1;
    c.transform = ui_transform_identity();
    return c;
  }
  // One frame staging every line; the number of glyph instances.
  u32 stage(const std::vector<UIRenderCommand>& commands) {
    ui_begin_frame(ui, nullptr, 0.016f);
    for (u32 i = 0; i < commands.size(); i++) ui_text_walk_command(ui, &commands[i], i, 2048, 2048, 0);
    u32 n = 0;
    // The count is read before ui_end_frame, while the frame that staged the glyphs is still open.
    ui_text_frame_glyphs(ui, &n);
    ui_end_frame(ui);
    return n;
  }
};

struct HarfBuzz {
  hb_font_t* font;
  hb_buffer_t* buffer = hb_buffer_create();
  hb_feature_t features[3];
  HarfBuzz() {
    hb_blob_t* blob = hb_blob_create_from_file(font_path("DejaVu Sans").c_str());
    hb_face_t* face = hb_face_create(blob, 0);
    font = hb_font_create(face);
    u32 upem = hb_face_get_upem(face);
    // With the scale set to the units per em, advances come back in unscaled font units. measure()
    // turns them into pixels: at 2048 units per em the factor is 16 / 2048, so an advance of 1024
    // units is 8 px.
    hb_font_set_scale(font, (int)upem, (int)upem);
    // A length of -1 marks a null-terminated string. Only ligatures and contextual alternates are
    // turned off; HarfBuzz still applies kerning by default.
    hb_feature_from_string("-liga", -1, &features[0]);
    hb_feature_from_string("-clig", -1, &features[1]);
    hb_feature_from_string("-calt", -1, &features[2]);
  }
  f32 measure(const std::vector<std::string>& words) {
    f32 sum = 0;
    f32 scale = SIZE / (f32)hb_face_get_upem(hb_font_get_face(font));
    for (const std::string& w : words) {
      // One buffer serves all words. Clearing it also drops script and direction, so they are
      // guessed again once each word's text is in; hb_shape needs a direction, and the corpus
      // mixes scripts.
      hb_buffer_clear_contents(buffer);
      hb_buffer_add_utf8(buffer, w.data(), (int)w.size(), 0, (int)w.size());
      hb_buffer_guess_segment_properties(buffer);
      hb_shape(font, buffer, features, 3);
      u32 n = 0;
      hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer, &n);
      // Advances are summed as integers and scaled once per word, so no rounding builds up from
      // glyph to glyph.
      i64 advance = 0;
      for (u32 i = 0; i < n; i++) advance += pos[i].x_advance;
      sum += (f32)advance * scale;
    }
    return sum;
  }
};

// Drives an ImDrawList without an ImGui context by filling in the shared data by hand. The list
// keeps a pointer to `shared`, so the object must not move after construction.
struct Imgui {
  ImFontAtlas atlas;
  ImFont* font = nullptr;
  ImDrawListSharedData shared;
  ImDrawList* list;
  Imgui() {
    font = atlas.AddFontFromFileTTF(font_path("DejaVu Sans").c_str(), SIZE);
    unsigned char* pixels;
    int w, h;
    // This call builds the atlas. It has to come before TexUvWhitePixel is read, and the pixels
    // themselves are not used.
    atlas.GetTexDataAsRGBA32(&pixels, &w, &h);
    shared.Font = font;
    shared.FontSize = SIZE;
    shared.TexUvWhitePixel = atlas.TexUvWhitePixel;
    shared.ClipRectFullscreen = ImVec4(0, 0, 4096, 4096);
    shared.InitialFlags = ImDrawListFlags_AntiAliasedLines | ImDrawListFlags_AntiAliasedFill | ImDrawListFlags_AllowVtxOffset;
    list = IM_NEW(ImDrawList)(&shared);
  }
  // One frame drawing every line; the number of glyph quads.
  u32 draw(const std::vector<std::string>& lines) {
    // The reset empties the vertex and index buffers and also the clip and texture stacks, so both
    // are pushed again before any text is added.
    list->_ResetForNewFrame();
    list->PushClipRectFullScreen();
    list->PushTextureID(atlas.TexID);
    for (size_t i = 0; i < lines.size(); i++)
      list->AddText(font, SIZE, ImVec2(10, 20), 0xffffffffu, lines[i].data(), lines[i].data() + lines[i].size());
    // Each glyph quad takes six indices (two triangles), so 600 indices are 100 glyphs. Spaces add
    // no quad and are not counted.
    return (u32)list->IdxBuffer.Size / 6;
  }
};

// Times f in five batches and returns the lowest batch mean in microseconds. A batch goes on until
// it has both 200 ms of CPU time and five calls: a 30 ms call runs seven times (210 ms), a 60 ms
// call five times (300 ms). The thread clock leaves out waiting and work done on other threads.
template <typename F>
double mean_us(F&& f) {
  double best = 0;
  for (int batch = 0; batch < 5; batch++) {
    int n = 0;
    double total = 0;
    while (total < 200000.0 || n < 5) {
      timespec a, b;
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
      benchmark::DoNotOptimize(f());
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
      total += (double)(b.tv_sec - a.tv_sec) * 1e6 + (double)(b.tv_nsec - a.tv_nsec) / 1e3;
      ++n;
    }
    if (batch == 0 || total / n < best) best = total / n;
  }
  return best;
}

// Members are built in the order declared, and that order matters: the thread context comes before
// the UI system, and the words before the lines made from them. `commands` points into the strings
// of `lines`, so `lines` must not change afterwards.
struct Setup {
  Lane lane;
  std::vector<std::string> words = make_words();
  std::vector<std::string> lines = make_lines(words);
  Ours ours;
  HarfBuzz hb;
  Imgui imgui;
  std::vector<UIRenderCommand> commands;
  Setup() {
    lay_set_current_context(ours.ui->layout);
    for (const std::string& l : lines) commands.push_back(ours.command(l));
    // Every glyph rasterized and every fallback face opened before timing.
    for (int f = 0; f < 40; f++) {
      ours.stage(commands);
      ui_render_font_pages_serial(ours.ui);
    }
    // Fills the word cache, so the timed runs of cached() measure hits and not first lookups.
    ours.cached(words);
  }
};

// Built on the first call and shared by all benchmarks and print_ratios, never freed. The
// benchmarks call it before their timed loop, so the costly construction stays out of the results.
// The thread that calls first is the one that gets the context from Lane.
Setup* setup() {
  static Setup* s = new Setup();
  return s;
}

void BM_MeasureOurs(benchmark::State& state) {
  Setup* s = setup();
  for (auto _ : state) benchmark::DoNotOptimize(s->ours.measure(s->words));
  state.SetItemsProcessed((i64)state.iterations() * (i64)s->words.size());
}
BENCHMARK(BM_MeasureOurs)->Unit(benchmark::kMillisecond);

void BM_MeasureHarfBuzz(benchmark::State& state) {
  Setup* s = setup();
  for (auto _ : state) benchmark::DoNotOptimize(s->hb.measure(s->words));
  state.SetItemsProcessed((i64)state.iterations() * (i64)s->words.size());
}
BENCHMARK(BM_MeasureHarfBuzz)->Unit(benchmark::kMillisecond);

void BM_MeasureCached(benchmark::State& state) {
  Setup* s = setup();
  for (auto _ : state) benchmark::DoNotOptimize(s->ours.cached(s->words));
  state.SetItemsProcessed((i64)state.iterations() * (i64)s->words.size());
}
BENCHMARK(BM_MeasureCached)->Unit(benchmark::kMillisecond);

// Every iteration stages the same commands, so the count from the last frame times the iterations
// gives the total for the glyph rate.
void BM_StageOurs(benchmark::State& state) {
  Setup* s = setup();
  u32 glyphs = 0;
  for (auto _ : state) glyphs = s->ours.stage(s->commands);
  state.SetItemsProcessed((i64)state.iterations() * glyphs);
}
BENCHMARK(BM_StageOurs)->Unit(benchmark::kMillisecond);

void BM_StageImGui(benchmark::State& state) {
  Setup* s = setup();
  u32 glyphs = 0;
  for (auto _ : state) glyphs = s->imgui.draw(s->lines);
  state.SetItemsProcessed((i64)state.iterations() * glyphs);
}
BENCHMARK(BM_StageImGui)->Unit(benchmark::kMillisecond);

// Measures again with mean_us, independently of the results Google Benchmark reported. The widths
// come first, to show whether the paths agree on the text they measure. A speed is the peer's time
// over ours: 1000 us against 500 us prints 2.00x.
void print_ratios() {
  Setup* s = setup();
  f32 a = s->ours.measure(s->words), b = s->hb.measure(s->words);
  f32 c = s->ours.cached(s->words);
  printf("widths: ours %.3f px, cached %.3f px, HarfBuzz %.3f px over %zu words\n", a, c, b, s->words.size());
  double ours = mean_us([&] { return s->ours.measure(s->words); });
  double hb = mean_us([&] { return s->hb.measure(s->words); });
  double cached = mean_us([&] { return s->ours.cached(s->words); });
  printf("uncached ui_measure_text %.1f us, hb_shape + advances %.1f us: speed %.2fx HarfBuzz (goal >= 1)\n", ours, hb, hb / ours);
  printf("cached path (a word-cache hit per text element) %.1f us: speed %.2fx HarfBuzz (goal >= 20)\n", cached, hb / cached);
  u32 our_glyphs = s->ours.stage(s->commands), imgui_glyphs = s->imgui.draw(s->lines);
  double staged = mean_us([&] { return s->ours.stage(s->commands); });
  double drawn = mean_us([&] { return s->imgui.draw(s->lines); });
  // Glyphs per microsecond equal millions of glyphs per second: 80,000 glyphs in 400 us are 200 M
  // glyphs/s. Rates are compared, not times, because the two sides may emit different glyph counts
  // for the same lines.
  double ours_rate = our_glyphs / staged, imgui_rate = imgui_glyphs / drawn;
  printf("glyph staging %.1f M glyphs/s (%u glyphs), ImGui AddText %.1f M glyphs/s (%u glyphs): %.2fx ImGui (goal >= 0.5)\n",
         ours_rate, our_glyphs, imgui_rate, imgui_glyphs, ours_rate / imgui_rate);
}

}  // namespace

// The ratios are printed even when a benchmark filter selects nothing, and the exit code is 0
// whether or not the goals are met.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  print_ratios();
  benchmark::Shutdown();
  return 0;
}
