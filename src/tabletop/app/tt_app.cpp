// The tabletop as an application of the engine: its configuration callbacks (reflected types, host
// message schema, state size), start-up on lane 0 and the frame that interleaves lane 0's serial
// game block with the physics steps and the world's systems on every lane.
#include "tabletop/app/tt_import_command.h"
#include "tabletop/app/tt_standins.h"
#include "tabletop/app/tt_xr_view.h"
#include "tabletop/tt_net_invite.h"
#include "tabletop/meshes/tt_meshes.h"
#include "tabletop/tt_chess.h"
#include "tabletop/tt_classic.h"
#include "tabletop/tt_file_pickers.h"
#include "tabletop/tt_inspector.h"
#include "tabletop/tt_room.h"
#include "tabletop/rooms/tt_room_messages.h"
#include "tabletop/tt_table_tools.h"

#include "engine/rendering/features/shadow_atlas.h"
#include "engine/assets/asset_paths.h"
#include "engine/assets/model_import_binding.h"
#include "engine/assets/model_import_lifecycle.h"
#include "engine/commands/commands_registry.h"
#include "engine/host/host_args.h"
#include "engine/host/host_queries.h"
#include "engine/perf/perf.h"
#include "engine/ecs/ecs_physics/ecs_physics.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "engine/rendering/rendering.h"
#include "lib/algo/algo_random.h"
#include "lib/base/base_format.h"
#include "lib/formats/formats_types.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/core/os_core.h"
#include "os/lanes/os_lanes.h"
#include "os/system/os_files.h"

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

const QxAppConfig qx_app_config = {"Pellimore"};

