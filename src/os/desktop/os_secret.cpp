// Secret store on the Secret Service (libsecret), run on one worker thread.
#include "os/desktop/os_secret.h"

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <libsecret/secret.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/core/os_core.h"
#include "os/core/os_log.h"

// Turns each secret operation into a reference-counted request that the caller polls while a
// worker does the blocking libsecret call. os_secret_request has os_secret_store check and copy
// the arguments, then queues the block; os_secret_run performs it under the lock file, publishes
// the result code in `state` and drops the worker's reference. The caller sees the outcome through
// os_secret_poll, fetches a read secret with os_secret_result and must finish with
// os_secret_release. Everything else in the block has to be written before `state` leaves
// SECRET_PENDING, because the caller reads it without a lock.
static constexpr u64 SECRET_REQUEST_BYTES = sizeof(SecretRequest);

// The lock file that serialises the store's calls across the user's processes (the counterpart
// of a named mutex), in $XDG_RUNTIME_DIR, else in /tmp with the user id in its name.
static const char SECRET_LOCK_NAME[] = "qx-os-secret-store.lock";

// Attributes under which secrets are kept: the service and the account.
static const SecretSchema g_schema = {
    "org.pellimore.qx.Secret",
    SECRET_SCHEMA_NONE,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};


// Values other than store and read are named as a delete, matching the last branch of
// os_secret_perform.
static const char* operation_name(u32 op) {
  return op == SECRET_OP_STORE ? "os_secret_store" : op == SECRET_OP_READ ? "os_secret_read" : "os_secret_delete";
}


// Whichever side drops the count to 0 frees the block, so neither may touch the request after its
// own call. The acquire-release order makes the other side's last writes visible before the wipe.
static void request_unref(SecretRequest* r) {
  if (__atomic_sub_fetch(&r->refs, 1, __ATOMIC_ACQ_REL) != 0) return;
  // Writes through a volatile pointer can't be optimised away, although the block is freed right
  // after.
  volatile u8* s = r->secret;
  for (u32 i = 0; i < sizeof r->secret; ++i) s[i] = 0;
  os_mem_free(r, SECRET_REQUEST_BYTES);
}

// ---------------------------------------------------------------------------------------------
// Worker

static bool utf8_ok(const char* s) { return g_utf8_validate(s, -1, nullptr) != 0; }

// True when a session bus is there to ask (without it GLib might try to launch one).
static bool session_bus_present(void) {
  // A non-empty address is taken at its word, without a connection test. Otherwise the usual
  // socket is looked for, for example /run/user/1000/bus when XDG_RUNTIME_DIR is /run/user/1000.
  const char* address = getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && address[0]) return true;
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  if (!runtime || !runtime[0]) return false;
  char path[512];
  snprintf(path, sizeof path, "%s/bus", runtime);
  struct stat st;
  return stat(path, &st) == 0 && S_ISSOCK(st.st_mode);
}

// Errors that mean nobody provides the Secret Service.
static bool error_means_no_store(const GError* e) {
  // Code numbers repeat between GLib's error domains, so a code is compared only after its domain
  // has matched.
  if (e->domain == G_DBUS_ERROR) {
    return e->code == G_DBUS_ERROR_SERVICE_UNKNOWN || e->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
           e->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND || e->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED ||
           e->code == G_DBUS_ERROR_NO_SERVER || e->code == G_DBUS_ERROR_FILE_NOT_FOUND;
  }
  return e->domain == G_IO_ERROR && (e->code == G_IO_ERROR_NOT_FOUND || e->code == G_IO_ERROR_FAILED);
}

// Takes ownership of `e`: the message is copied into the request, cut to fit `detail`, before the
// error is freed. Errors outside the listed groups become SECRET_FAILED.
static u32 map_error(SecretRequest* r, const char* call, GError* e) {
  r->failed_call = call;
  r->error = (u32)e->code;
  snprintf(r->detail, sizeof r->detail, "%s", e->message ? e->message : "");
  u32 code = SECRET_FAILED;
  if (error_means_no_store(e)) {
    code = SECRET_NO_STORE;
  } else if ((e->domain == G_DBUS_ERROR && e->code == G_DBUS_ERROR_ACCESS_DENIED) ||
             (e->domain == G_IO_ERROR && e->code == G_IO_ERROR_PERMISSION_DENIED) ||
             (e->domain == SECRET_ERROR && e->code == SECRET_ERROR_IS_LOCKED)) {
    code = SECRET_REFUSED;
  } else if (e->domain == SECRET_ERROR && e->code == SECRET_ERROR_NO_SUCH_OBJECT) {
    code = SECRET_NOT_FOUND;
  }
  g_error_free(e);
  return code;
}

// A relative XDG_RUNTIME_DIR is ignored; user 1000 then gets /tmp/1000-qx-os-secret-store.lock.
// The caller owns the descriptor, or gets -1 with errno set. O_NOFOLLOW makes the open fail if the
// name is a symbolic link.
static int lock_file_open(void) {
  char path[512];
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') {
    snprintf(path, sizeof path, "%s/%s", runtime, SECRET_LOCK_NAME);
  } else {
    snprintf(path, sizeof path, "/tmp/%u-%s", (unsigned)getuid(), SECRET_LOCK_NAME);
  }
  return open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

