// The compositor attachment on a system without DirectComposition.
#include <gtest/gtest.h>

#include "os/desktop/os_compositor.h"
#include "os/process/process_test_util.h"

TEST(OsCompositor, AttachFailsWithTheMissingLibraryMessageAndCommitIsANoOp) {
  LogCapture log;
  EXPECT_TRUE(os_compositor_commit());
  EXPECT_FALSE(os_compositor_attach(nullptr, nullptr));
  EXPECT_EQ(log.count(), 0u);
  int window = 0;
  EXPECT_FALSE(os_compositor_attach(&window, nullptr));
  EXPECT_TRUE(log.has("compositor: dcomp.dll did not load (126)")) << log.all();
  // Nothing stays attached: a later attach starts afresh and fails the same way.
  EXPECT_FALSE(os_compositor_attach(&window, nullptr));
  EXPECT_FALSE(log.contains("already attached"));
  EXPECT_TRUE(os_compositor_commit());
  EXPECT_TRUE(os_compositor_check(0, "Commit"));
  EXPECT_FALSE(os_compositor_check((i32)0x80004005u, "SetRoot"));
  EXPECT_TRUE(log.has("compositor: SetRoot failed (hr=80004005)")) << log.all();
}
