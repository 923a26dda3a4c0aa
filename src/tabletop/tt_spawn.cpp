// Piece factories: every piece gets its entity, its collider and rigid body, its TablePiece and the
// kind's own component; the starter set of a new table and the card_motion console command.
#include "tabletop/tabletop.h"

#include "engine/commands/commands_registry.h"
#include "engine/rendering/rendering.h"
#include "tabletop/meshes/tt_meshes.h"
#include "lib/algo/algo_random.h"
#include "lib/base/base_format.h"
#include "lib/image/image.h"
#include "os/core/os_log.h"

#include <math.h>
#include <string.h>

namespace {

const char* kChannel = "tabletop";

// Indexed by the colour number that pieces keep in color_index, the same number that picks a
// material from the library's palette, so an entry can't move on its own: 4 is Crimson here and
// palette[4] when drawn. Cards use 10 and decks 12.
const char* const kColorNames[16] = {"Walnut", "Felt",  "Board", "Rim",  "Crimson", "Cobalt", "Emerald", "Gold",
                                     "Ivory",  "Slate", "Card",  "Card", "Deck",    "Copper", "Fog",     "Leather"};
// A card number is suit * 13 + rank, so the order of both tables is part of what a number means:
// 25 is rank 12 of suit 1, the King of Hearts.
const char* const kRanks[13] = {"Ace", "2", "3", "4", "5", "6", "7", "8", "9", "10", "Jack", "Queen", "King"};
const char* const kSuits[4] = {"Spades", "Hearts", "Diamonds", "Clubs"};

// Which die kinds already logged their box fallback (bit per kind index).
u32 g_die_fallback_logged;

// The numbers that differ from one kind of piece to the next. A factory fills one with piece_def,
// changes the few fields its kind needs, and hands it both to look_of for the drawing and to
// tt_make_piece for the body and the TablePiece.
struct PieceDef {
  u32 kind;
  // Half extents in world units. They size the box collider as they stand and are also stored as
  // the piece's base_half.
  v3 half;
  f32 half_height;
  f32 grab_radius;
  u32 mesh;
  u32 color;
  // One over the mass: 66.667 is a mass of 0.015. Zero stands for a body that forces and impulses
  // can't move.
  f32 inverse_mass;
  f32 friction;
  f32 restitution;
  f32 max_linear_speed;
  // piece_def leaves this at 0; only tt_spawn_die gives it a value.
  f32 max_angular_speed;
  u32 face_up;
  u32 back;
  // Scale of the spawned entity only. The collider keeps scale 1, so a factory that stretches its
  // mesh must put the real size into half as well.
  v3 scale;
  u64 kind_component;  // the kind's own component the factory sets next, or 0
};

// Component ids kept per world (the world's id is never reused in a process).
u64 piece_component(EcsWorld* world, u64* cache, u32 size, u32 align, const char* name) {
  // One 64-bit word holds the world id in its upper half and the component id in its lower half.
  // Both are read and written together, so relaxed order is enough: a reader can't pair one
  // world's id with another world's component. The word remembers one world, so a call for another
  // world registers again and replaces it.
  u64 cached = __atomic_load_n(cache, __ATOMIC_RELAXED);
  if (cached && (u32)(cached >> 32) == world->world_id) return (u32)cached;
  u64 id = ecs_component_register(world, size, align, name);
  __atomic_store_n(cache, ((u64)world->world_id << 32) | (u32)id, __ATOMIC_RELAXED);
  return id;
}
u64 g_collider_cache, g_body_cache, g_sleep_cache;

// Makes the entity (drawn with `look` when the world has a renderer and the library has the sub-mesh
// and material), its collider (a box unless `collider` is given) and body, and its TablePiece.
u64 tt_make_piece(EcsWorld* world, TtMeshes* meshes, const TtPieceVisual* look, v3 position, quat rotation,
                  const PieceDef* def, const char* label, const Collider* collider) {
  // def->scale goes to the entity here and nowhere else in this function.
  TtSpawnDesc sd = {position, rotation, def->scale, label};
  u64 e = tt_drawn_spawn(world, meshes, look, &sd);
  ColliderBody cb = {};
  if (collider) {
    cb.collider = *collider;
  } else {
    cb.collider.type = ColliderType_Box;
    cb.collider.box.half_size = def->half;
  }
  cb.pos = position;
  cb.rot = rotation;
  // half already has the final size, so scaling the collider too would count it twice. A deck has
  // half.y = t and an entity scale of t * 90.9, and its box must stay t.
  cb.scale = 1;
  TablePiece p;
  // The defaults come first and the def's fields overwrite them; a field not set below keeps what
  // tt_piece_init gave it.
  tt_piece_init(&p);
  p.piece_id = tt_next_piece_id(world);
  p.kind = def->kind;
  p.face_up = def->face_up;
  p.half_height = def->half_height;
  p.grab_radius = def->grab_radius;
  p.user_scale = 1;
  p.base_model_scale = 1;
  p.base_half = def->half;
  p.mesh_index = def->mesh;
  p.stack_count = 1;
  p.color_index = def->color;
  p.card_back = def->back;
  tt_piece_set_label(&p, label);
  RigidBody rb = {};
  rb.inverse_mass = def->inverse_mass;
  rb.friction = def->friction;
  rb.restitution = def->restitution;
  rb.max_linear_speed = def->max_linear_speed;
  rb.max_angular_speed = def->max_angular_speed;
  const RigidBodySleep awake = {};
  // Every component the piece gets in one row move with its value: the collider, the piece, the body
  // as ecs_rigidbody_body_add makes it (its settings and an awake sleep state; the entity has the
  // collider and the transform it asks for), and the kind's own component, which the factory sets next.
  const EcsSetValue values[5] = {
      {piece_component(world, &g_collider_cache, sizeof(ColliderBody), alignof(ColliderBody), "ColliderBody"), &cb},
      {tt_table_piece_id(world), &p},
      {piece_component(world, &g_body_cache, sizeof(RigidBody), alignof(RigidBody), "RigidBody"), &rb},
      {piece_component(world, &g_sleep_cache, sizeof(RigidBodySleep), alignof(RigidBodySleep), "RigidBodySleep"),
       &awake},
      {def->kind_component, nullptr}};
  // The kind's component comes last so that leaving it out is just a smaller count: a coin has
  // kind_component 0 and sets four values. Where it is present it is added with a null value, so
  // the factory must follow with ecs_set before anything reads it.
  ecs_set_n(world, e, values, def->kind_component ? 5 : 4);
  return e;
}

// The library's sub-mesh and material of a piece of `def` (the back from the def, card and die sides given).
TtPieceVisual look_of(const TtMeshes* meshes, const PieceDef* def, u32 card, u32 sides, bool infinite) {
  TtPieceLook look = {def->kind, def->mesh, def->color, sides, card, def->back, infinite ? 1u : 0u};
  return tt_piece_visual(meshes, &look);
}

// Takes half_height from half.y and starts the piece face up at scale 1. Back, angular speed limit
// and kind_component stay 0 until the caller sets them, which it must do before look_of and
// tt_make_piece read the def.
PieceDef piece_def(u32 kind, v3 half, f32 grab, u32 mesh, u32 color, f32 inv, f32 fr, f32 rest, f32 maxlin) {
  PieceDef d = {};
  d.kind = kind;
  d.half = half;
  d.half_height = half.y;
  d.grab_radius = grab;
  d.mesh = mesh;
  d.color = color;
  d.inverse_mass = inv;
  d.friction = fr;
  d.restitution = rest;
  d.max_linear_speed = maxlin;
  d.face_up = 1;
  d.scale = v3{1, 1, 1};
  return d;
}

const quat kIdentity = {0, 0, 0, 1};

// Turns an invalid handle into plain 0, so that later code can test for "nothing to draw" with a
// simple comparison.
u64 handle_or_zero(u64 handle) { return tt_handle_valid(handle) ? handle : 0; }

// user is the world that tt_spawn_starter_set passed when it registered the command, so that world
// has to live as long as the command can be called.
void card_motion_command(QxCommandCall* call, void* user) { tt_cmd_card_motion((EcsWorld*)user); }

}  // namespace

