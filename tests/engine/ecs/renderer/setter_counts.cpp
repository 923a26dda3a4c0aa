// Link-time wrappers (-Wl,--wrap) around the instance setters: each counts its call and calls the
// renderer's own setter.
#include "setter_counts.h"

#include <string.h>

#include "engine/rendering/rendering.h"

// Diverts calls to eight instance setters through counting functions and adds them up in one
// global tally. The linker sends a caller's reference to a setter to its wrap function, which
// bumps one counter and then passes the arguments on unchanged through the real function, so
// rendering behaves as it would uncounted. A test resets the tally, runs its work and reads the
// counters or their total.
SetterCounts g_setter_counts;
// The clear is a plain memset, not atomic, so call it while no lane is inside a setter; otherwise
// a count can be lost or survive the reset.
void setter_counts_reset() { memset(&g_setter_counts, 0, sizeof(g_setter_counts)); }

// Relaxed order is enough because the add only has to lose no count; it orders no other memory.
// Read exact totals after the calling lanes have finished.
#define COUNT(field) __atomic_fetch_add(&g_setter_counts.field, 1u, __ATOMIC_RELAXED)

// The label gives this declaration the linker's __real_ name for the setter. The rest is the
// mangled signature, where m is u64 and j is u32, so a changed parameter type needs new labels
// here and a new wrap option.
void real_visible(RendererState* r, u64 h, u32 v) __asm__("__real__Z37renderer_submesh_instance_set_visibleP13RendererStatemj");
void wrap_visible(RendererState* r, u64 h, u32 v) __asm__("__wrap__Z37renderer_submesh_instance_set_visibleP13RendererStatemj");
void wrap_visible(RendererState* r, u64 h, u32 v) {
  COUNT(visible);
  real_visible(r, h, v);
}
void real_casts_shadow(RendererState* r, u64 h, u32 v) __asm__("__real__Z42renderer_submesh_instance_set_casts_shadowP13RendererStatemj");
void wrap_casts_shadow(RendererState* r, u64 h, u32 v) __asm__("__wrap__Z42renderer_submesh_instance_set_casts_shadowP13RendererStatemj");
void wrap_casts_shadow(RendererState* r, u64 h, u32 v) {
  COUNT(casts_shadow);
  real_casts_shadow(r, h, v);
}
void real_hidden_shadow(RendererState* r, u64 h, u32 v) __asm__("__real__Z43renderer_submesh_instance_set_hidden_shadowP13RendererStatemj");
void wrap_hidden_shadow(RendererState* r, u64 h, u32 v) __asm__("__wrap__Z43renderer_submesh_instance_set_hidden_shadowP13RendererStatemj");
void wrap_hidden_shadow(RendererState* r, u64 h, u32 v) {
  COUNT(hidden_shadow);
  real_hidden_shadow(r, h, v);
}
// The priority is an i16, hence the s that ends this mangled name.
void real_sort_priority(RendererState* r, u64 h, i16 v) __asm__("__real__Z43renderer_submesh_instance_set_sort_priorityP13RendererStatems");
void wrap_sort_priority(RendererState* r, u64 h, i16 v) __asm__("__wrap__Z43renderer_submesh_instance_set_sort_priorityP13RendererStatems");
void wrap_sort_priority(RendererState* r, u64 h, i16 v) {
  COUNT(sort_priority);
  real_sort_priority(r, h, v);
}
void real_transform(RendererState* r, u64 h, const RendererTransform* t) __asm__("__real__Z39renderer_submesh_instance_set_transformP13RendererStatemPK17RendererTransform");
void wrap_transform(RendererState* r, u64 h, const RendererTransform* t) __asm__("__wrap__Z39renderer_submesh_instance_set_transformP13RendererStatemPK17RendererTransform");
void wrap_transform(RendererState* r, u64 h, const RendererTransform* t) {
  COUNT(transform);
  real_transform(r, h, t);
}
void real_material(RendererState* r, u64 h, u64 m) __asm__("__real__Z38renderer_submesh_instance_set_materialP13RendererStatemm");
void wrap_material(RendererState* r, u64 h, u64 m) __asm__("__wrap__Z38renderer_submesh_instance_set_materialP13RendererStatemm");
void wrap_material(RendererState* r, u64 h, u64 m) {
  COUNT(material);
  real_material(r, h, m);
}
void real_model_transform(RendererState* r, u64 h, const RendererTransform* t) __asm__("__real__Z37renderer_model_instance_set_transformP13RendererStatemPK17RendererTransform");
void wrap_model_transform(RendererState* r, u64 h, const RendererTransform* t) __asm__("__wrap__Z37renderer_model_instance_set_transformP13RendererStatemPK17RendererTransform");
void wrap_model_transform(RendererState* r, u64 h, const RendererTransform* t) {
  COUNT(model_transform);
  real_model_transform(r, h, t);
}
void real_slot_transforms(RendererState* r, u64 h, u32 slot, const RendererTransform* t) __asm__("__real__Z43renderer_model_instance_set_slot_transformsP13RendererStatemjPK17RendererTransform");
void wrap_slot_transforms(RendererState* r, u64 h, u32 slot, const RendererTransform* t) __asm__("__wrap__Z43renderer_model_instance_set_slot_transformsP13RendererStatemjPK17RendererTransform");
void wrap_slot_transforms(RendererState* r, u64 h, u32 slot, const RendererTransform* t) {
  COUNT(slot_transforms);
  real_slot_transforms(r, h, slot, t);
}
