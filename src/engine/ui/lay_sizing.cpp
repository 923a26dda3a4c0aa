// Final sizing: free space to grow children, missing space taken from shrinkable ones, percent
// children, wrapping rows, baselines, aspect ratios and the z order of the tree roots.
#include "engine/ui/lay_internal.h"

#include <math.h>

// Sizes that differ by no more than this count as equal when children are grouped, and a remainder
// no larger than this counts as handed out.
static const f32 LAY_EPSILON = 0.01f;

// Sizing only reads layout configurations: an element declared without one (every text) has the
// constant all-zero record.
static inline const UILayoutConfig* lay__layout(const UILayoutElement* e) { return e->layout_config; }

// Returns a reference, so the callers below change the element itself through it.
static inline f32& lay__size(UILayoutElement* e, bool x) { return x ? e->width : e->height; }
static inline f32 lay__min_size(UILayoutElement* e, bool x) { return x ? e->min_width : e->min_height; }
// On a percent axis min holds the fraction of the parent and not a bound, so check kind before
// using min or max as limits.
static inline const UISizingAxis& lay__sizing(const UILayoutElement* e, bool x) {
  const UILayoutConfig* lc = lay__layout(e);
  return x ? lc->width : lc->height;
}
static inline f32 lay__padding(UILayoutElement* e, bool x) {
  const UILayoutConfig* lc = lay__layout(e);
  return x ? lc->padding_left + lc->padding_right : lc->padding_top + lc->padding_bottom;
}
// A wrapping row runs along the horizontal axis like a plain row. A stacked element runs along
// neither axis, so its children are bounded by the parent's room in both passes.
static inline bool lay__along(UILayoutElement* e, bool x) {
  i32 dir = lay__layout(e)->direction;
  return x ? (dir == LAY_LEFT_TO_RIGHT || dir == LAY_WRAP_ROW) : dir == LAY_TOP_TO_BOTTOM;
}
// A clip marked as not scrolling on this axis gives false: it cuts what is drawn but gives the
// children no extra room, so they are still shrunk or limited to the parent.
static bool lay__clips_for_sizing(UILayoutElement* e, bool x) {
  UIClipConfig* clip = (UIClipConfig*)lay__find_config(e, LAY_CONFIG_CLIP);
  if (!clip) return false;
  return x ? (clip->horizontal && !clip->no_scroll_horizontal) : (clip->vertical && !clip->no_scroll_vertical);
}

// Fills in the one side that is still zero, with the ratio read as width over height: a width of
// 100 at ratio 2 gives a height of 50. When both sides are set, or both are zero, nothing changes.
static void lay__aspect_complete(UILayoutElement* e) {
  f32* ratio = (f32*)lay__find_config(e, LAY_CONFIG_ASPECT);
  if (!ratio || *ratio == 0) return;
  if (e->height == 0 && e->width != 0) e->height = lay__bound(e->width / *ratio);
  else if (e->width == 0 && e->height != 0) e->width = lay__bound(e->height * *ratio);
}

