// The log sink: line format, console streams and colour, the ring, the session file, the
// callback sink and the assertion relay.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "os/core/os_log.h"

namespace {

// The rewind matters because a Redirect's file shares one offset with the redirected stream, which
// stands at the end after a write. Reading up to the end puts it back there, so lines logged later
// are appended. On a pipe the seek fails and is ignored, and reading goes on until the write end
// is closed. A read error ends the loop like the end of the data does.
std::string read_all(int fd) {
  std::string s;
  char buf[4096];
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;) s.append(buf, (size_t)n);
  return s;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Points a standard descriptor at a temporary file (a redirected stream) while alive.
struct Redirect {
  int target, saved, file;
  explicit Redirect(int fd) : target(fd) {
    char path[] = "/tmp/qx_log_XXXXXX";
    // The name is removed at once, but the file lives on while a descriptor refers to it, so
    // nothing is left in /tmp even if the test dies.
    file = mkstemp(path);
    unlink(path);
    saved = dup(fd);
    dup2(file, fd);
  }
  std::string text() { return read_all(file); }
  // The saved duplicate goes back first, since closing it before that would lose the original
  // stream for good.
  ~Redirect() {
    dup2(saved, target);
    close(saved);
    close(file);
  }
};

// Points a standard descriptor at a raw pseudo-terminal (a console) while alive.
struct Terminal {
  int target, saved, master = -1, slave = -1;
  explicit Terminal(int fd) : target(fd) {
    // The stream now leads to the slave side, and what is written there is read back from the
    // master.
    EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios t;
    tcgetattr(slave, &t);
    // Raw mode turns off output processing. Without it the terminal would turn each "\n" into
    // "\r\n" and the exact patterns in the colour test would not match.
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    saved = dup(fd);
    dup2(slave, fd);
  }
  // The slave stays open, so a plain read of the master would block once it is empty. Instead 50
  // ms of silence counts as the end. The text is consumed: unlike Redirect::text, a second call
  // returns only what was written since.
  std::string text() {
    std::string s;
    char buf[4096];
    pollfd p{master, POLLIN, 0};
    while (poll(&p, 1, 50) > 0) {
      ssize_t n = read(master, buf, sizeof(buf));
      if (n <= 0) break;
      s.append(buf, (size_t)n);
    }
    return s;
  }
  ~Terminal() {
    dup2(saved, target);
    close(saved);
    close(slave);
    close(master);
  }
};

// Sends a line with a chosen level, channel and location, where the LOG_ macros would fill in
// their own location. No arguments go with the pattern, so the texts passed here hold no %
// placeholder.
void log_line(i32 level, const char* channel, const char* file, u32 line, const char* pattern) {
  log_write(level, channel, pattern, nullptr, file, line);
}

// Returns at most the newest n bytes of the ring. The cut can fall in the middle of a line, so
// callers anchor their search at the end or look for the last line header.
std::string ring_tail(u32 n) {
  std::vector<char> buf(LOG_RING_SIZE);
  u32 got = log_ring_read(buf.data(), LOG_RING_SIZE);
  std::string all(buf.data(), got);
  return all.size() > n ? all.substr(all.size() - n) : all;
}

// Matches seconds with one decimal, such as 12.3s, without the padding. Patterns put " +" in front
// of it for console lines and a single space for ring and file lines.
const char* STAMP = "[0-9]+\\.[0-9]s";

// INFO and VERBOSE belong on standard output, while WARN, ERROR and the unknown level 7 belong on
// standard error. The file name is cut after the last backslash if there is one, otherwise after
// the last slash: x\y/z gives y/z, and src/a/b.cpp gives b.cpp. A null file leaves the name empty.
TEST(Log, RedirectedStreamsGetPaddedPlainLines) {
  Redirect out(1), err(2);
  log_line(LOG_LEVEL_WARN, "os", "x\\y/z", 770, "warned");
  log_line(LOG_LEVEL_INFO, "os", "src/a/b.cpp", 12, "informed");
  log_line(LOG_LEVEL_VERBOSE, "os", "plain", 1, "chatty");
  log_line(7, "os", "f.cpp", 2, "odd level");
  log_line(LOG_LEVEL_ERROR, "os", nullptr, 3, "no file");
  std::string o = out.text(), e = err.text();
  // The time stamp is right-aligned in eight columns; no escape sequences on a redirect.
  std::smatch m;
  // The match covers the whole stream, so one line too many, or a line on the wrong stream, fails
  // it. The first space after the level is the separator and stays outside the groups, which take
  // the padding and the stamp.
  EXPECT_TRUE(std::regex_match(o, m, std::regex("\\[T0: INFO ( +)([0-9.]+s)\\] b\\.cpp:12: informed\n"
                                                "\\[T0: VERBOSE ( +)([0-9.]+s)\\] plain:1: chatty\n")))
      << o;
  // A failed match leaves m empty. For a stamp of 1.2s the groups hold five spaces and four
  // characters, which makes nine.
  if (!m.empty()) {
    EXPECT_EQ(m[1].length() + m[2].length(), 9u);  // eight columns plus the "s"
    EXPECT_EQ(m[3].length() + m[4].length(), 9u);
  }
  EXPECT_TRUE(std::regex_match(e, std::regex(std::string("\\[T0: WARN +") + STAMP + "\\] y/z:770: warned\n"
                                             "\\[T0: UNKNOWN +" + STAMP + "\\] f\\.cpp:2: odd level\n"
                                             "\\[T0: ERROR +" + STAMP + "\\] :3: no file\n")))
      << e;
  EXPECT_EQ(e.find('\x1b'), std::string::npos);
  // The ring holds the same lines without the padding.
  std::string tail = ring_tail(200);
  // The pattern allows exactly one space before the stamp, which is what shows that the padding is
  // absent, and the $ ties it to the newest line.
  EXPECT_TRUE(std::regex_search(tail, std::regex(std::string("\\[T0: ERROR ") + STAMP + "\\] :3: no file\n$"))) << tail;
}

// VERBOSE is grey (90), WARN yellow (33) and ERROR red (31), while INFO and unknown levels carry
// no escape at all. The reset comes before the newline, so the colour never runs into the next
// line. Each block ends its Terminal before the next begins, which gives the real stream back in
// between.
TEST(Log, ConsoleLinesAreColoured) {
  {
    Terminal term(1);
    log_line(LOG_LEVEL_VERBOSE, "os", "a.cpp", 5, "grey");
    log_line(LOG_LEVEL_INFO, "os", "a.cpp", 6, "plain");
    std::string t = term.text();
    EXPECT_TRUE(std::regex_match(t, std::regex(std::string("\x1b\\[90m\\[T0: VERBOSE +") + STAMP + "\\] a\\.cpp:5: grey\x1b\\[0m\n"
                                               "\\[T0: INFO +" + STAMP + "\\] a\\.cpp:6: plain\n")))
        << t;
  }
  {
    Terminal term(2);
    log_line(LOG_LEVEL_WARN, "os", "a.cpp", 7, "yellow");
    log_line(LOG_LEVEL_ERROR, "os", "a.cpp", 8, "red");
    log_line(7, "os", "a.cpp", 9, "uncoloured");
    std::string t = term.text();
    EXPECT_TRUE(std::regex_match(t, std::regex(std::string("\x1b\\[33m\\[T0: WARN +") + STAMP + "\\] a\\.cpp:7: yellow\x1b\\[0m\n"
                                               "\x1b\\[31m\\[T0: ERROR +" + STAMP + "\\] a\\.cpp:8: red\x1b\\[0m\n"
                                               "\\[T0: UNKNOWN +" + STAMP + "\\] a\\.cpp:9: uncoloured\n")))
        << t;
  }
}

TEST(Log, InfoToStderrSwitch) {
  Redirect out(1), err(2);
  // The switch moves both INFO and VERBOSE. It is global state that outlives this test, so it is
  // set back to 0, and the third line proves that this takes effect.
  os_log_set_info_to_stderr(1);
  log_line(LOG_LEVEL_INFO, "os", "a.cpp", 1, "to stderr");
  log_line(LOG_LEVEL_VERBOSE, "os", "a.cpp", 2, "also stderr");
  os_log_set_info_to_stderr(0);
  log_line(LOG_LEVEL_INFO, "os", "a.cpp", 3, "to stdout");
  EXPECT_EQ(out.text().find("to stderr"), std::string::npos);
  EXPECT_NE(out.text().find("to stdout"), std::string::npos);
  EXPECT_NE(err.text().find("also stderr"), std::string::npos);
}

TEST(Log, FormatsArgumentsAndCutsLongMessages) {
  Redirect out(1);
  LOG_INFO("os", "opened % (% bytes, %)", "file.bin", 4096u, fmt_bytes(1536));
  EXPECT_NE(out.text().find("] test_log.cpp:"), std::string::npos);
  EXPECT_NE(out.text().find(": opened file.bin (4096 bytes, 1.5 KB)\n"), std::string::npos) << out.text();
  std::string huge(40000, 'q');
  // The long text comes in as an argument, so the cut is made on the formatted message and not on
  // the pattern.
  log_fmt(LOG_LEVEL_INFO, "os", "a.cpp", 1, "%", huge.c_str());
  std::string tail = ring_tail(LOG_RING_SIZE);
  // The newest header is searched from the end, because older lines, from other tests too, still
  // fill the ring.
  size_t start = tail.rfind("[T0: INFO");
  ASSERT_NE(start, std::string::npos);
  std::string line = tail.substr(start);
  EXPECT_EQ(line.back(), '\n');
  EXPECT_LT(line.size(), (size_t)LOG_LINE_BUFFER_SIZE);
  // The two checks pin the cut exactly: one byte of the message buffer is not available for text,
  // so SIZE - 1 letters survive and SIZE do not. The newline is still added after the cut.
  EXPECT_EQ(line.find(std::string(LOG_MESSAGE_BUFFER_SIZE, 'q')), std::string::npos);
  EXPECT_NE(line.find(std::string(LOG_MESSAGE_BUFFER_SIZE - 1, 'q')), std::string::npos);
}

TEST(Log, TimeStampTenths) {
  struct Case { u64 ms; u32 tenths; };
  // Rounds to the nearest tenth with halves going up: 12340 ms is 123.4 tenths and gives 123, 960
  // ms is 9.6 and gives 10, 49 ms gives 0 and 50 ms gives 1.
  const Case cases[] = {{0, 0}, {12340, 123}, {960, 10}, {49, 0}, {50, 1}, {3600000, 36000}};
  for (const Case& c : cases) EXPECT_EQ(log_tenths_from_ms(c.ms), c.tenths) << c.ms;
}

// The texts are copied into strings during the callback, so the test does not depend on the
// pointers in the copied records staying valid. Only the numbers in the records are read later.
struct Captured {
  std::vector<LogSinkRecord> records;
  std::vector<std::string> strings;
};

TEST(Log, CallbackSink) {
  Captured cap;
  os_log_set_sink(
      [](const LogSinkRecord* r, void* user) {
        Captured* c = (Captured*)user;
        c->records.push_back(*r);
        c->strings.push_back(std::string(r->channel) + "|" + r->file + "|" + std::string(r->message, r->message_len));
      },
      &cap);
  Redirect out(1), err(2);
  struct Case { const char* channel; const char* file; const char* want; };
  // A null or an empty channel is reported as "main", and a null file as an empty string. The
  // message arrives bare, without header or newline, so its length for "m" is 1.
  const Case cases[] = {{nullptr, "x\\y/z", "main|y/z|m"}, {"", "a/b/c.cpp", "main|c.cpp|m"},
                        {"ecs", "plain", "ecs|plain|m"}, {"os", nullptr, "os||m"}, {"os", "d\\e\\f.h", "os|f.h|m"}};
  for (const Case& c : cases) log_line(LOG_LEVEL_WARN, c.channel, c.file, 42, "m");
  // The sink holds a pointer to cap, so it has to be removed before cap goes out of scope. The
  // line logged next must not add a sixth entry.
  os_log_set_sink(nullptr, nullptr);
  log_line(LOG_LEVEL_WARN, "os", "a.cpp", 1, "after removal");
  ASSERT_EQ(cap.strings.size(), 5u);
  for (size_t i = 0; i < 5; i++) EXPECT_EQ(cap.strings[i], cases[i].want);
  EXPECT_EQ(cap.records[0].level, LOG_LEVEL_WARN);
  EXPECT_EQ(cap.records[0].line, 42u);
  EXPECT_EQ(cap.records[0].message_len, 1u);
}

TEST(Log, SinkRemovalWaitsForCallsInFlight) {
  // These are static because the sink is a lambda without captures and gets a null user pointer,
  // so it can reach nothing local.
  static std::atomic<int> calls{0};
  static std::atomic<bool> inside{false};
  std::atomic<bool> stop{false};
  Redirect out(1);
  std::vector<std::thread> loggers;
  for (int t = 0; t < 3; t++)
    loggers.emplace_back([&] {
      while (!stop.load()) log_line(LOG_LEVEL_INFO, "os", "a.cpp", 1, "spam");
    });
  for (int round = 0; round < 20; round++) {
    os_log_set_sink(
        [](const LogSinkRecord*, void*) {
          inside.store(true);
          calls.fetch_add(1);
          inside.store(false);
        },
        nullptr);
    // Gives the logging threads time to enter the sink, so that removal has a good chance of
    // meeting a call in progress.
    usleep(500);
    os_log_set_sink(nullptr, nullptr);
    // Removal has to wait for a running callback: had it returned early, inside could still be
    // true or the count could still rise during the next 200 µs.
    EXPECT_FALSE(inside.load());
    int before = calls.load();
    usleep(200);
    EXPECT_EQ(calls.load(), before);  // nothing is called once removal returned
  }
  stop.store(true);
  for (auto& t : loggers) t.join();
  // Without this the test would also pass if the sink had never been called.
  EXPECT_GT(calls.load(), 0);
}

// Lines from several threads never interleave (checked in the session file).
TEST(Log, SessionFileAndWholeLines) {
  char tmpl[] = "/tmp/qx_logs_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string base = tmpl;
  // None of these levels below the fresh base exists yet, so opening the session file has to
  // create the parents too.
  std::string folder = base + "/state/pellimore/logs";
  Redirect out(1), err(2);
  log_line(LOG_LEVEL_INFO, "os", "a.cpp", 1, "before the file");
  // The name is built from these fields with zero padding, so month 3 and day 1 become 03-01.
  DateTime start{2026, 3, 1, 18, 4, 59};
  ASSERT_TRUE(os_log_open_session_file(folder.c_str(), &start));
  std::string path = folder + "/session_2026-03-01_18-04-59.log";
  char real[4096];
  // os_log_file_path holds the resolved path, so the expected one is resolved as well; a symbolic
  // link on the way would otherwise make them differ.
  ASSERT_NE(realpath(path.c_str(), real), nullptr);
  EXPECT_STREQ(os_log_file_path, real);

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; i++) LOG_WARN("os", "thread % line % %", t, i, "0123456789abcdefghijklmnopqrstuvwxyz");
    });
  for (auto& th : threads) th.join();
  std::string text = read_file(path);
  EXPECT_EQ(text.find("before the file"), std::string::npos);
  std::istringstream lines(text);
  int count = 0;
  std::regex shape(std::string("\\[T0: WARN ") + STAMP + "\\] test_log\\.cpp:[0-9]+: thread [0-3] line [0-9]+ 0123456789abcdefghijklmnopqrstuvwxyz");
  // A torn or mixed line fails the pattern, and a lost one fails the count of 4 threads times 200
  // lines.
  for (std::string l; std::getline(lines, l); count++) EXPECT_TRUE(std::regex_match(l, shape)) << l;
  EXPECT_EQ(count, 800);

  // A second run of the same second replaces the file.
  ASSERT_TRUE(os_log_open_session_file(folder.c_str(), &start));
  log_line(LOG_LEVEL_ERROR, "os", "a.cpp", 9, "fresh");
  text = read_file(path);
  // The pattern must match the entire file, so any of the 800 earlier lines left in it would fail
  // here.
  EXPECT_TRUE(std::regex_match(text, std::regex(std::string("\\[T0: ERROR ") + STAMP + "\\] a\\.cpp:9: fresh\n"))) << text;

  // A folder that cannot be made leaves the current file alone.
  std::string blocker = base + "/file";
  // A plain file stands where a directory would be needed, so creating "logs" below it must fail.
  close(open(blocker.c_str(), O_CREAT | O_WRONLY, 0600));
  EXPECT_FALSE(os_log_open_session_file((blocker + "/logs").c_str(), &start));
  EXPECT_STREQ(os_log_file_path, real);
  std::string rm = "rm -rf " + base;
  EXPECT_EQ(system(rm.c_str()), 0);
}

