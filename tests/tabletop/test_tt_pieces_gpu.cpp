// Pieces drawn on lavapipe (a child process per test, validation on): every factory's entity has a
// sub-mesh instance of its kind's library mesh and material (the visual style's loaded models in
// place of the plain shapes), recolouring follows the die sets, plates draw the card face and the
// digit glyphs, the fog boxes switch to the fog material once it exists, and a library without the
// material spawns the entity without an instance.
#include "engine/ecs/ecs_rigidbody/rigidbody_test_util.h"
#include "engine/rendering/renderer_child.h"
#include "lib/image/image.h"
#include "tabletop/meshes/tt_meshes.h"
#include "tabletop/tabletop.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

using namespace erb_test;

namespace {

struct DrawnWorld {
  LaneGroup group{};
  ThreadContext ctx;
  RendererState* r = nullptr;
  EcsWorld* w = nullptr;
  TtMeshes L;
  EcsQuery pieces;
  std::vector<std::string> log;
  static void sink(const LogSinkRecord* rec, void* user) {
    ((DrawnWorld*)user)->log.push_back(std::string(rec->message, rec->message_len));
  }
  DrawnWorld() {
    tctx_create(&ctx, 0, 1, &group, nullptr, MB(64), KB(64));
    tctx_set_current(&ctx);
    RendererInitDesc rd = {};
    rd.output_width = 64, rd.output_height = 48;
    r = renderer_init(&rd);
    w = ecs_world_create();
    EcsRigidBodyWorldDesc d = world_desc();
    ecs_rigidbody_init(w, &d);
    ecs_renderer_register_resources(w, r, 0);
    tt_table_singletons_init(w, nullptr, nullptr);
    memset(&L, 0, sizeof(L));
    tt_meshes_init(&L, w);
    tt_assets_init(&L, r, w);
    tt_poly_atlas_build(&L, r);
    const EcsTerm terms[1] = {EcsIn(TablePiece)};
    memset(&pieces, 0, sizeof(pieces));
    ecs_query_init(&pieces, w, terms, 1);
    os_log_set_sink(sink, this);
  }
  ~DrawnWorld() {
    os_log_set_sink(nullptr, nullptr);
    ecs_rigidbody_destroy(w);
    ecs_world_destroy(w);
  }
  u64 instance(u64 e) {
    const EcsSubMeshInstance* i = (const EcsSubMeshInstance*)ecs_get(
        w, e, ecs_component_register(w, sizeof(EcsSubMeshInstance), alignof(EcsSubMeshInstance), "EcsSubMeshInstance"));
    return i ? i->instance : 0;
  }
  u64 submesh_of(u64 e) {
    u64 h = instance(e);
    return renderer_get_submesh_instance(r, h) ? renderer_instance_slot_info(r, (u32)h)->submesh : 0;
  }
  u64 material_of(u64 e) { return renderer_submesh_instance_get_material(r, instance(e)); }
  u32 visible(u64 e) {
    const EcsVisibility* v = (const EcsVisibility*)ecs_get(
        w, e, ecs_component_register(w, sizeof(EcsVisibility), alignof(EcsVisibility), "EcsVisibility"));
    return v ? v->visible : 99;
  }
  u32 count(const char* needle) const {
    u32 n = 0;
    for (const auto& l : log) n += l.find(needle) != std::string::npos;
    return n;
  }
};

}  // namespace

