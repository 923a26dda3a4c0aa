// Submesh instances: creation with the instance's 64-byte draw-data record, its side arrays and
// its draw template; destruction; the material, transform, visibility, shadow, sort-priority and
// projection-override setters; and the static-shadow hook, called on the first lane only (other
// lanes queue their boxes until the lanes meet).
#include <math.h>
#include <string.h>

#include "engine/rendering/renderer_internal.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

// Builds, edits and tears down submesh instances whose state is spread over a handle array, four
// per-slot side arrays and a 64-byte draw record. The low 32 bits of an instance handle are the
// slot that indexes all of these, so the setters first check the handle and then address the side
// data by slot. Creation takes the palette, draw template, handle and transform range in turn,
// then packs the draw record from them; destruction gives them back and frees the handle last.
// Changes to an instance that is both a static and a casting one also report its world box, so
// cached shadows there can be redrawn.
static constexpr u32 NONE = 0xFFFFFFFFu;
// Reserve size of one lane's box arena: 64 MiB, room for about 2.8 million boxes of 24 bytes.
static constexpr u64 SHADOW_BOX_RESERVE = 64ull << 20;

// ---- tables ------------------------------------------------------------------------------------

RendererInstanceTables* renderer_instance_tables(RendererState* r) {
  // The tables are made on the first call and returned unchanged afterwards, so callers need no
  // separate set-up step.
  if (r->instance_state) return r->instance_state;
  Allocator* a = &r->allocator;
  RendererInstanceTables* t = (RendererInstanceTables*)a->alloc(a->ctx, sizeof(RendererInstanceTables), 64, 1);
  const RendererPoolPlan* o = &r->plan;
  u32 si = (u32)o->si, mo = (u32)o->mo, mi = (u32)o->mi;
  // The first capacity is the planned maximum when that is 1 to 63, otherwise 64: a plan of 10
  // starts at 10, while plans of 1000 and 0 both start at 64. The plan's own number is passed on
  // as the maximum.
  handle_array_init(&t->submesh_instances, si < 64 && si ? si : 64, si, a);
  handle_array_init(&t->models, mo < 16 && mo ? mo : 16, mo, a);
  handle_array_init(&t->model_instances, mi < 64 && mi ? mi : 64, mi, a);
  if (o->instance_entries) t->table_units = (u64*)a->alloc(a->ctx, 8 * o->instance_entries, 16, 1);
  // One bit per slot in 64-bit words, plus a spare word: 100 slots need 2 words and get 3. With a
  // plan of 0 the spare word still covers the 64 slots the handle array starts with.
  t->override_bits = (u64*)a->alloc(a->ctx, 8 * ((o->si + 63) / 64) + 8, 16, 1);
  r->instance_state = t;
  return t;
}

// A thread without a context counts as the first lane, so code outside any lane group calls the
// hook directly.
static bool on_first_lane(void) {
  ThreadContext* c = tctx_get();
  return c == nullptr || c->group_lane == 0;
}

// Tells the static shadow cache that a box must be drawn again.
void renderer_static_shadow_box(RendererState* r, const f32 box[6]) {
  if (!r->shadow_provider.static_changed) return;
  if (on_first_lane()) {
    r->shadow_provider.static_changed(r->shadow_provider.user, box);
    return;
  }
  // Other lanes come here, and the tables must already exist because this path does not create
  // them. The lane number indexes a 128-entry array, so it must stay below 128. A lane appends to
  // its own arena, which is why no lock is taken.
  RendererInstanceTables* t = r->instance_state;
  u32 lane = tctx_get()->group_lane;
  if (!t->shadow_boxes[lane]) t->shadow_boxes[lane] = arena_create(SHADOW_BOX_RESERVE, 0);
  // 24 bytes at 4-byte alignment keep the boxes tightly packed; the drain relies on that when it
  // divides the used bytes by 24 and steps six floats at a time.
  f32* slot = (f32*)arena_alloc(t->shadow_boxes[lane], 24, 4, 0);
  memcpy(slot, box, 24);
}

