// The association's packets and set-up: checksum, verification tags, chunk dispatch, INIT /
// INIT ACK / COOKIE ECHO / COOKIE ACK with the stateless cookie, restart detection, abort, the
// set-up timer and the assembly of each outgoing packet.
#include <string.h>

#include "lib/base/base_arena.h"
#include "os/core/os_log.h"
#include "lib/crypto/crypto_random.h"
#include "lib/net/sctp/sctp_internal.h"

namespace {

// First eight bytes of each state cookie written here. on_cookie_echo ignores a cookie that does
// not start with them.
constexpr u8 kCookieMagic[8] = {'q', 'x', 's', 'c', 't', 'p', 'c', 'k'};
constexpr u32 kInitRwnd = 4194304;

// Setting the low bit keeps the tag from being zero. Zero is what an INIT packet carries in its
// header, on_init refuses it as a peer's tag, and in restart_tag it means that none was drawn yet.
u32 random_tag(SctpAssoc* a) {
  u32 v = 0;
  crypto_rng_fill(a->config.rng, &v, 4);
  return v | 1u;
}

// The three parameters of INIT and INIT ACK (20 bytes).
u32 write_init_params(u8* p) {
  // The first parameter lists the chunk types 130 (RE-CONFIG) and 192 (FORWARD-TSN). Its length is
  // 6 without padding, so two zero bytes follow and the next one starts at 8; 8 + 4 + 8 gives the
  // 20 bytes.
  sctp_wr16(p, 0x8008);
  sctp_wr16(p + 2, 6);
  p[4] = 130;
  p[5] = 192;
  p[6] = p[7] = 0;
  sctp_wr16(p + 8, 0xC000);
  sctp_wr16(p + 10, 4);
  sctp_wr16(p + 12, 0x8001);
  sctp_wr16(p + 14, 8);
  sctp_wr32(p + 16, 1);
  return 20;
}

// The first 20 bytes of INIT or INIT ACK.
void write_init_head(const SctpAssoc* a, u8* c, u8 type, u16 length, u32 tag, u32 initial_tsn) {
  c[0] = type;
  c[1] = 0;
  sctp_wr16(c + 2, length);
  sctp_wr32(c + 4, tag);
  sctp_wr32(c + 8, kInitRwnd);
  sctp_wr16(c + 12, a->config.stream_count);
  sctp_wr16(c + 14, a->config.stream_count);
  sctp_wr32(c + 16, initial_tsn);
}

// INIT ACK (84 bytes) with the state cookie of the INIT being answered.
void write_init_ack(const SctpAssoc* a, u8* c) {
  // 84 is the 20-byte head, the 44-byte cookie parameter and 20 bytes of further parameters. Tag
  // and TSN come from the offer on_init prepared, which differs from own_tag when an association
  // is already running.
  write_init_head(a, c, 2, 84, a->ia_offer_tag, a->ia_offer_tsn);
  u8* p = c + 20;
  sctp_wr16(p, 7);
  sctp_wr16(p + 2, 44);
  u8* k = p + 4;
  // Clears the gaps in the 40-byte cookie (bytes 32 to 34, 36 and 37), which no write below fills.
  // on_cookie_echo reads the same offsets, so both must change together.
  memset(k, 0, 40);
  memcpy(k, kCookieMagic, 8);
  sctp_wr32(k + 8, a->ia_peer_tag);
  sctp_wr32(k + 12, a->ia_offer_tag);
  sctp_wr32(k + 16, a->ia_peer_tsn);
  sctp_wr32(k + 20, a->ia_offer_tsn);
  sctp_wr32(k + 24, a->ia_peer_rwnd);
  sctp_wr32(k + 28, a->ia_restart_tag);
  k[35] = a->ia_caps;
  sctp_wr16(k + 38, a->ia_peer_in_streams);
  write_init_params(p + 44);
}

// What scan_params found. In caps, bit 1 means the peer knows FORWARD-TSN and bit 2 that it
// accepts a zero checksum. The cookie points into the received packet, so it must be copied to
// outlive it.
struct InitParams {
  u8 caps;
  const u8* cookie;
  u32 cookie_length;
};

// Walks the parameters behind the 20 fixed bytes of an INIT or INIT ACK. Unknown types are
// skipped; a bad length ends the walk and keeps what was found so far.
void scan_params(const u8* chunk, u32 length, InitParams* out) {
  *out = {};
  u32 at = 20;
  while (at + 4 <= length) {
    u16 type = sctp_rd16(chunk + at);
    u16 plen = sctp_rd16(chunk + at + 2);
    // A length below 4 would make vlen wrap, and a length of 0 would keep the loop in place for
    // good.
    if (plen < 4 || at + plen > length) break;
    const u8* v = chunk + at + 4;
    u32 vlen = plen - 4u;
    if (type == 0x8008) {
      for (u32 i = 0; i < vlen; i++) {
        if (v[i] == 192) out->caps |= 1;
      }
    } else if (type == 0xC000) {
      out->caps |= 1;
    } else if (type == 0x8001) {
      if (vlen == 4 && sctp_rd32(v) == 1) out->caps |= 2;
    } else if (type == 7) {
      out->cookie = v;
      out->cookie_length = vlen;
    }
    // Parameters start at multiples of four: a length of 6 advances by 8. The bounds check uses
    // the unpadded length, so the last parameter may come without its padding.
    at += (plen + 3u) & ~3u;
  }
}

// Commits the peer's values, from its INIT ACK or from a returned cookie, and restarts the receive
// side. "Nothing received yet" is written as initial_tsn - 1, so the first expected TSN is
// initial_tsn itself. Outgoing streams are cut to what the peer takes in: 16 offered against 10
// accepted gives 10.
void take_peer(SctpAssoc* a, u32 tag, u32 initial_tsn, u32 rwnd, u8 caps, u16 in_streams) {
  a->peer_tag = tag;
  a->peer_initial_tsn = initial_tsn;
  a->cum_received = initial_tsn - 1;
  a->highest_received = initial_tsn - 1;
  memset(a->bitmap, 0, SCTP_BITMAP_BITS / 8);
  a->bitmap_base = 0;
  a->reset_expected = initial_tsn;
  a->zero_checksum = (caps & 2) ? 1 : 0;
  a->peer_partial = (caps & 1) ? 1 : 0;
  a->peer_rwnd = rwnd;
  a->peer_known = 1;
  if (in_streams != 0) a->out_streams = in_streams < a->config.stream_count ? in_streams : a->config.stream_count;
}

// Does nothing outside the two set-up states, so a repeated COOKIE ECHO or a late COOKIE ACK
// cannot pull an association back from shutdown. Disarms the set-up timer and drops INIT and
// COOKIE ECHO chunks still waiting to go out.
void become_established(SctpAssoc* a) {
  if (a->state == SCTP_STATE_COOKIE_WAIT || a->state == SCTP_STATE_COOKIE_ECHOED) {
    a->state = SCTP_STATE_ESTABLISHED;
    a->setup_deadline = 0;
    a->pend_init = 0;
    a->pend_cookie_echo = 0;
    allocator_free(a->config.allocator, a->cookie);
    a->cookie = nullptr;
    a->cookie_length = 0;
  }
}

// Only notes what the INIT ACK must say; peer_tag and the receive state stay untouched until the
// cookie comes back. A further INIT before the next sctp_output simply overwrites the ia_ values.
void on_init(SctpAssoc* a, const u8* c, u32 length) {
  if (length < 20 || sctp_rd32(c + 4) == 0 || sctp_rd16(c + 12) == 0 || sctp_rd16(c + 14) == 0) {
    sctp_close_error(a, "malformed INIT");
    return;
  }
  InitParams params;
  scan_params(c, length, &params);
  // The peer has missed the end of the old association, so it gets the SHUTDOWN ACK again instead
  // of an INIT ACK.
  if (a->state == SCTP_STATE_SHUTDOWN_ACK_SENT) {
    a->pend_shutdown_ack = 1;
    return;
  }
  // Both sides may send INIT at once. Offering the tag and TSN of our own INIT makes either cookie
  // lead to the same association.
  if (a->state == SCTP_STATE_COOKIE_WAIT || a->state == SCTP_STATE_COOKIE_ECHOED) {
    a->ia_offer_tag = a->own_tag;
    a->ia_offer_tsn = a->own_initial_tsn;
    a->ia_restart_tag = 0;
  } else {
    // An INIT during a running association may mean that the peer restarted. The offer gets a
    // fresh tag, while restart_tag is drawn once and kept, so a cookie from any of several such
    // INITs is still recognised in on_cookie_echo.
    a->ia_offer_tag = random_tag(a);
    a->ia_offer_tsn = a->next_tsn + 1000000;
    if (a->restart_tag == 0) a->restart_tag = random_tag(a);
    a->ia_restart_tag = a->restart_tag;
  }
  a->ia_peer_tag = sctp_rd32(c + 4);
  a->ia_peer_rwnd = sctp_rd32(c + 8);
  a->ia_peer_in_streams = sctp_rd16(c + 14);
  a->ia_peer_tsn = sctp_rd32(c + 16);
  a->ia_caps = params.caps;
  a->pend_init_ack = 1;
}

// Moves from COOKIE-WAIT to COOKIE-ECHOED. The caller has checked the state and the 20 fixed
// bytes. The set-up timer starts over with no retries used, so the COOKIE ECHO gets its own full
// run of attempts.
void on_init_ack(SctpAssoc* a, const u8* c, u32 length, u64 now) {
  InitParams params;
  scan_params(c, length, &params);
  u32 tag = sctp_rd32(c + 4);
  u16 in_streams = sctp_rd16(c + 14);
  if (tag == 0 || in_streams == 0 || params.cookie == nullptr) {
    sctp_close_error(a, "malformed INIT ACK");
    return;
  }
  // At least one byte is allocated, so that an empty cookie still has a non-null pointer;
  // sctp_output sends the COOKIE ECHO only when the pointer is set.
  u8* copy = (u8*)allocator_alloc(a->config.allocator, params.cookie_length ? params.cookie_length : 1);
  if (copy == nullptr) {
    sctp_close_error(a, "out of memory");
    return;
  }
  memcpy(copy, params.cookie, params.cookie_length);
  take_peer(a, tag, sctp_rd32(c + 16), sctp_rd32(c + 8), params.caps, in_streams);
  allocator_free(a->config.allocator, a->cookie);
  a->cookie = copy;
  a->cookie_length = params.cookie_length;
  a->state = SCTP_STATE_COOKIE_ECHOED;
  a->pend_init = 0;
  a->pend_cookie_echo = 1;
  a->setup_retries = 0;
  a->setup_interval = 500000;
  a->setup_deadline = now + 500000;
}

// Accepts only a cookie of the layout write_init_ack produces: 4 header bytes and 40 of cookie.
// With no peer known, the cookie's own tag must match both the packet and own_tag. With one known,
// a different packet tag is either a restart, which closes the association, or is ignored.
void on_cookie_echo(SctpAssoc* a, u32 packet_tag, const u8* c, u32 length) {
  if (length != 44 || memcmp(c + 4, kCookieMagic, 8) != 0) return;
  const u8* k = c + 4;
  u32 cookie_peer_tag = sctp_rd32(k + 8);
  u32 cookie_own_tag = sctp_rd32(k + 12);
  u32 cookie_restart = sctp_rd32(k + 28);
  if (a->peer_known) {
    if (packet_tag != a->own_tag) {
      if (cookie_restart != 0 && cookie_restart == a->restart_tag) {
        sctp_close_error(a, "peer restarted the association");
      }
      return;  // a stale duplicate or a cookie of no use
    }
    // The same peer again: our COOKIE ACK was lost, or both sides' set-ups crossed. The peer's
    // values are already in place, and taking them again would wipe the receive state, so only the
    // acknowledgement is repeated.
    if (cookie_peer_tag == a->peer_tag) {
      become_established(a);
      a->pend_cookie_ack = 1;
      return;
    }
  } else if (cookie_own_tag != packet_tag || cookie_own_tag != a->own_tag) {
    return;
  }
  take_peer(a, cookie_peer_tag, sctp_rd32(k + 16), sctp_rd32(k + 24), k[35], sctp_rd16(k + 38));
  become_established(a);
  a->pend_cookie_ack = 1;
}

// Keeps the HEARTBEAT's info (at most 1024 bytes) to echo it in a HEARTBEAT ACK.
void on_heartbeat(SctpAssoc* a, const u8* c, u32 length) {
  // sctp_input guarantees a length of at least 4, so the subtraction cannot wrap.
  if (!a->peer_known || length - 4 > 1024) return;
  u32 need = length - 4;
  // The buffer only grows and is reused. A second HEARTBEAT before the answer has gone out
  // replaces the first.
  if (need > a->heartbeat_capacity) {
    u8* grown = (u8*)allocator_alloc(a->config.allocator, need);
    if (grown == nullptr) return;
    allocator_free(a->config.allocator, a->heartbeat);
    a->heartbeat = grown;
    a->heartbeat_capacity = need;
  }
  memcpy(a->heartbeat, c + 4, need);
  a->heartbeat_length = need;
  a->pend_heartbeat_ack = 1;
}

// Checks the verification tag by the first chunk's type alone. The caller has ensured 16 bytes, so
// the type and the chunk length can be read.
bool check_tag(SctpAssoc* a, const u8* packet, u32 length) {
  u32 tag = sctp_rd32(packet + 4);
  u8 type = packet[12];
  if (type == 1) {
    if (tag != 0 || length < 16) return false;
    u32 clen = sctp_rd16(packet + 14);
    // An INIT must be alone in its packet: with a chunk length of 40 the packet may be 52 bytes
    // long and no more.
    return 12 + ((clen + 3u) & ~3u) >= length && 12 + clen <= length;
  }
  if (type == 6 || type == 14) {
    // With the low flag bit set, the sender had no tag of ours and used the one it puts on itself,
    // which is peer_tag here.
    if (packet[13] & 1) return a->peer_known && tag == a->peer_tag;
    return tag == a->own_tag;
  }
  // A COOKIE ECHO passes with any tag, because one that follows a restart carries the freshly
  // offered tag; on_cookie_echo judges it.
  if (type == 10) return true;
  return tag == a->own_tag;
}

// Fills in the 12-byte header last, once the chunks behind it are written, since the checksum
// covers the whole packet. The checksum field must be zero while the CRC is computed, and stays
// zero when the peer agreed to that. Set-up packets and ABORT pass always_checksum and carry the
// CRC regardless.
u32 finish_packet(SctpAssoc* a, u8* out, u32 length, u32 tag, bool always_checksum) {
  sctp_wr16(out, a->config.local_port);
  sctp_wr16(out + 2, a->config.peer_port);
  sctp_wr32(out + 4, tag);
  memset(out + 8, 0, 4);
  if (always_checksum || !a->zero_checksum) {
    u32 crc = crc32c_update(0, out, length);
    out[8] = (u8)crc;
    out[9] = (u8)(crc >> 8);
    out[10] = (u8)(crc >> 16);
    out[11] = (u8)(crc >> 24);
  }
  a->packets_sent++;
  return length;
}

u32 write_simple(u8* p, u8 type, u8 flags) {
  p[0] = type;
  p[1] = flags;
  sctp_wr16(p + 2, 4);
  return 4;
}

}  // namespace

