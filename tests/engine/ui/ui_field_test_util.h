// Test helpers for text fields: a lane context (the paste buffer comes from its temp arena), an
// arena allocator for the field, scripted input snapshots and a measuring function of fixed
// advances (10 px for ASCII, 20 px for every other code point, plus the letter spacing).
#pragma once

#include <string.h>

#include <string>

#include "engine/input/input_events.h"
#include "engine/input/input_snapshot.h"
#include "engine/ui/ui_field.h"
#include "engine/ui/ui_internal.h"
#include "lib/base/base_utf8.h"
#include "os/core/os_thread_context.h"
#include "os/desktop/os_user_files.h"

static inline UITextDimensions field_test_measure(UITextSlice text, UITextConfig* config, void*) {
  f32 w = 0;
  for (u32 at = 0; at < (u32)text.length;) {
    u32 cp = 0;
    at += utf8_decode_at(text.chars, (u32)text.length, at, &cp);
    w += (cp < 0x80 ? 10.0f : 20.0f) + (config ? config->letter_spacing : 0.0f);
  }
  return UITextDimensions{w, 20, 15};
}

struct FieldEnv {
  ThreadContext ctx = {};
  Arena* arena = nullptr;
  Allocator alloc = {};
  UISystem ui = {};  // only the focus bookkeeping is used
  UIMeasureTextFunction saved_measure = nullptr;

  FieldEnv() {
    tctx_create(&ctx, 0, 1, nullptr, nullptr, 16u << 20, 64u << 10);
    tctx_set_current(&ctx);
    arena = arena_create(64u << 20, 0);
    arena_allocator(&alloc, arena);
    ui.tag = UI_SYSTEM_TAG;
    saved_measure = lay_measure_text_function();
    Lay_SetMeasureTextFunction(field_test_measure, nullptr);
  }
  ~FieldEnv() {
    Lay_SetMeasureTextFunction(saved_measure, nullptr);
    tctx_set_current(nullptr);
    arena_destroy(arena);
  }
  void init(UITextField* f, const char* text, i32 cursor = -1, u32 capacity = 0) {
    ui_text_field_init(f, &alloc, capacity);
    ui_text_field_set_text(f, text, (u32)strlen(text));
    if (cursor >= 0) f->cursor = cursor;
  }
};

static inline std::string field_text(const UITextField* f) { return std::string(f->text, (size_t)f->length); }

static inline std::string clipboard_text() {
  char buffer[256];
  u32 n = os_clipboard_get_text(buffer, sizeof(buffer));
  return std::string(buffer, n);
}

// One frame's input: keys held (down), keys pressed this frame (also down) and typed code points.
struct FieldInput {
  InputSnapshot s;
  FieldInput() { memset(&s, 0, sizeof(s)); }
  FieldInput& hold(u32 key) {
    s.keys[key].down = 1;
    return *this;
  }
  FieldInput& press(u32 key) {
    s.keys[key].down = s.keys[key].pressed = 1;
    return *this;
  }
  FieldInput& type(const char* utf8) {
    u32 len = (u32)strlen(utf8);
    for (u32 at = 0; at < len && s.char_count < INPUT_CHARS_MAX;) {
      u32 cp = 0;
      at += utf8_decode_at(utf8, len, at, &cp);
      s.chars[s.char_count++] = cp;
    }
    return *this;
  }
  const InputSnapshot* ptr() const { return &s; }
  FieldInput& ctrl() { return hold(QX_KEY_LEFT_CONTROL); }
  FieldInput& shift() { return hold(QX_KEY_LEFT_SHIFT); }
};

static inline u32 key_of(char letter) { return QX_KEY_A + (u32)(letter - 'A'); }
