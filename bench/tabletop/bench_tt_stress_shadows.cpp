// The sun's shadow pass of the game's own stress scene on lavapipe at 640 x 360, by the renderer's
// "g.shadows" GPU scope: the game started in the process with --stress, as `pellimore --stress`
// runs it (the 568 pieces of the stress run, 208 cards, 200 coins laid as the tiles, 60 dice and
// 100 chips, on the table the run builds (its width 3 and depth 1.8), in the game's room), with the
// game's three 2048-texel cascades at the quality its settings choose. The casters are the game's:
// the pieces (dynamic) and the table's base, rim and trestle (flagged static by the game; the
// room's other furniture casts no shadow). Cases, in rounds with the order reversed every other
// round (QX_STRESS_SHADOW_ROUNDS, 5 unless set; QX_STRESS_SHADOW_FRAMES measured frames a case, 30
// unless set), each the median of its frames: the plain depth pass without the cache (the atlas
// cleared and every caster drawn: the feature's tile-clear pipeline is withheld, which keeps its
// cache out of the pass); every caster moving (no caster kept in the cache: the game's static ones
// made dynamic); the game's own split, the room and the table kept in the static cache with the
// pieces dynamic; and the plain pass of the pieces alone (the static casters casting nothing), the
// least the room-and-table-static case can cost whatever the cache saves. The stress run lays its
// pieces asleep and they stay at rest, so the pieces are measured at rest: a dynamic caster is
// drawn every frame and the restored rectangles are built from every dynamic caster's box whether
// it moved or not, so the pass does the same work for moving pieces (their physics and transform
// uploads lie outside it). The cases are printed as ratios to the plain pass beside their goals (at
// most 1.2x every caster moving, at most 0.5x the room and table static), each also as the median
// of the rounds' own ratios, with the casters' instance and triangle counts and each case's draws
// and restores. QX_STRESS_SHADOW_ZONES=2 also splits the pass into the cache's rebuild, the restore
// and clears, and the casters; QX_STRESS_SHADOW_LIST=1 lists the static casters. lavapipe runs on
// the processor (LP_NUM_THREADS sets its threads): the numbers show the shape, not a GPU's. The
// game works in the program's folder, as scripts/run.sh starts it, so that its cooked content
// loads.
#include "bench_tt_game.h"

#include "engine/ecs/ecs.h"
#include "engine/perf/perf.h"
#include "engine/rendering/features/shadows.h"
#include "engine/rendering/renderer_instance.h"
#include "engine/rendering/renderer_model.h"
#include "engine/rendering/renderer_phase.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

constexpr u32 kW = 640, kH = 360;

// The shadow pass's scopes: the whole pass at profile level 1; at level 2 its three parts (the
// static cache's rebuild, the atlas's restore and clears, the casters), which add up to it.
const char* const kPartNames[3] = {"g.shadows.cache", "g.shadows.restore", "g.shadows.casters"};

// The last measured milliseconds of the shadow pass (negative before its scopes exist), and at
// level 2 its parts.
f64 shadow_pass_ms(f64 parts[3]) {
  f64 whole = -1.0, sum = 0.0;
  u32 found = 0;
  for (u32 i = 0; i < gpu_timer_count(); i++) {
    const GpuTimer t = gpu_timer_at(i);
    const char* name = gpu_timer_name(t);
    if (!name) continue;
    if (strcmp(name, "g.shadows") == 0) whole = gpu_timer_result(t);
    for (u32 k = 0; k < 3; k++)
      if (strcmp(name, kPartNames[k]) == 0) parts[k] = gpu_timer_result(t), sum += parts[k], found++;
  }
  return found == 3 ? sum : whole;
}

