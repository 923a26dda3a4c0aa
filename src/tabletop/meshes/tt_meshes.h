// The game's piece art and hand-built piece meshes: a software RGBA8 canvas with anti-aliased
// primitives and two small fonts, the tileable value noise and the fog texture, the playing-card
// art, mahjong tile faces and backgammon hinges, the piece atlas with its mip chain, and the
// generators of the card, deck, d6, d20, board, disc, standee and box meshes.
//
// Everything is painted and built on the processor. Scratch memory comes from the calling lane's
// temp arena inside a temp scope; off a lane (tools, tests) each call takes an arena of its own.
// Each mesh generator fills the renderer's SubMeshDesc from an arena (tt_mesh_fill_*) and the
// tt_mesh_make_* form uploads it with the renderer's submesh upload (no renderer: handle 0).
#pragma once

#include "engine/gpu/gpu.h"
#include "engine/rendering/rendering.h"
#include "lib/base/base_types.h"
#include "lib/math/math_base.h"

struct Allocator;
struct Arena;
struct MaterialDesc;

// ---------------------------------------------------------------------------------------------
// Canvas

// A view over caller-owned RGBA8 pixels, rows top to bottom, width x 4 bytes a row.
struct TtCanvas {
  u8* pixels;
  i32 width;
  i32 height;
};

// Straight-alpha colour, components 0..1.
struct TtColor {
  f32 r, g, b, a;
};

// Left, top, right, bottom in pixels.
struct TtRect {
  f32 x0, y0, x1, y1;
};

struct TtPoint2 {
  f32 x, y;
};

enum TtSuit : u32 { TT_SUIT_SPADE = 0, TT_SUIT_HEART = 1, TT_SUIT_DIAMOND = 2, TT_SUIT_CLUB = 3 };

// The segment list of one stroke-font text call (256 segments at most).
struct TtStrokeBuffer {
  TtPoint2* starts;
  TtPoint2* ends;
  u32 count;
  u32 capacity;
  TtPoint2 origin;
  TtPoint2 cell_size;
  u32 half_turn;
};

static constexpr u32 TT_STROKE_CAPACITY = 256;

void tt_canvas_blend_pixel(TtCanvas* c, i32 x, i32 y, TtColor color, f32 coverage);
void tt_canvas_fill_rect(TtCanvas* c, TtRect r, TtColor color);
void tt_canvas_fill_disc(TtCanvas* c, f32 cx, f32 cy, f32 radius, TtColor color);
// stroke <= 0 fills; otherwise a band of that width centred on the rounded outline.
void tt_canvas_round_rect(TtCanvas* c, TtRect r, f32 radius, f32 stroke, TtColor color);
void tt_canvas_fill_spike(TtCanvas* c, f32 base_left, f32 base_right, f32 base_y, f32 apex_y, TtColor color);
// Values outside 1..6 draw nothing.
void tt_canvas_draw_pips(TtCanvas* c, TtRect r, u32 value);
void tt_canvas_draw_suit(TtCanvas* c, u32 suit, f32 cx, f32 cy, f32 size, u32 upside_down, TtColor color);
// 5x7 bitmap font: A-Z (lower case folded), 0-9 and '-'; other bytes keep a blank cell.
void tt_canvas_draw_label(TtCanvas* c, const char* text, f32 cx, f32 cy, f32 scale, TtColor color);
void tt_canvas_stroke_text(TtCanvas* c, const char* text, f32 x, f32 y, f32 height, f32 width, u32 half_turn,
                           TtColor color);
void tt_canvas_stroke_text_centered(TtCanvas* c, const char* text, f32 cx, f32 cy, f32 height, f32 width,
                                    f32 angle, TtColor color);
// Nearest-neighbour copy of an image into the rectangle (x, y, w, h) of a destination of
// dst_row_pixels x dst_height pixels; pixels falling outside the destination are not written.
void tt_canvas_blit_scaled(u8* dst, u32 dst_row_pixels, u32 dst_height, u32 x, u32 y, u32 w, u32 h,
                           const u8* image, u32 image_width, u32 image_height);

