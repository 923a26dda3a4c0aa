// Lays out trees described on standard input and prints every box and command, for the Python
// model test (lay_model_test.py). One tree per "tree W H" block:
//   open ID WKIND WMIN WMAX HKIND HMIN HMAX PL PR PT PB GAP AX AY DIR ATTACH PARENT_ID EATTACH PATTACH Z OX OY BG
//   close
//   end
// Each tree is laid out twice (floating elements attached by id see their parent's earlier box)
// and printed as "box ID X Y W H" per declared id, "cmd TYPE ID X Y W H" per command, then "done".
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "engine/ui/lay.h"

struct Line {
  char op[8];
  u32 id;
  i32 wk, hk;
  f32 wmin, wmax, hmin, hmax, pl, pr, pt, pb;
  i32 gap, ax, ay, dir, attach;
  u32 parent;
  i32 ea, pa, z;
  f32 ox, oy;
  i32 bg;
};

int main() {
  static Line lines[20000];
  u32 bytes = lay_min_memory_size();
  void* block = aligned_alloc(64, (bytes + 63) & ~63u);
  UILayoutContext* ctx = Lay_Initialize(lay_create_arena(bytes, block), 800, 450, UILayoutErrorHandler{});
  char word[16];
  while (scanf("%15s", word) == 1) {
    if (strcmp(word, "tree") != 0) return 2;
    f32 w, h;
    if (scanf("%f %f", &w, &h) != 2) return 2;
    i32 n = 0;
    while (n < 20000 && scanf("%7s", lines[n].op) == 1) {
      Line& l = lines[n];
      if (strcmp(l.op, "end") == 0) break;
      if (strcmp(l.op, "open") == 0 &&
          scanf("%u %d %f %f %d %f %f %f %f %f %f %d %d %d %d %d %u %d %d %d %f %f %d", &l.id, &l.wk, &l.wmin, &l.wmax, &l.hk,
                &l.hmin, &l.hmax, &l.pl, &l.pr, &l.pt, &l.pb, &l.gap, &l.ax, &l.ay, &l.dir, &l.attach, &l.parent, &l.ea,
                &l.pa, &l.z, &l.ox, &l.oy, &l.bg) != 23)
        return 2;
      n++;
    }
    UIRenderCommandArray cmds = {};
    for (int pass = 0; pass < 2; ++pass) {
      lay_set_layout_dimensions(w, h);
      lay_begin_layout();
      for (i32 i = 0; i < n; ++i) {
        const Line& l = lines[i];
        if (l.op[0] == 'c') {
          lay_close_element();
          continue;
        }
        UIElementDecl d = {};
        d.id = lay_idi("m", l.id);
        d.width = UISizingAxis{l.wmin, l.wmax, l.wk};
        d.height = UISizingAxis{l.hmin, l.hmax, l.hk};
        d.padding_left = l.pl;
        d.padding_right = l.pr;
        d.padding_top = l.pt;
        d.padding_bottom = l.pb;
        d.child_gap = (u16)l.gap;
        d.child_alignment_x = l.ax;
        d.child_alignment_y = l.ay;
        d.layout_direction = l.dir;
        d.floating.attach_to = l.attach;
        d.floating.parent_id = l.parent ? lay_idi("m", l.parent).id : 0;
        d.floating.element_attach_point = l.ea;
        d.floating.parent_attach_point = l.pa;
        d.floating.z_index = (i16)l.z;
        d.floating.offset = UIVec2{l.ox, l.oy};
        if (l.bg) d.background_color = UIColor{1, 1, 1, 1};
        lay_open_element();
        lay_configure_open_element(d);
      }
      cmds = lay_end_layout();
    }
    for (i32 i = 0; i < n; ++i) {
      if (lines[i].op[0] != 'o') continue;
      UIElementData e = lay_get_element_data(lay_idi("m", lines[i].id));
      printf("box %u %.4f %.4f %.4f %.4f\n", lines[i].id, e.box.x, e.box.y, e.box.width, e.box.height);
    }
    for (i32 i = 0; i < cmds.length; ++i)
      printf("cmd %d %u %.4f %.4f %.4f %.4f\n", cmds.items[i].command_type, cmds.items[i].id, cmds.items[i].box.x,
             cmds.items[i].box.y, cmds.items[i].box.width, cmds.items[i].box.height);
    printf("done\n");
    fflush(stdout);
  }
  (void)ctx;
  free(block);
  return 0;
}
