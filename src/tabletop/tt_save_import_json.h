// Reading the members of a save's JSON objects: finite numbers (booleans count 1 or 0) with their
// defaults, strings and members of a kind. Shared by the save importer's files.
#pragma once

#include <math.h>

#include "tabletop/tt_json.h"

namespace tts_json {

// A member as a finite number (booleans count 1 or 0), else the default.
inline f64 num(const TtJsonValue* object, const char* key, f64 fallback) {
  const TtJsonValue* v = tt_json_find(object, key);
  if (!v || (v->kind != TT_JSON_NUMBER && v->kind != TT_JSON_BOOL)) return fallback;
  if (!isfinite(v->number)) return fallback;
  return v->number;
}

inline bool has_num(const TtJsonValue* object, const char* key) {
  const TtJsonValue* v = tt_json_find(object, key);
  return v && (v->kind == TT_JSON_NUMBER || v->kind == TT_JSON_BOOL) && isfinite(v->number);
}

inline const char* str(const TtJsonValue* object, const char* key, const char* fallback) {
  const TtJsonValue* v = tt_json_find(object, key);
  return v && v->kind == TT_JSON_STRING && v->string ? v->string : fallback;
}

inline const TtJsonValue* member(const TtJsonValue* object, const char* key, u32 kind) {
  const TtJsonValue* v = tt_json_find(object, key);
  return v && v->kind == kind ? v : nullptr;
}

}  // namespace tts_json
