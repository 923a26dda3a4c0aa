// The piece library's start-up: the palette materials and their piece-atlas clones, the court
// portraits, the piece atlas and fog noise, the fog material request, the 23 shape meshes from the
// mesh builder, the two chess sets with their baked shading, the card and deck meshes, the d6, d20
// and doubling-cube meshes, the plain board mesh and the "GameBoard" entity.
#include "tabletop/meshes/tt_meshes.h"

#include "engine/assets/asset_ecs.h"
#include "engine/procgen/procgen.h"
#include "gameplay/mesh_builder/mesh_builder.h"
#include "lib/base/base_arena.h"
#include "lib/image/image.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "tabletop/tabletop.h"

#include <math.h>
#include <string.h>

// The row number is the index into L->palette. A negative last value means the metallic setting is
// left alone: Walnut's -1 is skipped, Gold's 0.88 is written. Rows 11 and 12 are not read by
// tt_assets_init, which reuses the material of row 10 for them.
const TtPaletteEntry kTtPalette[17] = {
    {"Walnut", {0.24f, 0.14f, 0.08f, 1}, 0.42f, -1},   {"Felt", {0.09f, 0.28f, 0.20f, 1}, 0.08f, -1},
    {"Board", {0.76f, 0.69f, 0.54f, 1}, 0.16f, -1},    {"Rim", {0.17f, 0.10f, 0.06f, 1}, 0.50f, -1},
    {"Crimson", {0.76f, 0.17f, 0.18f, 1}, 0.48f, -1},  {"Cobalt", {0.16f, 0.39f, 0.78f, 1}, 0.48f, -1},
    {"Emerald", {0.14f, 0.62f, 0.36f, 1}, 0.48f, -1},  {"Gold", {0.86f, 0.67f, 0.20f, 1}, 0.72f, 0.88f},
    {"Ivory", {0.94f, 0.91f, 0.84f, 1}, 0.55f, -1},    {"Slate", {0.22f, 0.24f, 0.30f, 1}, 0.45f, -1},
    {"Card", {1, 1, 1, 1}, 0.22f, -1},                 {"Card", {1, 1, 1, 1}, 0.22f, -1},
    {"Deck", {1, 1, 1, 1}, 0.22f, -1},                 {"Copper", {0.78f, 0.43f, 0.22f, 1}, 0.68f, 0.85f},
    {"Fog", {0.20f, 0.22f, 0.28f, 1}, 0.15f, -1},      {"Leather", {0.45f, 0.27f, 0.14f, 1}, 0.30f, -1},
    {"", {0.31f, 0.39f, 0.46f, 1}, 0.46f, -1},
};

