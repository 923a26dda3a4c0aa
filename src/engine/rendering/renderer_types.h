// The renderer's shared enumerations and limits (phases, resources, output and render modes,
// quality levels) and its small value records: the growable list header and the linear colour.
#pragma once

#include "lib/base/base_arena.h"
#include "lib/base/base_types.h"

// ---------------------------------------------------------------------------------------------
// Enumerations

enum RendererOutputMode : u32 { RENDERER_OUTPUT_FULL = 0, RENDERER_OUTPUT_TILE = 1, RENDERER_OUTPUT_DIRECT = 2 };
enum RendererRenderMode : u32 { RENDERER_MODE_FORWARD = 0, RENDERER_MODE_GBUFFER = 1, RENDERER_MODE_TAAU = 2 };
enum RendererAlphaCoverage : u32 { RENDERER_ALPHA_COVERAGE_HW = 1, RENDERER_ALPHA_COVERAGE_MASK = 2 };
enum RendererQuality : u32 {
  RENDERER_QUALITY_LOW = 0,
  RENDERER_QUALITY_MEDIUM = 1,
  RENDERER_QUALITY_HIGH = 2,
  RENDERER_QUALITY_ULTRA = 3,
  RENDERER_QUALITY_COUNT = 4,
};

enum RendererPhase : u32 {
  RENDERER_PHASE_SHADOW = 0,
  RENDERER_PHASE_HDR_OPAQUE = 1,
  RENDERER_PHASE_BEFORE_TRANSPARENT = 2,
  RENDERER_PHASE_HDR_TRANSPARENT = 3,
  RENDERER_PHASE_AFTER_RESOLVE = 4,
  RENDERER_PHASE_OVERLAY = 5,
  RENDERER_PHASE_DEPTH_PREPASS = 6,
  RENDERER_PHASE_AFTER_SHADOWS = 7,
  RENDERER_PHASE_AFTER_DEPTH_PREPASS = 8,
  RENDERER_PHASE_BEFORE_RESOLVE = 9,
  RENDERER_PHASE_BEFORE_SHADOWS = 10,
  RENDERER_PHASE_HDR_BACKGROUND = 11,
  RENDERER_PHASE_MOTION = 12,
  RENDERER_PHASE_COUNT = 13,
};

// What a feature reads and writes. Image bits (0x4F) are screen images a pipeline maps onto its
// targets; pass-written bits (0xA0) are produced by passes of the pipeline itself. A feature that
// reads RENDERER_RESOURCE_DEPTH_R32F asks for the frame's R32F copy of the scene depth (made by
// the FULL pass table, once a frame, at the first phase such a feature records).
enum RendererResource : u32 {
  RENDERER_RESOURCE_SCENE_DEPTH = 1u << 0,
  RENDERER_RESOURCE_SCENE_NORMALS = 1u << 1,
  RENDERER_RESOURCE_SCENE_SECOND_COLOR = 1u << 2,
  RENDERER_RESOURCE_HDR_COLOR = 1u << 3,
  RENDERER_RESOURCE_POST_COLOR = 1u << 4,
  RENDERER_RESOURCE_SHADOW_MAPS = 1u << 5,
  RENDERER_RESOURCE_CUSTOM_IMAGE = 1u << 6,
  RENDERER_RESOURCE_SHADOW_SETUP = 1u << 7,
  RENDERER_RESOURCE_DEPTH_R32F = 1u << 8,
};
static constexpr u32 RENDERER_RESOURCE_IMAGE_MASK = 0x4F;
static constexpr u32 RENDERER_RESOURCE_PASS_WRITTEN_MASK = 0xA0;

enum RendererSampleCountStep : u32 {
  RENDERER_SAMPLE_COUNT_PREPARE = 0,
  RENDERER_SAMPLE_COUNT_COMMIT = 1,
  RENDERER_SAMPLE_COUNT_CANCEL = 2,
};

enum RendererPassKind : u32 { RENDERER_PASS_RENDER = 0, RENDERER_PASS_OPEN = 1 };

static constexpr u32 RENDERER_MAX_TARGETS = 32;
static constexpr u32 RENDERER_MAX_PASSES = 32;
static constexpr u32 RENDERER_MAX_FEATURE_OUTPUTS = 16;
static constexpr u32 RENDERER_MAX_FEATURE_BUFFERS = 8;
static constexpr u32 RENDERER_MAX_REQUIRED_PIPELINES = 16;
static constexpr u8 RENDERER_NONE = 255;
static constexpr u8 RENDERER_DEPTH_ATTACHMENT = 254;

// A growable array header: the items live in the owner's memory.
template <typename T>
struct RendererList {
  u32 capacity, count, maximum;  // maximum 0: none
  T* items;
  Allocator* allocator;
};

struct ColorF32 {
  f32 r, g, b, a;
};
