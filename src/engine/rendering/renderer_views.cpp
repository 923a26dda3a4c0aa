// View passes: features open their own GPU render passes from a record callback and draw submesh
// instances into them from a view of their own (culled by the caller's planes, sorted into
// runs of consecutive instances of one template that become one instanced draw), optionally with
// one override pipeline forced on every instance. Also the readiness check of the variants those
// draws need, and the override pipelines made from the built-in override programs.
#include <math.h>
#include <string.h>

#include "engine/rendering/renderer_fixed_textures.h"
#include "engine/rendering/renderer_internal.h"
#include "lib/algo/algo_radix.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"

// Features bracket their draws with renderer_begin_view_pass and renderer_end_view_pass;
// renderer_draw_instances in between gathers items with 64-bit sort keys, sorts them, uploads the
// pass's own scene and lighting blocks, and turns runs of items into instanced draws. The layout
// stored in r->view_pass_layout is the shared state: the fallback pipeline and the scene block are
// built from it, and the readiness check swaps its own layout in for the length of its lookups. A
// pipeline that is still compiling makes its draws drop out for the frame instead of stalling it.
// Override pipelines have to exist before the frame, because drawing only looks them up.
static const char* RCH = "rendering";
// Doubles as "not found" in the entry searches and as the item marker that selects the depth
// fallback.
static const u32 NONE = 0xFFFFFFFFu;

// A thread without a context counts as the main thread; one with a context has to be the first
// lane.
static bool first_lane(void) { return tctx_get() == nullptr || lane_is_first(); }

// The phases during which the renderer's own pass is open. GPU passes can't nest, so a view pass
// may open only in the other six: before transparent, after resolve, after shadows, after the
// depth prepass, before resolve and before shadows.
static bool keeps_pass_open(u32 phase) {
  return phase == RENDERER_PHASE_SHADOW || phase == RENDERER_PHASE_HDR_OPAQUE || phase == RENDERER_PHASE_HDR_TRANSPARENT ||
         phase == RENDERER_PHASE_OVERLAY || phase == RENDERER_PHASE_DEPTH_PREPASS || phase == RENDERER_PHASE_HDR_BACKGROUND ||
         phase == RENDERER_PHASE_MOTION;
}

void renderer_begin_view_pass(RendererState* r, const GpuPassDesc* pass, const RendererTargetLayout* layout) {
  QX_ASSERTF(first_lane() && renderer_in_draw_window(r) && r->recording_feature >= 0, "renderer_begin_view_pass: main thread, from a record fn");
  QX_ASSERTF(!keeps_pass_open(r->recording_phase), "renderer_begin_view_pass: the renderer's pass is open at this stage");
  QX_ASSERTF(!r->view_pass_open, "renderer_begin_view_pass: a view pass is already open");
  // Copied by value, so the caller's layout may go out of scope while the pass is open.
  r->view_pass_layout = *layout;
  // view_draw_runs picks material variants by current_render_mode, so the pass forces the
  // renderer's configured mode and renderer_end_view_pass puts the earlier one back.
  r->saved_render_mode = r->current_render_mode;
  r->current_render_mode = r->render_mode;
  r->view_pass_open = 1;
  // Marks the pass as opened here; renderer_end_view_pass asserts both flags before it closes
  // anything.
  renderer_phase_state(r)->own_view_pass = 1;
  gpu_begin_pass(pass);
}

void renderer_end_view_pass(RendererState* r) {
  RendererPhaseState* s = renderer_phase_state(r);
  QX_ASSERTF(r->view_pass_open && s->own_view_pass, "renderer_end_view_pass: no view pass open");
  gpu_end_pass();
  r->current_render_mode = r->saved_render_mode;
  r->view_pass_open = 0;
  s->own_view_pass = 0;
}

// ---- draw items ---------------------------------------------------------------------------------

struct ViewItem {
  // Low 32 bits of the instance handle. Runs are built from consecutive slots, and the first one
  // becomes the draw's first instance.
  u32 slot;
  u32 entry;  // NONE: the depth fallback
  // For mirrored instances first_index points at the reversed copy of the range; the count stays
  // the template's.
  u32 first_index, index_count;
  u64 material;
  u32 depth_only;
};

// Clamps to -16384..16383 and adds 0x4000, giving 15 bits that sort correctly as unsigned: 0
// becomes 0x4000, 5 becomes 0x4005 and -20000 becomes 0.
static u64 clamp_order(i32 v) { return (u64)(u32)((v < -16384 ? -16384 : v > 16383 ? 16383 : v) + 0x4000); }

