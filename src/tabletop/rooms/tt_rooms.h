// Rooms: the room service's line channel over one WebSocket per player. The host gets a room
// code, TURN credentials, the keys that verify guests' logins and a secret that reclaims the room;
// guests join by code; the service introduces each guest to the host, the host answers with a
// join ticket (the service adds the guest's login token), and both sides relay their ICE lines
// until a direct or relayed path stands. Also the announcement of the table's content (a guest
// first loads it) and the reclaim of a hosted room after a restart.
#pragma once

#include "lib/base/base_string.h"
#include "lib/base/base_types.h"

struct EcsQuery;
struct EcsWorld;
struct TtClassicState;
struct TtNet;
struct TtNetContentStores;
struct WebSocket;

static constexpr u32 TT_ROOMS_PEERS = 8;
static constexpr u32 TT_ROOMS_LINE_MAX = 4096;
static constexpr u32 TT_ROOMS_CREDENTIAL = 257;
static constexpr u32 TT_ROOMS_KEYS = 2048;
static constexpr u32 TT_ROOMS_HOST = 256;
static constexpr u32 TT_ROOMS_SECRET_MIN = 16;

// Sends one line; the default writes a text message on the room socket.
typedef bool (*TtRoomsSendFn)(void* user, const char* text, u32 length);

// The room state beside TtNet (TtNet::rooms).
struct TtRooms {
  WebSocket* socket;              // none when not in a room
  TtRoomsSendFn send;             // null: the socket
  void* send_user;
  String64Bytes room_peers[TT_ROOMS_PEERS];  // the room service's id of each admitted guest
  u32 peer_ice_ids[TT_ROOMS_PEERS];
  char turn_username[TT_ROOMS_CREDENTIAL];
  char turn_credential[TT_ROOMS_CREDENTIAL];
  char room_keys[TT_ROOMS_KEYS];
  u32 room_keys_len;
  u32 rtt_logged;
  char stun_host[TT_ROOMS_HOST];  // empty: the room service's own host
  char turn_host[TT_ROOMS_HOST];
  char config_url[1024];  // the online configuration's room service (TtNet::rooms_url points here)
  // Content hand-over.
  String128Bytes announced_bundle;
  String128Bytes cloud_bundle;
  String64Bytes classic_bundle;
  u32 bundle_ready_sent, bundle_download_started;
  u32 classic_load_started;  // this guest asked the classic loader for the host's game
  u32 room_expired_notice, host_reloading_notice;
  u32 options_read;
  // Host: guests introduced before the netcode could take them (its own player not in yet).
  String64Bytes waiting_peers[TT_ROOMS_PEERS];
};

// The 8 hexadecimal characters of a room code in text typed or pasted by the player (an invite
// link's "room=" query included), as typed; false when there are not exactly 8.
bool tt_rooms_parse_code(const char* text, char out[9]);
// A room service URL the program may use: wss:// or https://, or ws:// or http:// to a loopback host.
bool tt_rooms_url_allowed(const char* url);
// The base URL (trailing slashes removed); 0 when no service is configured.
u32 tt_rooms_base(const TtNet* net, char* out, u32 capacity);
// The base in http(s) form: the issuer of guests' login tokens.
u32 tt_rooms_base_url(const TtNet* net, char* out, u32 capacity);
// "--rehost-secret <text>|@<path>" or PELLIMORE_REHOST_SECRET; the file may be read by its owner only.
bool tt_rooms_read_secret(const char* option, char* out, u32 capacity);

// Hosts (code null) or joins a room; the socket or none.
WebSocket* tt_rooms_connect(TtNet* net, const char* code_text);
void tt_rooms_update(TtNet* net);
// Acts on one received line (split in place).
void tt_rooms_handle_line(TtNet* net, char* line, u32 length);
void tt_rooms_send_ticket(TtNet* net, const char* peer_id);
bool tt_rooms_ice_servers(TtNet* net);
void tt_rooms_close(TtNet* net);
void tt_rooms_reclaim(TtNet* net, const char* code, const char* secret);
// Starts the download of a published game by its id; false when the online client cannot now.
typedef bool (*TtRoomsDownloadFn)(void* user, const char* id);

// What the content hand-over acts on in the game; every member may be null or 0.
struct TtRoomsContent {
  EcsWorld* world;                   // the table: toasts, the classic games' loads, the table hash
  EcsQuery* pieces;                  // iterates TablePiece
  const TtNetContentStores* stores;  // custom content and the package the table came from
  TtClassicState* classic;           // the classic loader
  TtRoomsDownloadFn download;        // the published games' download
  void* download_user;
  u32 pack_settled;                  // the terrain pack has read its catalogue, or failed to
};

// The per-frame content hand-over and reclaim start: the notices as toasts, a classic game loaded
// here named as the table's content, the host's "bundle %" on each change, and a guest's load of
// the host's content (a classic game, a published game, a matching custom table) up to
// "bundle_ready". Without content (null) nothing loads and the host announces bundle_id or "none".
void tt_rooms_restore(TtNet* net, const TtRoomsContent* content);
// --host-room, --room CODE, --rehost-room CODE with --rehost-secret (or PELLIMORE_REHOST_SECRET),
// --stun-host and --turn-host from the record's argument list; the first restore step reads them.
void tt_rooms_parse_options(TtNet* net);
// The room record of a TtNet (made on first use from its heap).
TtRooms* tt_rooms_of(TtNet* net);
