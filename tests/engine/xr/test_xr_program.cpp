// The program itself on the tests' runtime: `pellimore --xr --offscreen` on lavapipe with the
// validation layer finds the runtime through XR_RUNTIME_JSON, runs its session to FOCUSED, draws
// the table into both eyes (160 x 90 each) every frame and hands the runtime a projection layer of
// the two views; the screenshot command saves the left eye; `quit` ends the session and the run.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

namespace {

std::string slurp(const std::string& path) {
  std::string s;
  if (FILE* f = fopen(path.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
    fclose(f);
  }
  return s;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// Under the sanitizer build the program's leak check stays off: the OpenXR loader keeps what its
// refused 1.1 instance allocated and is unloaded before exit, so that block's stack ends in an
// unknown module that no suppression can name (the in-process XR tests check our XR code for
// leaks, matching the loader through the engine's frames).
#if defined(__SANITIZE_ADDRESS__)
static const char kNoLeakCheck[] = "ASAN_OPTIONS=detect_leaks=0";
#else
static const char kNoLeakCheck[] = "";
#endif

TEST(XrProgram, TheTableIsDrawnIntoBothEyesOfTheRuntimesHeadset) {
  char folder[] = "/tmp/qx_xr_program_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string dir = folder;
  const std::string manifest = dir + "/runtime.json";
  FILE* f = fopen(manifest.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fprintf(f, "{\"file_format_version\": \"1.0.0\", \"runtime\": {\"name\": \"qx test runtime\", \"library_path\": \"%s\"}}\n",
          QX_XR_FAKE_RUNTIME);
  fclose(f);
  const std::string script = dir + "/commands.txt";
  f = fopen(script.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fprintf(f, "wait 3\nscreenshot %s/eye.png\nwait 2\nquit\n", dir.c_str());
  fclose(f);
  const std::string out = dir + "/out.txt", report = dir + "/report.txt";
  const std::string cmd = "env -u DISPLAY XDG_DATA_HOME='" + dir + "/data' XDG_STATE_HOME='" + dir + "/state' XDG_CONFIG_HOME='" + dir +
                          "/config' HOME='" + dir + "' QX_AUDIO=null QX_GPU_VALIDATION=1 " + kNoLeakCheck + " VK_DRIVER_FILES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json " +
                          "XR_RUNTIME_JSON='" + manifest + "' XR_FAKE_EYE_SIZE=160x90 XR_FAKE_REPORT='" + report + "' timeout 400 '" +
                          QX_PELLIMORE_PATH + "' --xr --offscreen --window-size 160x90 --fixed-dt --commands '" + script + "' > '" + out +
                          "' 2>&1";
  const int rc = system(cmd.c_str());
  const std::string log = slurp(out), counts = slurp(report);
  const long png_bytes = [&] {
    FILE* p = fopen((dir + "/eye.png").c_str(), "rb");
    if (!p) return -1L;
    fseek(p, 0, SEEK_END);
    const long n = ftell(p);
    fclose(p);
    return n;
  }();
  (void)system(("rm -rf '" + dir + "'").c_str());
  ASSERT_EQ(rc, 0) << log;
  EXPECT_EQ(count_of(log, "xr: session state FOCUSED"), 1u) << log;
  EXPECT_EQ(count_of(log, "xr: the table is drawn into both eyes (160 x 90 each)"), 1u) << log;
  EXPECT_EQ(count_of(log, "vulkan: validation:"), 0u) << log;
  EXPECT_EQ(count_of(log, "screenshot: wrote " + dir + "/eye.png (160x90)"), 1u) << log;
  EXPECT_GT(png_bytes, 1000L);
  // Every frame the session ran through was drawn and submitted with both views.
  int ended = -1, projected = -1;
  ASSERT_EQ(sscanf(counts.c_str(), "frames_ended %d projection_frames %d", &ended, &projected), 2) << counts;
  EXPECT_GE(ended, 4);
  EXPECT_GE(projected, 4);
  EXPECT_GE(projected, ended - 1) << counts;
}

}  // namespace