TEST(Log, SessionFolderFollowsXdg) {
  const char* old_state = getenv("XDG_STATE_HOME");
  const char* old_home = getenv("HOME");
  // The values are copied because setenv may invalidate the pointers from getenv, which afterwards
  // serve only to tell whether a variable was set.
  std::string saved_state = old_state ? old_state : "", saved_home = old_home ? old_home : "";
  char out[256];
  setenv("XDG_STATE_HOME", "/xdg/state", 1);
  ASSERT_TRUE(os_log_session_folder(out, sizeof(out)));
  EXPECT_STREQ(out, "/xdg/state/pellimore/logs");
  setenv("XDG_STATE_HOME", "relative/state", 1);  // not absolute: ignored, as the XDG rules say
  setenv("HOME", "/home/someone", 1);
  ASSERT_TRUE(os_log_session_folder(out, sizeof(out)));
  EXPECT_STREQ(out, "/home/someone/.local/state/pellimore/logs");
  unsetenv("XDG_STATE_HOME");
  unsetenv("HOME");
  EXPECT_FALSE(os_log_session_folder(out, sizeof(out)));
  setenv("HOME", "/h", 1);
  // The full path /h/.local/state/pellimore/logs needs 31 bytes with its terminator, so ten must
  // be refused.
  EXPECT_FALSE(os_log_session_folder(out, 10));  // too small
  // XDG_STATE_HOME is already unset at this point, so only HOME needs a branch for having been
  // missing at the start.
  if (old_state) setenv("XDG_STATE_HOME", saved_state.c_str(), 1);
  if (old_home) setenv("HOME", saved_home.c_str(), 1); else unsetenv("HOME");
}