// Closes and leaves an ABORT for the next sctp_output. The state changes before on_closed runs, so
// the owner is told once and sees a closed association inside the callback. The reason is kept as
// a pointer and must outlive the association.
void sctp_close_error(SctpAssoc* a, const char* reason) {
  if (a->state == SCTP_STATE_CLOSED) return;
  a->state = SCTP_STATE_CLOSED;
  a->close_reason = reason;
  a->pend_abort = 1;
  if (a->config.on_closed) a->config.on_closed(a->config.user);
}

// As sctp_close_error but without an ABORT, for endings the peer already knows of.
static void close_quietly(SctpAssoc* a, const char* reason) {
  if (a->state == SCTP_STATE_CLOSED) return;
  a->state = SCTP_STATE_CLOSED;
  a->close_reason = reason;
  if (a->config.on_closed) a->config.on_closed(a->config.user);
}

SctpAssoc* sctp_assoc_create(const SctpConfig* config, u64 now) {
  QX_ASSERT(config->allocator != nullptr && config->rng != nullptr && config->stream_count > 0);
  const Allocator* al = config->allocator;
  // Fields not set below, such as cookie and heartbeat, must come zeroed from this allocation;
  // sctp_assoc_free reads them even when creation fails half way.
  SctpAssoc* a = (SctpAssoc*)al->alloc(al->ctx, sizeof(SctpAssoc), 16, 1);
  if (a == nullptr) return nullptr;
  a->config = *config;
  SctpConfig* c = &a->config;
  if (c->local_port == 0) c->local_port = 5000;
  if (c->peer_port == 0) c->peer_port = 5000;
  if (c->mtu == 0) c->mtu = 1200;
  if (c->mtu > SCTP_PACKET_BUFFER) c->mtu = SCTP_PACKET_BUFFER;
  if (c->mtu < 64) c->mtu = 64;
  if (c->receive_window == 0) c->receive_window = 262144;
  if (c->max_message == 0) c->max_message = 262144;
  if (c->rate == 0) c->rate = 1048576;
  if (c->interval == 0) c->interval = 16667;
  a->out_ssn = (u16*)allocator_alloc(al, c->stream_count * sizeof(u16));
  a->in_ssn = (u16*)allocator_alloc(al, c->stream_count * sizeof(u16));
  a->bitmap = (u8*)allocator_alloc(al, SCTP_BITMAP_BITS / 8);
  if (a->out_ssn == nullptr || a->in_ssn == nullptr || a->bitmap == nullptr) {
    sctp_assoc_free(a);
    return nullptr;
  }
  a->own_tag = random_tag(a);
  crypto_rng_fill(c->rng, &a->own_initial_tsn, 4);
  a->next_tsn = a->own_initial_tsn;
  // One before the first TSN to be sent, meaning that nothing is acknowledged yet.
  a->cum_ack = a->own_initial_tsn - 1;
  a->adv_point = a->own_initial_tsn - 1;
  a->out_streams = c->stream_count;
  recovery_init(&a->recovery, c->mtu, c->rate, c->interval, 200000);
  a->created = now;
  a->state = SCTP_STATE_COOKIE_WAIT;
  a->pend_init = 1;
  a->setup_interval = 500000;
  a->setup_deadline = now + 500000;
  return a;
}

