#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "engine/host_channel/host_channel.h"
#include "os/core/os_core.h"
#include "os/core/os_log.h"

namespace {

const HostMessageEntry kTable[] = {
    {10, 8, 1},  // FROM_HOST, 8 bytes
    {11, 4, 1},  // FROM_HOST, 4 bytes
    {20, 5, 0},  // TO_HOST, 5 bytes
    {21, 12, 0},
};

struct Sink {
  std::vector<std::string> frames;
  static void fn(const void* b, u32 n, void* user) { ((Sink*)user)->frames.emplace_back((const char*)b, n); }
};

struct Received {
  std::vector<HostMessageView> messages;
  std::vector<std::string> payloads, attachments;
  static void fn(void* user, const HostMessageView* m) {
    Received* r = (Received*)user;
    r->messages.push_back(*m);
    r->payloads.emplace_back((const char*)m->payload, m->payload_length);
    r->attachments.emplace_back((const char*)m->attachment, m->attachment_length);
  }
};

struct LogLines {
  std::vector<std::string> lines;
  static void fn(const LogSinkRecord* r, void* user) { ((LogLines*)user)->lines.emplace_back(r->message, r->message_len); }
  LogLines() { os_log_set_sink(fn, this); }
  ~LogLines() { os_log_set_sink(nullptr, nullptr); }
  int count(const std::string& part) const {
    int n = 0;
    for (const std::string& l : lines) n += l.find(part) != std::string::npos;
    return n;
  }
};

std::string record(u32 tag, u32 request, u32 flags, const std::string& payload, const std::string& attachment = "",
                   u32 reserved = 0, u32 payload_len = ~0u, u32 attachment_len = ~0u) {
  u32 h[6] = {tag, request, flags, payload_len == ~0u ? (u32)payload.size() : payload_len,
              attachment_len == ~0u ? (u32)attachment.size() : attachment_len, reserved};
  std::string r((const char*)h, 24);
  r += payload + attachment;
  size_t size = (payload.size() + attachment.size() + 31) & ~(size_t)7;
  r.resize(size, '\0');
  return r;
}

std::string hello(u64 hash) { return record(0, 0, 0, std::string((const char*)&hash, 8)); }

struct ChannelTest : ::testing::Test {
  Sink sink;
  HostChannel* c = nullptr;
  void make(u32 outbound = 0, bool with_sink = true) {
    HostChannelSettings s = {};
    s.outbound_size = outbound;
    s.schema_hash = 0x1234;
    s.entries = kTable;
    s.entry_count = 4;
    if (with_sink) {
      s.sink = Sink::fn;
      s.sink_user = &sink;
    }
    c = host_channel_create(&s);
  }
  void TearDown() override { host_channel_destroy(c); }
  void feed(const std::string& bytes) { host_channel_append_inbound(c, bytes.data(), bytes.size()); }
};

TEST_F(ChannelTest, HelloRecordSizesAndTheFullBuffer) {
  make(4096);
  host_channel_flush(c);
  ASSERT_EQ(sink.frames.size(), 1u);
  EXPECT_EQ(sink.frames[0], hello(0x1234));  // exactly the 32-byte hello
  EXPECT_EQ(host_record_size(5, 0), 32u);
  EXPECT_EQ(host_record_size(12, 0), 40u);
  ASSERT_TRUE(host_channel_send(c, 20, "12345", 5, nullptr, 0, 0, 0));
  ASSERT_TRUE(host_channel_send(c, 21, "123456789012", 12, nullptr, 0, 0, 0));
  host_channel_flush(c);
  ASSERT_EQ(sink.frames.size(), 2u);
  EXPECT_EQ(sink.frames[1], record(20, 0, 0, "12345") + record(21, 0, 0, "123456789012"));
  EXPECT_EQ(sink.frames[1].size(), 72u);
  // Refusals by the table: a FROM_HOST tag, a wrong size.
  EXPECT_FALSE(host_channel_send(c, 10, "12345678", 8, nullptr, 0, 0, 0));
  EXPECT_FALSE(host_channel_send(c, 20, "1234", 4, nullptr, 0, 0, 0));
  EXPECT_TRUE(host_channel_send(c, 1, "", 0, nullptr, 0, 9, HOST_FLAG_REPLY | HOST_FLAG_ERROR));  // generic error reply
  // The full buffer is logged once per frame, not once per send.
  LogLines log;
  std::string big(5000, 'x');
  int refused = 0;
  for (int i = 0; i < 10; i++) refused += !host_channel_send(c, 20, "12345", 5, big.data(), 1000, 0, 0);
  EXPECT_GT(refused, 0);
  EXPECT_EQ(log.count("outbound buffer is full"), 1);
  EXPECT_TRUE(host_channel_flush(c));
  EXPECT_FALSE(host_channel_send(c, 20, "12345", 5, big.data(), 4100, 0, 0));  // larger than the buffer
  EXPECT_FALSE(host_channel_send(c, 20, "12345", 5, big.data(), 0xFFFFFFF0u, 0, 0));  // never wraps into a small size
  EXPECT_EQ(log.count("outbound buffer is full"), 2);
}

// An outbound buffer set below the hello's 32 bytes holds the hello and refuses every record.
TEST_F(ChannelTest, ABufferTooSmallForTheHelloHoldsOnlyIt) {
  make(8);
  LogLines log;
  EXPECT_FALSE(host_channel_send(c, 20, "12345", 5, nullptr, 0, 0, 0));
  host_channel_flush(c);
  ASSERT_EQ(sink.frames.size(), 1u);
  EXPECT_EQ(sink.frames[0], hello(0x1234));
}

TEST_F(ChannelTest, ReceiveChecksTheSchemaAndTheSizes) {
  make();
  Received got;
  {
    LogLines log;
    feed(hello(0x1234) + record(10, 0, 0, "ABCDEFGH") + record(10, 0, 0, "ABCDEFG") + record(11, 0, 0, "WXYZ", "att"));
    host_channel_receive(c, Received::fn, &got);
    ASSERT_EQ(got.messages.size(), 2u);  // the 7-byte FROM_HOST record is refused
    EXPECT_EQ(got.payloads[0], "ABCDEFGH");
    EXPECT_EQ(got.attachments[1], "att");
    EXPECT_EQ(log.count("the wrong payload size"), 1);
  }
  {
    // A non-zero reserved field: the first record is delivered, the rest dropped, one line.
    LogLines log;
    got = Received();
    feed(record(10, 0, 0, "11111111") + record(10, 0, 0, "22222222", "", 1) + record(10, 0, 0, "33333333"));
    host_channel_receive(c, Received::fn, &got);
    ASSERT_EQ(got.messages.size(), 1u);
    EXPECT_EQ(got.payloads[0], "11111111");
    EXPECT_EQ(log.count("refused a received record"), 1);
  }
  {
    // Lengths whose 32-bit sum wraps still run past the batch.
    LogLines log;
    got = Received();
    feed(record(10, 0, 0, "ABCDEFGH", "", 0, 0xFFFFFFF8u, 0x10u) + record(10, 0, 0, "ABCDEFGH"));
    host_channel_receive(c, Received::fn, &got);
    EXPECT_EQ(got.messages.size(), 0u);
    EXPECT_EQ(log.count("run past the batch"), 1);
  }
}

TEST_F(ChannelTest, AnotherSchemaRefusesEverythingAfter) {
  make();
  LogLines log;
  Received got;
  feed(hello(0x9999) + record(10, 0, 0, "ABCDEFGH"));
  host_channel_receive(c, Received::fn, &got);
  feed(record(10, 0, 0, "ABCDEFGH") + hello(0x1234));
  host_channel_receive(c, Received::fn, &got);
  EXPECT_EQ(got.messages.size(), 0u);
  EXPECT_EQ(log.count("generated from another schema"), 1);
  EXPECT_EQ(log.count("the host's schema differs"), 2);  // first refusal of each batch
}

TEST_F(ChannelTest, RepliesMatchedUnmatchedAndTimedOut) {
  make();
  Received got;
  ASSERT_TRUE(host_channel_expect_reply(c, 7, 0));
  ASSERT_TRUE(host_channel_expect_reply(c, 8, 1e-9));  // times out at the next receive
  LogLines log;
  feed(hello(0x1234) + record(11, 7, HOST_FLAG_REPLY, "WXYZ", "more") + record(11, 5, HOST_FLAG_REPLY, "WXYZ"));
  usleep(1000);
  host_channel_receive(c, Received::fn, &got);
  EXPECT_EQ(got.messages.size(), 0u);  // replies are not delivered as messages
  EXPECT_EQ(c->requests[0].state, 1u);
  EXPECT_EQ(std::string((const char*)c->requests[0].reply.payload, 4), "WXYZ");
  EXPECT_EQ(std::string((const char*)c->requests[0].reply.attachment, 4), "more");
  EXPECT_EQ(c->requests[1].state, 2u);
  EXPECT_EQ(log.count("a reply to request 5 matches no pending request"), 1);
  EXPECT_EQ(c->unmatched_replies, 1u);
}

TEST_F(ChannelTest, NoHostRefusesOnceAndEightLanesSendTogether) {
  {
    make(0, false);
    LogLines log;
    EXPECT_FALSE(host_channel_send(c, 20, "12345", 5, nullptr, 0, 0, 0));
    EXPECT_FALSE(host_channel_send(c, 20, "12345", 5, nullptr, 0, 0, 0));
    EXPECT_EQ(log.count("no host is attached"), 1);
    host_channel_destroy(c);
  }
  make();
  host_channel_flush(c);
  // Eight lanes send over two frames (each lane's cached stretch of the first frame is not reused
  // in the second): every record arrives whole, once, and in its lane's order.
  std::barrier sync(9);
  std::vector<std::thread> lanes;
  for (u32 t = 0; t < 8; t++)
    lanes.emplace_back([this, t, &sync] {
      char payload[13];
      for (u32 frame = 0; frame < 2; frame++) {
        for (u32 i = 0; i < 500; i++) {
          snprintf(payload, sizeof payload, "%02u-%08u", t, frame * 500 + i);
          EXPECT_TRUE(host_channel_send(c, 21, payload, 12, nullptr, 0, t, 0));
        }
        sync.arrive_and_wait();  // the frame's sends are done
        sync.arrive_and_wait();  // the flush is done
      }
    });
  for (u32 frame = 0; frame < 2; frame++) {
    sync.arrive_and_wait();
    host_channel_flush(c);
    sync.arrive_and_wait();
  }
  for (std::thread& l : lanes) l.join();
  ASSERT_EQ(sink.frames.size(), 3u);
  EXPECT_EQ(c->queued, 8000u);
  for (u32 frame = 0; frame < 2; frame++) {
    const std::string& f = sink.frames[1 + frame];
    ASSERT_EQ(f.size(), 8u * 500 * 40);
    // Every record whole: its lane's id in the request field matches the payload's prefix.
    std::vector<u32> next(8, frame * 500);
    for (size_t at = 0; at < f.size(); at += 40) {
      u32 h[6];
      memcpy(h, f.data() + at, 24);
      ASSERT_EQ(h[0], 21u);
      ASSERT_EQ(h[3], 12u);
      ASSERT_LT(h[1], 8u);
      ASSERT_EQ((u32)atoi(f.substr(at + 24, 2).c_str()), h[1]);
      ASSERT_EQ((u32)atoi(f.substr(at + 27, 8).c_str()), next[h[1]]++);
    }
    for (u32 n : next) EXPECT_EQ(n, frame * 500 + 500);
  }
}

TEST_F(ChannelTest, AFullFrameHoldsWhatWasAccepted) {
  // One sender: the buffer's free space exactly (4064 bytes after the hello = 127 records of 32).
  make(4096);
  host_channel_flush(c);
  u32 accepted = 0;
  for (int i = 0; i < 130; i++) accepted += host_channel_send(c, 20, "12345", 5, nullptr, 0, (u32)i, 0);
  EXPECT_EQ(accepted, 127u);
  host_channel_flush(c);
  ASSERT_EQ(sink.frames.size(), 2u);
  EXPECT_EQ(sink.frames[1].size(), 4064u);
  EXPECT_EQ(sink.frames[1].substr(126 * 32), record(20, 126, 0, "12345"));
  // Eight senders into the same space: the frame holds exactly the accepted records, each whole,
  // and the full buffer is logged once.
  LogLines log;
  std::atomic<u32> sent{0};
  std::vector<std::thread> lanes;
  for (u32 t = 0; t < 8; t++)
    lanes.emplace_back([this, t, &sent] {
      for (u32 i = 0; i < 40; i++) sent += host_channel_send(c, 21, "123456789012", 12, nullptr, 0, t, 0);
    });
  for (std::thread& l : lanes) l.join();
  EXPECT_LE(sent.load(), 4064u / 40);
  EXPECT_GT(sent.load(), 0u);
  EXPECT_EQ(log.count("outbound buffer is full"), 1);
  EXPECT_TRUE(host_channel_flush(c));
  ASSERT_EQ(sink.frames.size(), 3u);
  const std::string& f = sink.frames[2];
  ASSERT_EQ(f.size(), sent.load() * 40u);
  for (size_t at = 0; at < f.size(); at += 40) EXPECT_EQ(f.substr(at, 40), record(21, f[at + 4], 0, "123456789012"));
}

std::string run_python(const std::string& args) {
  std::string cmd = std::string("/usr/bin/python3 ") + QX_SOURCE_DIR + "/tests/engine/host_channel/host_codec.py " + args;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p) pclose(p);
  return out;
}

