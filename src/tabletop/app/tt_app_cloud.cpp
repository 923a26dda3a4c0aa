// The game's side of the cloud client and of table archives: the services the client calls, the
// launch options it reads, its release at exit, and the frame's completion of an archive import.
#include "tabletop/app/tt_app.h"
#include "tabletop/app/tt_import_command.h"
#include "tabletop/app/tt_standins.h"
#include "tabletop/rooms/tt_rooms.h"
#include "tabletop/voice/tt_voice_game.h"
#include "engine/assets/model_import_lifecycle.h"
#include "tabletop/tt_custom_assets.h"
#include "tabletop/tt_script_consent.h"

#include "engine/host/host_queries.h"
#include "lib/base/base_format.h"
#include "lib/base/base_string.h"
#include "os/audio/os_audio.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

#include <stdlib.h>
#include <string.h>

namespace {

// The state whose configured cloud client is released at process exit (cleared once released;
// programs that free the state themselves call tt_app_shutdown first).
TtAppState* g_exit_state;
// An atexit registration cannot be undone, so this flag stays set after a release. A later bind
// then only swaps `g_exit_state` and does not register the handler twice.
bool g_exit_registered;

// Exit handlers take no argument, so the state comes from `g_exit_state`. It is null once
// tt_app_shutdown has run for that state, which keeps the exit from releasing it a second time.
void release_at_exit() {
  if (g_exit_state) tt_app_shutdown(g_exit_state);
}

void game_toast(void* user, const char* text) { tt_hud_toast(((TtAppState*)user)->world, text); }

bool game_table_read(void* user, const char* text, u32 len) {
  TtAppState* state = (TtAppState*)user;
  // The document reader wants a NUL-terminated text: copy it (the body may have none).
  Arena* temp = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, temp);
  char* copy = (char*)arena_alloc(temp, (u64)len + 1, 1, 0);
  memcpy(copy, text, len);
  copy[len] = 0;
  // A NUL inside the body would end the copy early for a reader of C strings: with `len` 10 and a
  // NUL at offset 4, only four characters would be seen. Such a body is refused before the reader
  // touches the table.
  bool ok = memchr(text, 0, len) == nullptr &&
            tt_table_read_json(state->world, &state->meshes, state->piece_query, copy, true);
  temp_scope_end(&scope);
  // Only a table that was read marks the history and reaches the consent step. The script is held
  // as index + 1, so subtracting 1 gives the store index (1 becomes 0), and 0 for no script
  // becomes -1.
  if (ok) {
    tt_table_history(state->world)->dirty = 1;
    // A downloaded table: its own script (if the bundle brought one) runs only after the player's
    // yes; a table without one clears a prompt left by another table.
    tt_script_consent_table_arrived(state->world, (i32)state->cloud_table_script - 1);
  }
  // Cleared after a failed read as well, so that a script from this bundle is not offered with the
  // next table.
  state->cloud_table_script = 0;
  return ok;
}

// Compares only what follows the last slash, and case counts: "scripts/main.js" matches,
// "domain.js" and "Main.js" do not.
bool script_label_is_main(const char* label) {
  const char* slash = strrchr(label, '/');
  const char* base = slash ? slash + 1 : label;
  return strcmp(base, "main.js") == 0 || strcmp(base, "main.ts") == 0;
}

char* game_table_write(void* user, Allocator* allocator, u32* len) {
  TtAppState* state = (TtAppState*)user;
  // The text is allocated from the caller's allocator and is not freed here. An empty text gives
  // null with a length of 0.
  String text = tt_table_write_json(state->world, state->piece_query, allocator);
  *len = text.len;
  return text.len ? (char*)text.value : nullptr;
}

bool game_asset_add(void* user, u32 kind, const char* name, const u8* bytes, u32 size) {
  TtAppState* state = (TtAppState*)user;
  // A negative index means that the store did not take the asset; the script choice is then left
  // as it was.
  const i32 index = tt_asset_store_add(&state->asset_store, kind, name, nullptr, bytes, size);
  if (index >= 0 && kind == TT_ASSET_KIND_SCRIPT) {
    // The table's own script: the one labelled "main.js" or "main.ts", else the first.
    const u32 held = state->cloud_table_script;
    // A later script replaces the held one only when it is a main script and the held one is not.
    // Say "util.js" lands at index 3 and is held as 4; "main.ts" at index 5 then makes it 6, and a
    // "main.js" after that changes nothing.
    if (!held || (!script_label_is_main(state->asset_store.entries[held - 1].label.value) &&
                  script_label_is_main(state->asset_store.entries[index].label.value)))
      state->cloud_table_script = (u32)index + 1;
  }
  return index >= 0;
}

u32 game_asset_count(void* user) { return ((TtAppState*)user)->asset_store.count; }

