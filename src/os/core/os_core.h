// The thin OS layer under memory, time and threading: pages, clocks, sleeps and address waits,
// threads, mutexes, semaphores, condition variables, the pool of OS objects, the console control
// path, system random bytes and the audio pause switch. Failures log on channel "os" and are
// reported by the return value.
#pragma once

#include "lib/base/base_types.h"

// ---------------------------------------------------------------------------------------------
// Records

// Slots in the OS-object pool; at most this many objects are alive at once.
static constexpr u32 OS_ENTITY_POOL_SIZE = 1024;
// Bytes of one pool slot (header included); every kind's state must fit.
static constexpr u32 OS_ENTITY_SLOT_SIZE = 512;

enum OsEntityKind : u32 {
  OS_ENTITY_FREE = 0,
  OS_ENTITY_THREAD = 1,
  OS_ENTITY_MUTEX = 2,
  OS_ENTITY_SEMAPHORE = 3,
  OS_ENTITY_FILE_READ = 4,
  OS_ENTITY_HTTP_REQUEST = 5,
  OS_ENTITY_TCP_LISTENER = 7,
  OS_ENTITY_TCP_ACCEPTED = 8,
  OS_ENTITY_WEBSOCKET = 9,
  OS_ENTITY_TCP_CLIENT = 10,
};

// One slot of the OS-object pool. A kind's own record starts with these two fields and follows
// in the same slot: `struct MyKind { OsEntity* next; u32 kind; ...state }`, at most
// OS_ENTITY_SLOT_SIZE bytes (check it with a static_assert next to the record).
struct alignas(16) OsEntity {
  OsEntity* next;  // free-list link while the slot is free
  u32 kind;        // OsEntityKind; 0 = free
  u8 state[OS_ENTITY_SLOT_SIZE - 16];
};
static_assert(sizeof(OsEntity) == OS_ENTITY_SLOT_SIZE, "pool slot size");

// Handles of the objects this layer creates (all live in pool slots, except OsCond).
struct OsThread;     // kind 1: a thread with two references (the running thread and its owner)
struct OsMutex;      // kind 2: a recursive mutual-exclusion lock
struct OsSemaphore;  // kind 3: a counting semaphore
struct OsCond;       // a condition variable in its own committed pages

typedef void (*OsThreadRoutine)(void* user);

// Console control events handed to the console control handler. On Linux SIGINT arrives as
// CTRL_C_EVENT and SIGTERM as CTRL_CLOSE_EVENT (a request to end the process from outside).
enum OsConsoleEvent : u32 {
  OS_CTRL_C_EVENT = 0,
  OS_CTRL_BREAK_EVENT = 1,
  OS_CTRL_CLOSE_EVENT = 2,
  OS_CTRL_LOGOFF_EVENT = 5,
  OS_CTRL_SHUTDOWN_EVENT = 6,
};
typedef void (*OsConsoleCtrlHandler)(u32 event);

// The audio pause switch: owned by the audio output, flipped by the engine host.
struct OsAudioPauseSwitch {
  u32 started;  // set by the audio output once its render thread runs
  u32 paused;   // read atomically by the render thread
  u32 wake;     // futex word: raised and woken on resume (the render thread's wake event)
  u32 muted;    // read atomically by the render thread: output silence while set
};

// ---------------------------------------------------------------------------------------------
// Base set-up

// Once per process: page size, processor count, the monotonic start stamp and the cycle-counter
// calibration. Idempotent and thread-safe; os_init runs it first, the clocks run it on first use.
void os_core_init(void);

// ---------------------------------------------------------------------------------------------
// Pages (sizes in bytes; addresses page-aligned)

// Reserves address space (no access, nothing committed); null on failure.
void* os_mem_reserve(u64 size);
// Commits (makes readable and writable) the pages covering [address, address + size).
bool os_mem_commit(void* address, u64 size);
// Commits in 1 MiB steps until at least `needed` bytes from `base` are committed.
bool os_mem_commit_to(void* base, u64 reserved, u64* committed, u64 needed);
// Gives the pages covering the range back to the system; they read as zero when committed again.
void os_mem_decommit(void* address, u64 size);
// Zeroed reserved-and-committed pages, or null.
void* os_mem_alloc(u64 size);
// Releases a whole reservation made by os_mem_reserve or os_mem_alloc (the size is not used).
void os_mem_free(void* address, u64 size);
u32 os_page_size(void);
u32 os_processor_count(void);
// Always 16,384.
u32 os_open_file_limit(void);

// ---------------------------------------------------------------------------------------------
// Clocks

// Nanoseconds since the cycle-counter start, scaled by the calibrated nanoseconds per cycle.
u64 os_time_ns(void);
// now - then when now > then, else 1 (never 0).
u64 os_elapsed_ns(u64 now, u64 then);
f64 os_ns_to_ms(u64 ns);
f64 os_ns_to_us(u64 ns);
f64 os_u64_to_f64(u64 n);
// Raw ticks of the monotonic performance counter (nanoseconds of CLOCK_MONOTONIC on Linux).
u64 os_perf_counter(void);
// Performance-counter ticks per second.
u64 os_perf_frequency(void);
// Nanoseconds per performance-counter tick.
f64 os_perf_ns_per_tick(void);
// The performance-counter start stamp taken by the base set-up; 0 before it ran.
u64 os_perf_start(void);
// Milliseconds since 1970-01-01 UTC.
u64 os_unix_time_ms(void);
// Nanoseconds per cycle-counter tick found by the calibration.
f64 os_ns_per_cycle(void);

// ---------------------------------------------------------------------------------------------
// Sleeping and waiting