namespace {

// The world's piece library and the standee slabs made so far (one per width, kept for the run like
// the library's meshes, so that remaking a standee does not upload its slab again).
struct TtMeshesRef {
  // Borrowed, not owned: tt_meshes_attach stores the caller's pointer, so the library must outlive
  // its use through the world.
  TtMeshes* meshes;
  u32 slab_count;
  // slab_widths[i] is the width slabs[i] was made for; just the first slab_count entries of the
  // two arrays count.
  f32 slab_widths[64];
  u64 slabs[64];
};

// Index 0 means the resource is not registered. With create false nothing is added and the result
// can be null, so a plain lookup leaves the world as it was; with create true the resource is
// registered and its data ensured.
TtMeshesRef* meshes_ref(EcsWorld* world, bool create) {
  u32 index = ecs_resource_find(world, "TtMeshesRef");
  if (!index && !create) return nullptr;
  if (!index) index = ecs_resource_add(world, sizeof(TtMeshesRef), alignof(TtMeshesRef), "TtMeshesRef");
  void* data = ecs_resource_get(world, index);
  if (!data && create) data = ecs_resource_ensure(world, index);
  return (TtMeshesRef*)data;
}

// The standee slab of a width (0.068 high); a 65th width is made without being kept.
u64 standee_slab(EcsWorld* world, RendererState* r, f32 width) {
  TtMeshesRef* ref = meshes_ref(world, true);
  // Comparing floats exactly works because the one caller computes every width as 0.068 * aspect:
  // pictures of the same proportions give the same bits. The renderer is asked as well, so a slab
  // it no longer knows is not handed out.
  for (u32 i = 0; i < ref->slab_count; ++i)
    if (ref->slab_widths[i] == width && renderer_get_submesh(r, ref->slabs[i])) return ref->slabs[i];
  u64 slab = tt_mesh_make_slab(r, width, 0.068f);
  // An invalid handle is not recorded, so a failed upload is tried again on the next call for that
  // width.
  if (ref->slab_count < 64 && tt_handle_valid(slab)) {
    ref->slab_widths[ref->slab_count] = width;
    ref->slabs[ref->slab_count++] = slab;
  }
  return slab;
}

}  // namespace

void tt_meshes_attach(EcsWorld* world, TtMeshes* meshes) { meshes_ref(world, true)->meshes = meshes; }

TtMeshes* tt_meshes_of(EcsWorld* world) {
  TtMeshesRef* ref = meshes_ref(world, false);
  return ref ? ref->meshes : nullptr;
}

// Picks the pair by kind, lets the visual style replace it, and last turns invalid handles into 0.
// A null library or look gives an empty visual, which tt_drawn_spawn answers with an entity that
// is not drawn; a missing mesh therefore never stops a piece from being made.
TtPieceVisual tt_piece_visual(const TtMeshes* L, const TtPieceLook* look) {
  TtPieceVisual v = {};
  if (!L || !look) return v;
  // Colours outside the 16 fall back to 8, Ivory. This also keeps the index inside the palette
  // arrays used below.
  u32 c = look->color < 16 ? look->color : 8;
  u32 mesh = look->mesh;
  switch (look->kind) {
    case PIECE_KIND_CARD:
      v.submesh = L->card_meshes[look->back % 4][look->card % 52];
      v.material = L->palette[10];
      break;
    case PIECE_KIND_DECK:
      v.submesh = L->deck_meshes[look->back % 4];
      v.material = L->palette[12];
      break;
    case PIECE_KIND_DIE: {
      u32 k = tt_die_kind_index(look->sides);
      // The side count of the library's hull entry wins over the one asked for, as in
      // tt_spawn_die, so mesh and body agree on the die. The requested count is used just where
      // the entry has none.
      u32 sides = L->die_hulls[k].sides ? L->die_hulls[k].sides : look->sides;
      // The d6 and the d20 are shapes 8 and 9 of the common mesh set and take the atlas version of
      // the colour. The other dice have meshes of their own, and the two-sided one is gold
      // whatever its colour.
      if (sides == 6 || sides == 20) {
        v.submesh = L->meshes[sides == 6 ? 8 : 9];
        v.material = L->palette_atlas[c];
      } else {
        v.submesh = L->dice_meshes[k];
        v.material = sides == 2 ? L->dice_gold_material : L->dice_palette_materials[c];
      }
      break;
    }
    case PIECE_KIND_CHIP:
      // For chips the mesh number is the chip colour, as tt_spawn_chip passes it, and it selects
      // both the mesh and the material.
      v.submesh = L->chip_meshes[mesh % 5];
      v.material = L->chip_materials[mesh % 5];
      break;
    case PIECE_KIND_COUNTER:
      v.submesh = L->counter_mesh;
      v.material = L->dice_material;
      break;
    default:
      // Figures, coins and bags: the shape of their kind or mesh in the colour's material; chess
      // pieces in Slate or Ivory from their own sets, the doubling cube in the colour's atlas clone.
      if (mesh >= 16 && mesh <= 21 && (c == 9 || c == 8)) {
        v.submesh = c == 9 ? L->chess_black[mesh - 16] : L->chess_ivory[mesh - 16];
        v.material = c == 9 ? L->palette[16] : L->palette[8];
      } else {
        v.submesh = mesh < 23 ? L->meshes[mesh] : 0;
        v.material = mesh == 22 ? L->palette_atlas[c] : L->palette[c];
      }
      break;
  }
  // The visual style's own model for heroes, bastions, meeples, tokens and bags, where it has loaded.
  u64 submesh = 0, material = 0;
  // The order of the tests matters: tt_style_piece_model fills submesh and material, and only then
  // is the material checked. If it returns false or the material is not valid, the pair chosen
  // above stays whole. It gets the colour as given, not the limited c.
  if ((look->kind == PIECE_KIND_MINI || look->kind == PIECE_KIND_TOKEN || look->kind == PIECE_KIND_BAG) &&
      tt_style_piece_model(L, L->style & 1, look->kind, mesh, look->color, look->infinite != 0, &submesh, &material) &&
      tt_handle_valid(material)) {
    v.submesh = submesh;
    v.material = material;
  }
  v.submesh = handle_or_zero(v.submesh);
  v.material = handle_or_zero(v.material);
  return v;
}