bool game_asset_get(void* user, u32 index, TtCloudAsset* out) {
  TtAppState* state = (TtAppState*)user;
  // An index at or past the count returns false and leaves `out` unwritten. Otherwise `out` refers
  // to the entry's own bytes without copying them, so it must not be used after the store drops
  // the entry.
  if (index >= state->asset_store.count) return false;
  const TtAssetEntry* entry = &state->asset_store.entries[index];
  out->hash = entry->hash.value;
  out->name = entry->label.value;
  out->kind = entry->kind;
  out->data = entry->data;
  out->size = entry->size;
  return true;
}

void game_close_welcome(void* user) {
  TtAppState* state = (TtAppState*)user;
  if (state->access) state->access->welcome_open = 0;
}

// The room layer's side: the configuration's room service (the command line's wins), whether a
// room is open, and what became of a published game a room's guest waits for.
void game_rooms_url(void* user, const char* url) {
  TtAppState* state = (TtAppState*)user;
  // An address already set stays, which also makes the first configured address win over later
  // ones. Null and empty addresses are ignored.
  if (state->net.rooms_url || !url || !url[0]) return;
  TtRooms* rooms = tt_rooms_of(&state->net);
  // The terminator must fit too, so a length equal to the buffer size is already too long. Such an
  // address is dropped whole, since a shortened one would name another place.
  if (strlen(url) >= sizeof(rooms->config_url)) return;
  memcpy(rooms->config_url, url, strlen(url) + 1);
  // Points into the rooms record instead of the caller's text, so it stays valid after this call
  // for as long as that record does.
  state->net.rooms_url = rooms->config_url;
}

bool game_room_active(void* user) { return tt_rooms_of(&((TtAppState*)user)->net)->socket != nullptr; }

void game_room_bundle(void* user, u32 event, const char* text) {
  TtNet* net = &((TtAppState*)user)->net;
  // A guest has an open room socket but is not hosting the room.
  const bool guest = tt_rooms_of(net)->socket && !net->hosting_room;
  String128Bytes label = {};
  // Longer text is cut to 127 bytes, so the zero from the cleared label still ends it for the
  // strcmp below. Null text gives an empty label.
  const u32 n = text ? (u32)qx_min_u64(strlen(text), 127) : 0;
  memcpy(label.value, text, n);
  label.len = n;
  if (event == TT_CLOUD_ROOM_BUNDLE_LABEL) {
    // Clients and room guests do not change the table's bundle id from their own side.
    if (!net->is_client && !guest) net->bundle_id = label;
  } else if (event == TT_CLOUD_ROOM_BUNDLE_LOADED) {
    net->local_bundle = label;
    // The loaded label is recorded in any case, but the state moves from 1 to 3 only if it is
    // exactly the required bundle. Loading some other bundle leaves the wait going.
    if (net->bundle_state == 1 && strcmp(net->required_bundle.value, label.value) == 0) net->bundle_state = 3;
  } else if (event == TT_CLOUD_ROOM_BUNDLE_FAILED && net->bundle_state == 1) {
    net->bundle_state = 4;
    net->status_text = "Failed to load game bundle";
  }
}

bool game_request_screenshot(void*, const char* path) { return qx_request_screenshot(path); }
bool game_screenshot_pending(void*) { return qx_screenshot_pending(); }
bool game_make_thumbnail(void*, const char* capture, const char* output) { return tt_table_thumbnail(capture, output); }

}  // namespace

void tt_app_cloud_bind(TtAppState* state, const char* const* args, i32 count) {
  TtCloudGame* game = &state->cloud.game;
  // Each callback gets this pointer back as `user` and casts it to TtAppState, so the state must
  // outlive the client's use of the callbacks.
  game->user = state;
  game->toast = game_toast;
  game->table_read_json = game_table_read;
  game->table_write_json = game_table_write;
  game->asset_store_add = game_asset_add;
  game->asset_count = game_asset_count;
  game->asset_get = game_asset_get;
  game->close_welcome = game_close_welcome;
  game->request_screenshot = game_request_screenshot;
  game->screenshot_pending = game_screenshot_pending;
  game->make_thumbnail = game_make_thumbnail;
  game->rooms_url = game_rooms_url;
  game->room_active = game_room_active;
  game->room_bundle = game_room_bundle;
  TtCloudLaunch* launch = &state->cloud.launch;
  // The launch options keep pointers to the arguments, not copies, so `args` must stay valid as
  // long as they are read.
  launch->config_url = tt_args_value(args, count, "--config-url");
  launch->game = tt_args_value(args, count, "--game");
  launch->creator = tt_args_value(args, count, "--creator");
  launch->url = tt_args_value(args, count, "--url");
  launch->room = tt_args_value(args, count, "--room");
  launch->host_room = tt_args_have(args, count, "--host-room");
  // Only a configured client can hold a session worth wiping at exit.
  char url[2048];
  if (!tt_cloud_config_address(launch, url, sizeof(url))) return;
  // The state bound last is the one released at exit; an earlier one has to be shut down by its
  // owner.
  g_exit_state = state;
  if (!g_exit_registered) {
    g_exit_registered = true;
    atexit(release_at_exit);
  }
}

