// The game's side of an embedding host's table exchange (documents and custom assets, answered
// at once) and of the storage results the host reports, with files handed over in chunks.
#include "tabletop/tabletop.h"
#include "tabletop/app/tt_app.h"

#include "lib/base/base_format.h"
#include "lib/base/base_string.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/http/os_http.h"
#include "os/system/os_files.h"

#include <string.h>

namespace {

const char* kChannel = "tabletop";
const char* kSnapshot = "saves/host_room_snapshot.json";
const char* kSettings = "saves/settings.json";
const char* kTableSave = "saves/table_v2.json";

// Index counts 32-bit words, so index 2 reads bytes 8 to 11. The copy through memcpy works for a
// payload of any alignment. Nothing here knows the payload's length, so the caller must have that
// many words.
u32 read_u32(const void* payload, u32 index) {
  u32 v;
  memcpy(&v, (const u8*)payload + index * 4, 4);
  return v;
}

// Loads a table document from bytes that must hold no NUL (copied with one).
bool load_document(TtHostTable* host, const u8* bytes, u32 size) {
  // The reader gets a C string, so a NUL inside the bytes would end the document early and a
  // cut-off table could pass for the whole one.
  if (size == 0 || memchr(bytes, 0, size)) return false;
  Arena* temp = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, temp);
  char* text = (char*)arena_alloc(temp, (u64)size + 1, 1, 0);
  memcpy(text, bytes, size);
  text[size] = 0;
  const TtTableServices* s = &host->services;
  bool ok = tt_table_read_json(s->world, s->meshes, s->pieces, text, true);
  temp_scope_end(&scope);
  // Marks the history dirty so that the loaded table gets an undo snapshot once it has been quiet.
  // A failed load leaves the flag as it was.
  if (ok) tt_table_history(s->world)->dirty = 1;
  return ok;
}

void json_string(StringBuilder* sb, const char* text) {
  sb_append_char(sb, '"');
  // Read as unsigned: with a signed char, UTF-8 bytes from 0x80 up would be negative, fall under
  // the 0x20 test and be escaped. As it is, they pass through unchanged.
  for (const u8* c = (const u8*)text; *c; ++c) {
    if (*c == '"' || *c == '\\') {
      sb_append_char(sb, '\\');
      sb_append_char(sb, (char)*c);
    } else if (*c < 0x20) {
      static const char kHex[] = "0123456789abcdef";
      char esc[6] = {'\\', 'u', '0', '0', kHex[*c >> 4], kHex[*c & 15]};
      sb_append(sb, esc, 6);
    } else {
      sb_append_char(sb, (char)*c);
    }
  }
  sb_append_char(sb, '"');
}

