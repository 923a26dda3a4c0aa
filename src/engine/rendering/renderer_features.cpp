// The feature registry: slots with generations, the checks made when a feature is added, the
// per-phase lists in order, per-frame activation, published outputs and buffers.
#include <string.h>

#include "engine/perf/perf.h"
#include "engine/rendering/rendering.h"
#include "lib/base/base_format.h"
#include "os/core/os_log.h"

// Keeps the renderer's features in a table of slots and derives from it what a frame needs. Adding
// a feature checks it against the pipelines, the lighting slots and the output names already
// taken, then fills a slot; removing one undoes its bindings and moves the slot to a new
// generation. Both end by rebuilding the phase lists, which hold slot indices and so go stale
// whenever a slot changes hands. Activation then decides which live features take part, from their
// required pipelines and their own ready test. Published textures and buffers are found by name
// hash, and all state lives in RendererState, outside draw_frame for adding and removing.
static const char* RCH = "rendering";

// FNV-1a: xor the byte in, then multiply, wrapping at 32 bits. The cast to u8 keeps bytes above
// 127 from being sign-extended into the upper bits. "a" gives 0xE40C292C.
u32 renderer_fnv1a32(const char* s) {
  u32 h = 0x811C9DC5u;
  for (; *s; s++) h = (h ^ (u8)*s) * 16777619u;
  return h;
}

// Generation in the high 16 bits, slot + 1 in the low 16, so that a valid handle is never 0. Slot
// 2 at generation 3 gives 0x00030003.
static u32 feature_handle(const RendererState* r, u32 slot) { return (r->features[slot].generation & 0xFFFF) << 16 | (slot + 1); }

// Resolves a handle, or answers null for 0, for a slot out of range, for a removed feature and for
// a handle of an earlier generation. The pointer goes into the features array, which
// renderer_add_feature may move when it grows, so keep the handle rather than the pointer.
RendererFeatureRecord* renderer_feature_get(RendererState* r, u32 handle) {
  if (!r || !handle) return nullptr;
  u32 slot = (handle & 0xFFFF) - 1;
  if ((handle & 0xFFFF) == 0 || slot >= r->feature_count) return nullptr;
  RendererFeatureRecord* f = &r->features[slot];
  if (!f->live || (f->generation & 0xFFFF) != handle >> 16) return nullptr;
  return f;
}

// Inserts a slot index at pos, which must lie in 0..count; pos == count appends. Capacity goes 8,
// 16, 32 and so on.
static void phase_list_push(RendererState* r, u32 phase, u32 pos, u32 index) {
  if (r->phase_list_count[phase] == r->phase_list_capacity[phase]) {
    u32 cap = r->phase_list_capacity[phase] ? r->phase_list_capacity[phase] * 2 : 8;
    r->phase_lists[phase] = (u32*)r->allocator.realloc(r->allocator.ctx, r->phase_lists[phase], (u64)cap * 4, 0);
    r->phase_list_capacity[phase] = cap;
  }
  u32* list = r->phase_lists[phase];
  // The ranges overlap by all but one entry, hence memmove and not memcpy.
  memmove(list + pos + 1, list + pos, (u64)(r->phase_list_count[phase] - pos) * 4);
  list[pos] = index;
  r->phase_list_count[phase]++;
}

// Bits 0..2 of views belong to pipeline 0, and each later pipeline has one bit: index 1 reads bit
// 3, index 2 bit 4, index 3 bit 5. A views of 0 means pipeline 0 alone, so 0x08 is hosted by
// pipeline 1 and not by pipeline 0.
static bool feature_hosted_by(const RendererFeatureRecord* f, const RendererPipeline* p) {
  if (p->index == 0) return f->views == 0 || (f->views & 0x07);
  return (f->views >> (2 + p->index)) & 1;
}

