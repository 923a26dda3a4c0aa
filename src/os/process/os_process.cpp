// Child processes on Linux: vfork + execve with an argument vector, an explicit environment,
// exactly the announced descriptors inherited, an own process group and a parent-death signal.
#include "os/process/os_process.h"

#include <errno.h>
#include <fcntl.h>
#include <initializer_list>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "lib/base/base_arena.h"
#include "lib/base/base_string.h"
#include "lib/base/base_utf8.h"
#include "os/core/os_core.h"
#include "os/core/os_log.h"

// Starts child processes and exchanges bytes with them through pipes that are polled rather than
// waited on. A start turns its description into an argument vector, an environment and a set of
// descriptors, gathers them in a SpawnPlan, and runs a vfork child that applies the plan and calls
// execve. The returned OsProcess owns the parent's pipe ends until it is killed or closed. Exit
// statuses are collected without blocking; children still running when their record is closed go
// into a shared table of pids, which later starts and waits sweep.
extern char** environ;

// Scratch of one start: environment blocks can be large, so each start takes its own arena.
static constexpr u64 PROCESS_SCRATCH_RESERVE = MB(64);
// Children whose records were closed while they still ran; reaped at later calls.
static constexpr u32 PROCESS_ORPHAN_SLOTS = 64;

// Pids, with 0 for a free slot. Slots change hands by compare-and-exchange, so no lock is needed.
static i32 g_orphans[PROCESS_ORPHAN_SLOTS];

// ---------------------------------------------------------------------------------------------
// Small helpers

static bool utf8_is_valid(const char* s) {
  // A missing string counts as valid, so optional fields can be passed without a check.
  if (!s) return true;
  u32 len = cstr_len(s);
  for (u32 pos = 0; pos < len;) {
    u32 cp = 0;
    u32 n = utf8_decode_at(s, len, pos, &cp);
    if (cp == UTF8_INVALID_CODEPOINT) return false;
    pos += n;
  }
  return true;
}

