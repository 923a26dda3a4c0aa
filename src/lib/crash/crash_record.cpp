// The crash record writer and reader. Everything from crash_record_write down runs inside signal
// handlers: no allocation, no locks, no formatter, no logging; digits are made by hand and bytes
// leave through write(2) in 4096-byte pieces.
#include "lib/crash/crash_record.h"

#include <elf.h>
#include <errno.h>
#include <stdio.h>
#include <fcntl.h>
#include <link.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <libunwind.h>

#include "os/core/os_core.h"
#include "os/core/os_log.h"
#include "os/system/os_env.h"
#include "os/system/os_files.h"
#include "os/system/os_system.h"

// Static storage, so a crash handler finds its paths, buffers, frame array and scratch context
// already in place and has nothing to allocate.
static CrashWriter g_writer;  // file is set to -1 when armed

CrashWriter* crash_writer(void) { return &g_writer; }

// ---------------------------------------------------------------------------------------------
// Small helpers

static u32 crash_cstr_len(const char* s, u32 cap) {
  // Stops at `cap` when no terminator turns up, so a result equal to `cap` means "too long" to the
  // callers that check it.
  u32 n = 0;
  while (n < cap && s[n]) n++;
  return n;
}

static bool crash_path_join(char* out, const char* a, const char* b) {
  u32 la = crash_cstr_len(a, CRASH_PATH_CAP), lb = crash_cstr_len(b, CRASH_PATH_CAP);
  // The separator and the terminating zero both need room: the joined length la + 1 + lb must stay
  // below CRASH_PATH_CAP, or nothing is written to `out`.
  if (la + 1 + lb >= CRASH_PATH_CAP) return false;
  memcpy(out, a, la);
  out[la] = '/';
  memcpy(out + la + 1, b, lb);
  out[la + 1 + lb] = 0;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Preparation (start-up)

bool crash_make_id(void) {
  u8 bytes[16];
  if (!os_random_bytes(bytes, sizeof bytes)) {
    g_writer.id[0] = 0;
    return false;
  }
  static const char digits[] = "0123456789abcdef";
  // Each byte becomes two digits, high half first: 0xA7 gives "a7". The 16 bytes fill id[0] to
  // id[31] and the terminator goes to id[32].
  for (u32 i = 0; i < 16; i++) {
    g_writer.id[i * 2] = digits[bytes[i] >> 4];
    g_writer.id[i * 2 + 1] = digits[bytes[i] & 15];
  }
  g_writer.id[32] = 0;
  return true;
}

// Does the work that cannot be done inside a handler: makes the folder, picks the id and builds
// every path. Once armed, further calls return true and keep the first folder and id. A false
// return leaves the writer unarmed, and crash_record_write then produces no file.
bool crash_record_prepare(const char* folder) {
  if (__atomic_load_n(&g_writer.armed, __ATOMIC_ACQUIRE)) return true;
  if (!folder) return false;
  u32 len = crash_cstr_len(folder, CRASH_PATH_CAP);
  if (len == 0 || len >= CRASH_PATH_CAP) return false;
  if (!os_make_dir_all(folder)) return false;
  if (!crash_make_id()) return false;
  memcpy(g_writer.folder, folder, len);
  g_writer.folder[len] = 0;
  while (len > 1 && (g_writer.folder[len - 1] == '/' || g_writer.folder[len - 1] == '\\')) g_writer.folder[--len] = 0;

  // Full paths: the folder resolved, the record names joined to it, and the last-record link in
  // the folder's parent.
  char full[4096];
  // Resolving to an absolute path keeps the record paths built from it valid if the process later
  // changes its working directory.
  if (!realpath(g_writer.folder, full) || strlen(full) >= CRASH_PATH_CAP) return false;
  char name[64];
  memcpy(name, g_writer.id, 32);
  // Nine bytes are the eight characters of the suffix plus its terminator. The longer suffix below
  // is copied over the same spot, at 13 bytes with its terminator.
  memcpy(name + 32, ".qxcrash", 9);
  if (!crash_path_join(g_writer.final_path, full, name)) return false;
  memcpy(name + 32, ".qxcrash.tmp", 13);
  if (!crash_path_join(g_writer.tmp_path, full, name)) return false;
  char parent[CRASH_PATH_CAP];
  memcpy(parent, full, strlen(full) + 1);
  char* slash = strrchr(parent, '/');
  // A folder directly under the root, such as "/crashes", has its only slash at the start; the
  // parent must stay "/" and not become empty.
  if (slash == parent) parent[1] = 0;
  else if (slash) *slash = 0;
  // For the root parent an empty string is joined, which gives "/last.qxcrash" and not
  // "//last.qxcrash".
  if (!crash_path_join(g_writer.last_path, strcmp(parent, "/") == 0 ? "" : parent, "last.qxcrash")) return false;

  if (!os_exe_path(g_writer.exe_path, CRASH_PATH_CAP)) g_writer.exe_path[0] = 0;
  // A start stamp that is already set is kept. Otherwise the process start is preferred, and
  // os_perf_start stands in when that stamp is zero.
  if (!g_writer.start_counter) g_writer.start_counter = os_process_start_stamp() ? os_process_start_stamp() : os_perf_start();
  g_writer.file = -1;
  // Must be the last store: its release pairs with the acquire load in crash_record_write, so
  // whoever sees `armed` set also sees finished paths and id.
  __atomic_store_n(&g_writer.armed, 1, __ATOMIC_RELEASE);
  return true;
}

// Replaces the session lines that go into the record header. Two slots are used: the text is built
// in the one not published, then the index flips, so a crash in the middle of the copy still finds
// the previous text whole. Calls must not overlap, as two at once would fill the same slot. Null
// or empty text clears the lines, and text over CRASH_SESSION_TEXT_CAP is cut.
void crash_set_session_text(const char* text, u32 length) {
  u32 next = __atomic_load_n(&g_writer.session_index, __ATOMIC_ACQUIRE) ^ 1u;
  CrashSessionSlot* slot = &g_writer.session[next];
  u32 n = (text && length) ? (length < CRASH_SESSION_TEXT_CAP ? length : CRASH_SESSION_TEXT_CAP) : 0;
  if (n) memcpy(slot->text, text, n);
  slot->length = n;
  __atomic_exchange_n(&g_writer.session_index, next, __ATOMIC_ACQ_REL);
}

// ---------------------------------------------------------------------------------------------
// Output

static void crash_write_all(const char* bytes, u32 n) {
  // The failure flag sticks: after one failed write the rest is dropped, so a record file never
  // has a hole in its middle.
  if (g_writer.write_failed) return;
  while (n > 0) {
    ssize_t w = write(g_writer.file, bytes, n);
    // A signal that interrupts the write before any byte went out is no failure; the same bytes
    // are tried again.
    if (w < 0 && errno == EINTR) continue;
    // Zero counts as failure too, otherwise a write that makes no progress would loop forever.
    if (w <= 0) {
      g_writer.write_failed = 1;
      return;
    }
    bytes += w;
    n -= (u32)w;
  }
}

void crash_write_flush(void) {
  if (g_writer.out_used) crash_write_all(g_writer.out, g_writer.out_used);
  // Emptied even when the write failed. crash_write_bytes relies on this to find room again and
  // end its loop.
  g_writer.out_used = 0;
}

// Collects output and flushes each time the buffer fills. With 4096 bytes of buffer and 4000 used,
// a 200-byte call copies 96, flushes, then stores the other 104 at the start. What remains at the
// end of the record needs an explicit crash_write_flush.
void crash_write_bytes(const char* bytes, u32 n) {
  while (n > 0) {
    u32 room = CRASH_OUT_BUFFER_SIZE - g_writer.out_used;
    u32 take = n < room ? n : room;
    memcpy(g_writer.out + g_writer.out_used, bytes, take);
    g_writer.out_used += take;
    bytes += take;
    n -= take;
    if (g_writer.out_used == CRASH_OUT_BUFFER_SIZE) crash_write_flush();
  }
}

// The cap is effectively no limit, so the string must be zero-terminated; values of uncertain
// content go through crash_write_text with a maximum.
static void crash_write_cstr(const char* s) { crash_write_bytes(s, crash_cstr_len(s, 0xFFFFFFFFu)); }

// Fills the array from its right end, so no reversal is needed: 305 puts '5' at 19, '0' at 18 and
// '3' at 17, then writes three bytes from 17. Twenty digits hold the largest u64, and the do-while
// makes zero come out as "0".
void crash_write_dec(u64 value) {
  char digits[20];
  u32 n = 0;
  do {
    digits[19 - n++] = (char)('0' + value % 10);
    value /= 10;
  } while (value);
  crash_write_bytes(digits + 20 - n, n);
}

// Writes lowercase digits without "0x", padded with zeros to `min_digits`: 0x2F with 0 gives "2f",
// 5 with 2 gives "05". Zero still gives one digit.
void crash_write_hex(u64 value, u32 min_digits) {
  char digits[16];
  u32 n = 0;
  if (min_digits > 16) min_digits = 16;
  while (value || n < min_digits || n == 0) {
    digits[15 - n++] = "0123456789abcdef"[value & 15];
    value >>= 4;
    if (n == 16) break;
  }
  crash_write_bytes(digits + 16 - n, n);
}

// A text value: at most `max` bytes, control bytes and DEL written as blanks.
static void crash_write_text(const char* s, u32 max) {
  char piece[256];
  u32 used = 0;
  for (u32 i = 0; i < max && s[i]; i++) {
    u8 c = (u8)s[i];
    // A record is read line by line, so a newline inside a value would end it early and the rest
    // would be taken for another key.
    piece[used++] = (c < 0x20 || c == 0x7F) ? ' ' : (char)c;
    if (used == sizeof piece) {
      crash_write_bytes(piece, used);
      used = 0;
    }
  }
  crash_write_bytes(piece, used);
}

// Reads this process's own memory through the kernel, so an unmapped address comes back as an
// error where a plain load would fault again inside the crash handling. A partial read counts as
// failure, and `out` may then be partly filled.
bool crash_read_memory(u64 address, void* out, u64 n) {
  if (n == 0) return true;
  struct iovec local = {out, (size_t)n};
  struct iovec remote = {(void*)(uintptr_t)address, (size_t)n};
  ssize_t got = syscall(SYS_process_vm_readv, (long)getpid(), &local, 1ul, &remote, 1ul, 0ul);
  return got == (ssize_t)n;
}

// ---------------------------------------------------------------------------------------------
// Contexts and the stack walk

void crash_context_copy(CrashContext* out, const ucontext_t* from) {
  memcpy(&out->uc, from, sizeof(ucontext_t));
  // The floating-point state is reached through a pointer that may lead into the signal frame. It
  // is copied into the destination's own storage and the pointer redirected there, so the copy
  // does not depend on the source staying alive.
  if (from->uc_mcontext.fpregs) {
    memcpy(&out->uc.__fpregs_mem, from->uc_mcontext.fpregs, sizeof(out->uc.__fpregs_mem));
  }
  out->uc.uc_mcontext.fpregs = &out->uc.__fpregs_mem;
}

// Puts the current instruction first, then one return address per caller, at most `max`. The
// unwinder works on `scratch`, which is also where registers are patched when the walk restarts;
// `context` stays unchanged for the register lines.
u32 crash_stack_walk(CrashContext* scratch, const CrashContext* context, u64* addresses, u32 max) {
  crash_context_copy(scratch, &context->uc);
  greg_t* regs = scratch->uc.uc_mcontext.gregs;
  u64 ip = (u64)regs[REG_RIP], sp = (u64)regs[REG_RSP];
  if (ip == 0 || max == 0) return 0;
  unw_cursor_t cursor;
  // The signal-frame flag tells libunwind that this ip is the exact instruction reached. Without
  // it the ip is taken for a return address and looked up one byte earlier, which can hit the
  // wrong function when the fault is on a function's first instruction.
  bool have_cursor = unw_init_local2(&cursor, (unw_context_t*)&scratch->uc, UNW_INIT_SIGNAL_FRAME) == 0;
  u32 count = 0;
  while (count < max) {
    addresses[count++] = ip;
    if (count == max) break;
    u64 new_ip = 0, new_sp = 0;
    int step = have_cursor ? unw_step(&cursor) : -1;
    if (step > 0) {
      unw_word_t w;
      unw_get_reg(&cursor, UNW_REG_IP, &w);
      new_ip = w;
      unw_get_reg(&cursor, UNW_REG_SP, &w);
      new_sp = w;
    } else if (step == 0) {
      break;  // the outermost frame by the unwind data
    } else {
      // No unwind data: a leaf whose return address sits at the stack top.
      u64 ret;
      // With sp at 0x1000 and 0x401234 stored there, the caller's ip is 0x401234 and its sp
      // 0x1008, as a return pops eight bytes. An unreadable stack top ends the walk.
      if (!crash_read_memory(sp, &ret, 8)) break;
      new_ip = ret;
      new_sp = sp + 8;
      if (have_cursor) {
        // Carry the callee-saved registers the cursor knows into the restarted walk.
        static const int saved[] = {UNW_X86_64_RBX, UNW_X86_64_RBP, UNW_X86_64_R12,
                                    UNW_X86_64_R13, UNW_X86_64_R14, UNW_X86_64_R15};
        static const int gregs_of[] = {REG_RBX, REG_RBP, REG_R12, REG_R13, REG_R14, REG_R15};
        for (u32 i = 0; i < 6; i++) {
          unw_word_t w;
          if (unw_get_reg(&cursor, saved[i], &w) == 0) regs[gregs_of[i]] = (greg_t)w;
        }
      }
      regs[REG_RIP] = (greg_t)new_ip;
      regs[REG_RSP] = (greg_t)new_sp;
      // Restarted without the signal-frame flag, since the new ip is a return address. If this
      // fails, the next round falls back to the stack top again.
      have_cursor = unw_init_local2(&cursor, (unw_context_t*)&scratch->uc, 0) == 0;
    }
    if (new_ip == 0) break;
    // The stack grows downwards, so a caller's sp is never lower here; a lower one means bad data.
    // The next check stops a step that changed nothing, which would otherwise fill the array with
    // one address.
    if (new_sp < sp) break;
    if (new_sp == sp && new_ip == ip) break;
    ip = new_ip;
    sp = new_sp;
  }
  return count;
}

// ---------------------------------------------------------------------------------------------
// Record parts

void crash_record_header(u32 code, const char* signal_name, u64 fault_addr, u64 thread_id, i32 lane) {
  // Writes the lines up to the registers into the output buffer, in the key and value form that
  // crash_parse_pass reads. The exception code goes under the key "signal", while the key "code"
  // is written as 0.
  struct timespec real, mono;
  clock_gettime(CLOCK_REALTIME, &real);
  clock_gettime(CLOCK_MONOTONIC, &mono);
  u64 now_ms = (u64)real.tv_sec * 1000ull + (u64)real.tv_nsec / 1000000ull;
  u64 counter = (u64)mono.tv_sec * 1000000000ull + (u64)mono.tv_nsec;  // ticks are nanoseconds here
  u64 start = g_writer.start_counter;
  // A start stamp later than now gives 0; the unsigned subtraction would otherwise wrap to a huge
  // uptime.
  u64 uptime_ms = counter > start ? (counter - start) / 1000000ull : 0;

  crash_write_cstr("qxcrash ");
  crash_write_dec(CRASH_RECORD_VERSION);
  crash_write_cstr("\nid ");
  crash_write_cstr(g_writer.id);
  crash_write_cstr("\ntime_ms ");
  crash_write_dec(now_ms);
  crash_write_cstr("\nuptime_ms ");
  crash_write_dec(uptime_ms);
  // The platform line names the system the record comes from.
  crash_write_cstr("\nplatform linux\narch x86_64\ncpu_level ");
  u32 level = os_cpu_level_detect();
  crash_write_cstr(level == 0 ? "sse42" : level == 1 ? "avx" : level == 2 ? "avx2" : "unknown");
  crash_write_cstr("\npid ");
  crash_write_dec((u64)getpid());
  crash_write_cstr("\nexe ");
  crash_write_text(g_writer.exe_path, CRASH_PATH_CAP);
  crash_write_cstr("\nlog_file ");
  crash_write_text(os_log_file_path, OS_LOG_FILE_PATH_CAP);
  crash_write_cstr("\n");

  u32 index = __atomic_load_n(&g_writer.session_index, __ATOMIC_ACQUIRE) & 1u;
  const CrashSessionSlot* slot = &g_writer.session[index];
  // The length is clamped again on reading, so the copy stays inside the slot whatever the field
  // holds.
  u32 session_len = slot->length < CRASH_SESSION_TEXT_CAP ? slot->length : CRASH_SESSION_TEXT_CAP;
  if (session_len) {
    crash_write_bytes(slot->text, session_len);
    // The session text is written as it stands, already in lines of its own; a missing last
    // newline is added so that the next key starts a fresh line.
    if (slot->text[session_len - 1] != '\n') crash_write_cstr("\n");
  }
  if (g_writer.error[0]) {
    crash_write_cstr("error ");
    crash_write_text(g_writer.error, CRASH_ERROR_CAP);
    crash_write_cstr("\n");
  }
  crash_write_cstr("thread 0x");
  crash_write_hex(thread_id, 0);
  crash_write_cstr("\nlane ");
  if (lane < 0) {
    crash_write_cstr("-");
    // Widened to 64 bits before the sign change, because the smallest i32 has no positive
    // counterpart in 32 bits. Lane -1 comes out as "-1".
    crash_write_dec((u64)(-(i64)lane));
  } else {
    crash_write_dec((u64)lane);
  }
  crash_write_cstr("\nsignal ");
  crash_write_dec(code);
  crash_write_cstr("\nsignal_name ");
  if (signal_name) crash_write_text(signal_name, CRASH_SIGNAL_NAME_MAX);
  crash_write_cstr("\ncode 0\nfault_addr 0x");
  crash_write_hex(fault_addr, 0);
  crash_write_cstr("\n");
}

void crash_write_registers(const CrashContext* context) {
  static const char* const names[] = {"rax", "rbx", "rcx", "rdx", "rdi", "rsi", "rbp", "rsp", "r8",
                                      "r9",  "r10", "r11", "r12", "r13", "r14", "r15", "rip"};
  static const int index[] = {REG_RAX, REG_RBX, REG_RCX, REG_RDX, REG_RDI, REG_RSI, REG_RBP, REG_RSP, REG_R8,
                              REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP};
  const greg_t* regs = context->uc.uc_mcontext.gregs;
  // `names` and `index` are parallel arrays: an entry added to one needs its partner at the same
  // position in the other.
  for (u32 i = 0; i < array_count(names); i++) {
    crash_write_cstr("reg ");
    crash_write_cstr(names[i]);
    crash_write_cstr(" 0x");
    crash_write_hex((u64)regs[index[i]], 0);
    crash_write_cstr("\n");
  }
  crash_write_cstr("reg rflags 0x");
  // Only the low 32 bits of the flags register are written.
  crash_write_hex((u32)regs[REG_EFL], 0);
  crash_write_cstr("\n");
}

// The GNU build id of an image (its NT_GNU_BUILD_ID note) read through guarded reads; the
// Linux counterpart of the CodeView GUID and age. Bytes copied into `out`, 0 when there is none.
static u32 crash_module_build_id(const struct dl_phdr_info* info, u8* out, u32 cap) {
  for (u32 p = 0; p < info->dlpi_phnum; p++) {
    const ElfW(Phdr)* ph = &info->dlpi_phdr[p];
    if (ph->p_type != PT_NOTE) continue;
    // Notes lie back to back in the segment. Each is a header, then the name and the descriptor,
    // both padded to four bytes: a length of 5 takes up 8, a length of 20 takes up 20.
    u64 at = info->dlpi_addr + ph->p_vaddr, end = at + ph->p_memsz;
    while (at + sizeof(ElfW(Nhdr)) <= end) {
      ElfW(Nhdr) note;
      if (!crash_read_memory(at, &note, sizeof note)) break;
      u64 name_at = at + sizeof note;
      u64 desc_at = name_at + ((note.n_namesz + 3u) & ~3u);
      u64 next = desc_at + ((note.n_descsz + 3u) & ~3u);
      // A note that reaches past the segment or does not move forward is malformed, and the rest
      // of this segment is given up.
      if (next > end || next <= at) break;
      char name[4];
      // The four name bytes compared include the terminating zero of "GNU". A descriptor longer
      // than `cap` is passed over, not cut.
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && crash_read_memory(name_at, name, 4) &&
          memcmp(name, "GNU", 4) == 0 && note.n_descsz > 0 && note.n_descsz <= cap) {
        if (crash_read_memory(desc_at, out, note.n_descsz)) return note.n_descsz;
        return 0;
      }
      at = next;
    }
  }
  return 0;
}