// Tests, for each plane, only the box corner farthest along the plane's normal; if even that one
// is behind, the whole box is. With plane (1, 0, 0, -2), a box whose largest x is 1 is culled (1 <
// 2) and one reaching 3 is kept. No planes means nothing is culled.
static bool culled(const RendererDrawInstancesDesc* d, const RendererSubmeshInstance* y) {
  for (u32 i = 0; i < d->plane_count; i++) {
    const f32* p = d->planes + 4 * i;
    f32 x = p[0] > 0 ? y->world_max[0] : y->world_min[0];
    f32 yy = p[1] > 0 ? y->world_max[1] : y->world_min[1];
    f32 z = p[2] > 0 ? y->world_max[2] : y->world_min[2];
    if (x * p[0] + yy * p[1] + z * p[2] < -p[3]) return true;
  }
  return false;
}

// Distance of the box centre along the view direction, from the z row of a column-major view
// matrix that looks down negative z. Centres behind the camera give 0, since the transparent sort
// key relies on a non-negative float.
static f32 view_depth(const RendererViewParams* v, const RendererSubmeshInstance* y) {
  f32 c[3] = {0.5f * (y->world_min[0] + y->world_max[0]), 0.5f * (y->world_min[1] + y->world_max[1]),
              0.5f * (y->world_min[2] + y->world_max[2])};
  const f32* m = v->view.m;
  f32 z = m[2] * c[0] + m[6] * c[1] + m[10] * c[2] + m[14];
  return -z > 0 ? -z : 0;
}

// Turns a pipeline handle into its entry index, which the draws need to find the buffer and
// uniform slots. A zero or unregistered handle gives NONE, and renderer_draw_instances then
// refuses the call.
static u32 override_entry(RendererState* r, u64 pipeline) {
  if (!pipeline) return NONE;
  for (u32 i = 0; i < r->pipeline_entry_count; i++)
    if (r->pipeline_entries[i].pipeline == pipeline) return i;
  return NONE;
}

// All messages share one flag, so whichever is logged first silences the others too.
static void warn_once(RendererState* r, const char* message) {
  RendererPhaseState* s = renderer_phase_state(r);
  if (s->draw_instances_warned) return;
  s->draw_instances_warned = 1;
  LOG_ERROR(RCH, "%", message);
}

// The fallback: the built-in depth program for the view-pass layout, made on first use per layout.
static GpuPipeline fallback_pipeline(RendererState* r) {
  RendererPhaseState* s = renderer_phase_state(r);
  u64 key = renderer_target_layout_key(&r->view_pass_layout, 3);
  for (u32 i = 0; i < s->fallback_count; i++)
    if (s->fallbacks[i].layout_key == key) return s->fallbacks[i].pipeline;
  if (s->fallback_count == 8) return 0;  // eight layouts at once: a ninth draws nothing
  GpuPipelineDesc* d = (GpuPipelineDesc*)r->allocator.alloc(r->allocator.ctx, sizeof(GpuPipelineDesc), 16, 0);
  renderer_depth_program_desc(d, 0);
  d->name = "view_fallback_depth";
  pipeline_desc_set_targets(r, &r->view_pass_layout, d);
  // The fallback lays down depth only, whatever colour targets the layout has.
  d->color_write_disabled = 1;
  d->depth_compare = GPU_COMPARE_GREATER_EQUAL;
  pipeline_set_view_count(d, r->view_pass_layout.view_count);
  // The handle is cached below before compilation has finished; later calls get the same one back,
  // and view_draw_runs skips its items until the status says it is usable.
  d->compile_async = 1;
  GpuPipeline p = gpu_make_pipeline(d);
  r->allocator.free(r->allocator.ctx, d);
  s->fallbacks[s->fallback_count++] = RendererPipelineVariant{key, p};
  return p;
}

// The entry's buffers with the identity instance list in every instance-index slot.
static void apply_view_bindings(RendererState* r, u32 entry, const RendererMaterial* m) {
  RendererSrvBuffers srv;
  memset(&srv, 0, sizeof(srv));
  renderer_resolve_srv_buffers(r, entry, m, &srv);
  const RendererPipelineEntry& e = r->pipeline_entries[entry];
  GpuBindings b;
  memset(&b, 0, sizeof(b));
  // With a geometry pool, the index ranges refer to the pool's buffer; otherwise to the renderer's
  // single index buffer.
  b.index_buffer = r->geometry ? r->geometry->indices.device_buffer : r->index_buffer;
  b.index_format = GPU_INDEX_FORMAT_U16;
  u32 n = e.desc ? e.desc->srv_buffer_count : srv.count;
  if (n > 32) n = 32;
  b.storage_buffer_count = n;
  for (u32 i = 0; i < n; i++) {
    // Every slot gets some buffer. Written bits and semantics cover the first 16 slots only, so
    // slots 16 and up take the neutral buffer, as does a lower slot that is unwritten or null.
    GpuBuffer x = i < 16 && (srv.written >> i & 1) && srv.buffers[i] ? srv.buffers[i] : r->neutral_storage;
    // In an identity list index k reads k, so the slot passed as first instance addresses the
    // instance itself and no per-view index list has to be built.
    if (i < 16 && e.buffer_semantics[i] == MAT_SRV_INSTANCE_INDICES) x = r->view_identity;
    b.storage_buffers[i] = x;
  }
  renderer_entry_fixed_textures(r, entry, &b);
  gpu_apply_bindings(&b);
}

