// Linux layer for pages, clocks, threads, locks and OS objects: mmap/mprotect/madvise for pages,
// the TSC calibrated against CLOCK_MONOTONIC, clock_nanosleep, futex, pthreads and getrandom.
#include "os/core/os_core.h"

#include <errno.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "os/core/os_log.h"

// Supplies memory, time, threads, locks and signal handling on top of Linux system calls. The
// first call that needs the page size, the processor count or the cycle clock runs a one-time
// set-up, whose results are then read without a lock. Mappings are recorded in a table so that
// they can be freed by base address, while threads, mutexes and semaphores occupy slots of one
// fixed pool and are cast to and from OsEntity. Joining a thread rests on the futex waits, and
// timed waits measure against clocks that changes of the wall time do not move.
static constexpr u64 OS_COMMIT_TO_STEP = MB(1);
static constexpr u32 OS_OPEN_FILE_LIMIT = 16384;
static constexpr u32 OS_THREAD_NAME_MAX = 15;  // the kernel keeps 16 bytes with the NUL

// ---------------------------------------------------------------------------------------------
// Base set-up

static pthread_once_t g_base_once = PTHREAD_ONCE_INIT;
static u32 g_page_size;
static u32 g_processor_count;
static u64 g_perf_start;
static f64 g_ns_per_cycle;
static u64 g_cycle_start;
// Stored last by the set-up, with release order: a reader that loads 1 with acquire order also
// sees the finished values above.
static volatile u32 g_base_ready;

static inline u64 monotonic_ns(void) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (u64)ts.tv_sec * 1000000000ull + (u64)ts.tv_nsec;
}

static inline u64 read_cycle_counter(void) { return __builtin_ia32_rdtsc(); }

// Runs inside pthread_once, so it must not call anything that goes through os_core_ensure: that
// would wait for this very call to end.
static void os_core_base_setup(void) {
  long page = sysconf(_SC_PAGESIZE);
  g_page_size = page > 0 ? (u32)page : 4096;
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  g_processor_count = cpus > 0 ? (u32)cpus : 1;
  g_perf_start = monotonic_ns();
  // Calibrate the cycle counter: spin one millisecond of the monotonic clock.
  u64 q0 = monotonic_ns();
  u64 c0 = read_cycle_counter();
  u64 q1 = q0;
  while (q1 < q0 + 1000000ull) q1 = monotonic_ns();
  u64 c1 = read_cycle_counter();
  // For example, 2,000,000 cycles over 1,000,000 ns give 2e9 cycles per second, hence 0.5 ns per
  // cycle. If the counter did not advance, the next line falls back to 1.0 instead of dividing by
  // zero.
  f64 cycles_per_second = (f64)(c1 - c0) * 1e9 / (f64)(q1 - q0);
  g_ns_per_cycle = cycles_per_second > 0 ? 1e9 / cycles_per_second : 1.0;
  g_cycle_start = read_cycle_counter();
  __atomic_store_n(&g_base_ready, 1u, __ATOMIC_RELEASE);
}

void os_core_init(void) { pthread_once(&g_base_once, os_core_base_setup); }

// After set-up this costs one atomic load; threads that arrive during set-up wait in pthread_once
// until it is done.
static inline void os_core_ensure(void) {
  if (QX_UNLIKELY(!__atomic_load_n(&g_base_ready, __ATOMIC_ACQUIRE))) os_core_init();
}

// ---------------------------------------------------------------------------------------------
// Pages
//
// Windows releases a reservation by its base alone; munmap needs the length, so every
// reservation is recorded in a small open-addressing table (base -> length) under a lock.

struct OsReservation {
  u64 base;
  u64 size;
};

static pthread_mutex_t g_resv_lock = PTHREAD_MUTEX_INITIALIZER;
static OsReservation* g_resv_table;  // power-of-two capacity, base 0 = empty, 1 = deleted
static u64 g_resv_capacity;
static u64 g_resv_used;  // live + deleted slots

