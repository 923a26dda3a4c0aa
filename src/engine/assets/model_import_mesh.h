// Mesh primitive preparation of the model import: strips, fans and unindexed lists become indexed
// triangle lists; primitives without normals get flat normals, primitives that sample a normal
// texture without tangents get generated ones, and both are welded back into an indexed list.
#pragma once

#include "lib/base/base_types.h"

struct Allocator;
struct GltfDocument;
struct GltfPrimitive;

// One present vertex stream of a primitive, seen while vertices are unwelded and welded.
struct PrimitiveStream {
  u32* count;   // the primitive's component count of this stream
  void** data;  // the primitive's data pointer of this stream
  u32 element_size;
  u32 components;
};

// Every strip, fan and unindexed triangle list becomes an indexed triangle list; an incomplete
// trailing triangle is dropped. False (after an ERROR naming mesh and primitive) when a primitive
// holds an index at or past its vertex count: such a document is refused.
bool import_triangulate_primitives(GltfDocument* doc, const char* name, Allocator* allocator);
// Flat normals where missing, generated tangents where a normal texture needs them, then a weld.
void import_generate_normals_tangents(GltfDocument* doc, Allocator* allocator);
// The triangle list of a mode 4, 5 or 6 primitive as u32 indices (3 per triangle), or null.
u32* primitive_triangle_list(const GltfPrimitive* p, u32* out_count, Allocator* scratch);
// The present streams in fixed order (room for 8 + 3 × target_count entries).
u32 primitive_collect_streams(GltfPrimitive* p, PrimitiveStream* out);
// Welds an unindexed primitive (vertex i is corner i): equal vertices (all stream bytes equal)
// merge, and the primitive gets the index list.
void primitive_weld(GltfPrimitive* p, Allocator* allocator, Allocator* scratch);
// Stores a triangle list with 16-bit indices when the vertex count allows, else 32-bit.
void primitive_set_indices(GltfPrimitive* p, const u32* indices, u32 count, Allocator* allocator);