// Accepts null and a partly built association. The data side is released first because it still
// needs the record, which goes last.
void sctp_assoc_free(SctpAssoc* a) {
  if (a == nullptr) return;
  const Allocator* al = a->config.allocator;
  sctp_data_free(a);
  allocator_free(al, a->out_ssn);
  allocator_free(al, a->in_ssn);
  allocator_free(al, a->bitmap);
  allocator_free(al, a->cookie);
  allocator_free(al, a->heartbeat);
  allocator_free(al, a);
}

// Checks ports, checksum and tag for the packet as a whole, then hands its chunks on in order.
// Ports are compared crosswise, since the peer's source is our peer_port. The minimum of 16 is the
// 12-byte header and one chunk header.
void sctp_input(SctpAssoc* a, const u8* packet, u32 length, u64 now) {
  if (a->state == SCTP_STATE_CLOSED) return;
  if (length < 16 || sctp_rd16(packet) != a->config.peer_port || sctp_rd16(packet + 2) != a->config.local_port) {
    a->dropped++;
    return;
  }
  u32 sum = (u32)packet[8] | (u32)packet[9] << 8 | (u32)packet[10] << 16 | (u32)packet[11] << 24;
  if (sum != 0) {
    static const u8 zero[4] = {0, 0, 0, 0};
    // The CRC is defined with the checksum field as zero. Feeding four zero bytes in its place
    // gives that without writing to the caller's packet.
    u32 crc = crc32c_update(0, packet, 8);
    crc = crc32c_update(crc, zero, 4);
    crc = crc32c_update(crc, packet + 12, length - 12);
    if (crc != sum) {
      a->dropped++;
      return;
    }
  }
  if (!check_tag(a, packet, length)) {
    a->dropped++;
    return;
  }
  a->packets_received++;
  u32 tag = sctp_rd32(packet + 4);
  u32 at = 12;
  while (length - at >= 4 && a->state != SCTP_STATE_CLOSED) {
    const u8* c = packet + at;
    u8 type = c[0];
    u32 clen = sctp_rd16(c + 2);
    // A length below 4 would stall the loop and one past the end would read outside the packet.
    // Chunks already handled keep their effect; the rest is given up.
    if (clen < 4 || clen > length - at) {
      a->dropped++;
      break;
    }
    // Worked out anew for each chunk, so DATA behind a COOKIE ECHO in the same packet is accepted
    // once the cookie has established the association. The comparison also lets the two shutdown
    // states through.
    bool established = a->peer_known && a->state >= SCTP_STATE_ESTABLISHED;
    switch (type) {
      case 0:
        if (established) sctp_on_data(a, c, clen);
        break;
      case 1: on_init(a, c, clen); break;
      case 2:
        if (a->state == SCTP_STATE_COOKIE_WAIT && clen >= 20) on_init_ack(a, c, clen, now);
        break;
      case 3:
        // The count at offset 12 is that of the gap blocks, 4 bytes each behind 16 fixed ones: two
        // blocks need 24 bytes.
        if (established && clen >= 16 && clen >= 16u + 4u * sctp_rd16(c + 12)) sctp_on_sack(a, c, clen, now);
        break;
      case 4: on_heartbeat(a, c, clen); break;
      case 5:
      case 9: break;
      case 6: close_quietly(a, "peer aborted the association"); break;
      case 7:
        if (established && clen >= 8) sctp_on_shutdown(a, c, clen, now);
        break;
      case 8:
        if (a->state == SCTP_STATE_SHUTDOWN_ACK_SENT) {
          // sctp_output sends this chunk even after the close on the next line.
          a->pend_shutdown_complete = 1;
          close_quietly(a, "shutdown complete");
        }
        break;
      case 10: on_cookie_echo(a, tag, c, clen); break;
      case 11:
        if (a->state == SCTP_STATE_COOKIE_ECHOED) become_established(a);
        break;
      case 14:
        if (a->state == SCTP_STATE_SHUTDOWN_ACK_SENT) close_quietly(a, "shutdown complete");
        break;
      case 130:
        if (established) sctp_on_reconfig(a, c, clen);
        break;
      case 192:
        if (established) sctp_on_forward_tsn(a, c, clen);
        break;
      default:
        // For an unknown chunk type the high bit tells what to do: clear means stop with this
        // packet, set means skip the chunk and go on.
        if (type < 128) return;
        break;
    }
    at += (clen + 3u) & ~3u;
    // Padding may be absent behind the last chunk: in a packet of 29 bytes a chunk of 17 at 12
    // moves on to 32. Without this test length - at would wrap and the loop would read past the
    // end.
    if (at >= length) break;
  }
}

