// OBJ models: the number readers against strtof, the grammar's faces, indices and coordinates, the
// arena limit (a refusal, never the arena's assertion), the hexagon recognition and the fitting.
#include "tabletop/tt_obj_import.h"

#include "lib/algo/algo_random.h"

#include <gtest/gtest.h>

#if __has_include(<tiny_obj_loader.h>)  // Debian libtinyobjloader-dev, the reference reader
// Defined when the reference reader's header is found. The comparison test at the end fails
// without it, so a machine lacking the library cannot pass by leaving the comparison out.
#define TT_HAVE_TINYOBJ 1
#define TINYOBJLOADER_IMPLEMENTATION
#include <tiny_obj_loader.h>
#endif

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// Parses a text into an arena of its own and frees that arena at the end, so the mesh must not be
// used after the object is gone. The reserve is a parameter because some tests need an arena that
// is too small. When ok is false, mesh.too_large tells a full arena from a text without usable
// faces.
struct Parsed {
  Arena* arena;
  TtObjMesh mesh;
  bool ok;
  explicit Parsed(const std::string& text, u64 reserve = MB(16)) {
    arena = arena_create(reserve, KB(64));
    ok = tt_obj_parse(text.data(), (u32)text.size(), arena, &mesh);
  }
  ~Parsed() { arena_destroy(arena); }
};

TEST(TtObjImport, NumbersReadAsTheGrammarSays) {
  // The last number is how many characters the reader consumes. Leading blanks count, so two
  // spaces, a tab, a carriage return and 7.25 make 8. A lone sign or an exponent mark without
  // digits is consumed too, and 1e999 is held at 1e38 instead of becoming infinite.
  struct Case { const char* text; f32 want; u32 used; } cases[] = {
      {"1.5e2", 150, 5}, {"-2E-1", -0.2f, 5}, {"+3", 3, 2}, {"  \t\r7.25 x", 7.25f, 8}, {"", 0, 0}, {"abc", 0, 0},
      {"-", 0, 1}, {"2e", 2, 1}, {"1e999", 1e38f, 5}, {".5", 0.5f, 2}};
  for (const Case& c : cases) {
    // Starts at a value no case expects, so the cases that want 0 prove that the reader wrote it.
    f32 v = -1;
    const char* end = c.text + strlen(c.text);
    const char* after = tt_obj_parse_float(c.text, end, &v);
    EXPECT_FLOAT_EQ(v, c.want) << c.text;
    EXPECT_EQ((u32)(after - c.text), c.used) << c.text;
  }
  i32 n = 5;
  const char* t = " -12/3";
  // A blank, the sign and two digits make 4; reading stops at the slash, where the next index of a
  // face corner would begin.
  EXPECT_EQ(tt_obj_parse_int(t, t + 6, &n) - t, 4);
  EXPECT_EQ(n, -12);
  // random decimals within 1e-6 relative of strtof
  u64 state = 0x5eed;
  char buf[64];
  for (u32 i = 0; i < 20000; ++i) {
    // The fixed start value gives the same 20000 numbers on every run. The product wraps in 64
    // bits, and the upper bits are used because the low bits of such a generator repeat quickly.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    u32 r = (u32)(state >> 33);
    // Up to 99999.999999 with an exponent from -19 to 19 stays well inside the float range, so
    // neither reader meets overflow or denormal values here.
    snprintf(buf, sizeof buf, "%s%u.%06ue%s%u", r & 1 ? "-" : "", r % 100000, (r >> 7) % 1000000, r & 2 ? "-" : "",
             (r >> 20) % 20);
    f32 v;
    tt_obj_parse_float(buf, buf + strlen(buf), &v);
    f32 want = strtof(buf, nullptr);
    // The small constant matters when the wanted value is zero, where a purely relative limit
    // would allow nothing.
    ASSERT_LE(fabsf(v - want), 1e-6f * fabsf(want) + 1e-30f) << buf;
  }
  EXPECT_TRUE(tt_is_image_name("A.PNG"));
  EXPECT_TRUE(tt_is_image_name("b.jpeg"));
  EXPECT_TRUE(tt_is_image_name("c.WebP"));
  EXPECT_FALSE(tt_is_image_name("d.obj"));
  EXPECT_FALSE(tt_is_image_name("png"));
}

