// Test programs of this folder compiled at run time with glslc and the project's shader includes.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/base/base_types.h"

// The SPIR-V words of tests/engine/rendering/<file>, empty when it does not compile.
static inline std::vector<u32> test_compile_program(const char* file) {
  const std::string src = QX_RENDER_TEST_SOURCE_DIR;
  char out[] = "/tmp/qx_test_program_XXXXXX";
  const int fd = mkstemp(out);
  if (fd >= 0) close(fd);
  const std::string cmd = "glslc --target-env=vulkan1.3 -I " + src + "/../../../shaders -o " + out + " " + src + "/" + file;
  std::vector<u32> words;
  if (system(cmd.c_str()) == 0) {
    if (FILE* f = fopen(out, "rb")) {
      u32 w;
      while (fread(&w, 4, 1, f) == 1) words.push_back(w);
      fclose(f);
    }
  }
  unlink(out);
  return words;
}
