// The editor embedding channel over standard input, the QX_EMBED_PIPE pipe and two eventfds.
#include "engine/host/host_embed.h"

#include "engine/host/host_internal.h"
#include "engine/host/host_window.h"
#include "lib/base/base_arena.h"
#include "lib/base/base_string.h"
#include "lib/crash/crash_capture.h"
#include "lib/embed/embed_frame.h"
#include "os/core/os_core.h"
#include "os/core/os_log.h"
#include "os/process/os_process.h"
#include "os/system/os_env.h"
#include "os/system/os_files.h"
#include "os/system/os_system.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

// Exchanges framed messages with an editor that hosts the game and turns them into input, view and
// pause state. embed_open comes first: it sets up the buffers and blocks until a matching hello
// and a usable view size have arrived. From then on embed_read fills the receive buffer and passes
// each message to embed_dispatch, while outgoing messages queue in embed_write and leave in
// embed_flush. A hidden or paused game sleeps on the wake event and the input, and
// embed_after_frame reports presents, resizes and captures. All of it shares g_embed, which has no
// lock.
struct EmbedState {
  Arena* arena;
  EmbedRx rx;
  EmbedTx tx;
  char* capture_path;
  OsHandle pipe;
  i32 input;  // standard input's descriptor
  u32 closed;
  u32 width, height;
  f32 scale;
  u64 surface;
  f32 offset_x, offset_y;
  u32 reserve_width, reserve_height;
  i32 wake_fd, notify_fd;
  u32 editor_focus;
  // `paused` is the lasting state; the other two mark a change that embed_frame_dt has yet to
  // consume.
  u32 paused, new_pause, new_resume;
  u32 hidden;
  u32 warned;  // the once-per-run warning of a missing wake event
  u32 woken;   // the wake event fired: the next iteration renders one frame
  u32 first_present_sent;
  // The present count seen after the previous frame; a higher one means that a new image was
  // shown.
  u64 last_present;
  // Set when the view changes; the next present turns it into an armed acknowledgement, and the
  // present after that sends it.
  u32 ack_pending;
  u32 ack_armed;
  EmbedMessage armed;
  u32 capture_outstanding;
  u32 started;
};

static EmbedState g_embed;

void embed_reset(void) {
  if (g_embed.arena) arena_destroy(g_embed.arena);
  // The input descriptor is kept because embed_open resets the state after embed_set_input may
  // have chosen it. Event descriptors become -1, since the zero left by memset would be a valid
  // descriptor.
  i32 input = g_embed.input;
  memset(&g_embed, 0, sizeof(g_embed));
  g_embed.pipe = OS_HANDLE_NONE;
  g_embed.wake_fd = g_embed.notify_fd = -1;
  g_embed.input = input;
}

void embed_set_input(i32 fd) { g_embed.input = fd < 0 ? 0 : fd; }

EmbedView embed_view(void) { return EmbedView{g_embed.width, g_embed.height, g_embed.scale, g_embed.surface}; }
bool embed_focus(void) { return g_embed.editor_focus != 0; }
bool embed_paused(void) { return g_embed.paused != 0; }

static bool embed_engine_runs(void) { return qx_running() && !__atomic_load_n(&g_qx.exit_requested, __ATOMIC_ACQUIRE); }

static EmbedMessage embed_msg(u32 type) {
  EmbedMessage m;
  memset(&m, 0, sizeof(m));
  m.type = type;
  return m;
}

// Floats travel as their raw bits in the integer parameters: 0x3FC00000 becomes 1.5. Copying the
// bytes avoids reading a u32 through a float pointer.
static f32 bits_f32(u32 bits) {
  f32 v;
  memcpy(&v, &bits, 4);
  return v;
}

static u32 f32_bits(f32 v) {
  u32 bits;
  memcpy(&bits, &v, 4);
  return bits;
}

// ---------------------------------------------------------------------------------------------
// Sending

