// Node animation to one skinned mesh, and the scale checks that decide whether it may happen.
#include "engine/assets/model_import_anim.h"

#include <math.h>
#include <string.h>

#include "engine/assets/model_import_internal.h"
#include "engine/assets/model_import_scene.h"
#include "engine/assets/model_import_skin.h"
#include "lib/gltf/gltf.h"
#include "os/core/os_log.h"

#define ACH "assets"

namespace {

// Returns the three scale floats of key k, or null when the values end before them. A cubic spline
// key stores in-tangent, value and out-tangent, nine floats in all, so the value starts three
// floats in: key 2 is at 2 * 9 + 3 = 21, against 2 * 3 = 6 for the other modes.
const f32* scale_key(const GltfChannel* ch, u32 k) {
  u32 stride = ch->interpolation == GLTF_CUBICSPLINE ? 9 : 3;
  u32 at = k * stride + (ch->interpolation == GLTF_CUBICSPLINE ? 3 : 0);
  if ((u64)at + 3 > ch->values.count) return nullptr;
  return ch->values.data + at;
}

const char* node_name(const GltfDocument* doc, u32 node) {
  return node < doc->node_count && doc->nodes[node].name ? doc->nodes[node].name : "?";
}

// Does not check i; callers stay below index_count by looping over index_count / 3 triangles.
u32 prim_index(const GltfPrimitive* p, u32 i) {
  return p->indices_32bit ? ((const u32*)p->indices)[i] : ((const u16*)p->indices)[i];
}

// Mode 4 is the glTF triangle list. The counting pass and the writing pass both filter with this
// test, which keeps their totals equal.
bool is_triangles(const GltfPrimitive* p) { return p->mode == 4 && p->position.count; }

// A whole triangle whose three indices name vertices of the primitive; others are never merged.
bool triangle_valid(const GltfPrimitive* p, u32 t) {
  return p->indices && prim_index(p, 3 * t) < p->vertex_count && prim_index(p, 3 * t + 1) < p->vertex_count &&
         prim_index(p, 3 * t + 2) < p->vertex_count;
}

}  // namespace

// Loads each animation into scratch memory only for the check and leaves the document's channels
// as they were. out_node is written only when the result is true.
bool import_find_animated_nonuniform_scale(GltfDocument* doc, u32* out_node) {
  for (u32 a = 0; a < doc->animation_count; a++) {
    GltfAnimation* an = &doc->animations[a];
    ImportScratch sc;
    Allocator* s = import_scratch_begin(&sc, nullptr);
    // Two slots per channel, keys then values. Loading points the channels at scratch memory, so
    // the old views have to be put back before the scratch ends, or the document would keep
    // dangling pointers.
    GltfFloats* saved = import_alloc<GltfFloats>(s, (u64)an->channel_count * 2);
    for (u32 c = 0; c < an->channel_count; c++) saved[2 * c] = an->channels[c].keys, saved[2 * c + 1] = an->channels[c].values;
    bool found = false;
    if (gltf_load_animation(doc, a, s)) {
      for (u32 c = 0; c < an->channel_count && !found; c++) {
        const GltfChannel* ch = &an->channels[c];
        if (ch->path != GLTF_PATH_SCALE || !ch->keys.count) continue;
        const f32* first = scale_key(ch, 0);
        if (!first) continue;
        bool nonuniform = false, changing = false;
        for (u32 k = 0; k < ch->keys.count; k++) {
          const f32* v = scale_key(ch, k);
          if (!v) break;
          f32 mx = fmaxf(v[0], fmaxf(v[1], v[2])), mn = fminf(v[0], fminf(v[1], v[2]));
          // The tolerance grows with the largest component: about 0.0002 at scale 1 and 0.01 at
          // scale 99.
          f32 tol = (fabsf(mx) + 1.0f) * 1e-4f;
          if (mx - mn > tol) nonuniform = true;
          for (u32 i = 0; i < 3; i++)
            if (fabsf(v[i] - first[i]) > tol) changing = true;
        }
        // Both conditions must hold within one channel. Keys (1,1,1) then (2,2,2) change but stay
        // uniform, and a constant (2,1,1) is non-uniform but never changes; neither is reported.
        // Keys (1,1,1) then (1,2,1) are.
        if (nonuniform && changing) {
          *out_node = ch->node;
          found = true;
        }
      }
    }
    // Reached on a hit as well: found only ends the channel loop, so the restore and the scratch
    // release are not skipped.
    for (u32 c = 0; c < an->channel_count; c++) an->channels[c].keys = saved[2 * c], an->channels[c].values = saved[2 * c + 1];
    import_scratch_end(&sc);
    if (found) return true;
  }
  return false;
}

