// The secret store without a Secret Service on the session bus: argument refusals answered at
// once and logged once, "no credential store" answers from the worker, queue order, and releases
// of requests the worker still holds (the lock file keeps the worker waiting).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

#include "os/desktop/os_secret.h"
#include "os/process/process_test_util.h"

namespace {

struct NoSecretService {
  std::string runtime;
  std::string saved_bus, saved_runtime;
  bool had_bus, had_runtime;
  NoSecretService() {
    char t[] = "/tmp/qx_secret_XXXXXX";
    runtime = mkdtemp(t);
    const char* b = getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* r = getenv("XDG_RUNTIME_DIR");
    had_bus = b, had_runtime = r;
    saved_bus = b ? b : "";
    saved_runtime = r ? r : "";
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  }
  ~NoSecretService() {
    if (had_bus) setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus.c_str(), 1);
    if (had_runtime) setenv("XDG_RUNTIME_DIR", saved_runtime.c_str(), 1); else unsetenv("XDG_RUNTIME_DIR");
    std::system(("rm -rf '" + runtime + "'").c_str());
  }
};

u32 wait_done(SecretRequest* r) {
  u32 s = SECRET_PENDING;
  for (int i = 0; i < 5000 && (s = os_secret_poll(r)) == SECRET_PENDING; ++i) usleep(1000);
  return s;
}

}  // namespace

TEST(OsSecret, RefusalsAreAnsweredAtOnceAndLoggedOnce) {
  NoSecretService env;
  LogCapture log;
  std::string big(SECRET_VALUE_MAX + 1, 's');
  SecretRequest* r = os_secret_store_begin("svc", "acct", String{big.data(), (u32)big.size()});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->refs, 1u);
  EXPECT_EQ(os_secret_poll(r), (u32)SECRET_INVALID);
  EXPECT_EQ(os_secret_poll(r), (u32)SECRET_INVALID);
  EXPECT_EQ(log.count(), 1u);
  EXPECT_TRUE(log.has("os_secret_store: invalid service/account name or a secret over 2560 bytes"));
  os_secret_release(r);

  struct Case {
    const char* service;
    const char* account;
    const char* message;
  } cases[] = {
      {"a/b", "acct", "os_secret_read: invalid service/account name"},
      {"", "acct", "os_secret_read: invalid service/account name"},
      {"svc", nullptr, "os_secret_read: invalid service/account name"},
  };
  for (const Case& c : cases) {
    r = os_secret_read_begin(c.service, c.account);
    ASSERT_TRUE(r);
    EXPECT_EQ(os_secret_poll(r), (u32)SECRET_INVALID);
    EXPECT_TRUE(log.has(c.message));
    os_secret_release(r);
  }
  std::string long_name(SECRET_NAME_MAX + 1, 'n');
  r = os_secret_delete_begin(long_name.c_str(), "acct");
  EXPECT_EQ(os_secret_poll(r), (u32)SECRET_INVALID);
  EXPECT_TRUE(log.has("os_secret_delete: invalid service/account name"));
  os_secret_release(r);
  EXPECT_EQ(os_secret_poll(nullptr), (u32)SECRET_FAILED);
  os_secret_release(nullptr);
}

TEST(OsSecret, WithoutASecretServiceEveryRequestSaysSoOnce) {
  NoSecretService env;
  LogCapture log;
  // An account name may hold '/', only the service may not.
  SecretRequest* store = os_secret_store_begin("pellimore-test", "user/1", String{"token", 5});
  SecretRequest* read = os_secret_read_begin("pellimore-test", "user/1");
  SecretRequest* del = os_secret_delete_begin("pellimore-test", "user/1");
  ASSERT_TRUE(store && read && del);
  EXPECT_EQ(wait_done(store), (u32)SECRET_NO_STORE);
  EXPECT_EQ(wait_done(read), (u32)SECRET_NO_STORE);
  EXPECT_EQ(wait_done(del), (u32)SECRET_NO_STORE);
  EXPECT_EQ(os_secret_poll(read), (u32)SECRET_NO_STORE);
  EXPECT_EQ(os_secret_result(read).len, 0u);
  EXPECT_EQ(log.count(), 3u) << log.all();
  EXPECT_TRUE(log.has("os_secret_store: this platform has no OS credential store wired"));
  EXPECT_TRUE(log.has("os_secret_read: this platform has no OS credential store wired"));
  EXPECT_TRUE(log.has("os_secret_delete: this platform has no OS credential store wired"));
  os_secret_release(store);
  os_secret_release(read);
  os_secret_release(del);
}

TEST(OsSecret, ReleasingAPendingRequestLeavesItToTheWorker) {
  NoSecretService env;
  LogCapture log;
  // Holding the store's lock file keeps the worker waiting inside the first request.
  std::string lock_path = env.runtime + "/qx-os-secret-store.lock";
  int lock = open(lock_path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  SecretRequest* held = os_secret_store_begin("pellimore-test", "acct", String{"secret-bytes", 12});
  SecretRequest* queued = os_secret_read_begin("pellimore-test", "acct");
  ASSERT_TRUE(held && queued);
  usleep(20000);
  EXPECT_EQ(os_secret_poll(held), (u32)SECRET_PENDING);
  EXPECT_EQ(os_secret_poll(queued), (u32)SECRET_PENDING);
  os_secret_release(held);
  os_secret_release(queued);
  flock(lock, LOCK_UN);
  close(lock);
  // A later request finishes after both, so the worker has freed them by then (the sanitizer
  // build checks the wiped memory is not touched afterwards).
  SecretRequest* after = os_secret_delete_begin("pellimore-test", "acct");
  EXPECT_EQ(wait_done(after), (u32)SECRET_NO_STORE);
  os_secret_release(after);
  EXPECT_EQ(log.count(), 1u) << log.all();
}
