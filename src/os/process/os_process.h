// Child processes with an exact environment, optional standard-stream pipes and an announced
// pipe; non-blocking pipe and standard-input reads; polling and killing whole process trees.
//
// Linux layer: a child is started from an argument vector (never through a shell), in its own
// process group, with a parent-death signal, and inherits exactly its three standard streams and
// the announced pipe. Handles are file descriptors; OS_HANDLE_NONE (-1) is the null handle.
// Failures log on channel "os".
#pragma once

#include "lib/base/base_types.h"

struct Allocator;

// ---------------------------------------------------------------------------------------------
// Records

// A system handle: a file descriptor here; OS_HANDLE_NONE stands for the null handle.
typedef i32 OsHandle;
static constexpr OsHandle OS_HANDLE_NONE = -1;

// Bytes of every pipe this layer creates.
static constexpr u32 OS_PIPE_BUFFER_SIZE = 0x10000;
// How long os_process_kill waits for the killed group's leader to be reaped (ms).
static constexpr u32 OS_PROCESS_KILL_WAIT_MS = 5000;
// Exit code Windows reports for a process that is still running (STILL_ACTIVE).
static constexpr i32 OS_PROCESS_STILL_ACTIVE = 259;

// One environment change: a null value removes the variable.
struct OsEnvPair {
  const char* name;
  const char* value;
};

// What os_process_start_ex starts. All strings UTF-8; a zeroed field means the default.
struct OsProcessDesc {
  const char* command;          // whole command line, program first (quoted with the Windows
                                // rules: "a b" groups, \" is a quote); ignored when argv is set
  const char* const* argv;      // optional argument vector (program first); used as given
  u32 argc;                     // entries of argv
  const char* cwd;              // working folder, or null for the parent's
  const OsEnvPair* env;         // changes to the parent's environment
  u32 env_count;
  const char* handle_env_name;  // variable that receives the number of the announced pipe's
                                // write end (the child writes, the parent reads), or null
  u32 new_process_group;        // accepted; every child gets a process group of its own here
  u32 detached;                 // no terminal streams for the child unless piped or announced
  u32 stdio_pipes;              // pipes for the child's standard streams
  u32 show_window;              // accepted; there is no console window to hide here
  u32 stdout_to_null;           // with stdio_pipes: standard output goes to /dev/null
  u32 stderr_pipe;              // with stdio_pipes: separate pipe for standard error
  u32 kill_on_close;            // os_process_close ends the child's whole process group
};

// A started child (every field null when the start failed). Pass it by pointer; it also keeps
// the exit code once the child has been reaped.
struct OsProcess {
  i32 process;                // pid, 0 when none
  i32 thread;                 // the process group id (the child leads its own group), 0 when none
  OsHandle handle_pipe_read;  // parent's read end of the announced pipe
  OsHandle stdout_read;       // parent's read end of the child's standard output
  OsHandle stdin_write;       // parent's write end of the child's standard input
  OsHandle stderr_read;       // parent's read end of the separate standard-error pipe
  i32 job;                    // 1 with kill_on_close: closing ends the whole group (the job)
  i32 exited;                 // 1 once the child has been reaped
  i32 exit_code;              // valid when exited: the exit status, or 128 + signal number
};

// ---------------------------------------------------------------------------------------------
// Children

// Starts a child; the result's `process` is 0 when the start failed (logged).
OsProcess os_process_start_ex(const OsProcessDesc* desc);
// The child's environment: the parent's variables without those the pairs name (and the extra
// name), then name=value for every pair with a value and extra_name=<extra handle number>.
// A null-terminated array of "name=value" strings from `allocator`; null when a pair is not
// valid UTF-8 (logged).
char** os_process_env_block(const OsProcessDesc* desc, const char* extra_name, OsHandle extra_handle,
                            Allocator* allocator);
// Splits a command line into arguments with the Windows rules; returns the count (at most cap
// pointers are written; the strings come from `allocator`).
u32 os_command_line_split(const char* command, char** out, u32 cap, Allocator* allocator);
// 1 while the child runs (exit_code untouched); else 0 with the exit code, -1 for an empty record.
i32 os_process_wait(OsProcess* process, i32* exit_code);
// Kills the child's whole process group, reaps the child and closes the record.
void os_process_kill(OsProcess* process);
// Closes every handle of the record and clears it; with kill_on_close the group is killed first.
void os_process_close(OsProcess* process);
OsHandle os_process_stdout(const OsProcess* process);
OsHandle os_process_stdin(const OsProcess* process);
OsHandle os_process_stderr(const OsProcess* process);
// The current process id.
u32 os_process_id(void);

// ---------------------------------------------------------------------------------------------
// Pipes and handles

// Reads at most min(waiting, capacity) bytes without blocking; 0 when nothing waits, on a closed
// or broken pipe, a null pipe or capacity 0.
u32 os_pipe_read(OsHandle pipe, void* buffer, u32 capacity);
// Switches the pipe to non-blocking and writes once; `written` gets what the pipe accepted
// (0 into a full pipe, with true). False for a null pipe or a failed write (a closed reader).
bool os_pipe_write(OsHandle pipe, const void* data, u32 count, u32* written);
// One blocking write of all bytes; true only when all were written. Never raises SIGPIPE.
bool os_handle_write(OsHandle handle, const void* data, u32 count);
// Closes the handle when not null and clears it.
void os_handle_close(OsHandle* handle);
// True when the handle is open and is a pipe (checked before writing to an announced handle).
bool os_handle_is_pipe(OsHandle handle);
// The handle an inherited handle number (read from the environment) names: the number itself, or
// OS_HANDLE_NONE when it cannot be a descriptor.
OsHandle os_handle_from_number(u64 number);
// Reads the program's own standard input without blocking; `ended` is set at its end.
u32 os_stdin_read(void* buffer, u32 capacity, b32* ended);
// The same for any descriptor standing for standard input (tests pass their own).
u32 os_stdin_read_from(OsHandle input, void* buffer, u32 capacity, b32* ended);
