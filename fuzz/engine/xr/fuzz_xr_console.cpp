// The XR console parsers on arbitrary text: a pose that parses is finite, with a unit
// orientation; a button name maps to at most one bit of the 15-bit set.
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "engine/xr/xr_openxr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char* text = (char*)malloc(size + 1);
  memcpy(text, data, size);
  text[size] = 0;
  XrPoseOverride pose;
  if (xr_parse_pose(text, &pose)) {
    f32 n = 0;
    for (u32 i = 0; i < 4; i++) n += pose.orientation[i] * pose.orientation[i];
    for (f32 v : pose.position)
      if (!isfinite(v)) abort();
    if (!(fabsf(n - 1.0f) < 1e-3f)) abort();
  }
  u32 bit = xr_button_bit((const char*)data, (u32)size);
  if ((bit & (bit - 1)) != 0 || bit > 0x4000) abort();
  free(text);
  return 0;
}