// Rebuilds everything from the live slots instead of patching the lists, so it can be called after
// any change. The lists are shared by all pipelines; only phase_reads is kept per pipeline.
void renderer_rebuild_phase_lists(RendererState* r) {
  r->feature_reads = 0;
  for (u32 ph = 0; ph < RENDERER_PHASE_COUNT; ph++) r->phase_list_count[ph] = 0;
  for (RendererPipeline* p = r->pipeline_list; p; p = p->next) memset(p->phase_reads, 0, sizeof(p->phase_reads));
  for (u32 i = 0; i < r->feature_count; i++) {
    const RendererFeatureRecord* f = &r->features[i];
    if (!f->live) continue;
    // Counts the reads of each live feature, even one with no record function.
    r->feature_reads |= f->reads;
    for (u32 ph = 0; ph < RENDERER_PHASE_COUNT; ph++) {
      if (!f->record[ph]) continue;
      for (RendererPipeline* p = r->pipeline_list; p; p = p->next)
        if (feature_hosted_by(f, p)) p->phase_reads[ph] |= f->reads;
      // Insertion from the end: stop at the first entry with a smaller key (or equal and older).
      u32 n = r->phase_list_count[ph], pos = n;
      // The result is sorted by order, then by sequence, whatever slots the features sit in. With
      // entries of order 0, 10, 10, a new one of order 10 and a later sequence stays at the end,
      // while one of order 5 moves past both tens to position 1.
      while (pos > 0) {
        const RendererFeatureRecord* o = &r->features[r->phase_lists[ph][pos - 1]];
        if (o->order < f->order || (o->order == f->order && o->sequence < f->sequence)) break;
        pos--;
      }
      phase_list_push(r, ph, pos, i);
    }
  }
  // A plan made from the old lists and reads no longer holds.
  for (RendererPipeline* p = r->pipeline_list; p; p = p->next) p->plan_valid = 0;
}

// Whether the pipeline can host the feature; logs the refusal.
static bool feature_host_check(RendererState* r, const RendererFeatureDesc* d, const RendererPipeline* p) {
  const RendererPipelineDesc* pd = &p->desc;
  // Bits of images the feature reads that the pipeline lacks; one is enough to refuse.
  u32 unmapped = d->reads & RENDERER_RESOURCE_IMAGE_MASK & ~pd->mapped_images;
  if (unmapped) {
    LOG_ERROR(RCH, "renderer_add_feature: % samples images % that pipeline % does not map; not added", d->name, unmapped, pd->name);
    return false;
  }
  u32 hosting_writes = 0;
  u32 first_hdr = RENDERER_NONE;
  u8 po = p->phase_to_pass[RENDERER_PHASE_HDR_OPAQUE], pb = p->phase_to_pass[RENDERER_PHASE_HDR_BACKGROUND];
  // The earlier of the two passes that host the opaque and background HDR phases; the stereo test
  // below applies only to passes after it.
  first_hdr = po < pb ? po : pb;
  for (u32 ph = 0; ph < RENDERER_PHASE_COUNT; ph++) {
    if (!d->record[ph]) continue;
    if (!(p->hosted_phases >> ph & 1)) {
      LOG_ERROR(RCH, "renderer_add_feature: % records at phase %, which pipeline % does not host; not added", d->name, ph, pd->name);
      return false;
    }
    u32 host = p->phase_to_pass[ph];
    // Union of the writes of the passes that come before the hosting pass.
    u32 before = 0;
    for (u32 q = 0; q < host; q++) before |= pd->passes[q].writes;
    // Refuses a read whose first write comes in the hosting pass or later. With the feature in
    // pass 1, a resource written by passes 0 and 2 is accepted, since it already has contents; one
    // written only by pass 1 or pass 2 is refused.
    for (u32 q = host; q < pd->pass_count; q++) {
      u32 missing = pd->passes[q].writes & d->reads & RENDERER_RESOURCE_PASS_WRITTEN_MASK & ~before;
      if (missing) {
        LOG_ERROR(RCH, "renderer_add_feature: % reads resources % at phase %, before pipeline % writes them; not added", d->name,
                  missing, ph, pd->name);
        return false;
      }
    }
    hosting_writes |= pd->passes[host].writes;
    // Applies with more than one view, and only to OPEN passes strictly after the first HDR pass:
    // if that is pass 2, a feature in pass 2 gets through here and one in pass 3 needs
    // stereo_layers when it reads images or writes HDR colour.
    if (r->view_count > 1 && pd->passes[host].kind == RENDERER_PASS_OPEN && first_hdr != RENDERER_NONE && host > first_hdr &&
        ((d->reads & RENDERER_RESOURCE_IMAGE_MASK) || (d->writes & RENDERER_RESOURCE_HDR_COLOR)) && !d->stereo_layers) {
      LOG_ERROR(RCH,
                "renderer_add_feature: % samples or replaces screen images at phase %, an OPEN pass of stereo pipeline %, and does "
                "not record layered (stereo_layers); not added",
                d->name, ph, pd->name);
      return false;
    }
  }
  // Compared with the writes of all hosting passes together, so a feature that records in two
  // phases may write what either pass declares.
  u32 undeclared = d->writes & ~hosting_writes;
  if (undeclared) {
    LOG_ERROR(RCH, "renderer_add_feature: % writes resources % its passes in pipeline % do not declare; not added", d->name, undeclared,
              pd->name);
    return false;
  }
  return true;
}

