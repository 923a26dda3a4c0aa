// The cloud client's configuration, its one request channel and the dispatch of finished requests.
#include "tabletop/cloud/cloud_internal.h"

#include "lib/base/base_memory.h"
#include "os/core/os_core.h"
#include "os/core/os_log.h"
#include "os/desktop/os_secret.h"
#include "os/http/os_http.h"
#include "os/net/os_tcp_listener.h"
#include "os/system/os_env.h"
#include "os/system/os_files.h"

#include <stdlib.h>
#include <string.h>

// Runs the cloud client's request channel from start to finish. The first tt_cloud_update creates
// the arenas, picks the configuration address and requests that document; config_handle then
// stores the endpoints and requests the sign-in discovery document. Requests started here go
// through tt_cloud_auth_headers, which refuses a second one while `pending` is set. Later updates
// clear the scratch arena, step sign-in, poll the pending request and step the table save. A
// finished body is parsed and handed by its kind to the configuration, sign-in, library or publish
// handler, which may start the next request.
static constexpr u32 TT_CLOUD_CONNECT_LIMIT_S = 12;
static constexpr u32 TT_CLOUD_TRANSFER_LIMIT_S = 30;
static constexpr u32 TT_CLOUD_CONFIG_URL_SIZE = 2048;

// The sum is taken in signed arithmetic so that a negative shift works: a clock of 1000 with a
// shift of -200 reads 800.
u64 tt_cloud_now_ms(const TtCloudState* state) { return (u64)((i64)os_unix_time_ms() + state->clock_shift_ms); }

// The text goes to the log as well as to the player, so it must never hold a token or code.
// Without a toast callback it is only logged.
void tt_cloud_toast(TtCloudState* state, const char* text) {
  LOG_INFO(TT_CLOUD_LOG, "cloud: %", text);
  if (state->game.toast) state->game.toast(state->game.user, text);
}

void tt_cloud_room(TtCloudState* state, u32 event, const char* text) {
  if (state->game.room_bundle) state->game.room_bundle(state->game.user, event, text);
}

bool tt_cloud_https_ok(const char* url, const char* what) {
  if (url && strncmp(url, "https://", 8) == 0 && url[8] && url[8] != '/') return true;
  LOG_WARN(TT_CLOUD_LOG, "cloud: % \"%\" is not an https address; refused", what, url ? url : "");
  return false;
}

// A non-empty command-line address wins outright: when it is too long the result is false, and the
// environment is not tried instead. tt_cloud_update relies on this to pick its log message.
bool tt_cloud_config_address(const TtCloudLaunch* launch, char* out, u32 capacity) {
  out[0] = 0;
  if (launch && launch->config_url && launch->config_url[0]) {
    if (strlen(launch->config_url) >= capacity) return false;
    cstr_copy(out, launch->config_url, capacity);
    return true;
  }
  char env[TT_CLOUD_CONFIG_URL_SIZE];
  u32 n = os_get_env("PELLIMORE_CONFIG_URL", env, sizeof(env));
  // A length of 0 means no usable value, and a length that reaches the buffer size means the value
  // did not fit; a cut address must not be used.
  if (n == 0 || n >= sizeof(env) || n >= capacity) return false;
  cstr_copy(out, env, capacity);
  return out[0] != 0;
}

