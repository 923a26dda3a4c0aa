// Blendshapes: a mesh record's targets decoded once into the data buffer as one vertex table per
// submesh with deltas (word k: the absolute word of vertex k's first delta entry; word
// vertex_count: the end) followed by their delta blocks (target, dx, dy, dz per entry, a vertex's
// entries in target order); and the weights pool from which every instance takes its weights in
// both halves of the weights buffer.
#include <string.h>

#include "engine/rendering/renderer_internal.h"
#include "lib/codec/codec_ans.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

// Turns a mesh's compressed blendshape targets into GPU tables and gives instances their ranges of
// weights. blendshapes_vtx decodes the target elements, counts the entries of each vertex, lays
// tables and entries out in one range of the data buffer and caches the result per mesh. Its
// handle goes to blendshapes_instance_create, which reserves one weight per target.
// blendshapes_set_weights then fills the half that blendshapes_set_half last selected, so the half
// has to be chosen first in a frame. The handle arrays and GPU buffers are created on first use.
#define RCH "rendering"

namespace {

// A missing allocator marks an array as not yet set up, so callers can run this every time before
// touching a handle.
void ready(RendererBlendshapeSystem* s) {
  if (!s->data.allocator) handle_array_init(&s->data, s->max_meshes, 0, s->allocator);
  if (!s->instances.allocator) handle_array_init(&s->instances, s->max_instances, 0, s->allocator);
}

// The body runs once, so the sizes in s must be final by the first call; later changes to them do
// not reach the buffers.
void make_buffers(RendererBlendshapeSystem* s) {
  if (s->buffers_made) return;
  GpuStagedBufferDesc d = {};
  d.kind = GPU_BUFFER_STORAGE;
  d.stride = 4;
  d.initial_count = (u32)s->data_initial;
  d.max_count = (u32)s->data_max;
  d.max_allocations = s->max_meshes;
  d.name = "blendshapes_vtx: data";
  d.allocator = s->allocator;
  d.raise_setting = "RendererInitDesc.blendshape.data_reserve_u32";
  gpu_staged_buffer_create(&s->data_buffer, &d);
  GpuStreamBufferDesc w = {};
  w.kind = GPU_BUFFER_STORAGE;
  w.stride = 4;
  // One slot per weight and two halves: 1000 total slots make 2000 words, with the second half
  // starting at word 1000.
  w.initial_count = 2 * s->total_slots;
  w.allocator = s->allocator;
  w.name = "blendshapes_vtx: weights";
  w.dirty_frames = 1;
  gpu_stream_buffer_create(&s->weights, &w);
  s->buffers_made = 1;
}

// Names the arena behind the output allocator, if there is one, so that the scratch arena can be a
// different one from where the results live.
Arena* lane_scratch(Allocator* out_allocator) {
  Arena* behind = out_allocator ? allocator_get_arena(out_allocator) : nullptr;
  return tctx_scratch_arena(behind);
}

struct Decoded {
  u32 target;
  BlendshapeDecodedTarget d;
};

}  // namespace

