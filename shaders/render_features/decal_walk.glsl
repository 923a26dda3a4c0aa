// The decal walk of forward shading: the decals whose boxes hold the surface point paint their
// colour (the albedo texel x the record's linear colour, its alpha as coverage) over the
// surface's base colour, the highest priority on top. Coverage fades along the projection axis
// (the box's z, which runs -1..1 through the box): by (1 - |z|)^upper fade on the +z half and
// (1 - |z|)^lower fade on the -z half (0: no fade); and with a normal fade f above 0, by
// smoothstep(f, 1, (cos a + 1) / 2), a the angle between the surface's face and the box's +z
// axis, so that a decal leaves the sides of what it is projected on. The pixel's tile and view select the
// tile's near-to-far mask (it serves every surface, blended ones included, which the depth
// prepass may not have seen); the walk runs over the union of the masks of the subgroup, so the
// record, and with it the texture slot, is the same in every invocation (drivers without
// non-uniform indexing of the bindless array).
#ifndef DECAL_WALK_GLSL
#define DECAL_WALK_GLSL

#extension GL_KHR_shader_subgroup_arithmetic : require
#extension GL_KHR_shader_subgroup_ballot : require

struct QxDecalRecord {
  vec4 rows[3];
  uvec4 packed_data;  // slots and layers, colour RGBA8, fades, emission and high slot bits
};
QX_BUFFER_RO(10) readonly buffer _DecalRecords { QxDecalRecord records[]; } qx_decal_records;
QX_BUFFER_RO(11) readonly buffer _DecalImages { uint slots[]; } qx_decal_images;
QX_BUFFER_RO(12) readonly buffer _DecalBitmask { uint words[]; } qx_decal_bitmask;

uint decals_word(uint i) { return qx_lighting._QxDecals.words[i >> 2][i & 3u]; }

// Base colour after the decals at world point p; dpdx and dpdy are p's screen derivatives
// (taken in uniform control flow).
vec3 decals_apply(vec3 base, vec3 p, vec3 dpdx, vec3 dpdy) {
  uint words = decals_word(2u), count = decals_word(3u), tile_size = decals_word(5u);
  uint tiles_x = decals_word(0u), tiles_y = decals_word(1u);
  if (count == 0u || words == 0u || tile_size == 0u) return base;
  uvec2 tile = min(uvec2(gl_FragCoord.xy) / tile_size, uvec2(tiles_x - 1u, tiles_y - 1u));
  uint tiles = tiles_x * tiles_y;
#ifdef QX_MULTIVIEW
  uint view_base = decals_word(4u) * gl_ViewIndex;
#else
  uint view_base = 0u;
#endif
  uint mask_base = view_base + tiles * words + (tile.x + tile.y * tiles_x) * words;
  // The face's normal, toward the viewer (the point's derivatives span the face).
  vec3 face = cross(dpdx, dpdy);
  face = dot(face, face) > 1e-30 ? normalize(face) : vec3(0.0);
  if (dot(face, QX_SCENE.camera_pos - p) < 0.0) face = -face;
  vec3 paint = vec3(0.0);
  float keep = 1.0;  // the part of the surface no decal covered yet
  for (uint w = 0u; w < words; w++) {
    uint bits = subgroupOr(qx_decal_bitmask.words[mask_base + w]);
    while (bits != 0u) {
      uint bit = uint(findLSB(bits));
      bits &= bits - 1u;
      QxDecalRecord rec = qx_decal_records.records[w * 32u + bit];
      vec3 q = vec3(dot(rec.rows[0].xyz, p) + rec.rows[0].w, dot(rec.rows[1].xyz, p) + rec.rows[1].w,
                    dot(rec.rows[2].xyz, p) + rec.rows[2].w);
      bool inside = all(lessThanEqual(abs(q), vec3(1.0)));
      vec4 fades = unpackUnorm4x8(rec.packed_data.z);  // upper / 8, lower / 8, normal fade, normal strength
      float exponent = 8.0 * (q.z >= 0.0 ? fades.x : fades.y);
      float fade = exponent > 0.0 ? pow(max(1.0 - abs(q.z), 0.0), exponent) : 1.0;
      if (fades.z > 0.0) {
        vec3 axis = rec.rows[2].xyz / max(length(rec.rows[2].xyz), 1e-8);
        fade *= smoothstep(fades.z, 1.0, dot(face, axis) * 0.5 + 0.5);
      }
      // The box's x and y axes span the texture (u right, v down), z projects.
      vec2 uv = vec2(q.x, -q.y) * 0.5 + 0.5;
      vec2 du = vec2(dot(rec.rows[0].xyz, dpdx), -dot(rec.rows[1].xyz, dpdx)) * 0.5;
      vec2 dv = vec2(dot(rec.rows[0].xyz, dpdy), -dot(rec.rows[1].xyz, dpdy)) * 0.5;
      uint slot = (rec.packed_data.x & 0xFFu) | ((rec.packed_data.w >> 16u) & 0x1Fu) << 8u;
      // Every invocation samples (the slot is uniform); the texel counts only inside the box.
      // The bindless index taken from one invocation: lavapipe picks an image per invocation group,
      // and along a triangle's edge (partly covered quads) it read another image than the slot's.
      uint image = subgroupBroadcastFirst(slot != 8191u ? qx_decal_images.slots[slot] : 0u);
      vec4 texel = slot != 8191u ? qx_sample_2d_grad(image, 1u, uv, du, dv) : vec4(1.0);
      if (!inside) continue;
      vec4 c = unpackUnorm4x8(rec.packed_data.y) * texel;
      c.a *= fade;
      paint += keep * c.a * c.rgb;
      keep *= 1.0 - c.a;
    }
  }
  return base * keep + paint;
}

#endif