// Must run while no lane is still queuing, since it reads and resets the arenas of all lanes.
// Boxes reach the hook in lane order, and within a lane in the order they were queued.
void renderer_drain_static_shadow_boxes(RendererState* r) {
  RendererInstanceTables* t = r->instance_state;
  if (!t) return;
  for (u32 lane = 0; lane < 128; lane++) {
    Arena* a = t->shadow_boxes[lane];
    if (!a) continue;
    u64 used = a->position;
    if (used == 0) continue;
    const f32* boxes = (const f32*)a->buffer;
    if (r->shadow_provider.static_changed)
      for (u64 k = 0; k < used / 24; k++) r->shadow_provider.static_changed(r->shadow_provider.user, boxes + 6 * k);
    // The arena is emptied even when no hook is set, so old boxes are not replayed later; the
    // arena itself is kept for the lane's next boxes.
    arena_reset(a);
  }
}

// ---- side arrays ---------------------------------------------------------------------------------

u64* renderer_instance_transform_alloc(RendererState* r, u32 slot) { return (u64*)r->slot_arrays[0] + slot; }
// Filled at creation. The transform setter writes the instance record and raises the dirty flag
// but leaves this copy alone, so the two can differ.
static RendererTransform* transform_copy(RendererState* r, u32 slot) { return (RendererTransform*)r->slot_arrays[1] + slot; }
// Six floats per slot, minimum corner then maximum. The untransformed box is kept so a new
// transform can start from it; boxing an already rotated world box again would make it grow with
// every change.
static f32* local_bounds(RendererState* r, u32 slot) { return (f32*)(r->slot_arrays[2] + 24ull * slot); }
const f32* renderer_instance_local_bounds(RendererState* r, u32 slot) { return local_bounds(r, slot); }
RendererInstanceSlotInfo* renderer_instance_slot_info(RendererState* r, u32 slot) {
  return (RendererInstanceSlotInfo*)(r->slot_arrays[3] + 24ull * slot);
}
// The slot-info accessor steps by a literal 24 bytes, so a change in the struct's size has to stop
// the build here.
static_assert(sizeof(RendererInstanceSlotInfo) == 24, "slot info");

// Handed to the material tables as a callback in instantiate, giving them a way from a slot to the
// instance's template index, which they can read or overwrite in place. An even generation marks a
// slot with no live instance, and gives null like a slot out of range. The record is found through
// the slot's index, because its position in items need not equal the slot number.
static u16* instance_template_of(RendererState* r, u32 slot) {
  RendererInstanceTables* t = r->instance_state;
  if (!t || slot >= t->submesh_instances.capacity) return nullptr;
  HandleSlot* s = &t->submesh_instances.slots[slot];
  if (!(s->generation & 1)) return nullptr;
  return &t->submesh_instances.items[s->index].draw_template;
}

// A slot's record as 16 words, in RendererDrawData order. The setters below patch single words by
// number: word 2 is material_offset and word 14 is flags, so reordering the struct would break
// them.
static u32* draw_words(RendererState* r, u32 slot) { return (u32*)gpu_staged_buffer_ptr(&r->draw_data) + 16ull * slot; }

// ---- the draw-data record ----------------------------------------------------------------------

u16 renderer_half_from_float(f32 v) {
  u32 b;
  memcpy(&b, &v, 4);
  u32 sign = (b >> 16) & 0x8000u;
  u32 e = (b >> 23) & 0xFFu;
  // The exponent bias drops from 127 to 15, a difference of 112. Magnitudes below 2^-14 would need
  // a subnormal half and become a signed zero instead.
  if (e <= 112) return (u16)sign;
  // From 65536 upwards the result is a signed infinity; a NaN, whose exponent field is 255, lands
  // here too.
  if (e >= 143) return (u16)(sign | 0x7C00u);
  // The low 13 mantissa bits are cut off, not rounded, so results lean towards zero. For 1.0 the
  // exponent field is 127, giving 15 << 10 = 0x3C00.
  return (u16)(sign | ((e - 112) << 10) | ((b >> 13) & 0x3FFu));
}