// Length of s, counting no further than cap, so a result equal to cap means "cap or longer" and s
// need not be terminated within it.
static u32 name_len(const char* s, u32 cap) {
  u32 n = 0;
  while (n < cap && s[n]) n++;
  return n;
}

// Returns the new handle, or 0 with an ERROR when a check refuses the feature. The descriptor's
// fields are copied into the record, names included, so the descriptor itself may be temporary;
// user_data is kept as a pointer and must stay valid as long as the feature uses it.
u32 renderer_add_feature(RendererState* r, const RendererFeatureDesc* d) {
  QX_ASSERTF(!r->inside_draw_frame, "renderer_add_feature: must not be called during draw_frame");
  if (!d || !d->name || !d->name[0]) {
    LOG_ERROR(RCH, "renderer_add_feature: name is required");
    return 0;
  }
  // The cap of 32 is enough to tell a name of 31 characters, which fits with its terminator, from
  // one that is too long.
  u32 len = name_len(d->name, 32);
  if (len >= 32) {
    LOG_ERROR(RCH, "renderer_add_feature: name % exceeds % chars", d->name, 31u);
    return 0;
  }
  if (renderer_find_feature(r, d->name)) {
    LOG_ERROR(RCH, "renderer_add_feature: feature % already registered", d->name);
    return 0;
  }
  // The same view bits as in feature_hosted_by. A pipeline that does not exist at this point is
  // skipped, so its rules are not checked here.
  for (u32 k = 1; k <= 3; k++) {
    RendererPipeline* p = r->pipelines[k];
    if (p && (d->views >> (2 + k) & 1) && !feature_host_check(r, d, p)) return 0;
  }
  if (r->pipelines[0] && (d->views == 0 || (d->views & 0x07)) && !feature_host_check(r, d, r->pipelines[0])) return 0;
  // Only bits 1..7 name a slot: 0x02 and 0x80 pass, 0x01 and 0x100 are refused.
  // renderer_find_lighting_slot_provider takes the same range.
  if (d->lighting_slots & ~0xFEu) {
    LOG_ERROR(RCH, "renderer_add_feature: feature % provides invalid lighting slots %", d->name, d->lighting_slots);
    return 0;
  }
  // A feature of its own providing the SHADOW slot takes the place of the shadows feature start-up
  // added (its provider and caster sizes go with it).
  if ((d->lighting_slots >> RENDERER_LIGHTING_SHADOW & 1) && r->startup_shadows_feature &&
      renderer_feature_get(r, r->startup_shadows_feature)) {
    LOG_INFO(RCH, "renderer: feature % replaces the shadows feature start-up added", d->name);
    renderer_remove_feature(r, r->startup_shadows_feature);
    r->startup_shadows_feature = 0;
    r->caster_sized = 0;
  }
  // Each slot has at most one provider. This has to follow the replacement above, or the start-up
  // shadows feature would still hold the SHADOW slot and clash. A feature without slots skips the
  // scan.
  for (u32 i = 0; i < r->feature_count && d->lighting_slots; i++) {
    const RendererFeatureRecord* o = &r->features[i];
    if (o->live && (o->lighting_slots & d->lighting_slots)) {
      LOG_ERROR(RCH, "renderer_add_feature: feature % provides lighting slots % already provided by %", d->name,
                o->lighting_slots & d->lighting_slots, o->name);
      return 0;
    }
  }
  u32 out_count = 0, out_hash[RENDERER_MAX_FEATURE_OUTPUTS];
  // The outputs end at the first null name or at the maximum count. An empty name does not end the
  // list; it is refused below.
  while (out_count < RENDERER_MAX_FEATURE_OUTPUTS && d->outputs[out_count].name) {
    const char* on = d->outputs[out_count].name;
    u32 ol = name_len(on, 32);
    if (ol < 1 || ol > 31) {
      LOG_ERROR(RCH, "renderer_add_feature: feature % output name must be 1..% chars", d->name, 31u);
      return 0;
    }
    u32 h = renderer_fnv1a32(on);
    bool clash = false;
    // Clashes are judged by hash, first within this feature and then against the live ones,
    // because materials and renderer_feature_publish find an output by its hash alone. Two
    // different names with the same hash are therefore refused too.
    for (u32 k = 0; k < out_count; k++) clash |= out_hash[k] == h;
    for (u32 i = 0; i < r->feature_count && !clash; i++) {
      const RendererFeatureRecord* o = &r->features[i];
      if (!o->live) continue;
      for (u32 k = 0; k < o->output_count; k++) clash |= o->outputs[k].name_hash == h;
    }
    if (clash) {
      LOG_ERROR(RCH, "renderer_add_feature: output % of feature % is already published", on, d->name);
      return 0;
    }
    out_hash[out_count++] = h;
  }
  // Takes the lowest free slot, so a removed feature's slot is reused before the table grows.
  u32 slot = 0;
  while (slot < r->feature_count && r->features[slot].live) slot++;
  // slot + 1 has to fit the low 16 bits of the handle.
  QX_ASSERTF(slot <= 65534, "renderer: feature registry full (%)", 65535u);
  if (slot == r->feature_count) {
    if (r->feature_count == r->feature_capacity) {
      u32 cap = r->feature_capacity ? r->feature_capacity * 2 : 8;
      // A limit of 0 means none. With a limit of 12 the capacity goes from 8 to 12; the next
      // growth is clamped to 12 again and the assert below fires.
      if (r->feature_capacity_cap && cap > r->feature_capacity_cap) cap = r->feature_capacity_cap;
      QX_ASSERTF(cap > r->feature_count, "renderer: feature registry full (%)", r->feature_count);
      r->features = (RendererFeatureRecord*)r->allocator.realloc(r->allocator.ctx, r->features, (u64)cap * sizeof(RendererFeatureRecord), 0);
      // New slots must read as not live and of generation 0, which is what the free-slot search
      // and the handles rely on.
      memset(r->features + r->feature_capacity, 0, (u64)(cap - r->feature_capacity) * sizeof(RendererFeatureRecord));
      r->feature_capacity = cap;
    }
    r->feature_count++;
  }
  RendererFeatureRecord* f = &r->features[slot];
  // The generation outlives the wipe; resetting it would make handles to the slot's earlier
  // features valid again.
  u32 generation = f->generation;
  memset(f, 0, sizeof(*f));
  f->generation = generation;
  // Copies no terminator; the zeroed record supplies it.
  memcpy(f->name, d->name, len);
  f->user_data = d->user_data;
  memcpy(f->record, d->record, sizeof(f->record));
  memcpy(f->will_record, d->will_record, sizeof(f->will_record));
  f->prepare = d->prepare;
  f->resize = d->resize;
  f->reset_history = d->reset_history;
  f->destroy = d->destroy;
  f->quality_changed = d->quality_changed;
  // Once a quality level has been set, a new feature with a callback is told of it at the next
  // renderer_flush_quality_changes, not from inside this call.
  f->quality_pending = d->quality_changed && r->quality_level < RENDERER_QUALITY_COUNT;
  f->ready = d->ready;
  f->busy = d->busy;
  f->sample_count = d->sample_count;
  f->reads = d->reads;
  f->writes = d->writes;
  f->order = d->order;
  f->views = d->views;
  f->shadow_pass = d->shadow_pass;
  f->stereo_layers = d->stereo_layers;
  f->lighting_slots = d->lighting_slots;
  for (u32 k = 0; k < out_count; k++) {
    RendererFeatureOutputRecord* o = &f->outputs[k];
    memcpy(o->name, d->outputs[k].name, name_len(d->outputs[k].name, 31));
    o->name_hash = out_hash[k];
    o->texture_kind = d->outputs[k].texture_kind;
    // An index above 4 becomes 1.
    o->default_texture = d->outputs[k].default_texture > 4 ? 1 : d->outputs[k].default_texture;
  }
  f->output_count = out_count;
  // Grows with each added feature and breaks ties between equal orders. The slot index could not
  // do that, since slots are reused.
  f->sequence = r->feature_sequence++;
  f->live = 1;
  // Raised here and lowered in remove_live_feature, so the two together follow the number of live
  // features.
  r->feature_changes++;
  renderer_rebuild_phase_lists(r);
  return feature_handle(r, slot);
}

