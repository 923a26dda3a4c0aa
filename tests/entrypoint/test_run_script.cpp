// scripts/run.sh in a copy of its folder with stand-ins for cmake and dpkg-query on PATH: the
// package check and the configure step run on the first start and again only when what they read
// changed (the package list, a CMake list, a missing build.ninja, a configure that failed).
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "entry_test_util.h"

using namespace entry_test;

namespace {

class RunScript : public ::testing::Test {
 protected:
  std::string dir;
  void SetUp() override {
    char tmpl[] = "/tmp/qx_run_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    std::string src = QX_SOURCE_DIR;
    // The tree: the script, its package check and list, one CMake list; the stand-ins log each
    // call; the "program" says it ran.
    std::string setup = "set -e; cd '" + dir + "'; mkdir -p tree/scripts tree/cmake tree/src bin; cp '" + src +
                        "/scripts/run.sh' '" + src + "/scripts/install-deps.sh' tree/scripts/; "
                        "printf 'cmake\\nninja-build\\n' > tree/scripts/packages.txt; echo 'project(x)' > tree/CMakeLists.txt; "
                        "echo '# module' > tree/cmake/qx.cmake; "
                        "printf '#!/bin/sh\\necho \"dpkg-query $*\" >> \"$RUN_LOG\"\\nprintf \"install ok installed\"\\n' > bin/dpkg-query; "
                        "printf '#!/bin/sh\\nif [ \"$1\" = --build ]; then echo build >> \"$RUN_LOG\"; mkdir -p \"$2/src/entrypoint\"; "
                        "printf \"#!/bin/sh\\\\necho ran \\\\$*\\\\n\" > \"$2/src/entrypoint/pellimore\"; chmod +x \"$2/src/entrypoint/pellimore\"; exit 0; fi\\n"
                        "echo configure >> \"$RUN_LOG\"; [ -z \"$FAIL_CONFIGURE\" ] || exit 1; mkdir -p \"$4\"; touch \"$4/build.ninja\"\\n' > bin/cmake; "
                        "chmod +x bin/dpkg-query bin/cmake";
    ASSERT_EQ(system(setup.c_str()), 0);
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir + "'";
    (void)system(cmd.c_str());
  }
  // Runs the script; what the stand-ins and the program logged.
  std::string start(const std::string& env = "") {
    std::string log = dir + "/log.txt";
    unlink(log.c_str());
    std::string cmd = "cd '" + dir + "' && " + env + " RUN_LOG='" + log + "' PATH='" + dir + "/bin':\"$PATH\" bash tree/scripts/run.sh --no-gpu >> '" +
                      log + "' 2>&1; echo exit $? >> '" + log + "'";
    (void)system(cmd.c_str());
    return slurp(log);
  }
};

TEST_F(RunScript, ChecksAndConfiguresOnlyWhenSomethingChanged) {
  std::string first = start();
  EXPECT_EQ(count_of(first, "dpkg-query"), 2) << first;  // one per package
  EXPECT_EQ(count_of(first, "configure"), 1) << first;
  EXPECT_NE(first.find("build\nran --no-gpu\nexit 0"), std::string::npos) << first;
  std::string again = start();
  EXPECT_EQ(again, "build\nran --no-gpu\nexit 0\n");
  // The package list changed: checked again, not configured.
  ASSERT_EQ(system(("echo xdotool >> '" + dir + "/tree/scripts/packages.txt'").c_str()), 0);
  std::string packages = start();
  EXPECT_EQ(count_of(packages, "dpkg-query"), 3) << packages;
  EXPECT_EQ(count_of(packages, "configure"), 0) << packages;
  // A new module's CMake list: configured again (and only then).
  ASSERT_EQ(system(("mkdir -p '" + dir + "/tree/src/new' && echo 'qx_library(n)' > '" + dir + "/tree/src/new/CMakeLists.txt'").c_str()), 0);
  std::string lists = start();
  EXPECT_EQ(count_of(lists, "configure"), 1) << lists;
  EXPECT_EQ(count_of(lists, "dpkg-query"), 0) << lists;
  // A configure that failed stops the script and is tried again on the next start.
  ASSERT_EQ(system(("echo 'set(Y 1)' >> '" + dir + "/tree/CMakeLists.txt'").c_str()), 0);
  std::string failed = start("FAIL_CONFIGURE=1");
  EXPECT_EQ(count_of(failed, "configure"), 1) << failed;
  EXPECT_EQ(count_of(failed, "ran "), 0) << failed;
  EXPECT_EQ(count_of(start(), "configure"), 1);
  // A build folder without build.ninja is configured whatever the stamps say.
  ASSERT_EQ(unlink((dir + "/tree/build/release/build.ninja").c_str()), 0);
  EXPECT_EQ(count_of(start(), "configure"), 1);
}

}  // namespace
