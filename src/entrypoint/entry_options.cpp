// The options the tabletop and its online services read (the engine's own are in its table).
#include "entry_options.h"

// Pairs each flag with the placeholder for its value and its help text, and hands the table to the
// host through entry_options. A null placeholder marks a flag that takes no value. The rows only
// describe options; nothing here parses them or acts on them, so a new row needs code elsewhere
// that reads it.
static const QxOption g_entry_options[] = {
    {"--seed", "<N>", "fixes the table's random seed (0 to 4294967295) for replays and tests"},
    {"--welcome", nullptr, "opens the welcome panel even with --commands"},
    {"--tutorial", nullptr, "starts the tutorial"},
    {"--stress", nullptr, "spawns the stress scene and logs PERF_STRESS figures"},
    {"--perf", nullptr, "shows the performance overlay"},
    {"--names", nullptr, "asks for the player's name on a first run even with --commands"},
    {"--test-recovery", nullptr, "offers the auto-save back as after a crash (to try the recovery offer)"},
    {"--server", nullptr, "starts as the session's server (no welcome panel)"},
    {"--join", "<ticket>", "joins the session of a host's or server's join line"},
    {"--host", nullptr, "hosts a session on this machine and plays at its table"},
    {"--port", "<N>", "the UDP port a host or server listens on"},
    {"--bind", "<address>", "the address a host or server listens on"},
    {"--clients", "<N>", "starts a session for at most <N> guests"},
    {"--invite-host", "<address>", "the address an invite names for guests to reach this host"},
    {"--seat", "<seat>", "the seat to take: south, west, north, east or spectator (0 to 4)"},
    {"--name", "<name>", "the player's name for this session"},
    {"--rooms-url", "<url>", "the room service's address"},
    {"--relay-only", nullptr, "reaches other players through the relay only"},
    {"--rehost-room", "<code>", "hosts the 8-character room <code> again"},
    {"--config-url", "<url>", "the online service's configuration document (else PELLIMORE_CONFIG_URL)"},
    {"--game", "<reference>", "downloads and opens that game from the library"},
    {"--creator", "<name>", "shows that creator's games"},
    {"--url", "<url>", "opens the game, creator or table of a share link"},
    {"--room", "<code>", "joins that room"},
    {"--host-room", nullptr, "hosts a new room"},
    {"--import-tts", "<save>", "imports a Tabletop Simulator save (.json) in the first frame"},
    {"--tts-mods", "<folder>", "the local Mods cache folder for --import-tts (nothing is downloaded)"},
};

// The count is taken from the array's size, 27 rows at present, so adding or removing a row needs
// no other change here. It is written without a check, so out_count must not be null.
const QxOption* entry_options(u32* out_count) {
  *out_count = (u32)(sizeof(g_entry_options) / sizeof(g_entry_options[0]));
  // The table has static storage: the pointer stays valid for the whole run and the caller must
  // not free it.
  return g_entry_options;
}