// Takes the pending flags in a fixed order. ABORT and SHUTDOWN COMPLETE come before the closed
// test because they are owed after closing. INIT, INIT ACK and COOKIE ECHO each go alone; the
// other chunks share a packet while they fit, and a control chunk without room keeps its flag for
// the next call.
u32 sctp_output(SctpAssoc* a, u8* out, u32 capacity, u64 now) {
  u32 limit = capacity < a->config.mtu ? capacity : a->config.mtu;
  if (limit < 64) return 0;
  if (a->pend_abort) {
    a->pend_abort = 0;
    // With no peer tag known, the flag bit is set and our own tag is used, which the other side
    // compares with its peer_tag, as check_tag does.
    u8 flags = a->peer_known ? 0 : 1;
    write_simple(out + 12, 6, flags);
    return finish_packet(a, out, 16, a->peer_known ? a->peer_tag : a->own_tag, true);
  }
  if (a->pend_shutdown_complete) {
    a->pend_shutdown_complete = 0;
    write_simple(out + 12, 14, 0);
    return finish_packet(a, out, 16, a->peer_tag, false);
  }
  if (a->state == SCTP_STATE_CLOSED) return 0;
  // The shutdown is answered only once the send side is empty; this is looked at on each call.
  if (a->state == SCTP_STATE_SHUTDOWN_RECEIVED && sctp_send_side_empty(a)) sctp_enter_shutdown_ack(a, now);
  if (a->pend_init) {
    a->pend_init = 0;
    write_init_head(a, out + 12, 1, 40, a->own_tag, a->own_initial_tsn);
    write_init_params(out + 32);
    // 12 header bytes and a chunk of 40. The tag is zero because the peer's is not known yet.
    return finish_packet(a, out, 52, 0, true);
  }
  if (a->pend_init_ack) {
    a->pend_init_ack = 0;
    write_init_ack(a, out + 12);
    // Uses the tag from the INIT being answered; peer_tag may still be unset or belong to the
    // running association.
    return finish_packet(a, out, 96, a->ia_peer_tag, true);
  }
  if (!a->peer_known) return 0;
  if (a->pend_cookie_echo && a->cookie != nullptr) {
    // 16 header bytes, the cookie and up to 3 bytes of padding must fit. The chunk length written
    // below leaves the padding out.
    if (12 + 4 + a->cookie_length + 3 > limit) return 0;
    a->pend_cookie_echo = 0;
    u8* c = out + 12;
    c[0] = 10;
    c[1] = 0;
    sctp_wr16(c + 2, (u16)(a->cookie_length + 4));
    memcpy(c + 4, a->cookie, a->cookie_length);
    u32 len = 16 + a->cookie_length;
    while (len & 3) out[len++] = 0;
    return finish_packet(a, out, len, a->peer_tag, true);
  }
  u32 at = 12;
  // COOKIE ACK goes first, so that a peer still waiting for it is established before it reaches
  // DATA in the same packet.
  if (a->pend_cookie_ack && at + 4 <= limit) {
    a->pend_cookie_ack = 0;
    at += write_simple(out + at, 11, 0);
  }
  if (a->pend_shutdown_ack && at + 4 <= limit) {
    a->pend_shutdown_ack = 0;
    at += write_simple(out + at, 8, 0);
  }
  if (a->pend_heartbeat_ack) {
    u32 len = 4 + a->heartbeat_length;
    u32 padded = (len + 3u) & ~3u;
    if (at + padded <= limit) {
      a->pend_heartbeat_ack = 0;
      out[at] = 5;
      out[at + 1] = 0;
      sctp_wr16(out + at + 2, (u16)len);
      memcpy(out + at + 4, a->heartbeat, a->heartbeat_length);
      memset(out + at + len, 0, padded - len);
      at += padded;
    }
  }
  if (a->pend_reconfig && at + 16 <= limit) {
    a->pend_reconfig = 0;
    u8* c = out + at;
    c[0] = 130;
    c[1] = 0;
    sctp_wr16(c + 2, 16);
    // This 16 is the parameter type of a re-configuration response, while the 16 above is the
    // chunk length: 4 bytes of header and a parameter of 12.
    sctp_wr16(c + 4, 16);
    sctp_wr16(c + 6, 12);
    sctp_wr32(c + 8, a->reset_response_seq);
    sctp_wr32(c + 12, a->reset_response_result);
    at += 16;
  }
  if (a->sack_needed) at += sctp_write_sack(a, out + at, limit - at);
  at += sctp_write_forward_tsn(a, out + at, limit - at, now);
  // No DATA may follow a SHUTDOWN ACK, but in SHUTDOWN-RECEIVED the queued messages still have to
  // drain.
  if (a->state == SCTP_STATE_ESTABLISHED || a->state == SCTP_STATE_SHUTDOWN_RECEIVED) {
    at += sctp_write_data(a, out + at, limit - at, now);
  }
  if (at == 12) return 0;
  return finish_packet(a, out, at, a->peer_tag, false);
}

