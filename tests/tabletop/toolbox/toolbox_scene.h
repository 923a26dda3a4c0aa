// A table world without a GPU for the toolbox's tests, with files written to a fresh folder.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "engine/ecs/ecs_rigidbody/ecs_rigidbody.h"
#include "os/desktop/os_user_files.h"
#include "tabletop/tt_obj_import.h"
#include "tabletop/tt_toolbox.h"
#include "tabletop/ui/tt_hud_scene.h"

// Tests get a table world plus a toolbox, and a temporary folder that lives as long as the scene.
// They write model text, such as that built by the OBJ functions below, into the folder and pass
// the returned path on. The accessors then read the outcome back from the world: the HUD's toast,
// an entity's components, or the entities that came from the toolbox.
struct ToolboxScene : HudScene {
  std::unique_ptr<TtToolbox> toolbox{new TtToolbox()};
  std::string dir;
  ToolboxScene() {
    // mkdtemp replaces the X's in place, so the template must be a writable array, not a pointer
    // to a literal.
    char tmpl[] = "/tmp/qx_tt_toolbox_XXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~ToolboxScene() {
    std::string cmd = "rm -rf '" + dir + "'";
    (void)!system(cmd.c_str());
    // Members are destroyed after this body, so the toolbox still exists here to give up its
    // arena.
    if (toolbox->arena) arena_destroy(toolbox->arena);
  }
  std::string write(const std::string& name, const std::string& text) {
    std::string path = dir + "/" + name;
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    return path;
  }
  std::string toast() { return tt_table_hud(w)->toast.value; }
  const TablePiece* piece(u64 e) { return (const TablePiece*)ecs_get(w, e, tt_table_piece_id(w)); }
  const WorldTransform* transform(u64 e) {
    return (const WorldTransform*)ecs_get(
        w, e, ecs_component_register(w, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform"));
  }
  const ColliderBody* collider(u64 e) {
    return (const ColliderBody*)ecs_get(
        w, e, ecs_component_register(w, sizeof(ColliderBody), alignof(ColliderBody), "ColliderBody"));
  }
  const RigidBody* body(u64 e) {
    return (const RigidBody*)ecs_get(w, e, ecs_component_register(w, sizeof(RigidBody), alignof(RigidBody), "RigidBody"));
  }
  // The toolbox pieces on the table, in query order.
  std::vector<u64> toolbox_pieces() {
    std::vector<u64> out;
    EcsIter it;
    ecs_query_iter(&it, &pieces);
    // A negative toolbox_idx marks a piece that is not from the toolbox; index 0 counts.
    while (ecs_iter_next(&it))
      for (i32 i = 0; i < it.count; ++i)
        if (piece(it.entities[i])->toolbox_idx >= 0) out.push_back(it.entities[i]);
    return out;
  }
};

// A box of the given size standing on y = 0, centred on x = z = 0.
inline std::string obj_box(f32 x, f32 y, f32 z) {
  char buf[1024];
  // Corners 1-4 are the base and 5-8 the top, each above the corner numbered four lower. Faces
  // wind so their normals point outward. For sizes 2, 1, 4, corner 7 is (1, 1, 2).
  snprintf(buf, sizeof(buf),
           "v %g 0 %g\nv %g 0 %g\nv %g 0 %g\nv %g 0 %g\nv %g %g %g\nv %g %g %g\nv %g %g %g\nv %g %g %g\n"
           "f 1 2 3 4\nf 5 8 7 6\nf 1 5 6 2\nf 2 6 7 3\nf 3 7 8 4\nf 4 8 5 1\n",
           -x / 2, -z / 2, x / 2, -z / 2, x / 2, z / 2, -x / 2, z / 2, -x / 2, y, -z / 2, x / 2, y, -z / 2, x / 2, y,
           z / 2, -x / 2, y, z / 2);
  return buf;
}

// A regular hexagonal prism of circumradius r and height h, corners at k x 60 degrees plus `phase`.
inline std::string obj_hex_prism(f32 r, f32 h, f32 phase_deg) {
  std::string s;
  char line[128];
  for (int layer = 0; layer < 2; ++layer)
    for (int k = 0; k < 6; ++k) {
      f64 a = (k * 60.0 + phase_deg) * M_PI / 180.0;
      snprintf(line, sizeof(line), "v %.6f %.6f %.6f\n", r * cos(a), layer ? h : 0.0, r * sin(a));
      s += line;
    }
  s += "f 6 5 4 3 2 1\nf 7 8 9 10 11 12\n";
  for (int k = 0; k < 6; ++k) {
    // OBJ indices start at 1, and the modulo closes the ring: k = 5 gives a = 6, b = 1, so the
    // face is 6 1 7 12.
    int a = k + 1, b = (k + 1) % 6 + 1;
    snprintf(line, sizeof(line), "f %d %d %d %d\n", a, b, b + 6, a + 6);
    s += line;
  }
  return s;
}
