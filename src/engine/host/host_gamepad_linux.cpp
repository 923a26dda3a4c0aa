// The system's gamepads: libudev lists evdev joystick nodes and Sony hidraw nodes and reports
// hot-plug changes; evdev nodes give their ids and axis ranges by ioctl and their input_event
// records by read; hidraw nodes give VID/PID by HIDIOCGRAWINFO and one report per read.
#include "engine/host/host_gamepad.h"

#include "os/core/os_log.h"

#include <errno.h>
#include <fcntl.h>
#include <libudev.h>
#include <linux/hidraw.h>
#include <linux/input.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

// Keeps a table of open device nodes, keyed by device number, behind the GamepadBackend callbacks.
// Enumeration and the hot-plug monitor both go through node_open, which filters, opens and
// describes a node; the info and read callbacks then look it up by id. A removal is only reported:
// the node stays open until the module calls close. The table, the udev context and the monitor
// are one static state without a lock, so the calls must come from one thread at a time.
i32 gamepad_evdev_read_fd(i32 fd, GamepadEvdevEvent* out, u32 capacity);
i32 gamepad_report_read_fd(i32 fd, u8* out, u32 capacity);

static constexpr u32 PAD_NODES = 16;
// Once this many ids are remembered, failures of further nodes are logged each time.
static constexpr u32 PAD_LOGGED = 16;

struct PadNode {
  u64 id;  // the node's device number
  i32 fd;
  GamepadDeviceInfo info;
};

// ctx and monitor are made once and reused by later gamepad_system_backend calls.
struct PadSystem {
  udev* ctx;
  udev_monitor* monitor;
  PadNode nodes[PAD_NODES];
  u32 count;
  u64 logged[PAD_LOGGED];  // nodes whose open failure was logged
  u32 logged_count;
};

static PadSystem g_pad_system;

// The pointer holds until the next node_close, which may move another node into its place.
static PadNode* node_find(u64 id) {
  for (u32 i = 0; i < g_pad_system.count; i++)
    if (g_pad_system.nodes[i].id == id) return &g_pad_system.nodes[i];
  return nullptr;
}

static void open_failed_once(u64 id, const char* path) {
  for (u32 i = 0; i < g_pad_system.logged_count; i++)
    if (g_pad_system.logged[i] == id) return;
  if (g_pad_system.logged_count < PAD_LOGGED) g_pad_system.logged[g_pad_system.logged_count++] = id;
  LOG_WARN("entrypoint", "gamepad: cannot open % (errno %)", path, errno);
}

// Opens a node the udev device names; its id, or 0 when it is not a pad or cannot be opened.
static u64 node_open(udev_device* dev) {
  const char* subsystem = udev_device_get_subsystem(dev);
  const char* path = udev_device_get_devnode(dev);
  if (!subsystem || !path) return 0;
  bool hid = strcmp(subsystem, "hidraw") == 0;
  if (!hid) {
    const char* joystick = udev_device_get_property_value(dev, "ID_INPUT_JOYSTICK");
    // The path test keeps only event nodes: a joystick's /dev/input/js0 carries the same property
    // but not input_event records.
    if (!joystick || strcmp(joystick, "1") != 0 || strncmp(path, "/dev/input/event", 16) != 0) return 0;
  }
  u64 id = (u64)udev_device_get_devnum(dev);
  // A node already open gives 0, so a device that was enumerated and is then also announced by the
  // monitor is not added twice.
  if (!id || node_find(id) || g_pad_system.count == PAD_NODES) return 0;
  // O_NONBLOCK lets the read loops end when nothing is waiting; without it a quiet pad would stall
  // the frame.
  i32 fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    open_failed_once(id, path);
    return 0;
  }
  PadNode node;
  // An axis whose ioctl fails below keeps the range 0..0, which axis_scale reads as 0.
  memset(&node, 0, sizeof(node));
  node.id = id;
  node.fd = fd;
  if (hid) {
    hidraw_devinfo info;
    if (ioctl(fd, HIDIOCGRAWINFO, &info) < 0 || (u16)info.vendor != GAMEPAD_SONY_VENDOR) {
      close(fd);
      return 0;
    }
    node.info.family = GAMEPAD_FAMILY_HID;
    node.info.vendor = (u16)info.vendor;
    node.info.product = (u16)info.product;
  } else {
    input_id iid;
    if (ioctl(fd, EVIOCGID, &iid) < 0) {
      close(fd);
      return 0;
    }
    node.info.family = GAMEPAD_FAMILY_EVDEV;
    node.info.vendor = iid.vendor;
    node.info.product = iid.product;
    // The order must match GamepadAxis, because the index is used for both the range and the
    // has_axis bit.
    static const u32 k_codes[GAMEPAD_AXIS_COUNT] = {ABS_X, ABS_Y, ABS_RX, ABS_RY, ABS_Z, ABS_RZ, ABS_HAT0X, ABS_HAT0Y};
    for (u32 a = 0; a < GAMEPAD_AXIS_COUNT; a++) {
      input_absinfo abs;
      if (ioctl(fd, EVIOCGABS(k_codes[a]), &abs) == 0) {
        node.info.axes[a] = GamepadAxisRange{abs.minimum, abs.maximum};
        node.info.has_axis |= 1u << a;
      }
    }
  }
  g_pad_system.nodes[g_pad_system.count++] = node;
  return id;
}

