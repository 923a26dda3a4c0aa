// The final checks of a parse: every cross reference in range and every decoded attribute sized by
// its primitive's vertex count, so that users index the arrays without checking again.
#include <smmintrin.h>

#include "lib/gltf/gltf.h"
#include "os/core/os_log.h"

// GLTF_NONE stands for an absent reference and passes whatever the count, even 0. A pass therefore
// doesn't make the value usable as a subscript: code that follows the reference must test for
// GLTF_NONE first, as the skin binding loop below does.
static bool in_range(u32 index, u32 count) { return index == GLTF_NONE || index < count; }

// A count of 0 means the attribute is absent and passes for any vertex count. The wanted size is
// 64-bit so that the callers' products arrive unwrapped.
static bool size_ok(u32 count, u64 want) { return count == 0 || count == want; }

// The flag alone decides how the index bytes are read. The caller must have ruled out null indices
// and keep i below index_count.
static u32 index_at(const GltfPrimitive* p, u32 i) {
  return p->indices_32bit ? ((const u32*)p->indices)[i] : ((const u16*)p->indices)[i];
}

// The largest index of a primitive with indices (0 for none), eight or four at a time, so that the
// common case of indices all in range is one quick scan; the first bad index is looked for only
// when there is one.
static u32 largest_index(const GltfPrimitive* p) {
  u32 i = 0, m = 0;
  __m128i mv = _mm_setzero_si128();
  if (p->indices_32bit) {
    const u32* ix = (const u32*)p->indices;
    // The comparison has to be unsigned, or an index of 0x80000000 and up would count as negative
    // and be missed. The unaligned load lets the indices start at any address.
    for (; i + 4 <= p->index_count; i += 4) mv = _mm_max_epu32(mv, _mm_loadu_si128((const __m128i*)(ix + i)));
    // Folds four lanes into one: swap the halves and take the maximum, then do the same with
    // neighbours. Lanes 5, 9, 2, 7 become 5, 9, 5, 9 and then 9 in every lane, so reading the
    // lowest is enough.
    mv = _mm_max_epu32(mv, _mm_shuffle_epi32(mv, _MM_SHUFFLE(1, 0, 3, 2)));
    mv = _mm_max_epu32(mv, _mm_shuffle_epi32(mv, _MM_SHUFFLE(2, 3, 0, 1)));
    m = (u32)_mm_cvtsi128_si32(mv);
    // Carries on from the vector maximum with the up to three indices left over.
    for (; i < p->index_count; i++) m = ix[i] > m ? ix[i] : m;
  } else {
    const u16* ix = (const u16*)p->indices;
    for (; i + 8 <= p->index_count; i += 8) mv = _mm_max_epu16(mv, _mm_loadu_si128((const __m128i*)(ix + i)));
    // The largest unsigned 16-bit lane: the smallest of their complements.
    m = 0xFFFFu - (u32)_mm_extract_epi16(_mm_minpos_epu16(_mm_xor_si128(mv, _mm_set1_epi16(-1))), 0);
    for (; i < p->index_count; i++) m = ix[i] > m ? ix[i] : m;
  }
  return m;
}

