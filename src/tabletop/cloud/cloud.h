// The cloud client of the tabletop: the service configuration, the one request channel, sign-in
// through the system browser (OpenID Connect, authorization code with PKCE, a loopback callback)
// with the refresh token kept in the desktop's secret store, the game library and game bundles,
// and publishing the table as a versioned game.
//
// Everything runs in the game's frame: tt_cloud_update advances the client once a frame and never
// has more than one request in flight. Every address it talks to must be https (the loopback
// redirect URI is the one http address, served by the client itself). Tokens, codes, verifiers and
// states never reach a log line, a toast or a file; their buffers are wiped with a write the
// compiler cannot drop.
//
// The game services the client calls (toasts, the table document, the custom content store, the
// room layer, the welcome panel) go through TtCloudGame, a record of callbacks the game fills.
#pragma once

#include "lib/base/base_string.h"
#include "lib/base/base_types.h"
#include "lib/codec/codec_idtoken.h"

struct Allocator;
struct Arena;
struct HttpRequest;
struct TcpListener;
struct TcpConnection;
struct SecretRequest;

// ---- request kinds -----------------------------------------------------------------------------

enum TtCloudRequest : u32 {
  TT_CLOUD_CONFIG = 0,
  TT_CLOUD_DISCOVERY = 1,
  TT_CLOUD_JWKS = 2,
  TT_CLOUD_TOKEN_CODE = 3,
  TT_CLOUD_TOKEN_REFRESH = 4,
  TT_CLOUD_USERINFO = 5,
  TT_CLOUD_TABLE_SAVE = 6,
  TT_CLOUD_MY_TABLES = 7,
  TT_CLOUD_TABLE_LOAD = 8,
  TT_CLOUD_GAME_LIST = 9,
  TT_CLOUD_BUNDLE = 10,
  TT_CLOUD_MY_GAMES = 11,
  TT_CLOUD_ASSETS_PREPARE = 12,
  TT_CLOUD_ASSET_UPLOAD = 13,
  TT_CLOUD_GAME_CREATE = 14,
  TT_CLOUD_VERSION_CREATE = 15,
  TT_CLOUD_GAME_UPDATE = 16,
  TT_CLOUD_GAME_DETAILS = 17,
  TT_CLOUD_ASSET_DOWNLOAD = 18,
  TT_CLOUD_REQUEST_COUNT = 19,
};

static constexpr u32 TT_CLOUD_TOKEN_SIZE = 16384;
static constexpr u32 TT_CLOUD_CALLBACK_SIZE = 8192;
static constexpr u32 TT_CLOUD_MAX_ASSETS = 64;
static constexpr u64 TT_CLOUD_CALLBACK_TIMEOUT_MS = 180000;
static constexpr const char* TT_CLOUD_SECRET_SERVICE = "Pellimore";

// ---- JSON tree ---------------------------------------------------------------------------------
// A parsed JSON value; members keep their order and duplicates (lookups take the first).

enum TtCloudJsonKind : u32 {
  TT_CLOUD_JSON_NULL = 0,
  TT_CLOUD_JSON_BOOL = 1,
  TT_CLOUD_JSON_NUMBER = 2,
  TT_CLOUD_JSON_STRING = 3,
  TT_CLOUD_JSON_ARRAY = 4,
  TT_CLOUD_JSON_OBJECT = 5,
};

struct TtCloudJson {
  u32 kind;
  u32 count;             // elements or members
  f64 number;            // numbers; booleans as 0 or 1
  const char* text;      // strings: NUL-terminated, escapes resolved
  u32 len;
  u32 raw_start;         // the value's span in the parsed text
  u32 raw_end;
  const char** keys;     // object member names
  TtCloudJson* items;    // elements or member values
};

// The whole text as one JSON value (blanks around it allowed); null when malformed or nested
// deeper than 64 levels.
TtCloudJson* tt_cloud_json_parse(const char* text, u32 len, Allocator* allocator);
// The first member named key of an object; null when absent or when value is no object.
const TtCloudJson* tt_cloud_json_get(const TtCloudJson* value, const char* key);
// The string member (empty when absent or of another type).
String tt_cloud_json_string(const TtCloudJson* value, const char* key);
// The string as a NUL-terminated text ("" when absent or mistyped).
const char* tt_cloud_json_cstr(const TtCloudJson* value, const char* key);