// Replaces the frame's directional and ambient lights with the caller's, already multiplied by
// exposure. Exposure is 1 / (1.2 * 2^ev100): about 0.83 at ev100 0 and about 0.104 at ev100 3.
void renderer_apply_view_lights(SceneParams* sp, const RendererViewLights* l) {
  const f32 exposure = 1.0f / (1.2f * exp2f(l->ev100));
  // Directional intensities also take the 1/pi factor here; the ambient intensity below takes
  // exposure alone.
  const f32 k = exposure / 3.14159265f;
  // Lights past the fourth are ignored. The array is cleared first, so unused entries hold zeros
  // and not the main view's lights.
  const u32 n = l->light_count < 4 ? l->light_count : 4;
  memset(sp->lights.directional, 0, sizeof(sp->lights.directional));
  for (u32 i = 0; i < n; i++) {
    const RendererViewLight& x = l->lights[i];
    SceneDirectionalLight& d = sp->lights.directional[i];
    f32 len = sqrtf(x.direction[0] * x.direction[0] + x.direction[1] * x.direction[1] + x.direction[2] * x.direction[2]);
    // A zero-length direction stays a zero vector instead of dividing by zero.
    f32 s = len > 0.0f ? 1.0f / len : 0.0f;
    d.direction = v3{x.direction[0] * s, x.direction[1] * s, x.direction[2] * s};
    d.color = v3{renderer_srgb_to_linear(x.color[0]), renderer_srgb_to_linear(x.color[1]), renderer_srgb_to_linear(x.color[2])};
    d.intensity = x.intensity * k;
  }
  sp->lights.directional_count = n;
  sp->lights.ambient = v3{renderer_srgb_to_linear(l->ambient_color[0]), renderer_srgb_to_linear(l->ambient_color[1]),
                          renderer_srgb_to_linear(l->ambient_color[2])};
  sp->lights.ambient_intensity = l->ambient_intensity * exposure;
  // Has to be the same factor that scaled the intensities above; renderer_view_pass_lighting
  // writes its inverse into the lighting block.
  sp->pre_exposure = exposure;
}

// The copy of the frame's _SceneParams with the pass's view in place of the main view (and the
// pass's lights when it brings its own). A view other than the main one is marked secondary
// (view_flags bit 1) and loses the main view's scene colour and depth.
static GpuUniformRange view_pass_scene(RendererState* r, const RendererViewParams* v, const RendererViewLights* lights) {
  SceneParams sp;
  // Starts from the main view's block, so whatever isn't replaced below keeps the frame's values.
  renderer_scene_params_for_view(r, 0, &sp);
  // Must run before sp is overwritten. It compares the unjittered matrices, so a pass that differs
  // from the main view only in jitter still counts as the main view. The comparison is by bytes:
  // any difference in bits makes the view secondary.
  const bool secondary = memcmp(&sp.view, &v->view, sizeof(mat4)) != 0 || memcmp(&sp.view_proj_unjittered, &v->view_proj, sizeof(mat4)) != 0;
  sp.view_proj = v->jittered_view_proj;
  sp.view = v->view;
  sp.view_proj_unjittered = v->view_proj;
  sp.prev_view_proj = v->prev_view_proj;
  sp.camera_pos = v->pos;
  sp.near_plane = v->near_plane;
  sp.far_plane = v->far_plane;
  sp.inv_view_proj_rot = v->inv_view_proj_rot;
  sp.sample_count = r->view_pass_layout.sample_count ? r->view_pass_layout.sample_count : 1;
  if (secondary) {
    sp.view_flags |= RENDERER_VIEW_FLAG_SECONDARY;
    sp.scene_color_idx = 0xFFFFFFFFu;
    sp.scene_depth_idx = 0;
  }
  if (lights) renderer_apply_view_lights(&sp, lights);
  // A layered layout gets one copy of the block per view, all identical; a view count of 0 or 1
  // gives a single copy.
  u32 views = r->view_pass_layout.view_count > 1 ? r->view_pass_layout.view_count : 1;
  void* cpu = nullptr;
  GpuUniformRange range = gpu_upload_uniforms(RENDERER_SCENE_PARAMS_SIZE * views, &cpu);
  // Nothing is written when the upload returns no memory.
  for (u32 i = 0; cpu && i < views; i++) memcpy((u8*)cpu + RENDERER_SCENE_PARAMS_SIZE * i, &sp, RENDERER_SCENE_PARAMS_SIZE);
  return range;
}