// Packs the vertex format into bits 0-5 of the draw flags. Bit 3 appears only together with bit 2:
// a range with a second UV set and f16 colors gives 2 + 4 + 8 = 14.
u32 submesh_vertex_layout_bits(const GeometryRange* g) {
  u32 bits = 0;
  if (g->joint_index_bits == 16) bits |= 1u;
  if (g->has_uv1) bits |= 2u;
  if (g->has_colors) bits |= 4u;
  if (g->has_colors && g->colors_f16) bits |= 8u;
  if (g->has_aux) bits |= 16u;
  if (g->has_outline_normals) bits |= 32u;
  return bits;
}

void renderer_pack_draw_data(RendererDrawData* out, const RendererSubmesh* s, const RendererMaterial* m, u32 transform_offset,
                             u32 palette_offset) {
  // The box written here is the submesh range's own, not the bounds a descriptor may supply; those
  // affect the instance's local and world boxes instead.
  const GeometryRange* g = &s->range;
  out->vertex_base = g->vertex_range.offset;
  out->vertex_stride = g->vertex_stride;
  out->material_offset = m ? m->buffer_view.offset : 0;
  out->palette_offset = palette_offset;
  const f32 lo[3] = {g->bounds.min.x, g->bounds.min.y, g->bounds.min.z};
  const f32 hi[3] = {g->bounds.max.x, g->bounds.max.y, g->bounds.max.z};
  for (u32 k = 0; k < 3; k++) {
    out->box_min[k] = lo[k];
    // The record stores minimum and size, not minimum and maximum.
    out->box_extent[k] = hi[k] - lo[k];
  }
  out->uv_min = (u32)renderer_half_from_float(g->uv_min[0]) | (u32)renderer_half_from_float(g->uv_min[1]) << 16;
  out->uv_extent = (u32)renderer_half_from_float(g->uv_extent[0]) | (u32)renderer_half_from_float(g->uv_extent[1]) << 16;
  out->blendshape_data = NONE;
  out->blendshape_weights = 0;
  // The top byte opens all decal layers, and the projection-override bit starts clear. That
  // matches the slot's bit in override_bits because destruction clears it before the slot can be
  // used again.
  out->flags = submesh_vertex_layout_bits(g) | 0xFF000000u;
  out->transform_offset = transform_offset;
}

// ---- the box rule --------------------------------------------------------------------------------

// The rotation matrix of a quaternion of any length (2 / |q|^2 scales the products, so a scaled
// quaternion gives the same rotation); a zero quaternion gives the identity.
void renderer_rotation_matrix(const f32 q[4], f32 m[3][3]) {
  f32 x = q[0], y = q[1], z = q[2], w = q[3];
  f32 n = x * x + y * y + z * z + w * w;
  f32 s = n > 0.0f ? 2.0f / n : 0.0f;
  // Indexed m[row][column] for column vectors. For q = (0, 0, 1, 1), n is 2 and s is 1, so m[0][0]
  // = 0, m[0][1] = -1 and m[1][0] = 1: a quarter turn about z that takes x to y.
  m[0][0] = 1 - s * (y * y + z * z), m[0][1] = s * (x * y - z * w), m[0][2] = s * (x * z + y * w);
  m[1][0] = s * (x * y + z * w), m[1][1] = 1 - s * (x * x + z * z), m[1][2] = s * (y * z - x * w);
  m[2][0] = s * (x * z - y * w), m[2][1] = s * (y * z + x * w), m[2][2] = 1 - s * (x * x + y * y);
}