// Looks at the node's scale channels in all animations together and writes out only on success. A
// node without readable scale keys gives false.
bool import_constant_nonuniform_scale(const GltfDocument* doc, u32 node, f32 out[3]) {
  bool have = false;
  f32 first[3] = {};
  for (u32 a = 0; a < doc->animation_count; a++)
    for (u32 c = 0; c < doc->animations[a].channel_count; c++) {
      const GltfChannel* ch = &doc->animations[a].channels[c];
      if (ch->path != GLTF_PATH_SCALE || ch->node != node || !ch->keys.count || ch->values.count <= 2) continue;
      for (u32 k = 0; k < ch->keys.count; k++) {
        const f32* v = scale_key(ch, k);
        if (!v) break;
        // The first key read in any animation is the reference for all the others. If one clip
        // holds (1,2,1) and another (1,3,1), each is constant by itself but the node is rejected.
        if (!have) {
          memcpy(first, v, 12);
          have = true;
          continue;
        }
        for (u32 i = 0; i < 3; i++)
          if (fabsf(v[i] - first[i]) > 1e-4f) return false;
      }
    }
  if (!have) return false;
  f32 mx = fmaxf(first[0], fmaxf(first[1], first[2])), mn = fminf(first[0], fminf(first[1], first[2]));
  // A constant uniform scale is not reported, so its channels stay in place; joint poses can carry
  // it.
  if (mx - mn <= 1e-4f) return false;
  memcpy(out, first, 12);
  return true;
}

// What the merged primitive holds: its vertex and index counts, its optional streams and material.
struct NodeAnimLayout {
  // Totals of vertices and indices, kept in 64 bits so the caller can detect a sum too large for
  // the primitive's 32-bit counts before narrowing it.
  u64 V, I;
  bool has_tan, has_uv0, has_uv1, has_col;
  u32 material;
};

// Nodes with constant non-uniform scale: their scale channels are dropped and the scale is baked
// into the bind pose (marked in reset, cleared once the vertices are written).
static void node_anim_bake_constant_scales(GltfDocument* doc, const char* name, u8* reset) {
  for (u32 i = 0; i < doc->node_count; i++) {
    f32 s[3];
    if (!import_constant_nonuniform_scale(doc, i, s)) continue;
    reset[i] = 1;
    for (u32 a = 0; a < doc->animation_count; a++)
      for (u32 c = 0; c < doc->animations[a].channel_count; c++) {
        GltfChannel* ch = &doc->animations[a].channels[c];
        // The channel is detached, not removed, so the channel arrays keep their size. Left
        // attached, it would apply the scale again on top of vertices that already contain it.
        if (ch->path == GLTF_PATH_SCALE && ch->node == i) ch->node = GLTF_NONE;
      }
    LOG_INFO(ACH, "glb: % node '%' has constant non-uniform scale (%, %, %); baked into the bind pose", name,
             node_name(doc, i), s[0], s[1], s[2]);
  }
}