namespace {

const char* kChannel = "tabletop";
constexpr f32 kPi = 3.14159265358979f;

// Matrices are column-major, with the position in elements 12 to 14. The whole matrix is
// overwritten, so callers can reuse one array for part after part.
void translation(f32 m[16], f32 x, f32 y, f32 z) {
  pg_mat4_identity(m);
  m[12] = x, m[13] = y, m[14] = z;
}

// Rotation about y by `theta` (+z towards +x), then the translation.
void turn_y(f32 m[16], f32 theta, f32 x, f32 y, f32 z) {
  // This resets the matrix to identity, so it has to run before the rotation elements are written.
  translation(m, x, y, z);
  f32 c = cosf(theta), s = sinf(theta);
  m[0] = c, m[2] = -s, m[8] = s, m[10] = c;
}

// Rotation about z by `a` (+x towards +y), a scale per axis, then the translation.
void turn_z_scaled(f32 m[16], f32 a, v3 scale, f32 x, f32 y, f32 z) {
  translation(m, x, y, z);
  f32 c = cosf(a), s = sinf(a);
  // Each axis column is multiplied by its own scale, so the scale acts along the shape's own axes
  // before the turn. The other order would shear a tilted ellipsoid.
  m[0] = c * scale.x, m[1] = s * scale.x;
  m[4] = -s * scale.y, m[5] = c * scale.y;
  m[10] = scale.z;
}

MeshBuilderPartDesc part_of(u32 slot) {
  MeshBuilderPartDesc p = {};
  p.slot = slot;
  return p;
}

void round_box(MeshBuilder* b, u32 slot, v3 size, f32 r, f32 x, f32 y, f32 z) {
  f32 m[16];
  translation(m, x, y, z);
  MeshBuilderPartDesc p = part_of(slot);
  mesh_builder_round_box(b, &p, m, size, r);
}

void box(MeshBuilder* b, u32 slot, v3 size, const f32 m[16]) {
  MeshBuilderPartDesc p = part_of(slot);
  mesh_builder_box(b, &p, m, size);
}

void lathe(MeshBuilder* b, u32 slot, const PgV2* profile, u32 count, u32 segments) {
  f32 m[16];
  pg_mat4_identity(m);
  MeshBuilderPartDesc p = part_of(slot);
  mesh_builder_revolve(b, &p, m, profile, count, segments);
}

void frustum(MeshBuilder* b, u32 slot, f32 top, f32 bottom, f32 height, u32 segments, const f32 m[16]) {
  // The values are matched by position, so they depend on the field order of PgCylinderDesc.
  PgCylinderDesc d = {top, bottom, height, segments, 1, 0, 0, 0};
  MeshBuilderPartDesc p = part_of(slot);
  mesh_builder_cylinder(b, &p, m, &d);
}

// The radii are passed as the per-axis scale of a sphere, and the tilt `a` is applied after them.
void ellipsoid(MeshBuilder* b, u32 slot, v3 radii, u32 segments, u32 rings, f32 a, f32 x, f32 y, f32 z) {
  f32 m[16];
  turn_z_scaled(m, a, radii, x, y, z);
  MeshBuilderPartDesc p = part_of(slot);
  mesh_builder_sphere(b, &p, m, segments, rings);
}

// A point at angle theta and radius rho (theta 0 on +z), height h.
v3 at_angle(f32 theta, f32 rho, f32 h) { return v3{rho * sinf(theta), h, rho * cosf(theta)}; }

// Lathe profiles list radius and height from the bottom up. Each starts and ends at radius 0,
// which closes the revolved shape at both ends. The point counts are repeated as literals in the
// lathe calls, so a changed profile needs its call changed too.
const PgV2 kHero[10] = {{0, -0.039f},     {0.024f, -0.039f}, {0.024f, -0.031f}, {0.017f, -0.026f}, {0.012f, -0.009f},
                        {0.018f, 0.005f}, {0.009f, 0.013f},  {0.015f, 0.025f},  {0.011f, 0.035f},  {0, 0.039f}};
const PgV2 kBastion[9] = {{0, -0.039f},     {0.024f, -0.039f}, {0.024f, -0.030f}, {0.018f, -0.023f}, {0.015f, 0.015f},
                          {0.021f, 0.021f}, {0.021f, 0.035f},  {0.014f, 0.035f},  {0, 0.035f}};
const PgV2 kCoin[10] = {{0, -0.0028f},       {0.018f, -0.0028f}, {0.0192f, -0.004f}, {0.02256f, -0.004f},
                        {0.024f, -0.00272f}, {0.024f, 0.00272f}, {0.02256f, 0.004f}, {0.0192f, 0.004f},
                        {0.018f, 0.0028f},   {0, 0.0028f}};
const PgV2 kBag[9] = {{0, -0.04f},       {0.026f, -0.038f}, {0.035f, -0.018f}, {0.033f, 0.006f}, {0.021f, 0.024f},
                      {0.013f, 0.029f},  {0.021f, 0.036f},  {0.014f, 0.04f},   {0, 0.04f}};
const PgV2 kPawn[9] = {{0, -0.022f},     {0.014f, -0.022f}, {0.014f, -0.016f}, {0.008f, -0.011f}, {0.006f, 0.004f},
                       {0.010f, 0.007f}, {0.006f, 0.010f},  {0.0095f, 0.016f}, {0, 0.022f}};
const PgV2 kRook[9] = {{0, -0.026f},      {0.016f, -0.026f}, {0.016f, -0.019f}, {0.011f, -0.013f}, {0.0095f, 0.012f},
                       {0.014f, 0.016f},  {0.014f, 0.021f},  {0.009f, 0.021f},  {0, 0.018f}};
const PgV2 kBishop[8] = {{0, -0.03f},      {0.016f, -0.03f}, {0.016f, -0.023f}, {0.010f, -0.016f},
                         {0.0075f, 0.006f}, {0.012f, 0.010f}, {0.008f, 0.013f},  {0, 0.013f}};
const PgV2 kQueen[10] = {{0, -0.034f},     {0.0175f, -0.034f}, {0.0175f, -0.026f}, {0.011f, -0.018f}, {0.008f, 0.010f},
                         {0.014f, 0.015f}, {0.009f, 0.019f},   {0.015f, 0.029f},   {0.005f, 0.033f},  {0, 0.037f}};
const PgV2 kKing[10] = {{0, -0.038f},     {0.0185f, -0.038f}, {0.0185f, -0.029f}, {0.012f, -0.020f}, {0.009f, 0.012f},
                        {0.015f, 0.017f}, {0.010f, 0.021f},   {0.014f, 0.031f},   {0.004f, 0.032f},  {0, 0.034f}};
// Unlike the profiles above, this is a closed outline in x and y. The fifth point, (-0.005,
// 0.017), reaches back into the shape and makes the notch.
const PgV2 kMitre[10] = {{-0.006f, 0.012f}, {0.006f, 0.012f},  {0.012f, 0.021f},   {0.010f, 0.029f},  {-0.005f, 0.017f},
                         {0.003f, 0.031f},  {-0.002f, 0.036f}, {-0.008f, 0.028f},  {-0.012f, 0.022f}, {-0.011f, 0.018f}};

// The bishop's mitre: the outline extruded 0.012 deep with a 0.001 bevel, centred on z, its cut
// coloured; appended to slot 19.
void bishop_mitre(MeshBuilder* b, Arena* scratch) {
  PgMesh mitre;
  pg_mesh_init(&mitre, scratch, 128, 384);
  PgExtrudeDesc d = {};
  d.outline = PgContour{kMitre, 10};
  d.depth = 0.012f;
  d.bevel = 0.001f;
  pg_extrude(&mitre, &d);
  f32 m[16];
  // The shift is half of d.depth (0.012 / 2), so the two values have to change together.
  translation(m, 0, 0, -0.006f);
  pg_mesh_transform(&mitre, m, 0);
  pg_mesh_enable_attributes(&mitre, PG_MESH_COLORS);
  for (u32 i = 0; i < pg_mesh_vertex_count(&mitre); ++i) {
    v3 p = mitre.positions.data[i], n = mitre.normals.data[i];
    if (p.y > 0.016f && p.y < 0.032f && p.x >= -0.0055f && n.x > 0.6f && n.y < -0.25f)
      mitre.colors.data[i] = v4{0.22f, 0.18f, 0.14f, 1};
  }
  pg_mesh_append(mesh_builder_slot(b, 19), &mitre);
}

// Height fraction and collar band of a vertex (t, band) over the mesh's bounds.
inline void height_band(f32 y, f32 y_min, f32 y_max, f32* t, f32* band) {
  *t = (y - y_min) / (y_max - y_min);
  // The band peaks at 14.5% of the height and fades to 0 about 0.085 to either side: t = 0.145
  // gives 1, t = 0.1025 gives 0.5, and t below 0.06 or above 0.23 gives 0. The mesh must have some
  // height, or the division above has a zero divisor.
  f32 b = 1 - fabsf(*t - 0.145f) * 11.764706f;
  *band = b < 0 ? 0 : (b > 1 ? 1 : b);
}

u64 upload_one(RendererState* r, PgMesh* mesh, const char* message) {
  if (!r) return 0;
  PgMeshUpload up = pg_mesh_upload(r, mesh, 1);
  // Only the first handle is kept, so a mesh split into several submeshes would lose the rest of
  // its geometry.
  QX_ASSERTF(up.count == 1, "%", message);
  return up.count ? up.handles[0] : 0;
}

u64 palette_material(RendererState* r, const TtPaletteEntry& e) {
  // Each entry gets its own clone, so setting its colour does not touch the default material or
  // other entries.
  u64 m = renderer_clone_material(r, renderer_default_material(r));
  material_set_color(r, m, "color", ColorF32{e.color[0], e.color[1], e.color[2], e.color[3]});
  material_set_float(r, m, "smoothness", e.smoothness);
  if (e.metallic >= 0) material_set_float(r, m, "metallic", e.metallic);
  return m;
}

}  // namespace

