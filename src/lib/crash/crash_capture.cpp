// Crash capture on Linux. The fault handlers run on an alternate signal stack and stay
// async-signal-safe: no allocation and no locks other than the record guard and the text-file
// owner word; files are written with open(2) and write(2). Symbol names and line numbers for the
// plain-text crash file come from a short-lived helper process forked from the handler, which
// reads the debug information with libdw on its own stack; if it does not answer in time the
// frames are printed as module and offset.
#include "lib/crash/crash_capture.h"

#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <linux/futex.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "lib/base/base_format.h"
#include "os/core/os_thread_context.h"
#include "os/system/os_system.h"

// ---------------------------------------------------------------------------------------------
// State

// Fault and trap signals handled as exceptions.
static const int crash_fault_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};

static struct sigaction g_previous[NSIG];  // handlers replaced at installation
static u32 g_installed;
static long g_utc_offset_s;  // local time offset, read at installation (no time-zone lookups at crash time)

// The plain-text file lock: the owning thread id and its depth (re-entered by a nested crash).
static u64 g_text_lock_owner;
// Changed only by the thread that owns the lock, so it needs no atomic access.
static u32 g_text_lock_depth;
// Set once the symbol engine answered for the current addresses.
static u32 g_symbols_ready;

// The text buffers below are shared by all threads, and crash_exception_filter uses them only
// under the text lock. A nested crash of the same thread passes that lock and overwrites them.
static CrashContext g_text_context;  // the exception's context, copied for the text walk
static CrashContext g_text_scratch;
static u64 g_text_frames[CRASH_TEXT_MAX_FRAMES];
static char g_trace_buffer[CRASH_STACK_TRACE_BUFFER_SIZE];
// Holds one text at a time: the header, then the registers, then the saved-path line. Each must be
// written out before the next is built.
static char g_text_buffer[1024];

// Symbol answers: one per address asked, pointing into g_symbol_text.
struct CrashSymbolAnswer {
  u64 address;
  // Not zero-terminated: the text ends at a tab in g_symbol_text, so use name_len. The same holds
  // for file.
  const char* name;
  u32 name_len;
  // Bytes from the start of the symbol to the address.
  u64 displacement;
  const char* file;
  u32 file_len;
  // 0 when the source line is unknown; file is then empty too.
  u32 line;
};
// The helper's raw output. The answers point into it, so the next crash_symbols_load invalidates
// them.
static char g_symbol_text[CRASH_STACK_TRACE_BUFFER_SIZE];
static CrashSymbolAnswer g_symbol_answers[CRASH_TEXT_MAX_FRAMES];
static u32 g_symbol_answer_count;

// Suspension requests: a thread answers the suspension signal by copying its context into the
// request and parking in the handler until it is told to go on.
enum CrashSuspendState : u32 {
  // A slot goes FREE, CLAIMED, PENDING, WRITING, HELD and back to FREE. The requester makes the
  // first two steps and the suspended thread the rest, except that the requester takes a PENDING
  // slot back to FREE on failure or timeout.
  CRASH_SUSPEND_FREE = 0,
  // Reserved, while thread_id and out are still being filled in; the handler ignores it.
  CRASH_SUSPEND_CLAIMED = 1,
  CRASH_SUSPEND_PENDING = 2,
  // The target is copying into out, so the requester can no longer withdraw.
  CRASH_SUSPEND_WRITING = 3,
  CRASH_SUSPEND_HELD = 4,
};
struct CrashThreadHandle {
  // Both state and resume are also futex words, which is why they are plain u32.
  u32 state;
  u32 resume;
  u64 thread_id;
  // Owned by the requester, and must stay valid until the request is answered or has failed.
  CrashContext* out;
};
// At most four threads can be held at once; a further request gets null.
static constexpr u32 CRASH_SUSPEND_SLOTS = 4;
static CrashThreadHandle g_suspend[CRASH_SUSPEND_SLOTS];

// The suspension signal (the lane sampler of the OS layer uses SIGRTMIN + 4).
static int crash_suspend_signal(void) { return SIGRTMIN + 5; }

// ---------------------------------------------------------------------------------------------
// Small async-signal-safe helpers

static u64 crash_gettid(void) { return (u64)syscall(SYS_gettid); }

static void crash_stderr(const char* text, u64 n) {
  while (n > 0) {
    ssize_t w = write(2, text, n);
    // An interrupted write is repeated; any other failure drops the rest of the text, as there is
    // nowhere left to report it.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    text += w;
    n -= (u64)w;
  }
}

static void crash_fd_write(int fd, const char* text, u64 n) {
  // A negative fd makes this a no-op, so the trace can be written without checking whether the
  // crash file opened.
  while (fd >= 0 && n > 0) {
    ssize_t w = write(fd, text, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    text += w;
    n -= (u64)w;
  }
}

static void crash_sleep_ms(u64 ms) {
  struct timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000l};
  // nanosleep stores the remaining time back in ts, so signals do not lengthen the sleep.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

[[noreturn]] static void crash_sleep_forever(void) {
  for (;;) crash_sleep_ms(1000000);
}

static u64 crash_now_ms(void) {
  struct timespec ts;
  // The monotonic clock keeps deadlines correct when the wall clock is changed.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (u64)ts.tv_sec * 1000ull + (u64)ts.tv_nsec / 1000000ull;
}

static void crash_futex_wait(u32* word, u32 value, u64 timeout_ms) {
  struct timespec ts = {(time_t)(timeout_ms / 1000), (long)(timeout_ms % 1000) * 1000000l};
  // Returns at once if the word no longer holds value, and may also wake early or on a signal.
  // Callers therefore reload the word and loop.
  syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, value, &ts, nullptr, 0);
}

static void crash_futex_wake(u32* word) { syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 0x7fffffff, nullptr, nullptr, 0); }

static void sb_append_hex(StringBuilder* sb, u64 value) {
  char digits[16];
  u32 n = 0;
  // Digits are filled from the right. The body runs at least once, so zero prints as "0"; 16
  // digits cover the full 64 bits.
  do {
    digits[15 - n++] = "0123456789abcdef"[value & 15];
    value >>= 4;
  } while (value);
  sb_append(sb, digits + 16 - n, n);
}

