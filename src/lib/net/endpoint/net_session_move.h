// Carrier moves. A client whose preferred carrier (QUIC or WebTransport) is still trying when its
// fall-back WebSocket opens runs the session on the WebSocket and keeps the preferred carrier on a
// second, candidate session. Once that connects, the candidate asks the server to take the session
// over (ATTACH with the client id and the resume key the server handed out); both sides then move
// the session's identity, queued messages and message numbering onto the new carrier. Reliable
// messages sent while a move may happen carry per-lane ids and are kept until the peer has them,
// so a move loses and repeats none. When the new carrier fails while the move settles, the server
// goes back to the WebSocket and resends what is kept there (SEQUENCE first).
//
// Control records of a move:
//   8  MOVE_REQUEST  client -> server on the WebSocket, empty: the session may move later
//   9  RESUME_KEY    server -> client after WELCOME: 16 random bytes
//   10 ATTACH        client -> server on the new carrier: u64 LE client id, the key, 16 varints
//                    (what the client received on each lane)
//   11 ATTACH_OK     server -> client on the new carrier: 16 varints (what the server received)
//   12 MOVE_DONE     client -> server on the WebSocket, empty: the WebSocket can go
//   13 SEQUENCE      server -> client on the WebSocket: (varint lane, varint id) pairs, the id of
//                    the next WebSocket message on that lane after a move back
//   14 MOVE_END      client -> server on the WebSocket, empty: the move was given up
#pragma once

#include "lib/net/endpoint/net_endpoint.h"

enum : u32 {
  NET_MSG_MOVE_REQUEST = 8,
  NET_MSG_RESUME_KEY = 9,
  NET_MSG_ATTACH = 10,
  NET_MSG_ATTACH_OK = 11,
  NET_MSG_MOVE_DONE = 12,
  NET_MSG_SEQUENCE = 13,
  NET_MSG_MOVE_END = 14,
};

// Move record states.
enum : u32 {
  NET_MOVE_CREATED = 1,
  NET_MOVE_KEY_KNOWN = 2,  // server: RESUME_KEY sent; client: RESUME_KEY received
  NET_MOVE_MOVING = 3,     // server: on the new carrier, waiting for MOVE_DONE
  NET_MOVE_ENDED = 4,
};

// Head of one kept message; the bytes follow, padded to a multiple of 8.
struct NetKeptMessage {
  u64 id;
  u64 position;  // the WebSocket's reliable bytes sent right after it went out; 0 on other carriers
  u32 length;
  u32 lane;
};

// The move record of a session (kept for the session's life once made). The ids a session
// expects from its peer are the session's own expected ids.
struct NetSessionMove {
  u32 state;
  u32 expecting_key;  // client: WELCOME came, RESUME_KEY not yet
  u32 ids_on;
  u32 replay_held;  // client: parse the lane streams held while ATTACH was pending
  u32 moved_back;   // server: the session went back to its WebSocket
  u8 resume_key[16];
  u64 sent[NET_LANES];            // next message id to give on each lane
  u64 websocket_next[NET_LANES];  // id of the next reliable message arriving on the WebSocket
  u8* kept;
  u32 head, end, capacity;  // consumed head and end of the kept messages, in bytes
  u64 move_start;
  u64 attach_client_id;
  u64 attach_counts[NET_LANES];
};

NetSessionMove* net_session_move_new(NetEndpoint* endpoint);
// Ends a move record: state 4, kept messages freed.
void net_session_move_end(NetEndpoint* endpoint, NetSessionMove* move);
void net_session_move_free(NetEndpoint* endpoint, NetSession* session);

// Reads exactly 16 varints from position on; 1 when they are there.
int net_read_varints16(const u8* bytes, u32 length, u32 position, u64 out[NET_LANES]);

// A reliable message just sent on a session with a move record: it takes the lane's next id and,
// while a move may still happen, a copy is kept (its position is the WebSocket's count of
// reliable bytes sent, when the session runs on its WebSocket).
void net_session_keep_for_resend(NetEndpoint* endpoint, NetSession* session, u32 lane, const void* bytes,
                                 u32 length);
// Releases the kept messages the peer's RECEIVED count covers, in order.
void net_session_release_kept(NetSessionMove* move, u64 received);
// Delivers a reliable message with an explicit id: the expected one is delivered, an older one
// dropped, a newer one closes the session ("message id gap"); 0 when the session closed.
int net_session_deliver_in_order(NetEndpoint* endpoint, NetSession* session, u32 lane, u64 id, const u8* bytes,
                                 u32 length);

// Control records 8 to 14.
void net_session_on_move(NetEndpoint* endpoint, NetSession* session, u32 type, const u8* payload, u32 length);

// --- Client
// The fall-back split: the WebSocket opened while the preferred carrier still tries. The main
// session goes onto the WebSocket (movable) and the preferred carrier onto a new candidate
// session; 0 (nothing changed) when there is no slot for the candidate.
u32 net_session_split_upgrade(NetEndpoint* endpoint, NetSession* main);
void net_session_pump_upgrade(NetEndpoint* endpoint, NetSession* candidate, u8* scratch);
void net_session_drop_upgrade(NetEndpoint* endpoint, NetSession* candidate);
// WebSocket data while RESUME_KEY is still expected: the server cannot move the session.
void net_session_move_refused(NetEndpoint* endpoint, NetSession* session);

// --- Server
// Matches the pending ATTACH messages of a group of endpoints: a lone endpoint's update passes
// itself; a host passes all its endpoints (marked host_member, which do not resolve alone), so a
// session whose new carrier reached another endpoint than its WebSocket still moves. Runs on one
// thread while none of the group's endpoints is being updated.
void net_endpoint_resolve_attach(NetEndpoint** endpoints, u32 count);
void net_session_accept_attach(NetEndpoint* old_endpoint, NetSession* old_session, NetEndpoint* new_endpoint,
                               NetSession* new_session);
// The new session takes over the old one's identity, move record and WebSocket (copied into the
// new endpoint's allocator when the endpoints differ, with the old session's unread messages);
// the old one is freed without a closed event.
void net_session_transfer(NetEndpoint* old_endpoint, NetSession* old_session, NetEndpoint* new_endpoint,
                          NetSession* new_session);
// Resends every kept message whose id is at least the peer's count for its lane, on lane streams.
void net_session_resend(NetEndpoint* endpoint, NetSession* session, const u64 counts[NET_LANES]);
void net_session_move_back(NetEndpoint* endpoint, NetSession* session);
void net_session_finish_move(NetEndpoint* endpoint, NetSession* session);
// 1 when the session's QUIC connection closing should move it back to its WebSocket instead.
u32 net_session_should_move_back(const NetEndpoint* endpoint, const NetSession* session);
