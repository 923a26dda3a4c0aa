// The standard surface's switched-off blocks from the feature inputs (the tests are the program's
// own: render_features/*.glsl and standard_surface.frag).
#include "engine/rendering/renderer_surface_features.h"

#include <string.h>

#include "engine/rendering/renderer_scene.h"

// Looks the block up by exact name and reads its 32-bit word at index `word`. An unknown name or a
// word past the member's size gives 0, which a slot test takes for slot 0, not for "no slot".
static u32 member_word(const u8* lighting, const char* member, u32 word) {
  for (const RendererLightingMember& m : renderer_lighting_members) {
    if (strcmp(m.name, member) != 0) continue;
    u32 v = 0;
    if (word * 4 + 4 <= m.size) memcpy(&v, lighting + m.offset + word * 4, 4);
    return v;
  }
  return 0;
}

u32 renderer_surface_lighting_off(const u8* lighting) {
  u32 off = 0;
  if (!member_word(lighting, "_QxDecals", 2) || !member_word(lighting, "_QxDecals", 3) || !member_word(lighting, "_QxDecals", 5))
    off |= RENDERER_SURFACE_DECALS;
  // Word 7 packs two answers: 0x80000000 switches the clusters block off yet keeps rect lights on.
  if (!(member_word(lighting, "_QxClusters", 7) & 0xFFFFu)) off |= RENDERER_SURFACE_CLUSTERS;
  if (!(member_word(lighting, "_QxClusters", 7) >> 31)) off |= RENDERER_SURFACE_RECT_LIGHTS;
  // The slot is stored plus one so that 0 can mean "none": slot 5 adds 6 << 16, and the highest,
  // 69, adds 70, which fits the eight bits.
  if (!member_word(lighting, "_QxShadowInput", 86)) off |= RENDERER_SURFACE_SHADOW;
  else if (member_word(lighting, "_QxShadowInput", 87) < RENDERER_SURFACE_BINDLESS_SLOTS)
    off |= (member_word(lighting, "_QxShadowInput", 87) + 1u) << RENDERER_SURFACE_SHADOW_SLOT_SHIFT;
  if (member_word(lighting, "_QxCloudShadow", 3) != 1) off |= RENDERER_SURFACE_CLOUD_SHADOW;
  if (member_word(lighting, "_QxAoInput", 0) >= RENDERER_SURFACE_BINDLESS_SLOTS) off |= RENDERER_SURFACE_AO;
  if (!member_word(lighting, "_QxReflectionInput", 0) || member_word(lighting, "_QxReflectionInput", 1) >= RENDERER_SURFACE_BINDLESS_SLOTS)
    off |= RENDERER_SURFACE_REFLECTIONS;
  // A cube word such as 20 is neither all ones nor below 16, so the block stays on with its slot
  // field left 0.
  if (member_word(lighting, "_QxAmbientInput", 0) == 0xFFFFFFFFu && member_word(lighting, "_QxAmbientInput", 3) != 1)
    off |= RENDERER_SURFACE_ENVIRONMENT;
  if (member_word(lighting, "_QxAmbientInput", 3) == 1) off |= RENDERER_SURFACE_ENVIRONMENT_DIFFUSE_CUBE;
  // Slot 15 is stored as 16, which is why the field needs five bits.
  if (member_word(lighting, "_QxAmbientInput", 0) < RENDERER_SURFACE_BINDLESS_CUBE_SLOTS)
    off |= (member_word(lighting, "_QxAmbientInput", 0) + 1u) << RENDERER_SURFACE_CUBE_SLOT_SHIFT;
  if (!member_word(lighting, "_QxFogInput", 6)) off |= RENDERER_SURFACE_FOG;
  if (member_word(lighting, "_QxAerialPerspective", 3) != 1) off |= RENDERER_SURFACE_AERIAL;
  return off;
}

u32 renderer_surface_probes_off(const u8* probes) {
  u32 count = 0, atlas = 0;
  memcpy(&count, probes, 4);
  memcpy(&atlas, probes + 4, 4);
  return count == 0 || atlas >= RENDERER_SURFACE_BINDLESS_SLOTS ? (u32)RENDERER_SURFACE_PROBES : 0u;
}

// Zero, negative and NaN sizes all fail the comparison and set the bit.
u32 renderer_surface_pcss_off(const u8* pcss) {
  f32 light_size = 0;
  memcpy(&light_size, pcss + 64, 4);
  return light_size > 0.0f ? 0u : (u32)RENDERER_SURFACE_SOFT_SHADOW;
}

u32 renderer_surface_light_rows_off(const u8* rows) {
  u32 held = 0;
  memcpy(&held, rows, 4);
  return held ? (u32)RENDERER_SURFACE_LIGHT_ROWS_BUFFER : 0u;
}

// Eight zero bytes read as a probe count of 0, which sets the probes bit although atlas slot 0 is
// in range.
u32 renderer_surface_neutral_off(const u8* lighting) {
  static const u8 no_probes[8] = {};
  return renderer_surface_lighting_off(lighting) | renderer_surface_probes_off(no_probes);
}