namespace {

// The renderer binding's material-asset operations: an EcsMaterial's asset becomes the one
// renderer material made from it, shared by every entity naming it and refreshed with it.
u64 material_from_asset(RendererState* r, AssetSystem* assets, const void* blob) {
  return renderer_create_material_from_asset(r, assets, (const MaterialBlobAsset*)blob);
}
const EcsMaterialAssetOps kMaterialAssetOps = {renderer_find_material_for_asset, material_from_asset,
                                               renderer_material_follow_asset, renderer_map_material_asset,
                                               renderer_refresh_material_textures};

const char* kChannel = "tabletop";

// ---- host messages -------------------------------------------------------------------------------

struct CloudBundleRequest { u32 ref_len; };
struct CloudHttpReply { u32 request_id, status; };
struct CloudHttpRequest { u32 request_id, metadata_size, method; };
struct CloudTableReply { u32 request_id, success; };
struct CloudTableRequest { u32 request_id, operation, asset_index, name_length, kind; };
struct TableFileData { u32 offset, total, filename_size, listing; };
struct TableFileRead { u32 list; };
struct TableFileWrite { u32 offset, total, filename_size; };
struct TableHostSession { u32 active, code_len, secret_len, bundle_len; };
struct TableScriptCommands { u32 version; };
struct TableScriptEvents { u32 version; };
struct TableVoiceConfig { u32 flags, seat, muted_mask, meta_len; };
struct TableVoiceStatus { u32 speaking_mask, peers, flags; };

const QxHostMessageDecl kHostMessages[13] = {
    {16, 4, 0},  {17, 8, 0},  {18, 12, 1}, {19, 8, 0},  {20, 20, 1}, {21, 16, 1}, {22, 4, 0},
    {23, 12, 0}, {24, 16, 0}, {25, 4, 1},  {26, 4, 0},  {27, 16, 0}, {28, 12, 1},
};

#define U32F(T, m) REFLECT_FIELD(T, m, FIELD_TYPE_U32)
#define TYPE(T, fields) reflect_type(#T, sizeof(T), alignof(T), fields, sizeof(fields) / sizeof(fields[0]))

constexpr FieldInfo fixed_string(FieldInfo f, u32 capacity) {
  f.array_count = capacity;
  return f;
}
#define STRF(T, m, cap) fixed_string(REFLECT_FIELD(T, m, FIELD_TYPE_FIXED_STRING), cap)

const FieldInfo kCloudBundleRequest[] = {U32F(CloudBundleRequest, ref_len)};
const FieldInfo kCloudHttpReply[] = {U32F(CloudHttpReply, request_id), U32F(CloudHttpReply, status)};
const FieldInfo kCloudHttpRequest[] = {U32F(CloudHttpRequest, request_id), U32F(CloudHttpRequest, metadata_size),
                                       U32F(CloudHttpRequest, method)};
const FieldInfo kCloudTableReply[] = {U32F(CloudTableReply, request_id), U32F(CloudTableReply, success)};
const FieldInfo kCloudTableRequest[] = {U32F(CloudTableRequest, request_id), U32F(CloudTableRequest, operation),
                                        U32F(CloudTableRequest, asset_index), U32F(CloudTableRequest, name_length),
                                        U32F(CloudTableRequest, kind)};
const FieldInfo kTableFileData[] = {U32F(TableFileData, offset), U32F(TableFileData, total),
                                    U32F(TableFileData, filename_size), U32F(TableFileData, listing)};
const FieldInfo kTableFileRead[] = {U32F(TableFileRead, list)};
const FieldInfo kTableFileWrite[] = {U32F(TableFileWrite, offset), U32F(TableFileWrite, total),
                                     U32F(TableFileWrite, filename_size)};
const FieldInfo kTableHostSession[] = {U32F(TableHostSession, active), U32F(TableHostSession, code_len),
                                       U32F(TableHostSession, secret_len), U32F(TableHostSession, bundle_len)};
const FieldInfo kTableScriptCommands[] = {U32F(TableScriptCommands, version)};
const FieldInfo kTableScriptEvents[] = {U32F(TableScriptEvents, version)};
const FieldInfo kTableVoiceConfig[] = {U32F(TableVoiceConfig, flags), U32F(TableVoiceConfig, seat),
                                       U32F(TableVoiceConfig, muted_mask), U32F(TableVoiceConfig, meta_len)};
const FieldInfo kTableVoiceStatus[] = {U32F(TableVoiceStatus, speaking_mask), U32F(TableVoiceStatus, peers),
                                       U32F(TableVoiceStatus, flags)};

const FieldInfo kCounterPiece[] = {REFLECT_FIELD(CounterPiece, value, FIELD_TYPE_I32)};
const FieldInfo kDiePiece[] = {
    U32F(DiePiece, sides),
    U32F(DiePiece, value),
    REFLECT_FIELD(DiePiece, rolling, FIELD_TYPE_I32),
    REFLECT_FIELD(DiePiece, settle_timer, FIELD_TYPE_F32),
    REFLECT_FIELD(DiePiece, roll_timer, FIELD_TYPE_F32),
    REFLECT_FIELD(DiePiece, pair_id, FIELD_TYPE_U64),
    REFLECT_FIELD(DiePiece, settled_event, FIELD_TYPE_I32),
    U32F(DiePiece, settled_val_event),
    REFLECT_FIELD(DiePiece, prev_vel, FIELD_TYPE_VEC3),
    REFLECT_FIELD(DiePiece, sfx_cd, FIELD_TYPE_F32),
    REFLECT_FIELD(DiePiece, vel_init, FIELD_TYPE_I32),
};
const FieldInfo kTablePiece[] = {
    REFLECT_FIELD(TablePiece, piece_id, FIELD_TYPE_U64),
    U32F(TablePiece, kind),
    REFLECT_FIELD(TablePiece, locked, FIELD_TYPE_BOOL),
    REFLECT_FIELD(TablePiece, face_up, FIELD_TYPE_BOOL),
    REFLECT_FIELD(TablePiece, half_height, FIELD_TYPE_F32),
    REFLECT_FIELD(TablePiece, grab_radius, FIELD_TYPE_F32),
    REFLECT_FIELD(TablePiece, user_scale, FIELD_TYPE_F32),
    REFLECT_FIELD(TablePiece, base_model_scale, FIELD_TYPE_F32),
    REFLECT_FIELD(TablePiece, base_half, FIELD_TYPE_VEC3),
    REFLECT_FIELD(TablePiece, toolbox_idx, FIELD_TYPE_I32),
    U32F(TablePiece, mesh_index),
    U32F(TablePiece, stack_count),
    U32F(TablePiece, color_index),
    STRF(TablePiece, label, 32),
    REFLECT_FIELD(TablePiece, flying, FIELD_TYPE_BOOL),
    REFLECT_FIELD(TablePiece, fly_delay, FIELD_TYPE_F32),
    REFLECT_FIELD(TablePiece, fly_to, FIELD_TYPE_VEC3),
    REFLECT_FIELD(TablePiece, fly_rot, FIELD_TYPE_VEC4),
    U32F(TablePiece, hand),
    U32F(TablePiece, hand_order),
    REFLECT_FIELD(TablePiece, hidden, FIELD_TYPE_BOOL),
    U32F(TablePiece, card_back),
    REFLECT_FIELD(TablePiece, is_terrain, FIELD_TYPE_BOOL),
    REFLECT_FIELD(TablePiece, origin_at_base, FIELD_TYPE_BOOL),
    REFLECT_FIELD(TablePiece, terrain_height, FIELD_TYPE_F32),
    REFLECT_FIELD(TablePiece, terrain_radius, FIELD_TYPE_F32),
    REFLECT_FIELD(TablePiece, terrain_yaw_offset, FIELD_TYPE_F32),
    REFLECT_FIELD(TablePiece, terrain_layer, FIELD_TYPE_I32),
    STRF(TablePiece, catalog_id, 64),
    STRF(TablePiece, source_image_hash, 128),
    U32F(TablePiece, custom_deck),
    U32F(TablePiece, custom_kind),
    STRF(TablePiece, asset_hash, 64),
    STRF(TablePiece, card_tags, 64),
    STRF(TablePiece, notes, 128),
    U32F(TablePiece, tint_rgba),
    U32F(TablePiece, state_index),
    U32F(TablePiece, state_count),
    U32F(TablePiece, card_finish),
    REFLECT_FIELD(TablePiece, card_landscape, FIELD_TYPE_BOOL),
};

// Sorted by name; the table grows to 60 entries as the owners of the other records land.
const TypeInfo kTypes[16] = {
    TYPE(CloudBundleRequest, kCloudBundleRequest), TYPE(CloudHttpReply, kCloudHttpReply),
    TYPE(CloudHttpRequest, kCloudHttpRequest),     TYPE(CloudTableReply, kCloudTableReply),
    TYPE(CloudTableRequest, kCloudTableRequest),   TYPE(CounterPiece, kCounterPiece),
    TYPE(DiePiece, kDiePiece),                     TYPE(TableFileData, kTableFileData),
    TYPE(TableFileRead, kTableFileRead),           TYPE(TableFileWrite, kTableFileWrite),
    TYPE(TableHostSession, kTableHostSession),     TYPE(TablePiece, kTablePiece),
    TYPE(TableScriptCommands, kTableScriptCommands), TYPE(TableScriptEvents, kTableScriptEvents),
    TYPE(TableVoiceConfig, kTableVoiceConfig),     TYPE(TableVoiceStatus, kTableVoiceStatus),
};
const TypeInfo* const kTypeTable[16] = {&kTypes[0],  &kTypes[1],  &kTypes[2],  &kTypes[3],  &kTypes[4],  &kTypes[5],
                                        &kTypes[6],  &kTypes[7],  &kTypes[8],  &kTypes[9],  &kTypes[10], &kTypes[11],
                                        &kTypes[12], &kTypes[13], &kTypes[14], &kTypes[15]};

// ---- console commands ----------------------------------------------------------------------------------

EcsWorld* g_world;  // the game's world, for the console commands (main thread)

void table_intent_command(QxCommandCall* call, void* user) {
  EcsWorld* world = (EcsWorld*)user;
  const char* a = call->args;
  while (*a == ' ' || *a == '\t') ++a;
  const char* name = a;
  while (*a && *a != ' ' && *a != '\t') ++a;
  u32 name_len = (u32)(a - name);
  while (*a == ' ' || *a == '\t') ++a;
  const char* value = a;
  u32 value_len = (u32)strlen(value);
  while (value_len && (value[value_len - 1] == ' ' || value[value_len - 1] == '\r')) --value_len;
  char msg[128];
  u32 word = 0, type = 0;
  if (!tt_intent_field_find(name, name_len, &word, &type)) {
    char field[64];
    u32 n = name_len < sizeof(field) - 1 ? name_len : (u32)sizeof(field) - 1;
    memcpy(field, name, n);
    field[n] = 0;
    format_textf(msg, sizeof(msg), "table_intent: unknown field '%'", field);
    LOG_ERROR(kChannel, "%", msg);
    qx_command_fail(call, msg);
    return;
  }
  if (!tt_intent_set(tt_table_intent(world), name, name_len, value, value_len)) {
    format_textf(msg, sizeof(msg), "table_intent: expected a number");
    LOG_ERROR(kChannel, "%", msg);
    qx_command_fail(call, msg);
  }
}

// `chess_puzzle <id>`: asks for the chess bundle with that exercise, as the welcome panel's chess
// entries do (0 draws a generated practice id from the clock).
void chess_puzzle_command(QxCommandCall* call, void* user) {
  EcsWorld* world = (EcsWorld*)user;
  char* end = nullptr;
  const unsigned long value = strtoul(call->args, &end, 10);
  u32 id = value <= 0xFFFFFFFFul ? (u32)value : 0xFFFFFFFFu;
  if (end == call->args) id = 0xFFFFFFFFu;
  if (id == 0) {
    u32 seed = (u32)os_time_ns();
    id = (rng_next_u32(&seed) & 0x7FFFFFu) | 0x800000u;
  }
  if (!tt_chess_exercise_valid(id)) {
    qx_command_fail(call, "chess_puzzle: expected 0, a puzzle 1..3 or a practice id 8388608..16777215");
    return;
  }
  TtClassicState* loader = tt_classic_state(world);
  tt_classic_load(loader, world, 0);
  loader->practice = id;
}

// `chess_move <from> <to>` (square names such as e2 e8): the figure at the centre of `from` is
// picked up and released at the centre of `to`, judged by the exercise.
void chess_move_command(QxCommandCall* call, void* user) {
  TtAppState* state = (TtAppState*)user;
  char from[8] = {}, to[8] = {};
  const bool parsed = sscanf(call->args, "%7s %7s", from, to) == 2 && strlen(from) == 2 && strlen(to) == 2 &&
                      from[0] >= 'a' && from[0] <= 'h' && from[1] >= '1' && from[1] <= '8' && to[0] >= 'a' &&
                      to[0] <= 'h' && to[1] >= '1' && to[1] <= '8';
  if (!parsed) {
    qx_command_fail(call, "chess_move: expected two squares such as e2 e4");
    return;
  }
  EcsWorld* world = state->world;
  if (!tt_table_turns(world)->puzzle || !state->piece_query) {
    qx_command_fail(call, "chess_move: no chess exercise is active");
    return;
  }
  const u32 a = (u32)(('8' - from[1]) * 8 + (from[0] - 'a')), b = (u32)(('8' - to[1]) * 8 + (to[0] - 'a'));
  const u64 figure = tt_chess_piece_at(world, state->piece_query, (i32)a, 0);
  if (!figure) {
    qx_command_fail(call, "chess_move: no figure on that square");
    return;
  }
  const TtChessVerdict verdict =
      tt_chess_practice_check(world, state->piece_query, figure, tt_chess_square_centre(a), tt_chess_square_centre(b));
  const char* message = tt_chess_practice_get(tt_table_turns(world)).message;
  LOG_INFO(kChannel, "chess_move % %: %", from, to, verdict == TT_CHESS_MATE ? "Checkmate!" : message ? message : "");
}

// `screenshot <path>`: the next rendered frame as a PNG at the path (relative to the program's
// folder); the renderer writes it and logs "screenshot: wrote ...".
void screenshot_command(QxCommandCall* call, void* user) {
  TtAppState* state = (TtAppState*)user;
  const char* a = call->args;
  while (*a == ' ' || *a == '\t') ++a;
  char path[1024];
  u32 n = (u32)strlen(a);
  while (n && (a[n - 1] == ' ' || a[n - 1] == '\t' || a[n - 1] == '\r')) --n;
  if (!n || n >= sizeof(path)) {
    LOG_ERROR(kChannel, "screenshot: expected a file path");
    qx_command_fail(call, "screenshot: expected a file path");
    return;
  }
  memcpy(path, a, n);
  path[n] = 0;
  if (!state->renderer) {
    LOG_ERROR(kChannel, "screenshot: nothing is rendered without a GPU");
    qx_command_fail(call, "screenshot: nothing is rendered without a GPU");
    return;
  }
  if (!qx_request_screenshot(path)) {
    LOG_WARN(kChannel, "screenshot: a capture is already pending");
    qx_command_fail(call, "screenshot: a capture is already pending");
  }
}

// `table_recovery <restore|discard|snapshot|status>`: the recovery offer of a start after a run
// that did not exit cleanly, until the HUD draws its banner. restore loads the offered auto-save
// (the camera stays), discard drops the offer, snapshot auto-saves the table now, status says
// whether an offer is pending.
void table_recovery_command(QxCommandCall* call, void* user) {
  TtAppState* state = (TtAppState*)user;
  const char* a = call->args;
  while (*a == ' ' || *a == '\t') ++a;
  u32 n = (u32)strlen(a);
  while (n && (a[n - 1] == ' ' || a[n - 1] == '\t' || a[n - 1] == '\r')) --n;
  auto is = [&](const char* word) { return n == strlen(word) && memcmp(a, word, n) == 0; };
  char folder[512], saves[600];
  if (!tt_data_folder(folder, sizeof(folder))) {
    qx_command_fail(call, "table_recovery: no data folder ($XDG_DATA_HOME or $HOME)");
    return;
  }
  format_textf(saves, sizeof(saves), "%/saves", folder);
  TtSettings* settings = tt_settings(state->world);
  if (is("status")) {
    LOG_INFO(kChannel, "table_recovery: %", settings->recovery_offered ? "an auto-save is offered" : "nothing is offered");
  } else if (is("restore")) {
    if (!settings->recovery_offered) LOG_WARN(kChannel, "table_recovery: nothing is offered; restoring the auto-save anyway");
    if (tt_autosave_restore(state->world, &state->meshes, state->piece_query, saves)) {
      tt_table_history(state->world)->dirty = 1;
    } else {
      qx_command_fail(call, "table_recovery: the auto-save could not be restored");
    }
  } else if (is("discard")) {
    if (!settings->recovery_offered) {
      qx_command_fail(call, "table_recovery: nothing is offered");
      return;
    }
    tt_recovery_dismiss(state->world);
    LOG_INFO(kChannel, "table_recovery: the offer is discarded; auto-saves go to saves/% again", TT_AUTOSAVE_FILE);
  } else if (is("snapshot")) {
    if (!tt_autosave_write(state->world, state->piece_query, saves))
      qx_command_fail(call, "table_recovery: the auto-save could not be written");
  } else {
    LOG_ERROR(kChannel, "table_recovery: expected restore, discard, snapshot or status");
    qx_command_fail(call, "table_recovery: expected restore, discard, snapshot or status");
  }
}

// Closing the game (window, quit, SIGTERM) with changes that were neither saved nor auto-saved:
// they are auto-saved first.
TtAppState* g_exit_autosave;

void autosave_at_exit() {
  TtAppState* state = g_exit_autosave;
  g_exit_autosave = nullptr;
  if (!state || !state->world || !state->piece_query || !tctx_get()) return;
  char folder[512], saves[600];
  if (!tt_data_folder(folder, sizeof(folder))) return;
  format_textf(saves, sizeof(saves), "%/saves", folder);
  if (tt_settings(state->world)->autosave_minutes) tt_autosave_if_changed(state->world, state->piece_query, saves);
}

}  // namespace