bool is_hex(const char* text, u32 count) {
  for (u32 i = 0; i < count; ++i) {
    char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// The room's game bundle as the host reports it (operation 5): a loaded bundle's id (1..127 bytes)
// becomes the bundle the local table matches, and the room's own while this program hosts or has no
// room (or takes its room back); a guest waiting for that id is ready, and a failed load fails its
// wait. False when nothing applied.
bool bundle_result(TtNet* net, u32 success, const u8* id, u32 size) {
  if (!net) return false;
  if (success && size >= 1 && size <= 127) {
    // Cleared first so that no tail of a longer earlier id stays behind the new one.
    net->local_bundle = String128Bytes{};
    net->local_bundle.len = size;
    memcpy(net->local_bundle.value, id, size);
    if (!net->is_client && (!net->room_connected || net->reclaiming)) net->bundle_id = net->local_bundle;
    // States as used here: 1 waiting for the bundle, 3 ready, 4 failed. A loaded bundle with
    // another id is still recorded as the local one and reported as applied, but the wait goes on.
    if (net->bundle_state == 1 && net->required_bundle.len == size && memcmp(net->required_bundle.value, id, size) == 0)
      net->bundle_state = 3;
    return true;
  }
  if (!success && net->bundle_state == 1) {
    net->bundle_state = 4;
    net->status_text = "Failed to load game bundle";
    return true;
  }
  return false;
}

// A saved-object name stays inside its folder: no "..", no backslash, no leading '/'.
bool saved_object_name_ok(const char* name) {
  return name[0] != '/' && !strstr(name, "..") && !strchr(name, '\\');
}

// The whole file of a chunked read has arrived: hand it to its owner by name.
void storage_dispatch(TtHostTable* host, const char* name, const u8* bytes, u32 size) {
  // The bytes belong to the chunked read and are freed as soon as this returns, so a pointer to
  // them must not be kept. A name that matches none of the tests is taken as a package to import.
  const TtTableServices* s = &host->services;
  EcsWorld* world = s->world;
  if (strcmp(name, kTableSave) == 0) {
    tt_hud_toast(world, load_document(host, bytes, size) ? "Loaded saved table" : "Load failed");
  } else if (strcmp(name, kSnapshot) == 0) {
    bool ok = load_document(host, bytes, size);
    LOG_INFO(kChannel, "rooms: restored host table snapshot (%)", ok ? "ok" : "failed");
  } else if (strncmp(name, "blob/", 5) == 0 && strlen(name) == 71) {
    // "blob/<kind>/<64 hexadecimal digits>"
    if (name[5] < '0' || name[5] > '2' || !is_hex(name + 7, 64)) {
      LOG_WARN(kChannel, "host storage: refused the blob name '%'", name);
      return;
    }
    tt_asset_store_add(s->store, (u32)(name[5] - '0'), name + 7, nullptr, bytes, size);
  } else if (strncmp(name, "saved_objects/", 14) == 0) {
    if (!saved_object_name_ok(name)) {
      LOG_WARN(kChannel, "host storage: refused the saved object name '%'", name);
      return;
    }
    tt_saved_object_spawn(world, s->meshes, s->store, bytes, size);
  } else {
    tt_package_import(world, s->meshes, s->store, s->pieces, bytes, size, TT_IMPORT_TABLE);
  }
}

void storage_chunk(TtHostTable* host, const char* name, u32 offset, u32 total, const u8* chunk, u32 size) {
  TtHostStorageRead* read = host->read;
  // The offset is checked against the total before the subtraction, which therefore cannot wrap.
  // Testing offset + size instead could overflow 32 bits and let a chunk write past the buffer.
  if (total == 0 || total > TT_ARCHIVE_MAX_BYTES || size == 0 || offset > total || size > total - offset) return;
  if (offset == 0) {
    // Offset 0 starts a new read, and a half-received earlier one is dropped with its arena.
    tt_host_storage_close(read);
    read->arena = arena_create_loc((u64)total + 65536, 65536, __FILE__, __LINE__);
    arena_set_name(read->arena, "tabletop: host file read");
    read->buffer = (u8*)arena_alloc(read->arena, (u64)total + 1, 16, 0);
    read->expected = total;
    read->received = 0;
  }
  // Chunks must arrive in order and agree on the total. With a total of 100 and a first chunk of
  // 40 bytes, the next must have offset 40; a repeated or skipped one is ignored, and the 40 bytes
  // already held stay.
  if (!read->arena || offset != read->received || total != read->expected) return;
  memcpy(read->buffer + offset, chunk, size);
  read->received += size;
  if (read->received < read->expected) return;
  // This is the extra byte allocated beyond the total. It is not counted in the size handed on.
  read->buffer[read->expected] = 0;
  storage_dispatch(host, name, read->buffer, read->expected);
  // The buffer lives in the read's arena, so closing has to come after the dispatch.
  tt_host_storage_close(read);
}

}  // namespace

void tt_host_storage_close(TtHostStorageRead* read) {
  // Destroying the arena frees the buffer with it. The reset makes a second close harmless and
  // causes later chunks to be ignored until one with offset 0 arrives.
  if (read->arena) arena_destroy(read->arena);
  *read = TtHostStorageRead{};
}

// Answers one table exchange request. The payload holds five words: request id, operation, asset
// index, name length and kind. The reply carries the id and a success word that starts at 0, so an
// unknown operation or a refused request is still answered, as a failure.
void tt_host_on_game_bundle(TtHostTable* host, const void* payload, const void* data, u32 data_size) {
  u32 reply[2] = {read_u32(payload, 0), 0};
  u32 operation = read_u32(payload, 1), asset_index = read_u32(payload, 2), name_length = read_u32(payload, 3),
      kind = read_u32(payload, 4);
  const u8* bytes = (const u8*)data;
  const TtTableServices* s = &host->services;
  TtAssetStore* store = s->store;
  const bool net_client = host->net && host->net->is_client;
  Arena* temp = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, temp);
  Allocator alloc;
  arena_allocator(&alloc, temp);
  const void* out = nullptr;
  u32 out_size = 0;
  switch (operation) {
    case 0:
      if (data_size == 0) {
        String text = tt_table_write_json(s->world, s->pieces, &alloc);
        if (text.len >= 1 && text.len <= TT_HOST_TABLE_MAX_BYTES) {
          out = text.value;
          out_size = text.len;
          reply[1] = 1;
        }
      }
      break;
    case 1:
      // While this program is a client in a room, a document from the embedding host is refused
      // and the success word stays 0.
      if (!net_client && data_size >= 1 && data_size <= TT_HOST_TABLE_MAX_BYTES)
        reply[1] = load_document(host, bytes, data_size) ? 1 : 0;
      break;
    // Lists the stored assets as a JSON array, for example [{"kind":1,"index":0,"name":"oak"}].
    // The index is the position in the store, which operation 3 takes as its asset index.
    case 2: {
      StringBuilder sb;
      sb_create(&sb, 256, &alloc);
      sb_append_char(&sb, '[');
      for (u32 i = 0; i < store->count; ++i) {
        if (i) sb_append_char(&sb, ',');
        sb_append_cstr(&sb, "{\"kind\":");
        sb_append_u32(&sb, store->entries[i].kind);
        sb_append_cstr(&sb, ",\"index\":");
        sb_append_u32(&sb, i);
        sb_append_cstr(&sb, ",\"name\":");
        json_string(&sb, store->entries[i].label.value);
        sb_append_char(&sb, '}');
      }
      sb_append_char(&sb, ']');
      out = sb.data;
      out_size = (u32)sb.length;
      reply[1] = 1;
      break;
    }
    case 3:
      if (asset_index < store->count) {
        // Points straight into the store without a copy. An asset with no bytes is answered as a
        // failure.
        out = store->entries[asset_index].data;
        out_size = store->entries[asset_index].size;
        reply[1] = out_size ? 1 : 0;
      }
      break;
    case 4:
      // A net client takes assets only while it waits for the room's bundle.
      if ((!net_client || host->net->bundle_state == 1) && kind <= 2 && name_length >= 1 && name_length <= 255 &&
          name_length < data_size && data_size - name_length <= TT_HOST_ASSET_MAX_BYTES) {
        // The data is the name followed directly by the asset: with a name length of 5 and 105
        // bytes of data, the asset is the 100 bytes from offset 5. The name must be shorter than
        // the data, so at least one asset byte remains and the subtraction cannot wrap. 255
        // characters and the terminator just fit.
        char name[256];
        memcpy(name, bytes, name_length);
        name[name_length] = 0;
        // The store's result counts as success from 0 up, so it is compared rather than tested for
        // being nonzero.
        reply[1] = tt_asset_store_add(store, kind, name, nullptr, bytes + name_length, data_size - name_length) >= 0;
      }
      break;
    case 5:
      // For this operation the kind word is the success flag and the data is the bundle's id.
      reply[1] = bundle_result(host->net, kind, bytes, data_size) ? 1 : 0;
      break;
    default:
      break;
  }
  // Must come before the scope ends, since the document and the asset list are in scratch memory.
  if (host->send.send) host->send.send(host->send.user, TT_HOST_TABLE_REPLY, reply, 8, out, out_size);
  temp_scope_end(&scope);
}

