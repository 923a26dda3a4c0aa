// SPIR-V reflection: one module's interface, read from its instruction stream without a
// compiler. The shader cook fills a cooked variant's binding tables from it.
#pragma once

#include "lib/base/base_arena.h"
#include "lib/base/base_types.h"

enum SpirvStage : u32 {
  SPIRV_STAGE_NONE = 0,
  SPIRV_STAGE_VERTEX = 1,
  SPIRV_STAGE_FRAGMENT = 2,
  SPIRV_STAGE_COMPUTE = 4,
};

enum SpirvResourceKind : u32 {
  SPIRV_UNIFORM_BLOCK = 0,
  SPIRV_STORAGE_BUFFER = 1,
  SPIRV_COMBINED_IMAGE = 2,  // sampler2D and the like
  SPIRV_SEPARATE_IMAGE = 3,  // texture2D and the like
  SPIRV_SEPARATE_SAMPLER = 4,
  SPIRV_STORAGE_IMAGE = 5,
  SPIRV_SUBPASS_INPUT = 6,
  SPIRV_PUSH_CONSTANT = 7,
};

// SPIR-V's image dimensions.
enum SpirvImageDim : u32 {
  SPIRV_DIM_1D = 0,
  SPIRV_DIM_2D = 1,
  SPIRV_DIM_3D = 2,
  SPIRV_DIM_CUBE = 3,
  SPIRV_DIM_RECT = 4,
  SPIRV_DIM_BUFFER = 5,
  SPIRV_DIM_SUBPASS = 6,
};

struct SpirvResource {
  u32 kind;  // SpirvResourceKind
  u32 set, binding;
  u32 block_size;      // blocks: the declared size (a trailing runtime array counts 0)
  u32 element_stride;  // storage buffers: the stride of the trailing runtime array, else the block size
  u32 array_size;      // 1 for one resource, n for an array of n, 0 for a runtime-sized array
  u32 readonly;        // storage buffers and images: every member (or the variable) is NonWritable
  u32 image_dim, image_depth, image_arrayed, image_multisampled;
  u32 used;  // a function of the module names it (declared by an include but never read: 0)
  const char* name;           // the block's type name for blocks, else the variable's name ("" when none)
  const char* variable_name;  // the variable's own name ("" when none)
};

// A stage input or output with a location.
struct SpirvInterfaceVar {
  u32 location;
  u32 components;  // 1 to 4 (a matrix or array counts its first column or element)
  u32 is_integer;
  const char* name;
};

struct SpirvReflection {
  u32 stage;  // SpirvStage of the first entry point
  const char* entry_name;
  u32 local_size[3];  // compute: LocalSize or LocalSizeId constants
  SpirvResource* resources;
  u32 resource_count;
  SpirvInterfaceVar* inputs;
  u32 input_count;
  SpirvInterfaceVar* outputs;
  u32 output_count;
  u32 uses_view_index;     // an input decorated ViewIndex
  u32 uses_base_instance;  // an input decorated BaseInstance
};

// Reads a module of `word_count` words; arrays and names come from the allocator. False (and
// `out` zeroed) for anything that is not a well-formed module: a bad header, an instruction past
// the end, an id past the bound, a type loop.
bool spirv_reflect(const u32* words, u64 word_count, Allocator* allocator, SpirvReflection* out);
