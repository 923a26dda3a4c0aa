// A small table for the script bridge's tests: one lane, a world with physics, the table's
// singletons, piece meshes, the piece query and the bridge.
#pragma once
#include "tabletop/tabletop.h"
#include "tabletop/tt_script.h"
#include "tabletop/tt_json.h"

#include "ecs_rigidbody/rigidbody_test_util.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>

struct ScriptTable {
  LaneGroup group{};
  ThreadContext tctx;
  EcsWorld* w;
  TtMeshes meshes;
  EcsQuery query;
  TableScriptBridge* b;
  TtScriptCtx ctx;
  std::string dir;
  ScriptTable() {
    tctx_create(&tctx, 0, 1, &group, nullptr, MB(64), KB(64));
    tctx_set_current(&tctx);
    w = ecs_world_create();
    EcsRigidBodyWorldDesc d = erb_test::world_desc();
    ecs_rigidbody_init(w, &d);
    tt_table_singletons_init(w, nullptr, nullptr);
    tt_meshes_init(&meshes, w);
    const EcsTerm terms[2] = {EcsIn(TablePiece), EcsIn(WorldTransform)};
    memset(&query, 0, sizeof(query));
    ecs_query_init(&query, w, terms, 2);
    b = tt_script_init(w);
    b->enabled = 0;
    ctx = TtScriptCtx{w, &meshes, &query, 0.0f};
    char tmpl[] = "/tmp/tt_scripts_XXXXXX";
    dir = mkdtemp(tmpl);
    tt_table_clock(w)->dt = 0.125f;
  }
  ~ScriptTable() {
    tt_script_stop_host(b, 0);
    ecs_rigidbody_destroy(w);
    ecs_world_destroy(w);
    arena_destroy(meshes.arena);
    tctx_set_current(nullptr);
    arena_destroy(tctx.temp[0]);
    arena_destroy(tctx.temp[1]);
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str())) {}
  }
  static std::string source_dir() {
    const char* s = getenv("QX_SOURCE_DIR");
    return s ? s : ".";
  }
  std::string write(const char* name, const std::string& text) {
    std::string path = dir + "/" + name;
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    return path;
  }
  static std::string read_file(const std::string& path) {
    std::string out;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
  }
  // Runs the real host with a script text.
  void run_script(const std::string& script_text, const char* name = "table.js") {
    std::string path = write(name, script_text);
    strcpy(b->host_file, (source_dir() + "/scripting/host/index.js").c_str());
    ASSERT_TRUE(tt_script_set_path(b, path.c_str()));
  }
  // Runs a fixture host program; its argument is `arg`.
  void run_host(const char* fixture, const std::string& arg) {
    strcpy(b->host_file, (source_dir() + "/tests/tabletop/scripts/fixtures/" + fixture).c_str());
    ASSERT_TRUE(tt_script_set_path(b, arg.c_str()));
  }
  // One game frame: the clock's frame counter and the engine time advance.
  void frame(f32 dt = 0.125f) {
    TableClock* c = tt_table_clock(w);
    c->dt = dt;
    c->frames += 1;
    ctx.time += dt;
    tt_script_update(&ctx);
  }
  // Frames (with a short sleep between them) until `done` holds; false after 10 s of wall time.
  template <typename F>
  bool frames_until(F done, f32 dt = 0.0f) {
    for (int i = 0; i < 2000; ++i) {
      frame(dt);
      if (done()) return true;
      usleep(5000);
    }
    return false;
  }
  u64 piece_id_of(u64 e) { return ((TablePiece*)ecs_get(w, e, tt_table_piece_id(w)))->piece_id; }
  TablePiece* piece(u64 e) { return (TablePiece*)ecs_get(w, e, tt_table_piece_id(w)); }
  const char* toast() { return tt_table_hud_find(w)->toast.value; }
  // Runs one host-to-game payload as the reader would, after pretending `sent` frames went out.
  bool read(const std::string& payload) {
    Arena* temp = tctx_scratch_arena(nullptr);
    TempScope scope;
    temp_scope_begin(&scope, temp);
    Allocator alloc;
    arena_allocator(&alloc, temp);
    bool ok = tt_script_read_commands(&ctx, String{payload.data(), (u32)payload.size()}, &alloc);
    temp_scope_end(&scope);
    return ok;
  }
  // Runs one command object (its JSON text) through the dispatcher.
  bool command(const std::string& json) {
    b->frames_sent += 1;
    tt_table_clock(w)->frames += 1;
    TableHudState* hud = tt_table_hud_find(w);
    memset(&hud->toast, 0, sizeof(hud->toast));
    return read("{\"version\":1,\"frame\":" + std::to_string(b->frames_sent) + ",\"commands\":[" + json + "]}") &&
           strcmp(toast(), "Invalid or unsupported script command") != 0;
  }
};

// The frames a fixture host recorded: each payload in order.
inline std::vector<std::string> split_frames(const std::string& bytes) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at + 4 <= bytes.size()) {
    u32 n = (u8)bytes[at] | ((u8)bytes[at + 1] << 8) | ((u8)bytes[at + 2] << 16) | ((u32)(u8)bytes[at + 3] << 24);
    if (at + 4 + n > bytes.size()) break;
    out.push_back(bytes.substr(at + 4, n));
    at += 4 + n;
  }
  return out;
}