// Does not look at identity_ready, so the configuration and discovery requests can use it before
// sign-in is set up. On null the channel is left as it was, and the caller decides whether that
// ends its work.
HttpRequest* tt_cloud_auth_headers(TtCloudState* state, u32 kind, u32 method, const char* url,
                                   const char* content_type, const void* body, u32 body_len, bool with_token) {
  if (state->pending) return nullptr;
  if (!tt_cloud_https_ok(url, "request address")) return nullptr;
  HttpHeaderPair headers[2];
  u32 count = 0;
  if (content_type) headers[count++] = HttpHeaderPair{"Content-Type", content_type};
  TtBuf auth = {};
  if (with_token) {
    // Sized so the header fits from the start: "Bearer " takes 7 bytes, the longest token 16383
    // and the NUL 1, together 16391 of the 16400 reserved.
    tt_buf_init(&auth, state->scratch, TT_CLOUD_TOKEN_SIZE + 16);
    tt_buf_cstr(&auth, "Bearer ");
    tt_buf_cstr(&auth, state->access_token);
    if (!auth.data) return nullptr;
    headers[count++] = HttpHeaderPair{"Authorization", auth.data};
  }
  HttpRequestDesc desc = {};
  desc.method = method;
  desc.url = url;
  desc.headers = count ? headers : nullptr;
  desc.header_count = count;
  desc.body = body_len ? body : nullptr;
  desc.body_size = body_len;
  desc.connect_timeout_s = TT_CLOUD_CONNECT_LIMIT_S;
  desc.idle_timeout_s = TT_CLOUD_TRANSFER_LIMIT_S;
  HttpRequest* request = os_http_request(&desc);
  // Wiped whether or not the request started, and over the full capacity rather than the text
  // length. This counts on os_http_request needing nothing from the buffer once it has returned.
  if (auth.data) tt_cloud_wipe(auth.data, auth.cap);
  // The address as logged: scheme, host and path; a query may carry codes or tokens.
  u32 length = (u32)strcspn(url, "?#");
  // An address longer than the log buffer is cut to 255 characters, leaving room for the NUL.
  if (length >= sizeof(state->pending_address)) length = sizeof(state->pending_address) - 1;
  memcpy(state->pending_address, url, length);
  state->pending_address[length] = 0;
  if (!request) {
    LOG_WARN(TT_CLOUD_LOG, "cloud: request % to % could not start (no network, or the address was refused)", kind,
             (const char*)state->pending_address);
    return nullptr;
  }
  // Set only after a successful start, so a failed one leaves the channel free. The state owns the
  // request from here until finish_request or tt_cloud_shutdown takes it.
  state->pending = request;
  state->pending_kind = kind;
  return request;
}

// The path is appended as given, so callers must percent-encode any free text in it beforehand.
// With an empty access token the request is still sent, just without Authorization.
HttpRequest* tt_cloud_request_json(TtCloudState* state, u32 kind, const char* path, u32 method, const void* body,
                                   u32 body_len) {
  if (state->pending || !state->identity_ready || !state->api_base) return nullptr;
  TtBuf url;
  tt_buf_init(&url, state->scratch, 256);
  tt_buf_cstr(&url, state->api_base);
  tt_buf_cstr(&url, "/v1/");
  tt_buf_cstr(&url, path);
  if (!url.data) return nullptr;
  return tt_cloud_auth_headers(state, kind, method, url.data, body_len ? "application/json" : nullptr, body,
                               body_len, state->access_token && state->access_token[0]);
}

// Judged by the display name, not by the token: code that ends a session has to clear the name
// too, or the client still counts as signed in.
bool tt_cloud_signed_in(const TtCloudState* state) { return state->display_name.len > 0; }

// Only forgets the pointers and the page position; the arena memory behind the list is not
// released here. The title is emptied in both its length and its first byte, so it reads as empty
// either way.
void tt_cloud_drop_list(TtCloudState* state) {
  state->list = nullptr;
  state->list_is_games = 0;
  state->page_start = 0;
  state->details_title.len = 0;
  state->details_title.value[0] = 0;
  state->details_description = nullptr;
}

// ---- configuration ------------------------------------------------------------------------------

static char* config_keep(TtCloudState* state, const TtCloudJson* root, const char* key) {
  String s = tt_cloud_json_string(root, key);
  return tt_cloud_strdup(state->arena, s.value, s.len);
}