// Mapping bases are page-aligned, so their low 12 bits are zero and are shifted out. The
// multiplier is odd, so neighbouring pages still fall into different slots under a power-of-two
// mask.
static inline u64 resv_hash(u64 base) { return (base >> 12) * 0x9E3779B97F4A7C15ull; }

static bool resv_insert_locked(u64 base, u64 size);

static bool resv_grow_locked(void) {
  u64 cap = g_resv_capacity ? g_resv_capacity * 2 : 1024;
  // Mapped directly, because os_mem_alloc would record the mapping and so try to take g_resv_lock,
  // which the caller already holds.
  void* mem = mmap(nullptr, cap * sizeof(OsReservation), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return false;
  OsReservation* old = g_resv_table;
  u64 old_cap = g_resv_capacity;
  g_resv_table = (OsReservation*)mem;
  g_resv_capacity = cap;
  g_resv_used = 0;
  for (u64 i = 0; i < old_cap; i++) {
    // Deleted slots are left behind here. The insert cannot start another growth, since the old
    // entries fill at most three eighths of the doubled table.
    if (old[i].base > 1) resv_insert_locked(old[i].base, old[i].size);
  }
  if (old) munmap(old, old_cap * sizeof(OsReservation));
  return true;
}

static bool resv_insert_locked(u64 base, u64 size) {
  // At least a quarter of the slots stay empty, which is what ends the search in resv_take. With
  // 1024 slots the table grows when 768 are used and one more comes. A capacity of 0 also passes
  // the test, so the first insert creates the table.
  if ((g_resv_used + 1) * 4 > g_resv_capacity * 3 && !resv_grow_locked()) return false;
  u64 mask = g_resv_capacity - 1;
  for (u64 i = resv_hash(base) & mask;; i = (i + 1) & mask) {
    if (g_resv_table[i].base <= 1) {
      // A reused deleted slot was counted when it was first filled, so the count rises for empty
      // slots alone.
      if (g_resv_table[i].base == 0) g_resv_used++;
      g_resv_table[i].base = base;
      g_resv_table[i].size = size;
      return true;
    }
  }
}

static bool resv_record(void* base, u64 size) {
  pthread_mutex_lock(&g_resv_lock);
  bool ok = resv_insert_locked((u64)(uintptr_t)base, size);
  pthread_mutex_unlock(&g_resv_lock);
  return ok;
}

// Removes the record of `base`; its length, or 0 when it is not the base of a reservation.
static u64 resv_take(void* address) {
  u64 base = (u64)(uintptr_t)address;
  u64 size = 0;
  pthread_mutex_lock(&g_resv_lock);
  if (g_resv_capacity) {
    u64 mask = g_resv_capacity - 1;
    for (u64 i = resv_hash(base) & mask; g_resv_table[i].base != 0; i = (i + 1) & mask) {
      if (g_resv_table[i].base == base) {
        size = g_resv_table[i].size;
        // Marked deleted, not empty: an empty slot would end the search too early for bases stored
        // further along the same run.
        g_resv_table[i].base = 1;
        break;
      }
    }
  }
  pthread_mutex_unlock(&g_resv_lock);
  return size;
}

// `failure` is the message logged on refusal, with the size and the error code.
static void* os_map(u64 size, int prot, const char* failure) {
  void* p = mmap(nullptr, size, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    LOG_ERROR("os", failure, size, (i32)errno);
    return nullptr;
  }
  // Without a record os_mem_free could not find the length, so the mapping is given up at once and
  // the call fails as if out of memory.
  if (!resv_record(p, size)) {
    munmap(p, size);
    LOG_ERROR("os", failure, size, (i32)ENOMEM);
    return nullptr;
  }
  return p;
}

// Claims address space alone: touching it faults until os_mem_commit opens the pages.
void* os_mem_reserve(u64 size) { return os_map(size, PROT_NONE, "VirtualAlloc (reserve) failed. Size: %, Error: %"); }

void* os_mem_alloc(u64 size) { return os_map(size, PROT_READ | PROT_WRITE, "VirtualAlloc failed. Size: %, Error: %"); }

// The pages that contain any byte of [address, address + size), as Windows rounds them.
static inline void page_span(void* address, u64 size, uintptr_t* start, u64* length) {
  // With 4096-byte pages, address 6144 and size 4096 give start 4096 and length 8192: two whole
  // pages, including bytes outside the range asked for. The mask needs a power-of-two page size.
  u64 page = os_page_size();
  uintptr_t s = (uintptr_t)address & ~(uintptr_t)(page - 1);
  uintptr_t e = ((uintptr_t)address + size + page - 1) & ~(uintptr_t)(page - 1);
  *start = s;
  *length = e - s;
}

bool os_mem_commit(void* address, u64 size) {
  uintptr_t start;
  u64 length;
  page_span(address, size, &start, &length);
  if (!address || size == 0 || mprotect((void*)start, length, PROT_READ | PROT_WRITE) != 0) {
    // errno says something when mprotect was called and refused; for a null address or zero size
    // EINVAL is reported instead.
    LOG_ERROR("os", "VirtualAlloc (commit) failed. Size: %, Error: %", size, (i32)(address && size ? errno : EINVAL));
    return false;
  }
  return true;
}

// Grows the committed front of a reservation in fixed steps, the last one cut to what is left, so
// more than needed may be committed. *committed moves after each successful step and stays correct
// when a later one fails. If needed exceeds reserved, the whole reservation is committed before
// false is returned.
bool os_mem_commit_to(void* base, u64 reserved, u64* committed, u64 needed) {
  while (*committed < needed) {
    if (*committed >= reserved) return false;
    u64 step = qx_min_u64(OS_COMMIT_TO_STEP, reserved - *committed);
    if (!os_mem_commit((u8*)base + *committed, step)) return false;
    *committed += step;
  }
  return true;
}

void os_mem_decommit(void* address, u64 size) {
  if (size == 0) return;
  uintptr_t start;
  u64 length;
  page_span(address, size, &start, &length);
  // MADV_DONTNEED drops the pages (they read back as zero); PROT_NONE makes them reserved again.
  if (madvise((void*)start, length, MADV_DONTNEED) != 0 || mprotect((void*)start, length, PROT_NONE) != 0) {
    LOG_ERROR("os", "VirtualFree failed. Error: %", (i32)errno);
  }
}

// The length comes from the table, not from size. address must be the base that os_mem_reserve or
// os_mem_alloc returned; a pointer into the middle is refused with EINVAL and the mapping stays.
void os_mem_free(void* address, u64 size) {
  QX_UNUSED(size);
  if (!address) return;
  // The record goes before the mapping does. After munmap another thread could be given the same
  // base and record it, and this lookup might then take the new record.
  u64 length = resv_take(address);
  if (length == 0) {
    LOG_ERROR("os", "VirtualFree failed. Error: %", (i32)EINVAL);
    return;
  }
  if (munmap(address, length) != 0) LOG_ERROR("os", "VirtualFree failed. Error: %", (i32)errno);
}

u32 os_page_size(void) {
  os_core_ensure();
  return g_page_size;
}

u32 os_processor_count(void) {
  os_core_ensure();
  return g_processor_count;
}

u32 os_open_file_limit(void) { return OS_OPEN_FILE_LIMIT; }

// ---------------------------------------------------------------------------------------------
// Clocks

u64 os_time_ns(void) {
  os_core_ensure();
  u64 c = read_cycle_counter();
  // A reading at or before the start gives 0; the unsigned subtraction below would otherwise wrap
  // to a huge time.
  if (c <= g_cycle_start) return 0;
  // Time since set-up, not since boot: 3000 cycles at 0.5 ns each are 1500 ns. Do not mix it with
  // os_perf_counter, which has another origin.
  return (u64)((f64)(c - g_cycle_start) * g_ns_per_cycle);
}

// Gives at least 1, also when then is later than now, so the result can serve as a divisor.
u64 os_elapsed_ns(u64 now, u64 then) { return now > then ? now - then : 1; }
f64 os_ns_to_ms(u64 ns) { return (f64)ns * 1e-6; }
f64 os_ns_to_us(u64 ns) { return (f64)ns * 1e-3; }
f64 os_u64_to_f64(u64 n) { return (f64)n; }
// The counter is already in nanoseconds, hence the fixed frequency of 1e9 and one nanosecond per
// tick below.
u64 os_perf_counter(void) { return monotonic_ns(); }
u64 os_perf_frequency(void) { return 1000000000ull; }
f64 os_perf_ns_per_tick(void) { return 1.0; }
// Does not trigger the set-up: before it has run, the answer is 0.
u64 os_perf_start(void) { return __atomic_load_n(&g_base_ready, __ATOMIC_ACQUIRE) ? g_perf_start : 0; }

f64 os_ns_per_cycle(void) {
  os_core_ensure();
  return g_ns_per_cycle;
}

// Wall time, which can jump when the system clock is set; use the monotonic functions for
// durations.
u64 os_unix_time_ms(void) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (u64)ts.tv_sec * 1000ull + (u64)ts.tv_nsec / 1000000ull;
}