// ---- the game's services -----------------------------------------------------------------------

// One entry of the custom content store as the client reads it.
struct TtCloudAsset {
  const char* hash;  // 64 lower-case hexadecimal digits
  const char* name;
  u32 kind;          // 2 = script
  const u8* data;
  u32 size;
};

enum TtCloudRoomEvent : u32 {
  TT_CLOUD_ROOM_BUNDLE_LABEL = 0,   // text = "cloud:<reference>", the table's bundle identity
  TT_CLOUD_ROOM_BUNDLE_LOADED = 1,  // text = the label
  TT_CLOUD_ROOM_BUNDLE_FAILED = 2,  // text = the message
};

struct TtCloudGame {
  void* user;
  void (*toast)(void* user, const char* text);
  // Loads a table document (camera applied); false when it cannot be read.
  bool (*table_read_json)(void* user, const char* text, u32 len);
  // The current table document written as JSON, from the allocator; null on failure.
  char* (*table_write_json)(void* user, Allocator* allocator, u32* len);
  // Stores bytes in the custom content store under a kind and name; false when refused.
  bool (*asset_store_add)(void* user, u32 kind, const char* name, const u8* bytes, u32 size);
  u32 (*asset_count)(void* user);
  bool (*asset_get)(void* user, u32 index, TtCloudAsset* out);
  // The room layer: a room-service address from the configuration, whether a room is active and
  // whether it waits for a bundle, and what became of that bundle. Any may be null.
  void (*rooms_url)(void* user, const char* url);
  bool (*room_active)(void* user);
  void (*room_bundle)(void* user, u32 event, const char* text);
  void (*close_welcome)(void* user);
  // The cloud table save: asks the engine for a capture of the next frame into a file (false when
  // refused), says whether that capture is still pending, and turns a capture into the thumbnail
  // PNG (false on failure). Any may be null (no save then).
  bool (*request_screenshot)(void* user, const char* path);
  bool (*screenshot_pending)(void* user);
  bool (*make_thumbnail)(void* user, const char* capture, const char* output);
};

// Command-line and environment values the client reads (null when not given).
struct TtCloudLaunch {
  const char* config_url;  // --config-url
  const char* game;        // --game
  const char* creator;     // --creator
  const char* url;         // --url
  const char* room;        // --room
  bool host_room;          // --host-room
};

// ---- client state ------------------------------------------------------------------------------

struct TtCloudSecretText {
  u32 len;
  char value[64];
};

struct TtCloudState {
  // Filled by the game before the first tt_cloud_update.
  TtCloudGame game;
  TtCloudLaunch launch;
  const char* site_url;  // the service's public site for published links; null: the API base
  i64 clock_shift_ms;    // added to the Unix clock (tests move time with it)

  // Memory.
  Arena* arena;           // endpoints, buffers (2 MiB)
  Arena* listing_arena;   // parsed lists, bundles, details (64 MiB)
  Arena* publish_arena;   // publication data (64 MiB)
  Arena* scratch;         // per-frame work, reset every frame
  char* access_token;     // TT_CLOUD_TOKEN_SIZE bytes
  char* refresh_token;    // TT_CLOUD_TOKEN_SIZE bytes
  char* callback_buffer;  // TT_CLOUD_CALLBACK_SIZE bytes

  // Text fields of the cloud menu.
  char title[200];
  char slug[120];
  char description[1024];
  char changelog[1024];
  char search[200];
  char tag[100];

  // Service endpoints.
  char* api_base;
  char* authority;
  char* client_id;
  char* scope;
  char* authorization_endpoint;
  char* token_endpoint;
  char* userinfo_endpoint;
  Jwks jwks;

  // Sign-in.
  TtCloudSecretText verifier;
  TtCloudSecretText signin_state;
  TtCloudSecretText nonce;
  TcpListener* listener;
  TcpConnection* callback_conn;
  u64 callback_deadline_ms;
  u32 callback_received;
  String256Bytes redirect_uri;
  String256Bytes subject;
  String256Bytes display_name;
  u64 access_expiry_ms;
  SecretRequest* secret_request;
  u32 awaiting_stored_token;
  u32 shell_opens;  // times the browser was asked to open (diagnostics)