f64 median(std::vector<f64> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n & 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// The game's static casters as it made them: the model instances and the submesh instances that
// carry the static flag.
struct Statics {
  std::vector<u64> models, submeshes;
  std::vector<u64> casting;  // the static submesh instances that cast
};

Statics find_statics(RendererState* r) {
  Statics st;
  RendererInstanceTables* t = renderer_instance_tables(r);
  for (u32 i = 0; i < t->model_instances.count; i++)
    if (t->model_instances.items[i].static_shadow) st.models.push_back(handle_array_handle_at(&t->model_instances, i));
  for (u32 i = 0; i < t->submesh_instances.count; i++)
    if (t->submesh_instances.items[i].flags & RENDERER_INSTANCE_STATIC_SHADOW) {
      st.submeshes.push_back(handle_array_handle_at(&t->submesh_instances, i));
      if (t->submesh_instances.items[i].flags & RENDERER_INSTANCE_CASTS_SHADOW)
        st.casting.push_back(handle_array_handle_at(&t->submesh_instances, i));
    }
  return st;
}

void set_statics(RendererState* r, const Statics& st, u32 on) {
  for (u64 h : st.models) renderer_model_instance_set_static_shadow(r, h, on);
  for (u64 h : st.submeshes) renderer_submesh_instance_set_static_shadow(r, h, on);
}

// The casting submesh instances (shown, or drawn only into the shadow) and their triangles, static
// and dynamic.
struct Casters {
  u32 count[2], triangles[2];  // [0] dynamic, [1] static
  u32 quiet_static, quiet_static_triangles;  // flagged static but casting nothing
};

u32 triangles_of(RendererState* r, u32 dense) {
  RendererInstanceTables* t = renderer_instance_tables(r);
  const RendererInstanceSlotInfo* info = renderer_instance_slot_info(r, t->submesh_instances.dense[dense]);
  const RendererSubmesh* sub = info ? handle_array_get(&r->submeshes, info->submesh) : nullptr;
  return sub ? sub->range.index_count / 3 : 0;
}

Casters count_casters(RendererState* r, bool list) {
  Casters c = {};
  RendererInstanceTables* t = renderer_instance_tables(r);
  for (u32 i = 0; i < t->submesh_instances.count; i++) {
    const RendererSubmeshInstance& s = t->submesh_instances.items[i];
    const u32 k = (s.flags & RENDERER_INSTANCE_STATIC_SHADOW) ? 1 : 0;
    const bool casts = (s.flags & RENDERER_INSTANCE_CASTS_SHADOW) && !(s.flags & RENDERER_INSTANCE_TRANSPARENT) &&
                       ((s.flags & RENDERER_INSTANCE_VISIBLE) || (s.shadow_bits & 0x80));
    if (!casts) {
      if (k) c.quiet_static++, c.quiet_static_triangles += triangles_of(r, i);
      continue;
    }
    c.count[k]++;
    c.triangles[k] += triangles_of(r, i);
    if (k && list)
      printf("static caster: %u triangles, box (%.2f %.2f %.2f) .. (%.2f %.2f %.2f)\n", triangles_of(r, i), s.world_min[0], s.world_min[1],
             s.world_min[2], s.world_max[0], s.world_max[1], s.world_max[2]);
  }
  return c;
}

enum Case { kPlain, kMoving, kRoomStatic, kPiecesAlone, kCaseCount };
const char* const kCaseNames[kCaseCount] = {"plain depth pass without the cache", "every caster moving", "room and table static",
                                            "pieces alone, plain"};

struct CaseRun {
  f64 ms, parts[3];  // the parts at profile level 2
  u32 draws, copies, rects;  // per frame: caster draws; over the frames: whole restores, rectangles
  Casters casters;
};

// One case: the cache withheld or given back and the static flags set, the cache started over, a
// few frames to rebuild it, then the median shadow pass of `count` frames.
CaseRun run_case(BenchGame* g, ShadowsFeature* f, GpuPipeline clear, const Statics& st, u32 c, u32 count) {
  RendererState* r = g->s->renderer;
  f->clear_pipeline = c == kPlain || c == kPiecesAlone ? 0 : clear;
  set_statics(r, st, c == kRoomStatic ? 1 : 0);
  for (u64 h : st.casting) renderer_submesh_instance_set_casts_shadow(r, h, c == kPiecesAlone ? 0 : 1);
  const u32 mask = f->system.cache.static_mask, budget = f->system.cache.budget;
  shadow_static_cache_set_views(&f->system.cache, 0, budget);
  shadow_static_cache_set_views(&f->system.cache, mask, budget);
  for (u32 i = 0; i < 8; ++i) bench_game_frame(g);
  const RendererPhaseState* ps = renderer_phase_state(r);
  const u32 copies0 = ps->restore_copies, rects0 = ps->restore_rect_count, draws0 = ps->shadow_draws;
  std::vector<f64> times, parts[3];
  for (u32 i = 0; i < count; ++i) {
    bench_game_frame(g);
    f64 p[3] = {};
    const f64 t = shadow_pass_ms(p);
    if (t > 0) {
      times.push_back(t);
      for (u32 k = 0; k < 3; k++) parts[k].push_back(p[k]);
    }
  }
  gpu_wait_idle();
  CaseRun out = {};
  out.ms = median(times);
  for (u32 k = 0; k < 3; k++) out.parts[k] = median(parts[k]);
  out.draws = (ps->shadow_draws - draws0) / count;
  out.copies = ps->restore_copies - copies0;
  out.rects = ps->restore_rect_count - rects0;
  out.casters = count_casters(r, false);
  return out;
}

u32 env_u32(const char* name, u32 fallback, u32 lo, u32 hi) {
  const char* v = getenv(name);
  u32 n = v ? (u32)atoi(v) : fallback;
  return n < lo ? lo : n > hi ? hi : n;
}

int run() {
  char dir[] = "/tmp/qx_stress_shadows_XXXXXX";
  if (!mkdtemp(dir)) return 1;
  static const char* args[] = {"pellimore", "--offscreen", "--fixed-dt", "--stress"};
  BenchGameDesc d;
  d.width = kW, d.height = kH;
  d.args = args, d.arg_count = 4;
  d.data_dir = dir, d.program = QX_PELLIMORE_PATH;
  BenchGame g;
  if (!bench_game_start(&g, d)) {
    printf("no device (set VK_DRIVER_FILES to lavapipe) or no renderer\n");
    return 1;
  }
  RendererState* r = g.s->renderer;
  ShadowsFeature* f = renderer_shadows_feature(r);
  if (!f) {
    printf("the game's renderer has no shadows feature\n");
    return 1;
  }
  perf_set_sources(gpu_host_perf_sources());
  // QX_STRESS_SHADOW_ZONES=2 splits the pass into its parts (their own timestamps add a little).
  const u32 zones = env_u32("QX_STRESS_SHADOW_ZONES", 1, 1, 2);
  perf_gpu_profile_set(zones);
  // The stress scene spawns on the first frame; its camera settles and every pipeline compiles.
  for (u32 i = 0; i < 200; ++i) bench_game_frame(&g);
  const TtPerfMonitor* m = tt_perf_monitor_find(g.s->world);
  const TableHudState* hud = tt_table_hud_find(g.s->world);
  if (!m || !m->stress_active) {
    printf("the stress scene did not start\n");
    return 1;
  }
  const Statics st = find_statics(r);
  const Casters start = count_casters(r, getenv("QX_STRESS_SHADOW_LIST") != nullptr);
  const GpuPipeline clear = f->clear_pipeline;
  if (!clear) {
    printf("the shadows feature has no tile-clear pipeline: the game's frame never uses the cache\n");
    return 1;
  }
  printf("stress scene: %u pieces (%u awake), quality %d, %u cascades of %u texels, cached views 0x%x, output %ux%u\n",
         hud ? hud->piece_count : 0, m->awake, renderer_quality_level(r), f->system.input.cascade_count, f->system.resolution,
         f->system.cache.static_mask, kW, kH);
  printf("casters: %u dynamic instances of %u triangles (the pieces), %u static instances of %u triangles (the table's); "
         "%zu model and %zu submesh instances flagged static by the game, %u of them (%u triangles, the room's furniture among them) "
         "casting no shadow\n",
         start.count[0], start.triangles[0], start.count[1], start.triangles[1], st.models.size(), st.submeshes.size(), start.quiet_static,
         start.quiet_static_triangles);
  const u32 rounds = env_u32("QX_STRESS_SHADOW_ROUNDS", 5, 1, 32), count = env_u32("QX_STRESS_SHADOW_FRAMES", 30, 4, 600);
  std::vector<CaseRun> runs[kCaseCount];
  for (u32 k = 0; k < rounds; ++k)
    for (u32 i = 0; i < kCaseCount; ++i) {
      const u32 c = k & 1 ? kCaseCount - 1 - i : i;
      runs[c].push_back(run_case(&g, f, clear, st, c, count));
    }
  f->clear_pipeline = clear;
  set_statics(r, st, 1);
  for (u64 h : st.casting) renderer_submesh_instance_set_casts_shadow(r, h, 1);
  f64 ms[kCaseCount] = {};
  for (u32 c = 0; c < kCaseCount; ++c) {
    std::vector<f64> v;
    for (const CaseRun& x : runs[c]) v.push_back(x.ms);
    ms[c] = median(v);
    std::sort(v.begin(), v.end());
    const CaseRun& last = runs[c].back();
    printf("%-36s GPU %.3f ms (median of %u rounds of %u frames, range %.3f .. %.3f); per frame %u caster draws, %u dynamic and %u "
           "static casting instances; over %u frames %u whole restores, %u restored rectangles\n",
           kCaseNames[c], ms[c], rounds, count, v.front(), v.back(), last.draws, last.casters.count[0], last.casters.count[1], count,
           last.copies, last.rects);
    if (zones == 2) {
      f64 part[3];
      for (u32 k = 0; k < 3; k++) {
        std::vector<f64> w;
        for (const CaseRun& x : runs[c]) w.push_back(x.parts[k]);
        part[k] = median(w);
      }
      printf("%-36s parts: %.3f ms static cache rebuild, %.3f ms restore and clears, %.3f ms casters\n", kCaseNames[c], part[0], part[1], part[2]);
    }
  }
  auto ratio = [&](u32 a, const char* goal) {
    std::vector<f64> v;
    for (u32 k = 0; k < rounds; ++k)
      if (runs[a][k].ms > 0 && runs[kPlain][k].ms > 0) v.push_back(runs[a][k].ms / runs[kPlain][k].ms);
    const f64 med = median(v);
    std::sort(v.begin(), v.end());
    printf("%s / plain: %.3f (goal %s; per round median %.3f, range %.3f .. %.3f)\n", kCaseNames[a], ms[kPlain] > 0 ? ms[a] / ms[kPlain] : 0.0,
           goal, med, v.empty() ? 0.0 : v.front(), v.empty() ? 0.0 : v.back());
  };
  ratio(kMoving, "at most 1.2");
  ratio(kRoomStatic, "at most 0.5");
  ratio(kPiecesAlone, "none: the least the room-and-table-static case can cost, whatever the cache saves");
  (void)system((std::string("rm -rf '") + dir + "'").c_str());
  return ms[kPlain] > 0 && ms[kMoving] > 0 && ms[kRoomStatic] > 0 && ms[kPiecesAlone] > 0 ? 0 : 1;
}

}  // namespace

int main() {
  const int rc = run();
  fflush(stdout);
  _exit(rc);  // the game is left running; the process ends here
}
