// A table world of its own for the save and load tests: a one-lane context, the physics world, the
// table's singletons and meshes, the pieces query and a temporary folder for saves; the document is
// written and read through the table's own JSON functions. Shared by the saves and first-hour tests.
#pragma once

#include "tabletop/tabletop.h"

#include "engine/ecs/ecs_rigidbody/rigidbody_test_util.h"
#include "engine/ecs/transform/ecs_transform.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace tt_test {

using namespace erb_test;

struct SaveWorld {
  LaneGroup group{};
  ThreadContext ctx;
  EcsWorld* w;
  TtMeshes meshes;
  EcsQuery pieces;
  char dir[32] = "/tmp/tt_savesXXXXXX";
  std::string saves;
  SaveWorld() {
    tctx_create(&ctx, 0, 1, &group, nullptr, MB(128), KB(64));
    tctx_set_current(&ctx);
    w = ecs_world_create();
    EcsRigidBodyWorldDesc d = world_desc();
    ecs_rigidbody_init(w, &d);
    tt_table_singletons_init(w, nullptr, nullptr);
    tt_meshes_init(&meshes, w);
    const EcsTerm terms[2] = {EcsIn(TablePiece), EcsIn(WorldTransform)};
    memset(&pieces, 0, sizeof(pieces));
    ecs_query_init(&pieces, w, terms, 2);
    EXPECT_NE(mkdtemp(dir), nullptr);
    saves = std::string(dir) + "/saves";
  }
  ~SaveWorld() {
    tt_history_release(tt_table_history(w));
    ecs_rigidbody_destroy(w);
    ecs_world_destroy(w);
    arena_destroy(meshes.arena);
    tctx_set_current(nullptr);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
    std::string rm = std::string("rm -rf ") + dir;
    (void)!system(rm.c_str());
  }
  std::string doc() {
    Arena* a = ARENA_CREATE(MB(64), KB(64));
    Allocator alloc;
    arena_allocator(&alloc, a);
    String s = tt_table_write_json(w, &pieces, &alloc);
    std::string out(s.value, s.len);
    arena_destroy(a);
    return out;
  }
  bool load(const std::string& text, bool camera = true) {
    return tt_table_read_json(w, &meshes, &pieces, text.c_str(), camera);
  }
  TablePiece* piece(u64 e) { return (TablePiece*)ecs_get(w, e, tt_table_piece_id(w)); }
  WorldTransform* wt(u64 e) {
    return (WorldTransform*)ecs_get(w, e, ecs_component_register(w, sizeof(WorldTransform), alignof(WorldTransform),
                                                                 "WorldTransform"));
  }
  std::vector<u64> all() {
    std::vector<u64> out;
    EcsIter it;
    ecs_query_iter(&it, &pieces);
    while (ecs_iter_next(&it))
      for (i32 i = 0; i < it.count; ++i) out.push_back(it.entities[i]);
    return out;
  }
  u64 by_id(u64 id) {
    for (u64 e : all())
      if (piece(e)->piece_id == id) return e;
    return 0;
  }
  const char* toast() { return tt_table_hud(w)->toast.value; }
  std::string file(const char* name) const { return saves + "/" + name; }
};

// The whole file, or "<missing>" when it cannot be opened.
inline std::string read_all(const std::string& path) {
  std::string text;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return "<missing>";
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  fclose(f);
  return text;
}

}  // namespace tt_test
