// OBJ models from outside: the reader against libtinyobjloader on assimp-testmodels' OBJ files
// (each polygon made into the reader's fan from its first corner: the same positions, flipped
// texture coordinates and normals, corner by corner), and dropped files too large for the import
// (a 40 MB file, a 250,000-face model) refused or imported cleanly, the next import still working;
// a 45 mm hexagonal prism's fitted collider hull has the prism's volume and scipy's ConvexHull's of
// its own corners.
#include <gtest/gtest.h>
#include <math.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#if __has_include(<tiny_obj_loader.h>)  // Debian libtinyobjloader-dev, the reference reader
#define TT_HAVE_TINYOBJ 1
#define TINYOBJLOADER_IMPLEMENTATION
#include <tiny_obj_loader.h>
#endif

#include "engine/assets/asset_test_util.h"
#include "engine/physics_collision/physics_hull.h"
#include "tabletop/toolbox/toolbox_scene.h"
#include "tabletop/tt_obj_import.h"

namespace {

const std::string kObj = std::string(QX_SOURCE_DIR) + "/tests/data/assimp_obj/";

// Drops the files as one batch and lets the OBJ import take and finish it.
bool drop_and_import(ToolboxScene& s, TtObjImportJob* job, const std::vector<std::string>& paths) {
  std::vector<const char*> p;
  for (const std::string& path : paths) p.push_back(path.c_str());
  os_user_files_push(USER_FILES_ORIGIN_DROPPED, 0, 0, p.data(), nullptr, nullptr, (u32)p.size());
  UserFilesBatch batch;
  if (!os_user_files_next(&batch)) return false;
  if (!tt_obj_import_start(job, &batch, s.w)) {
    os_user_files_release(batch.id);
    return false;
  }
  for (int i = 0; i < 40000 && job->active; ++i) {
    tt_obj_import(job, s.toolbox.get(), s.w, nullptr);
    if (job->active) usleep(200);
  }
  return !job->active;
}

}  // namespace