// A member of the lighting block back to its neutral contents (zeros, the "no texture" words).
static void neutral_member(u8* block, u32 member) {
  const RendererLightingMember& m = renderer_lighting_members[member];
  memset(block + m.offset, 0, m.size);
  const i32 none = -1;
  if (member == RENDERER_LIGHTING_MEMBER_AMBIENT) memcpy(block + m.offset, &none, 4);
  // The 348 is a byte position inside the shadow member, so it has to follow any change to that
  // member's layout.
  if (member == RENDERER_LIGHTING_MEMBER_SHADOW) memcpy(block + m.offset + 348, &none, 4);
}

// Fills `out`, which must hold RENDERER_QX_LIGHTING_SIZE bytes, by copying the frame's whole block
// and then neutralising members. The copy has to come first or it would bring them back. Clusters
// and reflections go whatever the flags say; no_clusters only adds the decals.
void renderer_view_pass_lighting(RendererState* r, u32 no_clusters, u32 no_shadows, const RendererViewLights* lights, u8* out) {
  memcpy(out, r->lighting_cpu, RENDERER_QX_LIGHTING_SIZE);
  // The clustered lights and the probes belong to the main view's grid.
  neutral_member(out, RENDERER_LIGHTING_MEMBER_CLUSTERS);
  neutral_member(out, RENDERER_LIGHTING_MEMBER_REFLECTION);
  if (no_clusters) neutral_member(out, RENDERER_LIGHTING_MEMBER_DECALS);  // found through the clustered bitmask
  if (no_shadows) {
    neutral_member(out, RENDERER_LIGHTING_MEMBER_SHADOW);
    neutral_member(out, RENDERER_LIGHTING_MEMBER_CLOUD_SHADOW);
  }
  if (lights) {
    // The pass's own lights replace the environment; the exposure input carries 1 / exposure.
    neutral_member(out, RENDERER_LIGHTING_MEMBER_AMBIENT);
    neutral_member(out, RENDERER_LIGHTING_MEMBER_REFLECTION);
    neutral_member(out, RENDERER_LIGHTING_MEMBER_EXPOSURE);
    // The reciprocal of the pre_exposure set by renderer_apply_view_lights, for example 1.2 at
    // ev100 0. Both must use the same formula so that their product stays 1.
    const f32 inverse = 1.2f * exp2f(lights->ev100);
    memcpy(out + renderer_lighting_members[RENDERER_LIGHTING_MEMBER_EXPOSURE].offset, &inverse, 4);
  }
}

static GpuUniformRange view_pass_lighting_range(RendererState* r, const RendererDrawInstancesDesc* d) {
  // Has to precede the copy below, which reads the gathered block from r->lighting_cpu.
  renderer_feature_inputs_binding(r);  // gathered (and uploaded) for this frame
  void* cpu = nullptr;
  GpuUniformRange range = gpu_upload_uniforms(RENDERER_QX_LIGHTING_SIZE, &cpu);
  if (cpu) renderer_view_pass_lighting(r, d->no_clusters, d->no_shadows, d->lights, (u8*)cpu);
  return range;
}

// The call's scratch: the items and their sort keys, with the memory they came from.
struct ViewScratch {
  // Items stay in the order they were gathered; sorting moves only the index list.
  ViewItem* items;
  // `keys` is indexed by item and stays unsorted, because view_draw_runs reads it through the
  // order. `keys2` is the array the sort works on, and the scratch arrays are its second buffers.
  u64 *keys, *keys2, *scratch_keys, *scratch_keys2;
  u32 *order, *scratch_order;
  u8* mem;
  Arena* arena;  // the thread's temporary arena, or null (then mem came from the renderer's allocator)
  TempScope scope;
};

// Room for `n_max` items with their keys and orders, from the thread's temporary arena when it
// has one.
static void view_scratch_begin(RendererState* r, u64 n_max, ViewScratch* v) {
  ThreadContext* c = tctx_get();
  v->scope = {};
  v->arena = c ? c->temp[0] : nullptr;
  if (v->arena) temp_scope_begin(&v->scope, v->arena);
  // One block holds all seven arrays. They are laid out as items, then 64-bit keys, then 32-bit
  // orders, so each starts aligned without padding.
  u64 bytes = n_max * (sizeof(ViewItem) + 4 * sizeof(u64) + 2 * sizeof(u32));
  v->mem = v->arena ? (u8*)arena_alloc(v->arena, bytes, 16, 0) : (u8*)r->allocator.alloc(r->allocator.ctx, bytes, 16, 0);
  v->items = (ViewItem*)v->mem;
  v->keys = (u64*)(v->items + n_max);
  v->keys2 = v->keys + n_max;
  v->scratch_keys = v->keys2 + n_max;
  v->scratch_keys2 = v->scratch_keys + n_max;
  v->order = (u32*)(v->scratch_keys2 + n_max);
  v->scratch_order = v->order + n_max;
}

// Every pointer in the scratch, and the order returned by view_sort_items, is invalid after this.
static void view_scratch_end(RendererState* r, ViewScratch* v) {
  if (v->arena) temp_scope_end(&v->scope);
  else r->allocator.free(r->allocator.ctx, v->mem);
}