// Each early return sets `idle`, while success ends by requesting the discovery document, whose
// answer goes to the sign-in handler.
static void config_handle(TtCloudState* state, const TtCloudJson* root) {
  if (!root || root->kind != TT_CLOUD_JSON_OBJECT) {
    LOG_WARN(TT_CLOUD_LOG, "cloud: the configuration document is not a JSON object; the cloud stays off");
    state->idle = 1;
    return;
  }
  // Passed on before the API checks, so rooms get their address even when the document is offline
  // or names no API.
  String rooms = tt_cloud_json_string(root, "rooms_url");
  if (rooms.len && state->game.rooms_url) state->game.rooms_url(state->game.user, rooms.value);

  String api = tt_cloud_json_string(root, "api");
  if (!api.len) api = tt_cloud_json_string(root, "api_base");
  while (api.len && api.value[api.len - 1] == '/') api.len--;
  const TtCloudJson* offline = tt_cloud_json_get(root, "offline");
  // Accepts true or any non-zero number; a string such as "true" does not count as offline.
  bool is_offline = offline && (offline->kind == TT_CLOUD_JSON_NUMBER || offline->kind == TT_CLOUD_JSON_BOOL) &&
                    offline->number != 0;
  if (is_offline || !api.len) {
    LOG_INFO(TT_CLOUD_LOG, "cloud: the service is %; the cloud stays off", is_offline ? "offline" : "not configured");
    state->idle = 1;
    return;
  }
  // Copied by length because the trimming above only shortened `len`: the source text still has
  // its trailing slashes. Without them, appending "/v1/" gives a single slash.
  state->api_base = tt_cloud_strdup(state->arena, api.value, api.len);
  state->client_id = config_keep(state, root, "client_id");
  state->scope = config_keep(state, root, "scope");
  state->authority = config_keep(state, root, "authority");
  // Null means that a copy could not be made; empty values are caught by the next check, which
  // lets an empty scope through.
  if (!state->api_base || !state->client_id || !state->scope || !state->authority) {
    state->idle = 1;
    return;
  }
  if (!state->client_id[0] || !state->authority[0]) {
    LOG_INFO(TT_CLOUD_LOG, "cloud: the configuration names no client id or authority; sign-in is off");
    state->idle = 1;
    return;
  }
  if (!tt_cloud_https_ok(state->api_base, "API base") || !tt_cloud_https_ok(state->authority, "authority")) {
    state->idle = 1;
    return;
  }
  TtBuf url;
  tt_buf_init(&url, state->scratch, 256);
  tt_buf_cstr(&url, state->authority);
  tt_buf_cstr(&url, "/.well-known/openid-configuration");
  if (url.data) tt_cloud_auth_headers(state, TT_CLOUD_DISCOVERY, HTTP_GET, url.data, nullptr, nullptr, 0, false);
}

// Asset downloads have no case because finish_request hands their raw bytes on before any parsing.
// Handlers must accept a null root, since a 2xx body need not be JSON.
void tt_cloud_config_update(TtCloudState* state, u32 kind, const TtCloudJson* root, const char* raw, u32 raw_len) {
  switch (kind) {
    case TT_CLOUD_CONFIG: config_handle(state, root); break;
    case TT_CLOUD_DISCOVERY:
    case TT_CLOUD_JWKS:
    case TT_CLOUD_TOKEN_CODE:
    case TT_CLOUD_TOKEN_REFRESH:
    case TT_CLOUD_USERINFO: tt_signin_handle(state, kind, root, raw, raw_len); break;
    case TT_CLOUD_TABLE_SAVE:
    case TT_CLOUD_MY_TABLES:
    case TT_CLOUD_TABLE_LOAD:
    case TT_CLOUD_GAME_LIST:
    case TT_CLOUD_BUNDLE:
    case TT_CLOUD_GAME_DETAILS: tt_library_handle(state, kind, root, raw, raw_len); break;
    case TT_CLOUD_MY_GAMES:
    case TT_CLOUD_ASSETS_PREPARE:
    case TT_CLOUD_ASSET_UPLOAD:
    case TT_CLOUD_GAME_CREATE:
    case TT_CLOUD_VERSION_CREATE:
    case TT_CLOUD_GAME_UPDATE: tt_publish_handle(state, kind, root); break;
    default: break;
  }
}

// ---- the frame ----------------------------------------------------------------------------------

static bool cloud_init(TtCloudState* state) {
  state->arena = arena_create_loc(2ull << 20, 64 << 10, __FILE__, __LINE__);
  state->listing_arena = arena_create_loc(64ull << 20, 64 << 10, __FILE__, __LINE__);
  state->publish_arena = arena_create_loc(64ull << 20, 64 << 10, __FILE__, __LINE__);
  state->scratch = arena_create_loc(256ull << 20, 64 << 10, __FILE__, __LINE__);
  if (!state->arena || !state->listing_arena || !state->publish_arena || !state->scratch) return false;
  // The two tokens and the callback buffer take 40 KiB of this 2 MiB arena; the endpoint texts
  // share the rest.
  state->access_token = (char*)arena_alloc(state->arena, TT_CLOUD_TOKEN_SIZE, 16, 1);
  state->refresh_token = (char*)arena_alloc(state->arena, TT_CLOUD_TOKEN_SIZE, 16, 1);
  state->callback_buffer = (char*)arena_alloc(state->arena, TT_CLOUD_CALLBACK_SIZE, 16, 1);
  if (!state->access_token || !state->refresh_token || !state->callback_buffer) return false;
  cstr_copy(state->title, "My table", sizeof(state->title));
  // -1 stands for no failed request yet, and is also what a failure without an HTTP status stores.
  state->last_failed_status = -1;
  return true;
}

