// The table tools: drawing on the table, pings, chat, the notebook (shared rules and private notes),
// the random picker, the score tracker, the turn clock and the hot-seat curtain. One record holds
// them all (the world's "TtToolsState" resource); the table document carries the drawings, the
// rules note, the clock settings and the scores; the tools' messages reach the other players of a
// room through a link the room layer supplies.
#pragma once

#include "engine/ecs/ecs.h"
#include "engine/ui/ui_field.h"
#include "lib/base/base_arena.h"
#include "lib/base/base_string.h"
#include "lib/math/math_base.h"

struct GizmoSystem;
struct InputSnapshot;
struct Camera;
struct UISystem;
struct TtJsonValue;

enum : u32 {
  TT_STROKE_MAX = 192,
  TT_STROKE_POINTS = 32,
  TT_PING_MAX = 12,
  TT_CHAT_LINES = 32,
  TT_NOTE_LINES = 16,
  TT_NOTE_LINE_CHARS = 120,
  TT_NOTE_JOIN_BYTES = 2400,
  TT_SCORE_MAX = 8,
  TT_PICKER_OPTIONS = 12,
  TT_RULES_MSG_MAX = 511,
  TT_TOOLS_NO_SEAT = 4,  // a player of a room without a seat
  TT_RING_PING = 32,     // segments of a ping's ring
  TT_RING_RIPPLE = 28,   // of its ripple
  TT_RING_CIRCLE = 36,   // of a drawn circle
};

enum TtDrawMode : u32 {
  TT_DRAW_OFF = 0,
  TT_DRAW_PEN = 1,
  TT_DRAW_LINE = 2,
  TT_DRAW_ARROW = 3,
  TT_DRAW_CIRCLE = 4,
  TT_DRAW_ERASE = 5,
};

enum TtDrawOp : u32 { TT_DRAW_OP_ADD = 0, TT_DRAW_OP_REMOVE = 1, TT_DRAW_OP_CLEAR_SEAT = 2, TT_DRAW_OP_CLEAR_ALL = 3 };

// One drawn stroke; identified by (seat, id): every machine numbers its own strokes.
struct TtStroke {
  u32 id;
  u32 kind;   // 1 pen, 2 line, 3 arrow, 4 circle; anything else draws as a pen
  u32 seat;   // 0..3
  u32 color;  // ink 0..6
  u32 count;  // points in use, 0..32
  f32 points[TT_STROKE_POINTS][2];  // world x, z on the table top
};

struct TtPing {
  u32 active;
  u32 seat;  // 0..3, or TT_TOOLS_NO_SEAT for a seatless player's ping
  v3 position;
  f32 age;
  f32 life;
};

struct TtChatLine {
  u32 seat;
  String32Bytes name;
  String128Bytes text;
};

struct TtNoteLines {
  u32 count;
  String128Bytes lines[TT_NOTE_LINES];
};

struct TtScoreCounter {
  String32Bytes name;
  i32 value;
};

struct TtDrawOutbox {
  u32 pending;
  u32 op;
  TtStroke stroke;
};

struct TtPingOutbox {
  u32 pending;
  u32 seat;
  f32 position[3];
};

struct TtChatOutbox {
  u32 pending;
  u32 seat;
  String32Bytes name;
  String128Bytes text;
};

