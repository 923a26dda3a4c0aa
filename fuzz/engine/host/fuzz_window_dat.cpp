// Arbitrary bytes as window.dat: a file the reader takes must encode back to the same bytes.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "engine/host/host_app.h"
#include "engine/host/host_engine.h"
#include "engine/host/host_window.h"

// The engine host's application entry points (none are called here).
const QxAppConfig qx_app_config = {};
void tt_app_register_types(void) {}
const QxHostMessageDecl* tt_app_host_messages(u32* out_count) {
  *out_count = 0;
  return nullptr;
}
u64 tt_app_message_schema_hash(void) { return 0; }
u64 tt_app_state_size(void) { return 0; }
void tt_app_init(QxEngine*) {}
void tt_app_frame(QxEngine*) {}
void tt_app_on_host_message(QxEngine*, const QxHostMessage*) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QxWindowDat dat;
  if (!qx_window_dat_parse(data, size, &dat)) return 0;
  u8 again[QX_WINDOW_DAT_SIZE];
  qx_window_dat_build(&dat, again);
  if (memcmp(again, data, QX_WINDOW_DAT_SIZE) != 0) abort();
  return 0;
}
