// The editor channel in process, with presents under the test's control: acknowledgements are
// armed by the first present after a resize and sent by the next.
#include <gtest/gtest.h>

#include "engine/host/host_embed.h"
#include "engine/host/host_internal.h"
#include "lib/embed/embed_frame.h"
#include "os/core/os_log.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

u64 g_presents;
u64 fake_present_count(void*) { return g_presents; }

std::vector<u8> frame(u32 type, u32 a = 0, u32 b = 0, u64 c = 0, f32 d = 0, f32 e = 0) {
  EmbedMessage m = {};
  m.type = type, m.param_a = a, m.param_b = b, m.handle = c;
  memcpy(&m.param_c, &d, 4);
  memcpy(&m.param_d, &e, 4);
  u8 buffer[64];
  EmbedTx tx;
  embed_tx_init(&tx, buffer, sizeof(buffer));
  EXPECT_TRUE(embed_tx_push(&tx, &m));
  return std::vector<u8>(buffer, buffer + tx.length);
}

class EmbedChannel : public ::testing::Test {
 protected:
  int in[2], out[2];
  QxGpuOps ops = {};
  EmbedRx rx;
  u8 rx_buffer[8192];
  void SetUp() override {
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC | O_NONBLOCK), 0);
    setenv("QX_EMBED_PIPE", std::to_string(out[1]).c_str(), 1);
    embed_set_input(in[0]);
    send(frame(EMBED_HELLO, 3, 0, 77));
    send(frame(EMBED_VIEW_SIZE, 800, 600, 0, 1.0f));
    ASSERT_TRUE(embed_open());
    ops.present_count = fake_present_count;
    qx_host_install_gpu(&ops);
    g_qx.gpu_created = 1;
    g_presents = 0;
    embed_rx_init(&rx, rx_buffer, sizeof(rx_buffer), EMBED_DIRECTION_FROM_GAME);
  }
  void TearDown() override {
    g_qx.gpu_created = 0;
    qx_host_install_gpu(nullptr);
    embed_reset();
    embed_set_input(-1);
    unsetenv("QX_EMBED_PIPE");
    close(in[0]), close(in[1]), close(out[0]), close(out[1]);
  }
  void send(const std::vector<u8>& bytes) { ASSERT_EQ(write(in[1], bytes.data(), bytes.size()), (ssize_t)bytes.size()); }
  // The game's messages written since the last call.
  std::vector<EmbedMessage> received() {
    u32 room = 0;
    u8* space = embed_rx_space(&rx, &room);
    ssize_t n = read(out[0], space, room);
    if (n > 0) embed_rx_commit(&rx, (u32)n);
    std::vector<EmbedMessage> v;
    EmbedMessage m;
    while (embed_rx_next(&rx, &m) == 1) v.push_back(m);
    return v;
  }
  std::vector<EmbedMessage> present() {
    g_presents++;
    embed_after_frame();
    return received();
  }
};

TEST_F(EmbedChannel, ResizePresentResizePresentPresentGivesOneAcknowledgementEach) {
  std::vector<EmbedMessage> hello = received();
  ASSERT_EQ(hello.size(), 1u);
  EXPECT_EQ(hello[0].type, (u32)EMBED_GAME_HELLO);
  EXPECT_EQ(hello[0].param_a, 3u);
  EXPECT_EQ(embed_view().surface, 77u);

  send(frame(EMBED_VIEW_SIZE, 1000, 700, 0, 1.0f));
  embed_read();
  std::vector<EmbedMessage> m = present();  // arms the first acknowledgement
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].type, (u32)EMBED_FIRST_PRESENT);
  EXPECT_EQ(m[0].handle, 1u);
  send(frame(EMBED_VIEW_SIZE, 1200, 800, 0, 2.0f));
  embed_read();
  m = present();  // sends the first, arms the second
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].type, (u32)EMBED_RESIZE_ACK);
  EXPECT_EQ(m[0].param_a, 1000u);
  EXPECT_EQ(m[0].param_b, 700u);
  m = present();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].param_a, 1200u);
  EXPECT_EQ(m[0].param_b, 800u);
  // Frames without a present, and presents without a resize, send nothing.
  embed_after_frame();
  EXPECT_TRUE(received().empty());
  EXPECT_TRUE(present().empty());
  EXPECT_EQ(embed_view().scale, 2.0f);
}

std::vector<std::string> g_errors;
void capture(const LogSinkRecord* r, void*) {
  if (r->level == LOG_LEVEL_ERROR) g_errors.push_back(std::string(r->message, r->message_len));
}

TEST_F(EmbedChannel, EventNumbersMustNameInheritedDescriptors) {
  received();
  g_errors.clear();
  os_log_set_sink(capture, nullptr);
  // Standard output, the channel's own pipe, a closed number and a number past any descriptor are
  // refused; none of them is ever closed by a later replacement.
  send(frame(EMBED_WAKE_EVENT, 0, 0, 1));
  send(frame(EMBED_NOTIFY_EVENT, 0, 0, (u64)out[1]));
  send(frame(EMBED_WAKE_EVENT, 0, 0, 1000000));
  send(frame(EMBED_WAKE_EVENT, 0, 0, 1ull << 40));
  embed_read();
  os_log_set_sink(nullptr, nullptr);
  ASSERT_EQ(g_errors.size(), 4u);
  EXPECT_NE(g_errors[0].find("embed: the wake event 1 is not an inherited descriptor; ignored"), std::string::npos);
  EXPECT_NE(fcntl(1, F_GETFD), -1);
  EXPECT_NE(fcntl(out[1], F_GETFD), -1);
  // A real eventfd is taken: a flush signals it.
  int notify = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  send(frame(EMBED_NOTIFY_EVENT, 0, 0, (u64)notify));
  send(frame(EMBED_CAPTURE));  // accepted, then one refused at once
  send(frame(EMBED_CAPTURE));
  embed_read();
  embed_flush();
  u64 count = 0;
  EXPECT_EQ(read(notify, &count, 8), 8);
  EXPECT_EQ(count, 1u);
  std::vector<EmbedMessage> m = received();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].type, (u32)EMBED_CAPTURE_REPLY);
  EXPECT_EQ(m[0].param_a, 0u);
  qx_screenshot_done();
  close(notify);
}

}  // namespace
