// Stream lookups run getaddrinfo on a small pool of resolver threads. Because getaddrinfo blocks
// and cannot be cancelled, each lookup is a job that three parties may finish: the resolver
// thread with its result, the timeout timer, or the owner's close. The first to claim the job
// runs the completion; the others only drop their references to it.
#include "os/net/os_net_resolve.h"

#include <netdb.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>

#include "lib/base/base_string.h"
#include "os/core/os_log.h"

// ---------------------------------------------------------------------------------------------
// Datagram side

ResolveRequest* os_resolve_start(const char* host, u16 port) {
  // Numeric text finishes at once with a single reference and no thread. A name gets two
  // references, one for the caller (dropped by os_resolve_release) and one for the thread, so
  // either may finish first. Null means no request exists and there is nothing to release.
  u32 len = cstr_len(host);
  if (!host || len == 0 || len > RESOLVE_HOST_SIZE - 1) return nullptr;
  ResolveRequest* r = (ResolveRequest*)os_mem_alloc(sizeof(ResolveRequest));
  if (!r) return nullptr;
  memcpy(r->host, host, len);
  r->port = port;
  NetAddress numeric;
  if (os_addr_parse(host, port, &numeric)) {
    r->addresses[0] = numeric;
    r->count = 1;
    r->state = RESOLVE_DONE;
    r->refs = 1;
    return r;
  }
  r->state = RESOLVE_PENDING;
  // Both references are counted before the thread starts, because it may finish and drop its own
  // before os_thread_start returns.
  r->refs = 2;
  OsThread* thread = os_thread_start(os_resolve_thread, r);
  if (!thread) {
    // No thread took the second reference, so the request is freed directly; dropping one
    // reference would leave it allocated.
    os_mem_free(r, sizeof(ResolveRequest));
    return nullptr;
  }
  os_thread_set_name(thread, "qx-resolve");
  os_thread_release(thread);
  return r;
}

// The last holder frees the request. Acquire-release ordering makes the other holder's accesses
// happen before the free.
static void resolve_request_drop(ResolveRequest* r) {
  if (__atomic_sub_fetch(&r->refs, 1, __ATOMIC_ACQ_REL) == 0) os_mem_free(r, sizeof(ResolveRequest));
}

void os_resolve_thread(void* user) {
  ResolveRequest* r = (ResolveRequest*)user;
  u32 count = 0;
  if (os_net_start()) {
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    // With this flag getaddrinfo returns a family only if the system has an address of that family
    // configured.
    hints.ai_flags = AI_ADDRCONFIG;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(r->host, nullptr, &hints, &list) == 0) {
      // Keeps the first address of each family in list order, two at most: a list of 4a, 4b, 6a
      // gives 4a, 6a.
      bool have4 = false, have6 = false;
      for (addrinfo* it = list; it && count < 2; it = it->ai_next) {
        if (it->ai_family == AF_INET && !have4) {
          have4 = true;
        } else if (it->ai_family == AF_INET6 && !have6) {
          have6 = true;
        } else {
          continue;
        }
        os_addr_from_sockaddr(it->ai_addr, &r->addresses[count]);
        // getaddrinfo was given no service, so the port comes from the request instead.
        r->addresses[count].port = r->port;
        count++;
      }
      freeaddrinfo(list);
    }
  }
  r->count = count;
  // This store publishes the count and addresses to os_resolve_poll, so it must come after they
  // are written. The thread's reference is dropped last, as the request may be freed with it.
  __atomic_store_n(&r->state, count ? RESOLVE_DONE : RESOLVE_FAILED, __ATOMIC_RELEASE);
  resolve_request_drop(r);
}