// Normals and values are paired by index: the face along tt_d6_normals[i] shows tt_d6_values[i].
// Reordering one table means reordering the other.
const v3 tt_d6_normals[6] = {{0, 1, 0}, {0, -1, 0}, {1, 0, 0}, {-1, 0, 0}, {0, 0, 1}, {0, 0, -1}};
// Opposite faces are neighbours in the list and add up to 7: 6 + 1, 3 + 4, 2 + 5.
const u32 tt_d6_values[6] = {6, 1, 3, 4, 2, 5};
// The d20's face directions; face j shows j + 1.
const v3 tt_d20_directions[20] = {
    {1, 1, 1},         {1, 1, -1},         {1, -1, 1},        {1, -1, -1},        {-1, 1, 1},
    {-1, 1, -1},       {-1, -1, 1},        {-1, -1, -1},      {0, 0.618f, 1.618f}, {0, 0.618f, -1.618f},
    {0, -0.618f, 1.618f}, {0, -0.618f, -1.618f}, {0.618f, 1.618f, 0}, {0.618f, -1.618f, 0}, {-0.618f, 1.618f, 0},
    {-0.618f, -1.618f, 0}, {1.618f, 0, 0.618f}, {1.618f, 0, -0.618f}, {-1.618f, 0, 0.618f}, {-1.618f, 0, -0.618f}};

