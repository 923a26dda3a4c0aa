// The room service's line channel: URLs, the room code, the lines both ways, the host's peer
// slots and tickets, the ICE line relay, the content hand-over and the reclaim.
#include "tabletop/rooms/tt_rooms.h"

#include <fcntl.h>
#include <initializer_list>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/netcode/net_ice_servers.h"
#include "engine/netcode/net_identity.h"
#include "engine/netcode/net_runtime.h"
#include "lib/base/base_format.h"
#include "os/core/os_log.h"
#include "os/http/os_websocket.h"
#include "tabletop/rooms/tt_room_content.h"
#include "tabletop/tt_classic.h"
#include "tabletop/tt_net.h"
#include "tabletop/tt_table.h"

static const char* const kChannel = "tabletop";

// Cuts the text at 127 bytes. The whole record is zeroed first, so nothing of a longer earlier
// text stays behind the new one.
static void set128(String128Bytes* out, const char* text) {
  u32 n = (u32)strlen(text);
  if (n > 127) n = 127;
  memset(out, 0, sizeof *out);
  memcpy(out->value, text, n);
  out->len = n;
}

// ---- texts ------------------------------------------------------------------------------------

static bool blank(char c) { return c == ' ' || (c >= 9 && c <= 13); }
static bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Accepts a bare code or any text holding "room=": "play?room=12AB34CD&x=1" gives "12AB34CD".
// Letters keep their case, and out is the empty string whenever the result is false.
bool tt_rooms_parse_code(const char* text, char out[9]) {
  out[0] = 0;
  if (!text) return false;
  const char* room = strstr(text, "room=");
  const char* p = room ? room + 5 : text;
  while (blank(*p)) p++;
  u32 n = 0;
  while (hex(p[n])) n++;
  // The whole run of hex digits was counted, so a run of nine is refused instead of being cut to
  // eight.
  if (n != 8) return false;
  char after = p[8];
  if (!(after == 0 || blank(after) || after == '#' || after == '&')) return false;
  memcpy(out, p, 8);
  out[8] = 0;
  return true;
}

// The host of a URL "scheme://host[:port][/...]" (brackets of an IPv6 literal removed).
static u32 url_host(const char* url, char* out, u32 capacity) {
  const char* p = strstr(url, "://");
  if (!p) return 0;
  p += 3;
  const char* end;
  // An IPv6 literal holds colons itself, so it ends at the bracket and not at the first colon:
  // "[::1]:80" gives "::1".
  if (*p == '[') {
    p++;
    end = strchr(p, ']');
    if (!end) return 0;
  } else {
    end = p;
    while (*end && *end != ':' && *end != '/' && *end != '?' && *end != '#') end++;
  }
  u32 n = (u32)(end - p);
  // The capacity includes the terminator. A host that does not fit is refused, not cut, and out is
  // left as it was.
  if (n == 0 || n + 1 > capacity) return 0;
  memcpy(out, p, n);
  out[n] = 0;
  return n;
}

static bool loopback_host(const char* host) {
  if (strcmp(host, "localhost") == 0 || strcmp(host, "::1") == 0) return true;
  // 127.0.0.0/8 written as a dotted quad.
  if (strncmp(host, "127.", 4) != 0) return false;
  // Digits and exactly three dots are required after the prefix test, so a name such as
  // "127.example.com" fails at its first letter.
  u32 dots = 0;
  for (const char* c = host; *c; ++c) {
    if (*c == '.')
      dots++;
    else if (*c < '0' || *c > '9')
      return false;
  }
  return dots == 3;
}

bool tt_rooms_url_allowed(const char* url) {
  if (!url) return false;
  if (strncmp(url, "wss://", 6) == 0 || strncmp(url, "https://", 8) == 0) return true;
  if (strncmp(url, "ws://", 5) != 0 && strncmp(url, "http://", 7) != 0) return false;
  char host[TT_ROOMS_HOST];
  return url_host(url, host, sizeof host) && loopback_host(host);
}

// Trailing slashes go, because open_socket appends a path that begins with one. A missing URL, one
// of slashes only and one that does not fit all give 0.
u32 tt_rooms_base(const TtNet* net, char* out, u32 capacity) {
  out[0] = 0;
  const char* url = net->rooms_url;
  if (!url) return 0;
  u32 n = (u32)strlen(url);
  while (n && url[n - 1] == '/') n--;
  if (n == 0 || n + 1 > capacity) return 0;
  memcpy(out, url, n);
  out[n] = 0;
  return n;
}

u32 tt_rooms_base_url(const TtNet* net, char* out, u32 capacity) {
  char base[1024];
  u32 n = tt_rooms_base(net, base, sizeof base);
  if (!n) return 0;
  const char* rest = base;
  const char* scheme = "";
  if (strncmp(base, "wss://", 6) == 0) {
    scheme = "https://";
    rest = base + 6;
  } else if (strncmp(base, "ws://", 5) == 0) {
    scheme = "http://";
    rest = base + 5;
  }
  u32 need = (u32)(strlen(scheme) + strlen(rest));
  if (need + 1 > capacity) return 0;
  memcpy(out, scheme, strlen(scheme));
  memcpy(out + strlen(scheme), rest, strlen(rest) + 1);
  return need;
}

