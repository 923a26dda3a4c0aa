// ice_agent_input on an agent with live peers: raw datagrams from the peers, the STUN server and
// strangers, interleaved with well-signed checks and responses built from the input and with
// ticks, so that the input reaches pairs, nomination, role conflicts and consent.
#include <stdlib.h>
#include <string.h>

#include "lib/base/base_arena.h"
#include "lib/net/ice/ice_agent.h"
#include "lib/net/ice/ice_stun.h"

// Sets up an agent with two peers, a STUN server and a TURN server, answers its Allocate requests
// by hand, then replays the input as steps. A step is one byte for mode and sender, one byte for
// length, and that many bytes. After each step the output is drained, which also keeps the
// transaction id of the latest Binding request for forged responses, and then events and per-peer
// queries run. Time moves only in tick steps.
static void* heap_alloc(void*, u64 size, u64 align, i32 zero) {
  // aligned_alloc wants a size that is a multiple of the alignment, so 100 bytes at alignment 16
  // become 112.
  void* p = aligned_alloc(align, (size + align - 1) / align * align);
  if (p && zero) memset(p, 0, size);
  return p;
}
static void heap_free(void*, void* p) { free(p); }

static NetAddress v4(u8 last, u16 port) {
  NetAddress a = {};
  a.family = NET_FAMILY_IPV4;
  a.port = port;
  a.address[0] = 10;
  a.address[1] = 231;
  a.address[3] = last;
  return a;
}