// Finds the tight axis-aligned box without transforming eight corners: each world axis starts at
// the position, and each local axis adds its smaller product to the low end and its larger one to
// the high end. Picking by comparison also handles negative scale. With position 5, one factor of
// -2 and a local span of -1 to 3, the products are 2 and -6, giving -1 to 7.
void renderer_transform_box(const RendererTransform* t, const f32 local[6], f32 out[6]) {
  f32 m[3][3];
  renderer_rotation_matrix(t->rotation, m);
  for (u32 i = 0; i < 3; i++) {
    f32 lo = t->position[i], hi = t->position[i];
    for (u32 j = 0; j < 3; j++) {
      f32 mij = m[i][j] * t->scale[j];
      f32 a = mij * local[j], b = mij * local[3 + j];
      lo += a < b ? a : b;
      hi += a < b ? b : a;
    }
    out[i] = lo;
    out[3 + i] = hi;
  }
}

// When all three scales are zero the whole record is replaced, position and rotation included, so
// a zero-filled descriptor gives a unit transform at the origin. One nonzero axis is enough to
// keep the transform as given.
static void fix_identity(RendererTransform* t) {
  if (t->scale[0] == 0.0f && t->scale[1] == 0.0f && t->scale[2] == 0.0f) {
    *t = RendererTransform{};
    t->rotation[3] = 1.0f;
    t->scale[0] = t->scale[1] = t->scale[2] = 1.0f;
  }
}

// A pipeline index outside the entry table counts as opaque.
static u32 entry_transparent(RendererState* r, const RendererMaterial* m) {
  return m->pipeline_index < r->pipeline_entry_count ? r->pipeline_entries[m->pipeline_index].transparent : 0;
}

// ---- palettes ------------------------------------------------------------------------------------

u32 renderer_palette_double_buffered(RendererState* r) { return r->plan.palette_entries > r->plan.palette_slots; }

// Identity matrices into both copies of the palette (the second only when double-buffered).
void renderer_palette_write_identity(RendererState* r, u32 offset, u32 count) {
  if (!count) return;
  TempScope scope;
  temp_scope_begin(&scope, tctx_scratch_arena(nullptr));
  // A matrix is 12 floats, 48 bytes, with its diagonal at 0, 5 and 10. The loop writes nothing
  // else, so the other elements depend on the memory arriving zeroed.
  f32* m = (f32*)arena_alloc(scope.arena, 48ull * count, 16, 1);
  for (u32 k = 0; k < count; k++) m[12 * k] = m[12 * k + 5] = m[12 * k + 10] = 1.0f;
  gpu_stream_buffer_write(&r->bone_palette, offset, m, count);
  // The second copy lies palette_slots entries after the first: with 1000 slots, offset 40 is
  // repeated at 1040.
  if (renderer_palette_double_buffered(r)) gpu_stream_buffer_write(&r->bone_palette, offset + (u32)r->plan.palette_slots, m, count);
  temp_scope_end(&scope);
}

// ---- creation ------------------------------------------------------------------------------------