// Slot numbers become indices into L->meshes, so they must stay fixed. Slots 6 to 9 and 22 get no
// geometry here; tt_assets_init fills them with card, deck and dice meshes.
void tt_library_shapes_add(MeshBuilder* b, Arena* scratch) {
  // Height 0 is the top of slot 1 and the underside of the board. The slab spans -0.085 to -0.005,
  // slot 1 spans -0.008 to 0 and so sinks into it, and the board spans 0 to 0.008.
  round_box(b, 0, v3{1.872f, 0.08f, 1.272f}, 0.012f, 0, -0.045f, 0);
  f32 m[16];
  translation(m, 0, -0.004f, 0);
  box(b, 1, v3{1.746f, 0.008f, 1.152f}, m);
  round_box(b, 2, v3{1.2f, 0.008f, 0.84f}, 0.002f, 0, 0.004f, 0);
  round_box(b, 3, v3{1.89f, 0.042f, 0.045f}, 0.006f, 0, 0.0168f, -0.6225f);
  round_box(b, 3, v3{1.89f, 0.042f, 0.045f}, 0.006f, 0, 0.0168f, 0.6225f);
  // The side rails are 1.2 long to fit between the other two, whose inner faces lie at z = 0.6225
  // - 0.0225 = 0.6 on either side.
  round_box(b, 3, v3{0.045f, 0.042f, 1.2f}, 0.006f, -0.9225f, 0.0168f, 0);
  round_box(b, 3, v3{0.045f, 0.042f, 1.2f}, 0.006f, 0.9225f, 0.0168f, 0);
  lathe(b, 4, kHero, 10, 24);
  lathe(b, 5, kBastion, 9, 20);
  for (u32 i = 0; i < 6; ++i) {
    f32 theta = (f32)i * kPi / 3;
    // The same theta places and turns each block, so its z size is its radial depth. The blocks
    // span heights 0.035 to 0.043 and thus stand on the profile's flat top at 0.035.
    v3 p = at_angle(theta, 0.016f, 0.039f);
    turn_y(m, theta, p.x, p.y, p.z);
    box(b, 5, v3{0.010f, 0.008f, 0.007f}, m);
  }
  lathe(b, 10, kCoin, 10, 24);
  // The matrix still holds the last block's turn and has to be reset.
  pg_mat4_identity(m);
  box(b, 11, v3{1, 1, 1}, m);
  lathe(b, 12, kBag, 9, 20);
  round_box(b, 13, v3{0.018f, 0.018f, 0.018f}, 0.0022f, 0, 0, 0);
  // Meeple: the head's axis turned from y onto z.
  translation(m, 0, 0.008f, 0);
  // The y axis goes to +z and the z axis to -y. The minus sign keeps this a rotation; without it
  // the shape would be mirrored and its triangles would face inwards.
  m[5] = 0, m[6] = 1, m[9] = -1, m[10] = 0;
  frustum(b, 14, 0.0042f, 0.0042f, 0.009f, 16, m);
  round_box(b, 14, v3{0.0095f, 0.011f, 0.009f}, 0.0012f, 0, -0.0005f, 0);
  round_box(b, 14, v3{0.022f, 0.0052f, 0.009f}, 0.0014f, 0, 0.0028f, 0);
  for (i32 side = -1; side <= 1; side += 2) {
    // Both the tilt and the x offset take the sign of side, so the legs mirror each other and
    // their lower ends spread outwards.
    turn_z_scaled(m, 0.34f * (f32)side, v3{1, 1, 1}, 0.0052f * (f32)side, -0.0072f, 0);
    MeshBuilderPartDesc p = part_of(14);
    mesh_builder_round_box(b, &p, m, v3{0.0062f, 0.0105f, 0.009f}, 0.0012f);
  }
  pg_mat4_identity(m);
  frustum(b, 15, 0.014f, 0.014f, 0.007f, 28, m);
  lathe(b, 16, kPawn, 9, 20);
  lathe(b, 17, kRook, 9, 24);
  for (u32 i = 0; i < 4; ++i) {
    f32 theta = (f32)i * kPi / 2;
    // The blocks span heights 0.021 to 0.026, standing on the rim of kRook at 0.021.
    v3 p = at_angle(theta, 0.011f, 0.0235f);
    turn_y(m, theta, p.x, p.y, p.z);
    box(b, 17, v3{0.012f, 0.005f, 0.006f}, m);
  }
  translation(m, 0, -0.022f, 0);
  frustum(b, 18, 0.014f, 0.016f, 0.012f, 20, m);
  // A negative tilt leans the upper end towards +x, where the next two ellipsoids continue the
  // shape, so the piece faces +x.
  ellipsoid(b, 18, v3{0.010f, 0.021f, 0.007f}, 14, 10, -0.2f, -0.003f, -0.001f, 0);
  ellipsoid(b, 18, v3{0.012f, 0.007f, 0.006f}, 14, 10, -0.38f, 0.005f, 0.014f, 0);
  ellipsoid(b, 18, v3{0.006f, 0.004f, 0.005f}, 12, 8, 0, 0.014f, 0.010f, 0);
  for (i32 side = -1; side <= 1; side += 2) {
    // The positive tilt leans the two pointed frusta back towards -x, one on each side of z = 0.
    turn_z_scaled(m, 0.2f, v3{1, 1, 1}, 0, 0.023f, 0.0035f * (f32)side);
    frustum(b, 18, 0.0006f, 0.003f, 0.009f, 6, m);
  }
  lathe(b, 19, kBishop, 8, 20);
  bishop_mitre(b, scratch);
  lathe(b, 20, kQueen, 10, 24);
  for (u32 i = 0; i < 6; ++i) {
    f32 theta = (f32)i * kPi / 3;
    MeshBuilderPartDesc p = part_of(20);
    mesh_builder_cone_between(b, &p, at_angle(theta, 0.011f, 0.029f), at_angle(theta, 0.014f, 0.036f), 0.004f, 8);
  }
  lathe(b, 21, kKing, 10, 22);
  // The upright spans 0.0295 to 0.0435, so its foot is sunk into the lathed body, which ends at
  // 0.034.
  translation(m, 0, 0.0365f, 0);
  box(b, 21, v3{0.0045f, 0.014f, 0.0045f}, m);
  translation(m, 0, 0.039f, 0);
  box(b, 21, v3{0.016f, 0.004f, 0.0045f}, m);
}

