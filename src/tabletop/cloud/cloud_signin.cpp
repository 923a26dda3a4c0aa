// Sign-in: discovery and signing keys, the browser with PKCE and a loopback callback, the token
// exchange and refresh, userinfo, session expiry and sign-out. The refresh token lives in the
// desktop's secret store (service "Pellimore", account = the issuer) and nowhere else.
#include "tabletop/cloud/cloud_internal.h"

#include "lib/base/base_memory.h"
#include "lib/codec/codec_base64.h"
#include "lib/http/http_url.h"
#include "os/core/os_core.h"
#include "os/core/os_log.h"
#include "os/desktop/os_secret.h"
#include "os/http/os_http.h"
#include "os/net/os_tcp_listener.h"
#include "os/system/os_env.h"

#include <string.h>

// A token is renewed this long before it expires: one valid for 300 seconds is refreshed from
// second 285 on, so requests do not go out with a token about to lapse.
static constexpr u64 TT_REFRESH_MARGIN_MS = 15000;
static constexpr u64 TT_REFRESH_RETRY_MS = 60000;
// In seconds, unlike the two values above, because jwt_verify is given the time in seconds.
static constexpr i64 TT_ID_TOKEN_SKEW_S = 60;

// Fills out with 32 random bytes as base64url text: 256 bits at 6 bits per character make 43
// characters without padding, which is also the shortest verifier PKCE allows. The output is wiped
// first, so it is empty if the random source fails.
bool tt_signin_random_b64url(TtCloudSecretText* out) {
  u8 bytes[32];
  tt_cloud_wipe(out, sizeof(*out));
  if (!os_random_bytes(bytes, sizeof(bytes))) return false;
  out->len = (u32)base64url_encode(bytes, sizeof(bytes), out->value);
  tt_cloud_wipe(bytes, sizeof(bytes));
  out->value[out->len] = 0;
  return out->len == 43;
}

// Drops what shows the user as signed in, but leaves the refresh token; callers that end the
// session for good wipe that as well.
static void wipe_session(TtCloudState* state) {
  tt_cloud_wipe(state->access_token, TT_CLOUD_TOKEN_SIZE);
  tt_cloud_wipe_string256(&state->display_name);
}

// Takes ownership of the request, which may be null. There is a single slot, so an earlier request
// is released even if its result was never collected, and the state must not be given a handle
// someone else will release.
static void secret_replace(TtCloudState* state, SecretRequest* request) {
  if (state->secret_request) os_secret_release(state->secret_request);
  state->secret_request = request;
}

// The handle is released at once because nothing waits for the outcome of a deletion.
static void delete_stored_token(TtCloudState* state) {
  SecretRequest* request = os_secret_delete_begin(TT_CLOUD_SECRET_SERVICE, state->authority);
  if (request) os_secret_release(request);
}

// The refresh token has to go together with the session, or the next tt_signin_frame would use it
// to sign in again. The stored copy is deleted too, so that a later start does not bring the
// session back.
void tt_signin_sign_out(TtCloudState* state) {
  wipe_session(state);
  tt_cloud_wipe(state->refresh_token, TT_CLOUD_TOKEN_SIZE);
  tt_cloud_wipe_string256(&state->map_id);
  tt_cloud_drop_list(state);
  if (state->authority) delete_stored_token(state);
}

// ---- sign-in start and callback ---------------------------------------------------------------

void tt_signin_close_callback(TtCloudState* state) {
  // Ends the waiting phase on success, timeout or failure, and can run with only some of the parts
  // open. The verifier and state value are wiped here, but the nonce is left alone, because
  // token_code still needs it to check the ID token after the listener has closed.
  if (state->callback_conn) os_tcp_close(state->callback_conn);
  if (state->listener) os_tcp_listener_close(state->listener);
  state->callback_conn = nullptr;
  state->listener = nullptr;
  state->callback_received = 0;
  if (state->callback_buffer) tt_cloud_wipe(state->callback_buffer, TT_CLOUD_CALLBACK_SIZE);
  tt_cloud_wipe(&state->verifier, sizeof(state->verifier));
  tt_cloud_wipe(&state->signin_state, sizeof(state->signin_state));
}

