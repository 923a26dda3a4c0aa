// A table world with the physics, the table's singletons and the piece meshes, and a real UI
// system measured with fixed advances (7 pixels a character), for the HUD's tests.
#pragma once

#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/ecs/ecs_rigidbody/rigidbody_test_util.h"
#include "engine/ecs/ecs_world.h"
#include "engine/host/host_engine.h"
#include "engine/input/input_events.h"
#include "engine/ui/ui_internal.h"
#include "tabletop/tabletop.h"
#include "tabletop/ui/tt_ui_kit.h"

// Builds a complete table scene without a window and gives HUD tests a way to step it and look at
// the outcome. A test assigns draw, calls frame() to lay the HUD out, then queries elements,
// commands or texts from that last frame. Input persists in one snapshot between frames, with
// press and release edges dropped after each. The thread context has to be current before the
// world is built and until the world is gone.
extern QxEngine g_qx_engine;

inline UITextDimensions hud_measure(UITextSlice text, UITextConfig*, void*) {
  return UITextDimensions{text.length * 7.0f, 16, 12};
}

// The kit points at members and ctx is registered by address as the thread's current context, so
// the scene must not be copied or moved.
struct HudScene {
  LaneGroup group{};
  ThreadContext ctx;
  EcsWorld* w;
  TtMeshes meshes;
  EcsQuery pieces, dice;
  std::unique_ptr<TtAccess> access{new TtAccess()};
  TtUiKit kit = {};
  UISystem* ui;
  InputSnapshot in = {};
  std::function<void()> draw;