void tt_app_exit_autosave_forget(TtAppState* state) {
  if (g_exit_autosave == state) g_exit_autosave = nullptr;
}

namespace {

// ---- start-up ---------------------------------------------------------------------------------------------

void singletons_between(void* user, u32 stage) {
  TtAppState* state = (TtAppState*)user;
  if (stage == 0) tt_script_init(state);
  if (stage == 1) tt_audio_init(&state->audio, state->world);
}

void build_queries(TtAppState* state) {
  if (state->query_world == state->world->world_id) return;
  const EcsTerm piece_terms[2] = {EcsIn(TablePiece), EcsIn(WorldTransform)};
  const EcsTerm die_terms[3] = {EcsInOut(DiePiece), EcsInOut(RigidBody), EcsInOut(WorldTransform)};
  memset(&state->piece_query_storage, 0, sizeof(EcsQuery));
  memset(&state->die_query_storage, 0, sizeof(EcsQuery));
  ecs_query_init(&state->piece_query_storage, state->world, piece_terms, 2);
  ecs_query_cache(&state->piece_query_storage);
  ecs_query_init(&state->die_query_storage, state->world, die_terms, 3);
  ecs_query_cache(&state->die_query_storage);
  state->piece_query = &state->piece_query_storage;
  state->die_query = &state->die_query_storage;
  state->query_world = state->world->world_id;
}

void* find_resource(EcsWorld* world, const char* name) {
  u32 index = ecs_resource_find(world, name);
  return index ? ecs_resource_get(world, index) : nullptr;
}

bool puzzle_active(EcsWorld* world) {
  TableTurns* turns = tt_table_turns_find(world);
  return turns && turns->puzzle != 0;
}

}  // namespace