u32 os_resolve_poll(ResolveRequest* r, NetAddress* out, u32 max, u32* count) {
  if (count) *count = 0;
  if (!r) return RESOLVE_FAILED;
  // On a mismatch the exchange writes the real state into this variable; on a match it stores the
  // pending value again. Either way the request is unchanged, so polling can be repeated until
  // release.
  u32 state = RESOLVE_PENDING;
  // Compare-exchange as an acquiring read of the state.
  __atomic_compare_exchange_n(&r->state, &state, RESOLVE_PENDING, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
  if (state == RESOLVE_DONE) {
    u32 n = r->count < max ? r->count : max;
    for (u32 i = 0; i < n && out; i++) out[i] = r->addresses[i];
    if (count) *count = out ? n : 0;
  }
  return state;
}

void os_resolve_release(ResolveRequest* r) {
  if (r) resolve_request_drop(r);
}

// ---------------------------------------------------------------------------------------------
// Stream side: jobs and the resolver pool

struct NetLookupJob {
  NetLookupJob* next;  // resolver queue link
  u32 refs;            // the resolver thread's, the timer's while it may fire, a canceller's
  u32 claimed;         // set by whoever runs the completion
  // The lookup holds a stream reference for this owner, taken in net_lookup_start and given back
  // when the lookup ends.
  OsEntity* owner;
  NetTimer* timer;     // the timeout
  // Host and service are the job's own copies, read by the resolver thread while getaddrinfo
  // blocks.
  char host[NET_STREAM_HOST_SIZE];
  char service[NET_LOOKUP_SERVICE_SIZE];
};

// One pool serves the process. `lock` guards the queue, the thread counts and the resolver
// setting; it is not held while a name is being resolved.
struct NetResolverPool {
  pthread_mutex_t lock;
  pthread_cond_t wake;
  NetLookupJob* head;
  NetLookupJob* tail;
  u32 threads;
  u32 idle;
  // Null selects net_resolve_system.
  NetResolverFn resolver;
  void* resolver_user;
  NetLock cancel_lock;  // guards every NetLookup's cancel pointer
};
static NetResolverPool g_resolver = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, nullptr, nullptr, 0, 0,
                                     nullptr, nullptr, {0}};

// Function and user pointer change under one lock, so a lookup cannot pair one resolver with
// another's user pointer. A lookup that has already read them keeps the old pair.
void net_lookup_set_resolver(NetResolverFn fn, void* user) {
  pthread_mutex_lock(&g_resolver.lock);
  g_resolver.resolver = fn;
  g_resolver.resolver_user = user;
  pthread_mutex_unlock(&g_resolver.lock);
}

static void net_job_release(NetLookupJob* job) {
  if (__atomic_sub_fetch(&job->refs, 1, __ATOMIC_ACQ_REL) == 0) os_mem_free(job, sizeof(NetLookupJob));
}

static NetLookup* net_owner_lookup(OsEntity* owner) { return net_stream_owner_ops(owner->kind)->lookup(owner); }
static NetStream* net_owner_stream(OsEntity* owner) { return net_stream_owner_ops(owner->kind)->stream(owner); }

static void net_results_free(NetResolvedList* results) {
  if (results) os_mem_free(results, sizeof(NetResolvedList));
}

// The first caller wins and runs the completion; the results are consumed either way.
static void net_job_finish(NetLookupJob* job, u32 error, NetResolvedList* results) {
  u32 expected = 0;
  if (!__atomic_compare_exchange_n(&job->claimed, &expected, 1u, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    net_results_free(results);
    return;
  }
  // From here this caller alone ends the lookup. The cancel handle is cleared under cancel_lock
  // before references are dropped, so net_lookup_cancel either takes its own reference in time or
  // finds no job.
  NetLookup* lookup = net_owner_lookup(job->owner);
  net_lock(&g_resolver.cancel_lock);
  if (lookup->cancel == job) lookup->cancel = nullptr;
  net_unlock(&g_resolver.cancel_lock);
  if (job->timer && net_timer_close(job->timer)) net_job_release(job);  // it will not fire: drop its reference
  net_lookup_complete(job->owner, error, results);
}

// Drops the timer's reference even when the claim was lost. net_job_finish drops that same
// reference only when net_timer_close reports that this callback will not run, so it goes once.
static void net_job_timeout(void* context) {
  NetLookupJob* job = (NetLookupJob*)context;
  net_job_finish(job, NET_WSAETIMEDOUT, nullptr);
  net_job_release(job);
}

// The default resolver. A temporary name server failure keeps its own code; every other failure
// becomes "host not found". Success can still leave zero entries, which net_lookup_complete
// reports as not connected.
u32 net_resolve_system(void* user, const char* host, const char* service, NetResolvedList* out) {
  addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host, service, &hints, &list);
  if (rc != 0) return rc == EAI_AGAIN ? NET_WSATRY_AGAIN : NET_WSAHOST_NOT_FOUND;
  out->count = 0;
  for (addrinfo* it = list; it && out->count < NET_RESOLVED_MAX; it = it->ai_next) {
    // An address that would not fit the entry's buffer is skipped and does not use up an entry.
    if (!it->ai_addr || it->ai_addrlen > NET_STREAM_ADDRESS_SIZE) continue;
    NetResolvedEntry* e = &out->entries[out->count++];
    e->family = it->ai_family;
    e->length = (u32)it->ai_addrlen;
    memcpy(e->address, it->ai_addr, it->ai_addrlen);
  }
  freeaddrinfo(list);
  return 0;
}

