// One joint palette from any number of skins, rig-node promotion and the joint arrays.
#include "engine/assets/model_import_skin.h"

#include <math.h>
#include <string.h>

#include "engine/assets/asset_blobs.h"
#include "engine/assets/model_import_internal.h"
#include "engine/assets/model_import_scene.h"
#include "lib/formats/formats_blob.h"
#include "lib/gltf/gltf.h"
#include "os/core/os_log.h"

// Reduces a document's skins to a single joint palette and writes the model's joint arrays from
// it. Skin joints are merged by node, a joint bound differently from its node's palette entry
// becomes an extra skin bind, and nodes the rig needs are promoted to joints; then the primitives'
// joint indices and the skin list are replaced. A skin can also be synthesized from a list of
// collected nodes. The finished skin lists its unique joints first and any repeats after them;
// import_skins_unified checks that layout and import_write_model_joints builds on it.
#define ACH "assets"

namespace {

bool mat4_is_identity_approx(const f32 m[16]) {
  f32 id[16];
  mat4_identity(id);
  return mat4_approx_equal(m, id);
}

void skin_ibm(const GltfSkin* skin, u32 j, f32 out[16]) {
  if (j < skin->inverse_bind_count && skin->inverse_bind_matrices) memcpy(out, skin->inverse_bind_matrices + 16 * j, 64);
  else mat4_identity(out);
}

bool node_has_mesh(const GltfDocument* doc, u32 n) { return doc->nodes[n].mesh != GLTF_NONE; }

// The upward search of the rig-node promotion: true when a palette node or the rig root is met
// before a node with a mesh, the top, or more than node count + 1 steps.
bool rig_search(const GltfDocument* doc, i32 start, const i32* pal, i32 root) {
  i32 cur = start;
  for (u32 steps = 0; steps <= doc->node_count + 1; steps++) {
    if (cur < 0 || (u32)cur >= doc->node_count) return false;
    // The palette test comes before the mesh test, so a joint that also carries a mesh still ends
    // the search with success.
    if (pal[cur] >= 0 || cur == root) return true;
    if (node_has_mesh(doc, (u32)cur)) return false;
    cur = doc->nodes[cur].parent;
  }
  return false;
}

// Marks the nodes from start up to the first one that is in the palette, is the rig root or
// carries a mesh; that last node stays unmarked. Call it only after rig_search succeeded from the
// same start, or a chain that never meets the rig gets marked too.
void rig_mark(const GltfDocument* doc, i32 start, const i32* pal, i32 root, u8* marks) {
  i32 cur = start;
  for (u32 steps = 0; steps <= doc->node_count + 1; steps++) {
    if (cur < 0 || (u32)cur >= doc->node_count) return;
    if (pal[cur] >= 0 || cur == root || node_has_mesh(doc, (u32)cur)) return;
    marks[cur] = 1;
    cur = doc->nodes[cur].parent;
  }
}

}  // namespace

