// Automation detection over arbitrary environment values: the input is split at NUL bytes into
// the values of the variables the detector reads, in its order.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lib/telemetry/telemetry.h"

namespace {
// Runs telemetry_detect_automation against a made-up environment served by read_env, and aborts if
// the reported name or version has no NUL inside its array; a name's index here selects its value
// in Env, so both must keep the same order and length.
const char* const kNames[] = {"CODEX_THREAD_ID", "CODEX_SESSION_ID", "CODEX_CI", "CLAUDECODE",
                              "CLAUDE_CODE_CHILD_SESSION", "GEMINI_CLI", "OPENCODE", "COPILOT_CLI",
                              "CURSOR_AGENT", "AI_AGENT", "CODEX_VERSION", "CLAUDE_CODE_EXECPATH"};
struct Env {
  const char* values[12];
  u32 lengths[12];
};
u32 read_env(void* user, const char* name, char* out, u32 capacity) {
  const Env* env = (const Env*)user;
  for (u32 i = 0; i < 12; i++) {
    // A value the input never reached is null, and one that cannot fit with its terminator is
    // skipped, so both read as an empty string of length 0.
    if (strcmp(kNames[i], name) != 0 || !env->values[i] || env->lengths[i] + 1 > capacity) continue;
    memcpy(out, env->values[i], env->lengths[i]);
    out[env->lengths[i]] = 0;
    return (u32)strlen(out);
  }
  if (capacity) out[0] = 0;
  return 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  Env env = {};
  const char* p = (const char*)data;
  const char* end = p + size;
  for (u32 i = 0; i < 12 && p < end; i++) {
    const char* z = (const char*)memchr(p, 0, (size_t)(end - p));
    u32 n = (u32)((z ? z : end) - p);
    env.values[i] = p;
    env.lengths[i] = n;
    // Steps over the NUL only when one was found, so p never passes end: bytes a, 0, 0, b give
    // "a", "" and "b".
    p += n + (z ? 1 : 0);
  }
  char scratch[1024];
  AutomationInfo info;
  telemetry_detect_automation(read_env, &env, scratch, sizeof scratch, &info);
  if (strnlen(info.name, sizeof info.name) == sizeof info.name) abort();
  if (strnlen(info.version, sizeof info.version) == sizeof info.version) abort();
  return 0;
}