// Called by dl_iterate_phdr once per loaded image; returning nonzero ends the iteration, zero goes
// on to the next image. `user` counts the lines written, so skipped images do not use up the
// CRASH_MAX_MODULES limit.
static int crash_module_line(struct dl_phdr_info* info, size_t, void* user) {
  u32* count = (u32*)user;
  if (*count >= CRASH_MAX_MODULES) return 1;
  u64 low = ~0ull, high = 0;
  for (u32 p = 0; p < info->dlpi_phnum; p++) {
    const ElfW(Phdr)* ph = &info->dlpi_phdr[p];
    if (ph->p_type != PT_LOAD) continue;
    if (ph->p_vaddr < low) low = ph->p_vaddr;
    if (ph->p_vaddr + ph->p_memsz > high) high = ph->p_vaddr + ph->p_memsz;
  }
  // Still at its starting value, so the image has no loadable segment and no address range to
  // report.
  if (low == ~0ull) return 0;
  // Rounded down to a 4096-byte page: a lowest segment address of 0x1234 gives 0x1000 above the
  // load address. The ELF magic is then checked there, and an image that does not show it is left
  // out.
  u64 base = info->dlpi_addr + (low & ~(u64)0xFFF);
  u8 magic[4];
  if (!crash_read_memory(base, magic, 4) || memcmp(magic, ELFMAG, 4) != 0) return 0;
  u8 build_id[64];
  u32 id_len = crash_module_build_id(info, build_id, sizeof build_id);
  // The loader reports the main program with an empty name, so a nameless image takes the
  // executable's path while no module line has been written yet. Later nameless images get an
  // empty path.
  const char* path = info->dlpi_name && info->dlpi_name[0] ? info->dlpi_name : (*count == 0 ? g_writer.exe_path : "");

  crash_write_cstr("module 0x");
  crash_write_hex(base, 0);
  crash_write_cstr(" 0x");
  // The size runs from the rounded base to the end of the highest segment, gaps between segments
  // included.
  crash_write_hex(info->dlpi_addr + high - base, 0);
  crash_write_cstr(" ");
  if (id_len) {
    for (u32 i = 0; i < id_len; i++) crash_write_hex(build_id[i], 2);
  } else {
    // The dash keeps the field count fixed: the reader splits off three fields at blanks and takes
    // everything after them as the path.
    crash_write_cstr("-");
  }
  crash_write_cstr(" ");
  crash_write_text(path, CRASH_MODULE_PATH_MAX);
  crash_write_cstr("\n");
  (*count)++;
  return 0;
}

