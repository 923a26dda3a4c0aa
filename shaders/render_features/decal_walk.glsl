// The decal walk of forward shading: the decals whose boxes hold the surface point paint their
// colour (the albedo texel x the record's linear colour, its alpha as coverage) over the
// surface's base colour, their ORM and normal texels over its occlusion, roughness, metalness and
// normal, and add their emission, the highest priority on top. Coverage fades along the projection axis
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

// What the decals over a surface point leave: each layer of the surface (albedo, ORM, normal) is
// kept by `keep` and gets `paint` added, front decal first; emission adds up.
struct DecalSurface {
  vec3 albedo;  // premultiplied paint of the albedo
  float albedo_keep;
  vec3 orm;  // occlusion, roughness, metalness paint
  float orm_keep;
  vec3 normal;  // world-space normal paint
  float normal_keep;
  vec3 emission;  // linear, before exposure
};

uint decal_slot(QxDecalRecord rec, uint kind) {
  return ((rec.packed_data.x >> (8u * kind)) & 0xFFu) | ((rec.packed_data.w >> (16u + 5u * kind)) & 0x1Fu) << 8u;
}

// One decal's paint over surface point p of a surface taking the decal layers `layers` (the
// record, and so its texture slots, is the same in every invocation of the subgroup). A decal
// whose layers share no bit with the surface's leaves it alone.
void decal_paint(inout DecalSurface o, QxDecalRecord rec, vec3 p, vec3 dpdx, vec3 dpdy, vec3 face, uint layers) {
  vec3 q = vec3(dot(rec.rows[0].xyz, p) + rec.rows[0].w, dot(rec.rows[1].xyz, p) + rec.rows[1].w,
                dot(rec.rows[2].xyz, p) + rec.rows[2].w);
  bool inside = all(lessThanEqual(abs(q), vec3(1.0)));
  vec4 fades = unpackUnorm4x8(rec.packed_data.z);  // upper / 8, lower / 8, normal fade, normal strength
  float exponent = 8.0 * (q.z >= 0.0 ? fades.x : fades.y);
  float fade = exponent > 0.0 ? pow(max(1.0 - abs(q.z), 0.0), exponent) : 1.0;
  vec3 axis = rec.rows[2].xyz / max(length(rec.rows[2].xyz), 1e-8);
  if (fades.z > 0.0) fade *= smoothstep(fades.z, 1.0, dot(face, axis) * 0.5 + 0.5);
  // The box's x and y axes span the texture (u right, v down), z projects.
  vec2 uv = vec2(q.x, -q.y) * 0.5 + 0.5;
  vec2 du = vec2(dot(rec.rows[0].xyz, dpdx), -dot(rec.rows[1].xyz, dpdx)) * 0.5;
  vec2 dv = vec2(dot(rec.rows[0].xyz, dpdy), -dot(rec.rows[1].xyz, dpdy)) * 0.5;
  // Albedo, normal and ORM texels through one sampling site (a driver that filters in the
  // program builds one branch over the bindless slots per site). Every invocation samples (the
  // slot is uniform); the bindless index is taken from one invocation of the subgroup
  // (lavapipe picks an image per invocation group, and along a triangle's edge, in partly
  // covered quads, it read another image than the slot's). Texels count only inside the box.
  vec4 texels[3];
  for (uint k = 0u; k < 3u; k++) {
    uint slot = decal_slot(rec, k);
    uint image = subgroupBroadcastFirst(slot != 8191u ? qx_decal_images.slots[slot] : 0u);
    texels[k] = slot != 8191u ? qx_sample_2d_grad(image, 1u, uv, du, dv) : vec4(-1.0);
  }
  if (!inside || ((rec.packed_data.x >> 24u) & layers) == 0u) return;
  // The albedo texel's alpha masks every map; the colour's alpha only the albedo.
  float mask = (texels[0].a >= 0.0 ? texels[0].a : 1.0) * fade;
  vec4 c = unpackUnorm4x8(rec.packed_data.y) * (texels[0].a >= 0.0 ? vec4(texels[0].rgb, 1.0) : vec4(1.0));
  float cover = c.a * mask;
  o.albedo += o.albedo_keep * cover * c.rgb;
  o.albedo_keep *= 1.0 - cover;
  float emission = unpackHalf2x16(rec.packed_data.w).x * 1024.0;  // bytes 60-61
  o.emission += cover * c.rgb * emission;
  if (texels[2].a >= 0.0) {
    o.orm += o.orm_keep * mask * texels[2].rgb;
    o.orm_keep *= 1.0 - mask;
  }
  if (texels[1].a >= 0.0) {
    vec2 nxy = clamp((texels[1].rg * 255.0 - 128.0) / 127.0, -1.0, 1.0);
    vec3 tx = rec.rows[0].xyz / max(length(rec.rows[0].xyz), 1e-8);
    vec3 ty = -rec.rows[1].xyz / max(length(rec.rows[1].xyz), 1e-8);
    vec3 nd = normalize(tx * nxy.x + ty * nxy.y + axis * sqrt(max(0.0, 1.0 - dot(nxy, nxy))));
    float weight = mask * fades.w;
    o.normal += o.normal_keep * weight * nd;
    o.normal_keep *= 1.0 - weight;
  }
}

// The decals at world point p; dpdx and dpdy are p's screen derivatives (taken in uniform control
// flow). The albedo texel times the record's colour paints the albedo with its alpha as coverage;
// an ORM texel paints occlusion, roughness and metalness and a normal texel (tangent space along
// the box's x and -y axes around its z axis) the normal, both masked by the albedo texel's alpha
// and the fades only (times the normal strength for the normal), so that a decal of colour alpha 0
// changes only them; the emission adds the painted colour x emission intensity. `layers` are the
// surface's decal layers (bits 24-31 of its draw-data flags): only decals sharing one paint it.
DecalSurface decals_surface(vec3 p, vec3 dpdx, vec3 dpdy, uint layers) {
  DecalSurface o;
  o.albedo = vec3(0.0), o.albedo_keep = 1.0;
  o.orm = vec3(0.0), o.orm_keep = 1.0;
  o.normal = vec3(0.0), o.normal_keep = 1.0;
  o.emission = vec3(0.0);
  uint words = decals_word(2u), count = decals_word(3u), tile_size = decals_word(5u);
  uint tiles_x = decals_word(0u), tiles_y = decals_word(1u);
  if (count == 0u || words == 0u || tile_size == 0u) return o;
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
#ifdef QX_DECALS_EVERY
  // Every visible decal for every pixel, without the tile masks (the tile passes' benchmark peer).
  for (uint i = 0u; i < count; i++) decal_paint(o, qx_decal_records.records[i], p, dpdx, dpdy, face, layers);
#else
  for (uint w = 0u; w < words; w++) {
    uint bits = subgroupOr(qx_decal_bitmask.words[mask_base + w]);
    while (bits != 0u) {
      uint bit = uint(findLSB(bits));
      bits &= bits - 1u;
      decal_paint(o, qx_decal_records.records[w * 32u + bit], p, dpdx, dpdy, face, layers);
    }
  }
#endif
  return o;
}

#endif