// Hands out D by raising the smallest children to the next larger size, then raising both groups
// together. Sizes 10 and 30 with D = 50: the first rises by 20 to 30, then both take 15 and end at
// 45. The list is used up on the way, since children that reach their max are taken out of it.
static void lay__grow_children(UILayoutContext* c, LayArray<i32>* list, f32 D, bool x) {
  // Drop the non-grow children, then equalise the smallest groups upwards.
  i32 n = 0;
  for (i32 i = 0; i < list->length; ++i) {
    UILayoutElement* k = &c->elements.items[list->items[i]];
    if (lay__sizing(k, x).kind == LAY_SIZING_GROW) list->items[n++] = list->items[i];
  }
  list->length = n;
  while (D > LAY_EPSILON && list->length > 0) {
    f32 s = LAY_MAX_FLOAT, s2 = LAY_MAX_FLOAT;
    for (i32 i = 0; i < list->length; ++i) s = lay__minf(s, lay__size(&c->elements.items[list->items[i]], x));
    for (i32 i = 0; i < list->length; ++i) {
      f32 v = lay__size(&c->elements.items[list->items[i]], x);
      if (fabsf(v - s) > LAY_EPSILON && v < s2) s2 = v;
    }
    f32 step = D / (f32)list->length;
    // Stops the group at the next larger size, where the two groups merge in the following round.
    if (s2 < LAY_MAX_FLOAT && s2 - s < step) step = s2 - s;
    f32 grown = 0;
    for (i32 i = 0; i < list->length; ++i) {
      UILayoutElement* k = &c->elements.items[list->items[i]];
      f32& size = lay__size(k, x);
      if (fabsf(size - s) > LAY_EPSILON) continue;
      f32 before = size;
      f32 max = lay__sizing(k, x).max;
      size += step;
      if (size >= max) {
        size = max;
        // The last entry fills the gap and i steps back, so the moved child is still visited in
        // this round. The order of the list is lost, which does not matter here.
        list->items[i--] = list->items[--list->length];
      }
      // Counts the real growth and not the step, so space that a max refused stays in D for the
      // children still in the list.
      grown += size - before;
    }
    // With a very large size, adding a small step can leave the float unchanged. D would then stay
    // the same and the loop would not end.
    if (!(grown > 0) && list->length > 0) break;  // no progress at this float precision
    D -= grown;
  }
}

// The mirror of growing, with D negative: the largest children come down to the next smaller size
// first. Sizes 100 and 60 with D = -80: the first drops by 40 to 60, then both lose 20 and end at
// 40. Small children are thus spared until the large ones have come down to them.
static void lay__shrink_children(UILayoutContext* c, LayArray<i32>* list, f32 D, bool x) {
  while (D < -LAY_EPSILON && list->length > 0) {
    // l2 starts at 0, so when the sizes are all equal one step takes away at most the whole size:
    // two children of 10 with D = -50 get a step of -10 and not -25.
    f32 l = -LAY_MAX_FLOAT, l2 = 0;
    for (i32 i = 0; i < list->length; ++i) l = lay__maxf(l, lay__size(&c->elements.items[list->items[i]], x));
    for (i32 i = 0; i < list->length; ++i) {
      f32 v = lay__size(&c->elements.items[list->items[i]], x);
      if (fabsf(v - l) > LAY_EPSILON && v > l2) l2 = v;
    }
    f32 step = D / (f32)list->length;
    if (l2 - l > step) step = l2 - l;
    f32 shrunk = 0;
    for (i32 i = 0; i < list->length; ++i) {
      UILayoutElement* k = &c->elements.items[list->items[i]];
      f32& size = lay__size(k, x);
      if (fabsf(size - l) > LAY_EPSILON) continue;
      f32 before = size;
      f32 min = lay__min_size(k, x);
      size += step;
      // A child at its min leaves the list, and what it could not give up stays in D for the
      // others.
      if (size <= min) {
        size = min;
        list->items[i--] = list->items[--list->length];
      }
      shrunk += size - before;
    }
    if (!(shrunk < 0) && list->length > 0) break;
    D -= shrunk;
  }
}