static void sb_append_dec(StringBuilder* sb, u64 value) {
  // 20 digits hold the largest u64.
  char digits[20];
  u32 n = 0;
  do {
    digits[19 - n++] = (char)('0' + value % 10);
    value /= 10;
  } while (value);
  sb_append(sb, digits + 20 - n, n);
}

static void sb_append_2(StringBuilder* sb, u32 v) {
  // Prints the last two digits only: 7 gives "07", and 123 would give "23".
  char d[2] = {(char)('0' + v / 10 % 10), (char)('0' + v % 10)};
  sb_append(sb, d, 2);
}

// Local date and time now (the offset read at installation; no time-zone lookups here).
static void crash_local_time(DateTime* out) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  i64 t = (i64)ts.tv_sec + g_utc_offset_s;
  // Division that rounds down, so times before 1970 still get a second of day from 0 to 86399: t =
  // -1 gives day -1 and second 86399.
  i64 days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  i64 secs = t - days * 86400;
  // Civil date from days since 1970-01-01.
  days += 719468;
  // An era is 400 years, or 146097 days, after which the calendar repeats. Counting starts at 1
  // March of year 0, which puts the leap day at the end of a year.
  i64 era = (days >= 0 ? days : days - 146096) / 146097;
  u32 doe = (u32)(days - era * 146097);
  // Removes the leap days before dividing by 365. For 1970-01-01 doe is 135080, yoe 369 and doy
  // 306.
  u32 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  u32 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month counted from March. With doy 306 mp is 10, so d is 1, m is 1, and the year moves on by
  // one to 369 + 1600 + 1 = 1970.
  u32 mp = (5 * doy + 2) / 153;
  u32 d = doy - (153 * mp + 2) / 5 + 1;
  u32 m = mp < 10 ? mp + 3 : mp - 9;
  out->year = (u32)((i64)yoe + era * 400 + (m <= 2 ? 1 : 0));
  out->month = m;
  out->day = d;
  out->hour = (u32)(secs / 3600);
  out->minute = (u32)(secs / 60 % 60);
  out->second = (u32)(secs % 60);
}

// ---------------------------------------------------------------------------------------------
// Names

const char* crash_exception_name(u32 code) {
  // These names go into the machine-readable record. Codes without a case, such as the single step
  // and the floating-point ones, come out as plain "EXCEPTION".
  switch (code) {
    case 0x80000002u: return "EXCEPTION_DATATYPE_MISALIGNMENT";
    case 0x80000003u: return "EXCEPTION_BREAKPOINT";
    case 0xC0000005u: return "EXCEPTION_ACCESS_VIOLATION";
    case 0xC0000006u: return "EXCEPTION_IN_PAGE_ERROR";
    case 0xC000001Du: return "EXCEPTION_ILLEGAL_INSTRUCTION";
    case 0xC000008Cu: return "EXCEPTION_ARRAY_BOUNDS_EXCEEDED";
    case 0xC0000094u: return "EXCEPTION_INT_DIVIDE_BY_ZERO";
    case 0xC0000096u: return "EXCEPTION_PRIV_INSTRUCTION";
    case 0xC00000FDu: return "EXCEPTION_STACK_OVERFLOW";
    case 0xC0000374u: return "STATUS_HEAP_CORRUPTION";
    case 0xC0000409u: return "STATUS_STACK_BUFFER_OVERRUN";
    default: return "EXCEPTION";
  }
}

const char* crash_exception_short_name(u32 code) {
  // Used for the text header. The set differs from the table above, so a new code has to be
  // considered in both.
  switch (code) {
    case 0x80000002u: return "DATATYPE_MISALIGNMENT";
    case 0x80000003u: return "BREAKPOINT";
    case 0x80000004u: return "SINGLE_STEP";
    case 0xC0000005u: return "ACCESS_VIOLATION";
    case 0xC0000006u: return "IN_PAGE_ERROR";
    case 0xC000001Du: return "ILLEGAL_INSTRUCTION";
    case 0xC0000025u: return "NONCONTINUABLE_EXCEPTION";
    case 0xC0000026u: return "INVALID_DISPOSITION";
    case 0xC000008Cu: return "ARRAY_BOUNDS_EXCEEDED";
    case 0xC000008Du: return "FLT_DENORMAL_OPERAND";
    case 0xC000008Eu: return "FLT_DIVIDE_BY_ZERO";
    case 0xC000008Fu: return "FLT_INEXACT_RESULT";
    case 0xC0000090u: return "FLT_INVALID_OPERATION";
    case 0xC0000091u: return "FLT_OVERFLOW";
    case 0xC0000092u: return "FLT_STACK_CHECK";
    case 0xC0000093u: return "FLT_UNDERFLOW";
    case 0xC0000094u: return "INT_DIVIDE_BY_ZERO";
    case 0xC0000095u: return "INT_OVERFLOW";
    case 0xC0000096u: return "PRIV_INSTRUCTION";
    case 0xC00000FDu: return "STACK_OVERFLOW";
    default: return "UNKNOWN_EXCEPTION";
  }
}