void tt_app_renderer_desc(RendererInitDesc* desc) {
  memset(desc, 0, sizeof(*desc));
  desc->msaa_samples = 4;  // the GPU layer takes the highest supported count not above it
  desc->max_lights = 4;    // the room's three lamps; also adds the clustered local-light feature
  desc->shadows_enabled = 1;
  // Shadow map size, cascade count, then the cascade distances (the fourth 0); the maximum shadow
  // distance keeps its default. The settings words hold the shadows feature's description.
  static_assert(sizeof(RendererShadowsDesc) <= sizeof(desc->shadow_settings), "shadow settings words");
  RendererShadowsDesc shadow = {};
  shadow.resolution = 2048;
  shadow.cascade_count = 3;
  const f32 distances[4] = {2.5f, 6.0f, 16.0f, 0.0f};
  memcpy(shadow.split_distances, distances, sizeof(distances));
  memcpy(desc->shadow_settings.words, &shadow, sizeof(shadow));
  tt_render_features_apply(desc, getenv("QX_RENDER_FEATURES"));  // the developer's optional scene features
}

void tt_app_register_types(void) {
  type_table_register(kTypeTable, 16);
  // The layouts the asset system validates cooked blobs against (the fog material among them).
  u32 n = 0;
  const TypeInfo* const* builtin = reflect_builtin_types(&n);
  type_table_register(builtin, n);
  asset_register_reflect_types();
  asset_importer_register_types();
}

