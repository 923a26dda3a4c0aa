// The program imports models at run time with the shader variants its build cooked beside it: a
// textured box and a morphed cube (whose materials ask for the standard shader's variants) finish
// their import (no "is not cooked" failure), without a GPU; so does a skinned model.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "entry_test_util.h"

using entry_test::count_of;
using entry_test::slurp;

TEST(ImportVariants, TheProgramsCookedVariantsServeImportedMaterials) {
  char tmpl[] = "/tmp/qx_import_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string data = std::string(QX_TEST_HELPERS) + "/../data/gltf/";
  const std::string script = dir + "/commands.txt";
  FILE* f = fopen(script.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fprintf(f, "import_model_file %sBoxTexturedBinary/BoxTextured.glb\nwait 40\n", data.c_str());
  fprintf(f, "import_model_file %ssimple_skin/simple_skin.gltf\nwait 40\n", data.c_str());
  fprintf(f, "import_model_file %sAnimatedMorphCube/AnimatedMorphCube.gltf %sAnimatedMorphCube/AnimatedMorphCube.bin\nwait 60\nquit\n",
          data.c_str(), data.c_str());
  fclose(f);
  const std::string out = dir + "/out.txt";
  const std::string cmd = "env -u DISPLAY XDG_DATA_HOME='" + dir + "/data' XDG_STATE_HOME='" + dir + "/state' XDG_CONFIG_HOME='" +
                          dir + "/config' HOME='" + dir + "' QX_AUDIO=null timeout 240 '" + QX_PELLIMORE_PATH +
                          "' --no-gpu --fixed-dt --commands '" + script + "' > '" + out + "' 2>&1";
  const int rc = system(cmd.c_str());
  const std::string log = slurp(out);
  (void)system(("rm -rf '" + dir + "'").c_str());
  ASSERT_EQ(rc, 0) << log;
  EXPECT_EQ(count_of(log, "is not cooked"), 0) << log;
  for (const char* name : {"BoxTextured.glb", "simple_skin.gltf", "AnimatedMorphCube.gltf"})
    EXPECT_EQ(count_of(log, std::string("model import: ") + name + " done"), 1) << name << "\n" << log;
}