// ---------------------------------------------------------------------------------------------
// Sleeping and waiting

// clock_nanosleep against an absolute monotonic deadline needs no per-thread timer object.
void os_sleep_precise(u64 microseconds) {
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  // The fraction may pass one second and is carried over: 900,000,000 ns plus 200,000 us makes
  // 1,100,000,000, so one second is added and 100,000,000 ns remain.
  u64 ns = (u64)deadline.tv_nsec + (microseconds % 1000000ull) * 1000ull;
  deadline.tv_sec += (time_t)(microseconds / 1000000ull + ns / 1000000000ull);
  deadline.tv_nsec = (long)(ns % 1000000000ull);
  // The deadline is absolute, so resuming after a signal does not lengthen the sleep.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

// sched_yield cannot tell whether another thread ran; success of the call stands in for it.
bool os_yield(void) { return sched_yield() == 0; }

static thread_local u32 t_yield_cost_ns;

// Takes the shortest of eight yields, since a longer one may have run another thread in between.
// The result is capped by OS_YIELD_COST_MAX_NS and kept per thread; it is raised to 1 if it comes
// out as 0, because 0 means not yet measured.
u64 os_yield_cost_ns(void) {
  if (t_yield_cost_ns) return t_yield_cost_ns;
  u64 least = OS_YIELD_COST_MAX_NS;
  for (u32 i = 0; i < 8; i++) {
    const u64 t = os_time_ns();
    sched_yield();
    const u64 d = os_time_ns() - t;
    if (d < least) least = d;
  }
  t_yield_cost_ns = (u32)(least ? least : 1);
  return t_yield_cost_ns;
}

// 1 while this thread's last offer ran another thread.
static thread_local u8 t_offer_shared;

// Yields unless the last offer was too recent, and returns 0 when it did not yield. Otherwise the
// result is 1 plus the time beyond a plain yield: with a cost of 500 ns and 2500 ns taken, 2001.
// now must come from os_time_ns, and *last_offer is updated after a yield.
u64 os_offer_spaced(u64* last_offer, u64 now, bool always) {
  const u64 cost = os_yield_cost_ns();
  // Spacing in multiples of the measured cost limits the time lost to fruitless yields. It is
  // waived when the previous offer ran another thread, as more work may be waiting.
  if (!always && !t_offer_shared && os_elapsed_ns(now, *last_offer) < OS_OFFER_SPACING * cost) return 0;
  sched_yield();
  *last_offer = os_time_ns();
  const u64 took = os_elapsed_ns(*last_offer, now);
  const u64 beyond = took > cost ? took - cost : 0;
  t_offer_shared = beyond >= OS_OFFER_SHARED_NS ? 1 : 0;
  return 1 + beyond;
}

// The kernel compares the value again before sleeping, so a change made after the caller's own
// check is not missed. The private form works within one process, and the timeout is relative.
static inline long futex_wait(volatile u32* address, u32 expected, const timespec* timeout) {
  return syscall(SYS_futex, (u32*)address, FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
}

// May return while the value is still the expected one, for instance after a signal, so callers
// must test again in a loop.
void os_wait_on_address(volatile u32* address, u32 expected) {
  if (__atomic_load_n(address, __ATOMIC_ACQUIRE) == expected) futex_wait(address, expected, nullptr);
}

// The futex takes the remaining time exactly, so no rounding to milliseconds is needed.
bool os_wait_on_address_timeout(volatile u32* address, u32 expected, u64 timeout_us) {
  u64 start = os_time_ns();
  while (__atomic_load_n(address, __ATOMIC_ACQUIRE) == expected) {
    f64 elapsed_us = (f64)os_elapsed_ns(os_time_ns(), start) * 1e-3;
    if ((f64)timeout_us <= elapsed_us) return false;
    // After 400 us of a 1000 us timeout, 600,001 ns remain. The extra nanosecond keeps the wait
    // from being rounded down to zero.
    u64 remaining_ns = (u64)(((f64)timeout_us - elapsed_us) * 1e3) + 1;
    timespec ts;
    ts.tv_sec = (time_t)(remaining_ns / 1000000000ull);
    ts.tv_nsec = (long)(remaining_ns % 1000000000ull);
    futex_wait(address, expected, &ts);
  }
  return true;
}

// Change the value before calling this; a waiter that still finds the expected value goes back to
// sleep.
void os_wake_address_all(volatile u32* address) {
  syscall(SYS_futex, (u32*)address, FUTEX_WAKE_PRIVATE, 0x7fffffff, nullptr, nullptr, 0);
}

// ---------------------------------------------------------------------------------------------
// Pool of OS objects

static OsEntity g_pool[OS_ENTITY_POOL_SIZE];
static u32 g_pool_handed_out;
static u32 g_pool_live;
static OsEntity* g_pool_free;
static pthread_mutex_t g_pool_lock = PTHREAD_MUTEX_INITIALIZER;

void os_entity_pool_lock(void) { pthread_mutex_lock(&g_pool_lock); }
void os_entity_pool_unlock(void) { pthread_mutex_unlock(&g_pool_lock); }

// Reuses a freed slot first, then takes a fresh one from the array; null when both run out. The
// slot comes back zeroed, so creators set just the fields that differ from zero.
OsEntity* os_entity_new(u32 kind) {
  pthread_mutex_lock(&g_pool_lock);
  OsEntity* e = g_pool_free;
  if (e) {
    g_pool_free = e->next;
  } else if (g_pool_handed_out < OS_ENTITY_POOL_SIZE) {
    e = &g_pool[g_pool_handed_out++];
  }
  if (e) {
    memset((void*)e, 0, sizeof(*e));
    g_pool_live++;
  }
  pthread_mutex_unlock(&g_pool_lock);
  if (e) e->kind = kind;
  return e;
}

// The slot may be handed out again as soon as the lock is dropped, so the caller must have
// finished with the object and its pthread parts.
void os_entity_free(OsEntity* e) {
  if (!e) return;
  QX_ASSERTF(e->kind != OS_ENTITY_FREE, "os entity released twice");
  pthread_mutex_lock(&g_pool_lock);
  e->kind = OS_ENTITY_FREE;
  e->next = g_pool_free;
  g_pool_free = e;
  g_pool_live--;
  pthread_mutex_unlock(&g_pool_lock);
}

u32 os_entity_live_count(void) {
  pthread_mutex_lock(&g_pool_lock);
  u32 n = g_pool_live;
  pthread_mutex_unlock(&g_pool_lock);
  return n;
}

// ---------------------------------------------------------------------------------------------
// Threads

struct OsThread {
  // next and kind come first because the pool writes them through an OsEntity pointer; the mutex
  // and semaphore structs below keep the same order.
  OsEntity* next;
  u32 kind;
  u32 refs;
  volatile u32 done;  // raised (and woken) when the routine has returned
  pthread_t handle;
  OsThreadRoutine routine;
  void* user;
};
static_assert(sizeof(OsThread) <= OS_ENTITY_SLOT_SIZE, "thread fits a pool slot");

// Whoever drops the last reference frees the slot, be it the thread itself or the holder of the
// handle.
static void os_thread_drop_ref(OsThread* t) {
  if (__atomic_sub_fetch(&t->refs, 1, __ATOMIC_ACQ_REL) == 0) os_entity_free((OsEntity*)t);
}

static void* os_thread_trampoline(void* arg) {
  OsThread* t = (OsThread*)arg;
  t->routine(t->user);
  __atomic_store_n(&t->done, 1u, __ATOMIC_RELEASE);
  // A joiner may already have returned by now; the thread's own reference keeps t valid for this
  // wake.
  os_wake_address_all(&t->done);
  os_thread_drop_ref(t);
  return nullptr;
}

OsThread* os_thread_start(OsThreadRoutine routine, void* user) {
  OsThread* t = (OsThread*)os_entity_new(OS_ENTITY_THREAD);
  if (!t) return nullptr;
  t->routine = routine;
  t->user = user;
  // One reference for the running thread, one for the returned handle. It is set before
  // pthread_create because the thread may finish before that call returns.
  t->refs = 2;
  if (pthread_create(&t->handle, nullptr, os_thread_trampoline, t) != 0) {
    // No thread exists to drop its reference, so the slot is freed directly.
    os_entity_free((OsEntity*)t);
    return nullptr;
  }
  return t;
}

// A timeout of 0 waits without limit. On time-out the handle stays valid and can be joined again;
// after true it must not be used.
bool os_thread_join(OsThread* t, u64 timeout_us) {
  if (!t) return false;
  if (timeout_us == 0) {
    while (!__atomic_load_n(&t->done, __ATOMIC_ACQUIRE)) os_wait_on_address(&t->done, 0);
  } else if (!os_wait_on_address_timeout(&t->done, 0, timeout_us)) {
    return false;
  }
  // The routine has returned by this point, so this wait is short; it lets the system reclaim the
  // thread.
  pthread_join(t->handle, nullptr);
  os_thread_drop_ref(t);
  return true;
}

// For a handle that will not be joined. Give up each handle once, by this or by a successful join.
void os_thread_release(OsThread* t) {
  if (!t) return;
  pthread_detach(t->handle);
  os_thread_drop_ref(t);
}

void os_thread_set_name(OsThread* t, const char* name) {
  if (!t || !name || !t->handle) return;
  char cut[OS_THREAD_NAME_MAX + 1];
  // Looks one byte past the limit, to tell a name that just fits from one that must be cut. With
  // 14 ASCII bytes and a two-byte character, the cut moves back from 15 to 14 and drops that
  // character whole.
  u32 n = (u32)strnlen(name, OS_THREAD_NAME_MAX + 1);
  if (n > OS_THREAD_NAME_MAX) {
    n = OS_THREAD_NAME_MAX;
    // Do not split a UTF-8 character: back up while the first dropped byte continues one.
    while (n > 0 && ((u8)name[n] & 0xC0) == 0x80) n--;
  }
  memcpy(cut, name, n);
  cut[n] = 0;
  pthread_setname_np(t->handle, cut);
}

// On Linux a thread id here changes that thread alone. Level 1 asks for nice -1, which usually
// needs a privilege; a refusal gives false.
bool os_thread_set_priority(i32 level) {
  int nice_value = level == 1 ? -1 : 0;
  return setpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid), nice_value) == 0;
}