TEST(TtObjImport, FacesIndicesAndCoordinates) {
  const std::string square = "v 0 0 0\nv 1 0 0\nv 1 0 1\nv 0 0 1\nv 0.5 0 1.5\n";
  {
    Parsed p(square + "f 1 2 3 4 5\n");
    ASSERT_TRUE(p.ok);
    // A face of five corners becomes a fan of three triangles around its first corner. Corners are
    // not shared between triangles, which gives 9 vertices and 9 indices.
    EXPECT_EQ(p.mesh.vertex_count, 9u);
    EXPECT_EQ(p.mesh.index_count, 9u);
    const u32 want[3][3] = {{0, 1, 2}, {0, 2, 3}, {0, 3, 4}};
    for (u32 t = 0; t < 3; ++t)
      for (u32 k = 0; k < 3; ++k) {
        v3 got = p.mesh.positions[t * 3 + k];
        u32 w = want[t][k];
        const f32 xs[5] = {0, 1, 1, 0, 0.5f}, zs[5] = {0, 0, 1, 1, 1.5f};
        EXPECT_EQ(got.x, xs[w]);
        EXPECT_EQ(got.z, zs[w]);
      }
  }
  {
    // Negative indices count back from the newest entry, so with three vertices -3 is the first
    // one. The first face names a normal but no texture point, the second the reverse, and it ends
    // in CR LF.
    Parsed p("v 1.5e2 -2E-1 +3\nv 0 1 0\nv 0 0 1\nvt 0.25 0.75\nvn 0 0 5\nf -3//1 -2//1 -1//1\nf 1/1 2/1 3/1\r\n");
    ASSERT_TRUE(p.ok);
    ASSERT_EQ(p.mesh.vertex_count, 6u);
    EXPECT_EQ(p.mesh.positions[0].x, 150);
    EXPECT_FLOAT_EQ(p.mesh.positions[0].y, -0.2f);
    EXPECT_EQ(p.mesh.positions[0].z, 3);
    for (u32 k = 0; k < 3; ++k) {
      EXPECT_FLOAT_EQ(p.mesh.normals[k].z, 1);  // the named normal, normalised
      EXPECT_EQ(p.mesh.uvs[k * 2], 0);
    }
    // Corner 3 is the first of the second face, so its pair starts at 6. The file's 0.25 and 0.75
    // become 0.25 and 1 - 0.75.
    EXPECT_FLOAT_EQ(p.mesh.uvs[6], 0.25f);  // v flipped
    EXPECT_FLOAT_EQ(p.mesh.uvs[7], 0.25f);
    v3 a = {150, -0.2f, 3}, b = {0, 1, 0}, c = {0, 0, 1};
    v3 e1 = {b.x - a.x, b.y - a.y, b.z - a.z}, e2 = {c.x - a.x, c.y - a.y, c.z - a.z};
    v3 n = {e1.y * e2.z - e1.z * e2.y, e1.z * e2.x - e1.x * e2.z, e1.x * e2.y - e1.y * e2.x};
    f32 len = sqrtf(n.x * n.x + n.y * n.y + n.z * n.z);
    EXPECT_NEAR(p.mesh.normals[3].x, n.x / len, 1e-5f);  // no normal named: the face's
    EXPECT_NEAR(p.mesh.normals[3].y, n.y / len, 1e-5f);
  }
  {
    Parsed p(square + "f 1 2 9\nf 1 2 3 # comment\no thing\ng group\nusemtl x\nl 1 2\nf 1 2 3 4 0 5\n");
    ASSERT_TRUE(p.ok);
    // The first face gives nothing, the second one triangle, and the last is cut to four corners,
    // which makes two: 3 + 6 = 9.
    EXPECT_EQ(p.mesh.vertex_count, 9u);  // the face past the end dropped; the 0 corner ends the last list
  }
  {
    // Coordinates near the float range: unit normals and a finite fit (no overflow to zero or NaN).
    Parsed p("v 3e38 0 0\nv -3e38 0 0\nv 0 0 3e38\nvn 1e38 1e38 1e38\nf 1//1 2//1 3\nf 1 2 3\n");
    ASSERT_TRUE(p.ok);
    // Squaring 1e38 overflows a 32-bit float, so the length cannot be taken directly. The right
    // result is 1 / sqrt(3) on each axis.
    EXPECT_NEAR(p.mesh.normals[0].x, 0.57735f, 1e-5f);
    EXPECT_EQ(p.mesh.normals[5].y, 1);  // the face normal overflows: up
    TtModelInfo info;
    tt_model_info(&info, p.mesh.positions, p.mesh.vertex_count, 1);
    v3 half;
    tt_obj_fit(&p.mesh, &info, &half);
    // The width is 6e38, more than a float can hold, and still has to fit 10 cm. The depth is half
    // the width, hence 0.025.
    EXPECT_NEAR(half.x, 0.05f, 1e-6f);
    EXPECT_NEAR(half.z, 0.025f, 1e-6f);
  }
  Parsed only_points(square);
  EXPECT_FALSE(only_points.ok);
  // A text with points but no face fails as well, but not for lack of room.
  EXPECT_EQ(only_points.mesh.too_large, 0u);
}