// Marks the nodes that lie between joints, then the animated nodes that hang under the rig, and
// appends them to the palette. Returns the new palette size; pal_nodes and pal_ibm need room for
// count plus one entry per node.
u32 import_promote_rig_nodes(GltfDocument* doc, const char* name, i32* pal, u32* pal_nodes, f32* pal_ibm, u32 count) {
  if (!doc->skin_count || !doc->node_count) return count;
  const GltfSkin* skin = &doc->skins[0];
  // The root stays -1 when the first joint has no parent; the searches then succeed only on a
  // palette node.
  i32 root = -1;
  if (skin->skeleton < doc->node_count) root = (i32)skin->skeleton;
  else if (skin->joint_count && skin->joints[0] < doc->node_count) root = doc->nodes[skin->joints[0]].parent;
  ImportScratch sc;
  Allocator* s = import_scratch_begin(&sc, nullptr);
  u8* marks = import_alloc<u8>(s, doc->node_count);
  // Fills gaps in joint chains: with hips and spine as joints and a plain helper node between
  // them, the search from spine's parent reaches hips and the helper is marked.
  for (u32 p = 0; p < count; p++) {
    i32 parent = doc->nodes[pal_nodes[p]].parent;
    if (parent < 0) continue;
    if (rig_search(doc, parent, pal, root)) rig_mark(doc, parent, pal, root, marks);
  }
  for (u32 a = 0; a < doc->animation_count; a++)
    for (u32 c = 0; c < doc->animations[a].channel_count; c++) {
      const GltfChannel* ch = &doc->animations[a].channels[c];
      // Weight channels drive morph targets and not the node's transform, so they give no reason
      // for a joint.
      if (ch->path == GLTF_PATH_WEIGHTS || ch->node >= doc->node_count) continue;
      i32 n = (i32)ch->node;
      if (pal[n] >= 0 || marks[n] || n == root) continue;
      if (rig_search(doc, n, pal, root)) rig_mark(doc, n, pal, root, marks);
    }
  u32 added = 0;
  // A node waits until its marked parent is in the palette, so promoted parents get lower indices
  // than their children. If node 3 hangs under node 5 and both are marked, the first pass adds 5
  // and the second adds 3; a pass that adds nothing ends the loop.
  for (u32 pass = 0; pass < doc->node_count; pass++) {
    u32 before = added;
    for (u32 i = 0; i < doc->node_count; i++) {
      if (!marks[i] || pal[i] >= 0) continue;
      i32 parent = doc->nodes[i].parent;
      if (parent >= 0 && (u32)parent < doc->node_count && marks[parent] && pal[parent] < 0) continue;
      f32 w[16];
      gltf_node_world_matrix(doc, i, w);
      pal[i] = (i32)count;
      pal_nodes[count] = i;
      // The inverse of the world matrix makes the new joint's skinning matrix the identity in the
      // document's own pose.
      mat4_inverse(pal_ibm + 16 * count, w);
      count++;
      added++;
    }
    if (added == before) break;
  }
  import_scratch_end(&sc);
  if (added) LOG_INFO(ACH, "glb: % % rig node(s) become joints (animated sockets, nodes between joints)", name, added);
  return count;
}

// Must run after the promotion, since a node without a palette entry could still become a joint
// before it.
void import_report_dropped_channels(const GltfDocument* doc, const char* name, const i32* pal) {
  u32 dropped = 0;
  const char* first = nullptr;
  bool have_first = false;
  for (u32 a = 0; a < doc->animation_count; a++)
    for (u32 c = 0; c < doc->animations[a].channel_count; c++) {
      const GltfChannel* ch = &doc->animations[a].channels[c];
      if (ch->path == GLTF_PATH_WEIGHTS || ch->node >= doc->node_count || pal[ch->node] >= 0) continue;
      if (!have_first) first = doc->nodes[ch->node].name, have_first = true;
      dropped++;
    }
  if (dropped)
    LOG_WARN(ACH, "glb: % drops % channel(s) on nodes outside the rig or carrying a mesh (first: '%')", name, dropped,
             first ? first : "?");
}

// The palette being built from every skin: its joints and inverse binds, the extra skin binds of
// joints bound differently, and each mesh's skin.
struct UnifySkins {
  GltfDocument* doc;
  const char* name;
  Allocator* a;
  u32 nodes;
  u32* pal_nodes;
  f32* pal_ibm;
  u32* bind_nodes;
  f32* bind_ibm;
  i32* pal;  // per node: its palette entry, or -1
  // Per skin and joint: the palette entry, or bit 31 plus the index of a skin bind.
  u32** remap;
  i32* mesh_skin;
  // P counts palette entries, S skin binds, and baked the skins whose bind shape went into their
  // meshes.
  u32 P, S, baked;
};

