// Runs a fuzz target's entry function over its checked-in corpus as an ordinary program, so that
// the sanitizer build's tests replay every seed: each file is handed over in a heap buffer of
// exactly its size, so a read past the input is caught. Arguments: corpus folders or files.
// Fails when a folder holds no file (every target keeps a seed corpus).
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <stddef.h>
#include <stdint.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

static bool run_file(const char* path) {
  FILE* f = fopen(path, "rb");
  if (!f) {
    fprintf(stderr, "fuzz corpus: can't open %s\n", path);
    return false;
  }
  fseek(f, 0, SEEK_END);
  long size = ftell(f);
  fseek(f, 0, SEEK_SET);
  if (size < 0) {
    fclose(f);
    return false;
  }
  // malloc(0) still gives a distinct block; the sanitizer flags any read of it.
  uint8_t* data = (uint8_t*)malloc((size_t)size);
  bool ok = size == 0 || (data && fread(data, 1, (size_t)size, f) == (size_t)size);
  fclose(f);
  if (ok) {
    printf("fuzz corpus: %s (%ld bytes)\n", path, size);
    fflush(stdout);
    LLVMFuzzerTestOneInput(data, (size_t)size);
  }
  free(data);
  return ok;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s CORPUS_FOLDER_OR_FILE...\n", argv[0]);
    return 2;
  }
  int failures = 0;
  for (int i = 1; i < argc; i++) {
    struct stat st;
    if (stat(argv[i], &st) != 0) {
      fprintf(stderr, "fuzz corpus: %s is missing\n", argv[i]);
      failures++;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      failures += run_file(argv[i]) ? 0 : 1;
      continue;
    }
    DIR* dir = opendir(argv[i]);
    int files = 0;
    while (struct dirent* e = dir ? readdir(dir) : nullptr) {
      if (e->d_name[0] == '.') continue;
      char path[4096];
      snprintf(path, sizeof(path), "%s/%s", argv[i], e->d_name);
      failures += run_file(path) ? 0 : 1;
      files++;
    }
    if (dir) closedir(dir);
    if (files == 0) {
      fprintf(stderr, "fuzz corpus: %s holds no seed\n", argv[i]);
      failures++;
    }
  }
  return failures ? 1 : 0;
}