const QxHostMessageDecl* tt_app_host_messages(u32* out_count) {
  *out_count = 13;
  return kHostMessages;
}

u64 tt_app_message_schema_hash(void) { return 0x2141BB5AB533DE04ull; }

u64 tt_app_state_size(void) { return sizeof(TtAppState); }

void tt_app_init(QxEngine* engine) {
  if (!lane_is_first()) return;
  TtAppState* state = (TtAppState*)engine->app_state;
  state->engine = engine;
  tt_vorel_bundle_init(state);
  EcsWorld* world = ecs_world_create();
  state->world = world;
  g_world = world;
  ecs_input_add(world);
  asset_importer_init();
  model_import_install_renderer_ops();  // ecs_renderer_spawn of a finished import spawns its model
  AssetSystemCreateDesc ad = {};
  ad.reserve_size = 1073741824ull;
  ad.commit_size = 8388608ull;
  ecs_asset_add(world, &ad);
  bool gpu = engine->graphics != QX_GRAPHICS_NONE;
  if (gpu) {
    RendererInitDesc rdesc;
    tt_app_renderer_desc(&rdesc);
    tt_xr_renderer_desc(tt_xr_view_app(), &rdesc);  // a headset's session: both eyes into its view target
    ecs_renderer_set_material_asset_ops(&kMaterialAssetOps);
    state->renderer = ecs_renderer_init(world, &rdesc);
  } else {
    state->renderer = ecs_renderer_init(world, nullptr);  // resources published, nothing drawn
  }
  ecs_transform_register(world, nullptr);
  EcsRigidBodyWorldDesc rd = {};
  rd.physics.gravity = v3{0, -9.81f, 0};
  rd.linear_damping = 0.12f;
  rd.angular_damping = 0.35f;
  ecs_rigidbody_init(world, &rd);
  ecs_physics_init(world);
  if (gpu) {
    renderer_set_directional_lights(state);
    renderer_set_scene_settings(state);
  }
  state->gizmos = gizmos_create(state);
  if (gpu) gizmos_attach_renderer(state);
  state->ui = ui_create(state);
  ecs_resource_set(world, ecs_resource_declare(world, "UISystem"), state->ui);
  if (gpu) ui_register_render_feature(state);

  tt_table_singletons_init(world, singletons_between, state);
  tt_custom_decks(world);  // custom decks live with the table from the start

  CameraDesc cd = {};
  cd.pos = v3{0, 1.15f, 1.1f};
  cd.target = v3{0, 0, 0};
  cd.fov = 42.0f;
  camera_init(&state->camera, &cd);
  state->camera.near_plane = 0.05f;
  state->camera.far_plane = 40.0f;
  camera_update(&state->camera, engine->width ? engine->width : 16, engine->height ? engine->height : 9);
  physics_fixed_step_init(&state->fixed_step, 60.0f, 4);
  build_queries(state);
  tt_meshes_init(&state->meshes, world);
  tt_assets_init(&state->meshes, state->renderer, world);  // the piece library (meshes, materials with a GPU)

  state->asset_store.arena = arena_create_loc(268435456ull, 2097152ull, __FILE__, __LINE__);
  arena_allocator(&state->asset_store.allocator, state->asset_store.arena);
  state->asset_store.count = 0;
  state->asset_store.saved_object_count = 0;
  tt_asset_store_attach(world, &state->asset_store);  // table documents read custom images from it
  state->asset_store.token_mesh = tt_mesh_make_disc(state->renderer, 0.022f, 0.0022f);  // the image token disc
  tt_toolbox_attach(world, &state->toolbox);  // and their toolbox pieces from the toolbox
  tt_saved_objects_list(state);

  tt_poly_atlas_build(&state->meshes, state->renderer);  // dice, chips and counter with their atlas
  tt_proc_textures_build(&state->meshes, state->renderer);
  tt_table_build(world, &state->meshes, tt_table_style(world), 0);
  tt_spawn_starter_set(world, &state->meshes);
  tt_table_seed_init(world);  // after the starter layout, which stays the same on every start
  tt_vorel_bundle_open(state);

  tt_toolbox_load_default(state);

  string256_set(&state->classic_state.folder, "assets/bundles/classics");
  {
    char cwd[0x8000];
    if (os_current_dir(cwd, sizeof(cwd))) {
      char path[512];
      format_textf(path, sizeof(path), "%/%", cwd, "assets/bundles/classics");
      string256_set(&state->classic_state.folder, path);
    }
  }
  // The classic tables: every missing bundle is generated once; loads read the same folder.
  tt_classic_state_bind(world, &state->classic_state);
  tt_classic_gen_chess(state);
  tt_classic_gen_checkers(state);
  tt_classic_gen_backgammon(state);
  tt_classic_gen_go(state);
  tt_classic_gen_dominoes(state);
  tt_classic_gen_mahjong(state);
  tt_net_parse_options(&state->net, qx_arg_count(), qx_args());
  tt_session_recovery(state);
  {
    char folder[512];
    if (tt_data_folder(folder, sizeof(folder))) LOG_INFO(kChannel, "saves folder: %/saves", folder);
  }
  {
    // The visual style of the settings: smoothness, both styles' built-in models, and the modern
    // style's table defaults when it is the chosen one.
    AssetSystem* assets = (AssetSystem*)ecs_resource_get(world, ecs_resource_find(world, ASSET_RESOURCE_NAME));
    const u32 style = tt_visual_style(world);
    state->meshes.modern_style = (i32)style;
    tt_style_smoothness(state->renderer, &state->meshes, style);
    tt_builtin_model_load(&state->meshes, assets);
    if (style) tt_style_apply(world, state->renderer, &state->meshes, state->piece_query, 1, 1);
  }

  memset(tt_context_menu(world), 0, sizeof(TtContextMenu));
  memset(tt_perf_monitor(world), 0, sizeof(TtPerfMonitor));

  tt_sim_init(world);
  tt_ux_init(world);
  tt_round1_init(state, engine);
  {
    // The table tools; private notes live in the player's saves folder.
    char notes[600] = "";
    if (tt_data_folder(notes, sizeof(notes) - 8)) strcat(notes, "/saves");
    tt_trace("tt_tools_init");
    tt_tools_init(world, notes);
    qx_command_register("tools", tt_tools_command, world);
  }
  tt_trace("tt_inspector_init");
  tt_inspector_init(world);
  qx_command_register("inspect", tt_inspector_command, world);
  tt_tts_import_init(state);
  tt_voice_init(state);
  qx_command_register("table_intent", table_intent_command, world);
  qx_command_register("drop", tt_file_pickers_drop_command, nullptr);
  qx_command_register("chess_puzzle", chess_puzzle_command, world);
  qx_command_register("chess_move", chess_move_command, state);
  qx_command_register("screenshot", screenshot_command, state);
  qx_command_register("table_recovery", table_recovery_command, state);
  qx_command_register("net_invite", tt_net_cmd_invite, &state->net);
  qx_command_register("net_status", tt_net_cmd_status, &state->net);
  qx_command_register("net_demote", tt_net_cmd_demote, &state->net);
  qx_command_register("net_kick", tt_net_cmd_kick, &state->net);
  qx_command_register("dice_view", tt_dice_view_command, state);
  tt_panels_register_commands(state);
  tt_import_command_register(world, state->renderer);
  {
    static bool registered;
    g_exit_autosave = state;
    if (!registered) {
      registered = true;
      atexit(autosave_at_exit);
    }
  }
  tt_app_cloud_bind(state, (const char* const*)qx_args(), qx_arg_count());
  tt_autosave_mark_saved(world, state->piece_query);  // the table as it starts holds nothing to lose
  LOG_INFO(kChannel, "tabletop sandbox initialized");
}

