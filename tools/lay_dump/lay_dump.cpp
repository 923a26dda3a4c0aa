// Lays out the layout test card and prints what the engine produced, one line per item:
//   cmd TYPE ID X Y W H  R G B A  RTL RTR RBL RBR  BL BR BT BB BETWEEN  CLIP Z OPACITY  a b c d tx ty px py pw
//   node INDEX PARENT COUNT ROUNDED  R0 R1 R2 R3  a b c d tx ty px py pw  x0 y0 ... (COUNT points)
// TYPE is rect, border, text, image, scissor_start, scissor_end or custom.
//   lay_dump [WIDTH HEIGHT]     (800 x 450 unless given)
#include <stdio.h>
#include <stdlib.h>

#include "engine/ui/lay.h"
#include "engine/ui/lay_test_card.h"

static const char* type_name(i32 t) {
  static const char* const names[] = {"none", "rect", "border", "text", "image", "scissor_start", "scissor_end", "custom"};
  return t >= 0 && t <= 7 ? names[t] : "none";
}

static void print_transform(const UITransform& t) {
  printf(" %g %g %g %g %g %g %g %g %g", t.a, t.b, t.c, t.d, t.tx, t.ty, t.px, t.py, t.pw);
}

static void error_to_stderr(UILayoutErrorData e) {
  fprintf(stderr, "lay_dump: layout error %d: %.*s\n", e.kind, e.text.length, e.text.chars);
}

int main(int argc, char** argv) {
  f32 width = 800, height = 450;
  if (argc == 3) {
    width = (f32)atof(argv[1]);
    height = (f32)atof(argv[2]);
  } else if (argc != 1) {
    fprintf(stderr, "usage: lay_dump [WIDTH HEIGHT]\n");
    return 2;
  }
  if (!(width > 0 && height > 0 && width < 100000 && height < 100000)) {
    fprintf(stderr, "lay_dump: the size must be positive and below 100000\n");
    return 2;
  }
  u32 bytes = lay_min_memory_size();
  void* block = aligned_alloc(64, (bytes + 63) & ~63u);
  if (!block) return 1;
  UILayoutContext* ctx = Lay_Initialize(lay_create_arena(bytes, block), width, height, UILayoutErrorHandler{error_to_stderr, nullptr});
  if (!ctx) return 1;
  UIRenderCommandArray cmds = {};
  // Two passes: elements attached by id find their parent's box from the pass before.
  for (int pass = 0; pass < 2; ++pass) {
    lay_set_layout_dimensions(width, height);
    lay_begin_layout();
    lay_test_card_declare();
    cmds = lay_end_layout();
  }
  for (i32 i = 0; i < cmds.length; ++i) {
    const UIRenderCommand& c = cmds.items[i];
    UIColor col = {};
    UICornerRadii r = {};
    f32 bl = 0, br = 0, bt = 0, bb = 0, between = 0;
    if (c.command_type == UI_RENDER_COMMAND_RECTANGLE) {
      col = c.data.rectangle.color;
      r = c.data.rectangle.radii;
    } else if (c.command_type == UI_RENDER_COMMAND_BORDER) {
      col = c.data.border.color;
      r = c.data.border.radii;
      bl = c.data.border.left;
      br = c.data.border.right;
      bt = c.data.border.top;
      bb = c.data.border.bottom;
      between = c.data.border.between_children;
    } else if (c.command_type == UI_RENDER_COMMAND_IMAGE || c.command_type == UI_RENDER_COMMAND_CUSTOM) {
      col = c.data.image.background_color;
      r = c.data.image.radii;
    }
    printf("cmd %s %u %g %g %g %g  %g %g %g %g  %g %g %g %g  %g %g %g %g %g  %d %d %g", type_name(c.command_type), c.id,
           c.box.x, c.box.y, c.box.width, c.box.height, col.r, col.g, col.b, col.a, r.top_left, r.top_right,
           r.bottom_left, r.bottom_right, bl, br, bt, bb, between, c.clip_path_index, c.z_index, c.opacity);
    print_transform(c.transform);
    printf("\n");
  }
  UIClipPathNodeArray nodes = lay_get_clip_path_nodes();
  for (i32 i = 0; i < nodes.length; ++i) {
    const UIClipPathNode& n = nodes.items[i];
    printf("node %d %d %d %d  %g %g %g %g ", i + 1, n.parent, n.point_count, n.rounded, n.radii[0], n.radii[1], n.radii[2],
           n.radii[3]);
    print_transform(n.world_render);
    for (i32 p = 0; p < n.point_count; ++p) printf(" %g %g", n.points[p].x, n.points[p].y);
    printf("\n");
  }
  lay_set_current_context(nullptr);
  free(block);
  return 0;
}
