// Progress records to a parent process through an inherited pipe.
#include "lib/embed/embed_progress.h"

#include <string.h>

#include "os/core/os_log.h"
#include "os/system/os_env.h"

// Finds the inherited pipe through the environment and writes fixed-size records to it in one of
// two layouts. This function has to run first: it leaves the reporter closed unless the variable
// passes each check. qx_progress_update and qx_progress_close test that flag, but
// qx_progress_write does not, so a direct caller must know that the reporter is open.
void qx_progress_open(QxProgress* out) {
  memset(out, 0, sizeof *out);
  out->handle = OS_HANDLE_NONE;
  char value[QX_PROGRESS_ENV_BUFFER];
  u32 n = os_get_env(QX_PROGRESS_ENV, value, sizeof value);
  if (n == 0) return;
  u64 number = 0;
  for (u32 i = 0; i < n; ++i) {
    if (value[i] < '0' || value[i] > '9') {
      LOG_ERROR("lib", "qx_progress_open: unparseable % value '%'", QX_PROGRESS_ENV, value);
      return;
    }
    // Growth stops once the number reaches 0xFFFFFFFF, so a long run of digits cannot wrap round
    // to a small descriptor number. The remaining characters are still checked.
    if (number < 0xFFFFFFFFull) number = number * 10 + (u64)(value[i] - '0');
  }
  // Records are written only to a pipe: a number that names a file, a socket or nothing is refused.
  OsHandle handle = os_handle_from_number(number);
  if (!os_handle_is_pipe(handle)) {
    LOG_ERROR("lib", "qx_progress_open: % value '%' is not an open pipe", QX_PROGRESS_ENV, value);
    return;
  }
  out->handle = handle;
  out->open = 1;
  char layout[QX_PROGRESS_LAYOUT_BUFFER];
  u32 ln = os_get_env(QX_PROGRESS_LAYOUT_ENV, layout, sizeof layout);
  out->layout3 = (ln == 1 && layout[0] == '3') ? 1 : 0;
}

void qx_progress_update(QxProgress* reporter, u32 stage, u64 current, u64 total, u32 value_a, u32 value_b,
                        const char* label) {
  // Done before the open test, so the last stage is tracked even without a pipe.
  if (stage != 0 && stage != 7 && stage != QX_PROGRESS_STAGE_FAILURE) reporter->last_stage = stage;
  if (!reporter->open) return;
  QxProgressRecord record;
  memset(&record, 0, sizeof record);
  record.stage = stage;
  record.current = current;
  record.total = total;
  record.value_a = record.value_a2 = value_a;
  record.value_b = record.value_b2 = value_b;
  if (label) {
    // The record was zeroed, so a label cut at 255 bytes still ends in NUL.
    size_t len = strnlen(label, QX_PROGRESS_LABEL_V3 - 1);
    memcpy(record.label, label, len);
  }
  qx_progress_write(reporter, &record);
}

void qx_progress_write(QxProgress* reporter, const QxProgressRecord* record) {
  if (reporter->layout3) {
    // A copy, because the magic is filled in here and the caller's record is const.
    QxProgressRecord r = *record;
    r.magic = QX_PROGRESS_MAGIC_V3;
    os_handle_write(reporter->handle, &r, sizeof r);
    return;
  }
  QxProgressRecordV2 r;
  memset(&r, 0, sizeof r);
  r.magic = QX_PROGRESS_MAGIC_V2;
  r.stage = record->stage;
  // Both copies come from value_a; the record's own value_a2 is not read.
  r.value_a = r.value_a2 = record->value_a;
  r.value_b = r.value_b2 = record->value_b;
  r.current = record->current;
  r.total = record->total;
  size_t len = strnlen(record->label, QX_PROGRESS_LABEL_V2 - 1);
  memcpy(r.label, record->label, len);
  os_handle_write(reporter->handle, &r, sizeof r);
}

void qx_progress_close(QxProgress* reporter) {
  if (reporter->open) os_handle_close(&reporter->handle);
  reporter->open = 0;
  reporter->handle = OS_HANDLE_NONE;
}
