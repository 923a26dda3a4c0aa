// Animation import: documents that animate plain nodes without a skin are merged into one skinned
// mesh over a synthesized joint list, constant non-uniform node scale is baked into the bind pose,
// and animated non-uniform scale (which joint poses cannot carry) keeps the model static.
#pragma once

#include "lib/base/base_types.h"

struct Allocator;
struct GltfDocument;

// True when the document was turned into a skinned one (keyframes are loaded from allocator).
bool import_node_animation_to_skin(GltfDocument* doc, const char* name, Allocator* allocator);
// The first node whose scale channel is both non-uniform and changing.
bool import_find_animated_nonuniform_scale(GltfDocument* doc, u32* out_node);
// True when every scale key of the node is one non-uniform value (keyframes must be loaded).
bool import_constant_nonuniform_scale(const GltfDocument* doc, u32 node, f32 out_scale[3]);