bool tt_rooms_read_secret(const char* option, char* out, u32 capacity) {
  out[0] = 0;
  const char* text = option;
  if (!text || !*text) text = getenv("PELLIMORE_REHOST_SECRET");
  if (!text || !*text) return false;
  if (text[0] != '@') {
    // A secret that does not fit is refused, because a shortened one would be a different secret.
    u32 n = (u32)strlen(text);
    if (n + 1 > capacity) return false;
    memcpy(out, text, n + 1);
    return true;
  }
  // Text after '@' is a path. O_NOFOLLOW makes the open fail when the last part of that path is a
  // symbolic link.
  int fd = open(text + 1, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    LOG_WARN(kChannel, "rooms: the rehost secret file cannot be opened; not reclaiming");
    return false;
  }
  // The checks use the open descriptor and not the path, so they describe the very file that is
  // read below. Any group or other permission bit refuses it: mode 0600 passes, 0640 does not.
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 || st.st_uid != geteuid()) {
    close(fd);
    LOG_WARN(kChannel, "rooms: the rehost secret file must be a file only its owner may read; not reclaiming");
    return false;
  }
  char buffer[128];
  ssize_t got = read(fd, buffer, sizeof buffer);
  close(fd);
  u32 n = got > 0 ? (u32)got : 0;
  while (n && (buffer[n - 1] == '\n' || buffer[n - 1] == '\r')) n--;
  // A text that still fills the buffer after the line ends are trimmed may have been cut by the
  // read, so it is refused.
  bool ok = n && n + 1 <= capacity && n < sizeof buffer;
  if (ok) {
    memcpy(out, buffer, n);
    out[n] = 0;
  }
  memset(buffer, 0, sizeof buffer);
  return ok;
}

// ---- the record --------------------------------------------------------------------------------

TtRooms* tt_rooms_of(TtNet* net) {
  // Made on the first call and then reused. tt_rooms_close clears fields of the record but does
  // not free it, so pointers to it stay valid across a close.
  if (!net->rooms) net->rooms = (TtRooms*)net->alloc.alloc(net->alloc.ctx, sizeof(TtRooms), 16, 1);
  return net->rooms;
}

static bool send_line(TtNet* net, const char* text, u32 length) {
  TtRooms* r = tt_rooms_of(net);
  // When r->send is set it takes the place of the socket, whose state is then not looked at.
  // Otherwise a socket that is not open yet counts as a failed send.
  bool ok = r->send ? r->send(r->send_user, text, length)
                    : (os_ws_state(r->socket) == WS_STATE_OPEN && os_ws_send_text(r->socket, text, length));
  if (!ok) net->status_text = "Signaling send failed";
  return ok;
}

static bool send_format(TtNet* net, const char* format, std::initializer_list<const char*> words) {
  // Lines are "kind word..." joined by single spaces; the format is only the kind.
  char line[TT_ROOMS_LINE_MAX + 1];
  u32 n = (u32)strlen(format);
  if (n > TT_ROOMS_LINE_MAX) return false;
  memcpy(line, format, n);
  for (const char* w : words) {
    u32 k = (u32)strlen(w);
    // Counts the space and the word, and leaves the array's extra byte for the terminator. A line
    // that would be too long is dropped whole; nothing of it is sent.
    if (n + 1 + k > TT_ROOMS_LINE_MAX) return false;
    line[n++] = ' ';
    memcpy(line + n, w, k);
    n += k;
  }
  line[n] = 0;
  bool ok = send_line(net, line, n);
  memset(line, 0, sizeof line);  // admit lines carry the host secret
  return ok;
}

// Resets what belongs to one room, also when no socket is open. hosting_room, host_secret, the
// TURN credentials and the pending notices survive. It clears status_text and reclaiming, so
// callers read those before the call if they need them and set new values after it.
void tt_rooms_close(TtNet* net) {
  TtRooms* r = tt_rooms_of(net);
  if (r->socket) os_ws_close(r->socket);
  // The receive loop in tt_rooms_update tests this pointer, since a "kicked" line closes the
  // socket while that loop is running.
  r->socket = nullptr;
  net->room_connected = 0;
  net->room_code = {};
  net->status_text = nullptr;
  r->rtt_logged = 0;
  memset(r->room_keys, 0, sizeof r->room_keys);
  r->room_keys_len = 0;
  net->reclaiming = 0;
  for (u32 i = 0; i < TT_ROOMS_PEERS; ++i) {
    r->room_peers[i] = {};
    r->waiting_peers[i] = {};
    r->peer_ice_ids[i] = 0;
    if (net->peer_conns) net->peer_conns[i] = 0;
  }
  r->announced_bundle = {};
  net->required_bundle = {};
  r->cloud_bundle = {};
  r->classic_bundle = {};
  net->bundle_state = 0;
  r->bundle_ready_sent = 0;
  r->bundle_download_started = 0;
  r->classic_load_started = 0;
}