// Why a request failed before it had a status, as the log says it.
static const char* http_failure_text(u32 error) {
  switch (error) {
    case HTTP_ERROR_NOT_RESOLVED: return "the host name could not be resolved";
    case HTTP_ERROR_TLS: return "the TLS handshake failed (certificate or protocol)";
    case HTTP_ERROR_TIMED_OUT: return "timed out";
    case HTTP_ERROR_NOT_CONNECTED: return "could not connect";
    case HTTP_ERROR_CONNECTION: return "the connection failed";
    case HTTP_ERROR_CANCELLED: return "cancelled";
    case HTTP_ERROR_REDIRECT: return "too many or bad redirects";
    case HTTP_ERROR_TOO_LARGE: return "the response is too large";
    case HTTP_ERROR_FILE: return "the download could not be written";
    default: return "no response";
  }
}

// Returns at once while the request runs, so it costs a frame only a poll. A 2xx status whose body
// cannot be taken falls through to the failure path.
static void finish_request(TtCloudState* state) {
  HttpRequest* request = state->pending;
  u32 poll = os_http_poll(request);
  if (poll == HTTP_STATE_RUNNING) return;
  // The channel is freed before dispatch so that a handler can start the next request, as
  // config_handle does. The kind is copied out first because such a request overwrites
  // pending_kind.
  state->pending = nullptr;
  u32 kind = state->pending_kind;
  i32 status = poll == HTTP_STATE_DONE ? os_http_status(request) : -1;
  Allocator scratch = tt_cloud_allocator(state->scratch);
  ByteBuffer body = {};
  if (status >= 200 && status <= 299 && os_http_take_body(request, &body, &scratch)) {
    const u8* bytes = body.data;
    u32 size = (u32)body.size;
    if (kind == TT_CLOUD_ASSET_DOWNLOAD) {
      // The bytes lie in scratch memory and are gone on the next frame, so whatever should outlive
      // this call has to be copied.
      tt_cloud_asset_check(state, bytes, size);
      return;
    }
    // The parser and handlers work on this copy, which lets the received bytes be wiped before
    // anything is parsed.
    char* text = tt_cloud_strdup(state->scratch, (const char*)bytes, size);
    if (bytes) tt_cloud_wipe((void*)bytes, size);
    if (!text) return;
    const TtCloudJson* root = tt_cloud_json_parse(text, size, &scratch);
    tt_cloud_config_update(state, kind, root, text, size);
    // Token responses and everything parsed from them leave no copy behind.
    if (kind == TT_CLOUD_TOKEN_CODE || kind == TT_CLOUD_TOKEN_REFRESH) {
      tt_cloud_wipe(text, size);
    }
    return;
  }
  // The reason has to be read before the release on the next line, after which the request is
  // gone.
  u32 error = poll == HTTP_STATE_DONE ? 0 : os_http_error(request);
  os_http_release(request);
  state->last_failed_status = status;
  if (status >= 0)
    LOG_WARN(TT_CLOUD_LOG, "cloud: request % to % failed: HTTP status %", kind, (const char*)state->pending_address, status);
  else
    LOG_WARN(TT_CLOUD_LOG, "cloud: request % to % failed: %", kind, (const char*)state->pending_address,
             http_failure_text(error));
  if (kind == TT_CLOUD_TOKEN_REFRESH) tt_signin_refresh_failed(state, status);
  if (kind == TT_CLOUD_BUNDLE || kind == TT_CLOUD_ASSET_DOWNLOAD) tt_library_download_failed(state);
  // Failures before identity is ready, such as an unreachable configuration address, are only
  // logged and do not bother the player.
  if (state->identity_ready) {
    char text[64];
    u32 n = 0;
    const char* prefix = "Cloud request failed (";
    n = (u32)strlen(prefix);
    memcpy(text, prefix, n);
    char digits[16];
    u32 d = 0;
    // The digits come out lowest first and are then written back in reverse: 503 is stored as 3,
    // 0, 5 and shown as "(503)". Without a status the text ends in "(-1)". Prefix, sign, ten
    // digits, bracket and NUL need 35 of the 64 bytes.
    u32 v = status < 0 ? (u32)(-status) : (u32)status;
    do {
      digits[d++] = (char)('0' + v % 10);
      v /= 10;
    } while (v);
    if (status < 0) text[n++] = '-';
    while (d) text[n++] = digits[--d];
    text[n++] = ')';
    text[n] = 0;
    tt_cloud_toast(state, text);
  }
}