// ---- frame ------------------------------------------------------------------------------------------------

// Phase 2 (lane 0): a requested netcode start and the rooms' intake.
static void frame_net_intake(TtAppState* state) {
  tt_net_intake_start(&state->net);
  tt_rooms_update(state);
}

// The host's fetches, the cloud, player names and chat of this frame.
static void frame_services_update(TtAppState* state) {
  tt_app_host_fetch_poll(state);
  tt_trace("tt_cloud_update");
  tt_cloud_update(&state->cloud);
  tt_net_names_update(state);
  tt_chat_receive(state);
}

// The table becomes playable (logged once) when the asset system has nothing left to load.
static void frame_check_playable(TtAppState* state, QxEngine* engine) {
  if (state->playable) return;
  AssetSystem* assets = (AssetSystem*)find_resource(state->world, ASSET_RESOURCE_NAME);
  AssetPendingCounts pc = assets ? asset_pending_counts(assets) : AssetPendingCounts{};
  if (pc.queued == 0 && pc.waiting == 0 && pc.loads_in_progress == 0 && pc.reads_outstanding == 0) {
    state->playable = 1;
    LOG_INFO(kChannel, "tabletop playable after % ms", (u32)(engine->time * 1000.0f));
  }
}

// Advances the table clock by the frame step with this frame's wall time; returns the start of the
// game block's timing.
static u64 frame_clock_advance(EcsWorld* world, f32 dt) {
  TableClock* clock = tt_table_clock(world);
  clock->dt = dt;
  clock->elapsed += dt;
  clock->frames += 1;
  clock->wall_clock = 1;
  clock->wall_seconds = (f64)os_time_ns() * 1e-9;
  return os_time_ns();
}

// The input snapshot, the keyboard layer and (outside a solo game) the table camera.
static void frame_input_update(TtAppState* state, QxEngine* engine) {
  InputSnapshot* input = (InputSnapshot*)find_resource(state->world, "InputSystem");
  if (input) input_update(input, &engine->input, engine->time);
  tt_hotkeys_update(state);
  if (!state->access->solo_game) tt_camera_update(state);
}

// Opened files and imports, the materials, styles and board following their assets, the terrain
// pack and the rooms' restore.
static void frame_content_update(TtAppState* state) {
  tt_app_recent_open(state);
  tt_file_pickers_update(state);
  tt_obj_import(state);
  {
    AssetSystem* assets = (AssetSystem*)ecs_resource_get(state->world, ecs_resource_find(state->world, ASSET_RESOURCE_NAME));
    if (state->renderer) tt_fog_material_update(&state->meshes, state->renderer, assets);
    tt_style_update_materials(&state->meshes, state->world, state->renderer, assets, state->piece_query);
    tt_board_update(state->world, state->renderer, assets, &state->meshes, &state->asset_store);
  }
  tt_vorel_bundle_poll(state);
  tt_rooms_restore(state);
}

// The classic bundle loader's frame (a client only fetches the mahjong tiles it lacks).
static void classic_update(TtAppState* state) { tt_classic_update(state); }

// The table tools' frame with the frame's pointer, keys, camera and UI.
static void tools_update(TtAppState* state, QxEngine* engine, f32 dt) {
  tt_trace("tt_tools_update");
  if (!state->access) return;
  TtToolsFrame frame = {};
  frame.camera = &state->camera;
  frame.input = &state->access->input;
  frame.ui = (UISystem*)state->ui;
  frame.view_width = (f32)engine->width;
  frame.view_height = (f32)engine->height;
  frame.dt = dt;
  tt_tools_update(state->world, &frame);
}