// Sets a status text for a missing or refused URL but none when the connect itself fails; the
// callers use that difference to choose their own text.
static WebSocket* open_socket(TtNet* net, const char* path) {
  char base[1024];
  if (!tt_rooms_base(net, base, sizeof base)) {
    net->status_text = "No room service";
    LOG_WARN(kChannel, "rooms: no room service configured (--rooms-url or rooms_url)");
    return nullptr;
  }
  if (!tt_rooms_url_allowed(base)) {
    net->status_text = "Room service must use TLS";
    LOG_WARN(kChannel, "rooms: the room service URL must be wss:// or https:// unless it is a loopback address");
    return nullptr;
  }
  char url[1200];
  FmtArgList<const char*, const char*> a(base, path);
  FmtArgs args = a.args();
  format_text(url, sizeof url, "%%", &args);
  WebSocketDesc d{};
  d.url = url;
  d.max_message_size = 1u << 20;
  TtRooms* r = tt_rooms_of(net);
  r->socket = os_ws_connect(&d);
  // Says that a socket exists, not that it is open; send_line checks the state for itself.
  net->room_connected = r->socket != nullptr;
  return r->socket;
}

// A null code hosts a new room, any other text joins one. The close comes first because it clears
// status_text, so a text found after open_socket is one that open_socket has set.
WebSocket* tt_rooms_connect(TtNet* net, const char* code_text) {
  tt_rooms_close(net);
  net->hosting_room = code_text ? 0 : 1;
  char path[32];
  if (code_text) {
    char code[9];
    if (!tt_rooms_parse_code(code_text, code)) {
      net->status_text = "Use 8 characters (0-9, A-F)";
      return nullptr;
    }
    memcpy(path, "/join/", 6);
    // Nine bytes bring the terminator along, so "/join/" and the code end as one string.
    memcpy(path + 6, code, 9);
  } else {
    memcpy(path, "/host", 6);
  }
  WebSocket* ws = open_socket(net, path);
  if (ws)
    net->status_text = "Connecting to room";
  else if (!net->status_text)
    net->status_text = "Room connection failed";
  return ws;
}

// A missing service, a code that is not 8 characters long or a secret that is too short returns
// before anything changes, so a room that is open stays open.
void tt_rooms_reclaim(TtNet* net, const char* code, const char* secret) {
  char base[1024];
  if (!tt_rooms_base(net, base, sizeof base) || !code || strlen(code) != 8 || !secret ||
      strlen(secret) < TT_ROOMS_SECRET_MIN)
    return;
  // Copied before the close, which empties net->room_code: the caller's text could be that very
  // field.
  char code_copy[9], secret_copy[64];
  memcpy(code_copy, code, 9);
  u32 n = (u32)strlen(secret);
  if (n > 63) n = 63;
  memcpy(secret_copy, secret, n);
  secret_copy[n] = 0;
  tt_rooms_close(net);
  net->hosting_room = 1;
  // Must follow tt_rooms_close, which clears it. While it is set, the answer to "admit" carries
  // the host secret.
  net->reclaiming = 1;
  string64_set(&net->rehost_room, code_copy);
  string64_set(&net->host_secret, secret_copy);
  memset(secret_copy, 0, sizeof secret_copy);
  char path[32];
  memcpy(path, "/rehost/", 8);
  memcpy(path + 8, code_copy, 9);
  if (open_socket(net, path)) {
    net->status_text = "Reclaiming hosted room...";
  } else {
    // The TLS text is kept because it tells the player what to change; other failures become the
    // general text.
    if (!net->status_text || strcmp(net->status_text, "Room service must use TLS") != 0)
      net->status_text = "Room reconnect failed";
    // Only noted here; tt_rooms_restore shows the toast, since it has the world to show it in.
    tt_rooms_of(net)->room_expired_notice = 1;
    net->reclaiming = 0;
  }
}

// ---- ICE servers and keys ----------------------------------------------------------------------

bool tt_rooms_ice_servers(TtNet* net) {
  if (!net->runtime) return false;
  TtRooms* r = tt_rooms_of(net);
  char service_host[TT_ROOMS_HOST] = "";
  if (net->rooms_url) url_host(net->rooms_url, service_host, sizeof service_host);
  // Each host falls back to the room service's own host when its option was not given.
  const char* stun = r->stun_host[0] ? r->stun_host : service_host;
  const char* turn = r->turn_host[0] ? r->turn_host : service_host;
  if (!stun[0] || !turn[0]) return false;
  char urls[3][TT_ROOMS_HOST + 48];
  // url_host takes the brackets off an IPv6 literal, so a colon in the host means they must be put
  // back: "::1" gives "stun:[::1]:3478".
  bool v6s = strchr(stun, ':') != nullptr, v6t = strchr(turn, ':') != nullptr;
  FmtArgList<const char*, const char*, const char*> s(v6s ? "[" : "", stun, v6s ? "]" : "");
  FmtArgs sa = s.args();
  format_text(urls[0], sizeof urls[0], "stun:%%%:3478", &sa);
  FmtArgList<const char*, const char*, const char*> t(v6t ? "[" : "", turn, v6t ? "]" : "");
  FmtArgs ta = t.args();
  format_text(urls[1], sizeof urls[1], "turn:%%%:3478?transport=udp", &ta);
  format_text(urls[2], sizeof urls[2], "turns:%%%:443?transport=tcp", &ta);
  // Three groups of URL, username and credential. STUN takes no login, so its two places are null;
  // both TURN entries share the login that the "servers" line brought.
  const char* strings[9] = {urls[0],        nullptr,           nullptr,           urls[1],          r->turn_username,
                            r->turn_credential, urls[2], r->turn_username, r->turn_credential};
  return netcode_set_ice_servers(net->runtime, strings, 9);
}

