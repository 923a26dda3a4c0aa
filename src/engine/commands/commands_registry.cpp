// Console command registry, queue and results.
#include "engine/commands/commands_registry.h"

#include "lib/base/base_arena.h"
#include "lib/base/base_string.h"
#include "lib/records/records_undo.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

#include <string.h>

// A queued invocation; the name, the arguments and the payload follow the record in its half's arena.
struct QxQueuedCommand {
  // Links run in queue order, which is the order a drain runs the records.
  QxQueuedCommand* next;
  u32 id;
  const char* name;
  const char* args;
  // Kept apart from the size, so a non-null payload of 0 bytes still reaches the handler as a
  // non-null pointer.
  u32 has_payload;
  u32 payload_size;
  const u8* payload;
};

// One half receives new records while a drain walks the other, so running handlers needs no lock
// on the list being walked. The records live in the half's arena and go away together when it is
// reset.
struct QxCommandQueueHalf {
  Arena* arena;
  QxQueuedCommand* head;
  QxQueuedCommand* tail;
};

// The id tells which invocation the slot holds now. With 256 slots, ids 5 and 261 both map to slot
// 5 and the later one to finish replaces the earlier.
struct QxCommandResultSlot {
  u32 id;
  QxCommandResult result;
};

// The registry's process-wide state: guarded by `lock`, created by the first registration or queue.
struct QxCommandState {
  volatile u32 lock;
  u32 created;
  Arena* arena;
  // Growth moves this array, so an entry's address must not be kept once the lock is released;
  // qx_command_find hands out copies for that reason.
  QxCommandDesc* entries;
  u32 count;
  u32 capacity;
  QxCommandQueueHalf halves[2];
  // Index of the half that qx_command_queue appends to; a drain flips it under the lock as it
  // takes the list.
  u32 receiving;
  u32 next_id;
  QxCommandResultSlot results[QX_COMMAND_RESULT_SLOTS];
  u32 hold_frames;  // drains left that run nothing (set by `wait`)
  u32 wait_frames;  // the count the `wait` handler just read, 0 when none
};

static QxCommandState g_cmd;
// 0 until qx_main_thread_set stores an id; is_main_thread then stops using the lane as its answer.
static volatile u64 g_main_thread_id;

