// The embedding host's table exchange and storage results fed record sequences: each record is a
// kind byte (even: a table request, odd: a storage result), a 20-byte payload, a 16-bit data size
// and the data. Every table request must be answered exactly once; chunked reads stay within
// their file.
#include "fuzz_tt_world.h"
#include "tabletop/app/tt_app.h"

#include <stdlib.h>
#include <string.h>

namespace {

// What the host's table exchange needs beside the world, kept across inputs.
struct Live {
  TtFuzzWorld* t;
  TtAccess* access;
  TtHostStorageRead read;
  u32 replies;
};

Live* live() {
  static Live* l = nullptr;
  if (l) return l;
  l = new Live();
  l->t = tt_fuzz_world();
  l->access = (TtAccess*)calloc(1, sizeof(TtAccess));
  l->read = TtHostStorageRead{};
  l->replies = 0;
  return l;
}

void count_reply(void* user, u32 kind, const void* payload, u32 size, const void* data, u32 data_size) {
  if (kind != TT_HOST_TABLE_REPLY || size != 8 || (data_size && !data)) __builtin_trap();
  ((Live*)user)->replies++;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size > (256u << 10)) return 0;
  Live* l = live();
  // A fresh store per input (the store only grows).
  TtAssetStore* store = (TtAssetStore*)calloc(1, sizeof(TtAssetStore));
  store->arena = ARENA_CREATE(MB(64), MB(2));
  arena_allocator(&store->allocator, store->arena);
  memset(l->access, 0, sizeof(TtAccess));
  TtNet net = {};
  TtPlayerNames names = {};
  TtHostTable host = {};
  host.net = &net;
  host.names = &names;
  host.services = TtTableServices{l->t->w, &l->t->meshes, store, &l->t->pieces, nullptr};
  host.access = l->access;
  host.import = &l->access->import;
  host.read = &l->read;
  host.send = TtHostSend{l, count_reply};
  size_t at = 0;
  while (size - at >= 23) {
    u8 kind = data[at];
    u32 payload[5];
    memcpy(payload, data + at + 1, 20);
    u32 n = (u32)data[at + 21] | ((u32)data[at + 22] << 8);
    at += 23;
    if (n > size - at) n = (u32)(size - at);
    // The data in its own allocation, so a read past it is caught.
    u8* copy = tt_fuzz_copy(data + at, n);
    at += n;
    // Client or not, and sometimes a guest waiting for the bundle the data names.
    net.is_client = kind & 2 ? 1 : 0;
    net.bundle_state = kind & 64 ? 1 : 0;
    net.room_connected = kind >> 7;
    if (net.bundle_state && n <= 127) {
      net.required_bundle.len = n;
      memcpy(net.required_bundle.value, copy, n);
    }
    if (kind & 1) {
      // Keep recent slots in range sometimes, so the recent-copy path is reached.
      host.import->recent_pending = kind & 4 ? 8 + (kind >> 3) % 3 : 0;
      tt_host_on_storage(&host, payload, copy, n);
    } else {
      u32 before = l->replies;
      tt_host_on_game_bundle(&host, payload, copy, n);
      if (l->replies != before + 1) __builtin_trap();
    }
    free(copy);
    if (net.local_bundle.len > 127 || net.bundle_id.len > 127 || names.host_name.length > 31) __builtin_trap();
    if (l->read.arena && (l->read.received > l->read.expected || l->read.expected > TT_ARCHIVE_MAX_BYTES))
      __builtin_trap();
  }
  tt_host_storage_close(&l->read);
  arena_destroy(store->arena);
  free(store);
  tctx_reset_temp();
  return 0;
}