void tt_stroke_line(TtStrokeBuffer* b, f32 ua, f32 va, f32 ub, f32 vb);
void tt_stroke_arc(TtStrokeBuffer* b, f32 cu, f32 cv, f32 ru, f32 rv, f32 a0_deg, f32 a1_deg);
void tt_stroke_glyph(TtStrokeBuffer* b, u8 ch);

// The d6 pip table: six rows of seven (u, v) pairs, each row ended by a pair with u = -1.
extern const f32 kTtPipTable[6][7][2];

// ---------------------------------------------------------------------------------------------
// Noise and fog

// Tileable 2D value noise in [0, 1], period p in x and y.
f32 tt_value_noise(f32 x, f32 y, u32 period, u32 seed);
// The 256 x 256 RGBA8 fog pixels (262,144 bytes) into out.
void tt_fog_noise_paint(u8* out);
// The fog texture (raw RGBA8, sRGB, one level).
GpuTexture tt_fog_noise_texture(void);

// ---------------------------------------------------------------------------------------------
// Card art, mahjong tiles and the backgammon hinge

static constexpr u32 TT_COURT_IMAGE_WIDTH = 360;
static constexpr u32 TT_COURT_IMAGE_HEIGHT = 146;

// Number-card pip layouts of the cards 2..10: nine rows of eleven (u, v), each ended by u = -1.
extern const f32 kTtCardPips[9][11][2];

// The full-size card faces, painted on first use, and the court portraits they use (may be null:
// 360 x 146 RGBA8, jack, queen and king side by side).
struct TtCardFaces {
  GpuTexture card_faces[52];
  const u8* court_portraits;
  GpuTexture card_back;  // design 0, painted on first use
};

void tt_card_cell_paint(TtCanvas* c, u32 card, const u8* court_portraits);
void tt_card_back_paint(TtCanvas* c, u32 design);
// Paints the full-size (256 x 360) face of card `card` into a canvas of that size.
void tt_card_face_paint_full(TtCanvas* c, u32 card, const u8* court_portraits);
// The texture of the full-size face of card mod 52, painted and created on the first call.
GpuTexture tt_card_faces_paint(TtCardFaces* faces, u32 card);
// The texture of the full-size card back (design 0), painted and created on the first call.
GpuTexture tt_card_back_texture(TtCardFaces* faces);
void tt_court_figure_paint(TtCanvas* c, TtRect r, u32 rank, u32 suit, TtColor suit_color, const u8* court_portraits);
// 0 outside, 1 suit colour, 2 gold.
u32 tt_court_silhouette(u32 rank, f32 u, f32 v);
void tt_court_portrait_blit(TtCanvas* c, const u8* court_portraits, u32 rank, i32 x, i32 y, u32 step);

void tt_mahjong_tile_paint(TtCanvas* c, TtRect r, u32 tile, Allocator* allocator);
void tt_backgammon_hinge_paint(TtCanvas* c, f32 y);

// ---------------------------------------------------------------------------------------------
// Piece atlas

static constexpr u32 TT_ATLAS_WIDTH = 2048;
static constexpr u32 TT_ATLAS_HEIGHT = 1024;
static constexpr u32 TT_ATLAS_LEVELS = 6;
static constexpr u64 TT_ATLAS_BYTES = 11182080;

void tt_d6_face_paint(TtCanvas* c, u32 value);
// Paints level 0 of the atlas and its five smaller levels into out (TT_ATLAS_BYTES).
void tt_piece_atlas_paint(u8* out, const u8* court_portraits);
// Paints the atlas and creates its texture (RGBA8 sRGB, six levels, "tt_piece_atlas").
GpuTexture tt_piece_atlas_build(const u8* court_portraits);

// ---------------------------------------------------------------------------------------------
// Piece meshes

// The mesh in progress of the quad builders (the caller sizes the arrays).
struct TtMeshBuild {
  v3* positions;
  v3* normals;
  v2* uvs;
  u16* indices;
  u32 vertex_count;
  u32 index_count;
};

void tt_mesh_add_atlas_quad(TtMeshBuild* m, v3 centre, v3 normal, v3 up, f32 half_width, f32 half_height,
                            TtRect pixels);
void tt_mesh_add_quad(TtMeshBuild* m, v3 centre, v3 normal, v3 up, f32 half_width, f32 half_height,
                      TtRect uv);