// The merged primitive's layout from every mesh and every drawn triangle primitive; false (with
// an error for morph targets) when the meshes cannot be merged.
static bool node_anim_layout(const GltfDocument* doc, const char* name, NodeAnimLayout* l) {
  *l = NodeAnimLayout{0, 0, false, false, false, false, GLTF_NONE};
  // An optional stream exists in the merged primitive as soon as one source primitive has it;
  // node_anim_write_vertices deals with the primitives that lack it.
  for (u32 m = 0; m < doc->mesh_count; m++)
    for (u32 p = 0; p < doc->meshes[m].primitive_count; p++) {
      const GltfPrimitive* pr = &doc->meshes[m].primitives[p];
      l->has_tan |= pr->tangent.count != 0;
      l->has_uv0 |= pr->texcoord0.count != 0;
      l->has_uv1 |= pr->texcoord1.count != 0;
      l->has_col |= pr->color0.count != 0;
      // The merged primitive has room for one material, so the first one found in mesh order is
      // used for everything.
      if (l->material == GLTF_NONE && pr->material != GLTF_NONE) l->material = pr->material;
    }
  // Walks nodes, not meshes, because each node gets its own world-space copy: a 100-vertex mesh
  // drawn by three nodes adds 300 to V. node_anim_write_vertices must make the same walk with the
  // same filters, as the buffers are allocated to exactly these totals.
  for (u32 i = 0; i < doc->node_count; i++) {
    u32 mi = doc->nodes[i].mesh;
    if (mi >= doc->mesh_count) continue;
    for (u32 p = 0; p < doc->meshes[mi].primitive_count; p++) {
      const GltfPrimitive* pr = &doc->meshes[mi].primitives[p];
      if (!is_triangles(pr)) continue;
      if (pr->target_count) {
        LOG_ERROR(ACH, "glb: % has morph targets on a node-animated mesh; cannot merge for skinning", name);
        return false;
      }
      l->V += pr->vertex_count;
      // The division drops a trailing partial triangle: 8 indices give 2 triangles. Invalid
      // triangles add no indices, though all vertices of the primitive are still counted.
      for (u32 t = 0; t < pr->index_count / 3; t++) l->I += triangle_valid(pr, t) ? 3 : 0;  // whole triangles only
    }
  }
  return true;
}

// The merged primitive with its index buffer and streams allocated.
static GltfPrimitive* node_anim_alloc_primitive(const NodeAnimLayout* l, Allocator* allocator) {
  const u64 V = l->V, I = l->I;
  GltfPrimitive* out = import_alloc<GltfPrimitive>(allocator, 1);
  out->mode = 4;
  out->indices_32bit = 1;
  out->vertex_count = (u32)V;
  out->index_count = (u32)I;
  out->material = l->material;
  out->indices_size = (u32)(I * 4);
  out->indices = import_alloc<u32>(allocator, I);
  auto stream = [&](GltfFloats* f, u32 comps) {
    // The count is in floats, not vertices: 10 vertices give 30 for positions and 40 for weights.
    f->count = (u32)(V * comps);
    f->data = import_alloc<f32>(allocator, V * comps);
  };
  stream(&out->position, 3);
  stream(&out->normal, 3);
  if (l->has_tan) stream(&out->tangent, 4);
  if (l->has_uv0) stream(&out->texcoord0, 2);
  if (l->has_uv1) stream(&out->texcoord1, 2);
  if (l->has_col) stream(&out->color0, 4);
  stream(&out->weights0, 4);
  out->joint_count = (u32)(V * 4);
  out->joints0 = import_alloc<u16>(allocator, V * 4);
  return out;
}