void embed_write(const EmbedMessage* m) {
  // Without an arena the channel is not open, and after a failure it stays closed; in both cases
  // the message is dropped silently.
  if (g_embed.closed || !g_embed.arena) return;
  // A push fails when the queue has no room, which means the editor has stopped reading; the game
  // then asks to exit instead of waiting for it.
  if (!embed_tx_push(&g_embed.tx, m)) {
    LOG_ERROR("entrypoint", "embed: % bytes queued for Vezezo and it reads none; closing the channel", g_embed.tx.length);
    g_embed.closed = 1;
    qx_request_exit();
  }
}

void embed_flush(void) {
  if (g_embed.closed || !g_embed.arena || g_embed.tx.length == 0) return;
  u32 written = 0;
  if (!os_pipe_write(g_embed.pipe, g_embed.tx.buffer, g_embed.tx.length, &written)) {
    LOG_ERROR("entrypoint", "embed: Vezezo closed the channel");
    g_embed.closed = 1;
    qx_request_exit();
    return;
  }
  // The pipe may take only part of the queue: of 100 bytes with 60 written, 40 stay for the next
  // flush.
  embed_tx_consume(&g_embed.tx, written);
  // The event is signalled after the write, so an editor woken by it finds the bytes in the pipe;
  // a flush that wrote nothing signals nothing.
  if (written > 0 && g_embed.notify_fd >= 0) {
    u64 one = 1;
    if (write(g_embed.notify_fd, &one, sizeof(one)) != (ssize_t)sizeof(one))
      LOG_ERROR("entrypoint", "embed: notifying Vezezo failed (%)", errno);
  }
}

// The zeroed param_a and the empty payload mean refusal; a finished capture carries its path and
// has 1 there if the file exists.
static void embed_capture_refuse(void) {
  EmbedMessage reply = embed_msg(EMBED_CAPTURE_REPLY);
  embed_write(&reply);
}

// ---------------------------------------------------------------------------------------------
// Composition and events

void embed_apply_composition(void) {
  // Before the GPU exists this does nothing, but the values stay in g_embed and a later call
  // applies them. Both hooks are optional.
  if (!g_qx.gpu_created || !g_qx_gpu) return;
  if (g_qx_gpu->swapchain_reserve) g_qx_gpu->swapchain_reserve(g_qx_gpu->user, g_embed.reserve_width, g_embed.reserve_height);
  if (g_qx_gpu->swapchain_set_composition)
    g_qx_gpu->swapchain_set_composition(g_qx_gpu->user, g_embed.offset_x, g_embed.offset_y, g_embed.width, g_embed.height);
}

// An event descriptor the editor hands over: an open descriptor other than the standard three and
// the channel's own pipe; else -1 (logged).
static i32 embed_event_fd(u64 number, const char* what) {
  // The range is checked before the casts: 4294967299 would otherwise shrink to descriptor 3.
  // F_GETFD changes nothing and fails on a number that is not open.
  if (number <= 2 || number > 0x7FFFFFFF || (i32)number == g_embed.pipe || (i32)number == g_embed.input ||
      fcntl((i32)number, F_GETFD) < 0) {
    LOG_ERROR("entrypoint", "embed: the % event % is not an inherited descriptor; ignored", what, number);
    return -1;
  }
  return (i32)number;
}

static void embed_replace_fd(i32* slot, u64 number, const char* what) {
  i32 fd = embed_event_fd(number, what);
  if (fd < 0) return;
  // The slot owns its descriptor, so the old one is closed on replacement, but not when the editor
  // sends the same number again, as that would close the one being stored.
  if (*slot >= 0 && *slot != fd) close(*slot);
  *slot = fd;
}

// ---------------------------------------------------------------------------------------------
// Dispatch