  explicit HudScene(f32 width = 1280, f32 height = 720, f32 scale = 1) {
    setenv("XDG_DATA_HOME", "/tmp/qx_test_tt_hud_xdg", 1);
    tctx_create(&ctx, 0, 1, &group, nullptr, MB(64), KB(64));
    tctx_set_current(&ctx);
    w = ecs_world_create();
    EcsRigidBodyWorldDesc d = erb_test::world_desc();
    ecs_rigidbody_init(w, &d);
    tt_table_singletons_init(w, nullptr, nullptr);
    tt_settings(w);
    tt_meshes_init(&meshes, w);
    const EcsTerm pterms[2] = {EcsIn(TablePiece), EcsIn(WorldTransform)};
    memset(&pieces, 0, sizeof(pieces));
    ecs_query_init(&pieces, w, pterms, 2);
    // Declared read-write, unlike the pieces query, which only reads.
    const EcsTerm dterms[3] = {EcsInOut(DiePiece), EcsInOut(RigidBody), EcsInOut(WorldTransform)};
    memset(&dice, 0, sizeof(dice));
    ecs_query_init(&dice, w, dterms, 3);
    g_qx_engine.width = (u32)width, g_qx_engine.height = (u32)height;
    UIInitDesc desc = {};
    desc.font_cache_dir = "";
    ui = ui_create(&desc, nullptr);
    Lay_SetMeasureTextFunction(hud_measure, ui);
    access->ui_scale = scale, access->window_width = width, access->window_height = height;
    kit.access = access.get(), kit.ui = ui, kit.world = w;
  }
  ~HudScene() {
    ecs_rigidbody_destroy(w);
    ecs_world_destroy(w);
    arena_destroy(meshes.arena);
    // The context is unregistered before its temp arenas are freed, so the thread is not left with
    // a current context whose memory is gone.
    tctx_set_current(nullptr);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
  // The interaction update's HUD half: counts, the dice block and the last roll.
  void watch() { tt_dice_watch(w, &meshes, &pieces, &dice, 1.0f / 60.0f, 1.0f / 60.0f); }
  void frame() {
    access->layer_mask = access->layer_request;
    access->layer_request = 0;
    // Reset before drawing, so the count afterwards covers this frame alone.
    access->focus_count = 0;
    ui_begin_frame(ui, &in, 1.0f / 60.0f);
    // Calling an empty std::function throws, so a scene without a draw callback just runs an empty
    // frame.
    if (draw) draw();
    ui_end_frame(ui);
    // Only the edges are cleared; down stays set, so a key remains held over later frames until a
    // test changes it.
    for (KeyState& k : in.keys) k.pressed = k.released = 0;
  }
  UIElementData element(UIElementId id) {
    lay_set_current_context(ui->layout);
    return lay_get_element_data(id);
  }
  bool drawn(UIElementId id) {
    UIRenderCommandArray cmds = ui_render_commands(ui);
    for (i32 i = 0; i < cmds.length; i++)
      if (cmds.items[i].id == id.id) return true;
    return false;
  }
  // An element's command of a type; a border carries an id of its own and is found by the box.
  const UIRenderCommand* command(UIElementId id, i32 type) {
    UIRenderCommandArray cmds = ui_render_commands(ui);
    for (i32 i = 0; i < cmds.length; i++)
      if (cmds.items[i].id == id.id && cmds.items[i].command_type == type) return &cmds.items[i];
    if (type != UI_RENDER_COMMAND_BORDER) return nullptr;
    UIElementData e = element(id);
    for (i32 i = 0; e.found && i < cmds.length; i++) {
      const UIBox& b = cmds.items[i].box;
      // The comparison is exact and the first match wins, so two bordered elements sharing one box
      // cannot be told apart.
      if (cmds.items[i].command_type == type && b.x == e.box.x && b.y == e.box.y && b.width == e.box.width &&
          b.height == e.box.height)
        return &cmds.items[i];
    }
    return nullptr;
  }
  // The texts drawn inside an element's box, in drawing order.
  std::vector<std::string> texts(UIElementId id) {
    std::vector<std::string> out;
    UIElementData e = element(id);
    if (!e.found) return out;
    UIRenderCommandArray cmds = ui_render_commands(ui);
    for (i32 i = 0; i < cmds.length; i++) {
      const UIRenderCommand& c = cmds.items[i];
      if (c.command_type != UI_RENDER_COMMAND_TEXT) continue;
      // Only the text's top-left corner, nudged half a pixel inward, is tested. For an element
      // spanning x 100 to 150, text starting at 100 counts (100.5) and a neighbour's starting at
      // 150 does not (150.5). Text that starts inside but runs past the edge is still returned
      // whole.
      f32 cx = c.box.x + 0.5f, cy = c.box.y + 0.5f;
      if (cx >= e.box.x && cx <= e.box.x + e.box.width && cy >= e.box.y && cy <= e.box.y + e.box.height)
        out.emplace_back(c.data.text.chars, (size_t)c.data.text.length);
    }
    return out;
  }
  std::string text(UIElementId id) {
    std::string all;
    // Two texts "A" and "B" give "A|B"; a missing element gives an empty string.
    for (const std::string& s : texts(id)) all += (all.empty() ? "" : "|") + s;
    return all;
  }
  void click(UIElementId id) {
    // Uses the box from the last layout, so the element must have been laid out by an earlier
    // frame.
    UIElementData e = element(id);
    ASSERT_TRUE(e.found);
    in.pointer_x = e.box.x + e.box.width / 2, in.pointer_y = e.box.y + e.box.height / 2;
    frame();
    in.keys[QX_KEY_MOUSE_LEFT] = KeyState{1, 1, 0};
    frame();
    // The release is only queued here and reaches the UI in the next frame(). If that frame comes
    // from another click(), the pointer has already moved to the new element by then.
    in.keys[QX_KEY_MOUSE_LEFT] = KeyState{0, 0, 1};
  }
  TablePiece* piece(u64 e) { return (TablePiece*)ecs_get(w, e, tt_table_piece_id(w)); }
  DiePiece* die(u64 e) { return (DiePiece*)ecs_get(w, e, tt_die_piece_id(w)); }
  // Sets the held state without a press edge, and it lasts until alt(false).
  void alt(bool down) { in.keys[QX_KEY_LEFT_ALT].down = down ? 1 : 0; }
};
