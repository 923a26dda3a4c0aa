// Custom content, one lane, best of several runs each:
// - OBJ models of about 1, 10 and 30 MB (a grid of triangles with positions, texture coordinates and
//   normals) parsed and built (fan, fit and centring, no GPU) beside libtinyobjloader's LoadObj of
//   the same text with triangulation. Goal: ours at least as fast (ratio tinyobj / ours >= 1).
// - A 4096 x 4096 PNG added to the custom asset store (copy, SHA-256 and decode) beside OpenSSL's
//   SHA-256 plus libpng's decode to RGBA of the same bytes. Goal: ours within 1.2x.
#define TINYOBJLOADER_IMPLEMENTATION
#include <tiny_obj_loader.h>

#include <openssl/sha.h>
#include <png.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <sstream>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "lib/image/image.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"
#include "tabletop/tabletop.h"
#include "tabletop/tt_obj_import.h"

namespace {

// A wavy grid of quads split into triangles, every corner "v/t/n", until the text reaches `bytes`.
std::string make_obj(size_t bytes) {
  std::string s;
  s.reserve(bytes + 4096);
  u32 side = 2;
  while ((size_t)side * side * 120 < bytes) side++;
  char line[160];
  for (u32 z = 0; z <= side; ++z)
    for (u32 x = 0; x <= side; ++x) {
      f64 y = 0.05 * sin(x * 0.3) * cos(z * 0.2);
      snprintf(line, sizeof line, "v %.6f %.6f %.6f\nvt %.6f %.6f\nvn %.6f %.6f %.6f\n", x * 0.01, y, z * 0.01,
               (f64)x / side, (f64)z / side, 0.0, 1.0, 0.0);
      s += line;
    }
  for (u32 z = 0; z < side && s.size() < bytes; ++z)
    for (u32 x = 0; x < side; ++x) {
      u32 a = z * (side + 1) + x + 1, b = a + 1, c = a + side + 1, d = c + 1;
      snprintf(line, sizeof line, "f %u/%u/%u %u/%u/%u %u/%u/%u\nf %u/%u/%u %u/%u/%u %u/%u/%u\n", a, a, a, c, c, c, b, b,
               b, b, b, b, c, c, c, d, d, d);
      s += line;
    }
  return s;
}

u64 tinyobj_corners(const std::string& text) {
  tinyobj::attrib_t attrib;
  std::vector<tinyobj::shape_t> shapes;
  std::vector<tinyobj::material_t> materials;
  std::string warn, err;
  std::istringstream in(text);
  tinyobj::LoadObj(&attrib, &shapes, &materials, &warn, &err, &in, nullptr, true);
  u64 n = 0;
  for (const auto& sh : shapes) n += sh.mesh.indices.size();
  return n;
}

bool libpng_decode(const std::vector<u8>& png, std::vector<u8>* out) {
  png_image img;
  memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) return false;
  img.format = PNG_FORMAT_RGBA;
  out->resize(PNG_IMAGE_SIZE(img));
  return png_image_finish_read(&img, nullptr, out->data(), 0, nullptr) != 0;
}

}  // namespace

int main() {
  LaneGroup group{};
  ThreadContext ctx;
  tctx_create(&ctx, 0, 1, &group, nullptr, MB(64), KB(64));
  tctx_set_current(&ctx);

  printf("OBJ parse and build beside tinyobjloader LoadObj (goal: ratio tinyobj/ours >= 1)\n");
  Arena* scratch = arena_create(GB(2), MB(4));
  for (u32 mb : {1u, 10u, 30u}) {
    const std::string text = make_obj((size_t)mb << 20);
    u64 ref = 0;
    u32 ours_corners = 0;
    bool ok = true;
    const u32 runs = mb >= 30 ? 3 : 5;
    f64 ours = best_ms(runs, [&] {
      arena_reset(scratch);
      TtObjBuilt built = {};
      ok &= tt_obj_build(text.data(), (u32)text.size(), nullptr, 0, "bench", nullptr, scratch, nullptr, &built);
    });
    {
      arena_reset(scratch);
      TtObjMesh mesh = {};
      tt_obj_parse(text.data(), (u32)text.size(), scratch, &mesh);
      ours_corners = mesh.vertex_count;
    }
    f64 tiny = best_ms(runs, [&] { ref = tinyobj_corners(text); });
    printf("  %5.1f MB  ours %8.1f ms  tinyobj %8.1f ms  ratio %.2fx  corners %u/%llu%s\n",
           text.size() / 1048576.0, ours, tiny, tiny / ours, ours_corners, (unsigned long long)ref,
           ok && ours_corners == ref ? "" : "  MISMATCH");
  }
  arena_destroy(scratch);

  printf("4096x4096 PNG into the custom asset store beside OpenSSL SHA-256 + libpng decode (goal: <= 1.2x)\n");
  {
    const u32 side = 4096;
    std::vector<u8> px((size_t)side * side * 4);
    u32 x = 0x9E3779B9u;
    for (u32 j = 0; j < side; ++j)
      for (u32 i = 0; i < side; ++i) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        u8* p = &px[((size_t)j * side + i) * 4];
        // Smooth gradients with noise in the three low bits of each channel (about 30 MB as a PNG).
        p[0] = (u8)((i >> 4) + (x & 7)), p[1] = (u8)((j >> 4) + ((x >> 3) & 7)), p[2] = (u8)(((i + j) >> 5) + ((x >> 6) & 7));
        p[3] = 255;
      }
    Arena* a = arena_create(GB(1), MB(4));
    Allocator al;
    arena_allocator(&al, a);
    std::vector<u8> png(image_png_encode_bound(side, side));
    png.resize(image_png_encode(px.data(), side, side, side * 4, 2, png.data(), png.size(), &al));
    arena_destroy(a);
    TtAssetStore* store = (TtAssetStore*)calloc(1, sizeof(TtAssetStore));
    store->arena = arena_create(MB(256), MB(4));
    arena_allocator(&store->allocator, store->arena);
    bool ok = true;
    f64 ours = best_ms(5, [&] {
      arena_reset(store->arena);
      store->count = 0;
      i32 i = tt_asset_store_add(store, TT_ASSET_KIND_IMAGE, "big", nullptr, png.data(), (u32)png.size());
      ok &= i == 0 && store->entries[0].width == side;
    });
    std::vector<u8> decoded;
    f64 peer = best_ms(5, [&] {
      u8 digest[32];
      SHA256(png.data(), png.size(), digest);
      ok &= libpng_decode(png, &decoded) && decoded.size() == px.size();
    });
    ok &= decoded == px;
    printf("  %.1f MB PNG  ours %.1f ms  OpenSSL+libpng %.1f ms  ratio %.2fx%s\n", png.size() / 1048576.0, ours, peer,
           ours / peer, ok ? "" : "  FAILED");
    arena_destroy(store->arena);
    free(store);
  }
  tctx_set_current(nullptr);
  arena_destroy(ctx.temp[0]);
  arena_destroy(ctx.temp[1]);
  return 0;
}
