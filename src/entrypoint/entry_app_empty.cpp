// The application the program runs while no game is linked in: all defaults, no types, no host
// messages, no state; its start-up and frame do nothing, so the engine runs its frames alone.
#include "engine/host/host_app.h"

const QxAppConfig qx_app_config = {};

void tt_app_register_types(void) {}
const QxHostMessageDecl* tt_app_host_messages(u32* out_count) {
  *out_count = 0;
  return nullptr;
}
u64 tt_app_message_schema_hash(void) { return 0; }
u64 tt_app_state_size(void) { return 0; }
void tt_app_init(QxEngine* engine) {}
void tt_app_frame(QxEngine* engine) {}
void tt_app_on_host_message(QxEngine* engine, const QxHostMessage* message) {}
