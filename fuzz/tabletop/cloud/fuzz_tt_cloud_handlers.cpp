// The handlers of service responses on outside bodies: the first byte picks the request kind, the
// rest is the body. No request can leave: the channel is kept busy while the handler runs.
#include <stdlib.h>
#include <string.h>

#include "lib/base/base_arena.h"
#include "tabletop/cloud/cloud.h"

static u32 g_stored;
static bool store(void*, u32, const char*, const u8*, u32) { return ++g_stored < 70; }
static bool read_table(void*, const char*, u32) { return true; }

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  static const u32 kinds[] = {TT_CLOUD_CONFIG,        TT_CLOUD_DISCOVERY,    TT_CLOUD_JWKS,
                              TT_CLOUD_TOKEN_CODE,    TT_CLOUD_TOKEN_REFRESH, TT_CLOUD_USERINFO,
                              TT_CLOUD_GAME_LIST,     TT_CLOUD_MY_TABLES,    TT_CLOUD_GAME_DETAILS,
                              TT_CLOUD_BUNDLE,        TT_CLOUD_TABLE_LOAD,   TT_CLOUD_MY_GAMES,
                              TT_CLOUD_ASSETS_PREPARE, TT_CLOUD_ASSET_UPLOAD, TT_CLOUD_GAME_CREATE};
  u32 kind = kinds[data[0] % (sizeof kinds / sizeof kinds[0])];
  TtCloudState* state = (TtCloudState*)calloc(1, sizeof(TtCloudState));
  state->game.asset_store_add = store;
  state->game.table_read_json = read_table;
  unsetenv("PELLIMORE_CONFIG_URL");
  tt_cloud_update(state);  // no configuration address: memory only, no request
  static char api[] = "https://api.invalid", authority[] = "https://id.invalid", client[] = "client",
              scope[] = "openid", token[] = "https://id.invalid/token", info[] = "https://id.invalid/userinfo";
  state->api_base = api;
  state->authority = authority;
  state->client_id = client;
  state->scope = scope;
  state->token_endpoint = token;
  state->userinfo_endpoint = info;
  state->identity_ready = 1;
  state->pending = (HttpRequest*)state;  // busy: no handler can start a request

  u32 len = (u32)size - 1;
  Arena* arena = arena_create(256ull << 20, 0);
  Allocator allocator;
  arena_allocator(&allocator, arena);
  char* raw = (char*)arena_alloc(arena, len + 1, 16, 0);
  memcpy(raw, data + 1, len);
  raw[len] = 0;
  const TtCloudJson* root = tt_cloud_json_parse(raw, len, &allocator);
  tt_cloud_config_update(state, kind, root, raw, len);
  if (kind == TT_CLOUD_BUNDLE && state->bundle_assets) tt_cloud_asset_check(state, (const u8*)raw, len);
  if (state->list && state->list->kind == TT_CLOUD_JSON_ARRAY && state->list->count) tt_cloud_open_entry(state, 0);
  state->pending = nullptr;
  tt_cloud_shutdown(state);
  arena_destroy(arena);
  free(state);
  return 0;
}