  // Request channel.
  HttpRequest* pending;
  u32 pending_kind;
  char pending_address[256];  // the pending request's address without its query (for the logs)
  i32 last_failed_status;  // the status of the last failed request (-1: none)

  // Flags.
  u32 initialised;
  u32 idle;  // the configuration ended the client's work for this run
  u32 identity_ready;
  u32 menu_open;
  u32 list_is_games;
  u32 publish_panel_open;
  u32 publish_review;
  u32 sort_top;

  // Library, tables, bundles.
  const TtCloudJson* list;
  u32 page_start;
  String256Bytes current_id;
  String256Bytes map_id;  // the remembered cloud table id
  String256Bytes details_title;
  const char* details_description;
  const char* bundle_table;
  u32 bundle_table_len;
  const TtCloudJson* bundle_assets;
  const TtCloudJson* bundle_files;
  u32 bundle_index;
  char launch_label[134];  // "cloud:" and up to 127 characters
  u32 bundle_by_reference;
  u32 table_save_pending;  // a capture for the cloud table save was asked for

  // Publishing.
  u32 visibility;  // 0 unlisted, 1 private, 2 public
  u32 licence;     // 0 all rights reserved, 1 CC0, 2 CC-BY, 3 remix allowed
  u32 bump;        // 0 patch, 1 minor, 2 major
  char* publish_slug;
  String256Bytes game_id;
  char* create_record;
  char* final_record;
  char* version_body;
  u32 version_body_len;
  const TtCloudJson* missing;
  u32 missing_index;
  char* uploading_hash;
  String512Bytes published_link;
};

// ---- configuration and requests ----------------------------------------------------------------

// Once a frame: the first frame reads the configuration address and asks for the document; later
// frames poll the secret store, serve the sign-in callback, refresh the session and dispatch a
// finished request.
void tt_cloud_update(TtCloudState* state);
// Releases everything the client holds (listener, request, secret-store request, arenas), wiping
// the secrets first.
void tt_cloud_shutdown(TtCloudState* state);
// The Unix clock in milliseconds as the client reads it (with the state's shift).
u64 tt_cloud_now_ms(const TtCloudState* state);

// The configuration address: --config-url when non-empty, else PELLIMORE_CONFIG_URL (at most 2047
// bytes), else none (the client stays idle). Copied into out (capacity 2048); false for none.
bool tt_cloud_config_address(const TtCloudLaunch* launch, char* out, u32 capacity);
// True when url begins with "https://" and has a host; logs the refusal (with what) otherwise.
bool tt_cloud_https_ok(const char* url, const char* what);

// Starts an API request on "<api base>/v1/<path>"; a non-empty body gets Content-Type
// application/json, and a held access token goes in Authorization. Null when a request is already
// pending, identity is not ready or the request cannot start.
HttpRequest* tt_cloud_request_json(TtCloudState* state, u32 kind, const char* path, u32 method, const void* body,
                                   u32 body_len);
// The common request starter (12 s connect limit, 30 s transfer limit); the URL must be https.
HttpRequest* tt_cloud_auth_headers(TtCloudState* state, u32 kind, u32 method, const char* url,
                                   const char* content_type, const void* body, u32 body_len, bool with_token);
// The handler of a finished 2xx request, chosen by the pending kind. root may be null (the body
// was no JSON); raw is the body text.
void tt_cloud_config_update(TtCloudState* state, u32 kind, const TtCloudJson* root, const char* raw, u32 raw_len);

// Percent-encodes every byte except A-Z, a-z, 0-9, '-', '.', '_' and '~' ("%XX", upper-case).
char* tt_url_encode(const char* text, Allocator* allocator);
// Copies a token of 1..16383 bytes into a 16 KiB buffer (cleared first); false and unchanged
// otherwise.
bool tt_cloud_copy_token(char* buffer, String text);
// Compares in time that depends on the lengths only.
bool tt_cloud_equal_ct(const char* a, u32 a_len, const char* b, u32 b_len);
// Zeroes bytes with a write the compiler keeps.
void tt_cloud_wipe(void* bytes, u64 size);

// ---- sign-in -----------------------------------------------------------------------------------