// Spawns through the renderer when it has both the sub-mesh and the material, and otherwise as a
// plain entity from the same description. Either way the caller gets an entity to add components
// to, so a world without a renderer takes the same path through the factories.
u64 tt_drawn_spawn(EcsWorld* world, TtMeshes* meshes, const TtPieceVisual* look, const TtSpawnDesc* desc) {
  RendererState* r = meshes && look ? ecs_renderer_get(world) : nullptr;
  // Nothing to draw with (no renderer, or a sub-mesh or material the library does not have yet): the
  // entity without an instance.
  if (!r || !renderer_get_submesh(r, look->submesh) || !renderer_material_entry(r, look->material))
    return tt_entity_spawn(world, desc);
  // The world must know the library its drawn pieces come from, because tt_meshes_of is how other
  // code gets at it. The comparison also covers a world with none attached yet, where tt_meshes_of
  // returns null.
  if (tt_meshes_of(world) != meshes) tt_meshes_attach(world, meshes);
  EcsRendererSpawnDesc d = {};
  d.submesh = look->submesh;
  d.material = look->material;
  memcpy(d.position, &desc->position, sizeof(d.position));
  memcpy(d.rotation, &desc->rotation, sizeof(d.rotation));
  v3 scale = desc->scale;
  // An all-zero scale counts as "not given"; taken literally it would shrink the instance to a
  // point.
  if (scale.x == 0 && scale.y == 0 && scale.z == 0) scale = v3{1, 1, 1};
  memcpy(d.scale, &scale, sizeof(d.scale));
  d.casts_shadow = 1;
  d.name = desc->name ? desc->name : "";
  u64 e = ecs_renderer_spawn(world, r, &d);
  tt_entity_set_name(world, e, d.name);
  return e;
}

v3 tt_piece_kind_size(u32 mesh) {
  switch (mesh) {
    case 13: return v3{0.009f, 0.009f, 0.009f};
    case 14: return v3{0.011f, 0.012f, 0.005f};
    case 15: return v3{0.014f, 0.0035f, 0.014f};
    case 16: return v3{0.014f, 0.022f, 0.014f};
    case 17: return v3{0.016f, 0.026f, 0.016f};
    case 18: return v3{0.016f, 0.028f, 0.016f};
    case 19: return v3{0.016f, 0.032f, 0.016f};
    case 20: return v3{0.0175f, 0.036f, 0.0175f};
    case 21: return v3{0.0185f, 0.042f, 0.0185f};
    case 22: return v3{0.017f, 0.017f, 0.017f};
    default: return v3{0.024f, 0.039f, 0.024f};
  }
}

const char* tt_color_name(u32 color) { return color < 16 ? kColorNames[color] : "Plain"; }

// Numbers wrap at 52. For 32 the rank is 32 % 13 = 6, "7", and the suit 32 / 13 = 2, Diamonds,
// which gives "7 of Diamonds".
void tt_card_label(u32 card, char* out, u32 size) {
  card %= 52;
  format_textf(out, size, "% of %", kRanks[card % 13], kSuits[card / 13]);
}

// Half the height of a pile: 52 cards give 0.0002 * 52 + 0.0006 = 0.011. The floor of 0.0015, the
// half thickness of a single card, applies up to 4 cards (0.0014); 5 cards give 0.0016.
f32 tt_deck_half_thickness(u32 cards) {
  if (cards > TT_DECK_MAX_CARDS) cards = TT_DECK_MAX_CARDS;
  f32 t = 0.0002f * (f32)cards + 0.0006f;
  return t > 0.0015f ? t : 0.0015f;
}

u64 tt_spawn_card(EcsWorld* world, TtMeshes* meshes, v3 position, bool face_up, u32 card, u32 back) {
  card %= 52;
  PieceDef d = piece_def(PIECE_KIND_CARD, v3{0.0315f, 0.0015f, 0.044f}, 0.048f, 6, 10, 66.667f, 0.65f, 0.04f, 6);
  d.face_up = face_up ? 1 : 0;
  d.back = back % 4;
  d.kind_component = tt_card_piece_id(world);
  char label[32];
  tt_card_label(card, label, sizeof(label));
  // Components are x, y, z, w, so this is a half turn about z: the card's top side points down and
  // its back shows. It has to agree with face_up in the TablePiece, which is set from the same
  // argument.
  quat rot = face_up ? kIdentity : quat{0, 0, 1, 0};
  TtPieceVisual look = look_of(meshes, &d, card, 0, false);
  u64 e = tt_make_piece(world, meshes, &look, position, rot, &d, label, nullptr);
  CardPiece c = {card};
  ecs_set(world, e, tt_card_piece_id(world), &c);
  return e;
}

u64 tt_spawn_deck_of_cards(EcsWorld* world, TtMeshes* meshes, v3 position, const u8* cards, u32 count, u32 back,
                           const char* label) {
  if (count > TT_DECK_MAX_CARDS) count = TT_DECK_MAX_CARDS;
  f32 t = tt_deck_half_thickness(count);
  // The caller's height is ignored and the pile is put down on what lies beneath it. Within 0.6 by
  // 0.42 of the centre that is the board at 0.010, elsewhere 0.002. With 49 cards t is 0.0104, so
  // a deck at x = 0.67 gets y = 0.0124.
  bool on_board = fabsf(position.x) <= 0.6f && fabsf(position.z) <= 0.42f;
  position.y = t + (on_board ? 0.010f : 0.002f);
  PieceDef d = piece_def(PIECE_KIND_DECK, v3{0.0315f, t, 0.044f}, 0.055f, 7, 12, 4, 0.78f, 0.04f, 5);
  d.face_up = 0;
  d.back = back % 4;
  // 90.90909 is 1 / 0.011, so a deck of 52 is drawn at scale 1 and one of 49 at about 0.945. The
  // drawn height thus follows the box, whose half height is t.
  d.scale = v3{1, t * 90.90909f, 1};
  d.kind_component = tt_card_stack_id(world);
  TtPieceVisual look = look_of(meshes, &d, 0, 0, false);
  u64 e = tt_make_piece(world, meshes, &look, position, kIdentity, &d, label, nullptr);
  CardStack stack = {};
  // Zero-initialising leaves a quaternion of length 0, which is no rotation, so the identity has
  // to be written explicitly.
  stack.shuffle_rot = kIdentity;
  // The TablePiece exists once tt_make_piece has returned. The stack is built in a local together
  // with it, and then replaces the empty component that was added for the kind.
  TablePiece* p = (TablePiece*)ecs_get(world, e, tt_table_piece_id(world));
  tt_card_stack_set(&stack, p, cards, count);
  ecs_set(world, e, tt_card_stack_id(world), &stack);
  return e;
}

u64 tt_spawn_standard_deck(EcsWorld* world, TtMeshes* meshes, v3 position, const u8* leave_out, u32 leave_count,
                           u32 back, const char* label) {
  u8 ids[52];
  u32 n = 0;
  for (u32 c = 0; c < 52; ++c) {
    bool out = false;
    // leave_out is not read when leave_count is 0, so null is fine then. Repeated entries do no
    // harm, since a card is either in or out.
    for (u32 i = 0; i < leave_count; ++i) out |= leave_out[i] == c;
    if (!out) ids[n++] = (u8)c;
  }
  TableHudState* hud = tt_table_hud_find(world);
  if (hud)
    for (u32 k = n; k >= 2; --k) {
      u32 j = rng_next_u32(&hud->rng) % k;
      u8 tmp = ids[k - 1];
      ids[k - 1] = ids[j];
      ids[j] = tmp;
    }
  return tt_spawn_deck_of_cards(world, meshes, position, ids, n, back, label);
}

