// Morph targets to coded blendshapes.
#include "engine/assets/model_import_blendshape.h"

#include <math.h>
#include <string.h>

#include "engine/assets/asset_blobs.h"
#include "engine/assets/model_import_internal.h"
#include "engine/assets/model_import_scene.h"
#include "lib/codec/codec_ans.h"
#include "lib/formats/formats_blob.h"
#include "lib/gltf/gltf.h"
#include "os/core/os_log.h"

// Turns glTF morph target position deltas into compact coded streams, then lays them out in the
// model blob. The first step runs per submesh: it collects the vertices a target moves, quantises
// their deltas and appends the coded result to a work list. The second step runs once that list is
// complete and regroups its entries by target, copying the streams into the blob. The list and its
// streams come from the caller's allocator and must live until the second step is done; the other
// buffers of the first step are scratch.
#define ACH "assets"

void import_encode_blendshapes(const GltfPrimitive* part, u32 submesh_index, const u32* remap, u32 V,
                               BlendshapeWorkList* work, Allocator* allocator) {
  ImportScratch sc;
  Allocator* s = import_scratch_begin(&sc, allocator);
  u32* movers = import_alloc<u32>(s, V);
  u32* moved = import_alloc<u32>(s, V, false);
  for (u32 t = 0; t < part->target_count; t++) {
    const GltfFloats* d = &part->targets[t].position;
    if (!d->count || !d->data) continue;
    u32 k = 0;
    f32 mn[3] = {1e30f, 1e30f, 1e30f}, mx[3] = {-1e30f, -1e30f, -1e30f};
    // The count is in floats, so a short delta array ends the walk early: with count 7, vertex 1
    // passes (5 < 7) and vertex 2 does not (8 < 7).
    for (u32 v = 0; v < V && (u64)3 * v + 2 < d->count; v++) {
      const f32* x = d->data + 3 * v;
      // Written as a negated test so that a NaN component does not count as movement.
      if (!(fabsf(x[0]) > 1e-7f || fabsf(x[1]) > 1e-7f || fabsf(x[2]) > 1e-7f)) continue;
      moved[k++] = v;
      movers[v]++;
      for (u32 c = 0; c < 3; c++) mn[c] = fminf(mn[c], x[c]), mx[c] = fmaxf(mx[c], x[c]);
    }
    if (!k) continue;
    f32 ext[3];
    // The floor keeps the division below finite when the moved vertices share one value on an
    // axis.
    for (u32 c = 0; c < 3; c++) ext[c] = fmaxf(mx[c] - mn[c], 1e-7f);
    i16* diffs = import_alloc<i16>(s, k, false);
    i16* q = import_alloc<i16>(s, (u64)k * 3, false);
    u16 prev = 0;
    for (u32 i = 0; i < k; i++) {
      u32 v = moved[i];
      u16 index = (u16)(remap ? remap[v] : v);
      // The difference wraps at 16 bits, so a running 16-bit sum restores the numbers even where
      // remap makes them fall: 5, 9, 3 is stored as 5, 4, -6.
      diffs[i] = (i16)(u16)(index - prev);
      prev = index;
      for (u32 c = 0; c < 3; c++) {
        f32 x = (d->data[3 * v + c] - mn[c]) / ext[c];
        x = fminf(fmaxf(x, 0.0f), 1.0f);
        // Maps 0..1 to -2047..2047: 0 gives -2047.5 and 1 gives 2047.5, both cut toward zero,
        // while 0.5 lands on 0.
        q[3 * i + c] = (i16)truncf(x * 4095.0f - 2048.0f + 0.5f);
      }
    }
    if (work->count == work->capacity) {
      u32 cap = work->capacity ? work->capacity * 2 : 8;
      BlendshapeWork* grown = import_alloc<BlendshapeWork>(allocator, cap);
      if (work->count) memcpy(grown, work->entries, (u64)work->count * sizeof(BlendshapeWork));
      work->entries = grown;
      work->capacity = cap;
    }
    BlendshapeWork* w = &work->entries[work->count++];
    w->submesh_index = submesh_index;
    w->target_index = t;
    w->moved_count = k;
    memcpy(w->delta_min, mn, 12);
    memcpy(w->delta_extent, ext, 12);
    // Sized for the worst case, since the coded length is known only after encoding. It comes from
    // the caller's allocator because the scratch ends with this function.
    w->index_stream = import_alloc<u8>(allocator, ans_encode_bound(k), false);
    w->index_size = (u32)ans_encode_i16(diffs, k, w->index_stream, s);
    w->delta_stream = import_alloc<u8>(allocator, ans_encode_bound(3ull * k), false);
    w->delta_size = (u32)ans_encode_i16(q, 3ull * k, w->delta_stream, s);
  }
  u32 most = 0;
  for (u32 v = 0; v < V; v++) most = movers[v] > most ? movers[v] : most;
  // This only reports the excess; the entries stay in the work list.
  if (most > BLENDSHAPE_MAX_TARGETS_PER_VERTEX)
    LOG_ERROR(ACH, "glb: submesh % has a vertex moved by % morph targets (max %): the shader would drop the rest",
              submesh_index, most, (u32)BLENDSHAPE_MAX_TARGETS_PER_VERTEX);
  import_scratch_end(&sc);
}