// Fills the gap with the last node, so the table stays dense but its order changes. An unknown id
// is ignored.
static void node_close(u64 id) {
  PadNode* n = node_find(id);
  if (!n) return;
  close(n->fd);
  *n = g_pad_system.nodes[--g_pad_system.count];
}

static u32 system_enumerate(void* user, u64* ids, u32 capacity) {
  if (!g_pad_system.ctx) return 0;
  u32 count = 0;
  const char* subsystems[2] = {"input", "hidraw"};
  for (const char* subsystem : subsystems) {
    udev_enumerate* e = udev_enumerate_new(g_pad_system.ctx);
    if (!e) continue;
    udev_enumerate_add_match_subsystem(e, subsystem);
    udev_enumerate_scan_devices(e);
    for (udev_list_entry* it = udev_enumerate_get_list_entry(e); it && count < capacity; it = udev_list_entry_get_next(it)) {
      udev_device* dev = udev_device_new_from_syspath(g_pad_system.ctx, udev_list_entry_get_name(it));
      if (!dev) continue;
      // Most input nodes are no pads and give 0, so they take up no room in ids.
      u64 id = node_open(dev);
      if (id) ids[count++] = id;
      udev_device_unref(dev);
    }
    udev_enumerate_unref(e);
  }
  return count;
}

// Skips changes that don't concern a pad instead of returning 0 for them, since gamepad_poll stops
// asking at the first 0.
static u32 system_monitor(void* user, u64* id) {
  if (!g_pad_system.monitor) return 0;
  for (;;) {
    udev_device* dev = udev_monitor_receive_device(g_pad_system.monitor);
    if (!dev) return 0;
    const char* action = udev_device_get_action(dev);
    u32 change = 0;
    if (action && strcmp(action, "add") == 0) {
      *id = node_open(dev);
      change = *id ? 1 : 0;
    } else if (action && strcmp(action, "remove") == 0) {
      *id = (u64)udev_device_get_devnum(dev);
      // A node that a failed read already closed is no longer in the table, so its late removal is
      // passed over.
      change = node_find(*id) ? 2 : 0;
    }
    udev_device_unref(dev);
    if (change) return change;
  }
}

static bool system_info(void* user, u64 id, GamepadDeviceInfo* out) {
  PadNode* n = node_find(id);
  if (!n) return false;
  *out = n->info;
  return true;
}

static i32 system_read_events(void* user, u64 id, GamepadEvdevEvent* out, u32 capacity) {
  PadNode* n = node_find(id);
  return n ? gamepad_evdev_read_fd(n->fd, out, capacity) : -1;
}

static i32 system_read_report(void* user, u64 id, u8* out, u32 capacity) {
  PadNode* n = node_find(id);
  return n ? gamepad_report_read_fd(n->fd, out, capacity) : -1;
}

static void system_close(void* user, u64 id) { node_close(id); }

GamepadBackend gamepad_system_backend(void) {
  GamepadBackend b;
  memset(&b, 0, sizeof(b));
  if (!g_pad_system.ctx) {
    g_pad_system.ctx = udev_new();
    // The zeroed record has no enumerate, which gamepad_init takes as gamepads disabled.
    if (!g_pad_system.ctx) return b;
    // The "udev" source delivers events after udev's rules have run, so ID_INPUT_JOYSTICK is set
    // when node_open looks. Without a monitor, enumeration still works and only hot-plug is
    // silent.
    g_pad_system.monitor = udev_monitor_new_from_netlink(g_pad_system.ctx, "udev");
    if (g_pad_system.monitor) {
      udev_monitor_filter_add_match_subsystem_devtype(g_pad_system.monitor, "input", nullptr);
      udev_monitor_filter_add_match_subsystem_devtype(g_pad_system.monitor, "hidraw", nullptr);
      if (udev_monitor_enable_receiving(g_pad_system.monitor) < 0) {
        udev_monitor_unref(g_pad_system.monitor);
        g_pad_system.monitor = nullptr;
      } else {
        i32 fd = udev_monitor_get_fd(g_pad_system.monitor);
        // Makes udev_monitor_receive_device return null on an empty queue, which ends the loop in
        // system_monitor.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      }
    }
  }
  b.user = &g_pad_system;
  b.enumerate = system_enumerate;
  b.monitor = system_monitor;
  b.info = system_info;
  b.read_events = system_read_events;
  b.read_report = system_read_report;
  b.close = system_close;
  return b;
}