// Needs a library: meshes is read at once, because the hull entry supplies the side count, the
// radius and the collision shape. The d6 is the exception that keeps fixed measures and a plain
// box.
u64 tt_spawn_die(EcsWorld* world, TtMeshes* meshes, v3 position, u32 sides, u32 color, const char* label) {
  u32 k = tt_die_kind_index(sides);
  const TtDieHull* hull = &meshes->die_hulls[k];
  // From here on sides is what the library has for this kind, not what was asked for; an empty
  // entry makes the die a d6.
  sides = hull->sides ? hull->sides : 6;
  bool six = sides == 6, coin = sides == 2;
  f32 r = six ? 0.017f : hull->radius;
  f32 h = six ? 0.017f : (coin ? 0.0018f : 0.8f * r);
  // As masses: d20 0.03, two-sided 0.01, d4 0.02, d6 0.04, the rest 0.025.
  f32 inv = sides == 20 ? 33.333f : coin ? 100.0f : sides == 4 ? 50.0f : six ? 25.0f : 40.0f;
  // The grab radius is 1.4 times the larger half extent, 0.0238 for a d6. Dice other than the d6
  // are all stored as mesh 9; which one is drawn depends on sides, which is why look_of needs
  // them.
  PieceDef d = piece_def(PIECE_KIND_DIE, v3{r, h, r}, 1.4f * (r > h ? r : h), six ? 8u : 9u, color, inv,
                         coin ? 0.4f : 0.45f, coin ? 0.3f : 0.38f, 6);
  d.max_angular_speed = coin ? 160.0f : 70.0f;
  d.kind_component = tt_die_piece_id(world);
  quat rot = kIdentity;
  Collider hc = {};
  const Collider* collider = nullptr;
  if (!six) {
    // A die with a hull must start in a pose that lies on a face, or it would tip over as soon as
    // it is simulated. The d20 has a fixed pose; the others get theirs from the hull.
    rot = sides == 20 ? quat{0.25231132f, 0, -0.66055965f, 0.70710677f} : tt_die_rest_rotation(hull);
    if (hull->shape) {
      hc.type = ColliderType_Hull;
      // The collider points at the library's hull rather than holding a copy, so the library must
      // stay in place as long as the die does.
      hc.hull.hull = (HullBlob*)hull->shape;
      hc.hull.scale = 1;
      collider = &hc;
    } else if (!(__atomic_fetch_or(&g_die_fallback_logged, 1u << k, __ATOMIC_RELAXED) & (1u << k))) {
      LOG_WARN(kChannel, "die hull missing for d%: spawned with a box collider", sides);
    }
  }
  TtPieceVisual look = look_of(meshes, &d, 0, sides, false);
  u64 e = tt_make_piece(world, meshes, &look, position, rot, &d, label, collider);
  DiePiece die = {};
  die.sides = sides;
  // A new die shows its highest number, except that a d100 starts at 10.
  die.value = sides == 100 ? 10 : sides;
  ecs_set(world, e, tt_die_piece_id(world), &die);
  return e;
}

u64 tt_spawn_figure(EcsWorld* world, TtMeshes* meshes, v3 position, u32 mesh, u32 color, const char* label) {
  v3 half = tt_piece_kind_size(mesh);
  // Masses are 0.18 for shapes 4 and 5 and 0.018 for the other figures. The doubling cube, shape
  // 22, gets 0, so pushes from other pieces don't move it.
  f32 inv = (mesh == 4 || mesh == 5) ? 5.5556f : mesh == 22 ? 0.0f : 55.556f;
  PieceDef d = piece_def(PIECE_KIND_MINI, half, 1.45f * (half.x > half.z ? half.x : half.z), mesh, color, inv, 0.72f,
                         0.08f, 6);
  TtPieceVisual look = look_of(meshes, &d, 0, 0, false);
  u64 e = tt_make_piece(world, meshes, &look, position, kIdentity, &d, label, nullptr);
  // The turn state refers to the cube by entity, and the latest one spawned takes over. Without a
  // TableTurns the cube is an ordinary figure.
  if (mesh == 22) {
    TableTurns* turns = tt_table_turns_find(world);
    if (turns) turns->cube_entity = e;
  }
  return e;
}

u64 tt_spawn_coin(EcsWorld* world, TtMeshes* meshes, v3 position, u32 color, const char* label) {
  // A coin has no component of its own: kind_component stays 0 and tt_make_piece sets the four
  // common ones.
  PieceDef d = piece_def(PIECE_KIND_TOKEN, v3{0.024f, 0.004f, 0.024f}, 0.0312f, 10, color, 33.333f, 0.7f, 0.12f, 6);
  TtPieceVisual look = look_of(meshes, &d, 0, 0, false);
  return tt_make_piece(world, meshes, &look, position, kIdentity, &d, label, nullptr);
}

u64 tt_spawn_bag(EcsWorld* world, TtMeshes* meshes, v3 position, u32 color, const char* label, bool infinite,
                 const PieceBagItem* items, u32 count) {
  // Like a deck, a bag ignores the caller's height: 0.043 is its half height of 0.04 plus 0.003.
  position.y = 0.043f;
  PieceDef d = piece_def(PIECE_KIND_BAG, v3{0.034f, 0.04f, 0.034f}, 0.05f, 12, color, 2.5f, 0.9f, 0.02f, 4);
  d.kind_component = tt_piece_bag_id(world);
  TtPieceVisual look = look_of(meshes, &d, 0, 0, infinite);
  u64 e = tt_make_piece(world, meshes, &look, position, kIdentity, &d, label, nullptr);
  PieceBag bag;
  memset(&bag, 0, sizeof(bag));
  bag.infinite = infinite ? 1 : 0;
  TablePiece* p = (TablePiece*)ecs_get(world, e, tt_table_piece_id(world));
  // tt_make_piece counts each piece as a stack of 1. A bag has to start from 0 before its items
  // are added with this TablePiece.
  p->stack_count = 0;
  // Items beyond TT_BAG_MAX_ITEMS are dropped without notice to the caller.
  for (u32 i = 0; i < count && i < TT_BAG_MAX_ITEMS; ++i) tt_bag_item_add(&bag, p, &items[i]);
  ecs_set(world, e, tt_piece_bag_id(world), &bag);
  return e;
}

u64 tt_spawn_chip(EcsWorld* world, TtMeshes* meshes, v3 position, u32 chip_color, const char* label) {
  // Reduced before the def is made, because the number is stored as both the mesh and the colour
  // of the piece.
  chip_color %= 5;
  PieceDef d = piece_def(PIECE_KIND_CHIP, v3{0.0195f, 0.0017f, 0.0195f}, 0.026325f, chip_color, chip_color, 71.429f,
                         0.72f, 0.08f, 5);
  Collider hc = {};
  const Collider* collider = nullptr;
  // Without a library or its chip hull, collider stays null and tt_make_piece falls back to a box
  // of the chip's half extents.
  if (meshes && meshes->chip_hull) {
    hc.type = ColliderType_Hull;
    hc.hull.hull = meshes->chip_hull;
    hc.hull.scale = 1;
    collider = &hc;
  }
  TtPieceVisual look = look_of(meshes, &d, 0, 0, false);
  return tt_make_piece(world, meshes, &look, position, kIdentity, &d, label, collider);
}

u64 tt_spawn_counter(EcsWorld* world, TtMeshes* meshes, v3 position, i32 value, const char* label) {
  PieceDef d = piece_def(PIECE_KIND_COUNTER, v3{0.038f, 0.0045f, 0.022f}, 0.042f, 0, 9, 16.667f, 0.8f, 0.04f, 5);
  d.kind_component = tt_counter_piece_id(world);
  TtPieceVisual look = look_of(meshes, &d, 0, 0, false);
  u64 e = tt_make_piece(world, meshes, &look, position, kIdentity, &d, label, nullptr);
  // The value replaces the empty CounterPiece that tt_make_piece added through kind_component.
  CounterPiece c = {value};
  ecs_set(world, e, tt_counter_piece_id(world), &c);
  return e;
}

