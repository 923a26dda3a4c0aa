// Text field benchmarks beside ICU (libicu-dev): per-frame line breaking and caret placement of a
// multi-line field (ui_text_break_lines + ui_text_field_caret_point) holding 1 KB and 8 KB of text
// without spaces and of prose, against ICU's line BreakIterator walk plus summed advances over the
// same text with the same advance table; the widget's per-frame path over an unchanged field (kept
// lines, caret); and a focused single-line field's whole frame (keyboard update, lines, caret).
// Ratios are printed after the runs, from thread CPU time: ours / ICU (goal <= 1) and the growth
// from 1 KB to 8 KB (goal <= 9, linear).
#include <benchmark/benchmark.h>
#include <time.h>
#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <string>
#include <vector>

#include "engine/input/input_snapshot.h"
#include "engine/ui/ui_field.h"
#include "lib/base/base_arena.h"
#include "lib/base/base_utf8.h"

namespace {

const f32 WRAP_WIDTH = 600;

f32 advance_of(u32 cp) { return cp < 0x80 ? 6.0f + (f32)(cp % 5) : 14.0f; }

UITextDimensions bench_measure(UITextSlice text, UITextConfig*, void*) {
  f32 w = 0;
  for (u32 at = 0; at < (u32)text.length;) {
    u32 cp = 0;
    at += utf8_decode_at(text.chars, (u32)text.length, at, &cp);
    w += advance_of(cp);
  }
  return UITextDimensions{w, 16, 12};
}

std::string make_text(u32 bytes, bool prose) {
  static const char* const words[] = {"the", "quick", "brown", "fox", "jumps", "over", "lazy", "dogs", "while",
                                      "players", "roll", "their", "dice", "and", "move", "pieces"};
  std::string s;
  u32 i = 0;
  while (s.size() < bytes) {
    if (prose) {
      s += words[(i * 7 + 3) % 16];
      s += ' ';
    } else {
      s += (char)('a' + (i % 26));
    }
    i++;
  }
  s.resize(bytes);
  return s;
}

struct FieldBench {
  Arena* arena = ARENA_CREATE(GB(1), 0);
  Allocator alloc;
  UITextField field;
  UISystem* ui = nullptr;
  explicit FieldBench(const std::string& text) {
    arena_allocator(&alloc, arena);
    ui_text_field_init(&field, &alloc, 0);
    ui_text_field_set_text(&field, text.data(), (u32)text.size());
    field.lines.allocator = &alloc;
    Lay_SetMeasureTextFunction(bench_measure, nullptr);
  }
  ~FieldBench() { arena_destroy(arena); }
  // One frame's breaking and caret placement (the caret at the end, on the last line).
  f32 frame() {
    UITextFieldMeasure m = {&field, ui, 0, 17};
    ui_text_break_lines(field.text, field.length, WRAP_WIDTH, true, ui_text_field_measure_callback, &m, &field.lines);
    i32 line = 0;
    f32 x = 0;
    ui_text_field_caret_point(&field, ui, 0, 17, field.length, &line, &x);
    return x + (f32)line;
  }
};

struct IcuBench {
  icu::UnicodeString text;
  icu::BreakIterator* it = nullptr;
  explicit IcuBench(const std::string& utf8) {
    text = icu::UnicodeString::fromUTF8(utf8);
    UErrorCode status = U_ZERO_ERROR;
    it = icu::BreakIterator::createLineInstance(icu::Locale::getEnglish(), status);
  }
  ~IcuBench() { delete it; }
  // The boundary walk and the advances of every code point between them.
  f32 frame() {
    it->setText(text);
    f32 total = 0;
    i32 start = it->first();
    for (i32 end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next())
      for (i32 i = start; i < end;) {
        UChar32 c = text.char32At(i);
        total += advance_of((u32)c);
        i += U16_LENGTH(c);
      }
    return total;
  }
};

const u32 SIZES[2] = {1024, 8192};

void BM_FieldLinesOurs(benchmark::State& state) {
  FieldBench b(make_text((u32)state.range(0), state.range(1) != 0));
  for (auto _ : state) benchmark::DoNotOptimize(b.frame());
  state.SetBytesProcessed((i64)state.iterations() * state.range(0));
}
BENCHMARK(BM_FieldLinesOurs)->ArgsProduct({{1024, 8192}, {0, 1}})->Unit(benchmark::kMicrosecond);

void BM_FieldLinesIcu(benchmark::State& state) {
  IcuBench b(make_text((u32)state.range(0), state.range(1) != 0));
  for (auto _ : state) benchmark::DoNotOptimize(b.frame());
  state.SetBytesProcessed((i64)state.iterations() * state.range(0));
}
BENCHMARK(BM_FieldLinesIcu)->ArgsProduct({{1024, 8192}, {0, 1}})->Unit(benchmark::kMicrosecond);

// The widget's own per-frame path over an unchanged multi-line field: the lines are kept (the text
// is hashed to notice a change) and only the caret is placed.
void BM_FieldLinesKept(benchmark::State& state) {
  FieldBench b(make_text((u32)state.range(0), state.range(1) != 0));
  ui_text_field_layout_lines(&b.field, nullptr, 0, 17, WRAP_WIDTH, true);
  for (auto _ : state) {
    ui_text_field_layout_lines(&b.field, nullptr, 0, 17, WRAP_WIDTH, true);
    i32 line = 0;
    f32 x = 0;
    ui_text_field_caret_point(&b.field, nullptr, 0, 17, b.field.length, &line, &x);
    benchmark::DoNotOptimize(x);
  }
  state.SetBytesProcessed((i64)state.iterations() * state.range(0));
}
BENCHMARK(BM_FieldLinesKept)->ArgsProduct({{1024, 8192}, {0, 1}})->Unit(benchmark::kMicrosecond);

// A focused single-line field's frame: the keyboard update (one typed letter, then Backspace),
// the kept lines and the caret.
void BM_SingleLineFrame(benchmark::State& state) {
  FieldBench b(make_text(64, true));
  static InputSnapshot in;
  u32 n = 0;
  for (auto _ : state) {
    memset(in.keys, 0, sizeof(in.keys));
    in.char_count = 0;
    if (n++ & 1) in.keys[QX_KEY_BACKSPACE] = KeyState{1, 1, 0};
    else in.chars[0] = 'x', in.char_count = 1;
    ui_text_field_update(&b.field, nullptr, &in, nullptr, 0, 1.0f / 60);
    ui_text_field_layout_lines(&b.field, nullptr, 0, 17, 0, false);
    i32 line = 0;
    f32 x = 0;
    ui_text_field_caret_point(&b.field, nullptr, 0, 17, b.field.cursor, &line, &x);
    benchmark::DoNotOptimize(x);
  }
}
BENCHMARK(BM_SingleLineFrame)->Unit(benchmark::kMicrosecond);

// The mean of the calls' thread CPU time (other processes on a shared machine do not count), over
// batches of 0.2 s; the best batch is taken.
template <typename F>
double mean_us(F&& f) {
  double best = 0;
  for (int batch = 0; batch < 5; batch++) {
    int n = 0;
    double total = 0;
    while (total < 200000.0 || n < 20) {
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

void print_ratios() {
  for (int prose = 0; prose < 2; prose++) {
    double ours[2], icu[2];
    for (int k = 0; k < 2; k++) {
      std::string text = make_text(SIZES[k], prose != 0);
      FieldBench fb(text);
      IcuBench ib(text);
      ours[k] = mean_us([&] { return fb.frame(); });
      icu[k] = mean_us([&] { return ib.frame(); });
      printf("%s %u bytes: ours %.2f us, ICU %.2f us, ours/ICU %.2f (goal <= 1)\n", prose ? "prose" : "no spaces",
             SIZES[k], ours[k], icu[k], ours[k] / icu[k]);
    }
    printf("%s growth 1 KB -> 8 KB: ours %.2fx, ICU %.2fx (goal <= 9)\n", prose ? "prose" : "no spaces", ours[1] / ours[0],
           icu[1] / icu[0]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  print_ratios();
  benchmark::Shutdown();
  return 0;
}