void tt_icosahedron_vertices(v3* out);
u32 tt_nearest_vertex(const v3* vertices, v3 dir, u32 skip_a, u32 skip_b);

// Fill forms: arrays from `arena` (zeroed, alignment 16).
void tt_mesh_fill_board(SubMeshDesc* out, Arena* arena, f32 tile_m);
void tt_mesh_fill_card(SubMeshDesc* out, Arena* arena, v3 half, TtRect top, TtRect bottom, TtRect edge);
void tt_mesh_fill_d6(SubMeshDesc* out, Arena* arena, const v3* normals, const u32* values, u32 style);
void tt_mesh_fill_d20(SubMeshDesc* out, Arena* arena, const v3* directions);
void tt_mesh_fill_disc(SubMeshDesc* out, Arena* arena, f32 radius, f32 half_height);
void tt_mesh_fill_slab(SubMeshDesc* out, Arena* arena, f32 width, f32 height);
void tt_mesh_fill_box(SubMeshDesc* out, Arena* arena, v3 half, TtRect top, TtRect bottom, TtRect side);

// Make forms: fill in a temp scope and upload; the upload's handle is returned unchanged.
u64 tt_mesh_make_board(RendererState* r, f32 tile_m);
u64 tt_mesh_make_card(RendererState* r, v3 half, TtRect top, TtRect bottom, TtRect edge);
u64 tt_mesh_make_d6(RendererState* r, const v3* normals, const u32* values, u32 style);
u64 tt_mesh_make_d20(RendererState* r, const v3* directions);

// The library's die tables: the d6's face normals and the values they show, the d20's face
// directions (face j shows j + 1).
extern const v3 tt_d6_normals[6];
extern const u32 tt_d6_values[6];
extern const v3 tt_d20_directions[20];
u64 tt_mesh_make_disc(RendererState* r, f32 radius, f32 half_height);
u64 tt_mesh_make_slab(RendererState* r, f32 width, f32 height);
u64 tt_mesh_make_box(RendererState* r, v3 half, TtRect top, TtRect bottom, TtRect side);

// ---------------------------------------------------------------------------------------------
// Scratch memory: the lane's temp arena in a temp scope, or an arena of the call's own off a lane.

struct TtScratch {
  Arena* arena;
  u64 position;
  u64 last_offset;
  u32 owned;
};

Arena* tt_scratch_begin(TtScratch* s, u64 size_hint);
void tt_scratch_end(TtScratch* s);

// ---------------------------------------------------------------------------------------------
// Polyhedral dice, coins, poker chips and the score counter

struct TtDieShape;
struct HullBlob;
struct TtMeshes;

// The dice atlas: 1024 x 1024 RGBA8 with 96-pixel cells, ten to a row, and four smaller levels.
static constexpr u32 TT_POLY_ATLAS_SIZE = 1024;
static constexpr u32 TT_POLY_ATLAS_LEVELS = 5;
static constexpr u64 TT_POLY_ATLAS_BYTES = 5586944;
static constexpr f32 TT_CHIP_RADIUS = 0.0195f;
static constexpr f32 TT_CHIP_HALF_HEIGHT = 0.0017f;

// A flat-shaded die from a cooked hull: each hull face a polygon of its own mapped onto its atlas
// cell (tt_die_face_cell). The d4 paints its four cells on `atlas` (may be null: no painting).
// False (out zeroed) without a hull.
bool tt_die_mesh_fill(SubMeshDesc* out, Arena* arena, TtCanvas* atlas, const TtDieShape* shape, const HullBlob* hull);
u64 tt_die_mesh_build(RendererState* r, TtCanvas* atlas, const TtDieShape* shape, const HullBlob* hull);

// The whole dice atlas (level 0) into a 1024 x 1024 canvas.
void tt_poly_atlas_paint(TtCanvas* c);
// A white cell with a centred number (labels longer than two characters at 0.72 of `size`).
void tt_die_number_cell_paint(TtCanvas* c, u32 cell, const char* label, f32 size);
// The face of poker chip kind 0..4 into its cell 47 + kind.
void tt_chip_face_paint(TtCanvas* c, u32 kind);