// Sets up a new table from the start: turn state, console command and library first, then the
// pieces, then the default hands. Nothing already on the table is removed, so this is for an empty
// world.
void tt_spawn_starter_set(EcsWorld* world, TtMeshes* meshes) {
  TableTurns* turns = tt_table_turns_find(world);
  if (turns) {
    // Clearing the turns also forgets cube_entity, so this has to come before a doubling cube is
    // spawned, not after.
    memset(turns, 0, sizeof(*turns));
    turns->round = 1;
  }
  qx_command_register("card_motion", card_motion_command, world);
  if (meshes && ecs_renderer_get(world)) tt_meshes_attach(world, meshes);  // plates and fog draw from it

  // The height is the figure's half height of 0.039 plus the board's 0.010, so the figures stand
  // on the board.
  tt_spawn_figure(world, meshes, v3{-0.3f, 0.049f, 0.18f}, 4, 4, "Crimson Hero");
  tt_spawn_figure(world, meshes, v3{-0.18f, 0.049f, 0.18f}, 5, 4, "Crimson Bastion");
  tt_spawn_figure(world, meshes, v3{0.3f, 0.049f, -0.18f}, 4, 5, "Cobalt Hero");
  tt_spawn_figure(world, meshes, v3{0.18f, 0.049f, -0.18f}, 5, 5, "Cobalt Bastion");
  tt_spawn_figure(world, meshes, v3{0.06f, 0.049f, 0.06f}, 4, 6, "Emerald Ranger");
  tt_spawn_figure(world, meshes, v3{-0.06f, 0.049f, -0.06f}, 5, 7, "Golden Keep");
  // The same three cards are laid out singly below, so the deck gets the other 49 and each card is
  // on the table once. A change here needs the same change in the tt_spawn_card calls.
  const u8 leave_out[3] = {0, 25, 32};
  tt_spawn_standard_deck(world, meshes, v3{0.67f, 0, -0.14f}, leave_out, 3, 0, "Standard Deck");
  tt_spawn_card(world, meshes, v3{0.67f, 0.0042f, 0.05f}, true, 0, 0);
  tt_spawn_card(world, meshes, v3{0.67f, 0.0042f, 0.18f}, true, 25, 0);
  tt_spawn_card(world, meshes, v3{0.67f, 0.0042f, 0.31f}, false, 32, 0);
  tt_spawn_die(world, meshes, v3{-0.67f, 0.021f, -0.12f}, 6, 8, "Ivory d6");
  tt_spawn_die(world, meshes, v3{-0.67f, 0.021f, -0.04f}, 6, 4, "Ruby d6");
  tt_spawn_die(world, meshes, v3{-0.67f, 0.029f, 0.05f}, 20, 7, "Gold d20");
  tt_spawn_die(world, meshes, v3{-0.67f, 0.029f, 0.14f}, 20, 5, "Sapphire d20");
  // Gold and copper alternate from x = 0.46 in steps of 0.056. A coin is 0.048 wide, so 0.008
  // stays free between neighbours.
  for (u32 i = 0; i < 4; ++i)
    tt_spawn_coin(world, meshes, v3{0.46f + 0.056f * (f32)i, 0.007f, 0.5f}, (i & 1) ? 13 : 7,
                  (i & 1) ? "Copper Coin" : "Gold Coin");
  PieceBagItem loot[6];
  memset(loot, 0, sizeof(loot));
  // Four parallel arrays, one column per item: column 4 is a die with mesh 9, colour 4 and 20
  // sides. The mesh of a die must match its sides as in tt_spawn_die, 8 for a d6 and 9 for a d20;
  // sides is 0 for the other kinds.
  const u32 kinds[6] = {PIECE_KIND_MINI, PIECE_KIND_MINI, PIECE_KIND_DIE, PIECE_KIND_TOKEN, PIECE_KIND_DIE, PIECE_KIND_MINI};
  const u32 mesh[6] = {4, 5, 8, 10, 9, 4};
  const u32 color[6] = {6, 9, 6, 8, 4, 8};
  const u32 sides[6] = {0, 0, 6, 0, 20, 0};
  for (u32 i = 0; i < 6; ++i) {
    loot[i].kind = kinds[i];
    loot[i].mesh = mesh[i];
    loot[i].color = color[i];
    loot[i].sides = sides[i];
  }
  tt_spawn_bag(world, meshes, v3{-0.71f, 0, 0.47f}, 15, "Loot Bag", false, loot, 6);
  PieceBagItem purse = {};
  purse.kind = PIECE_KIND_TOKEN;
  purse.mesh = 10;
  purse.color = 7;
  // One entry is enough, since the bag is marked infinite and the entry describes the coin it
  // gives.
  tt_spawn_bag(world, meshes, v3{-0.55f, 0, 0.5f}, 7, "Coin Purse", true, &purse, 1);
  tt_zones_default_hands(world);
}

// Logs one line for each card and deck. It goes over every entity with a TablePiece and skips the
// other kinds, and it changes no piece.
void tt_cmd_card_motion(EcsWorld* world) {
  static EcsQuery query;
  static u32 query_world;
  // The query is kept between calls and belongs to one world, so it is rebuilt when another world
  // asks. query.world covers the first call, when a query_world of 0 says nothing yet.
  if (query_world != world->world_id || !query.world) {
    const EcsTerm terms[1] = {EcsIn(TablePiece)};
    memset(&query, 0, sizeof(query));
    ecs_query_init(&query, world, terms, 1);
    query_world = world->world_id;
  }
  // Must use the names, sizes and alignments of tt_make_piece, so that the ids refer to the same
  // components.
  u64 rb_id = ecs_component_register(world, sizeof(RigidBody), alignof(RigidBody), "RigidBody");
  u64 sleep_id = ecs_component_register(world, sizeof(RigidBodySleep), alignof(RigidBodySleep), "RigidBodySleep");
  EcsIter it;
  ecs_query_iter(&it, &query);
  while (ecs_iter_next(&it)) {
    const TablePiece* pieces = (const TablePiece*)ecs_iter_column(&it, 0);
    for (i32 i = 0; i < it.count; ++i) {
      const TablePiece* p = &pieces[i];
      if (p->kind != PIECE_KIND_CARD && p->kind != PIECE_KIND_DECK) continue;
      u64 e = it.entities[i];
      const RigidBody* rb = (const RigidBody*)ecs_get(world, e, rb_id);
      const RigidBodySleep* s = (const RigidBodySleep*)ecs_get(world, e, sleep_id);
      f32 lin = rb ? sqrtf(v3_len_sq(rb->velocity.linear)) : 0.0f;
      f32 ang = rb ? sqrtf(v3_len_sq(rb->velocity.angular)) : 0.0f;
      // "dynamic" only says that the piece has a RigidBody. Without one both speeds are logged as
      // 0.
      LOG_INFO(kChannel, "card motion id % kind % hand % dynamic % asleep % linear % angular %", p->piece_id, p->kind,
               p->hand, rb ? 1 : 0, s ? rigidbody_sleep_flag(s) : 0, lin, ang);
    }
  }
}

// ---- custom cards, decks, standees and image tokens ----------------------------------------------