TEST(TtPiecesGpu, EveryFactoryDrawsItsKindsMeshAndMaterial) {
  int fails = renderer_child([] {
    DrawnWorld t;
    TtMeshes& L = t.L;
    CK(renderer_default_material(t.r) != 0);
    struct Case {
      const char* what;
      std::function<u64()> spawn;
      u64 submesh, material;
    };
    const u8 three[3] = {4, 5, 6};
    PieceBagItem item = {};
    const Case cases[] = {
        {"card 60 back 5", [&] { return tt_spawn_card(t.w, &L, v3{0, 0.1f, 0}, true, 60, 5); }, L.card_meshes[1][8], L.palette[10]},
        {"deck back 2", [&] { return tt_spawn_deck_of_cards(t.w, &L, v3{0.1f, 0, 0}, three, 3, 2, "D"); }, L.deck_meshes[2], L.palette[12]},
        {"d6", [&] { return tt_spawn_die(t.w, &L, v3{0, 0.1f, 0.1f}, 6, 8, "d6"); }, L.meshes[8], L.palette_atlas[8]},
        {"d20", [&] { return tt_spawn_die(t.w, &L, v3{0, 0.1f, 0.2f}, 20, 5, "d20"); }, L.meshes[9], L.palette_atlas[5]},
        {"d8", [&] { return tt_spawn_die(t.w, &L, v3{0, 0.1f, 0.3f}, 8, 4, "d8"); }, L.dice_meshes[3], L.dice_palette_materials[4]},
        {"d100", [&] { return tt_spawn_die(t.w, &L, v3{0, 0.1f, 0.4f}, 100, 13, "d100"); }, L.dice_meshes[7], L.dice_palette_materials[13]},
        {"coin die", [&] { return tt_spawn_die(t.w, &L, v3{0.2f, 0.1f, 0}, 2, 7, "c"); }, L.dice_meshes[0], L.dice_gold_material},
        {"hero", [&] { return tt_spawn_figure(t.w, &L, v3{0.3f, 0.1f, 0}, 4, 4, "h"); }, L.meshes[4], L.palette[4]},
        {"meeple colour 20", [&] { return tt_spawn_figure(t.w, &L, v3{0.3f, 0.1f, 0.1f}, 14, 20, "m"); }, L.meshes[14], L.palette[8]},
        {"slate pawn", [&] { return tt_spawn_figure(t.w, &L, v3{0.3f, 0.1f, 0.2f}, 16, 9, "p"); }, L.chess_black[0], L.palette[16]},
        {"ivory king", [&] { return tt_spawn_figure(t.w, &L, v3{0.3f, 0.1f, 0.3f}, 21, 8, "k"); }, L.chess_ivory[5], L.palette[8]},
        {"crimson knight", [&] { return tt_spawn_figure(t.w, &L, v3{0.4f, 0.1f, 0}, 18, 4, "n"); }, L.meshes[18], L.palette[4]},
        {"doubling cube", [&] { return tt_spawn_figure(t.w, &L, v3{0.4f, 0.1f, 0.1f}, 22, 8, "x"); }, L.meshes[22], L.palette_atlas[8]},
        {"coin", [&] { return tt_spawn_coin(t.w, &L, v3{0.4f, 0.1f, 0.2f}, 13, "c"); }, L.meshes[10], L.palette[13]},
        {"bag", [&] { return tt_spawn_bag(t.w, &L, v3{0.4f, 0, 0.3f}, 15, "b", false, &item, 1); }, L.meshes[12], L.palette[15]},
        {"chip 3", [&] { return tt_spawn_chip(t.w, &L, v3{0.5f, 0.1f, 0}, 8, "c"); }, L.chip_meshes[3], L.chip_materials[3]},
        {"counter", [&] { return tt_spawn_counter(t.w, &L, v3{0.5f, 0.1f, 0.1f}, 3, "n"); }, L.counter_mesh, L.dice_material},
    };
    for (const Case& c : cases) {
      CK(c.submesh >> 32 && c.material >> 32);
      u64 e = c.spawn();
      const TablePiece* p = (const TablePiece*)ecs_get(t.w, e, tt_table_piece_id(t.w));
      if (!p || t.submesh_of(e) != c.submesh || t.material_of(e) != c.material || t.visible(e) != 1)
        fprintf(stderr, "case %s\n", c.what);
      CK(p != nullptr);
      CK(t.submesh_of(e) == c.submesh);
      CK(t.material_of(e) == c.material);
      CK(t.visible(e) == 1);
      CK(strcmp(tt_entity_name(t.w, e), p ? p->label.value : "") == 0);
    }
    // The library is the world's from the first drawn spawn on.
    CK(tt_meshes_of(t.w) == &L);
    // The deck's transform carries the deck scale; the face-down card its half turn.
    u64 deck = tt_spawn_deck_of_cards(t.w, &L, v3{0.7f, 0, 0}, three, 3, 0, "D");
    const RendererSubmeshInstance* di = renderer_get_submesh_instance(t.r, t.instance(deck));
    CK(di && fabsf(di->transform.scale[1] - 0.0015f * 90.90909f) < 1e-6f);
    u64 down = tt_spawn_card(t.w, &L, v3{0, 0.1f, 0}, false, 0, 0);
    const RendererSubmeshInstance* ci = renderer_get_submesh_instance(t.r, t.instance(down));
    CK(ci && ci->transform.rotation[2] == 1 && ci->transform.rotation[3] == 0);
    CK(t.count("no valid material") == 0);
  });
  EXPECT_EQ(fails, 0);
}