u64 instantiate(RendererState* r, const RendererSubmeshInstanceDesc* desc, const u64* shared_transform) {
  RendererInstanceTables* t = renderer_instance_tables(r);
  RendererSubmesh* sub = handle_array_get(&r->submeshes, desc->submesh);
  QX_ASSERTF(sub, "instantiate: invalid submesh handle");
  // Destruction frees a palette whenever bone_count is nonzero, so a borrower must have a count of
  // zero or it would free the lender's range.
  QX_ASSERTF(!(desc->bone_count && desc->borrowed_palette), "instantiate: an instance owns its palette or borrows one, not both");
  // The upper half of a handle is its generation; zero there selects the submesh's material.
  u64 material = (desc->material >> 32) ? desc->material : sub->material;
  MaterialHandleRecord* entry = renderer_material_entry(r, material);
  RendererMaterial* m = entry ? handle_array_get(&r->materials.data, entry->data) : nullptr;
  QX_ASSERTF(m, "instantiate: no valid material");
  const u64 data = entry->data;
  RendererSubmeshInstance rec = {};
  rec.transform = desc->transform;
  fix_identity(&rec.transform);
  u8 flags = RENDERER_INSTANCE_TRANSFORM_DIRTY | RENDERER_INSTANCE_VISIBLE;
  if (entry_transparent(r, m)) flags |= RENDERER_INSTANCE_TRANSPARENT;
  if (shared_transform) flags |= RENDERER_INSTANCE_SHARED_TRANSFORM;
  // While shadows are disabled both shadow requests are dropped here, so the instance is not
  // recorded as a caster.
  if (r->shadows_enabled && desc->static_shadow) flags |= RENDERER_INSTANCE_STATIC_SHADOW;
  if (r->shadows_enabled && desc->casts_shadow) flags |= RENDERER_INSTANCE_CASTS_SHADOW;
  f32 local[6];
  if (desc->bounds) memcpy(local, desc->bounds, 24);
  else {
    const aabb& b = sub->range.bounds;
    const f32 box[6] = {b.min.x, b.min.y, b.min.z, b.max.x, b.max.y, b.max.z};
    memcpy(local, box, 24);
  }
  u32 palette = NONE, node = 0;
  if (desc->bone_count) {
    OffsetAllocation pa = oa_alloc(&r->palette_cpu, desc->bone_count);
    bone_palette_check_alloc(r, pa, desc->bone_count);
    // The allocation's low half is the offset that the draw record uses and the high half is the
    // node; both are stored because freeing needs them joined again.
    palette = (u32)pa;
    node = (u32)(pa >> 32);
    renderer_palette_write_identity(r, palette, desc->bone_count);
  } else if (desc->borrowed_palette) {
    // The lender's offset is copied once, so a later change to the value behind the pointer does
    // not reach this instance.
    palette = *desc->borrowed_palette;
  }
  f32 world[6];
  renderer_transform_box(&rec.transform, local, world);
  memcpy(rec.world_min, world, 12);
  memcpy(rec.world_max, world + 3, 12);
  rec.draw_template = renderer_acquire_draw_template(r, data, m, sub->range.index_range.offset, sub->range.index_count);
  rec.flags = flags;
  rec.pass_mask = 0xFF;
  rec.shadow_bits = 0x0F;
  rec.view_mask = desc->view_mask ? desc->view_mask : 1;
  // A maximum of 0 means none was planned, and the current capacity then serves as the limit.
  u32 limit = t->submesh_instances.max_capacity ? t->submesh_instances.max_capacity : t->submesh_instances.capacity;
  QX_ASSERTF(t->submesh_instances.count < limit, "renderer: submesh instance count exceeds max_submesh_instances");
  u64 h = handle_array_alloc(&t->submesh_instances, &rec);
  u32 slot = (u32)h;
  // 0xC0 is STATIC_SHADOW | CASTS_SHADOW; both must be set. A new instance starts visible, so
  // visibility needs no test.
  if ((flags & 0xC0) == 0xC0) renderer_static_shadow_box(r, world);
  *transform_copy(r, slot) = rec.transform;
  memcpy(local_bounds(r, slot), local, 24);
  RendererInstanceSlotInfo* info = renderer_instance_slot_info(r, slot);
  *info = RendererInstanceSlotInfo{};
  info->submesh = desc->submesh;
  info->palette_offset = palette;
  info->bone_count = desc->bone_count;
  info->palette_node = node;
  info->sort_priority = desc->sort_priority;
  // Links the material handle itself, not its data handle; this is the value the material getter
  // returns.
  renderer_link_instance_material(r, material, slot);
  r->materials.instance_template = instance_template_of;
  u64* ta = renderer_instance_transform_alloc(r, slot);
  // The shared range still belongs to whoever supplied it; the SHARED_TRANSFORM flag set above
  // keeps destruction from freeing it.
  if (shared_transform) *ta = *shared_transform;
  else {
    OffsetAllocation a = oa_alloc(&r->transform_ranges, 12);
    QX_ASSERTF(a != OA_NO_SPACE, "renderer: transform pool overflow (bump max_transform_records)");
    *ta = a;
    // The buffer must reach the end of the new range: an allocation at offset 24 needs 36 entries.
    gpu_stream_buffer_ensure_count(&r->transforms, (u32)a + 12);
  }
  // The buffer has to hold this slot before draw_words computes an address in it.
  gpu_staged_buffer_ensure(&r->draw_data, slot + 1);
  RendererDrawData dd;
  renderer_pack_draw_data(&dd, sub, m, (u32)*ta, palette);
  memcpy(draw_words(r, slot), &dd, 64);
  gpu_staged_buffer_mark_dirty(&r->draw_data, slot, 1);
  return h;
}