// The draws of the listed instances (visible to the mask, not culled, mirrored ones on their
// reversed range) with their sort keys: per the mode, the override, the depth or the normal
// passes (transparent ones by depth and priority). Returns their count.
static u32 view_gather_items(RendererState* r, const RendererDrawInstancesDesc* d, u32 over, ViewScratch* v) {
  RendererInstanceTables* t = r->instance_state;
  // A mask of 0 means view bit 0.
  const u8 mask = d->view_mask ? d->view_mask : 1;
  ViewItem* items = v->items;
  u64* keys = v->keys;
  u32 n = 0;
  const RendererDrawTemplate* templates = r->materials.templates;
  for (u32 i = 0; i < d->count; i++) {
    // Handles that no longer resolve are skipped, so the caller's list may contain stale ones.
    const RendererSubmeshInstance* y = renderer_get_submesh_instance(r, d->instances[i]);
    if (!y || !(y->flags & RENDERER_INSTANCE_VISIBLE) || !(y->view_mask & mask)) continue;
    if (y->draw_template >= r->materials.template_count) continue;
    if (culled(d, y)) continue;
    const u32 slot = (u32)d->instances[i];
    if (slot >= (u32)r->plan.si) continue;
    const bool transparent = (y->flags & RENDERER_INSTANCE_TRANSPARENT) != 0;
    if (d->mode == RENDERER_DRAW_DEPTH && transparent) continue;
    const RendererDrawTemplate* T = &templates[y->draw_template];
    u32 first = T->first_index;
    // A negative product means an odd number of mirrored axes, which flips the winding: scale (-1,
    // 1, 1) needs the reversed range, (-1, -1, 1) doesn't. Without a geometry pool or a reversed
    // range the instance is left out.
    if (y->transform.scale[0] * y->transform.scale[1] * y->transform.scale[2] < 0) {
      first = r->geometry ? geometry_pool_find_reversed(r->geometry, T->first_index) : NONE;
      if (first == NONE) continue;
    }
    const RendererMaterial* m = handle_array_get(&r->materials.data, T->material);
    const u64 tmpl = y->draw_template;
    // Doesn't check for room. The scratch is sized for five items per instance in normal mode and
    // one otherwise, so a new push path must raise `per` in renderer_draw_instances.
    auto push = [&](u32 entry, u64 key, u32 depth_only) {
      items[n] = ViewItem{slot, entry, first, T->index_count, T->material, depth_only};
      keys[n] = key;
      n++;
    };
    if (d->mode == RENDERER_DRAW_OVERRIDE) {
      push(over, (u64)over << 32 | tmpl, 0);
    } else if (d->mode == RENDERER_DRAW_DEPTH) {
      // Materials that skip the depth prepass draw with the depth-only variant of their own
      // pipeline. The +1 keeps the upper half of their key above zero, so all fallback items sort
      // first and share one pipeline.
      if (m && m->skips_depth_prepass) push(T->pipeline, (u64)(T->pipeline + 1) << 32 | tmpl, 1);
      else push(NONE, tmpl, 0);
    } else if (transparent) {
      bool ov = t->override_bits && (t->override_bits[slot >> 6] >> (slot & 63) & 1);
      i16 priority = renderer_instance_slot_info(r, slot)->sort_priority;
      f32 depth = view_depth(d->view, y);
      u32 bits;
      memcpy(&bits, &depth, 4);
      // Bit 63 puts transparent items after opaque ones, bit 62 puts overridden instances last,
      // bits 47 to 61 hold the priority, 16 to 46 the inverted depth and 0 to 15 the template.
      // Non-negative floats order like their bits, so inverting them draws far to near: depth 2.0
      // gives 0x3FFFFFFF, which sorts before 1.0 with 0x407FFFFF.
      u64 key = 1ull << 63 | (ov ? 1ull << 62 : 0) | clamp_order(priority) << 47 | (u64)((0x7FFFFFFFu - (bits & 0x7FFFFFFFu)) & 0x7FFFFFFFu) << 16 |
                (tmpl & 0xFFFF);
      if (T->extra_pass_count && m && (y->pass_mask & 0xFE)) {
        // Walks the material's pass sequence, where 0 is the base pipeline and p is
        // extra_pipeline[p - 1]. With sequence {2, 0, 1} and pass mask 5, pass 2 is pushed, then
        // pass 0, and pass 1 is skipped. All passes share one key, so their order rests on the
        // sort being stable.
        for (u32 q = 0; q <= m->extra_pass_count && q < 5; q++) {
          u32 pass = m->transparent_pass_seq[q];
          if (!(y->pass_mask & (1u << pass)) || pass > 4) continue;
          push(pass == 0 ? T->pipeline : m->extra_pipeline[pass - 1], key, 0);
        }
      } else if (y->pass_mask & 1) {
        push(T->pipeline, key, 0);
      }
    } else {
      // 0x4000 is clamp_order(0), so extra passes with a negative order draw before the base
      // passes and positive ones after: order -1 gives 0x3FFF. The pipeline index has bits 32 to
      // 47, so it must stay below 65536 or it would disturb the order above it.
      if (y->pass_mask & 1) push(T->pipeline, 0x4000ull << 48 | (u64)T->pipeline << 32 | tmpl, 0);
      for (u32 k = 0; m && k < m->extra_pass_count && k < 4; k++)
        if (y->pass_mask & (1u << (k + 1))) push(m->extra_pipeline[k], clamp_order(m->extra_order[k]) << 48 | (u64)m->extra_pipeline[k] << 32 | tmpl, 0);
    }
  }
  return n;
}

