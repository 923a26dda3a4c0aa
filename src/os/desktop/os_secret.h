// Secret store: small secrets (sign-in tokens) kept in the desktop's credential store under a
// service and an account name. Every operation runs on the one "qx-secret" worker thread; the
// caller gets a request at once and polls it once per frame.
//
// Linux layer: the Secret Service (libsecret) when one answers on the session bus; otherwise every
// request finishes with SECRET_NO_STORE. A secret is never written to a file by this layer.
// Requests of all processes of the user are serialised by a lock file in the runtime folder.
#pragma once

#include "lib/base/base_types.h"
#include "os/system/os_work_queue.h"

// ---------------------------------------------------------------------------------------------
// Records

static constexpr u32 SECRET_NAME_MAX = 256;    // bytes of a service or account name
static constexpr u32 SECRET_VALUE_MAX = 2560;  // bytes of a secret
static constexpr u32 SECRET_DETAIL_SIZE = 260;

// Operations.
enum SecretOperation : u32 {
  SECRET_OP_STORE = 0,
  SECRET_OP_READ = 1,
  SECRET_OP_DELETE = 2,
};

// Result codes (the state of a finished request) and the pending state.
enum SecretResult : u32 {
  SECRET_DONE = 0,
  SECRET_NOT_FOUND = 1,
  SECRET_INVALID = 2,   // bad names, secret too large, a name that is not UTF-8
  SECRET_NO_STORE = 3,  // no credential store answers
  SECRET_REFUSED = 4,   // access refused
  SECRET_FAILED = 5,    // any other error, a stored secret too large, out of memory, lock failure
  SECRET_PENDING = 6,
};

// One request: a zero-filled page block, shared by the caller and the worker.
struct SecretRequest {
  OsWorkItem work;      // link in the worker's queue
  u32 operation;        // SecretOperation
  u32 secret_len;
  char service[SECRET_NAME_MAX + 1];
  char account[SECRET_NAME_MAX + 1];
  u8 secret[SECRET_VALUE_MAX + 1];
  const char* failed_call;  // the call that failed, or null
  u32 error;                // its error code
  char detail[SECRET_DETAIL_SIZE];  // optional text for the failure message
  volatile u32 state;       // SECRET_PENDING or the result (atomic exchange)
  volatile u32 refs;        // 2 while queued (caller and worker), 1 when answered at once
  volatile u32 logged;      // the outcome has been logged
};

// ---------------------------------------------------------------------------------------------
// Functions

// Starts a store of `secret` (at most 2560 bytes); null only when memory runs out.
SecretRequest* os_secret_store_begin(const char* service, const char* account, String secret);
SecretRequest* os_secret_read_begin(const char* service, const char* account);
SecretRequest* os_secret_delete_begin(const char* service, const char* account);
// The common start: an invalid request comes back already finished with SECRET_INVALID.
SecretRequest* os_secret_request(u32 operation, const char* service, const char* account, String secret);
// Checks the arguments and builds the request: SECRET_DONE, SECRET_INVALID or SECRET_FAILED.
u32 os_secret_store(u32 operation, const char* service, const char* account, String secret, SecretRequest** out);
// The current state (SECRET_FAILED for null); logs a finished outcome once.
u32 os_secret_poll(SecretRequest* request);
// The secret of a finished successful read; empty otherwise. Lives as long as the request.
String os_secret_result(const SecretRequest* request);
// Drops the caller's reference; the last one wipes the secret and frees the block.
void os_secret_release(SecretRequest* request);
// Logs the outcome for `state` once (nothing while pending or for an absent secret on read/delete).
void os_secret_log_result(SecretRequest* request, u32 state);