struct TtToolsState {
  Arena* arena;
  Allocator allocator;
  u32 draw_bar_open;
  u32 draw_mode;   // TtDrawMode
  u32 draw_color;
  u32 stroke_active;
  TtStroke stroke_new;
  u32 next_stroke_id;
  u32 stroke_count;
  TtStroke* strokes;
  TtPing* pings;
  f32 ping_cooldown;
  u32 chat_open;
  u32 chat_unread;
  u32 chat_count;
  TtChatLine* chat_lines;
  UITextField chat_field;
  u32 notebook_open;
  u32 notebook_tab;
  TtNoteLines* rules_note;
  TtNoteLines* seat_notes;
  UITextField note_field;
  u32 hotseat_on;
  u32 curtain_up;
  u32 curtain_seat;
  u32 clock_mode;
  u32 clock_paused;
  f32 clock_turn_limit;
  f32 clock_chess_limit;
  f32 clock_turn_left;
  f32 clock_chess_left[4];
  u32 clock_expired;
  u32 clock_seat;
  u32 score_open;
  u32 score_count;
  TtScoreCounter scores[TT_SCORE_MAX];
  UITextField score_field;
  u32 picker_open;
  u32 picker_mode;
  u32 picker_spinning;
  f32 picker_spin_left;
  f32 picker_tick_left;
  u32 picker_ticks;
  u32 picker_seat;
  u32 picker_done;
  String64Bytes picker_text;
  String32Bytes picker_options[TT_PICKER_OPTIONS];
  u32 picker_option_count;
  UITextField picker_field;
  TtDrawOutbox draw_outbox;
  TtPingOutbox ping_outbox;
  TtChatOutbox chat_outbox;
  u32 rules_changed;
  char notes_dir[512];  // where the private notes files live; empty: they are not written
  // This program plays in a room without a seat (a promoted spectator): it pings as no seat and
  // draws no strokes of its own (a stroke belongs to a seat), though it may still erase and clear all.
  u32 room_seatless;
  // The points of the unit circle the drawing's rings are made of (cos, sin of i / n of a turn):
  // the ping ring's 32, then the ripple's 28, then a drawn circle's 36; made once at start-up.
  f32 ring_unit[TT_RING_PING + TT_RING_RIPPLE + TT_RING_CIRCLE][2];
};

// ---- state, notes and the table-document block -------------------------------------------------------

// Creates the tools' arena and record, fills the defaults, reads the four private notes from
// `notes_dir` ("notes_seat_%.txt"; null reads none) and binds the record as "TtToolsState".
// Once per world; a second call answers the existing record.
TtToolsState* tt_tools_init(EcsWorld* world, const char* notes_dir);
// The world's record, or null before tt_tools_init.
TtToolsState* tt_tools_state(EcsWorld* world);
// Releases the tools' arena and unbinds the record (tests and shutdown).
void tt_tools_release(EcsWorld* world);

// Replaces the note with the lines of a text: CR, LF and CR LF each end a line, at most 16 lines
// of at most 120 characters (the rest dropped); a break at the very end adds no line.
void tt_note_lines_split(TtNoteLines* note, const char* text);
// The lines joined by LF without a final LF, NUL-terminated, in a 2400-byte buffer of `allocator`.
String tt_note_lines_join(const TtNoteLines* note, Allocator* allocator);

// Reads a number member the block's way: numbers and booleans only, through single precision;
// `present` tells whether it counted.
f32 tt_tools_json_number(const TtJsonValue* node, const char* key, f32 fallback, bool* present);
// The saturating conversions every number from a document or a message goes through: toward zero
// into the range of the type (NaN reads 0).
i64 tt_tools_to_i64(f64 value);
i32 tt_tools_to_i32(f64 value);
u32 tt_tools_to_u32_wrap(f64 value);  // the integer taken modulo 2^32 (-1 reads 4294967295)

// ---- strokes and pings -------------------------------------------------------------------------------------