// Adds a feature while a sample-count switch may be under way. The feature was not there when the
// switch began, so it is asked to prepare now; a refusal cancels the switch but leaves the feature
// registered. A failed add gives 0, which resolves to no record.
u32 renderer_add_feature_and_sync(RendererState* r, const RendererFeatureDesc* d) {
  u32 h = renderer_add_feature(r, d);
  RendererFeatureRecord* f = renderer_feature_get(r, h);
  if (f && r->sample_switch_pending && f->sample_count) {
    // Raised only around the callback, so code it calls into can tell that it runs inside a
    // prepare.
    r->inside_sample_prepare = 1;
    int ok = f->sample_count(r, RENDERER_SAMPLE_COUNT_PREPARE, r->sample_switch_count, f->user_data);
    r->inside_sample_prepare = 0;
    if (!ok) {
      LOG_ERROR(RCH, "renderer_set_sample_count: feature '%' (added while it compiled) can't render % samples; the switch is cancelled",
                f->name, r->sample_switch_count);
      renderer_sample_count_cancel(r);  // every feature hears CANCEL, the compile state goes
    }
  }
  return h;
}

static void remove_live_feature(RendererState* r, u32 handle);

// Asserts outside draw_frame. A handle that no longer resolves removes nothing, though a pending
// switch is still cancelled and asked again.
void renderer_remove_feature(RendererState* r, u32 handle) {
  QX_ASSERTF(!r->inside_draw_frame, "renderer_remove_feature: must not be called during draw_frame");
  // A pending sample-count switch is asked again without the removed feature's vote.
  const u32 again = r->sample_switch_pending ? r->sample_switch_count : 0;
  // Comes before the removal, while the feature is still live and can hear the cancel. The
  // requested count is saved above because the pending switch is gone afterwards.
  renderer_sample_count_cancel(r);
  remove_live_feature(r, handle);
  if (again) renderer_set_sample_count(r, again);
}

