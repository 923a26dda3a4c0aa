// Textures from texture assets on lavapipe: cooked texture assets written by a python3 writer and
// loaded through the real asset system; KTX images queued once per asset and uploaded by the frame
// driver (read back equal to the file), raw 16-bit data and pictures made at once, the R16 size
// checks (in 64 bits), dropping a queued and a made texture through the asset's unload (a material
// that bound it falls back to its default texture), the table's growth to 512 buckets and
// backward-shift deletion, and texture_at past the count.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/assets/asset_load.h"
#include "engine/assets/asset_paths.h"
#include "engine/assets/asset_system.h"
#include "engine/gpu/gpu_target_util.h"
#include "lib/formats/formats_types.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"
#include "renderer_child.h"

#include "material_test_blobs.h"

namespace {

std::vector<u8> read_bytes(const std::string& path) {
  std::vector<u8> out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return out;
  u8 buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.insert(out.end(), buf, buf + n);
  fclose(f);
  return out;
}

// The blob types the asset system validates cooked files against.
void register_types() {
  if (type_table_find(reflect_typehash("TextureBlobAsset"))) return;
  type_table_reset();
  u32 n = 0;
  const TypeInfo* const* b = reflect_builtin_types(&n);
  type_table_register(b, n);
  asset_register_reflect_types();
  type_table_finalize();
}

// One lane with its group, for the asset system's steps and the renderer's frames.
struct OneLane {
  LaneGroup group = {};
  ThreadContext ctx = {};
  OneLane() {
    tctx_create(&ctx, 0, 1, &group, nullptr, 64ull << 20, 64ull << 10);
    tctx_set_current(&ctx);
  }
  ~OneLane() {
    tctx_set_current(nullptr);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
};

void settle(AssetSystem* s) {
  for (u32 i = 0; i < 2000; i++) {
    asset_load_step(s, 0);
    asset_commit(s, 1);
    tctx_reset_temp();
    if (!asset_loads_in_flight(s)) return;
    usleep(1000);
  }
}

u64 load(AssetSystem* s, const char* path) {
  AssetLoadDesc d = {};
  d.path = path;
  d.type_name = "TextureBlobAsset";
  return asset_load(s, &d);
}

RendererState* texture_renderer() {
  GpuRenderTargetDesc od = {};
  od.name = "texture test output";
  od.width = 64;
  od.height = 48;
  od.color_count = 1;
  od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
  od.needs_depth = 1;
  RendererInitDesc d = {};
  d.output_target = gpu_make_render_target(&od);
  d.output_width = 64;
  d.output_height = 48;
  return renderer_init(&d);
}

void frames(RendererState* r, u32 n) {
  Camera cam = {};
  CameraDesc cd = {};
  cd.pos = v3{0, 1, 5};
  cd.fov = 60.0f;
  camera_init(&cam, &cd);
  camera_update(&cam, 64, 48);
  RendererBeginFrameDesc fd = {};
  fd.camera = &cam;
  for (u32 i = 0; i < n; i++) {
    gpu_begin_frame();
    renderer_draw_frame(r, &fd);
    gpu_end_frame();
  }
}

struct TempDir {
  std::string old, dir;
  TempDir() {
    char buf[4096];
    old = getcwd(buf, sizeof buf) ? buf : ".";
    char tmpl[] = "/tmp/qx_textures_XXXXXX";
    dir = mkdtemp(tmpl);
    if (chdir(dir.c_str()) != 0) abort();
  }
  ~TempDir() {
    if (chdir(old.c_str()) != 0) abort();
    std::string cmd = "rm -rf " + dir;
    if (system(cmd.c_str()) != 0) abort();
  }
};

TEST(RendererTexture, AssetTexturesQueuedMadeAndDropped) {
  int fails = renderer_child([] {
    OneLane lane;
    register_types();
    TempDir tmp;
    std::string cmd = "/usr/bin/python3 " + std::string(QX_RENDER_TEST_SOURCE_DIR) + "/test_renderer_texture_model.py .";
    CK(system(cmd.c_str()) == 0);
    std::vector<u8> ktx_a = read_bytes("a.ktx");
    CK(ktx_a.size() == 68 + 16 * 8 * 4);
    AssetSystemCreateDesc ad = {};
    ad.reserve_size = ad.lane_reserve_size = 64ull << 20;
    ad.commit_size = 256ull << 10;
    AssetSystem* s = asset_system_create(&ad);
    RendererState* r = texture_renderer();
    renderer_register_asset_unloaders(r, s);
    RenderLogCapture log;
    log.install();
    u64 ha = load(s, "cooked/t/a.qxa"), hb = load(s, "cooked/t/b.qxa"), hc = load(s, "cooked/t/c.qxa");
    u64 hh = load(s, "cooked/t/h.qxa"), hbad = load(s, "cooked/t/bad.qxa"), hwrap = load(s, "cooked/t/wrap.qxa");
    u64 hp = load(s, "cooked/t/p.qxa");
    settle(s);
    for (u64 h : {ha, hb, hc, hh, hbad, hwrap, hp}) CK(asset_is_ready(s, h));
    // Not loaded: no bytes, nothing logged.
    CK(!renderer_upload_texture_asset(r, s, 0) && renderer_texture_from_asset(r, s, 0) == 0);
    CK(!renderer_texture_uploaded(r, s, 0));
    // Two requests for one KTX asset keep one queue entry.
    CK(renderer_upload_texture_asset(r, s, ha) && renderer_upload_texture_asset(r, s, ha));
    CK(r->frame->texture_count == 1 && r->frame->texture_queue[0].asset == ha);
    CK(renderer_upload_texture_asset(r, s, hb) && renderer_upload_texture_asset(r, s, hc));
    CK(r->frame->texture_count == 3);
    CK(!renderer_find_texture(r, ha) && renderer_texture_count(r) == 0);
    // Raw 16-bit data of the right size and a picture are made at once.
    CK(renderer_upload_texture_asset(r, s, hh) && renderer_find_texture(r, hh));
    CK(renderer_upload_texture_asset(r, s, hp) && renderer_find_texture(r, hp));
    CK(renderer_texture_count(r) == 2);
    // 4000 bytes for 64 x 32, and 2 bytes for 2147483649 x 1 (whose size wraps to 2 in 32 bits).
    CK(!renderer_upload_texture_asset(r, s, hbad) && !renderer_find_texture(r, hbad));
    CK(log.has("renderer: R16 texture is 4000 bytes, expected 64x32"));
    CK(!renderer_upload_texture_asset(r, s, hwrap) && !renderer_find_texture(r, hwrap));
    CK(log.has("renderer: R16 texture is 2 bytes, expected 2147483649x1"));
    // Unloading the asset of a queued upload removes the entry: its texture is never made.
    asset_unload(s, hb);
    settle(s);
    CK(r->frame->texture_count == 2 && r->frame->texture_queue[0].asset == ha && r->frame->texture_queue[1].asset == hc);
    frames(r, 3);
    gpu_wait_idle();
    CK(r->frame->texture_count == 0);
    CK(renderer_find_texture(r, ha) && renderer_find_texture(r, hc) && !renderer_find_texture(r, hb));
    CK(renderer_texture_count(r) == 4);
    CK(!log.has("failed to begin"));
    GpuTexture ta = renderer_texture_from_asset(r, s, ha);
    CK(renderer_texture_uploaded(r, s, ha));
    std::vector<u8> texels = gpu_test_read_texture(ta, 0, 0, 4);
    CK(texels.size() == 16 * 8 * 4 && memcmp(texels.data(), ktx_a.data() + 68, texels.size()) == 0);
    // The items and their assets; past the count: the null texture and asset 0.
    u32 seen = 0;
    for (u32 i = 0; i < renderer_texture_count(r); i++) {
      u64 asset = 0;
      GpuTexture t = renderer_texture_at(r, i, &asset);
      CK(t != 0 && renderer_texture_from_asset(r, s, asset) == t);
      seen |= (asset == ha) << 0 | (asset == hc) << 1 | (asset == hh) << 2 | (asset == hp) << 3;
    }
    CK(seen == 15);
    u64 past = 77;
    CK(renderer_texture_at(r, renderer_texture_count(r), &past) == 0 && past == 0);
    // A material binding the texture of an asset that unloads gets its property's default texture
    // (white for "albedo"), its binding recomputed.
    MaterialTestBlobs blobs;
    u64 m = renderer_create_material_from_shader(r, "tex_test", blobs.variant(), builtin_standard_material_shader(),
                                                 MaterialRasterState{GPU_CULL_NONE, 1, 1});
    material_set_texture(r, m, "albedo", ta);
    const RendererMaterial* data = nullptr;
    const MaterialProperty* prop = nullptr;
    CK(material_find_property(r, m, "albedo", &data, &prop) && prop->value.tex.texture == ta);
    u64 binding_before = data->binding_id;
    asset_unload(s, ha);
    settle(s);
    CK(!renderer_find_texture(r, ha) && renderer_texture_count(r) == 3);
    GpuTexture white = renderer_default_texture_for(r, 0, 1);
    CK(material_find_property(r, m, "albedo", &data, &prop) && prop->value.tex.texture == white);
    CK(data->binding_id != binding_before && data->binding_id == renderer_material_binding_hash(data));
    const u32* words = (const u32*)gpu_staged_buffer_ptr(&r->material_buffer) + data->buffer_view.offset;
    CK(words[prop->offset] == material_texture_word(data, 0, white));
    // The remaining textures are still found.
    CK(renderer_find_texture(r, hc) && renderer_find_texture(r, hh) && renderer_find_texture(r, hp));
    frames(r, 1);
    gpu_wait_idle();
    log.remove();
  });
  EXPECT_EQ(fails, 0);
}

// 129 textures grow the buckets from 256 to 512, every asset is still found, and dropping a third of
// them (backward-shift deletion, the last item moved into the hole) keeps the others found. The
// table alone, without a device (the texture handles are only numbers here).
TEST(RendererTexture, TableGrowthAndDeletion) {
  Arena* arena = nullptr;
  RendererState* r = renderer_test_state(&arena);
  EXPECT_EQ(renderer_texture_bucket_count(r), 256u);
  std::vector<u64> assets;
  u64 x = 0x9E3779B97F4A7C15ull;
  for (u32 i = 0; i < 129; i++) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    // Half of them share their low 32 bits with another (only the high half tells them apart).
    u64 asset = i % 2 ? (assets.back() & 0xFFFFFFFFull) | (x << 32) : x | 1;
    assets.push_back(asset);
    renderer_texture_table_insert(r, asset, 1000 + i);
    if (i == 127) { EXPECT_EQ(renderer_texture_bucket_count(r), 256u); }
  }
  EXPECT_EQ(renderer_texture_bucket_count(r), 512u);
  EXPECT_EQ(renderer_texture_count(r), 129u);
  for (u32 i = 0; i < 129; i++) {
    u64 a = 0;
    EXPECT_EQ(renderer_texture_at(r, i, &a), 1000u + i);
    EXPECT_EQ(a, assets[i]);
  }
  for (u32 i = 0; i < 129; i += 3) renderer_drop_asset_texture(r, assets[i]);
  EXPECT_EQ(renderer_texture_count(r), 129u - 43u);
  for (u32 i = 0; i < 129; i++) EXPECT_EQ(renderer_find_texture(r, assets[i]), i % 3 != 0) << i;
  for (u32 i = 0; i < renderer_texture_count(r); i++) {
    u64 a = 0;
    GpuTexture t = renderer_texture_at(r, i, &a);
    u32 k = 0;
    while (assets[k] != a) k++;
    EXPECT_EQ(t, 1000u + k);  // each item keeps its own texture after the moves
  }
  renderer_texture_table_insert(r, assets[0], 5000);
  renderer_texture_table_insert(r, assets[0], 5001);  // already there: kept
  EXPECT_TRUE(renderer_find_texture(r, assets[0]));
  EXPECT_EQ(renderer_texture_count(r), 129u - 42u);
  u64 a = 1;
  EXPECT_EQ(renderer_texture_at(r, renderer_texture_count(r), &a), 0u);
  EXPECT_EQ(a, 0u);
  arena_destroy(r->content->arena);
  arena_destroy(arena);
}

}  // namespace
