// Three players of a room, each in a process of its own as the game runs them (voice_room_player):
// a host and two guests meet through the stand-in relay, their microphones are named pipes read by
// ALSA's file plugin and fed at the real-time pace, and each mixer plays into a WAV file. Each
// says its words in turn; each recording holds the other two players' words (cross-correlation of
// their 100 ms pieces above 0.8, voice_room_check.py on numpy and scipy) and not its own, and each
// player heard the others in their own slots with their own seats.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "tabletop/voice/voice_test_util.h"

namespace {

struct PlayerProcess {
  pid_t pid = -1;
  FILE* to = nullptr;
  FILE* from = nullptr;
  bool start(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (pipe(in) || pipe(out)) return false;
    pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back((char*)a.c_str());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to = fdopen(in[1], "w");
    from = fdopen(out[0], "r");
    return to && from;
  }
  // The next line the player prints that starts with `word` ("" at its end); the log's lines
  // in between are passed on.
  std::string line(const char* word) {
    char buf[512];
    while (from && fgets(buf, sizeof buf, from)) {
      if (!strncmp(buf, word, strlen(word))) return std::string(buf);
      fputs(buf, stdout);
    }
    return std::string();
  }
  void say(const char* text) {
    fprintf(to, "%s\n", text);
    fflush(to);
  }
  int finish() {
    if (to) fclose(to);
    if (from) fclose(from);
    to = from = nullptr;
    int status = -1;
    if (pid > 0) {
      for (int i = 0; i < 1000 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(10000);
      if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
      }
    }
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ~PlayerProcess() { finish(); }
};

TEST(VoiceRoom, ThreePlayersHearEachOtherAndNotThemselves) {
  const char* lines[3] = {"Your turn to roll.", "I will take the knight.", "Pass me the red dice."};
  char dir[] = "/tmp/qx_voice_room_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string d = dir;
  std::vector<std::string> words_files, wavs;
  for (u32 i = 0; i < 3; ++i) {
    std::vector<f32> w = voice_espeak(lines[i]);
    ASSERT_GT(w.size(), 24000u) << "espeak-ng or sox failed";
    for (f32& x : w) x *= 0.5f;
    words_files.push_back(d + "/words" + std::to_string(i) + ".f32");
    wavs.push_back(d + "/heard" + std::to_string(i) + ".wav");
    FILE* f = fopen(words_files.back().c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(w.data(), sizeof(f32), w.size(), f);
    fclose(f);
  }
  VoiceRelay relay;
  ASSERT_TRUE(relay.start()) << "voice_relay.py did not start";
  // The host sits at seat 0, the guests at 1 and 2; each talks 1.7 s after the one before.
  PlayerProcess players[3];
  for (u32 i = 0; i < 3; ++i) {
    char at[16];
    snprintf(at, sizeof at, "%.1f", 0.6 + 1.7 * i);
    ASSERT_TRUE(players[i].start({VOICE_ROOM_PLAYER, std::to_string(relay.port), std::to_string(i), i ? "1" : "0",
                                  words_files[i], at, "5.8", wavs[i]}));
  }
  u32 slots[3];
  for (u32 i = 0; i < 3; ++i) {
    std::string l = players[i].line("ready");
    ASSERT_EQ(sscanf(l.c_str(), "ready %u", &slots[i]), 1) << "player " << i << ": " << l;
  }
  EXPECT_NE(slots[0], slots[1]);
  EXPECT_NE(slots[1], slots[2]);
  EXPECT_NE(slots[0], slots[2]);
  for (PlayerProcess& p : players) p.say("go");
  // Each heard the other two in their slots with their seats, and never itself.
  std::string done[3];
  u32 own[3] = {};
  for (u32 i = 0; i < 3; ++i) {
    done[i] = players[i].line("done");
    u32 go = 0, heard = 0, peers = 0;
    ASSERT_EQ(sscanf(done[i].c_str(), "done %u slot %u heard %u peers %u", &go, &own[i], &heard, &peers), 4) << done[i];
    EXPECT_EQ(go, 1u);
    EXPECT_EQ(peers, 3u) << done[i];
    EXPECT_EQ(heard & (1u << own[i]), 0u) << done[i];
    EXPECT_EQ(__builtin_popcount(heard), 2) << done[i];
    EXPECT_EQ(players[i].finish(), 0) << "player " << i;
  }
  for (u32 i = 0; i < 3; ++i)
    for (u32 j = 0; j < 3; ++j)
      if (j != i) {
        std::string seat = " seat" + std::to_string(own[j]) + " " + std::to_string(j);
        EXPECT_NE(done[i].find(seat), std::string::npos) << "player " << i << " on player " << j << ": " << done[i];
      }
  std::string cmd = "/usr/bin/python3 " + std::string(VOICE_ROOM_CHECK);
  for (const std::string& w : words_files) cmd += " " + w;
  cmd += " --";
  for (const std::string& w : wavs) cmd += " " + w;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::map<std::pair<u32, u32>, std::pair<double, double>> corr;
  u32 r = 0, w = 0;
  double whole = 0, pieces = 0;
  char buf[128];
  while (fgets(buf, sizeof buf, p))
    if (sscanf(buf, "corr %u %u %lf %lf", &r, &w, &whole, &pieces) == 4) corr[std::make_pair(r, w)] = {whole, pieces};
  pclose(p);
  ASSERT_EQ(corr.size(), 9u);
  // Whole: one lag for all the words. Pieces: 100 ms pieces, each near that lag; a stream that
  // ran dry for a moment delays what follows, which the whole figure counts against the words.
  for (u32 i = 0; i < 3; ++i)
    for (u32 j = 0; j < 3; ++j) {
      const auto c = corr[std::make_pair(i, j)];
      printf("recording %u, words of %u: whole %.3f, pieces %.3f\n", i, j, c.first, c.second);
      if (i == j) {
        EXPECT_LT(c.first, 0.4) << "player " << i << " heard itself";
        EXPECT_LT(c.second, 0.6) << "player " << i << " heard itself";
      } else {
        EXPECT_GT(c.second, 0.8) << "player " << i << " hearing " << j;
      }
    }
  // QX_VOICE_ROOM_KEEP keeps the words and recordings for a look by ear.
  if (getenv("QX_VOICE_ROOM_KEEP")) printf("kept in %s\n", d.c_str());
  else (void)system(("rm -rf " + d).c_str());
}

}  // namespace