// Drives the set-up timer, which the shutdown shares, and then the data timers. Each expiry
// doubles the interval up to SCTP_RTO_MAX, starting 500 ms, 1 s, 2 s, and marks the chunk of the
// current state for sending again. Eight repeats are allowed; the ninth expiry closes.
void sctp_tick(SctpAssoc* a, u64 now) {
  if (a->state == SCTP_STATE_CLOSED) return;
  if (a->setup_deadline != 0 && now >= a->setup_deadline) {
    a->setup_retries++;
    if (a->setup_retries > 8) {
      sctp_close_error(a, a->state <= SCTP_STATE_COOKIE_ECHOED ? "peer never answered INIT"
                                                                : "peer never finished the shutdown");
      return;
    }
    a->setup_interval = a->setup_interval * 2 > SCTP_RTO_MAX ? SCTP_RTO_MAX : a->setup_interval * 2;
    a->setup_deadline = now + a->setup_interval;
    if (a->state == SCTP_STATE_COOKIE_WAIT) {
      a->pend_init = 1;
    } else if (a->state == SCTP_STATE_COOKIE_ECHOED) {
      a->pend_cookie_echo = 1;
    } else if (a->state == SCTP_STATE_SHUTDOWN_ACK_SENT) {
      a->pend_shutdown_ack = 1;
    } else {
      // No set-up or shutdown chunk is awaited in this state, so the timer is disarmed.
      a->setup_deadline = 0;
    }
  }
  sctp_data_tick(a, now);
}