// The piece inspector's frame: the inspected piece, its keys and clicks, and the gizmo's drags.
static void inspector_update(TtAppState* state, QxEngine* engine) {
  tt_trace("tt_inspector_update");
  if (!state->access) return;
  TtInspectorFrame frame = {};
  frame.camera = &state->camera;
  frame.input = &state->access->input;
  frame.ui = (UISystem*)state->ui;
  frame.width = engine->width;
  frame.height = engine->height;
  frame.history_pieces = state->piece_query;
  tt_inspector_update(state->world, &frame);
}

// The table's own play on a host or offline: the interaction, the tools and the requests; the
// physics steps of the frame (none while a puzzle runs).
static i32 frame_table_host(TtAppState* state, QxEngine* engine, f32 dt) {
  EcsWorld* world = state->world;
  TtAccess* access = state->access;
  ui_hit_test(state, access->input.pointer_x, access->input.pointer_y);
  ui_text_input_active(state);
  tt_history_handle(state);
  tt_package_export(state);
  classic_update(state);
  tt_mod_watch_update(state);
  tt_interact_update(state);
  bool puzzle = puzzle_active(world);
  if (!puzzle) tt_context_menu_open(state);
  tt_settings_apply(state);
  tt_tutorial_update(state);
  if (puzzle) {
    tt_voice_enable(state);
  } else {
    tools_update(state, engine, dt);
    tt_voice_enable(state);
    inspector_update(state, engine);
  }
  tt_tts_import_update(state);
  tt_stress_update(state, engine->dt);
  tt_script_update(state);
  tt_history_update(state);
  return puzzle ? 0 : (i32)physics_fixed_step_count(&state->fixed_step, dt);
}

// A client's frame: the host owns the table; the toast runs down and the local tools go on.
static void frame_table_client(TtAppState* state, QxEngine* engine, f32 dt) {
  classic_update(state);
  TableHudState* hud = tt_table_hud(state->world);
  hud->toast_time = hud->toast_time > dt ? hud->toast_time - dt : 0.0f;
  tt_tutorial_update(state);
  tools_update(state, engine, dt);
  tt_voice_enable(state);
  inspector_update(state, engine);
  tt_tts_import_update(state);
  tt_stress_update(state, engine->dt);
}

// The frame's play: a solo game only saves its settings, a host or offline table plays, a client
// follows; returns the physics steps to run.
static i32 frame_table_play(TtAppState* state, QxEngine* engine, f32 dt) {
  EcsWorld* world = state->world;
  TtAccess* access = state->access;
  TableTurns* turns = tt_table_turns(world);
  if (state->net.online || state->net.room_connected) {
    turns->puzzle = 0;
    access->solo_game = 0;
  }
  void* settings = find_resource(world, "TtSettings");
  i32 steps = 0;
  bool offline = !state->net.online && !state->net.room_connected;
  if (access->solo_game && offline) {
    if (settings) tt_settings_save(state);
  } else if (!state->net.is_client) {
    steps = frame_table_host(state, engine, dt);
  } else {
    frame_table_client(state, engine, dt);
  }
  return steps;
}

// Phase 4 (lane 0): the serial game block, timed as the game's share of the frame.
static void frame_game_block(TtAppState* state, QxEngine* engine, f32 dt) {
  EcsWorld* world = state->world;
  frame_services_update(state);
  frame_check_playable(state, engine);
  u64 t_game = frame_clock_advance(world, dt);
  frame_input_update(state, engine);
  frame_content_update(state);
  state->physics_steps = frame_table_play(state, engine, dt);
  // The settings' effects and ambience volumes once the settings exist; full until then.
  tt_trace("tt_audio_update");
  tt_audio_update(&state->audio, world, state->camera.pos, state->playable != 0, 1.0f, 1.0f);
  tt_perf_monitor(world)->game_ms = (f32)os_ns_to_ms(os_elapsed_ns(os_time_ns(), t_game));
}

// Phase 5 (every lane): the toolbox's imports, the physics steps, the net sync and the ECS flush
// with the table, transform, physics, renderer and audio systems.
static void frame_simulate(TtAppState* state, bool lane0, f32 dt) {
  EcsWorld* world = state->world;
  // Read by every lane before the first lane's net work below can change it.
  const bool net_running = state->net.online && state->net.runtime;
  // Every lane enters the toolbox's model imports (their steps split the work among the lanes);
  // only the first lane goes on past a step.
  tt_toolbox_add_glb(state);
  tt_toolbox_update(state);
  u64 t_physics = lane0 ? os_time_ns() : 0;
  for (i32 s = 0; s < state->physics_steps; ++s) ecs_rigidbody_step(world, state->fixed_step.step);
  if (lane0) tt_perf_monitor(world)->physics_ms = (f32)os_ns_to_ms(os_elapsed_ns(os_time_ns(), t_physics));
  if (lane0) {
    tt_net_sync(state);
    // The tools' messages leave through the room's netcode; the received ones are applied after.
    tt_trace("tt_tools_net_update");
    TtToolsLink tools_link;
    tt_room_tools_link(&state->net, &tools_link);
    tt_tools_net_update(&tools_link, world);
    tt_room_tools_frame(&state->net, world, &tools_link);
    tt_voice_net_update(state);
    tt_inspector_net_update(state);
  }
  if (net_running) {
    // The netcode's update and its send list, on every lane.
    lane_sync(tctx_get());
    tt_net_sync_update(&state->net);
    lane_sync(tctx_get());
    tt_net_sync_send(&state->net, dt, lane0);
  }
  tt_import_command_step();  // every lane: the import jobs hold all-lane barriers
  u64 t_ecs = lane0 ? os_time_ns() : 0;
  ecs_begin(world);
  ecs_asset_schedule(world);
  if (lane0) {
    if (!state->net.is_client) {
      tt_trace("tt_sim_register_systems");
      tt_sim_register_systems(world);
    }
    ecs_transform_enqueue_systems(world);
    ecs_physics_update_colliders(world);
    ecs_physics_run(world);
  }
  // The binding enqueues from its first lane; the others return at once.
  if (state->renderer) ecs_renderer_register_systems(world);
  if (lane0) {
    audio_ecs_enqueue_systems(state);
  }
  ecs_flush(world, dt);
  ecs_end(world);
  if (lane0) tt_perf_monitor(world)->ecs_ms = (f32)os_ns_to_ms(os_elapsed_ns(os_time_ns(), t_ecs));
}