void tt_host_on_storage(TtHostTable* host, const void* payload, const void* data, u32 data_size) {
  u32 offset = read_u32(payload, 0), total = read_u32(payload, 1), name_size = read_u32(payload, 2),
      listing = read_u32(payload, 3);
  // Keeps the name and its terminator within 128 bytes, and keeps the content size below from
  // wrapping.
  if (name_size < 1 || name_size > 127 || name_size > data_size) return;
  char name[128];
  memcpy(name, data, name_size);
  name[name_size] = 0;
  const u8* content = (const u8*)data + name_size;
  u32 content_size = data_size - name_size;
  EcsWorld* world = host->services.world;
  TtArchiveImport* import = host->import;
  // Results 6 and 7 answer a pending recent-file request, 6 being success. They count only when
  // the name is that of the pending file; otherwise the tests below decide.
  if ((listing == 6 || listing == 7) && import && import->recent_pending >= TT_TABLE_KIND_RECENT_FIRST &&
      import->recent_pending <= TT_TABLE_KIND_RECENT_LAST) {
    char expected[64];
    format_textf(expected, sizeof(expected), "saves/%", tt_recent_file_name(import->recent_pending));
    if (strcmp(name, expected) == 0) {
      tt_recent_store(world, import, listing == 6);
      return;
    }
  }
  if (listing == 8 && strcmp(name, kSettings) == 0) {
    tt_hud_toast(world, "Could not save settings in this browser");
  } else if (listing == 5) {
    // The snapshot's absence ends nothing here: a room taken back does not wait for it.
    if (strcmp(name, kSnapshot) != 0) tt_hud_toast(world, "Could not read the requested local file");
  } else if (listing == 10 && strcmp(name, kSnapshot) == 0) {
    // The snapshot was saved; nothing waits for it.
  } else if (listing == 9) {
    // The content has no terminator, so its length goes along with it.
    if (host->names) host->names->host_name = tt_player_name_sanitize((const char*)content, content_size);
  } else if (listing == 4 && strcmp(name, kSettings) == 0) {
    // Set before the size check, so an empty or oversized settings file also ends the wait and the
    // current settings stay.
    if (host->names) host->names->settings_ready = 1;
    if (content_size == 0 || content_size > 8191) return;
    Arena* temp = tctx_scratch_arena(nullptr);
    TempScope scope;
    temp_scope_begin(&scope, temp);
    Allocator alloc;
    arena_allocator(&alloc, temp);
    char* text = (char*)arena_alloc(temp, (u64)content_size + 1, 1, 0);
    memcpy(text, content, content_size);
    text[content_size] = 0;
    tt_settings_load(tt_settings(world), text, &alloc, "host settings");
    temp_scope_end(&scope);
  } else if (listing == 1 && strcmp(name, kTableSave) == 0) {
    if (host->access) host->access->saved_table_exists = 1;
  } else if (listing == 2) {
    if (host->access) host->access->saved_table_exists = 1;
    // Both outcomes of a save, 2 and 3, clear the busy flag.
    host->services.store->table_save_busy = 0;
    tt_hud_toast(world, "Saved");
  } else if (listing == 3) {
    host->services.store->table_save_busy = 0;
    tt_hud_toast(world, "Save failed");
  } else if (listing == 0) {
    storage_chunk(host, name, offset, total, content, content_size);
  } else {
    // A listing entry of the saved objects.
    TtAssetStore* store = host->services.store;
    // Whatever matched no branch above ends here, so the prefix test also drops unrelated results.
    // The list holds 32 entries at most.
    if (store->saved_object_count >= 32 || name_size < 14 || strncmp(name, "saved_objects/", 14) != 0 ||
        !saved_object_name_ok(name))
      return;
    // A path already listed is not added again, so a repeated listing changes nothing.
    for (u32 i = 0; i < store->saved_object_count; ++i)
      if (strcmp(store->saved_object_paths[i].value, name) == 0) return;
    u32 i = store->saved_object_count++;
    // Skips the 14 characters of "saved_objects/": "saved_objects/castle.json" is shown as
    // "castle.json", while the full path is kept beside it.
    string64_set(&store->saved_object_names[i], name + 14);
    string256_set(&store->saved_object_paths[i], name);
    store->saved_object_listed[i] = 1;
  }
}