// An OBJ whose lists outgrow the arena is refused, not an assertion of the arena.
TEST(TtObjImport, TooLargeForTheArenaIsRefused) {
  std::string text = "v 0 0 0\nv 1 0 0\nv 0 0 1\n";
  // 40000 triangles make 120000 corners. Positions and normals alone need at least 24 bytes a
  // corner, about 2.9 MB, which cannot fit in the 2 MB arena below.
  for (u32 i = 0; i < 40000; ++i) text += "f 1 2 3\n";
  Parsed small(text, MB(2));
  EXPECT_FALSE(small.ok);
  EXPECT_EQ(small.mesh.too_large, 1u);
  Parsed roomy(text, MB(32));
  EXPECT_TRUE(roomy.ok);
  EXPECT_EQ(roomy.mesh.vertex_count, 120000u);
  Parsed tiny("v 0 0 0\n", KB(64));
  EXPECT_FALSE(tiny.ok);
  // This text would fail for having no face anyway, so the flag is what shows that the arena was
  // the reason.
  EXPECT_EQ(tiny.mesh.too_large, 1u);
}

// A prism's outline points: `sides` corners on radius r starting at angle a0 (degrees), each edge
// split in `steps`, at y = 0 and y = h, offset by (ox, oz).
std::vector<v3> prism(u32 sides, f32 r, f32 a0, f32 h, u32 steps, f32 ox = 0, f32 oz = 0) {
  std::vector<v3> out;
  for (u32 k = 0; k < sides; ++k) {
    f32 t0 = (a0 + 360.0f * k / sides) * 0.017453292f, t1 = (a0 + 360.0f * (k + 1) / sides) * 0.017453292f;
    for (u32 s = 0; s < steps; ++s) {
      // f stops short of 1, because the end of an edge is the start of the next; no outline point
      // appears twice.
      f32 f = (f32)s / steps;
      // The split points lie on the straight edge between two corners and not on the circle, as in
      // a finely meshed tile.
      f32 x = r * ((1 - f) * cosf(t0) + f * cosf(t1)), z = r * ((1 - f) * sinf(t0) + f * sinf(t1));
      out.push_back(v3{x + ox, 0, z + oz});
      out.push_back(v3{x + ox, h, z + oz});
    }
  }
  return out;
}

