// Random play of pyramid solitaire over a range of deals, traced for the independent model in
// pyramid_model.py (its docstring gives the trace's lines and the random player), and the model's
// verdict on the trace. Shared by the test (a few hundred deals) and the benchmark program (10,000).
#pragma once

#include "tabletop/tt_pyramid.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

// Plays deals first..last at random and appends the trace to `out`. False when the stock refuses a
// draw the game offered.
inline bool tt_pyramid_trace_random_play(u32 first, u32 last, std::string* out) {
  char line[320];
  for (u32 seed = first; seed <= last; ++seed) {
    TtPyramidGame g = {};
    tt_pyramid_deal(&g, seed);
    *out += "deal " + std::to_string(seed);
    for (u32 p = 0; p < TT_PYRAMID_CARDS; ++p) *out += " " + std::to_string(g.deck[p]);
    *out += "\n";
    u32 lcg = seed;
    for (u32 step = 0; step < 400; ++step) {
      u64 free = 0;
      u32 choices[53], n = 0;
      for (u32 p = 0; p < TT_PYRAMID_CARDS; ++p)
        if (tt_pyramid_card_free(&g, p)) free |= 1ull << p, choices[n++] = p;
      if (!tt_pyramid_moves_remain(&g)) {
        snprintf(line, sizeof line, "step %llx 0 -\n", (unsigned long long)free);
        *out += line;
        break;
      }
      if (g.drawn < TT_PYRAMID_STOCK) choices[n++] = 52;
      lcg = lcg * 1664525u + 1013904223u;
      const u32 choice = choices[(lcg >> 8) % n];
      if (choice == 52) {
        if (!tt_pyramid_draw(&g)) return false;
        snprintf(line, sizeof line, "step %llx 1 d\n", (unsigned long long)free);
      } else {
        tt_pyramid_activate(&g, choice);
        snprintf(line, sizeof line, "step %llx 1 %u\n", (unsigned long long)free, choice);
      }
      *out += line;
    }
  }
  return true;
}

// Runs the model script on the trace; returns its first output line ("ok <games> <steps>" or the
// first difference), empty when it could not run.
inline std::string tt_pyramid_trace_verdict(const std::string& model_script, const std::string& trace) {
  char path[] = "/tmp/tt_pyramid_traceXXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "";
  const bool written = write(fd, trace.data(), trace.size()) == (ssize_t)trace.size();
  close(fd);
  std::string verdict;
  if (written) {
    const std::string command = "/usr/bin/python3 " + model_script + " " + path;
    FILE* p = popen(command.c_str(), "r");
    char out[512] = {};
    const size_t got = p ? fread(out, 1, sizeof out - 1, p) : 0;
    out[got] = 0;
    if (p) pclose(p);
    verdict = out;
    const size_t end = verdict.find('\n');
    if (end != std::string::npos) verdict.resize(end);
  }
  unlink(path);
  return verdict;
}