TEST_F(ChannelTest, RecordsAgreeWithAnIndependentCodec) {
  make();
  char path[] = "/tmp/qx_host_batchXXXXXX";
  int fd = mkstemp(path);
  close(fd);
  run_python(std::string("build ") + path);
  FILE* f = fopen(path, "rb");
  std::string batch;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) batch.append(buf, n);
  fclose(f);
  ASSERT_TRUE(host_channel_expect_reply(c, 7, 0));
  Received got;
  feed(batch);
  host_channel_receive(c, Received::fn, &got);
  ASSERT_EQ(got.messages.size(), 2u);
  EXPECT_EQ(got.attachments[1], "tail-bytes");
  EXPECT_EQ(c->requests[0].state, 1u);
  // Ours, read by the codec.
  host_channel_flush(c);
  host_channel_send(c, 20, "hello", 5, "att", 3, 3, HOST_FLAG_REPLY);
  host_channel_send(c, 21, "twelve bytes", 12, nullptr, 0, 0, 0);
  host_channel_flush(c);
  f = fopen(path, "wb");
  fwrite(sink.frames.back().data(), 1, sink.frames.back().size(), f);
  fclose(f);
  EXPECT_EQ(run_python(std::string("parse ") + path), "20 3 1 68656c6c6f 617474\n21 0 0 7477656c7665206279746573 \n");
  unlink(path);
}