TEST(TtPiecesGpu, TheStylesLoadedModelsReplaceThePlainShapes) {
  int fails = renderer_child([] {
    DrawnWorld t;
    TtMeshes& L = t.L;
    // Style 1's hero (slot 0) with a colour variant, and its purse (slot 4) with one material.
    L.style = 1;
    TtModelSet* set = &L.model_sets[1];
    set->model_loaded[0] = set->model_loaded[4] = 1;
    set->model_submeshes[0] = L.meshes[13];
    set->model_colour_materials[0][4] = L.palette[6];
    set->model_submeshes[4] = L.meshes[15];
    set->model_materials[4] = L.palette[9];
    u64 hero = tt_spawn_figure(t.w, &L, v3{0, 0.1f, 0}, 4, 4, "h");
    CK(t.submesh_of(hero) == L.meshes[13] && t.material_of(hero) == L.palette[6]);
    u64 purse = tt_spawn_bag(t.w, &L, v3{0.1f, 0, 0}, 15, "p", true, nullptr, 0);
    CK(t.submesh_of(purse) == L.meshes[15] && t.material_of(purse) == L.palette[9]);
    // A bastion (slot 1, not loaded) and a loot bag (slot 3) keep the library's shapes.
    u64 bastion = tt_spawn_figure(t.w, &L, v3{0.2f, 0.1f, 0}, 5, 4, "b");
    CK(t.submesh_of(bastion) == L.meshes[5] && t.material_of(bastion) == L.palette[4]);
    u64 loot = tt_spawn_bag(t.w, &L, v3{0.3f, 0, 0}, 15, "l", false, nullptr, 0);
    CK(t.submesh_of(loot) == L.meshes[12]);
  });
  EXPECT_EQ(fails, 0);
}

TEST(TtPiecesGpu, StandeesAndImageTokensShowTheirImage) {
  int fails = renderer_child([] {
    DrawnWorld t;
    TtMeshes& L = t.L;
    TtAssetStore* store = (TtAssetStore*)calloc(1, sizeof(TtAssetStore));
    store->arena = arena_create(MB(4), KB(64));
    arena_allocator(&store->allocator, store->arena);
    i32 i = tt_asset_store_add(store, 99, "photo", nullptr, "photo-bytes", 11);
    CK(i >= 0);
    TtAssetEntry& e = store->entries[i];
    e.has_texture = 1, e.width = 200, e.height = 250;
    e.material = renderer_clone_material(t.r, L.palette[8]);
    u64 a = tt_spawn_custom_tile(t.w, &L, store, v3{0, 0.04f, 0}, e.key.value, "Knight");
    u64 b = tt_spawn_custom_tile(t.w, &L, store, v3{0.1f, 0.04f, 0}, e.key.value, "Knight");
    // Both on one slab with a panel 0.068 x 0.8 wide (one upload), with the image's material.
    CK(renderer_get_submesh(t.r, t.submesh_of(a)) && t.submesh_of(b) == t.submesh_of(a));
    CK(t.material_of(a) == e.material);
    const RendererSubmeshInstance* si = renderer_get_submesh_instance(t.r, t.instance(a));
    CK(si && fabsf(si->world_max[0] - si->world_min[0] - 1.12f * 0.068f * 0.8f) < 1e-4f);  // the base: 1.12 x the panel
    u64 token = tt_spawn_custom_token(t.w, &L, store, v3{0.2f, 0.04f, 0}, e.key.value, nullptr);
    CK(t.submesh_of(token) == L.meshes[10] && t.material_of(token) == e.material);
    arena_destroy(store->arena);
    free(store);
  });
  EXPECT_EQ(fails, 0);
}