// Kept per thread after the first ask (a system call each time showed in per-frame checks); a
// forked child forgets it, since its one thread has an id of its own.
static thread_local u64 t_thread_id;
static void os_forget_thread_id(void) { t_thread_id = 0; }
static void os_thread_id_once(void) { pthread_atfork(nullptr, nullptr, os_forget_thread_id); }

u64 os_current_thread_id(void) {
  if (!t_thread_id) {
    // Each thread comes here on its first ask, but the fork handler must be registered once for
    // the process.
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, os_thread_id_once);
    t_thread_id = (u64)syscall(SYS_gettid);
  }
  return t_thread_id;
}

// ---------------------------------------------------------------------------------------------
// Locks

struct OsMutex {
  OsEntity* next;
  u32 kind;
  pthread_mutex_t mutex;
};
static_assert(sizeof(OsMutex) <= OS_ENTITY_SLOT_SIZE, "mutex fits a pool slot");

struct OsSemaphore {
  OsEntity* next;
  u32 kind;
  i32 count;
  pthread_mutex_t mutex;
  pthread_cond_t cond;
};
static_assert(sizeof(OsSemaphore) <= OS_ENTITY_SLOT_SIZE, "semaphore fits a pool slot");

struct OsCond {
  pthread_cond_t cond;
};