// A lookup picked up by a resolver thread: the counterpart of the asynchronous call's start.
static void net_lookup_run(NetLookupJob* job) {
  OsEntity* owner = job->owner;
  NetStream* stream = net_owner_stream(owner);
  NetLookup* lookup = net_owner_lookup(owner);
  // The stream was closed while the job was queued. No cancel handle or timer exists yet, so the
  // lookup ends here without a completion, giving back the owner's reference and the job's.
  if (__atomic_load_n(&stream->closing, __ATOMIC_ACQUIRE)) {
    __atomic_store_n(&lookup->active, 0u, __ATOMIC_RELEASE);
    net_stream_owner_release(owner);
    net_job_release(job);
    return;
  }
  u32 timeout_s = net_stream_owner_ops(owner->kind)->connect_timeout_s(owner);
  if (timeout_s == 0) timeout_s = NET_LOOKUP_DEFAULT_TIMEOUT_S;
  u32 error = 0;
  job->timer = net_timer_create(net_job_timeout, job, &error);
  if (job->timer) {
    // The timer's reference is taken before arming, since the callback may run at once on another
    // thread. If arming fails the reference is dropped again and the lookup goes on without a
    // timeout.
    __atomic_add_fetch(&job->refs, 1, __ATOMIC_ACQ_REL);
    if (!net_timer_arm(job->timer, (u64)timeout_s * 1000)) {
      net_timer_close(job->timer);
      job->timer = nullptr;
      net_job_release(job);
    }
  }
  // The order matters: publish the handle, then read the closing flag. A closer that sets the flag
  // before calling net_lookup_cancel either finds the handle or has its flag seen below. If both
  // happen, the claim lets one completion through.
  net_lock(&g_resolver.cancel_lock);
  lookup->cancel = job;
  net_unlock(&g_resolver.cancel_lock);
  // A close that came in between found no cancel handle: cancel for it.
  if (__atomic_load_n(&stream->closing, __ATOMIC_ACQUIRE)) net_job_finish(job, NET_WSA_E_CANCELLED, nullptr);

  // The resolver is copied out and the lock released before the call, because it may block for
  // long and the other threads need the lock to take jobs.
  pthread_mutex_lock(&g_resolver.lock);
  NetResolverFn fn = g_resolver.resolver ? g_resolver.resolver : net_resolve_system;
  void* user = g_resolver.resolver_user;
  pthread_mutex_unlock(&g_resolver.lock);
  NetResolvedList* results = nullptr;
  // A job already cancelled or timed out skips the blocking call; net_job_finish then loses the
  // claim and does nothing more.
  if (!__atomic_load_n(&job->claimed, __ATOMIC_ACQUIRE)) {
    results = (NetResolvedList*)os_mem_alloc(sizeof(NetResolvedList));
    error = results ? fn(user, job->host, job->service, results) : NET_WSAENOBUFS;
    if (error) {
      net_results_free(results);
      results = nullptr;
    }
  }
  net_job_finish(job, error, results);
  net_job_release(job);
}

// Pool threads are detached and loop forever, taking one job at a time from the head of the queue.
static void* net_resolver_thread(void*) {
  pthread_setname_np(pthread_self(), "qx-lookup");
  for (;;) {
    pthread_mutex_lock(&g_resolver.lock);
    g_resolver.idle++;
    while (!g_resolver.head) pthread_cond_wait(&g_resolver.wake, &g_resolver.lock);
    g_resolver.idle--;
    NetLookupJob* job = g_resolver.head;
    g_resolver.head = job->next;
    // An emptied queue must clear its tail too, or net_lookup_start would link the next job behind
    // one that has already left.
    if (!g_resolver.head) g_resolver.tail = nullptr;
    pthread_mutex_unlock(&g_resolver.lock);
    job->next = nullptr;
    net_lookup_run(job);
  }
  return nullptr;
}