// Every drawn triangle primitive's vertices in world space, bound whole to its node's joint, and
// its whole triangles (wound back where the node mirrors).
static void node_anim_write_vertices(const GltfDocument* doc, const NodeAnimLayout* l, const i32* joint_of,
                                     GltfPrimitive* out) {
  const bool has_tan = l->has_tan, has_uv0 = l->has_uv0, has_uv1 = l->has_uv1, has_col = l->has_col;
  u32* idx = (u32*)out->indices;
  // base is the merged index of the current primitive's first vertex, and at is the next free
  // index slot.
  u32 base = 0, at = 0;
  for (u32 i = 0; i < doc->node_count; i++) {
    u32 mi = doc->nodes[i].mesh;
    if (mi >= doc->mesh_count) continue;
    f32 w[16], s[3], cols[9], rs[3];
    gltf_node_world_matrix(doc, i, w);
    mat4_scale_columns(w, s, cols);
    // An odd number of negative factors mirrors: (-1,1,1) does, (-1,-1,1) does not.
    bool mirror = s[0] * s[1] * s[2] < 0;
    // A zero scale gets a zero reciprocal, which avoids a division by zero in the normals below.
    for (u32 k = 0; k < 3; k++) rs[k] = s[k] != 0 ? 1.0f / s[k] : 0.0f;
    // A node without a joint of its own has a negative entry and is bound to joint 0.
    u16 j = (u16)(joint_of[i] >= 0 ? joint_of[i] : 0);
    for (u32 p = 0; p < doc->meshes[mi].primitive_count; p++) {
      const GltfPrimitive* pr = &doc->meshes[mi].primitives[p];
      if (!is_triangles(pr)) continue;
      for (u32 v = 0; v < pr->vertex_count; v++) {
        u32 o = base + v;
        const f32* src = pr->position.data + 3 * v;
        f32* dst = out->position.data + 3 * o;
        // The matrix is column-major with the translation in elements 12 to 14. Vertices go to
        // world space because the nodes that used to place them no longer draw.
        for (u32 r = 0; r < 3; r++) dst[r] = w[r] * src[0] + w[4 + r] * src[1] + w[8 + r] * src[2] + w[12 + r];
        f32* nd = out->normal.data + 3 * o;
        if ((u64)3 * v + 2 < pr->normal.count) {
          const f32* n = pr->normal.data + 3 * v;
          // Normals take the inverse scale and then the rotation, so they stay perpendicular under
          // non-uniform scale. With scale (2,1,1), the normal (0.707,0.707,0) becomes
          // (0.354,0.707,0), and (0.447,0.894,0) once normalized.
          f32 d[3] = {n[0] * rs[0], n[1] * rs[1], n[2] * rs[2]};
          for (u32 r = 0; r < 3; r++) nd[r] = d[0] * cols[r] + d[1] * cols[3 + r] + d[2] * cols[6 + r];
          f32 len = sqrtf(nd[0] * nd[0] + nd[1] * nd[1] + nd[2] * nd[2]);
          if (len > 0) nd[0] /= len, nd[1] /= len, nd[2] /= len;
        } else {
          nd[0] = 0, nd[1] = 1, nd[2] = 0;
        }
        if (has_tan) {
          f32* td = out->tangent.data + 4 * o;
          if ((u64)4 * v + 3 < pr->tangent.count) {
            const f32* t = pr->tangent.data + 4 * v;
            // Tangents lie in the surface, so they use the matrix itself, without translation and
            // without the inverse scale. The fourth component is a sign, not a direction, and is
            // copied.
            for (u32 r = 0; r < 3; r++) td[r] = w[r] * t[0] + w[4 + r] * t[1] + w[8 + r] * t[2];
            f32 len = sqrtf(td[0] * td[0] + td[1] * td[1] + td[2] * td[2]);
            if (len > 0) td[0] /= len, td[1] /= len, td[2] /= len;
            td[3] = t[3];
          } else {
            td[0] = 1, td[1] = 0, td[2] = 0, td[3] = 1;
          }
        }
        if (has_uv0 && (u64)2 * v + 1 < pr->texcoord0.count) memcpy(out->texcoord0.data + 2 * o, pr->texcoord0.data + 2 * v, 8);
        if (has_uv1 && (u64)2 * v + 1 < pr->texcoord1.count) memcpy(out->texcoord1.data + 2 * o, pr->texcoord1.data + 2 * v, 8);
        if (has_col) {
          f32* cd = out->color0.data + 4 * o;
          // White leaves the material unchanged where colors are multiplied in, so primitives
          // without colors can share the stream.
          if ((u64)4 * v + 3 < pr->color0.count) memcpy(cd, pr->color0.data + 4 * v, 16);
          else cd[0] = cd[1] = cd[2] = cd[3] = 1.0f;
        }
        // Full weight goes to the first of the four influences. The other three are not written
        // here, so they rely on the allocation being zeroed.
        out->joints0[4 * o] = j;
        out->weights0.data[4 * o] = 1.0f;
      }
      u32 tris = pr->index_count / 3;
      for (u32 t = 0; t < tris; t++) {
        if (!triangle_valid(pr, t)) continue;
        u32 a = prim_index(pr, 3 * t), b = prim_index(pr, 3 * t + 1), c = prim_index(pr, 3 * t + 2);
        idx[at++] = base + a;
        // Swapping the last two corners of a mirrored triangle, (0,1,2) to (0,2,1), keeps its
        // front side facing out.
        idx[at++] = base + (mirror ? c : b);
        idx[at++] = base + (mirror ? b : c);
      }
      // Advances by every vertex, even if some triangles were skipped, because all of them were
      // copied.
      base += pr->vertex_count;
    }
  }
}