// One pause of a spin-wait loop: tells the processor this thread only waits (x86 `pause`), which
// frees the core for a sibling hardware thread and avoids a pipeline flush when the loop ends.
static inline void os_spin_pause(void) {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield" ::: "memory");
#else
  __asm__ __volatile__("" ::: "memory");
#endif
}
// Sleeps close to `microseconds` (absolute monotonic deadline).
void os_sleep_precise(u64 microseconds);
// Gives the processor to another ready thread.
bool os_yield(void);
// What os_yield costs the calling thread when no other thread takes the processor: the least of
// a few offers, measured on the thread's first call, at most OS_YIELD_COST_MAX_NS. On a virtual
// machine a system call can cost microseconds, so a spin wait spaces its offers by this and takes
// an offer to have run another thread only when it lasted clearly longer.
static constexpr u64 OS_YIELD_COST_MAX_NS = 4000;
u64 os_yield_cost_ns(void);
// A spin wait's offer of its processor, spaced by what an offer costs. While this thread's last
// offer ran another thread (its processor is shared), or when `always` is set, it offers at once;
// otherwise only once OS_OFFER_SPACING offers' costs have passed since *last_offer (the wait's
// start before its first offer), so that where a system call is dear a quiet wait reads its word
// rather than sitting in the kernel, and comes out of it no colder than it need. Returns 0 when it
// made no offer, else 1 + the time the offer took beyond an offer's own cost; from
// OS_OFFER_SHARED_NS beyond it another thread is taken to have run (the thread's processor is
// shared until an offer comes straight back again). `now` is os_time_ns; *last_offer becomes the
// time the offer ended.
static constexpr u64 OS_OFFER_SPACING = 4;
static constexpr u64 OS_OFFER_SHARED_NS = 1000;
u64 os_offer_spaced(u64* last_offer, u64 now, bool always);
// Waits while *address == expected (may return spuriously; callers re-check).
void os_wait_on_address(volatile u32* address, u32 expected);
// True when the word no longer equals `expected`, false when the timeout passed.
bool os_wait_on_address_timeout(volatile u32* address, u32 expected, u64 timeout_us);
// Wakes every waiter on the address.
void os_wake_address_all(volatile u32* address);

// ---------------------------------------------------------------------------------------------
// Threads

// Starts a thread running routine(user); null when the pool is full or creation fails.
OsThread* os_thread_start(OsThreadRoutine routine, void* user);
// True when the thread has ended (the object is then gone); false on timeout or null.
// timeout_us 0 waits forever.
bool os_thread_join(OsThread* thread, u64 timeout_us);
// Gives up the owner's reference without waiting (a detached thread).
void os_thread_release(OsThread* thread);
// Names the thread (cut to 15 bytes on a character boundary, the kernel's limit).
void os_thread_set_name(OsThread* thread, const char* name);
// Level 1: above normal (nice -1); any other value: normal (nice 0). For the calling thread.
bool os_thread_set_priority(i32 level);
// The calling thread's system id.
u64 os_current_thread_id(void);

// ---------------------------------------------------------------------------------------------
// Locks

// A recursive mutex; null when the pool is full.
OsMutex* os_mutex_create(void);
void os_mutex_lock(OsMutex* mutex);
void os_mutex_unlock(OsMutex* mutex);
void os_mutex_destroy(OsMutex* mutex);

OsSemaphore* os_semaphore_create(i32 initial_count);
// count + 1, then wakes one waiter.
void os_semaphore_post(OsSemaphore* semaphore);
// Waits while count <= 0, then count - 1.
void os_semaphore_wait(OsSemaphore* semaphore);

OsCond* os_cond_create(void);
void os_cond_destroy(OsCond* cond);
void os_cond_signal(OsCond* cond);
void os_cond_broadcast(OsCond* cond);
// Waits with `mutex` held. timeout_us 0 waits forever; otherwise whole milliseconds, rounded up
// (so a short timeout still sleeps). True when woken, false on timeout or null arguments.
bool os_cond_wait(OsCond* cond, OsMutex* mutex, u64 timeout_us);

// ---------------------------------------------------------------------------------------------
// Pool of OS objects

// A zeroed slot with `kind` set, or null when OS_ENTITY_POOL_SIZE objects are alive.
OsEntity* os_entity_new(u32 kind);
// Returns the slot; freeing one twice is an assertion. Null does nothing.
void os_entity_free(OsEntity* entity);
// Objects alive now.
u32 os_entity_live_count(void);
// The pool lock (network start-up takes it once besides the pool itself).
void os_entity_pool_lock(void);
void os_entity_pool_unlock(void);

// ---------------------------------------------------------------------------------------------
// Others

// Stores the handler and installs (null: removes) the layer's SIGINT/SIGTERM routine.
bool os_set_console_ctrl_handler(OsConsoleCtrlHandler handler);
// The layer's console routine: passes Control-C and Control-Break to the handler and answers
// true (handled); other events, or no handler, answer false so the default action runs.
bool os_console_ctrl_dispatch(u32 event);
// Fills the buffer from the system generator (getrandom); false for null, size 0 or failure.
bool os_random_bytes(void* buffer, u64 size);
// The process-wide audio pause switch record.
OsAudioPauseSwitch* os_audio_pause_switch(void);
// Pauses (1) or resumes (0) the audio render thread; nothing until audio output has started.
void os_set_paused(i32 paused);
// Mutes (1) or unmutes (0) the audio output; kept for an output that starts later.
void os_set_muted(i32 muted);

// Shared empty bodies for operation slots with nothing to do; they take any argument list:
// `allocator.free = noop_stub;` picks the matching instance from the slot's type.
template <typename... A>
static inline void noop_stub(A...) {}
template <typename R, typename... A>
static inline R zero_stub(A...) { return R(0); }
