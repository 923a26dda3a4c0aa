// The table's replicated components from the network: any words read into any of the seventeen
// components, sanitized as the receivers do, interpolated and smoothed against a second state; and
// any bytes as an RPC message through the netcode's intake with the game's registry. Whatever a
// peer sends, counts and lengths stay inside their records, texts stay terminated and the
// sanitized floats stay finite.
#include <math.h>
#include <string.h>

#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_world.h"
#include "engine/netcode/net_rpc.h"
#include "lib/base/base_arena.h"
#include "os/core/os_thread_context.h"
#include "tabletop/tt_net_components.h"

static void require(bool ok) {
  if (!ok) __builtin_trap();
}

static bool terminated(const char* text, u32 capacity) { return memchr(text, 0, capacity) != nullptr; }

static bool finite3(v3 v) { return isfinite(v.x) && isfinite(v.y) && isfinite(v.z); }

// What every receiver relies on after sanitize.
static void check_sanitized(const NetComponentDesc* d, const void* value) {
  if (d == &tt_net_draw_rpc_desc) {
    const TtNetDrawRpc* r = (const TtNetDrawRpc*)value;
    require(r->count <= TT_NET_DRAW_POINTS);
    for (u32 i = 0; i < TT_NET_DRAW_POINTS; ++i) require(isfinite(r->pts_x[i]) && isfinite(r->pts_z[i]));
  } else if (d == &tt_net_rules_rpc_desc) {
    const TtNetRulesRpc* r = (const TtNetRulesRpc*)value;
    require(r->len <= TT_NET_RULES_BYTES && !memchr(r->text_bytes, 0, r->len));
  } else if (d == &tt_net_chat_rpc_desc) {
    const TtNetChatRpc* r = (const TtNetChatRpc*)value;
    require(terminated(r->sender_bytes, 32) && terminated(r->text_bytes, 128));
  } else if (d == &tt_net_name_rpc_desc) {
    require(terminated(((const TtNetNameRpc*)value)->name_bytes, 32));
  } else if (d == &tt_net_inspect_rpc_desc) {
    const TtNetInspectRpc* r = (const TtNetInspectRpc*)value;
    require(finite3(r->pos) && isfinite(r->scale));
    require(terminated(r->label_bytes, 32) && terminated(r->tags_bytes, 64) && terminated(r->notes_bytes, 128));
  } else if (d == &tt_net_ping_rpc_desc) {
    require(finite3(((const TtNetPingRpc*)value)->pos));
  } else if (d == &tt_net_sfx_rpc_desc) {
    const TtNetSfxRpc* r = (const TtNetSfxRpc*)value;
    require(isfinite(r->x) && isfinite(r->y) && isfinite(r->z) && isfinite(r->volume) && isfinite(r->pitch));
  } else if (d == &multiplayer_name_desc) {
    require(((const MultiplayerName*)value)->len <= TT_NET_NAME_TEXT_BYTES);
  } else if (d == &tt_net_input_desc) {
    const TtNetInput* in = (const TtNetInput*)value;
    require(v3_len_sq(in->ray_origin) <= 400.1f && v3_len_sq(in->ray_dir) <= 4.01f);
    require(v3_len_sq(in->cursor_world) <= 100.1f);
    require(in->ui_action <= 32 && in->deal_count <= 13 && in->want_seat <= 8 && in->perm_packed <= 64);
  }
}

static const NetComponentDesc* all_descs(u32 i) {
  const NetRegistry* r = &tt_net_registry;
  if (i < r->rpc_type_count) return r->rpc_types[i];
  i -= r->rpc_type_count;
  for (u32 t = 0; t < r->ghost_type_count; ++t) {
    const NetGhostType* g = r->ghost_types[t];
    if (i < g->component_count) return g->components[i];
    i -= g->component_count;
    if (g->input && i-- == 0) return g->input;
  }
  return nullptr;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  static ThreadContext ctx;
  static bool made = false;
  if (!made) {
    tctx_create(&ctx, 0, 1, nullptr, nullptr, MB(16), KB(64));
    made = true;
  }
  tctx_set_current(&ctx);
  if (size < 1 || size > 8192) return 0;
  u8 mode = data[0];
  data += 1;
  size -= 1;

  if (mode < 0x80) {
    // One component's words (two states for interpolation), zero-padded.
    const NetComponentDesc* d = all_descs(mode % 17);
    if (!d) return 0;
    alignas(16) u32 a[160] = {}, b[160] = {};
    u32 bytes = 4 * d->words;
    memcpy(a, data, size < bytes ? size : bytes);
    if (size > bytes) memcpy(b, data + bytes, size - bytes < bytes ? size - bytes : bytes);
    alignas(16) u8 va[640], vb[640], out[640], diff[640];
    d->from_wire(nullptr, a, va);
    d->from_wire(nullptr, b, vb);
    if (d->sanitize) {
      d->sanitize(va);
      check_sanitized(d, va);
      require(!d->sanitize(va));  // a second pass finds nothing left to mend
    }
    f32 t = (f32)(mode & 7) * 0.25f - 0.5f;
    d->lerp(nullptr, a, b, t, nullptr, out);
    d->delta(va, vb, diff);
    d->add_scaled(vb, diff, t);
    u32 wire[160];
    d->to_wire(nullptr, va, wire);
    return 0;
  }

  // Any bytes as an RPC message from connection 1.
  Arena* arena = arena_create(MB(8), KB(64));
  Allocator alloc;
  arena_allocator(&alloc, arena);
  EcsWorld* world = ecs_world_create();
  NetRpcRegistry reg{};
  net_rpc_registry_init(&reg, tt_net_registry.rpc_types, tt_net_registry.rpc_type_count, world, &alloc, 0);
  net_rpc_receive(&reg, world, data, (u32)size, 1, nullptr, &alloc, nullptr);
  for (u32 i = 0; i < reg.received_count; ++i) {
    for (u32 k = 0; k < reg.count; ++k) {
      const void* value = ecs_get(world, reg.received[i], reg.component_ids[k]);
      if (value) check_sanitized(reg.types[k], value);
    }
  }
  net_rpc_release_phase(&reg, world, nullptr);
  ecs_world_destroy(world);
  arena_destroy(arena);
  return 0;
}
