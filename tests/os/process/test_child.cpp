// The child the process tests start. Modes:
//   args ...            prints each argument on its own line between [ and ]
//   env NAME...         prints NAME=value or NAME unset, one line each
//   announce VAR text   writes text to the descriptor whose number is in VAR
//   exit N              exits with N
//   echo                copies standard input to standard output until its end
//   split               writes "out" to standard output and "err" to standard error
//   fds                 prints the open descriptors, one per line
//   family FILE         starts a grandchild (another copy, mode sleep), writes both pids to FILE, sleeps
//   sleep               sleeps 30 s
//   cwd                 prints the working folder
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const char* mode = argv[1];
  if (!strcmp(mode, "args")) {
    for (int i = 2; i < argc; ++i) printf("[%s]\n", argv[i]);
    return 0;
  }
  if (!strcmp(mode, "env")) {
    for (int i = 2; i < argc; ++i) {
      const char* v = getenv(argv[i]);
      if (v) printf("%s=%s\n", argv[i], v); else printf("%s unset\n", argv[i]);
    }
    return 0;
  }
  if (!strcmp(mode, "announce") && argc >= 4) {
    const char* v = getenv(argv[2]);
    if (!v) return 3;
    int fd = atoi(v);
    ssize_t n = write(fd, argv[3], strlen(argv[3]));
    return n == (ssize_t)strlen(argv[3]) ? 0 : 4;
  }
  if (!strcmp(mode, "exit") && argc >= 3) return atoi(argv[2]);
  if (!strcmp(mode, "echo")) {
    char buf[4096];
    ssize_t n;
    while ((n = read(0, buf, sizeof buf)) > 0) fwrite(buf, 1, (size_t)n, stdout);
    return 0;
  }
  if (!strcmp(mode, "split")) {
    fputs("out", stdout);
    fflush(stdout);
    fputs("err", stderr);
    return 0;
  }
  if (!strcmp(mode, "fds")) {
    DIR* d = opendir("/proc/self/fd");
    if (!d) return 5;
    int self = dirfd(d);
    struct dirent* e;
    while ((e = readdir(d))) {
      if (e->d_name[0] == '.') continue;
      if (atoi(e->d_name) != self) printf("%s\n", e->d_name);
    }
    closedir(d);
    return 0;
  }
  if (!strcmp(mode, "family") && argc >= 3) {
    pid_t g = fork();
    if (g == 0) {
      execl("/proc/self/exe", argv[0], "sleep", (char*)nullptr);
      _exit(9);
    }
    FILE* f = fopen(argv[2], "w");
    if (!f) return 6;
    fprintf(f, "%d %d\n", (int)getpid(), (int)g);
    fclose(f);
    sleep(30);
    return 0;
  }
  if (!strcmp(mode, "sleep")) {
    sleep(30);
    return 0;
  }
  if (!strcmp(mode, "cwd")) {
    char buf[4096];
    if (!getcwd(buf, sizeof buf)) return 7;
    printf("%s\n", buf);
    return 0;
  }
  return 2;
}
