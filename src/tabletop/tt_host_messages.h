// Host messages: table exchange, storage results and fetches for an embedding host.
#pragma once

#include "lib/base/base_arena.h"
#include "lib/math/math_base.h"
#include "tabletop/tt_recent.h"

struct HttpRequest;

// ---- host messages: table exchange and storage results --------------------------------------------
// An embedding host exchanges table documents and custom assets with the game (kind 20, answered
// with kind 19) and reports the results of the storage it performs for the game (kind 21). Payload
// fields are little-endian u32.

enum : u32 {
  TT_HOST_TABLE_REPLY = 19,
  TT_HOST_TABLE_REQUEST = 20,
  TT_HOST_FILE_DATA = 21,
  TT_HOST_TABLE_MAX_BYTES = 2097152,
  TT_HOST_ASSET_MAX_BYTES = 33554432,
};

// How the game answers the host.
struct TtHostSend {
  void* user;
  void (*send)(void* user, u32 kind, const void* payload, u32 payload_size, const void* data, u32 data_size);
};

// The chunked read of a file the host hands over piece by piece (one file at a time).
struct TtHostStorageRead {
  Arena* arena;
  u8* buffer;
  u32 expected;
  u32 received;
};

struct TtNet;
struct TtPlayerNames;

struct TtHostTable {
  TtTableServices services;
  TtAccess* access;
  TtArchiveImport* import;
  TtHostStorageRead* read;
  TtNet* net;            // the net state (a net client loads no table and adds assets only while
                         // it waits for the room's bundle); null: offline, no room
  TtPlayerNames* names;  // takes the host's name for the player and the settings' arrival; may be null
  TtHostSend send;
};

// Kind 20 (payload request_id, operation, asset_index, name_length, kind): 0 writes the table
// document, 1 loads one (1..2 MiB, no NUL), 2 lists the custom assets, 3 gives one asset's bytes,
// 4 adds an asset (kind 0..2, name 1..255 bytes, content at most 32 MiB), 5 reports the room's
// game bundle (kind is the success flag, the data the bundle id). Every request is answered with
// kind 19 {request_id, success} and the reply bytes (refusals: success 0).
void tt_host_on_game_bundle(TtHostTable* host, const void* payload, const void* data, u32 data_size);
// Kind 21 (payload offset, total, filename_size, listing): storage results and file chunks.
void tt_host_on_storage(TtHostTable* host, const void* payload, const void* data, u32 data_size);
// Drops an unfinished chunked read.
void tt_host_storage_close(TtHostStorageRead* read);

enum : u32 { TT_HOST_FETCH_REPLY = 17, TT_HOST_FETCH_REQUEST = 18 };

// The one HTTP fetch made for the host at a time.
struct TtHostFetch {
  HttpRequest* request;
  u32 id;
};
// Kind 18 (payload request_id, metadata_size, method; data: the JSON text with "url",
// "authorization" and "contentType", then the body): starts the fetch with Accept
// application/json and the given headers. Refused at once with kind 17 {request_id, 0} while
// another fetch runs, for a malformed request, an empty URL or a request that does not start; a
// repeat of the running fetch's id is ignored.
void tt_host_on_fetch(TtHostFetch* fetch, const TtHostSend* send, const void* payload, const void* data,
                      u32 data_size);
// Once a frame: a finished fetch is answered with kind 17 {request_id, status} and the body (status
// 0 and no body when it failed).
void tt_host_fetch_poll(TtHostFetch* fetch, const TtHostSend* send);