TEST(TtObjImport, HexTilesAreRecognisedAndFitted) {
  struct Case { u32 sides; f32 a0; u32 steps; u32 hex; } cases[] = {
      {6, 0, 1, 1}, {6, 10, 1, 1}, {6, 0, 12, 1}, {6, 17, 12, 1}, {4, 45, 1, 0}, {4, 45, 12, 0}};
  for (const Case& c : cases) {
    // The offset puts the model far from the origin, so outline and radius have to be measured
    // from the model's own centre.
    std::vector<v3> pts = prism(c.sides, 22.5f, c.a0, 5, c.steps, 100, -40);
    TtModelInfo info;
    tt_model_info(&info, pts.data(), (u32)pts.size(), 1);
    EXPECT_EQ(info.isHex, c.hex) << c.sides << " " << c.a0 << " " << c.steps;
    EXPECT_EQ(info.unit, (i32)TT_MODEL_UNIT_MM);
    // The radius reaches to the corners for the squares too; half the side of the square would be
    // only about 15.9 mm.
    EXPECT_NEAR(info.radius, 0.0225f, 1e-4f);
    if (!c.hex) {
      EXPECT_EQ(info.colliderShape, 2u);
      continue;
    }
    EXPECT_EQ(info.colliderShape, 0u);
    EXPECT_NEAR(info.height, 0.005f, 1e-6f);
    // fitted: on y = 0, in metres, corners at 30 + k x 60 degrees
    std::vector<v3> normals(pts.size(), v3{1, 0, 0});
    // The mesh points at the vectors' own storage, so the fit changes pts in place and the checks
    // below read the fitted points from it.
    TtObjMesh mesh = {};
    mesh.positions = pts.data();
    mesh.normals = normals.data();
    mesh.vertex_count = (u32)pts.size();
    v3 half;
    tt_obj_fit(&mesh, &info, &half);
    // Starts above any fitted point, as the tile is 5 mm high, so the minimum comes from the
    // points.
    f32 lowest = 1;
    for (const v3& p : pts) lowest = fminf(lowest, p.y);
    EXPECT_NEAR(lowest, 0, 1e-6f);
    const v3 corner = pts[0];  // the first corner, turned
    f32 angle = atan2f(corner.z, corner.x) * 57.29578f;
    // Adding 720 keeps the value positive for fmodf, whose result takes the sign of its first
    // argument. An angle just below a corner direction lands near 60: 89.5 gives 779.5 and then
    // 59.5, so both ends of the range are accepted.
    f32 off = fmodf(angle - 30 + 720, 60);
    EXPECT_TRUE(off < 1.0f || off > 59.0f) << angle << " " << c.a0 << " " << c.steps;  // 3-degree outline bins
    // The distance from the origin equals the radius only if the offset of (100, -40) was removed.
    EXPECT_NEAR(sqrtf(corner.x * corner.x + corner.z * corner.z), 0.0225f, 1e-5f);
    EXPECT_NEAR(half.y, 0.0025f, 1e-6f);
  }
}

TEST(TtObjImport, OtherModelsFitTenCentimetres) {
  // Both sizes, 2 and 0.3, end at 10 cm across, so the fit scales down as well as evening out
  // units. The flat plate has no height and gets a half height of 2 mm instead of zero.
  struct Case { f32 size, height; f32 want_half_y; } cases[] = {{2, 2, 0.05f}, {0.3f, 0, 0.002f}};
  for (const Case& c : cases) {
    std::vector<v3> pts;
    // The three low bits of k choose the low or high side on x, y and z, which gives the eight
    // corners of a box; k = 5 is (size, 0, size).
    for (u32 k = 0; k < 8; ++k) pts.push_back(v3{k & 1 ? c.size : 0, k & 2 ? c.height : 0, k & 4 ? c.size : 0});
    std::vector<v3> normals(pts.size());
    TtModelInfo info;
    tt_model_info(&info, pts.data(), (u32)pts.size(), 1);
    EXPECT_EQ(info.isHex, 0u);
    TtObjMesh mesh = {};
    mesh.positions = pts.data();
    mesh.normals = normals.data();
    mesh.vertex_count = (u32)pts.size();
    v3 half;
    tt_obj_fit(&mesh, &info, &half);
    EXPECT_NEAR(half.x, 0.05f, 1e-6f);
    EXPECT_NEAR(half.z, 0.05f, 1e-6f);
    EXPECT_NEAR(half.y, c.want_half_y, 1e-6f);
  }
}