// Returns false with everything undone when the job cannot be allocated or no resolver thread
// exists. After true, the lookup ends through net_lookup_complete, or quietly in net_lookup_run if
// the stream closed while the job was queued.
bool net_lookup_start(OsEntity* owner) {
  NetStream* stream = net_owner_stream(owner);
  NetLookup* lookup = net_owner_lookup(owner);
  NetLookupJob* job = (NetLookupJob*)os_mem_alloc(sizeof(NetLookupJob));
  if (!job) return false;
  job->refs = 1;
  job->owner = owner;
  cstr_copy(job->host, stream->host, sizeof(job->host));
  cstr_copy(job->service, lookup->service, sizeof(job->service));

  // The stream reference and the active flag are set before the job is queued, since a resolver
  // thread may run and finish it immediately.
  __atomic_add_fetch(&stream->refs, 1, __ATOMIC_ACQ_REL);
  lookup->owner = owner;
  lookup->cancel = nullptr;
  __atomic_store_n(&lookup->active, 1u, __ATOMIC_RELEASE);

  pthread_mutex_lock(&g_resolver.lock);
  bool ok = true;
  // The pool grows by one thread when none is idle, up to the limit. A failed pthread_create
  // matters only for an empty pool: with two threads running, the job simply waits for one of
  // them.
  if (g_resolver.idle == 0 && g_resolver.threads < NET_RESOLVER_THREADS_MAX) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, net_resolver_thread, nullptr) == 0) {
      pthread_detach(thread);
      g_resolver.threads++;
    }
    ok = g_resolver.threads > 0;
  }
  if (ok) {
    if (g_resolver.tail) g_resolver.tail->next = job;
    else g_resolver.head = job;
    g_resolver.tail = job;
    pthread_cond_signal(&g_resolver.wake);
  }
  pthread_mutex_unlock(&g_resolver.lock);
  if (!ok) {
    // The job was never queued, so no other thread can hold it and it is freed without counting
    // references.
    __atomic_store_n(&lookup->active, 0u, __ATOMIC_RELEASE);
    __atomic_sub_fetch(&stream->refs, 1, __ATOMIC_ACQ_REL);  // the caller holds its own
    os_mem_free(job, sizeof(NetLookupJob));
    return false;
  }
  return true;
}

// Completes the lookup as cancelled on the calling thread without waiting for the resolver. A
// getaddrinfo call in progress runs on, and its results are freed when its thread loses the claim.
void net_lookup_cancel(NetLookup* lookup) {
  if (!__atomic_load_n(&lookup->active, __ATOMIC_ACQUIRE)) return;
  net_lock(&g_resolver.cancel_lock);
  NetLookupJob* job = lookup->cancel;
  // The reference is taken under cancel_lock, so the job stays allocated even if the resolver
  // thread finishes with it right after the unlock.
  if (job) __atomic_add_fetch(&job->refs, 1, __ATOMIC_ACQ_REL);
  net_unlock(&g_resolver.cancel_lock);
  if (!job) return;  // still queued: the resolver thread sees the closing flag
  net_job_finish(job, NET_WSA_E_CANCELLED, nullptr);
  net_job_release(job);
}

// ---------------------------------------------------------------------------------------------
// Completion

