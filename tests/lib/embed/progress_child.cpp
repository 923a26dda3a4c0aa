// Reports like the engine does: the first frame, then a start-up failure with a long label.
#include <string.h>

#include "lib/embed/embed_progress.h"

int main() {
  QxProgress p;
  qx_progress_open(&p);
  qx_progress_update(&p, 3, 10, 100, 7, 9, "loading");
  qx_progress_update(&p, QX_PROGRESS_STAGE_FIRST_FRAME, 1234, 0, 1, 1, "first_frame");
  char label[301];
  memset(label, 'x', 300);
  label[300] = 0;
  qx_progress_update(&p, QX_PROGRESS_STAGE_FAILURE, 0, 0, 13, 0, label);
  qx_progress_close(&p);
  return p.last_stage == QX_PROGRESS_STAGE_FIRST_FRAME ? 0 : 1;
}
