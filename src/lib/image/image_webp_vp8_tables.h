// Constant tables of the VP8 decoder (image_webp_vp8_tables.cpp).
#pragma once

#include "lib/base/base_types.h"

extern const u8 vp8_coeff_probs0[4 * 8 * 3 * 11];
extern const u8 vp8_coeff_update_probs[4 * 8 * 3 * 11];
extern const u8 vp8_bmode_probs[10 * 10 * 9];
extern const u8 vp8_dc_table[128];
extern const u16 vp8_ac_table[128];