// Runs on the "ready" line. The "servers" and "keys" lines must have come before it, because the
// TURN login and room_keys are read here.
static void start_hosting(TtNet* net) {
  TtRooms* r = tt_rooms_of(net);
  // Logged before reclaiming is cleared, since the flag chooses the wording.
  LOG_INFO(kChannel, "rooms: % %", net->reclaiming ? "resumed hosting" : "hosting", net->room_code.value);
  net->reclaiming = 0;
  // This comes before the ICE and identity steps because both need net->runtime. If either of them
  // fails, only the status text changes.
  tt_net_start(net, TT_NET_ROLE_HOST, nullptr);
  const char* name = net->has_name && net->name.len ? net->name.value : "Host";
  char issuer[1100];
  tt_rooms_base_url(net, issuer, sizeof issuer);
  NetcodeIdentityKeysDesc kd{issuer, net->room_code.value, r->room_keys, r->room_keys_len, net->room_user_id.value, name};
  bool ice = net->runtime && tt_rooms_ice_servers(net);
  bool keys = net->runtime && netcode_identity_keys(net->runtime, &kd);
  if (!ice || !keys) net->status_text = "Host identity or ICE setup failed";
}

// ---- lines -------------------------------------------------------------------------------------

// Splits off the first word at the first space; the rest may be empty.
static char* split(char* text) {
  char* space = strchr(text, ' ');
  // Without a space the result points at the terminator: an empty string and not null, so splits
  // can be chained on a line that has too few words.
  if (!space) return text + strlen(text);
  *space = 0;
  return space + 1;
}

// Gives a guest a slot, an ICE peer and a ticket. It is called for a "peer" line, and again from
// tt_rooms_update for guests that had to wait.
void tt_rooms_send_ticket(TtNet* net, const char* peer_id) {
  TtRooms* r = tt_rooms_of(net);
  if (!net->runtime) return;
  u32 slot = TT_ROOMS_PEERS;
  for (u32 i = 0; i < TT_ROOMS_PEERS && slot == TT_ROOMS_PEERS; ++i)
    if (r->room_peers[i].len == 0) slot = i;
  if (slot == TT_ROOMS_PEERS) return;  // before taking an ICE peer: a full room leaks none
  if (!netcode_ice_ready(net->runtime)) {
    // The host's server is not up yet: the guest waits for its ticket until it is.
    for (u32 i = 0; i < TT_ROOMS_PEERS; ++i)
      if (r->waiting_peers[i].len == 0) {
        string64_set(&r->waiting_peers[i], peer_id);
        break;
      }
    return;
  }
  u32 ice = netcode_ice_accept(net->runtime);
  if (ice == NETCODE_NONE) return;
  // The ICE id and the room's peer id share one index; signal lines are matched through it in both
  // directions.
  r->peer_ice_ids[slot] = ice;
  string64_set(&r->room_peers[slot], peer_id);
  u8 ticket[NETCODE_TICKET_MAX];
  NetcodeTicketDesc td{};
  // Each ticket takes a new client id, also when the same peer comes back.
  td.client_id = net->next_client_id++;
  td.lifetime_s = 120;
  u32 n = netcode_make_ticket(net->runtime, &td, ticket, sizeof ticket);
  if (!n) return;
  char digest[65];
  // Two hex digits for each byte, and the terminator.
  char text[2 * NETCODE_TICKET_MAX + 1];
  if (netcode_ticket_digest_hex(ticket, n, digest, sizeof digest) != 64 ||
      !netcode_hex_encode(ticket, n, text, sizeof text)) {
    memset(ticket, 0, sizeof ticket);
    return;
  }
  // The line is "ticket peer digest hex". What a guest receives has another shape: on_ticket reads
  // the hex first and then a token.
  send_format(net, "ticket", {peer_id, digest, text});
  memset(ticket, 0, sizeof ticket);
  memset(text, 0, sizeof text);
}

// Forgets a peer whether it was still waiting or already had a slot. An id that is in neither list
// changes nothing.
static void free_peer(TtNet* net, const char* peer_id) {
  TtRooms* r = tt_rooms_of(net);
  for (u32 i = 0; i < TT_ROOMS_PEERS; ++i)
    if (r->waiting_peers[i].len && strcmp(r->waiting_peers[i].value, peer_id) == 0) r->waiting_peers[i] = {};
  for (u32 i = 0; i < TT_ROOMS_PEERS; ++i) {
    if (r->room_peers[i].len == 0 || strcmp(r->room_peers[i].value, peer_id) != 0) continue;
    r->room_peers[i] = {};
    r->peer_ice_ids[i] = 0;
    if (net->peer_conns) net->peer_conns[i] = 0;
  }
}

static void on_bundle(TtNet* net, const char* id);

static void on_ticket(TtNet* net, char* rest) {
  char* token = split(rest);
  // The length is tested before decoding, and a ticket that is too long counts as an undecodable
  // one: the line is dropped and no client is started.
  u32 n = (u32)strlen(rest) / 2 <= TT_NET_TICKET_BYTES ? netcode_hex_decode(rest, net->ticket, TT_NET_TICKET_BYTES) : 0;
  if (!n) return;
  net->ticket_len = n;
  // A guest that already holds a seat passes it on as its start seat; a spectator's
  // TT_NET_SEAT_NONE is not passed on.
  if (net->local_seat < TT_NET_SEAT_NONE) net->start_seat = (i32)net->local_seat;
  tt_net_start(net, TT_NET_ROLE_CLIENT, token);
  // Comes after tt_net_start because the servers are set on the runtime.
  if (net->runtime) tt_rooms_ice_servers(net);
}