// The seat the tools act for on this machine: TT_TOOLS_NO_SEAT while in a room without a seat,
// else the viewer's two low bits.
u32 tt_tools_own_seat(EcsWorld* world);
// Adds a stroke: fewer than 2 points ignored; a non-zero id stored for the same seat ignored; a full
// store drops its oldest; id 0 takes next_stroke_id; next_stroke_id ends above every id added.
void tt_stroke_add(TtToolsState* tools, const TtStroke* stroke);
// Removes the first stroke of that seat with that id; false when none.
bool tt_stroke_remove(TtToolsState* tools, u32 seat, u32 id);
// Removes the seat's strokes (all strokes for a negative seat).
void tt_strokes_clear_seat(TtToolsState* tools, i32 seat);
// The id of the newest stroke within `radius` of (x, z), 0 for none; its seat in *out_seat.
u32 tt_stroke_hit_test(const TtToolsState* tools, f32 x, f32 z, f32 radius, u32* out_seat);
// Places a ping (the first free slot, else the oldest), plays its sound, queues its script event.
void tt_ping_add(EcsWorld* world, u32 seat, v3 position);
// The ink colours: 0..3 the seats', 4 white, 5 gold, 6 near-black (alpha 0.96).
v4 tt_draw_ink_color(EcsWorld* world, u32 ink);
// The strokes, the stroke being drawn and the pings as gizmos.
void tt_drawings_render(GizmoSystem* gizmos, EcsWorld* world);
void tt_stroke_render(GizmoSystem* gizmos, EcsWorld* world, const TtStroke* stroke);

// Script events of the tools: "ping" (seat and position) and "chat" (seat, name, text).
void tt_script_push_ping(EcsWorld* world, u32 seat, v3 position);
void tt_script_push_chat(EcsWorld* world, u32 seat, const char* name, const char* text);

// ---- messages between players ---------------------------------------------------------------------------

struct TtToolDrawMsg {
  u32 op;
  u32 id;
  u32 kind;
  u32 seat;
  u32 color;
  u32 count;
  f32 x[TT_STROKE_POINTS];
  f32 z[TT_STROKE_POINTS];
};

struct TtToolPingMsg {
  u32 seat;
  f32 x, y, z;
};

struct TtToolChatMsg {
  u32 seat;
  char name[32];
  char text[128];
};

struct TtToolRulesMsg {
  u32 length;
  char text[512];
};

enum TtToolMsgKind : u32 { TT_TOOL_MSG_DRAW = 0, TT_TOOL_MSG_PING = 1, TT_TOOL_MSG_CHAT = 2, TT_TOOL_MSG_RULES = 3 };
enum : u32 { TT_TOOLS_PEER_SLOTS = 8, TT_TOOLS_TO_HOST = 0xFFFFFFFFu };

// What the tools need of the room: whether it runs, this program's role, the peer slots (in use,
// the host's own local slot, the seat of the player on each) and the send call. Target
// TT_TOOLS_TO_HOST is a client's message to the host; others are peer slots.
struct TtToolsLink {
  u32 running;
  u32 is_client;
  u32 slot_in_use;   // bit n: peer slot n has a player
  u32 slot_local;    // bit n: peer slot n is the host's own player
  u32 slot_seat[TT_TOOLS_PEER_SLOTS];
  void* user;
  void (*send)(void* user, u32 target, u32 kind, const void* payload, u32 size);
  u32 local_seat;  // this program's own player's seat, 0..3, 4 or above for none
};

// Once per frame: offline (null or not running) clears the outboxes and the rules flag; online
// sends the pending draw, ping, chat and rules messages (a client to the host, a host to every
// in-use slot but its own). Also notes whether this program is in the room without a seat.
void tt_tools_net_update(TtToolsLink* link, EcsWorld* world);
// A received message from `connection` (the peer slot on the host; ignored on a client). Fields are
// reduced to their ranges; on the host a draw (add, clear seat) or ping takes the sender's seat and
// the message is relayed to every other player. A seatless sender's ping carries TT_TOOLS_NO_SEAT;
// its stroke or seat clear is dropped (it has no strokes of its own).
void tt_tools_receive_draw(TtToolsLink* link, EcsWorld* world, const TtToolDrawMsg* msg, u32 connection);
void tt_tools_receive_ping(TtToolsLink* link, EcsWorld* world, const TtToolPingMsg* msg, u32 connection);
void tt_tools_receive_rules(TtToolsLink* link, EcsWorld* world, const TtToolRulesMsg* msg, u32 connection);
// On the host: sends the payload to every in-use, non-local slot except `from`.
void tt_net_relay_draw(TtToolsLink* link, const TtToolDrawMsg* msg, u32 from);
void tt_net_relay_ping(TtToolsLink* link, const TtToolPingMsg* msg, u32 from);
void tt_net_relay_chat(TtToolsLink* link, const TtToolChatMsg* msg, u32 from);
void tt_net_relay_rules(TtToolsLink* link, const TtToolRulesMsg* msg, u32 from);