// A poker chip of 32 sides: 132 vertices, 384 indices, faces and edge on the kind's cells.
void tt_chip_mesh_fill(SubMeshDesc* out, Arena* arena, u32 kind, f32 radius, f32 half_height);
u64 tt_chip_mesh_build(RendererState* r, u32 kind, f32 radius, f32 half_height);
// The counter body (0.076 x 0.009 x 0.044, 24 vertices, 36 indices) and its digit plates
// (0..9 then "-" for index 10; 4 vertices, 6 indices).
void tt_counter_mesh_fill(SubMeshDesc* out, Arena* arena);
void tt_digit_plate_fill(SubMeshDesc* out, Arena* arena, u32 index);
u64 tt_counter_mesh_make(RendererState* r);
u64 tt_digit_plate_make(RendererState* r, u32 index);

// The levels 1.. of a square size x size RGBA8 chain filled in place, each the truncated mean of
// 2 x 2 texels of the one above; the chain's texture (RGBA8 sRGB), 0 when the GPU refuses it.
void tt_mip_chain_fill(u8* chain, u32 size, u32 mip_count);
GpuTexture tt_texture_from_mip_chain(u8* chain, u32 size, u32 mip_count, const char* name);

// Start-up: the eight die shapes (library arena) and the chip hull always; with a renderer also
// the dice atlas, the dice, chip, counter and digit plate meshes and the atlas materials.
void tt_poly_atlas_build(TtMeshes* library, RendererState* r);

// ---------------------------------------------------------------------------------------------
// Procedural PBR textures and texture upload

enum : u32 {
  TT_PROC_WOOD = 0,
  TT_PROC_FELT = 1,
  TT_PROC_CLOTH = 2,
  TT_PROC_STONE = 3,
  TT_PROC_METAL = 4,
  TT_PROC_MAPLE_BOARD = 5,
  TT_PROC_SET_COUNT = 5,  // kinds kept in the library (the maple board is bound, not kept)
};
static constexpr u32 TT_PROC_SIZE = 512;
static constexpr u32 TT_PROC_LEVELS = 6;

// One table finish: rows 0-7 the frames, 8-15 the surfaces (colour sRGB).
struct TtFinishPreset {
  i32 kind;
  f32 color[4];
  f32 smoothness;
  f32 metallic;
  f32 occlusion_strength;
};
extern const TtFinishPreset kTtFinishPresets[16];

// Byte size of a description's whole chain, as the GPU layer counts it.
u64 tt_texture_chain_size(const GpuTextureMipsDesc* desc);
// Levels 1.. of an RGBA8 chain whose level 0 is in place: the normal filter, the quadratic mean
// of sRGB colour, or the rounded mean; reads wrap inside the previous level.
void tt_texture_mip_levels(u8* chain, u32 width, u32 height, u32 mip_count, u32 format, u32 normal_map);
// A texture with its CPU-built chain (from `allocator`); invalid when the GPU layer refuses it.
GpuTexture tt_texture_create_mipped(RendererState* r, Allocator* allocator, const u8* pixels, u32 width, u32 height,
                                    u32 mip_count, u32 format, u32 normal_map, const char* name);

// The normal map of a wrapping size x size height field with the kind's strength; `gradients`
// (may be null) receives each pixel's unscaled Sobel dx and dy.
void tt_normal_map_paint(const f32* height, u32 size, f32 strength, u8* out, f32* gradients);
// One set's 512 x 512 images: height field, albedo, normal and ORM. `maple` is the decoded grain
// photograph (512 x 512 RGBA8) or null for a plain field; only the maple board reads it.
void tt_proc_set_paint(u32 kind, const u8* maple, f32* height, u8* albedo, u8* normal, u8* orm);
// Paints a set and creates its textures: the albedo always, the normal and ORM maps when both their
// slot and name are given.
void tt_proc_texture_paint(RendererState* r, u32 kind, GpuTexture* albedo, GpuTexture* normal, GpuTexture* orm,
                           const char* albedo_name, const char* normal_name, const char* orm_name);