u32 net_lookup_order(const NetResolvedList* results, u8 (*addresses)[NET_STREAM_ADDRESS_SIZE], u32* lengths, u32 max) {
  if (!results) return 0;
  // Usable entries: IPv4 or IPv6 with a socket address of at most 128 bytes.
  i32 first_family = 0;
  // The first usable entry decides which family leads, so the resolver's preference is kept.
  for (u32 i = 0; i < results->count; i++) {
    const NetResolvedEntry* e = &results->entries[i];
    if ((e->family == AF_INET || e->family == AF_INET6) && e->length <= NET_STREAM_ADDRESS_SIZE) {
      first_family = e->family;
      break;
    }
  }
  if (!first_family) return 0;
  i32 other_family = first_family == AF_INET ? AF_INET6 : AF_INET;
  u32 count = 0;
  // Alternates the families, keeping list order within each: 6a, 6b, 4a, 4b becomes 6a, 4a, 6b,
  // 4b. Once a family runs out the other continues alone, so 4a, 4b, 4c, 6a becomes 4a, 6a, 4b,
  // 4c. An unreachable family thus delays the other by one address at a time.
  u32 next_f = 0, next_o = 0;  // list positions to search from, per family
  while (count < max) {
    const NetResolvedEntry* f = nullptr;
    const NetResolvedEntry* o = nullptr;
    for (; next_f < results->count; next_f++) {
      const NetResolvedEntry* e = &results->entries[next_f];
      if (e->family == first_family && e->length <= NET_STREAM_ADDRESS_SIZE) {
        f = e;
        next_f++;
        break;
      }
    }
    for (; next_o < results->count; next_o++) {
      const NetResolvedEntry* e = &results->entries[next_o];
      if (e->family == other_family && e->length <= NET_STREAM_ADDRESS_SIZE) {
        o = e;
        next_o++;
        break;
      }
    }
    if (!f && !o) break;
    const NetResolvedEntry* pair[2] = {f, o};
    for (const NetResolvedEntry* e : pair) {
      // The limit is checked again inside the pair because an odd max ends halfway through one:
      // with max 3 the second pair adds only its first entry.
      if (!e || count >= max) continue;
      memset(addresses[count], 0, NET_STREAM_ADDRESS_SIZE);
      memcpy(addresses[count], e->address, e->length);
      lengths[count] = e->length;
      count++;
    }
  }
  return count;
}

// Runs on whichever thread claimed the job. Every path frees the results and releases the owner
// reference taken in net_lookup_start; the release comes last because the owner may go with it.
void net_lookup_complete(OsEntity* owner, u32 error, NetResolvedList* results) {
  const NetStreamOwnerOps* ops = net_stream_owner_ops(owner->kind);
  NetStream* stream = ops->stream(owner);
  NetLookup* lookup = ops->lookup(owner);
  __atomic_store_n(&lookup->active, 0u, __ATOMIC_RELEASE);
  // A closing stream gets no failure callback, whatever the lookup's outcome.
  if (__atomic_load_n(&stream->closing, __ATOMIC_ACQUIRE)) {
    net_results_free(results);
    net_stream_owner_release(owner);
    return;
  }
  if (error != 0 || !results) {
    net_results_free(results);
    ops->fail(owner, NET_STREAM_FAIL_NOT_RESOLVED);
    net_stream_owner_release(owner);
    return;
  }
  StreamConn* conn = __atomic_load_n(&stream->conn, __ATOMIC_ACQUIRE);
  if (conn) {
    conn->owner = owner;
    conn->max_rt_seconds = ops->connect_timeout_s(owner);
    conn->address_count = net_lookup_order(results, conn->addresses, conn->address_lengths, NET_STREAM_MAX_ADDRESSES);
    if (conn->address_count > 0) {
      // With a single address there is no next one to move on to, so no timer is made. Failing to
      // create one is not fatal.
      if (conn->address_count >= 2) {
        u32 timer_error = 0;
        conn->timer = net_timer_create(stream_connect_timer, conn, &timer_error);
        if (!conn->timer) {
          LOG_WARN("os", "os net: no threadpool timer (error %): the addresses of % are tried one after another",
                   timer_error, (const char*)stream->host);
        }
      }
      // The lock covers both starting the first connect and reading in_flight, so the check sees
      // the state that start left. With a connect in flight the lookup's part is over; otherwise
      // failure_reported is set before unlocking, marking the failure as reported here.
      net_lock(&conn->lock);
      stream_connect_next(owner, stream, conn);
      if (conn->in_flight > 0) {
        net_unlock(&conn->lock);
        net_results_free(results);
        net_stream_owner_release(owner);
        return;
      }
      conn->failure_reported = 1;
      net_unlock(&conn->lock);
    }
  }
  // Reached when the stream has no connection record, no address was usable, or no connect could
  // be started. Unlike the not-resolved path, this one also marks the stream as closing.
  net_results_free(results);
  ops->fail(owner, NET_STREAM_FAIL_NOT_CONNECTED);
  __atomic_store_n(&stream->closing, 1u, __ATOMIC_RELEASE);
  net_stream_owner_release(owner);
}
