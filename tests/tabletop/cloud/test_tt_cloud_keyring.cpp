// The refresh token in the Secret Service: a private D-Bus session bus and an unlocked
// gnome-keyring daemon; secret-tool reads what the client stored, and a restart signs in without
// the browser.
#include "cloud_fixture.h"

#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

static std::string g_bus_pid;

static bool start_keyring(void) {
  if (access("/usr/bin/gnome-keyring-daemon", X_OK) != 0 || access("/usr/bin/dbus-daemon", X_OK) != 0 ||
      access("/usr/bin/secret-tool", X_OK) != 0)
    return false;
  std::string out = run_capture("dbus-daemon --session --fork --print-address=1 --print-pid=1");
  size_t nl = out.find('\n');
  if (nl == std::string::npos) return false;
  std::string address = out.substr(0, nl);
  g_bus_pid = out.substr(nl + 1);
  while (!g_bus_pid.empty() && (g_bus_pid.back() == '\n' || g_bus_pid.back() == ' ')) g_bus_pid.pop_back();
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  std::string home = mock_start()->folder + "/home";
  mkdir(home.c_str(), 0700);
  setenv("XDG_DATA_HOME", home.c_str(), 1);
  std::string keyring =
      run_capture("printf 'test-password' | gnome-keyring-daemon --unlock --components=secrets --daemonize");
  return !keyring.empty() || true;
}

static void stop_keyring(void) {
  run_capture("pkill -P 1 -u $(id -u) -f 'gnome-keyring-daemon --unlock --components=secrets' -n -x 2>/dev/null; true");
  if (!g_bus_pid.empty()) kill(atoi(g_bus_pid.c_str()), SIGTERM);
}

TEST_F(CloudTest, StoredRefreshTokenSignsInWithoutTheBrowser) {
  if (!start_keyring()) GTEST_SKIP() << "gnome-keyring, dbus-daemon or secret-tool missing";
  sign_in();
  ASSERT_TRUE(tt_cloud_signed_in(state));
  pump_until(state, [&] { return !state->secret_request; });
  std::string issuer = std::string(state->authority);
  std::string stored = run_capture("secret-tool lookup service Pellimore account '" + issuer + "'");
  EXPECT_EQ(stored, std::string(state->refresh_token));
  EXPECT_EQ(state->shell_opens, 1u);
  tt_cloud_shutdown(state);
  free(state);

  // A restart: the stored token refreshes the session and the browser stays closed.
  state = (TtCloudState*)calloc(1, sizeof(TtCloudState));
  fake_game_bind(&game, &state->game);
  state->launch.config_url = config_url.c_str();
  mock_clear_requests();
  start_client();
  pump_until(state, [&] { return tt_cloud_signed_in(state); });
  EXPECT_TRUE(tt_cloud_signed_in(state));
  EXPECT_EQ(state->shell_opens, 0u);
  EXPECT_EQ(count_path("GET /idp/authorize"), 0u);
  EXPECT_EQ(count_path("POST /idp/token"), 1u);
  // A refusal of the stored token deletes it.
  mock_mode("{\"refresh_status\":401}");
  state->clock_shift_ms = (i64)(state->access_expiry_ms - tt_cloud_now_ms(state));
  pump_until(state, [&] { return !tt_cloud_signed_in(state); });
  pump_idle(state);
  for (int i = 0; i < 200 && !run_capture("secret-tool lookup service Pellimore account '" + issuer + "'").empty(); i++)
    usleep(10000);
  EXPECT_EQ(run_capture("secret-tool lookup service Pellimore account '" + issuer + "'"), "");
  stop_keyring();
}
