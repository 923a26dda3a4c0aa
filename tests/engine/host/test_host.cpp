// The engine host's pure parts: the command line, the registry, ratio caps, deadlines, the
// pacing governor on synthetic timelines and the keyboard's shortcut labels.
#include <gtest/gtest.h>

#include "engine/commands/commands_registry.h"
#include "engine/host/host_args.h"
#include "engine/host/host_engine.h"
#include "engine/host/host_pacing.h"
#include "engine/host/host_queries.h"
#include "os/core/os_log.h"

#include <string.h>

#include <string>
#include <vector>

// The application this test program links (only its declaration is read here).
const QxAppConfig qx_app_config = {};
void tt_app_register_types(void) {}
const QxHostMessageDecl* tt_app_host_messages(u32* out_count) {
  *out_count = 0;
  return nullptr;
}
u64 tt_app_message_schema_hash(void) { return 0; }
u64 tt_app_state_size(void) { return 0; }
void tt_app_init(QxEngine*) {}
void tt_app_frame(QxEngine*) {}
void tt_app_on_host_message(QxEngine*, const QxHostMessage*) {}

namespace {

std::vector<std::string> g_errors;
void capture(const LogSinkRecord* r, void*) {
  if (r->level == LOG_LEVEL_ERROR) g_errors.push_back(std::string(r->message, r->message_len));
}

struct ArgsHolder {
  std::vector<std::string> strings;
  std::vector<char*> ptrs;
  explicit ArgsHolder(std::vector<std::string> args) : strings(std::move(args)) {
    strings.insert(strings.begin(), "pellimore");
    for (auto& s : strings) ptrs.push_back(s.data());
    qx_args_set((i32)ptrs.size(), ptrs.data());
  }
};

enum CheckKind { ENTRY, TILE, RECORD };

struct ArgCase {
  CheckKind kind;
  std::vector<std::string> args;
  f32 frame_ms;     // QxAppConfig.frame_ms
  i32 app_graphics; // QxAppConfig.graphics
  bool ok;
  const char* error;  // the one ERROR line, or null for none
  // ENTRY results
  i32 graphics = 0;
  u64 interval = 0;
  u64 max_fps = 0;
  u32 width = 1280, height = 720;
};

const u64 I60 = QX_HOST_FRAME_INTERVAL_NS, I100 = QX_HOST_FRAME_INTERVAL_NO_GPU_NS;

TEST(HostCommandLine, EveryRule) {
  const ArgCase cases[] = {
      // Removed flags, first failure wins, even with valid options.
      {ENTRY, {"--headless", "--no-gpu"}, 0, 0, false, "--headless was removed: use --offscreen (renders, no window) or --no-gpu (no GPU device)"},
      {ENTRY, {"--headless-gpu"}, 0, 0, false, "--headless-gpu was removed: use --offscreen"},
      {ENTRY, {"--no-graphics"}, 0, 0, false, "--no-graphics was removed: use --no-gpu"},
      {ENTRY, {"--no-graphics", "--headless"}, 0, 0, false, "--headless was removed: use --offscreen (renders, no window) or --no-gpu (no GPU device)"},
      // Graphics modes.
      {ENTRY, {"--offscreen", "--no-gpu"}, 0, 0, false, "--offscreen and --no-gpu are exclusive: --offscreen renders without a window, --no-gpu has no GPU"},
      {ENTRY, {"--offscreen"}, 0, 2, false, "--offscreen: this app runs with no GPU (QX_GRAPHICS_NONE in qx_app_config); it renders nothing"},
      {ENTRY, {}, 0, 0, true, nullptr, 0, I60},
      {ENTRY, {}, 0, 2, true, nullptr, 2, I100},
      {ENTRY, {"--offscreen"}, 0, 0, true, nullptr, 1, I60},
      {ENTRY, {"--no-gpu"}, 0, 1, true, nullptr, 2, I100},
      // --embed exclusions.
      {ENTRY, {"--embed", "--offscreen"}, 0, 0, false, "--embed presents into Vezezo's game view: it cannot run with --offscreen or --no-gpu"},
      {ENTRY, {"--no-gpu", "--embed"}, 0, 0, false, "--embed presents into Vezezo's game view: it cannot run with --offscreen or --no-gpu"},
      {ENTRY, {"--embed", "--uncapped"}, 0, 0, false, "--embed paces with Vezezo's game view: it cannot run with --uncapped or --max-fps"},
      {ENTRY, {"--embed", "--max-fps", "30"}, 0, 0, false, "--embed paces with Vezezo's game view: it cannot run with --uncapped or --max-fps"},
      {ENTRY, {"--embed"}, 0, 0, true, nullptr, 0, I60},
      // Frame flags.
      {ENTRY, {"--no-gpu"}, 5.0f, 0, true, nullptr, 2, 5000000},
      {ENTRY, {}, -1.0f, 0, true, nullptr, 0, 0},
      {ENTRY, {"--uncapped"}, 0, 0, true, nullptr, 0, 0},
      {ENTRY, {"--uncapped", "--max-fps", "30"}, 0, 0, false, "--uncapped and --max-fps are exclusive: --uncapped has no cap"},
      {ENTRY, {"--fixed-dt", "--max-fps", "30"}, 0, 0, false, "--fixed-dt and --max-fps are exclusive: --fixed-dt runs uncapped"},
      {ENTRY, {"--max-fps", "30"}, 0, 0, true, nullptr, 0, I60, 33333333},
      {ENTRY, {"--max-fps", " 7"}, 0, 0, true, nullptr, 0, I60, 142857142},
      {ENTRY, {"--max-fps", "0"}, 0, 0, false, "--max-fps needs a rate in frames per second, got '0'"},
      {ENTRY, {"--max-fps", "fast"}, 0, 0, false, "--max-fps needs a rate in frames per second, got 'fast'"},
      {ENTRY, {"--max-fps"}, 0, 0, false, "--max-fps needs a rate in frames per second, got ''"},
      // --window-size: bad values log and keep the size (not fatal).
      {ENTRY, {"--window-size", "16x16384"}, 0, 0, true, nullptr, 0, I60, 0, 16, 16384},
      {ENTRY, {"--window-size", "1024x768"}, 0, 0, true, nullptr, 0, I60, 0, 1024, 768},
      {ENTRY, {"--window-size", "15x600"}, 0, 0, true, "--window-size wants <w>x<h> in pixels (16 to 16384), got 15x600", 0, I60},
      {ENTRY, {"--window-size", "800x"}, 0, 0, true, "--window-size wants <w>x<h> in pixels (16 to 16384), got 800x", 0, I60},
      {ENTRY, {"--window-size", "1024x768x2"}, 0, 0, true, "--window-size wants <w>x<h> in pixels (16 to 16384), got 1024x768x2", 0, I60},
      {ENTRY, {"--window-size", "123456x600"}, 0, 0, true, "--window-size wants <w>x<h> in pixels (16 to 16384), got 123456x600", 0, I60},
      {ENTRY, {"--window-size", "16385x600"}, 0, 0, true, "--window-size wants <w>x<h> in pixels (16 to 16384), got 16385x600", 0, I60},
      // --window-tile.
      {TILE, {"--window-tile", "1,0,2,1"}, 0, 0, true, nullptr},
      {TILE, {}, 0, 0, false, nullptr},
      {TILE, {"--window-tile", "1,0,1,1"}, 0, 0, false, "--window-tile wants <col>,<row>,<cols>,<rows> with col < cols and row < rows, got 1,0,1,1"},
      {TILE, {"--window-tile", "0,0,17,1"}, 0, 0, false, "--window-tile wants <col>,<row>,<cols>,<rows> with col < cols and row < rows, got 0,0,17,1"},
      {TILE, {"--window-tile", "0,0,2"}, 0, 0, false, "--window-tile wants <col>,<row>,<cols>,<rows> with col < cols and row < rows, got 0,0,2"},
      {TILE, {"--window-tile", "0,,2,1"}, 0, 0, false, "--window-tile wants <col>,<row>,<cols>,<rows> with col < cols and row < rows, got 0,,2,1"},
      {TILE, {"--window-tile", "0,0,2,1,"}, 0, 0, false, "--window-tile wants <col>,<row>,<cols>,<rows> with col < cols and row < rows, got 0,0,2,1,"},
      {TILE, {"--window-tile"}, 0, 0, false, "--window-tile wants <col>,<row>,<cols>,<rows> with col < cols and row < rows, got "},
      // Recording options.
      {RECORD, {"--record-video-size", "1280X720", "--record-video-fps", "240", "--record-video-ring", "2.5"}, 0, 0, true, nullptr},
      {RECORD, {"--record-video-size", "1280x"}, 0, 0, false, "--record-video-size wants <w>x<h>, got '1280x'"},
      {RECORD, {"--record-video-size", "0x720"}, 0, 0, false, "--record-video-size wants <w>x<h>, got '0x720'"},
      {RECORD, {"--record-video-size", "64x64 "}, 0, 0, false, "--record-video-size wants <w>x<h>, got '64x64 '"},
      {RECORD, {"--record-video-fps", "0"}, 0, 0, false, "--record-video-fps wants 1..240, got '0'"},
      {RECORD, {"--record-video-fps", "241"}, 0, 0, false, "--record-video-fps wants 1..240, got '241'"},
      {RECORD, {"--record-video-ring", "0"}, 0, 0, false, "--record-video-ring wants seconds > 0, got '0'"},
      {RECORD, {"--record-video-ring"}, 0, 0, false, "--record-video-ring wants seconds > 0, got ''"},
  };
  os_log_set_sink(capture, nullptr);
  for (const ArgCase& c : cases) {
    std::string label;
    for (auto& a : c.args) label += a + " ";
    g_errors.clear();
    ArgsHolder holder(c.args);
    bool ok = false;
    if (c.kind == ENTRY) {
      QxAppConfig app = {};
      app.frame_ms = c.frame_ms;
      app.graphics = c.app_graphics;
      QxHostDisplay d = {};
      ok = qx_check_embed_flags_ex(&app, &d);
      if (ok) {
        EXPECT_EQ(d.graphics, c.graphics) << label;
        EXPECT_EQ(d.frame_interval_ns, c.interval) << label;
        EXPECT_EQ(d.max_fps_interval_ns, c.max_fps) << label;
        EXPECT_EQ(d.width, c.width) << label;
        EXPECT_EQ(d.height, c.height) << label;
      }
    } else if (c.kind == TILE) {
      QxWindowTile t = {};
      ok = qx_window_tile(&t);
      if (ok) {
        EXPECT_EQ(t.column + t.row * 10 + t.columns * 100 + t.rows * 1000, 1u + 200 + 1000) << label;
      }
    } else {
      QxRecordVideoDesc d = {};
      ok = qx_record_video_options("out.mp4", &d);
      if (ok) {
        EXPECT_STREQ(d.path, "out.mp4");
        EXPECT_EQ(d.width, 1280u);
        EXPECT_EQ(d.height, 720u);
        EXPECT_EQ(d.fps, 240u);
        EXPECT_EQ(d.ring_seconds, 2.5f);
      }
    }
    EXPECT_EQ(ok, c.ok) << label;
    if (c.error) {
      ASSERT_EQ(g_errors.size(), 1u) << label;
      EXPECT_EQ(g_errors[0], c.error) << label;
    } else {
      EXPECT_TRUE(g_errors.empty()) << label << (g_errors.empty() ? "" : g_errors[0]);
    }
  }
  os_log_set_sink(nullptr, nullptr);
}

TEST(HostCommandLine, LookupsMatchExactlyAndSkipTheProgram) {
  ArgsHolder holder({"--lanes", "4", "--Fixed-dt", "--lanes"});
  EXPECT_EQ(qx_arg_count(), 5);
  EXPECT_FALSE(qx_has_arg("pellimore"));  // argument 0 is never matched
  EXPECT_FALSE(qx_has_arg("--fixed-dt"));
  EXPECT_TRUE(qx_has_arg("--lanes"));
  EXPECT_STREQ(qx_arg_value("--lanes"), "4");
  EXPECT_EQ(qx_arg_value("--Fixed-dt"), std::string("--lanes"));
  qx_args_set(-3, holder.ptrs.data());
  EXPECT_EQ(qx_arg_count(), 0);
  EXPECT_FALSE(qx_has_arg("--lanes"));
}

TEST(HostRegistry, AddReplaceLookupWithCache) {
  int a = 0, b = 0, c = 0;
  qx_system_register("RendererState", &a);
  qx_system_register("AssetSystem", &b);
  QxSystemRef ref = qx_system_ref("AssetSystem");
  EXPECT_EQ(qx_system_get(&ref), &b);
  EXPECT_EQ(ref.slot, 1);
  qx_system_register("AssetSystem", &c);  // replaces, count kept
  EXPECT_EQ(qx_system_get(&ref), &c);
  EXPECT_EQ(qx_system_find("RendererState"), &a);
  EXPECT_EQ(qx_system_find("AudioMixOutput"), nullptr);
  QxSystemRef stale = {ref.name_hash, 40};  // a cache past the count scans again
  EXPECT_EQ(qx_system_get(&stale), &c);
  EXPECT_EQ(stale.slot, 1);
}

TEST(HostRegistryDeathTest, FullRegistryAsserts) {
  EXPECT_DEATH(
      {
        static int v;
        char name[32];
        for (int i = 0; i < 70; i++) {
          snprintf(name, sizeof(name), "system_%d", i);
          qx_system_register(name, &v);
        }
      },
      "assert triggered: engine system registry full \\(64 slots\\)");
}

TEST(HostQueries, RatioCapAndPlacementPath) {
  EXPECT_EQ(qx_dpr_cap_ex(2.0f, 1920, 1080, 0, 2073600), 1.0f);
  EXPECT_EQ(qx_dpr_cap_ex(2.0f, 1920, 1080, 1.5f, 0), 1.5f);
  EXPECT_EQ(qx_dpr_cap_ex(1.25f, 1280, 720, 0, 0), 1.25f);
  EXPECT_EQ(qx_dpr_cap_ex(2.0f, 0, 0, 0, 100), 2.0f);
  EXPECT_EQ(qx_dpr_cap(1.5f, 800, 600), 1.5f);  // the all-zero config has no caps
  char path[1024];
  u32 n = qx_window_dat_path(path, sizeof(path));
  EXPECT_EQ(n, strlen(path));
  EXPECT_TRUE(std::string(path).size() >= 10 && std::string(path).substr(std::string(path).size() - 10) == "window.dat");
}

// A layout where the key under Y types Z and the key under Z types Y (German).
u32 german_char(void*, u32 scan) {
  if (scan == 21) return 'z';
  if (scan == 44) return 'y';
  return qx_keyboard_us_char(nullptr, scan);
}

TEST(HostQueries, ShortcutLabelsFollowTheLayout) {
  u8 table[85];
  EXPECT_EQ(qx_keyboard_build_labels(table, qx_keyboard_us_char, nullptr), 0u);
  for (u32 k = 0; k < 36; k++) EXPECT_EQ(table[k], k + 1);
  EXPECT_EQ(table[QX_KEY_SLASH], QX_KEY_SLASH + 1);
  EXPECT_EQ(table[QX_KEY_F1], 0);
  EXPECT_EQ(qx_keyboard_build_labels(table, german_char, nullptr), 2u);
  EXPECT_EQ(table[25], 24 + 1);  // label "Z" -> the physical Y key
  EXPECT_EQ(table[24], 25 + 1);
}

TEST(HostPacing, DeadlinesNeverCatchUpMoreThanOneFrame) {
  EXPECT_EQ(qx_pace_deadline(1000, 1050, 100), 1100u);  // on time: previous + interval
  EXPECT_EQ(qx_pace_deadline(1000, 900, 100), 1000u);   // now before previous: now + interval
  EXPECT_EQ(qx_pace_deadline(1000, 1200, 100), 1100u);  // exactly two behind: still previous + interval
  EXPECT_EQ(qx_pace_deadline(1000, 1201, 100), 1201u);  // more than two intervals behind: now
  EXPECT_EQ(qx_pace_deadline(0, 5000, 100), 5000u);
}

// A synthetic timeline: every frame the GPU takes gpu_ms and the present needs `refreshes`.
struct Timeline {
  PaceGovernor g;
  f64 now = 1000.0;
  std::vector<std::string> reasons;
  explicit Timeline(f64 refresh_ms, f64 cap_ms = 0) {
    pace_governor_init(&g);
    g.enabled = 1;
    g.cap_ms = cap_ms;
    pace_governor_set_refresh(&g, refresh_ms);
  }
  // Runs for `ms`; the refreshes per present follow from the GPU time unless given.
  void run(f64 ms, f64 gpu_ms, u32 refreshes = 0) {
    f64 end = now + ms;
    while (now < end) {
      u32 r = refreshes;
      if (!r) {
        r = g.interval;
        while ((f64)r * g.refresh_ms < gpu_ms) r++;
      }
      now += (f64)r * g.refresh_ms;
      pace_governor_add_gpu(&g, gpu_ms);
      if (pace_governor_update(&g, now, r)) reasons.push_back(g.reason);
    }
  }
};

TEST(HostPacing, GovernorStepsHeavierOnMissesAndSpills) {
  // Warm-up: no decision in the first second.
  Timeline w(16.6667);
  w.run(900, 25);
  EXPECT_EQ(w.g.interval, 1u);
  EXPECT_TRUE(w.reasons.empty());
  // Unknown refresh period: no decision.
  Timeline u(0);
  u.g.refresh_ms = 0;
  for (int i = 0; i < 400; i++) {
    u.now += 16;
    pace_governor_add_gpu(&u.g, 25);
    EXPECT_FALSE(pace_governor_update(&u.g, u.now, 2));
  }

  // 60 Hz, a 25 ms GPU misses every other refresh: N goes to 2 on "misses" and stays there.
  Timeline t(16.6667);
  t.run(6000, 25);
  EXPECT_EQ(t.g.interval, 2u);
  ASSERT_FALSE(t.reasons.empty());
  EXPECT_EQ(t.reasons[0], "misses");

  // 60 Hz: spilling never fires (N + 1 = 2 gives 30 fps); frames that fit present on time.
  Timeline s60(16.6667);
  s60.run(8000, 16.0, 1);
  EXPECT_EQ(s60.g.interval, 1u);

  // 120 Hz, GPU at 9 ms presented on time but over budget: spilling 1 -> 2 (60 fps).
  Timeline s(8.3333);
  s.run(4000, 9.0, 1);
  ASSERT_EQ(s.g.interval, 2u);
  EXPECT_EQ(s.reasons[0], "spilling");
  // At N = 3 the heavier interval would give 30 fps: no spilling however heavy the frames.
  Timeline s3(8.3333);
  s3.g.interval = 3;
  s3.run(6000, 25.5, 3);
  EXPECT_EQ(s3.g.interval, 3u);

  // Never beyond 4 refreshes per frame.
  Timeline h(16.6667);
  h.run(30000, 200);
  EXPECT_EQ(h.g.interval, 4u);
}

TEST(HostPacing, GovernorTriesLighterIntervalsWithBackoff) {
  // A lighter GPU at N = 2 moves to 1 at once ("lighter"); a trial that keeps up for 10 s succeeds.
  Timeline t(16.6667);
  t.g.interval = 2;
  t.run(1100, 5);
  ASSERT_EQ(t.g.interval, 1u);
  EXPECT_EQ(t.reasons.back(), "lighter");
  EXPECT_EQ(t.g.trial, 1);
  t.run(10500, 5);
  EXPECT_EQ(t.g.trial, 0);
  EXPECT_EQ(t.g.backoff_ms[1], 8000.0);
  EXPECT_EQ(t.g.interval, 1u);

  // A GPU that needs 1.2 refreshes: probes of N = 1 after the back-off fail, each doubling it.
  Timeline p(16.6667);
  p.g.interval = 2;
  p.run(60000, 20);
  EXPECT_EQ(p.g.interval, 2u);
  int tries = 0, fails = 0;
  for (auto& r : p.reasons) {
    tries += r == "try";
    fails += r == "try failed";
  }
  EXPECT_GE(tries, 2);
  EXPECT_EQ(tries, fails);
  EXPECT_GE(p.g.backoff_ms[1], 32000.0);
  p.run(600000, 20);
  EXPECT_EQ(p.g.backoff_ms[1], 120000.0);  // capped
  EXPECT_EQ(p.g.interval, 2u);

  // The application's 30 fps cap is a floor: N stays 2 however light the GPU gets.
  Timeline c(16.6667, 1000.0 / 30.0);
  c.g.interval = 2;
  c.run(30000, 2);
  EXPECT_EQ(c.g.interval, 2u);
  EXPECT_TRUE(c.reasons.empty());
}

}  // namespace
