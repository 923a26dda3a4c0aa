// The cloud client: configuration, request channel and sign-in against the local HTTPS service.
#include "cloud_fixture.h"

#include "lib/http/http_url.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <thread>

// ---- pure pieces --------------------------------------------------------------------------------

TEST(CloudUnits, UrlEncodeMatchesPythonQuote) {
  // Covers the empty string, characters that stay as they are, reserved ones, multi-byte UTF-8,
  // bare percent signs, control and high bytes, and a whole callback address.
  const char* cases[] = {"", "abc-._~XYZ019", "a b+c&d=e/f?g#h", "caf\xc3\xa9 \xe2\x82\xac", "%41%", "\x01\x7f\xff",
                         "http://127.0.0.1:5000/callback"};
  Arena* arena = arena_create(1 << 20, 0);
  Allocator a;
  arena_allocator(&a, arena);
  for (const char* c : cases) {
    std::string hex;
    // Passing the bytes as hex keeps shell quoting out of the test: "a b" travels as 612062.
    for (const char* p = c; *p; p++) {
      char h[3];
      snprintf(h, sizeof h, "%02x", (unsigned char)*p);
      hex += h;
    }
    // Python's quote leaves '/' alone by default; safe='' makes it escape that too, so "e/f"
    // becomes "e%2Ff".
    std::string want = run_capture("/usr/bin/python3 -c \"import urllib.parse,sys; "
                                   "sys.stdout.write(urllib.parse.quote(bytes.fromhex('" + hex + "'), safe=''))\"");
    EXPECT_EQ(std::string(tt_url_encode(c, &a)), want) << hex;
  }
  arena_destroy(arena);
}