// One copy per axis, so that every choice of a width or a height is made when compiled.
template <bool x>
static void lay__size_along_axis(UILayoutContext* c) {
  // Both lists are borrowed from the context and overwritten here, so neither may hold entries
  // that are still needed when this runs. They are emptied again at the end.
  LayArray<i32>* bfs = &c->children_buffer;
  LayArray<i32>* resizable = &c->open_stack;
  for (i32 r = 0; r < c->tree_roots.length; ++r) {
    UITreeRoot* root = &c->tree_roots.items[r];
    UILayoutElement* re = &c->elements.items[root->element_index];
    // A floating root has no parent in this walk to grow into, so its grow axes take the size of
    // the element it is attached to. If that element is not found with the expected generation,
    // the root keeps its own size. The roots are handled in list order, so a parent in a later
    // tree has not yet been sized by this pass.
    if (lay__find_config(re, LAY_CONFIG_FLOATING)) {
      UIElementHashItem* parent = lay__get_hash_item(c, root->parent_id);
      if (!lay__hash_item_is_default(parent) && parent->element && parent->generation == c->generation + 1) {
        const UILayoutConfig* lc = lay__layout(re);
        if (lc->width.kind == LAY_SIZING_GROW) re->width = parent->element->width;
        if (lc->height.kind == LAY_SIZING_GROW) re->height = parent->element->height;
      }
    }
    const UILayoutConfig* rc = lay__layout(re);
    // A percent axis is left out because its min is a fraction, which would be wrong as a lower
    // bound.
    if (rc->width.kind != LAY_SIZING_PERCENT) re->width = lay__clampf(re->width, rc->width.min, rc->width.max);
    if (rc->height.kind != LAY_SIZING_PERCENT) re->height = lay__clampf(re->height, rc->height.min, rc->height.max);

    bfs->length = 0;
    bfs->items[bfs->length++] = root->element_index;
    // The list grows while it is read, breadth first. A parent is therefore sized before its
    // children are reached, and their own children can rely on their size in turn.
    for (i32 head = 0; head < bfs->length; ++head) {
      UILayoutElement* P = &c->elements.items[bfs->items[head]];
      bool along = lay__along(P, x);
      f32 gap = (f32)lay__layout(P)->child_gap;
      f32 content = 0, padding_and_gaps = lay__padding(P, x);
      i32 grow_count = 0, percent_count = 0;
      // Across the axis the children's largest size is read only by a parent that clips.
      bool cross_content = !along && (P->config_kinds & (1u << LAY_CONFIG_CLIP));
      // The children that grow or shrink: fit and grow ones, texts only in the wrap modes that
      // break or cut. Across the axis every one is bounded; along it the list is read only to grow
      // or shrink, so it is made only then.
      auto add_resizable = [&](i32 ki, const UILayoutElement* K, const UISizingAxis& sz) {
        bool resizable_kind = sz.kind == LAY_SIZING_FIT || sz.kind == LAY_SIZING_GROW;
        if (resizable_kind && lay__is_text(K)) {
          UITextConfig* tc = (UITextConfig*)lay__find_config(K, LAY_CONFIG_TEXT);
          i32 mode = tc ? tc->wrap_mode : 0;
          resizable_kind = mode == 0 || mode == 3 || mode == 4 || mode == 5;
        }
        // When the list is full, a further child is left out and keeps the size it has.
        if (resizable_kind && resizable->length < resizable->capacity) resizable->items[resizable->length++] = ki;
      };
      resizable->length = 0;
      for (i32 i = 0; i < P->child_count; ++i) {
        i32 ki = P->children[i];
        UILayoutElement* K = &c->elements.items[ki];
        // (A text is never open, so it has no children.)
        if (K->child_count > 0 && bfs->length < bfs->capacity) bfs->items[bfs->length++] = ki;
        const UISizingAxis& sz = lay__sizing(K, x);
        if (!along) add_resizable(ki, K, sz);
        percent_count += sz.kind == LAY_SIZING_PERCENT;
        if (along) {
          // Percent children are not counted yet: their size is worked out in the next loop, which
          // adds it to content.
          if (sz.kind != LAY_SIZING_PERCENT) content += lay__size(K, x);
          if (sz.kind == LAY_SIZING_GROW) grow_count++;
          if (i > 0) {
            content += gap;
            padding_and_gaps += gap;
          }
        } else if (cross_content) {
          content = lay__maxf(content, lay__size(K, x));
        }
      }
      // Percentages are taken from the room left after padding and, along the axis, after the
      // gaps. A parent of 400 with 20 of padding and two gaps of 10 leaves 360, so 0.25 gives 90.
      for (i32 i = 0; percent_count > 0 && i < P->child_count; ++i) {
        UILayoutElement* K = &c->elements.items[P->children[i]];
        const UISizingAxis& sz = lay__sizing(K, x);
        if (sz.kind != LAY_SIZING_PERCENT) continue;
        f32 v = lay__bound((lay__size(P, x) - padding_and_gaps) * sz.min);
        lay__size(K, x) = v;
        if (along) content += v;
        lay__aspect_complete(K);
      }
      if (along) {
        f32 D = lay__size(P, x) - lay__padding(P, x) - content;
        // The negated test also catches a D that is not a number, which then takes the overflow
        // path below with its list filled.
        if (!(D >= 0) || (D > 0 && grow_count > 0)) {
          for (i32 i = 0; i < P->child_count; ++i) {
            i32 ki = P->children[i];
            const UILayoutElement* K = &c->elements.items[ki];
            add_resizable(ki, K, lay__sizing(K, x));
          }
        }
        if (D >= 0) {
          if (D > 0 && grow_count > 0) lay__grow_children(c, resizable, D, x);
        } else if (x && lay__layout(P)->direction == LAY_WRAP_ROW) {
          // A wrapping row answers lack of room with more lines, so its children are not shrunk to
          // share one line. A child wider than a whole line is cut to the line width, though not
          // below its min.
          f32 inner = P->width - lay__padding(P, true);
          for (i32 i = 0; i < resizable->length; ++i) {
            UILayoutElement* K = &c->elements.items[resizable->items[i]];
            if (K->width > inner) K->width = lay__maxf(inner, K->min_width);
          }
        } else if (!lay__clips_for_sizing(P, x)) {
          // A parent that scrolls on this axis does not get here, and its children keep their size
          // and run past its edge.
          lay__shrink_children(c, resizable, D, x);
        }
      } else {
        // The parent's room, the same for every child (the loop sizes the children only).
        f32 limit = lay__size(P, x) - lay__padding(P, x);
        // In a scrolling parent the room is at least that of the largest child: with 100 inside
        // and a child of 160, the limit is 160 and nothing is cut to 100.
        if (resizable->length > 0 && lay__clips_for_sizing(P, x)) limit = lay__maxf(limit, content);
        for (i32 i = 0; i < resizable->length; ++i) {
          UILayoutElement* K = &c->elements.items[resizable->items[i]];
          const UISizingAxis& sz = lay__sizing(K, x);
          f32& size = lay__size(K, x);
          if (sz.kind == LAY_SIZING_GROW) size = lay__minf(limit, sz.max);
          // The min is applied last and wins over the limit: a child with min 100 in a room of 80
          // stays at 100.
          size = lay__maxf(lay__min_size(K, x), lay__minf(size, limit));
        }
      }
    }
  }
  bfs->length = 0;
  resizable->length = 0;
}