// The index and delta arrays come from the given allocator and outlive the call; only the buffer
// of quantized values is temporary. The few extra bytes keep each request above zero when n is 0.
BlendshapeDecodedTarget* blendshapes_decode_target(BlendshapeDecodedTarget* out, const BlendshapeTargetSubmesh* element,
                                                   Allocator* allocator) {
  u32 words[2];
  f32 box[6];
  const u8* streams[2];
  u32 lengths[2];
  mesh_blob_read_target_element(element, words, box, streams, lengths);
  const u32 n = words[1];
  out->affected_vertex_count = n;
  out->vertex_indices = (u16*)allocator->alloc(allocator->ctx, (u64)n * 2 + 2, 16, 1);
  out->deltas = (f32*)allocator->alloc(allocator->ctx, (u64)n * 12 + 4, 16, 1);
  Arena* scratch = lane_scratch(allocator);
  TempScope scope;
  temp_scope_begin(&scope, scratch);
  // Sized for the 3n values of the delta stream. The shorter index stream is decoded into it first
  // and must be used up before the second decode overwrites it.
  i16* q = (i16*)arena_alloc(scratch, (u64)n * 6 + 2, 16, 0);
  ans_decode_i16_scratch(streams[0], lengths[0], q, n, allocator);
  u16 index = 0;
  for (u32 k = 0; k < n; k++) {
    // The first value is an index and the later ones are steps from the previous index, wrapping
    // at 16 bits: 5, 3, -2 gives 5, 8, 6.
    index = (u16)(k ? index + (u16)q[k] : (u16)q[0]);
    out->vertex_indices[k] = index;
  }
  ans_decode_i16_scratch(streams[1], lengths[1], q, 3ull * n, allocator);
  const f32 A = (f32)(1.0 / 4095.0);
  // B equals 2048 / 4095, so A and B map -2048..2047 onto 0..1: -2048 gives 0 and 2047 gives 4095
  // / 4095 = 1.
  const f32 B = (f32)(0.5 + 0.5 / 4095.0);
  for (u64 i = 0; i < 3ull * n; i++) {
    u32 c = (u32)(i % 3);
    f32 t = (f32)q[i] * A + B;
    // The box holds three minimums, then three extents: with minimum -1 and extent 2, t = 0.75
    // becomes 0.5.
    out->deltas[i] = t * box[3 + c] + box[c];
  }
  temp_scope_end(&scope);
  return out;
}