// Both peers share this password, so a response signed with it suits a check sent to either of
// them.
static const char* kRemotePassword = "0123456789012345678901";

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size > 8192) return 0;
  Allocator heap = {};
  heap.alloc = heap_alloc;
  heap.free = heap_free;
  u8 seed[32] = {1};
  NetAddress host = v4(1, 5000);
  IceServerDesc servers[2] = {{ICE_SERVER_STUN, ICE_TRANSPORT_UDP, v4(50, 3478), nullptr, 0, nullptr, 0},
                              {ICE_SERVER_TURN, ICE_TRANSPORT_UDP, v4(60, 3478), "user", 4, "pass", 4}};
  IceAgentConfig config = {};
  config.host_addresses = &host;
  config.host_count = 1;
  config.port = 5000;
  config.servers = servers;
  config.server_count = 2;
  config.max_peers = 2;
  config.rng_seed = seed;
  IceAgent* agent = ice_agent_create(&config, &heap, 0);
  u32 peers[2];
  for (u32 i = 0; i < 2; ++i) {
    peers[i] = (u32)ice_agent_add_peer(agent, i, 0);
    ice_agent_set_remote_credentials(agent, peers[i], i ? "wxyz" : "abcd", kRemotePassword);
    IceCandidate c = {};
    c.type = ICE_CANDIDATE_HOST;
    c.address = v4((u8)(2 + i), 6000);
    c.priority = 2126729471u;
    strcpy(c.foundation, "1");
    ice_agent_add_remote_candidate(agent, peers[i], &c);
  }
  // The TURN server answers the first Allocate with 401, the second with a relayed address, so
  // that the input also reaches a live allocation (Data indications, ChannelData, responses).
  u8 key[16];
  // The realm must be the one sent in the 401 reply below, because the long-term key is derived
  // from user name, realm and password.
  turn_long_term_key("user", 4, (const u8*)"realm", 5, "pass", 4, key);
  for (int round = 0; round < 2; ++round) {
    IceOutput o;
    while (ice_agent_poll_output(agent, &o)) {
      if (o.address.address[3] != 60 || o.length < 20) continue;
      StunMessage m;
      if (!stun_parse(o.data, o.length, &m) || m.method != STUN_METHOD_ALLOCATE) continue;
      u8 reply[256];
      StunWriter w;
      if (round == 0) {
        stun_writer_begin(&w, reply, sizeof(reply), 0x0113, m.transaction_id);
        u8* v = stun_add_attribute(&w, STUN_ATTR_ERROR_CODE, 4);
        // STUN splits an error code into hundreds and remainder: 4 and 1 give 4 * 100 + 1 = 401.
        v[0] = v[1] = 0;
        v[2] = 4;
        v[3] = 1;
        memcpy(stun_add_attribute(&w, STUN_ATTR_REALM, 5), "realm", 5);
        memcpy(stun_add_attribute(&w, STUN_ATTR_NONCE, 5), "nonce", 5);
      } else {
        stun_writer_begin(&w, reply, sizeof(reply), 0x0103, m.transaction_id);
        NetAddress relayed = v4(60, 49152), mapped = v4(70, 40000);
        stun_add_xor_address(&w, STUN_ATTR_XOR_RELAYED_ADDRESS, &relayed);
        stun_add_xor_address(&w, STUN_ATTR_XOR_MAPPED_ADDRESS, &mapped);
        stun_add_integrity(&w, key, 16);
      }
      IceInput in = {};
      in.address = v4(60, 3478);
      in.data = reply;
      in.length = stun_writer_finish(&w);
      IceDelivery d;
      ice_agent_input(agent, &in, 0, &d);
      // One reply per round: leaving the loop keeps later output for the next round, which looks
      // there for the repeated Allocate.
      break;
    }
  }
  u64 now = 0;
  u8 last_tid[12] = {};
  u8 buf[STUN_SCRATCH_SIZE];
  size_t at = 0;
  while (at + 2 <= size) {
    // Bits 0-1 are the mode and bits 2-4 the sender: 0x0C gives mode 0 and who 3, a raw datagram
    // from the TURN server.
    u8 mode = data[at] & 3, who = (u8)(data[at] >> 2) & 7;
    u32 n = data[at + 1];
    at += 2;
    // A length that runs past the input is cut to what is left, so the last step may be short.
    if (n > size - at) n = (u32)(size - at);
    const u8* chunk = data + at;
    at += n;
    NetAddress from = who < 2    ? v4((u8)(2 + who), 6000)
                      : who == 2 ? v4(50, 3478)
                      : who == 3 ? v4(60, 3478)
                                 : v4((u8)(100 + who), (u16)(7000 + n));
    IceInput in = {};
    in.address = from;
    IceDelivery d;
    if (mode == 0) {
      in.data = chunk;
      in.length = n;
      ice_agent_input(agent, &in, now, &d);
    } else if (mode == 1 && n >= 13) {
      // The 13 bytes needed are 4 for the priority, 8 for the tie breaker and one whose low two
      // bits set the flags.
      char ufrag[ICE_CREDENTIAL_PART], password[ICE_CREDENTIAL_PART];
      u32 peer = peers[who & 1];
      ice_agent_local_credentials(agent, peer, ufrag, password);
      u64 tie = 0;
      memcpy(&tie, chunk + 4, 8);
      // Names and password match the peer picked by the low bit of who, while the source address
      // follows all of who. With who 2 the first peer's credentials arrive from the STUN server's
      // address.
      StunCheckDesc check = {ufrag, (who & 1) ? "wxyz" : "abcd", password, 0, tie, (b32)(chunk[12] & 1), (b32)((chunk[12] >> 1) & 1)};
      memcpy(&check.priority, chunk, 4);
      in.data = buf;
      in.length = stun_write_check(buf, sizeof(buf), chunk, &check);
      ice_agent_input(agent, &in, now, &d);
    } else if (mode == 2 && n >= 1) {
      in.data = buf;
      // An odd first byte answers the last polled Binding request with 487, the role conflict
      // error; an even one answers with success.
      if (chunk[0] & 1) {
        u16 unknown = 0;
        in.length = stun_write_binding_error(buf, sizeof(buf), last_tid, 487, &unknown, 0, kRemotePassword);
      } else {
        in.length = stun_write_binding_success(buf, sizeof(buf), last_tid, &host, kRemotePassword);
      }
      ice_agent_input(agent, &in, now, &d);
    } else {
      // Mode 3 lands here, and so do modes 1 and 2 with too few bytes. The step runs from 20000
      // for n = 0 to 5120000 for n = 255.
      now += (u64)(n + 1) * 20000;
      ice_agent_tick(agent, now);
    }
    IceOutput o;
    // A message starting 0x0001 is a Binding request; its transaction id fills bytes 8 to 19,
    // hence the length check of 20.
    while (ice_agent_poll_output(agent, &o))
      if (o.length >= 20 && o.data[0] == 0 && o.data[1] == 1) memcpy(last_tid, o.data + 8, 12);
    IceEvent e;
    while (ice_agent_poll_event(agent, &e)) {
    }
    for (u32 i = 0; i < 2; ++i) {
      IceSendPath sp;
      IcePeerInfo info;
      ice_agent_send_path(agent, peers[i], &sp);
      ice_agent_peer_info(agent, peers[i], &info);
    }
  }
  ice_agent_destroy(agent);
  return 0;
}