// Works in the caller's buffer: split writes zeros into it, and line[length] must already be 0.
void tt_rooms_handle_line(TtNet* net, char* line, u32 length) {
  TtRooms* r = tt_rooms_of(net);
  // A zero byte inside the line would end it early for the string functions below, so such a line
  // is dropped whole.
  if (length > TT_ROOMS_LINE_MAX || memchr(line, 0, length)) return;
  char* rest = split(line);
  const char* kind = line;
  bool host = net->hosting_room != 0;
  // The service's text is sent back as it came, with the host secret behind it only during a
  // reclaim.
  if (strcmp(kind, "admit") == 0) {
    if (net->reclaiming && net->host_secret.len)
      send_format(net, "admit", {rest, net->host_secret.value});
    else
      send_format(net, "admit", {rest});
  } else if (strcmp(kind, "servers") == 0) {
    char* credential = split(rest);
    // Both words are measured before either is stored, so a pair that is too long leaves the
    // earlier login in place.
    if (strlen(rest) > 256 || strlen(credential) > 256) return;
    memset(r->turn_username, 0, sizeof r->turn_username);
    memset(r->turn_credential, 0, sizeof r->turn_credential);
    memcpy(r->turn_username, rest, strlen(rest));
    memcpy(r->turn_credential, credential, strlen(credential));
  } else if (strcmp(kind, "keys") == 0) {
    u32 n = (u32)strlen(rest);
    if (n > TT_ROOMS_KEYS - 1) return;
    memcpy(r->room_keys, rest, n + 1);
    r->room_keys_len = n;
  } else if (strcmp(kind, "host_secret") == 0) {
    // Kept so that this host can reclaim the room later; a guest ignores the line.
    if (host) string64_set(&net->host_secret, rest);
  } else if (strcmp(kind, "ready") == 0) {
    char* user = split(rest);
    char* transport = split(user);
    // Cuts off further words, so that "rtc more" still compares equal to "rtc".
    char* extra = split(transport);
    (void)extra;
    string64_set(&net->room_code, rest);
    string64_set(&net->room_user_id, user);
    net->peer_paths = strcmp(transport, "rtc") == 0;
    net->status_text = "Waiting for host";
    if (host) start_hosting(net);
  } else if (strcmp(kind, "host_reconnecting") == 0) {
    if (host) return;
    net->status_text = "Host reloading — reconnecting...";
    r->host_reloading_notice = 1;
    LOG_INFO(kChannel, "rooms: host is reloading, waiting to reconnect");
  } else if (strcmp(kind, "peer") == 0) {
    if (host && net->runtime) tt_rooms_send_ticket(net, rest);
  } else if (strcmp(kind, "left") == 0) {
    if (host) free_peer(net, rest);
  } else if (strcmp(kind, "kicked") == 0) {
    if (host) return;
    // The close and the stop come first, because the close clears the status text that is set
    // below.
    tt_rooms_close(net);
    tt_net_stop(net);
    net->local_role = 3;
    net->online = 0;
    net->is_dedicated = 0;
    net->is_client = 0;
    net->local_seat = 0;
    net->status_text = "Removed by host";
    net->removed_notice = 1;
  } else if (strcmp(kind, "role") == 0) {
    if (host) return;
    if (strcmp(rest, "spectator") == 0) {
      // Only a spectator loses the seat here; "promoted" and "player" change the role and leave
      // local_seat alone.
      net->local_seat = TT_NET_SEAT_NONE;
      net->local_role = TT_NET_CONN_SPECTATOR;
    } else if (strcmp(rest, "promoted") == 0) {
      net->local_role = TT_NET_CONN_PROMOTED;
    } else if (strcmp(rest, "player") == 0) {
      net->local_role = TT_NET_CONN_PLAYER;
    }
  } else if (strcmp(kind, "bundle") == 0) {
    if (!host) on_bundle(net, rest);
  } else if (strcmp(kind, "ticket") == 0) {
    if (!host) on_ticket(net, rest);
  } else if (strcmp(kind, "signal") == 0) {
    if (!net->runtime) return;
    // Only the first space splits, so the ICE line keeps its own: "signal p1 a b c" gives the peer
    // "p1" and the line "a b c".
    char* ice_line = split(rest);
    // A guest has one peer, the host, and passes NETCODE_NONE for it. The host looks up the
    // sender's slot and drops a signal from an id without one.
    u32 peer = NETCODE_NONE;
    if (host) {
      bool found = false;
      for (u32 i = 0; i < TT_ROOMS_PEERS; ++i)
        if (r->room_peers[i].len && strcmp(r->room_peers[i].value, rest) == 0) {
          peer = r->peer_ice_ids[i];
          found = true;
        }
      if (!found) return;
    }
    netcode_ice_add_signal(net->runtime, peer, ice_line, (u32)strlen(ice_line));
  }
}