static void embed_view_size(const EmbedMessage* m) {
  f32 scale = bits_f32(m->param_c);
  // A zero size or a scale that is not above zero, NaN included, leaves the view as it was; the
  // acknowledgement below is still queued and reports the size in force.
  if (m->param_a > 0 && m->param_b > 0 && scale > 0) {
    g_embed.width = m->param_a;
    g_embed.height = m->param_b;
    g_embed.scale = scale;
    qx_window_set_dpi_scale(scale);
    const f32 zero[4] = {0, 0, 0, 0};
    // The host takes logical units, so pixels are divided by the scale and truncated: 1920 x 1080
    // at 1.5 becomes 1280 x 720.
    qx_host_resize((u32)((f32)m->param_a / scale), (u32)((f32)m->param_b / scale), scale, zero);
  }
  g_embed.ack_pending = 1;
  embed_apply_composition();
}

static void embed_set_pause(bool paused) {
  // A repeated message must not raise the change flags again, or the game would get an extra dt 0
  // or interval frame.
  if ((g_embed.paused != 0) == paused) return;
  g_embed.paused = paused ? 1 : 0;
  // Writing both flags cancels an unconsumed change the other way: a pause followed by a resume
  // before any frame leaves only new_resume.
  g_embed.new_pause = paused ? 1 : 0;
  g_embed.new_resume = paused ? 0 : 1;
  // A paused game has no focus; resuming restores the editor's latest focus, which EMBED_FOCUS
  // keeps up to date during the pause.
  g_qx.focus = paused ? 0 : g_embed.editor_focus;
  os_set_paused(paused ? 1 : 0);
  LOG_INFO("entrypoint", paused ? "embed: paused" : "embed: resumed");
}

void embed_dispatch(const EmbedMessage* m) {
  bool paused = g_embed.paused != 0;
  switch (m->type) {
    case EMBED_HELLO: LOG_ERROR("entrypoint", "embed: a second hello; ignored"); break;
    case EMBED_VIEW_SIZE: embed_view_size(m); break;
    case EMBED_KEY:
      // A nonzero param_b is a press. Presses are dropped while paused but releases pass, so a key
      // held when the pause began does not stay down.
      if (m->param_a < QX_KEY_COUNT && !(paused && m->param_b)) qx_inject_key(m->param_a, m->param_b == 0);
      break;
    case EMBED_CHAR:
      // Only Unicode scalar values reach the text: surrogates and values above U+10FFFF are dropped.
      if (!paused && m->param_a <= 0x10FFFF && !(m->param_a >= 0xD800 && m->param_a <= 0xDFFF))
        qx_inject_value(INPUT_EVENT_CHAR, m->param_a);
      break;
    case EMBED_WHEEL:
      if (!paused) qx_inject_pair(INPUT_EVENT_WHEEL, bits_f32(m->param_c), bits_f32(m->param_d));
      break;
    case EMBED_POINTER:
      // The pointer is an absolute position and follows the editor even while paused; motion below
      // is relative and adds up, so moves of 3 and 4 within a frame give 7.
      g_qx.live_input.pointer_x = bits_f32(m->param_c);
      g_qx.live_input.pointer_y = bits_f32(m->param_d);
      break;
    case EMBED_MOTION:
      if (!paused) {
        g_qx.live_input.motion_x += bits_f32(m->param_c);
        g_qx.live_input.motion_y += bits_f32(m->param_d);
      }
      break;
    case EMBED_FOCUS:
      g_embed.editor_focus = m->param_a ? 1 : 0;
      if (!paused) g_qx.focus = g_embed.editor_focus;
      break;
    case EMBED_MUTE: os_set_muted(m->param_a ? 1 : 0); break;
    case EMBED_CAPTURE: {
      // A longer path is cut to leave one byte for the terminator, as the payload is copied by
      // length.
      u32 n = m->payload_len < EMBED_CAPTURE_PATH_SIZE - 1 ? m->payload_len : EMBED_CAPTURE_PATH_SIZE - 1;
      memcpy(g_embed.capture_path, m->payload, n);
      g_embed.capture_path[n] = 0;
      if (qx_screenshot_pending() || g_embed.capture_outstanding || !qx_request_screenshot(g_embed.capture_path)) {
        embed_capture_refuse();
        break;
      }
      // While this is set the game neither sleeps nor waits, because the capture needs frames to
      // finish; embed_after_frame clears it and replies.
      g_embed.capture_outstanding = 1;
      break;
    }
    case EMBED_QUIT: qx_request_exit(); break;
    case EMBED_WAKE_EVENT: embed_replace_fd(&g_embed.wake_fd, m->handle, "wake"); break;
    // Only the flag changes here; embed_check_hidden decides whether the game may sleep.
    case EMBED_VISIBILITY: g_embed.hidden = m->param_a == 0 ? 1 : 0; break;
    case EMBED_VIEW_OFFSET:
      g_embed.offset_x = bits_f32(m->param_c);
      g_embed.offset_y = bits_f32(m->param_d);
      g_embed.ack_pending = 1;
      embed_apply_composition();
      break;
    case EMBED_RESERVE:
      g_embed.reserve_width = m->param_a;
      g_embed.reserve_height = m->param_b;
      embed_apply_composition();
      break;
    case EMBED_NOTIFY_EVENT: embed_replace_fd(&g_embed.notify_fd, m->handle, "notify"); break;
    case EMBED_PAUSE: embed_set_pause(m->param_a != 0); break;
    default: break;
  }
}

