// The crash record: one plain-text `.qxcrash` file per crashed process, its writer (which runs
// inside signal handlers and so allocates nothing, formats by hand and writes with write(2)) and
// its reader.
//
// Record lines, in order: "qxcrash 1", id, time_ms, uptime_ms, platform, arch, cpu_level, pid,
// exe, log_file, the session text, error (when set), thread, lane, signal, signal_name, code,
// fault_addr, reg lines (when a context is known), frame lines, module lines, log_tail with its
// raw bytes, "end".
#pragma once

#include <ucontext.h>

#include "lib/base/base_arena.h"

// ---------------------------------------------------------------------------------------------
// Records

static constexpr u32 CRASH_RECORD_VERSION = 1;
static constexpr u32 CRASH_PATH_CAP = 1024;          // folder, program path, record paths
static constexpr u32 CRASH_ID_CAP = 33;              // 32 hex digits and a NUL
static constexpr u32 CRASH_SESSION_TEXT_CAP = 4096;  // bytes of session text kept
static constexpr u32 CRASH_OUT_BUFFER_SIZE = 4096;   // the writer's output buffer
static constexpr u32 CRASH_MAX_FRAMES = 256;
static constexpr u32 CRASH_MAX_MODULES = 2048;
static constexpr u32 CRASH_ERROR_CAP = 1024;
static constexpr u32 CRASH_SIGNAL_NAME_MAX = 64;     // bytes of signal_name written
static constexpr u32 CRASH_MODULE_PATH_MAX = 3071;   // bytes of a module path written
// The code of abort and watchdog records.
static constexpr u32 CRASH_CODE_ABORT = 0x40000015u;

// A thread's full register context: general registers, flags and the floating-point state.
// `uc.uc_mcontext.fpregs` points at `uc.__fpregs_mem` of the same record (crash_context_copy).
struct CrashContext {
  ucontext_t uc;
};

// One of the two session text slots.
struct CrashSessionSlot {
  u32 length;
  char text[CRASH_SESSION_TEXT_CAP];
};

// The process's one crash writer. The ring of recent log output and the session log path that
// records quote live in the log sink (log_ring, log_ring_total, log_ring_wrapped,
// os_log_file_path) and are read from there without locks.
struct CrashWriter {
  i32 armed;                           // atomic; 1 once crash_record_prepare succeeded
  char folder[CRASH_PATH_CAP];         // the pending folder, without trailing separators
  char id[CRASH_ID_CAP];               // 32 lowercase hex digits
  char exe_path[CRASH_PATH_CAP];       // the program's path; empty when unknown
  CrashSessionSlot session[2];         // the session text, double-buffered
  u32 session_index;                   // atomic; the current slot
  u64 guard;                           // atomic; native id of the thread writing a record, 0 = free
  char out[CRASH_OUT_BUFFER_SIZE];     // pending output bytes
  u32 out_used;
  u32 write_failed;                    // set when a write failed or wrote nothing
  u64 frames[CRASH_MAX_FRAMES];        // return addresses of the crashing thread
  char error[CRASH_ERROR_CAP];         // message of the last fatal condition; empty when none
  char tmp_path[CRASH_PATH_CAP];       // "<folder>/<id>.qxcrash.tmp"
  char final_path[CRASH_PATH_CAP];     // "<folder>/<id>.qxcrash"
  char last_path[CRASH_PATH_CAP];      // "<parent of folder>/last.qxcrash"
  i32 file;                            // the open temporary file while writing, else -1
  u64 start_counter;                   // performance-counter value at process start (ns)
  CrashContext scratch;                // copy used while unwinding
  CrashContext captured;               // context captured for abort, watchdog and fatal records
};

// A view of `len` bytes inside the record text.
struct CrashTextView {
  const char* ptr;
  u32 len;
};

struct CrashModule {
  u64 base;
  u64 size;
  CrashTextView id;    // empty when the line says "-"
  CrashTextView path;
};

// What crash_record_parse returns; missing keys leave zeros and empty views.
struct CrashRecordView {
  u32 version;
  CrashTextView id, platform, arch, exe, log_file, app_kind, build_kind, app_version, engine_version, cli_version,
      command, signal_name, error;
  u64 time_ms, uptime_ms, fault_addr, project_hash;
  u32 signal, code;
  i32 lane;  // -1 when absent
  u64* frames;
  u32 frame_count;
  CrashModule* modules;
  u32 module_count;
  CrashTextView log_tail;
  bool complete;  // the "end" line was seen
};

// ---------------------------------------------------------------------------------------------
// The writer

// The process's crash writer record.
CrashWriter* crash_writer(void);

// Arms the writer for `folder` (created with its parents): draws the id, forms the record paths
// and reads the program path. True at once when already armed; false (unarmed) on any failure.
bool crash_record_prepare(const char* folder);
// Draws 16 random bytes into the id as 32 lowercase hex digits; false (id emptied) on failure.
bool crash_make_id(void);
// Stores the session text (at most 4096 bytes; null or empty stores nothing) for later records.
void crash_set_session_text(const char* text, u32 length);
// Writes one record (async-signal-safe). The context may be null (no registers, no frames).
// Reports the frames found through `frame_count` even when the writer is not armed.
void crash_record_write(u32 code, const char* signal_name, u64 fault_addr, const CrashContext* context,
                        u64 thread_id, i32 lane, u32* frame_count);
// Walks a thread's stack from `context` (copied into `scratch`) with the images' unwind data;
// at most `max` return addresses, innermost first. Returns the count.
u32 crash_stack_walk(CrashContext* scratch, const CrashContext* context, u64* addresses, u32 max);
// Copies a context, pointing the copy's floating-point pointer at its own storage.
void crash_context_copy(CrashContext* out, const ucontext_t* from);

// Output routines of the writer (static record, no allocation).
void crash_write_bytes(const char* bytes, u32 n);
void crash_write_flush(void);
void crash_write_dec(u64 value);
// At most 16 digits, zero-padded to `min_digits`.
void crash_write_hex(u64 value, u32 min_digits);
// Copies n bytes of this process's memory with a guarded read; true only when all were copied.
bool crash_read_memory(u64 address, void* out, u64 n);
// Lines 1 to 18 of the record.
void crash_record_header(u32 code, const char* signal_name, u64 fault_addr, u64 thread_id, i32 lane);
void crash_write_registers(const CrashContext* context);
void crash_write_modules(void);

// ---------------------------------------------------------------------------------------------
// The reader

// Parses a record; views point into `text`. False when the first key is not "qxcrash".
bool crash_record_parse(const char* text, u32 length, Allocator* allocator, CrashRecordView* out);
// "0x..." (at least three characters) is hexadecimal, else decimal with an optional '-'.
i64 crash_parse_number(const char* value, u32 len);