// Runs the operation synchronously and returns the final code without writing `state`; that is
// left to os_secret_run. Each call opens the lock file anew, so flock also excludes a second call
// in this process, such as one run on the caller's thread when queueing failed.
static u32 os_secret_perform(SecretRequest* r) {
  int lock = lock_file_open();
  if (lock < 0) {
    r->failed_call = "open";
    r->error = (u32)errno;
    return SECRET_FAILED;
  }
  int rc;
  // A signal can interrupt the wait for another process, so EINTR simply waits again.
  do rc = flock(lock, LOCK_EX); while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    r->failed_call = "flock";
    // errno is saved before close, which may overwrite it.
    r->error = (u32)errno;
    close(lock);
    return SECRET_FAILED;
  }
  u32 code = SECRET_DONE;
  if (!utf8_ok(r->service) || !utf8_ok(r->account)) {
    r->failed_call = "g_utf8_validate";
    code = SECRET_INVALID;
  } else if (!session_bus_present()) {
    code = SECRET_NO_STORE;
  } else {
    GError* e = nullptr;
    char target[SECRET_NAME_MAX * 2 + 2];
    // The target is only the label shown for the item; lookups and deletes go by the two
    // attributes.
    snprintf(target, sizeof target, "%s/%s", r->service, r->account);
    if (r->operation == SECRET_OP_STORE) {
      SecretValue* value = secret_value_new((const gchar*)r->secret, (gssize)r->secret_len, "application/octet-stream");
      gboolean ok = secret_password_store_binary_sync(&g_schema, SECRET_COLLECTION_DEFAULT, target, value, nullptr, &e,
                                                      "service", r->service, "account", r->account, nullptr);
      secret_value_unref(value);
      // A failure without an error object leaves `failed_call` null, and the log then says "the
      // store".
      if (!ok) code = e ? map_error(r, "secret_password_store_binary_sync", e) : SECRET_FAILED;
    } else if (r->operation == SECRET_OP_READ) {
      SecretValue* value = secret_password_lookup_binary_sync(&g_schema, nullptr, &e, "service", r->service, "account",
                                                              r->account, nullptr);
      // The lookup returns null both on failure and when nothing matches; only `e` tells the two
      // apart.
      if (e) {
        code = map_error(r, "secret_password_lookup_binary_sync", e);
      } else if (!value) {
        r->failed_call = "secret_password_lookup_binary_sync";
        code = SECRET_NOT_FOUND;
      } else {
        gsize len = 0;
        const gchar* bytes = secret_value_get(value, &len);
        // Another program may have stored a longer value under these attributes, so the length is
        // checked before the copy. The limit leaves the last byte of `secret` zero.
        if (len <= SECRET_VALUE_MAX) {
          memcpy(r->secret, bytes, len);
          r->secret_len = (u32)len;
        } else {
          r->failed_call = "secret_password_lookup_binary_sync";
          code = SECRET_FAILED;
        }
        // The library's copy is wiped before it is given back.
        volatile gchar* wipe = (volatile gchar*)bytes;
        for (gsize i = 0; i < len; ++i) wipe[i] = 0;
        secret_value_unref(value);
      }
    } else {
      // A false result without an error means that no item matched.
      gboolean removed = secret_password_clear_sync(&g_schema, nullptr, &e, "service", r->service, "account", r->account, nullptr);
      if (e) {
        code = map_error(r, "secret_password_clear_sync", e);
      } else if (!removed) {
        r->failed_call = "secret_password_clear_sync";
        code = SECRET_NOT_FOUND;
      }
    }
  }
  flock(lock, LOCK_UN);
  close(lock);
  return code;
}

// The queue hands back the embedded link, from which the address of the enclosing request is
// computed.
static void os_secret_run(OsWorkItem* item) {
  SecretRequest* r = (SecretRequest*)((u8*)item - offsetof(SecretRequest, work));
  u32 code = os_secret_perform(r);
  // Publishing comes before the unref: the exchange makes the secret and error fields visible to a
  // poll that loads the new state, and after the unref the block may be gone.
  __atomic_exchange_n(&r->state, code, __ATOMIC_ACQ_REL);
  request_unref(r);
}

// One worker: the operations run one after another, in the order they were asked for.
static OsWorkQueue g_secret_queue = {os_secret_run, "qx-secret", 1};

// ---------------------------------------------------------------------------------------------
// Requests

