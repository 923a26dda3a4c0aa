// Player names on the hosting side (see tt_net_names.h).
#include "tabletop/tt_net_names.h"

#include <string.h>

#include "engine/ecs/ecs_flush.h"
#include "engine/ecs/ecs_resources.h"
#include "engine/ecs/ecs_system.h"
#include "engine/ecs/ecs_world.h"
#include "engine/netcode/net_runtime.h"
#include "engine/netcode/net_server.h"
#include "lib/base/base_arena.h"
#include "lib/base/base_format.h"
#include "os/core/os_thread_context.h"
#include "tabletop/tt_net_components.h"

namespace {

constexpr u32 kNameBytes = 64;
constexpr u32 kNameMax = kNameBytes - 1;

// The MultiplayerNet singleton holds the running server or null; a null resource would keep a
// system with a resource term from running at all, so the body looks it up itself and players
// still get their placeholders while no server runs.
const EcsTerm kNameTerms[2] = {
    EcsTerm{(i32)sizeof(NetGhost), 4, "NetGhost", (u16)ECS_ACCESS_IN, (i16)ECS_OPER_AND, ECS_TERM_COMPONENT},
    EcsTerm{(i32)sizeof(MultiplayerName), 4, "MultiplayerName", (u16)ECS_ACCESS_INOUT, (i16)ECS_OPER_AND,
            ECS_TERM_COMPONENT}};

struct NameSystem {
  u32 world_id;
  i32 index;
};
NameSystem g_name_system = {~0u, -1};

bool is_continuation(u8 b) { return (b & 0xC0) == 0x80; }

// Control characters and bidirectional controls never reach another player's screen.
bool is_dropped_code_point(u32 c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c == 0x200E || c == 0x200F) return true;
  if (c >= 0x202A && c <= 0x202E) return true;
  return c >= 0x2066 && c <= 0x2069;
}

// Decodes one well-formed UTF-8 sequence at `s` (of `n` bytes left): its length and code point, or
// the length of the ill-formed prefix to drop (its maximal subpart, at least 1) with ok = false.
u32 decode_one(const u8* s, u32 n, u32* code_point, bool* ok) {
  const u8 b = s[0];
  *ok = false;
  if (b < 0x80) {
    *code_point = b;
    *ok = true;
    return 1;
  }
  u32 need;
  u8 lo = 0x80, hi = 0xBF;
  u32 c;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1, c = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2, c = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;         // no overlong forms
    if (b == 0xED) hi = 0x9F;         // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3, c = b & 0x07;
    if (b == 0xF0) lo = 0x90;         // no overlong forms
    if (b == 0xF4) hi = 0x8F;         // nothing past U+10FFFF
  } else {
    return 1;  // a stray continuation byte, C0, C1 or F5..FF
  }
  u32 i = 1;
  for (; i <= need; ++i) {
    if (i >= n) return i;
    const u8 t = s[i];
    if (i == 1 ? (t < lo || t > hi) : !is_continuation(t)) return i;
    c = (c << 6) | (t & 0x3F);
  }
  *code_point = c;
  *ok = true;
  return need + 1;
}

}  // namespace

u32 multiplayer_name_cut(MultiplayerName* name, const char* text, u32 length) {
  u8 kept[kNameBytes + 4];
  u32 n = 0;
  const u8* s = (const u8*)text;
  // Filters up to one byte past the limit: enough to see whether byte 63 continues a character.
  for (u32 at = 0; text && at < length && n <= kNameMax;) {
    u32 cp = 0;
    bool ok = false;
    const u32 used = decode_one(s + at, length - at, &cp, &ok);
    if (ok && !is_dropped_code_point(cp)) {
      memcpy(kept + n, s + at, used);
      n += used;
    }
    at += used;
  }
  if (n > kNameMax) {
    n = kNameMax;
    while (n > 0 && is_continuation(kept[n])) n--;
  }
  memset(name->text, 0, sizeof name->text);
  memcpy(name->text, kept, n);
  name->len = n;
  return n;
}

void multiplayer_name_server_system(EcsSystemRun* run) {
  void* col[2] = {};
  ecs_run_fetch(run, kNameTerms, 2, col);
  const NetGhost* ghosts = (const NetGhost*)col[0];
  MultiplayerName* names = (MultiplayerName*)col[1];
  const u32 net = ecs_resource_find(run->world, "MultiplayerNet");
  const NetcodeRuntime* server = net ? (const NetcodeRuntime*)ecs_resource_get(run->world, net) : nullptr;
  i32 written[2] = {};
  if (ghosts && names) {
    for (i32 i = 0; i < run->count; ++i) {
      MultiplayerName* name = &names[i];
      const u32 owner = ghosts[i].owner;
      if (name->verified || owner == 0) continue;
      NetConnectionInfo info;
      if (server && netcode_connection_info(server, owner - 1, &info) && info.name && info.name_len > 0) {
        MultiplayerName given{};
        if (multiplayer_name_cut(&given, info.name, info.name_len) > 0) {
          memcpy(name->text, given.text, sizeof name->text);
          name->len = given.len;
          name->verified = 1;
          written[1] = 1;
          continue;
        }
      }
      if (name->len == 0) {
        TempScope scope;
        temp_scope_begin(&scope, tctx_scratch_arena(nullptr));
        Allocator temp;
        arena_allocator(&temp, scope.arena);
        const String placeholder = string_formatf(&temp, "Player %", owner);
        multiplayer_name_cut(name, placeholder.value, placeholder.len);
        temp_scope_end(&scope);
        written[1] = 1;
      }
    }
  }
  ecs_run_release(run, kNameTerms, 2, written);
}

void multiplayer_names_register(EcsWorld* world) {
  if (!world || (tctx_get() && !lane_is_first())) return;
  if (g_name_system.world_id != world->world_id) {
    EcsSystem* s = ecs_system_define(world, multiplayer_name_server_system, kNameTerms, 2, ECS_RUN_LANE_SPLIT, 0,
                                     "multiplayer_name_server_system");
    g_name_system = NameSystem{world->world_id, s ? s->index : -1};
  }
  if (g_name_system.index >= 0) ecs_system_enqueue(world, g_name_system.index);
}
