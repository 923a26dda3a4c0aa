// The terrain factory: pieces made from the VOREL Terrain catalogue, with their item's model,
// collider and material, the list of pieces that still wait for their material, and the world's
// link to the pack.
#include "tabletop/tabletop.h"

#include "engine/assets/asset_system.h"
#include "engine/ecs/renderer/ecs_renderer_internal.h"
#include "engine/rendering/rendering.h"

#include <math.h>
#include <string.h>

namespace {

struct TtVorelBundleRef {
  TtVorelBundle* bundle;
};

u64 comp(EcsWorld* world, u32 size, u32 align, const char* name) {
  return ecs_component_register(world, size, align, name);
}
#define COMP(w, T) comp(w, sizeof(T), alignof(T), #T)

}  // namespace

void tt_vorel_bundle_attach(EcsWorld* world, TtVorelBundle* bundle) {
  u32 index = ecs_resource_find(world, "TtVorelBundleRef");
  if (!index) index = ecs_resource_add(world, sizeof(TtVorelBundleRef), alignof(TtVorelBundleRef), "TtVorelBundleRef");
  TtVorelBundleRef* ref = (TtVorelBundleRef*)ecs_resource_ensure(world, index);
  ref->bundle = bundle;
}

TtVorelBundle* tt_vorel_bundle_of(EcsWorld* world) {
  u32 index = world ? ecs_resource_find(world, "TtVorelBundleRef") : 0;
  const TtVorelBundleRef* ref = index ? (const TtVorelBundleRef*)ecs_resource_get(world, index) : nullptr;
  return ref ? ref->bundle : nullptr;
}

u32 tt_vorel_item_apply_material(EcsWorld* world, RendererState* r, u64 entity, const TtVorelItem* item) {
  if (!r || !item || !item->material_ready || !tt_handle_valid(item->material)) return 0;
  const EcsModelInstance* model = (const EcsModelInstance*)ecs_get(world, entity, ecs_renderer_component(world, ERC_MODEL_INSTANCE));
  if (model && tt_handle_valid(model->instance)) {
    renderer_model_instance_set_material(r, model->instance, item->material);
    return 1;
  }
  const EcsSubMeshInstance* sub =
      (const EcsSubMeshInstance*)ecs_get(world, entity, ecs_renderer_component(world, ERC_SUBMESH_INSTANCE));
  if (sub && tt_handle_valid(sub->instance)) {
    renderer_submesh_instance_set_material(r, sub->instance, item->material);
    return 1;
  }
  return 0;
}

u64 tt_spawn_model_piece(EcsWorld* world, TtVorelBundle* bundle, AssetSystem* assets, u32 row, v3 position,
                         const quat* rotation, f32 yaw_deg, f32 scale, bool locked, u64 piece_id) {
  if (!world || !bundle || row >= bundle->item_count) return 0;
  tt_vorel_bundle_load_item(bundle, assets, row);
  const TtVorelItem* item = &bundle->items[row];
  const TtVorelMesh* mesh = &bundle->meshes[item->mesh];
  // Nothing is made for a model that is neither ready nor on its way.
  u32 state = assets && tt_handle_valid(mesh->asset) ? asset_get_state(assets, mesh->asset) : 0;
  if (state == 0 || state == ASSET_FAILED) return 0;

  quat rot;
  if (rotation) {
    rot = *rotation;
  } else {
    f32 half = (item->yaw + yaw_deg * 3.14159265f / 180.0f) * 0.5f;
    rot = quat{0, sinf(half), 0, cosf(half)};
  }
  f32 s = scale > 0 ? scale : 1.0f;

  // The entity: the item's model where a renderer draws (the uploaded model, else the asset, which
  // the binding resolves once it is loaded); without one, the entity alone.
  RendererState* r = ecs_renderer_get(world);
  u64 e;
  if (r) {
    EcsRendererSpawnDesc d = {};
    if (mesh->uploaded && tt_handle_valid(mesh->model)) {
      d.model = mesh->model;
    } else {
      d.model_asset.type_size = ECS_MODEL_BLOB_ASSET_SIZE;
      d.model_asset.typehash = ecs_name_hash("ModelBlobAsset");
      d.model_asset.handle = mesh->asset;
    }
    memcpy(d.position, &position, sizeof(d.position));
    memcpy(d.rotation, &rot, sizeof(d.rotation));
    d.scale[0] = d.scale[1] = d.scale[2] = s;
    d.casts_shadow = 1;
    d.name = item->name.value;
    e = ecs_renderer_spawn(world, mesh->uploaded ? r : nullptr, &d);
    tt_entity_set_name(world, e, item->name.value);
  } else {
    TtSpawnDesc sd = {position, rot, v3{s, s, s}, item->name.value};
    e = tt_entity_spawn(world, &sd);
  }

  // The collider at scale s: the mesh's own compound, else the pack's hex prism, else a box.
  ColliderBody cb = {};
  const HullBlob* prism = bundle->hex_prism[item->place_class == 1 ? 1 : 0];
  if (mesh->collider) {
    cb.collider.type = ColliderType_Compound;
    cb.collider.compound.compound = mesh->collider;
    cb.collider.compound.scale = s;
  } else if (item->prism_collider && prism) {
    cb.collider.type = ColliderType_Hull;
    cb.collider.hull.hull = prism;
    cb.collider.hull.scale = s;
  } else {
    cb.collider.type = ColliderType_Box;
    cb.collider.box.half_size = v3{item->half_extents.x * s, item->half_extents.y * s, item->half_extents.z * s};
  }
  cb.pos = position;
  cb.rot = rot;
  cb.scale = 1;

  TablePiece p;
  tt_piece_init(&p);
  p.piece_id = piece_id ? piece_id : tt_next_piece_id(world);
  p.kind = PIECE_KIND_TERRAIN;
  p.locked = locked ? 1 : 0;
  p.face_up = 1;
  p.half_height = item->half_extents.y * s;
  p.grab_radius = s * item->radius > 0.022f ? s * item->radius : 0.022f;
  // The scale the piece was made at, so that a saved table brings it back at that size.
  p.user_scale = s;
  p.base_model_scale = 1;
  p.base_half = item->half_extents;
  p.stack_count = 1;
  p.is_terrain = 1;
  p.origin_at_base = 1;
  p.terrain_height = item->height * s;
  p.terrain_radius = item->radius * s;
  p.terrain_yaw_offset = item->yaw;
  p.terrain_layer = (i32)item->place_class;
  p.catalog_id = item->id;
  p.source_image_hash = item->image_hash;
  // A baked tile's atlas key travels with the piece, so that a saved table can rebuild the tile.
  if (item->atlas_key.len) p.asset_hash = item->atlas_key;
  string64_set(&p.card_tags, tt_vorel_biome_name(item->biome));
  tt_piece_set_label(&p, item->name.value);

  RigidBody rb = {};
  rb.inverse_mass = locked ? 0.0f : 4.0f;
  rb.friction = 0.85f;
  rb.restitution = 0.02f;
  rb.max_linear_speed = 5;
  const RigidBodySleep awake = {};
  const EcsSetValue values[4] = {{COMP(world, ColliderBody), &cb},
                                 {tt_table_piece_id(world), &p},
                                 {COMP(world, RigidBody), &rb},
                                 {COMP(world, RigidBodySleep), &awake}};
  ecs_set_n(world, e, values, 4);

  // The item's material now, or once the model instance exists.
  if (r && !tt_vorel_item_apply_material(world, r, e, item) && bundle->pending_count < TT_VOREL_MAX_PENDING)
    bundle->pending[bundle->pending_count++] = TtVorelPending{e, row};
  return e;
}
