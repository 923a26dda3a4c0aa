// The table tools on a full table: 192 pen strokes of 32 points and 12 pings.
// - drawing: tt_drawings_render queuing the strokes and pings as gizmo segments (and the frame's
//   gizmo flush) beside a plain loop writing the same segments into an array; goal at most 1.5x;
// - the tools block of the table document: written (four decimals per coordinate) and read back
//   (parsed and rebuilt into the tools' record) beside RapidJSON's writer and reader of the same
//   data; goal at least 0.5x RapidJSON's speed.
#include "tabletop/tabletop.h"
#include "tabletop/tt_script_events.h"
#include "tabletop/tt_table_tools.h"

#include "engine/gizmos/gizmos.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

namespace {

// Times three jobs of the table tools, each against a peer doing the same work on the same
// content. Tools fills a world; the render pair draws it, the write pair serialises it, and the
// read pair parses text made by our_text(), so both readers get equal input. RatioReporter keeps
// the fastest repetition under each benchmark's name, and main() turns each pair into a ratio once
// all have run. The names registered in main() and those looked up there have to match, or the
// ratio is not printed.
constexpr f32 kPi = 3.14159265f;

// A table world holding the tools with every stroke slot used by a full pen stroke and every ping
// slot active at its own age.
struct Tools {
  EcsWorld* w;
  TtToolsState* t;
  Tools() {
    w = ecs_world_create();
    EcsRigidBodyWorldDesc d = {};
    d.physics.gravity = v3{0, -9.81f, 0};
    ecs_rigidbody_init(w, &d);
    tt_table_singletons_init(w, nullptr, nullptr);
    t = tt_tools_init(w, nullptr);
    // A fixed seed makes every Tools hold the same strokes and pings, so the two sides of a pair
    // get equal work. The top 24 bits over 2^24 give a value from 0 up to but not including 1,
    // which f32 holds exactly.
    u32 r = 0x2545F491u;
    auto rnd = [&] {
      r = r * 1664525u + 1013904223u;
      return (f32)(r >> 8) / 16777216.0f;
    };
    for (u32 i = 0; i < TT_STROKE_MAX; ++i) {
      TtStroke s = {};
      // Ids start at 1, while seat and color wrap: stroke 9 gets id 10, seat 1 and color 2.
      s.id = i + 1;
      s.kind = TT_DRAW_PEN;
      s.seat = i & 3u;
      s.color = i % 7u;
      s.count = TT_STROKE_POINTS;
      f32 x = rnd() * 1.4f - 0.7f, z = rnd() * 1.0f - 0.5f;
      for (u32 k = 0; k < TT_STROKE_POINTS; ++k) {
        s.points[k][0] = x + 0.015f * (f32)k;
        s.points[k][1] = z + 0.01f * sinf((f32)k * 0.4f);
      }
      tt_stroke_add(t, &s);
    }
    for (u32 i = 0; i < TT_PING_MAX; ++i) tt_ping_add(w, i, v3{rnd() - 0.5f, 0.008f, rnd() - 0.5f});
    // Ages are set after the pings are added, 0.2 apart: 0 for the first and 2.2 for the twelfth.
    // The rings are therefore drawn at different sizes and fades.
    for (u32 i = 0; i < TT_PING_MAX; ++i) t->pings[i].age = 0.2f * (f32)i;
    tt_note_lines_split(t->rules_note, "Highest roll starts\nNo take-backs\nScores count at round end");
    tctx_reset_temp();
  }
  ~Tools() {
    // Tools and history are released first because both are reached through the world, which goes
    // last.
    tt_tools_release(w);
    tt_history_release(tt_table_history(w));
    ecs_rigidbody_destroy(w);
    ecs_world_destroy(w);
  }
};

// ---- drawing -----------------------------------------------------------------------------------------

f32 to_linear(f32 c) { return c <= 0.04045f ? c / 12.92f : powf((c + 0.055f) / 1.055f, 2.4f); }

void segment(GizmoSegment* out, v3 a, v3 b, const f32 color[4], f32 width) {
  out->start[0] = a.x, out->start[1] = a.y, out->start[2] = a.z;
  out->width = width;
  out->end[0] = b.x, out->end[1] = b.y, out->end[2] = b.z;
  out->zero = 0;
  // Copies four floats, so color has to point at a full RGBA value.
  memcpy(out->color, color, 16);
}

// A flat ring of `n` segments around c.
u32 ring(GizmoSegment* out, v3 c, f32 radius, u32 n, const f32 color[4], f32 width) {
  // The end index wraps to 0, so the last segment ends exactly on the first one's start. With n =
  // 32, segment 31 runs from angle 1.9375 pi to angle 0 and leaves no rounding gap.
  for (u32 i = 0; i < n; ++i) {
    f32 t0 = (f32)i * 2.0f / (f32)n * kPi, t1 = (f32)((i + 1) % n) * 2.0f / (f32)n * kPi;
    segment(&out[i], v3{c.x + radius * cosf(t0), c.y, c.z + radius * sinf(t0)},
            v3{c.x + radius * cosf(t1), c.y, c.z + radius * sinf(t1)}, color, width);
  }
  return n;
}

// The same segments as the drawing writes, straight into an array: each stroke's ink made linear
// once, its points joined; each ping's ring, ripple and stem.
u32 plain_segments(const TtToolsState* t, EcsWorld* w, GizmoSegment* out) {
  u32 n = 0;
  for (u32 i = 0; i < t->stroke_count; ++i) {
    const TtStroke* s = &t->strokes[i];
    const v4 ink = tt_draw_ink_color(w, s->color);
    const f32 c[4] = {to_linear(ink.x), to_linear(ink.y), to_linear(ink.z), ink.w};
    // Testing k + 1 rather than count - 1 keeps an empty stroke from wrapping the unsigned count.
    // A stroke of 32 points gives 31 segments.
    for (u32 k = 0; k + 1 < s->count; ++k)
      segment(&out[n++], v3{s->points[k][0], 0.0112f, s->points[k][1]},
              v3{s->points[k + 1][0], 0.0112f, s->points[k + 1][1]}, c, 3.2f);
  }
  for (u32 i = 0; i < TT_PING_MAX; ++i) {
    const TtPing* p = &t->pings[i];
    if (!p->active) continue;
    // Share of the ping's life that has passed, held to 0..1. A life of zero or less counts as
    // over, which avoids the division and gives a fade of 0.
    f32 a = p->life > 0.0f ? fminf(fmaxf(p->age / p->life, 0.0f), 1.0f) : 1.0f;
    f32 fade = (1.0f - a) * (1.0f - a);
    v3 sc = tt_seat_color(w, p->seat);
    const f32 seat[4] = {to_linear(sc.x), to_linear(sc.y), to_linear(sc.z), fade};
    const f32 white[4] = {1.0f, to_linear(0.98f), to_linear(0.85f), fade};
    v3 c = {p->position.x, 0.012f, p->position.z};
    n += ring(&out[n], c, 0.018f + 0.13f * a, 32, seat, 3.6f);
    // Only the fraction is kept, so the inner ring starts again from its smallest radius during
    // the ping's life. At a = 0.5, 2.2 * a is 1.1, the fraction is 0.1 and the radius is 0.0205.
    f32 ripple = 2.2f * a;
    ripple -= floorf(ripple);
    n += ring(&out[n], c, 0.012f + 0.085f * ripple, 28, white, 2.5f);
    // The stem's top sinks as the ping ages, from height 0.232 at a = 0 to 0.144 at a = 1.
    segment(&out[n++], c, v3{c.x, 0.012f + 0.22f - 0.088f * a, c.z}, seat, 3.5f);
  }
  return n;
}

void render_ours_bench(benchmark::State& s) {
  Tools tools;
  GizmoInitDesc d = {};
  GizmoSystem* gz = gizmos_create(&d);
  u32 lines = 0;
  for (auto _ : s) {
    tt_drawings_render(gz, tools.w);
    gizmos_flush(gz, nullptr);
    u32 scene = 0, overlay = 0;
    benchmark::DoNotOptimize(gizmos_flushed_lines(gz, GIZMO_LAYER_SCENE, &scene));
    gizmos_flushed_lines(gz, GIZMO_LAYER_OVERLAY, &overlay);
    // Both layers are summed so that the counter can be checked against the plain side's; unequal
    // counts would make the time ratio meaningless.
    lines = scene + overlay;
  }
  s.counters["segments"] = (double)lines;
}

void render_plain_bench(benchmark::State& s) {
  Tools tools;
  // plain_segments() does no bounds check, so this must cover its worst case. A stroke needs 31 of
  // its 32 places and a ping 32 + 28 + 1 = 61 of its 64.
  std::vector<GizmoSegment> out(TT_STROKE_MAX * TT_STROKE_POINTS + TT_PING_MAX * 64);
  u32 lines = 0;
  for (auto _ : s) {
    lines = plain_segments(tools.t, tools.w, out.data());
    benchmark::DoNotOptimize(out.data());
    // Makes the compiler treat the array's contents as read, so the segment writes can't be
    // dropped.
    benchmark::ClobberMemory();
  }
  s.counters["segments"] = (double)lines;
}

// ---- the tools block ---------------------------------------------------------------------------------

std::string our_text(Tools* tools) {
  Arena* a = ARENA_CREATE(MB(64), KB(64));
  Allocator alloc;
  arena_allocator(&alloc, a);
  StringBuilder sb;
  sb_create(&sb, KB(512), &alloc);
  // No comma is added before the block, so tt_tools_write_json() has to bring its own for the
  // result to parse.
  sb_append_cstr(&sb, "{\"schemaVersion\":2");
  tt_tools_write_json(&sb, tools->w);
  sb_append_char(&sb, '}');
  // The text is copied out because the builder's memory goes with the arena below.
  std::string out(sb_data(&sb), sb_len(&sb));
  arena_destroy(a);
  return out;
}

void write_ours_bench(benchmark::State& s) {
  Tools tools;
  Arena* a = ARENA_CREATE(MB(256), 0);
  Allocator alloc;
  arena_allocator(&alloc, a);
  for (auto _ : s) {
    StringBuilder sb;
    sb_create(&sb, KB(512), &alloc);
    sb_append_cstr(&sb, "{\"schemaVersion\":2");
    tt_tools_write_json(&sb, tools.w);
    sb_append_char(&sb, '}');
    benchmark::DoNotOptimize(sb_data(&sb));
    // The builder takes its memory from this arena, so one reset drops it and each iteration
    // starts from the same empty arena.
    arena_reset(a);
  }
  arena_destroy(a);
}

void write_rapid_bench(benchmark::State& s) {
  Tools tools;
  const TtToolsState* t = tools.t;
  Arena* a = ARENA_CREATE(MB(1), 0);
  Allocator alloc;
  arena_allocator(&alloc, a);
  // Joined once, outside the timed loop; the text lives in the arena, which therefore has to
  // outlast the loop.
  String rules = tt_note_lines_join(t->rules_note, &alloc);
  for (auto _ : s) {
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    w.SetMaxDecimalPlaces(4);
    w.StartObject();
    w.Key("schemaVersion");
    w.Uint(2);
    w.Key("drawings");
    w.StartArray();
    for (u32 i = 0; i < t->stroke_count; ++i) {
      const TtStroke* st = &t->strokes[i];
      w.StartObject();
      w.Key("id"), w.Uint(st->id);
      w.Key("k"), w.Uint(st->kind);
      w.Key("s"), w.Uint(st->seat);
      w.Key("c"), w.Uint(st->color);
      w.Key("p");
      w.StartArray();
      // Points are written flat as x, z, x, z, so 32 points become 64 numbers. read_rapid_bench()
      // relies on this layout.
      for (u32 k = 0; k < st->count; ++k) w.Double(st->points[k][0]), w.Double(st->points[k][1]);
      w.EndArray();
      w.EndObject();
    }
    w.EndArray();
    w.Key("rulesNote"), w.String(rules.value, (rapidjson::SizeType)rules.len);
    w.Key("clock");
    w.StartObject();
    w.Key("mode"), w.Uint(t->clock_mode);
    w.Key("turn"), w.Uint((u32)t->clock_turn_limit);
    w.Key("chess"), w.Uint((u32)t->clock_chess_limit);
    w.EndObject();
    w.Key("scores");
    w.StartArray();
    for (u32 i = 0; i < t->score_count; ++i) {
      w.StartObject();
      w.Key("name"), w.String(t->scores[i].name.value);
      w.Key("value"), w.Int(t->scores[i].value);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    benchmark::DoNotOptimize(buf.GetString());
  }
  arena_destroy(a);
}

void read_ours_bench(benchmark::State& s) {
  Tools tools;
  const std::string text = our_text(&tools);
  Arena* a = ARENA_CREATE(MB(256), 0);
  Allocator alloc;
  arena_allocator(&alloc, a);
  for (auto _ : s) {
    TtJsonValue v = tt_json_parse_text(text.c_str(), &alloc);
    // Reads into the same live record that the text was made from, so the stroke count must come
    // out full again after each pass.
    tt_tools_read_json(tools.w, &v);
    if (tools.t->stroke_count != TT_STROKE_MAX) s.SkipWithError("strokes lost");
    benchmark::DoNotOptimize(tools.t->strokes);
    arena_reset(a);
    tctx_reset_temp();
  }
  arena_destroy(a);
}

// RapidJSON's reader of the same document into plain stroke records (the same members and checks).
void read_rapid_bench(benchmark::State& s) {
  Tools tools;
  const std::string text = our_text(&tools);
  std::vector<TtStroke> strokes(TT_STROKE_MAX);
  for (auto _ : s) {
    rapidjson::Document d;
    d.Parse(text.c_str());
    if (!d.IsObject()) s.SkipWithError("parse failed");
    u32 n = 0;
    // A member that is absent or not a number yields the fallback instead of failing the whole
    // read.
    auto member = [](const rapidjson::Value& o, const char* key, f64 fallback) {
      auto it = o.FindMember(key);
      return it != o.MemberEnd() && it->value.IsNumber() ? it->value.GetDouble() : fallback;
    };
    auto list = d.FindMember("drawings");
    if (list != d.MemberEnd() && list->value.IsArray())
      for (const rapidjson::Value& e : list->value.GetArray()) {
        if (!e.IsObject() || n >= TT_STROKE_MAX) continue;
        auto p = e.FindMember("p");
        // Four numbers are two points, the least that makes a line. The check comes before a slot
        // is taken, so skipped entries leave no holes in strokes.
        if (p == e.MemberEnd() || !p->value.IsArray() || p->value.Size() < 4) continue;
        TtStroke& st = strokes[n++];
        st.id = (u32)member(e, "id", 0);
        st.kind = (u32)member(e, "k", 1);
        st.seat = (u32)member(e, "s", 0) & 3u;
        st.color = (u32)member(e, "c", 0) % 7u;
        const auto& pts = p->value;
        // Two numbers make a point, an odd last one is ignored, and the count is capped at the
        // record's size: 5 numbers give 2 points, and 70 give 32 rather than 35.
        st.count = pts.Size() / 2 < TT_STROKE_POINTS ? pts.Size() / 2 : TT_STROKE_POINTS;
        for (u32 k = 0; k < st.count; ++k) {
          st.points[k][0] = pts[2 * k].IsNumber() ? (f32)pts[2 * k].GetDouble() : 0.0f;
          st.points[k][1] = pts[2 * k + 1].IsNumber() ? (f32)pts[2 * k + 1].GetDouble() : 0.0f;
        }
      }
    if (n != TT_STROKE_MAX) s.SkipWithError("strokes lost");
    benchmark::DoNotOptimize(strokes.data());
  }
}

// Each side's best repetition: on a busy machine the slow runs are other programs' time.
struct RatioReporter : benchmark::ConsoleReporter {
  // Best time per iteration by benchmark name, in the unit the benchmark was registered with. That
  // is microseconds for all of these, and it cancels in the ratios.
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // Repetitions also produce mean, median and deviation rows; only real runs may compete for
      // the best time.
      if (r.run_type != Run::RT_Iteration) continue;
      // The bare function name leaves out suffixes such as the repeat count, so it equals the
      // string given at registration.
      const std::string& name = r.run_name.function_name;
      const double t = r.GetAdjustedRealTime();
      if (!ns.count(name) || t < ns[name]) ns[name] = t;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  LaneGroup group{};
  ThreadContext ctx;
  tctx_create(&ctx, 0, 1, &group, nullptr, MB(256), KB(64));
  // Has to come before the benchmarks run, since the Tools constructor resets the current thread's
  // temp memory.
  tctx_set_current(&ctx);
  benchmark::RegisterBenchmark("tools/render/ours", render_ours_bench)->Unit(benchmark::kMicrosecond)->Repetitions(3);
  benchmark::RegisterBenchmark("tools/render/plain", render_plain_bench)->Unit(benchmark::kMicrosecond)->Repetitions(3);
  benchmark::RegisterBenchmark("tools/write/ours", write_ours_bench)->Unit(benchmark::kMicrosecond)->Repetitions(3);
  benchmark::RegisterBenchmark("tools/write/rapidjson", write_rapid_bench)->Unit(benchmark::kMicrosecond)->Repetitions(3);
  benchmark::RegisterBenchmark("tools/read/ours", read_ours_bench)->Unit(benchmark::kMicrosecond)->Repetitions(3);
  benchmark::RegisterBenchmark("tools/read/rapidjson", read_rapid_bench)->Unit(benchmark::kMicrosecond)->Repetitions(3);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Looking up a name that did not run, for example one filtered out on the command line, inserts
  // 0; the checks below then skip the line instead of dividing by zero.
  double ours = reporter.ns["tools/render/ours"], plain = reporter.ns["tools/render/plain"];
  if (ours > 0 && plain > 0)
    printf("RATIO tools render 192 strokes x 32 points + 12 pings: ours/plain time %.2f (goal <= 1.5)\n", ours / plain);
  for (const char* op : {"write", "read"}) {
    double o = reporter.ns[std::string("tools/") + op + "/ours"];
    double peer = reporter.ns[std::string("tools/") + op + "/rapidjson"];
    // Speed is the inverse of time, so the peer's time is on top: 150 us for ours against 100 us
    // for RapidJSON prints 0.67, which meets the goal.
    if (o > 0 && peer > 0) printf("RATIO tools block %s 192 x 32 points: ours/rapidjson speed %.2f (goal >= 0.5)\n", op, peer / o);
  }
  benchmark::Shutdown();
  tctx_set_current(nullptr);
  arena_destroy(ctx.temp[0]);
  arena_destroy(ctx.temp[1]);
  return 0;
}
