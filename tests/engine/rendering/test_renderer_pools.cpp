// Pool capacities and budgets derived from the creation settings, and the creation-time
// invariants.
#include "renderer_child.h"

namespace {

// One creation request with the plan it must yield, both counted in elements rather than bytes.
// The want values are literals worked out apart from the planner, so a changed sizing rule shows
// up as a failing row.
struct PlanRow {
  const char* what;
  // Inputs in the order the loop copies them into the descriptor; zero asks for the default. The
  // exception is motion, which goes to the planner as an argument. It doubles the palette entries
  // but not the slots: 8192 slots need 16384 entries.
  u32 si, mi, x, tr, p, bo, gb, motion, growth;
  // The transform maximum is 12 words a slot, six for the current transform and six for the
  // previous one, so 8192 slots give 98304. The index maximum is slots times passes. The
  // transparent count follows a sixteenth of the slots between 1024 and 32768: 100000 gives 6250,
  // while 1000000 would give 62500 and stops at 32768.
  u64 want_slots, want_tr, want_b, want_draw_initial, want_draw_max, want_tf_initial, want_tf_max, want_idx_initial, want_idx_max,
      want_palette, want_palette_entries;
};

TEST(RendererPools, SizingTable) {
  // The defaults use 8 lanes: the per-lane budgets divide by them.
  const PlanRow rows[] = {
      {"defaults", 0, 0, 0, 0, 0, 0, 0, 0, 0, 8192, 1024, 0, 1024, 8192, 16384, 98304, 8192, 8192, 1024, 1024},
      {"100k instances", 100000, 0, 0, 0, 0, 0, 0, 0, 0, 100000, 6250, 0, 1024, 100000, 16384, 1200000, 16384, 100000, 1024, 1024},
      {"1M instances", 1000000, 0, 0, 0, 0, 0, 0, 0, 0, 1000000, 32768, 0, 1024, 1000000, 16384, 12000000, 16384, 1000000, 1024, 1024},
      {"batch region 1000", 0, 0, 1000, 0, 0, 0, 0, 0, 0, 8192 + 1152, 1024, 1152, 1024, 8192 + 1152, 16384, 12 * (8192 + 1152), 8192,
       8192 + 1152, 1024, 1024},
      {"passes 7 as 5", 0, 0, 0, 0, 7, 0, 0, 0, 0, 8192, 1024, 0, 1024, 8192, 16384, 98304, 16384, 5 * 8192, 1024, 1024},
      {"gpu bones", 0, 0, 0, 0, 0, 1024, 100, 0, 0, 8192, 1024, 0, 1024, 8192, 16384, 98304, 8192, 8192, 8192, 8192},
      {"gpu bones, motion", 0, 0, 0, 0, 0, 1024, 100, 1, 0, 8192, 1024, 0, 1024, 8192, 16384, 98304, 8192, 8192, 8192, 16384},
      {"buffer_growth 2", 0, 0, 0, 0, 0, 0, 0, 0, 2, 8192, 1024, 0, 8192, 8192, 98304, 98304, 8192, 8192, 1024, 1024},
      {"explicit 40000 transparent", 0, 0, 0, 40000, 0, 0, 0, 0, 0, 8192, 32768, 0, 1024, 8192, 16384, 98304, 8192, 8192, 1024, 1024},
  };
  RenderLogCapture log;
  log.install();
  for (const PlanRow& row : rows) {
    SCOPED_TRACE(row.what);
    // Without this, a message logged for an earlier row would still be found when a later row is
    // checked.
    log.lines.clear();
    RendererInitDesc d = {};
    d.max_submesh_instances = row.si;
    d.max_model_instances = row.mi;
    d.max_batch_instances = row.x;
    d.max_transparent_instances = row.tr;
    d.max_passes_per_instance = row.p;
    d.max_bones = row.bo;
    d.max_gpu_bones = row.gb;
    d.buffer_growth = (u8)row.growth;
    RendererPoolPlan o;
    renderer_pool_plan(&d, 8, nullptr, row.motion, &o);
    EXPECT_EQ(o.draw_slots, row.want_slots);
    EXPECT_EQ(o.tr, row.want_tr);
    EXPECT_EQ(o.b, row.want_b);
    EXPECT_EQ(o.draw_data_initial, row.want_draw_initial);
    EXPECT_EQ(o.draw_data_max, row.want_draw_max);
    EXPECT_EQ(o.transforms_initial, row.want_tf_initial);
    EXPECT_EQ(o.transforms_max, row.want_tf_max);
    EXPECT_EQ(o.indices_initial, row.want_idx_initial);
    EXPECT_EQ(o.indices_max, row.want_idx_max);
    EXPECT_EQ(o.palette_slots, row.want_palette);
    EXPECT_EQ(o.palette_entries, row.want_palette_entries);
    bool clamp_logged = log.has("renderer: max_transparent_instances 40000 exceeds 32768 (the sort key's 16-bit draw index); clamped");
    // Compared both ways: the explicit 40000 must be reported, while the million-instance row,
    // whose derived count also ends at 32768, must stay silent.
    EXPECT_EQ(clamp_logged, row.tr == 40000);
    if (row.gb) {
      EXPECT_EQ(o.palette_gpu_start, 4096u);
    }
  }
  log.remove();
}

TEST(RendererPools, DefaultTablesAndHashes) {
  RendererInitDesc d = {};
  RendererPoolPlan o;
  renderer_pool_plan(&d, 8, nullptr, 0, &o);
  EXPECT_EQ(o.instance_entries, 262144u);
  EXPECT_EQ(o.instance_runs, 25600u);
  EXPECT_EQ(o.dedup_slots, 2048u);
  EXPECT_EQ(o.bucket_hash_slots, 512u);
  EXPECT_EQ(o.material_words_initial, 65536u);
  EXPECT_EQ(o.material_words_max, 65536u);
  // An even share of the 8192 slots for each of the 8 lanes plus 256 spare, 1280 here.
  EXPECT_EQ(o.lane_q, 8192u / 8 + 256);
  EXPECT_EQ(o.blendshape_data_initial, 1114112u);
  EXPECT_EQ(o.blendshape_data_max, 16u * 1114112u);
  // Budgets are 64-bit: a large instance count does not wrap the instance-table arena.
  d.max_submesh_instances = 4000000;
  d.max_model_instances = 4000000;
  d.max_lods = 255;
  // One lane, 255 rows: 4000000 + 4000000 * 255 is 1024000000, times 16 entries of 8 bytes is
  // about 131 billion bytes. That is far past 2^32, so a 32-bit step in the product would show.
  renderer_pool_plan(&d, 1, nullptr, 0, &o);
  EXPECT_EQ(o.instance_arena, 8ull * 16 * (4000000ull + 4000000ull * 255) + 4096);
}

TEST(RendererPools, DeviceLimitsClampTheGeometryReserves) {
  RendererInitDesc d = {};
  // The first limit, 128 MiB, cuts the vertex reserve only; the index reserve stays at 512 MiB
  // although that is larger. At four bytes an index this leaves 134217728 indices.
  RendererDeviceLimits lim = {128ull << 20, 1ull << 32};
  RendererPoolPlan o;
  renderer_pool_plan(&d, 1, &lim, 0, &o);
  EXPECT_EQ(o.vertex_reserve, 128ull << 20);
  EXPECT_EQ(o.index_reserve, 512ull << 20);
  EXPECT_EQ(o.vertex_clamped, 1u);
  EXPECT_EQ(o.max_index_count, (512ull << 20) / 4);
}

TEST(RendererPoolsDeathTest, InvariantsStopTheProgram) {
  RendererInitDesc d = {};
  // Even with the 8192 default slots this request is below 2^23 = 8388608. It passes the limit
  // because the planner enlarges the batch region, as it turns 1000 into 1152 in the sizing table.
  d.max_batch_instances = 8000000;
  RendererPoolPlan o;
  renderer_pool_plan(&d, 1, nullptr, 0, &o);
  // Planning itself does not stop on an oversized result; only the separate check does. This
  // confirms the plan is really too large before the death test relies on it.
  EXPECT_GT(o.draw_slots, 1ull << 23);
  EXPECT_DEATH(renderer_pool_plan_check(&o), "assert triggered: renderer: [0-9]+ draw slots exceed the lit word's 23-bit slot");
  RendererInitDesc e = {};
  e.index_buffer_reserve = 1ull << 33;  // 2^31 four-byte indices
  renderer_pool_plan(&e, 1, nullptr, 0, &o);
  EXPECT_DEATH(renderer_pool_plan_check(&o), "assert triggered: renderer: index buffer past 2\\^31 indices collides with FIRST_INDEX_REV_PENDING");
  // One index fewer, 2^31 - 1, is the largest count allowed. The check below has no expectation
  // around it because a triggered assert would end the test program.
  e.index_buffer_reserve = (1ull << 33) - 4;
  renderer_pool_plan(&e, 1, nullptr, 0, &o);
  renderer_pool_plan_check(&o);
}

// The pool arena holding [p, p + bytes), or -1.
static i32 pool_of(RendererState* r, const void* p, u64 bytes) {
  for (u32 i = 0; i < r->pool_arena_count; i++) {
    const Arena* a = r->pool_arenas[i].arena;
    const u8* lo = a->buffer;
    // The end is exclusive, so a range finishing exactly at the arena's end still belongs to it.
    // The reserved size is used, which lets a pool match before its memory is filled.
    if ((const u8*)p >= lo && (const u8*)p + bytes <= lo + a->reserved) return (i32)i;
  }
  return -1;
}

// Fills a handle array to its capacity; its memory must stay where it was (each array doubles in
// place inside its own arena) and every record must be found again.
template <typename T>
static void fill_in_place(HandleArray<T>* a, u32 count) {
  void* first = a->base;
  // Static storage starts zeroed and keeps a record of several kilobytes off the stack.
  static T rec;
  Handle last = 0;
  for (u32 i = a->count; i < count; i++) last = handle_array_alloc(a, &rec);  // after what start-up made
  // Growing by copying into a new block would change the base and leave pointers into the array
  // dangling.
  CK(a->count == count && a->base == first);
  CK(handle_array_get(a, last) != nullptr);
}

TEST(RendererPools, SceneRecordsLiveInTheirOwnPools) {
  // Capacities past what the shared arena could hold: 8192 materials of 7 KB (doubled by copying
  // they needed twice that) and 600,000 submesh instances.
  int fails = renderer_child([] {
    RendererInitDesc d = {};
    d.max_materials = 8192;
    d.max_submesh_instances = 600000;
    RendererState* r = renderer_init(&d);
    RendererInstanceTables* t = renderer_instance_tables(r);
    CK(t == r->instance_state);
    RendererMaterialTables* mt = &r->materials;
    CK(mt->ready && mt->max_materials == 8192);
    i32 pools[6] = {pool_of(r, r->submeshes.base, 1), pool_of(r, mt->handles.base, 1), pool_of(r, mt->data.base, 1),
                    pool_of(r, t->submesh_instances.base, 1), pool_of(r, t->models.base, 1), pool_of(r, t->model_instances.base, 1)};
    for (u32 i = 0; i < 6; i++) {
      CK(pools[i] >= 0);
      // Pairwise distinct indices prove that no two of the six arrays share an arena, where one
      // growing in place would run into the other.
      for (u32 k = 0; k < i; k++) CK(pools[i] != pools[k]);
    }
    // The instance tables' entries fill the labelled arena.
    i32 units = pool_of(r, t->table_units, 8 * r->plan.instance_entries);
    // The range tests come first so that a -1 from the lookup never indexes the arena list.
    CK(units >= 0 && units < (i32)r->pool_arena_count && !strcmp(r->pool_arenas[units].label, "renderer: instance tables"));
    CK(t->table_units[0] == 0 && t->table_units[r->plan.instance_entries - 1] == 0);
    // Small starting capacities make the fills below really grow: the material data goes from 16
    // to 8192 records, nine doublings.
    CK(r->submeshes.capacity == 64 && mt->handles.capacity == 64 && mt->data.capacity == 16);
    CK(t->submesh_instances.capacity == 64 && t->models.capacity == 16 && t->model_instances.capacity == 64);
    // Taken after start-up and before the fills, so growth that borrowed from the shared arena
    // would show as a difference.
    u64 shared_before = arena_size_used(r->arena);
    fill_in_place(&mt->data, 8192);
    fill_in_place(&mt->handles, 8192);
    fill_in_place(&t->submesh_instances, 600000);
    fill_in_place(&t->model_instances, (u32)r->plan.mi);
    fill_in_place(&t->models, (u32)r->plan.mo);
    fill_in_place(&r->submeshes, (u32)r->plan.sm);
    CK(arena_size_used(r->arena) == shared_before);
    // The pipeline entry list: in its own pool, doubling in place from 16 entries up to what the
    // pool's 1 MiB holds.
    CK(r->pipeline_entry_cap == (1u << 20) / sizeof(RendererPipelineEntry));
    GpuPipelineDesc* gd = new GpuPipelineDesc();
    memset(gd, 0, sizeof(*gd));
    // Start-up may already have registered pipelines, so the later counts are relative to this
    // index instead of zero.
    u32 first = renderer_get_pipeline(r, 1000, 0, gd, gd, 0, nullptr, 0, nullptr);
    const RendererPipelineEntry* list = r->pipeline_entries;
    CK(pool_of(r, list, sizeof(RendererPipelineEntry)) >= 0 && r->pipeline_entry_capacity >= 16);
    // The descriptors stay the same and only the key changes, so 200 new entries appear only if
    // the key alone tells pipelines apart. From a capacity of 16 that takes four doublings, to
    // 256.
    for (u32 k = 1; k < 200; k++) renderer_get_pipeline(r, 1000 + k, 0, gd, gd, 0, nullptr, 0, nullptr);
    CK(r->pipeline_entries == list && r->pipeline_entry_count == first + 200);
    CK(r->pipeline_entries[first + 199].key == 1199);
    delete gd;
  });
  EXPECT_EQ(fails, 0);
}

}  // namespace
