// Layout trees from bytes: each opcode opens, configures, closes, moves the pointer or scrolls;
// declarations take raw bytes as floats (NaN, infinities and huge values included). After every
// pass: the command count stays within capacity, every command box is finite, every clip-path
// node's parent comes before it, and the pointer queries finish.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "engine/ui/lay.h"

// Plays one byte string as up to six layout passes over a context they share. A cursor that only
// moves forward feeds every choice, and a read past the end gives zero, so a declaration cut short
// still completes. In each pass the dimensions, pointer and scrolling are set before layout
// begins, opcodes then open, declare and close elements, and the resulting commands are checked
// once layout ends.
struct FuzzReader {
  const u8* data;
  size_t size;
  size_t at;
  u8 byte() { return at < size ? data[at++] : 0; }
  // A first byte below 200 gives a whole number from -40 to 159; 200 and above takes four more
  // bytes as a float's bit pattern, lowest byte first. So 200, 0, 0, 128, 63 reads as 0x3F800000,
  // which is 1.0. Once the input has run out the result is -40.
  f32 number() {
    u8 kind = byte();
    if (kind < 200) return (f32)kind - 40.0f;  // small, mostly sensible values
    u32 bits = 0;
    for (int i = 0; i < 4; ++i) bits |= (u32)byte() << (8 * i);
    f32 v;
    memcpy(&v, &bits, 4);
    return v;
  }
};

static void fuzz_declare(FuzzReader* r, i32 depth, i32 index) {
  UIElementDecl d = {};
  u8 flags = r->byte();
  if (flags & 1) d.id = lay_idi("fz", r->byte());
  d.width = UISizingAxis{r->number(), r->number(), (i32)(r->byte() % 5)};
  d.height = UISizingAxis{r->number(), r->number(), (i32)(r->byte() % 5)};
  if (flags & 2) {
    d.padding_left = r->number();
    d.padding_right = r->number();
    d.padding_top = r->number();
    d.padding_bottom = r->number();
    d.child_gap = (u16)(r->byte() * 3);
    d.margin_left = d.margin_top = r->byte();
  }
  // One byte sets four fields, and the horizontal alignment is the remainder of all six upper
  // bits, so it overlaps the others. 0xB6 gives direction 2, horizontal 45 % 3 = 0, vertical 3 and
  // alpha 2.
  u8 layout = r->byte();
  d.layout_direction = layout & 3;
  d.child_alignment_x = (layout >> 2) % 3;
  d.child_alignment_y = (layout >> 4) & 3;
  d.background_color = UIColor{1, 1, 1, (f32)(layout >> 6)};
  if (flags & 4) {
    d.floating.attach_to = r->byte() % 4;
    // Uses the same label and one-byte range as the element ids above, so a floating element can
    // name another element of the tree, itself or none that exists.
    d.floating.parent_id = lay_idi("fz", r->byte()).id;
    d.floating.z_index = (i16)((i32)r->byte() - 128);
    d.floating.element_attach_point = r->byte() % 9;
    d.floating.parent_attach_point = r->byte() % 9;
    d.floating.offset = UIVec2{r->number(), r->number()};
    d.floating.expand = UIVec2{r->number(), 0};
    d.floating.pointer_capture_mode = r->byte() & 1;
    d.floating.clip_to = r->byte() & 1;
    d.floating.keep_on_screen = r->byte() & 1;
  }
  if (flags & 8) {
    d.clip_horizontal = r->byte() & 1;
    d.clip_vertical = true;
    d.no_scroll_horizontal = r->byte() & 1;
    d.child_offset = lay_get_scroll_offset();
  }
  if (flags & 16) {
    d.has_transform = true;
    d.scale_x = r->number();
    d.scale_y = r->number();
    d.linear_a = r->number();
    d.linear_b = r->number();
    d.linear_c = r->number();
    d.linear_d = r->number();
    d.perspective_x = r->number() / 1000.0f;
    d.translate_x = r->number();
    d.skew_clamped = r->byte() & 1;
  }
  if (flags & 32) {
    d.corner_radius = UICornerRadii{r->number(), r->number(), r->number(), r->number()};
    d.cut_corner_mask = r->byte();
    d.cut_rounding = r->number();
    d.border_left = r->number();
    d.border_between_children = r->number();
    d.border_color = UIColor{1, 1, 1, 1};
    d.outline = r->byte() & 1;
  }
  // The declaration holds only a pointer to its path, so the storage must outlive this call. Slots
  // are reused by element index: element 18 writes over slot 2.
  static UIClipPathDesc paths[16];
  if (flags & 64) {
    UIClipPathDesc* p = &paths[index & 15];
    *p = UIClipPathDesc{};
    // Ranges from -1 to 10, which covers negative and empty counts; the loop below fills the whole
    // point array whatever the count.
    p->point_count = (i32)r->byte() % 12 - 1;
    for (int i = 0; i < LAY_CLIP_PATH_MAX_POINTS; ++i) p->points[i] = UIVec2{r->number() / 40, r->number() / 40};
    p->radii[0] = r->number();
    d.clip_path = p;
  }
  if (flags & 128) {
    d.aspect_ratio = r->number();
    d.pointer_mode = r->byte() & 1;
    d.has_opacity = true;
    d.opacity = r->number();
  }
  (void)depth;
  lay_configure_open_element(d);
}

