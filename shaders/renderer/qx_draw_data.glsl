// The per-instance draw data: one 16-word record per submesh instance slot (std430), and its
// fields unpacked. Include after qx_bindings.glsl; define QX_DRAW_DATA_SLOT to the read-only
// buffer slot of the draw-data buffer (0 when not defined).
#ifndef QX_DRAW_DATA_GLSL
#define QX_DRAW_DATA_GLSL

#ifndef QX_DRAW_DATA_SLOT
#define QX_DRAW_DATA_SLOT 0
#endif

struct QxDrawDataRaw {
  uint vertex_base;      // words into the vertex buffer
  uint vertex_stride;    // words per vertex
  uint material_offset;  // words into the material buffer
  uint palette_offset;   // first bone matrix; 0xFFFFFFFF: none
  float box_min_x, box_min_y, box_min_z;
  float box_extent_x, box_extent_y, box_extent_z;
  uint uv_min;           // two halves, x low
  uint uv_extent;
  uint blendshape_data;  // 0xFFFFFFFF: none
  uint blendshape_weights;
  uint flags;            // bits 0-5 vertex layout, 8-10 LOD, 23 projection override
  uint transform_offset; // first word of the transform record
};

QX_BUFFER_RO(QX_DRAW_DATA_SLOT) readonly buffer QxDrawDataBuffer { QxDrawDataRaw qx_draw_data[]; };

struct QxDrawData {
  uint vertex_base, vertex_stride, material_offset, palette_offset;
  vec3 box_min, box_extent;
  vec2 uv_min, uv_extent;
  uint blendshape_data, blendshape_weights;
  uint layout_bits, lod, projection_override;
  uint transform_offset;
};

// Vertex layout bits.
const uint QX_LAYOUT_JOINTS16 = 1u, QX_LAYOUT_UV1 = 2u, QX_LAYOUT_COLORS = 4u, QX_LAYOUT_COLORS_F16 = 8u,
           QX_LAYOUT_AUX = 16u, QX_LAYOUT_OUTLINE_NORMALS = 32u;

QxDrawData qx_draw_data_read(uint slot) {
  QxDrawDataRaw r = qx_draw_data[slot];
  QxDrawData d;
  d.vertex_base = r.vertex_base;
  d.vertex_stride = r.vertex_stride;
  d.material_offset = r.material_offset;
  d.palette_offset = r.palette_offset;
  d.box_min = vec3(r.box_min_x, r.box_min_y, r.box_min_z);
  d.box_extent = vec3(r.box_extent_x, r.box_extent_y, r.box_extent_z);
  d.uv_min = unpackHalf2x16(r.uv_min);
  d.uv_extent = unpackHalf2x16(r.uv_extent);
  d.blendshape_data = r.blendshape_data;
  d.blendshape_weights = r.blendshape_weights;
  d.layout_bits = r.flags & 63u;
  d.lod = (r.flags >> 8u) & 7u;
  d.projection_override = (r.flags >> 23u) & 1u;
  d.transform_offset = r.transform_offset;
  return d;
}

#endif
