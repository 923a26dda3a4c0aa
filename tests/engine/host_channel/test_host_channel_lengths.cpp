// Every length an inbound record carries, at exactly what arrived, one byte more and the largest
// value its field holds: the record's own (header and body against the batch), its payload's, its
// attachment's, and a reply's payload and attachment as copied into its request. A record whose
// lengths do not fit is refused whole, what came before it is delivered, and the next frame's
// records arrive as usual.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/host_channel/host_channel.h"
#include "os/core/os_log.h"

namespace {

const HostMessageEntry kTable[] = {
    {10, 8, 1},  // FROM_HOST, 8 bytes
    {11, 4, 1},  // FROM_HOST, 4 bytes
};
constexpr u64 kHash = 0x1234;

struct Got {
  std::vector<std::string> payloads, attachments;
  static void fn(void* user, const HostMessageView* m) {
    Got* g = (Got*)user;
    g->payloads.emplace_back((const char*)m->payload, m->payload_length);
    g->attachments.emplace_back((const char*)m->attachment, m->attachment_length);
  }
};

void quiet(const LogSinkRecord*, void*) {}

// A record's bytes without the padding, so that it ends exactly where the batch ends.
std::string bare(u32 tag, u32 request, u32 flags, const std::string& payload, const std::string& attachment,
                 u32 payload_len, u32 attachment_len) {
  u32 h[6] = {tag, request, flags, payload_len, attachment_len, 0};
  return std::string((const char*)h, 24) + payload + attachment;
}

std::string padded(u32 tag, const std::string& payload, const std::string& attachment = "", u32 request = 0,
                   u32 flags = 0) {
  std::string r = bare(tag, request, flags, payload, attachment, (u32)payload.size(), (u32)attachment.size());
  r.resize(host_record_size(payload.size(), attachment.size()), '\0');
  return r;
}

struct LengthCase {
  const char* name;
  u32 payload_len, attachment_len;  // the fields as sent; the bytes are "ABCDEFGH" and "att"
  u32 cut;                          // bytes cut from the end of the batch
  bool delivered;
};

const LengthCase kCases[] = {
    {"exact", 8, 3, 0, true},
    {"the record one byte longer than arrived", 8, 3, 1, false},
    {"a header one byte short", 8, 3, 3 + 8 + 1, false},
    {"payload one more", 9, 3, 0, false},
    {"payload largest", 0xFFFFFFFFu, 3, 0, false},
    {"attachment one more", 8, 4, 0, false},
    {"attachment largest", 8, 0xFFFFFFFFu, 0, false},
    {"both largest", 0xFFFFFFFFu, 0xFFFFFFFFu, 0, false},
    {"payload one less, attachment one more", 7, 4, 0, false},
};

class ChannelLengths : public ::testing::Test {
 protected:
  HostChannel* c = nullptr;
  void SetUp() override {
    os_log_set_sink(quiet, nullptr);
    HostChannelSettings s = {};
    s.schema_hash = kHash;
    s.entries = kTable;
    s.entry_count = 2;
    c = host_channel_create(&s);
    std::string hello = padded(0, std::string((const char*)&kHash, 8));
    host_channel_append_inbound(c, hello.data(), hello.size());
    Got g;
    host_channel_receive(c, Got::fn, &g);
  }
  void TearDown() override {
    host_channel_destroy(c);
    os_log_set_sink(nullptr, nullptr);
  }
  void feed(const std::string& b) { host_channel_append_inbound(c, b.data(), b.size()); }
};

TEST_F(ChannelLengths, EachLengthAtWhatArrivedOneMoreAndItsLargest) {
  for (const LengthCase& k : kCases) {
    SCOPED_TRACE(k.name);
    // A good record first, then the record under test ending the batch.
    std::string last = bare(10, 0, 0, "ABCDEFGH", "att", k.payload_len, k.attachment_len);
    last.resize(last.size() - k.cut);
    feed(padded(11, "WXYZ") + last);
    Got got;
    u64 refused = c->received_refused;
    host_channel_receive(c, Got::fn, &got);
    ASSERT_EQ(got.payloads.size(), k.delivered ? 2u : 1u);
    EXPECT_EQ(got.payloads[0], "WXYZ");
    if (k.delivered) {
      EXPECT_EQ(got.payloads[1], "ABCDEFGH");
      EXPECT_EQ(got.attachments[1], "att");
    } else {
      EXPECT_EQ(c->received_refused, refused + 1);
    }
    // The next frame: the channel still takes records.
    feed(padded(10, "12345678", "next"));
    got = Got();
    host_channel_receive(c, Got::fn, &got);
    ASSERT_EQ(got.payloads.size(), 1u);
    EXPECT_EQ(got.attachments[0], "next");
  }
}

// A reply's payload and attachment are copied into its request: at the batch's end exactly, the
// copy holds both; one byte more or the largest lengths leave the request waiting.
TEST_F(ChannelLengths, ARepliesLengthsBeforeItsCopy) {
  for (const LengthCase& k : kCases) {
    SCOPED_TRACE(k.name);
    const u32 id = 100 + (u32)(&k - kCases);
    ASSERT_TRUE(host_channel_expect_reply(c, id, 0));
    std::string r = bare(10, id, HOST_FLAG_REPLY, "ABCDEFGH", "att", k.payload_len, k.attachment_len);
    r.resize(r.size() - k.cut);
    feed(r);
    Got got;
    host_channel_receive(c, Got::fn, &got);
    const HostRequest* q = nullptr;
    for (u32 i = 0; i < c->request_count; i++)
      if (c->requests[i].id == id) q = &c->requests[i];
    ASSERT_NE(q, nullptr);
    if (k.delivered) {
      ASSERT_EQ(q->state, 1u);
      EXPECT_EQ(q->reply_size, 11u);
      EXPECT_EQ(std::string((const char*)q->reply.payload, q->reply.payload_length), "ABCDEFGH");
      EXPECT_EQ(std::string((const char*)q->reply.attachment, q->reply.attachment_length), "att");
    } else {
      EXPECT_EQ(q->state, 0u);
      // The request still takes its reply in the next frame.
      feed(padded(10, "87654321", "ok", id, HOST_FLAG_REPLY));
      host_channel_receive(c, Got::fn, &got);
      ASSERT_EQ(q->state, 1u);
      EXPECT_EQ(std::string((const char*)q->reply.attachment, q->reply.attachment_length), "ok");
    }
    EXPECT_TRUE(got.payloads.empty());
  }
}

}  // namespace