// The document's one mesh is the merged primitive, drawn by a new skinned node under the skin's
// skeleton; the old nodes draw nothing.
static void node_anim_replace_meshes(GltfDocument* doc, GltfPrimitive* out, Allocator* allocator) {
  const u32 nodes = doc->node_count;
  GltfMesh* mesh = import_alloc<GltfMesh>(allocator, 1);
  // Must be read before doc->meshes is replaced below.
  mesh->name = doc->meshes[0].name;
  mesh->primitive_count = 1;
  mesh->primitives = out;
  doc->meshes = mesh;
  doc->mesh_count = 1;
  // The new node goes at the end of a copied array, so existing node indices in channels, joints
  // and parents stay valid.
  GltfNode* grown = import_alloc<GltfNode>(allocator, (u64)nodes + 1);
  memcpy(grown, doc->nodes, (u64)nodes * sizeof(GltfNode));
  for (u32 i = 0; i < nodes; i++) grown[i].mesh = GLTF_NONE;
  GltfNode* sk = &grown[nodes];
  static char skinned_name[] = "skinned_mesh";
  sk->name = skinned_name;
  sk->rotation[3] = 1.0f;
  sk->scale[0] = sk->scale[1] = sk->scale[2] = 1.0f;
  sk->mesh = 0;
  sk->skin = 0;
  // Reads skins[0], so import_synthesize_skin must have run before. Index 0 is the synthesized
  // skin, since documents that already had one are turned away at the start.
  sk->parent = doc->skins[0].skeleton != GLTF_NONE ? (i32)doc->skins[0].skeleton : -1;
  doc->nodes = grown;
  doc->node_count = nodes + 1;
}

bool import_node_animation_to_skin(GltfDocument* doc, const char* name, Allocator* allocator) {
  if (doc->skin_count || !doc->animation_count || !doc->node_count || !doc->mesh_count) return false;
  u32 bad_node;
  if (import_find_animated_nonuniform_scale(doc, &bad_node)) {
    LOG_WARN(ACH, "glb: % animates non-uniform scale on node '%'; imported as static (joint poses carry uniform scale only)",
             name, node_name(doc, bad_node));
    return false;
  }
  // The scale search put the old channel views back, so the keys are loaded again, this time from
  // the caller's allocator. The constant-scale check and the finished document both read them.
  for (u32 a = 0; a < doc->animation_count; a++) gltf_load_animation(doc, a, allocator);
  const u32 nodes = doc->node_count;
  // Only baked nodes are marked, yet all entries are read later, so this relies on import_alloc
  // returning zeroed memory.
  u8* reset = import_alloc<u8>(allocator, nodes);
  node_anim_bake_constant_scales(doc, name, reset);
  u32 joint_count = 0;
  i32* joint_of = nullptr;
  u32* joints = import_collect_rig_nodes(doc, name, false, &joint_count, &joint_of, allocator);
  if (!joints) return false;
  NodeAnimLayout layout;
  if (!node_anim_layout(doc, name, &layout)) return false;
  const u64 V = layout.V, I = layout.I;
  // With no vertices or no valid triangles there is nothing to skin.
  if (!V || !I || V > 0xFFFFFFFFull || I > 0xFFFFFFFFull) return false;
  GltfPrimitive* out = node_anim_alloc_primitive(&layout, allocator);
  node_anim_write_vertices(doc, &layout, joint_of, out);
  // Has to follow node_anim_write_vertices, whose world matrices still need the scale, and precede
  // import_synthesize_skin, so the skin is built from nodes without it. Otherwise the scale would
  // count twice or not at all.
  for (u32 i = 0; i < nodes; i++)
    if (reset[i]) doc->nodes[i].scale[0] = doc->nodes[i].scale[1] = doc->nodes[i].scale[2] = 1.0f;
  import_synthesize_skin(doc, joints, joint_count, allocator);
  node_anim_replace_meshes(doc, out, allocator);
  LOG_INFO(ACH, "glb: % -> synthesized skin (% joints, % verts, % tris)", name, joint_count, (u32)V, (u32)(I / 3));
  return true;
}