static void remove_live_feature(RendererState* r, u32 handle) {
  RendererFeatureRecord* f = renderer_feature_get(r, handle);
  if (!f) return;
  // Outputs go back to the neutral textures in materials.
  for (u32 k = 0; k < f->output_count; k++) {
    f->outputs[k].bound = 0;
    // Only an output that was published can be bound in materials; texture 0 stands for the
    // neutral one.
    if (f->outputs[k].published)
      renderer_rebind_texture_in_materials(r, f->outputs[k].name_hash, (u8)f->outputs[k].texture_kind, 0);
  }
  // From here on the handle no longer resolves, so the destroy callback below cannot reach its own
  // record through it.
  f->live = 0;
  renderer_services_feature_removed(r, handle);
  if (r->main_light_feature == handle) r->main_light_feature = 0;
  if (r->shadow_feature == handle) r->shadow_feature = 0;
  // The jitter source goes with its feature: without this the function and user pointers would
  // outlive their owner. The offset returns to zero and the LOD bias is worked out anew.
  if (r->jitter_feature == handle) {
    r->jitter_feature = 0;
    r->jitter_fn = nullptr;
    r->jitter_user = nullptr;
    r->frame_jitter[0] = r->frame_jitter[1] = 0.0f;
    renderer_update_lod_bias(r);
  }
  if (f->destroy) f->destroy(r, f->user_data);
  // Makes old handles to the slot stale: after 0x00000001 is removed, the next feature in slot 0
  // gets 0x00010001. The count wraps after 65536 removals from one slot.
  f->generation = (f->generation + 1) & 0xFFFF;
  r->feature_changes--;
  renderer_rebuild_phase_lists(r);
}

// Returns the handle of the live feature with exactly this name, or 0, also for a null name.
u32 renderer_find_feature(RendererState* r, const char* name) {
  if (!name) return 0;
  // The cap is larger than a stored name can be, so a longer name fails the length test instead of
  // matching on its first 31 characters.
  u32 len = name_len(name, 64);
  for (u32 i = 0; i < r->feature_count; i++) {
    const RendererFeatureRecord* f = &r->features[i];
    if (f->live && name_len(f->name, 32) == len && memcmp(f->name, name, len) == 0) return feature_handle(r, i);
  }
  return 0;
}

void* renderer_feature_user_data(RendererState* r, u32 handle) {
  RendererFeatureRecord* f = renderer_feature_get(r, handle);
  return f ? f->user_data : nullptr;
}