// Each mesh's skin: the skin of the first node that draws it (0 for skinned meshes no node names).
static void unify_mesh_skins(UnifySkins* u) {
  GltfDocument* doc = u->doc;
  u8* mesh_skin_set = import_alloc<u8>(u->a, doc->mesh_count);
  for (u32 m = 0; m < doc->mesh_count; m++) {
    u->mesh_skin[m] = -1;
    for (u32 p = 0; p < doc->meshes[m].primitive_count; p++)
      if (doc->meshes[m].primitives[p].joint_count) u->mesh_skin[m] = 0;
  }
  for (u32 i = 0; i < u->nodes; i++) {
    const GltfNode* n = &doc->nodes[i];
    if (n->mesh >= doc->mesh_count || n->skin >= doc->skin_count) continue;
    // mesh_skin may already hold the default 0, so a separate flag tells whether a node has
    // chosen.
    if (!mesh_skin_set[n->mesh]) {
      mesh_skin_set[n->mesh] = 1;
      u->mesh_skin[n->mesh] = (i32)n->skin;
    } else if ((u32)u->mesh_skin[n->mesh] != n->skin) {
      LOG_WARN(ACH, "glb: % mesh % is skinned by skins % and %; using skin %", u->name, n->mesh, u->mesh_skin[n->mesh],
               n->skin, u->mesh_skin[n->mesh]);
    }
  }
}

// The joints of skin t that carry weight in its meshes (all of them when none does); returns
// their count.
static u32 unify_used_joints(const UnifySkins* u, u32 t, u8* used) {
  const GltfDocument* doc = u->doc;
  const u32 jc = doc->skins[t].joint_count;
  u32 used_count = 0;
  for (u32 m = 0; m < doc->mesh_count; m++) {
    if (u->mesh_skin[m] != (i32)t) continue;
    for (u32 p = 0; p < doc->meshes[m].primitive_count; p++) {
      const GltfPrimitive* pr = &doc->meshes[m].primitives[p];
      if (!pr->joint_count || !pr->joints0) continue;
      u32 values = pr->joint_count;
      for (u32 k = 0; k < values; k++) {
        // A primitive's joint_count counts single joint values, not vertices, and weights0 runs
        // parallel to joints0; a missing weight counts as zero.
        f32 w = k < pr->weights0.count ? pr->weights0.data[k] : 0.0f;
        u32 j = pr->joints0[k];
        if (j < jc && w > 0 && !used[j]) used[j] = 1;
      }
    }
  }
  for (u32 j = 0; j < jc; j++) used_count += used[j];
  if (!doc->mesh_count || !used_count) {
    for (u32 j = 0; j < jc; j++) used[j] = 1;
    used_count = jc;
  }
  return used_count;
}

// The bind shape a majority of the used joints agree on (each joint's world or palette matrix
// times its inverse bind); when it is not the identity it is taken out of the inverse binds into
// B, and the function returns true.
static bool unify_bind_shape(const UnifySkins* u, const GltfSkin* skin, const u8* used, u32 used_count, f32* ibm,
                             f32 B[16]) {
  const GltfDocument* doc = u->doc;
  const u32 jc = skin->joint_count;
  f32* c = import_alloc<f32>(u->a, (u64)jc * 16);
  for (u32 j = 0; j < jc; j++) {
    if (!used[j]) continue;
    u32 nd = skin->joints[j];
    if (nd >= u->nodes) {
      mat4_identity(c + 16 * j);
      continue;
    }
    // A node new to the palette is compared through its world matrix. One that an earlier skin
    // brought in is compared with that skin's bind, so a constant offset between the two skins
    // shows up as the same matrix on their shared joints.
    if (u->pal[nd] < 0) {
      f32 w[16];
      gltf_node_world_matrix(doc, nd, w);
      mat4_mul(c + 16 * j, w, ibm + 16 * j);
    } else {
      f32 inv[16];
      mat4_inverse(inv, u->pal_ibm + 16 * u->pal[nd]);
      mat4_mul(c + 16 * j, inv, ibm + 16 * j);
    }
  }
  u32 best = 0;
  mat4_identity(B);
  // Counts for each candidate how many used joints have about the same matrix and stops once one
  // holds more than half: of 10 used joints, 6 are enough and 5 are not.
  for (u32 j = 0; j < jc && !(2 * best > used_count); j++) {
    if (!used[j]) continue;
    u32 votes = 0;
    for (u32 k = 0; k < jc; k++)
      if (used[k] && mat4_approx_equal(c + 16 * k, c + 16 * j)) votes++;
    if (votes > best) {
      best = votes;
      memcpy(B, c + 16 * j, 64);
    }
  }
  // Without a majority there is no common shape to bake, and an identity shape would change
  // nothing; both cases report false with B as the identity.
  bool bake = 2 * best > used_count && !mat4_is_identity_approx(B);
  if (!bake) mat4_identity(B);
  if (bake) {
    f32 binv[16];
    mat4_inverse(binv, B);
    for (u32 j = 0; j < jc; j++) mat4_mul(ibm + 16 * j, ibm + 16 * j, binv);
  }
  return bake;
}