// Custom decks and their cards: a card shows its own cell's box in the deck's material, a deck the
// deck block; a card with a face of its own its own box and material (smoothness 0.28); a deck
// rebuilt in place with another sheet gets a new look while pieces made before keep theirs; without
// a store attached (or a decodable sheet) the pieces are made undrawn.
TEST(TtPiecesGpu, CustomCardsAndDecksDrawTheirSheet) {
  int fails = renderer_child([] {
    DrawnWorld t;
    TtMeshes& L = t.L;
    TtAssetStore* store = (TtAssetStore*)calloc(1, sizeof(TtAssetStore));
    store->arena = arena_create(MB(16), KB(64));
    arena_allocator(&store->allocator, store->arena);
    Allocator al;
    arena_allocator(&al, store->arena);
    // Two sheets of 3 x 2 cells and a face of a card's own, as PNGs.
    auto png_of = [&](u32 w, u32 h, u8 shade) {
      std::vector<u8> px((size_t)w * h * 4, shade), png(image_png_encode_bound(w, h));
      png.resize(image_png_encode(px.data(), w, h, w * 4, 1, png.data(), png.size(), &al));
      return png;
    };
    std::vector<u8> sheets[3] = {png_of(60, 40, 90), png_of(30, 20, 200), png_of(16, 24, 140)};
    const char* keys[3];
    for (u32 k = 0; k < 3; ++k) {
      i32 i = tt_asset_store_add(store, TT_ASSET_KIND_IMAGE, "sheet", nullptr, sheets[k].data(), (u32)sheets[k].size());
      CK(i >= 0);
      keys[k] = i >= 0 ? store->entries[i].key.value : "";
    }
    TtCustomDeckDesc dd = {};
    dd.id = "cards";
    dd.columns = 3, dd.rows = 2;
    dd.finish = 1;
    dd.front_hash = keys[0];
    CK(tt_custom_deck_build(t.w, store, &dd) == 0);
    // Nothing attached: made, not drawn.
    u64 plain = tt_spawn_custom_card(t.w, &L, v3{0, 0.01f, 0}, true, 0, 4);
    CK(plain && t.instance(plain) == 0);
    tt_asset_store_attach(t.w, store);
    CK(tt_custom_card_set_images(t.w, store, 0, 5, keys[2], nullptr));
    const TtCustomDeckLook* look = tt_custom_deck_look(t.w, 0);
    CK(look && (look->material >> 32) && look->atlas_width == 120 && look->atlas_height == 40);
    if (!look) return;
    const TtCustomDeckLook first = *look;
    u64 card = tt_spawn_custom_card(t.w, &L, v3{0.1f, 0.01f, 0}, true, 0, 4);
    u64 own = tt_spawn_custom_card(t.w, &L, v3{0.2f, 0.01f, 0}, false, 0, 5);
    u64 deck = tt_spawn_custom_deck(t.w, &L, v3{0.3f, 0.01f, 0}, 0, nullptr, 0);
    CK(renderer_get_submesh(t.r, first.card_meshes[4]) && t.submesh_of(card) == first.card_meshes[4]);
    CK(t.material_of(card) == first.material);
    CK(first.card_meshes[4] != first.card_meshes[3]);
    CK(t.submesh_of(deck) == first.deck_mesh && t.material_of(deck) == first.material);
    CK((first.card_materials[5] >> 32) && t.material_of(own) == first.card_materials[5]);
    CK(t.submesh_of(own) == first.card_meshes[5]);
    auto smoothness = [&](u64 material) {
      const RendererMaterial* m = renderer_material_data(t.r, material);
      for (u32 i = 0; m && i < m->mat.property_count; ++i)
        if (m->mat.properties[i].name && strcmp(m->mat.properties[i].name, "smoothness") == 0) return m->mat.properties[i].value.f;
      return -1.0f;
    };
    CK(smoothness(first.card_materials[5]) == 0.28f && smoothness(first.material) == 0.08f);
    CK(t.visible(card) == 1 && t.visible(deck) == 1);
    // Asked again without a change: the same look.
    CK(tt_custom_deck_look(t.w, 0)->material == first.material);
    // Rebuilt in place with the second sheet: a new atlas and boxes; the pieces made keep theirs.
    dd.front_hash = keys[1];
    CK(tt_custom_deck_build(t.w, store, &dd) == 0);
    u64 again = tt_spawn_custom_card(t.w, &L, v3{0.4f, 0.01f, 0}, true, 0, 4);
    look = tt_custom_deck_look(t.w, 0);
    CK(look->material != first.material && look->atlas_width == 60 && look->atlas_height == 20);
    CK(t.material_of(again) == look->material && t.material_of(card) == first.material);
    arena_destroy(store->arena);
    free(store);
  });
  EXPECT_EQ(fails, 0);
}