// Opens a listener on the loopback address, prepares the one-time values and sends the browser to
// the provider. An open listener means a sign-in is under way, so a second start is ignored;
// tt_signin_frame then waits for the browser to return.
void tt_signin_start(TtCloudState* state) {
  if (!state->identity_ready || state->pending || state->listener) return;
  // Port 0 lets the system choose a free port, which is read back below to build the redirect
  // address.
  state->listener = os_tcp_listen_plain("127.0.0.1", 0);
  bool ok = state->listener && os_tcp_listener_exclusive(state->listener) &&
            tt_signin_random_b64url(&state->verifier) && tt_signin_random_b64url(&state->signin_state) &&
            tt_signin_random_b64url(&state->nonce);
  if (!ok) {
    tt_signin_close_callback(state);
    // Wiped separately because tt_signin_close_callback keeps the nonce.
    tt_cloud_wipe(&state->nonce, sizeof(state->nonce));
    tt_cloud_toast(state, "Could not start a private sign-in callback");
    return;
  }
  TtBuf uri;
  tt_buf_init(&uri, state->scratch, 64);
  tt_buf_cstr(&uri, "http://127.0.0.1:");
  tt_buf_u32(&uri, os_tcp_listener_port(state->listener));
  tt_buf_cstr(&uri, "/callback");
  // Kept in the state because the token request must repeat exactly the redirect address named in
  // the authorization request.
  tt_cloud_string256(&state->redirect_uri, uri.data, uri.len);

  Allocator scratch = tt_cloud_allocator(state->scratch);
  // Only the SHA-256 hash of the verifier goes through the browser. The verifier itself follows in
  // send_code, which lets the provider tie the code to this client.
  char* challenge = net_sha256_base64url(state->verifier.value, state->verifier.len, &scratch);
  TtBuf url;
  tt_buf_init(&url, state->scratch, 1024);
  tt_buf_cstr(&url, state->authorization_endpoint);
  tt_buf_cstr(&url, "?response_type=code&client_id=");
  tt_buf_url(&url, state->client_id);
  tt_buf_cstr(&url, "&scope=");
  tt_buf_url(&url, state->scope);
  tt_buf_cstr(&url, "&redirect_uri=");
  tt_buf_url(&url, state->redirect_uri.value);
  tt_buf_cstr(&url, "&state=");
  // State, nonce and challenge are base64url text, whose characters need no escaping in a URL; the
  // configured values around them do.
  tt_buf_cstr(&url, state->signin_state.value);
  tt_buf_cstr(&url, "&nonce=");
  tt_buf_cstr(&url, state->nonce.value);
  tt_buf_cstr(&url, "&code_challenge=");
  tt_buf_cstr(&url, challenge);
  tt_buf_cstr(&url, "&code_challenge_method=S256");
  state->callback_deadline_ms = tt_cloud_now_ms(state) + TT_CLOUD_CALLBACK_TIMEOUT_MS;
  state->shell_opens++;
  bool opened = challenge && url.data && os_shell_open(url.data);
  // The address contains the state value and the nonce, so the scratch copy is cleared as soon as
  // the browser has been asked to open it.
  if (url.data) tt_cloud_wipe(url.data, url.len);
  if (!opened) {
    LOG_WARN(TT_CLOUD_LOG, "cloud: the browser could not be opened for sign-in");
    tt_signin_close_callback(state);
  }
}

// Judges the bytes received so far without touching the connection. INCOMPLETE means more may
// come, BAD means refuse, and GOOD hands the authorization code to the caller, who has to wipe it.
// For "GET /callback?state=S&code=C HTTP/1.1" the query is "state=S&code=C".
u32 tt_signin_check_callback(const char* bytes, u32 len, bool ended, const char* expected_state, u32 state_len,
                             Allocator* allocator, String* code) {
  *code = String{nullptr, 0};
  const char* marker = nullptr;
  // The protocol marker shows that the request target is complete, so the headers need not have
  // arrived.
  for (u32 i = 0; i + 8 <= len; i++)
    if (memcmp(bytes + i, " HTTP/1.", 8) == 0) {
      marker = bytes + i;
      break;
    }
  // Waiting makes sense only while the sender is still connected and the buffer has room;
  // otherwise the marker can no longer appear.
  if (!marker) return ended || len >= TT_CLOUD_CALLBACK_SIZE - 1 ? TT_CALLBACK_BAD : TT_CALLBACK_INCOMPLETE;
  static const char prefix[] = "GET /callback?";
  u32 prefix_len = sizeof(prefix) - 1;
  // The last test makes sure the query length calculated below cannot go negative and wrap round.
  if (len < prefix_len || memcmp(bytes, prefix, prefix_len) != 0 || marker < bytes + prefix_len)
    return TT_CALLBACK_BAD;
  u32 query_len = (u32)(marker - bytes) - prefix_len;
  char* query = (char*)allocator->alloc(allocator->ctx, (u64)query_len + 1, 1, 1);
  if (!query) return TT_CALLBACK_BAD;
  memcpy(query, bytes + prefix_len, query_len);
  String got_state = {}, got_code = {};
  // The state value is compared first, in constant time, and the code is read only if it matches,
  // so an answer that does not belong to this sign-in never yields a code.
  bool good = http_query_get(query, "state", allocator, &got_state) &&
              tt_cloud_equal_ct(got_state.value, got_state.len, expected_state, state_len) &&
              http_query_get(query, "code", allocator, &got_code) && got_code.len > 0;
  tt_cloud_wipe(query, query_len);
  if (got_state.value) tt_cloud_wipe((void*)got_state.value, got_state.len);
  if (!good) {
    if (got_code.value) tt_cloud_wipe((void*)got_code.value, got_code.len);
    return TT_CALLBACK_BAD;
  }
  *code = got_code;
  return TT_CALLBACK_GOOD;
}