// Skin t's joints into the palette: a new node gets a palette entry; a used joint whose inverse
// bind differs from its node's entry gets a skin bind (shared with an equal one).
static void unify_remap_joints(UnifySkins* u, u32 t, const f32* ibm, const u8* used) {
  const GltfSkin* skin = &u->doc->skins[t];
  const u32 jc = skin->joint_count;
  for (u32 j = 0; j < jc; j++) {
    u32 nd = skin->joints[j];
    if (nd >= u->nodes) {
      u->remap[t][j] = 0;
      continue;
    }
    // The first skin to use a node sets its palette inverse bind, so the order of the skins
    // matters.
    if (u->pal[nd] < 0) {
      u->pal[nd] = (i32)u->P;
      u->pal_nodes[u->P] = nd;
      memcpy(u->pal_ibm + 16 * u->P, ibm + 16 * j, 64);
      u->remap[t][j] = u->P++;
      continue;
    }
    u32 p = (u32)u->pal[nd];
    // An unused joint with another inverse bind just takes the node's entry, since no weighted
    // vertex would show the difference.
    if (used[j] && !mat4_approx_equal(ibm + 16 * j, u->pal_ibm + 16 * p)) {
      u32 b = u->S;
      for (u32 k = 0; k < u->S; k++)
        if (u->bind_nodes[k] == nd && mat4_approx_equal(u->bind_ibm + 16 * k, ibm + 16 * j)) {
          b = k;
          break;
        }
      if (b == u->S) {
        u->bind_nodes[u->S] = nd;
        memcpy(u->bind_ibm + 16 * u->S, ibm + 16 * j, 64);
        u->S++;
      }
      // Bit 31 marks a skin bind. Its final index is P + b, and P still grows with later skins and
      // promoted nodes, so the sum is left to unify_remap_primitives.
      u->remap[t][j] = 0x80000000u | b;
    } else {
      u->remap[t][j] = p;
    }
  }
}

// One skin into the palette: its used joints, its bind shape (baked into its meshes) and its
// joints' entries.
static void unify_add_skin(UnifySkins* u, u32 t) {
  GltfDocument* doc = u->doc;
  const GltfSkin* skin = &doc->skins[t];
  const u32 jc = skin->joint_count;
  u->remap[t] = import_alloc<u32>(u->a, jc);
  f32* ibm = import_alloc<f32>(u->a, (u64)jc * 16);
  u8* used = import_alloc<u8>(u->a, jc);
  for (u32 j = 0; j < jc; j++) skin_ibm(skin, j, ibm + 16 * j);
  // The order is fixed: the used joints vote on the bind shape, and the remap compares the inverse
  // binds as the bind shape step left them.
  u32 used_count = unify_used_joints(u, t, used);
  f32 B[16];
  bool bake = unify_bind_shape(u, skin, used, used_count, ibm, B);
  unify_remap_joints(u, t, ibm, used);
  if (bake) {
    u->baked++;
    for (u32 m = 0; m < doc->mesh_count; m++) {
      if (u->mesh_skin[m] != (i32)t) continue;
      for (u32 p = 0; p < doc->meshes[m].primitive_count; p++)
        if (doc->meshes[m].primitives[p].joint_count) import_transform_primitive(&doc->meshes[m].primitives[p], B);
    }
  }
}