u32 os_secret_store(u32 operation, const char* service, const char* account, String secret, SecretRequest** out) {
  *out = nullptr;
  // The scan stops one byte past the limit: a 300-byte name yields 257 and is rejected below. Null
  // counts as empty.
  u32 sl = service ? (u32)strnlen(service, SECRET_NAME_MAX + 1) : 0;
  u32 al = account ? (u32)strnlen(account, SECRET_NAME_MAX + 1) : 0;
  // With no slash in the service, the label splits one way only: "a/b" with "c" would otherwise
  // look like "a" with "b/c". The length tests come first, so strchr doesn't see a null service.
  bool ok = sl >= 1 && sl <= SECRET_NAME_MAX && al >= 1 && al <= SECRET_NAME_MAX && !strchr(service, '/');
  if (operation == SECRET_OP_STORE) ok = ok && secret.len <= SECRET_VALUE_MAX && (secret.len == 0 || secret.value);
  if (!ok) {
    if (operation == SECRET_OP_STORE) {
      LOG_ERROR("os", "os_secret_store: invalid service/account name or a secret over % bytes", SECRET_VALUE_MAX);
    } else {
      LOG_ERROR("os", "%: invalid service/account name", operation_name(operation));
    }
    return SECRET_INVALID;
  }
  SecretRequest* r = (SecretRequest*)os_mem_alloc(SECRET_REQUEST_BYTES);
  if (!r) {
    LOG_ERROR("os", "%: out of memory", operation_name(operation));
    return SECRET_FAILED;
  }
  r->operation = operation;
  // No terminator is copied: the block starts zero-filled and the arrays have one byte to spare.
  memcpy(r->service, service, sl);
  memcpy(r->account, account, al);
  if (operation == SECRET_OP_STORE && secret.len) {
    memcpy(r->secret, secret.value, secret.len);
    r->secret_len = secret.len;
  }
  r->state = SECRET_PENDING;
  r->refs = 1;
  *out = r;
  return SECRET_DONE;
}

SecretRequest* os_secret_request(u32 operation, const char* service, const char* account, String secret) {
  SecretRequest* r = nullptr;
  u32 code = os_secret_store(operation, service, account, secret, &r);
  if (code == SECRET_INVALID) {
    // An already finished request, so the caller's poll path stays the same.
    r = (SecretRequest*)os_mem_alloc(SECRET_REQUEST_BYTES);
    if (!r) return nullptr;
    r->operation = operation;
    r->state = SECRET_INVALID;
    r->refs = 1;
    // os_secret_store has already logged the bad arguments, so polling must not log them again.
    r->logged = 1;
    return r;
  }
  if (code != SECRET_DONE) return nullptr;
  // The second reference has to exist before the push, since the worker may finish and drop it at
  // once. If the push fails, the direct run drops it instead, leaving the caller's one.
  r->refs = 2;
  // Without a worker the caller waits for the operation here rather than never getting an answer.
  if (!os_work_queue_push(&g_secret_queue, &r->work)) os_secret_run(&r->work);
  return r;
}

SecretRequest* os_secret_store_begin(const char* service, const char* account, String secret) {
  return os_secret_request(SECRET_OP_STORE, service, account, secret);
}
SecretRequest* os_secret_read_begin(const char* service, const char* account) {
  return os_secret_request(SECRET_OP_READ, service, account, String{nullptr, 0});
}
SecretRequest* os_secret_delete_begin(const char* service, const char* account) {
  return os_secret_request(SECRET_OP_DELETE, service, account, String{nullptr, 0});
}

u32 os_secret_poll(SecretRequest* request) {
  if (!request) return SECRET_FAILED;
  u32 state = __atomic_load_n(&request->state, __ATOMIC_ACQUIRE);
  os_secret_log_result(request, state);
  return state;
}

String os_secret_result(const SecretRequest* request) {
  if (!request || request->operation != SECRET_OP_READ || __atomic_load_n(&request->state, __ATOMIC_ACQUIRE) != SECRET_DONE)
    return String{nullptr, 0};
  return String{(const char*)request->secret, request->secret_len};
}

// Releasing a pending request doesn't cancel it: the worker still carries out the operation and
// then frees the block.
void os_secret_release(SecretRequest* request) {
  if (request) request_unref(request);
}

void os_secret_log_result(SecretRequest* request, u32 state) {
  // Pending returns before the flag is set, so a later outcome can still be logged.
  if (!request || state == SECRET_PENDING || request->logged) return;
  // The exchange lets just one of several simultaneous callers go on to log.
  if (__atomic_exchange_n(&request->logged, 1, __ATOMIC_ACQ_REL)) return;
  const char* op = operation_name(request->operation);
  const char* call = request->failed_call ? request->failed_call : "the store";
  switch (state) {
    case SECRET_DONE:
      return;
    case SECRET_NOT_FOUND:
      // Nothing found is an ordinary answer to a read or delete, but unexpected for a store.
      if (request->operation != SECRET_OP_STORE) return;
      break;
    case SECRET_NO_STORE:
      LOG_ERROR("os", "%: this platform has no OS credential store wired", op);
      return;
    case SECRET_REFUSED:
      LOG_WARN("os", "%: % refused access to %/% (status %)", op, call, request->service, request->account, request->error);
      return;
    default:
      break;
  }
  const char* sep = request->detail[0] ? ": " : "";
  LOG_ERROR("os", "%: % failed for %/% (status %)%%", op, call, request->service, request->account, request->error, sep,
            request->detail);
}