TEST(TtPiecesGpu, RecolouringFollowsTheDieSets) {
  int fails = renderer_child([] {
    DrawnWorld t;
    TtMeshes& L = t.L;
    struct Case {
      u64 e;
      u64 want;
    };
    u64 d6 = tt_spawn_die(t.w, &L, v3{0, 0.1f, 0}, 6, 8, "d6");
    u64 d20 = tt_spawn_die(t.w, &L, v3{0.1f, 0.1f, 0}, 20, 8, "d20");
    u64 d12 = tt_spawn_die(t.w, &L, v3{0.2f, 0.1f, 0}, 12, 8, "d12");
    u64 coin_die = tt_spawn_die(t.w, &L, v3{0.3f, 0.1f, 0}, 2, 7, "c");
    u64 hero = tt_spawn_figure(t.w, &L, v3{0.4f, 0.1f, 0}, 4, 4, "h");
    u64 bag = tt_spawn_bag(t.w, &L, v3{0.5f, 0, 0}, 15, "b", false, nullptr, 0);
    const Case cases[] = {{d6, L.palette_atlas[5]},         {d20, L.palette_atlas[5]}, {d12, L.dice_palette_materials[5]},
                          {coin_die, L.palette[5]},         {hero, L.palette[5]},      {bag, L.palette[5]}};
    for (const Case& c : cases) {
      tt_piece_set_color_index(t.w, c.e, 5);
      CK(t.material_of(c.e) == c.want);
      CK(((const TablePiece*)ecs_get(t.w, c.e, tt_table_piece_id(t.w)))->color_index == 5);
    }
    // An index above 15 changes nothing.
    tt_piece_set_color_index(t.w, hero, 16);
    CK(t.material_of(hero) == L.palette[5]);
    CK(((const TablePiece*)ecs_get(t.w, hero, tt_table_piece_id(t.w)))->color_index == 5);
    // States: a chip takes its chip material, a built-in mini its state colour's material.
    u64 chip = tt_spawn_chip(t.w, &L, v3{0.6f, 0.1f, 0}, 0, "c");
    CK(tt_piece_set_state(t.w, &L, chip, 3) == 1);
    CK(t.material_of(chip) == L.chip_materials[3]);
    TablePiece* hp = (TablePiece*)ecs_get(t.w, hero, tt_table_piece_id(t.w));
    hp->state_count = 4;
    CK(tt_piece_set_state(t.w, &L, hero, 2) == 1);
    CK(hp->color_index == 6 && t.material_of(hero) == L.palette[6]);
  });
  EXPECT_EQ(fails, 0);
}