OsMutex* os_mutex_create(void) {
  OsMutex* m = (OsMutex*)os_entity_new(OS_ENTITY_MUTEX);
  if (!m) return nullptr;
  // Recursive on the same thread, as a critical section is.
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&m->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  return m;
}

void os_mutex_lock(OsMutex* m) {
  if (m) pthread_mutex_lock(&m->mutex);
}

void os_mutex_unlock(OsMutex* m) {
  if (m) pthread_mutex_unlock(&m->mutex);
}

void os_mutex_destroy(OsMutex* m) {
  if (!m) return;
  // Destroyed before the slot is released, since another thread could receive the slot at once. No
  // thread may hold or wait for the lock.
  pthread_mutex_destroy(&m->mutex);
  os_entity_free((OsEntity*)m);
}

// The default clock of a condition is the wall clock; os_cond_wait computes its deadline on the
// monotonic one, and the two must match.
static void cond_init_monotonic(pthread_cond_t* cond) {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(cond, &attr);
  pthread_condattr_destroy(&attr);
}

OsSemaphore* os_semaphore_create(i32 initial_count) {
  OsSemaphore* s = (OsSemaphore*)os_entity_new(OS_ENTITY_SEMAPHORE);
  if (!s) return nullptr;
  s->count = initial_count;
  pthread_mutex_init(&s->mutex, nullptr);
  cond_init_monotonic(&s->cond);
  return s;
}

