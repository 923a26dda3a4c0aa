// The editor embedding channel of an --embed run: the editor writes typed frames to standard input
// and reads the game's frames from the pipe whose descriptor QX_EMBED_PIPE names. The editor drives
// the view's size, offset and scale, forwards input, focus, mute, visibility and pause, asks for
// captures and ends the run; the game answers with its hello, the first-present notice, resize
// acknowledgements tied to presents and capture replies.
//
// Linux: the wake and notify events are inherited eventfds whose numbers arrive in the frames;
// waiting for "the wake event or any input" is poll() on the wake eventfd and standard input; the
// composition surface is the X11 window id of the editor's view, handed to the GPU layer untouched.
#pragma once

#include "lib/base/base_types.h"

// ---------------------------------------------------------------------------------------------
// Records

static constexpr u32 EMBED_PROTOCOL_VERSION = 3;
static constexpr u64 EMBED_ARENA_SIZE = KB(64);
static constexpr u32 EMBED_CAPTURE_PATH_SIZE = 1025;
static constexpr u32 EMBED_PIPE_ENV_MAX = 32;
#define EMBED_PIPE_ENV "QX_EMBED_PIPE"

// Editor to game.
enum EmbedEditorMessage : u32 {
  EMBED_HELLO = 1, EMBED_VIEW_SIZE = 2, EMBED_KEY = 3, EMBED_CHAR = 4, EMBED_WHEEL = 5, EMBED_POINTER = 6,
  EMBED_MOTION = 7, EMBED_FOCUS = 8, EMBED_MUTE = 9, EMBED_CAPTURE = 10, EMBED_QUIT = 11, EMBED_WAKE_EVENT = 12,
  EMBED_VISIBILITY = 13, EMBED_VIEW_OFFSET = 14, EMBED_RESERVE = 15, EMBED_NOTIFY_EVENT = 16, EMBED_PAUSE = 17,
};
// Game to editor.
enum EmbedGameMessage : u32 {
  EMBED_GAME_HELLO = 32, EMBED_FIRST_PRESENT = 33, EMBED_CAPTURE_REPLY = 37, EMBED_RESIZE_ACK = 38,
};

struct EmbedMessage;

// ---------------------------------------------------------------------------------------------
// Channel (main thread)

// Opens the channel before start-up: the log and the OS layer, QX_EMBED_PIPE, then messages until
// a valid hello and view size; sends the game's hello. False: the run ends with exit code 2.
bool embed_open(void);
// Reads what standard input has and dispatches every whole message.
void embed_read(void);
// One message after start-up.
void embed_dispatch(const EmbedMessage* message);
// Queues a message; a full queue closes the channel and ends the run.
void embed_write(const EmbedMessage* message);
// Writes the queued bytes to the pipe and signals the notify event.
void embed_flush(void);
// Passes the reserve size, then the view offset and size, to the GPU layer.
void embed_apply_composition(void);
// Whether the game should sleep now (hidden with a wake event).
bool embed_check_hidden(void);
// Sleeps until the editor shows the game again.
void embed_wait_shown(void);
// The per-frame report: first present, resize acknowledgements, capture replies, flush.
void embed_after_frame(void);

// ---------------------------------------------------------------------------------------------
// What the main loop reads

struct EmbedView {
  u32 width, height;  // device pixels
  f32 scale;
  u64 surface;        // the editor's view (X11 window id)
};
EmbedView embed_view(void);
bool embed_focus(void);   // the editor's focus
bool embed_paused(void);
// The main loop's paused step: true when it should wait for the wake event (a wait follows).
// Logs the once-per-run warning when paused without a wake event.
bool embed_should_wait_paused(void);
// Waits for the wake event or input; false when the wait failed (logged; the wake event is
// closed). A wake (not input) lets the next iteration render one frame.
bool embed_wait_paused(void);
// The dt rule of a frame: 0 while paused, the host interval on the first frame after a resume,
// else `dt`. Clears the new-pause and new-resume flags.
f32 embed_frame_dt(f32 dt, f32 interval);
// Reads standard input from `fd` instead (tests); -1 restores descriptor 0.
void embed_set_input(i32 fd);
// Clears the channel's state (tests).
void embed_reset(void);