namespace {

// Null for a deck that does not exist and also for one without cards. The second test matters to
// the callers, which take card numbers modulo card_count and would otherwise divide by zero.
const TtCustomDeck* custom_deck_at(EcsWorld* world, u32 deck) {
  TtCustomDecks* decks = tt_custom_decks_find(world);
  if (!decks || deck >= decks->count || decks->decks[deck].card_count == 0) return nullptr;
  return &decks->decks[deck];
}

// The last step for a custom card or deck, run once tt_make_piece has added the TablePiece it
// writes to. card is null for a deck, which leaves the tags alone.
void custom_piece_finish(EcsWorld* world, u64 e, const TtCustomDeck* d, u32 deck, const TtCustomCard* card) {
  TablePiece* p = (TablePiece*)ecs_get(world, e, tt_table_piece_id(world));
  // Stored one higher than the slot, so that slot 0 can be told from "no custom deck".
  p->custom_deck = deck + 1;
  p->card_finish = d->finish;
  p->card_landscape = d->landscape;
  if (card) tt_string64_set(&p->card_tags, card->tags.value);
  if (d->finish) tt_piece_apply_material(world, e, d->finish);
}

// Finds an image that is ready to be drawn. The factories call it before they make anything, so an
// unknown asset or one without a texture yet returns 0 and leaves no half-finished piece behind.
const TtAssetEntry* loaded_image(const TtAssetStore* store, const char* asset) {
  if (!store || !asset) return nullptr;
  i32 i = tt_asset_store_find(store, asset);
  if (i < 0) return nullptr;
  const TtAssetEntry* entry = &store->entries[i];
  return entry->has_texture ? entry : nullptr;
}

}  // namespace

// ---- drawn custom decks -----------------------------------------------------------------------------

namespace {

// The looks made so far, by deck slot, with the signature of the deck record each was made from.
struct TtCustomDeckLooks {
  // 0 matches no deck, since deck_signature never returns it.
  u64 signature[TT_CUSTOM_DECK_MAX];
  TtCustomDeckLook looks[TT_CUSTOM_DECK_MAX];
};

TtCustomDeckLooks* custom_looks(EcsWorld* world) {
  u32 index = ecs_resource_find(world, "TtCustomDeckLooks");
  if (!index) index = ecs_resource_add(world, sizeof(TtCustomDeckLooks), alignof(TtCustomDeckLooks), "TtCustomDeckLooks");
  void* data = ecs_resource_get(world, index);
  if (!data) data = ecs_resource_ensure(world, index);
  return (TtCustomDeckLooks*)data;
}

// FNV-1a: xor the byte, then multiply. The running hash goes in and comes out, so that several
// fields can be chained into one value.
u64 fnv_bytes(u64 h, const void* data, u64 n) {
  for (u64 i = 0; i < n; ++i) h = (h ^ ((const u8*)data)[i]) * 0x100000001b3ull;
  return h;
}

// Everything of a deck record its look is made from (names and tags are not drawn).
u64 deck_signature(const TtCustomDeck* d) {
  u64 h = 0xcbf29ce484222325ull;
  // The byte after each string, its terminator, is hashed too. It keeps neighbours apart: "ab"
  // then "c" differs from "a" then "bc".
  h = fnv_bytes(h, d->front_hash.value, d->front_hash.len + 1);
  h = fnv_bytes(h, d->back_hash.value, d->back_hash.len + 1);
  // A field that changes how the atlas or the meshes are built belongs in this list, otherwise a
  // deck edited in place would keep its old look.
  const u32 words[7] = {d->size_preset, d->columns, d->rows, d->card_count, d->per_card_back, d->finish, d->landscape};
  h = fnv_bytes(h, words, sizeof(words));
  for (u32 i = 0; i < d->card_count && i < TT_CUSTOM_DECK_MAX_CARDS; ++i) {
    h = fnv_bytes(h, d->cards[i].face_hash.value, d->cards[i].face_hash.len + 1);
    h = fnv_bytes(h, d->cards[i].back_hash.value, d->cards[i].back_hash.len + 1);
  }
  // Keeps 0 free to mean "no look made yet" in TtCustomDeckLooks.
  return h ? h : 1;
}

// A store image decoded to RGBA8, or null (release with image_free).
u8* decode_store_image(const TtAssetStore* store, const char* name, ImageInfo* info) {
  i32 i = name && name[0] ? tt_asset_store_find(store, name) : -1;
  if (i < 0) return nullptr;
  const TtAssetEntry* e = &store->entries[i];
  return image_decode(e->data, e->size, nullptr, info);
}

// An sRGB texture of RGBA8 pixels, or 0.
u64 rgba_texture(const u8* pixels, u32 width, u32 height) {
  // Computed in 64 bits because data_size has only 32: 32768 x 32768 pixels need 4294967296 bytes,
  // one more than fits, and get 0 instead of a wrapped size.
  u64 bytes = (u64)width * height * 4;
  if (!pixels || !width || !height || bytes > 0xFFFFFFFFull) return 0;
  GpuTextureDesc d = {};
  d.data = pixels;
  d.data_size = (u32)bytes;
  d.data_type = 1;
  d.width = width;
  d.height = height;
  d.srgb = 1;
  u64 t = gpu_make_texture(&d);
  return tt_handle_valid(t) ? t : 0;
}

// A copy of the default material, white, with its smoothness and the texture as albedo; 0 without one.
u64 textured_material(RendererState* r, u64 texture, f32 smoothness) {
  if (!texture) return 0;
  // A clone, because setting the texture on the default material would change everything else
  // drawn with it.
  u64 m = renderer_clone_material(r, renderer_default_material(r));
  if (!tt_handle_valid(m)) return 0;
  material_set_color(r, m, "color", ColorF32{1, 1, 1, 1});
  material_set_float(r, m, "smoothness", smoothness);
  material_set_texture(r, m, "albedo", texture);
  return m;
}

// Paints an atlas of 2 half_width x height in an arena of its own and makes its texture.
template <typename Paint>
u64 atlas_texture(u32 half_width, u32 height, Paint paint) {
  u64 bytes = (u64)half_width * 2 * height * 4;
  if (!bytes || bytes > 0xFFFFFFFFull) return 0;
  Arena* arena = ARENA_CREATE(bytes + KB(64), MB(1));
  u8* atlas = (u8*)arena_alloc(arena, bytes, 16, 1);
  // The pixels exist only until the arena is destroyed below, so paint must write straight into
  // them and not keep the pointer.
  paint(atlas);
  u64 t = rgba_texture(atlas, half_width * 2, height);
  arena_destroy(arena);
  return t;
}

// A card's own face is drawn unscaled beside its back, so an atlas twice its width must fit the
// largest texture the GPU makes everywhere; a larger picture keeps its bytes (saved, sent to the
// others) but the card shows its cell of the sheet.
bool own_face_fits(const TtAssetStore* store, const char* name) {
  i32 i = tt_asset_store_find(store, name);
  if (i < 0) return false;
  const TtAssetEntry* e = &store->entries[i];
  // Only the size is probed, so a picture that is too large is turned down before it is decoded.
  ImageInfo info = {};
  if (!image_probe(e->data, e->size, 0, &info)) return false;
  if ((u64)info.width * 2 <= TT_CUSTOM_FACE_MAX_TEXTURE && info.height <= TT_CUSTOM_FACE_MAX_TEXTURE) return true;
  LOG_WARN(kChannel, "custom card face '%' is % x %: too large for a texture, the card shows its sheet cell",
           e->label.value, info.width, info.height);
  return false;
}

// Makes the deck's atlas, material and block mesh, then a mesh for each card. Without a sheet that
// decodes, texture and material stay 0 while the meshes are still made. Clearing out first
// matters: a card_materials entry of 0 is what tells tt_spawn_custom_card to use the deck's
// material.
void build_look(RendererState* r, const TtAssetStore* store, const TtCustomDeck* d, TtCustomDeckLook* out) {
  memset(out, 0, sizeof(*out));
  ImageInfo si = {};
  u8* sheet = decode_store_image(store, d->front_hash.value, &si);
  if (sheet) {
    ImageInfo bi = {};
    u8* back = decode_store_image(store, d->back_hash.value, &bi);
    u32 W, H;
    // W and H are one half of the atlas: the sheet is painted beside the back, so the texture is 2
    // * W wide.
    tt_custom_deck_atlas_size(si.width, si.height, &W, &H);
    out->texture = atlas_texture(W, H, [&](u8* atlas) {
      tt_custom_deck_atlas_paint(atlas, W, H, sheet, si.width, si.height, back, back ? bi.width : 0,
                                 back ? bi.height : 0);
    });
    out->atlas_width = 2 * W, out->atlas_height = H;
    static const f32 kSmoothness[3] = {0.34f, 0.08f, 0.14f};
    out->material = textured_material(r, out->texture, kSmoothness[d->finish % 3]);
    if (back) image_free(back, &bi);
    image_free(sheet, &si);
  }
  f32 w, h;
  tt_custom_card_size(d->size_preset, d->landscape != 0, &w, &h);
  const TtRect side = tt_custom_side_uv();
  const TtRect block = tt_custom_deck_uv(d->columns, d->rows, d->per_card_back);
  // 0.011 is the half height of a 52-card pile, the same base that tt_spawn_custom_deck assumes
  // when it scales the mesh by t * 90.90909.
  out->deck_mesh = tt_mesh_make_box(r, v3{w * 0.5f, 0.011f, h * 0.5f}, block, block, side);
  f32 pw, ph;
  tt_custom_card_size(d->size_preset, false, &pw, &ph);
  for (u32 j = 0; j < d->card_count && j < TT_CUSTOM_DECK_MAX_CARDS; ++j) {
    const TtCustomCard* c = &d->cards[j];
    if (c->face_hash.len && own_face_fits(store, c->face_hash.value)) {
      // A face of its own: the face unscaled beside its back (the card's, else the deck's) scaled to it.
      ImageInfo fi = {}, bi = {};
      u8* face = decode_store_image(store, c->face_hash.value, &fi);
      if (face) {
        u8* back = decode_store_image(store, c->back_hash.len ? c->back_hash.value : d->back_hash.value, &bi);
        out->card_textures[j] = atlas_texture(fi.width, fi.height, [&](u8* atlas) {
          tt_canvas_blit_scaled(atlas, 2 * fi.width, fi.height, 0, 0, fi.width, fi.height, face, fi.width, fi.height);
          if (back) tt_canvas_blit_scaled(atlas, 2 * fi.width, fi.height, fi.width, 0, fi.width, fi.height, back, bi.width, bi.height);
        });
        out->card_materials[j] = textured_material(r, out->card_textures[j], 0.28f);
        // The mesh is made only together with its material, since its coordinates fit this atlas
        // alone: front in the left half, back in the right. The 0.005 margins keep texture
        // filtering from drawing in the other half across the seam at 0.5.
        if (out->card_materials[j])
          out->card_meshes[j] = tt_mesh_make_box(r, v3{pw * 0.5f, 0.0012f, ph * 0.5f}, TtRect{0.005f, 0.005f, 0.495f, 0.995f},
                                                 TtRect{0.505f, 0.005f, 0.995f, 0.995f}, TtRect{0.496f, 0.01f, 0.499f, 0.03f});
        if (back) image_free(back, &bi);
        image_free(face, &fi);
        // Without its own material (a face too large for one texture) the card keeps its cell.
        if (out->card_materials[j]) continue;
      }
    }
    TtRect front, back;
    // Coordinates into the deck's shared atlas. This mesh goes with the deck's material, as
    // card_materials[j] is 0 here.
    tt_custom_card_uvs(d->columns, d->rows, d->per_card_back, j, &front, &back);
    out->card_meshes[j] = tt_mesh_make_box(r, v3{w * 0.5f, 0.0012f, h * 0.5f}, front, back, side);
  }
}

}  // namespace

