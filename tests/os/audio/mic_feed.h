// A capture device fed by the test: a file-plugin PCM "qxmic" of an ALSA configuration the test
// writes itself, whose `infile` is a named pipe. The plugin is not paced and, once its input ends,
// hands out frames it did not read (also for a short read); through a pipe that stays open and
// receives whole reads at once, the capture thread waits in its read instead, so exactly the samples
// written arrive.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

struct MicFeed {
  std::string dir;
  int fd = -1;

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
  // Writes the samples into the pipe in one write. The pipe is made large enough to hold them all,
  // so the write happens at once for the reader (it never sees part of it), and the count is a
  // whole number of the capture's 1,024-sample reads: the plugin hands out whole reads only.
  bool send(const std::vector<float>& samples) {
    size_t bytes = samples.size() * 4;
    if (samples.size() % 1024 != 0 || fcntl(fd, F_SETPIPE_SZ, (int)bytes) < (int)bytes) return false;
    return ::write(fd, samples.data(), bytes) == (ssize_t)bytes;
  }
  // Ends the input; call before stopping the capture, whose thread may be waiting in the pipe.
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    unsetenv("ALSA_CONFIG_PATH");
    unsetenv("QX_AUDIO_CAPTURE_DEVICE");
    if (!dir.empty()) (void)system(("rm -rf '" + dir + "'").c_str());
    dir.clear();
  }
};