bool crash_exception_from_signal(i32 sig, const siginfo_t* info, const ucontext_t* uc, CrashExceptionPointers* out) {
  *out = CrashExceptionPointers{};
  // The structure only points at info and uc, which live in the signal frame, so it must not
  // outlive the handler.
  out->signal = sig;
  out->info = info;
  out->context = uc;
  const greg_t* regs = uc->uc_mcontext.gregs;
  u64 rip = (u64)regs[REG_RIP], rsp = (u64)regs[REG_RSP];
  out->address = rip;
  i32 si_code = info ? info->si_code : SI_USER;
  bool from_kernel = si_code > 0;  // a real fault, not a signal sent by a process
  // For a signal sent by a process si_addr has no meaning, so the data address becomes 0.
  u64 data = from_kernel && info ? (u64)(uintptr_t)info->si_addr : 0;
  switch (sig) {
    case SIGSEGV: {
      // Replaced below by a stack overflow when an unmapped or protected address lies between 64
      // KiB under rsp and 256 bytes above it. A null access is far from rsp and stays an access
      // violation. The parameters are kept in both cases.
      out->code = CRASH_EXC_ACCESS_VIOLATION;
      out->param_count = 2;
      u64 err = (u64)regs[REG_ERR];
      // The page-fault error code: bit 1 = write, bit 4 = instruction fetch.
      out->params[0] = (err & 0x10) ? CRASH_ACCESS_EXECUTE : (err & 0x2) ? CRASH_ACCESS_WRITE : CRASH_ACCESS_READ;
      // A general-protection fault (SI_KERNEL) carries no address: the nearest meaning is all bits.
      out->params[1] = si_code == SI_KERNEL ? ~0ull : data;
      // A fault just below (or at) the stack pointer is the stack running out.
      if ((si_code == SEGV_MAPERR || si_code == SEGV_ACCERR) && data + 65536 >= rsp && data <= rsp + 256)
        out->code = CRASH_EXC_STACK_OVERFLOW;
      return true;
    }
    case SIGBUS:
      out->code = si_code == BUS_ADRALN ? CRASH_EXC_DATATYPE_MISALIGNMENT : CRASH_EXC_IN_PAGE_ERROR;
      return true;
    case SIGILL:
      out->code = (si_code == ILL_PRVOPC || si_code == ILL_PRVREG) ? CRASH_EXC_PRIV_INSTRUCTION
                                                                   : CRASH_EXC_ILLEGAL_INSTRUCTION;
      return true;
    case SIGFPE:
      switch (si_code) {
        case FPE_INTDIV: out->code = CRASH_EXC_INT_DIVIDE_BY_ZERO; break;
        case FPE_INTOVF: out->code = CRASH_EXC_INT_OVERFLOW; break;
        case FPE_FLTDIV: out->code = CRASH_EXC_FLT_DIVIDE_BY_ZERO; break;
        case FPE_FLTOVF: out->code = CRASH_EXC_FLT_OVERFLOW; break;
        case FPE_FLTUND: out->code = CRASH_EXC_FLT_UNDERFLOW; break;
        case FPE_FLTRES: out->code = CRASH_EXC_FLT_INEXACT_RESULT; break;
        case FPE_FLTSUB: out->code = CRASH_EXC_ARRAY_BOUNDS_EXCEEDED; break;
        // Also covers a SIGFPE sent by a process, whose si_code matches none of the cases.
        default: out->code = CRASH_EXC_FLT_INVALID_OPERATION; break;
      }
      return true;
    case SIGTRAP: {
      out->code = si_code == TRAP_TRACE ? CRASH_EXC_SINGLE_STEP : CRASH_EXC_BREAKPOINT;
      // After int3 the instruction pointer is past the trap byte; the breakpoint is the byte itself.
      u8 byte = 0;
      // The byte is fetched through crash_read_memory because rip may point anywhere. Without a
      // 0xCC there, as with a SIGTRAP sent from outside, the address stays at rip.
      if (out->code == CRASH_EXC_BREAKPOINT && rip && crash_read_memory(rip - 1, &byte, 1) && byte == 0xCC)
        out->address = rip - 1;
      return true;
    }
    default: return false;
  }
}

// ---------------------------------------------------------------------------------------------
// Guard and lanes

i32 crash_lane_of_thread(u64 thread_id) {
  // Zero is refused so that it cannot match a slot whose thread_id is 0.
  if (!thread_id) return -1;
  for (u32 i = 0; i < QX_MAX_LANES; i++) {
    if (__atomic_load_n(&tctx_lane_slot(i)->thread_id, __ATOMIC_ACQUIRE) == thread_id) return (i32)i;
  }
  return -1;
}

