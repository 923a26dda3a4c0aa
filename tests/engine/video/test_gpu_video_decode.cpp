// Video decoder submission and destruction on a decoder record the test makes over a command
// list of the graphics queue: nothing recorded submits nothing, recorded slices are submitted and
// fenced, destroying a decoder with unsubmitted commands submits and waits first, and a decoder
// alive at shutdown is reported as leaked.
#include "engine/gpu/gpu_test_util.h"
#include "engine/gpu/gpu_video_decode.h"

namespace {

class GpuVideoDecodeTest : public GpuDeviceTest {
 protected:
  void SetUp() override {
    GpuDeviceTest::SetUp();
    ASSERT_TRUE(make_device());
  }
  void TearDown() override {
    gpu_video_decoders_destroy_all();
    GpuDeviceTest::TearDown();
  }
};

TEST_F(GpuVideoDecodeTest, SubmitAndDestroy) {
  GpuVideoDecoder d = gpu_video_decoder_make_for_tests(2, 2);
  ASSERT_NE(d, 0u);
  EXPECT_EQ(gpu_video_submit(d), 0u);  // nothing recorded
  EXPECT_EQ(gpu_video_fence_completed(), 0u);
  ASSERT_TRUE(gpu_video_decoder_record_for_tests(d, 0));
  ASSERT_TRUE(gpu_video_decoder_record_for_tests(d, 1));
  EXPECT_FALSE(gpu_video_decoder_record_for_tests(d, 1));  // already pending
  EXPECT_EQ(gpu_video_submit(d), 1u);
  EXPECT_EQ(gpu_video_submit(d), 0u);
  ASSERT_TRUE(gpu_video_decoder_record_for_tests(d, 0));  // the slices are common again
  EXPECT_EQ(gpu_video_submit(d), 2u);
  // Recorded but not submitted: destroy submits, waits and frees.
  ASSERT_TRUE(gpu_video_decoder_record_for_tests(d, 1));
  gpu_destroy_video_decoder(d);
  EXPECT_EQ(gpu_video_fence_completed(), 3u);
  EXPECT_FALSE(log.has("video queue did not drain"));
  EXPECT_EQ(gpu_video_submit(d), 0u);  // the handle is gone
  gpu_destroy_video_decoder(d);
  EXPECT_FALSE(gpu_video_decoder_record_for_tests(d, 0));
}

TEST_F(GpuVideoDecodeTest, LiveDecoderAtShutdownIsReported) {
  GpuVideoDecoder d = gpu_video_decoder_make_for_tests(1, 1);
  ASSERT_NE(d, 0u);
  ASSERT_TRUE(gpu_video_decoder_record_for_tests(d, 0));
  gpu_video_decoders_destroy_all();
  EXPECT_TRUE(log.has("gpu_shutdown: leaked video decoder 'unlabeled'"));
  EXPECT_EQ(gpu_video_fence_completed(), 0u);  // the state is gone with it
}

}  // namespace
