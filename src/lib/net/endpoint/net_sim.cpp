/*
 * Each offered datagram first passes the drop checks in offer_admit, then net_sim_offer gives it a
 * delivery time and insert files it under that millisecond. net_sim_take walks a queue's base
 * forward to the caller's clock and hands out what has come due. Times passed in are microseconds,
 * while base counts milliseconds. The two directions have separate queues but share one random
 * generator and one free list, so the same seed, settings and order of calls repeat the same run.
 * net_sim_init must come before the other simulator calls.
 */
#include "lib/net/endpoint/net_sim.h"

#include <string.h>

#include "lib/base/base_arena.h"

static const char* const kProfileNames[NET_SIM_PROFILES] = {
    "none", "lan",       "broadband", "wifi",    "mobile",  "loss5",  "loss20",   "bursts", "lag300",
    "jitter", "reorder", "duplicate", "drop7", "mtu1280", "bitflip", "rate256k", "hell"};

// Starts from an all-zero NetSim, so index 0 and an index past the table give a simulator that
// changes nothing. The braced lists follow the field order of NetSimDirection, so moving a field
// there silently changes these profiles.
NetSim net_sim_profile(u32 index) {
  NetSim s;
  memset(&s, 0, sizeof s);
  NetSimDirection& u = s.up;
  NetSimDirection& d = s.down;
  switch (index) {
    case 1: u.lag = 1; break;
    case 2:
      u = {20, 3, 2000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
      d.lag = 20, d.jitter = 3;
      break;
    case 3:
      // Bursts begin on 0.2% of datagrams and end with a 20% chance per datagram, so they last
      // about 5 datagrams and lose half of them.
      u = {15, 15, 10000, 2000, 200000, 500000, 0, 0, 0, 0, 0, 0, 0};
      d.lag = 15, d.jitter = 15, d.loss = 10000;
      break;
    case 4:
      u = {60, 40, 20000, 0, 0, 0, 10000, 30, 0, 0, 0, 1000000, 64000};
      d.lag = 60, d.jitter = 40, d.loss = 20000;
      s.mtu = 1350;
      break;
    case 5: u.lag = d.lag = 25, u.loss = d.loss = 50000; break;
    case 6: u.lag = d.lag = 25, u.loss = d.loss = 200000; break;
    case 7:
      u.lag = 30, u.burst_start = 20000, u.burst_end = 250000, u.burst_loss = 800000;
      d = u;
      break;
    case 8: u.lag = d.lag = 150; break;
    case 9: u.lag = d.lag = 30, u.jitter = d.jitter = 60; break;
    case 10:
      u.lag = 20, u.reorder = 200000, u.reorder_delay = 40;
      d = u;
      break;
    case 11:
      u.lag = 20, u.duplicate = 200000;
      d = u;
      break;
    case 12:
      u.lag = 20, u.drop_every = 7;
      d = u;
      break;
    case 13:
      u.lag = d.lag = 10;
      s.mtu = 1280;
      break;
    case 14: u.lag = d.lag = 10, u.bit_flip = d.bit_flip = 50000; break;
    case 15:
      // 32000 bytes per second is 256 kbit/s, and a queue of 16000 bytes holds half a second of
      // traffic.
      u.lag = 30, u.rate = 32000, u.queue = 16000;
      d = u;
      break;
    case 16:
      u = {100, 50, 100000, 10000, 300000, 700000, 50000, 50, 20000, 0, 5000, 250000, 32000};
      d = {100, 50, 100000, 0, 0, 0, 50000, 50, 20000, 0, 5000, 0, 0};
      s.mtu = 1280;
      break;
    default: break;
  }
  return s;
}

const char* net_sim_profile_name(u32 index) { return index < NET_SIM_PROFILES ? kProfileNames[index] : "none"; }

void net_sim_copy(NetSim* destination, const NetSim* from) { memcpy(destination, from, sizeof(NetSim)); }

bool net_sim_is_zero(const NetSim* s) {
  // Reads the struct as an array of u32, which works because the fields are u32 and the header
  // asserts the total size. A field of another type would break this.
  const u32* w = (const u32*)s;
  for (u32 i = 0; i < NET_SIM_FIELDS; i++)
    if (w[i]) return false;
  return true;
}

void net_sim_init(NetSimulator* sim, const NetSim* settings, u64 seed, const Allocator* allocator) {
  memset(sim, 0, sizeof *sim);
  net_sim_copy(&sim->settings, settings);
  pcg32_seed(&sim->rng, seed, 7234932);
  sim->allocator = allocator;
  for (u32 d = 0; d < 2; d++) {
    NetSimQueue* q = &sim->queues[d];
    q->heads = (NetSimEntry**)allocator->alloc(allocator->ctx, sizeof(NetSimEntry*) * NET_SIM_BUCKETS, 16, 1);
    q->tails = (NetSimEntry**)allocator->alloc(allocator->ctx, sizeof(NetSimEntry*) * NET_SIM_BUCKETS, 16, 1);
    q->base = -1;
  }
}

static void free_chain(const Allocator* a, NetSimEntry* e) {
  while (e) {
    NetSimEntry* next = e->next;
    allocator_free(a, e);
    e = next;
  }
}

void net_sim_free(NetSimulator* sim) {
  for (u32 d = 0; d < 2; d++) {
    NetSimQueue* q = &sim->queues[d];
    // The null checks let this run on a zeroed simulator, and the memset at the end makes a second
    // call find nothing to free.
    if (q->heads)
      for (u32 i = 0; i < NET_SIM_BUCKETS; i++) free_chain(sim->allocator, q->heads[i]);
    free_chain(sim->allocator, q->overflow);
    if (q->heads) allocator_free(sim->allocator, q->heads);
    if (q->tails) allocator_free(sim->allocator, q->tails);
  }
  free_chain(sim->allocator, sim->free_list);
  memset(sim, 0, sizeof *sim);
}

// A zero chance draws no random number, so a disabled setting does not shift the sequence for the
// others. 50000 means 5%, and 1000000 or more is certain.
static bool chance(NetSimulator* sim, u32 p) { return p && pcg32_next(&sim->rng) % 1000000 < p; }

static void insert(NetSimQueue* q, NetSimEntry* e) {
  i64 m = (i64)(e->delivery / 1000);
  if (q->base < 0) q->base = m;
  // A delivery before base goes into the current bucket, since the wheel has already passed its
  // own.
  if (m < q->base) m = q->base;
  e->next = nullptr;
  // The wheel covers base to base + 4095. With base 0, millisecond 4096 would land in bucket 0
  // among datagrams due now, so it waits in the overflow list, which queued counts too.
  if (m - q->base > (i64)NET_SIM_BUCKETS - 1) {
    e->next = q->overflow;
    q->overflow = e;
  } else {
    const u32 b = (u32)(m & (NET_SIM_BUCKETS - 1));
    if (q->tails[b])
      q->tails[b]->next = e;
    else
      q->heads[b] = e;
    q->tails[b] = e;
  }
  q->queued++;
}

// The drops before a datagram is scheduled: size, every Nth, bursts, random loss and the rate
// queue. True with its departure time when it goes on.
static bool offer_admit(NetSimulator* sim, u32 d, const NetSimDirection* f, bool up, u64 now, u32 n,
                        u64* departure) {
  NetSimQueue* q = &sim->queues[d];
  NetSimStats* st = &sim->stats[d];
  if (n > NET_SIM_MAX_DATAGRAM || (!up && sim->settings.mtu && n > sim->settings.mtu)) {
    st->too_big++;
    return false;
  }
  q->counted++;
  if (f->drop_every && q->counted % f->drop_every == 0) {
    st->lost++;
    return false;
  }
  // The burst state changes before the loss draw, so the datagram that starts a burst can already
  // be lost to it.
  if (f->burst_start) {
    if (q->burst) {
      if (chance(sim, f->burst_end)) q->burst = 0;
    } else if (chance(sim, f->burst_start)) {
      q->burst = 1;
    }
    if (q->burst && chance(sim, f->burst_loss)) {
      st->lost++;
      return false;
    }
  }
  if (chance(sim, f->loss)) {
    st->lost++;
    return false;
  }
  *departure = now;
  if (f->rate) {
    const u64 t = q->next_free;
    // The time until next_free, turned into bytes, is the backlog. At rate 32000 and queue 16000,
    // a wait of 400000 µs is 12800 bytes, so 1200 more fit; at 500000 µs they are dropped. An idle
    // line takes a datagram of any admitted size.
    if (t > now && (u64)f->queue < (t - now) * f->rate / 1000000 + n) {
      st->rate_dropped++;
      return false;
    }
    *departure = (t > now ? t : now) + (u64)n * 1000000 / f->rate;
    q->next_free = *departure;
  }
  return true;
}

void net_sim_offer(NetSimulator* sim, u32 d, u64 now, const NetAddress* address, const u8* bytes, u32 n) {
  NetSimQueue* q = &sim->queues[d];
  NetSimStats* st = &sim->stats[d];
  st->offered++;
  // With nothing queued, base can jump to the present, which spares net_sim_take from stepping
  // through the idle time one millisecond at a time.
  if (q->queued == 0) q->base = (i64)(now / 1000);
  const bool up = sim->server_side == (d == 1 ? 1u : 0u);
  const NetSimDirection* f = up ? &sim->settings.up : &sim->settings.down;
  u64 departure;
  if (!offer_admit(sim, d, f, up, now, n, &departure)) return;
  const u32 copies = chance(sim, f->duplicate) ? 2 : 1;
  if (copies == 2) st->duplicated++;
  for (u32 c = 0; c < copies; c++) {
    u64 delivery = departure + (u64)f->lag * 1000;
    if (f->jitter) delivery += pcg32_next(&sim->rng) % ((u64)f->jitter * 1000 + 1);
    // Jitter alone must not reorder, so a delivery is never earlier than the latest one. The
    // reorder delay is added after latest is stored, which lets later datagrams overtake this one.
    if (delivery < q->latest) delivery = q->latest;
    q->latest = delivery;
    if (f->reorder_delay && chance(sim, f->reorder)) {
      st->reordered++;
      delivery += pcg32_next(&sim->rng) % ((u64)f->reorder_delay * 1000) + 1;
    }
    NetSimEntry* e = sim->free_list;
    if (e)
      sim->free_list = e->next;
    else
      e = (NetSimEntry*)sim->allocator->alloc(sim->allocator->ctx, sizeof(NetSimEntry), 16, 0);
    e->delivery = delivery;
    e->address = *address;
    e->length = n;
    if (n) memcpy(e->bytes, bytes, n);
    if (chance(sim, f->bit_flip) && n > 0) {
      const u32 b = pcg32_next(&sim->rng) % (8 * n);
      e->bytes[b / 8] ^= (u8)(1u << (b & 7));
      st->bit_flips++;
    }
    insert(q, e);
  }
}

u32 net_sim_take(NetSimulator* sim, u32 d, u64 now, NetAddress* out_address, u8* out, u32 capacity) {
  NetSimQueue* q = &sim->queues[d];
  while (q->queued > 0) {
    const u32 b = (u32)(q->base & (NET_SIM_BUCKETS - 1));
    NetSimEntry* best = nullptr;
    NetSimEntry* best_prev = nullptr;
    NetSimEntry* prev = nullptr;
    for (NetSimEntry* e = q->heads[b]; e; prev = e, e = e->next) {
      // Entries in a bucket share a millisecond but not a microsecond, so the whole chain is
      // searched. The strict comparison keeps the order of insertion on ties.
      if (e->delivery <= now && (!best || e->delivery < best->delivery)) {
        best = e;
        best_prev = prev;
      }
    }
    if (best) {
      if (best_prev)
        best_prev->next = best->next;
      else
        q->heads[b] = best->next;
      if (q->tails[b] == best) q->tails[b] = best_prev;
      q->queued--;
      sim->stats[d].delivered++;
      u32 length = 0;
      const bool fits = best->length <= capacity;
      if (fits) {
        *out_address = best->address;
        if (best->length) memcpy(out, best->bytes, best->length);
        length = best->length;
      }
      // A datagram larger than capacity is taken out and counted as delivered, but not returned;
      // the loop goes on to the next one.
      best->next = sim->free_list;
      sim->free_list = best;
      if (fits) return length;
      continue;
    }
    // The current millisecond may still receive datagrams, so base stops there and does not pass
    // it.
    if (q->base >= (i64)(now / 1000)) return 0;
    q->base++;
    // Overflow entries lie at least 4096 ms ahead when filed, so looking every 256 ms moves them
    // into the wheel well before they are due. The decrement of queued balances the increment in
    // insert.
    if (q->base % 256 == 0 && q->overflow) {
      NetSimEntry* list = q->overflow;
      q->overflow = nullptr;
      while (list) {
        NetSimEntry* next = list->next;
        q->queued--;
        insert(q, list);
        list = next;
      }
    }
  }
  return 0;
}