// The frame's overlays and gizmos: table visuals, strokes, the inspector, net cursors and voice.
static void frame_overlays(TtAppState* state, bool gpu) {
  tt_visuals_update(state);
  tt_trace("tt_tools_draw_strokes");
  tt_drawings_render((GizmoSystem*)state->gizmos, state->world);
  tt_trace("tt_inspector_draw_gizmos");
  tt_gizmo_draw((GizmoSystem*)state->gizmos, state->world, &state->camera);
  tt_net_cursors_update(state);
  tt_voice_draw_indicators(state);
  if (gpu) gizmos_flush(state);
}

// The table's panels, toolbars and HUD in their drawing order.
static void frame_table_panels(TtAppState* state, f32 dt) {
  TtAccess* access = state->access;
  access->cloud_menu_open = state->cloud.menu_open;
  tt_cloud_menu(state);
  tt_top_toolbar(state);
  tt_turn_tracker(state);
  tt_marquee_ruler(state);
  tt_spawn_panel(state);
  tt_table_settings_panel(state);
  tt_toolbox_panel(state);
  tt_die_face_panel(state);
  tt_hud_draw(state);
  tt_net_cursor_labels(state);
  tt_online_panel(state);
  tt_settings_panel(state);
  tt_context_menu_panel(state);
  tt_ux_panels(state);
  tt_draw_bar(state);
  tt_chat_panel(state);
  tt_notebook_panel(state);
  tt_score_panel(state);
  tt_picker_panel(state);
  tt_hotseat_curtain(state);
  tt_inspector_panel(state);
  tt_tts_import_panel(state);
  if (state->net.online) tt_voice_speak_tags(state);
  tt_voice_panel(state);
  tt_perf_hud(state);
  tt_task_progress_panel(state, &access->input, dt);
}

// Phase 6 (lane 0): overlays, then the interface: a solo game's screen, the puzzle panel or the
// table's panels, and the script HUD; timed as the interface's share.
static void frame_draw_ui(TtAppState* state, bool gpu, f32 dt) {
  EcsWorld* world = state->world;
  u64 t_ui = os_time_ns();
  TtAccess* access = state->access;
  frame_overlays(state, gpu);
  u32 ux = ecs_resource_find(world, "TtUxState");
  TtUxState* u = ux ? (TtUxState*)ecs_resource_get(world, ux) : nullptr;
  access->tutorial_open = u ? u->tutorial : 0;
  ui_begin_frame(state);
  bool offline = !state->net.online && !state->net.room_connected;
  TableHudState* hud = tt_table_hud(world);
  if (access->solo_game && offline) {
    if (access->solo_game == 2) tt_reversi_screen(state);
    else tt_pyramid_screen(state);
  } else if (puzzle_active(world) && !state->net.is_client) {
    tt_puzzle_panel(state);
  } else if (!hud->hide_panels) {
    frame_table_panels(state, dt);
  }
  tt_script_hud(state);
  ui_end_frame(state);
  tt_panels_report_elements(state);
  tt_perf_monitor(world)->ui_ms = (f32)os_ns_to_ms(os_elapsed_ns(os_time_ns(), t_ui));
}

void tt_app_frame(QxEngine* engine) {
  TtAppState* state = (TtAppState*)engine->app_state;
  ThreadContext* ctx = tctx_get();
  bool lane0 = lane_is_first();
  bool gpu = engine->graphics != QX_GRAPHICS_NONE;

  // Phase 1: every lane (the statistics act on the first lane only).
  perf_frame_begin();
  ui_render_font_pages(state);
  f32 dt = tt_frame_dt(engine->dt);

  // Phase 2: lane 0, net intake.
  if (lane0) frame_net_intake(state);

  // Phase 3: every lane; the replication world exists only with a running netcode.
  lane_sync(ctx);
  tt_net_intake_flush(&state->net, dt, lane0);
  if (lane0 && state->net.online) {
    tt_net_host_input(state);
    tt_net_build_invite(&state->net);
  }

  // Phase 4: lane 0, the serial game block.
  if (lane0) frame_game_block(state, engine, dt);

  // Phase 5: every lane.
  lane_sync(ctx);
  frame_simulate(state, lane0, dt);

  // Phase 6: lane 0, drawing and UI.
  if (lane0) frame_draw_ui(state, gpu, dt);

  // Phase 7: every lane.
  if (gpu) tt_app_draw_frame(state);
  perf_frame_end();
}

void tt_app_on_host_message(QxEngine* engine, const QxHostMessage* message) {
  // The fetch, the table exchange, storage results and script frames.
  TtAppState* state = (TtAppState*)engine->app_state;
  if (!state || !lane_is_first()) return;
  if (message->kind == TT_HOST_TABLE_REQUEST || message->kind == TT_HOST_FILE_DATA ||
      message->kind == TT_HOST_FETCH_REQUEST)
    tt_app_host_table_message(state, message);
  else if (message->kind == TT_HOST_SCRIPT_FRAME)
    tt_host_on_script_frame(state, message);
}