// Returns 0 for a slot outside 1..7 or one with no provider. The first match is enough, since
// renderer_add_feature refuses a second provider.
u32 renderer_find_lighting_slot_provider(RendererState* r, u32 slot) {
  if (slot < 1 || slot > 7) return 0;
  for (u32 i = 0; i < r->feature_count; i++)
    if (r->features[i].live && (r->features[i].lighting_slots >> slot & 1)) return feature_handle(r, i);
  return 0;
}

// Sets the texture of an output declared when the feature was added and rebinds it at once in the
// materials that use it. A stale handle is ignored; an undeclared name is logged.
void renderer_feature_publish(RendererState* r, u32 handle, const char* output, GpuTexture texture) {
  QX_ASSERTF(!r->inside_draw_frame || r->recording_feature >= 0, "renderer_feature_publish: during draw_frame only from a record fn");
  RendererFeatureRecord* f = renderer_feature_get(r, handle);
  if (!f) return;
  u32 h = renderer_fnv1a32(output ? output : "");
  for (u32 k = 0; k < f->output_count; k++)
    if (f->outputs[k].name_hash == h) {
      // Remembered so that remove_live_feature knows to rebind the materials.
      f->outputs[k].published = texture;
      renderer_rebind_texture_in_materials(r, h, (u8)f->outputs[k].texture_kind, texture);
      return;
    }
  LOG_ERROR(RCH, "renderer_feature_publish: feature % declares no output %", f->name, output ? output : "");
}

// Records each name once by hash, with its own copy of the text, so the caller's string may go
// away. Null and empty names are ignored.
void renderer_register_buffer_name(RendererState* r, const char* name) {
  if (!name || !name[0]) return;
  u32 h = renderer_fnv1a32(name);
  for (u32 i = 0; i < r->buffer_name_count; i++)
    if (r->buffer_names[i].hash == h) return;
  if (r->buffer_name_count == r->buffer_name_capacity) {
    u32 cap = r->buffer_name_capacity ? r->buffer_name_capacity * 2 : 8;
    r->buffer_names = (decltype(r->buffer_names))r->allocator.realloc(r->allocator.ctx, r->buffer_names, (u64)cap * sizeof(*r->buffer_names), 0);
    r->buffer_name_capacity = cap;
  }
  u64 n = strlen(name);
  char* copy = (char*)r->allocator.alloc(r->allocator.ctx, n + 1, 1, 0);
  memcpy(copy, name, n + 1);
  r->buffer_names[r->buffer_name_count].hash = h;
  r->buffer_names[r->buffer_name_count].name = copy;
  r->buffer_name_count++;
}

// Unlike texture outputs, buffers need no declaration: the first publish under a name takes an
// entry, later ones replace its handle in place and do not count towards the limit.
void renderer_feature_publish_buffer(RendererState* r, u32 handle, const char* name, u64 buffer) {
  RendererFeatureRecord* f = renderer_feature_get(r, handle);
  if (!f) return;
  u32 h = renderer_fnv1a32(name ? name : "");
  for (u32 k = 0; k < f->buffer_count; k++)
    if (f->buffers[k].name_hash == h) {
      f->buffers[k].buffer = buffer;
      return;
    }
  if (f->buffer_count == RENDERER_MAX_FEATURE_BUFFERS) {
    LOG_ERROR(RCH, "renderer_feature_publish_buffer: feature % publishes more than % buffers", f->name, RENDERER_MAX_FEATURE_BUFFERS);
    return;
  }
  f->buffers[f->buffer_count].name_hash = h;
  f->buffers[f->buffer_count].buffer = buffer;
  f->buffer_count++;
  renderer_register_buffer_name(r, name);
}

void renderer_feature_publish_buffer_entry(RendererState* r, u32 handle, const char* name, u64 buffer) {
  renderer_feature_publish_buffer(r, handle, name, buffer);
}