// Every skinned primitive's joint indices into the palette (skin binds after the P joints).
static void unify_remap_primitives(const UnifySkins* u) {
  GltfDocument* doc = u->doc;
  for (u32 m = 0; m < doc->mesh_count; m++) {
    i32 s = u->mesh_skin[m];
    if (s < 0 || (u32)s >= doc->skin_count) continue;
    u32 jc = doc->skins[s].joint_count;
    for (u32 p = 0; p < doc->meshes[m].primitive_count; p++) {
      GltfPrimitive* pr = &doc->meshes[m].primitives[p];
      for (u32 k = 0; pr->joints0 && k < pr->joint_count; k++) {
        u32 v = pr->joints0[k];
        u32 r = 0;
        if (v < jc) {
          r = u->remap[s][v];
          // With 40 palette joints, bind 2 becomes index 42.
          if (r & 0x80000000u) r = (r & 0x7FFFFFFFu) + u->P;
        }
        // The index fits u16 because import_unify_skins refuses 65536 or more matrices first.
        pr->joints0[k] = (u16)r;
      }
    }
  }
}

// The document's one skin: the palette joints, then the skin binds; every skinned node uses it.
static void unify_write_skin(const UnifySkins* u, Allocator* allocator) {
  GltfDocument* doc = u->doc;
  const u32 P = u->P, S = u->S;
  // The new skin comes from the caller's allocator because it outlives the scratch memory the
  // palette was built in.
  GltfSkin* one = import_alloc<GltfSkin>(allocator, 1);
  one->name = doc->skins[0].name;
  one->skeleton = doc->skins[0].skeleton;
  one->joint_count = P + S;
  one->inverse_bind_count = P + S;
  one->joints = import_alloc<u32>(allocator, P + S);
  one->inverse_bind_matrices = import_alloc<f32>(allocator, (u64)(P + S) * 16);
  memcpy(one->joints, u->pal_nodes, (u64)P * 4);
  memcpy(one->joints + P, u->bind_nodes, (u64)S * 4);
  memcpy(one->inverse_bind_matrices, u->pal_ibm, (u64)P * 64);
  memcpy(one->inverse_bind_matrices + 16 * P, u->bind_ibm, (u64)S * 64);
  doc->skins = one;
  doc->skin_count = 1;
  for (u32 i = 0; i < u->nodes; i++)
    if (doc->nodes[i].skin != GLTF_NONE) doc->nodes[i].skin = 0;
}

// Merges the skins into one, changing the document in place; true without any change when there
// are no joints. On false the skins and joint indices are still the old ones, but bind shapes may
// already be baked into vertices.
bool import_unify_skins(GltfDocument* doc, const char* name, Allocator* allocator) {
  u32 total = 0;
  for (u32 s = 0; s < doc->skin_count; s++) total += doc->skins[s].joint_count;
  if (!doc->skin_count || !total) return true;
  ImportScratch sc;
  UnifySkins u = {};
  u.doc = doc;
  u.name = name;
  u.a = import_scratch_begin(&sc, allocator);
  Allocator* a = u.a;
  u.nodes = doc->node_count;
  // Each skin joint adds at most one palette entry and promotion at most one per node, which
  // bounds the palette; skin binds cannot outnumber the skins' joints.
  const u32 cap = total + u.nodes;
  u.pal_nodes = import_alloc<u32>(a, cap);
  u.pal_ibm = import_alloc<f32>(a, (u64)cap * 16);
  u.bind_nodes = import_alloc<u32>(a, total);
  u.bind_ibm = import_alloc<f32>(a, (u64)total * 16);
  u.pal = import_alloc<i32>(a, u.nodes);
  for (u32 i = 0; i < u.nodes; i++) u.pal[i] = -1;
  u.remap = import_alloc<u32*>(a, doc->skin_count);
  u.mesh_skin = import_alloc<i32>(a, doc->mesh_count);
  unify_mesh_skins(&u);
  for (u32 t = 0; t < doc->skin_count; t++) unify_add_skin(&u, t);
  // Promotion follows the skins, so joints keep the inverse binds their skins give and only the
  // remaining nodes get computed ones. It also fixes P, which the primitive remap needs.
  u.P = import_promote_rig_nodes(doc, name, u.pal, u.pal_nodes, u.pal_ibm, u.P);
  import_report_dropped_channels(doc, name, u.pal);
  if (u.P + u.S >= 65536) {
    LOG_ERROR(ACH, "glb: % needs % skinning matrices (max 65535)", name, u.P + u.S);
    import_scratch_end(&sc);
    return false;
  }
  unify_remap_primitives(&u);
  const u32 skins_before = doc->skin_count;
  unify_write_skin(&u, allocator);
  import_scratch_end(&sc);
  if (skins_before > 1 || u.S > 0 || u.baked > 0)
    LOG_INFO(ACH, "glb: % % skin(s) -> one palette: % joints, % skin binds, % bind shape(s) baked", name, skins_before,
             u.P, u.S, u.baked);
  return true;
}