// Returns 1 if every check passes, and 0 at the first failure, after logging it. The order
// matters: the node loop must prove mesh and skin indices before the joint binding loop follows
// them.
int gltf_validate(const GltfDocument* doc) {
  for (u32 i = 0; i < doc->texture_count; i++) {
    u32 img = doc->textures[i].image;
    if (!in_range(img, doc->image_count)) {
      LOG_ERROR("lib", "gltf: texture image index % out of range (% present)", img, doc->image_count);
      return 0;
    }
  }
  for (u32 i = 0; i < doc->material_count; i++) {
    const GltfMaterial* m = &doc->materials[i];
    // Pairs each texture reference with its own message so that one loop tests all five. Each
    // message takes the index first, then the texture count.
    struct {
      u32 index;
      const char* message;
    } refs[5] = {
        {m->base_color_texture, "gltf: base color texture index % out of range (% present)"},
        {m->metallic_roughness_texture, "gltf: metallic roughness texture index % out of range (% present)"},
        {m->normal_texture, "gltf: normal texture index % out of range (% present)"},
        {m->occlusion_texture, "gltf: occlusion texture index % out of range (% present)"},
        {m->emissive_texture, "gltf: emissive texture index % out of range (% present)"},
    };
    for (const auto& r : refs) {
      if (!in_range(r.index, doc->texture_count)) {
        LOG_ERROR("lib", r.message, r.index, doc->texture_count);
        return 0;
      }
    }
  }
  for (u32 mi = 0; mi < doc->mesh_count; mi++) {
    const GltfMesh* mesh = &doc->meshes[mi];
    for (u32 pi = 0; pi < mesh->primitive_count; pi++) {
      const GltfPrimitive* p = &mesh->primitives[pi];
      if (!in_range(p->material, doc->material_count)) {
        LOG_ERROR("lib", "gltf: primitive material index % out of range (% present)", p->material, doc->material_count);
        return 0;
      }
      // A primitive without indices has nothing to check here. An empty index list gives a largest
      // index of 0, which fails this test if there are no vertices either; the loop below then
      // finds nothing and the primitive still passes.
      if (!p->indices || largest_index(p) < p->vertex_count) continue;
      for (u32 i = 0; i < p->index_count; i++) {
        u32 v = index_at(p, i);
        if (v >= p->vertex_count) {
          LOG_ERROR("lib", "gltf: mesh % primitive % index % addresses vertex % of %", mi, pi, i, v, p->vertex_count);
          return 0;
        }
      }
    }
  }
  for (u32 i = 0; i < doc->node_count; i++) {
    const GltfNode* n = &doc->nodes[i];
    if (!in_range(n->mesh, doc->mesh_count)) {
      LOG_ERROR("lib", "gltf: node mesh index % out of range (% present)", n->mesh, doc->mesh_count);
      return 0;
    }
    if (!in_range(n->skin, doc->skin_count)) {
      LOG_ERROR("lib", "gltf: node skin index % out of range (% present)", n->skin, doc->skin_count);
      return 0;
    }
    for (u32 c = 0; c < n->child_count; c++) {
      if (!in_range(n->children[c], doc->node_count)) {
        LOG_ERROR("lib", "gltf: node child index % out of range (% present)", n->children[c], doc->node_count);
        return 0;
      }
    }
  }
  for (u32 mi = 0; mi < doc->mesh_count; mi++) {
    const GltfMesh* mesh = &doc->meshes[mi];
    for (u32 pi = 0; pi < mesh->primitive_count; pi++) {
      const GltfPrimitive* p = &mesh->primitives[pi];
      // Widened to 64 bits before multiplying: in 32 bits, 3 * 1431655766 would wrap to 2, and a
      // tiny array would pass for a huge vertex count.
      u64 v = p->vertex_count;
      // Counts are in components, not vertices: 24 vertices need 72 position values and, if
      // present, 96 tangent values. Position is compared directly, without size_ok, because it may
      // not be absent.
      bool ok = p->position.count == 3 * v && size_ok(p->normal.count, 3 * v) && size_ok(p->tangent.count, 4 * v) &&
                size_ok(p->texcoord0.count, 2 * v) && size_ok(p->texcoord1.count, 2 * v) &&
                size_ok(p->color0.count, 4 * v) && size_ok(p->joint_count, 4 * v) && size_ok(p->weights0.count, 4 * v);
      for (u32 t = 0; ok && t < p->target_count; t++) {
        const GltfMorphTarget* mt = &p->targets[t];
        // Morph tangents have three components, not the four of the base tangent, since the
        // handedness in the fourth is not morphed.
        ok = size_ok(mt->position.count, 3 * v) && size_ok(mt->normal.count, 3 * v) && size_ok(mt->tangent.count, 3 * v);
      }
      if (!ok) {
        LOG_ERROR("lib", "gltf: mesh % primitive % has attributes whose counts disagree with its % vertices", mi, pi,
                  p->vertex_count);
        return 0;
      }
    }
  }
  for (u32 i = 0; i < doc->skin_count; i++) {
    const GltfSkin* s = &doc->skins[i];
    if (!in_range(s->skeleton, doc->node_count)) {
      LOG_ERROR("lib", "gltf: skin skeleton index % out of range (% present)", s->skeleton, doc->node_count);
      return 0;
    }
    for (u32 j = 0; j < s->joint_count; j++) {
      if (!in_range(s->joints[j], doc->node_count)) {
        LOG_ERROR("lib", "gltf: skin joint index % out of range (% present)", s->joints[j], doc->node_count);
        return 0;
      }
    }
    // Surplus matrices are accepted; only a shortfall would leave a joint without one. A skin with
    // no matrices at all passes.
    if (s->inverse_bind_matrices && s->inverse_bind_count < s->joint_count) {
      LOG_ERROR("lib", "gltf: skin % has % joints but only % inverse bind matrices", i, s->joint_count,
                s->inverse_bind_count);
      return 0;
    }
  }
  for (u32 i = 0; i < doc->node_count; i++) {
    const GltfNode* n = &doc->nodes[i];
    // Both must be present before either is used as a subscript; the node loop above has already
    // shown that values other than GLTF_NONE are in range.
    if (n->mesh == GLTF_NONE || n->skin == GLTF_NONE) continue;
    const GltfMesh* mesh = &doc->meshes[n->mesh];
    const GltfSkin* s = &doc->skins[n->skin];
    for (u32 pi = 0; pi < mesh->primitive_count; pi++) {
      const GltfPrimitive* p = &mesh->primitives[pi];
      for (u32 j = 0; j < p->joint_count; j++) {
        // Joint values index the skin's joint list, not the document's nodes, and only a node
        // pairs a mesh with a skin. A mesh used by several nodes is thus checked against each
        // one's skin. Every slot counts, whatever its weight.
        if (p->joints0[j] >= s->joint_count) {
          LOG_ERROR("lib", "gltf: mesh % primitive % binds joint % of skin % (% joints)", n->mesh, pi, (u32)p->joints0[j],
                    n->skin, s->joint_count);
          return 0;
        }
      }
    }
  }
  for (u32 a = 0; a < doc->animation_count; a++) {
    const GltfAnimation* an = &doc->animations[a];
    for (u32 c = 0; c < an->channel_count; c++) {
      // A channel whose node is GLTF_NONE passes, so users of channels must allow for a missing
      // target.
      if (!in_range(an->channels[c].node, doc->node_count)) {
        LOG_ERROR("lib", "gltf: animation target node index % out of range (% present)", an->channels[c].node,
                  doc->node_count);
        return 0;
      }
    }
  }
  return 1;
}