// Adds one unit and wakes one waiter. The count is kept, so a post made before the wait is not
// lost.
void os_semaphore_post(OsSemaphore* s) {
  if (!s) return;
  pthread_mutex_lock(&s->mutex);
  s->count++;
  pthread_mutex_unlock(&s->mutex);
  pthread_cond_signal(&s->cond);
}

void os_semaphore_wait(OsSemaphore* s) {
  if (!s) return;
  pthread_mutex_lock(&s->mutex);
  while (s->count <= 0) pthread_cond_wait(&s->cond, &s->mutex);
  s->count--;
  pthread_mutex_unlock(&s->mutex);
}

OsCond* os_cond_create(void) {
  // Takes a mapping of its own instead of a pool slot, so os_cond_destroy gives it back through
  // os_mem_free.
  OsCond* c = (OsCond*)os_mem_alloc(sizeof(OsCond));
  if (!c) return nullptr;
  cond_init_monotonic(&c->cond);
  return c;
}

void os_cond_destroy(OsCond* c) {
  if (!c) return;
  pthread_cond_destroy(&c->cond);
  os_mem_free(c, sizeof(OsCond));
}

void os_cond_signal(OsCond* c) {
  if (c) pthread_cond_signal(&c->cond);
}

void os_cond_broadcast(OsCond* c) {
  if (c) pthread_cond_broadcast(&c->cond);
}

