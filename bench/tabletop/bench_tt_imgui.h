// Dear ImGui made ready once in a bench program: a context with no settings file and its default
// font atlas built, so that the timed frames are the widgets' work alone.
#pragma once

#include <imgui.h>

inline void bench_imgui_ready() {
  static bool ready = false;
  if (ready) return;
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  unsigned char* pixels;
  int w, h;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  ready = true;
}
