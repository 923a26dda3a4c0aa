// The --embed run driven by a fake editor (python3: struct frames, os.pipe for QX_EMBED_PIPE,
// eventfds for the wake and notify events, pass_fds), one scenario per case.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <string>

namespace {

// Each scenario runs a Python script that plays the editor against the test application, with a
// fresh temporary folder as its home. The name picks the case inside the script, and the sentence
// is printed when the case fails. A case passes when the script exits with 0 and its output holds
// "ok" at a line's end.
struct Scenario {
  const char* name;
  const char* what;
};

class EmbedTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(EmbedTest, FakeEditor) {
  char tmpl[] = "/tmp/qx_embed_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string home = tmpl;
  // The name stands unquoted in the shell command, so it must be one plain word.
  std::string cmd = std::string("/usr/bin/python3 '") + QX_TEST_HELPERS + "/fake_editor.py' " + GetParam().name + " '" +
                    QX_TEST_APP_PATH + "' '" + home + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  // Reading to end of file first keeps the script from blocking on a full pipe; pclose then
  // returns its wait status.
  int status = pclose(p);
  // Expectations, unlike assertions, let the test go on, so the folder is removed after a failure
  // too.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << GetParam().what << "\n" << out;
  EXPECT_NE(out.find("ok\n"), std::string::npos) << out;
  std::string rm = "rm -rf '" + home + "'";
  (void)system(rm.c_str());
}

const Scenario kScenarios[] = {
    {"hello_version", "a hello of version 2 ends the run with exit code 2 naming 2 and 3; no pipe: exit 2"},
    {"before_hello", "a view size before the hello is accepted; a key before it ends the run with exit code 2"},
    {"paused_input", "key-downs and characters are ignored while paused, key-ups delivered; invalid code points dropped"},
    {"resize_acks", "scale 0 acknowledges the previous size after two presents; each resize one acknowledgement"},
    {"capture", "a capture request while one is outstanding is refused at once with a = 0 and no path"},
    {"unread_channel", "16 KiB that the editor never reads close the channel and end the run"},
    {"hidden", "hidden with a wake event renders nothing until shown"},
    {"paused_wake", "paused frames come only on wake at dt 0; the first after the resume has the host interval"},
};

// The name is also the test's suffix, as in Editor/EmbedTest.FakeEditor/capture, so it must be
// unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Editor, EmbedTest, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
