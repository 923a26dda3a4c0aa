// The worker queue: a spin-locked intrusive list, a counting semaphore per queued item, and
// workers that pop one item per wake-up.
#include "os/system/os_work_queue.h"

static void work_queue_lock(OsWorkQueue* q) {
  for (;;) {
    u32 expected = 0;
    // Acquire pairs with the release store in work_queue_unlock, so the new holder sees the list
    // as the last one left it.
    if (__atomic_compare_exchange_n(&q->lock, &expected, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return;
    os_spin_pause();
  }
}

static void work_queue_unlock(OsWorkQueue* q) { __atomic_store_n(&q->lock, 0, __ATOMIC_RELEASE); }

static void work_queue_worker(void* user) {
  OsWorkQueue* q = (OsWorkQueue*)user;
  for (;;) {
    os_semaphore_wait(q->semaphore);
    work_queue_lock(q);
    OsWorkItem* item = q->head;
    if (item) {
      q->head = item->next;
      // Without this reset the next push would link behind an item already handed out, and head
      // would stay null.
      if (!q->head) q->tail = nullptr;
    }
    work_queue_unlock(q);
    // Runs outside the lock, so a long job holds up neither pushes nor other workers.
    if (item) q->run(item);
  }
}

// Starts the workers once; every caller sees the outcome of the one that started them.
static bool work_queue_ready(OsWorkQueue* q) {
  u32 s = __atomic_load_n(&q->state, __ATOMIC_ACQUIRE);
  if (s == 2) return true;
  u32 expected = 0;
  if (__atomic_compare_exchange_n(&q->state, &expected, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    q->semaphore = os_semaphore_create(0);
    u32 workers = os_processor_count();
    if (workers > q->max_workers) workers = q->max_workers;
    // With 16 processors, max_workers 4 gives 4 workers and 0 still gives 1.
    if (workers < 1) workers = 1;
    u32 started = 0;
    for (u32 i = 0; q->semaphore && i < workers; ++i) {
      OsThread* t = os_thread_start(work_queue_worker, q);
      if (!t) break;
      os_thread_set_name(t, q->thread_name);
      os_thread_release(t);
      ++started;
    }
    q->workers = started;
    // Publishes the semaphore to callers that load state with acquire; 3 is final, so later pushes
    // return false without a retry.
    __atomic_store_n(&q->state, started ? 2u : 3u, __ATOMIC_RELEASE);
    return started > 0;
  }
  while ((s = __atomic_load_n(&q->state, __ATOMIC_ACQUIRE)) == 1) os_yield();
  return s == 2;
}

bool os_work_queue_push(OsWorkQueue* q, OsWorkItem* item) {
  if (!work_queue_ready(q)) return false;
  item->next = nullptr;
  work_queue_lock(q);
  if (q->tail) q->tail->next = item;
  else q->head = item;
  q->tail = item;
  work_queue_unlock(q);
  // One post per item, only after it is linked, so a woken worker finds one.
  os_semaphore_post(q->semaphore);
  return true;
}