// Generated triangle files read by tinyobjloader (Debian libtinyobjloader-dev) and by ours: the
// same corners in the same order, our texture v flipped; positive and negative indices mixed.
TEST(TtObjImport, SameTrianglesAsTinyObjLoader) {
#ifndef TT_HAVE_TINYOBJ
  GTEST_FAIL() << "libtinyobjloader-dev is not installed";
#else
  u64 state = 0x0b1e;
  auto next = [&]() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return (u32)(state >> 33);
  };
  for (u32 file = 0; file < 6; ++file) {
    std::string text;
    char line[160];
    u32 nv = 0, nt = 0, nn = 0;
    for (u32 i = 0; i < 200; ++i) {
      u32 kind = next() % 4;
      // The first three lines are forced to be vertices, so the remainder by nv in a face never
      // divides by zero.
      if (kind == 0 || nv < 3) {
        snprintf(line, sizeof line, "v %.5f %.5f %.5f\n", (next() % 20001) / 1000.0 - 10, (next() % 20001) / 1000.0 - 10,
                 (next() % 20001) / 1000.0 - 10);
        ++nv;
      } else if (kind == 1) {
        snprintf(line, sizeof line, "vt %.4f %.4f\n", (next() % 10001) / 10000.0, (next() % 10001) / 10000.0);
        ++nt;
      } else if (kind == 2) {
        // Two angles give a point on the unit sphere, so the reference's normals, kept as written,
        // can be compared with ours, which are normalised.
        f64 a = (next() % 6283) / 1000.0, b = (next() % 3141) / 1000.0;
        snprintf(line, sizeof line, "vn %.6f %.6f %.6f\n", sin(b) * cos(a), cos(b), sin(b) * sin(a));
        ++nn;
      } else {
        std::string f = "f";
        for (u32 k = 0; k < 3; ++k) {
          char corner[48];
          i32 v = (i32)(next() % nv) + 1;
          // With ten vertices so far, 10 becomes -1 and 1 becomes -10. The count is the one at
          // this point of the text, as the grammar requires.
          if (next() % 3 == 0) v = v - (i32)nv - 1;  // the same vertex counted from the end
          u32 form = next() % 4;
          // Zero means that the list is still empty. A form that needs such an entry then falls
          // through to the plain vertex, so no corner names a missing one.
          i32 t = nt ? (i32)(next() % nt) + 1 : 0, n = nn ? (i32)(next() % nn) + 1 : 0;
          if (form == 1 && t) snprintf(corner, sizeof corner, " %d/%d", v, t);
          else if (form == 2 && n) snprintf(corner, sizeof corner, " %d//%d", v, n);
          else if (form == 3 && t && n) snprintf(corner, sizeof corner, " %d/%d/%d", v, t, n);
          else snprintf(corner, sizeof corner, " %d", v);
          f += corner;
        }
        snprintf(line, sizeof line, "%s\n", f.c_str());
      }
      text += line;
    }
    tinyobj::ObjReaderConfig config;
    // The faces are triangles already, and leaving them alone keeps the corners in file order for
    // the comparison.
    config.triangulate = false;
    tinyobj::ObjReader reader;
    ASSERT_TRUE(reader.ParseFromString(text, "", config)) << reader.Error();
    const tinyobj::attrib_t& at = reader.GetAttrib();
    Parsed ours(text);
    ASSERT_TRUE(ours.ok);
    // Runs on across the shapes, since our reader puts all triangles into one list.
    u32 corner = 0;
    for (const tinyobj::shape_t& shape : reader.GetShapes())
      for (const tinyobj::index_t& ix : shape.mesh.indices) {
        ASSERT_LT(corner, ours.mesh.vertex_count);
        v3 p = ours.mesh.positions[corner];
        EXPECT_FLOAT_EQ(p.x, at.vertices[ix.vertex_index * 3]);
        EXPECT_FLOAT_EQ(p.y, at.vertices[ix.vertex_index * 3 + 1]);
        EXPECT_FLOAT_EQ(p.z, at.vertices[ix.vertex_index * 3 + 2]);
        // The reference marks a corner without a texture point by a negative index; ours holds 0
        // there.
        if (ix.texcoord_index >= 0) {
          EXPECT_FLOAT_EQ(ours.mesh.uvs[corner * 2], at.texcoords[ix.texcoord_index * 2]);
          EXPECT_NEAR(ours.mesh.uvs[corner * 2 + 1], 1 - at.texcoords[ix.texcoord_index * 2 + 1], 1e-6f);
        } else {
          EXPECT_EQ(ours.mesh.uvs[corner * 2], 0);
        }
        // Where the file names no normal, ours holds the face's own, for which the reference has
        // nothing to compare.
        if (ix.normal_index >= 0) {
          EXPECT_NEAR(ours.mesh.normals[corner].y, at.normals[ix.normal_index * 3 + 1], 1e-5f);
        }
        ++corner;
      }
    // The loop shows that no corner is missing or different; this shows that ours has none left
    // over.
    EXPECT_EQ(corner, ours.mesh.vertex_count);
  }
#endif
}

}  // namespace