// The caller holds m exactly once: it is recursive, and a second hold would keep it locked during
// the wait. True can also come from a spurious wake-up, so test the condition again in a loop;
// false means time-out, error or a null argument.
bool os_cond_wait(OsCond* c, OsMutex* m, u64 timeout_us) {
  if (!c || !m) return false;
  if (timeout_us == 0) return pthread_cond_wait(&c->cond, &m->mutex) == 0;
  // Whole milliseconds, rounded up: truncating would turn a sub-millisecond timeout into a
  // zero wait and make a caller that waits in a loop spin on the processor.
  u64 ms = (timeout_us + 999) / 1000;
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  // A timeout of 1500 us has become 2 ms here; a sum past one second is carried into tv_sec below.
  u64 ns = (u64)deadline.tv_nsec + (ms % 1000) * 1000000ull;
  deadline.tv_sec += (time_t)(ms / 1000 + ns / 1000000000ull);
  deadline.tv_nsec = (long)(ns % 1000000000ull);
  return pthread_cond_timedwait(&c->cond, &m->mutex, &deadline) == 0;
}

// ---------------------------------------------------------------------------------------------
// Console control path
//
// SIGINT stands for Control-C and SIGTERM for a close request. The routine runs in the signal
// handler, so the engine's handler must only do async-signal-safe work (set a flag).