void tt_cloud_update(TtCloudState* state) {
  if (!state->initialised) {
    // Set before anything can fail, so the start is tried once per run and its messages are not
    // logged every frame.
    state->initialised = 1;
    char url[TT_CLOUD_CONFIG_URL_SIZE];
    if (!cloud_init(state)) {
      LOG_ERROR(TT_CLOUD_LOG, "cloud: out of memory; the cloud stays off");
      state->idle = 1;
      return;
    }
    if (!tt_cloud_config_address(&state->launch, url, sizeof(url))) {
      const char* given = state->launch.config_url;
      // tt_cloud_config_address returns the same false for a missing and an overlong value, so the
      // lengths are measured again here to log the right reason.
      const char* env = getenv("PELLIMORE_CONFIG_URL");
      u64 env_length = env ? strlen(env) : 0;
      if (given && given[0])
        LOG_ERROR(TT_CLOUD_LOG, "cloud: --config-url is % bytes long, longer than the % the program accepts; the cloud stays off",
                  (u64)strlen(given), TT_CLOUD_CONFIG_URL_SIZE - 1);
      else if (env_length >= TT_CLOUD_CONFIG_URL_SIZE)
        LOG_ERROR(TT_CLOUD_LOG, "cloud: PELLIMORE_CONFIG_URL is longer than the % bytes the program accepts; the cloud stays off",
                  TT_CLOUD_CONFIG_URL_SIZE - 1);
      else
        LOG_INFO(TT_CLOUD_LOG, "cloud: no service configuration (--config-url or PELLIMORE_CONFIG_URL); the cloud stays off");
      state->idle = 1;
      return;
    }
    arena_reset(state->scratch);
    if (!tt_cloud_https_ok(url, "configuration address") ||
        !tt_cloud_auth_headers(state, TT_CLOUD_CONFIG, HTTP_GET, url, nullptr, nullptr, 0, false))
      state->idle = 1;
    return;
  }
  // After tt_cloud_shutdown the arena is null while `initialised` stays set, so a late update
  // stops here instead of starting the client again.
  if (!state->arena) return;
  // The scratch arena holds nothing across frames; wipe what it held (bodies, tokens) first.
  tt_cloud_wipe(state->scratch->buffer, state->scratch->position);
  // Must follow the wipe, which takes the number of used bytes from the arena's position.
  arena_reset(state->scratch);
  // The order lets a request that sign-in starts be polled in the same frame, and gives the table
  // save, which needs a free channel, its turn after a finished request has left it.
  tt_signin_frame(state);
  if (state->pending) finish_request(state);
  tt_cloud_table_save_frame(state);
}

// Requests and connections are closed first, then the token and callback buffers are wiped, and
// the arenas go last because those buffers live inside the first one.
void tt_cloud_shutdown(TtCloudState* state) {
  if (state->pending) {
    os_http_cancel(state->pending);
    os_http_release(state->pending);
    state->pending = nullptr;
  }
  tt_signin_close_callback(state);
  if (state->secret_request) {
    os_secret_release(state->secret_request);
    state->secret_request = nullptr;
  }
  if (state->access_token) tt_cloud_wipe(state->access_token, TT_CLOUD_TOKEN_SIZE);
  if (state->refresh_token) tt_cloud_wipe(state->refresh_token, TT_CLOUD_TOKEN_SIZE);
  if (state->callback_buffer) tt_cloud_wipe(state->callback_buffer, TT_CLOUD_CALLBACK_SIZE);
  tt_cloud_wipe(&state->nonce, sizeof(state->nonce));
  Arena* arenas[4] = {state->arena, state->listing_arena, state->publish_arena, state->scratch};
  for (Arena* a : arenas)
    if (a) arena_destroy(a);
  state->arena = state->listing_arena = state->publish_arena = state->scratch = nullptr;
  // These pointed into the destroyed arena and would otherwise dangle.
  state->access_token = state->refresh_token = state->callback_buffer = nullptr;
}