static void fuzz_check(UIRenderCommandArray cmds) {
  if (cmds.length < 0 || cmds.length > cmds.capacity) abort();
  for (i32 i = 0; i < cmds.length; ++i) {
    UIBox b = cmds.items[i].box;
    if (!isfinite(b.x) || !isfinite(b.y) || !isfinite(b.width) || !isfinite(b.height)) {
      fprintf(stderr, "command %d type %d id %u box %g %g %g %g\n", i, cmds.items[i].command_type, cmds.items[i].id, b.x,
              b.y, b.width, b.height);
      abort();
    }
  }
  UIClipPathNodeArray nodes = lay_get_clip_path_nodes();
  for (i32 i = 0; i < nodes.length; ++i)
    if (nodes.items[i].parent < 0 || nodes.items[i].parent > i) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  // A fresh context for every input keeps each run reproducible; the passes of one input share it.
  static void* block = nullptr;
  static u32 bytes = 0;
  if (!block) {
    lay_set_current_context(nullptr);
    Lay_SetMaxElementCount(256);
    bytes = lay_min_memory_size();
    // aligned_alloc wants a size that is a multiple of the alignment, hence the rounding: 100
    // bytes become 128.
    block = aligned_alloc(64, (bytes + 63) & ~63u);
  }
  lay_set_current_context(nullptr);
  UILayoutContext* ctx = Lay_Initialize(lay_create_arena(bytes, block), 800, 450, UILayoutErrorHandler{});
  if (!ctx) abort();
  FuzzReader r = {data, size, 0};
  for (int pass = 0; pass < 6 && r.at < r.size; ++pass) {
    lay_set_layout_dimensions(r.number() * 10, r.number() * 10);
    lay_set_pointer_state(UIVec2{r.number() * 8, r.number() * 4}, r.byte() & 1);
    lay_update_scroll_containers(true, UIVec2{r.number(), r.number()}, r.number() / 100);
    lay_begin_layout();
    i32 depth = 0, count = 0;
    while (r.at < r.size) {
      u8 op = r.byte();
      if (op == 0xFF) break;  // end of this pass
      switch (op % 4) {
        case 0:
        case 1:
          // At depth 64 the opcode is dropped without reading a declaration, so the bytes after it
          // are taken as opcodes.
          if (depth < 64) {
            lay_open_element();
            fuzz_declare(&r, depth, count++);
            depth++;
          }
          break;
        case 2:
          // A close with nothing open is ignored, which keeps opens and closes paired.
          if (depth > 0) {
            lay_close_element();
            depth--;
          }
          break;
        default:
          (void)lay_hovered();
          break;
      }
    }
    while (depth-- > 0) lay_close_element();
    fuzz_check(lay_end_layout());
    (void)lay_hit_test(UIVec2{r.number() * 8, r.number() * 4});
  }
  return 0;
}