void tt_rooms_update(TtNet* net) {
  TtRooms* r = tt_rooms_of(net);
  if (!r->socket) return;
  u32 state = os_ws_state(r->socket);
  if (state == WS_STATE_CLOSED || state == WS_STATE_FAILED) {
    // Read before the close, which clears it; it decides between the two texts below.
    bool reclaim = net->reclaiming != 0;
    tt_rooms_close(net);
    tt_net_stop(net);
    net->online = 0;
    net->status_text = reclaim ? "Previous room expired" : "Room connection closed";
    if (reclaim) r->room_expired_notice = 1;
    // hosting_room outlives tt_rooms_close, so it still tells a host from a guest at this point.
    if (net->hosting_room) memset(&net->host_secret, 0, sizeof net->host_secret);
    return;
  }
  WsMessage m;
  while (r->socket && os_ws_recv(r->socket, &m, &net->alloc)) {
    // Other kinds and lines that are too long are skipped, but their data is still wiped and freed
    // below, because each received message is this function's to free.
    if (m.kind == WS_KIND_TEXT && m.length <= TT_ROOMS_LINE_MAX) {
      char line[TT_ROOMS_LINE_MAX + 1];
      if (m.length) memcpy(line, m.data, m.length);
      line[m.length] = 0;
      tt_rooms_handle_line(net, line, m.length);
      memset(line, 0, m.length);
    }
    if (m.data) {
      memset(m.data, 0, m.length);
      net->alloc.free(net->alloc.ctx, m.data);
    }
  }
  // Tested again because the lines handled above may have stopped the netcode or closed the
  // socket.
  if (!net->runtime || !r->socket) return;
  if (net->hosting_room && netcode_ice_ready(net->runtime)) {
    for (u32 i = 0; i < TT_ROOMS_PEERS; ++i) {
      if (r->waiting_peers[i].len == 0) continue;
      // The slot is emptied before the call, which works from this copy: tt_rooms_send_ticket may
      // put the peer back on the waiting list.
      String64Bytes peer = r->waiting_peers[i];
      r->waiting_peers[i] = {};
      tt_rooms_send_ticket(net, peer.value);
    }
  }
  if (net->is_client && !r->rtt_logged && netcode_state(net->runtime) == NETCODE_RUNNING) {
    NetcodeStats stats;
    netcode_stats(&stats, net->runtime);
    IcePeerInfo info;
    // Over ICE the session can run on a checked pair a little before the agent reports the path
    // it selected: the line waits for the path, so that it names the one the play runs on.
    const bool path = netcode_ice_peer_info(net->runtime, NETCODE_NONE, &info);
    // The session's smoothed round trip comes first; the ICE agent's figure stands in while that
    // is still 0.
    u64 rtt = (u64)stats.session.smoothed_rtt ? (u64)stats.session.smoothed_rtt : info.rtt_us;
    if (((u64)stats.session.smoothed_rtt || info.rtt_us) && (path || !netcode_ice_joined(net->runtime))) {
      LOG_INFO(kChannel, "rooms: carrier % ICE path % RTT % us", stats.carrier, ice_path_kind_name(info.path), rtt);
      r->rtt_logged = 1;
    }
  }
  char line[257];
  u32 peer = 0;
  while (netcode_ice_poll_signal(net->runtime, &peer, line, sizeof line)) {
    // Stays null when the ICE peer's slot has been freed meanwhile. Its signal is then taken off
    // the queue and dropped.
    const char* target = nullptr;
    if (!net->hosting_room) {
      target = "host";
    } else {
      for (u32 i = 0; i < TT_ROOMS_PEERS; ++i)
        if (r->room_peers[i].len && r->peer_ice_ids[i] == peer) target = r->room_peers[i].value;
    }
    if (target) send_format(net, "signal", {target, line});
  }
}

// ---- content hand-over --------------------------------------------------------------------------

static void on_bundle(TtNet* net, const char* id) {
  TtRooms* r = tt_rooms_of(net);
  u32 n = (u32)strlen(id);
  // The same limit as in set128, so n remains the length of req below.
  if (n > 127) n = 127;
  set128(&net->required_bundle, id);
  r->cloud_bundle = {};
  r->classic_bundle = {};
  r->bundle_ready_sent = 0;
  r->bundle_download_started = 0;
  r->classic_load_started = 0;
  // The states set from here on: 1 loading, 2 waiting for the player to load a matching table, 3
  // ready. load_classic adds 4 for failed.
  const char* req = net->required_bundle.value;
  if (n == 0 || strcmp(req, "none") == 0 || (net->local_bundle.len && strcmp(req, net->local_bundle.value) == 0)) {
    net->bundle_state = 3;
    net->status_text = "Bundle ready — connecting...";
  } else if (n > 6 && strncmp(req, "cloud:", 6) == 0) {
    // The record was zeroed above, so the copy ends in a zero: "cloud:ab12" has n = 10 and leaves
    // "ab12" with length 4.
    memcpy(r->cloud_bundle.value, req + 6, n - 6);
    r->cloud_bundle.len = n - 6;
    net->bundle_state = 1;
    net->status_text = "Loading game bundle...";
  } else if (n > 8 && strncmp(req, "classic:", 8) == 0) {
    string64_set(&r->classic_bundle, req + 8);
    net->bundle_state = 1;
    net->status_text = "Loading classic bundle...";
  } else if (n > 6 && strncmp(req, "local:", 6) == 0) {
    net->bundle_state = 2;
    net->panel_open = 1;
    net->status_text = "Load matching custom bundle to join";
  } else {
    // An id of any other form counts as ready, so it does not keep the guest from joining.
    net->bundle_state = 3;
  }
  LOG_INFO(kChannel, "rooms: host requires bundle '%' (state %)", req, net->bundle_state);
}