// ---------------------------------------------------------------------------------------------
// Reading

void embed_read(void) {
  if (!g_embed.arena) return;
  b32 ended = 0;
  for (;;) {
    u32 room = 0;
    u8* space = embed_rx_space(&g_embed.rx, &room);
    // A full buffer ends the reading; whatever is left in the pipe waits for the next call, after
    // the messages below have freed space.
    if (!room) break;
    u32 n = os_stdin_read_from(g_embed.input, space, room, &ended);
    embed_rx_commit(&g_embed.rx, n);
    // A short read means that no more input is waiting, so trying again would gain nothing.
    if (ended || n < room) break;
  }
  EmbedMessage m;
  for (;;) {
    // 0 means that the next message is still incomplete and its bytes stay buffered. A negative
    // result ends the call at once, since the start of the next message can no longer be found.
    i32 r = embed_rx_next(&g_embed.rx, &m);
    if (r == 0) break;
    if (r < 0) {
      LOG_ERROR("entrypoint", "embed: a malformed message from Vezezo; quitting");
      qx_request_exit();
      return;
    }
    embed_dispatch(&m);
  }
  // Handled after the dispatch loop, so that complete messages sent just before the end still take
  // effect.
  if (ended) {
    LOG_INFO("entrypoint", "embed: Vezezo closed stdin; quitting");
    qx_request_exit();
  }
}

// ---------------------------------------------------------------------------------------------
// Opening

// Waits until standard input has bytes (or ends).
static bool embed_wait_input(void) {
  pollfd p = {g_embed.input, POLLIN, 0};
  for (;;) {
    int r = poll(&p, 1, -1);
    // With no timeout, a result here means data or a hangup; the read that follows tells them
    // apart.
    if (r >= 0) return true;
    if (errno != EINTR) return false;
  }
}

