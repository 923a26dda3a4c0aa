// The XR tests' fixture: the test runtime chosen through XR_RUNTIME_JSON (a manifest written to a
// temporary folder), its script opened through dlopen, and the log captured.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/commands/commands_registry.h"
#include "engine/xr/xr_openxr_internal.h"
#include "fake_runtime/xr_fake_runtime.h"
#include "os/core/os_log.h"

// SetUp has the fake runtime in place before a test creates its XR instance, and from then on the
// sink gathers log lines that the count helpers and dump read back. The script pointer comes from
// the library held open by `runtime`, so tests use it only between SetUp and TearDown. A derived
// fixture shuts XR down before it calls this TearDown, which expects no live instance.
struct XrLogLine {
  i32 level;
  std::string text;
};

class XrRuntimeTest : public ::testing::Test {
 protected:
  std::vector<XrLogLine> lines;
  XrFakeScript* script = nullptr;
  void* runtime = nullptr;
  char folder[64] = "/tmp/qx_xr_XXXXXX";
  std::string manifest;

  static void sink(const LogSinkRecord* r, void* user) {
    // Other channels are dropped, so the counts see XR messages alone; the text is copied by its
    // given length.
    if (r->channel && std::string(r->channel) == "xr")
      ((XrRuntimeTest*)user)->lines.push_back({r->level, std::string(r->message, r->message_len)});
  }

  void SetUp() override {
    qx_main_thread_set();
    strcpy(folder, "/tmp/qx_xr_XXXXXX");
    // mkdtemp replaces the six X's in place, so `folder` then holds the real path that TearDown
    // removes.
    ASSERT_NE(mkdtemp(folder), nullptr);
    manifest = std::string(folder) + "/runtime.json";
    FILE* f = fopen(manifest.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "{\"file_format_version\": \"1.0.0\", \"runtime\": {\"name\": \"qx test runtime\", \"library_path\": \"%s\"}}\n",
            QX_XR_FAKE_RUNTIME);
    fclose(f);
    setenv("XR_RUNTIME_JSON", manifest.c_str(), 1);
    runtime = dlopen(QX_XR_FAKE_RUNTIME, RTLD_NOW);
    ASSERT_NE(runtime, nullptr) << dlerror();
    XrFakeScriptFn fn = (XrFakeScriptFn)dlsym(runtime, "xr_fake_script");
    ASSERT_NE(fn, nullptr);
    script = fn(1);
    os_log_set_sink(sink, this);
  }

  void TearDown() override {
    // The sink holds a pointer to this fixture, so it is detached before the fixture goes away.
    os_log_set_sink(nullptr, nullptr);
    // Null when an assertion ended SetUp early; gtest still runs TearDown then.
    if (script) {
      EXPECT_EQ(script->instances_live, 0);
    }
    if (runtime) dlclose(runtime);
    // rmdir removes only an empty folder, so the manifest goes first.
    unlink(manifest.c_str());
    rmdir(folder);
  }

  // Matches the whole message, not a part of it.
  u32 count(i32 level, const std::string& text) const {
    u32 n = 0;
    for (const XrLogLine& l : lines) n += l.level == level && l.text == text;
    return n;
  }
  u32 count_level(i32 level) const {
    u32 n = 0;
    for (const XrLogLine& l : lines) n += l.level == level;
    return n;
  }
  std::string dump() const {
    std::string s;
    for (const XrLogLine& l : lines) s += std::to_string(l.level) + " " + l.text + "\n";
    return s;
  }
  bool enabled(const char* name) const {
    for (u32 i = 0; i < script->enabled_count; i++)
      if (std::string(script->enabled[i]) == name) return true;
    return false;
  }
};