u64 renderer_instantiate_submesh(RendererState* r, const RendererSubmeshInstanceDesc* desc) { return instantiate(r, desc, nullptr); }

RendererSubmeshInstance* renderer_get_submesh_instance(RendererState* r, u64 handle) {
  return r->instance_state ? handle_array_get(&r->instance_state->submesh_instances, handle) : nullptr;
}

static void set_override_bit(RendererState* r, u32 slot, u32 v) {
  RendererInstanceTables* t = r->instance_state;
  u64 bit = 1ull << (slot & 63);
  u64* w = &t->override_bits[slot >> 6];
  // Leaving early when nothing changes keeps override_count equal to the number of set bits, and
  // makes the toggle below correct, since it flips the bit whatever its value.
  if (((*w & bit) != 0) == (v != 0)) return;
  *w ^= bit;
  if (v) t->override_count++;
  else t->override_count--;
  u32* d = draw_words(r, slot);
  if (v) d[14] |= RENDERER_DRAW_PROJECTION_OVERRIDE;
  else d[14] &= ~RENDERER_DRAW_PROJECTION_OVERRIDE;
  gpu_staged_buffer_mark_dirty(&r->draw_data, slot, 1);
}

void renderer_destroy_submesh_instance(RendererState* r, u64 handle) {
  RendererSubmeshInstance* s = renderer_get_submesh_instance(r, handle);
  if (!s) return;
  u32 slot = (u32)handle;
  // Reported while the record still holds its world box, so the area the shadow covered can be
  // redrawn without it.
  if ((s->flags & (RENDERER_INSTANCE_VISIBLE | 0xC0)) == (RENDERER_INSTANCE_VISIBLE | 0xC0)) {
    const f32 box[6] = {s->world_min[0], s->world_min[1], s->world_min[2], s->world_max[0], s->world_max[1], s->world_max[2]};
    renderer_static_shadow_box(r, box);
  }
  if (!(s->flags & RENDERER_INSTANCE_SHARED_TRANSFORM)) {
    u64* ta = renderer_instance_transform_alloc(r, slot);
    if (*ta != OA_NO_SPACE) oa_free(&r->transform_ranges, *ta);
    *ta = OA_NO_SPACE;
  }
  RendererInstanceSlotInfo* info = renderer_instance_slot_info(r, slot);
  if (info->bone_count) {
    // Rebuilds the allocation value from its two halves, node high and offset low.
    oa_free(&r->palette_cpu, (u64)info->palette_node << 32 | info->palette_offset);
    info->bone_count = 0;
  }
  renderer_release_draw_template(r, s->draw_template);
  renderer_material_unlink_instance(r, slot);
  // Clears the bit and lowers the count, so the slot's next instance does not inherit the
  // override.
  set_override_bit(r, slot, 0);
  // Comes last because the steps above still read the record through s.
  handle_array_free(&r->instance_state->submesh_instances, handle);
}

u64 renderer_submesh_instance_get_material(RendererState* r, u64 handle) {
  if (!renderer_get_submesh_instance(r, handle)) return 0;
  return ((const u64*)r->instance_materials[0])[(u32)handle];
}