// Order: by key, equal keys by instance index (a sort on the slot, then a stable one on the key).
// Returns the item order.
static const u32* view_sort_items(ViewScratch* v, u32 n) {
  // First sort on the slot. Two items with equal keys and slots 7 and 3 come out in the order 1,
  // 0.
  for (u32 i = 0; i < n; i++) {
    v->keys2[i] = v->items[i].slot;
    v->order[i] = i;
  }
  RadixSortDesc sd = {};
  u64* k2 = v->keys2;
  u32* o = v->order;
  // With one item or none, the order filled in above is already the answer.
  if (n > 1) {
    RadixSortResult a = radix_sort_auto_u64(v->keys2, v->order, v->scratch_keys2, v->scratch_order, n, &sd);
    // The sort may leave its result in either buffer, so the returned pointers are used and the
    // second sort gets whichever buffer is free as its scratch.
    k2 = (u64*)a.keys;
    o = (u32*)a.values;
    // Swaps the sorted slots for the items' real keys, in the current order, ready for the second
    // sort.
    for (u32 i = 0; i < n; i++) k2[i] = v->keys[o[i]];
    RadixSortResult b = radix_sort_auto_u64(k2, o, k2 == v->keys2 ? v->scratch_keys2 : v->keys2, o == v->order ? v->scratch_order : v->order, n, &sd);
    o = (u32*)b.values;
  }
  return o;
}

// Draws the sorted items in runs (equal key, consecutive instance indices, one first index):
// each run's pipeline (skipped while it compiles), its bindings and blocks when they change,
// then one instanced draw.
static void view_draw_runs(RendererState* r, const RendererDrawInstancesDesc* d, const ViewScratch* v, const u32* o, u32 n,
                           GpuUniformRange scene, GpuUniformRange lighting) {
  RendererPhaseState* s = renderer_phase_state(r);
  const ViewItem* items = v->items;
  const u64* keys = v->keys;
  u32 cur_entry = NONE, cur_depth = 0;
  // The separate flag is needed because NONE is a valid entry here (the fallback), so cur_entry
  // alone can't say that nothing has been applied yet.
  bool ready = false, first_pipeline = true;
  u64 cur_material = ~0ull, cur_ext = ~0ull;
  for (u32 i = 0; i < n;) {
    const ViewItem& a = items[o[i]];
    // Extends the run while the next item continues it. Slots 4, 5, 6 and 9 with equal keys and
    // ranges give a run of three and a run of one; a mirrored instance breaks the run by its
    // different first index, and a slot listed twice is drawn twice.
    u32 j = i + 1;
    while (j < n && keys[o[j]] == keys[o[i]] && items[o[j]].slot == items[o[j - 1]].slot + 1 && items[o[j]].first_index == a.first_index) j++;
    const u32 run = j - i;
    // Advanced before any `continue` below, so a skipped run can't be visited again.
    i = j;
    // The pipeline.
    u32 entry = a.entry;
    GpuPipeline gp = 0;
    if (entry == NONE) {
      gp = fallback_pipeline(r);
    } else if (d->mode == RENDERER_DRAW_OVERRIDE) {
      gp = d->override_pipeline;
    } else {
      u32 e = renderer_material_mode_variant(r, entry, r->current_render_mode);
      if (e == NONE || e >= r->pipeline_entry_count) continue;
      entry = e;
      gp = renderer_entry_view_variant(r, e, a.depth_only);
    }
    // Skipping here leaves the cached state untouched, so the pipeline applied last still matches
    // cur_entry for the next run.
    if (!gp || gpu_pipeline_status(gp) != 1) continue;
    const RendererMaterial* m = a.material ? handle_array_get(&r->materials.data, a.material) : nullptr;
    bool changed = first_pipeline || entry != cur_entry || a.depth_only != cur_depth;
    if (changed) {
      gpu_apply_pipeline(gp);
      s->pipeline_applies++;
      first_pipeline = false;
      cur_entry = entry;
      cur_depth = a.depth_only;
      ready = true;
      if (entry == NONE) {
        gpu_apply_uniforms(0, &scene);
        GpuBindings b;
        renderer_depth_program_bindings(r, &b);
        // The fallback reads its instances through the identity list too, so the slot works as
        // first instance here as well.
        b.storage_buffers[0] = r->view_identity;
        gpu_apply_bindings(&b);
      } else {
        renderer_bind_material_resources(r, entry);
      }
    }
    if (!ready) continue;
    if (entry != NONE) {
      const RendererPipelineEntry& e = r->pipeline_entries[entry];
      // A new material alone re-sends only its parameter offset; the scene and lighting blocks are
      // the same for the whole call and are bound again only with a new pipeline.
      if (changed || a.material != cur_material) {
        for (u32 k = 0; k < e.ub_count; k++) {
          if (e.ub_semantics[k] == MAT_UB_DRAW_PARAMS) {
            u32 words[4] = {m ? m->buffer_view.offset : 0u, 0, 0, 0};
            gpu_apply_uniform_data(e.ub_bindings[k], words, 16);
          } else if (changed && e.ub_semantics[k] == MAT_UB_SCENE) {
            gpu_apply_uniforms(e.ub_bindings[k], &scene);
          } else if (changed && e.ub_semantics[k] == MAT_UB_LIGHTING) {
            gpu_apply_uniforms(e.ub_bindings[k], &lighting);
          }
        }
      }
      u64 ext = m ? m->ext_binding_id : 0;
      // Materials with the same pipeline and ext_binding_id share their buffer bindings, so moving
      // between them costs no rebind.
      if (changed || ext != cur_ext) {
        apply_view_bindings(r, entry, m);
        cur_ext = ext;
      }
    }
    cur_material = a.material;
    // The slot goes out both as root constant and as first instance, and the two have to agree. A
    // run of three from slot 4 draws instances 4, 5 and 6.
    u32 first_instance = a.slot;
    gpu_set_root_constants(&first_instance, 4);
    gpu_draw_indexed(a.index_count, run, a.first_index, first_instance);
    s->view_draws++;
    s->view_instances += run;
  }
}

