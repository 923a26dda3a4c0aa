// Crash capture: turns the ways a run can die into crash records. Hardware faults and traps
// (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP) arrive on an alternate signal stack, are named with
// the exception codes of the record format and, after the record and the plain-text crash file
// "crashes/crash_<yyyyMMdd_HHmmss>.txt", end the process as they would have. SIGABRT, the lane
// watchdog and fatal engine conditions write records too. One record per process: a guard taken
// by compare-and-swap admits one thread; a crash inside the crash handling writes nothing more.
#pragma once

#include <signal.h>
#include <ucontext.h>

#include "lib/crash/crash_record.h"

// ---------------------------------------------------------------------------------------------
// Records

// Exception codes of the record (the codes other readers of records know).
enum CrashExceptionCode : u32 {
  CRASH_EXC_DATATYPE_MISALIGNMENT = 0x80000002u,
  CRASH_EXC_BREAKPOINT = 0x80000003u,
  CRASH_EXC_SINGLE_STEP = 0x80000004u,
  CRASH_EXC_ACCESS_VIOLATION = 0xC0000005u,
  CRASH_EXC_IN_PAGE_ERROR = 0xC0000006u,
  CRASH_EXC_ILLEGAL_INSTRUCTION = 0xC000001Du,
  CRASH_EXC_ARRAY_BOUNDS_EXCEEDED = 0xC000008Cu,
  CRASH_EXC_FLT_DENORMAL_OPERAND = 0xC000008Du,
  CRASH_EXC_FLT_DIVIDE_BY_ZERO = 0xC000008Eu,
  CRASH_EXC_FLT_INEXACT_RESULT = 0xC000008Fu,
  CRASH_EXC_FLT_INVALID_OPERATION = 0xC0000090u,
  CRASH_EXC_FLT_OVERFLOW = 0xC0000091u,
  CRASH_EXC_FLT_UNDERFLOW = 0xC0000093u,
  CRASH_EXC_INT_DIVIDE_BY_ZERO = 0xC0000094u,
  CRASH_EXC_INT_OVERFLOW = 0xC0000095u,
  CRASH_EXC_PRIV_INSTRUCTION = 0xC0000096u,
  CRASH_EXC_STACK_OVERFLOW = 0xC00000FDu,
};

// Access kinds in params[0] of an access violation.
static constexpr u64 CRASH_ACCESS_READ = 0;
static constexpr u64 CRASH_ACCESS_WRITE = 1;
static constexpr u64 CRASH_ACCESS_EXECUTE = 8;

// Return addresses collected for the plain-text crash file.
static constexpr u32 CRASH_TEXT_MAX_FRAMES = 50;
// Bytes of the fixed buffer the stack-trace block is formatted into.
static constexpr u32 CRASH_STACK_TRACE_BUFFER_SIZE = 65536;
// Bytes of the alternate signal stack each thread gets for the handlers.
static constexpr u64 CRASH_ALT_STACK_SIZE = 65536;
// How long a suspension request waits for the thread to answer, and the symbolizer for its answer.
static constexpr u64 CRASH_SUSPEND_TIMEOUT_MS = 500;
static constexpr u64 CRASH_SYMBOLIZER_TIMEOUT_MS = 10000;

// One exception as the filter sees it: the fault named from the signal and its si_code.
struct CrashExceptionPointers {
  u32 code;                   // CrashExceptionCode
  u64 address;                // the faulting instruction
  u32 param_count;            // 2 for access violations, else 0
  u64 params[2];              // access kind (CRASH_ACCESS_*) and the data address
  const ucontext_t* context;  // the thread's registers at the fault
  i32 signal;                 // the signal behind it, and what the kernel said of it
  const siginfo_t* info;
};

// A thread held by crash_thread_context; give it back with crash_thread_resume.
struct CrashThreadHandle;

// ---------------------------------------------------------------------------------------------
// Installation

// Installs the handlers (faults and traps on the alternate stack, SIGABRT, the suspension signal),
// gives the calling thread an alternate stack when it has none and readies the unwinder. What
// os_init runs through its crash hook. Idempotent.
void crash_hooks_install(void);
// Registers crash_hooks_install as os_init's crash hook (call before os_init).
void crash_capture_register(void);
// Gives the calling thread a CRASH_ALT_STACK_SIZE alternate signal stack when it has none, so a
// stack overflow on that thread still reaches the handler. For every long-lived thread.
void crash_thread_altstack_prepare(void);

// ---------------------------------------------------------------------------------------------
// Capture paths

// The unhandled-exception filter: the record, then the text file and the summary on standard
// error, then the previously installed handler. Returns 1 (the process ends).
i32 crash_exception_filter(const CrashExceptionPointers* exception);
// Writes the crash record of an exception (the filter's first step).
void crash_capture_exception(const CrashExceptionPointers* exception);
// The SIGABRT handler: a record "SIGABRT" with code 0x40000015 for the calling thread; returns.
void crash_on_sigabrt(int signal_number);
// A record "LANE_WATCHDOG" with code 0x40000015 from the stuck thread's context (the calling
// thread's when that cannot be read). The caller aborts afterwards.
void crash_watchdog_dump(u64 thread_id);
// A record with code 0 and the message as its error line, for the calling thread; gives the
// guard back afterwards (a later crash replaces the record under the same id).
void crash_capture_fatal(const char* signal_name, const char* message);

// ---------------------------------------------------------------------------------------------
// Threads, names and the stack-trace text

// Holds another thread of this process (parked in a signal handler) and copies its full register
// context into `out`. Null for id 0, the caller's own id, or a thread that does not answer.
CrashThreadHandle* crash_thread_context(u64 thread_id, CrashContext* out);
// Lets a held thread go on.
void crash_thread_resume(CrashThreadHandle* handle);
// The lane slot (0 to 127) whose native thread id is `thread_id`; -1 when none.
i32 crash_lane_of_thread(u64 thread_id);
// Names a fault: the exception code, address and parameters from the signal, its si_code and the
// registers. False for signals that are not faults or traps.
bool crash_exception_from_signal(i32 signal_number, const siginfo_t* info, const ucontext_t* context,
                                 CrashExceptionPointers* out);
// The record's signal_name for a code ("EXCEPTION" for codes outside the table).
const char* crash_exception_name(u32 code);
// The text file's short name ("UNKNOWN_EXCEPTION" for codes outside the table).
const char* crash_exception_short_name(u32 code);
// Formats the stack-trace block of the text file into `buffer` (cut when it does not fit), from
// address `first` on; returns its length.
u32 crash_format_stack_trace(char* buffer, u32 capacity, const u64* addresses, u32 count, u32 first);
// Starts the symbol engine (a helper process that reads the debug information with libdw) for
// the given addresses; true when it answered. Later crash_format_stack_trace calls use its answers.
bool crash_symbols_load(const u64* addresses, u32 count);