// Moves a descriptor above the standard three (so dup2 onto 0..2 in the child never overlaps).
static int fd_above_std(int fd) {
  // A negative descriptor from a failed open or pipe passes through unchanged. Low numbers turn up
  // when the parent runs with a standard stream closed: if a pipe end were descriptor 0, the
  // child's dup2 for its input would overwrite it before it could be used.
  if (fd < 0 || fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

static bool make_pipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  fds[0] = fd_above_std(fds[0]);
  fds[1] = fd_above_std(fds[1]);
  // Moving an end can fail on its own, so whichever end survived is closed here. The caller then
  // owns either both ends or none.
  if (fds[0] < 0 || fds[1] < 0) {
    if (fds[0] >= 0) close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
    return false;
  }
  // The larger buffer is a wish: the result is ignored, and the pipe works at its default size if
  // the kernel refuses.
  fcntl(fds[0], F_SETPIPE_SZ, (int)OS_PIPE_BUFFER_SIZE);
  return true;
}

static void close_fd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

static void orphans_reap(void) {
  for (u32 i = 0; i < PROCESS_ORPHAN_SLOTS; ++i) {
    i32 pid = __atomic_load_n(&g_orphans[i], __ATOMIC_ACQUIRE);
    if (pid <= 0) continue;
    // Taking the pid out of its slot first gives it to this thread alone, so two threads sweeping
    // at once do not both wait for the same child.
    if (!__atomic_compare_exchange_n(&g_orphans[i], &pid, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) continue;
    int status = 0;
    // 0 means still running. A pid means the child has just been reaped, and an error means there
    // is nothing left to collect; in both cases the slot stays empty.
    if (waitpid(pid, &status, WNOHANG) == 0) {
      i32 zero = 0;  // still running: put it back (or drop it when every slot is taken)
      for (u32 j = 0; j < PROCESS_ORPHAN_SLOTS; ++j) {
        if (__atomic_compare_exchange_n(&g_orphans[j], &zero, pid, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) break;
        // A failed exchange stores the slot's current value in zero, so it has to be reset before
        // the next slot is tried.
        zero = 0;
      }
    }
  }
}

// With all 64 slots taken the pid is not recorded, and later sweeps will not collect that child.
static void orphan_add(i32 pid) {
  for (u32 i = 0; i < PROCESS_ORPHAN_SLOTS; ++i) {
    i32 zero = 0;
    if (__atomic_compare_exchange_n(&g_orphans[i], &zero, pid, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return;
  }
}

// Follows the shell convention for signals: a child ended by SIGKILL (9) gives 137, while a normal
// exit keeps its own code from 0 to 255.
static i32 exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Waits up to timeout_ms for the child to be reaped; true when it was.
static bool reap_bounded(OsProcess* p, u32 timeout_ms) {
  u64 start = os_time_ns();
  for (;;) {
    int status = 0;
    pid_t r = waitpid(p->process, &status, WNOHANG);
    if (r == p->process) {
      p->exited = 1;
      p->exit_code = exit_code_of(status);
      return true;
    }
    // There is no such child to wait for any more, for example because it was reaped elsewhere. It
    // is marked as exited with code -1, so callers look at p->exited and not just at the return
    // value.
    if (r < 0) {
      p->exited = 1;
      p->exit_code = -1;
      return false;
    }
    if (os_elapsed_ns(os_time_ns(), start) >= (u64)timeout_ms * 1000000ull) return false;
    os_sleep_precise(1000);
  }
}

// Writes without ever raising SIGPIPE: the signal is blocked for the call and a SIGPIPE it
// caused is taken off the pending set.
static ssize_t write_nosigpipe(int fd, const void* data, size_t count) {
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigemptyset(&pending);
  sigpending(&pending);
  // A SIGPIPE that was already pending belongs to someone else and must not be consumed below.
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  ssize_t r = write(fd, data, count);
  int err = errno;
  if (r < 0 && err == EPIPE && !was_pending) {
    // The zero timeout makes this a poll: it removes the SIGPIPE this write raised before the old
    // mask is restored, which would otherwise deliver it.
    struct timespec zero = {0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  // Restoring the mask may have changed errno, and the callers decide by it.
  errno = err;
  return r;
}

// ---------------------------------------------------------------------------------------------
// Command line and environment

u32 os_command_line_split(const char* command, char** out, u32 cap, Allocator* allocator) {
  if (!command) return 0;
  u32 len = cstr_len(command);
  u32 count = 0;
  u32 i = 0;
  // One buffer serves all arguments in turn. No argument can come out longer than the text it was
  // read from, so len + 1 bytes are enough.
  char* buf = (char*)allocator->alloc(allocator->ctx, (u64)len + 1, 1, 0);
  if (!buf) return 0;
  // The program: inside its quotes taken as is, else up to the first blank.
  while (i < len && (command[i] == ' ' || command[i] == '\t')) ++i;
  if (i < len) {
    u32 n = 0;
    // Backslashes have no special meaning in the program part, so "C:\my dir\x.exe" keeps them as
    // they are. Text directly after the closing quote still belongs to the program: "a b"c gives a
    // bc.
    if (command[i] == '"') {
      ++i;
      while (i < len && command[i] != '"') buf[n++] = command[i++];
      if (i < len) ++i;
    }
    while (i < len && command[i] != ' ' && command[i] != '\t') buf[n++] = command[i++];
    buf[n] = 0;
    if (count < cap) out[count] = cstr_dup_n(allocator, buf, n);
    ++count;
  }
  // The arguments: blanks separate outside quotes; 2n backslashes and a quote give n
  // backslashes and toggle quoting, 2n+1 give n and a literal quote; "" inside quotes is a quote.
  for (;;) {
    while (i < len && (command[i] == ' ' || command[i] == '\t')) ++i;
    if (i >= len) break;
    u32 n = 0;
    bool quoted = false;
    while (i < len) {
      char c = command[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        u32 slashes = 0;
        while (i < len && command[i] == '\\') { ++slashes; ++i; }
        if (i < len && command[i] == '"') {
          // Three backslashes and a quote give one backslash and a literal quote. Two give one
          // backslash and leave the quote unread, so the next pass treats it as a delimiter.
          // Backslashes with no quote behind them are copied unchanged, which keeps paths such as
          // C:\dir intact.
          for (u32 k = 0; k < slashes / 2; ++k) buf[n++] = '\\';
          if (slashes & 1) {
            buf[n++] = '"';
            ++i;
          }
        } else {
          for (u32 k = 0; k < slashes; ++k) buf[n++] = '\\';
        }
        continue;
      }
      if (c == '"') {
        // Inside quotes a doubled quote adds one quote character and quoting goes on, so "a""b"
        // gives a"b. An empty pair outside quotes opens and closes instead, which yields an empty
        // argument that is still counted.
        if (quoted && i + 1 < len && command[i + 1] == '"') {
          buf[n++] = '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      buf[n++] = c;
      ++i;
    }
    buf[n] = 0;
    if (count < cap) out[count] = cstr_dup_n(allocator, buf, n);
    ++count;
  }
  return count;
}

// Environment names are case-sensitive on Linux, so a pair replaces only the variable of exactly
// its name (Windows compares them ignoring case).
static bool env_entry_named(const char* entry, const char* name) {
  // The '=' check makes the name match in full: PATH does not match an entry that starts with
  // PATHEXT=. It is reached only after the first n characters agreed, so it never reads past the
  // end of a shorter entry.
  u32 n = cstr_len(name);
  return strncmp(entry, name, n) == 0 && entry[n] == '=';
}

// Builds the block in three steps: the parent's variables except those being replaced, then the
// given pairs, then the announced handle. Returns null for invalid text or a failed allocation.
// Inherited entries are not copied, so the block is valid only while the parent's environment
// stays unchanged.
char** os_process_env_block(const OsProcessDesc* desc, const char* extra_name, OsHandle extra_handle,
                            Allocator* allocator) {
  u32 pair_count = desc->env_count;
  for (u32 i = 0; i < pair_count; ++i) {
    const OsEnvPair* pair = &desc->env[i];
    if (!pair->name || !utf8_is_valid(pair->name) || !utf8_is_valid(pair->value)) {
      LOG_ERROR("os", "os_process_start_ex: env pair '%' is not valid UTF-8", pair->name ? pair->name : "");
      return nullptr;
    }
  }
  u32 parent_count = 0;
  for (char** e = environ; e && *e; ++e) ++parent_count;
  // The two extra places are for the announced handle and the closing null pointer.
  char** block = (char**)allocator->alloc(allocator->ctx, sizeof(char*) * ((u64)parent_count + pair_count + 2), 8, 1);
  if (!block) return nullptr;
  u32 n = 0;
  for (char** e = environ; e && *e; ++e) {
    bool named = extra_name && env_entry_named(*e, extra_name);
    for (u32 i = 0; i < pair_count && !named; ++i) named = env_entry_named(*e, desc->env[i].name);
    if (!named) block[n++] = *e;
  }
  for (u32 i = 0; i < pair_count; ++i) {
    const OsEnvPair* pair = &desc->env[i];
    // A pair without a value removes the variable: the inherited entry was skipped above and
    // nothing is added in its place.
    if (!pair->value) continue;
    u32 nl = cstr_len(pair->name), vl = cstr_len(pair->value);
    char* s = (char*)allocator->alloc(allocator->ctx, (u64)nl + vl + 2, 1, 0);
    if (!s) return nullptr;
    memcpy(s, pair->name, nl);
    s[nl] = '=';
    memcpy(s + nl + 1, pair->value, vl);
    s[nl + 1 + vl] = 0;
    block[n++] = s;
  }
  if (extra_name) {
    char digits[24];
    u32 nl = cstr_len(extra_name);
    // The child learns its descriptor as a decimal number: name N and descriptor 7 become N=7. The
    // copy below takes dl + 1 bytes to bring the terminating zero along.
    int dl = snprintf(digits, sizeof digits, "%d", (int)extra_handle);
    char* s = (char*)allocator->alloc(allocator->ctx, (u64)nl + (u64)dl + 2, 1, 0);
    if (!s) return nullptr;
    memcpy(s, extra_name, nl);
    s[nl] = '=';
    memcpy(s + nl + 1, digits, (size_t)dl + 1);
    block[n++] = s;
  }
  block[n] = nullptr;
  return block;
}

// The executable for argv[0]: a name with a '/' is taken relative to the parent's current folder
// (as the Windows command line is); a bare name is looked up on the parent's PATH.
static const char* resolve_program(const char* program, Allocator* a) {
  if (!program || !program[0]) return nullptr;
  if (strchr(program, '/')) {
    // A relative path is made absolute here because the child changes folder before execve and
    // would otherwise look in the wrong place.
    if (program[0] == '/') return program;
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return nullptr;
    String joined = string_path_join(string_from_cstr(cwd), string_from_cstr(program), a);
    return joined.value;
  }
  const char* path = getenv("PATH");
  if (!path) path = "/usr/local/bin:/usr/bin:/bin";
  StrSplit split;
  string_split_init(&split, string_from_cstr(path), STR_LIT(":"));
  String dir;
  while (string_split_next(&split, &dir)) {
    // An empty PATH element traditionally means the current folder; here it is skipped.
    if (dir.len == 0) continue;
    String full = string_path_join(dir, string_from_cstr(program), a);
    struct stat st;
    // Folders can carry execute permission too, so the file type is checked as well, and the
    // search goes on past a match that cannot be run.
    if (full.value && stat(full.value, &st) == 0 && S_ISREG(st.st_mode) && access(full.value, X_OK) == 0) return full.value;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Starting

struct SpawnPlan {
  const char* path;
  char** argv;
  char** envp;
  const char* cwd;
  int fd_in, fd_out, fd_err;  // become 0, 1, 2 in the child
  int announced;              // kept at its number, or -1
  pid_t parent;
  sigset_t mask;              // the parent's mask, restored in the child
  // The child writes this through the memory it shares with the parent, hence volatile. 0 means no
  // step reported an error.
  volatile int error;         // errno of the child's failed step
};

static void close_rest(int announced) {
  // Closes everything from 3 up except the announced descriptor: for 7 that is 3 to 6 and then 8
  // upwards. For 3 the first range would be empty and is skipped. The child has its own descriptor
  // table, so the parent's descriptors stay open.
  if (announced > 3) syscall(SYS_close_range, 3u, (unsigned)announced - 1, 0u);
  if (announced >= 3) {
    syscall(SYS_close_range, (unsigned)announced + 1, ~0u, 0u);
  } else {
    syscall(SYS_close_range, 3u, ~0u, 0u);
  }
}

// vfork + execve: the spawn recipe of posix_spawn, done by hand because posix_spawn cannot set
// the parent-death signal. The child runs on the parent's memory until execve, so it only makes
// system calls and reports a failure through plan->error.
static pid_t spawn_child(SpawnPlan* plan) {
  sigset_t all, old;
  sigfillset(&all);
  // Signals stay blocked across vfork so that no handler of the parent runs in the child, where it
  // would change the parent's memory.
  pthread_sigmask(SIG_SETMASK, &all, &old);
  plan->mask = old;
  plan->error = 0;
  pid_t pid = vfork();
  if (pid == 0) {
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction sa;
      if (sig == SIGKILL || sig == SIGSTOP) continue;
      if (sigaction(sig, nullptr, &sa) != 0) continue;
      // Handlers are reset by execve anyway, but ignored signals would stay ignored in the new
      // program. Both are reset here, before the mask is lifted.
      if (sa.sa_handler != SIG_DFL) {
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = SIG_DFL;
        sigaction(sig, &sa, nullptr);
      }
    }
    // The child leads a new group whose id is its own pid, which lets kill_group reach its
    // descendants as well.
    if (setpgid(0, 0) != 0) { plan->error = errno; _exit(127); }
    // The child dies with the parent thread that started it.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) { plan->error = errno; _exit(127); }
    // If the parent ended before prctl took effect, no death signal will come. The changed parent
    // pid reveals this and the child leaves by itself.
    if (getppid() != plan->parent) _exit(127);
    if (plan->fd_in != 0 && dup2(plan->fd_in, 0) < 0) { plan->error = errno; _exit(127); }
    if (plan->fd_out != 1 && dup2(plan->fd_out, 1) < 0) { plan->error = errno; _exit(127); }
    if (plan->fd_err != 2 && dup2(plan->fd_err, 2) < 0) { plan->error = errno; _exit(127); }
    // dup2 clears the close-on-exec flag on its copy, but a stream already at its right number was
    // not duplicated and may still carry it.
    for (int fd = 0; fd < 3; ++fd) fcntl(fd, F_SETFD, 0);
    // The announced pipe was created close-on-exec, so the flag has to come off for it to survive
    // execve.
    if (plan->announced >= 0) fcntl(plan->announced, F_SETFD, 0);
    close_rest(plan->announced);
    if (plan->cwd && chdir(plan->cwd) != 0) { plan->error = errno; _exit(127); }
    // The signal mask survives execve, so without this the new program would start with its
    // signals blocked.
    sigprocmask(SIG_SETMASK, &plan->mask, nullptr);
    execve(plan->path, plan->argv, plan->envp);
    // execve returns only on failure.
    plan->error = errno;
    _exit(127);
  }
  int fork_error = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) {
    plan->error = fork_error;
    return -1;
  }
  // vfork holds the parent until the child has called execve or exited, so the value is final
  // here. A child that reported an error has exited with 127 and is reaped at once, so no zombie
  // remains.
  if (plan->error != 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    return -1;
  }
  return pid;
}

// Returns a record whose process is 0 when nothing was started. Failing to create the announced
// pipe or the standard-stream pipes is logged but does not stop the start; the child then runs
// without them and the matching handles are OS_HANDLE_NONE. A bad environment block or a missing
// program does stop it.
OsProcess os_process_start_ex(const OsProcessDesc* desc) {
  OsProcess result;
  memset(&result, 0, sizeof result);
  // Zero is a valid descriptor number, so the cleared record needs its handles set to none
  // explicitly.
  result.handle_pipe_read = result.stdout_read = result.stdin_write = result.stderr_read = OS_HANDLE_NONE;
  orphans_reap();
  const char* shown = desc->command ? desc->command : (desc->argc && desc->argv ? desc->argv[0] : "");
  if (!utf8_is_valid(desc->command) || !utf8_is_valid(desc->cwd)) {
    LOG_ERROR("os", "os_process_start_ex: command or cwd is not valid UTF-8: '%'", shown);
    return result;
  }
  for (u32 i = 0; desc->argv && i < desc->argc; ++i) {
    if (!desc->argv[i] || !utf8_is_valid(desc->argv[i])) {
      LOG_ERROR("os", "os_process_start_ex: command or cwd is not valid UTF-8: '%'", shown);
      return result;
    }
  }
  Arena* scratch = ARENA_CREATE(PROCESS_SCRATCH_RESERVE, 0);
  if (!scratch) return result;
  Allocator alloc;
  arena_allocator(&alloc, scratch);

  // 1. The argument vector; in the program part Windows separators become '/'.
  char** argv = nullptr;
  u32 argc = 0;
  if (desc->argv && desc->argc) {
    argc = desc->argc;
    // The vector has one place more than the arguments. It is not written here, so the null
    // pointer execve needs at the end depends on this memory being zeroed.
    argv = (char**)alloc.alloc(alloc.ctx, sizeof(char*) * (argc + 1), 8, 1);
    for (u32 i = 0; i < argc; ++i) argv[i] = (char*)desc->argv[i];
  } else {
    argc = os_command_line_split(desc->command, nullptr, 0, &alloc);
    argv = (char**)alloc.alloc(alloc.ctx, sizeof(char*) * (argc + 1), 8, 1);
    os_command_line_split(desc->command, argv, argc, &alloc);
    if (argc) {
      // Only the program name is converted, and only when it comes from a command string: tools\x
      // becomes tools/x and is then resolved against the current folder. Entries of desc->argv are
      // used as given.
      for (char* c = argv[0]; *c; ++c)
        if (*c == '\\') *c = '/';
    }
  }
  const char* path = argc ? resolve_program(argv[0], &alloc) : nullptr;

  int announced[2] = {-1, -1};
  int out_pipe[2] = {-1, -1}, in_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  int null_fd = -1;
  bool stdio = false;
  bool ok = true;

  // 2. The announced pipe: the child writes, the parent reads.
  if (desc->handle_env_name) {
    if (!make_pipe(announced)) {
      LOG_ERROR("os", "os_pipe_create: CreatePipe failed (error %)", errno);
      announced[0] = announced[1] = -1;
    }
  }
  // 3. Standard-stream pipes.
  if (desc->stdio_pipes) {
    stdio = true;
    int err = 0;
    if (desc->stdout_to_null) {
      null_fd = fd_above_std(open("/dev/null", O_WRONLY | O_CLOEXEC));
      if (null_fd < 0) err = errno;
    }
    if (!err && !make_pipe(out_pipe)) err = errno;
    if (!err && !make_pipe(in_pipe)) err = errno;
    if (!err && desc->stderr_pipe && !make_pipe(err_pipe)) err = errno;
    if (err) {
      LOG_ERROR("os", "os_process_start_ex: stdio CreatePipe failed for '%' (error %)", shown, err);
      close_fd(&null_fd);
      // close_fd also sets each one to -1, so the general cleanup at the end does not close them a
      // second time.
      for (int* f : {&out_pipe[0], &out_pipe[1], &in_pipe[0], &in_pipe[1], &err_pipe[0], &err_pipe[1]}) close_fd(f);
      stdio = false;
    } else {
      // Only the parent's read ends become non-blocking. Each end of a pipe has its own status
      // flags, so the child's writes still block as usual.
      fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
      if (err_pipe[0] >= 0) fcntl(err_pipe[0], F_SETFL, O_NONBLOCK);
    }
  }
  // 4. The environment: an exact block when pairs are given or a pipe is announced.
  char** envp = environ;
  if (desc->env_count > 0 || announced[1] >= 0) {
    envp = os_process_env_block(desc, announced[1] >= 0 ? desc->handle_env_name : nullptr, announced[1], &alloc);
    if (!envp) {
      LOG_ERROR("os", "os_process_start_ex: environment block failed for '%'", shown);
      ok = false;
    }
  }
  // 5. Standard streams of the child: the pipes, else the parent's (or /dev/null when detached).
  SpawnPlan plan;
  memset(&plan, 0, sizeof plan);
  int dev_null = -1;
  if (stdio) {
    plan.fd_in = in_pipe[0];
    plan.fd_out = null_fd >= 0 ? null_fd : out_pipe[1];
    // Without a pipe of its own, stderr shares the stdout pipe. This also holds when stdout goes
    // to /dev/null, in which case stdout_read delivers the error output alone.
    plan.fd_err = err_pipe[1] >= 0 ? err_pipe[1] : out_pipe[1];
  } else if (announced[1] >= 0 || !desc->detached) {
    // Detaching has no effect on the streams when a pipe is announced: the child then keeps the
    // parent's.
    plan.fd_in = 0, plan.fd_out = 1, plan.fd_err = 2;
  } else {
    dev_null = fd_above_std(open("/dev/null", O_RDWR | O_CLOEXEC));
    plan.fd_in = plan.fd_out = plan.fd_err = dev_null;
    if (dev_null < 0) plan.fd_in = 0, plan.fd_out = 1, plan.fd_err = 2;
  }
  plan.announced = announced[1];
  plan.path = path;
  plan.argv = argv;
  plan.envp = envp;
  plan.cwd = desc->cwd;
  // Taken before vfork so that the child can tell whether its parent is still the one that started
  // it.
  plan.parent = getpid();

  pid_t pid = -1;
  if (ok) {
    if (!path) {
      LOG_ERROR("os", "os_process_start_ex: CreateProcessW failed for '%' (error %)", shown, (i32)ENOENT);
    } else {
      pid = spawn_child(&plan);
      if (pid < 0) LOG_ERROR("os", "os_process_start_ex: CreateProcessW failed for '%' (error %)", shown, (i32)plan.error);
    }
  }
  // 11. Keep the parent's ends on success; always close the child's ends.
  if (pid > 0) {
    result.process = pid;
    // Used as the process group id by kill_group; it equals the pid because the child made itself
    // group leader.
    result.thread = pid;
    result.handle_pipe_read = announced[0];
    if (stdio) {
      result.stdout_read = out_pipe[0];
      result.stdin_write = in_pipe[1];
      result.stderr_read = err_pipe[0];
    }
    // A flag for os_process_close, which then kills the group instead of leaving it running.
    result.job = desc->kill_on_close ? 1 : 0;
  } else {
    close_fd(&announced[0]);
    close_fd(&out_pipe[0]);
    close_fd(&in_pipe[1]);
    close_fd(&err_pipe[0]);
  }
  // The parent must let go of the child's ends. While it held a write end, its reads would never
  // see the end of the stream after the child exits.
  close_fd(&announced[1]);
  close_fd(&out_pipe[1]);
  close_fd(&in_pipe[0]);
  close_fd(&err_pipe[1]);
  close_fd(&null_fd);
  close_fd(&dev_null);
  arena_destroy(scratch);
  return result;
}

// ---------------------------------------------------------------------------------------------
// Polling, killing and closing

i32 os_process_wait(OsProcess* process, i32* exit_code) {
  // Returns 1 while the child runs and 0 once it has ended or when there is no process. Does not
  // block.
  orphans_reap();
  if (!process || process->process == 0) {
    if (exit_code) *exit_code = -1;
    return 0;
  }
  // A child can be reaped only once, so the code is stored and later calls answer from the record.
  // If waitpid fails, the code is -1.
  if (!process->exited) {
    int status = 0;
    pid_t r = waitpid(process->process, &status, WNOHANG);
    if (r == 0) return 1;
    process->exited = 1;
    process->exit_code = r == process->process ? exit_code_of(status) : -1;
  }
  if (exit_code) *exit_code = process->exit_code;
  return 0;
}

static void kill_group(OsProcess* p) {
  // The group is signalled even when the leader has already been reaped, because its descendants
  // can outlive it. The negative pid addresses the whole group.
  if (p->thread > 0) kill(-p->thread, SIGKILL);
  if (!p->exited) kill(p->process, SIGKILL);
}

void os_process_kill(OsProcess* process) {
  if (!process) return;
  if (process->process > 0) {
    kill_group(process);
    if (!process->exited) reap_bounded(process, OS_PROCESS_KILL_WAIT_MS);
    // Still alive after the bounded wait: the pid goes to the table so that a later sweep can
    // collect it.
    if (!process->exited) orphan_add(process->process);
    // With the record marked as exited and job cleared, os_process_close only closes the handles
    // and does not kill, wait or add the pid again.
    process->exited = 1;
  }
  process->job = 0;
  os_process_close(process);
}

void os_process_close(OsProcess* process) {
  if (!process) return;
  if (process->process > 0) {
    if (process->job) {
      kill_group(process);
      if (!process->exited) reap_bounded(process, OS_PROCESS_KILL_WAIT_MS);
    }
    if (!process->exited) {
      int status = 0;
      // A child that has already ended is reaped by this call. One that is still running keeps
      // running, and its pid is remembered for later sweeps.
      if (waitpid(process->process, &status, WNOHANG) == 0) orphan_add(process->process);
    }
  }
  os_handle_close(&process->handle_pipe_read);
  os_handle_close(&process->stdout_read);
  os_handle_close(&process->stdin_write);
  os_handle_close(&process->stderr_read);
  // Clearing the record makes a second close harmless: process is 0 and the handles are none.
  memset(process, 0, sizeof *process);
  process->handle_pipe_read = process->stdout_read = process->stdin_write = process->stderr_read = OS_HANDLE_NONE;
}

OsHandle os_process_stdout(const OsProcess* process) { return process ? process->stdout_read : OS_HANDLE_NONE; }
OsHandle os_process_stdin(const OsProcess* process) { return process ? process->stdin_write : OS_HANDLE_NONE; }
OsHandle os_process_stderr(const OsProcess* process) { return process ? process->stderr_read : OS_HANDLE_NONE; }
u32 os_process_id(void) { return (u32)getpid(); }

// ---------------------------------------------------------------------------------------------
// Pipes and handles

u32 os_pipe_read(OsHandle pipe, void* buffer, u32 capacity) {
  if (pipe < 0 || !buffer || capacity == 0) return 0;
  int waiting = 0;
  // Asking for the waiting byte count first keeps the read from blocking, even on the announced
  // pipe, which is not set to non-blocking. A result of 0 does not tell an empty pipe from a
  // closed one.
  if (ioctl(pipe, FIONREAD, &waiting) != 0 || waiting <= 0) return 0;
  u32 want = (u32)waiting < capacity ? (u32)waiting : capacity;
  ssize_t r = read(pipe, buffer, want);
  return r > 0 ? (u32)r : 0;
}

bool os_pipe_write(OsHandle pipe, const void* data, u32 count, u32* written) {
  if (written) *written = 0;
  if (pipe < 0) return false;
  int flags = fcntl(pipe, F_GETFL);
  // Set on each call, because the handle may come from elsewhere and still be blocking.
  if (flags < 0 || fcntl(pipe, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  if (count == 0) return true;
  ssize_t r = write_nosigpipe(pipe, data, count);
  // A full pipe is not an error: the call returns true with written at 0 and the caller tries
  // again later. False means the pipe cannot be used, for instance because the reader is gone.
  if (r < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
  // Can be less than count when the pipe had only part of the room; the caller has to send the
  // rest.
  if (written) *written = (u32)r;
  return true;
}

bool os_handle_write(OsHandle handle, const void* data, u32 count) {
  if (handle < 0) return false;
  const u8* p = (const u8*)data;
  u32 done = 0;
  // Repeats until everything is written, continuing after partial writes and interruptions. On a
  // full non-blocking handle it returns false, and part of the data may already have gone out.
  while (done < count) {
    ssize_t r = write_nosigpipe(handle, p + done, count - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += (u32)r;
  }
  return true;
}

void os_handle_close(OsHandle* handle) {
  if (!handle) return;
  if (*handle >= 0) close(*handle);
  *handle = OS_HANDLE_NONE;
}

bool os_handle_is_pipe(OsHandle handle) {
  struct stat st;
  if (handle < 0 || fstat(handle, &st) != 0) return false;
  return S_ISFIFO(st.st_mode);
}

// Larger numbers would turn negative or be cut off in the conversion, so they give no handle.
OsHandle os_handle_from_number(u64 number) { return number > 0x7FFFFFFF ? OS_HANDLE_NONE : (OsHandle)number; }

// Reads what is available without waiting for a writer. A return of 0 with ended at 0 means
// nothing has arrived yet; ended at 1 means the stream is finished or broken. Input that is
// neither pipe, socket nor regular file, such as a terminal, gives 0 and is not read.
u32 os_stdin_read_from(OsHandle input, void* buffer, u32 capacity, b32* ended) {
  if (ended) *ended = 0;
  struct stat st;
  if (input < 0 || fstat(input, &st) != 0 || !buffer || capacity == 0) return 0;
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
    struct pollfd pfd = {input, POLLIN, 0};
    // Polled before the bytes are counted, and the order matters: data arriving between the two
    // calls then shows up in the count. The other way round, the count could be 0 while poll
    // reports data, which would look like the end of the stream.
    int ready = poll(&pfd, 1, 0);
    if (ready < 0) {
      if (ended) *ended = 1;
      return 0;
    }
    int waiting = 0;
    if (ioctl(input, FIONREAD, &waiting) != 0) {
      if (ended) *ended = 1;
      return 0;
    }
    // Bytes still waiting after the writer has hung up are read first, so the end is reported only
    // once the pipe is empty.
    if (waiting <= 0) {
      // Readable with nothing to read, or hung up: the writer is gone.
      if (ready > 0 && (pfd.revents & (POLLIN | POLLHUP | POLLERR)) && ended) *ended = 1;
      return 0;
    }
    ssize_t r = read(input, buffer, (u32)waiting < capacity ? (u32)waiting : capacity);
    if (r <= 0) {
      if (ended) *ended = 1;
      return 0;
    }
    return (u32)r;
  }
  if (S_ISREG(st.st_mode)) {
    // A regular file does not wait for a writer, so it is read directly and a result of 0 is the
    // end of the file.
    ssize_t r = read(input, buffer, capacity);
    if (r <= 0) {
      if (ended) *ended = 1;
      return 0;
    }
    return (u32)r;
  }
  return 0;
}

u32 os_stdin_read(void* buffer, u32 capacity, b32* ended) { return os_stdin_read_from(0, buffer, capacity, ended); }