u64 renderer_find_published_buffer(RendererState* r, u32 name_hash) {
  for (u32 i = 0; i < r->feature_count; i++) {
    const RendererFeatureRecord* f = &r->features[i];
    if (!f->live) continue;
    for (u32 k = 0; k < f->buffer_count; k++)
      if (f->buffers[k].name_hash == name_hash && (f->buffers[k].buffer >> 32)) return f->buffers[k].buffer;
  }
  for (u32 i = 0; i < r->fallback_buffer_hash_count; i++)
    if (r->fallback_buffer_hashes[i] == name_hash) return r->fallback_buffer;
  // A feature's buffer that the lit programs read while the feature is off (the probes' SH, the
  // clusters' lists): the neutral buffer, read only where the feature's block says there is data.
  for (u32 i = 0; i < r->neutral_storage_count; i++)
    if (r->neutral_storage_names[i] == name_hash && r->neutral_storage) return r->neutral_storage;
  return 0;
}

void renderer_feature_require(RendererState* r, u32 handle, const GpuPipeline* pipelines, u32 count, const GpuComputePipeline* compute,
                              u32 compute_count) {
  QX_ASSERTF(!r->inside_draw_frame, "renderer_feature_require: must not be called during draw_frame");
  QX_ASSERTF(count <= RENDERER_MAX_REQUIRED_PIPELINES && compute_count <= RENDERER_MAX_REQUIRED_PIPELINES,
             "renderer_feature_require: at most % pipelines of each kind", RENDERER_MAX_REQUIRED_PIPELINES);
  RendererFeatureRecord* f = renderer_feature_get(r, handle);
  if (!f) return;
  // The arrays are kept by pointer and read at each activation, so they must stay valid while the
  // feature is registered or until the next call here. A handle the owner changes in them is seen
  // without a new call.
  f->required_pipelines = pipelines;
  f->required_pipeline_count = count;
  f->required_compute = compute;
  f->required_compute_count = compute_count;
  // A feature switched off by a failed pipeline gets another try at the next activation.
  f->disabled = 0;
}

// Pipelines are made synchronously by the GPU layer: a handle that exists is ready, a null one
// failed.
static u32 pipeline_status(u64 handle) { return handle >> 32 ? 1 : 2; }

// Recomputes the per-phase counts, the depth masks and each feature's active flag from nothing, so
// no result carries over except disabled.
void renderer_feature_activate(RendererState* r) {
  memset(r->phase_active, 0, sizeof(r->phase_active));
  r->shadow_feature_count = 0;
  r->depth_reading_phases = 0;
  r->depth_r32f_phases = 0;
  for (u32 i = 0; i < r->feature_count; i++) {
    RendererFeatureRecord* f = &r->features[i];
    if (!f->live || f->disabled) continue;
    f->active = 0;
    bool failed = false, compiling = false;
    for (u32 k = 0; k < f->required_pipeline_count; k++) {
      u32 s = pipeline_status(f->required_pipelines[k]);
      failed |= s == 2;
      compiling |= s == 0;
    }
    for (u32 k = 0; k < f->required_compute_count; k++) {
      u32 s = pipeline_status(f->required_compute[k]);
      failed |= s == 2;
      compiling |= s == 0;
    }
    if (failed) {
      // Stays set until renderer_feature_require clears it, so the error is logged once and not at
      // every activation.
      f->disabled = 1;
      LOG_ERROR(RCH, "renderer: feature % disabled: a required pipeline failed", f->name);
      continue;
    }
    // Not ready is no failure: the feature sits this activation out and is asked again at the
    // next.
    if (compiling || (f->ready && !f->ready(f->user_data))) continue;
    f->active = 1;
    for (u32 ph = 0; ph < RENDERER_PHASE_COUNT; ph++) {
      if (!f->record[ph]) continue;
      r->phase_active[ph]++;
      // One bit per phase: a feature that records at phases 2 and 5 and reads scene depth sets
      // 0x24.
      if (f->reads & RENDERER_RESOURCE_SCENE_DEPTH) r->depth_reading_phases |= 1u << ph;
      if (f->reads & RENDERER_RESOURCE_DEPTH_R32F) r->depth_r32f_phases |= 1u << ph;
    }
    if (f->record[RENDERER_PHASE_SHADOW]) r->shadow_feature_count++;
  }
}

// Delivers the current level once to each live feature marked as pending, so several level changes
// between two flushes reach it as one call with the last level.
void renderer_flush_quality_changes(RendererState* r) {
  for (u32 i = 0; i < r->feature_count; i++) {
    RendererFeatureRecord* f = &r->features[i];
    if (!f->live || !f->quality_pending) continue;
    // Cleared before the callback, so a mark made during it survives to the next flush.
    f->quality_pending = 0;
    if (f->quality_changed) f->quality_changed(r, r->quality_level, f->user_data);
  }
}