// Existing vertex colours are multiplied, so colour differences already in the mesh, such as the
// mitre's dark cut, carry through. A vertex at the very top facing up has w = 0.63 + 0.27 + 0.16 =
// 1.06, which scales red by about 1.12 and blue by about 0.94, a warm tint. At the foot, a
// sideways-facing vertex has w = 0.27.
void tt_chess_shade_ivory(PgMesh* mesh) {
  aabb bounds = pg_mesh_bounds(mesh);
  pg_mesh_enable_attributes(mesh, PG_MESH_COLORS);
  for (u32 i = 0; i < pg_mesh_vertex_count(mesh); ++i) {
    f32 t, band;
    height_band(mesh->positions.data[i].y, bounds.min.y, bounds.max.y, &t, &band);
    f32 w = fmaxf(mesh->normals.data[i].y, 0) * 0.63f + 0.27f + t * 0.16f + band * 0.12f;
    v4* c = &mesh->colors.data[i];
    c->x *= w * 0.92f + 0.14f;
    c->y *= w;
    c->z *= w * 1.03f - 0.15f;
  }
}

// Colours are replaced here, not multiplied, so whatever the mesh carried before is lost. On a
// vertical wall at the collar's centre, w = 0.145 * 0.32 + 0.68 = 0.726 and red becomes about
// 1.50; values above 1 are normal here.
void tt_chess_shade_black(PgMesh* mesh) {
  aabb bounds = pg_mesh_bounds(mesh);
  pg_mesh_enable_attributes(mesh, PG_MESH_COLORS);
  for (u32 i = 0; i < pg_mesh_vertex_count(mesh); ++i) {
    f32 t, band;
    height_band(mesh->positions.data[i].y, bounds.min.y, bounds.max.y, &t, &band);
    f32 w = t * 0.32f + 0.68f + fmaxf(mesh->normals.data[i].y, 0) * 0.77f;
    mesh->colors.data[i] = v4{w + band * 0.77f, w + band * 0.69f, w + band * 0.65f, 1};
  }
}