// The five kept sets and the baize, and the maple board and the kept sets bound to the library's
// palette materials (Board, Walnut, Rim, Felt, Slate, Gold, Copper). Without a renderer: nothing.
void tt_proc_textures_build(TtMeshes* library, RendererState* r);
// Puts finish row 0..15 (kTtFinishPresets) on a material: colour, smoothness and metallic, then
// the row's texture set with its occlusion strength; the emerald felt (row 8) takes the baize
// (repeating) instead, or keeps its plain colour without one.
void tt_finish_material_apply(RendererState* r, const TtMeshes* library, u32 row, u64 material);

// The embedded images: the court portraits (PNG, 360 x 146 RGBA), the maple grain and the baize
// photographs (greyscale 512 x 512 JPEGs). Each returns its bytes and writes their count.
const u8* tt_embedded_court_portraits(u64* size);
const u8* tt_embedded_maple(u64* size);
const u8* tt_embedded_baize(u64* size);

// ---------------------------------------------------------------------------------------------
// The piece library

struct MeshBuilder;
struct PgMesh;
struct EcsWorld;
struct AssetSystem;

// A palette colour: sRGB colour, smoothness and metallic (negative: left at the default).
struct TtPaletteEntry {
  const char* name;
  f32 color[4];
  f32 smoothness;
  f32 metallic;
};
extern const TtPaletteEntry kTtPalette[17];
enum : u32 { TT_SHAPE_COUNT = 23, TT_CHESS_FIRST_SLOT = 16 };

// The primitives of shape slots 0-5 and 10-21 (slots 6-9 and 22 are the hand-built meshes); the
// bishop's mitre is built in `scratch` and carries its cut colour.
void tt_library_shapes_add(MeshBuilder* builder, Arena* scratch);
// The chess shading of a slot mesh over its own height: the ivory pass multiplies the colours,
// the black pass replaces them (the colour stream is turned on when missing).
void tt_chess_shade_ivory(PgMesh* mesh);
void tt_chess_shade_black(PgMesh* mesh);
// Start-up: palette and atlas clones, court portraits, piece atlas, fog noise and the fog material
// request, shape meshes and chess sets, card, deck, d6, d20 and doubling-cube meshes, the board mesh
// and the "GameBoard" entity; with a world, the board surface's static collider (`board_collider`,
// 1.2 x 0.008 x 0.84, top at 0.008) from the mesh builder's finish. Without a renderer: the court
// portraits, the fog request, the board collider and the board entity without an instance; no
// textures, materials or meshes.
void tt_assets_init(TtMeshes* library, RendererState* r, EcsWorld* world);
// The frame's fog material step: once the fog material asset is ready, the material made from it
// with the fog noise as its albedo; before that, and once made, nothing.
void tt_fog_material_update(TtMeshes* library, RendererState* r, AssetSystem* assets);

// ---------------------------------------------------------------------------------------------
// Custom deck sheets (tt_mesh_gen.cpp). A custom deck is drawn from one atlas: its card sheet
// (columns x rows cells) in the left half and its back, or its sheet of per-card backs, in the
// right half. Rectangles are left, top, right, bottom in 0..1 over that atlas.

// Card `card`'s front: its cell of the sheet inset by 1.2 % of a cell on each side; its back: the
// same cell moved right by 0.5 with per-card backs, else the whole back (0.503, 0.004, 0.997, 0.996).
void tt_custom_card_uvs(u32 columns, u32 rows, u32 per_card_back, u32 card, TtRect* front, TtRect* back);
// The deck block's top and bottom: the whole back, or the first back cell with per-card backs.
TtRect tt_custom_deck_uv(u32 columns, u32 rows, u32 per_card_back);
// The sides of custom cards and decks.
TtRect tt_custom_side_uv(void);
// Each half of the atlas is the sheet's size capped at 1024 on each side; the atlas is 2 x half_width.
void tt_custom_deck_atlas_size(u32 sheet_width, u32 sheet_height, u32* half_width, u32* height);
// Paints the atlas (2 half_width x height RGBA8, zeroed by the caller): the sheet scaled (nearest
// neighbour) into the left half, the back scaled into the right half, or without a back the drawn
// default one (dark blue with a gold rounded outline).
void tt_custom_deck_atlas_paint(u8* atlas, u32 half_width, u32 height, const u8* sheet, u32 sheet_width,
                                u32 sheet_height, const u8* back, u32 back_width, u32 back_height);
