// Submesh vertex stream coding: each attribute quantised to a fixed bit width, put into the coding
// order of the renderer's corner-table traversal, predicted across neighbouring triangles
// (parallelogram) or from the previous vertex, and the wrapped residuals entropy-coded.
#pragma once

#include "lib/base/base_types.h"

struct Allocator;
struct MeshCornerTable;

// q = trunc((2^bits − 1) × clamp((x − low) / range, 0, 1) + 0.5); NaN gives 0; a range at or below
// 1e-7 maps everything to 0.
void mesh_stream_quantize(const f32* values, u32 count, u32 components, f32 low, f32 range, u32 bits, u32* out);
// Residuals of values already in coding order (ordered_count positions), wrapped to bits.
void mesh_stream_predict(const u32* values, u32 ordered_count, u32 components, u32 bits, const MeshCornerTable* table,
                         const u32* order, const i32* corner_of, i16* out);
// Quantises, permutes (vertex v to position order[v]), predicts and codes one stream into out
// (ans_encode_bound of vertex_count × components); the bytes written.
u64 mesh_stream_encode(const f32* values, u32 vertex_count, u32 components, f32 low, f32 range, u32 bits,
                       const u32* order, const i32* corner_of, u32 ordered_count, const MeshCornerTable* table, u8* out,
                       Allocator* scratch);
// The same bytes as mesh_stream_encode of a stream whose every vertex holds `value` (components
// floats; low 0, range 1), made without the stream: after the first vertex in coding order every
// prediction (the previous vertex, or a parallelogram of three equal values) is exact, so the
// residuals are the first vertex's quantised value and zeros.
u64 mesh_stream_encode_constant(const f32* value, u32 vertex_count, u32 components, u32 bits, u32 ordered_count,
                                u8* out, Allocator* scratch);
// 16-bit joints in plain vertex order as two coded byte planes (sizes first); the bytes written.
u64 mesh_joint_stream_encode_u16(const u16* joints, u32 vertex_count, u32 per_vertex, u8* out, Allocator* scratch);

// The attributes of one submesh in its final vertex order (null for an absent stream).
struct SubmeshVertexInput {
  u32 vertex_count;
  const f32* positions;  // 3 a vertex
  const f32* normals;    // 3
  const f32* tangents;   // 4
  const f32* uv0;        // 2
  const f32* uv1;        // 2
  const f32* colors;     // 4
  const u16* joints;     // 4
  const f32* weights;    // 4
  f32 aabb_min[3], aabb_max[3], uv_min[2], uv_extent[2];
};

// Worst-case size of the coded streams of a submesh.
u64 mesh_vertex_streams_bound(u32 vertex_count, bool skinned);

// The streams of a submesh, in the order they are stored.
enum : u32 {
  MESH_STREAM_POSITIONS = 0,
  MESH_STREAM_NORMALS,
  MESH_STREAM_TANGENTS,
  MESH_STREAM_UV0,
  MESH_STREAM_UV1,
  MESH_STREAM_COLORS,
  MESH_STREAM_JOINTS,
  MESH_STREAM_WEIGHTS,
  MESH_STREAM_KINDS
};

// What coding a submesh's streams one at a time needs: the input, the corner table, the coding
// order and the list of present streams. Each stream codes on its own (any lane), and the stored
// streams are the stream count, each stream's size (u32) and the streams in list order.
struct MeshStreamPlan {
  SubmeshVertexInput in;
  const MeshCornerTable* table;
  u32* order;
  i32* corner_of;
  u32 ordered;
  u32 stream_count;
  u32 flags;
  u8 kinds[MESH_STREAM_KINDS];  // the stream in each slot
};
// The coding order and the stream list (order arrays from `allocator`); *flags gains bit 2 when
// joints need 16 bits.
void mesh_vertex_streams_plan(const SubmeshVertexInput* in, const MeshCornerTable* table, u32* flags,
                              MeshStreamPlan* plan, Allocator* allocator);
// Worst-case size of one coded stream.
u64 mesh_vertex_stream_bound(u32 vertex_count, u32 kind);
// Codes one stream of the plan into out (mesh_vertex_stream_bound bytes); its size.
u64 mesh_vertex_stream_encode(const MeshStreamPlan* plan, u32 kind, u8* out, Allocator* scratch);
// Writes the stream table and every present stream; *flags gains bit 2 when joints need 16 bits.
u64 mesh_vertex_streams_encode(const SubmeshVertexInput* in, const MeshCornerTable* table, u32* flags, u8* out,
                               Allocator* scratch);
// Builds the renderer's corner table of the decoded index list and codes every stream into out
// (mesh_vertex_streams_bound bytes); false, with nothing written, when an index is not below the
// vertex count.
bool mesh_vertex_streams_write(const SubmeshVertexInput* in, const u16* indices, u32 index_count, u32* flags, u8* out,
                               u64* out_size, Allocator* scratch);