void renderer_draw_instances(RendererState* r, const RendererDrawInstancesDesc* d) {
  QX_ASSERTF(first_lane() && renderer_in_draw_window(r), "renderer_draw_instances: main thread, from a record fn");
  if (!r->view_pass_open) {
    warn_once(r, "renderer_draw_instances: no view pass open (renderer_begin_view_pass)");
    return;
  }
  // All early returns come before the scratch is opened, so none of them has to release it.
  if (!d || !d->view || !d->instances || !d->count) return;
  renderer_phase_state(r);
  u32 over = NONE;
  if (d->mode == RENDERER_DRAW_OVERRIDE) {
    over = override_entry(r, d->override_pipeline);
    if (over == NONE) {
      warn_once(r, "renderer_draw_instances: the override pipeline was not made by renderer_make_override_pipeline");
      return;
    }
  }
  if (!r->instance_state) return;
  // Normal mode can push the base pass and up to four extra passes per instance; the other modes
  // push one item.
  const u32 per = d->mode == RENDERER_DRAW_NORMAL ? 5 : 1;
  ViewScratch v;
  view_scratch_begin(r, (u64)d->count * per, &v);
  u32 n = view_gather_items(r, d, over, &v);
  const u32* o = view_sort_items(&v, n);
  GpuUniformRange scene = view_pass_scene(r, d->view, d->lights);
  GpuUniformRange lighting = view_pass_lighting_range(r, d);
  view_draw_runs(r, d, &v, o, n, scene, lighting);
  // Has to wait until the runs are drawn, since `o` points into the scratch.
  view_scratch_end(r, &v);
}