void tt_app_shutdown(TtAppState* state) {
  tt_app_exit_autosave_forget(state);
  tt_cloud_shutdown(&state->cloud);
  tt_host_storage_close(&state->host_read);
  tt_voice_release(state->world, &state->audio.audio);
  // The sound output's render thread ends and the device closes (a WAV device finishes its file).
  os_audio_stop();
  tt_net_release(&state->net);
  // The import jobs, running and finished, are freed before the importer itself shuts down.
  tt_import_command_shutdown();
  asset_importer_shutdown();
  // Another state may have been bound since; its release at exit must stay in place.
  if (g_exit_state == state) g_exit_state = nullptr;
}

TtTableServices tt_app_table_services(TtAppState* state, char* saves) {
  // `saves_dir` stays null when no data folder can be named.
  TtTableServices services = {};
  services.world = state->world;
  services.meshes = &state->meshes;
  services.store = &state->asset_store;
  services.pieces = state->piece_query;
  char folder[512];
  if (tt_data_folder(folder, sizeof(folder))) {
    // The folder holds at most 511 characters; with "/saves" and the terminator that makes 518
    // bytes, within the 600 of `saves`. The services point into this buffer, so it must live as
    // long as they do.
    format_textf(saves, 600, "%/saves", folder);
    services.saves_dir = saves;
  }
  return services;
}

namespace {

void host_send(void* user, u32 kind, const void* payload, u32 payload_size, const void* data, u32 data_size) {
  QxHostData attachment = {data, data_size};
  qx_host_send(kind, payload, payload_size, attachment, 0, 0);
}

}  // namespace

void tt_app_host_table_message(TtAppState* state, const QxHostMessage* message) {
  if (!state->world) return;
  // Lives on this stack frame and is pointed to by the services, so nothing may keep `host` after
  // the call.
  char saves[600];
  TtHostTable host = {};
  host.services = tt_app_table_services(state, saves);
  host.access = state->access;
  host.import = state->access ? &state->access->import : nullptr;
  host.read = &state->host_read;
  host.net = &state->net;
  u32 names = ecs_resource_find(state->world, "TtPlayerNames");
  host.names = names ? (TtPlayerNames*)ecs_resource_get(state->world, names) : nullptr;
  host.send = TtHostSend{nullptr, host_send};
  // Every kind that is neither a fetch nor a table request is treated as a storage result, so a
  // new kind needs its own branch ahead of the last one.
  if (message->kind == TT_HOST_FETCH_REQUEST)
    tt_host_on_fetch(&state->fetch, &host.send, message->payload, message->data, message->data_size);
  else if (message->kind == TT_HOST_TABLE_REQUEST)
    tt_host_on_game_bundle(&host, message->payload, message->data, message->data_size);
  else
    tt_host_on_storage(&host, message->payload, message->data, message->data_size);
}

void tt_host_on_script_frame(TtAppState* state, const QxHostMessage* message) {
  if (!state->world || !lane_is_first()) return;
  u32 version = 0, length = 0;
  memcpy(&version, message->payload, 4);
  if (message->data_size >= 4) memcpy(&length, message->data, 4);
  // The length counts the bytes after its own four: ten bytes of commands make a data size of 14
  // and a length of 10. Fewer than 5 bytes means no commands, and the upper limit is 4 MiB of
  // commands plus the length field.
  if (version != 1 || message->data_size < 5 || message->data_size > TT_HOST_SCRIPT_FRAME_MAX ||
      length != message->data_size - 4) {
    tt_hud_toast(state->world, "Invalid script frame");
    return;
  }
  Arena* temp = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, temp);
  Allocator alloc;
  arena_allocator(&alloc, temp);
  // The commands are read in place from the message, and what the reader allocates here is gone
  // when the scope ends.
  tt_script_read_commands(state, String{(const char*)message->data + 4, length}, &alloc);
  temp_scope_end(&scope);
}

void tt_app_host_fetch_poll(TtAppState* state) {
  tt_trace("tt_host_fetch_poll");
  TtHostSend send = {nullptr, host_send};
  tt_host_fetch_poll(&state->fetch, &send);
}

void tt_app_recent_open(TtAppState* state) {
  tt_trace("tt_recent_open");
  // The pending import lives in the shell record, so without one there is nothing to complete.
  if (!state->access) return;
  char saves[600];
  TtTableServices services = tt_app_table_services(state, saves);
  tt_recent_open(&services, &state->access->import);
}