// Ring bookkeeping from a fresh process (a re-executed child), so the totals are exact.
TEST(LogRing, WrapsAtExactly64KiB) {
  // This style runs the test binary again for the child, so its ring starts empty, whatever
  // earlier tests have logged here.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A line with a one-letter message takes `one` bytes, so a message of left - one + 1 letters
  // makes a line of exactly left bytes. With one = 27 the loop stops at 2419 lines or 65,313
  // bytes, left is 223, and 197 letters fill the ring to the byte. The ring counts as wrapped at
  // that moment, though its oldest byte still sits at the start of the buffer. Each check has its
  // own exit code, which tells which one failed.
  EXPECT_EXIT(
      {
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        // One line of known length, then fill to exactly 65,536 bytes.
        log_line(LOG_LEVEL_INFO, "os", "a.cpp", 1, "x");
        u32 one = log_ring_total;
        std::string msg = "x";
        while (log_ring_total + one + 200 < LOG_RING_SIZE) log_line(LOG_LEVEL_INFO, "os", "a.cpp", 1, "x");
        u32 left = LOG_RING_SIZE - log_ring_total;
        msg.assign(left - one + 1, 'y');
        if (log_ring_wrapped) _exit(10);
        log_line(LOG_LEVEL_INFO, "os", "a.cpp", 1, msg.c_str());
        if (log_ring_total != LOG_RING_SIZE) _exit(11);  // a line's time stamp grew a digit
        if (!log_ring_wrapped) _exit(12);
        std::vector<char> buf(LOG_RING_SIZE);
        if (log_ring_read(buf.data(), LOG_RING_SIZE) != LOG_RING_SIZE) _exit(13);
        if (memcmp(buf.data(), log_ring, LOG_RING_SIZE) != 0) _exit(14);
        if (std::string(buf.end() - (long)msg.size() - 1, buf.end()) != msg + "\n") _exit(15);
        // One more line: the oldest bytes give way, the reader starts after them.
        log_line(LOG_LEVEL_INFO, "os", "a.cpp", 1, "tail");
        if (log_ring_read(buf.data(), LOG_RING_SIZE) != LOG_RING_SIZE) _exit(16);
        std::string s(buf.data(), LOG_RING_SIZE);
        if (s.substr(s.size() - 7) != ": tail\n") _exit(17);
        if (s.find(msg + "\n[T0: INFO") == std::string::npos) _exit(18);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(LogRing, ShortOutputReadsWhole) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        log_line(LOG_LEVEL_INFO, "os", "a.cpp", 1, "x");
        u32 one = log_ring_total;
        if (one >= 100) _exit(10);
        log_line(LOG_LEVEL_INFO, "os", "a.cpp", 1, std::string(100 - one - one + 1, 'z').c_str());
        if (log_ring_total != 100 || log_ring_wrapped) _exit(11);
        char buf[LOG_RING_SIZE];
        if (log_ring_read(buf, sizeof(buf)) != 100) _exit(12);
        if (memcmp(buf, log_ring, 100) != 0) _exit(13);
        if (log_ring_read(buf, 10) != 10 || memcmp(buf, log_ring + 90, 10) != 0) _exit(14);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(LogConsole, WritesWholeTextAndIgnoresBadHandles) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string text(10000, 'w');
  // Nobody reads yet, so the text has to fit into the pipe's buffer, 64 KiB by default on Linux,
  // or this call would block.
  os_console_write(fds[1], text.data(), text.size());
  os_console_write(-1, "lost", 4);
  // Without closing the write end, read_all would wait forever for the end of the data.
  close(fds[1]);
  EXPECT_EQ(read_all(fds[0]), text);
  close(fds[0]);
}

TEST(LogDeath, AssertionsLogAndTrap) {
  int two = 2;
  // Each statement runs in a child, whose standard error is searched for the pattern. A plain
  // assertion prints its source text, so the name two appears and not its value, while the other
  // two forms print the formatted message instead.
  EXPECT_DEATH(QX_ASSERT(1 == two), "\\[T0: ERROR +[0-9]+\\.[0-9]s\\] test_log\\.cpp:[0-9]+: assert triggered: 1 == two\n");
  EXPECT_DEATH(QX_ASSERTF(two < 1, "slot % is past %", two, 1), "assert triggered: slot 2 is past 1");
  EXPECT_DEATH(QX_FATAL("gave up on %", "it"), "assert triggered: gave up on it");
}

}  // namespace