// Returns 1 when every pass of the listed visible instances has a usable pipeline for `layout`,
// and also when there is nothing to check. The caller's planes aren't applied, so instances a draw
// would cull still count. It checks the normal passes, not the depth or override modes.
u32 renderer_draw_instances_ready(RendererState* r, const RendererTargetLayout* layout, const RendererDrawInstancesDesc* d) {
  QX_ASSERTF(first_lane() && !r->view_pass_open, "renderer_draw_instances_ready: main thread, outside a view pass");
  if (!d || !d->instances || !r->instance_state) return 1;
  RendererTargetLayout saved = r->view_pass_layout;
  // Lent to the renderer for the variant lookups and restored at the end; an early return added in
  // between would leave the wrong layout behind.
  r->view_pass_layout = *layout;
  const u8 mask = d->view_mask ? d->view_mask : 1;
  u32 modes = 0;
  // Mask bits 3 to 5 stand for r->pipelines[1] to [3] and add those pipelines' own render modes.
  // The remaining bits (0xC7), or a mask of 0, add the renderer's mode: 0x08 checks only the modes
  // of pipelines[1], and 0x09 checks the renderer's as well.
  for (u32 k = 1; k <= 3; k++)
    if ((mask >> (k + 2) & 1) && r->pipelines[k]) modes |= r->pipelines[k]->hdr_render_modes;
  if (d->view_mask == 0 || (d->view_mask & 0xC7)) modes |= 1u << r->render_mode;
  u32 ok = 1;
  const RendererDrawTemplate* templates = r->materials.templates;
  for (u32 i = 0; i < d->count; i++) {
    const RendererSubmeshInstance* y = renderer_get_submesh_instance(r, d->instances[i]);
    if (!y || !(y->flags & RENDERER_INSTANCE_VISIBLE) || !(y->view_mask & mask)) continue;
    if (y->draw_template >= r->materials.template_count) continue;
    const RendererDrawTemplate* T = &templates[y->draw_template];
    const RendererMaterial* m = handle_array_get(&r->materials.data, T->material);
    u32 pipes[5];
    u32 np = 0;
    if (y->pass_mask & 1) pipes[np++] = T->pipeline;
    for (u32 k = 0; T->extra_pass_count && m && k < m->extra_pass_count && k < 4; k++)
      if (y->pass_mask & (1u << (k + 1))) pipes[np++] = m->extra_pipeline[k];
    for (u32 q = 0; q < np; q++)
      for (u32 mode = 0; mode < 3; mode++) {
        if (!(modes >> mode & 1)) continue;
        u32 e = pipes[q] < r->pipeline_entry_count ? renderer_material_mode_variant(r, pipes[q], mode) : NONE;
        if (e == NONE || e >= r->pipeline_entry_count) {
          // The loop goes on after a miss, so one call looks up every variant.
          ok = 0;
          continue;
        }
        GpuPipeline gp = renderer_entry_view_variant(r, e, 0);
        if (!gp || gpu_pipeline_status(gp) != 1) ok = 0;
      }
  }
  r->view_pass_layout = saved;
  return ok;
}

// ---- override pipelines -------------------------------------------------------------------------

static const u32 override_count_fs[] = {
#include "view_override_count.frag.inc"
};

// Makes the pipeline for a debug view once and caches it: kind 4 uses slot 0, kind 5 slot 1, and
// every other kind shares slot 2. A cached one is returned before the assert, so only the first
// call for a slot has to be outside draw_frame.
u64 renderer_make_override_pipeline(RendererState* r, u32 kind) {
  RendererPhaseState* s = renderer_phase_state(r);
  u32 slot = kind == 4 ? 0 : kind == 5 ? 1 : 2;
  if (s->override_pipelines[slot]) return s->override_pipelines[slot];
  QX_ASSERTF(!renderer_in_draw_window(r), "renderer_make_override_pipeline: outside draw_frame");
  MaterialDesc* m = (MaterialDesc*)r->allocator.alloc(r->allocator.ctx, sizeof(MaterialDesc), 16, 1);
  memset(m, 0, sizeof(*m));
  GpuPipelineDesc* d = &m->pipeline;
  // Fills in the base program first; the lines below then replace parts of its state, so they have
  // to stay after it.
  renderer_depth_program_desc(d, 1);
  d->name = kind == 4 ? "view_override_overdraw" : kind == 5 ? "view_override_wire" : "view_override_normals";
  if (kind == 4) {
    d->fs_code = override_count_fs;
    d->fs_code_len = (u32)sizeof(override_count_fs);
  }
  d->color_write_disabled = 0;
  d->color_attachment_count = 1;
  // Format and sample count must match the image renderer_view_modes_prepass draws into, which is
  // R16F for mode 4 and RGBA8 otherwise.
  d->color_formats[0] = kind == 4 ? GPU_TEXTURE_FORMAT_R16F : GPU_TEXTURE_FORMAT_RGBA8;
  d->sample_count = 1;
  d->no_depth = 1;
  d->depth_test = 0;
  d->depth_write = 0;
  d->cull_mode = kind == 4 || kind == 5 ? GPU_CULL_BACK : GPU_CULL_NONE;
  // Source and destination both weigh one, so layers add up: three layers that each output x leave
  // 3x. No depth test is on, so hidden layers count too.
  if (kind == 4) d->blend = {1, GPU_BLEND_ONE, GPU_BLEND_ONE, GPU_BLEND_OP_ADD, GPU_BLEND_ONE, GPU_BLEND_ONE, GPU_BLEND_OP_ADD};
  if (kind == 5) d->wireframe = 1;
  gpu_pipeline_blend_masks(d);
  renderer_resolve_shader_bindings(r, m, d);
  // Registered as a pipeline entry instead of being made directly, because override_entry finds it
  // by searching the entries and the draws take their bindings from there.
  u32 entry = renderer_get_pipeline(r, renderer_fnv1a32(d->name), 0xFE11DE, d, nullptr, 0, m, 1, nullptr);
  r->allocator.free(r->allocator.ctx, m);
  s->override_pipelines[slot] = r->pipeline_entries[entry].pipeline;
  return s->override_pipelines[slot];
}