static const char* option(const TtNet* net, const char* name) {
  // Stops one short of the end, so an option given last has no value and counts as absent. The
  // first match wins.
  for (i32 i = 1; i + 1 < net->argc; ++i)
    if (strcmp(net->argv[i], name) == 0) return net->argv[i + 1];
  return nullptr;
}

static bool flag(const TtNet* net, const char* name) {
  for (i32 i = 1; i < net->argc; ++i)
    if (strcmp(net->argv[i], name) == 0) return true;
  return false;
}

static void copy_host(char* out, const char* text) {
  if (!text) return;
  u32 n = (u32)strlen(text);
  // A host that is too long is ignored and out stays as it was.
  if (n >= TT_ROOMS_HOST) return;
  memcpy(out, text, n + 1);
}

void tt_rooms_parse_options(TtNet* net) {
  TtRooms* r = tt_rooms_of(net);
  // tt_rooms_restore calls this every time, so the flag keeps the options from opening a room
  // again.
  if (r->options_read) return;
  r->options_read = 1;
  copy_host(r->stun_host, option(net, "--stun-host"));
  copy_host(r->turn_host, option(net, "--turn-host"));
  const char* rehost = option(net, "--rehost-room");
  if (rehost) {
    char secret[64];
    if (tt_rooms_read_secret(option(net, "--rehost-secret"), secret, sizeof secret)) {
      string64_set(&net->rehost_room, rehost);
      string64_set(&net->host_secret, secret);
      // Only marks the reclaim; tt_rooms_restore starts it once the content pack has settled.
      net->rehost_pending = 1;
    }
    memset(secret, 0, sizeof secret);
    // The secret given on the command line is visible to every local user: wipe our copy of it.
    for (i32 i = 1; i + 1 < net->argc; ++i)
      if (strcmp(net->argv[i], "--rehost-secret") == 0 && net->argv[i + 1][0] != '@')
        memset(net->argv[i + 1], 0, strlen(net->argv[i + 1]));
    // A rehost option ends the reading even when its secret could not be read: --room and
    // --host-room are then not looked at.
    return;
  }
  const char* room = option(net, "--room");
  if (room)
    tt_rooms_connect(net, room);
  else if (flag(net, "--host-room"))
    tt_rooms_connect(net, nullptr);
}

// The 16 lowercase hexadecimal digits of a hash, most significant first.
static void hash_hex(u64 h, char out[17]) {
  static const char digits[] = "0123456789abcdef";
  // Takes four bits at a time from the top: the first digit is h >> 60, the last h >> 0, so 0xab
  // gives fourteen zeros and then "ab".
  for (u32 i = 0; i < 16; ++i) out[i] = digits[(h >> (60 - 4 * i)) & 15];
  out[16] = 0;
}

static void toast(const TtRoomsContent* content, const char* text) {
  LOG_INFO(kChannel, "rooms: toast: %", text);
  if (content && content->world) tt_hud_toast(content->world, text);
}

// A guest's classic game: ready once the loader reports it loaded, failed when the loader fails,
// else started when the loader is idle.
static void load_classic(TtNet* net, TtRooms* r, const TtRoomsContent* content) {
  TtClassicState* loader = content ? content->classic : nullptr;
  // The caller makes sure that classic_bundle is not empty, so a loader that has loaded nothing
  // does not match here.
  if (loader && strcmp(loader->loaded.value, r->classic_bundle.value) == 0) {
    LOG_INFO(kChannel, "rooms: classic bundle '%' loaded", r->classic_bundle.value);
    // From now on the same id from the host, for example after it reloads, is ready at once in
    // on_bundle.
    net->local_bundle = net->required_bundle;
    r->classic_bundle = {};
    loader->loaded = {};
    net->bundle_state = 3;
    return;
  }
  // A failure counts only after a load was started here; one left over from an earlier load is not
  // taken for this game's.
  if (loader && loader->failed && r->classic_load_started) {
    LOG_WARN(kChannel, "rooms: classic bundle '%' failed to load", r->classic_bundle.value);
    net->bundle_state = 4;
    r->classic_bundle = {};
    net->status_text = "Failed to load classic bundle";
    return;
  }
  // pending also covers a load that was started elsewhere: this one waits its turn instead of
  // replacing it.
  if (loader && (loader->pending || r->classic_load_started)) return;
  const i32 index = tt_classic_index(r->classic_bundle.value);
  if (index < 0) {
    net->bundle_state = 4;
    r->classic_bundle = {};
    net->status_text = "Unknown classic bundle";
    return;
  }
  if (!loader) return;  // no loader here: the game stays loading
  // Drops the report of an earlier game, so that the next name seen in loaded belongs to a later
  // load.
  loader->loaded = {};
  tt_classic_load(loader, content->world, (u32)index);
  r->classic_load_started = 1;
}