static OsConsoleCtrlHandler volatile g_console_handler;

bool os_console_ctrl_dispatch(u32 event) {
  OsConsoleCtrlHandler handler = __atomic_load_n(&g_console_handler, __ATOMIC_ACQUIRE);
  if (!handler) return false;
  // Other events are turned down even with a handler set, so the close event of SIGTERM goes on to
  // the default action.
  if (event != OS_CTRL_C_EVENT && event != OS_CTRL_BREAK_EVENT) return false;
  handler(event);
  return true;
}

static void os_console_signal(int sig) {
  u32 event = sig == SIGINT ? OS_CTRL_C_EVENT : OS_CTRL_CLOSE_EVENT;
  if (os_console_ctrl_dispatch(event)) return;
  // Not handled: the system's default action runs.
  signal(sig, SIG_DFL);
  // The signal is blocked while its handler runs, so the raised one is delivered on return, when
  // the default action is already in place.
  raise(sig);
}

bool os_set_console_ctrl_handler(OsConsoleCtrlHandler handler) {
  // Stored before sigaction, so the first signal caught already finds the handler. Null restores
  // the default action for both signals.
  __atomic_store_n(&g_console_handler, handler, __ATOMIC_RELEASE);
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = handler ? os_console_signal : SIG_DFL;
  sa.sa_flags = SA_RESTART;
  return sigaction(SIGINT, &sa, nullptr) == 0 && sigaction(SIGTERM, &sa, nullptr) == 0;
}

// ---------------------------------------------------------------------------------------------
// Random bytes and the audio pause switch

bool os_random_bytes(void* buffer, u64 size) {
  if (!buffer || size == 0) return false;
  u8* p = (u8*)buffer;
  while (size > 0) {
    // getrandom may give fewer bytes than asked, so the loop goes on behind them. After a failure
    // the buffer may be partly filled and must not be used.
    ssize_t n = getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= (u64)n;
  }
  return true;
}

static OsAudioPauseSwitch g_audio_pause;

OsAudioPauseSwitch* os_audio_pause_switch(void) { return &g_audio_pause; }

void os_set_muted(i32 muted) { __atomic_store_n(&g_audio_pause.muted, muted ? 1u : 0u, __ATOMIC_RELEASE); }

// Does nothing until started is set, whereas os_set_muted takes effect regardless.
void os_set_paused(i32 paused) {
  if (!__atomic_load_n(&g_audio_pause.started, __ATOMIC_ACQUIRE)) return;
  __atomic_exchange_n(&g_audio_pause.paused, paused ? 1u : 0u, __ATOMIC_ACQ_REL);
  if (!paused) {
    // wake is set before the futex call, so a thread about to sleep on 0 sees the new value and
    // does not miss the resume.
    __atomic_store_n(&g_audio_pause.wake, 1u, __ATOMIC_RELEASE);
    os_wake_address_all(&g_audio_pause.wake);
  }
}