// Either r or world may be null: without r the uploads and materials are skipped, without world
// the collider and the entity. L must come in zeroed, because the arena and, without a renderer,
// palette[2] are read without having been set here.
void tt_assets_init(TtMeshes* L, RendererState* r, EcsWorld* world) {
  if (!L->arena) L->arena = arena_create_loc(0x800000, 0x40000, __FILE__, __LINE__);
  Allocator library;
  arena_allocator(&library, L->arena);

  if (r) {
    // Entries 10 to 15 wait until the piece atlas exists, since entry 10 is bound to it.
    for (u32 i = 0; i < 10; ++i) L->palette[i] = palette_material(r, kTtPalette[i]);
    L->palette[16] = palette_material(r, kTtPalette[16]);
  }

  // The court portraits, kept only at their own size.
  u64 size = 0;
  const u8* png = tt_embedded_court_portraits(&size);
  ImageInfo info = {};
  u8* px = image_decode(png, size, nullptr, &info);
  L->court_portraits = nullptr;
  // An image that fails to decode or has another size leaves court_portraits null. The atlas
  // builder is then given null and the final log line says "drawn".
  if (px && info.width == TT_COURT_IMAGE_WIDTH && info.height == TT_COURT_IMAGE_HEIGHT) {
    u64 bytes = (u64)TT_COURT_IMAGE_WIDTH * TT_COURT_IMAGE_HEIGHT * 4;
    u8* copy = (u8*)allocator_alloc(&library, bytes);
    // The copy lives in L->arena and has to be made before image_free releases the decoded pixels.
    memcpy(copy, px, bytes);
    L->court_portraits = copy;
  }
  image_free(px, &info);

  if (r) {
    // The atlas takes the portraits as input, so it has to come after the decode and before any
    // material that binds it.
    L->piece_atlas = tt_piece_atlas_build(L->court_portraits);
    L->fog_noise = tt_fog_noise_texture();
  }
  // Index 0 stands for no resource. No request is made then, and tt_fog_material_update returns
  // early for want of an asset.
  u32 assets_index = world ? ecs_resource_find(world, ASSET_RESOURCE_NAME) : 0;
  AssetSystem* assets = assets_index ? (AssetSystem*)ecs_resource_get(world, assets_index) : nullptr;
  if (assets) {
    AssetLoadDesc d = {};
    d.path = "tabletop/materials/tt_fog_mat.qxt";
    d.type_name = "MaterialBlobAsset";
    // This only requests the asset; tt_fog_material_update makes the material once it is ready.
    L->fog_material_asset = asset_load(assets, &d);
  }

  if (r) {
    L->palette[10] = palette_material(r, kTtPalette[10]);
    material_set_texture(r, L->palette[10], "albedo", L->piece_atlas);
    // The three entries share one material handle, so a later change to one shows on all of them.
    L->palette[11] = L->palette[12] = L->palette[10];
    for (u32 i = 13; i < 16; ++i) L->palette[i] = palette_material(r, kTtPalette[i]);
    // Clones are taken after all 16 sources are set up, so none is missing its settings. Entry 16
    // gets no atlas clone.
    for (u32 i = 0; i < 16; ++i) {
      L->palette_atlas[i] = renderer_clone_material(r, L->palette[i]);
      material_set_texture(r, L->palette_atlas[i], "albedo", L->piece_atlas);
    }
  }

  // The shape meshes and chess sets: the builder's memory is the lane's temp arena.
  TempScope scope;
  ThreadContext* ctx = tctx_get();
  // The scope must stay open until the chess meshes are uploaded, because they are read from the
  // builder after it has finished.
  temp_scope_begin(&scope, ctx ? ctx->temp[0] : tctx_fallback_arena());
  MeshBuilder builder;
  MeshBuilderDesc bd = {};
  bd.slot_count = TT_SHAPE_COUNT;
  mesh_builder_begin(&builder, scope.arena, &bd);
  tt_library_shapes_add(&builder, scope.arena);
  // The board surface's static collider, flush with the top of the board slab (y 0.008); the
  // finish spawns it into the world.
  if (world) mesh_builder_box_collider(&builder, v3{0, 0.004f, 0}, quat{0, 0, 0, 1}, v3{0.6f, 0.004f, 0.42f});
  MeshBuilderFinishDesc fd = {};
  fd.renderer = r;
  fd.world = world;
  fd.allocator = &library;
  fd.uv_scale = 1;
  MeshBuilderResult result = mesh_builder_finish_on_main(&builder, &fd);
  if (result.collider_count) L->board_collider = result.colliders[0];
  if (r)
    for (u32 i = 0; i < TT_SHAPE_COUNT && i < result.slot_count; ++i) {
      // Slots without geometry are passed over before the check below, which would fail on their
      // submesh count. Their entries are set further down.
      if (!result.slots[i].vertex_count) continue;
      QX_ASSERTF(result.slots[i].submesh_count == 1, "tt_assets_init: mesh slot exceeded u16 vertex limit");
      L->meshes[i] = result.slots[i].submeshes[0];
    }
  if (r)
    for (u32 k = 0; k < 6; ++k) {
      // The six chess shapes are uploaded twice more from the builder's copy, on top of the
      // unshaded versions already in L->meshes.
      PgMesh* mesh = mesh_builder_slot(&builder, TT_CHESS_FIRST_SLOT + k);
      // Ivory has to come first: it multiplies the original colours, while the black shading
      // overwrites them in the same mesh.
      tt_chess_shade_ivory(mesh);
      L->chess_ivory[k] = upload_one(r, mesh, "Ivory chess mesh exceeded the vertex limit");
      tt_chess_shade_black(mesh);
      L->chess_black[k] = upload_one(r, mesh, "Black chess mesh exceeded the vertex limit");
    }
  temp_scope_end(&scope);

  if (r) {
    for (u32 b = 0; b < 4; ++b) {
      // Back images sit at x = 0, 384, 512 and 640 for b = 0 to 3. The gap leaves room for the
      // card edge strip at 128 and the deck edge strip at 256.
      f32 xb = b == 0 ? 0.0f : (f32)(b + 2) * 128;
      for (u32 c = 0; c < 52; ++c) {
        // Faces are laid out 13 to a row: card 51 is in column 12, row 3, so its cell starts at
        // (1536, 540) and ends at y = 720, where the row of backs begins.
        f32 x = (f32)(c % 13) * 128, y = (f32)(c / 13) * 180;
        L->card_meshes[b][c] = tt_mesh_make_card(r, v3{0.0315f, 0.0012f, 0.044f}, TtRect{x, y, x + 128, y + 180},
                                                 TtRect{xb, 720, xb + 128, 900}, TtRect{128, 720, 256, 900});
      }
      // A deck block shows the back image on both its top and its bottom, and is about nine times
      // as thick as a card.
      L->deck_meshes[b] = tt_mesh_make_card(r, v3{0.0315f, 0.011f, 0.044f}, TtRect{xb, 720, xb + 128, 900},
                                            TtRect{xb, 720, xb + 128, 900}, TtRect{256, 720, 384, 900});
    }
    // Slots 6 and 7 reuse handles that card_meshes and deck_meshes also hold, so releasing a mesh
    // through one table leaves the other stale.
    L->meshes[6] = L->card_meshes[0][0];
    L->meshes[7] = L->deck_meshes[0];
    // The last argument picks the atlas cells: 0 for pips, 1 for the doubling cube's faces.
    L->meshes[8] = tt_mesh_make_d6(r, tt_d6_normals, tt_d6_values, 0);
    L->meshes[22] = tt_mesh_make_d6(r, tt_d6_normals, tt_d6_values, 1);
    L->meshes[9] = tt_mesh_make_d20(r, tt_d20_directions);
    L->board_mesh = tt_mesh_make_board(r, 0);
  }

  // The plain game board: static shadow only. Without a renderer, or while the renderer has no
  // default material to make the palette from, an entity without an instance.
  if (world) {
    EcsRendererSpawnDesc sd = {};
    sd.submesh = L->palette[2] ? L->board_mesh : 0;
    sd.material = L->palette[2];
    // With x, y and z left at 0, this makes the identity rotation.
    sd.rotation[3] = 1;
    sd.scale[0] = sd.scale[1] = sd.scale[2] = 1;
    sd.static_shadow = 1;
    sd.name = "GameBoard";
    L->game_board_entity = ecs_renderer_spawn(world, sd.submesh ? r : nullptr, &sd);
  }
  LOG_INFO(kChannel, "piece library: % shape meshes, court portraits %", result.submesh_total,
           L->court_portraits ? "decoded" : "drawn");
}

void tt_fog_material_update(TtMeshes* L, RendererState* r, AssetSystem* assets) {
  // A handle whose upper 32 bits are non-zero counts as made, so this can be called repeatedly and
  // does its work once.
  if ((L->fog_material >> 32) || !r || !assets || !L->fog_material_asset) return;
  if (!asset_is_ready(assets, L->fog_material_asset)) return;
  const MaterialBlobAsset* blob = (const MaterialBlobAsset*)asset_get_data(assets, L->fog_material_asset);
  if (!blob) return;
  L->fog_material = renderer_create_material_from_asset(r, assets, blob);
  // After a failed creation the upper half is still 0, so the next call tries again.
  if (!(L->fog_material >> 32)) return;
  material_set_texture(r, L->fog_material, "albedo", L->fog_noise);
  LOG_INFO(kChannel, "fog material ready (%)", asset_get_path(assets, L->fog_material_asset));
}
