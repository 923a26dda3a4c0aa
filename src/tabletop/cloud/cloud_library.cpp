// The game library, creators, cloud tables, game details and game bundles with their
// content-addressed assets, and the launch options that open a game, creator or table.
#include "tabletop/cloud/cloud_internal.h"

#include "lib/base/base_memory.h"
#include "lib/codec/codec_base64.h"
#include "lib/crypto/crypto_sha256.h"
#include "lib/http/http_url.h"
#include "os/core/os_log.h"
#include "os/http/os_http.h"
#include "os/system/os_files.h"

#include <string.h>

// Turns launch options and menu actions into service requests, and stores or opens what comes
// back. A bundle answer passes from tt_library_handle to bundle, then tt_cloud_load_game requests
// one asset at a time; tt_cloud_asset_check verifies and stores it, advances bundle_index and
// calls back, until the table itself is loaded. Lists, details and bundles share listing_arena, so
// each new one replaces the last. Saving takes two steps: a screenshot is requested, and a later
// frame call builds and sends the table.
bool tt_cloud_creator_name_ok(const char* name) {
  u32 n = (u32)strlen(name);
  if (n < 1 || n > 64 || name[0] == '.' || name[n - 1] == '.') return false;
  for (u32 i = 0; i < n; i++) {
    char c = name[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_';
    // Two dots in a row are refused. Reading name[i + 1] is in bounds, since after the last
    // character it meets the terminator.
    if (!ok || (c == '.' && name[i + 1] == '.')) return false;
  }
  return true;
}

// True means just that the request was started; the kind given here later selects how the answer
// is handled.
static bool api_get(TtCloudState* state, u32 kind, const char* path) {
  return tt_cloud_request_json(state, kind, path, HTTP_GET, nullptr, 0) != nullptr;
}

// Takes a slug with an optional version: chess@3 requests games/chess/bundle?version=3 under the
// label cloud:chess@3, while chess requests games/chess/bundle. Returns false if nothing was
// started.
bool tt_cloud_download_bundle(TtCloudState* state, const char* reference) {
  if (!state->identity_ready || state->pending || !reference || !reference[0]) return false;
  TtBuf label;
  tt_buf_init(&label, state->scratch, 160);
  tt_buf_cstr(&label, "cloud:");
  tt_buf_bytes(&label, reference, (u32)qx_min_u64(strlen(reference), 127));
  TtBuf path;
  tt_buf_init(&path, state->scratch, 256);
  tt_buf_cstr(&path, "games/");
  // The first @ splits the reference; a later one stays in the version and is encoded as %40.
  const char* at = strchr(reference, '@');
  if (at) {
    char* slug = tt_cloud_strdup(state->scratch, reference, (u32)(at - reference));
    tt_buf_url(&path, slug);
    tt_buf_cstr(&path, "/bundle?version=");
    tt_buf_url(&path, at + 1);
  } else {
    tt_buf_url(&path, reference);
    tt_buf_cstr(&path, "/bundle");
  }
  // State is changed only after the request has started, so a refused call keeps the former label
  // and reference flag.
  if (!label.data || !path.data || !api_get(state, TT_CLOUD_BUNDLE, path.data)) return false;
  state->bundle_by_reference = 0;  // the launch options set it after a start from a reference
  cstr_copy(state->launch_label, label.data, sizeof(state->launch_label));
  return true;
}

void tt_cloud_fetch_creator(TtCloudState* state, const char* name) {
  if (!state->identity_ready || state->pending || !name) return;
  if (name[0] == '@') name++;
  if (!tt_cloud_creator_name_ok(name)) {
    LOG_INFO(TT_CLOUD_LOG, "cloud: creator name refused");
    return;
  }
  // The answer arrives as a TT_CLOUD_GAME_LIST, so it fills the same list as a search.
  state->menu_open = 1;
  TtBuf path;
  tt_buf_init(&path, state->scratch, 128);
  tt_buf_cstr(&path, "creators/");
  tt_buf_url(&path, name);
  if (path.data) api_get(state, TT_CLOUD_GAME_LIST, path.data);
}

// The answer does not supply the id used for later saves: tt_library_handle takes it from
// current_id, so callers set that before calling.
static void load_table(TtCloudState* state, const char* id) {
  TtBuf path;
  tt_buf_init(&path, state->scratch, 128);
  tt_buf_cstr(&path, "maps/data/");
  tt_buf_url(&path, id);
  if (path.data) api_get(state, TT_CLOUD_TABLE_LOAD, path.data);
}

void tt_cloud_library_search(TtCloudState* state) {
  TtBuf path;
  tt_buf_init(&path, state->scratch, 512);
  tt_buf_cstr(&path, state->sort_top ? "games?sort=top&search=" : "games?sort=new&search=");
  tt_buf_url(&path, state->search);
  tt_buf_cstr(&path, "&tag=");
  tt_buf_url(&path, state->tag);
  if (path.data) api_get(state, TT_CLOUD_GAME_LIST, path.data);
}

void tt_cloud_list_tables(TtCloudState* state) { api_get(state, TT_CLOUD_MY_TABLES, "maps/"); }

namespace {
const char* const kCapturePath = "out/cloud-table-capture.png";
const char* const kThumbnailPath = "out/cloud-table-thumb.png";
}  // namespace

// Only begins a save. table_save_pending stays set until tt_cloud_table_save_frame picks it up,
// and blocks a second save meanwhile.
void tt_cloud_save_table(TtCloudState* state) {
  if (state->table_save_pending || !state->game.request_screenshot) return;
  if (state->game.request_screenshot(state->game.user, kCapturePath)) state->table_save_pending = 1;
}

// Meant to be called repeatedly: it returns with the save still pending while another request runs
// or the screenshot is unfinished.
void tt_cloud_table_save_frame(TtCloudState* state) {
  if (!state->table_save_pending || state->pending) return;
  if (state->game.screenshot_pending && state->game.screenshot_pending(state->game.user)) return;
  // Cleared before the work starts, so a failure below ends the save instead of repeating it on
  // the next call.
  state->table_save_pending = 0;
  // A failed thumbnail ends the save here: an older thumbnail file must not go out with this table.
  if (!state->game.make_thumbnail || !state->game.make_thumbnail(state->game.user, kCapturePath, kThumbnailPath)) {
    tt_cloud_toast(state, "Could not capture the table thumbnail");
    return;
  }
  Allocator scratch = tt_cloud_allocator(state->scratch);
  ByteBuffer png = os_read_file(kThumbnailPath, &scratch);
  u32 doc_len = 0;
  // The table is written out now, so the saved document holds its state at this call, not when the
  // save was asked for.
  char* doc = state->game.table_write_json ? state->game.table_write_json(state->game.user, &scratch, &doc_len) : nullptr;
  if (!png.ok || !png.data || png.size > TT_CLOUD_THUMBNAIL_LIMIT || !doc || doc_len > TT_CLOUD_TABLE_LIMIT) {
    tt_cloud_toast(state, "Table or thumbnail exceeds the cloud save limit");
    return;
  }
  // Base64 gives four characters per started group of three bytes, plus the terminator: 10 bytes
  // need 16 + 1.
  char* b64 = (char*)arena_alloc(state->scratch, ((png.size + 2) / 3) * 4 + 1, 16, 0);
  if (!b64) return;
  u32 b64_len = base64_encode(png.data, (u32)png.size, b64);
  TtBuf body;
  // Just a starting size; escaping the document can make the body longer, and the builder then
  // grows.
  tt_buf_init(&body, state->scratch, doc_len + b64_len + 1024);
  tt_buf_cstr(&body, "{\"mapName\":");
  tt_buf_json_string(&body, state->title, (u32)strlen(state->title));
  tt_buf_cstr(&body, ",\"mapData\":");
  // The document travels as a JSON string inside the body, not as a nested object, so its quotes
  // are escaped.
  tt_buf_json_string(&body, doc, doc_len);
  tt_buf_cstr(&body, ",\"mapThumbnailData\":\"data:image/png;base64,");
  tt_buf_bytes(&body, b64, b64_len);
  tt_buf_cstr(&body, "\"");
  // A known map_id updates that table with PUT; an empty one creates a table with POST. Loading or
  // saving a cloud table sets map_id, and loading a game bundle clears it.
  const bool update = state->map_id.len != 0;
  if (update) {
    // The id came from the service: escaped like every other string.
    tt_buf_cstr(&body, ",\"mapId\":");
    tt_buf_json_string(&body, state->map_id.value, state->map_id.len);
  }
  tt_buf_cstr(&body, "}");
  if (!body.data) return;
  tt_cloud_request_json(state, TT_CLOUD_TABLE_SAVE, "maps/", update ? HTTP_PUT : HTTP_POST, body.data, body.len);
}

// The index refers to the current list, whose entries are games or the user's tables according to
// list_is_games. A stale index or a list that is not an array is ignored.
void tt_cloud_open_entry(TtCloudState* state, u32 index) {
  if (!state->list || state->list->kind != TT_CLOUD_JSON_ARRAY || index >= state->list->count) return;
  if (!state->identity_ready || state->pending) return;
  const TtCloudJson* entry = &state->list->items[index];
  String id = tt_cloud_json_string(entry, state->list_is_games ? "slug" : "mapId");
  // The id is copied out of the tree, because the next listing or details answer resets the arena
  // that holds it.
  tt_cloud_string256(&state->current_id, id.value, id.len);
  if (state->list_is_games) {
    TtBuf path;
    tt_buf_init(&path, state->scratch, 128);
    tt_buf_cstr(&path, "games/");
    tt_buf_url(&path, state->current_id.value);
    if (path.data) api_get(state, TT_CLOUD_GAME_DETAILS, path.data);
  } else {
    load_table(state, state->current_id.value);
  }
}

// Acts on one option at most, in the order game, creator, URL. A room to join or host, or one
// already active, takes precedence over all of them.
void tt_cloud_launch_options(TtCloudState* state) {
  if (!state->identity_ready || state->pending) return;
  const TtCloudLaunch* l = &state->launch;
  if ((l->room && l->room[0]) || l->host_room) return;
  if (state->game.room_active && state->game.room_active(state->game.user)) return;
  if (l->game && l->game[0]) {
    // Assigned after the call because tt_cloud_download_bundle clears the flag on success.
    state->bundle_by_reference = tt_cloud_download_bundle(state, l->game);
    return;
  }
  if (l->creator && l->creator[0]) {
    tt_cloud_fetch_creator(state, l->creator);
    return;
  }
  if (!l->url || !l->url[0]) return;
  const char* part = l->url;
  const char* scheme = strstr(part, "://");
  if (scheme) {
    // With a scheme, the host is skipped up to the first slash, ? or #, and a URL that ends at the
    // host opens nothing. Without a scheme the text is read as a path from its start.
    part = strpbrk(scheme + 3, "/?#");
    if (!part) return;
  }
  // For /g/chess?id=7#top the path is /g/chess, 8 bytes, and the query is id=7; the fragment is
  // dropped.
  u32 path_len = (u32)strcspn(part, "?#");
  char* path = tt_cloud_strdup(state->scratch, part, path_len);
  char* query = nullptr;
  if (part[path_len] == '?') {
    const char* q = part + path_len + 1;
    query = tt_cloud_strdup(state->scratch, q, (u32)strcspn(q, "#"));
  }
  if (!path) return;
  // At least one character must follow /g/, and a further slash in the rest makes the link do
  // nothing. A path of this form never falls through to the query.
  if (path_len >= 4 && strncmp(path, "/g/", 3) == 0) {
    if (!strchr(path + 3, '/')) state->bundle_by_reference = tt_cloud_download_bundle(state, path + 3);
    return;
  }
  if (path_len >= 3 && path[0] == '/' && path[1] == '@') {
    if (!strchr(path + 2, '/')) tt_cloud_fetch_creator(state, path + 2);
    return;
  }
  if (!query) return;
  Allocator scratch = tt_cloud_allocator(state->scratch);
  String value = {};
  // The first non-empty parameter wins, in the order id, game, creator.
  if (http_query_get(query, "id", &scratch, &value) && value.len) {
    tt_cloud_string256(&state->current_id, value.value, value.len);
    load_table(state, state->current_id.value);
  } else if (http_query_get(query, "game", &scratch, &value) && value.len) {
    state->bundle_by_reference = tt_cloud_download_bundle(state, value.value);
  } else if (http_query_get(query, "creator", &scratch, &value) && value.len) {
    tt_cloud_fetch_creator(state, value.value);
  }
}

// ---- responses ----------------------------------------------------------------------------------

static const TtCloudJson* reparse(TtCloudState* state, const char* raw, u32 raw_len) {
  arena_reset(state->listing_arena);
  tt_cloud_drop_list(state);
  state->bundle_table = nullptr;
  state->bundle_assets = nullptr;
  state->bundle_files = nullptr;
  Allocator a = tt_cloud_allocator(state->listing_arena);
  return tt_cloud_json_parse(raw, raw_len, &a);
}

static void bundle_invalid(TtCloudState* state, const char* toast, const char* room) {
  tt_cloud_toast(state, toast);
  tt_cloud_room(state, TT_CLOUD_ROOM_BUNDLE_FAILED, room);
}

static void bundle(TtCloudState* state, const char* raw, u32 raw_len) {
  const TtCloudJson* root = reparse(state, raw, raw_len);
  const TtCloudJson* table = tt_cloud_json_get(root, "table");
  const TtCloudJson* assets = tt_cloud_json_get(root, "assets");
  // A missing manifest leaves files null; assets then get kind 0 and their hash as name.
  const TtCloudJson* files = tt_cloud_json_get(tt_cloud_json_get(root, "manifest"), "files");
  state->bundle_index = 0;
  state->bundle_files = files;
  state->bundle_assets = assets;
  if (table) {
    // Kept as source text because table_read_json takes text, and copied because it is needed only
    // after the asset downloads have finished.
    state->bundle_table = tt_cloud_strdup(state->listing_arena, raw + table->raw_start,
                                          table->raw_end - table->raw_start);
    state->bundle_table_len = table->raw_end - table->raw_start;
  }
  // Scripts are stored as content of kind 2; they are not run here (the script bridge asks first).
  const TtCloudJson* scripts = tt_cloud_json_get(root, "scripts");
  if (scripts && scripts->kind == TT_CLOUD_JSON_OBJECT && state->game.asset_store_add)
    for (u32 i = 0; i < scripts->count; i++)
      if (scripts->items[i].kind == TT_CLOUD_JSON_STRING)
        state->game.asset_store_add(state->game.user, 2, scripts->keys[i], (const u8*)scripts->items[i].text,
                                    scripts->items[i].len);
  // An unparsable answer also ends here, since the lookups on a null root give null. An empty
  // asset array is valid and goes straight to loading the table.
  if (!state->bundle_table || !assets || assets->kind != TT_CLOUD_JSON_ARRAY || assets->count > TT_CLOUD_MAX_ASSETS) {
    bundle_invalid(state, "Invalid game bundle", "Invalid game bundle");
    state->bundle_assets = nullptr;
    return;
  }
  tt_cloud_load_game(state);
}

// Runs once per step of a bundle: with two assets, bundle_index 0 and 1 each request a download,
// and 2 loads the table. A non-null bundle_assets marks a bundle in progress.
void tt_cloud_load_game(TtCloudState* state) {
  const TtCloudJson* assets = state->bundle_assets;
  if (!assets) return;
  if (state->bundle_index < assets->count) {
    const TtCloudJson* hash = &assets->items[state->bundle_index];
    // A SHA-256 digest is 32 bytes, thus 64 hex characters; the characters themselves are tested
    // when the digest is compared.
    if (hash->kind != TT_CLOUD_JSON_STRING || hash->len != 64) {
      tt_cloud_toast(state, "Invalid bundle asset hash");
      state->bundle_assets = nullptr;
      return;
    }
    TtBuf path;
    tt_buf_init(&path, state->scratch, 128);
    tt_buf_cstr(&path, "sandbox-assets/");
    tt_buf_url(&path, hash->text);
    if (path.data) api_get(state, TT_CLOUD_ASSET_DOWNLOAD, path.data);
    return;
  }
  // Ends the bundle before loading, so an asset answer after this point is ignored. The table text
  // stays valid, as listing_arena is not reset here.
  state->bundle_assets = nullptr;
  bool loaded = state->game.table_read_json &&
                state->game.table_read_json(state->game.user, state->bundle_table, state->bundle_table_len);
  if (!loaded) {
    tt_cloud_room(state, TT_CLOUD_ROOM_BUNDLE_FAILED, "Failed to load game bundle");
    return;
  }
  // The loaded game is not the cloud table that was open before, so the next save must create a
  // new one instead of overwriting that.
  tt_cloud_wipe_string256(&state->map_id);
  state->menu_open = 0;
  if (state->game.close_welcome) state->game.close_welcome(state->game.user);
  tt_cloud_toast(state, "Game loaded");
  // The room hears of success only when the bundle was started from a launch reference.
  if (state->bundle_by_reference) {
    tt_cloud_room(state, TT_CLOUD_ROOM_BUNDLE_LABEL, state->launch_label);
    tt_cloud_room(state, TT_CLOUD_ROOM_BUNDLE_LOADED, state->launch_label);
  }
}

// Answers are matched to assets by order alone: the bytes are taken to be the asset at
// bundle_index, which holds because one is requested at a time.
void tt_cloud_asset_check(TtCloudState* state, const u8* bytes, u32 size) {
  const TtCloudJson* assets = state->bundle_assets;
  if (!assets || state->bundle_index >= assets->count) return;
  const TtCloudJson* expected = &assets->items[state->bundle_index];
  u8 digest[32];
  sha256(bytes, size, digest);
  char hex[65];
  static const char digits[] = "0123456789abcdef";
  for (u32 i = 0; i < 32; i++) {
    // Written in lowercase and compared exactly, so a bundle that lists its hash in uppercase
    // fails.
    hex[i * 2] = digits[digest[i] >> 4];
    hex[i * 2 + 1] = digits[digest[i] & 15];
  }
  hex[64] = 0;
  // The manifest's files are keyed by asset hash.
  const TtCloudJson* file = tt_cloud_json_get(state->bundle_files, expected->text);
  const char* name = tt_cloud_json_cstr(file, "name");
  if (!name[0]) name = expected->text;
  const TtCloudJson* kind_value = tt_cloud_json_get(file, "kind");
  f64 kind = kind_value && kind_value->kind == TT_CLOUD_JSON_NUMBER ? kind_value->number : 0;
  // The hash is compared first, so bytes that do not match never reach the store. Kind is tested
  // before the cast, which refuses 1.5 as well as 2, the kind used for scripts.
  bool ok = strcmp(hex, expected->text) == 0 && (kind == 0 || kind == 1) && state->game.asset_store_add &&
            state->game.asset_store_add(state->game.user, (u32)kind, name, bytes, size);
  if (!ok) {
    state->bundle_assets = nullptr;
    tt_cloud_toast(state, "Game asset failed verification");
    tt_cloud_room(state, TT_CLOUD_ROOM_BUNDLE_FAILED, "Game asset verification failed");
    return;
  }
  // Advances only once the asset is stored, then requests the next one or loads the table.
  state->bundle_index++;
  tt_cloud_load_game(state);
}

void tt_library_download_failed(TtCloudState* state) {
  // Drops the bundle, so tt_cloud_asset_check ignores anything that still arrives for it.
  state->bundle_assets = nullptr;
  tt_cloud_room(state, TT_CLOUD_ROOM_BUNDLE_FAILED, "Failed to download game bundle");
}

// Only the table save reads root; listings, details and bundles parse raw again through reparse,
// because their trees are used after this call.
void tt_library_handle(TtCloudState* state, u32 kind, const TtCloudJson* root, const char* raw, u32 raw_len) {
  switch (kind) {
    case TT_CLOUD_MY_TABLES:
    case TT_CLOUD_GAME_LIST: {
      const TtCloudJson* parsed = reparse(state, raw, raw_len);
      state->list_is_games = kind == TT_CLOUD_GAME_LIST;
      // Games come wrapped in an object under games, while the user's tables are the top-level
      // value itself. A wrong shape is stored as it is and refused by tt_cloud_open_entry.
      state->list = kind == TT_CLOUD_GAME_LIST ? tt_cloud_json_get(parsed, "games") : parsed;
      break;
    }
    case TT_CLOUD_GAME_DETAILS: {
      const TtCloudJson* parsed = reparse(state, raw, raw_len);
      String title = tt_cloud_json_string(parsed, "title");
      if (!title.len) title = String{"Game", 4};
      tt_cloud_string256(&state->details_title, title.value, title.len);
      // Unlike the title, which is copied, this points into listing_arena and lasts until the next
      // reparse.
      state->details_description = tt_cloud_json_cstr(parsed, "description");
      break;
    }
    case TT_CLOUD_BUNDLE: bundle(state, raw, raw_len); break;
    case TT_CLOUD_TABLE_LOAD:
      if (state->game.table_read_json && state->game.table_read_json(state->game.user, raw, raw_len)) {
        // Set only after the table was read, so a failed load leaves the next save aimed at the
        // former table.
        state->map_id = state->current_id;
        if (state->game.close_welcome) state->game.close_welcome(state->game.user);
        tt_cloud_toast(state, "Cloud table loaded");
      }
      break;
    case TT_CLOUD_TABLE_SAVE: {
      String id = tt_cloud_json_string(root, "mapId");
      // Keeps the id from the answer, so saving again updates this table instead of creating
      // another.
      tt_cloud_string256(&state->map_id, id.value, id.len);
      tt_cloud_toast(state, "Cloud table saved");
      break;
    }
    default: break;
  }
}
