// The refresh token in the Secret Service: a private D-Bus session bus and an unlocked
// gnome-keyring daemon; secret-tool reads what the client stored, and a restart signs in without
// the browser.
#include "cloud_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

static pid_t g_bus_pid = 0;
static pid_t g_keyring_pid = 0;

// A private session bus and an unlocked keyring daemon of our own (both ended by their ids).
static bool start_keyring(void) {
  if (access("/usr/bin/gnome-keyring-daemon", X_OK) != 0 || access("/usr/bin/dbus-daemon", X_OK) != 0 ||
      access("/usr/bin/secret-tool", X_OK) != 0 || access("/usr/bin/dbus-send", X_OK) != 0)
    return false;
  std::string out = run_capture("dbus-daemon --session --fork --print-address=1 --print-pid=1");
  size_t nl = out.find('\n');
  if (nl == std::string::npos) return false;
  setenv("DBUS_SESSION_BUS_ADDRESS", out.substr(0, nl).c_str(), 1);
  g_bus_pid = (pid_t)atoi(out.c_str() + nl + 1);
  std::string home = mock_start()->folder + "/home";
  mkdir(home.c_str(), 0700);
  setenv("XDG_DATA_HOME", home.c_str(), 1);
  int in[2];
  if (pipe(in) != 0) return false;
  g_keyring_pid = fork();
  if (g_keyring_pid == 0) {
    dup2(in[0], 0);
    close(in[0]);
    close(in[1]);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl("/usr/bin/gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets",
          (char*)nullptr);
    _exit(127);
  }
  close(in[0]);
  if (write(in[1], "test-password", 13) != 13) return false;
  close(in[1]);
  for (int i = 0; i < 500; i++) {
    std::string owned = run_capture(
        "dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner "
        "string:org.freedesktop.secrets 2>/dev/null");
    if (owned.find("boolean true") != std::string::npos) return true;
    usleep(10000);
  }
  return false;
}

static void stop_keyring(void) {
  if (g_keyring_pid > 0) {
    kill(g_keyring_pid, SIGTERM);
    waitpid(g_keyring_pid, nullptr, 0);
  }
  if (g_bus_pid > 0) kill(g_bus_pid, SIGTERM);
  g_keyring_pid = g_bus_pid = 0;
}

TEST_F(CloudTest, StoredRefreshTokenSignsInWithoutTheBrowser) {
  if (!start_keyring()) {
    stop_keyring();
    FAIL() << "the private keyring did not start (gnome-keyring, dbus-daemon, dbus-send and secret-tool are needed)";
  }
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