// Returns false when the game must not start, be it an error or the editor's own quit. It blocks
// without a time limit for as long as the editor is silent.
bool embed_open(void) {
  // 1. The log and the OS layer first: the channel logs before the engine starts.
  os_log_set_info_to_stderr(qx_app_config.log_info_to_stderr);
  crash_capture_register();
  os_init();
  // 2. The arena and its buffers.
  embed_reset();
  g_embed.arena = ARENA_CREATE(EMBED_ARENA_SIZE, EMBED_ARENA_SIZE);
  arena_set_name(g_embed.arena, "embed: channel");
  u8* rx = (u8*)arena_alloc(g_embed.arena, EMBED_GAME_RX_CAPACITY, 8, 0);
  u8* tx = (u8*)arena_alloc(g_embed.arena, EMBED_GAME_TX_CAPACITY, 8, 0);
  g_embed.capture_path = (char*)arena_alloc(g_embed.arena, EMBED_CAPTURE_PATH_SIZE, 8, 1);
  embed_rx_init(&g_embed.rx, rx, EMBED_GAME_RX_CAPACITY, EMBED_DIRECTION_FROM_EDITOR);
  embed_tx_init(&g_embed.tx, tx, EMBED_GAME_TX_CAPACITY);
  // 3. The pipe's descriptor: decimal digits only, not 0.
  char value[EMBED_PIPE_ENV_MAX + 1];
  u32 len = os_get_env(EMBED_PIPE_ENV, value, sizeof(value));
  u64 number = 0;
  bool valid = len > 0 && len <= EMBED_PIPE_ENV_MAX;
  for (u32 i = 0; valid && i < len; i++) {
    // Testing the number before each step bounds it to 2147483647 * 10 + 9, far below the u64
    // limit; the check after the loop catches a last digit that went over.
    if (value[i] < '0' || value[i] > '9' || number > 0x7FFFFFFF) valid = false;
    else number = number * 10 + (u64)(value[i] - '0');
  }
  if (!valid || number == 0 || number > 0x7FFFFFFF) {
    LOG_ERROR("entrypoint", "embed: --embed needs the QX_EMBED_PIPE channel; only Vantro Vezezo starts a game this way");
    return false;
  }
  g_embed.pipe = os_handle_from_number(number);
  // 4. The editor has the focus at start.
  g_embed.editor_focus = 1;
  // 5. Messages until a valid hello and view size.
  bool hello = false, size = false;
  EmbedMessage m;
  while (!hello || !size) {
    i32 r = embed_rx_next(&g_embed.rx, &m);
    // Buffered messages are used up before the blocking read, as one read may bring several.
    if (r == 0) {
      u32 room = 0;
      u8* space = embed_rx_space(&g_embed.rx, &room);
      b32 ended = 0;
      u32 n = 0;
      if (room && embed_wait_input()) n = os_stdin_read_from(g_embed.input, space, room, &ended);
      // No room with no complete message means that one can never be completed, so it fails just
      // as the end of the input does.
      if (!room || n == 0) {
        LOG_ERROR("entrypoint", "embed: Vezezo closed the channel before hello");
        return false;
      }
      embed_rx_commit(&g_embed.rx, n);
      continue;
    }
    if (r < 0) {
      LOG_ERROR("entrypoint", "embed: Vezezo closed the channel before hello");
      return false;
    }
    if (m.type == EMBED_HELLO) {
      if (m.param_a != EMBED_PROTOCOL_VERSION || m.handle == 0) {
        LOG_ERROR("entrypoint", "embed: Vezezo speaks protocol %, this game %", m.param_a, EMBED_PROTOCOL_VERSION);
        return false;
      }
      g_embed.surface = m.handle;
      hello = true;
      continue;
    }
    // The size may come before the hello. It is only stored, with no resize or acknowledgement,
    // and an unusable one is skipped while the loop goes on waiting.
    if (m.type == EMBED_VIEW_SIZE) {
      f32 scale = bits_f32(m.param_c);
      if (m.param_a > 0 && m.param_b > 0 && scale > 0) {
        g_embed.width = m.param_a;
        g_embed.height = m.param_b;
        g_embed.scale = scale;
        size = true;
      }
      continue;
    }
    if (!hello) {
      LOG_ERROR("entrypoint", "embed: message % before hello", m.type);
      return false;
    }
    switch (m.type) {
      case EMBED_FOCUS: g_embed.editor_focus = m.param_a ? 1 : 0; break;
      case EMBED_PAUSE:
        g_embed.paused = m.param_a ? 1 : 0;
        // Marks a pause that precedes the first frame, so embed_should_wait_paused lets one frame
        // through at dt 0 before the game sleeps.
        g_embed.new_pause = g_embed.paused;
        break;
      case EMBED_MUTE: os_set_muted(m.param_a ? 1 : 0); break;
      case EMBED_CAPTURE:
        // No frame can be captured yet, and the reply is flushed here because embed_after_frame
        // does not run during opening.
        embed_capture_refuse();
        embed_flush();
        break;
      case EMBED_QUIT: LOG_INFO("entrypoint", "embed: Vezezo stopped the game before it started"); return false;
      // These only store values or descriptors at this stage, as embed_apply_composition returns
      // while there is no GPU, so the normal dispatch can handle them.
      case EMBED_WAKE_EVENT:
      case EMBED_VISIBILITY:
      case EMBED_VIEW_OFFSET:
      case EMBED_RESERVE:
      case EMBED_NOTIFY_EVENT: embed_dispatch(&m); break;
      default: break;
    }
  }
  // 6. Embedded from here on; the game's hello.
  qx_window_set_dpi_scale(g_embed.scale);
  g_qx.embedded = 1;
  EmbedMessage reply = embed_msg(EMBED_GAME_HELLO);
  reply.param_a = EMBED_PROTOCOL_VERSION;
  embed_write(&reply);
  embed_flush();
  g_embed.started = 1;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Sleeping and pausing

// Waits for the wake event or standard input; -1 failed, 1 woken by the event, 0 by input.
static i32 embed_wait_event(void) {
  pollfd p[2] = {{g_embed.wake_fd, POLLIN, 0}, {g_embed.input, POLLIN, 0}};
  for (;;) {
    int r = poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    // Errors on the wake event are fatal to waiting, because poll would return at once every time
    // and the loop would spin.
    if (r < 0 || (p[0].revents & (POLLERR | POLLNVAL))) return -1;
    if (p[0].revents & POLLIN) {
      u64 count;
      // Reading an eventfd returns its count and sets it to 0, so several signals sent during one
      // sleep make a single wake. When both descriptors are ready the event wins, and the input
      // stays readable for the next wait.
      if (read(g_embed.wake_fd, &count, sizeof(count)) < 0 && errno != EAGAIN) return -1;
      return 1;
    }
    return 0;
  }
}

// With the slot at -1 both sleep checks refuse to sleep, so the game keeps running until the
// editor sends a new wake event.
static void embed_forget_wake(void) {
  if (g_embed.wake_fd >= 0) close(g_embed.wake_fd);
  g_embed.wake_fd = -1;
}

bool embed_check_hidden(void) {
  if (!g_embed.hidden || qx_app_config.run_when_hidden != 0 || g_embed.capture_outstanding || !embed_engine_runs())
    return false;
  // Sleeping needs a wake event. The warning flag below is shared with the paused check, so only
  // the first of the two cases is logged.
  if (g_embed.wake_fd >= 0) return true;
  if (!g_embed.warned) {
    g_embed.warned = 1;
    LOG_ERROR("entrypoint", "embed: Vezezo hid the game without a wake event; it keeps running");
  }
  return false;
}

void embed_wait_shown(void) {
  LOG_INFO("entrypoint", "embed: hidden; sleeping");
  u64 start = os_time_ns();
  os_set_paused(1);
  // Every wake reads the new messages and asks again, so becoming visible, a capture request or an
  // exit request each ends the sleep.
  while (embed_check_hidden()) {
    if (embed_wait_event() < 0) {
      LOG_ERROR("entrypoint", "embed: waiting for Vezezo failed (%); running", errno);
      embed_forget_wake();
      break;
    }
    embed_read();
    // No frames run while asleep, so replies such as a capture refusal would otherwise stay
    // queued.
    embed_flush();
  }
  // Messages read during the sleep may have changed the pause, so its current state is applied
  // rather than the one from before.
  os_set_paused(g_embed.paused ? 1 : 0);
  LOG_INFO("entrypoint", "embed: shown after % ms asleep", os_ns_to_ms(os_elapsed_ns(os_time_ns(), start)));
}

bool embed_should_wait_paused(void) {
  // Each of these still needs frames: a new pause its one frame at dt 0, an acknowledgement its
  // presents, a capture its image.
  if (!g_embed.paused || g_embed.new_pause || g_embed.ack_pending || g_embed.ack_armed || g_embed.capture_outstanding ||
      !embed_engine_runs())
    return false;
  // Consumed here, so one wake event gives one frame and the next call sleeps again.
  if (g_embed.woken) {
    g_embed.woken = 0;
    return false;
  }
  if (g_embed.wake_fd >= 0) return true;
  if (!g_embed.warned) {
    g_embed.warned = 1;
    LOG_ERROR("entrypoint", "embed: Vezezo paused the game without a wake event; it presents every frame at dt 0");
  }
  return false;
}

bool embed_wait_paused(void) {
  i32 r = embed_wait_event();
  if (r < 0) {
    LOG_ERROR("entrypoint", "embed: waiting for Vezezo failed (%); presenting every frame", errno);
    embed_forget_wake();
    return false;
  }
  // Only the event earns a frame. Input also returns true but is not read here; the caller has to
  // run embed_read, or the next wait returns at once.
  if (r == 1) g_embed.woken = 1;
  return true;
}

f32 embed_frame_dt(f32 dt, f32 interval) {
  if (g_embed.paused) {
    // The frame that gets dt 0 also uses up the new pause, after which embed_should_wait_paused
    // may let the game sleep.
    g_embed.new_pause = 0;
    return 0.0f;
  }
  // The measured dt of the first frame after a pause can span all of it; after 5 s with an
  // interval of 1/60, the game gets 1/60 instead of 5.
  if (g_embed.new_resume) {
    g_embed.new_resume = 0;
    return interval;
  }
  return dt;
}

// ---------------------------------------------------------------------------------------------
// After each frame

void embed_after_frame(void) {
  u64 count = 0;
  if (g_qx.gpu_created && g_qx_gpu && g_qx_gpu->present_count) count = g_qx_gpu->present_count(g_qx_gpu->user);
  if (count > 0 && !g_embed.first_present_sent) {
    g_embed.first_present_sent = 1;
    EmbedMessage m = embed_msg(EMBED_FIRST_PRESENT);
    m.handle = count;
    embed_write(&m);
  }
  u64 previous = g_embed.last_present;
  g_embed.last_present = count;
  if (count > previous) {
    // The armed message is sent before a new one is armed, so each waits for a later present. A
    // resize seen when the count goes from 10 to 11 is recorded then and sent when it reaches 12,
    // with the size and offset it had at 11.
    if (g_embed.ack_armed) {
      embed_write(&g_embed.armed);
      g_embed.ack_armed = 0;
    }
    if (g_embed.ack_pending) {
      g_embed.armed = embed_msg(EMBED_RESIZE_ACK);
      g_embed.armed.param_a = g_embed.width;
      g_embed.armed.param_b = g_embed.height;
      g_embed.armed.param_c = f32_bits(g_embed.offset_x);
      g_embed.armed.param_d = f32_bits(g_embed.offset_y);
      g_embed.ack_armed = 1;
      g_embed.ack_pending = 0;
    }
  }
  if (g_embed.capture_outstanding && !qx_screenshot_pending()) {
    g_embed.capture_outstanding = 0;
    EmbedMessage m = embed_msg(EMBED_CAPTURE_REPLY);
    // The end of the request does not prove success, so the reply depends on whether the file is
    // there.
    m.param_a = os_file_exists(g_embed.capture_path) ? 1 : 0;
    m.payload = (const u8*)g_embed.capture_path;
    m.payload_len = (u32)strlen(g_embed.capture_path);
    embed_write(&m);
  }
  embed_flush();
}
