// Skins, rig and joints of the model import: every skin of a document merged into one joint
// palette (bind shapes baked, joints with a second inverse bind kept as skin binds, vertex joints
// remapped), rig nodes promoted to joints, joint lists synthesized for animated documents without
// a skin, and the joint, joint-name, joint-order and skin-bind arrays of a cooked model.
#pragma once

#include "lib/base/base_types.h"

struct Allocator;
struct BlobBuilder;
struct GltfDocument;
struct ModelBlobAsset;

enum : u32 { IMPORT_MAX_SKINNING_MATRICES = 65535, IMPORT_MAX_SYNTHESIZED_JOINTS = 255 };

// Merges every skin into one; false (after an ERROR) only when more than 65535 skinning matrices
// would be needed. New arrays come from the allocator.
bool import_unify_skins(GltfDocument* doc, const char* name, Allocator* allocator);
// Appends animated sockets and nodes between joints to the palette; returns the new count.
u32 import_promote_rig_nodes(GltfDocument* doc, const char* name, i32* node_to_palette, u32* palette_nodes,
                             f32* palette_inverse_binds, u32 palette_count);
// Animated nodes, mesh nodes (and in subtree mode every node under their common ancestor) and
// their ancestors, parents first; null when none or more than 255 (ERROR).
u32* import_collect_rig_nodes(GltfDocument* doc, const char* name, bool subtree, u32* out_count,
                              i32** out_node_to_joint, Allocator* allocator);
// Replaces the document's skins by one skin "synthesized" over the joint list.
void import_synthesize_skin(GltfDocument* doc, const u32* joints, u32 joint_count, Allocator* allocator);
// True when the document has at most one skin whose joints are unique nodes followed by repeats;
// *out_n receives the number of unique leading joints.
bool import_skins_unified(const GltfDocument* doc, u32* out_n);
void import_report_dropped_channels(const GltfDocument* doc, const char* name, const i32* node_to_palette);
// The armature decomposition and the four joint arrays; radii (or null) per skin joint entry.
void import_write_model_joints(BlobBuilder* builder, ModelBlobAsset* model, const GltfDocument* doc, const f32* radii,
                               u32 n);
