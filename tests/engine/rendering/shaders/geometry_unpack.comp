#version 450
// Decodes every vertex of the uploaded submeshes through the packed-vertex include: t0 the pool's
// vertex buffer, t1 the vertex count, then one 20-word job per vertex (its submesh's layout and its first word), u0 32
// words of decoded fields per vertex.
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"

QX_BUFFER_RO(0) readonly buffer Vertices { uint words[]; } qx_vertices;
QX_BUFFER_RO(1) readonly buffer Jobs { uint words[]; } jobs;
QX_BUFFER_RW(0) buffer Out { uint words[]; } dst;

#define QX_VERTEX_WORD(i) qx_vertices.words[i]
#include "renderer/qx_packed_vertex.glsl"

layout(local_size_x = 64) in;

void main() {
  uint count = jobs.words[0];
  uint i = gl_GlobalInvocationID.x;
  if (i >= count) return;
  uint rec = 1u + i * 20u;
  QxPackedLayout L;
  L.stride = jobs.words[rec + 0u];
  L.joint_index_bits = jobs.words[rec + 1u];
  L.has_uv1 = jobs.words[rec + 2u];
  L.has_colors = jobs.words[rec + 3u];
  L.colors_f16 = jobs.words[rec + 4u];
  L.has_aux = jobs.words[rec + 5u];
  L.has_outline_normals = jobs.words[rec + 6u];
  L.pos_min = uintBitsToFloat(uvec3(jobs.words[rec + 7u], jobs.words[rec + 8u], jobs.words[rec + 9u]));
  L.pos_extent = uintBitsToFloat(uvec3(jobs.words[rec + 10u], jobs.words[rec + 11u], jobs.words[rec + 12u]));
  uint base = jobs.words[rec + 13u];
  L.uv_min = uintBitsToFloat(uvec2(jobs.words[rec + 14u], jobs.words[rec + 15u]));
  L.uv_extent = uintBitsToFloat(uvec2(jobs.words[rec + 16u], jobs.words[rec + 17u]));
  QxVertex v = qx_unpack_vertex(base, L);
  uint o = i * 32u;
  dst.words[o + 0u] = floatBitsToUint(v.position.x);
  dst.words[o + 1u] = floatBitsToUint(v.position.y);
  dst.words[o + 2u] = floatBitsToUint(v.position.z);
  dst.words[o + 3u] = floatBitsToUint(v.normal.x);
  dst.words[o + 4u] = floatBitsToUint(v.normal.y);
  dst.words[o + 5u] = floatBitsToUint(v.normal.z);
  for (uint c = 0u; c < 4u; c++) dst.words[o + 6u + c] = floatBitsToUint(v.tangent[c]);
  dst.words[o + 10u] = floatBitsToUint(v.uv.x);
  dst.words[o + 11u] = floatBitsToUint(v.uv.y);
  dst.words[o + 12u] = floatBitsToUint(v.uv1.x);
  dst.words[o + 13u] = floatBitsToUint(v.uv1.y);
  for (uint c = 0u; c < 4u; c++) dst.words[o + 14u + c] = floatBitsToUint(v.color[c]);
  dst.words[o + 18u] = v.aux;
  for (uint c = 0u; c < 3u; c++) dst.words[o + 19u + c] = floatBitsToUint(v.outline_normal[c]);
  for (uint c = 0u; c < 4u; c++) dst.words[o + 22u + c] = v.joints[c];
  for (uint c = 0u; c < 4u; c++) dst.words[o + 26u + c] = floatBitsToUint(v.weights[c]);
}
