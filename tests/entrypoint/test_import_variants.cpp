// The program imports models at run time with the shader variants its build cooked beside it: a
// textured box and a morphed cube (whose materials ask for the standard shader's variants) finish
// their import (no "is not cooked" failure), without a GPU; so do a skinned model and the box with
// an alpha-mask material (its cutout variant and its "standard_shadow_cutout" shadow pass).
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
  // The textured box with its material made an alpha mask, beside the original's side files.
  std::string masked = slurp(data + "BoxTextured/BoxTextured.gltf");
  const size_t at = masked.find("\"name\": \"Texture\"");
  ASSERT_NE(at, std::string::npos);
  masked.insert(at, "\"alphaMode\": \"MASK\", \"alphaCutoff\": 0.4, ");
  const std::string masked_path = dir + "/BoxMasked.gltf";
  FILE* m = fopen(masked_path.c_str(), "wb");
  ASSERT_NE(m, nullptr);
  fwrite(masked.data(), 1, masked.size(), m);
  fclose(m);
  const std::string script = dir + "/commands.txt";
  FILE* f = fopen(script.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fprintf(f, "import_model_file %sBoxTexturedBinary/BoxTextured.glb\nwait 40\n", data.c_str());
  fprintf(f, "import_model_file %ssimple_skin/simple_skin.gltf\nwait 40\n", data.c_str());
  fprintf(f, "import_model_file %s %sBoxTextured/BoxTextured0.bin %sBoxTextured/CesiumLogoFlat.png\nwait 40\n",
          masked_path.c_str(), data.c_str(), data.c_str());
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
  for (const char* name : {"BoxTextured.glb", "simple_skin.gltf", "BoxMasked.gltf", "AnimatedMorphCube.gltf"})
    EXPECT_EQ(count_of(log, std::string("model import: ") + name + " done"), 1) << name << "\n" << log;
}
