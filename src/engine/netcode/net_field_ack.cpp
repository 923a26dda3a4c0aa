// The field's acknowledgements: messages the client decoded resolve their records, messages that
// went missing (or that the session refused) queue their chains again, and the client's requests
// for chains it could not follow queue those as keyframes.
#include "engine/netcode/net_delta.h"
#include "engine/netcode/net_field.h"

static inline u32 tick_back(u32 t) { return t == 1 ? 0xFFFFFFFFu : t - 1; }

static bool queue_again(NetField* f, NetFieldConnection* c, u32 chain) {
  if (c->acks[chain].queued) return false;
  c->acks[chain].queued = 1;
  c->queue[(c->queue_head + c->queue_count) % f->chain_count] = chain;
  c->queue_count++;
  return true;
}

void net_resend_lost_items(NetField* f, NetFieldConnection* c, const NetFieldInFlight* m) {
  c->messages_lost++;
  u64 pairs = m->entry_count;
  if (c->log_position - m->log_position > c->log_capacity) return;  // its entries were written over
  for (u64 i = 0; i < pairs; ++i) {
    u32 word = c->log[(m->log_position + 2 * i) % c->log_capacity];
    u32 t = c->log[(m->log_position + 2 * i + 1) % c->log_capacity];
    u32 item = word & 0x3FFFFFFFu, kind = word >> 30;
    if (item == 0x3FFFFFFFu) {
      // Ghost lists: the sender goes back to the tick before this one.
      u32 p = tick_back(t);
      if (c->ghost_list_tick == 0 || net_tick_diff(c->ghost_list_tick, p) > 0) c->ghost_list_tick = p;
      continue;
    }
    if (item >= f->chain_count) continue;
    NetFieldChainAck* a = &c->acks[item];
    // A keyframe counts only while it is still what the client is believed to hold; a delta while
    // no newer update of the chain went out since.
    if (kind == 1) {
      if (a->client_tick != t) continue;
    } else if (a->client_tick != 0 && net_tick_diff(t, a->client_tick) < 0) {
      continue;
    }
    if (a->client_tick == 0) continue;
    a->client_tick = 0;
    a->keyframe_tick = 0;
    if (item >= f->far_chains && !a->in_reach) continue;
    if (queue_again(f, c, item)) c->resends_queued++;
  }
}

void net_field_message_lost(NetcodeServer* s, u32 row, u32 sequence) {
  NetField* f = s->field;
  if (!f || row >= f->max_connections || sequence == 0) return;
  NetFieldConnection* c = &f->connections[row];
  NetFieldInFlight* m = &c->in_flight[sequence % NET_FIELD_IN_FLIGHT];
  if (!c->active || m->sequence != sequence || m->resolved) return;
  m->resolved = 1;
  net_resend_lost_items(f, c, m);
}

void net_field_ack(NetcodeServer* s, u32 row, u32 F, u64 mask, const u32* chains, u32 count) {
  NetField* f = s->field;
  if (!f || row >= f->max_connections) return;
  NetFieldConnection* c = &f->connections[row];
  if (!c->active) return;
  // An acknowledgement of a message never sent is the client's mistake (or a forgery): it would
  // resolve every record in flight as lost, so it is ignored whole.
  if (F != 0 && (i32)(F - c->sequence) <= 0) {
    if (c->highest_ack == 0 || (i32)(F - c->highest_ack) > 0) c->highest_ack = F;
    for (u32 i = 0; i < NET_FIELD_IN_FLIGHT; ++i) {
      NetFieldInFlight* m = &c->in_flight[i];
      u32 d = m->sequence;
      if (d == 0 || m->resolved || (i32)(d - F) > 0) continue;
      u32 back = F - d;
      if (back == 0 || (back <= 64 && ((mask >> (back - 1)) & 1u))) {
        m->resolved = 1;
        c->configuration_acked |= m->carried_configuration;
      } else if (back > 2) {
        m->resolved = 1;
        net_resend_lost_items(f, c, m);
      }
    }
  }
  c->chains_asked += count;
  for (u32 i = 0; i < count; ++i) {
    u32 chain = chains[i];
    if (chain >= f->chain_count) continue;
    NetFieldChainAck* a = &c->acks[chain];
    if (chain >= f->far_chains && !a->in_reach) continue;
    a->client_tick = 0;
    a->keyframe_tick = 0;
    queue_again(f, c, chain);
  }
}
