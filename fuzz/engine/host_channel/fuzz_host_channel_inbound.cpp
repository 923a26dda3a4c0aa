// The host's inbound records: arbitrary bytes, with or without the hello in front, in batches of
// sizes from the input. Every delivered message lies inside its batch with the size its tag's
// table entry gives, a reply reaches only a waiting request, and after any batch the channel still
// delivers a well-formed record of the next frame.
//   byte 0: bit 0 puts a matching hello first, bits 1-4 the requests waiting (ids 1-4);
//   byte 1: the batch size in 64-byte steps (1-256); then the bytes.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "engine/host_channel/host_channel.h"

namespace {

const HostMessageEntry kTable[] = {
    {10, 8, 1},   // FROM_HOST, 8 bytes
    {11, 4, 1},   // FROM_HOST, 4 bytes
    {12, 0, 1},   // FROM_HOST, empty
    {20, 5, 0},   // TO_HOST
};
constexpr u64 kHash = 0x5eed;

struct Batch {
  HostChannel* channel;
  u32 delivered;
};

void on_message(void* user, const HostMessageView* m) {
  Batch* b = (Batch*)user;
  const u8* begin = b->channel->processing.bytes;
  const u8* end = begin + b->channel->processing.length;
  const u8* p = (const u8*)m->payload;
  const u8* a = (const u8*)m->attachment;
  if (p < begin || p + m->payload_length > end || a < p + m->payload_length || a + m->attachment_length > end)
    abort();
  const HostMessageEntry* e = nullptr;
  for (const HostMessageEntry& t : kTable)
    if (t.id == m->tag) e = &t;
  if (!e || e->direction == 0 || e->payload_size != m->payload_length || (m->flags & HOST_FLAG_REPLY)) abort();
  b->delivered++;
}

void put32(std::vector<u8>* out, u32 v) { out->insert(out->end(), (const u8*)&v, (const u8*)&v + 4); }

std::vector<u8> record(u32 tag, u32 payload, u32 attachment) {
  std::vector<u8> r;
  for (u32 v : {tag, 0u, 0u, payload, attachment, 0u}) put32(&r, v);
  r.resize(host_record_size(payload, attachment), 0x11);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  bool hello = data[0] & 1;
  u32 waiting = (data[0] >> 1) & 15;
  size_t step = ((size_t)data[1] + 1) * 64;
  data += 2, size -= 2;
  HostChannelSettings s = {};
  s.outbound_size = 4096;
  s.schema_hash = kHash;
  s.entries = kTable;
  s.entry_count = sizeof kTable / sizeof kTable[0];
  s.max_accepted = 64;
  HostChannel* c = host_channel_create(&s);
  for (u32 i = 0; i < 4; i++)
    if (waiting & (1u << i)) host_channel_expect_reply(c, i + 1, 0);
  if (hello) {
    std::vector<u8> h;
    for (u32 v : {0u, 0u, 0u, 8u, 0u, 0u}) put32(&h, v);
    h.insert(h.end(), (const u8*)&kHash, (const u8*)&kHash + 8);
    host_channel_append_inbound(c, h.data(), h.size());
    Batch b = {c, 0};
    host_channel_receive(c, on_message, &b);
  }
  // Each batch as one frame's bytes.
  for (size_t at = 0; at < size; at += step) {
    size_t n = size - at < step ? size - at : step;
    host_channel_append_inbound(c, data + at, n);
    Batch b = {c, 0};
    host_channel_receive(c, on_message, &b);
  }
  // The channel stays usable: a well-formed record arrives whole in the next frame once the
  // schema agreed.
  bool usable = c->hello_received && !c->schema_differs;
  std::vector<u8> good = record(10, 8, 3);
  host_channel_append_inbound(c, good.data(), good.size());
  Batch b = {c, 0};
  host_channel_receive(c, on_message, &b);
  if (usable && b.delivered != 1) abort();
  for (u32 i = 0; i < c->request_count; i++) {
    const HostRequest* r = &c->requests[i];
    if (r->state != 0 && r->reply_buffer && r->reply_size != (u64)r->reply.payload_length + r->reply.attachment_length) abort();
  }
  host_channel_destroy(c);
  return 0;
}
