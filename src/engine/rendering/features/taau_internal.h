// The temporal upscaler's software frames (taau_passes.cpp), called by its frame entry.
#pragma once

#include "engine/rendering/features/taau.h"

bool taau_live(u64 handle);
// Every pipeline of the running software variant has compiled.
bool taau_software_ready(const TaauState* s);
GpuTexture taau_desktop_frame(TaauState* s, const TaauInput* in);
GpuTexture taau_mobile_frame(TaauState* s, const TaauInput* in);
