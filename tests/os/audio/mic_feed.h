// A capture device fed by the test: a file-plugin PCM "qxmic" of an ALSA configuration the test
// writes itself, whose `infile` is a named pipe. The plugin is not paced and, once its input ends,
// hands out frames it did not read; through a pipe that stays open the capture thread waits in its
// read instead, so exactly the samples written arrive.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

struct MicFeed {
  std::string dir;
  int fd = -1;
  std::thread writer;

  // Makes the pipe and the configuration and points the capture at them.
  bool open() {
    char tmpl[] = "/tmp/qx_mic_XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    dir = tmpl;
    std::string pipe = dir + "/in.pipe", conf = dir + "/asound.conf";
    if (mkfifo(pipe.c_str(), 0600) != 0) return false;
    fd = ::open(pipe.c_str(), O_RDWR);  // a reader and a writer at once: neither open blocks
    FILE* c = fopen(conf.c_str(), "w");
    if (!c || fd < 0) return false;
    fprintf(c, "pcm.qxmic {\n type file\n slave { pcm { type null } }\n file \"%s/out.raw\"\n infile \"%s\"\n format \"raw\"\n}\n",
            dir.c_str(), pipe.c_str());
    fclose(c);
    setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
    setenv("QX_AUDIO_CAPTURE_DEVICE", "qxmic", 1);
    return true;
  }
  // Writes the samples into the pipe from a thread of its own (the pipe holds less than a second).
  void send(std::vector<float> samples) {
    if (writer.joinable()) writer.join();
    writer = std::thread([this, s = std::move(samples)] {
      const char* p = (const char*)s.data();
      size_t left = s.size() * 4;
      while (left) {
        ssize_t n = ::write(fd, p, left);
        if (n <= 0) return;
        p += n;
        left -= (size_t)n;
      }
    });
  }
  // Ends the input; call before stopping the capture, whose thread may be waiting in the pipe.
  void close() {
    if (writer.joinable()) writer.join();
    if (fd >= 0) ::close(fd);
    fd = -1;
    unsetenv("ALSA_CONFIG_PATH");
    unsetenv("QX_AUDIO_CAPTURE_DEVICE");
    if (!dir.empty()) (void)system(("rm -rf '" + dir + "'").c_str());
    dir.clear();
  }
};
