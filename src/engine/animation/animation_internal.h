// Shared helpers of the animation module's files.
#pragma once

#include "engine/animation/animation.h"
#include "os/core/os_log.h"

template <typename T>
struct AnimElem;
template <>
struct AnimElem<u8> {
  static constexpr const char* name = "u8";
};
template <>
struct AnimElem<u32> {
  static constexpr const char* name = "u32";
};
template <>
struct AnimElem<i32> {
  static constexpr const char* name = "i32";
};
template <>
struct AnimElem<f32> {
  static constexpr const char* name = "f32";
};
template <>
struct AnimElem<StringBlob> {
  static constexpr const char* name = "StringBlob";
};
template <>
struct AnimElem<JointBlobAsset> {
  static constexpr const char* name = "JointBlobAsset";
};
template <>
struct AnimElem<SkinBindBlobAsset> {
  static constexpr const char* name = "SkinBindBlobAsset";
};
template <>
struct AnimElem<MeshBlobAsset> {
  static constexpr const char* name = "MeshBlobAsset";
};
template <>
struct AnimElem<BlendshapeTarget> {
  static constexpr const char* name = "BlendshapeTarget";
};

// Element 0 and count of a blob array of T. An empty array gives (null, 0); a stored element type
// or size other than T's clears *ok (and gives (null, 0)).
template <typename T>
static inline const T* anim_blob_array(const BlobPtr* p, u32* count, bool* ok) {
  *count = 0;
  if (!p->size) return nullptr;
  constexpr u32 hash = reflect_typehash(AnimElem<T>::name);
  if (p->typehash != hash || p->type_size != sizeof(T) || p->size % sizeof(T) != 0) {
    *ok = false;
    return nullptr;
  }
  *count = p->size / (u32)sizeof(T);
  return (const T*)((const u8*)p + p->offset);
}

// The same where a mismatch is a broken rule of use (the blob was validated against its layout).
template <typename T>
static inline const T* anim_blob_array_checked(const BlobPtr* p, u32* count) {
  bool ok = true;
  const T* v = anim_blob_array<T>(p, count, &ok);
  QX_ASSERTF(ok, "BlobPtr type mismatch. Expected '%' (hash=%, size=%), Got hash=%, size=%", AnimElem<T>::name,
             reflect_typehash(AnimElem<T>::name), (u32)sizeof(T), p->typehash, p->type_size);
  return v;
}

struct AnimClipArrays {
  const u8* track_class;
  const f32* constant_values;
  const f32* clip_ranges;
  const u8* bit_rate;
  const u32* starts;
  const u32* stride;
  const u32* bit_offset;
  const u32* track_bit_offset;
  const u8* ranges;
  const u8* bits;
  u32 track_class_count, constant_count, clip_range_count, bit_rate_count, starts_count, stride_count;
  u32 bit_offset_count, track_bit_offset_count, ranges_count, bits_size;
};

// Every array of a clip; false when one has the wrong element type or size.
bool anim_clip_arrays(const AnimationBlobAsset* clip, AnimClipArrays* out);

// The calling thread's scratch arena.
Arena* anim_temp_arena(void);

// Logs a message once per model (a small table of models already reported).
bool anim_log_once(const void* model, u32 kind);