TEST_F(ChannelTest, AFakeHostOnASocketExchangesThenIsDropped) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  make(4096, false);
  ASSERT_TRUE(host_channel_attach_socket(c, fds[0]));
  // The host: python3 on the other end (it keeps fds[1]; stdin stays open until the pipe closes).
  int to_host[2];
  ASSERT_EQ(pipe(to_host), 0);
  // Only the ends the host needs are inherited: its stdin and its socket. Were the write end or our
  // socket inherited too, the host would hold its own stdin open and never see the end.
  fcntl(to_host[1], F_SETFD, FD_CLOEXEC);
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  std::string cmd = std::string("exec /usr/bin/python3 ") + QX_SOURCE_DIR + "/tests/engine/host_channel/host_codec.py peer " +
                    std::to_string(fds[1]) + " <&" + std::to_string(to_host[0]);
  FILE* host = popen(cmd.c_str(), "r");
  close(fds[1]);
  close(to_host[0]);
  ASSERT_TRUE(host_channel_send(c, 20, "abcde", 5, nullptr, 0, 0, 0));
  host_channel_flush(c);  // the hello and the record
  char line[256];
  std::string seen;
  while (fgets(line, sizeof line, host)) {
    seen += line;
    if (seen.find("\n20 ") != std::string::npos) break;
  }
  EXPECT_NE(seen.find("0 0 0 3412000000000000 "), std::string::npos) << seen;
  EXPECT_NE(seen.find("20 0 0 6162636465 "), std::string::npos) << seen;
  // Its hello and two messages arrive across frames.
  Received got;
  for (int i = 0; i < 2000 && got.messages.size() < 2; i++) {
    host_channel_receive(c, Received::fn, &got);
    usleep(1000);
  }
  ASSERT_EQ(got.messages.size(), 2u);
  EXPECT_EQ(got.payloads[0], "12345678");
  // The host stops reading: once more than the outbound buffer waits unread, it is dropped.
  LogLines log;
  std::string big(4000, 'z');
  for (int frame = 0; frame < 2000 && !c->socket_dropped; frame++) {
    host_channel_send(c, 20, "abcde", 5, big.data(), 4000, 0, 0);
    host_channel_flush(c);
  }
  EXPECT_TRUE(c->socket_dropped);
  EXPECT_EQ(log.count("is dropped"), 1);
  EXPECT_FALSE(host_channel_send(c, 20, "abcde", 5, nullptr, 0, 0, 0));
  close(to_host[1]);
  pclose(host);
}

}  // namespace
