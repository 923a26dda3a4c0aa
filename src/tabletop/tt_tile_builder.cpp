// The tile builder's names.
#include "tabletop/tt_tile_builder.h"

namespace {
// Turns the biome and base numbers of the builder's settings into names; each table's order must
// match those numbers, and out-of-range numbers give null.
const char* const kBiomes[7] = {"Desert", "Highlands", "8-Bit", "Fantasy Forest", "Frozen Tundra", "Muddy Battlefield", "Common"};
const char* const kBases[TT_TILE_BASES] = {"Single-Hex", "Liquid-Tile", "15-Hex", "24-Hex"};
}  // namespace

const char* tt_tile_biome_name(u32 biome) { return biome < 7 ? kBiomes[biome] : nullptr; }
const char* tt_tile_base_name(u32 base) { return base < TT_TILE_BASES ? kBases[base] : nullptr; }