// ---- the frame update ---------------------------------------------------------------------------------------

struct TtToolsFrame {
  const Camera* camera;
  const InputSnapshot* input;
  UISystem* ui;          // may be null
  u32 over_ui;           // used without a UI: the pointer is over a panel
  u32 typing;            // used without a UI: a text field has the keys
  f32 view_width, view_height;
  f32 dt;
};

// The picker's spin, ping ageing and repeat, the tools' keys, pointer drawing, erasing and pings,
// the turn change (countdown reset, hot-seat curtain) and the turn clock.
void tt_tools_update(EcsWorld* world, const TtToolsFrame* frame);
// The table point under a screen point on the plane y = 0.008; false above the horizon.
bool tt_tools_pointer_on_table(const Camera* camera, f32 x, f32 y, f32 width, f32 height, v3* out);
// (x, z) clamped to the table top less a 2 cm margin.
void tt_tools_clamp_to_table(EcsWorld* world, f32* x, f32* z);
// Extends the stroke being drawn to (x, z): a pen appends points at least 1.4 cm apart, 32 at
// most; a line, arrow or circle sets its end point.
void tt_stroke_extend(TtStroke* stroke, f32 x, f32 z);
// Whether a finished stroke is a real one: a pen of 2 points or more, a shape whose end differs
// from its start (a click without movement is none).
bool tt_stroke_is_drawn(const TtStroke* stroke);
// Finishes a stroke the way the pointer does: id, store, outbox, history marked changed.
void tt_tools_commit_stroke(EcsWorld* world, TtStroke* stroke);
// The eraser at (x, z): removes the newest stroke under it, queues the removal, marks the history.
bool tt_tools_erase_at(EcsWorld* world, f32 x, f32 z);
// A ping of the viewer's seat at (x, 0.008, z), placed and queued.
void tt_tools_ping_at(EcsWorld* world, f32 x, f32 z);

// ---- the panels' opening ------------------------------------------------------------------------------------

enum TtToolPanel : u32 {
  TT_TOOL_PANEL_CHAT = 0,
  TT_TOOL_PANEL_NOTEBOOK = 1,
  TT_TOOL_PANEL_DRAW = 2,
  TT_TOOL_PANEL_PICKER = 3,
  TT_TOOL_PANEL_SCORES = 4,
  TT_TOOL_PANEL_COUNT = 5,
};

// Whether a tool panel is shown.
bool tt_tools_panel_is_open(EcsWorld* world, u32 panel);
// Shows or hides a tool panel the way its menu row and hotkey do: opening the chat reads its lines
// (no unread), opening the draw bar selects Pen when no mode is set, closing it sets the mode Off.
// False for an unknown panel or before tt_tools_init.
bool tt_tools_panel_set(EcsWorld* world, u32 panel, bool open);
// Flips a tool panel (the menus' rows and the tracker's toggles).
bool tt_tools_panel_toggle(EcsWorld* world, u32 panel);

// ---- the console ------------------------------------------------------------------------------------------

struct QxCommandCall;
// "tools draw <pen|line|arrow|circle> <ink> x z x z ...", "tools erase x z", "tools ping x z",
// "tools chat <text>", "tools note <text>" (the notebook's page), "tools pick <first|seat|coin|custom>",
// "tools score <counter> <step>", "tools clock <off|turn|chess>",
// "tools open <chat|notebook|draw|picker|scores>", "tools clear <mine|all>" and "tools status" (the
// strokes per seat with the newest one's ink, the live pings per seat and without one). False with
// a message for bad input.
bool tt_tools_command_run(EcsWorld* world, const char* args, char* message, u32 size);
// The registered handler; user is the world.
void tt_tools_command(QxCommandCall* call, void* user);
