// Arbitrary bytes as what the editor writes to standard input: the channel's opening (hello, view
// size and the messages allowed before start-up), then every later message through the receive
// buffer and the dispatch, and one after-frame report.
#include <stddef.h>
#include <stdint.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "engine/host/host_app.h"
#include "engine/host/host_embed.h"
#include "engine/host/host_engine.h"
#include "engine/host/host_queries.h"
#include "os/core/os_log.h"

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

static void quiet(const LogSinkRecord*, void*) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 32768) return 0;  // a pipe holds it without a reader
  static bool once = false;
  if (!once) {
    os_log_set_sink(quiet, nullptr);
    once = true;
  }
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return 0;
  if (pipe2(out, O_CLOEXEC | O_NONBLOCK) != 0) {
    close(in[0]), close(in[1]);
    return 0;
  }
  fcntl(in[1], F_SETPIPE_SZ, 65536);
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(in[1], data + done, size - done);
    if (n <= 0) break;
    done += (size_t)n;
  }
  close(in[1]);
  char number[16];
  snprintf(number, sizeof(number), "%d", out[1]);
  setenv("QX_EMBED_PIPE", number, 1);
  embed_set_input(in[0]);
  memset(qx_live_input(), 0, sizeof(InputEvents));
  if (embed_open()) {
    embed_read();
    embed_after_frame();
  }
  qx_screenshot_done();
  embed_reset();
  embed_set_input(-1);
  close(in[0]);
  close(out[0]);
  close(out[1]);
  return 0;
}