// Exchanges the code for tokens. It reads the verifier and the redirect address from the state, so
// it has to run before tt_signin_close_callback wipes the verifier.
static void send_code(TtCloudState* state, String code) {
  Allocator scratch = tt_cloud_allocator(state->scratch);
  (void)scratch;
  TtBuf body;
  tt_buf_init(&body, state->scratch, 1024);
  tt_buf_cstr(&body, "grant_type=authorization_code&client_id=");
  tt_buf_url(&body, state->client_id);
  tt_buf_cstr(&body, "&code=");
  tt_buf_url(&body, code.value);
  tt_buf_cstr(&body, "&redirect_uri=");
  tt_buf_url(&body, state->redirect_uri.value);
  tt_buf_cstr(&body, "&code_verifier=");
  tt_buf_cstr(&body, state->verifier.value);
  if (body.data) {
    tt_cloud_auth_headers(state, TT_CLOUD_TOKEN_CODE, HTTP_POST, state->token_endpoint,
                          "application/x-www-form-urlencoded", body.data, body.len, false);
    // The body holds the code and the verifier. Clearing it here requires tt_cloud_auth_headers to
    // have finished with these bytes when it returns.
    tt_cloud_wipe(body.data, body.len);
  }
}

// Advances the callback by one step per frame: accept a connection if there is none, read what has
// arrived, then judge it. Connections are served one at a time until a good one arrives or the
// deadline passes.
void tt_signin_serve_callback(TtCloudState* state) {
  if (!state->listener) return;
  if (tt_cloud_now_ms(state) >= state->callback_deadline_ms) {
    tt_signin_close_callback(state);
    tt_cloud_toast(state, "Sign-in timed out");
    return;
  }
  if (!state->callback_conn) {
    state->callback_conn = os_tcp_accept(state->listener);
    if (!state->callback_conn) return;
    state->callback_received = 0;
  }
  u32 ended = 0;
  // One byte is held back for the terminator written after each read. A full buffer gives room 0,
  // and the check then reports BAD if the request line is still not complete.
  u32 room = TT_CLOUD_CALLBACK_SIZE - 1 - state->callback_received;
  if (room) {
    u32 n = os_tcp_recv(state->callback_conn, state->callback_buffer + state->callback_received, room, &ended);
    state->callback_received += n;
    state->callback_buffer[state->callback_received] = 0;
  }
  // This connection state also counts as ended, so that a partial request is refused instead of
  // being waited for until the deadline.
  if (os_tcp_state(state->callback_conn) == 3) ended = 1;
  Allocator scratch = tt_cloud_allocator(state->scratch);
  String code;
  u32 check = tt_signin_check_callback(state->callback_buffer, state->callback_received, ended != 0,
                                       state->signin_state.value, state->signin_state.len, &scratch, &code);
  // The connection and the bytes so far stay in the state, and the next frame appends to them.
  if (check == TT_CALLBACK_INCOMPLETE) return;
  if (check == TT_CALLBACK_GOOD) {
    static const char ok[] =
        "HTTP/1.1 200 OK\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nContent-Type: "
        "text/plain\r\nConnection: close\r\n\r\nReturn to Pellimore.";
    os_tcp_send(state->callback_conn, ok, sizeof(ok) - 1);
    os_tcp_shutdown_send(state->callback_conn);
    // The order matters: the exchange needs the verifier, so it comes before the close, and the
    // code is wiped once it has been used.
    send_code(state, code);
    tt_cloud_wipe((void*)code.value, code.len);
    // The connection finishes sending after our close: the stream keeps queued bytes.
    tt_signin_close_callback(state);
    return;
  }
  // A refused request costs only its own connection. The listener, verifier and state value stay,
  // so a stray request from the browser does not end the sign-in and the real callback can still
  // arrive. The buffer is emptied so that the next request starts at its first byte.
  static const char bad[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  os_tcp_send(state->callback_conn, bad, sizeof(bad) - 1);
  os_tcp_shutdown_send(state->callback_conn);
  os_tcp_close(state->callback_conn);
  state->callback_conn = nullptr;
  tt_cloud_wipe(state->callback_buffer, TT_CLOUD_CALLBACK_SIZE);
  state->callback_received = 0;
  LOG_INFO(TT_CLOUD_LOG, "cloud: a sign-in callback request was refused");
}

// ---- responses ----------------------------------------------------------------------------------

static bool endpoint_inside(const TtCloudState* state, const char* url) {
  // The slash after the prefix is what makes this a real boundary: with authority A, "A/token"
  // passes but "A.other/token" does not. The match on n characters also guarantees that url[n] can
  // be read.
  u32 n = (u32)strlen(state->authority);
  return url && strncmp(url, state->authority, n) == 0 && url[n] == '/';
}

// Accepts the provider's description only if its issuer equals the configured authority exactly
// and all four addresses lie below it. Every address is checked before the first is stored, so a
// refused document leaves the state unchanged. Success leads on to the request for the signing
// keys.
static void discovery(TtCloudState* state, const TtCloudJson* root) {
  const char* issuer = tt_cloud_json_cstr(root, "issuer");
  if (strcmp(issuer, state->authority) != 0) {
    LOG_WARN(TT_CLOUD_LOG, "cloud: the identity provider names another issuer; sign-in is off");
    return;
  }
  const char* names[4] = {"authorization_endpoint", "token_endpoint", "userinfo_endpoint", "jwks_uri"};
  const char* values[4];
  for (u32 i = 0; i < 4; i++) {
    values[i] = tt_cloud_json_cstr(root, names[i]);
    if (!endpoint_inside(state, values[i]) || !tt_cloud_https_ok(values[i], names[i])) {
      LOG_WARN(TT_CLOUD_LOG, "cloud: the identity provider's % lies outside its authority; sign-in is off", names[i]);
      return;
    }
  }
  // Copied into the long-lived arena because sign-in and refresh use them long after this
  // response. The key address is needed only once, just below, and is not kept.
  state->authorization_endpoint = tt_cloud_strdup(state->arena, values[0], (u32)strlen(values[0]));
  state->token_endpoint = tt_cloud_strdup(state->arena, values[1], (u32)strlen(values[1]));
  state->userinfo_endpoint = tt_cloud_strdup(state->arena, values[2], (u32)strlen(values[2]));
  if (!state->authorization_endpoint || !state->token_endpoint || !state->userinfo_endpoint) return;
  tt_cloud_auth_headers(state, TT_CLOUD_JWKS, HTTP_GET, values[3], nullptr, nullptr, 0, false);
}

// Completes the setup. It works on the raw text because jwks_parse does its own parsing, and it
// sets identity_ready, without which neither a sign-in nor a publication can start.
static void keys(TtCloudState* state, const char* raw, u32 raw_len) {
  Allocator a = tt_cloud_allocator(state->arena);
  Jwks jwks = {};
  if (!jwks_parse(raw, raw_len, &a, &jwks)) {
    LOG_WARN(TT_CLOUD_LOG, "cloud: the identity provider's keys could not be read; sign-in is off");
    return;
  }
  state->jwks = jwks;
  state->identity_ready = 1;
  // Looks for a refresh token from an earlier session. The read finishes later: tt_signin_frame
  // polls it and uses the flag below to tell that its result is still wanted.
  secret_replace(state, os_secret_read_begin(TT_CLOUD_SECRET_SERVICE, state->authority));
  state->awaiting_stored_token = 1;
  tt_cloud_launch_options(state);
}

// Shared end of the code exchange and the refresh: it takes over the tokens, works out the expiry
// and asks for the user's name. A wrong type or a missing access token stops it before the refresh
// token and the expiry are changed.
static void tokens(TtCloudState* state, const TtCloudJson* root) {
  if (!cstr_eq_nocase(tt_cloud_json_cstr(root, "token_type"), "Bearer")) {
    LOG_WARN(TT_CLOUD_LOG, "cloud: the token response is not of type Bearer");
    return;
  }
  if (!tt_cloud_copy_token(state->access_token, tt_cloud_json_string(root, "access_token"))) {
    LOG_WARN(TT_CLOUD_LOG, "cloud: the token response holds no usable access token");
    return;
  }
  String refresh = tt_cloud_json_string(root, "refresh_token");
  // A response without a usable refresh token skips this block, so nothing is written to the
  // secret store.
  if (tt_cloud_copy_token(state->refresh_token, refresh)) {
    // A token fresh from the provider outranks the stored one, so a read still under way must no
    // longer overwrite it.
    state->awaiting_stored_token = 0;
    // A token too long for the store still works from memory for this run; it just is not saved.
    if (refresh.len > SECRET_VALUE_MAX)
      LOG_WARN(TT_CLOUD_LOG, "cloud: the refresh token (% bytes) is above the secret store's limit; not kept",
               refresh.len);
    else
      secret_replace(state, os_secret_store_begin(TT_CLOUD_SECRET_SERVICE, state->authority, refresh));
  }
  f64 expires = 300;
  const TtCloudJson* e = tt_cloud_json_get(root, "expires_in");
  if (e && e->kind == TT_CLOUD_JSON_NUMBER) expires = e->number;
  // Written as a negation so that a value that is not a number also becomes 1. The lifetime is
  // thus held between 1 second and 1 day, with 300 seconds if the field is missing.
  if (!(expires >= 1)) expires = 1;
  if (expires > 86400) expires = 86400;
  // The fraction is dropped before scaling: 3600 becomes 3600000 ms and 1.9 becomes 1000 ms.
  state->access_expiry_ms = tt_cloud_now_ms(state) + (u64)expires * 1000;
  tt_cloud_auth_headers(state, TT_CLOUD_USERINFO, HTTP_GET, state->userinfo_endpoint, nullptr, nullptr, 0, true);
}

// Checks the ID token before any token from the response is kept. Signature and times are left to
// jwt_verify; issuer, audience, nonce and a non-empty subject are compared here, the nonce in
// constant time.
static void token_code(TtCloudState* state, const TtCloudJson* root) {
  Allocator scratch = tt_cloud_allocator(state->scratch);
  String id = tt_cloud_json_string(root, "id_token");
  JwtClaims claims = {};
  u32 result = id.len ? jwt_verify(&state->jwks, id.value, id.len, (i64)(tt_cloud_now_ms(state) / 1000),
                                   TT_ID_TOKEN_SKEW_S, &scratch, &claims)
                      : JWT_MALFORMED;
  bool ok = result == JWT_OK && claims.iss.value && strcmp(claims.iss.value, state->authority) == 0 &&
            claims.aud.value && strcmp(claims.aud.value, state->client_id) == 0 && claims.nonce.value &&
            tt_cloud_equal_ct(claims.nonce.value, claims.nonce.len, state->nonce.value, state->nonce.len) &&
            claims.sub.len > 0;
  // Cleared whatever the result, so that one nonce can confirm only one response.
  tt_cloud_wipe(&state->nonce, sizeof(state->nonce));
  if (!ok) {
    LOG_WARN(TT_CLOUD_LOG, "cloud: the ID token was refused (%)",
             result == JWT_OK ? "issuer, audience, nonce or subject" : jwt_result_name(result));
    tt_cloud_toast(state, "Could not verify Vorel Identity");
    return;
  }
  // Remembered so that userinfo can tell whether its answer is about the same user.
  tt_cloud_string256(&state->subject, claims.sub.value, claims.sub.len);
  tokens(state, root);
}

// Sets the displayed name from the first non-empty choice: name, preferred_username, then
// "Account". The subject must match the one from the ID token. If none was recorded, as when the
// session came from a stored refresh token, there is nothing to compare and the answer is
// accepted.
static void userinfo(TtCloudState* state, const TtCloudJson* root) {
  String sub = tt_cloud_json_string(root, "sub");
  if (!sub.len) return;
  if (state->subject.len && (sub.len != state->subject.len || memcmp(sub.value, state->subject.value, sub.len))) {
    LOG_WARN(TT_CLOUD_LOG, "cloud: userinfo names another subject; ignored");
    return;
  }
  String name = tt_cloud_json_string(root, "name");
  if (!name.len) name = tt_cloud_json_string(root, "preferred_username");
  if (!name.len) name = String{"Account", 7};
  tt_cloud_string256(&state->display_name, name.value, name.len);
  LOG_INFO(TT_CLOUD_LOG, "cloud: signed in");
}

// Discovery leads to the keys, and either token response leads to userinfo. Only the first sign-in
// passes through the ID token check; a refresh goes straight to tokens.
void tt_signin_handle(TtCloudState* state, u32 kind, const TtCloudJson* root, const char* raw, u32 raw_len) {
  switch (kind) {
    case TT_CLOUD_DISCOVERY: discovery(state, root); break;
    case TT_CLOUD_JWKS: keys(state, raw, raw_len); break;
    case TT_CLOUD_TOKEN_CODE: token_code(state, root); break;
    case TT_CLOUD_TOKEN_REFRESH: tokens(state, root); break;
    case TT_CLOUD_USERINFO: userinfo(state, root); break;
    default: break;
  }
}

// Moving the expiry keeps tt_signin_frame from trying again on every frame. Status 400 or 401
// means the provider rejected the refresh token, so it is removed from memory and from the store;
// after any other failure it is kept for the next attempt.
void tt_signin_refresh_failed(TtCloudState* state, i32 status) {
  state->access_expiry_ms = tt_cloud_now_ms(state) + TT_REFRESH_RETRY_MS;
  if (status == 400 || status == 401) {
    tt_cloud_wipe(state->refresh_token, TT_CLOUD_TOKEN_SIZE);
    wipe_session(state);
    delete_stored_token(state);
  }
}

// ---- every frame --------------------------------------------------------------------------------

void tt_signin_frame(TtCloudState* state) {
  // Runs in a fixed order: first collect a finished secret store request, then serve the callback,
  // then look at the expiry. A stored token that has just been read can therefore be used for a
  // refresh in the same frame.
  if (state->secret_request) {
    u32 result = os_secret_poll(state->secret_request);
    if (result != SECRET_PENDING) {
      // Store requests pass through the same slot, so only a successful read that is still awaited
      // may fill the refresh token. Other finished requests are just released.
      if (state->awaiting_stored_token && state->secret_request->operation == SECRET_OP_READ &&
          result == SECRET_DONE) {
        String secret = os_secret_result(state->secret_request);
        if (tt_cloud_copy_token(state->refresh_token, secret)) state->awaiting_stored_token = 0;
      }
      // Released only after the copy, since the result is read through this request.
      os_secret_release(state->secret_request);
      state->secret_request = nullptr;
    }
  }
  if (state->listener) tt_signin_serve_callback(state);
  if (!state->identity_ready) return;
  u64 now = tt_cloud_now_ms(state);
  // Without a refresh token an expired session cannot be renewed, so the user is signed out
  // locally. Wiping the access token also makes the condition false, so the toast appears only
  // once.
  if (!state->refresh_token[0] && state->access_token[0] && now >= state->access_expiry_ms) {
    wipe_session(state);
    tt_cloud_drop_list(state);
    tt_cloud_toast(state, "Session expired. Sign in again.");
  }
  // Waits for other requests and for an open sign-in, whose result would replace these tokens
  // anyway. With an expiry at 300000 ms, the refresh becomes due at 285000 ms.
  if (!state->pending && !state->listener && state->refresh_token[0] && now + TT_REFRESH_MARGIN_MS >= state->access_expiry_ms) {
    TtBuf body;
    tt_buf_init(&body, state->scratch, 1024);
    tt_buf_cstr(&body, "grant_type=refresh_token&client_id=");
    tt_buf_url(&body, state->client_id);
    tt_buf_cstr(&body, "&refresh_token=");
    tt_buf_url(&body, state->refresh_token);
    if (body.data) {
      // If the request cannot even be started, no response will arrive to move the expiry, so it
      // is pushed back here; otherwise every frame would try again.
      if (!tt_cloud_auth_headers(state, TT_CLOUD_TOKEN_REFRESH, HTTP_POST, state->token_endpoint,
                                 "application/x-www-form-urlencoded", body.data, body.len, false))
        state->access_expiry_ms = now + TT_REFRESH_RETRY_MS;
      tt_cloud_wipe(body.data, body.len);
    }
  }
}