// out_offsets needs room for one word per submesh. A mesh without targets returns 0 and leaves
// out_offsets untouched.
u64 blendshapes_vtx(RendererBlendshapeSystem* s, const MeshBlobAsset* mesh, u32* out_offsets) {
  const u32 targets = mesh_blob_target_count(mesh);
  if (!targets) return 0;
  ready(s);
  make_buffers(s);
  const u32 subs = mesh_blob_submesh_count(mesh);
  // The record's address is the key, so asking again for the same mesh returns the first handle
  // and its offsets without decoding anything.
  for (u32 i = 0; i < s->data.count; i++) {
    const BlendshapeData* d = &s->data.items[i];
    if (d->blob != mesh) continue;
    memcpy(out_offsets, d->table_offsets, (u64)d->submesh_count * 4);
    return handle_array_handle_at(&s->data, i);
  }
  ThreadContext* ctx = tctx_get();
  Arena* scratch = ctx ? ctx->temp[0] : tctx_fallback_arena();
  TempScope scope;
  temp_scope_begin(&scope, scratch);
  Allocator sa;
  // Decoded arrays go through sa into this arena, so the end of the scope releases them together
  // with the lists.
  arena_allocator(&sa, scratch);
  Decoded** lists = (Decoded**)arena_alloc(scratch, (u64)subs * sizeof(void*) + 8, 16, 1);
  u32* list_count = (u32*)arena_alloc(scratch, (u64)subs * 4 + 4, 16, 1);
  u32** counters = (u32**)arena_alloc(scratch, (u64)subs * sizeof(void*) + 8, 16, 1);
  u64* totals = (u64*)arena_alloc(scratch, (u64)subs * 8 + 8, 16, 1);
  u32* vcount = (u32*)arena_alloc(scratch, (u64)subs * 4 + 4, 16, 1);
  for (u32 m = 0; m < subs; m++) {
    u32 w[4];
    f32 f[10];
    mesh_blob_read_submesh(mesh_blob_submesh(mesh, m), w, f, nullptr, nullptr, nullptr);
    vcount[m] = w[2];
    lists[m] = (Decoded*)arena_alloc(scratch, (u64)targets * sizeof(Decoded) * 1 + 16, 16, 0);
    // Must start at zero, as must list_count and totals: the decoding loop only increments them.
    counters[m] = (u32*)arena_alloc(scratch, (u64)vcount[m] * 4 + 4, 16, 1);
  }
  // Lists hold at most one entry per element; a target may name a submesh more than once.
  u32* list_capacity = (u32*)arena_alloc(scratch, (u64)subs * 4 + 4, 16, 1);
  for (u32 m = 0; m < subs; m++) list_capacity[m] = targets;
  for (u32 t = 0; t < targets; t++) {
    u32 elements = 0;
    mesh_blob_target_element(mesh, t, 0, &elements);
    for (u32 e = 0; e < elements; e++) {
      u32 dummy;
      const BlendshapeTargetSubmesh* el = mesh_blob_target_element(mesh, t, e, &dummy);
      u32 w[2];
      f32 f[6];
      const u8* st[2];
      u32 len[2];
      mesh_blob_read_target_element(el, w, f, st, len);
      const u32 m = w[0];
      if (m >= subs) continue;
      // Capacity starts at one entry per target, so with 3 targets a fourth entry grows the list
      // to 6. The outgrown list stays in the arena until the scope ends.
      if (list_count[m] == list_capacity[m]) {
        Decoded* grown = (Decoded*)arena_alloc(scratch, (u64)list_capacity[m] * 2 * sizeof(Decoded), 16, 0);
        memcpy(grown, lists[m], (u64)list_count[m] * sizeof(Decoded));
        lists[m] = grown;
        list_capacity[m] *= 2;
      }
      Decoded* dst = &lists[m][list_count[m]++];
      dst->target = t;
      blendshapes_decode_target(&dst->d, el, &sa);
      for (u32 k = 0; k < dst->d.affected_vertex_count; k++) {
        u32 v = dst->d.vertex_indices[k];
        // The fill loop below repeats this test. Both must skip the same vertices, or the entries
        // would not fit the space counted here.
        if (v >= vcount[m]) continue;
        counters[m][v]++;
        totals[m]++;
      }
    }
  }
  u64 size = 0;
  for (u32 m = 0; m < subs; m++) {
    if (!totals[m]) continue;
    u32 most = 0;
    for (u32 v = 0; v < vcount[m]; v++) most = counters[m][v] > most ? counters[m][v] : most;
    // Only reported: the entries past the limit are still counted and stored.
    if (most > BLENDSHAPE_SHADER_TARGETS_PER_VERTEX)
      LOG_ERROR(RCH, "blendshapes: submesh % has a vertex moved by % targets; the shader applies the first %", m, most,
                BLENDSHAPE_SHADER_TARGETS_PER_VERTEX);
    // One word per vertex, one end word and four words per entry: 3 vertices with 2, 0 and 1
    // entries take 3 + 1 + 12 = 16 words.
    size += (u64)vcount[m] + 1 + 4 * totals[m];
  }
  u32 token = 0xFFFFFFFFu;
  u32 first = 0;
  if (size) first = gpu_staged_buffer_alloc(&s->data_buffer, (u32)size, &token);
  u32* words = (u32*)gpu_staged_buffer_ptr(&s->data_buffer);
  // Taken from the system's allocator because the cached record keeps this array after the scratch
  // scope has ended.
  u32* offsets = (u32*)s->allocator->alloc(s->allocator->ctx, (u64)subs * 4 + 4, 16, 1);
  // Runs on through both loops: first past the tables of all submeshes, then through their delta
  // blocks, so the order of submeshes must be the same in both.
  u64 at = first;
  for (u32 m = 0; m < subs; m++) {
    offsets[m] = 0xFFFFFFFFu;
    if (!totals[m]) continue;
    offsets[m] = (u32)at;
    at += (u64)vcount[m] + 1;
  }
  for (u32 m = 0; m < subs; m++) {
    if (!totals[m]) continue;
    u32 vc = vcount[m];
    u32* table = words ? words + offsets[m] : nullptr;
    u32* cursor = (u32*)arena_alloc(scratch, (u64)vc * 4 + 4, 16, 0);
    for (u32 v = 0; v < vc; v++) {
      // For those 3 vertices in a range starting at word 100, the table reads 104, 112, 112 and
      // the end word 116. Equal neighbours mean a vertex without entries.
      cursor[v] = (u32)at;
      if (table) table[v] = (u32)at;
      at += 4ull * counters[m][v];
    }
    if (table) table[vc] = (u32)at;
    if (!words) continue;
    // The list was filled target by target, so moving each vertex's cursor on by four words keeps
    // its entries in target order.
    for (u32 i = 0; i < list_count[m]; i++) {
      const Decoded* dd = &lists[m][i];
      for (u32 k = 0; k < dd->d.affected_vertex_count; k++) {
        u32 v = dd->d.vertex_indices[k];
        if (v >= vc) continue;
        u32* e = words + cursor[v];
        cursor[v] += 4;
        e[0] = dd->target;
        memcpy(e + 1, dd->d.deltas + 3ull * k, 12);
      }
    }
  }
  if (size) gpu_staged_buffer_mark_dirty(&s->data_buffer, first, (u32)size);
  temp_scope_end(&scope);
  memcpy(out_offsets, offsets, (u64)subs * 4);
  BlendshapeData rec = {mesh, subs, targets, offsets, token};
  return handle_array_alloc(&s->data, &rec);
}