// Breaks the children into lines and stores their offsets within the content area. The widths and
// heights of the children must already be settled, which is why it is called in the child-first
// height pass.
static void lay__wrap_row(UILayoutContext* c, UILayoutElement* R) {
  const UILayoutConfig* lc = lay__layout(R);
  f32 inner = R->width - lc->padding_left - lc->padding_right;
  f32 gap = (f32)lc->child_gap;
  i32 align = lc->alignment_y;
  f32 line_x = 0, line_h = 0, line_top = 0;
  i32 line_start = 0;
  // Runs once a line is complete, because aligning a child needs the height of the tallest one in
  // its line.
  auto finish_line = [&](i32 end) {
    f32 b = 0, u = 0;
    if (align == LAY_ALIGN_Y_BASELINE) {
      for (i32 i = line_start; i < end; ++i) {
        UILayoutElement* k = &c->elements.items[R->children[i]];
        b = lay__maxf(b, k->baseline);
        u = lay__maxf(u, k->height - k->baseline);
      }
      // On a shared baseline a line may need more than its tallest child. Heights 30 and 30 with
      // baselines 25 and 10 give b = 25 and u = 20, so the line is 45 high.
      line_h = lay__maxf(line_h, b + u);
    }
    if (align != LAY_ALIGN_Y_TOP) {
      for (i32 i = line_start; i < end; ++i) {
        UILayoutElement* k = &c->elements.items[R->children[i]];
        f32 o = 0;
        if (align == LAY_ALIGN_Y_BOTTOM) o = line_h - k->height;
        else if (align == LAY_ALIGN_Y_CENTER) o = (line_h - k->height) * 0.5f;
        else o = b - k->baseline;
        // Added to the top of the line, which the placing loop has already stored in
        // line_offset_y.
        k->line_offset_y += lay__maxf(0.0f, o);
      }
    }
  };
  for (i32 i = 0; i < R->child_count; ++i) {
    UILayoutElement* k = &c->elements.items[R->children[i]];
    // The first child of a line is accepted at any width, otherwise a child that is too wide would
    // leave an empty line before it.
    if (!(line_x <= 0 || line_x + k->width <= inner)) {
      finish_line(i);
      line_x = 0;
      line_top += gap + line_h;
      line_h = 0;
      line_start = i;
    }
    k->line_offset_x = line_x;
    k->line_offset_y = line_top;
    line_h = lay__maxf(line_h, k->height);
    line_x += gap + k->width;
  }
  // No further child follows to close the last line, so it is closed here.
  finish_line(R->child_count);
  if (lc->height.kind == LAY_SIZING_FIT)
    R->height = lay__maxf(lc->height.min, lc->padding_top + lc->padding_bottom + line_top + line_h);
}