TEST(TtCustomObj, AssimpModelsReadAsTinyObjLoaderReadsThem) {
#ifndef TT_HAVE_TINYOBJ
  GTEST_FAIL() << "libtinyobjloader-dev is not installed";
#else
  // box_longline.obj's first face has 936 corners: tinyobjloader keeps corner counts in a byte, so
  // it is checked alone: its first 64 corners make the fan (62 triangles), then five quads.
  {
    const std::string text = read_file(kObj + "box_longline.obj");
    Arena* arena = arena_create(MB(16), KB(64));
    TtObjMesh mesh = {};
    ASSERT_TRUE(tt_obj_parse(text.data(), (u32)text.size(), arena, &mesh));
    EXPECT_EQ(mesh.vertex_count, 3u * (62 + 5 * 2));
    arena_destroy(arena);
  }
  const char* files[] = {"box.obj", "box_mat_with_spaces.obj", "box_without_lineending.obj",
                         "concave_polygon.obj", "cube_mtllib_after_g.obj", "cube_usemtl.obj",
                         "cube_with_vertexcolors.obj", "cube_with_vertexcolors_uni.obj", "empty_mat.obj",
                         "multiple_spaces.obj", "number_formats.obj", "regr01.obj", "regr_3429812.obj",
                         "space_in_material_name.obj", "spider.obj", "testmixed.obj", "WusonOBJ.obj"};
  u32 compared = 0;
  for (const char* name : files) {
    SCOPED_TRACE(name);
    const std::string text = read_file(kObj + name);
    ASSERT_FALSE(text.empty());
    tinyobj::ObjReaderConfig config;
    config.triangulate = false;
    config.mtl_search_path = "/nonexistent";
    tinyobj::ObjReader reader;
    ASSERT_TRUE(reader.ParseFromString(text, "", config)) << reader.Error();
    const tinyobj::attrib_t& at = reader.GetAttrib();
    // The reference's polygons as fans from their first corner, in file order.
    std::vector<tinyobj::index_t> want;
    for (const tinyobj::shape_t& shape : reader.GetShapes()) {
      size_t first = 0;
      for (unsigned char n : shape.mesh.num_face_vertices) {
        for (u32 k = 1; k + 1 < n && k < 63; ++k) {
          want.push_back(shape.mesh.indices[first]);
          want.push_back(shape.mesh.indices[first + k]);
          want.push_back(shape.mesh.indices[first + k + 1]);
        }
        first += n;
      }
    }
    Arena* arena = arena_create(MB(64), KB(64));
    TtObjMesh mesh = {};
    const bool ok = tt_obj_parse(text.data(), (u32)text.size(), arena, &mesh);
    EXPECT_EQ(ok, !want.empty());
    if (ok) {
      ASSERT_EQ(mesh.vertex_count, (u32)want.size());
      u32 bad = 0;
      for (u32 c = 0; c < mesh.vertex_count; ++c) {
        const tinyobj::index_t& ix = want[c];
        const v3 p = mesh.positions[c];
        bad += p.x != at.vertices[ix.vertex_index * 3] || p.y != at.vertices[ix.vertex_index * 3 + 1] ||
               p.z != at.vertices[ix.vertex_index * 3 + 2];
        if (ix.texcoord_index >= 0)
          bad += fabsf(mesh.uvs[c * 2] - at.texcoords[ix.texcoord_index * 2]) > 1e-6f ||
                 fabsf(mesh.uvs[c * 2 + 1] - (1 - at.texcoords[ix.texcoord_index * 2 + 1])) > 1e-6f;
        if (ix.normal_index >= 0) {
          const f32* n = &at.normals[ix.normal_index * 3];
          const f32 len = sqrtf(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
          const v3 m = mesh.normals[c];
          // Given normals are kept as written or brought to unit length: the same direction.
          if (len > 1e-6f) bad += fabsf(m.x * n[0] + m.y * n[1] + m.z * n[2] - len * sqrtf(m.x * m.x + m.y * m.y + m.z * m.z)) > 1e-4f * len;
        }
      }
      EXPECT_EQ(bad, 0u);
      ++compared;
    }
    arena_destroy(arena);
  }
  EXPECT_GE(compared, 15u);
#endif
}

TEST(TtCustomObj, LargeDroppedFilesAreRefusedOrImportedCleanly) {
  ToolboxScene s;
  TtObjImportJob job = {};
  // 40 MB: above the 32 MB a dropped OBJ may have.
  std::string forty;
  forty.reserve(MB(40) + 64);
  forty = "v 0 0 0\nv 1 0 0\nv 0 0 1\n";
  while (forty.size() < MB(40)) forty += "f 1 2 3\n";
  const std::string big = s.write("forty.obj", forty);
  forty.clear();
  forty.shrink_to_fit();
  ASSERT_TRUE(drop_and_import(s, &job, {big}));
  EXPECT_EQ(s.toast(), "OBJ file empty or over 32 MB limit");
  EXPECT_EQ(s.toolbox->item_count, 0u);
  // 250,000 distinct faces on a grid: either a toolbox item or the "too large" refusal, never the
  // arena's assertion.
  std::string grid;
  char line[96];
  const u32 side = 354;  // 353 x 353 quads x 2 triangles = 249,218 plus a strip
  for (u32 z = 0; z < side; ++z)
    for (u32 x = 0; x < side; ++x) {
      snprintf(line, sizeof line, "v %u %g %u\n", x, 0.01 * ((x * 7 + z * 13) % 11), z);
      grid += line;
    }
  u32 faces = 0;
  for (u32 z = 0; z + 1 < side && faces < 250000; ++z)
    for (u32 x = 0; x + 1 < side && faces < 250000; ++x) {
      const u32 a = z * side + x + 1, b = a + 1, c = a + side, d = c + 1;
      snprintf(line, sizeof line, "f %u %u %u\nf %u %u %u\n", a, c, b, b, c, d);
      grid += line;
      faces += 2;
    }
  while (faces < 250000) {
    grid += "f 1 2 355\n";
    ++faces;
  }
  const std::string many = s.write("many.obj", grid);
  ASSERT_TRUE(drop_and_import(s, &job, {many}));
  const std::string toast = s.toast();
  if (s.toolbox->item_count == 1) {
    EXPECT_EQ(toast, "Added OBJ to Toolbox! ([ / ] resize, C clone)");
    EXPECT_EQ(s.toolbox_pieces().size(), 1u);
  } else {
    EXPECT_EQ(s.toolbox->item_count, 0u);
    EXPECT_EQ(toast, "OBJ import failed (too large)");
  }
  // The import after either still works.
  const u32 before = s.toolbox->item_count;
  ASSERT_TRUE(drop_and_import(s, &job, {s.write("small.obj", obj_box(1, 1, 1))}));
  EXPECT_EQ(s.toolbox->item_count, before + 1);
  if (job.arena) arena_destroy(job.arena);
}

TEST(TtCustomObj, HexPrismHullVolumeAgainstScipy) {
  ToolboxScene s;
  Arena* scratch = arena_create(MB(64), MB(1));
  Allocator keep = tt_toolbox_allocator(s.toolbox.get());
  // Modelled in millimetres, corners at 17 + k x 60 degrees.
  const std::string hex = obj_hex_prism(22.5f, 5, 17);
  TtObjBuilt b = {};
  ASSERT_TRUE(tt_obj_build(hex.data(), (u32)hex.size(), nullptr, 0, "hex", nullptr, scratch, &keep, &b));
  ASSERT_EQ(b.info.isHex, 1u);
  ASSERT_NE(b.hull, nullptr);
  const HullBlob* hull = (const HullBlob*)b.hull;
  const v3* v = (const v3*)((const u8*)&hull->vertices + hull->vertices.offset);
  ASSERT_EQ(hull->vertex_count, 12u);
  std::string points;
  char line[128];
  for (u32 i = 0; i < hull->vertex_count; ++i) {
    snprintf(line, sizeof line, "%.9g %.9g %.9g\n", v[i].x, v[i].y, v[i].z);
    points += line;
  }
  const std::string path = s.write("hull.txt", points);
  const std::string cmd = "/usr/bin/python3 -c \"import sys, numpy; from scipy.spatial import ConvexHull; "
                          "print(repr(ConvexHull(numpy.loadtxt(sys.argv[1])).volume))\" '" + path + "'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char out[64] = {};
  const size_t n = fread(out, 1, sizeof(out) - 1, p);
  out[n] = 0;
  ASSERT_EQ(pclose(p), 0) << "python3-scipy";
  const f64 scipy_volume = atof(out);
  const f64 prism = 1.5 * sqrt(3.0) * 0.0225 * 0.0225 * 0.005;
  EXPECT_NEAR(hull->volume, scipy_volume, scipy_volume * 1e-5);
  EXPECT_NEAR(scipy_volume, prism, prism * 1e-3);
  arena_destroy(scratch);
}

