// The standard surface's optional blocks a frame leaves without effect: each bit names a block
// of the lit surface program (shaders/renderer/standard_surface.frag) whose feature input says
// it changes nothing this frame, judged by the same words the program tests. The mask is the
// program constant the surface pipelines draw with (gpu_set_program_constant), so the blocks of
// switched-off features are compiled out of the variant that draws instead of being skipped at
// run time (a software rasterizer runs both sides of every branch).
#pragma once

#include "lib/base/base_types.h"

enum RendererSurfaceFeature : u32 {
  RENDERER_SURFACE_DECALS = 1u << 0,        // _QxDecals: no visible decal (word 2, 3 or 5 is 0)
  RENDERER_SURFACE_CLUSTERS = 1u << 1,      // _QxClusters: no light words (word 7 is 0)
  RENDERER_SURFACE_SHADOW = 1u << 2,        // _QxShadowInput: no cascade (word 86 is 0)
  RENDERER_SURFACE_CLOUD_SHADOW = 1u << 3,  // _QxCloudShadow: not on (word 3 is not 1)
  RENDERER_SURFACE_AO = 1u << 4,            // _QxAoInput: no result slot (word 0 past the slots)
  RENDERER_SURFACE_REFLECTIONS = 1u << 5,   // _QxReflectionInput: not valid or no slot
  RENDERER_SURFACE_PROBES = 1u << 6,        // _QxProbes: no probe or no atlas slot
  RENDERER_SURFACE_ENVIRONMENT = 1u << 7,   // _QxAmbientInput: no prefiltered cube and no sky SH
  RENDERER_SURFACE_FOG = 1u << 8,           // _QxFogInput: mode 0
  RENDERER_SURFACE_AERIAL = 1u << 9,        // _QxAerialPerspective: not on (word 3 is not 1)
  RENDERER_SURFACE_RECT_LIGHTS = 1u << 10,  // _QxClusters: no rect light (bit 31 of word 7 is 0)
  RENDERER_SURFACE_SOFT_SHADOW = 1u << 11,  // _QxShadowPcss: no light size (the float at byte 64 is not above 0)
  // _QxAmbientInput: the sky's SH gives the environment's diffuse term (word 3 is 1), so its cube
  // path is not taken.
  RENDERER_SURFACE_ENVIRONMENT_DIFFUSE_CUBE = 1u << 12,
  // _ClusterLightRows: the uniform block holds the light rows (word 0 is not 0), so the rows'
  // storage buffer is not read.
  RENDERER_SURFACE_LIGHT_ROWS_BUFFER = 1u << 13,
};

// Bits 16-23 of the program constant: the shadow atlas's bindless slot + 1 while the shadow block
// is on (word 87 of _QxShadowInput, when it names a slot), so that the program reads the atlas
// through a fixed slot; 0 leaves the program to take the slot from the block.
static constexpr u32 RENDERER_SURFACE_SHADOW_SLOT_SHIFT = 16;

// Bits 24-28: the environment's prefiltered cube slot + 1 while the block names one (word 0 of
// _QxAmbientInput below RENDERER_SURFACE_BINDLESS_CUBE_SLOTS), so that the program samples the
// cube through a fixed slot; 0 leaves the program to take the slot from the block.
static constexpr u32 RENDERER_SURFACE_CUBE_SLOT_SHIFT = 24;
static constexpr u32 RENDERER_SURFACE_BINDLESS_CUBE_SLOTS = 16;

// The programs' bindless 2D slot count (QX_BINDLESS_SLOTS of qx_bindings.glsl): a slot word at or
// past it names no texture.
static constexpr u32 RENDERER_SURFACE_BINDLESS_SLOTS = 70;

// The bits of the features of the _QxLighting bytes (RENDERER_QX_LIGHTING_SIZE) that are off, and
// the shadow atlas's and the environment cube's slot fields.
u32 renderer_surface_lighting_off(const u8* lighting);
// RENDERER_SURFACE_PROBES when the _QxProbes bytes (at least its first 8) hold no probe to read.
u32 renderer_surface_probes_off(const u8* probes);
// RENDERER_SURFACE_SOFT_SHADOW when the _QxShadowPcss bytes (at least its first 68) give the sun
// no light size, so that the kernel filters the shadow.
u32 renderer_surface_pcss_off(const u8* pcss);
// RENDERER_SURFACE_LIGHT_ROWS_BUFFER when the _ClusterLightRows bytes (at least its first 4) say
// the block holds the light rows.
u32 renderer_surface_light_rows_off(const u8* rows);
// The mask a lit pipeline draws with while no feature has set its inputs: the bits of the
// _QxLighting bytes and RENDERER_SURFACE_PROBES (the neutral _QxProbes block holds no probe).
u32 renderer_surface_neutral_off(const u8* lighting);