// Built on first use and again when the deck's signature has changed; null without a renderer, a
// store or such a deck. The result points into the world's resource and a rebuild overwrites it,
// so copy the handles out, as the factories do, instead of keeping the pointer.
const TtCustomDeckLook* tt_custom_deck_look(EcsWorld* world, u32 deck) {
  RendererState* r = ecs_renderer_get(world);
  const TtAssetStore* store = tt_asset_store_of(world);
  TtCustomDecks* decks = tt_custom_decks_find(world);
  if (!r || !store || !decks || deck >= decks->count || deck >= TT_CUSTOM_DECK_MAX) return nullptr;
  const TtCustomDeck* d = &decks->decks[deck];
  TtCustomDeckLooks* looks = custom_looks(world);
  u64 signature = deck_signature(d);
  // A deck rebuilt in place gets a new look; the old one stays with the pieces that show it.
  if (looks->signature[deck] != signature) {
    build_look(r, store, d, &looks->looks[deck]);
    looks->signature[deck] = signature;
  }
  return &looks->looks[deck];
}

u64 tt_custom_deck_faces(EcsWorld* world, u32 deck, u32 card, u32* width, u32* height) {
  TtCustomDecks* decks = tt_custom_decks_find(world);
  // Cleared first so that each early return leaves a size of 0; either pointer may be null.
  if (width) *width = 0;
  if (height) *height = 0;
  if (!decks || deck >= decks->count || deck >= TT_CUSTOM_DECK_MAX || !decks->decks[deck].card_count) return 0;
  TtCustomCard* c = &decks->decks[deck].cards[card % decks->decks[deck].card_count];
  if (!c->face_ready) {
    const TtAssetStore* store = tt_asset_store_of(world);
    // An own image that is found but has no texture yet takes the cutting path below, like a card
    // without one.
    i32 own = c->face_hash.len && store ? tt_asset_store_find(store, c->face_hash.value) : -1;
    if (own >= 0 && store->entries[own].has_texture) {
      // A face of its own already has its texture in the store.
      const TtAssetEntry* e = &store->entries[own];
      c->face_texture = e->texture, c->face_width = e->width, c->face_height = e->height;
      c->face_ready = 1;
    } else if (ecs_renderer_get(world)) {
      // The cut face in an arena of its own (address space only until used).
      Arena* arena = ARENA_CREATE(MB(256), MB(1));
      u32 w = 0, h = 0;
      u8* pixels = tt_custom_deck_face_pixels(world, deck, card, arena, &w, &h);
      u64 t = pixels && w <= TT_CUSTOM_FACE_MAX_TEXTURE && h <= TT_CUSTOM_FACE_MAX_TEXTURE ? rgba_texture(pixels, w, h) : 0;
      arena_destroy(arena);
      // The card is marked ready only when a texture was made, so a failure is not remembered and
      // the next call tries again.
      if (t) c->face_texture = t, c->face_width = w, c->face_height = h, c->face_ready = 1;
    }
  }
  if (c->face_ready) {
    if (width) *width = c->face_width;
    if (height) *height = c->face_height;
  }
  return c->face_texture;
}