TEST(CloudUnits, PkceAppendixBVectorAndRandomValues) {
  Arena* arena = arena_create(1 << 20, 0);
  Allocator a;
  arena_allocator(&a, arena);
  // The verifier and challenge pair is the worked example in RFC 7636, Appendix B.
  const char* verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  EXPECT_STREQ(net_sha256_base64url(verifier, strlen(verifier), &a), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  TtCloudSecretText one, two;
  ASSERT_TRUE(tt_signin_random_b64url(&one));
  ASSERT_TRUE(tt_signin_random_b64url(&two));
  // Unpadded base64url needs 43 characters for 32 bytes: 256 bits at 6 per character, rounded up.
  // It is also the shortest verifier PKCE allows.
  EXPECT_EQ(one.len, 43u);
  // strspn counts the leading characters from the set, so 43 means that no '+', '/' or '=' occurs
  // anywhere.
  EXPECT_EQ(strspn(one.value, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), 43u);
  EXPECT_NE(std::string(one.value), std::string(two.value));
  arena_destroy(arena);
}

TEST(CloudUnits, CallbackRequestReader) {
  struct Case {
    const char* request;
    // Tells the reader that the peer will send no more. The same unfinished request line is
    // incomplete while this is false and bad once it is true.
    bool ended;
    u32 want;
  } cases[] = {
      {"GET /callback?code=abc&state=S1 HTTP/1.1\r\nHost: x\r\n\r\n", false, TT_CALLBACK_GOOD},
      {"GET /callback?state=S1&code=a%2Bb HTTP/1.1\r\n", false, TT_CALLBACK_GOOD},
      {"GET /callback?code=abc&state=S1", false, TT_CALLBACK_INCOMPLETE},
      {"GET /callback?code=abc&state=S1", true, TT_CALLBACK_BAD},
      {"GET /other?code=abc&state=S1 HTTP/1.1\r\n", false, TT_CALLBACK_BAD},
      {"POST /callback?code=abc&state=S1 HTTP/1.1\r\n", false, TT_CALLBACK_BAD},
      {"GET /callback?code=abc&state=S2 HTTP/1.1\r\n", false, TT_CALLBACK_BAD},
      {"GET /callback?code=abc&state=S HTTP/1.1\r\n", false, TT_CALLBACK_BAD},
      {"GET /callback?code=&state=S1 HTTP/1.1\r\n", false, TT_CALLBACK_BAD},
      {"GET /callback?state=S1 HTTP/1.1\r\n", false, TT_CALLBACK_BAD},
      {"GET /callback?code=a&state=S1&state=S1 HTTP/1.1\r\n", false, TT_CALLBACK_BAD},
  };
  Arena* arena = arena_create(1 << 20, 0);
  Allocator a;
  arena_allocator(&a, arena);
  for (const Case& c : cases) {
    String code;
    // The expected state is "S1", length 2. A different value, its prefix "S" and a repeated state
    // parameter are all refused, while code and state may come in either order. A finished request
    // line is enough for a verdict, without the blank line that ends the headers.
    u32 got = tt_signin_check_callback(c.request, (u32)strlen(c.request), c.ended, "S1", 2, &a, &code);
    EXPECT_EQ(got, c.want) << c.request;
    if (got == TT_CALLBACK_GOOD) {
      // The second good case sends a%2Bb, so the code must come back percent-decoded as "a+b".
      EXPECT_TRUE(strcmp(code.value, "abc") == 0 || strcmp(code.value, "a+b") == 0);
    }
  }
  arena_destroy(arena);
}

TEST(CloudUnits, TokenCopyAndConstantTimeCompare) {
  // Filled with 'x' so that a refused copy can be seen to leave the buffer alone.
  std::vector<char> buffer(TT_CLOUD_TOKEN_SIZE, 'x');
  EXPECT_FALSE(tt_cloud_copy_token(buffer.data(), String{"", 0}));
  EXPECT_EQ(buffer[0], 'x');
  // Exactly the buffer's size, which leaves no room for the terminating zero; one byte less is the
  // longest token accepted.
  std::string big(TT_CLOUD_TOKEN_SIZE, 'y');
  EXPECT_FALSE(tt_cloud_copy_token(buffer.data(), String{big.c_str(), (u32)big.size()}));
  EXPECT_TRUE(tt_cloud_copy_token(buffer.data(), String{big.c_str(), (u32)big.size() - 1}));
  EXPECT_TRUE(tt_cloud_copy_token(buffer.data(), String{"tok", 3}));
  EXPECT_STREQ(buffer.data(), "tok");
  // The longest token put its terminator in this last byte, and the shorter copy must leave a zero
  // there too.
  EXPECT_EQ(buffer[TT_CLOUD_TOKEN_SIZE - 1], 0);
  EXPECT_TRUE(tt_cloud_equal_ct("abc", 3, "abc", 3));
  EXPECT_FALSE(tt_cloud_equal_ct("abc", 3, "abd", 3));
  // The first three bytes agree, so only the length tells these apart.
  EXPECT_FALSE(tt_cloud_equal_ct("abc", 3, "abcd", 4));
}

TEST(CloudUnits, ConfigurationAddressOrder) {
  char out[2048];
  TtCloudLaunch launch = {};
  // This test does not use the fixture, so it clears the variable itself before expecting no
  // address.
  unsetenv("PELLIMORE_CONFIG_URL");
  EXPECT_FALSE(tt_cloud_config_address(&launch, out, sizeof out));
  // An empty argument counts as not given, and the environment is used instead.
  launch.config_url = "";
  setenv("PELLIMORE_CONFIG_URL", "https://env.example/config.json", 1);
  ASSERT_TRUE(tt_cloud_config_address(&launch, out, sizeof out));
  EXPECT_STREQ(out, "https://env.example/config.json");
  // The variable is still set here, which shows that the argument takes precedence.
  launch.config_url = "https://arg.example/config.json";
  ASSERT_TRUE(tt_cloud_config_address(&launch, out, sizeof out));
  EXPECT_STREQ(out, "https://arg.example/config.json");
  // The environment is shared by the whole program; a value left here would give later tests an
  // address they expect to lack.
  unsetenv("PELLIMORE_CONFIG_URL");
  EXPECT_FALSE(tt_cloud_https_ok("http://example.com/x", "test address"));
  // The scheme alone is not enough, a host must follow; a path is optional, as the next line
  // shows.
  EXPECT_FALSE(tt_cloud_https_ok("https://", "test address"));
  EXPECT_TRUE(tt_cloud_https_ok("https://example.com", "test address"));
}

// ---- configuration ------------------------------------------------------------------------------

TEST_F(CloudTest, WithoutAConfigurationAddressNoRequestLeaves) {
  state->launch.config_url = nullptr;
  tt_cloud_update(state);
  // The extra frames show that the client stays idle and does not start a request later.
  for (int i = 0; i < 20; i++) tt_cloud_update(state);
  EXPECT_TRUE(state->idle);
  EXPECT_EQ(state->pending, nullptr);
  EXPECT_TRUE(mock_requests().empty());
}

TEST_F(CloudTest, ConfigurationRefusals) {
  struct Case {
    const char* mode;
    size_t requests;  // made in all before the client settles
    bool ready;
  } cases[] = {
      {"{}", 3, true},                                                              // config, discovery, keys
      {"{\"config\":{\"offline\":1}}", 1, false},
      {"{\"config\":{\"offline\":true}}", 1, false},
      {"{\"config_drop\":[\"client_id\"]}", 1, false},
      {"{\"config\":{\"authority\":\"http://127.0.0.1:1/idp\"}}", 1, false},        // http refused
      {"{\"config\":{\"api\":\"http://127.0.0.1:1\"}}", 1, false},
      {"{\"discovery\":{\"issuer\":\"https://127.0.0.1:1/idp\"}}", 2, false},      // wrong issuer
      {"{\"discovery\":{\"token_endpoint\":\"https://127.0.0.1:1/idp/token\"}}", 2, false},
      {"{\"discovery\":{\"jwks_uri\":\"https://evil.invalid/jwks\"}}", 2, false},
      {"{\"discovery\":{\"userinfo_endpoint\":null}}", 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    mock_mode(c.mode);
    mock_clear_requests();
    // Each case needs a client that has not read any configuration yet. The fixture's own state is
    // not updated in this loop, so the requests counted all come from this one.
    TtCloudState* s = (TtCloudState*)calloc(1, sizeof(TtCloudState));
    fake_game_bind(&game, &s->game);
    s->launch.config_url = config_url.c_str();
    tt_cloud_update(s);
    // The last condition ends the wait once the expected requests have been made, even if the
    // client is neither ready nor idle. The pump_idle that follows gives any further request time
    // to appear, so the exact count below means something.
    pump_until(s, [&] { return s->identity_ready || (!s->pending && s->idle) || (!s->pending && mock_requests().size() >= c.requests); });
    pump_idle(s);
    EXPECT_EQ((bool)s->identity_ready, c.ready);
    if (c.ready) {
      // "api" wins over "api_base" and loses both trailing slashes.
      EXPECT_EQ(std::string(s->api_base), mock_start()->base());
      EXPECT_EQ(game.rooms_url, "wss://127.0.0.1:1/rooms");
    }
    // A refused configuration must not be fetched again.
    EXPECT_EQ(count_path("GET /config.json"), 1u);
    EXPECT_EQ(mock_requests().size(), c.requests + (c.ready ? 0 : 0));
    tt_cloud_shutdown(s);
    free(s);
  }
  // The cases share one game whose toasts are not cleared, so this single check covers them all.
  EXPECT_TRUE(game.toasts.empty());  // nothing is shown before identity is ready
}

TEST_F(CloudTest, HttpConfigurationAddressIsRefusedWithoutARequest) {
  // Uses the mock's real host and port, so the scheme is the only reason left to refuse it.
  std::string url = "http://127.0.0.1:" + std::to_string(mock_start()->port) + "/config.json";
  state->launch.config_url = url.c_str();
  tt_cloud_update(state);
  EXPECT_TRUE(state->idle);
  EXPECT_EQ(state->pending, nullptr);
  EXPECT_NE(captured_log().find("is not an https address"), std::string::npos);
}

TEST_F(CloudTest, FailedRequestsShowTheirStatus) {
  start_client();
  ASSERT_TRUE(state->identity_ready);
  // The request channel must be free first, since a call made while another request is pending
  // returns null.
  pump_idle(state);
  ASSERT_NE(tt_cloud_request_json(state, TT_CLOUD_GAME_LIST, "nowhere", 0, nullptr, 0), nullptr);
  // A second request in the same frame is ignored while the first is pending.
  EXPECT_EQ(tt_cloud_request_json(state, TT_CLOUD_GAME_LIST, "games", 0, nullptr, 0), nullptr);
  pump_idle(state);
  EXPECT_TRUE(game.has("Cloud request failed (404)"));
  // The connection to port 1 fails, so there is no HTTP status and the toast shows -1 instead.
  state->api_base = (char*)"https://127.0.0.1:1";
  ASSERT_NE(tt_cloud_request_json(state, TT_CLOUD_GAME_LIST, "games", 0, nullptr, 0), nullptr);
  pump_idle(state);
  EXPECT_TRUE(game.has("Cloud request failed (-1)"));
  // Neither the call ignored while busy nor the one sent to port 1 may have reached the mock.
  EXPECT_EQ(count_path("GET /v1/games"), 0u);
  // The log names each failure's cause and address (without a query).
  std::string log = captured_log();
  EXPECT_NE(log.find("/v1/nowhere failed: HTTP status 404"), std::string::npos) << log;
  EXPECT_NE(log.find("to https://127.0.0.1:1/v1/games failed: could not connect"), std::string::npos) << log;
}

TEST_F(CloudTest, AConfigurationAddressTooLongIsSaidToBe) {
  // The part before the filler is 20 bytes, which makes the 2120 in the expected message, 73 over
  // the limit.
  std::string url = "https://example.com/" + std::string(2100, 'a');
  state->launch.config_url = url.c_str();
  tt_cloud_update(state);
  EXPECT_TRUE(state->idle);
  EXPECT_EQ(state->pending, nullptr);
  std::string log = captured_log();
  EXPECT_NE(log.find("--config-url is 2120 bytes long, longer than the 2047 the program accepts"), std::string::npos) << log;
  // An overlong address must not also be reported as a missing one.
  EXPECT_EQ(log.find("no service configuration"), std::string::npos) << log;
}

// ---- sign-in ------------------------------------------------------------------------------------

TEST_F(CloudTest, SignInEndToEndThenRefreshRetryAndSignOut) {
  sign_in();
  ASSERT_TRUE(tt_cloud_signed_in(state));
  EXPECT_STREQ(state->display_name.value, "Test Player");
  EXPECT_STREQ(state->subject.value, "user-1");
  std::vector<std::string> p = paths();
  // Stops here if requests are missing, because the checks below index the list directly.
  ASSERT_GE(p.size(), 6u);
  EXPECT_EQ(p[0], "GET /config.json");
  EXPECT_EQ(p[1], "GET /idp/.well-known/openid-configuration");
  EXPECT_EQ(p[2], "GET /idp/jwks");
  // The comparison ends just before the port, which differs from run to run. It also fixes the
  // parameter order and the escaping, such as %20 between the scopes.
  EXPECT_EQ(p[3].rfind("GET /idp/authorize?response_type=code&client_id=pellimore-test&scope=openid%20profile"
                       "&redirect_uri=http%3A%2F%2F127.0.0.1%3A", 0), 0u);
  EXPECT_NE(p[3].find("&code_challenge_method=S256"), std::string::npos);
  EXPECT_EQ(p[4], "POST /idp/token");
  EXPECT_EQ(request_field(4, "headers", "content-type"), "application/x-www-form-urlencoded");
  // The token request names the client in its form body and sends no Authorization header; the
  // access token first appears in the userinfo request.
  EXPECT_EQ(request_field(4, "headers", "authorization"), "");
  EXPECT_EQ(p[5], "GET /idp/userinfo");
  EXPECT_EQ(request_field(5, "headers", "authorization").rfind("Bearer at-", 0), 0u);
  EXPECT_EQ(state->verifier.len, 0u);  // wiped once the callback was served
  EXPECT_EQ(state->signin_state.len, 0u);

  // Refresh 15 s before expiry (expires_in 3600).
  u64 expiry = state->access_expiry_ms;
  mock_clear_requests();
  // The shift is still 0, so this puts the client's clock 16 s before expiry, one second too early
  // to refresh. Adding 2000 below leaves 14 s, inside the 15 s window.
  state->clock_shift_ms = (i64)(expiry - tt_cloud_now_ms(state)) - 16000;
  for (int i = 0; i < 5; i++) tt_cloud_update(state);
  EXPECT_EQ(state->pending, nullptr);
  state->clock_shift_ms += 2000;
  pump_idle(state);
  ASSERT_EQ(count_path("POST /idp/token"), 1u);
  EXPECT_NE(request_field(0, "body").find("grant_type=refresh_token&client_id=pellimore-test&refresh_token=rt-"),
            std::string::npos);
  // The new lifetime counts from the shifted clock, so a successful refresh must move the expiry
  // later.
  EXPECT_GT(state->access_expiry_ms, expiry);

  // 500 keeps both tokens and retries 45 s later.
  mock_mode("{\"refresh_status\":500}");
  mock_clear_requests();
  // Copies are needed, because the state's own buffers would change along with a refresh.
  std::string access = state->access_token, refresh = state->refresh_token;
  // Added to the shift already in force, this brings the clock exactly to the expiry time.
  state->clock_shift_ms += (i64)(state->access_expiry_ms - tt_cloud_now_ms(state));
  pump_until(state, [&] { return mock_requests().size() >= 1 && !state->pending; });
  pump_idle(state);
  EXPECT_EQ(access, state->access_token);
  EXPECT_EQ(refresh, state->refresh_token);
  EXPECT_TRUE(game.has("Cloud request failed (500)"));
  // The 15 s rule holds for the retry too: a retry 45 s after the failure means the expiry now
  // stands 60 s after it. The clock first stops 1 s short of that point, where the request count
  // must still be 1.
  u64 retry_at = state->access_expiry_ms - 15000;
  state->clock_shift_ms += (i64)(retry_at - tt_cloud_now_ms(state)) - 1000;
  for (int i = 0; i < 5; i++) tt_cloud_update(state);
  EXPECT_EQ(mock_requests().size(), 1u);
  EXPECT_TRUE(tt_cloud_signed_in(state));

  // 401 signs out and forgets the refresh token.
  mock_mode("{\"refresh_status\":401}");
  // Moves from 1 s before the retry time to 1 s after it, so the second attempt goes out and meets
  // the 401.
  state->clock_shift_ms += 2000;
  // The log was not cleared after the 500, so the retry is the second request in it.
  pump_until(state, [&] { return mock_requests().size() >= 2 && !state->pending; });
  pump_idle(state);
  EXPECT_FALSE(tt_cloud_signed_in(state));
  EXPECT_EQ(state->access_token[0], 0);
  EXPECT_EQ(state->refresh_token[0], 0);
}

TEST_F(CloudTest, ExpiresInAndTokenTypeCases) {
  struct Case {
    const char* mode;
    // A lifetime of 0 is raised to 1 s, a null one becomes 300 s, and 100000 is cut to 86400, one
    // day. The token type is accepted in lower case, but "mac" is refused.
    i64 seconds;  // expected expiry from now; -1: not signed in
  } cases[] = {
      {"{\"expires_in\":0}", 1},
      {"{\"expires_in\":null}", 300},
      {"{\"expires_in\":100000}", 86400},
      {"{\"token_type\":\"bearer\",\"expires_in\":60}", 60},
      {"{\"token_type\":\"mac\"}", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    mock_mode(c.mode);
    TtCloudState* s = (TtCloudState*)calloc(1, sizeof(TtCloudState));
    // sign_in works on the fixture's state member, so the fresh state takes its place and the
    // fixture's own waits in s. It is put back at the end of each round for TearDown to free.
    std::swap(s, state);
    fake_game_bind(&game, &state->game);
    state->launch.config_url = config_url.c_str();
    sign_in();
    if (c.seconds < 0) {
      EXPECT_FALSE(tt_cloud_signed_in(state));
      EXPECT_EQ(state->access_token[0], 0);
    } else {
      // A one-second session may already have run out by now, so neither its sign-in nor its
      // remaining time is checked.
      ASSERT_TRUE(tt_cloud_signed_in(state) || c.seconds == 1);
      i64 left = (i64)state->access_expiry_ms - (i64)tt_cloud_now_ms(state);
      if (c.seconds > 1) {
        EXPECT_LE(left, c.seconds * 1000);
        // Allows 5 s for the time since the token arrived: a 60 s lifetime must have between 55
        // and 60 s left.
        EXPECT_GT(left, c.seconds * 1000 - 5000);
      }
    }
    pump_idle(state);
    tt_cloud_shutdown(state);
    free(state);
    state = s;
  }
}

TEST_F(CloudTest, IdTokenRefusals) {
  // Whatever is wrong with the ID token, the result must be the same: one message, no session, and
  // both token buffers empty.
  const char* modes[] = {"wrong_nonce", "wrong_aud", "wrong_iss", "expired", "bad_signature", "none", "hs256",
                         "no_sub"};
  for (const char* m : modes) {
    SCOPED_TRACE(m);
    mock_mode(std::string("{\"id_token\":\"") + m + "\"}");
    // The game is shared by all cases, so a message left from the previous one would satisfy the
    // check below.
    game.toasts.clear();
    TtCloudState* s = (TtCloudState*)calloc(1, sizeof(TtCloudState));
    std::swap(s, state);
    fake_game_bind(&game, &state->game);
    state->launch.config_url = config_url.c_str();
    // Returns although the sign-in fails, because its wait also ends once the listener is closed
    // and nothing is pending.
    sign_in();
    pump_idle(state);
    EXPECT_TRUE(game.has("Could not verify Vorel Identity"));
    EXPECT_FALSE(tt_cloud_signed_in(state));
    EXPECT_EQ(state->access_token[0], 0);
    EXPECT_EQ(state->refresh_token[0], 0);
    tt_cloud_shutdown(state);
    free(state);
    state = s;
  }
}

// Sends one request to the loopback listener and returns the answer.
static std::string loopback_request(u32 port, const std::string& request) {
  // These socket calls block, and the listener answers only while the client is updated, so
  // callers run this on a second thread.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons((u16)port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The text returned here is not empty, so a caller waiting for an answer stops at once and its
  // comparison fails.
  if (connect(fd, (sockaddr*)&addr, sizeof addr) != 0) return "connect failed";
  send(fd, request.data(), request.size(), 0);
  std::string answer;
  char buffer[1024];
  ssize_t n;
  while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, (size_t)n);
  close(fd);
  return answer;
}

TEST_F(CloudTest, BadCallbacksGet400AndAGoodOneStillSignsIn) {
  // The fake browser only records the address; following it would complete the sign-in before the
  // bad callbacks were sent.
  mock_browser("manual");
  start_client();
  pump_idle(state);
  tt_signin_start(state);
  ASSERT_NE(state->listener, nullptr);
  std::string url = mock_browser_url();
  ASSERT_NE(url.find("&state="), std::string::npos);
  // Skips the 7 characters of "&state=" and then cuts at the next '&', or keeps the rest if there
  // is none.
  std::string good_state = url.substr(url.find("&state=") + 7);
  good_state = good_state.substr(0, good_state.find('&'));
  std::string bad_state = good_state;
  // Changes one character and keeps the length, so the refusal must come from comparing the
  // contents.
  bad_state[5] = bad_state[5] == 'A' ? 'B' : 'A';
  // atoi stops at the first character that is not a digit, so "43210/callback" gives 43210.
  u32 port = (u32)atoi(state->redirect_uri.value + strlen("http://127.0.0.1:"));
  const std::string requests[] = {
      "GET /other?code=c1&state=" + good_state + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "GET /callback?code=c1&state=" + bad_state + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "GET /callback?code=&state=" + good_state + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
  };
  for (const std::string& r : requests) {
    std::string answer;
    std::thread peer([&] { answer = loopback_request(port, r); });
    // Updating the client here is what serves the callback that the other thread is waiting on.
    pump_until(state, [&] { return !answer.empty(); });
    peer.join();
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);
    // A refused callback must not end the attempt, or anyone able to reach the port could cancel a
    // sign-in.
    EXPECT_NE(state->listener, nullptr);
  }
  // The real browser now follows the authorization address to a good callback.
  std::string answer;
  std::thread browser([&] {
    // Follows the same address, so the original state value must still be accepted after three
    // refusals.
    answer = run_capture("curl -s -L --max-time 20 --cacert '" + mock_start()->folder + "/ca.pem' '" + url + "'");
  });
  pump_until(state, [&] { return tt_cloud_signed_in(state); });
  browser.join();
  EXPECT_EQ(answer, "Return to Pellimore.");
  EXPECT_TRUE(tt_cloud_signed_in(state));
  // The refused callbacks must not have made the client open the browser again.
  EXPECT_EQ(state->shell_opens, 1u);
}

TEST_F(CloudTest, SignInDeadline) {
  mock_browser("manual");
  start_client();
  pump_idle(state);
  tt_signin_start(state);
  ASSERT_NE(state->listener, nullptr);
  // The limit is 180 s. At 179 s the listener must still be open, with one second to spare for the
  // real time the test takes; at 180 s the next frame closes it.
  state->clock_shift_ms = 179000;
  tt_cloud_update(state);
  EXPECT_NE(state->listener, nullptr);
  state->clock_shift_ms = 180000;
  tt_cloud_update(state);
  EXPECT_EQ(state->listener, nullptr);
  EXPECT_TRUE(game.has("Sign-in timed out"));
}

TEST_F(CloudTest, SessionExpiresWithoutARefreshToken) {
  sign_in();
  ASSERT_TRUE(tt_cloud_signed_in(state));
  // Without a refresh token the client cannot renew, so passing the expiry has to end the session.
  tt_cloud_wipe(state->refresh_token, TT_CLOUD_TOKEN_SIZE);
  // Ten milliseconds past expiry, so the single update below is enough.
  state->clock_shift_ms = (i64)(state->access_expiry_ms - tt_cloud_now_ms(state)) + 10;
  tt_cloud_update(state);
  EXPECT_FALSE(tt_cloud_signed_in(state));
  EXPECT_TRUE(game.has("Session expired. Sign in again."));
  EXPECT_EQ(state->access_token[0], 0);
}

TEST_F(CloudTest, RefreshTokenAboveTheStoreLimitIsKeptInMemoryOnly) {
  mock_mode("{\"refresh_bytes\":3000}");
  sign_in();
  ASSERT_TRUE(tt_cloud_signed_in(state));
  // The 3000 bytes asked of the mock put the token above the 2560 the store takes, yet it must be
  // whole in memory.
  EXPECT_GT(strlen(state->refresh_token), 2560u);
  // No request to the secret store may have been started for it.
  EXPECT_EQ(state->secret_request, nullptr);
  EXPECT_NE(captured_log().find("above the secret store's limit; not kept"), std::string::npos);
  // It still refreshes the session in memory.
  mock_clear_requests();
  // At the expiry time the client must refresh with the token held in memory, exactly once, and
  // stay signed in.
  state->clock_shift_ms = (i64)(state->access_expiry_ms - tt_cloud_now_ms(state));
  pump_idle(state);
  EXPECT_EQ(count_path("POST /idp/token"), 1u);
  EXPECT_TRUE(tt_cloud_signed_in(state));
}