// Starts from the animated nodes and the nodes with meshes, adds the nodes under a common ancestor
// when subtree is set, then adds the parents up to the top and lists the result parents first.
// Returns null with a count of 0 when nothing is marked, too many nodes are, or a parent cycle
// prevents the ordering.
u32* import_collect_rig_nodes(GltfDocument* doc, const char* name, bool subtree, u32* out_count, i32** out_map,
                              Allocator* allocator) {
  const u32 n = doc->node_count;
  *out_count = 0;
  if (out_map) *out_map = nullptr;
  if (!n) return nullptr;
  ImportScratch sc;
  Allocator* a = import_scratch_begin(&sc, allocator);
  u8* marks = import_alloc<u8>(a, n);
  for (u32 an = 0; an < doc->animation_count; an++)
    for (u32 c = 0; c < doc->animations[an].channel_count; c++)
      if (doc->animations[an].channels[c].node < n) marks[doc->animations[an].channels[c].node] = 1;
  for (u32 i = 0; i < n; i++)
    if (doc->nodes[i].mesh != GLTF_NONE) marks[i] = 1;
  auto is_ancestor = [&](i32 anc, u32 node) {
    i32 cur = (i32)node;
    for (u32 steps = 0; steps <= n + 1 && cur >= 0 && (u32)cur < n; steps++) {
      if (cur == anc) return true;
      cur = doc->nodes[cur].parent;
    }
    return false;
  };
  if (subtree) {
    i32 A = -1;
    for (u32 i = 0; i < n; i++) {
      if (!marks[i]) continue;
      if (A < 0) {
        A = (i32)i;
        continue;
      }
      // A climbs its parents until i lies under it: from one hand to the chest, say, when i is the
      // other hand.
      u32 steps = 0;
      while (A >= 0 && !is_ancestor(A, i) && steps++ <= n) A = doc->nodes[A].parent;
      // Ran off the top: the search restarts at the next marked node.
    }
    if (A >= 0)
      for (u32 i = 0; i < n; i++)
        if (is_ancestor(A, i)) marks[i] = 1;
  }
  // Marks the parents of marked nodes up to the top, so no joint chain has a gap.
  for (u32 i = 0; i < n; i++) {
    if (!marks[i]) continue;
    i32 cur = doc->nodes[i].parent;
    for (u32 steps = 0; steps <= n + 1 && cur >= 0 && (u32)cur < n; steps++) {
      marks[cur] = 1;
      cur = doc->nodes[cur].parent;
    }
  }
  u32 count = 0;
  for (u32 i = 0; i < n; i++) count += marks[i];
  u32* list = nullptr;
  i32* map = nullptr;
  if (count == 0) {
    import_scratch_end(&sc);
    return nullptr;
  }
  if (count > IMPORT_MAX_SYNTHESIZED_JOINTS) {
    LOG_ERROR(ACH, "glb: % would synthesize % joints (max 255)", name, count);
    import_scratch_end(&sc);
    return nullptr;
  }
  list = import_alloc<u32>(allocator, count);
  map = import_alloc<i32>(allocator, n);
  for (u32 i = 0; i < n; i++) map[i] = -1;
  u32 placed = 0;
  // Same parents-first order as in the promotion. In a tree each pass places at least one node, so
  // n passes are enough.
  for (u32 pass = 0; pass < n && placed < count; pass++)
    for (u32 i = 0; i < n; i++) {
      if (!marks[i] || map[i] >= 0) continue;
      i32 p = doc->nodes[i].parent;
      if (p >= 0 && (u32)p < n && marks[p] && map[p] < 0) continue;
      map[i] = (i32)placed;
      list[placed++] = i;
    }
  import_scratch_end(&sc);
  // Nodes in a parent cycle wait for each other and are never placed.
  if (placed < count) return nullptr;
  *out_count = count;
  if (out_map) *out_map = map;
  return list;
}

