// Hit test, text-input state and the hover, drag and slider helpers of the open element.
#include "engine/ui/ui_pointer.h"

#include "engine/input/input_events.h"
#include "engine/input/input_snapshot.h"
#include "engine/ui/ui_internal.h"

// The layout answers for whichever context is current, so this UI's own is made current for the
// query.
bool ui_hit_test(UISystem* ui, UIVec2 point) {
  if (!ui || !ui->layout) return false;
  UILayoutContext* previous = lay_get_current_context();
  lay_set_current_context(ui->layout);
  bool hit = lay_hit_test(point);
  lay_set_current_context(previous);
  return hit;
}

// Reads the previous frame's focus because ui_begin_frame moves text_focus there and then clears
// it, so the current one says nothing until a field has been declared again.
bool ui_text_input_active(const UISystem* ui) { return ui && ui->text_focus_previous != 0; }

UIHoverButtons ui_hover_buttons(const InputSnapshot* input) {
  UIHoverButtons out = {};
  if (!input || !lay_hovered()) return out;
  const KeyState& left = input->keys[QX_KEY_MOUSE_LEFT];
  out.hovered = 1;
  out.pressed = left.pressed ? 1u : 0u;
  out.down = left.down ? 1u : 0u;
  return out;
}

void ui_drag_update(UIDrag* drag, const InputSnapshot* input) {
  if (!drag) return;
  drag->hovered = lay_hovered() ? 1u : 0u;
  drag->held = drag->started = drag->ended = 0;
  // Cleared before the input check, so a frame without input reports no movement, yet active stays
  // set and the drag can go on later.
  drag->dx = drag->dy = drag->total_dx = drag->total_dy = 0;
  if (!input) return;
  const KeyState& left = input->keys[QX_KEY_MOUSE_LEFT];
  f32 px = input->pointer_x, py = input->pointer_y;
  if (drag->hovered && left.pressed) {
    drag->active = 1;
    drag->press_x = px, drag->press_y = py;
    // Keeps the grabbed spot under the pointer: position 100 pressed at 130 gives a grab of 30, so
    // a pointer at 150 gives position 120 and dx 20.
    drag->grab_dx = px - drag->x, drag->grab_dy = py - drag->y;
    drag->started = 1;
  }
  if (!drag->active) return;
  if (left.down) {
    drag->held = 1;
    f32 nx = px - drag->grab_dx, ny = py - drag->grab_dy;
    drag->dx = nx - drag->x, drag->dy = ny - drag->y;
    drag->x = nx, drag->y = ny;
    drag->total_dx = px - drag->press_x, drag->total_dy = py - drag->press_y;
  }
  if (left.released) {
    drag->ended = 1;
    drag->active = 0;
  }
}

f32 ui_slider_update(UISlider* slider, f32 min, f32 max, f32 track_length, f32 knob_size, const InputSnapshot* input) {
  if (!slider) return min;
  f32 before = slider->value;
  ui_drag_update(&slider->drag, input);
  f32 usable = track_length - knob_size;
  // Pixels become value: track 200 and knob 20 leave 180 usable, so with a range of 0 to 10 a dx
  // of 18 adds 1.
  if (slider->drag.held && usable > 0) slider->value += slider->drag.dx / usable * (max - min);
  if (slider->value < min) slider->value = min;
  if (slider->value > max) slider->value = max;
  slider->fraction = max > min ? (slider->value - min) / (max - min) : 0.0f;
  slider->knob_offset = slider->fraction * (usable > 0 ? usable : 0.0f);
  // Compared with the value on entry, so clamping an out-of-range value counts as a change too.
  slider->changed = slider->value != before ? 1u : 0u;
  return slider->value;
}
