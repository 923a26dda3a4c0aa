// Depth of field: the 160-byte parameter block shared by the confusion, downsample, blur,
// post-filter, combine and copy programs, and the tile list helpers. Confusion values are signed
// radii in half-resolution pixels (negative in front of the focus); one tile is 8 x 8 full pixels,
// 4 x 4 half pixels.
QX_UNIFORM(0) uniform _DofParams {
  vec2 full_size;
  vec2 half_size;
  vec2 full_rcp;
  vec2 half_rcp;
  vec2 tiles;
  vec2 tiles_rcp;
  float coc_scale;
  float coc_bias;
  float max_radius;
  float mode;
  float range_start;
  float range_end;
  float range_radius;
  float pad76;
  float proj32;
  float proj22;
  vec2 render_scale;
  float blades;
  float blade_straightness;
  float blade_rotation;
  float blade_cos;
  float rings;
  uint debug_view;
  uint color_mips;
  float max_radius2;
  vec2 frame_scale;
  uint pad136, pad140;
  uint view_index;
  uint pad148, pad152, pad156;
} dof;

// A tile list entry {x | y << 16, 0}: its tile.
ivec2 dof_entry_tile(uint entry) { return ivec2(int(entry & 0xFFFFu), int(entry >> 16)); }