// The order of the steps matters: text can be wrapped once widths are known, wrapping settles the
// text heights, and those decide the heights of the parents. Only then can heights be handed down
// again.
void lay__calculate_final_layout(UILayoutContext* c) {
  c->measuring = true;
  lay__size_along_axis<true>(c);
  lay__wrap_text_elements(c);
  c->measuring = false;

  // Baselines, children before parents.
  for (i32 i = c->elements.length - 1; i >= 0; --i) {
    UILayoutElement* e = &c->elements.items[i];
    if (lay__is_text(e)) continue;
    // The bottom edge stands in as the baseline until a child supplies one. The first child with a
    // positive baseline decides: 8 of top padding and a child baseline of 14 give 22.
    e->baseline = e->height;
    for (i32 j = 0; j < e->child_count; ++j) {
      UILayoutElement* k = &c->elements.items[e->children[j]];
      if (k->baseline > 0) {
        e->baseline = lay__layout(e)->padding_top + k->baseline;
        break;
      }
    }
  }
  // Baseline rows (looked for only when an element of the pass asked for them).
  for (i32 i = 0; c->baseline_rows && i < c->elements.length; ++i) {
    UILayoutElement* e = &c->elements.items[i];
    const UILayoutConfig* lc = lay__layout(e);
    if (lay__is_text(e) || lc->alignment_y != LAY_ALIGN_Y_BASELINE || lc->height.kind != LAY_SIZING_FIT) continue;
    // Children move down to the lowest baseline B, which can make the row taller than any child.
    // Heights 24 and 30 with baselines 20 and 12 give B = 20, and the second child ends at 8 + 30
    // = 38.
    f32 B = 0, needed = 0;
    for (i32 j = 0; j < e->child_count; ++j) B = lay__maxf(B, c->elements.items[e->children[j]].baseline);
    for (i32 j = 0; j < e->child_count; ++j) {
      UILayoutElement* k = &c->elements.items[e->children[j]];
      needed = lay__maxf(needed, B - k->baseline + k->height);
    }
    f32 q = lc->padding_top + lc->padding_bottom;
    if (needed + q > e->height) e->height = lay__minf(needed + q, lc->height.max);
  }
  // Aspect heights.
  for (i32 i = 0; i < c->aspect_ratio_elements.length; ++i) {
    UILayoutElement* e = &c->elements.items[c->aspect_ratio_elements.items[i]];
    f32* ratio = (f32*)lay__find_config(e, LAY_CONFIG_ASPECT);
    if (!ratio || *ratio == 0) continue;
    e->height = lay__bound(e->width / *ratio);
    // With max set to this height, the passes below cannot stretch the element past its ratio. The
    // no-layout record is shared between elements, so it must not be written.
    if (e->layout_config != &lay__g_no_layout) e->layout_config->height.max = e->height;
  }
  // Height propagation, children before their parent: a child is declared after its parent, so
  // the elements in reverse declaration order visit every child before the element that holds it.
  // (A text, with the all-zero configuration and no children, is passed over as any leaf.)
  for (i32 i = c->elements.length - 1; i >= 0; --i) {
    UILayoutElement* e = &c->elements.items[i];
    const UILayoutConfig* lc = lay__layout(e);
    if (lc->direction == LAY_WRAP_ROW) lay__wrap_row(c, e);
    // Tested after the wrapping, so that a wrapping row without children still gets its height
    // from padding and min.
    if (e->child_count == 0) continue;
    f32 q = lc->padding_top + lc->padding_bottom;
    if (lc->direction == LAY_TOP_TO_BOTTOM) {
      f32 sum = q;
      for (i32 j = 0; j < e->child_count; ++j) sum += c->elements.items[e->children[j]].height;
      if (e->child_count >= 2) sum += (f32)lc->child_gap * (f32)(e->child_count - 1);
      e->height = lay__clampf(sum, lc->height.min, lc->height.max);
    } else {
      // Kept in a local across the children; bounds that are numbers take one comparison each.
      f32 lo = lc->height.min, hi = lc->height.max, height = e->height;
      // A NaN is not equal to itself, so this is false when either bound is NaN.
      bool ordered = lo == lo && hi == hi;
      for (i32 j = 0; j < e->child_count; ++j) {
        f32 h = lc->padding_top + c->elements.items[e->children[j]].height + lc->padding_bottom;
        // Starts from the element's own height, so one raised for wrapped lines or a shared
        // baseline is kept when it exceeds the tallest child.
        f32 m = lay__maxf(height, h);
        height = ordered ? lay__clamp_ordered(m, lo, hi) : lay__clampf(m, lo, hi);
      }
      e->height = height;
    }
  }
  // Works from parents that now fit their content, so growing and shrinking in height see the real
  // free space.
  lay__size_along_axis<false>(c);
  // Aspect widths.
  for (i32 i = 0; i < c->aspect_ratio_elements.length; ++i) {
    UILayoutElement* e = &c->elements.items[c->aspect_ratio_elements.items[i]];
    f32* ratio = (f32*)lay__find_config(e, LAY_CONFIG_ASPECT);
    // The height pass may have changed the height, so the width follows it: at ratio 2, a height
    // cut from 100 to 80 turns a width of 200 into 160. Siblings are not sized again afterwards.
    if (ratio && *ratio != 0) e->width = lay__bound(e->height * *ratio);
  }
  // Stable order of the roots by z index.
  for (i32 pass = 0; pass < c->tree_roots.length; ++pass) {
    bool swapped = false;
    for (i32 i = 0; i + 1 < c->tree_roots.length; ++i) {
      if (c->tree_roots.items[i + 1].z_index < c->tree_roots.items[i].z_index) {
        UITreeRoot t = c->tree_roots.items[i];
        c->tree_roots.items[i] = c->tree_roots.items[i + 1];
        c->tree_roots.items[i + 1] = t;
        swapped = true;
      }
    }
    if (!swapped) break;
  }
}
