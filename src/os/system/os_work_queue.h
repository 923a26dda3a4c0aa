// A first-in first-out queue of jobs carried out by a small pool of named worker threads that
// start on the first push. The jobs are intrusive: the caller's record embeds an OsWorkItem and
// the queue's run function gets it back. Used by the blocking services that must not hold their
// callers (file reads on a pread pool, the secret store on its one D-Bus thread).
#pragma once

#include "os/core/os_core.h"

struct OsWorkItem {
  OsWorkItem* next;
};

typedef void (*OsWorkRun)(OsWorkItem* item);

// Set run, thread_name and max_workers (at most this many, never more than the processors, at
// least one); the rest starts zeroed. A queue is never torn down.
struct OsWorkQueue {
  OsWorkRun run;
  const char* thread_name;
  u32 max_workers;
  volatile u32 lock;
  volatile u32 state;  // 0 not started, 1 starting, 2 running (3: no worker could start)
  u32 workers;         // threads started
  OsWorkItem* head;
  OsWorkItem* tail;
  OsSemaphore* semaphore;
};

// Queues the item for a worker, starting the workers first if needed. False when no worker could
// start: the item is not queued and the caller carries it out itself.
bool os_work_queue_push(OsWorkQueue* queue, OsWorkItem* item);