TEST(TtPiecesGpu, PlatesDrawTheCardFaceAndTheDigits) {
  int fails = renderer_child([] {
    DrawnWorld t;
    TtMeshes& L = t.L;
    const u8 cards[3] = {1, 2, 17};
    u64 deck = tt_spawn_deck_of_cards(t.w, &L, v3{0, 0, 0}, cards, 3, 3, "D");
    ((TablePiece*)ecs_get(t.w, deck, tt_table_piece_id(t.w)))->face_up = 1;
    tt_spawn_counter(t.w, &L, v3{0.2f, 0.01f, 0}, -42, "n");
    tt_deck_plates_update(t.w, &t.pieces);
    tt_counter_plates_update(t.w, &t.pieces);
    const TableDeckPlates* dp = tt_table_deck_plates(t.w);
    CK(dp->plate_count == 1);
    CK(t.submesh_of(dp->plates[0]) == L.card_meshes[3][17] && t.material_of(dp->plates[0]) == L.palette[10]);
    const TableCounterPlates* cp = tt_table_counter_plates(t.w);
    CK(cp->counter_count == 1);
    const u32 glyphs[3] = {10, 4, 2};
    for (u32 g = 0; g < 3; ++g) {
      CK(t.submesh_of(cp->digits[0][g]) == L.digit_plates[glyphs[g]]);
      CK(t.material_of(cp->digits[0][g]) == L.dice_material);
    }
    CK(cp->digits[0][3] == 0);
  });
  EXPECT_EQ(fails, 0);
}

TEST(TtPiecesGpu, FogBoxesSwitchToTheFogMaterialOnceItExists) {
  int fails = renderer_child([] {
    DrawnWorld t;
    TtMeshes& L = t.L;
    tt_meshes_attach(t.w, &L);
    TableTurns* turns = tt_table_turns_find(t.w);
    turns->view_seat = 0;
    TableZone hidden = {TT_ZONE_HIDDEN, 2, {0.1f, 0.1f}, {0.2f, 0.15f}, 0, {}, 0};
    tt_zone_add(t.w, &hidden);
    const TableZone* z = &tt_table_zones_find(t.w)->zones[0];
    CK(z->fog_ready == 0);
    for (u32 i = 0; i < 3; ++i) {
      CK(t.submesh_of(z->fog_entities[i]) == L.meshes[11]);
      CK(t.material_of(z->fog_entities[i]) == L.palette[14]);
      CK(t.visible(z->fog_entities[i]) == 0);
    }
    tt_zones_update_visibility(t.w);
    CK(t.visible(z->fog_entities[0]) == 0);  // no fog material yet: nothing shows
    L.fog_material = renderer_clone_material(t.r, L.palette[14]);
    tt_zones_update_visibility(t.w);
    z = &tt_table_zones_find(t.w)->zones[0];
    CK(z->fog_ready == 1);
    for (u32 i = 0; i < 3; ++i) {
      CK(t.material_of(z->fog_entities[i]) == L.fog_material);
      CK(t.visible(z->fog_entities[i]) == 1);  // seat 2's zone seen from seat 0
    }
    // The owner sees it clear; a zone made now starts with the fog material, ready.
    turns->view_seat = 2;
    tt_zones_update_visibility(t.w);
    CK(t.visible(z->fog_entities[1]) == 0);
    tt_zone_add(t.w, &hidden);
    const TableZone* z2 = &tt_table_zones_find(t.w)->zones[1];
    CK(z2->fog_ready == 1 && t.material_of(z2->fog_entities[2]) == L.fog_material);
  });
  EXPECT_EQ(fails, 0);
}

TEST(TtPiecesGpu, WithoutTheLibrarysMaterialThePieceIsNotDrawn) {
  int fails = renderer_child([] {
    DrawnWorld t;
    // A library that has the meshes but not (yet) the palette: the entity is made without an
    // instance, with its piece, name and the binding's visibility.
    TtMeshes bare = t.L;
    memset(bare.palette, 0, sizeof(bare.palette));
    u64 e = tt_spawn_coin(t.w, &bare, v3{0, 0.1f, 0}, 7, "Gold Coin");
    CK(e != 0 && t.instance(e) == 0);
    CK(ecs_get(t.w, e, tt_table_piece_id(t.w)) != nullptr);
    CK(strcmp(tt_entity_name(t.w, e), "Gold Coin") == 0);
    CK(t.visible(e) == 1);
    CK(t.count("no valid material") == 0 && t.count("is not drawn") == 0);
  });
  EXPECT_EQ(fails, 0);
}