// A spin lock that is not re-entrant: a thread that takes it twice spins forever. Handlers
// therefore run with it released, and the functions ending in _locked expect the caller to hold
// it.
static void cmd_lock(void) {
  for (;;) {
    u32 expected = 0;
    // The exchange is tried again only after a plain load has seen the lock free, so waiting
    // threads don't keep fighting over the cache line with writes.
    if (__atomic_compare_exchange_n(&g_cmd.lock, &expected, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return;
    while (__atomic_load_n(&g_cmd.lock, __ATOMIC_RELAXED)) os_spin_pause();
  }
}
static void cmd_unlock(void) { __atomic_store_n(&g_cmd.lock, 0, __ATOMIC_RELEASE); }

static void cmd_log_handler(QxCommandCall* call, void* user);
static void cmd_wait_handler(QxCommandCall* call, void* user);

// Under the lock.
static void cmd_create_locked(void) {
  // Each registration and each queued command comes through here, so the later calls must return
  // at once and leave the state alone.
  if (g_cmd.created) return;
  g_cmd.arena = arena_create_loc(QX_COMMAND_REGISTRY_RESERVE, QX_COMMAND_REGISTRY_COMMIT, __FILE__, __LINE__);
  QX_ASSERTF(g_cmd.arena != nullptr, "qx: command registry arena could not be created");
  arena_set_name(g_cmd.arena, "qx: command registry");
  for (u32 h = 0; h < 2; h++) {
    Arena* a = arena_create_loc(QX_COMMAND_QUEUE_RESERVE, QX_COMMAND_QUEUE_COMMIT, __FILE__, __LINE__);
    QX_ASSERTF(a != nullptr, "qx: command queue arena could not be created");
    arena_set_name(a, "qx: command queue");
    g_cmd.halves[h].arena = a;
    g_cmd.halves[h].head = g_cmd.halves[h].tail = nullptr;
  }
  g_cmd.capacity = QX_COMMAND_REGISTRY_INITIAL;
  g_cmd.entries = (QxCommandDesc*)arena_alloc(g_cmd.arena, sizeof(QxCommandDesc) * g_cmd.capacity, 8, 1);
  // The built-ins are written straight into the table because qx_command_register_desc would take
  // the lock that is already held here.
  g_cmd.entries[0] = QxCommandDesc{"log", cmd_log_handler, nullptr, QX_CMD_QUIET, nullptr};
  g_cmd.entries[1] = QxCommandDesc{"wait", cmd_wait_handler, nullptr, QX_CMD_QUIET, nullptr};
  g_cmd.count = 2;
  g_cmd.receiving = 0;
  g_cmd.created = 1;
}

// Linear scan that returns the index of the entry, or -1. The index is valid while the lock is
// held.
static i32 cmd_find_locked(const char* name) {
  for (u32 i = 0; i < g_cmd.count; i++)
    if (cstr_eq(g_cmd.entries[i].name, name)) return (i32)i;
  return -1;
}

void qx_command_register_desc(const QxCommandDesc* desc) {
  // Checked at registration because qx_command_execute hands desc.undo to the undo calls without a
  // test of its own.
  QX_ASSERTF(!(desc->flags & QX_CMD_UNDOABLE) || desc->undo != nullptr,
             "qx_command_register_desc: QX_CMD_UNDOABLE needs desc->undo");
  QX_ASSERTF(desc->name != nullptr && desc->handler != nullptr, "qx_command_register_desc: a name and a handler");
  cmd_lock();
  cmd_create_locked();
  i32 at = cmd_find_locked(desc->name);
  if (at >= 0) {
    // A replacement keeps the registry's own copy of the name: desc->name belongs to the caller
    // and may not outlive this call. Everything else in the entry comes from the new desc.
    const char* kept = g_cmd.entries[at].name;
    g_cmd.entries[at] = *desc;
    g_cmd.entries[at].name = kept;
  } else {
    // A full table moves to one twice the size, 64 entries to 128. The old array stays behind in
    // the registry arena, which is never reset here.
    if (g_cmd.count == g_cmd.capacity) {
      u32 grown = g_cmd.capacity * 2;
      QxCommandDesc* e = (QxCommandDesc*)arena_alloc(g_cmd.arena, sizeof(QxCommandDesc) * grown, 8, 1);
      memcpy(e, g_cmd.entries, sizeof(QxCommandDesc) * g_cmd.count);
      g_cmd.entries = e;
      g_cmd.capacity = grown;
    }
    QxCommandDesc* e = &g_cmd.entries[g_cmd.count++];
    *e = *desc;
    u32 len = cstr_len(desc->name);
    char* name = (char*)arena_alloc(g_cmd.arena, len + 1, 1, 0);
    memcpy(name, desc->name, len);
    name[len] = 0;
    e->name = name;
  }
  cmd_unlock();
}

void qx_command_register(const char* name, QxCommandHandler handler, void* user) {
  QxCommandDesc d = {name, handler, user, QX_CMD_QUIET, nullptr};
  qx_command_register_desc(&d);
}

// Copies the entry out under the lock, so the caller can run the handler after the lock is
// released even if another thread replaces or moves the entry. A null out just tests whether the
// name exists.
bool qx_command_find(const char* name, QxCommandDesc* out) {
  if (!name) return false;
  cmd_lock();
  bool found = false;
  if (g_cmd.created) {
    i32 at = cmd_find_locked(name);
    if (at >= 0) {
      if (out) *out = g_cmd.entries[at];
      found = true;
    }
  }
  cmd_unlock();
  return found;
}

u32 qx_command_count(void) {
  cmd_lock();
  u32 n = g_cmd.created ? g_cmd.count : 0;
  cmd_unlock();
  return n;
}

// ---------------------------------------------------------------------------------------------
// Queue and results

u32 qx_command_queue(const char* name, const char* args, const void* payload, u32 payload_size) {
  // A null name is queued as an empty one, so the caller still gets an id and the drain still
  // stores a result for it.
  if (!name) name = "";
  if (!args) args = "";
  u32 name_len = cstr_len(name), args_len = cstr_len(args);
  cmd_lock();
  cmd_create_locked();
  QxCommandQueueHalf* half = &g_cmd.halves[g_cmd.receiving];
  // Everything goes in one block: the record, the name and its NUL, the arguments and their NUL,
  // then the payload. For "wait" with "5" and no payload that is the record plus 5 plus 2 bytes.
  // The caller's buffers are free for reuse once this returns.
  u64 bytes = sizeof(QxQueuedCommand) + name_len + 1 + args_len + 1 + (payload ? payload_size : 0);
  u8* block = (u8*)arena_alloc(half->arena, bytes, 8, 0);
  QxQueuedCommand* q = (QxQueuedCommand*)block;
  char* n = (char*)(q + 1);
  memcpy(n, name, name_len);
  n[name_len] = 0;
  char* a = n + name_len + 1;
  memcpy(a, args, args_len);
  a[args_len] = 0;
  u8* p = (u8*)(a + args_len + 1);
  if (payload && payload_size) memcpy(p, payload, payload_size);
  // Id 0 means no invocation, so the counter steps from 0xFFFFFFFF to 1.
  if (++g_cmd.next_id == 0) g_cmd.next_id = 1;
  *q = QxQueuedCommand{nullptr, g_cmd.next_id, n, a, payload ? 1u : 0u, payload ? payload_size : 0u, p};
  if (half->tail) half->tail->next = q;
  else half->head = q;
  half->tail = q;
  // Read before unlocking: from then on a drain may take this half, run the record and reset the
  // arena it lives in.
  u32 id = q->id;
  cmd_unlock();
  return id;
}

static bool cmd_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Splits at the first run of blanks and trims both ends: "  log  info net up \n" gives the name
// "log" and the arguments "info net up". Blanks inside the arguments stay as typed. The length
// bounds the scan, so the line needs no terminator.
u32 qx_command_queue_line(const char* line, u32 length) {
  u32 i = 0;
  while (i < length && cmd_blank(line[i])) i++;
  u32 name_start = i;
  while (i < length && !cmd_blank(line[i])) i++;
  u32 name_len = i - name_start;
  // A line of blanks queues nothing and uses up no id.
  if (name_len == 0) return 0;
  while (i < length && cmd_blank(line[i])) i++;
  u32 end = length;
  while (end > i && cmd_blank(line[end - 1])) end--;
  char name[256];
  char args[1024];
  cstr_copy_n(name, sizeof(name), line + name_start, name_len);
  cstr_copy_n(args, sizeof(args), line + i, end - i);
  return qx_command_queue(name, args, nullptr, 0);
}

// An upper bound, since the name and the arguments are both cut from the line and together never
// exceed its length. "wait 5" is counted as 6 + 2 + 7 bytes beyond the record, where its text
// takes 7.
u64 qx_command_line_queue_bytes(u32 length) {
  // The record, the name's and the arguments' terminators and the 8-byte alignment.
  return sizeof(QxQueuedCommand) + (u64)length + 2 + 7;
}

// False until the drain has run the invocation, and false again once a later id with the same slot
// has finished: the result of id 5 is gone when 261 completes.
bool qx_command_result(u32 id, QxCommandResult* out) {
  // Slots never written hold id 0 and would otherwise match.
  if (id == 0) return false;
  cmd_lock();
  QxCommandResultSlot* s = &g_cmd.results[id % QX_COMMAND_RESULT_SLOTS];
  bool ok = g_cmd.created && s->id == id;
  if (ok && out) *out = s->result;
  cmd_unlock();
  return ok;
}

// ---------------------------------------------------------------------------------------------
// Running

static void cmd_set_message(QxCommandResult* r, const char* text, u32 len) {
  // Leaves room for the NUL, so at most 127 bytes are copied and message_len counts what was kept.
  if (len > QX_COMMAND_MESSAGE_SIZE - 1) len = QX_COMMAND_MESSAGE_SIZE - 1;
  memcpy(r->message, text, len);
  r->message[len] = 0;
  r->message_len = len;
}

// Only marks the result; the handler goes on until it returns by itself. The message replaces the
// echo that qx_command_execute put there.
void qx_command_fail(QxCommandCall* call, const char* message) {
  if (!call || !call->result) return;
  call->result->ok = 0;
  if (!message) message = "";
  cmd_set_message(call->result, message, cstr_len(message));
}

// Holds the lock just for the lookup, so a handler may itself queue, register or look up commands.
// The echo and the success flags are set before the handler runs, which lets qx_command_fail
// overwrite them.
void qx_command_execute(QxCommandResult* result, const QxCommandInvocation* inv) {
  QX_ASSERTF(is_main_thread(), "is_main_thread()");
  QX_ASSERTF(inv != nullptr && inv->context != nullptr && inv->context->events != nullptr,
             "qx_command_execute: events is never NULL");
  // An unknown name returns with found and ok still 0 from this clear.
  memset(result, 0, sizeof(*result));
  const char* name = inv->name ? inv->name : "";
  const char* args = inv->args ? inv->args : "";
  QxCommandDesc desc;
  if (!qx_command_find(name, &desc)) {
    char text[QX_COMMAND_MESSAGE_SIZE];
    u64 n = format_textf(text, sizeof(text), "unknown command '%'", name);
    cmd_set_message(result, text, (u32)n);
    // Said once, where it happens: a typed or scripted line that does nothing is no silent no-op.
    LOG_WARN("engine", "%", (const char*)text);
    return;
  }
  result->found = 1;
  result->ok = 1;
  result->undoable = (desc.flags & QX_CMD_UNDOABLE) ? 1 : 0;

  // The echo: "name args", or the name alone; it is also the message unless the handler fails.
  char echo[1024];
  u64 echo_len = args[0] ? format_textf(echo, sizeof(echo), "% %", name, args) : format_textf(echo, sizeof(echo), "%", name);
  cmd_set_message(result, echo, (u32)echo_len);
  if (!(desc.flags & QX_CMD_QUIET)) LOG_INFO("engine", "> %", (const char*)echo);

  // A null payload forces the size to 0, whatever the invocation says.
  QxCommandCall call = {args, inv->context, inv->payload, inv->payload ? inv->payload_size : 0, result};
  if (desc.flags & QX_CMD_UNDOABLE) {
    // Comparing the newest entry before and after the group shows whether the handler recorded
    // something; an undoable command that changed nothing reports undo_entry 0.
    u32 before = undo_last_entry(desc.undo);
    undo_group_begin(desc.undo);
    desc.handler(&call, desc.user);
    undo_group_end(desc.undo);
    u32 after = undo_last_entry(desc.undo);
    result->undo_entry = after != before ? after : 0;
    result->undo = desc.undo;
  } else {
    desc.handler(&call, desc.user);
  }
  // Failures are logged for quiet commands too; QX_CMD_QUIET drops just the echo.
  if (!result->ok) LOG_WARN("engine", "% failed: %", name, (const char*)result->message);
}

void qx_command_drain(const QxCommandContext* context) {
  QX_ASSERTF(is_main_thread(), "is_main_thread()");
  QX_ASSERTF(context != nullptr && context->events != nullptr, "qx_command_drain: events is never NULL");
  cmd_lock();
  if (!g_cmd.created) {
    cmd_unlock();
    return;
  }
  // A `wait` holds everything queued after it for its frames.
  if (g_cmd.hold_frames) {
    // Counted before a half is taken, so the held records stay where they are and new ones join
    // behind them. After "wait 2" the next two drains run nothing and the third resumes.
    g_cmd.hold_frames--;
    cmd_unlock();
    return;
  }
  // The list is taken and the halves swapped in one locked step. Commands that handlers or other
  // threads queue from here on land in the other half and wait for a later drain, so a command
  // that queues itself can't keep this loop going.
  u32 taken = g_cmd.receiving;
  QxQueuedCommand* list = g_cmd.halves[taken].head;
  g_cmd.halves[taken].head = g_cmd.halves[taken].tail = nullptr;
  g_cmd.receiving = taken ^ 1;
  cmd_unlock();

  for (QxQueuedCommand* q = list; q; q = q->next) {
    QxCommandInvocation inv = {q->name, q->args, q->has_payload ? q->payload : nullptr, q->payload_size, context};
    QxCommandResult result;
    // Cleared before each command, so a count left by a `wait` run directly through
    // qx_command_execute isn't mistaken for this command's.
    g_cmd.wait_frames = 0;
    qx_command_execute(&result, &inv);
    cmd_lock();
    // Stored under the lock because other threads may be reading the slot through
    // qx_command_result.
    QxCommandResultSlot* s = &g_cmd.results[q->id % QX_COMMAND_RESULT_SLOTS];
    s->id = q->id;
    s->result = result;
    // The hold starts when records follow in this list; that also guarantees the copy loop below
    // makes at least one record, so tail is not null after it.
    if (g_cmd.wait_frames && q->next) {
      // The rest goes, with its ids, ahead of what was queued since the drain began.
      QxCommandQueueHalf* half = &g_cmd.halves[g_cmd.receiving];
      QxQueuedCommand* head = nullptr;
      QxQueuedCommand* tail = nullptr;
      // The rest must be copied, not relinked, because the arena it lives in is reset at the end
      // of this drain. The ids are kept so that callers can still ask for their results.
      for (QxQueuedCommand* r = q->next; r; r = r->next) {
        u32 name_len = cstr_len(r->name), args_len = cstr_len(r->args);
        u64 bytes = sizeof(QxQueuedCommand) + name_len + 1 + args_len + 1 + r->payload_size;
        QxQueuedCommand* c = (QxQueuedCommand*)arena_alloc(half->arena, bytes, 8, 0);
        char* n = (char*)(c + 1);
        memcpy(n, r->name, name_len + 1);
        char* a = n + name_len + 1;
        memcpy(a, r->args, args_len + 1);
        u8* p = (u8*)(a + args_len + 1);
        if (r->payload_size) memcpy(p, r->payload, r->payload_size);
        *c = QxQueuedCommand{nullptr, r->id, n, a, r->has_payload, r->payload_size, p};
        if (tail) tail->next = c;
        else head = c;
        tail = c;
      }
      // With B and C left over and D queued meanwhile, the receiving half becomes B, C, D.
      tail->next = half->head;
      // When nothing was queued meanwhile, the last copy is also the half's tail, and the next
      // qx_command_queue must append after it.
      if (!half->head) half->tail = tail;
      half->head = head;
      g_cmd.hold_frames = g_cmd.wait_frames;
      g_cmd.wait_frames = 0;
      cmd_unlock();
      break;
    }
    g_cmd.wait_frames = 0;
    cmd_unlock();
  }
  // Queues that landed in this half while it ran went to the other half, so it can be rewound.
  arena_reset(g_cmd.halves[taken].arena);
}

// ---------------------------------------------------------------------------------------------
// Built-in `log`: "<info|warn|error> <channel> <text>"

static void cmd_log_handler(QxCommandCall* call, void* user) {
  // "warn net link down" logs "link down" at warn level on channel "net".
  const char* s = call->args;
  while (*s && cmd_blank(*s)) s++;
  const char* level_start = s;
  while (*s && !cmd_blank(*s)) s++;
  u32 level_len = (u32)(s - level_start);
  // Stays -1 when the first word is none of the three levels, an empty argument string included.
  i32 level = -1;
  if (string_eq_n(level_start, level_len, "info", 4)) level = LOG_LEVEL_INFO;
  else if (string_eq_n(level_start, level_len, "warn", 4)) level = LOG_LEVEL_WARN;
  else if (string_eq_n(level_start, level_len, "error", 5)) level = LOG_LEVEL_ERROR;
  if (level < 0) {
    qx_command_fail(call, "log needs a level: info, warn or error");
    return;
  }
  while (*s && cmd_blank(*s)) s++;
  const char* channel_start = s;
  while (*s && !cmd_blank(*s)) s++;
  char channel[64];
  cstr_copy_n(channel, sizeof(channel), channel_start, (u32)(s - channel_start));
  while (*s && cmd_blank(*s)) s++;
  // The text goes in as the argument of "%", so a percent sign typed in it is not read as a
  // placeholder.
  log_fmt(level, channel, "script", 0, "%", s);
}

// ---------------------------------------------------------------------------------------------
// Built-in `wait`: "<frames>", holds the lines queued after it for that many frames

static void cmd_wait_handler(QxCommandCall* call, void* user) {
  const char* s = call->args;
  while (*s && cmd_blank(*s)) s++;
  u64 frames = 0;
  // Ten digits at most, so frames can't overflow its 64 bits. An eleventh digit is left unread and
  // fails the end-of-text test below.
  u32 digits = 0;
  while (*s >= '0' && *s <= '9' && digits < 10) frames = frames * 10 + (u64)(*s++ - '0'), digits++;
  while (*s && cmd_blank(*s)) s++;
  // Rejects an empty count, text after the number and values above 32 bits: "4294967295" passes,
  // "4294967296" and "5 x" fail.
  if (digits == 0 || *s || frames > 0xFFFFFFFFull) {
    qx_command_fail(call, "wait: expected a frame count");
    return;
  }
  // Only notes the count; qx_command_drain reads it when the handler has returned and does the
  // holding. A count of 0 holds nothing.
  g_cmd.wait_frames = (u32)frames;
}

// ---------------------------------------------------------------------------------------------
// Main thread

void qx_main_thread_set(void) { __atomic_store_n(&g_main_thread_id, os_current_thread_id(), __ATOMIC_RELEASE); }

// The recorded id decides once there is one. Before that the thread's lane does, and a thread
// without a context is not the main thread.
bool is_main_thread(void) {
  u64 id = __atomic_load_n(&g_main_thread_id, __ATOMIC_ACQUIRE);
  if (id) return id == os_current_thread_id();
  ThreadContext* ctx = tctx_get();
  return ctx != nullptr && ctx->lane == 0;
}