// Starts an HTTP request for the host, one at a time. The data is a JSON description of
// metadata_size bytes, then the request body. A request that starts gets no reply here, as
// tt_host_fetch_poll sends it later; one that cannot start, also because another is running, is
// answered at once with status 0.
void tt_host_on_fetch(TtHostFetch* fetch, const TtHostSend* send, const void* payload, const void* data,
                      u32 data_size) {
  u32 id = read_u32(payload, 0), metadata_size = read_u32(payload, 1), method = read_u32(payload, 2);
  if (fetch->request && fetch->id == id) return;  // a repeat of the fetch in flight
  bool started = false;
  if (!fetch->request && metadata_size >= 1 && metadata_size <= 0x8000 && data_size >= metadata_size &&
      method <= 4) {
    Arena* temp = tctx_scratch_arena(nullptr);
    TempScope scope;
    temp_scope_begin(&scope, temp);
    Allocator alloc;
    arena_allocator(&alloc, temp);
    char* text = (char*)arena_alloc(temp, (u64)metadata_size + 1, 1, 0);
    memcpy(text, data, metadata_size);
    text[metadata_size] = 0;
    TtJsonValue root = tt_json_parse_text(text, &alloc);
    const char* url = tt_json_get_string(&root, "url", "");
    const char* authorization = tt_json_get_string(&root, "authorization", "");
    const char* content_type = tt_json_get_string(&root, "contentType", "");
    if (url[0]) {
      // Accept takes the first slot and the two optional headers follow without gaps, so the count
      // is 1 to 3.
      HttpHeaderPair headers[3] = {{"Accept", "application/json"}};
      u32 count = 1;
      if (authorization[0]) headers[count++] = HttpHeaderPair{"Authorization", authorization};
      if (content_type[0]) headers[count++] = HttpHeaderPair{"Content-Type", content_type};
      HttpRequestDesc desc = {};
      desc.method = method;
      desc.url = url;
      desc.headers = headers;
      desc.header_count = count;
      // With nothing after the metadata, the body stays null with size 0.
      if (data_size > metadata_size) {
        desc.body = (const u8*)data + metadata_size;
        desc.body_size = data_size - metadata_size;
      }
      fetch->request = os_http_request(&desc);
      if (fetch->request) {
        fetch->id = id;
        started = true;
      }
    }
    temp_scope_end(&scope);
  }
  if (started) return;
  u32 reply[2] = {id, 0};
  if (send->send) send->send(send->user, TT_HOST_FETCH_REPLY, reply, 8, nullptr, 0);
}

void tt_host_fetch_poll(TtHostFetch* fetch, const TtHostSend* send) {
  // A poll result of 1 means the request is still running, so it is left for a later call.
  if (!fetch->request || os_http_poll(fetch->request) == 1) return;
  i32 status = os_http_status(fetch->request);
  Arena* temp = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, temp);
  Allocator alloc;
  arena_allocator(&alloc, temp);
  ByteBuffer body = {};
  bool taken = status > 0 && os_http_take_body(fetch->request, &body, &alloc);
  // Released here only when the body was not taken; after a successful take the pointer is just
  // dropped below.
  if (!taken) os_http_release(fetch->request);
  // A server's error status such as 404 is passed on with its body. 0 means that there was no
  // usable response.
  u32 reply[2] = {fetch->id, taken ? (u32)status : 0u};
  if (send->send)
    send->send(send->user, TT_HOST_FETCH_REPLY, reply, 8, taken ? body.data : nullptr, taken ? (u32)body.size : 0);
  // Frees the single slot for the next fetch. The body is in scratch memory, so the scope ends
  // only after the reply is sent.
  fetch->request = nullptr;
  temp_scope_end(&scope);
}