void renderer_submesh_instance_set_material(RendererState* r, u64 handle, u64 material) {
  RendererSubmeshInstance* s = renderer_get_submesh_instance(r, handle);
  MaterialHandleRecord* entry = s ? renderer_material_entry(r, material) : nullptr;
  RendererMaterial* m = entry ? handle_array_get(&r->materials.data, entry->data) : nullptr;
  // A dead instance, an invalid material or an instance without a template leaves everything as it
  // was.
  if (!m || s->draw_template >= r->materials.template_count) return;
  u32 slot = (u32)handle;
  // Copied by value, so the index range stays readable whatever acquiring a template does to the
  // array. The range carries over because the submesh does not change.
  const RendererDrawTemplate old = r->materials.templates[s->draw_template];
  // The new template is acquired before the old one is released, so one that serves both materials
  // stays held throughout.
  u16 fresh = renderer_acquire_draw_template(r, entry->data, m, old.first_index, old.index_count);
  renderer_release_draw_template(r, s->draw_template);
  s->draw_template = fresh;
  if (((const u64*)r->instance_materials[0])[slot] != material) {
    renderer_material_unlink_instance(r, slot);
    renderer_link_instance_material(r, material, slot);
  }
  // The new material may use a pipeline of the other kind, so the transparent flag is worked out
  // again.
  s->flags = (u8)((s->flags & ~RENDERER_INSTANCE_TRANSPARENT) | (entry_transparent(r, m) ? RENDERER_INSTANCE_TRANSPARENT : 0));
  draw_words(r, slot)[2] = m->buffer_view.offset;
  gpu_staged_buffer_mark_dirty(&r->draw_data, slot, 1);
}

static void instance_box(const RendererSubmeshInstance* s, f32 box[6]) {
  memcpy(box, s->world_min, 12);
  memcpy(box + 3, s->world_max, 12);
}

static bool static_caster(const RendererSubmeshInstance* s) { return (s->flags & 0xC0) == 0xC0; }

void renderer_submesh_instance_set_transform(RendererState* r, u64 handle, const RendererTransform* t) {
  RendererSubmeshInstance* s = renderer_get_submesh_instance(r, handle);
  // The comparison is bytewise: an identical transform costs nothing more, while 0.0 against -0.0
  // counts as a change.
  if (!s || !t || memcmp(&s->transform, t, sizeof(*t)) == 0) return;
  f32 box[6];
  const bool caster = static_caster(s);
  if (caster) {
    instance_box(s, box);
    // A moving static caster reports two boxes: the old one here, before it is overwritten, to
    // remove its shadow, and the new one below to draw it in its new place.
    renderer_static_shadow_box(r, box);
  }
  s->transform = *t;
  renderer_transform_box(t, local_bounds(r, (u32)handle), box);
  memcpy(s->world_min, box, 12);
  memcpy(s->world_max, box + 3, 12);
  if (caster) renderer_static_shadow_box(r, box);
  s->flags |= RENDERER_INSTANCE_TRANSFORM_DIRTY;
}

void renderer_submesh_instance_set_visible(RendererState* r, u64 handle, u32 v) {
  RendererSubmeshInstance* s = renderer_get_submesh_instance(r, handle);
  if (!s) return;
  const bool was = (s->flags & RENDERER_INSTANCE_VISIBLE) != 0;
  // Any nonzero v means visible, so the old state is compared with v != 0; repeating the current
  // state reports no box.
  if (was != (v != 0) && static_caster(s)) {
    f32 box[6];
    instance_box(s, box);
    renderer_static_shadow_box(r, box);
  }
  s->flags = (u8)(v ? s->flags | RENDERER_INSTANCE_VISIBLE : s->flags & ~RENDERER_INSTANCE_VISIBLE);
}