// Returns 0 for a stale data handle, or if the GPU-written pool is absent or full. A full CPU pool
// is an assertion instead.
u64 blendshapes_instance_create(RendererBlendshapeSystem* s, u64 data, u32 gpu_written) {
  ready(s);
  BlendshapeData* d = handle_array_get(&s->data, data);
  if (!d) return 0;
  BlendshapeInstance inst = {};
  inst.data = data;
  inst.target_count = d->target_count;
  inst.gpu_written = gpu_written ? 1 : 0;
  inst.weights_allocation = ~0ull;
  if (gpu_written) {
    if (!s->has_gpu_weights) return 0;
    OffsetAllocation a = oa_alloc(&s->gpu_weights, d->target_count);
    if (a == OA_NO_SPACE) return 0;
    inst.weights_allocation = a;
    inst.weights_offset = oa_allocation_offset(a) + s->gpu_start;
  } else {
    OffsetAllocation a = oa_alloc(&s->cpu_weights, d->target_count);
    QX_ASSERTF(a != OA_NO_SPACE, "blendshapes: weights pool overflow (bump max_targets)");
    inst.weights_allocation = a;
    inst.weights_offset = oa_allocation_offset(a);
    if (d->target_count) {
      make_buffers(s);
      ThreadContext* ctx = tctx_get();
      Arena* scratch = ctx ? ctx->temp[0] : tctx_fallback_arena();
      TempScope scope;
      temp_scope_begin(&scope, scratch);
      // The range may have belonged to a freed instance, so both halves are cleared and no old
      // weights show before the first blendshapes_set_weights.
      f32* zeros = (f32*)arena_alloc(scratch, (u64)d->target_count * 4, 16, 1);
      gpu_stream_buffer_write(&s->weights, inst.weights_offset, zeros, d->target_count);
      gpu_stream_buffer_write(&s->weights, s->total_slots + inst.weights_offset, zeros, d->target_count);
      temp_scope_end(&scope);
    }
  }
  return handle_array_alloc(&s->instances, &inst);
}

void blendshapes_instance_free(RendererBlendshapeSystem* s, u64 instance) {
  ready(s);
  BlendshapeInstance* inst = handle_array_get(&s->instances, instance);
  if (!inst) return;
  // gpu_written tells which pool the range came from. The range goes back first, because inst
  // points into the array whose entry is freed next.
  if (inst->weights_allocation != ~0ull) oa_free(inst->gpu_written ? &s->gpu_weights : &s->cpu_weights, inst->weights_allocation);
  handle_array_free(&s->instances, instance);
}

void blendshapes_set_weights(RendererBlendshapeSystem* s, u64 instance, const f32* weights, u32 count) {
  ready(s);
  BlendshapeInstance* inst = handle_array_get(&s->instances, instance);
  if (!inst) return;
  if (inst->gpu_written) {
    LOG_ERROR(RCH, "blendshapes_set_weights: the instance's weights are GPU-written");
    return;
  }
  QX_ASSERTF(count == inst->target_count, "blendshapes_set_weights: count (%) != asset target_count (%)", count, inst->target_count);
  if (!count) return;
  make_buffers(s);
  // With 1000 total slots, half 1 and offset 40, the first weight lands in word 1040. The other
  // half keeps what it had.
  gpu_stream_buffer_write(&s->weights, s->half * s->total_slots + inst->weights_offset, weights, count);
}

// The mask lets a running frame counter be passed in: 6 selects half 0 and 7 selects half 1.
void blendshapes_set_half(RendererBlendshapeSystem* s, u32 half) { s->half = half & 1; }