void import_write_blendshape_targets(BlobBuilder* b, BlobPtr* field, u32 t, char* const* names,
                                     const BlendshapeWork* work, u32 work_count, Allocator* allocator) {
  (void)allocator;
  // The type and size are set before the early return, so an empty field still says what it would
  // hold.
  field->type_size = sizeof(BlendshapeTarget);
  field->typehash = reflect_typehash("BlendshapeTarget");
  field->size = t * (u32)sizeof(BlendshapeTarget);
  if (!t) return;
  BlendshapeTarget* targets = (BlendshapeTarget*)blob_builder_alloc(b, t * (u32)sizeof(BlendshapeTarget), 4);
  blob_builder_record(b, &field->offset, targets);
  for (u32 j = 0; j < t; j++) {
    import_blob_string(b, &targets[j].name, names ? names[j] : nullptr);
    BlobPtr* subs = &targets[j].submeshes;
    subs->type_size = sizeof(BlendshapeTargetSubmesh);
    subs->typehash = reflect_typehash("BlendshapeTargetSubmesh");
    u32 count = 0;
    // Counted first so that the array is allocated once at its exact size; the filling loop below
    // must use the same test. A target that moves nothing keeps its name and an empty, typed list.
    for (u32 w = 0; w < work_count; w++) count += work[w].target_index == j;
    if (!count) continue;
    BlendshapeTargetSubmesh* out =
        (BlendshapeTargetSubmesh*)blob_builder_alloc(b, count * (u32)sizeof(BlendshapeTargetSubmesh), 4);
    subs->size = count * (u32)sizeof(BlendshapeTargetSubmesh);
    blob_builder_record(b, &subs->offset, out);
    u32 k = 0;
    for (u32 w = 0; w < work_count; w++) {
      const BlendshapeWork* e = &work[w];
      if (e->target_index != j) continue;
      BlendshapeTargetSubmesh* r = &out[k++];
      r->submesh_index = e->submesh_index;
      r->affected_vertex_count = e->moved_count;
      memcpy(r->delta_min, e->delta_min, 12);
      memcpy(r->delta_extent, e->delta_extent, 12);
      auto copy = [&](BlobPtr* dst, const u8* src, u32 size) {
        dst->type_size = 1;
        dst->typehash = reflect_typehash("u8");
        dst->size = size;
        if (!size) return;
        u8* bytes = (u8*)blob_builder_alloc(b, size, 1);
        memcpy(bytes, src, size);
        blob_builder_record(b, &dst->offset, bytes);
      };
      copy(&r->compressed_indices, e->index_stream, e->index_size);
      copy(&r->compressed_deltas, e->delta_stream, e->delta_size);
    }
  }
}
