// Small pointer services of the UI system: whether a screen point lies on any element of the last
// layout, whether a text field is taking the keyboard, and three helpers for the element that is
// open in the layout: its hover and button state, a drag tracker and a slider built on it.
// Main lane only (the hit test briefly switches the layout's current context).
#pragma once

#include "engine/ui/ui.h"

struct InputSnapshot;

struct UIHoverButtons {
  u32 pressed;  // the primary button or touch went down this frame
  u32 down;     // it is down
  u32 hovered;  // the pointer is over the open element
};

// A drag on an element; the caller keeps it across frames.
struct UIDrag {
  u32 active;                // a drag that began on the element is in progress
  f32 x, y;                  // the dragged position (the caller's element origin)
  f32 press_x, press_y;      // pointer position when the drag began
  f32 grab_dx, grab_dy;      // pointer minus the position at the press
  u32 hovered;               // the pointer is over the open element this frame
  u32 held;                  // active and the button is down this frame
  u32 started, ended;        // the drag began / ended this frame
  f32 dx, dy;                // movement of the position this frame
  f32 total_dx, total_dy;    // pointer movement since the press
};

struct UISlider {
  f32 value;
  UIDrag drag;
  f32 fraction;     // value as a fraction of the range
  f32 knob_offset;  // pixels along the track
  u32 changed;      // the value changed this frame
};

// Whether the point (screen pixels) lies on any element of the UI's last layout; false for a null
// system or one without a layout. Restores the previously current layout context.
bool ui_hit_test(UISystem* ui, UIVec2 point);
// Whether a text field was edited in the previous frame (typed keys are not hotkeys then).
bool ui_text_input_active(const UISystem* ui);
// Hover and primary-button state for the open element; all zero when it is not hovered or there
// is no input.
UIHoverButtons ui_hover_buttons(const InputSnapshot* input);
// One frame of a drag on the open element.
void ui_drag_update(UIDrag* drag, const InputSnapshot* input);
// One frame of a slider whose knob is the open element; returns the new value.
f32 ui_slider_update(UISlider* slider, f32 min, f32 max, f32 track_length, f32 knob_size, const InputSnapshot* input);