void tt_signin_start(TtCloudState* state);
void tt_signin_serve_callback(TtCloudState* state);
void tt_signin_close_callback(TtCloudState* state);
// Signs out: wipes the tokens, the name and the remembered cloud table, deletes the stored token.
void tt_signin_sign_out(TtCloudState* state);
// 32 random bytes as 43 base64url characters; false when the random generator fails.
bool tt_signin_random_b64url(TtCloudSecretText* out);
bool tt_cloud_signed_in(const TtCloudState* state);

enum TtCallbackCheck : u32 {
  TT_CALLBACK_INCOMPLETE = 0,  // wait for more bytes
  TT_CALLBACK_GOOD = 1,
  TT_CALLBACK_BAD = 2,
};
// Reads a loopback callback request: good when it begins "GET /callback?", holds " HTTP/1.", its
// state equals `expected_state` and its code is non-empty (the code then comes from the
// allocator). `ended` says the peer closed or the buffer is full.
u32 tt_signin_check_callback(const char* bytes, u32 len, bool ended, const char* expected_state, u32 state_len,
                             Allocator* allocator, String* code);

// ---- library and bundles -----------------------------------------------------------------------

void tt_cloud_launch_options(TtCloudState* state);
bool tt_cloud_download_bundle(TtCloudState* state, const char* reference);
void tt_cloud_fetch_creator(TtCloudState* state, const char* name);
void tt_cloud_load_game(TtCloudState* state);
void tt_cloud_library_search(TtCloudState* state);
void tt_cloud_list_tables(TtCloudState* state);
// "Save to Ostrelle": asks for a capture of the next frame; a later frame makes the thumbnail and
// sends the table (tt_cloud_update). Limits of the sent table: thumbnail and document bytes.
enum : u32 { TT_CLOUD_THUMBNAIL_LIMIT = 5242880, TT_CLOUD_TABLE_LIMIT = 2097152 };
void tt_cloud_save_table(TtCloudState* state);
// The frame step of the save: once the capture is written and no request is pending, the thumbnail
// and the table document go to "maps/" (PUT with a remembered cloud table id, else POST).
void tt_cloud_table_save_frame(TtCloudState* state);
// Opens entry `index` of the current list: a game's details or a cloud table's load.
void tt_cloud_open_entry(TtCloudState* state, u32 index);
// The asset check of a downloaded bundle asset.
void tt_cloud_asset_check(TtCloudState* state, const u8* bytes, u32 size);
// A creator name of 1..64 characters of A-Z a-z 0-9 - . _, not beginning or ending with '.',
// without "..".
bool tt_cloud_creator_name_ok(const char* name);

// ---- publishing --------------------------------------------------------------------------------

// The UI kit as the publish form uses it (the game binds its labelled button, single-line text
// field and text label).
struct TtCloudUi {
  void* user;
  // True on the frame the button is clicked.
  bool (*button)(void* user, const char* id, const char* label, bool active);
  // Edits the NUL-terminated text of `buffer` in place (capacity in bytes).
  void (*text_field)(void* user, const char* placeholder, char* buffer, u32 capacity);
  void (*text)(void* user, const char* text, u32 font_size);
};

// Draws the publish form while the publish panel is open: editing (slug, description, changelog,
// visibility, licence, bump, review) or review (the summary and "Confirm publish"); "Cancel" in both.
void tt_publish_panel(TtCloudState* state, const TtCloudUi* ui);

// The publish form's actions (drawn by the cloud menu). Review needs a title, slug and changelog.
bool tt_publish_review(TtCloudState* state);
void tt_publish_confirm(TtCloudState* state);
void tt_publish_cancel(TtCloudState* state);
const char* tt_publish_visibility_text(u32 visibility);
const char* tt_publish_licence_text(u32 licence);
const char* tt_publish_bump_text(u32 bump);
void tt_publish_submit(TtCloudState* state, const TtCloudJson* response);
char* tt_publish_write_meta(TtCloudState* state, const char* visibility, Allocator* allocator);
void tt_publish_upload_assets(TtCloudState* state);
// Splits "a.b.c" into three unsigned decimal numbers; false for any other form.
bool tt_publish_parse_semver(const char* text, u32 out[3]);
void tt_publish_bump_version(u32 version[3], u32 bump);