// Replaces the document's skins with one over the given nodes. Inverting each world matrix as it
// stands now makes the present pose the bind pose, so node transforms must be final before the
// call.
void import_synthesize_skin(GltfDocument* doc, const u32* joints, u32 count, Allocator* allocator) {
  GltfSkin* skin = import_alloc<GltfSkin>(allocator, 1);
  static char synthesized[] = "synthesized";
  skin->name = synthesized;
  skin->joint_count = count;
  skin->inverse_bind_count = count;
  skin->joints = import_alloc<u32>(allocator, count);
  skin->inverse_bind_matrices = import_alloc<f32>(allocator, (u64)count * 16);
  memcpy(skin->joints, joints, (u64)count * 4);
  for (u32 j = 0; j < count; j++) {
    f32 w[16];
    gltf_node_world_matrix(doc, joints[j], w);
    mat4_inverse(skin->inverse_bind_matrices + 16 * j, w);
  }
  i32 parent = count ? doc->nodes[joints[0]].parent : -1;
  skin->skeleton = parent >= 0 ? (u32)parent : GLTF_NONE;
  doc->skins = skin;
  doc->skin_count = 1;
}

// Checks that one skin lists its unique joints first and only repeats of them after, and gives the
// number of unique ones: 4, 7, 9, 7 passes with 3, while 4, 7, 7, 9 fails because 9 comes after
// the first repeat. A document without skins passes with 0.
bool import_skins_unified(const GltfDocument* doc, u32* out_n) {
  *out_n = 0;
  if (!doc->skin_count) return true;
  bool ok = doc->skin_count == 1;
  if (ok) {
    const GltfSkin* skin = &doc->skins[0];
    ImportScratch sc;
    Allocator* a = import_scratch_begin(&sc, nullptr);
    u8* met = import_alloc<u8>(a, (u64)doc->node_count + 1);
    u32 n = skin->joint_count;
    for (u32 j = 0; j < skin->joint_count; j++) {
      u32 nd = skin->joints[j];
      if (nd >= doc->node_count) {
        ok = false;
        break;
      }
      if (met[nd]) {
        n = j;
        break;
      }
      met[nd] = 1;
    }
    for (u32 j = n; ok && j < skin->joint_count; j++)
      if (skin->joints[j] >= doc->node_count || !met[skin->joints[j]]) ok = false;
    import_scratch_end(&sc);
    *out_n = n;
  }
  if (!ok) LOG_ERROR(ACH, "glb: the skins are not unified; import through gltf_import_parse");
  return ok;
}