// True when the calling thread now holds the guard; false when it already held it (a crash
// inside the crash handling). Another holder means this thread sleeps until the process ends.
static bool crash_guard_take(u64 self) {
  u64 expected = 0;
  CrashWriter* w = crash_writer();
  if (__atomic_compare_exchange_n(&w->guard, &expected, self, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return true;
  // The failed exchange left the holder's id in expected. Sleeping here would deadlock the thread
  // against itself, so a nested crash skips the record instead.
  if (expected == self) return false;
  crash_sleep_forever();
}

static void crash_text_lock(u64 self) {
  for (;;) {
    u64 expected = 0;
    // Polls with a short sleep instead of waiting on a futex. A nested crash in the owning thread
    // gets through and only raises the depth, so each lock needs its own unlock.
    if (__atomic_compare_exchange_n(&g_text_lock_owner, &expected, self, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE) ||
        expected == self) {
      g_text_lock_depth++;
      return;
    }
    crash_sleep_ms(1);
  }
}

static void crash_text_unlock(void) {
  // The depth reaches zero before the owner is cleared, so the next owner starts counting from
  // zero.
  if (--g_text_lock_depth == 0) __atomic_store_n(&g_text_lock_owner, 0ull, __ATOMIC_RELEASE);
}

// ---------------------------------------------------------------------------------------------
// Capture paths

// Captures the calling function's own registers (getcontext leaves the flags out). A macro, so
// the captured frame is the caller's and stays alive while the record walks it.
#define crash_capture_self(out)                                                   \
  do {                                                                            \
    CrashContext* captured_ = (out);                                              \
    getcontext(&captured_->uc);                                                   \
    captured_->uc.uc_mcontext.fpregs = &captured_->uc.__fpregs_mem;               \
    u64 flags_;                                                                   \
    __asm__ volatile("pushfq\n\tpopq %0" : "=r"(flags_));                       \
    captured_->uc.uc_mcontext.gregs[REG_EFL] = (greg_t)flags_;                    \
  } while (0)

void crash_capture_exception(const CrashExceptionPointers* e) {
  u64 self = crash_gettid();
  // The guard is not released after the record. A later crash in another thread sleeps, and a
  // second one in this thread returns here without overwriting the first record.
  if (!crash_guard_take(self)) return;
  CrashWriter* w = crash_writer();
  u64 fault = e->address;
  // An access violation reports the data address it touched. Every other code, stack overflow
  // included, reports the instruction address.
  if (e->code == CRASH_EXC_ACCESS_VIOLATION && e->param_count >= 2) fault = e->params[1];
  const CrashContext* context = nullptr;
  if (e->context) {
    // The record works from the writer's own copy, not from the context in the signal frame.
    crash_context_copy(&w->captured, e->context);
    context = &w->captured;
  }
  u32 frames = 0;
  crash_record_write(e->code, crash_exception_name(e->code), fault, context, self, crash_lane_of_thread(self), &frames);
}

void crash_on_sigabrt(int) {
  int saved_errno = errno;
  u64 self = crash_gettid();
  if (crash_guard_take(self)) {
    CrashWriter* w = crash_writer();
    // This one-argument handler receives no context, so the walk starts at its own frame and
    // reaches the aborting code through its callers.
    crash_capture_self(&w->captured);
    u32 frames = 0;
    crash_record_write(CRASH_CODE_ABORT, "SIGABRT", 0, &w->captured, self, crash_lane_of_thread(self), &frames);
  }
  // Returning lets abort() go on to end the process with the default action.
  errno = saved_errno;
}

void crash_watchdog_dump(u64 thread_id) {
  u64 self = crash_gettid();
  if (!crash_guard_take(self)) return;
  CrashWriter* w = crash_writer();
  // Holds the stuck thread so that its stack stands still while the record walks it. This fails
  // for id 0, for the calling thread and for a thread that does not answer in time.
  CrashThreadHandle* held = crash_thread_context(thread_id, &w->captured);
  u64 record_thread = thread_id;
  // The fallback describes the watchdog's own thread, and record_thread changes with it so that
  // the thread id and lane match the stack.
  if (!held) {
    crash_capture_self(&w->captured);
    record_thread = self;
  }
  u32 frames = 0;
  crash_record_write(CRASH_CODE_ABORT, "LANE_WATCHDOG", 0, &w->captured, record_thread,
                     crash_lane_of_thread(record_thread), &frames);
  // Only after the record is written: once resumed, the thread changes the stack being walked.
  if (held) crash_thread_resume(held);
}

void crash_capture_fatal(const char* signal_name, const char* message) {
  u64 self = crash_gettid();
  if (!crash_guard_take(self)) return;
  CrashWriter* w = crash_writer();
  u32 n = 0;
  if (message) {
    // Stops one short of the capacity to leave room for the terminator. Control characters, line
    // breaks included, become spaces, so the message stays on one line.
    for (; n < CRASH_ERROR_CAP - 1 && message[n]; n++) {
      u8 c = (u8)message[n];
      w->error[n] = c < 0x20 ? ' ' : (char)c;
    }
  }
  // Also clears an older message when message is null.
  w->error[n] = 0;
  crash_capture_self(&w->captured);
  u32 frames = 0;
  crash_record_write(0, signal_name, 0, &w->captured, self, crash_lane_of_thread(self), &frames);
  // Unlike the other capture paths this one gives the guard back, so a real fault that follows can
  // still be recorded.
  __atomic_exchange_n(&w->guard, 0ull, __ATOMIC_ACQ_REL);
}

// ---------------------------------------------------------------------------------------------
// Holding another thread

static void crash_suspend_handler(int, siginfo_t*, void* raw) {
  int saved_errno = errno;
  u64 self = crash_gettid();
  for (u32 i = 0; i < CRASH_SUSPEND_SLOTS; i++) {
    CrashThreadHandle* h = &g_suspend[i];
    // The acquire load of PENDING makes the requester's thread_id and out visible. Slots meant for
    // other threads are passed over.
    if (__atomic_load_n(&h->state, __ATOMIC_ACQUIRE) != CRASH_SUSPEND_PENDING || h->thread_id != self) continue;
    u32 expected = CRASH_SUSPEND_PENDING;
    // Decides the race with a requester that is timing out: only one side can move the slot out of
    // PENDING, so out is never written after the request was withdrawn.
    if (!__atomic_compare_exchange_n(&h->state, &expected, (u32)CRASH_SUSPEND_WRITING, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE))
      continue;
    crash_context_copy(h->out, (const ucontext_t*)raw);
    // Published after the copy, so a requester that sees HELD also sees the complete context.
    __atomic_store_n(&h->state, (u32)CRASH_SUSPEND_HELD, __ATOMIC_RELEASE);
    crash_futex_wake(&h->state);
    while (!__atomic_load_n(&h->resume, __ATOMIC_ACQUIRE)) crash_futex_wait(&h->resume, 0, 100);
    // The suspended thread frees the slot itself, after it has seen resume. The requester must not
    // use the handle once it has resumed the thread.
    __atomic_store_n(&h->state, (u32)CRASH_SUSPEND_FREE, __ATOMIC_RELEASE);
  }
  errno = saved_errno;
}

static void crash_install_suspend_handler(void) {
  static u32 installed;
  u32 expected = 0;
  // Called at installation and again before each request; only the first call gets past this line.
  if (!__atomic_compare_exchange_n(&installed, &expected, 1u, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = crash_suspend_handler;
  // SA_RESTART lets most interrupted system calls of the suspended thread continue as if nothing
  // had happened.
  sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  sigaction(crash_suspend_signal(), &sa, nullptr);
}

CrashThreadHandle* crash_thread_context(u64 thread_id, CrashContext* out) {
  // A thread that suspended itself would park in its own handler with nobody left to resume it.
  if (!thread_id || thread_id == crash_gettid() || !out) return nullptr;
  crash_install_suspend_handler();
  CrashThreadHandle* h = nullptr;
  for (u32 i = 0; i < CRASH_SUSPEND_SLOTS && !h; i++) {
    u32 expected = CRASH_SUSPEND_FREE;
    if (__atomic_compare_exchange_n(&g_suspend[i].state, &expected, (u32)CRASH_SUSPEND_CLAIMED, false,
                                    __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
      h = &g_suspend[i];
  }
  if (!h) return nullptr;
  h->thread_id = thread_id;
  h->out = out;
  // Must be cleared before PENDING is published. A 1 left from the slot's last use would let the
  // thread go at once.
  __atomic_store_n(&h->resume, 0u, __ATOMIC_RELEASE);
  __atomic_store_n(&h->state, (u32)CRASH_SUSPEND_PENDING, __ATOMIC_RELEASE);
  // Fails when the thread has already ended, for example; the slot is then given back.
  if (syscall(SYS_tgkill, (long)getpid(), (long)thread_id, crash_suspend_signal()) != 0) {
    __atomic_store_n(&h->state, (u32)CRASH_SUSPEND_FREE, __ATOMIC_RELEASE);
    return nullptr;
  }
  u64 deadline = crash_now_ms() + CRASH_SUSPEND_TIMEOUT_MS;
  for (;;) {
    u32 state = __atomic_load_n(&h->state, __ATOMIC_ACQUIRE);
    // The caller now owes a crash_thread_resume, or the thread stays parked for good.
    if (state == CRASH_SUSPEND_HELD) return h;
    u64 now = crash_now_ms();
    // Only an unanswered request can time out. In WRITING the thread is using out, so the wait
    // continues past the deadline.
    if (state == CRASH_SUSPEND_PENDING && now >= deadline) {
      u32 expected = CRASH_SUSPEND_PENDING;
      if (__atomic_compare_exchange_n(&h->state, &expected, (u32)CRASH_SUSPEND_FREE, false, __ATOMIC_ACQ_REL,
                                      __ATOMIC_ACQUIRE))
        return nullptr;  // the thread never answered; a late signal finds nothing to do
      // The exchange failed, so the thread has just started to answer; go round again and wait for
      // HELD.
      continue;
    }
    crash_futex_wait(&h->state, state, state == CRASH_SUSPEND_PENDING ? deadline - now : 10);
  }
}

void crash_thread_resume(CrashThreadHandle* handle) {
  if (!handle) return;
  __atomic_store_n(&handle->resume, 1u, __ATOMIC_RELEASE);
  crash_futex_wake(&handle->resume);
}

// ---------------------------------------------------------------------------------------------
// Symbol engine: a helper process forked from the handler reads the debug information with
// libdw (which allocates, so it never runs in the crashed process itself) and answers one line
// per address: index, symbol, displacement, file, line, separated by tabs.

static const u64* g_symbolizer_addresses;  // inputs of the helper (its own copy after the fork)
static u32 g_symbolizer_count;
static int g_symbolizer_fd;

static void crash_symbolizer_main(void) {
  static const Dwfl_Callbacks callbacks = {dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo, nullptr, nullptr};
  Dwfl* dwfl = dwfl_begin(&callbacks);
  if (!dwfl) _exit(1);
  // The forked helper has the same mappings as the crashed process, so reporting its own pid makes
  // the crashed addresses resolve.
  if (dwfl_linux_proc_report(dwfl, getpid()) != 0 || dwfl_report_end(dwfl, nullptr, nullptr) != 0) _exit(1);
  char line[2048];
  for (u32 i = 0; i < g_symbolizer_count; i++) {
    u64 address = g_symbolizer_addresses[i];
    Dwfl_Module* module = dwfl_addrmodule(dwfl, (Dwarf_Addr)address);
    const char* name = nullptr;
    GElf_Off offset = 0;
    GElf_Sym sym;
    // offset receives the distance from the symbol's start, sent on as the displacement.
    if (module) name = dwfl_module_addrinfo(module, (GElf_Addr)address, &offset, &sym, nullptr, nullptr, nullptr);
    char* demangled = nullptr;
    if (name) {
      int status = 0;
      // Names that are not mangled C++, such as C functions, fail here and are sent unchanged.
      demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
      if (status == 0 && demangled) name = demangled;
    }
    // Return addresses point past their call: look the line up one byte earlier.
    u64 line_address = (i > 0 && address) ? address - 1 : address;
    const char* file = nullptr;
    int lineno = 0;
    Dwfl_Line* src = module ? dwfl_module_getsrc(module, (Dwarf_Addr)line_address) : nullptr;
    if (src) file = dwfl_lineinfo(src, nullptr, &lineno, nullptr, nullptr, nullptr);
    if (file) {
      const char* slash = strrchr(file, '/');
      if (slash) file = slash + 1;
    }
    StringBuilder sb;
    sb_init(&sb, line, sizeof line);
    sb_append_dec(&sb, i);
    sb_append_char(&sb, '\t');
    if (name) {
      // Tabs and newlines separate fields and lines, so a name must not contain any.
      for (const char* p = name; *p; p++) sb_append_char(&sb, (*p == '\t' || *p == '\n') ? ' ' : *p);
    }
    sb_append_char(&sb, '\t');
    sb_append_hex(&sb, name ? offset : 0);
    sb_append_char(&sb, '\t');
    // File and line are sent together or not at all: an empty field and 0 when either is missing.
    if (file && lineno > 0) sb_append_cstr(&sb, file);
    sb_append_char(&sb, '\t');
    sb_append_dec(&sb, file && lineno > 0 ? (u64)lineno : 0);
    sb_append_char(&sb, '\n');
    // Written line by line, so the answers already sent survive if the helper is stopped or faults
    // later.
    crash_fd_write(g_symbolizer_fd, sb_data(&sb), sb_len(&sb));
    free(demangled);
  }
  // _exit skips the exit handlers and stdio buffers inherited from the crashed process, which must
  // not run or be flushed twice.
  _exit(0);
}

static void crash_symbolizer_entry(void) {
  crash_symbolizer_main();
}

static u64 crash_parse_hex_field(const char* p, u32 n) {
  u64 v = 0;
  for (u32 i = 0; i < n; i++) {
    char c = p[i];
    // Accepts only the lower-case digits that sb_append_hex writes, without checking: "1f" gives 1
    // * 16 + 15 = 31.
    v = (v << 4) | (u64)(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  return v;
}

static u64 crash_parse_dec_field(const char* p, u32 n) {
  u64 v = 0;
  for (u32 i = 0; i < n && p[i] >= '0' && p[i] <= '9'; i++) v = v * 10 + (u64)(p[i] - '0');
  return v;
}

bool crash_symbols_load(const u64* addresses, u32 count) {
  // Old answers are dropped first, so a failure at any later step makes the trace fall back to
  // module and offset.
  g_symbols_ready = 0;
  g_symbol_answer_count = 0;
  if (count > CRASH_TEXT_MAX_FRAMES) count = CRASH_TEXT_MAX_FRAMES;
  if (count == 0) return false;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  // Set before the fork, so the helper finds the inputs in its own copy of memory.
  g_symbolizer_addresses = addresses;
  g_symbolizer_count = count;
  g_symbolizer_fd = fds[1];
  // _Fork runs no pthread_atfork handlers, which makes it usable in a signal handler where fork
  // might block on a lock held by an interrupted thread.
  pid_t child = _Fork();
  if (child < 0) {
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  if (child == 0) {
    // The helper: plain signal defaults (a fault here must not re-enter the capture), then a
    // fresh stack of its own, since the crashed thread may be on its small alternate stack.
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int sig : crash_fault_signals) sigaction(sig, &dfl, nullptr);
    sigaction(SIGABRT, &dfl, nullptr);
    close(fds[0]);
    const u64 stack_size = MB(16);
    void* stack = mmap(nullptr, stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (stack == MAP_FAILED) _exit(1);
    static ucontext_t helper, back;
    getcontext(&helper);
    helper.uc_stack.ss_sp = stack;
    helper.uc_stack.ss_size = stack_size;
    helper.uc_link = &back;
    makecontext(&helper, crash_symbolizer_entry, 0);
    swapcontext(&back, &helper);
    // Reached only if the context switch fails or the helper function returns; the child must
    // never run on into the parent's code below.
    _exit(1);
  }
  // The parent has to drop its copy of the write end, or read would never report the end of the
  // data.
  close(fds[1]);

  // Read the answer until the helper closes its end or the time runs out.
  u32 used = 0;
  u64 deadline = crash_now_ms() + CRASH_SYMBOLIZER_TIMEOUT_MS;
  bool finished = false;
  while (used < sizeof g_symbol_text) {
    u64 now = crash_now_ms();
    // One deadline covers the whole answer, so a helper that trickles out data cannot prolong the
    // wait.
    if (now >= deadline) break;
    struct pollfd pfd = {fds[0], POLLIN, 0};
    int r = poll(&pfd, 1, (int)(deadline - now));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t got = read(fds[0], g_symbol_text + used, sizeof g_symbol_text - used);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // Only end of file counts as finished. A timeout, an error or a full buffer leaves it false.
      finished = got == 0;
      break;
    }
    used += (u32)got;
  }
  close(fds[0]);
  // A helper that is still working must be killed first, or waitpid could block for as long as it
  // hangs.
  if (!finished) kill(child, SIGKILL);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }

  // Parse the complete lines.
  u32 pos = 0;
  while (pos < used && g_symbol_answer_count < count) {
    u32 end = pos;
    while (end < used && g_symbol_text[end] != '\n') end++;
    if (end == used) break;  // a cut last line
    const char* fields[5];
    u32 lens[5];
    u32 f = 0, s = pos;
    for (u32 i = pos; i <= end && f < 5; i++) {
      if (i == end || g_symbol_text[i] == '\t') {
        fields[f] = g_symbol_text + s;
        lens[f] = i - s;
        f++;
        s = i + 1;
      }
    }
    if (f == 5) {
      u32 index = (u32)crash_parse_dec_field(fields[0], lens[0]);
      // The index comes from another process's output, so it is checked before it selects an
      // address.
      if (index < count) {
        CrashSymbolAnswer* a = &g_symbol_answers[g_symbol_answer_count++];
        a->address = addresses[index];
        a->name = fields[1];
        a->name_len = lens[1];
        a->displacement = crash_parse_hex_field(fields[2], lens[2]);
        a->file = fields[3];
        a->file_len = lens[3];
        a->line = (u32)crash_parse_dec_field(fields[4], lens[4]);
      }
    }
    pos = end + 1;
  }
  g_symbols_ready = g_symbol_answer_count > 0;
  return g_symbols_ready != 0;
}

// ---------------------------------------------------------------------------------------------
// Stack-trace text

struct CrashModuleFind {
  // The input of the search; crash_module_find fills in the other fields, and only when a module
  // contains this address.
  u64 address;
  u64 base;
  const char* name;
  bool found;
};

// The program's own path for its module entry (the loader names it ""): the writer's copy, else
// the link /proc/self/exe, read into a static buffer.
static const char* crash_program_path(void) {
  static char path[CRASH_PATH_CAP];
  const char* prepared = crash_writer()->exe_path;
  if (prepared[0]) return prepared;
  if (!path[0]) {
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    // readlink adds no terminator. On failure the path stays empty and the next call tries again.
    path[n > 0 ? n : 0] = 0;
  }
  return path;
}

static int crash_module_find(struct dl_phdr_info* info, size_t, void* user) {
  CrashModuleFind* find = (CrashModuleFind*)user;
  // Lowest segment address of the module, needed because dlpi_addr is only the load bias and not
  // always the base.
  u64 low = ~0ull;
  bool inside = false;
  for (u32 p = 0; p < info->dlpi_phnum; p++) {
    const ElfW(Phdr)* ph = &info->dlpi_phdr[p];
    if (ph->p_type != PT_LOAD) continue;
    if (ph->p_vaddr < low) low = ph->p_vaddr;
    u64 start = info->dlpi_addr + ph->p_vaddr;
    // p_memsz rather than the file size, so zero-filled data counts as part of the module.
    if (find->address >= start && find->address < start + ph->p_memsz) inside = true;
  }
  if (!inside) return 0;
  // For a program linked at 0x400000 the bias is 0 and base becomes 0x400000, so address 0x401136
  // prints as +0x1136.
  find->base = info->dlpi_addr + (low & ~(u64)0xFFF);
  find->name = info->dlpi_name && info->dlpi_name[0] ? info->dlpi_name : crash_program_path();
  find->found = true;
  // A nonzero result ends dl_iterate_phdr.
  return 1;
}

u32 crash_format_stack_trace(char* buffer, u32 capacity, const u64* addresses, u32 count, u32 first) {
  StringBuilder sb;
  sb_init(&sb, buffer, capacity);
  sb_append_cstr(&sb, "\n===== STACK TRACE =====\n");
  // first skips leading addresses, and the printed numbers still start at 0.
  for (u32 i = first; i < count; i++) {
    u64 address = addresses[i];
    sb_append_cstr(&sb, "  [");
    sb_append_dec(&sb, i - first);
    sb_append_cstr(&sb, "] ");
    CrashModuleFind find = {address, 0, nullptr, false};
    dl_iterate_phdr(crash_module_find, &find);
    const char* module = nullptr;
    if (find.found && find.name && find.name[0]) {
      const char* slash = strrchr(find.name, '/');
      module = slash ? slash + 1 : find.name;
    }
    if (!module) {
      // The address lies in no loaded module, as with a jump through a bad pointer, so it is
      // printed as it is.
      sb_append_cstr(&sb, "0x");
      sb_append_hex(&sb, address);
    } else {
      const CrashSymbolAnswer* answer = nullptr;
      if (g_symbols_ready) {
        for (u32 k = 0; k < g_symbol_answer_count; k++) {
          // Answers are matched by address, not by position, because lines may be missing. One
          // without a name is ignored, which leaves the module form.
          if (g_symbol_answers[k].address == address && g_symbol_answers[k].name_len) {
            answer = &g_symbol_answers[k];
            break;
          }
        }
      }
      sb_append_cstr(&sb, module);
      // With an answer a frame reads like "app!main+0x1f (main.cpp:42)", without one like
      // "app+0x1136".
      if (answer) {
        sb_append_char(&sb, '!');
        sb_append(&sb, answer->name, answer->name_len);
        sb_append_cstr(&sb, "+0x");
        sb_append_hex(&sb, answer->displacement);
        if (answer->file_len && answer->line) {
          sb_append_cstr(&sb, " (");
          sb_append(&sb, answer->file, answer->file_len);
          sb_append_char(&sb, ':');
          sb_append_dec(&sb, answer->line);
          sb_append_char(&sb, ')');
        }
      } else {
        sb_append_cstr(&sb, "+0x");
        sb_append_hex(&sb, address - find.base);
      }
    }
    sb_append_char(&sb, '\n');
  }
  sb_append_cstr(&sb, "=======================\n");
  return (u32)sb_len(&sb);
}

// ---------------------------------------------------------------------------------------------
// The unhandled-exception filter

static void crash_call_previous(const CrashExceptionPointers* e) {
  // Keeps the index inside g_previous when e does not come from a signal.
  if (e->signal <= 0 || e->signal >= NSIG) return;
  const struct sigaction* prev = &g_previous[e->signal];
  // The flag tells which member of the handler union is valid. Default and ignored handlers are
  // not called, as they are constants and not functions.
  if (prev->sa_flags & SA_SIGINFO) {
    if (prev->sa_sigaction) prev->sa_sigaction(e->signal, (siginfo_t*)e->info, (void*)e->context);
  } else if (prev->sa_handler != SIG_DFL && prev->sa_handler != SIG_IGN && prev->sa_handler) {
    prev->sa_handler(e->signal);
  }
}

i32 crash_exception_filter(const CrashExceptionPointers* e) {
  // 1. The machine-readable record comes first.
  crash_capture_exception(e);
  // If something below faults, this thread comes through here again: the record is skipped because
  // it already holds the guard, and the text lock lets it in a second time.
  u64 self = crash_gettid();
  crash_text_lock(self);

  // 4. The text file "crashes/crash_<yyyyMMdd_HHmmss>.txt" beside the working folder.
  DateTime now;
  crash_local_time(&now);
  char path[64];
  StringBuilder ps;
  sb_init(&ps, path, sizeof path);
  sb_append_cstr(&ps, "crashes/crash_");
  sb_append_dec(&ps, now.year);
  sb_append_2(&ps, now.month);
  sb_append_2(&ps, now.day);
  sb_append_char(&ps, '_');
  sb_append_2(&ps, now.hour);
  sb_append_2(&ps, now.minute);
  sb_append_2(&ps, now.second);
  sb_append_cstr(&ps, ".txt");
  // The result is ignored because the folder usually exists already; open below decides whether
  // there is a file.
  mkdir("crashes", 0755);
  // Two crashes within the same second share a name, and the later one replaces the earlier text.
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);

  // 5. The header, to standard error.
  StringBuilder hs;
  sb_init(&hs, g_text_buffer, sizeof g_text_buffer);
  sb_append_cstr(&hs, "\n===== FATAL EXCEPTION =====\nException: ");
  sb_append_cstr(&hs, crash_exception_short_name(e->code));
  sb_append_cstr(&hs, " (0x");
  sb_append_hex(&hs, e->code);
  sb_append_cstr(&hs, ")\nAddress: 0x");
  sb_append_hex(&hs, e->address);
  sb_append_char(&hs, '\n');
  if (e->code == CRASH_EXC_ACCESS_VIOLATION && e->param_count >= 2) {
    sb_append_cstr(&hs, "Access violation ");
    sb_append_cstr(&hs, e->params[0] == CRASH_ACCESS_READ ? "reading" : e->params[0] == CRASH_ACCESS_WRITE ? "writing" : "executing");
    sb_append_cstr(&hs, " address: 0x");
    sb_append_hex(&hs, e->params[1]);
    sb_append_char(&hs, '\n');
  }
  // Standard error gets the header before any stack walking, so something is visible even if a
  // later step fails.
  crash_stderr(sb_data(&hs), sb_len(&hs));

  // 6. The file's first lines.
  if (fd >= 0) {
    char stamp[64];
    StringBuilder ts;
    sb_init(&ts, stamp, sizeof stamp);
    sb_append_cstr(&ts, "Crash dump generated at ");
    sb_append_dec(&ts, now.year);
    sb_append_char(&ts, '-');
    sb_append_2(&ts, now.month);
    sb_append_char(&ts, '-');
    sb_append_2(&ts, now.day);
    sb_append_char(&ts, ' ');
    sb_append_2(&ts, now.hour);
    sb_append_char(&ts, ':');
    sb_append_2(&ts, now.minute);
    sb_append_char(&ts, ':');
    sb_append_2(&ts, now.second);
    sb_append_char(&ts, '\n');
    crash_fd_write(fd, sb_data(&ts), sb_len(&ts));
    // hs still sits in g_text_buffer, so this has to happen before the register text reuses it.
    crash_fd_write(fd, sb_data(&hs), sb_len(&hs));
  }

  // 7-8. The stack from the exception's context, with symbols where the helper found them.
  u32 count = 0;
  if (e->context) {
    crash_context_copy(&g_text_context, e->context);
    count = crash_stack_walk(&g_text_scratch, &g_text_context, g_text_frames, CRASH_TEXT_MAX_FRAMES);
  }
  // The result is not needed: the formatter checks g_symbols_ready itself. With no frames the call
  // still clears old answers.
  crash_symbols_load(g_text_frames, count);
  u32 trace_len = crash_format_stack_trace(g_trace_buffer, sizeof g_trace_buffer, g_text_frames, count, 0);
  crash_stderr(g_trace_buffer, trace_len);
  crash_fd_write(fd, g_trace_buffer, trace_len);

  // 9. Registers, then the file's path.
  if (fd >= 0) {
    StringBuilder rs;
    sb_init(&rs, g_text_buffer, sizeof g_text_buffer);
    sb_append_cstr(&rs, "\nRegisters:\n");
    if (e->context) {
      static const char* const labels[] = {"RAX=", " RBX=", " RCX=", "\n", "RDX=", " RSI=", " RDI=", "\n",
                                           "RIP=", " RSP=", " RBP=", "\n", "R8 =", " R9 =", " R10=", "\n",
                                           "R11=", " R12=", " R13=", "\n", "R14=", " R15=", "\n"};
      // Runs parallel to labels, entry by entry. A -1 marks a label that prints alone, here the
      // line breaks.
      static const int regs[] = {REG_RAX, REG_RBX, REG_RCX, -1, REG_RDX, REG_RSI, REG_RDI, -1,
                                 REG_RIP, REG_RSP, REG_RBP, -1, REG_R8,  REG_R9,  REG_R10, -1,
                                 REG_R11, REG_R12, REG_R13, -1, REG_R14, REG_R15, -1};
      for (u32 i = 0; i < array_count(labels); i++) {
        sb_append_cstr(&rs, labels[i]);
        if (regs[i] >= 0) sb_append_hex(&rs, (u64)e->context->uc_mcontext.gregs[regs[i]]);
      }
    }
    crash_fd_write(fd, sb_data(&rs), sb_len(&rs));
    // Closed before the path is announced, so the file is complete by then.
    close(fd);
    StringBuilder ss;
    sb_init(&ss, g_text_buffer, sizeof g_text_buffer);
    sb_append_cstr(&ss, "\nCrash dump saved to: ");
    sb_append_cstr(&ss, path);
    sb_append_char(&ss, '\n');
    crash_stderr(sb_data(&ss), sb_len(&ss));
  }

  // 10.
  static const char closing[] = "===========================\n";
  crash_stderr(closing, sizeof closing - 1);
  // Released before the earlier handler runs, because that handler may never return.
  crash_text_unlock();
  crash_call_previous(e);
  return 1;
}

// The handler of faults and traps: name the fault, run the filter, then let the signal end the
// process as it would have without us.
static void crash_signal_handler(int sig, siginfo_t* info, void* raw) {
  CrashExceptionPointers e;
  if (crash_exception_from_signal(sig, info, (const ucontext_t*)raw, &e)) crash_exception_filter(&e);
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  // Back to the default action, so the signal sent below ends the process instead of coming back
  // here.
  sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  // The signal may be blocked by the interrupted thread's mask, and then the resend would only
  // stay pending.
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  // Sent to this very thread, so the process ends with the original signal number in its exit
  // status.
  syscall(SYS_tgkill, (long)getpid(), (long)crash_gettid(), sig);
}

// ---------------------------------------------------------------------------------------------
// Installation

void crash_thread_altstack_prepare(void) {
  stack_t current;
  // An alternate stack belongs to one thread, so each thread needs its own call. A stack that is
  // already large enough is kept.
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) && current.ss_size >= CRASH_ALT_STACK_SIZE)
    return;
  void* stack = mmap(nullptr, CRASH_ALT_STACK_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // Without an alternate stack the handlers run on the thread's normal stack, which works except
  // when that stack has overflowed.
  if (stack == MAP_FAILED) return;
  stack_t ss = {};
  ss.ss_sp = stack;
  ss.ss_size = CRASH_ALT_STACK_SIZE;
  if (sigaltstack(&ss, nullptr) != 0) munmap(stack, CRASH_ALT_STACK_SIZE);
}

void crash_hooks_install(void) {
  u32 expected = 0;
  // Only the first call installs. A second pass would save our own handlers in g_previous and make
  // the filter call itself.
  if (!__atomic_compare_exchange_n(&g_installed, &expected, 1u, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return;
  CrashWriter* w = crash_writer();
  // A start value that is already set is kept; otherwise the process start stamp is used, or the
  // performance counter's start if that is 0.
  if (!w->start_counter) w->start_counter = os_process_start_stamp() ? os_process_start_stamp() : os_perf_start();
  time_t t = time(nullptr);
  struct tm local;
  if (localtime_r(&t, &local)) g_utc_offset_s = local.tm_gmtoff;
  crash_thread_altstack_prepare();

  // Let the unwinder set itself up now rather than inside a handler.
  static CrashContext warm, warm_scratch;
  getcontext(&warm.uc);
  warm.uc.uc_mcontext.fpregs = &warm.uc.__fpregs_mem;
  u64 frames[4];
  // The frames are thrown away; only the side effect of a first walk is wanted.
  crash_stack_walk(&warm_scratch, &warm, frames, 4);

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = crash_signal_handler;
  // SA_NODEFER: a fault inside the handling re-enters and finds the guard held by this thread.
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  // The old handlers are kept for crash_call_previous.
  for (int sig : crash_fault_signals) sigaction(sig, &sa, &g_previous[sig]);

  struct sigaction abrt;
  memset(&abrt, 0, sizeof abrt);
  abrt.sa_handler = crash_on_sigabrt;
  abrt.sa_flags = SA_ONSTACK | SA_NODEFER;
  sigemptyset(&abrt.sa_mask);
  sigaction(SIGABRT, &abrt, &g_previous[SIGABRT]);

  // Done now so that a later request for another thread's context finds the signal ready.
  crash_install_suspend_handler();
}

// Installs nothing by itself: it hands the installer to the OS layer.
void crash_capture_register(void) { os_set_crash_hooks_installer(crash_hooks_install); }