u64 sctp_next_timeout(const SctpAssoc* a) {
  if (a->state == SCTP_STATE_CLOSED) return NET_RECOVERY_NONE;
  u64 best = NET_RECOVERY_NONE;
  const u64 deadlines[4] = {a->setup_deadline, a->loss_deadline, a->t3_deadline, a->pacing_deadline};
  for (u64 d : deadlines) {
    // Zero marks a timer that is not armed and must not win as the earliest.
    if (d != 0 && d < best) best = d;
  }
  return best;
}

u32 sctp_assoc_state(const SctpAssoc* a) {
  if (a->state == SCTP_STATE_CLOSED) return 2;
  // Both shutdown states still count as open.
  return a->state <= SCTP_STATE_COOKIE_ECHOED ? 0 : 1;
}

const char* sctp_close_reason(const SctpAssoc* a) { return a->close_reason; }

// 31 is the 12-byte packet header, the 16-byte DATA header and up to 3 bytes of padding. With an
// mtu of 1200 a piece has at most 1169 bytes, which pads to 1172 and fills the packet exactly.
u32 sctp_max_piece(const SctpAssoc* a) { return a->config.mtu - 31; }

void sctp_assoc_stats(const SctpAssoc* a, SctpStats* out) {
  out->packets_sent = a->packets_sent;
  out->packets_received = a->packets_received;
  out->messages_queued = a->messages_queued;
  out->messages_delivered = a->messages_delivered;
  out->chunks_retransmitted = a->chunks_retransmitted;
  out->retransmission_timeouts = a->retransmission_timeouts;
  out->messages_abandoned = a->messages_abandoned;
  out->dropped = a->dropped;
  out->smoothed_rtt = a->recovery.rtt.smoothed_rtt;
  // Without a sample min_rtt holds no measurement, so 0 is reported.
  out->min_rtt = a->recovery.rtt.has_sample ? a->recovery.rtt.min_rtt : 0;
  out->rtt_variance = a->recovery.rtt.rtt_variance;
  out->bytes_in_flight = a->recovery.cc.bytes_in_flight;
  out->pacing_rate = congestion_pacing_rate(&a->recovery.cc, &a->recovery.rtt);
}

u64 sctp_buffered_bytes(const SctpAssoc* a) { return a->bytes_queued; }

u64 sctp_send_allowance(const SctpAssoc* a, u64 now, u64 horizon) {
  u64 allowance = recovery_send_allowance(&a->recovery, now, horizon);
  // Only unsent bytes of the partially reliable queue are taken off; a reliable backlog does not
  // reduce the result. An allowance of 5000 with 1200 waiting leaves 3800, and with 6000 waiting
  // it is 0 instead of wrapping.
  u64 waiting = a->partial_queue.unsent;
  return allowance > waiting ? allowance - waiting : 0;
}

void sctp_mark_app_limited(SctpAssoc* a) { recovery_on_app_limited(&a->recovery); }