// n is the count import_skins_unified gives; joints from n on are written as skin binds.
// armature_transform must be filled in before the call, and radii, when given, needs an entry for
// each joint of the skin, repeats included.
void import_write_model_joints(BlobBuilder* b, ModelBlobAsset* model, const GltfDocument* doc, const f32* radii,
                               u32 n) {
  f32 cols[9], s[3];
  mat4_scale_columns(model->armature_transform, s, cols);
  memcpy(model->armature_translation, model->armature_transform + 12, 12);
  mat3_to_quat(cols, model->armature_rotation);
  model->armature_scale = s[0];
  // The element types are set before the early return, so a model without joints still has its
  // arrays typed.
  model->joints.type_size = sizeof(JointBlobAsset);
  model->joints.typehash = reflect_typehash("JointBlobAsset");
  model->joint_names.type_size = sizeof(StringBlob);
  model->joint_names.typehash = reflect_typehash("StringBlob");
  model->joint_order.type_size = 4;
  model->joint_order.typehash = reflect_typehash("u32");
  model->skin_binds.type_size = sizeof(SkinBindBlobAsset);
  model->skin_binds.typehash = reflect_typehash("SkinBindBlobAsset");
  if (!doc->skin_count || !n) return;
  const GltfSkin* skin = &doc->skins[0];
  // These blocks are filled while children and names are still being allocated, so the code counts
  // on the builder leaving earlier blocks where they are.
  JointBlobAsset* joints = (JointBlobAsset*)blob_builder_alloc(b, n * (u32)sizeof(JointBlobAsset), 4);
  StringBlob* names = (StringBlob*)blob_builder_alloc(b, n * (u32)sizeof(StringBlob), 4);
  model->joints.size = n * (u32)sizeof(JointBlobAsset);
  blob_builder_record(b, &model->joints.offset, joints);
  model->joint_names.size = n * (u32)sizeof(StringBlob);
  blob_builder_record(b, &model->joint_names.offset, names);
  auto joint_of_node = [&](u32 node) -> i32 {
    for (u32 j = 0; j < n; j++)
      if (skin->joints[j] == node) return (i32)j;
    return -1;
  };
  for (u32 i = 0; i < n; i++) {
    const u32 nd = skin->joints[i];
    const GltfNode* node = &doc->nodes[nd];
    skin_ibm(skin, i, joints[i].inverse_bind_matrix);
    joints[i].bound_radius = radii ? radii[i] : 0.0f;
    // Only the direct parent node is looked up; when it is not a joint, this joint becomes a root.
    joints[i].parent_index = node->parent >= 0 ? joint_of_node((u32)node->parent) : -1;
    u32 kids = 0;
    for (u32 c = 0; c < node->child_count; c++) kids += joint_of_node(node->children[c]) >= 0;
    if (kids) {
      u32* arr = (u32*)blob_builder_alloc(b, kids * 4, 4);
      u32 k = 0;
      for (u32 c = 0; c < node->child_count; c++) {
        i32 j = joint_of_node(node->children[c]);
        if (j >= 0) arr[k++] = (u32)j;
      }
      joints[i].children.size = kids * 4;
      joints[i].children.type_size = 4;
      joints[i].children.typehash = reflect_typehash("u32");
      blob_builder_record(b, &joints[i].children.offset, arr);
    }
    import_blob_string(b, &names[i], node->name);
  }
  // The joint list itself need not be parents first. With parents 2, -1, 1 the first pass emits
  // joints 1 and 2 and the second emits 0, giving the order 1, 2, 0.
  u32* order = (u32*)blob_builder_alloc(b, n * 4, 4);
  model->joint_order.size = n * 4;
  blob_builder_record(b, &model->joint_order.offset, order);
  {
    ImportScratch sc;
    Allocator* a = import_scratch_begin(&sc, nullptr);
    u8* emitted = import_alloc<u8>(a, n);
    u32 k = 0;
    while (k < n) {
      u32 before = k;
      for (u32 i = 0; i < n; i++) {
        if (emitted[i]) continue;
        i32 p = joints[i].parent_index;
        if (p < 0 || emitted[p]) emitted[i] = 1, order[k++] = i;
      }
      // A pass that emits nothing means a parent cycle; the rest follow in index order, so the
      // loop ends and order holds each joint once.
      if (k == before)
        for (u32 i = 0; i < n; i++)
          if (!emitted[i]) emitted[i] = 1, order[k++] = i;
    }
    import_scratch_end(&sc);
  }
  if (skin->joint_count > n) {
    u32 extra = skin->joint_count - n;
    SkinBindBlobAsset* binds = (SkinBindBlobAsset*)blob_builder_alloc(b, extra * (u32)sizeof(SkinBindBlobAsset), 4);
    model->skin_binds.size = extra * (u32)sizeof(SkinBindBlobAsset);
    blob_builder_record(b, &model->skin_binds.offset, binds);
    for (u32 k = 0; k < extra; k++) {
      skin_ibm(skin, n + k, binds[k].inverse_bind_matrix);
      i32 j = joint_of_node(skin->joints[n + k]);
      // A bind whose node is not among the joints gets n, one past the last valid joint index.
      binds[k].joint = j >= 0 ? (u32)j : n;
      binds[k].bound_radius = radii ? radii[n + k] : 0.0f;
    }
  }
}