void crash_write_modules(void) {
  u32 count = 0;
  dl_iterate_phdr(crash_module_line, &count);
}

// Writes the log ring oldest byte first. With LOG_RING_SIZE + 100 bytes logged, the oldest byte
// sits at 100, so the part from 100 to the end goes out first and the first 100 bytes follow. The
// byte count comes ahead of the text because log lines could look like record lines.
static void crash_write_log_tail(void) {
  u32 total = __atomic_load_n(&log_ring_total, __ATOMIC_ACQUIRE);
  u32 wrapped = __atomic_load_n(&log_ring_wrapped, __ATOMIC_ACQUIRE);
  u32 n = (wrapped || total > LOG_RING_SIZE) ? LOG_RING_SIZE : total;
  u32 start = (total - n) % LOG_RING_SIZE;
  crash_write_cstr("log_tail ");
  crash_write_dec(n);
  crash_write_cstr("\n");
  u32 first = LOG_RING_SIZE - start < n ? LOG_RING_SIZE - start : n;
  crash_write_bytes(log_ring + start, first);
  crash_write_bytes(log_ring, n - first);
  crash_write_cstr("\n");
}

// Writes a whole record: header, registers, frames, modules, log tail, then "end". It fills a
// temporary file and renames it, so the final name does not show a half-written record. It uses
// the shared writer state throughout, so only one thread may be in it at a time.
void crash_record_write(u32 code, const char* signal_name, u64 fault_addr, const CrashContext* context,
                        u64 thread_id, i32 lane, u32* frame_count) {
  u32 frames = 0;
  // The walk comes before the armed check, so the caller gets its frame count and the addresses in
  // `g_writer.frames` even when no file can be written.
  if (context) frames = crash_stack_walk(&g_writer.scratch, context, g_writer.frames, CRASH_MAX_FRAMES);
  if (frame_count) *frame_count = frames;
  if (!__atomic_load_n(&g_writer.armed, __ATOMIC_ACQUIRE)) return;

  int fd = open(g_writer.tmp_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  g_writer.file = fd;
  g_writer.out_used = 0;
  g_writer.write_failed = 0;

  crash_record_header(code, signal_name, fault_addr, thread_id, lane);
  if (context) crash_write_registers(context);
  for (u32 i = 0; i < frames; i++) {
    crash_write_cstr("frame 0x");
    crash_write_hex(g_writer.frames[i], 0);
    crash_write_cstr("\n");
  }
  crash_write_modules();
  crash_write_log_tail();
  crash_write_cstr("end\n");
  crash_write_flush();
  // Data must reach the disk before the rename, or a power loss could leave the final name on an
  // incomplete file. EINVAL means the file does not support syncing and is let pass.
  if (fsync(fd) != 0 && errno != EINVAL) g_writer.write_failed = 1;
  close(fd);
  g_writer.file = -1;

  if (g_writer.write_failed) return;  // the temporary file stays for the uploader to recover
  if (rename(g_writer.tmp_path, g_writer.final_path) != 0) return;
  int dir = open(g_writer.folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    // Syncing the directory makes the rename itself durable.
    fsync(dir);
    close(dir);
  }
  // link refuses an existing target, so the old entry has to go first. Both results are ignored,
  // as the record is already in place under its final name.
  unlink(g_writer.last_path);
  link(g_writer.final_path, g_writer.last_path);
}

// ---------------------------------------------------------------------------------------------
// Reader

i64 crash_parse_number(const char* value, u32 len) {
  // Reads decimal with an optional minus, or hex after "0x", and stops at the first character that
  // does not fit: "0x1F" gives 31, "-1" gives -1, empty text gives 0. Hex values with the top bit
  // set turn negative here but regain their bits when the caller casts back to u64.
  if (!value || len == 0) return 0;
  if (len >= 3 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X')) {
    u64 v = 0;
    for (u32 i = 2; i < len; i++) {
      char c = value[i];
      u32 d;
      if (c >= '0' && c <= '9') d = (u32)(c - '0');
      else if (c >= 'a' && c <= 'f') d = (u32)(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = (u32)(c - 'A' + 10);
      else break;
      v = (v << 4) | d;
    }
    return (i64)v;
  }
  u32 i = 0;
  bool negative = false;
  if (value[0] == '-') {
    negative = true;
    i = 1;
  }
  u64 v = 0;
  for (; i < len && value[i] >= '0' && value[i] <= '9'; i++) v = v * 10 + (u64)(value[i] - '0');
  return negative ? -(i64)v : (i64)v;
}

// For hex without a prefix, lowercase only: "00ff" gives 255, where crash_parse_number would stop
// at the 'f' and return 0.
static u64 crash_parse_bare_hex(const char* value, u32 len) {
  u64 v = 0;
  for (u32 i = 0; i < len; i++) {
    char c = value[i];
    if (c >= '0' && c <= '9') v = (v << 4) | (u64)(c - '0');
    else if (c >= 'a' && c <= 'f') v = (v << 4) | (u64)(c - 'a' + 10);
    else break;
  }
  return v;
}

// The lengths must match first, so "signal" is not taken for "signal_name". The key is not
// zero-terminated, hence memcmp.
static bool crash_key_is(const char* key, u32 key_len, const char* name) {
  u32 n = (u32)strlen(name);
  return key_len == n && memcmp(key, name, n) == 0;
}

// One pass over the lines; `fill` = false only counts frames and modules.
static bool crash_parse_pass(const char* text, u32 length, CrashRecordView* out, bool fill, u32* frames,
                             u32* modules) {
  u32 pos = 0;
  bool first = true;
  *frames = 0;
  *modules = 0;
  while (pos < length) {
    u32 end = pos;
    while (end < length && text[end] != '\n') end++;
    const char* line = text + pos;
    u32 line_len = end - pos;
    // A last line without a newline ends at `length`, which also ends the loop.
    u32 next = end < length ? end + 1 : end;
    u32 key_len = 0;
    while (key_len < line_len && line[key_len] != ' ') key_len++;
    // The value is everything after the first blank, further blanks included. A line without a
    // blank has an empty value.
    const char* value = key_len < line_len ? line + key_len + 1 : line + line_len;
    u32 value_len = key_len < line_len ? line_len - key_len - 1 : 0;
    CrashTextView view = {value, value_len};
    if (first) {
      // The first line must carry the key "qxcrash"; anything else is not a record, and the pass
      // fails before reading further.
      if (!crash_key_is(line, key_len, "qxcrash")) return false;
      if (fill) out->version = (u32)crash_parse_number(value, value_len);
      first = false;
      pos = next;
      continue;
    }
    if (crash_key_is(line, key_len, "end")) {
      // Set only when the closing line is reached, so a record that was cut short still parses but
      // shows `complete` as false. Text after this line is ignored.
      if (fill) out->complete = true;
      break;
    }
    if (crash_key_is(line, key_len, "frame")) {
      // The running count is also the index. Counting does not depend on `fill`, so the second
      // pass cannot go beyond the arrays sized by the first.
      if (fill) out->frames[*frames] = (u64)crash_parse_number(value, value_len);
      (*frames)++;
    } else if (crash_key_is(line, key_len, "module")) {
      if (fill) {
        CrashModule* m = &out->modules[*modules];
        *m = CrashModule{};
        CrashTextView parts[3] = {};
        // For "0x400000 0x3a10 - /opt/my app" the loop takes base, size and the dash and leaves
        // `at` on the path, which keeps its blank. Missing fields come out empty and parse as 0.
        u32 at = 0;
        for (u32 f = 0; f < 3; f++) {
          u32 s = at;
          while (at < value_len && value[at] != ' ') at++;
          parts[f] = CrashTextView{value + s, at - s};
          if (at < value_len) at++;
        }
        m->base = (u64)crash_parse_number(parts[0].ptr, parts[0].len);
        m->size = (u64)crash_parse_number(parts[1].ptr, parts[1].len);
        if (!(parts[2].len == 1 && parts[2].ptr[0] == '-')) m->id = parts[2];
        else m->id = CrashTextView{parts[2].ptr, 0};
        m->path = CrashTextView{value + at, value_len - at};
      }
      (*modules)++;
    } else if (crash_key_is(line, key_len, "log_tail")) {
      u64 n = (u64)crash_parse_number(value, value_len);
      u32 left = length - next;
      // The stated length is cut to what is left of the text, as in a truncated record. The tail
      // is skipped by length, so a line "end" within the log does not stop the parse.
      u32 take = n < left ? (u32)n : left;
      if (fill) out->log_tail = CrashTextView{text + next, take};
      next += take;
      // Steps over the newline the writer puts after the log bytes.
      if (next < length && text[next] == '\n') next++;
    } else if (fill) {
      struct Key {
        const char* name;
        CrashTextView* view;
      };
      const Key views[] = {{"id", &out->id},
                           {"platform", &out->platform},
                           {"arch", &out->arch},
                           {"exe", &out->exe},
                           {"log_file", &out->log_file},
                           {"app_kind", &out->app_kind},
                           {"build_kind", &out->build_kind},
                           {"app_version", &out->app_version},
                           {"engine_version", &out->engine_version},
                           {"cli_version", &out->cli_version},
                           {"command", &out->command},
                           {"signal_name", &out->signal_name},
                           {"error", &out->error}};
      bool done = false;
      // A key that comes twice keeps its last value. Keys known neither here nor in the numeric
      // list below are ignored.
      for (const Key& k : views) {
        if (crash_key_is(line, key_len, k.name)) {
          *k.view = view;
          done = true;
          break;
        }
      }
      if (!done) {
        i64 number = crash_parse_number(value, value_len);
        if (crash_key_is(line, key_len, "time_ms")) out->time_ms = (u64)number;
        else if (crash_key_is(line, key_len, "uptime_ms")) out->uptime_ms = (u64)number;
        else if (crash_key_is(line, key_len, "fault_addr")) out->fault_addr = (u64)number;
        else if (crash_key_is(line, key_len, "signal")) out->signal = (u32)number;
        else if (crash_key_is(line, key_len, "code")) out->code = (u32)number;
        else if (crash_key_is(line, key_len, "lane")) out->lane = (i32)number;
        else if (crash_key_is(line, key_len, "project_hash")) out->project_hash = crash_parse_bare_hex(value, value_len);
      }
    }
    pos = next;
  }
  return !first;
}

// Parses in two passes, first counting frames and modules, then filling arrays of exactly that
// size. The text fields of `out` point into `text`, so it must outlive the view. False means no
// record or no memory; a record without its end still returns true.
bool crash_record_parse(const char* text, u32 length, Allocator* allocator, CrashRecordView* out) {
  *out = CrashRecordView{};
  out->lane = -1;
  if (!text || length == 0) return false;
  u32 frames = 0, modules = 0;
  if (!crash_parse_pass(text, length, out, false, &frames, &modules)) return false;
  // At least one element is requested, so that a null result can only mean a failed allocation and
  // not an empty list.
  out->frames = (u64*)allocator->alloc(allocator->ctx, (u64)(frames ? frames : 1) * sizeof(u64), 8, 1);
  out->modules = (CrashModule*)allocator->alloc(allocator->ctx, (u64)(modules ? modules : 1) * sizeof(CrashModule), 8, 1);
  if (!out->frames || !out->modules) return false;
  // The result needs no check: the same text has already passed the only test that can fail.
  crash_parse_pass(text, length, out, true, &out->frame_count, &out->module_count);
  return true;
}