void renderer_submesh_instance_set_casts_shadow(RendererState* r, u64 handle, u32 v) {
  RendererSubmeshInstance* s = renderer_get_submesh_instance(r, handle);
  if (!s) return;
  u8 bit = (v && r->shadows_enabled) ? RENDERER_INSTANCE_CASTS_SHADOW : 0;
  if ((s->flags & RENDERER_INSTANCE_CASTS_SHADOW) == bit) return;
  s->flags = (u8)((s->flags & ~RENDERER_INSTANCE_CASTS_SHADOW) | bit);
  // Switching casting on or off both alter the cached shadow, so the box is reported either way,
  // provided the instance is static.
  if (s->flags & RENDERER_INSTANCE_STATIC_SHADOW) {
    f32 box[6];
    instance_box(s, box);
    renderer_static_shadow_box(r, box);
  }
}

void renderer_submesh_instance_set_hidden_shadow(RendererState* r, u64 handle, u32 v) {
  RendererSubmeshInstance* s = renderer_get_submesh_instance(r, handle);
  if (!s) return;
  u8 bit = v ? 0x80 : 0;
  if ((s->shadow_bits & 0x80) == bit) return;
  // The hidden-shadow bit matters to the cache while the instance is invisible, so a visible one
  // changes the bit without a report.
  if (!(s->flags & RENDERER_INSTANCE_VISIBLE) && static_caster(s)) {
    f32 box[6];
    instance_box(s, box);
    renderer_static_shadow_box(r, box);
  }
  s->shadow_bits = (u8)((s->shadow_bits & 0x7F) | bit);
}

void renderer_submesh_instance_set_static_shadow(RendererState* r, u64 handle, u32 v) {
  RendererSubmeshInstance* s = renderer_get_submesh_instance(r, handle);
  if (!s) return;
  u8 bit = (v && r->shadows_enabled) ? RENDERER_INSTANCE_STATIC_SHADOW : 0;
  if ((s->flags & RENDERER_INSTANCE_STATIC_SHADOW) == bit) return;
  s->flags = (u8)((s->flags & ~RENDERER_INSTANCE_STATIC_SHADOW) | bit);
  // Any change of the static flag restarts the cascade record from zero, whether it was switched
  // on or off.
  s->static_cascades = 0;
  // The flag is already updated here, so testing for a static caster would miss the switch to
  // non-static; casting alone decides the report.
  if (s->flags & RENDERER_INSTANCE_CASTS_SHADOW) {
    f32 box[6];
    instance_box(s, box);
    renderer_static_shadow_box(r, box);
  }
}

void renderer_submesh_instance_set_sort_priority(RendererState* r, u64 handle, i16 v) {
  if (!renderer_get_submesh_instance(r, handle)) return;
  renderer_instance_slot_info(r, (u32)handle)->sort_priority = v;
}

void renderer_submesh_instance_set_projection_override(RendererState* r, u64 handle, u32 v) {
  if (!renderer_get_submesh_instance(r, handle)) return;
  set_override_bit(r, (u32)handle, v);
}

void renderer_submesh_instance_set_decal_layers(RendererState* r, u64 handle, u8 layers) {
  if (!renderer_get_submesh_instance(r, handle)) return;
  u32* d = draw_words(r, (u32)handle);
  // Replaces the top byte and keeps the low 24 bits, which hold the vertex layout and the
  // projection override: 0xFF000003 with layers 5 becomes 0x05000003.
  const u32 flags = (d[14] & 0x00FFFFFFu) | (u32)layers << 24;
  if (flags == d[14]) return;
  d[14] = flags;
  gpu_staged_buffer_mark_dirty(&r->draw_data, (u32)handle, 1);
}

u8 renderer_submesh_instance_decal_layers(RendererState* r, u64 handle) {
  // A dead handle reads as 0, the same answer as a live instance that takes no decals.
  if (!renderer_get_submesh_instance(r, handle)) return 0;
  return (u8)(draw_words(r, (u32)handle)[14] >> 24);
}

u32 renderer_taau_enabled(RendererState* r) { return r->render_mode == RENDERER_MODE_TAAU; }
u32 renderer_has_jitter_source(RendererState* r) { return r->jitter_fn != nullptr; }
