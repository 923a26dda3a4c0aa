// The progress pipe: a parent that starts the program passes a pipe's descriptor number in
// QX_PROGRESS and receives fixed-size binary records (the first frame, start-up failures).
// QX_PROGRESS_LAYOUT "3" selects the 296-byte layout, anything else the older 104-byte one.
// Without QX_PROGRESS every report is a no-op.
#pragma once

#include "lib/base/base_types.h"
#include "os/process/os_process.h"

// ---------------------------------------------------------------------------------------------
// Records

#define QX_PROGRESS_ENV "QX_PROGRESS"
#define QX_PROGRESS_LAYOUT_ENV "QX_PROGRESS_LAYOUT"
// Record magics: 03 'P' 'x' 'Q' (layout 3) and 02 'P' 'x' 'Q' (older layout).
static constexpr u32 QX_PROGRESS_MAGIC_V3 = 0x51785003u;
static constexpr u32 QX_PROGRESS_MAGIC_V2 = 0x51785002u;
static constexpr u32 QX_PROGRESS_RECORD_V3_SIZE = 296;
static constexpr u32 QX_PROGRESS_RECORD_V2_SIZE = 104;
static constexpr u32 QX_PROGRESS_LABEL_V3 = 256;
static constexpr u32 QX_PROGRESS_LABEL_V2 = 64;
// Stages the engine sends.
static constexpr u32 QX_PROGRESS_STAGE_FIRST_FRAME = 6;
static constexpr u32 QX_PROGRESS_STAGE_FAILURE = 8;
// Bytes of the buffers the two variables are read into.
static constexpr u32 QX_PROGRESS_ENV_BUFFER = 32;
static constexpr u32 QX_PROGRESS_LAYOUT_BUFFER = 4;

// The reporter.
struct QxProgress {
  OsHandle handle;  // the pipe
  u32 open;
  u32 layout3;      // 1 when QX_PROGRESS_LAYOUT is exactly "3"
  u32 last_stage;   // the last stage reported that is not 0, 7 or 8
};

// One record, layout 3 (little-endian, 296 bytes).
struct QxProgressRecord {
  u32 magic;
  u32 stage;
  u32 value_a;
  u32 value_b;
  u64 current;
  u64 total;   // 0 when not known
  u32 value_a2;  // value_a again
  u32 value_b2;  // value_b again
  char label[QX_PROGRESS_LABEL_V3];  // NUL-terminated, at most 255 characters, the rest zero
};
static_assert(sizeof(QxProgressRecord) == QX_PROGRESS_RECORD_V3_SIZE, "progress record layout 3");

// The older layout (104 bytes): the same fields with a 64-byte label.
struct QxProgressRecordV2 {
  u32 magic;
  u32 stage;
  u32 value_a;
  u32 value_b;
  u64 current;
  u64 total;
  u32 value_a2;
  u32 value_b2;
  char label[QX_PROGRESS_LABEL_V2];
};
static_assert(sizeof(QxProgressRecordV2) == QX_PROGRESS_RECORD_V2_SIZE, "progress record older layout");

// ---------------------------------------------------------------------------------------------
// Functions

// Reads QX_PROGRESS (digits only, and it must name a pipe) and QX_PROGRESS_LAYOUT.
void qx_progress_open(QxProgress* out);
// Remembers the stage and, when open, writes one record. A null label leaves it empty.
void qx_progress_update(QxProgress* reporter, u32 stage, u64 current, u64 total, u32 value_a, u32 value_b,
                        const char* label);
// Writes the record in the reporter's layout; the result is not checked.
void qx_progress_write(QxProgress* reporter, const QxProgressRecord* record);
// Closes the pipe when open and marks the reporter closed.
void qx_progress_close(QxProgress* reporter);