// A guest waiting for a custom table: the last part of "local:<slug>:<id>" against the package the
// table came from, or against the table's own content hash.
static bool local_match(const TtNet* net, const TtRoomsContent* content) {
  const char* req = net->required_bundle.value;
  if (strncmp(req, "local:", 6) != 0 || !req[6]) return false;
  // The prefix test guarantees a colon, so strrchr finds one: "local:chess:0123456789abcdef" gives
  // the last 16 characters.
  const char* id = strrchr(req, ':') + 1;
  // Sixteen is the number of digits that hash_hex writes.
  if (strlen(id) != 16) return false;
  if (net->local_bundle.len && strcmp(net->local_bundle.value, req) == 0) return true;
  if (!content) return false;
  const TtNetContentStores* stores = content->stores;
  if (stores && stores->package_id && strcmp(stores->package_id, id) == 0) return true;
  // Left until last, so the table is hashed only when neither stored id has matched. A hash of 0
  // matches nothing.
  const u64 h = tt_net_table_hash(content->world, content->pieces, stores);
  if (!h) return false;
  char hex[17];
  hash_hex(h, hex);
  return strcmp(hex, id) == 0;
}

// Carries the room on from call to call: notices, a pending reclaim, the bundle a host announces
// and the loading a guest needs before it may ask for its ticket. Each step returns or waits when
// its turn has not come, and a later call takes it up again.
void tt_rooms_restore(TtNet* net, const TtRoomsContent* content) {
  TtRooms* r = tt_rooms_of(net);
  tt_rooms_parse_options(net);
  const bool pack_settled = !content || content->pack_settled;
  if (r->host_reloading_notice) {
    r->host_reloading_notice = 0;
    toast(content, "Host is reloading — reconnecting shortly...");
  }
  if (r->room_expired_notice) {
    r->room_expired_notice = 0;
    toast(content, "Previous room expired — table restored locally");
  }
  if (net->rehost_pending && pack_settled) {
    // Cleared before the attempt, so a reclaim that fails is not repeated on each call.
    net->rehost_pending = 0;
    // Copies, because tt_rooms_reclaim writes to both of these fields itself.
    char code[64], secret[64];
    memcpy(code, net->rehost_room.value, sizeof code);
    memcpy(secret, net->host_secret.value, sizeof secret);
    tt_rooms_reclaim(net, code, secret);
    memset(secret, 0, sizeof secret);
  }
  const bool guest = r->socket && !net->hosting_room;
  TtClassicState* loader = content ? content->classic : nullptr;
  // A guest's loaded game is left for load_classic, which compares it with what the host requires.
  if (!net->is_client && !guest && loader && loader->loaded.value[0]) {
    // A classic game loaded here names the table's content for a room hosted now or later.
    char id[80];
    format_textf(id, sizeof id, "classic:%", loader->loaded.value);
    set128(&net->bundle_id, id);
    net->local_bundle = net->bundle_id;
    loader->loaded = {};
  }
  if (!r->socket) return;
  if (net->hosting_room) {
    // The code arrives with the "ready" line; until then there is no room to announce a bundle to.
    if (net->room_code.len != 8) return;
    String128Bytes id = {};
    if (content)
      tt_net_bundle_id(&id, net, content->world, content->pieces, content->stores);
    else
      set128(&id, net->bundle_id.len ? net->bundle_id.value : "none");
    // Sent only when the id differs from the last one sent. tt_rooms_close empties that record, so
    // a new room hears the id again.
    if (strcmp(id.value, r->announced_bundle.value) != 0) {
      send_format(net, "bundle", {id.value});
      set128(&r->announced_bundle, id.value);
      net->invite_len = 0;
    }
    return;
  }
  if (net->bundle_state == 1 && !r->classic_bundle.len && !r->cloud_bundle.len) {
    // A load retried from the panel after a failure: take the parts from the host's id again.
    const char* req = net->required_bundle.value;
    const u32 n = net->required_bundle.len;
    if (n > 8 && strncmp(req, "classic:", 8) == 0) string64_set(&r->classic_bundle, req + 8);
    if (n > 6 && strncmp(req, "cloud:", 6) == 0) set128(&r->cloud_bundle, req + 6);
    // Lets load_classic start the loader a second time.
    r->classic_load_started = 0;
  }
  // While the content pack is unsettled the state stays 1 and a later call starts the load.
  if (net->bundle_state == 1 && pack_settled) {
    if (r->classic_bundle.len) {
      load_classic(net, r, content);
    } else if (r->cloud_bundle.len && !r->bundle_download_started && content && content->download &&
               content->download(content->download_user, r->cloud_bundle.value)) {
      // Set only when the callback took the request, so a refused download is asked for again on
      // the next call.
      r->bundle_download_started = 1;
      LOG_INFO(kChannel, "rooms: downloading game bundle '%'", r->cloud_bundle.value);
    }
  } else if (net->bundle_state == 2 && local_match(net, content)) {
    net->local_bundle = net->required_bundle;
    net->bundle_state = 3;
  }
  // A state that became 3 just above is answered in the same call. The flag keeps it to one answer
  // for each "bundle" line.
  if (net->bundle_state == 3 && !r->bundle_ready_sent) {
    send_line(net, "bundle_ready", 12);
    net->status_text = "Bundle ready — connecting...";
    r->bundle_ready_sent = 1;
    LOG_INFO(kChannel, "rooms: bundle ready, requesting host ticket");
  }
}
