// The geometry pool on lavapipe: layouts from a cooked record's flags, reserves clamped to the
// device's storage range, deferred and immediate uploads giving the same words (the drain on 1,
// 2, 4 and 8 lanes too), a freed queued range never written, ranges reused only from the third
// frame after their retirement, reversed copies; and the pool's assertions.
#include <string.h>

#include <thread>
#include <vector>

#include "engine/rendering/renderer_internal.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"
#include "renderer_child.h"

std::vector<u8> mesh_test_blob(u32 index_count, u32 vertex_count, const f32* box, u32 flags, const std::vector<u8>& indices,
                               const std::vector<u8>& vertices);
std::vector<u8> mesh_test_ans(const std::vector<i16>& values);
std::vector<u8> mesh_test_vertex_stream(const std::vector<std::vector<u8>>& streams);
std::vector<u8> mesh_test_joint16_stream(const std::vector<u16>& joints);
std::vector<u8> mesh_test_strip_blob(u32 quads, u32 flags, u32 seed);

namespace {

// Gives the calling thread a context for the object's lifetime. The defaults make a lone lane; the
// drain test passes a lane number, lane count and shared group.
struct PoolLane {
  ThreadContext ctx;
  // This initializer runs before the constructor body, so it captures the context that was current
  // before this one replaces it.
  ThreadContext* previous = tctx_get();
  PoolLane(u32 lane = 0, u32 lanes = 1, LaneGroup* group = nullptr) {
    tctx_create(&ctx, lane, lanes, group, nullptr, 64ull << 20, 64 << 10);
    tctx_set_current(&ctx);
  }
  ~PoolLane() {
    // The old context is restored first, so the thread's current context never refers to destroyed
    // arenas.
    tctx_set_current(previous);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
};

// Copies a range out of the staged buffer's CPU pointer. Offset and count are in 32-bit words, not
// vertices.
std::vector<u32> words_of(GeometryPool* p, const GeometryRange& r) {
  const u32* w = (const u32*)gpu_staged_buffer_ptr(&p->vertices) + r.vertex_range.offset;
  return std::vector<u32>(w, w + r.vertex_range.count);
}
// Here `first` and `count` are in 16-bit indices.
std::vector<u16> indices_of(GeometryPool* p, u32 first, u32 count) {
  const u16* w = (const u16*)gpu_staged_buffer_ptr(&p->indices) + first;
  return std::vector<u16>(w, w + count);
}

// The arena and allocator are static, so they outlive this call and are shared by each pool the
// process makes here. The initial sizes, 64 KiB and 16 KiB, are far below the reserves.
GeometryPool* small_pool() {
  static Arena* arena = arena_create(64ull << 20, 0);
  static Allocator a;
  arena_allocator(&a, arena);
  GeometryPoolDesc d = {};
  d.vertex_initial_bytes = 1 << 16;
  d.index_initial_bytes = 1 << 14;
  d.vertex_reserve_bytes = 64ull << 20;
  d.index_reserve_bytes = 16ull << 20;
  return geometry_pool_init(&d, &a);
}

TEST(RendererGeometryPool, LayoutsAndReserves) {
  PoolLane lane;
  // The last four floats give a u extent of 0 and a v extent of 0.5, which tests the 1e-6 floor on
  // one axis only.
  const f32 box[10] = {0, 0, 0, 1, 1, 1, 0, 0, 0, 0.5f};
  struct Row {
    u32 flags, stride, joints, uv1, colors;
  } rows[] = {{0, 4, 0, 0, 0}, {0b0101, 7, 16, 0, 0}, {0b1011, 8, 8, 1, 1}, {0b1111, 9, 16, 1, 1}, {0b0010, 5, 0, 1, 0}};
  for (const Row& row : rows) {
    std::vector<u8> b = mesh_test_blob(3, 7, box, row.flags, {}, {});
    // Left uninitialized, so the checks on zero offsets and token hold only if the call writes
    // those fields.
    GeometryRange r;
    geometry_range_from_blob(&r, (const SubMeshBlobAsset*)b.data());
    EXPECT_EQ(r.vertex_stride, row.stride) << row.flags;
    EXPECT_EQ(r.joint_index_bits, row.joints) << row.flags;
    EXPECT_EQ(r.has_uv1, row.uv1);
    EXPECT_EQ(r.has_colors, row.colors);
    EXPECT_EQ(r.vertex_range.offset + r.vertex_range.token + r.index_range.offset, 0u);
    EXPECT_EQ(r.uv_extent[0], 1e-6f);
    EXPECT_EQ(r.uv_extent[1], 0.5f);
    EXPECT_EQ(r.vertex_count, 7u);
  }
  int fails = renderer_child([] {
    RenderLogCapture log;
    log.install();
    u64 limit = renderer_device_storage_range();
    CK(limit > 0);
    // A request of 0 takes the default in the second argument. That is clamped to the device limit
    // without a log line, whereas an explicit request past the limit logs one.
    CK(geometry_pool_clamp_reserve(0, limit * 4, "vertex_reserve_bytes") == limit);
    CK(log.lines.empty());
    CK(geometry_pool_clamp_reserve(limit * 2, 0x40000000, "vertex_reserve_bytes") == limit);
    CK(log.count("geometry pool: vertex_reserve_bytes = " + std::to_string(limit * 2) + " is past the device's buffer limit; using " +
                 std::to_string(limit)) == 1);
    // A request under the limit comes back unchanged.
    CK(geometry_pool_clamp_reserve(4096, 0x40000000, "x") == 4096);
    log.remove();
  });
  EXPECT_EQ(fails, 0);
}

TEST(RendererGeometryPool, DeferredImmediateRetireReverse) {
  int fails = renderer_child([] {
    PoolLane lane;
    GeometryPool* pool = small_pool();
    // Deferred and immediate uploads of every layout give the same words after the drain.
    const u32 layouts[] = {0, 1, 2, 5, 8, 9, 11, 13, 15};
    for (u32 f : layouts) {
      std::vector<u8> b = mesh_test_strip_blob(5 + f, f, f);
      const SubMeshBlobAsset* blob = (const SubMeshBlobAsset*)b.data();
      GeometryRange now, later;
      // The last argument selects the path: 0 writes at once, 1 queues the work for a drain. Only
      // the second call adds to the queue, hence the count of 1.
      geometry_pool_add_blob(&now, pool, blob, 0);
      geometry_pool_add_blob(&later, pool, blob, 1);
      CK(pool->queue_count == 1);
      CK(now.vertex_stride == later.vertex_stride && now.vertex_range.count == later.vertex_range.count);
      CK(now.index_count == later.index_count && now.index_range.count == now.index_count);
      geometry_pool_drain_serial(pool);
      CK(pool->queue_count == 0 && pool->drain_claim == 0);
      CK(words_of(pool, now) == words_of(pool, later));
      CK(indices_of(pool, now.index_range.offset, now.index_count) == indices_of(pool, later.index_range.offset, later.index_count));
      // The first quad of the strip is two triangles that share the edge 1-2.
      CK(indices_of(pool, now.index_range.offset, 6) == (std::vector<u16>{0, 1, 2, 2, 1, 3}));
      // The packed words are the packer's words for the same record.
      Arena* ar = arena_create(64ull << 20, 0);
      Allocator al;
      arena_allocator(&al, ar);
      // With a null buffer the packer supplies the storage itself, and the result is read through
      // `p.vertices`.
      MeshPackedVertices p = mesh_pack_vertices(blob, nullptr, &al);
      CK(p.vertex_stride == now.vertex_stride);
      CK(std::vector<u32>(p.vertices, p.vertices + p.vertex_count * p.vertex_stride) == words_of(pool, now));
      // A buffer given is written exactly: vertex_count x stride words and nothing after them.
      std::vector<u32> buf(p.vertex_count * p.vertex_stride + 4, 0xA5A5A5A5u);
      mesh_pack_vertices(blob, buf.data(), &al);
      CK(std::vector<u32>(buf.begin(), buf.end() - 4) == words_of(pool, now));
      CK(buf.back() == 0xA5A5A5A5u && buf[buf.size() - 4] == 0xA5A5A5A5u);
      arena_destroy(ar);
    }
    // A freed queued range is never written.
    std::vector<u8> b = mesh_test_strip_blob(8, 9, 77);
    const SubMeshBlobAsset* blob = (const SubMeshBlobAsset*)b.data();
    GeometryRange keep, drop;
    geometry_pool_add_blob(&keep, pool, blob, 1);
    geometry_pool_add_blob(&drop, pool, blob, 1);
    u32* vw = (u32*)gpu_staged_buffer_ptr(&pool->vertices);
    // The marker is written while the range is still queued, so a drain that ignored the free
    // would overwrite it.
    for (u32 i = 0; i < drop.vertex_range.count; i++) vw[drop.vertex_range.offset + i] = 0xDEADBEEF;
    geometry_pool_free(pool, &drop);
    // Freeing `drop` took its entry out of the queue and left the one for `keep`.
    CK(pool->queue_count == 1);
    geometry_pool_drain_serial(pool);
    for (u32 i = 0; i < drop.vertex_range.count; i++) CK(vw[drop.vertex_range.offset + i] == 0xDEADBEEF);
    CK(words_of(pool, keep)[0] != 0xDEADBEEF);
    // Retirement: the range comes back only from the third frame after it was freed.
    u64 f0 = gpu_get_frame_index();
    u32 live = pool->vertices.live_ranges;
    // No frame has begun since the free, so it counts as made in frame f0. At f0 + 2 the range is
    // still held; at f0 + 3 it is released.
    geometry_pool_retire(pool, f0 + 2);
    CK(pool->vertices.live_ranges == live && pool->retire_count == 1);
    // Half-open interval test: ranges that merely touch don't overlap.
    auto overlaps = [&](const GeometryRange& a) {
      return a.vertex_range.offset < drop.vertex_range.offset + drop.vertex_range.count &&
             drop.vertex_range.offset < a.vertex_range.offset + a.vertex_range.count;
    };
    // Uploads made while `drop` is waiting must land elsewhere, since earlier frames may still
    // read it.
    for (u32 i = 0; i < 8; i++) {
      GeometryRange early;
      geometry_pool_add_blob(&early, pool, blob, 0);
      CK(!overlaps(early));
    }
    u32 used = pool->vertices.used;
    geometry_pool_retire(pool, f0 + 3);
    // `used` is in the same word units as the range count and drops only at release, not when the
    // range is freed.
    CK(pool->vertices.used == used - drop.vertex_range.count);
    CK(pool->retire_count == 0);
    // Small ranges come from the smallest free block that fits: the retired one.
    std::vector<u8> small = mesh_test_strip_blob(1, 0, 5);
    bool reused = false;
    // Which free block gets picked depends on the pool's other holes, so one-quad uploads repeat
    // until one lands in the retired range, at most 64 times.
    for (u32 i = 0; i < 64 && !reused; i++) {
      GeometryRange again;
      geometry_pool_add_blob(&again, pool, (const SubMeshBlobAsset*)small.data(), 0);
      reused = overlaps(again);
    }
    CK(reused);
    // Reversed copies: made once, winding reversed, retired with their forward range.
    u32 first = keep.index_range.offset;
    // 0xFFFFFFFF means that no reversed copy exists for this first index.
    CK(geometry_pool_find_reversed(pool, first) == 0xFFFFFFFFu);
    u32 copy = geometry_pool_reverse_indices(pool, first, keep.index_count);
    // A second request for the same range returns the existing copy instead of allocating another.
    CK(geometry_pool_reverse_indices(pool, first, keep.index_count) == copy);
    CK(geometry_pool_find_reversed(pool, first) == copy);
    std::vector<u16> fwd = indices_of(pool, first, keep.index_count), rev = indices_of(pool, copy, keep.index_count);
    // Swapping the second and third index flips the winding and keeps the first: (0, 1, 2) becomes
    // (0, 2, 1).
    for (u32 t = 0; t < keep.index_count; t += 3) CK(rev[t] == fwd[t] && rev[t + 1] == fwd[t + 2] && rev[t + 2] == fwd[t + 1]);
    // Many copies: the map grows and removals keep every other entry reachable.
    std::vector<GeometryRange> many(100);
    std::vector<u32> copies(100);
    for (u32 i = 0; i < 100; i++) {
      geometry_pool_add_blob(&many[i], pool, blob, 0);
      copies[i] = geometry_pool_reverse_indices(pool, many[i].index_range.offset, many[i].index_count);
    }
    // Only even entries are freed, so lookups of the odd ones must survive removals from between
    // them.
    for (u32 i = 0; i < 100; i += 2) geometry_pool_free(pool, &many[i]);
    for (u32 i = 0; i < 100; i++)
      CK(geometry_pool_find_reversed(pool, many[i].index_range.offset) == (i % 2 ? copies[i] : 0xFFFFFFFFu));
    // 50 odd entries remain, plus the copy made for `keep`.
    CK(pool->reversed.item_count == 51);
    // Each of the 50 freed ranges retires two entries, itself and its reversed copy. Freeing
    // `keep` below adds two more, giving 102.
    CK(pool->retire_count == 100);
    geometry_pool_free(pool, &keep);
    CK(geometry_pool_find_reversed(pool, first) == 0xFFFFFFFFu);
    CK(pool->retire_count == 102);
    geometry_pool_retire(pool, gpu_get_frame_index() + 3);
    CK(pool->retire_count == 0);
    geometry_pool_destroy(pool);
  });
  EXPECT_EQ(fails, 0);
}

TEST(RendererGeometryPool, DrainOnLanesEqualsImmediate) {
  int fails = renderer_child([] {
    PoolLane lane;
    GeometryPool* pool = small_pool();
    std::vector<std::vector<u8>> blobs;
    const u32 layouts[] = {0, 1, 2, 5, 8, 9, 11, 13, 15};
    // Sizes cycle by 7 and layouts by 9, so the 48 blobs mix strips of 3 to 9 quads with each
    // layout.
    for (u32 i = 0; i < 48; i++) blobs.push_back(mesh_test_strip_blob(3 + i % 7, layouts[i % 9], i));
    std::vector<GeometryRange> ref(blobs.size());
    // The immediate uploads serve as the reference for each lane count.
    for (u32 i = 0; i < blobs.size(); i++) geometry_pool_add_blob(&ref[i], pool, (const SubMeshBlobAsset*)blobs[i].data(), 0);
    for (u32 lanes : {1u, 2u, 4u, 8u}) {
      std::vector<GeometryRange> got(blobs.size());
      for (u32 i = 0; i < blobs.size(); i++) geometry_pool_add_blob(&got[i], pool, (const SubMeshBlobAsset*)blobs[i].data(), 1);
      LaneGroup group{};
      std::vector<std::thread> threads;
      for (u32 l = 0; l < lanes; l++)
        threads.emplace_back([&, l] {
          // Each thread needs its own context with its lane number and the common group before it
          // enters the drain.
          PoolLane me(l, lanes, &group);
          geometry_pool_drain(pool);
        });
      for (auto& t : threads) t.join();
      CK(pool->queue_count == 0 && pool->drain_claim == 0);
      for (u32 i = 0; i < blobs.size(); i++) {
        CK(words_of(pool, got[i]) == words_of(pool, ref[i]));
        CK(indices_of(pool, got[i].index_range.offset, got[i].index_count) ==
           indices_of(pool, ref[i].index_range.offset, ref[i].index_count));
        geometry_pool_free(pool, &got[i]);
      }
      // Three frames ahead is enough to release the ranges just freed, so the next lane count
      // starts with that space available.
      geometry_pool_retire(pool, gpu_get_frame_index() + 3);
    }
    geometry_pool_destroy(pool);
  });
  EXPECT_EQ(fails, 0);
}

TEST(RendererGeometryPoolDeathTest, Assertions) {
  // The threadsafe style runs each death statement in a freshly started process, so the pool is
  // built anew there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const f32 box[10] = {0, 0, 0, 1, 1, 1, 0, 0, 1, 1};
  std::vector<u8> b = mesh_test_blob(3, 3, box, 0, {}, {});
  EXPECT_DEATH(
      {
        GeometryPool* p = small_pool();
        p->drain_claim = 1;
        GeometryRange r = {};
        geometry_pool_free(p, &r);
      },
      "assert triggered: geometry_pool_free: called while a drain claims the queue");
  EXPECT_DEATH(
      {
        GeometryPool* p = small_pool();
        p->drain_claim = 1;
        GeometryRange r;
        geometry_pool_add_blob(&r, p, (const SubMeshBlobAsset*)b.data(), 1);
      },
      "assert triggered: geometry_pool_add_blob: called while a drain claims the queue");
  // Unlike the tests that reverse indices successfully, this one sets up no `PoolLane` first.
  EXPECT_DEATH(
      {
        GeometryPool* p = small_pool();
        geometry_pool_reverse_indices(p, 0, 3);
      },
      "assert triggered: geometry_pool_reverse_indices: main thread only");
}

}  // namespace
