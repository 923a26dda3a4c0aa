// Console commands: named handlers registered by engine subsystems and the game, invocations
// queued from any thread and run on the main thread when the frame tick drains the queue, the
// result of each invocation kept by its id, undoable commands recorded as one undo group, and
// the built-in `log` and `wait <frames>` (holds the lines queued after it for that many drains).
// Also the main-thread rule the engine asserts.
#pragma once

#include "lib/base/base_types.h"

struct InputEvents;
struct UndoHistory;
struct QxCommandCall;

// ---------------------------------------------------------------------------------------------
// Records

// Flag bits of QxCommandDesc.flags.
static constexpr u8 QX_CMD_QUIET = 1;     // no "> ..." echo line
static constexpr u8 QX_CMD_UNDOABLE = 2;  // the handler's undo entries form one group in desc.undo

// Bytes of a result's message field (127 characters and a NUL).
static constexpr u32 QX_COMMAND_MESSAGE_SIZE = 128;
// Slots of the results table, indexed by id modulo this count.
static constexpr u32 QX_COMMAND_RESULT_SLOTS = 256;
// Registry: first capacity (doubled when full) and its arena.
static constexpr u32 QX_COMMAND_REGISTRY_INITIAL = 64;
static constexpr u64 QX_COMMAND_REGISTRY_RESERVE = MB(1);
static constexpr u64 QX_COMMAND_REGISTRY_COMMIT = 4096;
// Each of the queue's two halves has its own arena.
static constexpr u64 QX_COMMAND_QUEUE_RESERVE = MB(4);
static constexpr u64 QX_COMMAND_QUEUE_COMMIT = KB(16);

typedef void (*QxCommandHandler)(QxCommandCall* call, void* user);

struct QxCommandDesc {
  const char* name;          // matched exactly
  QxCommandHandler handler;  // called with the call and `user`
  void* user;
  u8 flags;                  // QX_CMD_QUIET | QX_CMD_UNDOABLE
  UndoHistory* undo;         // required with QX_CMD_UNDOABLE
};

// What a drain hands every handler: the frame's live input record and the engine's clock and size.
struct QxCommandContext {
  InputEvents* events;  // never null
  f32 time;             // QxEngine.time
  u32 width, height;    // QxEngine.width, height
  f32 dpr;              // QxEngine.dpr
};

struct QxCommandResult {
  i32 found;        // 1 when the name was registered
  i32 ok;           // 1 unless the handler failed
  u32 undoable;     // 1 for a QX_CMD_UNDOABLE command
  u32 undo_entry;   // newest undo entry when the command recorded one, else 0
  UndoHistory* undo;
  u32 message_len;
  char message[QX_COMMAND_MESSAGE_SIZE];
};

struct QxCommandCall {
  const char* args;                  // everything after the name; "" when none, never null
  const QxCommandContext* context;   // the drain context
  const void* payload;               // null when the invocation has none
  u32 payload_size;
  QxCommandResult* result;           // the result being filled (may be null for direct calls)
};

// One invocation as qx_command_execute takes it.
struct QxCommandInvocation {
  const char* name;
  const char* args;  // null counts as ""
  const void* payload;
  u32 payload_size;
  const QxCommandContext* context;
};

// ---------------------------------------------------------------------------------------------
// Registration and lookup (any thread)

// Registers or replaces the command of the same name; the name is copied into the registry.
void qx_command_register_desc(const QxCommandDesc* desc);
// Registers with flags QX_CMD_QUIET and no undo history.
void qx_command_register(const char* name, QxCommandHandler handler, void* user);
// Copies the entry of `name` into `out`; false when absent.
bool qx_command_find(const char* name, QxCommandDesc* out);
// Registered commands (the built-in `log` included); 0 before the first registration.
u32 qx_command_count(void);

// ---------------------------------------------------------------------------------------------
// Queue and results (any thread)

// Queues {name, args, payload} for the next drain; returns the invocation's id (never 0).
u32 qx_command_queue(const char* name, const char* args, const void* payload, u32 payload_size);
// Queues one console line "name arguments" (blanks around the name are dropped); 0 for an empty line.
u32 qx_command_queue_line(const char* line, u32 length);
// The most queue bytes one console line of `length` bytes takes once queued (a half of the queue
// holds QX_COMMAND_QUEUE_RESERVE bytes).
u64 qx_command_line_queue_bytes(u32 length);
// Copies the result of invocation `id` when its slot still holds it; false otherwise.
bool qx_command_result(u32 id, QxCommandResult* out);

// ---------------------------------------------------------------------------------------------
// Running (main thread only)

// Runs every invocation queued before the call, in queue order, and stores their results.
void qx_command_drain(const QxCommandContext* context);
// Runs one invocation into `result`.
void qx_command_execute(QxCommandResult* result, const QxCommandInvocation* invocation);
// Fails the call: ok = 0 and the message (cut at 127 bytes) when the call has a result.
void qx_command_fail(QxCommandCall* call, const char* message);

// ---------------------------------------------------------------------------------------------
// Main thread

// Records the calling thread as the engine's main thread (the entry point does this first).
void qx_main_thread_set(void);
// True on the recorded main thread; before one is recorded, on the thread of lane 0.
bool is_main_thread(void);
