// Submesh index coding: triangles reordered for a 16-entry vertex cache, vertices renumbered by
// first use, and the list written as a triangle index bitstream (header 0xE1, one code byte per
// triangle, extra bytes, the 16-byte auxiliary table) that the renderer's mesh reader decodes.
#pragma once

#include "lib/base/base_types.h"

struct Allocator;

// The auxiliary table that closes every encoded list.
extern const u8 MESH_INDEX_AUX_TABLE[16];

// Worst-case encoded size of a list of index_count indices.
static inline u64 mesh_index_encode_bound(u32 index_count) { return (u64)(index_count / 3) * 17 + 17; }

// Reorders the triangles in place for the vertex cache.
void mesh_optimize_vertex_cache(u16* indices, u32 index_count, u32 vertex_count, Allocator* scratch);
// Renumbers the vertices in order of first use: indices rewritten, remap[v] = new number of
// vertex v (0xFFFFFFFF for a vertex no index names); returns the number of referenced vertices.
u32 mesh_renumber_first_use(u16* indices, u32 index_count, u32 vertex_count, u32* remap);
// Encodes whole triangles into out (mesh_index_encode_bound bytes); returns the bytes written.
u64 mesh_index_encode(const u16* indices, u32 index_count, u8* out);
// Decodes an encoded list with the renderer's own reader (the writer checks its output through
// exactly what a load will see); false when the stream ends early.
bool import_index_decode(const u8* encoded, u64 size, u32 index_count, u16* out);
