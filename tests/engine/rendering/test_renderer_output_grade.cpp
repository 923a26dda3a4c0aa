// The grade table on lavapipe: the bake program's RGBA32F table read back for a table of parameter
// sets (every tone curve, the grading stages, the ACES grading path) against the numpy table
// written from the same maths (grade_reference.py), within 1e-3 relative (1e-5 absolute near 0);
// and the ACES working-space conversions and the ACEScc encoding against OpenColorIO.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "engine/gpu/gpu_target_util.h"
#include "renderer_child.h"

namespace {

static std::string reference() { return std::string("/usr/bin/python3 ") + QX_SOURCE_DIR + "/tests/engine/rendering/grade_reference.py"; }

static bool have_module(const char* name) {
  std::string cmd = std::string("/usr/bin/python3 -c 'import ") + name + "' 2>/dev/null";
  return system(cmd.c_str()) == 0;
}

TEST(RendererOutputGrade, BakedTableMatchesNumpy) {
  if (!have_module("numpy")) GTEST_SKIP() << "python3-numpy is not installed";
  int fails = renderer_child([] {
    RendererInitDesc d = {};
    RendererState* r = renderer_init(&d);
    RendererFinalState* fc = r->final_chain;
    CK(fc->grade_lut && fc->grade_pipeline);
    gpu_wait_idle();
    char dir[] = "/tmp/qx_grade_XXXXXX";
    CK(mkdtemp(dir) != nullptr);
    std::string files;
    for (u32 set = 0; set < 15; set++) {
      PostProcessingParams p;
      post_processing_neutral(&p);
      if (set <= 8) p.tonemap_mode = set;  // each curve on the neutral grade
      if (set == 9) {
        p.exposure = 1.25f, p.white_balance_temperature = -30, p.white_balance_tint = 20, p.contrast = 0.3f;
        p.color_filter = v3{1.0f, 0.9f, 0.8f}, p.hue_shift = 0.1f, p.saturation = 0.4f, p.tonemap_mode = TONEMAP_REINHARD;
      }
      if (set == 10) p.tonemap_mode = TONEMAP_ACES, p.contrast = 0.35f, p.exposure = 0.5f;
      if (set == 11) {
        p.split_shadows = v3{0.2f, -0.1f, 0.0f}, p.split_highlights = v3{-0.1f, 0.0f, 0.15f}, p.split_balance = -0.2f;
        p.mixer_red = v3{-0.2f, 0.1f, 0.0f}, p.mixer_blue = v3{0.0f, 0.05f, 0.1f}, p.tonemap_mode = TONEMAP_AGX;
      }
      if (set == 12) {
        p.tonemap_mode = TONEMAP_NEUTRAL, p.display_saturation = -0.3f, p.display_shadow_tint = v3{0.1f, 0, -0.1f};
        p.display_shadow_range = 0.3f, p.display_highlight_tint = v3{0, -0.05f, 0.1f}, p.display_highlight_start = 0.6f;
        p.display_s_curve = 0.4f, p.display_gain = v3{0.1f, 0, 0}, p.display_lift = v3{0.01f, 0.02f, 0}, p.display_midtone_tint = v3{0.2f, 0, -0.1f};
      }
      if (set == 13) p.white_balance_temperature = 65, p.tonemap_mode = TONEMAP_GT, p.hue_shift = -0.3f, p.contrast = -0.4f;
      if (set == 14) p.white_balance_temperature = -65, p.tonemap_mode = TONEMAP_CINEON, p.saturation = -1;
      renderer_set_post_processing(r, &p);
      gpu_begin_frame();
      CK(renderer_final_update_grade(r) == 1);
      CK(renderer_final_update_grade(r) == 0);  // the same block: nothing
      gpu_end_frame();
      gpu_wait_idle();
      std::vector<u8> lut = gpu_test_read_texture(fc->grade_lut, 0, 0, 16);
      CK(lut.size() == 1024u * 32 * 16);
      std::string pp = std::string(dir) + "/params" + std::to_string(set) + ".bin", lp = std::string(dir) + "/lut" + std::to_string(set) + ".bin";
      FILE* f = fopen(pp.c_str(), "wb");
      fwrite(fc->last_grade, 1, RENDERER_GRADE_PARAMS_SIZE, f);
      fclose(f);
      f = fopen(lp.c_str(), "wb");
      fwrite(lut.data(), 1, lut.size(), f);
      fclose(f);
      files += " " + pp + " " + lp;
    }
    // Every set against numpy in one run of the model (it prints a line per set, in order).
    int rc = system((reference() + files).c_str());
    if (rc != 0) fprintf(stderr, "a parameter set differs from numpy\n");
    CK(rc == 0);
    (void)system((std::string("rm -rf '") + dir + "'").c_str());
    CK(fc->grade_bakes == 15);
  });
  EXPECT_EQ(fails, 0);
}

TEST(RendererOutputGrade, AcesConversionsAgreeWithOpenColorIO) {
  if (!have_module("numpy") || !have_module("PyOpenColorIO")) GTEST_SKIP() << "python3-pyopencolorio is not installed";
  EXPECT_EQ(system((reference() + " --ocio").c_str()), 0);
}

}  // namespace