// Width over height, limited to 0.45 to 1.55 so that very narrow or wide pictures still give a
// usable standee: 1000 x 500 is 2.0 and becomes 1.55. A height of 0 gives 0.72 instead of a
// division by zero.
f32 tt_standee_aspect(u32 width, u32 height) {
  if (height == 0) return 0.72f;
  f32 a = (f32)width / (f32)height;
  return a < 0.45f ? 0.45f : a > 1.55f ? 1.55f : a;
}

u64 tt_spawn_custom_card(EcsWorld* world, TtMeshes* meshes, v3 position, bool face_up, u32 deck, u32 card) {
  const TtCustomDeck* d = custom_deck_at(world, deck);
  if (!d) return 0;
  card %= d->card_count;
  f32 w, h;
  tt_custom_card_size(d->size_preset, d->landscape != 0, &w, &h);
  PieceDef def = piece_def(PIECE_KIND_CARD, v3{w / 2, 0.0015f, h / 2}, 0.55f * (w > h ? w : h), 6, 10, 66.667f,
                           0.65f, 0.04f, 6);
  def.face_up = face_up ? 1 : 0;
  const TtCustomCard* c = &d->cards[card];
  const char* label = c->name.len ? c->name.value : d->name.value;
  // Its cell of the deck's sheet (or its own face) on top, its back below.
  const TtCustomDeckLook* drawn = tt_custom_deck_look(world, deck);
  TtPieceVisual look = {};
  // Mesh and material must come from the same atlas: a card with its own material has a mesh made
  // for it, the others share the deck's. Without a renderer drawn is null and the empty look gives
  // an undrawn piece.
  if (drawn) look = TtPieceVisual{drawn->card_meshes[card], drawn->card_materials[card] ? drawn->card_materials[card] : drawn->material};
  u64 e = tt_make_piece(world, meshes, &look, position, face_up ? kIdentity : quat{0, 0, 1, 0}, &def, label, nullptr);
  CardPiece cp = {card};
  ecs_set(world, e, tt_card_piece_id(world), &cp);
  custom_piece_finish(world, e, d, deck, c);
  return e;
}

u64 tt_spawn_custom_deck(EcsWorld* world, TtMeshes* meshes, v3 position, u32 deck, const u8* cards, u32 count) {
  const TtCustomDeck* d = custom_deck_at(world, deck);
  if (!d) return 0;
  u8 ids[TT_DECK_MAX_CARDS];
  u32 n = 0;
  // A given list keeps its order, with numbers wrapped to the deck: in a deck of 10, card 23
  // becomes 3. With null the whole deck goes in from the highest number down, so card 0 comes
  // last.
  if (cards) {
    for (u32 i = 0; i < count && n < TT_DECK_MAX_CARDS; ++i) ids[n++] = (u8)(cards[i] % d->card_count);
  } else {
    for (u32 i = d->card_count; i > 0 && n < TT_DECK_MAX_CARDS; --i) ids[n++] = (u8)(i - 1);
  }
  f32 w, h;
  tt_custom_card_size(d->size_preset, d->landscape != 0, &w, &h);
  f32 t = tt_deck_half_thickness(n);
  // The same resting rule as in tt_spawn_deck_of_cards; the two have to change together.
  bool on_board = fabsf(position.x) <= 0.6f && fabsf(position.z) <= 0.42f;
  position.y = t + (on_board ? 0.010f : 0.002f);
  PieceDef def = piece_def(PIECE_KIND_DECK, v3{w / 2, t, h / 2}, 0.62f * (w > h ? w : h), 7, 12, 4, 0.78f, 0.04f, 5);
  def.face_up = 0;
  def.scale = v3{1, t * 90.90909f, 1};
  const TtCustomDeckLook* drawn = tt_custom_deck_look(world, deck);
  TtPieceVisual look = {};
  if (drawn) look = TtPieceVisual{drawn->deck_mesh, drawn->material};
  u64 e = tt_make_piece(world, meshes, &look, position, kIdentity, &def, d->name.value, nullptr);
  CardStack stack = {};
  stack.shuffle_rot = kIdentity;
  TablePiece* p = (TablePiece*)ecs_get(world, e, tt_table_piece_id(world));
  tt_card_stack_set(&stack, p, ids, n);
  ecs_set(world, e, tt_card_stack_id(world), &stack);
  custom_piece_finish(world, e, d, deck, nullptr);
  return e;
}

u64 tt_spawn_custom_tile(EcsWorld* world, TtMeshes* meshes, const TtAssetStore* store, v3 position,
                         const char* asset, const char* label) {
  const TtAssetEntry* entry = loaded_image(store, asset);
  if (!entry) return 0;
  f32 a = tt_standee_aspect(entry->width, entry->height);
  // The grab radius follows the width but not below 0.032: at an aspect of 0.45 the product is
  // only 0.018, at 1.55 it is 0.063.
  f32 grab = 0.0408f * a > 0.032f ? 0.0408f * a : 0.032f;
  // The box is slightly larger than the drawn slab: at aspect 1 it is 0.0707 wide and 0.0725 high
  // around a slab of 0.068 by 0.068.
  PieceDef def = piece_def(PIECE_KIND_MINI, v3{0.03536f * a, 0.03625f, 0.015f}, grab, 4, 8, 15.385f, 0.78f, 0.04f, 5);
  // The image on a rounded slab 0.068 x a wide and 0.068 high.
  RendererState* r = meshes ? ecs_renderer_get(world) : nullptr;
  TtPieceVisual look = {};
  // The slab is asked for only when the image's material is known to the renderer, so an image
  // that can't be drawn uploads no mesh.
  if (r && renderer_material_entry(r, entry->material)) look = TtPieceVisual{standee_slab(world, r, 0.068f * a), entry->material};
  u64 e = tt_make_piece(world, meshes, &look, position, kIdentity, &def, label && label[0] ? label : entry->hash.value,
                        nullptr);
  TablePiece* p = (TablePiece*)ecs_get(world, e, tt_table_piece_id(world));
  p->origin_at_base = 1;
  // Image pieces are told apart by custom_kind, 2 for a standee and 1 for a token, and asset_hash
  // names the image they show.
  p->custom_kind = 2;
  string64_set(&p->asset_hash, entry->key.value);
  return e;
}

u64 tt_spawn_custom_token(EcsWorld* world, TtMeshes* meshes, const TtAssetStore* store, v3 position,
                          const char* asset, const char* label) {
  const TtAssetEntry* entry = loaded_image(store, asset);
  if (!entry) return 0;
  PieceDef def = piece_def(PIECE_KIND_TOKEN, v3{0.022f, 0.0022f, 0.022f}, 0.0297f, 10, 8, 35.714f, 0.72f, 0.08f, 6);
  // The store's token disc (the coin shape where the store has none) with the image's own material.
  u64 disc = handle_or_zero(store->token_mesh);
  TtPieceVisual look = {disc ? disc : meshes ? handle_or_zero(meshes->meshes[10]) : 0, handle_or_zero(entry->material)};
  u64 e = tt_make_piece(world, meshes, &look, position, kIdentity, &def, label && label[0] ? label : entry->hash.value,
                        nullptr);
  TablePiece* p = (TablePiece*)ecs_get(world, e, tt_table_piece_id(world));
  p->custom_kind = 1;
  string64_set(&p->asset_hash, entry->key.value);
  return e;
}
